// What a window learns about tokens from outside the process, read without
// trusting any of it: the device notices other processes send
// (WM_COPYDATA: a notice code and a token's serial number), the
// device-interface records of arrivals and removals (WM_DEVICECHANGE), and
// the bus, vendor and product ids or the reader name in an interface path.
// The Windows receivers (<zimo/CSPNotice.h>, <zimo/csp/DeviceInterface.h>)
// hand the message's bytes to these readers. Portable.
#pragma once

#include <zimo/winport.h>

#include <cstddef>
#include <span>

// ---------------------------------------------------------------- notices

// The code of a notice.
enum BroadcastMessageCode : DWORD {
  BMC_RELOAD_DEVICE = 0x741,  // containers or certificates changed
  BMC_USER_PIN_LOCKED = 0x742,
  BMC_ADMIN_PIN_LOCKED = 0x743,
  BMC_USER_PIN_CHANGED = 0x744,
  BMC_ADMIN_PIN_CHANGED = 0x745,
  BMC_DEFAULT_PIN_REFUSED = 0x746,  // default PIN refused by policy, or still in use
  BMC_DEVICE_NAME_CHANGED = 0x747,
  BMC_CERTIFICATE_EXPIRED = 0x748,
  BMC_UNSUPPORTED_COS = 0x749,   // token refused for its COS version
  BMC_CLEAN_CACHED_PIN = 0x74A,  // forget cached PINs (empty serial: every token)
};

constexpr DWORD CSP_NOTICE_CODE_FIRST = BMC_RELOAD_DEVICE;
constexpr DWORD CSP_NOTICE_CODE_LAST = BMC_CLEAN_CACHED_PIN;

constexpr bool IsCSPNoticeCode(DWORD dwCode) noexcept {
  return dwCode >= CSP_NOTICE_CODE_FIRST && dwCode <= CSP_NOTICE_CODE_LAST;
}

// Receivers copy the serial number into a buffer of this many bytes with its
// terminating NUL: a valid notice carries at most CSP_NOTICE_SERIAL_BYTES - 1.
constexpr std::size_t CSP_NOTICE_SERIAL_BYTES = 32;

// A notice as a receiver may act on it.
struct SCSPNotice {
  DWORD dwCode = 0;
  DWORD cchSerial = 0;                          // bytes before the NUL
  char szSerial[CSP_NOTICE_SERIAL_BYTES] = {};  // NUL-terminated
};

// The fields of a notice as they arrived: the code (the message's whole
// dwData), cbData bytes of serial number at pvData. S_OK with *pNotice
// filled; E_INVALIDARG, *pNotice cleared and *ppszFailedStep (may be null)
// naming the check, for a code outside BMC_RELOAD_DEVICE..
// BMC_CLEAN_CACHED_PIN, a payload of CSP_NOTICE_SERIAL_BYTES bytes or more,
// bytes without data, or a NUL inside them. E_POINTER for a null pNotice.
HRESULT ReadCSPNoticeFields(ULONGLONG ullCode, const void* pvData, DWORD cbData, SCSPNotice* pNotice,
                            const wchar_t** ppszFailedStep = nullptr);

// ---------------------------------------------------------------- device-interface records

// Interface paths are read into buffers of this many characters, with the
// NUL: a longer path is not a token of this system.
constexpr std::size_t CSP_INTERFACE_PATH_CHARS = 256;
// Reader names of CCID interface paths (characters, with the NUL).
constexpr std::size_t CSP_READER_NAME_CHARS = 64;

// The layout of a device-interface record (DEV_BROADCAST_DEVICEINTERFACE_W):
// its size and type (little-endian 32-bit) lead, the path's UTF-16 units
// start at CSP_RECORD_NAME_OFFSET.
constexpr DWORD CSP_RECORD_DEVICE_INTERFACE = 5;  // DBT_DEVTYP_DEVICEINTERFACE
constexpr std::size_t CSP_RECORD_HEADER_BYTES = 12;
constexpr std::size_t CSP_RECORD_NAME_OFFSET = 28;

// The interface path of a device-interface record of any class; record
// holds the bytes the message carried, at least its declared size (every
// read stays inside that size). FALSE (and an empty path) for a record
// whose declared size is more than the bytes given, another record type, a
// record too short, an empty path, no NUL inside the record, or a path of
// CSP_INTERFACE_PATH_CHARS characters or more.
BOOL ReadDeviceInterfaceRecord(std::span<const BYTE> record, WCHAR (&wszPath)[CSP_INTERFACE_PATH_CHARS]);

// The bus name, vendor-id and product-id texts of an interface path
// "\\?\<bus>#VID_<vid>&PID_<pid>..." (the caller upper-cases it), each at
// most 8 characters (buffers of 9). FALSE when the path does not have that
// shape. The bus is the last component before the first '#' (a path under
// "\\.\" names the same interface through another namespace).
BOOL ScanInterfacePath(LPCWSTR pwszPath, WCHAR (&wszBus)[9], WCHAR (&wszVid)[9], WCHAR (&wszPid)[9]);

// The reader name of a CCID interface path "\\?\SWD#ScDeviceEnum#<n>_<name>#...",
// blanks for underscores, at most CSP_READER_NAME_CHARS - 1 characters. TRUE
// when it begins with the prefix (a null or empty prefix always); the name
// is empty on FALSE.
BOOL ScanCCIDReaderName(LPCWSTR pwszPath, LPCWSTR pwszPrefix, WCHAR (&wszName)[CSP_READER_NAME_CHARS]);
