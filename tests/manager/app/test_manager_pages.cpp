// The manager's pages in its real window under Xvfb, driven with real key
// presses and clicks: the main page with its tokens against a reference
// picture, and a PIN changed through the change-PIN page and proven through
// the device library.
#include <windows.h>

#include <zimo/CSPConfiguration.h>
#include <zimo/CSPDeviceLock.h>
#include <zimo/manager/unlock/UnlockCodes.h>

#include <cctype>

#include "ManagerTestKit.h"
#include "ManagerPageKit.h"

namespace zimo::test {
namespace {

using zimo::sim::SSimTokenIdentity;

// The first row's "Change PIN" link: the list starts 65 pixels down, the
// link 24 pixels into the row and 88 from its right edge.
constexpr int kChangePinX = 503 - 2 - 88 + 20;
constexpr int kChangePinY = 65 + 24 + 10;
// Its "Unlock PIN" link, 88 pixels further left.
constexpr int kUnlockX = kChangePinX - 88;

void RightClickIn(HWND hWnd, int x, int y) {
  RECT rc{};
  GetWindowRect(hWnd, &rc);
  SetCursorPos(rc.left + x, rc.top + y);
  Sleep(100);
  INPUT in[2]{};
  in[0].type = in[1].type = INPUT_MOUSE;
  in[0].mi.dwFlags = MOUSEEVENTF_RIGHTDOWN;
  in[1].mi.dwFlags = MOUSEEVENTF_RIGHTUP;
  SendInput(2, in, sizeof(INPUT));
  Sleep(300);
}

std::string ClipboardText() {
  std::string str;
  if (!OpenClipboard(nullptr)) return str;
  if (HANDLE h = GetClipboardData(CF_TEXT)) {
    if (const auto* p = static_cast<const char*>(GlobalLock(h))) {
      str = p;
      GlobalUnlock(h);
    }
  }
  CloseClipboard();
  return str;
}

bool SetClipboardUnicode(const std::wstring& str) {
  if (!OpenClipboard(nullptr)) return false;
  EmptyClipboard();
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, (str.size() + 1) * sizeof(wchar_t));
  bool bOk = false;
  if (h != nullptr) {
    std::memcpy(GlobalLock(h), str.c_str(), str.size() * sizeof(wchar_t));
    GlobalUnlock(h);
    bOk = SetClipboardData(CF_UNICODETEXT, h) != nullptr;
  }
  CloseClipboard();
  return bOk;
}

// The message page lies in a band across the middle of the window: whether
// it differs between two pictures by more than an edit's caret.
bool MessageBandDiffers(const SPixels& a, const SPixels& b) {
  size_t nDiff = 0;
  for (int y = std::max(0, a.h / 2 - 20); y < std::min(a.h, a.h / 2 + 20); ++y) {
    for (int x = 0; x < a.w; ++x) {
      const size_t i = static_cast<size_t>(y) * a.w + x;
      if (a.argb[i] != b.argb[i]) ++nDiff;
    }
  }
  return nDiff > static_cast<size_t>(a.w);
}

// Whether two captures of the window agree away from the first row, where
// the pointer rests on the link: the row takes its hover look whenever
// Wine's mouse tracking looks, the rest of the window says which page is up.
bool SameAwayFromFirstRow(const SPixels& a, const SPixels& b) {
  if (a.w != b.w || a.h != b.h || a.argb.empty()) return false;
  for (int y = 0; y < a.h; ++y) {
    if (y >= kChangePinY - 30 && y < kChangePinY + 30) continue;
    for (int x = 0; x < a.w; ++x) {
      const size_t i = static_cast<size_t>(y) * a.w + x;
      if (a.argb[i] != b.argb[i]) return false;
    }
  }
  return true;
}

// A message fades in, stands 3 s and fades out, each later on a loaded
// machine. A second without change is longer than any step of its fades
// takes even there: the window still that long shows it standing, or gone
// once its band has changed since.
constexpr DWORD kFadeStillMs = 1000;

// The window while its message stands (null pixels when it never does).
SPixels CaptureMessage(const RECT& rc) { return CaptureSettled(rc, kPageBoundMs, kFadeStillMs); }

bool WaitMessageGone(const RECT& rc, const SPixels& shown) {
  return WaitUntil([&] { return MessageBandDiffers(CaptureScreen(rc), shown); }, kPageBoundMs) &&
         !CaptureSettled(rc, kPageBoundMs, kFadeStillMs).argb.empty();
}

// The administrator's side: the challenge code read, the administrator
// token's signature over the token's 16-byte serial field and the
// challenge, written as an auth code.
std::wstring AnswerChallenge(const std::string& strAdminPath, const std::string& strCode, BYTE byMode) {
  namespace unlock = zimo::manager::unlock;
  unlock::ChallengeRecord record{};
  unlock::SChallengeInfo info;
  const std::wstring code(strCode.begin(), strCode.end());
  if (unlock::UnpackChallengeCode(code, unlock::UNLOCK_PRODUCT_ID, &record, &info) != S_OK) return {};
  Bytes data(16, 0);
  std::copy(info.strSerial.begin(), info.strSerial.end(), data.begin());
  const BYTE cbData = record[3];
  data.insert(data.end(), record.begin() + 4 + cbData - 16, record.begin() + 4 + cbData);
  IDeviceOperator* pAdmin = nullptr;
  if (OpenDevice(2, strAdminPath.c_str(), 0, &pAdmin) != ZI_ERR_OK) return {};
  BYTE rgbSignature[256] = {};
  unsigned nSignature = sizeof(rgbSignature);
  const bool bSigned = VerifyPIN(pAdmin, 0, kTokenAdminPin, sizeof(kTokenAdminPin) - 1) == ZI_ERR_OK &&
                       SignWithAdminKey(pAdmin, data.data(), static_cast<unsigned>(data.size()), rgbSignature,
                                        &nSignature) == ZI_ERR_OK;
  CloseDevice(&pAdmin);
  std::wstring auth;
  if (!bSigned || unlock::PackAuthCode(unlock::AUTH_KIND_RECORD, info.strSerial,
                                       std::span<const BYTE>(rgbSignature, nSignature), byMode, 0,
                                       unlock::UNLOCK_PRODUCT_ID, &auth) != S_OK) {
    return {};
  }
  return auth;
}

// The manager rig's suite (token server, provider, the manager run as
// Windows 7), with the run's language checked before each test.
class CManagerPagesTest : public CManagerFixture {
 protected:
  void SetUp() override {
    CManagerFixture::SetUp();
    if (HasFatalFailure()) return;
    // A locale that did not reach the program would pass off English as a
    // fallback.
    ASSERT_EQ(GetUserDefaultUILanguage(), RunLanguage().wUiLanguage) << "the run's locale did not reach the program";
  }
  // The sequence number of the last command the token was sent (its log
  // keeps only the latest ones), 0 before the first.
  static std::uint32_t LastCommandSeq(std::uint32_t dwIndex) {
    const auto log = s_pServer->GetCommandLog(dwIndex);
    return log && !log->empty() ? log->back().dwSeq : 0;
  }
  // Starts the manager and opens its window as the tray's "Open" does.
  HWND Open() {
    if (!m_manager.Start()) return nullptr;
    HWND hWnd = m_manager.Window();
    // The window opens where the one of the test before was, under the
    // pointer that test left on it (its last click, on the header's "?"):
    // the control there takes its hover look, and the leave that takes it
    // back comes only when Wine's mouse tracking next looks (every hover
    // time, later on a loaded machine), so a picture taken meanwhile showed
    // the hover. The pointer waits in the screen's bottom-left corner, away
    // from the tray's side where the window opens.
    SetCursorPos(0, GetSystemMetrics(SM_CYSCREEN) - 1);
    PostMessageW(hWnd, WM_COMMAND, 0x8007, 0);
    if (!WaitShown(hWnd)) return nullptr;
    SetForegroundWindow(hWnd);
    Sleep(500);
    return hWnd;
  }
};

TEST_F(CManagerPagesTest, MainPageWithThreeTokens) {
  const auto rsa = AddToken(Identity(kRsaFamily, "MGRPAGE0001"));
  ASSERT_EQ(ProvisionToken(rsa.strDevicePath, {{"rsa-sign", ZI_KEY_SIGNATURE, ZI_ALG_RSA2048, "Page RSA Holder"}})
                .size(),
            1u);
  const auto sm2 = AddToken(Identity(kSm2Family, "MGRPAGE0002"));
  ASSERT_EQ(ProvisionToken(sm2.strDevicePath,
                           {{"sm2-sign", ZI_KEY_SIGNATURE, ZI_ALG_SM2, "Page SM2 Holder", 30}}, 2000)
                .size(),
            1u);
  const auto locked = AddToken(Identity(kSm2Family, "MGRPAGE0003"));
  zimo::sim::SSimPinSetting blocked;
  blocked.byTriesLeft = 0;
  ASSERT_TRUE(s_pServer->SetPin(locked.dwIndex, blocked));

  HWND hWnd = Open();
  ASSERT_NE(hWnd, nullptr);
  ExpectManagerLooksLike(hWnd, "manager_main");

  // The wheel over the list brings the locked token into view, down to the
  // list's end. Each notch restarts the list's inertia rather than adding
  // to it, so notches the window takes in one go (a loaded machine) scroll
  // as far as one: the notches are spaced past an inertia's run, and any
  // two of them reach the end.
  RECT rc{};
  GetWindowRect(hWnd, &rc);
  SetCursorPos(rc.left + 250, rc.top + 200);
  for (int i = 0; i < 3; ++i) {
    INPUT in{};
    in.type = INPUT_MOUSE;
    in.mi.dwFlags = MOUSEEVENTF_WHEEL;
    in.mi.mouseData = static_cast<DWORD>(-WHEEL_DELTA);
    SendInput(1, &in, sizeof(in));
    Sleep(1500);
  }
  Sleep(1000);
  ExpectManagerLooksLike(hWnd, "manager_main_locked");
}

TEST_F(CManagerPagesTest, ChangePinEndToEnd) {
  const auto token = AddToken(Identity(kSm2Family, "MGRPAGE0011"));
  HWND hWnd = Open();
  ASSERT_NE(hWnd, nullptr);
  // The row is rebuilt (a reload notice, as another process sends it) while
  // the pointer rests on its link; the click then reaches the new row.
  RECT rc{};
  GetWindowRect(hWnd, &rc);
  SetCursorPos(rc.left + kChangePinX, rc.top + kChangePinY);
  Sleep(300);
  // The main page as it stands with the pointer on the link: what the
  // window shows again once the reload has rebuilt the row (the row itself
  // aside, whose hover look comes and goes with Wine's mouse tracking).
  const SPixels mainPage = CaptureSettled(rc, kPageBoundMs, kFadeStillMs);
  ASSERT_FALSE(mainPage.argb.empty()) << "the main page never stood still";
  const std::uint32_t dwSeqBefore = LastCommandSeq(token.dwIndex);
  COPYDATASTRUCT cds{0x741, static_cast<DWORD>(token.identity.strSerial.size()),
                     const_cast<char*>(token.identity.strSerial.data())};
  DWORD_PTR dwResult = 0;
  ASSERT_NE(SendMessageTimeoutW(hWnd, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_BLOCK, 10000, &dwResult),
            0);
  // The working thread reads the token under the device lock, then rebuilds
  // the row: the token was sent commands, the device lock is free again and
  // the window is the main page once more.
  ASSERT_TRUE(WaitUntil([&] { return LastCommandSeq(token.dwIndex) > dwSeqBefore; }, kPageBoundMs))
      << "the reload never reached the token";
  {
    InitializeConfiguration(nullptr);
    const CGlobalMutexLock lock(kDeviceLockWaitMs);
    ASSERT_TRUE(lock.IsHeld());
  }
  ASSERT_TRUE(
      WaitUntil([&] { return SameAwayFromFirstRow(CaptureSettled(rc, kPageBoundMs, kFadeStillMs), mainPage); },
                kPageBoundMs))
      << "the main page did not come back after the reload";
  ClickIn(hWnd, kChangePinX, kChangePinY);
  ExpectManagerLooksLike(hWnd, "manager_change_pin_empty", kPageBoundMs);

  // Equal lengths but different texts: the rule message at once, OK stays
  // disabled.
  TypeText(kTokenPin);
  PressKey(VK_TAB);
  TypeText("ABC123");
  PressKey(VK_TAB);
  TypeText("ABC124");
  ExpectManagerLooksLike(hWnd, "manager_change_pin_mismatch", kPageBoundMs);
  PressKey(VK_ESCAPE);
  // The page is gone once the window is the main page again (the pointer
  // still on the link), and the next click opens it afresh, empty.
  ASSERT_TRUE(WaitUntil([&] { return SameAwayFromFirstRow(CaptureScreen(rc), mainPage); }, kPageBoundMs))
      << "the change-PIN page did not close";
  ClickIn(hWnd, kChangePinX, kChangePinY);
  ExpectManagerLooksLike(hWnd, "manager_change_pin_empty", kPageBoundMs);

  // A new PIN equal to the default one is refused first.
  TypeText(kTokenPin);
  PressKey(VK_TAB);
  TypeText(kTokenPin);
  PressKey(VK_TAB);
  TypeText(kTokenPin);
  PressKey(VK_RETURN);
  ExpectManagerLooksLike(hWnd, "manager_change_pin_default", kPageBoundMs);
  EXPECT_TRUE(TokenTakesPin(token.strDevicePath, kTokenPin));

  // The new-PIN edit has the focus after a refusal.
  TypeText(kChangedUserPin);
  PressKey(VK_TAB);
  TypeText(kChangedUserPin);
  PressKey(VK_RETURN);
  // The result's message stays only three seconds after it has faded in:
  // looked for from the press on, before the token is asked (which waits
  // for the device behind the manager's task).
  ExpectManagerLooksLike(hWnd, "manager_change_pin_done", kPageBoundMs);
  EXPECT_TRUE(WaitUntil([&] { return TokenTakesPin(token.strDevicePath, kChangedUserPin); }, 30000));
}

// While a token operation waits for the device lock (another process's
// signature holds it), the status page covers the window.
TEST_F(CManagerPagesTest, StatusPageWhileTheOperationWaits) {
  const auto token = AddToken(Identity(kSm2Family, "MGRPAGE0061"));
  HWND hWnd = Open();
  ASSERT_NE(hWnd, nullptr);
  ClickIn(hWnd, kChangePinX, kChangePinY);
  Sleep(1000);
  TypeText(kTokenPin);
  PressKey(VK_TAB);
  TypeText(kChangedUserPin);
  PressKey(VK_TAB);
  TypeText(kChangedUserPin);
  {
    InitializeConfiguration(nullptr);
    const CGlobalMutexLock lock(kDeviceLockWaitMs);
    ASSERT_TRUE(lock.IsHeld());
    PressKey(VK_RETURN);
    Sleep(1500);
    SetCursorPos(0, 0);
    Sleep(300);
    ExpectManagerLooksLike(hWnd, "manager_status");
    EXPECT_TRUE(TokenTakesPin(token.strDevicePath, kTokenPin));
  }
  EXPECT_TRUE(WaitUntil([&] { return TokenTakesPin(token.strDevicePath, kChangedUserPin); }, 30000));
}

// The token pulled while its change-PIN page is open: the row goes, the
// page closes with "Device removed".
TEST_F(CManagerPagesTest, RemovalClosesTheChangePinPage) {
  const auto token = AddToken(Identity(kSm2Family, "MGRPAGE0041"));
  HWND hWnd = Open();
  ASSERT_NE(hWnd, nullptr);
  ClickIn(hWnd, kChangePinX, kChangePinY);
  Sleep(1000);
  TypeText(kTokenPin);
  ASSERT_TRUE(s_pServer->RemoveToken(token.dwIndex));
  m_tokens.clear();
  auto record = HidInterfaceRecord(token.strDevicePath);
  DWORD_PTR dwResult = 0;
  SendMessageTimeoutW(hWnd, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, reinterpret_cast<LPARAM>(record.data()),
                      SMTO_BLOCK, 10000, &dwResult);
  ExpectManagerLooksLike(hWnd, "manager_removed", kPageBoundMs);

  // The message closes by itself (a press while it shows does not open the
  // about page); the header's "?" then slides the about page up with the
  // version of the program's resource.
  RECT rc{};
  GetWindowRect(hWnd, &rc);
  const SPixels shown = CaptureMessage(rc);
  ASSERT_FALSE(shown.argb.empty()) << "the removal's message never stood still";
  ASSERT_TRUE(WaitMessageGone(rc, shown)) << "the removal's message stayed";
  ClickIn(hWnd, 503 - 56 + 14, 14);
  ExpectManagerLooksLike(hWnd, "manager_about", kPageBoundMs);
}

// As shipped, the rename, administrator-PIN unlock and reset pages have no
// road in: the name is plain text, a token whose unlock mode is 0 has no
// unlock link, and the reset link is switched off. Pressing where those
// links would be leaves the main page as it was.
TEST_F(CManagerPagesTest, NoRoadToTheRenameAndAdministratorPinPages) {
  AddToken(Identity(kSm2Family, "MGRPAGE0051", 1));
  AddToken(Identity(kSm2Family, "MGRPAGE0052", 0));
  HWND hWnd = Open();
  ASSERT_NE(hWnd, nullptr);
  RECT rc{};
  GetWindowRect(hWnd, &rc);
  SetCursorPos(rc.left + 250, rc.bottom + 50);
  // The page as it stays: the rows may still be drawing after the window
  // has faded in, later on a loaded machine.
  const SPixels before = CaptureSettled(rc, 20000);
  ASSERT_FALSE(before.argb.empty()) << "the main page did not settle";
  // The second row starts one plain row (136 pixels) further down.
  constexpr int kRowHeight = 136;
  const POINT spots[] = {
      {2 + 80 + 30, kChangePinY},               // the first token's name
      {kUnlockX - 50, kChangePinY},             // where its reset link would be
      {2 + 80 + 30, kChangePinY + kRowHeight},  // the second token's name
      {kUnlockX, kChangePinY + kRowHeight},     // where its unlock link would be
  };
  for (const POINT& pt : spots) {
    ClickIn(hWnd, pt.x, pt.y);
    Sleep(1000);
    SetCursorPos(rc.left + 250, rc.bottom + 50);
    // A press that opened anything leaves it open; a hover's fading
    // highlight goes.
    size_t nDiff = 0;
    EXPECT_TRUE(WaitUntil([&] { return (nDiff = CountDifferences(CaptureScreen(rc), before)) == 0; }))
        << "a press at " << pt.x << "," << pt.y << " changed the window: " << nDiff << " pixels";
    if (nDiff != 0) {
      // Both pictures, for a person to see what changed.
      CreateDirectoryW(HostPath(ZIMO_MGR_PICTURE_OUT_DIR, nullptr).c_str(), nullptr);
      SavePng(before, HostPath(ZIMO_MGR_PICTURE_OUT_DIR, "no_road_before.png"));
      const std::string strAfter = "no_road_after_" + std::to_string(pt.x) + "_" + std::to_string(pt.y) + ".png";
      SavePng(CaptureScreen(rc), HostPath(ZIMO_MGR_PICTURE_OUT_DIR, strAfter.c_str()));
    }
  }
}

TEST_F(CManagerPagesTest, UnlockWithAnAdministratorsAnswer) {
  const auto token = AddToken(Identity(kSm2Family, "MGRPAGE0021"));
  zimo::sim::SSimPinSetting blocked;
  blocked.strPin = "Forgotten1";
  blocked.byTriesLeft = 0;
  ASSERT_TRUE(s_pServer->SetPin(token.dwIndex, blocked));
  SSimTokenIdentity adminIdentity;
  adminIdentity.wPid = 0xF00B;
  adminIdentity.strSerial = "MGRADMIN01";
  const auto admin = AddToken(adminIdentity);
  HWND hWnd = Open();
  ASSERT_NE(hWnd, nullptr);

  // The challenge page asks the token at once; "Copy" puts its code on the
  // clipboard, exactly the 80 lowercase digits.
  ClickIn(hWnd, kUnlockX, kChangePinY);
  SetCursorPos(0, 0);
  // The code is the token's fresh challenge: its edit is left out.
  ExpectManagerLooksLikeExcept(hWnd, "manager_challenge", RECT{1 + 32, 1 + 100, 1 + 32 + (503 - 2) - 172, 1 + 128},
                               kPageBoundMs);
  // "Copy" puts the code on the clipboard and shows "Copied" for 3 s (longer
  // on a loaded machine) in a band across the middle of the window, over the
  // answer's edit: what is pasted before it has gone lands on the message,
  // not in the edit. It has come and gone when the band has changed and
  // then looks as it did before the press, the pointer kept off the window.
  RECT rcWindow{};
  GetWindowRect(hWnd, &rcWindow);
  const auto copyCode = [&](const std::string& strOld) {
    SetCursorPos(0, 0);
    Sleep(300);
    const SPixels before = CaptureScreen(rcWindow);
    ClickIn(hWnd, 1 + (503 - 2) - 120 + 44, 1 + 100 + 14);
    std::string strNew;
    EXPECT_TRUE(WaitUntil([&] { return (strNew = ClipboardText()).size() == 80 && strNew != strOld; }, 20000))
        << strNew;
    SetCursorPos(0, 0);
    EXPECT_TRUE(WaitUntil([&] { return MessageBandDiffers(CaptureScreen(rcWindow), before); }, 20000))
        << "no Copied message";
    EXPECT_TRUE(WaitUntil([&] { return !MessageBandDiffers(CaptureScreen(rcWindow), before); }, 30000))
        << "the Copied message stayed";
    return strNew;
  };
  std::string strCode = copyCode("");
  ASSERT_EQ(strCode.size(), 80u);
  EXPECT_TRUE(std::all_of(strCode.begin(), strCode.end(),
                          [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)) || (ch >= 'a' && ch <= 'f'); }));

  // An answer the token refuses (signed over another challenge): the page
  // says so and asks the token for a new challenge.
  std::string strOther = strCode;
  strOther[60] = strOther[60] == '0' ? '1' : '0';
  {
    // The record's checksum is made again for the changed challenge byte.
    namespace unlock = zimo::manager::unlock;
    unlock::ChallengeRecord record{};
    const std::wstring wide(strOther.begin(), strOther.end());
    ASSERT_TRUE(unlock::HexStringToBinary(wide, record));
    const auto sum = unlock::CalculateUnlockCheckSum(std::span(record).first(36));
    std::copy(sum.begin(), sum.end(), record.begin() + 36);
    std::wstring fixed;
    unlock::BinaryToHexString(record, fixed);
    strOther.assign(fixed.begin(), fixed.end());
  }
  const std::wstring wrong = AnswerChallenge(admin.strDevicePath, strOther, 0);
  ASSERT_EQ(wrong.size(), 176u);
  ASSERT_TRUE(SetClipboardUnicode(wrong));
  RightClickIn(hWnd, 1 + 32 + 100, 1 + 156 + 14);
  PressKey(VK_RETURN);
  Sleep(3000);
  const std::string strNewCode = copyCode(strCode);
  ASSERT_EQ(strNewCode.size(), 80u);
  strCode = strNewCode;

  // The answer in capital letters, pasted with a right click; Enter sends it.
  std::wstring auth = AnswerChallenge(admin.strDevicePath, strCode, 0);
  ASSERT_EQ(auth.size(), 176u);
  for (auto& ch : auth) ch = static_cast<wchar_t>(std::towupper(ch));
  ASSERT_TRUE(SetClipboardUnicode(auth));
  RightClickIn(hWnd, 1 + 32 + 100, 1 + 156 + 14);
  PressKey(VK_RETURN);
  // As after the change of PIN: the result's message, looked for from the
  // press on.
  ExpectManagerLooksLike(hWnd, "manager_unlock_done", kPageBoundMs);
  EXPECT_TRUE(WaitUntil(
      [&] {
        const auto status = s_pServer->GetTokenStatus(token.dwIndex);
        return status && status->pins[zimo::sim::kSimPinUser].byTriesLeft == 10;
      },
      30000));
  EXPECT_TRUE(TokenTakesPin(token.strDevicePath, kTokenPin));
}

}  // namespace
}  // namespace zimo::test
