// Trace back end of the provider and of the modules built from its sources
// (manager, PIN-change library, installer plug-in): a scope object that marks
// entry and exit of a function, a printf-style line writer and a hex dump.
//
// The lines go out through the device library's tracer (zimo/ZiTrace.h): the
// same provider registration, the same enable flags and the same sink, so one
// trace session sees the device library and the provider interleaved in
// order. Nothing here allocates from the heap; every line is built on the
// caller's stack, and nothing is formatted at all while the line's flag is off.
//
// Never pass a PIN, a key, a plaintext or random bytes to any of these
// writers: trace lengths and outcomes instead.
#pragma once

#include <zimo/ZiTrace.h>

#include <cstddef>

// Message GUID of the provider, the manager and the PIN-change library.
extern const GUID CSP_TRACE_MSG_GUID;
// Message GUID of the same messages when sent by the installer plug-in.
extern const GUID CSP_TRACE_MSG_GUID_INSTALLER;

// Selects the message GUID of this module's lines; the entry code of the
// installer plug-in calls it with CSP_TRACE_MSG_GUID_INSTALLER when it
// registers the provider. The GUID must have static storage duration.
void CSPTraceUseMessageGuid(const GUID& guidMessage);

// Trace levels: 1 for entry, exit and progress lines, 3 for failures.
constexpr int CSP_TRACE_LEVEL_INFO = 1;
constexpr int CSP_TRACE_LEVEL_WARNING = 2;
constexpr int CSP_TRACE_LEVEL_ERROR = 3;

// Enable flag and message number of each level (any level other than 1, 2
// and 3 goes as the "other" one), and of the two hex-dump lines.
constexpr BYTE CSP_TRACE_FLAG_LEVEL1 = 0x08;
constexpr BYTE CSP_TRACE_FLAG_LEVEL2 = 0x04;
constexpr BYTE CSP_TRACE_FLAG_LEVEL3 = 0x02;
constexpr BYTE CSP_TRACE_FLAG_OTHER = 0x10;
constexpr BYTE CSP_TRACE_FLAG_HEXDUMP = 0x08;
constexpr USHORT CSP_TRACE_MSG_LEVEL1 = 10;
constexpr USHORT CSP_TRACE_MSG_LEVEL2 = 11;
constexpr USHORT CSP_TRACE_MSG_LEVEL3 = 12;
constexpr USHORT CSP_TRACE_MSG_OTHER = 13;
constexpr USHORT CSP_TRACE_MSG_HEXDUMP_HEADER = 14;
constexpr USHORT CSP_TRACE_MSG_HEXDUMP_DATA = 15;

// A formatted line holds at most this many characters; longer output is cut
// there and the cut line is still sent.
constexpr size_t CSP_TRACE_MAX_LINE_CHARS = 1021;

// Formats one line and sends it under the level's flag and message number.
// Wide strings may be written "%ws" or "%ls"; narrow strings "%hs" (they are
// read in the C library's multibyte encoding, so convert UTF-8 text with
// CTraceUtf8 and print it with "%ws"). A null format sends nothing.
// Keeps the thread's last-error value (and errno), so a caller may trace
// between a failing call and reading its error.
void TracePrintf(int nLevel, const wchar_t* pszFormat, ...);

// Sends a header line "[pid:tid:U] Buffer start: 0x<address> (0x<length>)"
// and the bytes, 16 to a line: address, hex fields, printable characters.
// Lines go under flag 0x08 as messages 14 (header) and 15 (data). A null
// buffer sends the header only. Keeps the last-error value like TracePrintf.
void TraceHexDump(const void* pvData, size_t cbData);

// Scope object: "[pid:tid:U] >>> name" on construction, "[pid:tid:U] <<< name"
// on destruction, both at level 1, so early returns are traced as well. The
// name must outlive the scope (a string literal). The thread's last-error
// value is the same after either line as before it.
class CSPTraceHelper {
 public:
  explicit CSPTraceHelper(const wchar_t* pszFunction);
  virtual ~CSPTraceHelper();
  CSPTraceHelper(const CSPTraceHelper&) = delete;
  CSPTraceHelper& operator=(const CSPTraceHelper&) = delete;

 private:
  const wchar_t* m_pszFunction;
};

// The ids that start every line: "[%d:%d:U]".
int CSPTraceProcessId();
int CSPTraceThreadId();

// "[pid:tid:U] [function] <step> SUCCESS" at level 1.
void CSPTraceStep(const wchar_t* pszFunction, const wchar_t* pszStep);
// "[pid:tid:U] [function] <step> FAILURE (0x%08x)" at level 3.
void CSPTraceFailure(const wchar_t* pszFunction, const wchar_t* pszStep, HRESULT hResult);

// The failure/step idiom of every layer above the device library (the
// provider, its dialogs, the PKCS#11 module): a failed step is traced and its
// result returned in one line, a passed step is traced.
//   if (pbData == nullptr) return zimo::Fail(kFn, L"Check pbData", E_INVALIDARG);
//   zimo::Pass(kFn, L"Open container");
namespace zimo {
inline HRESULT Fail(const wchar_t* pszFunction, const wchar_t* pszStep, HRESULT hResult) {
  CSPTraceFailure(pszFunction, pszStep, hResult);
  return hResult;
}
inline void Pass(const wchar_t* pszFunction, const wchar_t* pszStep) { CSPTraceStep(pszFunction, pszStep); }
}  // namespace zimo

// Progress line "[pid:tid:U] [function] " followed by the caller's own text;
// fmt must be a wide string literal.
#define CSP_TRACE_LINE(level, function, fmt, ...)                                                      \
  TracePrintf((level), L"[%d:%d:U] [%ws] " fmt, CSPTraceProcessId(), CSPTraceThreadId(), (function) \
                  __VA_OPT__(, ) __VA_ARGS__)

// UTF-8 text made printable with "%ws": converted on the stack, invalid
// sequences shown as U+FFFD, long text cut at a character boundary. Use it
// for every UTF-8 string (reader names, container names, serial numbers)
// that goes into a trace line; a UTF-8 string handed to "%ws" directly is
// read as wide characters past its end.
class CTraceUtf8 {
 public:
  static constexpr size_t kMaxChars = 511;

  explicit CTraceUtf8(const char* pszUtf8);
  CTraceUtf8(const char* pchUtf8, size_t cchUtf8);
  CTraceUtf8(const CTraceUtf8&) = delete;
  CTraceUtf8& operator=(const CTraceUtf8&) = delete;

  const wchar_t* c_str() const { return m_sz; }
  operator const wchar_t*() const { return m_sz; }

 private:
  void Convert(const char* pchUtf8, size_t cchUtf8);

  wchar_t m_sz[kMaxChars + 1];
};
