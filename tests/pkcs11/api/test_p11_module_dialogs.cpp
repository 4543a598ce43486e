// The protected authentication path through the module under Xvfb: C_Login
// without a PIN shows the module's own PIN dialog, the PIN typed there (real
// key presses) logs the user in, a cancel is CKR_FUNCTION_CANCELED, and
// after a logout no PIN is left behind to log in with silently.
#include "ModuleBed.h"

#include <zimo/pkcs11/P11Resources.h>
#include <zimo/test/DialogDriver.h>

#include <atomic>
#include <thread>

namespace zimo::test {
namespace {

// A visible window of this process that holds the PIN edit.
BOOL CALLBACK FindPinDialog(HWND hWnd, LPARAM lParam) {
  DWORD dwProcess = 0;
  GetWindowThreadProcessId(hWnd, &dwProcess);
  if (dwProcess == GetCurrentProcessId() && IsWindowVisible(hWnd) && GetDlgItem(hWnd, IDC_P11_PIN_EDIT) != nullptr) {
    *reinterpret_cast<HWND*>(lParam) = hWnd;
    return FALSE;
  }
  return TRUE;
}

// The module's PIN dialog of this process, once shown with the focus in its
// PIN edit (so that its keyboard hook is in place).
HWND ShownPinDialog() {
  struct SFind {
    HWND hFound = nullptr;
  } find;
  EnumWindows(&FindPinDialog, reinterpret_cast<LPARAM>(&find.hFound));
  if (find.hFound == nullptr || GetForegroundWindow() != find.hFound) return nullptr;
  GUITHREADINFO info{};
  info.cbSize = sizeof(info);
  if (!GetGUIThreadInfo(GetWindowThreadProcessId(find.hFound, nullptr), &info) ||
      info.hwndFocus != GetDlgItem(find.hFound, IDC_P11_PIN_EDIT)) {
    return nullptr;
  }
  return find.hFound;
}

// C_Login(NULL, 0) on a thread of its own, as an application's UI would.
class CProtectedLogin {
 public:
  explicit CProtectedLogin(CK_SESSION_HANDLE h) {
    m_thread = std::thread([this, h] {
      m_rv = CModuleTest::s_module.pList->C_Login(h, CKU_USER, nullptr, 0);
      m_bDone = true;
    });
  }
  ~CProtectedLogin() {
    if (m_thread.joinable()) m_thread.join();
  }
  CK_RV Wait() {
    EXPECT_TRUE(WaitFor([this] { return m_bDone.load(); }));
    if (m_thread.joinable()) m_thread.join();
    return m_rv;
  }

 private:
  std::thread m_thread;
  std::atomic<bool> m_bDone{false};
  CK_RV m_rv = CKR_GENERAL_ERROR;
};

using ModuleDialogs = CModuleTest;

TEST_F(ModuleDialogs, LoginWithoutAPinAsksOnTheModulesDialog) {
  AddToken();
  ASSERT_EQ(InitAndSlots().size(), 1u);
  const CK_SESSION_HANDLE h = Open(1);
  {
    CProtectedLogin login(h);
    HWND hDlg = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (hDlg = ShownPinDialog()) != nullptr; })) << "no PIN dialog";
    Sleep(200);
    for (const char c : std::string(kUserPin)) {
      KeyWithScan(static_cast<WORD>(c), false);
      KeyWithScan(static_cast<WORD>(c), true);
    }
    ASSERT_TRUE(WaitFor([&] { return GetWindowTextLengthW(GetDlgItem(hDlg, IDC_P11_PIN_EDIT)) == 6; }));
    ClickControl(GetDlgItem(hDlg, IDC_P11_OK));
    EXPECT_EQ(login.Wait(), CKR_OK);
  }
  EXPECT_EQ(State(h), CKS_RW_USER_FUNCTIONS);
  ASSERT_EQ(P()->C_Logout(h), CKR_OK);
  // The PIN of that login is gone with it: the next protected login asks
  // again, and a cancel there is the standard's cancel.
  {
    CProtectedLogin login(h);
    HWND hDlg = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (hDlg = ShownPinDialog()) != nullptr; })) << "no PIN dialog after logout";
    Sleep(200);
    ClickControl(GetDlgItem(hDlg, IDC_P11_CANCEL));
    EXPECT_EQ(login.Wait(), CKR_FUNCTION_CANCELED);
  }
  EXPECT_EQ(State(h), CKS_RW_PUBLIC_SESSION);
}

}  // namespace
}  // namespace zimo::test
