/*
 * SM4 block cipher with ECB and CBC modes, plus a buffered streaming interface that adds and
 * checks padding. SM4Setup expands the key into 32 round keys and reverses them for decryption, so
 * one round routine serves both directions. After setup, sm4update takes input of any length,
 * keeps what does not fill a block in the context, and passes whole blocks to SM4Blocks. sm4final
 * must come last, since it writes or verifies the padding. In CBC the chaining block in the
 * context changes with the data processed, so one context serves one message at a time.
 */
#include <zimo/ZiSm4.h>

#include <openssl/crypto.h>

#include <array>
#include <cstring>

namespace {

// Indexed directly by an input byte, both by the table builder and by the key schedule. The
// static_assert below stops the build if an edit makes two entries equal.
constexpr BYTE kSbox[256] = {
    0xd6, 0x90, 0xe9, 0xfe, 0xcc, 0xe1, 0x3d, 0xb7, 0x16, 0xb6, 0x14, 0xc2, 0x28, 0xfb, 0x2c, 0x05,
    0x2b, 0x67, 0x9a, 0x76, 0x2a, 0xbe, 0x04, 0xc3, 0xaa, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99,
    0x9c, 0x42, 0x50, 0xf4, 0x91, 0xef, 0x98, 0x7a, 0x33, 0x54, 0x0b, 0x43, 0xed, 0xcf, 0xac, 0x62,
    0xe4, 0xb3, 0x1c, 0xa9, 0xc9, 0x08, 0xe8, 0x95, 0x80, 0xdf, 0x94, 0xfa, 0x75, 0x8f, 0x3f, 0xa6,
    0x47, 0x07, 0xa7, 0xfc, 0xf3, 0x73, 0x17, 0xba, 0x83, 0x59, 0x3c, 0x19, 0xe6, 0x85, 0x4f, 0xa8,
    0x68, 0x6b, 0x81, 0xb2, 0x71, 0x64, 0xda, 0x8b, 0xf8, 0xeb, 0x0f, 0x4b, 0x70, 0x56, 0x9d, 0x35,
    0x1e, 0x24, 0x0e, 0x5e, 0x63, 0x58, 0xd1, 0xa2, 0x25, 0x22, 0x7c, 0x3b, 0x01, 0x21, 0x78, 0x87,
    0xd4, 0x00, 0x46, 0x57, 0x9f, 0xd3, 0x27, 0x52, 0x4c, 0x36, 0x02, 0xe7, 0xa0, 0xc4, 0xc8, 0x9e,
    0xea, 0xbf, 0x8a, 0xd2, 0x40, 0xc7, 0x38, 0xb5, 0xa3, 0xf7, 0xf2, 0xce, 0xf9, 0x61, 0x15, 0xa1,
    0xe0, 0xae, 0x5d, 0xa4, 0x9b, 0x34, 0x1a, 0x55, 0xad, 0x93, 0x32, 0x30, 0xf5, 0x8c, 0xb1, 0xe3,
    0x1d, 0xf6, 0xe2, 0x2e, 0x82, 0x66, 0xca, 0x60, 0xc0, 0x29, 0x23, 0xab, 0x0d, 0x53, 0x4e, 0x6f,
    0xd5, 0xdb, 0x37, 0x45, 0xde, 0xfd, 0x8e, 0x2f, 0x03, 0xff, 0x6a, 0x72, 0x6d, 0x6c, 0x5b, 0x51,
    0x8d, 0x1b, 0xaf, 0x92, 0xbb, 0xdd, 0xbc, 0x7f, 0x11, 0xd9, 0x5c, 0x41, 0x1f, 0x10, 0x5a, 0xd8,
    0x0a, 0xc1, 0x31, 0x88, 0xa5, 0xcd, 0x7b, 0xbd, 0x2d, 0x74, 0xd0, 0x12, 0xb8, 0xe5, 0xb4, 0xb0,
    0x89, 0x69, 0x97, 0x4a, 0x0c, 0x96, 0x77, 0x7e, 0x65, 0xb9, 0xf1, 0x09, 0xc5, 0x6e, 0xc6, 0x84,
    0x18, 0xf0, 0x7d, 0xec, 0x3a, 0xdc, 0x4d, 0x20, 0x79, 0xee, 0x5f, 0x3e, 0xd7, 0xcb, 0x39, 0x48};

// XORed into the four key words before the key schedule starts, so the first round key already
// depends on them.
constexpr std::uint32_t kFK[4] = {0xA3B1BAC6u, 0x56AA3350u, 0x677D9197u, 0xB27022DCu};

// The count must lie in 1..31: with 0 the right shift would be by 32, which is undefined for a
// 32-bit value. The callers here pass constants within that range.
constexpr std::uint32_t Rotl(std::uint32_t x, unsigned n) noexcept {
  return static_cast<std::uint32_t>((x << n) | (x >> (32u - n)));
}

// Byte j of word i, counted from the most significant, is (4i + j) * 7 mod 256. Word 0 holds 0, 7,
// 14, 21 and so is 0x00070E15; word 1 holds 28, 35, 42, 49 and is 0x1C232A31.
constexpr std::array<std::uint32_t, 32> MakeCK() {
  std::array<std::uint32_t, 32> ck{};
  for (unsigned i = 0; i < 32; ++i) {
    std::uint32_t v = 0;
    for (unsigned j = 0; j < 4; ++j) {
      v = (v << 8) | (((4 * i + j) * 7) & 0xFFu);
    }
    ck[i] = v;
  }
  return ck;
}
constexpr std::array<std::uint32_t, 32> kCK = MakeCK();

// The transform is linear over XOR, so a word can be split into bytes, transformed piecewise and
// XORed together again; MakeTables depends on that. For example, an input of 1 gives 0x01040405.
constexpr std::uint32_t LinearEnc(std::uint32_t b) noexcept {
  return b ^ Rotl(b, 2) ^ Rotl(b, 10) ^ Rotl(b, 18) ^ Rotl(b, 24);
}

// S-box and the round's linear transform in one lookup per input byte.
struct SboxTables {
  std::uint32_t t[4][256];
};
// Table 0 serves the most significant byte of the word and table 3 the least. Since each entry
// already includes the rotations, a round needs four lookups and three XORs. Everything is
// computed at compile time and takes 4 KiB.
constexpr SboxTables MakeTables() {
  SboxTables tables{};
  for (unsigned x = 0; x < 256; ++x) {
    const std::uint32_t s = kSbox[x];
    tables.t[0][x] = LinearEnc(s << 24);
    tables.t[1][x] = LinearEnc(s << 16);
    tables.t[2][x] = LinearEnc(s << 8);
    tables.t[3][x] = LinearEnc(s);
  }
  return tables;
}
constexpr SboxTables kTables = MakeTables();

// With 256 entries, finding no repeat proves that each byte value occurs exactly once.
constexpr bool IsPermutation() {
  bool seen[256] = {};
  for (BYTE b : kSbox) {
    if (seen[b]) {
      return false;
    }
    seen[b] = true;
  }
  return true;
}
static_assert(IsPermutation(), "the S-box must be a permutation");

// The index masks must match the byte positions used in MakeTables: x >> 24 goes with table 0, the
// lowest byte with table 3.
inline std::uint32_t T(std::uint32_t x) noexcept {
  return kTables.t[0][x >> 24] ^ kTables.t[1][(x >> 16) & 0xFF] ^ kTables.t[2][(x >> 8) & 0xFF] ^
         kTables.t[3][x & 0xFF];
}

// The key schedule uses the same S-box as the rounds but rotations of 13 and 23, so kTables cannot
// be used for it.
inline std::uint32_t KeyT(std::uint32_t x) noexcept {
  const std::uint32_t b = (static_cast<std::uint32_t>(kSbox[x >> 24]) << 24) |
                          (static_cast<std::uint32_t>(kSbox[(x >> 16) & 0xFF]) << 16) |
                          (static_cast<std::uint32_t>(kSbox[(x >> 8) & 0xFF]) << 8) | kSbox[x & 0xFF];
  return b ^ Rotl(b, 13) ^ Rotl(b, 23);
}

// Builds the word from single bytes, most significant first, so neither the alignment of the
// pointer nor the byte order of the processor matters.
inline std::uint32_t Load32(const BYTE* p) noexcept {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

inline void Store32(BYTE* p, std::uint32_t v) noexcept {
  p[0] = static_cast<BYTE>(v >> 24);
  p[1] = static_cast<BYTE>(v >> 16);
  p[2] = static_cast<BYTE>(v >> 8);
  p[3] = static_cast<BYTE>(v);
}

// Encrypts or decrypts one block, depending only on the order of the round keys in rk. The whole
// input is loaded before the first store, so pbyIn and pbyOut may be the same buffer.
inline void Crypt1(const std::uint32_t* rk, const BYTE* pbyIn, BYTE* pbyOut) noexcept {
  std::uint32_t x0 = Load32(pbyIn), x1 = Load32(pbyIn + 4), x2 = Load32(pbyIn + 8), x3 = Load32(pbyIn + 12);
  // Four rounds per pass: each word is replaced in place and the roles of the four words rotate,
  // which saves shifting them. After the fourth round x0 is again the oldest word.
  for (unsigned i = 0; i < 32; i += 4) {
    x0 ^= T(x1 ^ x2 ^ x3 ^ rk[i]);
    x1 ^= T(x2 ^ x3 ^ x0 ^ rk[i + 1]);
    x2 ^= T(x3 ^ x0 ^ x1 ^ rk[i + 2]);
    x3 ^= T(x0 ^ x1 ^ x2 ^ rk[i + 3]);
  }
  // The words leave in reverse order. This final reversal is what lets the same routine undo
  // itself when the round keys are reversed.
  Store32(pbyOut, x3);
  Store32(pbyOut + 4, x2);
  Store32(pbyOut + 8, x1);
  Store32(pbyOut + 12, x0);
}

// Two independent blocks interleaved: the table lookups of one hide the
// latency of the other.
inline void Crypt2(const std::uint32_t* rk, const BYTE* pbyIn, BYTE* pbyOut) noexcept {
  std::uint32_t a0 = Load32(pbyIn), a1 = Load32(pbyIn + 4), a2 = Load32(pbyIn + 8), a3 = Load32(pbyIn + 12);
  std::uint32_t b0 = Load32(pbyIn + 16), b1 = Load32(pbyIn + 20), b2 = Load32(pbyIn + 24),
                b3 = Load32(pbyIn + 28);
  // Both blocks use the same round key at each step, and neither reads the other's words, so the
  // result equals two calls of Crypt1.
  for (unsigned i = 0; i < 32; i += 4) {
    a0 ^= T(a1 ^ a2 ^ a3 ^ rk[i]);
    b0 ^= T(b1 ^ b2 ^ b3 ^ rk[i]);
    a1 ^= T(a2 ^ a3 ^ a0 ^ rk[i + 1]);
    b1 ^= T(b2 ^ b3 ^ b0 ^ rk[i + 1]);
    a2 ^= T(a3 ^ a0 ^ a1 ^ rk[i + 2]);
    b2 ^= T(b3 ^ b0 ^ b1 ^ rk[i + 2]);
    a3 ^= T(a0 ^ a1 ^ a2 ^ rk[i + 3]);
    b3 ^= T(b0 ^ b1 ^ b2 ^ rk[i + 3]);
  }
  Store32(pbyOut, a3);
  Store32(pbyOut + 4, a2);
  Store32(pbyOut + 8, a1);
  Store32(pbyOut + 12, a0);
  Store32(pbyOut + 16, b3);
  Store32(pbyOut + 20, b2);
  Store32(pbyOut + 24, b1);
  Store32(pbyOut + 28, b0);
}

inline void Xor16(BYTE* pbyDst, const BYTE* pbyA, const BYTE* pbyB) noexcept {
  for (unsigned i = 0; i < SM4_BLOCK_LEN; ++i) {
    pbyDst[i] = static_cast<BYTE>(pbyA[i] ^ pbyB[i]);
  }
}

// One block through the context's mode.
inline void ModeBlock(SM4_CTX* pCtx, const BYTE* pbyIn, BYTE* pbyOut) noexcept {
  // Any mode value other than ECB is handled as CBC; there is no third branch to reject an unknown
  // one.
  if (pCtx->nMode == SM4_MODE_ECB) {
    Crypt1(pCtx->rk, pbyIn, pbyOut);
  } else if (pCtx->nEncrypt != 0) {
    BYTE abyTmp[SM4_BLOCK_LEN];
    Xor16(abyTmp, pbyIn, pCtx->abyIV);
    Crypt1(pCtx->rk, abyTmp, pbyOut);
    // The ciphertext just written becomes the chaining block of the next call, which is why CBC
    // encryption has to go block by block.
    std::memcpy(pCtx->abyIV, pbyOut, SM4_BLOCK_LEN);
  } else {
    BYTE abySaved[SM4_BLOCK_LEN];
    // The ciphertext is needed after decryption as the next chaining block, and an in-place call
    // would have overwritten it by then.
    std::memcpy(abySaved, pbyIn, SM4_BLOCK_LEN);
    Crypt1(pCtx->rk, abySaved, pbyOut);
    Xor16(pbyOut, pbyOut, pCtx->abyIV);
    std::memcpy(pCtx->abyIV, abySaved, SM4_BLOCK_LEN);
  }
}

}  // namespace

// Leaves the round keys in encryption order, and touches nothing in the context but rk. A caller
// that wants to decrypt must reverse them, as SM4Setup does.
int sm4key(const BYTE* pbyKey, SM4_CTX* pCtx) {
  if (pbyKey == nullptr || pCtx == nullptr) {
    return 0;
  }
  std::uint32_t k[4];
  for (unsigned i = 0; i < 4; ++i) {
    k[i] = Load32(pbyKey + 4 * i) ^ kFK[i];
  }
  for (unsigned i = 0; i < 32; ++i) {
    // Each new round key depends on the previous four words, so k is a sliding window: the oldest
    // word drops out and the new one enters at k[3].
    const std::uint32_t next = k[0] ^ KeyT(k[1] ^ k[2] ^ k[3] ^ kCK[i]);
    pCtx->rk[i] = next;
    k[0] = k[1];
    k[1] = k[2];
    k[2] = k[3];
    k[3] = next;
  }
  OPENSSL_cleanse(k, sizeof(k));
  return 1;
}

// Resets the mode, chaining block and buffer as well as the key, so a context can be set up again
// for another message. A null IV means a block of zeros.
int SM4Setup(SM4_CTX* pCtx, std::uint32_t nMode, bool bEncrypt, const BYTE* pbyKey, const BYTE* pbyIV) {
  if (pCtx == nullptr || pbyKey == nullptr) {
    return 0;
  }
  pCtx->nMode = nMode;
  pCtx->nEncrypt = bEncrypt ? 1u : 0u;
  if (pbyIV != nullptr) {
    std::memcpy(pCtx->abyIV, pbyIV, SM4_BLOCK_LEN);
  } else {
    std::memset(pCtx->abyIV, 0, SM4_BLOCK_LEN);
  }
  std::memset(pCtx->abyBuffer, 0, SM4_BLOCK_LEN);
  pCtx->nBuffered = 0;
  if (sm4key(pbyKey, pCtx) != 1) {
    return 0;
  }
  if (!bEncrypt) {
    // Swaps rk[0] with rk[31], rk[1] with rk[30] and so on up to rk[15] with rk[16]. Sixteen swaps
    // are enough; running to 32 would restore the original order.
    for (unsigned i = 0; i < 16; ++i) {
      const std::uint32_t t = pCtx->rk[i];
      pCtx->rk[i] = pCtx->rk[31 - i];
      pCtx->rk[31 - i] = t;
    }
  }
  return 1;
}

// Bypasses mode, chaining block and buffer, so it leaves the context unchanged. The direction is
// the one chosen at setup.
void SM4Block(const SM4_CTX* pCtx, const BYTE* pbyIn, BYTE* pbyOut) { Crypt1(pCtx->rk, pbyIn, pbyOut); }

// Handles whole blocks only: bytes past the last multiple of 16 are ignored. The pair loops leave
// at most one block for the last loop, while CBC encryption goes through that loop entirely.
void SM4Blocks(SM4_CTX* pCtx, const BYTE* pbyIn, BYTE* pbyOut, std::size_t nLen) {
  if (pCtx->nMode == SM4_MODE_ECB) {
    for (; nLen >= 2 * SM4_BLOCK_LEN; nLen -= 2 * SM4_BLOCK_LEN, pbyIn += 32, pbyOut += 32) {
      Crypt2(pCtx->rk, pbyIn, pbyOut);
    }
  } else if (pCtx->nEncrypt == 0) {
    // CBC decryption has no chain between the block operations: two at a time.
    for (; nLen >= 2 * SM4_BLOCK_LEN; nLen -= 2 * SM4_BLOCK_LEN, pbyIn += 32, pbyOut += 32) {
      BYTE abySaved[2 * SM4_BLOCK_LEN];
      std::memcpy(abySaved, pbyIn, sizeof(abySaved));
      Crypt2(pCtx->rk, abySaved, pbyOut);
      Xor16(pbyOut, pbyOut, pCtx->abyIV);
      // The second block is chained to the first block's ciphertext, taken from the saved copy
      // because pbyOut may already have replaced it.
      Xor16(pbyOut + 16, pbyOut + 16, abySaved);
      std::memcpy(pCtx->abyIV, abySaved + 16, SM4_BLOCK_LEN);
    }
  }
  for (; nLen >= SM4_BLOCK_LEN; nLen -= SM4_BLOCK_LEN, pbyIn += 16, pbyOut += 16) {
    ModeBlock(pCtx, pbyIn, pbyOut);
  }
}

// Writes as many whole blocks as it may and buffers the rest. Encryption of 20 bytes writes 16 and
// keeps 4. Decryption must hold back a block that might be the last, since only sm4final can strip
// its padding: 32 bytes write 16 and keep 16, while 40 bytes write 32 and keep 8.
int sm4update(BYTE* pbyOut, unsigned nLen, SM4_CTX* pCtx, const BYTE* pbyIn, unsigned* pOutLen) {
  if (pCtx == nullptr || (pbyIn == nullptr && nLen != 0) || pOutLen == nullptr ||
      pCtx->nBuffered > SM4_BLOCK_LEN || (pbyOut == nullptr && nLen != 0)) {
    return 0;
  }
  const bool bEncrypt = pCtx->nEncrypt != 0;
  unsigned nWritten = 0;
  unsigned nBuffered = pCtx->nBuffered;
  // Completes a started block. When decryption input fills the buffer exactly, it stays there. If
  // the buffer is already full, nTake is 0 and the held block goes out as soon as one more byte
  // arrives.
  if (nBuffered > 0 && nLen >= SM4_BLOCK_LEN - nBuffered && (bEncrypt || nLen != SM4_BLOCK_LEN - nBuffered)) {
    const unsigned nTake = SM4_BLOCK_LEN - nBuffered;
    std::memcpy(pCtx->abyBuffer + nBuffered, pbyIn, nTake);
    ModeBlock(pCtx, pCtx->abyBuffer, pbyOut);
    nWritten = SM4_BLOCK_LEN;
    nBuffered = 0;
    pbyIn += nTake;
    nLen -= nTake;
  }
  if (nLen >= SM4_BLOCK_LEN) {
    std::size_t nWhole = nLen - nLen % SM4_BLOCK_LEN;
    // A decryption keeps its last whole block for the final step, but only
    // when it ends the input exactly and nothing is buffered.
    if (!bEncrypt && nWhole == nLen && nBuffered == 0) {
      nWhole -= SM4_BLOCK_LEN;
    }
    SM4Blocks(pCtx, pbyIn, pbyOut + nWritten, nWhole);
    nWritten += static_cast<unsigned>(nWhole);
    pbyIn += nWhole;
    nLen -= static_cast<unsigned>(nWhole);
  }
  if (nLen > 0) {
    std::memcpy(pCtx->abyBuffer + nBuffered, pbyIn, nLen);
    nBuffered += nLen;
  }
  pCtx->nBuffered = nBuffered;
  *pOutLen = nWritten;
  return 1;
}

// Encryption writes the padded last block; decryption checks the padding of the held block and
// writes what precedes it. The padding is applied in ECB and CBC alike.
int sm4final(SM4_CTX* pCtx, BYTE* pbyOut, unsigned* pOutLen) {
  if (pCtx == nullptr || pbyOut == nullptr || pOutLen == nullptr || pCtx->nBuffered > SM4_BLOCK_LEN) {
    return 0;
  }
  const unsigned nBuffered = pCtx->nBuffered;
  if (pCtx->nEncrypt != 0) {
    unsigned nWritten = 0;
    unsigned nFill = nBuffered;
    if (nBuffered == SM4_BLOCK_LEN) {
      ModeBlock(pCtx, pCtx->abyBuffer, pbyOut);
      nWritten = SM4_BLOCK_LEN;
      nFill = 0;
    }
    // The pad byte equals the number of bytes added: 4 buffered bytes get twelve bytes of 12. A
    // message that ends on a block boundary gets a whole block of 16s, so there is always padding
    // to remove.
    const BYTE byPad = static_cast<BYTE>(SM4_BLOCK_LEN - nFill);
    std::memset(pCtx->abyBuffer + nFill, byPad, SM4_BLOCK_LEN - nFill);
    ModeBlock(pCtx, pCtx->abyBuffer, pbyOut + nWritten);
    *pOutLen = nWritten + SM4_BLOCK_LEN;
    pCtx->nBuffered = 0;
    return 1;
  }
  // Nothing was fed in, so an empty decryption succeeds with no output.
  if (nBuffered == 0) {
    *pOutLen = 0;
    return 1;
  }
  // Ciphertext comes in whole blocks, so a partial block left here means the input was cut short.
  if (nBuffered != SM4_BLOCK_LEN) {
    return 0;
  }
  BYTE abyPlain[SM4_BLOCK_LEN];
  BYTE abyIV[SM4_BLOCK_LEN];
  // ModeBlock replaces the chaining block in CBC, so the old one is kept for the failure path.
  std::memcpy(abyIV, pCtx->abyIV, SM4_BLOCK_LEN);
  ModeBlock(pCtx, pCtx->abyBuffer, abyPlain);
  const unsigned nPad = abyPlain[SM4_BLOCK_LEN - 1];
  bool bGood = nPad >= 1 && nPad <= SM4_BLOCK_LEN;
  for (unsigned i = 0; bGood && i < nPad; ++i) {
    bGood = abyPlain[SM4_BLOCK_LEN - 1 - i] == nPad;
  }
  if (!bGood) {
    // Leave the context as it was so the failure changes nothing.
    std::memcpy(pCtx->abyIV, abyIV, SM4_BLOCK_LEN);
    OPENSSL_cleanse(abyPlain, sizeof(abyPlain));
    return 0;
  }
  // Copies only the message bytes, so the padding does not reach the caller. A pad of 16 gives a
  // length of 0.
  std::memcpy(pbyOut, abyPlain, SM4_BLOCK_LEN - nPad);
  *pOutLen = SM4_BLOCK_LEN - nPad;
  pCtx->nBuffered = 0;
  OPENSSL_cleanse(abyPlain, sizeof(abyPlain));
  return 1;
}

void SM4Cleanse(SM4_CTX* pCtx) {
  if (pCtx != nullptr) {
    OPENSSL_cleanse(pCtx, sizeof(*pCtx));
  }
}
