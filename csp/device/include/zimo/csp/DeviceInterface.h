// Device-interface notifications: registering a window for the arrivals and
// removals of the configured transport's interface class, telling whether a
// notification concerns one of this vendor's tokens, turning a CCID reader's
// interface path into its reader name, and the SM2 marker file. The
// configuration record (transport kind, vendor and product id, reader-name
// prefix) decides. Windows only.
//
// A notification record comes from outside the process (volume notices
// reach every top-level window; another process may send anything): every
// read of a record stays inside its dbch_size, and a path is read only from
// a device-interface record.
#pragma once

#include <windows.h>
#include <dbt.h>

// Interface paths are read into buffers of this many characters, with the
// NUL: a longer path is not a token of this system.
constexpr size_t CSP_INTERFACE_PATH_CHARS = 256;
// Reader names of CCID interface paths (characters, with the NUL).
constexpr size_t CSP_READER_NAME_CHARS = 64;

// The interface class of a transport kind (any kind but 1 and 3 is HID).
const GUID& DeviceInterfaceClassOf(DWORD dwInterfaceKind);

// Registers hWnd for the configured class's notifications; null when the
// platform refuses.
HDEVNOTIFY RegisterHIDDeviceNotification(HWND hWnd);
// TRUE for a null handle.
BOOL UnregisterHIDDeviceNotification(HDEVNOTIFY hNotify);

// The interface path of a device-interface record of any class, bounded by
// the record's size; FALSE (and an empty path) for another record type, a
// record too short, an empty path or one of CSP_INTERFACE_PATH_CHARS
// characters or more.
BOOL ReadDeviceInterfacePath(const DEV_BROADCAST_HDR* pRecord, wchar_t (&wszPath)[CSP_INTERFACE_PATH_CHARS]);

// TRUE when the record is a device-interface record of the configured class
// that names a token with these ids on the configured transport.
BOOL IsSpecifiedVendorDevice(const DEV_BROADCAST_HDR* pRecord, DWORD dwVendorId, DWORD dwProductId);

// The reader name of a CCID interface path "\\?\SWD#ScDeviceEnum#<n>_<name>#...",
// blanks for underscores. TRUE when it begins with the prefix (an empty
// prefix always); *ppszName (optional) receives a new[] UTF-8 copy of the
// name, empty on FALSE.
BOOL ParseCCIDDeviceName(LPCWSTR pwszPath, LPCWSTR pwszPrefix, LPSTR* ppszName);

// The bus name, vendor-id and product-id texts of an interface path
// "\\?\<bus>#VID_<vid>&PID_<pid>...", upper-cased, each at most 8
// characters (buffers of 9). FALSE when the path does not have that shape.
// The bus is the last component before the first '#' (a path under
// "\\.\" names the same interface through another namespace).
BOOL ScanInterfacePath(LPCWSTR pwszPath, wchar_t (&wszBus)[9], wchar_t (&wszVid)[9], wchar_t (&wszPid)[9]);

// Whether the marker file that enables SM2 certificate registration exists.
BOOL IsSM2BrowserFilePresent();
