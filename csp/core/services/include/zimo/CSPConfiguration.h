// The provider's configuration record. Every setting is compiled in: process
// attach clears the record with ResetConfiguration and fills it with the
// build's constants with InitializeConfiguration; everything else reads the
// fields directly. After attach only the module version (written before
// InitializeConfiguration), the delegation client state and the selected
// PIN-cache option change. The layout is shared with the modules that link
// the same record, so the groups and fields keep their order. Windows only.
#pragma once

#include <windows.h>
#include <wincrypt.h>

// Capacities (characters, with the terminator).
constexpr size_t CSP_CONFIG_MAX_HASH_ROWS = 16;
constexpr size_t CSP_CONFIG_PIN_CACHE_OPTIONS = 8;
constexpr size_t CSP_CONFIG_PIN_CHARS = 32;
constexpr size_t CSP_CONFIG_VERSION_CHARS = 32;
constexpr size_t CSP_CONFIG_READER_PREFIX_CHARS = 32;
constexpr size_t CSP_CONFIG_CSP_NAME_CHARS = 128;
constexpr size_t CSP_CONFIG_INSTANCE_ID_CHARS = 16;
constexpr size_t CSP_CONFIG_MODULE_NAME_CHARS = 32;

// Shipped identity and transport values.
extern const char CSP_CONFIG_CSP_NAME[];
extern const wchar_t CSP_CONFIG_INSTANCE_ID[];
extern const wchar_t CSP_CONFIG_MODULE_NAME[];
constexpr DWORD CSP_CONFIG_USB_VENDOR_ID = 0x287F;
constexpr DWORD CSP_CONFIG_USB_PRODUCT_ID = 0xF414;
constexpr WORD CSP_DELEGATION_SERVER_PORT = 62484;
// The machine setting (HKEY_LOCAL_MACHINE, the machine's own registry view)
// with the manager's installed executable, its full path as REG_SZ: the
// installer writes it, the delegation client serves only that image.
inline constexpr wchar_t CSP_MANAGER_SETTINGS_KEY[] = L"SOFTWARE\\Zimo\\Manager";
inline constexpr wchar_t CSP_MANAGER_IMAGE_PATH_VALUE[] = L"ImagePath";

// Transport kinds of the interface-kind field (any other value counts as HID).
constexpr DWORD CSP_INTERFACE_USB_STORAGE = 1;
constexpr DWORD CSP_INTERFACE_HID = 2;
constexpr DWORD CSP_INTERFACE_CCID = 3;

// Size that the OS version record's size field carries.
constexpr DWORD CSP_CONFIG_OSVERSION_SIZE = 284;

struct HashAlgorithmEntry {
  DWORD dwAlgId;            // CryptoAPI ALG_ID
  DWORD dwDeviceAlgId;      // the device library's hash-algorithm id
  DWORD dwDigestSize;       // bytes
  DWORD dwExternalHashAllowed;  // 1: HP_HASHVAL may set the value
};

struct PopupDialogContext;
struct ThreadSocketEntry;

using PFN_CSP_WEAK_PIN = BOOL (*)(LPCSTR pszNewPin);
// The rename page's own text for a failure: the result, the module whose
// strings it may load, the text buffer and its size in characters, and
// whether the page closes and shows the text (in/out). 1 when it handled it.
using PFN_CSP_ERROR_TEXT = BOOL (*)(HRESULT hResult, HINSTANCE hModule, LPWSTR pwszText, DWORD cchText,
                                    BOOL* pbClose, BOOL* pbMessage);
using PFN_CSP_POPUP_DIALOG = DWORD (*)(DWORD dwDialogIndex, PopupDialogContext* pContext);
using PFN_CSP_GET_PROV_PARAM = HRESULT (*)(DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags);

struct CSPHookBlock {
  PFN_CSP_WEAK_PIN pfnWeakPin;
  PFN_CSP_ERROR_TEXT pfnErrorText;
  PFN_CSP_POPUP_DIALOG pfnPopupDialog;
  void* pvReserved;
  PFN_CSP_GET_PROV_PARAM pfnGetProvParam;
};

struct CSPHashTable {
  DWORD dwCount;
  HashAlgorithmEntry rows[CSP_CONFIG_MAX_HASH_ROWS];
};

struct CSPFeatureSwitches {
  DWORD dwNameLink;
  DWORD dwNameLabel;
  DWORD dwMaxTokenNameLength;
  DWORD dwAllowDeleteKeySet;
  DWORD dwAllowSignatureKeyPair;
  DWORD dwSM2MarkerPresent;
  LPCWSTR pwszSM2StoreName;
  DWORD dwDeviceOpenFlags;
  DWORD dwPreferSM2DefaultContainer;
  DWORD dwVerifyHandedInPin;
};

struct CSPPinPolicy {
  DWORD dwCallbackCachedPinChoice;
  DWORD dwAllowHandedInPin;
  DWORD dwAcceptDefaultPin;
  DWORD dwWarnDefaultPin;
  DWORD dwChangePinLink;
  DWORD dwUnlockPinLink;
  DWORD dwResetLink;
  DWORD dwFillDefaultPin;
  DWORD dwApplyDefaultPin;
  DWORD dwNotifyDefaultPinAfterSign;
  LONG lPinCacheOptions[CSP_CONFIG_PIN_CACHE_OPTIONS];  // ms; -1 = until process end, 0 = never
  DWORD dwPinCacheOptionCount;
  DWORD dwSelectedPinCacheOption;
  DWORD dwCertWarningDays;
  DWORD dwMinPinLength;
  DWORD dwMinNewPinLength;
  DWORD dwMaxPinLength;
  char szDefaultUserPin[CSP_CONFIG_PIN_CHARS];
  char szDefaultAdminPin[CSP_CONFIG_PIN_CHARS];
};

// Left alone by ResetConfiguration; the delegation client owns it.
struct CSPDelegationClientState {
  ThreadSocketEntry* pSocketList;
  CRITICAL_SECTION csListLock;
  WORD wServerPort;
  // How long a call waits for the server's reply (and for the server to
  // take a request) before it gives up; it covers a PIN dialog the server
  // shows and the device lock it waits for.
  DWORD dwReplyTimeoutMs;
};

constexpr DWORD CSP_DELEGATION_REPLY_TIMEOUT_MS = 600000;

struct CSPDeviceSettings {
  DWORD dwUsbProductId;
  DWORD dwUsbVendorId;
  DWORD dwInterfaceKind;
  WCHAR wszModuleVersion[CSP_CONFIG_VERSION_CHARS];
  DWORD dwCosVersionMajor;
  DWORD dwCosVersionMinor;
  WCHAR wszCcidReaderPrefix[CSP_CONFIG_READER_PREFIX_CHARS];
};

struct CSPIdentity {
  DWORD dwDelegated;
  char szCSPName[CSP_CONFIG_CSP_NAME_CHARS];
  DWORD dwCSPVersion;
  WCHAR wszInstanceId[CSP_CONFIG_INSTANCE_ID_CHARS];
  WCHAR wszModuleName[CSP_CONFIG_MODULE_NAME_CHARS];
};

// How long a popup dialog may stay open before it closes as cancelled: the
// caller holds the machine-wide device lock while it is shown, so an
// unattended prompt must not block every process's token work for good.
// 0 means no limit.
constexpr DWORD CSP_CONFIG_DIALOG_TIMEOUT_MS = 120000;

struct CSPDialogSettings {
  DWORD dwDialogTimeoutMs;
};

struct CSPConfiguration {
  CSPHashTable hashTable;
  CSPHookBlock hooks;
  CSPFeatureSwitches features;
  CSPPinPolicy pinPolicy;
  CSPDelegationClientState delegation;
  CSPDeviceSettings device;
  CSPIdentity identity;
  OSVERSIONINFOEXW osVersion;
  CSPDialogSettings dialogs;
};

extern CSPConfiguration GlobalConfiguration;

// Clears every group but the delegation client state and reads the OS
// version into the record; returns GetOSVersion's result.
HRESULT ResetConfiguration();

// Told of every dialog the provider core shows on one thread: before the
// call that shows it, and once that call has returned, whatever it answered
// (a dialog turned down at its making, or never made, ends there too).
// Nested dialogs are told each. Kept per thread, outside the record: a
// thread sets its own (the delegation server's token-work thread leaves its
// lock for a dialog's while), null for none.
class ICSPDialogWatch {
 public:
  virtual void DialogShowing() = 0;
  virtual void DialogEnded() = 0;

 protected:
  ~ICSPDialogWatch() = default;
};
void SetThreadDialogWatch(ICSPDialogWatch* pWatch);
ICSPDialogWatch* ThreadDialogWatch();

// Fills the record with the build's constants. Of pHooks (may be null) only
// the popup-dialog callback is taken. pfnSM2MarkerPresent answers the
// marker-file switch (the device object's IsSM2BrowserFilePresent); null
// leaves the switch 0. Decides the delegated flag by probing the global
// namespace on major version 10.
void InitializeConfiguration(const CSPHookBlock* pHooks, BOOL (*pfnSM2MarkerPresent)() = nullptr);

// The CSP version from a module version "a.b.c.d": c in bits 24-31, d in
// 16-23, a in 8-15, b in 0-7, each part's low 8 bits.
DWORD ComputeCSPVersion(LPCWSTR pwszModuleVersion);

// The valid hash-table row of this ALG_ID, or null (not supported).
const HashAlgorithmEntry* FindHashAlgorithm(ALG_ID algId);
