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
// The readers of the records and paths (ReadDeviceInterfaceRecord,
// ScanInterfacePath, ScanCCIDReaderName) and their buffers' sizes.
#include <zimo/csp/notices/DeviceNoticeReaders.h>

// The interface class of a transport kind (any kind but 1 and 3 is HID).
const GUID& DeviceInterfaceClassOf(DWORD dwInterfaceKind);

// Registers hWnd for the configured class's notifications; null when the
// platform refuses.
HDEVNOTIFY RegisterHIDDeviceNotification(HWND hWnd);
// TRUE for a null handle.
BOOL UnregisterHIDDeviceNotification(HDEVNOTIFY hNotify);

// The interface path of a device-interface record of any class, bounded by
// the record's size (ReadDeviceInterfaceRecord over its dbch_size bytes); FALSE (and an empty path) for another record type, a
// record too short, an empty path or one of CSP_INTERFACE_PATH_CHARS
// characters or more.
BOOL ReadDeviceInterfacePath(const DEV_BROADCAST_HDR* pRecord, wchar_t (&wszPath)[CSP_INTERFACE_PATH_CHARS]);

// TRUE when the record is a device-interface record of the configured class
// that names a token with these ids on the configured transport.
BOOL IsSpecifiedVendorDevice(const DEV_BROADCAST_HDR* pRecord, DWORD dwVendorId, DWORD dwProductId);

// The reader name of a CCID interface path "\\?\SWD#ScDeviceEnum#<n>_<name>#...",
// blanks for underscores (ScanCCIDReaderName). TRUE when it begins with the
// prefix (an empty prefix always); *ppszName (optional) receives a new[]
// UTF-8 copy of the name, empty on FALSE.
BOOL ParseCCIDDeviceName(LPCWSTR pwszPath, LPCWSTR pwszPrefix, LPSTR* ppszName);

// Whether the marker file that enables SM2 certificate registration exists.
BOOL IsSM2BrowserFilePresent();
