// The root public keys a token's authentication key must be signed by: the
// SM2 family's and the RSA family's compiled into the device library (the
// default, and the root the device record points to), and further roots an
// issuer installs as a machine setting.
#pragma once

#include <zimo/ZiDefs.h>

#include <vector>

const ZI_SM2_PUBLIC_KEY& ZiRootKeySM2();
const ZI_RSA_PUBLIC_KEY& ZiRootKeyRSA();

// The issuer roots setting (Windows only; elsewhere there is none).
//
// Key: HKEY_LOCAL_MACHINE\SOFTWARE\Zimo\DeviceLibrary\IssuerRoots, in the
// registry's 64-bit view for 32- and 64-bit processes alike. One REG_BINARY
// value per root, under any name:
//   - 64 bytes: an SM2 root (tokens of family 19): X then Y, 32 bytes each,
//     big-endian, a point of the recommended curve;
//   - 132 bytes: an RSA-1024 root (every other family): the modulus, 128
//     bytes big-endian with its top bit set, then the public exponent, 4
//     bytes big-endian, odd and above 1.
// The key must be owned by Administrators, SYSTEM or TrustedInstaller, and
// its DACL may grant a right to change it (set a value, make a subkey or
// link, change its DACL or owner) to those alone: a key anybody else could
// write is ignored whole. A value of another type or length, or whose key
// is not of the stated form, is skipped. Each refusal writes a trace line;
// at most ZI_ISSUER_ROOTS_MAX values are read, in the registry's order.
#define ZI_ISSUER_ROOTS_REG_PATH L"SOFTWARE\\Zimo\\DeviceLibrary\\IssuerRoots"
constexpr DWORD ZI_ISSUER_ROOTS_MAX = 64;
constexpr DWORD ZI_ISSUER_ROOT_SM2_LEN = 64;
constexpr DWORD ZI_ISSUER_ROOT_RSA_LEN = 132;

struct SZiIssuerRoots {
  std::vector<ZI_SM2_PUBLIC_KEY> sm2;
  std::vector<ZI_RSA_PUBLIC_KEY> rsa;
};

// The roots of the setting as it stands now (read on every call: a change
// holds from the next session-key set-up).
SZiIssuerRoots ZiReadIssuerRoots();

// One value of the setting checked and, when it is a root of the stated
// form, added to roots; false (and a trace line naming pszName) otherwise.
bool ZiAddIssuerRoot(const wchar_t* pszName, DWORD dwType, const BYTE* pbyData, DWORD cbData, SZiIssuerRoots& roots);
