// Device notices and the device-result mapping under Wine: the mapping table;
// the receivers' check of WM_COPYDATA payloads; notices of every code reaching
// the CSP's and the manager's windows in another process (and a CSP window of
// this process whose class differs only in letter case), chosen by the
// recipient bits; malformed notices sent across processes and refused by the
// receiver; a receiver whose thread does not pump, which the sender passes
// over after its bound.
//
// The second process is this same program, started again with a gtest filter
// that selects the worker test and an environment variable that names the
// instance identifier it uses.
#include <zimo/test/MessagePump.h>

#include <gtest/gtest.h>
#include <windows.h>
#include <zimo/CSPNotice.h>
#include <zimo/test/TraceCapture.h>
#include <zimo/test/WorkerProcess.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

using zimo::test::PumpUntilSignalled;

constexpr char kWorkerVariable[] = "ZIMO_NOTICE_WORKER";
// Generous bounds for waits on other processes and threads; nothing is timed.
constexpr DWORD kWorkerWaitMs = 120000;
constexpr DWORD kThreadWaitMs = 60000;

// ---------------------------------------------------------------- helpers

std::wstring Widen(const std::string& str) { return std::wstring(str.begin(), str.end()); }

// An instance identifier of this run, so that windows of other runs in the
// same session never take part.
std::string RunInstanceId(char chTag) {
  char sz[16] = {};
  std::snprintf(sz, sizeof(sz), "%c%08lX", chTag, static_cast<unsigned long>(GetCurrentProcessId()));
  return sz;
}

std::wstring ClassName(DWORD dwRecipient, const std::wstring& strInstance) {
  wchar_t sz[CSP_NOTICE_CLASS_CHARS];
  EXPECT_EQ(FormatCSPNoticeClassName(dwRecipient, strInstance.c_str(), sz), S_OK);
  return sz;
}

std::wstring Lowercase(std::wstring str) {
  for (auto& ch : str) {
    if (ch >= L'A' && ch <= L'Z') ch = static_cast<wchar_t>(ch - L'A' + L'a');
  }
  return str;
}

std::string EventName(const std::string& strInstance, const char* pszWhat) {
  return "Local\\ZimoNotice" + std::string(pszWhat) + "-" + strInstance;
}

std::string ReportPath(const std::string& strInstance) {
  char szTemp[MAX_PATH] = {};
  GetTempPathA(MAX_PATH, szTemp);
  return std::string(szTemp) + "zimo-notice-" + strInstance + ".txt";
}

// What a receiving window recorded: "<code> <serial>" for each notice it
// accepted, "ignored <cbData>" for each one it refused.
std::string DescribeNotice(const COPYDATASTRUCT* pCopyData, bool* pbAccepted) {
  SCSPNotice notice;
  const HRESULT hr = ReadCSPNotice(pCopyData, &notice);
  *pbAccepted = hr == S_OK;
  char sz[64] = {};
  if (hr == S_OK) {
    EXPECT_EQ(std::strlen(notice.szSerial), notice.cchSerial);
    std::snprintf(sz, sizeof(sz), "%lX %s", static_cast<unsigned long>(notice.dwCode), notice.szSerial);
  } else {
    EXPECT_EQ(hr, E_INVALIDARG);
    EXPECT_EQ(notice.dwCode, 0u) << "a refused notice leaves nothing behind";
    std::snprintf(sz, sizeof(sz), "ignored %lu", static_cast<unsigned long>(pCopyData->cbData));
  }
  return sz;
}

// Receiving windows: each keeps its log in the vector its user data points at.
LRESULT CALLBACK RecorderProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  if (uMsg == WM_COPYDATA) {
    auto* pLog = reinterpret_cast<std::vector<std::string>*>(GetWindowLongPtrW(hWnd, GWLP_USERDATA));
    bool bAccepted = false;
    const std::string strEntry = DescribeNotice(reinterpret_cast<const COPYDATASTRUCT*>(lParam), &bAccepted);
    if (pLog != nullptr) pLog->push_back(strEntry);
    return bAccepted ? TRUE : FALSE;
  }
  return DefWindowProcW(hWnd, uMsg, wParam, lParam);
}

// A top-level window of the class (registered on first use in this process)
// that records into pLog.
HWND MakeRecorder(const std::wstring& strClass, const std::wstring& strTitle, std::vector<std::string>* pLog) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = RecorderProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = strClass.c_str();
  if (RegisterClassW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return nullptr;
  HWND hWnd = CreateWindowExW(0, strClass.c_str(), strTitle.c_str(), WS_OVERLAPPEDWINDOW, 0, 0, 100, 60, nullptr,
                              nullptr, GetModuleHandleW(nullptr), nullptr);
  if (hWnd != nullptr) SetWindowLongPtrW(hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(pLog));
  return hWnd;
}

struct SHandle {
  HANDLE h = nullptr;
  ~SHandle() {
    if (h != nullptr) CloseHandle(h);
  }
};

// ---------------------------------------------------------------- result mapping

TEST(MapMidwareError, Table) {
  const HRESULT hrFallback = NTE_NO_KEY;
  struct SCase {
    std::uint32_t uDevice;
    std::uint32_t uMapped;  // 0 for "the fallback"
  };
  const SCase cases[] = {{0x800063C0u, 0x8010006Bu},
                         {0x800063C5u, 0x8010006Bu},
                         {0x800063CFu, 0x8010006Bu},
                         {0x8000F527u, 0x8010006Bu},
                         {0x80006982u, 0x8010006Fu},
                         {0x80006983u, 0x8010006Cu},  // PIN blocked
                         {0x80006985u, 0x8010006Au},
                         {0x8000F102u, 0x80100024u},
                         {0x8000F204u, 0x80100024u},
                         {0x8000F322u, 0x8010006Eu},
                         {0x8000F323u, 0x8010000Au},
                         {0x80070079u, 0x8010000Au},
                         // The HID transport's reply for a token busy too long,
                         // and ERROR_TIMEOUT (smart-card bound, device mutex).
                         {0x800005B4u, 0x8010000Au},
                         {0x800705B4u, 0x8010000Au},
                         {0x8000F324u, 0x8010001Fu},
                         {0x8000F511u, 0x80090005u},
                         {0x8007001Fu, 0x80100069u},
                         {0x8007048Fu, 0x80100069u},
                         {0x80070114u, 0x80090008u},
                         {0x80070209u, 0x80090008u},
                         {0x80070212u, 0x80090006u},
                         // Neighbours of the table's entries are not in it.
                         {0x800063BFu, 0},
                         {0x800063D0u, 0},
                         {0x800063C0u | 0x20000000u, 0},
                         {0x8000F528u, 0},
                         {0x80006984u, 0},
                         {0x800005B5u, 0},
                         {0x8000F325u, 0},
                         {0x80070213u, 0},
                         {0x00006982u, 0},
                         {0u, 0},
                         {1u, 0},
                         {0x80004005u, 0}};
  for (const auto& c : cases) {
    const auto hrDevice = static_cast<HRESULT>(c.uDevice);
    SCOPED_TRACE(testing::Message() << std::hex << "device result 0x" << c.uDevice);
    if (c.uMapped != 0) {
      EXPECT_EQ(static_cast<std::uint32_t>(MapMidwareError(hrDevice, hrFallback)), c.uMapped);
      EXPECT_EQ(static_cast<std::uint32_t>(MapMidwareError(hrDevice, hrDevice)), c.uMapped);
    } else {
      EXPECT_EQ(MapMidwareError(hrDevice, hrFallback), hrFallback);
      EXPECT_EQ(MapMidwareError(hrDevice, hrDevice), hrDevice) << "passes through when it is its own fallback";
    }
  }
}

// ---------------------------------------------------------------- class names and the receivers' check

TEST(CSPNotice, ClassNames) {
  EXPECT_EQ(ClassName(CSP_NOTICE_TO_CSP, CSP_NOTICE_DEFAULT_INSTANCE_ID), L"ATL:C15205B3.C13EE2625535");
  EXPECT_EQ(ClassName(CSP_NOTICE_TO_MANAGER, CSP_NOTICE_DEFAULT_INSTANCE_ID), L"ATL:0D19DD55.C13EE2625535");
  wchar_t sz[CSP_NOTICE_CLASS_CHARS];
  // 13 characters of prefix and dot leave 18 for the identifier.
  EXPECT_EQ(FormatCSPNoticeClassName(CSP_NOTICE_TO_CSP, L"ABCDEFGHIJKLMNOPQR", sz), S_OK);
  EXPECT_EQ(std::wcslen(sz), CSP_NOTICE_CLASS_CHARS - 1);
  EXPECT_EQ(FormatCSPNoticeClassName(CSP_NOTICE_TO_CSP, L"ABCDEFGHIJKLMNOPQRS", sz), E_INVALIDARG);
  EXPECT_EQ(FormatCSPNoticeClassName(CSP_NOTICE_TO_ALL, L"X", sz), E_INVALIDARG);
  EXPECT_EQ(FormatCSPNoticeClassName(CSP_NOTICE_TO_CSP, nullptr, sz), E_INVALIDARG);
}

TEST(CSPNotice, ReceiverChecksEveryPayload) {
  const std::string strBig(4096, 'A');
  const char kWithNul[] =
      "ZM12\0"
      "3456";
  struct SCase {
    const char* pszName;
    ULONG_PTR dwCode;
    const char* pchData;
    DWORD cbData;
    bool bValid;
  };
  const SCase cases[] = {
      {"empty serial", 0x74A, nullptr, 0, true},
      {"empty serial, data pointer set", 0x741, "ignored", 0, true},
      {"16 bytes", 0x741, "ZM20261212000001", 16, true},
      {"31 bytes", 0x744, strBig.data(), 31, true},
      {"32 bytes", 0x744, strBig.data(), 32, false},
      {"4096 bytes", 0x744, strBig.data(), 4096, false},
      {"NUL inside", 0x741, kWithNul, 9, false},
      {"NUL first", 0x741, kWithNul + 4, 5, false},
      {"NUL last", 0x741, kWithNul, 5, false},
      {"length without data", 0x741, nullptr, 4, false},
      {"code below", 0x740, "ZM01", 4, false},
      {"code above", 0x74B, "ZM01", 4, false},
      {"code 0", 0, nullptr, 0, false},
      {"code in high bits", static_cast<ULONG_PTR>(0x741) | (static_cast<ULONG_PTR>(1) << 31), "ZM01", 4, false},
      // On a 64-bit receiver: the code is the whole dwData, not its low half.
      {"code in the top bit", static_cast<ULONG_PTR>(0x741) | (static_cast<ULONG_PTR>(1) << (sizeof(ULONG_PTR) * 8 - 1)),
       "ZM01", 4, false},
      {"lowest code", 0x741, "ZM01", 4, true},
      {"highest code", 0x74A, "ZM01", 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszName);
    COPYDATASTRUCT cds{c.dwCode, c.cbData, const_cast<char*>(c.pchData)};
    SCSPNotice notice;
    std::memset(notice.szSerial, 'x', sizeof(notice.szSerial));
    notice.dwCode = 0x12345;
    const HRESULT hr = ReadCSPNotice(&cds, &notice);
    if (c.bValid) {
      ASSERT_EQ(hr, S_OK);
      EXPECT_EQ(notice.dwCode, c.dwCode);
      EXPECT_EQ(notice.cchSerial, c.cbData);
      EXPECT_EQ(std::string(notice.szSerial), std::string(c.pchData != nullptr ? c.pchData : "", c.cbData));
    } else {
      EXPECT_EQ(hr, E_INVALIDARG);
      EXPECT_EQ(notice.dwCode, 0u);
      EXPECT_EQ(notice.cchSerial, 0u);
      EXPECT_EQ(notice.szSerial[0], '\0');
    }
  }
  COPYDATASTRUCT cds{0x741, 0, nullptr};
  SCSPNotice notice;
  EXPECT_EQ(ReadCSPNotice(nullptr, &notice), E_POINTER);
  EXPECT_EQ(ReadCSPNotice(&cds, nullptr), E_POINTER);
}

TEST(CSPNotice, SenderRefusesInvalidNotices) {
  const std::wstring strInstance = Widen(RunInstanceId('R'));
  const std::string str32(32, 'S');
  std::vector<std::string> log;
  const HWND hCsp = MakeRecorder(ClassName(CSP_NOTICE_TO_CSP, strInstance), L"notice-refused", &log);
  ASSERT_NE(hCsp, nullptr);
  struct SCase {
    const char* pszName;
    DWORD dwCode;
    const char* pszSerial;
    const wchar_t* pwszInstance;
  };
  const SCase cases[] = {
      {"code below", 0x740, "ZM01", strInstance.c_str()},
      {"code above", 0x74B, "ZM01", strInstance.c_str()},
      {"serial of 32 bytes", 0x741, str32.c_str(), strInstance.c_str()},
      {"instance identifier too long", 0x741, "ZM01", L"ABCDEFGHIJKLMNOPQRS"},
      {"no instance identifier", 0x741, "ZM01", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszName);
    SetLastError(0);
    EXPECT_FALSE(NotifyCSPAndMgrWindows(static_cast<BroadcastMessageCode>(c.dwCode), CSP_NOTICE_TO_ALL, c.pszSerial,
                                        c.pwszInstance));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  DestroyWindow(hCsp);
  EXPECT_TRUE(log.empty()) << "an invalid notice was sent: " << log.front();
}

// ---------------------------------------------------------------- across processes

// The worker's receiving windows: the CSP's and the manager's of the run's
// instance, and a CSP window of another instance that must hear nothing.
constexpr const char* kWorkerKinds[] = {"csp", "mgr", "other"};

std::wstring WorkerTitle(const std::string& strInstance, const char* pszKind) {
  return Widen("notice-worker-" + std::string(pszKind) + "-" + strInstance);
}

void RunNoticeWorker(const std::string& strInstance) {
  const std::wstring strId = Widen(strInstance);
  std::map<std::string, std::vector<std::string>> logs;
  const HWND hCsp = MakeRecorder(ClassName(CSP_NOTICE_TO_CSP, strId), WorkerTitle(strInstance, "csp"), &logs["csp"]);
  const HWND hMgr =
      MakeRecorder(ClassName(CSP_NOTICE_TO_MANAGER, strId), WorkerTitle(strInstance, "mgr"), &logs["mgr"]);
  const HWND hOther =
      MakeRecorder(ClassName(CSP_NOTICE_TO_CSP, strId + L"X"), WorkerTitle(strInstance, "other"), &logs["other"]);
  ASSERT_NE(hCsp, nullptr);
  ASSERT_NE(hMgr, nullptr);
  ASSERT_NE(hOther, nullptr);
  SHandle ready{OpenEventA(EVENT_MODIFY_STATE, FALSE, EventName(strInstance, "Ready").c_str())};
  SHandle done{OpenEventA(SYNCHRONIZE, FALSE, EventName(strInstance, "Done").c_str())};
  ASSERT_NE(ready.h, nullptr);
  ASSERT_NE(done.h, nullptr);
  SetEvent(ready.h);
  ASSERT_TRUE(PumpUntilSignalled(done.h, kWorkerWaitMs));
  std::ofstream report(ReportPath(strInstance), std::ios::trunc);
  for (const char* pszKind : kWorkerKinds) {
    for (const auto& strEntry : logs[pszKind]) report << pszKind << '|' << strEntry << '\n';
  }
  report.close();
  ASSERT_TRUE(report.good());
  DestroyWindow(hCsp);
  DestroyWindow(hMgr);
  DestroyWindow(hOther);
}

// The worker test: skipped unless this process was started as a worker.
TEST(NoticeWorker, Run) {
  const char* pszJob = std::getenv(kWorkerVariable);
  if (pszJob == nullptr) GTEST_SKIP() << "runs only as a worker process";
  RunNoticeWorker(pszJob);
}

TEST(CSPNotice, NoticesReachWindowsOfAnotherProcess) {
  const std::string strInstance = RunInstanceId('N');
  const std::wstring strId = Widen(strInstance);
  SHandle ready{CreateEventA(nullptr, TRUE, FALSE, EventName(strInstance, "Ready").c_str())};
  SHandle done{CreateEventA(nullptr, TRUE, FALSE, EventName(strInstance, "Done").c_str())};
  ASSERT_NE(ready.h, nullptr);
  ASSERT_NE(done.h, nullptr);
  // A CSP window of this process too, its class registered in lower case.
  std::vector<std::string> ownLog;
  const HWND hOwn = MakeRecorder(Lowercase(ClassName(CSP_NOTICE_TO_CSP, strId)), L"notice-own", &ownLog);
  ASSERT_NE(hOwn, nullptr);

  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(zimo::test::StartWorkerProcess(kWorkerVariable, strInstance, "NoticeWorker.Run", 0, &pi));
  SHandle process{pi.hProcess};
  SHandle thread{pi.hThread};
  // A failed assertion below must not leave the worker waiting for its bound.
  struct SWorkerGuard {
    HANDLE hProcess;
    ~SWorkerGuard() {
      if (WaitForSingleObject(hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(hProcess, 99);
    }
  } guard{pi.hProcess};
  HANDLE waits[] = {ready.h, pi.hProcess};
  ASSERT_EQ(WaitForMultipleObjects(2, waits, FALSE, kWorkerWaitMs), WAIT_OBJECT_0) << "the worker did not start";

  std::map<std::string, std::vector<std::string>> expected;
  const auto expect = [&](DWORD dwBits, DWORD dwCode, const std::string& strSerial) {
    char sz[64] = {};
    std::snprintf(sz, sizeof(sz), "%lX %s", static_cast<unsigned long>(dwCode), strSerial.c_str());
    if (dwBits & CSP_NOTICE_TO_CSP) expected["csp"].push_back(sz);
    if (dwBits & CSP_NOTICE_TO_MANAGER) expected["mgr"].push_back(sz);
    if (dwBits & CSP_NOTICE_TO_CSP) expected["own"].push_back(sz);
  };
  // Every code, to both recipients.
  for (DWORD dwCode = 0x741; dwCode <= 0x74A; ++dwCode) {
    char szSerial[32] = {};
    std::snprintf(szSerial, sizeof(szSerial), "ZM2026%010lX", static_cast<unsigned long>(dwCode));
    EXPECT_TRUE(
        NotifyCSPAndMgrWindows(static_cast<BroadcastMessageCode>(dwCode), CSP_NOTICE_TO_ALL, szSerial, strId.c_str()));
    expect(CSP_NOTICE_TO_ALL, dwCode, szSerial);
  }
  // Recipient bits alone; an empty and a null serial number; the longest one.
  const std::string str31(31, '7');
  struct SSend {
    DWORD dwCode;
    DWORD dwBits;
    const char* pszSerial;
  } sends[] = {{0x745, CSP_NOTICE_TO_MANAGER, "MGRONLY1"},
               {0x74A, CSP_NOTICE_TO_CSP, "CSPONLY1"},
               {0x74A, CSP_NOTICE_TO_ALL, ""},
               {0x749, CSP_NOTICE_TO_MANAGER, nullptr},
               {0x741, CSP_NOTICE_TO_ALL, str31.c_str()},
               {0x741, 0, "NOBODY"}};
  for (const auto& s : sends) {
    EXPECT_TRUE(
        NotifyCSPAndMgrWindows(static_cast<BroadcastMessageCode>(s.dwCode), s.dwBits, s.pszSerial, strId.c_str()));
    expect(s.dwBits, s.dwCode, s.pszSerial != nullptr ? s.pszSerial : "");
  }

  // Payloads at the edges sent straight to the worker's CSP window: the
  // receiver answers FALSE to the malformed ones and acts on none of them.
  const HWND hWorkerCsp = FindWindowW(nullptr, WorkerTitle(strInstance, "csp").c_str());
  ASSERT_NE(hWorkerCsp, nullptr);
  std::string strPayload(4096, 'B');
  strPayload[40] = '\0';
  const char kWithNul[] =
      "ZM\0"
      "01";
  struct SRaw {
    ULONG_PTR dwCode;
    const char* pchData;
    DWORD cbData;
    bool bValid;
  } raws[] = {{0x741, nullptr, 0, true},
              {0x741, strPayload.data(), 31, true},
              {0x741, strPayload.data(), 32, false},
              {0x741, strPayload.data(), 4096, false},
              {0x741, kWithNul, 5, false},
              {0x740, "ZM01", 4, false},
              {0x74B, "ZM01", 4, false}};
  for (const auto& r : raws) {
    SCOPED_TRACE(testing::Message() << "code 0x" << std::hex << r.dwCode << std::dec << ", " << r.cbData << " bytes");
    COPYDATASTRUCT cds{r.dwCode, r.cbData, const_cast<char*>(r.pchData)};
    DWORD_PTR dwAnswer = 0xFF;
    ASSERT_NE(SendMessageTimeoutW(hWorkerCsp, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_ABORTIFHUNG,
                                  kThreadWaitMs, &dwAnswer),
              0);
    EXPECT_EQ(dwAnswer, r.bValid ? 1u : 0u);
    char sz[64] = {};
    if (r.bValid) {
      std::snprintf(sz, sizeof(sz), "%lX %s", static_cast<unsigned long>(r.dwCode),
                    std::string(r.pchData != nullptr ? r.pchData : "", r.cbData).c_str());
    } else {
      std::snprintf(sz, sizeof(sz), "ignored %lu", static_cast<unsigned long>(r.cbData));
    }
    expected["csp"].push_back(sz);
  }

  SetEvent(done.h);
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, kWorkerWaitMs), WAIT_OBJECT_0);
  DWORD dwExit = 0xDEAD;
  GetExitCodeProcess(pi.hProcess, &dwExit);
  EXPECT_EQ(dwExit, 0u) << "the worker's own checks failed";

  std::map<std::string, std::vector<std::string>> received;
  std::ifstream report(ReportPath(strInstance));
  ASSERT_TRUE(report.is_open());
  for (std::string strLine; std::getline(report, strLine);) {
    const size_t nBar = strLine.find('|');
    ASSERT_NE(nBar, std::string::npos) << strLine;
    received[strLine.substr(0, nBar)].push_back(strLine.substr(nBar + 1));
  }
  report.close();
  DeleteFileA(ReportPath(strInstance).c_str());
  DestroyWindow(hOwn);

  EXPECT_EQ(received["csp"], expected["csp"]);
  EXPECT_EQ(received["mgr"], expected["mgr"]);
  EXPECT_TRUE(received["other"].empty()) << "a window of another instance heard " << received["other"].size();
  EXPECT_EQ(ownLog, expected["own"]) << "this process's own window, its class in other letter case";
}

// ---------------------------------------------------------------- a receiver that does not answer

struct SHungJob {
  std::wstring strClass;
  HANDLE hCreated;
  HANDLE hRelease;
  HWND hWnd = nullptr;
};

// Makes a CSP window and then never looks at its queue until released. The
// window goes with the thread, without its queue ever being read.
DWORD WINAPI HungReceiverThread(LPVOID pv) {
  auto* pJob = static_cast<SHungJob*>(pv);
  pJob->hWnd = MakeRecorder(pJob->strClass, L"notice-hung", nullptr);
  SetEvent(pJob->hCreated);
  WaitForSingleObject(pJob->hRelease, INFINITE);
  return 0;
}

struct SSendJob {
  SCSPNoticeEnumParam param;
  BOOL bResult = FALSE;
};

DWORD WINAPI SenderThread(LPVOID pv) {
  auto* pJob = static_cast<SSendJob*>(pv);
  pJob->bResult = EnumWindows(EnumCSPAndMgrWindowsProc, reinterpret_cast<LPARAM>(&pJob->param));
  return 0;
}

TEST(CSPNotice, HungReceiverDoesNotHoldTheSender) {
  const std::wstring strId = Widen(RunInstanceId('H'));
  SHandle created{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  SHandle release{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  SHungJob hung{ClassName(CSP_NOTICE_TO_CSP, strId), created.h, release.h};
  SHandle hungThread{CreateThread(nullptr, 0, HungReceiverThread, &hung, 0, nullptr)};
  ASSERT_NE(hungThread.h, nullptr);
  ASSERT_EQ(WaitForSingleObject(created.h, kThreadWaitMs), WAIT_OBJECT_0);
  ASSERT_NE(hung.hWnd, nullptr);
  // A manager window on this thread, which keeps pumping while it waits.
  std::vector<std::string> mgrLog;
  const HWND hMgr = MakeRecorder(ClassName(CSP_NOTICE_TO_MANAGER, strId), L"notice-live", &mgrLog);
  ASSERT_NE(hMgr, nullptr);

  zimo::test::CTraceCapture capture;
  SSendJob send;
  send.param.dwCode = BMC_USER_PIN_LOCKED;
  send.param.dwRecipients = CSP_NOTICE_TO_ALL;
  send.param.pszSerial = "HUNG0001";
  send.param.pwszInstanceId = strId.c_str();
  send.param.uTimeoutMs = 300;
  SHandle sender{CreateThread(nullptr, 0, SenderThread, &send, 0, nullptr)};
  ASSERT_NE(sender.h, nullptr);
  const bool bReturned = PumpUntilSignalled(sender.h, kThreadWaitMs);
  SetEvent(release.h);
  EXPECT_TRUE(bReturned) << "the sender stayed with the receiver that does not answer";
  if (!bReturned) {
    // Let the sender finish now that the receiver's thread goes away.
    PumpUntilSignalled(sender.h, kThreadWaitMs);
  }
  EXPECT_EQ(WaitForSingleObject(hungThread.h, kThreadWaitMs), WAIT_OBJECT_0);
  DestroyWindow(hMgr);

  EXPECT_TRUE(send.bResult);
  EXPECT_EQ(send.param.dwSent, 1u);
  EXPECT_EQ(send.param.dwUnanswered, 1u);
  EXPECT_EQ(mgrLog, std::vector<std::string>{"742 HUNG0001"}) << "the live recipient still got the notice";
  // Each recipient is traced with what it answered; the one passed over as a
  // failed step with the timeout.
  EXPECT_TRUE(capture.HasLine({L"[EnumCSPAndMgrWindowsProc] Recipient's window found: "}));
  EXPECT_TRUE(capture.HasLine({L"[EnumCSPAndMgrWindowsProc] Result of recipient got WM_COPYDATA: 1, LastError: 0"}));
  EXPECT_TRUE(capture.HasLine({L"[EnumCSPAndMgrWindowsProc] <SendMessageTimeout> FAILURE (0x800705b4)"}));
}

}  // namespace

// ---------------------------------------------------------------- many receivers that do not answer

namespace {

struct SHungCrowdJob {
  std::wstring strClass;
  HANDLE hCreated;
  HANDLE hRelease;
  std::vector<HWND> windows;
};

// Makes the windows, then never looks at its queue until released: any
// process on the desktop could do this with windows of the recipients' class.
DWORD WINAPI HungCrowdThread(LPVOID pv) {
  auto* pJob = static_cast<SHungCrowdJob*>(pv);
  for (int i = 0; i < 20; ++i) {
    pJob->windows.push_back(MakeRecorder(pJob->strClass, L"notice-crowd", nullptr));
  }
  SetEvent(pJob->hCreated);
  WaitForSingleObject(pJob->hRelease, INFINITE);
  return 0;
}

// Twenty such windows on a thread of their own, let go at the latest when
// the crowd goes.
struct CHungCrowd {
  SHandle created{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  SHandle release{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  SHungCrowdJob job;
  SHandle thread;

  explicit CHungCrowd(const std::wstring& strClass) : job{strClass, created.h, release.h, {}} {
    thread.h = CreateThread(nullptr, 0, HungCrowdThread, &job, 0, nullptr);
  }
  ~CHungCrowd() { Release(); }
  CHungCrowd(const CHungCrowd&) = delete;
  CHungCrowd& operator=(const CHungCrowd&) = delete;

  // True once every window stands.
  bool Ready() const {
    if (thread.h == nullptr || WaitForSingleObject(created.h, kThreadWaitMs) != WAIT_OBJECT_0) return false;
    return std::find(job.windows.begin(), job.windows.end(), nullptr) == job.windows.end();
  }
  // Lets the thread end, its windows with it; true when it did.
  bool Release() {
    if (thread.h == nullptr) return true;
    SetEvent(release.h);
    const bool bEnded = WaitForSingleObject(thread.h, kThreadWaitMs) == WAIT_OBJECT_0;
    CloseHandle(thread.h);
    thread.h = nullptr;
    return bEnded;
  }
};

// Runs the sender on a thread of its own while this one pumps, then lets the
// crowd go (which frees a sender still waiting for it). True when the sender
// returned while the crowd still stood.
bool SendBesideCrowd(LPTHREAD_START_ROUTINE pfnSender, void* pvJob, CHungCrowd& crowd) {
  SHandle sender{CreateThread(nullptr, 0, pfnSender, pvJob, 0, nullptr)};
  if (sender.h == nullptr) {
    ADD_FAILURE() << "no sender thread";
    return false;
  }
  const bool bReturned = PumpUntilSignalled(sender.h, kThreadWaitMs);
  EXPECT_TRUE(crowd.Release()) << "the crowd's thread did not end";
  if (!bReturned) PumpUntilSignalled(sender.h, kThreadWaitMs);
  return bReturned;
}

TEST(CSPNotice, ManyHungReceiversShareOneDeadline) {
  const std::wstring strId = Widen(RunInstanceId('C'));
  CHungCrowd crowd(ClassName(CSP_NOTICE_TO_CSP, strId));
  ASSERT_TRUE(crowd.Ready());

  zimo::test::CTraceCapture capture;
  SSendJob send;
  send.param.dwCode = BMC_RELOAD_DEVICE;
  send.param.dwRecipients = CSP_NOTICE_TO_ALL;
  send.param.pszSerial = "CROWD001";
  send.param.pwszInstanceId = strId.c_str();
  send.param.uTimeoutMs = 400;
  send.param.uTotalTimeoutMs = 1200;
  EXPECT_TRUE(SendBesideCrowd(SenderThread, &send, crowd));

  EXPECT_TRUE(send.bResult);
  EXPECT_EQ(send.param.dwSent, 0u);
  EXPECT_EQ(send.param.dwUnanswered + send.param.dwSkipped, 20u);
  // 1200 ms in all at 400 ms a recipient: a few waited for, the rest skipped
  // without a wait (20 waits of 400 ms each without the shared deadline).
  EXPECT_GE(send.param.dwUnanswered, 1u);
  EXPECT_LE(send.param.dwUnanswered, 5u);
  EXPECT_GE(send.param.dwSkipped, 15u);
  EXPECT_TRUE(capture.HasLine({L"[EnumCSPAndMgrWindowsProc] Broadcast time is up: recipient skipped: "}));
}

struct SNotifyJob {
  std::wstring strInstance;
  std::string strSerial;
  BOOL bResult = FALSE;
};

DWORD WINAPI NotifyThread(LPVOID pv) {
  auto* pJob = static_cast<SNotifyJob*>(pv);
  pJob->bResult = NotifyCSPAndMgrWindows(BMC_USER_PIN_CHANGED, CSP_NOTICE_TO_ALL, pJob->strSerial.c_str(),
                                         pJob->strInstance.c_str());
  return 0;
}

// Windows made later come first in the enumeration: the hung crowd stands
// before the live recipients, whose notice must not wait for its time.
TEST(CSPNotice, HungReceiversAheadDoNotCostTheOthersTheirNotice) {
  const std::wstring strId = Widen(RunInstanceId('A'));
  std::vector<std::string> mgrLog;
  std::vector<std::string> cspLog;
  const HWND hMgr = MakeRecorder(ClassName(CSP_NOTICE_TO_MANAGER, strId), L"notice-live-mgr", &mgrLog);
  const HWND hCsp = MakeRecorder(ClassName(CSP_NOTICE_TO_CSP, strId), L"notice-live-csp", &cspLog);
  ASSERT_NE(hMgr, nullptr);
  ASSERT_NE(hCsp, nullptr);
  CHungCrowd crowd(ClassName(CSP_NOTICE_TO_CSP, strId));
  ASSERT_TRUE(crowd.Ready());

  zimo::test::CTraceCapture capture;
  SNotifyJob job{strId, "AHEAD001"};
  EXPECT_TRUE(SendBesideCrowd(NotifyThread, &job, crowd));
  DestroyWindow(hMgr);
  DestroyWindow(hCsp);

  EXPECT_TRUE(job.bResult);
  EXPECT_EQ(mgrLog, std::vector<std::string>{"744 AHEAD001"});
  EXPECT_EQ(cspLog, std::vector<std::string>{"744 AHEAD001"});
  EXPECT_TRUE(capture.HasLine({L"[NotifyCSPAndMgrWindows] Recipients answered: 2, passed over: 20, skipped: 0"}));
}

// Several recipient windows on one thread get their notices one after the
// other, never two at once: sent at the same time, the second send could
// meet the thread just woken by the first and not yet asking for it, which
// the system takes for hung once the thread has idled 5 s in its message
// loop, and a send that gives up on hung windows dropped the notice. Each
// window here holds on to its notice a while and looks whether another send
// to its thread is already waiting.
struct SOneThreadJob {
  std::wstring strInstance;
  HANDLE hCreated = nullptr;
  DWORD dwThreadId = 0;
  std::vector<std::vector<std::string>> logs = std::vector<std::vector<std::string>>(4);
  std::atomic<int> nOverlaps{0};
  bool bMade = true;
};

LRESULT CALLBACK SlowRecorderProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  if (uMsg == WM_COPYDATA) {
    Sleep(300);
    auto* pJob = reinterpret_cast<SOneThreadJob*>(GetPropW(hWnd, L"ZimoJob"));
    if (pJob != nullptr && (HIWORD(GetQueueStatus(QS_SENDMESSAGE)) & QS_SENDMESSAGE) != 0) ++pJob->nOverlaps;
  }
  return RecorderProc(hWnd, uMsg, wParam, lParam);
}

DWORD WINAPI OneThreadReceivers(LPVOID pv) {
  auto* pJob = static_cast<SOneThreadJob*>(pv);
  pJob->dwThreadId = GetCurrentThreadId();
  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
  std::vector<HWND> windows;
  for (std::size_t i = 0; i < pJob->logs.size(); ++i) {
    const DWORD dwRecipient = i == 0 ? CSP_NOTICE_TO_MANAGER : CSP_NOTICE_TO_CSP;
    const HWND hWnd = MakeRecorder(ClassName(dwRecipient, pJob->strInstance), L"notice-one-thread", &pJob->logs[i]);
    pJob->bMade = pJob->bMade && hWnd != nullptr;
    if (hWnd == nullptr) continue;
    SetWindowLongPtrW(hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(SlowRecorderProc));
    SetPropW(hWnd, L"ZimoJob", pJob);
    windows.push_back(hWnd);
  }
  SetEvent(pJob->hCreated);
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  for (HWND hWnd : windows) {
    RemovePropW(hWnd, L"ZimoJob");
    DestroyWindow(hWnd);
  }
  return 0;
}

TEST(CSPNotice, WindowsOfOneThreadGetTheirNoticesOneAfterTheOther) {
  SOneThreadJob receiver;
  receiver.strInstance = Widen(RunInstanceId('O'));
  SHandle created{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  receiver.hCreated = created.h;
  SHandle thread{CreateThread(nullptr, 0, OneThreadReceivers, &receiver, 0, nullptr)};
  ASSERT_NE(thread.h, nullptr);
  ASSERT_EQ(WaitForSingleObject(created.h, kThreadWaitMs), WAIT_OBJECT_0);
  ASSERT_TRUE(receiver.bMade);
  // Another live recipient on a thread of its own: the sends still go out
  // beside each other, one thread's windows in turn.
  std::vector<std::string> otherLog;
  const HWND hOther = MakeRecorder(ClassName(CSP_NOTICE_TO_CSP, receiver.strInstance), L"notice-other", &otherLog);
  ASSERT_NE(hOther, nullptr);

  SNotifyJob job{receiver.strInstance, "ONE00001"};
  SHandle sender{CreateThread(nullptr, 0, NotifyThread, &job, 0, nullptr)};
  ASSERT_NE(sender.h, nullptr);
  EXPECT_TRUE(PumpUntilSignalled(sender.h, kThreadWaitMs));
  PostThreadMessageW(receiver.dwThreadId, WM_QUIT, 0, 0);
  ASSERT_EQ(WaitForSingleObject(thread.h, kThreadWaitMs), WAIT_OBJECT_0);
  DestroyWindow(hOther);

  EXPECT_TRUE(job.bResult);
  EXPECT_EQ(receiver.nOverlaps.load(), 0) << "a second send reached the thread while it held the first";
  for (std::size_t i = 0; i < receiver.logs.size(); ++i) {
    EXPECT_EQ(receiver.logs[i], std::vector<std::string>{"744 ONE00001"}) << "window " << i;
  }
  EXPECT_EQ(otherLog, std::vector<std::string>{"744 ONE00001"});
}

}  // namespace
