// Device-library tracing: the scope object, the message senders and the line
// formats of the system's one trace provider. Senders do nothing until the
// hosting module registers the provider and a controller enables the flag.
#pragma once

#include <zimo/ZiDefs.h>
#include <zimo/winport.h>

#include <cstddef>
#include <span>

// Flag bits of the trace provider.
constexpr BYTE ZI_TRACE_FLAG_INFO = 0x02;
constexpr BYTE ZI_TRACE_FLAG_ERROR = 0x04;
constexpr BYTE ZI_TRACE_FLAG_STEP = 0x08;
constexpr BYTE ZI_TRACE_FLAG_SCOPE = 0x10;

// Message numbers within one message GUID.
constexpr USHORT ZI_TRACE_MSG_ENTRY = 10;
constexpr USHORT ZI_TRACE_MSG_EXIT = 11;
constexpr USHORT ZI_TRACE_MSG_INFO = 12;
constexpr USHORT ZI_TRACE_MSG_FAILURE = 13;
constexpr USHORT ZI_TRACE_MSG_RESULT = 14;

// TRACE_MESSAGE_SEQUENCE | TRACE_MESSAGE_GUID | TRACE_MESSAGE_TIMESTAMP | TRACE_MESSAGE_SYSTEMINFO
constexpr ULONG ZI_TRACE_MESSAGE_FLAGS = 0x2B;

// Lines are formatted into this many wide characters (the last one is NUL).
constexpr size_t ZI_TRACE_LINE_CHARS = 512;

// Control GUID of the trace provider shared by every deliverable.
extern const GUID ZI_TRACE_CONTROL_GUID;
// Message GUID shared by the scope and result senders.
extern const GUID ZI_TRACE_MSG_GUID_API;

// One argument of a trace message: a pointer and its byte length.
struct ZiTraceArg {
  const void* pvData;
  size_t cbData;
};

// Where trace messages go. The default sink hands them to the platform's event
// tracing; a test or a diagnostic tool may attach a sink of its own.
class ITraceSink {
 public:
  virtual ~ITraceSink() = default;
  virtual void SendMessage(TRACEHANDLE hLogger, ULONG ulFlags, const GUID& guidMessage, USHORT nMessage,
                           std::span<const ZiTraceArg> args) = 0;
};

// Registration record of the provider. Written only when the hosting module
// registers, unregisters or a controller changes the enable state.
struct ZiTraceControl {
  bool bRegistered = false;
  TRACEHANDLE hLogger = 0;
  BYTE byEnableFlags = 0;
  ITraceSink* pSink = nullptr;
};

// Registers the provider with the platform's event tracing (no-op natively).
HRESULT ZiTraceRegister();
void ZiTraceUnregister();
// Attaches a sink with the given flags enabled, replacing the platform sink
// until detached (pSink null restores the platform state).
void ZiTraceAttachSink(ITraceSink* pSink, BYTE byEnableFlags, TRACEHANDLE hLogger = 1);
bool ZiTraceEnabled(BYTE byFlag);

// Scope object: entry line on construction, exit line on destruction.
class TraceHelper {
 public:
  explicit TraceHelper(const wchar_t* pszFunction);
  virtual ~TraceHelper();
  TraceHelper(const TraceHelper&) = delete;
  TraceHelper& operator=(const TraceHelper&) = delete;

 private:
  const wchar_t* m_pszFunction;
};

// Senders: one trace message each. Text arguments go as wide strings with
// their byte length including the NUL; NULL goes as "NULL", empty as "<NULL>".
void WppTraceString(const wchar_t* pszText, TRACEHANDLE hLogger, USHORT nMessage, const GUID& guidMessage);
void WppTraceStringResult(const wchar_t* pszText, TRACEHANDLE hLogger, USHORT nMessage, HRESULT hResult);
void WppTraceTwoStrings(const wchar_t* pszText, TRACEHANDLE hLogger, USHORT nMessage, const GUID& guidMessage,
                        const wchar_t* pszSecond);
void WppTraceMessage(USHORT nMessage, const GUID& guidMessage, TRACEHANDLE hLogger);
void WppTraceDword(USHORT nMessage, TRACEHANDLE hLogger, DWORD dwValue);
void WppTraceInfo(const wchar_t* pszText);
void TraceResult(HRESULT hResult, const wchar_t* pszText);
// Sends a message under a flag with the given GUID and number, if enabled:
// the building block of the per-source-file messages (constructors, info).
void ZiTraceGuidStrings(BYTE byFlag, USHORT nMessage, const GUID& guidMessage, const wchar_t* pszFirst,
                        const wchar_t* pszSecond);

// The three line formats of the library, each ending in one TraceResult call.
// Passed step "%ls - %ls": TraceResult(0, line).
void ZiTraceStep(const wchar_t* pszFunction, const wchar_t* pszStep);
// Failed check or step "[%ls(%d):] %ls - %ls [Reason:%ls]": TraceResult(hr, line).
void ZiTraceFailure(const char* pszSourceFile, int nLine, const wchar_t* pszFunction, const wchar_t* pszStep,
                    const wchar_t* pszReason, HRESULT hResult);
// Note "[%ls] %ls": TraceResult(0, line).
void ZiTraceNote(const wchar_t* pszFunction, const wchar_t* pszNote);

// ------------------------------------------------ failure and step idiom
// Every source of the device library that traces failures names itself once,
// at file scope, with the source name its failure lines carry:
//
//   ZI_TRACE_SOURCE("DeviceOperator.cpp");
//
// and then writes each check and step in one of two forms:
//
//   ZI_FAIL(kFn, L"CHECK pbyData", L"NULL == pbyData", ZI_ERR_INVALID_PARAMETER);
//       traces "[DeviceOperator.cpp(<line>):] <fn> - <step> [Reason:<reason>]"
//       with the code and returns the code from the function;
//   ZI_STEP(kFn, L"SetSessionKey", SetSessionKey(FALSE));
//       folds the result (ZiFoldResult) and traces either outcome: the step
//       line "<fn> - <step>" when it passed, the failure line with reason
//       "ZI_ERR_OK != hResult" when it did not, then returns the folded code.
//
// ZI_CHECK_PTR(kFn, p) is ZI_FAIL for a required pointer ("CHECK p",
// "NULL == p", ZI_ERR_INVALID_PARAMETER). ZI_TRACE_FAIL traces the failure
// line only, for the few paths that go on or clean up before they return.
// Above the device library the provider's pair zimo::Fail / zimo::Pass
// (<zimo/CSPTrace.h>) takes this place.
#define ZI_TRACE_SOURCE(name)                        \
  namespace {                                        \
  [[maybe_unused]] constexpr char kZiTraceSource[] = name; \
  }                                                  \
  static_assert(true, "")

inline constexpr wchar_t ZI_REASON_STEP_FAILED[] = L"ZI_ERR_OK != hResult";

#define ZI_TRACE_FAIL(func, step, reason, hr) \
  ZiTraceFailure(kZiTraceSource, __LINE__, (func), (step), (reason), (hr))

#define ZI_FAIL(func, step, reason, hr)                                             \
  do {                                                                              \
    const HRESULT hrFail_ = (hr);                                                   \
    ZiTraceFailure(kZiTraceSource, __LINE__, (func), (step), (reason), hrFail_);    \
    return hrFail_;                                                                 \
  } while (0)

#define ZI_STEP(func, step, expr)                                                                     \
  do {                                                                                                \
    const HRESULT hrStep_ = ZiFoldResult(expr);                                                       \
    if (hrStep_ != ZI_ERR_OK) {                                                                       \
      ZiTraceFailure(kZiTraceSource, __LINE__, (func), (step), ZI_REASON_STEP_FAILED, hrStep_);       \
      return hrStep_;                                                                                 \
    }                                                                                                 \
    ZiTraceStep((func), (step));                                                                      \
  } while (0)

#define ZI_CHECK_PTR(func, p)                                                      \
  do {                                                                             \
    if ((p) == nullptr) {                                                          \
      ZI_FAIL((func), L"CHECK " #p, L"NULL == " #p, ZI_ERR_INVALID_PARAMETER);     \
    }                                                                              \
  } while (0)

// Formats one line into a zeroed buffer of ZI_TRACE_LINE_CHARS characters;
// shared with the provider trace back end.
void ZiFormatTraceLine(wchar_t (&szLine)[ZI_TRACE_LINE_CHARS], const wchar_t* pszFormat, ...);

// Keeps the thread's last-error value across a trace call.
class CLastErrorKeeper {
 public:
  CLastErrorKeeper();
  ~CLastErrorKeeper();
  CLastErrorKeeper(const CLastErrorKeeper&) = delete;
  CLastErrorKeeper& operator=(const CLastErrorKeeper&) = delete;

 private:
  DWORD m_dwLastError;
};

#ifdef _WIN32
// Event-log file of the process: "<exe dir>LogEvent-<exe>-YYYYMMDD-<pid>.log".
HRESULT OpenLogEventFile();
void CloseLogEventFile();
// Dumps bytes to "<module dir>\YYYYMMDD_hhmmssmmm_<name>_{GUID}".
HRESULT DumpBufferToFile(HMODULE hModule, const BYTE* pbyData, LPCWSTR pszName, DWORD nLength);
#endif
