#include "ShimSupport.h"

#include <cstdio>
#include <string>

namespace zimo::shim {

namespace {

// Reached only if the product calls an export that the builtin DLL did not
// have when the shim attached; there is no sane value to return for an
// unknown signature, so stop where the fault is visible.
extern "C" void ShimMissingExport() {
  std::fputs("zimo shim: call to an export the builtin DLL lacks\n", stderr);
  ::RaiseException(0xC0000139 /* STATUS_ENTRYPOINT_NOT_FOUND */, EXCEPTION_NONCONTINUABLE, 0, nullptr);
}

}  // namespace

HMODULE ShimLoadBuiltin(const wchar_t* pwszDll, HMODULE hSelf) {
  wchar_t wszSystem[MAX_PATH];
  const UINT cch = ::GetSystemDirectoryW(wszSystem, MAX_PATH);
  if (cch == 0 || cch >= MAX_PATH) {
    return nullptr;
  }
  const std::wstring wstrPath = std::wstring(wszSystem, cch) + L"\\" + pwszDll;
  HMODULE hBuiltin = ::LoadLibraryW(wstrPath.c_str());
  if (hBuiltin == hSelf) {
    ::FreeLibrary(hBuiltin);
    return nullptr;
  }
  return hBuiltin;
}

void ShimBindSlots(HMODULE hBuiltin, std::span<const char* const> rgpszNames, void** rgpSlots) {
  for (std::size_t i = 0; i < rgpszNames.size(); ++i) {
    FARPROC pfn = hBuiltin ? ::GetProcAddress(hBuiltin, rgpszNames[i]) : nullptr;
    rgpSlots[i] = pfn ? reinterpret_cast<void*>(pfn) : reinterpret_cast<void*>(&ShimMissingExport);
  }
}

std::optional<std::vector<sim::SSimTokenEntry>> ShimListServerTokens() {
  const auto serverId = sim::SimServerIdFromEnvironment();
  if (!serverId) {
    return std::nullopt;
  }
  auto channel = sim::CSimControlChannel::Open(*serverId, 2000);
  if (!channel) {
    return std::vector<sim::SSimTokenEntry>{};
  }
  return channel->List().value_or(std::vector<sim::SSimTokenEntry>{});
}

void ShimPinSelf(HMODULE hSelf) {
  HMODULE hPinned = nullptr;
  ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(hSelf), &hPinned);
}

}  // namespace zimo::shim
