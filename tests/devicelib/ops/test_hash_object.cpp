// Hash objects: every id against OpenSSL (SM3 against its known answers),
// streaming against one shot, the id-14 layout, the DigestInfo prefixes,
// ready-made digests and the finished state.
#include <zimo/CHashObject.h>
#include <zimo/ZiAlgorithms.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

// The tests own the raw pointer that Initialize writes. Holding it in a unique_ptr frees the
// object even when an ASSERT leaves the test in the middle.
struct HashDeleter {
  void operator()(CHashObject* p) const { delete p; }
};
using HashPtr = std::unique_ptr<CHashObject, HashDeleter>;

// A refused id is recorded with EXPECT because ASSERT needs a function returning void. p starts as
// null, so the result is empty when Initialize writes nothing.
HashPtr Make(BYTE byHashID) {
  CHashObject* p = nullptr;
  EXPECT_EQ(CHashObject::Initialize(byHashID, &p), ZI_ERR_OK) << "id " << int(byHashID);
  return HashPtr(p);
}

// The buffer starts at EVP_MAX_MD_SIZE and is cut to the length EVP_Digest reports in n, so SHA-1
// gives a 20-byte vector that compares directly with a resized result.
Bytes Evp(const EVP_MD* md, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
  out.resize(n);
  return out;
}

// Two digits make one byte. The bound i + 1 < size leaves out an unpaired last digit: "ABC" gives
// the single byte AB.
Bytes Hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<BYTE>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// a is taken by value, so the caller's vector stays as it was and the copy is extended and
// returned. Order counts: a comes first.
Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The reference digest of each id, from an independent implementation.
Bytes Expected(BYTE byHashID, const Bytes& data) {
  switch (byHashID) {
    case ZI_ALG_MD5: return Evp(EVP_md5(), data);
    case ZI_ALG_SHA1: return Evp(EVP_sha1(), data);
    case ZI_ALG_SHA256: return Evp(EVP_sha256(), data);
    case ZI_ALG_SHA512: return Evp(EVP_sha512(), data);
    // 20 bytes of SHA-1 followed by 16 of MD5, which is the 36 in the table below.
    case ZI_ALG_SHA1_MD5: return Concat(Evp(EVP_sha1(), data), Evp(EVP_md5(), data));
    case ZI_ALG_SM3: return Evp(EVP_sm3(), data);
    // An empty vector equals no real digest, so an id without a reference here fails its
    // comparison instead of passing unnoticed.
    default: return {};
  }
}

Bytes Data(size_t n) {
  Bytes d(n);
  // Gives 3, 10, 17 and so on modulo 256. Neighbouring bytes differ, so a lost or shifted piece
  // changes the digest, and fixed data makes a failure repeatable.
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<BYTE>(i * 7 + 3);
  return d;
}

struct IdCase {
  BYTE byId;
  unsigned nLen;
  Bytes prefix;  // what FinalAndHeader puts in front
};

// An empty prefix means FinalAndHeader returns the bare digest. Otherwise the lengths add up: 15
// prefix bytes and 20 digest bytes make 35 for SHA-1.
const IdCase kIds[] = {
    {ZI_ALG_MD5, 16, Hex("3020300C06082A864886F70D020505000410")},
    {ZI_ALG_SHA1, 20, Hex("3021300906052B0E03021A05000414")},
    {ZI_ALG_SHA256, 32, Hex("3031300D060960864801650304020105000420")},
    {ZI_ALG_SHA512, 64, Hex("3051300D060960864801650304020305000440")},
    {ZI_ALG_SHA1_MD5, 36, {}},
    {ZI_ALG_SM3, 32, {}},
};

class HashIds : public ::testing::TestWithParam<IdCase> {};

TEST_P(HashIds, StreamedDigestMatchesReferenceForEverySplit) {
  const IdCase& c = GetParam();
  // 63, 64 and 65 lie around the 64-byte block of MD5, SHA-1, SHA-256 and SM3; 1000 also crosses
  // the 128-byte blocks of SHA-512.
  for (size_t nTotal : {size_t{0}, size_t{1}, size_t{3}, size_t{63}, size_t{64}, size_t{65}, size_t{1000}}) {
    // 5000 exceeds the totals, so that round feeds the data in a single Update.
    for (size_t nPiece : {size_t{1}, size_t{7}, size_t{64}, size_t{5000}}) {
      const Bytes data = Data(nTotal);
      HashPtr h = Make(c.byId);
      ASSERT_TRUE(h);
      // With a total of 0 the loop does not run, and Final has to give the digest of the empty
      // message without a previous Update.
      for (size_t off = 0; off < nTotal; off += nPiece) {
        // For 1000 bytes in pieces of 64 this gives fifteen full pieces and a last one of 40.
        const size_t n = std::min(nPiece, nTotal - off);
        ASSERT_EQ(h->Update(data.data() + off, static_cast<unsigned>(n)), ZI_ERR_OK);
      }
      Bytes out(64, 0xEE);
      // Final succeeds with 0 going in, so nOut is a pure output here and the caller must bring
      // enough room; 64 bytes hold the longest digest, SHA-512.
      unsigned nOut = 0;
      ASSERT_EQ(h->Final(out.data(), &nOut), ZI_ERR_OK);
      ASSERT_EQ(nOut, c.nLen);
      out.resize(nOut);
      EXPECT_EQ(out, Expected(c.byId, data)) << "total " << nTotal << " piece " << nPiece;
    }
  }
}

TEST_P(HashIds, LengthTableAndHeader) {
  const IdCase& c = GetParam();
  const Bytes data = Data(100);
  HashPtr h = Make(c.byId);
  EXPECT_EQ(h->GetDigestLength(), c.nLen);
  ASSERT_EQ(h->Update(data.data(), 100), ZI_ERR_OK);
  // The longest result in the table is SHA-512 with 19 prefix bytes and 64 digest bytes, 83 in
  // all.
  Bytes out(CHashObject::ZI_HASH_HEADER_MAX, 0);
  unsigned nOut = 0;
  ASSERT_EQ(h->FinalAndHeader(out.data(), &nOut), ZI_ERR_OK);
  out.resize(nOut);
  EXPECT_EQ(out, Concat(c.prefix, Expected(c.byId, data)));
  // Only the length, then the same again from the kept digest.
  unsigned nLenOnly = 0;
  EXPECT_EQ(h->FinalAndHeader(nullptr, &nLenOnly), ZI_ERR_OK);
  EXPECT_EQ(nLenOnly, c.prefix.size() + c.nLen);
}

TEST_P(HashIds, SetReplacesTheDigestWhateverWasFed) {
  const IdCase& c = GetParam();
  HashPtr h = Make(c.byId);
  const Bytes fed = Data(10);
  ASSERT_EQ(h->Update(fed.data(), 10), ZI_ERR_OK);
  Bytes ready(c.nLen);
  // The digest is made up, so the match below can come only from Set and not from the ten bytes
  // fed before.
  for (unsigned i = 0; i < c.nLen; ++i) ready[i] = static_cast<BYTE>(0xA0 + i);
  ASSERT_EQ(h->Set(ready.data(), c.nLen), ZI_ERR_OK);
  Bytes out(CHashObject::ZI_HASH_HEADER_MAX);
  unsigned nOut = 0;
  ASSERT_EQ(h->FinalAndHeader(out.data(), &nOut), ZI_ERR_OK);
  out.resize(nOut);
  EXPECT_EQ(out, Concat(c.prefix, ready));
  EXPECT_EQ(h->Update(fed.data(), 10), ZI_ERR_INVALID_HANDLE) << "Set finishes the hash";
}

TEST_P(HashIds, WrongPresetLengthLeavesTheHashRunning) {
  const IdCase& c = GetParam();
  HashPtr h = Make(c.byId);
  // One byte longer than the digest, so that the call with c.nLen + 1 still points at existing
  // data.
  const Bytes ready(c.nLen + 1, 0x5A);
  for (unsigned n : {c.nLen - 1, c.nLen + 1, 0u}) {
    EXPECT_EQ(h->Set(ready.data(), n), ZI_ERR_INVALID_PARAMETER) << n;
  }
  const Bytes data = Data(3);
  ASSERT_EQ(h->Update(data.data(), 3), ZI_ERR_OK);
  Bytes out(64);
  unsigned nOut = 0;
  ASSERT_EQ(h->Final(out.data(), &nOut), ZI_ERR_OK);
  out.resize(nOut);
  // The digest covers the three bytes alone: the refused Set calls neither finished the hash nor
  // left anything in it.
  EXPECT_EQ(out, Expected(c.byId, data));
}

TEST_P(HashIds, FinalIsRepeatableAndEndsUpdates) {
  const IdCase& c = GetParam();
  HashPtr h = Make(c.byId);
  const Bytes data = Data(33);
  ASSERT_EQ(h->Update(data.data(), 33), ZI_ERR_OK);
  unsigned nLenOnly = 0;
  // A null buffer asks for the length. The two calls after it must still deliver the digest, so
  // the query may not use it up.
  ASSERT_EQ(h->Final(nullptr, &nLenOnly), ZI_ERR_OK);
  EXPECT_EQ(nLenOnly, c.nLen);
  Bytes first(64), second(64);
  unsigned n1 = 0, n2 = 0;
  ASSERT_EQ(h->Final(first.data(), &n1), ZI_ERR_OK);
  ASSERT_EQ(h->Final(second.data(), &n2), ZI_ERR_OK);
  EXPECT_EQ(n1, c.nLen);
  EXPECT_EQ(first, second);
  first.resize(n1);
  EXPECT_EQ(first, Expected(c.byId, data));
  EXPECT_EQ(h->Update(data.data(), 1), ZI_ERR_INVALID_HANDLE);
  EXPECT_EQ(h->Final(nullptr, nullptr), ZI_ERR_OK);
}

TEST_P(HashIds, OneShotDigestChecksRoom) {
  const IdCase& c = GetParam();
  const Bytes data = Data(50);
  HashPtr h = Make(c.byId);
  unsigned nQuery = 0;
  ASSERT_EQ(h->Digest(data.data(), 50, nullptr, &nQuery), ZI_ERR_OK);
  EXPECT_EQ(nQuery, c.nLen);
  Bytes out(64, 0);
  // Digest reads the length argument as the room available, unlike Final above, so one byte short
  // is refused. The same object then serves the full-size call.
  unsigned nShort = c.nLen - 1;
  EXPECT_EQ(h->Digest(data.data(), 50, out.data(), &nShort), ZI_ERR_BUFFER_TOO_SMALL);
  unsigned nOut = 64;
  ASSERT_EQ(h->Digest(data.data(), 50, out.data(), &nOut), ZI_ERR_OK);
  out.resize(nOut);
  EXPECT_EQ(out, Expected(c.byId, data));
  EXPECT_EQ(h->Digest(nullptr, 0, nullptr, nullptr), ZI_ERR_INVALID_PARAMETER);
}

INSTANTIATE_TEST_SUITE_P(AllIds, HashIds, ::testing::ValuesIn(kIds));

TEST(HashObject, Sha1Md5OfAbcIsSha1ThenMd5) {
  HashPtr h = Make(ZI_ALG_SHA1_MD5);
  const BYTE abc[] = {'a', 'b', 'c'};
  ASSERT_EQ(h->Update(abc, 3), ZI_ERR_OK);
  Bytes out(64);
  unsigned nOut = 0;
  ASSERT_EQ(h->Final(out.data(), &nOut), ZI_ERR_OK);
  out.resize(nOut);
  EXPECT_EQ(out, Concat(Hex("a9993e364706816aba3e25717850c26c9cd0d89d"), Hex("900150983cd24fb0d6963f7d28e17f72")));
}

TEST(HashObject, Sm3KnownAnswer) {
  HashPtr h = Make(ZI_ALG_SM3);
  const BYTE abc[] = {'a', 'b', 'c'};
  ASSERT_EQ(h->Update(abc, 3), ZI_ERR_OK);
  Bytes out(64);
  unsigned nOut = 0;
  // SM3 has no prefix in the table, so even the header form returns the 32 digest bytes alone.
  ASSERT_EQ(h->FinalAndHeader(out.data(), &nOut), ZI_ERR_OK);
  out.resize(nOut);
  EXPECT_EQ(out, Hex("66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"));
}

TEST(HashObject, UnknownIdsAreRefusedWithoutAnObject) {
  // Every id no digest row takes, so a hash added later is never one of them.
  for (int id = 0; id <= 0xFF; ++id) {
    if (ZiFindDigestAlg(static_cast<BYTE>(id)) != nullptr) continue;
    // A marker that is not null and is not dereferenced: finding it unchanged shows that a refusal
    // leaves the caller's pointer alone.
    CHashObject* p = reinterpret_cast<CHashObject*>(0x1);
    EXPECT_EQ(CHashObject::Initialize(static_cast<BYTE>(id), &p), static_cast<HRESULT>(0x80090029u)) << id;
    EXPECT_EQ(p, reinterpret_cast<CHashObject*>(0x1)) << "no object for id " << id;
  }
  EXPECT_EQ(CHashObject::Initialize(ZI_ALG_SHA1, nullptr), ZI_ERR_INVALID_PARAMETER);
}

TEST(HashObject, ArgumentChecks) {
  HashPtr h = Make(ZI_ALG_SHA256);
  EXPECT_EQ(h->Update(nullptr, 5), ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(h->Update(nullptr, 0), ZI_ERR_OK) << "no data is still a valid feed";
  EXPECT_EQ(h->Set(nullptr, 32), ZI_ERR_INVALID_PARAMETER);
  Bytes out(64);
  unsigned nOut = 0;
  ASSERT_EQ(h->Final(out.data(), &nOut), ZI_ERR_OK);
  out.resize(nOut);
  // The refused Update and Set left no trace, so the result is the digest of the empty message.
  EXPECT_EQ(out, Expected(ZI_ALG_SHA256, {}));
}

}  // namespace
