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

}  // namespace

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
                           std::wstring strScreenshot)
    : m_pin(pin.size()), m_fnTriesLeft(std::move(fnTriesLeft)), m_strScreenshot(std::move(strScreenshot)) {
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
    // The first picture is drawn after the window turns opaque.
    Sleep(300);
    if (!m_strScreenshot.empty() && !SaveScreenshot(m_strScreenshot)) {
      std::fwprintf(stderr, L"sim-run: cannot save the screen to %ls\n", m_strScreenshot.c_str());
    }
    hLast = hDialog;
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
    if (!WaitFor([&] { return GetForegroundWindow() == hDialog && FocusOf(hDialog) == hEdit; }, 5000)) {
      std::fprintf(stderr, "sim-run: the PIN dialog did not take the focus\n");
      return false;
    }
    Sleep(200);
  } else if (!WaitFor([&] { return GetForegroundWindow() == hDialog; }, 5000)) {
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
