/*
 * Checks what the trace helpers emit, record by record. A test creates a CTraceCapture first,
 * since it collects the records, then makes the trace calls and compares what Records() returns.
 * The capture's constructor argument chooses the enabled flags, so calls can be tested as sent and
 * as dropped. The line formats are a table of cases run through one parameterised test. On Windows
 * a last test checks that tracing leaves the thread's last error alone.
 */
#include <zimo/ZiDefs.h>
#include <zimo/ZiTrace.h>
#include <zimo/test/TraceCapture.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

ZI_TRACE_SOURCE("test_trace.cpp");

namespace {

using zimo::test::CTraceCapture;

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

TEST(Trace, ScopeWritesEntryAndExitUnderTheScopeFlag) {
  CTraceCapture capture;
  { TraceHelper scope(L"ZIMW_OpenDevice"); }
  const auto records = capture.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].nMessage, ZI_TRACE_MSG_ENTRY);
  EXPECT_EQ(records[1].nMessage, ZI_TRACE_MSG_EXIT);
  for (const auto& r : records) {
    EXPECT_EQ(r.ulFlags, 0x2Bu);
    EXPECT_TRUE(SameGuid(r.guid, ZI_TRACE_MSG_GUID_API));
    ASSERT_EQ(r.args.size(), 1u);
    EXPECT_EQ(r.Text(0), L"ZIMW_OpenDevice");
    // The byte length counts the terminating NUL.
    EXPECT_EQ(r.args[0].size(), (std::wcslen(L"ZIMW_OpenDevice") + 1) * sizeof(wchar_t));
  }
}

// pfnWrite is a plain function pointer, so the lambdas in the table must not capture. dwResult is
// unsigned, so a failing HRESULT is compared by its bits, for example 0x8007048F.
struct LineCase {
  const char* pszName;
  void (*pfnWrite)();
  USHORT nMessage;
  const wchar_t* pszLine;
  DWORD dwResult;
};

class TraceLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(TraceLines, FormatsAndRoutesEachLine) {
  CTraceCapture capture;
  GetParam().pfnWrite();
  const auto records = capture.Records();
  ASSERT_EQ(records.size(), 1u) << GetParam().pszName;
  EXPECT_EQ(records[0].nMessage, GetParam().nMessage);
  ASSERT_EQ(records[0].args.size(), 2u);
  EXPECT_EQ(records[0].Text(0), GetParam().pszLine);
  EXPECT_EQ(records[0].Value(1), GetParam().dwResult);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TraceLines,
    ::testing::Values(
        LineCase{"step", [] { ZiTraceStep(L"CZimoHID::ZImoOpenDevice", L"HidP_GetCaps"); }, ZI_TRACE_MSG_RESULT,
                 L"CZimoHID::ZImoOpenDevice - HidP_GetCaps", 0},
        LineCase{"failure",
                 [] {
                   // The path is given in full to show that just the file name reaches the line.
                   // The result is negative as an HRESULT, which makes this a failure message.
                   ZiTraceFailure("/src/devicelib/comm/src/ZIMOHID.cpp", 120, L"CZimoHID::ZImoSendCommand",
                                  L"HidD_SetFeature", L"!hResult", static_cast<HRESULT>(0x8007048Fu));
                 },
                 ZI_TRACE_MSG_FAILURE,
                 L"[ZIMOHID.cpp(120):] CZimoHID::ZImoSendCommand - HidD_SetFeature [Reason:!hResult]", 0x8007048Fu},
        // A failure line with a non-negative result still goes as message 14.
        LineCase{"failure with positive code",
                 [] { ZiTraceFailure("ZIMOComm.cpp", 7, L"F", L"S", L"R", 5); }, ZI_TRACE_MSG_RESULT,
                 L"[ZIMOComm.cpp(7):] F - S [Reason:R]", 5},
        LineCase{"note", [] { ZiTraceNote(L"CDeviceContext::Enum", L"CHECK pszDevNames"); }, ZI_TRACE_MSG_RESULT,
                 L"[CDeviceContext::Enum] CHECK pszDevNames", 0},
        LineCase{"null step", [] { ZiTraceStep(L"F", nullptr); }, ZI_TRACE_MSG_RESULT, L"F - NULL", 0}));

TEST(Trace, NullAndEmptyTextsAreSubstituted) {
  CTraceCapture capture;
  WppTraceInfo(nullptr);
  WppTraceInfo(L"");
  const auto records = capture.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].nMessage, ZI_TRACE_MSG_INFO);
  EXPECT_EQ(records[0].Text(0), L"NULL");
  EXPECT_EQ(records[1].Text(0), L"<NULL>");
}

TEST(Trace, TwoStringsGoSecondFirst) {
  CTraceCapture capture;
  WppTraceTwoStrings(L"text", 1, 10, ZI_TRACE_MSG_GUID_API, L"CDeviceContext::TraceInfo");
  const auto records = capture.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Text(0), L"CDeviceContext::TraceInfo");
  EXPECT_EQ(records[0].Text(1), L"text");
}

TEST(Trace, FlagsGateEachSender) {
  CTraceCapture capture(ZI_TRACE_FLAG_ERROR);  // failures only
  { TraceHelper scope(L"F"); }
  // Zero is a success, so this goes unsent like the scope and the info text. The same call with a
  // negative result below gives the one record expected.
  TraceResult(0, L"step");
  WppTraceInfo(L"info");
  TraceResult(static_cast<HRESULT>(0x80070101u), L"failed");
  const auto records = capture.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].nMessage, ZI_TRACE_MSG_FAILURE);
}

TEST(Trace, NothingIsSentUntilEnabled) {
  // Declared outside the inner block so that it outlasts the capture and is still in force when
  // the flags are checked at the end.
  zimo::test::CTraceScannerPause pause;  // the state of a module that never registered
  {
    CTraceCapture capture(0);  // registered, no flag enabled
    { TraceHelper scope(L"F"); }
    TraceResult(static_cast<HRESULT>(0x80070101u), L"failed");
    ZiTraceStep(L"F", L"S");
    EXPECT_TRUE(capture.Records().empty());
  }
  // Detached: back to the unregistered state of a module that never registered.
  EXPECT_FALSE(ZiTraceEnabled(ZI_TRACE_FLAG_ERROR));
  EXPECT_FALSE(ZiTraceEnabled(ZI_TRACE_FLAG_SCOPE));
}

TEST(Trace, LongLinesAreCutAtTheLineBuffer) {
  CTraceCapture capture;
  const std::wstring longStep(2000, L's');
  ZiTraceStep(L"F", longStep.c_str());
  const auto records = capture.Records();
  ASSERT_EQ(records.size(), 1u);
  // "F - " and 2000 letters make 2004 characters, more than the buffer takes. The minus 1 leaves
  // room for the NUL; the front of the line survives and the tail is cut.
  EXPECT_EQ(records[0].Text(0).size(), ZI_TRACE_LINE_CHARS - 1);
  EXPECT_EQ(records[0].Text(0).substr(0, 6), L"F - ss");
}

#ifdef _WIN32
TEST(Trace, LastErrorSurvivesEveryTraceCall) {
  // No flags takes the path that sends nothing, 0xFF the one that sends; both must leave the value
  // alone.
  for (const BYTE byFlags : {BYTE{0}, BYTE{0xFF}}) {
    CTraceCapture capture(byFlags);
    // Set after the capture is made, so that the capture's own set-up cannot change it. The scope
    // closes before the value is read, which puts its exit record under test too.
    SetLastError(1234);
    {
      TraceHelper scope(L"F");
      ZiTraceStep(L"F", L"S");
      ZI_TRACE_FAIL(L"F", L"S", L"R", static_cast<HRESULT>(0x80070101u));
      ZiTraceNote(L"F", L"N");
      WppTraceInfo(L"I");
    }
    EXPECT_EQ(GetLastError(), 1234u) << int{byFlags};
  }
}
#endif

}  // namespace
