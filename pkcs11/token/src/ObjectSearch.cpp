// C_FindObjects' searches: the container objects (private keys, public keys,
// certificates) in list order, the signature object of a container before
// its exchange object, then the session's secret keys. Each attribute of a
// template is judged by the rule its class's table gives it; an attribute
// no table names matches.
#include <zimo/CSPTrace.h>
#include <zimo/ZiMiddleware.h>
#include <zimo/pkcs11/CertFields.h>
#include <zimo/pkcs11/ContainerIds.h>
#include <zimo/pkcs11/TemplateReaders.h>
#include <zimo/pkcs11/token/TokenHandle.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

namespace zimo::p11 {

namespace {

constexpr HRESULT kArgumentsBad = static_cast<HRESULT>(0x80070007u);
constexpr HRESULT kTypeInvalid = static_cast<HRESULT>(0x80070012u);
constexpr HRESULT kValueInvalid = static_cast<HRESULT>(0x80070013u);
constexpr HRESULT kFunctionFailed = static_cast<HRESULT>(0x80070006u);
constexpr HRESULT kOutOfMemory = static_cast<HRESULT>(0x8007000Eu);

enum class ERule {
  TrueOnly,       // CK_BBOOL, matches when true
  FalseOnly,      // CK_BBOOL, matches when false
  Label,          // the container name
  Id,             // the id the container's name keeps (ContainerIds.h)
  KeyType,        // CK_KEY_TYPE: CKK_RSA or CKK_SM2 by the key's algorithm
  ExchangeSide,   // CK_BBOOL: decrypt/encrypt, true for the exchange key pair
  SignatureSide,  // CK_BBOOL: sign/verify, true for either key pair
  Refused,        // not searchable for this class
  CurveName,      // SM2 only: "ChinaSM2Curve"; a wrong length is refused
  CurveNameSoft,  // SM2 only: "ChinaSM2Curve"; a wrong length does not match
  Sm2Bits,        // SM2 only: CK_ULONG 256
  Modulus,        // RSA only: the exported modulus
  ModulusBits,    // RSA only: 1024 or 2048 by the key's algorithm
  Exponent,       // RSA only: the exported public exponent
  Sm2X,           // SM2 only: the exported X
  Sm2Y,           // SM2 only: the exported Y
  CertValue,      // the exported certificate
  CertType,       // CKC_X_509
  CertField,      // issuer, serial number or subject of the exported certificate
};

struct SRuleRow {
  CK_ATTRIBUTE_TYPE type;
  ERule rule;
};

constexpr SRuleRow kPrivateKeyRules[] = {
    {CKA_TOKEN, ERule::TrueOnly},         {CKA_PRIVATE, ERule::TrueOnly},
    {CKA_LABEL, ERule::Label},            {CKA_KEY_TYPE, ERule::KeyType},
    {CKA_ID, ERule::Id},                  {CKA_DECRYPT, ERule::ExchangeSide},
    {CKA_SIGN, ERule::SignatureSide},     {CKA_MODULUS, ERule::Modulus},
    {CKA_PUBLIC_EXPONENT, ERule::Exponent}, {CKA_PRIVATE_EXPONENT, ERule::Refused},
    {CKA_PRIME_1, ERule::Refused},        {CKA_PRIME_2, ERule::Refused},
    {CKA_EXPONENT_1, ERule::Refused},     {CKA_EXPONENT_2, ERule::Refused},
    {CKA_COEFFICIENT, ERule::Refused},    {CKA_SM2_X, ERule::Sm2X},
    {CKA_SM2_Y, ERule::Sm2Y},             {CKA_SM2_D, ERule::Refused},
    {CKA_SM2_CURVE_NAME, ERule::CurveName}, {CKA_SM2_BITS_LENGTH, ERule::Sm2Bits},
};

constexpr SRuleRow kPublicKeyRules[] = {
    {CKA_TOKEN, ERule::TrueOnly},          {CKA_PRIVATE, ERule::FalseOnly},
    {CKA_LABEL, ERule::Label},             {CKA_KEY_TYPE, ERule::KeyType},
    {CKA_ID, ERule::Id},                   {CKA_ENCRYPT, ERule::ExchangeSide},
    {CKA_VERIFY, ERule::SignatureSide},    {CKA_MODULUS, ERule::Modulus},
    {CKA_MODULUS_BITS, ERule::ModulusBits}, {CKA_PUBLIC_EXPONENT, ERule::Exponent},
    {CKA_SM2_CURVE_NAME, ERule::CurveNameSoft}, {CKA_SM2_X, ERule::Sm2X},
    {CKA_SM2_Y, ERule::Sm2Y},              {CKA_SM2_BITS_LENGTH, ERule::Sm2Bits},
};

constexpr SRuleRow kCertificateRules[] = {
    {CKA_TOKEN, ERule::TrueOnly},         {CKA_PRIVATE, ERule::FalseOnly},
    {CKA_LABEL, ERule::Label},            {CKA_ID, ERule::Id},
    {CKA_VALUE, ERule::CertValue},        {CKA_CERTIFICATE_TYPE, ERule::CertType},
    {CKA_ISSUER, ERule::CertField},       {CKA_SERIAL_NUMBER, ERule::CertField},
    {CKA_SUBJECT, ERule::CertField},      {CKA_ENCRYPT, ERule::ExchangeSide},
    {CKA_VERIFY, ERule::SignatureSide},
};

std::optional<ERule> RuleOf(std::span<const SRuleRow> table, CK_ATTRIBUTE_TYPE type) {
  for (const SRuleRow& row : table) {
    if (row.type == type) return row.rule;
  }
  return std::nullopt;
}

std::span<const BYTE> Value(const CK_ATTRIBUTE& attr) {
  return {static_cast<const BYTE*>(attr.pValue), static_cast<std::size_t>(attr.ulValueLen)};
}

bool SameBytes(const CK_ATTRIBUTE& attr, std::span<const BYTE> have) {
  const auto v = Value(attr);
  return v.size() == have.size() && std::equal(v.begin(), v.end(), have.begin());
}

bool SameText(const CK_ATTRIBUTE& attr, const std::string& str) {
  return SameBytes(attr, {reinterpret_cast<const BYTE*>(str.data()), str.size()});
}

CK_ULONG UlongOf(const CK_ATTRIBUTE& attr) {
  CK_ULONG ul = 0;
  std::memcpy(&ul, attr.pValue, sizeof(ul));
  return ul;
}

// The class a template names: its CKA_CLASS, or the search's own without one.
HRESULT CheckTemplateClass(const wchar_t* pszFn, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                           CK_OBJECT_CLASS ulClass, const wchar_t* pszReason) {
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    if (pTemplate[i].type != CKA_CLASS) continue;
    if (pTemplate[i].pValue == nullptr || pTemplate[i].ulValueLen != sizeof(CK_ULONG)) {
      return zimo::Fail(pszFn, L"Check CKA_CLASS length", kValueInvalid);
    }
    if (UlongOf(pTemplate[i]) != ulClass) return zimo::Fail(pszFn, pszReason, kTypeInvalid);
  }
  return S_OK;
}

HRESULT CheckSearchArguments(const wchar_t* pszFn, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                             CK_ULONG ulMaxObjectCount, CK_ULONG* pulObjectCount) {
  if ((pTemplate == nullptr && ulCount != 0) || ulMaxObjectCount == 0 || pulObjectCount == nullptr) {
    return zimo::Fail(pszFn, L"Check arguments", kArgumentsBad);
  }
  return S_OK;
}

// One container object under examination, its exported values read once.
struct SCandidate {
  TokenHandle* pToken = nullptr;
  const ContainerEntry* pEntry = nullptr;
  CK_OBJECT_CLASS ulClass = 0;
  DWORD dwSpec = 0;
  BYTE byAlg = 0;
  DWORD dwKind = CONTAINER_TYPE_SINGLE;
  CK_OBJECT_HANDLE hObject = 0;
  std::optional<P11PublicKey> pub;
  std::optional<std::vector<BYTE>> cert;

  bool IsSm2() const { return byAlg == ZI_ALG_SM2; }
  HRESULT PublicKey(const P11PublicKey** ppKey) {
    if (!pub) {
      P11PublicKey key;
      CK_OBJECT_HANDLE hPub = 0;
      HRESULT hr = pToken->ConstructObjectHandleID(CKO_PUBLIC_KEY, dwSpec, pEntry->wObjectId, &hPub);
      if (hr == S_OK) hr = pToken->ExportPubKey(hPub, &key);
      if (hr != S_OK) return hr;
      pub = std::move(key);
    }
    *ppKey = &*pub;
    return S_OK;
  }
  HRESULT Certificate(const std::vector<BYTE>** ppCert) {
    if (!cert) {
      std::vector<BYTE> value;
      const HRESULT hr = pToken->ExportCertificate(hObject, &value);
      if (hr != S_OK) return hr;
      cert = std::move(value);
    }
    *ppCert = &*cert;
    return S_OK;
  }
};

// Whether one attribute matches the candidate; a failure ends the search.
HRESULT MatchAttribute(const wchar_t* pszFn, ERule rule, const CK_ATTRIBUTE& attr, SCandidate& c, bool* pbMatch) {
  auto readBool = [&](bool* pb) -> HRESULT {
    if (attr.ulValueLen != sizeof(CK_BBOOL)) {
      return zimo::Fail(pszFn, L"pTemplate[ulTempCount].ulValueLen != sizeof(CK_BBOOL)", kValueInvalid);
    }
    *pb = *static_cast<const CK_BBOOL*>(attr.pValue) != CK_FALSE;
    return S_OK;
  };
  bool b = false;
  HRESULT hr = S_OK;
  *pbMatch = false;
  switch (rule) {
    case ERule::TrueOnly:
    case ERule::FalseOnly:
      if ((hr = readBool(&b)) != S_OK) return hr;
      *pbMatch = rule == ERule::TrueOnly ? b : !b;
      return S_OK;
    case ERule::Label:
      *pbMatch = SameText(attr, c.pEntry->Name());
      return S_OK;
    case ERule::Id:
      *pbMatch = SameBytes(attr, IdOfContainer(c.pEntry->Name(), c.dwSpec));
      return S_OK;
    case ERule::KeyType:
      if (attr.ulValueLen != sizeof(CK_KEY_TYPE)) {
        return zimo::Fail(pszFn, L"pTemplate[ulTempCount].ulValueLen != sizeof(CK_KEY_TYPE)", kValueInvalid);
      }
      *pbMatch = (UlongOf(attr) == CKK_RSA && !c.IsSm2()) || (UlongOf(attr) == CKK_SM2 && c.IsSm2());
      return S_OK;
    case ERule::ExchangeSide:
    case ERule::SignatureSide: {
      // As the read-out answers: a key's usage is its key spec's, whatever
      // else its container holds.
      if ((hr = readBool(&b)) != S_OK) return hr;
      *pbMatch = rule == ERule::SignatureSide ? b : (c.dwSpec == P11_AT_KEYEXCHANGE) == b;
      return S_OK;
    }
    case ERule::Refused:
      return zimo::Fail(pszFn, L"Not support find(PriKey) by this attribute", kTypeInvalid);
    case ERule::CurveName:
    case ERule::CurveNameSoft:
      if (!c.IsSm2()) return S_OK;
      if (attr.ulValueLen != CHINA_SM2_CURVE_NAME_LEN) {
        if (rule == ERule::CurveNameSoft) return S_OK;
        return zimo::Fail(pszFn, L"pTemplate[ulTempCount].ulValueLen != strlen(CHINA_SM2_CURVE_NAME)", kValueInvalid);
      }
      *pbMatch = std::memcmp(attr.pValue, CHINA_SM2_CURVE_NAME, CHINA_SM2_CURVE_NAME_LEN) == 0;
      return S_OK;
    case ERule::Sm2Bits:
      if (!c.IsSm2()) return S_OK;
      if (attr.ulValueLen != sizeof(CK_ULONG)) {
        return zimo::Fail(pszFn, L"pTemplate[ulTempCount].ulValueLen != sizeof(unsigned long)", kValueInvalid);
      }
      *pbMatch = UlongOf(attr) == 256;
      return S_OK;
    case ERule::ModulusBits:
      if (c.IsSm2()) return S_OK;
      if (attr.ulValueLen < sizeof(CK_ULONG)) {
        return zimo::Fail(pszFn, L"pTemplate[ulTempCount].ulValueLen < sizeof(unsigned long)", kValueInvalid);
      }
      *pbMatch = (UlongOf(attr) == 1024 && c.byAlg == ZI_ALG_RSA1024) ||
                 (UlongOf(attr) == 2048 && c.byAlg == ZI_ALG_RSA2048);
      return S_OK;
    case ERule::Modulus:
    case ERule::Exponent:
    case ERule::Sm2X:
    case ERule::Sm2Y: {
      const bool bSm2Rule = rule == ERule::Sm2X || rule == ERule::Sm2Y;
      if (bSm2Rule != c.IsSm2()) return S_OK;
      const P11PublicKey* pKey = nullptr;
      if ((hr = c.PublicKey(&pKey)) != S_OK) return zimo::Fail(pszFn, L"ExportPubKey", hr);
      const std::vector<BYTE>& have = rule == ERule::Modulus    ? pKey->modulus
                                      : rule == ERule::Exponent ? pKey->exponent
                                      : rule == ERule::Sm2X     ? pKey->x
                                                                : pKey->y;
      *pbMatch = SameBytes(attr, have);
      return S_OK;
    }
    case ERule::CertValue: {
      const std::vector<BYTE>* pCert = nullptr;
      if ((hr = c.Certificate(&pCert)) != S_OK) return zimo::Fail(pszFn, L"ExportCertificate", hr);
      *pbMatch = SameBytes(attr, *pCert);
      return S_OK;
    }
    case ERule::CertType:
      if (attr.ulValueLen < sizeof(CK_CERTIFICATE_TYPE)) {
        return zimo::Fail(pszFn, L"pTemplate[ulTempCount].ulValueLen < sizeof(CK_CERTIFICATE_TYPE)", kValueInvalid);
      }
      *pbMatch = UlongOf(attr) == CKC_X_509;
      return S_OK;
    case ERule::CertField: {
      const std::vector<BYTE>* pCert = nullptr;
      if ((hr = c.Certificate(&pCert)) != S_OK) return zimo::Fail(pszFn, L"ExportCertificate", hr);
      std::vector<BYTE> field;
      if (GetAttrFromCert(attr.type, pCert->data(), static_cast<DWORD>(pCert->size()), &field) != S_OK) {
        const wchar_t* pszStep = attr.type == CKA_ISSUER          ? L"GetIssuerFromCert"
                                 : attr.type == CKA_SERIAL_NUMBER ? L"GetSerialNumberFromCert"
                                                                  : L"GetSubjectFromCert";
        return zimo::Fail(pszFn, pszStep, kFunctionFailed);
      }
      *pbMatch = SameBytes(attr, field);
      return S_OK;
    }
  }
  return S_OK;
}

}  // namespace

HRESULT TokenHandle::FindContainerObjects(CK_OBJECT_CLASS ulClass, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                          CK_ULONG ulMaxObjectCount, DWORD ulPosition, DWORD ulFindObjectSpec,
                                          DWORD* pulNewPosition, DWORD* pulNewFindObjectSpec,
                                          CK_OBJECT_HANDLE* phObject, CK_ULONG* pulObjectCount) {
  static const wchar_t* const kFn = L"TokenHandle::FindContainerObjects";
  CSPTraceHelper trace(kFn);
  HRESULT hr = CheckSearchArguments(kFn, pTemplate, ulCount, ulMaxObjectCount, pulObjectCount);
  if (hr != S_OK) return hr;
  if (pulNewPosition == nullptr || pulNewFindObjectSpec == nullptr) {
    return zimo::Fail(kFn, L"Check resume point", kArgumentsBad);
  }
  std::span<const SRuleRow> rules;
  const wchar_t* pszReason = nullptr;
  switch (ulClass) {
    case CKO_PRIVATE_KEY: rules = kPrivateKeyRules; pszReason = L"ulObjectType != CKO_PRIVATE_KEY"; break;
    case CKO_PUBLIC_KEY: rules = kPublicKeyRules; pszReason = L"ulObjectType != CKO_PUBLIC_KEY"; break;
    case CKO_CERTIFICATE: rules = kCertificateRules; pszReason = L"ulObjectType != CKO_CERTIFICATE"; break;
    default: return zimo::Fail(kFn, L"Check class", kTypeInvalid);
  }
  if ((hr = CheckTemplateClass(kFn, pTemplate, ulCount, ulClass, pszReason)) != S_OK) return hr;
  // The readers check the template's fixed-width values; an empty template
  // (find all) has nothing for them.
  if (ulCount != 0) {
    P11ContainerInfo container;
    hr = GetContainerInfoFromAttributeList(pTemplate, ulCount, &container);
    if (hr != S_OK) return zimo::Fail(kFn, L"Check GetContainerInfoFromAttributeList", hr);
    if (ulClass != CKO_CERTIFICATE) {
      P11KeyInfo key;
      hr = GetKeyInfoFromAttributeList(pTemplate, ulCount, &key);
      if (hr != S_OK) return zimo::Fail(kFn, L"Check GetKeyInfoFromAttributeList", hr);
    }
  }

  std::size_t nStart = 0;
  bool bExchangeFirst = false;
  if (ulFindObjectSpec == P11_AT_KEYEXCHANGE) {
    nStart = static_cast<std::size_t>(ulPosition) + 1;
  } else if (ulFindObjectSpec == P11_AT_SIGNATURE) {
    nStart = ulPosition;
    bExchangeFirst = true;
  } else if (ulPosition != 0) {
    return zimo::Fail(kFn, L"Check ulFindObjectSpec is 0 and ulPosition", kArgumentsBad);
  }

  std::vector<CK_OBJECT_HANDLE> found;
  try {
    found.reserve(std::min<CK_ULONG>(ulMaxObjectCount, 64));
  } catch (const std::bad_alloc&) {
    return zimo::Fail(kFn, L"!pObjectID", kOutOfMemory);
  }
  // Past the end the resume point stays past the end, so a caller that asks
  // again is answered nothing rather than the list from the start again.
  DWORD dwNewPosition = static_cast<DWORD>(m_vtrContainerSet.size());
  DWORD dwNewSpec = P11_AT_KEYEXCHANGE;
  for (std::size_t i = nStart; i < m_vtrContainerSet.size() && found.size() < ulMaxObjectCount; ++i) {
    ContainerEntry& entry = m_vtrContainerSet[i];
    DWORD dwKind = CONTAINER_TYPE_SINGLE;
    if (GetContainerSingleOrDouble(&entry.stContainer, &dwKind) != S_OK) dwKind = CONTAINER_TYPE_SINGLE;
    for (const DWORD dwSpec : {P11_AT_SIGNATURE, P11_AT_KEYEXCHANGE}) {
      if (i == nStart && bExchangeFirst && dwSpec == P11_AT_SIGNATURE) continue;
      const BYTE* pEnabled = entry.Enabled(ulClass, dwSpec);
      if (pEnabled == nullptr || *pEnabled == 0) continue;
      SCandidate c;
      c.pToken = this;
      c.pEntry = &entry;
      c.ulClass = ulClass;
      c.dwSpec = dwSpec;
      c.dwKind = dwKind;
      if (ulClass != CKO_CERTIFICATE) {
        hr = GetAlgType(&entry.stContainer, dwSpec, &c.byAlg);
        if (hr != S_OK) return zimo::Fail(kFn, L"GetAlgType", hr);
      }
      hr = ConstructObjectHandleID(ulClass, dwSpec, entry.wObjectId, &c.hObject);
      if (hr != S_OK) return zimo::Fail(kFn, L"ConstructObjectHandleID", P11_E_OBJECT_HANDLE_INVALID);
      bool bMatch = true;
      for (CK_ULONG a = 0; a < ulCount && bMatch; ++a) {
        const CK_ATTRIBUTE& attr = pTemplate[a];
        if (attr.ulValueLen == 0 || attr.pValue == nullptr) continue;
        const std::optional<ERule> rule = RuleOf(rules, attr.type);
        if (!rule) continue;
        hr = MatchAttribute(kFn, *rule, attr, c, &bMatch);
        if (hr != S_OK) return hr;
      }
      if (!bMatch) continue;
      found.push_back(c.hObject);
      if (found.size() == ulMaxObjectCount) {
        dwNewPosition = static_cast<DWORD>(i);
        dwNewSpec = dwSpec;
        break;
      }
    }
  }
  if (phObject != nullptr && !found.empty()) std::copy(found.begin(), found.end(), phObject);
  *pulObjectCount = static_cast<CK_ULONG>(found.size());
  *pulNewPosition = dwNewPosition;
  *pulNewFindObjectSpec = dwNewSpec;
  return S_OK;
}

HRESULT TokenHandle::FindPrivateKeyByAttributes(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                                CK_ULONG ulMaxObjectCount, DWORD ulPosition, DWORD ulFindObjectSpec,
                                                DWORD* pulNewPosition, DWORD* pulNewFindObjectSpec,
                                                CK_OBJECT_HANDLE* phObject, CK_ULONG* pulObjectCount) {
  return FindContainerObjects(CKO_PRIVATE_KEY, pTemplate, ulCount, ulMaxObjectCount, ulPosition, ulFindObjectSpec,
                              pulNewPosition, pulNewFindObjectSpec, phObject, pulObjectCount);
}

HRESULT TokenHandle::FindPublicKeyByAttributes(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                               CK_ULONG ulMaxObjectCount, DWORD ulPosition, DWORD ulFindObjectSpec,
                                               DWORD* pulNewPosition, DWORD* pulNewFindObjectSpec,
                                               CK_OBJECT_HANDLE* phObject, CK_ULONG* pulObjectCount) {
  return FindContainerObjects(CKO_PUBLIC_KEY, pTemplate, ulCount, ulMaxObjectCount, ulPosition, ulFindObjectSpec,
                              pulNewPosition, pulNewFindObjectSpec, phObject, pulObjectCount);
}

HRESULT TokenHandle::FindCertificateByAttributes(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                                 CK_ULONG ulMaxObjectCount, DWORD ulPosition, DWORD ulFindObjectSpec,
                                                 DWORD* pulNewPosition, DWORD* pulNewFindObjectSpec,
                                                 CK_OBJECT_HANDLE* phObject, CK_ULONG* pulObjectCount) {
  return FindContainerObjects(CKO_CERTIFICATE, pTemplate, ulCount, ulMaxObjectCount, ulPosition, ulFindObjectSpec,
                              pulNewPosition, pulNewFindObjectSpec, phObject, pulObjectCount);
}

HRESULT TokenHandle::FindSymKeyByAttributes(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                            CK_ULONG ulMaxObjectCount, DWORD ulPosition, DWORD* pulNewPosition,
                                            CK_OBJECT_HANDLE* phObject, CK_ULONG* pulObjectCount) {
  static const wchar_t* const kFn = L"TokenHandle::FindSymKeyByAttributes";
  CSPTraceHelper trace(kFn);
  HRESULT hr = CheckSearchArguments(kFn, pTemplate, ulCount, ulMaxObjectCount, pulObjectCount);
  if (hr != S_OK) return hr;
  if (pulNewPosition == nullptr) return zimo::Fail(kFn, L"Check resume point", kArgumentsBad);
  if ((hr = CheckTemplateClass(kFn, pTemplate, ulCount, CKO_SECRET_KEY, L"ulObjectType != CKO_SECRET_KEY")) != S_OK) {
    return hr;
  }
  if (ulCount != 0) {
    P11KeyInfo key;
    hr = GetKeyInfoFromAttributeList(pTemplate, ulCount, &key);
    if (hr != S_OK) return zimo::Fail(kFn, L"GetKeyInfoFromAttributeList", hr);
  }
  std::vector<CK_OBJECT_HANDLE> found;
  // Past the end the position stays past the end (see the container searches).
  DWORD dwNewPosition = static_cast<DWORD>(std::max<std::size_t>(m_vtrSymKeyHandleSet.size() + 1, ulPosition));
  for (std::size_t i = ulPosition; i < m_vtrSymKeyHandleSet.size(); ++i) {
    const SymKeyEntry& entry = m_vtrSymKeyHandleSet[i];
    if (entry.bValid == 0 || !entry.pstSymKey) continue;
    const SymKeyHandle& key = *entry.pstSymKey;
    bool bMatch = true;
    for (CK_ULONG a = 0; a < ulCount && bMatch; ++a) {
      const CK_ATTRIBUTE& attr = pTemplate[a];
      if (attr.ulValueLen == 0 || attr.pValue == nullptr) continue;
      DWORD dwBit = 0;
      switch (attr.type) {
        case CKA_TOKEN:
        case CKA_PRIVATE:
          // Session keys are neither token nor private objects.
          if (attr.ulValueLen != sizeof(CK_BBOOL)) {
            return zimo::Fail(kFn, L"pTemplate[ulTempCount].ulValueLen != sizeof(CK_BBOOL)", kValueInvalid);
          }
          bMatch = *static_cast<const CK_BBOOL*>(attr.pValue) == CK_FALSE;
          break;
        case CKA_LABEL: bMatch = SameBytes(attr, key.Label()); break;
        case CKA_ID: bMatch = SameBytes(attr, key.CkId()); break;
        // The key value is sensitive to the search as to the read-out.
        case CKA_VALUE: bMatch = false; break;
        case CKA_KEY_TYPE: {
          if (attr.ulValueLen != sizeof(CK_KEY_TYPE)) {
            return zimo::Fail(kFn, L"pTemplate[ulTempCount].ulValueLen != sizeof(CK_KEY_TYPE)", kValueInvalid);
          }
          const CK_ULONG ulType = UlongOf(attr);
          bMatch = (ulType == CKK_RC4 && key.Algorithm() == P11_CALG_RC4) ||
                   (ulType == CKK_DES && key.Algorithm() == P11_CALG_DES) ||
                   (ulType == CKK_DES3 && key.Algorithm() == P11_CALG_3DES);
          break;
        }
        case CKA_ENCRYPT: dwBit = P11_USAGE_ENCRYPT; break;
        case CKA_DECRYPT: dwBit = P11_USAGE_DECRYPT; break;
        case CKA_WRAP: dwBit = P11_USAGE_WRAP; break;
        case CKA_UNWRAP: dwBit = P11_USAGE_UNWRAP; break;
        default: break;
      }
      if (dwBit != 0) {
        if (attr.ulValueLen != sizeof(CK_BBOOL)) {
          return zimo::Fail(kFn, L"pTemplate[ulTempCount].ulValueLen != sizeof(CK_BBOOL)", kValueInvalid);
        }
        const bool bWant = *static_cast<const CK_BBOOL*>(attr.pValue) != CK_FALSE;
        bMatch = ((key.Usage() & dwBit) != 0) == bWant;
      }
    }
    if (!bMatch) continue;
    // The handle creation gave: the same number for the same key.
    CK_OBJECT_HANDLE h = 0;
    hr = ConstructObjectHandleID(CKO_SECRET_KEY, P11_AT_SIGNATURE, static_cast<DWORD>(i + 1), &h);
    if (hr != S_OK) return zimo::Fail(kFn, L"ConstructObjectHandleID", P11_E_OBJECT_HANDLE_INVALID);
    try {
      found.push_back(h);
    } catch (const std::bad_alloc&) {
      return zimo::Fail(kFn, L"!pObjectID", kOutOfMemory);
    }
    if (found.size() == ulMaxObjectCount) {
      dwNewPosition = static_cast<DWORD>(i + 1);
      break;
    }
  }
  if (phObject != nullptr && !found.empty()) std::copy(found.begin(), found.end(), phObject);
  *pulObjectCount = static_cast<CK_ULONG>(found.size());
  *pulNewPosition = dwNewPosition;
  return S_OK;
}

HRESULT TokenHandle::FindDataObjectByAttributes(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                                CK_ULONG ulMaxObjectCount, DWORD ulPosition, DWORD* pulNewPosition,
                                                CK_OBJECT_HANDLE* phObject, CK_ULONG* pulObjectCount,
                                                bool bWithPrivate) {
  static const wchar_t* const kFn = L"TokenHandle::FindDataObjectByAttributes";
  CSPTraceHelper trace(kFn);
  HRESULT hr = CheckSearchArguments(kFn, pTemplate, ulCount, ulMaxObjectCount, pulObjectCount);
  if (hr != S_OK) return hr;
  if (pulNewPosition == nullptr) return zimo::Fail(kFn, L"Check resume point", kArgumentsBad);
  if ((hr = CheckTemplateClass(kFn, pTemplate, ulCount, CKO_DATA, L"ulObjectType != CKO_DATA")) != S_OK) return hr;
  if (ulCount != 0) {
    P11KeyInfo key;
    hr = GetKeyInfoFromAttributeList(pTemplate, ulCount, &key);
    if (hr != S_OK) return zimo::Fail(kFn, L"GetKeyInfoFromAttributeList", hr);
  }
  std::vector<CK_OBJECT_HANDLE> found;
  // Every record is examined (a free record may sit between used ones); past
  // the last the position stays past it.
  DWORD dwNewPosition = std::max<DWORD>(MAX_DATA_RECORD_NUMBER + 1, ulPosition);
  for (DWORD i = ulPosition; i < MAX_DATA_RECORD_NUMBER; ++i) {
    const DataObjectRecord& rec = m_objRec[i];
    if (!rec.InUse() || (rec.bPrivate != 0 && !bWithPrivate)) continue;
    bool bMatch = true;
    for (CK_ULONG a = 0; a < ulCount && bMatch; ++a) {
      const CK_ATTRIBUTE& attr = pTemplate[a];
      if (attr.ulValueLen == 0 || attr.pValue == nullptr) continue;
      switch (attr.type) {
        case CKA_TOKEN:
        case CKA_PRIVATE:
          if (attr.ulValueLen != sizeof(CK_BBOOL)) {
            return zimo::Fail(kFn, L"pTemplate[ulTempCount].ulValueLen != sizeof(CK_BBOOL)", kValueInvalid);
          }
          bMatch = *static_cast<const BYTE*>(attr.pValue) == (attr.type == CKA_TOKEN ? rec.bToken : rec.bPrivate);
          break;
        case CKA_LABEL: bMatch = SameBytes(attr, rec.label); break;
        case CKA_APPLICATION: bMatch = SameBytes(attr, rec.application); break;
        case CKA_CLASS: bMatch = attr.ulValueLen == sizeof(CK_ULONG) && UlongOf(attr) == CKO_DATA; break;
        case CKA_MODIFIABLE: bMatch = *static_cast<const BYTE*>(attr.pValue) != 0; break;
        // The value is matched when it is read, not here.
        case CKA_VALUE: break;
        // An attribute a data object does not have (a key's CKA_ID, for
        // one) matches none.
        default: bMatch = false; break;
      }
    }
    if (!bMatch) continue;
    CK_OBJECT_HANDLE h = 0;
    // One handle per record, whatever the template: no key spec.
    hr = ConstructObjectHandleID(CKO_DATA, 0, i + 1, &h);
    if (hr != S_OK) return zimo::Fail(kFn, L"ConstructObjectHandleID", P11_E_OBJECT_HANDLE_INVALID);
    try {
      found.push_back(h);
    } catch (const std::bad_alloc&) {
      return zimo::Fail(kFn, L"!pObjectID", kOutOfMemory);
    }
    if (found.size() == ulMaxObjectCount) {
      dwNewPosition = i + 1;
      break;
    }
  }
  if (phObject != nullptr && !found.empty()) std::copy(found.begin(), found.end(), phObject);
  *pulObjectCount = static_cast<CK_ULONG>(found.size());
  *pulNewPosition = dwNewPosition;
  return S_OK;
}

}  // namespace zimo::p11
