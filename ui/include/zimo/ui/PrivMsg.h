// Private messages between the elements of a window and from other threads
// to the window's thread (CPrivMsg<T>), and a worker thread that runs queued
// tasks of T one at a time (CAsyncTask<T>).
//
// T derives from CDialogLayer<T>, CPrivMsg<T> and CAsyncTask<T> in that
// order. It routes CControlBase::SendPrivMsg to CPrivMsg::SendPrivMsg and
// CControlBase::PostPrivMsg to CPrivMsg::QueuePost, pumps one queued message
// per refresh tick with PumpOne, and (when it runs a worker) provides
//   UINT ExecuteTask();   // pops one task; 0 only for the quit task
//
// A message sent from the owner thread (the window's) is dispatched at once.
// A message sent from any other thread is queued at the head and the sender
// waits until the pump has handled it: for at most the send bound while it
// is still queued, and not at all once the owner has stopped its pump, so a
// sender never hangs on a window that is going away. A message the pump
// never handled answers UI_PRIVMSG_TIMED_OUT or UI_PRIVMSG_PUMP_STOPPED. Posted messages and tasks go to the tail.
//
// Each queue has its own critical section, held only while a node is linked
// or unlinked, never while a message or task runs.
#pragma once

#include <windows.h>
#include <zimo/CSPTrace.h>

#include <new>

// Results a sender gets when its message was not handled.
constexpr LRESULT UI_PRIVMSG_NO_MEMORY = 122;          // nothing queued
constexpr LRESULT UI_PRIVMSG_TIMED_OUT = 1460;         // the pump did not answer in time
constexpr LRESULT UI_PRIVMSG_PUMP_STOPPED = 1400;      // the window's pump has stopped
// How long a sender on another thread waits for the pump.
constexpr DWORD UI_PRIVMSG_SEND_TIMEOUT_MS = 10000;

// Worker stop: attempts and their spacing.
constexpr int UI_TASK_SHUTDOWN_ATTEMPTS = 5;
constexpr DWORD UI_TASK_SHUTDOWN_STEP_MS = 1000;
constexpr DWORD UI_TASK_SHUTDOWN_WAIT_MS = 5000;

// What a sender and the pump share for one sent message: the wake-up event
// and the result. Both hold a reference; the last to let go frees it, so a
// sender that gave up never leaves the pump writing into a gone frame.
struct SPrivMsgSendSlot {
  HANDLE hEvent;
  LRESULT lResult;
  LONG nRefs;

  void Release() noexcept {
    if (InterlockedDecrement(&nRefs) == 0) {
      CloseHandle(hEvent);
      delete this;
    }
  }
};

template <class T>
class CPrivMsg {
 public:
  struct SNode {
    UINT nTarget;
    UINT nMsg;
    WPARAM wParam;
    LPARAM lParam;
    SPrivMsgSendSlot* pSlot;  // null for a posted message
    SNode* pNext;
  };

  CPrivMsg() : m_dwOwnerThread(GetCurrentThreadId()) { InitializeCriticalSection(&m_cs); }
  virtual ~CPrivMsg() {
    StopPump();
    DeleteCriticalSection(&m_cs);
  }
  CPrivMsg(const CPrivMsg&) = delete;
  CPrivMsg& operator=(const CPrivMsg&) = delete;

  // The thread whose pump handles the queue; the constructing thread unless
  // the window runs on another one.
  void SetOwnerThread(DWORD dwThreadId) { m_dwOwnerThread = dwThreadId; }
  DWORD OwnerThread() const { return m_dwOwnerThread; }
  void SetSendTimeout(DWORD dwMs) { m_dwSendTimeoutMs = dwMs; }
  // An event (not owned) set whenever a message is queued, so an owner that
  // sleeps until there is work wakes for it instead of polling the queue.
  void SetWakeEvent(HANDLE hEvent) { m_hWake = hEvent; }

  LRESULT SendPrivMsg(UINT nTarget, UINT nMsg, WPARAM wParam, LPARAM lParam) {
    if (GetCurrentThreadId() == m_dwOwnerThread) {
      return static_cast<T*>(this)->DispatchPrivMsg(nTarget, nMsg, wParam, lParam);
    }
    return QueueSend(nTarget, nMsg, wParam, lParam);
  }

  // 1 when queued, 0 when out of memory or the pump has stopped.
  LRESULT PostPrivMsg(UINT nTarget, UINT nMsg, WPARAM wParam, LPARAM lParam) {
    return QueuePost(nTarget, nMsg, wParam, lParam);
  }

  LRESULT QueueSend(UINT nTarget, UINT nMsg, WPARAM wParam, LPARAM lParam) {
    static constexpr wchar_t kFn[] = L"CPrivMsg::QueueSend";
    auto* pNode = new (std::nothrow) SNode{nTarget, nMsg, wParam, lParam, nullptr, nullptr};
    if (pNode == nullptr) return UI_PRIVMSG_NO_MEMORY;
    auto* pSlot = new (std::nothrow) SPrivMsgSendSlot{nullptr, 0, 2};
    if (pSlot == nullptr) {
      delete pNode;
      return UI_PRIVMSG_NO_MEMORY;
    }
    pSlot->hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (pSlot->hEvent == nullptr) {
      zimo::Fail(kFn, L"CreateEventW", HRESULT_FROM_WIN32(GetLastError()));
      delete pSlot;
      delete pNode;
      return UI_PRIVMSG_NO_MEMORY;
    }
    pNode->pSlot = pSlot;
    EnterCriticalSection(&m_cs);
    const bool bStopped = m_bStopped != 0;
    if (!bStopped) {
      pNode->pNext = m_pHead;
      m_pHead = pNode;
    }
    LeaveCriticalSection(&m_cs);
    if (!bStopped && m_hWake != nullptr) SetEvent(m_hWake);
    if (bStopped) {
      CloseHandle(pSlot->hEvent);
      delete pSlot;
      delete pNode;
      return UI_PRIVMSG_PUMP_STOPPED;
    }

    LRESULT lResult = 0;
    if (WaitForSingleObject(pSlot->hEvent, m_dwSendTimeoutMs) == WAIT_OBJECT_0) {
      lResult = pSlot->lResult;
    } else {
      // Still queued: take it back, so the pump never sees it and the sender
      // knows it was not handled. Already taken: the pump is handling it
      // right now, and its answer is the result.
      EnterCriticalSection(&m_cs);
      const bool bUnlinked = Unlink(pNode);
      LeaveCriticalSection(&m_cs);
      if (bUnlinked) {
        delete pNode;
        pSlot->Release();
        zimo::Fail(kFn, L"Wait for the window's pump", HRESULT_FROM_WIN32(ERROR_TIMEOUT));
        lResult = UI_PRIVMSG_TIMED_OUT;
      } else {
        WaitForSingleObject(pSlot->hEvent, INFINITE);
        lResult = pSlot->lResult;
      }
    }
    pSlot->Release();
    return lResult;
  }

  LRESULT QueuePost(UINT nTarget, UINT nMsg, WPARAM wParam, LPARAM lParam) {
    auto* pNode = new (std::nothrow) SNode{nTarget, nMsg, wParam, lParam, nullptr, nullptr};
    if (pNode == nullptr) return 0;
    EnterCriticalSection(&m_cs);
    const bool bStopped = m_bStopped != 0;
    if (!bStopped) {
      SNode** ppTail = &m_pHead;
      while (*ppTail != nullptr) ppTail = &(*ppTail)->pNext;
      *ppTail = pNode;
    }
    LeaveCriticalSection(&m_cs);
    if (bStopped) {
      delete pNode;
      return 0;
    }
    if (m_hWake != nullptr) SetEvent(m_hWake);
    return 1;
  }

  // Takes the head node; the caller owns the slot reference it carries.
  bool PopMessage(UINT* pnTarget, UINT* pnMsg, WPARAM* pwParam, LPARAM* plParam, SPrivMsgSendSlot** ppSlot) {
    EnterCriticalSection(&m_cs);
    SNode* pNode = m_pHead;
    if (pNode != nullptr) m_pHead = pNode->pNext;
    LeaveCriticalSection(&m_cs);
    if (pNode == nullptr) return false;
    *pnTarget = pNode->nTarget;
    *pnMsg = pNode->nMsg;
    *pwParam = pNode->wParam;
    *plParam = pNode->lParam;
    *ppSlot = pNode->pSlot;
    delete pNode;
    return true;
  }

  // The pump: handles at most one queued message. FALSE when none was queued.
  BOOL PumpOne() {
    UINT nTarget = 0;
    UINT nMsg = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    SPrivMsgSendSlot* pSlot = nullptr;
    if (!PopMessage(&nTarget, &nMsg, &wParam, &lParam, &pSlot)) return FALSE;
    const LRESULT lResult = static_cast<T*>(this)->DispatchPrivMsg(nTarget, nMsg, wParam, lParam);
    if (pSlot != nullptr) {
      pSlot->lResult = lResult;
      SetEvent(pSlot->hEvent);
      pSlot->Release();
    }
    return TRUE;
  }

  // The owner stops pumping: every waiting sender is released with
  // UI_PRIVMSG_PUMP_STOPPED, queued posts are dropped, and later sends and
  // posts fail at once.
  void StopPump() {
    EnterCriticalSection(&m_cs);
    m_bStopped = 1;
    SNode* pNode = m_pHead;
    m_pHead = nullptr;
    LeaveCriticalSection(&m_cs);
    while (pNode != nullptr) {
      SNode* pNext = pNode->pNext;
      if (pNode->pSlot != nullptr) {
        pNode->pSlot->lResult = UI_PRIVMSG_PUMP_STOPPED;
        SetEvent(pNode->pSlot->hEvent);
        pNode->pSlot->Release();
      }
      delete pNode;
      pNode = pNext;
    }
  }
  bool PumpStopped() const { return m_bStopped != 0; }

  size_t QueuedCount() {
    EnterCriticalSection(&m_cs);
    size_t n = 0;
    for (SNode* p = m_pHead; p != nullptr; p = p->pNext) ++n;
    LeaveCriticalSection(&m_cs);
    return n;
  }

 private:
  bool Unlink(SNode* pNode) {
    for (SNode** pp = &m_pHead; *pp != nullptr; pp = &(*pp)->pNext) {
      if (*pp == pNode) {
        *pp = pNode->pNext;
        return true;
      }
    }
    return false;
  }

  CRITICAL_SECTION m_cs;
  SNode* m_pHead = nullptr;
  DWORD m_dwOwnerThread;
  DWORD m_dwSendTimeoutMs = UI_PRIVMSG_SEND_TIMEOUT_MS;
  HANDLE m_hWake = nullptr;
  volatile LONG m_bStopped = 0;
};

template <class T>
class CAsyncTask {
 public:
  struct STask {
    UINT nTarget;
    UINT nMsg;
    WPARAM wParam;
    LPARAM lParam;
    STask* pNext;
  };

  CAsyncTask() : m_hEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr)) { InitializeCriticalSection(&m_cs); }
  virtual ~CAsyncTask() {
    // A worker that outlived its stop still uses this object: wait for it
    // rather than free what it reads.
    if (m_hThread != nullptr) {
      AppendQuit();
      WaitForSingleObject(m_hThread, INFINITE);
      CloseHandle(m_hThread);
    }
    while (m_pHead != nullptr) {
      STask* pNext = m_pHead->pNext;
      delete m_pHead;
      m_pHead = pNext;
    }
    if (m_hEvent != nullptr) CloseHandle(m_hEvent);
    DeleteCriticalSection(&m_cs);
  }
  CAsyncTask(const CAsyncTask&) = delete;
  CAsyncTask& operator=(const CAsyncTask&) = delete;

  // Starts the worker. The worker keeps the module that holds T's code
  // loaded while it runs, so a worker that outlives a stop never runs on in
  // an unloaded module.
  BOOL StartTaskThread() {
    if (m_hThread != nullptr || m_hEvent == nullptr) return FALSE;
    HMODULE hModule = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                       reinterpret_cast<LPCWSTR>(reinterpret_cast<const void*>(&CAsyncTask::TaskThreadProc)), &hModule);
    m_hModule = hModule;
    m_bReadyToExit = 0;
    m_hThread = CreateThread(nullptr, 0, &CAsyncTask::TaskThreadProc, static_cast<T*>(this), 0, nullptr);
    if (m_hThread == nullptr) {
      if (hModule != nullptr) FreeLibrary(hModule);
      m_hModule = nullptr;
      return FALSE;
    }
    return TRUE;
  }

  // Queues a task and wakes the worker. FALSE, with nothing queued, when
  // out of memory: the caller still owns whatever lParam points to.
  BOOL Append(UINT nTarget, UINT nMsg, WPARAM wParam, LPARAM lParam) {
    auto* pTask = new (std::nothrow) STask{nTarget, nMsg, wParam, lParam, nullptr};
    if (pTask == nullptr) {
      zimo::Fail(L"CAsyncTask::Append", L"Allocate task", E_OUTOFMEMORY);
      return FALSE;
    }
    EnterCriticalSection(&m_cs);
    STask** ppTail = &m_pHead;
    while (*ppTail != nullptr) ppTail = &(*ppTail)->pNext;
    *ppTail = pTask;
    LeaveCriticalSection(&m_cs);
    SetEvent(m_hEvent);
    return TRUE;
  }

  bool PopTask(UINT* pnTarget, UINT* pnMsg, WPARAM* pwParam, LPARAM* plParam) {
    EnterCriticalSection(&m_cs);
    STask* pTask = m_pHead;
    if (pTask != nullptr) {
      m_pHead = pTask->pNext;
      if (m_pHead != nullptr) SetEvent(m_hEvent);
    }
    LeaveCriticalSection(&m_cs);
    if (pTask == nullptr) return false;
    *pnTarget = pTask->nTarget;
    *pnMsg = pTask->nMsg;
    *pwParam = pTask->wParam;
    *plParam = pTask->lParam;
    delete pTask;
    return true;
  }

  // Quit task, then at most 5000 ms for the worker. TRUE when it ended (its
  // handle is closed); FALSE when it still runs (the handle is kept, and the
  // destructor waits for it).
  BOOL TaskShutdown() {
    if (m_hThread == nullptr) return TRUE;
    AppendQuit();
    if (WaitForSingleObject(m_hThread, UI_TASK_SHUTDOWN_WAIT_MS) != WAIT_OBJECT_0) return FALSE;
    CloseHandle(m_hThread);
    m_hThread = nullptr;
    return TRUE;
  }

  // Quit task, then up to five attempts of one second. TRUE when the worker
  // ended or reached its end (its handle is closed); FALSE when it still
  // runs a task (the handle is kept; the worker takes the quit task when the
  // task returns).
  BOOL TaskShutdown2() {
    static constexpr wchar_t kFn[] = L"CAsyncTask::TaskShutdown2";
    if (m_hThread == nullptr) return TRUE;
    AppendQuit();
    BOOL bEnded = FALSE;
    for (int nAttempt = 1; nAttempt <= UI_TASK_SHUTDOWN_ATTEMPTS; ++nAttempt) {
      if (WaitForSingleObject(m_hThread, 0) == WAIT_OBJECT_0) {
        CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Task thread exited. Break.");
        bEnded = TRUE;
        break;
      }
      if (m_bReadyToExit != 0) {
        CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Task thread is ready to exit. Break after 1 sec.");
        // Past its last use of this object; the wait covers its return.
        bEnded = WaitForSingleObject(m_hThread, UI_TASK_SHUTDOWN_STEP_MS) == WAIT_OBJECT_0 || m_bReadyToExit != 0;
        break;
      }
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Retry to wait for task thread to end after 1 sec. (%d)", nAttempt);
      if (WaitForSingleObject(m_hThread, UI_TASK_SHUTDOWN_STEP_MS) == WAIT_OBJECT_0) {
        CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Task thread exited. Break.");
        bEnded = TRUE;
        break;
      }
    }
    if (!bEnded) return FALSE;
    CloseHandle(m_hThread);
    m_hThread = nullptr;
    return TRUE;
  }

  bool TaskThreadRunning() const { return m_hThread != nullptr && WaitForSingleObject(m_hThread, 0) == WAIT_TIMEOUT; }
  HANDLE TaskThreadHandle() const { return m_hThread; }

 private:
  void AppendQuit() { Append(0, PRIVMSG_QUIT_TASK, 0, 0); }

  static DWORD WINAPI TaskThreadProc(LPVOID pvParam) {
    T* pThis = static_cast<T*>(pvParam);
    CAsyncTask* pTask = pThis;
    const HMODULE hModule = pTask->m_hModule;
    for (;;) {
      const DWORD dwWait = WaitForSingleObject(pTask->m_hEvent, INFINITE);
      if (dwWait == WAIT_FAILED) break;
      if (dwWait == WAIT_OBJECT_0 && pThis->ExecuteTask() == 0) break;
    }
    // The last touch of the object.
    InterlockedExchange(&pTask->m_bReadyToExit, 1);
    if (hModule != nullptr) FreeLibraryAndExitThread(hModule, 0);
    return 0;
  }

  // The quit task's code (PRIVMSG_NOTIFY addressed to id 0).
  static constexpr UINT PRIVMSG_QUIT_TASK = 0xC01;

  HANDLE m_hThread = nullptr;
  volatile LONG m_bReadyToExit = 0;
  HANDLE m_hEvent;
  CRITICAL_SECTION m_cs;
  STask* m_pHead = nullptr;
  HMODULE m_hModule = nullptr;
};
