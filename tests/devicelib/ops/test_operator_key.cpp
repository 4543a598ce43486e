// Container keys through the operator: generation and import with the cache
// kept in step, public-key export, certificates in pieces, the SM2 Z value,
// random numbers, the token's hash session, symmetric handles and the
// administrator-key signature.
#include "OperatorBed.h"

#include <zimo/CAsymKeyObject.h>
#include <zimo/CGMSymKeyHandle.h>
#include <zimo/SoftCrypto.h>
#include <zimo/SymKeyHandle.h>
#include <zimo/test/TraceCapture.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using zimo::test::BedIdentity;
using zimo::test::Bytes;
using zimo::test::COperatorBed;
using zimo::test::EOperatorModel;
using zimo::test::kUserPin;

// Instruction bytes the tests look for in the simulated token's command log. They select the
// commands of one operation, because a single operator call may send others beside it.
constexpr BYTE kInsGenRandom = 0x50;
constexpr BYTE kInsWriteCert = 0x4C;
constexpr BYTE kInsReadCert = 0x4E;
constexpr BYTE kInsImportRsa = 0x56;
constexpr BYTE kInsImportEncSymKey = 0xA0;
// Offset of the payload in a logged key or certificate command: 16 bytes of auth code, 2 zero
// bytes and 2 bytes of key id make 20. Tests skip this much before comparing payload bytes.
constexpr size_t kKeyPrefixLen = 20;  // auth code, 00 00, key id

// An RSA key pair made on the host: modulus, private and public exponent,
// each big-endian (the public exponent in 4 bytes).
struct SRsaKey {
  // All three stay empty when key generation fails, so a caller can check the size of n before it
  // uses the key.
  Bytes n, d, e;
};

// Generates the pair with OpenSSL and copies its numbers into fixed-width buffers. For 1024 bits k
// is 128, so n and d take 128 bytes each; the key handle is freed here and the caller gets plain
// bytes only.
SRsaKey MakeRsaKey(unsigned nBits) {
  SRsaKey key;
  EVP_PKEY* pKey = EVP_RSA_gen(nBits);
  if (pKey == nullptr) return key;
  const size_t k = nBits / 8;
  // Reads one number by name. OpenSSL allocates the BIGNUM because pBn starts null, and
  // BN_bn2binpad pads on the left with zeros to exactly nLen bytes. BN_clear_free wipes the
  // number, which matters for d, and accepts null when the read failed; the result is then nLen
  // zero bytes.
  const auto take = [&](const char* pszName, size_t nLen) {
    BIGNUM* pBn = nullptr;
    Bytes out(nLen);
    if (EVP_PKEY_get_bn_param(pKey, pszName, &pBn) == 1) BN_bn2binpad(pBn, out.data(), static_cast<int>(nLen));
    BN_clear_free(pBn);
    return out;
  };
  key.n = take(OSSL_PKEY_PARAM_RSA_N, k);
  key.d = take(OSSL_PKEY_PARAM_RSA_D, k);
  // The default exponent 65537 comes out as 00 01 00 01 in four bytes.
  key.e = take(OSSL_PKEY_PARAM_RSA_E, 4);
  EVP_PKEY_free(pKey);
  return key;
}

// A DER SEQUENCE of nTotal bytes in all, with a two-byte length.
Bytes MakeCert(unsigned nTotal) {
  // The header takes 4 bytes, so nTotal must be at least 4 or this subtraction wraps. For 2560 the
  // content is 2556 = 0x09FC and the header reads 30 82 09 FC.
  const unsigned nContent = nTotal - 4;
  Bytes cert = {0x30, 0x82, static_cast<BYTE>(nContent >> 8), static_cast<BYTE>(nContent & 0xFF)};
  // A varying pattern rather than one repeated value, so that pieces written or read back in the
  // wrong order show up in the comparison.
  for (unsigned i = 0; i < nContent; ++i) cert.push_back(static_cast<BYTE>(i * 7 + 3));
  return cert;
}

// Copies the matching records in the order they were sent. The result owns its records, so it may
// be built from a temporary log.
std::vector<zimo::sim::SSimCommandRecord> OfIns(const std::vector<zimo::sim::SSimCommandRecord>& log, BYTE byIns) {
  std::vector<zimo::sim::SSimCommandRecord> out;
  std::copy_if(log.begin(), log.end(), std::back_inserter(out), [&](const auto& r) { return r.byIns == byIns; });
  return out;
}

// Two hex digits for each byte, high nibble first, as wide text because the captured trace
// arguments are read as wide text.
std::wstring Hex(const BYTE* pby, size_t n, bool bUpper) {
  static const wchar_t* const kUpper = L"0123456789ABCDEF";
  static const wchar_t* const kLower = L"0123456789abcdef";
  const wchar_t* pszDigits = bUpper ? kUpper : kLower;
  std::wstring text;
  for (size_t i = 0; i < n; ++i) {
    text.push_back(pszDigits[pby[i] >> 4]);
    text.push_back(pszDigits[pby[i] & 0x0F]);
  }
  return text;
}

// Each test gets its own simulated token with the user PIN already verified, so a refusal seen in
// a test comes from the call under test and not from a missing login.
class OperatorKey : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(m_bed.Open(), ZI_ERR_OK);
    ASSERT_EQ(m_bed.VerifyUserPin(), ZI_ERR_OK);
  }

  CDeviceOperator* Op() { return m_bed.Op(); }
  void Create(const std::string& strName) { ASSERT_EQ(Op()->CreateContainer(strName.c_str()), ZI_ERR_OK) << strName; }

  ZI_CONTAINER_HEADER Cached(const std::string& strName) {
    // The record starts zeroed, so the name copied without its terminator still ends in a NUL as
    // long as it is shorter than the Name field.
    ZI_CONTAINER record{};
    std::memcpy(record.Name, strName.data(), strName.size());
    EXPECT_EQ(Op()->ReadContainer(&record, TRUE), ZI_ERR_OK) << strName;
    return record.ContainerHeader;
  }

  Bytes Export(const std::string& strName, BYTE byKeySpec) {
    // 780 bytes hold the larger of the two blob forms, the RSA record; an SM2 key uses 96. The
    // call rewrites nSize with the length it produced, and the blob is cut down to that.
    Bytes blob(780);
    BYTE byAlgID = 0;
    unsigned nSize = static_cast<unsigned>(blob.size());
    EXPECT_EQ(Op()->ExportPublicKey(strName.c_str(), byKeySpec, &byAlgID, blob.data(), &nSize), ZI_ERR_OK);
    blob.resize(nSize);
    return blob;
  }

  COperatorBed m_bed;
};

// One generation to try and the form of its exported public key: 96 bytes for SM2 and 780 for
// either RSA size, where only the modulus length inside the record tells 1024 from 2048 bits.
struct GenCase {
  const char* pszName;
  BYTE byKeySpec;
  BYTE byAlgID;
  unsigned nBlobLen;
  DWORD nModulusLen;  // 0 for SM2
};

// For each algorithm the test generates a pair in a fresh container, compares the returned key
// object with the cached header, and then exports the public key first as a size query and then
// for real.
TEST_F(OperatorKey, GeneratedKeysUpdateTheCacheAndExport) {
  for (const GenCase c : {GenCase{"g-sm2", ZI_KEY_SIGNATURE, ZI_ALG_SM2, 96, 0},
                          GenCase{"g-rsa1024", ZI_KEY_EXCHANGE, ZI_ALG_RSA1024, 780, 128},
                          GenCase{"g-rsa2048", ZI_KEY_EXCHANGE, ZI_ALG_RSA2048, 780, 256}}) {
    SCOPED_TRACE(c.pszName);
    Create(c.pszName);
    // Not cached yet: the generation reads the record from the token.
    CAsymKeyObject* pKey = nullptr;
    ASSERT_EQ(Op()->GenerateKeyPair(c.pszName, c.byKeySpec, c.byAlgID, &pKey), ZI_ERR_OK);
    ASSERT_NE(pKey, nullptr);
    // The caller owns the key object handed out through the pointer, so it goes into a unique_ptr
    // before any later assertion can leave the test.
    std::unique_ptr<CAsymKeyObject> key(pKey);
    const ZI_CONTAINER_HEADER header = Cached(c.pszName);
    EXPECT_EQ(key->GetAlgID(), c.byAlgID);
    EXPECT_EQ(key->GetKeyID(), ZiContainerKeyID(header, c.byKeySpec));
    EXPECT_EQ(key->GetDeviceContext(), m_bed.Context());
    EXPECT_EQ(c.byKeySpec == ZI_KEY_SIGNATURE ? header.SignKeyAlg : header.ExchKeyAlg, c.byAlgID);
    EXPECT_EQ(header.AlgType, c.byAlgID == ZI_ALG_SM2 ? ZI_CTNR_TYPE_SM2 : ZI_CTNR_TYPE_RSA);

    BYTE byAlgID = 0;
    unsigned nSize = 0;
    // A null buffer makes this a size query: it succeeds and reports both the length and the
    // algorithm.
    ASSERT_EQ(Op()->ExportPublicKey(c.pszName, c.byKeySpec, &byAlgID, nullptr, &nSize), ZI_ERR_OK);
    EXPECT_EQ(nSize, c.nBlobLen);
    EXPECT_EQ(byAlgID, c.byAlgID);
    const Bytes blob = Export(c.pszName, c.byKeySpec);
    ASSERT_EQ(blob.size(), c.nBlobLen);
    if (c.nModulusLen != 0) {
      ZI_RSA_PUBLIC_KEY rsa{};
      std::memcpy(&rsa, blob.data(), sizeof(rsa));
      EXPECT_EQ(rsa.ModulusLen, c.nModulusLen);
      EXPECT_EQ(rsa.PublicExponentLen, 4u);
      // The exponent 65537 in its four-byte form, leading zero included.
      EXPECT_EQ(Bytes(rsa.PublicExponent, rsa.PublicExponent + 4), (Bytes{0, 1, 0, 1}));
      // The modulus starts at the first byte of its field. A 128-byte modulus aligned to the right
      // of a longer field would begin with zeros and fail here.
      EXPECT_NE(rsa.Modulus[0], 0);
      // A buffer one byte short is refused and told the size it needs.
      Bytes shortBuffer(779);
      nSize = 779;
      // Cleared so that the check below proves that the refused call reports the algorithm as well
      // as the size.
      byAlgID = 0;
      EXPECT_EQ(Op()->ExportPublicKey(c.pszName, c.byKeySpec, &byAlgID, shortBuffer.data(), &nSize),
                ZI_ERR_BUFFER_TOO_SMALL);
      EXPECT_EQ(nSize, 780u);
      EXPECT_EQ(byAlgID, c.byAlgID);
    } else {
      // An SM2 blob has room for X, Y and d at 32 bytes each. The export fills the first 64 bytes
      // and leaves the place of the private part zero.
      EXPECT_TRUE(std::all_of(blob.begin() + 64, blob.end(), [](BYTE b) { return b == 0; }));
      EXPECT_FALSE(std::all_of(blob.begin(), blob.begin() + 64, [](BYTE b) { return b == 0; }));
    }
  }
}

// Checks refusal by algorithm in four calls. The outputs are preset to values such as 0xAA and 99,
// so a zero found afterwards must have been written by the call.
TEST_F(OperatorKey, UnknownAlgorithmsAreRefused) {
  Create("alg");
  // Drops the commands of the container's creation; the empty log checked below then speaks for
  // the key generation alone.
  m_bed.TakeCommandLog();
  EXPECT_EQ(Op()->GenerateKeyPair("alg", ZI_KEY_EXCHANGE, ZI_ALG_SM4, nullptr), ZI_ERR_INVALID_ALGORITHM);
  EXPECT_TRUE(m_bed.TakeCommandLog().empty());
  CAsymKeyObject* pKey = nullptr;
  EXPECT_EQ(Op()->NewAsymKey(ZI_ALG_SM4, 0x0111, &pKey), ZI_ERR_INVALID_ALGORITHM);
  EXPECT_EQ(pKey, nullptr);
  // A key spec without a key: algorithm 0, which makes no key object, and no
  // public key to export.
  BYTE byAlgID = 0xAA;
  EXPECT_EQ(Op()->GetUserKey("alg", ZI_KEY_SIGNATURE, &byAlgID, &pKey), ZI_ERR_INVALID_ALGORITHM);
  EXPECT_EQ(byAlgID, 0);
  EXPECT_EQ(pKey, nullptr);
  unsigned nSize = 99;
  byAlgID = 0xAA;
  EXPECT_EQ(Op()->ExportPublicKey("alg", ZI_KEY_SIGNATURE, &byAlgID, nullptr, &nSize), ZI_ERR_INVALID_ALGORITHM);
  EXPECT_EQ(nSize, 0u);
  EXPECT_EQ(byAlgID, 0);
}

// Generates without asking for a key object, then fetches one by container and key spec.
// Algorithm, key id and concrete class must all follow from the container's record.
TEST_F(OperatorKey, UserKeyCarriesTheContainersAlgorithmAndKeyId) {
  Create("user");
  ASSERT_EQ(Op()->GenerateKeyPair("user", ZI_KEY_SIGNATURE, ZI_ALG_SM2, nullptr), ZI_ERR_OK);
  BYTE byAlgID = 0;
  CAsymKeyObject* pKey = nullptr;
  ASSERT_EQ(Op()->GetUserKey("user", ZI_KEY_SIGNATURE, &byAlgID, &pKey), ZI_ERR_OK);
  std::unique_ptr<CAsymKeyObject> key(pKey);
  EXPECT_EQ(byAlgID, ZI_ALG_SM2);
  EXPECT_EQ(key->GetAlgID(), ZI_ALG_SM2);
  EXPECT_EQ(key->GetKeyID(), ZiContainerKeyID(Cached("user"), ZI_KEY_SIGNATURE));
  EXPECT_NE(dynamic_cast<CSM2DevObj*>(key.get()), nullptr);
}

// Imports one pair of each kind and compares the exported public half with the host's own copy.
// The trace capture starts before the first import and is scanned at the end, so it covers all
// three imports and their exports.
TEST_F(OperatorKey, ImportedKeyPairsExportTheirPublicKeyAndNeverReachTheTrace) {
  Create("i-sm2");
  Create("i-rsa1024");
  Create("i-rsa2048");
  zimo::test::CTraceCapture capture;

  // SM2: X || Y || d.
  Bytes sm2(96);
  ASSERT_EQ(SoftCrypto::SM2_GenKey(sm2.data()), ZI_ERR_OK);
  CAsymKeyObject* pKey = nullptr;
  ASSERT_EQ(Op()->ImportKeyPair("i-sm2", ZI_KEY_EXCHANGE, ZI_ALG_SM2, sm2.data(), 96, nullptr, 0, &pKey), ZI_ERR_OK);
  // Ownership passes to sm2Key at once, which leaves pKey free to receive the RSA-2048 object
  // later in this test.
  std::unique_ptr<CAsymKeyObject> sm2Key(pKey);
  EXPECT_EQ(sm2Key->GetAlgID(), ZI_ALG_SM2);
  EXPECT_EQ(Cached("i-sm2").ExchKeyAlg, ZI_ALG_SM2);
  Bytes blob = Export("i-sm2", ZI_KEY_EXCHANGE);
  ASSERT_EQ(blob.size(), 96u);
  EXPECT_TRUE(std::equal(sm2.begin(), sm2.begin() + 64, blob.begin()));

  // RSA-1024 from the full key record, laid out as n || d || e.
  const SRsaKey rsa1024 = MakeRsaKey(1024);
  ASSERT_EQ(rsa1024.n.size(), 128u);
  ZI_RSA_PUBLIC_KEY record{};
  // Each number starts at the front of its field and its length is given apart. The operator has
  // to pack the parts closely together before sending them, which the log comparison below checks.
  std::copy(rsa1024.n.begin(), rsa1024.n.end(), record.Modulus);
  record.ModulusLen = 128;
  std::copy(rsa1024.e.begin(), rsa1024.e.end(), record.PublicExponent);
  record.PublicExponentLen = 4;
  std::copy(rsa1024.d.begin(), rsa1024.d.end(), record.PrivateExponent);
  record.PrivateExponentLen = 128;
  // Empties the log so that the RSA import commands collected next belong to this import only.
  m_bed.TakeCommandLog();
  ASSERT_EQ(Op()->ImportKeyPair("i-rsa1024", ZI_KEY_EXCHANGE, ZI_ALG_RSA1024, &record, sizeof(record), nullptr, 0,
                                nullptr),
            ZI_ERR_OK);
  Bytes sent;
  for (const auto& r : OfIns(m_bed.TakeCommandLog(), kInsImportRsa)) {
    // Only commands with P1 = 00 are joined here, each without its 20-byte prefix; together they
    // must give the whole key block.
    if (r.byP1 == 0) sent.insert(sent.end(), r.rgbData.begin() + kKeyPrefixLen, r.rgbData.end());
  }
  Bytes expected = rsa1024.n;
  expected.insert(expected.end(), rsa1024.d.begin(), rsa1024.d.end());
  expected.insert(expected.end(), rsa1024.e.begin(), rsa1024.e.end());
  // n, d and e take 128 + 128 + 4 = 260 bytes; the block that is sent is filled up with zeros to
  // 512.
  expected.resize(512, 0);
  EXPECT_EQ(sent, expected);
  EXPECT_EQ(Cached("i-rsa1024").ExchKeyAlg, ZI_ALG_RSA1024);
  blob = Export("i-rsa1024", ZI_KEY_EXCHANGE);
  ASSERT_EQ(blob.size(), 780u);
  EXPECT_TRUE(std::equal(rsa1024.n.begin(), rsa1024.n.end(), blob.begin()));

  // RSA-2048: the caller's 768 bytes as they are.
  const SRsaKey rsa2048 = MakeRsaKey(2048);
  ASSERT_EQ(rsa2048.n.size(), 256u);
  // Here the caller does the packing: 256 + 256 + 4 = 516 bytes, filled up with zeros to 768.
  Bytes block = rsa2048.n;
  block.insert(block.end(), rsa2048.d.begin(), rsa2048.d.end());
  block.insert(block.end(), rsa2048.e.begin(), rsa2048.e.end());
  block.resize(768, 0);
  ASSERT_EQ(Op()->ImportKeyPair("i-rsa2048", ZI_KEY_EXCHANGE, ZI_ALG_RSA2048, block.data(), 768, nullptr, 0, &pKey),
            ZI_ERR_OK);
  std::unique_ptr<CAsymKeyObject> rsaKey(pKey);
  EXPECT_NE(dynamic_cast<CRSADevObj*>(rsaKey.get()), nullptr);
  EXPECT_EQ(Cached("i-rsa2048").ExchKeyAlg, ZI_ALG_RSA2048);
  blob = Export("i-rsa2048", ZI_KEY_EXCHANGE);
  ASSERT_EQ(blob.size(), 780u);
  EXPECT_TRUE(std::equal(rsa2048.n.begin(), rsa2048.n.end(), blob.begin()));

  // No 8 consecutive private-key bytes in any trace line, in either case.
  std::vector<std::wstring> lines;
  for (const auto& r : capture.Records()) {
    for (size_t i = 0; i < r.args.size(); ++i) lines.push_back(r.Text(i));
  }
  // Without this check an empty capture would let the search below pass without having looked at
  // anything.
  ASSERT_FALSE(lines.empty());
  std::vector<std::wstring> needles;
  for (const Bytes* pSecret : {&rsa1024.d, &rsa2048.d}) {
    // Slides an 8-byte window over the secret one byte at a time, so a traced run of 8 or more
    // bytes matches wherever it starts. A 128-byte exponent gives 121 windows, each in upper and
    // lower case.
    for (size_t i = 0; i + 8 <= pSecret->size(); ++i) {
      needles.push_back(Hex(pSecret->data() + i, 8, true));
      needles.push_back(Hex(pSecret->data() + i, 8, false));
    }
  }
  // The private scalar is bytes 64 to 95 of the SM2 block. The 64 bytes before it are public and
  // may be traced.
  for (size_t i = 64; i + 8 <= 96; ++i) {
    needles.push_back(Hex(sm2.data() + i, 8, true));
    needles.push_back(Hex(sm2.data() + i, 8, false));
  }
  for (const std::wstring& line : lines) {
    for (const std::wstring& needle : needles) {
      // ASSERT ends the test at the first hit instead of reporting every overlapping window, and
      // the message leaves the matching bytes out.
      ASSERT_EQ(line.find(needle), std::wstring::npos) << "private key bytes traced";
    }
  }
}

// Tries a wrong key spec, a wrong algorithm and wrong lengths against one container. The log is
// read once at the end, so its emptiness covers all of these calls together.
TEST_F(OperatorKey, ImportRefusalsComeBeforeAnyCommand) {
  Create("refuse");
  Bytes sm2(96, 1);
  ZI_RSA_PUBLIC_KEY record{};
  record.ModulusLen = 128;
  record.PrivateExponentLen = 128;
  record.PublicExponentLen = 4;
  Bytes block(768, 1);
  m_bed.TakeCommandLog();

  EXPECT_EQ(Op()->ImportKeyPair("refuse", ZI_KEY_SIGNATURE, ZI_ALG_SM2, sm2.data(), 96, nullptr, 0, nullptr),
            ZI_ERR_INVALID_KEY_TYPE);
  EXPECT_EQ(Op()->ImportKeyPair("refuse", ZI_KEY_EXCHANGE, ZI_ALG_SM4, sm2.data(), 96, nullptr, 0, nullptr),
            ZI_ERR_INVALID_ALGORITHM);
  EXPECT_EQ(Op()->ImportKeyPair("refuse", ZI_KEY_EXCHANGE, ZI_ALG_RSA2048, block.data(), 767, nullptr, 0, nullptr),
            ZI_ERR_INVALID_LENGTH);
  EXPECT_EQ(Op()->ImportKeyPair("refuse", ZI_KEY_EXCHANGE, ZI_ALG_RSA1024, &record, sizeof(record) - 1, nullptr, 0,
                                nullptr),
            ZI_ERR_INVALID_LENGTH);
  // Lengths claimed inside an RSA-1024 record whose overall size is right, so that only the fields
  // themselves can be the reason for the refusal.
  struct LengthCase {
    DWORD nModulus, nPrivate, nPublic;
  };
  // 257 + 128 + 4 = 389 would fit the 512-byte block, so the first two cases need a limit on each
  // part. 256 + 256 + 4 = 516 needs a limit on the sum, and 0xFFFFFFFF + 1 + 1 wraps to 1 in 32
  // bits, so checking the sum alone would let it through.
  for (const LengthCase c : {LengthCase{257, 128, 4}, LengthCase{128, 257, 4}, LengthCase{128, 128, 257},
                             LengthCase{256, 256, 4}, LengthCase{0xFFFFFFFF, 1, 1}}) {
    record.ModulusLen = c.nModulus;
    record.PrivateExponentLen = c.nPrivate;
    record.PublicExponentLen = c.nPublic;
    EXPECT_EQ(Op()->ImportKeyPair("refuse", ZI_KEY_EXCHANGE, ZI_ALG_RSA1024, &record, sizeof(record), nullptr, 0,
                                  nullptr),
              ZI_ERR_INVALID_LENGTH)
        << c.nModulus << " " << c.nPrivate << " " << c.nPublic;
  }
  EXPECT_TRUE(m_bed.TakeCommandLog().empty());
  ZI_CONTAINER record2{};
  std::memcpy(record2.Name, "refuse", 6);
  ASSERT_EQ(Op()->ReadContainer(&record2, FALSE), ZI_ERR_OK);
  // The container still holds no exchange key, so none of the refused imports left a mark in its
  // record.
  EXPECT_EQ(record2.ContainerHeader.ExchKeyAlg, 0);
}

// SM4-ECB without padding, as the token unwraps a wrapped key-pair block.
Bytes Sm4EcbEncrypt(const BYTE* pbyKey, const Bytes& plain) {
  // One spare cipher block, as OpenSSL asks for in general. With padding off the output is exactly
  // as long as the input, and input that is not a multiple of 16 bytes makes the final step fail.
  Bytes out(plain.size() + 16);
  int nOut = 0;
  int nFinal = 0;
  EVP_CIPHER_CTX* pCtx = EVP_CIPHER_CTX_new();
  EVP_CIPHER* pCipher = EVP_CIPHER_fetch(nullptr, "SM4-ECB", nullptr);
  if (pCtx != nullptr && pCipher != nullptr && EVP_EncryptInit_ex(pCtx, pCipher, nullptr, pbyKey, nullptr) == 1 &&
      EVP_CIPHER_CTX_set_padding(pCtx, 0) == 1 &&
      EVP_EncryptUpdate(pCtx, out.data(), &nOut, plain.data(), static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(pCtx, out.data() + nOut, &nFinal) == 1) {
    out.resize(static_cast<size_t>(nOut + nFinal));
  } else {
    // An empty result stands for failure, which the caller catches by checking the length.
    out.clear();
  }
  EVP_CIPHER_free(pCipher);
  EVP_CIPHER_CTX_free(pCtx);
  return out;
}

// Builds the two layers on the host: a random SM4 key encrypted to the container's SM2 public key,
// and the RSA block encrypted under that SM4 key. The operator is handed ciphertext only, so a
// correct public key at the end shows that the token undid both layers.
TEST_F(OperatorKey, WrappedRsa2048ImportUnwrapsOnTheToken) {
  // The wrapping key goes to the container's SM2 signature key pair (the
  // exchange key id holds none yet).
  Create("wrapped");
  ASSERT_EQ(Op()->GenerateKeyPair("wrapped", ZI_KEY_SIGNATURE, ZI_ALG_SM2, nullptr), ZI_ERR_OK);
  const Bytes signPublic = Export("wrapped", ZI_KEY_SIGNATURE);
  ASSERT_EQ(signPublic.size(), 96u);
  BYTE rgbSymKey[16];
  ASSERT_EQ(SoftCrypto::GenRand(16, rgbSymKey, FALSE), ZI_ERR_OK);
  // Room for the 16 key bytes plus what SM2 encryption adds. SM2_Encrypt rewrites nWrapped with
  // the length it used, and the buffer is cut to it.
  Bytes wrappedKey(16 + ZI_SM2_CIPHER_OVERHEAD);
  unsigned nWrapped = static_cast<unsigned>(wrappedKey.size());
  ASSERT_EQ(SoftCrypto::SM2_Encrypt(signPublic.data(), rgbSymKey, 16, wrappedKey.data(), &nWrapped), ZI_ERR_OK);
  wrappedKey.resize(nWrapped);

  const SRsaKey rsa = MakeRsaKey(2048);
  Bytes block = rsa.n;
  block.insert(block.end(), rsa.d.begin(), rsa.d.end());
  block.insert(block.end(), rsa.e.begin(), rsa.e.end());
  // 768 bytes are 48 SM4 blocks, so the block can be encrypted without padding.
  block.resize(768, 0);
  const Bytes wrappedBlock = Sm4EcbEncrypt(rgbSymKey, block);
  ASSERT_EQ(wrappedBlock.size(), 768u);

  // The slot of its own: the token takes the wrapped key or says why not.
  const WORD wExchID = ZiContainerKeyID(Cached("wrapped"), ZI_KEY_EXCHANGE);
  EXPECT_EQ(Op()->ImportEncSessionKey(wExchID, wrappedKey.data(), nWrapped), ZI_ERR_OK);
  // Right length but no valid ciphertext. The token's status word 6A80 comes back with 0x8000 in
  // the upper half of the result.
  Bytes garbage(nWrapped, 0x5A);
  EXPECT_EQ(Op()->ImportEncSessionKey(wExchID, garbage.data(), nWrapped), static_cast<HRESULT>(0x80006A80u));

  // Removes the two direct key imports made above, which would otherwise add their own entries to
  // the sequence.
  m_bed.TakeCommandLog();
  ASSERT_EQ(Op()->ImportKeyPair("wrapped", ZI_KEY_EXCHANGE, ZI_ALG_RSA2048, wrappedBlock.data(), 768,
                                wrappedKey.data(), nWrapped, nullptr),
            ZI_ERR_OK);
  std::vector<BYTE> sequence;
  for (const auto& r : m_bed.TakeCommandLog()) {
    if (r.byIns == kInsImportEncSymKey || r.byIns == kInsImportRsa) sequence.push_back(r.byIns);
    if (r.byIns == kInsImportRsa && r.byP1 == 0x01) {
      EXPECT_EQ(r.byP2, 0x01) << "marked wrapped";
    }
  }
  // The wrapped key has to reach the token before the first part of the RSA block, since the token
  // needs it to decrypt what follows. Other commands in between are not recorded here.
  EXPECT_EQ(sequence, (std::vector<BYTE>{kInsImportEncSymKey, kInsImportRsa, kInsImportRsa, kInsImportRsa,
                                         kInsImportRsa}));
  const Bytes blob = Export("wrapped", ZI_KEY_EXCHANGE);
  ASSERT_EQ(blob.size(), 780u);
  EXPECT_TRUE(std::equal(rsa.n.begin(), rsa.n.end(), blob.begin()));

}

// A certificate size and the P1 value expected on each write command, in order.
struct CertCase {
  unsigned nTotal;
  std::vector<BYTE> pieceFlags;
};

// Writes certificates of growing size to the same slot, each replacing the one before, and checks
// the pieces sent, the cached flags and the bytes read back.
TEST_F(OperatorKey, CertificatesGoInPiecesAndComeBack) {
  Create("cert");
  ASSERT_EQ(Op()->GenerateKeyPair("cert", ZI_KEY_SIGNATURE, ZI_ALG_SM2, nullptr), ZI_ERR_OK);
  // 2560 bytes make ten pieces of 256: A1 on the first, A0 on the eight in the middle and B0 on
  // the last. A certificate that fits one piece carries B1, and 257 bytes already need two.
  std::vector<BYTE> flags2560 = {0xA1};
  flags2560.insert(flags2560.end(), 8, 0xA0);
  flags2560.push_back(0xB0);
  for (const CertCase& c : {CertCase{256, {0xB1}}, CertCase{257, {0xA1, 0xB0}}, CertCase{2560, flags2560}}) {
    SCOPED_TRACE(c.nTotal);
    const Bytes cert = MakeCert(c.nTotal);
    m_bed.TakeCommandLog();
    ASSERT_EQ(Op()->ImportCert("cert", ZI_KEY_SIGNATURE, cert.data(), c.nTotal), ZI_ERR_OK);
    std::vector<BYTE> flags;
    Bytes written;
    for (const auto& r : OfIns(m_bed.TakeCommandLog(), kInsWriteCert)) {
      flags.push_back(r.byP1);
      // Four more bytes stand between the key prefix and the certificate bytes in a write command;
      // they are skipped so that the joined pieces can be compared with the input.
      written.insert(written.end(), r.rgbData.begin() + kKeyPrefixLen + 4, r.rgbData.end());
    }
    EXPECT_EQ(flags, c.pieceFlags);
    EXPECT_EQ(written, cert);
    EXPECT_EQ(Cached("cert").SignCertFlag, 1);
    EXPECT_EQ(Cached("cert").ExchCertFlag, 0);

    // The size query reads the 16-byte head and nothing more.
    unsigned nLen = 0;
    ASSERT_EQ(Op()->ExportCert("cert", ZI_KEY_SIGNATURE, nullptr, &nLen), ZI_ERR_OK);
    // The total follows from the certificate's own header: for 2560 bytes the length field holds
    // 2556, and the 4 header bytes are added.
    EXPECT_EQ(nLen, c.nTotal);
    const auto reads = OfIns(m_bed.TakeCommandLog(), kInsReadCert);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].wLe, 16);

    // Eight extra bytes filled with 0xEE reveal a write past the end of the certificate.
    Bytes back(c.nTotal + 8, 0xEE);
    nLen = c.nTotal - 1;
    EXPECT_EQ(Op()->ExportCert("cert", ZI_KEY_SIGNATURE, back.data(), &nLen), ZI_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(nLen, c.nTotal);
    nLen = static_cast<unsigned>(back.size());
    ASSERT_EQ(Op()->ExportCert("cert", ZI_KEY_SIGNATURE, back.data(), &nLen), ZI_ERR_OK);
    EXPECT_EQ(nLen, c.nTotal);
    EXPECT_TRUE(std::equal(cert.begin(), cert.end(), back.begin()));
    EXPECT_TRUE(std::all_of(back.begin() + c.nTotal, back.end(), [](BYTE b) { return b == 0xEE; }));
  }
}

// The container "uncached" has been created but not used since, while "cert" has a key. The pair
// separates refusals by argument, by cache state and by what the token holds.
TEST_F(OperatorKey, CertificateRefusals) {
  Create("cert");
  Create("uncached");
  ASSERT_EQ(Op()->GenerateKeyPair("cert", ZI_KEY_EXCHANGE, ZI_ALG_SM2, nullptr), ZI_ERR_OK);
  m_bed.TakeCommandLog();

  // Too long in all, or a length field that disagrees: refused before the
  // token is asked anything, even for a container the cache has not seen.
  const Bytes tooLong = MakeCert(2561);
  EXPECT_EQ(Op()->ImportCert("uncached", ZI_KEY_EXCHANGE, tooLong.data(), 2561), ZI_ERR_CERT_LENGTH);
  const Bytes cert = MakeCert(300);
  // The header announces 296 content bytes, 300 in all, which does not match 299. The next call
  // passes 3 bytes, too few to hold the 4-byte header at all.
  EXPECT_EQ(Op()->ImportCert("uncached", ZI_KEY_EXCHANGE, cert.data(), 299), ZI_ERR_CERT_LENGTH);
  EXPECT_EQ(Op()->ImportCert("uncached", ZI_KEY_EXCHANGE, cert.data(), 3), ZI_ERR_CERT_LENGTH);
  EXPECT_TRUE(m_bed.TakeCommandLog().empty());

  // The export needs the container in the cache.
  unsigned nLen = 0;
  EXPECT_EQ(Op()->ExportCert("uncached", ZI_KEY_EXCHANGE, nullptr, &nLen), ZI_ERR_INVALID_CONTAINER);
  EXPECT_TRUE(m_bed.TakeCommandLog().empty());

  // No certificate stored: the file does not start with 0x30.
  nLen = 77;
  EXPECT_EQ(Op()->ExportCert("cert", ZI_KEY_EXCHANGE, nullptr, &nLen), ZI_ERR_CERT_LENGTH);

  // A read answered without data ends the read instead of asking forever.
  ASSERT_EQ(Op()->ImportCert("cert", ZI_KEY_EXCHANGE, cert.data(), 300), ZI_ERR_OK);
  // The fault answers every certificate read from here on, so a loop that waited for the remaining
  // bytes would not end.
  m_bed.Card().InjectFault({.wIns = kInsReadCert, .nCount = zimo::sim::kSimFaultForever,
                            .eKind = zimo::sim::ESimFault::EmptyData});
  Bytes back(300);
  nLen = 300;
  EXPECT_EQ(Op()->ExportCert("cert", ZI_KEY_EXCHANGE, back.data(), &nLen), ZI_ERR_INVALID_LENGTH);
  m_bed.Card().ClearFaults();
}

// GetZValue takes no key spec, so it has to find the SM2 key by itself. The containers hold it as
// the exchange key, as the signature key beside an RSA exchange key, and not at all.
TEST_F(OperatorKey, ZValueOfTheContainersSm2Key) {
  Create("z-exch");
  Create("z-mixed");
  Create("z-rsa");
  ASSERT_EQ(Op()->GenerateKeyPair("z-exch", ZI_KEY_EXCHANGE, ZI_ALG_SM2, nullptr), ZI_ERR_OK);
  ASSERT_EQ(Op()->GenerateKeyPair("z-mixed", ZI_KEY_EXCHANGE, ZI_ALG_RSA1024, nullptr), ZI_ERR_OK);
  ASSERT_EQ(Op()->GenerateKeyPair("z-mixed", ZI_KEY_SIGNATURE, ZI_ALG_SM2, nullptr), ZI_ERR_OK);
  ASSERT_EQ(Op()->GenerateKeyPair("z-rsa", ZI_KEY_EXCHANGE, ZI_ALG_RSA1024, nullptr), ZI_ERR_OK);

  struct Case {
    const char* pszName;
    BYTE byKeySpec;
  };
  for (const Case c : {Case{"z-exch", ZI_KEY_EXCHANGE}, Case{"z-mixed", ZI_KEY_SIGNATURE}}) {
    SCOPED_TRACE(c.pszName);
    const Bytes blob = Export(c.pszName, c.byKeySpec);
    ASSERT_EQ(blob.size(), 96u);
    BYTE rgbExpected[32] = {};
    // The reference value is computed on the host from the exported public key, which ties the
    // result to the key pair actually in the container.
    ASSERT_EQ(SoftCrypto::SM2_GetZVal(blob.data(), rgbExpected), ZI_ERR_OK);
    BYTE rgbZ[32] = {};
    ASSERT_EQ(Op()->GetZValue(c.pszName, rgbZ), ZI_ERR_OK);
    EXPECT_EQ(std::memcmp(rgbZ, rgbExpected, 32), 0);
  }
  BYTE rgbZ[32] = {};
  EXPECT_EQ(Op()->GetZValue("z-rsa", rgbZ), ZI_ERR_INVALID_ALGORITHM);
}

// The first argument selects the source: 0 for the host's generator, ZI_RANDOM_TOKEN for the
// token. Counting commands before and after tells the two apart.
TEST_F(OperatorKey, RandomFromHostOrToken) {
  BYTE rgbRandom[32] = {};
  const unsigned nBefore = m_bed.Commands();
  ASSERT_EQ(Op()->GenerateRandom(0, sizeof(rgbRandom), rgbRandom), ZI_ERR_OK);
  EXPECT_EQ(m_bed.Commands(), nBefore) << "the host's generator never asks the token";
  EXPECT_FALSE(std::all_of(rgbRandom, rgbRandom + 32, [](BYTE b) { return b == 0; }));

  m_bed.TakeCommandLog();
  ASSERT_EQ(Op()->GenerateRandom(ZI_RANDOM_TOKEN, sizeof(rgbRandom), rgbRandom), ZI_ERR_OK);
  const auto log = m_bed.TakeCommandLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].byIns, kInsGenRandom);
  // The caller's bytes must be exactly the token's reply to the single command sent.
  EXPECT_EQ(log[0].rgbReply, Bytes(rgbRandom, rgbRandom + 32));
}

// Runs init, update and final in that order against a digest computed on the host, then starts a
// second session to see how a short output buffer is treated.
TEST_F(OperatorKey, TokenHashSessionAndDigestBuffer) {
  const Bytes data = {'a', 'b', 'c'};
  BYTE rgbExpected[64] = {};
  unsigned nExpected = sizeof(rgbExpected);
  ASSERT_EQ(SoftCrypto::Hash_Digest(ZI_ALG_SM3, data.data(), 3, rgbExpected, &nExpected), ZI_ERR_OK);

  void* pHandle = nullptr;
  ASSERT_EQ(Op()->HashInit(ZI_ALG_SM3, &pHandle), ZI_ERR_OK);
  EXPECT_EQ(pHandle, nullptr) << "the handle is only checked";
  ASSERT_EQ(Op()->HashUpdate(data.data(), 3), ZI_ERR_OK);
  // Eight bytes longer than the 32-byte digest, so that a write past its end is noticed.
  BYTE rgbDigest[40];
  std::memset(rgbDigest, 0xEE, sizeof(rgbDigest));
  unsigned nDigest = 32;
  ASSERT_EQ(Op()->HashFinal(rgbDigest, &nDigest), ZI_ERR_OK);
  ASSERT_EQ(nDigest, 32u);
  EXPECT_EQ(std::memcmp(rgbDigest, rgbExpected, 32), 0);
  EXPECT_EQ(rgbDigest[32], 0xEE);

  ASSERT_EQ(Op()->HashInit(ZI_ALG_SM3, &pHandle), ZI_ERR_OK);
  ASSERT_EQ(Op()->HashUpdate(data.data(), 3), ZI_ERR_OK);
  std::memset(rgbDigest, 0xEE, sizeof(rgbDigest));
  // One byte too few: the call reports the 32 bytes it needs and leaves the buffer untouched.
  nDigest = 31;
  EXPECT_EQ(Op()->HashFinal(rgbDigest, &nDigest), ZI_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(nDigest, 32u);
  EXPECT_EQ(rgbDigest[0], 0xEE);
}

// The algorithm decides where the cipher runs, and the concrete class of the handle shows which
// way was taken. The caller owns both handles.
TEST_F(OperatorKey, SymmetricHandleOnTokenOrHost) {
  const BYTE rgbKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const BYTE rgbIV[16] = {};
  CSymKeyHandle* pHandle = nullptr;
  ASSERT_EQ(Op()->InitSymKey(ZI_ALG_TOKEN_CIPHER, ZI_CRYPT_ENCRYPT, ZI_MODE_ECB, rgbKey, rgbIV, &pHandle), ZI_ERR_OK);
  std::unique_ptr<CSymKeyHandle> token(pHandle);
  EXPECT_NE(dynamic_cast<CGMSymKeyHandle*>(token.get()), nullptr);

  pHandle = nullptr;
  // Counted after the token handle has been made, so that only commands caused by the host handle
  // could change it.
  const unsigned nBefore = m_bed.Commands();
  ASSERT_EQ(Op()->InitSymKey(ZI_ALG_SM4, ZI_CRYPT_ENCRYPT, ZI_MODE_CBC, rgbKey, rgbIV, &pHandle), ZI_ERR_OK);
  std::unique_ptr<CSymKeyHandle> host(pHandle);
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(dynamic_cast<CGMSymKeyHandle*>(host.get()), nullptr);
  EXPECT_EQ(m_bed.Commands(), nBefore);
}

// The identity's algorithm family and the signature length that goes with it: 64 bytes for SM2 (r
// and s) and 128 for RSA-1024.
struct AdminCase {
  BYTE byFamily;
  unsigned nSignLen;
};

class OperatorAdminSign : public ::testing::TestWithParam<AdminCase> {};

TEST_P(OperatorAdminSign, SignatureVerifiesUnderTheAdministratorKey) {
  const AdminCase c = GetParam();
  COperatorBed bed(EOperatorModel::Tovu, BedIdentity(c.byFamily));
  ASSERT_EQ(bed.Open(), ZI_ERR_OK);
  ASSERT_EQ(bed.VerifyUserPin(), ZI_ERR_OK);
  const Bytes data = {'s', 'i', 'g', 'n', ' ', 'm', 'e'};

  BYTE rgbSign[128];
  // One byte less than needed: the refusal must report the exact length, which depends on the
  // family.
  unsigned nSign = c.nSignLen - 1;
  EXPECT_EQ(bed.Op()->SignWithAdminKey(data.data(), 7, rgbSign, &nSign), ZI_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(nSign, c.nSignLen);

  nSign = sizeof(rgbSign);
  ASSERT_EQ(bed.Op()->SignWithAdminKey(data.data(), 7, rgbSign, &nSign), ZI_ERR_OK);
  ASSERT_EQ(nSign, c.nSignLen);
  const zimo::sim::SSimTokenKeys keys = bed.Card().GetKeys();
  // The family picks the check: SM4 goes with an SM2 administrator key of 64 public bytes, the
  // other with RSA over SHA-1, whose 132 public bytes are a 128-byte modulus followed by a 4-byte
  // exponent.
  if (c.byFamily == ZI_ALG_SM4) {
    ASSERT_EQ(keys.rgbAdminSm2Public.size(), 64u);
    EXPECT_EQ(SoftCrypto::SM2_Verify(keys.rgbAdminSm2Public.data(), data.data(), 7, rgbSign, nSign), ZI_ERR_OK);
  } else {
    ASSERT_EQ(keys.rgbAdminRsaPublic.size(), 132u);
    ZI_RSA_PUBLIC_KEY key{};
    std::copy_n(keys.rgbAdminRsaPublic.begin(), 128, key.Modulus);
    key.ModulusLen = 128;
    std::copy_n(keys.rgbAdminRsaPublic.begin() + 128, 4, key.PublicExponent);
    key.PublicExponentLen = 4;
    EXPECT_EQ(SoftCrypto::RSA_Verify(&key, ZI_ALG_SHA1, data.data(), 7, rgbSign, nSign), ZI_ERR_OK);
  }
}

INSTANTIATE_TEST_SUITE_P(Families, OperatorAdminSign,
                         ::testing::Values(AdminCase{ZI_ALG_SM4, 64}, AdminCase{ZI_ALG_3DES_2KEY, 128}));

// Each call has one required pointer missing and its other arguments filled in. No PIN is verified
// and no container "c" exists, so the parameter check has to come before either could matter.
TEST(OperatorKeyArgs, NullArgumentsAreRefused) {
  COperatorBed bed;
  ASSERT_EQ(bed.Open(), ZI_ERR_OK);
  CDeviceOperator* pOp = bed.Op();
  BYTE rgb[800] = {};
  BYTE byAlgID = 0;
  unsigned nLen = sizeof(rgb);
  CAsymKeyObject* pKey = nullptr;
  CSymKeyHandle* pSym = nullptr;
  bed.TakeCommandLog();
  // The calls in a braced list run from left to right, so the index printed on a failure is the
  // position in this list, counted from 0.
  const HRESULT results[] = {
      pOp->GenerateRandom(0, 8, nullptr),
      pOp->GenerateRandom(1, 8, nullptr),
      pOp->GenerateKeyPair(nullptr, 1, ZI_ALG_SM2, nullptr),
      pOp->ImportEncSessionKey(0x0111, nullptr, 16),
      pOp->ImportKeyPair(nullptr, 1, ZI_ALG_SM2, rgb, 96, nullptr, 0, nullptr),
      pOp->ImportKeyPair("c", 1, ZI_ALG_SM2, nullptr, 96, nullptr, 0, nullptr),
      pOp->ExportPublicKey(nullptr, 1, &byAlgID, rgb, &nLen),
      pOp->ExportPublicKey("c", 1, nullptr, rgb, &nLen),
      pOp->ExportPublicKey("c", 1, &byAlgID, rgb, nullptr),
      pOp->ImportCert(nullptr, 1, rgb, 4),
      pOp->ImportCert("c", 1, nullptr, 4),
      pOp->ExportCert(nullptr, 1, rgb, &nLen),
      pOp->ExportCert("c", 1, rgb, nullptr),
      pOp->NewAsymKey(ZI_ALG_SM2, 0x0111, nullptr),
      pOp->GetUserKey(nullptr, 1, &byAlgID, &pKey),
      pOp->GetUserKey("c", 1, nullptr, &pKey),
      pOp->GetUserKey("c", 1, &byAlgID, nullptr),
      pOp->GetZValue(nullptr, rgb),
      pOp->GetZValue("c", nullptr),
      pOp->HashInit(ZI_ALG_SM3, nullptr),
      pOp->HashUpdate(nullptr, 3),
      pOp->HashFinal(nullptr, &nLen),
      pOp->HashFinal(rgb, nullptr),
      pOp->InitSymKey(ZI_ALG_SM4, 1, 1, rgb, rgb, nullptr),
      pOp->SignWithAdminKey(nullptr, 3, rgb, &nLen),
      pOp->SignWithAdminKey(rgb, 3, nullptr, &nLen),
      pOp->SignWithAdminKey(rgb, 3, rgb, nullptr),
      pOp->WriteCertFile(0x0111, nullptr, 4),
      pOp->ReadCertFile(0x0111, rgb, nullptr),
  };
  for (size_t i = 0; i < std::size(results); ++i) {
    EXPECT_EQ(results[i], ZI_ERR_INVALID_PARAMETER) << "case " << i;
  }
  EXPECT_TRUE(bed.TakeCommandLog().empty());
  EXPECT_EQ(pKey, nullptr);
  EXPECT_EQ(pSym, nullptr);
}

}  // namespace
