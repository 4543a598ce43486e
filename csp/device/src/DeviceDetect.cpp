// The process's device detection: hidden notice window, task thread and
// force-exit watcher.
#include <zimo/CSPConfiguration.h>
#include <zimo/CSPDeviceHandle.h>
#include <zimo/CSPDeviceLock.h>
#include <zimo/CSPNotice.h>
#include <zimo/CSPTrace.h>
#include <zimo/CSPUtil.h>
#include <zimo/csp/DeviceDetect.h>
#include <zimo/csp/DeviceInterface.h>

#include <cstring>
#include <cwchar>
#include <memory>
#include <new>

#include "DeviceHandleInternal.h"

using zimo::cspdevice::EqualsNoCase;
using zimo::cspdevice::Fail;
using zimo::cspdevice::Pass;

// Turns device arrivals, device removals and notices from other processes into device work done
// away from the window that receives them. A hidden window on its own thread copies each accepted
// event into a heap record and queues it; the task code does the work and reports the record back
// to the window thread, which frees it. If that report is not handled, the task code frees the
// record instead. A second thread waits on a named event that ends the process and on a terminate
// event that ends just the thread. Start and stop share one critical section, and each thread
// raises an ended flag as its last step so that the stop knows when the events can be closed.
const wchar_t CSP_FORCE_EXIT_EVENT_GUID[] = L"{3A3CB85D-C93D-4B6A-A808-DFB42C61960D}";

namespace {

// The window class name and the force-exit event name both use this identifier. A sender reaches
// the window only when it formats the class name with the same one.
LPCWSTR InstanceId() {
  return GlobalConfiguration.identity.wszInstanceId[0] != L'\0' ? GlobalConfiguration.identity.wszInstanceId
                                                               : CSP_NOTICE_DEFAULT_INSTANCE_ID;
}

// Call this straight after the failing call, since a later API call may overwrite the last error.
// Error 5 becomes 0x80070005. Error 0 needs the E_FAIL branch because HRESULT_FROM_WIN32(0) is
// S_OK, which would report the failure as a success.
HRESULT FoldLastError() {
  const DWORD dw = GetLastError();
  return dw == 0 ? E_FAIL : HRESULT_FROM_WIN32(dw);
}

// A reference to the module that holds this code, for a thread that must
// not outlive it (taken before the thread starts, given back as the thread
// ends with FreeLibraryAndExitThread).
HMODULE PinThisModule() {
  HMODULE hModule = nullptr;
  // FROM_ADDRESS accepts the address of anything inside the module instead of a name. Each
  // successful call adds one reference that has to be given back exactly once; on failure the
  // handle stays null and there is nothing to give back.
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                     reinterpret_cast<LPCWSTR>(reinterpret_cast<const void*>(&PinThisModule)), &hModule);
  return hModule;
}

// The same module without a new reference.
HMODULE ThisModule() {
  HMODULE hModule = nullptr;
  // The thread gives back the reference AddDeviceDetect took for it. Counting another one here
  // would leave the module loaded for good.
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(reinterpret_cast<const void*>(&ThisModule)), &hModule);
  return hModule;
}

// Lets the message through the message filter of user-interface privilege
// isolation for this window only.
void AllowMessageForWindow(HWND hWnd, UINT uMsg) {
  using PFN = BOOL(WINAPI*)(HWND, UINT, DWORD, void*);
  // Looked up by name once and then kept. Where user32.dll has no such function the pointer is
  // null and the window's filter stays as it is.
  static const PFN pfn = reinterpret_cast<PFN>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "ChangeWindowMessageFilterEx")));
  if (pfn == nullptr) return;
  // Without this, messages from processes of lower integrity would not reach the window. A failure
  // is only traced, because other senders can still get through.
  if (!pfn(hWnd, uMsg, 1 /* MSGFLT_ALLOW */, nullptr)) {
    CSPTraceFailure(L"CDeviceDetect::AllowMessageForWindow", L"ChangeWindowMessageFilterEx", FoldLastError());
  }
}

// The device name of an interface path: the reader name for CCID, else the
// path as UTF-8. new[]; null when there is none.
LPSTR DeviceNameFromPath(LPCWSTR pwszPath) {
  LPSTR pszName = nullptr;
  if (GlobalConfiguration.device.dwInterfaceKind == CSP_INTERFACE_CCID) {
    ParseCCIDDeviceName(pwszPath, GlobalConfiguration.device.wszCcidReaderPrefix, &pszName);
  } else {
    DWORD cb = 0;
    if (FAILED(UTF16ToUTF8(pwszPath, &pszName, &cb))) pszName = nullptr;
  }
  // An empty name must not leave here as a name: in a removal record it means that the task has to
  // search for the device. Null lets OnDeviceChange drop an arrival and choose the empty name
  // itself for a removal.
  if (pszName != nullptr && pszName[0] == '\0') {
    delete[] pszName;
    pszName = nullptr;
  }
  return pszName;
}

// Joins a thread the stop is waiting for: polls until it ends, up to the
// bound; with its ended flag set, one more grace period.
void WaitForDetectThread(HANDLE hThread, volatile LONG* pbEnded, const wchar_t* pszWhich) {
  static constexpr wchar_t kFn[] = L"CDeviceDetect::RemoveDeviceDetect";
  int nCounter = 0;
  // A wait of zero only tests whether the thread has ended; the time passes in the Sleep below.
  while (WaitForSingleObject(hThread, 0) == WAIT_TIMEOUT) {
    // The flag is raised shortly before the thread really ends, as it still has to release the
    // module and exit. The grace period covers that last stretch.
    if (*pbEnded != 0) {
      WaitForSingleObject(hThread, CSP_DETECT_STOP_GRACE_MS);
      break;
    }
    // With a limit of 3, for example, the loop sleeps three times and leaves at the fourth test.
    // The thread may then still be running, which is why the caller looks at the ended flags
    // afterwards.
    if (nCounter >= CSP_DETECT_STOP_POLLS) break;
    ++nCounter;
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Wait for %ws thread to end. (%d)", pszWhich, nCounter);
    Sleep(CSP_DETECT_STOP_POLL_MS);
  }
  // "working" is the word RemoveDeviceDetect passes for the force-exit thread.
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Wait for %ws. nCounter is %d",
                 std::wcscmp(pszWhich, L"window") == 0 ? L"WindowThread" : L"WorkingThread", nCounter);
}

}  // namespace

HRESULT FormatForceExitEventName(wchar_t (&wszName)[CSP_FORCE_EXIT_EVENT_CHARS]) {
  const int n = std::swprintf(wszName, CSP_FORCE_EXIT_EVENT_CHARS, L"Global\\EVENT-%ls-%ls", InstanceId(),
                              CSP_FORCE_EXIT_EVENT_GUID);
  return n < 0 ? HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) : S_OK;
}

CDeviceDetect::CDeviceDetect() {
  // Start and stop both enter this section, and both obtain the object through Instance, so it is
  // ready before either can use it.
  InitializeCriticalSection(&m_csStart);
  CContainer::SetBackColor(static_cast<COLORREF>(0xFFFFFF));
}

CDeviceDetect::~CDeviceDetect() {
  // The module is going: threads that still ran hold it, so none does.
  DeleteCriticalSection(&m_csStart);
}

// Made on first use and never destroyed: at the exit of a program its
// threads still run while static objects are destroyed, and a module that
// ran them stays loaded (they hold it) until the process ends.
CDeviceDetect& CDeviceDetect::Instance() {
  // Initialization of a local static is thread-safe, so several threads making the first call get
  // the same object.
  static CDeviceDetect* const s_pInstance = new CDeviceDetect;
  return *s_pInstance;
}

LRESULT CDeviceDetect::SendPrivMsg(UINT nTarget, UINT nMsg, WPARAM wParam, LPARAM lParam) {
  return CPrivMsg<CDeviceDetect>::SendPrivMsg(nTarget, nMsg, wParam, lParam);
}
LRESULT CDeviceDetect::PostPrivMsg(UINT nTarget, UINT nMsg, WPARAM wParam, LPARAM lParam) {
  return QueuePost(nTarget, nMsg, wParam, lParam);
}
// Queues work for ExecuteTask. A zero result means nothing was queued and the record in lParam
// still belongs to the caller, which has to free it.
LRESULT CDeviceDetect::PostTask(UINT nTarget, UINT nMsg, WPARAM wParam, LPARAM lParam) {
  return Append(nTarget, nMsg, wParam, lParam);
}

void CDeviceDetect::ProcessPendingMessages() {
  // Message number 0 is no completion: it makes OnPrivateMessage pump the queue.
  OnPrivateMessage(0, 0, 0);
  RefreshLayer();
}

// Starts both threads on the first call and returns when both have reported ready. Callers
// arriving meanwhile wait on the critical section; later ones find m_bStarted set and get S_OK
// whatever the first start returned. Do not call this from DllMain: new threads need the loader
// lock before they run, so the waits below would not end.
HRESULT CDeviceDetect::AddDeviceDetect(HINSTANCE hModule) {
  static constexpr wchar_t kFn[] = L"CDeviceDetect::AddDeviceDetect";
  CSPTraceHelper scope(kFn);
  CDeviceDetect& self = Instance();
  EnterCriticalSection(&self.m_csStart);
  HRESULT hResult = S_OK;
  if (self.m_bStarted == 0) {
    // A start that fails is not tried again in this process.
    self.m_bStarted = 1;
    self.m_bWindowThreadEnded = 0;
    self.m_bForceExitThreadEnded = 0;
    self.m_hModule = hModule;
    struct SStep {
      HANDLE* phEvent;
      const wchar_t* pszStep;
    } const events[] = {{&self.m_hWindowThreadReady, L"CreateEvent(WindowThreadReadyEvent)"},
                        {&self.m_hWorkingThreadReady, L"CreateEvent(WorkingThreadReady)"},
                        {&self.m_hTerminate, L"CreateEvent(Terminate event)"}};
    // The events are manual-reset, so a signal stays set even if it comes before anyone waits for
    // it. The first failure ends the loop, and the failed hResult then keeps the thread loop from
    // starting anything.
    for (const auto& step : events) {
      *step.phEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      if (*step.phEvent == nullptr) {
        hResult = Fail(kFn, step.pszStep, FoldLastError());
        break;
      }
    }
    struct SThread {
      HANDLE* phThread;
      LPTHREAD_START_ROUTINE pfn;
      const wchar_t* pszStep;
    } const threads[] = {
        {&self.m_hWindowThread, &CDeviceDetect::DeviceDetectWindowThread, L"CreateThread (Device detect thread)"},
        {&self.m_hForceExitThread, &CDeviceDetect::ForceTerminateProcessThread, L"CreateThread (Force exit thread)"}};
    for (const auto& step : threads) {
      if (FAILED(hResult)) break;
      // This has to come before CreateThread. The thread gives back a reference without taking
      // one, so a thread that ended quickly could otherwise release a reference that was not yet
      // held.
      const HMODULE hPin = PinThisModule();
      *step.phThread = CreateThread(nullptr, 0, step.pfn, &self, 0, nullptr);
      if (*step.phThread == nullptr) {
        hResult = Fail(kFn, step.pszStep, FoldLastError());
        // No thread exists to give the reference back. The error code was read above, before
        // FreeLibrary could change it.
        if (hPin != nullptr) FreeLibrary(hPin);
      }
    }
    if (SUCCEEDED(hResult)) {
      // The window thread signals without touching the device lock, which
      // the caller may hold.
      WaitForSingleObject(self.m_hWindowThreadReady, INFINITE);
      // Both threads also signal on their failure paths, so these unbounded waits end even when
      // the window or the named event could not be created.
      WaitForSingleObject(self.m_hWorkingThreadReady, INFINITE);
    }
  }
  LeaveCriticalSection(&self.m_csStart);
  return hResult;
}

// Asks each running thread to end and waits a bounded time for it. m_csStart is held throughout,
// so code on those threads must not enter it. m_bStarted stays set, which means that detection
// does not start again in this process after a stop.
void CDeviceDetect::RemoveDeviceDetect() {
  static constexpr wchar_t kFn[] = L"CDeviceDetect::RemoveDeviceDetect";
  CSPTraceHelper scope(kFn);
  CDeviceDetect& self = Instance();
  EnterCriticalSection(&self.m_csStart);
  if (self.m_hWindowThread != nullptr && WaitForSingleObject(self.m_hWindowThread, 0) == WAIT_TIMEOUT &&
      self.m_bWindowThreadEnded == 0) {
    // Posted rather than sent, so that a busy window thread cannot block the stop beyond the
    // bounded wait that follows.
    if (self.m_hWindow != nullptr && IsWindow(self.m_hWindow)) PostMessageW(self.m_hWindow, WM_CLOSE, 0, 0);
    WaitForDetectThread(self.m_hWindowThread, &self.m_bWindowThreadEnded, L"window");
  }
  if (self.m_hForceExitThread != nullptr && WaitForSingleObject(self.m_hForceExitThread, 0) == WAIT_TIMEOUT &&
      self.m_bForceExitThreadEnded == 0) {
    // Wakes the force-exit thread through the second handle of its wait, the one that ends the
    // thread and not the process.
    if (self.m_hTerminate != nullptr) SetEvent(self.m_hTerminate);
    WaitForDetectThread(self.m_hForceExitThread, &self.m_bForceExitThreadEnded, L"working");
  }
  // A thread that did not end within the bound may still use the events:
  // they stay open (it holds the module, so nothing it reads goes away).
  const bool bAllEnded = self.m_bWindowThreadEnded != 0 && self.m_bForceExitThreadEnded != 0;
  if (bAllEnded) {
    for (HANDLE* ph : {&self.m_hWindowThreadReady, &self.m_hWorkingThreadReady, &self.m_hTerminate}) {
      if (*ph != nullptr) CloseHandle(*ph);
      *ph = nullptr;
    }
  } else {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_WARNING, kFn, L"A detection thread is still running; its events stay open");
  }
  // Closing a handle does not end its thread, so this is done even when one is still running. The
  // null handles make a repeated call skip both waits.
  for (HANDLE* ph : {&self.m_hWindowThread, &self.m_hForceExitThread}) {
    if (*ph != nullptr) CloseHandle(*ph);
    *ph = nullptr;
  }
  LeaveCriticalSection(&self.m_csStart);
}

// ---------------------------------------------------------------- window thread

DWORD WINAPI CDeviceDetect::DeviceDetectWindowThread(LPVOID pvParam) {
  const HMODULE hModule = ThisModule();
  static_cast<CDeviceDetect*>(pvParam)->RunWindowThread();
  // Releasing the module and ending the thread must be a single call: after a plain FreeLibrary
  // the code to return to might already be unmapped.
  if (hModule != nullptr) FreeLibraryAndExitThread(hModule, 0);
  return 0;
}

// Creates the window, runs its message loop and takes everything down again, all on this thread,
// because a window's messages are delivered to the thread that created it. A failure before the
// window exists leaves m_hWindow null and goes to the branch that only signals ready.
void CDeviceDetect::RunWindowThread() {
  static constexpr wchar_t kFn[] = L"CDeviceDetect::DeviceDetectWindowThread";
  CSPTraceHelper scope(kFn);
  wchar_t wszClass[CSP_NOTICE_CLASS_CHARS];
  HRESULT hResult = FormatCSPNoticeClassName(CSP_NOTICE_TO_CSP, InstanceId(), wszClass);
  if (FAILED(hResult)) {
    Fail(kFn, L"Format class name", hResult);
  } else {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"CSP class name: %ws", wszClass);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = &CDeviceDetect::DeviceDetectWindowProc;
    wc.hInstance = m_hModule;
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
    wc.lpszClassName = wszClass;
    m_atomClass = RegisterClassExW(&wc);
    if (m_atomClass == 0) {
      Fail(kFn, L"RegisterClassEx", FoldLastError());
    } else {
      // A top-level window without a parent, not a message-only one. EnumWindows, with which
      // notices find their recipients, does not list message-only windows, and those get no
      // broadcasts either.
      m_hWindow = CreateWindowExW(0, wszClass, L"", WS_MINIMIZE, 0, 0, CW_USEDEFAULT, 0, nullptr, nullptr, m_hModule,
                                  nullptr);
      if (m_hWindow == nullptr) Fail(kFn, L"CreateWindow", FoldLastError());
    }
  }

  if (m_hWindow != nullptr) {
    ShowWindow(m_hWindow, SW_HIDE);
    // This thread pumps the private messages.
    SetOwnerThread(GetCurrentThreadId());
    AllowMessageForWindow(m_hWindow, WM_COPYDATA);
    AllowMessageForWindow(m_hWindow, WM_DEVICECHANGE);
    m_hNotify = RegisterHIDDeviceNotification(m_hWindow);
    InitUIPaint(m_hModule, m_hWindow, 0, 0, 1, 0);
    // Tasks report back to this window's thread, so the window and its owner thread are set up
    // first. If the start fails, the failure is traced and the message loop still runs.
    if (!StartTaskThread()) Fail(kFn, L"StartTaskThread", FoldLastError());
    // Messages that arrive between this signal and the loop wait in the thread's queue.
    SetEvent(m_hWindowThreadReady);

    // WM_CLOSE destroys the window, whose WM_DESTROY ends the loop.
    MSG msg;
    for (;;) {
      const BOOL b = GetMessageW(&msg, nullptr, 0, 0);
      // GetMessageW returns 0 for WM_QUIT and -1 for an error. As -1 is not zero, a plain truth
      // test would go on dispatching a message that was never filled in.
      if (b == 0 || b == -1) break;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Message loop has ended");
    // No completion will be handled any more: a task reporting back is
    // released at once instead of waiting for this thread.
    StopPump();
    // This must follow StopPump. A task waiting in SendPrivMsg then gets a result that tells it to
    // free its own record, instead of waiting for a thread that is itself waiting for the tasks.
    TaskShutdown2();
    UnregisterHIDDeviceNotification(m_hNotify);
    m_hNotify = nullptr;
    UninitUIPaint();
    CControlBase::m_hWnd = nullptr;
    // RemoveDeviceDetect tests this handle before posting WM_CLOSE; a stale value could by then
    // belong to another window.
    m_hWindow = nullptr;
  } else {
    SetEvent(m_hWindowThreadReady);
  }
  if (m_atomClass != 0) {
    // The atom takes the place of the class name. The class has to go before the module can be
    // unloaded, since it points to a window procedure inside it and Windows does not unregister a
    // DLL's classes on unload.
    UnregisterClassW(reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(m_atomClass)), m_hModule);
    m_atomClass = 0;
  }
  // Has to stay after the last use of the events: once both flags are set, RemoveDeviceDetect
  // closes them.
  InterlockedExchange(&m_bWindowThreadEnded, 1);
}

LRESULT CALLBACK CDeviceDetect::DeviceDetectWindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  // Messages already arrive while CreateWindowExW runs, before m_hWindow is assigned, so the
  // handlers work with the hWnd they are given.
  CDeviceDetect& self = Instance();
  switch (uMsg) {
    case WM_COPYDATA:
      return self.OnCopyData(hWnd, wParam, lParam);
    case WM_TIMER:
      return self.OnTimerMsg(hWnd, wParam, lParam);
    case WM_DEVICECHANGE:
      return self.OnDeviceChange(hWnd, wParam, lParam);
    case WM_DESTROY:
      // Puts WM_QUIT in the queue, which makes GetMessageW return 0 and ends the loop in
      // RunWindowThread.
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hWnd, uMsg, wParam, lParam);
  }
}

LRESULT CDeviceDetect::OnTimerMsg(HWND hWnd, WPARAM wParam, LPARAM lParam) {
  // The refresh timer drives the private messages: each tick pumps the queue and then refreshes
  // the layer.
  if (wParam == UI_TIMER_REFRESH) {
    ProcessPendingMessages();
  } else {
    OnTimer(static_cast<UINT>(wParam), 0);
  }
  return DefWindowProcW(hWnd, WM_TIMER, wParam, lParam);
}

// Runs while the sender is blocked in its send, so it only checks, copies and queues; the device
// work happens in ExecuteTask. The copy is needed because the sender's data is valid only until
// this message returns.
LRESULT CDeviceDetect::OnCopyData(HWND hWnd, WPARAM wParam, LPARAM lParam) {
  static constexpr wchar_t kFn[] = L"CDeviceDetect::OnCopyData";
  const auto* pCopyData = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
  SCSPNotice notice;
  if (pCopyData != nullptr && ReadCSPNotice(pCopyData, &notice) == S_OK) {
    // The serial buffer is allocated by the holder's initializer, which does not run if the holder
    // itself could not be allocated. If only the buffer is missing, deleting the holder is enough.
    auto* pHolder = new (std::nothrow) SNoticeHolder{new (std::nothrow) char[CSP_NOTICE_SERIAL_BYTES]{}};
    if (pHolder == nullptr || pHolder->pszSerial == nullptr) {
      Fail(kFn, L"Allocate notice", E_OUTOFMEMORY);
      if (pHolder != nullptr) delete pHolder;
    } else {
      // ReadCSPNotice left at most CSP_NOTICE_SERIAL_BYTES - 1 bytes and the NUL.
      std::memcpy(pHolder->pszSerial, notice.szSerial, notice.cchSerial + 1);
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"PostPrivateMessage. Message: 0x%x. SN: %ws",
                     static_cast<unsigned>(notice.dwCode), CTraceUtf8(pHolder->pszSerial).c_str());
      // Once queued, the holder belongs to the task and may already be freed, so it must not be
      // touched after a successful PostTask.
      if (!PostTask(0, notice.dwCode, 0, reinterpret_cast<LPARAM>(pHolder))) {
        Fail(kFn, L"PostTask", E_OUTOFMEMORY);
        FreeTaskRecord(notice.dwCode, reinterpret_cast<LPARAM>(pHolder));
      }
    }
  }
  return DefWindowProcW(hWnd, WM_COPYDATA, wParam, lParam);
}

// Takes over pszDeviceName, which must come from new[]. It either travels on inside the record or
// is freed here, so the caller must not use it afterwards.
void CDeviceDetect::PostDeviceChange(DWORD dwKind, LPSTR pszDeviceName) {
  static constexpr wchar_t kFn[] = L"CDeviceDetect::PostDeviceChange";
  // The last instance number is read now, while the event is being handled. DeviceChangeTask
  // compares against it later to recognize a device object made after the event.
  auto* pRecord =
      new (std::nothrow) SDeviceChangeRecord{dwKind, pszDeviceName, CDeviceHandle::LastInstanceId()};
  if (pRecord == nullptr) {
    Fail(kFn, L"Allocate device-change record", E_OUTOFMEMORY);
    delete[] pszDeviceName;
    return;
  }
  if (!PostTask(0, CSP_DETECT_DEVICE_CHANGE, 0, reinterpret_cast<LPARAM>(pRecord))) {
    Fail(kFn, L"PostTask", E_OUTOFMEMORY);
    FreeTaskRecord(CSP_DETECT_DEVICE_CHANGE, reinterpret_cast<LPARAM>(pRecord));
  }
}

LRESULT CDeviceDetect::OnDeviceChange(HWND hWnd, WPARAM wParam, LPARAM lParam) {
  static constexpr wchar_t kFn[] = L"CDeviceDetect::OnDeviceChange";
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Device event: 0x%08x", static_cast<unsigned>(wParam));
  const auto* pRecord = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
  wchar_t wszPath[CSP_INTERFACE_PATH_CHARS];
  if (wParam == DBT_DEVICEARRIVAL) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Device plugged in");
    // The tests run from left to right, so a null record never reaches the two calls, and wszPath
    // is used only after it has been filled.
    if (pRecord != nullptr &&
        IsSpecifiedVendorDevice(pRecord, GlobalConfiguration.device.dwUsbVendorId,
                                GlobalConfiguration.device.dwUsbProductId) &&
        ReadDeviceInterfacePath(pRecord, wszPath)) {
      LPSTR pszName = DeviceNameFromPath(wszPath);
      if (pszName != nullptr) {
        CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Post add device task. Device name: %ws",
                       CTraceUtf8(pszName).c_str());
        PostDeviceChange(CSP_DETECT_ADD, pszName);
      }
    }
  } else if (wParam == DBT_DEVICEREMOVECOMPLETE) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Device plugged out");
    // Only a device-interface record of the configured class names a token;
    // other records (volumes reach every top-level window) are not ours. A
    // removal without a record leaves the search to the task thread, which
    // also checks the list: this thread never takes the device lock.
    LPSTR pszName = nullptr;
    // Starts true only for a removal without a record, where nothing says which device went.
    bool bOurs = pRecord == nullptr;
    // Each size test comes before the fields it covers are read. The header takes 12 bytes and the
    // name starts at byte 28, after the class GUID: a record of 20 bytes passes the first size
    // test, fails the second, and its GUID is never read.
    if (pRecord != nullptr && pRecord->dbch_size >= sizeof(DEV_BROADCAST_HDR) &&
        pRecord->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE &&
        pRecord->dbch_size >= offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) &&
        IsEqualGUID(reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(pRecord)->dbcc_classguid,
                    DeviceInterfaceClassOf(GlobalConfiguration.device.dwInterfaceKind))) {
      bOurs = true;
      if (ReadDeviceInterfacePath(pRecord, wszPath)) pszName = DeviceNameFromPath(wszPath);
    }
    if (bOurs) {
      // The empty string tells DeviceChangeTask to search for the missing device. It is used both
      // for a removal without a record and for one of ours whose name could not be read.
      if (pszName == nullptr) pszName = new (std::nothrow) char[1]{};
      if (pszName != nullptr) {
        CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Post remove device task. Device name: %ws",
                       CTraceUtf8(pszName).c_str());
        PostDeviceChange(CSP_DETECT_REMOVE, pszName);
      }
    }
  }
  return DefWindowProcW(hWnd, WM_DEVICECHANGE, wParam, lParam);
}

// ---------------------------------------------------------------- completions (window thread)

LRESULT CDeviceDetect::OnPrivateMessage(UINT nMsg, WPARAM wParam, LPARAM lParam) {
  // Zero is reserved for the pump request, so no completion may use it as its message number.
  if (nMsg == 0) {
    PumpOne();
    return 0;
  }
  if (nMsg == CSP_DETECT_DEVICE_CHANGE) return OnDeviceChangeCompleted(lParam);
  if (IsCSPNoticeCode(nMsg)) return OnBroadcastMessageCompleted(lParam);
  if (nMsg == PRIVMSG_SHOW) return OnShowDialog(wParam, lParam);
  return 0;
}

LRESULT CDeviceDetect::OnDeviceChangeCompleted(LPARAM lParam) {
  FreeTaskRecord(CSP_DETECT_DEVICE_CHANGE, lParam);
  return 0;
}

LRESULT CDeviceDetect::OnBroadcastMessageCompleted(LPARAM lParam) {
  // The actual notice code is not passed in. Every notice carries the same holder type, so any
  // code in the notice range selects the right branch.
  FreeTaskRecord(CSP_NOTICE_CODE_FIRST, lParam);
  return 0;
}

// The message number decides which type lParam is cast to, so it has to be the number the record
// was queued with or one from the same group. A null lParam is ignored, and other messages free
// nothing.
void CDeviceDetect::FreeTaskRecord(UINT nMsg, LPARAM lParam) {
  if (lParam == 0) return;
  if (nMsg == CSP_DETECT_DEVICE_CHANGE) {
    auto* pRecord = reinterpret_cast<SDeviceChangeRecord*>(lParam);
    delete[] pRecord->pszDeviceName;
    delete pRecord;
  } else if (IsCSPNoticeCode(nMsg)) {
    auto* pHolder = reinterpret_cast<SNoticeHolder*>(lParam);
    delete[] pHolder->pszSerial;
    delete pHolder;
  }
}

// ---------------------------------------------------------------- tasks (task thread)

UINT CDeviceDetect::ExecuteTask() {
  static constexpr wchar_t kFn[] = L"CDeviceDetect::ExecuteTask";
  UINT nTarget = 0;
  UINT nMsg = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  if (!PopTask(&nTarget, &nMsg, &wParam, &lParam)) return 1;
  if (nMsg == PRIVMSG_NOTIFY) return 0;
  if (nMsg == CSP_DETECT_DEVICE_CHANGE) {
    DeviceChangeTask(reinterpret_cast<SDeviceChangeRecord*>(lParam));
  } else if (IsCSPNoticeCode(nMsg)) {
    // Borrowed from the record, which stays alive until the report below. A notice code that
    // matches none of the three tests does no work but is still reported, so that its record gets
    // freed.
    const char* pszSerial = reinterpret_cast<SNoticeHolder*>(lParam)->pszSerial;
    if (nMsg == BMC_RELOAD_DEVICE) ReloadDeviceMessage(pszSerial);
    if (nMsg == BMC_USER_PIN_CHANGED) PINChangedTask(pszSerial);
    if (nMsg == BMC_CLEAN_CACHED_PIN) CleanCachedPINMessage(pszSerial);
  }
  // Reported back to the window thread, which frees the record. A report
  // the window never handled (its pump stopped, or it did not answer in
  // time) leaves the record here.
  const LRESULT lResult = SendPrivMsg(nTarget, nMsg, wParam, lParam);
  // With these results the window thread did not free the record, so it is freed here. After any
  // other result it may already be gone, and reading or freeing it again would touch released
  // memory.
  if (lResult == UI_PRIVMSG_PUMP_STOPPED || lResult == UI_PRIVMSG_TIMED_OUT || lResult == UI_PRIVMSG_NO_MEMORY) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Completion 0x%x not handled by the window (%d)",
                   static_cast<unsigned>(nMsg), static_cast<int>(lResult));
    FreeTaskRecord(nMsg, lParam);
  }
  return 1;
}

void CDeviceDetect::DeviceChangeTask(SDeviceChangeRecord* pRecord) {
  static constexpr wchar_t kFn[] = L"CDeviceDetect::DeviceChangeTask";
  CSPTraceHelper scope(kFn);
  if (pRecord == nullptr || pRecord->pszDeviceName == nullptr) return;
  if (pRecord->dwKind == CSP_DETECT_ADD) {
    CDeviceHandle* pDevice = nullptr;
    // Called before this method takes the device lock, which is declared only on the removal path
    // below.
    const HRESULT hr = CDeviceHandle::AddDevice(pRecord->pszDeviceName, &pDevice);
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"AddDevice return: 0x%08x", static_cast<unsigned>(hr));
    return;
  }
  // Held to the end of the method, so the search, the lookup and the removal see the same device
  // list.
  CGlobalMutexLock lock;
  LPSTR pszSearched = nullptr;
  LPCSTR pszName = pRecord->pszDeviceName;
  if (pszName[0] == '\0') {
    if (FAILED(CDeviceHandle::SearchDeviceToRemove(&pszSearched)) || pszSearched == nullptr) return;
    pszName = pszSearched;
  }
  const CDeviceHandle* pListed = g_DeviceRegistry.FindIf(
      [pszName](const CDeviceHandle* p) { return EqualsNoCase(p->GetDeviceName(), pszName); });
  // Keeps a token that was unplugged and quickly plugged in again: its new object carries the same
  // name, and the late removal task would otherwise drop it. A name found by the search is exempt,
  // because that search ran just now under the lock.
  if (pListed != nullptr && pszSearched == nullptr && pListed->MadeAfter(pRecord->dwLastInstance)) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Device loaded since the removal: kept. Device name: %ws",
                   CTraceUtf8(pszName).c_str());
  } else if (pListed != nullptr) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Remove device. Device name: %ws", CTraceUtf8(pszName).c_str());
    CDeviceHandle::RemoveDevice(pszName);
  }
  // pszName may point into this buffer, so it is freed only after the last use of the name. For a
  // name taken from the record the pointer is null and the delete does nothing.
  delete[] pszSearched;
}

void CDeviceDetect::ReloadDeviceMessage(LPCSTR pszSerial) {
  static constexpr wchar_t kFn[] = L"CDeviceDetect::ReloadDeviceMessage";
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Device SN: %ws", CTraceUtf8(pszSerial).c_str());
  const HRESULT hr = CDeviceHandle::ReloadDevice(pszSerial);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"ReloadDevice return: 0x%08x", static_cast<unsigned>(hr));
}

void CDeviceDetect::PINChangedTask(LPCSTR pszSerial) {
  static constexpr wchar_t kFn[] = L"CDeviceDetect::PINChangedTask";
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Device SN: %ws", CTraceUtf8(pszSerial).c_str());
  {
    // pDevice is valid only under this lock and must not be used after the block.
    CGlobalMutexLock lock;
    CDeviceHandle* pDevice =
        g_DeviceRegistry.FindIf([pszSerial](const CDeviceHandle* p) { return p->IsSameDevice(pszSerial) != FALSE; });
    if (pDevice != nullptr) {
      const HRESULT hr = pDevice->UpdatePINState();
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"UpdatePINState return: 0x%08x", static_cast<unsigned>(hr));
    }
  }
  // Runs even when no listed device matched or the state update failed, so the cached PIN is
  // cleared in those cases too.
  CDeviceHandle::ClearDeviceCachedPIN(pszSerial);
}

void CDeviceDetect::CleanCachedPINMessage(LPCSTR pszSerial) {
  static constexpr wchar_t kFn[] = L"CDeviceDetect::CleanCachedPINMessage";
  // An empty serial number means all devices. The pointer itself must not be null; OnCopyData
  // queues a notice only after its buffer has been allocated.
  if (pszSerial[0] != '\0') {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Device SN: %ws", CTraceUtf8(pszSerial).c_str());
    const HRESULT hr = CDeviceHandle::ClearDeviceCachedPIN(pszSerial);
    if (FAILED(hr)) Fail(kFn, L"ClearDeviceCachedPIN", hr);
    return;
  }
  // Held until the method returns, so that no handle in the array goes away while the loop uses
  // it.
  CGlobalMutexLock lock;
  CDeviceHandle** ppDevices = nullptr;
  const DWORD dwCount = CDeviceHandle::GetAllDeviceHandles(&ppDevices);
  // Frees the array only; the device objects it points to are not deleted here.
  const std::unique_ptr<CDeviceHandle*[]> owner(ppDevices);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Clear all cached PIN. Device count: %d", static_cast<int>(dwCount));
  for (DWORD i = 0; i < dwCount && ppDevices != nullptr; ++i) {
    const HRESULT hr = CDeviceHandle::ClearDeviceCachedPIN(ppDevices[i]->GetSerialNumber());
    if (FAILED(hr)) {
      Fail(kFn, L"ClearDeviceCachedPIN", hr);
      break;
    }
  }
}

// ---------------------------------------------------------------- force-exit thread

DWORD WINAPI CDeviceDetect::ForceTerminateProcessThread(LPVOID pvParam) {
  const HMODULE hModule = ThisModule();
  static_cast<CDeviceDetect*>(pvParam)->RunForceExitThread();
  if (hModule != nullptr) FreeLibraryAndExitThread(hModule, 0);
  return 0;
}

void CDeviceDetect::RunForceExitThread() {
  static constexpr wchar_t kFn[] = L"CDeviceDetect::ForceTerminateProcessThread";
  CSPTraceHelper scope(kFn);
  wchar_t wszName[CSP_FORCE_EXIT_EVENT_CHARS];
  HANDLE hExit = nullptr;
  HRESULT hResult = FormatForceExitEventName(wszName);
  // Setting this event ends the process at once, which is why it is created with the AdminsOnly
  // choice.
  if (SUCCEEDED(hResult)) hResult = CreateNamedEvent(wszName, &hExit, ECSPEventSignal::AdminsOnly);
  if (FAILED(hResult)) {
    Fail(kFn, L"CreateNamedEvent (Notify exit event)", hResult);
    // Signalled on failure as well, or AddDeviceDetect would wait forever. Detection then runs
    // without the forced exit.
    SetEvent(m_hWorkingThreadReady);
  } else {
    SetEvent(m_hWorkingThreadReady);
    // The order matters: if both events are set, the wait reports the lower index, so the forced
    // exit wins over the normal stop.
    const HANDLE handles[2] = {hExit, m_hTerminate};
    const DWORD dwWait = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    if (dwWait == WAIT_OBJECT_0) {
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Notify exit event is set. Exit");
      // Does not return, so neither the cleanup below nor the ended flag is reached on this path.
      ExitProcess(CSP_FORCE_EXIT_CODE);
    }
    if (dwWait == WAIT_OBJECT_0 + 1) {
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"CSP module is ready to be unloaded. Exit.");
    } else {
      // Not a wait to retry: the handles are gone or broken.
      Fail(kFn, L"WaitForMultipleObjects", FoldLastError());
    }
    // Only the named event belongs to this thread; m_hTerminate is closed by RemoveDeviceDetect.
    CloseHandle(hExit);
  }
  InterlockedExchange(&m_bForceExitThreadEnded, 1);
}
