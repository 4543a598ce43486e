// The session operations over the real token layer and a simulated token:
// every signature, single-part and multi-part, checked by OpenSSL with the
// exported public key; decryption on the token of what OpenSSL encrypted;
// the module's own encryption and verification; what a cancelled PIN
// dialog gives.
#include "../SignMechanismOracle.h"
#include "../token/TokenBed.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <zimo/ZiAlgorithms.h>
#include <zimo/pkcs11/ops/CryptoMechanisms.h>
#include <zimo/pkcs11/ops/SessionCrypto.h>
#include <zimo/pkcs11/ops/TokenCryptoSource.h>
#include <zimo/test/OsslCiphers.h>
#include <zimo/test/OsslOracle.h>

#include <optional>

using namespace zimo::p11;
using namespace zimo::p11::ops;
using Bytes = std::vector<BYTE>;

namespace {

// Puts a PKCS#11 return code in the HRESULT form the session operations return, so an expected
// error compares directly with a call's result.
constexpr HRESULT Rv(CK_RV rv) { return P11Hr(rv); }

// Byte i is bySeed + 7 * i modulo 256, so Pattern(32, 0x61) starts 61 68 6F. As 7 is odd, 256
// bytes in a row all differ, and a lost or swapped 100-byte chunk changes the data.
Bytes Pattern(std::size_t n, BYTE bySeed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<BYTE>(bySeed + i * 7);
  return out;
}

using zimo::test::OsslDigest;
using zimo::test::RsaRecord;

// PKCS#1 v1.5 over the message with the digest pszMd (OpenSSL names it).
bool OsslRsaVerifiesMessage(const P11PublicKey& key, const char* pszMd, const Bytes& msg, const Bytes& sig) {
  EVP_PKEY* pkey = zimo::test::OsslRsaKey(RsaRecord(key));
  EVP_MD* pMd = EVP_MD_fetch(nullptr, pszMd, nullptr);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // The null tests come first, so a key or digest that could not be made gives false. Each result
  // is compared with 1 because OpenSSL reports some errors as negative numbers, which a plain
  // truth test would take for success.
  const bool ok = pkey != nullptr && pMd != nullptr && EVP_DigestVerifyInit(md, nullptr, pMd, nullptr, pkey) == 1 &&
                  EVP_DigestVerify(md, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_MD_free(pMd);
  EVP_PKEY_free(pkey);
  return ok;
}

// PKCS#1 v1.5 over the input as it stands (no DigestInfo).
bool OsslRsaVerifiesRaw(const P11PublicKey& key, const Bytes& input, const Bytes& sig) {
  EVP_PKEY* pkey = zimo::test::OsslRsaKey(RsaRecord(key));
  EVP_PKEY_CTX* ctx = pkey != nullptr ? EVP_PKEY_CTX_new(pkey, nullptr) : nullptr;
  // No signature digest is set on the context, so OpenSSL takes input as the whole padded content
  // and neither hashes it nor expects a DigestInfo around it.
  const bool ok = ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_verify(ctx, sig.data(), sig.size(), input.data(), input.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

// Fixture holding one token with one key pair and one session. A test calls Prepare first; the
// helpers then run whole operations through CSessionCrypto with the handles, source and session
// entry kept here.
class SessionTokenCrypto : public zimo::test::CTokenTest {
 protected:
  void Prepare(BYTE byFamily, BYTE byAlg, BYTE byKeySpec = ZI_KEY_SIGNATURE) {
    AddToken(Identity(byFamily));
    MakeKeyContainer("c1#1", byKeySpec, byAlg);
    ASSERT_EQ(OpenTokenHandle(), S_OK);
    const ContainerEntry* pEntry = m_pToken->FindContainerByName("c1#1");
    ASSERT_NE(pEntry, nullptr);
    // Both handles are built from the same key spec and object ID and differ only in object class,
    // so they name the two halves of one pair. What m_hPrivate signs, m_hPublic must verify.
    ASSERT_EQ(m_pToken->ConstructObjectHandleID(CKO_PRIVATE_KEY, byKeySpec, pEntry->wObjectId, &m_hPrivate), S_OK);
    ASSERT_EQ(m_pToken->ConstructObjectHandleID(CKO_PUBLIC_KEY, byKeySpec, pEntry->wObjectId, &m_hPublic), S_OK);
    ASSERT_EQ(m_pToken->ExportPubKey(m_hPublic, &m_pub), S_OK);
    m_prompt.pins = {zimo::test::kTokenUserPin};
    // The source is given a bare pointer to the token, so it is made only after OpenTokenHandle
    // has succeeded, and made anew each time Prepare runs.
    m_source = std::make_unique<CTokenCryptoSource>(m_pToken.get());
  }
  // Built afresh for each call. It points at the fixture's own m_entry and m_source, so an
  // operation begun by an Init call is found again by the calls that follow.
  P11SessionRef Ref() { return P11SessionRef{S_OK, &m_entry, m_source.get()}; }
  // x followed by y with no prefix byte, the form in which the SM2 helpers of the oracle are given
  // the public key here.
  Bytes Xy() const {
    Bytes xy = m_pub.x;
    xy.insert(xy.end(), m_pub.y.begin(), m_pub.y.end());
    return xy;
  }

  // Single-part: length first, then the output.
  template <typename Call>
  Bytes Run(Call call) {
    CK_ULONG ul = 0;
    EXPECT_EQ(call(nullptr, &ul), S_OK);
    // One byte more than reported keeps out.data() non-null even for a length of 0; a null pointer
    // would make the second call another length query. ul itself still holds the reported length.
    Bytes out(ul + 1);
    EXPECT_EQ(call(out.data(), &ul), S_OK);
    // Cuts the spare byte, and whatever else the second call did not fill, by the length that call
    // wrote back.
    out.resize(ul);
    return out;
  }
  Bytes Sign(CK_MECHANISM_TYPE ulMech, const Bytes& data) {
    const CK_MECHANISM mech{ulMech, nullptr, 0};
    // EXPECT rather than ASSERT, because an ASSERT macro cannot be used in a function that returns
    // a value.
    EXPECT_EQ(CSessionCrypto::SignInit(Ref(), &mech, m_hPrivate), S_OK);
    return Run([&](BYTE* p, CK_ULONG* pul) {
      return CSessionCrypto::Sign(Ref(), data.data(), static_cast<CK_ULONG>(data.size()), p, pul);
    });
  }
  Bytes SignMultiPart(CK_MECHANISM_TYPE ulMech, const Bytes& data) {
    const CK_MECHANISM mech{ulMech, nullptr, 0};
    EXPECT_EQ(CSessionCrypto::SignInit(Ref(), &mech, m_hPrivate), S_OK);
    // 777 bytes go in as seven chunks of 100 and one of 77. Chunks of 100 do not line up with
    // 64-byte hash blocks, so data has to be carried over between updates. Empty data makes no
    // update and goes straight to SignFinal.
    for (std::size_t off = 0; off < data.size(); off += 100) {
      EXPECT_EQ(CSessionCrypto::SignUpdate(Ref(), data.data() + off,
                                           static_cast<CK_ULONG>(std::min<std::size_t>(100, data.size() - off))),
                S_OK);
    }
    return Run([&](BYTE* p, CK_ULONG* pul) { return CSessionCrypto::SignFinal(Ref(), p, pul); });
  }
  // Returns the result of the check instead of expecting success, so that callers can also test
  // for a refusal.
  HRESULT Verify(CK_MECHANISM_TYPE ulMech, const Bytes& data, const Bytes& sig) {
    const CK_MECHANISM mech{ulMech, nullptr, 0};
    EXPECT_EQ(CSessionCrypto::VerifyInit(Ref(), &mech, m_hPublic), S_OK);
    return CSessionCrypto::Verify(Ref(), data.data(), static_cast<CK_ULONG>(data.size()), sig.data(),
                                  static_cast<CK_ULONG>(sig.size()));
  }

  CK_OBJECT_HANDLE m_hPrivate = 0;
  CK_OBJECT_HANDLE m_hPublic = 0;
  P11PublicKey m_pub;
  std::unique_ptr<CTokenCryptoSource> m_source;
  _SessionEntry m_entry;
};

constexpr BYTE kRsaFamily = ZI_ALG_3DES_2KEY;

TEST_F(SessionTokenCrypto, RsaSignaturesOfEveryMechanismVerifyInOpenSsl) {
  Prepare(kRsaFamily, ZI_ALG_RSA2048);
  m_prompt.pins.assign(1, zimo::test::kTokenUserPin);
  // Every RSA row of the sign table, found there: a row added later is
  // checked without being named, and one the oracle does not know fails.
  const Bytes msg = Pattern(777, 0x19);
  int nRows = 0;
  for (const SSignMechanism& row : SignMechanisms()) {
    if (row.kind != EKeyKind::Rsa) continue;
    const std::optional<zimo::test::SSignOracle> oracle = zimo::test::SignOracleOf(row.ulMechanism);
    SCOPED_TRACE(row.ulMechanism);
    ASSERT_TRUE(oracle.has_value()) << "a sign row SignOracleOf does not know: write what it signs there";
    // The 777-byte message could not be used there: PKCS#1 v1.5 needs at least 11 bytes of
    // padding, leaving 245 of the 256.
    if (oracle->input == zimo::test::ESignInput::AsItStands) continue;  // CKM_RSA_PKCS: below
    ++nRows;
    const Bytes single = Sign(row.ulMechanism, msg);
    ASSERT_EQ(single.size(), 256u);
    if (oracle->input == zimo::test::ESignInput::DigestInfo) {
      EXPECT_TRUE(OsslRsaVerifiesMessage(m_pub, oracle->pszDigest, msg, single));
    } else {
      // SHA-1 || MD5 padded as it stands.
      Bytes pair = OsslDigest("SHA1", msg);
      const Bytes md5 = OsslDigest("MD5", msg);
      // 20 + 16 = 36 bytes, and the order counts, since the raw check compares the content as a
      // whole.
      pair.insert(pair.end(), md5.begin(), md5.end());
      EXPECT_TRUE(OsslRsaVerifiesRaw(m_pub, pair, single));
    }
    // PKCS#1 v1.5 is deterministic: the multi-part road gives the same bytes.
    EXPECT_EQ(SignMultiPart(row.ulMechanism, msg), single);
    EXPECT_EQ(Verify(row.ulMechanism, msg, single), S_OK);
    Bytes bad = single;
    // One flipped bit leaves the length at 256, so the refusal has to come from the signature's
    // content.
    bad[100] ^= 0x40;
    EXPECT_EQ(Verify(row.ulMechanism, msg, bad), Rv(CKR_SIGNATURE_INVALID));
  }
  // Without this, a table with no matching RSA row would skip the loop body and pass.
  EXPECT_GT(nRows, 0);
  // CKM_RSA_PKCS signs its input as it stands: the SHA-1 DigestInfo gives
  // the message's SHA-1 signature, the bare hash another.
  Bytes hash(20);
  unsigned n = 0;
  EVP_Digest(msg.data(), msg.size(), hash.data(), &n, EVP_sha1(), nullptr);
  Bytes info = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
  // 15 bytes of prefix and 20 of hash make the 35 bytes to be signed.
  info.insert(info.end(), hash.begin(), hash.end());
  const Bytes viaInfo = Sign(CKM_RSA_PKCS, info);
  EXPECT_TRUE(OsslRsaVerifiesMessage(m_pub, "SHA1", msg, viaInfo));
  EXPECT_EQ(Verify(CKM_RSA_PKCS, info, viaInfo), S_OK);
  const Bytes viaHash = Sign(CKM_RSA_PKCS, hash);
  EXPECT_NE(viaHash, viaInfo);
  EXPECT_EQ(Verify(CKM_RSA_PKCS, hash, viaHash), S_OK);
  // Both inputs carry the same SHA-1 value, yet a signature over one must not pass for the other.
  EXPECT_EQ(Verify(CKM_RSA_PKCS, hash, viaInfo), Rv(CKR_SIGNATURE_INVALID));
}

TEST_F(SessionTokenCrypto, Sm2SignaturesSinglePartAndMultiPartBothCoverZ) {
  Prepare(ZI_ALG_SM4, ZI_ALG_SM2);
  const Bytes msg = Pattern(450, 0x44);
  const Bytes single = Sign(CKM_SM2_SM3_SIGN, msg);
  // SM2 signing uses a fresh random number each time, so the two signatures cannot be compared
  // with each other as the RSA ones are; each is verified on its own.
  const Bytes multi = SignMultiPart(CKM_SM2_SM3_SIGN, msg);
  ASSERT_EQ(single.size(), 64u);
  ASSERT_EQ(multi.size(), 64u);
  EXPECT_TRUE(zimo::test::OsslSm2VerifiesRaw(Xy(), msg, single));
  EXPECT_TRUE(zimo::test::OsslSm2VerifiesRaw(Xy(), msg, multi));
  EXPECT_EQ(Verify(CKM_SM2_SM3_SIGN, msg, multi), S_OK);
  Bytes bad = multi;
  // Changes r, the first 32 of the 64 bytes, and leaves the length as it was.
  bad[5] ^= 1;
  EXPECT_EQ(Verify(CKM_SM2_SM3_SIGN, msg, bad), Rv(CKR_SIGNATURE_INVALID));
  // A 32-byte digest under the digest mechanism; 31 bytes are refused.
  const Bytes e = Pattern(32, 0x61);
  const Bytes sigE = Sign(CKM_SM2_SIGN_DIGEST, e);
  EXPECT_EQ(Verify(CKM_SM2_SIGN_DIGEST, e, sigE), S_OK);
  const CK_MECHANISM mech{CKM_SM2_SIGN_DIGEST, nullptr, 0};
  ASSERT_EQ(CSessionCrypto::SignInit(Ref(), &mech, m_hPrivate), S_OK);
  Bytes out(64);
  CK_ULONG ul = 64;
  // SignInit cannot see the data length, so the refusal comes only here. The output buffer has its
  // full 64 bytes, which leaves the 31-byte input as the only wrong length.
  EXPECT_EQ(CSessionCrypto::Sign(Ref(), e.data(), 31, out.data(), &ul), Rv(CKR_DATA_LEN_RANGE));
}

TEST_F(SessionTokenCrypto, DecryptsWhatOpenSslEncrypted) {
  struct SCase {
    BYTE byFamily;
    BYTE byAlg;
    CK_MECHANISM_TYPE ulMech;
  };
  const SCase kCases[] = {{kRsaFamily, ZI_ALG_RSA1024, CKM_RSA_PKCS},
                          {kRsaFamily, ZI_ALG_RSA2048, CKM_RSA_PKCS},
                          {ZI_ALG_SM4, ZI_ALG_SM2, CKM_SM2_CRYPT}};
  for (const SCase& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.byAlg));
    // Overrides the default signature key spec, as these keys are used for decryption.
    Prepare(c.byFamily, c.byAlg, ZI_KEY_EXCHANGE);
    // 53 bytes fit the smallest key of the table: RSA-1024 with PKCS#1 v1.5 padding takes at most
    // 128 - 11 = 117.
    const Bytes plain = Pattern(53, 0x07);
    Bytes cipher;
    if (c.byAlg == ZI_ALG_SM2) {
      EVP_PKEY* pkey = zimo::test::OsslSm2Key(Xy().data(), nullptr);
      ASSERT_TRUE(zimo::test::OsslSm2Crypt(pkey, true, plain, &cipher));  // DER
      EVP_PKEY_free(pkey);
    } else {
      cipher = zimo::test::OsslRsaEncrypt(RsaRecord(m_pub), plain);
    }
    const CK_MECHANISM mech{c.ulMech, nullptr, 0};
    ASSERT_EQ(CSessionCrypto::DecryptInit(Ref(), &mech, m_hPrivate), S_OK);
    EXPECT_EQ(Run([&](BYTE* p, CK_ULONG* pul) {
                return CSessionCrypto::Decrypt(Ref(), cipher.data(), static_cast<CK_ULONG>(cipher.size()), p, pul);
              }),
              plain);
    // And the module's own host-side encryption, back through the token.
    ASSERT_EQ(CSessionCrypto::EncryptInit(Ref(), &mech, m_hPublic), S_OK);
    // Both schemes put random data into the ciphertext, so own is not compared with cipher; only
    // decrypting it shows that it is right.
    const Bytes own = Run([&](BYTE* p, CK_ULONG* pul) {
      return CSessionCrypto::Encrypt(Ref(), plain.data(), static_cast<CK_ULONG>(plain.size()), p, pul);
    });
    ASSERT_EQ(CSessionCrypto::DecryptInit(Ref(), &mech, m_hPrivate), S_OK);
    EXPECT_EQ(Run([&](BYTE* p, CK_ULONG* pul) {
                return CSessionCrypto::Decrypt(Ref(), own.data(), static_cast<CK_ULONG>(own.size()), p, pul);
              }),
              plain);
    // Each case needs a fresh token. In this order the calls stay paired with the test framework's
    // own: its SetUp came before the first case, and its TearDown follows the last SetUp made
    // here.
    TearDown();
    SetUp();
  }
}

TEST_F(SessionTokenCrypto, ACancelledPinDialogIsACancelledFunction) {
  Prepare(kRsaFamily, ZI_ALG_RSA2048);
  // Has to come after Prepare, which puts a PIN into this list.
  m_prompt.pins.clear();  // the user cancels the dialog
  const Bytes msg = Pattern(40, 0x01);
  const CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
  Bytes sig(256);
  CK_ULONG ul = 256;
  ASSERT_EQ(CSessionCrypto::SignInit(Ref(), &mech, m_hPrivate), S_OK);
  // SignInit succeeded without a PIN; the dialog comes up only when the signature is to be made.
  EXPECT_EQ(CSessionCrypto::Sign(Ref(), msg.data(), 40, sig.data(), &ul), Rv(CKR_FUNCTION_CANCELED));
  // The module's entry point ends an operation that failed.
  EXPECT_EQ(CSessionCrypto::EndOperation(Ref(), EP11Operation::Sign), S_OK);
  ASSERT_EQ(CSessionCrypto::SignInit(Ref(), &mech, m_hPrivate), S_OK);
  ASSERT_EQ(CSessionCrypto::SignUpdate(Ref(), msg.data(), 40), S_OK);
  // Set again because the failed call was given ul to write to.
  ul = 256;
  EXPECT_EQ(CSessionCrypto::SignFinal(Ref(), sig.data(), &ul), Rv(CKR_FUNCTION_CANCELED));
  EXPECT_EQ(CSessionCrypto::EndOperation(Ref(), EP11Operation::Sign), S_OK);
  // A length query asks nothing of the user.
  ASSERT_EQ(CSessionCrypto::SignInit(Ref(), &mech, m_hPrivate), S_OK);
  ul = 0;
  EXPECT_EQ(CSessionCrypto::Sign(Ref(), msg.data(), 40, nullptr, &ul), S_OK);
  EXPECT_EQ(ul, 256u);
  // One dialog for Sign and one for SignFinal. The count also shows that SignInit, SignUpdate and
  // the length query raised none.
  EXPECT_EQ(m_prompt.triesShown.size(), 2u);
}

}  // namespace
