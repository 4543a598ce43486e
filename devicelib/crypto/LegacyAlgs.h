// DES family (single DES, two- and three-key triple DES in EDE form) with
// ECB/CBC, buffering and PKCS #5 padding; RC4; the MD5/SHA digest states;
// the raw RSA public-key operation. Internal to the software crypto facade.
#pragma once

#include <zimo/winport.h>

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstdint>

constexpr unsigned DES_BLOCK_LEN = 8;
constexpr unsigned RC4_KEY_LEN = 16;

// Key schedule of one DES stage: 16 round-key pairs in the form the block
// routine uses (matches the crypto library's schedule size).
struct DES_STAGE {
  alignas(8) BYTE abySchedule[128];
  int nEncrypt;  // 1: this stage enciphers, 0: it deciphers
};

// One DES-family cipher operation. Plain data: the owner wipes it.
struct DES3_CTX {
  DES_STAGE stage[3];
  std::uint32_t nStages;         // 1 for single DES, 3 for triple DES
  BYTE abyIV[DES_BLOCK_LEN];     // IV, then the running CBC chaining value
  std::uint32_t nMode;           // 1 ECB, any other value CBC
  std::uint32_t nDirection;      // 0 encryption, 1 decryption
  BYTE abyBuffer[DES_BLOCK_LEN];
  std::uint32_t nBuffered;       // 0..8
};

constexpr std::uint32_t DES_DIR_ENCRYPT = 0;
constexpr std::uint32_t DES_DIR_DECRYPT = 1;

// Set-ups (key used as given: parity ignored, no weak-key check). Return 1,
// or 0 for a missing argument.
int deskey(DES3_CTX* pCtx, std::uint32_t nDirection, const BYTE* pbyKey, std::uint32_t nMode, const BYTE* pbyIV);
int des2key(DES3_CTX* pCtx, std::uint32_t nDirection, const BYTE* pbyKey, std::uint32_t nMode, const BYTE* pbyIV);
int des3key(DES3_CTX* pCtx, std::uint32_t nDirection, const BYTE* pbyKey, std::uint32_t nMode, const BYTE* pbyIV);
// Single DES is the triple-DES machinery with one stage: same buffering,
// hold-back of the last block when decrypting, and PKCS #5 padding.
int desupdate(DES3_CTX* pCtx, const BYTE* pbyIn, unsigned nLen, BYTE* pbyOut, unsigned* pOutLen);
int desfinal(DES3_CTX* pCtx, BYTE* pbyOut, unsigned* pOutLen);
int des3update(DES3_CTX* pCtx, const BYTE* pbyIn, unsigned nLen, BYTE* pbyOut, unsigned* pOutLen);
int des3final(DES3_CTX* pCtx, BYTE* pbyOut, unsigned* pOutLen);

struct RC4_STATE {
  BYTE S[256];
  BYTE i;
  BYTE j;
};
// Keys with exactly 16 bytes.
int rc4key(RC4_STATE* pState, const BYTE* pbyKey);
int rc4update(RC4_STATE* pState, const BYTE* pbyIn, unsigned nLen, BYTE* pbyOut, unsigned* pOutLen);
int rc4final(RC4_STATE* pState, unsigned* pOutLen);

// Digest states for the hash ids DigestOf (LegacyAlgs.cpp) maps to an
// OpenSSL digest. Init returns the state or null (also for any other id);
// Final writes the digest and frees the state whatever the result; Free
// releases an abandoned state.
EVP_MD_CTX* DigestInit(BYTE byHashId);
int DigestUpdate(EVP_MD_CTX* pState, const BYTE* pbyData, std::size_t nLen);
int DigestFinal(EVP_MD_CTX* pState, BYTE* pbyDigest, unsigned* pnLen);
void DigestFree(EVP_MD_CTX* pState);
// One-shot digest; returns its length or 0.
unsigned DigestOneShot(BYTE byHashId, const BYTE* pbyData, std::size_t nLen, BYTE* pbyDigest);
// Digest length of a hash id DigestOf maps, else 0.
unsigned DigestLength(BYTE byHashId);

// The RSA public-key primitive without padding: c = from^e mod n, written
// big-endian and left-padded to the modulus length k. Returns k, or -1.
int RsaRawPublic(const BIGNUM* pN, const BIGNUM* pE, int nFromLen, const BYTE* pbyFrom, BYTE* pbyTo);

void DES3Cleanse(DES3_CTX* pCtx);
void RC4Cleanse(RC4_STATE* pState);
