// The attribute rows of every object class: which attributes a class has
// by the standard, how each behaves, and the answer a read-out gives for
// one it derives nothing for.
#include <gtest/gtest.h>
#include <zimo/pkcs11/ObjectAttributes.h>

#include <set>

using namespace zimo::p11;

namespace {

// All bits set, a value that no flag combination in the table below equals.
constexpr DWORD kNone = 0xFFFFFFFFu;  // no row

// One lookup and its expected outcome: the class, key type and attribute are the key, and dwFlags
// is the rule's exact flag set.
struct SRowCase {
  CK_OBJECT_CLASS ulClass;
  CK_KEY_TYPE ulKeyType;
  CK_ATTRIBUTE_TYPE type;
  DWORD dwFlags;  // kNone: the class has no such attribute
};

// Rows come in contrasting pairs where a rule depends on the key type or class. CKA_VALUE_LEN, for
// example, exists for RC4, whose key length varies, but not for DES, whose length is fixed.
constexpr SRowCase kRowCases[] = {
    // Every class has the storage attributes.
    {CKO_DATA, kAnyKeyType, CKA_TOKEN, kAttrCreate},
    {CKO_CERTIFICATE, kAnyKeyType, CKA_LABEL, kAttrCreate | kAttrModify},
    {CKO_SECRET_KEY, CKK_DES, CKA_DESTROYABLE, kAttrFixed | kAttrCreate},
    // A data object's own, and none of a key's.
    {CKO_DATA, kAnyKeyType, CKA_OBJECT_ID, kAttrCreate | kAttrModify},
    {CKO_DATA, kAnyKeyType, CKA_ID, kNone},
    {CKO_DATA, kAnyKeyType, CKA_MODULUS, kNone},
    // Key attributes by key class and key type.
    {CKO_PUBLIC_KEY, CKK_RSA, CKA_MODULUS, kAttrCreate | kAttrRequired},
    {CKO_PUBLIC_KEY, CKK_SM2, CKA_MODULUS, kNone},
    {CKO_PUBLIC_KEY, CKK_RSA, CKA_START_DATE, kAttrCreate | kAttrModify},
    {CKO_PUBLIC_KEY, CKK_RSA, CKA_DECRYPT, kNone},
    {CKO_PRIVATE_KEY, CKK_RSA, CKA_PRIVATE_EXPONENT, kAttrCreate | kAttrRequired | kAttrSensitive},
    {CKO_PRIVATE_KEY, CKK_SM2, CKA_SM2_D, kAttrCreate | kAttrRequired | kAttrSensitive},
    {CKO_PRIVATE_KEY, CKK_RSA, CKA_ALWAYS_AUTHENTICATE, kAttrFixed | kAttrCreate},
    {CKO_PRIVATE_KEY, CKK_RSA, CKA_ENCRYPT, kNone},
    {CKO_SECRET_KEY, CKK_DES3, CKA_VALUE, kAttrCreate | kAttrRequired | kAttrSensitive},
    {CKO_SECRET_KEY, CKK_RC4, CKA_VALUE_LEN, kAttrFixed | kAttrCreate},
    {CKO_SECRET_KEY, CKK_DES, CKA_VALUE_LEN, kNone},
    {CKO_SECRET_KEY, CKK_DES, CKA_ENCRYPT, kAttrCreate | kAttrModify},
    {CKO_SECRET_KEY, CKK_DES, CKA_MODULUS, kNone},
    // Certificates have no key attributes.
    {CKO_CERTIFICATE, kAnyKeyType, CKA_KEY_TYPE, kNone},
    {CKO_CERTIFICATE, kAnyKeyType, CKA_SERIAL_NUMBER, kAttrCreate | kAttrModify},
};

TEST(ObjectAttributes, EachClassHasTheStandardsAttributes) {
  for (const SRowCase& c : kRowCases) {
    const SAttributeRule* const pRule = FindAttributeRule(c.ulClass, c.ulKeyType, c.type);
    if (c.dwFlags == kNone) {
      EXPECT_EQ(pRule, nullptr) << std::hex << "class 0x" << c.ulClass << " attribute 0x" << c.type;
    } else {
      // The assertion ends the test before a null rule is dereferenced, so rows after it are not
      // examined in that run.
      ASSERT_NE(pRule, nullptr) << std::hex << "class 0x" << c.ulClass << " attribute 0x" << c.type;
      // The flags are compared as a whole, so one flag too many fails just as one too few does.
      EXPECT_EQ(pRule->dwFlags, c.dwFlags) << std::hex << "class 0x" << c.ulClass << " attribute 0x" << c.type;
    }
  }
}

TEST(ObjectAttributes, NoAttributeHasTwoRulesForOneObject) {
  // Classes without a key type use kAnyKeyType. Key classes appear with two types each, since the
  // type selects part of their rules.
  const std::pair<CK_OBJECT_CLASS, CK_KEY_TYPE> kObjects[] = {
      {CKO_DATA, kAnyKeyType},   {CKO_CERTIFICATE, kAnyKeyType}, {CKO_PUBLIC_KEY, CKK_RSA}, {CKO_PUBLIC_KEY, CKK_SM2},
      {CKO_PRIVATE_KEY, CKK_RSA}, {CKO_PRIVATE_KEY, CKK_SM2},     {CKO_SECRET_KEY, CKK_DES}, {CKO_SECRET_KEY, CKK_RC4},
  };
  for (const auto& [ulClass, ulKeyType] : kObjects) {
    std::set<CK_ATTRIBUTE_TYPE> seen;
    for (const SAttributeRule* pRule : RulesOf(ulClass, ulKeyType)) {
      // insert reports false when the type is already in the set, which is how a second rule for
      // the same attribute is caught.
      EXPECT_TRUE(seen.insert(pRule->type).second) << std::hex << "class 0x" << ulClass << " attribute 0x" << pRule->type;
      // A secret part is never a value of its own kind to answer.
      if ((pRule->dwFlags & kAttrSensitive) != 0) {
        // A sensitive rule has to be of the plain byte kind, so that it cannot be one of the kinds
        // with a typed answer.
        EXPECT_EQ(pRule->kind, EAttrKind::Bytes);
      }
    }
    // These common attributes must be present in each class listed above, exactly once.
    for (const CK_ATTRIBUTE_TYPE type : {CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE, CKA_LABEL}) {
      EXPECT_EQ(seen.count(type), 1u) << std::hex << "class 0x" << ulClass << " attribute 0x" << type;
    }
  }
}

TEST(ObjectAttributes, ARowsDefaultAnswersWhatAReadOutDerivesNothingFor) {
  struct SCase {
    CK_OBJECT_CLASS ulClass;
    CK_KEY_TYPE ulKeyType;
    CK_ATTRIBUTE_TYPE type;
    // For a refused attribute this is CK_UNAVAILABLE_INFORMATION; for an empty one it is 0 with
    // S_OK.
    CK_ULONG ulLen;              // the answer's length
    std::vector<BYTE> value;     // its bytes, when it has some
    HRESULT hr;
  };
  const CK_ULONG ulUnavailable = CK_UNAVAILABLE_INFORMATION;
  const SCase kCases[] = {
      {CKO_PRIVATE_KEY, CKK_RSA, CKA_WRAP_WITH_TRUSTED, 1, {CK_FALSE}, S_OK},
      {CKO_SECRET_KEY, CKK_DES, CKA_NEVER_EXTRACTABLE, 1, {CK_TRUE}, S_OK},
      {CKO_PUBLIC_KEY, CKK_RSA, CKA_ALLOWED_MECHANISMS, 0, {}, S_OK},
      {CKO_PRIVATE_KEY, CKK_RSA, CKA_PRIME_1, ulUnavailable, {}, P11Hr(CKR_ATTRIBUTE_SENSITIVE)},
      {CKO_DATA, kAnyKeyType, CKA_SIGN, ulUnavailable, {}, P11Hr(CKR_ATTRIBUTE_TYPE_INVALID)},
  };
  for (const SCase& c : kCases) {
    // 0xEE is neither CK_TRUE nor CK_FALSE, so a boolean that was never written is noticed.
    // Sixteen bytes are more than any case needs, which keeps buffer size out of the result.
    BYTE rgb[16] = {0xEE};
    CK_ATTRIBUTE attr{c.type, rgb, sizeof(rgb)};
    // A fresh answer for each case keeps the result code of one from showing up in the next.
    CP11AttributeAnswer out;
    AnswerByRule(out, attr, c.ulClass, c.ulKeyType);
    EXPECT_EQ(out.Result(), c.hr) << std::hex << "attribute 0x" << c.type;
    EXPECT_EQ(attr.ulValueLen, c.ulLen) << std::hex << "attribute 0x" << c.type;
    // Empty and refused cases have no bytes to compare; their length and result code say it all.
    if (!c.value.empty()) {
      EXPECT_EQ(std::vector<BYTE>(rgb, rgb + c.value.size()), c.value);
    }
  }
  // CKA_KEY_GEN_MECHANISM of a key the module did not generate.
  CK_ULONG ulMechanism = 0;
  CK_ATTRIBUTE mechanism{CKA_KEY_GEN_MECHANISM, &ulMechanism, sizeof(ulMechanism)};
  CP11AttributeAnswer out;
  AnswerByRule(out, mechanism, CKO_SECRET_KEY, CKK_DES3);
  EXPECT_EQ(ulMechanism, CK_UNAVAILABLE_INFORMATION);
}

TEST(ObjectAttributes, UsageOfAContainersKeys) {
  // The key spec decides the usage: a signature pair only signs and verifies, while an exchange
  // pair also decrypts and unwraps on the private side and encrypts on the public side.
  EXPECT_EQ(ContainerKeyUsage(CKO_PRIVATE_KEY, P11_AT_SIGNATURE), P11_USAGE_SIGN);
  EXPECT_EQ(ContainerKeyUsage(CKO_PRIVATE_KEY, P11_AT_KEYEXCHANGE),
            P11_USAGE_SIGN | P11_USAGE_DECRYPT | P11_USAGE_UNWRAP);
  EXPECT_EQ(ContainerKeyUsage(CKO_PUBLIC_KEY, P11_AT_SIGNATURE), P11_USAGE_VERIFY);
  EXPECT_EQ(ContainerKeyUsage(CKO_PUBLIC_KEY, P11_AT_KEYEXCHANGE), P11_USAGE_VERIFY | P11_USAGE_ENCRYPT);
  // A class that is not a key gets no usage bits, even with a valid key spec.
  EXPECT_EQ(ContainerKeyUsage(CKO_DATA, P11_AT_KEYEXCHANGE), 0u);
}

}  // namespace
