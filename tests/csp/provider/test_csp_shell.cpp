// The provider shell in front of a stand-in CSP: the path it derives from
// its own name, forwarding of all 25 entry points with arguments, result and
// last error unchanged, and what it answers before and after a failed load.
#include <gtest/gtest.h>
#include <zimo/csp/ProviderTypes.h>

#include <atomic>
#include <functional>
#include <thread>

#include "ModuleExports.h"

namespace zimo::test {
namespace {

using PFN_FakeLastCall = void(WINAPI*)(char*, ULONG_PTR*, int*, LONG*);

// Passing a null module asks for the running executable's path, and cutting at the last backslash
// leaves its folder: C:\out\tests.exe gives C:\out. The built DLLs must therefore sit beside the
// test executable.
std::wstring BinFolder() {
  wchar_t sz[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, sz, MAX_PATH);
  std::wstring s(sz);
  return s.substr(0, s.find_last_of(L'\\'));
}

// A fresh folder of this test's own, with copies of the shell and of a
// stand-in CSP under the names a case asks for.
class CShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t szTemp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, szTemp);
    static int s_nFolder = 0;
    // GetTempPathW returns a path that ends in a backslash, so the name is appended directly. The
    // process id separates parallel runs and the counter separates tests within one run: process
    // 1234 starts with zimo-shell-1234-1.
    m_strFolder = std::wstring(szTemp) + L"zimo-shell-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                  std::to_wstring(++s_nFolder);
    // TearDown leaves the folder on disk and Windows reuses process ids, so a folder that already
    // exists is accepted.
    ASSERT_TRUE(CreateDirectoryW(m_strFolder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
  }
  void TearDown() override {
    // Gives back one reference for each successful LoadShell. A test that frees a shell itself
    // must take it out of m_modules first.
    for (HMODULE h : m_modules) FreeLibrary(h);
  }

  // Copies a built file into the folder (a sub-folder may be named).
  std::wstring Place(const wchar_t* pszBuilt, const std::wstring& strName) {
    const std::wstring strTo = m_strFolder + L"\\" + strName;
    const size_t nSlash = strTo.find_last_of(L'\\');
    // The result is ignored because for a plain name the parent is the test folder, which already
    // exists. For dir.S\Inner.dll this creates dir.S; just one level is made.
    CreateDirectoryW(strTo.substr(0, nSlash).c_str(), nullptr);
    EXPECT_TRUE(CopyFileW((BinFolder() + L"\\" + pszBuilt).c_str(), strTo.c_str(), FALSE)) << GetLastError();
    return strTo;
  }
  // Each name is a separate file on disk, so each loaded copy is a module with its own state. A
  // failure here does not end the test; callers must check for null before using the handle.
  HMODULE LoadShell(const std::wstring& strName) {
    HMODULE h = LoadLibraryW(Place(L"VemoCSP.TALMEK.S.dll", strName).c_str());
    EXPECT_NE(h, nullptr);
    if (h != nullptr) m_modules.push_back(h);
    return h;
  }
  // The full path keeps a library of the same base name in another folder from matching.
  // GetModuleHandleW adds no reference, so asking does not keep the library loaded.
  bool IsLoaded(const std::wstring& strName) {
    return GetModuleHandleW((m_strFolder + L"\\" + strName).c_str()) != nullptr;
  }

  // The cast is unchecked: Pfn must match the export's real signature, and a name that is not
  // exported yields null.
  template <typename Pfn>
  static Pfn Get(HMODULE h, const char* pszName) {
    return reinterpret_cast<Pfn>(GetProcAddress(h, pszName));
  }
  static BOOL Acquire(HMODULE hShell, HCRYPTPROV* phProv, DWORD* pdwError) {
    VTableProvStruc table{1, nullptr, nullptr, 0, nullptr, 0, nullptr};
    // Clearing the error first means that a nonzero value read afterwards was set during the call.
    // It is read straight after the call, before other API calls can change it.
    SetLastError(0);
    const BOOL b = Get<PFN_CPAcquireContext>(hShell, "CPAcquireContext")(phProv, "c", 0, &table);
    *pdwError = GetLastError();
    return b;
  }

  // Has no trailing backslash; users add their own.
  std::wstring m_strFolder;
  std::vector<HMODULE> m_modules;
};

TEST_F(CShellTest, ExportsExactlyTheProviderEntryPoints) {
  HMODULE h = LoadShell(L"VemoCSP.TALMEK.S.dll");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ExportedNames(h), ProviderEntryPointNames());
}

TEST_F(CShellTest, ForwardsEveryEntryPointUnchanged) {
  Place(L"FakeCsp.dll", L"Fake.dll");
  HMODULE hShell = LoadShell(L"Fake.S.dll");
  ASSERT_NE(hShell, nullptr);

  // Before the first acquisition nothing is loaded and nothing forwarded.
  DWORD cb = 0;
  SetLastError(0);
  EXPECT_FALSE(Get<PFN_CPGetProvParam>(hShell, "CPGetProvParam")(1, 2, nullptr, &cb, 0));
  EXPECT_EQ(GetLastError(), 0x80004022u);
  EXPECT_FALSE(IsLoaded(L"Fake.dll"));

  HCRYPTPROV hProv = 0;
  DWORD dwError = 0;
  EXPECT_FALSE(Acquire(hShell, &hProv, &dwError));  // the stand-in's own answer
  EXPECT_EQ(dwError, 0x0BAD0000u);
  EXPECT_EQ(hProv, 0x5150u);
  // This is the same module instance the shell loaded, so FakeLastCall sees the calls the shell
  // forwards. The handle holds no reference and stays valid while the shell keeps the library.
  HMODULE hFake = GetModuleHandleW((m_strFolder + L"\\Fake.dll").c_str());
  ASSERT_NE(hFake, nullptr);
  auto lastCall = Get<PFN_FakeLastCall>(hFake, "FakeLastCall");
  ASSERT_NE(lastCall, nullptr);

  // Each entry point with distinct argument values.
  struct SCase {
    const char* pszName;
    std::function<BOOL(FARPROC)> call;
    std::vector<ULONG_PTR> args;
  };
  BYTE rgb[8] = {};
  DWORD dw = 8;
  // Serves as the output slot for hash handles too, as both handle types are plain integers of
  // pointer size.
  HCRYPTKEY hKey = 0;
  const ULONG_PTR P = 0x1000;
  const auto b = reinterpret_cast<ULONG_PTR>(rgb);
  const auto pdw = reinterpret_cast<ULONG_PTR>(&dw);
  const auto pk = reinterpret_cast<ULONG_PTR>(&hKey);
  // Values within one call differ, so swapped arguments show up. Pointers are compared by address,
  // TRUE as 1 and nullptr as 0. CPAcquireContext is absent because Acquire has already exercised
  // it. The lambdas capture by reference, so the locals above must outlive the loop.
  const std::vector<SCase> cases = {
      {"CPReleaseContext", [&](FARPROC f) { return ((PFN_CPReleaseContext)f)(P, 7); }, {P, 7}},
      {"CPGenKey", [&](FARPROC f) { return ((PFN_CPGenKey)f)(P, 0x6801, 3, &hKey); }, {P, 0x6801, 3, pk}},
      {"CPDeriveKey", [&](FARPROC f) { return ((PFN_CPDeriveKey)f)(P, 0x6601, 9, 4, &hKey); }, {P, 0x6601, 9, 4, pk}},
      {"CPDestroyKey", [&](FARPROC f) { return ((PFN_CPDestroyKey)f)(P, 11); }, {P, 11}},
      {"CPSetKeyParam", [&](FARPROC f) { return ((PFN_CPSetKeyParam)f)(P, 11, 12, rgb, 13); }, {P, 11, 12, b, 13}},
      {"CPGetKeyParam", [&](FARPROC f) { return ((PFN_CPGetKeyParam)f)(P, 11, 12, rgb, &dw, 13); },
       {P, 11, 12, b, pdw, 13}},
      {"CPSetProvParam", [&](FARPROC f) { return ((PFN_CPSetProvParam)f)(P, 14, rgb, 15); }, {P, 14, b, 15}},
      {"CPGetProvParam", [&](FARPROC f) { return ((PFN_CPGetProvParam)f)(P, 14, rgb, &dw, 15); }, {P, 14, b, pdw, 15}},
      {"CPSetHashParam", [&](FARPROC f) { return ((PFN_CPSetHashParam)f)(P, 16, 17, rgb, 18); }, {P, 16, 17, b, 18}},
      {"CPGetHashParam", [&](FARPROC f) { return ((PFN_CPGetHashParam)f)(P, 16, 17, rgb, &dw, 18); },
       {P, 16, 17, b, pdw, 18}},
      {"CPExportKey", [&](FARPROC f) { return ((PFN_CPExportKey)f)(P, 19, 20, 21, 22, rgb, &dw); },
       {P, 19, 20, 21, 22, b, pdw}},
      {"CPImportKey", [&](FARPROC f) { return ((PFN_CPImportKey)f)(P, rgb, 23, 24, 25, &hKey); },
       {P, b, 23, 24, 25, pk}},
      {"CPEncrypt", [&](FARPROC f) { return ((PFN_CPEncrypt)f)(P, 26, 27, TRUE, 28, rgb, &dw, 29); },
       {P, 26, 27, 1, 28, b, pdw, 29}},
      {"CPDecrypt", [&](FARPROC f) { return ((PFN_CPDecrypt)f)(P, 26, 27, FALSE, 28, rgb, &dw); },
       {P, 26, 27, 0, 28, b, pdw}},
      {"CPCreateHash", [&](FARPROC f) { return ((PFN_CPCreateHash)f)(P, 0x8004, 30, 31, &hKey); },
       {P, 0x8004, 30, 31, pk}},
      {"CPHashData", [&](FARPROC f) { return ((PFN_CPHashData)f)(P, 32, rgb, 33, 34); }, {P, 32, b, 33, 34}},
      {"CPHashSessionKey", [&](FARPROC f) { return ((PFN_CPHashSessionKey)f)(P, 35, 36, 37); }, {P, 35, 36, 37}},
      {"CPSignHash", [&](FARPROC f) { return ((PFN_CPSignHash)f)(P, 38, 2, nullptr, 39, rgb, &dw); },
       {P, 38, 2, 0, 39, b, pdw}},
      {"CPDestroyHash", [&](FARPROC f) { return ((PFN_CPDestroyHash)f)(P, 40); }, {P, 40}},
      {"CPVerifySignature", [&](FARPROC f) { return ((PFN_CPVerifySignature)f)(P, 41, rgb, 42, 43, nullptr, 44); },
       {P, 41, b, 42, 43, 0, 44}},
      {"CPGenRandom", [&](FARPROC f) { return ((PFN_CPGenRandom)f)(P, 45, rgb); }, {P, 45, b}},
      {"CPGetUserKey", [&](FARPROC f) { return ((PFN_CPGetUserKey)f)(P, 1, &hKey); }, {P, 1, pk}},
      {"CPDuplicateHash", [&](FARPROC f) { return ((PFN_CPDuplicateHash)f)(P, 46, &dw, 47, &hKey); },
       {P, 46, pdw, 47, pk}},
      {"CPDuplicateKey", [&](FARPROC f) { return ((PFN_CPDuplicateKey)f)(P, 48, &dw, 49, &hKey); },
       {P, 48, pdw, 49, pk}},
  };
  const auto names = ProviderEntryPointNames();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszName);
    FARPROC fShell = GetProcAddress(hShell, c.pszName);
    FARPROC fFake = GetProcAddress(hFake, c.pszName);
    ASSERT_NE(fShell, nullptr);
    // What the stand-in itself answers, called directly.
    SetLastError(0);
    const BOOL bDirect = c.call(fFake);
    const DWORD dwDirect = GetLastError();
    SetLastError(0x77);
    const BOOL bShell = c.call(fShell);
    EXPECT_EQ(GetLastError(), dwDirect);
    EXPECT_EQ(bShell, bDirect);
    char szName[32] = {};
    // Eight slots fit the longest case, CPEncrypt, which passes eight arguments; nArgs limits the
    // comparison to those in use.
    ULONG_PTR rgArgs[8] = {};
    int nArgs = 0;
    LONG nCalls = 0;
    lastCall(szName, rgArgs, &nArgs, &nCalls);
    EXPECT_STREQ(szName, c.pszName);
    EXPECT_EQ(std::vector<ULONG_PTR>(rgArgs, rgArgs + nArgs), c.args);
  }
}

TEST_F(CShellTest, DerivesTheLibraryNameFromItsFileNameOnly) {
  Place(L"FakeCsp.dll", L"Lower.dll");
  Place(L"FakeCsp.dll", L"Plain.dll");
  Place(L"FakeCsp.dll", L"dir.S\\Inner.dll");
  // A decoy: cutting at the folder's ".S" in dir.S\Inner.dll would lead to dir.dll. With the file
  // present, such a mistake would load it and be noticed below.
  Place(L"FakeCsp.dll", L"dir.dll");
  struct SCase {
    const wchar_t* pszShell;
    const wchar_t* pszLoads;  // null: the load must fail
  } cases[] = {
      {L"Lower.s.dll", L"Lower.dll"},
      {L"PlainShell.dll", nullptr},    // no ".S"
      {L"Plain.S", nullptr},           // ".S" is the extension itself
      {L"dir.S\\Inner.dll", nullptr},  // ".S" only in the folder
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::string(c.pszShell, c.pszShell + wcslen(c.pszShell)));
    HMODULE hShell = LoadShell(c.pszShell);
    ASSERT_NE(hShell, nullptr);
    HCRYPTPROV hProv = 0;
    DWORD dwError = 0;
    const BOOL bOk = Acquire(hShell, &hProv, &dwError);
    if (c.pszLoads != nullptr) {
      EXPECT_FALSE(bOk);
      EXPECT_EQ(dwError, 0x0BAD0000u);  // the stand-in answered
      EXPECT_TRUE(IsLoaded(c.pszLoads));
    } else {
      EXPECT_FALSE(bOk);
      EXPECT_EQ(dwError, 0x114u);
      EXPECT_FALSE(IsLoaded(L"dir.dll"));
      EXPECT_FALSE(IsLoaded(L"Plain.dll"));
    }
  }
}

// The second round shows that a failed load leaves nothing behind: acquiring fails the same way
// again, and other entry points answer as they do before any acquisition.
TEST_F(CShellTest, ALibraryMissingAnEntryPointIsGivenBack) {
  Place(L"FakeCspMissing.dll", L"Missing.dll");
  HMODULE hShell = LoadShell(L"Missing.S.dll");
  ASSERT_NE(hShell, nullptr);
  for (int i = 0; i < 2; ++i) {
    HCRYPTPROV hProv = 0;
    DWORD dwError = 0;
    EXPECT_FALSE(Acquire(hShell, &hProv, &dwError));
    EXPECT_EQ(dwError, 0x114u);
    EXPECT_FALSE(IsLoaded(L"Missing.dll"));
    BYTE rgb[4] = {};
    SetLastError(0);
    EXPECT_FALSE(Get<PFN_CPGenRandom>(hShell, "CPGenRandom")(1, 4, rgb));
    EXPECT_EQ(GetLastError(), 0x80004022u);
  }
}

TEST_F(CShellTest, TwoThreadsLoadingAtOnceBothForward) {
  Place(L"FakeCsp.dll", L"Race.dll");
  HMODULE hShell = LoadShell(L"Race.S.dll");
  ASSERT_NE(hShell, nullptr);
  std::atomic<int> nReady{0};
  DWORD rgdwError[2] = {};
  HCRYPTPROV rghProv[2] = {};
  std::thread threads[2];
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value because the loop changes it. Each thread writes its own array
    // slots, so the results need no lock.
    threads[i] = std::thread([&, i] {
      ++nReady;
      // Spins until both threads have started, so that their first acquisitions overlap as closely
      // as possible.
      while (nReady.load() < 2) {
      }
      // The last error belongs to the calling thread, so Acquire has to read it here and not after
      // the join.
      Acquire(hShell, &rghProv[i], &rgdwError[i]);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(rgdwError[i], 0x0BAD0000u);
    EXPECT_EQ(rghProv[i], 0x5150u);
  }
  // One reference stays with the shell, which gives it back when it goes.
  EXPECT_TRUE(IsLoaded(L"Race.dll"));
  FreeLibrary(hShell);
  // Emptied so that TearDown does not free the shell a second time.
  m_modules.clear();
  // Had each thread's load left its own reference, the library would still be loaded after the
  // shell gave back one.
  EXPECT_FALSE(IsLoaded(L"Race.dll"));
}

}  // namespace
}  // namespace zimo::test
