// The trace scan every test program runs at exit: a registered secret is
// found in each form a line can carry it (raw, as text, hex in either case
// with or without separators, the provider's hex dump across lines, longer
// than a line), and not where only its length shows. Then the whole road: a
// program that dumps a registered key into its trace fails at exit, the same
// program without the dump passes.
#include <zimo/CSPTrace.h>
#include <zimo/test/TraceSecretScanner.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <zimo/test/WorkerProcess.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using zimo::test::CTraceSecretScanner;
using Bytes = std::vector<std::uint8_t>;

const Bytes kKey = {0x3C, 0x5E, 0x81, 0xB0, 0x4D, 0x27, 0xE9, 0x16, 0xA5, 0xC2, 0x7F, 0x08,
                    0x93, 0xDB, 0x61, 0x4A, 0xF0, 0x1E, 0x58, 0xB7, 0x2C, 0x86, 0xD4, 0xE8};

std::string Hex(const Bytes& rgb, bool bUpper, const char* pszSeparator, const char* pszPrefix = "") {
  std::string str;
  for (std::size_t i = 0; i < rgb.size(); ++i) {
    char sz[8];
    std::snprintf(sz, sizeof(sz), bUpper ? "%s%02X" : "%s%02x", pszPrefix, rgb[i]);
    if (i > 0) str += pszSeparator;
    str += sz;
  }
  return str;
}

std::wstring Widen(const std::string& str) {
  std::wstring wstr;
  for (const char ch : str) wstr.push_back(static_cast<wchar_t>(static_cast<unsigned char>(ch)));
  return wstr;
}

std::wstring WidenBytes(const Bytes& rgb) {
  std::wstring wstr;
  for (const std::uint8_t by : rgb) wstr.push_back(static_cast<wchar_t>(by));
  return wstr;
}

// Sends one line through the scanner as the trace senders do (a wide string
// with its NUL).
void SendLine(CTraceSecretScanner& scanner, const std::wstring& wstrLine) {
  const ZiTraceArg arg{wstrLine.c_str(), (wstrLine.size() + 1) * sizeof(wchar_t)};
  scanner.SendMessage(1, 0, ZI_TRACE_MSG_GUID_API, ZI_TRACE_MSG_INFO, {&arg, 1});
}

// The scanner as the trace sink for a while (the program's own scanner does
// not see these lines).
class CAttached {
 public:
  explicit CAttached(CTraceSecretScanner& scanner) { ZiTraceAttachSink(&scanner, 0xFF); }
  ~CAttached() { zimo::test::RestoreBaseTraceSink(); }
};

struct SFormCase {
  const char* pszName;
  void (*write)(CTraceSecretScanner&, const Bytes&);
  const char* pszForm;  // "" when nothing may be found
};

const SFormCase kFormCases[] = {
    {"raw bytes as a message argument",
     [](CTraceSecretScanner& s, const Bytes& key) {
       const ZiTraceArg arg{key.data(), key.size()};
       s.SendMessage(1, 0, ZI_TRACE_MSG_GUID_API, ZI_TRACE_MSG_INFO, {&arg, 1});
     },
     "raw"},
    {"as text, one wide character a byte", [](CTraceSecretScanner& s, const Bytes& key) {
       SendLine(s, L"[Fn] key: " + WidenBytes(key) + L" end");
     },
     "text"},
    {"hex, upper case, no separators",
     [](CTraceSecretScanner& s, const Bytes& key) { SendLine(s, L"[Fn] key " + Widen(Hex(key, true, ""))); }, "hex"},
    {"hex, lower case, blanks",
     [](CTraceSecretScanner& s, const Bytes& key) { SendLine(s, L"key=" + Widen(Hex(key, false, " ")) + L";"); },
     "hex"},
    {"hex, colons", [](CTraceSecretScanner& s, const Bytes& key) { SendLine(s, Widen(Hex(key, true, ":"))); }, "hex"},
    {"hex, 0x prefixes and commas",
     [](CTraceSecretScanner& s, const Bytes& key) { SendLine(s, L"{" + Widen(Hex(key, false, ", ", "0x")) + L"}"); },
     "hex"},
    {"hex inside a longer run, at an odd digit",
     [](CTraceSecretScanner& s, const Bytes& key) { SendLine(s, L"v=A" + Widen(Hex(key, false, "")) + L"F"); },
     "hex"},
    {"provider hex dump, across a line break",
     [](CTraceSecretScanner& s, const Bytes& key) {
       Bytes buffer(10, 0x41);  // the key starts at byte 10 of a 16-byte line
       buffer.insert(buffer.end(), key.begin(), key.end());
       CAttached attached(s);
       TraceHexDump(buffer.data(), buffer.size());
     },
     "hex dump"},
    {"provider hex dump of a key longer than a line",
     [](CTraceSecretScanner& s, const Bytes& key) {
       Bytes longKey;
       for (int i = 0; i < 4; ++i) longKey.insert(longKey.end(), key.begin(), key.end());
       longKey[0] ^= 0xFF;  // not the short key itself
       s.AddSecret(longKey, "long key");
       CAttached attached(s);
       TraceHexDump(longKey.data(), longKey.size());
     },
     "hex dump"},
    {"its length only",
     [](CTraceSecretScanner& s, const Bytes& key) { SendLine(s, L"[Fn] key length: 24 (0x18)"); }, ""},
    {"a dump of the key with one byte changed",
     [](CTraceSecretScanner& s, const Bytes& key) {
       Bytes other = key;
       other[12] ^= 0x01;
       CAttached attached(s);
       TraceHexDump(other.data(), other.size());
     },
     ""},
    {"the halves of the key in two separate dumps",
     [](CTraceSecretScanner& s, const Bytes& key) {
       CAttached attached(s);
       TraceHexDump(key.data(), 12);
       TraceHexDump(key.data() + 12, 12);
     },
     ""},
};

TEST(TraceSecretScanner, FindsARegisteredSecretInEveryForm) {
  for (const SFormCase& c : kFormCases) {
    CTraceSecretScanner scanner;
    ASSERT_TRUE(scanner.AddSecret(kKey, "test key"));
    c.write(scanner, kKey);
    const auto findings = scanner.Scan();
    if (*c.pszForm == '\0') {
      EXPECT_TRUE(findings.empty()) << c.pszName << ": found as " << findings.front().strForm << " in "
                                    << findings.front().strLine;
      continue;
    }
    bool bFound = false;
    for (const auto& finding : findings) bFound = bFound || finding.strForm == c.pszForm;
    EXPECT_TRUE(bFound) << c.pszName << ": not found as " << c.pszForm;
  }
}

TEST(TraceSecretScanner, ASecretRegisteredAfterItWasTracedIsStillFound) {
  CTraceSecretScanner scanner;
  SendLine(scanner, L"[Fn] session " + Widen(Hex(kKey, true, "")));
  EXPECT_TRUE(scanner.Scan().empty());
  scanner.AddSecret(kKey, "session key");
  const auto findings = scanner.Scan();
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].strLabel, "session key");
  EXPECT_EQ(findings[0].strForm, "hex");
}

TEST(TraceSecretScanner, ShortValuesAreNotKept) {
  CTraceSecretScanner scanner;
  EXPECT_FALSE(scanner.AddSecret(Bytes{1, 2, 3}, "three bytes"));
  EXPECT_TRUE(scanner.AddSecret(Bytes{'8', '0', '4', '9'}, "PIN"));
  SendLine(scanner, L"[Fn] PIN length: 4");
  EXPECT_TRUE(scanner.Scan().empty());
  SendLine(scanner, L"[Fn] PIN: 8049");
  EXPECT_EQ(scanner.Scan().size(), 1u);
}

// ---------------------------------------------------------------- the whole program

constexpr char kWorkerVariable[] = "ZIMO_TRACE_SCAN_WORKER";

// Run only as a worker: registers a key with the program's scanner and, for
// the job "dump", dumps it into the trace as a careless developer would.
TEST(TraceScanWorker, Run) {
  const char* pszJob = std::getenv(kWorkerVariable);
  if (pszJob == nullptr) GTEST_SKIP() << "runs only as a worker process";
  zimo::test::RegisterTraceSecret(kKey, "worker's key");
  CSPTraceStep(L"Worker", L"Key length checked");
  if (std::string(pszJob) == "dump") {
    TraceHexDump(kKey.data(), kKey.size());
  }
}

// Runs this program as a worker for the job; its exit code.
int RunWorker(const std::string& strJob) {
  const char* pszFilter = "TraceScanWorker.Run";
#ifdef _WIN32
  PROCESS_INFORMATION info{};
  if (!zimo::test::StartWorkerProcess(kWorkerVariable, strJob, pszFilter, 0, &info)) return -1;
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD dwExit = 0;
  GetExitCodeProcess(info.hProcess, &dwExit);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return static_cast<int>(dwExit);
#else
  char szExe[4096] = {};
  const ssize_t cch = readlink("/proc/self/exe", szExe, sizeof(szExe) - 1);
  if (cch <= 0) return -1;
  const std::string strCommand =
      std::string(kWorkerVariable) + "=" + strJob + " '" + szExe + "' --gtest_filter=" + pszFilter;
  const int nStatus = std::system(strCommand.c_str());
  return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
#endif
}

TEST(TraceSecretScanner, AProgramThatDumpsARegisteredKeyFailsAtExit) {
  EXPECT_EQ(RunWorker("clean"), 0) << "the worker passes when nothing shows the key";
  EXPECT_EQ(RunWorker("dump"), 1) << "the scan at exit fails the worker that dumped the key";
}

}  // namespace
