// winusb.dll for tests (placeholder until the WinUSB calls are served).
#include "ShimSupport.h"

#include <windows.h>

#include "winusb_passthrough.inc"

extern "C" void* zsimwinusb_pt_slots[];

BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID) {
  if (dwReason == DLL_PROCESS_ATTACH) {
    ::DisableThreadLibraryCalls(hInstance);
    HMODULE hBuiltin = zimo::shim::ShimLoadBuiltin(L"winusb.dll", hInstance);
    zimo::shim::ShimBindSlots(hBuiltin, kzsimwinusbPassThroughNames, zsimwinusb_pt_slots);
  }
  return TRUE;
}
