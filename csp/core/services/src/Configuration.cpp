// The provider's configuration record and the build's constants.
#include <zimo/CSPConfiguration.h>

#include <zimo/CSPDeviceLock.h>
#include <zimo/CSPTrace.h>
#include <zimo/CSPUtil.h>
#include <zimo/ZiDefaultPins.h>

#include <cstring>
#include <cwchar>
#include <cwctype>

// Holds the process-wide configuration record and fills it in two stages. ResetConfiguration
// zeroes the sections and reads the system version; InitializeConfiguration then writes the
// identity, PIN rules, feature switches and hash rows. The order matters: the choice of delegated
// mode reads the system version, and FindHashAlgorithm finds nothing until the rows are copied in.
// The functions here take no lock around the record, while the dialog watch is kept per thread.
CSPConfiguration GlobalConfiguration;

const char CSP_CONFIG_CSP_NAME[] = "Vemo CSP v6.0 (TALMEK)";
const wchar_t CSP_CONFIG_INSTANCE_ID[] = L"C13EE2625535";
const wchar_t CSP_CONFIG_MODULE_NAME[] = L"VemoCSP.TALMEK.dll";

namespace {

// The calling thread's own; no other thread reads it.
thread_local ICSPDialogWatch* t_pDialogWatch = nullptr;

// The third number is the digest length in bytes: 36 for CALG_SSL3_SHAMD5 is MD5's 16 plus SHA-1's
// 20.
constexpr HashAlgorithmEntry kHashRows[] = {
    {CALG_MD5, 10, 16, 1},        //
    {CALG_SHA1, 11, 20, 1},       //
    {0x800C, 12, 32, 1},          // SHA-256
    {0x800E, 13, 64, 1},          // SHA-512
    {CALG_SSL3_SHAMD5, 14, 36, 1},  //
    {0x800F, 18, 32, 1},          // SM3
};
// InitializeConfiguration copies all rows with one memcpy, so a row beyond the limit must stop the
// build.
static_assert(sizeof(kHashRows) / sizeof(kHashRows[0]) <= CSP_CONFIG_MAX_HASH_ROWS);

template <size_t N>
void CopyBounded(char (&szTarget)[N], const char* pszSource) {
  std::strncpy(szTarget, pszSource, N - 1);
  // strncpy writes no terminator when the source has N - 1 characters or more; a shorter source
  // has the rest filled with zeros.
  szTarget[N - 1] = '\0';
}

template <size_t N>
void CopyBounded(WCHAR (&wszTarget)[N], const wchar_t* pwszSource) {
  std::wcsncpy(wszTarget, pwszSource, N - 1);
  wszTarget[N - 1] = L'\0';
}

// One part of a module version as the scan "%7[^.]" (or "%7s" for the last)
// takes it: at most seven characters up to the stop set. Returns the end of
// what was read, or null when the part matched nothing (the scan stops).
const wchar_t* ScanVersionPart(const wchar_t* pwsz, bool bLast, wchar_t (&wszPart)[8]) {
  wszPart[0] = L'\0';
  // The last part ends at a blank, not at a dot, so "4.5" is taken whole and later parses as 4.
  if (bLast) {
    while (*pwsz != L'\0' && std::iswspace(*pwsz)) {
      ++pwsz;
    }
  }
  size_t n = 0;
  // Seven characters leave room for the terminator. A longer part leaves the pointer short of the
  // dot, which ends the caller's scan.
  while (n < 7 && pwsz[n] != L'\0' && (bLast ? !std::iswspace(pwsz[n]) : pwsz[n] != L'.')) {
    wszPart[n] = pwsz[n];
    ++n;
  }
  wszPart[n] = L'\0';
  return n == 0 ? nullptr : pwsz + n;
}

// Leading decimal digits (after blanks and a sign), 0 without digits.
DWORD ParseVersionNumber(const wchar_t* pwsz) {
  while (*pwsz != L'\0' && std::iswspace(*pwsz)) {
    ++pwsz;
  }
  bool bNegative = false;
  if (*pwsz == L'+' || *pwsz == L'-') {
    bNegative = *pwsz == L'-';
    ++pwsz;
  }
  DWORD dwValue = 0;
  for (; *pwsz >= L'0' && *pwsz <= L'9'; ++pwsz) {
    dwValue = dwValue * 10 + static_cast<DWORD>(*pwsz - L'0');
  }
  // Unsigned wrap-around: "-1" becomes 0xFFFFFFFF, of which ComputeCSPVersion keeps 0xFF.
  return bNegative ? 0u - dwValue : dwValue;
}

// Delegated means major version 10 and a failed attempt to create a named object in the global
// namespace. Needs osVersion filled in first.
BOOL DecideDelegatedMode() {
  if (GlobalConfiguration.osVersion.dwMajorVersion != 10) {
    return FALSE;
  }
  return ProbeGlobalNamespace(GetCurrentProcessId(), GetCurrentThreadId()) ? FALSE : TRUE;
}

}  // namespace

DWORD ComputeCSPVersion(LPCWSTR pwszModuleVersion) {
  wchar_t wszParts[4][8] = {};
  const wchar_t* pwsz = pwszModuleVersion != nullptr ? pwszModuleVersion : L"";
  for (int i = 0; i < 4; ++i) {
    pwsz = ScanVersionPart(pwsz, i == 3, wszParts[i]);
    if (pwsz == nullptr) {
      // Parts not reached stay empty and count as 0, so "6.0" gives 0x00000600.
      break;
    }
    if (i < 3) {
      if (*pwsz != L'.') {
        break;
      }
      ++pwsz;
    }
  }
  DWORD dwParts[4];
  for (int i = 0; i < 4; ++i) {
    dwParts[i] = ParseVersionNumber(wszParts[i]) & 0xFF;
  }
  return (dwParts[2] << 24) | (dwParts[3] << 16) | (dwParts[0] << 8) | dwParts[1];
}

// The result points into GlobalConfiguration, so a later reset or initialization rewrites the row
// behind it. Null for an unknown algorithm.
const HashAlgorithmEntry* FindHashAlgorithm(ALG_ID algId) {
  const CSPHashTable& table = GlobalConfiguration.hashTable;
  const DWORD dwCount = table.dwCount < CSP_CONFIG_MAX_HASH_ROWS ? table.dwCount : CSP_CONFIG_MAX_HASH_ROWS;
  for (DWORD i = 0; i < dwCount; ++i) {
    if (table.rows[i].dwAlgId == algId) {
      return &table.rows[i];
    }
  }
  return nullptr;
}

HRESULT ResetConfiguration() {
  CSPConfiguration& config = GlobalConfiguration;
  std::memset(&config.osVersion, 0, sizeof(config.osVersion));
  std::memset(&config.identity, 0, sizeof(config.identity));
  std::memset(&config.device, 0, sizeof(config.device));
  std::memset(&config.pinPolicy, 0, sizeof(config.pinPolicy));
  std::memset(&config.features, 0, sizeof(config.features));
  std::memset(&config.hooks, 0, sizeof(config.hooks));
  std::memset(&config.hashTable, 0, sizeof(config.hashTable));
  std::memset(&config.dialogs, 0, sizeof(config.dialogs));
  // Set after the wipe and before the call, because Windows version queries use this size to tell
  // which structure they are given.
  config.osVersion.dwOSVersionInfoSize = CSP_CONFIG_OSVERSION_SIZE;
  return GetOSVersion(&config.osVersion);
}

void InitializeConfiguration(const CSPHookBlock* pHooks, BOOL (*pfnSM2MarkerPresent)()) {
  CSPTraceHelper trace(L"InitializeConfiguration");
  CSPConfiguration& config = GlobalConfiguration;

  config.device.dwUsbVendorId = CSP_CONFIG_USB_VENDOR_ID;
  config.device.dwUsbProductId = CSP_CONFIG_USB_PRODUCT_ID;
  config.device.dwInterfaceKind = CSP_INTERFACE_HID;
  config.device.dwCosVersionMajor = 1;
  config.device.dwCosVersionMinor = 0;

  // ResetConfiguration wipes the module version and nothing here sets it, so it has to be stored
  // between the two calls or this comes out 0.
  config.identity.dwCSPVersion = ComputeCSPVersion(config.device.wszModuleVersion);
  CopyBounded(config.identity.szCSPName, CSP_CONFIG_CSP_NAME);
  CopyBounded(config.identity.wszInstanceId, CSP_CONFIG_INSTANCE_ID);
  CopyBounded(config.identity.wszModuleName, CSP_CONFIG_MODULE_NAME);

  // The probe's name carries the instance identifier stored just above.
  config.identity.dwDelegated = DecideDelegatedMode() ? 1 : 0;

  CSPPinPolicy& pin = config.pinPolicy;
  pin.dwCallbackCachedPinChoice = 0;
  pin.dwAllowHandedInPin = 1;
  pin.dwAcceptDefaultPin = 1;
  pin.dwWarnDefaultPin = 1;
  pin.dwChangePinLink = 1;
  pin.dwUnlockPinLink = 1;
  pin.dwResetLink = 0;
  pin.dwFillDefaultPin = 0;
  pin.dwApplyDefaultPin = 0;
  pin.dwNotifyDefaultPinAfterSign = 0;
  pin.dwCertWarningDays = 90;
  // The length limits must stand before the default PINs are read, as both reads below pass them
  // on.
  pin.dwMinPinLength = 6;
  pin.dwMinNewPinLength = 6;
  pin.dwMaxPinLength = 16;
  // The issuer's machine setting, or the factory PIN: by the same length
  // rules as any PIN the dialogs take.
  ZiReadDefaultPin(EZiDefaultPin::User, pin.dwMinPinLength, pin.dwMaxPinLength, pin.szDefaultUserPin);
  ZiReadDefaultPin(EZiDefaultPin::Admin, pin.dwMinPinLength, pin.dwMaxPinLength, pin.szDefaultAdminPin);
  std::memset(pin.lPinCacheOptions, 0, sizeof(pin.lPinCacheOptions));
  pin.lPinCacheOptions[0] = -1;
  pin.dwPinCacheOptionCount = 1;
  pin.dwSelectedPinCacheOption = 0;
  config.dialogs.dwDialogTimeoutMs = CSP_CONFIG_DIALOG_TIMEOUT_MS;

  CSPFeatureSwitches& features = config.features;
  features.dwNameLink = 0;
  features.dwNameLabel = 0;
  features.dwMaxTokenNameLength = 0;
  features.dwAllowDeleteKeySet = 1;
  features.dwAllowSignatureKeyPair = 1;
  // Without a callback the marker counts as absent; any non-zero answer is stored as 1.
  features.dwSM2MarkerPresent = pfnSM2MarkerPresent != nullptr && pfnSM2MarkerPresent() ? 1 : 0;
  features.pwszSM2StoreName = nullptr;
  features.dwDeviceOpenFlags = 0;
  features.dwPreferSM2DefaultContainer = 0;
  features.dwVerifyHandedInPin = 1;

  std::memset(&config.hashTable, 0, sizeof(config.hashTable));
  std::memcpy(config.hashTable.rows, kHashRows, sizeof(kHashRows));
  config.hashTable.dwCount = sizeof(kHashRows) / sizeof(kHashRows[0]);

  config.hooks.pfnWeakPin = nullptr;
  // Without a hook block, the popup hook already in the record stays as it was.
  if (pHooks != nullptr) {
    config.hooks.pfnPopupDialog = pHooks->pfnPopupDialog;
  }
}

// Keeps the bare pointer without taking ownership: the same thread must set null or another watch
// before this one is destroyed.
void SetThreadDialogWatch(ICSPDialogWatch* pWatch) { t_pDialogWatch = pWatch; }

// Null on a thread that has set no watch.
ICSPDialogWatch* ThreadDialogWatch() { return t_pDialogWatch; }
