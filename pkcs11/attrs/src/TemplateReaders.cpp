/*
 * Reads PKCS#11 attribute templates into typed records and answers small lookups on containers and
 * algorithm IDs. The data object and container readers share one loop, ReadCreationTemplate, which
 * finds the rule for an entry in a row table and has ReadEntry apply it; the key reader uses a
 * switch of its own. The readers collect into locals and write the caller's output last, so a
 * failed reading leaves it unchanged. Attribute types a reader has no rule for are passed over,
 * not refused.
 */
#include <zimo/CSPTrace.h>
#include <zimo/ZiDefs.h>
#include <zimo/pkcs11/TemplateReaders.h>

#include "TemplateCommon.h"

#include <zimo/pkcs11/ContainerIds.h>

#include <algorithm>
#include <new>
#include <span>

using namespace zimo::p11;

namespace {

// A template pointer with entries must be there.
bool TemplateOk(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) { return pTemplate != nullptr || ulCount == 0; }

}  // namespace

// The first CKA_CLASS decides, and later ones are not looked at. A malformed one ends the search
// with kValueInvalid, while a template without any gives kTemplateIncomplete.
HRESULT GetAttributeTypeFromAttributeList(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_ULONG* pulClassType) {
  static const wchar_t* const kFn = L"GetAttributeTypeFromAttributeList";
  if (pTemplate == nullptr || ulCount == 0 || pulClassType == nullptr) {
    return zimo::Fail(kFn, L"Check arguments", kArgumentsBad);
  }
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    if (pTemplate[i].type != CKA_CLASS) continue;
    CK_ULONG ulClass = 0;
    if (!ReadUlong(pTemplate[i], &ulClass)) {
      return zimo::Fail(kFn, L"Check CKA_CLASS length", kValueInvalid);
    }
    *pulClassType = ulClass;
    return S_OK;
  }
  return zimo::Fail(kFn, L"Find CKA_CLASS", kTemplateIncomplete);
}

// Unlike the class, a missing CKA_PRIVATE is no error and reads as CK_FALSE. A malformed one is
// still refused and does not fall back to that default. Any non-zero byte, such as 2, comes out as
// CK_TRUE.
HRESULT GetIsPrivateFromAttributeList(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_BBOOL* pbPrivate) {
  static const wchar_t* const kFn = L"GetIsPrivateFromAttributeList";
  if (pTemplate == nullptr || ulCount == 0 || pbPrivate == nullptr) {
    return zimo::Fail(kFn, L"Check arguments", kArgumentsBad);
  }
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    if (pTemplate[i].type != CKA_PRIVATE) continue;
    bool bPrivate = false;
    if (!ReadBool(pTemplate[i], &bPrivate)) {
      return zimo::Fail(kFn, L"Check CKA_PRIVATE length", kValueInvalid);
    }
    *pbPrivate = bPrivate ? CK_TRUE : CK_FALSE;
    return S_OK;
  }
  *pbPrivate = CK_FALSE;
  return S_OK;
}

namespace {

// What one entry of a creation template does to the reading. The data
// object and the container readers share the loop; a per-class table names
// the entries each reads, and every other entry is passed over.
enum class ERead {
  Class,           // CK_ULONG
  Token,           // CK_BBOOL, kept as its byte
  TokenTrueOnly,   // CK_BBOOL, true only: data objects live in token files
  Private,         // CK_BBOOL
  Label,           // a data object's label, at most MAX_LABEL_LENGTH bytes
  Application,     // at most MAX_APP_NAME_LENGTH bytes
  Value,           // at least one byte
  ContainerLabel,  // the container's name unless an id named it first
  Id,              // the container (and key spec) the id names
  Usage,           // CK_BBOOL, checked only
};

struct SReadRow {
  CK_ATTRIBUTE_TYPE type;
  ERead read;
};

// The token flag has to be true here, while the container table accepts either value.
constexpr SReadRow kDataObjectRows[] = {
    {CKA_CLASS, ERead::Class}, {CKA_TOKEN, ERead::TokenTrueOnly}, {CKA_PRIVATE, ERead::Private},
    {CKA_LABEL, ERead::Label}, {CKA_APPLICATION, ERead::Application}, {CKA_VALUE, ERead::Value},
};

// CKA_PRIVATE and CKA_VALUE have no row, so a template that carries them is read without error but
// their values are not collected.
constexpr SReadRow kContainerRows[] = {
    {CKA_CLASS, ERead::Class},   {CKA_TOKEN, ERead::Token},   {CKA_LABEL, ERead::ContainerLabel},
    {CKA_ID, ERead::Id},         {CKA_ENCRYPT, ERead::Usage}, {CKA_DECRYPT, ERead::Usage},
    {CKA_SIGN, ERead::Usage},    {CKA_VERIFY, ERead::Usage},
};

// What the readers collect; each hands out its own part.
struct SCreationRead {
  P11DataObjectInfo data;
  P11ContainerInfo container;
  // A key's or certificate's label is its container's name: the label
  // given and the name an id gives must be one, as the object answers
  // only one of them.
  std::optional<std::string> containerLabel;
};

// Applies one rule to one entry. On failure pRead may be partly filled, so callers must discard
// it. The copies can throw std::bad_alloc, which ReadCreationTemplate catches. A repeated type
// normally overwrites the earlier value, but two different container labels clash, because the
// first has already become the name.
HRESULT ReadEntry(const wchar_t* kFn, ERead read, const CK_ATTRIBUTE& attr, SCreationRead* pRead) {
  bool bFlag = false;
  switch (read) {
    case ERead::Class: {
      CK_ULONG ulClass = 0;
      if (!ReadUlong(attr, &ulClass)) return zimo::Fail(kFn, L"Check CKA_CLASS length", kValueInvalid);
      // The loop does not know which reader called it, so both records get the class.
      pRead->data.ulClass = pRead->container.ulClass = ulClass;
      return S_OK;
    }
    case ERead::Token:
      if (!ReadBool(attr, &bFlag)) return zimo::Fail(kFn, L"Check CKA_TOKEN length", kValueInvalid);
      // ReadBool has just proved the pointer and the one-byte length, so the read is within
      // bounds. The byte is kept as given: 2 stays 2 and is not turned into CK_TRUE.
      pRead->container.byToken = *static_cast<const BYTE*>(attr.pValue);
      return S_OK;
    case ERead::TokenTrueOnly:
      if (!ReadBool(attr, &bFlag)) return zimo::Fail(kFn, L"Check CKA_TOKEN length", kValueInvalid);
      // A false flag is well formed but still refused, hence a check of its own after the length
      // check.
      if (!bFlag) return zimo::Fail(kFn, L"Check CKA_TOKEN value", kValueInvalid);
      pRead->data.bToken = CK_TRUE;
      return S_OK;
    case ERead::Private:
      if (!ReadBool(attr, &bFlag)) return zimo::Fail(kFn, L"Check CKA_PRIVATE length", kValueInvalid);
      pRead->data.bPrivate = bFlag ? CK_TRUE : CK_FALSE;
      return S_OK;
    case ERead::Label:
    case ERead::Application: {
      // Both texts follow the same rule and differ only in limit and target. The flag set at the
      // end tells an empty value from an absent one.
      const bool bLabel = read == ERead::Label;
      // An empty value may come without a pointer.
      if ((attr.pValue == nullptr && attr.ulValueLen != 0) ||
          attr.ulValueLen > (bLabel ? MAX_LABEL_LENGTH : MAX_APP_NAME_LENGTH)) {
        return zimo::Fail(kFn, bLabel ? L"Check CKA_LABEL length" : L"Check CKA_APPLICATION length", kValueInvalid);
      }
      (bLabel ? pRead->data.label : pRead->data.application) = CopyValue(attr);
      (bLabel ? pRead->data.bHasLabel : pRead->data.bHasApplication) = true;
      return S_OK;
    }
    case ERead::Value:
      if (!HasAtLeast(attr, 1)) return zimo::Fail(kFn, L"Check CKA_VALUE length", kValueInvalid);
      pRead->data.value = CopyValue(attr);
      pRead->data.bHasValue = true;
      return S_OK;
    case ERead::ContainerLabel:
      if (!HasAtLeast(attr, 1)) return zimo::Fail(kFn, L"Check CKA_LABEL length", kValueInvalid);
      // Kept apart from the name, so that a CKA_ID arriving later can be compared with it. The
      // text stops at the first NUL: the bytes a, b, 0, 0 give "ab".
      pRead->containerLabel = ValueText(attr);
      // A name set at this point came from an earlier CKA_ID or label, and the new label must
      // equal it.
      if (pRead->container.name.has_value() && *pRead->container.name != *pRead->containerLabel) {
        return zimo::Fail(kFn, L"Check CKA_LABEL is the name CKA_ID gives", kValueInvalid);
      }
      pRead->container.name = pRead->containerLabel;
      return S_OK;
    case ERead::Id: {
      // A missing value and an id that names no container both end as nullopt, so they share the
      // one error below.
      const std::optional<P11IdTarget> target =
          HasAtLeast(attr, 1)
              ? ContainerOfId(std::span<const BYTE>(static_cast<const BYTE*>(attr.pValue), attr.ulValueLen))
              : std::nullopt;
      if (!target) return zimo::Fail(kFn, L"Check CKA_ID", kValueInvalid);
      // The mirror of the check in the label case. Label A followed by an id for B fails here, and
      // the id for B followed by label A fails there, so the order of the two entries does not
      // matter.
      if (pRead->containerLabel.has_value() && *pRead->containerLabel != target->container) {
        return zimo::Fail(kFn, L"Check CKA_LABEL is the name CKA_ID gives", kValueInvalid);
      }
      pRead->container.dwKeySpec = target->dwKeySpec;
      pRead->container.name = target->container;
      return S_OK;
    }
    case ERead::Usage:
      // Only the form is checked; the flag's value is dropped and does not affect the key spec,
      // which comes from the id.
      if (!ReadBool(attr, &bFlag)) return zimo::Fail(kFn, L"Check usage length", kValueInvalid);
      return S_OK;
  }
  // Each enumerator returns inside the switch, so only a value outside the enum gets here.
  return S_OK;
}

// Entries first to last; the first that breaks its rule ends the reading.
HRESULT ReadCreationTemplate(const wchar_t* kFn, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                             std::span<const SReadRow> rows, SCreationRead* pRead) {
  // One handler covers the string and vector copies made by any rule and turns a failed allocation
  // into an HRESULT.
  try {
    for (CK_ULONG i = 0; i < ulCount; ++i) {
      const auto it = std::ranges::find(rows, pTemplate[i].type, &SReadRow::type);
      if (it == rows.end()) continue;
      if (const HRESULT hr = ReadEntry(kFn, it->read, pTemplate[i], pRead); hr != S_OK) return hr;
    }
  } catch (const std::bad_alloc&) {
    return zimo::Fail(kFn, L"Copy value", E_OUTOFMEMORY);
  }
  return S_OK;
}

}  // namespace

// The whole record is replaced, so fields the template does not mention get their defaults and not
// what pInfo held before.
HRESULT GetAttributeValueFromAttributeList(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, P11DataObjectInfo* pInfo) {
  static const wchar_t* const kFn = L"GetAttributeValueFromAttributeList";
  if (pTemplate == nullptr || ulCount == 0 || pInfo == nullptr) {
    return zimo::Fail(kFn, L"Check arguments", kArgumentsBad);
  }
  SCreationRead read;
  if (const HRESULT hr = ReadCreationTemplate(kFn, pTemplate, ulCount, kDataObjectRows, &read); hr != S_OK) return hr;
  *pInfo = std::move(read.data);
  zimo::Pass(kFn, L"Read data object template");
  return S_OK;
}

// Works like the data object reader with the other table, and hands out only the container half of
// the collected values.
HRESULT GetContainerInfoFromAttributeList(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, P11ContainerInfo* pInfo) {
  static const wchar_t* const kFn = L"GetContainerInfoFromAttributeList";
  if (pTemplate == nullptr || ulCount == 0 || pInfo == nullptr) {
    return zimo::Fail(kFn, L"Check arguments", kArgumentsBad);
  }
  SCreationRead read;
  if (const HRESULT hr = ReadCreationTemplate(kFn, pTemplate, ulCount, kContainerRows, &read); hr != S_OK) return hr;
  *pInfo = std::move(read.container);
  zimo::Pass(kFn, L"Read container template");
  return S_OK;
}

// Accepts an empty template, unlike the two readers above; the result then rests on the defaults
// of P11KeyInfo. A null template is refused only if the count says it has entries.
HRESULT GetKeyInfoFromAttributeList(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, P11KeyInfo* pInfo) {
  static const wchar_t* const kFn = L"GetKeyInfoFromAttributeList";
  if (pInfo == nullptr) {
    return zimo::Fail(kFn, L"Check pulClassType", E_INVALIDARG);
  }
  if (!TemplateOk(pTemplate, ulCount)) {
    return zimo::Fail(kFn, L"Check pTemplate", kArgumentsBad);
  }
  P11KeyInfo info;
  bool bEncryptSide = false;
  bool bSignSide = false;
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    const CK_ATTRIBUTE& attr = pTemplate[i];
    bool bFlag = false;
    switch (attr.type) {
      case CKA_CLASS:
        if (!ReadUlong(attr, &info.ulClass)) return zimo::Fail(kFn, L"Check CKA_CLASS length", kValueInvalid);
        break;
      case CKA_KEY_TYPE:
        if (!ReadUlong(attr, &info.ulKeyType)) return zimo::Fail(kFn, L"Check CKA_KEY_TYPE length", kValueInvalid);
        break;
      case CKA_TOKEN:
        if (!ReadBool(attr, &bFlag)) return zimo::Fail(kFn, L"Check CKA_TOKEN length", kValueInvalid);
        info.byToken = *static_cast<const BYTE*>(attr.pValue);
        break;
      case CKA_ENCRYPT:
      case CKA_DECRYPT:
        if (!ReadBool(attr, &bFlag)) return zimo::Fail(kFn, L"Check usage length", kValueInvalid);
        bEncryptSide = bFlag;
        break;
      case CKA_SIGN:
      case CKA_VERIFY:
        if (!ReadBool(attr, &bFlag)) return zimo::Fail(kFn, L"Check usage length", kValueInvalid);
        bSignSide = bFlag;
        break;
      case CKA_MODULUS:
        if (!HasAtLeast(attr, 1)) return zimo::Fail(kFn, L"Check CKA_MODULUS length", kValueInvalid);
        // A modulus states the size through its length: 128 bytes give 1024 bits. The explicit
        // bit-length attributes write the same field, so the later entry wins.
        info.ulBits = attr.ulValueLen * 8;
        break;
      case CKA_MODULUS_BITS:
      case CKA_SM2_BITS_LENGTH:
        if (!ReadUlong(attr, &info.ulBits)) return zimo::Fail(kFn, L"Check bit length", kValueInvalid);
        break;
      case CKA_ID:
        // The id must be present and non-empty, but it is not decoded here and does not influence
        // the key spec.
        if (!HasAtLeast(attr, 1)) return zimo::Fail(kFn, L"Check CKA_ID length", kValueInvalid);
        break;
      default:
        break;
    }
  }
  // Tested after the loop, so it judges the final class. PKCS#11 numbers data, certificate,
  // public, private and secret key 0 to 4, so 5 and above are refused.
  if (info.ulClass > CKO_SECRET_KEY) {
    return zimo::Fail(kFn, L"ulClassType > CKO_SECRET_KEY", kTemplateIncomplete);
  }
  // Only a template with the sign side set and the encrypt side clear yields a signature key; both
  // set or neither set yields key exchange.
  info.dwKeySpec = (!bEncryptSide && bSignSide) ? P11_AT_SIGNATURE : P11_AT_KEYEXCHANGE;
  *pInfo = info;
  return S_OK;
}

// The last non-empty CKA_VALUE wins. Empty ones are skipped without an error, so values of 0, 4
// and 0 bytes give the 4-byte one, and only a template without any usable value fails.
HRESULT GetValueFromAttributeList(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, std::vector<BYTE>* pValue) {
  static const wchar_t* const kFn = L"GetValueFromAttributeList";
  if (pTemplate == nullptr || ulCount == 0 || pValue == nullptr) {
    return zimo::Fail(kFn, L"Check arguments", kArgumentsBad);
  }
  // Points into the template, so that only the winning value is copied.
  const CK_ATTRIBUTE* pLast = nullptr;
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    if (pTemplate[i].type == CKA_VALUE && HasAtLeast(pTemplate[i], 1)) pLast = &pTemplate[i];
  }
  if (pLast == nullptr) {
    return zimo::Fail(kFn, L"dwValueSize == 0", kTemplateIncomplete);
  }
  try {
    *pValue = CopyValue(*pLast);
  } catch (const std::bad_alloc&) {
    return zimo::Fail(kFn, L"Copy CKA_VALUE", E_OUTOFMEMORY);
  }
  return S_OK;
}

// Tells whether any listed attribute is one of those below. Only the types are looked at, so
// entries may have null values.
HRESULT CheckNeedExportDataFromAttribute(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_ULONG ulClassType,
                                         bool* pbNeed) {
  static const wchar_t* const kFn = L"CheckNeedExportDataFromAttribute";
  if (pTemplate == nullptr || ulCount == 0 || pbNeed == nullptr) {
    return zimo::Fail(kFn, L"Check arguments", kArgumentsBad);
  }
  bool bNeed = false;
  // Stopping at the first hit is needed for correctness: a CKA_SUBJECT after a CKA_VALUE would
  // otherwise set the answer back to false for a class other than certificate.
  for (CK_ULONG i = 0; i < ulCount && !bNeed; ++i) {
    switch (pTemplate[i].type) {
      case CKA_VALUE:
      case CKA_ISSUER:
      case CKA_SERIAL_NUMBER:
      case CKA_MODULUS:
      case CKA_MODULUS_BITS:
      case CKA_PUBLIC_EXPONENT:
      case CKA_SM2_X:
      case CKA_SM2_Y:
        bNeed = true;
        break;
      case CKA_SUBJECT:
        bNeed = ulClassType == CKO_CERTIFICATE;
        break;
      default:
        break;
    }
  }
  *pbNeed = bNeed;
  return S_OK;
}

// ---------------------------------------------------------------- lookups

HRESULT GetAlgType(const ZI_CONTAINER* pContainer, DWORD dwKeySpec, BYTE* pbyAlg) {
  // The header byte is passed on as it is. It can be 0, which GetContainerSingleOrDouble takes as
  // no key, so success here does not prove that the key exists.
  if (pContainer == nullptr || pbyAlg == nullptr) return zimo::Fail(L"GetAlgType", L"Check arguments", E_INVALIDARG);
  if (dwKeySpec == P11_AT_SIGNATURE) {
    *pbyAlg = pContainer->ContainerHeader.SignKeyAlg;
  } else if (dwKeySpec == P11_AT_KEYEXCHANGE) {
    *pbyAlg = pContainer->ContainerHeader.ExchKeyAlg;
  } else {
    return zimo::Fail(L"GetAlgType", L"Check dwKeySpec", E_INVALIDARG);
  }
  return S_OK;
}

namespace {

struct SHashRow {
  DWORD dwAlgId;
  BYTE byHash;
};
// Signatures hash nothing themselves: the caller hands in the digest.
constexpr SHashRow kHashRows[] = {
    {P11_CALG_RSA_SIGN, 20}, {P11_CALG_SM2_SIGN, 20},   {P11_CALG_MD5, ZI_ALG_MD5},
    {P11_CALG_SHA1, ZI_ALG_SHA1}, {P11_CALG_SHA_256, ZI_ALG_SHA256}, {P11_CALG_SHA_512, ZI_ALG_SHA512},
    {P11_CALG_SSL3_SHAMD5, ZI_ALG_SHA1_MD5}, {P11_CALG_SM3, ZI_ALG_SM3},
};

}  // namespace

// An ID without a row, such as the key exchange ones, and a null output pointer end in the same
// error.
HRESULT GetKeyHashType(DWORD dwAlgId, BYTE* pbyHash) {
  if (pbyHash != nullptr) {
    for (const SHashRow& row : kHashRows) {
      if (row.dwAlgId == dwAlgId) {
        *pbyHash = row.byHash;
        return S_OK;
      }
    }
  }
  return zimo::Fail(L"GetKeyHashType", L"Check ALG_ID", E_INVALIDARG);
}

HRESULT GetKeyBitsLengthFromKeyType(BYTE byAlg, DWORD* pdwBits) {
  // Zero doubles as the mark for an unknown type, so one test after the switch covers that and the
  // null pointer.
  DWORD dwBits = 0;
  switch (byAlg) {
    case ZI_ALG_RSA1024: dwBits = 1024; break;
    case ZI_ALG_RSA2048: dwBits = 2048; break;
    case ZI_ALG_SM2: dwBits = 256; break;
    default: break;
  }
  if (dwBits == 0 || pdwBits == nullptr) {
    return zimo::Fail(L"GetKeyBitsLengthFromKeyType", L"Check key type", kArgumentsBad);
  }
  *pdwBits = dwBits;
  return S_OK;
}

HRESULT GetContainerSingleOrDouble(const ZI_CONTAINER* pContainer, DWORD* pdwKind) {
  static const wchar_t* const kFn = L"GetContainerSingleOrDouble";
  if (pContainer == nullptr || pdwKind == nullptr) return zimo::Fail(kFn, L"Check arguments", E_INVALIDARG);
  // A non-zero algorithm byte means that key is present. Two keys make a double container, one of
  // either kind a single one, and a container with none is an error.
  const bool bSign = pContainer->ContainerHeader.SignKeyAlg != 0;
  const bool bExch = pContainer->ContainerHeader.ExchKeyAlg != 0;
  if (!bSign && !bExch) return zimo::Fail(kFn, L"NULL container", P11_E_FAIL);
  *pdwKind = (bSign && bExch) ? CONTAINER_TYPE_DOUBLE : CONTAINER_TYPE_SINGLE;
  return S_OK;
}
