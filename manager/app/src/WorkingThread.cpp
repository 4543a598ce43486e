// The working thread's tasks and the assistant thread.
#include <zimo/CSPConfiguration.h>
#include <zimo/CSPNotice.h>
#include <zimo/CSPTrace.h>
#include <zimo/CSPUtil.h>
#include <zimo/manager/app/MainDlg.h>
#include <zimo/manager/app/ManagerEvents.h>
#include <zimo/manager/devices/ManagerDevices.h>

#include <memory>

using zimo::Fail;

namespace zimo::manager {

namespace {

// Runs queued token work one task at a time and reports the outcome to the dialog's pages and the
// tray icon. ExecuteTask pops a task, spaces out repeated notices, calls the handler for its code
// and then sends the same message on as a completion, which also hands over the record in lParam.
// The handlers ask CManagerDevices for the token's real state before anything is shown, so a
// notice acts as a hint. A separate assistant thread touches no token: it waits on events and
// posts open or close requests to the dialog. StartWorkingThread and StopWorkingThread bracket
// that thread's life.
std::wstring Utf16(const std::string& str) {
  LPWSTR pwsz = nullptr;
  // A failed conversion gives an empty string, so a balloon can still be raised, just without its
  // serial number.
  if (FAILED(UTF8ToUTF16(str.c_str(), &pwsz, static_cast<int*>(nullptr)))) return {};
  std::wstring result(pwsz);
  delete[] pwsz;
  return result;
}

// Whether the UI thread took a message: its own failure answers mean it
// never saw it.
bool Delivered(LRESULT lResult) {
  // Every other answer, zero included, counts as taken. ExecuteTask decides by this who frees the
  // record, so a new failure code of SendPrivMsg has to be added here too.
  return lResult != UI_PRIVMSG_PUMP_STOPPED && lResult != UI_PRIVMSG_TIMED_OUT && lResult != UI_PRIVMSG_NO_MEMORY;
}

}  // namespace

// lParam is untyped, so the message code alone tells which type to delete. A new task that carries
// a record needs a branch here, or the record leaks when it is dropped or not delivered.
void CMainDlg::FreeTaskRecord(UINT nMsg, LPARAM lParam) {
  if (nMsg == MGR_TASK_DEVICE_CHANGE) {
    delete reinterpret_cast<DeviceChangeParam*>(lParam);
  } else if (IsCSPNoticeCode(nMsg)) {
    // Notice codes are tested before the range below, so a code matching both would be freed as a
    // NoticeParam.
    delete reinterpret_cast<NoticeParam*>(lParam);
  } else if (nMsg >= MGR_TASK_CHANGE_NAME && nMsg <= MGR_TASK_CHALLENGE) {
    // This is a range test: any code numbered between the two must carry a DeviceTaskParam or a
    // null lParam.
    delete reinterpret_cast<DeviceTaskParam*>(lParam);
  }
}

// Returns 0 for the quit task alone; an empty pop, a dropped task and a finished one all return 1.
// From the pop until the completion is delivered, the record in lParam belongs to this method.
UINT CMainDlg::ExecuteTask() {
  static const wchar_t* const kFn = L"CMainDlg::ExecuteTask";
  UINT nTarget = 0;
  UINT nMsg = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  if (!PopTask(&nTarget, &nMsg, &wParam, &lParam)) return 1;
  if (nMsg == MGR_TASK_QUIT) return 0;

  if (IsCSPNoticeCode(nMsg)) {
    // The serial is read without a null check, so whoever queues a notice must attach a
    // NoticeParam.
    const auto* pNotice = reinterpret_cast<const NoticeParam*>(lParam);
    // A notice that reads the token, right after the last one of its kind
    // for that token, waits out the spacing first, still pending: what
    // arrives meanwhile folds into it. Anyone may send them, and each run
    // costs token commands under the device lock.
    if (IsSpacedNotice(nMsg)) WaitForNoticeSpacing(nMsg, pNotice->szSerial);
    // From here on an equal notice is queued again: this run may already
    // have read the token before what it announces happened.
    std::lock_guard<std::mutex> guard(m_noticeLock);
    m_pendingNotices.erase(NoticeKey(nMsg, pNotice->szSerial));
  }
  // Shutting down: what is still queued is dropped, not run.
  if (PumpStopped()) {
    FreeTaskRecord(nMsg, lParam);
    return 1;
  }
  switch (nMsg) {
    case MGR_TASK_DEVICE_CHANGE:
      DeviceChangeTask(reinterpret_cast<DeviceChangeParam*>(lParam));
      break;
    case MGR_TASK_CHANGE_NAME:
      CDeviceHandleProxy<CMainDlg>::ChangeDeviceName(this, reinterpret_cast<DeviceTaskParam*>(lParam));
      break;
    case MGR_TASK_CHANGE_PIN:
      CDeviceHandleProxy<CMainDlg>::ChangeDevicePIN(this, reinterpret_cast<DeviceTaskParam*>(lParam));
      break;
    case MGR_TASK_TRAY_STATE:
      // Cleared first: a re-creation from now on needs a reading of its own.
      InterlockedExchange(&m_bTrayStateQueued, 0);
      ShowTrayState();
      break;
    case MGR_TASK_CHALLENGE:
      CDeviceHandleProxy<CMainDlg>::UnlockOrResetByChallengeCode(this, reinterpret_cast<DeviceTaskParam*>(lParam));
      break;
    case MGR_TASK_UNLOCK_PIN:
      CDeviceHandleProxy<CMainDlg>::UnlockDevicePIN(this, reinterpret_cast<DeviceTaskParam*>(lParam));
      break;
    case MGR_TASK_RESET_DEVICE:
      CDeviceHandleProxy<CMainDlg>::ResetDevice(this, reinterpret_cast<DeviceTaskParam*>(lParam));
      break;
    case BMC_RELOAD_DEVICE:
    case BMC_USER_PIN_CHANGED:
      ReloadDeviceMessage(reinterpret_cast<const NoticeParam*>(lParam));
      break;
    case BMC_USER_PIN_LOCKED:
      UserPINLockedMessage(reinterpret_cast<const NoticeParam*>(lParam));
      // Stamped even if the handler found nothing to show, since asking the token already cost
      // commands. The time is that of the end of the run, so a slow run does not use up its own
      // spacing.
      m_noticeEnds[NoticeKey(nMsg, reinterpret_cast<const NoticeParam*>(lParam)->szSerial)] = GetTickCount64();
      break;
    case BMC_ADMIN_PIN_LOCKED: {
      CSPTraceHelper scope(L"CMainDlg::AdminPINLockedMessage");
      break;
    }
    case BMC_ADMIN_PIN_CHANGED: {
      CSPTraceHelper scope(L"CMainDlg::AdminPINChangedMessage");
      break;
    }
    case BMC_DEFAULT_PIN_REFUSED:
      DefPINDisallowedMessage(reinterpret_cast<const NoticeParam*>(lParam));
      m_noticeEnds[NoticeKey(nMsg, reinterpret_cast<const NoticeParam*>(lParam)->szSerial)] = GetTickCount64();
      break;
    case BMC_CERTIFICATE_EXPIRED:
      CertExpiredMessage(reinterpret_cast<const NoticeParam*>(lParam));
      break;
    default:
      break;
  }
  // Unknown codes arrive here as well: the default case does no work, but the completion still
  // goes to nTarget.
  const LRESULT lResult = SendPrivMsg(nTarget, nMsg, wParam, lParam);
  if (!Delivered(lResult)) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Completion 0x%x not taken (%d)", nMsg, static_cast<int>(lResult));
    // The receiver never saw the record, so it is freed here; after a delivered completion it must
    // not be touched again on this thread.
    FreeTaskRecord(nMsg, lParam);
  }
  return 1;
}

void CMainDlg::ShowStatusPage(BOOL bShow) { SendPrivMsg(MGR_PAGE_STATUS, PRIVMSG_SHOW, bShow, bShow); }

// Handles arrival and removal, filling pParam on the way so that the completion sent by
// ExecuteTask carries the serial and, on arrival, the row. The record is lent to the pages here
// and stays owned by ExecuteTask.
void CMainDlg::DeviceChangeTask(DeviceChangeParam* pParam) {
  static const wchar_t* const kFn = L"CMainDlg::DeviceChangeTask";
  CSPTraceHelper scope(kFn);
  if (pParam == nullptr) return;
  if (pParam->dwKind == MGR_CHANGE_ARRIVAL) {
    std::string strStale;
    // An arrival under a device name that is still listed means the old entry is out of date, so
    // it is removed before the new token is added.
    HRESULT hr = CManagerDevices::RemoveDevice(pParam->strDeviceName.c_str(), TRUE, &strStale);
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"RemoveDevice return: 0x%08x", static_cast<unsigned>(hr));
    if (hr == S_OK) {
      SetSerialListed(strStale, false);
      // Its removal went unnoticed: the row of the stale token goes first.
      DeviceChangeParam stale{MGR_CHANGE_REMOVAL, {}, strStale, {}};
      SendPrivMsg(MGR_PAGE_MAIN, MGR_TASK_DEVICE_CHANGE, 0, reinterpret_cast<LPARAM>(&stale));
    }
    SManagerDeviceRow row;
    hr = CManagerDevices::AddDevice(pParam->strDeviceName.c_str(), TRUE, &row);
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"AddDevice return: 0x%08x", static_cast<unsigned>(hr));
    if (FAILED(hr)) return;
    SetSerialListed(row.strSerial, true);
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Device state: 0x%02x. Certificate state: %d. Has ready container: %d",
                   static_cast<unsigned>(row.dwPINState), row.nCertState, row.bHasReadyContainer ? 1 : 0);
    // The first match wins, so one arrival raises one balloon. A locked token with an expired
    // certificate shows the lock; a token with the default PIN and a certificate that is due shows
    // the certificate if dwWarnDefaultPin is not 1.
    UINT nKind = MGR_BALLOON_BY_EVENT;
    if ((row.dwPINState & DPS_USER_PIN_LOCKED) != 0) {
      nKind = MGR_BALLOON_LOCKED;
    } else if (GlobalConfiguration.pinPolicy.dwWarnDefaultPin == 1 && row.bHasReadyContainer &&
               (row.dwPINState & DPS_USER_PIN_DEFAULT) != 0) {
      nKind = MGR_BALLOON_DEFAULT_PIN;
    } else if (row.nCertState == MGR_CERT_STATE_DUE) {
      nKind = MGR_BALLOON_CERT_DUE;
    } else if (row.nCertState == MGR_CERT_STATE_EXPIRED) {
      nKind = MGR_BALLOON_CERT_EXPIRED;
    }
    NotifyTrayIcon(MGR_TRAY_MODIFY, Utf16(row.strSerial).c_str(), MGR_EVENT_ARRIVAL, nKind);
    // The serial is copied before the row is moved from; swapping these two lines would lose it.
    pParam->strSerial = row.strSerial;
    pParam->row = std::move(row);
    SendPrivMsg(MGR_PAGE_MAIN, MGR_TASK_DEVICE_CHANGE, 0, reinterpret_cast<LPARAM>(pParam));
    return;
  }

  // A removal without a name: the listed token that is no longer present.
  if (pParam->strDeviceName.empty()) {
    LPSTR pszGone = nullptr;
    if (FAILED(CDeviceHandle::SearchDeviceToRemove(&pszGone)) || pszGone == nullptr) return;
    pParam->strDeviceName = pszGone;
    // SearchDeviceToRemove hands over an array, which is released once the name has been copied.
    delete[] pszGone;
  }
  const HRESULT hr = CManagerDevices::RemoveDevice(pParam->strDeviceName.c_str(), TRUE, &pParam->strSerial);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"RemoveDevice return: 0x%08x", static_cast<unsigned>(hr));
  if (FAILED(hr)) return;
  SetSerialListed(pParam->strSerial, false);
  NotifyTrayIcon(MGR_TRAY_MODIFY, nullptr, MGR_EVENT_REMOVAL, MGR_BALLOON_BY_EVENT);
  // Open dialogs hear of the removal before the main page does.
  SendPrivMsg(MGR_LAYER_DIALOGS, MGR_TASK_DEVICE_CHANGE, 0, reinterpret_cast<LPARAM>(pParam));
  SendPrivMsg(MGR_PAGE_MAIN, MGR_TASK_DEVICE_CHANGE, 0, reinterpret_cast<LPARAM>(pParam));
}

void CMainDlg::ReloadDeviceMessage(const NoticeParam* pParam) {
  static const wchar_t* const kFn = L"CMainDlg::ReloadDeviceMessage";
  CSPTraceHelper scope(kFn);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Device SN: %ws", CTraceUtf8(pParam->szSerial).c_str());
  // Nothing is shown for a serial number no listed token has.
  SManagerDeviceRow row;
  // This check precedes the status page, so the early return leaves nothing on screen to hide.
  if (!CManagerDevices::QueryDevice(pParam->szSerial, &row)) {
    SetSerialListed(pParam->szSerial, false);
    return;
  }
  SendPrivMsg(MGR_PAGE_STATUS, PRIVMSG_SHOW, 1, 0);
  const HRESULT hr = CManagerDevices::ReloadDevice(pParam->szSerial, TRUE, &row);
  // Taken right after the token was read, whatever the result, so failed reloads are spaced too.
  m_noticeEnds[NoticeKey(BMC_RELOAD_DEVICE, pParam->szSerial)] = GetTickCount64();
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"ReloadDevice return: 0x%08x", static_cast<unsigned>(hr));
  if (hr == NTE_NOT_FOUND) SetSerialListed(pParam->szSerial, false);
  // If the token vanished between the query and the reload, there is no row to update. After any
  // other failure the row is still sent, so the main page hears of it.
  if (hr != NTE_NOT_FOUND) SendPrivMsg(MGR_PAGE_MAIN, BMC_RELOAD_DEVICE, 0, reinterpret_cast<LPARAM>(&row));
  // No path returns between showing the status page and this line; a new early return above would
  // leave the page up.
  SendPrivMsg(MGR_PAGE_STATUS, PRIVMSG_SHOW, 0, 0);
  SendPrivMsg(MGR_PAGE_CHANGE_PIN, PRIVMSG_SHOW, 0, 0);
}

bool CMainDlg::IsSpacedNotice(UINT nMsg) {
  return nMsg == BMC_RELOAD_DEVICE || nMsg == BMC_USER_PIN_CHANGED || nMsg == BMC_USER_PIN_LOCKED ||
         nMsg == BMC_DEFAULT_PIN_REFUSED;
}

// Measures from the end of the last run with the same key. With a spacing of 1000 ms and a run
// that ended 300 ms ago, it waits 700 ms; without an earlier run it returns at once. m_noticeEnds
// is used here without m_noticeLock, so it must stay with the thread that runs the tasks.
void CMainDlg::WaitForNoticeSpacing(UINT nMsg, const char* pszSerial) {
  static const wchar_t* const kFn = L"CMainDlg::WaitForNoticeSpacing";
  const auto it = m_noticeEnds.find(NoticeKey(nMsg, pszSerial));
  if (it == m_noticeEnds.end()) return;
  const ULONGLONG ullSince = GetTickCount64() - it->second;
  if (ullSince >= MGR_RELOAD_SPACING_MS) return;
  // The cast cannot truncate, because ullSince is below the spacing here, and for the same reason
  // the result is at least 1.
  const DWORD dwLeft = MGR_RELOAD_SPACING_MS - static_cast<DWORD>(ullSince);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Last one %u ms ago. Wait %u ms", static_cast<unsigned>(ullSince),
                 static_cast<unsigned>(dwLeft));
  // Waiting on the stop event instead of sleeping lets a shutdown end the pause early.
  if (m_hWorkerStop != nullptr) WaitForSingleObject(m_hWorkerStop, dwLeft);
}

void CMainDlg::UserPINLockedMessage(const NoticeParam* pParam) {
  static const wchar_t* const kFn = L"CMainDlg::UserPINLockedMessage";
  CSPTraceHelper scope(kFn);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Device SN: %ws", CTraceUtf8(pParam->szSerial).c_str());
  // The token itself is asked: a forged notice for a token that is not
  // locked shows nothing.
  BOOL bNeedReload = FALSE;
  const BOOL bLocked = CManagerDevices::IsDeviceLocked(pParam->szSerial, 1, &bNeedReload);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"User PIN is locked: %d. Need reload: %d", bLocked ? 1 : 0,
                 bNeedReload ? 1 : 0);
  if (!bLocked) return;
  // The reload comes first so that the main page has the fresh row when the balloon appears. It
  // also stamps the reload key, so a reload notice that follows is spaced from this one.
  if (bNeedReload) ReloadDeviceMessage(pParam);
  NotifyTrayIcon(MGR_TRAY_MODIFY, Utf16(pParam->szSerial).c_str(), MGR_EVENT_NONE, MGR_BALLOON_LOCKED);
}

void CMainDlg::DefPINDisallowedMessage(const NoticeParam* pParam) {
  static const wchar_t* const kFn = L"CMainDlg::DefPINDisallowedMessage";
  CSPTraceHelper scope(kFn);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Device SN: %ws", CTraceUtf8(pParam->szSerial).c_str());
  if (!CManagerDevices::IsDefaultUserPINInUse(pParam->szSerial)) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Default PIN not in use. Skip.");
    return;
  }
  NotifyTrayIcon(MGR_TRAY_MODIFY, Utf16(pParam->szSerial).c_str(), MGR_EVENT_NONE, MGR_BALLOON_DEFAULT_PIN);
}

void CMainDlg::CertExpiredMessage(const NoticeParam* pParam) {
  static const wchar_t* const kFn = L"CMainDlg::CertExpiredMessage";
  CSPTraceHelper scope(kFn);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Device SN: %ws", CTraceUtf8(pParam->szSerial).c_str());
  SManagerDeviceRow row;
  // The state must be exactly expired: a certificate that is merely due raises no balloon here,
  // unlike on arrival.
  if (!CManagerDevices::QueryDevice(pParam->szSerial, &row) || row.nCertState != MGR_CERT_STATE_EXPIRED) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"No expired certificate on the token. Skip.");
    return;
  }
  NotifyTrayIcon(MGR_TRAY_MODIFY, Utf16(pParam->szSerial).c_str(), MGR_EVENT_NONE, MGR_BALLOON_CERT_EXPIRED);
}

// ---------------------------------------------------------------- assistant thread

HRESULT CMainDlg::StartWorkingThread() {
  static const wchar_t* const kFn = L"CMainDlg::StartWorkingThread";
  CSPTraceHelper scope(kFn);
  // Manual-reset and initially unset: once signalled it stays so, and the thread sees it even if
  // it is busy at that moment.
  m_hTerminate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (m_hTerminate == nullptr) return Fail(kFn, L"CreateEvent (Terminate)", CSPFoldLastError());
  // The thread copies the event handles when it starts, so the instance and exit events must exist
  // before this call; one created later would not be watched.
  m_hAssistant = CreateThread(nullptr, 0, &CMainDlg::AssistantThread, this, 0, nullptr);
  // The terminate event stays open on this path; StopWorkingThread closes it even without a
  // thread.
  if (m_hAssistant == nullptr) return Fail(kFn, L"CreateThread (Assistant thread)", CSPFoldLastError());
  return S_OK;
}

void CMainDlg::StopWorkingThread() {
  static const wchar_t* const kFn = L"CMainDlg::StopWorkingThread";
  CSPTraceHelper scope(kFn);
  if (m_hAssistant != nullptr && m_hTerminate != nullptr) {
    SignalObjectAndWait(m_hTerminate, m_hAssistant, MGR_ASSISTANT_WAIT_MS, FALSE);
  }
  // Clearing each handle makes a second call do nothing, and covers a start that failed halfway.
  for (HANDLE* ph : {&m_hAssistant, &m_hTerminate}) {
    if (*ph != nullptr) CloseHandle(*ph);
    *ph = nullptr;
  }
}

DWORD WINAPI CMainDlg::AssistantThread(LPVOID pvParam) {
  static const wchar_t* const kFn = L"CMainDlg::AssistantThread";
  auto* pThis = static_cast<CMainDlg*>(pvParam);
  // Slots 0 and 1 are fixed, and the tests below rely on it. When several events are set the
  // lowest index is reported, so terminate wins. Four slots hold these two plus both exit events;
  // another event needs a larger array.
  HANDLE rgWait[4] = {pThis->m_hTerminate, pThis->m_hInstanceEvent};
  // Either exit event (the shared one, this manager's own) asks it to quit.
  DWORD dwCount = 2;
  for (HANDLE hExit : {pThis->m_hExitEvent, pThis->m_hOwnExitEvent}) {
    // Missing events are skipped without a gap: if just the manager's own exit event exists, it
    // takes slot 2 and dwCount becomes 3.
    if (hExit != nullptr) rgWait[dwCount++] = hExit;
  }
  for (;;) {
    const DWORD dwWait = WaitForMultipleObjects(dwCount, rgWait, FALSE, INFINITE);
    // A failed wait ends the thread too, as it would most likely fail again at once and the loop
    // would spin.
    if (dwWait == WAIT_OBJECT_0 || dwWait == WAIT_FAILED) {
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Terminate event is set. Exit");
      return 0;
    }
    if (dwWait == WAIT_OBJECT_0 + 1) {
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Another instance is calling me");
      // Posted, not sent, so this thread never blocks on the UI thread and stays ready for the
      // terminate event.
      PostMessageW(pThis->m_hDlg, WM_COMMAND, MGR_CMD_OPEN_MANAGER, 0);
    } else if (dwWait >= WAIT_OBJECT_0 + 2 && dwWait < WAIT_OBJECT_0 + dwCount) {
      // The exit events are manual-reset and stay set: once one has been
      // served they leave the wait, or the thread would wake without end.
      dwCount = 2;
      // The exchange returns the old value, so WM_CLOSE is posted just by whoever turns m_bExit
      // from 0 to 1; if an exit is already under way, nothing is posted. The loop then goes on
      // until terminate is signalled.
      if (InterlockedExchange(&pThis->m_bExit, 1) == 0) {
        CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Notify exit event is set. Exit");
        PostMessageW(pThis->m_hDlg, WM_CLOSE, 0, 0);
      }
    }
  }
}

}  // namespace zimo::manager
