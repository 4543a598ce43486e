// SM3 hash (GB/T 32905): 256-bit digests of arbitrary byte strings.
#pragma once

#include <zimo/winport.h>

#include <cstddef>
#include <cstdint>

constexpr unsigned SM3_DIGEST_LEN = 32;
constexpr unsigned SM3_BLOCK_LEN = 64;

// One running digest. Plain data so the SM2 code can keep it on the stack;
// the message length is counted in 64 bits so inputs past 4 GiB still pad
// with the right bit length.
struct SM3_CTX {
  BYTE abyBuffer[SM3_BLOCK_LEN];  // bytes received but not yet compressed
  std::uint32_t nBuffered;        // 0..64; a full buffer waits for more input or the final step
  std::uint32_t V[8];             // chaining value
  std::uint64_t nCompressed;      // bytes already compressed
};

// Starts a digest (V = IV, counts 0). Returns 1.
int SM3Init(SM3_CTX* pCtx);
// Feeds bytes. A null pointer with any length, or a zero length, does nothing.
// Returns 1, or 0 for a missing context.
int SM3Update(SM3_CTX* pCtx, const BYTE* pbyData, std::size_t nLen);
// Pads, compresses and writes the 32-byte digest. Returns 1, or 2 when the
// context is missing or inconsistent (the context is then left as it was).
int SM3Final(SM3_CTX* pCtx, BYTE* pbyDigest);
// Digest of one buffer, as SM3Init/SM3Update/SM3Final would make it (a null
// pointer is an empty message; a null digest pointer writes nothing).
void SM3Digest(const BYTE* pbyData, std::size_t nLen, BYTE* pbyDigest);

// The compression function on one 64-byte block: exposed for known-answer
// checks of the padding and length encoding.
void SM3Compress(std::uint32_t (&V)[8], const BYTE* pbyBlock);

// Wipes a context that hashed secret material.
void SM3Cleanse(SM3_CTX* pCtx);
