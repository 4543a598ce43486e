// The module's algorithm table: CryptoAPI ALG_IDs of the software digests
// and ciphers, their sizes and the facade's numbering.
#pragma once

#include <zimo/ZiDefs.h>
#include <zimo/pkcs11/P11Types.h>

namespace zimo::p11 {

struct SHashAlgorithm {
  DWORD dwAlgId;
  DWORD dwDigestLen;
  BYTE byFacadeHash;
};

struct SCipherAlgorithm {
  DWORD dwAlgId;
  DWORD dwKeyBits;
  DWORD dwBlockBits;
  DWORD dwDefaultMode;  // CryptoAPI numbering; 0 for a stream cipher
  DWORD dwIVBits;
  BYTE byFacadeCipher;
};

inline constexpr SHashAlgorithm kHashAlgorithms[] = {
    {P11_CALG_MD5, 16, ZI_ALG_MD5},
    {P11_CALG_SHA1, 20, ZI_ALG_SHA1},
    {P11_CALG_SSL3_SHAMD5, 36, ZI_ALG_SHA1_MD5},
    {P11_CALG_SHA_256, 32, ZI_ALG_SHA256},
    {P11_CALG_SHA_512, 64, ZI_ALG_SHA512},
    {P11_CALG_SM3, 32, ZI_ALG_SM3},
};

inline constexpr SCipherAlgorithm kCipherAlgorithms[] = {
    {P11_CALG_DES, 64, 64, 1, 64, ZI_ALG_DES},
    {P11_CALG_3DES, 192, 64, 1, 64, ZI_ALG_3DES_3KEY},
    {P11_CALG_3DES_112, 128, 64, 1, 64, ZI_ALG_3DES_2KEY},
    {P11_CALG_RC4, 128, 8, 0, 0, ZI_ALG_RC4},
};

inline constexpr const SHashAlgorithm* FindHashAlgorithm(DWORD dwAlgId) {
  for (const SHashAlgorithm& row : kHashAlgorithms) {
    if (row.dwAlgId == dwAlgId) return &row;
  }
  return nullptr;
}

inline constexpr const SCipherAlgorithm* FindCipherAlgorithm(DWORD dwAlgId) {
  for (const SCipherAlgorithm& row : kCipherAlgorithms) {
    if (row.dwAlgId == dwAlgId) return &row;
  }
  return nullptr;
}

// CryptoAPI mode (1 CBC, 2 ECB) to the facade's (1 ECB, 2 CBC).
inline constexpr BYTE FacadeMode(DWORD dwMode) { return dwMode == 2 ? ZI_MODE_ECB : ZI_MODE_CBC; }

}  // namespace zimo::p11
