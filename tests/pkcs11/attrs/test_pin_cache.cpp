// The protected PIN cache: SM4-CBC blobs under a fresh random key per entry
// (checked against OpenSSL's SM4), one entry pair per token, cleared per
// token and all at once, safe from several threads.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zimo/pkcs11/PinCache.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

// Reference value for the blob tests. SM4-CBC runs with an all-zero IV and OpenSSL's default
// PKCS#7 padding, so a blob equals this only if CreateProtectData uses that IV and padding too.
Bytes OsslSm4CbcEncrypt(const Bytes& plain, const BYTE* pbyKey) {
  const BYTE iv[16] = {};
  EVP_CIPHER_CTX* pCtx = EVP_CIPHER_CTX_new();
  EVP_CIPHER* pCipher = EVP_CIPHER_fetch(nullptr, "SM4-CBC", nullptr);
  // Padding adds 1 to 16 bytes, so one extra block is the most the output can need. A 16-byte
  // input fills all 32 bytes.
  Bytes out(plain.size() + 16);
  int n1 = 0, n2 = 0;
  EVP_EncryptInit_ex(pCtx, pCipher, nullptr, pbyKey, iv);
  EVP_EncryptUpdate(pCtx, out.data(), &n1, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(pCtx, out.data() + n1, &n2);
  // Update reports the whole blocks in n1, Final the padded last block in n2; the rest of the
  // buffer is cut off so that vectors compare by exact length.
  out.resize(static_cast<std::size_t>(n1 + n2));
  EVP_CIPHER_free(pCipher);
  EVP_CIPHER_CTX_free(pCtx);
  return out;
}

// The terminating NUL is left out, so "123456" gives 6 bytes.
Bytes Pin(const char* psz) { return Bytes(psz, psz + std::strlen(psz)); }
Bytes Of(const CSecureBuffer& b) { return Bytes(b.data(), b.data() + b.size()); }

// The blob must match OpenSSL byte for byte as well as survive a round trip, which a wrong but
// self-consistent cipher would also pass.
TEST(ProtectData, BlobSizesAndOpenSslAgreement) {
  struct SCase {
    const char* pszPin;
    std::size_t nBlob;
  };
  BYTE key[32];
  // An SM4 key is 128 bits, so the reference reads only key[0] to key[15]. Equal blobs show that
  // those bytes are the cipher key, though 32 are passed.
  for (int i = 0; i < 32; ++i) key[i] = static_cast<BYTE>(0xA0 + i);
  // Sizes follow from the padding: 1, 6 and 15 bytes each fill up to one block of 16, while 16
  // bytes gain a whole block of padding and make 32.
  for (const SCase c : {SCase{"123456", 16}, SCase{"0123456789abcdef", 32}, SCase{"x", 16}, SCase{"0123456789abcde", 16}}) {
    SCOPED_TRACE(c.pszPin);
    const Bytes pin = Pin(c.pszPin);
    CSecureBuffer blob;
    ASSERT_EQ(CreateProtectData(pin.data(), static_cast<DWORD>(pin.size()), key, 32, &blob), S_OK);
    EXPECT_EQ(blob.size(), c.nBlob);
    EXPECT_EQ(Of(blob), OsslSm4CbcEncrypt(pin, key));
    CSecureBuffer back;
    ASSERT_EQ(AcquireProtectData(blob.data(), static_cast<DWORD>(blob.size()), key, 32, &back), S_OK);
    EXPECT_EQ(Of(back), pin);
  }
}

TEST(ProtectData, BadArgumentsAndWrongKeys) {
  // The two keys differ in their first byte, which lies inside the 16 bytes the cipher uses; a
  // difference after byte 15 would not make this a wrong key.
  BYTE key[32] = {1};
  BYTE other[32] = {2};
  const Bytes pin = Pin("123456");
  CSecureBuffer blob;
  EXPECT_EQ(CreateProtectData(pin.data(), 0, key, 32, &blob), E_INVALIDARG);
  EXPECT_EQ(CreateProtectData(nullptr, 6, key, 32, &blob), E_INVALIDARG);
  EXPECT_EQ(CreateProtectData(pin.data(), 6, nullptr, 32, &blob), E_INVALIDARG);
  EXPECT_EQ(CreateProtectData(pin.data(), 6, key, 8, &blob), E_INVALIDARG);
  EXPECT_EQ(CreateProtectData(pin.data(), 6, key, 32, nullptr), E_INVALIDARG);
  ASSERT_EQ(CreateProtectData(pin.data(), 6, key, 32, &blob), S_OK);
  CSecureBuffer back;
  // A wrong key turns the padding into noise, and that is how the failure shows. The output must
  // stay empty, so no garbage can pass for a PIN.
  EXPECT_NE(AcquireProtectData(blob.data(), static_cast<DWORD>(blob.size()), other, 32, &back), S_OK);
  EXPECT_TRUE(back.empty());
  // 15 bytes are no whole number of cipher blocks, so even the right key has to be refused.
  EXPECT_NE(AcquireProtectData(blob.data(), 15, key, 32, &back), S_OK);
  EXPECT_TRUE(back.empty());
}

TEST(PinCache, EntriesPerTokenRenewedAndCleared) {
  CPinCache cache;
  const Bytes user = Pin("123456");
  // 16 characters on purpose: the blob takes an extra padding block and is 32 bytes long, against
  // 16 for the user PIN.
  const Bytes admin = Pin("admin-pin-16byte");
  ASSERT_EQ(cache.Store("SN-A", USER_PIN_INDEX, user), S_OK);
  ASSERT_EQ(cache.Store("SN-A", ADMIN_PIN_INDEX, admin), S_OK);
  ASSERT_EQ(cache.Store("SN-B", USER_PIN_INDEX, Pin("654321")), S_OK);
  EXPECT_EQ(cache.BlobLength("SN-A", USER_PIN_INDEX), 16u);
  EXPECT_EQ(cache.BlobLength("SN-A", ADMIN_PIN_INDEX), 32u);

  CSecureBuffer out;
  ASSERT_EQ(cache.Acquire("SN-A", USER_PIN_INDEX, &out), S_OK);
  EXPECT_EQ(Of(out), user);
  // The same buffer is passed again while it still holds the other token's PIN, so Acquire has to
  // replace the content and not append to it.
  ASSERT_EQ(cache.Acquire("SN-B", USER_PIN_INDEX, &out), S_OK);
  EXPECT_EQ(Of(out), Pin("654321"));
  // A known token without this entry and an unknown token answer with the same code.
  EXPECT_EQ(cache.Acquire("SN-B", ADMIN_PIN_INDEX, &out), P11_E_NO_CACHED_PIN);
  EXPECT_EQ(cache.Acquire("SN-C", USER_PIN_INDEX, &out), P11_E_NO_CACHED_PIN);

  // A renewal draws a new key.
  BYTE key1[32], key2[32];
  ASSERT_TRUE(cache.CopyKey("SN-A", USER_PIN_INDEX, key1));
  ASSERT_EQ(cache.Store("SN-A", USER_PIN_INDEX, Pin("7654321")), S_OK);
  ASSERT_TRUE(cache.CopyKey("SN-A", USER_PIN_INDEX, key2));
  EXPECT_NE(std::memcmp(key1, key2, 32), 0);
  // Key and blob must be renewed together: a new blob beside the old key, or the reverse, would
  // not decrypt to the new PIN.
  ASSERT_EQ(cache.Acquire("SN-A", USER_PIN_INDEX, &out), S_OK);
  EXPECT_EQ(Of(out), Pin("7654321"));

  cache.Clear("SN-A");
  EXPECT_FALSE(cache.Has("SN-A", USER_PIN_INDEX));
  EXPECT_FALSE(cache.Has("SN-A", ADMIN_PIN_INDEX));
  EXPECT_TRUE(cache.Has("SN-B", USER_PIN_INDEX));
  cache.ClearAll();
  EXPECT_EQ(cache.TokenCount(), 0u);
  // The index is one of the pair, user or admin, and 2 is neither. An empty PIN is refused as
  // well, as CreateProtectData refuses length 0.
  EXPECT_EQ(cache.Store("SN-A", 2, user), E_INVALIDARG);
  EXPECT_EQ(cache.Store("SN-A", USER_PIN_INDEX, {}), E_INVALIDARG);
}

// Threads 0 and 2 share "SN-0", threads 1 and 3 share "SN-1". Both threads of a serial store the
// same PIN, so whichever Store came last, a successful read has one right answer.
TEST(PinCache, ConcurrentStoresAndReadsStayConsistent) {
  CPinCache& cache = CPinCache::Process();
  // The process-wide instance outlives this test, so it is emptied before and after; entries would
  // otherwise pass between tests.
  cache.ClearAll();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([t, &cache] {
      const std::string strSerial = "SN-" + std::to_string(t % 2);
      const Bytes pin = Pin(t % 2 == 0 ? "111111" : "2222222222");
      for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(cache.Store(strSerial, USER_PIN_INDEX, pin), S_OK);
        CSecureBuffer out;
        // The other thread of this serial may clear the entry between Store and Acquire, so a
        // failure here is allowed. What must not happen is success with other bytes, such as a
        // blob read with the key of another Store.
        const HRESULT hr = cache.Acquire(strSerial, USER_PIN_INDEX, &out);
        if (hr == S_OK) {
          EXPECT_EQ(Of(out), pin);
        }
        // Runs at i = 0, 50, 100 and 150, so clears fall among the other thread's stores and
        // reads.
        if (i % 50 == 0) cache.Clear(strSerial);
      }
    });
  }
  for (auto& th : threads) th.join();
  cache.ClearAll();
}

}  // namespace
