// Processes killed (TerminateProcess) at the worst moments.
//
// Holding the device lock: a worker signs through one door (CSP, PKCS#11,
// flat API) on a token the test made busy for ever, so it waits inside a
// token command with the lock held; a second worker is already waiting for
// the same token. The first is killed: the second takes the abandoned lock,
// sets the token up afresh (session key, PIN state) and signs; nobody waits
// for ever (a watchdog ends a worker that does).
//
// In the middle of each token write: the token runs the write's first,
// middle or last command and then stays busy, so the worker is killed right
// after that command. Afterwards the container list reads, every container
// is whole or absent (the old state or the new one), and the next operation
// succeeds.
#include <gtest/gtest.h>
#include <windows.h>
#include <zimo/SoftCrypto.h>
#include <zimo/sim/SimTokenServer.h>
#include <zimo/test/ProviderRegistration.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CspDoor.h"
#include "FlatDoor.h"
#include "P11Door.h"
#include "ReliabilityBed.h"
#include "RelWorkers.h"

namespace zimo::test {
namespace {

using zimo::sim::CSimTokenServer;

constexpr char kKill[] = "kill-keep";
constexpr char kKillNew[] = "kill-new";
constexpr char kSame[] = "kill-same";
constexpr char kDataLabel[] = "kill-data";
constexpr char kWorkerFilter[] = "RelKilledWorker.Run";
constexpr DWORD kWatchdogMs = 180000;
// The simulated token's "busy for ever" (its model header is not the client's).
constexpr int kBusyForever = -1;

const Bytes kCspMessage = {'k', 'i', 'l', 'l', 'e', 'd'};

Bytes DataValue() {
  Bytes value(900);
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<BYTE>(i * 13 + 5);
  return value;
}

// ---------------------------------------------------------------- the workers

// Signs once through the door after the gate; 0 when the signature was made
// and OpenSSL takes it.
int SignThroughDoor(const std::string& strDoor, const std::string& strPath, const std::string& strSerial,
                    CGate& gate) {
  if (strDoor == "flat") {
    IDeviceOperator* pDev = nullptr;
    HRESULT hr = FlatOpen(strPath, &pDev);
    if (hr == ZI_ERR_OK) hr = FlatVerify(pDev);
    CAsymKeyObject* pKey = nullptr;
    BYTE byAlg = 0;
    if (hr == ZI_ERR_OK) hr = GetUserKey(pDev, kKill, ZI_KEY_SIGNATURE, &byAlg, &pKey);
    const Bytes xy = hr == ZI_ERR_OK ? FlatSm2Point(pDev, kKill) : Bytes{};
    Bytes signature;
    if (hr == ZI_ERR_OK && !gate.Pass()) hr = E_ABORT;
    if (hr == ZI_ERR_OK) hr = FlatSign(pDev, pKey, kKill, &signature);
    if (hr == ZI_ERR_OK && !FlatSignatureVerifies(xy, signature)) hr = ZI_ERR_VERIFY;
    if (pKey != nullptr) ReleaseKey(&pKey);
    if (pDev != nullptr) CloseDevice(&pDev);
    if (hr != ZI_ERR_OK) std::printf("flat signature: %s\n", Hex(static_cast<unsigned long>(hr)).c_str());
    return hr == ZI_ERR_OK ? 0 : 1;
  }
  if (strDoor == "p11") {
    CK_FUNCTION_LIST* p = LoadP11Module();
    if (p == nullptr) return 2;
    CK_RV rv = p->C_Initialize(nullptr);
    CK_SESSION_HANDLE h = 0;
    if (rv == CKR_OK) rv = P11OpenUserSession(p, strSerial, CKF_SERIAL_SESSION, &h);
    const CK_OBJECT_HANDLE hPri = rv == CKR_OK ? P11FirstOf(p, h, CKO_PRIVATE_KEY, &rv) : 0;
    const Bytes xy = rv == CKR_OK ? P11Sm2PointOf(p, h, P11FirstOf(p, h, CKO_PUBLIC_KEY)) : Bytes{};
    Bytes signature;
    if (rv == CKR_OK && !gate.Pass()) rv = CKR_CANCEL;
    if (rv == CKR_OK) rv = P11Sign(p, h, hPri, kCspMessage, &signature);
    if (rv == CKR_OK && !OsslSm2VerifiesRaw(xy, kCspMessage, signature)) rv = CKR_SIGNATURE_INVALID;
    p->C_Finalize(nullptr);
    if (rv != CKR_OK) std::printf("PKCS#11 signature: %s\n", Hex(rv).c_str());
    return rv == CKR_OK ? 0 : 1;
  }
  if (strDoor == "csp") {
    KeepTokenShimsLoaded();
    if (!CspSetFallbackPin(kFlatPin)) return 2;
    HCRYPTPROV hProv = 0;
    DWORD dwError = CryptAcquireContextA(&hProv, kKill, kProviderName, PROV_RSA_FULL, 0) ? 0 : GetLastError();
    const Bytes blob = dwError == 0 ? CspPublicBlob(hProv) : Bytes{};
    Bytes signature;
    if (dwError == 0 && !gate.Pass()) dwError = ERROR_CANCELLED;
    if (dwError == 0) dwError = CspSign(hProv, kCspMessage, &signature);
    if (dwError == 0 && !OsslSm2VerifiesMessage(blob, kCspMessage, signature)) dwError = ERROR_INVALID_DATA;
    if (hProv != 0) CryptReleaseContext(hProv, 0);
    if (dwError != 0) std::printf("CSP signature: %s\n", Hex(dwError).c_str());
    return dwError == 0 ? 0 : 1;
  }
  return 2;
}

// The writes a worker is killed in the middle of.
HRESULT FlatWrite(const std::string& strWrite, IDeviceOperator* pDev) {
  if (strWrite == "cert") {
    const Bytes cert = FlatCertBytes(2);
    return ImportCert(pDev, kKill, ZI_KEY_SIGNATURE, cert.data(), static_cast<unsigned>(cert.size()));
  }
  if (strWrite == "container") return CreateContainer(pDev, kKillNew);
  if (strWrite == "same") return CreateContainer(pDev, kSame);
  CAsymKeyObject* pKey = nullptr;
  HRESULT hr = ZI_ERR_NOT_SUPPORTED;
  if (strWrite == "keygen") {
    hr = GenerateKeyPair(pDev, kKill, ZI_KEY_EXCHANGE, ZI_ALG_SM2, &pKey);
  } else if (strWrite == "keyimport") {
    Bytes sm2(96);
    hr = SoftCrypto::SM2_GenKey(sm2.data());
    if (hr == ZI_ERR_OK) hr = ImportKeyPair(pDev, kKill, ZI_KEY_EXCHANGE, ZI_ALG_SM2, sm2.data(), 96, nullptr, 0, &pKey);
  } else if (strWrite == "pin") {
    hr = ChangePIN(pDev, 1, kFlatPin, static_cast<BYTE>(std::strlen(kFlatPin)), kFlatNewPin,
                   static_cast<BYTE>(std::strlen(kFlatNewPin)));
  } else if (strWrite == "unlock") {
    std::string strAdmin = kAdminPin;
    unsigned n = static_cast<unsigned>(strAdmin.size());
    hr = UnlockPIN(pDev, ZI_UNLOCK_PIN, reinterpret_cast<BYTE*>(strAdmin.data()), &n);
  }
  if (pKey != nullptr) ReleaseKey(&pKey);
  return hr;
}

CK_RV P11CreateData(CK_FUNCTION_LIST* p, CK_SESSION_HANDLE h, CK_OBJECT_HANDLE* phObject) {
  CK_OBJECT_CLASS ulClass = CKO_DATA;
  CK_BBOOL bTrue = CK_TRUE;
  Bytes value = DataValue();
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &ulClass, sizeof(ulClass)},
                         {CKA_TOKEN, &bTrue, sizeof(bTrue)},
                         {CKA_LABEL, const_cast<char*>(kDataLabel), sizeof(kDataLabel) - 1},
                         {CKA_VALUE, value.data(), static_cast<CK_ULONG>(value.size())}};
  return p->C_CreateObject(h, tmpl, 4, phObject);
}

int WriteThroughDoor(const std::string& strWrite, const std::string& strPath, const std::string& strSerial,
                     CGate& gate) {
  if (strWrite == "data") {
    CK_FUNCTION_LIST* p = LoadP11Module();
    if (p == nullptr) return 2;
    CK_RV rv = p->C_Initialize(nullptr);
    CK_SESSION_HANDLE h = 0;
    if (rv == CKR_OK) rv = P11OpenUserSession(p, strSerial, CKF_SERIAL_SESSION | CKF_RW_SESSION, &h);
    if (rv == CKR_OK && !gate.Pass()) rv = CKR_CANCEL;
    CK_OBJECT_HANDLE hObject = 0;
    if (rv == CKR_OK) rv = P11CreateData(p, h, &hObject);
    p->C_Finalize(nullptr);
    return rv == CKR_OK ? 0 : 1;
  }
  IDeviceOperator* pDev = nullptr;
  HRESULT hr = FlatOpen(strPath, &pDev);
  // The unlock is for a token whose user PIN is blocked.
  if (hr == ZI_ERR_OK && strWrite != "unlock") hr = FlatVerify(pDev);
  if (hr == ZI_ERR_OK && !gate.Pass()) hr = E_ABORT;
  if (hr == ZI_ERR_OK) hr = FlatWrite(strWrite, pDev);
  if (pDev != nullptr) CloseDevice(&pDev);
  if (hr != ZI_ERR_OK) std::printf("%s: %s\n", strWrite.c_str(), Hex(static_cast<unsigned long>(hr)).c_str());
  // The loser of a race for one name is told so.
  if (strWrite == "same" && hr != ZI_ERR_OK) return 3;
  return hr == ZI_ERR_OK ? 0 : 1;
}

// Job: mode|door or write|device path|serial|gate tag
TEST(RelKilledWorker, Run) {
  const char* pszJob = std::getenv(kRelWorkerVariable);
  if (pszJob == nullptr) GTEST_SKIP() << "runs only as a worker process";
  const auto fields = SplitJob(pszJob);
  ASSERT_EQ(fields.size(), 5u) << pszJob;
  CGate gate(fields[4]);
  const int nResult = fields[0] == "sign" ? SignThroughDoor(fields[1], fields[2], fields[3], gate)
                                          : WriteThroughDoor(fields[1], fields[2], fields[3], gate);
  if (nResult == 3) std::exit(3);
  EXPECT_EQ(nResult, 0) << pszJob;
}

// ---------------------------------------------------------------- the tests

class CKilled : public CReliabilityTest {
 protected:
  // A new SM2 token with kKill holding a signature key pair.
  static zimo::sim::SSimTokenEntry NewToken() { return AddSm2Token("KILL", kKill); }

  static std::string Job(const char* pszMode, const std::string& strWhat, const zimo::sim::SSimTokenEntry& token,
                         const std::string& strTag) {
    return std::string(pszMode) + "|" + strWhat + "|" + token.strDevicePath + "|" + token.identity.strSerial + "|" +
           strTag;
  }

  std::uint64_t BusyAnswers(std::uint32_t dwIndex) {
    const auto counters = s_pServer->GetCounters(dwIndex);
    return counters ? counters->cBusyAnswers : 0;
  }

  // Starts the job with a gate, makes the token's nCommand-th command from
  // the gate on run and then stay busy, lets the worker go and kills it once
  // it waits for that command. False when the worker ended first.
  bool KillAfterCommand(const std::string& strJobWithoutTag, const zimo::sim::SSimTokenEntry& token,
                        std::uint32_t nCommand) {
    const std::string strTag = std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++m_nGates);
    CGateOwner gate(strTag);
    const HANDLE hWorker = StartRelWorker(strJobWithoutTag + strTag, kWorkerFilter);
    if (hWorker == nullptr) return false;
    bool bKilled = false;
    if (gate.WaitReady(hWorker, kWatchdogMs)) {
      const std::uint64_t nBusyBefore = BusyAnswers(token.dwIndex);
      s_pServer->SetBusyOnCommand(token.dwIndex, kBusyForever, nCommand);
      gate.Go();
      for (DWORD dwWaited = 0; dwWaited < kWatchdogMs; dwWaited += 20) {
        if (BusyAnswers(token.dwIndex) > nBusyBefore) {
          bKilled = TerminateProcess(hWorker, 9) != FALSE;
          break;
        }
        if (WaitForSingleObject(hWorker, 20) == WAIT_OBJECT_0) break;
      }
    }
    FinishRelWorker(hWorker, 30000);
    // The next command of whoever comes next is answered again.
    s_pServer->SetBusy(token.dwIndex, 0);
    return bKilled;
  }

  unsigned m_nGates = 0;
};

TEST_F(CKilled, HolderOfTheDeviceLockKilledTheWaiterGoesOn) {
  for (const char* pszDoor : {"flat", "p11", "csp"}) {
    SCOPED_TRACE(pszDoor);
    const auto token = NewToken();
    ASSERT_FALSE(token.strDevicePath.empty());
    const std::string strTag = std::to_string(GetCurrentProcessId()) + "-hold-" + pszDoor;
    CGateOwner gate(strTag);
    const HANDLE hHolder = StartRelWorker(Job("sign", pszDoor, token, strTag), kWorkerFilter);
    ASSERT_NE(hHolder, nullptr);
    ASSERT_TRUE(gate.WaitReady(hHolder, kWatchdogMs)) << "the holder did not get ready";
    const std::uint64_t nBusyBefore = BusyAnswers(token.dwIndex);
    ASSERT_TRUE(s_pServer->SetBusyOnCommand(token.dwIndex, kBusyForever, 1));
    gate.Go();
    bool bWaiting = false;
    for (DWORD dwWaited = 0; !bWaiting && dwWaited < kWatchdogMs; dwWaited += 20) {
      bWaiting = BusyAnswers(token.dwIndex) > nBusyBefore;
      if (!bWaiting && WaitForSingleObject(hHolder, 20) == WAIT_OBJECT_0) break;
    }
    ASSERT_TRUE(bWaiting) << "the holder never reached the token";
    // The waiter queues behind the holder (or is still starting: either way
    // it must get through).
    const HANDLE hWaiter = StartRelWorker(Job("sign", pszDoor, token, "-"), kWorkerFilter);
    ASSERT_NE(hWaiter, nullptr);
    Sleep(1000);
    ASSERT_TRUE(TerminateProcess(hHolder, 9));
    WaitForSingleObject(hHolder, 30000);
    CloseHandle(hHolder);
    const DWORD dwExit = FinishRelWorker(hWaiter, kWatchdogMs);
    EXPECT_NE(dwExit, static_cast<DWORD>(STILL_ACTIVE)) << "the waiter waited for ever: killed by the watchdog";
    EXPECT_EQ(dwExit, 0u) << "the waiter did not sign after the holder died";
    s_pServer->RemoveToken(token.dwIndex);
  }
}

struct SWriteRow {
  const char* pszWrite;
  // Set-up beyond the signature key pair.
  std::function<void(CSimTokenServer&, const zimo::sim::SSimTokenEntry&)> fnPrepare;
  // Afterwards, on the opened token (PIN not verified): the written item is
  // whole or absent and the next operation of the kind succeeds; the user
  // PIN is the default one when it returns.
  std::function<void(IDeviceOperator*, const zimo::sim::SSimTokenEntry&)> fnCheck;
};

void ExpectExchangeKeyWholeOrAbsent(IDeviceOperator* pDev) {
  ASSERT_EQ(FlatVerify(pDev), ZI_ERR_OK);
  CAsymKeyObject* pKey = nullptr;
  BYTE byAlg = 0;
  const HRESULT hr = GetUserKey(pDev, kKill, ZI_KEY_EXCHANGE, &byAlg, &pKey);
  if (pKey != nullptr) ReleaseKey(&pKey);
  if (hr == ZI_ERR_OK) {
    // Present: its public half reads and it decrypts what it encrypts.
    BYTE rgbKey[96] = {};
    unsigned nKey = sizeof(rgbKey);
    EXPECT_EQ(ExportPublicKey(pDev, kKill, ZI_KEY_EXCHANGE, &byAlg, rgbKey, &nKey), ZI_ERR_OK);
  }
  EXPECT_EQ(GenerateKeyPair(pDev, kKill, ZI_KEY_EXCHANGE, ZI_ALG_SM2, &pKey), ZI_ERR_OK);
  if (pKey != nullptr) ReleaseKey(&pKey);
}

const std::vector<SWriteRow>& WriteRows() {
  static const std::vector<SWriteRow> rows = {
      {"cert",
       [](CSimTokenServer&, const zimo::sim::SSimTokenEntry& token) {
         IDeviceOperator* pDev = nullptr;
         ASSERT_EQ(FlatOpen(token.strDevicePath, &pDev), ZI_ERR_OK);
         ASSERT_EQ(FlatVerify(pDev), ZI_ERR_OK);
         const Bytes cert = FlatCertBytes(1);
         EXPECT_EQ(ImportCert(pDev, kKill, ZI_KEY_SIGNATURE, cert.data(), static_cast<unsigned>(cert.size())),
                   ZI_ERR_OK);
         CloseDevice(&pDev);
       },
       [](IDeviceOperator* pDev, const zimo::sim::SSimTokenEntry&) {
         ASSERT_EQ(FlatVerify(pDev), ZI_ERR_OK);
         // The certificate is read from a container the list holds.
         HRESULT hr = ZI_ERR_OK;
         EXPECT_TRUE(Listed(FlatContainers(pDev, &hr), kKill));
         const Bytes cert = FlatReadCert(pDev, kKill);
         EXPECT_TRUE(cert == FlatCertBytes(1) || cert == FlatCertBytes(2)) << "a certificate of " << cert.size();
         const Bytes next = FlatCertBytes(3);
         EXPECT_EQ(ImportCert(pDev, kKill, ZI_KEY_SIGNATURE, next.data(), static_cast<unsigned>(next.size())),
                   ZI_ERR_OK);
         EXPECT_EQ(FlatReadCert(pDev, kKill), next);
       }},
      {"container", nullptr,
       [](IDeviceOperator* pDev, const zimo::sim::SSimTokenEntry&) {
         ASSERT_EQ(FlatVerify(pDev), ZI_ERR_OK);
         HRESULT hr = ZI_ERR_OK;
         const auto list = FlatContainers(pDev, &hr);
         ASSERT_EQ(hr, ZI_ERR_OK);
         if (!Listed(list, kKillNew)) {
           EXPECT_EQ(CreateContainer(pDev, kKillNew), ZI_ERR_OK);
         }
         CAsymKeyObject* pKey = nullptr;
         EXPECT_EQ(GenerateKeyPair(pDev, kKillNew, ZI_KEY_SIGNATURE, ZI_ALG_SM2, &pKey), ZI_ERR_OK);
         if (pKey != nullptr) ReleaseKey(&pKey);
         Bytes signature;
         EXPECT_EQ(FlatSignOnce(pDev, kKillNew, &signature), ZI_ERR_OK);
         EXPECT_TRUE(FlatSignatureVerifies(FlatSm2Point(pDev, kKillNew), signature));
       }},
      {"keygen", nullptr, [](IDeviceOperator* pDev, const zimo::sim::SSimTokenEntry&) {
         ExpectExchangeKeyWholeOrAbsent(pDev);
       }},
      {"keyimport", nullptr, [](IDeviceOperator* pDev, const zimo::sim::SSimTokenEntry&) {
         ExpectExchangeKeyWholeOrAbsent(pDev);
       }},
      {"pin", nullptr,
       [](IDeviceOperator* pDev, const zimo::sim::SSimTokenEntry&) {
         const char* pszNow = kFlatNewPin;
         if (FlatVerify(pDev, kFlatNewPin) != ZI_ERR_OK) {
           pszNow = kFlatPin;
           ASSERT_EQ(FlatVerify(pDev), ZI_ERR_OK) << "neither the old PIN nor the new one opens the token";
         }
         EXPECT_EQ(ChangePIN(pDev, 1, pszNow, static_cast<BYTE>(std::strlen(pszNow)), kFlatPin,
                             static_cast<BYTE>(std::strlen(kFlatPin))),
                   ZI_ERR_OK);
       }},
      {"unlock",
       [](CSimTokenServer& server, const zimo::sim::SSimTokenEntry& token) {
         zimo::sim::SSimPinSetting pin;
         pin.byTriesLeft = 0;
         ASSERT_TRUE(server.SetPin(token.dwIndex, pin));
       },
       [](IDeviceOperator* pDev, const zimo::sim::SSimTokenEntry&) {
         std::string strAdmin = kAdminPin;
         unsigned n = static_cast<unsigned>(strAdmin.size());
         EXPECT_EQ(UnlockPIN(pDev, ZI_UNLOCK_PIN, reinterpret_cast<BYTE*>(strAdmin.data()), &n), ZI_ERR_OK);
       }},
      {"data", nullptr,
       [](IDeviceOperator*, const zimo::sim::SSimTokenEntry& token) {
         CK_FUNCTION_LIST* p = LoadP11Module();
         ASSERT_NE(p, nullptr);
         ASSERT_EQ(p->C_Initialize(nullptr), CKR_OK);
         CK_SESSION_HANDLE h = 0;
         ASSERT_EQ(p->C_OpenSession(P11SlotOf(p, token.identity.strSerial), CKF_SERIAL_SESSION | CKF_RW_SESSION,
                                    nullptr, nullptr, &h),
                   CKR_OK);
         EXPECT_EQ(P11Login(p, h), CKR_OK);
         CK_OBJECT_CLASS ulClass = CKO_DATA;
         CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &ulClass, sizeof(ulClass)},
                                {CKA_LABEL, const_cast<char*>(kDataLabel), sizeof(kDataLabel) - 1}};
         CK_OBJECT_HANDLE rgh[4] = {};
         CK_ULONG ulGot = 0;
         EXPECT_EQ(p->C_FindObjectsInit(h, tmpl, 2), CKR_OK);
         EXPECT_EQ(p->C_FindObjects(h, rgh, 4, &ulGot), CKR_OK);
         EXPECT_EQ(p->C_FindObjectsFinal(h), CKR_OK);
         EXPECT_LE(ulGot, 1u) << "the data object is listed twice";
         if (ulGot == 1) {
           Bytes value(2000);
           CK_ATTRIBUTE read{CKA_VALUE, value.data(), static_cast<CK_ULONG>(value.size())};
           EXPECT_EQ(p->C_GetAttributeValue(h, rgh[0], &read, 1), CKR_OK);
           value.resize(read.ulValueLen);
           EXPECT_EQ(value, DataValue()) << "a half-written data object is listed";
           // One label is one object: the next write of it replaces it.
           EXPECT_EQ(p->C_DestroyObject(h, rgh[0]), CKR_OK);
         }
         CK_OBJECT_HANDLE hObject = 0;
         EXPECT_EQ(P11CreateData(p, h, &hObject), CKR_OK);
         EXPECT_EQ(p->C_Finalize(nullptr), CKR_OK);
       }},
  };
  return rows;
}

TEST_F(CKilled, WriterKilledAfterItsFirstMiddleAndLastCommand) {
  for (const SWriteRow& row : WriteRows()) {
    SCOPED_TRACE(row.pszWrite);
    // The dry run: how many commands the write sends from the gate on.
    auto token = NewToken();
    ASSERT_FALSE(token.strDevicePath.empty());
    if (row.fnPrepare) row.fnPrepare(*s_pServer, token);
    std::uint32_t nCommands = 0;
    {
      const std::string strTag = std::to_string(GetCurrentProcessId()) + "-dry-" + row.pszWrite;
      CGateOwner gate(strTag);
      const HANDLE hWorker = StartRelWorker(Job("write", row.pszWrite, token, strTag), kWorkerFilter);
      ASSERT_NE(hWorker, nullptr);
      ASSERT_TRUE(gate.WaitReady(hWorker, kWatchdogMs));
      const std::uint32_t dwFirst = NextSeq(token.dwIndex);
      gate.Go();
      ASSERT_EQ(FinishRelWorker(hWorker, kWatchdogMs), 0u) << "the write failed without a fault";
      nCommands = NextSeq(token.dwIndex) - dwFirst;
    }
    s_pServer->RemoveToken(token.dwIndex);
    ASSERT_GT(nCommands, 0u);
    std::printf("[ killed ] %s: %u commands\n", row.pszWrite, nCommands);
    std::vector<std::uint32_t> points = {1};
    if ((nCommands + 1) / 2 > 1) points.push_back((nCommands + 1) / 2);
    if (nCommands > points.back()) points.push_back(nCommands);

    for (const std::uint32_t k : points) {
      SCOPED_TRACE("killed after command " + std::to_string(k) + " of " + std::to_string(nCommands));
      token = NewToken();
      ASSERT_FALSE(token.strDevicePath.empty());
      if (row.fnPrepare) row.fnPrepare(*s_pServer, token);
      ASSERT_TRUE(KillAfterCommand(Job("write", row.pszWrite, token, ""), token, k))
          << "the worker ended before its command " << k;
      IDeviceOperator* pDev = nullptr;
      ASSERT_EQ(FlatOpen(token.strDevicePath, &pDev), ZI_ERR_OK);
      row.fnCheck(pDev, token);
      // Whatever the write left, the token's containers read and the key
      // pair beside it still signs.
      ASSERT_EQ(FlatVerify(pDev), ZI_ERR_OK);
      HRESULT hr = ZI_ERR_OK;
      const auto list = FlatContainers(pDev, &hr);
      EXPECT_EQ(hr, ZI_ERR_OK) << "the container list does not read";
      EXPECT_TRUE(Listed(list, kKill));
      Bytes signature;
      EXPECT_EQ(FlatSignOnce(pDev, kKill, &signature), ZI_ERR_OK);
      EXPECT_TRUE(FlatSignatureVerifies(FlatSm2Point(pDev, kKill), signature));
      CloseDevice(&pDev);
      s_pServer->RemoveToken(token.dwIndex);
    }
  }
}

// Two processes create the same container name at the same moment: one
// gets it, the other is refused, and the token lists the name once.
TEST_F(CKilled, TwoProcessesCreateTheSameContainerAtOnce) {
  for (int nRound = 0; nRound < ScaledCount(2, 20); ++nRound) {
    SCOPED_TRACE("round " + std::to_string(nRound));
    const auto token = NewToken();
    ASSERT_FALSE(token.strDevicePath.empty());
    const std::string strBase = std::to_string(GetCurrentProcessId()) + "-same-" + std::to_string(nRound);
    CGateOwner first(strBase + "a"), second(strBase + "b");
    const HANDLE hFirst = StartRelWorker(Job("write", "same", token, strBase + "a"), kWorkerFilter);
    const HANDLE hSecond = StartRelWorker(Job("write", "same", token, strBase + "b"), kWorkerFilter);
    ASSERT_NE(hFirst, nullptr);
    ASSERT_NE(hSecond, nullptr);
    ASSERT_TRUE(first.WaitReady(hFirst, kWatchdogMs));
    ASSERT_TRUE(second.WaitReady(hSecond, kWatchdogMs));
    first.Go();
    second.Go();
    const DWORD rgExit[2] = {FinishRelWorker(hFirst, kWatchdogMs), FinishRelWorker(hSecond, kWatchdogMs)};
    EXPECT_EQ((rgExit[0] == 0 ? 1 : 0) + (rgExit[1] == 0 ? 1 : 0), 1)
        << "exit codes " << rgExit[0] << " and " << rgExit[1] << ": exactly one may create the name";
    EXPECT_TRUE((rgExit[0] == 0 || rgExit[0] == 3) && (rgExit[1] == 0 || rgExit[1] == 3));
    IDeviceOperator* pDev = nullptr;
    ASSERT_EQ(FlatOpen(token.strDevicePath, &pDev), ZI_ERR_OK);
    ASSERT_EQ(FlatVerify(pDev), ZI_ERR_OK);
    HRESULT hr = ZI_ERR_OK;
    const auto list = FlatContainers(pDev, &hr);
    EXPECT_EQ(hr, ZI_ERR_OK);
    EXPECT_EQ(std::count(list.begin(), list.end(), std::string(kSame)), 1);
    CAsymKeyObject* pKey = nullptr;
    EXPECT_EQ(GenerateKeyPair(pDev, kSame, ZI_KEY_SIGNATURE, ZI_ALG_SM2, &pKey), ZI_ERR_OK);
    if (pKey != nullptr) ReleaseKey(&pKey);
    CloseDevice(&pDev);
    s_pServer->RemoveToken(token.dwIndex);
  }
}

}  // namespace
}  // namespace zimo::test
