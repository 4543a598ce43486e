#include "ProviderAlgorithms.h"

#include <zimo/CSPConfiguration.h>
#include <zimo/ZiAlgorithms.h>

namespace zimo::csp {

namespace {

constexpr DWORD kSigning = 0x20;          // CRYPT_FLAG_SIGNING
constexpr DWORD kSigningAndIpsec = 0x30;  // CRYPT_FLAG_SIGNING | CRYPT_FLAG_IPSEC

struct SNames {
  ALG_ID aiAlgid;
  BYTE byDeviceAlg;  // the host cryptography's id (ciphers); 0 otherwise
  DWORD dwProtocols;
  const char* pszName;
  const char* pszLongName;
};

// The session keys the provider ciphers on the host, in the order listed.
constexpr SNames kCiphers[] = {
    {0x6801, ZI_ALG_RC4, 0, "RC4", "RSA Data Security's RC4"},
    {0x6601, ZI_ALG_DES, 0, "DES", "Data Encryption Standard (DES)"},
    {0x6603, ZI_ALG_3DES_3KEY, 0, "3DES", "Three Key Triple DES"},
    {0x6609, ZI_ALG_3DES_2KEY, 0, "3DES TWO KEY", "Two Key Triple DES"},
};

// The names of the digests the configuration's hash table may hold.
constexpr SNames kDigests[] = {
    {0x8003, 0, kSigning, "MD5", "Message Digest 5 (MD5)"},
    {0x8004, 0, kSigning, "SHA-1", "Secure Hash Algorithm (SHA-1)"},
    {0x800C, 0, kSigning, "SHA-256", "Secure Hash Algorithm 256 (SHA-256)"},
    {0x800E, 0, kSigning, "SHA-512", "Secure Hash Algorithm 512 (SHA-512)"},
    {0x8008, 0, 0, "SSL3 SHAMD5", "SSL3 SHAMD5"},
    {0x800F, 0, kSigning, "SM3", "SM3 Cryptographic Hash"},
};

// The token's key pairs: RSA with 1024 or 2048 bits, SM2 with 256.
constexpr SProviderAlgorithm kKeyPairs[] = {
    {0x2400, 1024, 1024, 2048, kSigningAndIpsec, "RSA_SIGN", "RSA Signature"},
    {0xA400, 1024, 1024, 2048, kSigningAndIpsec, "RSA_KEYX", "RSA Key Exchange"},
    {0x3E00, 256, 256, 256, kSigning, "SM2_SIGN", "SM2 Signature"},
    {0xBE00, 256, 256, 256, 0, "SM2_KEYX", "SM2 Key Exchange"},
};

}  // namespace

std::vector<SProviderAlgorithm> ProviderAlgorithms() {
  std::vector<SProviderAlgorithm> rows;
  for (const SNames& cipher : kCiphers) {
    const ZiCipherAlg* pAlg = ZiFindCipherAlg(cipher.byDeviceAlg);
    if (pAlg == nullptr) continue;
    // DES keys carry a parity bit in each byte; RC4 keys are all key. The
    // lengths are the effective ones, as the platform's providers list
    // them; KP_KEYLEN answers the key's bytes with their parity bits.
    const DWORD dwBits = pAlg->nKeyLen * (pAlg->nBlockLen == 1 ? 8 : 7);
    rows.push_back({cipher.aiAlgid, dwBits, dwBits, dwBits, cipher.dwProtocols, cipher.pszName, cipher.pszLongName});
  }
  for (const SNames& digest : kDigests) {
    const HashAlgorithmEntry* pEntry = FindHashAlgorithm(digest.aiAlgid);
    if (pEntry == nullptr) continue;
    const ZiDigestAlg* pAlg = ZiFindDigestAlg(static_cast<BYTE>(pEntry->dwDeviceAlgId));
    if (pAlg == nullptr) continue;
    const DWORD dwBits = pAlg->nDigestLen * 8;
    rows.push_back({digest.aiAlgid, dwBits, dwBits, dwBits, digest.dwProtocols, digest.pszName, digest.pszLongName});
  }
  rows.insert(rows.end(), std::begin(kKeyPairs), std::end(kKeyPairs));
  return rows;
}

}  // namespace zimo::csp
