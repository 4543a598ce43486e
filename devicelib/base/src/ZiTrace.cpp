/*
 * Turns function scopes, steps, failures and notes into trace messages and hands them to whichever
 * sink is current. One mutex-guarded record holds the sink, logger and enabled flags;
 * registration, the control callback and sink attachment write it, and senders copy what they need
 * from it. Line formatters test the flag, build the text and pass it to TraceResult, which picks
 * the message number and sends it with the current logger. Sinks are called after the mutex is
 * released, and the senders restore the thread's last-error value when they return.
 */
#include <zimo/ZiTrace.h>

#include <zimo/ZiDefs.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <cwchar>
#include <mutex>

// {5C8F2A58-369A-44F0-9235-C05ECB1DD73E}
const GUID ZI_TRACE_CONTROL_GUID = {0x5C8F2A58, 0x369A, 0x44F0, {0x92, 0x35, 0xC0, 0x5E, 0xCB, 0x1D, 0xD7, 0x3E}};
const GUID ZI_TRACE_MSG_GUID_API = {0x0E4B1C7A, 0x5D21, 0x4C8E, {0x9A, 0x41, 0x7F, 0x1B, 0x30, 0x6D, 0x22, 0x10}};
// Messages without a GUID of their own (WppTraceDword) go under this one.
static const GUID ZI_TRACE_MSG_GUID_DWORD = {0x0E4B1C7A, 0x5D21, 0x4C8E, {0x9A, 0x41, 0x7F, 0x1B, 0x30, 0x6D, 0x22, 0x11}};

namespace {

// The provider's registration record: one per process, as the platform's
// event tracing has one registration per provider and module.
ZiTraceControl g_traceControl;
// Not recursive: code holding it must not call a sink or a platform function that can run
// TraceControlCallback.
std::mutex g_traceControlLock;

#ifdef _WIN32
TRACEHANDLE g_hRegistration = 0;

// Hands messages to the platform's event tracing.
class CEtwSink final : public ITraceSink {
 public:
  void SendMessage(TRACEHANDLE hLogger, ULONG ulFlags, const GUID& guidMessage, USHORT nMessage,
                   std::span<const ZiTraceArg> args) override {
    GUID guid = guidMessage;
    // TraceMessage takes pointer and length pairs ended by a null pointer, so each argument count
    // needs a call of its own. The senders below pass two arguments at most.
    switch (args.size()) {
      case 0:
        TraceMessage(hLogger, ulFlags, &guid, nMessage, nullptr);
        break;
      case 1:
        TraceMessage(hLogger, ulFlags, &guid, nMessage, args[0].pvData, args[0].cbData, nullptr);
        break;
      default:
        TraceMessage(hLogger, ulFlags, &guid, nMessage, args[0].pvData, args[0].cbData, args[1].pvData,
                     args[1].cbData, nullptr);
        break;
    }
  }
};
CEtwSink g_etwSink;

ULONG WINAPI TraceControlCallback(WMIDPREQUESTCODE requestCode, PVOID pvContext, ULONG* pcbReserved, PVOID pvBuffer) {
  std::lock_guard lock(g_traceControlLock);
  if (g_traceControl.pSink != &g_etwSink) {
    return ERROR_SUCCESS;  // an attached sink owns the state
  }
  switch (requestCode) {
    case WMI_ENABLE_EVENTS: {
      const TRACEHANDLE hLogger = GetTraceLoggerHandle(pvBuffer);
      // On a bad handle the record keeps its previous logger and flags.
      if (hLogger == static_cast<TRACEHANDLE>(-1)) {
        return GetLastError();
      }
      g_traceControl.hLogger = hLogger;
      g_traceControl.byEnableFlags = static_cast<BYTE>(GetTraceEnableFlags(hLogger));
      return ERROR_SUCCESS;
    }
    case WMI_DISABLE_EVENTS:
      // With the logger at 0 SendWithLogger drops messages, and with no flag bits TargetFor
      // returns an empty target.
      g_traceControl.hLogger = 0;
      g_traceControl.byEnableFlags = 0;
      return ERROR_SUCCESS;
    default:
      return ERROR_INVALID_PARAMETER;
  }
}
#endif

// Snapshot of what a sender needs, taken under the lock so a sender never
// sees a half-written registration.
struct TraceTarget {
  ITraceSink* pSink = nullptr;
  TRACEHANDLE hLogger = 0;
};

TraceTarget TargetFor(BYTE byFlag) {
  std::lock_guard lock(g_traceControlLock);
  // With flags 0x14 enabled, ZI_TRACE_FLAG_STEP gives 0x14 & 0x08 = 0 and an empty target, while
  // ZI_TRACE_FLAG_ERROR gives 0x04 and passes.
  if (!g_traceControl.bRegistered || g_traceControl.pSink == nullptr || (g_traceControl.byEnableFlags & byFlag) == 0) {
    return {};
  }
  return {g_traceControl.pSink, g_traceControl.hLogger};
}

TRACEHANDLE CurrentLogger() {
  std::lock_guard lock(g_traceControlLock);
  return g_traceControl.hLogger;
}

// The result is never null, so it can go to wcslen and to a %ls format. It points to a literal or
// to the caller's own text, not to a copy.
const wchar_t* SubstituteText(const wchar_t* pszText) {
  if (pszText == nullptr) {
    return L"NULL";
  }
  if (*pszText == L'\0') {
    return L"<NULL>";
  }
  return pszText;
}

ZiTraceArg TextArg(const wchar_t* pszText) {
  const wchar_t* psz = SubstituteText(pszText);
  // With two-byte wide characters, a null text becomes "NULL" and counts (4 + 1) * 2 = 10 bytes.
  return {psz, (std::wcslen(psz) + 1) * sizeof(wchar_t)};
}

void Send(const TraceTarget& target, const GUID& guid, USHORT nMessage, std::span<const ZiTraceArg> args) {
  // A null sink is how TargetFor says "disabled", so callers need no test of their own.
  if (target.pSink != nullptr) {
    target.pSink->SendMessage(target.hLogger, ZI_TRACE_MESSAGE_FLAGS, guid, nMessage, args);
  }
}

// Senders are only reached through the flag-checking wrappers below or with a
// logger the caller took from the registration record.
void SendWithLogger(TRACEHANDLE hLogger, const GUID& guid, USHORT nMessage, std::span<const ZiTraceArg> args) {
  ITraceSink* pSink = nullptr;
  {
    std::lock_guard lock(g_traceControlLock);
    if (!g_traceControl.bRegistered || hLogger == 0) {
      return;
    }
    // The pointer is used after the lock is gone, so a sink may itself trace without deadlock. An
    // attached sink must stay alive until running senders have returned.
    pSink = g_traceControl.pSink;
  }
  if (pSink != nullptr) {
    pSink->SendMessage(hLogger, ZI_TRACE_MESSAGE_FLAGS, guid, nMessage, args);
  }
}

// Keeps what follows the last slash of either kind: "src/base\ZiTrace.cpp" becomes "ZiTrace.cpp".
// cchOut must be at least 1, as the NUL is always written.
void WidenFileName(const char* pszPath, wchar_t* pszOut, size_t cchOut) {
  const char* pszName = pszPath;
  for (const char* p = pszPath; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') {
      pszName = p + 1;
    }
  }
  size_t i = 0;
  for (; pszName[i] != '\0' && i + 1 < cchOut; ++i) {
    // Going through unsigned char stops sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
    pszOut[i] = static_cast<wchar_t>(static_cast<unsigned char>(pszName[i]));
  }
  pszOut[i] = L'\0';
}

}  // namespace

CLastErrorKeeper::CLastErrorKeeper() {
#ifdef _WIN32
  m_dwLastError = GetLastError();
#else
  m_dwLastError = 0;
#endif
}

CLastErrorKeeper::~CLastErrorKeeper() {
#ifdef _WIN32
  // Declared first in a function, the keeper is destroyed last, after the other locals' cleanup
  // has run.
  SetLastError(m_dwLastError);
#endif
}

HRESULT ZiTraceRegister() {
#ifdef _WIN32
  CLastErrorKeeper keep;
  std::unique_lock lock(g_traceControlLock);
  if (g_traceControl.bRegistered) {
    return ZI_ERR_OK;
  }
  // The record is filled before the platform call because registration may run the callback at
  // once, and the callback ignores requests unless this sink is in place.
  g_traceControl.pSink = &g_etwSink;
  g_traceControl.bRegistered = true;
  // TraceControlCallback locks the same mutex, so holding it across RegisterTraceGuidsW could
  // deadlock.
  lock.unlock();
  TRACE_GUID_REGISTRATION registration = {&ZI_TRACE_MSG_GUID_API, nullptr};
  GUID control = ZI_TRACE_CONTROL_GUID;
  const ULONG status = RegisterTraceGuidsW(TraceControlCallback, nullptr, &control, 1, &registration, nullptr,
                                           nullptr, &g_hRegistration);
  if (status != ERROR_SUCCESS) {
    lock.lock();
    // Clearing bRegistered lets a later call try again instead of returning early with success.
    g_traceControl = ZiTraceControl{};
    return ZiFoldWin32(status);
  }
#endif
  return ZI_ERR_OK;
}

void ZiTraceUnregister() {
#ifdef _WIN32
  CLastErrorKeeper keep;
  TRACEHANDLE hRegistration = 0;
  {
    std::lock_guard lock(g_traceControlLock);
    // An attached sink keeps its record; just the platform registration ends.
    if (g_traceControl.pSink == &g_etwSink) {
      g_traceControl = ZiTraceControl{};
    }
    hRegistration = g_hRegistration;
    // Taking the handle out under the lock keeps a second call from unregistering it twice.
    g_hRegistration = 0;
  }
  if (hRegistration != 0) {
    UnregisterTraceGuids(hRegistration);
  }
#endif
}

void ZiTraceAttachSink(ITraceSink* pSink, BYTE byEnableFlags, TRACEHANDLE hLogger) {
  std::lock_guard lock(g_traceControlLock);
  if (pSink == nullptr) {
    g_traceControl = ZiTraceControl{};
#ifdef _WIN32
    // A live platform registration gets its sink back, which lets the control callback act on
    // requests again.
    if (g_hRegistration != 0) {
      g_traceControl.bRegistered = true;
      g_traceControl.pSink = &g_etwSink;
    }
#endif
    return;
  }
  g_traceControl.bRegistered = true;
  g_traceControl.pSink = pSink;
  g_traceControl.byEnableFlags = byEnableFlags;
  // Must be nonzero for messages sent through SendWithLogger, which treats 0 as no logger.
  g_traceControl.hLogger = hLogger;
}

bool ZiTraceEnabled(BYTE byFlag) { return TargetFor(byFlag).pSink != nullptr; }

// The pointer is kept for the exit line, so the text must outlive this object.
TraceHelper::TraceHelper(const wchar_t* pszFunction) : m_pszFunction(pszFunction) {
  CLastErrorKeeper keep;
  const ZiTraceArg arg = TextArg(m_pszFunction);
  Send(TargetFor(ZI_TRACE_FLAG_SCOPE), ZI_TRACE_MSG_GUID_API, ZI_TRACE_MSG_ENTRY, {&arg, 1});
}

TraceHelper::~TraceHelper() {
  CLastErrorKeeper keep;
  const ZiTraceArg arg = TextArg(m_pszFunction);
  // The flag is tested afresh here, so a change during the scope can leave an entry line without
  // its exit line, or the reverse.
  Send(TargetFor(ZI_TRACE_FLAG_SCOPE), ZI_TRACE_MSG_GUID_API, ZI_TRACE_MSG_EXIT, {&arg, 1});
}

void WppTraceString(const wchar_t* pszText, TRACEHANDLE hLogger, USHORT nMessage, const GUID& guidMessage) {
  CLastErrorKeeper keep;
  const ZiTraceArg arg = TextArg(pszText);
  SendWithLogger(hLogger, guidMessage, nMessage, {&arg, 1});
}

void WppTraceStringResult(const wchar_t* pszText, TRACEHANDLE hLogger, USHORT nMessage, HRESULT hResult) {
  CLastErrorKeeper keep;
  const ZiTraceArg args[2] = {TextArg(pszText), {&hResult, sizeof(hResult)}};
  SendWithLogger(hLogger, ZI_TRACE_MSG_GUID_API, nMessage, args);
}

void WppTraceTwoStrings(const wchar_t* pszText, TRACEHANDLE hLogger, USHORT nMessage, const GUID& guidMessage,
                        const wchar_t* pszSecond) {
  CLastErrorKeeper keep;
  // On the wire pszSecond comes first and pszText follows.
  const ZiTraceArg args[2] = {TextArg(pszSecond), TextArg(pszText)};
  SendWithLogger(hLogger, guidMessage, nMessage, args);
}

void WppTraceMessage(USHORT nMessage, const GUID& guidMessage, TRACEHANDLE hLogger) {
  CLastErrorKeeper keep;
  SendWithLogger(hLogger, guidMessage, nMessage, {});
}

void WppTraceDword(USHORT nMessage, TRACEHANDLE hLogger, DWORD dwValue) {
  CLastErrorKeeper keep;
  const ZiTraceArg arg = {&dwValue, sizeof(dwValue)};
  SendWithLogger(hLogger, ZI_TRACE_MSG_GUID_DWORD, nMessage, {&arg, 1});
}

void WppTraceInfo(const wchar_t* pszText) {
  CLastErrorKeeper keep;
  if (ZiTraceEnabled(ZI_TRACE_FLAG_INFO)) {
    // If tracing is disabled after the test above, CurrentLogger returns 0 and the message is
    // dropped.
    WppTraceString(pszText, CurrentLogger(), ZI_TRACE_MSG_INFO, ZI_TRACE_MSG_GUID_API);
  }
}

void TraceResult(HRESULT hResult, const wchar_t* pszText) {
  CLastErrorKeeper keep;
  // Failure codes have the top bit set and are negative as HRESULT; zero and positive codes go out
  // as results under the step flag.
  if (hResult < 0) {
    if (ZiTraceEnabled(ZI_TRACE_FLAG_ERROR)) {
      WppTraceStringResult(pszText, CurrentLogger(), ZI_TRACE_MSG_FAILURE, hResult);
    }
  } else if (ZiTraceEnabled(ZI_TRACE_FLAG_STEP)) {
    WppTraceStringResult(pszText, CurrentLogger(), ZI_TRACE_MSG_RESULT, hResult);
  }
}

void ZiTraceGuidStrings(BYTE byFlag, USHORT nMessage, const GUID& guidMessage, const wchar_t* pszFirst,
                        const wchar_t* pszSecond) {
  CLastErrorKeeper keep;
  // One snapshot supplies both sink and logger, so they belong to the same state.
  const TraceTarget target = TargetFor(byFlag);
  if (target.pSink == nullptr) {
    return;
  }
  const ZiTraceArg args[2] = {TextArg(pszFirst), TextArg(pszSecond)};
  // A null second text is left out altogether, whereas an empty one is sent as "<NULL>".
  Send(target, guidMessage, nMessage, {args, pszSecond != nullptr ? 2u : 1u});
}

void ZiFormatTraceLine(wchar_t (&szLine)[ZI_TRACE_LINE_CHARS], const wchar_t* pszFormat, ...) {
  // The array reference keeps its length, so sizeof covers the whole line and not just a pointer.
  std::memset(szLine, 0, sizeof(szLine));
  va_list args;
  va_start(args, pszFormat);
  std::vswprintf(szLine, ZI_TRACE_LINE_CHARS, pszFormat, args);
  va_end(args);
  szLine[ZI_TRACE_LINE_CHARS - 1] = L'\0';
}

void ZiTraceStep(const wchar_t* pszFunction, const wchar_t* pszStep) {
  CLastErrorKeeper keep;
  // Tested before formatting, so a disabled flag costs no line building.
  if (!ZiTraceEnabled(ZI_TRACE_FLAG_STEP)) {
    return;
  }
  wchar_t szLine[ZI_TRACE_LINE_CHARS];
  ZiFormatTraceLine(szLine, L"%ls - %ls", SubstituteText(pszFunction), SubstituteText(pszStep));
  TraceResult(ZI_ERR_OK, szLine);
}

void ZiTraceFailure(const char* pszSourceFile, int nLine, const wchar_t* pszFunction, const wchar_t* pszStep,
                    const wchar_t* pszReason, HRESULT hResult) {
  CLastErrorKeeper keep;
  // Picks the flag by the same sign test as TraceResult, so a line built here is not refused
  // there.
  if (!ZiTraceEnabled(hResult < 0 ? ZI_TRACE_FLAG_ERROR : ZI_TRACE_FLAG_STEP)) {
    return;
  }
  // Holds 63 characters of the file name; WidenFileName cuts longer ones.
  wchar_t szFile[64];
  WidenFileName(pszSourceFile, szFile, sizeof(szFile) / sizeof(szFile[0]));
  wchar_t szLine[ZI_TRACE_LINE_CHARS];
  ZiFormatTraceLine(szLine, L"[%ls(%d):] %ls - %ls [Reason:%ls]", szFile, nLine, SubstituteText(pszFunction),
                    SubstituteText(pszStep), SubstituteText(pszReason));
  TraceResult(hResult, szLine);
}

void ZiTraceNote(const wchar_t* pszFunction, const wchar_t* pszNote) {
  CLastErrorKeeper keep;
  if (!ZiTraceEnabled(ZI_TRACE_FLAG_STEP)) {
    return;
  }
  wchar_t szLine[ZI_TRACE_LINE_CHARS];
  ZiFormatTraceLine(szLine, L"[%ls] %ls", SubstituteText(pszFunction), SubstituteText(pszNote));
  // A success code sends notes down the step branch, matching the flag tested above.
  TraceResult(ZI_ERR_OK, szLine);
}
