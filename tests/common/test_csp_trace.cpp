// The provider's trace back end: line formats, levels and flags, the cut of
// long lines, the hex dump layout, the last-error value, and the one tracer
// it shares with the device library.
#include <zimo/CSPTrace.h>
#include <zimo/test/TraceCapture.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace {

using zimo::test::CTraceCapture;
using zimo::test::TraceRecord;

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

int PlatformProcessId() {
#ifdef _WIN32
  return static_cast<int>(GetCurrentProcessId());
#else
  return static_cast<int>(getpid());
#endif
}

// Asks the kernel for the id through syscall, because pthread_self gives a library handle and not
// the number that the trace lines print. On the main thread of a Linux process this equals
// getpid().
int PlatformThreadId() {
#ifdef _WIN32
  return static_cast<int>(GetCurrentThreadId());
#else
  return static_cast<int>(syscall(SYS_gettid));
#endif
}

// The ids are read at the time of the call, so this must run on the thread that wrote the line
// under test. Process 1200 and thread 1204 give "[1200:1204:U] " with its trailing space.
std::wstring Prefix() {
  return L"[" + std::to_wstring(PlatformProcessId()) + L":" + std::to_wstring(PlatformThreadId()) + L":U] ";
}

// The last-error value of the thread (errno natively, where the C library's
// formatting is what could change it).
void SetError(DWORD dw) {
#ifdef _WIN32
  SetLastError(dw);
#else
  errno = static_cast<int>(dw);
#endif
}
DWORD GetError() {
#ifdef _WIN32
  return GetLastError();
#else
  return static_cast<DWORD>(errno);
#endif
}

// Checks the common shape of every message of the back end and returns its text.
std::wstring LineOf(const TraceRecord& r) {
  // The EXPECT_ macros are used because the ASSERT_ ones work in void functions only; a wrong
  // record is reported here and the caller still gets the text to compare.
  EXPECT_TRUE(SameGuid(r.guid, CSP_TRACE_MSG_GUID));
  EXPECT_EQ(r.ulFlags, 0x2Bu);
  EXPECT_EQ(r.args.size(), 1u);
  const std::wstring text = r.Text(0);
  // One string argument, its byte length counting the terminating zero.
  EXPECT_EQ(r.args.at(0).size(), (text.size() + 1) * sizeof(wchar_t));
  return text;
}

// Takes one hex digit per step from the highest down and so keeps leading zeros: Hex(0x2A, 4)
// shifts by 12, 8, 4 and 0 and gives "002A". Bits above nDigits digits are dropped.
std::wstring Hex(std::uint64_t v, int nDigits) {
  std::wstring s;
  for (int i = nDigits - 1; i >= 0; --i) s += L"0123456789ABCDEF"[(v >> (4 * i)) & 0xF];
  return s;
}

std::wstring Address(const void* pv) {
  return L"0x" + Hex(reinterpret_cast<std::uintptr_t>(pv), static_cast<int>(2 * sizeof(void*)));
}

// The expected data lines of a dump, built the plain way.
std::vector<std::wstring> ExpectedDataLines(const BYTE* pby, size_t cb) {
  std::vector<std::wstring> lines;
  for (size_t start = 0; start < cb; start += 16) {
    std::wstring fields;
    std::wstring chars;
    for (size_t i = start; i < start + 16; ++i) {
      if (i < cb) {
        wchar_t sz[8];
        std::swprintf(sz, 8, L"%02x ", static_cast<unsigned>(pby[i]));
        fields += sz;
        chars += (pby[i] >= 0x20 && pby[i] <= 0x7E) ? static_cast<wchar_t>(pby[i]) : L'.';
      } else {
        // A missing byte takes the same three columns as a printed one, and one column in the text
        // part, so the characters start at the same place on a short line.
        fields += L"   ";
        chars += L' ';
      }
    }
    lines.push_back(Prefix() + Address(pby + start) + L" " + fields + chars);
  }
  return lines;
}

// ---------------------------------------------------------------------------
// Scope object

void TracedWithEarlyReturn(bool bLeaveEarly, int& nSteps) {
  // The entry line is written here and the exit line by the destructor, which runs on the early
  // return as well as at the end of the function.
  CSPTraceHelper trace(L"CDeviceDetect::AddDeviceDetect");
  if (bLeaveEarly) return;
  ++nSteps;
}

TEST(CspTraceScope, EntryAndExitLinesEvenOnEarlyReturn) {
  for (const bool bEarly : {false, true}) {
    CTraceCapture capture;
    int nSteps = 0;
    TracedWithEarlyReturn(bEarly, nSteps);
    EXPECT_EQ(nSteps, bEarly ? 0 : 1);
    const auto records = capture.Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(LineOf(records[0]), Prefix() + L">>> CDeviceDetect::AddDeviceDetect");
    EXPECT_EQ(LineOf(records[1]), Prefix() + L"<<< CDeviceDetect::AddDeviceDetect");
    EXPECT_EQ(records[0].nMessage, 10);
    EXPECT_EQ(records[1].nMessage, 10);
  }
}

TEST(CspTraceScope, LinesCarryTheWritingThreadsId) {
  CTraceCapture capture;
  std::wstring prefix;
  std::thread worker([&] {
    // Taken inside the worker, as Prefix() uses the id of the thread that calls it.
    prefix = Prefix();
    CSPTraceHelper trace(L"Worker");
  });
  worker.join();
  const auto records = capture.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].Text(0), prefix + L">>> Worker");
  EXPECT_NE(prefix, Prefix());
}

TEST(CspTraceScope, ProcessAndThreadIdsAreThePlatformOnes) {
  EXPECT_EQ(CSPTraceProcessId(), PlatformProcessId());
  EXPECT_EQ(CSPTraceThreadId(), PlatformThreadId());
}

// ---------------------------------------------------------------------------
// Line formats of the progress writers

TEST(CspTraceLines, StepFailureAndProgressFormats) {
  CTraceCapture capture;
  CSPTraceStep(L"CKeyContainer::Open", L"CryptProtectData");
  // SUCCESS lines go out as message 10 and FAILURE lines as 12, the numbers of levels 1 and 3. The
  // cast is needed because 0x80090005 is above the largest positive HRESULT.
  CSPTraceFailure(L"CKeyContainer::Open", L"Check parameter", static_cast<HRESULT>(0x80090005u));
  CSP_TRACE_LINE(1, L"CBuffer::Grow", L"Allocated buffer: %p (%d * %d)", static_cast<void*>(nullptr), 4, 8);
  CSP_TRACE_LINE(1, L"CBuffer::Free", L"Done");
  const auto records = capture.Records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(LineOf(records[0]), Prefix() + L"[CKeyContainer::Open] <CryptProtectData> SUCCESS");
  EXPECT_EQ(records[0].nMessage, 10);
  EXPECT_EQ(LineOf(records[1]), Prefix() + L"[CKeyContainer::Open] <Check parameter> FAILURE (0x80090005)");
  EXPECT_EQ(records[1].nMessage, 12);
  // The text of %p for a null pointer differs between C libraries, so only the parts before and
  // after it are checked. rfind with position 0 can match only at the start, which makes it a
  // prefix test.
  EXPECT_EQ(LineOf(records[2]).rfind(Prefix() + L"[CBuffer::Grow] Allocated buffer: ", 0), 0u);
  EXPECT_NE(records[2].Text(0).find(L" (4 * 8)"), std::wstring::npos);
  EXPECT_EQ(LineOf(records[3]), Prefix() + L"[CBuffer::Free] Done");
}

TEST(CspTraceLines, WideStringSpellingsAreReadAlike) {
  CTraceCapture capture;
  // %ws is the Microsoft spelling and %ls the standard one; both must take a wide string. Widths
  // must survive as well: %5ws pads "ef" on the left to five columns and %-4ws pads "g" on the
  // right to four.
  TracePrintf(1, L"%ws|%ls|%5ws|%-4ws|%wc|%hs|%d%%|%08x", L"ab", L"cd", L"ef", L"g", static_cast<wint_t>(L'h'), "ij",
              42, 0xBEEFu);
  const auto records = capture.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(LineOf(records[0]), L"ab|cd|   ef|g   |h|ij|42%|0000beef");
}

TEST(CspTraceLines, Utf8TextIsConvertedBeforePrinting) {
  struct Case {
    const char* pszUtf8;
    std::wstring expected;
  };
  const std::wstring kBad(1, static_cast<wchar_t>(0xFFFD));
  const Case cases[] = {
      {"Reader 0", L"Reader 0"},
      {"Zh\xC5\x8Dng \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80", L"Zh\u014Dng \u4E2D\u6587 \U0001F600"},
      {"a\xC3", L"a" + kBad},                                  // cut sequence
      {"\xC0\xAF", kBad + kBad},                               // overlong
      {"\xED\xA0\x80x", kBad + kBad + kBad + L"x"},            // surrogate
      {"\xF4\x90\x80\x80", kBad + kBad + kBad + kBad},         // past U+10FFFF
      {"\xFF\x41", kBad + L"A"},
      {"", L""},
      {nullptr, L"(null)"},
  };
  // In these rows each bad byte becomes one U+FFFD and reading goes on with the next byte: ED A0
  // 80 gives three, and the 0x41 after 0xFF still comes out as A. A null pointer gives the text
  // "(null)".
  for (const Case& c : cases) {
    CTraceUtf8 text(c.pszUtf8);
    EXPECT_EQ(std::wstring(text.c_str()), c.expected) << (c.pszUtf8 ? c.pszUtf8 : "(null)");
  }

  // A counted string stops at its count.
  EXPECT_EQ(std::wstring(CTraceUtf8("abcdef", 3).c_str()), L"abc");

  // Long text is cut, and never inside a character.
  std::string sLong(CTraceUtf8::kMaxChars - 1, 'a');
  // With kMaxChars - 1 letters before it, the four-byte character meets one free place: enough for
  // one 32-bit wchar_t, too little for the two halves of a UTF-16 pair.
  sLong += "\xF0\x9F\x98\x80tail";
  const std::wstring wLong = CTraceUtf8(sLong.c_str()).c_str();
  EXPECT_EQ(wLong.substr(0, CTraceUtf8::kMaxChars - 1), std::wstring(CTraceUtf8::kMaxChars - 1, L'a'));
  if (sizeof(wchar_t) == 2) {
    EXPECT_EQ(wLong.size(), CTraceUtf8::kMaxChars - 1);  // the pair would not fit
  } else {
    EXPECT_EQ(wLong.size(), CTraceUtf8::kMaxChars);
  }

  CTraceCapture capture;
  TracePrintf(1, L"[%d:%d:U] [%ws] Container: %ws", CSPTraceProcessId(), CSPTraceThreadId(), L"CKeyContainer::Open",
              CTraceUtf8("Schl\xC3\xBCssel").c_str());
  ASSERT_EQ(capture.Records().size(), 1u);
  EXPECT_EQ(LineOf(capture.Records()[0]), Prefix() + L"[CKeyContainer::Open] Container: Schl\u00FCssel");
}

// ---------------------------------------------------------------------------
// Levels, flags and message numbers

TEST(CspTraceLevels, EachLevelNeedsItsFlagAndHasItsNumber) {
  struct Case {
    int nLevel;
    BYTE byFlag;
    USHORT nMessage;
  };
  // Levels 1, 2 and 3 have a flag and a message number each; the other levels tried, 0, 4 and -1,
  // share flag 0x10 and number 13.
  const Case cases[] = {{1, 0x08, 10}, {2, 0x04, 11}, {3, 0x02, 12}, {0, 0x10, 13}, {4, 0x10, 13}, {-1, 0x10, 13}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nLevel);
    {
      CTraceCapture capture(c.byFlag);
      TracePrintf(c.nLevel, L"level %d", c.nLevel);
      const auto records = capture.Records();
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].nMessage, c.nMessage);
      EXPECT_EQ(LineOf(records[0]), L"level " + std::to_wstring(c.nLevel));
    }
    {
      // Every flag but the level's own: 0x08 gives 0xF7. The cast is there because ~ works on an
      // int.
      CTraceCapture capture(static_cast<BYTE>(0xFF & ~c.byFlag));
      TracePrintf(c.nLevel, L"level %d", c.nLevel);
      EXPECT_TRUE(capture.Records().empty());
    }
  }
}

TEST(CspTraceLevels, EmptyLineGoesAsPlaceholder) {
  CTraceCapture capture;
  TracePrintf(1, L"%ws", L"");
  // A null format sends nothing, while the empty result above is sent as a placeholder, so two
  // calls leave one record.
  TracePrintf(1, nullptr);
  const auto records = capture.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(LineOf(records[0]), L"<NULL>");
}

TEST(CspTraceLevels, InstallerModulesUseTheirOwnMessageGuid) {
  CTraceCapture capture;
  CSPTraceUseMessageGuid(CSP_TRACE_MSG_GUID_INSTALLER);
  TracePrintf(1, L"installer");
  // The GUID stays in force until it is set again. It is put back before the ASSERT below, which
  // could leave the test early, because LineOf in other tests expects this one.
  CSPTraceUseMessageGuid(CSP_TRACE_MSG_GUID);
  TracePrintf(1, L"provider");
  const auto records = capture.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(SameGuid(records[0].guid, CSP_TRACE_MSG_GUID_INSTALLER));
  EXPECT_TRUE(SameGuid(records[1].guid, CSP_TRACE_MSG_GUID));
}

// ---------------------------------------------------------------------------
// The cut at 1021 characters

TEST(CspTraceCut, LongLinesAreCutAt1021AndStillSent) {
  std::wstring sLong;
  for (int i = 0; i < 5000; ++i) sLong += static_cast<wchar_t>(L'a' + i % 26);

  struct Case {
    const char* pszName;
    std::function<void()> write;
    std::wstring full;
  };
  const std::wstring sFormat = L"%d:" + sLong;  // a format longer than any line
  const std::wstring sWideFormat = L"%ws:" + sLong;
  // A wide-string conversion that straddles the end of the format buffer.
  const std::wstring sStraddling = sLong.substr(0, 1021) + L"%ws" + sLong;
  // The lambdas hold references to the strings above, which outlive the table. The third field
  // holds the uncut line, or at least more than its first 1020 characters where a cut is expected.
  const Case cases[] = {
      {"5000-character argument", [&] { TracePrintf(1, L"%ws", sLong.c_str()); }, sLong},
      {"prefix then argument", [&] { TracePrintf(1, L"x%ws", sLong.c_str()); }, L"x" + sLong},
      {"5000-character format", [&] { TracePrintf(1, sFormat.c_str(), 7); }, L"7:" + sLong},
      {"5000-character format with %ws", [&] { TracePrintf(1, sWideFormat.c_str(), L"ab"); }, L"ab:" + sLong},
      {"%ws at the end of the format buffer", [&] { TracePrintf(1, sStraddling.c_str(), L"ab"); },
       sLong.substr(0, 1021) + L"ab"},
      {"exactly 1021", [&] { TracePrintf(1, L"%.1021ws", sLong.c_str()); }, sLong.substr(0, 1021)},
      {"1022", [&] { TracePrintf(1, L"%.1022ws", sLong.c_str()); }, sLong.substr(0, 1022)},
      {"1020", [&] { TracePrintf(1, L"%.1020ws", sLong.c_str()); }, sLong.substr(0, 1020)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    CTraceCapture capture;
    c.write();
    const auto records = capture.Records();
    ASSERT_EQ(records.size(), 1u);
    const std::wstring line = LineOf(records[0]);
    // substr leaves a shorter line whole, so the 1020 row must arrive uncut, the 1021 row just
    // fits, and the 1022 row loses one character.
    EXPECT_EQ(line, c.full.substr(0, 1021));
    // 1021 characters and the terminator: 1022 units, or 2044 bytes where wchar_t has two.
    EXPECT_LE(records[0].args[0].size(), 1022 * sizeof(wchar_t));
  }
}

// ---------------------------------------------------------------------------
// Hex dump

TEST(CspTraceHexDump, HeaderAndSixteenBytesToALine) {
  BYTE data[40];
  for (size_t i = 0; i < sizeof(data); ++i) data[i] = static_cast<BYTE>(0x30 + i);
  // The sizes lie on both sides of the 16-byte line: 0 sends the header alone, 16 fills one line,
  // 17 opens a second and 32 fills two.
  for (const size_t cb : {size_t{0}, size_t{1}, size_t{16}, size_t{17}, size_t{20}, size_t{32}}) {
    SCOPED_TRACE(cb);
    CTraceCapture capture;
    TraceHexDump(data, cb);
    const auto records = capture.Records();
    const auto expected = ExpectedDataLines(data, cb);
    ASSERT_EQ(records.size(), 1 + expected.size());
    EXPECT_EQ(records[0].nMessage, 14);
    wchar_t szLength[32];
    std::swprintf(szLength, 32, L"%x", static_cast<unsigned>(cb));
    EXPECT_EQ(LineOf(records[0]), Prefix() + L"Buffer start: " + Address(data) + L" (0x" + szLength + L")");
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(records[1 + i].nMessage, 15);
      const std::wstring line = LineOf(records[1 + i]);
      EXPECT_EQ(line, expected[i]);
      if (sizeof(void*) == 8) {
        // 18 characters of address, 1 space, 16 times 3 for the hex columns and 16 for the text
        // make 83, also on a short line.
        EXPECT_EQ(line.size(), Prefix().size() + 83);
      }
    }
  }
}

TEST(CspTraceHexDump, ExactLayoutOfAShortLastLine) {
  // The last four bytes sit at the edges of the printable range: 0x1F and 0x80 must turn into
  // dots, while 0x20 and 0x7E must stay as they are.
  const BYTE data[20] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 'F',
                         0x1F, 0x20, 0x7E, 0x80};
  CTraceCapture capture;
  TraceHexDump(data, sizeof(data));
  const auto records = capture.Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].Text(0), Prefix() + Address(data) +
                                    L" 30 31 32 33 34 35 36 37 38 39 41 42 43 44 45 46 0123456789ABCDEF");
  // Twelve bytes are missing from the line: 12 times 3 blanks in the hex part, then 12 in the text
  // part.
  EXPECT_EQ(records[2].Text(0), Prefix() + Address(data + 16) + L" 1f 20 7e 80 " + std::wstring(36, L' ') +
                                    L". ~." + std::wstring(12, L' '));
}

TEST(CspTraceHexDump, NonPrintableBytesShowAsDots) {
  const BYTE data[] = {0x00, 0x1F, 0x20, 0x41, 0x7E, 0x7F, 0x80, 0xFF};
  CTraceCapture capture;
  TraceHexDump(data, sizeof(data));
  const auto records = capture.Records();
  ASSERT_EQ(records.size(), 2u);
  const std::wstring line = records[1].Text(0);
  EXPECT_EQ(line.substr(line.size() - 16), L".. A~..." + std::wstring(8, L' '));
}

TEST(CspTraceHexDump, NullBufferSendsTheHeaderOnly) {
  CTraceCapture capture;
  TraceHexDump(nullptr, 16);
  const auto records = capture.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(LineOf(records[0]), Prefix() + L"Buffer start: " + Address(nullptr) + L" (0x10)");
}

TEST(CspTraceHexDump, NeedsFlag08) {
  const BYTE data[17] = {};
  CTraceCapture capture(static_cast<BYTE>(0xFF & ~0x08));
  TraceHexDump(data, sizeof(data));
  EXPECT_TRUE(capture.Records().empty());
}

// ---------------------------------------------------------------------------
// Last error, disabled tracing, one tracer

const std::vector<std::pair<const char*, std::function<void()>>>& EveryWriter() {
  // Static, so that the lambdas can name it without a capture, and so that it lasts as long as the
  // list returned by reference.
  static const BYTE data[20] = {1, 2, 3};
  static const std::wstring sLong(5000, L'z');
  static const std::vector<std::pair<const char*, std::function<void()>>> writers = {
      {"scope", [] { CSPTraceHelper trace(L"Scope"); }},
      {"level 1", [] { TracePrintf(1, L"one %d", 1); }},
      {"level 2", [] { TracePrintf(2, L"two"); }},
      {"level 3", [] { TracePrintf(3, L"three"); }},
      {"level 9", [] { TracePrintf(9, L"nine"); }},
      {"cut line", [] { TracePrintf(1, L"%ws", sLong.c_str()); }},
      {"hex dump", [] { TraceHexDump(data, sizeof(data)); }},
      {"bad narrow text", [] { TracePrintf(1, L"%hs", "\xFF\xFE"); }},
      {"step", [] { CSPTraceStep(L"F", L"S"); }},
      {"failure", [] { CSPTraceFailure(L"F", L"S", static_cast<HRESULT>(0x80070057u)); }},
  };
  return writers;
}

// A sink that, like a platform trace call may, overwrites the last error.
class CClobberingSink final : public ITraceSink {
 public:
  // Counts the call and then spoils the last error, so a writer that does not restore the value
  // after sending fails the test below.
  void SendMessage(TRACEHANDLE, ULONG, const GUID&, USHORT, std::span<const ZiTraceArg>) override {
    ++m_nMessages;
    SetError(0xDEAD);
  }
  int m_nMessages = 0;
};

TEST(CspTraceState, LastErrorIsUnchangedByEveryCall) {
  for (const BYTE byFlags : {BYTE{0xFF}, BYTE{0x00}}) {
    CTraceCapture capture(byFlags);
    for (const auto& [pszName, write] : EveryWriter()) {
      SCOPED_TRACE(pszName);
      SetError(0x2A);
      write();
      EXPECT_EQ(GetError(), 0x2Au);
    }
  }
  {
    CClobberingSink sink;
    ZiTraceAttachSink(&sink, 0xFF);
    for (const auto& [pszName, write] : EveryWriter()) {
      SCOPED_TRACE(pszName);
      // The count must grow; if the sink were not reached, an unchanged error would prove nothing.
      const int nBefore = sink.m_nMessages;
      SetError(0x2A);
      write();
      EXPECT_EQ(GetError(), 0x2Au);
      EXPECT_GT(sink.m_nMessages, nBefore);
    }
    // Must come before the block ends, or the tracer would keep a pointer to a dead sink.
    zimo::test::RestoreBaseTraceSink();
  }
  // Inside a scope too: the traced function's own error reaches its caller.
  SetError(0);
  {
    CTraceCapture capture;
    CSPTraceHelper trace(L"Fails");
    // On leaving the block the scope object is destroyed before the capture, so the exit line is
    // still sent, and the value set here must survive both.
    SetError(0x57);
  }
  EXPECT_EQ(GetError(), 0x57u);
}

TEST(CspTraceState, NothingIsSentWhileDisabled) {
  zimo::test::CTraceScannerPause pause;  // no sink at all once the capture ends
  {
    CTraceCapture capture(0x00);
    for (const auto& [pszName, write] : EveryWriter()) write();
    EXPECT_TRUE(capture.Records().empty());
  }
  // Without any sink attached every writer is a no-op as well.
  for (const auto& [pszName, write] : EveryWriter()) write();
  EXPECT_FALSE(ZiTraceEnabled(0xFF));
}

TEST(CspTraceState, DeviceLibraryAndProviderShareOneTracer) {
  CTraceCapture capture;
  {
    CSPTraceHelper outer(L"CPAcquireContext");
    TraceHelper inner(L"ZiOpenDevice");
    ZiTraceStep(L"ZiOpenDevice", L"Open");
  }
  const auto records = capture.Records();
  // The inner scope closes first: outer entry, inner entry, step, inner exit, outer exit.
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(LineOf(records[0]), Prefix() + L">>> CPAcquireContext");
  // The device library's messages carry their own GUID and plain text, so LineOf, which demands
  // the provider's GUID, is used for the first and last record only.
  EXPECT_TRUE(SameGuid(records[1].guid, ZI_TRACE_MSG_GUID_API));
  EXPECT_EQ(records[1].nMessage, ZI_TRACE_MSG_ENTRY);
  EXPECT_EQ(records[1].Text(0), L"ZiOpenDevice");
  EXPECT_EQ(records[2].Text(0), L"ZiOpenDevice - Open");
  EXPECT_EQ(records[3].nMessage, ZI_TRACE_MSG_EXIT);
  EXPECT_EQ(LineOf(records[4]), Prefix() + L"<<< CPAcquireContext");
}

}  // namespace
