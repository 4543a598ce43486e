// The plug-in inside a real installer: makensis builds the test installer
// (a Unicode one of the plug-in's width) in the test run, and this program
// runs it silently in a Wine system of its own (64-bit: the 32-bit installer
// runs under WOW64, as on most machines it meets), as a clean machine, a machine running the
// manager with a browser holding the CSP, and one that removes the product.
#include "InstallerRig.h"

#include <zimo/test/DialogDriver.h>

#include <sddl.h>
#include <zimo/test/NonAdministrator.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace zimo::test {
namespace {

TEST(InstallerWorker, Run) {
  const char* pszJob = WorkerJob();
  if (pszJob == nullptr) GTEST_SKIP() << "worker only";
  const std::string strJob = pszJob;
  if (strJob == "sign") SignThroughInstalledProvider(false);
  if (strJob == "hold-csp") SignThroughInstalledProvider(true);
  if (strJob == "hold-lock") HoldDeviceLock();
}

class CInstallerFlows : public ::testing::Test {
 protected:
  void SetUp() override { CleanSystem(); }
  void TearDown() override { CleanSystem(); }

  static void ExpectInstalledFromBuild() {
    EXPECT_EQ(Bytes(kManagerPath), Bytes(ManagerSource()));
    // Every system folder the installer serves (both on 64-bit Windows
    // under a 32-bit host) holds the build's libraries.
    for (const std::wstring& strFolder : SystemFolders()) {
      SCOPED_TRACE(testing::PrintToString(strFolder));
      EXPECT_EQ(Bytes(strFolder + L"\\" + kCspName + L".dll"), Bytes(ProgramFolder() + L"\\" + kCspFileName));
      EXPECT_EQ(Bytes(strFolder + L"\\" + kCspName + L".S.dll"), Bytes(ProgramFolder() + L"\\" + kShellFileName));
    }
    for (const std::wstring& strLive : LiveFiles()) {
      EXPECT_FALSE(Exists(strLive + L".ready")) << "staged file left: " << testing::PrintToString(strLive);
      EXPECT_FALSE(Exists(strLive + L".backup")) << "backup left: " << testing::PrintToString(strLive);
    }
    // The path the delegation client trusts, in both registry views: 32-
    // and 64-bit CSPs each read their own.
    for (const REGSAM samView : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
      EXPECT_EQ(RecordedManagerPath(samView), kManagerPath) << "view 0x" << std::hex << samView;
    }
  }
  // The manager path the installer recorded for the delegation client in one
  // registry view, or "(none)". The view goes with opening the key:
  // RegGetValueW takes its own view flags only from Windows 10 on, and
  // ignores KEY_WOW64_* among them.
  static std::wstring RecordedManagerPath(REGSAM samView) {
    HKEY hKey = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zimo\\Manager", 0, KEY_QUERY_VALUE | samView, &hKey) !=
        ERROR_SUCCESS) {
      return L"(none)";
    }
    WCHAR wszPath[MAX_PATH] = {};
    DWORD cbPath = sizeof(wszPath);
    const LSTATUS lStatus = RegGetValueW(hKey, nullptr, L"ImagePath", RRF_RT_REG_SZ, nullptr, wszPath, &cbPath);
    RegCloseKey(hKey);
    return lStatus == ERROR_SUCCESS ? std::wstring(wszPath) : L"(none)";
  }
  // Nothing of the product's files or of the recorded manager path is left.
  static void ExpectNothingLeft() {
    for (const std::wstring& strLive : LiveFiles()) {
      for (const wchar_t* pwszSuffix : {L"", L".backup", L".ready"}) {
        EXPECT_FALSE(Exists(strLive + pwszSuffix)) << "left: " << testing::PrintToString(strLive + pwszSuffix);
      }
    }
    for (const REGSAM samView : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
      EXPECT_EQ(RecordedManagerPath(samView), L"(none)") << "view 0x" << std::hex << samView;
    }
  }
  // The system as a first install leaves it, the manager running.
  static void Install() {
    const SSetupAnswer answer = RunSetup(L"/ACTION=install /NOTIFY=1 /RUN=1");
    ASSERT_EQ(answer.strAnswer, "0");
    ASSERT_EQ(answer.strRest, "empty");
    ASSERT_TRUE(WaitFor([] { return ManagerRunning(); }, 60000));
  }
};

TEST_F(CInstallerFlows, FirstInstallIntoACleanSystem) {
  if (sizeof(void*) == 4) {
    ASSERT_TRUE(RunsUnderWow64()) << "a 32-bit system: the 64-bit folder and registry view would go untested";
  }
  Install();
  ExpectInstalledFromBuild();
  // The provider answers through advapi32 and the shell...
  const SSetupAnswer check = RunSetup(L"/ACTION=check");
  EXPECT_EQ(check.strAnswer, "0");
  EXPECT_EQ(check.strRest, "empty");
  // ... and an ordinary client signs through it.
  CWorker client("sign", "InstallerWorker.Run");
  EXPECT_EQ(client.Quit(), 0u);
}

TEST_F(CInstallerFlows, AProviderThatFailsToLoadIsReported) {
  Install();
  StopManagers();
  // A shell whose library is gone: CryptoAPI loads the shell, which cannot
  // bind to the CSP.
  ASSERT_TRUE(DeleteFileW(LiveCsp().c_str()));
  const SSetupAnswer check = RunSetup(L"/ACTION=check");
  EXPECT_NE(check.strAnswer, "0");
  EXPECT_FALSE(check.strAnswer.empty());
  EXPECT_EQ(check.strRest, "empty");
}

// Upgrade over a running system: the manager runs, a client holds the CSP.
struct SUpgradeCase {
  const wchar_t* pwszNotify;
  bool bQuitsByEvent;
};

class CUpgrade : public CInstallerFlows, public ::testing::WithParamInterface<SUpgradeCase> {};

TEST_P(CUpgrade, ReplacesEverythingWhileTheManagerRunsAndTheCspIsLoaded) {
  Install();
  // The old version: marked files, the manager started from them, a client
  // holding the old CSP. The old manager is the stand-in, whose exit status
  // tells how it ended (the real one answers 0 either way).
  StopManagers();
  ASSERT_TRUE(CopyFileW(StandInManager().c_str(), kManagerPath, FALSE)) << GetLastError();
  MarkAsOld(LiveCsp());
  MarkAsOld(LiveShell());
  const auto oldCsp = Bytes(LiveCsp());
  HANDLE hManager = StartInstalledManager();
  ASSERT_NE(hManager, nullptr);
  CWorker client("hold-csp", "InstallerWorker.Run");
  ASSERT_TRUE(client.WaitReady());

  const SSetupAnswer answer = RunSetup(std::wstring(L"/ACTION=install /NOTIFY=") + GetParam().pwszNotify + L" /RUN=1");
  EXPECT_EQ(answer.strAnswer, "0");
  EXPECT_EQ(answer.strRest, "empty");

  // The old manager quit through its exit event, or was ended.
  ASSERT_EQ(WaitForSingleObject(hManager, 60000), WAIT_OBJECT_0);
  DWORD dwExit = 0;
  GetExitCodeProcess(hManager, &dwExit);
  CloseHandle(hManager);
  EXPECT_EQ(dwExit == kManagerQuitByEvent, GetParam().bQuitsByEvent) << dwExit;
  // The new files are in place and the new manager runs.
  ExpectInstalledFromBuild();
  EXPECT_TRUE(WaitFor([] { return ManagerRunning(); }, 60000));
  // The loaded CSP went into the pending folder (not a temporary folder the
  // user may write to), marked for deletion at the next restart.
  const std::wstring strPending = PendingFolder() + L"\\";
  WIN32_FIND_DATAW found{};
  HANDLE hFind = FindFirstFileW((strPending + kCspName + L".dll.*.tmp").c_str(), &found);
  ASSERT_NE(hFind, INVALID_HANDLE_VALUE) << "the loaded CSP was not moved aside";
  std::wstring strMoved;
  do {
    if (Bytes(strPending + found.cFileName) == oldCsp) strMoved = found.cFileName;
  } while (FindNextFileW(hFind, &found));
  FindClose(hFind);
  ASSERT_FALSE(strMoved.empty()) << "no moved file holds the old CSP";
  HKEY hKey = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Control\\Session Manager", 0,
                          KEY_QUERY_VALUE, &hKey),
            ERROR_SUCCESS);
  std::vector<wchar_t> pending(64 * 1024);
  DWORD cb = static_cast<DWORD>(pending.size() * sizeof(wchar_t));
  EXPECT_EQ(RegQueryValueExW(hKey, L"PendingFileRenameOperations", nullptr, nullptr,
                             reinterpret_cast<BYTE*>(pending.data()), &cb),
            ERROR_SUCCESS);
  RegCloseKey(hKey);
  EXPECT_NE(std::wstring(pending.data(), cb / sizeof(wchar_t)).find(strMoved), std::wstring::npos);
  // The client still works on the old image it holds.
  EXPECT_EQ(client.Quit(), 0u);
}

INSTANTIATE_TEST_SUITE_P(NotifyExit, CUpgrade,
                         ::testing::Values(SUpgradeCase{L"1", true}, SUpgradeCase{L"0", false},
                                           SUpgradeCase{L"true", false}, SUpgradeCase{L"", false}));

// An ordinary user of the machine made the manager's exit events before it
// could: the shared one (owned by that user, so every manager ignores it)
// and the running manager's own (its name is known from the process id).
// The manager hears no request; the upgrade still ends it and goes through,
// also where the user started it through a hard link of another name of
// its own (any user may make one to a file it can read), which holds the
// installed file just the same.
struct SDeafManagerCase {
  const char* pszName;
  // Null: the installed path itself.
  const wchar_t* pwszStartedAs;
};

class CDeafManager : public CInstallerFlows, public ::testing::WithParamInterface<SDeafManagerCase> {
 protected:
  void TearDown() override {
    if (GetParam().pwszStartedAs != nullptr) DeleteFileW(GetParam().pwszStartedAs);
    CInstallerFlows::TearDown();
  }
};

TEST_P(CDeafManager, IsStillEnded) {
  Install();
  StopManagers();
  std::wstring strStartedAs = kManagerPath;
  if (GetParam().pwszStartedAs != nullptr) {
    strStartedAs = GetParam().pwszStartedAs;
    CreateDirectoryW(strStartedAs.substr(0, strStartedAs.rfind(L'\\')).c_str(), nullptr);
    DeleteFileW(strStartedAs.c_str());
    ASSERT_TRUE(CreateHardLinkW(strStartedAs.c_str(), kManagerPath, nullptr)) << GetLastError();
  }
  WCHAR wszName[zimo::installer::kManagerObjectNameChars] = {};
  std::vector<std::unique_ptr<void, decltype(&CloseHandle)>> squatted;
  const auto squat = [&](const WCHAR* pwszName) {
    const HANDLE hEvent =
        CreateEventAsOrdinaryUser(pwszName, L"D:P(A;;0x001F0003;;;SY)(A;;0x001F0003;;;BA)(A;;0x00120000;;;IU)");
    ASSERT_NE(hEvent, nullptr) << GetLastError();
    squatted.emplace_back(hEvent, &CloseHandle);
  };
  zimo::installer::FormatManagerExitEventName(kInstanceId, wszName);
  squat(wszName);
  // Started held, so that its own event's name is taken before it runs.
  std::wstring strCommand = L"\"" + strStartedAs + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, strCommand.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                             &si, &pi));
  const std::unique_ptr<void, decltype(&CloseHandle)> manager(pi.hProcess, &CloseHandle);
  zimo::installer::FormatManagerOwnExitEventName(kInstanceId, pi.dwProcessId, wszName);
  squat(wszName);
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  ASSERT_TRUE(WaitFor([] { return ManagerRunning(); }, 60000));

  // RUN=0: a new manager would meet the same events.
  const SSetupAnswer answer = RunSetup(L"/ACTION=install /NOTIFY=1 /RUN=0");
  EXPECT_EQ(answer.strAnswer, "0");
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), WAIT_OBJECT_0) << "the manager still runs";
  ExpectInstalledFromBuild();
  if (WaitForSingleObject(pi.hProcess, 0) != WAIT_OBJECT_0) {
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, 10000);
  }
}

INSTANTIATE_TEST_SUITE_P(StartedAs, CDeafManager,
                         ::testing::Values(SDeafManagerCase{"InstalledPath", nullptr},
                                           SDeafManagerCase{"HardLinkOfAnotherName",
                                                            L"C:\\ZimoUserLinks\\Renamed.exe"}),
                         [](const ::testing::TestParamInfo<SDeafManagerCase>& info) {
                           return std::string(info.param.pszName);
                         });

TEST_F(CInstallerFlows, RunManagerZeroLeavesItStopped) {
  Install();
  for (const wchar_t* pwszRun : {L"0", L"00"}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(pwszRun)));
    const SSetupAnswer answer = RunSetup(std::wstring(L"/ACTION=install /NOTIFY=1 /RUN=") + pwszRun);
    EXPECT_EQ(answer.strAnswer, "0");
    // Only exactly "0" keeps it from starting. A manager that starts is
    // waited for as long as a start on a loaded machine takes; one kept
    // from starting is looked for for a few seconds.
    const bool bStarts = std::wstring(pwszRun) != L"0";
    EXPECT_EQ(WaitFor([] { return ManagerRunning(); }, bStarts ? 20000 : 5000), bStarts);
  }
}

TEST_F(CInstallerFlows, UninstallRemovesWhatInstallPutInPlace) {
  Install();
  const SSetupAnswer answer = RunSetup(L"/ACTION=uninstall");
  EXPECT_EQ(answer.strAnswer, "0");
  EXPECT_EQ(answer.strRest, "empty");
  EXPECT_FALSE(ManagerRunning());
  ExpectNothingLeft();
  // The key the install made is gone too.
  HKEY hKey = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zimo\\Manager", 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &hKey),
            ERROR_FILE_NOT_FOUND);
  if (hKey != nullptr) RegCloseKey(hKey);
}

// What the system will do at the next restart: the paths of
// PendingFileRenameOperations in their order, without the "\??\" prefix.
std::vector<std::wstring> PendingRenames() {
  std::vector<std::wstring> paths;
  HKEY hKey = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Control\\Session Manager", 0, KEY_QUERY_VALUE,
                    &hKey) != ERROR_SUCCESS) {
    return paths;
  }
  std::vector<wchar_t> value(256 * 1024);
  DWORD cb = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  const LSTATUS lStatus = RegQueryValueExW(hKey, L"PendingFileRenameOperations", nullptr, nullptr,
                                           reinterpret_cast<BYTE*>(value.data()), &cb);
  RegCloseKey(hKey);
  if (lStatus != ERROR_SUCCESS) return paths;
  for (const wchar_t *p = value.data(), *pEnd = value.data() + cb / sizeof(wchar_t); p < pEnd; p += wcslen(p) + 1) {
    std::wstring str = p;
    if (str.rfind(L"\\??\\", 0) == 0) str.erase(0, 4);
    if (!str.empty()) paths.push_back(str);
  }
  return paths;
}

bool SamePath(const std::wstring& a, const std::wstring& b) { return _wcsicmp(a.c_str(), b.c_str()) == 0; }

// The files in a folder, by name.
std::vector<std::wstring> FilesIn(const std::wstring& strFolder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found{};
  HANDLE hFind = FindFirstFileW((strFolder + L"\\*").c_str(), &found);
  if (hFind == INVALID_HANDLE_VALUE) return names;
  do {
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) names.push_back(found.cFileName);
  } while (FindNextFileW(hFind, &found));
  FindClose(hFind);
  return names;
}

// The restart works through its list in order: the folder after every file
// in it, or it would still hold them when its turn comes.
void ExpectMarkedAfterItsFiles(const std::wstring& strFolder, const std::vector<std::wstring>& files) {
  const std::vector<std::wstring> renames = PendingRenames();
  const auto itFolder =
      std::find_if(renames.rbegin(), renames.rend(), [&](const std::wstring& s) { return SamePath(s, strFolder); });
  ASSERT_NE(itFolder, renames.rend()) << "the folder is not marked for the restart";
  for (const std::wstring& strName : files) {
    SCOPED_TRACE(testing::PrintToString(strName));
    const auto itFile = std::find_if(renames.rbegin(), renames.rend(),
                                     [&](const std::wstring& s) { return SamePath(s, strFolder + L"\\" + strName); });
    ASSERT_NE(itFile, renames.rend()) << "a file in the pending folder is not marked for the restart";
    EXPECT_GT(itFile, itFolder) << "the restart would try the folder before this file";
  }
}

// The pending folder an upgrade made is not left behind: empty (the restart
// took its libraries), it goes with the uninstall; still holding a library
// that waits for the restart (one of the upgrade's, or one the uninstall
// itself had to move there), it is marked to go after the files in it.
struct SPendingFolderCase {
  const char* pszName;
  bool bHoldsALibrary;
};

class CPendingFolderAtUninstall : public CInstallerFlows, public ::testing::WithParamInterface<SPendingFolderCase> {};

TEST_P(CPendingFolderAtUninstall, GoesWithTheProduct) {
  Install();
  const std::wstring strFolder = PendingFolder();
  ASSERT_TRUE(CreateDirectoryW(strFolder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
  const std::wstring strLibrary = strFolder + L"\\" + kCspName + L".dll.20260101000000000.tmp";
  if (GetParam().bHoldsALibrary) {
    ASSERT_TRUE(CopyFileW(LiveCsp().c_str(), strLibrary.c_str(), FALSE)) << GetLastError();
    ASSERT_TRUE(MoveFileExW(strLibrary.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) << GetLastError();
  }

  const SSetupAnswer answer = RunSetup(L"/ACTION=uninstall");
  EXPECT_EQ(answer.strAnswer, "0");

  const std::vector<std::wstring> files = FilesIn(strFolder);
  if (files.empty()) {
    EXPECT_FALSE(Exists(strFolder)) << "an empty pending folder was left";
    EXPECT_FALSE(GetParam().bHoldsALibrary) << "the library waiting for the restart is gone";
    return;
  }
  // (A library an earlier upgrade left there and that its program still
  // holds, or one the uninstall itself had to move aside, is checked alike.)
  ExpectMarkedAfterItsFiles(strFolder, files);
}

INSTANTIATE_TEST_SUITE_P(Uninstall, CPendingFolderAtUninstall,
                         ::testing::Values(SPendingFolderCase{"Empty", false},
                                           SPendingFolderCase{"HoldingALibrary", true}),
                         [](const auto& info) { return std::string(info.param.pszName); });

// Removed and installed again before the restart: the uninstall marked the
// pending folder (it still held a library), and the next upgrade moves a
// library in use into it. The folder still goes after everything in it.
TEST_F(CInstallerFlows, AnInstallAfterAnUninstallLeavesThePendingFolderLast) {
  Install();
  const std::wstring strFolder = PendingFolder();
  ASSERT_TRUE(CreateDirectoryW(strFolder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
  const std::wstring strLibrary = strFolder + L"\\" + kCspName + L".dll.20260101000000000.tmp";
  ASSERT_TRUE(CopyFileW(LiveCsp().c_str(), strLibrary.c_str(), FALSE)) << GetLastError();
  ASSERT_TRUE(MoveFileExW(strLibrary.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) << GetLastError();
  ASSERT_EQ(RunSetup(L"/ACTION=uninstall").strAnswer, "0");
  ASSERT_TRUE(Exists(strFolder));

  Install();
  CWorker client("hold-csp", "InstallerWorker.Run");
  ASSERT_TRUE(client.WaitReady());
  const SSetupAnswer answer = RunSetup(L"/ACTION=install /NOTIFY=1 /RUN=0");
  EXPECT_EQ(answer.strAnswer, "0");
  const std::vector<std::wstring> files = FilesIn(strFolder);
  ASSERT_GE(files.size(), 2u) << "the loaded CSP was not moved aside";
  ExpectMarkedAfterItsFiles(strFolder, files);
  EXPECT_EQ(client.Quit(), 0u);
}

// A script that places the shell itself once Install has returned, staging
// none: the shell is left to it.
TEST_F(CInstallerFlows, AScriptThatPlacesTheShellItselfInstalls) {
  Install();
  MarkAsOld(LiveCsp());
  const SSetupAnswer answer = RunSetup(L"/ACTION=install /NOSHELL /NOTIFY=1 /RUN=1");
  EXPECT_EQ(answer.strAnswer, "0");
  EXPECT_EQ(answer.strRest, "empty");
  ExpectInstalledFromBuild();
}

// Unattended, with the CSP open without sharing in another program: no box
// waits for anybody; the install ends by itself with the rollback.
TEST_F(CInstallerFlows, ASilentInstallWithTheCspLockedEndsByItself) {
  Install();
  MarkAsOld(LiveCsp());
  const auto oldCsp = Bytes(LiveCsp());
  const auto oldManager = Bytes(kManagerPath);
  HANDLE hHeld = CreateFileW(LiveCsp().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(hHeld, INVALID_HANDLE_VALUE);
  const SSetupAnswer answer = FinishSetup(StartSetup(L"/ACTION=install /NOTIFY=1 /RUN=1"), 120000);
  CloseHandle(hHeld);
  EXPECT_EQ(answer.strAnswer, "-2147024864");  // 0x80070020, in use
  EXPECT_EQ(answer.strRest, "empty");
  EXPECT_EQ(Bytes(LiveCsp()), oldCsp);
  EXPECT_EQ(Bytes(kManagerPath), oldManager);
  EXPECT_TRUE(ManagerRunning());
  for (const std::wstring& strLive : {std::wstring(kManagerPath), LiveCsp(), LiveShell()}) {
    EXPECT_FALSE(Exists(strLive + L".ready"));
    EXPECT_FALSE(Exists(strLive + L".backup"));
  }
}

// Refused arguments: the old install keeps working, and the staged files of
// the names that were good are gone.
TEST_F(CInstallerFlows, RefusedArgumentsLeaveTheOldInstallWorking) {
  Install();
  const auto oldCsp = Bytes(LiveCsp());
  struct SCase {
    const char* pszWhat;
    const wchar_t* pwszOptions;
  } cases[] = {
      {"an empty product ID", L"/PRODUCTID="},
      {"another product ID", L"/PRODUCTID=C13EE2625536"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszWhat);
    const SSetupAnswer answer = RunSetup(std::wstring(L"/ACTION=install /NOTIFY=1 /RUN=1 ") + c.pwszOptions);
    EXPECT_EQ(answer.strAnswer, "-2147024809");  // 0x80070057
    EXPECT_EQ(Bytes(LiveCsp()), oldCsp);
    EXPECT_TRUE(ManagerRunning());
    for (const std::wstring& strLive : {std::wstring(kManagerPath), LiveCsp(), LiveShell()}) {
      EXPECT_FALSE(Exists(strLive + L".ready")) << "staged file left";
    }
  }
  const SSetupAnswer check = RunSetup(L"/ACTION=check");
  EXPECT_FALSE(check.strAnswer.empty());
}

// Runs a command line to its end and answers its exit status.
DWORD RunToExit(const std::wstring& strCommand) {
  std::wstring strLine = strCommand;
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, strLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    ADD_FAILURE() << "cannot start: " << GetLastError();
    return static_cast<DWORD>(-1);
  }
  CloseHandle(pi.hThread);
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 180000), WAIT_OBJECT_0);
  DWORD dwExit = static_cast<DWORD>(-1);
  GetExitCodeProcess(pi.hProcess, &dwExit);
  CloseHandle(pi.hProcess);
  return dwExit;
}

// The example script of docs/installer.md, built as it stands: it installs silently,
// places and registers what the plug-in leaves to it, and its uninstaller
// takes it all away again.
TEST_F(CInstallerFlows, TheExampleScriptInstallsAndRemoves) {
  wchar_t wszPrograms[MAX_PATH] = {};
  ASSERT_TRUE(ExpandEnvironmentStringsW(L"%ProgramFiles%\\Vemo", wszPrograms, MAX_PATH));
  const std::wstring strFolder = wszPrograms;
  const std::wstring strManager = strFolder + L"\\VemoManager.exe";
  wchar_t wszSystem[MAX_PATH] = {};
  GetSystemDirectoryW(wszSystem, MAX_PATH);
  const std::wstring strPkcs11 = std::wstring(wszSystem) + L"\\VemoPKCS11.dll";
  const std::wstring strPinApi = std::wstring(wszSystem) + L"\\VemoAPI.dll";
  const auto run = RunToExit;
  ASSERT_EQ(run(L"\"" + ProgramFolder() + L"\\ZimoSetup.exe\" /S"), 0u);
  EXPECT_EQ(Bytes(strManager), Bytes(ManagerSource()));
  EXPECT_EQ(Bytes(LiveCsp()), Bytes(ProgramFolder() + L"\\" + kCspFileName));
  EXPECT_EQ(Bytes(LiveShell()), Bytes(ProgramFolder() + L"\\" + kShellFileName));
  EXPECT_TRUE(Exists(strPkcs11));
  EXPECT_TRUE(Exists(strPinApi));
  // A 32-bit installer on 64-bit Windows serves the 64-bit folder too, with
  // the 64-bit build's files.
  const std::vector<std::wstring> folders = SystemFolders();
  for (std::size_t i = 1; i < folders.size(); ++i) {
    for (const wchar_t* pwszName : {L"VemoCSP.TALMEK.dll", L"VemoCSP.TALMEK.S.dll", L"VemoPKCS11.dll", L"VemoAPI.dll"}) {
      const std::wstring strFile = folders[i] + L"\\" + pwszName;
      EXPECT_TRUE(Exists(strFile)) << "missing: " << testing::PrintToString(strFile);
      EXPECT_NE(Bytes(strFile), Bytes(ProgramFolder() + L"\\" + pwszName)) << "not the 64-bit file: "
                                                                             << testing::PrintToString(strFile);
    }
  }
  EXPECT_TRUE(WaitFor([] { return ManagerRunning(); }, 60000));
  // The provider answers through the shell the script registered.
  HCRYPTPROV hProv = 0;
  EXPECT_TRUE(CryptAcquireContextW(&hProv, nullptr, kProviderNameW, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
      << std::hex << GetLastError();
  if (hProv != 0) CryptReleaseContext(hProv, 0);
  // The manager starts at logon with the switch that keeps it quiet.
  WCHAR wszRun[MAX_PATH + 16] = {};
  DWORD cbRun = sizeof(wszRun);
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", L"VemoManager",
                         RRF_RT_REG_SZ, nullptr, wszRun, &cbRun),
            ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(wszRun), L"\"" + strManager + L"\" /autorun");

  EXPECT_EQ(run(L"\"" + strFolder + L"\\Uninstall.exe\" /S _?=" + strFolder), 0u);
  EXPECT_FALSE(ManagerRunning());
  std::vector<std::wstring> gone = LiveLibraries();
  for (const std::wstring& strFolder : folders) {
    gone.push_back(strFolder + L"\\VemoPKCS11.dll");
    gone.push_back(strFolder + L"\\VemoAPI.dll");
  }
  gone.push_back(strManager);
  for (const std::wstring& strGone : gone) {
    EXPECT_FALSE(Exists(strGone)) << "left: " << testing::PrintToString(strGone);
  }
  EXPECT_FALSE(CryptAcquireContextW(&hProv, nullptr, kProviderNameW, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  DeleteFileW((strFolder + L"\\Uninstall.exe").c_str());
  RemoveDirectoryW(strFolder.c_str());
}

// The example's exit status when the plug-in rolls back: Install's answer
// as the status's 32 bits, and nothing of the script's own part done.
TEST_F(CInstallerFlows, TheExampleScriptExitsWithTheAnswerOfARollback) {
  wchar_t wszPrograms[MAX_PATH] = {};
  ASSERT_TRUE(ExpandEnvironmentStringsW(L"%ProgramFiles%\\Vemo", wszPrograms, MAX_PATH));
  const std::wstring strFolder = wszPrograms;
  ASSERT_EQ(RunToExit(L"\"" + ProgramFolder() + L"\\ZimoSetup.exe\" /S"), 0u);
  ASSERT_TRUE(DeleteFileW((strFolder + L"\\Uninstall.exe").c_str())) << GetLastError();
  // A program holds the CSP open without sharing: not even its backup can
  // be read, and a silent install asks nobody.
  HANDLE hHeld = CreateFileW(LiveCsp().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(hHeld, INVALID_HANDLE_VALUE) << GetLastError();
  const DWORD dwExit = RunToExit(L"\"" + ProgramFolder() + L"\\ZimoSetup.exe\" /S");
  CloseHandle(hHeld);
  EXPECT_EQ(dwExit, 0x80070020u) << std::hex << dwExit;
  EXPECT_FALSE(Exists(strFolder + L"\\Uninstall.exe")) << "the script went on after the plug-in's refusal";

  EXPECT_EQ(RunToExit(L"\"" + ProgramFolder() + L"\\ZimoSetup.exe\" /S"), 0u);
  EXPECT_EQ(RunToExit(L"\"" + strFolder + L"\\Uninstall.exe\" /S _?=" + strFolder), 0u);
  DeleteFileW((strFolder + L"\\Uninstall.exe").c_str());
  RemoveDirectoryW(strFolder.c_str());
}

// The restart's list as pairs: what is moved, and where to ("" for a
// delete), without the "\??\" prefix and the "!" of a replacement.
std::vector<std::pair<std::wstring, std::wstring>> PendingOperations() {
  std::vector<std::wstring> strings;
  HKEY hKey = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Control\\Session Manager", 0, KEY_QUERY_VALUE,
                    &hKey) == ERROR_SUCCESS) {
    // Sized first: the list grows with every run in the test prefix.
    DWORD cb = 0;
    RegQueryValueExW(hKey, L"PendingFileRenameOperations", nullptr, nullptr, nullptr, &cb);
    std::vector<wchar_t> value(cb / sizeof(wchar_t) + 2);
    if (RegQueryValueExW(hKey, L"PendingFileRenameOperations", nullptr, nullptr, reinterpret_cast<BYTE*>(value.data()),
                         &cb) == ERROR_SUCCESS) {
      for (const wchar_t *p = value.data(), *pEnd = value.data() + cb / sizeof(wchar_t); p < pEnd; p += wcslen(p) + 1) {
        strings.push_back(p);
      }
    }
    RegCloseKey(hKey);
  }
  std::vector<std::pair<std::wstring, std::wstring>> pairs;
  for (std::size_t i = 0; i + 1 < strings.size(); i += 2) {
    std::wstring strFrom = strings[i], strTo = strings[i + 1];
    if (!strTo.empty() && strTo[0] == L'!') strTo.erase(0, 1);
    for (std::wstring* pstr : {&strFrom, &strTo}) {
      if (pstr->rfind(L"\\??\\", 0) == 0) pstr->erase(0, 4);
    }
    pairs.emplace_back(strFrom, strTo);
  }
  return pairs;
}

// The system folders as the restart names them, in the order of
// SystemFolders(): it sees no redirection, so a 32-bit program's System32
// is SysWOW64 to it.
std::vector<std::wstring> RealSystemFolders() {
  wchar_t sz[MAX_PATH] = {};
  if (!RunsUnderWow64()) {
    GetSystemDirectoryW(sz, MAX_PATH);
    return {sz};
  }
  GetSystemWow64DirectoryW(sz, MAX_PATH);
  std::vector<std::wstring> folders{sz};
  GetSystemDirectoryW(sz, MAX_PATH);
  folders.push_back(sz);
  return folders;
}

// The example places VemoPKCS11.dll itself; held by a program, it is
// replaced at the restart, and deleted at the restart after an uninstall,
// in the folder that held it: for a 32-bit installer on 64-bit Windows the
// 32-bit library is in SysWOW64, which the restart must be told by name.
TEST_F(CInstallerFlows, TheExampleScriptHasHeldLibrariesReplacedInTheirOwnFolders) {
  wchar_t wszPrograms[MAX_PATH] = {};
  ASSERT_TRUE(ExpandEnvironmentStringsW(L"%ProgramFiles%\\Vemo", wszPrograms, MAX_PATH));
  const std::wstring strFolder = wszPrograms;
  const std::vector<std::wstring> folders = SystemFolders();
  const std::vector<std::wstring> real = RealSystemFolders();
  ASSERT_EQ(folders.size(), real.size());
  // Only the operations the runs below add: the list keeps what earlier
  // tests left for a restart that never comes.
  std::size_t nBefore = 0;
  const auto hasOperation = [&nBefore](const std::wstring& strFrom, const std::wstring& strTo) {
    const auto ops = PendingOperations();
    for (std::size_t i = nBefore; i < ops.size(); ++i) {
      if (SamePath(ops[i].first, strFrom) && (strTo.empty() ? ops[i].second.empty() : SamePath(ops[i].second, strTo))) {
        return true;
      }
    }
    return false;
  };
  const auto holdAll = [&] {
    std::vector<std::unique_ptr<void, decltype(&CloseHandle)>> held;
    for (const std::wstring& strSystem : folders) {
      HANDLE h = CreateFileW((strSystem + L"\\VemoPKCS11.dll").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, 0, nullptr);
      EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError() << " " << testing::PrintToString(strSystem);
      if (h != INVALID_HANDLE_VALUE) held.emplace_back(h, &CloseHandle);
    }
    return held;
  };
  ASSERT_EQ(RunToExit(L"\"" + ProgramFolder() + L"\\ZimoSetup.exe\" /S"), 0u);
  nBefore = PendingOperations().size();
  {
    const auto held = holdAll();
    EXPECT_EQ(RunToExit(L"\"" + ProgramFolder() + L"\\ZimoSetup.exe\" /S"), 0u);
  }
  for (const std::wstring& strReal : real) {
    SCOPED_TRACE(testing::PrintToString(strReal));
    EXPECT_TRUE(hasOperation(strReal + L"\\VemoPKCS11.dll.new", strReal + L"\\VemoPKCS11.dll"))
        << "the restart does not replace this folder's library";
  }
  {
    const auto held = holdAll();
    EXPECT_EQ(RunToExit(L"\"" + strFolder + L"\\Uninstall.exe\" /S _?=" + strFolder), 0u);
  }
  for (const std::wstring& strReal : real) {
    SCOPED_TRACE(testing::PrintToString(strReal));
    EXPECT_TRUE(hasOperation(strReal + L"\\VemoPKCS11.dll", L"")) << "the restart does not delete this folder's library";
  }
  // The restart never comes here.
  for (const std::wstring& strSystem : folders) {
    for (const wchar_t* pwszName : {L"VemoPKCS11.dll", L"VemoPKCS11.dll.new", L"VemoAPI.dll", L"VemoAPI.dll.new"}) {
      DeleteFileW((strSystem + L"\\" + pwszName).c_str());
    }
  }
  DeleteFileW((strFolder + L"\\Uninstall.exe").c_str());
  RemoveDirectoryW(strFolder.c_str());
}

TEST_F(CInstallerFlows, AMissingStagedFileRollsBackWithoutAsking) {
  Install();
  MarkAsOld(LiveCsp());
  MarkAsOld(LiveShell());
  const auto oldCsp = Bytes(LiveCsp());
  const auto oldShell = Bytes(LiveShell());
  // Staged by hand: the manager and the shell, not the CSP.
  ASSERT_TRUE(CopyFileW(ManagerSource().c_str(), (std::wstring(kManagerPath) + L".ready").c_str(), FALSE));
  ASSERT_TRUE(
      CopyFileW((ProgramFolder() + L"\\" + kShellFileName).c_str(), (LiveShell() + L".ready").c_str(), FALSE));
  const SSetupAnswer answer = RunSetup(L"/ACTION=install /NOSTAGE /NOTIFY=1 /RUN=1");
  EXPECT_EQ(answer.strAnswer, "-2147024894");  // 0x80070002
  EXPECT_EQ(answer.strRest, "empty");
  // The old CSP and shell are back, and so is the manager that ran before.
  EXPECT_EQ(Bytes(LiveCsp()), oldCsp);
  EXPECT_EQ(Bytes(LiveShell()), oldShell);
  EXPECT_TRUE(WaitFor([] { return ManagerRunning(); }, 60000));
  for (const REGSAM samView : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
    EXPECT_EQ(RecordedManagerPath(samView), kManagerPath) << "view 0x" << std::hex << samView;
  }
  for (const std::wstring& strLive : LiveFiles()) {
    EXPECT_FALSE(Exists(strLive + L".ready")) << testing::PrintToString(strLive);
    EXPECT_FALSE(Exists(strLive + L".backup")) << testing::PrintToString(strLive);
  }
}

// A first install that fails once some of its files are in place: the
// rollback takes them away again, and the manager path it recorded, as
// there was nothing before to put back.
struct SFailedFirstInstallCase {
  const char* pszName;
  // What is staged: the manager and the shell always; the CSP in the
  // installer's own system folder only (a 32-bit installer on 64-bit
  // Windows without the 64-bit files), or nowhere.
  bool bCspInOwnFolder;
};

class CFailedFirstInstall : public CInstallerFlows, public ::testing::WithParamInterface<SFailedFirstInstallCase> {};

TEST_P(CFailedFirstInstall, LeavesNothingBehind) {
  if (GetParam().bCspInOwnFolder && SystemFolders().size() < 2) {
    GTEST_SKIP() << "one system folder: everything staged installs";
  }
  ASSERT_TRUE(CopyFileW(ManagerSource().c_str(), (std::wstring(kManagerPath) + L".ready").c_str(), FALSE));
  ASSERT_TRUE(
      CopyFileW((ProgramFolder() + L"\\" + kShellFileName).c_str(), (LiveShell() + L".ready").c_str(), FALSE));
  if (GetParam().bCspInOwnFolder) {
    ASSERT_TRUE(CopyFileW((ProgramFolder() + L"\\" + kCspFileName).c_str(), (LiveCsp() + L".ready").c_str(), FALSE));
  }
  const SSetupAnswer answer = RunSetup(L"/ACTION=install /NOSTAGE /NOTIFY=1 /RUN=1");
  EXPECT_EQ(answer.strAnswer, "-2147024894");  // 0x80070002
  EXPECT_FALSE(ManagerRunning());
  ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Rollback, CFailedFirstInstall,
                         ::testing::Values(SFailedFirstInstallCase{"NoCspStaged", false},
                                           SFailedFirstInstallCase{"NoCspForTheOtherWidth", true}),
                         [](const auto& info) { return std::string(info.param.pszName); });

TEST_F(CInstallerFlows, ABackupLeftByAnInterruptedInstallIsTheOneRestored) {
  // An earlier install stopped after deleting the live CSP: its backup is
  // all that is left of that version.
  Install();
  MarkAsOld(LiveCsp());
  const auto oldCsp = Bytes(LiveCsp());
  ASSERT_TRUE(MoveFileW(LiveCsp().c_str(), (LiveCsp() + L".backup").c_str()));
  ASSERT_TRUE(CopyFileW(ManagerSource().c_str(), (std::wstring(kManagerPath) + L".ready").c_str(), FALSE));
  const SSetupAnswer answer = RunSetup(L"/ACTION=install /NOSTAGE /NOTIFY=1 /RUN=0");
  EXPECT_EQ(answer.strAnswer, "-2147024894");  // no staged CSP
  EXPECT_EQ(Bytes(LiveCsp()), oldCsp);
}

}  // namespace
}  // namespace zimo::test
