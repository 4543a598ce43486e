// The CSP library as a process loads it: its exports, the mode it decides at
// load, and the frame around every entry point (trace, last error, device
// lock), on simulated tokens.
#include <zimo/CSPConfiguration.h>
#include <zimo/CSPDeviceLock.h>
#include <zimo/CSPUtil.h>
#include <zimo/sim/SimTokenServer.h>
#include <zimo/test/ProviderRegistration.h>
#include <zimo/test/TokenServerSuite.h>
#include <zimo/test/WorkerProcess.h>

#include <atomic>
#include <cstdio>
#include <string_view>
#include <thread>
#include <tuple>

#include "CspLibrary.h"
#include "ModuleExports.h"

namespace zimo::test {
namespace {

constexpr char kWorkerVariable[] = "ZIMO_CSP_WORKER";

// The probe's name for a process and its thread, as the library forms it.
std::wstring ProbeName(DWORD dwPid, DWORD dwTid) {
  wchar_t sz[128];
  std::swprintf(sz, 128, L"Global\\EVENT-%ls-%04X-%04X", CSP_CONFIG_INSTANCE_ID, dwPid, dwTid);
  return sz;
}

DWORD OsMajorVersion() {
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof(info);
  GetOSVersion(&info);
  return info.dwMajorVersion;
}

class CCspLibraryTest : public CTokenServerSuite<CCspLibraryTest> {
 protected:
  static void SetUpTestSuite() {
    KeepTokenShimsLoaded();
    // A worker uses the tokens of the server its parent started.
    if (IsWorker()) return;
    CTokenServerSuite::SetUpTestSuite();
  }
  static bool IsWorker() { return GetEnvironmentVariableA(kWorkerVariable, nullptr, 0) != 0; }
  void SetUp() override {
    ASSERT_TRUE(IsWorker() || s_pServer != nullptr);
    // This process's record names the same objects as the library's.
    ResetConfiguration();
    InitializeConfiguration(nullptr);
  }
  void TearDown() override {
    for (const auto& token : m_tokens) s_pServer->RemoveToken(token.dwIndex);
  }
  const zimo::sim::SSimTokenEntry& AddToken() {
    zimo::sim::SSimTokenIdentity identity;
    identity.strSerial = "LB" + std::to_string(GetCurrentProcessId() % 10000) + "X" + std::to_string(m_tokens.size());
    identity.strLabel = "Provider token";
    const auto entry = s_pServer->AddToken(identity);
    EXPECT_TRUE(entry.has_value()) << "the simulated-token server refused the token";
    m_tokens.push_back(entry.value_or(zimo::sim::SSimTokenEntry{}));
    return m_tokens.back();
  }
  std::uint32_t NextSeq(const zimo::sim::SSimTokenEntry& token) {
    const auto status = s_pServer->GetTokenStatus(token.dwIndex);
    return status ? status->dwNextSeq : 0;
  }

  std::vector<zimo::sim::SSimTokenEntry> m_tokens;
};

TEST_F(CCspLibraryTest, ExportsExactlyTheProviderInterfaceAndTheDialogEntry) {
  CCspLibrary csp;
  ASSERT_TRUE(csp.Loaded());
  auto expected = ProviderEntryPointNames();
  expected.push_back("DialogImpl");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ExportedNames(csp.Module()), expected);
}

TEST_F(CCspLibraryTest, DirectModeLoadsTheTokensAtTheFirstCallNotAtLoad) {
  const auto& token = AddToken();
  const std::uint32_t dwSeq = NextSeq(token);
  CCspLibrary csp;
  ASSERT_TRUE(csp.Loaded());
  EXPECT_EQ(NextSeq(token), dwSeq) << "process attach talked to the token";
  // On major version 10 the probe was created and closed at once.
  HANDLE hProbe = OpenMutexW(SYNCHRONIZE, FALSE, ProbeName(GetCurrentProcessId(), GetCurrentThreadId()).c_str());
  EXPECT_EQ(hProbe, nullptr);
  if (hProbe != nullptr) CloseHandle(hProbe);

  const HCRYPTPROV hProv = csp.AcquireEphemeral();
  ASSERT_NE(hProv, 0u);
  EXPECT_EQ(csp.Serials(hProv), token.identity.strSerial + "||");
  EXPECT_GT(NextSeq(token), dwSeq);
  EXPECT_TRUE(csp.CPReleaseContext(hProv, 0));
}

// Run in a child process by PopupDialogModeLoadsNothing: a process that
// holds its popup mutex loads the library only to show a dialog.
TEST_F(CCspLibraryTest, WorkerPopupDialogMode) {
  char szJob[64] = {};
  if (GetEnvironmentVariableA(kWorkerVariable, szJob, sizeof(szJob)) == 0) GTEST_SKIP() << "worker only";
  const std::string strSerial = szJob;
  HANDLE hPopup = nullptr;
  ASSERT_EQ(CreatePopupMutex(GetCurrentProcessId(), &hPopup), S_OK);
  {
    CCspLibrary csp;
    ASSERT_TRUE(csp.Loaded());
    const HCRYPTPROV hProv = csp.AcquireEphemeral();
    ASSERT_NE(hProv, 0u);
    EXPECT_EQ(csp.Serials(hProv), "|");
    EXPECT_TRUE(csp.CPReleaseContext(hProv, 0));
  }  // detach runs on an empty device list
  EXPECT_EQ(GetModuleHandleW(L"VemoCSP.TALMEK.dll"), nullptr);
  CloseHandle(hPopup);
  // Loaded again without the mutex, the library decides anew: direct mode.
  CCspLibrary csp;
  const HCRYPTPROV hProv = csp.AcquireEphemeral();
  EXPECT_EQ(csp.Serials(hProv), strSerial + "||");
}

TEST_F(CCspLibraryTest, PopupDialogModeLoadsNothing) {
  const auto& token = AddToken();
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(StartWorkerProcess(kWorkerVariable, token.identity.strSerial, "CCspLibraryTest.WorkerPopupDialogMode", 0,
                                 &info));
  ASSERT_EQ(WaitForSingleObject(info.hProcess, 120000), WAIT_OBJECT_0);
  DWORD dwExit = 1;
  GetExitCodeProcess(info.hProcess, &dwExit);
  EXPECT_EQ(dwExit, 0u);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
}

// Run in a child process by DelegatedModeWhenTheProbeCannotBeCreated.
TEST_F(CCspLibraryTest, WorkerDelegatedModeLoadsNoToken) {
  char szJob[16] = {};
  if (GetEnvironmentVariableA(kWorkerVariable, szJob, sizeof(szJob)) == 0) GTEST_SKIP() << "worker only";
  ASSERT_EQ(OsMajorVersion(), 10u);
  CCspLibrary csp;
  ASSERT_TRUE(csp.Loaded());
  // No manager listens (and this system names no connection owners), so
  // every call fails without a connection and nothing is sent.
  DWORD dwError = 0;
  EXPECT_EQ(csp.AcquireEphemeral(&dwError), 0u);
  EXPECT_EQ(dwError, 0x800704CDu);
  BYTE rgb[16];
  SetLastError(0);
  EXPECT_FALSE(csp.CPGenRandom(1, sizeof(rgb), rgb));
  EXPECT_EQ(GetLastError(), 0x800704CDu);
}

// Worker processes of this program see a system reporting major version
// 10 (Wine's per-program version setting), the version on which the library
// probes the global namespace.
void WorkersRunOnWindows10() {
  wchar_t szExe[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, szExe, MAX_PATH);
  const wchar_t* pszName = wcsrchr(szExe, L'\\') != nullptr ? wcsrchr(szExe, L'\\') + 1 : szExe;
  const std::wstring strKey = std::wstring(L"Software\\Wine\\AppDefaults\\") + pszName;
  RegSetKeyValueW(HKEY_CURRENT_USER, strKey.c_str(), L"Version", REG_SZ, L"win10", sizeof(L"win10"));
}

// Run in a child process by DirectModeProbesTheNamespaceAndClosesTheProbe.
TEST_F(CCspLibraryTest, WorkerDirectModeOnWindows10) {
  char szJob[64] = {};
  if (GetEnvironmentVariableA(kWorkerVariable, szJob, sizeof(szJob)) == 0) GTEST_SKIP() << "worker only";
  ASSERT_EQ(OsMajorVersion(), 10u);
  CCspLibrary csp;
  ASSERT_TRUE(csp.Loaded());
  HANDLE hProbe = OpenMutexW(SYNCHRONIZE, FALSE, ProbeName(GetCurrentProcessId(), GetCurrentThreadId()).c_str());
  EXPECT_EQ(hProbe, nullptr) << "the probe mutex was left open";
  const HCRYPTPROV hProv = csp.AcquireEphemeral();
  ASSERT_NE(hProv, 0u);
  EXPECT_EQ(csp.Serials(hProv), std::string(szJob) + "||");
}

TEST_F(CCspLibraryTest, DirectModeProbesTheNamespaceAndClosesTheProbe) {
  WorkersRunOnWindows10();
  const auto& token = AddToken();
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(StartWorkerProcess(kWorkerVariable, token.identity.strSerial,
                                 "CCspLibraryTest.WorkerDirectModeOnWindows10", 0, &info));
  ASSERT_EQ(WaitForSingleObject(info.hProcess, 120000), WAIT_OBJECT_0);
  DWORD dwExit = 1;
  GetExitCodeProcess(info.hProcess, &dwExit);
  EXPECT_EQ(dwExit, 0u);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
}

TEST_F(CCspLibraryTest, DelegatedModeWhenTheProbeCannotBeCreated) {
  WorkersRunOnWindows10();
  const auto& token = AddToken();
  const std::uint32_t dwSeq = NextSeq(token);
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(StartWorkerProcess(kWorkerVariable, "delegated", "CCspLibraryTest.WorkerDelegatedModeLoadsNoToken",
                                 CREATE_SUSPENDED, &info));
  // An object of another kind under the probe's name: creating the probe
  // mutex fails for real, as in a process that may not use the namespace.
  HANDLE hSquatter = CreateEventW(nullptr, TRUE, FALSE, ProbeName(info.dwProcessId, info.dwThreadId).c_str());
  ASSERT_NE(hSquatter, nullptr);
  ResumeThread(info.hThread);
  ASSERT_EQ(WaitForSingleObject(info.hProcess, 120000), WAIT_OBJECT_0);
  DWORD dwExit = 1;
  GetExitCodeProcess(info.hProcess, &dwExit);
  EXPECT_EQ(dwExit, 0u);
  EXPECT_EQ(NextSeq(token), dwSeq);
  CloseHandle(hSquatter);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
}

TEST_F(CCspLibraryTest, FrameKeepsTheCoreLastError) {
  CCspLibrary csp;
  const HCRYPTPROV hProv = csp.AcquireEphemeral();
  ASSERT_NE(hProv, 0u);
  BYTE rgb[40] = {};
  SetLastError(0x55);
  EXPECT_FALSE(csp.CPGenRandom(hProv, 0, rgb));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  DWORD cb = 31;
  EXPECT_FALSE(csp.CPGetProvParam(hProv, PP_ENUMALGS, rgb, &cb, CRYPT_FIRST));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  SetLastError(0x55);
  EXPECT_TRUE(csp.CPGenRandom(hProv, sizeof(rgb), rgb));
  EXPECT_EQ(GetLastError(), 0u);
}

// A context without a token of its own draws from the first loaded token;
// one pulled out a moment ago, before anything noticed, leaves it the
// platform's generator instead of a failure ("file not found").
TEST_F(CCspLibraryTest, RandomOfAVerifyContextOutlivesAPulledToken) {
  const auto& token = AddToken();
  CCspLibrary csp;
  // Loaded at the first call, or (the library kept loaded by an earlier
  // test's detector) by an acquisition once the list is due for a refresh.
  const std::string strListed = token.identity.strSerial + "||";
  HCRYPTPROV hProv = csp.AcquireEphemeral();
  for (int i = 0; i < 50 && hProv != 0 && csp.Serials(hProv) != strListed; ++i) {
    csp.CPReleaseContext(hProv, 0);
    Sleep(100);
    hProv = csp.AcquireEphemeral();
  }
  ASSERT_NE(hProv, 0u);
  ASSERT_EQ(csp.Serials(hProv), strListed);
  BYTE rgb[40] = {};
  ASSERT_TRUE(csp.CPGenRandom(hProv, sizeof(rgb), rgb)) << std::hex << GetLastError();
  ASSERT_TRUE(s_pServer->RemoveToken(token.dwIndex));
  SetLastError(0x55);
  EXPECT_TRUE(csp.CPGenRandom(hProv, sizeof(rgb), rgb)) << std::hex << GetLastError();
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_TRUE(csp.CPReleaseContext(hProv, 0));
}

// A context on a token that has left, once the library has dropped the
// token: what needs the token answers SCARD_W_REMOVED_CARD, as a token
// operation the removal cut short does, not NTE_BAD_DATA (a caller's
// mistake); the context is still released.
TEST_F(CCspLibraryTest, AContextWhoseTokenLeftAnswersRemovedCard) {
  const auto& token = AddToken();
  CCspLibrary csp;
  const std::string strListed = token.identity.strSerial + "||";
  HCRYPTPROV hEphemeral = csp.AcquireEphemeral();
  for (int i = 0; i < 50 && hEphemeral != 0 && csp.Serials(hEphemeral) != strListed; ++i) {
    csp.CPReleaseContext(hEphemeral, 0);
    Sleep(100);
    hEphemeral = csp.AcquireEphemeral();
  }
  ASSERT_NE(hEphemeral, 0u);
  ASSERT_EQ(csp.Serials(hEphemeral), strListed);
  // The fallback PIN answers the token's PIN request: no dialog.
  ASSERT_TRUE(csp.CPSetProvParam(hEphemeral, 82, reinterpret_cast<const BYTE*>("804917"), 0));
  VTableProvStruc table{3, nullptr, nullptr, PROV_RSA_FULL, nullptr, 0, const_cast<char*>("Vemo CSP v6.0 (TALMEK)")};
  HCRYPTPROV hProv = 0;
  ASSERT_TRUE(csp.CPAcquireContext(&hProv, "left-token", CRYPT_NEWKEYSET | CRYPT_SILENT, &table))
      << std::hex << GetLastError();
  ASSERT_TRUE(s_pServer->RemoveToken(token.dwIndex));
  // An acquisition brings the list up to date (at most once a second).
  bool bDropped = false;
  for (int i = 0; i < 50 && !bDropped; ++i) {
    Sleep(200);
    const HCRYPTPROV hProbe = csp.AcquireEphemeral();
    if (hProbe == 0) continue;
    bDropped = csp.Serials(hProbe) == "|";
    csp.CPReleaseContext(hProbe, 0);
  }
  ASSERT_TRUE(bDropped) << "the library kept the token that left";

  HCRYPTHASH hHash = 0;
  SetLastError(0);
  EXPECT_FALSE(csp.CPCreateHash(hProv, CALG_SHA1, 0, 0, &hHash));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(SCARD_W_REMOVED_CARD)) << std::hex << GetLastError();
  BYTE rgb[16] = {};
  SetLastError(0);
  EXPECT_FALSE(csp.CPGenRandom(hProv, sizeof(rgb), rgb));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(SCARD_W_REMOVED_CARD)) << std::hex << GetLastError();
  EXPECT_TRUE(csp.CPReleaseContext(hProv, 0));
  EXPECT_TRUE(csp.CPReleaseContext(hEphemeral, 0));
}

// Run in a child process by CallsOfTwoProcessesRunOneAfterTheOther: holds
// the device lock until told to let go.
TEST_F(CCspLibraryTest, WorkerHoldsTheDeviceLock) {
  char szJob[64] = {};
  if (GetEnvironmentVariableA(kWorkerVariable, szJob, sizeof(szJob)) == 0) GTEST_SKIP() << "worker only";
  const std::string strJob = szJob;
  HANDLE hHeld = OpenEventA(EVENT_MODIFY_STATE, FALSE, (strJob + "-held").c_str());
  HANDLE hRelease = OpenEventA(SYNCHRONIZE, FALSE, (strJob + "-release").c_str());
  ASSERT_NE(hHeld, nullptr);
  ASSERT_NE(hRelease, nullptr);
  {
    CGlobalMutexLock lock;
    ASSERT_TRUE(lock.IsHeld());
    SetEvent(hHeld);
    WaitForSingleObject(hRelease, 60000);
  }
  CloseHandle(hHeld);
  CloseHandle(hRelease);
}

TEST_F(CCspLibraryTest, CallsOfTwoProcessesRunOneAfterTheOther) {
  CCspLibrary csp;
  const HCRYPTPROV hProv = csp.AcquireEphemeral();
  ASSERT_NE(hProv, 0u);
  const std::string strJob = "zimo-lock-" + std::to_string(GetCurrentProcessId());
  HANDLE hHeld = CreateEventA(nullptr, TRUE, FALSE, (strJob + "-held").c_str());
  HANDLE hRelease = CreateEventA(nullptr, TRUE, FALSE, (strJob + "-release").c_str());
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(StartWorkerProcess(kWorkerVariable, strJob, "CCspLibraryTest.WorkerHoldsTheDeviceLock", 0, &info));
  ASSERT_EQ(WaitForSingleObject(hHeld, 60000), WAIT_OBJECT_0);
  std::atomic<bool> bDone{false};
  std::thread caller([&] {
    BYTE rgb[8];
    csp.CPGenRandom(hProv, sizeof(rgb), rgb);
    bDone = true;
  });
  Sleep(300);
  EXPECT_FALSE(bDone.load()) << "the call ran while another process held the device lock";
  SetEvent(hRelease);
  caller.join();
  EXPECT_TRUE(bDone.load());
  ASSERT_EQ(WaitForSingleObject(info.hProcess, 60000), WAIT_OBJECT_0);
  DWORD dwExit = 1;
  GetExitCodeProcess(info.hProcess, &dwExit);
  EXPECT_EQ(dwExit, 0u);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  CloseHandle(hHeld);
  CloseHandle(hRelease);
}

// Run in a child process by AProcessEndingWithTheLibraryLoadedWaitsForNoDeviceLock:
// a direct-mode library with its tokens loaded, still loaded when the
// process ends.
TEST_F(CCspLibraryTest, WorkerEndsWithTheLibraryLoaded) {
  char szJob[64] = {};
  if (GetEnvironmentVariableA(kWorkerVariable, szJob, sizeof(szJob)) == 0) GTEST_SKIP() << "worker only";
  const std::string strJob = szJob;
  HANDLE hReady = OpenEventA(EVENT_MODIFY_STATE, FALSE, (strJob + "-ready").c_str());
  HANDLE hGo = OpenEventA(SYNCHRONIZE, FALSE, (strJob + "-go").c_str());
  ASSERT_NE(hReady, nullptr);
  ASSERT_NE(hGo, nullptr);
  auto* pCsp = new CCspLibrary;  // never freed: the process ends with it
  ASSERT_NE(pCsp->AcquireEphemeral(), 0u);
  SetEvent(hReady);
  WaitForSingleObject(hGo, 60000);
  SetEvent(OpenEventA(EVENT_MODIFY_STATE, FALSE, (strJob + "-ending").c_str()));
  ExitProcess(0x55);
}

// At process exit the library's detach waits for nobody's device lock
// (closing its token handles sends the tokens nothing); an unload waits up
// to 5 s for it.
TEST_F(CCspLibraryTest, AProcessEndingWithTheLibraryLoadedWaitsForNoDeviceLock) {
  AddToken();
  const std::string strJob = "zimo-end-" + std::to_string(GetCurrentProcessId());
  HANDLE hReady = CreateEventA(nullptr, TRUE, FALSE, (strJob + "-ready").c_str());
  HANDLE hGo = CreateEventA(nullptr, TRUE, FALSE, (strJob + "-go").c_str());
  HANDLE hEnding = CreateEventA(nullptr, TRUE, FALSE, (strJob + "-ending").c_str());
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(StartWorkerProcess(kWorkerVariable, strJob, "CCspLibraryTest.WorkerEndsWithTheLibraryLoaded", 0, &info));
  ASSERT_EQ(WaitForSingleObject(hReady, 60000), WAIT_OBJECT_0);
  {
    // Another process's token work in progress.
    CGlobalMutexLock lock;
    ASSERT_TRUE(lock.IsHeld());
    SetEvent(hGo);
    ASSERT_EQ(WaitForSingleObject(hEnding, 60000), WAIT_OBJECT_0);
    const ULONGLONG ullStart = GetTickCount64();
    ASSERT_EQ(WaitForSingleObject(info.hProcess, 60000), WAIT_OBJECT_0);
    // A detach that waited for the lock would take the unload's whole
    // bounded wait: the lock stays held past it.
    EXPECT_LT(GetTickCount64() - ullStart, CSP_GLOBAL_MUTEX_PROBE_TIMEOUT)
        << "the ending process waited for the device lock";
  }
  DWORD dwExit = 0;
  GetExitCodeProcess(info.hProcess, &dwExit);
  EXPECT_EQ(dwExit, 0x55u);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  CloseHandle(hReady);
  CloseHandle(hGo);
  CloseHandle(hEnding);
}

template <typename... A>
BOOL CallWithZeros(BOOL(WINAPI* pfn)(A...)) {
  return pfn(A{}...);
}

TEST_F(CCspLibraryTest, EveryEntryPointRefusesNullArguments) {
  CCspLibrary csp;
  ASSERT_TRUE(csp.Loaded());
  const auto check = [](const char* pszName, auto pfn) {
    SetLastError(0);
    EXPECT_FALSE(CallWithZeros(pfn)) << pszName;
    // Key derivation and hashing a session key are refused whatever the
    // arguments are.
    const bool bUnsupported =
        std::string_view(pszName) == "CPDeriveKey" || std::string_view(pszName) == "CPHashSessionKey";
    EXPECT_EQ(GetLastError(), bUnsupported ? static_cast<DWORD>(NTE_NOT_SUPPORTED)
                                           : static_cast<DWORD>(ERROR_INVALID_PARAMETER))
        << pszName;
  };
#define ZIMO_CHECK_ZEROS(name, params, args) check(#name, csp.name);
  ZIMO_CSP_ENTRY_POINTS(ZIMO_CHECK_ZEROS)
#undef ZIMO_CHECK_ZEROS
  // A handle of another context (here: one already released) is unknown.
  const HCRYPTPROV hProv = csp.AcquireEphemeral();
  ASSERT_TRUE(csp.CPReleaseContext(hProv, 0));
  DWORD cb = 0;
  EXPECT_FALSE(csp.CPGetProvParam(hProv, PP_NAME, nullptr, &cb, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // The dialog entry refuses a missing context block before it shows
  // anything, with a negative result.
  using PFN_DialogImpl = DWORD(WINAPI*)(DWORD, void*);
  auto pfnDialog = reinterpret_cast<PFN_DialogImpl>(GetProcAddress(csp.Module(), "DialogImpl"));
  ASSERT_NE(pfnDialog, nullptr);
  for (DWORD dwIndex : {0u, 1u}) {
    SetLastError(0);
    EXPECT_EQ(pfnDialog(dwIndex, nullptr), static_cast<DWORD>(E_INVALIDARG)) << dwIndex;
  }
}

}  // namespace
}  // namespace zimo::test
