// Device detection of a process that uses the provider directly: one
// object per process with three threads of its own.
//   - the window thread owns a hidden tool window of the CSP's notice class
//     (which is how other processes' notices find it) that receives
//     WM_DEVICECHANGE and WM_COPYDATA and turns them into tasks;
//   - the task thread runs those tasks (add, remove and reload devices,
//     refresh the PIN state, clear cached PINs) one at a time, each under
//     the device lock, and reports each back to the window thread;
//   - the force-exit thread ends the process with exit code 713 when the
//     system-wide force-exit event is set.
// The window thread never takes the device lock (processes that send
// notices hold it while they send), and never waits for the task thread
// while the detection runs.
//
// Each thread keeps the module that holds this code loaded while it runs:
// a stop that gives up on a thread never leaves it running in an unloaded
// module. Stop with RemoveDeviceDetect from ordinary code, never from
// DllMain: its bounded waits need the threads to end, which they cannot do
// while the caller holds the loader lock. At process exit the threads are
// already gone and nothing needs stopping. Windows only.
#pragma once

#include <windows.h>
#include <zimo/ui/DialogLayer.h>
#include <zimo/ui/PrivMsg.h>

// Task and completion codes.
constexpr UINT CSP_DETECT_DEVICE_CHANGE = 0x701;
// Kinds of a device-change record.
constexpr DWORD CSP_DETECT_ADD = 1;
constexpr DWORD CSP_DETECT_REMOVE = 2;

// The force-exit event's exit code.
constexpr UINT CSP_FORCE_EXIT_CODE = 713;
extern const wchar_t CSP_FORCE_EXIT_EVENT_GUID[];  // "{3A3CB85D-...}"
// "Global\EVENT-<instance>-<guid>" into 128 characters.
constexpr size_t CSP_FORCE_EXIT_EVENT_CHARS = 128;
HRESULT FormatForceExitEventName(wchar_t (&wszName)[CSP_FORCE_EXIT_EVENT_CHARS]);

// Bounds of the stop: polls of 100 ms per thread, then one more second.
constexpr int CSP_DETECT_STOP_POLLS = 50;
constexpr DWORD CSP_DETECT_STOP_POLL_MS = 100;
constexpr DWORD CSP_DETECT_STOP_GRACE_MS = 1000;

// What a device-change task carries; the name is new[] UTF-8 (empty for a
// removal whose record named no device). A removal also carries the last
// token handle made when its notice came: a handle made since was opened
// on a token present after the removal (plugged in again at the same path
// and loaded by an acquisition before the notice was served), and stays.
struct SDeviceChangeRecord {
  DWORD dwKind;
  LPSTR pszDeviceName;
  DWORD dwLastInstance;
};

// What a notice task carries: the serial number, NUL-terminated.
struct SNoticeHolder {
  char* pszSerial;  // new[] of 32 bytes
};

class CDeviceDetect : public CDialogLayer<CDeviceDetect>,
                      public CPrivMsg<CDeviceDetect>,
                      public CAsyncTask<CDeviceDetect> {
 public:
  CDeviceDetect();
  ~CDeviceDetect() override;

  // Starts the detection once per process; later calls return 0 at once.
  static HRESULT AddDeviceDetect(HINSTANCE hModule);
  // Stops it, bounded by the polls above per thread. The detection does not
  // start again in this process.
  static void RemoveDeviceDetect();
  static CDeviceDetect& Instance();

  // The hidden window (null unless running).
  HWND Window() const { return m_hWindow; }
  bool WindowThreadEnded() const { return m_bWindowThreadEnded != 0; }
  bool ForceExitThreadEnded() const { return m_bForceExitThreadEnded != 0; }

  // Routing of the element tree's private messages and tasks.
  LRESULT SendPrivMsg(UINT nTarget, UINT nMsg, WPARAM wParam, LPARAM lParam) override;
  LRESULT PostPrivMsg(UINT nTarget, UINT nMsg, WPARAM wParam, LPARAM lParam) override;
  LRESULT PostTask(UINT nTarget, UINT nMsg, WPARAM wParam, LPARAM lParam) override;
  // One pump tick: one queued private message, then the refresh.
  virtual void ProcessPendingMessages();

  // The private-message handler for id 0 (code 0: pump one queued message).
  LRESULT OnPrivateMessage(UINT nMsg, WPARAM wParam, LPARAM lParam);
  // The task handler of the task thread: 0 ends the thread.
  UINT ExecuteTask();

  // Window-message handlers (exposed for the window procedure).
  LRESULT OnCopyData(HWND hWnd, WPARAM wParam, LPARAM lParam);
  LRESULT OnDeviceChange(HWND hWnd, WPARAM wParam, LPARAM lParam);
  LRESULT OnTimerMsg(HWND hWnd, WPARAM wParam, LPARAM lParam);

 private:
  static DWORD WINAPI DeviceDetectWindowThread(LPVOID pvParam);
  static DWORD WINAPI ForceTerminateProcessThread(LPVOID pvParam);
  static LRESULT CALLBACK DeviceDetectWindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);

  void RunWindowThread();
  void RunForceExitThread();
  void PostDeviceChange(DWORD dwKind, LPSTR pszDeviceName);
  LRESULT OnDeviceChangeCompleted(LPARAM lParam);
  LRESULT OnBroadcastMessageCompleted(LPARAM lParam);
  void DeviceChangeTask(SDeviceChangeRecord* pRecord);
  void ReloadDeviceMessage(LPCSTR pszSerial);
  void PINChangedTask(LPCSTR pszSerial);
  void CleanCachedPINMessage(LPCSTR pszSerial);
  static void FreeTaskRecord(UINT nMsg, LPARAM lParam);

  HINSTANCE m_hModule = nullptr;
  HDEVNOTIFY m_hNotify = nullptr;
  CRITICAL_SECTION m_csStart;
  volatile LONG m_bStarted = 0;
  volatile LONG m_bWindowThreadEnded = 0;
  volatile LONG m_bForceExitThreadEnded = 0;
  HANDLE m_hWindowThreadReady = nullptr;
  HANDLE m_hWorkingThreadReady = nullptr;
  HANDLE m_hTerminate = nullptr;
  HANDLE m_hWindowThread = nullptr;
  HANDLE m_hForceExitThread = nullptr;
  HWND m_hWindow = nullptr;
  ATOM m_atomClass = 0;
};
