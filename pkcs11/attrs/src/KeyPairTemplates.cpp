// The readers of C_GenerateKeyPair's and C_UnwrapKey's templates: a fixed
// list of attributes per template, each optional, and the usage attributes
// collected into one flags word.
#include <zimo/CSPTrace.h>
#include <zimo/pkcs11/AsnNode.h>
#include <zimo/pkcs11/TemplateReaders.h>

#include "TemplateCommon.h"

#include <zimo/pkcs11/ContainerIds.h>

#include <new>

using namespace zimo::p11;

namespace {

// Usage attributes and their bits, per template.
struct SUsageRow {
  CK_ATTRIBUTE_TYPE type;
  DWORD dwBit;
};
// A type found neither here, nor in ReadSharedEntry, nor in the reader's own switch makes the
// whole template fail, so accepting another usage attribute takes just a row.
constexpr SUsageRow kPublicUsage[] = {
    {CKA_ENCRYPT, P11_USAGE_ENCRYPT}, {CKA_WRAP, P11_USAGE_WRAP},   {CKA_VERIFY, P11_USAGE_VERIFY},
    {CKA_VERIFY_RECOVER, P11_USAGE_VERIFY_RECOVER}, {CKA_DERIVE, P11_USAGE_DERIVE}, {CKA_LOCAL, P11_USAGE_LOCAL},
    {CKA_MODIFIABLE, P11_USAGE_MODIFIABLE},
};
constexpr SUsageRow kPrivateUsage[] = {
    {CKA_SENSITIVE, P11_USAGE_SENSITIVE},
    {CKA_DECRYPT, P11_USAGE_DECRYPT},
    {CKA_UNWRAP, P11_USAGE_UNWRAP},
    {CKA_SIGN, P11_USAGE_SIGN},
    {CKA_SIGN_RECOVER, P11_USAGE_SIGN_RECOVER},
    {CKA_DERIVE, P11_USAGE_DERIVE},
    {CKA_EXTRACTABLE, P11_USAGE_EXTRACTABLE},
    {CKA_LOCAL, P11_USAGE_LOCAL},
    {CKA_NEVER_EXTRACTABLE, P11_USAGE_NEVER_EXTRACTABLE},
    {CKA_ALWAYS_SENSITIVE, P11_USAGE_ALWAYS_SENSITIVE},
    {CKA_MODIFIABLE, P11_USAGE_MODIFIABLE},
};

// Taking the array by reference lets N be deduced, so both tables use one search. Null means that
// the type is no usage attribute and the reader goes on to its own switch.
template <std::size_t N>
const SUsageRow* FindUsage(const SUsageRow (&rows)[N], CK_ATTRIBUTE_TYPE type) {
  for (const SUsageRow& row : rows) {
    if (row.type == type) return &row;
  }
  return nullptr;
}

// What both readers collect.
struct SCommon {
  DWORD dwKeySpec = 0;
  CK_ULONG ulKeyType = 0;
  bool bHasKeyType = false;
  // Stays P11_TOKEN_ABSENT until a CKA_TOKEN entry is read, then holds 1 or 0.
  BYTE byToken = P11_TOKEN_ABSENT;
  // True and false entries gather in separate words, so an attribute given as false can be told
  // from one left out, which sets no bit in either.
  DWORD dwUsage = 0;
  DWORD dwUsageOff = 0;
  std::vector<BYTE> label;
  bool bHasLabel = false;
  std::vector<BYTE> id;
  bool bHasId = false;
  std::string container;

  // Moves the vectors and the string, so the SCommon is spent afterwards. A field added here needs
  // a member of the same name in both info types.
  template <typename TInfo>
  void MoveInto(TInfo* pInfo) {
    pInfo->dwKeySpec = dwKeySpec;
    pInfo->ulKeyType = ulKeyType;
    pInfo->bHasKeyType = bHasKeyType;
    pInfo->byToken = byToken;
    pInfo->dwUsage = dwUsage;
    pInfo->dwUsageOff = dwUsageOff;
    pInfo->label = std::move(label);
    pInfo->bHasLabel = bHasLabel;
    pInfo->id = std::move(id);
    pInfo->bHasId = bHasId;
    pInfo->container = std::move(container);
  }
};

// The entries both templates read alike; false when the type is not one of
// them. *phr is the entry's verdict.
bool ReadSharedEntry(const wchar_t* pszFn, const CK_ATTRIBUTE& attr, CK_ULONG ulWantClass, bool bWantPrivate,
                     SCommon* pCommon, HRESULT* phr) {
  *phr = S_OK;
  bool bFlag = false;
  CK_ULONG ulValue = 0;
  switch (attr.type) {
    // The class may be left out, but if given it has to match the template's: CKO_PRIVATE_KEY in a
    // public key template is an invalid value.
    case CKA_CLASS:
      if (!ReadUlong(attr, &ulValue) || ulValue != ulWantClass) {
        *phr = zimo::Fail(pszFn, L"Check CKA_CLASS", kValueInvalid);
      }
      return true;
    case CKA_TOKEN:
      if (!ReadBool(attr, &bFlag)) *phr = zimo::Fail(pszFn, L"Check CKA_TOKEN", kValueInvalid);
      else pCommon->byToken = bFlag ? 1 : 0;
      return true;
    case CKA_PRIVATE:
      // A public key that is private, or a private key that is public, is a
      // valid value this token cannot give, as a session pair is.
      if (!ReadBool(attr, &bFlag)) *phr = zimo::Fail(pszFn, L"Check CKA_PRIVATE", kValueInvalid);
      else if (bFlag != bWantPrivate) *phr = zimo::Fail(pszFn, L"Check CKA_PRIVATE", kTemplateInconsistent);
      return true;
    case CKA_LABEL:
      if (!HasAtLeast(attr, 1)) {
        *phr = zimo::Fail(pszFn, L"Check CKA_LABEL", kValueInvalid);
      } else {
        pCommon->label = CopyValue(attr);
        pCommon->bHasLabel = true;
      }
      return true;
    case CKA_KEY_TYPE:
      // Only RSA and SM2 pass. bHasKeyType records that the template named a type, since ulKeyType
      // starts at 0 and CKK_RSA is 0 as well.
      if (!ReadUlong(attr, &pCommon->ulKeyType) || (pCommon->ulKeyType != CKK_RSA && pCommon->ulKeyType != CKK_SM2)) {
        *phr = zimo::Fail(pszFn, L"Check CKA_KEY_TYPE", kValueInvalid);
      }
      pCommon->bHasKeyType = true;
      return true;
    case CKA_SUBJECT:
    case CKA_SM2_CURVE_NAME:
      return true;
    case CKA_ID: {
      // The id is accepted only if ContainerOfId finds a container for it: "key1#1" gives
      // container "key1" and the signature key spec. Bytes without such a suffix are encoded into
      // a name instead, up to kMaxKeptIdBytes.
      const std::optional<P11IdTarget> target =
          HasAtLeast(attr, 1) ? ContainerOfId(std::span<const BYTE>(static_cast<const BYTE*>(attr.pValue), attr.ulValueLen))
                              : std::nullopt;
      if (!target) {
        *phr = zimo::Fail(pszFn, L"Check CKA_ID", kValueInvalid);
        return true;
      }
      // Set together, so id, container and key spec belong to the same entry; a second CKA_ID
      // replaces them all.
      pCommon->id = CopyValue(attr);
      pCommon->bHasId = true;
      pCommon->container = target->container;
      pCommon->dwKeySpec = target->dwKeySpec;
      return true;
    }
    default:
      return false;
  }
}

// A big-endian unsigned integer of at most 32 significant bits (leading zero
// octets are allowed); false when it is wider or empty.
bool ReadBigEndianExponent(const CK_ATTRIBUTE& attr, DWORD* pdwExponent) {
  if (attr.pValue == nullptr || attr.ulValueLen == 0) return false;
  const auto* pby = static_cast<const BYTE*>(attr.pValue);
  // The octets 00 01 00 01 skip one zero and leave three, which shift together to 0x010001, or
  // 65537. Limiting the rest to four octets keeps the shifts from pushing bits out of the DWORD.
  // Zeros alone are accepted and give 0.
  CK_ULONG i = 0;
  while (i < attr.ulValueLen && pby[i] == 0) ++i;
  if (attr.ulValueLen - i > 4) return false;
  DWORD dw = 0;
  for (; i < attr.ulValueLen; ++i) dw = (dw << 8) | pby[i];
  *pdwExponent = dw;
  return true;
}

}  // namespace

// Each entry is offered to ReadSharedEntry, then to the usage table, then to the switch; the first
// bad one ends the read. Results gather in locals and reach pInfo after the last entry, so a
// refused entry leaves the caller's structure as it was. An empty template succeeds with the
// defaults.
HRESULT GetPubKeyInfoFromAttributeList(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, P11PubKeyTemplateInfo* pInfo) {
  static const wchar_t* const kFn = L"GetPubKeyInfoFromAttributeList";
  if ((pTemplate == nullptr && ulCount != 0) || pInfo == nullptr) {
    return zimo::Fail(kFn, L"Check arguments", kArgumentsBad);
  }
  SCommon common;
  CK_ULONG ulBits = 0;
  DWORD dwExponent = 0;
  try {
    for (CK_ULONG i = 0; i < ulCount; ++i) {
      const CK_ATTRIBUTE& attr = pTemplate[i];
      HRESULT hr = S_OK;
      // True means that the type was handled, not that its value was good, so hr has to be looked
      // at before moving on.
      if (ReadSharedEntry(kFn, attr, CKO_PUBLIC_KEY, false, &common, &hr)) {
        if (hr != S_OK) return hr;
        continue;
      }
      if (const SUsageRow* pRow = FindUsage(kPublicUsage, attr.type)) {
        bool bFlag = false;
        if (!ReadBool(attr, &bFlag)) return zimo::Fail(kFn, L"Check usage attribute", kValueInvalid);
        (bFlag ? common.dwUsage : common.dwUsageOff) |= pRow->dwBit;
        continue;
      }
      switch (attr.type) {
        // ulBits is shared with CKA_SM2_BITS_LENGTH: 1024 and 2048 can come only from here and 256
        // only from there, and 0 at the end means that neither was given.
        case CKA_MODULUS_BITS:
          if (!ReadUlong(attr, &ulBits)) return zimo::Fail(kFn, L"Check CKA_MODULUS_BITS", kValueInvalid);
          if (ulBits != 1024 && ulBits != 2048) {
            return zimo::Fail(kFn, L"ulBitsLength != 1024 && ulBitsLength != 2048", kKeySizeRange);
          }
          break;
        case CKA_PUBLIC_EXPONENT:
          if (!ReadBigEndianExponent(attr, &dwExponent)) {
            return zimo::Fail(kFn, L"Check CKA_PUBLIC_EXPONENT", kValueInvalid);
          }
          break;
        case CKA_SM2_BITS_LENGTH:
          if (!ReadUlong(attr, &ulBits)) return zimo::Fail(kFn, L"Check CKA_SM2_BITS_LENGTH", kValueInvalid);
          if (ulBits != 256) return zimo::Fail(kFn, L"ulBitsLength != 256", kKeySizeRange);
          break;
        default:
          return zimo::Fail(kFn, L"Unsupport attribute type", kTypeInvalid);
      }
    }
    P11PubKeyTemplateInfo info;
    common.MoveInto(&info);
    info.ulBits = ulBits;
    info.dwExponent = dwExponent;
    *pInfo = std::move(info);
  } catch (const std::bad_alloc&) {
    return zimo::Fail(kFn, L"Copy values", E_OUTOFMEMORY);
  }
  zimo::Pass(kFn, L"Read public-key template");
  return S_OK;
}

// Works like the public key reader, with the private class and a CKA_PRIVATE that has to be true
// if given. No key size or exponent is collected here.
HRESULT GetPriKeyInfoFromAttributeList(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, P11PriKeyTemplateInfo* pInfo) {
  static const wchar_t* const kFn = L"GetPriKeyInfoFromAttributeList";
  if ((pTemplate == nullptr && ulCount != 0) || pInfo == nullptr) {
    return zimo::Fail(kFn, L"Check arguments", kArgumentsBad);
  }
  SCommon common;
  try {
    for (CK_ULONG i = 0; i < ulCount; ++i) {
      const CK_ATTRIBUTE& attr = pTemplate[i];
      HRESULT hr = S_OK;
      if (ReadSharedEntry(kFn, attr, CKO_PRIVATE_KEY, true, &common, &hr)) {
        if (hr != S_OK) return hr;
        continue;
      }
      if (const SUsageRow* pRow = FindUsage(kPrivateUsage, attr.type)) {
        bool bFlag = false;
        if (!ReadBool(attr, &bFlag)) return zimo::Fail(kFn, L"Check usage attribute", kValueInvalid);
        (bFlag ? common.dwUsage : common.dwUsageOff) |= pRow->dwBit;
        continue;
      }
      switch (attr.type) {
        case CKA_SECONDARY_AUTH:
        case CKA_AUTH_PIN_FLAGS:
        case CKA_SM2_BITS_LENGTH:
          break;
        case CKA_ALWAYS_AUTHENTICATE: {
          // The PIN of a login covers every use of the key.
          bool bFlag = false;
          // False agrees with what GetPrikeyAttribute answers for the key and is stored nowhere;
          // true is refused.
          if (!ReadBool(attr, &bFlag) || bFlag) return zimo::Fail(kFn, L"Check CKA_ALWAYS_AUTHENTICATE", kValueInvalid);
          break;
        }
        default:
          return zimo::Fail(kFn, L"Unsupport attribute type", kTypeInvalid);
      }
    }
    P11PriKeyTemplateInfo info;
    common.MoveInto(&info);
    *pInfo = std::move(info);
  } catch (const std::bad_alloc&) {
    return zimo::Fail(kFn, L"Copy values", E_OUTOFMEMORY);
  }
  zimo::Pass(kFn, L"Read private-key template");
  return S_OK;
}

// Takes the symmetric key and the private key from a wrapped blob: the contents of the fourth and
// fifth of exactly five child nodes under the ASN.1 root.
HRESULT GetRSAPriKeyInfoFormASN1(const BYTE* pbyWrapped, std::uint32_t nWrappedLen, std::vector<BYTE>* pSymKey,
                                 std::vector<BYTE>* pPriKey) {
  static const wchar_t* const kFn = L"GetRSAPriKeyInfoFormASN1";
  if (pbyWrapped == nullptr || nWrappedLen == 0 || pSymKey == nullptr || pPriKey == nullptr) {
    return zimo::Fail(kFn, L"Check arguments", E_INVALIDARG);
  }
  AsnNode* pRootRaw = nullptr;
  const int nDecode = DecodeASN1MemoryEx(pbyWrapped, nWrappedLen, &pRootRaw);
  // Takes over the tree before the result is tested, so that whatever the decoder left in pRootRaw
  // is released on the failure path too.
  const AsnTreePtr pRoot(pRootRaw);
  if (nDecode != 0) {
    return zimo::Fail(kFn, L"DecodeASN1MemoryEx", static_cast<HRESULT>(nDecode));
  }
  // The count has to be settled before children 3 and 4 are indexed.
  if (pRoot->vetNodes.size() != 5) {
    return zimo::Fail(kFn, L"pAsnNode->vetNodes.size() != 5", P11_E_FAIL);
  }
  // The decoder keeps every content inside the buffer.
  const AsnNode& sym = *pRoot->vetNodes[3];
  const AsnNode& pri = *pRoot->vetNodes[4];
  try {
    // Both copies are made before either output changes: if the second runs out of memory, the
    // caller keeps both old vectors.
    std::vector<BYTE> symKey(sym.Content(), sym.Content() + sym.nContentLength);
    std::vector<BYTE> priKey(pri.Content(), pri.Content() + pri.nContentLength);
    *pSymKey = std::move(symKey);
    *pPriKey = std::move(priKey);
  } catch (const std::bad_alloc&) {
    return zimo::Fail(kFn, L"Copy wrapped key", E_OUTOFMEMORY);
  }
  return S_OK;
}
