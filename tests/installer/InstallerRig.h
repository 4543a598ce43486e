// What the tests that run the makensis-built installer share: running it
// silently with options and reading its answer, the live, staged and backup
// files, the manager and its events, and worker processes that play the
// other programs of a running system (a CryptoAPI client holding the CSP, a
// process inside a token operation).
#pragma once

#include <windows.h>
#include <wincrypt.h>
#include <tlhelp32.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zimo/installer/InstallerFiles.h>
#include <zimo/installer/ManagerControl.h>
#include <zimo/sim/SimTokenServer.h>
#include <zimo/test/DialogDriver.h>
#include <zimo/test/OsslBlobs.h>
#include <zimo/test/ProviderRegistration.h>
#include <zimo/test/WorkerProcess.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace zimo::test {

inline constexpr wchar_t kInstanceId[] = L"C13EE2625535";
inline constexpr wchar_t kCspName[] = L"VemoCSP.TALMEK";
inline constexpr wchar_t kManagerPath[] = L"C:\\Program Files\\Vemo\\VemoManager.exe";
inline constexpr char kWorkerJob[] = "ZIMO_INSTALLER_WORKER";
inline constexpr wchar_t kWorkerReady[] = L"ZimoInstallerTestWorkerReady";
inline constexpr wchar_t kWorkerQuit[] = L"ZimoInstallerTestWorkerQuit";
// Exit status of the stand-in manager when it quit through its exit event.
inline constexpr DWORD kManagerQuitByEvent = 7;

inline bool RunsUnderWow64() {
  BOOL bWow64 = FALSE;
  return IsWow64Process(GetCurrentProcess(), &bWow64) && bWow64;
}

// The system folders the installer serves, as this program reaches them: its
// own first; for a 32-bit program on 64-bit Windows also the 64-bit one,
// which the 32-bit plug-in serves with redirection off.
inline std::vector<std::wstring> SystemFolders() {
  wchar_t sz[MAX_PATH] = {};
  GetSystemDirectoryW(sz, MAX_PATH);
  std::vector<std::wstring> folders{sz};
  if (RunsUnderWow64()) {
    GetWindowsDirectoryW(sz, MAX_PATH);
    folders.push_back(std::wstring(sz) + L"\\Sysnative");
  }
  return folders;
}

inline std::wstring SystemFile(const wchar_t* pwszSuffix) { return SystemFolders().front() + L"\\" + kCspName + pwszSuffix; }
inline std::wstring LiveCsp() { return SystemFile(L".dll"); }
inline std::wstring LiveShell() { return SystemFile(L".S.dll"); }

// The CSP and the shell in every system folder the installer serves.
inline std::vector<std::wstring> LiveLibraries() {
  std::vector<std::wstring> libraries;
  for (const std::wstring& strFolder : SystemFolders()) {
    libraries.push_back(strFolder + L"\\" + kCspName + L".dll");
    libraries.push_back(strFolder + L"\\" + kCspName + L".S.dll");
  }
  return libraries;
}
// They and the manager: every file the installer puts in place.
inline std::vector<std::wstring> LiveFiles() {
  std::vector<std::wstring> files = LiveLibraries();
  files.insert(files.begin(), kManagerPath);
  return files;
}

// The manager the tests stage: the build's own, or the one the build was
// pointed at.
inline std::wstring ManagerSource() { return HostPath(ZIMO_INSTALLER_TEST_MANAGER, nullptr); }
// The stand-in, for an old manager that tells by its exit status whether it
// quit through its exit event (exit status kManagerQuitByEvent) or was ended.
inline std::wstring StandInManager() { return HostPath(ZIMO_INSTALLER_STANDIN_MANAGER, nullptr); }

inline std::vector<char> Bytes(const std::wstring& strPath) { return ReadWholeFile(strPath); }
inline bool Exists(const std::wstring& strPath) { return GetFileAttributesW(strPath.c_str()) != INVALID_FILE_ATTRIBUTES; }

// What the installer answered: the popped string and whether the stack was
// empty after it.
struct SSetupAnswer {
  std::string strAnswer;
  std::string strRest;
};

// Outside the temporary folder, which some tests take away.
inline std::wstring ResultFile() { return L"C:\\zimo-setup-result.txt"; }

// Starts the installer silently; the caller waits for the process.
inline HANDLE StartSetup(const std::wstring& strOptions) {
  DeleteFileW(ResultFile().c_str());
  // The installer takes an option's first occurrence: one the caller gives
  // replaces the default product ID.
  const std::wstring strProductId =
      strOptions.find(L"/PRODUCTID=") == std::wstring::npos ? std::wstring(L" /PRODUCTID=") + kInstanceId : L"";
  std::wstring strCommand = L"\"" + ProgramFolder() + L"\\ZimoTestSetup.exe\" /S /RESULT=" + ResultFile() +
                            strProductId + L" /CSP=" + kCspName + L" /MANAGER=\"" + kManagerPath +
                            L"\" /PROVIDER=\"" + kProviderNameW + L"\" " + strOptions;
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, strCommand.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    ADD_FAILURE() << "cannot start the installer: " << GetLastError();
    return nullptr;
  }
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

inline SSetupAnswer FinishSetup(HANDLE hProcess, DWORD dwTimeoutMs = 180000) {
  SSetupAnswer answer;
  if (hProcess == nullptr) return answer;
  EXPECT_EQ(WaitForSingleObject(hProcess, dwTimeoutMs), WAIT_OBJECT_0) << "the installer did not finish";
  CloseHandle(hProcess);
  const auto bytes = Bytes(ResultFile());
  const std::string s(bytes.begin(), bytes.end());
  const size_t nBreak = s.find("\r\n");
  answer.strAnswer = s.substr(0, nBreak);
  if (nBreak != std::string::npos) answer.strRest = s.substr(nBreak + 2);
  return answer;
}

inline SSetupAnswer RunSetup(const std::wstring& strOptions) { return FinishSetup(StartSetup(strOptions)); }

inline bool ManagerRunning() { return zimo::installer::IsManagerRunning(kInstanceId) != FALSE; }

// Every running manager told to quit (as the installer does, without the
// wait for the device lock).
inline void StopManagers() {
  WCHAR wszName[zimo::installer::kManagerObjectNameChars] = {};
  zimo::installer::FormatManagerExitEventName(kInstanceId, wszName);
  HANDLE hEvent = OpenEventW(EVENT_MODIFY_STATE, FALSE, wszName);
  if (hEvent != nullptr) {
    SetEvent(hEvent);
    CloseHandle(hEvent);
  }
  // Gone means the process has ended and its executable is free, not only
  // its event closed. The manager's own exit is bounded (two 5 s waits for
  // its worker and the device lock) plus its work, which a loaded machine
  // stretches: the wait leaves it room for that.
  HANDLE hSnapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  if (hSnapshot != INVALID_HANDLE_VALUE && Process32FirstW(hSnapshot, &entry)) {
    do {
      if (_wcsicmp(entry.szExeFile, L"VemoManager.exe") != 0) continue;
      HANDLE hProcess = OpenProcess(SYNCHRONIZE, FALSE, entry.th32ProcessID);
      if (hProcess == nullptr) continue;
      EXPECT_EQ(WaitForSingleObject(hProcess, 60000), WAIT_OBJECT_0) << "a manager did not quit";
      CloseHandle(hProcess);
    } while (Process32NextW(hSnapshot, &entry));
  }
  if (hSnapshot != INVALID_HANDLE_VALUE) CloseHandle(hSnapshot);
}

// Starts the installed manager as a process of this test.
inline HANDLE StartInstalledManager() {
  std::wstring strCommand = std::wstring(L"\"") + kManagerPath + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, strCommand.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    ADD_FAILURE() << "cannot start the manager: " << GetLastError();
    return nullptr;
  }
  CloseHandle(pi.hThread);
  for (int i = 0; i < 100 && !ManagerRunning(); ++i) Sleep(100);
  return pi.hProcess;
}

inline void DeleteIfThere(const std::wstring& strPath) {
  if (Exists(strPath)) {
    EXPECT_TRUE(DeleteFileW(strPath.c_str())) << GetLastError();
  }
}

// Where the installer moves libraries still in use.
inline std::wstring PendingFolder() {
  WCHAR wsz[MAX_PATH] = {};
  zimo::installer::PendingDeleteFolder(wsz);
  return wsz;
}

// A system without the product: no manager running, no live, staged or
// backup file, no provider registered.
inline void CleanSystem() {
  StopManagers();
  for (const std::wstring& strLive : LiveFiles()) {
    for (const wchar_t* pwszSuffix : {L"", L".backup", L".ready"}) DeleteIfThere(strLive + pwszSuffix);
  }
  for (const REGSAM samView : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE,
                    (std::wstring(L"Software\\Microsoft\\Cryptography\\Defaults\\Provider\\") + kProviderNameW).c_str(),
                    samView, 0);
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zimo\\Manager", samView, 0);
  }
  // What the example installer adds: a manager started at every logon
  // (Wine's boot would start it) and the libraries beside the CSP.
  HKEY hRun = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", 0,
                    KEY_SET_VALUE | KEY_WOW64_64KEY, &hRun) == ERROR_SUCCESS) {
    RegDeleteValueW(hRun, L"VemoManager");
    RegCloseKey(hRun);
  }
  wchar_t wszSystem[MAX_PATH] = {};
  GetSystemDirectoryW(wszSystem, MAX_PATH);
  for (const wchar_t* pwszName : {L"VemoPKCS11.dll", L"VemoAPI.dll"}) {
    DeleteFileW((std::wstring(wszSystem) + L"\\" + pwszName).c_str());
  }
  // Libraries moved aside by earlier runs (the restart that would delete
  // them never comes).
  const std::wstring strPending = PendingFolder();
  WIN32_FIND_DATAW found{};
  HANDLE hFind = FindFirstFileW((strPending + L"\\" + kCspName + L"*.tmp").c_str(), &found);
  if (hFind != INVALID_HANDLE_VALUE) {
    do {
      DeleteFileW((strPending + L"\\" + found.cFileName).c_str());
    } while (FindNextFileW(hFind, &found));
    FindClose(hFind);
  }
}

// Makes a live file recognisably "the old version": a PE image still loads
// with bytes appended.
inline void MarkAsOld(const std::wstring& strPath) {
  HANDLE h = CreateFileW(strPath.c_str(), FILE_APPEND_DATA, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  DWORD dw = 0;
  WriteFile(h, "zimo-old-version", 16, &dw, nullptr);
  CloseHandle(h);
}

// ---------------------------------------------------------------- workers

// A worker started with job strJob; it sets the ready event once in place
// and ends when the quit event is set (or at once for one-shot jobs).
class CWorker {
 public:
  CWorker(const char* pszJob, const char* pszFilter)
      : m_hReady(CreateEventW(nullptr, TRUE, FALSE, kWorkerReady)), m_hQuit(CreateEventW(nullptr, TRUE, FALSE, kWorkerQuit)) {
    ResetEvent(m_hReady);
    ResetEvent(m_hQuit);
    m_bStarted = StartWorkerProcess(kWorkerJob, pszJob, pszFilter, 0, &m_info);
  }
  ~CWorker() {
    Quit();
    CloseHandle(m_hReady);
    CloseHandle(m_hQuit);
  }
  CWorker(const CWorker&) = delete;
  CWorker& operator=(const CWorker&) = delete;

  // True once the worker is in place; false when it ended or took too long.
  bool WaitReady(DWORD dwMs = 120000) {
    if (!m_bStarted) return false;
    HANDLE handles[2] = {m_hReady, m_info.hProcess};
    return WaitForMultipleObjects(2, handles, FALSE, dwMs) == WAIT_OBJECT_0;
  }
  // Ends the worker; its exit status.
  DWORD Quit(DWORD dwMs = 120000) {
    if (!m_bStarted) return static_cast<DWORD>(-1);
    SetEvent(m_hQuit);
    WaitForSingleObject(m_info.hProcess, dwMs);
    DWORD dwCode = 0;
    GetExitCodeProcess(m_info.hProcess, &dwCode);
    CloseHandle(m_info.hProcess);
    CloseHandle(m_info.hThread);
    m_bStarted = false;
    return dwCode;
  }

 private:
  HANDLE m_hReady;
  HANDLE m_hQuit;
  PROCESS_INFORMATION m_info{};
  bool m_bStarted = false;
};

inline const char* WorkerJob() { return std::getenv(kWorkerJob); }

// In a worker: tells the test it is in place and waits to be let go.
inline void WorkerReadyAndWait() {
  HANDLE hReady = OpenEventW(EVENT_MODIFY_STATE, FALSE, kWorkerReady);
  HANDLE hQuit = OpenEventW(SYNCHRONIZE, FALSE, kWorkerQuit);
  SetEvent(hReady);
  WaitForSingleObject(hQuit, 300000);
  CloseHandle(hReady);
  CloseHandle(hQuit);
}

// In a worker: takes the device lock and holds it until let go.
inline void HoldDeviceLock() {
  WCHAR wszName[zimo::installer::kManagerObjectNameChars] = {};
  zimo::installer::FormatDeviceLockName(kInstanceId, wszName);
  // Taken by waiting, not by asking for it at creation: a manager keeps
  // its handle of the lock for its whole life, and the initial owner is
  // ignored for an object that exists already.
  HANDLE hMutex = CreateMutexW(nullptr, FALSE, wszName);
  ASSERT_NE(hMutex, nullptr);
  const DWORD dwTaken = WaitForSingleObject(hMutex, 60000);
  ASSERT_TRUE(dwTaken == WAIT_OBJECT_0 || dwTaken == WAIT_ABANDONED) << dwTaken;
  WorkerReadyAndWait();
  ReleaseMutex(hMutex);
  CloseHandle(hMutex);
}

// In a worker: an ordinary CryptoAPI client on a simulated token. It signs a
// document with a new RSA key through the installed provider and has
// OpenSSL check the signature; with bHold it then keeps its context (and so
// the CSP) until let go. Failures are test failures of the worker.
inline void SignThroughInstalledProvider(bool bHold) {
  KeepTokenShimsLoaded();
  zimo::sim::CSimTokenServer server;
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.AddToken().has_value());
  HCRYPTPROV hEphemeral = 0;
  ASSERT_TRUE(CryptAcquireContextA(&hEphemeral, nullptr, kProviderName, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
      << std::hex << GetLastError();
  // The token's default PIN answers its PIN request: no dialog.
  static constexpr char kPin[] = "804917";
  ASSERT_TRUE(CryptSetProvParam(hEphemeral, 82, reinterpret_cast<const BYTE*>(kPin), 0));
  HCRYPTPROV hProv = 0;
  ASSERT_TRUE(CryptAcquireContextA(&hProv, "installer-road", kProviderName, PROV_RSA_FULL, CRYPT_NEWKEYSET))
      << std::hex << GetLastError();
  HCRYPTKEY hKey = 0;
  ASSERT_TRUE(CryptGenKey(hProv, AT_SIGNATURE, 2048u << 16, &hKey)) << std::hex << GetLastError();
  const std::string strDocument = "Signed through the provider the installer put in place.\n";
  HCRYPTHASH hHash = 0;
  ASSERT_TRUE(CryptCreateHash(hProv, CALG_SHA_256, 0, 0, &hHash));
  ASSERT_TRUE(CryptHashData(hHash, reinterpret_cast<const BYTE*>(strDocument.data()),
                            static_cast<DWORD>(strDocument.size()), 0));
  DWORD cbSig = 0;
  ASSERT_TRUE(CryptSignHashA(hHash, AT_SIGNATURE, nullptr, 0, nullptr, &cbSig)) << std::hex << GetLastError();
  std::vector<BYTE> sig(cbSig);
  ASSERT_TRUE(CryptSignHashA(hHash, AT_SIGNATURE, nullptr, 0, sig.data(), &cbSig)) << std::hex << GetLastError();
  sig.resize(cbSig);
  DWORD cbBlob = 0;
  ASSERT_TRUE(CryptExportKey(hKey, 0, PUBLICKEYBLOB, 0, nullptr, &cbBlob));
  std::vector<BYTE> blob(cbBlob);
  ASSERT_TRUE(CryptExportKey(hKey, 0, PUBLICKEYBLOB, 0, blob.data(), &cbBlob));
  std::vector<BYTE> digest(32);
  unsigned int cbDigest = 32;
  ASSERT_EQ(EVP_Digest(strDocument.data(), strDocument.size(), digest.data(), &cbDigest, EVP_sha256(), nullptr), 1);
  EXPECT_TRUE(OsslRsaVerifiesDigest(blob, EVP_sha256(), digest, sig));
  CryptDestroyHash(hHash);
  CryptDestroyKey(hKey);
  if (bHold) WorkerReadyAndWait();
  CryptReleaseContext(hProv, 0);
  CryptReleaseContext(hEphemeral, 0);
}

}  // namespace zimo::test
