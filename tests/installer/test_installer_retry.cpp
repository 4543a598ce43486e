// The retry box of a real installer run, in real windows under Xvfb: a file
// held open without sharing and the device lock held by another process
// make the install ask; Retry after the cause is gone finishes the install,
// Cancel rolls every file back and starts the manager that ran before.
#include "InstallerRig.h"

#include <zimo/test/DialogDriver.h>

namespace zimo::test {
namespace {

constexpr wchar_t kEnglishText[] =
    L"Components of Vemo are being used by another application (probably web browser). Please confirm and close the "
    L"application, then retry.";

TEST(InstallerWorker, Run) {
  const char* pszJob = WorkerJob();
  if (pszJob == nullptr) GTEST_SKIP() << "worker only";
  if (std::string(pszJob) == "hold-lock") HoldDeviceLock();
}

BOOL CALLBACK FindRetryBoxProc(HWND hWnd, LPARAM lParam) {
  wchar_t szClass[64] = {}, szTitle[64] = {};
  GetClassNameW(hWnd, szClass, 64);
  GetWindowTextW(hWnd, szTitle, 64);
  if (IsWindowVisible(hWnd) && std::wstring(szClass) == L"#32770" && std::wstring(szTitle) == L"Vemo") {
    *reinterpret_cast<HWND*>(lParam) = hWnd;
    return FALSE;
  }
  return TRUE;
}

// The installer's retry box (any process), or null when the installer
// ended without one (its answer then goes into the failure) or after dwMs.
HWND WaitForRetryBox(HANDLE hSetup, DWORD dwMs = 90000) {
  HWND hBox = nullptr;
  bool bEnded = false;
  WaitFor(
      [&] {
        EnumWindows(&FindRetryBoxProc, reinterpret_cast<LPARAM>(&hBox));
        bEnded = WaitForSingleObject(hSetup, 0) == WAIT_OBJECT_0;
        return hBox != nullptr || bEnded;
      },
      dwMs);
  if (hBox != nullptr) {
    Sleep(500);
  } else if (bEnded) {
    const auto bytes = Bytes(ResultFile());
    ADD_FAILURE() << "the installer ended without asking: " << std::string(bytes.begin(), bytes.end());
  }
  return hBox;
}

std::wstring BoxText(HWND hBox) {
  wchar_t sz[512] = {};
  GetDlgItemTextW(hBox, 0xFFFF, sz, 512);
  return sz;
}

class CRetryBox : public ::testing::Test {
 protected:
  void SetUp() override {
    CleanSystem();
    const SSetupAnswer answer = RunSetup(L"/ACTION=install /NOTIFY=1 /RUN=1");
    ASSERT_EQ(answer.strAnswer, "0");
    ASSERT_TRUE(WaitFor([] { return ManagerRunning(); }, 20000));
  }
  void TearDown() override { CleanSystem(); }
};

TEST_F(CRetryBox, AFileInUseAsksAndRetryFinishesOnceItIsFree) {
  // Open without any sharing: not even its backup can be read.
  MarkAsOld(LiveCsp());
  HANDLE hHeld = CreateFileW(LiveCsp().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(hHeld, INVALID_HANDLE_VALUE);
  HANDLE hSetup = StartSetup(L"/ACTION=install /NOTIFY=1 /RUN=1 /INTERACTIVE");
  HWND hBox = WaitForRetryBox(hSetup);
  ASSERT_NE(hBox, nullptr) << "no retry box";
  EXPECT_EQ(BoxText(hBox), kEnglishText);
  ExpectWindowLooksLike(hBox, "retry_box_en.png", ZIMO_INSTALLER_PICTURE_REF_DIR, ZIMO_INSTALLER_PICTURE_OUT_DIR);
  CloseHandle(hHeld);
  ClickControl(GetDlgItem(hBox, IDRETRY));
  const SSetupAnswer answer = FinishSetup(hSetup);
  EXPECT_EQ(answer.strAnswer, "0");
  EXPECT_EQ(answer.strRest, "empty");
  EXPECT_EQ(Bytes(LiveCsp()), Bytes(ProgramFolder() + L"\\" + kCspFileName));
  EXPECT_TRUE(WaitFor([] { return ManagerRunning(); }, 20000));
}

TEST_F(CRetryBox, CancelRollsEveryFileBackAndStartsTheManagerAgain) {
  MarkAsOld(LiveCsp());
  MarkAsOld(LiveShell());
  const auto oldCsp = Bytes(LiveCsp());
  const auto oldShell = Bytes(LiveShell());
  const auto oldManager = Bytes(kManagerPath);
  // The CSP open for reading by a program that lets others read it: it is
  // backed up, but cannot be deleted or moved. The manager is deleted before
  // the CSP stops the step, so the rollback brings the manager back as well.
  HANDLE hHeld =
      CreateFileW(LiveCsp().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(hHeld, INVALID_HANDLE_VALUE);
  HANDLE hSetup = StartSetup(L"/ACTION=install /NOTIFY=1 /RUN=1 /INTERACTIVE");
  HWND hBox = WaitForRetryBox(hSetup);
  ASSERT_NE(hBox, nullptr) << "no retry box";
  SetForegroundWindow(hBox);
  PressKey(VK_ESCAPE);
  const SSetupAnswer answer = FinishSetup(hSetup);
  CloseHandle(hHeld);
  EXPECT_EQ(answer.strAnswer, "-2147024864");  // 0x80070020, in use
  EXPECT_EQ(answer.strRest, "empty");
  EXPECT_EQ(Bytes(LiveCsp()), oldCsp);
  EXPECT_EQ(Bytes(LiveShell()), oldShell);
  EXPECT_EQ(Bytes(kManagerPath), oldManager);
  EXPECT_TRUE(WaitFor([] { return ManagerRunning(); }, 20000)) << "the manager that ran was not started again";
  for (const std::wstring& strLive : {std::wstring(kManagerPath), LiveCsp(), LiveShell()}) {
    EXPECT_FALSE(Exists(strLive + L".backup"));
    EXPECT_FALSE(Exists(strLive + L".ready"));
  }
}

TEST_F(CRetryBox, TheDeviceLockHeldByAnotherProcessAsks) {
  CWorker holder("hold-lock", "InstallerWorker.Run");
  ASSERT_TRUE(holder.WaitReady());
  HANDLE hSetup = StartSetup(L"/ACTION=install /NOTIFY=1 /RUN=1 /INTERACTIVE");
  HWND hBox = WaitForRetryBox(hSetup);
  ASSERT_NE(hBox, nullptr) << "no retry box";
  EXPECT_EQ(BoxText(hBox), kEnglishText);
  // Nobody told the manager to go while the lock was held.
  EXPECT_TRUE(ManagerRunning());
  // Cancel first: the lock's code comes back, nothing changed.
  SetForegroundWindow(hBox);
  PressKey(VK_ESCAPE);
  SSetupAnswer answer = FinishSetup(hSetup);
  EXPECT_EQ(answer.strAnswer, "-2146435023");  // 0x80100031
  EXPECT_TRUE(ManagerRunning());
  // Then Retry once the lock is free.
  hSetup = StartSetup(L"/ACTION=install /NOTIFY=1 /RUN=1 /INTERACTIVE");
  hBox = WaitForRetryBox(hSetup);
  ASSERT_NE(hBox, nullptr) << "no retry box";
  holder.Quit();
  ClickControl(GetDlgItem(hBox, IDRETRY));
  answer = FinishSetup(hSetup);
  EXPECT_EQ(answer.strAnswer, "0");
  EXPECT_TRUE(WaitFor([] { return ManagerRunning(); }, 20000));
}

}  // namespace
}  // namespace zimo::test
