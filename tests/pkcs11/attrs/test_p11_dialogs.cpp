// The PKCS#11 module's dialogs under a real X display (Xvfb): the PIN entry
// typed through the low-level keyboard hook with real input (SendInput), and
// the touch-to-confirm dialog whose worker waits for a simulated
// button-confirm token through WaitPressButton. Each dialog is captured and
// compared with the reference picture beside this file.
#include <gtest/gtest.h>
#include <zimo/ZiMiddleware.h>
#include <zimo/pkcs11/P11Dialogs.h>
#include <zimo/pkcs11/P11Resources.h>

// GDI+ needs the COM declarations and min/max in scope.
#include <objbase.h>
#include <algorithm>
using std::max;
using std::min;
#include <gdiplus.h>
#include <zimo/test/DialogDriver.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "../../devicelib/api/FlatApiBed.h"

namespace {

constexpr HRESULT kCancelled = static_cast<HRESULT>(0x8010006Eu);
constexpr HRESULT kTimeout = static_cast<HRESULT>(0x8010000Au);

// ---------------------------------------------------------------- input and pictures

using zimo::test::ClickControl;
using zimo::test::KeyWithScan;
using zimo::test::WaitFor;

void Tap(WORD vk) {
  KeyWithScan(vk, false);
  KeyWithScan(vk, true);
}
void Chord(WORD modifier, WORD vk) {
  KeyWithScan(modifier, false);
  Tap(vk);
  KeyWithScan(modifier, true);
}

class CGdiplus {
 public:
  CGdiplus() {
    Gdiplus::GdiplusStartupInput input;
    Gdiplus::GdiplusStartup(&m_token, &input, nullptr);
  }
  ~CGdiplus() { Gdiplus::GdiplusShutdown(m_token); }

 private:
  ULONG_PTR m_token = 0;
};

bool PngEncoder(CLSID* pClsid) {
  UINT n = 0, size = 0;
  Gdiplus::GetImageEncodersSize(&n, &size);
  std::vector<BYTE> buf(size);
  auto* pCodecs = reinterpret_cast<Gdiplus::ImageCodecInfo*>(buf.data());
  Gdiplus::GetImageEncoders(n, size, pCodecs);
  for (UINT i = 0; i < n; ++i) {
    if (std::wcscmp(pCodecs[i].MimeType, L"image/png") == 0) {
      *pClsid = pCodecs[i].Clsid;
      return true;
    }
  }
  return false;
}

std::wstring Widen(const char* psz) { return std::wstring(psz, psz + std::strlen(psz)); }

// Captures the window from the screen, writes it beside the test's outputs
// and compares it with the reference: same size, at most 1 % of the pixels
// differing by more than a small amount in a channel (font smoothing).
void ExpectMatchesReference(HWND hWnd, const char* pszName) {
  CGdiplus gdiplus;
  RedrawWindow(hWnd, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
  Sleep(300);
  RECT rc{};
  GetWindowRect(hWnd, &rc);
  const int w = rc.right - rc.left, h = rc.bottom - rc.top;
  HDC hScreen = GetDC(nullptr);
  HDC hMem = CreateCompatibleDC(hScreen);
  HBITMAP hBmp = CreateCompatibleBitmap(hScreen, w, h);
  HGDIOBJ hOld = SelectObject(hMem, hBmp);
  BitBlt(hMem, 0, 0, w, h, hScreen, rc.left, rc.top, SRCCOPY);
  SelectObject(hMem, hOld);
  Gdiplus::Bitmap shot(hBmp, nullptr);
  CLSID png{};
  ASSERT_TRUE(PngEncoder(&png));
  const std::wstring strOut = Widen(ZIMO_P11_SHOT_DIR) + L"/" + Widen(pszName) + L".png";
  CreateDirectoryW(Widen(ZIMO_P11_SHOT_DIR).c_str(), nullptr);
  EXPECT_EQ(shot.Save(strOut.c_str(), &png, nullptr), Gdiplus::Ok);
  DeleteObject(hBmp);
  DeleteDC(hMem);
  ReleaseDC(nullptr, hScreen);

  const std::wstring strRef = Widen(ZIMO_P11_REF_DIR) + L"/" + Widen(pszName) + L".png";
  Gdiplus::Bitmap ref(strRef.c_str());
  ASSERT_EQ(ref.GetLastStatus(), Gdiplus::Ok) << "no reference picture " << pszName << ".png; the capture is in "
                                              << ZIMO_P11_SHOT_DIR;
  Gdiplus::Bitmap got(strOut.c_str());
  ASSERT_EQ(got.GetWidth(), ref.GetWidth()) << pszName;
  ASSERT_EQ(got.GetHeight(), ref.GetHeight()) << pszName;
  unsigned nDiffer = 0;
  for (UINT y = 0; y < ref.GetHeight(); ++y) {
    for (UINT x = 0; x < ref.GetWidth(); ++x) {
      Gdiplus::Color a, b;
      got.GetPixel(static_cast<INT>(x), static_cast<INT>(y), &a);
      ref.GetPixel(static_cast<INT>(x), static_cast<INT>(y), &b);
      const int d = std::max({std::abs(a.GetR() - b.GetR()), std::abs(a.GetG() - b.GetG()), std::abs(a.GetB() - b.GetB())});
      if (d > 48) ++nDiffer;
    }
  }
  EXPECT_LE(nDiffer, ref.GetWidth() * ref.GetHeight() / 100) << pszName << " differs from its reference";
}

// ---------------------------------------------------------------- PIN entry

TEST(P11Dialogs, CharactersFollowShiftAndCapsLock) {
  struct SCase {
    wchar_t c;
    bool bShift, bCaps;
    wchar_t expect;
  };
  for (const SCase c : {SCase{L'A', false, false, L'a'}, SCase{L'A', true, false, L'A'}, SCase{L'A', false, true, L'A'},
                        SCase{L'A', true, true, L'a'}, SCase{L'1', true, false, L'!'}, SCase{L'1', false, true, L'1'},
                        SCase{L'`', true, false, L'~'}, SCase{L'\\', true, true, L'|'}, SCase{L';', true, false, L':'},
                        SCase{L'=', true, false, L'+'}}) {
    EXPECT_EQ(CharFromKeyState(c.c, c.bShift, c.bCaps), c.expect) << static_cast<int>(c.c) << c.bShift << c.bCaps;
  }
}

// Runs the PIN dialog on a thread of its own, as the token layer's thread
// would, while the test types.
class CPinDialogRun {
 public:
  CPinDialogRun() {
    m_thread = std::thread([this] {
      m_dlg.Initialize(nullptr, 5);
      m_dlg.Show();
      m_bDone = true;
    });
  }
  ~CPinDialogRun() {
    if (m_thread.joinable()) {
      if (!m_bDone && m_dlg.Window() != nullptr) PostMessageW(m_dlg.Window(), WM_CLOSE, 0, 0);
      m_thread.join();
    }
  }
  // Shown, in the foreground, and the PIN edit has the focus (so its hook
  // is installed).
  bool WaitShown() {
    return WaitFor([this] {
      if (m_dlg.Window() == nullptr || !IsWindowVisible(m_dlg.Window())) return false;
      GUITHREADINFO info{};
      info.cbSize = sizeof(info);
      return GetForegroundWindow() == m_dlg.Window() &&
             GetGUIThreadInfo(GetWindowThreadProcessId(m_dlg.Window(), nullptr), &info) &&
             info.hwndFocus == Item(IDC_P11_PIN_EDIT);
    });
  }
  bool WaitDone() { return WaitFor([this] { return m_bDone.load(); }); }
  HWND Item(int nId) { return GetDlgItem(m_dlg.Window(), nId); }
  int EditLength() { return GetWindowTextLengthW(Item(IDC_P11_PIN_EDIT)); }
  CInputPINDlg m_dlg{GetModuleHandleW(nullptr)};
  std::atomic<bool> m_bDone{false};
  std::thread m_thread;
};

TEST(P11Dialogs, PinTypedThroughTheHookReachesTheCaller) {
  CPinDialogRun run;
  ASSERT_TRUE(run.WaitShown());
  Sleep(200);
  Tap(VK_BACK);  // nothing to delete
  EXPECT_EQ(run.EditLength(), 0);
  Tap('A');                  // a
  EXPECT_TRUE(WaitFor([&] { return run.EditLength() == 1; })) << run.EditLength();
  Chord(VK_SHIFT, 'A');      // A
  EXPECT_TRUE(WaitFor([&] { return run.EditLength() == 2; })) << run.EditLength();
  Chord(VK_CONTROL, 'V');    // nothing: no paste
  Sleep(200);
  EXPECT_EQ(run.EditLength(), 2);
  Tap('1');                  // 1
  Chord(VK_SHIFT, '2');      // @
  Tap(VK_NUMPAD7);           // 7
  ASSERT_TRUE(WaitFor([&] { return run.EditLength() == 5; })) << run.EditLength();
  EXPECT_FALSE(IsWindowEnabled(run.Item(IDC_P11_OK))) << "five characters are too few";
  Tap(VK_OEM_MINUS);         // -
  ASSERT_TRUE(WaitFor([&] { return IsWindowEnabled(run.Item(IDC_P11_OK)) != FALSE; }));
  EXPECT_EQ(run.EditLength(), 6);
  ExpectMatchesReference(run.m_dlg.Window(), "pin_dialog_six");
  Tap(VK_RETURN);
  Tap(VK_ESCAPE);
  Sleep(200);
  EXPECT_FALSE(run.m_bDone) << "Enter and Escape end nothing";
  for (int i = 0; i < 11; ++i) Tap('Z');  // 10 fit, the 17th character is ignored
  ASSERT_TRUE(WaitFor([&] { return run.EditLength() == 16; }));
  Sleep(200);
  EXPECT_EQ(run.EditLength(), 16);
  Tap(VK_BACK);
  ASSERT_TRUE(WaitFor([&] { return run.EditLength() == 15; }));
  ClickControl(run.Item(IDC_P11_OK));
  ASSERT_TRUE(run.WaitDone());
  CSecureBuffer pin;
  ASSERT_EQ(run.m_dlg.GetPIN(&pin), S_OK);
  const std::string strPin(reinterpret_cast<const char*>(pin.data()));
  EXPECT_EQ(strPin, "aA1@7-zzzzzzzzz");
}

TEST(P11Dialogs, CancelAndCloseLeaveThePinUnconfirmed) {
  for (const bool bCloseBox : {false, true}) {
    CPinDialogRun run;
    ASSERT_TRUE(run.WaitShown());
    Sleep(200);
    for (WORD vk : {'1', '2', '3', '4', '5', '6'}) Tap(vk);
    ASSERT_TRUE(WaitFor([&] { return run.EditLength() == 6; })) << run.EditLength();
    if (bCloseBox) {
      PostMessageW(run.m_dlg.Window(), WM_SYSCOMMAND, SC_CLOSE, 0);
    } else {
      ClickControl(run.Item(IDC_P11_CANCEL));
    }
    ASSERT_TRUE(run.WaitDone());
    CSecureBuffer pin;
    EXPECT_EQ(run.m_dlg.GetPIN(&pin), kCancelled);
    EXPECT_TRUE(pin.empty());
  }
  CInputPINDlg never(GetModuleHandleW(nullptr));
  CSecureBuffer pin;
  EXPECT_EQ(never.GetPIN(&pin), E_FAIL);
}

// ---------------------------------------------------------------- touch to confirm

// The caller's side of a button wait: its callback context starts with the
// wait state the dialog writes and CB_WAIT_STATE reads.
struct SConfirmCaller {
  P11WaitState waitState;
  IDeviceOperator* pDev = nullptr;
  std::atomic<HWND> hDialog{nullptr};
  HRESULT hDialogResult = 0;
};

HRESULT ConfirmCallback(DWORD dwCode, void* pCSPContext, void* pMiddlewareConext) {
  auto* const pCaller = static_cast<SConfirmCaller*>(pCSPContext);
  switch (dwCode) {
    case CB_VERIFY_PIN: {
      pCaller->waitState.lState = 0;
      COperationConfirmDlg dlg(GetModuleHandleW(nullptr));
      ConfirmContext ctx;
      ctx.pszMessage = L"Too many times of error PIN verification, please touch your Tovu to continue";
      ctx.pfnWait = &WaitPressButton;
      ctx.pCallbackContext = &pCaller->waitState;
      ctx.pRecord = static_cast<ZI_CALLBACK_CONTEXT*>(pMiddlewareConext);
      std::thread watch([&] {
        WaitFor([&] { return ctx.hDlg != nullptr; });
        pCaller->hDialog = ctx.hDlg;
      });
      dlg.Show(&ctx);
      watch.join();
      pCaller->hDialog = nullptr;
      pCaller->hDialogResult = ctx.hResult;
      return ctx.hResult;
    }
    case CB_WAIT_STATE:
      return pCaller->waitState.lState.load();
    default:
      return static_cast<HRESULT>(0x80090029u);
  }
}

class P11ConfirmDialog : public zimo::test::CFlatApiTest {
 protected:
  // Opens a button-confirm token that waits for its button at every PIN
  // verification and runs the verification on a thread of its own.
  void Start() {
    ASSERT_EQ(AddAndOpen(zimo::test::FlatIdentity(ZI_ALG_SM4, 0xF414)), ZI_ERR_OK);
    zimo::sim::SSimButtonPolicy policy;
    policy.dwNeeds = zimo::sim::kSimButtonVerify;
    ASSERT_TRUE(s_pServer->SetButtonPolicy(m_token.dwIndex, policy));
    m_caller.pDev = m_pDev;
    m_verify = std::thread([this] {
      m_hVerify = VerifyPinEx(m_pDev, 1, zimo::test::kFlatUserPin,
                              static_cast<BYTE>(std::strlen(zimo::test::kFlatUserPin)), ConfirmCallback, &m_caller);
      m_bDone = true;
    });
    ASSERT_TRUE(WaitFor([&] { return m_caller.hDialog.load() != nullptr && IsWindowVisible(m_caller.hDialog); }));
  }
  void TearDown() override {
    if (m_verify.joinable()) m_verify.join();
    CFlatApiTest::TearDown();
  }
  std::wstring CountdownText() {
    wchar_t sz[128] = {};
    GetDlgItemTextW(m_caller.hDialog, IDC_P11_COUNTDOWN, sz, 128);
    return sz;
  }

  SConfirmCaller m_caller;
  std::thread m_verify;
  std::atomic<bool> m_bDone{false};
  HRESULT m_hVerify = E_FAIL;
};

TEST_F(P11ConfirmDialog, APressCompletesTheOperation) {
  Start();
  EXPECT_EQ(CountdownText(), L"CANCEL(in 30 seconds)");
  ExpectMatchesReference(m_caller.hDialog, "confirm_dialog");
  ASSERT_TRUE(s_pServer->PressButton(m_token.dwIndex));
  ASSERT_TRUE(WaitFor([&] { return m_bDone.load(); }));
  EXPECT_EQ(m_caller.hDialogResult, S_OK);
  EXPECT_EQ(m_hVerify, ZI_ERR_OK);
  EXPECT_TRUE(MutexFree());
}

TEST_F(P11ConfirmDialog, TheCancelLinkEndsTheWait) {
  Start();
  ClickControl(GetDlgItem(m_caller.hDialog, IDC_P11_COUNTDOWN));
  ASSERT_TRUE(WaitFor([&] { return m_bDone.load(); }));
  EXPECT_EQ(m_caller.hDialogResult, kCancelled);
  EXPECT_EQ(m_hVerify, kCancelled);
  const auto status = s_pServer->GetTokenStatus(m_token.dwIndex);
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->fButtonWaiting) << "the token was told to stop waiting";
}

TEST_F(P11ConfirmDialog, TheCountdownEndsWithATimeout) {
  Start();
  ASSERT_TRUE(WaitFor([&] { return m_bDone.load(); }, 40000));
  EXPECT_EQ(m_caller.hDialogResult, kTimeout);
  EXPECT_EQ(m_hVerify, kTimeout);
}


// A wait function standing in for the device library: it waits until the
// dialog sets the wait state (cancel link or countdown) and then answers
// what the test asks for, as a token that finished at that very moment or
// a device library that reports the cancel in its own numbering would.
std::atomic<HRESULT> g_hWaitAnswer{S_OK};
HRESULT FakeWait(void* pCallbackContext, ZI_CALLBACK_CONTEXT*) {
  auto* const pState = static_cast<P11WaitState*>(pCallbackContext);
  WaitFor([&] { return pState->lState.load() != 0; }, 20000);
  return g_hWaitAnswer.load();
}

TEST(P11ConfirmOutcome, ACompletedOperationOutranksTheCancelAndWaitCodesAreMapped) {
  struct SCase {
    HRESULT hWaitAnswer;
    HRESULT hExpect;
  };
  for (const SCase c : {SCase{S_OK, S_OK}, SCase{static_cast<HRESULT>(0x8000F322u), kCancelled},
                        SCase{static_cast<HRESULT>(0x80090020u), kCancelled}}) {
    g_hWaitAnswer = c.hWaitAnswer;
    P11WaitState state;
    ConfirmContext ctx;
    ctx.pszMessage = L"confirm";
    ctx.pfnWait = &FakeWait;
    ctx.pCallbackContext = &state;
    std::atomic<bool> bDone{false};
    std::thread ui([&] {
      COperationConfirmDlg dlg(GetModuleHandleW(nullptr));
      dlg.Show(&ctx);
      bDone = true;  // the worker has ended by now: Show joins it
    });
    ASSERT_TRUE(WaitFor([&] { return ctx.hDlg != nullptr && IsWindowVisible(ctx.hDlg); }));
    Sleep(200);
    ClickControl(GetDlgItem(ctx.hDlg, IDC_P11_COUNTDOWN));
    ASSERT_TRUE(WaitFor([&] { return bDone.load(); }));
    ui.join();
    EXPECT_EQ(ctx.hResult, c.hExpect) << std::hex << c.hWaitAnswer;
    EXPECT_EQ(ctx.hDlg, nullptr);
  }
}

}  // namespace
