// The steps of ChangeUserPIN inside VemoAPI.dll: configuration, loading the
// one inserted token, the checks and the change on it.
#pragma once

// The platform's types first: the device object's header expects them.
#include <windows.h>

#include <zimo/CSPDeviceHandle.h>

namespace zimo::pinapi {

// The module handle DllMain keeps; the version resource is read from it.
void SetModuleHandle(HINSTANCE hModule);

// Fills the configuration record as the CSP does, with this library's
// differences: never delegated, no dialog, no weak-PIN hook, its own
// module version.
void InitializeConfiguration();

// Loads the inserted tokens and hands back the only one: 0x80070002 when
// there is none, 0x80070004 when there are more.
HRESULT LoadUKey(CDeviceHandle** ppDevice);

// The checks and the change on one token under the device lock; the notice
// goes out after the lock is released.
HRESULT ChangeVemoDevicePIN(CDeviceHandle* pDevice, const char* szCurPIN, const char* szNewPIN);

// The operation callback handed to the change: the library cannot wait for
// a button, so it refuses every request (0x80070032).
HRESULT CSPOperationCallback(DWORD dwOperationCode, void* pCSPContext, void* pMiddlewareContext);

// The whole export: serialised in the process, configuration and tokens
// loaded for the call and released before it returns.
HRESULT ChangeUserPIN(const char* szCurPIN, const char* szNewPIN);

}  // namespace zimo::pinapi
