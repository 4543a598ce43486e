// The install and uninstall flows behind the plug-in's Install and
// Uninstall exports.
#pragma once

#include <windows.h>

#include <span>

namespace zimo::installer {

// String table id of the retry box's text ("%ws" is the product name).
constexpr UINT kRetryMessageId = 101;

// Capacities in UTF-16 units (terminator included) of the arguments as the
// host passes them; a longer string is refused, never cut.
constexpr size_t kProductIdChars = 16;
constexpr size_t kProductNameChars = 64;
constexpr size_t kInstallCspNameChars = 64;
constexpr size_t kUninstallCspNameChars = MAX_PATH;
constexpr size_t kManagerPathChars = MAX_PATH;
constexpr size_t kUseNotifyExitChars = 32;
constexpr size_t kRunManagerChars = 16;

// The arguments of one call, in the order the host stacks them.
struct SFlowArguments {
  bool bInstall = true;
  WCHAR wszProductId[kProductIdChars] = {};
  WCHAR wszProductName[kProductNameChars] = {};
  WCHAR wszCspName[kUninstallCspNameChars] = {};
  WCHAR wszManagerPath[kManagerPathChars] = {};
  WCHAR wszUseNotifyExit[kUseNotifyExitChars] = {};
  WCHAR wszRunManager[kRunManagerChars] = {};
};

// Refuses, before anything is touched: a product ID other than the instance
// identifier (it names the device lock and the manager's events, so another
// one would skip both), a CSP name that is not a bare name (E_INVALIDARG), a
// manager path that is not a full path to a file (E_INVALIDARG) or whose
// backup name would not fit a path (0x800700CE).
HRESULT CheckFlowArguments(const SFlowArguments& args);

// Runs Install (args.bInstall) or Uninstall and returns the result the
// export pushes. hModule holds the retry box's strings; hwndOwner owns the
// box. bSilent: the host runs unattended, so a failure that would ask
// takes the Cancel road instead (nobody would ever answer the box).
HRESULT RunFlow(HMODULE hModule, HWND hwndOwner, const SFlowArguments& args, bool bSilent);

// The cleanup of a call whose arguments were refused: the staged and backup
// files of whichever arguments still name them safely.
void CleanupRefusedCall(const SFlowArguments& args);

}  // namespace zimo::installer
