/*
 * Answers attribute queries on four kinds of PKCS#11 object: private keys, public keys,
 * certificates and symmetric keys. Each reader checks its arguments, loads the object's data, then
 * walks the caller's template in order and gathers the answers in one CP11AttributeAnswer, whose
 * Result() becomes the return value. The first three share SObjectView, which LoadView must fill
 * before its derived values are used; the symmetric reader works from a key handle instead. An
 * entry the object cannot answer does not stop the walk, while a failed call to the token ends the
 * readout at once.
 */
#include <zimo/CSPTrace.h>
#include <zimo/pkcs11/AttributeAnswer.h>
#include <zimo/pkcs11/AttributeReadout.h>
#include <zimo/pkcs11/CertFields.h>
#include <zimo/pkcs11/ContainerIds.h>
#include <zimo/pkcs11/ObjectAttributes.h>
#include <zimo/pkcs11/SoftKeys.h>
#include <zimo/pkcs11/TemplateReaders.h>

#include <cstring>
#include <new>
#include <string>

namespace {

// What a key or certificate object derives from its container.
struct SObjectView {
  DWORD dwKeySpec = 0;
  ZI_CONTAINER container{};
  DWORD dwKind = CONTAINER_TYPE_SINGLE;

  bool IsSm2() const { return container.ContainerHeader.AlgType == ZI_CTNR_TYPE_SM2; }
  bool IsDouble() const { return dwKind == CONTAINER_TYPE_DOUBLE; }
  bool IsSignature() const { return dwKeySpec == P11_AT_SIGNATURE; }
  std::string Name() const {
    // NameLen is capped at the array size, since a larger value would read past the array. The
    // name also ends at its first NUL: a NameLen of 8 over "key1" and four NULs gives "key1".
    const std::size_t nMax = std::min<std::size_t>(container.ContainerHeader.NameLen, sizeof(container.Name));
    const auto* pEnd = static_cast<const char*>(std::memchr(container.Name, 0, nMax));
    return std::string(container.Name, pEnd != nullptr ? static_cast<std::size_t>(pEnd - container.Name) : nMax);
  }
  // Container "key1" gives the id "key1#1" for the signature pair and "key1#2" for the other,
  // which keeps the two apart; a name that is itself the encoded form of an id gives back that
  // id's bytes.
  std::vector<BYTE> CkId() const { return zimo::p11::IdOfContainer(Name(), dwKeySpec); }
  CK_ULONG KeyType() const { return IsSm2() ? CKK_SM2 : CKK_RSA; }
  CK_ULONG RsaBits() const {
    // Each pair has its own algorithm byte in the header, so the size must follow the key spec.
    // Any value other than ZI_ALG_RSA2048 is reported as 1024 bits.
    const BYTE byAlg = IsSignature() ? container.ContainerHeader.SignKeyAlg : container.ContainerHeader.ExchKeyAlg;
    return byAlg == ZI_ALG_RSA2048 ? 2048 : 1024;
  }
};

// Goes on to the second call only if the first folds to S_OK. On failure the view may be half
// filled, so callers must return without using it.
HRESULT LoadView(const wchar_t* pszFn, IP11ObjectSource* pToken, CK_OBJECT_HANDLE hObject, SObjectView* pView) {
  HRESULT hr = P11Fold(pToken->GetObjectInfo(hObject, &pView->dwKeySpec, &pView->container));
  if (hr != S_OK) return zimo::Fail(pszFn, L"GetObjectInfo", hr);
  hr = P11Fold(pToken->GetContainerType(hObject, &pView->dwKind));
  if (hr != S_OK) return zimo::Fail(pszFn, L"GetContainerType", hr);
  return S_OK;
}

// A null template is accepted with a count of zero; the loops then run no rounds. This has to come
// before LoadView, which calls through pToken without a test of its own.
HRESULT CheckArguments(const wchar_t* pszFn, IP11ObjectSource* pToken, const CK_ATTRIBUTE* pTemplate,
                       CK_ULONG ulCount) {
  if (pToken == nullptr || (pTemplate == nullptr && ulCount != 0)) {
    return zimo::Fail(pszFn, L"Check arguments", P11Hr(CKR_ARGUMENTS_BAD));
  }
  return S_OK;
}

const BYTE* CurveName() { return reinterpret_cast<const BYTE*>(CHINA_SM2_CURVE_NAME); }

}  // namespace

HRESULT GetPrikeyAttribute(IP11ObjectSource* pToken, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE* pTemplate,
                           CK_ULONG ulCount) {
  static const wchar_t* const kFn = L"GetPrikeyAttribute";
  CSPTraceHelper trace(kFn);
  if (HRESULT hr = CheckArguments(kFn, pToken, pTemplate, ulCount); hr != S_OK) return hr;
  SObjectView view;
  if (HRESULT hr = LoadView(kFn, pToken, hObject, &view); hr != S_OK) return hr;
  CP11AttributeAnswer out;
  // The key's public values are the public key's, exported once by the
  // first entry that needs them.
  P11PublicKey key;
  bool bExported = false;
  const bool bSm2 = view.IsSm2();
  const DWORD usage = ContainerKeyUsage(CKO_PRIVATE_KEY, view.dwKeySpec);
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    CK_ATTRIBUTE& attr = pTemplate[i];
    const CK_ATTRIBUTE_TYPE type = attr.type;
    // Must cover the cases below that read key: one left out could answer from the still unfilled
    // structure. An SM2 coordinate asked of an RSA key is not listed, because it is answered as
    // invalid and needs no export.
    const bool bNeedsKey = (bSm2 && (type == CKA_SM2_X || type == CKA_SM2_Y)) ||
                           (!bSm2 && (type == CKA_MODULUS || type == CKA_PUBLIC_EXPONENT));
    if (bNeedsKey && !bExported) {
      const HRESULT hr = P11Fold(pToken->ExportPubKey(hObject, &key));
      if (hr != S_OK) return zimo::Fail(kFn, L"ExportPubKey", hr);
      bExported = true;
    }
    switch (type) {
      case CKA_CLASS: out.Ulong(attr, CKO_PRIVATE_KEY); break;
      // These fixed answers have to agree with the fixed false of CKA_EXTRACTABLE below: a key
      // reported as never extractable cannot also be extractable.
      case CKA_TOKEN: case CKA_PRIVATE: case CKA_SENSITIVE: case CKA_LOCAL: case CKA_NEVER_EXTRACTABLE:
      case CKA_ALWAYS_SENSITIVE: case CKA_AUTH_PIN_FLAGS:
        out.Bool(attr, true);
        break;
      case CKA_SIGN_RECOVER: case CKA_DERIVE: case CKA_EXTRACTABLE: case CKA_MODIFIABLE: case CKA_SECONDARY_AUTH:
      case CKA_ALWAYS_AUTHENTICATE: case CKA_WRAP_WITH_TRUSTED:
        out.Bool(attr, false);
        break;
      case CKA_LABEL: out.Text(attr, view.Name()); break;
      case CKA_ID: out.Vector(attr, view.CkId()); break;
      case CKA_KEY_TYPE: out.Ulong(attr, view.KeyType()); break;
      // A key's usage is its key spec's: either pair signs, the exchange
      // pair also deciphers and unwraps.
      case CKA_SIGN: out.Bool(attr, (usage & P11_USAGE_SIGN) != 0); break;
      case CKA_DECRYPT: out.Bool(attr, (usage & P11_USAGE_DECRYPT) != 0); break;
      case CKA_UNWRAP: out.Bool(attr, (usage & P11_USAGE_UNWRAP) != 0); break;
      // The standard gives these attributes an empty default, so they are present without a value,
      // unlike the invalid answer for an attribute the key does not have.
      case CKA_SUBJECT: case CKA_START_DATE: case CKA_END_DATE:
        out.Empty(attr);
        break;
      case CKA_MODULUS:
        if (bSm2) out.Invalid(attr);
        else out.Vector(attr, key.modulus);
        break;
      case CKA_PUBLIC_EXPONENT:
        if (bSm2) out.Invalid(attr);
        else out.Vector(attr, key.exponent);
        break;
      // The private key's own values never leave the token.
      case CKA_PRIVATE_EXPONENT: case CKA_PRIME_1: case CKA_PRIME_2: case CKA_EXPONENT_1: case CKA_EXPONENT_2:
      case CKA_COEFFICIENT: case CKA_VALUE:
        out.Sensitive(attr);
        break;
      // v2.20 gives the size to RSA public keys only: a private key that
      // answered it would be found by a search meant for the public key.
      case CKA_MODULUS_BITS:
        out.Invalid(attr);
        break;
      case CKA_SM2_CURVE_NAME:
        if (bSm2) out.Bytes(attr, CurveName(), CHINA_SM2_CURVE_NAME_LEN);
        else out.Invalid(attr);
        break;
      case CKA_SM2_X:
        if (bSm2) out.Vector(attr, key.x);
        else out.Invalid(attr);
        break;
      case CKA_SM2_Y:
        if (bSm2) out.Vector(attr, key.y);
        else out.Invalid(attr);
        break;
      // Invalid and sensitive say different things: an SM2 key has this value but will not give
      // it, an RSA key has no such attribute.
      case CKA_SM2_D:
        if (bSm2) out.Sensitive(attr);
        else out.Invalid(attr);
        break;
      case CKA_SM2_BITS_LENGTH:
        if (bSm2) out.Ulong(attr, 256);
        else out.Invalid(attr);
        break;
      default:
        // Types without a case of their own are settled by object class and key type, so a new
        // case above takes its type away from AnswerByRule.
        zimo::p11::AnswerByRule(out, attr, CKO_PRIVATE_KEY, view.KeyType());
        break;
    }
  }
  return out.Result();
}

// Follows the private key reader, but also gives CKA_MODULUS_BITS and a CKA_VALUE made from the
// public values, so CKA_VALUE needs the export for both algorithms.
HRESULT GetPubkeyAttribute(IP11ObjectSource* pToken, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE* pTemplate,
                           CK_ULONG ulCount) {
  static const wchar_t* const kFn = L"GetPubkeyAttribute";
  CSPTraceHelper trace(kFn);
  if (HRESULT hr = CheckArguments(kFn, pToken, pTemplate, ulCount); hr != S_OK) return hr;
  SObjectView view;
  if (HRESULT hr = LoadView(kFn, pToken, hObject, &view); hr != S_OK) return hr;
  CP11AttributeAnswer out;
  P11PublicKey key;
  bool bExported = false;
  // The key material is exported once, by the first entry that needs it.
  const auto material = [&]() -> HRESULT {
    if (bExported) return S_OK;
    const HRESULT hr = P11Fold(pToken->ExportPubKey(hObject, &key));
    if (hr != S_OK) return zimo::Fail(kFn, L"ExportPubKey", hr);
    bExported = true;
    return S_OK;
  };
  const bool bSm2 = view.IsSm2();
  const DWORD usage = ContainerKeyUsage(CKO_PUBLIC_KEY, view.dwKeySpec);
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    CK_ATTRIBUTE& attr = pTemplate[i];
    const CK_ATTRIBUTE_TYPE type = attr.type;
    const bool bNeedsKey = type == CKA_VALUE || (bSm2 && (type == CKA_SM2_X || type == CKA_SM2_Y)) ||
                           (!bSm2 && (type == CKA_MODULUS || type == CKA_PUBLIC_EXPONENT));
    if (bNeedsKey) {
      if (HRESULT hr = material(); hr != S_OK) return hr;
    }
    switch (type) {
      case CKA_CLASS: out.Ulong(attr, CKO_PUBLIC_KEY); break;
      case CKA_TOKEN: case CKA_LOCAL: out.Bool(attr, true); break;
      case CKA_PRIVATE: case CKA_WRAP: case CKA_VERIFY_RECOVER: case CKA_DERIVE: case CKA_MODIFIABLE:
        out.Bool(attr, false);
        break;
      case CKA_LABEL: out.Text(attr, view.Name()); break;
      case CKA_ID: out.Vector(attr, view.CkId()); break;
      case CKA_KEY_TYPE: out.Ulong(attr, view.KeyType()); break;
      case CKA_ENCRYPT: out.Bool(attr, (usage & P11_USAGE_ENCRYPT) != 0); break;
      case CKA_VERIFY: out.Bool(attr, (usage & P11_USAGE_VERIFY) != 0); break;
      case CKA_VALUE:
        if (bSm2) {
          // The value of an SM2 key is x followed by y with no prefix or separator: two 32-byte
          // coordinates make 64 bytes. For RSA it is the modulus alone, the same bytes as
          // CKA_MODULUS.
          std::vector<BYTE> xy = key.x;
          xy.insert(xy.end(), key.y.begin(), key.y.end());
          out.Vector(attr, xy);
        } else {
          out.Vector(attr, key.modulus);
        }
        break;
      // The other algorithm's values are no attributes of this key (as for
      // private keys): an empty answer would let a search for an empty
      // value find it.
      case CKA_MODULUS:
        if (bSm2) out.Invalid(attr);
        else out.Vector(attr, key.modulus);
        break;
      case CKA_PUBLIC_EXPONENT:
        if (bSm2) out.Invalid(attr);
        else out.Vector(attr, key.exponent);
        break;
      // Taken from the container's header instead of the exported modulus, so a template asking
      // just for the size costs no export.
      case CKA_MODULUS_BITS:
        if (bSm2) out.Invalid(attr);
        else out.Ulong(attr, view.RsaBits());
        break;
      case CKA_SM2_CURVE_NAME:
        if (bSm2) out.Bytes(attr, CurveName(), CHINA_SM2_CURVE_NAME_LEN);
        else out.Invalid(attr);
        break;
      case CKA_SM2_X:
        if (bSm2) out.Vector(attr, key.x);
        else out.Invalid(attr);
        break;
      case CKA_SM2_Y:
        if (bSm2) out.Vector(attr, key.y);
        else out.Invalid(attr);
        break;
      case CKA_SM2_BITS_LENGTH:
        if (bSm2) out.Ulong(attr, 256);
        else out.Invalid(attr);
        break;
      case CKA_SUBJECT: case CKA_START_DATE: case CKA_END_DATE: out.Empty(attr); break;
      default: zimo::p11::AnswerByRule(out, attr, CKO_PUBLIC_KEY, view.KeyType()); break;
    }
  }
  return out.Result();
}

// The certificate is fetched at the first entry that needs its bytes and kept for the rest of the
// template. Label, id and usage come from the view, so a template with just those succeeds without
// an export.
HRESULT GetCertificateAttribute(IP11ObjectSource* pToken, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE* pTemplate,
                                CK_ULONG ulCount) {
  static const wchar_t* const kFn = L"GetCertificateAttribute";
  CSPTraceHelper trace(kFn);
  if (HRESULT hr = CheckArguments(kFn, pToken, pTemplate, ulCount); hr != S_OK) return hr;
  SObjectView view;
  if (HRESULT hr = LoadView(kFn, pToken, hObject, &view); hr != S_OK) return hr;
  CP11AttributeAnswer out;
  std::vector<BYTE> cert;
  const DWORD usage = ContainerKeyUsage(CKO_CERTIFICATE, view.dwKeySpec);
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    CK_ATTRIBUTE& attr = pTemplate[i];
    switch (attr.type) {
      case CKA_CLASS: out.Ulong(attr, CKO_CERTIFICATE); break;
      case CKA_CERTIFICATE_TYPE: out.Ulong(attr, CKC_X_509); break;
      case CKA_TOKEN: out.Bool(attr, true); break;
      // Only the security officer may make a certificate trusted (v2.20): a
      // consumer taking trusted certificates as anchors must not take a
      // user's.
      case CKA_TRUSTED: case CKA_PRIVATE: case CKA_MODIFIABLE: out.Bool(attr, false); break;
      case CKA_LABEL: out.Text(attr, view.Name()); break;
      case CKA_ID: out.Vector(attr, view.CkId()); break;
      case CKA_ENCRYPT: out.Bool(attr, (usage & P11_USAGE_ENCRYPT) != 0); break;
      case CKA_VERIFY: out.Bool(attr, (usage & P11_USAGE_VERIFY) != 0); break;
      case CKA_VALUE: case CKA_ISSUER: case CKA_SERIAL_NUMBER: case CKA_SUBJECT: {
        // An empty vector means not fetched yet. That works because an export giving no bytes is a
        // failure, so past this block cert holds at least one byte, as GetAttrFromCert requires.
        if (cert.empty()) {
          const HRESULT hr = P11Fold(pToken->ExportCertificate(hObject, &cert));
          if (hr != S_OK) return zimo::Fail(kFn, L"ExportCertificate", hr);
          if (cert.empty()) return zimo::Fail(kFn, L"Check certificate length", P11_E_FAIL);
        }
        std::vector<BYTE> value;
        const HRESULT hr = GetAttrFromCert(attr.type, cert.data(), static_cast<DWORD>(cert.size()), &value);
        if (hr != S_OK) return zimo::Fail(kFn, L"GetAttrFromCert", hr);
        out.Vector(attr, value);
        break;
      }
      case CKA_START_DATE: case CKA_END_DATE: out.Empty(attr); break;
      // A certificate has no key type of its own, so the rules are asked with kAnyKeyType.
      default: zimo::p11::AnswerByRule(out, attr, CKO_CERTIFICATE, zimo::p11::kAnyKeyType); break;
    }
  }
  return out.Result();
}

// Symmetric keys are not read through a container: algorithm, usage, label and id come from the
// object behind the handle. The algorithm is checked before any entry, so an unsupported one fails
// even an empty template.
HRESULT GetSymKeyAttribute(IP11ObjectSource* pToken, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE* pTemplate,
                           CK_ULONG ulCount) {
  static const wchar_t* const kFn = L"GetSymKeyAttribute";
  CSPTraceHelper trace(kFn);
  if (HRESULT hr = CheckArguments(kFn, pToken, pTemplate, ulCount); hr != S_OK) return hr;
  SymKeyHandle* pKey = nullptr;
  // A success without a key is turned into CKR_OBJECT_HANDLE_INVALID, because pKey is dereferenced
  // from here on.
  if (const HRESULT hr = P11Fold(pToken->GetSymKeyHandle(hObject, &pKey)); hr != S_OK || pKey == nullptr) {
    return zimo::Fail(kFn, L"GetSymKeyHandle", hr != S_OK ? hr : P11Hr(CKR_OBJECT_HANDLE_INVALID));
  }
  CK_ULONG ulKeyType = 0;
  switch (pKey->Algorithm()) {
    case P11_CALG_DES: ulKeyType = CKK_DES; break;
    case P11_CALG_3DES: ulKeyType = CKK_DES3; break;
    case P11_CALG_3DES_112: ulKeyType = CKK_DES2; break;
    case P11_CALG_RC4: ulKeyType = CKK_RC4; break;
    default:
      return zimo::Fail(kFn, L"Only support CALG_DES, CALG_3DES and CALG_RC4", P11Hr(CKR_OBJECT_HANDLE_INVALID));
  }
  CP11AttributeAnswer out;
  const DWORD dwUsage = pKey->Usage();
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    CK_ATTRIBUTE& attr = pTemplate[i];
    switch (attr.type) {
      case CKA_CLASS: out.Ulong(attr, CKO_SECRET_KEY); break;
      case CKA_TOKEN: out.Bool(attr, false); break;
      case CKA_PRIVATE: case CKA_SENSITIVE: case CKA_ALWAYS_SENSITIVE: out.Bool(attr, true); break;
      // In the standard's terms the key cannot be taken out now, with no claim that this has held
      // since it was made. CKA_LOCAL false likewise says that it was not generated on the token.
      case CKA_SIGN: case CKA_VERIFY: case CKA_DERIVE: case CKA_EXTRACTABLE: case CKA_LOCAL:
      case CKA_NEVER_EXTRACTABLE: case CKA_MODIFIABLE:
        out.Bool(attr, false);
        break;
      case CKA_ENCRYPT: out.Bool(attr, (dwUsage & P11_USAGE_ENCRYPT) != 0); break;
      case CKA_DECRYPT: out.Bool(attr, (dwUsage & P11_USAGE_DECRYPT) != 0); break;
      case CKA_WRAP: out.Bool(attr, (dwUsage & P11_USAGE_WRAP) != 0); break;
      case CKA_UNWRAP: out.Bool(attr, (dwUsage & P11_USAGE_UNWRAP) != 0); break;
      case CKA_LABEL: out.Vector(attr, pKey->Label()); break;
      case CKA_ID: out.Vector(attr, pKey->CkId()); break;
      case CKA_KEY_TYPE: out.Ulong(attr, ulKeyType); break;
      // The DES types have a length fixed by the key type, so only RC4 carries this attribute. It
      // is in bytes: a 16-byte value answers 16.
      case CKA_VALUE_LEN:
        if (ulKeyType == CKK_RC4) out.Ulong(attr, static_cast<CK_ULONG>(pKey->KeyValue().size()));
        else out.Invalid(attr);
        break;
      // The key is sensitive: its value stays in the module.
      case CKA_VALUE: out.Sensitive(attr); break;
      default: zimo::p11::AnswerByRule(out, attr, CKO_SECRET_KEY, ulKeyType); break;
    }
  }
  return out.Result();
}
