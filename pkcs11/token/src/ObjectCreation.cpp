// C_CreateObject on the token object: key and certificate objects are views
// of a container's key pairs and certificates; secret keys live in host
// memory for the session.
#include <windows.h>
#include <wincrypt.h>
#include <zimo/CSPTrace.h>
#include <zimo/ZiMiddleware.h>
#include <zimo/pkcs11/AsnNode.h>
#include <zimo/pkcs11/TemplateReaders.h>
#include <zimo/pkcs11/token/TokenHandle.h>

#include <algorithm>

namespace zimo::p11 {

namespace {

// The low 16 bits are the PKCS#11 return values, for example 0xD0 for CKR_TEMPLATE_INCOMPLETE, and
// 0x8007 above them makes each a failing HRESULT. Callers can therefore test against S_OK and
// still tell the cases apart.
constexpr HRESULT kArgumentsBad = static_cast<HRESULT>(0x80070007u);
constexpr HRESULT kTypeInvalid = static_cast<HRESULT>(0x80070012u);
constexpr HRESULT kValueInvalid = static_cast<HRESULT>(0x80070013u);
constexpr HRESULT kIncomplete = static_cast<HRESULT>(0x800700D0u);
constexpr HRESULT kInconsistent = static_cast<HRESULT>(0x800700D1u);
constexpr HRESULT kFunctionFailed = static_cast<HRESULT>(0x80070006u);

// The bytes of a big-endian integer without its leading zeros.
std::span<const BYTE> Unsigned(std::span<const BYTE> value) {
  // Stopping at i + 1 keeps the last byte, so zero stays one byte long: 00 00 becomes 00, and 00
  // 01 00 01 becomes 01 00 01. An empty span comes back empty. The result points into the caller's
  // bytes, nothing is copied.
  std::size_t i = 0;
  while (i + 1 < value.size() && value[i] == 0) ++i;
  return value.subspan(i);
}

// Compares by value, not by encoding: 00 01 00 01 equals 01 00 01. Sizes are compared first, which
// also keeps std::equal from reading past ub. An empty span does not equal a single 00.
bool SameInteger(std::span<const BYTE> a, std::span<const BYTE> b) {
  const auto ua = Unsigned(a);
  const auto ub = Unsigned(b);
  return ua.size() == ub.size() && std::equal(ua.begin(), ua.end(), ub.begin());
}

// A boolean entry of the template: its value, or nullopt when absent or empty.
HRESULT ReadBool(const CK_ATTRIBUTE& attr, CK_BBOOL* pbValue) {
  // The length must be exactly one CK_BBOOL, and on failure *pbValue is left alone. pValue is not
  // tested here, so callers must have skipped null entries first, as the template loops below do.
  if (attr.ulValueLen != sizeof(CK_BBOOL)) return kValueInvalid;
  *pbValue = *static_cast<const CK_BBOOL*>(attr.pValue);
  return S_OK;
}

// A view of the template's own memory, valid only as long as the caller's template is. Anything
// that has to outlive the call must be copied from it.
std::span<const BYTE> Bytes(const CK_ATTRIBUTE& attr) {
  return std::span<const BYTE>(static_cast<const BYTE*>(attr.pValue), attr.ulValueLen);
}

}  // namespace

// Resolves the container a template names. The creating methods call it once their own template
// checks are done. With bCreate a container that is not yet known is read or made; without it, it
// must already have an entry. The key spec is passed on as read, and 0 means the template did not
// name one, which each caller settles in its own way. The two outputs are written only on success.
HRESULT TokenHandle::ContainerForTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, bool bCreate,
                                          bool bTokenRequired, ContainerEntry** ppEntry, DWORD* pdwSpec) {
  static const wchar_t* const kFn = L"TokenHandle::ContainerForTemplate";
  P11ContainerInfo info;
  HRESULT hr = GetContainerInfoFromAttributeList(pTemplate, ulCount, &info);
  if (hr != S_OK) return zimo::Fail(kFn, L"GetContainerNameFromAttributeList", hr);
  // A token flag of 0 is refused for every caller. With bTokenRequired only 1 passes; without it,
  // other nonzero values pass too.
  if (info.byToken == 0 || (bTokenRequired && info.byToken != 1)) return zimo::Fail(kFn, L"!bIsToken", kValueInvalid);
  if (!info.name || info.name->empty()) return zimo::Fail(kFn, L"pszContainerName == NULL", kIncomplete);
  if (bCreate) {
    hr = CheckContainerListed(info.name->c_str());
    if (hr != S_OK) return zimo::Fail(kFn, L"CheckContainerListed", hr);
  }
  ContainerEntry* pEntry = FindContainerByName(info.name->c_str());
  if (pEntry == nullptr && bCreate) {
    ContainerEntry entry;
    // Reading comes first, so that a container already on the device is taken up as it is. A new
    // one is created only when the read does not succeed.
    if (ReadZimoContainer(info.name->c_str(), &entry.stContainer) != S_OK) {
      hr = CreateZimoContainer(info.name->c_str(), &entry.stContainer);
      if (hr != S_OK) return zimo::Fail(kFn, L"CreateContainer", hr);
    }
    hr = AddContainerEntry(entry, nullptr);
    if (hr != S_OK) return zimo::Fail(kFn, L"Add container entry", hr);
    // The local entry ends with this block, so the pointer handed out has to come from a fresh
    // lookup of the stored one.
    pEntry = FindContainerByName(info.name->c_str());
  }
  if (pEntry == nullptr) return zimo::Fail(kFn, L"!bRet", kFunctionFailed);
  *ppEntry = pEntry;
  *pdwSpec = info.dwKeySpec;
  return S_OK;
}

// Imports a private key into a container, made if needed, and returns the handle of its private
// key object. The order matters: class, key type, attributes and sizes are checked first, then the
// container is resolved, the key imported, the handle built and the object enabled last.
HRESULT TokenHandle::CreateRSAPriKeyObjectByAttributes(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                                       CK_OBJECT_HANDLE* pulObjectHandleID) {
  static const wchar_t* const kFn = L"TokenHandle::CreateRSAPriKeyObjectByAttributes";
  CSPTraceHelper trace(kFn);
  if (pTemplate == nullptr || ulCount == 0 || pulObjectHandleID == nullptr) {
    return zimo::Fail(kFn, L"Check arguments", kArgumentsBad);
  }
  P11KeyInfo key;
  HRESULT hr = GetKeyInfoFromAttributeList(pTemplate, ulCount, &key);
  if (hr != S_OK) return zimo::Fail(kFn, L"GetKeyInfoFromAttributeList", hr);
  if (key.ulClass != CKO_PRIVATE_KEY) return zimo::Fail(kFn, L"ulObjectType != CKO_PRIVATE_KEY", kTypeInvalid);
  if (key.ulKeyType != CKK_RSA && key.ulKeyType != CKK_SM2) return zimo::Fail(kFn, L"Check key type", kValueInvalid);
  // Everything the import needs is checked before a container is made.
  std::span<const BYTE> n, e, d;
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    const CK_ATTRIBUTE& attr = pTemplate[i];
    // An entry with no value or zero length counts as absent. A CKA_DECRYPT without a value is
    // therefore skipped, while one that holds false is refused below.
    if (attr.pValue == nullptr || attr.ulValueLen == 0) continue;
    CK_BBOOL b = CK_FALSE;
    switch (attr.type) {
      case CKA_PRIVATE:
      case CKA_DECRYPT:
        if (ReadBool(attr, &b) != S_OK || !b) return zimo::Fail(kFn, L"!bTempRet", kValueInvalid);
        break;
      // Only the size of the flag is checked; true and false are both accepted and the value is
      // not used further.
      case CKA_SIGN:
        if (ReadBool(attr, &b) != S_OK) return zimo::Fail(kFn, L"Check CKA_SIGN", kValueInvalid);
        break;
      case CKA_MODULUS: n = Bytes(attr); break;
      case CKA_PUBLIC_EXPONENT: e = Bytes(attr); break;
      case CKA_PRIVATE_EXPONENT: d = Bytes(attr); break;
      default: break;
    }
  }
  if (e.empty() || d.empty() || n.empty()) return zimo::Fail(kFn, L"Check key parts", kValueInvalid);
  // Leading zeros go before the size is judged. A 257-byte modulus that starts with 00 becomes 256
  // bytes, which is 2048 bits and passes.
  n = Unsigned(n);
  if (n.size() * 8 != 1024 && n.size() * 8 != 2048) {
    return zimo::Fail(kFn, L"ulBitsLength != 1024 && ulBitsLength != 2048", kValueInvalid);
  }
  // The private exponent takes the modulus's width.
  d = Unsigned(d);
  if (d.size() > n.size()) return zimo::Fail(kFn, L"Check private exponent", kValueInvalid);
  // Zeros go in front because the number is big-endian. With a 256-byte modulus, a 255-byte
  // exponent gets one 00 before it and keeps its value.
  std::vector<BYTE> dPadded(n.size() - d.size(), 0);
  dPadded.insert(dPadded.end(), d.begin(), d.end());
  ContainerEntry* pEntry = nullptr;
  DWORD dwSpec = 0;
  hr = ContainerForTemplate(pTemplate, ulCount, true, false, &pEntry, &dwSpec);
  if (hr != S_OK) return zimo::Fail(kFn, L"ContainerForTemplate", hr);
  // The key spec from the container lookup wins; the one read with the key information is only the
  // fallback.
  if (dwSpec == 0) dwSpec = key.dwKeySpec;
  // The name is copied so that the entry can be looked up again after the import, without relying
  // on the old pointer.
  const std::string strName = pEntry->Name();
  hr = ImportRSAPrivateKey(strName.c_str(), dwSpec, n, Unsigned(e), dPadded);
  // The padded copy of the private exponent is overwritten before the result is looked at, so this
  // happens on failure as well as on success.
  std::fill(dPadded.begin(), dPadded.end(), 0);
  if (hr != S_OK) return zimo::Fail(kFn, L"ImportRSAPrivateKey", kFunctionFailed);
  pEntry = FindContainerByName(strName.c_str());
  hr = ConstructObjectHandleID(CKO_PRIVATE_KEY, dwSpec, pEntry->PairId(dwSpec), pulObjectHandleID);
  if (hr != S_OK) return zimo::Fail(kFn, L"ConstructObjectHandleID", hr);
  *pEntry->Enabled(CKO_PRIVATE_KEY, dwSpec) = 1;
  return S_OK;
}

// Writes no key to the token. It finds the pair in an existing container whose public key equals
// the template's modulus and exponent, enables that public key object and returns its handle.
HRESULT TokenHandle::CreatePublicKeyObjectByAttributes(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                                       CK_OBJECT_HANDLE* pulObjectHandleID) {
  static const wchar_t* const kFn = L"TokenHandle::CreatePublicKeyObjectByAttributes";
  CSPTraceHelper trace(kFn);
  if (pTemplate == nullptr || ulCount == 0 || pulObjectHandleID == nullptr) {
    return zimo::Fail(kFn, L"Check arguments", kArgumentsBad);
  }
  P11KeyInfo key;
  HRESULT hr = GetKeyInfoFromAttributeList(pTemplate, ulCount, &key);
  if (hr != S_OK) return zimo::Fail(kFn, L"GetKeyInfoFromAttributeList", hr);
  if (key.ulClass != CKO_PUBLIC_KEY) return zimo::Fail(kFn, L"ulObjectType != CKO_PUBLIC_KEY", kTypeInvalid);
  if (key.ulKeyType != CKK_RSA) return zimo::Fail(kFn, L"ulKeyType != CKK_RSA", kValueInvalid);
  std::span<const BYTE> n, e;
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    const CK_ATTRIBUTE& attr = pTemplate[i];
    if (attr.pValue == nullptr || attr.ulValueLen == 0) continue;
    CK_BBOOL b = CK_FALSE;
    switch (attr.type) {
      case CKA_PRIVATE:
        if (ReadBool(attr, &b) != S_OK || b) return zimo::Fail(kFn, L"bTempRet != false", kValueInvalid);
        break;
      case CKA_ENCRYPT:
        if (ReadBool(attr, &b) != S_OK || !b) return zimo::Fail(kFn, L"bRet != true", kValueInvalid);
        break;
      case CKA_VERIFY:
        if (ReadBool(attr, &b) != S_OK) return zimo::Fail(kFn, L"Check CKA_VERIFY", kValueInvalid);
        break;
      case CKA_MODULUS: n = Bytes(attr); break;
      case CKA_PUBLIC_EXPONENT: e = Bytes(attr); break;
      // Only RSA gets this far, so a template that also carries SM2 coordinates contradicts itself
      // and is refused as inconsistent.
      case CKA_SM2_X:
      case CKA_SM2_Y: return zimo::Fail(kFn, L"ulKeyType != CKK_SM2", kInconsistent);
      default: break;
    }
  }
  if (e.empty()) return zimo::Fail(kFn, L"pbyRSAPublicExponent == NULL", kIncomplete);
  if (n.empty()) return zimo::Fail(kFn, L"pbyRSAModulus == NULL", kIncomplete);
  if (Unsigned(n).size() * 8 != 1024 && Unsigned(n).size() * 8 != 2048) {
    return zimo::Fail(kFn, L"ulBitsLength != 1024 && ulBitsLength != 2048", kValueInvalid);
  }
  ContainerEntry* pEntry = nullptr;
  DWORD dwSpec = 0;
  // With bCreate false, a container without an entry is an error: a new one could not hold the key
  // to compare with.
  hr = ContainerForTemplate(pTemplate, ulCount, false, false, &pEntry, &dwSpec);
  if (hr != S_OK) return zimo::Fail(kFn, L"ContainerForTemplate", hr);
  // The object shows the token's key: a template with another key would
  // read back values it did not give. An id that names no key spec takes
  // the container's pair whose key it is.
  for (const DWORD dwTry : {P11_AT_SIGNATURE, P11_AT_KEYEXCHANGE}) {
    // A named key spec limits the search to that pair. With 0 both are tried, signature first, so
    // if both pairs held the same key the signature pair would be returned.
    if (dwSpec != 0 && dwTry != dwSpec) continue;
    CK_OBJECT_HANDLE hObject = 0;
    hr = ConstructObjectHandleID(CKO_PUBLIC_KEY, dwTry, pEntry->PairId(dwTry), &hObject);
    if (hr != S_OK) return zimo::Fail(kFn, L"ConstructObjectHandleID", hr);
    BYTE* const pEnabled = pEntry->Enabled(CKO_PUBLIC_KEY, dwTry);
    // The flag is raised before the export and put back when the pair does not match, so a failed
    // try leaves the object as it was. An object enabled earlier stays enabled.
    const BYTE bWasEnabled = *pEnabled;
    *pEnabled = 1;
    P11PublicKey token;
    hr = ExportPubKey(hObject, &token);
    // A failed export counts as no match, and the loop goes on to the other pair. The caller's
    // handle is written only here, after both numbers agree.
    if (hr == S_OK && SameInteger(token.modulus, n) && SameInteger(token.exponent, e)) {
      *pulObjectHandleID = hObject;
      return S_OK;
    }
    *pEnabled = bWasEnabled;
  }
  return zimo::Fail(kFn, L"Check key is the container's", kInconsistent);
}

// Returns S_OK only if the certificate carries the public key of the given pair in the container.
// The key bits come from the certificate, the other side from the device, and the algorithm the
// device reports decides how they are compared. Any key spec other than P11_AT_SIGNATURE selects
// the exchange key.
HRESULT TokenHandle::CheckCertMatchedWithContainer(std::span<const BYTE> cert, const char* pszContainerName,
                                                   DWORD dwKeySpec) {
  static const wchar_t* const kFn = L"TokenHandle::CheckCertMatchedWithContainer";
  const PCCERT_CONTEXT pCtx = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, cert.data(),
                                                           static_cast<DWORD>(cert.size()));
  if (pCtx == nullptr) return zimo::Fail(kFn, L"!pCtx", ZiFoldWin32(GetLastError()));
  const CRYPT_BIT_BLOB& bits = pCtx->pCertInfo->SubjectPublicKeyInfo.PublicKey;
  // The bits belong to the certificate context, which is freed on the next line, so they are
  // copied first.
  const std::vector<BYTE> certKey(bits.pbData, bits.pbData + bits.cbData);
  CertFreeCertificateContext(pCtx);
  ContainerEntry* const pEntry = FindContainerByName(pszContainerName);
  if (pEntry == nullptr) return zimo::Fail(kFn, L"IsContainerExists", kFunctionFailed);
  // The container's key of that key spec (exchange or signature), as the token exports it.
  ZI_RSA_PUBLIC_KEY raw{};
  BYTE byAlg = 0;
  unsigned nSize = sizeof(raw);
  HRESULT hr = P11Fold(ExportPublicKey(m_pDevCtx, pszContainerName,
                                       dwKeySpec == P11_AT_SIGNATURE ? ZI_KEY_SIGNATURE : ZI_KEY_EXCHANGE, &byAlg,
                                       reinterpret_cast<BYTE*>(&raw), &nSize));
  if (hr != S_OK) return zimo::Fail(kFn, L"ExportPubKey", hr);
  bool bSame = false;
  if (byAlg == ZI_ALG_SM2) {
    const BYTE* const p = reinterpret_cast<const BYTE*>(&raw);
    // An uncompressed point is 04 followed by X and Y of 32 bytes each, 65 bytes in all. The 64
    // bytes after the prefix are compared with the first 64 the device returned.
    bSame = certKey.size() == 65 && certKey[0] == 0x04 && std::equal(p, p + 64, certKey.begin() + 1);
  } else if (byAlg == ZI_ALG_RSA1024 || byAlg == ZI_ALG_RSA2048) {
    AsnNode* pRoot = nullptr;
    const int nDecode = DecodeASN1MemoryEx(certKey.data(), static_cast<std::uint32_t>(certKey.size()), &pRoot);
    // The tree is handed to its owner before nDecode is tested, so a failed decode goes through
    // the same cleanup.
    AsnTreePtr root(pRoot);
    // An RSA key in a certificate is a sequence of modulus and exponent, hence two children. The
    // device's lengths are checked against their arrays before spans are built on them.
    if (nDecode == 0 && root && root->vetNodes.size() == 2 && raw.ModulusLen <= sizeof(raw.Modulus) &&
        raw.PublicExponentLen <= sizeof(raw.PublicExponent)) {
      const AsnNode* pN = root->vetNodes[0];
      const AsnNode* pE = root->vetNodes[1];
      // DER puts a 00 before an integer whose top bit is set, so a 2048-bit modulus takes 257
      // bytes here. SameInteger drops that byte before comparing.
      bSame = SameInteger(std::span<const BYTE>(pN->Content(), pN->nContentLength),
                          std::span<const BYTE>(raw.Modulus, raw.ModulusLen)) &&
              SameInteger(std::span<const BYTE>(pE->Content(), pE->nContentLength),
                          std::span<const BYTE>(raw.PublicExponent, raw.PublicExponentLen));
    }
  } else {
    return zimo::Fail(kFn, L"Check AlgType", static_cast<HRESULT>(0x80070114u));
  }
  if (!bSame) return zimo::Fail(kFn, L"nRetCode != 0", static_cast<HRESULT>(0x8007010Au));
  return S_OK;
}

// Stores a certificate in an existing container, beside the key pair it belongs to. The pair is
// settled before anything is written, and the object is enabled and cached only after the import
// has succeeded.
HRESULT TokenHandle::CreateCertificateObjectByAttributes(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                                         CK_OBJECT_HANDLE* pulObjectHandleID) {
  static const wchar_t* const kFn = L"TokenHandle::CreateCertificateObjectByAttributes";
  CSPTraceHelper trace(kFn);
  if (pTemplate == nullptr || ulCount == 0 || pulObjectHandleID == nullptr) {
    return zimo::Fail(kFn, L"Check arguments", kArgumentsBad);
  }
  CK_ULONG ulClass = 0;
  HRESULT hr = GetAttributeTypeFromAttributeList(pTemplate, ulCount, &ulClass);
  if (hr != S_OK) return zimo::Fail(kFn, L"GetAttributeTypeFromAttributeList", hr);
  if (ulClass != CKO_CERTIFICATE) return zimo::Fail(kFn, L"ulObjectType != CKO_CERTIFICATE", kTypeInvalid);
  ContainerEntry* pEntry = nullptr;
  DWORD dwSpec = 0;
  hr = ContainerForTemplate(pTemplate, ulCount, false, true, &pEntry, &dwSpec);
  if (hr != S_OK) return zimo::Fail(kFn, L"ContainerForTemplate", hr);
  std::vector<BYTE> value;
  hr = GetValueFromAttributeList(pTemplate, ulCount, &value);
  if (hr != S_OK) return zimo::Fail(kFn, L"GetValueFromAttributeList", hr);
  const std::string strName = pEntry->Name();
  // A certificate is written beside its own key pair only; an id that names
  // no key spec takes the pair whose key the certificate carries.
  DWORD dwMatched = 0;
  for (const DWORD dwTry : {P11_AT_SIGNATURE, P11_AT_KEYEXCHANGE}) {
    // The first match ends the search, since dwMatched is then no longer 0. Any failure of the
    // check, a certificate that cannot be parsed included, counts as no match for that pair.
    if (dwMatched == 0 && (dwSpec == 0 || dwTry == dwSpec) &&
        CheckCertMatchedWithContainer(value, strName.c_str(), dwTry) == S_OK) {
      dwMatched = dwTry;
    }
  }
  if (dwMatched == 0) return zimo::Fail(kFn, L"CheckCertMatchedWithContainer", kValueInvalid);
  dwSpec = dwMatched;
  hr = ImportCertificate(strName.c_str(), dwSpec, value);
  if (hr != S_OK) return zimo::Fail(kFn, L"ImportCertificate", hr);
  pEntry = FindContainerByName(strName.c_str());
  hr = ConstructObjectHandleID(CKO_CERTIFICATE, dwSpec, pEntry->ObjectId(CKO_CERTIFICATE, dwSpec), pulObjectHandleID);
  if (hr != S_OK) return zimo::Fail(kFn, L"ConstructObjectHandleID", hr);
  *pEntry->Enabled(CKO_CERTIFICATE, dwSpec) = 1;
  // The cache is keyed by container object id and key spec, so a new certificate for the same pair
  // replaces the old bytes. The move empties value, so it must stay the last use.
  m_certCache[std::make_pair(pEntry->wObjectId, dwSpec)] = std::move(value);
  return S_OK;
}

// Builds a secret key as a host object that is handed to AddSymKey at the end. Until then pKey
// owns it, so every early return releases the half-built key.
HRESULT TokenHandle::CreateSymKeyObjectByAttributes(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                                    CK_OBJECT_HANDLE* pulObjectHandleID) {
  static const wchar_t* const kFn = L"TokenHandle::CreateSymKeyObjectByAttributes";
  CSPTraceHelper trace(kFn);
  if (pTemplate == nullptr || ulCount == 0 || pulObjectHandleID == nullptr) {
    return zimo::Fail(kFn, L"Check arguments", kArgumentsBad);
  }
  P11KeyInfo key;
  HRESULT hr = GetKeyInfoFromAttributeList(pTemplate, ulCount, &key);
  if (hr != S_OK) return zimo::Fail(kFn, L"GetKeyInfoFromAttributeList", hr);
  // A token flag of 1 is refused, because these keys are not written to the token.
  if (key.byToken == 1) return zimo::Fail(kFn, L"Check Token Valid", kValueInvalid);
  DWORD dwAlgId = 0;
  switch (key.ulKeyType) {
    case CKK_RC4: dwAlgId = P11_CALG_RC4; break;
    case CKK_DES: dwAlgId = P11_CALG_DES; break;
    case CKK_DES3: dwAlgId = P11_CALG_3DES; break;
    // A key type no mechanism of the module takes is refused by its value.
    default: return zimo::Fail(kFn, L"Only support des 3des rc4", kValueInvalid);
  }
  auto pKey = std::make_unique<SymKeyHandle>();
  hr = pKey->InitKeyHandle(dwAlgId, 1);
  if (hr != S_OK) return zimo::Fail(kFn, L"InitKeyHandle", hr);
  // Usage starts empty and gains a bit only for flags given as true. Encrypt and decrypt true with
  // wrap false gives P11_USAGE_ENCRYPT | P11_USAGE_DECRYPT; a usage left out is not granted.
  DWORD dwUsage = 0;
  std::span<const BYTE> value;
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    const CK_ATTRIBUTE& attr = pTemplate[i];
    if (attr.pValue == nullptr || attr.ulValueLen == 0) continue;
    CK_BBOOL b = CK_FALSE;
    DWORD dwBit = 0;
    switch (attr.type) {
      case CKA_ENCRYPT: dwBit = P11_USAGE_ENCRYPT; break;
      case CKA_DECRYPT: dwBit = P11_USAGE_DECRYPT; break;
      case CKA_WRAP: dwBit = P11_USAGE_WRAP; break;
      case CKA_UNWRAP: dwBit = P11_USAGE_UNWRAP; break;
      case CKA_PRIVATE:
        if (ReadBool(attr, &b) != S_OK) return zimo::Fail(kFn, L"Check CKA_PRIVATE", kValueInvalid);
        break;
      // The key is kept sensitive and never leaves the module, and its
      // ciphers neither sign nor derive: asking otherwise cannot be honoured.
      case CKA_SENSITIVE:
        if (ReadBool(attr, &b) != S_OK || !b) return zimo::Fail(kFn, L"Check CKA_SENSITIVE", kValueInvalid);
        break;
      case CKA_EXTRACTABLE:
      case CKA_SIGN:
      case CKA_VERIFY:
      case CKA_DERIVE:
        if (ReadBool(attr, &b) != S_OK || b) return zimo::Fail(kFn, L"Check usage the key cannot have", kValueInvalid);
        break;
      // Bytes is called twice, but both spans cover the same template memory, so begin and end
      // form a valid range. The vector is a copy of its own.
      case CKA_LABEL: pKey->SetLabel(std::vector<BYTE>(Bytes(attr).begin(), Bytes(attr).end())); break;
      case CKA_ID: pKey->SetCkId(std::vector<BYTE>(Bytes(attr).begin(), Bytes(attr).end())); break;
      case CKA_VALUE: value = Bytes(attr); break;
      default: break;
    }
    // dwBit is nonzero only for the four usage attributes, which share this one read. A false
    // value adds nothing and does not clear a bit set by an earlier entry.
    if (dwBit != 0) {
      if (ReadBool(attr, &b) != S_OK) return zimo::Fail(kFn, L"Check usage", kValueInvalid);
      if (b) dwUsage |= dwBit;
    }
  }
  if (value.empty()) return zimo::Fail(kFn, L"pbyKeyValue == NULL || dwKeyValueSize <= 0", kIncomplete);
  pKey->SetUsage(dwUsage);
  // The value is still a view of the template here, and is passed on only after the whole template
  // has been accepted.
  hr = pKey->SetData(value.data(), static_cast<DWORD>(value.size()));
  if (hr != S_OK) return zimo::Fail(kFn, L"SetData", kFunctionFailed);
  return AddSymKey(std::move(pKey), pulObjectHandleID);
}

}  // namespace zimo::p11
