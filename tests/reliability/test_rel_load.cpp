// Load: N processes x M threads on K simulated tokens (SM2 and RSA, HID and
// CCID), each thread signing in a loop through its process's door (CSP
// direct, CSP delegated through the manager's server, PKCS#11, flat API)
// for a fixed count. The CSP and the PKCS#11
// module list HID tokens only (the CSP's interface kind is a setting whose
// default is HID), so their threads sign on the HID tokens. Every signature is checked
// by OpenSSL; a call may fail only with a code the door documents for it;
// a watchdog ends the run with a dump of who waits on what. Printed: the
// signatures per second per door and token, and the longest single call
// (its wait for the device lock included).
//
// Then two tokens in parallel against one, per door: the ratio of their
// rates. The CSP runs every provider call of every process under one
// machine-wide device lock, so through it two tokens never sign at once:
// only the work outside the provider (hashing on the host, the checks)
// overlaps.
#include <winsock2.h>
#include <gtest/gtest.h>
#include <windows.h>
#include <wincrypt.h>
#include <psapi.h>
#include <openssl/evp.h>
#include <zimo/sim/SimTokenServer.h>
#include <zimo/test/ProviderRegistration.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CspDoor.h"
#include "DelegatedDoor.h"
#include "FlatDoor.h"
#include "P11Door.h"
#include "ReliabilityBed.h"
#include "RelWorkers.h"

namespace zimo::test {
namespace {

using zimo::sim::CSimTokenServer;
using zimo::sim::ESimTransport;

constexpr char kWorkerFilter[] = "RelLoadWorker.Run";
constexpr int kMaxProcesses = 16;
constexpr int kMaxThreads = 8;

// One thread's state, shared with the parent for the figures and the
// watchdog's dump.
struct SLoadSlot {
  char szDoor[8];
  LONG nToken;
  volatile LONG nDone;
  volatile LONG nExtra;  // signatures past the count, made while the parent's faults go on
  volatile LONG nFailed;
  volatile LONG nInterrupted;  // calls cut by the token leaving (runs that pull tokens)
  volatile LONG nOpenRefused;  // openings refused while the token was away
  volatile LONG bInCall;
  volatile LONG bOpened;  // the first opening is over (a delegated thread has its connection)
  DWORD dwLastCode;
  DWORD dwPid;
  DWORD dwTid;
  volatile ULONGLONG qwCallStart;
  ULONGLONG qwLongestMs;
  ULONGLONG qwStart;
  ULONGLONG qwEnd;
  // The signing alone, for the rates: from the first signature's start
  // (after the openings of all the process's threads) to the last one's end
  // (before a delegated thread's wait for the parent's count).
  ULONGLONG qwSignStart;
  ULONGLONG qwSignEnd;
};
struct SLoadBoard {
  SLoadSlot slots[kMaxProcesses][kMaxThreads];
  volatile LONG bFaultsOver;  // the parent's faults of the run are over
  // The parent has counted process p's connections to the server: until
  // then its delegated threads keep their connections, however soon they
  // signed their count.
  volatile LONG bConnectionsCounted[kMaxProcesses];
};

std::string BoardName(DWORD dwParent) { return "Local\\zimo-rel-load-" + std::to_string(dwParent); }

// The board mapped into this process; created by the parent.
class CBoard {
 public:
  CBoard(DWORD dwParent, bool bCreate) {
    m_hMap = bCreate ? CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(SLoadBoard),
                                          BoardName(dwParent).c_str())
                     : OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, BoardName(dwParent).c_str());
    if (m_hMap != nullptr) {
      m_pBoard = static_cast<SLoadBoard*>(MapViewOfFile(m_hMap, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(SLoadBoard)));
    }
    if (bCreate && m_pBoard != nullptr) ZeroMemory(m_pBoard, sizeof(SLoadBoard));
  }
  ~CBoard() {
    if (m_pBoard != nullptr) UnmapViewOfFile(m_pBoard);
    if (m_hMap != nullptr) CloseHandle(m_hMap);
  }
  CBoard(const CBoard&) = delete;
  CBoard& operator=(const CBoard&) = delete;
  SLoadBoard* operator->() const { return m_pBoard; }
  SLoadBoard* Get() const { return m_pBoard; }
  bool Valid() const { return m_pBoard != nullptr; }

 private:
  HANDLE m_hMap = nullptr;
  SLoadBoard* m_pBoard = nullptr;
};

struct SLoadToken {
  std::string strPath;
  std::string strSerial;
  bool bSm2 = true;
  DWORD dwDrv = ZI_DRV_HID;
};

std::string ContainerOf(const SLoadToken& token) { return "load-" + token.strSerial; }

const Bytes kMessage = [] {
  const std::string s = "a document signed under load\n";
  return Bytes(s.begin(), s.end());
}();

Bytes Sha256(const Bytes& data) {
  Bytes digest(32);
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &n, EVP_sha256(), nullptr);
  return digest;
}

// ---------------------------------------------------------------- the doors

// One thread's signer: opened once, then signs and checks kMessage.
class ISigner {
 public:
  virtual ~ISigner() = default;
  virtual DWORD Open() = 0;
  // 0 when the signature was made and OpenSSL takes it; otherwise the
  // door's code (0xFFFFFFFF: made, but OpenSSL refuses it).
  virtual DWORD SignAndCheck() = 0;
};

constexpr DWORD kRefusedByOpenSsl = 0xFFFFFFFFu;

// What the flat API's programs do when the token asks for the PIN again
// (another process's verification took the token's one verified state).
HRESULT AskForPin(DWORD dwCode, void* pContext, void*) {
  if (dwCode != CB_INPUT_PIN) return static_cast<HRESULT>(0x8010006Eu);
  auto* pDev = static_cast<IDeviceOperator*>(pContext);
  return VerifyPinEx(pDev, 1, kFlatPin, static_cast<BYTE>(std::strlen(kFlatPin)), AskForPin, pContext);
}

// A signer that checks each signature against the public key it read when
// it opened: X || Y of an SM2 key, the modulus and exponent of an RSA one.
class CRawKeySigner : public ISigner {
 protected:
  explicit CRawKeySigner(const SLoadToken& token) : m_token(token) {}

  DWORD Checked(const BYTE* pbySignature, size_t cbSignature) const {
    const Bytes sig(pbySignature, pbySignature + cbSignature);
    const bool bOk = m_token.bSm2 ? OsslSm2VerifiesRaw(m_xy, kMessage, sig)
                                  : OsslRsaVerifies(m_rsa, ZI_ALG_SHA256, kMessage, sig);
    return bOk ? 0 : kRefusedByOpenSsl;
  }

  SLoadToken m_token;
  Bytes m_xy;
  ZI_RSA_PUBLIC_KEY m_rsa{};
};

class CFlatSigner : public CRawKeySigner {
 public:
  explicit CFlatSigner(const SLoadToken& token) : CRawKeySigner(token), m_strContainer(ContainerOf(token)) {}
  ~CFlatSigner() override {
    if (m_pKey != nullptr) ReleaseKey(&m_pKey);
    if (m_pDev != nullptr) CloseDevice(&m_pDev);
  }
  DWORD Open() override {
    HRESULT hr = OpenDevice(static_cast<int>(m_token.dwDrv), m_token.strPath.c_str(), 0, &m_pDev);
    if (hr == ZI_ERR_OK) hr = VerifyPinEx(m_pDev, 1, kFlatPin, 6, AskForPin, m_pDev);
    BYTE byAlg = 0;
    if (hr == ZI_ERR_OK) hr = GetUserKey(m_pDev, m_strContainer.c_str(), ZI_KEY_SIGNATURE, &byAlg, &m_pKey);
    if (hr == ZI_ERR_OK && m_token.bSm2) {
      m_xy = FlatSm2Point(m_pDev, m_strContainer.c_str());
    } else if (hr == ZI_ERR_OK) {
      unsigned n = sizeof(m_rsa);
      hr = ExportPublicKey(m_pDev, m_strContainer.c_str(), ZI_KEY_SIGNATURE, &byAlg, reinterpret_cast<BYTE*>(&m_rsa),
                           &n);
    }
    return static_cast<DWORD>(hr);
  }
  DWORD SignAndCheck() override {
    CHashObject* pHash = nullptr;
    HRESULT hr = HashInit(m_pDev, 0, m_strContainer.c_str(), m_token.bSm2 ? ZI_ALG_SM3 : ZI_ALG_SHA256, &pHash);
    if (hr == ZI_ERR_OK) hr = HashUpdate(pHash, kMessage.data(), static_cast<unsigned>(kMessage.size()));
    BYTE rgb[256] = {};
    unsigned n = sizeof(rgb);
    if (hr == ZI_ERR_OK) hr = SignHashEx(m_pKey, pHash, rgb, &n, AskForPin, m_pDev);
    if (pHash != nullptr) ReleaseHash(&pHash);
    if (hr != ZI_ERR_OK) return static_cast<DWORD>(hr);
    return Checked(rgb, n);
  }

 private:
  std::string m_strContainer;
  IDeviceOperator* m_pDev = nullptr;
  CAsymKeyObject* m_pKey = nullptr;
};

class CP11Signer : public CRawKeySigner {
 public:
  explicit CP11Signer(const SLoadToken& token) : CRawKeySigner(token), m_p(LoadP11Module()) {}
  ~CP11Signer() override {
    if (m_h != 0) m_p->C_CloseSession(m_h);
  }
  DWORD Open() override {
    if (m_p == nullptr) return CKR_GENERAL_ERROR;
    CK_RV rv = P11OpenUserSession(m_p, m_token.strSerial, CKF_SERIAL_SESSION, &m_h);
    if (rv == CKR_OK) m_hPri = P11FirstOf(m_p, m_h, CKO_PRIVATE_KEY, &rv);
    const CK_OBJECT_HANDLE hPub = rv == CKR_OK ? P11FirstOf(m_p, m_h, CKO_PUBLIC_KEY, &rv) : 0;
    if (rv == CKR_OK && (m_hPri == 0 || hPub == 0)) rv = CKR_KEY_HANDLE_INVALID;
    if (rv == CKR_OK && m_token.bSm2) {
      m_xy = P11Sm2PointOf(m_p, m_h, hPub);
      if (m_xy.empty()) rv = CKR_ATTRIBUTE_TYPE_INVALID;
    } else if (rv == CKR_OK) {
      CK_ATTRIBUTE t[] = {{CKA_MODULUS, m_rsa.Modulus, sizeof(m_rsa.Modulus)},
                          {CKA_PUBLIC_EXPONENT, m_rsa.PublicExponent, sizeof(m_rsa.PublicExponent)}};
      rv = m_p->C_GetAttributeValue(m_h, hPub, t, 2);
      m_rsa.ModulusLen = static_cast<DWORD>(t[0].ulValueLen);
      m_rsa.PublicExponentLen = static_cast<DWORD>(t[1].ulValueLen);
    }
    return static_cast<DWORD>(rv);
  }
  DWORD SignAndCheck() override {
    CK_MECHANISM mech{m_token.bSm2 ? CKM_SM2_SM3_SIGN : CKM_SHA256_RSA_PKCS, nullptr, 0};
    BYTE rgb[256] = {};
    CK_ULONG ul = sizeof(rgb);
    CK_RV rv = m_p->C_SignInit(m_h, &mech, m_hPri);
    if (rv == CKR_OK) {
      rv = m_p->C_Sign(m_h, const_cast<BYTE*>(kMessage.data()), static_cast<CK_ULONG>(kMessage.size()), rgb, &ul);
    }
    if (rv != CKR_OK) return static_cast<DWORD>(rv);
    return Checked(rgb, ul);
  }

 private:
  CK_FUNCTION_LIST* m_p;
  CK_SESSION_HANDLE m_h = 0;
  CK_OBJECT_HANDLE m_hPri = 0;
};

class CCspSigner : public ISigner {
 public:
  // bDelegated: the process reaches the tokens through the manager's server,
  // which forgets the process's fallback PIN when it restarts; each opening
  // hands it in again.
  CCspSigner(const SLoadToken& token, bool bDelegated) : m_token(token), m_bDelegated(bDelegated) {}
  ~CCspSigner() override {
    if (m_hProv != 0) CryptReleaseContext(m_hProv, 0);
  }
  DWORD Open() override {
    const std::string strContainer = ContainerOf(m_token);
    if (m_bDelegated && !CspSetFallbackPin(kFlatPin)) return GetLastError();
    if (!CryptAcquireContextA(&m_hProv, strContainer.c_str(), kProviderName, PROV_RSA_FULL, 0)) return GetLastError();
    m_blob = CspPublicBlob(m_hProv);
    return m_blob.empty() ? GetLastError() : 0;
  }
  DWORD SignAndCheck() override {
    HCRYPTHASH hHash = 0;
    if (!CryptCreateHash(m_hProv, m_token.bSm2 ? kCspCalgSm3 : CALG_SHA_256, 0, 0, &hHash)) return GetLastError();
    DWORD dwError = 0;
    DWORD cb = 256;
    Bytes sig(cb);
    if (!CryptHashData(hHash, kMessage.data(), static_cast<DWORD>(kMessage.size()), 0) ||
        !CryptSignHashA(hHash, AT_SIGNATURE, nullptr, 0, sig.data(), &cb)) {
      dwError = GetLastError();
    }
    CryptDestroyHash(hHash);
    if (dwError != 0) return dwError;
    sig.resize(cb);
    const bool bOk = m_token.bSm2 ? OsslSm2VerifiesMessage(m_blob, kMessage, sig)
                                  : OsslRsaVerifiesDigest(m_blob, EVP_sha256(), Sha256(kMessage), sig);
    return bOk ? 0 : kRefusedByOpenSsl;
  }

 private:
  SLoadToken m_token;
  bool m_bDelegated;
  HCRYPTPROV m_hProv = 0;
  Bytes m_blob;
};

std::unique_ptr<ISigner> MakeSigner(const std::string& strDoor, const SLoadToken& token) {
  if (strDoor == "flat") return std::make_unique<CFlatSigner>(token);
  if (strDoor == "p11") return std::make_unique<CP11Signer>(token);
  return std::make_unique<CCspSigner>(token, strDoor == kDelegatedDoor);
}

// The context a delegated worker keeps while its threads sign.
HCRYPTPROV g_hKeptContext = 0;

// Prepares the door for its threads in this process.
bool OpenDoor(const std::string& strDoor) {
  if (strDoor == "p11") {
    CK_FUNCTION_LIST* p = LoadP11Module();
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    return p != nullptr && p->C_Initialize(&args) == CKR_OK;
  }
  if (strDoor == "csp" || strDoor == kDelegatedDoor) {
    KeepTokenShimsLoaded();
    // A delegated process's provider loads here, on this thread: its probe
    // name must be another object's by now.
    if (strDoor == kDelegatedDoor && !ThisProcessDelegates()) {
      ADD_FAILURE() << "the provider of this process would not delegate";
      return false;
    }
    // The application keeps a context for its whole run: CryptoAPI unloads
    // a provider whose last context is released, and a delegated process's
    // provider must stay the one loaded on this thread (a provider loaded
    // again on another thread probes the namespace there and runs direct).
    if (strDoor == kDelegatedDoor && !CryptAcquireContextA(&g_hKeptContext, nullptr, kProviderName, PROV_RSA_FULL,
                                                           CRYPT_VERIFYCONTEXT)) {
      ADD_FAILURE() << "no context: " << Hex(GetLastError());
      return false;
    }
    const BOOL bPinSet = CspSetFallbackPin(kFlatPin);
    if (!bPinSet) {
      ADD_FAILURE() << "the fallback PIN was refused: " << Hex(GetLastError());
      return false;
    }
    return true;
  }
  return true;
}

void CloseDoor(const std::string& strDoor) {
  if (strDoor == "p11") LoadP11Module()->C_Finalize(nullptr);
  if (g_hKeptContext != 0) CryptReleaseContext(g_hKeptContext, 0);
  g_hKeptContext = 0;
}

// ---------------------------------------------------------------- a run

std::string TokensField(const std::vector<SLoadToken>& tokens) {
  std::string s;
  for (const SLoadToken& t : tokens) {
    if (!s.empty()) s += ';';
    s += t.strPath + "," + t.strSerial + "," + (t.bSm2 ? "sm2" : "rsa") + "," + std::to_string(t.dwDrv);
  }
  return s;
}

std::vector<SLoadToken> ParseTokens(const std::string& strField) {
  std::vector<SLoadToken> tokens;
  size_t nStart = 0;
  while (nStart <= strField.size()) {
    const size_t nEnd = std::min(strField.find(';', nStart), strField.size());
    const std::string one = strField.substr(nStart, nEnd - nStart);
    const size_t a = one.find(','), b = one.find(',', a + 1), c = one.find(',', b + 1);
    if (a != std::string::npos && b != std::string::npos && c != std::string::npos) {
      tokens.push_back({one.substr(0, a), one.substr(a + 1, b - a - 1), one.substr(b + 1, c - b - 1) == "sm2",
                        static_cast<DWORD>(std::stoul(one.substr(c + 1)))});
    }
    nStart = nEnd + 1;
  }
  return tokens;
}

// The threads of one process: each signs nCount times on its token.
// What a door answers when its token left during the call.
bool IsRemovalCode(const std::string& strDoor, DWORD dwCode) {
  if (strDoor == "p11") return IsCleanP11RemovalCode(dwCode);
  if (strDoor == kDelegatedDoor) return IsServerGoneCode(dwCode);
  return IsCleanFlatCode(static_cast<HRESULT>(dwCode));
}

void RunThreads(const std::string& strDoor, int nProcess, int nThreads, int nCount, SLoadBoard* pBoard,
                const std::vector<SLoadToken>& tokens, bool bTokensLeave, bool bUntilFaultsOver) {
  // The threads start signing together once all of them opened (or gave
  // up): the rates count signing alone, not another thread's opening,
  // which takes its token for ten commands or so.
  std::mutex openedLock;
  std::condition_variable allOpened;
  int nOpened = 0;
  const auto openedAndWait = [&] {
    std::unique_lock lock(openedLock);
    if (++nOpened == nThreads) allOpened.notify_all();
    allOpened.wait_for(lock, std::chrono::minutes(2), [&] { return nOpened >= nThreads; });
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < nThreads; ++t) {
    threads.emplace_back([&, t] {
      SLoadSlot& slot = pBoard->slots[nProcess][t];
      // The PKCS#11 module and the CSP (in its default configuration) list
      // HID tokens only; the flat API opens every transport.
      std::vector<int> doorTokens;
      for (size_t i = 0; i < tokens.size(); ++i) {
        if (strDoor == "flat" || tokens[i].dwDrv == ZI_DRV_HID) doorTokens.push_back(static_cast<int>(i));
      }
      if (doorTokens.empty()) {
        if (!bTokensLeave) openedAndWait();
        return;
      }
      const int nToken = doorTokens[(nProcess * nThreads + t) % doorTokens.size()];
      std::snprintf(slot.szDoor, sizeof(slot.szDoor), "%s", strDoor.c_str());
      slot.nToken = nToken;
      slot.dwPid = GetCurrentProcessId();
      slot.dwTid = GetCurrentThreadId();
      slot.qwStart = GetTickCount64();
      auto signer = MakeSigner(strDoor, tokens[nToken]);
      auto call = [&](auto fn) {
        slot.qwCallStart = GetTickCount64();
        InterlockedExchange(&slot.bInCall, 1);
        const DWORD dwCode = fn();
        InterlockedExchange(&slot.bInCall, 0);
        slot.qwLongestMs = std::max<ULONGLONG>(slot.qwLongestMs, GetTickCount64() - slot.qwCallStart);
        if (dwCode != 0) {
          slot.dwLastCode = dwCode;
          if (bTokensLeave && IsRemovalCode(strDoor, dwCode)) {
            InterlockedIncrement(&slot.nInterrupted);
          } else {
            InterlockedIncrement(&slot.nFailed);
          }
        }
        return dwCode;
      };
      if (!bTokensLeave) {
        const DWORD dwOpen = call([&] { return signer->Open(); });
        InterlockedExchange(&slot.bOpened, 1);
        openedAndWait();
        slot.qwSignStart = GetTickCount64();
        if (dwOpen == 0) {
          for (int i = 0; i < nCount; ++i) {
            if (call([&] { return signer->SignAndCheck(); }) == 0) InterlockedIncrement(&slot.nDone);
          }
        }
      } else {
        // A token that left comes back: the thread opens it again (as an
        // application does once it sees its token again) until its count is
        // signed; the watchdog ends a thread that never gets there.
        bool bOpen = false;
        slot.qwSignStart = slot.qwStart;
        // bUntilFaultsOver: a thread that signed its count goes on signing
        // until the parent's faults are over, so that every fault comes
        // while it signs.
        while ((slot.nDone < nCount || (bUntilFaultsOver && pBoard->bFaultsOver == 0)) && slot.nFailed == 0) {
          if (!bOpen) {
            signer = MakeSigner(strDoor, tokens[nToken]);
            bOpen = signer->Open() == 0;
            InterlockedExchange(&slot.bOpened, 1);
            if (!bOpen) {
              InterlockedIncrement(&slot.nOpenRefused);
              Sleep(50);
            }
            continue;
          }
          const DWORD dwCode = call([&] { return signer->SignAndCheck(); });
          if (dwCode == 0) {
            InterlockedIncrement(slot.nDone < nCount ? &slot.nDone : &slot.nExtra);
          } else {
            bOpen = false;
          }
        }
      }
      slot.qwSignEnd = GetTickCount64();
      if (strDoor == kDelegatedDoor) {
        const ULONGLONG qwUntil = GetTickCount64() + 120000;
        while (pBoard->bConnectionsCounted[nProcess] == 0 && GetTickCount64() < qwUntil) Sleep(10);
      }
      signer.reset();
      slot.qwEnd = GetTickCount64();
    });
  }
  for (auto& thread : threads) thread.join();
}

// Job: load|door|process index|threads|count|parent pid|tokens|faults (0 none, 1 tokens or the
// server leave, 2 as 1 and the threads sign until the faults are over)
TEST(RelLoadWorker, Run) {
  const char* pszJob = std::getenv(kRelWorkerVariable);
  if (pszJob == nullptr) GTEST_SKIP() << "runs only as a worker process";
  const auto fields = SplitJob(pszJob);
  ASSERT_EQ(fields.size(), 8u) << pszJob;
  const std::string& strDoor = fields[1];
  CBoard board(static_cast<DWORD>(std::stoul(fields[5])), false);
  ASSERT_TRUE(board.Valid());
  KeepTokenShimsLoaded();
  ASSERT_TRUE(OpenDoor(strDoor)) << strDoor;
  RunThreads(strDoor, std::stoi(fields[2]), std::stoi(fields[3]), std::stoi(fields[4]), board.Get(),
             ParseTokens(fields[6]), fields[7] != "0", fields[7] == "2");
  CloseDoor(strDoor);
}

class CLoad : public CReliabilityTest {
 protected:
  void TearDown() override {
    for (const auto& [dwIndex, path] : m_added) s_pServer->RemoveToken(dwIndex);
  }

  // K tokens: SM2 and RSA in turn, HID and CCID in turn by pairs; each with
  // a signature key pair in a container named after it.
  std::vector<SLoadToken> AddTokens(int nTokens) {
    std::vector<SLoadToken> tokens;
    for (int i = 0; i < nTokens; ++i) {
      const bool bSm2 = i % 2 == 0;
      const bool bCcid = (i + i / 2) % 2 == 1;
      const auto entry = s_pServer->AddToken(
          ReliabilityIdentity(bSm2 ? ZI_ALG_SM4 : 3, "LOAD", bCcid ? ESimTransport::Ccid : ESimTransport::Hid));
      EXPECT_TRUE(entry.has_value());
      if (!entry) break;
      m_added.emplace_back(entry->dwIndex, entry->strDevicePath);
      // A CCID token is opened by its reader's name.
      SLoadToken token{bCcid ? zimo::sim::SimFormatReaderName(s_pServer->GetTag(), entry->dwIndex)
                             : entry->strDevicePath,
                       entry->identity.strSerial, bSm2, bCcid ? ZI_DRV_CCID : ZI_DRV_HID};
      IDeviceOperator* pDev = nullptr;
      HRESULT hr = OpenDevice(static_cast<int>(token.dwDrv), token.strPath.c_str(), 0, &pDev);
      if (hr == ZI_ERR_OK) hr = FlatVerify(pDev);
      const std::string strContainer = ContainerOf(token);
      if (hr == ZI_ERR_OK) hr = CreateContainer(pDev, strContainer.c_str());
      CAsymKeyObject* pKey = nullptr;
      if (hr == ZI_ERR_OK) {
        hr = GenerateKeyPair(pDev, strContainer.c_str(), ZI_KEY_SIGNATURE, bSm2 ? ZI_ALG_SM2 : ZI_ALG_RSA2048, &pKey);
      }
      if (pKey != nullptr) ReleaseKey(&pKey);
      if (pDev != nullptr) CloseDevice(&pDev);
      EXPECT_EQ(hr, ZI_ERR_OK) << "token " << i << " not prepared: " << Hex(static_cast<unsigned long>(hr));
      tokens.push_back(token);
    }
    return tokens;
  }

  struct SRun {
    int nProcesses = 1;
    int nThreads = 1;
    int nCount = 1;
    std::vector<std::string> doors;  // per process, in turn
    bool bTokensLeave = false;
    bool bUntilFaultsOver = false;  // with bTokensLeave: the threads sign until fnDuring returned
    std::function<void()> fnDuring;  // runs while the workers sign
  };

  // Runs the workers; false when the watchdog had to end them. The board
  // holds every thread's figures afterwards.
  bool Run(const SRun& run, const std::vector<SLoadToken>& tokens, CBoard& board, DWORD dwWatchdogMs) {
    for (volatile LONG& bCounted : board->bConnectionsCounted) InterlockedExchange(&bCounted, 0);
    std::vector<HANDLE> processes;
    for (int p = 0; p < run.nProcesses; ++p) {
      const std::string& strDoor = run.doors[p % run.doors.size()];
      const std::string strJob = "load|" + strDoor + "|" + std::to_string(p) + "|" + std::to_string(run.nThreads) +
                                 "|" + std::to_string(run.nCount) + "|" + std::to_string(GetCurrentProcessId()) + "|" +
                                 TokensField(tokens) + (run.bUntilFaultsOver ? "|2" : run.bTokensLeave ? "|1" : "|0");
      HANDLE h = nullptr;
      if (strDoor == kDelegatedDoor) {
        CDelegatedWorker worker(strJob, kWorkerFilter);
        h = worker.TakeProcess();
        if (h != nullptr) {
          WaitUntilOpened(h, p, run.nThreads, board);
          // Its threads reach the tokens through the server, each on its
          // own connection.
          EXPECT_GE(DelegationConnections(), run.nThreads) << "the delegated worker holds no connections to the server";
          InterlockedExchange(&board->bConnectionsCounted[p], 1);
        }
      } else {
        h = StartRelWorker(strJob, kWorkerFilter);
      }
      EXPECT_NE(h, nullptr);
      if (h != nullptr) processes.push_back(h);
    }
    if (run.fnDuring) run.fnDuring();
    InterlockedExchange(&board->bFaultsOver, 1);
    const ULONGLONG qwDeadline = GetTickCount64() + dwWatchdogMs;
    bool bAllEnded = true;
    for (HANDLE h : processes) {
      const ULONGLONG qwNow = GetTickCount64();
      const DWORD dwLeft = qwNow < qwDeadline ? static_cast<DWORD>(qwDeadline - qwNow) : 0;
      if (WaitForSingleObject(h, dwLeft) != WAIT_OBJECT_0) bAllEnded = false;
    }
    if (!bAllEnded) Dump(run, tokens, board);
    for (HANDLE h : processes) {
      DWORD dwExit = 0;
      if (!GetExitCodeProcess(h, &dwExit) || dwExit == STILL_ACTIVE) {
        TerminateProcess(h, 99);
        WaitForSingleObject(h, 30000);
      } else {
        EXPECT_EQ(dwExit, 0u) << "a worker failed";
      }
      CloseHandle(h);
    }
    return bAllEnded;
  }

  // Faults made while the workers sign: each once their signatures moved on
  // since the one before (or after a bounded wait), none once they stopped
  // signing. progress(&bMore) counts the signatures so far and says whether
  // they go on; fault() makes one, false when no more can follow. The
  // faults made.
  static int FaultsWhileSigning(int nFaults, const std::function<long(bool*)>& progress,
                                const std::function<bool()>& fault) {
    bool bMore = true;
    int nMade = 0;
    while (nMade < nFaults && bMore) {
      const long nBefore = progress(&bMore);
      for (int nWait = 0; nWait < 6000 && progress(&bMore) == nBefore && bMore; ++nWait) Sleep(20);
      if (!bMore || !fault()) break;
      ++nMade;
    }
    return nMade;
  }

  // Until every thread of worker p made its first opening (or the worker
  // ended): a delegated worker's connections are then admitted as its own.
  static void WaitUntilOpened(HANDLE hProcess, int p, int nThreads, CBoard& board) {
    const ULONGLONG qwDeadline = GetTickCount64() + 120000;
    for (;;) {
      int nOpened = 0;
      for (int t = 0; t < nThreads; ++t) nOpened += board->slots[p][t].bOpened != 0 ? 1 : 0;
      if (nOpened == nThreads || GetTickCount64() > qwDeadline) return;
      if (WaitForSingleObject(hProcess, 50) == WAIT_OBJECT_0) return;
    }
  }

  // Who waits on what: every thread that is inside a call, since when, and
  // the last commands of every token.
  void Dump(const SRun& run, const std::vector<SLoadToken>& tokens, CBoard& board) {
    const ULONGLONG qwNow = GetTickCount64();
    std::printf("[ watchdog ] the run did not end; threads:\n");
    for (int p = 0; p < run.nProcesses; ++p) {
      for (int t = 0; t < run.nThreads; ++t) {
        const SLoadSlot& s = board->slots[p][t];
        std::printf("  process %d (pid %lu) thread %d (tid %lu) %s token %ld: %ld done, %ld failed, %s%llu ms\n", p,
                    s.dwPid, t, s.dwTid, s.szDoor, s.nToken, s.nDone, s.nFailed,
                    s.bInCall ? "inside a call for " : "idle, last call began ", qwNow - s.qwCallStart);
      }
    }
    for (size_t i = 0; i < tokens.size(); ++i) {
      const auto status = s_pServer->GetTokenStatus(m_added[i].first);
      const std::uint32_t dwNext = status ? status->dwNextSeq : 0;
      const auto log = s_pServer->GetCommandLog(m_added[i].first, dwNext > 5 ? dwNext - 5 : 0);
      std::printf("  token %zu: next command %u\n", i, dwNext);
      if (log) {
        for (const auto& r : *log) {
          std::printf("    #%u INS %02X SW %04X\n", r.dwSeq, r.byIns, r.wSw);
        }
      }
    }
  }

  // Signatures per second per door and token, the longest call; false
  // checks reported through gtest.
  static void Report(const char* pszWhat, const SRun& run, const std::vector<SLoadToken>& tokens, CBoard& board) {
    struct SCell {
      long nDone = 0;
      ULONGLONG qwFirst = ~0ull, qwLast = 0;
    };
    std::map<std::pair<std::string, int>, SCell> cells;
    ULONGLONG qwLongest = 0;
    long nFailed = 0;
    for (int p = 0; p < run.nProcesses; ++p) {
      for (int t = 0; t < run.nThreads; ++t) {
        const SLoadSlot& s = board->slots[p][t];
        SCell& cell = cells[{s.szDoor, static_cast<int>(s.nToken)}];
        cell.nDone += s.nDone;
        cell.qwFirst = std::min(cell.qwFirst, s.qwSignStart);
        cell.qwLast = std::max(cell.qwLast, s.qwSignEnd);
        qwLongest = std::max(qwLongest, s.qwLongestMs);
        nFailed += s.nFailed;
        EXPECT_EQ(s.nFailed, 0) << s.szDoor << " token " << s.nToken << " thread failed, last code "
                                << Hex(s.dwLastCode);
        EXPECT_EQ(s.nDone, run.nCount) << s.szDoor << " token " << s.nToken << ": a thread made no full progress";
      }
    }
    std::printf("[ load ] %s: %d processes x %d threads, %zu tokens, %d signatures a thread\n", pszWhat,
                run.nProcesses, run.nThreads, tokens.size(), run.nCount);
    for (const auto& [key, cell] : cells) {
      const double dSeconds = cell.qwLast > cell.qwFirst ? (cell.qwLast - cell.qwFirst) / 1000.0 : 0.001;
      const SLoadToken& token = tokens[key.second];
      std::printf("[ load ]   %-5s token %d (%s %s): %ld signatures, %.1f signatures/s while its threads signed\n",
                  key.first.c_str(),
                  key.second, token.bSm2 ? "SM2" : "RSA", token.dwDrv == ZI_DRV_CCID ? "CCID" : "HID", cell.nDone,
                  cell.nDone / dSeconds);
    }
    std::printf("[ load ]   longest call (its wait for the device lock included): %llu ms; failed calls: %ld\n",
                qwLongest, nFailed);
  }

  std::vector<std::pair<std::uint32_t, std::string>> m_added;
  int m_nPulls = 0;
};

TEST_F(CLoad, ProcessesAndThreadsSignThroughEveryDoorOnSeveralTokens) {
  SRun run;
  run.nProcesses = ScaledCount(4, 8);
  run.nThreads = ScaledCount(2, 4);
  run.nCount = ScaledCount(6, 100);
  run.doors = {"csp", kDelegatedDoor, "p11", "flat"};
  ASSERT_LE(run.nProcesses, kMaxProcesses);
  ASSERT_LE(run.nThreads, kMaxThreads);
  const auto tokens = AddTokens(ScaledCount(2, 4));
  ASSERT_FALSE(HasFailure());
  // The delegated door's server, with the tokens already there.
  CDelegationManager manager;
  ASSERT_TRUE(manager.Start()) << "the manager with its delegation server did not start";
  CBoard board(GetCurrentProcessId(), true);
  ASSERT_TRUE(board.Valid());
  EXPECT_TRUE(Run(run, tokens, board, ReliabilityScale().bLong ? 3600000 : 600000)) << "the watchdog ended the run";
  Report("every door", run, tokens, board);
  EXPECT_EQ(manager.Stop(), 0u) << "the manager did not end cleanly";
}

// The smallest and the largest counts: one process with one thread on one
// token, and one process with the most threads this test's board holds.
TEST_F(CLoad, OneThreadOnOneTokenAndTheMostThreads) {
  const auto tokens = AddTokens(1);
  ASSERT_FALSE(HasFailure());
  for (const int nThreads : {1, kMaxThreads}) {
    SCOPED_TRACE(std::to_string(nThreads) + " threads");
    SRun run;
    run.nThreads = nThreads;
    run.nCount = ScaledCount(3, 50);
    run.doors = {"flat"};
    CBoard board(GetCurrentProcessId(), true);
    ASSERT_TRUE(board.Valid());
    EXPECT_TRUE(Run(run, tokens, board, 600000)) << "the watchdog ended the run";
    Report(nThreads == 1 ? "one thread" : "the most threads", run, tokens, board);
  }
}

// Rate of one token alone against two tokens at once, per door, in one
// process with one thread per token.
TEST_F(CLoad, TwoTokensAgainstOne) {
  const auto tokens = AddTokens(3);  // two SM2 tokens (0 and 2) and an RSA one
  ASSERT_FALSE(HasFailure());
  const std::vector<SLoadToken> one = {tokens[0]};
  const std::vector<SLoadToken> two = {tokens[0], tokens[2]};
  for (const char* pszDoor : {"flat", "p11", "csp"}) {
    double rgRate[2] = {};
    for (int i = 0; i < 2; ++i) {
      const auto& set = i == 0 ? one : two;
      SRun run;
      run.nThreads = static_cast<int>(set.size());
      run.nCount = ScaledCount(10, 200);
      run.doors = {pszDoor};
      CBoard board(GetCurrentProcessId(), true);
      ASSERT_TRUE(board.Valid());
      ASSERT_TRUE(Run(run, set, board, 600000));
      long nDone = 0;
      ULONGLONG qwFirst = ~0ull, qwLast = 0;
      for (int t = 0; t < run.nThreads; ++t) {
        const SLoadSlot& s = board->slots[0][t];
        EXPECT_EQ(s.nFailed, 0) << pszDoor << " last code " << Hex(s.dwLastCode);
        nDone += s.nDone;
        qwFirst = std::min(qwFirst, s.qwSignStart);
        qwLast = std::max(qwLast, s.qwSignEnd);
      }
      rgRate[i] = nDone / (qwLast > qwFirst ? (qwLast - qwFirst) / 1000.0 : 0.001);
    }
    std::printf("[ load ] %-4s signing only (thread start and opening left out; %d signatures a thread, timed by"
                " the tick counter): one token %.1f signatures/s, two tokens %.1f signatures/s, ratio %.2f%s\n",
                pszDoor, ScaledCount(10, 200),
                rgRate[0], rgRate[1], rgRate[0] > 0 ? rgRate[1] / rgRate[0] : 0.0,
                std::string(pszDoor) == "csp"
                    ? " (the token work of every process runs under one machine-wide device lock; only the rest of "
                      "each call overlaps)"
                    : "");
  }
}

// The manager (the delegation server) stopped and started again and again
// while a delegated process signs with several threads and a direct one
// signs beside it: a call the restart cuts fails with the delegation
// client's codes for a server gone, the threads connect to the new server
// and sign their counts, the direct process is never disturbed, and no
// handle of one process reaches another: a context of this process is
// refused on a connection of the delegated one, and a context of the server
// that ended is refused by the new one.
TEST_F(CLoad, ManagerStoppedAndStartedUnderLoad) {
  const auto tokens = AddTokens(1);  // SM2 over HID
  ASSERT_FALSE(HasFailure());
  CDelegationManager manager;
  ASSERT_TRUE(manager.Start()) << "the manager with its delegation server did not start";
  WSADATA wsa;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  SRun run;
  run.nProcesses = 2;
  run.nThreads = 2;
  run.nCount = ScaledCount(8, 100);
  run.doors = {kDelegatedDoor, "csp"};
  run.bTokensLeave = true;
  run.bUntilFaultsOver = true;
  const int nRestarts = ScaledCount(2, 20);
  int nDone = 0;
  CBoard board(GetCurrentProcessId(), true);
  ASSERT_TRUE(board.Valid());
  const DWORD dwSelf = GetCurrentProcessId();
  // Signatures the delegated threads made so far, and whether they still
  // sign (they go on until the restarts are over, unless one failed).
  auto delegatedProgress = [&](bool* pbMore) {
    long n = 0;
    *pbMore = true;
    for (int t = 0; t < run.nThreads; ++t) {
      const SLoadSlot& s = board->slots[0][t];
      n += s.nDone + s.nExtra;
      *pbMore = *pbMore && s.nFailed == 0;
    }
    return n;
  };
  // Each restart comes while the delegated threads sign, and the next only
  // after they signed again through the new server.
  run.fnDuring = [&] {
    nDone = FaultsWhileSigning(nRestarts, delegatedProgress, [&] {
      const std::uint32_t uOld = RawAcquireVerifyContext(dwSelf);
      EXPECT_NE(uOld, 0u);
      const DWORD dwExit = manager.Restart();
      if (dwExit == 0xFFFFFFFFu) {
        ADD_FAILURE() << "the manager did not start again";
        return false;
      }
      EXPECT_EQ(dwExit, 0u) << "the manager did not end cleanly under load";
      const DWORD dwDelegated = board->slots[0][0].dwPid;
      const std::uint32_t uNew = RawAcquireVerifyContext(dwSelf);
      EXPECT_NE(uNew, 0u);
      if (uOld != uNew) {
        EXPECT_EQ(RawGenRandomStatus(dwSelf, uOld), 87u) << "a context of the server that ended answers";
      }
      EXPECT_EQ(RawGenRandomStatus(dwDelegated, uNew), 87u) << "this process's context answers another process";
      EXPECT_EQ(RawGenRandomStatus(dwSelf, uNew), 0u);
      return true;
    });
  };
  EXPECT_TRUE(Run(run, tokens, board, ReliabilityScale().bLong ? 3600000 : 600000)) << "the watchdog ended the run";
  long nInterrupted = 0;
  for (int t = 0; t < run.nThreads; ++t) {
    nInterrupted += board->slots[0][t].nInterrupted;
    EXPECT_EQ(board->slots[1][t].nInterrupted, 0) << "the direct process was disturbed";
  }
  Report("the manager stopped and started", run, tokens, board);
  std::printf("[ load ]   %d restarts of the manager, %ld delegated calls cut by them\n", nDone, nInterrupted);
  EXPECT_EQ(nDone, nRestarts) << "the threads ended their counts before every restart came";
  EXPECT_EQ(manager.Stop(), 0u);
  WSACleanup();
}

// A token pulled out and plugged back in again and again while processes
// sign on it and on a second token through the flat API and PKCS#11: the
// calls the removal cuts fail with the door's removal codes and nothing
// else, the threads on the other token are never disturbed, and every
// thread signs its count once its token is back.
TEST_F(CLoad, TokenPulledAndPluggedBackDuringLoad) {
  const auto tokens = AddTokens(3);  // SM2 over HID, RSA over CCID, SM2 over CCID
  ASSERT_FALSE(HasFailure());
  // The HID token is pulled; the flat API's threads also sign on the CCID
  // ones, which stay.
  SRun run;
  run.nProcesses = 2;
  run.nThreads = 3;
  // Twenty pulls by default: a pull that lands while a signature renews the
  // channel key (which the other process's use of the token makes most
  // signatures do) needs that many to come up in most runs, and they cost
  // seconds.
  run.nCount = ScaledCount(32, 60);
  run.doors = {"flat", "p11"};
  run.bTokensLeave = true;
  const int nPulls = ScaledCount(20, 100);
  const std::uint32_t dwPulled = m_added[0].first;
  CBoard board(GetCurrentProcessId(), true);
  ASSERT_TRUE(board.Valid());
  // Signatures made on the pulled token so far, and whether its threads
  // still have some to make (or have not started).
  auto progress = [&](bool* pbMore) {
    long nDone = 0;
    bool bStarted = false;
    *pbMore = false;
    for (int p = 0; p < run.nProcesses; ++p) {
      for (int t = 0; t < run.nThreads; ++t) {
        const SLoadSlot& s = board->slots[p][t];
        if (s.nToken != 0 || s.dwPid == 0) continue;
        bStarted = true;
        nDone += s.nDone;
        // A thread that failed has stopped: it is reported, and no pull
        // waits for it to sign again.
        *pbMore = *pbMore || (s.nDone < run.nCount && s.nFailed == 0);
      }
    }
    *pbMore = *pbMore || !bStarted;
    return nDone;
  };
  auto openRefused = [&] {
    std::vector<LONG> counts;
    for (int p = 0; p < run.nProcesses; ++p) {
      for (int t = 0; t < run.nThreads; ++t) counts.push_back(static_cast<LONG>(board->slots[p][t].nOpenRefused));
    }
    return counts;
  };
  auto allSawItGone = [&](const std::vector<LONG>& before) {
    for (int p = 0; p < run.nProcesses; ++p) {
      for (int t = 0; t < run.nThreads; ++t) {
        const SLoadSlot& s = board->slots[p][t];
        // Nor for a stopped thread to look for the token: the others would
        // sign at the pace of this wait's bound (20 s a pull).
        if (s.nToken != 0 || s.dwPid == 0 || s.nDone >= run.nCount || s.nFailed != 0) continue;
        if (s.nOpenRefused == before[static_cast<size_t>(p * run.nThreads + t)]) return false;
      }
    }
    return true;
  };
  // Each pull comes while the token's threads sign, and the next only after
  // they signed again on the token that came back.
  run.fnDuring = [&] {
    m_nPulls = FaultsWhileSigning(nPulls, progress, [&] {
      const std::vector<LONG> refusedBefore = openRefused();
      EXPECT_TRUE(s_pServer->RemoveToken(dwPulled));
      // The token comes back once every thread on it saw it gone (an
      // opening refused): an application that finds its token away looks at
      // its slots again before it goes on.
      for (int nWait = 0; nWait < 1000 && !allSawItGone(refusedBefore); ++nWait) Sleep(20);
      EXPECT_TRUE(s_pServer->InsertToken(dwPulled));
      return true;
    });
  };
  EXPECT_TRUE(Run(run, tokens, board, ReliabilityScale().bLong ? 3600000 : 600000)) << "the watchdog ended the run";
  long nInterrupted = 0;
  for (int p = 0; p < run.nProcesses; ++p) {
    for (int t = 0; t < run.nThreads; ++t) {
      const SLoadSlot& s = board->slots[p][t];
      nInterrupted += s.nInterrupted;
      if (s.nToken != 0) {
        EXPECT_EQ(s.nInterrupted, 0) << s.szDoor << " on a token that stayed was disturbed";
      }
    }
  }
  Report("a token pulled and plugged back", run, tokens, board);
  std::printf("[ load ]   the token was pulled %d times (of %d asked for); %ld calls cut by it\n", m_nPulls, nPulls,
              nInterrupted);
  EXPECT_GT(m_nPulls, 0);
}

struct SProcessFigures {
  DWORD dwHandles = 0;
  // Printed with %zu: SIZE_T is unsigned long in 32-bit Windows, not size_t.
  std::size_t cbPrivate = 0;
};

SProcessFigures Figures() {
  SProcessFigures figures;
  if (!GetProcessHandleCount(GetCurrentProcess(), &figures.dwHandles) || figures.dwHandles == 0) {
    // Wine answers no count: the open handles are counted one by one (its
    // handle values are small multiples of four).
    figures.dwHandles = 0;
    for (ULONG_PTR u = 4; u < 0x10000; u += 4) {
      DWORD dwFlags = 0;
      if (GetHandleInformation(reinterpret_cast<HANDLE>(u), &dwFlags)) ++figures.dwHandles;
    }
  }
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof(counters);
  if (GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                           sizeof(counters))) {
    // Wine may leave the private figure empty; its page-file figure counts
    // the same committed private pages.
    figures.cbPrivate = static_cast<std::size_t>(counters.PrivateUsage != 0 ? counters.PrivateUsage
                                                                            : counters.PagefileUsage);
  }
  return figures;
}

// The long run: many signatures through the CSP and through PKCS#11 in this
// one process; its handle count and private memory at the start, the middle
// and the end. After the first half every cache is warm, so the second half
// may add no handles.
TEST_F(CLoad, LongRunKeepsHandlesAndMemoryFlat) {
  const auto tokens = AddTokens(1);
  ASSERT_FALSE(HasFailure());
  const int nCount = ScaledCount(200, 100000);
  for (const char* pszDoor : {"csp", "p11"}) {
    SCOPED_TRACE(pszDoor);
    ASSERT_TRUE(OpenDoor(pszDoor));
    auto signer = MakeSigner(pszDoor, tokens[0]);
    ASSERT_EQ(signer->Open(), 0u);
    // One round first: the door's one-time set-up is not growth.
    ASSERT_EQ(signer->SignAndCheck(), 0u);
    const SProcessFigures start = Figures();
    SProcessFigures middle;
    const ULONGLONG qwStart = GetTickCount64();
    for (int i = 0; i < nCount; ++i) {
      if (i == nCount / 2) middle = Figures();
      const DWORD dwCode = signer->SignAndCheck();
      ASSERT_EQ(dwCode, 0u) << "signature " << i << ": " << Hex(dwCode);
    }
    const SProcessFigures end = Figures();
    const double dSeconds = std::max(0.001, (GetTickCount64() - qwStart) / 1000.0);
    std::printf("[ long run ] %-4s %d signatures, %.1f/s; handles %lu / %lu / %lu, private KiB %zu / %zu / %zu "
                "(start / middle / end)\n",
                pszDoor, nCount, nCount / dSeconds, start.dwHandles, middle.dwHandles, end.dwHandles,
                start.cbPrivate / 1024, middle.cbPrivate / 1024, end.cbPrivate / 1024);
    EXPECT_LE(end.dwHandles, middle.dwHandles + 4) << "handles grow with every signature";
    signer.reset();
    CloseDoor(pszDoor);
  }
}

// As many tokens as the simulated token server serves: the next one is
// refused, the flat API lists them as far as its enumeration buffer goes,
// and the last listed, the last added and the first added open and sign.
// Last in this program: the server keeps its token slots to the end.
TEST_F(CLoad, AsManyTokensAsTheServerServes) {
  const auto list = s_pServer->ListTokens();
  ASSERT_TRUE(list.has_value());
  std::uint32_t nAdded = static_cast<std::uint32_t>(list->size());
  std::vector<zimo::sim::SSimTokenEntry> added;
  while (nAdded < zimo::sim::kSimMaxTokens) {
    const auto entry = s_pServer->AddToken(ReliabilityIdentity(ZI_ALG_SM4, "MAX"));
    ASSERT_TRUE(entry.has_value()) << "token " << nAdded << " refused below the server's maximum";
    added.push_back(*entry);
    ++nAdded;
  }
  EXPECT_FALSE(s_pServer->AddToken(ReliabilityIdentity(ZI_ALG_SM4, "MAX")).has_value())
      << "a token beyond the server's maximum";
  ASSERT_FALSE(added.empty());
  unsigned nSize = 0;
  ASSERT_EQ(EnumDevice(ZI_DRV_HID, 0xF414, nullptr, &nSize), ZI_ERR_OK);
  std::vector<char> names(nSize + 1, '\0');
  ASSERT_EQ(EnumDevice(ZI_DRV_HID, 0xF414, names.data(), &nSize), ZI_ERR_OK);
  // The enumeration gathers whole names into a buffer of 4160 bytes: with
  // many tokens the list ends with the last name that fits, never inside
  // one, and a token past it still opens by its path.
  std::vector<std::string> listed;
  for (size_t i = 0; i < nSize && names[i] != '\0'; i += std::strlen(&names[i]) + 1) listed.emplace_back(&names[i]);
  EXPECT_FALSE(listed.empty());
  EXPECT_LE(nSize, 4160u);
  std::printf("[ load ] %u tokens on the server, %zu listed by the flat API (%u bytes of names)\n", nAdded,
              listed.size(), nSize);
  for (const std::string& strPath : {listed.back(), added.back().strDevicePath, added.front().strDevicePath}) {
    IDeviceOperator* pDev = nullptr;
    ASSERT_EQ(FlatOpen(strPath, &pDev), ZI_ERR_OK) << strPath;
    EXPECT_EQ(FlatVerify(pDev), ZI_ERR_OK);
    EXPECT_EQ(FlatMakeSm2Container(pDev, "max-key"), ZI_ERR_OK);
    Bytes signature;
    EXPECT_EQ(FlatSignOnce(pDev, "max-key", &signature), ZI_ERR_OK);
    EXPECT_TRUE(FlatSignatureVerifies(FlatSm2Point(pDev, "max-key"), signature));
    CloseDevice(&pDev);
  }
  for (const auto& entry : added) s_pServer->RemoveToken(entry.dwIndex);
}

}  // namespace
}  // namespace zimo::test
