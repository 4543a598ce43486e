// The master key from which every token's external-authentication key is
// derived. A setting with the issuer's default: a machine may override it
// only from a place ordinary users cannot write (on Windows, a binary value
// under HKEY_LOCAL_MACHINE). The key is never traced.
#pragma once

#include <zimo/ZiDefs.h>

constexpr DWORD ZI_MASTER_KEY_LEN = 16;

// Registry key and value of the machine-wide override.
#define ZI_MASTER_KEY_REG_PATH L"SOFTWARE\\Zimo\\DeviceLibrary"
#define ZI_MASTER_KEY_REG_VALUE L"ExtAuthMasterKey"

// Fills 16 bytes with the master key in force: the override when the value
// exists and is exactly 16 bytes of REG_BINARY, else the default.
void ZiGetMasterKey(BYTE (&rgbKey)[ZI_MASTER_KEY_LEN]);
