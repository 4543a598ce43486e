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

// A round waits on the chain from E to the next round's E (an add, a
// rotation, two adds, then P0), so P0 takes both rotations straight from x:
// three steps deep. Nested as x ^ ((x ^ (x <<< 8)) <<< 9) it saves a
// register copy where there is no BMI2 but is four deep, and measured slower
// with BMI2 and without.
inline std::uint32_t P0(std::uint32_t x) noexcept { return x ^ Rotl(x, 9) ^ Rotl(x, 17); }
inline std::uint32_t P1(std::uint32_t x) noexcept { return x ^ Rotl(x, 15) ^ Rotl(x, 23); }

// Each round writes its results into the registers that the next round reads
// under rotated names, so no values are moved between rounds. Wi is W[j],
// Wj is W[j] ^ W[j + 4].
#define ZI_SM3_ROUND(A, B, C, D, E, F, G, H, j, Wi, Wj, FF, GG)            \
  do {                                                                    \
    const std::uint32_t a12 = Rotl(A, 12);                                \
    const std::uint32_t ss1 = Rotl(a12 + (E) + kT[j], 7);                 \
    const std::uint32_t tt1 = FF(A, B, C) + (D) + (ss1 ^ a12) + (Wj);     \
    const std::uint32_t tt2 = GG(E, F, G) + (H) + ss1 + (Wi);             \
    B = Rotl(B, 9);                                                       \
    D = tt1;                                                              \
    F = Rotl(F, 19);                                                      \
    H = P0(tt2);                                                          \
  } while (0)

#define ZI_FF0(x, y, z) ((x) ^ (y) ^ (z))
#define ZI_GG0(x, y, z) ((x) ^ (y) ^ (z))
#define ZI_FF1(x, y, z) (((x) & (y)) | (((x) | (y)) & (z)))
#define ZI_GG1(x, y, z) ((((y) ^ (z)) & (x)) ^ (z))

// The message words live in a 16-word window of locals: word j + 16 replaces
// word j right after round j has read it. Expansions past word 67 are dead
// and the compiler drops them.
#define ZI_SM3_EXPAND(W0, W3, W7, W10, W13) \
  W0 = P1((W0) ^ (W7) ^ Rotl(W13, 15)) ^ Rotl(W3, 7) ^ (W10)

#define ZI_SM3_STEP(A, B, C, D, E, F, G, H, j, W0, W3, W4, W7, W10, W13, FF, GG) \
  ZI_SM3_ROUND(A, B, C, D, E, F, G, H, j, W0, (W0) ^ (W4), FF, GG);               \
  ZI_SM3_EXPAND(W0, W3, W7, W10, W13)

#define ZI_SM3_16(base, FF, GG)                                                         \
  ZI_SM3_STEP(A, B, C, D, E, F, G, H, (base) + 0, w0, w3, w4, w7, w10, w13, FF, GG);    \
  ZI_SM3_STEP(D, A, B, C, H, E, F, G, (base) + 1, w1, w4, w5, w8, w11, w14, FF, GG);    \
  ZI_SM3_STEP(C, D, A, B, G, H, E, F, (base) + 2, w2, w5, w6, w9, w12, w15, FF, GG);    \
  ZI_SM3_STEP(B, C, D, A, F, G, H, E, (base) + 3, w3, w6, w7, w10, w13, w0, FF, GG);    \
  ZI_SM3_STEP(A, B, C, D, E, F, G, H, (base) + 4, w4, w7, w8, w11, w14, w1, FF, GG);    \
  ZI_SM3_STEP(D, A, B, C, H, E, F, G, (base) + 5, w5, w8, w9, w12, w15, w2, FF, GG);    \
  ZI_SM3_STEP(C, D, A, B, G, H, E, F, (base) + 6, w6, w9, w10, w13, w0, w3, FF, GG);    \
  ZI_SM3_STEP(B, C, D, A, F, G, H, E, (base) + 7, w7, w10, w11, w14, w1, w4, FF, GG);   \
  ZI_SM3_STEP(A, B, C, D, E, F, G, H, (base) + 8, w8, w11, w12, w15, w2, w5, FF, GG);   \
  ZI_SM3_STEP(D, A, B, C, H, E, F, G, (base) + 9, w9, w12, w13, w0, w3, w6, FF, GG);    \
  ZI_SM3_STEP(C, D, A, B, G, H, E, F, (base) + 10, w10, w13, w14, w1, w4, w7, FF, GG);  \
  ZI_SM3_STEP(B, C, D, A, F, G, H, E, (base) + 11, w11, w14, w15, w2, w5, w8, FF, GG);  \
  ZI_SM3_STEP(A, B, C, D, E, F, G, H, (base) + 12, w12, w15, w0, w3, w6, w9, FF, GG);   \
  ZI_SM3_STEP(D, A, B, C, H, E, F, G, (base) + 13, w13, w0, w1, w4, w7, w10, FF, GG);   \
  ZI_SM3_STEP(C, D, A, B, G, H, E, F, (base) + 14, w14, w1, w2, w5, w8, w11, FF, GG);   \
  ZI_SM3_STEP(B, C, D, A, F, G, H, E, (base) + 15, w15, w2, w3, w6, w9, w12, FF, GG)

// The compression of whole blocks, compiled twice below: for any x86 and for
// processors with BMI2, whose rotate instruction (rorx) writes a register of
// its own choice, so the many rotations of a round need no copies first; a
// long message spends nearly all of its time here.
[[gnu::always_inline]] inline void CompressBlocksBody(std::uint32_t (&V)[8], const BYTE* pbyData,
                                                      std::size_t nBlocks) noexcept {
  for (; nBlocks != 0; --nBlocks, pbyData += SM3_BLOCK_LEN) {
    std::uint32_t w0 = Load32(pbyData), w1 = Load32(pbyData + 4), w2 = Load32(pbyData + 8),
                  w3 = Load32(pbyData + 12), w4 = Load32(pbyData + 16), w5 = Load32(pbyData + 20),
                  w6 = Load32(pbyData + 24), w7 = Load32(pbyData + 28), w8 = Load32(pbyData + 32),
                  w9 = Load32(pbyData + 36), w10 = Load32(pbyData + 40), w11 = Load32(pbyData + 44),
                  w12 = Load32(pbyData + 48), w13 = Load32(pbyData + 52), w14 = Load32(pbyData + 56),
                  w15 = Load32(pbyData + 60);
    std::uint32_t A = V[0], B = V[1], C = V[2], D = V[3], E = V[4], F = V[5], G = V[6], H = V[7];
    ZI_SM3_16(0, ZI_FF0, ZI_GG0);
    ZI_SM3_16(16, ZI_FF1, ZI_GG1);
    ZI_SM3_16(32, ZI_FF1, ZI_GG1);
    ZI_SM3_16(48, ZI_FF1, ZI_GG1);
    V[0] ^= A;
    V[1] ^= B;
    V[2] ^= C;
    V[3] ^= D;
    V[4] ^= E;
    V[5] ^= F;
    V[6] ^= G;
    V[7] ^= H;
  }
}

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define ZI_SM3_BMI2_PATH 1
[[gnu::target("bmi2")]] void CompressBlocksBmi2(std::uint32_t (&V)[8], const BYTE* pbyData,
                                                std::size_t nBlocks) noexcept {
  CompressBlocksBody(V, pbyData, nBlocks);
}
#endif

void CompressBlocksPlain(std::uint32_t (&V)[8], const BYTE* pbyData, std::size_t nBlocks) noexcept {
  CompressBlocksBody(V, pbyData, nBlocks);
}

void CompressBlocks(std::uint32_t (&V)[8], const BYTE* pbyData, std::size_t nBlocks) noexcept {
#ifdef ZI_SM3_BMI2_PATH
  // Asked once per process: the processor does not change under it.
  static const bool bBmi2 = __builtin_cpu_supports("bmi2") != 0;
  if (bBmi2) {
    CompressBlocksBmi2(V, pbyData, nBlocks);
    return;
  }
#endif
  CompressBlocksPlain(V, pbyData, nBlocks);
}

#undef ZI_SM3_16
#undef ZI_SM3_STEP
#undef ZI_SM3_EXPAND
#undef ZI_SM3_ROUND
#undef ZI_FF0
#undef ZI_GG0
#undef ZI_FF1
#undef ZI_GG1

// The working state of the final step: the chaining value and the padding
// blocks (which hold a copy of the message's last bytes), wiped in one call.
struct SFinishState {
  std::uint32_t V[8];
  BYTE abyTail[2 * SM3_BLOCK_LEN];
};

// Pads the last 0..64 bytes of a message, compresses them into st.V, writes
// the digest and wipes st. A full block is compressed where it lies; a
// shorter rest is copied once, into the padding blocks.
void FinishDigest(SFinishState& st, const BYTE* pbyRest, std::size_t nRest, std::uint64_t nTotal,
                  BYTE* pbyDigest) noexcept {
  if (nRest == SM3_BLOCK_LEN) {
    CompressBlocks(st.V, pbyRest, 1);
    nRest = 0;
  }
  const std::size_t nTail = nRest < 56 ? SM3_BLOCK_LEN : 2 * SM3_BLOCK_LEN;
  std::memset(st.abyTail, 0, nTail);
  if (nRest != 0) {
    std::memcpy(st.abyTail, pbyRest, nRest);
  }
  st.abyTail[nRest] = 0x80;
  const std::uint64_t nBits = nTotal * 8u;
  for (unsigned i = 0; i < 8; ++i) {
    st.abyTail[nTail - 1 - i] = static_cast<BYTE>(nBits >> (8 * i));
  }
  CompressBlocks(st.V, st.abyTail, nTail / SM3_BLOCK_LEN);
  for (unsigned i = 0; i < 8; ++i) {
    Store32(pbyDigest + 4 * i, st.V[i]);
  }
  OPENSSL_cleanse(&st, sizeof(st));
}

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
  SFinishState st;
  std::memcpy(st.V, pCtx->V, sizeof(st.V));
  FinishDigest(st, pCtx->abyBuffer, pCtx->nBuffered, pCtx->nCompressed + pCtx->nBuffered, pbyDigest);
  SM3Cleanse(pCtx);
  return 1;
}

// One buffer needs no context: its whole blocks are compressed where they
// lie, so a short message pays for one copy and one wipe, not three.
void SM3Digest(const BYTE* pbyData, std::size_t nLen, BYTE* pbyDigest) {
  if (pbyDigest == nullptr) {
    return;
  }
  if (pbyData == nullptr) {
    nLen = 0;
  }
  SFinishState st;
  std::memcpy(st.V, kIV, sizeof(st.V));
  const std::size_t nBlocks = nLen / SM3_BLOCK_LEN;
  CompressBlocks(st.V, pbyData, nBlocks);
  const std::size_t nDone = nBlocks * SM3_BLOCK_LEN;
  FinishDigest(st, pbyData + nDone, nLen - nDone, nLen, pbyDigest);
}

void SM3Cleanse(SM3_CTX* pCtx) {
  if (pCtx != nullptr) {
    OPENSSL_cleanse(pCtx, sizeof(*pCtx));
  }
}
