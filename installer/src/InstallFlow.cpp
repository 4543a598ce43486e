// Install and Uninstall: back the old files up, get the manager out of the
// way, delete the old files, put the new ones in place and start the
// manager again; on failure offer a retry or roll the old files back.
#include <zimo/CSPTrace.h>
#include <zimo/installer/InstallFlow.h>
#include <zimo/installer/InstallerFiles.h>
#include <zimo/installer/ManagerControl.h>

#include <cwchar>

namespace zimo::installer {

namespace {

constexpr int kDeleteAttempts = 10;
constexpr DWORD kDeleteRetryMs = 1000;
constexpr size_t kMessageChars = 256;

// The retry box's text: string 101 in the user-interface language, English
// when the library has no table for it.
LANGID MessageLanguage() {
  const LANGID wUi = GetUserDefaultUILanguage();
  if (PRIMARYLANGID(wUi) == LANG_CHINESE) {
    switch (SUBLANGID(wUi)) {
      case SUBLANG_CHINESE_TRADITIONAL:
      case SUBLANG_CHINESE_HONGKONG:
      case SUBLANG_CHINESE_MACAU:
        return MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_TRADITIONAL);
      default:
        return MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED);
    }
  }
  return MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
}

// Copies string nId of the given language into wszDest; false when there is
// none.
bool LoadStringIn(HMODULE hModule, UINT nId, LANGID wLanguage, std::span<WCHAR> wszDest) {
  HRSRC hInfo = FindResourceExW(hModule, RT_STRING, MAKEINTRESOURCEW(nId / 16 + 1), wLanguage);
  if (hInfo == nullptr) return false;
  HGLOBAL hData = LoadResource(hModule, hInfo);
  const DWORD cbBlock = SizeofResource(hModule, hInfo);
  const auto* pwBlock = static_cast<const WCHAR*>(LockResource(hData));
  if (pwBlock == nullptr) return false;
  const WCHAR* pwEnd = pwBlock + cbBlock / sizeof(WCHAR);
  // Sixteen counted strings a block.
  for (UINT i = 0; i < nId % 16; ++i) {
    if (pwBlock >= pwEnd) return false;
    pwBlock += 1 + *pwBlock;
  }
  if (pwBlock >= pwEnd || *pwBlock == 0 || pwBlock + 1 + *pwBlock > pwEnd) return false;
  const size_t cch = *pwBlock < wszDest.size() ? *pwBlock : wszDest.size() - 1;
  wmemcpy(wszDest.data(), pwBlock + 1, cch);
  wszDest[cch] = L'\0';
  return true;
}

// The message with the product name in place of its "%ws" (put in as text,
// never read as a format).
void BuildRetryMessage(HMODULE hModule, const WCHAR* pwszProductName, std::span<WCHAR> wszText) {
  WCHAR wszFormat[kMessageChars] = {};
  if (!LoadStringIn(hModule, kRetryMessageId, MessageLanguage(), wszFormat) &&
      !LoadStringIn(hModule, kRetryMessageId, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), wszFormat)) {
    wszText[0] = L'\0';
    return;
  }
  const WCHAR* pwszMark = wcsstr(wszFormat, L"%ws");
  const size_t cchHead = pwszMark == nullptr ? wcslen(wszFormat) : static_cast<size_t>(pwszMark - wszFormat);
  const WCHAR* pwszTail = pwszMark == nullptr ? L"" : pwszMark + 3;
  swprintf(wszText.data(), wszText.size(), L"%.*ls%ls%ls", static_cast<int>(cchHead), wszFormat,
           pwszMark == nullptr ? L"" : pwszProductName, pwszTail);
}

// A file still in use (denied, or open without sharing) and a token
// operation under way are worth another try once the user has closed the
// program in the way.
bool IsRetryable(HRESULT hResult) {
  return hResult == HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED) || hResult == HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION) ||
         hResult == HRESULT_FROM_WIN32(ERROR_LOCK_VIOLATION) || hResult == kDeviceLockBusy;
}

// Stops the manager, deletes the old files (up to ten attempts a second
// apart) and, for an install, puts the new ones in place and starts the
// manager.
HRESULT StopReplaceAndStart(const wchar_t* pszFunction, const SFlowArguments& args, BOOL bIsAmd64, BOOL bWasRunning) {
  HRESULT hResult = S_OK;
  if (!args.bInstall || wcscmp(args.wszUseNotifyExit, L"1") == 0) {
    hResult = NotifyManagerExit(args.wszProductId);
    if (FAILED(hResult)) return zimo::Fail(pszFunction, L"NotifyManagerExit", hResult);
    zimo::Pass(pszFunction, L"NotifyManagerExit");
    // A manager still running past its grace is ended, but never in the
    // middle of a token operation: one that outlasts the wait for the
    // device lock is worth a retry like a busy lock above.
    hResult = EndManagersLeftRunning(args.wszProductId, args.wszManagerPath);
    if (hResult == kDeviceLockBusy) return zimo::Fail(pszFunction, L"EndManagersLeftRunning", hResult);
  } else {
    hResult = TerminateManager(args.wszProductId, bWasRunning, args.wszManagerPath);
    if (FAILED(hResult)) return zimo::Fail(pszFunction, L"TerminateManager", hResult);
    zimo::Pass(pszFunction, L"TerminateManager");
  }
  for (int nAttempt = 0; nAttempt < kDeleteAttempts; ++nAttempt) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction, L"Attempt: %d", nAttempt);
    hResult = DeleteOldFiles(args.wszCspName, args.wszManagerPath, bIsAmd64);
    if (SUCCEEDED(hResult)) break;
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction, L"Fail to delete old files. Retry.");
    Sleep(kDeleteRetryMs);
  }
  if (FAILED(hResult)) return zimo::Fail(pszFunction, L"Check old files", hResult);
  zimo::Pass(pszFunction, L"Check old files");
  // Sandboxed CSP instances hand their calls only to the manager at the
  // path recorded here, so an install without it would leave them no door.
  hResult = RecordManagerPath(args.bInstall ? args.wszManagerPath : nullptr, bIsAmd64);
  if (FAILED(hResult)) return zimo::Fail(pszFunction, L"RecordManagerPath", hResult);
  if (!args.bInstall) {
    RemovePendingDeleteFolder();
    return S_OK;
  }
  hResult = ReplaceFiles(args.wszCspName, args.wszManagerPath, bIsAmd64);
  if (FAILED(hResult)) return zimo::Fail(pszFunction, L"ReplaceFiles", hResult);
  zimo::Pass(pszFunction, L"ReplaceFiles");
  if (wcscmp(args.wszRunManager, L"0") != 0) {
    // The old files are gone, so are the managers that ran them: the exit
    // request was theirs, not the new one's.
    ClearManagerExitRequest(args.wszProductId);
    const HRESULT hLaunch = LaunchManager(args.wszManagerPath);
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction, L"LaunchManager return: 0x%08x", static_cast<unsigned>(hLaunch));
  }
  return S_OK;
}

}  // namespace

HRESULT CheckFlowArguments(const SFlowArguments& args) {
  if (!IsInstanceIdentifier(args.wszProductId)) return E_INVALIDARG;
  if (!IsValidCspName(args.wszCspName)) return E_INVALIDARG;
  if (wcslen(args.wszManagerPath) + 7 >= kInstallerPathChars) return kPathTooLong;
  if (!IsValidManagerPath(args.wszManagerPath)) return E_INVALIDARG;
  return S_OK;
}

void CleanupRefusedCall(const SFlowArguments& args) {
  BOOL bIsAmd64 = FALSE;
  IsAmd64Platform(&bIsAmd64);
  CleanupFiles(args.wszCspName, args.wszManagerPath, bIsAmd64);
}

HRESULT RunFlow(HMODULE hModule, HWND hwndOwner, const SFlowArguments& args, bool bSilent) {
  const wchar_t* const pszFunction = args.bInstall ? L"Install" : L"Uninstall";
  BOOL bIsAmd64 = FALSE;
  // Asks the user whether to try again after a failure a retry can help.
  const auto userRetries = [&](HRESULT hFailure) {
    if (!IsRetryable(hFailure)) return false;
    if (bSilent) {
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction, L"Silent: no retry");
      return false;
    }
    // Denied by a folder's rights rather than by a program holding a file:
    // no program the user could close is in the way.
    if (hFailure == HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED) &&
        !TargetFoldersAcceptFiles(args.wszCspName, args.wszManagerPath, bIsAmd64)) {
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction, L"A target folder cannot be written: no retry");
      return false;
    }
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction, L"Need user confirm whether retry");
    WCHAR wszText[kMessageChars] = {};
    BuildRetryMessage(hModule, args.wszProductName, wszText);
    // A silent host may pass a window that is no longer there; the box then
    // stands alone rather than fail.
    HWND hwndBoxOwner = IsWindow(hwndOwner) ? hwndOwner : nullptr;
    if (MessageBoxW(hwndBoxOwner, wszText, args.wszProductName, MB_RETRYCANCEL | MB_ICONWARNING) != IDRETRY) {
      return false;
    }
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction, L"Retry to %ls", args.bInstall ? L"install" : L"uninstall");
    return true;
  };

  HRESULT hResult = IsAmd64Platform(&bIsAmd64);
  if (FAILED(hResult)) {
    zimo::Fail(pszFunction, L"IsAmd64Platform", hResult);
    CleanupFiles(args.wszCspName, args.wszManagerPath, bIsAmd64);
    return hResult;
  }
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction, L"Is AMD64 platform: %d", bIsAmd64);
  // The path the delegation client trusted before, for a rollback to put
  // back: none on a first install, which leaves none behind.
  WCHAR wszRecordedPath[kInstallerPathChars] = {};
  const HRESULT hRecorded = ReadRecordedManagerPath(bIsAmd64, wszRecordedPath, kInstallerPathChars);
  const BOOL bWasRunning = IsManagerRunning(args.wszProductId);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction, L"Manager %ls running", bWasRunning ? L"is" : L"is not");
  // A file open without sharing cannot even be read for its backup: worth a
  // retry as well, and nothing has been touched yet.
  do {
    hResult = BackupFiles(args.wszCspName, args.wszManagerPath, bIsAmd64);
  } while (FAILED(hResult) && userRetries(hResult));
  if (FAILED(hResult)) {
    zimo::Fail(pszFunction, L"BackupFiles", hResult);
  } else {
    zimo::Pass(pszFunction, L"BackupFiles");
    do {
      hResult = StopReplaceAndStart(pszFunction, args, bIsAmd64, bWasRunning);
    } while (FAILED(hResult) && userRetries(hResult));
    if (FAILED(hResult)) {
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction, L"Failed to %ls. Roll back",
                     args.bInstall ? L"install" : L"uninstall");
      RollbackFiles(args.wszCspName, args.wszManagerPath, bIsAmd64, args.bInstall);
      if (args.bInstall && SUCCEEDED(hRecorded)) {
        RecordManagerPath(hRecorded == S_OK ? wszRecordedPath : nullptr, bIsAmd64);
      }
      if (bWasRunning && !IsManagerRunning(args.wszProductId)) {
        ClearManagerExitRequest(args.wszProductId);
        LaunchManager(args.wszManagerPath);
      }
    }
  }
  CleanupFiles(args.wszCspName, args.wszManagerPath, bIsAmd64);
  return hResult;
}

}  // namespace zimo::installer
