// The pages the shipped switches leave without a road in: the rename page
// and the two administrator-PIN pages. The switches are compiled into the
// manager, so this program hosts the manager's own window (the same class,
// pages and working thread, with the manager's resources linked in) and
// turns the switches on in its own configuration record; the pages are
// then driven with real key presses and clicks on simulated tokens, and
// what they did is read back from the tokens. Also the manager's check box,
// which no page of the shipped manager uses, on a toolkit page of its own.
#include <windows.h>

#include <zimo/CSPConfiguration.h>
#include <zimo/CSPDeviceLock.h>
#include <zimo/CSPUtil.h>
#include <zimo/manager/app/MainDlg.h>
#include <zimo/manager/app/ManagerControls.h>
#include <zimo/manager/app/ManagerIds.h>
#include <zimo/manager/app/ManagerPages.h>
#include <zimo/manager/devices/ManagerDevices.h>
#include <zimo/test/TokenServerSuite.h>
#include <zimo/ui/UiWindow.h>

#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "../../ui/DemoHost.h"
#include "ManagerPageKit.h"

namespace zimo::test {
namespace {

using zimo::manager::CMainDlg;

// The manager's window on a thread of its own, as the manager's process
// runs it, with the tokens loaded first and unloaded after.
class CHostedManager {
 public:
  ~CHostedManager() { Stop(); }

  bool Start() {
    CManagerDevices::LoadAllDevices(TRUE);
    m_hInstanceEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    m_thread = std::thread([this] {
      auto pDlg = std::make_unique<CMainDlg>(GetModuleHandleW(nullptr), m_hInstanceEvent, nullptr);
      m_pDlg = pDlg.get();
      pDlg->Run();
      pDlg->WorkerEnded(INFINITE);
      m_pDlg = nullptr;
    });
    return WaitUntil([this] { return m_pDlg != nullptr && CountManagerWindows(GetCurrentProcessId(), &m_hWnd) == 1; },
                     30000);
  }

  void Stop() {
    if (!m_thread.joinable()) return;
    if (m_hWnd != nullptr) PostMessageW(m_hWnd, WM_COMMAND, MGR_CMD_CONFIRM_EXIT, 0);
    m_thread.join();
    m_hWnd = nullptr;
    CManagerDevices::UnloadAllDevices(TRUE);
    CloseHandle(m_hInstanceEvent);
  }

  // Opens the window as the tray's "Open" does.
  HWND Open() {
    PostMessageW(m_hWnd, WM_COMMAND, MGR_CMD_OPEN_MANAGER, 0);
    if (!WaitShown(m_hWnd)) return nullptr;
    SetForegroundWindow(m_hWnd);
    Sleep(500);
    return m_hWnd;
  }

  // Shows a page for a token the way the main page's links do: the token's
  // row read under the device lock, handed with the toolkit's show message.
  // Shows a page with a row read before (from a thread of the caller's: the
  // show waits for the page).
  void ShowPageWith(UINT nPage, const SManagerDeviceRow* pRow) {
    m_pDlg->SendPrivMsg(nPage, PRIVMSG_SHOW, 1, reinterpret_cast<LPARAM>(pRow));
  }

  bool ShowPageFor(UINT nPage, const std::string& strSerial) {
    SManagerDeviceRow row;
    if (!CManagerDevices::QueryDevice(strSerial.c_str(), &row)) return false;
    m_pDlg->SendPrivMsg(nPage, PRIVMSG_SHOW, 1, reinterpret_cast<LPARAM>(&row));
    Sleep(1000);
    return true;
  }

 private:
  std::thread m_thread;
  CMainDlg* volatile m_pDlg = nullptr;
  HANDLE m_hInstanceEvent = nullptr;
  HWND m_hWnd = nullptr;
};

class CSwitchedPagesTest : public CTokenServerSuite<CSwitchedPagesTest> {
 protected:
  static void SetUpTestSuite() {
    KeepTokenShimsLoaded();
    CTokenServerSuite::SetUpTestSuite();
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CTokenServerSuite::SetUp());
    ASSERT_EQ(GetUserDefaultUILanguage(), RunLanguage().wUiLanguage) << "the run's locale did not reach the program";
    // The manager's own configuration, then this build's switches: the
    // token's name as a rename link with a 16-character limit, and the
    // reset link.
    ResetConfiguration();
    ReadModuleVersion(GetModuleHandleW(nullptr), GlobalConfiguration.device.wszModuleVersion);
    InitializeConfiguration(nullptr, nullptr);
    GlobalConfiguration.identity.dwDelegated = 1;
    GlobalConfiguration.features.dwNameLink = 1;
    GlobalConfiguration.features.dwMaxTokenNameLength = 16;
    GlobalConfiguration.pinPolicy.dwResetLink = 1;
  }
  void TearDown() override {
    m_manager.Stop();
    for (const auto& token : m_tokens) s_pServer->RemoveToken(token.dwIndex);
    m_tokens.clear();
  }

  // The token's user PIN locked (its PIN kept), the manager started and its
  // unlock page shown for the token. No row link leads there (a token
  // without the unlock byte has no unlock link): the page is shown as the
  // links show pages.
  void ShowUnlockPageOfLockedToken(const zimo::sim::SSimTokenEntry& token, HWND* phWnd) {
    zimo::sim::SSimPinSetting blocked;
    blocked.strPin = "Kept1234";
    blocked.byTriesLeft = 0;
    ASSERT_TRUE(s_pServer->SetPin(token.dwIndex, blocked));
    ASSERT_TRUE(m_manager.Start());
    *phWnd = m_manager.Open();
    ASSERT_NE(*phWnd, nullptr);
    ASSERT_TRUE(m_manager.ShowPageFor(MGR_PAGE_UNLOCK_PIN, token.identity.strSerial));
  }
  zimo::sim::SSimTokenEntry AddToken(const zimo::sim::SSimTokenIdentity& identity) {
    auto entry = s_pServer->AddToken(identity);
    EXPECT_TRUE(entry.has_value());
    m_tokens.push_back(entry.value_or(zimo::sim::SSimTokenEntry{}));
    return m_tokens.back();
  }
  std::optional<zimo::sim::SSimTokenStatus> Status(const zimo::sim::SSimTokenEntry& token) {
    return s_pServer->GetTokenStatus(token.dwIndex);
  }

  std::vector<zimo::sim::SSimTokenEntry> m_tokens;
  CHostedManager m_manager;
  CGdiplusSession m_gdiplus;
};

std::string TokenLabel(const std::string& strPath) {
  IDeviceOperator* pDev = nullptr;
  if (OpenDevice(2, strPath.c_str(), 0, &pDev) != ZI_ERR_OK) return "?";
  char szName[64] = {};
  unsigned nName = sizeof(szName) - 1;
  const bool bOk = GetTokenName(pDev, szName, &nName) == ZI_ERR_OK;
  CloseDevice(&pDev);
  return bOk ? std::string(szName, strnlen(szName, nName)) : "?";
}

int ContainerCount(const std::string& strPath) {
  IDeviceOperator* pDev = nullptr;
  if (OpenDevice(2, strPath.c_str(), 0, &pDev) != ZI_ERR_OK) return -1;
  // The size query reads the token; the listing comes from what it read.
  unsigned nNames = 0;
  int n = -1;
  if (EnumContainer(pDev, nullptr, &nNames) == ZI_ERR_OK) {
    std::vector<char> names(nNames + 1, '\0');
    if (nNames == 0 || EnumContainer(pDev, names.data(), &nNames) == ZI_ERR_OK) {
      n = 0;
      for (size_t i = 0; i < nNames && names[i] != '\0'; i += std::strlen(&names[i]) + 1) ++n;
    }
  }
  CloseDevice(&pDev);
  return n;
}

// The first row's name link, 24 pixels into the row that starts 65 down.
constexpr int kNameX = 2 + 80 + 30;
constexpr int kNameY = 65 + 24 + 10;

// The rename switch makes the token's name a link; it opens the rename
// page, whose new name the token keeps and the main page shows.
TEST_F(CSwitchedPagesTest, RenameChangesTheTokensName) {
  auto identity = Identity(kSm2Family, "MGRSWITCH01", 0);
  identity.strLabel = "Vemo Key";
  const auto token = AddToken(identity);
  ASSERT_TRUE(m_manager.Start());
  HWND hWnd = m_manager.Open();
  ASSERT_NE(hWnd, nullptr);
  ExpectManagerLooksLike(hWnd, "manager_switched_main");

  ClickIn(hWnd, kNameX, kNameY);
  Sleep(1000);
  ExpectManagerLooksLike(hWnd, "manager_rename_empty");
  // A name that starts with a space keeps OK disabled: Enter does nothing.
  // (Typed letters come out in small letters: no Shift is pressed.)
  TypeText(" ");
  PressKey(VK_RETURN);
  Sleep(800);
  EXPECT_EQ(TokenLabel(token.strDevicePath), "Vemo Key");
  PressKey(VK_BACK);
  TypeText("LAB KEY 7");
  Sleep(300);
  ExpectManagerLooksLike(hWnd, "manager_rename_typed");
  PressKey(VK_RETURN);
  // The reload that the change announces rebuilds the row with the name,
  // fading it in behind the result's message, which stays only three
  // seconds: looked for from the press on, as after the unlock, before the
  // token is asked (reading its label waits for the device the reload reads).
  ExpectManagerLooksLike(hWnd, "manager_rename_done", kPageBoundMs);
  EXPECT_TRUE(WaitUntil([&] { return TokenLabel(token.strDevicePath) == "lab key 7"; }, 30000));
}

// The unlock page in its entry form: too short a PIN keeps OK disabled, a
// wrong administrator PIN is said so, the right one gives the locked user
// PIN its tries back (the PIN itself stays).
TEST_F(CSwitchedPagesTest, UnlockPageUnlocksWithTheAdministratorPin) {
  const auto token = AddToken(Identity(kSm2Family, "MGRSWITCH11", 0));
  HWND hWnd = nullptr;
  ASSERT_NO_FATAL_FAILURE(ShowUnlockPageOfLockedToken(token, &hWnd));
  ExpectManagerLooksLike(hWnd, "manager_unlock_pin_empty");

  TypeText("88888");
  PressKey(VK_RETURN);
  Sleep(800);
  EXPECT_EQ(Status(token)->pins[zimo::sim::kSimPinAdmin].byTriesLeft, 10);
  TypeText("8");
  PressKey(VK_RETURN);
  ASSERT_TRUE(WaitUntil([&] { return Status(token)->pins[zimo::sim::kSimPinAdmin].byTriesLeft == 9; }, 30000));
  Sleep(1500);
  ExpectManagerLooksLike(hWnd, "manager_unlock_pin_wrong");

  TypeText(kTokenAdminPin);
  PressKey(VK_RETURN);
  // The result's message stays only three seconds after it has faded in,
  // and the token's row fades in again behind it after the reload: looked
  // for from the press on, before the token is asked (the device library's
  // check waits for the device the manager's reload reads).
  ExpectManagerLooksLike(hWnd, "manager_unlock_pin_done", kPageBoundMs);
  EXPECT_TRUE(WaitUntil([&] { return Status(token)->pins[zimo::sim::kSimPinUser].byTriesLeft == 10; }, 30000));
  EXPECT_EQ(Status(token)->pins[zimo::sim::kSimPinAdmin].byTriesLeft, 10);
  EXPECT_TRUE(TokenTakesPin(token.strDevicePath, "Kept1234"));
}

// With the fill switch on, the unlock page fills in the token's
// administrator PIN while it is still the default one: OK alone gives a
// fresh token's locked user PIN its tries back.
TEST_F(CSwitchedPagesTest, UnlockPageFilledInWithTheDefaultPinUnlocks) {
  GlobalConfiguration.pinPolicy.dwFillDefaultPin = 1;
  const auto token = AddToken(Identity(kSm2Family, "MGRSWITCH12", 0));
  HWND hWnd = nullptr;
  ASSERT_NO_FATAL_FAILURE(ShowUnlockPageOfLockedToken(token, &hWnd));
  PressKey(VK_RETURN);
  EXPECT_TRUE(WaitUntil([&] { return Status(token)->pins[zimo::sim::kSimPinUser].byTriesLeft == 10; }, 30000));
  EXPECT_EQ(Status(token)->pins[zimo::sim::kSimPinAdmin].byTriesLeft, 10);
}

// The fill goes by the token's row, which the working thread read under the
// device lock: showing the page does not make the window wait for the lock
// while another process holds it (a long key generation, say), and the PIN
// it fills in still unlocks the token.
TEST_F(CSwitchedPagesTest, TheDefaultPinFillLeavesTheWindowAnsweringWhileTheLockIsHeld) {
  GlobalConfiguration.pinPolicy.dwFillDefaultPin = 1;
  const auto token = AddToken(Identity(kSm2Family, "MGRSWITCH13", 0));
  zimo::sim::SSimPinSetting blocked;
  blocked.strPin = "Kept1234";
  blocked.byTriesLeft = 0;
  ASSERT_TRUE(s_pServer->SetPin(token.dwIndex, blocked));
  ASSERT_TRUE(m_manager.Start());
  const HWND hWnd = m_manager.Open();
  ASSERT_NE(hWnd, nullptr);
  SManagerDeviceRow row;
  ASSERT_TRUE(CManagerDevices::QueryDevice(token.identity.strSerial.c_str(), &row));
  std::thread shower;
  {
    // This thread holds it: the window's thread is another one.
    const CGlobalMutexLock lock;
    ASSERT_TRUE(lock.IsHeld());
    shower = std::thread([&] { m_manager.ShowPageWith(MGR_PAGE_UNLOCK_PIN, &row); });
    Sleep(500);
    DWORD_PTR dwResult = 0;
    EXPECT_NE(SendMessageTimeoutW(hWnd, WM_NULL, 0, 0, SMTO_BLOCK, 10000, &dwResult), 0)
        << "the window waits for the device lock";
  }
  // Joined once the lock is given back: a window that waited for it shows
  // the page only then.
  shower.join();
  Sleep(1500);
  SetForegroundWindow(hWnd);
  PressKey(VK_RETURN);
  EXPECT_TRUE(WaitUntil([&] { return Status(token)->pins[zimo::sim::kSimPinUser].byTriesLeft == 10; }, 30000));
}

// The reset page: a wrong administrator PIN shows the tries left; the
// right one empties the token and gives the user PIN its default back.
TEST_F(CSwitchedPagesTest, ResetPageResetsWithTheAdministratorPin) {
  const auto token = AddToken(Identity(kRsaFamily, "MGRSWITCH21", 0));
  ASSERT_EQ(ProvisionToken(token.strDevicePath, {{"reset-me", ZI_KEY_SIGNATURE, ZI_ALG_RSA2048, "Reset Holder"}})
                .size(),
            1u);
  zimo::sim::SSimPinSetting changed;
  changed.strPin = kChangedUserPin;
  ASSERT_TRUE(s_pServer->SetPin(token.dwIndex, changed));
  ASSERT_EQ(ContainerCount(token.strDevicePath), 1);
  ASSERT_TRUE(m_manager.Start());
  HWND hWnd = m_manager.Open();
  ASSERT_NE(hWnd, nullptr);
  ASSERT_TRUE(m_manager.ShowPageFor(MGR_PAGE_RESET, token.identity.strSerial));
  ExpectManagerLooksLike(hWnd, "manager_reset_empty");

  TypeText("12345678");
  PressKey(VK_RETURN);
  ASSERT_TRUE(WaitUntil([&] { return Status(token)->pins[zimo::sim::kSimPinAdmin].byTriesLeft == 9; }, 30000));
  Sleep(1500);
  ExpectManagerLooksLike(hWnd, "manager_reset_wrong");

  TypeText(kTokenAdminPin);
  PressKey(VK_RETURN);
  // As after the unlock: the result's message, looked for from the press on.
  ExpectManagerLooksLike(hWnd, "manager_reset_done", kPageBoundMs);
  EXPECT_TRUE(WaitUntil([&] { return ContainerCount(token.strDevicePath) == 0; }, 30000));
  EXPECT_TRUE(TokenTakesPin(token.strDevicePath, kTokenPin));
}

// The check box: a real click turns the tick over and tells the page; a
// disabled one keeps its state.
TEST(ManagerCheckBox, ClickTurnsTheTickOver) {
  SetCursorPos(1000, 900);
  CGdiplusSession gdiplus;
  CDemoHost host;
  constexpr int kX = 40;
  constexpr int kY = 40;
  ASSERT_TRUE(host.Open(kX, kY, 260, 110));
  zimo::manager::CCheckBoxCtrl* boxes[3] = {};
  const wchar_t* captions[3] = {L"Remember this device", L"Checked", L"Disabled"};
  for (int i = 0; i < 3; ++i) {
    boxes[i] = new zimo::manager::CCheckBoxCtrl(host.page, 301 + i, 16, 12 + i * 30, 220, 24, host.m_hRefDC);
    host.page->AddControl(boxes[i], nullptr);
    boxes[i]->SetText(captions[i]);
  }
  boxes[1]->SetCheck(TRUE);
  boxes[2]->SetCheck(TRUE);
  boxes[2]->Enable(FALSE);
  host.Show();
  SetForegroundWindow(host.Handle());
  zimo::ui::PumpMessagesUntil([] { return false; }, 800);
  ExpectWindowLooksLike(host.Handle(), "check_box.png", ZIMO_MGR_PICTURE_REF_DIR, ZIMO_MGR_PICTURE_OUT_DIR);

  for (int i : {0, 1, 2}) {
    ClickAt(kX + 16 + 6, kY + 12 + i * 30 + 12);
    zimo::ui::PumpMessagesUntil([] { return false; }, 300);
  }
  SetCursorPos(1000, 900);
  zimo::ui::PumpMessagesUntil([] { return false; }, 800);
  EXPECT_TRUE(boxes[0]->GetCheck());
  EXPECT_FALSE(boxes[1]->GetCheck());
  EXPECT_TRUE(boxes[2]->GetCheck());
  const auto notes = host.page->Notifications();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].wParam, static_cast<WPARAM>(MAKELONG(301, 0)));
  EXPECT_EQ(notes[1].wParam, static_cast<WPARAM>(MAKELONG(302, 0)));
  ExpectWindowLooksLike(host.Handle(), "check_box_clicked.png", ZIMO_MGR_PICTURE_REF_DIR, ZIMO_MGR_PICTURE_OUT_DIR);
}

}  // namespace
}  // namespace zimo::test
