// The manager's only top-level window: a hidden dialog drawn by the
// toolkit's dialog layer that carries the tray icon and its balloons,
// receives the notices of other processes (WM_COPYDATA) and the token
// arrivals and removals (WM_DEVICECHANGE), holds the layers and pages, and
// owns the working thread (one device task at a time) and the assistant
// thread (the installer's exit event and a second start of the manager).
//
// Threads: the UI thread runs the window, the tray callbacks and the
// private-message pump; the working thread runs the device tasks and hands
// each back to the UI thread as a completion; the assistant thread only
// posts window messages. The UI thread never waits for the device lock
// longer than a probe, except at start-up, when a new taskbar asks for the
// icon again and for the default-PIN fill the configuration's switch turns
// on: what it shows of a token is the row the working thread copied under
// the lock and handed over with the arrival or reload. Another process may
// hold the lock for as long as its token operation takes, and the window
// must answer notices and the tray meanwhile.
//
// A notice is a hint from an unauthenticated sender: before a balloon or a
// reload follows from it, the working thread reads that token's state
// under the device lock again. Windows only.
#pragma once

#include <windows.h>
#include <shellapi.h>
#include <zimo/CSPDeviceHandle.h>
#include <zimo/manager/app/DeviceTaskProxy.h>
#include <zimo/manager/app/ManagerIds.h>
#include <zimo/ui/DialogLayer.h>
#include <zimo/ui/Layer.h>
#include <zimo/ui/PrivMsg.h>

#include <map>
#include <mutex>
#include <set>
#include <string>

// The CSP's own popup dialog, linked into the same program, is a CMainDlg
// of its own: the manager's lives in this namespace.
namespace zimo::manager {

// One notice (tasks 0x741 to 0x74A): the serial number it names, checked
// and NUL-terminated (at most 31 bytes; empty for "no particular token").
struct NoticeParam {
  char szSerial[32] = {};
};

// The most notices that may wait for the working thread at once. A notice
// equal to one still waiting is folded into it: the same code for the same
// token, or any reload (0x741, 0x744) for a token whose reload waits. A
// notice for a serial number the manager does not list is dropped. A
// notice that reads the token (a reload, "user PIN locked", "default PIN
// refused") starts no sooner than MGR_RELOAD_SPACING_MS after the last one
// of its kind for that token ended; the notices that arrive meanwhile fold
// into the one that waits.
constexpr size_t MGR_MAX_PENDING_NOTICES = 256;

class CMainDlg : public CDialogLayer<CMainDlg>, public CPrivMsg<CMainDlg>, public CAsyncTask<CMainDlg> {
 public:
  // hInstanceEvent: the single-instance event the assistant thread waits
  // for; hExitEvent: the global exit event, hOwnExitEvent this process's own
  // (either null: the manager runs without it). None is owned.
  CMainDlg(HINSTANCE hInstance, HANDLE hInstanceEvent, HANDLE hExitEvent, HANDLE hOwnExitEvent = nullptr);
  ~CMainDlg() override;

  // Registers the window class, creates the hidden window from its
  // template and runs the message loop until WM_QUIT: the loop's quit code,
  // or 0 when the window cannot be created.
  int Run();
  // Whether the working thread has ended, waiting at most dwTimeoutMs for it.
  bool WorkerEnded(DWORD dwTimeoutMs) const;

  HWND Window() const { return m_hDlg; }

  // The toolkit's routes.
  LRESULT SendPrivMsg(UINT nTarget, UINT nMsg, WPARAM wParam, LPARAM lParam) override;
  LRESULT PostPrivMsg(UINT nTarget, UINT nMsg, WPARAM wParam, LPARAM lParam) override;
  LRESULT OnPrivateMessage(UINT nMsg, WPARAM wParam, LPARAM lParam);
  // A page's device task for the working thread; its completion comes back
  // to the page.
  LRESULT PostTask(UINT nTarget, UINT nMsg, WPARAM wParam, LPARAM lParam) override;
  // The working thread: one task; 0 only for the quit task.
  UINT ExecuteTask();

  // Shows or hides the status page ("Processing... Please wait."); the
  // working thread waits until the UI thread did it.
  void ShowStatusPage(BOOL bShow);

  // The tray record: add, modify (a balloon) or delete. Any thread.
  void NotifyTrayIcon(UINT nCommand, LPCWSTR pwszSerial, UINT nEvent, UINT nKind);

  // The handlers the window's messages reach; public so that the process
  // that cannot get the platform to deliver a message may still be driven
  // through the window (a test sends the same record).
  void OnCopyData(const COPYDATASTRUCT* pCopyData);
  void OnDeviceChange(WPARAM wParam, LPARAM lParam);

 private:
  static INT_PTR CALLBACK DialogProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
  static DWORD WINAPI AssistantThread(LPVOID pvParam);
  BOOL ProcessWindowMessage(UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult);
  BOOL PreTranslateMessage(MSG* pMsg);
  // One round of the idle side of the loop: the queued private messages,
  // then the refresh. Returns how long the loop may sleep.
  DWORD DispatchPrivateMessages();

  void OnInitDialog(HWND hWnd);
  void ParseCommandline();
  void InitializeDialog();
  void RegisterControls();
  void UninitializeDialog();
  void OnDestroy();
  void OnClose(LPARAM lParam);
  void OnDialogClose();
  void OnTrayExit();
  void OnNotifyIcon(UINT uMsg, LPARAM lParam);
  void CreateTray();
  // The balloon for the tokens' state (a locked or default PIN, a
  // certificate due or expired), read under the device lock.
  void ShowTrayState();
  void DestroyTray();
  HRESULT StartWorkingThread();
  void StopWorkingThread();
  void Center();

  // Working-thread handlers.
  void DeviceChangeTask(DeviceChangeParam* pParam);
  void ReloadDeviceMessage(const NoticeParam* pParam);
  void UserPINLockedMessage(const NoticeParam* pParam);
  void DefPINDisallowedMessage(const NoticeParam* pParam);
  void CertExpiredMessage(const NoticeParam* pParam);
  // Whether a notice of this code reads the token, and so is spaced.
  static bool IsSpacedNotice(UINT nMsg);
  // Waits, while the last run of this notice's kind for the token ended
  // less than MGR_RELOAD_SPACING_MS ago, for the rest of that span (or the
  // stop).
  void WaitForNoticeSpacing(UINT nMsg, const char* pszSerial);
  // Frees the record of a task the UI thread never completed.
  static void FreeTaskRecord(UINT nMsg, LPARAM lParam);
  // The key a waiting notice is folded under.
  static std::string NoticeKey(DWORD dwCode, const char* pszSerial);
  // The serial numbers of the listed tokens as the notices see them, kept
  // by the working thread after each change of the list: the window's
  // thread checks a notice against them without the device lock (a sender
  // holds it while it waits for the window).
  void SetSerialListed(const std::string& strSerial, bool bListed);

  HINSTANCE m_hInstance;
  HANDLE m_hInstanceEvent;
  HWND m_hDlg = nullptr;
  HANDLE m_hWake = nullptr;  // set when a private message is queued
  BOOL m_bAutorun = FALSE;
  volatile LONG m_bExit = 0;
  // A tray-state task is queued: taskbar re-creations meanwhile fold into it.
  volatile LONG m_bTrayStateQueued = 0;
  UINT m_uTaskbarCreated = 0;
  HANDLE m_hTerminate = nullptr;
  HANDLE m_hExitEvent;
  HANDLE m_hOwnExitEvent;
  HANDLE m_hAssistant = nullptr;
  HDEVNOTIFY m_hDevNotify = nullptr;
  BOOL m_bInitialized = FALSE;

  // The tray record, written by the UI thread and the working thread.
  std::mutex m_trayLock;
  NOTIFYICONDATAW m_tray{};
  BOOL m_bTrayAdded = FALSE;
  wchar_t m_wszDefaultPinSerial[32] = {};

  // Notices queued and not yet started (their keys), and the listed
  // tokens' serial numbers (letter case folded).
  std::mutex m_noticeLock;
  std::set<std::string> m_pendingNotices;
  std::set<std::string> m_listedSerials;

  // The working thread's own: when each token's last spaced notice of a
  // kind ended (by its notice key), and the event that ends a spacing wait
  // at shutdown.
  std::map<std::string, ULONGLONG> m_noticeEnds;
  HANDLE m_hWorkerStop = nullptr;
};

}  // namespace zimo::manager
