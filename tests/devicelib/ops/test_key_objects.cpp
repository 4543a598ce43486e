// Key objects on the simulated token: signatures made on the token checked by
// OpenSSL against the exported public key, host encryptions opened on the
// token, the length and padding rules, and the signing loop with session
// renewal, PIN request and button wait through the caller's callback.
#include "OperatorBed.h"
#include <zimo/test/OsslOracle.h>

#include <zimo/CAPDUContainer.h>
#include <zimo/CAPDUPin.h>
#include <zimo/CAsymKeyObject.h>
#include <zimo/CHashObject.h>
#include <zimo/SoftCrypto.h>
#include <zimo/ZiAlgorithms.h>
#include <zimo/test/TraceCapture.h>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

using zimo::test::COperatorBed;
using zimo::test::OsslRsaEncrypt;
using zimo::test::OsslRsaKey;
using zimo::test::OsslRsaVerifies;
using zimo::test::OsslSm2Crypt;
using zimo::test::OsslSm2Key;
using zimo::test::OsslSm2VerifiesRaw;
using zimo::test::kUserPin;

// Instruction bytes by which the tests find commands in the card's log and aim injected faults at
// one command.
constexpr BYTE kInsSetSessionKey = 0x0A;
constexpr BYTE kInsRsaRaw = 0x57;
constexpr BYTE kInsSm2SignDigest = 0x73;
constexpr unsigned kKeyPrefixLen = 20;  // auth code, 00 00, key id

// ---------------------------------------------------------------- token set-up

// A container with one key pair of the algorithm (17 SM2, 1 or 7 RSA);
// pbyImportSm2 (X || Y || d) imports a known SM2 pair instead.
WORD MakeKeyPair(COperatorBed& bed, const char* pszName, BYTE byAlgID, const BYTE* pbyImportSm2 = nullptr) {
  const BYTE* pbyAuth = bed.Record()->GetAuthCode();
  EXPECT_EQ(bed.Context()->GetAPDUContainer()->CreateContainer(pbyAuth, pszName), ZI_ERR_OK);
  BYTE rgbHeader[ZI_CONTAINER_RECORD_LEN] = {};
  DWORD cbHeader = sizeof(rgbHeader);
  // The container has to be opened after it is created, because the key id is taken from the
  // header that the open reply returns.
  EXPECT_EQ(bed.Context()->GetAPDUContainer()->OpenContainer(pszName, rgbHeader, &cbHeader), ZI_ERR_OK);
  ZI_CONTAINER_HEADER header{};
  // Only the open reply's part of the record is copied; the remaining fields of header keep the
  // zeros from its initialisation.
  std::memcpy(&header, rgbHeader, ZI_CONTAINER_OPEN_REPLY_LEN);
  const WORD wKeyID = ZiContainerKeyID(header, ZI_KEY_SIGNATURE);
  CAPDUKey* pKey = bed.Context()->GetAPDUKey();
  HRESULT hr = ZI_ERR_OK;
  if (pbyImportSm2 != nullptr) {
    // 96 bytes are X, Y and d with 32 bytes apiece. An import takes precedence over byAlgID.
    hr = pKey->ImportSm2KeyPair(pbyAuth, wKeyID, pbyImportSm2, 96);
  } else if (byAlgID == ZI_ALG_SM2) {
    hr = pKey->GenSm2KeyPair(pbyAuth, wKeyID);
  } else {
    hr = pKey->GenRsaKeyPair(byAlgID, pbyAuth, wKeyID);
  }
  EXPECT_EQ(hr, ZI_ERR_OK) << pszName;
  return wKeyID;
}

template <class T>
std::unique_ptr<T> NewKey(COperatorBed& bed, BYTE byAlgID, WORD wKeyID) {
  // This builds the host-side object for a key that is already on the token. Context, algorithm
  // and key id have to be set before the first operation; without a context the operations answer
  // ZI_ERR_INVALID_HANDLE, as a later test shows.
  auto p = std::make_unique<T>();
  p->SetDeviceContext(bed.Context());
  p->SetAlgID(byAlgID);
  p->SetKeyID(wKeyID);
  return p;
}

// ---------------------------------------------------------------- host oracles

Bytes Sm2Public(COperatorBed& bed, WORD wKeyID) {
  ZI_SM2_PUBLIC_KEY key{};
  EXPECT_EQ(bed.Context()->GetAPDUKey()->ExportPublicKey(wKeyID, ZI_ALG_SM2, &key), ZI_ERR_OK);
  // The two 32-byte coordinates are joined to the 64-byte X || Y form that Sm2E and the OpenSSL
  // check take.
  Bytes xy(key.X, key.X + 32);
  xy.insert(xy.end(), key.Y, key.Y + 32);
  return xy;
}

// e = SM3(Z || message) with the default user id, as a signer hands it over.
Bytes Sm2E(const Bytes& xy, const Bytes& msg) {
  // Z depends on the public key, so the same message gives a different e for another key pair. A
  // test must pass the coordinates of the key that signs.
  BYTE z[32] = {};
  EXPECT_EQ(SoftCrypto::SM2_GetZVal(xy.data(), z), S_OK);
  Bytes all(z, z + 32);
  all.insert(all.end(), msg.begin(), msg.end());
  BYTE e[64] = {};
  // ne goes in as the room of 64 bytes and comes back as the digest length, 32 for SM3.
  unsigned ne = sizeof(e);
  EXPECT_EQ(SoftCrypto::Hash_Digest(ZI_ALG_SM3, all.data(), static_cast<unsigned>(all.size()), e, &ne), S_OK);
  return Bytes(e, e + ne);
}

ZI_RSA_PUBLIC_KEY RsaPublic(COperatorBed& bed, WORD wKeyID, BYTE byAlgID) {
  ZI_RSA_PUBLIC_KEY key{};
  EXPECT_EQ(bed.Context()->GetAPDUKey()->ExportPublicKey(wKeyID, byAlgID, &key), ZI_ERR_OK);
  return key;
}


Bytes Random(size_t n) {
  // The contents change from run to run. Where a test depends on a leading byte, it overwrites
  // that byte itself, as the padding tests below do.
  Bytes b(n);
  EXPECT_EQ(SoftCrypto::GenRand(static_cast<unsigned>(n), b.data(), FALSE), S_OK);
  return b;
}

// FinalAndHeader output (DigestInfo || digest) of a message.
Bytes DigestInfoOf(BYTE byHashID, const Bytes& msg, Bytes* pDigest = nullptr) {
  CHashObject* pHash = nullptr;
  EXPECT_EQ(CHashObject::Initialize(byHashID, &pHash), ZI_ERR_OK);
  std::unique_ptr<CHashObject> hash(pHash);
  EXPECT_EQ(hash->Update(msg.data(), static_cast<unsigned>(msg.size())), ZI_ERR_OK);
  Bytes out(CHashObject::ZI_HASH_HEADER_MAX);
  unsigned n = 0;
  EXPECT_EQ(hash->FinalAndHeader(out.data(), &n), ZI_ERR_OK);
  out.resize(n);
  if (pDigest != nullptr) {
    pDigest->resize(64);
    unsigned nd = 0;
    // The hash is already finished by FinalAndHeader, and Final then returns the same digest
    // without its prefix. Signing takes the prefixed form, PubkeyVerify the bare one, so one call
    // here serves both.
    EXPECT_EQ(hash->Final(pDigest->data(), &nd), ZI_ERR_OK);
    pDigest->resize(nd);
  }
  return out;
}

size_t CountIns(const std::vector<zimo::sim::SSimCommandRecord>& log, BYTE byIns) {
  return static_cast<size_t>(std::count_if(log.begin(), log.end(), [&](const auto& r) { return r.byIns == byIns; }));
}

// ---------------------------------------------------------------- the shared token

// One token with its key pairs for the whole suite: RSA-2048 generation is
// too slow to repeat per test. Each test starts without faults or button
// policy and with the PIN verified.
class KeyObjects : public ::testing::Test {
 protected:
  // The parameterised fixtures below inherit this function, so gtest runs it for each of their
  // suites too. Every such suite gets a new token with new keys, and the statics are overwritten.
  // The order matters: open, session key, PIN, and only then the key pairs, whose creation passes
  // the auth code.
  static void SetUpTestSuite() {
    s_pBed = new COperatorBed();
    ASSERT_EQ(s_pBed->Open(), ZI_ERR_OK);
    ASSERT_EQ(s_pBed->Context()->SetSessionKey(TRUE), ZI_ERR_OK);
    ASSERT_EQ(s_pBed->VerifyUserPin(), ZI_ERR_OK);
    s_wSm2 = MakeKeyPair(*s_pBed, "kobj-sm2", ZI_ALG_SM2);
    s_wRsa1024 = MakeKeyPair(*s_pBed, "kobj-rsa1024", ZI_ALG_RSA1024);
    s_wRsa2048 = MakeKeyPair(*s_pBed, "kobj-rsa2048", ZI_ALG_RSA2048);
    s_knownSm2 = Bytes(96);
    // The pair is made on the host and imported afterwards, so the test knows d. The trace test
    // needs it to look for the private key in the output.
    ASSERT_EQ(SoftCrypto::SM2_GenKey(s_knownSm2.data()), S_OK);
    s_wSm2Known = MakeKeyPair(*s_pBed, "kobj-sm2-known", ZI_ALG_SM2, s_knownSm2.data());
  }
  static void TearDownTestSuite() {
    delete s_pBed;
    // Resetting the pointer keeps a later suite from seeing a deleted bed; its SetUpTestSuite
    // assigns a new one.
    s_pBed = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(s_pBed, nullptr);
    // Faults go first, so that one left behind cannot hit the PIN verification below.
    Card().ClearFaults();
    Card().SetButtonPolicy({});
    // The PIN state lives on the shared token and may have been changed by an earlier test, so it
    // is verified again only where needed.
    if (Card().GetStatus().nVerifiedPin != 1) {
      ASSERT_EQ(Bed().VerifyUserPin(), ZI_ERR_OK);
    }
    // Taking the log also empties it. Each test therefore starts counting at zero, without the
    // commands of this set-up.
    Bed().TakeCommandLog();
  }
  // gtest runs this after a failed ASSERT as well, so a fault or button policy of a broken test
  // does not reach the next one.
  void TearDown() override {
    Card().ClearFaults();
    Card().SetButtonPolicy({});
  }

  static COperatorBed& Bed() { return *s_pBed; }
  static zimo::sim::CSimCard& Card() { return s_pBed->Card(); }

  static inline COperatorBed* s_pBed = nullptr;
  static inline WORD s_wSm2 = 0;
  static inline WORD s_wRsa1024 = 0;
  static inline WORD s_wRsa2048 = 0;
  static inline WORD s_wSm2Known = 0;
  static inline Bytes s_knownSm2;  // X || Y || d of the imported pair
};

// ---------------------------------------------------------------- signatures

TEST_F(KeyObjects, Sm2SignaturesVerifyWithOpenSslAndVerifyRefusesAlteredOnes) {
  auto key = NewKey<CSM2DevObj>(Bed(), ZI_ALG_SM2, s_wSm2);
  const Bytes xy = Sm2Public(Bed(), s_wSm2);
  const Bytes msg = {'k', 'e', 'y', ' ', 'o', 'b', 'j', 'e', 'c', 't', 's'};
  const Bytes e = Sm2E(xy, msg);

  // Through the signing entry of the flat API and through the plain one, and
  // over the message hashed on the token.
  Bytes sig(64);
  // n is the room on the way in and the signature length on the way out, which is why it is set
  // again before each call.
  unsigned n = 64;
  ASSERT_EQ(CAsymKeyObjectTovu::PrikeySign(key.get(), ZI_ALG_SM3, e.data(), 32, sig.data(), &n, nullptr, nullptr),
            ZI_ERR_OK);
  ASSERT_EQ(n, 64u);
  EXPECT_TRUE(OsslSm2VerifiesRaw(xy, msg, sig));

  Bytes sig2(64);
  n = 64;
  // With 0 as first argument the input is the finished digest e, as in the call above.
  ASSERT_EQ(key->PrikeySign(0, ZI_ALG_SM3, e.data(), 32, sig2.data(), &n), ZI_ERR_OK);
  EXPECT_TRUE(OsslSm2VerifiesRaw(xy, msg, sig2));

  Bytes sig3(64);
  n = 64;
  // With 1 the message itself goes in. The signature verifies for the same key and message, so the
  // value signed must include Z just as Sm2E does.
  ASSERT_EQ(key->PrikeySign(1, ZI_ALG_SM3, msg.data(), static_cast<unsigned>(msg.size()), sig3.data(), &n),
            ZI_ERR_OK);
  EXPECT_EQ(n, 64u);
  EXPECT_TRUE(OsslSm2VerifiesRaw(xy, msg, sig3));
  n = 64;
  // An SM2 key takes SM3 only; a message to be hashed with SHA-1 is refused.
  EXPECT_EQ(key->SignDisp(ZI_ALG_SHA1, msg.data(), static_cast<unsigned>(msg.size()), sig3.data(), &n),
            ZI_ERR_INVALID_ALGORITHM);

  EXPECT_EQ(key->PubkeyVerify(ZI_ALG_SM3, e.data(), 32, sig.data(), 64), ZI_ERR_OK);
  Bytes bad = sig;
  // Byte 40 lies in the second half of the 64-byte r || s, so this alters s and leaves r whole.
  bad[40] ^= 0x01;
  EXPECT_EQ(key->PubkeyVerify(ZI_ALG_SM3, e.data(), 32, bad.data(), 64), ZI_ERR_VERIFY);
  Bytes otherE = e;
  // The opposite case: the signature is intact and one bit of the digest differs. Both must end in
  // the same verification error.
  otherE[0] ^= 0x80;
  EXPECT_EQ(key->PubkeyVerify(ZI_ALG_SM3, otherE.data(), 32, sig.data(), 64), ZI_ERR_VERIFY);
  // Wrong lengths have their own codes, different from a failed verification: 63 signature bytes
  // are an invalid parameter, a 20-byte digest is an invalid length.
  EXPECT_EQ(key->PubkeyVerify(ZI_ALG_SM3, e.data(), 32, sig.data(), 63), ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(key->PubkeyVerify(ZI_ALG_SM3, e.data(), 20, sig.data(), 64), ZI_ERR_INVALID_LENGTH);
}

struct RsaSignCase {
  BYTE byAlgID;
  BYTE byHashID;
  unsigned nModulus;
};

class KeyObjectsRsaSign : public KeyObjects, public ::testing::WithParamInterface<RsaSignCase> {};

TEST_P(KeyObjectsRsaSign, SignatureOverDigestInfoVerifiesWithOpenSsl) {
  const RsaSignCase c = GetParam();
  const WORD wKeyID = c.byAlgID == ZI_ALG_RSA2048 ? s_wRsa2048 : s_wRsa1024;
  auto key = NewKey<CRSADevObj>(Bed(), c.byAlgID, wKeyID);
  // An RSA signature is as long as the modulus whatever the input length, so 35 bytes give 128 or
  // 256.
  EXPECT_EQ(key->GetResultLength(ZI_KEYOP_SIGN, 35), c.nModulus);
  const ZI_RSA_PUBLIC_KEY pub = RsaPublic(Bed(), wKeyID, c.byAlgID);
  ASSERT_EQ(pub.ModulusLen, c.nModulus);

  const Bytes msg = Random(77);
  Bytes digest;
  const Bytes info = DigestInfoOf(c.byHashID, msg, &digest);
  Bytes sig(c.nModulus);
  unsigned n = static_cast<unsigned>(sig.size());
  // The input is the DigestInfo, not the bare digest. OpenSSL verifies against the message, so a
  // wrong prefix would fail there.
  ASSERT_EQ(CAsymKeyObjectTovu::PrikeySign(key.get(), c.byHashID, info.data(), static_cast<unsigned>(info.size()),
                                           sig.data(), &n, nullptr, nullptr),
            ZI_ERR_OK);
  ASSERT_EQ(n, c.nModulus);
  EXPECT_TRUE(OsslRsaVerifies(pub, c.byHashID, msg, sig));

  // The message hashed on the token gives the same deterministic signature.
  Bytes sig2(c.nModulus);
  n = c.nModulus;
  ASSERT_EQ(key->PrikeySign(1, c.byHashID, msg.data(), static_cast<unsigned>(msg.size()), sig2.data(), &n), ZI_ERR_OK);
  // PKCS #1 v1.5 signatures use no random value, so equal bytes show that the token hashed the
  // message and added the same prefix as the host. The SM2 test cannot compare like this, because
  // SM2 signatures are randomised.
  EXPECT_EQ(sig2, sig);

  // Verification takes the bare digest and the hash id, unlike signing, which was given the prefix
  // already in front.
  EXPECT_EQ(key->PubkeyVerify(c.byHashID, digest.data(), static_cast<unsigned>(digest.size()), sig.data(), n),
            ZI_ERR_OK);
  Bytes bad = sig;
  bad[c.nModulus / 2] ^= 0x10;
  EXPECT_EQ(key->PubkeyVerify(c.byHashID, digest.data(), static_cast<unsigned>(digest.size()), bad.data(), n),
            ZI_ERR_VERIFY);
  // One digest byte too few is a length error, while one signature byte too few, next, is an
  // invalid parameter.
  EXPECT_EQ(key->PubkeyVerify(c.byHashID, digest.data(), static_cast<unsigned>(digest.size()) - 1, sig.data(), n),
            ZI_ERR_INVALID_LENGTH);
  EXPECT_EQ(key->PubkeyVerify(c.byHashID, digest.data(), static_cast<unsigned>(digest.size()), sig.data(), n - 1),
            ZI_ERR_INVALID_PARAMETER);
  // Verify is the virtual operation and PubkeyVerify the entry around it; both refuse SM3 for an
  // RSA key with the same code.
  EXPECT_EQ(key->Verify(ZI_ALG_SM3, digest.data(), 32, sig.data(), n), ZI_ERR_INVALID_ALGORITHM);
  EXPECT_EQ(key->PubkeyVerify(ZI_ALG_SM3, digest.data(), 32, sig.data(), n), ZI_ERR_INVALID_ALGORITHM);
}

INSTANTIATE_TEST_SUITE_P(Keys, KeyObjectsRsaSign,
                         ::testing::Values(RsaSignCase{ZI_ALG_RSA1024, ZI_ALG_SHA1, 128},
                                           RsaSignCase{ZI_ALG_RSA1024, ZI_ALG_SHA256, 128},
                                           RsaSignCase{ZI_ALG_RSA2048, ZI_ALG_SHA1, 256},
                                           RsaSignCase{ZI_ALG_RSA2048, ZI_ALG_SHA256, 256}));

// The data part of the last raw RSA command the card saw.
Bytes LastRawBlock(const std::vector<zimo::sim::SSimCommandRecord>& log) {
  // The search runs from the end, so the newest command wins. Commands no longer than the key
  // prefix carry no block and are passed over. With no match the result is empty, which equals no
  // expected block.
  for (auto it = log.rbegin(); it != log.rend(); ++it) {
    if (it->byIns == kInsRsaRaw && it->rgbData.size() > kKeyPrefixLen) {
      return Bytes(it->rgbData.begin() + kKeyPrefixLen, it->rgbData.end());
    }
  }
  return {};
}

TEST_F(KeyObjects, RsaSignDigestPadsOrSendsCompleteBlocks) {
  auto key = NewKey<CRSADevObj>(Bed(), ZI_ALG_RSA2048, s_wRsa2048);
  Bytes sig(256);
  unsigned n = 256;

  // A 35-byte SHA-1 DigestInfo: 00 01, 218 x FF, 00, the data.
  const Bytes info = DigestInfoOf(ZI_ALG_SHA1, Random(40));
  ASSERT_EQ(info.size(), 35u);
  ASSERT_EQ(key->SignDigest(info.data(), 35, sig.data(), &n), ZI_ERR_OK);
  Bytes expected = {0x00, 0x01};
  // 218 is what remains of 256 after 00 01, the closing 00 and the 35 bytes of data: 2 + 218 + 1 +
  // 35 = 256.
  expected.insert(expected.end(), 218, 0xFF);
  expected.push_back(0x00);
  expected.insert(expected.end(), info.begin(), info.end());
  EXPECT_EQ(LastRawBlock(Bed().TakeCommandLog()), expected);

  // A 256-byte 00 01 block goes out unchanged.
  Bytes block = expected;
  // A byte inside the FF run is changed, so the block is no longer what padding would produce. If
  // SignDigest rebuilt it, the comparison would show FF at this place.
  block[100] = 0x5A;
  n = 256;
  ASSERT_EQ(key->SignDigest(block.data(), 256, sig.data(), &n), ZI_ERR_OK);
  EXPECT_EQ(LastRawBlock(Bed().TakeCommandLog()), block);

  // 00 .. BC is a complete block too: unchanged at n bytes, refused otherwise.
  Bytes bc = Random(256);
  // The leading 00 also keeps the number below the modulus, which a raw RSA operation needs with
  // otherwise random bytes.
  bc[0] = 0x00;
  // Not 01, so the block cannot be taken for the 00 01 form and has to be recognised by its last
  // byte.
  bc[1] = 0x4B;
  bc[255] = 0xBC;
  n = 256;
  ASSERT_EQ(key->SignDigest(bc.data(), 256, sig.data(), &n), ZI_ERR_OK);
  EXPECT_EQ(LastRawBlock(Bed().TakeCommandLog()), bc);

  struct Refused {
    Bytes in;
    const char* what;
  };
  // 246 is one byte more than padding leaves room for: 256 - 11 = 245. The first byte is set to
  // 0x11 so that a random 00 cannot make it look like the start of a complete block.
  Bytes over = Random(246);
  over[0] = 0x11;
  Bytes shortBlock(255, 0xFF);
  shortBlock[0] = 0x00;
  shortBlock[1] = 0x01;
  // Dropping the last byte also drops the BC, so it is written again at the new end. The input
  // keeps the 00 .. BC shape and differs only in being 255 bytes long.
  Bytes shortBc(bc.begin(), bc.end() - 1);
  shortBc.back() = 0xBC;
  const Refused refused[] = {{over, "246 bytes not starting 00"},
                             {shortBlock, "255-byte 00 01 block"},
                             {shortBc, "255-byte 00 .. BC block"},
                             {Bytes(300, 0x22), "300 bytes"}};
  for (const Refused& r : refused) {
    // n always has room for the signature, so the refusal can come only from the input length.
    n = 256;
    EXPECT_EQ(key->SignDigest(r.in.data(), static_cast<unsigned>(r.in.size()), sig.data(), &n),
              ZI_ERR_INVALID_LENGTH)
        << r.what;
  }
  EXPECT_TRUE(Bed().TakeCommandLog().empty()) << "a refused input reached the token";

  // 245 bytes are the most a 2048-bit block carries.
  const Bytes max = Random(245);
  Bytes maxIn = max;
  // A fixed first byte other than 00 makes sure the data is padded and not mistaken for a block.
  maxIn[0] = 0x42;
  n = 256;
  ASSERT_EQ(key->SignDigest(maxIn.data(), 245, sig.data(), &n), ZI_ERR_OK);
  const Bytes sent = LastRawBlock(Bed().TakeCommandLog());
  ASSERT_EQ(sent.size(), 256u);
  EXPECT_EQ(sent[0], 0x00);
  EXPECT_EQ(sent[1], 0x01);
  EXPECT_EQ(sent[2], 0xFF);
  // At the maximum the FF run has its shortest permitted length of eight: 00 01, eight FF at 2 to
  // 9, this 00, and the data from 11 to 255.
  EXPECT_EQ(sent[10], 0x00);
  EXPECT_TRUE(std::equal(maxIn.begin(), maxIn.end(), sent.begin() + 11));

  // No room for the signature: refused before the token is asked.
  n = 255;
  EXPECT_EQ(key->SignDigest(info.data(), 35, sig.data(), &n), ZI_ERR_BUFFER_TOO_SMALL);
  n = 255;
  // The static entry refuses the short room too, and in addition writes the needed length back,
  // checked next.
  EXPECT_EQ(CAsymKeyObjectTovu::PrikeySign(key.get(), ZI_ALG_SHA1, info.data(), 35, sig.data(), &n, nullptr, nullptr),
            ZI_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 256u);
  EXPECT_TRUE(Bed().TakeCommandLog().empty());
}

TEST_F(KeyObjects, Sm2SignsOnlyA32ByteDigest) {
  auto key = NewKey<CSM2DevObj>(Bed(), ZI_ALG_SM2, s_wSm2);
  const Bytes d20 = Random(20);
  Bytes sig(64);
  unsigned n = 64;
  // The capture has to exist before the calls whose trace lines are looked up below.
  zimo::test::CTraceCapture capture;
  // The RSA object pads a short input; the SM2 object has no padding and takes exactly 32 bytes,
  // so a 20-byte digest is refused.
  EXPECT_EQ(key->SignDigest(d20.data(), 20, sig.data(), &n), ZI_ERR_INVALID_LENGTH);
  EXPECT_TRUE(capture.HasLine({L"[AsymKeyObject.cpp(", L"CSM2DevObj::SignDigest - CHECK nInlen",
                                     L"[Reason:nInlen != SM3_DIGEST_LENGTH]"}));
  n = 64;
  EXPECT_EQ(CAsymKeyObjectTovu::PrikeySign(key.get(), ZI_ALG_SM3, d20.data(), 20, sig.data(), &n, nullptr, nullptr),
            ZI_ERR_INVALID_LENGTH);
  // The length is reported even though the signing failed. 64 also went in here; the call with 63
  // below shows that the value is really written.
  EXPECT_EQ(n, 64u);
  EXPECT_TRUE(capture.HasLine({L"[AsymKeyObjectTovu.cpp(", L"CAsymKeyObjectTovu::PrikeySign - SignDigest"}));
  n = 63;
  // A digest of the right length, so that the missing byte of room is the only reason left for
  // refusing.
  const Bytes d32 = Random(32);
  EXPECT_EQ(CAsymKeyObjectTovu::PrikeySign(key.get(), ZI_ALG_SM3, d32.data(), 32, sig.data(), &n, nullptr, nullptr),
            ZI_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 64u);
  EXPECT_TRUE(Bed().TakeCommandLog().empty()) << "a refused input reached the token";
}

// ---------------------------------------------------------------- encryption

TEST_F(KeyObjects, Sm2HostEncryptionOpensOnTheToken) {
  auto key = NewKey<CSM2DevObj>(Bed(), ZI_ALG_SM2, s_wSm2);
  const Bytes plain = Random(10);
  Bytes cipher(200);
  // SM2 encryption adds 97 bytes: the 65-byte point and a 32-byte hash. Ten bytes of text need
  // 107, so 106 is one short and the needed size comes back in n.
  unsigned n = 106;
  EXPECT_EQ(key->PubkeyEnc(plain.data(), 10, cipher.data(), &n), ZI_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 107u);
  EXPECT_TRUE(Bed().TakeCommandLog().empty());
  n = 107;
  ASSERT_EQ(key->PubkeyEnc(plain.data(), 10, cipher.data(), &n), ZI_ERR_OK);
  ASSERT_EQ(n, 107u);
  // 04 is the mark of an uncompressed point, so the output starts with the form byte and not
  // directly with X.
  EXPECT_EQ(cipher[0], 0x04);

  // The 0xEE fill makes a write beyond the ten bytes of plain text visible at out[10].
  Bytes out(64, 0xEE);
  unsigned nOut = 9;
  EXPECT_EQ(key->PrikeyDec(cipher.data(), 107, out.data(), &nOut), ZI_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(nOut, 10u);
  nOut = 10;
  ASSERT_EQ(key->PrikeyDec(cipher.data(), 107, out.data(), &nOut), ZI_ERR_OK);
  ASSERT_EQ(nOut, 10u);
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), out.begin()));
  EXPECT_EQ(out[10], 0xEE) << "written past the plain text";
  // The decryption itself refuses room short of the plain text, without
  // asking the token.
  Bed().TakeCommandLog();
  nOut = 9;
  EXPECT_EQ(key->Decrypt(cipher.data(), 107, out.data(), &nOut), ZI_ERR_BUFFER_TOO_SMALL);
  EXPECT_TRUE(Bed().TakeCommandLog().empty());
  // Nothing to encrypt is an encryption failure.
  n = 97;
  EXPECT_EQ(key->PubkeyEnc(plain.data(), 0, cipher.data(), &n), ZI_ERR_ENCRYPT);

  // The callback entry, and a longer text.
  const Bytes plain2 = Random(150);
  // 150 + 97 = 247, exactly enough.
  Bytes cipher2(247);
  n = 247;
  ASSERT_EQ(key->PubkeyEnc(plain2.data(), 150, cipher2.data(), &n), ZI_ERR_OK);
  Bytes out2(150);
  nOut = 150;
  ASSERT_EQ(CAsymKeyObjectTovu::PrikeyDec(key.get(), cipher2.data(), 247, out2.data(), &nOut, nullptr, nullptr),
            ZI_ERR_OK);
  EXPECT_EQ(nOut, 150u);
  EXPECT_EQ(out2, plain2);

  // An altered cipher text does not open.
  cipher2[100] ^= 0x01;
  nOut = 150;
  // Any error will do here; the test does not fix which one.
  EXPECT_NE(key->PrikeyDec(cipher2.data(), 247, out2.data(), &nOut), ZI_ERR_OK);
}

struct RsaCryptCase {
  BYTE byAlgID;
  unsigned nModulus;
};

class KeyObjectsRsaCrypt : public KeyObjects, public ::testing::WithParamInterface<RsaCryptCase> {};

TEST_P(KeyObjectsRsaCrypt, HostEncryptionOpensOnTheToken) {
  const RsaCryptCase c = GetParam();
  const WORD wKeyID = c.byAlgID == ZI_ALG_RSA2048 ? s_wRsa2048 : s_wRsa1024;
  auto key = NewKey<CRSADevObj>(Bed(), c.byAlgID, wKeyID);
  const unsigned k = c.nModulus;

  // The longest PKCS #1 text: the token's raw result is the type-2 block.
  const Bytes plain = Random(k - 11);
  Bytes cipher(k);
  unsigned n = k;
  ASSERT_EQ(key->PubkeyEnc(plain.data(), k - 11, cipher.data(), &n), ZI_ERR_OK);
  ASSERT_EQ(n, k);
  Bytes block(k);
  unsigned nOut = k;
  // PrikeyDec does not remove the padding for RSA. It returns the whole block, so the output needs
  // room for k bytes and the caller has to find the text.
  ASSERT_EQ(key->PrikeyDec(cipher.data(), k, block.data(), &nOut), ZI_ERR_OK);
  ASSERT_EQ(nOut, k);
  EXPECT_EQ(block[0], 0x00);
  EXPECT_EQ(block[1], 0x02);
  EXPECT_EQ(block[10], 0x00);
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), block.begin() + 11));
  // The filler may hold no zero, because the first 00 after the 02 marks where the text begins.
  EXPECT_TRUE(std::none_of(block.begin() + 2, block.begin() + 10, [](BYTE b) { return b == 0; }));

  // One byte more is refused; so is a buffer short of the modulus.
  const Bytes over = Random(k - 10);
  n = k;
  EXPECT_EQ(key->PubkeyEnc(over.data(), k - 10, cipher.data(), &n), ZI_ERR_INVALID_LENGTH);
  n = k - 1;
  EXPECT_EQ(key->PubkeyEnc(plain.data(), 10, cipher.data(), &n), ZI_ERR_BUFFER_TOO_SMALL);
  // After the refusal n holds the modulus length, so a caller can allocate that much and call
  // again.
  EXPECT_EQ(n, k);

  // A complete 00 02 block is encrypted raw and comes back unchanged.
  Bytes raw = Random(k);
  // 00 02 marks the input as already padded. The leading 00 also keeps the number below the
  // modulus.
  raw[0] = 0x00;
  raw[1] = 0x02;
  n = k;
  ASSERT_EQ(key->PubkeyEnc(raw.data(), k, cipher.data(), &n), ZI_ERR_OK);
  nOut = k;
  ASSERT_EQ(CAsymKeyObjectTovu::PrikeyDec(key.get(), cipher.data(), k, block.data(), &nOut, nullptr, nullptr),
            ZI_ERR_OK);
  EXPECT_EQ(block, raw);
  // k - 1 bytes are too many for padding and too few for a complete block, so neither way is open
  // even though the input starts with 00 02.
  Bytes rawShort(raw.begin(), raw.end() - 1);
  n = k;
  EXPECT_EQ(key->PubkeyEnc(rawShort.data(), k - 1, cipher.data(), &n), ZI_ERR_INVALID_LENGTH);

  // OpenSSL's encryption opens on the token as well.
  const Bytes plain3 = Random(33);
  const Bytes cipher3 = OsslRsaEncrypt(RsaPublic(Bed(), wKeyID, c.byAlgID), plain3);
  ASSERT_EQ(cipher3.size(), k);
  nOut = k;
  ASSERT_EQ(key->PrikeyDec(cipher3.data(), k, block.data(), &nOut), ZI_ERR_OK);
  // The text is right-aligned in the block, so its last 33 bytes are compared and the length of
  // the filler does not matter.
  EXPECT_TRUE(std::equal(plain3.begin(), plain3.end(), block.end() - 33));

  // The decryption takes exactly one modulus of input.
  nOut = k;
  // The room is sufficient here, so the refusal is about the input being one byte short.
  EXPECT_EQ(key->PrikeyDec(cipher3.data(), k - 1, block.data(), &nOut), ZI_ERR_INVALID_LENGTH);
}

INSTANTIATE_TEST_SUITE_P(Keys, KeyObjectsRsaCrypt,
                         ::testing::Values(RsaCryptCase{ZI_ALG_RSA1024, 128}, RsaCryptCase{ZI_ALG_RSA2048, 256}));

// ---------------------------------------------------------------- object rules

TEST(KeyObjectRules, LengthsAndAlgorithmIds) {
  CAsymKeyObject base;
  CSM2DevObj sm2;
  CRSADevObj rsa;
  EXPECT_EQ(base.GetDeviceContext(), nullptr);
  EXPECT_EQ(base.GetKeyID(), 0);
  EXPECT_EQ(base.GetAlgID(), 0);
  // The base class answers 0x108, which is 264, whatever the data length. Later tests use this
  // number as the room it asks for.
  EXPECT_EQ(base.GetResultLength(ZI_KEYOP_SIGN, 10), 0x108u);
  // 10 + 97 = 107, and the next line goes back: 107 - 97 = 10.
  EXPECT_EQ(sm2.GetResultLength(ZI_KEYOP_ENCRYPT, 10), 107u);
  EXPECT_EQ(sm2.GetResultLength(ZI_KEYOP_DECRYPT, 107), 10u);
  EXPECT_EQ(sm2.GetResultLength(ZI_KEYOP_DECRYPT, 50), 0u) << "no wrap below the overhead";
  // Adding 97 to 0xFFFFFFF0 would pass the 32-bit limit and give a tiny number. Staying at the
  // largest value makes a room check fail instead.
  EXPECT_EQ(sm2.GetResultLength(ZI_KEYOP_ENCRYPT, 0xFFFFFFF0u), 0xFFFFFFFFu) << "no wrap above the largest length";
  EXPECT_EQ(sm2.GetResultLength(ZI_KEYOP_SIGN, 1), 64u);
  EXPECT_EQ(sm2.GetResultLength(ZI_KEYOP_VERIFY, 1), 64u);
  // An operation code the object does not know gives 0.
  EXPECT_EQ(sm2.GetResultLength(3, 1), 0u);
  EXPECT_EQ(rsa.GetResultLength(ZI_KEYOP_SIGN, 1), 128u);
  rsa.SetAlgID(ZI_ALG_RSA2048);
  EXPECT_EQ(rsa.GetResultLength(ZI_KEYOP_ENCRYPT, 1), 256u);
  // An id that is not an RSA one is stored, as GetAlgID shows, but the length stays at the 256 set
  // by the id before it.
  rsa.SetAlgID(ZI_ALG_SM2);
  EXPECT_EQ(rsa.GetResultLength(ZI_KEYOP_DECRYPT, 1), 256u);
  EXPECT_EQ(rsa.GetAlgID(), ZI_ALG_SM2);
  rsa.SetAlgID(ZI_ALG_RSA1024);
  EXPECT_EQ(rsa.GetResultLength(ZI_KEYOP_VERIFY, 1), 128u);
  rsa.SetKeyID(0x0312);
  EXPECT_EQ(rsa.GetKeyID(), 0x0312);
}

TEST(KeyObjectRules, BaseClassSupportsNoKeyOperation) {
  // The bed is not opened. The base class has to answer before a command would be needed, and the
  // last line checks that none was sent.
  COperatorBed bed;
  CAsymKeyObject base;
  base.SetDeviceContext(bed.Context());
  BYTE in[64] = {};
  BYTE out[300] = {};
  unsigned n = sizeof(out);
  // The virtual operations called directly give the raw code, which differs from the one the
  // entries below return.
  EXPECT_EQ(base.Decrypt(in, 64, out, &n), ZI_ERR_NOT_SUPPORTED_RAW);
  EXPECT_EQ(base.SignDisp(ZI_ALG_SM3, in, 64, out, &n), ZI_ERR_NOT_SUPPORTED_RAW);
  EXPECT_EQ(base.SignDigest(in, 32, out, &n), ZI_ERR_NOT_SUPPORTED_RAW);
  EXPECT_EQ(base.Encrypt(in, 10, out, &n), ZI_ERR_NOT_SUPPORTED_RAW);
  EXPECT_EQ(base.Verify(ZI_ALG_SHA1, in, 20, in, 64), ZI_ERR_NOT_SUPPORTED_RAW);
  // The non-virtual entries fold it.
  n = sizeof(out);
  EXPECT_EQ(base.PubkeyEnc(in, 10, out, &n), ZI_ERR_NOT_SUPPORTED);
  // 0x108 is the signature length the base class reports, so the length check is satisfied and the
  // unsupported operation is what gets refused.
  EXPECT_EQ(base.PubkeyVerify(ZI_ALG_SHA1, in, 20, out, 0x108), ZI_ERR_NOT_SUPPORTED);
  n = 10;
  // The room check comes before the operation: with ten bytes the answer is a short buffer, not an
  // unsupported call.
  EXPECT_EQ(base.PubkeyEnc(in, 10, out, &n), ZI_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 0x108u);
  EXPECT_EQ(bed.Commands(), 0u);
}

TEST(KeyObjectRules, MissingContextIsAnInvalidHandle) {
  CSM2DevObj sm2;
  CRSADevObj rsa;
  BYTE in[256] = {};
  BYTE out[300] = {};
  // The casts give both pointers the same type, which the initialiser list needs. The addresses
  // refer to local objects, so nothing is deleted.
  for (CAsymKeyObject* pKey : {static_cast<CAsymKeyObject*>(&sm2), static_cast<CAsymKeyObject*>(&rsa)}) {
    unsigned n = sizeof(out);
    EXPECT_EQ(pKey->PubkeyEnc(in, 10, out, &n), ZI_ERR_INVALID_HANDLE);
    // With no context the length is cleared, unlike the short-room case, where it is set to the
    // needed size.
    EXPECT_EQ(n, 0u);
    n = sizeof(out);
    EXPECT_EQ(pKey->PrikeyDec(in, 128, out, &n), ZI_ERR_INVALID_HANDLE);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(pKey->PubkeyVerify(ZI_ALG_SHA1, in, 20, in, 64), ZI_ERR_INVALID_HANDLE);
    n = sizeof(out);
    EXPECT_EQ(pKey->PrikeySign(0, ZI_ALG_SHA1, in, 32, out, &n), ZI_ERR_INVALID_HANDLE);
    EXPECT_EQ(n, 0u);
    n = sizeof(out);
    // The static entry reports the missing context in the same way, also with no callback given.
    EXPECT_EQ(CAsymKeyObjectTovu::PrikeySign(pKey, ZI_ALG_SHA1, in, 32, out, &n, nullptr, nullptr),
              ZI_ERR_INVALID_HANDLE);
    EXPECT_EQ(n, 0u);
    n = sizeof(out);
    EXPECT_EQ(pKey->SignDigest(in, 32, out, &n), ZI_ERR_INVALID_HANDLE);
  }
  // The object still has no context, yet the algorithm is what is refused: Verify checks its
  // arguments before the handle. The last two checks rest on the same order.
  EXPECT_EQ(rsa.Verify(ZI_ALG_SM3, in, 32, in, 128), ZI_ERR_INVALID_ALGORITHM);
  // One past the largest digest id: no digest row has it.
  BYTE byNoDigest = 0;
  // Taking the largest id from the table plus one keeps the test valid when digests with higher
  // ids are added.
  for (const ZiDigestAlg& alg : ZiDigestAlgs()) byNoDigest = std::max<BYTE>(byNoDigest, alg.byAlgID + 1);
  EXPECT_EQ(rsa.Verify(byNoDigest, in, 32, in, 128), ZI_ERR_INVALID_ALGORITHM);
  EXPECT_EQ(rsa.Verify(ZI_ALG_SHA1, in, 21, in, 128), ZI_ERR_INVALID_LENGTH);
}

// ---------------------------------------------------------------- the signing loop

struct SCallbackLog {
  SCallbackLog(COperatorBed* pBedIn, CAsymKeyObject* pKeyIn) : pBed(pBedIn), pExpectedKey(pKeyIn) {}
  COperatorBed* pBed = nullptr;
  CAsymKeyObject* pExpectedKey = nullptr;
  int nPin = 0;
  int nSign = 0;
  int nOther = 0;
  HRESULT hrPinAnswer = ZI_ERR_OK;
  HRESULT hrSignAnswer = ZI_ERR_OK;
  WORD wDigestLenSeen = 0;
  Bytes digestSeen;
  bool bMiddlewareNullOnPin = true;
  int nOverrideSignLen = -1;  // write this length instead of the signature's
};

// Plays the application's side of the signing loop. A PIN request is answered by verifying the
// PIN, after which the loop tries again by itself. A signing request is answered by pressing the
// button, signing and leaving the signature in the record, from where the loop takes it.
HRESULT TestCallback(DWORD dwCode, void* pCSPContext, void* pMiddleware) {
  auto* pLog = static_cast<SCallbackLog*>(pCSPContext);
  if (dwCode == CB_INPUT_PIN) {
    ++pLog->nPin;
    // Once false it stays false, so a single request with a record attached is remembered over
    // several calls.
    pLog->bMiddlewareNullOnPin = pLog->bMiddlewareNullOnPin && pMiddleware == nullptr;
    if (pLog->hrPinAnswer != ZI_ERR_OK) return pLog->hrPinAnswer;
    return pLog->pBed->VerifyUserPin();
  }
  if (dwCode != CB_SIGN_HASH) {
    ++pLog->nOther;
    // An unexpected code is answered with an error and counted, so it cannot pass for a confirmed
    // request.
    return static_cast<HRESULT>(0x8010006Eu);
  }
  ++pLog->nSign;
  auto* pCtx = static_cast<ZI_CALLBACK_CONTEXT*>(pMiddleware);
  // The record must repeat the code, the key and this very callback. An error ends the operation,
  // so a wrong field appears as a failed signature in the test.
  if (pCtx == nullptr || pCtx->Code != CB_SIGN_HASH || pCtx->Handle != pLog->pExpectedKey ||
      pCtx->Callback != &TestCallback) {
    return static_cast<HRESULT>(0x80090020u);
  }
  // The record's data begins with a two-byte length, and the bytes follow at offset 2. memcpy
  // avoids depending on the alignment of the data.
  std::memcpy(&pLog->wDigestLenSeen, pCtx->Data, sizeof(WORD));
  // The digest is copied out now because the signature is written over the same bytes further
  // down.
  pLog->digestSeen.assign(pCtx->Data + 2, pCtx->Data + 2 + pLog->wDigestLenSeen);
  // This comes after the digest is stored, so a test can still look at it when the callback
  // cancels.
  if (pLog->hrSignAnswer != ZI_ERR_OK) return pLog->hrSignAnswer;
  // What the caller's button wait does: the owner presses, the signature is
  // asked for again on the key itself.
  pLog->pBed->Card().PressButton();
  auto* pKey = static_cast<CAsymKeyObject*>(pCtx->Handle);
  BYTE rgbSig[256] = {};
  unsigned nSig = sizeof(rgbSig);
  // Called on the key directly and not through the static entry, so this signature does not start
  // another round of callbacks.
  const HRESULT hr = pKey->SignDigest(pLog->digestSeen.data(), pLog->wDigestLenSeen, rgbSig, &nSig);
  if (hr != ZI_ERR_OK) return hr;
  // The override changes only the stated length. The copy below still uses the true nSig, so a
  // test can announce 0xFFFF bytes without anything beyond the signature being written.
  const WORD wLen = pLog->nOverrideSignLen >= 0 ? static_cast<WORD>(pLog->nOverrideSignLen) : static_cast<WORD>(nSig);
  std::memcpy(pCtx->Data, &wLen, sizeof(wLen));
  std::memcpy(pCtx->Data + 2, rgbSig, nSig);
  return ZI_ERR_OK;
}

struct RenewalCase {
  std::uint16_t wSw;
};

class KeyObjectsRenewal : public KeyObjects, public ::testing::WithParamInterface<RenewalCase> {};

TEST_P(KeyObjectsRenewal, SessionIsRenewedOnceAndTheSignatureRepeated) {
  const std::uint16_t wSw = GetParam().wSw;
  auto key = NewKey<CSM2DevObj>(Bed(), ZI_ALG_SM2, s_wSm2);
  const Bytes xy = Sm2Public(Bed(), s_wSm2);
  const Bytes msg = Random(19);
  const Bytes e = Sm2E(xy, msg);
  // Exporting the public key may have left commands in the log; they are dropped so that the
  // counts below belong to the signature alone.
  Bed().TakeCommandLog();

  // The second field is how many times the fault strikes. With 1 the first signing command fails
  // and the repeated one goes through.
  Card().InjectFault({kInsSm2SignDigest, 1, zimo::sim::ESimFault::Status, wSw, 0});
  Bytes sig(64);
  unsigned n = 64;
  ASSERT_EQ(CAsymKeyObjectTovu::PrikeySign(key.get(), ZI_ALG_SM3, e.data(), 32, sig.data(), &n, nullptr, nullptr),
            ZI_ERR_OK);
  EXPECT_TRUE(OsslSm2VerifiesRaw(xy, msg, sig));
  auto log = Bed().TakeCommandLog();
  // One renewal and two signing commands: the refused one and its repetition.
  EXPECT_EQ(CountIns(log, kInsSetSessionKey), 1u);
  EXPECT_EQ(CountIns(log, kInsSm2SignDigest), 2u);

  // The renewal is there once per call: a second refusal is the result.
  Card().InjectFault({kInsSm2SignDigest, 2, zimo::sim::ESimFault::Status, wSw, 0});
  n = 64;
  EXPECT_EQ(CAsymKeyObjectTovu::PrikeySign(key.get(), ZI_ALG_SM3, e.data(), 32, sig.data(), &n, nullptr, nullptr),
            static_cast<HRESULT>(0x80000000u | wSw));
  EXPECT_EQ(n, 64u);
  log = Bed().TakeCommandLog();
  EXPECT_EQ(CountIns(log, kInsSetSessionKey), 1u);
  EXPECT_EQ(CountIns(log, kInsSm2SignDigest), 2u);
}

INSTANTIATE_TEST_SUITE_P(StatusWords, KeyObjectsRenewal,
                         ::testing::Values(RenewalCase{0x6700}, RenewalCase{0xF525}, RenewalCase{0xF526}));

TEST_F(KeyObjects, PinIsAskedForOnceThroughTheCallback) {
  auto key = NewKey<CSM2DevObj>(Bed(), ZI_ALG_SM2, s_wSm2);
  const Bytes xy = Sm2Public(Bed(), s_wSm2);
  const Bytes msg = Random(23);
  const Bytes e = Sm2E(xy, msg);
  Bytes sig(64);

  // 6982, the callback verifies the PIN, the second try signs.
  {
    SCallbackLog cb{&Bed(), key.get()};
    Card().InjectFault({kInsSm2SignDigest, 1, zimo::sim::ESimFault::Status, 0x6982, 0});
    Bed().TakeCommandLog();
    unsigned n = 64;
    // The callback is passed together with its log; the loop hands the log back as the context
    // pointer.
    ASSERT_EQ(
        CAsymKeyObjectTovu::PrikeySign(key.get(), ZI_ALG_SM3, e.data(), 32, sig.data(), &n, &TestCallback, &cb),
        ZI_ERR_OK);
    EXPECT_EQ(cb.nPin, 1);
    // No button policy is set, so the loop must not ask for a confirmation.
    EXPECT_EQ(cb.nSign, 0);
    EXPECT_TRUE(cb.bMiddlewareNullOnPin);
    EXPECT_TRUE(OsslSm2VerifiesRaw(xy, msg, sig));
    EXPECT_EQ(CountIns(Bed().TakeCommandLog(), kInsSm2SignDigest), 2u);
  }
  // 6982 twice: one request only, then the token's answer.
  {
    SCallbackLog cb{&Bed(), key.get()};
    // The fault outlasts the PIN request: it strikes the first try and the one after the callback.
    Card().InjectFault({kInsSm2SignDigest, 2, zimo::sim::ESimFault::Status, 0x6982, 0});
    unsigned n = 64;
    EXPECT_EQ(
        CAsymKeyObjectTovu::PrikeySign(key.get(), ZI_ALG_SM3, e.data(), 32, sig.data(), &n, &TestCallback, &cb),
        ZI_ERR_SECURITY_STATUS);
    EXPECT_EQ(cb.nPin, 1);
  }
  // 6982 then 6700: one PIN request and one renewal, the third try signs.
  {
    SCallbackLog cb{&Bed(), key.get()};
    Card().InjectFault({kInsSm2SignDigest, 1, zimo::sim::ESimFault::Status, 0x6982, 0});
    // The faults are used up in the order they were injected, so the first try meets 6982 and the
    // second 6700.
    Card().InjectFault({kInsSm2SignDigest, 1, zimo::sim::ESimFault::Status, 0x6700, 0});
    Bed().TakeCommandLog();
    unsigned n = 64;
    ASSERT_EQ(
        CAsymKeyObjectTovu::PrikeySign(key.get(), ZI_ALG_SM3, e.data(), 32, sig.data(), &n, &TestCallback, &cb),
        ZI_ERR_OK);
    EXPECT_EQ(cb.nPin, 1);
    const auto log = Bed().TakeCommandLog();
    EXPECT_EQ(CountIns(log, kInsSetSessionKey), 1u);
    // The PIN request and the renewal are counted separately, so using one leaves the other
    // available: two refused tries and the one that signs.
    EXPECT_EQ(CountIns(log, kInsSm2SignDigest), 3u);
    EXPECT_TRUE(OsslSm2VerifiesRaw(xy, msg, sig));
  }
  // The callback's refusal ends the operation with its answer.
  {
    SCallbackLog cb{&Bed(), key.get()};
    // The callback returns this before it verifies the PIN. The exact value has to reach the
    // caller, not the token's 6982.
    cb.hrPinAnswer = static_cast<HRESULT>(0x8010006Eu);
    Card().InjectFault({kInsSm2SignDigest, 1, zimo::sim::ESimFault::Status, 0x6982, 0});
    unsigned n = 64;
    EXPECT_EQ(
        CAsymKeyObjectTovu::PrikeySign(key.get(), ZI_ALG_SM3, e.data(), 32, sig.data(), &n, &TestCallback, &cb),
        static_cast<HRESULT>(0x8010006Eu));
    EXPECT_EQ(cb.nPin, 1);
  }
  // Without a callback 6982 is the result.
  Card().InjectFault({kInsSm2SignDigest, 1, zimo::sim::ESimFault::Status, 0x6982, 0});
  unsigned n = 64;
  EXPECT_EQ(CAsymKeyObjectTovu::PrikeySign(key.get(), ZI_ALG_SM3, e.data(), 32, sig.data(), &n, nullptr, nullptr),
            ZI_ERR_SECURITY_STATUS);
}

TEST_F(KeyObjects, DecryptionAsksForThePinOnce) {
  auto key = NewKey<CSM2DevObj>(Bed(), ZI_ALG_SM2, s_wSm2);
  const Bytes plain = Random(16);
  // 16 + 97 = 113, the size of the SM2 cipher text.
  Bytes cipher(113);
  unsigned n = 113;
  ASSERT_EQ(key->PubkeyEnc(plain.data(), 16, cipher.data(), &n), ZI_ERR_OK);
  constexpr BYTE kInsSm2Decrypt = 0x75;

  SCallbackLog cb{&Bed(), key.get()};
  // The fault is aimed at the decryption command, so the encryption, already done above, is not
  // affected.
  Card().InjectFault({kInsSm2Decrypt, 1, zimo::sim::ESimFault::Status, 0x6982, 0});
  Bytes out(16);
  unsigned nOut = 16;
  ASSERT_EQ(CAsymKeyObjectTovu::PrikeyDec(key.get(), cipher.data(), 113, out.data(), &nOut, &TestCallback, &cb),
            ZI_ERR_OK);
  EXPECT_EQ(cb.nPin, 1);
  EXPECT_EQ(nOut, 16u);
  EXPECT_EQ(out, plain);

  Card().InjectFault({kInsSm2Decrypt, 2, zimo::sim::ESimFault::Status, 0x6982, 0});
  nOut = 16;
  EXPECT_EQ(CAsymKeyObjectTovu::PrikeyDec(key.get(), cipher.data(), 113, out.data(), &nOut, &TestCallback, &cb),
            ZI_ERR_SECURITY_STATUS);
  // The log is kept from the first call, so 2 means one more request. The limit holds per call and
  // not for the life of the key object.
  EXPECT_EQ(cb.nPin, 2);

  // One byte short of the plain text. No fault is pending here, so the answer concerns the room
  // alone, and the needed 16 comes back.
  nOut = 15;
  EXPECT_EQ(CAsymKeyObjectTovu::PrikeyDec(key.get(), cipher.data(), 113, out.data(), &nOut, &TestCallback, &cb),
            ZI_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(nOut, 16u);
}

struct ButtonCase {
  BYTE byAlgID;
  const char* pszName;
};

class KeyObjectsButton : public KeyObjects, public ::testing::WithParamInterface<ButtonCase> {};

// Runs the same confirmation cases for both key types. They differ in input and result size: a
// 32-byte digest and 64 bytes for SM2, a 51-byte DigestInfo and 256 bytes for RSA-2048.
TEST_P(KeyObjectsButton, ButtonWaitHandsTheSignatureBackThroughTheCallback) {
  const ButtonCase c = GetParam();
  const bool bSm2 = c.byAlgID == ZI_ALG_SM2;
  std::unique_ptr<CAsymKeyObject> key;
  Bytes msg = Random(31);
  Bytes in;
  Bytes xy;
  ZI_RSA_PUBLIC_KEY pub{};
  if (bSm2) {
    key = NewKey<CSM2DevObj>(Bed(), ZI_ALG_SM2, s_wSm2);
    xy = Sm2Public(Bed(), s_wSm2);
    in = Sm2E(xy, msg);
  } else {
    key = NewKey<CRSADevObj>(Bed(), ZI_ALG_RSA2048, s_wRsa2048);
    pub = RsaPublic(Bed(), s_wRsa2048, ZI_ALG_RSA2048);
    in = DigestInfoOf(ZI_ALG_SHA256, msg);
  }
  const unsigned nSig = bSm2 ? 64 : 256;
  // The lambda holds references, so it checks against the message and public key of this test and
  // picks the oracle by key type.
  const auto verifies = [&](const Bytes& sig) {
    return bSm2 ? OsslSm2VerifiesRaw(xy, msg, sig) : OsslRsaVerifies(pub, ZI_ALG_SHA256, msg, sig);
  };
  zimo::sim::SSimButtonPolicy policy;
  // From here on the token wants a press for each signature. TearDown removes the policy again.
  policy.dwNeeds = zimo::sim::kSimButtonSign;
  Card().SetButtonPolicy(policy);

  // With a callback: code 4 with the digest, the signature from the record.
  {
    SCallbackLog cb{&Bed(), key.get()};
    // Eight bytes more than needed, filled with 0xEE, so that a copy longer than the signature
    // shows at sig[nSig].
    Bytes sig(nSig + 8, 0xEE);
    unsigned n = static_cast<unsigned>(sig.size());
    // The hash id is 0 in these calls, so the loop has to work from the prepared input alone.
    ASSERT_EQ(CAsymKeyObjectTovu::PrikeySign(key.get(), 0, in.data(), static_cast<unsigned>(in.size()), sig.data(),
                                             &n, &TestCallback, &cb),
              ZI_ERR_OK);
    EXPECT_EQ(cb.nSign, 1);
    EXPECT_EQ(cb.nPin, 0);
    EXPECT_EQ(cb.wDigestLenSeen, in.size());
    // The callback must see exactly the bytes given to PrikeySign, with the prefix for RSA,
    // because it signs them again itself.
    EXPECT_EQ(cb.digestSeen, in);
    ASSERT_EQ(n, nSig);
    EXPECT_EQ(sig[nSig], 0xEE) << "written past the signature";
    sig.resize(n);
    EXPECT_TRUE(verifies(sig));
  }
  // Without a callback the wait is the result.
  {
    Bytes sig(nSig);
    unsigned n = nSig;
    EXPECT_EQ(CAsymKeyObjectTovu::PrikeySign(key.get(), 0, in.data(), static_cast<unsigned>(in.size()), sig.data(),
                                             &n, nullptr, nullptr),
              ZI_ERR_WAIT_BUTTON);
    EXPECT_EQ(n, nSig);
    Card().PressButton();  // end the token's wait for the next case
    n = nSig;
    // Signing again after the press succeeds although the policy is still set: the press confirmed
    // the pending request.
    ASSERT_EQ(key->SignDigest(in.data(), static_cast<unsigned>(in.size()), sig.data(), &n), ZI_ERR_OK);
  }
  // The callback's cancel is the result.
  {
    SCallbackLog cb{&Bed(), key.get()};
    // The callback returns this before pressing the button or writing a signature, so the value
    // must come straight back to the caller.
    cb.hrSignAnswer = static_cast<HRESULT>(0x8010006Eu);
    Bytes sig(nSig);
    unsigned n = nSig;
    EXPECT_EQ(CAsymKeyObjectTovu::PrikeySign(key.get(), 0, in.data(), static_cast<unsigned>(in.size()), sig.data(),
                                             &n, &TestCallback, &cb),
              static_cast<HRESULT>(0x8010006Eu));
    EXPECT_EQ(cb.nSign, 1);
  }
  // A length in the record beyond the caller's room or the record itself is
  // refused, nothing copied.
  struct BadLen {
    int nLen;
    HRESULT hr;
  };
  // One byte over the signature still fits the record but not the caller's buffer. The other two
  // exceed the record: its data starts with the two-byte length, so ZI_CALLBACK_DATA_LEN - 1 is
  // one byte more than can follow.
  for (const BadLen& b :
       {BadLen{static_cast<int>(nSig) + 1, ZI_ERR_BUFFER_TOO_SMALL},
        BadLen{ZI_CALLBACK_DATA_LEN - 1, ZI_ERR_INVALID_LENGTH}, BadLen{0xFFFF, ZI_ERR_INVALID_LENGTH}}) {
    SCallbackLog cb{&Bed(), key.get()};
    cb.nOverrideSignLen = b.nLen;
    Bytes sig(nSig, 0xEE);
    unsigned n = nSig;
    EXPECT_EQ(CAsymKeyObjectTovu::PrikeySign(key.get(), 0, in.data(), static_cast<unsigned>(in.size()), sig.data(),
                                             &n, &TestCallback, &cb),
              b.hr)
        << b.nLen;
    // The whole buffer keeps its fill, so the length was checked before copying and not after.
    EXPECT_EQ(sig, Bytes(nSig, 0xEE)) << b.nLen;
  }
}

// The last argument names the cases SM2 and RSA2048 instead of 0 and 1. gtest accepts only
// letters, digits and underscores there, and the names must differ.
INSTANTIATE_TEST_SUITE_P(Keys, KeyObjectsButton,
                         ::testing::Values(ButtonCase{ZI_ALG_SM2, "SM2"}, ButtonCase{ZI_ALG_RSA2048, "RSA2048"}),
                         [](const auto& info) { return std::string(info.param.pszName); });

TEST_F(KeyObjects, OverlongDigestIsRefusedBeforeTheToken) {
  auto key = NewKey<CRSADevObj>(Bed(), ZI_ALG_RSA2048, s_wRsa2048);
  // Longer than the 256-byte modulus, so it can be neither padded nor sent as a complete block.
  const Bytes big = Random(262);
  Bytes sig(256);
  unsigned n = 256;
  SCallbackLog cb{&Bed(), key.get()};
  EXPECT_EQ(CAsymKeyObjectTovu::PrikeySign(key.get(), 0, big.data(), 262, sig.data(), &n, &TestCallback, &cb),
            ZI_ERR_INVALID_LENGTH);
  // Neither counter can go below zero, so a sum of 0 means the callback was not called at all.
  EXPECT_EQ(cb.nSign + cb.nPin, 0);
  EXPECT_TRUE(Bed().TakeCommandLog().empty());
}

// ---------------------------------------------------------------- no secrets in the trace

std::string Hex(const BYTE* p, size_t n, bool bUpper) {
  const char* const kDigits = bUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    // The high half of the byte comes first, the usual order in a dump: 0x3F gives "3F" or "3f".
    s.push_back(kDigits[p[i] >> 4]);
    s.push_back(kDigits[p[i] & 15]);
  }
  return s;
}

// Any 8 consecutive bytes of the secret in any message argument: as raw
// bytes, or as hexadecimal text of either case.
std::string FindSecret(const std::vector<zimo::test::TraceRecord>& records, const Bytes& secret, const char* what) {
  // Eight bytes are long enough that a chance match is very unlikely and short enough to catch a
  // partial dump. A shorter secret is searched for as a whole.
  const size_t kWindow = std::min<size_t>(8, secret.size());
  for (const auto& r : records) {
    for (size_t i = 0; i < r.args.size(); ++i) {
      const auto& arg = r.args[i];
      std::string text;
      // The text is wide. Characters outside ASCII become '?', one for one, so hexadecimal digits
      // next to them stay in sequence and can still be found.
      for (wchar_t ch : r.Text(i)) text.push_back(ch > 0 && ch < 128 ? static_cast<char>(ch) : '?');
      // The window moves by one byte, so a dump starting in the middle of the secret is found too.
      // A 32-byte key gives 25 windows.
      for (size_t off = 0; off + kWindow <= secret.size(); ++off) {
        const BYTE* p = secret.data() + off;
        if (std::search(arg.begin(), arg.end(), p, p + kWindow) != arg.end() ||
            text.find(Hex(p, kWindow, false)) != std::string::npos ||
            text.find(Hex(p, kWindow, true)) != std::string::npos) {
          // The first hit is returned with its label, so the failed comparison prints which secret
          // was found and the text it stood in.
          return std::string(what) + " in trace line: " + text;
        }
      }
    }
  }
  // An empty string means nothing was found; the test compares against exactly that.
  return {};
}

TEST_F(KeyObjects, TraceShowsNoPlainTextDigestOrKey) {
  zimo::test::CTraceCapture capture;
  // The imported SM2 pair, whose private key the test knows.
  auto sm2 = NewKey<CSM2DevObj>(Bed(), ZI_ALG_SM2, s_wSm2Known);
  const Bytes xy(s_knownSm2.begin(), s_knownSm2.begin() + 64);
  const Bytes d(s_knownSm2.begin() + 64, s_knownSm2.end());
  // The exported key equals the imported one, which shows that d below belongs to the key that
  // signs.
  EXPECT_EQ(Sm2Public(Bed(), s_wSm2Known), xy);
  auto rsa = NewKey<CRSADevObj>(Bed(), ZI_ALG_RSA1024, s_wRsa1024);
  const auto& state = Card().GetState();
  // The private exponent is read from the simulated card's own state. The bytes are copied because
  // a span only refers to memory owned elsewhere.
  const auto span = state.keys.at(s_wRsa1024).rsa->PrivateExponent().Span();
  const Bytes rsaD(span.begin(), span.end());

  const Bytes msg = Random(40);
  const Bytes e = Sm2E(xy, msg);
  const Bytes info = DigestInfoOf(ZI_ALG_SHA256, msg);
  const Bytes plain = Random(48);

  // Lines from the preparation are dropped, so that the search covers the key operations and their
  // refusals.
  capture.Clear();
  // Signing with a PIN request and a button wait on the way, decryption,
  // and some refusals whose failure lines must not carry the data either.
  zimo::sim::SSimButtonPolicy policy;
  policy.dwNeeds = zimo::sim::kSimButtonSign;
  Card().SetButtonPolicy(policy);
  // Together with the button policy this sends one signature through both callback branches: the
  // first try asks for the PIN, the second for the button.
  Card().InjectFault({kInsSm2SignDigest, 1, zimo::sim::ESimFault::Status, 0x6982, 0});
  SCallbackLog cb{&Bed(), sm2.get()};
  Bytes sig(64);
  unsigned n = 64;
  ASSERT_EQ(CAsymKeyObjectTovu::PrikeySign(sm2.get(), ZI_ALG_SM3, e.data(), 32, sig.data(), &n, &TestCallback, &cb),
            ZI_ERR_OK);
  EXPECT_TRUE(OsslSm2VerifiesRaw(xy, msg, sig));
  // The RSA signature below has no callback and would end in ZI_ERR_WAIT_BUTTON if the policy
  // stayed on.
  Card().SetButtonPolicy({});
  Bytes rsaSig(128);
  n = 128;
  ASSERT_EQ(CAsymKeyObjectTovu::PrikeySign(rsa.get(), ZI_ALG_SHA256, info.data(), static_cast<unsigned>(info.size()),
                                           rsaSig.data(), &n, nullptr, nullptr),
            ZI_ERR_OK);
  // Room for the text and the 97 bytes SM2 adds.
  Bytes cipher(plain.size() + 97);
  n = static_cast<unsigned>(cipher.size());
  ASSERT_EQ(sm2->PubkeyEnc(plain.data(), static_cast<unsigned>(plain.size()), cipher.data(), &n), ZI_ERR_OK);
  Bytes out(plain.size());
  n = static_cast<unsigned>(out.size());
  ASSERT_EQ(CAsymKeyObjectTovu::PrikeyDec(sm2.get(), cipher.data(), static_cast<unsigned>(cipher.size()), out.data(),
                                          &n, nullptr, nullptr),
            ZI_ERR_OK);
  EXPECT_EQ(out, plain);
  Bytes rsaCipher(128);
  n = 128;
  ASSERT_EQ(rsa->PubkeyEnc(plain.data(), static_cast<unsigned>(plain.size()), rsaCipher.data(), &n), ZI_ERR_OK);
  Bytes block(128);
  n = 128;
  ASSERT_EQ(rsa->PrikeyDec(rsaCipher.data(), 128, block.data(), &n), ZI_ERR_OK);
  // The decrypted block still has its padding, so the text is compared at its end.
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), block.end() - static_cast<std::ptrdiff_t>(plain.size())));
  Bytes bad = sig;
  bad[3] ^= 1;
  EXPECT_EQ(sm2->PubkeyVerify(ZI_ALG_SM3, e.data(), 32, bad.data(), 64), ZI_ERR_VERIFY);
  n = 64;
  // The DigestInfo has 51 bytes and SM2 takes 32. The refusal is wanted for its failure line,
  // which must not show the input.
  EXPECT_EQ(sm2->SignDigest(info.data(), static_cast<unsigned>(info.size()), sig.data(), &n), ZI_ERR_INVALID_LENGTH);

  const auto records = capture.Records();
  // The searches below would also succeed on an empty capture, so there have to be records at all.
  ASSERT_FALSE(records.empty());
  // These two lines prove that the button path and the padding path were traced, so the searches
  // had the relevant output in front of them.
  EXPECT_TRUE(capture.HasText(L"CAsymKeyObjectTovu::PrikeySign - CB_SIGN_HASH"));
  EXPECT_TRUE(capture.HasText(L"CRSADevObj::SignDigest - PKCS#1 Padding"));
  EXPECT_EQ(FindSecret(records, plain, "plain text"), "");
  EXPECT_EQ(FindSecret(records, e, "SM2 digest"), "");
  EXPECT_EQ(FindSecret(records, info, "DigestInfo"), "");
  EXPECT_EQ(FindSecret(records, d, "SM2 private key"), "");
  EXPECT_EQ(FindSecret(records, rsaD, "RSA private exponent"), "");
  // The whole block is searched for, so its random filler must not appear in the trace either.
  EXPECT_EQ(FindSecret(records, block, "RSA decrypted block"), "");
}

}  // namespace
