// The plug-in driven directly through its host interface, for what an
// installer script cannot do: malformed stacks, allocation failures, strings
// far longer than any field, fewer arguments than an export takes, bad
// arguments; and the platform checks under the Windows versions Wine can be
// set to report.
#include <windows.h>
#include <wincrypt.h>
#include <gtest/gtest.h>
#include <aclapi.h>
#include <sddl.h>
#include <winternl.h>
#include <zimo/CSPDeviceLock.h>
#include <zimo/CSPUtil.h>
#include <zimo/installer/HostStack.h>
#include <zimo/installer/InstallerFiles.h>
#include <zimo/installer/ManagerControl.h>
#include <zimo/test/DialogDriver.h>
#include <zimo/test/NonAdministrator.h>
#include <zimo/test/WorkerProcess.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <memory>
#include <string>
#include <vector>

#include "InstallerHost.h"

#include <zimo/test/ProviderRegistration.h>

namespace zimo::test {
namespace {

using zimo::installer::HostStackNodeBytes;
using zimo::installer::THostStackNode;

constexpr wchar_t kInstance[] = L"C13EE2625535";
constexpr wchar_t kTestCsp[] = L"ZimoHostTestCSP";
const std::wstring kEInvalidArg = L"-2147024809";      // 0x80070057
const std::wstring kTooLongForField = L"-2147024774";  // 0x8007007A
const std::wstring kPathTooLong = L"-2147024690";      // 0x800700CE
const std::wstring kOutOfMemory = L"-2147024882";      // 0x8007000E

// ---------------------------------------------------------------- layout

template <typename TAddress>
std::vector<BYTE> NodeImage(TAddress uNext, const wchar_t* pwszText, int nStringSize) {
  std::vector<BYTE> bytes(HostStackNodeBytes<TAddress>(nStringSize));
  auto* pNode = reinterpret_cast<THostStackNode<TAddress>*>(bytes.data());
  pNode->uNext = uNext;
  std::memcpy(pNode->wszText, pwszText, (wcslen(pwszText) + 1) * sizeof(WCHAR));
  return bytes;
}

TEST(HostStackLayout, BothWidthsMatchTheHostsBytes) {
  // The 32-bit host: next at 0, text at 4, 8 + 2 x string size bytes.
  const std::vector<BYTE> golden32 = {0x44, 0x33, 0x22, 0x11, 'A', 0, 'B', 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(NodeImage<std::uint32_t>(0x11223344u, L"AB", 4), golden32);
  // The 64-bit host: next at 0, text at 8, 16 + 2 x string size bytes.
  const std::vector<BYTE> golden64 = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 'A', 0, 'B', 0,
                                      0,    0,    0,    0,    0,    0,    0,    0,    0,   0, 0,   0};
  EXPECT_EQ(NodeImage<std::uint64_t>(0x1122334455667788ull, L"AB", 4), golden64);
  EXPECT_EQ(HostStackNodeBytes<std::uint32_t>(1024), 8u + 2048u);
  EXPECT_EQ(HostStackNodeBytes<std::uint64_t>(1024), 16u + 2048u);
  // Sizes no node can have.
  EXPECT_EQ(HostStackNodeBytes<std::uint32_t>(0), 0u);
  EXPECT_EQ(HostStackNodeBytes<std::uint32_t>(-1), 0u);
  EXPECT_EQ(HostStackNodeBytes<std::uint32_t>(0x7FFFFFFF), 0u);
}

// ---------------------------------------------------------------- host calls

class CHostCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_plugin.Loaded()) << GetLastError();
    SAllocationSpy::Reset();
    ASSERT_TRUE(PatchImport(m_plugin.Module(), "GlobalAlloc", reinterpret_cast<void*>(&SAllocationSpy::Alloc)));
    ASSERT_TRUE(PatchImport(m_plugin.Module(), "GlobalFree", reinterpret_cast<void*>(&SAllocationSpy::Free)));
  }
  void TearDown() override { SAllocationSpy::Reset(); }

  static std::wstring TestCspPath() {
    wchar_t sz[MAX_PATH] = {};
    GetSystemDirectoryW(sz, MAX_PATH);
    return std::wstring(sz) + L"\\" + kTestCsp + L".dll";
  }
  static std::vector<std::wstring> InstallArgs(const std::wstring& strProductId, const std::wstring& strCsp,
                                               const std::wstring& strManager) {
    return {strProductId, L"Vemo", strCsp, strManager, L"1", L"0"};
  }

  CPlugin m_plugin;
};

TEST_F(CHostCalls, BadArgumentsAreRefusedBeforeAnythingIsTouched) {
  const std::wstring strManager = L"C:\\ZimoHostTest\\VemoManager.exe";
  const std::wstring str259 = L"C:\\" + std::wstring(252, L'm') + L".exe";
  const std::wstring str260 = L"C:\\" + std::wstring(253, L'm') + L".exe";
  ASSERT_EQ(str259.size(), 259u);
  ASSERT_EQ(str260.size(), 260u);
  struct SCase {
    const char* pszWhat;
    std::vector<std::wstring> args;
    std::wstring strAnswer;
  } cases[] = {
      {"another product ID", InstallArgs(L"C13EE2625536", kTestCsp, strManager), kEInvalidArg},
      {"an empty product ID", InstallArgs(L"", kTestCsp, strManager), kEInvalidArg},
      {"a CSP name with a backslash", InstallArgs(kInstance, L"..\\ZimoHostTestCSP", strManager), kEInvalidArg},
      {"a CSP name with a slash", InstallArgs(kInstance, L"sub/ZimoHostTestCSP", strManager), kEInvalidArg},
      {"a CSP name with ..", InstallArgs(kInstance, L"ZimoHost..TestCSP", strManager), kEInvalidArg},
      {"a CSP name with a drive", InstallArgs(kInstance, L"C:ZimoHostTestCSP", strManager), kEInvalidArg},
      {"an empty CSP name", InstallArgs(kInstance, L"", strManager), kEInvalidArg},
      {"a CSP name over its 64 units", InstallArgs(kInstance, std::wstring(64, L'c'), strManager), kTooLongForField},
      {"a relative manager path", InstallArgs(kInstance, kTestCsp, L"VemoManager.exe"), kEInvalidArg},
      {"a manager path with ..", InstallArgs(kInstance, kTestCsp, L"C:\\ZimoHostTest\\..\\VemoManager.exe"),
       kEInvalidArg},
      {"a manager path naming a folder", InstallArgs(kInstance, kTestCsp, L"C:\\ZimoHostTest\\"), kEInvalidArg},
      {"a device manager path", InstallArgs(kInstance, kTestCsp, L"\\\\?\\C:\\ZimoHostTest\\VemoManager.exe"),
       kEInvalidArg},
      {"a manager path of 259 units", InstallArgs(kInstance, kTestCsp, str259), kPathTooLong},
      {"a manager path of 260 units", InstallArgs(kInstance, kTestCsp, str260), kTooLongForField},
      {"no arguments at all", {}, kEInvalidArg},
      {"two of six arguments", {kInstance, L"Vemo"}, kEInvalidArg},
  };
  // Staged files of the good names, and one where "..\\" in a CSP name
  // would lead out of the system folder.
  wchar_t wszWindows[MAX_PATH] = {};
  GetWindowsDirectoryW(wszWindows, MAX_PATH);
  const std::wstring strOutside = std::wstring(wszWindows) + L"\\" + kTestCsp + L".dll.ready";
  const std::wstring strStagedCsp = TestCspPath() + L".ready";
  const std::wstring strStagedManager = strManager + L".ready";
  CreateDirectoryW(L"C:\\ZimoHostTest", nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszWhat);
    for (const std::wstring& strStaged : {strOutside, strStagedCsp, strStagedManager}) {
      HANDLE h = CreateFileW(strStaged.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
      ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
      CloseHandle(h);
    }
    SAllocationSpy::Reset();
    CTestStack stack;
    stack.PushArguments(c.args);
    stack.Call(m_plugin.Export("Install"));
    EXPECT_EQ(stack.Strings(), std::vector<std::wstring>{c.strAnswer});
    // Every popped node freed: one allocation, the answer, which the host
    // now owns.
    EXPECT_EQ(SAllocationSpy::s_nAllocs, 1);
    EXPECT_EQ(SAllocationSpy::s_nFrees, static_cast<LONG>(c.args.size()));
    EXPECT_EQ(GetFileAttributesW(TestCspPath().c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetFileAttributesW((TestCspPath() + L".backup").c_str()), INVALID_FILE_ATTRIBUTES);
    // The cleanup still ran for every name that was given and is safe to
    // build on, and for no other.
    const bool bCspNamed = c.args.size() > 2 && c.args[2] == kTestCsp;
    const bool bManagerNamed = c.args.size() > 3 && c.args[3] == strManager;
    EXPECT_EQ(GetFileAttributesW(strStagedCsp.c_str()) == INVALID_FILE_ATTRIBUTES, bCspNamed);
    EXPECT_EQ(GetFileAttributesW(strStagedManager.c_str()) == INVALID_FILE_ATTRIBUTES, bManagerNamed);
    EXPECT_NE(GetFileAttributesW(strOutside.c_str()), INVALID_FILE_ATTRIBUTES);
  }
  for (const std::wstring& strStaged : {strOutside, strStagedCsp, strStagedManager}) DeleteFileW(strStaged.c_str());
}

TEST_F(CHostCalls, UninstallTakesFourAndLeavesWhatLiesBelow) {
  CTestStack stack;
  stack.Push(L"below");
  stack.PushArguments({L"C13EE2625536", L"Vemo", kTestCsp, L"C:\\ZimoHostTest\\VemoManager.exe"});
  stack.Call(m_plugin.Export("Uninstall"));
  EXPECT_EQ(stack.Strings(), (std::vector<std::wstring>{kEInvalidArg, L"below"}));
  EXPECT_EQ(SAllocationSpy::s_nFrees, 4);
}

TEST_F(CHostCalls, StringsOfTenThousandUnitsNeverReachPastTheirFields) {
  for (const char* pszExport : {"Install", "Uninstall", "CheckIsCSPWorking"}) {
    SCOPED_TRACE(pszExport);
    SAllocationSpy::Reset();
    CTestStack stack(10001);
    const std::wstring strLong(10000, L'x');
    stack.PushArguments({strLong, strLong, strLong, strLong, strLong, strLong});
    stack.Call(m_plugin.Export(pszExport));
    const auto strings = stack.Strings();
    ASSERT_FALSE(strings.empty());
    EXPECT_EQ(strings[0], std::string(pszExport) == "CheckIsCSPWorking" ? L"8007007A" : kTooLongForField);
    const size_t nPopped = std::string(pszExport) == "Install" ? 6 : std::string(pszExport) == "Uninstall" ? 4 : 1;
    EXPECT_EQ(strings.size(), 1 + 6 - nPopped);
    EXPECT_EQ(SAllocationSpy::s_nFrees, static_cast<LONG>(nPopped));
  }
}

TEST_F(CHostCalls, ANodeWithoutTerminatorIsReadNoFurtherThanTheStringSize) {
  CTestStack stack(16);
  stack.PushUnterminated(L'z');
  stack.Call(m_plugin.Export("CheckIsCSPWorking"));
  const auto strings = stack.Strings();
  ASSERT_EQ(strings.size(), 1u);
  EXPECT_NE(strings[0], L"0");
}

TEST_F(CHostCalls, MalformedHostParametersChangeNothing) {
  for (const char* pszExport : {"Install", "Uninstall", "CheckIsCSPWorking", "VistaSP1Above", "XPSP3KB2836198"}) {
    SCOPED_TRACE(pszExport);
    // No stack-top variable.
    m_plugin.Export(pszExport)(nullptr, 1024, nullptr, nullptr, nullptr);
    // String sizes no node can have: nothing is taken, nothing is left.
    for (int nSize : {0, -1}) {
      SAllocationSpy::Reset();
      CTestStack stack;
      stack.PushArguments({kInstance, L"Vemo"});
      stack.CallWithSize(m_plugin.Export(pszExport), nSize);
      EXPECT_EQ(stack.Strings(), (std::vector<std::wstring>{kInstance, L"Vemo"})) << nSize;
      EXPECT_EQ(SAllocationSpy::s_nAllocs, 0);
    }
  }
}

TEST_F(CHostCalls, WithoutMemoryTheAnswerTakesAPoppedNode) {
  SAllocationSpy::s_bFail = true;
  CTestStack stack;
  stack.Push(L"below");
  stack.PushArguments(InstallArgs(kInstance, kTestCsp, L"C:\\ZimoHostTest\\VemoManager.exe"));
  stack.Call(m_plugin.Export("Install"));
  EXPECT_EQ(stack.Strings(), (std::vector<std::wstring>{kOutOfMemory, L"below"}));
  EXPECT_EQ(SAllocationSpy::s_nFrees, 5);
  EXPECT_EQ(GetFileAttributesW((TestCspPath() + L".backup").c_str()), INVALID_FILE_ATTRIBUTES);

  // The checks that take nothing have nothing to answer with.
  CTestStack empty;
  empty.Call(m_plugin.Export("VistaSP1Above"));
  EXPECT_TRUE(empty.Strings().empty());
  // One popped node is enough for the provider check's answer.
  CTestStack one;
  one.Push(L"Zimo No Such Provider");
  one.Call(m_plugin.Export("CheckIsCSPWorking"));
  EXPECT_EQ(one.Strings(), std::vector<std::wstring>{L"8007000E"});
}

TEST_F(CHostCalls, AnEmptyStackStillGetsOneAnswer) {
  for (const char* pszExport : {"Install", "Uninstall", "CheckIsCSPWorking", "VistaSP1Above", "XPSP3KB2836198"}) {
    SCOPED_TRACE(pszExport);
    CTestStack stack;
    stack.Call(m_plugin.Export(pszExport));
    EXPECT_EQ(stack.Strings().size(), 1u);
  }
}

// Patches this program's imports for its lifetime.
class CImportPatch {
 public:
  CImportPatch(const char* pszName, void* pvFake, void* pvReal) : m_pszName(pszName), m_pvReal(pvReal) {
    m_bPatched = PatchImport(GetModuleHandleW(nullptr), pszName, pvFake);
  }
  ~CImportPatch() {
    if (m_bPatched) PatchImport(GetModuleHandleW(nullptr), m_pszName, m_pvReal);
  }
  CImportPatch(const CImportPatch&) = delete;
  CImportPatch& operator=(const CImportPatch&) = delete;
  bool Patched() const { return m_bPatched; }

 private:
  const char* m_pszName;
  void* m_pvReal;
  bool m_bPatched = false;
};

// The retry box of a call on the test's own thread, if one comes up:
// answered Cancel, and remembered.
class CBoxWatch {
 public:
  CBoxWatch() : m_dwThread(GetCurrentThreadId()), m_hStop(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    m_hWatcher = CreateThread(nullptr, 0, &Watch, this, 0, nullptr);
  }
  ~CBoxWatch() {
    SetEvent(m_hStop);
    WaitForSingleObject(m_hWatcher, INFINITE);
    CloseHandle(m_hWatcher);
    CloseHandle(m_hStop);
  }
  CBoxWatch(const CBoxWatch&) = delete;
  CBoxWatch& operator=(const CBoxWatch&) = delete;
  bool BoxShown() const { return m_bShown != 0; }

 private:
  static BOOL CALLBACK Find(HWND hWnd, LPARAM lParam) {
    wchar_t szClass[16] = {};
    GetClassNameW(hWnd, szClass, 16);
    if (std::wstring(szClass) != L"#32770") return TRUE;
    *reinterpret_cast<HWND*>(lParam) = hWnd;
    return FALSE;
  }
  static DWORD WINAPI Watch(void* pv) {
    auto* pSelf = static_cast<CBoxWatch*>(pv);
    while (WaitForSingleObject(pSelf->m_hStop, 100) == WAIT_TIMEOUT) {
      HWND hBox = nullptr;
      EnumThreadWindows(pSelf->m_dwThread, &Find, reinterpret_cast<LPARAM>(&hBox));
      if (hBox == nullptr) continue;
      pSelf->m_bShown = 1;
      PostMessageW(hBox, WM_COMMAND, IDCANCEL, 0);
    }
    return 0;
  }
  DWORD m_dwThread;
  HANDLE m_hStop;
  HANDLE m_hWatcher = nullptr;
  volatile LONG m_bShown = 0;
};

// A CSP held open without sharing by another program stops the backup. A
// silent host gets the Cancel road at once; a host that passes no extra
// parameters, or says it is not silent, gets the box (cancelled here).
TEST_F(CHostCalls, ASilentHostIsNeverAskedToRetry) {
  const std::wstring strFolder = L"C:\\ZimoHostTest";
  const std::wstring strManager = strFolder + L"\\VemoManager.exe";
  wchar_t wszSelf[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, wszSelf, MAX_PATH);
  CreateDirectoryW(strFolder.c_str(), nullptr);
  SFakeExtra silent(true), attended(false);
  struct SCase {
    const char* pszWhat;
    const char* pszExport;
    const SHostExtraParameters* pExtra;
    bool bBox;
  } cases[] = {
      {"silent install", "Install", &silent.extra, false},
      {"silent uninstall", "Uninstall", &silent.extra, false},
      {"attended install", "Install", &attended.extra, true},
      {"install by a host without extra parameters", "Install", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszWhat);
    for (const std::wstring& strLive : {strManager, TestCspPath()}) {
      ASSERT_TRUE(CopyFileW(wszSelf, strLive.c_str(), FALSE));
      ASSERT_TRUE(CopyFileW(wszSelf, (strLive + L".ready").c_str(), FALSE));
    }
    HANDLE hHeld = CreateFileW(TestCspPath().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(hHeld, INVALID_HANDLE_VALUE);
    CTestStack stack;
    if (std::string(c.pszExport) == "Install") {
      stack.PushArguments({kInstance, L"Vemo", kTestCsp, strManager, L"1", L"0"});
    } else {
      stack.PushArguments({kInstance, L"Vemo", kTestCsp, strManager});
    }
    bool bShown = false;
    {
      CBoxWatch watch;
      stack.Call(m_plugin.Export(c.pszExport), nullptr, c.pExtra);
      bShown = watch.BoxShown();
    }
    CloseHandle(hHeld);
    EXPECT_EQ(bShown, c.bBox);
    EXPECT_EQ(stack.Strings(), std::vector<std::wstring>{L"-2147024864"});  // 0x80070020, in use
    // Nothing was touched, and the staged files are gone.
    EXPECT_EQ(ReadWholeFile(strManager), ReadWholeFile(wszSelf));
    EXPECT_EQ(ReadWholeFile(TestCspPath()), ReadWholeFile(wszSelf));
    for (const std::wstring& strLive : {strManager, TestCspPath()}) {
      EXPECT_EQ(GetFileAttributesW((strLive + L".ready").c_str()), INVALID_FILE_ATTRIBUTES);
      EXPECT_EQ(GetFileAttributesW((strLive + L".backup").c_str()), INVALID_FILE_ATTRIBUTES);
    }
  }
  for (const std::wstring& strLive : {strManager, TestCspPath()}) DeleteFileW(strLive.c_str());
  RemoveDirectoryW(strFolder.c_str());
}

std::wstring PendingFolder() {
  WCHAR wsz[MAX_PATH] = {};
  EXPECT_EQ(zimo::installer::PendingDeleteFolder(wsz), S_OK);
  return wsz;
}

// Empties and removes the pending folder, or the file in its place.
void RemovePendingFolder() {
  const std::wstring strFolder = PendingFolder();
  WIN32_FIND_DATAW found{};
  HANDLE hFind = FindFirstFileW((strFolder + L"\\*").c_str(), &found);
  if (hFind != INVALID_HANDLE_VALUE) {
    do {
      DeleteFileW((strFolder + L"\\" + found.cFileName).c_str());
    } while (FindNextFileW(hFind, &found));
    FindClose(hFind);
  }
  RemoveDirectoryW(strFolder.c_str());
  DeleteFileW(strFolder.c_str());
}

// A library in use that cannot be moved aside, because a file stands where
// the pending folder belongs: the install rolls back without asking (the
// code is not one a retry can help) and leaves no backup or staged file.
TEST_F(CHostCalls, APendingFolderThatCannotBeMadeEndsInARollback) {
  const std::wstring strFolder = L"C:\\ZimoHostTest";
  const std::wstring strManager = strFolder + L"\\VemoManager.exe";
  const std::wstring strShell = TestCspPath().substr(0, TestCspPath().size() - 4) + L".S.dll";
  wchar_t wszSelf[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, wszSelf, MAX_PATH);
  const std::wstring strLibrary = std::wstring(wszSelf).substr(0, std::wstring(wszSelf).find_last_of(L'\\')) +
                                  L"\\ZimoInstaller.dll";
  CreateDirectoryW(strFolder.c_str(), nullptr);
  for (const std::wstring& strLive : {strManager, TestCspPath(), strShell}) {
    ASSERT_TRUE(CopyFileW(strLibrary.c_str(), strLive.c_str(), FALSE));
    ASSERT_TRUE(CopyFileW(strLibrary.c_str(), (strLive + L".ready").c_str(), FALSE));
  }
  HANDLE hFile = CreateFileW(TestCspPath().c_str(), FILE_APPEND_DATA, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  DWORD dw = 0;
  WriteFile(hFile, "old", 3, &dw, nullptr);
  CloseHandle(hFile);
  const auto oldCsp = ReadWholeFile(TestCspPath());
  HMODULE hLoaded = LoadLibraryW(TestCspPath().c_str());
  ASSERT_NE(hLoaded, nullptr);
  ASSERT_FALSE(DeleteFileW(TestCspPath().c_str())) << "a loaded library must not be deletable";

  RemovePendingFolder();
  hFile = CreateFileW(PendingFolder().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(hFile, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(hFile);
  CTestStack stack;
  stack.PushArguments({kInstance, L"Vemo", kTestCsp, strManager, L"1", L"0"});
  stack.Call(m_plugin.Export("Install"));
  RemovePendingFolder();

  EXPECT_EQ(stack.Strings(), std::vector<std::wstring>{L"-2147024629"});  // 0x8007010B
  EXPECT_EQ(ReadWholeFile(TestCspPath()), oldCsp);
  EXPECT_EQ(ReadWholeFile(strManager), ReadWholeFile(strLibrary)) << "the deleted manager was not restored";
  for (const std::wstring& strLive : {strManager, TestCspPath(), strShell}) {
    EXPECT_EQ(GetFileAttributesW((strLive + L".backup").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetFileAttributesW((strLive + L".ready").c_str()), INVALID_FILE_ATTRIBUTES);
  }
  FreeLibrary(hLoaded);
  for (const std::wstring& strLive : {strManager, TestCspPath(), strShell}) DeleteFileW(strLive.c_str());
  RemoveDirectoryW(strFolder.c_str());
}

// The ACEs of a DACL as "type:SID:mask".
std::vector<std::wstring> AceList(PACL pDacl) {
  std::vector<std::wstring> aces;
  for (DWORD i = 0; pDacl != nullptr && i < pDacl->AceCount; ++i) {
    void* pvAce = nullptr;
    GetAce(pDacl, i, &pvAce);
    auto* pAce = static_cast<ACCESS_ALLOWED_ACE*>(pvAce);
    LPWSTR pwszSid = nullptr;
    ConvertSidToStringSidW(&pAce->SidStart, &pwszSid);
    wchar_t wszMask[16] = {};
    swprintf(wszMask, 16, L"%lX", pAce->Mask);
    aces.push_back(std::to_wstring(pAce->Header.AceType) + L":" + pwszSid + L":" + wszMask);
    LocalFree(pwszSid);
  }
  return aces;
}

// The rights this program's own copy of the installer gives the folders it
// makes or takes over, seen on their way to the platform: Wine keeps no
// DACL of a file of its own, it makes one up from the Unix mode.
struct SFolderRightsSpy {
  static inline std::vector<std::wstring> s_aces;
  static inline bool s_bProtected = false;
  static inline int s_nCalls = 0;
  static BOOL WINAPI CreateDirectoryW(LPCWSTR pwszPath, LPSECURITY_ATTRIBUTES pAttributes) {
    ++s_nCalls;
    s_aces.clear();
    s_bProtected = false;
    if (pAttributes != nullptr && pAttributes->lpSecurityDescriptor != nullptr) {
      BOOL bPresent = FALSE, bDefaulted = FALSE;
      PACL pDacl = nullptr;
      GetSecurityDescriptorDacl(pAttributes->lpSecurityDescriptor, &bPresent, &pDacl, &bDefaulted);
      SECURITY_DESCRIPTOR_CONTROL wControl = 0;
      DWORD dwRevision = 0;
      GetSecurityDescriptorControl(pAttributes->lpSecurityDescriptor, &wControl, &dwRevision);
      s_aces = AceList(pDacl);
      s_bProtected = (wControl & SE_DACL_PROTECTED) != 0;
    }
    using PFN = BOOL(WINAPI*)(LPCWSTR, LPSECURITY_ATTRIBUTES);
    return reinterpret_cast<PFN>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CreateDirectoryW"))(pwszPath,
                                                                                                      pAttributes);
  }
  static DWORD WINAPI SetNamedSecurityInfoW(LPWSTR pwszName, SE_OBJECT_TYPE eType, SECURITY_INFORMATION dwInfo,
                                            PSID pOwner, PSID pGroup, PACL pDacl, PACL pSacl) {
    ++s_nCalls;
    s_aces = AceList(pDacl);
    s_bProtected = (dwInfo & PROTECTED_DACL_SECURITY_INFORMATION) != 0;
    using PFN = DWORD(WINAPI*)(LPWSTR, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID, PSID, PACL, PACL);
    return reinterpret_cast<PFN>(GetProcAddress(GetModuleHandleW(L"advapi32.dll"), "SetNamedSecurityInfoW"))(
        pwszName, eType, dwInfo, pOwner, pGroup, pDacl, pSacl);
  }
};

// A library in use goes into the pending folder, whose DACL lets only
// SYSTEM and the administrators in and inherits nothing, also where
// somebody made the folder first with rights of his own.
TEST_F(CHostCalls, ALibraryInUseGoesWhereOnlyAdministratorsWrite) {
  const std::wstring strFolder = L"C:\\ZimoHostTest";
  const std::wstring strLive = strFolder + L"\\ZimoLoaded.dll";
  wchar_t wszSelf[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, wszSelf, MAX_PATH);
  const std::wstring strLibrary = std::wstring(wszSelf).substr(0, std::wstring(wszSelf).find_last_of(L'\\')) +
                                  L"\\ZimoInstaller.dll";
  CreateDirectoryW(strFolder.c_str(), nullptr);
  auto* pvCreate = reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CreateDirectoryW"));
  auto* pvSet = reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"advapi32.dll"), "SetNamedSecurityInfoW"));
  for (const bool bMadeBefore : {false, true}) {
    SCOPED_TRACE(bMadeBefore ? "folder made before, open to everyone" : "no folder");
    RemovePendingFolder();
    if (bMadeBefore) {
      PSECURITY_DESCRIPTOR pOpen = nullptr;
      ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;OICI;FA;;;WD)", SDDL_REVISION_1, &pOpen,
                                                                       nullptr));
      SECURITY_ATTRIBUTES sa{sizeof(sa), pOpen, FALSE};
      ASSERT_TRUE(CreateDirectoryW(PendingFolder().c_str(), &sa));
      LocalFree(pOpen);
    }
    ASSERT_TRUE(CopyFileW(strLibrary.c_str(), strLive.c_str(), FALSE));
    HMODULE hLoaded = LoadLibraryW(strLive.c_str());
    ASSERT_NE(hLoaded, nullptr);
    SFolderRightsSpy::s_nCalls = 0;
    SFolderRightsSpy::s_aces.clear();
    HRESULT hResult = E_FAIL;
    {
      CImportPatch create("CreateDirectoryW", reinterpret_cast<void*>(&SFolderRightsSpy::CreateDirectoryW), pvCreate);
      CImportPatch set("SetNamedSecurityInfoW", reinterpret_cast<void*>(&SFolderRightsSpy::SetNamedSecurityInfoW),
                       pvSet);
      ASSERT_TRUE(create.Patched());
      hResult = zimo::installer::ForceDeleteFile(strLive.c_str());
    }
    EXPECT_EQ(hResult, S_OK);
    EXPECT_EQ(GetFileAttributesW(strLive.c_str()), INVALID_FILE_ATTRIBUTES);
    WIN32_FIND_DATAW found{};
    HANDLE hFind = FindFirstFileW((PendingFolder() + L"\\ZimoLoaded.dll.*.tmp").c_str(), &found);
    EXPECT_NE(hFind, INVALID_HANDLE_VALUE) << "not moved into the pending folder";
    if (hFind != INVALID_HANDLE_VALUE) FindClose(hFind);
    EXPECT_GE(SFolderRightsSpy::s_nCalls, 1) << "the folder's rights were left as they were";
    EXPECT_TRUE(SFolderRightsSpy::s_bProtected) << "the Windows directory's rights reach in";
    // Full control for SYSTEM and the administrators, inherited by what is
    // put into the folder; nobody else.
    EXPECT_EQ(SFolderRightsSpy::s_aces, (std::vector<std::wstring>{L"0:S-1-5-18:1F01FF", L"0:S-1-5-32-544:1F01FF"}));
    FreeLibrary(hLoaded);
  }
  RemovePendingFolder();
  RemoveDirectoryW(strFolder.c_str());
}

// String 101 of the library's table in a language, or empty.
std::wstring RetryText(HMODULE hModule, LANGID wLanguage) {
  HRSRC hInfo = FindResourceExW(hModule, RT_STRING, MAKEINTRESOURCEW(101 / 16 + 1), wLanguage);
  if (hInfo == nullptr) return {};
  const auto* pw = static_cast<const WCHAR*>(LockResource(LoadResource(hModule, hInfo)));
  for (int i = 0; i < 101 % 16; ++i) pw += 1 + *pw;
  return std::wstring(pw + 1, *pw);
}

TEST_F(CHostCalls, TheRetryTextIsThereInEveryLanguage) {
  EXPECT_EQ(RetryText(m_plugin.Module(), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)),
            L"Components of %ws are being used by another application (probably web browser). Please confirm and "
            L"close the application, then retry.");
  EXPECT_EQ(RetryText(m_plugin.Module(), MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED)),
            L"%ws \x7684\x7EC4\x4EF6\x6B63\x5728\x88AB\x5176\x4ED6\x5E94\x7528\x7A0B\x5E8F\xFF08\x53EF\x80FD"
            L"\x662F\x7F51\x9875\x6D4F\x89C8\x5668\xFF09\x4F7F\x7528\x3002\x8BF7\x786E\x8BA4\x5E76\x5173\x95ED"
            L"\x8BE5\x5E94\x7528\x7A0B\x5E8F\xFF0C\x7136\x540E\x91CD\x8BD5\x3002");
  EXPECT_EQ(RetryText(m_plugin.Module(), MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_TRADITIONAL)),
            L"%ws \x7684\x5143\x4EF6\x6B63\x5728\x88AB\x5176\x4ED6\x61C9\x7528\x7A0B\x5F0F\xFF08\x53EF\x80FD"
            L"\x662F\x7DB2\x9801\x700F\x89BD\x5668\xFF09\x4F7F\x7528\x3002\x8ACB\x78BA\x8A8D\x4E26\x95DC\x9589"
            L"\x8A72\x61C9\x7528\x7A0B\x5F0F\xFF0C\x7136\x5F8C\x91CD\x8A66\x3002");
}

// ---------------------------------------------------------------- provider check

// In this program's own registry view, the one CryptoAPI reads for the
// plug-in loaded here (a 32-bit one on 64-bit Windows reads the 32-bit view).
void WriteProvider(const wchar_t* pwszName, const wchar_t* pwszImage) {
  const std::wstring strKey = std::wstring(L"Software\\Microsoft\\Cryptography\\Defaults\\Provider\\") + pwszName;
  HKEY hKey = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, strKey.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                            &hKey, nullptr),
            ERROR_SUCCESS);
  const DWORD dwType = PROV_RSA_FULL, dwSig = 0;
  RegSetValueExW(hKey, L"Image Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(pwszImage),
                 static_cast<DWORD>((wcslen(pwszImage) + 1) * sizeof(WCHAR)));
  RegSetValueExW(hKey, L"Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwType), sizeof(DWORD));
  RegSetValueExW(hKey, L"SigInFile", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwSig), sizeof(DWORD));
  RegCloseKey(hKey);
}

std::wstring Hex(DWORD dw) {
  wchar_t sz[16] = {};
  swprintf(sz, 16, L"%X", static_cast<unsigned>(dw));
  return sz;
}

TEST_F(CHostCalls, TheProviderCheckPassesThePlatformsAnswer) {
  WriteProvider(L"Zimo Installer Test Missing Image", L"C:\\windows\\system32\\ZimoNoSuchImage.S.dll");
  std::vector<std::wstring> answers;
  struct SCase {
    const wchar_t* pwszProvider;
    const wchar_t* pwszAnswer;  // null: whatever the platform answers
  } cases[] = {
      {L"Zimo No Such Provider", nullptr},
      {L"Zimo Installer Test Missing Image", nullptr},
      // A provider that loads but has no default key container answers so;
      // a context without a container would hide that.
      {L"Microsoft Base Cryptographic Provider v1.0", L"80090016"},
      // Refused: the platform would answer for the type's default provider.
      {L"", L"80070057"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.pwszProvider)));
    std::wstring strExpected = c.pwszAnswer != nullptr ? c.pwszAnswer : L"";
    if (c.pwszAnswer == nullptr) {
      // The platform's own answer to the same question, asked silently.
      HCRYPTPROV hProv = 0;
      if (CryptAcquireContextW(&hProv, nullptr, c.pwszProvider, PROV_RSA_FULL, CRYPT_SILENT)) {
        CryptReleaseContext(hProv, 0);
        strExpected = L"0";
      } else {
        strExpected = Hex(GetLastError());
      }
      EXPECT_NE(strExpected, L"0");
    }
    CTestStack stack;
    if (*c.pwszProvider != L'\0') stack.Push(c.pwszProvider);
    stack.Call(m_plugin.Export("CheckIsCSPWorking"));
    EXPECT_EQ(stack.Strings(), std::vector<std::wstring>{strExpected});
    answers.push_back(strExpected);
  }
  // A registered provider whose image is missing is not an unknown one: the
  // registration was seen where CryptoAPI looks for it.
  EXPECT_NE(answers[0], answers[1]);
  RegDeleteKeyExW(HKEY_LOCAL_MACHINE,
                  L"Software\\Microsoft\\Cryptography\\Defaults\\Provider\\Zimo Installer Test Missing Image", 0, 0);
}

// ---------------------------------------------------------------- the manager

constexpr char kLockJob[] = "ZIMO_INSTALLER_LOCK_JOB";

// Holds the device lock until its quit event is set.
TEST(LockWorker, Hold) {
  if (std::getenv(kLockJob) == nullptr) GTEST_SKIP() << "worker only";
  WCHAR wszName[zimo::installer::kManagerObjectNameChars] = {};
  zimo::installer::FormatDeviceLockName(kInstance, wszName);
  // Taken by waiting, not by asking for it at creation: a manager keeps
  // its handle of the lock for its whole life, and the initial owner is
  // ignored for an object that exists already.
  HANDLE hMutex = CreateMutexW(nullptr, FALSE, wszName);
  ASSERT_NE(hMutex, nullptr);
  const DWORD dwTaken = WaitForSingleObject(hMutex, 60000);
  ASSERT_TRUE(dwTaken == WAIT_OBJECT_0 || dwTaken == WAIT_ABANDONED) << dwTaken;
  HANDLE hReady = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"ZimoHostTestLockReady");
  HANDLE hQuit = OpenEventW(SYNCHRONIZE, FALSE, L"ZimoHostTestLockQuit");
  SetEvent(hReady);
  WaitForSingleObject(hQuit, 120000);
  ReleaseMutex(hMutex);
}

class CManagerControl : public ::testing::Test {
 protected:
  static constexpr wchar_t kFolder[] = L"C:\\ZimoHostManagers";
  void SetUp() override {
    CreateDirectoryW(kFolder, nullptr);
    for (const wchar_t* pwszSub : {L"A", L"B", L"D"}) {
      CreateDirectoryW((std::wstring(kFolder) + L"\\" + pwszSub).c_str(), nullptr);
    }
    // A is the manager itself; B and D are programs of its name that are no
    // manager, which only the stand-in can play ("--no-instance").
    ASSERT_TRUE(CopyFileW(RealManager().c_str(), PathA().c_str(), FALSE)) << GetLastError();
    ASSERT_TRUE(CopyFileW(StandIn().c_str(), PathB().c_str(), FALSE));
    ASSERT_TRUE(CopyFileW(StandIn().c_str(), PathD().c_str(), FALSE));
  }
  void TearDown() override {
    for (auto& process : m_processes) {
      TerminateProcess(process, 1);
      WaitForSingleObject(process, 10000);
      CloseHandle(process);
    }
    for (const std::wstring& s : {PathA(), PathB(), PathD()}) DeleteFileW(s.c_str());
  }
  static std::wstring RealManager() { return HostPath(ZIMO_INSTALLER_TEST_MANAGER, nullptr); }
  static std::wstring StandIn() { return HostPath(ZIMO_INSTALLER_STANDIN_MANAGER, nullptr); }
  static std::wstring PathA() { return std::wstring(kFolder) + L"\\A\\VemoManager.exe"; }
  static std::wstring PathB() { return std::wstring(kFolder) + L"\\B\\VemoManager.exe"; }
  static std::wstring PathD() { return std::wstring(kFolder) + L"\\D\\ZimoManager.exe"; }
  HANDLE Start(const std::wstring& strPath, const wchar_t* pwszArgs = L"") {
    std::wstring strCommand = L"\"" + strPath + L"\" " + pwszArgs;
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    EXPECT_TRUE(CreateProcessW(nullptr, strCommand.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    CloseHandle(pi.hThread);
    m_processes.push_back(pi.hProcess);
    return pi.hProcess;
  }
  static bool Running(HANDLE hProcess) { return WaitForSingleObject(hProcess, 0) == WAIT_TIMEOUT; }
  // The stand-in's exit status tells that it quit through its exit event.
  static void ExpectQuitThroughTheExitEvent(HANDLE hStandIn) {
    EXPECT_EQ(zimo::installer::NotifyManagerExit(kInstance), S_OK);
    ASSERT_EQ(WaitForSingleObject(hStandIn, 60000), WAIT_OBJECT_0);
    DWORD dwExit = 0;
    GetExitCodeProcess(hStandIn, &dwExit);
    EXPECT_EQ(dwExit, 7u) << "the manager did not quit through its exit event";
  }
  static bool InstanceEventExists() {
    WCHAR wszName[zimo::installer::kManagerObjectNameChars] = {};
    zimo::installer::FormatManagerInstanceEventName(kInstance, wszName);
    HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, wszName);
    if (h != nullptr) CloseHandle(h);
    return h != nullptr;
  }
  std::vector<HANDLE> m_processes;
};

TEST_F(CManagerControl, TheProbeOnlyLooks) {
  ASSERT_FALSE(InstanceEventExists());
  EXPECT_FALSE(zimo::installer::IsManagerRunning(kInstance));
  // The probe made no event that a starting manager would take for a first
  // instance.
  EXPECT_FALSE(InstanceEventExists());
  HANDLE hManager = Start(PathA());
  ASSERT_TRUE(WaitFor([] { return zimo::installer::IsManagerRunning(kInstance) != FALSE; }));
  EXPECT_TRUE(Running(hManager));
}

TEST_F(CManagerControl, OnlyTheManagerAtTheGivenPathIsEnded) {
  HANDLE hManager = Start(PathA());
  ASSERT_TRUE(WaitFor([] { return zimo::installer::IsManagerRunning(kInstance) != FALSE; }));
  // Programs of the manager's name elsewhere, and of the old fixed name.
  HANDLE hSameName = Start(PathB(), L"--no-instance");
  HANDLE hOldName = Start(PathD(), L"--no-instance");
  Sleep(1000);
  EXPECT_EQ(
      zimo::installer::TerminateManager(kInstance, TRUE, (std::wstring(kFolder) + L"\\C\\VemoManager.exe").c_str()),
      S_OK);
  EXPECT_EQ(zimo::installer::TerminateManager(kInstance, FALSE, PathA().c_str()), S_OK);
  Sleep(500);
  EXPECT_TRUE(Running(hManager) && Running(hSameName) && Running(hOldName));
  // Letter case aside, the whole path decides.
  std::wstring strUpper = PathA();
  for (auto& ch : strUpper) ch = static_cast<wchar_t>(towupper(ch));
  EXPECT_EQ(zimo::installer::TerminateManager(kInstance, TRUE, strUpper.c_str()), S_OK);
  EXPECT_EQ(WaitForSingleObject(hManager, 60000), WAIT_OBJECT_0);
  DWORD dwExit = 99;
  GetExitCodeProcess(hManager, &dwExit);
  EXPECT_EQ(dwExit, 0u);
  EXPECT_TRUE(Running(hSameName));
  EXPECT_TRUE(Running(hOldName));
}

// The host system's own path of a Windows path; empty where Wine does not
// say.
std::wstring UnixPathOf(const std::wstring& strPath) {
  using PFN = char*(CDECL*)(LPCWSTR);
  const auto pfn =
      reinterpret_cast<PFN>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name"));
  if (pfn == nullptr) return L"";
  char* pszUnix = pfn(strPath.c_str());
  if (pszUnix == nullptr) return L"";
  std::wstring str;
  for (const char* p = pszUnix; *p; ++p) str += static_cast<wchar_t>(static_cast<unsigned char>(*p));
  HeapFree(GetProcessHeap(), 0, pszUnix);
  return str;
}

// Runs a program of the host system. Wine starts one without a process
// handle, so the caller waits for its effect, never for the program.
bool RunHostProgram(std::wstring strCommand) {
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, strCommand.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
  if (pi.hProcess != nullptr) CloseHandle(pi.hProcess);
  if (pi.hThread != nullptr) CloseHandle(pi.hThread);
  return true;
}

// Starts a program by the path given, of any length and in any form,
// through the native call beneath CreateProcessW. The process is created
// suspended and resumed; null when it did not start.
HANDLE StartByNativePath(const std::wstring& strPath, const std::wstring& strCommand) {
  struct SUserProcessInformation {
    ULONG cbSize;
    HANDLE hProcess;
    HANDLE hThread;
    HANDLE ahClientId[2];
    BYTE abImage[64];
  };
  using PFNParams = LONG(NTAPI*)(void**, UNICODE_STRING*, UNICODE_STRING*, UNICODE_STRING*, UNICODE_STRING*, void*,
                                 UNICODE_STRING*, UNICODE_STRING*, UNICODE_STRING*, UNICODE_STRING*, ULONG);
  using PFNDestroy = LONG(NTAPI*)(void*);
  using PFNCreate = LONG(NTAPI*)(UNICODE_STRING*, ULONG, void*, void*, void*, HANDLE, BOOLEAN, HANDLE, HANDLE,
                                 SUserProcessInformation*);
  using PFNNtName = BOOLEAN(NTAPI*)(PCWSTR, UNICODE_STRING*, PCWSTR*, void*);
  using PFNFree = void(NTAPI*)(UNICODE_STRING*);
  HMODULE hNtdll = GetModuleHandleW(L"ntdll.dll");
  const auto pfnParams = reinterpret_cast<PFNParams>(GetProcAddress(hNtdll, "RtlCreateProcessParametersEx"));
  const auto pfnDestroy = reinterpret_cast<PFNDestroy>(GetProcAddress(hNtdll, "RtlDestroyProcessParameters"));
  const auto pfnCreate = reinterpret_cast<PFNCreate>(GetProcAddress(hNtdll, "RtlCreateUserProcess"));
  const auto pfnNtName = reinterpret_cast<PFNNtName>(GetProcAddress(hNtdll, "RtlDosPathNameToNtPathName_U"));
  const auto pfnFree = reinterpret_cast<PFNFree>(GetProcAddress(hNtdll, "RtlFreeUnicodeString"));
  if (pfnParams == nullptr || pfnDestroy == nullptr || pfnCreate == nullptr || pfnNtName == nullptr ||
      pfnFree == nullptr) {
    return nullptr;
  }
  UNICODE_STRING ntPath{};
  if (!pfnNtName(strPath.c_str(), &ntPath, nullptr, nullptr)) return nullptr;
  const auto counted = [](const std::wstring& str) {
    UNICODE_STRING u{};
    u.Buffer = const_cast<PWSTR>(str.c_str());
    u.Length = static_cast<USHORT>(str.size() * sizeof(WCHAR));
    u.MaximumLength = static_cast<USHORT>(u.Length + sizeof(WCHAR));
    return u;
  };
  UNICODE_STRING image = counted(strPath);
  UNICODE_STRING command = counted(strCommand);
  void* pParams = nullptr;
  HANDLE hProcess = nullptr;
  // RTL_USER_PROC_PARAMS_NORMALIZED: the strings inside are pointers.
  if (pfnParams(&pParams, &image, nullptr, nullptr, &command, nullptr, nullptr, nullptr, nullptr, nullptr, 1) >= 0) {
    SUserProcessInformation info{};
    info.cbSize = sizeof(info);
    if (pfnCreate(&ntPath, OBJ_CASE_INSENSITIVE, pParams, nullptr, nullptr, nullptr, FALSE, nullptr, nullptr, &info) >=
        0) {
      ResumeThread(info.hThread);
      CloseHandle(info.hThread);
      hProcess = info.hProcess;
    }
    pfnDestroy(pParams);
  }
  pfnFree(&ntPath);
  return hProcess;
}

// The device lock held by another process until Release.
class CLockHolder {
 public:
  CLockHolder()
      : m_hReady(CreateEventW(nullptr, TRUE, FALSE, L"ZimoHostTestLockReady")),
        m_hQuit(CreateEventW(nullptr, TRUE, FALSE, L"ZimoHostTestLockQuit")) {
    ResetEvent(m_hReady);
    ResetEvent(m_hQuit);
    m_bHeld = StartWorkerProcess(kLockJob, "1", "LockWorker.Hold", 0, &m_info) &&
              WaitForSingleObject(m_hReady, 60000) == WAIT_OBJECT_0;
  }
  ~CLockHolder() {
    Release();
    CloseHandle(m_hReady);
    CloseHandle(m_hQuit);
  }
  CLockHolder(const CLockHolder&) = delete;
  CLockHolder& operator=(const CLockHolder&) = delete;
  bool Held() const { return m_bHeld; }
  // Given back once the holder is gone, so that nothing of it is left.
  void Release() {
    SetEvent(m_hQuit);
    if (m_info.hProcess != nullptr) {
      WaitForSingleObject(m_info.hProcess, 60000);
      CloseHandle(m_info.hProcess);
      CloseHandle(m_info.hThread);
      m_info = PROCESS_INFORMATION{};
    }
  }

 private:
  HANDLE m_hReady;
  HANDLE m_hQuit;
  PROCESS_INFORMATION m_info{};
  bool m_bHeld = false;
};

// The manager's file started by other paths than the installer is given:
// each is the same file, which the installer cannot replace while any of
// them runs. A copy of the same bytes under the same name is another file
// and runs on.
class CManagerFileUnderOtherPaths : public CManagerControl {
 protected:
  void SetUp() override {
    CManagerControl::SetUp();
    // The stand-in at A, whose exit status tells that it was ended; B is a
    // copy of the same bytes.
    ASSERT_TRUE(CopyFileW(StandIn().c_str(), PathA().c_str(), FALSE)) << GetLastError();
    ASSERT_TRUE(CopyFileW(StandIn().c_str(), PathB().c_str(), FALSE)) << GetLastError();
    CreateDirectoryW((std::wstring(kFolder) + L"\\H").c_str(), nullptr);
    DeleteFileW(HardLink().c_str());
    ASSERT_TRUE(CreateHardLinkW(HardLink().c_str(), PathA().c_str(), nullptr)) << GetLastError();
    // A folder link: a symbolic link of the host's file system, which Wine
    // shows as the folder it leads to (its own symbolic links are not made).
    // Made once and kept: made again, it would be missing for a moment.
    if (GetFileAttributesW(ThroughFolderLink().c_str()) == INVALID_FILE_ATTRIBUTES) {
      const std::wstring strUnixLink = UnixPathOf(std::wstring(kFolder) + L"\\S");
      ASSERT_FALSE(strUnixLink.empty());
      ASSERT_TRUE(RunHostProgram(L"Z:\\bin\\ln -s A \"" + strUnixLink + L"\""));
      ASSERT_TRUE(WaitFor([] { return GetFileAttributesW(ThroughFolderLink().c_str()) != INVALID_FILE_ATTRIBUTES; }));
    }
    // A file link in folders deeper than MAX_PATH, reached only in the
    // extended-length form.
    std::wstring strDeep = L"\\\\?\\" + std::wstring(kFolder) + L"\\L";
    CreateDirectoryW(strDeep.c_str(), nullptr);
    for (int i = 0; i < 5; ++i) {
      strDeep += L"\\" + std::wstring(50, static_cast<wchar_t>(L'a' + i));
      CreateDirectoryW(strDeep.c_str(), nullptr);
    }
    m_strDeepLink = strDeep + L"\\VemoManager.exe";
    DeleteFileW(m_strDeepLink.c_str());
    ASSERT_TRUE(CreateHardLinkW(m_strDeepLink.c_str(), PathA().c_str(), nullptr)) << GetLastError();
    ASSERT_GT(m_strDeepLink.size(), static_cast<size_t>(MAX_PATH + 4));
  }
  void TearDown() override {
    CManagerControl::TearDown();
    DeleteFileW(HardLink().c_str());
    DeleteFileW(m_strDeepLink.c_str());
  }
  static std::wstring HardLink() { return std::wstring(kFolder) + L"\\H\\Renamed.exe"; }
  static std::wstring ThroughFolderLink() { return std::wstring(kFolder) + L"\\S\\VemoManager.exe"; }
  static std::wstring ShortForm() {
    WCHAR wsz[MAX_PATH] = {};
    const DWORD cch = GetShortPathNameW(PathA().c_str(), wsz, MAX_PATH);
    return cch != 0 && cch < MAX_PATH ? std::wstring(wsz) : L"";
  }
  struct SStart {
    const char* pszWhat;
    std::wstring strPath;
    // Started through the native call beneath CreateProcessW, which keeps
    // the path as given, as Windows does: Wine's CreateProcessW lengthens
    // short names and takes no path of MAX_PATH units or more.
    bool bNative;
  };
  std::vector<SStart> Starts() const {
    return {
        {"a hard link of another name", HardLink(), false},
        {"a folder linked to the manager's", ThroughFolderLink(), false},
        {"the short form of its path", ShortForm(), true},
        {"a link deeper than MAX_PATH", m_strDeepLink, true},
    };
  }
  // Started by that path as the program, as the stand-in of a second
  // instance ("--no-instance"), so that it may run beside the copy.
  HANDLE StartBy(const SStart& start) {
    std::wstring strCommand = L"\"" + start.strPath + L"\" --no-instance";
    HANDLE hProcess = nullptr;
    if (start.bNative) {
      hProcess = StartByNativePath(start.strPath, strCommand);
    } else {
      STARTUPINFOW si{};
      si.cb = sizeof(si);
      PROCESS_INFORMATION pi{};
      if (CreateProcessW(start.strPath.c_str(), strCommand.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                         &pi)) {
        CloseHandle(pi.hThread);
        hProcess = pi.hProcess;
      }
    }
    if (hProcess == nullptr) {
      ADD_FAILURE() << "not started: " << GetLastError();
      return nullptr;
    }
    m_processes.push_back(hProcess);
    // The case is made only when the system names the process by that path.
    std::vector<WCHAR> image(32768);
    DWORD cchImage = static_cast<DWORD>(image.size());
    EXPECT_TRUE(WaitFor([&] {
      cchImage = static_cast<DWORD>(image.size());
      return QueryFullProcessImageNameW(hProcess, 0, image.data(), &cchImage) != FALSE;
    }));
    // (The extended-length prefix is only a way to pass the path.)
    const std::wstring strGiven = start.strPath.starts_with(L"\\\\?\\") ? start.strPath.substr(4) : start.strPath;
    EXPECT_EQ(std::wstring(image.data(), cchImage), strGiven) << "the process is named by another path";
    return hProcess;
  }
  // One left running is ended here: Wine would name the next row's process
  // by its path.
  static void ExpectEnded(HANDLE hProcess) {
    const bool bEnded = WaitForSingleObject(hProcess, 10000) == WAIT_OBJECT_0;
    EXPECT_TRUE(bEnded) << "still runs";
    if (!bEnded) {
      TerminateProcess(hProcess, 1);
      WaitForSingleObject(hProcess, 10000);
      return;
    }
    DWORD dwExit = 99;
    GetExitCodeProcess(hProcess, &dwExit);
    EXPECT_EQ(dwExit, 0u) << "quit by itself rather than being ended";
  }
  std::wstring m_strDeepLink;
};

TEST_F(CManagerFileUnderOtherPaths, EveryStartIsTheSameFile) {
  ASSERT_NE(ShortForm(), L"");
  ASSERT_NE(ShortForm(), PathA()) << "no short names here: the short form is not made";
  HANDLE hCopy = Start(PathB(), L"--no-instance");
  for (const SStart& start : Starts()) {
    SCOPED_TRACE(start.pszWhat);
    // This session's manager ended at the installer's request...
    HANDLE hProcess = StartBy(start);
    if (hProcess == nullptr) continue;
    EXPECT_EQ(zimo::installer::TerminateManager(kInstance, TRUE, PathA().c_str()), S_OK);
    ExpectEnded(hProcess);
    // ... and any session's left running after an upgrade's request (Wine
    // names every process of one file by the first one's path, so one at a
    // time).
    hProcess = StartBy(start);
    if (hProcess == nullptr) continue;
    EXPECT_EQ(zimo::installer::EndManagersLeftRunning(kInstance, PathA().c_str()), S_OK);
    ExpectEnded(hProcess);
  }
  EXPECT_TRUE(Running(hCopy)) << "a copy of the manager's bytes was taken for its file";
}

// A manager that must be ended waits for the token operation of another
// process: it runs on while the device lock is held and is ended once it is
// free, on either road.
TEST_F(CManagerControl, AManagerIsEndedOnlyWhileTheDeviceLockIsFree) {
  ASSERT_TRUE(CopyFileW(StandIn().c_str(), PathA().c_str(), FALSE)) << GetLastError();
  const std::wstring strManager = PathA();
  struct SRoad {
    const char* pszWhat;
    HRESULT (*pfnEnd)(const std::wstring&);
  } roads[] = {
      {"an upgrade ending the managers left running",
       [](const std::wstring& str) { return zimo::installer::EndManagersLeftRunning(kInstance, str.c_str()); }},
      {"an install ending this session's manager",
       [](const std::wstring& str) { return zimo::installer::TerminateManager(kInstance, TRUE, str.c_str()); }},
  };
  for (const SRoad& road : roads) {
    SCOPED_TRACE(road.pszWhat);
    HANDLE hManager = Start(strManager);
    ASSERT_TRUE(WaitFor([] { return zimo::installer::IsManagerRunning(kInstance) != FALSE; }));
    CLockHolder lock;
    ASSERT_TRUE(lock.Held());
    EXPECT_EQ(road.pfnEnd(strManager), zimo::installer::kDeviceLockBusy);
    EXPECT_TRUE(Running(hManager)) << "ended while another process held the device lock";
    lock.Release();
    EXPECT_EQ(road.pfnEnd(strManager), S_OK);
    ASSERT_EQ(WaitForSingleObject(hManager, 60000), WAIT_OBJECT_0) << "not ended once the lock was free";
    DWORD dwExit = 99;
    GetExitCodeProcess(hManager, &dwExit);
    EXPECT_EQ(dwExit, 0u);
  }
}

// What another thread saw of the device lock at the moment the installer
// ended a process: this program's import of TerminateProcess is pointed at
// TerminateLookingAtTheLock for one test.
struct SLockSeen {
  int nEnds = 0;
  DWORD dwOpenError = 0;     // 0: the lock was there
  bool bHeld = false;        // the other thread could not take it
  std::wstring strSecurity;  // its DACL and label
};
SLockSeen g_lockSeen;
using PFNTerminateProcess = BOOL(WINAPI*)(HANDLE, UINT);
PFNTerminateProcess g_pfnTerminateProcess = nullptr;

// The DACL and mandatory label of a named object, as SDDL.
std::wstring SecurityOf(HANDLE hObject) {
  constexpr SECURITY_INFORMATION kWhat = DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION;
  PSECURITY_DESCRIPTOR pSd = nullptr;
  if (GetSecurityInfo(hObject, SE_KERNEL_OBJECT, kWhat, nullptr, nullptr, nullptr, nullptr, &pSd) != ERROR_SUCCESS) {
    return L"(unreadable)";
  }
  LPWSTR pwszSddl = nullptr;
  std::wstring str = L"(not convertible)";
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(pSd, SDDL_REVISION_1, kWhat, &pwszSddl, nullptr)) {
    str = pwszSddl;
    LocalFree(pwszSddl);
  }
  LocalFree(pSd);
  return str;
}

DWORD WINAPI LookAtTheLock(void*) {
  WCHAR wszName[zimo::installer::kManagerObjectNameChars] = {};
  zimo::installer::FormatDeviceLockName(kInstance, wszName);
  HANDLE hLock = OpenMutexW(SYNCHRONIZE | READ_CONTROL, FALSE, wszName);
  if (hLock == nullptr) {
    g_lockSeen.dwOpenError = GetLastError();
    return 0;
  }
  g_lockSeen.strSecurity = SecurityOf(hLock);
  const DWORD dwWait = WaitForSingleObject(hLock, 0);
  g_lockSeen.bHeld = dwWait == WAIT_TIMEOUT;
  if (dwWait == WAIT_OBJECT_0 || dwWait == WAIT_ABANDONED) ReleaseMutex(hLock);
  CloseHandle(hLock);
  return 0;
}

BOOL WINAPI TerminateLookingAtTheLock(HANDLE hProcess, UINT uExitCode) {
  ++g_lockSeen.nEnds;
  // From another thread: the installer's own would pass through a lock it
  // holds.
  HANDLE hThread = CreateThread(nullptr, 0, &LookAtTheLock, nullptr, 0, nullptr);
  if (hThread != nullptr) {
    WaitForSingleObject(hThread, INFINITE);
    CloseHandle(hThread);
  }
  return g_pfnTerminateProcess(hProcess, uExitCode);
}

// The installer holds the device lock while it ends a manager also where
// no provider has made it yet: it makes it as the provider makes it, so
// that a provider making it at that moment to start a token command finds
// it taken, and given back and closed, it is gone again. Where another
// user made it first with a DACL that lets others only wait for it, the
// installer takes it as the providers do, by waiting.
TEST_F(CManagerControl, TheDeviceLockIsHeldWhileAManagerIsEndedWhoeverMadeIt) {
  ASSERT_TRUE(CopyFileW(StandIn().c_str(), PathA().c_str(), FALSE)) << GetLastError();
  WCHAR wszName[zimo::installer::kManagerObjectNameChars] = {};
  zimo::installer::FormatDeviceLockName(kInstance, wszName);
  const auto lockIsAbsent = [&wszName] {
    HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, wszName);
    const DWORD dwError = GetLastError();
    if (h != nullptr) CloseHandle(h);
    return h == nullptr && dwError == ERROR_FILE_NOT_FOUND;
  };
  ASSERT_TRUE(lockIsAbsent()) << "some process holds the device lock: the case is not made";
  // The security the provider's own code gives a lock it makes here.
  OSVERSIONINFOEXW version{};
  version.dwOSVersionInfoSize = sizeof(version);
  ASSERT_EQ(GetOSVersion(&version), S_OK);
  constexpr wchar_t kTwin[] = L"Global\\ZimoHostTestLockTwin";
  HANDLE hTwin = CreateGlobalMutexNamed(kTwin, version.dwMajorVersion);
  ASSERT_NE(hTwin, nullptr) << GetLastError();
  // That handle may only wait and release; its maker may read the rest.
  HANDLE hTwinRead = OpenMutexW(READ_CONTROL, FALSE, kTwin);
  ASSERT_NE(hTwinRead, nullptr) << GetLastError();
  const std::wstring strProviderSecurity = SecurityOf(hTwinRead);
  CloseHandle(hTwinRead);
  CloseHandle(hTwin);
  ASSERT_EQ(strProviderSecurity.rfind(L"D:P", 0), 0u) << "the provider's security was not read: " << strProviderSecurity;

  g_pfnTerminateProcess = reinterpret_cast<PFNTerminateProcess>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "TerminateProcess")));
  ASSERT_NE(g_pfnTerminateProcess, nullptr);
  ASSERT_TRUE(PatchImport(GetModuleHandleW(nullptr), "TerminateProcess",
                          reinterpret_cast<void*>(&TerminateLookingAtTheLock)));
  struct SPutBack {
    ~SPutBack() {
      PatchImport(GetModuleHandleW(nullptr), "TerminateProcess", reinterpret_cast<void*>(g_pfnTerminateProcess));
    }
  } putBack;

  const std::wstring strManager = PathA();
  struct SMaker {
    const char* pszWhat;
    HANDLE (*pfnMake)(const wchar_t*);  // null: nobody made it
  } makers[] = {
      {"nobody made the lock", nullptr},
      {"another user made it, letting others only wait for it",
       [](const wchar_t* p) { return CreateMutexAsOrdinaryUser(p, L"D:P(A;;0x00100000;;;WD)"); }},
  };
  struct SRoad {
    const char* pszWhat;
    HRESULT (*pfnEnd)(const std::wstring&);
  } roads[] = {
      {"an install ending this session's manager",
       [](const std::wstring& str) { return zimo::installer::TerminateManager(kInstance, TRUE, str.c_str()); }},
      {"an upgrade ending the managers left running",
       [](const std::wstring& str) { return zimo::installer::EndManagersLeftRunning(kInstance, str.c_str()); }},
  };
  for (const SMaker& maker : makers) {
    SCOPED_TRACE(maker.pszWhat);
    const std::unique_ptr<void, decltype(&CloseHandle)> made(
        maker.pfnMake != nullptr ? maker.pfnMake(wszName) : nullptr, &CloseHandle);
    if (maker.pfnMake != nullptr) {
      ASSERT_NE(made.get(), nullptr) << GetLastError();
      HANDLE hFull = OpenMutexW(CSP_GLOBAL_MUTEX_ACCESS, FALSE, wszName);
      if (hFull != nullptr) CloseHandle(hFull);
      ASSERT_EQ(hFull, nullptr) << "the lock opens with the provider's access after all: the case is not made";
    }
    for (const SRoad& road : roads) {
      SCOPED_TRACE(road.pszWhat);
      g_lockSeen = SLockSeen{};
      HANDLE hManager = Start(strManager);
      ASSERT_TRUE(WaitFor([] { return zimo::installer::IsManagerRunning(kInstance) != FALSE; }));
      EXPECT_EQ(road.pfnEnd(strManager), S_OK);
      ASSERT_EQ(WaitForSingleObject(hManager, 60000), WAIT_OBJECT_0) << "not ended";
      EXPECT_EQ(g_lockSeen.nEnds, 1);
      EXPECT_EQ(g_lockSeen.dwOpenError, 0u) << "ended with no device lock at all";
      EXPECT_TRUE(g_lockSeen.bHeld) << "ended while another thread could take the device lock";
      if (maker.pfnMake == nullptr) {
        EXPECT_EQ(g_lockSeen.strSecurity, strProviderSecurity) << "not the provider's security";
        EXPECT_TRUE(lockIsAbsent()) << "the installer left its lock behind";
      }
    }
  }
}

// Someone else made an object of the device lock's name first that the
// installer cannot wait for: here one of another type (on Windows also a
// mutex whose DACL denies waiting, which Wine always grants). No token
// operation can then be shown to be over, so every road answers as for a
// held lock (retried or rolled back) and leaves the manager running,
// rather than pass over it and have the delete step fail ten seconds later.
TEST_F(CManagerControl, ALockTheInstallerCannotWaitForCountsAsHeld) {
  ASSERT_TRUE(CopyFileW(StandIn().c_str(), PathA().c_str(), FALSE)) << GetLastError();
  WCHAR wszName[zimo::installer::kManagerObjectNameChars] = {};
  zimo::installer::FormatDeviceLockName(kInstance, wszName);
  const std::unique_ptr<void, decltype(&CloseHandle)> squatter(
      CreateEventAsOrdinaryUser(wszName, L"D:P(A;;0x001F0003;;;WD)"), &CloseHandle);
  ASSERT_NE(squatter.get(), nullptr) << GetLastError();
  const std::wstring strManager = PathA();
  struct SRoad {
    const char* pszWhat;
    HRESULT (*pfnCall)(const std::wstring&);
  } roads[] = {
      {"the exit request", [](const std::wstring&) { return zimo::installer::NotifyManagerExit(kInstance); }},
      {"an install ending this session's manager",
       [](const std::wstring& str) { return zimo::installer::TerminateManager(kInstance, TRUE, str.c_str()); }},
      {"an upgrade ending the managers left running",
       [](const std::wstring& str) { return zimo::installer::EndManagersLeftRunning(kInstance, str.c_str()); }},
  };
  HANDLE hManager = Start(strManager);
  ASSERT_TRUE(WaitFor([] { return zimo::installer::IsManagerRunning(kInstance) != FALSE; }));
  for (const SRoad& road : roads) {
    SCOPED_TRACE(road.pszWhat);
    EXPECT_EQ(road.pfnCall(strManager), zimo::installer::kDeviceLockBusy);
    EXPECT_TRUE(Running(hManager)) << "the manager was told to quit or ended";
  }
}

// The stand-in at A: its exit status tells that it quit through its exit
// event, where the manager itself answers 0 either way.
TEST_F(CManagerControl, TheExitEventWaitsForTheDeviceLock) {
  ASSERT_TRUE(CopyFileW(StandIn().c_str(), PathA().c_str(), FALSE)) << GetLastError();
  HANDLE hManager = Start(PathA());
  ASSERT_TRUE(WaitFor([] { return zimo::installer::IsManagerRunning(kInstance) != FALSE; }));
  HANDLE hReady = CreateEventW(nullptr, TRUE, FALSE, L"ZimoHostTestLockReady");
  HANDLE hQuit = CreateEventW(nullptr, TRUE, FALSE, L"ZimoHostTestLockQuit");
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(StartWorkerProcess(kLockJob, "1", "LockWorker.Hold", 0, &pi));
  ASSERT_EQ(WaitForSingleObject(hReady, 60000), WAIT_OBJECT_0);
  const ULONGLONG ullStart = GetTickCount64();
  EXPECT_EQ(zimo::installer::NotifyManagerExit(kInstance), static_cast<HRESULT>(0x80100031));
  EXPECT_GE(GetTickCount64() - ullStart, 900u);
  Sleep(500);
  EXPECT_TRUE(Running(hManager)) << "told to quit while the lock was held";
  SetEvent(hQuit);
  WaitForSingleObject(pi.hProcess, 60000);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  ExpectQuitThroughTheExitEvent(hManager);
  CloseHandle(hReady);
  CloseHandle(hQuit);
}

// The exit event outlives the managers it ended while any process holds it
// (here the test, as a manager still ending would): until the installer
// clears its request, a manager started again takes it as its own.
TEST_F(CManagerControl, TheExitRequestIsClearedForTheManagerStartedNext) {
  EXPECT_EQ(zimo::installer::ClearManagerExitRequest(kInstance), S_OK) << "no event is nothing to clear";
  ASSERT_TRUE(CopyFileW(StandIn().c_str(), PathA().c_str(), FALSE)) << GetLastError();
  HANDLE hFirst = Start(PathA());
  ASSERT_TRUE(WaitFor([] { return zimo::installer::IsManagerRunning(kInstance) != FALSE; }));
  WCHAR wszName[zimo::installer::kManagerObjectNameChars] = {};
  zimo::installer::FormatManagerExitEventName(kInstance, wszName);
  HANDLE hHeld = OpenEventW(SYNCHRONIZE, FALSE, wszName);
  ASSERT_NE(hHeld, nullptr) << GetLastError();
  EXPECT_EQ(zimo::installer::NotifyManagerExit(kInstance), S_OK);
  ASSERT_EQ(WaitForSingleObject(hFirst, 60000), WAIT_OBJECT_0);
  ASSERT_EQ(WaitForSingleObject(hHeld, 0), WAIT_OBJECT_0);

  HANDLE hQuitAtOnce = Start(PathA());
  EXPECT_EQ(WaitForSingleObject(hQuitAtOnce, 30000), WAIT_OBJECT_0) << "a standing request was not taken";

  EXPECT_EQ(zimo::installer::ClearManagerExitRequest(kInstance), S_OK);
  EXPECT_EQ(WaitForSingleObject(hHeld, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  HANDLE hNext = Start(PathA());
  ASSERT_TRUE(WaitFor([] { return zimo::installer::IsManagerRunning(kInstance) != FALSE; }));
  Sleep(1000);
  EXPECT_TRUE(Running(hNext)) << "the new manager took the old request";
  ExpectQuitThroughTheExitEvent(hNext);
  CloseHandle(hHeld);
}

// Another user's manager, without administrator rights, made the shared
// exit event first and owns it, so every other manager ignores that one:
// the installer still ends this manager, through its own exit event.
TEST_F(CManagerControl, AManagerIgnoringAnOrdinaryUsersSharedEventIsStillEnded) {
  WCHAR wszShared[zimo::installer::kManagerObjectNameChars] = {};
  zimo::installer::FormatManagerExitEventName(kInstance, wszShared);
  const HANDLE hShared =
      CreateEventAsOrdinaryUser(wszShared, L"D:P(A;;0x001F0003;;;SY)(A;;0x001F0003;;;BA)(A;;0x00120000;;;IU)");
  ASSERT_NE(hShared, nullptr) << GetLastError();
  // Closed on every way out: left behind, it would outlive this test.
  const std::unique_ptr<void, decltype(&CloseHandle)> sharedOwner(hShared, &CloseHandle);
  HANDLE hManager = Start(PathA());
  ASSERT_TRUE(WaitFor([] { return zimo::installer::IsManagerRunning(kInstance) != FALSE; }));
  // Its own exit event, named by its process id, exists before its instance
  // event.
  WCHAR wszOwn[zimo::installer::kManagerObjectNameChars] = {};
  zimo::installer::FormatManagerOwnExitEventName(kInstance, GetProcessId(hManager), wszOwn);
  HANDLE hOwn = OpenEventW(SYNCHRONIZE, FALSE, wszOwn);
  EXPECT_NE(hOwn, nullptr) << GetLastError();
  if (hOwn != nullptr) CloseHandle(hOwn);
  EXPECT_EQ(zimo::installer::NotifyManagerExit(kInstance), S_OK);
  EXPECT_EQ(WaitForSingleObject(hManager, 30000), WAIT_OBJECT_0) << "the installer did not end the manager";
  EXPECT_TRUE(ResetEvent(hShared));
}

// An ordinary user made the shared exit event first with a DACL that lets
// nobody set it, and holds it: the request still reaches the manager through
// its own event, and there is nothing of the installer's to clear.
TEST_F(CManagerControl, ASharedEventNobodyMaySetBlocksNothing) {
  WCHAR wszShared[zimo::installer::kManagerObjectNameChars] = {};
  zimo::installer::FormatManagerExitEventName(kInstance, wszShared);
  const HANDLE hShared = CreateEventAsOrdinaryUser(wszShared, L"D:P(A;;0x00100000;;;WD)");
  ASSERT_NE(hShared, nullptr) << GetLastError();
  const std::unique_ptr<void, decltype(&CloseHandle)> sharedOwner(hShared, &CloseHandle);
  HANDLE hNoSet = OpenEventW(EVENT_MODIFY_STATE, FALSE, wszShared);
  if (hNoSet != nullptr) CloseHandle(hNoSet);
  ASSERT_EQ(hNoSet, nullptr) << "the squatted event can be set after all: the case is not made";
  HANDLE hManager = Start(PathA());
  ASSERT_TRUE(WaitFor([] { return zimo::installer::IsManagerRunning(kInstance) != FALSE; }));
  EXPECT_EQ(zimo::installer::NotifyManagerExit(kInstance), S_OK);
  EXPECT_EQ(WaitForSingleObject(hManager, 30000), WAIT_OBJECT_0) << "the installer did not end the manager";
  EXPECT_EQ(zimo::installer::ClearManagerExitRequest(kInstance), S_OK);
}

TEST_F(CManagerControl, LaunchStartsTheManagerInThisSession) {
  EXPECT_EQ(zimo::installer::LaunchManager(PathA().c_str()), S_OK);
  EXPECT_TRUE(WaitFor([] { return zimo::installer::IsManagerRunning(kInstance) != FALSE; }));
  EXPECT_EQ(zimo::installer::NotifyManagerExit(kInstance), S_OK);
  EXPECT_TRUE(WaitFor([] { return !InstanceEventExists(); }));
}

// The platform's token and process calls as this program's own copy of the
// manager control makes them, faked: an installer token of a chosen
// elevation without a usable linked token, a secondary-logon service that
// is off, and process starts that are only counted. Wine cannot make an
// elevated token with a linked one of its own.
struct STokenFakes {
  static inline bool s_bElevated = false;
  static inline LONG s_nWithToken = 0;
  static inline LONG s_nOwnChild = 0;
  static inline LONG s_nAsUser = 0;
  static FARPROC Real(const char* pszName) { return GetProcAddress(GetModuleHandleW(L"advapi32.dll"), pszName); }
  static BOOL WINAPI GetTokenInformation(HANDLE hToken, TOKEN_INFORMATION_CLASS eClass, LPVOID pv, DWORD cb,
                                         PDWORD pcb) {
    if (eClass == TokenElevation) {
      if (cb < sizeof(TOKEN_ELEVATION)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
      }
      static_cast<TOKEN_ELEVATION*>(pv)->TokenIsElevated = s_bElevated ? 1 : 0;
      *pcb = sizeof(TOKEN_ELEVATION);
      return TRUE;
    }
    if (eClass == TokenLinkedToken) {
      SetLastError(ERROR_NO_SUCH_LOGON_SESSION);
      return FALSE;
    }
    using PFN = BOOL(WINAPI*)(HANDLE, TOKEN_INFORMATION_CLASS, LPVOID, DWORD, PDWORD);
    return reinterpret_cast<PFN>(Real("GetTokenInformation"))(hToken, eClass, pv, cb, pcb);
  }
  static BOOL WINAPI CreateProcessWithTokenW(HANDLE, DWORD, LPCWSTR, LPWSTR, DWORD, LPVOID, LPCWSTR, LPSTARTUPINFOW,
                                             LPPROCESS_INFORMATION) {
    ++s_nWithToken;
    SetLastError(ERROR_SERVICE_DISABLED);
    return FALSE;
  }
  static BOOL WINAPI CreateProcessW(LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID,
                                    LPCWSTR, LPSTARTUPINFOW, LPPROCESS_INFORMATION) {
    ++s_nOwnChild;
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  static BOOL WINAPI CreateProcessAsUserW(HANDLE, LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL,
                                          DWORD, LPVOID, LPCWSTR, LPSTARTUPINFOW, LPPROCESS_INFORMATION) {
    ++s_nAsUser;
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
};

TEST(ManagerLaunch, NeverWithAnElevatedToken) {
  const std::wstring strManager = L"C:\\ZimoHostManagers\\A\\VemoManager.exe";
  struct SCase {
    const char* pszWhat;
    bool bElevated;
    HRESULT hResult;
    LONG nOwnChild;
  } cases[] = {
      // The tray manager and its loopback server would run elevated.
      {"elevated installer, no linked token", true, S_FALSE, 0},
      // Not elevated: its own child runs as the user (the start is faked to
      // fail, which is what comes back).
      {"unelevated installer", false, HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), 1},
  };
  auto* pvKernel = reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CreateProcessW"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszWhat);
    STokenFakes::s_bElevated = c.bElevated;
    STokenFakes::s_nWithToken = STokenFakes::s_nOwnChild = STokenFakes::s_nAsUser = 0;
    HRESULT hResult = E_FAIL;
    {
      CImportPatch info("GetTokenInformation", reinterpret_cast<void*>(&STokenFakes::GetTokenInformation),
                        reinterpret_cast<void*>(STokenFakes::Real("GetTokenInformation")));
      CImportPatch withToken("CreateProcessWithTokenW", reinterpret_cast<void*>(&STokenFakes::CreateProcessWithTokenW),
                             reinterpret_cast<void*>(STokenFakes::Real("CreateProcessWithTokenW")));
      CImportPatch ownChild("CreateProcessW", reinterpret_cast<void*>(&STokenFakes::CreateProcessW), pvKernel);
      CImportPatch asUser("CreateProcessAsUserW", reinterpret_cast<void*>(&STokenFakes::CreateProcessAsUserW),
                          reinterpret_cast<void*>(STokenFakes::Real("CreateProcessAsUserW")));
      ASSERT_TRUE(info.Patched() && withToken.Patched() && ownChild.Patched());
      hResult = zimo::installer::LaunchManager(strManager.c_str());
    }
    EXPECT_EQ(hResult, c.hResult);
    EXPECT_EQ(STokenFakes::s_nOwnChild, c.nOwnChild);
    EXPECT_EQ(STokenFakes::s_nAsUser, 0);
    // The shell's token is never handed on while it reads as elevated.
    if (c.bElevated) {
      EXPECT_EQ(STokenFakes::s_nWithToken, 0);
    }
  }
}

// ---------------------------------------------------------------- versions

// Wine reports the Windows version its per-program setting names; a worker
// started under that setting answers both version checks.
constexpr char kVersionJob[] = "ZIMO_INSTALLER_VERSION_JOB";

TEST(VersionWorker, Answer) {
  if (std::getenv(kVersionJob) == nullptr) GTEST_SKIP() << "worker only";
  CPlugin plugin;
  ASSERT_TRUE(plugin.Loaded());
  CTestStack vista, xp;
  vista.Call(plugin.Export("VistaSP1Above"));
  xp.Call(plugin.Export("XPSP3KB2836198"));
  OSVERSIONINFOEXW v{};
  v.dwOSVersionInfoSize = sizeof(v);
  GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&v));
  printf("[version %lu.%lu sp%u] vista=%ls xp=%ls\n", v.dwMajorVersion, v.dwMinorVersion, v.wServicePackMajor,
         vista.Strings().at(0).c_str(), xp.Strings().at(0).c_str());
  int nCode = 16;
  if (vista.Strings() == std::vector<std::wstring>{L"0"}) nCode |= 1;
  if (xp.Strings() == std::vector<std::wstring>{L"0"}) nCode |= 2;
  fflush(stdout);
  ExitProcess(static_cast<UINT>(nCode | (v.dwMajorVersion << 8) | (v.dwMinorVersion << 12)));
}

class CVersionChecks : public ::testing::Test {
 protected:
  static std::wstring AppKey() {
    wchar_t sz[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, sz, MAX_PATH);
    std::wstring s(sz);
    return L"Software\\Wine\\AppDefaults\\" + s.substr(s.find_last_of(L'\\') + 1);
  }
  void TearDown() override {
    RegDeleteKeyW(HKEY_CURRENT_USER, AppKey().c_str());
    SetUpdateKey(L"Windows XP\\SP4", KEY_WOW64_64KEY, false);
    SetUpdateKey(L"Windows XP\\SP4", KEY_WOW64_32KEY, false);
    SetUpdateKey(L"Windows Server 2003\\SP3", KEY_WOW64_64KEY, false);
  }
  static void SetUpdateKey(const std::wstring& strSystem, REGSAM samView, bool bPresent) {
    const std::wstring strKey = L"SOFTWARE\\Microsoft\\Updates\\" + strSystem + L"\\KB2836198";
    if (bPresent) {
      HKEY hKey = nullptr;
      ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, strKey.c_str(), 0, nullptr, 0, KEY_WRITE | samView, nullptr, &hKey,
                                nullptr),
                ERROR_SUCCESS);
      RegCloseKey(hKey);
    } else {
      RegDeleteKeyExW(HKEY_LOCAL_MACHINE, strKey.c_str(), samView, 0);
    }
  }
  // The worker's exit code: 16 | vista "0" (1) | xp "0" (2) | major << 8 |
  // minor << 12.
  static DWORD RunUnder(const wchar_t* pwszVersion) {
    HKEY hKey = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, AppKey().c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &hKey, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(hKey, L"Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(pwszVersion),
                   static_cast<DWORD>((wcslen(pwszVersion) + 1) * sizeof(WCHAR)));
    RegCloseKey(hKey);
    PROCESS_INFORMATION pi{};
    EXPECT_TRUE(StartWorkerProcess(kVersionJob, "1", "VersionWorker.Answer", 0, &pi));
    WaitForSingleObject(pi.hProcess, 60000);
    DWORD dwCode = 0;
    GetExitCodeProcess(pi.hProcess, &dwCode);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return dwCode;
  }
};

TEST_F(CVersionChecks, AnswerByTheVersionTable) {
  struct SCase {
    const wchar_t* pwszWine;
    DWORD dwMajor, dwMinor;
    bool bVista, bXpWithout;
  } cases[] = {
      // Without a manifest that names it, Windows 10 reports itself as 6.2,
      // and so does Wine; Wine's "vista" is 6.0 with service pack 2, its
      // "win2k" 5.0 with service pack 4.
      {L"win10", 6, 2, true, true},     {L"win7", 6, 1, true, true},      {L"vista", 6, 0, true, true},
      {L"win2003", 5, 2, false, false}, {L"winxp64", 5, 2, false, false}, {L"win2k", 5, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.pwszWine)));
    const DWORD dwCode = RunUnder(c.pwszWine);
    ASSERT_EQ(dwCode & 16, 16u) << std::hex << dwCode;
    EXPECT_EQ((dwCode >> 8) & 0xF, c.dwMajor & 0xF);
    EXPECT_EQ((dwCode >> 12) & 0xF, c.dwMinor);
    EXPECT_EQ((dwCode & 1) != 0, c.bVista);
    EXPECT_EQ((dwCode & 2) != 0, c.bXpWithout);
  }
}

TEST_F(CVersionChecks, TheUpdateKeyCountsOnlyInThe64BitView) {
  // XP (5.1) and 2000 (5.0) look for the XP key, 5.2 for the Server 2003 one.
  SetUpdateKey(L"Windows XP\\SP4", KEY_WOW64_32KEY, true);
  EXPECT_EQ(RunUnder(L"win2k") & 2, 0u) << "a key in the 32-bit view only";
  SetUpdateKey(L"Windows XP\\SP4", KEY_WOW64_64KEY, true);
  EXPECT_EQ(RunUnder(L"win2k") & 2, 2u);
  EXPECT_EQ(RunUnder(L"win2003") & 2, 0u) << "the XP key is not the Server 2003 one";
  SetUpdateKey(L"Windows Server 2003\\SP3", KEY_WOW64_64KEY, true);
  EXPECT_EQ(RunUnder(L"win2003") & 2, 2u);
}

}  // namespace
}  // namespace zimo::test
