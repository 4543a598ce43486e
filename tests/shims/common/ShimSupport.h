// What both shim DLLs need: Wine's builtin DLL of the same name loaded from
// the system folder, the pass-through slots bound to it, and the list of
// server tokens.
#pragma once

#include <zimo/sim/SimPipe.h>

#include <windows.h>

#include <optional>
#include <span>
#include <vector>

namespace zimo::shim {

// Loads <system folder>\pwszDll and returns it unless the loader handed back
// this very module (which would make every pass-through call itself).
HMODULE ShimLoadBuiltin(const wchar_t* pwszDll, HMODULE hSelf);

// Keeps the shim loaded for the rest of the process. The product loads and
// frees its run-time DLLs with every transport object; were the shim
// unloaded, the builtin it loaded would stay and answer the next load of the
// DLL by its base name.
void ShimPinSelf(HMODULE hSelf);

// Binds rgpSlots[i] to the builtin's export rgpszNames[i]; a name the builtin
// lacks (or no builtin at all) is bound to a stub that fails loudly.
void ShimBindSlots(HMODULE hBuiltin, std::span<const char* const> rgpszNames, void** rgpSlots);

// The tokens of the server named by ZIMOSIM_ID, present or not; nothing when
// the variable is unset, an empty list when the server does not answer.
std::optional<std::vector<sim::SSimTokenEntry>> ShimListServerTokens();

// A builtin export looked up once, by name.
template <typename Fn>
Fn ShimBuiltinProc(HMODULE hBuiltin, const char* pszName) {
  return hBuiltin ? reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(hBuiltin, pszName))) : nullptr;
}

}  // namespace zimo::shim
