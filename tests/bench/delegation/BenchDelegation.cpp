// bench_delegation: CryptSignHash per second in direct mode against the same
// signature delegated to the server (test host started as the manager starts
// it), on the same simulated token in one run, and what delegation adds per
// call against its goal (kGoalMsPerCall, printed on the goal line).
//
// One signature is CPCreateHash, CPHashData, CPSignHash and CPDestroyHash
// through the provider's export frame, RSA-2048 with SHA-256. The direct
// signatures run in this process; the delegated ones in a child of this
// program put in delegated mode for real (its probe name taken by an object
// of another type). Rounds alternate between the two, so both see the same
// machine load. Run it under Wine from the build's bin folder:
//   bench_delegation.exe [rounds] [calls per round]
#include <zimo/CSPConfiguration.h>
#include <zimo/csp/DelegationClient.h>
#include <zimo/csp/ProviderCore.h>
#include <zimo/csp/ProviderModule.h>
#include <zimo/sim/SimTokenServer.h>
#include <zimo/test/BenchGoal.h>
#include <zimo/test/ProviderRegistration.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "../../manager/server/DelegationTestKit.h"
#include "../../manager/server/HostProcess.h"

namespace {

constexpr char kUserPin[] = "804917";
constexpr char kContainer[] = "bench-deleg";
// What delegated mode may add to one provider call, in milliseconds.
constexpr double kGoalMsPerCall = 1.0;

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

}  // namespace

int main(int argc, char** argv) {
  zimo::test::KeepTokenShimsLoaded();
  if (argc >= 7 && std::string_view(argv[1]) == "--delegated") {
    HANDLE hGo = OpenEventA(SYNCHRONIZE, FALSE, argv[5]);
    HANDLE hDone = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[6]);
    return RunDelegatedChild(std::strtoul(argv[2], nullptr, 10), std::atoi(argv[3]), std::atoi(argv[4]), hGo, hDone);
  }
  const int nRounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const int nCalls = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50;
  ChildrenRunOnWindows10();
  const CRecordedManager recorded;
  if (!recorded.Recorded()) {
    std::fprintf(stderr, "the manager's path could not be recorded (HKLM\\%ls)\n", CSP_MANAGER_SETTINGS_KEY);
    return 1;
  }
  zimo::test::ClearAnnouncements();
  zimo::sim::CSimTokenServer tokens;
  if (!tokens.Start() || !tokens.AddToken()) {
    std::fprintf(stderr, "the simulated-token server did not start\n");
    return 1;
  }
  CSPProcessAttach(GetModuleHandleW(nullptr));
  const HCRYPTPROV hDirect = OpenContainer(true);
  if (hDirect == 0) {
    std::fprintf(stderr, "no container in direct mode (0x%08lx)\n", GetLastError());
    return 1;
  }
  zimo::test::CHostProcess host;
  if (!host.Start()) {
    std::fprintf(stderr, "the delegation host did not start\n");
    return 1;
  }
  // The child, delegated for real, admitted as itself; its rounds are
  // driven by two events and read from a pipe.
  const std::string strTag = std::to_string(GetCurrentProcessId());
  const std::string strGo = "ZimoBenchDelegGo-" + strTag;
  const std::string strDone = "ZimoBenchDelegDone-" + strTag;
  HANDLE hGo = CreateEventA(nullptr, FALSE, FALSE, strGo.c_str());
  HANDLE hDone = CreateEventA(nullptr, FALSE, FALSE, strDone.c_str());
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE hRead = nullptr, hWrite = nullptr;
  CreatePipe(&hRead, &hWrite, &sa, 0);
  SetHandleInformation(hRead, HANDLE_FLAG_INHERIT, 0);
  char szExe[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, szExe, MAX_PATH);
  std::string strCommand = std::string("\"") + szExe + "\" --delegated " + std::to_string(host.ProcessId()) + " " +
                           std::to_string(nRounds) + " " + std::to_string(nCalls) + " " + strGo + " " + strDone;
  STARTUPINFOA si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = hWrite;
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  if (!CreateProcessA(nullptr, strCommand.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr, &si,
                      &info)) {
    return 1;
  }
  CloseHandle(hWrite);
  HANDLE hSquatter = CreateEventW(nullptr, TRUE, FALSE, ProbeName(info.dwProcessId, info.dwThreadId).c_str());
  zimo::test::AnnounceDefault(info.dwProcessId);
  ResumeThread(info.hThread);

  SignOnce(hDirect);
  std::vector<double> direct, delegated, directName, delegatedName;
  std::string strPending;
  for (int r = 0; r < nRounds; ++r) {
    direct.push_back(TimeCalls(SignOnce, hDirect, nCalls));
    directName.push_back(TimeCalls(NameOnce, hDirect, nCalls * 4));
    SetEvent(hGo);
    HANDLE rgWait[] = {hDone, info.hProcess};
    if (WaitForMultipleObjects(2, rgWait, FALSE, 600000) != WAIT_OBJECT_0) {
      std::fprintf(stderr, "the delegated child stopped\n");
      break;
    }
    // One line per round.
    while (strPending.find('\n') == std::string::npos) {
      char rgb[64];
      DWORD cb = 0;
      if (!ReadFile(hRead, rgb, sizeof(rgb), &cb, nullptr) || cb == 0) break;
      strPending.append(rgb, cb);
    }
    const size_t nEnd = strPending.find('\n');
    if (nEnd == std::string::npos) break;
    const std::string strLine = strPending.substr(0, nEnd);
    delegated.push_back(std::atof(strLine.c_str()));
    delegatedName.push_back(std::atof(strLine.substr(strLine.find(' ') + 1).c_str()));
    strPending.erase(0, nEnd + 1);
  }
  WaitForSingleObject(info.hProcess, 60000);
  DWORD dwExit = 0;
  GetExitCodeProcess(info.hProcess, &dwExit);
  ZIMO_CALL(ReleaseContext, hDirect, static_cast<DWORD>(0));
  HCRYPTPROV hGone = 0;
  ZIMO_CALL(AcquireContext, &hGone, static_cast<LPCSTR>(kContainer),
            static_cast<DWORD>(CRYPT_DELETEKEYSET | CRYPT_SILENT), &g_table);
  host.Stop();

  const auto anyFailed = [](const std::vector<double>& v) {
    return std::any_of(v.begin(), v.end(), [](double d) { return d < 0; });
  };
  if (direct.empty() || delegated.empty() || anyFailed(direct) || anyFailed(delegated) || dwExit != 0) {
    std::fprintf(stderr, "no figures (child exit %lu)\n", dwExit);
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
  char szGoal[24];
  std::snprintf(szGoal, sizeof(szGoal), "< %.1f ms", kGoalMsPerCall);
  zimo::test::PrintGoal("Delegation: what delegated mode adds per provider call", szGoal, dPerCall < kGoalMsPerCall,
                        "%.2f ms (%.2f ms per RSA-2048 signature of 4 calls: %.2f ms delegated, %.2f ms direct)",
                        dPerCall, dExtra, dDelegated, dDirect);
  zimo::test::PrintFigure("Delegation: one call without token work, delegated against direct",
                          "%.2f ms against %.2f ms (medians of the rounds)", Median(delegatedName),
                          Median(directName));
  CloseHandle(hSquatter);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return 0;
}
