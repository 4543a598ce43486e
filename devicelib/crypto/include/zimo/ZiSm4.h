// SM4 block cipher (GB/T 32907) with the ECB and CBC modes, block buffering
// and PKCS #7 padding of the software cipher.
#pragma once

#include <zimo/winport.h>

#include <cstdint>

constexpr unsigned SM4_BLOCK_LEN = 16;
constexpr unsigned SM4_KEY_LEN = 16;

// One cipher operation. Plain data: the owner wipes it with SM4Cleanse.
struct SM4_CTX {
  std::uint32_t rk[32];        // round keys; reversed in a decryption context
  BYTE abyIV[SM4_BLOCK_LEN];   // IV, then the running CBC chaining value
  std::uint32_t nMode;         // 1 ECB, any other value CBC
  std::uint32_t nEncrypt;      // 1 encryption, 0 decryption
  BYTE abyBuffer[SM4_BLOCK_LEN];
  std::uint32_t nBuffered;     // 0..16
};

constexpr std::uint32_t SM4_MODE_ECB = 1;

// Key expansion into rk (encryption order). Returns 1, or 0 for a missing argument.
int sm4key(const BYTE* pbyKey, SM4_CTX* pCtx);
// The facade's set-up: mode, direction, IV (zeros when null), empty buffer,
// key expansion, and the key order reversed for decryption. Returns 1 or 0.
int SM4Setup(SM4_CTX* pCtx, std::uint32_t nMode, bool bEncrypt, const BYTE* pbyKey, const BYTE* pbyIV);
// One block with the context's round keys (either direction: the key order decides).
void SM4Block(const SM4_CTX* pCtx, const BYTE* pbyIn, BYTE* pbyOut);
// Whole blocks, any count; in and out may be the same buffer. nLen must be a
// multiple of 16. The buffer is neither read nor changed.
void SM4Blocks(SM4_CTX* pCtx, const BYTE* pbyIn, BYTE* pbyOut, std::size_t nLen);
// Streams bytes: whole blocks come out, the rest is buffered; a decryption
// context also holds back the last whole block for the final step.
// pOutLen receives the bytes written. Returns 1, or 0 for a missing argument.
int sm4update(BYTE* pbyOut, unsigned nLen, SM4_CTX* pCtx, const BYTE* pbyIn, unsigned* pOutLen);
// Pads (encryption) or checks and strips the padding (decryption).
// Returns 1, or 0 for a missing argument, a partial block left when
// decrypting, or a bad padding (nothing is written then).
int sm4final(SM4_CTX* pCtx, BYTE* pbyOut, unsigned* pOutLen);
void SM4Cleanse(SM4_CTX* pCtx);
