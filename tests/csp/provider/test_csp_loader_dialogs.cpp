// The CSP library's own dialogs reached through CryptoAPI's loader, in real
// windows under Xvfb: advapi32 loads the registered shell, the shell the
// CSP, and an acquisition that needs the user (a PIN, a choice among
// tokens) shows the library's popup dialog on the calling thread. A driver
// thread acts as the user with real input (SendInput).
#include <windows.h>
#include <dbt.h>
#include <wincrypt.h>
#include <gtest/gtest.h>
#include <zimo/csp/PopupDialogContext.h>
#include <zimo/sim/SimTokenServer.h>
#include <zimo/test/DialogDriver.h>
#include <zimo/test/ProviderRegistration.h>
#include <zimo/test/ProviderSuite.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace zimo::test {
namespace {

// The provider's vendor parameters (as an application passes them).
constexpr DWORD kParamDeviceSerial = 80;
constexpr DWORD kParamFallbackPin = 82;
constexpr char kPin[] = "804917";

// The process's device detector: its hidden window of the CSP's notice
// class, which the first CPAcquireContext made.
HWND FindDetectorWindow() {
  struct SSearch {
    HWND hFound = nullptr;
  } search;
  EnumWindows(
      [](HWND hWnd, LPARAM lParam) CALLBACK -> BOOL {
        DWORD dwPid = 0;
        GetWindowThreadProcessId(hWnd, &dwPid);
        wchar_t szClass[64] = {};
        GetClassNameW(hWnd, szClass, 64);
        if (dwPid == GetCurrentProcessId() && std::wstring(szClass).rfind(L"ATL:C15205B3.", 0) == 0) {
          reinterpret_cast<SSearch*>(lParam)->hFound = hWnd;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.hFound;
}

// Sends the record the platform sends for an arrival or removal of the
// vendor's HID interface.
void NotifyDetector(WPARAM wEvent, const std::string& strPath) {
  const HWND hWnd = FindDetectorWindow();
  if (hWnd == nullptr) return;
  std::vector<BYTE> bytes = HidInterfaceRecord(strPath);
  DWORD_PTR dwResult = 0;
  SendMessageTimeoutW(hWnd, WM_DEVICECHANGE, wEvent, reinterpret_cast<LPARAM>(bytes.data()), SMTO_BLOCK, 5000,
                      &dwResult);
}

using CUser = CDialogUser;

class CLoaderDialogsTest : public CProviderSuite<CLoaderDialogsTest> {
 protected:
  static void SetUpTestSuite() {
    KeepTokenShimsLoaded();
    CProviderSuite::SetUpTestSuite();
  }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CProviderSuite::SetUp());
    SetCursorPos(1200, 1000);
  }
  void TearDown() override {
    for (const auto& token : m_tokens) {
      s_pServer->RemoveToken(token.dwIndex);
      NotifyDetector(DBT_DEVICEREMOVECOMPLETE, token.strDevicePath);
    }
  }
  std::string AddToken(const char* pszTail) {
    zimo::sim::SSimTokenIdentity identity;
    identity.strSerial = "DL" + std::to_string(GetCurrentProcessId() % 10000) + pszTail;
    identity.strLabel = "Dialog token";
    const auto entry = s_pServer->AddToken(identity);
    EXPECT_TRUE(entry.has_value()) << "the simulated-token server refused the token";
    m_tokens.push_back(entry.value_or(zimo::sim::SSimTokenEntry{}));
    NotifyDetector(DBT_DEVICEARRIVAL, m_tokens.back().strDevicePath);
    return identity.strSerial;
  }
  static std::string DeviceSerialOf(HCRYPTPROV hProv) {
    char sz[64] = {};
    DWORD cb = sizeof(sz);
    if (!CryptGetProvParam(hProv, kParamDeviceSerial, reinterpret_cast<BYTE*>(sz), &cb, 0)) return {};
    return std::string(sz, strnlen(sz, cb));
  }
  // The serial numbers the provider lists, "SN1|SN2|".
  static std::string ListedSerials(HCRYPTPROV hEphemeral) {
    char sz[256] = {};
    DWORD cb = sizeof(sz);
    if (!CryptGetProvParam(hEphemeral, kParamDeviceSerial, reinterpret_cast<BYTE*>(sz), &cb, 0)) return "<error>";
    std::string s(sz, strnlen(sz, cb) == cb ? cb : cb - 1);
    for (char& ch : s) {
      if (ch == '\0') ch = '|';
    }
    return s;
  }
  static void DeleteContainer(const char* pszName) {
    HCRYPTPROV hDeleted = 0;
    EXPECT_TRUE(CryptAcquireContextA(&hDeleted, pszName, kProviderName, PROV_RSA_FULL, CRYPT_DELETEKEYSET))
        << std::hex << GetLastError();
  }

  std::vector<zimo::sim::SSimTokenEntry> m_tokens;
};

// Runs first: no fallback PIN is set in this process yet, so creating a
// container asks for the PIN in the PIN page.
TEST_F(CLoaderDialogsTest, ANewKeysetWithoutPinAsksForItInThePinPage) {
  const std::string strSerial = AddToken("P");
  CUser user([](HWND) {
    TypeText(kPin);
    PressKey(VK_RETURN);
  });
  HCRYPTPROV hProv = 0;
  const BOOL bOk = CryptAcquireContextA(&hProv, "dlg-pin-ctr", kProviderName, PROV_RSA_FULL, CRYPT_NEWKEYSET);
  const DWORD dwError = GetLastError();
  EXPECT_TRUE(user.SawDialog());
  ASSERT_TRUE(bOk) << std::hex << dwError;
  EXPECT_EQ(DeviceSerialOf(hProv), strSerial);
  EXPECT_TRUE(CryptReleaseContext(hProv, 0));
  DeleteContainer("dlg-pin-ctr");
}

TEST_F(CLoaderDialogsTest, ANewKeysetAmongTwoTokensGoesToTheOneChosenInTheDevicePage) {
  HCRYPTPROV hEphemeral = 0;
  ASSERT_TRUE(CryptAcquireContextA(&hEphemeral, nullptr, kProviderName, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  // The detector that the first acquisition started follows the platform's
  // records: the last test's token is gone, these two arrive.
  ASSERT_NE(FindDetectorWindow(), nullptr);
  const std::string strFirst = AddToken("A");
  const std::string strSecond = AddToken("B");
  EXPECT_TRUE(WaitFor([&] { return ListedSerials(hEphemeral) == strFirst + "|" + strSecond + "|"; }))
      << ListedSerials(hEphemeral);
  // The fallback PIN answers the PIN request: only the choice is asked.
  ASSERT_TRUE(CryptSetProvParam(hEphemeral, kParamFallbackPin, reinterpret_cast<const BYTE*>(kPin), 0));

  // A silent context shows nothing and fails.
  HCRYPTPROV hSilent = 0;
  EXPECT_FALSE(
      CryptAcquireContextA(&hSilent, "dlg-silent", kProviderName, PROV_RSA_FULL, CRYPT_NEWKEYSET | CRYPT_SILENT));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_SILENT_CONTEXT));
  EXPECT_EQ(FindOwnDialog(), nullptr);

  // Acquisitions after the first start no second detector.
  int nDetectors = 0;
  EnumWindows(
      [](HWND hWnd, LPARAM lParam) CALLBACK -> BOOL {
        DWORD dwPid = 0;
        GetWindowThreadProcessId(hWnd, &dwPid);
        wchar_t szClass[64] = {};
        GetClassNameW(hWnd, szClass, 64);
        if (dwPid == GetCurrentProcessId() && std::wstring(szClass).rfind(L"ATL:C15205B3.", 0) == 0) {
          ++*reinterpret_cast<int*>(lParam);
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&nDetectors));
  EXPECT_EQ(nDetectors, 1);

  CUser user(&ChooseSecondDevice);
  HCRYPTPROV hProv = 0;
  const BOOL bOk = CryptAcquireContextA(&hProv, "dlg-dev-ctr", kProviderName, PROV_RSA_FULL, CRYPT_NEWKEYSET);
  const DWORD dwError = GetLastError();
  EXPECT_TRUE(user.SawDialog());
  ASSERT_TRUE(bOk) << std::hex << dwError;
  EXPECT_EQ(DeviceSerialOf(hProv), strSecond);
  EXPECT_TRUE(CryptReleaseContext(hProv, 0));
  DeleteContainer("dlg-dev-ctr");
  EXPECT_TRUE(CryptReleaseContext(hEphemeral, 0));
}

// The library's dialog entry, as a process that shows the dialog for
// another calls it: the caller's block offers the serial numbers and
// receives the one chosen.
TEST_F(CLoaderDialogsTest, TheDialogEntryShowsTheDevicePageForTheCallersBlock) {
  HCRYPTPROV hEphemeral = 0;
  ASSERT_TRUE(CryptAcquireContextA(&hEphemeral, nullptr, kProviderName, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  wchar_t szSystem[MAX_PATH] = {};
  GetSystemDirectoryW(szSystem, MAX_PATH);
  const HMODULE hCsp = GetModuleHandleW((std::wstring(szSystem) + L"\\" + kCspFileName).c_str());
  ASSERT_NE(hCsp, nullptr);
  using PFN_DialogImpl = DWORD(WINAPI*)(DWORD, PopupDialogContext*);
  const auto pfnDialog = reinterpret_cast<PFN_DialogImpl>(GetProcAddress(hCsp, "DialogImpl"));
  ASSERT_NE(pfnDialog, nullptr);

  char szFirst[] = "DLGENTRY01";
  char szSecond[] = "DLGENTRY02";
  char* serials[] = {szFirst, szSecond};
  PopupDialogContext context{};
  context.dwDeviceCount = 2;
  context.ppszSerials = serials;
  CUser user(&ChooseSecondDevice);
  EXPECT_EQ(pfnDialog(1, &context), 0u);
  EXPECT_TRUE(user.SawDialog());
  EXPECT_EQ(context.pszChosenSerial, szSecond);
  EXPECT_TRUE(CryptReleaseContext(hEphemeral, 0));
}

}  // namespace
}  // namespace zimo::test
