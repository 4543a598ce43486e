// Device notices between processes and the device-result mapping (see
// CSPNotice.h).
#include <zimo/CSPNotice.h>
#include <zimo/CSPTrace.h>
#include <zimo/CSPUtil.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <new>
#include <span>
#include <vector>

namespace {

// GetClassNameW reads at most this many characters; longer class names
// cannot be ours anyway.
constexpr int kClassNameReadChars = 128;

// Equal when the strings differ at most in the letter case of ASCII letters.
// Locale-aware comparisons would fold more than the receivers register.
bool EqualsIgnoringAsciiCase(const wchar_t* pszA, const wchar_t* pszB) noexcept {
  const auto fold = [](wchar_t ch) noexcept -> wchar_t {
    return (ch >= L'A' && ch <= L'Z') ? static_cast<wchar_t>(ch - L'A' + L'a') : ch;
  };
  for (;; ++pszA, ++pszB) {
    if (fold(*pszA) != fold(*pszB)) return false;
    if (*pszA == L'\0') return true;
  }
}

// Byte length of a serial number to send, or CSP_NOTICE_SERIAL_BYTES when
// it is too long to be a valid notice.
std::size_t SerialLength(LPCSTR pszSerial) noexcept {
  if (pszSerial == nullptr) return 0;
  return strnlen(pszSerial, CSP_NOTICE_SERIAL_BYTES);
}

// Checks what the enumeration sends; traces the reason when it cannot.
bool CheckEnumParam(const wchar_t* pszFunction, const SCSPNoticeEnumParam& param) {
  if (!IsCSPNoticeCode(param.dwCode)) {
    CSPTraceFailure(pszFunction, L"Check notice code", E_INVALIDARG);
    return false;
  }
  if (SerialLength(param.pszSerial) >= CSP_NOTICE_SERIAL_BYTES) {
    CSPTraceFailure(pszFunction, L"Check serial number length", E_INVALIDARG);
    return false;
  }
  wchar_t szClass[CSP_NOTICE_CLASS_CHARS];
  if (FAILED(FormatCSPNoticeClassName(CSP_NOTICE_TO_CSP, param.pwszInstanceId, szClass))) {
    CSPTraceFailure(pszFunction, L"Check instance identifier", E_INVALIDARG);
    return false;
  }
  return true;
}

// The WM_COPYDATA of one notice with its own copy of the serial number.
struct SNoticeBlock {
  COPYDATASTRUCT copyData{};
  char szSerial[CSP_NOTICE_SERIAL_BYTES] = {};
};

// Fills the block from a checked parameter.
void FillNoticeBlock(const SCSPNoticeEnumParam& param, SNoticeBlock* pBlock) noexcept {
  const std::size_t cbSerial = SerialLength(param.pszSerial);
  if (cbSerial != 0) {
    std::memcpy(pBlock->szSerial, param.pszSerial, cbSerial);
  }
  pBlock->copyData.dwData = param.dwCode;
  pBlock->copyData.cbData = static_cast<DWORD>(cbSerial);
  pBlock->copyData.lpData = cbSerial != 0 ? pBlock->szSerial : nullptr;
}

}  // namespace

// ---------------------------------------------------------------- class names

HRESULT FormatCSPNoticeClassName(DWORD dwRecipient, LPCWSTR pwszInstanceId,
                                 wchar_t (&szClassName)[CSP_NOTICE_CLASS_CHARS]) {
  szClassName[0] = L'\0';
  const wchar_t* pszPrefix = nullptr;
  if (dwRecipient == CSP_NOTICE_TO_CSP) {
    pszPrefix = CSP_NOTICE_CSP_CLASS_PREFIX;
  } else if (dwRecipient == CSP_NOTICE_TO_MANAGER) {
    pszPrefix = CSP_NOTICE_MANAGER_CLASS_PREFIX;
  }
  if (pszPrefix == nullptr || pwszInstanceId == nullptr) {
    return E_INVALIDARG;
  }
  const int nChars = std::swprintf(szClassName, CSP_NOTICE_CLASS_CHARS, L"%ls.%ls", pszPrefix, pwszInstanceId);
  if (nChars < 0 || static_cast<std::size_t>(nChars) >= CSP_NOTICE_CLASS_CHARS) {
    szClassName[0] = L'\0';
    return E_INVALIDARG;
  }
  return S_OK;
}

// ---------------------------------------------------------------- sending

namespace {

// True when the window's class makes it a recipient of the notice.
bool IsRecipient(HWND hWnd, const SCSPNoticeEnumParam& param) {
  wchar_t szCspClass[CSP_NOTICE_CLASS_CHARS];
  wchar_t szManagerClass[CSP_NOTICE_CLASS_CHARS];
  FormatCSPNoticeClassName(CSP_NOTICE_TO_CSP, param.pwszInstanceId, szCspClass);
  FormatCSPNoticeClassName(CSP_NOTICE_TO_MANAGER, param.pwszInstanceId, szManagerClass);
  wchar_t szClass[kClassNameReadChars + 1] = {};
  if (GetClassNameW(hWnd, szClass, kClassNameReadChars) == 0) {
    // A window that went away during the enumeration: nothing to tell it.
    return false;
  }
  return ((param.dwRecipients & CSP_NOTICE_TO_CSP) != 0 && EqualsIgnoringAsciiCase(szClass, szCspClass)) ||
         ((param.dwRecipients & CSP_NOTICE_TO_MANAGER) != 0 && EqualsIgnoringAsciiCase(szClass, szManagerClass));
}

void TraceRecipientFound(const wchar_t* pszFunction, HWND hWnd) {
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction, L"Recipient's window found: %p", static_cast<void*>(hWnd));
}

void TraceRecipientSkipped(const wchar_t* pszFunction, HWND hWnd) {
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction, L"Broadcast time is up: recipient skipped: %p",
                 static_cast<void*>(hWnd));
}

// Sends the notice to one recipient, waiting at most uWaitMs for its answer,
// and traces what it answered. True when it answered.
bool SendNoticeTo(const wchar_t* pszFunction, HWND hWnd, const SCSPNoticeEnumParam& param, UINT uWaitMs) {
  // A window of this process on another thread may still take the message
  // from its queue after the wait was given up, and within one process the
  // data need not be copied for it: such a recipient gets a heap copy that
  // is left to it when it does not answer in time (a few bytes, no secret).
  DWORD dwWindowProcess = 0;
  const DWORD dwWindowThread = GetWindowThreadProcessId(hWnd, &dwWindowProcess);
  const bool bSameProcessOtherThread =
      dwWindowProcess == GetCurrentProcessId() && dwWindowThread != GetCurrentThreadId();
  SNoticeBlock localBlock;
  SNoticeBlock* pBlock = bSameProcessOtherThread ? new (std::nothrow) SNoticeBlock : &localBlock;
  if (pBlock == nullptr) {
    CSPTraceFailure(pszFunction, L"Allocate notice", E_OUTOFMEMORY);
    return false;
  }
  FillNoticeBlock(param, pBlock);
  // Bounded, and given up at once for a window the system already sees as
  // hung: the sender holds the machine-wide device mutex meanwhile. Messages
  // sent to this thread are still served while it waits, as with a plain
  // send, so two processes notifying each other do not wait for the bound.
  DWORD_PTR dwAnswer = 0;
  const LRESULT lSent = SendMessageTimeoutW(hWnd, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&pBlock->copyData),
                                            SMTO_ABORTIFHUNG, uWaitMs, &dwAnswer);
  if (pBlock != &localBlock && lSent != 0) {
    delete pBlock;
  }
  const DWORD dwError = lSent != 0 ? ERROR_SUCCESS : GetLastError();
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction, L"Result of recipient got WM_COPYDATA: %d, LastError: %#x",
                 static_cast<int>(dwAnswer), static_cast<unsigned>(dwError));
  if (lSent == 0) {
    CSPTraceFailure(pszFunction, L"SendMessageTimeout", CSPFoldStatus(dwError));
  } else {
    CSPTraceStep(pszFunction, L"SendMessageTimeout");
  }
  return lSent != 0;
}

// The function name the recipients' trace lines carry, whichever road sent.
constexpr wchar_t kEnumFn[] = L"EnumCSPAndMgrWindowsProc";

// Recipients NotifyCSPAndMgrWindows sends to at the same time; one more
// group follows only while the broadcast's time is not up.
constexpr std::size_t kParallelSends = MAXIMUM_WAIT_OBJECTS;
// Stack reserved for one sending thread: it only waits in SendMessageTimeout.
constexpr SIZE_T kSendThreadStack = 64 * 1024;

// One recipient, sent to beside the others of its group.
struct SSendSlot {
  HWND hWnd = nullptr;
  const SCSPNoticeEnumParam* pParam = nullptr;
  UINT uWaitMs = 0;
  bool bAnswered = false;
};

// The recipients of one group that one thread owns, sent to one after the
// other by one sending thread. Sent to at the same time, the second send
// could meet that thread just woken by the first and not yet asking for it:
// after 5 s idle in its message loop the system takes it for hung in that
// instant, and a send that gives up on hung windows would drop the notice.
struct SSendLane {
  DWORD dwThreadId = 0;
  std::vector<SSendSlot*> slots;
  HANDLE hThread = nullptr;
};

struct SCollected {
  const SCSPNoticeEnumParam* pParam = nullptr;
  std::vector<SSendSlot> slots;
  bool bOutOfMemory = false;
};

BOOL CALLBACK CollectRecipientsProc(HWND hWnd, LPARAM lParam) {
  auto* pCollected = reinterpret_cast<SCollected*>(lParam);
  if (!IsRecipient(hWnd, *pCollected->pParam)) return TRUE;
  TraceRecipientFound(kEnumFn, hWnd);
  try {
    pCollected->slots.push_back(SSendSlot{hWnd, pCollected->pParam});
  } catch (const std::bad_alloc&) {
    pCollected->bOutOfMemory = true;
    return FALSE;
  }
  return TRUE;
}

// A thread that did not answer one of its windows in time will not answer
// the next one sooner: its other windows are passed over without a wait.
void SendAlongLane(const SSendLane& lane) {
  bool bAnswering = true;
  for (SSendSlot* pSlot : lane.slots) {
    if (!bAnswering) {
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kEnumFn, L"Recipient's thread did not answer: recipient passed over: %p",
                     static_cast<void*>(pSlot->hWnd));
      continue;
    }
    pSlot->bAnswered = SendNoticeTo(kEnumFn, pSlot->hWnd, *pSlot->pParam, pSlot->uWaitMs);
    // A window that went away meanwhile says nothing of its thread.
    bAnswering = pSlot->bAnswered || IsWindow(pSlot->hWnd) == FALSE;
  }
}

DWORD WINAPI SendLaneThread(LPVOID pv) {
  SendAlongLane(*static_cast<const SSendLane*>(pv));
  return 0;
}

// Waits until every thread of the group has ended (each is bounded by its
// sends' waits), serving the messages other threads and processes send to
// this one meanwhile, as SendMessageTimeout itself does while it waits.
void WaitForGroup(std::span<const HANDLE> threads) {
  std::size_t nDone = 0;
  while (nDone < threads.size()) {
    const DWORD dwWait = MsgWaitForMultipleObjects(1, &threads[nDone], FALSE, INFINITE, QS_SENDMESSAGE);
    if (dwWait == WAIT_OBJECT_0) {
      ++nDone;
    } else if (dwWait == WAIT_OBJECT_0 + 1) {
      MSG msg;
      PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    } else {
      // Cannot wait with the queue: wait for the threads alone.
      for (; nDone < threads.size(); ++nDone) WaitForSingleObject(threads[nDone], INFINITE);
    }
  }
}

// Sends to one group, the windows of each thread in turn and the threads at
// the same time, each send bounded by uWaitMs, so that one slow recipient
// does not use up the time of those of other threads. Windows of this
// thread are called directly, before the others.
void SendToGroup(std::span<SSendSlot> slots, SCSPNoticeEnumParam* pParam) {
  SSendLane own{GetCurrentThreadId(), {}};
  std::vector<SSendLane> lanes;
  lanes.reserve(slots.size());
  for (auto& slot : slots) {
    const DWORD dwThreadId = GetWindowThreadProcessId(slot.hWnd, nullptr);
    if (dwThreadId == own.dwThreadId) {
      own.slots.push_back(&slot);
      continue;
    }
    auto it = std::find_if(lanes.begin(), lanes.end(),
                           [dwThreadId](const SSendLane& lane) { return lane.dwThreadId == dwThreadId; });
    if (it == lanes.end()) it = lanes.insert(lanes.end(), SSendLane{dwThreadId, {}});
    it->slots.push_back(&slot);
  }
  SendAlongLane(own);
  std::vector<HANDLE> threads;
  threads.reserve(lanes.size());
  for (SSendLane& lane : lanes) {
    lane.hThread = lanes.size() > 1 ? CreateThread(nullptr, kSendThreadStack, SendLaneThread, &lane,
                                                   STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr)
                                    : nullptr;
    if (lane.hThread != nullptr) {
      threads.push_back(lane.hThread);
    } else {
      // A lone lane, or no thread to be had: this thread sends.
      SendAlongLane(lane);
    }
  }
  WaitForGroup(threads);
  for (SSendLane& lane : lanes) {
    if (lane.hThread != nullptr) CloseHandle(lane.hThread);
  }
  for (const auto& slot : slots) ++(slot.bAnswered ? pParam->dwSent : pParam->dwUnanswered);
}

}  // namespace

BOOL CALLBACK EnumCSPAndMgrWindowsProc(HWND hWnd, LPARAM lParam) {
  static constexpr wchar_t kFn[] = L"EnumCSPAndMgrWindowsProc";
  auto* pParam = reinterpret_cast<SCSPNoticeEnumParam*>(lParam);
  if (pParam == nullptr || !CheckEnumParam(kFn, *pParam)) {
    return FALSE;
  }
  if (pParam->ullStartTick == 0) {
    pParam->ullStartTick = GetTickCount64();
  }
  if (!IsRecipient(hWnd, *pParam)) {
    return TRUE;
  }
  TraceRecipientFound(kFn, hWnd);
  // The whole broadcast is bounded, not only each recipient: the sender
  // holds the device mutex while it waits.
  const ULONGLONG ullElapsed = GetTickCount64() - pParam->ullStartTick;
  if (ullElapsed >= pParam->uTotalTimeoutMs) {
    ++pParam->dwSkipped;
    TraceRecipientSkipped(kFn, hWnd);
    return TRUE;
  }
  const UINT uWaitMs =
      static_cast<UINT>(std::min<ULONGLONG>(pParam->uTimeoutMs, pParam->uTotalTimeoutMs - ullElapsed));
  ++(SendNoticeTo(kFn, hWnd, *pParam, uWaitMs) ? pParam->dwSent : pParam->dwUnanswered);
  return TRUE;
}

BOOL NotifyCSPAndMgrWindows(BroadcastMessageCode eCode, DWORD dwRecipients, LPCSTR pszSerial, LPCWSTR pwszInstanceId) {
  static constexpr wchar_t kFn[] = L"NotifyCSPAndMgrWindows";
  CSPTraceHelper scope(kFn);
  SCSPNoticeEnumParam param;
  param.dwCode = eCode;
  param.dwRecipients = dwRecipients;
  param.pszSerial = pszSerial;
  param.pwszInstanceId = pwszInstanceId;
  if (!CheckEnumParam(kFn, param)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  CSPTraceStep(kFn, L"Check parameter");
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Notice: %#x, recipients: %u, serial number: %ws",
                 static_cast<unsigned>(eCode), static_cast<unsigned>(dwRecipients),
                 CTraceUtf8(pszSerial != nullptr ? pszSerial : "").c_str());
  // The recipients first, then the sends, several at a time: sent one after
  // the other, a single slow recipient (any application that loaded the
  // provider and is busy, or a loaded machine) would use up the broadcast's
  // time and the recipients after it would miss the notice.
  SCollected collected;
  collected.pParam = &param;
  param.ullStartTick = GetTickCount64();
  const BOOL bEnumerated = EnumWindows(CollectRecipientsProc, reinterpret_cast<LPARAM>(&collected));
  if (collected.bOutOfMemory) {
    CSPTraceFailure(kFn, L"EnumWindows", E_OUTOFMEMORY);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  if (!bEnumerated) {
    CSPTraceFailure(kFn, L"EnumWindows", CSPFoldLastError());
    return bEnumerated;
  }
  CSPTraceStep(kFn, L"EnumWindows");
  std::vector<SSendSlot>& slots = collected.slots;
  for (std::size_t nFirst = 0; nFirst < slots.size(); nFirst += kParallelSends) {
    const std::size_t nCount = std::min(kParallelSends, slots.size() - nFirst);
    const ULONGLONG ullElapsed = GetTickCount64() - param.ullStartTick;
    if (nFirst != 0 && ullElapsed >= param.uTotalTimeoutMs) {
      for (std::size_t i = nFirst; i < slots.size(); ++i) TraceRecipientSkipped(kEnumFn, slots[i].hWnd);
      param.dwSkipped += static_cast<DWORD>(slots.size() - nFirst);
      break;
    }
    // The first group gets the whole wait, however long the enumeration took.
    const UINT uWaitMs = nFirst == 0 ? param.uTimeoutMs
                                     : static_cast<UINT>(std::min<ULONGLONG>(
                                           param.uTimeoutMs, param.uTotalTimeoutMs - ullElapsed));
    const std::span<SSendSlot> group(slots.data() + nFirst, nCount);
    for (SSendSlot& slot : group) slot.uWaitMs = uWaitMs;
    SendToGroup(group, &param);
  }
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Recipients answered: %u, passed over: %u, skipped: %u",
                 static_cast<unsigned>(param.dwSent), static_cast<unsigned>(param.dwUnanswered),
                 static_cast<unsigned>(param.dwSkipped));
  return bEnumerated;
}

// ---------------------------------------------------------------- receiving

HRESULT ReadCSPNotice(const COPYDATASTRUCT* pCopyData, SCSPNotice* pNotice) {
  static constexpr wchar_t kFn[] = L"ReadCSPNotice";
  if (pCopyData == nullptr || pNotice == nullptr) {
    CSPTraceFailure(kFn, L"Check parameter", E_POINTER);
    return E_POINTER;
  }
  // The sender is not authenticated: check everything before using any of it.
  const wchar_t* pszStep = nullptr;
  const HRESULT hr = ReadCSPNoticeFields(pCopyData->dwData, pCopyData->lpData, pCopyData->cbData, pNotice, &pszStep);
  if (FAILED(hr)) {
    CSPTraceFailure(kFn, pszStep, hr);
    return hr;
  }
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Notice: %#x, serial number: %ws", static_cast<unsigned>(pNotice->dwCode),
                 CTraceUtf8(pNotice->szSerial, pNotice->cchSerial).c_str());
  return S_OK;
}

// ---------------------------------------------------------------- results

namespace {

// One row of the result table: the device results whose bits under uMask
// equal uDevice, and what the CSP and its callers see instead.
struct SMidwareMapping {
  std::uint32_t uDevice;
  std::uint32_t uMask;
  HRESULT hMapped;
};

constexpr std::uint32_t kExact = 0xFFFFFFFFu;

// Every status word a caller may meet has its own result here, and so does
// every transport's way of saying that the token did not answer in time:
// a page or a caller reading the result must not have to know which
// transport a token uses, nor the token's status words.
constexpr SMidwareMapping kMidwareMappings[] = {
    // Wrong PIN, with the tries left in the low four bits.
    {0x800063C0u, 0xFFFFFFF0u, SCARD_W_WRONG_CHV},
    {0x8000F527u, kExact, SCARD_W_WRONG_CHV},
    {static_cast<std::uint32_t>(ZI_ERR_SECURITY_STATUS), kExact, SCARD_W_CARD_NOT_AUTHENTICATED},
    {static_cast<std::uint32_t>(ZI_ERR_PIN_BLOCKED), kExact, SCARD_W_CHV_BLOCKED},
    {0x80006985u, kExact, SCARD_W_SECURITY_VIOLATION},
    {static_cast<std::uint32_t>(ZI_ERR_FILE_NO_EXISTS), kExact, SCARD_E_FILE_NOT_FOUND},
    {0x8000F204u, kExact, SCARD_E_FILE_NOT_FOUND},
    {0x8000F322u, kExact, SCARD_W_CANCELLED_BY_USER},
    // Time-outs: the button wait; the HID transport's reply for a token
    // that stayed busy; the smart-card transport's own bound and the
    // device mutex (ERROR_TIMEOUT); the WinUSB pipe and the SCSI request
    // (ERROR_SEM_TIMEOUT). The smart-card service's own time-out already
    // is SCARD_E_TIMEOUT.
    {0x8000F323u, kExact, SCARD_E_TIMEOUT},
    {static_cast<std::uint32_t>(ZI_ERR_TOKEN_STATUS_BASE) | ZI_SW_TIMEOUT, kExact, SCARD_E_TIMEOUT},
    {0x800705B4u, kExact, SCARD_E_TIMEOUT},
    {0x80070079u, kExact, SCARD_E_TIMEOUT},
    {0x8000F324u, kExact, SCARD_E_UNEXPECTED},
    {0x8000F511u, kExact, NTE_BAD_DATA},
    {0x8007001Fu, kExact, SCARD_W_REMOVED_CARD},  // ERROR_GEN_FAILURE
    {0x8007048Fu, kExact, SCARD_W_REMOVED_CARD},  // ERROR_DEVICE_NOT_CONNECTED
    {static_cast<std::uint32_t>(ZI_ERR_INVALID_ALGORITHM), kExact, NTE_BAD_ALGID},
    {0x80070209u, kExact, NTE_BAD_ALGID},
    {static_cast<std::uint32_t>(ZI_ERR_VERIFY), kExact, NTE_BAD_SIGNATURE},
};

}  // namespace

HRESULT MapMidwareError(HRESULT hrDevice, HRESULT hrFallback) {
  const auto u = static_cast<std::uint32_t>(hrDevice);
  const auto* pFound = std::ranges::find_if(
      kMidwareMappings, [u](const SMidwareMapping& row) { return (u & row.uMask) == row.uDevice; });
  return pFound != std::end(kMidwareMappings) ? pFound->hMapped : hrFallback;
}
