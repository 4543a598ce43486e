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
#include <gtest/gtest.h>
#include <windows.h>
#include <zimo/test/OsslOracle.h>
#include <zimo/test/WorkerProcess.h>

#include <cstdlib>
#include <cstring>
#include <string>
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

}  // namespace
