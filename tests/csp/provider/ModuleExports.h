// The names a loaded module exports, read from its export directory.
#pragma once

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zimo::test {

// Walks the PE headers of a module already mapped into this process to collect the names it
// exports, and supplies the 25 CP entry point names to hold them against. Both lists come back
// sorted, so they can be compared as wholes whatever order either was written in.
inline std::vector<std::string> ExportedNames(HMODULE hModule) {
  std::vector<std::string> names;
  const auto* pbyBase = reinterpret_cast<const BYTE*>(hModule);
  const auto* pDos = reinterpret_cast<const IMAGE_DOS_HEADER*>(pbyBase);
  const auto* pNt = reinterpret_cast<const IMAGE_NT_HEADERS*>(pbyBase + pDos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = pNt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  // A zero address means the module has no export directory; reading on would take the module's
  // own first bytes for one.
  if (dir.VirtualAddress == 0) return names;
  const auto* pExports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(pbyBase + dir.VirtualAddress);
  const auto* pdwNames = reinterpret_cast<const DWORD*>(pbyBase + pExports->AddressOfNames);
  for (DWORD i = 0; i < pExports->NumberOfNames; ++i) {
    // Names are stored as offsets from the module base. An export by ordinal alone has no entry
    // here and is left out.
    names.emplace_back(reinterpret_cast<const char*>(pbyBase + pdwNames[i]));
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline std::vector<std::string> ProviderEntryPointNames() {
  std::vector<std::string> names = {
      "CPAcquireContext", "CPReleaseContext", "CPGenKey",       "CPDeriveKey",     "CPDestroyKey",
      "CPSetKeyParam",    "CPGetKeyParam",    "CPSetProvParam", "CPGetProvParam",  "CPSetHashParam",
      "CPGetHashParam",   "CPExportKey",      "CPImportKey",    "CPEncrypt",       "CPDecrypt",
      "CPCreateHash",     "CPHashData",       "CPHashSessionKey", "CPSignHash",    "CPDestroyHash",
      "CPVerifySignature", "CPGenRandom",     "CPGetUserKey",   "CPDuplicateHash", "CPDuplicateKey"};
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace zimo::test
