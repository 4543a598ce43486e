// VemoAPI.dll's entry points. DllMain only keeps the module handle: the
// configuration, the trace registration and the tokens belong to each
// ChangeUserPIN call, so nothing here waits for a lock or loads anything
// under the loader lock.
#include <zimo/pinapi/PinChange.h>
#include <zimo/pinapi/VemoAPI.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID) {
  if (dwReason == DLL_PROCESS_ATTACH) zimo::pinapi::SetModuleHandle(hInstance);
  return TRUE;
}

extern "C" HRESULT WINAPI ChangeUserPIN(const char* szCurPIN, const char* szNewPIN) {
  return zimo::pinapi::ChangeUserPIN(szCurPIN, szNewPIN);
}
