// VemoAPI.dll across processes: the notices of a change and of a lock reach
// windows of the manager's and the CSP's classes in another process with
// the token's serial number; two threads and two processes change the PIN
// of one token at once while a CSP in a further process keeps working on
// the same token, and the token ends with exactly one of the new PINs and
// all its tries.
//
// The other processes are this program started again (WorkerProcess.h):
// ZIMO_VEMOAPI_WORKER names the job, the report file and the events.
#include "VemoApiBed.h"

#include <zimo/test/MessagePump.h>
#include <zimo/test/WorkerProcess.h>

#include <fstream>
#include <set>
#include <sstream>

#include "../csp/provider/CspLibrary.h"

namespace {

using namespace zimo::test;

constexpr char kWorkerVariable[] = "ZIMO_VEMOAPI_WORKER";
constexpr char kWorkerFilter[] = "VemoApiWorker.Run";
// Generous bounds: a wait that ends by its bound is a deadlock, not a
// timing failure.
constexpr DWORD kWaitMs = 180000;

std::string Tagged(const char* pszWhat) {
  return std::string("Local\\ZimoVemoApi") + pszWhat + "-" + std::to_string(GetCurrentProcessId());
}

std::string ReportPath(const std::string& strTag) {
  char szTemp[MAX_PATH] = {};
  GetTempPathA(MAX_PATH, szTemp);
  return std::string(szTemp) + "zimo-vemoapi-" + std::to_string(GetCurrentProcessId()) + "-" + strTag + ".txt";
}

std::vector<std::string> ReadLines(const std::string& strPath) {
  std::vector<std::string> lines;
  std::ifstream in(strPath);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct SEvent {
  HANDLE h = nullptr;
  explicit SEvent(const std::string& strName) { h = CreateEventA(nullptr, TRUE, FALSE, strName.c_str()); }
  ~SEvent() {
    if (h != nullptr) CloseHandle(h);
  }
  SEvent(const SEvent&) = delete;
  SEvent& operator=(const SEvent&) = delete;
};

class CWorker {
 public:
  CWorker(const std::string& strJob) {
    m_bStarted = StartWorkerProcess(kWorkerVariable, strJob, kWorkerFilter, 0, &m_info);
  }
  ~CWorker() {
    if (m_info.hProcess != nullptr) {
      if (WaitForSingleObject(m_info.hProcess, 0) != WAIT_OBJECT_0) TerminateProcess(m_info.hProcess, 1);
      CloseHandle(m_info.hProcess);
      CloseHandle(m_info.hThread);
    }
  }
  CWorker(const CWorker&) = delete;
  CWorker& operator=(const CWorker&) = delete;
  bool Started() const { return m_bStarted; }
  // The worker's exit code once it ended within the bound, else -1.
  int Wait() {
    if (!PumpUntilSignalled(m_info.hProcess, kWaitMs)) return -1;
    DWORD dwCode = 0;
    GetExitCodeProcess(m_info.hProcess, &dwCode);
    return static_cast<int>(dwCode);
  }

 private:
  PROCESS_INFORMATION m_info{};
  bool m_bStarted = false;
};

// ---------------------------------------------------------------- the workers

std::vector<std::string> Split(const std::string& str) {
  std::vector<std::string> parts;
  std::stringstream in(str);
  for (std::string part; std::getline(in, part, '|');) parts.push_back(part);
  return parts;
}

// "notices|ready|stop|report": windows of both classes until stop; then
// every notice as "<M|C> <code> <serial>".
void RunNoticeWorker(const std::vector<std::string>& job) {
  ASSERT_EQ(job.size(), 4u);
  CNoticeWindows windows;
  ASSERT_TRUE(windows.Ready());
  SEvent ready(job[1]);
  SEvent stop(job[2]);
  SetEvent(ready.h);
  ASSERT_EQ(WaitForSingleObject(stop.h, kWaitMs), WAIT_OBJECT_0);
  std::ofstream out(job[3]);
  for (const auto& line : windows.All()) out << line << "\n";
}

// "change|go|current|new|report": waits for go, calls once, writes the result.
void RunChangeWorker(const std::vector<std::string>& job) {
  ASSERT_EQ(job.size(), 5u);
  SEvent go(job[1]);
  ASSERT_EQ(WaitForSingleObject(go.h, kWaitMs), WAIT_OBJECT_0);
  const HRESULT hr = CallChangeUserPIN(job[2].c_str(), job[3].c_str());
  std::ofstream out(job[4]);
  out << Hex(hr) << "\n";
}

// "csp|ready|stop|report": the CSP library on the same token, asking it for
// random numbers (each a token command under the device lock) until stop;
// writes the number of calls and of failures.
void RunCspWorker(const std::vector<std::string>& job) {
  ASSERT_EQ(job.size(), 4u);
  CCspLibrary csp;
  ASSERT_TRUE(csp.Loaded());
  const HCRYPTPROV hProv = csp.AcquireEphemeral();
  ASSERT_NE(hProv, 0u);
  SEvent ready(job[1]);
  SEvent stop(job[2]);
  unsigned nCalls = 0;
  unsigned nFailures = 0;
  BYTE rgb[16];
  // A first call before ready, so the ready worker is known to reach the token.
  if (!csp.CPGenRandom(hProv, sizeof(rgb), rgb)) ++nFailures;
  ++nCalls;
  SetEvent(ready.h);
  while (WaitForSingleObject(stop.h, 0) != WAIT_OBJECT_0) {
    if (!csp.CPGenRandom(hProv, sizeof(rgb), rgb)) ++nFailures;
    ++nCalls;
  }
  csp.CPReleaseContext(hProv, 0);
  std::ofstream out(job[3]);
  out << nCalls << " " << nFailures << "\n";
}

TEST(VemoApiWorker, Run) {
  const char* pszJob = std::getenv(kWorkerVariable);
  if (pszJob == nullptr) GTEST_SKIP() << "started only as a worker of the tests below";
  const auto job = Split(pszJob);
  ASSERT_FALSE(job.empty());
  if (job[0] == "notices") {
    RunNoticeWorker(job);
  } else if (job[0] == "change") {
    RunChangeWorker(job);
  } else if (job[0] == "csp") {
    RunCspWorker(job);
  } else {
    FAIL() << "unknown job " << job[0];
  }
}

// ---------------------------------------------------------------- notices in another process

class VemoApiProcesses : public CVemoApiTest {};

TEST_F(VemoApiProcesses, NoticesReachBothClassesInAnotherProcess) {
  const std::string strReport = ReportPath("notices");
  DeleteFileA(strReport.c_str());
  SEvent ready(Tagged("NoticeReady"));
  SEvent stop(Tagged("NoticeStop"));
  CWorker worker("notices|" + Tagged("NoticeReady") + "|" + Tagged("NoticeStop") + "|" + strReport);
  ASSERT_TRUE(worker.Started());
  ASSERT_TRUE(PumpUntilSignalled(ready.h, kWaitMs));

  // A change, then a lock on a second token.
  const std::string strChanged = AddToken().identity.strSerial;
  EXPECT_EQ(Hex(CallChangeUserPIN(kDefaultPin, "Abc123")), Hex(S_OK));
  RemoveAllTokens();
  const auto& locked = AddToken();
  zimo::sim::SSimPinSetting lastTry;
  lastTry.byTriesLeft = 1;
  ASSERT_TRUE(s_pServer->SetPin(locked.dwIndex, lastTry));
  EXPECT_EQ(Hex(CallChangeUserPIN("000000", "Abc123")), Hex(VEMOAPI_E_PIN_LOCKED));
  const std::string strLocked = locked.identity.strSerial;

  SetEvent(stop.h);
  EXPECT_EQ(worker.Wait(), 0);
  std::vector<std::string> mine;
  for (const auto& line : ReadLines(strReport)) {
    if (line.find(strChanged) != std::string::npos || line.find(strLocked) != std::string::npos) mine.push_back(line);
  }
  const std::vector<std::string> expected = {"M 744 " + strChanged, "C 744 " + strChanged, "M 742 " + strLocked,
                                             "C 742 " + strLocked};
  EXPECT_EQ(std::multiset<std::string>(mine.begin(), mine.end()),
            std::multiset<std::string>(expected.begin(), expected.end()));
  DeleteFileA(strReport.c_str());
}

// ---------------------------------------------------------------- at once

TEST_F(VemoApiProcesses, ThreadsProcessesAndCspAtOnce) {
  const auto& token = AddToken();
  const std::string strGo = Tagged("Go");
  SEvent go(strGo);
  SEvent cspReady(Tagged("CspReady"));
  SEvent cspStop(Tagged("CspStop"));
  const std::string strCspReport = ReportPath("csp");
  CWorker csp("csp|" + Tagged("CspReady") + "|" + Tagged("CspStop") + "|" + strCspReport);
  ASSERT_TRUE(csp.Started());
  ASSERT_TRUE(PumpUntilSignalled(cspReady.h, kWaitMs));

  const std::vector<std::string> newPins = {"Thread1A", "Thread2B", "Process1C", "Process2D"};
  std::vector<std::unique_ptr<CWorker>> workers;
  for (int i = 2; i < 4; ++i) {
    workers.push_back(std::make_unique<CWorker>("change|" + strGo + "|" + kDefaultPin + "|" + newPins[i] + "|" +
                                                ReportPath("change" + std::to_string(i))));
    ASSERT_TRUE(workers.back()->Started());
  }
  HRESULT hrThreads[2] = {E_UNEXPECTED, E_UNEXPECTED};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      WaitForSingleObject(go.h, kWaitMs);
      hrThreads[i] = CallChangeUserPIN(kDefaultPin, newPins[i].c_str());
    });
  }
  SetEvent(go.h);
  for (auto& thread : threads) thread.join();
  std::vector<std::string> results = {Hex(hrThreads[0]), Hex(hrThreads[1])};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(workers[i]->Wait(), 0) << "worker " << i;
    const auto lines = ReadLines(ReportPath("change" + std::to_string(i + 2)));
    results.push_back(lines.empty() ? "<none>" : lines[0]);
    DeleteFileA(ReportPath("change" + std::to_string(i + 2)).c_str());
  }
  SetEvent(cspStop.h);
  EXPECT_EQ(csp.Wait(), 0);

  // One change wins; every other caller finds the PIN changed before (and
  // spends no try on it).
  int nWinner = -1;
  for (size_t i = 0; i < results.size(); ++i) {
    if (results[i] == Hex(S_OK)) {
      EXPECT_EQ(nWinner, -1) << "two changes succeeded";
      nWinner = static_cast<int>(i);
    } else {
      EXPECT_EQ(results[i], Hex(VEMOAPI_E_NOT_DEFAULT)) << "caller " << i;
    }
  }
  ASSERT_NE(nWinner, -1);
  const STokenPinState state = PinState(token);
  EXPECT_EQ(state.nTriesLeft, 10);
  EXPECT_FALSE(state.bDefault);
  EXPECT_TRUE(TokenTakesPin(token, newPins[nWinner]));

  const auto cspLines = ReadLines(strCspReport);
  ASSERT_FALSE(cspLines.empty());
  unsigned nCalls = 0;
  unsigned nFailures = 0;
  std::istringstream(cspLines[0]) >> nCalls >> nFailures;
  EXPECT_GT(nCalls, 0u);
  EXPECT_EQ(nFailures, 0u);
  DeleteFileA(strCspReport.c_str());
}

}  // namespace
