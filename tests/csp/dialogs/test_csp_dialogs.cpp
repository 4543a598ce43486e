// The CSP's popup dialogs in real windows under Xvfb, reached the way the
// provider reaches them: the CSP device object's PIN verification and its
// device choice call the configuration's popup-dialog callback, which is
// the dialog host. A driver thread acts as the user with real input
// (SendInput): it types PINs, presses Enter and clicks Cancel. The pages'
// pictures are captured and compared with the references beside this file;
// a run writes its captures to the build folder.
#include "../device/DeviceHandleBed.h"

#include <zimo/CSPDefaultPin.h>
#include <zimo/csp/DeviceInterface.h>
#include <zimo/csp/HashHandle.h>
#include <zimo/csp/KeyContainer.h>
#include <zimo/csp/KeyHandle.h>
#include <zimo/csp/ProviderCore.h>
#include <zimo/csp/dialogs/CSPDialogResources.h>
#include <zimo/csp/dialogs/MainDlg.h>
#include <zimo/ui/UiWindow.h>
#include <zimo/test/DialogDriver.h>
#include <zimo/test/ScreenPicture.h>
#include <zimo/test/TokenServerSuite.h>

#include <objidl.h>
#include <gdiplus.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cwchar>
#include <functional>
#include <thread>

#ifndef ZIMO_DLG_PICTURE_REF_DIR
#error ZIMO_DLG_PICTURE_REF_DIR must name the folder of the reference pictures
#endif

namespace {

using zimo::test::BedIdentity;
using zimo::test::kUserPin;

constexpr DWORD kCancelled = 0x8010006E;
constexpr DWORD kRemoved = 0x80100069;

// ---------------------------------------------------------------- the user

using zimo::test::ClickCancel;
using zimo::test::ExpectLooksLikeReference;
using zimo::test::PressKey;
using zimo::test::TypeText;
using zimo::test::WaitFor;

// The dialog shown at the moment, once fully faded in.
HWND WaitForDialog() {
  HWND hWnd = nullptr;
  WaitFor([&] {
    CMainDlg* pDlg = CMainDlg::Current();
    if (pDlg == nullptr || pDlg->Alpha() != 255) return false;
    hWnd = pDlg->Window();
    return true;
  });
  if (hWnd != nullptr) Sleep(200);
  return hWnd;
}

// One user action per dialog, run on a thread of its own while the test's
// thread sits in the modal dialog.
class CUser : public zimo::test::CDialogUser {
 public:
  explicit CUser(std::function<void(HWND)> act) : CDialogUser(std::move(act), &WaitForDialog) {}
};

// ---------------------------------------------------------------- owners

// A visible top-level window of its own class on the calling thread.
HWND MakeOwnerWindow() {
  static const ATOM s_atom = [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"ZimoTestOwner";
    return RegisterClassW(&wc);
  }();
  return CreateWindowExW(0, MAKEINTATOM(s_atom), L"owner", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 400, 300,
                         nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
}

// An owner window in front, on a thread of its own that answers messages
// until told to hang (it then stops pumping until released).
class COwnerThread {
 public:
  COwnerThread() : m_thread([this] { Run(); }) {
    WaitFor([this] { return m_hWnd.load() != nullptr; });
  }
  ~COwnerThread() {
    SetEvent(m_hRelease);
    PostThreadMessageW(m_dwThreadId.load(), WM_QUIT, 0, 0);
    m_thread.join();
    CloseHandle(m_hRelease);
  }
  HWND Window() const { return m_hWnd.load(); }
  void Hang() {
    m_bHang = true;
    PostMessageW(m_hWnd.load(), WM_NULL, 0, 0);
    WaitFor([this] { return m_bHanging.load(); });
  }

 private:
  void Run() {
    m_dwThreadId = GetCurrentThreadId();
    HWND hWnd = MakeOwnerWindow();
    SetForegroundWindow(hWnd);
    m_hWnd = hWnd;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      DispatchMessageW(&msg);
      if (m_bHang) {
        m_bHanging = true;
        WaitForSingleObject(m_hRelease, INFINITE);
        m_bHang = false;
      }
    }
    DestroyWindow(hWnd);
  }

  HANDLE m_hRelease = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<HWND> m_hWnd{nullptr};
  std::atomic<DWORD> m_dwThreadId{0};
  std::atomic<bool> m_bHang{false};
  std::atomic<bool> m_bHanging{false};
  std::thread m_thread;
};

// Refuses the creation of a dialog owned by one window, the way the
// platform refuses an owner the caller may not use: the creation fails with
// a chosen last error. Installed for the calling thread.
class CRefuseOwnedDialog {
 public:
  CRefuseOwnedDialog(HWND hOwner, DWORD dwError) {
    s_hOwner = hOwner;
    s_dwError = dwError;
    s_nRefused = 0;
    m_hHook = SetWindowsHookExW(WH_CBT, &Proc, nullptr, GetCurrentThreadId());
  }
  ~CRefuseOwnedDialog() { UnhookWindowsHookEx(m_hHook); }
  static int Refused() { return s_nRefused; }

 private:
  static LRESULT CALLBACK Proc(int nCode, WPARAM wParam, LPARAM lParam) {
    if (nCode == HCBT_CREATEWND) {
      const CREATESTRUCTW* pcs = reinterpret_cast<CBT_CREATEWNDW*>(lParam)->lpcs;
      if (pcs->hwndParent == s_hOwner && s_hOwner != nullptr) {
        ++s_nRefused;
        SetLastError(s_dwError);
        return 1;
      }
    }
    return CallNextHookEx(nullptr, nCode, wParam, lParam);
  }

  static inline HWND s_hOwner = nullptr;
  static inline DWORD s_dwError = 0;
  static inline int s_nRefused = 0;
  HHOOK m_hHook = nullptr;
};

// The configuration of the dialogs' host (the provider library), with this
// process's own instance id.
void ConfigureDialogHost() {
  ASSERT_EQ(ResetConfiguration(), S_OK);
  CSPHookBlock hooks{};
  hooks.pfnPopupDialog = &CMainDlg::ShowPopupDialog;
  InitializeConfiguration(&hooks);
  std::swprintf(GlobalConfiguration.identity.wszInstanceId, CSP_CONFIG_INSTANCE_ID_CHARS, L"T%08lX",
                static_cast<unsigned long>(GetCurrentProcessId()));
}

// The cache times offered: none, without limit, 30 seconds, 5 minutes.
void FourCacheOptions() {
  CSPPinPolicy& pin = GlobalConfiguration.pinPolicy;
  const LONG options[] = {0, -1, 30000, 300000};
  std::copy(std::begin(options), std::end(options), pin.lPinCacheOptions);
  pin.dwPinCacheOptionCount = 4;
  pin.dwSelectedPinCacheOption = 0;
}

class CspDialogsTest : public zimo::test::CTokenServerSuite<CspDialogsTest> {
 protected:
  static void SetUpTestSuite() {
    CTokenServerSuite::SetUpTestSuite();
    Gdiplus::GdiplusStartupInput input;
    Gdiplus::GdiplusStartup(&s_uGdiplus, &input, nullptr);
  }
  static void TearDownTestSuite() {
    CTokenServerSuite::TearDownTestSuite();
    Gdiplus::GdiplusShutdown(s_uGdiplus);
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CTokenServerSuite::SetUp());
    ConfigureDialogHost();
    zimo::test::SetTestTick(1000000);
    SetCursorPos(1200, 1000);
  }
  void TearDown() override {
    CDeviceHandle::UnloadAllDevices();
    for (const auto& token : m_tokens) s_pServer->RemoveToken(token.dwIndex);
  }

  CDeviceHandle* LoadToken(zimo::sim::SSimTokenEntry* pEntry = nullptr, const char* pszSerial = nullptr) {
    zimo::sim::SSimTokenIdentity identity = BedIdentity();
    if (pszSerial != nullptr) identity.strSerial = pszSerial;  // fixed, for the pictures
    m_tokens.push_back(s_pServer->AddToken(identity).value_or(zimo::sim::SSimTokenEntry{}));
    if (pEntry != nullptr) *pEntry = m_tokens.back();
    CDeviceHandle* pDevice = nullptr;
    EXPECT_EQ(CDeviceHandle::AddDevice(m_tokens.back().strDevicePath.c_str(), &pDevice), S_OK);
    return pDevice;
  }
  static HRESULT Verify(CDeviceHandle* pDevice) {
    CGlobalMutexLock lock;
    return pDevice->VerifyDeviceIdentity(1, TRUE, TRUE, TRUE, FALSE, FALSE);
  }

  static inline ULONG_PTR s_uGdiplus = 0;
  std::vector<zimo::sim::SSimTokenEntry> m_tokens;
  zimo::test::CTraceCapture m_trace;
};

TEST_F(CspDialogsTest, PinTypedIntoThePinPageReachesTheToken) {
  CDeviceHandle* pDevice = LoadToken();
  ASSERT_NE(pDevice, nullptr);
  {
    CUser user([](HWND hWnd) {
      ExpectLooksLikeReference(hWnd, "pin_page_en.png");
      PressKey(VK_RETURN);  // OK is disabled below six characters
      TypeText(kUserPin);
      PressKey(VK_RETURN);
    });
    EXPECT_EQ(Verify(pDevice), S_OK);
    EXPECT_TRUE(user.SawDialog());
  }
  EXPECT_TRUE(pDevice->HasCachedPIN());
}

TEST_F(CspDialogsTest, CancelGivesCancelledByUser) {
  CDeviceHandle* pDevice = LoadToken();
  ASSERT_NE(pDevice, nullptr);
  CUser user([](HWND hWnd) {
    TypeText("12");
    ClickCancel(hWnd);
  });
  EXPECT_EQ(static_cast<DWORD>(Verify(pDevice)), kCancelled);
  EXPECT_TRUE(user.SawDialog());
  EXPECT_FALSE(pDevice->HasCachedPIN());
}

TEST_F(CspDialogsTest, WrongPinShowsTheRetryTextWithTheTriesLeft) {
  CDeviceHandle* pDevice = LoadToken();
  ASSERT_NE(pDevice, nullptr);
  std::wstring retryText;
  CUser user([&](HWND) {
    TypeText("111111");
    PressKey(VK_RETURN);
    // The dialog closes and a new one asks again.
    WaitFor([] { return CMainDlg::Current() == nullptr; });
    HWND hWnd = WaitForDialog();
    ASSERT_NE(hWnd, nullptr);
    auto* pPage = static_cast<CInputPINPage*>(CMainDlg::Current()->ShownPage());
    retryText = pPage->m_pPrompt->m_strText;
    ExpectLooksLikeReference(hWnd, "pin_page_retry_en.png");
    TypeText(kUserPin);
    PressKey(VK_RETURN);
  });
  EXPECT_EQ(Verify(pDevice), S_OK);
  EXPECT_TRUE(user.SawDialog());
  LONG lTries = 0;
  {
    CGlobalMutexLock lock;
    pDevice->GetDevicePINInfo(1, &lTries, nullptr, nullptr);
  }
  EXPECT_NE(retryText.find(L"PIN is incorrect"), std::wstring::npos);
  EXPECT_NE(retryText.find(L"(" + std::to_wstring(lTries - 1) + L" time(s) remain)"), std::wstring::npos)
      << std::string(retryText.begin(), retryText.end());
}

TEST_F(CspDialogsTest, TheCacheComboStoresTheChoiceAndTheNextUseAsksNothing) {
  FourCacheOptions();
  CDeviceHandle* pDevice = LoadToken();
  ASSERT_NE(pDevice, nullptr);
  {
    CUser user([](HWND hWnd) {
      auto* pPage = static_cast<CInputPINPage*>(CMainDlg::Current()->ShownPage());
      EXPECT_NE(pPage->m_pCacheCombo, nullptr);
      RECT rc{};
      GetWindowRect(hWnd, &rc);
      EXPECT_EQ(rc.bottom - rc.top, 240);
      ExpectLooksLikeReference(hWnd, "pin_page_cache_en.png");
      TypeText(kUserPin);
    });
    // The fourth option, "5 minutes", then Enter.
    std::thread chooser([] {
      WaitFor([] { return CMainDlg::Current() != nullptr && CMainDlg::Current()->Alpha() == 255; });
      Sleep(1500);
      if (CMainDlg* pDlg = CMainDlg::Current()) {
        auto* pPage = static_cast<CInputPINPage*>(pDlg->ShownPage());
        pPage->m_pCacheCombo->SetCurSel(3);
      }
      Sleep(300);
      PressKey(VK_RETURN);
    });
    EXPECT_EQ(Verify(pDevice), S_OK);
    chooser.join();
    EXPECT_TRUE(user.SawDialog());
  }
  EXPECT_EQ(pDevice->GetCachePINTime(), 300000);
  EXPECT_EQ(GlobalConfiguration.pinPolicy.dwSelectedPinCacheOption, 3u);
  // While the time lasts, nothing is asked.
  zimo::test::AdvanceTestTick(60000);
  EXPECT_EQ(Verify(pDevice), S_OK);
  EXPECT_EQ(CMainDlg::Current(), nullptr);
}

TEST_F(CspDialogsTest, DevicePageChoosesAmongTwoTokens) {
  CDeviceHandle* pFirst = LoadToken(nullptr, "VEMO0001");
  CDeviceHandle* pSecond = LoadToken(nullptr, "VEMO0002");
  ASSERT_NE(pFirst, nullptr);
  ASSERT_NE(pSecond, nullptr);
  CUser user([&](HWND hWnd) {
    ExpectLooksLikeReference(hWnd, "device_page_en.png");
    auto* pPage = static_cast<CSelectDevicePage*>(CMainDlg::Current()->ShownPage());
    EXPECT_EQ(pPage->m_pCombo->GetCount(), 2);
    PressKey(VK_RETURN);
  });
  CDeviceHandle* pChosen = nullptr;
  {
    CGlobalMutexLock lock;
    EXPECT_EQ(CDeviceHandle::AcquireActiveDevice(&pChosen, nullptr), S_OK);
  }
  EXPECT_TRUE(user.SawDialog());
  EXPECT_EQ(pChosen, pFirst);
}

TEST_F(CspDialogsTest, PullingTheTokenClosesItsPinDialog) {
  zimo::sim::SSimTokenEntry entry;
  CDeviceHandle* pDevice = LoadToken(&entry);
  ASSERT_NE(pDevice, nullptr);
  CUser user([&](HWND hWnd) {
    s_pServer->RemoveToken(entry.dwIndex);
    const std::wstring path(entry.strDevicePath.begin(), entry.strDevicePath.end());
    std::vector<BYTE> bytes(offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (path.size() + 1) * 2);
    auto* p = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(bytes.data());
    p->dbcc_size = static_cast<DWORD>(bytes.size());
    p->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    p->dbcc_classguid = DeviceInterfaceClassOf(CSP_INTERFACE_HID);
    std::memcpy(p->dbcc_name, path.c_str(), (path.size() + 1) * 2);
    SendMessageW(hWnd, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, reinterpret_cast<LPARAM>(bytes.data()));
  });
  EXPECT_EQ(static_cast<DWORD>(Verify(pDevice)), kRemoved);
  EXPECT_TRUE(user.SawDialog());
}

TEST_F(CspDialogsTest, UnansweredDialogTimesOutAndCloseFromOutsideCancels) {
  CDeviceHandle* pDevice = LoadToken();
  ASSERT_NE(pDevice, nullptr);
  GlobalConfiguration.dialogs.dwDialogTimeoutMs = 1500;
  {
    CUser user([](HWND) {});
    EXPECT_EQ(static_cast<DWORD>(Verify(pDevice)), kCancelled);
    EXPECT_TRUE(user.SawDialog());
  }
  GlobalConfiguration.dialogs.dwDialogTimeoutMs = 0;
  zimo::test::AdvanceTestTick(60000);  // past the cancel hold-off
  CUser user([](HWND hWnd) {
    TypeText("123");
    PostMessageW(hWnd, WM_CLOSE, 0, 0);
  });
  EXPECT_EQ(static_cast<DWORD>(Verify(pDevice)), kCancelled);
  EXPECT_TRUE(user.SawDialog());
}

TEST_F(CspDialogsTest, SilentContextsShowNothingAndOtherIndexesBuildNoPage) {
  CDeviceHandle* pDevice = LoadToken();
  ASSERT_NE(pDevice, nullptr);
  PINBuffer pin{0, nullptr};
  EXPECT_EQ(pDevice->AcquireUserPIN(FALSE, 10, &pin, TRUE), NTE_SILENT_CONTEXT);
  EXPECT_EQ(CMainDlg::Current(), nullptr);
  // Index 2: no page and no size; the dialog is closed from outside.
  PopupDialogContext context{};
  std::thread closer([] {
    WaitFor([] { return CMainDlg::Current() != nullptr && CMainDlg::Current()->Window() != nullptr; });
    PostMessageW(CMainDlg::Current()->Window(), WM_CLOSE, 0, 0);
  });
  EXPECT_EQ(CMainDlg::ShowPopupDialog(2, &context), 0u);
  closer.join();
  EXPECT_EQ(context.dwPage, 0u);
}

// The window in front owns the dialog while it answers; one that does not
// answer within two seconds is passed over and the dialog has no owner.
TEST_F(CspDialogsTest, AnOwnerThatHangsIsPassedOverForTheDesktop) {
  for (const bool bHang : {false, true}) {
    SCOPED_TRACE(bHang ? "hanging owner" : "answering owner");
    m_trace.Clear();
    CDeviceHandle* pDevice = LoadToken();
    ASSERT_NE(pDevice, nullptr);
    COwnerThread owner;
    ASSERT_NE(owner.Window(), nullptr);
    ASSERT_TRUE(WaitFor([&] { return GetForegroundWindow() == owner.Window(); }));
    if (bHang) owner.Hang();
    HWND hDialogOwner = reinterpret_cast<HWND>(-1);
    CUser user([&](HWND hWnd) {
      hDialogOwner = GetWindow(hWnd, GW_OWNER);
      TypeText(kUserPin);
      PressKey(VK_RETURN);
    });
    EXPECT_EQ(Verify(pDevice), S_OK);
    EXPECT_TRUE(user.SawDialog());
    EXPECT_EQ(hDialogOwner, bHang ? nullptr : owner.Window());
    EXPECT_EQ(m_trace.HasLine({L"return FALSE, change the owner window to desktop"}), bHang);
    CDeviceHandle::UnloadAllDevices();
  }
}

// A dialog the platform refuses for its owner with "access denied" is shown
// once more without owner; any other refusal is the caller's failure.
TEST_F(CspDialogsTest, AnOwnerRefusedWithAccessDeniedIsDroppedForOneMoreTry) {
  struct SCase {
    DWORD dwError;
    bool bShown;
  };
  for (const SCase& c : {SCase{ERROR_ACCESS_DENIED, true}, SCase{ERROR_NOT_ENOUGH_MEMORY, false}}) {
    SCOPED_TRACE(c.dwError);
    m_trace.Clear();
    CDeviceHandle* pDevice = LoadToken();
    ASSERT_NE(pDevice, nullptr);
    const HWND hOwner = MakeOwnerWindow();
    ASSERT_NE(hOwner, nullptr);
    HRESULT hResult = S_OK;
    HWND hDialogOwner = reinterpret_cast<HWND>(-1);
    {
      CRefuseOwnedDialog refuse(hOwner, c.dwError);
      std::unique_ptr<CUser> pUser;
      if (c.bShown) {
        pUser = std::make_unique<CUser>([&](HWND hWnd) {
          hDialogOwner = GetWindow(hWnd, GW_OWNER);
          TypeText(kUserPin);
          PressKey(VK_RETURN);
        });
      }
      hResult = Verify(pDevice);
      if (pUser) {
        EXPECT_TRUE(pUser->SawDialog());
      }
      EXPECT_EQ(CRefuseOwnedDialog::Refused(), 1);
    }
    DestroyWindow(hOwner);
    EXPECT_EQ(m_trace.HasLine({L"Set desktop as parent window and DoModal again."}), c.bShown);
    if (c.bShown) {
      EXPECT_EQ(hResult, S_OK);
      EXPECT_EQ(hDialogOwner, nullptr);
      EXPECT_TRUE(pDevice->HasCachedPIN());
    } else {
      EXPECT_TRUE(FAILED(hResult)) << std::hex << hResult;
      EXPECT_FALSE(pDevice->HasCachedPIN());
    }
    CDeviceHandle::UnloadAllDevices();
  }
}

// The provider's own signature with four cache options: the time chosen in
// the PIN page decides whether the token's next PIN request is answered
// from the cache or asks again.
TEST_F(CspDialogsTest, TheCacheTimeChosenInsideASignatureDecidesTheNextRequest) {
  FourCacheOptions();
  zimo::sim::SSimTokenEntry entry;
  CDeviceHandle* pDevice = LoadToken(&entry);
  ASSERT_NE(pDevice, nullptr);
  VTableProvStruc vtable{3, nullptr, nullptr, PROV_RSA_FULL, nullptr, 0, const_cast<char*>("Vemo CSP v6.0 (TALMEK)")};
  // The container and its key pair are made with the fallback PIN, which
  // then goes, together with what the token verified.
  ASSERT_EQ(SetDefaultDevicePIN(kUserPin), S_OK);
  HCRYPTPROV hProv = 0;
  ASSERT_TRUE(CPCoreAcquireContext(&hProv, "sign-cache", CRYPT_NEWKEYSET, &vtable)) << std::hex << GetLastError();
  HCRYPTKEY hKey = 0;
  ASSERT_TRUE(CPCoreGenKey(hProv, AT_SIGNATURE, 1024u << 16, &hKey)) << std::hex << GetLastError();
  ClearDefaultDevicePIN();
  {
    CGlobalMutexLock lock;
    pDevice->ClearCachedPIN();
  }
  const auto sign = [&]() -> DWORD {
    HCRYPTHASH hHash = 0;
    const BYTE rgbData[] = "cached or asked";
    if (!CPCoreCreateHash(hProv, CALG_SHA_256, 0, 0, &hHash)) return GetLastError();
    CPCoreHashData(hProv, hHash, rgbData, sizeof(rgbData), 0);
    BYTE rgbSig[256] = {};
    DWORD cb = sizeof(rgbSig);
    const DWORD dwError = CPCoreSignHash(hProv, hHash, AT_SIGNATURE, nullptr, 0, rgbSig, &cb) ? 0 : GetLastError();
    CPCoreDestroyHash(hProv, hHash);
    return dwError;
  };

  // "30 seconds" (the third option), chosen while the signature waits.
  ASSERT_TRUE(s_pServer->ClearCommandLog(entry.dwIndex));
  {
    CUser user([](HWND) {
      static_cast<CInputPINPage*>(CMainDlg::Current()->ShownPage())->m_pCacheCombo->SetCurSel(2);
      TypeText(kUserPin);
      PressKey(VK_RETURN);
    });
    EXPECT_EQ(sign(), 0u);
    EXPECT_TRUE(user.SawDialog());
  }
  EXPECT_EQ(pDevice->GetCachePINTime(), 30000);
  const auto log = s_pServer->GetCommandLog(entry.dwIndex);
  ASSERT_TRUE(log.has_value());
  const auto asked = std::find_if(log->begin(), log->end(), [](const auto& r) { return r.wSw == 0x6982; });
  ASSERT_NE(asked, log->end());
  const BYTE bySignIns = asked->byIns;

  // Twenty seconds on, the token asks again and the cache answers.
  zimo::test::AdvanceTestTick(20000);
  ASSERT_TRUE(s_pServer->InjectStatus(entry.dwIndex, bySignIns, 0x6982, 1));
  EXPECT_EQ(sign(), 0u);
  EXPECT_EQ(CMainDlg::Current(), nullptr);

  // Thirty seconds after the PIN was last given the owner is asked again.
  zimo::test::AdvanceTestTick(31000);
  ASSERT_TRUE(s_pServer->InjectStatus(entry.dwIndex, bySignIns, 0x6982, 1));
  {
    CUser user([](HWND hWnd) { ClickCancel(hWnd); });
    EXPECT_EQ(sign(), kCancelled);
    EXPECT_TRUE(user.SawDialog());
  }
  CPCoreDestroyKey(hProv, hKey);
  CPCoreReleaseContext(hProv, 0);
  g_HashRegistry.Clear();
  g_KeyRegistry.Clear();
  g_ContainerRegistry.Clear();
}

// ---------------------------------------------------------------- languages

// The pages read their texts from the module's string table, in the
// language that the platform's resource loader picks for the user's
// interface language. One run of this program covers one row: the CTest
// entries test_csp_dialogs (en_US) and test_csp_dialogs_<locale> run it
// under that locale (ZIMO_WINE_LOCALE). Windows falls back along a
// language's parents (zh-HK and zh-MO to Traditional, zh-SG to Simplified
// Chinese); Wine's loader tries only the language itself, its primary
// language with a neutral sublanguage and English, so under Wine those three
// end in English.
constexpr LANGID kSimplified = 2052;
constexpr LANGID kTraditional = 1028;
constexpr LANGID kEnglish = 1033;

struct SLanguageCase {
  const wchar_t* pszLocale;  // the run's LC_ALL
  LANGID wUiLanguage;        // the interface language it gives the program
  LANGID wWindowsTable;      // the table Windows' loader takes
  LANGID wWineTable;         // the table Wine's loader takes
};
constexpr SLanguageCase kLanguageCases[] = {
    {L"en_US.UTF-8", 0x0409, kEnglish, kEnglish},
    {L"zh_CN.UTF-8", 0x0804, kSimplified, kSimplified},
    {L"zh_TW.UTF-8", 0x0404, kTraditional, kTraditional},
    {L"zh_HK.UTF-8", 0x0C04, kTraditional, kEnglish},
    {L"zh_MO.UTF-8", 0x1404, kTraditional, kEnglish},
    {L"zh_SG.UTF-8", 0x1004, kSimplified, kEnglish},
    {L"fr_FR.UTF-8", 0x040C, kEnglish, kEnglish},
};

// The pictures of the pages in each table's language, with the serial
// numbers the device page offers in them.
struct STablePictures {
  LANGID wTable;
  const char* pszPinPage;
  const char* pszDevicePage;
  const char* pszFirstSerial;
  const char* pszSecondSerial;
};
constexpr STablePictures kTablePictures[] = {
    {kEnglish, "pin_page_cache_en.png", "device_page_en.png", "VEMO0001", "VEMO0002"},
    {kSimplified, "pin_page_cache_zh.png", "device_page_zh.png", "VEMO0003", "VEMO0004"},
    {kTraditional, "pin_page_cache_zh_tw.png", "device_page_zh_tw.png", "VEMO0005", "VEMO0006"},
};

constexpr UINT kStringIds[] = {IDS_CSP_OK,          IDS_CSP_CANCEL,        IDS_CSP_CACHE_NONE,
                               IDS_CSP_CACHE_FOREVER, IDS_CSP_CACHE_MINUTES, IDS_CSP_CACHE_SECONDS,
                               IDS_CSP_CANCEL_COUNTDOWN, IDS_CSP_PIN_PROMPT, IDS_CSP_PIN_RETRY,
                               IDS_CSP_CHOOSE_DEVICE, IDS_CSP_CONFIRM_SIGN,  IDS_CSP_CONFIRM_VERIFY};

// One string of a module's table in one language, read from the resource
// itself (blocks of 16 counted strings) rather than through the loader's
// choice; empty when the table lacks it.
std::wstring TableString(HMODULE hModule, UINT nId, LANGID wLanguage) {
  const HRSRC hRes = FindResourceExW(hModule, RT_STRING, MAKEINTRESOURCEW(nId / 16 + 1), wLanguage);
  if (hRes == nullptr) return {};
  const auto* p = static_cast<const WCHAR*>(LockResource(LoadResource(hModule, hRes)));
  if (p == nullptr) return {};
  for (UINT i = 0; i < nId % 16; ++i) p += 1 + *p;
  return std::wstring(p + 1, *p);
}

std::wstring TableString(UINT nId, LANGID wLanguage) {
  return TableString(GetModuleHandleW(nullptr), nId, wLanguage);
}

// The provider library beside this program, loaded for its resources only.
class CProviderResources {
 public:
  CProviderResources() {
    wchar_t wszPath[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, wszPath, MAX_PATH);
    std::wstring path(wszPath);
    path.resize(path.find_last_of(L"\\/") + 1);
    path += L"VemoCSP.TALMEK.dll";
    m_hModule = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  }
  ~CProviderResources() {
    if (m_hModule != nullptr) FreeLibrary(m_hModule);
  }
  HMODULE Module() const { return m_hModule; }

 private:
  HMODULE m_hModule = nullptr;
};

std::wstring Formatted(const std::wstring& strFormat, int n) {
  wchar_t wsz[128] = {};
  std::swprintf(wsz, 128, strFormat.c_str(), n);
  return wsz;
}

bool RunsUnderWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

class CspDialogLanguageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Gdiplus::GdiplusStartupInput input;
    Gdiplus::GdiplusStartup(&s_uGdiplus, &input, nullptr);
  }
  static void TearDownTestSuite() { Gdiplus::GdiplusShutdown(s_uGdiplus); }

  void SetUp() override {
    ConfigureDialogHost();
    zimo::test::SetTestTick(1000000);
    SetCursorPos(1200, 1000);
    // The row of the run's locale; without one (a run by hand), the row of
    // the program's interface language.
    wchar_t wszLocale[64] = {};
    GetEnvironmentVariableW(L"LC_ALL", wszLocale, 64);
    const LANGID wUi = GetUserDefaultUILanguage();
    for (const SLanguageCase& c : kLanguageCases) {
      if (wszLocale[0] != L'\0' ? std::wcscmp(c.pszLocale, wszLocale) == 0 : c.wUiLanguage == wUi) m_pCase = &c;
    }
    if (m_pCase == nullptr) GTEST_SKIP() << "no expectation for this locale";
    // A locale that did not reach the program would pass off English as a
    // fallback.
    ASSERT_EQ(wUi, m_pCase->wUiLanguage) << "the run's locale did not reach the program";
    m_wTable = RunsUnderWine() ? m_pCase->wWineTable : m_pCase->wWindowsTable;
  }

  std::wstring Text(UINT nId) const { return TableString(nId, m_wTable); }
  const STablePictures& Pictures() const {
    return *std::find_if(std::begin(kTablePictures), std::end(kTablePictures),
                         [&](const STablePictures& p) { return p.wTable == m_wTable; });
  }

  static inline ULONG_PTR s_uGdiplus = 0;
  const SLanguageCase* m_pCase = nullptr;
  LANGID m_wTable = 0;
};

TEST_F(CspDialogLanguageTest, TheUsersLanguageChoosesTheTable) {
  // Every table is complete, each in its own script.
  for (const LANGID wTable : {kSimplified, kTraditional, kEnglish}) {
    for (const UINT nId : kStringIds) EXPECT_FALSE(TableString(nId, wTable).empty()) << nId << " in " << wTable;
  }
  EXPECT_EQ(TableString(IDS_CSP_PIN_PROMPT, kSimplified), L"请输入PIN码");
  EXPECT_EQ(TableString(IDS_CSP_PIN_PROMPT, kTraditional), L"請輸入PIN碼");
  EXPECT_EQ(TableString(IDS_CSP_PIN_PROMPT, kEnglish), L"Please enter PIN");
  EXPECT_EQ(TableString(IDS_CSP_CHOOSE_DEVICE, kTraditional), L"檢測到有多個Tovu設備，請選擇其中一個設備");

  // The provider library carries the same table, and the loader makes the
  // same choice in it.
  CProviderResources provider;
  ASSERT_NE(provider.Module(), nullptr) << GetLastError();
  for (const LANGID wTable : {kSimplified, kTraditional, kEnglish}) {
    for (const UINT nId : kStringIds) {
      EXPECT_EQ(TableString(provider.Module(), nId, wTable), TableString(nId, wTable)) << nId << " in " << wTable;
    }
  }
  for (const HMODULE hModule : {GetModuleHandleW(nullptr), provider.Module()}) {
    for (const UINT nId : kStringIds) {
      wchar_t wsz[128] = {};
      LoadStringW(hModule, nId, wsz, 128);
      EXPECT_EQ(std::wstring(wsz), Text(nId)) << nId;
    }
  }
}

TEST_F(CspDialogLanguageTest, ThePagesSpeakTheChosenLanguage) {
  const STablePictures& pictures = Pictures();
  FourCacheOptions();
  {
    PopupDialogContext context{};
    CUser user([&](HWND hWnd) {
      auto* pPage = static_cast<CInputPINPage*>(CMainDlg::Current()->ShownPage());
      EXPECT_EQ(pPage->m_pPrompt->m_strText, Text(IDS_CSP_PIN_PROMPT));
      std::vector<std::wstring> items;
      for (const SScrollMenuItem* p = pPage->m_pCacheCombo->m_pPopup->m_pItems; p != nullptr; p = p->pNext) {
        items.push_back(p->strText);
      }
      EXPECT_EQ(items, (std::vector<std::wstring>{Text(IDS_CSP_CACHE_NONE), Text(IDS_CSP_CACHE_FOREVER),
                                                  Formatted(Text(IDS_CSP_CACHE_SECONDS), 30),
                                                  Formatted(Text(IDS_CSP_CACHE_MINUTES), 5)}));
      EXPECT_EQ(pPage->m_pOk->m_strCaption, Text(IDS_CSP_OK));
      EXPECT_EQ(pPage->m_pCancel->m_strCaption, Text(IDS_CSP_CANCEL));
      ExpectLooksLikeReference(hWnd, pictures.pszPinPage);
      ClickCancel(hWnd);
    });
    EXPECT_EQ(CMainDlg::ShowPopupDialog(CSP_DIALOG_INPUT_PIN, &context), kCancelled);
    EXPECT_TRUE(user.SawDialog());
  }
  {
    char szFirst[16] = {};
    char szSecond[16] = {};
    std::strcpy(szFirst, pictures.pszFirstSerial);
    std::strcpy(szSecond, pictures.pszSecondSerial);
    char* serials[] = {szFirst, szSecond};
    PopupDialogContext context{};
    context.dwDeviceCount = 2;
    context.ppszSerials = serials;
    CUser user([&](HWND hWnd) {
      auto* pPage = static_cast<CSelectDevicePage*>(CMainDlg::Current()->ShownPage());
      EXPECT_EQ(pPage->m_pPrompt->m_strText, Text(IDS_CSP_CHOOSE_DEVICE));
      ExpectLooksLikeReference(hWnd, pictures.pszDevicePage);
      PressKey(VK_RETURN);
    });
    EXPECT_EQ(CMainDlg::ShowPopupDialog(CSP_DIALOG_SELECT_DEVICE, &context), 0u);
    EXPECT_TRUE(user.SawDialog());
    EXPECT_EQ(context.pszChosenSerial, szFirst);
  }
}

}  // namespace
