#include <zimo/pkcs11/ObjectAttributes.h>

#include <algorithm>
#include <cstring>

namespace zimo::p11 {

namespace {

constexpr CK_OBJECT_CLASS kAny = kAnyClass;
constexpr CK_OBJECT_CLASS kKey = kAnyKeyClass;
constexpr CK_KEY_TYPE kAll = kAnyKeyType;
constexpr EAttrKind B = EAttrKind::Bool;
constexpr EAttrKind U = EAttrKind::Ulong;
constexpr EAttrKind Y = EAttrKind::Bytes;
constexpr DWORD C = kAttrCreate;
constexpr DWORD M = kAttrModify;
constexpr DWORD R = kAttrRequired;
constexpr DWORD S = kAttrSensitive;
constexpr DWORD F = kAttrFixed | kAttrCreate;

// Defaults where the standard leaves them to the token: objects are public
// unless they hold a key's secret; a key does what its class is for (a
// public key enciphers and verifies, a secret key enciphers and deciphers)
// and nothing the module has no mechanism for (wrapping, recovery,
// derivation). Nothing here is copied (no C_CopyObject) or trusted (no
// security officer sets it).
constexpr SAttributeRule kRules[] = {
    // Every object.
    {kAny, kAll, CKA_CLASS, U, C | R, 0},
    {kAny, kAll, CKA_TOKEN, B, C, CK_FALSE},
    {kAny, kAll, CKA_MODIFIABLE, B, C, CK_TRUE},
    {kAny, kAll, CKA_LABEL, Y, C | M, 0},
    {kAny, kAll, CKA_COPYABLE, B, F, CK_FALSE},
    {kAny, kAll, CKA_DESTROYABLE, B, F, CK_TRUE},
    {CKO_DATA, kAll, CKA_PRIVATE, B, C, CK_FALSE},
    {CKO_CERTIFICATE, kAll, CKA_PRIVATE, B, C, CK_FALSE},
    {CKO_PUBLIC_KEY, kAll, CKA_PRIVATE, B, C, CK_FALSE},
    {CKO_PRIVATE_KEY, kAll, CKA_PRIVATE, B, C, CK_TRUE},
    {CKO_SECRET_KEY, kAll, CKA_PRIVATE, B, C, CK_TRUE},

    // Data objects.
    {CKO_DATA, kAll, CKA_APPLICATION, Y, C | M, 0},
    {CKO_DATA, kAll, CKA_OBJECT_ID, Y, C | M, 0},
    {CKO_DATA, kAll, CKA_VALUE, Y, C | M, 0},

    // Certificates (X.509 public-key certificates).
    {CKO_CERTIFICATE, kAll, CKA_CERTIFICATE_TYPE, U, C | R, CKC_X_509},
    {CKO_CERTIFICATE, kAll, CKA_TRUSTED, B, F, CK_FALSE},
    {CKO_CERTIFICATE, kAll, CKA_CERTIFICATE_CATEGORY, U, C, 0},
    {CKO_CERTIFICATE, kAll, CKA_CHECK_VALUE, Y, C, 0},
    {CKO_CERTIFICATE, kAll, CKA_START_DATE, Y, C | M, 0},
    {CKO_CERTIFICATE, kAll, CKA_END_DATE, Y, C | M, 0},
    {CKO_CERTIFICATE, kAll, CKA_PUBLIC_KEY_INFO, Y, C, 0},
    {CKO_CERTIFICATE, kAll, CKA_SUBJECT, Y, C | R, 0},
    {CKO_CERTIFICATE, kAll, CKA_ID, Y, C | M, 0},
    {CKO_CERTIFICATE, kAll, CKA_ISSUER, Y, C | M, 0},
    {CKO_CERTIFICATE, kAll, CKA_SERIAL_NUMBER, Y, C | M, 0},
    {CKO_CERTIFICATE, kAll, CKA_VALUE, Y, C | R, 0},
    {CKO_CERTIFICATE, kAll, CKA_URL, Y, C, 0},
    {CKO_CERTIFICATE, kAll, CKA_HASH_OF_SUBJECT_PUBLIC_KEY, Y, C, 0},
    {CKO_CERTIFICATE, kAll, CKA_HASH_OF_ISSUER_PUBLIC_KEY, Y, C, 0},
    {CKO_CERTIFICATE, kAll, CKA_JAVA_MIDP_SECURITY_DOMAIN, U, C, 0},
    {CKO_CERTIFICATE, kAll, CKA_NAME_HASH_ALGORITHM, U, C, CKM_SHA_1},

    // Every key.
    {kKey, kAll, CKA_KEY_TYPE, U, C | R, 0},
    {kKey, kAll, CKA_ID, Y, C | M, 0},
    {kKey, kAll, CKA_START_DATE, Y, C | M, 0},
    {kKey, kAll, CKA_END_DATE, Y, C | M, 0},
    {kKey, kAll, CKA_DERIVE, B, F, CK_FALSE},
    {kKey, kAll, CKA_LOCAL, B, F, CK_FALSE},
    {kKey, kAll, CKA_KEY_GEN_MECHANISM, U, F, CK_UNAVAILABLE_INFORMATION},
    {kKey, kAll, CKA_ALLOWED_MECHANISMS, Y, C, 0},

    // Public keys.
    {CKO_PUBLIC_KEY, kAll, CKA_SUBJECT, Y, C | M, 0},
    {CKO_PUBLIC_KEY, kAll, CKA_ENCRYPT, B, C | M, CK_TRUE},
    {CKO_PUBLIC_KEY, kAll, CKA_VERIFY, B, C | M, CK_TRUE},
    {CKO_PUBLIC_KEY, kAll, CKA_VERIFY_RECOVER, B, F, CK_FALSE},
    {CKO_PUBLIC_KEY, kAll, CKA_WRAP, B, F, CK_FALSE},
    {CKO_PUBLIC_KEY, kAll, CKA_TRUSTED, B, F, CK_FALSE},
    {CKO_PUBLIC_KEY, kAll, CKA_WRAP_TEMPLATE, Y, C, 0},
    {CKO_PUBLIC_KEY, kAll, CKA_PUBLIC_KEY_INFO, Y, C, 0},
    {CKO_PUBLIC_KEY, CKK_RSA, CKA_MODULUS, Y, C | R, 0},
    {CKO_PUBLIC_KEY, CKK_RSA, CKA_MODULUS_BITS, U, F, 0},
    {CKO_PUBLIC_KEY, CKK_RSA, CKA_PUBLIC_EXPONENT, Y, C | R, 0},
    {CKO_PUBLIC_KEY, CKK_SM2, CKA_SM2_CURVE_NAME, Y, F, 0},
    {CKO_PUBLIC_KEY, CKK_SM2, CKA_SM2_X, Y, C | R, 0},
    {CKO_PUBLIC_KEY, CKK_SM2, CKA_SM2_Y, Y, C | R, 0},
    {CKO_PUBLIC_KEY, CKK_SM2, CKA_SM2_BITS_LENGTH, U, F, 256},

    // Private keys.
    {CKO_PRIVATE_KEY, kAll, CKA_SUBJECT, Y, C | M, 0},
    {CKO_PRIVATE_KEY, kAll, CKA_SENSITIVE, B, C, CK_TRUE},
    {CKO_PRIVATE_KEY, kAll, CKA_DECRYPT, B, C, CK_TRUE},
    {CKO_PRIVATE_KEY, kAll, CKA_SIGN, B, C, CK_TRUE},
    {CKO_PRIVATE_KEY, kAll, CKA_SIGN_RECOVER, B, F, CK_FALSE},
    {CKO_PRIVATE_KEY, kAll, CKA_UNWRAP, B, C, CK_FALSE},
    {CKO_PRIVATE_KEY, kAll, CKA_EXTRACTABLE, B, F, CK_FALSE},
    {CKO_PRIVATE_KEY, kAll, CKA_ALWAYS_SENSITIVE, B, F, CK_TRUE},
    {CKO_PRIVATE_KEY, kAll, CKA_NEVER_EXTRACTABLE, B, F, CK_TRUE},
    {CKO_PRIVATE_KEY, kAll, CKA_WRAP_WITH_TRUSTED, B, F, CK_FALSE},
    {CKO_PRIVATE_KEY, kAll, CKA_UNWRAP_TEMPLATE, Y, C, 0},
    {CKO_PRIVATE_KEY, kAll, CKA_ALWAYS_AUTHENTICATE, B, F, CK_FALSE},
    {CKO_PRIVATE_KEY, kAll, CKA_PUBLIC_KEY_INFO, Y, C, 0},
    {CKO_PRIVATE_KEY, CKK_RSA, CKA_MODULUS, Y, C | R, 0},
    {CKO_PRIVATE_KEY, CKK_RSA, CKA_PUBLIC_EXPONENT, Y, C, 0},
    {CKO_PRIVATE_KEY, CKK_RSA, CKA_PRIVATE_EXPONENT, Y, C | R | S, 0},
    {CKO_PRIVATE_KEY, CKK_RSA, CKA_PRIME_1, Y, C | S, 0},
    {CKO_PRIVATE_KEY, CKK_RSA, CKA_PRIME_2, Y, C | S, 0},
    {CKO_PRIVATE_KEY, CKK_RSA, CKA_EXPONENT_1, Y, C | S, 0},
    {CKO_PRIVATE_KEY, CKK_RSA, CKA_EXPONENT_2, Y, C | S, 0},
    {CKO_PRIVATE_KEY, CKK_RSA, CKA_COEFFICIENT, Y, C | S, 0},
    {CKO_PRIVATE_KEY, CKK_SM2, CKA_SM2_CURVE_NAME, Y, F, 0},
    {CKO_PRIVATE_KEY, CKK_SM2, CKA_SM2_X, Y, C, 0},
    {CKO_PRIVATE_KEY, CKK_SM2, CKA_SM2_Y, Y, C, 0},
    {CKO_PRIVATE_KEY, CKK_SM2, CKA_SM2_D, Y, C | R | S, 0},
    {CKO_PRIVATE_KEY, CKK_SM2, CKA_SM2_BITS_LENGTH, U, F, 256},

    // Secret keys: the module keeps them sensitive and never lets them out.
    {CKO_SECRET_KEY, kAll, CKA_SENSITIVE, B, F, CK_TRUE},
    {CKO_SECRET_KEY, kAll, CKA_ENCRYPT, B, C | M, CK_TRUE},
    {CKO_SECRET_KEY, kAll, CKA_DECRYPT, B, C | M, CK_TRUE},
    {CKO_SECRET_KEY, kAll, CKA_SIGN, B, F, CK_FALSE},
    {CKO_SECRET_KEY, kAll, CKA_VERIFY, B, F, CK_FALSE},
    {CKO_SECRET_KEY, kAll, CKA_WRAP, B, F, CK_FALSE},
    {CKO_SECRET_KEY, kAll, CKA_UNWRAP, B, F, CK_FALSE},
    {CKO_SECRET_KEY, kAll, CKA_EXTRACTABLE, B, F, CK_FALSE},
    {CKO_SECRET_KEY, kAll, CKA_ALWAYS_SENSITIVE, B, F, CK_TRUE},
    {CKO_SECRET_KEY, kAll, CKA_NEVER_EXTRACTABLE, B, F, CK_TRUE},
    {CKO_SECRET_KEY, kAll, CKA_CHECK_VALUE, Y, C, 0},
    {CKO_SECRET_KEY, kAll, CKA_WRAP_WITH_TRUSTED, B, F, CK_FALSE},
    {CKO_SECRET_KEY, kAll, CKA_TRUSTED, B, F, CK_FALSE},
    {CKO_SECRET_KEY, kAll, CKA_WRAP_TEMPLATE, Y, C, 0},
    {CKO_SECRET_KEY, kAll, CKA_UNWRAP_TEMPLATE, Y, C, 0},
    {CKO_SECRET_KEY, kAll, CKA_VALUE, Y, C | R | S, 0},
    {CKO_SECRET_KEY, CKK_RC4, CKA_VALUE_LEN, U, F, 0},
};

bool IsKeyClass(CK_OBJECT_CLASS ulClass) {
  return ulClass == CKO_PUBLIC_KEY || ulClass == CKO_PRIVATE_KEY || ulClass == CKO_SECRET_KEY;
}

bool Applies(const SAttributeRule& rule, CK_OBJECT_CLASS ulClass, CK_KEY_TYPE ulKeyType) {
  const bool bClass =
      rule.ulClass == ulClass || rule.ulClass == kAnyClass || (rule.ulClass == kAnyKeyClass && IsKeyClass(ulClass));
  return bClass && (rule.ulKeyType == kAnyKeyType || rule.ulKeyType == ulKeyType);
}

}  // namespace

std::span<const SAttributeRule> AttributeRules() { return kRules; }

const SAttributeRule* FindAttributeRule(CK_OBJECT_CLASS ulClass, CK_KEY_TYPE ulKeyType, CK_ATTRIBUTE_TYPE type) {
  for (const SAttributeRule& rule : kRules) {
    if (rule.type == type && Applies(rule, ulClass, ulKeyType)) return &rule;
  }
  return nullptr;
}

std::vector<const SAttributeRule*> RulesOf(CK_OBJECT_CLASS ulClass, CK_KEY_TYPE ulKeyType) {
  std::vector<const SAttributeRule*> rules;
  for (const SAttributeRule& rule : kRules) {
    if (Applies(rule, ulClass, ulKeyType)) rules.push_back(&rule);
  }
  return rules;
}

bool FitsKind(const SAttributeRule& rule, const void* pValue, CK_ULONG ulLen) {
  switch (rule.kind) {
    case EAttrKind::Bool: return pValue != nullptr && ulLen == sizeof(CK_BBOOL);
    case EAttrKind::Ulong: return pValue != nullptr && ulLen == sizeof(CK_ULONG);
    case EAttrKind::Bytes: return pValue != nullptr || ulLen == 0;
  }
  return false;
}

void AnswerByRule(CP11AttributeAnswer& out, CK_ATTRIBUTE& attr, CK_OBJECT_CLASS ulClass, CK_KEY_TYPE ulKeyType) {
  const SAttributeRule* const pRule = FindAttributeRule(ulClass, ulKeyType, attr.type);
  if (pRule == nullptr) {
    out.Invalid(attr);
  } else if ((pRule->dwFlags & kAttrSensitive) != 0) {
    out.Sensitive(attr);
  } else if (pRule->kind == EAttrKind::Bool) {
    out.Bool(attr, pRule->ulDefault != CK_FALSE);
  } else if (pRule->kind == EAttrKind::Ulong) {
    out.Ulong(attr, pRule->ulDefault);
  } else {
    out.Empty(attr);
  }
}

}  // namespace zimo::p11

DWORD ContainerKeyUsage(CK_OBJECT_CLASS ulClass, DWORD dwKeySpec) {
  const bool bExchange = dwKeySpec != P11_AT_SIGNATURE;
  switch (ulClass) {
    case CKO_PRIVATE_KEY: return P11_USAGE_SIGN | (bExchange ? P11_USAGE_DECRYPT | P11_USAGE_UNWRAP : 0);
    case CKO_PUBLIC_KEY:
    case CKO_CERTIFICATE: return P11_USAGE_VERIFY | (bExchange ? P11_USAGE_ENCRYPT : 0);
    default: return 0;
  }
}
