// Acting as the user of a popup dialog under Xvfb: finding this process's
// dialog once it has faded in, real key presses and clicks (SendInput), and
// comparing the dialog's picture with a reference PNG. The driver runs on a
// thread of its own while the test's thread sits in the modal dialog.
#pragma once

#include <windows.h>
#include <dbt.h>
#include <gtest/gtest.h>
#include <zimo/test/DialogInput.h>
#include <zimo/test/ScreenPicture.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zimo::test {

inline BOOL CALLBACK FindOwnDialogProc(HWND hWnd, LPARAM lParam) {
  DWORD dwPid = 0;
  GetWindowThreadProcessId(hWnd, &dwPid);
  wchar_t szClass[64] = {};
  GetClassNameW(hWnd, szClass, 64);
  if (dwPid == GetCurrentProcessId() && IsWindowVisible(hWnd) && std::wstring(szClass) == L"#32770") {
    *reinterpret_cast<HWND*>(lParam) = hWnd;
    return FALSE;
  }
  return TRUE;
}

// A visible top-level dialog window of this process (the popup), or null.
inline HWND FindOwnDialog() {
  HWND hFound = nullptr;
  EnumWindows(&FindOwnDialogProc, reinterpret_cast<LPARAM>(&hFound));
  return hFound;
}

// The popup once fully faded in (a window that does not fade is ready at
// once); null when none came within dwMs.
inline HWND WaitForDialog(DWORD dwMs = 20000) {
  HWND hWnd = nullptr;
  WaitFor(
      [&] {
        hWnd = FindOwnDialog();
        return hWnd != nullptr && FadedIn(hWnd);
      },
      dwMs);
  if (hWnd != nullptr) Sleep(300);
  return hWnd;
}

struct SPopupSearch {
  HWND hDialog;
  HWND hFound;
};

inline BOOL CALLBACK FindOwnPopupProc(HWND hWnd, LPARAM lParam) {
  auto* pSearch = reinterpret_cast<SPopupSearch*>(lParam);
  HWND hFound = nullptr;
  if (hWnd != pSearch->hDialog && !FindOwnDialogProc(hWnd, reinterpret_cast<LPARAM>(&hFound))) {
    pSearch->hFound = hFound;
    return FALSE;
  }
  return TRUE;
}

// A visible top-level dialog window of this process other than hDialog:
// the drop-down list a combo box of that dialog opened, or null.
inline HWND FindOwnPopupBeside(HWND hDialog) {
  SPopupSearch search{hDialog, nullptr};
  EnumWindows(&FindOwnPopupProc, reinterpret_cast<LPARAM>(&search));
  return search.hFound;
}

// Keys go to the window that has the keyboard when they are sent, not to
// the one that will have it once the dialog's thread has caught up: true
// once hWnd is in front with the keyboard.
inline bool HasKeyboard(HWND hWnd) {
  GUITHREADINFO info{};
  info.cbSize = sizeof(info);
  const DWORD dwThread = GetWindowThreadProcessId(hWnd, nullptr);
  return GetForegroundWindow() == hWnd && GetGUIThreadInfo(dwThread, &info) && info.hwndFocus == hWnd;
}

// The popup's device page: its combo sits 80 pixels above the client
// area's bottom, 26 high, across the page with 24 pixels either side. The
// list the click opens takes the keyboard on a timer tick of the dialog's
// thread, and the list a choice closes gives it back through a posted
// message; on a loaded machine either comes long after the input, so each
// key waits for the window it is meant for (a key sent early lands in the
// dialog, where Enter is OK on the first token). A wait that runs out
// cancels the dialog.
inline void ChooseSecondDevice(HWND hWnd) {
  RECT rc{};
  GetClientRect(hWnd, &rc);
  POINT pt{(rc.right - rc.left) / 2, rc.bottom - 67};
  ClientToScreen(hWnd, &pt);
  ClickAt(pt.x, pt.y);  // opens the list
  HWND hList = nullptr;
  const bool bOpen = WaitFor([&] {
    hList = FindOwnPopupBeside(hWnd);
    return hList != nullptr && FadedIn(hList) && HasKeyboard(hList);
  });
  EXPECT_TRUE(bOpen) << "the device list did not open";
  if (!bOpen) return ClickCancel(hWnd);
  // The list opens on the chosen row, the first; the last row stays
  // hovered on a further Down.
  PressKey(VK_DOWN);
  PressKey(VK_DOWN);
  PressKey(VK_RETURN);  // chosen, the list closes
  const bool bClosed = WaitFor([&] { return !IsWindow(hList) && HasKeyboard(hWnd); });
  EXPECT_TRUE(bClosed) << "the device list did not close";
  if (!bClosed) return ClickCancel(hWnd);
  PressKey(VK_RETURN);  // OK
}

// The record the platform sends with WM_DEVICECHANGE for an arrival or
// removal of a token's HID interface.
inline std::vector<BYTE> HidInterfaceRecord(const std::string& strPath) {
  static constexpr GUID kHidClass = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
  const std::wstring path(strPath.begin(), strPath.end());
  std::vector<BYTE> bytes(offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (path.size() + 1) * sizeof(wchar_t));
  auto* p = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(bytes.data());
  p->dbcc_size = static_cast<DWORD>(bytes.size());
  p->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  p->dbcc_classguid = kHidClass;
  std::memcpy(p->dbcc_name, path.c_str(), (path.size() + 1) * sizeof(wchar_t));
  return bytes;
}

// A host folder (and file) as Wine sees it on its Z: drive.
inline std::wstring HostPath(const char* pszDir, const char* pszName) {
  std::wstring s = L"Z:";
  for (const char* p = pszDir; *p; ++p) s += static_cast<wchar_t>(static_cast<unsigned char>(*p));
  if (pszName != nullptr) {
    s += L"/";
    for (const char* p = pszName; *p; ++p) s += static_cast<wchar_t>(static_cast<unsigned char>(*p));
  }
  return s;
}

// The window's picture against the reference of that name; the capture is
// kept in the output folder under the same name. The screen is taken again
// until it matches or dwSettleMs have passed: a window reaches the screen
// after the program is done with it (the compositor blends a faded-in
// layered window some frames later, more on a loaded machine), and a
// picture that stays wrong for the whole bound is a fault. mask, when
// given, overwrites a part that differs from run to run with the
// reference's pixels before the comparison.
inline void ExpectWindowLooksLike(HWND hWnd, const char* pszName, const char* pszRefDir, const char* pszOutDir,
                                  const std::function<void(SPixels&, const SPixels&)>& mask = {},
                                  DWORD dwSettleMs = 5000) {
  RECT rc{};
  GetWindowRect(hWnd, &rc);
  CreateDirectoryW(HostPath(pszOutDir, nullptr).c_str(), nullptr);
  SPixels reference;
  if (!LoadPng(HostPath(pszRefDir, pszName), &reference)) {
    // A new picture: kept for a person to look at before it becomes one.
    ASSERT_TRUE(SavePng(CaptureScreen(rc), HostPath(pszOutDir, pszName)));
    FAIL() << "no reference picture " << pszName << "; the capture is in " << pszOutDir;
  }
  const ULONGLONG ullDeadline = GetTickCount64() + dwSettleMs;
  SPixels captured;
  size_t nDiff = 0;
  for (;;) {
    captured = CaptureScreen(rc);
    ASSERT_EQ(reference.w, captured.w);
    ASSERT_EQ(reference.h, captured.h);
    if (mask) mask(captured, reference);
    nDiff = CountDifferences(captured, reference);
    if (nDiff <= captured.argb.size() / 200 || GetTickCount64() >= ullDeadline) break;
    Sleep(200);
  }
  ASSERT_TRUE(SavePng(captured, HostPath(pszOutDir, pszName)));
  EXPECT_LE(nDiff, captured.argb.size() / 200) << pszName << ": " << nDiff << " pixels differ";
}

// One user action on a thread of its own: waits for the dialog (by default
// the popup) and acts on it.
class CDialogUser {
 public:
  explicit CDialogUser(std::function<void(HWND)> act, std::function<HWND()> waitForDialog = [] {
    return WaitForDialog();
  })
      : m_thread([this, act = std::move(act), waitForDialog = std::move(waitForDialog)] {
          HWND hWnd = waitForDialog();
          m_bSawDialog = hWnd != nullptr;
          if (hWnd != nullptr) act(hWnd);
        }) {}
  ~CDialogUser() {
    if (m_thread.joinable()) m_thread.join();
  }
  bool SawDialog() {
    if (m_thread.joinable()) m_thread.join();
    return m_bSawDialog;
  }

 private:
  std::atomic<bool> m_bSawDialog{false};
  std::thread m_thread;
};

}  // namespace zimo::test

// The folders of the including test's reference pictures and captures.
#if defined(ZIMO_DLG_PICTURE_REF_DIR) && defined(ZIMO_DLG_PICTURE_OUT_DIR)
namespace zimo::test {
namespace {
[[maybe_unused]] void ExpectLooksLikeReference(HWND hWnd, const char* pszName) {
  ExpectWindowLooksLike(hWnd, pszName, ZIMO_DLG_PICTURE_REF_DIR, ZIMO_DLG_PICTURE_OUT_DIR);
}
}  // namespace
}  // namespace zimo::test
#endif
