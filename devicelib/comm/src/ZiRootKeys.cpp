// The token issuer's root public keys. A token proves its authentication key
// with a signature by one of these before the host trusts it with a session
// key. The compiled-in ones are public keys, compiled in on purpose; an
// issuer adds its own through the machine setting read here.
#include <zimo/ZiRootKeys.h>

#include <zimo/ZiSm2.h>
#include <zimo/ZiTrace.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cwchar>
#include <string>

#ifdef _WIN32
#include "ZiAdminKey.h"
#endif

// Turns the built-in key bytes into two shared key objects and, on Windows, collects further roots
// from a machine registry key. ZiReadIssuerRoots opens that key, has its owner and DACL checked,
// and only then hands the values one by one to ZiAddIssuerRoot, which tells the kind of root by
// its data length and appends it to the lists. A bad value is traced and skipped without spoiling
// the others; a key that cannot be opened, checked or counted gives empty lists. The built-in
// roots are not put in those lists but come from their own two functions.
ZI_TRACE_SOURCE("ZiRootKeys.cpp");

namespace {

constexpr std::array<BYTE, 32> kSm2RootX = {
    0x41, 0xCE, 0x08, 0x25, 0x38, 0xE5, 0x64, 0x0F, 0xA7, 0x54, 0xD4, 0x92,
    0xC5, 0xA2, 0xB7, 0x81, 0xCF, 0x30, 0x2C, 0xFE, 0xDD, 0x67, 0x29, 0x67,
    0x74, 0xC1, 0xE5, 0x36, 0xA0, 0xCE, 0xED, 0x24,
};
constexpr std::array<BYTE, 32> kSm2RootY = {
    0xC4, 0x5A, 0xC4, 0x73, 0x1B, 0x1A, 0x2E, 0x6B, 0xB2, 0xFD, 0x69, 0x12,
    0xEF, 0xD4, 0x0F, 0x39, 0xC3, 0x4F, 0xE4, 0x32, 0xF4, 0x1C, 0xD6, 0x45,
    0xE2, 0x41, 0xEC, 0xBC, 0x08, 0xC1, 0x18, 0x07,
};
constexpr std::array<BYTE, 128> kRsaRootModulus = {
    0xD8, 0x50, 0xF8, 0x9A, 0xCE, 0x47, 0xBF, 0xA0, 0x2C, 0xF3, 0x80, 0x5E,
    0x7C, 0xDA, 0x27, 0xE1, 0x8C, 0x25, 0x9F, 0x1E, 0x19, 0x21, 0x06, 0x38,
    0x96, 0xF1, 0xE9, 0x33, 0x84, 0x95, 0x4E, 0xE1, 0xF2, 0x97, 0x61, 0xCC,
    0xA1, 0x85, 0x97, 0x0C, 0xDF, 0xEF, 0x74, 0xA3, 0xB9, 0x86, 0xA9, 0x12,
    0x4C, 0x89, 0x65, 0x66, 0x69, 0xC9, 0x82, 0x5A, 0x38, 0x09, 0xF0, 0x65,
    0x4D, 0xD2, 0x44, 0xDF, 0xC6, 0x55, 0x70, 0x2A, 0x89, 0x90, 0x75, 0x1D,
    0x50, 0xE6, 0xCB, 0x49, 0x19, 0xF1, 0xCB, 0xD6, 0x86, 0xD2, 0x4C, 0x74,
    0x9F, 0x26, 0x2C, 0x01, 0x3F, 0x2B, 0x20, 0x5A, 0x1B, 0xA0, 0xB6, 0xEE,
    0x3D, 0x8C, 0x02, 0xDF, 0xA7, 0x70, 0x96, 0xC3, 0x45, 0x59, 0x67, 0x99,
    0x4D, 0xE8, 0x22, 0x99, 0x1E, 0x16, 0xBD, 0x41, 0xCD, 0x69, 0xA5, 0x05,
    0x08, 0x87, 0x0E, 0xF1, 0x68, 0x2C, 0xC9, 0x6B,
};
// Most significant byte first and four bytes long, the same layout ZiAddIssuerRoot expects behind
// a modulus.
constexpr std::array<BYTE, 4> kRsaRootExponent = {0x00, 0x01, 0x00, 0x01};

ZI_SM2_PUBLIC_KEY MakeSm2Root() {
  ZI_SM2_PUBLIC_KEY key{};
  std::copy(kSm2RootX.begin(), kSm2RootX.end(), key.X);
  std::copy(kSm2RootY.begin(), kSm2RootY.end(), key.Y);
  return key;
}

ZI_RSA_PUBLIC_KEY MakeRsaRoot() {
  ZI_RSA_PUBLIC_KEY key{};
  std::copy(kRsaRootModulus.begin(), kRsaRootModulus.end(), key.Modulus);
  key.ModulusLen = static_cast<DWORD>(kRsaRootModulus.size());
  std::copy(kRsaRootExponent.begin(), kRsaRootExponent.end(), key.PublicExponent);
  key.PublicExponentLen = static_cast<DWORD>(kRsaRootExponent.size());
  return key;
}

}  // namespace

// The key is built on the first call and lives until the program ends, so the reference may be
// kept. Initialization of a local static is thread-safe in C++.
const ZI_SM2_PUBLIC_KEY& ZiRootKeySM2() {
  static const ZI_SM2_PUBLIC_KEY s_key = MakeSm2Root();
  return s_key;
}

const ZI_RSA_PUBLIC_KEY& ZiRootKeyRSA() {
  static const ZI_RSA_PUBLIC_KEY s_key = MakeRsaRoot();
  return s_key;
}

namespace {

constexpr wchar_t kIssuerRootsFn[] = L"ZiReadIssuerRoots";

// "<what>: <value name>", the name cut short: it comes from the registry.
void TraceSkipped(const wchar_t* pszName, const wchar_t* pszWhy) {
  // The longest reason passed in this file has 28 characters; with the 64 allowed for the name and
  // 30 of fixed text the note stays well below 160.
  wchar_t szNote[160];
  std::swprintf(szNote, std::size(szNote), L"IssuerRoots value \"%.64ls\" skipped: %ls",
                pszName != nullptr ? pszName : L"", pszWhy);
  ZiTraceNote(kIssuerRootsFn, szNote);
}

}  // namespace

// Takes one registry value as a root: X then Y for SM2, modulus then exponent for RSA, all
// big-endian. The length must match exactly. On false the lists are unchanged and the reason has
// been traced. Duplicates are not looked for, so the same root given twice is stored twice.
bool ZiAddIssuerRoot(const wchar_t* pszName, DWORD dwType, const BYTE* pbyData, DWORD cbData, SZiIssuerRoots& roots) {
  // Spelled out here because this function is also compiled where the Windows headers are absent.
  constexpr DWORD kRegBinary = 3;  // REG_BINARY
  if (dwType != kRegBinary || pbyData == nullptr) {
    TraceSkipped(pszName, L"not REG_BINARY");
    return false;
  }
  if (cbData == ZI_ISSUER_ROOT_SM2_LEN) {
    // A point off the curve would make every signature check a question of
    // how the arithmetic treats it: such a root is no root.
    if (_SM2_PointOnCurve(pbyData, pbyData + 32) != 1) {
      TraceSkipped(pszName, L"not a point of the SM2 curve");
      return false;
    }
    ZI_SM2_PUBLIC_KEY key{};
    std::copy_n(pbyData, 32, key.X);
    std::copy_n(pbyData + 32, 32, key.Y);
    roots.sm2.push_back(key);
    return true;
  }
  if (cbData == ZI_ISSUER_ROOT_RSA_LEN) {
    const BYTE* pbyExponent = pbyData + 128;
    // The top bit set means the modulus really has 1024 bits, and the low bit set means it is odd,
    // as a product of two odd primes must be. A first byte of 0x7F is refused, 0x80 passes.
    const bool bFullModulus = (pbyData[0] & 0x80) != 0 && (pbyData[127] & 1) != 0;
    // The casts come before the shifts because a BYTE would be promoted to a signed int, which a
    // first byte of 0x80 or more would overflow. Bytes 00 01 00 01 give 65537.
    const DWORD dwExponent = static_cast<DWORD>(pbyExponent[0]) << 24 | static_cast<DWORD>(pbyExponent[1]) << 16 |
                             static_cast<DWORD>(pbyExponent[2]) << 8 | pbyExponent[3];
    // Exponents 3 and 65537 pass; 1, which would leave any number unchanged, and even ones such as
    // 65536 are refused.
    if (!bFullModulus || dwExponent < 3 || (dwExponent & 1) == 0) {
      TraceSkipped(pszName, L"not an RSA-1024 public key");
      return false;
    }
    ZI_RSA_PUBLIC_KEY key{};
    std::copy_n(pbyData, 128, key.Modulus);
    key.ModulusLen = 128;
    std::copy_n(pbyExponent, 4, key.PublicExponent);
    key.PublicExponentLen = 4;
    roots.rsa.push_back(key);
    return true;
  }
  TraceSkipped(pszName, L"wrong length");
  return false;
}

#ifdef _WIN32
SZiIssuerRoots ZiReadIssuerRoots() {
  SZiIssuerRoots roots;
  CZiRegKey key;
  // The 64-bit view is named so that 32-bit and 64-bit processes read the same key.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, ZI_ISSUER_ROOTS_REG_PATH, 0, KEY_READ | KEY_WOW64_64KEY, &key.h) !=
      ERROR_SUCCESS) {
    return roots;  // no setting: the compiled-in roots alone
  }
  const wchar_t* pszWhy = L"";
  // Checked before any value is read, and on the same open handle that the values are then read
  // from.
  if (!ZiWritableByAdministratorsOnly(key.h, &pszWhy)) {
    wchar_t szNote[160];
    std::swprintf(szNote, std::size(szNote), L"IssuerRoots ignored: %ls", pszWhy);
    ZiTraceNote(kIssuerRootsFn, szNote);
    return roots;
  }
  DWORD cValues = 0;
  if (RegQueryInfoKeyW(key.h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &cValues, nullptr, nullptr,
                       nullptr, nullptr) != ERROR_SUCCESS) {
    ZiTraceNote(kIssuerRootsFn, L"IssuerRoots ignored: its values cannot be counted");
    return roots;
  }
  if (cValues > ZI_ISSUER_ROOTS_MAX) {
    wchar_t szNote[160];
    std::swprintf(szNote, std::size(szNote), L"IssuerRoots holds %lu values: only the first %lu are read",
                  static_cast<unsigned long>(cValues), static_cast<unsigned long>(ZI_ISSUER_ROOTS_MAX));
    ZiTraceNote(kIssuerRootsFn, szNote);
  }
  const DWORD cRead = std::min(cValues, ZI_ISSUER_ROOTS_MAX);
  for (DWORD i = 0; i < cRead; ++i) {
    // A value name may be up to 16383 characters; the data one byte longer
    // than the longest root, so that a longer value shows as such.
    std::wstring strName(16384, L'\0');
    // Both sizes are input and output of RegEnumValueW, so they must be set afresh for each value;
    // otherwise a short value would shrink the room offered to the next.
    DWORD cchName = static_cast<DWORD>(strName.size());
    std::array<BYTE, ZI_ISSUER_ROOT_RSA_LEN + 1> data{};
    DWORD cbData = static_cast<DWORD>(data.size());
    DWORD dwType = 0;
    const LSTATUS status = RegEnumValueW(key.h, i, strName.data(), &cchName, nullptr, &dwType, data.data(), &cbData);
    // On success cchName is the length without the terminator. The minimum keeps a larger count
    // from growing the string.
    strName.resize(std::min<std::size_t>(cchName, strName.size()));
    // Only data more than one byte too long ends here. Data exactly one byte too long still fits
    // the buffer and is refused by ZiAddIssuerRoot for its length.
    if (status == ERROR_MORE_DATA) {
      TraceSkipped(strName.c_str(), dwType != REG_BINARY ? L"not REG_BINARY" : L"wrong length");
      continue;
    }
    if (status == ERROR_NO_MORE_ITEMS) {
      break;  // removed while being read
    }
    if (status != ERROR_SUCCESS) {
      TraceSkipped(strName.c_str(), L"unreadable");
      continue;
    }
    // The result can be dropped: a refused value has been traced and has left the lists alone.
    ZiAddIssuerRoot(strName.c_str(), dwType, data.data(), cbData, roots);
  }
  return roots;
}
#else
SZiIssuerRoots ZiReadIssuerRoots() { return {}; }
#endif
