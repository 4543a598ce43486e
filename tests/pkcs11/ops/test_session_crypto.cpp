// The session operations against a fake token: ciphers compared with
// OpenSSL, the state machines, the output-length convention, signatures
// single-part against multi-part and what every signature mechanism hands
// the token against OpenSSL, every digest mechanism against OpenSSL.
#include "../DigestMechanismOracle.h"
#include "../SignMechanismOracle.h"
#include "FakeCryptoToken.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <zimo/pkcs11/ops/CryptoMechanisms.h>
#include <zimo/test/OsslCiphers.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

using namespace zimo::p11;
using namespace zimo::p11::ops;
using zimo::test::CFakeCryptoToken;
using zimo::test::OsslCipher;
using zimo::test::OsslDigest;
using Bytes = std::vector<BYTE>;

namespace {

// Turns a PKCS#11 return code into the HRESULT form that CSessionCrypto answers with, so a refusal
// can be compared directly. Success is compared with plain S_OK instead.
constexpr HRESULT Rv(CK_RV rv) { return P11Hr(rv); }

// Byte i is bySeed + 7 * i, cut to eight bits: the default seed gives 0x30, 0x37, 0x3E and so on.
// As 7 is odd, values repeat only after 256 bytes, so a block lost, doubled or swapped within the
// short inputs used here changes the result. With n = 0 the vector is empty and its data() may be
// null.
Bytes Pattern(std::size_t n, BYTE bySeed = 0x30) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<BYTE>(bySeed + i * 7);
  return b;
}

// Drives the static CSessionCrypto calls through a P11SessionRef that joins one session's
// operation state (m_crypto) to the fake token. Googletest builds a new fixture for each test, so
// no running operation, call count or recorded digest carries over, while the OpenSSL providers
// are shared by the suite. An Init stores its operation in the P11SessionCrypto behind the Ref, so
// the calls that follow must be given the same one.
class SessionCrypto : public ::testing::Test {
 protected:
  // OpenSSL 3 keeps single DES and RC4 in the legacy provider. Loading a provider explicitly stops
  // the automatic loading of the default one, so that is loaded by hand too; without it DES-EDE3
  // and the SHA digests could not be fetched.
  static void SetUpTestSuite() {
    s_pLegacy = OSSL_PROVIDER_load(nullptr, "legacy");
    s_pDefault = OSSL_PROVIDER_load(nullptr, "default");
  }
  // A load that failed left a null pointer, which is skipped here.
  static void TearDownTestSuite() {
    if (s_pLegacy) OSSL_PROVIDER_unload(s_pLegacy);
    if (s_pDefault) OSSL_PROVIDER_unload(s_pDefault);
  }

  // The Ref holds addresses, so the P11SessionCrypto passed in must outlive the call. Two sessions
  // made this way share m_token, which lets a test run them against the same keys.
  P11SessionRef Ref(P11SessionCrypto& crypto) { return P11SessionRef{S_OK, &crypto, &m_token}; }
  P11SessionRef Ref() { return Ref(m_crypto); }

  // The mechanism points into the caller's vector and copies nothing, so pParam must live as long
  // as the mechanism is used; a temporary would leave a dangling pointer. Without pParam the
  // zeroed structure stands: null parameter, length 0.
  static CK_MECHANISM Mech(CK_MECHANISM_TYPE m, const Bytes* pParam = nullptr) {
    CK_MECHANISM mech{};
    mech.mechanism = m;
    if (pParam != nullptr) {
      mech.pParameter = const_cast<BYTE*>(pParam->data());
      mech.ulParameterLen = static_cast<CK_ULONG>(pParam->size());
    }
    return mech;
  }

  // A whole operation fed in pieces of nPiece bytes, each output asked for
  // by length first.
  Bytes MultiPart(P11SessionCrypto& crypto, bool bEncrypt, const Bytes& in, std::size_t nPiece) {
    Bytes out;
    // These are static members that take the session as their first argument, so plain function
    // pointers can choose the direction once for the whole loop.
    auto update = bEncrypt ? &CSessionCrypto::EncryptUpdate : &CSessionCrypto::DecryptUpdate;
    auto final = bEncrypt ? &CSessionCrypto::EncryptFinal : &CSessionCrypto::DecryptFinal;
    // The last piece takes what is left: 29 bytes in threes make nine pieces of 3 and one of 2.
    // Empty input skips the loop, so the final call comes straight after the Init.
    for (std::size_t off = 0; off < in.size(); off += nPiece) {
      const std::size_t n = std::min(nPiece, in.size() - off);
      CK_ULONG ulLen = 0;
      // The length question is asked with the same input that the next call sends again. If the
      // question consumed it, the piece would enter the cipher twice and the joined output would
      // no longer match.
      EXPECT_EQ(update(Ref(crypto), in.data() + off, static_cast<CK_ULONG>(n), nullptr, &ulLen), S_OK);
      // One byte more than needed keeps data() from being null when the answer is 0, as after the
      // first 3 bytes of an 8-byte block; a null buffer would be taken for another length
      // question. The capacity passed on is still the answered ulLen, so the answer itself has to
      // suffice.
      Bytes part(ulLen + 1);
      EXPECT_EQ(update(Ref(crypto), in.data() + off, static_cast<CK_ULONG>(n), part.data(), &ulLen), S_OK);
      out.insert(out.end(), part.begin(), part.begin() + ulLen);
    }
    // What the updates held back comes out here, with the padding if the mechanism adds one. It
    // may be nothing, hence the spare byte again.
    CK_ULONG ulLen = 0;
    EXPECT_EQ(final(Ref(crypto), nullptr, &ulLen), S_OK);
    Bytes last(ulLen + 1);
    EXPECT_EQ(final(Ref(crypto), last.data(), &ulLen), S_OK);
    out.insert(out.end(), last.begin(), last.begin() + ulLen);
    return out;
  }

  // Runs on m_crypto, so the matching Init must have been made through Ref() before. The length
  // call and the real call pass the same input, and the second one finishes the operation.
  Bytes SinglePart(bool bEncrypt, const Bytes& in) {
    auto single = bEncrypt ? &CSessionCrypto::Encrypt : &CSessionCrypto::Decrypt;
    CK_ULONG ulLen = 0;
    EXPECT_EQ(single(Ref(), in.data(), static_cast<CK_ULONG>(in.size()), nullptr, &ulLen), S_OK);
    // Never a null buffer: that would ask for the length again.
    Bytes out(ulLen + 1);
    EXPECT_EQ(single(Ref(), in.data(), static_cast<CK_ULONG>(in.size()), out.data(), &ulLen), S_OK);
    // The call writes the true length into ulLen, which may be below the length first answered, as
    // with deciphered text whose padding is removed.
    out.resize(ulLen);
    return out;
  }

  // What the module's entry points do after a call that failed (but for
  // a short buffer): its operation ends. A new Init while it runs would be
  // refused.
  void End(EP11Operation operation) { EXPECT_EQ(CSessionCrypto::EndOperation(Ref(), operation), S_OK); }

  static inline OSSL_PROVIDER* s_pLegacy = nullptr;
  static inline OSSL_PROVIDER* s_pDefault = nullptr;
  // Shared by the sessions of one test. Tests read its nCalls, lastMechanism and signedDigests to
  // see what reached the token, and set hrFail to make it refuse.
  CFakeCryptoToken m_token;
  // Holds the state of the session's operations. Encryption, decryption, signing and the others
  // run side by side in it, as the interleaved test shows.
  P11SessionCrypto m_crypto;
};

// ---------------------------------------------------------------- secret-key ciphers

struct SCipherCase {
  CK_MECHANISM_TYPE ulMech;
  CK_OBJECT_HANDLE hKey;
  // Length of the key bytes handed to OpenSSL; it has to agree with the key behind hKey, or the
  // two sides would encipher under different keys.
  std::size_t nKey;
  // The padded and unpadded CBC rows share one OpenSSL name and differ in bPad alone.
  const char* pszOssl;
  bool bPad;
  // True where the mechanism gets the IV as its parameter. The other rows pass no parameter, and
  // OpenSSL gets an empty IV.
  bool bIV;
};
constexpr SCipherCase kCipherCases[] = {
    {CKM_DES_ECB, zimo::test::kDesKey, 8, "DES-ECB", false, false},
    {CKM_DES_CBC, zimo::test::kDesKey, 8, "DES-CBC", false, true},
    {CKM_DES_CBC_PAD, zimo::test::kDesKey, 8, "DES-CBC", true, true},
    {CKM_DES3_ECB, zimo::test::kDes3Key, 24, "DES-EDE3-ECB", false, false},
    {CKM_DES3_CBC, zimo::test::kDes3Key, 24, "DES-EDE3-CBC", false, true},
    {CKM_DES3_CBC_PAD, zimo::test::kDes3Key, 24, "DES-EDE3-CBC", true, true},
    {CKM_RC4, zimo::test::kRc4Key, 16, "RC4", false, false},
};

TEST_F(SessionCrypto, CiphersMatchOpenSslSingleAndMultiPart) {
  const Bytes iv = Pattern(8, 0xA0);
  for (const SCipherCase& c : kCipherCases) {
    const Bytes key = CFakeCryptoToken::SecretBytes(c.nKey);
    // The lengths cover the empty message, less than a block, whole blocks and a broken tail. With
    // padding, 8 bytes give 16 of cipher text, because a full block of padding is added.
    for (std::size_t n : {0u, 5u, 8u, 16u, 29u, 64u}) {
      // Unpadded block modes take whole blocks, so 5 and 29 are left out for them and 0, 8, 16 and
      // 64 remain. RC4 is a stream cipher and takes any length.
      if (!c.bPad && c.ulMech != CKM_RC4 && n % 8 != 0) continue;
      SCOPED_TRACE(std::string(c.pszOssl) + (c.bPad ? " pad" : "") + " n=" + std::to_string(n));
      const Bytes plain = Pattern(n);
      const Bytes expected = OsslCipher(c.pszOssl, true, c.bPad, key, c.bIV ? iv : Bytes{}, plain);
      const CK_MECHANISM mech = Mech(c.ulMech, c.bIV ? &iv : nullptr);
      ASSERT_EQ(CSessionCrypto::EncryptInit(Ref(), &mech, c.hKey), S_OK);
      EXPECT_EQ(SinglePart(true, plain), expected);
      // A completed operation is over, so each of the four runs needs an Init of its own, which
      // also starts the cipher stream anew.
      ASSERT_EQ(CSessionCrypto::EncryptInit(Ref(), &mech, c.hKey), S_OK);
      // Pieces of 3 meet an 8-byte block boundary only at every 24th byte, so the session has to
      // carry partial blocks from call to call.
      EXPECT_EQ(MultiPart(m_crypto, true, plain, 3), expected);
      ASSERT_EQ(CSessionCrypto::DecryptInit(Ref(), &mech, c.hKey), S_OK);
      EXPECT_EQ(SinglePart(false, expected), plain);
      ASSERT_EQ(CSessionCrypto::DecryptInit(Ref(), &mech, c.hKey), S_OK);
      // When deciphering with padding, a full block cannot be known to be the last until the final
      // call, so the piece size must not decide what is stripped. For n = 8 the 16 bytes of padded
      // cipher text arrive as 5, 5, 5 and 1.
      EXPECT_EQ(MultiPart(m_crypto, false, expected, 5), plain);
    }
  }
}

// CBC chains each block to the one before it, so the chaining value has to belong to the
// operation. Kept with the key, or shared by the session, it would be overwritten by the two other
// streams and the outputs would part from OpenSSL's after the first round.
TEST_F(SessionCrypto, EachOperationHasItsOwnCipherStream) {
  // Two sessions and a decryption all on one key at once, interleaved.
  const Bytes iv = Pattern(8, 0x10);
  const Bytes key = CFakeCryptoToken::SecretBytes(24);
  const Bytes plainA = Pattern(32, 1), plainB = Pattern(32, 2);
  const Bytes cipherB = OsslCipher("DES-EDE3-CBC", true, false, key, iv, plainB);
  const CK_MECHANISM mech = Mech(CKM_DES3_CBC, &iv);
  // A second session on the same token, with its own operation state.
  P11SessionCrypto other;
  ASSERT_EQ(CSessionCrypto::EncryptInit(Ref(), &mech, zimo::test::kDes3Key), S_OK);
  ASSERT_EQ(CSessionCrypto::EncryptInit(Ref(other), &mech, zimo::test::kDes3Key), S_OK);
  // The first session now has an encryption and a decryption running at once; starting one does
  // not count as an active operation for the other.
  ASSERT_EQ(CSessionCrypto::DecryptInit(Ref(), &mech, zimo::test::kDes3Key), S_OK);
  Bytes outA, outB, outD;
  for (std::size_t off = 0; off < 32; off += 8) {
    BYTE buf[16];
    // In: the room in buf; out: the bytes written. It is set again before each call, since the
    // previous one has changed it.
    CK_ULONG ul = sizeof(buf);
    ASSERT_EQ(CSessionCrypto::EncryptUpdate(Ref(), plainA.data() + off, 8, buf, &ul), S_OK);
    outA.insert(outA.end(), buf, buf + ul);
    ul = sizeof(buf);
    ASSERT_EQ(CSessionCrypto::EncryptUpdate(Ref(other), plainB.data() + off, 8, buf, &ul), S_OK);
    outB.insert(outB.end(), buf, buf + ul);
    ul = sizeof(buf);
    ASSERT_EQ(CSessionCrypto::DecryptUpdate(Ref(), cipherB.data() + off, 8, buf, &ul), S_OK);
    outD.insert(outD.end(), buf, buf + ul);
  }
  BYTE last[16];
  CK_ULONG ul = sizeof(last);
  // The decryption is closed to collect whatever it may have held back. The two encryptions need
  // no final call for the comparison: the input is four whole blocks without padding, so the
  // updates have already given all of it.
  ASSERT_EQ(CSessionCrypto::DecryptFinal(Ref(), last, &ul), S_OK);
  outD.insert(outD.end(), last, last + ul);
  EXPECT_EQ(outA, OsslCipher("DES-EDE3-CBC", true, false, key, iv, plainA));
  EXPECT_EQ(outB, cipherB);
  EXPECT_EQ(outD, plainB);
}

TEST_F(SessionCrypto, InitWithoutIvStartsFromZeroNotFromTheLastIv) {
  const Bytes iv = Pattern(8, 0x77);
  const Bytes key = CFakeCryptoToken::SecretBytes(8);
  const Bytes plain = Pattern(16);
  const CK_MECHANISM withIv = Mech(CKM_DES_CBC, &iv);
  const CK_MECHANISM without = Mech(CKM_DES_CBC);
  // The decryption round feeds the same pattern as if it were cipher text. That works because
  // unpadded CBC deciphers any whole blocks, and 16 bytes are two of them.
  for (bool bEncrypt : {true, false}) {
    auto init = bEncrypt ? &CSessionCrypto::EncryptInit : &CSessionCrypto::DecryptInit;
    ASSERT_EQ(init(Ref(), &withIv, zimo::test::kDesKey), S_OK);
    // Run for its effect alone: it uses the IV and leaves a chaining value behind, which the next
    // Init, having no parameter, must not pick up.
    SinglePart(bEncrypt, plain);
    ASSERT_EQ(init(Ref(), &without, zimo::test::kDesKey), S_OK);
    EXPECT_EQ(SinglePart(bEncrypt, plain), OsslCipher("DES-CBC", bEncrypt, false, key, {}, plain));
  }
}

TEST_F(SessionCrypto, UnpaddedLengthsAndBadPadding) {
  const CK_MECHANISM ecb = Mech(CKM_DES_ECB);
  const CK_MECHANISM pad = Mech(CKM_DES_CBC_PAD, nullptr);
  const Bytes seven = Pattern(7);
  CK_ULONG ul = 64;
  BYTE out[64];
  ASSERT_EQ(CSessionCrypto::EncryptInit(Ref(), &ecb, zimo::test::kDesKey), S_OK);
  // Seven bytes are no whole DES block, and ECB here adds no padding.
  EXPECT_EQ(CSessionCrypto::Encrypt(Ref(), seven.data(), 7, out, &ul), Rv(CKR_DATA_LEN_RANGE));
  // The failed call leaves the encryption running. Without this the next EncryptInit would answer
  // CKR_OPERATION_ACTIVE.
  End(EP11Operation::Encrypt);
  ASSERT_EQ(CSessionCrypto::DecryptInit(Ref(), &ecb, zimo::test::kDesKey), S_OK);
  ul = 64;
  // The same fault has its own code when deciphering, since the input is then cipher text.
  EXPECT_EQ(CSessionCrypto::Decrypt(Ref(), seven.data(), 7, out, &ul), Rv(CKR_ENCRYPTED_DATA_LEN_RANGE));
  End(EP11Operation::Decrypt);
  // Multi-part: the leftover shows at the final call.
  ASSERT_EQ(CSessionCrypto::EncryptInit(Ref(), &ecb, zimo::test::kDesKey), S_OK);
  ul = 64;
  // Not an error yet: more data could complete the block. The seven bytes are kept and nothing is
  // written.
  ASSERT_EQ(CSessionCrypto::EncryptUpdate(Ref(), seven.data(), 7, out, &ul), S_OK);
  EXPECT_EQ(ul, 0u);
  ul = 64;
  EXPECT_EQ(CSessionCrypto::EncryptFinal(Ref(), out, &ul), Rv(CKR_DATA_LEN_RANGE));
  // A block that does not end in a padding decrypts to an error, not data.
  const Bytes garbage = OsslCipher("DES-CBC", true, false, CFakeCryptoToken::SecretBytes(8), {}, Bytes(8, 0x00));
  // The cipher text was made without padding from eight 0x00 bytes. Deciphered, its last byte
  // would have to be a padding count from 1 to 8, and 0 is none.
  ASSERT_EQ(CSessionCrypto::DecryptInit(Ref(), &pad, zimo::test::kDesKey), S_OK);
  ul = 64;
  EXPECT_EQ(CSessionCrypto::Decrypt(Ref(), garbage.data(), 8, out, &ul), Rv(CKR_ENCRYPTED_DATA_INVALID));
}

// ---------------------------------------------------------------- output convention and states

TEST_F(SessionCrypto, LengthQueriesNeverEndAnOperation) {
  const CK_MECHANISM rsa = Mech(CKM_RSA_PKCS);
  const Bytes data = Pattern(20);
  ASSERT_EQ(CSessionCrypto::EncryptInit(Ref(), &rsa, zimo::test::kRsaPub), S_OK);
  CK_ULONG ul = 0;  // a null output answers the length whatever the length says
  EXPECT_EQ(CSessionCrypto::Encrypt(Ref(), data.data(), 20, nullptr, &ul), S_OK);
  // An RSA cipher text is as long as the modulus, 256 bytes for this key, whatever the length of
  // the 20-byte input.
  EXPECT_EQ(ul, 256u);
  // The single-part length answer moves the operation to kOpFinal1, a state in which the same call
  // may still be repeated; kOpFinal is reached only with the real output below.
  EXPECT_EQ(m_crypto.stEncryptOperation.ulOperationState, kOpFinal1);
  Bytes out(255);
  ul = 255;
  // One byte short: the call is refused, writes the needed 256 back into ul and leaves the
  // operation usable.
  EXPECT_EQ(CSessionCrypto::Encrypt(Ref(), data.data(), 20, out.data(), &ul), Rv(CKR_BUFFER_TOO_SMALL));
  EXPECT_EQ(ul, 256u);
  // Neither the length question nor the short buffer may reach the token.
  EXPECT_EQ(m_token.nCalls, 0);
  out.resize(256);
  ul = 256;
  EXPECT_EQ(CSessionCrypto::Encrypt(Ref(), data.data(), 20, out.data(), &ul), S_OK);
  EXPECT_EQ(m_crypto.stEncryptOperation.ulOperationState, kOpFinal);
  EXPECT_EQ(CSessionCrypto::Encrypt(Ref(), data.data(), 20, out.data(), &ul), Rv(CKR_OPERATION_NOT_INITIALIZED));

  // The update and final calls answer a null output with the length too.
  const CK_MECHANISM des = Mech(CKM_DES_CBC_PAD);
  // Accepted without ending the previous encryption first, because that one completed and stands
  // at kOpFinal.
  ASSERT_EQ(CSessionCrypto::EncryptInit(Ref(), &des, zimo::test::kDesKey), S_OK);
  ul = 0;
  EXPECT_EQ(CSessionCrypto::EncryptUpdate(Ref(), data.data(), 20, nullptr, &ul), S_OK);
  // Of 20 bytes two whole blocks can go out, 16 bytes; the other 4 wait for more data or the final
  // call.
  EXPECT_EQ(ul, 16u);
  ul = 16;
  // The same 20 bytes once more. Had the question above fed them already, 40 bytes would be inside
  // the cipher and the lengths here and below would be others.
  ASSERT_EQ(CSessionCrypto::EncryptUpdate(Ref(), data.data(), 20, out.data(), &ul), S_OK);
  ul = 0;
  EXPECT_EQ(CSessionCrypto::EncryptFinal(Ref(), nullptr, &ul), S_OK);
  // The 4 waiting bytes and 4 of padding make one block.
  EXPECT_EQ(ul, 8u);
  ul = 7;
  // A final call refused for its buffer keeps the held bytes, so the repeat with 8 bytes of room
  // succeeds.
  EXPECT_EQ(CSessionCrypto::EncryptFinal(Ref(), out.data(), &ul), Rv(CKR_BUFFER_TOO_SMALL));
  ul = 8;
  EXPECT_EQ(CSessionCrypto::EncryptFinal(Ref(), out.data(), &ul), S_OK);
  EXPECT_EQ(ul, 8u);
}

TEST_F(SessionCrypto, StatesAdmitOnlyTheirCalls) {
  const CK_MECHANISM des = Mech(CKM_DES_ECB);
  const Bytes data = Pattern(8);
  BYTE out[32];
  struct SStep {
    const char* pszWhat;
    // A plain function pointer; the lambdas below convert to it because they capture nothing. They
    // share one signature, so the final step receives data it does not use.
    HRESULT (*pfn)(const P11SessionRef&, const Bytes&, BYTE*);
    HRESULT hrExpected;
  };
  auto update = [](const P11SessionRef& r, const Bytes& d, BYTE* p) {
    // Must agree with the size of out, which the lambda sees as a bare pointer.
    CK_ULONG ul = 32;
    return CSessionCrypto::EncryptUpdate(r, d.data(), 8, p, &ul);
  };
  auto final = [](const P11SessionRef& r, const Bytes&, BYTE* p) {
    CK_ULONG ul = 32;
    return CSessionCrypto::EncryptFinal(r, p, &ul);
  };
  auto single = [](const P11SessionRef& r, const Bytes& d, BYTE* p) {
    CK_ULONG ul = 32;
    return CSessionCrypto::Encrypt(r, d.data(), 8, p, &ul);
  };
  // The steps run in this order on a single operation, so each expectation depends on the ones
  // before it. The final call succeeds after the refused single-part call, which shows that the
  // refusal did not end the operation. It also has no leftover to complain of, as the one update
  // fed exactly one block.
  const SStep kSteps[] = {
      {"update", update, S_OK},
      // The multi-part operation goes on.
      {"single-part after an update", single, Rv(CKR_OPERATION_ACTIVE)},
      {"final", final, S_OK},
      {"update after final", update, Rv(CKR_OPERATION_NOT_INITIALIZED)},
      {"final after final", final, Rv(CKR_OPERATION_NOT_INITIALIZED)},
  };
  EXPECT_EQ(update(Ref(), data, out), Rv(CKR_OPERATION_NOT_INITIALIZED)) << "before any Init";
  ASSERT_EQ(CSessionCrypto::EncryptInit(Ref(), &des, zimo::test::kDesKey), S_OK);
  for (const SStep& step : kSteps) EXPECT_EQ(step.pfn(Ref(), data, out), step.hrExpected) << step.pszWhat;
}

// The needed length is the input length plus an overhead, and in 32 bits that sum can wrap to a
// small number. SM2 adds 97 bytes: 0xFFFFFFFF - 96 + 97 is 0x100000000, which would be cut to 0.
// Padding takes 0xFFFFFFF8 to the same value with its extra 8 bytes.
TEST_F(SessionCrypto, LengthsNearTheTopNeverWrap) {
  const CK_MECHANISM sm2 = Mech(CKM_SM2_CRYPT);
  const CK_MECHANISM pad = Mech(CKM_DES_CBC_PAD);
  // Eight real bytes stand behind lengths of nearly 4 GB. The calls pass a null output and must
  // answer from the length alone; reading the input would run past this array.
  BYTE dummy[8] = {};
  struct SCase {
    const CK_MECHANISM* pMech;
    CK_OBJECT_HANDLE hKey;
    CK_ULONG ulLen;
  };
  const SCase kCases[] = {
      {&sm2, zimo::test::kSm2Pub, 0xFFFFFFFFu - 96},
      {&sm2, zimo::test::kSm2Pub, 0xFFFFFFFFu},
      {&pad, zimo::test::kDesKey, 0xFFFFFFF8u},
      {&pad, zimo::test::kDesKey, 0xFFFFFFFFu},
  };
  for (const SCase& c : kCases) {
    ASSERT_EQ(CSessionCrypto::EncryptInit(Ref(), c.pMech, c.hKey), S_OK);
    CK_ULONG ul = 0;
    EXPECT_EQ(CSessionCrypto::Encrypt(Ref(), dummy, c.ulLen, nullptr, &ul), Rv(CKR_DATA_LEN_RANGE)) << c.ulLen;
    ul = 0;
    // An update adds no padding, so for DES the answer fits and the call succeeds. SM2 encryption
    // has no multi-part form here and is refused with another code.
    EXPECT_EQ(CSessionCrypto::EncryptUpdate(Ref(), dummy, c.ulLen, nullptr, &ul),
              c.hKey == zimo::test::kDesKey ? S_OK : Rv(CKR_OBJECT_HANDLE_INVALID));
    // Widened to 64 bits so that the comparison holds whether CK_ULONG has 32 or 64 bits.
    EXPECT_LE(std::uint64_t{ul}, 0xFFFFFFFFu);
    End(EP11Operation::Encrypt);
  }
  EXPECT_EQ(m_token.nCalls, 0);
}

// ---------------------------------------------------------------- key and mechanism checks

TEST_F(SessionCrypto, InitsTakeOnlyFittingKeys) {
  using namespace zimo::test;
  // A DES IV is one block of 8 bytes, so iv7 is one short and iv8 fits.
  const Bytes iv7 = Pattern(7), iv8 = Pattern(8);
  struct SCase {
    // Chooses SignInit; otherwise the row goes to EncryptInit.
    bool bSign;
    CK_MECHANISM_TYPE ulMech;
    const Bytes* pParam;
    CK_OBJECT_HANDLE hKey;
    HRESULT hrExpected;
  };
  // The codes keep several faults apart: an unknown mechanism, a missing key, a key of the wrong
  // type, a key of the right type whose usage forbids the operation, and a bad parameter. RC4
  // takes no parameter and refuses one, while the SM2 signature accepts one. A public key given to
  // SignInit counts as the wrong type, but a private key given to EncryptInit as a forbidden use.
  const SCase kCases[] = {
      // A mechanism the module takes with a key of another type: the key
      // is at fault, not the mechanism.
      {false, CKM_RSA_PKCS, nullptr, kDesKey, Rv(CKR_KEY_TYPE_INCONSISTENT)},  // never a secret key
      {false, CKM_RSA_PKCS, nullptr, kSm2Pub, Rv(CKR_KEY_TYPE_INCONSISTENT)},
      {false, CKM_SM2_CRYPT, nullptr, kRsaPub, Rv(CKR_KEY_TYPE_INCONSISTENT)},
      {false, CKM_DES3_CBC, &iv8, kDes3TwoKey, Rv(CKR_KEY_TYPE_INCONSISTENT)},
      {false, CKM_DES_CBC, &iv8, kDes3Key, Rv(CKR_KEY_TYPE_INCONSISTENT)},
      {false, CKM_DES_CBC, &iv7, kDesKey, Rv(CKR_MECHANISM_PARAM_INVALID)},
      {false, CKM_RC4, &iv8, kRc4Key, Rv(CKR_MECHANISM_PARAM_INVALID)},
      {false, MechanismNoRowTakes(), &iv8, kDesKey, Rv(CKR_MECHANISM_INVALID)},
      {false, CKM_RSA_PKCS, nullptr, kMissing, Rv(CKR_KEY_HANDLE_INVALID)},
      // A key does what its usage attributes say: a private key does not
      // encipher, a signature pair neither enciphers nor deciphers.
      {false, CKM_RSA_PKCS, nullptr, kRsaPri, Rv(CKR_KEY_FUNCTION_NOT_PERMITTED)},
      {false, CKM_RSA_PKCS, nullptr, kSignPub, Rv(CKR_KEY_FUNCTION_NOT_PERMITTED)},
      {false, CKM_SM2_CRYPT, nullptr, kSm2SignPub, Rv(CKR_KEY_FUNCTION_NOT_PERMITTED)},
      {true, CKM_SHA1_RSA_PKCS, nullptr, kSignPri, S_OK},
      {true, CKM_SHA1_RSA_PKCS, nullptr, kRsaPub, Rv(CKR_KEY_TYPE_INCONSISTENT)},
      {true, CKM_SHA1_RSA_PKCS, nullptr, kExchPri, S_OK},  // either pair signs (its CKA_SIGN is true)
      {true, CKM_SHA1_RSA_PKCS, nullptr, kSinglePri, S_OK},
      {true, CKM_SHA1_RSA_PKCS, nullptr, kSm2Pri, Rv(CKR_KEY_TYPE_INCONSISTENT)},
      {true, CKM_SM2_SIGN_DIGEST, nullptr, kRsaPri, Rv(CKR_KEY_TYPE_INCONSISTENT)},
      {true, MechanismNoRowTakes(), nullptr, kRsaPri, Rv(CKR_MECHANISM_INVALID)},
      {true, CKM_SSL3_SHA1_MD5, nullptr, kRsaPri, S_OK},
      {true, CKM_SM2_SM3_SIGN, &iv8, kSm2Pri, S_OK},
  };
  for (const SCase& c : kCases) {
    // Rows that succeed leave their operation running, which would turn the next row's answer into
    // CKR_OPERATION_ACTIVE. Ending an operation that does not run succeeds too, so this needs no
    // check.
    End(EP11Operation::Encrypt);
    End(EP11Operation::Sign);
    const CK_MECHANISM mech = Mech(c.ulMech, c.pParam);
    const HRESULT hr = c.bSign ? CSessionCrypto::SignInit(Ref(), &mech, c.hKey)
                               : CSessionCrypto::EncryptInit(Ref(), &mech, c.hKey);
    EXPECT_EQ(hr, c.hrExpected) << std::hex << "mechanism 0x" << c.ulMech << " key 0x" << c.hKey;
  }
  // A failed Init keeps the operation that was running, and so does an
  // Init while one runs.
  End(EP11Operation::Encrypt);
  const CK_MECHANISM des = Mech(CKM_DES_ECB);
  ASSERT_EQ(CSessionCrypto::EncryptInit(Ref(), &des, kDesKey), S_OK);
  const CK_MECHANISM bad = Mech(CKM_SM2_CRYPT);
  // This mechanism and key do not fit either, yet the answer is the running operation: that is
  // checked first. After the End below, the same call shows the key fault.
  EXPECT_EQ(CSessionCrypto::EncryptInit(Ref(), &bad, kRsaPub), Rv(CKR_OPERATION_ACTIVE));
  EXPECT_EQ(CSessionCrypto::EncryptInit(Ref(), &des, kDesKey), Rv(CKR_OPERATION_ACTIVE));
  EXPECT_EQ(m_crypto.stEncryptOperation.hKey, kDesKey);
  EXPECT_EQ(m_crypto.stEncryptOperation.ulOperationState, kOpInit);
  End(EP11Operation::Encrypt);
  EXPECT_EQ(CSessionCrypto::EncryptInit(Ref(), &bad, kRsaPub), Rv(CKR_KEY_TYPE_INCONSISTENT));
  // An Init that fails with nothing running must not leave a half-started operation behind.
  EXPECT_EQ(m_crypto.stEncryptOperation.ulOperationState, kOpNone);
}

TEST_F(SessionCrypto, AsymmetricCipherLengths) {
  using namespace zimo::test;
  const CK_MECHANISM rsa = Mech(CKM_RSA_PKCS), sm2 = Mech(CKM_SM2_CRYPT);
  BYTE out[512];
  struct SCase {
    bool bEncrypt;
    const CK_MECHANISM* pMech;
    CK_OBJECT_HANDLE hKey;
    std::size_t nIn;
    HRESULT hrExpected;
    // The answer to a length question in rows that succeed; refused rows put 0 and do not use it.
    // For RSA decryption it is an upper bound, the modulus length, as the true length is known
    // only after the padding is removed.
    CK_ULONG ulNeeded;
  };
  // PKCS #1 v1.5 needs at least 11 bytes of the modulus: 256 - 11 = 245 and 128 - 11 = 117 are the
  // longest inputs. An SM2 cipher text is 97 bytes longer than its plain text, so 10 gives 107 and
  // 203 gives the limit of 300; 95 and 96 bytes cannot even hold that overhead.
  const SCase kCases[] = {
      {true, &rsa, kRsaPub, 245, S_OK, 256},   {true, &rsa, kRsaPub, 246, Rv(CKR_DATA_LEN_RANGE), 0},
      // A whole modulus is no PKCS #1 block: it would go out unpadded.
      {true, &rsa, kRsaPub, 256, Rv(CKR_DATA_LEN_RANGE), 0},
      {true, &rsa, kRsa1024Pub, 117, S_OK, 128},
      {true, &rsa, kRsa1024Pub, 128, Rv(CKR_DATA_LEN_RANGE), 0},
      {true, &sm2, kSm2Pub, 10, S_OK, 107},
      // The token deciphers at most 300 bytes of SM2 cipher text (203 of
      // plain text); nothing longer is made or handed to it.
      {true, &sm2, kSm2Pub, 203, S_OK, 300},
      {true, &sm2, kSm2Pub, 204, Rv(CKR_DATA_LEN_RANGE), 0},
      {false, &sm2, kSm2Pri, 95, Rv(CKR_ENCRYPTED_DATA_LEN_RANGE), 0},
      {false, &sm2, kSm2Pri, 96, Rv(CKR_ENCRYPTED_DATA_LEN_RANGE), 0},
      {false, &sm2, kSm2Pri, 107, S_OK, 10},
      {false, &sm2, kSm2Pri, 300, S_OK, 203},
      {false, &sm2, kSm2Pri, 301, Rv(CKR_ENCRYPTED_DATA_LEN_RANGE), 0},
      {false, &rsa, kRsa1024Pri, 127, Rv(CKR_ENCRYPTED_DATA_LEN_RANGE), 0},
      {false, &rsa, kRsa1024Pri, 128, S_OK, 128},
  };
  for (const SCase& c : kCases) {
    SCOPED_TRACE(std::to_string(c.nIn) + (c.bEncrypt ? " encrypt" : " decrypt"));
    // A row ends with a length question, which leaves its operation open. The next row in the same
    // direction could not start without this.
    End(c.bEncrypt ? EP11Operation::Encrypt : EP11Operation::Decrypt);
    const Bytes in = Pattern(c.nIn);
    ASSERT_EQ((c.bEncrypt ? CSessionCrypto::EncryptInit : CSessionCrypto::DecryptInit)(Ref(), c.pMech, c.hKey), S_OK);
    CK_ULONG ul = sizeof(out);
    auto single = c.bEncrypt ? &CSessionCrypto::Encrypt : &CSessionCrypto::Decrypt;
    // The count runs on through all the rows, so a refused call is measured against its value just
    // before.
    const int nCallsBefore = m_token.nCalls;
    EXPECT_EQ(single(Ref(), in.data(), static_cast<CK_ULONG>(c.nIn), out, &ul), c.hrExpected);
    if (c.hrExpected != S_OK) {
      // Refused before the token: a length answer would promise the same.
      EXPECT_EQ(m_token.nCalls, nCallsBefore);
      // The refused call left the operation open. It is started again so that the length question
      // is judged on a new operation and must give the same refusal.
      End(c.bEncrypt ? EP11Operation::Encrypt : EP11Operation::Decrypt);
      ASSERT_EQ((c.bEncrypt ? CSessionCrypto::EncryptInit : CSessionCrypto::DecryptInit)(Ref(), c.pMech, c.hKey), S_OK);
      ul = 0;
      EXPECT_EQ(single(Ref(), in.data(), static_cast<CK_ULONG>(c.nIn), nullptr, &ul), c.hrExpected);
    }
    if (c.hrExpected == S_OK) {
      // The output may be shorter than the answered length, as when RSA padding has been removed,
      // but it must not exceed it.
      EXPECT_LE(ul, c.ulNeeded);
      // No End is needed here: the successful call above completed the operation.
      ASSERT_EQ((c.bEncrypt ? CSessionCrypto::EncryptInit : CSessionCrypto::DecryptInit)(Ref(), c.pMech, c.hKey), S_OK);
      ul = 0;
      EXPECT_EQ(single(Ref(), in.data(), static_cast<CK_ULONG>(c.nIn), nullptr, &ul), S_OK);
      EXPECT_EQ(ul, c.ulNeeded);
    }
  }
  // Every RSA input is padded.
  End(EP11Operation::Encrypt);
  ASSERT_EQ(CSessionCrypto::EncryptInit(Ref(), &rsa, kRsaPub), S_OK);
  SinglePart(true, Pattern(245));
  // Even at the longest input, the token is told to use the padded mechanism.
  EXPECT_EQ(m_token.lastMechanism, CKM_RSA_PKCS);
}

// ---------------------------------------------------------------- signatures

TEST_F(SessionCrypto, MultiPartSignaturesEqualSinglePartWithoutDigestInit) {
  using namespace zimo::test;
  struct SCase {
    CK_MECHANISM_TYPE ulMech;
    CK_OBJECT_HANDLE hKey;
    std::size_t nData;
  };
  // The sizes include the empty message and a single byte. CKM_SM2_SIGN_DIGEST takes a 32-byte
  // digest as its input, so its multi-part form has to gather the pieces 13, 13 and 6 before
  // anything can be signed.
  const SCase kCases[] = {
      {CKM_MD5_RSA_PKCS, kRsaPri, 100},   {CKM_SHA1_RSA_PKCS, kRsaPri, 100},  {CKM_SHA256_RSA_PKCS, kRsaPri, 1},
      {CKM_SHA512_RSA_PKCS, kRsaPri, 300}, {CKM_SSL3_SHA1_MD5, kRsaPri, 50},  {CKM_SM2_SM3_SIGN, kSm2Pri, 77},
      {CKM_SM2_SM3_SIGN, kSm2Pri, 0},     {CKM_SHA1_RSA_PKCS, kRsa1024Pri, 0},
      {CKM_SM2_SIGN_DIGEST, kSm2Pri, 32},
  };
  for (const SCase& c : kCases) {
    SCOPED_TRACE("mechanism " + std::to_string(c.ulMech) + " n=" + std::to_string(c.nData));
    const Bytes data = Pattern(c.nData);
    const CK_MECHANISM mech = Mech(c.ulMech);
    ASSERT_EQ(CSessionCrypto::SignInit(Ref(), &mech, c.hKey), S_OK);
    CK_ULONG ul = 0;
    ASSERT_EQ(CSessionCrypto::Sign(Ref(), data.data(), static_cast<CK_ULONG>(data.size()), nullptr, &ul), S_OK);
    Bytes single(ul);
    ASSERT_EQ(CSessionCrypto::Sign(Ref(), data.data(), static_cast<CK_ULONG>(data.size()), single.data(), &ul), S_OK);
    single.resize(ul);

    ASSERT_EQ(CSessionCrypto::SignInit(Ref(), &mech, c.hKey), S_OK);
    // For empty data no update is made, and SignFinal follows the Init directly. It must still
    // sign the hash of the empty message.
    for (std::size_t off = 0; off < data.size(); off += 13) {
      ASSERT_EQ(CSessionCrypto::SignUpdate(Ref(), data.data() + off,
                                           static_cast<CK_ULONG>(std::min<std::size_t>(13, data.size() - off))),
                S_OK);
    }
    ul = 0;  // a length answer keeps what was fed
    ASSERT_EQ(CSessionCrypto::SignFinal(Ref(), nullptr, &ul), S_OK);
    Bytes multi(ul);
    ASSERT_EQ(CSessionCrypto::SignFinal(Ref(), multi.data(), &ul), S_OK);
    multi.resize(ul);
    // Comparing the signatures works because the fake token answers the same digest with the same
    // signature.
    EXPECT_EQ(multi, single);
    // The digests the token recorded are compared as well: the newest belongs to the multi-part
    // signature, the entry before it to the single-part one.
    EXPECT_EQ(m_token.signedDigests.back(), m_token.signedDigests[m_token.signedDigests.size() - 2]);
    EXPECT_EQ(CSessionCrypto::SignFinal(Ref(), multi.data(), &ul), Rv(CKR_OPERATION_NOT_INITIALIZED));
  }
}

// Every row of the sign table hands the token what the mechanism means to
// sign: OpenSSL's digest of the data under the mechanism's hash (SHA-1 ||
// MD5 for the SSL3 pair, SM3 over Z and the data for SM2), or the input as
// it stands. The rows come from the table, so a new one is checked without
// being named here; one the oracle does not know fails.
TEST_F(SessionCrypto, EverySignMechanismHandsTheTokenOpenSslsDigest) {
  using namespace zimo::test;
  const Bytes data = Pattern(32, 0x52);  // also a whole digest for the mechanisms that take one
  for (const SSignMechanism& row : SignMechanisms()) {
    SCOPED_TRACE("mechanism 0x" + [&] {
      // Room for 16 hexadecimal digits and the terminator, enough for a 64-bit unsigned long.
      char sz[20];
      std::snprintf(sz, sizeof(sz), "%lx", static_cast<unsigned long>(row.ulMechanism));
      return std::string(sz);
    }());
    const std::optional<SSignOracle> oracle = SignOracleOf(row.ulMechanism);
    ASSERT_TRUE(oracle.has_value()) << "a sign row SignOracleOf does not know: write what it signs there";
    // The table and the oracle must agree on the kind of key, since the oracle's view chooses the
    // signing key below.
    ASSERT_EQ(oracle->bRsa, row.kind == EKeyKind::Rsa);
    Bytes expected;
    switch (oracle->input) {
      case ESignInput::AsItStands: expected = data; break;
      // The bare hash is expected: what the token records carries no DigestInfo header.
      case ESignInput::DigestInfo: expected = OsslDigest(oracle->pszDigest, data); break;
      case ESignInput::Sha1Md5: {
        expected = OsslDigest("SHA1", data);
        const Bytes md5 = OsslDigest("MD5", data);
        // SHA-1 first, then MD5: 20 + 16 = 36 bytes.
        expected.insert(expected.end(), md5.begin(), md5.end());
        break;
      }
      case ESignInput::Sm3WithZ: {
        P11PublicKey pub;
        // Z depends on the signer's public key, so it is taken from kSm2Pub, the partner of the
        // kSm2Pri that signs below.
        ASSERT_EQ(m_token.ExportPubKey(kSm2Pub, &pub), S_OK);
        // The first 32 bytes are room for Z; the message is appended after it, and SM3 runs over
        // both. Z itself comes from SoftCrypto, so OpenSSL checks the order and the outer hash in
        // this case.
        Bytes zAndData(32);
        Bytes xy = pub.x;
        xy.insert(xy.end(), pub.y.begin(), pub.y.end());
        SoftCrypto::SM2_GetZVal(xy.data(), zAndData.data());
        zAndData.insert(zAndData.end(), data.begin(), data.end());
        expected = OsslDigest(oracle->pszDigest, zAndData);
        break;
      }
    }
    // Catches an oracle answer that no case of the switch handled.
    ASSERT_FALSE(expected.empty());
    const CK_MECHANISM mech = Mech(row.ulMechanism);
    const CK_OBJECT_HANDLE hKey = oracle->bRsa ? kRsaPri : kSm2Pri;
    ASSERT_EQ(CSessionCrypto::SignInit(Ref(), &mech, hKey), S_OK);
    Bytes sig(256);
    CK_ULONG ul = static_cast<CK_ULONG>(sig.size());
    ASSERT_EQ(CSessionCrypto::Sign(Ref(), data.data(), static_cast<CK_ULONG>(data.size()), sig.data(), &ul), S_OK);
    // The RSA signature has the length of the modulus; the SM2 one is r and s of 32 bytes each.
    EXPECT_EQ(ul, oracle->bRsa ? 256u : 64u);
    // back() on an empty vector is undefined, so the test stops here if the token recorded
    // nothing.
    ASSERT_FALSE(m_token.signedDigests.empty());
    EXPECT_EQ(m_token.signedDigests.back(), expected);
  }
}

TEST_F(SessionCrypto, SignaturesReportWhatTheUserDid) {
  using namespace zimo::test;
  const CK_MECHANISM mech = Mech(CKM_SHA256_RSA_PKCS);
  const Bytes data = Pattern(40);
  struct SCase {
    // The failure the fake token is told to give; hrSign is what the caller of Sign must see for
    // it.
    HRESULT hrToken;
    HRESULT hrSign;
  };
  const SCase kCases[] = {
      {static_cast<HRESULT>(0x80070001u), Rv(CKR_FUNCTION_CANCELED)},  // PIN dialog cancelled
      {static_cast<HRESULT>(0x8010006Cu), Rv(CKR_PIN_LOCKED)},
      {static_cast<HRESULT>(0x800063C2u), Rv(CKR_PIN_INCORRECT)},
      {static_cast<HRESULT>(0x80006A80u), Rv(CKR_DATA_INVALID)},
  };
  Bytes sig(256);
  for (const SCase& c : kCases) {
    // Stays set for the whole row, so the single-part signature, the multi-part one and the
    // decryption all meet the same failure. The Inits still succeed under it.
    m_token.hrFail = c.hrToken;
    ASSERT_EQ(CSessionCrypto::SignInit(Ref(), &mech, kRsaPri), S_OK);
    CK_ULONG ul = 256;
    EXPECT_EQ(CSessionCrypto::Sign(Ref(), data.data(), 40, sig.data(), &ul), c.hrSign) << std::hex << c.hrToken;
    End(EP11Operation::Sign);
    ASSERT_EQ(CSessionCrypto::SignInit(Ref(), &mech, kRsaPri), S_OK);
    ASSERT_EQ(CSessionCrypto::SignUpdate(Ref(), data.data(), 40), S_OK);
    ul = 256;
    const HRESULT hrFinal = CSessionCrypto::SignFinal(Ref(), sig.data(), &ul);
    // For the data error the exact code of SignFinal is left open, and the check below asks only
    // that it fails. The outcomes that come from the user or the PIN must be the same in both
    // forms.
    if (c.hrSign != Rv(CKR_DATA_INVALID)) {
      EXPECT_EQ(hrFinal, c.hrSign);
    }
    EXPECT_NE(hrFinal, S_OK);
    const CK_MECHANISM dec = Mech(CKM_RSA_PKCS);
    ASSERT_EQ(CSessionCrypto::DecryptInit(Ref(), &dec, kRsaPri), S_OK);
    ul = 256;
    // A decryption reports the PIN outcomes with the same codes as a signature, but a data error
    // as a fault of the cipher text. The temporary pattern lives until the call has returned.
    EXPECT_EQ(CSessionCrypto::Decrypt(Ref(), Pattern(256).data(), 256, sig.data(), &ul),
              c.hrSign == Rv(CKR_DATA_INVALID) ? Rv(CKR_ENCRYPTED_DATA_INVALID) : c.hrSign);
    // The failed calls may leave both operations open, and the next row starts both again.
    End(EP11Operation::Sign);
    End(EP11Operation::Decrypt);
  }
}

TEST_F(SessionCrypto, VerifyTellsABadSignatureApart) {
  using namespace zimo::test;
  const CK_MECHANISM sign = Mech(CKM_SM2_SM3_SIGN);
  const Bytes data = Pattern(50);
  ASSERT_EQ(CSessionCrypto::SignInit(Ref(), &sign, kSm2Pri), S_OK);
  Bytes sig(64);
  CK_ULONG ul = 64;
  ASSERT_EQ(CSessionCrypto::Sign(Ref(), data.data(), 50, sig.data(), &ul), S_OK);
  Bytes bad = sig;
  // One bit in the first half of the signature, which is r.
  bad[10] ^= 1;
  struct SCase {
    CK_OBJECT_HANDLE hKey;
    const Bytes* pSig;
    // The 49 in the last row checks a good signature against a message one byte shorter, so the
    // hash differs and not the signature.
    std::size_t nData;
    HRESULT hrExpected;
  };
  const SCase kCases[] = {
      {kSm2Pub, &sig, 50, S_OK},
      {kSm2Pub, &bad, 50, Rv(CKR_SIGNATURE_INVALID)},
      {kSm2Pub, &sig, 49, Rv(CKR_SIGNATURE_INVALID)},
  };
  for (const SCase& c : kCases) {
    // No End stands between the rows: a Verify that answers CKR_SIGNATURE_INVALID has ended its
    // operation, or this Init would be refused.
    ASSERT_EQ(CSessionCrypto::VerifyInit(Ref(), &sign, c.hKey), S_OK);
    EXPECT_EQ(CSessionCrypto::Verify(Ref(), data.data(), static_cast<CK_ULONG>(c.nData), c.pSig->data(),
                                     static_cast<CK_ULONG>(c.pSig->size())),
              c.hrExpected);
  }
  const CK_MECHANISM rsa = Mech(CKM_SHA1_RSA_PKCS);
  ASSERT_EQ(CSessionCrypto::VerifyInit(Ref(), &rsa, kRsaPub), S_OK);
  // 64 bytes cannot be a signature of a 2048-bit key, which needs 256. The length has its own
  // code, apart from a signature that merely does not match.
  EXPECT_EQ(CSessionCrypto::Verify(Ref(), data.data(), 50, sig.data(), 64), Rv(CKR_SIGNATURE_LEN_RANGE));
  EXPECT_EQ(CSessionCrypto::VerifyInit(Ref(), &rsa, kRsaPri), Rv(CKR_KEY_TYPE_INCONSISTENT));
}

// ---------------------------------------------------------------- digests

// Every row of the digest table against OpenSSL's digest of what its
// mechanism names (DigestOracleOf), single-part and multi-part, the empty
// message included, with the length the row gives. The rows come from the
// table, so a new one is checked without being named here; one whose hash
// is another than its mechanism's fails, and so does one the oracle does
// not know.
TEST_F(SessionCrypto, EveryDigestMechanismMatchesOpenSsl) {
  using namespace zimo::test;
  for (const SDigestMechanism& row : DigestMechanisms()) {
    const std::optional<SDigestOracle> oracle = DigestOracleOf(row.ulMechanism);
    // The 200 bytes are fed below as 64, 64, 64 and 8. For 0 no update is made.
    for (std::size_t n : {0u, 3u, 200u}) {
      SCOPED_TRACE("mechanism 0x" + [&] {
        char sz[20];
        std::snprintf(sz, sizeof(sz), "%lx", static_cast<unsigned long>(row.ulMechanism));
        return std::string(sz);
      }() + " n=" + std::to_string(n));
      ASSERT_TRUE(oracle.has_value()) << "a digest row DigestOracleOf does not know: write its digest there";
      const Bytes data = Pattern(n);
      const Bytes expected = OsslDigestOf(*oracle, data);
      // The length in the table has to be the true length of the hash, as OpenSSL gives it.
      EXPECT_EQ(expected.size(), row.dwDigestLen);
      const CK_MECHANISM mech = Mech(row.ulMechanism);
      ASSERT_EQ(CSessionCrypto::DigestInit(Ref(), &mech), S_OK);
      CK_ULONG ul = 0;
      ASSERT_EQ(CSessionCrypto::Digest(Ref(), data.data(), static_cast<CK_ULONG>(n), nullptr, &ul), S_OK);
      EXPECT_EQ(ul, expected.size());
      Bytes single(ul);
      // One byte short on purpose. The refused call writes the full length back into ul, and the
      // call after it relies on that.
      ul = ul - 1;
      EXPECT_EQ(CSessionCrypto::Digest(Ref(), data.data(), static_cast<CK_ULONG>(n), single.data(), &ul),
                Rv(CKR_BUFFER_TOO_SMALL));
      // The same data is passed for the third time. The length answer and the refusal must not
      // have hashed it, or the digest would cover it more than once.
      ASSERT_EQ(CSessionCrypto::Digest(Ref(), data.data(), static_cast<CK_ULONG>(n), single.data(), &ul), S_OK);
      single.resize(ul);
      EXPECT_EQ(single, expected);
      // Multi-part, the empty message included: DigestFinal right after Init.
      ASSERT_EQ(CSessionCrypto::DigestInit(Ref(), &mech), S_OK);
      for (std::size_t off = 0; off < n; off += 64) {
        ASSERT_EQ(CSessionCrypto::DigestUpdate(Ref(), data.data() + off,
                                               static_cast<CK_ULONG>(std::min<std::size_t>(64, n - off))),
                  S_OK);
      }
      ul = 0;
      ASSERT_EQ(CSessionCrypto::DigestFinal(Ref(), nullptr, &ul), S_OK);
      Bytes multi(ul);
      ASSERT_EQ(CSessionCrypto::DigestFinal(Ref(), multi.data(), &ul), S_OK);
      multi.resize(ul);
      EXPECT_EQ(multi, expected);
    }
  }
  const CK_MECHANISM unknown = Mech(zimo::test::MechanismNoRowTakes());
  EXPECT_EQ(CSessionCrypto::DigestInit(Ref(), &unknown), Rv(CKR_MECHANISM_INVALID));
}

TEST_F(SessionCrypto, ResetEndsEveryOperationOfTheSession) {
  const CK_MECHANISM des = Mech(CKM_DES_ECB), sha = Mech(CKM_SHA_1);
  const Bytes data = Pattern(8);
  ASSERT_EQ(CSessionCrypto::EncryptInit(Ref(), &des, zimo::test::kDesKey), S_OK);
  ASSERT_EQ(CSessionCrypto::DigestInit(Ref(), &sha), S_OK);
  // The digest has taken data before the reset, so there is work in progress to drop and not just
  // a fresh Init.
  ASSERT_EQ(CSessionCrypto::DigestUpdate(Ref(), data.data(), 8), S_OK);
  ASSERT_EQ(CSessionCrypto::ResetContextStatus(Ref()), S_OK);
  BYTE out[16];
  CK_ULONG ul = 16;
  EXPECT_EQ(CSessionCrypto::EncryptUpdate(Ref(), data.data(), 8, out, &ul), Rv(CKR_OPERATION_NOT_INITIALIZED));
  // The refused update sets the length to 0, so a caller who ignores the error finds no output to
  // read.
  EXPECT_EQ(ul, 0u);
  EXPECT_EQ(CSessionCrypto::DigestUpdate(Ref(), data.data(), 8), Rv(CKR_OPERATION_NOT_INITIALIZED));
  // Not only the state is reset: the work object attached to the operation is gone too.
  EXPECT_EQ(WorkOf(m_crypto.stEncryptOperation), nullptr);
  // A reference whose lookup failed, though its pointers are good. The status has to decide before
  // the pointers are used, and its code reaches the caller as an invalid session handle.
  const P11SessionRef closed{static_cast<HRESULT>(0x800700B0u), &m_crypto, &m_token};
  EXPECT_EQ(CSessionCrypto::ResetContextStatus(closed), Rv(CKR_SESSION_HANDLE_INVALID));
  EXPECT_EQ(CSessionCrypto::DigestInit(closed, &sha), Rv(CKR_SESSION_HANDLE_INVALID));
}

}  // namespace
