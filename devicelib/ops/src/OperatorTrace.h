// Failure tracing of the operator and key-object sources: every failed check
// or step writes the library's failure line under the source name its
// readers know (one name per class family, whichever .cpp holds the code)
// and returns the code from the function.
#pragma once

#include <zimo/ZiDefs.h>
#include <zimo/ZiTrace.h>

#define ZI_OP_FAIL_FROM(source, func, step, reason, hr)                  \
  do {                                                                   \
    const HRESULT hrFail_ = (hr);                                        \
    ZiTraceFailure((source), __LINE__, (func), (step), (reason), hrFail_); \
    return hrFail_;                                                      \
  } while (0)

// A required pointer argument: 0x80070101 with "CHECK p" / "NULL == p".
#define ZI_OP_CHECK_PTR_FROM(source, func, p)                                             \
  do {                                                                                    \
    if ((p) == nullptr) {                                                                 \
      ZI_OP_FAIL_FROM(source, func, L"CHECK " #p, L"NULL == " #p, ZI_ERR_INVALID_PARAMETER); \
    }                                                                                     \
  } while (0)

#define DO_FAIL(func, step, reason, hr) ZI_OP_FAIL_FROM("DeviceOperator.cpp", func, step, reason, hr)
#define DO_CHECK_PTR(func, p) ZI_OP_CHECK_PTR_FROM("DeviceOperator.cpp", func, p)
// A failed step whose result came from a callee: folded, traced, returned.
#define DO_FAIL_STEP(func, step, hr) DO_FAIL(func, step, L"ZI_ERR_OK != hResult", ZiFoldResult(hr))

// Traces the result of a token-log write. The log is a record of what
// happened, not part of it: its result never becomes the operation's.
inline void ZiTraceLogResult(const wchar_t* pszFunction, HRESULT hLog) {
  wchar_t szLine[ZI_TRACE_LINE_CHARS];
  ZiFormatTraceLine(szLine, L"RecordZimoLog [HRESULT:0x%x]", static_cast<unsigned>(hLog));
  ZiTraceNote(pszFunction, szLine);
}
