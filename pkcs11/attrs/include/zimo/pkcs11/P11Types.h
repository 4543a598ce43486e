// The cryptoki types and constants of the module, and this system's own
// numbers beside them.
//
// The standard definitions come from p11-kit's public header, which on
// Windows packs every structure to 1 byte (the Windows cryptoki ABI):
// CK_ULONG and the handle types are the platform's unsigned long (32 bits
// under mingw-w64), pointers are native. The native build of the portable
// parts sees the host's unsigned long instead; code here never assumes a
// width and compares value lengths with sizeof(CK_ULONG).
#pragma once

#include <zimo/winport.h>

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------- vendor numbers
// Attribute types below CKA_VENDOR_DEFINED that carry SM2 key values.
constexpr CK_ATTRIBUTE_TYPE CKA_SM2_CURVE_NAME = 0x10001;   // "ChinaSM2Curve", 13 bytes
constexpr CK_ATTRIBUTE_TYPE CKA_SM2_X = 0x10002;            // public X, 32 bytes
constexpr CK_ATTRIBUTE_TYPE CKA_SM2_Y = 0x10003;            // public Y, 32 bytes
constexpr CK_ATTRIBUTE_TYPE CKA_SM2_D = 0x10004;            // private value (never given out)
constexpr CK_ATTRIBUTE_TYPE CKA_SM2_BITS_LENGTH = 0x10005;  // bit length, always 256

// Key type of SM2 keys.
constexpr CK_KEY_TYPE CKK_SM2 = 0x10001;

// Mechanisms of this system.
constexpr CK_MECHANISM_TYPE CKM_SM2_CRYPT = 0x10001;             // SM2 encryption
constexpr CK_MECHANISM_TYPE CKM_SM2_SIGN_DIGEST = 0x10002;       // SM2 signature of a 32-byte digest
constexpr CK_MECHANISM_TYPE CKM_SM2_VENDOR_3 = 0x10003;          // listed, used by no operation
constexpr CK_MECHANISM_TYPE CKM_SM2_SM3_SIGN = 0x10004;          // SM2 signature with SM3 hashing
constexpr CK_MECHANISM_TYPE CKM_SM3 = 0x10005;                   // SM3 digest
constexpr CK_MECHANISM_TYPE CKM_VENDOR_16BYTE_6 = 0x10006;       // listed, used by no operation
constexpr CK_MECHANISM_TYPE CKM_VENDOR_16BYTE_7 = 0x10007;       // listed, used by no operation
constexpr CK_MECHANISM_TYPE CKM_VENDOR_16BYTE_8 = 0x10008;       // listed, used by no operation
constexpr CK_MECHANISM_TYPE CKM_SM2_KEY_PAIR_GEN = 0x10009;      // SM2 key-pair generation
constexpr CK_MECHANISM_TYPE CKM_SSL3_SHA1_MD5 = 0x1000A;         // SHA-1 || MD5 digest and its RSA signature

// Attributes of PKCS#11 v2.20 that later versions dropped from the header.
#ifndef CKA_SECONDARY_AUTH
constexpr CK_ATTRIBUTE_TYPE CKA_SECONDARY_AUTH = 0x200;
#endif
#ifndef CKA_AUTH_PIN_FLAGS
constexpr CK_ATTRIBUTE_TYPE CKA_AUTH_PIN_FLAGS = 0x201;
#endif

// The SM2 curve name as the attribute carries it (no terminator).
inline constexpr char CHINA_SM2_CURVE_NAME[] = "ChinaSM2Curve";
constexpr std::size_t CHINA_SM2_CURVE_NAME_LEN = sizeof(CHINA_SM2_CURVE_NAME) - 1;
constexpr std::size_t SM2_PUBLIC_KEY_X_SIZE = 32;
constexpr std::size_t SM2_PUBLIC_KEY_Y_SIZE = 32;
constexpr std::size_t SM3_HASH_SIZE = 32;

// Longest label and application name of a data object.
constexpr std::size_t MAX_LABEL_LENGTH = 64;
constexpr std::size_t MAX_APP_NAME_LENGTH = 64;

// Key specs of a container's two key pairs (CryptoAPI numbering).
constexpr DWORD P11_AT_KEYEXCHANGE = 1;
constexpr DWORD P11_AT_SIGNATURE = 2;

// CryptoAPI algorithm ids the module names digests, ciphers and signatures by.
constexpr DWORD P11_CALG_MD5 = 0x8003;
constexpr DWORD P11_CALG_SHA1 = 0x8004;
constexpr DWORD P11_CALG_SSL3_SHAMD5 = 0x8008;
constexpr DWORD P11_CALG_SHA_256 = 0x800C;
constexpr DWORD P11_CALG_SHA_512 = 0x800E;
constexpr DWORD P11_CALG_SM3 = 0x800F;
constexpr DWORD P11_CALG_DES = 0x6601;
constexpr DWORD P11_CALG_3DES = 0x6603;
constexpr DWORD P11_CALG_3DES_112 = 0x6609;
constexpr DWORD P11_CALG_RC4 = 0x6801;
constexpr DWORD P11_CALG_RSA_SIGN = 0x2400;
constexpr DWORD P11_CALG_SM2_SIGN = 0x3E00;
constexpr DWORD P11_CALG_RSA_KEYX = 0xA400;
constexpr DWORD P11_CALG_SM2_KEYX = 0xBE00;

// Usage bits of key-pair templates and secret keys.
constexpr DWORD P11_USAGE_SENSITIVE = 0x10;
constexpr DWORD P11_USAGE_ENCRYPT = 0x20;
constexpr DWORD P11_USAGE_DECRYPT = 0x40;
constexpr DWORD P11_USAGE_WRAP = 0x80;
constexpr DWORD P11_USAGE_UNWRAP = 0x100;
constexpr DWORD P11_USAGE_SIGN = 0x200;
constexpr DWORD P11_USAGE_SIGN_RECOVER = 0x400;
constexpr DWORD P11_USAGE_VERIFY = 0x800;
constexpr DWORD P11_USAGE_VERIFY_RECOVER = 0x1000;
constexpr DWORD P11_USAGE_DERIVE = 0x2000;
constexpr DWORD P11_USAGE_EXTRACTABLE = 0x4000;
constexpr DWORD P11_USAGE_LOCAL = 0x8000;
constexpr DWORD P11_USAGE_NEVER_EXTRACTABLE = 0x10000;
constexpr DWORD P11_USAGE_ALWAYS_SENSITIVE = 0x20000;
constexpr DWORD P11_USAGE_MODIFIABLE = 0x40000;

// ---------------------------------------------------------------- result codes
// Results inside the module are HRESULT-style; a cryptoki code travels as
// 0x80070000 | CKR value, and the C_* functions hand back its low 16 bits.
constexpr HRESULT P11Hr(CK_RV rv) { return static_cast<HRESULT>(0x80070000u | static_cast<std::uint32_t>(rv & 0xFFFF)); }
constexpr CK_RV P11Rv(HRESULT hr) { return static_cast<CK_RV>(static_cast<std::uint32_t>(hr) & 0xFFFF); }

// A positive internal code folded into an HRESULT (keeping the customer bit).
constexpr HRESULT P11Fold(HRESULT hr) {
  if (hr <= 0) return hr;
  const auto u = static_cast<std::uint32_t>(hr);
  return static_cast<HRESULT>(0x80070000u | (u & 0xFFFF) | (u & 0x20000000u));
}

constexpr HRESULT P11_E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT P11_E_HANDLE = static_cast<HRESULT>(0x80070006u);
constexpr HRESULT P11_NTE_BAD_HASH = static_cast<HRESULT>(0x80090002u);
constexpr HRESULT P11_NTE_BAD_HASH_STATE = static_cast<HRESULT>(0x8009000Cu);

#ifdef _WIN32
// The Windows cryptoki ABI, pinned: a template entry is type, pointer,
// length with no padding.
static_assert(sizeof(CK_ULONG) == 4, "CK_ULONG is 32 bits in the Windows cryptoki ABI");
static_assert(sizeof(CK_ATTRIBUTE) == 8 + sizeof(void*), "CK_ATTRIBUTE is packed to 1 byte");
static_assert(offsetof(CK_ATTRIBUTE, pValue) == 4 && offsetof(CK_ATTRIBUTE, ulValueLen) == 4 + sizeof(void*));
static_assert(sizeof(CK_MECHANISM) == 8 + sizeof(void*), "CK_MECHANISM is packed to 1 byte");
#endif
