// The module in two applications at once: each application a process of
// its own that loaded VemoPKCS11.dll, opened a session on the same token
// and logged in once; both make key pairs, sign with them, verify the
// signatures and destroy the pairs at the same time. Each application's
// login holds for each of its calls, whatever the other one does to the
// token meanwhile (the token keeps one verified state, for whoever
// verified last, not one per application).
//
// The applications are this program started again (WorkerProcess.h):
// ZIMO_P11_PAIR_WORKER names the job, its events and its report file.
#include "../attrs/P11Template.h"
#include "ModuleBed.h"

#include <zimo/ZiDefs.h>
#include <zimo/test/WorkerProcess.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

namespace zimo::test {
namespace {

using Bytes = std::vector<BYTE>;

constexpr char kWorkerVariable[] = "ZIMO_P11_PAIR_WORKER";
constexpr char kWorkerFilter[] = "ModuleProcessWorker.Run";
constexpr CK_FLAGS kRw = CKF_SERIAL_SESSION | CKF_RW_SESSION;
// Key pairs each application makes in one run.
constexpr int kPairs = 30;
// How long the applications may go without one of them finishing a key
// pair before the run counts as stuck: a hang guard, not a speed bound.
constexpr DWORD kStallMs = 180000;

enum class EFamily { Sm2, Rsa };

std::string Tagged(const std::string& strWhat) {
  return "Local\\ZimoP11Pairs." + std::to_string(GetCurrentProcessId()) + "." + strWhat;
}

std::string ReportPath(const std::string& strRole) {
  char szTemp[MAX_PATH] = {};
  GetTempPathA(MAX_PATH, szTemp);
  return std::string(szTemp) + "zimo-p11-pairs-" + std::to_string(GetCurrentProcessId()) + "-" + strRole + ".txt";
}

// A named event or semaphore, closed when it goes.
class CNamed {
 public:
  explicit CNamed(HANDLE h) : m_h(h) {}
  ~CNamed() {
    if (m_h != nullptr) CloseHandle(m_h);
  }
  CNamed(const CNamed&) = delete;
  CNamed& operator=(const CNamed&) = delete;
  HANDLE Get() const { return m_h; }

 private:
  HANDLE m_h = nullptr;
};

// What one application reports: how many key pairs it tried, and for each
// pair that failed the first call that did, as "<call> 0x<CK_RV>".
struct SReport {
  bool bRead = false;
  std::string strSetup;  // a failure before the loop: the call and its code
  int nTried = 0;
  std::vector<std::string> failures;
};

SReport ReadReport(const std::string& strPath) {
  SReport report;
  std::ifstream in(strPath);
  std::string strLine;
  while (std::getline(in, strLine)) {
    std::istringstream words(strLine);
    std::string strKey;
    words >> strKey;
    if (strKey == "tried") {
      words >> report.nTried;
      report.bRead = true;
    } else if (strKey == "setup") {
      std::getline(words, report.strSetup);
      report.bRead = true;
    } else if (strKey == "failed") {
      std::string strRest;
      std::getline(words, strRest);
      report.failures.push_back(strRest);
    }
  }
  return report;
}

// "<failure>: <count>" per kind of failure.
std::string Tally(const std::vector<std::string>& failures) {
  std::map<std::string, int> counts;
  for (const std::string& str : failures) ++counts[str];
  std::ostringstream text;
  for (const auto& [str, n] : counts) text << "\n   " << str << ": " << n;
  return text.str();
}

class CApplication {
 public:
  explicit CApplication(const std::string& strJob) {
    m_bStarted = StartWorkerProcess(kWorkerVariable, strJob, kWorkerFilter, 0, &m_info);
  }
  ~CApplication() {
    if (m_info.hProcess != nullptr) {
      if (WaitForSingleObject(m_info.hProcess, 0) != WAIT_OBJECT_0) TerminateProcess(m_info.hProcess, 1);
      CloseHandle(m_info.hProcess);
      CloseHandle(m_info.hThread);
    }
  }
  CApplication(const CApplication&) = delete;
  CApplication& operator=(const CApplication&) = delete;
  bool Started() const { return m_bStarted; }
  HANDLE Process() const { return m_info.hProcess; }

 private:
  PROCESS_INFORMATION m_info{};
  bool m_bStarted = false;
};

class ModuleProcesses : public CModuleTest, public ::testing::WithParamInterface<EFamily> {};

// Applications P and Q, each logged in once, make their key pairs (CKA_ID
// "pNN#1" and "qNN#1") at the same time, each pair signed with, the
// signature verified and the pair destroyed: every call of every pair
// answers CKR_OK in both. Counted, so that a failure says how many pairs
// of how many failed and where.
TEST_P(ModuleProcesses, EachApplicationsLoginHoldsWhileBothMakeKeyPairs) {
  const EFamily family = GetParam();
  AddToken(Identity(family == EFamily::Sm2 ? ZI_ALG_SM4 : ZI_ALG_3DES_2KEY));
  const char* const pszFamily = family == EFamily::Sm2 ? "sm2" : "rsa";
  // Each application releases "ready" once, after its login; "go" lets
  // both begin; "moved" is set after each key pair.
  const CNamed ready(CreateSemaphoreA(nullptr, 0, 2, Tagged("ready").c_str()));
  const CNamed go(CreateEventA(nullptr, TRUE, FALSE, Tagged("go").c_str()));
  const CNamed moved(CreateEventA(nullptr, FALSE, FALSE, Tagged("moved").c_str()));
  ASSERT_TRUE(ready.Get() != nullptr && go.Get() != nullptr && moved.Get() != nullptr);
  const std::string rgstrRoles[] = {"p", "q"};
  std::vector<std::unique_ptr<CApplication>> applications;
  for (const std::string& strRole : rgstrRoles) {
    DeleteFileA(ReportPath(strRole).c_str());
    std::ostringstream job;
    job << strRole << ' ' << pszFamily << ' ' << kPairs << ' ' << Tagged("") << ' ' << ReportPath(strRole);
    applications.push_back(std::make_unique<CApplication>(job.str()));
    ASSERT_TRUE(applications.back()->Started());
  }
  // Both logged in before either begins: the logins themselves are not
  // what is looked at. An application that ends first says why in its
  // report.
  const HANDLE rghProcesses[] = {applications[0]->Process(), applications[1]->Process()};
  bool bBothReady = true;
  for (std::size_t nReady = 0; bBothReady && nReady < applications.size(); ++nReady) {
    const HANDLE rgh[] = {ready.Get(), rghProcesses[0], rghProcesses[1]};
    bBothReady = WaitForMultipleObjects(3, rgh, FALSE, kStallMs) == WAIT_OBJECT_0;
  }
  EXPECT_TRUE(bBothReady) << "an application ended or hung before it logged in";
  SetEvent(go.Get());
  // Until both ended, each wait ended by a finished key pair or by the end
  // of one of them.
  std::vector<HANDLE> running{moved.Get(), rghProcesses[0], rghProcesses[1]};
  while (running.size() > 1) {
    const DWORD dwWait = WaitForMultipleObjects(static_cast<DWORD>(running.size()), running.data(), FALSE, kStallMs);
    ASSERT_LT(dwWait, WAIT_OBJECT_0 + running.size()) << "no key pair was finished for " << kStallMs / 1000 << " s";
    if (dwWait != WAIT_OBJECT_0) running.erase(running.begin() + (dwWait - WAIT_OBJECT_0));
  }
  for (const std::string& strRole : rgstrRoles) {
    SCOPED_TRACE("application " + strRole);
    const SReport report = ReadReport(ReportPath(strRole));
    DeleteFileA(ReportPath(strRole).c_str());
    ASSERT_TRUE(report.bRead) << "no report";
    EXPECT_EQ(report.strSetup, "") << "before its key pairs";
    if (report.strSetup.empty()) {
      EXPECT_EQ(report.nTried, kPairs);
    }
    EXPECT_EQ(report.failures.size(), 0u) << report.failures.size() << " of " << report.nTried
                                          << " key pairs failed; first failing call of each:" << Tally(report.failures);
  }
}

INSTANTIATE_TEST_SUITE_P(Tokens, ModuleProcesses, ::testing::Values(EFamily::Sm2, EFamily::Rsa),
                         [](const ::testing::TestParamInfo<EFamily>& info) {
                           return info.param == EFamily::Sm2 ? std::string("Sm2") : std::string("Rsa");
                         });

// ---------------------------------------------------------------- the applications

std::string Hex(CK_RV rv) {
  char sz[16] = {};
  std::snprintf(sz, sizeof(sz), "0x%lx", static_cast<unsigned long>(rv));
  return sz;
}

// "<role> <sm2|rsa> <pairs> <event prefix> <report>": loads the module,
// logs in on the one token, says it is ready, waits for go, then makes its
// key pairs one after another (CKA_ID "<role>NN#1"), each signed with, the
// signature verified and the pair destroyed, each a step the test sees.
TEST(ModuleProcessWorker, Run) {
  char szJob[1024] = {};
  if (GetEnvironmentVariableA(kWorkerVariable, szJob, sizeof(szJob)) == 0) GTEST_SKIP() << "only run as a worker";
  std::istringstream words(szJob);
  std::string strRole, strFamily, strPrefix, strReport;
  int nPairs = 0;
  words >> strRole >> strFamily >> nPairs >> strPrefix >> std::ws;
  // The report's path is the rest: the temporary folder may hold spaces.
  std::getline(words, strReport);
  ASSERT_FALSE(strReport.empty()) << szJob;
  const bool bRsa = strFamily == "rsa";
  std::ofstream report(strReport);
  const auto setupFailed = [&](const char* pszCall, CK_RV rv) {
    report << "setup " << pszCall << ' ' << Hex(rv) << "\n";
    report.flush();
  };
  const HANDLE hReady = OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, (strPrefix + "ready").c_str());
  const HANDLE hGo = OpenEventA(SYNCHRONIZE, FALSE, (strPrefix + "go").c_str());
  const HANDLE hMoved = OpenEventA(EVENT_MODIFY_STATE, FALSE, (strPrefix + "moved").c_str());
  ASSERT_TRUE(hReady != nullptr && hGo != nullptr && hMoved != nullptr);

  const HMODULE hModule = LoadLibraryW(L"VemoPKCS11.dll");
  ASSERT_NE(hModule, nullptr);
  const auto pfn =
      reinterpret_cast<CK_C_GetFunctionList>(reinterpret_cast<void*>(GetProcAddress(hModule, "C_GetFunctionList")));
  CK_FUNCTION_LIST* p = nullptr;
  ASSERT_TRUE(pfn != nullptr && pfn(&p) == CKR_OK);
  CK_RV rv = p->C_Initialize(nullptr);
  if (rv != CKR_OK) return setupFailed("C_Initialize", rv);
  CK_SLOT_ID slot = 0;
  CK_ULONG ulSlots = 1;
  rv = p->C_GetSlotList(CK_TRUE, &slot, &ulSlots);
  if (rv != CKR_OK || ulSlots != 1) return setupFailed("C_GetSlotList", rv);
  CK_SESSION_HANDLE h = 0;
  rv = p->C_OpenSession(slot, kRw, nullptr, nullptr, &h);
  if (rv != CKR_OK) return setupFailed("C_OpenSession", rv);
  rv = p->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin)),
                  static_cast<CK_ULONG>(std::strlen(kUserPin)));
  if (rv != CKR_OK) return setupFailed("C_Login", rv);
  ReleaseSemaphore(hReady, 1, nullptr);
  ASSERT_EQ(WaitForSingleObject(hGo, kStallMs), WAIT_OBJECT_0);

  CK_MECHANISM genMechanism{bRsa ? CKM_RSA_PKCS_KEY_PAIR_GEN : CKM_SM2_KEY_PAIR_GEN, nullptr, 0};
  CK_MECHANISM signMechanism{bRsa ? CKM_SHA256_RSA_PKCS : CKM_SM2_SM3_SIGN, nullptr, 0};
  BYTE rgbData[] = {'a', 'b', 'c'};
  int nTried = 0;
  for (; nTried < nPairs; ++nTried) {
    char szId[16] = {};
    std::snprintf(szId, sizeof(szId), "%s%02d#1", strRole.c_str(), nTried);
    // The signature pair ("#1"): it signs and verifies only.
    CP11Template pub, pri;
    pub.Bool(CKA_TOKEN, true).Bool(CKA_VERIFY, true).Text(CKA_ID, szId);
    if (bRsa) pub.Ulong(CKA_MODULUS_BITS, 1024);
    pri.Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true).Bool(CKA_SIGN, true).Text(CKA_ID, szId);
    CK_OBJECT_HANDLE hPub = 0, hPri = 0;
    const char* pszCall = "C_GenerateKeyPair";
    rv = p->C_GenerateKeyPair(h, &genMechanism, pub.data(), pub.size(), pri.data(), pri.size(), &hPub, &hPri);
    Bytes signature(512);
    CK_ULONG ulSignature = static_cast<CK_ULONG>(signature.size());
    if (rv == CKR_OK) {
      pszCall = "C_SignInit";
      rv = p->C_SignInit(h, &signMechanism, hPri);
    }
    if (rv == CKR_OK) {
      pszCall = "C_Sign";
      rv = p->C_Sign(h, rgbData, sizeof(rgbData), signature.data(), &ulSignature);
    }
    if (rv == CKR_OK) {
      pszCall = "C_VerifyInit";
      rv = p->C_VerifyInit(h, &signMechanism, hPub);
    }
    if (rv == CKR_OK) {
      pszCall = "C_Verify";
      rv = p->C_Verify(h, rgbData, sizeof(rgbData), signature.data(), ulSignature);
    }
    if (hPri != 0) {
      const CK_RV rvDestroy = p->C_DestroyObject(h, hPri);
      if (rv == CKR_OK && rvDestroy != CKR_OK) {
        pszCall = "C_DestroyObject";
        rv = rvDestroy;
      }
    }
    if (rv != CKR_OK) report << "failed " << pszCall << ' ' << Hex(rv) << "\n";
    report.flush();
    SetEvent(hMoved);
  }
  report << "tried " << nTried << "\n";
  p->C_Finalize(nullptr);
  FreeLibrary(hModule);
  for (const HANDLE hEvent : {hReady, hGo, hMoved}) CloseHandle(hEvent);
}

}  // namespace
}  // namespace zimo::test
