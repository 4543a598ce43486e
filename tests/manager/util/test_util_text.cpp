// The utility library's text and encodings: Base64 against OpenSSL's
// encoder (the same characters once the line breaks are taken out; lines of
// 76 characters ending in CR LF; padding only where the flags allow it) at
// and around the line boundary, decoding of text with line breaks, foreign
// characters and wrong padding; hexadecimal text to bytes; byte reversal,
// underscores and duplication.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zimo/manager/util/TextEncoding.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace zimo::manager::util;

// Fills n bytes with a fixed pattern, so two calls with the same n give equal data. The cast keeps
// the low 8 bits: the first bytes are 11, 48 and 85, and index 7 gives 270, stored as 14. Since 37
// is odd, values repeat only after 256 bytes.
std::vector<BYTE> Bytes(int n) {
  std::vector<BYTE> data(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) data[static_cast<size_t>(i)] = static_cast<BYTE>(i * 37 + 11);
  return data;
}

std::string OpenSslBase64(const std::vector<BYTE>& data) {
  // Four characters for every started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes but leaves out of its result. For 58 bytes that is 4 * 20 + 1 = 81, and
  // the resize below cuts it to 80.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Turns a failure into the text "<failed>", so a caller can expect either outcome with one
// comparison; phr hands out the code itself.
std::string Encode(const std::vector<BYTE>& data, DWORD dwFlags, HRESULT* phr = nullptr) {
  char* psz = nullptr;
  int n = -1;
  // data() of an empty vector may be null. A real address makes the zero length the only unusual
  // thing about the call.
  const BYTE byEmpty = 0;
  const HRESULT hr =
      Base64EncodeEx(data.empty() ? &byEmpty : data.data(), static_cast<int>(data.size()), &psz, &n, dwFlags);
  if (phr != nullptr) *phr = hr;
  // Takes the array before the early return below, so both paths free it with delete[].
  const std::unique_ptr<char[]> owner(psz);
  if (hr < 0) {
    EXPECT_EQ(n, 0) << "the length is 0 after a failure";
    return "<failed>";
  }
  EXPECT_EQ(static_cast<size_t>(n), std::strlen(psz));
  return std::string(psz, static_cast<size_t>(n));
}

std::string WithoutBreaks(std::string str) {
  std::string out;
  for (char ch : str)
    if (ch != '\r' && ch != '\n') out += ch;
  return out;
}

TEST(UtilBase64, AgainstOpenSsl) {
  // 57 bytes are 19 groups, exactly one line of 76 characters; 114 and 171 fill two and three
  // lines. The neighbouring sizes cover each padding length on both sides of a boundary.
  for (int n : {0, 1, 2, 3, 55, 56, 57, 58, 59, 60, 113, 114, 115, 171, 1000}) {
    SCOPED_TRACE(n);
    const auto data = Bytes(n);
    const std::string strSsl = OpenSslBase64(data);
    std::string strUnpadded = strSsl;
    while (!strUnpadded.empty() && strUnpadded.back() == '=') strUnpadded.pop_back();
    const std::string strLines = Encode(data, 0);
    EXPECT_EQ(WithoutBreaks(strLines), strSsl);
    // Lines: every CR LF follows a full line of 76; nothing else breaks.
    size_t nStart = 0;
    for (size_t nBreak = strLines.find("\r\n"); nBreak != std::string::npos; nBreak = strLines.find("\r\n", nStart)) {
      EXPECT_EQ(nBreak - nStart, 76u);
      nStart = nBreak + 2;
    }
    EXPECT_LE(strLines.size() - nStart, 76u);
    // A full last line gets its break too, so 57 bytes already contain one.
    EXPECT_EQ(strLines.find('\n') == std::string::npos, n < 57);
    EXPECT_EQ(Encode(data, BASE64_FLAG_NOCRLF), n == 0 ? "<failed>" : strSsl);
    EXPECT_EQ(WithoutBreaks(Encode(data, BASE64_FLAG_NOPAD)), strUnpadded);
    EXPECT_EQ(Encode(data, BASE64_FLAG_NOPAD | BASE64_FLAG_NOCRLF), n == 0 ? "<failed>" : strUnpadded);
  }
}

TEST(UtilBase64, LineBoundary) {
  struct SCase {
    int n;
    DWORD dwFlags;
    size_t nLength;
    const char* pszTail;  // the text's end
  };
  // Lengths count the breaks: 57 bytes give 76 + 2 = 78, while 58 and 60 bytes both give 76 + 2 +
  // 4 = 82, with and without padding.
  const SCase cases[] = {
      {0, 0, 0, ""}, {57, 0, 78, "\r\n"}, {58, 0, 82, "=="}, {60, 0, 82, ""}, {58, BASE64_FLAG_NOCRLF, 80, "=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    const std::string str = Encode(Bytes(c.n), c.dwFlags);
    EXPECT_EQ(str.size(), c.nLength);
    const std::string tail = c.pszTail;
    // The smaller size keeps the subtraction from wrapping when the text is shorter than the tail.
    // An empty tail matches every text, so those rows rest on the length.
    EXPECT_EQ(str.substr(str.size() - std::min(str.size(), tail.size())), tail);
  }
  const std::string str60 = Encode(Bytes(60), 0);
  EXPECT_EQ(str60.substr(76, 2), "\r\n");
  EXPECT_EQ(str60.find('='), std::string::npos);
  HRESULT hr = S_OK;
  Encode({}, BASE64_FLAG_NOCRLF, &hr);
  EXPECT_EQ(hr, UTIL_E_FAIL);
}

TEST(UtilBase64, RequiredLengthLimits) {
  EXPECT_EQ(Base64EncodeGetRequiredLength(536870911, BASE64_FLAG_NOCRLF), 715827884);  // 715827882, grown to a group
  // 536870911 * 4 is 2147483644 and still fits an int; one byte more gives 2147483648, which does
  // not, and the result is 0.
  EXPECT_EQ(Base64EncodeGetRequiredLength(536870912, 0), 0);
  EXPECT_EQ(Base64EncodeGetRequiredLength(-1, 0), 0);
  char sz[8];
  int n = 8;
  EXPECT_FALSE(Base64Encode(Bytes(6).data(), 6, sz, &n, 0)) << "8 characters of room, 10 required";
}

// A failure returns an empty vector, so a test that expects failure must look at phr.
std::vector<BYTE> Decode(const std::string& strText, HRESULT* phr = nullptr) {
  BYTE* pby = nullptr;
  int n = -1;
  const HRESULT hr = Base64DecodeEx(strText.data(), static_cast<int>(strText.size()), &pby, &n);
  if (phr != nullptr) *phr = hr;
  const std::unique_ptr<BYTE[]> owner(pby);
  if (hr < 0) return {};
  return std::vector<BYTE>(pby, pby + n);
}

TEST(UtilBase64, Decoding) {
  const auto data = Bytes(200);
  EXPECT_EQ(Decode(Encode(data, 0)), data) << "with line breaks";
  EXPECT_EQ(Decode(OpenSslBase64(data)), data);
  const std::vector<BYTE> abc = {'a', 'b', 'c'};
  struct SCase {
    const char* pszName;
    std::string strText;
    std::vector<BYTE> expected;
  };
  // Padding counts as skipped text wherever it stands. "YWI" carries 18 bits and yields two bytes;
  // the lone Z carries only 6 and yields none. The explicit length 9 keeps the NUL inside the
  // string, and decoding ends there.
  const SCase cases[] = {
      {"plain", "YWJj", abc},
      {"whitespace and breaks", " Y W\r\nJ\tj ", abc},
      {"outside the alphabet", "Y*W!J#j", abc},
      {"padding in the middle", "YW==Jj", abc},
      {"missing padding", "YWI", {'a', 'b'}},
      {"too much padding", "YQ====", {'a'}},
      {"a lone character", "YWJjZ", abc},
      {"NUL at a group start", std::string("YWJj\0YWJj", 9), abc},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszName);
    EXPECT_EQ(Decode(c.strText), c.expected);
  }
  HRESULT hr = S_OK;
  Decode("", &hr);
  EXPECT_EQ(hr, UTIL_E_FAIL) << "a text length of 0";
  BYTE rgb[2];
  int n = 2;
  EXPECT_FALSE(Base64Decode("YWJj", 4, rgb, &n)) << "three bytes into two";
  int nLen = 7;
  BYTE* pby = nullptr;
  EXPECT_EQ(Base64DecodeEx(nullptr, 4, &pby, &nLen), UTIL_E_INVALIDARG);
  EXPECT_EQ(nLen, 0);
}

TEST(UtilHex, ConvertStringToBinaryData) {
  struct SCase {
    const char* pszText;
    BYTE byReverse;
    HRESULT hExpected;
    std::vector<BYTE> expected;
  };
  // Reversal swaps whole bytes, not the digits within them. An odd last digit is dropped, so "0a1"
  // gives only 0x0A.
  const SCase cases[] = {
      {"0a1B", 0, 0, {0x0A, 0x1B}},
      {"0a1B", 1, 0, {0x1B, 0x0A}},
      {"0a1", 0, 0, {0x0A}},
      {"0a1", 1, 0, {0x0A}},
      {"", 0, 0, {}},
      {"0x1B", 0, UTIL_E_INVALIDARG, {}},
      {"0a 1B", 0, UTIL_E_INVALIDARG, {}},
      {"FFee00", 0, 0, {0xFF, 0xEE, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszText);
    BYTE* pby = nullptr;
    int n = -1;
    EXPECT_EQ(ConvertStringToBinaryData(c.pszText, &pby, &n, c.byReverse), c.hExpected);
    const std::unique_ptr<BYTE[]> owner(pby);
    if (c.hExpected == 0) {
      // Holds for the empty text as well: success with n of 0 still hands back an array.
      ASSERT_NE(pby, nullptr);
      EXPECT_EQ(std::vector<BYTE>(pby, pby + n), c.expected);
    } else {
      EXPECT_EQ(pby, nullptr);
      EXPECT_EQ(n, -1) << "nothing written on failure";
    }
  }
  BYTE* pby = nullptr;
  int n = 0;
  EXPECT_EQ(ConvertStringToBinaryData(nullptr, &pby, &n, 0), UTIL_E_INVALIDARG);
  EXPECT_EQ(ConvertStringToBinaryData("00", nullptr, &n, 0), UTIL_E_INVALIDARG);
  EXPECT_EQ(ConvertStringToBinaryData("00", &pby, nullptr, 0), UTIL_E_INVALIDARG);
}

TEST(UtilText, SwapUnderscoresDuplicate) {
  char sz[] = "abc";
  SwapChars(sz, 3);
  EXPECT_STREQ(sz, "cba");
  SwapChars(sz, 0);
  EXPECT_STREQ(sz, "cba");
  char sz2[] = "abc";
  // Only the first two characters trade places; the rest of the text stays.
  SwapChars(sz2, 2);
  EXPECT_STREQ(sz2, "bac");
  SwapChars(nullptr, 3);

  wchar_t wsz[] = L"_a__b_";
  ReplaceUnderscoresWithBlanks(wsz);
  EXPECT_STREQ(wsz, L" a  b ");

  const std::unique_ptr<wchar_t[]> copy(DuplicateString(L"Token name"));
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy.get(), L"Token name");
  EXPECT_EQ(DuplicateString(nullptr), nullptr);
}

}  // namespace
