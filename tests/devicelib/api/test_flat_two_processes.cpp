// Two processes on one token through the flat API at once: one signs in a
// loop, the other creates and deletes containers. The token's mutex keeps
// their commands from interleaving inside an operation; each process's
// operations mend the session key the other one replaced, and the token's
// one verified state, which the other process's PIN verification takes
// over, comes back through the callback as it does for every signing
// program.
//
// The workers are this same program, started again with a gtest filter that
// selects the worker test and an environment variable that tells it what to
// do.
//
// Handles of one process on one token take turns without either: they hold
// the process's one session with the token, so a signature on one handle
// after another's is the signature command alone; the session ends with the
// process's last handle on the token.
#include <gtest/gtest.h>
#include <windows.h>
#include <zimo/test/OsslOracle.h>
#include <zimo/test/WorkerProcess.h>

#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "FlatApiBed.h"

namespace {

using zimo::sim::SSimCommandRecord;
using zimo::test::CFlatApiTest;
using zimo::test::kFlatUserPin;

constexpr char kWorkerVariable[] = "ZIMO_FLAT_WORKER";
constexpr char kSignContainer[] = "shared-sign";
constexpr int kRounds = 12;

constexpr BYTE kInsSm2SignDigest = 0x73;
constexpr BYTE kSm3 = ZI_ALG_SM3;
constexpr BYTE kInsCreateContainer = 0x40;
constexpr BYTE kInsDeleteContainer = 0x48;
constexpr BYTE kInsWriteFile = 0x3A;

// ---------------------------------------------------------------- the workers

HRESULT OpenAndVerify(const std::string& strPath, IDeviceOperator** ppDev) {
  HRESULT hr = OpenDevice(ZI_DRV_HID, strPath.c_str(), 0, ppDev);
  if (hr != ZI_ERR_OK) return hr;
  return VerifyPIN(*ppDev, 1, kFlatUserPin, static_cast<BYTE>(sizeof(kFlatUserPin) - 1));
}

// What a program's callback does when the token asks for the PIN again:
// verify it on the same device, re-entering the flat API on this thread.
HRESULT AskForPin(DWORD dwCode, void* pCSPContext, void*) {
  if (dwCode != CB_INPUT_PIN) return static_cast<HRESULT>(0x8010006Eu);
  auto* pDev = static_cast<IDeviceOperator*>(pCSPContext);
  return VerifyPinEx(pDev, 1, kFlatUserPin, static_cast<BYTE>(sizeof(kFlatUserPin) - 1), AskForPin, pCSPContext);
}

// The signature checked by OpenSSL against the public key the token exports.
HRESULT VerifySignatureOnHost(IDeviceOperator* pDev, const std::string& strMessage, const BYTE* pbySignature,
                              unsigned nSignature) {
  BYTE byAlgID = 0;
  ZI_SM2_PUBLIC_KEY key{};
  unsigned nKey = sizeof(key);
  const HRESULT hr =
      ExportPublicKey(pDev, kSignContainer, ZI_KEY_SIGNATURE, &byAlgID, reinterpret_cast<BYTE*>(&key), &nKey);
  if (hr != ZI_ERR_OK) return hr;
  const std::vector<BYTE> xy(key.X, key.X + 64);
  const std::vector<BYTE> message(strMessage.begin(), strMessage.end());
  const std::vector<BYTE> signature(pbySignature, pbySignature + nSignature);
  return zimo::test::OsslSm2VerifiesRaw(xy, message, signature) ? ZI_ERR_OK : ZI_ERR_VERIFY;
}

// Signs kRounds times; every signature must verify on the host.
HRESULT SignLoop(const std::string& strPath) {
  IDeviceOperator* pDev = nullptr;
  HRESULT hr = OpenAndVerify(strPath, &pDev);
  CAsymKeyObject* pKey = nullptr;
  BYTE byAlgID = 0;
  if (hr == ZI_ERR_OK) hr = GetUserKey(pDev, kSignContainer, ZI_KEY_SIGNATURE, &byAlgID, &pKey);
  for (int i = 0; hr == ZI_ERR_OK && i < kRounds; ++i) {
    CHashObject* pHash = nullptr;
    hr = HashInit(pDev, 0, kSignContainer, ZI_ALG_SM3, &pHash);
    const std::string strMessage = "round " + std::to_string(i);
    if (hr == ZI_ERR_OK) {
      hr =
          HashUpdate(pHash, reinterpret_cast<const BYTE*>(strMessage.data()), static_cast<unsigned>(strMessage.size()));
    }
    BYTE rgbSignature[64] = {};
    unsigned nSignature = sizeof(rgbSignature);
    if (hr == ZI_ERR_OK) hr = SignHashEx(pKey, pHash, rgbSignature, &nSignature, AskForPin, pDev);
    if (pHash != nullptr) ReleaseHash(&pHash);
    if (hr == ZI_ERR_OK) hr = VerifySignatureOnHost(pDev, strMessage, rgbSignature, nSignature);
  }
  if (pKey != nullptr) ReleaseKey(&pKey);
  if (pDev != nullptr) CloseDevice(&pDev);
  return hr;
}

// Creates and deletes a container kRounds times.
HRESULT ContainerLoop(const std::string& strPath) {
  IDeviceOperator* pDev = nullptr;
  HRESULT hr = OpenAndVerify(strPath, &pDev);
  for (int i = 0; hr == ZI_ERR_OK && i < kRounds; ++i) {
    const std::string strName = "churn-" + std::to_string(i);
    hr = CreateContainerEx(pDev, strName.c_str(), AskForPin, pDev);
    if (hr == ZI_ERR_OK) hr = DeleteContainerEx(pDev, strName.c_str(), AskForPin, pDev);
  }
  if (pDev != nullptr) CloseDevice(&pDev);
  return hr;
}

// The worker test: skipped unless this process was started as a worker.
TEST(FlatWorker, Run) {
  const char* pszJob = std::getenv(kWorkerVariable);
  if (pszJob == nullptr) GTEST_SKIP() << "runs only as a worker process";
  const std::string strJob(pszJob);
  const size_t nColon = strJob.find(':');
  ASSERT_NE(nColon, std::string::npos);
  const std::string strMode = strJob.substr(0, nColon);
  const std::string strPath = strJob.substr(nColon + 1);
  const HRESULT hr = strMode == "sign" ? SignLoop(strPath) : ContainerLoop(strPath);
  EXPECT_EQ(hr, ZI_ERR_OK) << strMode << " worker: 0x" << std::hex << hr;
}

// ---------------------------------------------------------------- the test

class FlatTwoProcesses : public CFlatApiTest {
 protected:
  // Starts this program as a worker; the handle of its process.
  HANDLE StartWorker(const std::string& strMode) {
    PROCESS_INFORMATION pi{};
    if (!zimo::test::StartWorkerProcess(kWorkerVariable, strMode + ":" + m_token.strDevicePath, "FlatWorker.Run", 0,
                                        &pi)) {
      return nullptr;
    }
    CloseHandle(pi.hThread);
    return pi.hProcess;
  }
};

// Within one operation of the container worker (from its create or delete
// command to the log write that ends it) no signature of the other worker
// may appear.
bool Interleaved(const std::vector<SSimCommandRecord>& log, std::string* pWhere) {
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i].byIns != kInsCreateContainer && log[i].byIns != kInsDeleteContainer) continue;
    for (size_t j = i + 1; j < log.size() && log[j].byIns != kInsWriteFile; ++j) {
      if (log[j].byIns == kInsSm2SignDigest) {
        *pWhere = "signature at " + std::to_string(log[j].dwSeq) + " inside the container operation at " +
                  std::to_string(log[i].dwSeq);
        return true;
      }
    }
  }
  return false;
}

TEST_F(FlatTwoProcesses, SigningAndContainerChurnNeverInterleave) {
  ASSERT_EQ(AddAndOpen(), ZI_ERR_OK);
  ASSERT_EQ(VerifyUserPin(), ZI_ERR_OK);
  ASSERT_EQ(CreateContainer(m_pDev, kSignContainer), ZI_ERR_OK);
  CAsymKeyObject* pKey = nullptr;
  ASSERT_EQ(GenerateKeyPair(m_pDev, kSignContainer, ZI_KEY_SIGNATURE, ZI_ALG_SM2, &pKey), ZI_ERR_OK);
  ReleaseKey(&pKey);
  ASSERT_EQ(CloseDevice(&m_pDev), ZI_ERR_OK);
  const std::uint32_t dwFirst = NextSeq();

  HANDLE rgProcesses[2] = {StartWorker("sign"), StartWorker("containers")};
  ASSERT_NE(rgProcesses[0], nullptr);
  ASSERT_NE(rgProcesses[1], nullptr);
  EXPECT_EQ(WaitForMultipleObjects(2, rgProcesses, TRUE, 240000), WAIT_OBJECT_0);
  for (HANDLE hProcess : rgProcesses) {
    DWORD dwExit = 1;
    GetExitCodeProcess(hProcess, &dwExit);
    EXPECT_EQ(dwExit, 0u) << "a worker failed";
    CloseHandle(hProcess);
  }

  const std::vector<SSimCommandRecord> log = CommandsSince(dwFirst);
  size_t nSignatures = 0;
  size_t nCreates = 0;
  for (const SSimCommandRecord& r : log) {
    nSignatures += r.byIns == kInsSm2SignDigest && r.wSw == 0x9000 ? 1 : 0;
    nCreates += r.byIns == kInsCreateContainer && r.wSw == 0x9000 ? 1 : 0;
  }
  EXPECT_EQ(nSignatures, static_cast<size_t>(kRounds));
  EXPECT_EQ(nCreates, static_cast<size_t>(kRounds));
  std::string strWhere;
  EXPECT_FALSE(Interleaved(log, &strWhere)) << strWhere;
}

// ---------------------------------------------------------------- one process

using FlatHandlesOfOneProcess = CFlatApiTest;

// One signature of a fixed digest on the key; pDev: the handle whose PIN
// the callback verifies again should the token ask for it.
HRESULT SignDigestOn(CAsymKeyObject* pKey, IDeviceOperator* pDev) {
  const std::vector<BYTE> digest(32, 0x3C);
  CHashObject* pHash = nullptr;
  HRESULT hr = HashInit(nullptr, 0, nullptr, kSm3, &pHash);
  if (hr == ZI_ERR_OK) hr = HashSet(pHash, digest.data(), static_cast<unsigned>(digest.size()));
  BYTE rgbSignature[64] = {};
  unsigned nSignature = sizeof(rgbSignature);
  if (hr == ZI_ERR_OK) {
    hr = pDev != nullptr ? SignHashEx(pKey, pHash, rgbSignature, &nSignature, AskForPin, pDev)
                         : SignHash(pKey, pHash, rgbSignature, &nSignature);
  }
  if (pHash != nullptr) ReleaseHash(&pHash);
  return hr;
}

// Four handles of one process, each opened and verified as a thread of an
// application opens its own, sign in turns on two threads at once: every
// signature is the one command, with no new channel key and no PIN
// verification between them.
TEST_F(FlatHandlesOfOneProcess, TakeTurnsOnTheTokenWithoutANewSessionOrPin) {
  ASSERT_EQ(AddAndOpen(), ZI_ERR_OK);
  ASSERT_EQ(VerifyUserPin(), ZI_ERR_OK);
  ASSERT_EQ(CreateContainer(m_pDev, kSignContainer), ZI_ERR_OK);
  CAsymKeyObject* pMade = nullptr;
  ASSERT_EQ(GenerateKeyPair(m_pDev, kSignContainer, ZI_KEY_SIGNATURE, ZI_ALG_SM2, &pMade), ZI_ERR_OK);
  ReleaseKey(&pMade);
  constexpr int kHandles = 4;
  IDeviceOperator* rgDev[kHandles] = {};
  CAsymKeyObject* rgKey[kHandles] = {};
  for (int i = 0; i < kHandles; ++i) {
    ASSERT_EQ(OpenAndVerify(m_token.strDevicePath, &rgDev[i]), ZI_ERR_OK) << "handle " << i;
    BYTE byAlgID = 0;
    ASSERT_EQ(GetUserKey(rgDev[i], kSignContainer, ZI_KEY_SIGNATURE, &byAlgID, &rgKey[i]), ZI_ERR_OK);
  }
  const std::uint32_t dwFirst = NextSeq();
  constexpr int kTurns = 6;
  // Two threads, each on two handles of its own in turn.
  HRESULT rgResult[2] = {ZI_ERR_OK, ZI_ERR_OK};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kTurns && rgResult[t] == ZI_ERR_OK; ++i) {
        const int h = 2 * t + i % 2;
        rgResult[t] = SignDigestOn(rgKey[h], rgDev[h]);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(rgResult[0], ZI_ERR_OK);
  EXPECT_EQ(rgResult[1], ZI_ERR_OK);
  const std::vector<SSimCommandRecord> log = CommandsSince(dwFirst);
  std::string strLog;
  size_t nSignatures = 0;
  for (const SSimCommandRecord& r : log) {
    nSignatures += r.byIns == kInsSm2SignDigest && r.wSw == 0x9000 ? 1 : 0;
    char sz[24];
    std::snprintf(sz, sizeof(sz), " %02X/%04X", r.byIns, r.wSw);
    strLog += sz;
  }
  EXPECT_EQ(nSignatures, static_cast<size_t>(2 * kTurns));
  EXPECT_EQ(log.size(), static_cast<size_t>(2 * kTurns)) << "commands (INS/SW):" << strLog;
  for (int i = 0; i < kHandles; ++i) {
    ReleaseKey(&rgKey[i]);
    EXPECT_EQ(CloseDevice(&rgDev[i]), ZI_ERR_OK);
  }
}

// The process's session with the token goes with its last handle on it: a
// handle opened after that has not verified the PIN, whatever the handles
// before it did.
TEST_F(FlatHandlesOfOneProcess, AHandleOpenedAfterTheLastOneClosedStartsUnverified) {
  ASSERT_EQ(AddAndOpen(), ZI_ERR_OK);
  ASSERT_EQ(VerifyUserPin(), ZI_ERR_OK);
  ASSERT_EQ(CreateContainer(m_pDev, kSignContainer), ZI_ERR_OK);
  CAsymKeyObject* pKey = nullptr;
  ASSERT_EQ(GenerateKeyPair(m_pDev, kSignContainer, ZI_KEY_SIGNATURE, ZI_ALG_SM2, &pKey), ZI_ERR_OK);
  ASSERT_EQ(SignDigestOn(pKey, nullptr), ZI_ERR_OK);
  ReleaseKey(&pKey);
  ASSERT_EQ(CloseDevice(&m_pDev), ZI_ERR_OK);

  ASSERT_EQ(OpenDevice(ZI_DRV_HID, m_token.strDevicePath.c_str(), 0, &m_pDev), ZI_ERR_OK);
  BYTE byAlgID = 0;
  ASSERT_EQ(GetUserKey(m_pDev, kSignContainer, ZI_KEY_SIGNATURE, &byAlgID, &pKey), ZI_ERR_OK);
  EXPECT_EQ(SignDigestOn(pKey, nullptr), ZI_ERR_SECURITY_STATUS);
  ReleaseKey(&pKey);
}

}  // namespace
