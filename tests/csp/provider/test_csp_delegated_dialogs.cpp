// Dialogs shown for another module of the process, in real windows under
// Xvfb: this program plays a process whose CSP device object asks through
// the provider library (as the manager does): it holds the popup mutex for
// itself, loads the library from the system directory, which then starts
// in its dialog-only mode, calls its dialog entry with a block of its own
// and reads the PIN or the chosen token back. A driver thread acts as the
// user with real input (SendInput). Whatever ends the dialog, the mutex is
// gone and the library unloaded afterwards.
#include "../device/DeviceHandleBed.h"

#include <dbt.h>
#include <zimo/test/DialogDriver.h>
#include <zimo/test/ProviderRegistration.h>
#include <zimo/test/ProviderSuite.h>

#include <functional>
#include <thread>

namespace zimo::test {
namespace {

constexpr HRESULT kCancelled = static_cast<HRESULT>(0x8010006E);
constexpr HRESULT kRemoved = static_cast<HRESULT>(0x80100069);
constexpr HRESULT kModuleNotFound = static_cast<HRESULT>(0x8007007E);
// The dialog's time-out timer.
constexpr UINT_PTR kTimeoutTimer = 103;

// The record the platform sends to the dialog when a token's HID
// interface goes.
void SendRemoval(HWND hWnd, const std::string& strPath) {
  std::vector<BYTE> bytes = HidInterfaceRecord(strPath);
  DWORD_PTR dwResult = 0;
  SendMessageTimeoutW(hWnd, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, reinterpret_cast<LPARAM>(bytes.data()),
                      SMTO_BLOCK, 5000, &dwResult);
}

std::wstring SystemCspPath() {
  wchar_t szSystem[MAX_PATH] = {};
  GetSystemDirectoryW(szSystem, MAX_PATH);
  return std::wstring(szSystem) + L"\\" + kCspFileName;
}

// What the user saw while the dialog was open.
struct SSeen {
  bool bDialog = false;
  bool bMutexHeld = false;
  bool bLibraryLoaded = false;
};

// One user action on a thread of its own while the test's thread sits in
// the modal dialog of the library.
class CUser {
 public:
  explicit CUser(std::function<void(HWND)> act)
      : m_thread([this, act] {
          HWND hWnd = WaitForDialog();
          m_seen.bDialog = hWnd != nullptr;
          m_seen.bMutexHeld = IsPopupMutexPresent(GetCurrentProcessId()) != FALSE;
          m_seen.bLibraryLoaded = GetModuleHandleW(SystemCspPath().c_str()) != nullptr;
          if (hWnd != nullptr) act(hWnd);
        }) {}
  ~CUser() {
    if (m_thread.joinable()) m_thread.join();
  }
  SSeen Seen() {
    if (m_thread.joinable()) m_thread.join();
    return m_seen;
  }

 private:
  SSeen m_seen;
  std::thread m_thread;
};

class CDelegatedDialogsTest : public CProviderSuite<CDelegatedDialogsTest> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CProviderSuite::SetUp());
    // The library must come fresh from the system directory.
    ASSERT_EQ(GetModuleHandleW(SystemCspPath().c_str()), nullptr);
    ASSERT_EQ(ResetConfiguration(), S_OK);
    InitializeConfiguration(nullptr);
    // This process asks through the library, not through a callback.
    GlobalConfiguration.identity.dwDelegated = 1;
    SetTestTick(1000000);
    SetCursorPos(1200, 1000);
  }
  void TearDown() override {
    CDeviceHandle::UnloadAllDevices();
    for (const auto& token : m_tokens) s_pServer->RemoveToken(token.dwIndex);
    // Released on every path.
    EXPECT_FALSE(IsPopupMutexPresent(GetCurrentProcessId()));
    EXPECT_EQ(GetModuleHandleW(SystemCspPath().c_str()), nullptr);
  }

  CDeviceHandle* LoadToken(zimo::sim::SSimTokenEntry* pEntry = nullptr) {
    m_tokens.push_back(s_pServer->AddToken(BedIdentity()).value_or(zimo::sim::SSimTokenEntry{}));
    if (pEntry != nullptr) *pEntry = m_tokens.back();
    CDeviceHandle* pDevice = nullptr;
    EXPECT_EQ(CDeviceHandle::AddDevice(m_tokens.back().strDevicePath.c_str(), &pDevice), S_OK);
    return pDevice;
  }
  static HRESULT Verify(CDeviceHandle* pDevice) {
    CGlobalMutexLock lock;
    return pDevice->VerifyDeviceIdentity(1, TRUE, TRUE, TRUE, FALSE, FALSE);
  }

  std::vector<zimo::sim::SSimTokenEntry> m_tokens;
};

TEST_F(CDelegatedDialogsTest, ThePinTypedIntoTheLibrarysDialogReachesTheToken) {
  CDeviceHandle* pDevice = LoadToken();
  ASSERT_NE(pDevice, nullptr);
  CUser user([](HWND) {
    PressKey(VK_RETURN);  // OK is disabled below six characters
    TypeText(kUserPin);
    PressKey(VK_RETURN);
  });
  EXPECT_EQ(Verify(pDevice), S_OK);
  const SSeen seen = user.Seen();
  EXPECT_TRUE(seen.bDialog);
  EXPECT_TRUE(seen.bMutexHeld);
  EXPECT_TRUE(seen.bLibraryLoaded);
  EXPECT_TRUE(pDevice->HasCachedPIN());
}

// Every other way the dialog ends: the block receives no PIN, the caller
// gets the dialog's result.
TEST_F(CDelegatedDialogsTest, CancelTimeOutAndRemovalEachEndTheDialogWithTheirResult) {
  struct SCase {
    const char* pszName;
    std::function<void(HWND, const std::string&)> act;
    HRESULT hExpected;
  };
  const SCase cases[] = {
      {"Cancel", [](HWND hWnd, const std::string&) {
         TypeText("12");
         ClickCancel(hWnd);
       },
       kCancelled},
      // The library's own time-out (two minutes) fires.
      {"time-out", [](HWND hWnd, const std::string&) { PostMessageW(hWnd, WM_TIMER, kTimeoutTimer, 0); },
       kCancelled},
      // The library loaded no token itself: the removal is matched against
      // the block's token.
      {"removal", [this](HWND hWnd, const std::string& strPath) {
         s_pServer->RemoveToken(m_tokens.back().dwIndex);
         SendRemoval(hWnd, strPath);
       },
       kRemoved},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    zimo::sim::SSimTokenEntry entry;
    CDeviceHandle* pDevice = LoadToken(&entry);
    ASSERT_NE(pDevice, nullptr);
    CUser user([&](HWND hWnd) { c.act(hWnd, entry.strDevicePath); });
    EXPECT_EQ(Verify(pDevice), c.hExpected);
    EXPECT_TRUE(user.Seen().bDialog);
    EXPECT_FALSE(pDevice->HasCachedPIN());
    EXPECT_FALSE(IsPopupMutexPresent(GetCurrentProcessId()));
    EXPECT_EQ(GetModuleHandleW(SystemCspPath().c_str()), nullptr);
    CDeviceHandle::UnloadAllDevices();
    zimo::test::AdvanceTestTick(60000);  // past the cancel hold-off
  }
}

TEST_F(CDelegatedDialogsTest, TheTokenChosenInTheLibrarysDevicePageComesBack) {
  CDeviceHandle* pFirst = LoadToken();
  CDeviceHandle* pSecond = LoadToken();
  ASSERT_NE(pFirst, nullptr);
  ASSERT_NE(pSecond, nullptr);
  CUser user(&ChooseSecondDevice);
  CDeviceHandle* pChosen = nullptr;
  {
    CGlobalMutexLock lock;
    EXPECT_EQ(CDeviceHandle::AcquireActiveDevice(&pChosen, nullptr), S_OK);
  }
  const SSeen seen = user.Seen();
  EXPECT_TRUE(seen.bDialog);
  EXPECT_TRUE(seen.bMutexHeld);
  EXPECT_EQ(pChosen, pSecond);
}

// No library under the configured name: the folded "module not found",
// and no mutex left behind.
TEST_F(CDelegatedDialogsTest, AMissingLibraryFailsAndLeavesNoMutex) {
  CDeviceHandle* pDevice = LoadToken();
  ASSERT_NE(pDevice, nullptr);
  std::wcscpy(GlobalConfiguration.identity.wszModuleName, L"VemoCSP.Missing.dll");
  PopupDialogContext context{};
  EXPECT_EQ(CDeviceHandle::PopupDelegatedDialog(CSP_DIALOG_INPUT_PIN, &context), kModuleNotFound);
  EXPECT_EQ(FindOwnDialog(), nullptr);
}

}  // namespace
}  // namespace zimo::test
