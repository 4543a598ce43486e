#include "SimRunPin.h"

#include <zimo/pkcs11/P11Resources.h>
#include <zimo/test/DialogInput.h>
#include <zimo/test/ScreenPicture.h>

#include <tlhelp32.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <utility>

namespace zimo::sim {
namespace {

using zimo::test::FadedIn;
using zimo::test::WaitFor;

enum class EDialog { None, Provider, Module };

// The provider's popup is a top-most tool dialog without child windows (its
// controls are drawn, not windows); the PKCS#11 module's holds its PIN edit.
EDialog KindOf(HWND hWnd) {
  wchar_t szClass[16] = {};
  GetClassNameW(hWnd, szClass, 16);
  if (!IsWindowVisible(hWnd) || std::wcscmp(szClass, L"#32770") != 0) return EDialog::None;
  if (GetDlgItem(hWnd, IDC_P11_PIN_EDIT) != nullptr) return EDialog::Module;
  const LONG lExStyle = GetWindowLongW(hWnd, GWL_EXSTYLE);
  if ((lExStyle & WS_EX_TOOLWINDOW) != 0 && GetWindow(hWnd, GW_CHILD) == nullptr) return EDialog::Provider;
  return EDialog::None;
}

struct SFind {
  const std::set<DWORD>* pTree = nullptr;
  HWND hFound = nullptr;
};

BOOL CALLBACK FindPinDialog(HWND hWnd, LPARAM lParam) {
  auto* pFind = reinterpret_cast<SFind*>(lParam);
  DWORD dwPid = 0;
  GetWindowThreadProcessId(hWnd, &dwPid);
  if (pFind->pTree->contains(dwPid) && KindOf(hWnd) != EDialog::None) {
    pFind->hFound = hWnd;
    return FALSE;
  }
  return TRUE;
}

HWND FocusOf(HWND hWnd) {
  GUITHREADINFO info{};
  info.cbSize = sizeof(info);
  if (!GetGUIThreadInfo(GetWindowThreadProcessId(hWnd, nullptr), &info)) return nullptr;
  return info.hwndFocus;
}

// Whether the thread that owns hWnd has dealt with everything before this
// call: a sent message is taken only when the thread is back in its message
// loop, so what it was doing (a focus change, a page being built) is done.
bool Settled(HWND hWnd) {
  DWORD_PTR dwResult = 0;
  return SendMessageTimeoutW(hWnd, WM_NULL, 0, 0, SMTO_BLOCK | SMTO_ABORTIFHUNG, 5000, &dwResult) != 0;
}

// The provider's two pages look alike from outside (one window, drawn
// controls, the same size); the PIN page's edit takes the focus and puts
// the window's caret into itself, the device page has no edit and leaves
// the caret where the window made it, at its corner.
bool IsDeviceChooser(HWND hDialog) {
  GUITHREADINFO info{};
  info.cbSize = sizeof(info);
  if (KindOf(hDialog) != EDialog::Provider ||
      !GetGUIThreadInfo(GetWindowThreadProcessId(hDialog, nullptr), &info)) {
    return false;
  }
  return info.hwndCaret == hDialog && info.rcCaret.left == 0 && info.rcCaret.top == 0;
}

struct SOtherWindow {
  HWND hDialog;
  DWORD dwThread;
  HWND hFound;
};

BOOL CALLBACK FindOtherWindow(HWND hWnd, LPARAM lParam) {
  auto* p = reinterpret_cast<SOtherWindow*>(lParam);
  if (hWnd != p->hDialog && IsWindowVisible(hWnd) && GetWindowThreadProcessId(hWnd, nullptr) == p->dwThread) {
    p->hFound = hWnd;
    return FALSE;
  }
  return TRUE;
}

// A visible top-level window of hDialog's thread other than hDialog (the
// combo box's open list), or null.
HWND OtherWindowOf(HWND hDialog) {
  SOtherWindow other{hDialog, GetWindowThreadProcessId(hDialog, nullptr), nullptr};
  EnumWindows(&FindOtherWindow, reinterpret_cast<LPARAM>(&other));
  return other.hFound;
}

}  // namespace

// dwRoot and every process descended from it, as the system lists them now.
std::set<DWORD> ProcessTree(DWORD dwRoot) {
  std::set<DWORD> tree{dwRoot};
  HANDLE hSnap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (hSnap == INVALID_HANDLE_VALUE) return tree;
  std::vector<std::pair<DWORD, DWORD>> links;  // child, parent
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL b = Process32FirstW(hSnap, &entry); b; b = Process32NextW(hSnap, &entry)) {
    links.emplace_back(entry.th32ProcessID, entry.th32ParentProcessID);
  }
  CloseHandle(hSnap);
  for (bool bGrew = true; bGrew;) {
    bGrew = false;
    for (const auto& [dwChild, dwParent] : links) {
      if (tree.contains(dwParent) && tree.insert(dwChild).second) bGrew = true;
    }
  }
  return tree;
}

bool SaveScreenshot(const std::wstring& strPath) {
  Gdiplus::GdiplusStartupInput input;
  ULONG_PTR uToken = 0;
  if (Gdiplus::GdiplusStartup(&uToken, &input, nullptr) != Gdiplus::Ok) return false;
  const RECT rc{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  const bool bSaved = rc.right > 0 && rc.bottom > 0 && zimo::test::SavePng(zimo::test::CaptureScreen(rc), strPath);
  Gdiplus::GdiplusShutdown(uToken);
  return bSaved;
}

CPinAnswerer::CPinAnswerer(std::span<const char> pin, std::function<std::optional<unsigned>()> fnTriesLeft,
                           std::wstring strScreenshot, unsigned nChoose)
    : m_pin(pin.size()),
      m_fnTriesLeft(std::move(fnTriesLeft)),
      m_strScreenshot(std::move(strScreenshot)),
      m_nChoose(nChoose) {
  if (!pin.empty()) std::memcpy(m_pin.data(), pin.data(), pin.size());
}

CPinAnswerer::~CPinAnswerer() { Stop(); }

void CPinAnswerer::Start(DWORD dwProcessId) {
  m_thread = std::thread([this, dwProcessId] { Run(dwProcessId); });
}

void CPinAnswerer::Stop() {
  m_bStop = true;
  if (m_thread.joinable()) m_thread.join();
}

void CPinAnswerer::Run(DWORD dwProcessId) {
  HWND hLast = nullptr;
  std::optional<unsigned> triesBefore;  // as they were when the last answer was typed
  bool bRefused = false;
  while (!m_bStop) {
    const std::set<DWORD> tree = ProcessTree(dwProcessId);
    SFind find{&tree, nullptr};
    EnumWindows(&FindPinDialog, reinterpret_cast<LPARAM>(&find));
    // The dialog answered last may still be on its way out.
    if (find.hFound == nullptr || (find.hFound == hLast && IsWindow(hLast))) {
      Sleep(50);
      continue;
    }
    HWND hDialog = find.hFound;
    if (!WaitFor([&] { return m_bStop || !IsWindow(hDialog) || FadedIn(hDialog); }, 10000) || m_bStop ||
        !IsWindow(hDialog)) {
      continue;
    }
    // The page is built and drawn once nothing of the window is left to
    // paint: only then does the caret tell the pages apart, and only then
    // is there a picture to take.
    const bool bDrawn = WaitFor(
        [&] { return m_bStop || !IsWindow(hDialog) || (Settled(hDialog) && !GetUpdateRect(hDialog, nullptr, FALSE)); },
        10000);
    if (m_bStop || !IsWindow(hDialog)) continue;
    hLast = hDialog;
    if (bDrawn && IsDeviceChooser(hDialog)) {
      if (Choose(hDialog)) {
        std::fprintf(stderr, "sim-run: chose token %u in the device chooser\n", m_nChoose);
      } else {
        Cancel(hDialog);
        std::fprintf(stderr, "sim-run: cancelled the device chooser\n");
      }
      continue;
    }
    if (!m_strScreenshot.empty() && (!bDrawn || !SaveScreenshot(m_strScreenshot))) {
      std::fwprintf(stderr, L"sim-run: cannot save the screen to %ls\n", m_strScreenshot.c_str());
    }
    // A wrong PIN costs a try on the token: answering again would lock it.
    const std::optional<unsigned> triesNow = m_fnTriesLeft();
    if (!bRefused && triesBefore && triesNow && *triesNow < *triesBefore) {
      bRefused = true;
      std::fprintf(stderr, "sim-run: the token refused the PIN given with --pin; further PIN dialogs are cancelled\n");
    }
    if (m_pin.empty()) continue;
    if (bRefused) {
      Cancel(hDialog);
      std::fprintf(stderr, "sim-run: cancelled a PIN dialog\n");
      continue;
    }
    triesBefore = triesNow;
    if (Answer(hDialog)) {
      std::fprintf(stderr, "sim-run: answered a PIN dialog\n");
    } else {
      // Rather than leave the program waiting for the dialog's time-out.
      Cancel(hDialog);
      std::fprintf(stderr, "sim-run: cancelled a PIN dialog\n");
    }
  }
}

bool CPinAnswerer::Choose(HWND hDialog) {
  SetForegroundWindow(hDialog);
  if (!WaitFor([&] { return GetForegroundWindow() == hDialog; }, 20000) || !Settled(hDialog)) return false;
  if (m_nChoose > 1) {
    // The list opens on a click on the combo box (80 pixels above the
    // bottom, 26 high, across the page) and then takes the arrow keys: the
    // first Down marks the first row.
    RECT rc{};
    GetClientRect(hDialog, &rc);
    POINT pt{(rc.right - rc.left) / 2, rc.bottom - 67};
    ClientToScreen(hDialog, &pt);
    zimo::test::ClickAt(pt.x, pt.y);
    HWND hList = nullptr;
    if (!WaitFor([&] { return (hList = OtherWindowOf(hDialog)) != nullptr; }, 20000)) return false;
    for (unsigned n = 0; n < m_nChoose; ++n) zimo::test::PressKey(VK_DOWN);
    zimo::test::PressKey(VK_RETURN);
    if (!WaitFor([&] { return !IsWindow(hList) || !IsWindowVisible(hList); }, 20000)) return false;
  }
  // Enter is the OK button.
  zimo::test::PressKey(VK_RETURN);
  return WaitFor([&] { return m_bStop || !IsWindow(hDialog) || !IsWindowVisible(hDialog); }, 10000);
}

void CPinAnswerer::Cancel(HWND hDialog) {
  if (KindOf(hDialog) == EDialog::Module) {
    PostMessageW(hDialog, WM_COMMAND, MAKEWPARAM(IDC_P11_CANCEL, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(hDialog, IDC_P11_CANCEL)));
  } else {
    SetForegroundWindow(hDialog);
    zimo::test::ClickCancel(hDialog);
  }
  WaitFor([&] { return m_bStop || !IsWindow(hDialog) || !IsWindowVisible(hDialog); }, 10000);
}

bool CPinAnswerer::Answer(HWND hDialog) {
  const EDialog eKind = KindOf(hDialog);
  SetForegroundWindow(hDialog);
  if (eKind == EDialog::Module) {
    // Its edit reads the keyboard through a hook it sets on focus.
    HWND hEdit = GetDlgItem(hDialog, IDC_P11_PIN_EDIT);
    // The hook goes in while the edit takes the focus: once the dialog's
    // thread is back in its loop after that, the keys reach the edit.
    if (!WaitFor([&] { return GetForegroundWindow() == hDialog && FocusOf(hDialog) == hEdit; }, 20000) ||
        !Settled(hEdit)) {
      std::fprintf(stderr, "sim-run: the PIN dialog did not take the focus\n");
      return false;
    }
  } else if (!WaitFor([&] { return GetForegroundWindow() == hDialog; }, 20000) || !Settled(hDialog)) {
    std::fprintf(stderr, "sim-run: the PIN dialog did not take the focus\n");
    return false;
  }
  const std::span<const char> pin(reinterpret_cast<const char*>(m_pin.data()), m_pin.size());
  // Another process's window may come to the front meanwhile (other
  // programs share the prefix): the PIN is typed only into the dialog.
  const bool bTyped = zimo::test::TypeCharacters(pin, [&] { return GetForegroundWindow() == hDialog; });
  if (!bTyped) {
    std::fprintf(stderr, "sim-run: the PIN could not be typed into the PIN dialog\n");
    return false;
  }
  if (eKind == EDialog::Module) {
    HWND hEdit = GetDlgItem(hDialog, IDC_P11_PIN_EDIT);
    WaitFor([&] { return static_cast<size_t>(GetWindowTextLengthW(hEdit)) == m_pin.size(); }, 3000);
    PostMessageW(hDialog, WM_COMMAND, MAKEWPARAM(IDC_P11_OK, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(hDialog, IDC_P11_OK)));
  } else {
    zimo::test::PressKey(VK_RETURN);
  }
  // The PIN goes to the token as the dialog closes; wait for that, so that
  // the tries read before the next dialog tell whether it was taken.
  WaitFor([&] { return m_bStop || !IsWindow(hDialog) || !IsWindowVisible(hDialog); }, 10000);
  return true;
}

}  // namespace zimo::sim
