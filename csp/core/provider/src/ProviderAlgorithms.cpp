#include "ProviderAlgorithms.h"

namespace zimo::csp {

namespace {

constexpr DWORD kSigning = 0x20;          // CRYPT_FLAG_SIGNING
constexpr DWORD kSigningAndIpsec = 0x30;  // CRYPT_FLAG_SIGNING | CRYPT_FLAG_IPSEC

// RSA key pairs are made on the token with 1024 or 2048 bits; SM2 pairs have
// 256. RC4 keys are 128 bits, the triple-DES key has three parts.
constexpr SProviderAlgorithm kRows[] = {
    {0x6801, 128, 128, 128, 0, "RC4", "RSA Data Security's RC4"},
    {0x6601, 56, 56, 56, 0, "DES", "Data Encryption Standard (DES)"},
    {0x6603, 168, 168, 168, 0, "3DES", "Three Key Triple DES"},
    {0x8004, 160, 160, 160, kSigning, "SHA-1", "Secure Hash Algorithm (SHA-1)"},
    {0x800C, 256, 256, 256, kSigning, "SHA-256", "Secure Hash Algorithm 256 (SHA-256)"},
    {0x800E, 512, 512, 512, kSigning, "SHA-512", "Secure Hash Algorithm 512 (SHA-512)"},
    {0x8003, 128, 128, 128, kSigning, "MD5", "Message Digest 5 (MD5)"},
    {0x8008, 288, 288, 288, 0, "SSL3 SHAMD5", "SSL3 SHAMD5"},
    {0x800F, 256, 256, 256, kSigning, "SM3", "SM3 Cryptographic Hash"},
    {0x2400, 1024, 1024, 2048, kSigningAndIpsec, "RSA_SIGN", "RSA Signature"},
    {0xA400, 1024, 1024, 2048, kSigningAndIpsec, "RSA_KEYX", "RSA Key Exchange"},
    {0x3E00, 256, 256, 256, kSigning, "SM2_SIGN", "SM2 Signature"},
    {0xBE00, 256, 256, 256, 0, "SM2_KEYX", "SM2 Key Exchange"},
};

}  // namespace

std::span<const SProviderAlgorithm> ProviderAlgorithms() { return kRows; }

}  // namespace zimo::csp
