// What the operator and key-object sources share in their traces. Their
// failure lines carry the source name the trace readers know (one name per
// class family, whichever .cpp holds the code): each .cpp names it with
// ZI_TRACE_SOURCE.
#pragma once

#include <zimo/ZiDefs.h>
#include <zimo/ZiTrace.h>

// Traces the result of a token-log write. The log is a record of what
// happened, not part of it: its result never becomes the operation's.
inline void ZiTraceLogResult(const wchar_t* pszFunction, HRESULT hLog) {
  wchar_t szLine[ZI_TRACE_LINE_CHARS];
  ZiFormatTraceLine(szLine, L"RecordZimoLog [HRESULT:0x%x]", static_cast<unsigned>(hLog));
  ZiTraceNote(pszFunction, szLine);
}
