#include <zimo/ZiSm3.h>

#include <openssl/crypto.h>

#include <array>
#include <bit>
#include <cstring>

namespace {

constexpr std::uint32_t kIV[8] = {0x7380166Fu, 0x4914B2B9u, 0x172442D7u, 0xDA8A0600u,
                                  0xA96F30BCu, 0x163138AAu, 0xE38DEE4Du, 0xB0FB0E4Eu};

constexpr std::uint32_t Rotl(std::uint32_t x, unsigned n) noexcept {
  n &= 31u;
  return n == 0 ? x : static_cast<std::uint32_t>((x << n) | (x >> (32u - n)));
}

// Round constants already rotated by their round number.
constexpr std::array<std::uint32_t, 64> MakeRoundConstants() {
  std::array<std::uint32_t, 64> t{};
  for (unsigned j = 0; j < 64; ++j) {
    t[j] = Rotl(j < 16 ? 0x79CC4519u : 0x7A879D8Au, j % 32);
  }
  return t;
}
constexpr std::array<std::uint32_t, 64> kT = MakeRoundConstants();

inline std::uint32_t Load32(const BYTE* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof(v));
  if constexpr (std::endian::native == std::endian::little) {
    v = __builtin_bswap32(v);
  }
  return v;
}

inline void Store32(BYTE* p, std::uint32_t v) noexcept {
  p[0] = static_cast<BYTE>(v >> 24);
  p[1] = static_cast<BYTE>(v >> 16);
  p[2] = static_cast<BYTE>(v >> 8);
  p[3] = static_cast<BYTE>(v);
}

inline std::uint32_t P0(std::uint32_t x) noexcept { return x ^ Rotl(x, 9) ^ Rotl(x, 17); }
inline std::uint32_t P1(std::uint32_t x) noexcept { return x ^ Rotl(x, 15) ^ Rotl(x, 23); }

// Message expansion of word j (16..67); earlier words need none.
inline void Expand(std::uint32_t* W, unsigned j) noexcept {
  if (j >= 16 && j < 68) {
    W[j] = P1(W[j - 16] ^ W[j - 9] ^ Rotl(W[j - 3], 15)) ^ Rotl(W[j - 13], 7) ^ W[j - 6];
  }
}

// Each round writes its results into the registers that the next round reads
// under rotated names, so no values are moved between rounds.
#define ZI_SM3_ROUND(A, B, C, D, E, F, G, H, j, FF, GG)                  \
  do {                                                                    \
    const std::uint32_t a12 = Rotl(A, 12);                                \
    const std::uint32_t ss1 = Rotl(a12 + (E) + kT[j], 7);                 \
    const std::uint32_t ss2 = ss1 ^ a12;                                  \
    const std::uint32_t tt1 = FF(A, B, C) + (D) + ss2 + (W[j] ^ W[(j) + 4]); \
    const std::uint32_t tt2 = GG(E, F, G) + (H) + ss1 + W[j];             \
    B = Rotl(B, 9);                                                       \
    D = tt1;                                                              \
    F = Rotl(F, 19);                                                      \
    H = P0(tt2);                                                          \
  } while (0)

#define ZI_FF0(x, y, z) ((x) ^ (y) ^ (z))
#define ZI_GG0(x, y, z) ((x) ^ (y) ^ (z))
#define ZI_FF1(x, y, z) (((x) & (y)) | (((x) | (y)) & (z)))
#define ZI_GG1(x, y, z) ((((y) ^ (z)) & (x)) ^ (z))

void CompressBlocks(std::uint32_t (&V)[8], const BYTE* pbyData, std::size_t nBlocks) noexcept {
  std::uint32_t W[68];
  for (; nBlocks != 0; --nBlocks, pbyData += SM3_BLOCK_LEN) {
    for (unsigned j = 0; j < 16; ++j) {
      W[j] = Load32(pbyData + 4 * j);
    }
    std::uint32_t A = V[0], B = V[1], C = V[2], D = V[3], E = V[4], F = V[5], G = V[6], H = V[7];
    // The expansion runs four words ahead of the rounds, interleaved with
    // them, so the words are still hot when a round reads them.
#pragma GCC unroll 4
    for (unsigned j = 0; j < 16; j += 4) {
      Expand(W, j + 4);
      ZI_SM3_ROUND(A, B, C, D, E, F, G, H, j, ZI_FF0, ZI_GG0);
      Expand(W, j + 5);
      ZI_SM3_ROUND(D, A, B, C, H, E, F, G, j + 1, ZI_FF0, ZI_GG0);
      Expand(W, j + 6);
      ZI_SM3_ROUND(C, D, A, B, G, H, E, F, j + 2, ZI_FF0, ZI_GG0);
      Expand(W, j + 7);
      ZI_SM3_ROUND(B, C, D, A, F, G, H, E, j + 3, ZI_FF0, ZI_GG0);
    }
#pragma GCC unroll 12
    for (unsigned j = 16; j < 64; j += 4) {
      Expand(W, j + 4);
      ZI_SM3_ROUND(A, B, C, D, E, F, G, H, j, ZI_FF1, ZI_GG1);
      Expand(W, j + 5);
      ZI_SM3_ROUND(D, A, B, C, H, E, F, G, j + 1, ZI_FF1, ZI_GG1);
      Expand(W, j + 6);
      ZI_SM3_ROUND(C, D, A, B, G, H, E, F, j + 2, ZI_FF1, ZI_GG1);
      Expand(W, j + 7);
      ZI_SM3_ROUND(B, C, D, A, F, G, H, E, j + 3, ZI_FF1, ZI_GG1);
    }
    V[0] ^= A;
    V[1] ^= B;
    V[2] ^= C;
    V[3] ^= D;
    V[4] ^= E;
    V[5] ^= F;
    V[6] ^= G;
    V[7] ^= H;
  }
  OPENSSL_cleanse(W, sizeof(W));
}

#undef ZI_SM3_ROUND
#undef ZI_FF0
#undef ZI_GG0
#undef ZI_FF1
#undef ZI_GG1

}  // namespace

void SM3Compress(std::uint32_t (&V)[8], const BYTE* pbyBlock) { CompressBlocks(V, pbyBlock, 1); }

int SM3Init(SM3_CTX* pCtx) {
  if (pCtx == nullptr) {
    return 0;
  }
  std::memset(pCtx->abyBuffer, 0, sizeof(pCtx->abyBuffer));
  pCtx->nBuffered = 0;
  std::memcpy(pCtx->V, kIV, sizeof(kIV));
  pCtx->nCompressed = 0;
  return 1;
}

int SM3Update(SM3_CTX* pCtx, const BYTE* pbyData, std::size_t nLen) {
  if (pCtx == nullptr || pCtx->nBuffered > SM3_BLOCK_LEN) {
    return 0;
  }
  if (pbyData == nullptr || nLen == 0) {
    return 1;
  }
  std::size_t nBuffered = pCtx->nBuffered;
  // A buffer that becomes exactly full waits: the final step may still need it.
  if (nBuffered + nLen <= SM3_BLOCK_LEN) {
    std::memcpy(pCtx->abyBuffer + nBuffered, pbyData, nLen);
    pCtx->nBuffered = static_cast<std::uint32_t>(nBuffered + nLen);
    return 1;
  }
  if (nBuffered != 0) {
    const std::size_t nTake = SM3_BLOCK_LEN - nBuffered;
    std::memcpy(pCtx->abyBuffer + nBuffered, pbyData, nTake);
    CompressBlocks(pCtx->V, pCtx->abyBuffer, 1);
    pCtx->nCompressed += SM3_BLOCK_LEN;
    pbyData += nTake;
    nLen -= nTake;
  }
  // Whole blocks go straight from the input; only the remainder is copied.
  const std::size_t nBlocks = nLen / SM3_BLOCK_LEN;
  CompressBlocks(pCtx->V, pbyData, nBlocks);
  pCtx->nCompressed += static_cast<std::uint64_t>(nBlocks) * SM3_BLOCK_LEN;
  const std::size_t nRest = nLen % SM3_BLOCK_LEN;
  std::memcpy(pCtx->abyBuffer, pbyData + nBlocks * SM3_BLOCK_LEN, nRest);
  pCtx->nBuffered = static_cast<std::uint32_t>(nRest);
  return 1;
}

int SM3Final(SM3_CTX* pCtx, BYTE* pbyDigest) {
  if (pCtx == nullptr || pbyDigest == nullptr || pCtx->nBuffered > SM3_BLOCK_LEN) {
    return 2;
  }
  const std::uint32_t nBuffered = pCtx->nBuffered;
  const std::uint64_t nBits = (pCtx->nCompressed + nBuffered) * 8u;
  BYTE abyTail[2 * SM3_BLOCK_LEN] = {};
  std::memcpy(abyTail, pCtx->abyBuffer, nBuffered);
  abyTail[nBuffered] = 0x80;
  const std::size_t nTail = nBuffered < 56 ? SM3_BLOCK_LEN : 2 * SM3_BLOCK_LEN;
  for (unsigned i = 0; i < 8; ++i) {
    abyTail[nTail - 1 - i] = static_cast<BYTE>(nBits >> (8 * i));
  }
  std::uint32_t V[8];
  std::memcpy(V, pCtx->V, sizeof(V));
  CompressBlocks(V, abyTail, nTail / SM3_BLOCK_LEN);
  for (unsigned i = 0; i < 8; ++i) {
    Store32(pbyDigest + 4 * i, V[i]);
  }
  OPENSSL_cleanse(abyTail, sizeof(abyTail));
  OPENSSL_cleanse(V, sizeof(V));
  SM3Cleanse(pCtx);
  return 1;
}

void SM3Digest(const BYTE* pbyData, std::size_t nLen, BYTE* pbyDigest) {
  SM3_CTX ctx;
  SM3Init(&ctx);
  SM3Update(&ctx, pbyData, nLen);
  SM3Final(&ctx, pbyDigest);
}

void SM3Cleanse(SM3_CTX* pCtx) {
  if (pCtx != nullptr) {
    OPENSSL_cleanse(pCtx, sizeof(*pCtx));
  }
}
