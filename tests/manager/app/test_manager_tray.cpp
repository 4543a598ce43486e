// The tray manager's icon, menu and balloons as a user meets them under
// Xvfb: the pointer moved and the buttons pressed by xdotool (real X input,
// through Wine's X11 driver), Wine's own tray window (the X display has no
// tray of its own) and its balloons photographed and compared with the
// references beside this file.
//
// Two things made earlier balloon pictures differ between runs, both
// Wine's:
// - Wine shows a balloon 2 s after the icon's record changed, in a new
//   tooltip window each time (the previous one destroyed), and paints it
//   after showing it. A balloon is taken only once a window other than the
//   previous balloon's is visible and two captures of it 300 ms apart are
//   equal; taken earlier, the picture was the previous balloon or a
//   half-painted one.
// - For a warning or error balloon Wine 8's tray hands the record's icon
//   flags to the tooltip as its title icon, and the tooltip takes any value
//   above 3 for an icon handle: with the large-icon flag (0x20, which the
//   manager sets from Windows Vista on, as Windows expects) the flags 0x22
//   and 0x23 name whatever object sits in that slot of Wine's handle table
//   (Wine's logo in one run, nothing in another). The balloon pictures are
//   therefore taken with the manager told it runs on Windows XP, whose
//   record carries the plain warning, error and information flags; the
//   texts, titles, kinds and serial numbers are the same on both roads.
#include <windows.h>
#include <shellapi.h>
#include <zimo/CSPConfiguration.h>
#include <zimo/CSPDeviceLock.h>
#include <zimo/test/DialogDriver.h>

#include <cwchar>
#include <string>

#include "ManagerTestKit.h"

namespace zimo::test {
namespace {

using zimo::sim::SSimTokenIdentity;

constexpr char kPictureRefDir[] = ZIMO_MGR_PICTURE_REF_DIR;
constexpr char kPictureOutDir[] = ZIMO_MGR_PICTURE_OUT_DIR;

// ---------------------------------------------------------------- X input

// Runs xdotool with these arguments. Wine starts a host program without a
// process handle, so the caller waits for the effect, never for the tool.
void Xdotool(const std::wstring& strArgs) {
  std::wstring strCommand = L"Z:\\usr\\bin\\xdotool " + strArgs;
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, strCommand.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      << "xdotool did not start: " << GetLastError();
  if (pi.hProcess != nullptr) CloseHandle(pi.hProcess);
  if (pi.hThread != nullptr) CloseHandle(pi.hThread);
}

void ClickScreen(int x, int y, int nButton) {
  Xdotool(L"mousemove --sync " + std::to_wstring(x) + L" " + std::to_wstring(y) + L" click " +
          std::to_wstring(nButton));
}

// ---------------------------------------------------------------- Wine's tray

// Wine's X11 driver draws the tray itself when the X display has none: a
// small captioned window at the top left with one child window per icon.
HWND TrayWindow() { return FindWindowW(L"__winex11_standalone_tray", nullptr); }

// Every visible top-level window with its class and rectangle, for a
// failure message.
BOOL CALLBACK DescribeProc(HWND hWnd, LPARAM lParam) {
  if (!IsWindowVisible(hWnd)) return TRUE;
  wchar_t szClass[64] = {};
  GetClassNameW(hWnd, szClass, 64);
  RECT rc{};
  GetWindowRect(hWnd, &rc);
  std::string& str = *reinterpret_cast<std::string*>(lParam);
  for (const wchar_t* p = szClass; *p; ++p) str += static_cast<char>(*p);
  str += " (" + std::to_string(rc.left) + "," + std::to_string(rc.top) + ")-(" + std::to_string(rc.right) + "," +
         std::to_string(rc.bottom) + ")\n";
  return TRUE;
}
std::string DescribeWindows() {
  std::string str;
  EnumWindows(&DescribeProc, reinterpret_cast<LPARAM>(&str));
  return str;
}

// The window Wine's tray draws one icon in (the manager's is the only one).
HWND TrayIconWindow() {
  const HWND hTray = TrayWindow();
  return hTray != nullptr ? FindWindowExW(hTray, nullptr, L"__winex11_tray_icon", nullptr) : nullptr;
}

// Whether the tray holds the icon of that window: a modification that
// changes nothing succeeds exactly for a listed icon.
bool IconListed(HWND hOwner) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof(nid);
  nid.hWnd = hOwner;
  nid.uID = 0;
  return Shell_NotifyIconW(NIM_MODIFY, &nid) != FALSE;
}

struct SFoundWindows {
  const wchar_t* pszClass;
  DWORD dwStyle;  // style bits the window must have
  HWND hExcept;
  HWND hFound;
};

BOOL CALLBACK FindVisibleProc(HWND hWnd, LPARAM lParam) {
  auto* p = reinterpret_cast<SFoundWindows*>(lParam);
  wchar_t szClass[64] = {};
  GetClassNameW(hWnd, szClass, 64);
  if (hWnd != p->hExcept && IsWindowVisible(hWnd) && _wcsicmp(szClass, p->pszClass) == 0 &&
      (static_cast<DWORD>(GetWindowLongW(hWnd, GWL_STYLE)) & p->dwStyle) == p->dwStyle) {
    p->hFound = hWnd;
    return FALSE;
  }
  return TRUE;
}

// A visible top-level window of that class with those style bits, other
// than hExcept.
HWND FindVisible(const wchar_t* pszClass, DWORD dwStyle = 0, HWND hExcept = nullptr) {
  SFoundWindows found{pszClass, dwStyle, hExcept, nullptr};
  EnumWindows(&FindVisibleProc, reinterpret_cast<LPARAM>(&found));
  return found.hFound;
}

// The balloon on screen (a tooltip window with the balloon style), or null.
HWND VisibleBalloon() { return FindVisible(L"tooltips_class32", 0x40 /* TTS_BALLOON */); }

// The menu windows Wine shows (popups of class "#32768"), counted.
BOOL CALLBACK CountMenusProc(HWND hWnd, LPARAM lParam) {
  wchar_t szClass[16] = {};
  GetClassNameW(hWnd, szClass, 16);
  if (IsWindowVisible(hWnd) && std::wcscmp(szClass, L"#32768") == 0) ++*reinterpret_cast<int*>(lParam);
  return TRUE;
}
int VisibleMenus() {
  int n = 0;
  EnumWindows(&CountMenusProc, reinterpret_cast<LPARAM>(&n));
  return n;
}

// ---------------------------------------------------------------- pictures

void ExpectPicture(const RECT& rc, const char* pszName) {
  const SPixels captured = CaptureSettled(rc);
  ASSERT_FALSE(captured.argb.empty()) << pszName << ": the picture never settled";
  CreateDirectoryW(HostPath(kPictureOutDir, nullptr).c_str(), nullptr);
  ASSERT_TRUE(SavePng(captured, HostPath(kPictureOutDir, pszName)));
  SPixels reference;
  ASSERT_TRUE(LoadPng(HostPath(kPictureRefDir, pszName), &reference))
      << "no reference picture " << pszName << "; the capture is in " << kPictureOutDir;
  ASSERT_EQ(reference.w, captured.w) << pszName;
  ASSERT_EQ(reference.h, captured.h) << pszName;
  const size_t nDiff = CountDifferences(captured, reference);
  EXPECT_LE(nDiff, captured.argb.size() / 200) << pszName << ": " << nDiff << " pixels differ";
}

void ExpectWindowPicture(HWND hWnd, const char* pszName) {
  RECT rc{};
  ASSERT_TRUE(GetWindowRect(hWnd, &rc)) << pszName;
  ExpectPicture(rc, pszName);
}

// ---------------------------------------------------------------- the fixture

class CManagerTrayTest : public CManagerFixture {
 protected:
  static void SetUpTestSuite() {
    CManagerFixture::SetUpTestSuite();
    Gdiplus::GdiplusStartupInput input;
    Gdiplus::GdiplusStartup(&s_uGdiplus, &input, nullptr);
  }
  static void TearDownTestSuite() {
    CManagerFixture::TearDownTestSuite();
    Gdiplus::GdiplusShutdown(s_uGdiplus);
  }
  void TearDown() override {
    CloseMenus();
    CManagerFixture::TearDown();
  }

  // An SM2 token (or RSA-2048 with bRsa); with a certificate valid for
  // lDaysValid days unless 0; its user PIN marked as changed unless
  // bDefaultPin.
  zimo::sim::SSimTokenEntry AddTrayToken(const std::string& strSerial, long lDaysValid, bool bDefaultPin,
                                         bool bRsa = false) {
    SSimTokenIdentity identity;
    identity.byAlgFamily = bRsa ? kRsaFamily : kSm2Family;
    identity.strSerial = strSerial;
    const auto entry = AddToken(identity);
    if (entry.strDevicePath.empty()) return entry;
    if (lDaysValid != 0) {
      SCertPlan plan{"tray-sign", ZI_KEY_SIGNATURE, bRsa ? ZI_ALG_RSA2048 : ZI_ALG_SM2, "Tray " + strSerial,
                     lDaysValid};
      EXPECT_EQ(ProvisionToken(entry.strDevicePath, {plan}, 3000 + static_cast<long>(m_tokens.size()) * 10).size(),
                1u);
    }
    if (!bDefaultPin) {
      zimo::sim::SSimPinSetting setting;
      setting.byDefault = 0;
      EXPECT_TRUE(s_pServer->SetPin(entry.dwIndex, setting));
    }
    return entry;
  }

  // Starts the manager and waits until its window's thread waits for input:
  // its start-up (the tray icon, then the first balloon's token queries
  // under the device lock) has ended by then. An answer to a sent message
  // would not do: the thread answers those inside its call that adds the
  // icon, before the queries.
  void StartManager(const std::wstring& strArgs = L"-autorun") {
    ASSERT_TRUE(m_manager.Start(strArgs));
    ASSERT_EQ(WaitForInputIdle(m_manager.Process(), 60000), 0u);
  }

  // What the platform would send for the token's interface.
  void AnnounceDevice(const zimo::sim::SSimTokenEntry& token, WPARAM wEvent) {
    std::vector<BYTE> record = HidInterfaceRecord(token.strDevicePath);
    DWORD_PTR dwResult = 0;
    SendMessageTimeoutW(m_manager.Window(), WM_DEVICECHANGE, wEvent, reinterpret_cast<LPARAM>(record.data()),
                        SMTO_BLOCK, 10000, &dwResult);
  }

  void SendNotice(DWORD dwCode, const std::string& strSerial) {
    COPYDATASTRUCT cds{dwCode, static_cast<DWORD>(strSerial.size()), const_cast<char*>(strSerial.data())};
    DWORD_PTR dwResult = 0;
    SendMessageTimeoutW(m_manager.Window(), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_BLOCK, 10000,
                        &dwResult);
  }

  // The balloon that replaces hPrevious (null: any), fully drawn; null when
  // none came within the bound.
  static HWND WaitForNewBalloon(HWND hPrevious, DWORD dwBoundMs = 30000) {
    HWND hBalloon = nullptr;
    WaitUntil(
        [&] {
          hBalloon = VisibleBalloon();
          return hBalloon != nullptr && hBalloon != hPrevious;
        },
        dwBoundMs);
    return hBalloon != hPrevious ? hBalloon : nullptr;
  }

  // Whether the menu window is on the X screen, drawn: Wine marks a menu
  // visible before its X window is mapped and painted, and a click sent in
  // between lands on whatever was there (the tray or the bare screen), so
  // the menu stays open with the click lost. It is there once its
  // rectangle has settled on something else than what the screen showed
  // there before it opened (taken before the click that opens it).
  static bool MenuOnScreen(HWND hMenu, const SPixels& screenBefore) {
    RECT rc{};
    if (!GetWindowRect(hMenu, &rc)) return false;
    const SPixels now = CaptureSettled(rc, 5000);
    if (now.argb.empty()) return false;
    SPixels before;
    before.w = now.w;
    before.h = now.h;
    for (int y = rc.top; y < rc.bottom; ++y) {
      for (int x = rc.left; x < rc.right; ++x) {
        const bool bInside = x >= 0 && y >= 0 && x < screenBefore.w && y < screenBefore.h;
        before.argb.push_back(bInside ? screenBefore.argb[static_cast<size_t>(y) * screenBefore.w + x] : 0);
      }
    }
    // Most of it: a balloon or tooltip may have come and gone over a part.
    return CountDifferences(now, before) > now.argb.size() / 2;
  }
  static SPixels WholeScreen() {
    return CaptureScreen(RECT{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)});
  }

  // Right-clicks the tray icon and waits for the manager's menu on screen.
  void OpenTrayMenu() {
    HWND hIcon = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return (hIcon = TrayIconWindow()) != nullptr && IsWindowVisible(hIcon); }))
        << "no tray icon window; windows:\n" << DescribeWindows();
    RECT rc{};
    GetWindowRect(hIcon, &rc);
    const SPixels before = WholeScreen();
    ClickScreen((rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2, 3);
    ASSERT_TRUE(WaitUntil([] { return VisibleMenus() == 1; })) << "the tray menu did not open";
    ASSERT_TRUE(WaitUntil([&] { return MenuOnScreen(FindVisible(L"#32768"), before); }))
        << "the tray menu did not reach the screen";
  }

  // The menu's first item ("Open Vemo Manager") and its last ("Exit", which
  // opens the submenu with "Confirm Exit"); each item is a row of the
  // menu's font, inside the menu's 3-pixel frame.
  void ChooseOpenManager() {
    RECT rc{};
    GetWindowRect(FindVisible(L"#32768"), &rc);
    ClickScreen(rc.left + 30, rc.top + 12, 1);
  }
  HWND OpenExitSubmenu() {
    const HWND hMenu = FindVisible(L"#32768");
    RECT rc{};
    GetWindowRect(hMenu, &rc);
    const SPixels before = WholeScreen();
    ClickScreen(rc.left + 30, rc.bottom - 12, 1);
    if (!WaitUntil([] { return VisibleMenus() == 2; })) return nullptr;
    const HWND hSubmenu = FindVisible(L"#32768", 0, hMenu);
    if (!WaitUntil([&] { return MenuOnScreen(hSubmenu, before); })) return nullptr;
    return hSubmenu;
  }
  // "Confirm Exit", the submenu's only item.
  static void ClickConfirmExit(HWND hSubmenu) {
    RECT rc{};
    GetWindowRect(hSubmenu, &rc);
    ClickScreen((rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2, 1);
  }
  // A click beside every window closes the menus.
  static void CloseMenus() {
    if (VisibleMenus() == 0) return;
    ClickScreen(900, 900, 1);
    WaitUntil([] { return VisibleMenus() == 0; });
  }

  static inline ULONG_PTR s_uGdiplus = 0;
};

// ---------------------------------------------------------------- the menu

TEST_F(CManagerTrayTest, OpenVemoManagerFadesTheWindowIn) {
  // No container, no certificate: no balloon covers the tray.
  AddTrayToken("TRAYMENU01", 0, true);
  StartManager();
  HWND hTray = nullptr;
  ASSERT_TRUE(WaitUntil([&] { return (hTray = TrayWindow()) != nullptr && IsWindowVisible(hTray); }))
      << DescribeWindows();
  ExpectWindowPicture(hTray, "tray.png");

  ASSERT_FALSE(IsWindowVisible(m_manager.Window()));
  OpenTrayMenu();
  ChooseOpenManager();
  // The window fades in on the manager's own message loop, which does not
  // run while a menu of it is open.
  ASSERT_TRUE(WaitUntil([] { return VisibleMenus() == 0; })) << "the click on Open did not close the menu";
  EXPECT_TRUE(WaitUntil([&] {
    BYTE byAlpha = 0;
    DWORD dwFlags = 0;
    return IsWindowVisible(m_manager.Window()) &&
           (!GetLayeredWindowAttributes(m_manager.Window(), nullptr, &byAlpha, &dwFlags) ||
            (dwFlags & LWA_ALPHA) == 0 || byAlpha == 255);
  })) << "the window did not fade in";
  EXPECT_EQ(VisibleMenus(), 0);
  EXPECT_EQ(WaitForSingleObject(m_manager.Process(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST_F(CManagerTrayTest, ConfirmExitQuitsTheManager) {
  AddTrayToken("TRAYMENU02", 0, true);
  StartManager();
  OpenTrayMenu();
  const HWND hSubmenu = OpenExitSubmenu();
  ASSERT_NE(hSubmenu, nullptr) << "the Exit submenu did not open";
  ExpectWindowPicture(hSubmenu, "menu_exit.png");
  ClickConfirmExit(hSubmenu);
  ASSERT_EQ(WaitForSingleObject(m_manager.Process(), 60000), static_cast<DWORD>(WAIT_OBJECT_0))
      << "Confirm Exit did not end the manager";
  DWORD dwExit = 1;
  GetExitCodeProcess(m_manager.Process(), &dwExit);
  EXPECT_EQ(dwExit, 0u);
  EXPECT_FALSE(IconListed(m_manager.Window()));
}

// While a token operation of another process holds the device lock the
// manager must not quit (it would leave the tokens loaded and their
// certificates in the store): "Confirm Exit" is grey and a click on it
// does nothing.
TEST_F(CManagerTrayTest, ConfirmExitIsGreyWhileAnotherProcessHoldsTheDeviceLock) {
  AddTrayToken("TRAYMENU03", 0, true);
  StartManager();
  {
    InitializeConfiguration(nullptr);
    const CGlobalMutexLock lock(kDeviceLockWaitMs);
    ASSERT_TRUE(lock.IsHeld());
    OpenTrayMenu();
    const HWND hSubmenu = OpenExitSubmenu();
    ASSERT_NE(hSubmenu, nullptr) << "the Exit submenu did not open";
    ExpectWindowPicture(hSubmenu, "menu_exit_greyed.png");
    ClickConfirmExit(hSubmenu);
    EXPECT_EQ(WaitForSingleObject(m_manager.Process(), 3000), static_cast<DWORD>(WAIT_TIMEOUT))
        << "a greyed Confirm Exit ended the manager";
    CloseMenus();
    EXPECT_EQ(VisibleMenus(), 0);
  }
  // With the lock free again the same road ends it.
  OpenTrayMenu();
  const HWND hSubmenu = OpenExitSubmenu();
  ASSERT_NE(hSubmenu, nullptr);
  ClickConfirmExit(hSubmenu);
  EXPECT_EQ(WaitForSingleObject(m_manager.Process(), 60000), static_cast<DWORD>(WAIT_OBJECT_0));
}

// The installer's exit event while the user has the tray menu open: the
// menu's own loop runs on the window's thread and must not keep the
// manager from ending.
TEST_F(CManagerTrayTest, ExitEventWhileTheTrayMenuIsOpenEndsTheManager) {
  AddTrayToken("TRAYMENU05", 0, true);
  StartManager();
  OpenTrayMenu();
  // A menu loop that kept the manager would keep it for ever: the stop's
  // wait (it ends the process when it runs out, exit 99) tells them apart.
  EXPECT_EQ(m_manager.Stop(120000), 0u) << "the open menu kept the manager from ending";
  EXPECT_TRUE(WaitUntil([] { return VisibleMenus() == 0; }));
}

// A new taskbar (Explorer restarted) has lost every icon and says so with
// the registered message broadcast to every top-level window.
TEST_F(CManagerTrayTest, TaskbarCreatedPutsTheIconBack) {
  AddTrayToken("TRAYMENU04", 0, true);
  StartManager();
  ASSERT_TRUE(WaitUntil([&] { return IconListed(m_manager.Window()); }))
      << GetLastError() << " " << FindWindowW(L"Shell_TrayWnd", nullptr) << " " << m_manager.Window();
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof(nid);
  nid.hWnd = m_manager.Window();
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &nid));
  ASSERT_FALSE(IconListed(m_manager.Window()));
  const UINT uTaskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  ASSERT_NE(uTaskbarCreated, 0u);
  DWORD_PTR dwResult = 0;
  SendMessageTimeoutW(HWND_BROADCAST, uTaskbarCreated, 0, 0, SMTO_ABORTIFHUNG, 10000, &dwResult);
  EXPECT_TRUE(WaitUntil([&] { return IconListed(m_manager.Window()); })) << "the icon did not come back";
  EXPECT_TRUE(WaitUntil([] { return TrayIconWindow() != nullptr && IsWindowVisible(TrayIconWindow()); }));
}

// ---------------------------------------------------------------- balloons

// "-autorun" (any case, either sign) keeps the service-ready balloon away;
// a token whose PIN is still the default one is still announced.
TEST_F(CManagerTrayTest, AutorunHidesOnlyTheServiceReadyBalloon) {
  const auto plain = AddTrayToken("TRAYAUTO01", 365, false);
  StartManager(L"-AutoRun");
  EXPECT_EQ(WaitForNewBalloon(nullptr, 6000), nullptr) << "a balloon at a start with -autorun";
  EXPECT_EQ(m_manager.Stop(), 0u);
  // Alone: the start's balloon looks at the first token whose PIN state
  // is not plain, and this one's administrator PIN is still the default.
  ASSERT_TRUE(s_pServer->RemoveToken(plain.dwIndex));
  AddTrayToken("TRAYAUTO02", 365, true);
  StartManager(L"/autorun");
  EXPECT_NE(WaitForNewBalloon(nullptr), nullptr) << "no default-PIN balloon with /autorun";
}

// Every balloon kind, each photographed once fully drawn. The start without
// "-autorun" shows the service-ready balloon; arrivals show the arrival,
// default-PIN, due and expired balloons by the token's state; a "locked"
// notice shows one only once the token is locked.
TEST_F(CManagerTrayTest, EveryBalloonKindLooksAsItsReference) {
  // As Windows XP: the balloon record without the large-icon flag (see
  // the picture notes at the top).
  SetManagerWindowsVersion(L"winxp64");
  struct SRestoreVersion {
    ~SRestoreVersion() { SetManagerWindowsVersion(L"win7"); }
  } restore;
  // A user's two tokens, SM2 and RSA-2048, each with its certificate.
  const auto home = AddTrayToken("TRAYHOME01", 365, false);
  AddTrayToken("TRAYRSA001", 365, false, true);
  StartManager(L"");
  HWND hBalloon = WaitForNewBalloon(nullptr);
  ASSERT_NE(hBalloon, nullptr) << "no service-ready balloon";
  ExpectWindowPicture(hBalloon, "balloon_ready.png");

  const auto arrived = AddTrayToken("TRAYNEW001", 365, false);
  AnnounceDevice(arrived, DBT_DEVICEARRIVAL);
  hBalloon = WaitForNewBalloon(hBalloon);
  ASSERT_NE(hBalloon, nullptr) << "no arrival balloon";
  ExpectWindowPicture(hBalloon, "balloon_arrival.png");

  ASSERT_TRUE(s_pServer->RemoveToken(arrived.dwIndex));
  AnnounceDevice(arrived, DBT_DEVICEREMOVECOMPLETE);
  hBalloon = WaitForNewBalloon(hBalloon);
  ASSERT_NE(hBalloon, nullptr) << "no removal balloon";
  ExpectWindowPicture(hBalloon, "balloon_removal.png");

  // A "locked" notice for a token that is not locked shows nothing.
  SendNotice(0x742, home.identity.strSerial);
  EXPECT_EQ(WaitForNewBalloon(hBalloon, 5000), nullptr) << "a forged locked notice showed a balloon";
  zimo::sim::SSimPinSetting locked;
  locked.byTriesLeft = 0;
  ASSERT_TRUE(s_pServer->SetPin(home.dwIndex, locked));
  SendNotice(0x742, home.identity.strSerial);
  hBalloon = WaitForNewBalloon(hBalloon);
  ASSERT_NE(hBalloon, nullptr) << "no locked balloon";
  ExpectWindowPicture(hBalloon, "balloon_locked.png");

  struct SArrivalRow {
    const char* pszSerial;
    long lDaysValid;
    bool bDefaultPin;
    const char* pszPicture;
  };
  const SArrivalRow rows[] = {
      {"TRAYPIN001", 365, true, "balloon_default_pin.png"},
      {"TRAYDUE001", 30, false, "balloon_cert_due.png"},
      {"TRAYEXP001", -10, false, "balloon_cert_expired.png"},
  };
  for (const SArrivalRow& row : rows) {
    SCOPED_TRACE(row.pszPicture);
    const auto token = AddTrayToken(row.pszSerial, row.lDaysValid, row.bDefaultPin);
    AnnounceDevice(token, DBT_DEVICEARRIVAL);
    hBalloon = WaitForNewBalloon(hBalloon);
    ASSERT_NE(hBalloon, nullptr);
    ExpectWindowPicture(hBalloon, row.pszPicture);
  }
}

// A notice is a hint from anyone: the manager asks the token before it
// shows anything. One token in none of the notices' states, one in all
// three (locked, its user PIN still the default one, an expired
// certificate): each notice shows a balloon for the second token only. The
// balloons follow one another in different kinds, so each is a new one.
TEST_F(CManagerTrayTest, NoticeShowsABalloonOnlyForATokenInItsState) {
  // Listed first, so that the start's balloon is about it.
  const auto abnormal = AddTrayToken("TRAYSTATE1", -10, true);
  zimo::sim::SSimPinSetting locked;
  locked.byTriesLeft = 0;
  ASSERT_TRUE(s_pServer->SetPin(abnormal.dwIndex, locked));
  const auto plain = AddTrayToken("TRAYPLAIN1", 365, false);
  // "-autorun" keeps the service-ready balloon away, not the locked one.
  StartManager(L"-autorun");
  HWND hBalloon = WaitForNewBalloon(nullptr);
  ASSERT_NE(hBalloon, nullptr) << "no locked balloon at a start with -autorun";

  struct SRow {
    DWORD dwCode;
    const char* pszState;
  };
  const SRow rows[] = {{0x746, "default PIN"}, {0x748, "certificate expired"}, {0x742, "user PIN locked"}};
  for (const SRow& row : rows) {
    SCOPED_TRACE(row.pszState);
    SendNotice(row.dwCode, plain.identity.strSerial);
    EXPECT_EQ(WaitForNewBalloon(hBalloon, 5000), nullptr) << "a forged notice showed a balloon";
    SendNotice(row.dwCode, abnormal.identity.strSerial);
    const HWND hNext = WaitForNewBalloon(hBalloon);
    ASSERT_NE(hNext, nullptr) << "no balloon for the token in that state";
    hBalloon = hNext;
  }
}

}  // namespace
}  // namespace zimo::test
