// Software digests and secret keys of the module against OpenSSL: every
// digest over the block-boundary lengths and 1 MiB in one and many updates,
// DES, two- and three-key 3DES and RC4 over a table of lengths in both modes,
// and the operation lifecycle (fresh Init, abandoned and failed operations).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <zimo/pkcs11/SoftKeys.h>
#include <zimo/test/OsslCiphers.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;
using zimo::test::OsslCipher;
using zimo::test::OsslDigest;

// Repeatable test bytes. 131 is odd, so i * 131 alone would repeat every 256 bytes; adding i >> 8
// shifts each further stretch of 256, and swapped or repeated blocks change the result. With seed
// 7 the first bytes are 0x77 and 0xFA. Different seeds keep key, IV and plaintext apart.
Bytes Pattern(std::size_t n, unsigned seed = 7) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<BYTE>((i * 131 + seed * 17 + (i >> 8)) & 0xFF);
  return b;
}

Bytes Expected(DWORD dwAlg, const Bytes& in) {
  switch (dwAlg) {
    case P11_CALG_MD5: return OsslDigest("MD5", in);
    case P11_CALG_SHA1: return OsslDigest("SHA1", in);
    case P11_CALG_SHA_256: return OsslDigest("SHA256", in);
    case P11_CALG_SHA_512: return OsslDigest("SHA512", in);
    case P11_CALG_SM3: return OsslDigest("SM3", in);
    // Taken for P11_CALG_SSL3_SHAMD5: 20 bytes of SHA-1 followed by 16 of MD5, 36 in all. The
    // order matters. An algorithm newly added to the test's list needs its own case, or it lands
    // here.
    default: {
      Bytes both = OsslDigest("SHA1", in);
      const Bytes md5 = OsslDigest("MD5", in);
      both.insert(both.end(), md5.begin(), md5.end());
      return both;
    }
  }
}

TEST(HashHandle, DigestsEqualOpenSsl) {
  const DWORD algs[] = {P11_CALG_MD5, P11_CALG_SHA1, P11_CALG_SHA_256, P11_CALG_SHA_512, P11_CALG_SM3,
                        P11_CALG_SSL3_SHAMD5};
  for (DWORD dwAlg : algs) {
    // With 64-byte blocks the padding needs at least 9 bytes: 55 + 9 = 64 still fits one block, 56
    // spills into a second, and 64 leaves no partial block at all. SHA-512 has 128-byte blocks, so
    // for it these lengths stay within the first.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{55}, std::size_t{56}, std::size_t{64},
                          std::size_t{1} << 20}) {
      // 0 stands for one single Update. 7 and 4099 divide no block size, so updates keep ending
      // inside a block and the handle has to carry the rest over.
      for (std::size_t nChunk : {std::size_t{0}, std::size_t{7}, std::size_t{4099}}) {
        if (nChunk == 7 && n > 4096) continue;  // many small updates: covered by 4099 for 1 MiB
        SCOPED_TRACE(std::to_string(dwAlg) + " len " + std::to_string(n) + " chunk " + std::to_string(nChunk));
        const Bytes in = Pattern(n);
        HashHandle hash;
        ASSERT_EQ(hash.Init(dwAlg), S_OK);
        EXPECT_FALSE(hash.IsFinal());
        if (nChunk == 0) {
          // Empty input is digested by Init and Final alone; an empty vector may have a null data
          // pointer, which Update refuses.
          if (n != 0) {
            ASSERT_EQ(hash.Update(in.data(), static_cast<DWORD>(n)), S_OK);
          }
        } else {
          for (std::size_t off = 0; off < n; off += nChunk) {
            // The last piece is shorter: 64 bytes in steps of 7 end with 1 byte, and 1 MiB in
            // steps of 4099 ends with 3331.
            ASSERT_EQ(hash.Update(in.data() + off, static_cast<DWORD>(std::min(nChunk, n - off))), S_OK);
          }
        }
        ASSERT_EQ(hash.Final(), S_OK);
        EXPECT_EQ(Bytes(hash.Digest(), hash.Digest() + hash.DigestLength()), Expected(dwAlg, in));
      }
    }
  }
}

// Walks one handle through its states: refused Init, finished digest, and restart. The steps build
// on each other, so their order matters.
TEST(HashHandle, StateRules) {
  HashHandle hash;
  EXPECT_EQ(hash.Init(0x8005), NTE_BAD_ALGID);
  // The failed Init before this leaves the handle unstarted, so data is refused instead of being
  // hashed under some default.
  EXPECT_EQ(hash.Update(reinterpret_cast<const BYTE*>("x"), 1), static_cast<HRESULT>(0x8009000Cu)) << "never started";
  ASSERT_EQ(hash.Init(P11_CALG_SHA_512), S_OK);
  ASSERT_EQ(hash.Final(), S_OK);
  const Bytes first(hash.Digest(), hash.Digest() + 64);
  EXPECT_EQ(first, OsslDigest("SHA512", {}));
  // A second Final is refused but must leave the finished digest readable, which the next check
  // confirms.
  EXPECT_EQ(hash.Final(), static_cast<HRESULT>(0x8009000Cu));
  EXPECT_EQ(Bytes(hash.Digest(), hash.Digest() + 64), first);
  // The digest is already final here, yet the answer is E_INVALIDARG and not the state error: the
  // arguments are looked at first.
  EXPECT_EQ(hash.Update(nullptr, 0), E_INVALIDARG);
  // Init again on the same handle starts afresh, also over an unfinished digest.
  ASSERT_EQ(hash.Init(P11_CALG_SHA1), S_OK);
  ASSERT_EQ(hash.Update(reinterpret_cast<const BYTE*>("abc"), 3), S_OK);
  ASSERT_EQ(hash.Init(P11_CALG_MD5), S_OK);
  ASSERT_EQ(hash.Final(), S_OK);
  // The digest of empty input proves that the "abc" given to the abandoned SHA-1 left nothing
  // behind.
  EXPECT_EQ(Bytes(hash.Digest(), hash.Digest() + 16), OsslDigest("MD5", {}));
}

// ---------------------------------------------------------------- ciphers

class SymKeys : public ::testing::Test {
 protected:
  // In OpenSSL 3 single DES and RC4 live in the legacy provider. Loading any provider explicitly
  // stops the default one from loading by itself, so it is loaded here too, or the other
  // algorithms would be missing.
  static void SetUpTestSuite() {
    s_pLegacy = OSSL_PROVIDER_load(nullptr, "legacy");
    s_pDefault = OSSL_PROVIDER_load(nullptr, "default");
  }
  static void TearDownTestSuite() {
    // A provider that failed to load leaves a null pointer and has nothing to unload.
    if (s_pLegacy) OSSL_PROVIDER_unload(s_pLegacy);
    if (s_pDefault) OSSL_PROVIDER_unload(s_pDefault);
  }
  static inline OSSL_PROVIDER* s_pLegacy = nullptr;
  static inline OSSL_PROVIDER* s_pDefault = nullptr;
};

// One whole operation through the handle, the input fed in pieces.
Bytes RunOperation(SymKeyHandle& key, bool bEncrypt, const Bytes& in, std::size_t nPiece) {
  // The key handle comes in from the caller and is used again and again, so this Init must drop
  // whatever the last operation left, such as chaining state or held bytes.
  EXPECT_EQ(bEncrypt ? key.SymmetricEncryptInit() : key.SymmetricDecryptInit(), S_OK);
  Bytes out;
  for (std::size_t off = 0; off < in.size(); off += nPiece) {
    const std::size_t n = std::min(nPiece, in.size() - off);
    // A block cipher can release bytes held from earlier pieces, so one call may return more than
    // it was given: 5 bytes held plus 5 new ones give out 8.
    Bytes part(n + 16);
    DWORD dwOut = 0;
    EXPECT_EQ(bEncrypt ? key.SymetricEncryptUpdate(in.data() + off, static_cast<DWORD>(n), part.data(), &dwOut)
                       : key.SymmetricDecryptUpdate(in.data() + off, static_cast<DWORD>(n), part.data(), &dwOut),
              S_OK);
    // Only the dwOut bytes reported are taken; for a short piece that may be 0, with the input
    // waiting inside the handle.
    out.insert(out.end(), part.begin(), part.begin() + dwOut);
  }
  Bytes last(32);
  DWORD dwOut = 0;
  // Final gives the padded last block when encrypting, and what remains after the padding is
  // stripped when decrypting. It has to run for empty input too, where the loop makes no pass.
  EXPECT_EQ(bEncrypt ? key.SymmetricEncryptFinal(last.data(), &dwOut) : key.SymmetricDecryptFinal(last.data(), &dwOut),
            S_OK);
  out.insert(out.end(), last.begin(), last.begin() + dwOut);
  EXPECT_FALSE(key.HasOperation());
  return out;
}

// One cipher and mode with its OpenSSL counterpart. nKey is in bytes, and bIV is set only for the
// CBC rows.
struct SCipherCase {
  DWORD dwAlg;
  DWORD dwMode;  // CryptoAPI numbering: 1 CBC, 2 ECB
  const char* pszOssl;
  std::size_t nKey;
  bool bIV;
};

TEST_F(SymKeys, CiphersEqualOpenSsl) {
  const SCipherCase cases[] = {
      {P11_CALG_DES, 2, "DES-ECB", 8, false},       {P11_CALG_DES, 1, "DES-CBC", 8, true},
      {P11_CALG_3DES, 2, "DES-EDE3-ECB", 24, false}, {P11_CALG_3DES, 1, "DES-EDE3-CBC", 24, true},
      {P11_CALG_3DES_112, 2, "DES-EDE-ECB", 16, false}, {P11_CALG_3DES_112, 1, "DES-EDE-CBC", 16, true},
      {P11_CALG_RC4, 2, "RC4", 16, false},            {P11_CALG_RC4, 1, "RC4", 16, false},
  };
  for (const SCipherCase& c : cases) {
    // 7, 8 and 9 lie around the 8-byte block of DES and 3DES. Padding is always added there, so 0
    // bytes encrypt to 8 and 8 bytes to 16, whereas RC4 keeps the length.
    for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 16u, 100u, 1027u}) {
      SCOPED_TRACE(std::string(c.pszOssl) + " mode " + std::to_string(c.dwMode) + " len " + std::to_string(n));
      const Bytes keyBytes = Pattern(c.nKey, 3);
      const Bytes iv = c.bIV ? Pattern(8, 9) : Bytes{};
      const Bytes plain = Pattern(n, 5);
      SymKeyHandle key;
      ASSERT_EQ(key.InitKeyHandle(c.dwAlg, 0), S_OK);
      ASSERT_EQ(key.SetData(keyBytes.data(), static_cast<DWORD>(keyBytes.size())), S_OK);
      key.SetMode(c.dwMode);
      // The ECB and RC4 rows pass a null pointer with length 0, which has to be accepted as "no
      // IV".
      ASSERT_EQ(key.SetIV(iv.empty() ? nullptr : iv.data(), static_cast<DWORD>(iv.size())), S_OK);
      const Bytes expect = OsslCipher(c.pszOssl, true, true, keyBytes, iv, plain);
      // Pieces of 5 never line up with the 8-byte block, so bytes are carried from call to call;
      // 4096 takes the longest input in one call.
      for (std::size_t nPiece : {std::size_t{5}, std::size_t{4096}}) {
        EXPECT_EQ(RunOperation(key, true, plain, nPiece), expect) << "piece " << nPiece;
        // The same handle now decrypts what OpenSSL produced. In all it runs four operations, so a
        // mode or IV left changed by one would break the next.
        EXPECT_EQ(RunOperation(key, false, expect, nPiece), plain) << "piece " << nPiece;
      }
    }
  }
}

TEST_F(SymKeys, KeyAndIvLengthsAndAlgorithms) {
  SymKeyHandle des;
  ASSERT_EQ(des.InitKeyHandle(P11_CALG_DES, 0), S_OK);
  const Bytes k16 = Pattern(16), k8 = Pattern(8);
  // A DES key is exactly 8 bytes, and a longer one is refused, not cut. The refusal leaves the
  // handle usable, as the next call shows.
  EXPECT_EQ(des.SetData(k16.data(), 16), static_cast<HRESULT>(0x80070007u));
  EXPECT_EQ(des.SetData(k8.data(), 8), S_OK);
  EXPECT_EQ(des.SetIV(k16.data(), 16), static_cast<HRESULT>(0x80070007u));
  EXPECT_EQ(des.SetIV(nullptr, 8), S_OK);
  // The size counts all 8 bytes, 8 * 8 = 64, parity bits included, and not the 56 bits of
  // effective key.
  EXPECT_EQ(des.KeyBits(), 64u);
  EXPECT_EQ(des.IVBits(), 64u);

  SymKeyHandle rc2;
  EXPECT_EQ(rc2.InitKeyHandle(0x6602, 0), static_cast<HRESULT>(0x80070032u));
  // After a refused algorithm the handle still answers calls, with "not supported"; the handle
  // below has a valid algorithm and lacks only its key, which is a different code.
  EXPECT_EQ(rc2.SymmetricEncryptInit(), NTE_NOT_SUPPORTED);
  SymKeyHandle noKey;
  ASSERT_EQ(noKey.InitKeyHandle(P11_CALG_RC4, 0), S_OK);
  EXPECT_EQ(noKey.SymmetricEncryptInit(), NTE_BAD_KEY);
  Bytes out(32);
  DWORD dwOut = 0;
  EXPECT_EQ(noKey.SymetricEncryptUpdate(k8.data(), 8, out.data(), &dwOut), NTE_BAD_KEY) << "update before any Init";
  EXPECT_EQ(noKey.SymmetricEncryptFinal(out.data(), &dwOut), NTE_BAD_KEY);
}

// An operation may end in three ways: Final, a failed Final, or being dropped half way. None of
// them may affect the next one on the same handle.
TEST_F(SymKeys, EveryInitStartsFresh) {
  const Bytes keyBytes = Pattern(24, 3), iv = Pattern(8, 9), plain = Pattern(40, 1);
  SymKeyHandle key;
  ASSERT_EQ(key.InitKeyHandle(P11_CALG_3DES, 0), S_OK);
  ASSERT_EQ(key.SetData(keyBytes.data(), 24), S_OK);
  ASSERT_EQ(key.SetIV(iv.data(), 8), S_OK);
  key.SetMode(1);
  const Bytes expect = OsslCipher("DES-EDE3-CBC", true, true, keyBytes, iv, plain);

  // An abandoned encryption does not chain into the next operation.
  ASSERT_EQ(key.SymmetricEncryptInit(), S_OK);
  Bytes junk(64);
  DWORD dwOut = 0;
  // 20 bytes are two whole blocks and 4 over, so the dropped operation leaves both a moved
  // chaining value and held bytes for the next Init to clear.
  ASSERT_EQ(key.SymetricEncryptUpdate(plain.data(), 20, junk.data(), &dwOut), S_OK);
  EXPECT_EQ(RunOperation(key, true, plain, 7), expect);

  // A decryption whose padding is wrong fails, and ends the operation.
  Bytes bad = expect;
  // 40 bytes of plaintext give 48 of ciphertext, the last block being pure padding. Changing one
  // byte of that block garbles all of it on decryption.
  bad.back() ^= 0x5A;
  ASSERT_EQ(key.SymmetricDecryptInit(), S_OK);
  Bytes part(bad.size() + 16);
  // Update still succeeds, because the padding can be judged only once Final says that no more
  // data follows.
  ASSERT_EQ(key.SymmetricDecryptUpdate(bad.data(), static_cast<DWORD>(bad.size()), part.data(), &dwOut), S_OK);
  EXPECT_NE(key.SymmetricDecryptFinal(part.data(), &dwOut), S_OK);
  EXPECT_FALSE(key.HasOperation());
  // The same key decrypts good data right after the failure, without a new SetData or SetIV.
  EXPECT_EQ(RunOperation(key, false, expect, 9), plain);
  // Called when no operation is open, since RunOperation ended its own.
  key.AbandonOperation();
}

}  // namespace
