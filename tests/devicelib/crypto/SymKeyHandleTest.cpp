/*
 * Checks the host's software ciphers in two forms: the static Encrypt and Decrypt, which take a
 * whole message in one call, and handle objects, which keep a key and a direction and work through
 * Update and Final or on a whole buffer. EvpCipher supplies independent SM4 results for the static
 * form, and the static form then supplies the expected result for streaming. Handles come from
 * Make, which derives the key from the algorithm id, so a test that needs the same key rebuilds it
 * with Pattern(24, id). Once Final has run, a handle needs a new Init before further use.
 */
#include <zimo/SymKeyHandle.h>
#include <zimo/test/TraceSecrets.h>

#include <gtest/gtest.h>

#include <memory>

#include "CryptoTestUtil.h"

namespace {

// Must stay above the registration that follows: objects at namespace scope in one file are
// initialised from top to bottom, so a registration placed earlier would receive an empty vector.
const Bytes kTransportKey = FromHex("00112233445566778899aabbccddeeff");
// No trace line of the program may show the key.
[[maybe_unused]] const bool kTransportKeyRegistered = (zimo::test::RegisterTraceSecret(kTransportKey, "transport key"), true);

// ---------------------------------------------------------------- channel cipher

TEST(ChannelCipher, Sm4SixteenBytesGainAWholePaddingBlock) {
  // Sixteen bytes fill one SM4 block exactly, and PKCS #7 still adds a full block, because without
  // it the last data byte could be taken for a padding count. So 16 bytes in give 16 + 16 = 32
  // out.
  const Bytes plain = Pattern(16, 1);
  Bytes out(64);
  unsigned n = 0;
  ASSERT_EQ(CSymKeyHandle::Encrypt(ZI_ALG_SM4, kTransportKey.data(), plain.data(), 16, out.data(), &n), ZI_ERR_OK);
  EXPECT_EQ(n, 32u);
  out.resize(n);
  // CBC with an all-zero IV and PKCS #7 padding.
  EXPECT_EQ(out, EvpCipher("SM4-CBC", true, kTransportKey, Bytes(16, 0), plain));
  // n goes in by value as the 32 ciphertext bytes and its address also receives the plaintext
  // length, so the resize below trims the 64-byte buffer to 16.
  Bytes back(64);
  ASSERT_EQ(CSymKeyHandle::Decrypt(ZI_ALG_SM4, kTransportKey.data(), out.data(), n, back.data(), &n), ZI_ERR_OK);
  back.resize(n);
  EXPECT_EQ(back, plain);
}

TEST(ChannelCipher, RoundTripForEveryAlgorithmAndLength) {
  for (BYTE id : {ZI_ALG_DES, ZI_ALG_3DES_2KEY, ZI_ALG_3DES_3KEY, ZI_ALG_RC4, ZI_ALG_SM4}) {
    const Bytes key = Pattern(ZiSymKeyLength(id), id);
    const unsigned block = ZiSymBlockLength(id);
    // The lengths sit on and beside the 8-byte and 16-byte block edges, with 0 for a message that
    // is padding alone. An empty vector may return a null data(), so null input with length 0 has
    // to be accepted, while null with length 16 is refused in the test below.
    for (unsigned len : {0u, 1u, 7u, 8u, 15u, 16u, 17u, 255u, 4080u}) {
      const Bytes plain = Pattern(len, len + 1);
      // Padding adds at most one block, 16 bytes for SM4, so len + 16 is enough room for each
      // algorithm in the list.
      Bytes cipher(len + 16), back(len + 16);
      unsigned n = 0, m = 0;
      ASSERT_EQ(CSymKeyHandle::Encrypt(id, key.data(), plain.data(), len, cipher.data(), &n), ZI_ERR_OK);
      // A block length of 1 marks the stream cipher, whose output is as long as its input. For the
      // others the length grows to the next whole block: 17 bytes give 32 with a 16-byte block and
      // 24 with an 8-byte one, and 16 bytes give 32 and 24.
      EXPECT_EQ(n, block == 1 ? len : block * (len / block + 1)) << int(id) << " " << len;
      ASSERT_EQ(CSymKeyHandle::Decrypt(id, key.data(), cipher.data(), n, back.data(), &m), ZI_ERR_OK);
      back.resize(m);
      EXPECT_EQ(back, plain) << int(id) << " " << len;
    }
  }
}

TEST(ChannelCipher, BadInputGetsACodeAndNoOutputLength) {
  BYTE buf[64] = {};
  unsigned n = 77;
  struct Row {
    const char* name;
    HRESULT got;
    HRESULT expected;
  };
  // One whole SM4 block and one byte more, which no padded encryption can produce.
  const Bytes cipher17(17, 3);
  // The calls run while this array is being built, in row order, and the loop below only compares
  // the stored codes. The rows share n, so its value after a failure is checked separately. Empty
  // ciphertext is the one row that succeeds.
  const Row rows[] = {
      {"null key", CSymKeyHandle::Encrypt(ZI_ALG_SM4, nullptr, buf, 16, buf, &n), ZI_ERR_INVALID_PARAMETER},
      {"null input", CSymKeyHandle::Encrypt(ZI_ALG_SM4, kTransportKey.data(), nullptr, 16, buf, &n),
       ZI_ERR_INVALID_PARAMETER},
      {"null output", CSymKeyHandle::Decrypt(ZI_ALG_SM4, kTransportKey.data(), buf, 16, nullptr, &n),
       ZI_ERR_INVALID_PARAMETER},
      {"null length", CSymKeyHandle::Decrypt(ZI_ALG_SM4, kTransportKey.data(), buf, 16, buf, nullptr),
       ZI_ERR_INVALID_PARAMETER},
      {"unknown algorithm", CSymKeyHandle::Encrypt(5, kTransportKey.data(), buf, 16, buf, &n),
       ZI_ERR_NO_CIPHER_CONTEXT},
      {"partial block", CSymKeyHandle::Decrypt(ZI_ALG_SM4, kTransportKey.data(), cipher17.data(), 17, buf, &n),
       ZI_ERR_FINAL},
      {"empty ciphertext", CSymKeyHandle::Decrypt(ZI_ALG_SM4, kTransportKey.data(), buf, 0, buf, &n), ZI_ERR_OK},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.got, r.expected) << r.name;
  }
  // A nonzero start value, so that the 0 below can only come from the failing call.
  n = 77;
  EXPECT_EQ(CSymKeyHandle::Decrypt(ZI_ALG_SM4, kTransportKey.data(), cipher17.data(), 17, buf, &n), ZI_ERR_FINAL);
  EXPECT_EQ(n, 0u);
  // A wrong padding byte: a block whose plaintext ends in 0x00.
  Bytes raw = EvpCipher("SM4-ECB", true, kTransportKey, {}, Bytes(16, 0), false);
  // With a zero IV the first CBC block decrypts exactly as in ECB, so the plaintext here is
  // sixteen zero bytes. A padding count must lie between 1 and 16, and the 0 at the end is
  // refused.
  EXPECT_EQ(CSymKeyHandle::Decrypt(ZI_ALG_SM4, kTransportKey.data(), raw.data(), 16, buf, &n), ZI_ERR_FINAL);
}

// ---------------------------------------------------------------- handles

std::unique_ptr<CSymKeyHandle> Make(BYTE id, BYTE type, BYTE mode = ZI_MODE_CBC, const BYTE* iv = nullptr) {
  // 24 bytes cover the longest key, three-key triple DES; a shorter algorithm uses the front part,
  // SM4 the first 16 bytes. The vector is gone when Make returns, so a later Init relies on the
  // key held by the handle.
  const Bytes key = Pattern(24, id);
  CSymKeyHandle* p = nullptr;
  EXPECT_EQ(CSymKeyHandle::Initialize(id, type, mode, key.data(), iv, &p), ZI_ERR_OK);
  return std::unique_ptr<CSymKeyHandle>(p);
}

TEST(SymKeyHandle, InitializeRefusesUnknownAlgorithmsAndDirections) {
  const Bytes key(24, 1);
  // A marker that is never dereferenced. Being neither null nor a real handle, it shows whether a
  // failing call wrote to the output pointer at all.
  CSymKeyHandle* p = reinterpret_cast<CSymKeyHandle*>(0x1);
  EXPECT_EQ(CSymKeyHandle::Initialize(5, ZI_CRYPT_ENCRYPT, 2, key.data(), nullptr, &p), ZI_ERR_INVALID_ALGORITHM);
  // The token cipher id belongs to CGMSymKeyHandle; the host handle has to refuse it.
  EXPECT_EQ(CSymKeyHandle::Initialize(ZI_ALG_TOKEN_CIPHER, ZI_CRYPT_ENCRYPT, 2, key.data(), nullptr, &p),
            ZI_ERR_INVALID_ALGORITHM);
  EXPECT_EQ(CSymKeyHandle::Initialize(ZI_ALG_SM4, 3, 2, key.data(), nullptr, &p), ZI_ERR_INVALID_KEY_TYPE);
  EXPECT_EQ(CSymKeyHandle::Initialize(ZI_ALG_SM4, ZI_CRYPT_ENCRYPT, 2, nullptr, nullptr, &p),
            ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(p, reinterpret_cast<CSymKeyHandle*>(0x1)) << "no handle on failure";
  EXPECT_EQ(CSymKeyHandle::Initialize(ZI_ALG_SM4, ZI_CRYPT_ENCRYPT, 2, key.data(), nullptr, nullptr),
            ZI_ERR_INVALID_PARAMETER);
}

TEST(SymKeyHandle, WholeBufferLengthRules) {
  // The member Encrypt serves both directions, and the type given at creation decides which one
  // runs. For a padded decrypt, outLen is the room to provide, since the real length is known only
  // after the padding is read.
  struct Row {
    const char* name;
    BYTE id;
    BYTE type;
    unsigned in;
    HRESULT expected;
    unsigned outLen;
  } rows[] = {
      {"SM4 encrypt 20", ZI_ALG_SM4, ZI_CRYPT_ENCRYPT, 20, ZI_ERR_OK, 32},
      {"SM4 encrypt 32", ZI_ALG_SM4, ZI_CRYPT_ENCRYPT, 32, ZI_ERR_OK, 48},
      {"SM4 decrypt 20", ZI_ALG_SM4, ZI_CRYPT_DECRYPT, 20, ZI_ERR_INVALID_LENGTH, 0},
      {"3DES encrypt 20", ZI_ALG_3DES_2KEY, ZI_CRYPT_ENCRYPT, 20, ZI_ERR_OK, 24},
      {"3DES-3 encrypt 20", ZI_ALG_3DES_3KEY, ZI_CRYPT_ENCRYPT, 20, ZI_ERR_OK, 24},
      {"3DES decrypt 20", ZI_ALG_3DES_3KEY, ZI_CRYPT_DECRYPT, 20, ZI_ERR_INVALID_LENGTH, 0},
      {"DES decrypt 24", ZI_ALG_DES, ZI_CRYPT_DECRYPT, 24, ZI_ERR_OK, 24},
      {"RC4 encrypt 20", ZI_ALG_RC4, ZI_CRYPT_ENCRYPT, 20, ZI_ERR_OK, 20},
      {"RC4 decrypt 20", ZI_ALG_RC4, ZI_CRYPT_DECRYPT, 20, ZI_ERR_OK, 20},
  };
  for (const auto& r : rows) {
    auto h = Make(r.id, r.type);
    unsigned n = 0;
    const Bytes in = Pattern(r.in, 3);
    n = 0;
    // A null output asks for the length only. The same handle then takes a refused call and a real
    // one, so neither of the first two may use up input or end the context.
    EXPECT_EQ(h->Encrypt(in.data(), r.in, nullptr, &n), r.expected) << r.name;
    if (r.expected != ZI_ERR_OK) continue;
    EXPECT_EQ(n, r.outLen) << r.name << ": length query";
    // One spare byte behind the reported length serves as a guard for the last check.
    Bytes out(r.outLen + 1, 0xCC);
    unsigned small = r.outLen - 1;
    EXPECT_EQ(h->Encrypt(in.data(), r.in, out.data(), &small), ZI_ERR_BUFFER_TOO_SMALL) << r.name;
    if (r.type == ZI_CRYPT_DECRYPT) continue;  // random bytes rarely carry valid padding
    // The length is capacity on entry and bytes written on return, so it is set anew before the
    // real call.
    n = r.outLen;
    EXPECT_EQ(h->Encrypt(in.data(), r.in, out.data(), &n), ZI_ERR_OK) << r.name;
    EXPECT_EQ(n, r.outLen) << r.name;
    EXPECT_EQ(out[r.outLen], 0xCC) << r.name << ": wrote past the length it asked for";
  }
}

TEST(SymKeyHandle, StreamingMatchesTheChannelCipher) {
  const Bytes plain = Pattern(70, 4);
  // Rebuilds the key that Make derives for SM4; another seed here would make the comparison fail.
  const Bytes key = Pattern(24, ZI_ALG_SM4);
  Bytes want(96);
  unsigned wantLen = 0;
  ASSERT_EQ(CSymKeyHandle::Encrypt(ZI_ALG_SM4, key.data(), plain.data(), 70, want.data(), &wantLen), ZI_ERR_OK);
  want.resize(wantLen);
  auto h = Make(ZI_ALG_SM4, ZI_CRYPT_ENCRYPT);
  Bytes out(128);
  unsigned a = 128;
  ASSERT_EQ(h->Update(plain.data(), 5, out.data(), &a), ZI_ERR_OK);
  // Each call gets the capacity that is left, and a, b and c come back as the bytes written. The 5
  // bytes are held, 70 in all release four blocks or 64 bytes, and Final pads the last 6 to 16: 80
  // together.
  unsigned b = 128 - a;
  ASSERT_EQ(h->Update(plain.data() + 5, 65, out.data() + a, &b), ZI_ERR_OK);
  unsigned c = 128 - a - b;
  ASSERT_EQ(h->Final(out.data() + a + b, &c), ZI_ERR_OK);
  out.resize(a + b + c);
  EXPECT_EQ(out, want);
}

TEST(SymKeyHandle, HeldBackBytesCountInTheWholeBufferLength) {
  auto h = Make(ZI_ALG_SM4, ZI_CRYPT_ENCRYPT);
  const Bytes in = Pattern(40, 1);
  Bytes out(64, 0xCC);
  unsigned n = 64;
  ASSERT_EQ(h->Update(in.data(), 5, out.data(), &n), ZI_ERR_OK);
  EXPECT_EQ(n, 0u);
  unsigned need = 0;
  ASSERT_EQ(h->Encrypt(in.data() + 5, 20, nullptr, &need), ZI_ERR_OK);
  EXPECT_EQ(need, 32u);  // 25 bytes in all
  unsigned got = need;
  ASSERT_EQ(h->Encrypt(in.data() + 5, 20, out.data(), &got), ZI_ERR_OK);
  // The 25 bytes fill one block and leave 9, which take 7 bytes of padding.
  EXPECT_EQ(got, 32u);
  EXPECT_EQ(out[32], 0xCC);
}

TEST(SymKeyHandle, UseAfterFinalGetsACode) {
  auto h = Make(ZI_ALG_SM4, ZI_CRYPT_ENCRYPT);
  Bytes out(64);
  unsigned n = 64;
  ASSERT_EQ(h->Final(out.data(), &n), ZI_ERR_OK);
  // Final on a handle that was fed nothing still emits a block made only of padding.
  EXPECT_EQ(n, 16u);
  const Bytes in(16, 1);
  EXPECT_EQ(h->Update(in.data(), 16, out.data(), &n), ZI_ERR_ALGORITHM_INIT);
  EXPECT_EQ(h->Final(out.data(), &n), ZI_ERR_ALGORITHM_INIT);
  EXPECT_EQ(h->Encrypt(in.data(), 16, out.data(), &n), ZI_ERR_ALGORITHM_INIT);
  // A new Init restarts the handle with the same key.
  ASSERT_EQ(h->Init(ZI_ALG_SM4, ZI_CRYPT_ENCRYPT, ZI_MODE_CBC, nullptr, ZI_PAD_PKCS), ZI_ERR_OK);
  // The refused calls above also had n as their length, so the capacity is set again: 16 bytes of
  // data and a full padding block.
  n = 32;
  EXPECT_EQ(h->Encrypt(in.data(), 16, out.data(), &n), ZI_ERR_OK);
  EXPECT_EQ(n, 32u);
}

TEST(SymKeyHandle, InitWithAnAlgorithmOfAnotherKeyLengthIsRefused) {
  auto h = Make(ZI_ALG_SM4, ZI_CRYPT_ENCRYPT);
  // Init keeps the key already held, so the new algorithm must take the same number of bytes. SM4
  // holds 16, three-key triple DES wants 24 and DES 8.
  EXPECT_EQ(h->Init(ZI_ALG_3DES_3KEY, ZI_CRYPT_ENCRYPT, 2, nullptr, ZI_PAD_PKCS), ZI_ERR_INVALID_ALGORITHM);
  EXPECT_EQ(h->Init(ZI_ALG_DES, ZI_CRYPT_ENCRYPT, 2, nullptr, ZI_PAD_PKCS), ZI_ERR_INVALID_ALGORITHM);
  // Same key length: allowed (two-key triple DES and RC4 take 16 bytes too).
  EXPECT_EQ(h->Init(ZI_ALG_3DES_2KEY, ZI_CRYPT_ENCRYPT, 2, nullptr, ZI_PAD_PKCS), ZI_ERR_OK);
  EXPECT_EQ(h->BlockLength(), 8u);
  // Without a key, Init has nothing to start from and fails with the same code as use after Final.
  CSymKeyHandle bare;
  EXPECT_EQ(bare.Init(ZI_ALG_SM4, ZI_CRYPT_ENCRYPT, 2, nullptr, ZI_PAD_PKCS), ZI_ERR_ALGORITHM_INIT);
  const Bytes shortKey(8, 1);
  EXPECT_EQ(bare.SetKey(ZI_ALG_SM4, shortKey.data(), 8), ZI_ERR_INVALID_LENGTH);
  EXPECT_EQ(bare.SetKey(0x113, shortKey.data(), 8), ZI_ERR_INVALID_ALGORITHM);
}

TEST(SymKeyHandle, DecryptFinalFailureDependsOnPadding) {
  // A single ciphertext block whose plaintext ends in 0x00: bad padding.
  const Bytes key = Pattern(24, ZI_ALG_SM4);
  const Bytes block = EvpCipher("SM4-ECB", true, Bytes(key.begin(), key.begin() + 16), {}, Bytes(16, 0), false);
  for (int padding : {ZI_PAD_PKCS, ZI_PAD_NO0}) {
    auto h = Make(ZI_ALG_SM4, ZI_CRYPT_DECRYPT, ZI_MODE_ECB);
    // Initialize has no padding argument, so a second Init selects it. With PKCS padding the
    // trailing zero fails in Final; with ZI_PAD_NO0 the padding is not checked and Final succeeds.
    ASSERT_EQ(h->Init(ZI_ALG_SM4, ZI_CRYPT_DECRYPT, ZI_MODE_ECB, nullptr, padding), ZI_ERR_OK);
    Bytes out(32);
    unsigned n = 32;
    ASSERT_EQ(h->Update(block.data(), 16, out.data(), &n), ZI_ERR_OK);
    n = 32;
    EXPECT_EQ(h->Final(out.data(), &n), padding == ZI_PAD_PKCS ? ZI_ERR_FINAL : ZI_ERR_OK);
    // Either way the handle has no context left.
    EXPECT_EQ(h->Final(out.data(), &n), ZI_ERR_ALGORITHM_INIT);
  }
}

TEST(SymKeyHandle, UpdateAndFinalNeverWritePastTheBuffer) {
  // 40 bytes in: Update may release 32, Final the 16-byte padded tail.
  const Bytes in = Pattern(40, 3);
  {
    auto h = Make(ZI_ALG_SM4, ZI_CRYPT_ENCRYPT);
    Bytes out(64, 0xCC);
    // 40 bytes hold two whole blocks, so 32 bytes are due and 31 is one too few. The refusal
    // reports the 32 needed and leaves the buffer untouched.
    unsigned n = 31;
    EXPECT_EQ(h->Update(in.data(), 40, out.data(), &n), ZI_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 32u);
    EXPECT_EQ(out, Bytes(64, 0xCC));
  }
  {
    auto h = Make(ZI_ALG_SM4, ZI_CRYPT_ENCRYPT);
    Bytes out(64, 0xCC);
    unsigned n = 32;
    ASSERT_EQ(h->Update(in.data(), 40, out.data(), &n), ZI_ERR_OK);
    EXPECT_EQ(n, 32u);
    // The 8 bytes still held pad to 16, so 15 is again one short, and the needed size comes back
    // in nLast.
    unsigned nLast = 15;
    EXPECT_EQ(h->Final(out.data() + 32, &nLast), ZI_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(nLast, 16u);
    EXPECT_EQ(Bytes(out.begin() + 32, out.end()), Bytes(32, 0xCC));
  }
}

}  // namespace
