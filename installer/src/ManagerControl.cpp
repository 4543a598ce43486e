// Detecting, stopping and starting the tray manager.
#include <zimo/installer/ManagerControl.h>

#include <zimo/CSPConfiguration.h>
#include <zimo/CSPDeviceLock.h>
#include <zimo/CSPTrace.h>
#include <zimo/CSPUtil.h>

#include <tlhelp32.h>
#include <wtsapi32.h>

#include <array>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

namespace zimo::installer {

const wchar_t kManagerExitEventGuid[] = L"{E949A7DC-8FB3-409B-A9BE-10EA2D711A56}";

namespace {

// The manager's instance event carries the GUID of the provider's popup
// mutex (the two never share a name: the prefixes differ).
constexpr const wchar_t* kManagerInstanceEventGuid = CSP_POPUP_MUTEX_GUID;

constexpr size_t kMaxExplorers = 8;
constexpr DWORD kInputIdleWaitMs = 3000;
constexpr DWORD kExitGraceMs = 1000;
constexpr DWORD kTerminateWaitMs = 5000;
// How long the managers at the installed path have to quit on request
// before they are ended: the delete step's own retries last as long.
constexpr DWORD kManagerExitWaitMs = 10000;

struct CHandleCloser {
  void operator()(HANDLE h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using CHandle = std::unique_ptr<void, CHandleCloser>;

struct CWtsFree {
  void operator()(LPWSTR p) const { WTSFreeMemory(p); }
};
using CWtsString = std::unique_ptr<WCHAR, CWtsFree>;

bool PathsEqual(const WCHAR* pwszA, const WCHAR* pwszB) {
  return CompareStringOrdinal(pwszA, -1, pwszB, -1, TRUE) == CSTR_EQUAL;
}

// A process's token (dwProcessId 0: this process's own), or null.
CHandle OpenTokenOf(DWORD dwProcessId, DWORD dwAccess) {
  HANDLE hToken = nullptr;
  if (dwProcessId == 0) {
    if (!OpenProcessToken(GetCurrentProcess(), dwAccess, &hToken)) return nullptr;
    return CHandle(hToken);
  }
  CHandle process(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, dwProcessId));
  if (process == nullptr || !OpenProcessToken(process.get(), dwAccess, &hToken)) return nullptr;
  return CHandle(hToken);
}

// The user of a token, in a buffer of the caller's.
class CTokenUser {
 public:
  bool Read(HANDLE hToken) {
    DWORD cb = 0;
    return hToken != nullptr &&
           GetTokenInformation(hToken, TokenUser, m_buffer.data(), static_cast<DWORD>(m_buffer.size()), &cb) != FALSE;
  }
  PSID Sid() { return reinterpret_cast<TOKEN_USER*>(m_buffer.data())->User.Sid; }
  // The account's domain and name, 64 units each.
  bool LookUp(WCHAR* pwszDomain, WCHAR* pwszName) {
    DWORD cchName = 64, cchDomain = 64;
    SID_NAME_USE eUse{};
    return LookupAccountSidW(nullptr, Sid(), pwszName, &cchName, pwszDomain, &cchDomain, &eUse) != FALSE;
  }

 private:
  std::array<BYTE, 256> m_buffer{};
};

// Whether this process runs as the account that owns process dwProcessId.
bool RunsAsOwnerOf(DWORD dwProcessId) {
  CTokenUser other, own;
  return other.Read(OpenTokenOf(dwProcessId, TOKEN_QUERY).get()) && own.Read(OpenTokenOf(0, TOKEN_QUERY).get()) &&
         EqualSid(other.Sid(), own.Sid());
}

// Whether this process runs as domain\user.
bool RunsAs(const WCHAR* pwszDomain, const WCHAR* pwszUser) {
  CTokenUser own;
  WCHAR wszName[64] = {}, wszDomain[64] = {};
  return own.Read(OpenTokenOf(0, TOKEN_QUERY).get()) && own.LookUp(wszDomain, wszName) &&
         PathsEqual(wszName, pwszUser) && PathsEqual(wszDomain, pwszDomain);
}

// The started manager's process: waited for until it takes input (at most
// a few seconds), then let go.
void WaitUntilIdle(const wchar_t* pszFunction, const PROCESS_INFORMATION& pi) {
  CHandle thread(pi.hThread), process(pi.hProcess);
  const DWORD dwWait = WaitForInputIdle(pi.hProcess, kInputIdleWaitMs);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction, L"WaitForInputIdle return: %d", static_cast<int>(dwWait));
}

HRESULT StartAsCurrentProcess(const WCHAR* pwszManagerPath) {
  static constexpr wchar_t kFn[] = L"CreateProcessAsCurrentProcess";
  CSPTraceHelper scope(kFn);
  WCHAR wszCommand[MAX_PATH + 3] = {};
  swprintf(wszCommand, MAX_PATH + 3, L"\"%ls\"", pwszManagerPath);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, wszCommand, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return zimo::Fail(kFn, L"CreateProcess", CSPFoldLastError());
  }
  zimo::Pass(kFn, L"CreateProcess");
  WaitUntilIdle(kFn, pi);
  return S_OK;
}

// Whether a token is elevated. A token whose standing cannot be read counts
// as elevated: the manager is never started with one that might be.
bool IsElevated(HANDLE hToken) {
  TOKEN_ELEVATION elevation{};
  DWORD cb = 0;
  if (hToken == nullptr ||
      !GetTokenInformation(hToken, TokenElevation, &elevation, sizeof(elevation), &cb)) {
    return true;
  }
  return elevation.TokenIsElevated != 0;
}

// A primary token of hToken's user that is not elevated: a copy of hToken
// itself, or of its linked token when hToken is the elevated half of an
// administrator's logon (usable only where the platform hands the linked
// token out at a level that can start a process). Null when there is none.
CHandle NonElevatedPrimaryToken(HANDLE hToken) {
  static constexpr wchar_t kFn[] = L"NonElevatedPrimaryToken";
  HANDLE hSource = hToken;
  CHandle linked;
  if (IsElevated(hToken)) {
    TOKEN_LINKED_TOKEN link{};
    DWORD cb = 0;
    if (hToken == nullptr || !GetTokenInformation(hToken, TokenLinkedToken, &link, sizeof(link), &cb)) {
      zimo::Fail(kFn, L"GetTokenInformation (linked token)", CSPFoldLastError());
      return nullptr;
    }
    linked.reset(link.LinkedToken);
    if (IsElevated(linked.get())) {
      zimo::Fail(kFn, L"Check linked token", E_ACCESSDENIED);
      return nullptr;
    }
    hSource = linked.get();
  }
  HANDLE hPrimary = nullptr;
  if (!DuplicateTokenEx(hSource, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary, &hPrimary)) {
    zimo::Fail(kFn, L"DuplicateTokenEx", CSPFoldLastError());
    return nullptr;
  }
  return CHandle(hPrimary);
}

// Starts the manager with a token of the installer's own user that is not
// elevated, for when the shell's token could not serve. An installer that
// is not elevated starts it as its own child; an elevated one only with its
// linked token. Without one: kManagerLeftForLogon, as the tray manager and
// its loopback server must never run elevated, where processes of lower
// integrity reach them.
HRESULT StartAsOwnUserUnelevated(const WCHAR* pwszManagerPath) {
  static constexpr wchar_t kFn[] = L"StartAsOwnUserUnelevated";
  CSPTraceHelper scope(kFn);
  CHandle own = OpenTokenOf(0, TOKEN_QUERY | TOKEN_DUPLICATE);
  if (own != nullptr && !IsElevated(own.get())) return StartAsCurrentProcess(pwszManagerPath);
  CHandle primary = NonElevatedPrimaryToken(own.get());
  if (primary == nullptr) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"The manager starts at the user's next logon");
    return kManagerLeftForLogon;
  }
  WCHAR wszCommand[MAX_PATH + 3] = {};
  swprintf(wszCommand, MAX_PATH + 3, L"\"%ls\"", pwszManagerPath);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessAsUserW(primary.get(), nullptr, wszCommand, nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS, nullptr,
                            nullptr, &si, &pi)) {
    zimo::Fail(kFn, L"CreateProcessAsUser", CSPFoldLastError());
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"The manager starts at the user's next logon");
    return kManagerLeftForLogon;
  }
  zimo::Pass(kFn, L"CreateProcessAsUser");
  WaitUntilIdle(kFn, pi);
  return S_OK;
}

// Starts the manager with the token of the given desktop shell process (its
// unelevated half, should the shell itself run elevated). The
// secondary-logon service this relies on is used as the machine has it:
// never enabled here.
HRESULT StartAsLogonUser(DWORD dwExplorerId, const WCHAR* pwszManagerPath) {
  static constexpr wchar_t kFn[] = L"CreateProcessAsLogonUser";
  CSPTraceHelper scope(kFn);
  CHandle token = OpenTokenOf(dwExplorerId, TOKEN_QUERY | TOKEN_DUPLICATE);
  if (token == nullptr) return zimo::Fail(kFn, L"OpenProcessToken", CSPFoldLastError());
  CHandle primary = NonElevatedPrimaryToken(token.get());
  if (primary == nullptr) return zimo::Fail(kFn, L"NonElevatedPrimaryToken", E_ACCESSDENIED);
  const HANDLE hPrimary = primary.get();
  WCHAR wszCommand[MAX_PATH + 3] = {};
  swprintf(wszCommand, MAX_PATH + 3, L"\"%ls\"", pwszManagerPath);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessWithTokenW(hPrimary, LOGON_WITH_PROFILE, nullptr, wszCommand, NORMAL_PRIORITY_CLASS, nullptr,
                               nullptr, &si, &pi)) {
    return zimo::Fail(kFn, L"CreateProcessWithToken", CSPFoldLastError());
  }
  zimo::Pass(kFn, L"CreateProcessWithToken");
  WaitUntilIdle(kFn, pi);
  return S_OK;
}

// The desktop shell's image as the platform names running images: the
// device of the Windows directory's drive, the rest of that directory, then
// "\explorer.exe".
HRESULT BuildExplorerImagePath(WCHAR* pwszPath, size_t cchPath) {
  WCHAR wszWindows[MAX_PATH] = {};
  const UINT cch = GetWindowsDirectoryW(wszWindows, MAX_PATH);
  if (cch == 0) return CSPFoldLastError();
  if (cch < 2 || cch >= MAX_PATH || wszWindows[1] != L':') return HRESULT_FROM_WIN32(ERROR_BAD_PATHNAME);
  const WCHAR wszDrive[3] = {wszWindows[0], L':', L'\0'};
  WCHAR wszDevice[MAX_PATH] = {};
  if (QueryDosDeviceW(wszDrive, wszDevice, MAX_PATH) == 0) return CSPFoldLastError();
  const int n = swprintf(pwszPath, cchPath, L"%ls%ls\\explorer.exe", wszDevice, wszWindows + 2);
  if (n < 0 || static_cast<size_t>(n) >= cchPath) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  return S_OK;
}

HRESULT GetExplorerProcessIds(std::array<DWORD, kMaxExplorers>* pIds, size_t* pnCount) {
  static constexpr wchar_t kFn[] = L"GetExplorerProcessIds";
  CSPTraceHelper scope(kFn);
  *pnCount = 0;
  WCHAR wszExplorer[MAX_PATH] = {};
  HRESULT hResult = BuildExplorerImagePath(wszExplorer, MAX_PATH);
  if (FAILED(hResult)) return zimo::Fail(kFn, L"Build explorer path", hResult);
  CHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snapshot.get() == INVALID_HANDLE_VALUE) return zimo::Fail(kFn, L"CreateToolhelp32Snapshot", CSPFoldLastError());
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  if (!Process32FirstW(snapshot.get(), &entry)) return zimo::Fail(kFn, L"Process32First", CSPFoldLastError());
  do {
    const DWORD dwId = entry.th32ProcessID;
    if (dwId == 0 || dwId == 4 || dwId == GetCurrentProcessId()) continue;
    CHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, dwId));
    if (process == nullptr) {
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Failed to open process: %d (Error: %d)", static_cast<int>(dwId),
                     static_cast<int>(GetLastError()));
      continue;
    }
    WCHAR wszImage[MAX_PATH] = {};
    DWORD cchImage = MAX_PATH;
    if (!QueryFullProcessImageNameW(process.get(), PROCESS_NAME_NATIVE, wszImage, &cchImage)) {
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Failed to query process path: %d (Error: %d)", static_cast<int>(dwId),
                     static_cast<int>(GetLastError()));
      continue;
    }
    if (PathsEqual(wszImage, wszExplorer) && *pnCount < kMaxExplorers) {
      (*pIds)[(*pnCount)++] = dwId;
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"*FOUND* explorer.exe PID: %d", static_cast<int>(dwId));
    }
  } while (Process32NextW(snapshot.get(), &entry));
  return S_OK;
}

HRESULT IsLogonUserExplorer(const WCHAR* pwszDomain, const WCHAR* pwszUser, DWORD dwProcessId) {
  static constexpr wchar_t kFn[] = L"IsLogonUserExplorer";
  CSPTraceHelper scope(kFn);
  CHandle token = OpenTokenOf(dwProcessId, TOKEN_QUERY);
  if (token == nullptr) return zimo::Fail(kFn, L"OpenProcessToken", CSPFoldLastError());
  CTokenUser user;
  if (!user.Read(token.get())) return zimo::Fail(kFn, L"GetTokenInformation", CSPFoldLastError());
  WCHAR wszName[64] = {}, wszDomain[64] = {};
  if (!user.LookUp(wszDomain, wszName)) return zimo::Fail(kFn, L"LookupAccountSid", CSPFoldLastError());
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Process user name: %ls\\%ls", wszDomain, wszName);
  if (PathsEqual(wszDomain, pwszDomain) && PathsEqual(wszName, pwszUser)) {
    zimo::Pass(kFn, L"Check domain and user name");
    return S_OK;
  }
  return zimo::Fail(kFn, L"Check domain and user name", static_cast<HRESULT>(0x80070491));
}

void FormatName(WCHAR* pwszName, const WCHAR* pwszFormat, const WCHAR* pwszProductId, const WCHAR* pwszGuid) {
  swprintf(pwszName, kManagerObjectNameChars, pwszFormat, pwszProductId, pwszGuid);
}

}  // namespace

bool IsInstanceIdentifier(const WCHAR* pwszProductId) {
  return pwszProductId != nullptr && wcscmp(pwszProductId, CSP_CONFIG_INSTANCE_ID) == 0;
}

void FormatManagerInstanceEventName(const WCHAR* pwszProductId, WCHAR* pwszName) {
  FormatName(pwszName, L"EVENT-%ls-%ls", pwszProductId, kManagerInstanceEventGuid);
}

void FormatManagerExitEventName(const WCHAR* pwszProductId, WCHAR* pwszName) {
  FormatName(pwszName, L"Global\\EVENT-%ls-%ls", pwszProductId, kManagerExitEventGuid);
}

void FormatManagerOwnExitEventName(const WCHAR* pwszProductId, DWORD dwProcessId, WCHAR* pwszName) {
  swprintf(pwszName, kManagerObjectNameChars, L"Global\\EVENT-%ls-%ls-%lu", pwszProductId, kManagerExitEventGuid,
           static_cast<unsigned long>(dwProcessId));
}

void FormatDeviceLockName(const WCHAR* pwszProductId, WCHAR* pwszName) {
  FormatName(pwszName, L"Global\\MUTEX-%ls-%ls", pwszProductId, CSP_GLOBAL_MUTEX_GUID);
}

BOOL IsManagerRunning(const WCHAR* pwszProductId) {
  static constexpr wchar_t kFn[] = L"IsManagerRunning";
  CSPTraceHelper scope(kFn);
  WCHAR wszName[kManagerObjectNameChars] = {};
  FormatManagerInstanceEventName(pwszProductId, wszName);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"User manager instance name: %ls", wszName);
  CHandle event(OpenEventW(SYNCHRONIZE, FALSE, wszName));
  const DWORD dwError = GetLastError();
  // An event this account may not open still exists.
  const BOOL bRunning = event != nullptr || dwError == ERROR_ACCESS_DENIED;
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"OpenEvent return: %d (%d)", event != nullptr,
                 event != nullptr ? 0 : static_cast<int>(dwError));
  return bRunning;
}

namespace {

// The managers' exit event, opened to set or clear the request. S_FALSE,
// with no handle, where nobody holds the event (no manager runs, in any
// session, and there is nothing to ask or to clear) or where its DACL keeps
// the administrators out: only an ordinary user can have made that one, and
// every manager ignores it, so it is no way to reach them and no reason to
// stop. Their own events still reach them.
HRESULT OpenManagerExitEvent(const wchar_t* pszFunction, const WCHAR* pwszProductId, CHandle& event) {
  WCHAR wszName[kManagerObjectNameChars] = {};
  FormatManagerExitEventName(pwszProductId, wszName);
  event.reset(OpenEventW(EVENT_MODIFY_STATE, FALSE, wszName));
  if (event != nullptr) return S_OK;
  const DWORD dwError = GetLastError();
  if (dwError == ERROR_FILE_NOT_FOUND) return S_FALSE;
  if (dwError == ERROR_ACCESS_DENIED) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_WARNING, pszFunction, L"Notify exit event may not be set: not the managers'. Ignored");
    return S_FALSE;
  }
  return zimo::Fail(pszFunction, L"Open notify exit event", CSPFoldStatus(dwError));
}

// Sets the own exit event of every running manager, found among all the
// processes of the machine by the event its process id names (a manager's
// file may have any name). The number set.
DWORD SetOwnExitEvents(const wchar_t* pszFunction, const WCHAR* pwszProductId) {
  CHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snapshot.get() == INVALID_HANDLE_VALUE) {
    zimo::Fail(pszFunction, L"CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS)", CSPFoldLastError());
    return 0;
  }
  DWORD dwSet = 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL bEntry = Process32FirstW(snapshot.get(), &entry); bEntry; bEntry = Process32NextW(snapshot.get(), &entry)) {
    WCHAR wszName[kManagerObjectNameChars] = {};
    FormatManagerOwnExitEventName(pwszProductId, entry.th32ProcessID, wszName);
    CHandle event(OpenEventW(EVENT_MODIFY_STATE, FALSE, wszName));
    if (event == nullptr) continue;
    if (!SetEvent(event.get())) {
      zimo::Fail(pszFunction, L"SetEvent (Own exit event)", CSPFoldLastError());
      continue;
    }
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction, L"Exit event of manager %lu set",
                   static_cast<unsigned long>(entry.th32ProcessID));
    ++dwSet;
  }
  return dwSet;
}

// The device lock, waited for up to kDeviceLockWaitMs and given back at the
// end of the scope. Where nobody has made it yet it is made here, as the
// provider makes it (the same name and security): a provider that makes it
// and starts a token command while a manager is being ended must find it
// held. One that someone else made, letting others only wait for it, is
// opened for waiting, as the providers open it, and is the lock they all
// take. A lock this process cannot even wait for (an object of its name
// whose security keeps the installer out, or one that is no mutex) cannot
// show that no token operation is under way, so it counts as held by one.
class CDeviceLockTake {
 public:
  CDeviceLockTake() = default;
  ~CDeviceLockTake() {
    if (m_bHeld) ReleaseMutex(m_mutex.get());
  }
  CDeviceLockTake(const CDeviceLockTake&) = delete;
  CDeviceLockTake& operator=(const CDeviceLockTake&) = delete;

  // S_OK with the lock held, else kDeviceLockBusy: some process kept it for
  // the whole wait, or it could not be had.
  HRESULT Take(const wchar_t* pszFunction, const WCHAR* pwszProductId) {
    WCHAR wszName[kManagerObjectNameChars] = {};
    FormatDeviceLockName(pwszProductId, wszName);
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction, L"Mutex name: %ls", wszName);
    // The provider picks the lock's security by the version read this way
    // (left 0, as the provider's record is, when it cannot be read).
    OSVERSIONINFOEXW version{};
    version.dwOSVersionInfoSize = sizeof(version);
    if (FAILED(GetOSVersion(&version))) version.dwMajorVersion = 0;
    m_mutex.reset(CreateGlobalMutexNamed(wszName, version.dwMajorVersion));
    if (m_mutex == nullptr) {
      CSPTraceFailure(pszFunction, L"Create API control mutex", CSPFoldLastError());
      return zimo::Fail(pszFunction, L"Wait API control mutex", kDeviceLockBusy);
    }
    // Abandoned counts as obtained: the thread that held it is gone.
    const DWORD dwWait = WaitForSingleObject(m_mutex.get(), kDeviceLockWaitMs);
    if (dwWait != WAIT_OBJECT_0 && dwWait != WAIT_ABANDONED) {
      if (dwWait == WAIT_FAILED) CSPTraceFailure(pszFunction, L"WaitForSingleObject", CSPFoldLastError());
      return zimo::Fail(pszFunction, L"Wait API control mutex", kDeviceLockBusy);
    }
    m_bHeld = true;
    zimo::Pass(pszFunction, L"Wait API control mutex");
    return S_OK;
  }

 private:
  CHandle m_mutex;
  bool m_bHeld = false;
};

}  // namespace

HRESULT NotifyManagerExit(const WCHAR* pwszProductId) {
  static constexpr wchar_t kFn[] = L"NotifyManagerExit";
  CSPTraceHelper scope(kFn);
  {
    // Only looked at: given back before the request, so that the managers
    // can unload their tokens under it on the way out.
    CDeviceLockTake lock;
    const HRESULT hLock = lock.Take(kFn, pwszProductId);
    if (FAILED(hLock)) return hLock;
  }

  // The shared event reaches the managers that honour it (and one that
  // starts while it stands); each manager's own reaches it also where the
  // shared one was made by an ordinary user's manager, which the others
  // then ignore.
  CHandle event;
  const HRESULT hResult = OpenManagerExitEvent(kFn, pwszProductId, event);
  if (FAILED(hResult)) return hResult;
  if (hResult == S_OK) {
    if (!SetEvent(event.get())) return zimo::Fail(kFn, L"SetEvent (Notify exit event)", CSPFoldLastError());
    zimo::Pass(kFn, L"SetEvent (Notify exit event)");
  }
  const DWORD dwOwn = SetOwnExitEvents(kFn, pwszProductId);
  if (hResult == S_FALSE && dwOwn == 0) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"No exit event: no manager runs");
    return S_OK;
  }
  Sleep(kExitGraceMs);
  return S_OK;
}

namespace {

// SeDebugPrivilege enabled in this process's token for one walk and put back
// as it was: a process's DACL names only its user and SYSTEM, so without it
// an administrator may not end another user's manager.
class CDebugPrivilege {
 public:
  CDebugPrivilege() {
    HANDLE hToken = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &hToken)) return;
    m_token.reset(hToken);
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (!LookupPrivilegeValueW(nullptr, L"SeDebugPrivilege", &privileges.Privileges[0].Luid)) return;
    DWORD cbPrevious = 0;
    m_bAdjusted = AdjustTokenPrivileges(hToken, FALSE, &privileges, sizeof(m_previous), &m_previous, &cbPrevious) &&
                  GetLastError() == ERROR_SUCCESS;
  }
  ~CDebugPrivilege() {
    if (m_bAdjusted) AdjustTokenPrivileges(m_token.get(), FALSE, &m_previous, 0, nullptr, nullptr);
  }
  CDebugPrivilege(const CDebugPrivilege&) = delete;
  CDebugPrivilege& operator=(const CDebugPrivilege&) = delete;

 private:
  CHandle m_token;
  TOKEN_PRIVILEGES m_previous{};
  bool m_bAdjusted = false;
};

// A file as the file system knows it, whatever path leads to it: the
// volume's serial number and the file's index on that volume.
struct SFileIdentity {
  DWORD dwVolume = 0;
  DWORD dwIndexHigh = 0;
  DWORD dwIndexLow = 0;
  bool operator==(const SFileIdentity&) const = default;
};

// pwszPath in a form CreateFileW takes at any length: a full path of
// MAX_PATH units or more gets the extended-length prefix.
std::wstring OpenablePath(const WCHAR* pwszPath) {
  const size_t cch = wcslen(pwszPath);
  if (cch < MAX_PATH || wcsncmp(pwszPath, L"\\\\?\\", 4) == 0 || wcsncmp(pwszPath, L"\\\\.\\", 4) == 0) {
    return pwszPath;
  }
  if (pwszPath[0] == L'\\' && pwszPath[1] == L'\\') return std::wstring(L"\\\\?\\UNC\\") + (pwszPath + 2);
  return std::wstring(L"\\\\?\\") + pwszPath;
}

// The identity of the file pwszPath leads to (links followed), read through
// a handle that asks for no more than its attributes and shares everything,
// so that neither a running image nor an open file stands in the way.
bool ReadFileIdentity(const WCHAR* pwszPath, SFileIdentity* pIdentity) {
  CHandle file(CreateFileW(OpenablePath(pwszPath).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info)) return false;
  *pIdentity = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  return true;
}

// Which managers a walk is after.
enum class EManagerScope {
  // This session's: the installer's own user's manager.
  ThisSession,
  // Every session's: any running copy keeps the file from being replaced.
  EverySession,
};

// One walk over the machine's processes for those that run the manager's
// file. A process runs it when the file its image path leads to now is the
// manager's file: a link to it (of any name), a short or an extended-length
// form of its path, or a folder link on the way are all the same file, and
// a copy of its bytes elsewhere is another. Every process is looked at, as
// a link may carry any name. Where either file cannot be opened, the paths'
// text (letter case aside) decides instead.
class CManagerProcesses {
 public:
  CManagerProcesses(const WCHAR* pwszManagerPath, EManagerScope eScope)
      : m_pwszManagerPath(pwszManagerPath), m_eScope(eScope), m_image(kImageChars) {
    m_bManagerKnown = ReadFileIdentity(pwszManagerPath, &m_manager);
  }

  // Takes the snapshot: S_OK, or the failure of that step.
  HRESULT Begin(const wchar_t* pszFunction) {
    if (m_eScope == EManagerScope::ThisSession && !ProcessIdToSessionId(GetCurrentProcessId(), &m_dwOwnSession)) {
      return zimo::Fail(pszFunction, L"ProcessIdToSessionId", CSPFoldLastError());
    }
    m_snapshot.reset(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (m_snapshot.get() == INVALID_HANDLE_VALUE) {
      return zimo::Fail(pszFunction, L"CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS)", CSPFoldLastError());
    }
    m_pszFunction = pszFunction;
    return S_OK;
  }

  // The next process that runs the manager's file, opened to be waited for
  // and ended, with its id; null once the walk is over.
  CHandle Next(DWORD* pdwProcessId) {
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (;;) {
      const BOOL bEntry = m_bStarted ? Process32NextW(m_snapshot.get(), &entry)
                                     : Process32FirstW(m_snapshot.get(), &entry);
      m_bStarted = true;
      if (!bEntry) return nullptr;
      const DWORD dwId = entry.th32ProcessID;
      if (dwId == 0 || dwId == GetCurrentProcessId()) continue;
      if (m_eScope == EManagerScope::ThisSession) {
        DWORD dwSession = 0;
        if (!ProcessIdToSessionId(dwId, &dwSession) || dwSession != m_dwOwnSession) continue;
      }
      CHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE, dwId));
      if (process == nullptr) continue;
      if (!RunsManagerFile(process.get())) continue;
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, m_pszFunction, L"Manager process found, pid is %lu, image is %ls",
                     static_cast<unsigned long>(dwId), m_image.data());
      *pdwProcessId = dwId;
      return process;
    }
  }

 private:
  // Long enough for any path the system can give.
  static constexpr DWORD kImageChars = 32768;

  bool RunsManagerFile(HANDLE hProcess) {
    DWORD cchImage = kImageChars;
    if (!QueryFullProcessImageNameW(hProcess, 0, m_image.data(), &cchImage)) return false;
    SFileIdentity image;
    if (m_bManagerKnown && ReadFileIdentity(m_image.data(), &image)) return image == m_manager;
    return PathsEqual(m_image.data(), m_pwszManagerPath);
  }

  const WCHAR* m_pwszManagerPath;
  EManagerScope m_eScope;
  std::vector<WCHAR> m_image;
  SFileIdentity m_manager;
  bool m_bManagerKnown = false;
  DWORD m_dwOwnSession = 0;
  CHandle m_snapshot;
  bool m_bStarted = false;
  const wchar_t* m_pszFunction = L"";
};

// Ends a manager's process while holding the device lock, so that it is
// never cut off inside a token operation (a key written, a PIN changed half
// way), and waits until it is gone: its file stays locked until then.
// kDeviceLockBusy, the process left running, when the lock stayed held.
HRESULT EndUnderDeviceLock(const wchar_t* pszFunction, const WCHAR* pwszProductId, HANDLE hProcess) {
  CDeviceLockTake lock;
  const HRESULT hResult = lock.Take(pszFunction, pwszProductId);
  if (FAILED(hResult)) return hResult;
  if (WaitForSingleObject(hProcess, 0) == WAIT_OBJECT_0) return S_OK;
  if (!TerminateProcess(hProcess, 0)) return zimo::Fail(pszFunction, L"TerminateProcess", CSPFoldLastError());
  zimo::Pass(pszFunction, L"TerminateProcess");
  WaitForSingleObject(hProcess, kTerminateWaitMs);
  return S_OK;
}

}  // namespace

HRESULT EndManagersLeftRunning(const WCHAR* pwszProductId, const WCHAR* pwszManagerPath) {
  static constexpr wchar_t kFn[] = L"EndManagersLeftRunning";
  CSPTraceHelper scope(kFn);
  const CDebugPrivilege debug;
  CManagerProcesses walk(pwszManagerPath, EManagerScope::EverySession);
  HRESULT hResult = walk.Begin(kFn);
  if (FAILED(hResult)) return hResult;
  // One grace for all of them, counted from the request.
  const ULONGLONG ullDeadline = GetTickCount64() + kManagerExitWaitMs;
  DWORD dwId = 0;
  for (CHandle process = walk.Next(&dwId); process != nullptr; process = walk.Next(&dwId)) {
    const ULONGLONG ullNow = GetTickCount64();
    const DWORD dwLeft = ullNow < ullDeadline ? static_cast<DWORD>(ullDeadline - ullNow) : 0;
    if (WaitForSingleObject(process.get(), dwLeft) != WAIT_TIMEOUT) continue;
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_WARNING, kFn, L"Manager %lu did not quit when asked: ended",
                   static_cast<unsigned long>(dwId));
    hResult = EndUnderDeviceLock(kFn, pwszProductId, process.get());
    // A token operation under way: the installer asks again later rather
    // than cut it off.
    if (hResult == kDeviceLockBusy) return hResult;
  }
  return S_OK;
}

HRESULT ClearManagerExitRequest(const WCHAR* pwszProductId) {
  static constexpr wchar_t kFn[] = L"ClearManagerExitRequest";
  CHandle event;
  const HRESULT hResult = OpenManagerExitEvent(kFn, pwszProductId, event);
  if (FAILED(hResult)) return hResult;
  if (hResult == S_FALSE) return S_OK;
  if (!ResetEvent(event.get())) return zimo::Fail(kFn, L"ResetEvent (Notify exit event)", CSPFoldLastError());
  zimo::Pass(kFn, L"ResetEvent (Notify exit event)");
  return S_OK;
}

HRESULT TerminateManager(const WCHAR* pwszProductId, BOOL bWasRunning, const WCHAR* pwszManagerPath) {
  static constexpr wchar_t kFn[] = L"TerminateManager";
  CSPTraceHelper scope(kFn);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Manager path: %ls", pwszManagerPath);
  if (bWasRunning != TRUE) return S_OK;
  // Another user's manager is none of this installer's business here.
  CManagerProcesses walk(pwszManagerPath, EManagerScope::ThisSession);
  const HRESULT hResult = walk.Begin(kFn);
  if (FAILED(hResult)) return hResult;
  DWORD dwId = 0;
  CHandle process = walk.Next(&dwId);
  if (process == nullptr) return S_OK;
  return EndUnderDeviceLock(kFn, pwszProductId, process.get());
}

HRESULT LaunchManager(const WCHAR* pwszManagerPath) {
  static constexpr wchar_t kFn[] = L"LaunchManager";
  CSPTraceHelper scope(kFn);
  OSVERSIONINFOEXW version{};
  version.dwOSVersionInfoSize = sizeof(version);
  if (!GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&version))) {
    return zimo::Fail(kFn, L"GetVersionEx", CSPFoldLastError());
  }
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"OS version: %d.%d.%d. Service pack: %d.%d",
                 static_cast<int>(version.dwMajorVersion), static_cast<int>(version.dwMinorVersion),
                 static_cast<int>(version.dwBuildNumber), version.wServicePackMajor, version.wServicePackMinor);
  if (version.dwMajorVersion < 6) return StartAsCurrentProcess(pwszManagerPath);

  DWORD dwSession = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &dwSession)) {
    return zimo::Fail(kFn, L"ProcessIdToSessionId", CSPFoldLastError());
  }
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Current process session Id: %d", static_cast<int>(dwSession));
  LPWSTR pwszDomain = nullptr, pwszUser = nullptr;
  DWORD cb = 0;
  if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, dwSession, WTSDomainName, &pwszDomain, &cb)) {
    return zimo::Fail(kFn, L"WTSQuerySessionInformation (domain name)", CSPFoldLastError());
  }
  CWtsString domain(pwszDomain);
  if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, dwSession, WTSUserName, &pwszUser, &cb)) {
    return zimo::Fail(kFn, L"WTSQuerySessionInformation (user name)", CSPFoldLastError());
  }
  CWtsString user(pwszUser);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Current user name: %ls\\%ls", pwszDomain, pwszUser);

  std::array<DWORD, kMaxExplorers> ids{};
  size_t nCount = 0;
  HRESULT hResult = GetExplorerProcessIds(&ids, &nCount);
  if (FAILED(hResult)) return zimo::Fail(kFn, L"GetExplorerProcessId", hResult);
  for (size_t i = 0; i < nCount; ++i) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"explorer PID: %d", static_cast<int>(ids[i]));
    if (FAILED(IsLogonUserExplorer(pwszDomain, pwszUser, ids[i]))) continue;
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Logon explorer.exe PID: %d", static_cast<int>(ids[i]));
    hResult = StartAsLogonUser(ids[i], pwszManagerPath);
    if (SUCCEEDED(hResult)) return S_OK;
    // Without the shell's token the manager may still start with one of the
    // installer's own, but only when that is the same account and the token
    // is not elevated.
    if (RunsAsOwnerOf(ids[i])) return StartAsOwnUserUnelevated(pwszManagerPath);
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"The manager starts at the user's next logon");
    return kManagerLeftForLogon;
  }
  if (pwszUser[0] != L'\0' && RunsAs(pwszDomain, pwszUser)) return StartAsOwnUserUnelevated(pwszManagerPath);
  return zimo::Fail(kFn, L"Check if log-on explorer is found", kNoLogonExplorer);
}

namespace {

void DeleteKeyIfEmpty(const WCHAR* pwszKey, REGSAM samView) {
  HKEY hKey = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, pwszKey, 0, KEY_QUERY_VALUE | samView, &hKey) != ERROR_SUCCESS) return;
  DWORD cSubKeys = 0, cValues = 0;
  const LSTATUS lStatus = RegQueryInfoKeyW(hKey, nullptr, nullptr, nullptr, &cSubKeys, nullptr, nullptr, &cValues,
                                           nullptr, nullptr, nullptr, nullptr);
  RegCloseKey(hKey);
  if (lStatus == ERROR_SUCCESS && cSubKeys == 0 && cValues == 0) RegDeleteKeyExW(HKEY_LOCAL_MACHINE, pwszKey, samView, 0);
}

}  // namespace

HRESULT RecordManagerPath(const WCHAR* pwszManagerPath, BOOL bIsAmd64) {
  static constexpr wchar_t kFn[] = L"RecordManagerPath";
  // bIsAmd64 says WOW64, which a 64-bit host does not run under: on 64-bit
  // Windows both views are written whichever host's width.
  const bool bSixtyFourBitWindows = bIsAmd64 || sizeof(void*) == 8;
  const REGSAM rgViews[] = {KEY_WOW64_64KEY, KEY_WOW64_32KEY};
  const size_t cViews = bSixtyFourBitWindows ? 2 : 1;
  for (size_t i = 0; i < cViews; ++i) {
    const REGSAM samView = bSixtyFourBitWindows ? rgViews[i] : 0;
    LSTATUS lStatus = ERROR_SUCCESS;
    if (pwszManagerPath != nullptr) {
      HKEY hKey = nullptr;
      lStatus = RegCreateKeyExW(HKEY_LOCAL_MACHINE, CSP_MANAGER_SETTINGS_KEY, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                KEY_SET_VALUE | samView, nullptr, &hKey, nullptr);
      if (lStatus == ERROR_SUCCESS) {
        const DWORD cbPath = static_cast<DWORD>((wcslen(pwszManagerPath) + 1) * sizeof(WCHAR));
        lStatus = RegSetValueExW(hKey, CSP_MANAGER_IMAGE_PATH_VALUE, 0, REG_SZ,
                                 reinterpret_cast<const BYTE*>(pwszManagerPath), cbPath);
        RegCloseKey(hKey);
      }
    } else {
      HKEY hKey = nullptr;
      lStatus = RegOpenKeyExW(HKEY_LOCAL_MACHINE, CSP_MANAGER_SETTINGS_KEY, 0, KEY_SET_VALUE | samView, &hKey);
      if (lStatus == ERROR_SUCCESS) {
        lStatus = RegDeleteValueW(hKey, CSP_MANAGER_IMAGE_PATH_VALUE);
        RegCloseKey(hKey);
      }
      if (lStatus == ERROR_FILE_NOT_FOUND) lStatus = ERROR_SUCCESS;
      // The keys the install made go too, as far as nothing else is kept in
      // them.
      if (lStatus == ERROR_SUCCESS) {
        DeleteKeyIfEmpty(CSP_MANAGER_SETTINGS_KEY, samView);
        DeleteKeyIfEmpty(L"SOFTWARE\\Zimo", samView);
      }
    }
    if (lStatus != ERROR_SUCCESS) return zimo::Fail(kFn, L"ImagePath", HRESULT_FROM_WIN32(lStatus));
  }
  zimo::Pass(kFn, pwszManagerPath != nullptr ? L"recorded" : L"removed");
  return S_OK;
}

HRESULT ReadRecordedManagerPath(BOOL bIsAmd64, WCHAR* pwszPath, DWORD cchPath) {
  const REGSAM samView = bIsAmd64 || sizeof(void*) == 8 ? KEY_WOW64_64KEY : 0;
  pwszPath[0] = L'\0';
  HKEY hKey = nullptr;
  LSTATUS lStatus = RegOpenKeyExW(HKEY_LOCAL_MACHINE, CSP_MANAGER_SETTINGS_KEY, 0, KEY_QUERY_VALUE | samView, &hKey);
  if (lStatus == ERROR_SUCCESS) {
    DWORD dwType = 0;
    DWORD cbPath = cchPath * sizeof(WCHAR);
    lStatus = RegQueryValueExW(hKey, CSP_MANAGER_IMAGE_PATH_VALUE, nullptr, &dwType, reinterpret_cast<BYTE*>(pwszPath),
                               &cbPath);
    RegCloseKey(hKey);
    // A value without its terminator, or of another type, is not one to
    // write back.
    if (lStatus == ERROR_SUCCESS && (dwType != REG_SZ || cbPath < sizeof(WCHAR) ||
                                     cbPath % sizeof(WCHAR) != 0 || pwszPath[cbPath / sizeof(WCHAR) - 1] != L'\0')) {
      lStatus = ERROR_INVALID_DATA;
    }
  }
  if (lStatus == ERROR_FILE_NOT_FOUND) return S_FALSE;
  if (lStatus != ERROR_SUCCESS) {
    pwszPath[0] = L'\0';
    return HRESULT_FROM_WIN32(lStatus);
  }
  return S_OK;
}

}  // namespace zimo::installer
