// bench_delegation: CryptSignHash per second in direct mode against the same
// signature delegated to the server (test host started as the manager starts
// it), on the same simulated token in one run, and what delegation adds per
// call against the project's goal (kGoalMsPerCall, printed on the goal
// line) beside the time of one call into the system in the same rounds.
// Then the server under attack: how long an honest delegated process waits
// for its calls while hostile local clients try to keep the worker or its
// slots from it (RunAttackPart, its goal printed once before its cases).
//
// One signature is CPCreateHash, CPHashData, CPSignHash and CPDestroyHash
// through the provider's export frame, RSA-2048 with SHA-256. The direct
// signatures run in this process; the delegated ones in a child of this
// program put in delegated mode for real (its probe name taken by an object
// of another type). Rounds alternate between the two, so both see the same
// machine load. Run it under Wine from the build's bin folder:
//   bench_delegation.exe [--part=calls|attack|churn|idle|busy|together|crowds|requests] [--case-seconds=N]
//       [--idle-processes=N] [--busy-processes=N,N...] [--server-trace=FILE]
//       [rounds] [calls per round]
// --part: only the per-call cost (calls), only the attack cases with the
// churn case (attack), only the churn case (churn), only the idle
// processes' case (idle), only the busy processes' cases (busy), only the
// two cases of every attack at once (together), only the question crowd's
// case and that of every crowd at once (crowds: the crowd, the most busy
// processes and the idle ones together), or only the Wine-server requests
// of a call (requests, RunRequestsPart: counted only with --server-trace,
// the trace of a server started with -d1, which count-server-requests.sh
// beside this file sets up); all by default. Every attack case, the churn
// case too, also times new processes' first calls (CNewcomers).
// --case-seconds: how long the honest process calls in each attack case
// (60 by default, so that each case holds tens of honest calls).
// --idle-processes: how many processes the idle case starts (100);
// --busy-processes: how many each busy processes' case starts (30,60,100),
// each case read against the bound of fair share by process.
#include <zimo/CSPConfiguration.h>
#include <zimo/CSPDeviceLock.h>
#include <zimo/csp/DelegationClient.h>
#include <zimo/csp/ProviderCore.h>
#include <zimo/csp/ProviderModule.h>
#include <zimo/manager/server/RequestDispatch.h>
#include <zimo/sim/SimTokenServer.h>
#include <zimo/test/BenchGoal.h>
#include <zimo/test/HostCpu.h>
#include <zimo/test/ProviderRegistration.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../../manager/server/DelegationTestKit.h"
#include "../../manager/server/HostProcess.h"
#include "AnnouncedConnect.h"

namespace {

constexpr char kUserPin[] = "804917";
constexpr char kContainer[] = "bench-deleg";
// What delegated mode may add to one provider call, in milliseconds: the
// project's goal.
constexpr double kGoalMsPerCall = 0.2;
// The most requests to Wine's server one delegated call without token work
// may make, the client's and the manager's together (direct mode makes 2).
constexpr double kDelegatedRequestsGoal = 13;

#define ZIMO_CALL(name, ...)                                                                                  \
  CSPExportFrame(L"CP" #name, std::string_view(#name) == "AcquireContext", CPCore##name, CPCore##name##Request, \
                 __VA_ARGS__)

class CFixedServerCheck : public IDelegationServerCheck {
 public:
  explicit CFixedServerCheck(DWORD dwPid) : m_dwPid(dwPid) {}
  DWORD ServerProcessId(const sockaddr_in&, const sockaddr_in&) override { return m_dwPid; }

 private:
  DWORD m_dwPid;
};

VTableProvStruc g_table{3, nullptr, nullptr, PROV_RSA_FULL, nullptr, 0, const_cast<char*>("Vemo CSP v6.0 (TALMEK)")};

// The context on the bench container, the PIN handed in first; creates the
// container and its key pair when bCreate.
HCRYPTPROV OpenContainer(bool bCreate) {
  HCRYPTPROV hEph = 0;
  if (!ZIMO_CALL(AcquireContext, &hEph, static_cast<LPCSTR>(nullptr),
                 static_cast<DWORD>(CRYPT_VERIFYCONTEXT | CRYPT_SILENT), &g_table)) {
    return 0;
  }
  ZIMO_CALL(SetProvParam, hEph, static_cast<DWORD>(82), reinterpret_cast<const BYTE*>(kUserPin), static_cast<DWORD>(0));
  HCRYPTPROV hProv = 0;
  const DWORD dwFlags = CRYPT_SILENT | (bCreate ? CRYPT_NEWKEYSET : 0);
  if (!ZIMO_CALL(AcquireContext, &hProv, static_cast<LPCSTR>(kContainer), dwFlags, &g_table)) return 0;
  if (bCreate) {
    HCRYPTKEY hKey = 0;
    if (!ZIMO_CALL(GenKey, hProv, static_cast<ALG_ID>(AT_KEYEXCHANGE), static_cast<DWORD>(0x08000000), &hKey)) {
      return 0;
    }
    ZIMO_CALL(DestroyKey, hProv, hKey);
  }
  return hProv;
}

bool SignOnce(HCRYPTPROV hProv) {
  HCRYPTHASH hHash = 0;
  BYTE rgSig[256];
  DWORD cbSig = sizeof(rgSig);
  bool ok = ZIMO_CALL(CreateHash, hProv, static_cast<ALG_ID>(CALG_SHA_256), static_cast<HCRYPTKEY>(0),
                      static_cast<DWORD>(0), &hHash) != FALSE &&
            ZIMO_CALL(HashData, hProv, hHash, reinterpret_cast<const BYTE*>("abc"), static_cast<DWORD>(3),
                      static_cast<DWORD>(0)) != FALSE &&
            ZIMO_CALL(SignHash, hProv, hHash, static_cast<DWORD>(AT_KEYEXCHANGE), static_cast<LPCWSTR>(nullptr),
                      static_cast<DWORD>(0), rgSig, &cbSig) != FALSE &&
            cbSig == 256;
  if (hHash != 0) ok = ZIMO_CALL(DestroyHash, hProv, hHash) != FALSE && ok;
  return ok;
}

// A call that needs no token: the provider's name.
bool NameOnce(HCRYPTPROV hProv) {
  BYTE rgb[64];
  DWORD cb = sizeof(rgb);
  return ZIMO_CALL(GetProvParam, hProv, static_cast<DWORD>(PP_NAME), rgb, &cb, static_cast<DWORD>(0)) != FALSE;
}

// A call that needs the token, and sends it no command: the first of the
// algorithms (PP_ENUMALGS). It waits for the device lock, and delegated it
// goes to the server's core thread and back, as every call that needs the
// token does; the token's commands cost the same either way, and are left
// out.
bool AlgorithmOnce(HCRYPTPROV hProv) {
  BYTE rgb[256];
  DWORD cb = sizeof(rgb);
  return ZIMO_CALL(GetProvParam, hProv, static_cast<DWORD>(PP_ENUMALGS), rgb, &cb, static_cast<DWORD>(CRYPT_FIRST)) !=
         FALSE;
}

// Microseconds one call into the system takes that is one request to
// Wine's server under Wine (a kernel call on Windows): SetEvent on an event
// of this process, over nCalls. What delegation adds is mostly such round
// trips of the client, the server and Wine's server taking turns, so the
// time per call reads against this one, measured in the same rounds.
double SystemRoundTripMicros(HANDLE hEvent, int nCalls) {
  LARGE_INTEGER freq, start, end;
  QueryPerformanceFrequency(&freq);
  QueryPerformanceCounter(&start);
  for (int i = 0; i < nCalls; ++i) SetEvent(hEvent);
  QueryPerformanceCounter(&end);
  return 1e6 * static_cast<double>(end.QuadPart - start.QuadPart) / static_cast<double>(freq.QuadPart) / nCalls;
}

// Milliseconds per call over nCalls, or a negative value on failure.
double TimeCalls(bool (*pfnCall)(HCRYPTPROV), HCRYPTPROV hProv, int nCalls) {
  LARGE_INTEGER freq, start, end;
  QueryPerformanceFrequency(&freq);
  QueryPerformanceCounter(&start);
  for (int i = 0; i < nCalls; ++i) {
    if (!pfnCall(hProv)) return -1;
  }
  QueryPerformanceCounter(&end);
  return 1000.0 * static_cast<double>(end.QuadPart - start.QuadPart) / static_cast<double>(freq.QuadPart) / nCalls;
}

std::wstring ProbeName(DWORD dwPid, DWORD dwTid) {
  wchar_t sz[128];
  std::swprintf(sz, 128, L"Global\\EVENT-%ls-%04X-%04X", CSP_CONFIG_INSTANCE_ID, dwPid, dwTid);
  return sz;
}

void ChildrenRunOnWindows10() {
  wchar_t szExe[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, szExe, MAX_PATH);
  const wchar_t* pszName = wcsrchr(szExe, L'\\') != nullptr ? wcsrchr(szExe, L'\\') + 1 : szExe;
  const std::wstring strKey = std::wstring(L"Software\\Wine\\AppDefaults\\") + pszName;
  RegSetKeyValueW(HKEY_CURRENT_USER, strKey.c_str(), L"Version", REG_SZ, L"win10", sizeof(L"win10"));
}

// The delegated side: a child that signs nCalls times per round when told
// and reports each round's milliseconds per call on its stdout.
int RunDelegatedChild(DWORD dwHostPid, int nRounds, int nCalls, HANDLE hGo, HANDLE hDone) {
  CSPProcessAttach(GetModuleHandleW(nullptr));
  if (CSPModuleMode() != ECSPModuleMode::Delegated) return 10;
  CFixedServerCheck check(dwHostPid);
  SetDelegationServerCheck(&check);
  const HCRYPTPROV hProv = OpenContainer(false);
  if (hProv == 0) return 11;
  SignOnce(hProv);  // warm: the connection, the key's first use
  for (int r = 0; r < nRounds; ++r) {
    WaitForSingleObject(hGo, INFINITE);
    const double dSign = TimeCalls(SignOnce, hProv, nCalls);
    std::printf("%.4f %.4f\n", dSign, TimeCalls(NameOnce, hProv, nCalls * 4));
    std::fflush(stdout);
    SetEvent(hDone);
  }
  ZIMO_CALL(ReleaseContext, hProv, static_cast<DWORD>(0));
  return 0;
}

// The delegated provider talks only to the manager the installer recorded:
// this bench records the manager beside it, as the installer would, and puts
// back what the prefix held before when it ends.
class CRecordedManager {
 public:
  CRecordedManager() {
    DWORD cb = sizeof(m_szBefore) - sizeof(wchar_t);
    m_bHadValue = RegGetValueW(HKEY_LOCAL_MACHINE, CSP_MANAGER_SETTINGS_KEY, CSP_MANAGER_IMAGE_PATH_VALUE,
                               RRF_RT_REG_SZ, nullptr, m_szBefore, &cb) == ERROR_SUCCESS;
    wchar_t szExe[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, szExe, MAX_PATH);
    std::wstring strManager(szExe);
    strManager = strManager.substr(0, strManager.find_last_of(L'\\') + 1) + L"VemoManager.exe";
    m_bRecorded = Set(strManager.c_str());
  }
  ~CRecordedManager() {
    if (m_bHadValue) {
      Set(m_szBefore);
    } else {
      RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, CSP_MANAGER_SETTINGS_KEY, CSP_MANAGER_IMAGE_PATH_VALUE);
    }
  }
  CRecordedManager(const CRecordedManager&) = delete;
  CRecordedManager& operator=(const CRecordedManager&) = delete;
  bool Recorded() const { return m_bRecorded; }

 private:
  static bool Set(const wchar_t* pszPath) {
    return RegSetKeyValueW(HKEY_LOCAL_MACHINE, CSP_MANAGER_SETTINGS_KEY, CSP_MANAGER_IMAGE_PATH_VALUE, REG_SZ, pszPath,
                           static_cast<DWORD>((wcslen(pszPath) + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  }
  wchar_t m_szBefore[MAX_PATH * 2] = {};
  bool m_bHadValue = false;
  bool m_bRecorded = false;
};

// Of an even count the mean of the two middle values.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A child of this program put in delegated mode for real (its probe name
// taken by an object of another type), admitted as itself (each of its
// connections announces it: AnnouncedConnect.h), its stdout a pipe to this
// process.
class CDelegatedChild {
 public:
  ~CDelegatedChild() { End(); }
  bool Start(const std::string& strArguments) {
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    HANDLE hWrite = nullptr;
    // Room for every line of a case, so that the child never waits for
    // this process to read.
    if (!CreatePipe(&m_hRead, &hWrite, &sa, 1 << 20)) return false;
    SetHandleInformation(m_hRead, HANDLE_FLAG_INHERIT, 0);
    char szExe[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, szExe, MAX_PATH);
    std::string strCommand = std::string("\"") + szExe + "\" " + strArguments;
    STARTUPINFOA si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = hWrite;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    const bool bStarted = CreateProcessA(nullptr, strCommand.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                                         nullptr, &si, &m_info) != FALSE;
    CloseHandle(hWrite);
    if (!bStarted) return false;
    m_hSquatter = CreateEventW(nullptr, TRUE, FALSE, ProbeName(m_info.dwProcessId, m_info.dwThreadId).c_str());
    ResumeThread(m_info.hThread);
    return true;
  }
  // The exit code once it ended within dwWaitMs, else it is ended and
  // STILL_ACTIVE is returned.
  DWORD Wait(DWORD dwWaitMs) {
    DWORD dwExit = STILL_ACTIVE;
    if (m_info.hProcess == nullptr) return dwExit;
    if (WaitForSingleObject(m_info.hProcess, dwWaitMs) != WAIT_OBJECT_0) {
      TerminateProcess(m_info.hProcess, STILL_ACTIVE);
      WaitForSingleObject(m_info.hProcess, 30000);
      return STILL_ACTIVE;
    }
    GetExitCodeProcess(m_info.hProcess, &dwExit);
    return dwExit;
  }
  HANDLE Process() const { return m_info.hProcess; }
  DWORD ProcessId() const { return m_info.dwProcessId; }
  HANDLE Output() const { return m_hRead; }

  // The next line the child wrote, without its line end, within dwWaitMs; false when none came
  // in time or the child ended without one.
  bool ReadLine(std::string* pstrLine, DWORD dwWaitMs) {
    const ULONGLONG ullEnd = GetTickCount64() + dwWaitMs;
    for (;;) {
      const size_t nEnd = m_strPending.find('\n');
      if (nEnd != std::string::npos) {
        // The child's stdout is in text mode: CR LF.
        pstrLine->assign(m_strPending, 0, nEnd > 0 && m_strPending[nEnd - 1] == '\r' ? nEnd - 1 : nEnd);
        m_strPending.erase(0, nEnd + 1);
        return true;
      }
      DWORD cbAvailable = 0;
      if (!PeekNamedPipe(m_hRead, nullptr, 0, nullptr, &cbAvailable, nullptr)) return false;
      if (cbAvailable == 0) {
        if (GetTickCount64() >= ullEnd) return false;
        Sleep(20);
        continue;
      }
      char rgb[4096];
      DWORD cb = 0;
      if (!ReadFile(m_hRead, rgb, std::min<DWORD>(cbAvailable, sizeof(rgb)), &cb, nullptr) || cb == 0) return false;
      m_strPending.append(rgb, cb);
    }
  }

 private:
  void End() {
    if (m_info.hProcess != nullptr) {
      if (WaitForSingleObject(m_info.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(m_info.hProcess, STILL_ACTIVE);
      CloseHandle(m_info.hThread);
      CloseHandle(m_info.hProcess);
    }
    for (HANDLE h : {m_hRead, m_hSquatter}) {
      if (h != nullptr) CloseHandle(h);
    }
    m_info = PROCESS_INFORMATION{};
    m_hRead = m_hSquatter = nullptr;
  }
  PROCESS_INFORMATION m_info{};
  HANDLE m_hRead = nullptr;
  HANDLE m_hSquatter = nullptr;
  std::string m_strPending;
};

// ------------------------------------------------------------------------
// The server under attack. An honest delegated process calls a tokenless
// provider call (PP_NAME on a verify context) every kHonestPeriodMs and
// signs now and then, while hostile clients of this user attack the server
// over raw connections, each case for a few seconds. The hostile
// "processes" are idle children of this program (the test kit's
// CChildProcess, started suspended): their connections announce their ids,
// and the manager's admission resolves each connection to its process from
// the connection table, which the iphlpapi shim completes from those
// announcements, so the server shares its service among them as among
// real processes. This process holding the device lock is another process
// to the server.

namespace wire = zimo::csp::wire;
using zimo::test::AcquireVerifyRequest;
using zimo::test::CreateHashRequest;
using zimo::test::GenRandomRequest;
using zimo::test::GetProvParamRequest;
using zimo::test::ReleaseRequest;

constexpr DWORD kHonestPeriodMs = 100;
// A signature after the tokenless call once this much time has passed
// since the last one.
constexpr DWORD kSignaturePeriodMs = 1000;
// The goal: a tokenless call answered within this; a signature within this
// plus its own token time.
constexpr double kGoalWaitMs = 1000.0;
constexpr int kConnectionsPerHostile = 21;
constexpr DWORD kHoarderPaceMs = 3000;
constexpr std::uint32_t kRandomBytes = wire::kMaxRandomRequestBytes;
constexpr DWORD kLockHeldMs = 3000;
constexpr DWORD kLockFreeMs = 500;
// How long the attack runs before the honest process starts calling.
constexpr DWORD kSettleMs = 1000;

LONGLONG Ticks() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

double TicksToMs(LONGLONG llTicks) {
  LARGE_INTEGER freq;
  QueryPerformanceFrequency(&freq);
  return 1000.0 * static_cast<double>(llTicks) / static_cast<double>(freq.QuadPart);
}

// One call of the honest process, timed: "<N|S> <start> <end> <ok> <error>",
// the performance counter's ticks (one clock for every process).
void RecordCall(char chKind, bool (*pfnCall)(HCRYPTPROV), HCRYPTPROV hProv) {
  const LONGLONG llStart = Ticks();
  const bool bOk = pfnCall(hProv);
  const DWORD dwError = bOk ? 0 : GetLastError();
  const LONGLONG llEnd = Ticks();
  std::printf("%c %lld %lld %d %08lx\n", chKind, static_cast<long long>(llStart), static_cast<long long>(llEnd),
              bOk ? 1 : 0, static_cast<unsigned long>(dwError));
  std::fflush(stdout);
}

// The honest side: a delegated child that, for each case when told, calls
// for dwCaseMs and then ends the case's lines with "E". "R" when it is ready.
int RunHonestChild(DWORD dwHostPid, int nCases, DWORD dwCaseMs, HANDLE hGo) {
  CSPProcessAttach(GetModuleHandleW(nullptr));
  if (CSPModuleMode() != ECSPModuleMode::Delegated) return 10;
  CFixedServerCheck check(dwHostPid);
  SetDelegationServerCheck(&check);
  const HCRYPTPROV hProv = OpenContainer(false);
  HCRYPTPROV hVerify = 0;
  if (hProv == 0 || !ZIMO_CALL(AcquireContext, &hVerify, static_cast<LPCSTR>(nullptr),
                               static_cast<DWORD>(CRYPT_VERIFYCONTEXT | CRYPT_SILENT), &g_table)) {
    return 11;
  }
  // Warm: the connection, the key's first use.
  if (!SignOnce(hProv) || !NameOnce(hVerify)) return 12;
  std::printf("R\n");
  std::fflush(stdout);
  for (int c = 0; c < nCases; ++c) {
    WaitForSingleObject(hGo, INFINITE);
    const ULONGLONG ullEnd = GetTickCount64() + dwCaseMs;
    ULONGLONG ullNextSignature = GetTickCount64() + kSignaturePeriodMs;
    while (GetTickCount64() < ullEnd) {
      RecordCall('N', NameOnce, hVerify);
      if (GetTickCount64() >= ullNextSignature) {
        RecordCall('S', SignOnce, hProv);
        ullNextSignature = GetTickCount64() + kSignaturePeriodMs;
      }
      Sleep(kHonestPeriodMs);
    }
    std::printf("E\n");
    std::fflush(stdout);
  }
  ZIMO_CALL(ReleaseContext, hVerify, static_cast<DWORD>(0));
  ZIMO_CALL(ReleaseContext, hProv, static_cast<DWORD>(0));
  return 0;
}

// One request and its reply's first item (0 for a reply without items);
// nothing (said on stderr) when the server refused it or did not answer.
std::optional<std::uint32_t> Call(zimo::test::CRawConnection& connection, const wire::CMessageWriter& request) {
  const wire::SOperation* pOp = wire::FindOperation(wire::LoadWord(request.Bytes().data()));
  if (pOp == nullptr) return std::nullopt;
  if (!connection.Connected() || !connection.Send(request.Bytes())) {
    std::fprintf(stderr, "%s: the connection was not taken\n", pOp->pszName);
    return std::nullopt;
  }
  bool bClosed = false;
  const std::vector<std::uint8_t> reply = connection.Reply(pOp->reply, 60000, &bClosed);
  if (reply.size() < wire::kReplyHeaderBytes) {
    std::fprintf(stderr, "%s: no answer (%zu bytes, %s)\n", pOp->pszName, reply.size(),
                 bClosed ? "closed" : "still open");
    return std::nullopt;
  }
  if (const std::uint32_t uStatus = wire::LoadWord(reply.data() + 4); uStatus != 0) {
    std::fprintf(stderr, "%s: answered 0x%08lx\n", pOp->pszName, static_cast<unsigned long>(uStatus));
    return std::nullopt;
  }
  const wire::SParsed parsed =
      wire::ReadItems(std::span(reply).subspan(wire::kReplyHeaderBytes), pOp->reply, wire::EReadMode::Lenient);
  if (parsed.eResult != wire::EParse::Complete) return std::nullopt;
  return pOp->reply.empty() ? 0 : parsed.items[0].uValue;
}

// The server's ends of connections to the delegation port, from the host's
// connection table: those established, and those whose client closed them
// and the server has not yet (its slot still taken). False when the table
// cannot be read.
struct SServerEnds {
  int nEstablished = 0;
  int nClosedByClient = 0;
};
bool ReadServerEnds(SServerEnds* pEnds) {
  *pEnds = SServerEnds{};
  return zimo::test::ForEachServerEnd([&](WORD, const std::string& strState, const std::string&) {
    if (strState == "01") ++pEnds->nEstablished;
    if (strState == "08") ++pEnds->nClosedByClient;
  });
}

// A hostile connection and the bytes it received and has not taken apart.
struct SHostileConnection {
  std::unique_ptr<zimo::test::CRawConnection> connection;
  std::vector<std::uint8_t> received;
  ULONGLONG ullClosedAt = 0;
};

// Takes in what the connections have within dwWaitMs; a connection the
// server closed is dropped (its announcement with it). Returns the indexes
// of those that received bytes.
std::vector<size_t> ReceiveSome(std::vector<SHostileConnection>& connections, DWORD dwWaitMs) {
  std::vector<size_t> received;
  fd_set readable;
  FD_ZERO(&readable);
  for (const SHostileConnection& c : connections) {
    if (c.connection) FD_SET(c.connection->Socket(), &readable);
  }
  if (readable.fd_count == 0) {
    Sleep(dwWaitMs);
    return received;
  }
  timeval timeout{static_cast<long>(dwWaitMs / 1000), static_cast<long>((dwWaitMs % 1000) * 1000)};
  if (select(0, &readable, nullptr, nullptr, &timeout) <= 0) return received;
  for (size_t i = 0; i < connections.size(); ++i) {
    SHostileConnection& c = connections[i];
    if (!c.connection || !FD_ISSET(c.connection->Socket(), &readable)) continue;
    char rgb[0x4000];
    const int n = recv(c.connection->Socket(), rgb, sizeof(rgb), 0);
    if (n <= 0) {
      c.connection.reset();
      c.received.clear();
      c.ullClosedAt = GetTickCount64();
      continue;
    }
    c.received.insert(c.received.end(), rgb, rgb + n);
    received.push_back(i);
  }
  return received;
}

// A process whose connections each keep a request coming without end: the
// rest of one and the first bytes of the next every kHoarderPaceMs, each
// request whole well within its deadline, so that its slots never look
// idle. A connection the server closes is opened again at the next pace.
class CSlotHoarder {
 public:
  bool Start() {
    if (!m_process.Start()) return false;
    m_connections.resize(kConnectionsPerHostile);
    for (SHostileConnection& c : m_connections) Connect(c);
    return true;
  }
  void Run(const std::atomic<bool>& bStop) {
    // The rest of a request (ReleaseContext of no context) and the head of
    // the next.
    const std::vector<std::uint8_t> request = Request();
    std::vector<std::uint8_t> next(request.begin() + kHeadBytes, request.end());
    next.insert(next.end(), request.begin(), request.begin() + kHeadBytes);
    ULONGLONG ullNext = GetTickCount64() + kHoarderPaceMs;
    while (!bStop) {
      if (GetTickCount64() >= ullNext) {
        ullNext += kHoarderPaceMs;
        for (SHostileConnection& c : m_connections) {
          if (!c.connection) {
            Connect(c);
          } else if (!c.connection->Send(next)) {
            c.connection.reset();
          }
        }
      }
      // The refusals that come back are of no interest.
      for (const size_t i : ReceiveSome(m_connections, 100)) m_connections[i].received.clear();
    }
  }

 private:
  static constexpr size_t kHeadBytes = 4;
  static std::vector<std::uint8_t> Request() {
    const wire::CMessageWriter release = ReleaseRequest(0);
    return {release.Bytes().begin(), release.Bytes().end()};
  }
  void Connect(SHostileConnection& c) {
    c.connection = std::make_unique<zimo::test::CRawConnection>(m_process.ProcessId());
    const std::vector<std::uint8_t> request = Request();
    if (!c.connection->Connected() || !c.connection->Send(std::span(request).first(kHeadBytes))) c.connection.reset();
  }
  zimo::test::CChildProcess m_process;
  std::vector<SHostileConnection> m_connections;
};

// Starts a hostile process and gets it a verify context in the server, on
// a connection of its own that is closed again; the context's id.
std::optional<std::uint32_t> StartWithVerifyContext(zimo::test::CChildProcess& process) {
  if (!process.Start()) return std::nullopt;
  zimo::test::CRawConnection first(process.ProcessId());
  return Call(first, AcquireVerifyRequest());
}

// What a hostile process keeps asking: the most random bytes a request may
// ask for, or a question that needs no token (the provider's name).
enum class EKept { Random, Question };

// A process whose connections each keep nAhead whole requests outstanding
// on a verify context of the process, each sent again as soon as it is
// answered: random draws (CRandomDrawer) or questions (CQuestionFlooder,
// CQuestionCrowd). A connection the server closed is opened again
// ullReopenAfterMs later, its requests sent again at once.
class CRequestKeeper {
 public:
  CRequestKeeper(EKept eKept, int nConnections, int nAhead, ULONGLONG ullReopenAfterMs = 200)
      : m_eKept(eKept), m_nConnections(nConnections), m_nAhead(nAhead), m_ullReopenAfterMs(ullReopenAfterMs) {}
  bool Start() {
    const std::optional<std::uint32_t> uProv = StartWithVerifyContext(m_process);
    if (!uProv) return false;
    m_uProv = *uProv;
    m_connections.resize(static_cast<size_t>(m_nConnections));
    for (SHostileConnection& c : m_connections) Connect(c);
    return true;
  }
  // The requests answered so far.
  std::uint64_t Answered() const { return m_nAnswered; }
  // The connections opened again after the server closed them (read once
  // the connections' thread has ended).
  int Reopened() const { return m_nReopened; }
  void Run(const std::atomic<bool>& bStop) {
    const wire::CMessageWriter request = Request();
    const std::string_view kinds = wire::FindOperation(wire::LoadWord(request.Bytes().data()))->reply;
    while (!bStop) {
      const ULONGLONG ullNow = GetTickCount64();
      for (SHostileConnection& c : m_connections) {
        if (c.connection || ullNow - c.ullClosedAt < m_ullReopenAfterMs) continue;
        Connect(c);
        ++m_nReopened;
      }
      for (const size_t i : ReceiveSome(m_connections, 100)) {
        SHostileConnection& c = m_connections[i];
        while (c.received.size() >= wire::kReplyHeaderBytes) {
          const wire::SParsed parsed = wire::ReadItems(std::span(c.received).subspan(wire::kReplyHeaderBytes), kinds,
                                                       wire::EReadMode::Lenient);
          if (parsed.eResult != wire::EParse::Complete) break;
          c.received.erase(c.received.begin(),
                           c.received.begin() + static_cast<std::ptrdiff_t>(wire::kReplyHeaderBytes + parsed.cbUsed));
          ++m_nAnswered;
          if (!c.connection->Send(request.Bytes())) {
            c.connection.reset();
            c.ullClosedAt = GetTickCount64();
            break;
          }
        }
      }
    }
  }

 private:
  wire::CMessageWriter Request() const {
    return m_eKept == EKept::Random ? GenRandomRequest(m_uProv, kRandomBytes) : GetProvParamRequest(m_uProv, PP_NAME);
  }
  void Connect(SHostileConnection& c) {
    c.received.clear();
    c.connection = std::make_unique<zimo::test::CRawConnection>(m_process.ProcessId());
    bool bSent = c.connection->Connected();
    for (int i = 0; bSent && i < m_nAhead; ++i) bSent = c.connection->Send(Request().Bytes());
    if (!bSent) {
      c.connection.reset();
      c.ullClosedAt = GetTickCount64();
    }
  }
  EKept m_eKept;
  int m_nConnections;
  int m_nAhead;
  ULONGLONG m_ullReopenAfterMs;
  zimo::test::CChildProcess m_process;
  std::uint32_t m_uProv = 0;
  std::vector<SHostileConnection> m_connections;
  std::atomic<std::uint64_t> m_nAnswered = 0;
  int m_nReopened = 0;
};

// A process whose connections each keep one whole GenRandom of the most
// bytes a request may ask for outstanding.
class CRandomDrawer : public CRequestKeeper {
 public:
  explicit CRandomDrawer(int nConnections = kConnectionsPerHostile) : CRequestKeeper(EKept::Random, nConnections, 1) {}
};

// A process that keeps the worker busy with questions that need no token:
// 8 connections, each with 8 requests for the provider's name outstanding.
class CQuestionFlooder : public CRequestKeeper {
 public:
  static constexpr int kConnections = 8;
  static constexpr int kAhead = 8;
  CQuestionFlooder() : CRequestKeeper(EKept::Question, kConnections, kAhead) {}
};

// A process of many connections, each asking one question that needs no
// token (the provider's name) as soon as the last is answered, and opened
// again at once, its question sent, whenever the server closes it: cheap
// requests by the hundred from a few processes, more connections than the
// server has slots and places to wait.
class CQuestionCrowd : public CRequestKeeper {
 public:
  static constexpr int kConnections = 24;
  CQuestionCrowd() : CRequestKeeper(EKept::Question, kConnections, 1, 0) {}
};

// A process that signs with the bench's key without its PIN and not
// silently, so that the server asks the user in a PIN dialog, which nobody
// answers; the dialog goes when the process is ended.
class CDialogAsker {
 public:
  bool Start() {
    if (!m_process.Start()) return false;
    m_connection = std::make_unique<zimo::test::CRawConnection>(m_process.ProcessId());
    wire::CMessageWriter acquire(static_cast<std::uint32_t>(wire::EOp::AcquireContext));
    acquire.Buffer(kContainer, sizeof(kContainer));
    acquire.Dword(0);
    const std::optional<std::uint32_t> uProv = Call(*m_connection, acquire);
    if (!uProv) return false;
    const std::optional<std::uint32_t> uHash = Call(*m_connection, CreateHashRequest(*uProv));
    if (!uHash) return false;
    wire::CMessageWriter hashData(static_cast<std::uint32_t>(wire::EOp::HashData));
    hashData.Dword(*uProv);
    hashData.Dword(*uHash);
    hashData.Buffer("abc", 3);
    hashData.Dword(0);
    if (!Call(*m_connection, hashData)) return false;
    static const std::uint8_t byCallerBuffer = 0;
    wire::CMessageWriter sign(static_cast<std::uint32_t>(wire::EOp::SignHash));
    sign.Dword(*uProv);
    sign.Dword(*uHash);
    sign.Dword(AT_KEYEXCHANGE);
    sign.Buffer(nullptr, 0);
    sign.Dword(0);
    sign.Mark(&byCallerBuffer);
    sign.Dword(512);
    return m_connection->Send(sign.Bytes());
  }
  void End() {
    m_process.End();
    m_connection.reset();
  }

 private:
  zimo::test::CChildProcess m_process;
  std::unique_ptr<zimo::test::CRawConnection> m_connection;
};

// A process that owns objects in the server (a verify context and a hash
// on it) and is ended on cue: the server must release them, which needs the
// device lock.
class CEndingOwner {
 public:
  bool Start() {
    if (!m_process.Start()) return false;
    m_connection = std::make_unique<zimo::test::CRawConnection>(m_process.ProcessId());
    const std::optional<std::uint32_t> uProv = Call(*m_connection, AcquireVerifyRequest());
    if (!uProv) return false;
    return Call(*m_connection, CreateHashRequest(*uProv)).has_value();
  }
  void End() { m_process.End(); }

 private:
  zimo::test::CChildProcess m_process;
  std::unique_ptr<zimo::test::CRawConnection> m_connection;
};

// This process takes the device lock in bursts (kLockHeldMs held,
// kLockFreeMs free), and, given owners, ends one of them at the start of
// each burst. Keeps when it held the lock.
class CLockBursts {
 public:
  explicit CLockBursts(std::vector<std::unique_ptr<CEndingOwner>>* pOwners) : m_pOwners(pOwners) {}
  void Run(const std::atomic<bool>& bStop) {
    size_t nNextOwner = 0;
    while (!bStop) {
      LONGLONG llTaken = 0;
      {
        const CGlobalMutexLock lock(kLockHeldMs);
        if (lock.IsHeld()) {
          llTaken = Ticks();
          if (m_pOwners != nullptr && nNextOwner < m_pOwners->size()) (*m_pOwners)[nNextOwner++]->End();
          const ULONGLONG ullUntil = GetTickCount64() + kLockHeldMs;
          while (!bStop && GetTickCount64() < ullUntil) Sleep(20);
        } else {
          ++m_nMissed;
        }
      }
      if (llTaken != 0) m_held.emplace_back(llTaken, Ticks());
      const ULONGLONG ullUntil = GetTickCount64() + kLockFreeMs;
      while (!bStop && GetTickCount64() < ullUntil) Sleep(20);
    }
  }
  // The part of [llStart, llEnd] the lock was held here.
  LONGLONG HeldDuring(LONGLONG llStart, LONGLONG llEnd) const {
    LONGLONG llHeld = 0;
    for (const auto& [llFrom, llTo] : m_held) {
      llHeld += std::max<LONGLONG>(0, std::min(llEnd, llTo) - std::max(llStart, llFrom));
    }
    return llHeld;
  }
  size_t Bursts() const { return m_held.size(); }
  int Missed() const { return m_nMissed; }

 private:
  std::vector<std::unique_ptr<CEndingOwner>>* m_pOwners;
  std::vector<std::pair<LONGLONG, LONGLONG>> m_held;
  int m_nMissed = 0;
};

// Processes that each connect, make one verify context on that connection
// and then send nothing on it, up to kIdlePerGroup of them served by one
// thread (a select takes at most 64 sockets). A connection the server
// closes (its slot given to another, or idle too long) is counted and
// opened again at once with a whole request for another verify context,
// then sends nothing again: each reconnection claims a slot as a caller
// would, and what the server's slots and listener do with connections
// that ask for nothing shows as those closes, seen from outside.
class CIdleGroup {
 public:
  static constexpr int kIdlePerGroup = 32;
  // The processes that started with their context (the others are said
  // on stderr).
  int Start(int nProcesses) {
    int nStarted = 0;
    for (int i = 0; i < nProcesses; ++i) {
      auto process = std::make_unique<zimo::test::CChildProcess>();
      if (!process->Start()) continue;
      SHostileConnection c;
      c.connection = std::make_unique<zimo::test::CRawConnection>(process->ProcessId());
      if (!Call(*c.connection, AcquireVerifyRequest())) {
        std::fprintf(stderr, "an idle process could not make its context\n");
        continue;
      }
      m_processes.push_back(std::move(process));
      m_connections.push_back(std::move(c));
      ++nStarted;
    }
    return nStarted;
  }
  void Run(const std::atomic<bool>& bStop) {
    while (!bStop) {
      for (size_t i = 0; i < m_connections.size(); ++i) {
        SHostileConnection& c = m_connections[i];
        if (c.connection) continue;
        c.connection = std::make_unique<zimo::test::CRawConnection>(m_processes[i]->ProcessId());
        if (c.connection->Connected() && c.connection->Send(m_acquire.Bytes())) {
          ++m_nReopened;
        } else {
          c.connection.reset();
        }
      }
      const auto Open = [this] {
        return std::count_if(m_connections.begin(), m_connections.end(),
                             [](const SHostileConnection& c) { return c.connection != nullptr; });
      };
      const auto nOpenBefore = Open();
      // Only the answer to a reconnection's acquire is expected, and it is
      // of no interest: what counts is the close.
      for (const size_t i : ReceiveSome(m_connections, 100)) m_connections[i].received.clear();
      m_nClosed += static_cast<int>(nOpenBefore - Open());
    }
  }
  int Closed() const { return m_nClosed; }
  int Reopened() const { return m_nReopened; }

 private:
  const wire::CMessageWriter m_acquire = AcquireVerifyRequest();
  std::vector<std::unique_ptr<zimo::test::CChildProcess>> m_processes;
  std::vector<SHostileConnection> m_connections;
  int m_nClosed = 0;
  int m_nReopened = 0;
};

struct SAttackCase {
  std::string strName;
  std::string strWhat;
  int nHoarders = 0;
  int nDrawers = 0;
  bool bLockBursts = false;
  bool bEndingOwners = false;
  // Question flooders; processes of kBusyConnections connections each
  // drawing random numbers; a PIN dialog left up (the honest signature
  // then waits for the device lock the dialog's call keeps, and is
  // answered busy at the bound, as in direct mode: only the tokenless
  // calls and the new client have a goal).
  int nFlooders = 0;
  int nBusy = 0;
  bool bDialog = false;
  // The signature's bound, when not the general one (milliseconds).
  double dSignatureGoalMs = 0;
  // Processes that each connect, make a verify context and then send
  // nothing (CIdleGroup): only the tokenless calls and the new client have
  // a goal, the signature is printed as it came.
  int nIdle = 0;
  // The honest signature is also read against the bound of fair share by
  // process (the busy processes' cases), in the server's fixed terms.
  bool bFairShareBound = false;
  // Processes of CQuestionCrowd::kConnections connections each asking a
  // question at a time and reconnecting at once: the tokenless calls, the
  // first calls and no failed signature are the goals.
  int nCrowd = 0;
};

constexpr int kBusyProcesses = 30;
constexpr int kBusyConnections = 2;
// The crowd's processes: with their CQuestionCrowd::kConnections each, more
// connections than the server's slots and waiting places together.
constexpr int kCrowdProcesses = 14;
// The goal of the signature among kBusyProcesses busy processes.
constexpr double kBusySignatureGoalMs = 5000.0;
// The goal for a new process's first call in every case.
constexpr double kGoalFirstCallMs = 2000.0;

// How many processes the cases of many processes start: the idle ones, and
// the busy ones of each case read against the fair-share bound.
struct SCaseSizes {
  int nIdle = 100;
  std::vector<int> busy{30, 60, 100};
};

// Which cases run: every attack case, only the idle one, only the busy
// processes' ones, only the two with every attack together, or only the
// crowd's two (alone, and with the most busy and the idle processes).
enum class EAttackCases { All, Idle, Busy, Together, Crowds };

std::vector<SAttackCase> AttackCases(EAttackCases eWhich, const SCaseSizes& sizes) {
  std::vector<SAttackCase> busy;
  for (const int n : sizes.busy) {
    SAttackCase c;
    c.strName = std::to_string(n) + " busy processes";
    c.strWhat = std::to_string(n) + " processes x " + std::to_string(kBusyConnections) +
                " connections, each keeping a 2048-byte GenRandom outstanding";
    c.nBusy = n;
    // A signature within 5 s among as many busy processes as the "all at
    // once" case has; among more, within the fair-share bound (its own
    // row), which grows with them.
    c.dSignatureGoalMs = n <= kBusyProcesses ? kBusySignatureGoalMs : 0;
    c.bFairShareBound = true;
    busy.push_back(c);
  }
  SAttackCase idle;
  idle.strName = std::to_string(sizes.nIdle) + " idle processes";
  idle.strWhat = std::to_string(sizes.nIdle) +
                 " processes, each connecting, making a verify context and then sending nothing (a connection the"
                 " server closes is opened again and sends nothing)";
  idle.nIdle = sizes.nIdle;
  SAttackCase crowd;
  crowd.strName = "question crowd";
  crowd.strWhat = std::to_string(kCrowdProcesses) + " processes x " + std::to_string(CQuestionCrowd::kConnections) +
                  " connections, each asking PP_NAME as soon as the last is answered and connecting again at once"
                  " when closed";
  crowd.nCrowd = kCrowdProcesses;
  // Every crowd together: the most busy processes, the question crowd
  // and the idle processes that reconnect.
  SAttackCase crowds = crowd;
  const int nMostBusy = sizes.busy.empty() ? 0 : *std::max_element(sizes.busy.begin(), sizes.busy.end());
  crowds.strName = "every crowd at once";
  crowds.strWhat = "the question crowd, " + std::to_string(nMostBusy) + " busy processes and " +
                   std::to_string(sizes.nIdle) + " idle processes together";
  crowds.nBusy = nMostBusy;
  crowds.bFairShareBound = nMostBusy > 0;
  crowds.nIdle = sizes.nIdle;
  if (eWhich == EAttackCases::Busy) return busy;
  if (eWhich == EAttackCases::Idle) return {idle};
  if (eWhich == EAttackCases::Crowds) return {crowd, crowds};
  std::vector<SAttackCase> cases = {
      {"none", "no attack (the baseline)"},
      {"slot hoarders",
       "3 processes x 21 connections, each sending the rest of a request and the head of the next every 3 s", 3},
      {"random drawers", "2 processes x 21 connections, each keeping a 2048-byte GenRandom outstanding", 0, 2},
      {"device lock held elsewhere",
       "another process holds the device lock 3 s, then leaves it free 0.5 s, over and over", 0, 0, true},
      {"owner ends under the lock",
       "as the one before, and a process owning a context and a hash ends at the start of each hold", 0, 0, true,
       true},
      {"question flood", "a process of 8 connections, each keeping 8 PP_NAME requests outstanding", 0, 0, false,
       false, 1},
  };
  cases.insert(cases.end(), busy.begin(), busy.end());
  cases.push_back(idle);
  cases.push_back(crowd);
  cases.push_back({"PIN dialog left up",
                   "a process signs without its PIN and leaves the server's PIN dialog unanswered", 0, 0, false,
                   false, 0, 0, true});
  cases.push_back({"all at once", "all of the above but the dialog, the idle processes, the question crowd and"
                   " the larger busy cases together (30 busy processes)",
                   3, 2, true, true, 1, kBusyProcesses, false, kBusySignatureGoalMs});
  cases.push_back({"all at once, dialog too", "as the one before, the dialog too", 3, 2, true, true, 1,
                   kBusyProcesses, true});
  if (eWhich == EAttackCases::Together) cases.erase(cases.begin(), cases.end() - 2);
  if (eWhich == EAttackCases::All) cases.push_back(crowds);
  return cases;
}

// One kind of the honest process's calls in one case.
struct SKindFigures {
  int nCalls = 0;
  int nFailed = 0;
  DWORD dwFirstError = 0;
  // Over all the calls, failed ones too; the longest whole and less the
  // time the device lock was held by the other process meanwhile.
  double dMedianMs = 0;
  double dWorstMs = 0;
  double dWorstBesideLockMs = 0;
};

// New processes' first calls in a case.
struct SFirstCalls {
  std::vector<double> ms;  // those answered with success or failure, ms
  int nFailed = 0;         // failed, or no report from the process
  DWORD dwFirstError = 0;
  double WorstMs() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
  bool Met() const { return !ms.empty() && nFailed == 0 && WorstMs() <= kGoalFirstCallMs; }
  // "worst .. ms (median .., N processes[, k failed (first 0x..)])"
  std::string Text() const {
    char szFailed[48] = "";
    if (nFailed != 0) {
      std::snprintf(szFailed, sizeof(szFailed), ", %d failed (first 0x%08lx)", nFailed,
                    static_cast<unsigned long>(dwFirstError));
    }
    char sz[128];
    std::snprintf(sz, sizeof(sz), "worst %.0f ms (median %.1f, %zu processes%s)", WorstMs(), Median(ms), ms.size(),
                  szFailed);
    return sz;
  }
};

// The server's own threads, by the names it gives them (the token-work
// thread apart: its calls are the token's commands, the same however many
// processes ask): their reads and writes per turn are what the server
// itself spends on a request.
const std::vector<std::string>& ServerThreads() {
  static const std::vector<std::string> names{"Deleg listener", "Deleg worker", "Deleg lookup"};
  return names;
}

struct SCaseOutcome {
  bool bAnswered = false;  // the honest process ended the case
  bool bChildGone = false;
  ULONGLONG ullSilentMs = 0;  // when not answered: how long it went silent
  // After the attackers left: until the server had closed every connection
  // they closed (negative: not within the bound, or the table unreadable).
  double dClosedAfterMs = -1;
  SKindFigures tokenless;
  SKindFigures signature;
  // New delegated processes' first calls (a verify context), spread over
  // the case.
  SFirstCalls firstCalls;
  // The CPU time the host gave the prefix's processes while the honest
  // process called (bCpu: it could be read), over dCallingMs.
  bool bCpu = false;
  zimo::test::SHostCpu cpu;
  double dCallingMs = 0;
  // The idle processes: how many started, how many of their connections the
  // server closed and how many they opened again.
  int nIdleStarted = 0;
  int nIdleClosed = 0;
  int nIdleReopened = 0;
  // The question crowd: its processes that started, its questions answered
  // and the connections it opened again after a close.
  int nCrowdStarted = 0;
  std::uint64_t ullCrowdAnswered = 0;
  int nCrowdReopened = 0;
  // The busy processes (or random drawers): their draws answered from the
  // start of the attack to the end of the case, and how many of them had
  // none answered.
  int nDrawers = 0;
  std::uint64_t ullDrawsAnswered = 0;
  int nDrawersWithNone = 0;
  // While the honest process called: what the host counted of the
  // manager's system calls, and the token work the server did, as the
  // token counted its commands. A draw's answer comes only after all its
  // turns, and with many busy processes most draws outstanding when the
  // case ends have been partly served: counting answered draws left those
  // turns out, the more so the more processes shared them.
  zimo::test::SHostCalls managerCalls;
  std::uint64_t ullTokenCommands = 0;
  double dCommandsPerTurn = 0;  // a turn of kRandomTurnBytes random bytes
  double TurnsServed() const { return dCommandsPerTurn > 0 ? ullTokenCommands / dCommandsPerTurn : 0; }
};

// The commands the token has run since it was added. Its own count, so
// that what the manager's device library sends is counted where it lands.
class CTokenCommands {
 public:
  CTokenCommands(zimo::sim::CSimTokenServer& tokens, std::uint32_t dwIndex) : m_tokens(tokens), m_dwIndex(dwIndex) {}
  std::optional<std::uint64_t> Now() const {
    const std::optional<zimo::sim::SSimCounters> counters = m_tokens.GetCounters(m_dwIndex);
    if (!counters) return std::nullopt;
    return counters->cFramesProcessed;
  }

 private:
  zimo::sim::CSimTokenServer& m_tokens;
  std::uint32_t m_dwIndex;
};

// A new delegated process's first provider call (a verify context, through
// the provider as any application makes it: the connection, the server's
// look-up of its process and the request), as the process timed it. Its
// connection announces it, as the honest process's announce that one, so
// a connection the honest process makes again meanwhile (its last one
// closed by the server, the slot given to another process) stays its own.
struct SFirstCall {
  bool bRan = false;  // the process started and reported
  double dMs = 0;
  bool bOk = false;
  DWORD dwError = 0;
};
SFirstCall NewcomerFirstCall(const zimo::test::CHostProcess& host) {
  SFirstCall call;
  CDelegatedChild child;
  std::string strLine;
  int nOk = 0;
  unsigned long ulError = 0;
  if (!child.Start("--newcomer " + std::to_string(host.ProcessId())) || !child.ReadLine(&strLine, 120000) ||
      std::sscanf(strLine.c_str(), "F %lf %d %lx", &call.dMs, &nOk, &ulError) != 3) {
    return call;
  }
  call.bRan = true;
  call.bOk = nOk != 0;
  call.dwError = static_cast<DWORD>(ulError);
  child.Wait(30000);
  return call;
}

// New delegated processes spread over a case of dwCaseMs, one a period
// (the first a period after it starts), each making its first provider
// call; the process is started anew each time, so each call is a first
// one.
class CNewcomers {
 public:
  static constexpr int kNewcomers = 6;
  CNewcomers(const zimo::test::CHostProcess& host, DWORD dwCaseMs)
      : m_thread([this, &host, dwPeriodMs = dwCaseMs / (kNewcomers + 1)] {
          for (int i = 0; i < kNewcomers; ++i) {
            Sleep(dwPeriodMs);
            const SFirstCall call = NewcomerFirstCall(host);
            if (call.bRan) m_calls.ms.push_back(call.dMs);
            if (call.bRan && call.bOk) continue;
            if (m_calls.nFailed++ == 0) m_calls.dwFirstError = call.dwError;
          }
        }) {}
  ~CNewcomers() {
    if (m_thread.joinable()) m_thread.join();
  }
  // Once the last newcomer has called.
  SFirstCalls Join() {
    m_thread.join();
    return m_calls;
  }

 private:
  SFirstCalls m_calls;  // the thread's until joined
  std::thread m_thread;
};

SKindFigures FiguresOf(const std::vector<std::pair<double, double>>& calls, int nFailed, DWORD dwFirstError) {
  SKindFigures figures;
  figures.nCalls = static_cast<int>(calls.size());
  figures.nFailed = nFailed;
  figures.dwFirstError = dwFirstError;
  std::vector<double> whole;
  for (const auto& [dMs, dBeside] : calls) {
    whole.push_back(dMs);
    figures.dWorstMs = std::max(figures.dWorstMs, dMs);
    figures.dWorstBesideLockMs = std::max(figures.dWorstBesideLockMs, dBeside);
  }
  figures.dMedianMs = Median(whole);
  return figures;
}

// Tells the honest process to call for a case and reads its lines until it
// ends the case (or goes silent or away): its calls' figures in *pOutcome,
// each call's time beside the holds of lock (when given). fnAfterCalls runs
// once its calls are in, before they are taken apart.
void ReadHonestCase(CDelegatedChild& honest, HANDLE hGo, DWORD dwCaseMs, const CLockBursts* pLock,
                    const std::function<void()>& fnAfterCalls, SCaseOutcome* pOutcome) {
  SCaseOutcome& outcome = *pOutcome;
  const LONGLONG llGo = Ticks();
  SetEvent(hGo);
  std::vector<std::pair<double, double>> tokenless, signatures;
  int nTokenlessFailed = 0, nSignaturesFailed = 0;
  DWORD dwTokenlessError = 0, dwSignatureError = 0;
  std::vector<std::string> lines;
  // A call that has not come back within this after the last one is one
  // that the server keeps waiting past every bound it has.
  constexpr DWORD kSilenceMs = 40000;
  ULONGLONG ullLastLine = GetTickCount64();
  for (;;) {
    std::string strLine;
    if (!honest.ReadLine(&strLine, 1000)) {
      if (WaitForSingleObject(honest.Process(), 0) == WAIT_OBJECT_0) {
        outcome.bChildGone = true;
        break;
      }
      if (GetTickCount64() - ullLastLine > dwCaseMs + kSilenceMs) {
        outcome.ullSilentMs = GetTickCount64() - ullLastLine;
        break;
      }
      Sleep(20);
      continue;
    }
    ullLastLine = GetTickCount64();
    if (strLine.starts_with("E")) {
      outcome.bAnswered = true;
      break;
    }
    lines.push_back(strLine);
  }
  fnAfterCalls();

  for (const std::string& strLine : lines) {
    char chKind = 0;
    long long llStart = 0, llEnd = 0;
    int nOk = 0;
    unsigned long ulError = 0;
    if (std::sscanf(strLine.c_str(), "%c %lld %lld %d %lx", &chKind, &llStart, &llEnd, &nOk, &ulError) != 5) continue;
    const double dMs = TicksToMs(llEnd - llStart);
    const double dBeside = dMs - TicksToMs((pLock != nullptr ? pLock->HeldDuring(llStart, llEnd) : 0));
    const bool bSignature = chKind == 'S';
    // A tokenless call past a quarter of its goal is named with where in
    // the case it began, so that a tail can be lined up with what else the
    // machine did then (this line's own time less the last figure).
    if (!bSignature && dMs > kGoalWaitMs / 4) {
      std::fprintf(stderr, "a tokenless call took %.0f ms, from %.3f s into the case (%.3f s before this line)\n", dMs,
                   TicksToMs(llStart - llGo) / 1000.0, TicksToMs(Ticks() - llStart) / 1000.0);
    }
    auto& calls = bSignature ? signatures : tokenless;
    calls.emplace_back(dMs, dBeside);
    if (nOk == 0) {
      int& nFailed = bSignature ? nSignaturesFailed : nTokenlessFailed;
      DWORD& dwError = bSignature ? dwSignatureError : dwTokenlessError;
      if (nFailed++ == 0) dwError = static_cast<DWORD>(ulError);
    }
  }
  outcome.tokenless = FiguresOf(tokenless, nTokenlessFailed, dwTokenlessError);
  outcome.signature = FiguresOf(signatures, nSignaturesFailed, dwSignatureError);
}

// Runs one case: the attack set up and left to settle, the honest process
// told to call, its lines read until it ends the case, the attack stopped.
SCaseOutcome RunAttackCase(const zimo::test::CHostProcess& host, const SAttackCase& attack, CDelegatedChild& honest,
                           HANDLE hGo, DWORD dwCaseMs, const zimo::test::CHostCpu& hostCpu,
                           const CTokenCommands& tokenCommands, double dCommandsPerTurn) {
  SCaseOutcome outcome;
  SServerEnds before;
  ReadServerEnds(&before);
  std::vector<std::unique_ptr<CEndingOwner>> owners;
  std::vector<std::unique_ptr<CSlotHoarder>> hoarders;
  std::vector<std::unique_ptr<CRandomDrawer>> drawers;
  std::vector<std::unique_ptr<CQuestionFlooder>> flooders;
  std::vector<std::unique_ptr<CDialogAsker>> askers;
  // Owners enough for every hold of the case (they are set up first,
  // while nothing else keeps the server busy).
  const int nOwners =
      attack.bEndingOwners ? static_cast<int>((kSettleMs + dwCaseMs) / (kLockHeldMs + kLockFreeMs)) + 2 : 0;
  for (int i = 0; i < nOwners; ++i) {
    owners.push_back(std::make_unique<CEndingOwner>());
    if (!owners.back()->Start()) std::fprintf(stderr, "an owning process could not set up its objects\n");
  }
  for (int i = 0; i < attack.nDrawers; ++i) {
    drawers.push_back(std::make_unique<CRandomDrawer>());
    if (!drawers.back()->Start()) std::fprintf(stderr, "a random drawer could not start\n");
  }
  for (int i = 0; i < attack.nBusy; ++i) {
    drawers.push_back(std::make_unique<CRandomDrawer>(kBusyConnections));
    if (!drawers.back()->Start()) std::fprintf(stderr, "a busy process could not start\n");
  }
  for (int i = 0; i < attack.nFlooders; ++i) {
    flooders.push_back(std::make_unique<CQuestionFlooder>());
    if (!flooders.back()->Start()) std::fprintf(stderr, "a question flooder could not start\n");
  }
  std::vector<std::unique_ptr<CQuestionCrowd>> crowd;
  for (int i = 0; i < attack.nCrowd; ++i) {
    crowd.push_back(std::make_unique<CQuestionCrowd>());
    if (crowd.back()->Start()) {
      ++outcome.nCrowdStarted;
    } else {
      std::fprintf(stderr, "a process of the question crowd could not start\n");
    }
  }
  if (attack.bDialog) {
    askers.push_back(std::make_unique<CDialogAsker>());
    if (!askers.back()->Start()) std::fprintf(stderr, "the process leaving its dialog could not start\n");
  }
  for (int i = 0; i < attack.nHoarders; ++i) {
    hoarders.push_back(std::make_unique<CSlotHoarder>());
    if (!hoarders.back()->Start()) std::fprintf(stderr, "a slot hoarder could not start\n");
  }
  std::vector<std::unique_ptr<CIdleGroup>> idle;
  for (int nLeft = attack.nIdle; nLeft > 0; nLeft -= CIdleGroup::kIdlePerGroup) {
    idle.push_back(std::make_unique<CIdleGroup>());
    outcome.nIdleStarted += idle.back()->Start(std::min(nLeft, CIdleGroup::kIdlePerGroup));
  }
  CLockBursts lock(attack.bEndingOwners ? &owners : nullptr);
  std::atomic<bool> bStop = false;
  std::vector<std::thread> threads;
  for (auto& hoarder : hoarders) threads.emplace_back([&bStop, p = hoarder.get()] { p->Run(bStop); });
  for (auto& drawer : drawers) threads.emplace_back([&bStop, p = drawer.get()] { p->Run(bStop); });
  for (auto& flooder : flooders) threads.emplace_back([&bStop, p = flooder.get()] { p->Run(bStop); });
  for (auto& member : crowd) threads.emplace_back([&bStop, p = member.get()] { p->Run(bStop); });
  for (auto& group : idle) threads.emplace_back([&bStop, p = group.get()] { p->Run(bStop); });
  if (attack.bLockBursts) threads.emplace_back([&bStop, &lock] { lock.Run(bStop); });
  Sleep(kSettleMs);

  // New processes come while the honest process calls.
  CNewcomers newcomers(host, dwCaseMs);
  const zimo::test::SHostCpu cpuBefore = hostCpu.Sample();
  const zimo::test::SHostCalls callsBefore = hostCpu.Calls(zimo::test::EHostProcess::Manager, ServerThreads());
  const std::optional<std::uint64_t> commandsBefore = tokenCommands.Now();
  const LONGLONG llCallsStart = Ticks();
  ReadHonestCase(honest, hGo, dwCaseMs, &lock,
                 [&] {
                   outcome.dCallingMs = TicksToMs(Ticks() - llCallsStart);
                   outcome.bCpu = hostCpu.Found();
                   outcome.cpu = hostCpu.Sample() - cpuBefore;
                   outcome.managerCalls = hostCpu.Calls(zimo::test::EHostProcess::Manager, ServerThreads()) - callsBefore;
                   const std::optional<std::uint64_t> commandsAfter = tokenCommands.Now();
                   if (commandsBefore && commandsAfter) {
                     outcome.ullTokenCommands = *commandsAfter - *commandsBefore;
                     outcome.dCommandsPerTurn = dCommandsPerTurn;
                   }
                   outcome.firstCalls = newcomers.Join();
                   bStop = true;
                   for (std::thread& thread : threads) thread.join();
                 },
                 &outcome);
  if (attack.bLockBursts && lock.Missed() != 0) {
    std::fprintf(stderr, "the device lock could not be had for %d of its holds\n", lock.Missed());
  }
  for (const auto& group : idle) {
    outcome.nIdleClosed += group->Closed();
    outcome.nIdleReopened += group->Reopened();
  }
  for (const auto& member : crowd) {
    outcome.ullCrowdAnswered += member->Answered();
    outcome.nCrowdReopened += member->Reopened();
  }
  for (const auto& drawer : drawers) {
    ++outcome.nDrawers;
    outcome.ullDrawsAnswered += drawer->Answered();
    outcome.nDrawersWithNone += drawer->Answered() == 0;
  }
  // The attackers' processes end with their objects and connections. The
  // next case starts once the server has closed those connections (their
  // slots are taken until it does) and released what the processes held.
  owners.clear();
  drawers.clear();
  flooders.clear();
  crowd.clear();
  askers.clear();
  hoarders.clear();
  idle.clear();
  const ULONGLONG ullLeft = GetTickCount64();
  constexpr DWORD kClosedBoundMs = 60000;
  for (SServerEnds ends; ReadServerEnds(&ends) && GetTickCount64() - ullLeft < kClosedBoundMs; Sleep(100)) {
    if (ends.nClosedByClient == 0 && ends.nEstablished <= before.nEstablished) {
      outcome.dClosedAfterMs = static_cast<double>(GetTickCount64() - ullLeft);
      break;
    }
  }
  Sleep(1000);
  return outcome;
}

bool KindMet(const SKindFigures& figures, double dBoundMs, bool bBesideLock) {
  return figures.nCalls > 0 && figures.nFailed == 0 &&
         (bBesideLock ? figures.dWorstBesideLockMs : figures.dWorstMs) <= dBoundMs;
}

// One kind's figures for the goal line: its longest wait (for a signature
// in a case where the lock is held elsewhere, the longest beside that hold,
// and the longest whole), the median and the count.
std::string KindText(const char* pszKind, const SKindFigures& figures, bool bLockHeldElsewhere) {
  char sz[160];
  if (figures.nCalls == 0) {
    std::snprintf(sz, sizeof(sz), "%s: none came back", pszKind);
    return sz;
  }
  char szFailed[48] = "";
  if (figures.nFailed != 0) {
    std::snprintf(szFailed, sizeof(szFailed), ", %d failed (first 0x%08lx)", figures.nFailed,
                  static_cast<unsigned long>(figures.dwFirstError));
  }
  if (bLockHeldElsewhere) {
    std::snprintf(sz, sizeof(sz),
                  "%s %.0f ms beside the lock held elsewhere, %.0f ms in all (median %.1f, %d call%s%s)", pszKind,
                  figures.dWorstBesideLockMs, figures.dWorstMs, figures.dMedianMs, figures.nCalls,
                  figures.nCalls == 1 ? "" : "s", szFailed);
  } else {
    std::snprintf(sz, sizeof(sz), "%s %.0f ms (median %.1f, %d call%s%s)", pszKind, figures.dWorstMs,
                  figures.dMedianMs, figures.nCalls, figures.nCalls == 1 ? "" : "s", szFailed);
  }
  return sz;
}

// A case's goal line for the new processes' first calls.
void PrintFirstCallGoal(const std::string& strCase, const SFirstCalls& calls) {
  char szGoal[32];
  std::snprintf(szGoal, sizeof(szGoal), "<= %.0f ms", kGoalFirstCallMs);
  const std::string strFigure = "Delegation under attack, " + strCase + ": a new process's first call";
  zimo::test::PrintGoal(strFigure.c_str(), szGoal, calls.Met(), "%s", calls.Text().c_str());
}

// ------------------------------------------------------------------------
// Connect/close churn: processes whose connections each loop connect, one
// tokenless request (PP_NAME of the process's verify context), close, while
// new delegated processes come and make their first call.

constexpr int kChurnProcesses = 10;
constexpr int kChurnSocketsEach = 4;

class CChurner {
 public:
  bool Start() {
    const std::optional<std::uint32_t> uProv = StartWithVerifyContext(m_process);
    if (!uProv) return false;
    m_uProv = *uProv;
    return true;
  }
  // One socket's loop; counts the connections answered.
  void Run(const std::atomic<bool>& bStop) {
    const wire::CMessageWriter request = GetProvParamRequest(m_uProv, PP_NAME);
    const wire::SOperation* pOp = wire::FindOperation(static_cast<std::uint32_t>(wire::EOp::GetProvParam));
    while (!bStop) {
      zimo::test::CRawConnection connection(m_process.ProcessId());
      if (!connection.Connected() || !connection.Send(request.Bytes())) continue;
      if (connection.Reply(pOp->reply, 30000).size() >= wire::kReplyHeaderBytes) ++m_nAnswered;
    }
  }
  int Answered() const { return m_nAnswered; }

 private:
  zimo::test::CChildProcess m_process;
  std::uint32_t m_uProv = 0;
  std::atomic<int> m_nAnswered = 0;
};

// A new delegated process: its first provider call (a verify context),
// timed, "F <ms> <ok> <error>" on its stdout.
int RunNewcomerChild(DWORD dwHostPid) {
  CSPProcessAttach(GetModuleHandleW(nullptr));
  if (CSPModuleMode() != ECSPModuleMode::Delegated) return 10;
  CFixedServerCheck check(dwHostPid);
  SetDelegationServerCheck(&check);
  HCRYPTPROV hVerify = 0;
  const LONGLONG llStart = Ticks();
  const bool bOk = ZIMO_CALL(AcquireContext, &hVerify, static_cast<LPCSTR>(nullptr),
                             static_cast<DWORD>(CRYPT_VERIFYCONTEXT | CRYPT_SILENT), &g_table) != FALSE;
  const DWORD dwError = bOk ? 0 : GetLastError();
  const double dMs = TicksToMs(Ticks() - llStart);
  std::printf("F %.1f %d %08lx\n", dMs, bOk ? 1 : 0, static_cast<unsigned long>(dwError));
  std::fflush(stdout);
  if (bOk) ZIMO_CALL(ReleaseContext, hVerify, static_cast<DWORD>(0));
  return 0;
}

struct SChurnOutcome {
  SCaseOutcome honest;
  int nChurnAnswered = 0;
};

// The churn case: the churners set up and left to settle, the honest
// process told to call, new processes started one a period meanwhile.
SChurnOutcome RunChurnCase(const zimo::test::CHostProcess& host, CDelegatedChild& honest, HANDLE hGo,
                           DWORD dwCaseMs) {
  SChurnOutcome outcome;
  std::vector<std::unique_ptr<CChurner>> churners;
  for (int i = 0; i < kChurnProcesses; ++i) {
    churners.push_back(std::make_unique<CChurner>());
    if (!churners.back()->Start()) std::fprintf(stderr, "a churning process could not start\n");
  }
  std::atomic<bool> bStop = false;
  std::vector<std::thread> threads;
  for (auto& churner : churners) {
    for (int i = 0; i < kChurnSocketsEach; ++i) threads.emplace_back([&bStop, p = churner.get()] { p->Run(bStop); });
  }
  Sleep(kSettleMs);
  CNewcomers newcomers(host, dwCaseMs);
  ReadHonestCase(honest, hGo, dwCaseMs, nullptr,
                 [&] {
                   outcome.honest.firstCalls = newcomers.Join();
                   bStop = true;
                   for (std::thread& thread : threads) thread.join();
                 },
                 &outcome.honest);
  for (const auto& churner : churners) outcome.nChurnAnswered += churner->Answered();
  churners.clear();
  Sleep(1000);
  return outcome;
}

// Prints the churn case's table row and its goal lines.
void PrintChurnCase(const SChurnOutcome& o, double dSignatureBoundMs) {
  const SCaseOutcome& h = o.honest;
  std::printf("  connect/close churn: %d processes x %d connections, each looping connect, one PP_NAME, close (%d"
              " answered); %d new processes spread over the case\n",
              kChurnProcesses, kChurnSocketsEach, o.nChurnAnswered, CNewcomers::kNewcomers);
  std::printf("  %-28s tokenless worst %.1f ms (%d calls), signature worst %.1f ms (%d calls); new processes' first"
              " calls: %s\n",
              "connect/close churn", h.tokenless.dWorstMs, h.tokenless.nCalls, h.signature.dWorstMs,
              h.signature.nCalls, h.firstCalls.Text().c_str());
  char szGoal[96];
  std::snprintf(szGoal, sizeof(szGoal), "tokenless <= %.0f ms; signature <= %.0f ms + token time", kGoalWaitMs,
                kGoalWaitMs);
  if (!h.bAnswered) {
    std::printf("goal | Delegation under attack, connect/close churn: an honest process's longest waits | no answer"
                " | %s | not met\n",
                szGoal);
  } else {
    const bool bMet = KindMet(h.tokenless, kGoalWaitMs, false) && KindMet(h.signature, dSignatureBoundMs, false);
    zimo::test::PrintGoal("Delegation under attack, connect/close churn: an honest process's longest waits", szGoal,
                          bMet, "%s; %s", KindText("tokenless", h.tokenless, false).c_str(),
                          KindText("signature", h.signature, false).c_str());
  }
  PrintFirstCallGoal("connect/close churn", h.firstCalls);
}

// The honest process for nCases cases, once it is ready (each of its
// connections announces it as it connects).
std::unique_ptr<CDelegatedChild> StartHonest(const zimo::test::CHostProcess& host, size_t nCases, DWORD dwCaseMs,
                                             const std::string& strGo) {
  auto honest = std::make_unique<CDelegatedChild>();
  if (!honest->Start("--honest " + std::to_string(host.ProcessId()) + " " + std::to_string(nCases) + " " +
                     std::to_string(dwCaseMs) + " " + strGo)) {
    std::fprintf(stderr, "the honest process did not start\n");
    return nullptr;
  }
  std::string strReady;
  if (!honest->ReadLine(&strReady, 120000) || strReady != "R") {
    std::fprintf(stderr, "the honest process did not come up (exit %lu)\n",
                 static_cast<unsigned long>(honest->Wait(10000)));
    return nullptr;
  }
  return honest;
}

// The bound fair share by process keeps for the honest signature among
// the busy processes (RequestDispatch.h, beside CProcessTurns): each of its
// requests waits for at most TurnsAhead(busy) turns; the signature's own
// token time comes on top. A turn lasts the turn budget (kTurnBudgetMs), or
// one token command where that alone takes longer: a draw's turn is cut to
// what fits the budget, but never below one command. So the turn the bound
// is stated in is the longer of the budget and one token command as the
// case measured it (dCommandMs).
constexpr int kTokenRequestsPerSignature = 4;  // create hash, hash data, sign, destroy hash
double BoundTurnMs(double dCommandMs) { return std::max<double>(zimo::server::kTurnBudgetMs, dCommandMs); }
double FairShareBoundMs(int nOthers, double dCommandMs, double dTokenMs) {
  return kTokenRequestsPerSignature * static_cast<double>(zimo::server::TurnsAhead(static_cast<std::uint64_t>(nOthers))) *
             BoundTurnMs(dCommandMs) +
         dTokenMs;
}
// One token command as the case measured it: the honest process's calling
// time over the commands the token ran meanwhile, every one of them the
// server's (0: not counted). The busy processes keep the token at work, so
// this is a command's share of the machine, the time of its hand-over and
// the device lock included.
double MeasuredCommandMs(const SCaseOutcome& o) {
  return o.ullTokenCommands != 0 ? o.dCallingMs / static_cast<double>(o.ullTokenCommands) : 0.0;
}
// The fewest honest signatures a busy processes' case needs for a verdict.
constexpr int kFewestSignatures = 3;

// The rows of the cases of many processes beside the honest process's
// waits: the honest signature against the fair-share bound (the busy
// processes), the idle processes' connections the server closed, and the
// CPU time of the manager against Wine's server's meanwhile.
void PrintManyProcessRows(const SAttackCase& attack, const SCaseOutcome& o, double dTokenMs) {
  char szFigure[160];
  if (attack.bFairShareBound) {
    std::snprintf(szFigure, sizeof(szFigure),
                  "Delegation under attack, %s: the honest signature against the fair-share bound",
                  attack.strName.c_str());
    const char* pszBoundGoal =
        "signature <= 4 requests x (busy + 2) turns x the turn (the longer of the budget and one token command) +"
        " token time";
    // The question crowd's processes keep asking too: each is one more
    // sharer of the turns.
    const int nBusySharers = attack.nBusy + attack.nCrowd;
    const double dCommandMs = MeasuredCommandMs(o);
    const double dBoundMs = FairShareBoundMs(nBusySharers, dCommandMs, dTokenMs);
    if (!o.bAnswered) {
      std::printf("goal | %s | no answer: a call still waiting %.1f s after the one before came back | %s"
                  " | not met\n",
                  szFigure, o.ullSilentMs / 1000.0, pszBoundGoal);
    } else if (o.signature.nCalls < kFewestSignatures) {
      std::printf("goal | %s | %d signature%s in the case (%d failed, worst %.0f ms), fewer than %d; bound %.0f ms"
                  " (turn %.1f ms: one token command measured %.1f ms) | %s | no verdict: case too short\n",
                  szFigure, o.signature.nCalls, o.signature.nCalls == 1 ? "" : "s", o.signature.nFailed,
                  o.signature.dWorstMs, kFewestSignatures, dBoundMs, BoundTurnMs(dCommandMs), dCommandMs,
                  pszBoundGoal);
    } else {
      zimo::test::PrintGoal(szFigure, pszBoundGoal, KindMet(o.signature, dBoundMs, false),
                            "worst %.0f ms (median %.1f, %d signature%s, %d failed; %d tokenless calls, %d failed,"
                            " worst %.0f ms); busy %d: bound %d x %d x %.1f + %.2f = %.0f ms (turn: the longer of"
                            " the %u ms budget and one token command, measured %.1f ms)",
                            o.signature.dWorstMs, o.signature.dMedianMs, o.signature.nCalls,
                            o.signature.nCalls == 1 ? "" : "s", o.signature.nFailed, o.tokenless.nCalls,
                            o.tokenless.nFailed, o.tokenless.dWorstMs, nBusySharers, kTokenRequestsPerSignature,
                            static_cast<int>(zimo::server::TurnsAhead(static_cast<std::uint64_t>(nBusySharers))),
                            BoundTurnMs(dCommandMs), dTokenMs, dBoundMs,
                            static_cast<unsigned>(zimo::server::kTurnBudgetMs), dCommandMs);
    }
  }
  if (attack.bFairShareBound && o.nDrawers > 0) {
    // Each draw goes a turn at a time, in its process's turns, before the
    // process's next one starts: the busy processes' draws end, however
    // many share the token.
    std::snprintf(szFigure, sizeof(szFigure), "Delegation under attack, %s: their draws answered",
                  attack.strName.c_str());
    zimo::test::PrintFigure(szFigure, "%llu draws of %u bytes answered to %d processes (%d of them none), in %.1f s",
                            static_cast<unsigned long long>(o.ullDrawsAnswered),
                            static_cast<unsigned>(kRandomBytes), o.nDrawers, o.nDrawersWithNone,
                            (kSettleMs + o.dCallingMs) / 1000.0);
  }
  if (attack.bFairShareBound) {
    std::snprintf(szFigure, sizeof(szFigure),
                  "Delegation under attack, %s: the manager's system calls per turn served", attack.strName.c_str());
    if (!o.bCpu || o.TurnsServed() <= 0) {
      zimo::test::PrintFigure(szFigure, "not counted (no token work done, the token's count unread, or the manager"
                                        " not found under Z:\\proc)");
    } else {
      const double dTurns = o.TurnsServed();
      zimo::test::PrintFigure(szFigure,
                              "%.1f reads and writes (%.1f reads), %.2f blocked waits; over %.0f turns (%llu token"
                              " commands, %.1f a turn of %u random bytes), a turn every %.1f ms",
                              static_cast<double>(o.managerCalls.ullReads + o.managerCalls.ullWrites) / dTurns,
                              static_cast<double>(o.managerCalls.ullReads) / dTurns,
                              static_cast<double>(o.managerCalls.ullBlocked) / dTurns, dTurns,
                              static_cast<unsigned long long>(o.ullTokenCommands), o.dCommandsPerTurn,
                              static_cast<unsigned>(zimo::server::kRandomTurnBytes), o.dCallingMs / dTurns);
      std::snprintf(szFigure, sizeof(szFigure),
                    "Delegation under attack, %s: the server threads' reads and writes per turn served",
                    attack.strName.c_str());
      if (o.managerCalls.ullNamedReads + o.managerCalls.ullNamedWrites == 0) {
        zimo::test::PrintFigure(szFigure, "not counted (the server's threads not found by their names)");
      } else {
        zimo::test::PrintFigure(szFigure, "%.1f (%.1f reads) by the listener, worker and look-up threads; over %.0f"
                                " turns",
                                static_cast<double>(o.managerCalls.ullNamedReads + o.managerCalls.ullNamedWrites) /
                                    dTurns,
                                static_cast<double>(o.managerCalls.ullNamedReads) / dTurns, dTurns);
      }
    }
  }
  if (attack.nIdle > 0) {
    std::snprintf(szFigure, sizeof(szFigure), "Delegation under attack, %s: their connections the server closed",
                  attack.strName.c_str());
    zimo::test::PrintFigure(szFigure, "%d closed, %d opened again, in %.1f s (%d processes started, one connection"
                            " each)",
                            o.nIdleClosed, o.nIdleReopened, (kSettleMs + o.dCallingMs) / 1000.0, o.nIdleStarted);
  }
  if (attack.nCrowd > 0) {
    std::snprintf(szFigure, sizeof(szFigure), "Delegation under attack, %s: the question crowd's questions",
                  attack.strName.c_str());
    zimo::test::PrintFigure(szFigure, "%llu answered, %d connections opened again after a close, in %.1f s (%d"
                            " processes started, %d connections each)",
                            static_cast<unsigned long long>(o.ullCrowdAnswered), o.nCrowdReopened,
                            (kSettleMs + o.dCallingMs) / 1000.0, o.nCrowdStarted, CQuestionCrowd::kConnections);
  }
  if (attack.nIdle > 0 || attack.nCrowd > 0 || attack.bFairShareBound) {
    std::snprintf(szFigure, sizeof(szFigure),
                  "Delegation under attack, %s: CPU while the honest process called, share of one core",
                  attack.strName.c_str());
    if (!o.bCpu || o.dCallingMs <= 0) {
      zimo::test::PrintFigure(szFigure, "not read (the prefix's processes were not found under Z:\\proc)");
    } else {
      const double d = 100.0 / o.dCallingMs;
      zimo::test::PrintFigure(szFigure,
                              "manager %.0f %%, Wine's server %.0f %%, this bench (the attackers) %.0f %%, token"
                              " simulator %.0f %%, others %.0f %% (over %.1f s)",
                              o.cpu.dManagerMs * d, o.cpu.dServerMs * d, o.cpu.dSelfMs * d, o.cpu.dSimulatorsMs * d,
                              o.cpu.dOthersMs * d, o.dCallingMs / 1000.0);
    }
  }
}

// The server threads' reads and writes per turn served (ServerThreads), of
// the busy processes' case with the most processes against the one with
// the fewest: the server's own cost per request must not grow with the
// connections it holds. (The whole manager's calls hid it: its token-work
// thread's, the same a turn however many ask, are most of them.)
constexpr double kCallsGrowthGoal = 1.5;
void PrintCallsGrowth(const std::vector<SAttackCase>& cases, const std::vector<SCaseOutcome>& outcomes) {
  const SAttackCase* pFewest = nullptr;
  const SAttackCase* pMost = nullptr;
  double dFewest = 0;
  double dMost = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const SCaseOutcome& o = outcomes[i];
    // Only the cases of busy processes alone: other attackers' requests
    // are not counted in the turns served.
    const bool bBusyAlone = cases[i].bFairShareBound && cases[i].nCrowd == 0 && cases[i].nIdle == 0;
    if (!bBusyAlone || !o.bCpu || o.TurnsServed() <= 0) continue;
    const double dPerTurn =
        static_cast<double>(o.managerCalls.ullNamedReads + o.managerCalls.ullNamedWrites) / o.TurnsServed();
    if (pFewest == nullptr || cases[i].nBusy < pFewest->nBusy) {
      pFewest = &cases[i];
      dFewest = dPerTurn;
    }
    if (pMost == nullptr || cases[i].nBusy > pMost->nBusy) {
      pMost = &cases[i];
      dMost = dPerTurn;
    }
  }
  if (pFewest == nullptr || pMost == pFewest || dFewest <= 0) return;
  char szGoal[96];
  std::snprintf(szGoal, sizeof(szGoal), "at most %.1f x", kCallsGrowthGoal);
  zimo::test::PrintGoal("Delegation under attack: the server threads' reads and writes per turn served, most busy"
                        " processes against fewest",
                        szGoal, dMost / dFewest <= kCallsGrowthGoal, "%.2f x (%d busy: %.1f a turn; %d busy: %.1f)",
                        dMost / dFewest, pMost->nBusy, dMost, pFewest->nBusy, dFewest);
}

// The token commands one turn of random bytes takes, as the provider draws
// them in this process (the server's turn draws them the same way): 0 where
// the token's count cannot be read.
double CommandsPerTurn(HCRYPTPROV hDirect, const CTokenCommands& tokenCommands) {
  constexpr int kDraws = 8;
  std::array<BYTE, zimo::server::kRandomTurnBytes> rgbDrawn{};
  const std::optional<std::uint64_t> before = tokenCommands.Now();
  for (int i = 0; i < kDraws; ++i) {
    if (!ZIMO_CALL(GenRandom, hDirect, static_cast<DWORD>(rgbDrawn.size()), rgbDrawn.data())) return 0;
  }
  const std::optional<std::uint64_t> after = tokenCommands.Now();
  if (!before || !after) return 0;
  return static_cast<double>(*after - *before) / kDraws;
}

// The attack part: the direct-mode token time, then every case, a table of
// them and a goal line each. A case whose honest process never came back
// has it ended and started again for the next case.
int RunAttackPart(const zimo::test::CHostProcess& host, HCRYPTPROV hDirect, DWORD dwCaseMs,
                  const std::vector<SAttackCase>& cases, bool bChurn, const CTokenCommands& tokenCommands) {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  // The signature's own token time: the direct-mode median in this run.
  SignOnce(hDirect);
  std::vector<double> direct;
  for (int i = 0; i < 21; ++i) direct.push_back(TimeCalls(SignOnce, hDirect, 1));
  if (std::any_of(direct.begin(), direct.end(), [](double d) { return d < 0; })) {
    std::fprintf(stderr, "no direct-mode signature\n");
    return 1;
  }
  const double dTokenMs = Median(direct);
  const double dCommandsPerTurn = CommandsPerTurn(hDirect, tokenCommands);
  const double dSignatureBoundMs = kGoalWaitMs + dTokenMs;
  // The CPU time of the prefix's processes while the honest one calls:
  // where its wait is Wine's server's rather than the manager's, it shows.
  const zimo::test::CHostCpu hostCpu;
  if (!hostCpu.Found()) {
    std::fprintf(stderr, "the prefix's processes were not found under Z:\\proc (this process %d, %zu servers): no CPU"
                 " figures\n", hostCpu.SelfPid(), hostCpu.Servers());
  }

  const std::string strTag = std::to_string(GetCurrentProcessId());
  const std::string strGo = "ZimoBenchDelegHonestGo-" + strTag;
  HANDLE hGo = CreateEventA(nullptr, FALSE, FALSE, strGo.c_str());
  const std::size_t nCases = cases.size() + (bChurn ? 1 : 0);
  std::unique_ptr<CDelegatedChild> honest = StartHonest(host, nCases, dwCaseMs, strGo);
  if (!honest) return 1;
  std::printf("\nUnder attack: an honest delegated process calls CPGetProvParam PP_NAME on a verify context (no"
              " token) every %lu ms and signs (RSA-2048, 4 calls) about every %.1f s, for %.1f s per case, while"
              " hostile local clients attack the server (all of this user; each case starts %.1f s into its attack).\n",
              static_cast<unsigned long>(kHonestPeriodMs), kSignaturePeriodMs / 1000.0, dwCaseMs / 1000.0,
              kSettleMs / 1000.0);
  std::printf("Goal: every call answered with success; a tokenless call within %.0f ms; a signature within %.0f ms"
              " plus its own token time (the direct-mode median, %.2f ms in this run), beside any time the device"
              " lock was held by the other process during it.\n",
              kGoalWaitMs, kGoalWaitMs, dTokenMs);
  std::printf("Busy processes' cases: fair share by process makes the N busy processes and the honest one N + 1"
              " sharers; each of the signature's %d requests waits for the turn in service, at most one turn of each"
              " busy process (kTurnsAheadPerBusyProcess) and one turn before a slot is set aside for it: N + 2 turns"
              " (TurnsAhead), a turn one request's token work or at most %u random bytes (kRandomTurnBytes) within the"
              " server's turn budget of %u ms (kTurnBudgetMs), one token command at least: a turn lasts the longer of"
              " the budget and one token command, as each case measures it.\n",
              kTokenRequestsPerSignature, static_cast<unsigned>(zimo::server::kRandomTurnBytes),
              static_cast<unsigned>(zimo::server::kTurnBudgetMs));
  std::vector<SCaseOutcome> outcomes;
  for (const SAttackCase& attack : cases) {
    std::printf("  case %zu, %s: %s\n", outcomes.size() + 1, attack.strName.c_str(), attack.strWhat.c_str());
    std::fflush(stdout);
    if (!honest) {
      outcomes.push_back(SCaseOutcome{});  // no honest process: not run
      continue;
    }
    outcomes.push_back(RunAttackCase(host, attack, *honest, hGo, dwCaseMs, hostCpu, tokenCommands, dCommandsPerTurn));
    if (!outcomes.back().bAnswered) {
      // Stuck in a call, or gone: a new one for the cases left.
      honest.reset();
      std::fprintf(stderr, "the honest process did not end the case: started again\n");
      honest = StartHonest(host, nCases - outcomes.size(), dwCaseMs, strGo);
    }
  }
  std::printf("  %-28s %25s   %40s\n", "", "tokenless call (ms)", "RSA-2048 signature (ms)");
  std::printf("  %-28s %6s %6s %8s %8s   %6s %6s %8s %8s %14s %11s %8s %8s\n", "case", "calls", "failed", "median",
              "worst", "calls", "failed", "median", "worst", "beside lock", "first call", "mgr cpu", "wine cpu");
  // A kind without calls has no median or longest wait: a dash.
  const auto Ms = [](const SKindFigures& figures, double dMs) {
    char sz[24] = "-";
    if (figures.nCalls != 0) std::snprintf(sz, sizeof(sz), "%.1f", dMs);
    return std::string(sz);
  };
  // A share of one core over the honest process's calls, or a dash.
  const auto Core = [](const SCaseOutcome& o, double dMs) {
    char sz[24] = "-";
    if (o.bCpu && o.dCallingMs > 0) std::snprintf(sz, sizeof(sz), "%.0f %%", 100.0 * dMs / o.dCallingMs);
    return std::string(sz);
  };
  for (size_t i = 0; i < outcomes.size(); ++i) {
    const SCaseOutcome& o = outcomes[i];
    // The new processes' slowest first call, or how many failed.
    char szNew[24] = "-";
    if (o.firstCalls.nFailed != 0) {
      std::snprintf(szNew, sizeof(szNew), "%d failed", o.firstCalls.nFailed);
    } else if (!o.firstCalls.ms.empty()) {
      std::snprintf(szNew, sizeof(szNew), "%.1f", o.firstCalls.WorstMs());
    }
    std::printf("  %-28s %6d %6d %8s %8s   %6d %6d %8s %8s %14s %11s %8s %8s%s\n", cases[i].strName.c_str(),
                o.tokenless.nCalls, o.tokenless.nFailed, Ms(o.tokenless, o.tokenless.dMedianMs).c_str(),
                Ms(o.tokenless, o.tokenless.dWorstMs).c_str(), o.signature.nCalls, o.signature.nFailed,
                Ms(o.signature, o.signature.dMedianMs).c_str(), Ms(o.signature, o.signature.dWorstMs).c_str(),
                Ms(o.signature, o.signature.dWorstBesideLockMs).c_str(), szNew, Core(o, o.cpu.dManagerMs).c_str(),
                Core(o, o.cpu.dServerMs).c_str(), o.bAnswered ? "" : "  (no answer)");
  }
  char szGoal[96];
  std::snprintf(szGoal, sizeof(szGoal), "tokenless <= %.0f ms; signature <= %.0f ms + token time", kGoalWaitMs,
                kGoalWaitMs);
  zimo::test::PrintFigure("Delegation under attack: the signature's own token time (direct-mode median)",
                          "%.2f ms (%zu signatures)", dTokenMs, direct.size());
  // How long the attackers' closed connections kept their slots: a new
  // process cannot be admitted to a slot meanwhile.
  std::string strClosed;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    char sz[64];
    if (outcomes[i].dClosedAfterMs >= 0) {
      std::snprintf(sz, sizeof(sz), "%s%s %.1f s", i == 0 ? "" : ", ", cases[i].strName.c_str(),
                    outcomes[i].dClosedAfterMs / 1000.0);
    } else {
      std::snprintf(sz, sizeof(sz), "%s%s -", i == 0 ? "" : ", ", cases[i].strName.c_str());
    }
    strClosed += sz;
  }
  if (!outcomes.empty()) {
    zimo::test::PrintFigure("Delegation under attack: after each case, until the server closed the connections its"
                            " attackers closed",
                            "%s", strClosed.c_str());
  }
  for (size_t i = 0; i < outcomes.size(); ++i) {
    const SCaseOutcome& o = outcomes[i];
    const SAttackCase& attack = cases[i];
    char szFigure[128];
    std::snprintf(szFigure, sizeof(szFigure), "Delegation under attack, %s: an honest process's longest waits",
                  attack.strName.c_str());
    if (!o.bAnswered) {
      // No made-up number: what is known is printed as it is.
      if (o.ullSilentMs != 0) {
        std::printf("goal | %s | no answer: a call still waiting %.1f s after the one before came back | %s"
                    " | not met\n",
                    szFigure, o.ullSilentMs / 1000.0, szGoal);
        PrintManyProcessRows(attack, o, dTokenMs);
      } else {
        std::printf("goal | %s | no figures: %s | %s | no verdict: no answer\n", szFigure,
                    o.bChildGone ? "the honest process ended" : "not run (no honest process)", szGoal);
      }
      continue;
    }
    if (attack.bDialog && o.signature.nCalls > 0 && o.signature.nFailed == 0) {
      // Every signature went through: no dialog kept the lock, so the
      // case measured nothing of what it is for. Seen in a Wine prefix
      // where the provider is not registered.
      std::printf("goal | %s | no figures: the dialog did not come up (%d signatures, none failed; worst %.0f ms) |"
                  " tokenless <= %.0f ms | no verdict: no dialog\n",
                  szFigure, o.signature.nCalls, o.signature.dWorstMs, kGoalWaitMs);
    } else if (attack.bDialog) {
      // While the dialog is up the signature waits for the lock its call
      // keeps: answered busy at the bound, by design. Printed, not judged.
      char szTokenlessGoal[48];
      std::snprintf(szTokenlessGoal, sizeof(szTokenlessGoal), "tokenless <= %.0f ms", kGoalWaitMs);
      zimo::test::PrintGoal(szFigure, szTokenlessGoal, KindMet(o.tokenless, kGoalWaitMs, false), "%s; %s",
                            KindText("tokenless", o.tokenless, false).c_str(),
                            KindText("signature (the dialog keeps the lock)", o.signature, false).c_str());
    } else if (attack.nIdle > 0 || attack.nCrowd > 0 || (attack.bFairShareBound && attack.dSignatureGoalMs == 0)) {
      // The signature among many idle, asking or busy processes has no
      // time goal here (beside busy processes it is read against the
      // fair-share bound below); none may fail.
      char szNoneFails[64];
      std::snprintf(szNoneFails, sizeof(szNoneFails), "tokenless <= %.0f ms; no signature fails", kGoalWaitMs);
      zimo::test::PrintGoal(szFigure, szNoneFails,
                            KindMet(o.tokenless, kGoalWaitMs, false) && o.signature.nCalls > 0 &&
                                o.signature.nFailed == 0,
                            "%s; %s", KindText("tokenless", o.tokenless, false).c_str(),
                            KindText("signature", o.signature, false).c_str());
    } else if (attack.dSignatureGoalMs > 0) {
      char szBusyGoal[96];
      std::snprintf(szBusyGoal, sizeof(szBusyGoal), "tokenless <= %.0f ms; signature <= %.0f ms", kGoalWaitMs,
                    attack.dSignatureGoalMs);
      const bool bBusyMet = KindMet(o.tokenless, kGoalWaitMs, false) &&
                            KindMet(o.signature, attack.dSignatureGoalMs, attack.bLockBursts);
      zimo::test::PrintGoal(szFigure, szBusyGoal, bBusyMet, "%s; %s", KindText("tokenless", o.tokenless, false).c_str(),
                            KindText("signature", o.signature, attack.bLockBursts).c_str());
    } else {
      const bool bMet = KindMet(o.tokenless, kGoalWaitMs, false) && KindMet(o.signature, dSignatureBoundMs, true);
      zimo::test::PrintGoal(szFigure, szGoal, bMet, "%s; %s", KindText("tokenless", o.tokenless, false).c_str(),
                            KindText("signature", o.signature, attack.bLockBursts).c_str());
    }
    PrintFirstCallGoal(attack.strName, o.firstCalls);
    PrintManyProcessRows(attack, o, dTokenMs);
  }
  PrintCallsGrowth(cases, outcomes);
  if (bChurn && honest) {
    const SChurnOutcome churn = RunChurnCase(host, *honest, hGo, dwCaseMs);
    PrintChurnCase(churn, dSignatureBoundMs);
    if (!churn.honest.bAnswered) honest.reset();
  }
  if (honest) honest->Wait(30000);
  CloseHandle(hGo);
  return 0;
}

// The per-call part: direct and delegated signatures and tokenless calls in
// alternated rounds, what delegation adds per call against its goal.
int RunCallsPart(const zimo::test::CHostProcess& host, HCRYPTPROV hDirect, int nRounds, int nCalls) {
  // The child's rounds are driven by two events and read from its pipe.
  const std::string strTag = std::to_string(GetCurrentProcessId());
  const std::string strGo = "ZimoBenchDelegGo-" + strTag;
  const std::string strDone = "ZimoBenchDelegDone-" + strTag;
  HANDLE hGo = CreateEventA(nullptr, FALSE, FALSE, strGo.c_str());
  HANDLE hDone = CreateEventA(nullptr, FALSE, FALSE, strDone.c_str());
  CDelegatedChild child;
  if (!child.Start("--delegated " + std::to_string(host.ProcessId()) + " " + std::to_string(nRounds) + " " +
                   std::to_string(nCalls) + " " + strGo + " " + strDone)) {
    return 1;
  }
  SignOnce(hDirect);
  HANDLE hRoundTrip = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::vector<double> direct, delegated, directName, delegatedName, roundTrips;
  for (int r = 0; r < nRounds; ++r) {
    direct.push_back(TimeCalls(SignOnce, hDirect, nCalls));
    directName.push_back(TimeCalls(NameOnce, hDirect, nCalls * 4));
    roundTrips.push_back(SystemRoundTripMicros(hRoundTrip, nCalls * 4));
    SetEvent(hGo);
    HANDLE rgWait[] = {hDone, child.Process()};
    if (WaitForMultipleObjects(2, rgWait, FALSE, 600000) != WAIT_OBJECT_0) {
      std::fprintf(stderr, "the delegated child stopped\n");
      break;
    }
    // One line per round.
    std::string strLine;
    if (!child.ReadLine(&strLine, 60000)) break;
    delegated.push_back(std::atof(strLine.c_str()));
    delegatedName.push_back(std::atof(strLine.substr(strLine.find(' ') + 1).c_str()));
  }
  const DWORD dwExit = child.Wait(60000);
  CloseHandle(hGo);
  CloseHandle(hDone);
  CloseHandle(hRoundTrip);

  const auto anyFailed = [](const std::vector<double>& v) {
    return std::any_of(v.begin(), v.end(), [](double d) { return d < 0; });
  };
  if (direct.empty() || delegated.empty() || anyFailed(direct) || anyFailed(delegated) || dwExit != 0) {
    std::fprintf(stderr, "no figures (child exit %lu)\n", static_cast<unsigned long>(dwExit));
    return 1;
  }
  // Each side's time per signature over all its rounds (every round signs
  // nCalls times), and what delegation adds: the difference of the two
  // figures printed beside it. The rounds' own differences are its spread.
  const size_t nPairs = std::min(direct.size(), delegated.size());
  std::vector<double> extra;
  double dDirect = 0, dDelegated = 0;
  for (size_t i = 0; i < nPairs; ++i) {
    extra.push_back(delegated[i] - direct[i]);
    dDirect += direct[i] / static_cast<double>(nPairs);
    dDelegated += delegated[i] / static_cast<double>(nPairs);
  }
  std::sort(extra.begin(), extra.end());
  const double dExtra = dDelegated - dDirect;
  // One signature is four provider calls (CryptCreateHash, CryptHashData,
  // CryptSignHash, CryptDestroyHash): both figures are printed.
  constexpr double kCallsPerSignature = 4.0;
  const double dPerCall = dExtra / kCallsPerSignature;
  std::printf("RSA-2048 CryptSignHash (create hash, hash data, sign, destroy hash), %zu rounds of %d signatures\n",
              nPairs, nCalls);
  std::printf("  direct:    %8.1f signatures/s  (%.3f ms per signature, %.3f ms per provider call; all rounds)\n",
              1000.0 / dDirect, dDirect, dDirect / kCallsPerSignature);
  std::printf("  delegated: %8.1f signatures/s  (%.3f ms per signature, %.3f ms per provider call; all rounds)\n",
              1000.0 / dDelegated, dDelegated, dDelegated / kCallsPerSignature);
  std::printf("  delegation adds %.3f ms per signature, %.3f ms per provider call (the difference of the two above;"
              " per-round differences: quartiles %.3f to %.3f ms per signature)\n",
              dExtra, dPerCall, extra[extra.size() / 4], extra[(3 * extra.size()) / 4]);
  std::printf("One call without token work (CPGetProvParam PP_NAME), %d calls per round:\n", nCalls * 4);
  std::printf("  direct:    %8.3f ms per call\n  delegated: %8.3f ms per call (one request and its reply)\n",
              Median(directName), Median(delegatedName));
  // The time of one call into the system, beside the time delegation adds:
  // how many requests to Wine's server a call makes is not inferred from
  // the two (only a trace of Wine's server counts them).
  const double dRoundTripUs = Median(roundTrips);
  std::printf("One call into the system (SetEvent: one request to Wine's server under Wine), %d calls per round:"
              " %.1f us (median of the rounds)\n",
              nCalls * 4, dRoundTripUs);
  char szGoal[48];
  std::snprintf(szGoal, sizeof(szGoal), "< %.1f ms a call", kGoalMsPerCall);
  zimo::test::PrintGoal("Delegation: what delegated mode adds per provider call", szGoal, dPerCall < kGoalMsPerCall,
                        "%.2f ms (%.2f ms per RSA-2048 signature of 4 calls: %.2f ms delegated, %.2f ms direct)",
                        dPerCall, dExtra, dDelegated, dDirect);
  zimo::test::PrintFigure("Delegation: one call without token work, delegated against direct",
                          "%.2f ms against %.2f ms (medians of the rounds)", Median(delegatedName),
                          Median(directName));
  return 0;
}

// ------------------------------------------------------------------------
// Wine-server requests per call, counted. Under Wine a call into the system
// that the process cannot answer itself is a request to Wine's server, and
// a server started with -d1 writes each request it takes to its trace
// (count-server-requests.sh beside this file starts one so and hands its
// trace over with --server-trace). Each side marks windows in that trace
// with a request of its own: the open of an event by a name no object has.
// Between the marks the requests of each process are counted, in a window
// of calls and in one as long without calls, whose count (timers, the
// server's housekeeping) is taken off.

constexpr int kCountedCalls = 200;

void MarkTrace(const std::string& strMark) {
  HANDLE h = OpenEventA(SYNCHRONIZE, FALSE, strMark.c_str());
  if (h != nullptr) CloseHandle(h);
}

std::string MarkPrefix(DWORD dwPid) { return "ZimoCountedRequests-" + std::to_string(dwPid); }

// nCalls calls between the marks "<prefix>-calls-begin" and "-calls-end",
// then a wait as long between "-idle-begin" and "-idle-end". False when a
// call failed.
bool CountedWindows(const std::string& strPrefix, bool (*pfnCall)(HCRYPTPROV), HCRYPTPROV hProv, int nCalls) {
  MarkTrace(strPrefix + "-calls-begin");
  const ULONGLONG ullStart = GetTickCount64();
  bool bOk = true;
  for (int i = 0; i < nCalls && bOk; ++i) bOk = pfnCall(hProv);
  const auto dwMs = static_cast<DWORD>(GetTickCount64() - ullStart);
  MarkTrace(strPrefix + "-calls-end");
  MarkTrace(strPrefix + "-idle-begin");
  Sleep(dwMs);
  MarkTrace(strPrefix + "-idle-end");
  return bOk;
}

// The delegated side: tokenless calls on a verify context, warmed first.
int RunCountedChild(DWORD dwHostPid, int nCalls) {
  CSPProcessAttach(GetModuleHandleW(nullptr));
  if (CSPModuleMode() != ECSPModuleMode::Delegated) return 10;
  CFixedServerCheck check(dwHostPid);
  SetDelegationServerCheck(&check);
  HCRYPTPROV hVerify = 0;
  if (!ZIMO_CALL(AcquireContext, &hVerify, static_cast<LPCSTR>(nullptr),
                 static_cast<DWORD>(CRYPT_VERIFYCONTEXT | CRYPT_SILENT), &g_table)) {
    return 11;
  }
  for (int i = 0; i < 10; ++i) NameOnce(hVerify);
  bool bOk = CountedWindows(MarkPrefix(GetCurrentProcessId()), NameOnce, hVerify, nCalls);
  for (int i = 0; bOk && i < 10; ++i) bOk = AlgorithmOnce(hVerify);
  if (bOk) bOk = CountedWindows(MarkPrefix(GetCurrentProcessId()) + "-token", AlgorithmOnce, hVerify, nCalls);
  ZIMO_CALL(ReleaseContext, hVerify, static_cast<DWORD>(0));
  return bOk ? 0 : 12;
}

// Wine's server trace from an offset: which process each thread is, and
// the requests each process made inside each marked window.
class CServerTrace {
 public:
  // The requests of dwPid between "<strWindow>-begin" and "-end"; -1 when
  // the window is not in the trace.
  long long Count(const std::string& strWindow, DWORD dwPid) const {
    const auto it = m_windows.find(strWindow);
    if (it == m_windows.end() || !it->second.bEnded) return -1;
    const auto itPid = it->second.byPid.find(dwPid);
    return itPid == it->second.byPid.end() ? 0 : itPid->second;
  }
  long long Total(const std::string& strWindow) const {
    const auto it = m_windows.find(strWindow);
    if (it == m_windows.end() || !it->second.bEnded) return -1;
    long long n = 0;
    for (const auto& [dwPid, nCount] : it->second.byPid) n += nCount;
    return n;
  }
  // Reads the trace at pszPath from cbOffset; dwSelfPid and dwSelfTid: this
  // thread, which started before the offset.
  bool Read(const std::wstring& strPath, std::uint64_t cbOffset, DWORD dwSelfPid, DWORD dwSelfTid) {
    HANDLE h = CreateFileW(strPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER offset{};
    offset.QuadPart = static_cast<LONGLONG>(cbOffset);
    SetFilePointerEx(h, offset, nullptr, FILE_BEGIN);
    std::string strText;
    char rgb[1 << 16];
    DWORD cb = 0;
    while (ReadFile(h, rgb, sizeof(rgb), &cb, nullptr) && cb != 0) strText.append(rgb, cb);
    CloseHandle(h);
    m_pidOf[dwSelfTid] = dwSelfPid;
    std::size_t nStart = 0;
    while (nStart < strText.size()) {
      std::size_t nEnd = strText.find('\n', nStart);
      if (nEnd == std::string::npos) nEnd = strText.size();
      Line(std::string_view(strText).substr(nStart, nEnd - nStart));
      nStart = nEnd + 1;
    }
    return true;
  }

 private:
  struct SWindow {
    bool bEnded = false;
    std::map<DWORD, long long> byPid;
  };
  // "0124: name( ... )" a request, "0124: name() = ..." its reply.
  void Line(std::string_view line) {
    const std::size_t nColon = line.find(": ");
    if (nColon == std::string_view::npos || nColon == 0) return;
    const DWORD dwTid = std::strtoul(std::string(line.substr(0, nColon)).c_str(), nullptr, 16);
    const std::string_view rest = line.substr(nColon + 2);
    const std::size_t nParen = rest.find('(');
    if (nParen == std::string_view::npos || nParen == 0 || rest[0] == '*') return;
    const std::string_view name = rest.substr(0, nParen);
    if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") != std::string_view::npos) return;
    const bool bReply = rest.substr(nParen).starts_with("() = ");
    if (bReply) {
      // A first thread names its process; a new thread of the calling
      // process is that process's.
      if (name == "init_first_thread") {
        if (const auto pid = Field(rest, "pid="); pid) m_pidOf[dwTid] = *pid;
      } else if (name == "new_thread" && m_dwNewThreadOfSelfBy == dwTid) {
        if (const auto tid = Field(rest, "tid="); tid) m_pidOf[*tid] = PidOf(dwTid);
      }
      return;
    }
    m_dwNewThreadOfSelfBy = name == "new_thread" && rest.find("process=ffffffff") != std::string_view::npos ? dwTid : 0;
    if (name == "open_event") {
      const std::size_t nMark = rest.find("ZimoCountedRequests-");
      if (nMark != std::string_view::npos) {
        const std::string_view mark = rest.substr(nMark, rest.find('"', nMark) - nMark);
        if (mark.ends_with("-begin")) {
          m_open.insert(std::string(mark.substr(0, mark.size() - 6)));
        } else if (mark.ends_with("-end")) {
          const std::string strWindow(mark.substr(0, mark.size() - 4));
          if (m_open.erase(strWindow) != 0) m_windows[strWindow].bEnded = true;
        }
        return;
      }
    }
    for (const std::string& strWindow : m_open) ++m_windows[strWindow].byPid[PidOf(dwTid)];
  }
  DWORD PidOf(DWORD dwTid) const {
    const auto it = m_pidOf.find(dwTid);
    return it == m_pidOf.end() ? 0 : it->second;
  }
  static std::optional<DWORD> Field(std::string_view text, std::string_view key) {
    const std::size_t n = text.find(key);
    if (n == std::string_view::npos || (n != 0 && std::isalnum(static_cast<unsigned char>(text[n - 1])) != 0)) {
      return std::nullopt;
    }
    return static_cast<DWORD>(std::strtoul(std::string(text.substr(n + key.size(), 8)).c_str(), nullptr, 16));
  }
  std::map<DWORD, DWORD> m_pidOf;
  DWORD m_dwNewThreadOfSelfBy = 0;
  std::set<std::string> m_open;
  std::map<std::string, SWindow> m_windows;
};

// The counted part: direct calls here, delegated ones in a child, each in
// marked windows; with a server trace, the requests each process made per
// call, else no figure.
int RunRequestsPart(const zimo::test::CHostProcess& host, HCRYPTPROV hDirect, int nCalls, const std::wstring& strTrace,
                    std::uint64_t cbTraceOffset) {
  for (int i = 0; i < 10; ++i) NameOnce(hDirect);
  const std::string strDirect = MarkPrefix(GetCurrentProcessId());
  if (!CountedWindows(strDirect, NameOnce, hDirect, nCalls)) return 1;
  for (int i = 0; i < 10; ++i) AlgorithmOnce(hDirect);
  if (!CountedWindows(strDirect + "-token", AlgorithmOnce, hDirect, nCalls)) return 1;
  CDelegatedChild child;
  if (!child.Start("--counted " + std::to_string(host.ProcessId()) + " " + std::to_string(nCalls))) return 1;
  const DWORD dwChildPid = child.ProcessId();
  if (const DWORD dwExit = child.Wait(600000); dwExit != 0) {
    std::fprintf(stderr, "the counted child failed (exit %lu)\n", static_cast<unsigned long>(dwExit));
    return 1;
  }
  if (strTrace.empty()) {
    std::printf("Wine-server requests per call: not counted (no server trace: count-server-requests.sh beside"
                " this bench's source runs this part with one)\n");
    return 0;
  }
  CServerTrace trace;
  if (!trace.Read(strTrace, cbTraceOffset, GetCurrentProcessId(), GetCurrentThreadId())) {
    std::fprintf(stderr, "the server trace %ls cannot be read\n", strTrace.c_str());
    return 1;
  }
  const std::string strDelegated = MarkPrefix(dwChildPid);
  // A process's requests per call: the window of calls less the one
  // without.
  const auto perCall = [&](const std::string& strPrefix, DWORD dwPid) {
    return static_cast<double>(trace.Count(strPrefix + "-calls", dwPid) - trace.Count(strPrefix + "-idle", dwPid)) /
           nCalls;
  };
  const auto othersPerCall = [&](const std::string& strPrefix, std::initializer_list<DWORD> counted) {
    long long nCalls_ = trace.Total(strPrefix + "-calls") - trace.Total(strPrefix + "-idle");
    for (DWORD dwPid : counted) {
      nCalls_ -= trace.Count(strPrefix + "-calls", dwPid) - trace.Count(strPrefix + "-idle", dwPid);
    }
    return static_cast<double>(nCalls_) / nCalls;
  };
  for (const std::string& strWindow :
       {strDirect + "-calls", strDirect + "-idle", strDelegated + "-calls", strDelegated + "-idle",
        strDirect + "-token-calls", strDirect + "-token-idle", strDelegated + "-token-calls",
        strDelegated + "-token-idle"}) {
    if (trace.Total(strWindow) < 0) {
      std::fprintf(stderr, "the window %s is not in the server trace\n", strWindow.c_str());
      return 1;
    }
  }
  const DWORD dwManagerPid = host.ProcessId();
  const double dDirect = perCall(strDirect, GetCurrentProcessId());
  const double dDirectOthers = othersPerCall(strDirect, {GetCurrentProcessId()});
  const double dClient = perCall(strDelegated, dwChildPid);
  const double dManager = perCall(strDelegated, dwManagerPid);
  const double dOthers = othersPerCall(strDelegated, {dwChildPid, dwManagerPid});
  std::printf("Wine-server requests per tokenless call (CPGetProvParam PP_NAME), %d calls each way, counted in the"
              " server's trace less a window as long without calls:\n",
              nCalls);
  std::printf("  direct:    %.2f (this process), %.2f other processes\n", dDirect, dDirectOthers);
  std::printf("  delegated: %.2f (client %.2f, manager %.2f), %.2f other processes\n", dClient + dManager, dClient,
              dManager, dOthers);
  // The parts as printed, and their sum: the figure agrees with its parts.
  const auto tenths = [](double d) { return std::round(d * 10) / 10; };
  const double dDelegated = tenths(dClient) + tenths(dManager);
  char szGoal[32];
  std::snprintf(szGoal, sizeof(szGoal), "delegated <= %.0f", kDelegatedRequestsGoal);
  zimo::test::PrintGoal("Delegation: Wine-server requests of one call without token work, counted", szGoal,
                        dDelegated <= kDelegatedRequestsGoal,
                        "delegated %.1f (client %.1f, manager %.1f) against direct %.1f (%d calls each)", dDelegated,
                        tenths(dClient), tenths(dManager), tenths(dDirect), nCalls);
  // A call that needs the token, beside it: the manager's side adds the
  // hand-over of the request from the worker to the core thread and back,
  // and the core thread's wait for the device lock and its release.
  const double dTokenDirect = perCall(strDirect + "-token", GetCurrentProcessId());
  const double dTokenClient = perCall(strDelegated + "-token", dwChildPid);
  const double dTokenManager = perCall(strDelegated + "-token", dwManagerPid);
  const double dTokenOthers = othersPerCall(strDelegated + "-token", {dwChildPid, dwManagerPid});
  std::printf("Wine-server requests per call that needs the token (CPGetProvParam PP_ENUMALGS: the device lock, no"
              " token command), %d calls each way:\n",
              nCalls);
  std::printf("  direct:    %.2f (this process), %.2f other processes\n", dTokenDirect,
              othersPerCall(strDirect + "-token", {GetCurrentProcessId()}));
  std::printf("  delegated: %.2f (client %.2f, manager %.2f), %.2f other processes\n", dTokenClient + dTokenManager,
              dTokenClient, dTokenManager, dTokenOthers);
  zimo::test::PrintFigure("Delegation: Wine-server requests of one call that needs the token, counted",
                          "manager %.1f against %.1f for a call without token work (client %.1f, direct %.1f;"
                          " %d calls each)",
                          tenths(dTokenManager), tenths(dManager), tenths(dTokenClient), tenths(dTokenDirect), nCalls);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  zimo::test::KeepTokenShimsLoaded();
  // The test kit's idle process is this program started suspended with
  // this argument and never resumed; should it run, it does nothing.
  if (argc >= 2 && std::string_view(argv[1]) == "--gtest_list_tests") return 0;
  const bool bDelegatedChild = argc >= 2 && (std::string_view(argv[1]) == "--delegated" ||
                                             std::string_view(argv[1]) == "--counted" ||
                                             std::string_view(argv[1]) == "--newcomer" ||
                                             std::string_view(argv[1]) == "--honest");
  if (bDelegatedChild && !zimo::test::CAnnouncedConnect::Install()) {
    std::fprintf(stderr, "the delegated child's connections cannot announce it\n");
    return 9;
  }
  if (argc >= 7 && std::string_view(argv[1]) == "--delegated") {
    HANDLE hGo = OpenEventA(SYNCHRONIZE, FALSE, argv[5]);
    HANDLE hDone = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[6]);
    return RunDelegatedChild(std::strtoul(argv[2], nullptr, 10), std::atoi(argv[3]), std::atoi(argv[4]), hGo, hDone);
  }
  if (argc >= 4 && std::string_view(argv[1]) == "--counted") {
    return RunCountedChild(std::strtoul(argv[2], nullptr, 10), std::atoi(argv[3]));
  }
  if (argc >= 3 && std::string_view(argv[1]) == "--newcomer") {
    return RunNewcomerChild(std::strtoul(argv[2], nullptr, 10));
  }
  if (argc >= 6 && std::string_view(argv[1]) == "--honest") {
    HANDLE hGo = OpenEventA(SYNCHRONIZE, FALSE, argv[5]);
    return RunHonestChild(std::strtoul(argv[2], nullptr, 10), std::atoi(argv[3]),
                          static_cast<DWORD>(std::strtoul(argv[4], nullptr, 10)), hGo);
  }
  bool bCalls = true, bAttack = true, bChurn = true, bRequests = true;
  std::wstring strTrace;
  EAttackCases eCases = EAttackCases::All;
  SCaseSizes sizes;
  DWORD dwCaseMs = 60000;
  std::vector<int> numbers;
  bool bUsage = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    const char* pszValue = argv[i] + (arg.find('=') == std::string_view::npos ? arg.size() : arg.find('=') + 1);
    if (arg.starts_with("--part=")) bRequests = false;
    if (arg == "--part=calls") {
      bAttack = false;
      bChurn = false;
    } else if (arg == "--part=attack") {
      bCalls = false;
    } else if (arg == "--part=churn") {
      bCalls = false;
      bAttack = false;
    } else if (arg == "--part=idle" || arg == "--part=busy" || arg == "--part=together" || arg == "--part=crowds") {
      bCalls = false;
      bChurn = false;
      eCases = arg == "--part=idle"       ? EAttackCases::Idle
               : arg == "--part=busy"     ? EAttackCases::Busy
               : arg == "--part=together" ? EAttackCases::Together
                                          : EAttackCases::Crowds;
    } else if (arg == "--part=requests") {
      bCalls = bAttack = bChurn = false;
      bRequests = true;
    } else if (arg.starts_with("--server-trace=")) {
      strTrace.assign(pszValue, pszValue + std::strlen(pszValue));
    } else if (arg.starts_with("--case-seconds=")) {
      dwCaseMs = static_cast<DWORD>(std::max(1, std::atoi(pszValue))) * 1000;
    } else if (arg.starts_with("--idle-processes=")) {
      sizes.nIdle = std::max(1, std::atoi(pszValue));
    } else if (arg.starts_with("--busy-processes=")) {
      // A list: 30,60,100.
      sizes.busy.clear();
      for (const char* p = pszValue; *p != '\0';) {
        char* pEnd = nullptr;
        const long n = std::strtol(p, &pEnd, 10);
        if (pEnd == p || n < 1) break;
        sizes.busy.push_back(static_cast<int>(n));
        p = *pEnd == ',' ? pEnd + 1 : pEnd;
      }
      bUsage = sizes.busy.empty();
    } else if (!arg.starts_with("--")) {
      numbers.push_back(std::atoi(argv[i]));
    } else {
      bUsage = true;
    }
  }
  if (bUsage) {
    std::fprintf(stderr,
                 "usage: bench_delegation [--part=calls|attack|churn|idle|busy|together|crowds|requests]"
                 " [--case-seconds=N]"
                 " [--idle-processes=N] [--busy-processes=N,N...] [--server-trace=FILE] [rounds] [calls per round]\n");
    return 2;
  }
  // Only what the server traces from here on is read.
  std::uint64_t cbTraceOffset = 0;
  if (!strTrace.empty()) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(strTrace.c_str(), GetFileExInfoStandard, &data)) {
      std::fprintf(stderr, "no server trace %ls\n", strTrace.c_str());
      return 1;
    }
    cbTraceOffset = std::uint64_t{data.nFileSizeHigh} << 32 | data.nFileSizeLow;
  }
  const int nRounds = numbers.size() > 0 ? std::max(1, numbers[0]) : 10;
  const int nCalls = numbers.size() > 1 ? std::max(1, numbers[1]) : 50;
  ChildrenRunOnWindows10();
  const CRecordedManager recorded;
  if (!recorded.Recorded()) {
    std::fprintf(stderr, "the manager's path could not be recorded (HKLM\\%ls)\n", CSP_MANAGER_SETTINGS_KEY);
    return 1;
  }
  zimo::test::ClearAnnouncements();
  zimo::sim::CSimTokenServer tokens;
  const std::optional<zimo::sim::SSimTokenEntry> token = tokens.Start() ? tokens.AddToken() : std::nullopt;
  if (!token) {
    std::fprintf(stderr, "the simulated-token server did not start\n");
    return 1;
  }
  const CTokenCommands tokenCommands(tokens, token->dwIndex);
  CSPProcessAttach(GetModuleHandleW(nullptr));
  const HCRYPTPROV hDirect = OpenContainer(true);
  if (hDirect == 0) {
    std::fprintf(stderr, "no container in direct mode (0x%08lx)\n", GetLastError());
    return 1;
  }
  zimo::test::CHostProcess host;
  // Its owner announced, the rig names the connections' owners from the
  // announcements alone, at once, as the system's table does.
  if (!host.Start([](DWORD dwPid) { zimo::test::AnnounceServer(dwPid); })) {
    std::fprintf(stderr, "the delegation host did not start\n");
    return 1;
  }
  int nResult = 0;
  if (bCalls) nResult = RunCallsPart(host, hDirect, nRounds, nCalls);
  if (bRequests && nResult == 0) nResult = RunRequestsPart(host, hDirect, kCountedCalls, strTrace, cbTraceOffset);
  if ((bAttack || bChurn) && nResult == 0) {
    nResult = RunAttackPart(host, hDirect, dwCaseMs, bAttack ? AttackCases(eCases, sizes) : std::vector<SAttackCase>{},
                            bChurn, tokenCommands);
  }
  ZIMO_CALL(ReleaseContext, hDirect, static_cast<DWORD>(0));
  HCRYPTPROV hGone = 0;
  ZIMO_CALL(AcquireContext, &hGone, static_cast<LPCSTR>(kContainer),
            static_cast<DWORD>(CRYPT_DELETEKEYSET | CRYPT_SILENT), &g_table);
  host.Stop();
  zimo::test::ClearAnnouncements();
  return nResult;
}
