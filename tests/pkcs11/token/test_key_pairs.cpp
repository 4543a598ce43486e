// Key-pair generation through the token object from PKCS#11 templates,
// against simulated tokens; every new key signs for OpenSSL.
#include "TokenBed.h"
#include "../attrs/P11Template.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <zimo/test/DerBuilder.h>
#include <zimo/test/OsslOracle.h>

using namespace zimo::p11;
using zimo::test::CP11Template;
using zimo::test::CTokenTest;
using Bytes = std::vector<BYTE>;

namespace {

// Token identities are picked by a family byte named after a symmetric cipher: this one for the
// RSA tests, ZI_ALG_SM4 for the SM2 tests. Envelope() also encrypts with two-key triple DES.
constexpr BYTE kRsaFamily = ZI_ALG_3DES_2KEY;

// One generation run: what goes into the templates and the mechanism, plus the key spec the
// resulting handles must carry.
struct SGenCase {
  // Becomes the last part of the test's name through the generator lambda, so it must be unique in
  // the suite and hold only letters, digits and underscores.
  const char* pszName;
  BYTE byFamily;
  CK_MECHANISM_TYPE ulMechanism;
  CK_KEY_TYPE ulKeyType;
  CK_ATTRIBUTE_TYPE ulBitsType;
  CK_ULONG ulBits;
  // Container name, '#', then the pair's number: "#1" goes with the signature spec and "#2" with
  // the exchange spec. The number is not the spec value seen in a handle, where an exchange
  // private key shows as 0x31.
  const char* pszId;
  // Expected value, never passed to the token object. It must agree with the suffix of pszId,
  // which is what selects the spec.
  DWORD dwSpec;
};

class KeyPairs : public CTokenTest, public ::testing::WithParamInterface<SGenCase> {
 protected:
  // Fills both templates for one pair. A null pszPriId gives both halves the same CKA_ID, as a
  // valid request needs; the refusal test passes a different one to make the halves disagree. The
  // bit length goes into the public template alone.
  static void Templates(const SGenCase& c, CP11Template* pPub, CP11Template* pPri, const char* pszPriId = nullptr) {
    pPub->Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, c.ulKeyType).Bool(CKA_TOKEN, true);
    pPub->Ulong(c.ulBitsType, c.ulBits).Text(CKA_ID, c.pszId);
    pPri->Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, c.ulKeyType).Bool(CKA_TOKEN, true);
    pPri->Bool(CKA_PRIVATE, true).Text(CKA_ID, pszPriId != nullptr ? pszPriId : c.pszId);
  }
};

TEST_P(KeyPairs, GeneratedPairSignsForOpenSsl) {
  const SGenCase& c = GetParam();
  AddToken(Identity(c.byFamily));
  ASSERT_EQ(OpenTokenHandle(), S_OK);
  m_prompt.pins = {zimo::test::kTokenUserPin};
  CP11Template pub, pri;
  Templates(c, &pub, &pri);
  CK_MECHANISM mechanism{c.ulMechanism, nullptr, 0};
  CK_OBJECT_HANDLE hPub = 0, hPri = 0;
  ASSERT_EQ(m_pToken->GenerateKeyPairByAttributes(&mechanism, pub.data(), pub.size(), pri.data(), pri.size(), &hPub,
                                                  &hPri),
            S_OK);
  // Bits 16 to 19 of a handle hold the key spec and bits 20 to 23 the object class, 2 for a public
  // and 3 for a private key. A signature public key therefore reads as 0x20 | P11_AT_SIGNATURE.
  EXPECT_EQ((hPub >> 16) & 0xFF, 0x20u | c.dwSpec);
  EXPECT_EQ((hPri >> 16) & 0xFF, 0x30u | c.dwSpec);
  EXPECT_TRUE(m_pToken->IsObjectHandleIDValid(hPub, nullptr, nullptr));
  EXPECT_TRUE(m_pToken->IsObjectHandleIDValid(hPri, nullptr, nullptr));
  // A new token starts with no container, so the one counted here was made by the generation call
  // itself from the name in CKA_ID.
  EXPECT_EQ(Status().cContainers, 1u);
  P11PublicKey key;
  ASSERT_EQ(m_pToken->ExportPubKey(hPub, &key), S_OK);
  const Bytes msg(200, 0x5A);
  Bytes sig;
  if (c.ulKeyType == CKK_SM2) {
    ASSERT_EQ(m_pToken->PriKeySignData(hPri, P11_CALG_SM3, msg, &sig), S_OK);
    // The SM2 verifier takes the public point as x followed by y, without a leading format byte.
    Bytes xy = key.x;
    xy.insert(xy.end(), key.y.begin(), key.y.end());
    EXPECT_TRUE(zimo::test::OsslSm2VerifiesRaw(xy, msg, sig));
  } else {
    // Fatal on purpose: the copy below goes into the fixed array rec.Modulus, so a modulus of
    // unexpected size must stop the test first. For 2048 bits the size is 256 bytes.
    ASSERT_EQ(key.modulus.size() * 8, c.ulBits);
    ASSERT_EQ(m_pToken->PriKeySignData(hPri, P11_CALG_SHA_256, msg, &sig), S_OK);
    ZI_RSA_PUBLIC_KEY rec{};
    // The record keeps the number at the start of its array with the length beside it, so the rest
    // of the zeroed array is left alone.
    std::copy(key.modulus.begin(), key.modulus.end(), rec.Modulus);
    rec.ModulusLen = static_cast<DWORD>(key.modulus.size());
    std::copy(key.exponent.begin(), key.exponent.end(), rec.PublicExponent);
    rec.PublicExponentLen = static_cast<DWORD>(key.exponent.size());
    EXPECT_TRUE(zimo::test::OsslRsaVerifies(rec, ZI_ALG_SHA256, msg, sig));
  }
  // The handles name the same objects after the list is read again.
  ASSERT_EQ(m_pToken->LoadContainerInfo(), S_OK);
  EXPECT_TRUE(m_pToken->IsObjectHandleIDValid(hPri, nullptr, nullptr));
}

// Both algorithms run with both specs, so a mix-up of "#1" and "#2" shows for RSA as well as SM2.
// When adding a row, keep the family, mechanism, key type and bits attribute of one algorithm
// together.
INSTANTIATE_TEST_SUITE_P(
    Algorithms, KeyPairs,
    ::testing::Values(SGenCase{"Rsa2048Signature", kRsaFamily, CKM_RSA_PKCS_KEY_PAIR_GEN, CKK_RSA, CKA_MODULUS_BITS,
                               2048, "c1#1", P11_AT_SIGNATURE},
                      SGenCase{"Rsa2048Exchange", kRsaFamily, CKM_RSA_PKCS_KEY_PAIR_GEN, CKK_RSA, CKA_MODULUS_BITS,
                               2048, "c1#2", P11_AT_KEYEXCHANGE},
                      SGenCase{"Sm2Signature", ZI_ALG_SM4, CKM_SM2_KEY_PAIR_GEN, CKK_SM2, CKA_SM2_BITS_LENGTH, 256,
                               "c1#1", P11_AT_SIGNATURE},
                      SGenCase{"Sm2Exchange", ZI_ALG_SM4, CKM_SM2_KEY_PAIR_GEN, CKK_SM2, CKA_SM2_BITS_LENGTH, 256,
                               "c1#2", P11_AT_KEYEXCHANGE}),
    [](const ::testing::TestParamInfo<SGenCase>& info) { return std::string(info.param.pszName); });

// TEST_P and TEST_F cannot share a suite, hence a class of its own that still reaches Templates().
// GetParam() has no value in these tests, so each builds its own SGenCase.
class KeyPairFailures : public KeyPairs {};

TEST_F(KeyPairFailures, AFailedGenerationRemovesOnlyTheContainerItMade) {
  const SGenCase c{"", ZI_ALG_SM4, CKM_SM2_KEY_PAIR_GEN, CKK_SM2, CKA_SM2_BITS_LENGTH, 256, "new#1", P11_AT_SIGNATURE};
  AddToken(Identity(c.byFamily));
  // Another program's container, still empty, and one with a key.
  ASSERT_EQ(OtherVerify(), S_OK);
  // Made through the other connection and left without keys, so after a failed generation it looks
  // just like a container the call had created. Emptiness alone must not be the reason for
  // removing one.
  ASSERT_EQ(CreateContainer(Other(), "theirs"), S_OK);
  MakeKeyContainer("keyed", ZI_KEY_SIGNATURE, ZI_ALG_SM2);
  ASSERT_EQ(OpenTokenHandle(), S_OK);
  m_prompt.pins = {zimo::test::kTokenUserPin};
  // The PIN is checked before any status is injected, so the login is over when the failure is set
  // up and the generation is what meets it.
  ASSERT_EQ(m_pToken->CheckUserPIN(), S_OK);
  CK_MECHANISM mechanism{c.ulMechanism, nullptr, 0};
  CK_OBJECT_HANDLE hPub = 0, hPri = 0;
  for (const char* pszId : {"new#1", "theirs#1"}) {
    // Set again for each id, so both passes fail in the same way: first with a container the call
    // has to create, then with one that was there already.
    ASSERT_TRUE(s_pServer->InjectStatus(m_token.dwIndex, 0x70, 0x6A84, 1));  // the token is full
    CP11Template pub, pri;
    SGenCase named = c;
    named.pszId = pszId;
    Templates(named, &pub, &pri);
    EXPECT_NE(m_pToken->GenerateKeyPairByAttributes(&mechanism, pub.data(), pub.size(), pri.data(), pri.size(), &hPub,
                                                    &hPri),
              S_OK)
        << pszId;
  }
  // The two are "theirs" and "keyed". A leftover "new" would make three and a removed "theirs"
  // would leave one, but both mistakes together would again give two, which is why "theirs" is
  // also read by name below.
  EXPECT_EQ(Status().cContainers, 2u) << "the new container stayed, or another program's went";
  IDeviceOperator* pOther = Other();
  ZI_CONTAINER record{};
  std::strcpy(record.Name, "theirs");
  // The length of "theirs" without its terminating zero; it has to change with the name.
  record.ContainerHeader.NameLen = 6;
  EXPECT_EQ(ReadContainer(pOther, &record), S_OK);
}

TEST_F(KeyPairFailures, TemplatesThatDisagreeAreRefusedBeforeTheToken) {
  const SGenCase c{"", ZI_ALG_SM4, CKM_SM2_KEY_PAIR_GEN, CKK_SM2, CKA_SM2_BITS_LENGTH, 256, "c1#1", P11_AT_SIGNATURE};
  AddToken(Identity(c.byFamily));
  ASSERT_EQ(OpenTokenHandle(), S_OK);
  // Taken after the token is opened, so that the traffic of opening it does not count. An
  // unchanged value at the end shows that the refusals came from the templates and the mechanism,
  // with nothing sent.
  const std::uint32_t dwBefore = Status().dwNextSeq;
  CK_OBJECT_HANDLE hPub = 0, hPri = 0;
  // Both id mismatches share one code and the wrong mechanism has another. The exact HRESULT is
  // compared because a bare failure would not show that the intended check refused.
  struct {
    const char* pszPriId;
    CK_MECHANISM_TYPE ulMechanism;
    HRESULT hr;
  } const kCases[] = {
      {"c1#2", CKM_SM2_KEY_PAIR_GEN, static_cast<HRESULT>(0x800700D1u)},   // another key spec
      {"c2#1", CKM_SM2_KEY_PAIR_GEN, static_cast<HRESULT>(0x800700D1u)},   // another container
      {"c1#1", CKM_RSA_PKCS, static_cast<HRESULT>(0x80070070u)},           // not a generation mechanism
  };
  for (const auto& k : kCases) {
    CP11Template pub, pri;
    // The public half keeps "c1#1" in every case, so "c1#2" differs in the spec alone and "c2#1"
    // in the container alone. The last case has matching ids, which leaves the mechanism as the
    // reason for refusal.
    Templates(c, &pub, &pri, k.pszPriId);
    CK_MECHANISM mechanism{k.ulMechanism, nullptr, 0};
    EXPECT_EQ(m_pToken->GenerateKeyPairByAttributes(&mechanism, pub.data(), pub.size(), pri.data(), pri.size(), &hPub,
                                                    &hPri),
              k.hr)
        << k.pszPriId;
  }
  EXPECT_EQ(Status().dwNextSeq, dwBefore);
  EXPECT_EQ(Status().cContainers, 0u);
}

}  // namespace

namespace {

// ---------------------------------------------------------------- unwrapping

using zimo::test::Der;

// The children must already be complete DER elements; they are joined in order and get one outer
// tag and length.
Bytes Sequence(const std::vector<Bytes>& children) {
  Bytes content;
  for (const Bytes& c : children) content.insert(content.end(), c.begin(), c.end());
  return Der(0x30, content);
}

class Unwrap : public CTokenTest {
 protected:
  // An RSA token whose container "u" holds a signature and an exchange
  // RSA-2048 pair; the exchange private key is the unwrapping key.
  void SetUp() override {
    CTokenTest::SetUp();
    AddToken(Identity(kRsaFamily));
    MakeKeyContainer("u", ZI_KEY_SIGNATURE, ZI_ALG_RSA2048);
    CAsymKeyObject* pKey = nullptr;
    // The container must exist before this second pair can go into it, and both pairs must exist
    // before OpenTokenHandle(), after which the container is looked up by name.
    ASSERT_EQ(GenerateKeyPair(Other(), "u", ZI_KEY_EXCHANGE, ZI_ALG_RSA2048, &pKey), S_OK);
    ReleaseKey(&pKey);
    ASSERT_EQ(OpenTokenHandle(), S_OK);
    m_prompt.pins = {zimo::test::kTokenUserPin};
    const ContainerEntry* pEntry = m_pToken->FindContainerByName("u");
    ASSERT_NE(pEntry, nullptr);
    // Handles are put together from class, spec and the container's object id instead of being
    // searched for, so the tests do not depend on object enumeration.
    ASSERT_EQ(m_pToken->ConstructObjectHandleID(CKO_PRIVATE_KEY, P11_AT_KEYEXCHANGE, pEntry->wObjectId, &m_hUnwrap),
              S_OK);
    ASSERT_EQ(m_pToken->ConstructObjectHandleID(CKO_PRIVATE_KEY, P11_AT_SIGNATURE, pEntry->wObjectId, &m_hSign), S_OK);
    CK_OBJECT_HANDLE hPub = 0;
    ASSERT_EQ(m_pToken->ConstructObjectHandleID(CKO_PUBLIC_KEY, P11_AT_KEYEXCHANGE, pEntry->wObjectId, &hPub), S_OK);
    ASSERT_EQ(m_pToken->ExportPubKey(hPub, &m_wrapping), S_OK);
    m_template.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_TOKEN, true);
    // "u#2" is the exchange pair, the same one whose private key opens the envelope. A successful
    // unwrap therefore replaces the key that was used for it.
    m_template.Bool(CKA_PRIVATE, true).Text(CKA_ID, "u#2");
  }

  // The envelope of a new RSA-2048 key pair: a 16-byte triple-DES key
  // encrypted to the wrapping key, and N | D | E under it in ECB.
  Bytes Envelope(std::size_t nChildren, P11PublicKey* pNew) {
    // The getters allocate each BIGNUM because the pointers start as null, so all three are freed
    // here, the private exponent with a wipe.
    EVP_PKEY* pkey = EVP_RSA_gen(2048);
    BIGNUM *n = nullptr, *e = nullptr, *d = nullptr;
    EVP_PKEY_get_bn_param(pkey, "n", &n);
    EVP_PKEY_get_bn_param(pkey, "e", &e);
    EVP_PKEY_get_bn_param(pkey, "d", &d);
    // Three fields of 256 bytes: N at 0, D at 256 and E at 512. The total of 768 is a multiple of
    // the 8-byte DES block, so no padding is needed.
    Bytes block(768, 0);
    BN_bn2binpad(n, block.data(), 256);
    // Padding on the left matters: D can come out shorter than 256 bytes, and without leading
    // zeros its digits would be shifted within the field.
    BN_bn2binpad(d, block.data() + 256, 256);
    pNew->modulus.assign(block.begin(), block.begin() + 256);
    pNew->exponent.resize(BN_num_bytes(e));
    BN_bn2bin(e, pNew->exponent.data());
    // E sits at the start of its field, unlike D. The usual 65537 is the three bytes 01 00 01 at
    // 512 to 514, followed by 253 zeros.
    std::copy(pNew->exponent.begin(), pNew->exponent.end(), block.begin() + 512);
    BN_free(n);
    BN_free(e);
    BN_clear_free(d);
    EVP_PKEY_free(pkey);

    const Bytes symKey(16, 0x3C);
    ZI_RSA_PUBLIC_KEY rec{};
    std::copy(m_wrapping.modulus.begin(), m_wrapping.modulus.end(), rec.Modulus);
    rec.ModulusLen = static_cast<DWORD>(m_wrapping.modulus.size());
    std::copy(m_wrapping.exponent.begin(), m_wrapping.exponent.end(), rec.PublicExponent);
    rec.PublicExponentLen = static_cast<DWORD>(m_wrapping.exponent.size());
    const Bytes encSym = zimo::test::OsslRsaEncrypt(rec, symKey);
    Bytes encPri(block.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int nOut = 0, nFinal = 0;
    EVP_EncryptInit_ex(ctx, EVP_des_ede_ecb(), nullptr, symKey.data(), nullptr);
    // Has to follow the init call. With padding left on, OpenSSL would add a whole block and write
    // 776 bytes into the 768 of encPri.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, encPri.data(), &nOut, block.data(), static_cast<int>(block.size()));
    EVP_EncryptFinal_ex(ctx, encPri.data() + nOut, &nFinal);
    EVP_CIPHER_CTX_free(ctx);
    // The two OCTET STRINGs stay last whatever nChildren is. Asking for four drops the leading
    // INTEGER and asking for six puts a NULL in front, so those envelopes are well-formed DER with
    // the wrong number of children.
    std::vector<Bytes> children = {Der(0x02, {1}), Der(0x06, {0x2A, 0x03}), Der(0x05, {}), Der(0x04, encSym),
                                   Der(0x04, encPri)};
    while (children.size() > nChildren) children.erase(children.begin());
    while (children.size() < nChildren) children.insert(children.begin(), Der(0x05, {}));
    return Sequence(children);
  }

  CK_OBJECT_HANDLE m_hUnwrap = 0;
  CK_OBJECT_HANDLE m_hSign = 0;
  // Public half of the exchange pair as it was in SetUp(); Envelope() encrypts the symmetric key
  // to it.
  P11PublicKey m_wrapping;
  CP11Template m_template;
};

TEST_F(Unwrap, AnRsaEnvelopeBecomesTheExchangePairAndSignsForOpenSsl) {
  P11PublicKey fresh;
  const Bytes envelope = Envelope(5, &fresh);
  CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
  CK_OBJECT_HANDLE hKey = 0;
  ASSERT_EQ(m_pToken->UnWrapKey(&mechanism, m_hUnwrap, envelope.data(), static_cast<CK_ULONG>(envelope.size()),
                                m_template.data(), m_template.size(), &hKey),
            S_OK);
  EXPECT_EQ((hKey >> 16) & 0xFF, 0x31u);
  const Bytes msg(100, 0x11);
  Bytes sig;
  // Either pair of a double container signs, as its CKA_SIGN says.
  ASSERT_EQ(m_pToken->PriKeySignData(hKey, P11_CALG_SHA_256, msg, &sig), S_OK);
  // The digest is of the same msg, so a signature made from the hash can be verified against the
  // message below.
  Bytes digest(32);
  unsigned nDigest = 0;
  EVP_Digest(msg.data(), msg.size(), digest.data(), &nDigest, EVP_sha256(), nullptr);
  // Names the key by container and spec instead of by handle. Its result takes the place of the
  // earlier one in sig, so this is the signature OpenSSL checks.
  ASSERT_EQ(m_pToken->PriKeySignHash("u", P11_AT_KEYEXCHANGE, P11_CALG_SHA_256, digest, &sig), S_OK);
  ZI_RSA_PUBLIC_KEY rec{};
  // The verifying key is the one generated inside Envelope(), so a signature by the pair that was
  // in the container before would fail here.
  std::copy(fresh.modulus.begin(), fresh.modulus.end(), rec.Modulus);
  rec.ModulusLen = 256;
  std::copy(fresh.exponent.begin(), fresh.exponent.end(), rec.PublicExponent);
  rec.PublicExponentLen = static_cast<DWORD>(fresh.exponent.size());
  EXPECT_TRUE(zimo::test::OsslRsaVerifies(rec, ZI_ALG_SHA256, msg, sig));
}

TEST_F(Unwrap, WrongEnvelopesKeysAndMechanismsAreRefused) {
  P11PublicKey fresh;
  CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
  CK_MECHANISM sm2{CKM_SM2_CRYPT, nullptr, 0};
  const Bytes good = Envelope(5, &fresh);
  // Each row departs from the successful call in one respect. The other-slot handle keeps the low
  // 24 bits, that is class, spec and object id, and changes the top byte to 7.
  struct {
    const char* pszName;
    CK_MECHANISM* pMechanism;
    CK_OBJECT_HANDLE hKey;
    Bytes wrapped;
  } const kCases[] = {
      {"four children", &rsa, m_hUnwrap, Envelope(4, &fresh)},
      {"six children", &rsa, m_hUnwrap, Envelope(6, &fresh)},
      {"signature key", &rsa, m_hSign, good},
      {"no key", &rsa, 0, good},
      {"another slot's key", &rsa, (m_hUnwrap & 0x00FFFFFFu) | 0x07000000u, good},
      {"SM2 mechanism", &sm2, m_hUnwrap, good},
  };
  const auto before = Status();
  for (const auto& c : kCases) {
    CK_OBJECT_HANDLE hKey = 0;
    EXPECT_NE(m_pToken->UnWrapKey(c.pMechanism, c.hKey, c.wrapped.data(), static_cast<CK_ULONG>(c.wrapped.size()),
                                  m_template.data(), m_template.size(), &hKey),
              S_OK)
        << c.pszName;
    // A refused call must leave the caller's handle as it was, so a stale or half-made object
    // cannot be mistaken for a key.
    EXPECT_EQ(hKey, 0u) << c.pszName;
  }
  EXPECT_EQ(Status().cKeyPairs, before.cKeyPairs);
}

// One element of DER at *pPos: its tag and content; false when malformed.
bool ReadDer(const Bytes& der, std::size_t* pPos, BYTE* pbyTag, Bytes* pContent) {
  // Works on a copy of the position, so *pPos moves only on success. The tag, however, may already
  // be written when a later check fails.
  std::size_t p = *pPos;
  if (p + 2 > der.size()) return false;
  *pbyTag = der[p++];
  std::size_t n = der[p++];
  // Long form: the low seven bits count the length bytes that follow. 81 80 means 128 and 82 01 00
  // means 256. A count of zero, the indefinite form, is refused, as is one above two, so n stays
  // at or below 65535.
  if (n & 0x80) {
    const std::size_t nBytes = n & 0x7F;
    if (nBytes == 0 || nBytes > 2 || p + nBytes > der.size()) return false;
    n = 0;
    for (std::size_t i = 0; i < nBytes; ++i) n = (n << 8) | der[p++];
  }
  // Bytes after the element are no error; they are left for the next call, which is how the parts
  // of a SEQUENCE are read one after another.
  if (p + n > der.size()) return false;
  pContent->assign(der.begin() + p, der.begin() + p + n);
  *pPos = p + n;
  return true;
}

// OpenSSL's SM2 cipher text (SEQUENCE of x, y, C3, C2) as x || y || C2 || C3.
Bytes Sm2RawFromDer(const Bytes& der) {
  std::size_t pos = 0;
  BYTE byTag = 0;
  Bytes seq;
  // Malformed input gives an empty result, which Wrap() catches by its size check.
  if (!ReadDer(der, &pos, &byTag, &seq) || byTag != 0x30) return {};
  Bytes parts[4];
  // From here the position counts within the content of the SEQUENCE, no longer within der.
  pos = 0;
  for (Bytes& part : parts) {
    if (!ReadDer(seq, &pos, &byTag, &part)) return {};
  }
  Bytes raw;
  for (int i = 0; i < 2; ++i) {
    // DER integers vary in length, raw coordinates do not. A 33-byte value with a leading zero,
    // added when the top bit is set, loses that byte; a 31-byte value gets one zero in front.
    Bytes coord = parts[i];
    while (coord.size() > 32 && coord.front() == 0) coord.erase(coord.begin());
    // Also keeps the subtraction in the next line from wrapping around, since both sizes are
    // unsigned.
    if (coord.size() > 32) return {};
    raw.insert(raw.end(), 32 - coord.size(), 0);
    raw.insert(raw.end(), coord.begin(), coord.end());
  }
  raw.insert(raw.end(), parts[3].begin(), parts[3].end());  // C2
  raw.insert(raw.end(), parts[2].begin(), parts[2].end());  // C3
  return raw;
}

class Sm2Unwrap : public CTokenTest {
 protected:
  // An SM2 token whose container "s" holds a signature and an exchange
  // pair; the exchange private key is the unwrapping key.
  void SetUp() override {
    CTokenTest::SetUp();
    AddToken(Identity(ZI_ALG_SM4));
    MakeKeyContainer("s", ZI_KEY_SIGNATURE, ZI_ALG_SM2);
    CAsymKeyObject* pKey = nullptr;
    ASSERT_EQ(GenerateKeyPair(Other(), "s", ZI_KEY_EXCHANGE, ZI_ALG_SM2, &pKey), S_OK);
    ReleaseKey(&pKey);
    ASSERT_EQ(OpenTokenHandle(), S_OK);
    m_prompt.pins = {zimo::test::kTokenUserPin};
    const ContainerEntry* pEntry = m_pToken->FindContainerByName("s");
    ASSERT_NE(pEntry, nullptr);
    const WORD wId = pEntry->wObjectId;
    ASSERT_EQ(m_pToken->ConstructObjectHandleID(CKO_PRIVATE_KEY, P11_AT_KEYEXCHANGE, wId, &m_hUnwrap), S_OK);
    // Kept so that a test can show this handle goes stale once the pair is replaced.
    ASSERT_EQ(m_pToken->ConstructObjectHandleID(CKO_PUBLIC_KEY, P11_AT_KEYEXCHANGE, wId, &m_hExchPub), S_OK);
    CK_OBJECT_HANDLE hSignPub = 0;
    ASSERT_EQ(m_pToken->ConstructObjectHandleID(CKO_PUBLIC_KEY, P11_AT_SIGNATURE, wId, &hSignPub), S_OK);
    ASSERT_EQ(m_pToken->ExportPubKey(m_hExchPub, &m_exch), S_OK);
    ASSERT_EQ(m_pToken->ExportPubKey(hSignPub, &m_sign), S_OK);
    m_template.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, CKK_SM2).Bool(CKA_TOKEN, true);
    m_template.Bool(CKA_PRIVATE, true).Text(CKA_ID, "s#2");
    // The key pair to bring in, made by OpenSSL.
    m_pFresh = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    ASSERT_NE(m_pFresh, nullptr);
    BIGNUM* d = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(m_pFresh, OSSL_PKEY_PARAM_PRIV_KEY, &d), 1);
    // The raw private key is wrapped at a fixed 32 bytes, so a smaller number keeps its leading
    // zeros.
    m_d.resize(32);
    BN_bn2binpad(d, m_d.data(), 32);
    BN_clear_free(d);
    Bytes point(65);
    std::size_t nPoint = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(m_pFresh, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &nPoint), 1);
    // The point comes uncompressed as 04, x, y; dropping the first of its 65 bytes leaves the form
    // compared with an exported key.
    m_freshXY.assign(point.begin() + 1, point.end());
  }
  void TearDown() override {
    // Runs even when SetUp() stopped early; freeing a null key is allowed, which is why m_pFresh
    // starts as null.
    EVP_PKEY_free(m_pFresh);
    CTokenTest::TearDown();
  }

  // d encrypted by OpenSSL to the key X || Y, as x || y || C2 || C3.
  Bytes Wrap(const P11PublicKey& to, const Bytes& plain) {
    Bytes xy = to.x;
    xy.insert(xy.end(), to.y.begin(), to.y.end());
    EVP_PKEY* pkey = zimo::test::OsslSm2Key(xy.data(), nullptr);
    Bytes der;
    EXPECT_TRUE(zimo::test::OsslSm2Crypt(pkey, true, plain, &der));
    EVP_PKEY_free(pkey);
    const Bytes raw = Sm2RawFromDer(der);
    // 64 bytes of point, 32 of C3 and as many of C2 as there was plain text: 128 for a 32-byte
    // key. An EXPECT is used because ASSERT macros need a function returning void.
    EXPECT_EQ(raw.size(), 64 + 32 + plain.size());
    return raw;
  }

  HRESULT Unwrap(const Bytes& wrapped, CK_OBJECT_HANDLE* phKey) {
    CK_MECHANISM mechanism{CKM_SM2_CRYPT, nullptr, 0};
    return m_pToken->UnWrapKey(&mechanism, m_hUnwrap, wrapped.data(), static_cast<CK_ULONG>(wrapped.size()),
                               m_template.data(), m_template.size(), phKey);
  }

  CK_OBJECT_HANDLE m_hUnwrap = 0;
  CK_OBJECT_HANDLE m_hExchPub = 0;
  P11PublicKey m_exch;
  P11PublicKey m_sign;
  CP11Template m_template;
  EVP_PKEY* m_pFresh = nullptr;
  Bytes m_d;
  Bytes m_freshXY;
};

TEST_F(Sm2Unwrap, AnOpenSslLeafBecomesTheExchangePairAndSignsForOpenSsl) {
  CK_OBJECT_HANDLE hKey = 0;
  // Where the RSA envelope is a SEQUENCE, this one is a single OCTET STRING: 04 81 80 and then the
  // 128 raw bytes.
  ASSERT_EQ(Unwrap(Der(0x04, Wrap(m_exch, m_d)), &hKey), S_OK);
  EXPECT_EQ((hKey >> 16) & 0xFF, 0x31u);
  // The pair brought in is another object than the one it replaced: the
  // old pair's handles name nothing, the new one's public key is the
  // brought-in key.
  P11PublicKey now;
  EXPECT_EQ(m_pToken->ExportPubKey(m_hExchPub, &now), P11_E_OBJECT_HANDLE_INVALID);
  EXPECT_NE(hKey, m_hUnwrap);
  // Swaps the class nibble from 3 to 2 and keeps slot, spec and id, so 0x31 in that byte becomes
  // 0x21. Both halves of a pair share the remaining bits.
  const CK_OBJECT_HANDLE hNewPub = (hKey & ~static_cast<CK_OBJECT_HANDLE>(0xF00000)) | (CKO_PUBLIC_KEY << 20);
  ASSERT_EQ(m_pToken->ExportPubKey(hNewPub, &now), S_OK);
  Bytes nowXY = now.x;
  nowXY.insert(nowXY.end(), now.y.begin(), now.y.end());
  EXPECT_EQ(nowXY, m_freshXY);
  // Any fixed 32 bytes will do, since the token signs them as a finished digest and OpenSSL
  // verifies the same bytes without hashing.
  Bytes e(32);
  for (std::size_t i = 0; i < e.size(); ++i) e[i] = static_cast<BYTE>(0x5A ^ i);
  Bytes sig;
  ASSERT_EQ(m_pToken->PriKeySignHash("s", P11_AT_KEYEXCHANGE, P11_CALG_SM2_SIGN, e, &sig), S_OK);
  ASSERT_EQ(sig.size(), 64u);
  ECDSA_SIG* pSig = ECDSA_SIG_new();
  // The token returns r and s as 32 bytes each, while EVP_PKEY_verify wants them in DER. set0
  // hands both numbers over to pSig, so freeing pSig frees them too.
  ECDSA_SIG_set0(pSig, BN_bin2bn(sig.data(), 32, nullptr), BN_bin2bn(sig.data() + 32, 32, nullptr));
  unsigned char* pDer = nullptr;
  const int nDer = i2d_ECDSA_SIG(pSig, &pDer);
  ECDSA_SIG_free(pSig);
  // An encoding error is reported as a negative length; clamping it gives an empty signature that
  // fails to verify instead of a reversed range.
  const Bytes derSig(pDer, pDer + std::max(nDer, 0));
  OPENSSL_free(pDer);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(m_pFresh, nullptr);
  EXPECT_TRUE(ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
              EVP_PKEY_verify(ctx, derSig.data(), derSig.size(), e.data(), e.size()) == 1);
  EVP_PKEY_CTX_free(ctx);
}

TEST_F(Sm2Unwrap, LeavesTheTokenCannotOpenAreRefused) {
  const Bytes raw = Wrap(m_exch, m_d);
  // raw is 64 bytes of point, C2 at 64 to 95 and C3 at 96 to 127. C2 and C3 are equally long here,
  // so swapping them keeps the length and leaves the order as the sole difference.
  Bytes c3First(raw.begin(), raw.begin() + 64);
  c3First.insert(c3First.end(), raw.end() - 32, raw.end());
  c3First.insert(c3First.end(), raw.begin() + 64, raw.end() - 32);
  Bytes der;
  {
    Bytes xy = m_exch.x;
    xy.insert(xy.end(), m_exch.y.begin(), m_exch.y.end());
    EVP_PKEY* pkey = zimo::test::OsslSm2Key(xy.data(), nullptr);
    ASSERT_TRUE(zimo::test::OsslSm2Crypt(pkey, true, m_d, &der));
    EVP_PKEY_free(pkey);
  }
  const struct {
    const char* pszWhat;
    Bytes wrapped;
  } kCases[] = {
      {"OpenSSL's SEQUENCE as it stands", der},
      {"C3 before C2", Der(0x04, c3First)},
      {"to the signature key", Der(0x04, Wrap(m_sign, m_d))},
      {"a leaf of another length", Der(0x04, Wrap(m_exch, Bytes(31, 7)))},
      {"not DER", raw},
  };
  for (const auto& c : kCases) {
    CK_OBJECT_HANDLE hKey = 0;
    EXPECT_NE(Unwrap(c.wrapped, &hKey), S_OK) << c.pszWhat;
    EXPECT_EQ(hKey, 0u) << c.pszWhat;
  }
  // The token still holds the pair it had. A refusal that came after the
  // import went out may have cost the old handles (the token might have
  // made a pair and its answer been lost), so the pair is read as the list
  // hands it out now.
  ASSERT_EQ(m_pToken->LoadContainerInfo(), S_OK);
  const ContainerEntry* const pEntry = m_pToken->FindContainerByName("s");
  ASSERT_NE(pEntry, nullptr);
  CK_OBJECT_HANDLE hPub = 0;
  // Uses the pair's own id where SetUp() used the container's wObjectId, because a replaced pair
  // is a new object and its id need not be the one it had at the start.
  ASSERT_EQ(m_pToken->ConstructObjectHandleID(CKO_PUBLIC_KEY, P11_AT_KEYEXCHANGE, pEntry->PairId(P11_AT_KEYEXCHANGE),
                                              &hPub),
            S_OK);
  P11PublicKey now;
  ASSERT_EQ(m_pToken->ExportPubKey(hPub, &now), S_OK);
  // Compared with the key exported in SetUp(), so a pair brought in by one of the refused leaves
  // would show up here.
  EXPECT_EQ(now.x, m_exch.x);
}

}  // namespace
