#include <zimo/CSPTrace.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <cwchar>

#ifndef _WIN32
#include <sys/syscall.h>
#include <unistd.h>
#endif

// {7DE233D3-CCC3-2B71-D982-7E5F974BED7E}
const GUID CSP_TRACE_MSG_GUID = {0x7DE233D3, 0xCCC3, 0x2B71, {0xD9, 0x82, 0x7E, 0x5F, 0x97, 0x4B, 0xED, 0x7E}};
// {F3DAC601-E53C-FD50-26D7-0A3A34F4676B}
const GUID CSP_TRACE_MSG_GUID_INSTALLER = {
    0xF3DAC601, 0xE53C, 0xFD50, {0x26, 0xD7, 0x0A, 0x3A, 0x34, 0xF4, 0x67, 0x6B}};

namespace {

std::atomic<const GUID*> g_pMessageGuid{&CSP_TRACE_MSG_GUID};

// Formatting buffers. The line buffer leaves room past the cut so a C library
// that writes the whole count without a terminator still ends in zeros.
constexpr size_t kLineBufferChars = 1024;
constexpr size_t kLineFormatChars = CSP_TRACE_MAX_LINE_CHARS + 1;
constexpr size_t kHexLineBufferChars = 126;
constexpr size_t kHexDataBufferChars = 128;
constexpr size_t kBytesPerLine = 16;

// Every writer leaves both the thread's last-error value and errno as it
// found them: the C library's formatting sets errno on a cut line, and the
// platform's trace call may touch the last error.
class CTraceErrorKeeper {
 public:
  CTraceErrorKeeper() : m_nErrno(errno) {}
  ~CTraceErrorKeeper() { errno = m_nErrno; }
  CTraceErrorKeeper(const CTraceErrorKeeper&) = delete;
  CTraceErrorKeeper& operator=(const CTraceErrorKeeper&) = delete;

 private:
  CLastErrorKeeper m_lastError;
  int m_nErrno;
};

struct STraceLevel {
  BYTE byFlag;
  USHORT nMessage;
};

STraceLevel LevelOf(int nLevel) {
  switch (nLevel) {
    case 1:
      return {CSP_TRACE_FLAG_LEVEL1, CSP_TRACE_MSG_LEVEL1};
    case 2:
      return {CSP_TRACE_FLAG_LEVEL2, CSP_TRACE_MSG_LEVEL2};
    case 3:
      return {CSP_TRACE_FLAG_LEVEL3, CSP_TRACE_MSG_LEVEL3};
    default:
      return {CSP_TRACE_FLAG_OTHER, CSP_TRACE_MSG_OTHER};
  }
}

void SendLine(BYTE byFlag, USHORT nMessage, const wchar_t* pszLine) {
  ZiTraceGuidStrings(byFlag, nMessage, *g_pMessageGuid.load(std::memory_order_acquire), pszLine, nullptr);
}

bool IsFlagChar(wchar_t ch) {
  return ch == L'-' || ch == L'+' || ch == L' ' || ch == L'#' || ch == L'.' || ch == L'*' ||
         (ch >= L'0' && ch <= L'9');
}

// True when the format spells a wide string or character "%ws" / "%wc", the
// platform's own spelling that not every C library reads.
bool NeedsNormalising(const wchar_t* pszFormat) {
  for (const wchar_t* p = pszFormat; *p != L'\0'; ++p) {
    if (*p == L'%' && p[1] != L'\0') {
      ++p;
      while (IsFlagChar(*p)) {
        ++p;
      }
      if (*p == L'w') {
        return true;
      }
      if (*p == L'\0') {
        break;
      }
    }
  }
  return false;
}

// Rewrites the "w" size prefix of "%ws", "%wc" as "l", which every C library
// reads the same way. A format too long for the buffer is cut before the
// conversion it would split (never inside one), so the call stays defined.
void NormaliseFormat(const wchar_t* pszFormat, wchar_t* pszOut, size_t cchOut) {
  size_t nOut = 0;
  size_t nSafe = 0;  // end of the last complete literal run or conversion
  const wchar_t* p = pszFormat;
  while (*p != L'\0' && nOut + 1 < cchOut) {
    if (*p != L'%') {
      pszOut[nOut++] = *p++;
      nSafe = nOut;
      continue;
    }
    pszOut[nOut++] = *p++;
    while (IsFlagChar(*p) && nOut + 1 < cchOut) {
      pszOut[nOut++] = *p++;
    }
    if (*p == L'w' && (p[1] == L's' || p[1] == L'S' || p[1] == L'c' || p[1] == L'C')) {
      ++p;
      if (nOut + 1 < cchOut) {
        pszOut[nOut++] = L'l';
      }
    }
    // Remaining length prefixes and the conversion character itself.
    while ((*p == L'h' || *p == L'l' || *p == L'I' || *p == L'L' || *p == L'z' || *p == L'j' || *p == L't' ||
            (*p >= L'0' && *p <= L'9')) &&
           nOut + 1 < cchOut) {
      pszOut[nOut++] = *p++;
    }
    if (*p != L'\0' && nOut + 1 < cchOut) {
      pszOut[nOut++] = *p++;
      nSafe = nOut;
    }
  }
  if (*p != L'\0') {
    nOut = nSafe;  // cut: drop a conversion that may be incomplete
  }
  pszOut[nOut] = L'\0';
}

// Formats into a zeroed buffer, at most CSP_TRACE_MAX_LINE_CHARS characters.
void FormatLineV(wchar_t (&szLine)[kLineBufferChars], const wchar_t* pszFormat, va_list args) {
  std::memset(szLine, 0, sizeof(szLine));
  wchar_t szFormat[kLineBufferChars];
  const wchar_t* pszUse = pszFormat;
  if (NeedsNormalising(pszFormat)) {
    NormaliseFormat(pszFormat, szFormat, kLineBufferChars);
    pszUse = szFormat;
  }
  std::vswprintf(szLine, kLineFormatChars, pszUse, args);
  // A cut line is still sent: some C libraries report the cut as a failure
  // but keep what they wrote, and some write the whole count unterminated.
  szLine[CSP_TRACE_MAX_LINE_CHARS] = L'\0';
}

// Small fixed-shape pieces of the hex dump are put together by hand: the
// address width must not depend on how a C library prints "%p".
template <size_t N>
class CLineBuilder {
 public:
  CLineBuilder() { std::memset(m_sz, 0, sizeof(m_sz)); }

  void Append(const wchar_t* psz) {
    while (*psz != L'\0') {
      Put(*psz++);
    }
  }
  void Put(wchar_t ch) {
    if (m_n + 1 < N) {
      m_sz[m_n++] = ch;
    }
  }
  void Hex(std::uint64_t qwValue, int nDigits) {
    static constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
    for (int i = nDigits - 1; i >= 0; --i) {
      Put(kDigits[(qwValue >> (4 * i)) & 0xF]);
    }
  }
  void LowerHexByte(BYTE by) {
    static constexpr wchar_t kDigits[] = L"0123456789abcdef";
    Put(kDigits[by >> 4]);
    Put(kDigits[by & 0xF]);
  }
  void Decimal(int n) {
    wchar_t szDigits[16];
    int nDigits = 0;
    // Negative ids print as "%d" does.
    std::uint32_t u = n < 0 ? 0u - static_cast<std::uint32_t>(n) : static_cast<std::uint32_t>(n);
    do {
      szDigits[nDigits++] = static_cast<wchar_t>(L'0' + u % 10);
      u /= 10;
    } while (u != 0);
    if (n < 0) {
      Put(L'-');
    }
    while (nDigits > 0) {
      Put(szDigits[--nDigits]);
    }
  }
  void Address(const void* pv) {
    Append(L"0x");
    Hex(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(pv)), static_cast<int>(2 * sizeof(void*)));
  }
  void Prefix() {
    Put(L'[');
    Decimal(CSPTraceProcessId());
    Put(L':');
    Decimal(CSPTraceThreadId());
    Append(L":U] ");
  }

  const wchar_t* Text() const { return m_sz; }

 private:
  wchar_t m_sz[N];
  size_t m_n = 0;
};

void HexLengthTo(CLineBuilder<kHexLineBufferChars>& line, size_t cb) {
  int nDigits = 1;
  while (nDigits < 16 && (static_cast<std::uint64_t>(cb) >> (4 * nDigits)) != 0) {
    ++nDigits;
  }
  line.Hex(cb, nDigits);
}

// Appends one decoded code point in the platform's wide encoding; false when
// it does not fit (a pair is never split).
bool PutCodePoint(wchar_t* psz, size_t& n, size_t cchMax, std::uint32_t cp) {
  if constexpr (sizeof(wchar_t) == 2) {
    if (cp >= 0x10000) {
      if (n + 2 > cchMax) {
        return false;
      }
      cp -= 0x10000;
      psz[n++] = static_cast<wchar_t>(0xD800 + (cp >> 10));
      psz[n++] = static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
      return true;
    }
  }
  if (n + 1 > cchMax) {
    return false;
  }
  psz[n++] = static_cast<wchar_t>(cp);
  return true;
}

}  // namespace

void CSPTraceUseMessageGuid(const GUID& guidMessage) { g_pMessageGuid.store(&guidMessage, std::memory_order_release); }

int CSPTraceProcessId() {
#ifdef _WIN32
  return static_cast<int>(GetCurrentProcessId());
#else
  return static_cast<int>(getpid());
#endif
}

int CSPTraceThreadId() {
#ifdef _WIN32
  return static_cast<int>(GetCurrentThreadId());
#else
  return static_cast<int>(syscall(SYS_gettid));
#endif
}

void TracePrintf(int nLevel, const wchar_t* pszFormat, ...) {
  CTraceErrorKeeper keep;
  if (pszFormat == nullptr) {
    return;
  }
  const STraceLevel level = LevelOf(nLevel);
  if (!ZiTraceEnabled(level.byFlag)) {
    return;
  }
  wchar_t szLine[kLineBufferChars];
  va_list args;
  va_start(args, pszFormat);
  FormatLineV(szLine, pszFormat, args);
  va_end(args);
  SendLine(level.byFlag, level.nMessage, szLine);
}

void TraceHexDump(const void* pvData, size_t cbData) {
  CTraceErrorKeeper keep;
  if (!ZiTraceEnabled(CSP_TRACE_FLAG_HEXDUMP)) {
    return;
  }
  {
    CLineBuilder<kHexLineBufferChars> header;
    header.Prefix();
    header.Append(L"Buffer start: ");
    header.Address(pvData);
    header.Append(L" (0x");
    HexLengthTo(header, cbData);
    header.Put(L')');
    SendLine(CSP_TRACE_FLAG_HEXDUMP, CSP_TRACE_MSG_HEXDUMP_HEADER, header.Text());
  }
  if (pvData == nullptr) {
    return;
  }
  const auto* pby = static_cast<const BYTE*>(pvData);
  for (size_t nStart = 0; nStart < cbData; nStart += kBytesPerLine) {
    CLineBuilder<kHexDataBufferChars> data;
    data.Address(pby + nStart);
    data.Put(L' ');
    for (size_t i = nStart; i < nStart + kBytesPerLine; ++i) {
      if (i < cbData) {
        data.LowerHexByte(pby[i]);
        data.Put(L' ');
      } else {
        data.Append(L"   ");
      }
    }
    for (size_t i = nStart; i < nStart + kBytesPerLine; ++i) {
      if (i >= cbData) {
        data.Put(L' ');
      } else if (pby[i] >= 0x20 && pby[i] <= 0x7E) {
        data.Put(static_cast<wchar_t>(pby[i]));
      } else {
        data.Put(L'.');
      }
    }
    CLineBuilder<kHexLineBufferChars> line;
    line.Prefix();
    line.Append(data.Text());
    SendLine(CSP_TRACE_FLAG_HEXDUMP, CSP_TRACE_MSG_HEXDUMP_DATA, line.Text());
  }
}

CSPTraceHelper::CSPTraceHelper(const wchar_t* pszFunction) : m_pszFunction(pszFunction) {
  TracePrintf(CSP_TRACE_LEVEL_INFO, L"[%d:%d:U] >>> %ws", CSPTraceProcessId(), CSPTraceThreadId(),
              m_pszFunction != nullptr ? m_pszFunction : L"(null)");
}

CSPTraceHelper::~CSPTraceHelper() {
  TracePrintf(CSP_TRACE_LEVEL_INFO, L"[%d:%d:U] <<< %ws", CSPTraceProcessId(), CSPTraceThreadId(),
              m_pszFunction != nullptr ? m_pszFunction : L"(null)");
}

void CSPTraceStep(const wchar_t* pszFunction, const wchar_t* pszStep) {
  TracePrintf(CSP_TRACE_LEVEL_INFO, L"[%d:%d:U] [%ws] <%ws> SUCCESS", CSPTraceProcessId(), CSPTraceThreadId(),
              pszFunction != nullptr ? pszFunction : L"(null)", pszStep != nullptr ? pszStep : L"(null)");
}

void CSPTraceFailure(const wchar_t* pszFunction, const wchar_t* pszStep, HRESULT hResult) {
  TracePrintf(CSP_TRACE_LEVEL_ERROR, L"[%d:%d:U] [%ws] <%ws> FAILURE (0x%08x)", CSPTraceProcessId(),
              CSPTraceThreadId(), pszFunction != nullptr ? pszFunction : L"(null)",
              pszStep != nullptr ? pszStep : L"(null)", static_cast<unsigned int>(hResult));
}

CTraceUtf8::CTraceUtf8(const char* pszUtf8) {
  if (pszUtf8 == nullptr) {
    std::memcpy(m_sz, L"(null)", sizeof(L"(null)"));
    return;
  }
  Convert(pszUtf8, std::strlen(pszUtf8));
}

CTraceUtf8::CTraceUtf8(const char* pchUtf8, size_t cchUtf8) {
  if (pchUtf8 == nullptr) {
    std::memcpy(m_sz, L"(null)", sizeof(L"(null)"));
    return;
  }
  Convert(pchUtf8, cchUtf8);
}

void CTraceUtf8::Convert(const char* pchUtf8, size_t cchUtf8) {
  constexpr std::uint32_t kReplacement = 0xFFFD;
  const auto* p = reinterpret_cast<const unsigned char*>(pchUtf8);
  size_t n = 0;
  size_t i = 0;
  while (i < cchUtf8) {
    const unsigned char lead = p[i];
    std::uint32_t cp = kReplacement;
    size_t nLen = 1;
    size_t nTrail = 0;
    std::uint32_t cpMin = 0;
    if (lead < 0x80) {
      cp = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      nTrail = 1;
      cp = lead & 0x1F;
      cpMin = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      nTrail = 2;
      cp = lead & 0x0F;
      cpMin = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      nTrail = 3;
      cp = lead & 0x07;
      cpMin = 0x10000;
    }
    if (nTrail != 0) {
      size_t k = 1;
      for (; k <= nTrail && i + k < cchUtf8 && (p[i + k] & 0xC0) == 0x80; ++k) {
        cp = (cp << 6) | (p[i + k] & 0x3F);
      }
      if (k <= nTrail || cp < cpMin || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        // Overlong forms, surrogates and cut sequences: one replacement for
        // the lead byte, then go on with the next byte.
        cp = kReplacement;
        nLen = 1;
      } else {
        nLen = nTrail + 1;
      }
    }
    if (cp == 0) {
      break;  // an embedded NUL ends the text as the line would
    }
    if (!PutCodePoint(m_sz, n, kMaxChars, cp)) {
      break;
    }
    i += nLen;
  }
  m_sz[n] = L'\0';
}
