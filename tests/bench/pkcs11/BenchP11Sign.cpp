// bench_p11_sign: signatures per second through the PKCS#11 module
// (VemoPKCS11.dll loaded as applications load it, C_SignInit + C_Sign) and
// the module's own share of one: a key of the same kind on a second
// simulated token signed through the flat API (hash object, digest,
// SignHash), the two alternated in rounds in one process (BenchShare.h). SM2 signs a 32-byte
// digest (CKM_SM2_SIGN_DIGEST), RSA-2048 a SHA-256 DigestInfo (CKM_RSA_PKCS),
// so both paths send the token the same work.
//
// Then tokens in parallel: SM2 signatures per second of one thread on one
// token against four threads on four tokens (each its own session and key)
// and four threads on one token (four sessions), through the module and,
// for reference, through the flat API on tokens of its own, on the one
// simulator process and on four (one token each). Both sides sign on the
// same kept threads in blocks of one length (steady rates), the blocks of
// the two sides alternate and each round gives one ratio.
// With --lone_signer it is instead one signer alone on a token of its own,
// for tools/bench-sign-stacks.sh to run in several processes at once.
// Run it under Wine from the build's bin folder.
#include <zimo/ZiMiddleware.h>
#include <zimo/pkcs11/P11Types.h>
#include <zimo/sim/SimTokenServer.h>
#include <zimo/test/BenchGoal.h>
#include <zimo/test/BenchShare.h>
#include <zimo/test/HostCpu.h>

#include <windows.h>

#include <cstdio>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

constexpr char kUserPin[] = "804917";

constexpr int kParallel = 4;

// One signer of the parallel figures: a module session and its token's key,
// or a flat-API key.
struct SSigner {
  CK_SESSION_HANDLE hSession = 0;
  CK_OBJECT_HANDLE hKey = 0;
  CAsymKeyObject* pFlatKey = nullptr;
};

struct SBench {
  zimo::sim::CSimTokenServer* pServer = nullptr;
  // The module's other tokens and their signers; [0] signs on the first
  // token, as do all of oneToken.
  std::vector<SSigner> moduleTokens;
  std::vector<SSigner> moduleOneToken;
  std::vector<IDeviceOperator*> flatDevices;
  std::vector<SSigner> flatTokens;
  // Simulator processes of their own, one token each, and the flat API's
  // signers on them; [0] is the first flat token, on the shared simulator.
  std::vector<std::unique_ptr<zimo::sim::CSimTokenServer>> ownServers;
  std::vector<SSigner> flatOwnServers;
  std::uint32_t dwModuleToken = 0;
  std::uint32_t dwFlatToken = 0;
  CK_FUNCTION_LIST* p = nullptr;
  CK_SESSION_HANDLE hSession = 0;
  CK_OBJECT_HANDLE hSm2 = 0;
  CK_OBJECT_HANDLE hRsa = 0;
  IDeviceOperator* pDev = nullptr;
  CAsymKeyObject* pSm2 = nullptr;
  CAsymKeyObject* pRsa = nullptr;
};
SBench g;

const Bytes kDigest(32, 0x5A);
// SHA-256 DigestInfo of kDigest.
const Bytes kDigestInfo = [] {
  Bytes b = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  b.insert(b.end(), kDigest.begin(), kDigest.end());
  return b;
}();

std::atomic<CK_RV> g_rvLast{CKR_OK};

bool ModuleSignIn(CK_SESSION_HANDLE hSession, CK_MECHANISM_TYPE ulMech, CK_OBJECT_HANDLE hKey, const Bytes& input) {
  CK_MECHANISM mech{ulMech, nullptr, 0};
  BYTE rgbSignature[256];
  CK_ULONG ul = sizeof(rgbSignature);
  CK_RV rv = g.p->C_SignInit(hSession, &mech, hKey);
  if (rv == CKR_OK) {
    rv = g.p->C_Sign(hSession, const_cast<BYTE*>(input.data()), static_cast<CK_ULONG>(input.size()), rgbSignature,
                     &ul);
  }
  if (rv != CKR_OK) g_rvLast = rv;
  return rv == CKR_OK;
}

bool ModuleSign(CK_MECHANISM_TYPE ulMech, CK_OBJECT_HANDLE hKey, const Bytes& input) {
  return ModuleSignIn(g.hSession, ulMech, hKey, input);
}

bool FlatSign(CAsymKeyObject* pKey, BYTE byHashID) {
  BYTE rgbSignature[256];
  CHashObject* pHash = nullptr;
  unsigned nSignature = sizeof(rgbSignature);
  HRESULT hr = HashInit(nullptr, 0, nullptr, byHashID, &pHash);
  if (hr == ZI_ERR_OK) hr = HashSet(pHash, kDigest.data(), static_cast<unsigned>(kDigest.size()));
  if (hr == ZI_ERR_OK) hr = SignHash(pKey, pHash, rgbSignature, &nSignature);
  if (pHash != nullptr) ReleaseHash(&pHash);
  return hr == ZI_ERR_OK;
}

bool Fail(const char* pszWhat, unsigned long ulCode) {
  std::fprintf(stderr, "bench_p11_sign: %s failed (%08lX)\n", pszWhat, ulCode);
  return false;
}

bool GenerateKeyPair(CK_SESSION_HANDLE hSession, bool bSm2, const char* pszId, CK_OBJECT_HANDLE* phPri) {
  CK_OBJECT_CLASS ulPub = CKO_PUBLIC_KEY, ulPri = CKO_PRIVATE_KEY;
  CK_KEY_TYPE ulType = bSm2 ? CKK_SM2 : CKK_RSA;
  CK_ULONG ulBits = bSm2 ? 256 : 2048;
  CK_BBOOL bTrue = CK_TRUE;
  const CK_ULONG ulIdLen = static_cast<CK_ULONG>(std::strlen(pszId));
  CK_ATTRIBUTE pub[] = {{CKA_CLASS, &ulPub, sizeof(ulPub)},
                        {CKA_KEY_TYPE, &ulType, sizeof(ulType)},
                        {CKA_TOKEN, &bTrue, sizeof(bTrue)},
                        {bSm2 ? CKA_SM2_BITS_LENGTH : CKA_MODULUS_BITS, &ulBits, sizeof(ulBits)},
                        {CKA_ID, const_cast<char*>(pszId), ulIdLen}};
  CK_ATTRIBUTE pri[] = {{CKA_CLASS, &ulPri, sizeof(ulPri)},
                        {CKA_KEY_TYPE, &ulType, sizeof(ulType)},
                        {CKA_TOKEN, &bTrue, sizeof(bTrue)},
                        {CKA_PRIVATE, &bTrue, sizeof(bTrue)},
                        {CKA_ID, const_cast<char*>(pszId), ulIdLen}};
  CK_MECHANISM mech{bSm2 ? CKM_SM2_KEY_PAIR_GEN : CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE hPub = 0;
  const CK_RV rv = g.p->C_GenerateKeyPair(hSession, &mech, pub, 5, pri, 5, &hPub, phPri);
  return rv == CKR_OK || Fail("C_GenerateKeyPair", rv);
}

bool SetUpModule() {
  HMODULE hModule = LoadLibraryW(L"VemoPKCS11.dll");
  if (hModule == nullptr) return Fail("LoadLibrary VemoPKCS11.dll", GetLastError());
  const auto pfn = reinterpret_cast<CK_C_GetFunctionList>(
      reinterpret_cast<void*>(GetProcAddress(hModule, "C_GetFunctionList")));
  if (pfn == nullptr || pfn(&g.p) != CKR_OK) return Fail("C_GetFunctionList", 0);
  CK_RV rv = g.p->C_Initialize(nullptr);
  if (rv != CKR_OK) return Fail("C_Initialize", rv);
  CK_SLOT_ID slots[kParallel] = {};
  CK_ULONG ulSlots = kParallel;
  rv = g.p->C_GetSlotList(CK_TRUE, slots, &ulSlots);
  if (rv != CKR_OK || ulSlots != kParallel) return Fail("C_GetSlotList", rv);
  const auto login = [](CK_SESSION_HANDLE h) {
    return g.p->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kUserPin)),
                        sizeof(kUserPin) - 1);
  };
  constexpr CK_FLAGS kRw = CKF_SERIAL_SESSION | CKF_RW_SESSION;
  rv = g.p->C_OpenSession(slots[0], kRw, nullptr, nullptr, &g.hSession);
  if (rv != CKR_OK) return Fail("C_OpenSession", rv);
  if ((rv = login(g.hSession)) != CKR_OK) return Fail("C_Login", rv);
  if (!GenerateKeyPair(g.hSession, true, "bench-sm2#1", &g.hSm2) ||
      !GenerateKeyPair(g.hSession, false, "bench-rsa#1", &g.hRsa)) {
    return false;
  }
  // A session of its own for every signer: one on each token, four on the
  // first one.
  for (int i = 0; i < kParallel; ++i) {
    SSigner token, one;
    if ((rv = g.p->C_OpenSession(slots[i], kRw, nullptr, nullptr, &token.hSession)) != CKR_OK ||
        (rv = g.p->C_OpenSession(slots[0], kRw, nullptr, nullptr, &one.hSession)) != CKR_OK) {
      return Fail("C_OpenSession", rv);
    }
    token.hKey = g.hSm2;
    one.hKey = g.hSm2;
    if (i != 0) {
      if ((rv = login(token.hSession)) != CKR_OK) return Fail("C_Login", rv);
      if (!GenerateKeyPair(token.hSession, true, "bench-sm2#1", &token.hKey)) return false;
    }
    g.moduleTokens.push_back(token);
    g.moduleOneToken.push_back(one);
  }
  return true;
}

// The flat API's token: a second one (two device handles on one token would
// take turns at its secure channel), with keys of the same kinds.
bool SetUpFlat(const std::string& strDevicePath) {
  HRESULT hr = OpenDevice(ZI_DRV_HID, strDevicePath.c_str(), 0, &g.pDev);
  if (hr != ZI_ERR_OK) return Fail("OpenDevice", static_cast<unsigned long>(hr));
  if ((hr = VerifyPIN(g.pDev, 1, kUserPin, sizeof(kUserPin) - 1)) != ZI_ERR_OK) {
    return Fail("VerifyPIN", static_cast<unsigned long>(hr));
  }
  const struct {
    const char* pszName;
    BYTE byAlgID;
    CAsymKeyObject** ppKey;
  } keys[] = {{"flat-sm2", ZI_ALG_SM2, &g.pSm2}, {"flat-rsa", ZI_ALG_RSA2048, &g.pRsa}};
  for (const auto& k : keys) {
    if ((hr = CreateContainer(g.pDev, k.pszName)) != ZI_ERR_OK) return Fail("CreateContainer", static_cast<unsigned long>(hr));
    if ((hr = GenerateKeyPair(g.pDev, k.pszName, ZI_KEY_SIGNATURE, k.byAlgID, k.ppKey)) != ZI_ERR_OK) {
      return Fail("GenerateKeyPair", static_cast<unsigned long>(hr));
    }
  }
  return true;
}

// The flat API's other tokens for the parallel figures, each with an SM2
// key; the first signer is the one above.
bool SetUpFlatParallel(const std::vector<std::string>& devicePaths) {
  g.flatTokens.push_back(SSigner{0, 0, g.pSm2});
  for (const std::string& strPath : devicePaths) {
    IDeviceOperator* pDev = nullptr;
    SSigner signer;
    HRESULT hr = OpenDevice(ZI_DRV_HID, strPath.c_str(), 0, &pDev);
    if (hr == ZI_ERR_OK) g.flatDevices.push_back(pDev);
    if (hr == ZI_ERR_OK) hr = VerifyPIN(pDev, 1, kUserPin, sizeof(kUserPin) - 1);
    if (hr == ZI_ERR_OK) hr = CreateContainer(pDev, "flat-sm2");
    if (hr == ZI_ERR_OK) hr = GenerateKeyPair(pDev, "flat-sm2", ZI_KEY_SIGNATURE, ZI_ALG_SM2, &signer.pFlatKey);
    if (hr != ZI_ERR_OK) return Fail("a flat token for the parallel figures", static_cast<unsigned long>(hr));
    g.flatTokens.push_back(signer);
  }
  return true;
}

// The same flat signers with every token in a simulator process of its
// own: whether one simulator serving four tokens is what limits them. The
// product opens a token by its path, which names its server's pipe; the
// environment goes back to the first server, which the module enumerates.
bool SetUpFlatOwnServers(const zimo::sim::CSimTokenServer& shared) {
  g.flatOwnServers.push_back(SSigner{0, 0, g.pSm2});
  for (int i = 1; i < kParallel; ++i) {
    auto pServer = std::make_unique<zimo::sim::CSimTokenServer>();
    if (!pServer->Start()) return Fail("starting a simulator of its own", 0);
    zimo::sim::SSimTokenIdentity identity;
    identity.strSerial = "BENCH-OWN-000" + std::to_string(i + 1);
    const auto token = pServer->AddToken(identity);
    g.ownServers.push_back(std::move(pServer));
    if (!token) return Fail("adding a token to its own simulator", 0);
    IDeviceOperator* pDev = nullptr;
    SSigner signer;
    HRESULT hr = OpenDevice(ZI_DRV_HID, token->strDevicePath.c_str(), 0, &pDev);
    if (hr == ZI_ERR_OK) g.flatDevices.push_back(pDev);
    if (hr == ZI_ERR_OK) hr = VerifyPIN(pDev, 1, kUserPin, sizeof(kUserPin) - 1);
    if (hr == ZI_ERR_OK) hr = CreateContainer(pDev, "flat-sm2");
    if (hr == ZI_ERR_OK) hr = GenerateKeyPair(pDev, "flat-sm2", ZI_KEY_SIGNATURE, ZI_ALG_SM2, &signer.pFlatKey);
    if (hr != ZI_ERR_OK) return Fail("a flat token on its own simulator", static_cast<unsigned long>(hr));
    g.flatOwnServers.push_back(signer);
  }
  const std::string strVariable(zimo::sim::kSimServerIdVariable);
  return SetEnvironmentVariableA(strVariable.c_str(), shared.GetServerId().c_str()) != FALSE ||
         Fail("SetEnvironmentVariable", GetLastError());
}

bool SignerSign(const SSigner& signer) {
  return signer.pFlatKey != nullptr ? FlatSign(signer.pFlatKey, ZI_ALG_SM3)
                                     : ModuleSignIn(signer.hSession, CKM_SM2_SIGN_DIGEST, signer.hKey, kDigest);
}

// The signing threads of the parallel figures, made once and kept: the lone
// signer and the four sign on threads of one kind, warm, in blocks of one
// length, so that the ratio compares two steady rates. (Short rounds on
// fresh threads put the lone signer 25 to 40 % below its steady rate and
// let four threads on one token come out above one.) Threads without a
// signer in a block sleep on the condition variable rather than spin, as a
// spinning bystander would take a core from the lone signer.
class CSignerPool {
 public:
  explicit CSignerPool(int nThreads) : m_counts(nThreads, 0) {
    for (int i = 0; i < nThreads; ++i) m_threads.emplace_back([this, i] { Run(i); });
  }
  ~CSignerPool() {
    {
      std::lock_guard lock(m_mutex);
      m_bQuit = true;
    }
    m_cvStart.notify_all();
    for (std::thread& thread : m_threads) thread.join();
  }
  CSignerPool(const CSignerPool&) = delete;
  CSignerPool& operator=(const CSignerPool&) = delete;

  // One block: signatures per second of the signers (signer i on thread i),
  // each signing until the block's time is up, from the common start to the
  // last one's end (0 when one failed), and the host CPU time the prefix's
  // processes used in it (read outside the timed part).
  struct SBlock {
    double dRate = 0;
    double dSeconds = 0;
    zimo::test::SHostCpu cpu;
  };
  SBlock Block(const std::vector<SSigner>& signers, std::chrono::milliseconds block,
               const zimo::test::CHostCpu* pHostCpu = nullptr) {
    const zimo::test::SHostCpu cpuBefore = pHostCpu != nullptr ? pHostCpu->Sample() : zimo::test::SHostCpu{};
    SBlock result;
    result.dRate = Rate(signers, block, &result.dSeconds);
    if (pHostCpu != nullptr) result.cpu = pHostCpu->Sample() - cpuBefore;
    return result;
  }
  double Rate(const std::vector<SSigner>& signers, std::chrono::milliseconds block, double* pdSeconds = nullptr) {
    std::unique_lock lock(m_mutex);
    m_signers = signers;
    std::fill(m_counts.begin(), m_counts.end(), 0);
    m_nRunning = static_cast<int>(signers.size());
    m_bFailed = false;
    const auto start = std::chrono::steady_clock::now();
    m_deadline = start + block;
    m_lastEnd = start;
    ++m_nGeneration;
    m_cvStart.notify_all();
    m_cvDone.wait(lock, [this] { return m_nRunning == 0; });
    const double dSeconds = std::chrono::duration<double>(m_lastEnd - start).count();
    long long nSigned = 0;
    for (long long n : m_counts) nSigned += n;
    if (pdSeconds != nullptr) *pdSeconds = dSeconds;
    return m_bFailed || dSeconds <= 0 ? 0.0 : static_cast<double>(nSigned) / dSeconds;
  }

 private:
  void Run(int iThread) {
    std::uint64_t nSeen = 0;
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_cvStart.wait(lock, [&] { return m_bQuit || m_nGeneration != nSeen; });
      if (m_bQuit) return;
      nSeen = m_nGeneration;
      if (iThread >= static_cast<int>(m_signers.size())) continue;
      const SSigner signer = m_signers[iThread];
      const auto deadline = m_deadline;
      lock.unlock();
      long long nSigned = 0;
      bool bOk = true;
      while (bOk && std::chrono::steady_clock::now() < deadline) {
        bOk = SignerSign(signer);
        nSigned += bOk ? 1 : 0;
      }
      const auto end = std::chrono::steady_clock::now();
      lock.lock();
      m_counts[iThread] = nSigned;
      if (!bOk) m_bFailed = true;
      if (end > m_lastEnd) m_lastEnd = end;
      if (--m_nRunning == 0) m_cvDone.notify_one();
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_cvStart;
  std::condition_variable m_cvDone;
  std::vector<SSigner> m_signers;
  std::vector<long long> m_counts;
  std::chrono::steady_clock::time_point m_deadline;
  std::chrono::steady_clock::time_point m_lastEnd;
  std::uint64_t m_nGeneration = 0;
  int m_nRunning = 0;
  bool m_bFailed = false;
  bool m_bQuit = false;
  std::vector<std::thread> m_threads;
};

// Blocks of one thread alone against the signers in parallel, in turns
// (the order flips every round), all on the pool's threads; each round gives
// the ratio of the two rates. Prints the median ratio with its extremes and
// the median rates. bReference: the flat API's figure, what the simulator
// and the machine allow, printed beside the module's goal without one of its
// own.
void ReportParallel(CSignerPool& pool, const zimo::test::CHostCpu& hostCpu, const char* pszWhat,
                    const std::vector<SSigner>& signers, double dGoal, bool bReference,
                    const zimo::test::SShareOptions& options) {
  // On a loaded machine single rounds spread widely: the median needs a
  // dozen or more of them. A block lasts a second by default (the share
  // rounds' 300 calls), long enough that a thread's start and its last
  // signature past the time are lost in it.
  const int nRounds = std::max(5, options.nRounds * 3 / 4);
  const std::chrono::milliseconds block(std::max(250, options.nCalls * 10 / 3));
  const std::vector<SSigner> alone(signers.begin(), signers.begin() + 1);
  if (pool.Rate(alone, std::chrono::milliseconds(50)) <= 0 || pool.Rate(signers, std::chrono::milliseconds(50)) <= 0) {
    std::printf("  %-44s failed (CK_RV 0x%lX)\n", pszWhat, static_cast<unsigned long>(g_rvLast.load()));
    return;
  }
  std::vector<double> ratios, ones, alls;
  // Cores each kind of process kept busy over a block (host CPU time over
  // the block's time), for the lone signer [0] and the signers [1]: this
  // process, Wine's server, the simulators (with Wine's services).
  std::vector<double> cores[2][3];
  const auto keep = [&](int iSide, const CSignerPool::SBlock& b) {
    if (!hostCpu.Found() || b.dSeconds <= 0) return;
    cores[iSide][0].push_back(b.cpu.dSelfMs / 1000 / b.dSeconds);
    cores[iSide][1].push_back(b.cpu.dServerMs / 1000 / b.dSeconds);
    cores[iSide][2].push_back(b.cpu.dOthersMs / 1000 / b.dSeconds);
  };
  for (int iRound = 0; iRound < nRounds; ++iRound) {
    CSignerPool::SBlock one, all;
    if (iRound % 2 == 0) {
      one = pool.Block(alone, block, &hostCpu);
      all = pool.Block(signers, block, &hostCpu);
    } else {
      all = pool.Block(signers, block, &hostCpu);
      one = pool.Block(alone, block, &hostCpu);
    }
    if (one.dRate <= 0 || all.dRate <= 0) {
      std::printf("  %-44s failed (CK_RV 0x%lX)\n", pszWhat, static_cast<unsigned long>(g_rvLast.load()));
      return;
    }
    ratios.push_back(all.dRate / one.dRate);
    ones.push_back(one.dRate);
    alls.push_back(all.dRate);
    keep(0, one);
    keep(1, all);
  }
  for (auto* pList : {&ratios, &ones, &alls}) std::sort(pList->begin(), pList->end());
  const auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 != 0 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  if (hostCpu.Found()) {
    std::printf("  %-44s cores busy (median of the blocks), this process / Wine's server / simulators:"
                " %.2f / %.2f / %.2f alone, %.2f / %.2f / %.2f in parallel\n",
                "", median(cores[0][0]), median(cores[0][1]), median(cores[0][2]), median(cores[1][0]),
                median(cores[1][1]), median(cores[1][2]));
    const std::string strCores = std::string("PKCS#11 SM2 signatures, ") + pszWhat +
                                 ": cores busy, this process / Wine's server / simulators";
    zimo::test::PrintFigure(strCores.c_str(), "%.2f / %.2f / %.2f (1 thread: %.2f / %.2f / %.2f)",
                            median(cores[1][0]), median(cores[1][1]), median(cores[1][2]), median(cores[0][0]),
                            median(cores[0][1]), median(cores[0][2]));
  }
  const double dRatio = median(ratios);
  std::printf("  %-44s %5.2fx one thread (min %.2f, max %.2f; %6.1f/s against %6.1f/s; %d rounds of two"
              " %.2f s blocks); goal >= %.2fx: %s\n",
              pszWhat, dRatio, ratios.front(), ratios.back(), median(alls), median(ones), nRounds,
              block.count() / 1000.0, dGoal,
              dRatio >= dGoal ? "met" : "not met");
  const std::string strFigure = std::string("PKCS#11 SM2 signatures, ") + pszWhat + " against 1 thread, steady rates";
  const std::string strGoal = ">= " + std::to_string(dGoal).substr(0, 3) + "x";
  if (bReference) {
    zimo::test::PrintFigure(strFigure.c_str(), "%.2fx (rounds %.2f to %.2f; %.0f/s against %.0f/s)", dRatio,
                            ratios.front(), ratios.back(), median(alls), median(ones));
  } else {
    zimo::test::PrintGoal(strFigure.c_str(), strGoal.c_str(), dRatio >= dGoal,
                          "%.2fx (rounds %.2f to %.2f; %.0f/s against %.0f/s)", dRatio, ratios.front(), ratios.back(),
                          median(alls), median(ones));
  }
}

void Report(const char* pszWhat, bool (*fnModule)(), bool (*fnFlat)(), const zimo::test::SShareOptions& options) {
  if (!fnModule() || !fnFlat()) {
    std::printf("  %-38s failed: %s (CK_RV 0x%lX)\n", pszWhat,
                fnFlat() ? "C_Sign through the module" : "the flat signature", static_cast<unsigned long>(g_rvLast.load()));
    return;
  }
  // Token commands one signature sends, each path on its own token.
  const auto commands = [](std::uint32_t dwToken, bool (*fn)()) {
    const auto before = g.pServer->GetTokenStatus(dwToken);
    for (int i = 0; i < 10; ++i) fn();
    const auto after = g.pServer->GetTokenStatus(dwToken);
    return before && after ? (after->dwNextSeq - before->dwNextSeq) / 10.0 : -1.0;
  };
  std::printf("  %-38s token commands per signature: module %.1f, flat API %.1f\n", pszWhat,
              commands(g.dwModuleToken, fnModule), commands(g.dwFlatToken, fnFlat));
  zimo::test::SShareFigures figures;
  if (!zimo::test::MeasureShare(figures, fnModule, fnFlat, options)) {
    std::printf("  %-38s failed\n", pszWhat);
    return;
  }
  std::printf("  %-38s module %6.1f/s, flat API %6.1f/s\n", pszWhat, 1e6 / figures.dWholeUs, 1e6 / figures.dPartUs);
  zimo::test::PrintShare(pszWhat, figures);
  const std::string strFigure = std::string("PKCS#11 module's share of a warm signature, ") + pszWhat;
  zimo::test::PrintGoal(strFigure.c_str(), "< 5 %", figures.dMedian < 5.0,
                        "%.1f %% (quartiles %.1f to %.1f; extra CPU %.0f us a signature)", figures.dMedian,
                        figures.dQ1, figures.dQ3, figures.dExtraCpuUs);
}

// --lone_signer=START,SECONDS: this process alone signs SM2 digests through
// the flat API on one token of a simulator of its own, from the host time
// START (seconds since 1970, so that copies in other Wine prefixes start
// together) for SECONDS, and prints its count and rate. Copies of it in one
// prefix share Wine's server as the threads of one process do; copies in
// prefixes of their own each have a server of their own.
int LoneSigner(const char* pszArgs) {
  double dStart = 0, dSeconds = 0;
  if (std::sscanf(pszArgs, "%lf,%lf", &dStart, &dSeconds) != 2 || dSeconds <= 0) {
    std::fprintf(stderr, "bench_p11_sign: --lone_signer=START,SECONDS\n");
    return 2;
  }
  zimo::sim::CSimTokenServer server;
  if (!server.Start()) {
    Fail("starting the token server", 0);
    return 1;
  }
  zimo::sim::SSimTokenIdentity identity;
  identity.strSerial = "BENCH-LONE-0001";
  const auto token = server.AddToken(identity);
  if (!token) {
    Fail("adding the token", 0);
    return 1;
  }
  IDeviceOperator* pDev = nullptr;
  CAsymKeyObject* pKey = nullptr;
  HRESULT hr = OpenDevice(ZI_DRV_HID, token->strDevicePath.c_str(), 0, &pDev);
  if (hr == ZI_ERR_OK) hr = VerifyPIN(pDev, 1, kUserPin, sizeof(kUserPin) - 1);
  if (hr == ZI_ERR_OK) hr = CreateContainer(pDev, "lone-sm2");
  if (hr == ZI_ERR_OK) hr = GenerateKeyPair(pDev, "lone-sm2", ZI_KEY_SIGNATURE, ZI_ALG_SM2, &pKey);
  if (hr != ZI_ERR_OK) {
    Fail("the lone signer's token", static_cast<unsigned long>(hr));
    ReleaseKey(&pKey);
    CloseDevice(&pDev);
    return 1;
  }
  // The host's time: Wine's system time is the host's own.
  const auto now = [] {
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    const ULONGLONG qw = (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return static_cast<double>(qw) / 1e7 - 11644473600.0;
  };
  const double dLate = now() - dStart;
  while (now() < dStart) Sleep(1);
  long long nSigned = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::duration<double>(dSeconds);
  bool bOk = true;
  while (bOk && std::chrono::steady_clock::now() < deadline) {
    bOk = FlatSign(pKey, ZI_ALG_SM3);
    nSigned += bOk ? 1 : 0;
  }
  const double dElapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("lone signer: %lld signatures in %.2f s, %.1f/s%s%s\n", nSigned, dElapsed, nSigned / dElapsed,
              bOk ? "" : " (a signature failed)", dLate > 0 ? " (started late)" : "");
  ReleaseKey(&pKey);
  CloseDevice(&pDev);
  return bOk && dLate <= 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--lone_signer=", 14) == 0) return LoneSigner(argv[i] + 14);
  }
  zimo::test::SShareOptions options = zimo::test::ParseShareFlags(&argc, argv);
  zimo::sim::CSimTokenServer server;
  if (!server.Start()) {
    Fail("starting the token server", 0);
    return 1;
  }
  zimo::sim::SSimTokenIdentity identity;
  g.pServer = &server;
  // The module's tokens first, so that its slot list holds them alone.
  for (int i = 0; i < kParallel; ++i) {
    identity.strSerial = "BENCH-P11-000" + std::to_string(i + 1);
    const auto module = server.AddToken(identity);
    if (!module) {
      Fail("adding the module's tokens", 0);
      return 1;
    }
    if (i == 0) g.dwModuleToken = module->dwIndex;
  }
  if (!SetUpModule()) return 1;
  std::vector<std::string> flatPaths;
  for (int i = 0; i < kParallel; ++i) {
    identity.strSerial = "BENCH-FLAT-000" + std::to_string(i + 1);
    const auto flat = server.AddToken(identity);
    if (!flat) {
      Fail("adding the flat API's tokens", 0);
      return 1;
    }
    if (i == 0) {
      g.dwFlatToken = flat->dwIndex;
      if (!SetUpFlat(flat->strDevicePath)) return 1;
    } else {
      flatPaths.push_back(flat->strDevicePath);
    }
  }
  if (!SetUpFlatParallel(flatPaths) || !SetUpFlatOwnServers(server)) return 1;
  std::printf("C_Sign through the PKCS#11 module against SignHash through the flat API, keys of one kind;\n"
              "median share of the module over the rounds (goal: below 5 %%)\n");
  Report("SM2 (32-byte digest)", [] { return ModuleSign(CKM_SM2_SIGN_DIGEST, g.hSm2, kDigest); },
         [] { return FlatSign(g.pSm2, ZI_ALG_SM3); }, options);
  Report("RSA-2048 (SHA-256 DigestInfo)", [] { return ModuleSign(CKM_RSA_PKCS, g.hRsa, kDigestInfo); },
         [] { return FlatSign(g.pRsa, ZI_ALG_SHA256); }, options);
  std::printf("\nSM2 signatures (32-byte digest) of %d threads against one thread alone, alternated\n", kParallel);
  {
    // Every process of the prefix is running by now.
    const zimo::test::CHostCpu hostCpu;
    if (!hostCpu.Found()) {
      std::printf("  (no host CPU figures: host /proc gave this process %d, %u servers and %u others of the prefix)\n",
                  hostCpu.SelfPid(), static_cast<unsigned>(hostCpu.Servers()), static_cast<unsigned>(hostCpu.Others()));
    }
    CSignerPool pool(kParallel);
    ReportParallel(pool, hostCpu, "module: 4 threads on 4 tokens", g.moduleTokens, 3.0, false, options);
    ReportParallel(pool, hostCpu, "module: 4 threads on one token", g.moduleOneToken, 0.9, false, options);
    ReportParallel(pool, hostCpu, "flat API (reference): 4 threads on 4 tokens", g.flatTokens, 3.0, true, options);
    ReportParallel(pool, hostCpu, "flat API (reference): 4 tokens, 4 simulators", g.flatOwnServers, 3.0, true, options);
    ReportParallel(pool, hostCpu, "flat API (reference): 4 threads on one token",
                   std::vector<SSigner>(kParallel, SSigner{0, 0, g.pSm2}), 0.9, true, options);
  }
  ReleaseKey(&g.pSm2);
  ReleaseKey(&g.pRsa);
  for (std::size_t i = 1; i < g.flatTokens.size(); ++i) ReleaseKey(&g.flatTokens[i].pFlatKey);
  for (std::size_t i = 1; i < g.flatOwnServers.size(); ++i) ReleaseKey(&g.flatOwnServers[i].pFlatKey);
  for (IDeviceOperator*& pDev : g.flatDevices) CloseDevice(&pDev);
  g.ownServers.clear();
  CloseDevice(&g.pDev);
  g.p->C_CloseSession(g.hSession);
  g.p->C_Finalize(nullptr);
  return 0;
}
