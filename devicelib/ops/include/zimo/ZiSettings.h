// Machine-wide settings of the device library. They may change only from a
// place ordinary users cannot write: on Windows, values under
// HKEY_LOCAL_MACHINE\SOFTWARE\Zimo\DeviceLibrary (never the user's hive, or
// any user could steer everybody's tokens on a shared machine). Elsewhere
// there is no such place, and every setting keeps its built-in default.
#pragma once

#include <zimo/ZiDefs.h>

#define ZI_SETTINGS_REG_PATH L"SOFTWARE\\Zimo\\DeviceLibrary"

// Longest wait for the token's button, in seconds (REG_DWORD, not 0).
#define ZI_BUTTON_WAIT_LIMIT_REG_VALUE L"ButtonWaitLimitSeconds"
constexpr DWORD ZI_BUTTON_WAIT_LIMIT_DEFAULT_SECONDS = 60;

// A REG_DWORD value; false (and *pdwValue untouched) when it is missing or
// of another type or size.
bool ZiReadMachineDword(const wchar_t* pszValueName, DWORD* pdwValue);

// A REG_BINARY value of exactly nLen bytes; false (and pbyValue untouched)
// otherwise. The bytes pass through wiped memory only: values may be keys.
bool ZiReadMachineBinary(const wchar_t* pszValueName, BYTE* pbyValue, DWORD nLen);

// The button-wait limit in force: the machine's value when it is a non-zero
// REG_DWORD, else the default.
DWORD ZiButtonWaitLimitSeconds();
