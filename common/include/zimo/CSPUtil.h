// String, encoding and system utilities shared by the CSP, the manager and
// the PIN-change library: GUID strings, protection of cached secrets with the
// platform's data-protection API, byte-order reversal, UTF-8/UTF-16
// conversion, PNG images for the dialogs, module and OS versions, parsing of
// provider container names and their option lists, a growing byte buffer,
// random bytes, named events and narrow-string duplication. Windows only.
//
// Ownership: every buffer handed to a caller here is allocated with new[]
// and released by the caller with delete[] in the same module. Images are
// released with delete.
#pragma once

#include <zimo/ZiDefs.h>

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace Gdiplus {
class Image;
}

// ---------------------------------------------------------------- results

// Folds a status (last-error value or native status) into a result code:
// 0 is a failure without a reason (E_FAIL), positive values become
// 0x8007xxxx (0xA007xxxx with the customer bit), negative values pass as is.
constexpr HRESULT CSPFoldStatus(std::int64_t nStatus) noexcept {
  return nStatus == 0 ? static_cast<HRESULT>(0x80004005u) : ZiFoldResult(nStatus);
}

// The calling thread's last error as a result code (never success).
HRESULT CSPFoldLastError() noexcept;

// ---------------------------------------------------------------- sizes

// Units of the buffer CreateGUIDString writes (the braced form is 38).
constexpr std::size_t CSP_GUID_STRING_CHARS = 64;
// Units of the buffer ReadModuleVersion writes (longer versions are cut).
constexpr std::size_t CSP_MODULE_VERSION_CHARS = 32;
// Capacity the growing copy buffer starts with, and its doubling base.
constexpr DWORD CSP_COPY_BUFFER_BLOCK = 0x100000;

// ---------------------------------------------------------------- GUIDs

// A new GUID in its braced string form into a buffer of
// CSP_GUID_STRING_CHARS units.
HRESULT CreateGUIDString(LPWSTR pwszGUID);

// ---------------------------------------------------------------- data protection

// Protects pbyData with the current user's data-protection key. The blob is a
// new[] buffer one byte longer than *pdwBlobLen (a trailing zero byte).
HRESULT CreateProtectData(const BYTE* pbyData, DWORD dwDataLen, BYTE** ppbyBlob, DWORD* pdwBlobLen);

// Reverses CreateProtectData. The data is a new[] buffer followed by one zero
// byte that *pdwDataLen does not count. It holds a secret: wipe it before
// delete[].
HRESULT AcquireProtectData(const BYTE* pbyBlob, DWORD dwBlobLen, BYTE** ppbyData, DWORD* pdwDataLen);

// ---------------------------------------------------------------- bytes

// Reverses the bytes of the buffer in place (big-endian <-> little-endian).
void SwapByteOrder(BYTE* pbyData, DWORD dwLen);

// ---------------------------------------------------------------- UTF-8 / UTF-16
// Conversions are strict: ill-formed UTF-8 and unpaired surrogates are
// refused (ERROR_NO_UNICODE_TRANSLATION folded), nothing is returned then.

// Measuring form: either output may be null; without ppszUTF8 the call only
// measures. *pnUTF8Len excludes the terminating zero.
HRESULT UTF16ToUTF8(LPCWSTR pwszUTF16, LPSTR* ppszUTF8, int* pnUTF8Len);

// Strict form: both outputs are required. An empty input gives a 1-byte
// empty string and length 0.
HRESULT UTF16ToUTF8(LPCWSTR pwszUTF16, LPSTR* ppszUTF8, DWORD* pdwUTF8Len);

// Either output may be null; *pnUTF16Len counts characters without the
// terminating zero.
HRESULT UTF8ToUTF16(LPCSTR pszUTF8, LPWSTR* ppwszUTF16, int* pnUTF16Len);

// ---------------------------------------------------------------- images
// GDI+ must have been started by the caller.

// A GDI+ image decoded from the bytes (PNG or any format GDI+ reads). The
// image owns a copy of the bytes and the stream over them; delete the image
// to release all three together.
HRESULT LoadImageFromData(const BYTE* pbyData, DWORD dwSize, Gdiplus::Image** ppImage);

// The same over a resource of hModule (nResourceId of type pwszType, e.g.
// L"PNG"). The image does not refer to the resource after the call.
HRESULT LoadImageFromResource(HMODULE hModule, UINT nResourceId, LPCWSTR pwszType, Gdiplus::Image** ppImage);

// ---------------------------------------------------------------- versions

// The FileVersion string of the module that contains this code, into a
// buffer of CSP_MODULE_VERSION_CHARS units (pwszVersion may be null to only
// check that it can be read).
HRESULT ReadModuleVersion(LPWSTR pwszVersion);

// The same for a given module.
HRESULT ReadModuleVersion(HMODULE hModule, LPWSTR pwszVersion);

// The real version of the running system (not the one the manifest claims).
HRESULT GetOSVersion(OSVERSIONINFOEXW* pVersion);

// ---------------------------------------------------------------- names and options

// One prefix to look for in an option list, and where to point at the text
// that follows it.
struct SCSPOptionPrefix {
  LPCSTR pszPrefix;
  LPCSTR* ppszValue;
};

// Walks a list of NUL-terminated strings ending with an empty string, reading
// at most cbList bytes. For each string starting with a prefix (case
// ignored), that prefix's *ppszValue points after the prefix in the string; a
// later match overwrites an earlier one, unmatched outputs are left as they
// were. Returns the size of the whole list in bytes (with the final empty
// string), or 0 when the list does not end within cbList bytes: nothing is
// written then.
std::size_t ParseMultiStringOptions(LPCSTR pszList, std::size_t cbList, std::span<const SCSPOptionPrefix> prefixes);

// The same with dwPairCount pairs (LPCSTR prefix, LPCSTR* out) as variable
// arguments.
DWORD ParseMultiStringOptions(LPCSTR pszList, DWORD cbList, DWORD dwPairCount, ...);

// Splits a provider container name into the container and the device it
// names, as new[] copies (an output that does not apply is set to null):
//   "\\.\<device>\<container>"  both
//   "\\.\<device>" or "\\.\<device>\"  the device only
//   anything else  the container only (the whole name)
//   ""  neither (the default container)
// A null name, or one naming an empty device ("\\.\", "\\.\\x"), gives
// E_INVALIDARG; outputs are null on every failure. Either output pointer may
// be null when its part is not wanted.
HRESULT ParseContainerName(LPCSTR pszName, LPSTR* ppszContainer, LPSTR* ppszDevice);

// ---------------------------------------------------------------- buffers

// Appends dwLen bytes to a caller-owned new[] buffer of *pdwCapacity bytes
// of which *pdwUsed are used, growing it (1 MiB, doubled as needed) when it
// is too small. The old buffer is wiped and deleted when it is replaced.
// A size that does not fit in 32 bits gives E_OUTOFMEMORY; nothing changes
// on failure.
HRESULT CopyMemoryWithReallocBuffer(const BYTE* pbyData, DWORD dwLen, BYTE** ppbyBuffer, DWORD* pdwCapacity,
                                    DWORD* pdwUsed);

// Fills the buffer from the operating system's cryptographic random
// generator.
HRESULT GenerateRandomNumber(BYTE* pbyBuffer, DWORD dwCount);

// Duplicates a narrow string into a new[] buffer; null for null or when out
// of memory.
LPSTR DuplicateString(LPCSTR pszString);

// ---------------------------------------------------------------- clocks

// The system clock now (FILETIME units, as GetSystemTimeAsFileTime reads it
// and as a process's start and end are stamped), and its reading of the
// boot: the clock less the monotonic time since. The reading of the boot
// drops when the clock is set back, and only then, give or take the clock's
// coarseness (a tick, about 16 ms). The monotonic time is the performance
// counter's, never the tick count: under Wine the tick count is kept by
// Wine's server and stands still while that server waits for a processor,
// so a loaded machine read as a clock set back by as long.
struct SCSPClockReading {
  ULONGLONG ullClock = 0;
  ULONGLONG ullBoot = 0;
};
SCSPClockReading CSPReadClock() noexcept;

// ---------------------------------------------------------------- events

// Who may signal a named event besides its creator. Everyone may always wait.
enum class ECSPEventSignal {
  Everyone,     // every account may set and reset it
  AdminsOnly,   // only SYSTEM and administrators (events that end processes)
};

// Creates, or opens when it exists, a manual-reset named event that starts
// non-signalled. It is shared by every account and logon session, with a
// DACL granting only waiting and signalling; low-integrity processes may open
// it too. The handle has SYNCHRONIZE | EVENT_MODIFY_STATE access; without
// phEvent it is closed at once.
HRESULT CreateNamedEvent(LPCWSTR pwszName, HANDLE* phEvent,
                         ECSPEventSignal eSignal = ECSPEventSignal::Everyone);
