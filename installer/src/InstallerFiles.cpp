// Backup, replacement, cleanup and rollback of the installed files.
#include <zimo/CSPTrace.h>
#include <zimo/CSPUtil.h>
#include <zimo/installer/InstallerFiles.h>

#include <aclapi.h>
#include <sddl.h>

#include <cstdarg>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <type_traits>
#include <vector>

namespace zimo::installer {

namespace {

constexpr wchar_t kBackupSuffix[] = L".backup";
constexpr wchar_t kReadySuffix[] = L".ready";
// The longest suffix a live name gets.
constexpr size_t kLongestSuffixChars = 7;

// A live file with its backup and staged names.
struct SFileNames {
  WCHAR wszLive[kInstallerPathChars] = {};
  WCHAR wszBackup[kInstallerPathChars] = {};
  WCHAR wszReady[kInstallerPathChars] = {};
};

// The system-directory files of one pass.
struct SSystemFiles {
  SFileNames csp;
  SFileNames shell;
};

HRESULT FormatPath(WCHAR* pwszDest, const WCHAR* pwszFormat, ...) {
  va_list args;
  va_start(args, pwszFormat);
  const int n = vswprintf(pwszDest, kInstallerPathChars, pwszFormat, args);
  va_end(args);
  if (n < 0 || static_cast<size_t>(n) >= kInstallerPathChars) {
    pwszDest[0] = L'\0';
    return kPathTooLong;
  }
  return S_OK;
}

HRESULT BuildNames(SFileNames* pNames) {
  HRESULT hResult = FormatPath(pNames->wszBackup, L"%ls%ls", pNames->wszLive, kBackupSuffix);
  if (SUCCEEDED(hResult)) hResult = FormatPath(pNames->wszReady, L"%ls%ls", pNames->wszLive, kReadySuffix);
  return hResult;
}

HRESULT BuildManagerNames(const WCHAR* pwszManagerPath, SFileNames* pNames) {
  HRESULT hResult = FormatPath(pNames->wszLive, L"%ls", pwszManagerPath);
  return SUCCEEDED(hResult) ? BuildNames(pNames) : hResult;
}

// Built in the pass's own view: the same names reach the 32-bit folder with
// redirection on and the 64-bit one with it off.
HRESULT BuildSystemNames(const WCHAR* pwszCspName, SSystemFiles* pFiles) {
  WCHAR wszWindows[kInstallerPathChars] = {};
  const UINT cch = GetWindowsDirectoryW(wszWindows, kInstallerPathChars);
  if (cch == 0) return CSPFoldLastError();
  if (cch >= kInstallerPathChars) return kPathTooLong;
  HRESULT hResult = FormatPath(pFiles->csp.wszLive, L"%ls\\System32\\%ls.dll", wszWindows, pwszCspName);
  if (SUCCEEDED(hResult)) {
    hResult = FormatPath(pFiles->shell.wszLive, L"%ls\\System32\\%ls.S.dll", wszWindows, pwszCspName);
  }
  if (SUCCEEDED(hResult)) hResult = BuildNames(&pFiles->csp);
  if (SUCCEEDED(hResult)) hResult = BuildNames(&pFiles->shell);
  return hResult;
}

bool Exists(const WCHAR* pwszPath) {
  const DWORD dwAttributes = GetFileAttributesW(pwszPath);
  return dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// File-system redirection turned off for one x64 pass, and on again however
// the pass ends.
class CRedirectionOff {
 public:
  CRedirectionOff() = default;
  ~CRedirectionOff() {
    if (m_bDisabled) Wow64RevertWow64FsRedirection(m_pvOldValue);
  }
  CRedirectionOff(const CRedirectionOff&) = delete;
  CRedirectionOff& operator=(const CRedirectionOff&) = delete;

  HRESULT Disable() {
    static constexpr wchar_t kFn[] = L"DisableWow64Redirection";
    BOOL bWow64 = FALSE;
    if (!IsWow64Process(GetCurrentProcess(), &bWow64) || !bWow64) return S_OK;
    if (!Wow64DisableWow64FsRedirection(&m_pvOldValue)) {
      return zimo::Fail(kFn, L"Wow64DisableWow64FsRedirection", CSPFoldLastError());
    }
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Wow64 old value: %p", m_pvOldValue);
    m_bDisabled = true;
    return S_OK;
  }

 private:
  PVOID m_pvOldValue = nullptr;
  bool m_bDisabled = false;
};

enum class EPassFailure { Stop, GoOn };

// Runs fnPass once in the plug-in's own view and, on 64-bit Windows, once
// more with redirection off. Stop: the first failing pass ends the step with
// its code. GoOn: every pass runs and the first failure is the result.
template <typename TPass>
HRESULT ForEachPass(const wchar_t* pszFunction, const wchar_t* pszVerb, const WCHAR* pwszCspName, BOOL bIsAmd64,
                    EPassFailure eFailure, TPass&& fnPass) {
  HRESULT hFirst = S_OK;
  for (int nPass = 0; nPass < (bIsAmd64 ? 2 : 1); ++nPass) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction, L"%ls %ls files", pszVerb, nPass == 0 ? L"x86" : L"x64");
    CRedirectionOff redirection;
    HRESULT hResult = nPass == 0 ? S_OK : redirection.Disable();
    if (FAILED(hResult)) return zimo::Fail(pszFunction, L"DisableWow64Redirection", hResult);
    SSystemFiles files;
    hResult = BuildSystemNames(pwszCspName, &files);
    if (FAILED(hResult)) return zimo::Fail(pszFunction, L"Build system file names", hResult);
    if (nPass == 0) {
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction, L"CSP path name: %ls", files.csp.wszLive);
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction, L"CSP shell path name: %ls", files.shell.wszLive);
    }
    hResult = fnPass(files);
    if (FAILED(hResult)) {
      if (eFailure == EPassFailure::Stop) return hResult;
      if (SUCCEEDED(hFirst)) hFirst = hResult;
    }
  }
  return hFirst;
}

// Replaces a stale backup by a copy of the live file. Without a live file
// the old backup stays: it may be all that is left of an earlier version.
HRESULT BackUp(const wchar_t* pszFunction, const SFileNames& names, const wchar_t* pszDeleteStep,
               const wchar_t* pszCopyStep) {
  if (!Exists(names.wszLive)) return S_OK;
  if (Exists(names.wszBackup) && !DeleteFileW(names.wszBackup)) {
    return zimo::Fail(pszFunction, pszDeleteStep, CSPFoldLastError());
  }
  if (!CopyFileW(names.wszLive, names.wszBackup, FALSE)) {
    return zimo::Fail(pszFunction, pszCopyStep, CSPFoldLastError());
  }
  zimo::Pass(pszFunction, pszCopyStep);
  return S_OK;
}

// Copies a staged library in; a live one that is loaded somewhere is moved
// aside first.
HRESULT PutLibraryInPlace(const wchar_t* pszFunction, const SFileNames& names, const wchar_t* pszStep) {
  if (CopyFileW(names.wszReady, names.wszLive, FALSE)) {
    zimo::Pass(pszFunction, pszStep);
    return S_OK;
  }
  const DWORD dwError = GetLastError();
  if (dwError != ERROR_SHARING_VIOLATION && dwError != ERROR_ACCESS_DENIED) {
    return zimo::Fail(pszFunction, pszStep, CSPFoldStatus(dwError));
  }
  const HRESULT hResult = ForceDeleteFile(names.wszLive);
  if (FAILED(hResult)) return zimo::Fail(pszFunction, L"ForceDeleteFile", hResult);
  if (!CopyFileW(names.wszReady, names.wszLive, FALSE)) return zimo::Fail(pszFunction, pszStep, CSPFoldLastError());
  zimo::Pass(pszFunction, pszStep);
  return S_OK;
}

void DeleteTraced(const wchar_t* pszFunction, const WCHAR* pwszPath, const wchar_t* pszWhat) {
  if (!Exists(pwszPath)) return;
  const BOOL bDeleted = DeleteFileW(pwszPath);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction, L"DeleteFile (%ls) return: %d (%d)", pszWhat, bDeleted,
                 bDeleted ? 0 : static_cast<int>(GetLastError()));
}

// Copies a backup back; false when the copy failed or there is no backup.
bool Restore(const wchar_t* pszFunction, const SFileNames& names, const wchar_t* pszWhat) {
  if (!Exists(names.wszBackup)) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction, L"%ls backup file doesn't exist. Skip", pszWhat);
    return false;
  }
  const BOOL bCopied = CopyFileW(names.wszBackup, names.wszLive, FALSE);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction, L"CopyFile (%ls) return: %d (%d)", pszWhat, bCopied,
                 bCopied ? 0 : static_cast<int>(GetLastError()));
  return bCopied != FALSE;
}

bool IsNameCharacter(WCHAR wch) { return wch >= 0x20 && wcschr(L"\\/:*?\"<>|", wch) == nullptr; }

// Only SYSTEM and the administrators may touch the pending folder or what
// lies in it; nothing is inherited from the Windows directory, so no
// grant there reaches in.
constexpr wchar_t kPendingFolderSddl[] = L"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

struct CLocalFree {
  void operator()(void* p) const { LocalFree(p); }
};

// The pending folder, made with its own DACL or, when it is there already,
// given that DACL again: a folder somebody else made first must not keep
// his rights. A link or a file in its place is refused, as a link would
// carry the moved file, and the restart's deletion, wherever it pointed.
HRESULT PreparePendingFolder(const WCHAR* pwszFolder) {
  static constexpr wchar_t kFn[] = L"PreparePendingFolder";
  PSECURITY_DESCRIPTOR pSecurity = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPendingFolderSddl, SDDL_REVISION_1, &pSecurity,
                                                           nullptr)) {
    return zimo::Fail(kFn, L"Build security descriptor", CSPFoldLastError());
  }
  const std::unique_ptr<void, CLocalFree> security(pSecurity);
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), pSecurity, FALSE};
  if (CreateDirectoryW(pwszFolder, &attributes)) {
    zimo::Pass(kFn, L"CreateDirectory");
    return S_OK;
  }
  const DWORD dwError = GetLastError();
  if (dwError != ERROR_ALREADY_EXISTS) return zimo::Fail(kFn, L"CreateDirectory", CSPFoldStatus(dwError));
  const DWORD dwAttributes = GetFileAttributesW(pwszFolder);
  if (dwAttributes == INVALID_FILE_ATTRIBUTES) return zimo::Fail(kFn, L"GetFileAttributes", CSPFoldLastError());
  if ((dwAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || (dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return zimo::Fail(kFn, L"Check folder", HRESULT_FROM_WIN32(ERROR_DIRECTORY));
  }
  BOOL bPresent = FALSE, bDefaulted = FALSE;
  PACL pDacl = nullptr;
  PSID pOwner = nullptr;
  if (!GetSecurityDescriptorDacl(pSecurity, &bPresent, &pDacl, &bDefaulted) ||
      !GetSecurityDescriptorOwner(pSecurity, &pOwner, &bDefaulted)) {
    return zimo::Fail(kFn, L"Read security descriptor", CSPFoldLastError());
  }
  const DWORD dwStatus = SetNamedSecurityInfoW(const_cast<WCHAR*>(pwszFolder), SE_FILE_OBJECT,
                                               OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                                   PROTECTED_DACL_SECURITY_INFORMATION,
                                               pOwner, nullptr, pDacl, nullptr);
  if (dwStatus != ERROR_SUCCESS) return zimo::Fail(kFn, L"SetNamedSecurityInfo", CSPFoldStatus(dwStatus));
  zimo::Pass(kFn, L"SetNamedSecurityInfo");
  return S_OK;
}

// Whether a new file can be made in the folder of pwszPath (made and
// deleted again at once).
bool FolderAcceptsFiles(const WCHAR* pwszPath) {
  WCHAR wszFolder[kInstallerPathChars] = {};
  if (FAILED(FormatPath(wszFolder, L"%ls", pwszPath))) return false;
  WCHAR* pwszSlash = wcsrchr(wszFolder, L'\\');
  if (pwszSlash == nullptr) return false;
  *pwszSlash = L'\0';
  WCHAR wszProbe[kInstallerPathChars] = {};
  if (GetTempFileNameW(wszFolder, L"zpr", 0, wszProbe) == 0) {
    const DWORD dwError = GetLastError();
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, L"FolderAcceptsFiles", L"%ls: %d", wszFolder, static_cast<int>(dwError));
    return dwError != ERROR_ACCESS_DENIED;
  }
  DeleteFileW(wszProbe);
  return true;
}

struct CRegKeyCloser {
  void operator()(HKEY hKey) const { RegCloseKey(hKey); }
};

// Whether the restart is to delete pwszPath: a pair in the session
// manager's list of restart operations whose source is the path (in the
// "\??\" form MoveFileEx records) and whose target is empty.
bool IsMarkedForDeletion(const WCHAR* pwszPath) {
  HKEY hKey = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0, KEY_QUERY_VALUE,
                    &hKey) != ERROR_SUCCESS) {
    return false;
  }
  const std::unique_ptr<std::remove_pointer_t<HKEY>, CRegKeyCloser> key(hKey);
  std::vector<WCHAR> value;
  LSTATUS lStatus = ERROR_MORE_DATA;
  // The list may grow between the two reads.
  for (int nTry = 0; nTry < 3 && lStatus == ERROR_MORE_DATA; ++nTry) {
    DWORD cb = 0;
    lStatus = RegQueryValueExW(hKey, L"PendingFileRenameOperations", nullptr, nullptr, nullptr, &cb);
    if (lStatus != ERROR_SUCCESS) return false;
    value.assign(cb / sizeof(WCHAR) + 2, L'\0');
    cb = static_cast<DWORD>((value.size() - 2) * sizeof(WCHAR));
    lStatus = RegQueryValueExW(hKey, L"PendingFileRenameOperations", nullptr, nullptr,
                               reinterpret_cast<BYTE*>(value.data()), &cb);
    if (lStatus == ERROR_SUCCESS) value.resize(cb / sizeof(WCHAR));
  }
  if (lStatus != ERROR_SUCCESS) return false;
  // Two terminators past the end, whatever the value held.
  value.push_back(L'\0');
  value.push_back(L'\0');
  WCHAR wszSource[kInstallerPathChars + 4] = {};
  swprintf(wszSource, kInstallerPathChars + 4, L"\\??\\%ls", pwszPath);
  const WCHAR* const pwEnd = value.data() + value.size() - 2;
  for (const WCHAR* p = value.data(); p < pwEnd;) {
    const WCHAR* pwTarget = p + wcslen(p) + 1;
    if (pwTarget > pwEnd) break;
    if (*pwTarget == L'\0' && CompareStringOrdinal(p, -1, wszSource, -1, TRUE) == CSTR_EQUAL) return true;
    p = pwTarget + wcslen(pwTarget) + 1;
  }
  return false;
}

}  // namespace

bool IsValidCspName(const WCHAR* pwszCspName) {
  if (pwszCspName == nullptr || pwszCspName[0] == L'\0') return false;
  if (wcsstr(pwszCspName, L"..") != nullptr) return false;
  for (const WCHAR* p = pwszCspName; *p != L'\0'; ++p) {
    if (!IsNameCharacter(*p)) return false;
  }
  return true;
}

bool IsValidManagerPath(const WCHAR* pwszManagerPath) {
  if (pwszManagerPath == nullptr) return false;
  const size_t cch = wcsnlen(pwszManagerPath, kInstallerPathChars);
  if (cch + kLongestSuffixChars >= kInstallerPathChars) return false;
  // A drive ("C:\") or a share ("\\server\share\").
  const WCHAR* pwszRest = nullptr;
  if (cch > 3 && iswalpha(pwszManagerPath[0]) && pwszManagerPath[1] == L':' && pwszManagerPath[2] == L'\\') {
    pwszRest = pwszManagerPath + 3;
  } else if (cch > 2 && pwszManagerPath[0] == L'\\' && pwszManagerPath[1] == L'\\' && pwszManagerPath[2] != L'?' &&
             pwszManagerPath[2] != L'.') {
    pwszRest = pwszManagerPath + 2;
  } else {
    return false;
  }
  // Every component a plain name: no empty, "." or ".." ones, no stray
  // separator or wildcard, and a file name at the end.
  const WCHAR* pwszComponent = pwszRest;
  for (const WCHAR* p = pwszRest;; ++p) {
    if (*p == L'\\' || *p == L'\0') {
      const size_t cchComponent = static_cast<size_t>(p - pwszComponent);
      if (cchComponent == 0) return false;
      if (wcsncmp(pwszComponent, L".", cchComponent) == 0 || wcsncmp(pwszComponent, L"..", cchComponent) == 0) {
        return false;
      }
      if (*p == L'\0') return true;
      pwszComponent = p + 1;
    } else if (!IsNameCharacter(*p)) {
      return false;
    }
  }
}

HRESULT IsAmd64Platform(BOOL* pbIsAmd64) {
  static constexpr wchar_t kFn[] = L"IsAmd64Platform";
  CSPTraceHelper scope(kFn);
  *pbIsAmd64 = FALSE;
  const BOOL bReturn = IsWow64Process(GetCurrentProcess(), pbIsAmd64);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"IsWow64Process return: %d (%d)", bReturn,
                 bReturn ? 0 : static_cast<int>(GetLastError()));
  if (!bReturn) *pbIsAmd64 = FALSE;
  return S_OK;
}

HRESULT BackupFiles(const WCHAR* pwszCspName, const WCHAR* pwszManagerPath, BOOL bIsAmd64) {
  static constexpr wchar_t kFn[] = L"BackupFiles";
  CSPTraceHelper scope(kFn);
  SFileNames manager;
  HRESULT hResult = BuildManagerNames(pwszManagerPath, &manager);
  if (FAILED(hResult)) return zimo::Fail(kFn, L"Build manager file names", hResult);
  hResult = BackUp(kFn, manager, L"DeleteFile (manager)", L"CopyFile (manager)");
  if (FAILED(hResult)) return hResult;
  return ForEachPass(kFn, L"Backing up", pwszCspName, bIsAmd64, EPassFailure::Stop, [](const SSystemFiles& files) {
    HRESULT hPass = BackUp(kFn, files.csp, L"DeleteFile (CSP)", L"CopyFile (CSP)");
    if (SUCCEEDED(hPass)) hPass = BackUp(kFn, files.shell, L"DeleteFile (Corvane)", L"CopyFile (Corvane)");
    return hPass;
  });
}

HRESULT PendingDeleteFolder(WCHAR* pwszFolder) {
  WCHAR wszWindows[kInstallerPathChars] = {};
  const UINT cch = GetWindowsDirectoryW(wszWindows, kInstallerPathChars);
  if (cch == 0) return CSPFoldLastError();
  if (cch >= kInstallerPathChars) return kPathTooLong;
  return FormatPath(pwszFolder, L"%ls\\%ls", wszWindows, kPendingDeleteFolderName);
}

void RemovePendingDeleteFolder() {
  static constexpr wchar_t kFn[] = L"RemovePendingDeleteFolder";
  CSPTraceHelper scope(kFn);
  WCHAR wszFolder[kInstallerPathChars] = {};
  HRESULT hResult = PendingDeleteFolder(wszFolder);
  if (FAILED(hResult)) {
    zimo::Fail(kFn, L"Build pending folder path", hResult);
    return;
  }
  const DWORD dwAttributes = GetFileAttributesW(wszFolder);
  if (dwAttributes == INVALID_FILE_ATTRIBUTES) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"No pending folder (%u)", static_cast<unsigned>(GetLastError()));
    return;
  }
  if ((dwAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || (dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    zimo::Fail(kFn, L"Check folder", HRESULT_FROM_WIN32(ERROR_DIRECTORY));
    return;
  }
  if (RemoveDirectoryW(wszFolder)) {
    zimo::Pass(kFn, L"RemoveDirectory");
    return;
  }
  const DWORD dwError = GetLastError();
  if (dwError != ERROR_DIR_NOT_EMPTY) {
    zimo::Fail(kFn, L"RemoveDirectory", CSPFoldStatus(dwError));
    return;
  }
  // Libraries in it still wait for the restart: the folder follows them.
  if (!MoveFileExW(wszFolder, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
    zimo::Fail(kFn, L"MoveFileExW delete until reboot", CSPFoldLastError());
    return;
  }
  zimo::Pass(kFn, L"MoveFileExW delete until reboot");
}

HRESULT ForceDeleteFile(const WCHAR* pwszPath) {
  static constexpr wchar_t kFn[] = L"ForceDeleteFile";
  CSPTraceHelper scope(kFn);
  if (DeleteFileW(pwszPath)) return S_OK;
  SYSTEMTIME now{};
  GetLocalTime(&now);
  // Not the temporary folder: an elevated installer's is writable by the
  // same user unelevated, and a link planted there before the restart
  // would have the system delete a file of someone else's choosing.
  WCHAR wszFolder[kInstallerPathChars] = {};
  HRESULT hResult = PendingDeleteFolder(wszFolder);
  if (FAILED(hResult)) return zimo::Fail(kFn, L"Build pending folder path", hResult);
  hResult = PreparePendingFolder(wszFolder);
  if (FAILED(hResult)) return zimo::Fail(kFn, L"PreparePendingFolder", hResult);
  const WCHAR* pwszName = wcsrchr(pwszPath, L'\\');
  pwszName = pwszName == nullptr ? pwszPath : pwszName + 1;
  WCHAR wszTemp[kInstallerPathChars] = {};
  hResult = FormatPath(wszTemp, L"%ls\\%ls.%04d%02d%02d%02d%02d%02d%03d.tmp", wszFolder, pwszName, now.wYear,
                       now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
  if (FAILED(hResult)) return zimo::Fail(kFn, L"Build temp file path", hResult);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Temp file path: %ls", wszTemp);
  const BOOL bDeleted = DeleteFileW(wszTemp);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"DeleteFileW return %d", bDeleted);
  // A rename on the same volume: a library that is loaded cannot be copied
  // away and deleted, only renamed.
  if (!MoveFileExW(pwszPath, wszTemp, 0)) {
    return zimo::Fail(kFn, L"MoveFileExW rename", CSPFoldLastError());
  }
  zimo::Pass(kFn, L"MoveFileExW rename");
  if (!MoveFileExW(wszTemp, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
    return zimo::Fail(kFn, L"MoveFileExW delete until reboot", CSPFoldLastError());
  }
  zimo::Pass(kFn, L"MoveFileExW delete until reboot");
  // The restart works through its list in order: a folder an uninstall
  // marked before would come before this file and stay. Marked once more,
  // it comes after.
  if (IsMarkedForDeletion(wszFolder)) {
    if (MoveFileExW(wszFolder, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
      zimo::Pass(kFn, L"MoveFileExW delete folder until reboot");
    } else {
      zimo::Fail(kFn, L"MoveFileExW delete folder until reboot", CSPFoldLastError());
    }
  }
  return S_OK;
}

HRESULT DeleteOldFiles(const WCHAR* pwszCspName, const WCHAR* pwszManagerPath, BOOL bIsAmd64) {
  static constexpr wchar_t kFn[] = L"DeleteOldFiles";
  CSPTraceHelper scope(kFn);
  SFileNames manager;
  HRESULT hResult = BuildManagerNames(pwszManagerPath, &manager);
  if (FAILED(hResult)) return zimo::Fail(kFn, L"Build manager file names", hResult);
  if (Exists(manager.wszLive) && !DeleteFileW(manager.wszLive)) {
    return zimo::Fail(kFn, L"DeleteFile (manager)", CSPFoldLastError());
  }
  return ForEachPass(kFn, L"Deleting", pwszCspName, bIsAmd64, EPassFailure::Stop, [](const SSystemFiles& files) {
    for (const SFileNames* pNames : {&files.csp, &files.shell}) {
      if (!Exists(pNames->wszLive)) continue;
      const HRESULT hPass = ForceDeleteFile(pNames->wszLive);
      if (FAILED(hPass)) return zimo::Fail(kFn, L"ForceDeleteFile", hPass);
    }
    return S_OK;
  });
}

HRESULT ReplaceFiles(const WCHAR* pwszCspName, const WCHAR* pwszManagerPath, BOOL bIsAmd64) {
  static constexpr wchar_t kFn[] = L"ReplaceFiles";
  CSPTraceHelper scope(kFn);
  SFileNames manager;
  HRESULT hResult = BuildManagerNames(pwszManagerPath, &manager);
  if (FAILED(hResult)) return zimo::Fail(kFn, L"Build manager file names", hResult);
  if (!CopyFileW(manager.wszReady, manager.wszLive, FALSE)) {
    return zimo::Fail(kFn, L"CopyFile (manager)", CSPFoldLastError());
  }
  zimo::Pass(kFn, L"CopyFile (manager)");
  // A staged shell is put in place like the library; without one the host
  // places the shell itself once Install has returned.
  return ForEachPass(kFn, L"Replacing", pwszCspName, bIsAmd64, EPassFailure::Stop, [](const SSystemFiles& files) {
    HRESULT hPass = PutLibraryInPlace(kFn, files.csp, L"CopyFileW (CSP)");
    if (SUCCEEDED(hPass) && Exists(files.shell.wszReady)) hPass = PutLibraryInPlace(kFn, files.shell, L"CopyFileW (Corvane)");
    return hPass;
  });
}

HRESULT CleanupFiles(const WCHAR* pwszCspName, const WCHAR* pwszManagerPath, BOOL bIsAmd64) {
  static constexpr wchar_t kFn[] = L"CleanupFiles";
  CSPTraceHelper scope(kFn);
  // Only names that are safe to build: the cleanup also runs for a call
  // whose arguments were refused.
  SFileNames manager;
  if (IsValidManagerPath(pwszManagerPath) && SUCCEEDED(BuildManagerNames(pwszManagerPath, &manager))) {
    DeleteTraced(kFn, manager.wszBackup, L"manager backup");
    DeleteTraced(kFn, manager.wszReady, L"manager ready");
  }
  if (!IsValidCspName(pwszCspName)) return S_OK;
  const HRESULT hResult =
      ForEachPass(kFn, L"Cleanup", pwszCspName, bIsAmd64, EPassFailure::GoOn, [](const SSystemFiles& files) {
        DeleteTraced(kFn, files.csp.wszBackup, L"CSP backup");
        DeleteTraced(kFn, files.shell.wszBackup, L"Corvane backup");
        DeleteTraced(kFn, files.csp.wszReady, L"CSP ready");
        DeleteTraced(kFn, files.shell.wszReady, L"Corvane ready");
        return S_OK;
      });
  return hResult;
}

HRESULT RollbackFiles(const WCHAR* pwszCspName, const WCHAR* pwszManagerPath, BOOL bIsAmd64, bool bRemoveNew) {
  static constexpr wchar_t kFn[] = L"RollbackFiles";
  CSPTraceHelper scope(kFn);
  HRESULT hResult = S_OK;
  SFileNames manager;
  if (FAILED(BuildManagerNames(pwszManagerPath, &manager))) {
    hResult = E_FAIL;
  } else if (bRemoveNew && !Exists(manager.wszBackup)) {
    // Never started from the new file: the manager is started only once
    // every file is in place.
    DeleteTraced(kFn, manager.wszLive, L"new manager");
    if (Exists(manager.wszLive)) hResult = E_FAIL;
  } else if (!Restore(kFn, manager, L"manager")) {
    hResult = E_FAIL;
  }
  const HRESULT hPasses = ForEachPass(
      kFn, L"Rollback", pwszCspName, bIsAmd64, EPassFailure::GoOn, [bRemoveNew](const SSystemFiles& files) {
        HRESULT hPass = S_OK;
        if (bRemoveNew) {
          for (const SFileNames* pNames : {&files.csp, &files.shell}) {
            if (Exists(pNames->wszBackup) || !Exists(pNames->wszLive)) continue;
            // A program may have loaded it already: then it goes at the
            // restart, as an old one would.
            if (FAILED(ForceDeleteFile(pNames->wszLive))) hPass = E_FAIL;
          }
        }
        if ((!bRemoveNew || Exists(files.csp.wszBackup)) && !Restore(kFn, files.csp, L"CSP")) hPass = E_FAIL;
        // A shell without a backup is one this install put there first.
        if (Exists(files.shell.wszBackup) && !Restore(kFn, files.shell, L"Corvane")) hPass = E_FAIL;
        return hPass;
      });
  if (FAILED(hPasses)) hResult = hPasses == E_FAIL ? E_FAIL : hPasses;
  if (FAILED(hResult)) return zimo::Fail(kFn, L"Check error code", hResult);
  zimo::Pass(kFn, L"Check error code");
  return S_OK;
}

bool TargetFoldersAcceptFiles(const WCHAR* pwszCspName, const WCHAR* pwszManagerPath, BOOL bIsAmd64) {
  static constexpr wchar_t kFn[] = L"TargetFoldersAcceptFiles";
  if (!FolderAcceptsFiles(pwszManagerPath)) return false;
  const HRESULT hResult =
      ForEachPass(kFn, L"Probing", pwszCspName, bIsAmd64, EPassFailure::Stop, [](const SSystemFiles& files) {
        return FolderAcceptsFiles(files.csp.wszLive) ? S_OK : HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
      });
  return hResult != HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
}

}  // namespace zimo::installer
