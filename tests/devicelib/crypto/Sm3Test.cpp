#include <zimo/ZiSm3.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "CryptoTestUtil.h"

namespace {

Bytes Sm3(const Bytes& data) {
  Bytes out(SM3_DIGEST_LEN);
  SM3Digest(data.data(), data.size(), out.data());
  return out;
}

struct KnownAnswer {
  const char* name;
  Bytes message;
  const char* digest;
};

std::string Repeat(const char* s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

TEST(Sm3, StandardVectors) {
  const KnownAnswer cases[] = {
      {"empty", {}, "1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b"},
      {"abc", FromString("abc"), "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
      {"abcd x16", FromString(Repeat("abcd", 16)),
       "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToHex(Sm3(c.message)), c.digest) << c.name;
  }
}

// Lengths around the padding boundaries (55/56 bytes decide one or two final
// blocks; 64 stays buffered until the final step) against OpenSSL's SM3.
TEST(Sm3, MatchesOpenSslAtBoundaries) {
  for (std::size_t n : {0u, 1u, 54u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 127u, 128u, 129u, 1000u, 4096u}) {
    const Bytes msg = Pattern(n, static_cast<std::uint32_t>(n));
    EXPECT_EQ(ToHex(Sm3(msg)), ToHex(EvpDigest("SM3", msg))) << "length " << n;
  }
}

TEST(Sm3, AnySplitGivesTheSameDigest) {
  const Bytes msg = Pattern(300, 7);
  const Bytes whole = Sm3(msg);
  // Each row: the sizes of consecutive updates (0 = an empty update); the
  // rest of the message goes in one last update.
  const std::vector<std::vector<std::size_t>> splits = {
      {0},          {1},          {63},         {64},        {65},         {0, 0, 64, 0}, {55, 1},
      {56, 8},      {64, 64, 64}, {1, 1, 1, 1}, {100, 0, 100}, {128, 0},   {299},          {300},
      {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7},
  };
  for (const auto& split : splits) {
    SM3_CTX ctx;
    ASSERT_EQ(SM3Init(&ctx), 1);
    std::size_t at = 0;
    std::string label;
    for (std::size_t n : split) {
      ASSERT_LE(at + n, msg.size());
      ASSERT_EQ(SM3Update(&ctx, msg.data() + at, n), 1);
      at += n;
      label += std::to_string(n) + ",";
    }
    ASSERT_EQ(SM3Update(&ctx, msg.data() + at, msg.size() - at), 1);
    Bytes out(SM3_DIGEST_LEN);
    ASSERT_EQ(SM3Final(&ctx, out.data()), 1);
    EXPECT_EQ(out, whole) << "split " << label;
  }
}

TEST(Sm3, ExactlyOneBlockStaysBufferedUntilFinal) {
  const Bytes msg = Pattern(64, 3);
  SM3_CTX ctx;
  SM3Init(&ctx);
  SM3Update(&ctx, msg.data(), msg.size());
  EXPECT_EQ(ctx.nBuffered, 64u);
  EXPECT_EQ(ctx.nCompressed, 0u);
  Bytes out(SM3_DIGEST_LEN);
  ASSERT_EQ(SM3Final(&ctx, out.data()), 1);
  EXPECT_EQ(out, EvpDigest("SM3", msg));
}

// The final step compresses a buffer that is exactly full where it lies; the
// length it pads with must still count the blocks compressed before it.
TEST(Sm3, FullBufferAfterEarlierBlocks) {
  const std::vector<std::vector<std::size_t>> splits = {{65, 63}, {128, 64}, {1, 63, 0, 1, 63}};
  for (const auto& split : splits) {
    std::size_t total = 0;
    std::string label;
    for (std::size_t n : split) {
      total += n;
      label += std::to_string(n) + ",";
    }
    const Bytes msg = Pattern(total, static_cast<std::uint32_t>(total));
    SM3_CTX ctx;
    SM3Init(&ctx);
    std::size_t at = 0;
    for (std::size_t n : split) {
      ASSERT_EQ(SM3Update(&ctx, msg.data() + at, n), 1);
      at += n;
    }
    ASSERT_EQ(ctx.nBuffered, SM3_BLOCK_LEN) << "split " << label;
    Bytes out(SM3_DIGEST_LEN);
    ASSERT_EQ(SM3Final(&ctx, out.data()), 1);
    EXPECT_EQ(ToHex(out), ToHex(EvpDigest("SM3", msg))) << "split " << label;
  }
}

TEST(Sm3, NullDataIsIgnoredAndMissingArgumentsFail) {
  SM3_CTX ctx;
  SM3Init(&ctx);
  EXPECT_EQ(SM3Update(&ctx, nullptr, 10), 1);
  EXPECT_EQ(SM3Update(nullptr, reinterpret_cast<const BYTE*>("a"), 1), 0);
  Bytes out(SM3_DIGEST_LEN);
  EXPECT_EQ(SM3Final(nullptr, out.data()), 2);
  EXPECT_EQ(SM3Final(&ctx, nullptr), 2);
  ASSERT_EQ(SM3Final(&ctx, out.data()), 1);
  EXPECT_EQ(out, Sm3({}));
  // The one-buffer digest has a path of its own.
  Bytes oneShot(SM3_DIGEST_LEN);
  SM3Digest(nullptr, 10, oneShot.data());
  EXPECT_EQ(oneShot, out);
}

// Past 4 GiB the bit length no longer fits 32 bits of byte count. The state
// after 2^32 compressed bytes is set directly; the expected digest is one
// compression of the padding block that carries 2^35 as the bit length.
TEST(Sm3, LengthIsCountedIn64Bits) {
  SM3_CTX ctx;
  SM3Init(&ctx);
  ctx.nCompressed = 0x100000000ull;
  Bytes got(SM3_DIGEST_LEN);
  ASSERT_EQ(SM3Final(&ctx, got.data()), 1);

  SM3_CTX fresh;
  SM3Init(&fresh);
  std::uint32_t V[8];
  std::memcpy(V, fresh.V, sizeof(V));
  BYTE block[64] = {0x80};
  block[59] = 0x08;  // 2^35 bits, big-endian in bytes 56..63
  SM3Compress(V, block);
  Bytes want(SM3_DIGEST_LEN);
  for (int i = 0; i < 8; ++i) {
    want[4 * i] = static_cast<BYTE>(V[i] >> 24);
    want[4 * i + 1] = static_cast<BYTE>(V[i] >> 16);
    want[4 * i + 2] = static_cast<BYTE>(V[i] >> 8);
    want[4 * i + 3] = static_cast<BYTE>(V[i]);
  }
  EXPECT_EQ(ToHex(got), ToHex(want));
}

// The real thing, against OpenSSL: a little over 4 GiB. Slow, so only when
// ZIMO_SLOW_TESTS is set.
TEST(Sm3, OverFourGiBMatchesOpenSsl) {
  if (std::getenv("ZIMO_SLOW_TESTS") == nullptr) {
    GTEST_SKIP() << "set ZIMO_SLOW_TESTS=1 to hash 4 GiB";
  }
  const Bytes chunk = Pattern(1 << 20, 11);
  const std::uint64_t total = (1ull << 32) + 5;
  SM3_CTX ctx;
  SM3Init(&ctx);
  EVP_MD_CTX* oracle = EVP_MD_CTX_new();
  EVP_MD* md = EVP_MD_fetch(nullptr, "SM3", nullptr);
  EVP_DigestInit_ex(oracle, md, nullptr);
  for (std::uint64_t done = 0; done < total;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), total - done));
    SM3Update(&ctx, chunk.data(), n);
    EVP_DigestUpdate(oracle, chunk.data(), n);
    done += n;
  }
  Bytes ours(SM3_DIGEST_LEN), theirs(SM3_DIGEST_LEN);
  SM3Final(&ctx, ours.data());
  unsigned n = 0;
  EVP_DigestFinal_ex(oracle, theirs.data(), &n);
  EVP_MD_CTX_free(oracle);
  EVP_MD_free(md);
  EXPECT_EQ(ours, theirs);
}

}  // namespace
