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

BOOL CALLBACK EnumCSPAndMgrWindowsProc(HWND hWnd, LPARAM lParam) {
  static constexpr wchar_t kFn[] = L"EnumCSPAndMgrWindowsProc";
  auto* pParam = reinterpret_cast<SCSPNoticeEnumParam*>(lParam);
  if (pParam == nullptr || !CheckEnumParam(kFn, *pParam)) {
    return FALSE;
  }
  if (pParam->ullStartTick == 0) {
    pParam->ullStartTick = GetTickCount64();
  }
  wchar_t szCspClass[CSP_NOTICE_CLASS_CHARS];
  wchar_t szManagerClass[CSP_NOTICE_CLASS_CHARS];
  FormatCSPNoticeClassName(CSP_NOTICE_TO_CSP, pParam->pwszInstanceId, szCspClass);
  FormatCSPNoticeClassName(CSP_NOTICE_TO_MANAGER, pParam->pwszInstanceId, szManagerClass);

  wchar_t szClass[kClassNameReadChars + 1] = {};
  if (GetClassNameW(hWnd, szClass, kClassNameReadChars) == 0) {
    // A window that went away during the enumeration: nothing to tell it.
    return TRUE;
  }
  const bool bRecipient =
      ((pParam->dwRecipients & CSP_NOTICE_TO_CSP) != 0 && EqualsIgnoringAsciiCase(szClass, szCspClass)) ||
      ((pParam->dwRecipients & CSP_NOTICE_TO_MANAGER) != 0 && EqualsIgnoringAsciiCase(szClass, szManagerClass));
  if (!bRecipient) {
    return TRUE;
  }
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Recipient's window found: %p", static_cast<void*>(hWnd));
  // The whole broadcast is bounded, not only each recipient: the sender
  // holds the device mutex while it waits.
  const ULONGLONG ullElapsed = GetTickCount64() - pParam->ullStartTick;
  if (ullElapsed >= pParam->uTotalTimeoutMs) {
    ++pParam->dwSkipped;
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Broadcast time is up: recipient skipped: %p",
                   static_cast<void*>(hWnd));
    return TRUE;
  }
  const UINT uWaitMs =
      static_cast<UINT>(std::min<ULONGLONG>(pParam->uTimeoutMs, pParam->uTotalTimeoutMs - ullElapsed));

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
    CSPTraceFailure(kFn, L"Allocate notice", E_OUTOFMEMORY);
    ++pParam->dwUnanswered;
    return TRUE;
  }
  FillNoticeBlock(*pParam, pBlock);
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
  if (lSent != 0) {
    ++pParam->dwSent;
  } else {
    ++pParam->dwUnanswered;
  }
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Result of recipient got WM_COPYDATA: %d, LastError: %#x",
                 static_cast<int>(dwAnswer), static_cast<unsigned>(dwError));
  if (lSent == 0) {
    CSPTraceFailure(kFn, L"SendMessageTimeout", CSPFoldStatus(dwError));
  } else {
    CSPTraceStep(kFn, L"SendMessageTimeout");
  }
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
  const BOOL bEnumerated = EnumWindows(EnumCSPAndMgrWindowsProc, reinterpret_cast<LPARAM>(&param));
  if (!bEnumerated) {
    CSPTraceFailure(kFn, L"EnumWindows", CSPFoldLastError());
    return bEnumerated;
  }
  CSPTraceStep(kFn, L"EnumWindows");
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
  *pNotice = SCSPNotice{};
  // The sender is not authenticated: check everything before using any of it.
  if (!IsCSPNoticeCode(static_cast<DWORD>(pCopyData->dwData))) {
    CSPTraceFailure(kFn, L"Check notice code", E_INVALIDARG);
    return E_INVALIDARG;
  }
  const DWORD cbData = pCopyData->cbData;
  if (cbData >= CSP_NOTICE_SERIAL_BYTES) {
    CSPTraceFailure(kFn, L"Check serial number length", E_INVALIDARG);
    return E_INVALIDARG;
  }
  if (cbData != 0 && pCopyData->lpData == nullptr) {
    CSPTraceFailure(kFn, L"Check serial number data", E_INVALIDARG);
    return E_INVALIDARG;
  }
  if (cbData != 0 && std::memchr(pCopyData->lpData, 0, cbData) != nullptr) {
    CSPTraceFailure(kFn, L"Check serial number characters", E_INVALIDARG);
    return E_INVALIDARG;
  }
  pNotice->dwCode = static_cast<DWORD>(pCopyData->dwData);
  pNotice->cchSerial = cbData;
  if (cbData != 0) {
    std::memcpy(pNotice->szSerial, pCopyData->lpData, cbData);
  }
  pNotice->szSerial[cbData] = '\0';
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Notice: %#x, serial number: %ws", static_cast<unsigned>(pNotice->dwCode),
                 CTraceUtf8(pNotice->szSerial, pNotice->cchSerial).c_str());
  return S_OK;
}

// ---------------------------------------------------------------- results

HRESULT MapMidwareError(HRESULT hrDevice, HRESULT hrFallback) {
  const auto u = static_cast<std::uint32_t>(hrDevice);
  // Wrong PIN, with the tries left in the low four bits.
  if ((u & 0xFFFFFFF0u) == 0x800063C0u) {
    return SCARD_W_WRONG_CHV;
  }
  switch (u) {
    case 0x8000F527u:
      return SCARD_W_WRONG_CHV;
    case static_cast<std::uint32_t>(ZI_ERR_SECURITY_STATUS):
      return SCARD_W_CARD_NOT_AUTHENTICATED;
    case 0x80006985u:
      return SCARD_W_SECURITY_VIOLATION;
    case static_cast<std::uint32_t>(ZI_ERR_FILE_NO_EXISTS):
    case 0x8000F204u:
      return SCARD_E_FILE_NOT_FOUND;
    case 0x8000F322u:
      return SCARD_W_CANCELLED_BY_USER;
    case 0x8000F323u:
    case 0x80070079u:  // ERROR_SEM_TIMEOUT
      return SCARD_E_TIMEOUT;
    case 0x8000F324u:
      return SCARD_E_UNEXPECTED;
    case 0x8000F511u:
      return NTE_BAD_DATA;
    case 0x8007001Fu:  // ERROR_GEN_FAILURE
    case 0x8007048Fu:  // ERROR_DEVICE_NOT_CONNECTED
      return SCARD_W_REMOVED_CARD;
    case static_cast<std::uint32_t>(ZI_ERR_INVALID_ALGORITHM):
    case 0x80070209u:
      return NTE_BAD_ALGID;
    case static_cast<std::uint32_t>(ZI_ERR_VERIFY):
      return NTE_BAD_SIGNATURE;
    default:
      return hrFallback;
  }
}
