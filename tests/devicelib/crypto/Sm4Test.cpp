/*
 * Checks the SM4 calls against fixed vectors, against OpenSSL and against themselves. Make sets up
 * a context for one mode and direction, and Stream drives it through sm4update and one sm4final
 * while collecting the output. A context carries buffered bytes and chaining state from call to
 * call, so each streamed message gets a fresh one. The later tests call update and final directly
 * to pin down what is held back, how padding is judged and what missing arguments return.
 */
#include <zimo/ZiSm4.h>

#include <gtest/gtest.h>

#include <cstring>

#include "CryptoTestUtil.h"

namespace {

const Bytes kKey = FromHex("0123456789abcdeffedcba9876543210");

// A null IV is passed straight on; in CBC it has to act as an all-zero IV, which the first-block
// comparison with ECB further down relies on. The check is non-fatal, so the caller gets the
// context back even after a failed setup.
SM4_CTX Make(std::uint32_t mode, bool encrypt, const Bytes& key = kKey, const BYTE* iv = nullptr) {
  SM4_CTX ctx;
  EXPECT_EQ(SM4Setup(&ctx, mode, encrypt, key.data(), iv), 1);
  return ctx;
}

// Streams the input through the context in pieces of the given sizes (the
// rest in one last update), then the final step. Returns false if the
// final step fails.
bool Stream(SM4_CTX& ctx, const Bytes& in, const std::vector<std::size_t>& pieces, Bytes* out) {
  out->assign(in.size() + 2 * SM4_BLOCK_LEN, 0);
  std::size_t at = 0, written = 0;
  auto feed = [&](std::size_t n) {
    unsigned got = 0;
    EXPECT_EQ(sm4update(out->data() + written, static_cast<unsigned>(n), &ctx, in.data() + at, &got), 1);
    at += n;
    written += got;
  };
  for (std::size_t n : pieces) {
    // A piece that would run past the end stops the list, and the rest goes in as one update. That
    // update may have length 0: 200 bytes with the split {200} end with a feed of nothing.
    if (at + n > in.size()) break;
    feed(n);
  }
  feed(in.size() - at);
  unsigned got = 0;
  if (sm4final(&ctx, out->data() + written, &got) != 1) {
    return false;
  }
  out->resize(written + got);
  return true;
}

TEST(Sm4, StandardSingleBlock) {
  SM4_CTX enc = Make(SM4_MODE_ECB, true), dec = Make(SM4_MODE_ECB, false);
  Bytes out(16), back(16);
  SM4Block(&enc, kKey.data(), out.data());
  EXPECT_EQ(ToHex(out), "681edf34d206965e86b3e94f536e4246");
  SM4Block(&dec, out.data(), back.data());
  EXPECT_EQ(back, kKey);
}

TEST(Sm4, StandardMillionIterations) {
  SM4_CTX enc = Make(SM4_MODE_ECB, true);
  Bytes block = kKey;
  for (int i = 0; i < 1000000; ++i) {
    // Input and output are the same buffer, so SM4Block must also work in place.
    SM4Block(&enc, block.data(), block.data());
  }
  EXPECT_EQ(ToHex(block), "595298c7c6fd271f0402f804c33d3f66");
}

TEST(Sm4, KeyScheduleMatchesOpenSslOnRandomKeys) {
  for (std::uint32_t seed = 1; seed <= 64; ++seed) {
    const Bytes key = Pattern(16, seed), block = Pattern(16, seed + 1000);
    SM4_CTX enc = Make(SM4_MODE_ECB, true, key);
    Bytes ours(16);
    SM4Block(&enc, block.data(), ours.data());
    EXPECT_EQ(ours, EvpCipher("SM4-ECB", true, key, {}, block, false)) << "seed " << seed;
  }
}

struct ModeCase {
  const char* cipher;
  std::uint32_t mode;
};
const ModeCase kModes[] = {{"SM4-ECB", SM4_MODE_ECB}, {"SM4-CBC", 2}};

TEST(Sm4, PaddedModesMatchOpenSslForEveryLength) {
  const Bytes iv = Pattern(16, 99);
  for (const auto& m : kModes) {
    // The lengths lie around block boundaries: 15 bytes gain one pad byte, 16 gain a whole block
    // and come out as 32, and 4099 gain 13 and come out as 4112.
    for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 100u, 4099u}) {
      const Bytes plain = Pattern(n, static_cast<std::uint32_t>(n));
      const Bytes want = EvpCipher(m.cipher, true, kKey, m.mode == 1 ? Bytes{} : iv, plain);
      SM4_CTX enc = Make(m.mode, true, kKey, m.mode == 1 ? nullptr : iv.data());
      Bytes got;
      ASSERT_TRUE(Stream(enc, plain, {}, &got));
      EXPECT_EQ(ToHex(got), ToHex(want)) << m.cipher << " length " << n;
      SM4_CTX dec = Make(m.mode, false, kKey, m.mode == 1 ? nullptr : iv.data());
      Bytes back;
      ASSERT_TRUE(Stream(dec, got, {}, &back));
      EXPECT_EQ(back, plain) << m.cipher << " length " << n;
    }
  }
}

TEST(Sm4, AnySplitGivesTheSameResult) {
  const Bytes plain = Pattern(200, 5);
  // The splits leave the buffer at different fill levels: {1, 15, 0} completes a block from parts
  // and {31, 1, 0, 32} closes the second block with one byte. Decryption applies them to 208
  // bytes, as 200 gain 8 pad bytes.
  const std::vector<std::vector<std::size_t>> splits = {
      {},       {0},         {1},       {7},           {15},       {16},           {17},
      {0, 0},   {1, 15, 0},  {16, 16},  {1, 7, 16},    {5, 11, 16}, {31, 1, 0, 32}, {199},
      {200},    {48, 0, 48}, {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3},
  };
  for (const auto& m : kModes) {
    SM4_CTX ref = Make(m.mode, true);
    Bytes whole;
    ASSERT_TRUE(Stream(ref, plain, {}, &whole));
    for (const auto& split : splits) {
      SM4_CTX enc = Make(m.mode, true);
      Bytes got;
      ASSERT_TRUE(Stream(enc, plain, split, &got));
      EXPECT_EQ(got, whole) << m.cipher << " encrypt split of " << split.size();
      SM4_CTX dec = Make(m.mode, false);
      Bytes back;
      ASSERT_TRUE(Stream(dec, whole, split, &back));
      EXPECT_EQ(back, plain) << m.cipher << " decrypt split of " << split.size();
    }
  }
}

TEST(Sm4, DecryptionHoldsBackTheLastBlock) {
  const Bytes plain = Pattern(32, 8);
  SM4_CTX enc = Make(2, true);
  Bytes out(64);
  unsigned n = 0, f = 0;
  ASSERT_EQ(sm4update(out.data(), 32, &enc, plain.data(), &n), 1);
  EXPECT_EQ(n, 32u);
  ASSERT_EQ(sm4final(&enc, out.data() + n, &f), 1);
  EXPECT_EQ(f, 16u);  // a whole padding block

  SM4_CTX dec = Make(2, false);
  Bytes back(64);
  ASSERT_EQ(sm4update(back.data(), 48, &dec, out.data(), &n), 1);
  // The last 16 of the 48 bytes stay buffered: until the final step, update cannot know whether
  // they hold the padding.
  EXPECT_EQ(n, 32u);
  EXPECT_EQ(dec.nBuffered, 16u);
  ASSERT_EQ(sm4final(&dec, back.data() + n, &f), 1);
  EXPECT_EQ(f, 0u);
  back.resize(32);
  EXPECT_EQ(back, plain);

  // 47 bytes leave a partial block: the final step fails.
  SM4_CTX partial = Make(2, false);
  ASSERT_EQ(sm4update(back.data(), 47, &partial, out.data(), &n), 1);
  EXPECT_EQ(partial.nBuffered, 15u);
  EXPECT_EQ(sm4final(&partial, back.data(), &f), 0);
}

TEST(Sm4, BadPaddingFailsTheFinalStep) {
  struct Row {
    const char* name;
    Bytes lastBlock;
  };
  // The last byte is the pad count, valid from 1 to 16, and that many trailing bytes must equal
  // it. 0x11 is 17, one too many; in the last two rows the count is in range but the run before it
  // is broken.
  const Row rows[] = {
      {"ends in 00", FromHex("000102030405060708090a0b0c0d0e00")},
      {"ends in 11", FromHex("000102030405060708090a0b0c0d0e11")},
      {"ends in ff", FromHex("000102030405060708090a0b0c0d0eff")},
      {"03 03 02", FromHex("000102030405060708090a0b0c030302")},
      {"03 02 03", FromHex("000102030405060708090a0b0c020303")},
  };
  for (const auto& r : rows) {
    SM4_CTX raw = Make(SM4_MODE_ECB, true);
    Bytes cipher(16);
    // SM4Block adds no padding, so decryption meets exactly these bytes as its last block.
    SM4Block(&raw, r.lastBlock.data(), cipher.data());
    SM4_CTX dec = Make(SM4_MODE_ECB, false);
    Bytes out(32);
    // The 99 shows that a failed final step leaves the length output alone.
    unsigned n = 0, f = 99;
    ASSERT_EQ(sm4update(out.data(), 16, &dec, cipher.data(), &n), 1);
    EXPECT_EQ(sm4final(&dec, out.data(), &f), 0) << r.name;
    EXPECT_EQ(f, 99u) << r.name;
  }
}

TEST(Sm4, EcbAndZeroIvCbcAgreeOnTheFirstBlock) {
  const Bytes plain = Pattern(48, 4);
  SM4_CTX ecb = Make(SM4_MODE_ECB, true), cbc = Make(2, true);
  Bytes a, b;
  ASSERT_TRUE(Stream(ecb, plain, {}, &a));
  ASSERT_TRUE(Stream(cbc, plain, {}, &b));
  EXPECT_TRUE(std::equal(a.begin(), a.begin() + 16, b.begin()));
  // From the second block on CBC mixes in the previous cipher block, so the outputs part.
  EXPECT_FALSE(std::equal(a.begin() + 16, a.begin() + 32, b.begin() + 16));
}

TEST(Sm4, MissingArgumentsFail) {
  SM4_CTX ctx = Make(2, true);
  BYTE buf[32] = {};
  unsigned n = 0;
  EXPECT_EQ(sm4update(buf, 16, nullptr, buf, &n), 0);
  EXPECT_EQ(sm4update(buf, 16, &ctx, nullptr, &n), 0);
  EXPECT_EQ(sm4final(nullptr, buf, &n), 0);
  EXPECT_EQ(sm4final(&ctx, nullptr, &n), 0);
  EXPECT_EQ(sm4key(nullptr, &ctx), 0);
  EXPECT_EQ(SM4Setup(&ctx, 2, true, nullptr, nullptr), 0);
}

}  // namespace
