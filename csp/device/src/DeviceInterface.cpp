// Device-interface notifications and what they name.
#include <zimo/CSPConfiguration.h>
#include <zimo/CSPTrace.h>
#include <zimo/CSPUtil.h>
#include <zimo/ZiMiddleware.h>
#include <zimo/csp/DeviceInterface.h>

#include <shlobj.h>
#include <shlwapi.h>

#include <cstddef>
#include <cstring>
#include <cwchar>
#include <memory>
#include <span>

namespace {

// {53F56308-B6BF-11D0-94F2-00A0C91EFB8B}: disks (mass-storage tokens).
constexpr GUID kClassDisk = {0x53F56308, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
// {4D1E55B2-F16F-11CF-88CB-001111000030}: HID.
constexpr GUID kClassHid = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
// {DEEBE6AD-9E01-47E2-A3B2-A66AA2C036C9}: smart-card readers.
constexpr GUID kClassReader = {0xDEEBE6AD, 0x9E01, 0x47E2, {0xA3, 0xB2, 0xA6, 0x6A, 0xA2, 0xC0, 0x36, 0xC9}};

// The fixed part before the name is three DWORDs and a GUID, 4 + 4 + 4 + 16 = 28 bytes. A record
// at least this long therefore holds a complete class GUID, which is what IsSpecifiedVendorDevice
// relies on.
constexpr size_t kNameOffset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
// The build stops if the Windows structures and the CSP_RECORD constants disagree, since
// ReadDeviceInterfacePath hands over the record as raw bytes.
static_assert(kNameOffset == CSP_RECORD_NAME_OFFSET && sizeof(wchar_t) == 2 &&
              offsetof(DEV_BROADCAST_HDR, dbch_devicetype) == 4 && sizeof(DEV_BROADCAST_HDR) == CSP_RECORD_HEADER_BYTES,
              "the portable reader's record layout");

// The result is compared case-sensitively with the bus found for a path, so these names must stay
// in upper case.
const wchar_t* BusNameOf(DWORD dwKind) {
  switch (dwKind) {
    case CSP_INTERFACE_USB_STORAGE:
      return L"USBSTOR";
    case CSP_INTERFACE_CCID:
      return L"SWD";
    default:
      return L"HID";
  }
}

// Reads hex digits of either case up to the first other character; text without a leading digit
// gives 0. "1A2B" goes 1, 26, 418, 6699, which is 0x1A2B. The callers' nine-character buffers hold
// at most eight digits, which just fit a DWORD.
DWORD ReadHex(const wchar_t* pwsz) {
  DWORD dw = 0;
  for (int i = 0; pwsz[i] != L'\0'; ++i) {
    const wchar_t ch = pwsz[i];
    int v = -1;
    if (ch >= L'0' && ch <= L'9') v = ch - L'0';
    if (ch >= L'A' && ch <= L'F') v = ch - L'A' + 10;
    if (ch >= L'a' && ch <= L'f') v = ch - L'a' + 10;
    if (v < 0) break;
    dw = dw * 16 + static_cast<DWORD>(v);
  }
  return dw;
}

}  // namespace

// Registration and the later check of a record both take the class from here, so they cannot drift
// apart. The reference is to a constant with static lifetime.
const GUID& DeviceInterfaceClassOf(DWORD dwInterfaceKind) {
  switch (dwInterfaceKind) {
    case CSP_INTERFACE_USB_STORAGE:
      return kClassDisk;
    case CSP_INTERFACE_CCID:
      return kClassReader;
    default:
      return kClassHid;
  }
}

// The class follows the configured interface kind, so this is not limited to HID. The returned
// handle is what UnregisterHIDDeviceNotification takes, and it is null if Windows refuses the
// registration.
HDEVNOTIFY RegisterHIDDeviceNotification(HWND hWnd) {
  DEV_BROADCAST_DEVICEINTERFACE_W filter{};
  filter.dbcc_size = sizeof(filter);
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_classguid = DeviceInterfaceClassOf(GlobalConfiguration.device.dwInterfaceKind);
  return RegisterDeviceNotificationW(hWnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
}

BOOL UnregisterHIDDeviceNotification(HDEVNOTIFY hNotify) {
  // A registration that failed or was never made counts as already undone.
  if (hNotify == nullptr) return TRUE;
  return UnregisterDeviceNotification(hNotify);
}

// The record's own dbch_size sets how many bytes the reader may look at, so it must not exceed the
// memory behind pRecord. The path is emptied first, which leaves a valid string even for a null
// record.
BOOL ReadDeviceInterfacePath(const DEV_BROADCAST_HDR* pRecord, wchar_t (&wszPath)[CSP_INTERFACE_PATH_CHARS]) {
  wszPath[0] = L'\0';
  if (pRecord == nullptr) return FALSE;
  return ReadDeviceInterfaceRecord(std::span(reinterpret_cast<const BYTE*>(pRecord), pRecord->dbch_size), wszPath);
}

BOOL IsSpecifiedVendorDevice(const DEV_BROADCAST_HDR* pRecord, DWORD dwVendorId, DWORD dwProductId) {
  static constexpr wchar_t kFn[] = L"IsSpecifiedVendorDevice";
  // The type field may be read only once the size covers the whole header.
  if (pRecord == nullptr || pRecord->dbch_size < sizeof(DEV_BROADCAST_HDR)) return FALSE;
  const DWORD dwKind = GlobalConfiguration.device.dwInterfaceKind;
  if (pRecord->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE || pRecord->dbch_size < kNameOffset) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Device type: 0x%x. Not a device interface",
                   static_cast<unsigned>(pRecord->dbch_devicetype));
    return FALSE;
  }
  const auto* pInterface = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(pRecord);
  const GUID& g = pInterface->dbcc_classguid;
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Device type: 0x%x. GUID: %08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                 static_cast<unsigned>(pRecord->dbch_devicetype), static_cast<unsigned>(g.Data1), g.Data2, g.Data3,
                 g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  // Another class is turned down before any path is parsed or any device is asked for its IDs.
  if (!IsEqualGUID(g, DeviceInterfaceClassOf(dwKind))) return FALSE;

  wchar_t wszPath[CSP_INTERFACE_PATH_CHARS];
  if (!ReadDeviceInterfacePath(pRecord, wszPath)) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Is NOT target device");
    return FALSE;
  }
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Device name: %ws", wszPath);

  // An empty bus name equals none of the names BusNameOf returns, so a path that cannot be parsed
  // fails the final comparison without a separate exit.
  wchar_t wszBus[9] = {};
  int nVid = 0;
  int nPid = 0;
  if (dwKind == CSP_INTERFACE_CCID) {
    LPSTR pszReader = nullptr;
    if (ParseCCIDDeviceName(wszPath, GlobalConfiguration.device.wszCcidReaderPrefix, &pszReader)) {
      std::wcscpy(wszBus, L"SWD");
      const HRESULT hr = GetDeviceID(static_cast<int>(CSP_INTERFACE_CCID), pszReader, &nVid, &nPid);
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"GetDeviceID return: 0x%08x", static_cast<unsigned>(hr));
      // Drops anything a failed call may have written to either ID.
      if (FAILED(hr)) nVid = nPid = 0;
    }
    // The name can be set even when the prefix did not match, so it is freed on both outcomes.
    delete[] pszReader;
  } else {
    // Only this copy is upper-cased for the scan; the storage lookup below still gets the path as
    // it was received.
    wchar_t wszUpper[CSP_INTERFACE_PATH_CHARS];
    std::wcscpy(wszUpper, wszPath);
    CharUpperW(wszUpper);
    wchar_t wszVid[9];
    wchar_t wszPid[9];
    if (ScanInterfacePath(wszUpper, wszBus, wszVid, wszPid)) {
      if (dwKind == CSP_INTERFACE_USB_STORAGE) {
        LPSTR pszUtf8 = nullptr;
        DWORD cbUtf8 = 0;
        if (SUCCEEDED(UTF16ToUTF8(wszPath, &pszUtf8, &cbUtf8))) {
          const HRESULT hr = GetDeviceID(static_cast<int>(CSP_INTERFACE_USB_STORAGE), pszUtf8, &nVid, &nPid);
          CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"GetDeviceID return: 0x%08x", static_cast<unsigned>(hr));
          if (FAILED(hr)) nVid = nPid = 0;
        }
        delete[] pszUtf8;
      } else if (dwKind == CSP_INTERFACE_HID) {
        // A HID path carries both IDs as hex text, so the device itself is not queried.
        nVid = static_cast<int>(ReadHex(wszVid));
        nPid = static_cast<int>(ReadHex(wszPid));
      }
    }
  }
  if (std::wcscmp(wszBus, BusNameOf(dwKind)) == 0 && static_cast<DWORD>(nVid) == dwVendorId &&
      static_cast<DWORD>(nPid) == dwProductId) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Is target device");
    return TRUE;
  }
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Is NOT target device");
  return FALSE;
}

// The return value alone tells whether the prefix matched: the name is converted either way, and
// TRUE can come with a null name if the conversion fails. The caller frees the name with delete[].
BOOL ParseCCIDDeviceName(LPCWSTR pwszPath, LPCWSTR pwszPrefix, LPSTR* ppszName) {
  if (ppszName != nullptr) *ppszName = nullptr;
  wchar_t wszName[CSP_READER_NAME_CHARS] = {};
  const BOOL bMatch = ScanCCIDReaderName(pwszPath, pwszPrefix, wszName);
  if (ppszName != nullptr) {
    DWORD cb = 0;
    if (FAILED(UTF16ToUTF8(wszName, ppszName, &cb))) *ppszName = nullptr;
  }
  return bMatch;
}

BOOL IsSM2BrowserFilePresent() {
  wchar_t wszFolder[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_DEFAULT, wszFolder))) return FALSE;
  wchar_t wszPath[MAX_PATH] = {};
  // A negative result means the path did not fit, and a cut path must not be tested in its place.
  if (std::swprintf(wszPath, MAX_PATH, L"%ls\\VORN\\Vemo\\%ls", wszFolder, L"sm2browser.spt") < 0) return FALSE;
  return PathFileExistsW(wszPath);
}
