// The manager's window: its message map, the message loop, the tray icon
// with its menu and balloons, and the translation of notices and device
// changes into tasks for the working thread.
#include <zimo/CSPConfiguration.h>
#include <zimo/CSPDeviceLock.h>
#include <zimo/CSPNotice.h>
#include <zimo/CSPTrace.h>
#include <zimo/CSPUtil.h>
#include <zimo/csp/DeviceInterface.h>
#include <zimo/manager/app/MainDlg.h>
#include <zimo/manager/app/ManagerEvents.h>
#include <zimo/manager/app/ManagerPages.h>
#include <zimo/manager/devices/ManagerDevices.h>

#include <dbt.h>

#include <cstring>
#include <cwchar>
#include <memory>
#include <string>

using zimo::Fail;

namespace zimo::manager {

namespace {

// Before Windows Vista the record ends before the balloon icon.
constexpr DWORD kTrayRecordV3Size = FIELD_OFFSET(NOTIFYICONDATAW, guidItem);

// Major version 6 is Windows Vista. The answer picks the size of the tray record, the balloon's
// icon flags and whether the message filter is opened.
bool IsVistaOrLater() { return GlobalConfiguration.osVersion.dwMajorVersion >= 6; }

// Copies a resource string (or, for a format, the formatted text) into a
// fixed field of the tray record; the field's own size bounds it.
template <size_t N>
void LoadTrayText(HINSTANCE hInstance, UINT nId, LPCWSTR pwszArgument, wchar_t (&wszField)[N]) {
  // The buffer starts zeroed, so a string the resources lack gives an empty text. LoadStringW cuts
  // a longer one to N - 1 characters and terminates it.
  wchar_t wszText[N] = {};
  LoadStringW(hInstance, nId, wszText, static_cast<int>(N));
  // The serial number goes where the text says "%ws"; it is put in as
  // text, never read as a format.
  std::wstring str(wszText);
  // Without an argument the search is skipped and a "%ws" in the text stays as it is. With one,
  // only the first "%ws" is replaced.
  const size_t nAt = pwszArgument != nullptr ? str.find(L"%ws") : std::wstring::npos;
  if (nAt != std::wstring::npos) str.replace(nAt, 3, pwszArgument);
  // The text can outgrow the field once the serial number is in it. wcsncpy writes no terminator
  // when it cuts, hence the explicit NUL in the last place.
  std::wcsncpy(wszField, str.c_str(), N - 1);
  wszField[N - 1] = L'\0';
}

// A serial number as the list compares it: ASCII letter case folded.
std::string FoldedSerial(const std::string& strSerial) {
  // "ab12" becomes "AB12". Bytes outside a to z are left alone, so the result does not depend on a
  // locale and multi-byte UTF-8 characters survive.
  std::string str(strSerial);
  for (char& ch : str) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return str;
}

// A failed conversion gives an empty string. The converter's array is copied and deleted here, so
// callers have nothing to free.
std::wstring Utf16(const std::string& str) {
  LPWSTR pwsz = nullptr;
  if (FAILED(UTF8ToUTF16(str.c_str(), &pwsz, static_cast<int*>(nullptr)))) return {};
  std::wstring result(pwsz);
  delete[] pwsz;
  return result;
}

}  // namespace

// The wake event resets itself, as each signal is meant to end one sleep in Run. The stop event is
// a manual one: once set it stays set, so a worker that looks at it late still sees it.
CMainDlg::CMainDlg(HINSTANCE hInstance, HANDLE hInstanceEvent, HANDLE hExitEvent, HANDLE hOwnExitEvent)
    : m_hInstance(hInstance),
      m_hInstanceEvent(hInstanceEvent),
      m_hWake(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      m_hExitEvent(hExitEvent),
      m_hOwnExitEvent(hOwnExitEvent),
      m_hWorkerStop(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  CContainer::SetBackColor(static_cast<COLORREF>(0xFFFFFF));
  SetWakeEvent(m_hWake);
}

CMainDlg::~CMainDlg() {
  // A worker that outlived the bounded wait of the window's destruction is
  // inside one device operation: it is waited for here, before the members
  // it still touches (the tray record, the notice set) go. It runs no
  // further task and reaches no window once the pump has stopped.
  if (HANDLE hWorker = TaskThreadHandle()) WaitForSingleObject(hWorker, INFINITE);
  // Normally OnDestroy has already done this and the drawing teardown; here they cover a dialog
  // object that goes without its window having been destroyed.
  DestroyChildren();
  if (CControlBase::m_hWnd != nullptr) UninitUIPaint();
  // The queue lets go of the wake event before the handle is closed, so that a late post cannot
  // signal a closed handle.
  SetWakeEvent(nullptr);
  if (m_hWake != nullptr) CloseHandle(m_hWake);
  if (m_hWorkerStop != nullptr) CloseHandle(m_hWorkerStop);
}

// True when there is no worker or it ends within the time given; a timeout of 0 only polls. A
// timed-out or failed wait both count as still running.
bool CMainDlg::WorkerEnded(DWORD dwTimeoutMs) const {
  const HANDLE hWorker = TaskThreadHandle();
  return hWorker == nullptr || WaitForSingleObject(hWorker, dwTimeoutMs) == WAIT_OBJECT_0;
}

// The base class must be named in the call, since an unqualified SendPrivMsg would call this
// function again without end.
LRESULT CMainDlg::SendPrivMsg(UINT nTarget, UINT nMsg, WPARAM wParam, LPARAM lParam) {
  return CPrivMsg<CMainDlg>::SendPrivMsg(nTarget, nMsg, wParam, lParam);
}

// Queued for the UI thread: the message runs when DispatchPrivateMessages next pumps, not before
// this call returns.
LRESULT CMainDlg::PostPrivMsg(UINT nTarget, UINT nMsg, WPARAM wParam, LPARAM lParam) {
  return QueuePost(nTarget, nMsg, wParam, lParam);
}

// Queued for the working thread. On 0 nothing was queued, and a record passed in lParam still
// belongs to the caller, who must free it.
LRESULT CMainDlg::PostTask(UINT nTarget, UINT nMsg, WPARAM wParam, LPARAM lParam) {
  return Append(nTarget, nMsg, wParam, lParam) ? 1 : 0;
}

// ---------------------------------------------------------------- the window and its loop

int CMainDlg::Run() {
  static const wchar_t* const kFn = L"Run";
  CSPTraceHelper scope(kFn);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  // The system's dialog class is copied and registered under the manager's own name. That keeps
  // its window procedure and its extra window bytes, which DWLP_USER needs in DialogProc.
  if (!GetClassInfoExW(nullptr, L"#32770", &wc)) {
    Fail(kFn, L"GetClassInfoEx", CSPFoldLastError());
    return 0;
  }
  wchar_t wszClass[MGR_CLASS_NAME_CHARS] = {};
  FormatManagerClassName(wszClass);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Manager class name: %ws", wszClass);
  wc.cbSize = sizeof(wc);
  wc.lpszClassName = wszClass;
  wc.hInstance = m_hInstance;
  RegisterClassExW(&wc);

  // The object's address reaches DialogProc with WM_INITDIALOG, which is sent during this call.
  // When the call returns, OnInitDialog has already built the pages, started the worker and added
  // the tray icon.
  m_hDlg = CreateDialogParamW(m_hInstance, MAKEINTRESOURCEW(MGR_IDD_MAIN), nullptr, &CMainDlg::DialogProc,
                              reinterpret_cast<LPARAM>(this));
  if (m_hDlg == nullptr) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_ERROR, kFn, L"Main dialog creation failed!");
    return 0;
  }
  // The manager starts as a tray icon only; the window comes up later through FadeIn.
  ShowWindow(m_hDlg, SW_HIDE);

  // Sleeps until a window message arrives or the working thread queues a
  // private message; ticks only while something is drawn or fading.
  for (;;) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      // This is the way out of the loop in normal running; the value is the one OnClose or
      // OnDialogClose gave to PostQuitMessage.
      if (msg.message == WM_QUIT) return static_cast<int>(msg.wParam);
      if (!PreTranslateMessage(&msg)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    }
    const DWORD dwWait = DispatchPrivateMessages();
    // MWMO_INPUTAVAILABLE makes the wait return for input that is already in the queue, even if it
    // was seen before. Without it such input could lie there until the next event.
    MsgWaitForMultipleObjectsEx(1, &m_hWake, dwWait, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  }
}

DWORD CMainDlg::DispatchPrivateMessages() {
  // A burst is bounded per round so window messages are not starved.
  for (int i = 0; i < 64 && PumpOne(); ++i) {
  }
  // Without the drawing set up there is nothing to refresh, so only a message or the wake event
  // need end the sleep.
  if (!m_bInitialized) return INFINITE;
  RefreshLayer();
  // With 100 messages queued, 64 run in this round and 36 are left. The 0 makes Run's wait return
  // at once, so window messages get their turn and the rest follows.
  if (QueuedCount() != 0) return 0;
  // A hidden window that is not fading needs no ticks, so the idle manager uses no processor time.
  return (m_bFading || (m_hDlg != nullptr && IsWindowVisible(m_hDlg))) ? UI_FADE_MS : INFINITE;
}

BOOL CMainDlg::PreTranslateMessage(MSG* pMsg) {
  if (m_hDlg == nullptr) return FALSE;
  // Only keys for the dialog or its child windows reach the layers; a message for another window
  // of the thread goes straight to IsDialogMessageW.
  if (pMsg->hwnd == m_hDlg || IsChild(m_hDlg, pMsg->hwnd)) {
    if (pMsg->message == WM_CHAR) {
      if (CControlBase* pActive = GetActiveLayer()) pActive->OnChar(pMsg->wParam, pMsg->lParam);
    } else if (pMsg->message == WM_KEYDOWN && pMsg->wParam == VK_TAB) {
      // IsDialogMessageW uses up the Tab key for its own navigation and no WM_CHAR would follow.
      // The key press is therefore handed to the active layer here as character 9.
      if (CControlBase* pActive = GetActiveLayer()) pActive->OnChar(9, pMsg->lParam);
    }
  }
  return IsDialogMessageW(m_hDlg, pMsg);
}

INT_PTR CALLBACK CMainDlg::DialogProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  if (uMsg == WM_INITDIALOG) {
    auto* pThis = reinterpret_cast<CMainDlg*>(lParam);
    SetWindowLongPtrW(hWnd, DWLP_USER, lParam);
    pThis->OnInitDialog(hWnd);
    return TRUE;
  }
  // Windows sends some messages, WM_SETFONT for one, before WM_INITDIALOG. The stored pointer is
  // still null then, and they are left to the default handling.
  auto* pThis = reinterpret_cast<CMainDlg*>(GetWindowLongPtrW(hWnd, DWLP_USER));
  if (pThis == nullptr) return FALSE;
  LRESULT lResult = 0;
  if (!pThis->ProcessWindowMessage(uMsg, wParam, lParam, lResult)) return FALSE;
  // A dialog procedure returns only whether it handled the message. The message's real result,
  // such as the 1 for WM_ERASEBKGND, has to travel through DWLP_MSGRESULT.
  SetWindowLongPtrW(hWnd, DWLP_MSGRESULT, lResult);
  return TRUE;
}

// Returns TRUE when the message is handled, with its result in lResult, and FALSE to leave it to
// the dialog's default. The first test guards against a failed registration, whose number 0 would
// match WM_NULL.
BOOL CMainDlg::ProcessWindowMessage(UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult) {
  lResult = 0;
  if (m_uTaskbarCreated != 0 && uMsg == m_uTaskbarCreated) {
    // The icon goes back at once; its balloon reads the tokens under the
    // device lock, which another process may hold for minutes (a key
    // generation), so the working thread shows it.
    DestroyTray();
    NotifyTrayIcon(MGR_TRAY_ADD, nullptr, MGR_EVENT_NONE, 0);
    // The flag keeps several taskbar restarts from queueing the same task more than once. It is
    // taken back when queueing fails, as otherwise later restarts would find it set and queue
    // nothing.
    if (InterlockedExchange(&m_bTrayStateQueued, 1) == 0 && !Append(0, MGR_TASK_TRAY_STATE, 0, 0)) {
      InterlockedExchange(&m_bTrayStateQueued, 0);
    }
    return TRUE;
  }
  switch (uMsg) {
    case WM_DESTROY:
      OnDestroy();
      return TRUE;
    case WM_CLOSE:
      OnClose(lParam);
      return TRUE;
    case WM_PAINT:
      // WM_PAINT can come before InitUIPaint has run or after the teardown. The default handling
      // then validates the window, which stops Windows from sending the message again and again.
      if (!m_bInitialized) return FALSE;
      OnPaint(wParam, lParam);
      return TRUE;
    case WM_KILLFOCUS:
      OnKillFocusMsg(wParam, lParam);
      return TRUE;
    case WM_MOUSEMOVE:
      OnMouseMoveMsg(wParam, lParam);
      return TRUE;
    case WM_LBUTTONDOWN:
      OnLButtonDownMsg(wParam, lParam);
      return TRUE;
    case WM_LBUTTONUP:
      OnLButtonUpMsg(wParam, lParam);
      return TRUE;
    case WM_LBUTTONDBLCLK:
      OnLButtonDblClkMsg(wParam, lParam);
      return TRUE;
    case WM_RBUTTONDOWN:
      OnRButtonDownMsg(wParam, lParam);
      return TRUE;
    case WM_RBUTTONUP:
      OnRButtonUpMsg(wParam, lParam);
      return TRUE;
    case WM_MOUSEWHEEL:
      OnMouseWheelMsg(wParam, lParam);
      return TRUE;
    case WM_MOUSELEAVE:
      OnMouseLeaveMsg(wParam, lParam);
      return TRUE;
    case WM_ERASEBKGND:
      // The 1 says the background is already erased. The layers paint the whole picture, and
      // erasing first would make it flicker.
      lResult = 1;
      return TRUE;
    case WM_SETCURSOR:
      return LOWORD(lParam) != static_cast<WORD>(HTERROR) ? TRUE : FALSE;
    case WM_COMMAND:
      // IsDialogMessageW turns Enter and Escape into IDOK and IDCANCEL. They go back to the active
      // layer as keys, so a page decides what they do and the dialog itself does not close.
      switch (LOWORD(wParam)) {
        case IDOK:
          if (CControlBase* pActive = GetActiveLayer()) pActive->OnChar(VK_RETURN, 0);
          return TRUE;
        case IDCANCEL:
          if (CControlBase* pActive = GetActiveLayer()) pActive->OnChar(VK_ESCAPE, 0);
          return TRUE;
        case MGR_CMD_OPEN_MANAGER:
          FadeIn(TRUE);
          return TRUE;
        case MGR_CMD_CONFIRM_EXIT:
          OnTrayExit();
          return TRUE;
        default:
          return FALSE;
      }
    case MGR_WM_TRAY:
    case MGR_WM_TRAY_DEFAULT_PIN:
      OnNotifyIcon(uMsg, lParam);
      return TRUE;
    case WM_SHOWWINDOW:
      // The message comes before the window is visible, so it appears in its place and does not
      // jump there.
      if (wParam == 1 && m_bInitialized) PlaceNearTray();
      return TRUE;
    case WM_SETTINGCHANGE:
      // The work area changes when the taskbar is moved, resized or hidden. Other settings do not
      // concern the window's place.
      if (wParam != SPI_SETWORKAREA) return FALSE;
      if (m_bInitialized) PlaceNearTray();
      InvalidateRect(m_hDlg, nullptr, FALSE);
      return TRUE;
    case WM_DISPLAYCHANGE:
      if (m_bInitialized) PlaceNearTray();
      InvalidateRect(m_hDlg, nullptr, TRUE);
      return TRUE;
    case WM_COPYDATA:
      // The sender is blocked until this returns and the data is valid only for that time.
      // OnCopyData therefore copies what it needs and leaves the work to the working thread.
      OnCopyData(reinterpret_cast<const COPYDATASTRUCT*>(lParam));
      return TRUE;
    case WM_DEVICECHANGE:
      OnDeviceChange(wParam, lParam);
      return TRUE;
    default:
      return FALSE;
  }
}

void CMainDlg::Center() {
  RECT rc{};
  GetWindowRect(m_hDlg, &rc);
  const int w = rc.right - rc.left;
  const int h = rc.bottom - rc.top;
  // A window of 600 by 400 on a screen of 1920 by 1080 goes to (660, 340).
  SetWindowPos(m_hDlg, nullptr, (GetSystemMetrics(SM_CXSCREEN) - w) / 2, (GetSystemMetrics(SM_CYSCREEN) - h) / 2, 0,
               0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void CMainDlg::OnInitDialog(HWND hWnd) {
  static const wchar_t* const kFn = L"CMainDlg::OnInitDialog";
  CSPTraceHelper scope(kFn);
  // CreateDialogParamW has not returned yet, so Run has not set the handle; the steps below
  // already use it.
  m_hDlg = hWnd;
  Center();
  const auto hBig = static_cast<HICON>(LoadImageW(m_hInstance, MAKEINTRESOURCEW(MGR_IDI_MAIN), IMAGE_ICON,
                                                  GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), 0));
  const auto hSmall = static_cast<HICON>(LoadImageW(m_hInstance, MAKEINTRESOURCEW(MGR_IDI_MAIN), IMAGE_ICON,
                                                    GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
  SendMessageW(hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(hBig));
  SendMessageW(hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(hSmall));
  ParseCommandline();
  // The order matters: InitializeDialog sets up the drawing, and RegisterControls then builds the
  // pages with m_hRefDC.
  InitializeDialog();
  RegisterControls();
  // Before the working thread runs: from then on it keeps the set.
  for (const SManagerDeviceRow& row : CManagerDevices::Snapshot()) SetSerialListed(row.strSerial, true);
  StartWorkingThread();
  CreateTray();
}

void CMainDlg::ParseCommandline() {
  int nArgs = 0;
  LPWSTR* ppArgs = CommandLineToArgvW(GetCommandLineW(), &nArgs);
  if (ppArgs == nullptr) return;
  // Argument 0 is the program itself. "-autorun" and "/AutoRun" both count, and their one effect
  // in ShowTrayState is that the plain ready balloon is left out.
  for (int i = 1; i < nArgs; ++i) {
    const wchar_t* p = ppArgs[i];
    if ((p[0] == L'-' || p[0] == L'/') && _wcsicmp(p + 1, L"autorun") == 0) m_bAutorun = TRUE;
  }
  LocalFree(ppArgs);
}

void CMainDlg::InitializeDialog() {
  static const wchar_t* const kFn = L"CMainDlg::InitializeDialog";
  // Notices may come from processes of another integrity level.
  if (IsVistaOrLater()) ChangeWindowMessageFilter(WM_COPYDATA, MSGFLT_ADD);
  // Explorer broadcasts this message when it has made a new taskbar, which has lost the icons
  // added before. ProcessWindowMessage answers by adding the icon again.
  m_uTaskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  m_hDevNotify = RegisterHIDDeviceNotification(m_hDlg);
  if (m_hDevNotify == nullptr) Fail(kFn, L"RegisterHIDDeviceNotification", CSPFoldLastError());
  InitUIPaint(m_hInstance, m_hDlg, MGR_WINDOW_WIDTH, MGR_WINDOW_HEIGHT, 0, 0);
  // Set only once the drawing exists: from here on painting, placing the window and refreshing the
  // layers are let through.
  m_bInitialized = TRUE;
  if (!StartTaskThread()) Fail(kFn, L"Start working thread", CSPFoldLastError());
}

void CMainDlg::RegisterControls() {
  const int w = MGR_WINDOW_WIDTH;
  const int h = MGR_WINDOW_HEIGHT;
  // The index is the layer's id less MGR_LAYER_MAIN, so the five layer ids must be consecutive
  // numbers starting with the main layer's.
  CLayer* pLayers[5] = {};
  for (UINT i = 0; i < 5; ++i) {
    pLayers[i] = new CLayer(this, MGR_LAYER_MAIN + i, 0, 0, w, h, m_hRefDC);
    AddChild(pLayers[i]);
  }
  pLayers[MGR_LAYER_MESSAGE - MGR_LAYER_MAIN]->LoadShadowImage();
  pLayers[0]->AddPage(new CMainPage(pLayers[0], MGR_PAGE_MAIN, 0, 0, w, h, m_hRefDC), 0);
  CLayer* pDialogs = pLayers[MGR_LAYER_DIALOGS - MGR_LAYER_MAIN];
  // The sizes leave equal margins: here 70 at the left and right (w - 140) and 60 at the top and
  // bottom (h - 120). The about page differs, as a strip 110 high at the top.
  pDialogs->AddPage(new CChangeDevNamePage(pDialogs, MGR_PAGE_RENAME, 70, 60, w - 140, h - 120, m_hRefDC), 0);
  pDialogs->AddPage(new CChangePINPage(pDialogs, MGR_PAGE_CHANGE_PIN, 40, 4, w - 80, h - 8, m_hRefDC), 0);
  pDialogs->AddPage(new CUnlockPINPage(pDialogs, MGR_PAGE_UNLOCK_PIN, 60, 40, w - 120, h - 80, m_hRefDC), 0);
  pDialogs->AddPage(new CResetDevicePage(pDialogs, MGR_PAGE_RESET, 40, 30, w - 80, h - 60, m_hRefDC), 0);
  pDialogs->AddPage(new CAboutPage(pDialogs, MGR_PAGE_ABOUT, 1, 0, w - 2, 110, m_hRefDC), 0);
  pDialogs->AddPage(new CChallengePage(pDialogs, MGR_PAGE_CHALLENGE, 1, 1, w - 2, h - 2, m_hRefDC), 0);
  CLayer* pStatus = pLayers[MGR_LAYER_STATUS - MGR_LAYER_MAIN];
  pStatus->AddPage(new CStatusPage(pStatus, MGR_PAGE_STATUS, 0, 0, w, h, m_hRefDC), 0);
  CLayer* pMessage = pLayers[MGR_LAYER_MESSAGE - MGR_LAYER_MAIN];
  // A strip 40 high across the middle of the window: with a height of 400 it would run from 180 to
  // 220.
  pMessage->AddPage(new CMessagePage(pMessage, MGR_PAGE_MESSAGE, 1, h / 2 - 20, w - 2, 40, m_hRefDC), 0);
  MarkDirty();
  RefreshLayer();
}

void CMainDlg::OnDestroy() {
  static const wchar_t* const kFn = L"CMainDlg::OnDestroy";
  CSPTraceHelper scope(kFn);
  // The icon goes first, while the window it reports to still exists. The controls go last, after
  // the worker has been told to stop and the drawing is torn down.
  DestroyTray();
  StopWorkingThread();
  UninitializeDialog();
  DestroyChildren();
}

void CMainDlg::UninitializeDialog() {
  static const wchar_t* const kFn = L"CMainDlg::UninitializeDialog";
  UnregisterHIDDeviceNotification(m_hDevNotify);
  m_hDevNotify = nullptr;
  // The pump stops before the worker is joined: a worker waiting for the UI
  // thread to take its completion is released at once instead of both
  // threads waiting for each other until their bounds run out.
  StopPump();
  if (m_hWorkerStop != nullptr) SetEvent(m_hWorkerStop);
  // This wait is bounded so that closing the window does not hang on a slow token. The destructor
  // does the unbounded wait.
  if (!TaskShutdown()) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_WARNING, kFn, L"Working thread still runs a task; joined at exit");
  }
  if (m_bInitialized) UninitUIPaint();
  // From now on DispatchPrivateMessages draws nothing and a late WM_PAINT goes to the default
  // handling.
  m_bInitialized = FALSE;
}

void CMainDlg::OnClose(LPARAM lParam) {
  if (m_bExit == 0) return;  // a close without the exit flag only hides
  DestroyWindow(m_hDlg);
  PostQuitMessage(static_cast<int>(lParam));
}

// Reached through PRIVMSG_CLOSED. Without the exit flag the window object is kept, so the tray can
// open it again.
void CMainDlg::OnDialogClose() {
  if (m_bExit == 0) return;
  DestroyWindow(m_hDlg);
  PostQuitMessage(0);
}

void CMainDlg::OnTrayExit() {
  // The flag must be set before the window is told to hide, because OnDialogClose ends the program
  // only when it finds the flag set.
  InterlockedExchange(&m_bExit, 1);
  SendPrivMsg(0, PRIVMSG_SHOW, 0, 0);
}

LRESULT CMainDlg::OnPrivateMessage(UINT nMsg, WPARAM wParam, LPARAM lParam) {
  if (nMsg == PRIVMSG_CLOSED) {
    OnDialogClose();
  } else if (nMsg == PRIVMSG_SHOW) {
    OnShowDialog(wParam, lParam);
  } else if (nMsg == MGR_TASK_DEVICE_CHANGE || IsCSPNoticeCode(nMsg)) {
    // The completion of a device-change or notice task: the record is the
    // dialog's to free.
    FreeTaskRecord(nMsg, lParam);
  }
  return 0;
}

// ---------------------------------------------------------------- tray

void CMainDlg::NotifyTrayIcon(UINT nCommand, LPCWSTR pwszSerial, UINT nEvent, UINT nKind) {
  static const wchar_t* const kFn = L"CMainDlg::NotifyTrayIcon";
  // The UI thread and the working thread both show balloons. The lock covers the shared tray
  // record and the serial number kept for the default-PIN balloon.
  std::lock_guard<std::mutex> guard(m_trayLock);
  if (nCommand == MGR_TRAY_ADD) {
    m_tray = NOTIFYICONDATAW{};
    // A system before Vista knows only the shorter record, and cbSize has to name the size it
    // knows. NIF_INFO is absent from the flags below, so adding the icon shows no balloon.
    m_tray.cbSize = IsVistaOrLater() ? sizeof(NOTIFYICONDATAW) : kTrayRecordV3Size;
    m_tray.hWnd = m_hDlg;
    m_tray.uID = 0;
    m_tray.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    m_tray.uCallbackMessage = MGR_WM_TRAY;
    m_tray.hIcon = LoadIconW(m_hInstance, MAKEINTRESOURCEW(MGR_IDI_MAIN));
    LoadTrayText(m_hInstance, MGR_IDS_TRAY_TIP, nullptr, m_tray.szTip);
    // The outcome is kept because adding fails while there is no taskbar yet. Changes are then
    // ignored until the TaskbarCreated message leads to a new attempt.
    m_bTrayAdded = Shell_NotifyIconW(NIM_ADD, &m_tray);
    if (!m_bTrayAdded) Fail(kFn, L"Shell_NotifyIcon (Add)", CSPFoldLastError());
    return;
  }
  if (nCommand == MGR_TRAY_DELETE) {
    Shell_NotifyIconW(NIM_DELETE, &m_tray);
    m_bTrayAdded = FALSE;
    return;
  }
  if (nCommand != MGR_TRAY_MODIFY || m_tray.hWnd == nullptr || !m_bTrayAdded) return;

  struct SBalloon {
    UINT nTitle;
    UINT nText;
    DWORD dwIcon;
    UINT uTimeout;
    bool bSerial;
  };
  // A title of 0 means that no kind has been chosen, and the event then decides the balloon
  // further down.
  SBalloon balloon{};
  const bool bDefaultPinSwitch = GlobalConfiguration.pinPolicy.dwWarnDefaultPin == 1;
  // Reset for each balloon. Otherwise a click on a later balloon would still arrive as the
  // default-PIN message and open the change-PIN page.
  m_tray.uCallbackMessage = MGR_WM_TRAY;
  switch (nKind) {
    case MGR_BALLOON_LOCKED:
      balloon = {MGR_IDS_LOCKED_TITLE, MGR_IDS_LOCKED_TEXT, NIIF_ERROR, 20000, true};
      break;
    case MGR_BALLOON_DEFAULT_PIN:
      // With the policy switch off the title stays 0, and the balloon falls back to the one for
      // the event.
      if (bDefaultPinSwitch) {
        balloon = {MGR_IDS_DEFAULT_PIN_TITLE, MGR_IDS_DEFAULT_PIN_TEXT, NIIF_WARNING, 20000, true};
        // The serial number is kept because a click on the balloon comes back without one;
        // OnNotifyIcon reads it from here.
        std::wcsncpy(m_wszDefaultPinSerial, pwszSerial != nullptr ? pwszSerial : L"", 31);
        m_wszDefaultPinSerial[31] = L'\0';
        m_tray.uCallbackMessage = MGR_WM_TRAY_DEFAULT_PIN;
      }
      break;
    case MGR_BALLOON_CERT_DUE:
      balloon = {MGR_IDS_CERT_DUE_TITLE, MGR_IDS_CERT_DUE_TEXT, NIIF_WARNING, 20000, false};
      break;
    case MGR_BALLOON_CERT_EXPIRED:
      balloon = {MGR_IDS_CERT_EXPIRED_TITLE, MGR_IDS_CERT_EXPIRED_TEXT, NIIF_ERROR, 20000, false};
      break;
    default:
      break;
  }
  m_tray.hBalloonIcon = nullptr;
  if (balloon.nTitle == 0) {
    const DWORD dwUserIcon = IsVistaOrLater() ? NIIF_USER : NIIF_INFO;
    if (nEvent == MGR_EVENT_ARRIVAL) {
      balloon = {MGR_IDS_ARRIVAL_TITLE, MGR_IDS_ARRIVAL_TEXT, dwUserIcon, 5000, false};
    } else if (nEvent == MGR_EVENT_REMOVAL) {
      balloon = {MGR_IDS_REMOVAL_TITLE, MGR_IDS_REMOVAL_TEXT, dwUserIcon, 5000, false};
    } else {
      balloon = {MGR_IDS_READY_TITLE, MGR_IDS_READY_TEXT, dwUserIcon, 5000, false};
    }
    // NIIF_USER takes its picture from hBalloonIcon, a field that the shorter record of older
    // systems does not have.
    if (IsVistaOrLater()) m_tray.hBalloonIcon = m_tray.hIcon;
  }
  LoadTrayText(m_hInstance, balloon.nTitle, nullptr, m_tray.szInfoTitle);
  // A text that names a token always gets a non-null argument, since with null LoadTrayText would
  // leave the "%ws" standing in the balloon.
  LoadTrayText(m_hInstance, balloon.nText, balloon.bSerial ? (pwszSerial != nullptr ? pwszSerial : L"") : nullptr,
               m_tray.szInfo);
  m_tray.uTimeout = balloon.uTimeout;
  m_tray.dwInfoFlags = balloon.dwIcon | (IsVistaOrLater() ? NIIF_LARGE_ICON : 0);
  m_tray.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_INFO;
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Balloon: %ws", m_tray.szInfoTitle);
  if (!Shell_NotifyIconW(NIM_MODIFY, &m_tray)) Fail(kFn, L"Shell_NotifyIcon (Modify)", CSPFoldLastError());
}

void CMainDlg::CreateTray() {
  static const wchar_t* const kFn = L"CMainDlg::CreateTray";
  CSPTraceHelper scope(kFn);
  NotifyTrayIcon(MGR_TRAY_ADD, nullptr, MGR_EVENT_NONE, 0);
  ShowTrayState();
}

void CMainDlg::ShowTrayState() {
  static const wchar_t* const kFn = L"CMainDlg::ShowTrayState";
  CSPTraceHelper scope(kFn);
  SManagerDeviceRow row;
  // One balloon is shown, for the most pressing state: a locked user PIN, then a default PIN, then
  // a certificate, then the plain ready text. A token with a locked PIN thus hides another's
  // expired certificate.
  UINT nKind = 0;
  if (CManagerDevices::QueryAbnormalPINDevice(&row)) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Device PIN state: 0x%02x", static_cast<unsigned>(row.dwPINState));
    if ((row.dwPINState & DPS_USER_PIN_LOCKED) != 0) {
      nKind = MGR_BALLOON_LOCKED;
    } else if (GlobalConfiguration.pinPolicy.dwWarnDefaultPin == 1 && row.bHasReadyContainer &&
               (row.dwPINState & DPS_USER_PIN_DEFAULT) != 0) {
      nKind = MGR_BALLOON_DEFAULT_PIN;
    }
  }
  // This is also reached when the first query found a token whose state calls for no balloon, for
  // example a default PIN with the warning switched off. The second query then fills the row anew.
  if (nKind == 0) {
    if (!CManagerDevices::QueryAbnormalCertDevice(&row)) {
      if (!m_bAutorun) NotifyTrayIcon(MGR_TRAY_MODIFY, nullptr, MGR_EVENT_NONE, MGR_BALLOON_BY_EVENT);
      return;
    }
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Certificate state: %d", row.nCertState);
    nKind = row.nCertState == MGR_CERT_STATE_DUE ? MGR_BALLOON_CERT_DUE : MGR_BALLOON_CERT_EXPIRED;
  }
  // The row is the one from the query that chose the kind. The converted serial number is a
  // temporary that lives until the call returns, and NotifyTrayIcon copies what it keeps.
  NotifyTrayIcon(MGR_TRAY_MODIFY, Utf16(row.strSerial).c_str(), MGR_EVENT_NONE, nKind);
}

void CMainDlg::DestroyTray() { NotifyTrayIcon(MGR_TRAY_DELETE, nullptr, MGR_EVENT_NONE, 0); }

void CMainDlg::OnNotifyIcon(UINT uMsg, LPARAM lParam) {
  switch (LOWORD(lParam)) {
    case WM_LBUTTONUP:
      FadeIn(TRUE);
      break;
    case WM_RBUTTONUP: {
      HMENU hMenu = LoadMenuW(m_hInstance, MAKEINTRESOURCEW(MGR_IDR_TRAY_MENU));
      if (hMenu == nullptr) break;
      HMENU hPopup = GetSubMenu(hMenu, 0);
      SetMenuDefaultItem(hPopup, MGR_CMD_OPEN_MANAGER, FALSE);
      // Quitting while a token operation of any process runs would leave
      // the tokens loaded and the certificates registered.
      const DWORD dwProbe = ProbeGlobalMutex(0);
      // An abandoned mutex counts as free, because the process that held it has ended. The probe
      // does not wait, so the menu opens at once, and the item shows the state of that moment
      // only.
      if (dwProbe != WAIT_OBJECT_0 && dwProbe != WAIT_ABANDONED) {
        EnableMenuItem(hPopup, MGR_CMD_CONFIRM_EXIT, MF_BYCOMMAND | MF_GRAYED);
      }
      POINT pt{};
      GetCursorPos(&pt);
      // Without the foreground the menu would stay open when the user clicks elsewhere. The empty
      // message posted after the menu belongs to the same remedy.
      SetForegroundWindow(m_hDlg);
      TrackPopupMenu(hPopup, TPM_RIGHTBUTTON, pt.x, pt.y, 0, m_hDlg, nullptr);
      PostMessageW(m_hDlg, WM_NULL, 0, 0);
      // Destroying the loaded menu also destroys the popup, which is part of it.
      DestroyMenu(hMenu);
      break;
    }
    case NIN_BALLOONUSERCLICK: {
      FadeIn(TRUE);
      // Both tray messages open the window, but only the default-PIN one goes on to the change-PIN
      // page.
      if (uMsg != MGR_WM_TRAY_DEFAULT_PIN) break;
      std::string strSerial;
      {
        // The serial number is copied out under the lock, and the lock is given back before the
        // page is called. The mutex is not recursive, so a balloon shown from there would
        // otherwise block this thread.
        std::lock_guard<std::mutex> guard(m_trayLock);
        LPSTR psz = nullptr;
        if (SUCCEEDED(UTF16ToUTF8(m_wszDefaultPinSerial, &psz, static_cast<int*>(nullptr))) && psz != nullptr) {
          strSerial = psz;
        }
        delete[] psz;
      }
      // The main page opens it from its own row of the token.
      if (!strSerial.empty()) SendPrivMsg(MGR_PAGE_MAIN, MGR_PAGEMSG_CHANGE_PIN_OF, 0, reinterpret_cast<LPARAM>(&strSerial));
      break;
    }
    default:
      break;
  }
}

// ---------------------------------------------------------------- notices and device changes

void CMainDlg::OnCopyData(const COPYDATASTRUCT* pCopyData) {
  static const wchar_t* const kFn = L"CMainDlg::OnCopyData";
  SCSPNotice notice;
  // Code range, payload bound (31 bytes), no NUL inside: anything else is
  // dropped before it costs a task.
  if (FAILED(ReadCSPNotice(pCopyData, &notice))) return;
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"PostPrivateMessage. Message: 0x%x. SN: %ws",
                 static_cast<unsigned>(notice.dwCode), CTraceUtf8(notice.szSerial).c_str());
  // The key is built before the lock is taken, which keeps the locked part short for the working
  // thread.
  const std::string strKey = NoticeKey(notice.dwCode, notice.szSerial);
  {
    std::lock_guard<std::mutex> guard(m_noticeLock);
    // Any sender may name any serial number: one no listed token has would
    // only cost a task, and enough of them would crowd out the real ones.
    if (m_listedSerials.count(FoldedSerial(notice.szSerial)) == 0) {
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"No listed token has this serial number. Dropped");
      return;
    }
    // The same notice still waiting will read the token anyway.
    if (m_pendingNotices.count(strKey) != 0 || m_pendingNotices.size() >= MGR_MAX_PENDING_NOTICES) return;
    // The key is entered before the task is queued and is erased below if queueing fails. Left
    // behind, it would make later notices of this kind for the token look like repeats.
    m_pendingNotices.insert(strKey);
  }
  auto* pParam = new (std::nothrow) NoticeParam;
  if (pParam != nullptr) std::memcpy(pParam->szSerial, notice.szSerial, sizeof(pParam->szSerial));
  // Once queued, the record is out of this function's hands, and OnPrivateMessage frees it when
  // the completion comes back. Running out of memory and a refused task are undone in the same
  // way.
  if (pParam == nullptr || !Append(0, notice.dwCode, 0, reinterpret_cast<LPARAM>(pParam))) {
    delete pParam;
    std::lock_guard<std::mutex> guard(m_noticeLock);
    m_pendingNotices.erase(strKey);
  }
}

std::string CMainDlg::NoticeKey(DWORD dwCode, const char* pszSerial) {
  // Both reload notices run the same reload: one waiting serves both.
  const DWORD dwKind = dwCode == BMC_USER_PIN_CHANGED ? static_cast<DWORD>(BMC_RELOAD_DEVICE) : dwCode;
  // BMC_USER_PIN_CHANGED for "ab12" and BMC_RELOAD_DEVICE for "AB12" give the same key, so the
  // second is dropped while the first waits.
  return std::to_string(dwKind) + ":" + FoldedSerial(pszSerial);
}

void CMainDlg::SetSerialListed(const std::string& strSerial, bool bListed) {
  // OnCopyData reads this set on the UI thread while the working thread changes it. Adding,
  // erasing and looking up use the same folded form, so letter case cannot leave a stale entry.
  std::lock_guard<std::mutex> guard(m_noticeLock);
  if (bListed) {
    m_listedSerials.insert(FoldedSerial(strSerial));
  } else {
    m_listedSerials.erase(FoldedSerial(strSerial));
  }
}

void CMainDlg::OnDeviceChange(WPARAM wParam, LPARAM lParam) {
  static const wchar_t* const kFn = L"CMainDlg::OnDeviceChange";
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Device event: 0x%08x", static_cast<unsigned>(wParam));
  const auto* pRecord = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
  // Many device events carry no record, and their null lParam must be caught before the header is
  // read.
  if (pRecord == nullptr || (wParam != DBT_DEVICEARRIVAL && wParam != DBT_DEVICEREMOVECOMPLETE)) return;
  if (wParam == DBT_DEVICEARRIVAL) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Device plugged in");
    // An arrival is checked by vendor and product id, while a removal below is checked by its
    // interface class only. Whether a listed token is gone is left to the working thread.
    if (!IsSpecifiedVendorDevice(pRecord, GlobalConfiguration.device.dwUsbVendorId,
                                 GlobalConfiguration.device.dwUsbProductId)) {
      return;
    }
  } else {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Device plugged out");
    // Only the token interface's own class: other devices' removals (a
    // volume, another interface) are not this manager's business.
    if (pRecord->dbch_size < sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) ||
        pRecord->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) {
      return;
    }
    // The cast is valid only after the size and type checks above, since the record may be of
    // another, shorter kind.
    const auto* pInterface = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(pRecord);
    if (!IsEqualGUID(pInterface->dbcc_classguid, DeviceInterfaceClassOf(GlobalConfiguration.device.dwInterfaceKind))) {
      return;
    }
  }
  // The pointer owns the record through the early returns below and gives it up only when Append
  // has taken it.
  auto pParam = std::make_unique<DeviceChangeParam>();
  pParam->dwKind = wParam == DBT_DEVICEARRIVAL ? MGR_CHANGE_ARRIVAL : MGR_CHANGE_REMOVAL;
  wchar_t wszPath[CSP_INTERFACE_PATH_CHARS] = {};
  if (ReadDeviceInterfacePath(pRecord, wszPath)) {
    LPSTR psz = nullptr;
    if (FAILED(UTF16ToUTF8(wszPath, &psz, static_cast<int*>(nullptr))) || psz == nullptr) return;
    pParam->strDeviceName = psz;
    delete[] psz;
  } else if (pParam->dwKind == MGR_CHANGE_ARRIVAL) {
    // An arrival without a path names nothing that could be opened. A removal goes on with the
    // name left empty, and the working thread finds out which token is missing.
    return;
  }
  // The token's list is the working thread's: whether the name is listed
  // (or, without a name, which listed token is gone) is settled there,
  // under the device lock, never on this thread.
  if (Append(0, MGR_TASK_DEVICE_CHANGE, 0, reinterpret_cast<LPARAM>(pParam.get()))) pParam.release();
}

}  // namespace zimo::manager
