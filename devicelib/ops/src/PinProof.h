// The PIN proof both operator models send: MD5(MD5(secret) || challenge),
// encrypted under the 1024-bit key the token issued with the challenge, so
// that neither a PIN nor a value replayable later ever leaves the host.
// Every intermediate value lives in wiped buffers.
#pragma once

#include <zimo/CAPDUPin.h>
#include <zimo/ZiDefs.h>
#include <zimo/ZiSecureBuffer.h>

constexpr unsigned ZI_MD5_LEN = 16;
constexpr unsigned ZI_PIN_PROOF_CIPHER_LEN = 128;

using CPinDigest = CWipedArray<ZI_MD5_LEN>;
using CPinCipher = CWipedArray<ZI_PIN_PROOF_CIPHER_LEN>;

// MD5 of a secret (step "Hash_Digest").
HRESULT ZiPinDigest(const char* pszSource, const wchar_t* pszFunction, const BYTE* pbySecret, unsigned nSecretLen,
                    CPinDigest& digest);

// MD5(MD5(secret) || challenge) (steps "Hash_Digest", "Hash_Init",
// "Hash_Update", "Hash_Final").
HRESULT ZiPinProof(const char* pszSource, const wchar_t* pszFunction, const BYTE* pbySecret, unsigned nSecretLen,
                   const BYTE* pbyChallenge, CPinDigest& proof);

// Encrypts nBlockLen bytes under the token's challenge key (128-byte
// modulus, 4-byte exponent, big-endian) with PKCS #1 v1.5 type 2 padding
// (step "RSA_Encrypt"); *pnCipherLen receives 128.
HRESULT ZiEncryptForToken(const char* pszSource, const wchar_t* pszFunction, const BYTE* pbyChallengeKey,
                          const BYTE* pbyBlock, unsigned nBlockLen, CPinCipher& cipher, unsigned* pnCipherLen);
