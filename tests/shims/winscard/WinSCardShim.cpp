// winscard.dll for tests (placeholder until the smart-card calls are served).
#include "ShimSupport.h"

#include <windows.h>

#include "winscard_passthrough.inc"

extern "C" void* zsimwinscard_pt_slots[];

BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID) {
  if (dwReason == DLL_PROCESS_ATTACH) {
    ::DisableThreadLibraryCalls(hInstance);
    HMODULE hBuiltin = zimo::shim::ShimLoadBuiltin(L"winscard.dll", hInstance);
    zimo::shim::ShimBindSlots(hBuiltin, kzsimwinscardPassThroughNames, zsimwinscard_pt_slots);
  }
  return TRUE;
}
