// The process-wide fallback user PIN: an application may hand in one PIN
// that serves every token and every context of the process when a token has
// no cached PIN of its own. It is no part of the configuration record, and
// the configuration's default user PIN is not touched. The buffer is wiped
// whenever it is replaced and when the library is unloaded. Windows only.
#pragma once

#include <windows.h>

// Capacity of the fallback PIN in narrow characters, with the terminator.
constexpr DWORD CSP_DEFAULT_DEVICE_PIN_CHARS = 32;

// Replaces the fallback PIN with pszUserPIN; an empty text clears it. A null
// text, or one of CSP_DEFAULT_DEVICE_PIN_CHARS bytes or more, gives
// E_INVALIDARG and leaves the old PIN in place.
HRESULT SetDefaultDevicePIN(LPCSTR pszUserPIN);

// Copies the fallback PIN with its NUL into pszPIN (cchPIN characters) and
// its length into *pdwLen (may be null). S_OK when a PIN is set, S_FALSE
// (empty text, length 0) when none is. E_INVALIDARG for a null buffer,
// ERROR_INSUFFICIENT_BUFFER (folded) when the PIN does not fit: nothing is
// written then. The caller wipes its copy. *pulSetting (may be null) gets
// the number of the setting the copy came from (never 0), which
// ForgetRefusedDefaultDevicePIN takes.
HRESULT AcquireDefaultDevicePIN(LPSTR pszPIN, DWORD cchPIN, DWORD* pdwLen, ULONG* pulSetting = nullptr);

// The token refused the fallback PIN of setting ulSetting: it is wiped, so
// that a wrong one costs the token one try and not one per operation. A
// PIN set since (a later setting, the same text included) is kept.
void ForgetRefusedDefaultDevicePIN(ULONG ulSetting);

// True when a fallback PIN is set.
bool HasDefaultDevicePIN();

// Wipes the fallback PIN (library unload does this as well).
void ClearDefaultDevicePIN();
