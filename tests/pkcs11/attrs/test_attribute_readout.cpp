// The four read-outs of C_GetAttributeValue against a token object stand-in,
// certificate fields through the platform's certificate functions (checked
// against OpenSSL's encoding of the same certificate), and slot ids.
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <zimo/pkcs11/AttributeReadout.h>
#include <zimo/pkcs11/CertFields.h>
#include <zimo/pkcs11/SoftKeys.h>
#include <zimo/pkcs11/TemplateReaders.h>

#include <cstring>
#include <map>
#include <string>

#include "P11Template.h"

namespace {

using zimo::test::CP11Template;
using Bytes = std::vector<BYTE>;

// Each code holds a PKCS#11 return value in its low word under 0x8007: 0x12 is
// CKR_ATTRIBUTE_TYPE_INVALID, 0x11 CKR_ATTRIBUTE_SENSITIVE, 0x150 CKR_BUFFER_TOO_SMALL and 0x82
// CKR_OBJECT_HANDLE_INVALID.
constexpr HRESULT kTypeInvalid = static_cast<HRESULT>(0x80070012u);
constexpr HRESULT kSensitive = static_cast<HRESULT>(0x80070011u);
constexpr HRESULT kTooSmall = static_cast<HRESULT>(0x80070150u);
constexpr HRESULT kHandleInvalid = static_cast<HRESULT>(0x80070082u);

// ---------------------------------------------------------------- a test certificate

struct STestCert {
  // All four are complete DER encodings, tag and length included, so a read-out can be compared
  // with them byte for byte.
  Bytes der, issuer, subject, serial;
};

// A self-issued certificate with the given serial octets, and OpenSSL's DER
// of its names and serial INTEGER.
STestCert MakeCert(const Bytes& serialContent) {
  STestCert out;
  EVP_PKEY* pKey = EVP_EC_gen("P-256");
  X509* pCert = X509_new();
  // X.509 counts versions from zero, so 2 makes a v3 certificate.
  X509_set_version(pCert, 2);
  ASN1_INTEGER* pSerial = ASN1_INTEGER_new();
  // The octets are read as an unsigned big-endian number. {0x80, 0x01} is therefore positive
  // 32769, and its DER form needs a leading zero octet.
  BIGNUM* pBn = BN_bin2bn(serialContent.data(), static_cast<int>(serialContent.size()), nullptr);
  BN_to_ASN1_INTEGER(pBn, pSerial);
  // OpenSSL copies the serial here and the names below, so this function still owns its own
  // objects and frees them at the end.
  X509_set_serialNumber(pCert, pSerial);
  X509_NAME* pSubject = X509_NAME_new();
  X509_NAME_add_entry_by_txt(pSubject, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Example Org"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(pSubject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Alpha Holder"), -1, -1, 0);
  X509_NAME* pIssuer = X509_NAME_new();
  X509_NAME_add_entry_by_txt(pIssuer, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Test Issuing CA"), -1, -1, 0);
  X509_set_subject_name(pCert, pSubject);
  X509_set_issuer_name(pCert, pIssuer);
  X509_gmtime_adj(X509_getm_notBefore(pCert), 0);
  X509_gmtime_adj(X509_getm_notAfter(pCert), 3600L * 24 * 365);
  X509_set_pubkey(pCert, pKey);
  // The signature covers all the fields set above, so signing has to come last. The certificate's
  // own key signs it.
  X509_sign(pCert, pKey, EVP_sha256());
  // Given a null output pointer, an i2d function allocates the buffer itself and returns its
  // length. The bytes are copied out before OPENSSL_free releases that buffer. The lambda is
  // generic because the three i2d functions take different types.
  const auto encode = [](auto fn, auto* p) {
    unsigned char* pOut = nullptr;
    const int n = fn(p, &pOut);
    Bytes b(pOut, pOut + n);
    OPENSSL_free(pOut);
    return b;
  };
  out.der = encode(i2d_X509, pCert);
  // The getters return pointers into the certificate, so nothing is freed for them, and they must
  // be read before X509_free.
  out.issuer = encode(i2d_X509_NAME, X509_get_issuer_name(pCert));
  out.subject = encode(i2d_X509_NAME, X509_get_subject_name(pCert));
  out.serial = encode(i2d_ASN1_INTEGER, X509_get_serialNumber(pCert));
  BN_free(pBn);
  ASN1_INTEGER_free(pSerial);
  X509_NAME_free(pSubject);
  X509_NAME_free(pIssuer);
  X509_free(pCert);
  EVP_PKEY_free(pKey);
  return out;
}

// ---------------------------------------------------------------- the token stand-in

ZI_CONTAINER Record(const char* pszName, BYTE byType, BYTE byExch, BYTE bySign) {
  // Zeroing first leaves every field not set below at 0. The name is stored by length, without its
  // terminator: "Alpha" gives NameLen 5.
  ZI_CONTAINER c{};
  c.ContainerHeader.AlgType = byType;
  c.ContainerHeader.ExchKeyAlg = byExch;
  c.ContainerHeader.SignKeyAlg = bySign;
  c.ContainerHeader.NameLen = static_cast<BYTE>(std::strlen(pszName));
  std::memcpy(c.Name, pszName, std::strlen(pszName));
  return c;
}

// Answers the read-out functions from plain members that a test fills in beforehand. Records and
// secret keys are looked up by handle, while the public key and the certificate are the same for
// whatever handle is asked.
class CFakeToken : public IP11ObjectSource {
 public:
  struct SObject {
    DWORD dwKeySpec;
    ZI_CONTAINER record;
  };
  std::map<CK_OBJECT_HANDLE, SObject> objects;
  // The pointers are not owned: the SymKeyHandle objects belong to the test and must live as long
  // as the read-outs that use them.
  std::map<CK_OBJECT_HANDLE, SymKeyHandle*> symKeys;
  P11PublicKey pubKey;
  // Anything other than S_OK makes ExportPubKey fail with this code and leave the caller's key
  // untouched.
  HRESULT hExport = S_OK;
  Bytes cert;
  // Counts calls, failed ones included, so a test can tell whether a read-out exported the key
  // more than once.
  int nPubExports = 0;

  HRESULT GetObjectInfo(CK_OBJECT_HANDLE h, DWORD* pdwSpec, ZI_CONTAINER* pRecord) override {
    auto it = objects.find(h);
    // An unknown handle leaves both outputs unwritten.
    if (it == objects.end()) return kHandleInvalid;
    *pdwSpec = it->second.dwKeySpec;
    *pRecord = it->second.record;
    return S_OK;
  }
  HRESULT GetContainerType(CK_OBJECT_HANDLE h, DWORD* pdwKind) override {
    // The real classification runs on the stored record. The handle must be in the map, since at()
    // throws for one that is not.
    return GetContainerSingleOrDouble(&objects.at(h).record, pdwKind);
  }
  HRESULT ExportPubKey(CK_OBJECT_HANDLE, P11PublicKey* pKey) override {
    ++nPubExports;
    if (hExport != S_OK) return hExport;
    *pKey = pubKey;
    return S_OK;
  }
  HRESULT ExportCertificate(CK_OBJECT_HANDLE, Bytes* pCert) override {
    *pCert = cert;
    return S_OK;
  }
  HRESULT GetSymKeyHandle(CK_OBJECT_HANDLE h, SymKeyHandle** pp) override {
    auto it = symKeys.find(h);
    if (it == symKeys.end()) return kHandleInvalid;
    *pp = it->second;
    return S_OK;
  }
};

constexpr CK_OBJECT_HANDLE kSignPair = 1;   // double RSA-2048 container Alpha, signature pair
constexpr CK_OBJECT_HANDLE kExchPair = 2;   // the same container, exchange pair
constexpr CK_OBJECT_HANDLE kSingleSm2 = 3;  // single SM2 container Gamma, exchange pair
constexpr CK_OBJECT_HANDLE kSecret = 4;

class AttributeReadout : public ::testing::Test {
 protected:
  void SetUp() override {
    // Handles 1 and 2 carry identical records and differ only in key spec, so a difference between
    // their answers can come only from the spec.
    m_token.objects[kSignPair] = {P11_AT_SIGNATURE, Record("Alpha", ZI_CTNR_TYPE_RSA, ZI_ALG_RSA2048, ZI_ALG_RSA2048)};
    m_token.objects[kExchPair] = {P11_AT_KEYEXCHANGE, Record("Alpha", ZI_CTNR_TYPE_RSA, ZI_ALG_RSA2048, ZI_ALG_RSA2048)};
    // Only the exchange algorithm is set, which is what sets this record apart from the double
    // container above.
    m_token.objects[kSingleSm2] = {P11_AT_KEYEXCHANGE, Record("Gamma", ZI_CTNR_TYPE_SM2, ZI_ALG_SM2, 0)};
  }
  CFakeToken m_token;
};

// True only for exactly one byte of value 1. An expected false therefore does not distinguish a
// zero byte from other contents.
bool BoolOf(CP11Template& t, std::size_t i) { return t.ValueOf(i) == Bytes{1}; }

TEST_F(AttributeReadout, PrivateKeyNamingAndUsage) {
  struct SCase {
    CK_OBJECT_HANDLE h;
    // The expected CKA_ID is the container name, '#', and a digit for the pair: 1 for signature, 2
    // for key exchange.
    const char* pszId;
    bool bSign, bDecrypt, bUnwrap;
  };
  // A key's usage is its key spec's, whatever else its container holds:
  // either pair signs, the exchange pair also deciphers and unwraps.
  for (const SCase c : {SCase{kSignPair, "Alpha#1", true, false, false}, SCase{kExchPair, "Alpha#2", true, true, true},
                        SCase{kSingleSm2, "Gamma#2", true, true, true}}) {
    SCOPED_TRACE(c.pszId);
    CP11Template t;
    // The order of the Out calls fixes the indices used below: 0 is CKA_ID, 1 is CKA_LABEL, and so
    // on up to 7 for CKA_EXTRACTABLE.
    t.Out(CKA_ID, 16).Out(CKA_LABEL, 16).Out(CKA_SIGN, 1).Out(CKA_DECRYPT, 1).Out(CKA_UNWRAP, 1).Out(CKA_CLASS, sizeof(CK_ULONG))
        .Out(CKA_SENSITIVE, 1).Out(CKA_EXTRACTABLE, 1);
    ASSERT_EQ(GetPrikeyAttribute(&m_token, c.h, t.data(), t.size()), S_OK);
    const std::string strId = c.pszId;
    EXPECT_EQ(t.ValueOf(0), Bytes(strId.begin(), strId.end()));
    // The label is the id without its two-character suffix: "Alpha#1" gives "Alpha".
    EXPECT_EQ(t.ValueOf(1), Bytes(strId.begin(), strId.end() - 2));
    EXPECT_EQ(BoolOf(t, 2), c.bSign);
    EXPECT_EQ(BoolOf(t, 3), c.bDecrypt);
    EXPECT_EQ(BoolOf(t, 4), c.bUnwrap);
    EXPECT_EQ(t.UlongOf(5), static_cast<CK_ULONG>(CKO_PRIVATE_KEY));
    EXPECT_TRUE(BoolOf(t, 6));
    EXPECT_FALSE(BoolOf(t, 7));
  }
}

TEST_F(AttributeReadout, EveryEntryIsAnsweredAndTheFirstCodeReturned) {
  // A 6-byte CKA_ID buffer, an unknown type, a private exponent, an RSA
  // key's curve name and its modulus size (a public key's attribute only):
  // each marked unavailable, the rest still filled.
  CP11Template t;
  // The label fits its 5 bytes exactly, while "Alpha#1" needs 7 and gets 6. Entry 1 is thus the
  // first to fail, and its code must win over the sensitive and invalid-type codes of the entries
  // after it.
  t.Out(CKA_LABEL, 5).Out(CKA_ID, 6).Out(0x12345, 8).Out(CKA_PRIVATE_EXPONENT, 256).Out(CKA_SM2_CURVE_NAME, 13)
      .Out(CKA_MODULUS_BITS, sizeof(CK_ULONG)).Out(CKA_MODULUS, 256).Out(CKA_ID, 0);
  EXPECT_EQ(GetPrikeyAttribute(&m_token, kSignPair, t.data(), t.size()), kTooSmall);
  EXPECT_EQ(t.ValueOf(0), Bytes({'A', 'l', 'p', 'h', 'a'}));
  for (std::size_t i : {1u, 2u, 3u, 4u, 5u}) EXPECT_EQ(t[i].ulValueLen, CK_UNAVAILABLE_INFORMATION) << i;
  // The modulus of a private key is answered as present but empty, which differs from unavailable
  // and adds no error.
  EXPECT_EQ(t[6].ulValueLen, 0u);
  EXPECT_EQ(t[7].ulValueLen, 7u) << "a null pValue asks for the length";

  CP11Template sens;
  // This template and the next hold the same two failing types in opposite order. The result
  // follows the order: CKA_VALUE first gives the sensitive code, 0x7777 first gives the
  // invalid-type code.
  sens.Out(CKA_CLASS, sizeof(CK_ULONG)).Out(CKA_VALUE, 64).Out(0x7777, 4);
  EXPECT_EQ(GetPrikeyAttribute(&m_token, kSingleSm2, sens.data(), sens.size()), kSensitive);
  CP11Template inval;
  inval.Out(0x7777, 4).Out(CKA_VALUE, 64);
  EXPECT_EQ(GetPrikeyAttribute(&m_token, kSingleSm2, inval.data(), inval.size()), kTypeInvalid);

  CP11Template sm2;
  sm2.Out(CKA_SM2_CURVE_NAME, 13).Out(CKA_SM2_BITS_LENGTH, sizeof(CK_ULONG)).Out(CKA_SM2_D, 32).Out(CKA_KEY_TYPE, sizeof(CK_ULONG));
  // The private value CKA_SM2_D is the only entry that fails, so its code is returned although the
  // key type after it is still filled in.
  EXPECT_EQ(GetPrikeyAttribute(&m_token, kSingleSm2, sm2.data(), sm2.size()), kSensitive);
  EXPECT_EQ(sm2.ValueOf(0), Bytes({'C', 'h', 'i', 'n', 'a', 'S', 'M', '2', 'C', 'u', 'r', 'v', 'e'}));
  EXPECT_EQ(sm2.UlongOf(1), 256u);
  EXPECT_EQ(sm2[2].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(sm2.UlongOf(3), static_cast<CK_ULONG>(CKK_SM2));
}

TEST_F(AttributeReadout, PublicKeysExportOnceAndAnswerByKind) {
  // The two coordinates have different fill bytes, so swapping or mixing them up would show.
  m_token.pubKey.x = Bytes(32, 0x11);
  m_token.pubKey.y = Bytes(32, 0x22);
  CP11Template sm2;
  sm2.Out(CKA_VALUE, 64).Out(CKA_MODULUS, 8).Out(CKA_SM2_X, 32).Out(CKA_SM2_Y, 0).Out(CKA_ENCRYPT, 1);
  // An RSA attribute is none of an SM2 key's: answered as no attribute,
  // the other entries still read.
  ASSERT_EQ(GetPubkeyAttribute(&m_token, kSingleSm2, sm2.data(), sm2.size()), kTypeInvalid);
  Bytes xy(32, 0x11);
  xy.insert(xy.end(), 32, 0x22);
  // CKA_VALUE of an SM2 public key is X followed by Y, 32 bytes each.
  EXPECT_EQ(sm2.ValueOf(0), xy);
  EXPECT_EQ(sm2[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(sm2.ValueOf(2), Bytes(32, 0x11));
  EXPECT_EQ(sm2[3].ulValueLen, 32u);
  EXPECT_TRUE(BoolOf(sm2, 4));
  // The value and both coordinates need the exported key, yet one export has to serve the whole
  // template.
  EXPECT_EQ(m_token.nPubExports, 1);

  // Starting from an empty key drops the SM2 coordinates, so the RSA case below cannot be answered
  // from them.
  m_token.pubKey = P11PublicKey{};
  m_token.pubKey.modulus = Bytes(256, 0xC5);
  m_token.pubKey.exponent = {0x01, 0x00, 0x01};
  CP11Template rsa;
  rsa.Out(CKA_MODULUS_BITS, sizeof(CK_ULONG)).Out(CKA_SM2_X, 32).Out(CKA_PUBLIC_EXPONENT, 8).Out(CKA_ENCRYPT, 1)
      .Out(CKA_VERIFY, 1).Out(CKA_SM2_D, 32);
  EXPECT_EQ(GetPubkeyAttribute(&m_token, kSignPair, rsa.data(), rsa.size()), kTypeInvalid);
  // The size comes from the 256-byte modulus, whose top bit is set: 256 * 8 = 2048.
  EXPECT_EQ(rsa.UlongOf(0), 2048u);
  EXPECT_EQ(rsa[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  // The length is cut from the 8 bytes offered to the 3 that the exponent has.
  EXPECT_EQ(rsa.ValueOf(2), Bytes({0x01, 0x00, 0x01}));
  EXPECT_FALSE(BoolOf(rsa, 3)) << "the signature pair of a double container does not encrypt";
  EXPECT_TRUE(BoolOf(rsa, 4));
  EXPECT_EQ(rsa[5].ulValueLen, CK_UNAVAILABLE_INFORMATION);
}

TEST_F(AttributeReadout, FailedExportIsNotAnInvalidHandle) {
  m_token.hExport = static_cast<HRESULT>(0x80070030u);  // CKR_DEVICE_ERROR
  CP11Template t;
  // The class needs no exported key and is still answered, whereas even a length query for the
  // modulus does. The export's own code must reach the caller.
  t.Out(CKA_CLASS, sizeof(CK_ULONG)).Null(CKA_MODULUS, 0).Out(CKA_LABEL, 8);
  EXPECT_EQ(GetPubkeyAttribute(&m_token, kSignPair, t.data(), t.size()), static_cast<HRESULT>(0x80070030u));
  EXPECT_EQ(t.UlongOf(0), static_cast<CK_ULONG>(CKO_PUBLIC_KEY));
  // The export is still set to fail here, so this result shows that an unknown handle is reported
  // ahead of the export error.
  EXPECT_EQ(GetPubkeyAttribute(&m_token, 99, t.data(), t.size()), kHandleInvalid);
  // A null template with a non-zero count is refused with 0x07, CKR_ARGUMENTS_BAD.
  EXPECT_EQ(GetPubkeyAttribute(&m_token, kSignPair, nullptr, 2), static_cast<HRESULT>(0x80070007u));
}

TEST_F(AttributeReadout, CertificatesAnswerDerNamesAndSerial) {
  const STestCert cert = MakeCert({0x01, 0x02});
  m_token.cert = cert.der;
  CP11Template t;
  t.Out(CKA_CLASS, sizeof(CK_ULONG)).Out(0x12345, 4).Out(CKA_VALUE, 2048).Out(CKA_ISSUER, 256).Out(CKA_SUBJECT, 256)
      .Out(CKA_SERIAL_NUMBER, 16).Out(CKA_CERTIFICATE_TYPE, sizeof(CK_ULONG)).Out(CKA_ID, 16).Out(CKA_TRUSTED, 1);
  // The unknown type in entry 1 decides the result, and the entries after it must be answered all
  // the same.
  ASSERT_EQ(GetCertificateAttribute(&m_token, kExchPair, t.data(), t.size()), kTypeInvalid);
  EXPECT_EQ(t.UlongOf(0), static_cast<CK_ULONG>(CKO_CERTIFICATE));
  EXPECT_EQ(t[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(t.ValueOf(2), cert.der);
  EXPECT_EQ(t.ValueOf(3), cert.issuer);
  EXPECT_EQ(t.ValueOf(4), cert.subject);
  // The serial is returned as a whole DER INTEGER: tag 02, length 02, then the content 01 02.
  EXPECT_EQ(t.ValueOf(5), Bytes({0x02, 0x02, 0x01, 0x02}));
  EXPECT_EQ(t.UlongOf(6), static_cast<CK_ULONG>(CKC_X_509));
  // The certificate has the same id as the private key of its pair, "Alpha#2", which lets a caller
  // match the two.
  EXPECT_EQ(t.ValueOf(7), Bytes({'A', 'l', 'p', 'h', 'a', '#', '2'}));
  // Only the security officer may make a certificate trusted: a user's is not.
  EXPECT_FALSE(BoolOf(t, 8));

  // A certificate that does not parse stops the read-out with the platform's error.
  m_token.cert = {0x30, 0x03, 0x02, 0x01, 0x01};
  CP11Template bad;
  // The five bytes are well-formed DER, a SEQUENCE holding the INTEGER 1, but they are no
  // certificate.
  bad.Out(CKA_ISSUER, 64);
  const HRESULT hr = GetCertificateAttribute(&m_token, kExchPair, bad.data(), bad.size());
  // Only failure is required, since the exact code belongs to the platform. It must not be the
  // invalid-type code, which would read as an attribute the object does not have.
  EXPECT_LT(hr, 0);
  EXPECT_NE(hr, kTypeInvalid);
}

TEST(CertFields, SerialsNamesAndRefusals) {
  struct SCase {
    Bytes serial;
    Bytes expect;
  };
  // DER integers are signed, so 80 01 gains a leading 00 and becomes three content octets, while
  // 7F has its top bit clear and stays at one.
  for (const SCase& c : {SCase{{0x01, 0x02}, {0x02, 0x02, 0x01, 0x02}}, SCase{{0x80, 0x01}, {0x02, 0x03, 0x00, 0x80, 0x01}},
                         SCase{{0x7F}, {0x02, 0x01, 0x7F}}}) {
    const STestCert cert = MakeCert(c.serial);
    Bytes value;
    ASSERT_EQ(GetAttrFromCert(CKA_SERIAL_NUMBER, cert.der.data(), static_cast<DWORD>(cert.der.size()), &value), S_OK);
    EXPECT_EQ(value, c.expect);
    // The hand-written bytes and OpenSSL's encoding must both agree with the result.
    EXPECT_EQ(value, cert.serial);
    // The same vector is passed again, so a call has to replace the earlier contents, not append
    // to them.
    ASSERT_EQ(GetAttrFromCert(CKA_SUBJECT, cert.der.data(), static_cast<DWORD>(cert.der.size()), &value), S_OK);
    EXPECT_EQ(value, cert.subject);
  }
  const STestCert cert = MakeCert({0x05});
  Bytes value;
  // The class is no field of the certificate. GetCertificateAttribute answers it, but this lower
  // function does not.
  EXPECT_EQ(GetAttrFromCert(CKA_CLASS, cert.der.data(), static_cast<DWORD>(cert.der.size()), &value), kTypeInvalid);
  // A null pointer with a length and a valid pointer with length zero are both bad arguments.
  EXPECT_EQ(GetAttrFromCert(CKA_VALUE, nullptr, 10, &value), static_cast<HRESULT>(0x80070007u));
  EXPECT_EQ(GetAttrFromCert(CKA_VALUE, cert.der.data(), 0, &value), static_cast<HRESULT>(0x80070007u));
  const Bytes junk = {1, 2, 3, 4};
  // Even CKA_VALUE, which is just the encoded certificate, fails for bytes that do not parse; they
  // are not handed back as they came.
  const HRESULT hr = GetAttrFromCert(CKA_VALUE, junk.data(), 4, &value);
  EXPECT_LT(hr, 0);
}

TEST_F(AttributeReadout, SecretKeys) {
  SymKeyHandle key3des, key2des, key;
  ASSERT_EQ(key3des.InitKeyHandle(P11_CALG_3DES, 0), S_OK);
  // Decrypt is left out on purpose of the flags, so the three usage answers below must be true,
  // false, true.
  key3des.SetUsage(P11_USAGE_ENCRYPT | P11_USAGE_UNWRAP);
  key3des.SetLabel({'k', 'e', 'y'});
  key3des.SetCkId({'#', '9'});
  ASSERT_EQ(key2des.InitKeyHandle(P11_CALG_3DES_112, 0), S_OK);
  m_token.symKeys[kSecret] = &key3des;
  m_token.symKeys[kSecret + 1] = &key2des;
  m_token.symKeys[kSecret + 2] = &key;  // never initialised: no algorithm
  CP11Template t;
  // The id "#9" needs 2 bytes and gets 1. That entry comes before the sensitive CKA_VALUE, so the
  // buffer code is the one returned.
  t.Out(CKA_KEY_TYPE, sizeof(CK_ULONG)).Out(CKA_ENCRYPT, 1).Out(CKA_DECRYPT, 1).Out(CKA_UNWRAP, 1).Out(CKA_LABEL, 3)
      .Out(CKA_ID, 1).Out(CKA_VALUE, 24).Out(CKA_START_DATE, 8).Out(CKA_TOKEN, 1);
  EXPECT_EQ(GetSymKeyAttribute(&m_token, kSecret, t.data(), t.size()), kTooSmall);
  EXPECT_EQ(t.UlongOf(0), static_cast<CK_ULONG>(CKK_DES3));
  EXPECT_TRUE(BoolOf(t, 1));
  EXPECT_FALSE(BoolOf(t, 2));
  EXPECT_TRUE(BoolOf(t, 3));
  EXPECT_EQ(t.ValueOf(4), Bytes({'k', 'e', 'y'}));
  EXPECT_EQ(t[5].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(t[6].ulValueLen, CK_UNAVAILABLE_INFORMATION) << "the key value is sensitive";
  EXPECT_EQ(t[7].ulValueLen, 0u) << "every key has a start date, empty by default";
  EXPECT_FALSE(BoolOf(t, 8));

  CP11Template type;
  type.Out(CKA_KEY_TYPE, sizeof(CK_ULONG));
  ASSERT_EQ(GetSymKeyAttribute(&m_token, kSecret + 1, type.data(), type.size()), S_OK);
  // The 112-bit variant is reported as two-key DES, not as CKK_DES3.
  EXPECT_EQ(type.UlongOf(0), static_cast<CK_ULONG>(CKK_DES2));
  // A key without an algorithm is found by its handle but treated like an unknown one.
  EXPECT_EQ(GetSymKeyAttribute(&m_token, kSecret + 2, type.data(), type.size()), kHandleInvalid);
  EXPECT_EQ(GetSymKeyAttribute(&m_token, 77, type.data(), type.size()), kHandleInvalid);
}

}  // namespace
