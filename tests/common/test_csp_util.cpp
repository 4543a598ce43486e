// String, encoding and system utilities: conversions, GUID strings, data
// protection, container names and option lists, the growing copy buffer,
// random bytes, versions, named events with their DACL, and PNG images.
#include <zimo/CSPUtil.h>

#include <zimo/test/TraceCapture.h>

#include <aclapi.h>
#include <sddl.h>
#include <gdiplus.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <memory>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------- results

TEST(CSPUtilResult, FoldsStatusValues) {
  // The fold by example: a negative 32-bit value is a result already and passes unchanged, 0
  // becomes 0x80004005, and the rest keep their low word and customer bit under 0x80070000, so
  // 0x12345 gives 0x80072345 and 0x20000005 gives 0xA0070005.
  struct Case {
    std::int64_t nStatus;
    std::uint32_t uExpected;
  } const kCases[] = {
      {0, 0x80004005u},                       // no reason given
      {ERROR_ACCESS_DENIED, 0x80070005u},     // Win32 error
      {0x20000005, 0xA0070005u},              // customer bit kept
      {0x12345, 0x80072345u},                 // only the low word is a code
      {static_cast<std::int32_t>(0x8009000Bu), 0x8009000Bu},  // already a result
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.nStatus);
    EXPECT_EQ(static_cast<std::uint32_t>(CSPFoldStatus(c.nStatus)), c.uExpected);
  }
  SetLastError(ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(CSPFoldLastError(), static_cast<HRESULT>(0x80070002u));
  // A last error of 0 must still fold into a failure and not into S_OK.
  SetLastError(0);
  EXPECT_EQ(CSPFoldLastError(), E_FAIL);
}

// ---------------------------------------------------------------- GUIDs

TEST(CSPUtilGuid, BracedStringsThatDiffer) {
  wchar_t wsz1[CSP_GUID_STRING_CHARS];
  wchar_t wsz2[CSP_GUID_STRING_CHARS];
  ASSERT_EQ(CreateGUIDString(wsz1), S_OK);
  ASSERT_EQ(CreateGUIDString(wsz2), S_OK);
  for (const wchar_t* pwsz : {wsz1, wsz2}) {
    const std::wstring s(pwsz);
    ASSERT_EQ(s.size(), 38u) << std::string(s.begin(), s.end());
    EXPECT_EQ(s.front(), L'{');
    EXPECT_EQ(s.back(), L'}');
    for (size_t i = 1; i < 37; ++i) {
      // The hyphens follow groups of 8, 4, 4 and 4 digits; with the opening brace at index 0 that
      // puts them at 9, 14, 19 and 24.
      if (i == 9 || i == 14 || i == 19 || i == 24) {
        EXPECT_EQ(s[i], L'-');
      } else {
        EXPECT_TRUE(std::iswxdigit(s[i]));
      }
    }
    GUID guid{};
    EXPECT_EQ(CLSIDFromString(pwsz, &guid), S_OK);
  }
  EXPECT_NE(std::wstring(wsz1), std::wstring(wsz2));
  EXPECT_EQ(CreateGUIDString(nullptr), E_INVALIDARG);
}

// ---------------------------------------------------------------- data protection

TEST(CSPUtilProtect, RoundTripsWithTrailingZero) {
  std::vector<BYTE> big(300);
  // The cast keeps the low byte; as 7 and 256 share no factor, the first 256 bytes are all
  // different, and the length of 300 does not fit in one byte.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<BYTE>(i * 7);
  const std::vector<std::vector<BYTE>> kInputs = {
      {0x42}, {'8', '0', '4', '9', '1', '7'}, {0x00, 0x00, 0x00}, big};
  for (const auto& data : kInputs) {
    SCOPED_TRACE(data.size());
    BYTE* pbyBlob = nullptr;
    DWORD dwBlob = 0;
    ASSERT_EQ(CreateProtectData(data.data(), static_cast<DWORD>(data.size()), &pbyBlob, &dwBlob), S_OK);
    // The buffer belongs to the caller and is released with delete[]; the smart pointer does this
    // on each way out of the loop body, including a failing ASSERT.
    std::unique_ptr<BYTE[]> blob(pbyBlob);
    ASSERT_GT(dwBlob, data.size());
    // One zero byte follows the blob and is not counted in dwBlob, so reading at index dwBlob
    // stays inside the buffer.
    EXPECT_EQ(blob[dwBlob], 0);
    // The secret does not show through in the blob.
    if (data.size() >= 6) {
      // std::search returns the end of the range when nothing is found. Inputs under six bytes are
      // left out, because a single 0x42 may well occur in a blob by chance.
      EXPECT_EQ(std::search(blob.get(), blob.get() + dwBlob, data.begin(), data.end()), blob.get() + dwBlob);
    }

    BYTE* pbyPlain = nullptr;
    DWORD dwPlain = 0;
    ASSERT_EQ(AcquireProtectData(blob.get(), dwBlob, &pbyPlain, &dwPlain), S_OK);
    std::unique_ptr<BYTE[]> plain(pbyPlain);
    ASSERT_EQ(dwPlain, data.size());
    EXPECT_EQ(std::memcmp(plain.get(), data.data(), data.size()), 0);
    EXPECT_EQ(plain[dwPlain], 0);

    // A damaged blob is refused and nothing is returned.
    blob[dwBlob - 1] ^= 0x5A;
    // The smart pointer above owns the earlier buffer, so this pointer can be cleared. Null and 77
    // are markers: after the refusal both outputs must still hold them.
    pbyPlain = nullptr;
    dwPlain = 77;
    EXPECT_LT(AcquireProtectData(blob.get(), dwBlob, &pbyPlain, &dwPlain), 0);
    EXPECT_EQ(pbyPlain, nullptr);
    EXPECT_EQ(dwPlain, 77u);
  }
}

// Every text argument of every captured trace message.
std::vector<std::wstring> TraceTexts(const zimo::test::CTraceCapture& capture) {
  std::vector<std::wstring> texts;
  for (const auto& record : capture.Records()) {
    for (size_t i = 0; i < record.args.size(); ++i) {
      texts.push_back(record.Text(i));
    }
  }
  return texts;
}

// A substring search, so callers can leave out the process and thread ids at the start of a line,
// which change from run to run.
bool AnyTraceContains(const std::vector<std::wstring>& texts, const std::wstring& part) {
  return std::any_of(texts.begin(), texts.end(), [&](const std::wstring& t) { return t.find(part) != t.npos; });
}

TEST(CSPUtilProtect, TracesStepsButNeverTheSecret) {
  zimo::test::CTraceCapture capture;
  const char kPin[] = "804917";
  BYTE* pbyBlob = nullptr;
  DWORD dwBlob = 0;
  ASSERT_EQ(CreateProtectData(reinterpret_cast<const BYTE*>(kPin), 6, &pbyBlob, &dwBlob), S_OK);
  std::unique_ptr<BYTE[]> blob(pbyBlob);
  BYTE* pbyPlain = nullptr;
  DWORD dwPlain = 0;
  ASSERT_EQ(AcquireProtectData(blob.get(), dwBlob, &pbyPlain, &dwPlain), S_OK);
  std::unique_ptr<BYTE[]> plain(pbyPlain);
  ASSERT_EQ(std::memcmp(plain.get(), kPin, 6), 0);
  EXPECT_EQ(CreateProtectData(nullptr, 6, &pbyBlob, &dwBlob), E_INVALIDARG);

  const auto texts = TraceTexts(capture);
  for (const wchar_t* pwszExpected :
       {L">>> CreateProtectData", L"<<< CreateProtectData", L"[CreateProtectData] Machine key set: FALSE",
        L"[CreateProtectData] <CryptProtectData> SUCCESS", L"[AcquireProtectData] <CryptUnprotectData> SUCCESS",
        L"[CreateProtectData] <Check parameter> FAILURE (0x80070057)"}) {
    EXPECT_TRUE(AnyTraceContains(texts, pwszExpected)) << std::string(pwszExpected, pwszExpected + wcslen(pwszExpected));
  }
  EXPECT_FALSE(AnyTraceContains(texts, L"804917"));
  for (const auto& record : capture.Records()) {
    for (const auto& arg : record.args) {
      // Looks at the raw argument bytes, since narrow text or a binary copy of the digits would
      // not show in the wide-text search above.
      EXPECT_EQ(std::search(arg.begin(), arg.end(), kPin, kPin + 6), arg.end());
    }
  }
}

TEST(CSPUtilProtect, RefusesMissingArguments) {
  const BYTE rgby[4] = {1, 2, 3, 4};
  BYTE* pby = nullptr;
  DWORD dw = 0;
  // Each row spoils one argument: no input, zero length, no place for the result. Both functions
  // must refuse each of them.
  struct Case {
    const BYTE* pby;
    DWORD dwLen;
    BYTE** ppbyOut;
  } const kCases[] = {{nullptr, 4, &pby}, {rgby, 0, &pby}, {rgby, 4, nullptr}};
  for (const Case& c : kCases) {
    EXPECT_EQ(CreateProtectData(c.pby, c.dwLen, c.ppbyOut, &dw), E_INVALIDARG);
    EXPECT_EQ(AcquireProtectData(c.pby, c.dwLen, c.ppbyOut, &dw), E_INVALIDARG);
  }
  EXPECT_EQ(pby, nullptr);
}

// ---------------------------------------------------------------- bytes

TEST(CSPUtilBytes, SwapsByteOrder) {
  // Lengths 0 to 4: with an odd length the middle byte stays where it is, and the empty vector
  // passes length 0 with a data pointer that may be null.
  struct Case {
    std::vector<BYTE> in;
    std::vector<BYTE> out;
  } const kCases[] = {
      {{}, {}},
      {{0x01}, {0x01}},
      {{0x01, 0x02}, {0x02, 0x01}},
      {{0x01, 0x02, 0x03}, {0x03, 0x02, 0x01}},
      {{0x01, 0x02, 0x03, 0x04}, {0x04, 0x03, 0x02, 0x01}},
  };
  for (const Case& c : kCases) {
    std::vector<BYTE> v = c.in;
    SwapByteOrder(v.data(), static_cast<DWORD>(v.size()));
    EXPECT_EQ(v, c.out);
  }
  SwapByteOrder(nullptr, 4);  // nothing to do, no fault
}

TEST(CSPUtilBytes, DuplicatesStrings) {
  EXPECT_EQ(DuplicateString(nullptr), nullptr);
  for (const char* psz : {"", "abc", "\\\\.\\Token1\\Cont"}) {
    // Each copy is a buffer of its own that the caller frees with delete[], also for the empty
    // string, which differs from the null returned for null.
    std::unique_ptr<char[]> copy(DuplicateString(psz));
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy.get(), psz);
    EXPECT_STREQ(copy.get(), psz);
  }
}

// ---------------------------------------------------------------- UTF-8 / UTF-16

struct SUnicodeCase {
  // Both fields hold the same text, once in UTF-16 and once in UTF-8, so a row serves both
  // directions.
  const wchar_t* pwsz;
  const char* psz;
};

// The rows cover characters of one, two, three and four UTF-8 bytes, with U+FFFF and U+10FFFF as
// the last values of the three-byte and four-byte forms.
const SUnicodeCase kUnicodeCases[] = {
    {L"", ""},
    {L"SN:0123", "SN:0123"},
    {L"\u00e9t\u00e9", "\xc3\xa9t\xc3\xa9"},
    {L"\u4e2d\u6587", "\xe4\xb8\xad\xe6\x96\x87"},
    {L"\U0001F511", "\xf0\x9f\x94\x91"},  // a surrogate pair
    {L"\uffff\U0010FFFF", "\xef\xbf\xbf\xf4\x8f\xbf\xbf"},
};

TEST(CSPUtilUnicode, ConvertsBothWaysWithLengths) {
  for (const SUnicodeCase& c : kUnicodeCases) {
    SCOPED_TRACE(c.psz);
    // Lengths are in code units without the terminator: U+1F511 counts as 4 bytes and 2 wide
    // characters.
    const int nBytes = static_cast<int>(std::strlen(c.psz));
    const int nChars = static_cast<int>(std::wcslen(c.pwsz));

    LPSTR psz = nullptr;
    int n = -1;
    // The type of the length pointer picks the overload. The int form also accepts a null output
    // and then only measures.
    ASSERT_EQ(UTF16ToUTF8(c.pwsz, &psz, &n), S_OK);
    std::unique_ptr<char[]> measured(psz);
    ASSERT_NE(psz, nullptr);
    EXPECT_STREQ(psz, c.psz);
    EXPECT_EQ(n, nBytes);

    psz = nullptr;
    DWORD dw = 99;
    // The DWORD form does the same conversion, but refuses a null output or a null length, as
    // EmptyAndMissingArguments checks.
    ASSERT_EQ(UTF16ToUTF8(c.pwsz, &psz, &dw), S_OK);
    std::unique_ptr<char[]> strict(psz);
    ASSERT_NE(psz, nullptr);
    EXPECT_STREQ(psz, c.psz);
    EXPECT_EQ(dw, static_cast<DWORD>(nBytes));

    LPWSTR pwsz = nullptr;
    n = -1;
    ASSERT_EQ(UTF8ToUTF16(c.psz, &pwsz, &n), S_OK);
    std::unique_ptr<WCHAR[]> wide(pwsz);
    ASSERT_NE(pwsz, nullptr);
    EXPECT_EQ(std::wstring(pwsz), std::wstring(c.pwsz));
    EXPECT_EQ(n, nChars);

    // Measuring only.
    n = -1;
    EXPECT_EQ(UTF16ToUTF8(c.pwsz, nullptr, &n), S_OK);
    EXPECT_EQ(n, nBytes);
    n = -1;
    EXPECT_EQ(UTF8ToUTF16(c.psz, nullptr, &n), S_OK);
    EXPECT_EQ(n, nChars);
  }
}

TEST(CSPUtilUnicode, RefusesIllFormedUTF8) {
  const char* const kBad[] = {
      "\x80",                  // lone continuation byte
      "a\xc0\x80",             // overlong NUL
      "\xe0\x80\xaf",          // overlong '/'
      "\xed\xa0\x80",          // encoded high surrogate
      "\xed\xbf\xbf",          // encoded low surrogate
      "\xf4\x90\x80\x80",      // above U+10FFFF
      "\xf5\x80\x80\x80",      // invalid lead byte
      "\xff",                  // invalid byte
      "\xe4\xb8",              // truncated at the end
      "\xe4\xb8x",             // truncated before ASCII
  };
  // ERROR_NO_UNICODE_TRANSLATION is 1113, or 0x459, so the folded result is 0x80070459.
  const HRESULT hrBad = CSPFoldStatus(ERROR_NO_UNICODE_TRANSLATION);
  for (const char* psz : kBad) {
    SCOPED_TRACE(::testing::PrintToString(std::string(psz)));
    LPWSTR pwsz = nullptr;
    int n = -7;
    EXPECT_EQ(UTF8ToUTF16(psz, &pwsz, &n), hrBad);
    EXPECT_EQ(pwsz, nullptr);
    // -7 is no possible length; finding it again shows that a failed call leaves the outputs
    // alone.
    EXPECT_EQ(n, -7);
  }
}

TEST(CSPUtilUnicode, RefusesLoneSurrogates) {
  // Written as numbers, because a universal character name in a literal may not name a surrogate.
  const wchar_t kHigh[] = {0xD83D, 0};
  const wchar_t kLow[] = {0xDD11, 0};
  const wchar_t kHighThenText[] = {L'a', 0xD83D, L'b', 0};
  const wchar_t kReversed[] = {0xDD11, 0xD83D, 0};
  // Ends in a valid pair, but the first high half is followed by another high half instead of a
  // low one, so the whole string is refused.
  const wchar_t kTwoHigh[] = {0xD83D, 0xD83D, 0xDD11, 0};
  const HRESULT hrBad = CSPFoldStatus(ERROR_NO_UNICODE_TRANSLATION);
  for (const wchar_t* pwsz : {kHigh, kLow, kHighThenText, kReversed, kTwoHigh}) {
    LPSTR psz = nullptr;
    int n = -7;
    EXPECT_EQ(UTF16ToUTF8(pwsz, &psz, &n), hrBad);
    EXPECT_EQ(psz, nullptr);
    EXPECT_EQ(n, -7);
    DWORD dw = 7;
    // The pointer is still null from the first call, so one check after each call shows that
    // neither form stored a buffer.
    EXPECT_EQ(UTF16ToUTF8(pwsz, &psz, &dw), hrBad);
    EXPECT_EQ(psz, nullptr);
    EXPECT_EQ(dw, 7u);
  }
}

TEST(CSPUtilUnicode, EmptyAndMissingArguments) {
  // Both forms hand back a 1-byte buffer holding the terminator for "".
  LPSTR psz = nullptr;
  DWORD dw = 5;
  ASSERT_EQ(UTF16ToUTF8(L"", &psz, &dw), S_OK);
  ASSERT_NE(psz, nullptr);
  EXPECT_EQ(psz[0], '\0');
  EXPECT_EQ(dw, 0u);
  delete[] psz;

  psz = nullptr;
  int n = 5;
  ASSERT_EQ(UTF16ToUTF8(L"", &psz, &n), S_OK);
  ASSERT_NE(psz, nullptr);
  EXPECT_EQ(psz[0], '\0');
  EXPECT_EQ(n, 0);
  delete[] psz;

  EXPECT_EQ(UTF16ToUTF8(nullptr, &psz, &n), E_INVALIDARG);
  EXPECT_EQ(UTF16ToUTF8(nullptr, &psz, &dw), E_INVALIDARG);
  EXPECT_EQ(UTF16ToUTF8(L"x", nullptr, &dw), E_INVALIDARG);
  // The cast selects the DWORD form; a bare nullptr would fit both overloads and not compile.
  EXPECT_EQ(UTF16ToUTF8(L"x", &psz, static_cast<DWORD*>(nullptr)), E_INVALIDARG);
  EXPECT_EQ(UTF8ToUTF16(nullptr, nullptr, &n), E_INVALIDARG);
  // The measuring form with no output at all still validates.
  EXPECT_EQ(UTF16ToUTF8(L"x", nullptr, static_cast<int*>(nullptr)), S_OK);
}

// ---------------------------------------------------------------- container names

TEST(CSPUtilNames, ParsesContainerNames) {
  struct Case {
    const char* pszName;
    HRESULT hr;
    const char* pszContainer;  // null: none
    const char* pszDevice;     // null: none
  } const kCases[] = {
      {"\\\\.\\Token1\\Cont", S_OK, "Cont", "Token1"},           // type I
      {"\\\\.\\Token1\\Cont\\Sub", S_OK, "Cont\\Sub", "Token1"}, // first backslash splits
      {"\\\\.\\Token1\\", S_OK, nullptr, "Token1"},              // type II
      {"\\\\.\\Token1", S_OK, nullptr, "Token1"},                // type II
      {"\\\\.\\X\\", S_OK, nullptr, "X"},                        // type II, one letter
      {"Cont", S_OK, "Cont", nullptr},                           // type III
      {"\\\\Cont", S_OK, "\\\\Cont", nullptr},                   // not the full prefix
      {"{4B5A9E3C-0000}", S_OK, "{4B5A9E3C-0000}", nullptr},
      {"", S_OK, nullptr, nullptr},                              // default container
      {"\\\\.\\", E_INVALIDARG, nullptr, nullptr},               // no device name
      {"\\\\.\\\\", E_INVALIDARG, nullptr, nullptr},
      {"\\\\.\\\\Cont", E_INVALIDARG, nullptr, nullptr},
      {nullptr, E_INVALIDARG, nullptr, nullptr},
  };
  zimo::test::CTraceCapture capture;
  // Both outputs start as a non-null pointer, so the null expected for a missing part must have
  // been stored by the call, on failure as well.
  char szStale[] = "stale";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pszName != nullptr ? c.pszName : "(null)");
    LPSTR pszContainer = szStale;
    LPSTR pszDevice = szStale;
    ASSERT_EQ(ParseContainerName(c.pszName, &pszContainer, &pszDevice), c.hr);
    std::unique_ptr<char[]> container(pszContainer);
    std::unique_ptr<char[]> device(pszDevice);
    if (c.pszContainer == nullptr) {
      EXPECT_EQ(pszContainer, nullptr);
    } else {
      ASSERT_NE(pszContainer, nullptr);
      EXPECT_STREQ(pszContainer, c.pszContainer);
    }
    if (c.pszDevice == nullptr) {
      EXPECT_EQ(pszDevice, nullptr);
    } else {
      ASSERT_NE(pszDevice, nullptr);
      EXPECT_STREQ(pszDevice, c.pszDevice);
    }
  }
  const auto texts = TraceTexts(capture);
  for (const wchar_t* pwszExpected : {L"Type I container name: \\\\.\\Token1\\Cont",
                                      L"Type II container name: \\\\.\\X", L"Type III container name: Cont"}) {
    EXPECT_TRUE(AnyTraceContains(texts, pwszExpected)) << std::string(pwszExpected, pwszExpected + wcslen(pwszExpected));
  }

  // One part only.
  LPSTR pszDevice = nullptr;
  ASSERT_EQ(ParseContainerName("\\\\.\\Token1\\Cont", nullptr, &pszDevice), S_OK);
  std::unique_ptr<char[]> device(pszDevice);
  EXPECT_STREQ(pszDevice, "Token1");
}

// ---------------------------------------------------------------- option lists

TEST(CSPUtilOptions, ParsesBoundedMultiStrings) {
  // "KEY:1" takes 6 bytes with its NUL and "sn:ABC" takes 7; the final empty string adds 1, which
  // makes the length 14. The value ABC starts at 6 + 3 = 9.
  static const char kList[] = "KEY:1\0sn:ABC\0";  // + the array's own NUL: the final empty string
  static const char kTwoSerials[] = "SN:1\0X\0Sn:2\0";
  // "SN:A" is complete and matches here and in the next list, yet the expected value is "unset":
  // values may be stored only once the whole list is known to end inside the bound.
  static const char kNoEnd[] = {'S', 'N', ':', 'A', '\0', 'K'};        // last string cut
  static const char kNoFinal[] = {'S', 'N', ':', 'A', '\0'};           // no final empty string
  static const char kEmpty[] = {'\0'};
  struct Case {
    const char* pszList;
    // The bound is an upper limit for reading, not the length: with 100 the scan stops at the
    // final empty string, and with 13 it may not reach it and returns 0.
    std::size_t cbList;
    std::size_t nExpected;
    const char* pszSerial;  // "unset" when no match
  } const kCases[] = {
      {kList, sizeof(kList), 14, "ABC"},
      {kList, 100, 14, "ABC"},             // a loose bound is fine
      {kList, 14, 14, "ABC"},              // exact bound
      {kList, 13, 0, "unset"},             // final NUL outside the bound
      {kList, 8, 0, "unset"},              // cut inside the second string
      {kTwoSerials, sizeof(kTwoSerials), 13, "2"},  // a later match wins
      {kNoEnd, sizeof(kNoEnd), 0, "unset"},
      {kNoFinal, sizeof(kNoFinal), 0, "unset"},
      {kEmpty, sizeof(kEmpty), 1, "unset"},
      {kList, 0, 0, "unset"},
      {nullptr, 10, 0, "unset"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "list " << static_cast<const void*>(c.pszList) << " bound " << c.cbList);
    LPCSTR pszSerial = "unset";
    LPCSTR pszOther = "other";
    // Each entry pairs a prefix with the pointer that receives the text after it. Case does not
    // matter: "SN:" must match "sn:ABC".
    const SCSPOptionPrefix prefixes[] = {{"SN:", &pszSerial}, {"PIN:", &pszOther}};
    EXPECT_EQ(ParseMultiStringOptions(c.pszList, c.cbList, prefixes), c.nExpected);
    EXPECT_STREQ(pszSerial, c.pszSerial);
    EXPECT_STREQ(pszOther, "other");

    LPCSTR pszSerial2 = "unset";
    // This form takes the number of pairs, here 1, and then the prefix and target themselves
    // instead of an array.
    EXPECT_EQ(ParseMultiStringOptions(c.pszList, static_cast<DWORD>(c.cbList), 1, "sn:", &pszSerial2),
              static_cast<DWORD>(c.nExpected));
    EXPECT_STREQ(pszSerial2, c.pszSerial);
    // No pairs: the list is only measured.
    EXPECT_EQ(ParseMultiStringOptions(c.pszList, static_cast<DWORD>(c.cbList), 0), static_cast<DWORD>(c.nExpected));
  }
  // The value points into the caller's list.
  LPCSTR pszSerial = nullptr;
  ParseMultiStringOptions(kList, static_cast<DWORD>(sizeof(kList)), 1, "SN:", &pszSerial);
  EXPECT_EQ(pszSerial, kList + 9);
}

// ---------------------------------------------------------------- growing buffer

TEST(CSPUtilBuffer, AccumulatesAndGrows) {
  // These three values are the state of the buffer and go into each call: null, 0 and 0 mean that
  // there is no buffer yet.
  BYTE* pbyBuffer = nullptr;
  DWORD dwCapacity = 0;
  DWORD dwUsed = 0;
  std::vector<BYTE> first(10), second(20);
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<BYTE>(i + 1);
  for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<BYTE>(0x80 + i);
  ASSERT_EQ(CopyMemoryWithReallocBuffer(first.data(), 10, &pbyBuffer, &dwCapacity, &dwUsed), S_OK);
  // Kept to compare addresses: the first call already makes 0x100000 bytes, so 10 + 20 bytes fit
  // without a move.
  BYTE* const pbyFirst = pbyBuffer;
  ASSERT_EQ(CopyMemoryWithReallocBuffer(second.data(), 20, &pbyBuffer, &dwCapacity, &dwUsed), S_OK);
  EXPECT_EQ(pbyBuffer, pbyFirst);  // fits: no new buffer
  EXPECT_EQ(dwCapacity, 0x100000u);
  EXPECT_EQ(dwUsed, 30u);
  EXPECT_EQ(std::memcmp(pbyBuffer, first.data(), 10), 0);
  EXPECT_EQ(std::memcmp(pbyBuffer + 10, second.data(), 20), 0);
  EXPECT_EQ(pbyBuffer[30], 0);
  // Zero bytes append nothing.
  ASSERT_EQ(CopyMemoryWithReallocBuffer(nullptr, 0, &pbyBuffer, &dwCapacity, &dwUsed), S_OK);
  EXPECT_EQ(dwUsed, 30u);

  // Filling past the capacity moves the data into a larger buffer.
  std::vector<BYTE> fill(0x100000 - 30 + 1, 0xEE);
  // 30 bytes are used and 0x100000 - 29 are added, one more than fit, so the capacity doubles and
  // dwUsed becomes 0x100001.
  ASSERT_EQ(CopyMemoryWithReallocBuffer(fill.data(), static_cast<DWORD>(fill.size()), &pbyBuffer, &dwCapacity,
                                        &dwUsed),
            S_OK);
  EXPECT_EQ(dwCapacity, 0x200000u);
  EXPECT_EQ(dwUsed, 0x100001u);
  EXPECT_EQ(std::memcmp(pbyBuffer, first.data(), 10), 0);
  EXPECT_EQ(pbyBuffer[0x100000], 0xEE);
  delete[] pbyBuffer;
}

TEST(CSPUtilBuffer, ChoosesCapacityForFirstCall) {
  struct Case {
    DWORD dwLen;
    DWORD dwCapacity;
  } const kCases[] = {{1, 0x100000}, {0x100000, 0x100000}, {0x100001, 0x200000}, {0x300000, 0x400000}};
  // The capacity starts at 0x100000 and doubles until the data fits. The last row tells this from
  // rounding up to whole megabytes: 0x300000 would then stay 0x300000, but 0x400000 is expected.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.dwLen);
    std::vector<BYTE> data(c.dwLen, 0x5A);
    BYTE* pbyBuffer = nullptr;
    DWORD dwCapacity = 0;
    DWORD dwUsed = 0;
    ASSERT_EQ(CopyMemoryWithReallocBuffer(data.data(), c.dwLen, &pbyBuffer, &dwCapacity, &dwUsed), S_OK);
    EXPECT_EQ(dwCapacity, c.dwCapacity);
    EXPECT_EQ(dwUsed, c.dwLen);
    EXPECT_EQ(pbyBuffer[c.dwLen - 1], 0x5A);
    delete[] pbyBuffer;
  }
}

TEST(CSPUtilBuffer, RefusesOverflowAndBadState) {
  BYTE byData[0x40] = {};
  // Has one byte, far less than the capacities claimed for it, so the calls have to refuse before
  // they write anything to it.
  BYTE byFake[1] = {};
  struct Case {
    const BYTE* pbyData;
    DWORD dwLen;
    BYTE* pbyBuffer;
    DWORD dwCapacity;
    DWORD dwUsed;
    HRESULT hr;
  } const kCases[] = {
      // A total past 32 bits would wrap to a small size.
      {byData, 0x40, byFake, 0xFFFFFFF0u, 0xFFFFFFF0u, E_OUTOFMEMORY},
      {byData, 0x10, byFake, MAXDWORD, MAXDWORD, E_OUTOFMEMORY},
      {nullptr, 0x10, nullptr, 0, 0, E_INVALIDARG},         // no data
      {byData, 0x10, byFake, 0x10, 0x20, E_INVALIDARG},     // used beyond capacity
      {byData, 0x10, nullptr, 0x10, 0, E_INVALIDARG},       // capacity without a buffer
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.dwCapacity);
    BYTE* pbyBuffer = c.pbyBuffer;
    DWORD dwCapacity = c.dwCapacity;
    DWORD dwUsed = c.dwUsed;
    // In the first row 0xFFFFFFF0 + 0x40 would wrap to 0x30 in 32 bits, and the data would seem to
    // fit. The sum has to be checked before any copying, and the state must stay as it was.
    EXPECT_EQ(CopyMemoryWithReallocBuffer(c.pbyData, c.dwLen, &pbyBuffer, &dwCapacity, &dwUsed), c.hr);
    EXPECT_EQ(pbyBuffer, c.pbyBuffer);
    EXPECT_EQ(dwCapacity, c.dwCapacity);
    EXPECT_EQ(dwUsed, c.dwUsed);
  }
  DWORD dw = 0;
  BYTE* pby = nullptr;
  EXPECT_EQ(CopyMemoryWithReallocBuffer(byData, 1, nullptr, &dw, &dw), E_INVALIDARG);
  EXPECT_EQ(CopyMemoryWithReallocBuffer(byData, 1, &pby, nullptr, &dw), E_INVALIDARG);
  EXPECT_EQ(CopyMemoryWithReallocBuffer(byData, 1, &pby, &dw, nullptr), E_INVALIDARG);
}

// ---------------------------------------------------------------- random bytes

TEST(CSPUtilRandom, SystemGeneratorAndNothingTraced) {
  zimo::test::CTraceCapture capture;
  BYTE rgby1[32] = {};
  BYTE rgby2[32] = {};
  ASSERT_EQ(GenerateRandomNumber(rgby1, sizeof(rgby1)), S_OK);
  ASSERT_EQ(GenerateRandomNumber(rgby2, sizeof(rgby2)), S_OK);
  // Back-to-back calls (same tick) give different bytes: not a tick-seeded rand().
  EXPECT_NE(std::memcmp(rgby1, rgby2, sizeof(rgby1)), 0);
  const BYTE kZero[32] = {};
  EXPECT_NE(std::memcmp(rgby1, kZero, sizeof(kZero)), 0);

  // Neither the raw bytes nor their hex text reach the trace.
  wchar_t wszHex[9];
  // Four bytes give eight digits and a terminator, which fills the nine places. The digits are
  // searched for in upper and lower case.
  std::swprintf(wszHex, 9, L"%02X%02X%02X%02X", rgby1[0], rgby1[1], rgby1[2], rgby1[3]);
  wchar_t wszHexLower[9];
  std::swprintf(wszHexLower, 9, L"%02x%02x%02x%02x", rgby1[0], rgby1[1], rgby1[2], rgby1[3]);
  const auto records = capture.Records();
  EXPECT_TRUE(AnyTraceContains(TraceTexts(capture), L"[GenerateRandomNumber] Random data length: 32"));
  for (const auto& record : records) {
    for (const auto& arg : record.args) {
      EXPECT_EQ(std::search(arg.begin(), arg.end(), rgby1, rgby1 + 8), arg.end());
    }
    for (size_t i = 0; i < record.args.size(); ++i) {
      const std::wstring text = record.Text(i);
      EXPECT_EQ(text.find(wszHex), std::wstring::npos);
      EXPECT_EQ(text.find(wszHexLower), std::wstring::npos);
    }
  }

  EXPECT_EQ(GenerateRandomNumber(rgby1, 0), S_OK);
  EXPECT_EQ(GenerateRandomNumber(nullptr, 4), E_INVALIDARG);
}

// ---------------------------------------------------------------- versions

TEST(CSPUtilVersion, ReadsOSVersion) {
  OSVERSIONINFOEXW info;
  // Fills the structure with 0xCC, so a field that was not written reads 0xCCCCCCCC. That is above
  // the limit for the build number below, and the size check fails too.
  std::memset(&info, 0xCC, sizeof(info));
  ASSERT_EQ(GetOSVersion(&info), S_OK);
  EXPECT_EQ(info.dwOSVersionInfoSize, 284u);
  EXPECT_GE(info.dwMajorVersion, 5u);
  EXPECT_GT(info.dwBuildNumber, 0u);
  EXPECT_LT(info.dwBuildNumber, 0x100000u);
  EXPECT_EQ(GetOSVersion(nullptr), E_INVALIDARG);
}

TEST(CSPUtilVersion, ReadsFileVersionOfAModule) {
  // A system DLL carries a version resource.
  HMODULE hKernel = GetModuleHandleW(L"kernel32.dll");
  ASSERT_NE(hKernel, nullptr);
  wchar_t wszVersion[CSP_MODULE_VERSION_CHARS];
  std::fill(std::begin(wszVersion), std::end(wszVersion), L'#');
  ASSERT_EQ(ReadModuleVersion(hKernel, wszVersion), S_OK);
  const std::wstring version(wszVersion);
  ASSERT_FALSE(version.empty());
  EXPECT_LT(version.size(), CSP_MODULE_VERSION_CHARS);
  EXPECT_TRUE(std::iswdigit(version[0])) << std::string(version.begin(), version.end());
  EXPECT_NE(version.find(L'.'), std::wstring::npos);
  EXPECT_EQ(ReadModuleVersion(hKernel, nullptr), S_OK);

  // This test program has none: a failure code, the buffer untouched.
  std::fill(std::begin(wszVersion), std::end(wszVersion), L'#');
  const HRESULT hr = ReadModuleVersion(wszVersion);
  EXPECT_LT(hr, 0);
  // The high word 0x8007 marks a folded Win32 error; the low word is left open.
  EXPECT_EQ(static_cast<std::uint32_t>(hr) & 0xFFFF0000u, 0x80070000u);
  EXPECT_EQ(wszVersion[0], L'#');
}

// One node of a version resource: header, key, value and children, each
// aligned to 4 bytes.
std::vector<BYTE> VersionNode(const wchar_t* pwszKey, WORD wType, const std::vector<BYTE>& value, WORD wValueLength,
                              const std::vector<std::vector<BYTE>>& children) {
  // The six header bytes are three WORDs, left blank here and filled in at the end, when the
  // length of the node with its children is known.
  std::vector<BYTE> node(6);
  // Rounds up to a multiple of 4. The key "Translation" ends at 6 + 24 = 30, so its value starts
  // at 32. Offsets count from the node's own start, which works because each child is itself
  // placed at a multiple of 4.
  auto align = [&node] { node.resize((node.size() + 3) & ~size_t{3}); };
  const auto* pbyKey = reinterpret_cast<const BYTE*>(pwszKey);
  node.insert(node.end(), pbyKey, pbyKey + (std::wcslen(pwszKey) + 1) * sizeof(wchar_t));
  align();
  node.insert(node.end(), value.begin(), value.end());
  for (const auto& child : children) {
    align();
    node.insert(node.end(), child.begin(), child.end());
  }
  const WORD wLength = static_cast<WORD>(node.size());
  std::memcpy(&node[0], &wLength, 2);
  // Counted in characters for text and in bytes for binary data, which is why the caller passes it
  // apart from the value.
  std::memcpy(&node[2], &wValueLength, 2);
  std::memcpy(&node[4], &wType, 2);
  return node;
}

// A version resource with one string table (language 0x0804, code page 1200)
// holding FileVersion.
std::vector<BYTE> VersionResource(const wchar_t* pwszFileVersion) {
  VS_FIXEDFILEINFO fixed{};
  fixed.dwSignature = 0xFEEF04BD;
  fixed.dwStrucVersion = 0x00010000;
  std::vector<BYTE> fixedBytes(sizeof(fixed));
  std::memcpy(fixedBytes.data(), &fixed, sizeof(fixed));
  const size_t cchValue = std::wcslen(pwszFileVersion) + 1;
  const auto* pbyValue = reinterpret_cast<const BYTE*>(pwszFileVersion);
  // The length is in characters with the terminator, the data in bytes, two for each character.
  const auto str = VersionNode(L"FileVersion", 1, std::vector<BYTE>(pbyValue, pbyValue + cchValue * 2),
                               static_cast<WORD>(cchValue), {});
  // The table's name is the language and code page as hex text: 0804 and 04b0, which is 1200.
  const auto table = VersionNode(L"080404b0", 1, {}, 0, {str});
  const auto strings = VersionNode(L"StringFileInfo", 1, {}, 0, {table});
  // The low word is the language and the high word the code page, so the bytes in memory are 04 08
  // b0 04. It must agree with the table name above, because a reader builds that name from this
  // value.
  const DWORD dwTranslation = 0x04b00804;
  std::vector<BYTE> translation(4);
  std::memcpy(translation.data(), &dwTranslation, 4);
  const auto var = VersionNode(L"Translation", 0, translation, 4, {});
  const auto vars = VersionNode(L"VarFileInfo", 1, {}, 0, {var});
  return VersionNode(L"VS_VERSION_INFO", 0, fixedBytes, sizeof(fixed), {strings, vars});
}

// A copy of this program with a version resource added, loaded as a module.
class CVersionedCopy {
 public:
  explicit CVersionedCopy(const wchar_t* pwszFileVersion) {
    wchar_t wszSelf[MAX_PATH] = {};
    wchar_t wszDir[MAX_PATH] = {};
    // GetTempFileNameW with 0 creates an empty file under a unique name, so CopyFileW has to
    // overwrite it: FALSE as its last argument allows that.
    if (GetModuleFileNameW(nullptr, wszSelf, MAX_PATH) == 0 || GetTempPathW(MAX_PATH, wszDir) == 0 ||
        GetTempFileNameW(wszDir, L"zvr", 0, m_wszPath) == 0 || !CopyFileW(wszSelf, m_wszPath, FALSE)) {
      return;
    }
    const auto resource = VersionResource(pwszFileVersion);
    // FALSE here keeps the resources already in the file; FALSE in EndUpdateResourceW writes the
    // change out. The copy can be loaded with its new resource only after that call.
    HANDLE hUpdate = BeginUpdateResourceW(m_wszPath, FALSE);
    if (hUpdate == nullptr ||
        !UpdateResourceW(hUpdate, MAKEINTRESOURCEW(16), MAKEINTRESOURCEW(1), 0x0804,
                         const_cast<BYTE*>(resource.data()), static_cast<DWORD>(resource.size())) ||
        !EndUpdateResourceW(hUpdate, FALSE)) {
      return;
    }
    // Not reached if a step above failed; the member then stays null, so users of the class check
    // Module() first.
    m_hModule = LoadLibraryW(m_wszPath);
  }
  ~CVersionedCopy() {
    // Unloaded first, because Windows does not delete the file of a loaded module. The path is set
    // as soon as the temporary file exists, so the file is removed also when a later step failed.
    if (m_hModule != nullptr) FreeLibrary(m_hModule);
    if (m_wszPath[0] != 0) DeleteFileW(m_wszPath);
  }
  // Two copies would free the module and delete the file twice.
  CVersionedCopy(const CVersionedCopy&) = delete;
  CVersionedCopy& operator=(const CVersionedCopy&) = delete;
  HMODULE Module() const { return m_hModule; }

 private:
  wchar_t m_wszPath[MAX_PATH] = {};
  HMODULE m_hModule = nullptr;
};

TEST(CSPUtilVersion, ReadsTheStringOfTheFirstTranslation) {
  struct Case {
    const wchar_t* pwszResource;
    const wchar_t* pwszExpected;
  } const kCases[] = {
      {L"3.1.4.15", L"3.1.4.15"},
      // Longer than the caller's buffer: cut, still terminated.
      {L"1.2.3.4 (build 2026-12-12, branch main)", L"1.2.3.4 (build 2026-12-12, bran"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.pwszExpected, c.pwszExpected + std::wcslen(c.pwszExpected)));
    CVersionedCopy copy(c.pwszResource);
    ASSERT_NE(copy.Module(), nullptr) << GetLastError();
    wchar_t wszVersion[CSP_MODULE_VERSION_CHARS];
    ASSERT_EQ(ReadModuleVersion(copy.Module(), wszVersion), S_OK);
    EXPECT_EQ(std::wstring(wszVersion), std::wstring(c.pwszExpected));
  }
}

// ---------------------------------------------------------------- named events

std::wstring UniqueEventName(const wchar_t* pwszTag) {
  // The GUID makes the name new for each call, so a test does not open an event left by another
  // test or process.
  wchar_t wszGuid[CSP_GUID_STRING_CHARS];
  EXPECT_EQ(CreateGUIDString(wszGuid), S_OK);
  return std::wstring(L"Local\\zimo-test-") + pwszTag + L"-" + wszGuid;
}

TEST(CSPUtilEvent, CreatesAndOpensTheSameEvent) {
  const std::wstring name = UniqueEventName(L"shared");
  HANDLE hFirst = nullptr;
  HANDLE hSecond = nullptr;
  ASSERT_EQ(CreateNamedEvent(name.c_str(), &hFirst), S_OK);
  ASSERT_NE(hFirst, nullptr);
  EXPECT_EQ(WaitForSingleObject(hFirst, 0), static_cast<DWORD>(WAIT_TIMEOUT));  // starts non-signalled
  ASSERT_EQ(CreateNamedEvent(name.c_str(), &hSecond), S_OK);
  ASSERT_NE(hSecond, nullptr);
  // Set through one handle, seen through the other, and stays set (manual reset).
  ASSERT_TRUE(SetEvent(hSecond));
  EXPECT_EQ(WaitForSingleObject(hFirst, 0), WAIT_OBJECT_0);
  // The second wait is the proof of manual reset: an auto-reset event would have been cleared by
  // the first.
  EXPECT_EQ(WaitForSingleObject(hFirst, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(ResetEvent(hFirst));
  EXPECT_EQ(WaitForSingleObject(hSecond, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  // Without a handle output the event is made and closed again.
  EXPECT_EQ(CreateNamedEvent(name.c_str(), nullptr), S_OK);
  CloseHandle(hSecond);
  CloseHandle(hFirst);

  EXPECT_EQ(CreateNamedEvent(nullptr, &hFirst), E_INVALIDARG);
  EXPECT_EQ(CreateNamedEvent(L"", &hFirst), E_INVALIDARG);
}

TEST(CSPUtilEvent, NameTakenByAnotherKindOfObjectFails) {
  const std::wstring name = UniqueEventName(L"taken");
  // Named events and mutexes share one name space, so the name is taken by an object of the wrong
  // kind.
  HANDLE hMutex = CreateMutexW(nullptr, FALSE, name.c_str());
  ASSERT_NE(hMutex, nullptr);
  HANDLE hEvent = INVALID_HANDLE_VALUE;
  const HRESULT hr = CreateNamedEvent(name.c_str(), &hEvent);
  // ERROR_INVALID_HANDLE is 6, so 0x80070006 is expected. The handle output keeps the value it
  // had.
  EXPECT_EQ(hr, CSPFoldStatus(ERROR_INVALID_HANDLE));
  EXPECT_EQ(hEvent, INVALID_HANDLE_VALUE);
  CloseHandle(hMutex);
}

TEST(CSPUtilEvent, DaclGrantsOnlyWaitAndSignal) {
  // S-1-1-0 is Everyone, S-1-5-18 the local system account and S-1-5-32-544 the Administrators
  // group. The rows follow the order of the entries in the DACL.
  struct Expected {
    const wchar_t* pwszSid;
    DWORD dwMask;
  };
  struct Case {
    ECSPEventSignal eSignal;
    std::vector<Expected> aces;
  } const kCases[] = {
      {ECSPEventSignal::Everyone, {{L"S-1-1-0", SYNCHRONIZE | EVENT_MODIFY_STATE}}},
      {ECSPEventSignal::AdminsOnly,
       {{L"S-1-1-0", SYNCHRONIZE},
        {L"S-1-5-18", SYNCHRONIZE | EVENT_MODIFY_STATE},
        {L"S-1-5-32-544", SYNCHRONIZE | EVENT_MODIFY_STATE}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.eSignal));
    const std::wstring name = UniqueEventName(L"dacl");
    HANDLE hEvent = nullptr;
    ASSERT_EQ(CreateNamedEvent(name.c_str(), &hEvent, c.eSignal), S_OK);
    // The owner may still read the DACL.
    HANDLE hRead = OpenEventW(READ_CONTROL, FALSE, name.c_str());
    // No entry grants READ_CONTROL; Windows gives it to the owner of the object by itself.
    ASSERT_NE(hRead, nullptr) << GetLastError();
    PACL pDacl = nullptr;
    PSECURITY_DESCRIPTOR pSd = nullptr;
    // pDacl points into the descriptor that pSd receives, so only pSd is freed, and only after the
    // last entry was read.
    ASSERT_EQ(GetSecurityInfo(hRead, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &pDacl,
                              nullptr, &pSd),
              static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_NE(pDacl, nullptr);  // not a null DACL
    ASSERT_EQ(pDacl->AceCount, c.aces.size());
    for (DWORD i = 0; i < pDacl->AceCount; ++i) {
      void* pvAce = nullptr;
      ASSERT_TRUE(GetAce(pDacl, i, &pvAce));
      auto* pAce = static_cast<ACCESS_ALLOWED_ACE*>(pvAce);
      ASSERT_EQ(pAce->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
      PSID pExpected = nullptr;
      ASSERT_TRUE(ConvertStringSidToSidW(c.aces[i].pwszSid, &pExpected));
      // The SID is stored inside the entry; SidStart is its first part, so its address serves as
      // the SID.
      EXPECT_TRUE(EqualSid(&pAce->SidStart, pExpected)) << i;
      // Compared for equality, so a further right such as DELETE would fail. Waiting and
      // signalling together are 0x00100002.
      EXPECT_EQ(pAce->Mask, c.aces[i].dwMask) << i;
      LocalFree(pExpected);
    }
    LocalFree(pSd);
    CloseHandle(hRead);
    CloseHandle(hEvent);
  }
}

// ---------------------------------------------------------------- images

// A 2x3 red RGB PNG.
const BYTE kPng2x3[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00,
    0x02, 0x00, 0x00, 0x00, 0x03, 0x08, 0x02, 0x00, 0x00, 0x00, 0x36, 0x88, 0x49, 0xd6, 0x00, 0x00, 0x00, 0x10, 0x49,
    0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x44, 0x0c, 0x28, 0x14, 0x00, 0x44, 0xd0, 0x05, 0xfb,
    0xa4, 0xcf, 0xde, 0x80, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// GDI+ has to run before an image is made and until the last one is deleted, so each test deletes
// its images in its own body, before TearDown.
class CSPUtilImage : public ::testing::Test {
 protected:
  void SetUp() override {
    Gdiplus::GdiplusStartupInput input;
    ASSERT_EQ(Gdiplus::GdiplusStartup(&m_token, &input, nullptr), Gdiplus::Ok);
  }
  void TearDown() override {
    if (m_token != 0) Gdiplus::GdiplusShutdown(m_token);
  }
  ULONG_PTR m_token = 0;
};

TEST_F(CSPUtilImage, LoadsPngThatOutlivesTheCallersBytes) {
  std::vector<BYTE> bytes(std::begin(kPng2x3), std::end(kPng2x3));
  Gdiplus::Image* pImage = nullptr;
  ASSERT_EQ(LoadImageFromData(bytes.data(), static_cast<DWORD>(bytes.size()), &pImage), S_OK);
  ASSERT_NE(pImage, nullptr);
  // The caller's bytes may go at once: the image reads its own copy.
  std::fill(bytes.begin(), bytes.end(), 0);
  bytes.clear();
  // shrink_to_fit need not free the memory, which is why the bytes are overwritten with zeros
  // first.
  bytes.shrink_to_fit();
  EXPECT_EQ(pImage->GetWidth(), 2u);
  EXPECT_EQ(pImage->GetHeight(), 3u);
  // Drawing reads the pixels after the call returned.
  Gdiplus::Bitmap target(4, 4, PixelFormat32bppARGB);
  {
    Gdiplus::Graphics graphics(&target);
    EXPECT_EQ(graphics.DrawImage(pImage, 0, 0, 2, 3), Gdiplus::Ok);
  }
  Gdiplus::Color color;
  // The image covers columns 0 to 1 and rows 0 to 2 of the target, so (1, 2) is its last pixel.
  ASSERT_EQ(target.GetPixel(1, 2, &color), Gdiplus::Ok);
  EXPECT_EQ(color.GetR(), 255);
  EXPECT_EQ(color.GetG(), 0);
  EXPECT_EQ(color.GetB(), 0);
  delete pImage;  // releases the stream and its memory with the image
}

TEST_F(CSPUtilImage, RefusesBadInput) {
  const BYTE kGarbage[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  struct Case {
    const BYTE* pby;
    DWORD dwSize;
    HRESULT hr;
  } const kCases[] = {
      {nullptr, 10, E_INVALIDARG},
      {kPng2x3, 0, E_INVALIDARG},
      {kGarbage, sizeof(kGarbage), E_POINTER},
      {kPng2x3, 20, E_POINTER},  // truncated PNG
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.dwSize);
    Gdiplus::Image* pImage = nullptr;
    EXPECT_EQ(LoadImageFromData(c.pby, c.dwSize, &pImage), c.hr);
    EXPECT_EQ(pImage, nullptr);
  }
  EXPECT_EQ(LoadImageFromData(kPng2x3, sizeof(kPng2x3), nullptr), E_INVALIDARG);

  // This program carries no PNG resource: the lookup's failure comes back.
  // (A module with one is made in LoadsPngFromAResource.)
  Gdiplus::Image* pImage = nullptr;
  const HRESULT hr = LoadImageFromResource(GetModuleHandleW(nullptr), 109, L"PNG", &pImage);
  EXPECT_LT(hr, 0);
  EXPECT_EQ(static_cast<std::uint32_t>(hr) & 0xFFFF0000u, 0x80070000u);
  EXPECT_EQ(pImage, nullptr);
}

TEST_F(CSPUtilImage, LoadsPngFromAResource) {
  // A copy of this program with the dialogs' background image added to it,
  // loaded as a resource module.
  wchar_t wszSelf[MAX_PATH] = {};
  ASSERT_NE(GetModuleFileNameW(nullptr, wszSelf, MAX_PATH), 0u);
  wchar_t wszDir[MAX_PATH] = {};
  ASSERT_NE(GetTempPathW(MAX_PATH, wszDir), 0u);
  wchar_t wszCopy[MAX_PATH] = {};
  ASSERT_NE(GetTempFileNameW(wszDir, L"zpn", 0, wszCopy), 0u);
  ASSERT_TRUE(CopyFileW(wszSelf, wszCopy, FALSE));
  HANDLE hUpdate = BeginUpdateResourceW(wszCopy, FALSE);
  ASSERT_NE(hUpdate, nullptr);
  // Stored under the type name "PNG" with number 109, the pair that the lookup below asks for.
  ASSERT_TRUE(UpdateResourceW(hUpdate, L"PNG", MAKEINTRESOURCEW(109), MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL),
                              const_cast<BYTE*>(kPng2x3), sizeof(kPng2x3)));
  ASSERT_TRUE(EndUpdateResourceW(hUpdate, FALSE));
  // Mapped as data: the resources can be found, but none of the copy's code runs.
  HMODULE hModule = LoadLibraryExW(wszCopy, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(hModule, nullptr) << GetLastError();

  Gdiplus::Image* pImage = nullptr;
  // EXPECT and not ASSERT, so that the module is still freed and the temporary file deleted after
  // a failure.
  EXPECT_EQ(LoadImageFromResource(hModule, 109, L"PNG", &pImage), S_OK);
  // Another id of the same type is not there.
  Gdiplus::Image* pMissing = nullptr;
  // ERROR_RESOURCE_NAME_NOT_FOUND is 1814, or 0x716, which folds to 0x80070716.
  EXPECT_EQ(LoadImageFromResource(hModule, 110, L"PNG", &pMissing), CSPFoldStatus(ERROR_RESOURCE_NAME_NOT_FOUND));
  EXPECT_EQ(pMissing, nullptr);
  // Has to precede DeleteFileW, since the mapped file cannot be deleted. The image is used only
  // after both calls, which shows that it holds its own data.
  FreeLibrary(hModule);
  DeleteFileW(wszCopy);
  // The image does not depend on the module it came from.
  ASSERT_NE(pImage, nullptr);
  EXPECT_EQ(pImage->GetWidth(), 2u);
  EXPECT_EQ(pImage->GetHeight(), 3u);
  delete pImage;
}

}  // namespace
