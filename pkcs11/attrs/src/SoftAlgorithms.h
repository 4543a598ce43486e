// The module names its software digests and ciphers by CryptoAPI ALG_IDs;
// the facts about each algorithm (lengths, the functions that run it) are the
// host cryptography's shared rows. What is the module's own is only the
// mapping from an ALG_ID to the shared id, and a cipher's default mode.
#pragma once

#include <zimo/ZiAlgorithms.h>
#include <zimo/ZiDefs.h>
#include <zimo/pkcs11/P11Types.h>

namespace zimo::p11 {

struct SHashMapping {
  DWORD dwAlgId;
  BYTE byZiAlg;
};

struct SCipherMapping {
  DWORD dwAlgId;
  BYTE byZiAlg;
  DWORD dwDefaultMode;  // CryptoAPI numbering; 0 for a stream cipher
};

inline constexpr SHashMapping kHashMappings[] = {
    {P11_CALG_MD5, ZI_ALG_MD5},         {P11_CALG_SHA1, ZI_ALG_SHA1},     {P11_CALG_SSL3_SHAMD5, ZI_ALG_SHA1_MD5},
    {P11_CALG_SHA_256, ZI_ALG_SHA256}, {P11_CALG_SHA_512, ZI_ALG_SHA512}, {P11_CALG_SM3, ZI_ALG_SM3},
};

inline constexpr SCipherMapping kCipherMappings[] = {
    {P11_CALG_DES, ZI_ALG_DES, 1},
    {P11_CALG_3DES, ZI_ALG_3DES_3KEY, 1},
    {P11_CALG_3DES_112, ZI_ALG_3DES_2KEY, 1},
    {P11_CALG_RC4, ZI_ALG_RC4, 0},
};

// The shared digest row of an ALG_ID, or null.
inline const ZiDigestAlg* FindHashAlgorithm(DWORD dwAlgId) {
  for (const SHashMapping& row : kHashMappings) {
    if (row.dwAlgId == dwAlgId) return ZiFindDigestAlg(row.byZiAlg);
  }
  return nullptr;
}

// The mapping row of a cipher ALG_ID whose shared row exists, or null.
inline const SCipherMapping* FindCipherMapping(DWORD dwAlgId) {
  for (const SCipherMapping& row : kCipherMappings) {
    if (row.dwAlgId == dwAlgId) return ZiFindCipherAlg(row.byZiAlg) != nullptr ? &row : nullptr;
  }
  return nullptr;
}

// CryptoAPI mode (1 CBC, 2 ECB) to the facade's (1 ECB, 2 CBC).
inline constexpr BYTE FacadeMode(DWORD dwMode) { return dwMode == 2 ? ZI_MODE_ECB : ZI_MODE_CBC; }

}  // namespace zimo::p11
