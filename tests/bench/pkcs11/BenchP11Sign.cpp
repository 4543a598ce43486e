// bench_p11_sign: signatures per second through the PKCS#11 module
// (VemoPKCS11.dll loaded as applications load it, C_SignInit + C_Sign) and
// the module's own share of one: a key of the same kind on a second
// simulated token signed through the flat API (hash object, digest,
// SignHash), the two alternated in rounds in one process (BenchShare.h). SM2 signs a 32-byte
// digest (CKM_SM2_SIGN_DIGEST), RSA-2048 a SHA-256 DigestInfo (CKM_RSA_PKCS),
// so both paths send the token the same work. With each share, what the
// module's looks at other processes' changes cost a signature.
//
// Then tokens in parallel: SM2 signatures per second of one thread on one
// token against four threads on four tokens (each its own session and key)
// and four and eight threads on one token, through the module (a session
// each) and through the flat API (a device handle each, opened and verified
// by the thread's own code as an application's threads do), and for
// reference through the flat API on tokens of its own, on the one simulator
// process and on four (one token each), and four threads on one shared
// device handle. Both sides sign on the same kept threads in blocks of one
// length (steady rates), the blocks of the two sides alternate; the ratio
// is that of the two sides' rates over all their blocks, and the rounds'
// own ratios give its spread. Token commands per signature are counted on
// the token's own log, alone and in parallel.
// --one_token: the one-token figures alone, without the shares.
// With --lone_signer it is instead one signer alone on a token of its own,
// for tools/bench-sign-stacks.sh to run in several processes at once.
// Run it under Wine from the build's bin folder.
#include <zimo/CTokenChanges.h>
#include <zimo/ZiMiddleware.h>
#include <zimo/pkcs11/P11Types.h>
#include <zimo/pkcs11/token/TokenHandle.h>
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
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

constexpr char kUserPin[] = "804917";

constexpr int kParallel = 4;
// The most threads on one token, as many as the reliability test's board
// holds.
constexpr int kMostThreads = 8;

// One signer of the parallel figures: a module session and its token's key,
// or a flat-API key; pFlatDev: the device handle of its own the key was
// opened on, whose PIN the signature asks for again when the token wants it
// (another handle's verification took the token's verified state).
struct SSigner {
  CK_SESSION_HANDLE hSession = 0;
  CK_OBJECT_HANDLE hKey = 0;
  CAsymKeyObject* pFlatKey = nullptr;
  IDeviceOperator* pFlatDev = nullptr;
};

struct SBench {
  zimo::sim::CSimTokenServer* pServer = nullptr;
  // The module's other tokens and their signers; [0] signs on the first
  // token, as do all of oneToken.
  std::vector<SSigner> moduleTokens;
  std::vector<SSigner> moduleOneToken;  // kMostThreads sessions on the first token
  std::vector<IDeviceOperator*> flatDevices;
  // kMostThreads device handles on the first flat token, a key each.
  std::vector<SSigner> flatHandles;
  std::vector<SSigner> flatTokens;
  // Simulator processes of their own, one token each, and the flat API's
  // signers on them; [0] is the first flat token, on the shared simulator.
  std::vector<std::unique_ptr<zimo::sim::CSimTokenServer>> ownServers;
  std::vector<SSigner> flatOwnServers;
  std::uint32_t dwModuleToken = 0;
  std::string strModuleSerial;
  std::string strModulePath;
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
  static constexpr BYTE kPrefix[] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  // Sized once and filled: GCC 12 took the growth of an insert for a read
  // past the initialiser's array (-Warray-bounds).
  Bytes b(sizeof kPrefix + kDigest.size());
  std::copy(std::begin(kPrefix), std::end(kPrefix), b.begin());
  std::copy(kDigest.begin(), kDigest.end(), b.begin() + sizeof kPrefix);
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

// An application's answer when the token asks for the PIN again: it
// verifies with the PIN it knows.
HRESULT AskForPin(DWORD dwCode, void* pContext, void*) {
  if (dwCode != CB_INPUT_PIN) return static_cast<HRESULT>(0x8010006Eu);
  auto* pDev = static_cast<IDeviceOperator*>(pContext);
  return VerifyPinEx(pDev, 1, kUserPin, static_cast<BYTE>(sizeof(kUserPin) - 1), AskForPin, pContext);
}

std::atomic<HRESULT> g_hrLastFlat{ZI_ERR_OK};

// pDev: with a handle, the signature takes the operation callback that
// verifies again when the token asks for the PIN.
bool FlatSign(CAsymKeyObject* pKey, BYTE byHashID, IDeviceOperator* pDev = nullptr) {
  BYTE rgbSignature[256];
  CHashObject* pHash = nullptr;
  unsigned nSignature = sizeof(rgbSignature);
  HRESULT hr = HashInit(nullptr, 0, nullptr, byHashID, &pHash);
  if (hr == ZI_ERR_OK) hr = HashSet(pHash, kDigest.data(), static_cast<unsigned>(kDigest.size()));
  if (hr == ZI_ERR_OK) {
    hr = pDev != nullptr ? SignHashEx(pKey, pHash, rgbSignature, &nSignature, AskForPin, pDev)
                         : SignHash(pKey, pHash, rgbSignature, &nSignature);
  }
  if (pHash != nullptr) ReleaseHash(&pHash);
  if (hr != ZI_ERR_OK) g_hrLastFlat = hr;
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
  // A session of its own for every signer: one on each token, eight on the
  // first one.
  for (int i = 0; i < kParallel; ++i) {
    SSigner token;
    if ((rv = g.p->C_OpenSession(slots[i], kRw, nullptr, nullptr, &token.hSession)) != CKR_OK) {
      return Fail("C_OpenSession", rv);
    }
    token.hKey = g.hSm2;
    if (i != 0) {
      if ((rv = login(token.hSession)) != CKR_OK) return Fail("C_Login", rv);
      if (!GenerateKeyPair(token.hSession, true, "bench-sm2#1", &token.hKey)) return false;
    }
    g.moduleTokens.push_back(token);
  }
  for (int i = 0; i < kMostThreads; ++i) {
    SSigner one;
    if ((rv = g.p->C_OpenSession(slots[0], kRw, nullptr, nullptr, &one.hSession)) != CKR_OK) {
      return Fail("C_OpenSession", rv);
    }
    one.hKey = g.hSm2;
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

// The first flat token once more through a device handle per thread, as an
// application whose threads each open the token: every handle opened and
// verified on its own, its own key object on the container made above.
bool SetUpFlatHandles(const std::string& strDevicePath) {
  for (int i = 0; i < kMostThreads; ++i) {
    SSigner signer;
    HRESULT hr = OpenDevice(ZI_DRV_HID, strDevicePath.c_str(), 0, &signer.pFlatDev);
    if (hr == ZI_ERR_OK) g.flatDevices.push_back(signer.pFlatDev);
    if (hr == ZI_ERR_OK) hr = VerifyPIN(signer.pFlatDev, 1, kUserPin, sizeof(kUserPin) - 1);
    BYTE byAlg = 0;
    if (hr == ZI_ERR_OK) hr = GetUserKey(signer.pFlatDev, "flat-sm2", ZI_KEY_SIGNATURE, &byAlg, &signer.pFlatKey);
    if (hr != ZI_ERR_OK) return Fail("a device handle of a thread of its own", static_cast<unsigned long>(hr));
    g.flatHandles.push_back(signer);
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
  return signer.pFlatKey != nullptr ? FlatSign(signer.pFlatKey, ZI_ALG_SM3, signer.pFlatDev)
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
  // each signing once and then until the block's time is up, from the common start to the
  // last one's end (0 when one failed), how many they made, the host CPU
  // time the prefix's processes used in it and the commands the token
  // dwToken (when given) took in it, both read outside the timed part.
  struct SBlock {
    double dRate = 0;
    double dSeconds = 0;
    long long nSigned = 0;
    long long nCommands = -1;
    zimo::test::SHostCpu cpu;
  };
  SBlock Block(const std::vector<SSigner>& signers, std::chrono::milliseconds block,
               const zimo::test::CHostCpu* pHostCpu = nullptr, std::uint32_t dwToken = kNoToken) {
    const auto seq = [&] {
      const auto status = dwToken != kNoToken ? g.pServer->GetTokenStatus(dwToken) : std::nullopt;
      return status ? static_cast<long long>(status->dwNextSeq) : -1LL;
    };
    const long long nSeqBefore = seq();
    const zimo::test::SHostCpu cpuBefore = pHostCpu != nullptr ? pHostCpu->Sample() : zimo::test::SHostCpu{};
    SBlock result;
    result.dRate = Rate(signers, block, &result.dSeconds, &result.nSigned);
    if (pHostCpu != nullptr) result.cpu = pHostCpu->Sample() - cpuBefore;
    const long long nSeqAfter = seq();
    if (nSeqBefore >= 0 && nSeqAfter >= nSeqBefore) result.nCommands = nSeqAfter - nSeqBefore;
    return result;
  }
  static constexpr std::uint32_t kNoToken = ~0u;
  double Rate(const std::vector<SSigner>& signers, std::chrono::milliseconds block, double* pdSeconds = nullptr,
              long long* pnSigned = nullptr) {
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
    if (pnSigned != nullptr) *pnSigned = nSigned;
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
      // At least one signature each: on a loaded machine a thread may get
      // its core only after a short block's time is up, and a block that
      // counted none would read as a failure.
      long long nSigned = 0;
      bool bOk = true;
      do {
        bOk = SignerSign(signer);
        nSigned += bOk ? 1 : 0;
      } while (bOk && std::chrono::steady_clock::now() < deadline);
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
// (the order flips every round), all on the pool's threads. The figure is
// the ratio of the two sides' rates over all their blocks (signatures over
// seconds of each side), printed beside those two rates; each round's own
// ratio gives the spread. dwToken: the token whose commands per signature
// are counted (kNoToken: the signers are on several). bReference: a
// figure printed without a goal of its own, what the simulator and the
// machine allow beside the goals.
void ReportParallel(CSignerPool& pool, const zimo::test::CHostCpu& hostCpu, const char* pszWhat,
                    const std::vector<SSigner>& signers, double dGoal, bool bReference,
                    const zimo::test::SShareOptions& options, std::uint32_t dwToken = CSignerPool::kNoToken) {
  // On a loaded machine single rounds spread widely: the figure needs a
  // dozen or more of them. A block lasts a second by default (the share
  // rounds' 300 calls), long enough that a thread's start and its last
  // signature past the time are lost in it.
  const int nRounds = std::max(5, options.nRounds * 3 / 4);
  const std::chrono::milliseconds block(std::max(250, options.nCalls * 10 / 3));
  const std::vector<SSigner> alone(signers.begin(), signers.begin() + 1);
  const auto failed = [&] {
    std::printf("  %-44s failed (CK_RV 0x%lX, flat API 0x%08lX)\n", pszWhat, static_cast<unsigned long>(g_rvLast.load()),
                static_cast<unsigned long>(g_hrLastFlat.load()));
  };
  if (pool.Rate(alone, std::chrono::milliseconds(50)) <= 0 || pool.Rate(signers, std::chrono::milliseconds(50)) <= 0) {
    failed();
    return;
  }
  std::vector<double> ratios;
  // Each side's blocks summed: [0] alone, [1] in parallel.
  double rgSeconds[2] = {};
  long long rgSigned[2] = {}, rgCommands[2] = {};
  bool bCommands = dwToken != CSignerPool::kNoToken;
  // Cores each kind of process kept busy over a block (host CPU time over
  // the block's time), alone [0] and in parallel [1]: this process, Wine's
  // server, the simulators, Wine's other processes of the prefix.
  std::vector<double> cores[2][4];
  const auto keep = [&](int iSide, const CSignerPool::SBlock& b) {
    rgSeconds[iSide] += b.dSeconds;
    rgSigned[iSide] += b.nSigned;
    if (b.nCommands < 0) bCommands = false;
    rgCommands[iSide] += b.nCommands;
    if (!hostCpu.Found() || b.dSeconds <= 0) return;
    cores[iSide][0].push_back(b.cpu.dSelfMs / 1000 / b.dSeconds);
    cores[iSide][1].push_back(b.cpu.dServerMs / 1000 / b.dSeconds);
    cores[iSide][2].push_back(b.cpu.dSimulatorsMs / 1000 / b.dSeconds);
    cores[iSide][3].push_back(b.cpu.dOthersMs / 1000 / b.dSeconds);
  };
  for (int iRound = 0; iRound < nRounds; ++iRound) {
    CSignerPool::SBlock one, all;
    if (iRound % 2 == 0) {
      one = pool.Block(alone, block, &hostCpu, dwToken);
      all = pool.Block(signers, block, &hostCpu, dwToken);
    } else {
      all = pool.Block(signers, block, &hostCpu, dwToken);
      one = pool.Block(alone, block, &hostCpu, dwToken);
    }
    if (one.dRate <= 0 || all.dRate <= 0) {
      failed();
      return;
    }
    ratios.push_back(all.dRate / one.dRate);
    keep(0, one);
    keep(1, all);
  }
  std::sort(ratios.begin(), ratios.end());
  const auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 != 0 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  const std::string strName = std::string("SM2 signatures, ") + pszWhat;
  if (hostCpu.Found()) {
    std::printf("  %-44s cores busy (median of the blocks), this process / Wine's server / simulators / Wine's"
                " other processes: %.2f / %.2f / %.2f / %.2f alone, %.2f / %.2f / %.2f / %.2f in parallel\n",
                "", median(cores[0][0]), median(cores[0][1]), median(cores[0][2]), median(cores[0][3]),
                median(cores[1][0]), median(cores[1][1]), median(cores[1][2]), median(cores[1][3]));
    const std::string strCores =
        strName + ": cores busy, this process / Wine's server / simulators / Wine's other processes";
    zimo::test::PrintFigure(strCores.c_str(), "%.2f / %.2f / %.2f / %.2f (1 thread: %.2f / %.2f / %.2f / %.2f)",
                            median(cores[1][0]), median(cores[1][1]), median(cores[1][2]), median(cores[1][3]),
                            median(cores[0][0]), median(cores[0][1]), median(cores[0][2]), median(cores[0][3]));
  }
  const double dOne = rgSeconds[0] > 0 ? rgSigned[0] / rgSeconds[0] : 0.0;
  const double dAll = rgSeconds[1] > 0 ? rgSigned[1] / rgSeconds[1] : 0.0;
  const double dRatio = dOne > 0 ? dAll / dOne : 0.0;
  std::string strCommands;
  if (bCommands && rgSigned[0] > 0 && rgSigned[1] > 0) {
    char sz[96];
    std::snprintf(sz, sizeof(sz), "; token commands a signature %.2f, 1 thread %.2f",
                  static_cast<double>(rgCommands[1]) / rgSigned[1], static_cast<double>(rgCommands[0]) / rgSigned[0]);
    strCommands = sz;
  }
  std::printf("  %-44s %5.2fx one thread (%6.1f/s against %6.1f/s over all blocks; per-round ratios %.2f to %.2f,"
              " median %.2f; %d rounds of two %.2f s blocks%s); goal >= %.2fx: %s\n",
              pszWhat, dRatio, dAll, dOne, ratios.front(), ratios.back(), median(ratios), nRounds,
              block.count() / 1000.0, strCommands.c_str(), dGoal, dRatio >= dGoal ? "met" : "not met");
  const std::string strFigure = strName + " against 1 thread, steady rates";
  char szGoal[16];
  std::snprintf(szGoal, sizeof(szGoal), ">= %.1fx", dGoal);
  // The rates with one decimal more than the ratio's, so that the ratio
  // reads from them.
  const char* const pszFormat = "%.2fx (%.1f/s against %.1f/s; per-round ratios %.2f to %.2f%s)";
  if (bReference) {
    zimo::test::PrintFigure(strFigure.c_str(), pszFormat, dRatio, dAll, dOne, ratios.front(), ratios.back(),
                            strCommands.c_str());
  } else {
    zimo::test::PrintGoal(strFigure.c_str(), szGoal, dRatio >= dGoal, pszFormat, dRatio, dAll, dOne, ratios.front(),
                          ratios.back(), strCommands.c_str());
  }
}

// The median over blocks of nCalls calls of fnCall, nanoseconds a call; 0
// when a call fails (fnCall answers false).
template <typename FnCall>
double MedianNsPerCall(int nCalls, FnCall fnCall) {
  constexpr int kBlocks = 9;
  LARGE_INTEGER qpcFrequency{};
  QueryPerformanceFrequency(&qpcFrequency);
  std::vector<double> blocks;
  for (int nBlock = 0; nBlock < kBlocks; ++nBlock) {
    LARGE_INTEGER qpcStart{};
    LARGE_INTEGER qpcEnd{};
    QueryPerformanceCounter(&qpcStart);
    for (int i = 0; i < nCalls; ++i) {
      if (!fnCall()) return 0;
    }
    QueryPerformanceCounter(&qpcEnd);
    blocks.push_back(1e9 * static_cast<double>(qpcEnd.QuadPart - qpcStart.QuadPart) /
                     static_cast<double>(qpcFrequency.QuadPart) / nCalls);
  }
  std::nth_element(blocks.begin(), blocks.begin() + kBlocks / 2, blocks.end());
  return blocks[kBlocks / 2];
}

// What the module's look at other processes' changes costs, nanoseconds:
// before a call on a session acts on a handle the module reads the
// token's shared change count (CTokenChanges), and does nothing more while
// the count stands; a signature makes two such calls (C_SignInit and
// C_Sign). Timed here on the section of the module's first token (the
// median of blocks of reads through the same interface); 0 when that
// section is not the one the module counts in (its key generation left it
// at 0).
double ChangeLookNs() {
  const std::unique_ptr<CTokenChanges> pChanges =
      CTokenChanges::Open(g.strModuleSerial.c_str(), static_cast<unsigned>(g.strModuleSerial.size()));
  if (!pChanges || pChanges->Count() == 0) return 0;
  const std::uint64_t llSeen = pChanges->Count();
  volatile int nMoved = 0;
  return MedianNsPerCall(1000000, [&] {
    if (pChanges->Count() != llSeen) nMoved = nMoved + 1;
    return true;
  });
}

// What the module's check where a signature acts costs, nanoseconds: the
// token layer's own TokenHandle::CheckObjectAtAct, which the module runs
// on the signing pair before the token signs and again after, on a token
// object of this process on the module's first token (its count and
// stamps are the module's), for the container's signature pair; the
// median of blocks. 0 when the token object could not be opened or the
// check refused the pair.
double ActCheckNs(const char* pszContainer) {
  zimo::p11::TokenHandle* pRaw = nullptr;
  const HRESULT hr = zimo::p11::TokenHandle::CreateRegisteredTokenHandle(1, g.strModulePath.c_str(), TRUE, &pRaw);
  const std::unique_ptr<zimo::p11::TokenHandle> pToken(pRaw);
  if (hr != S_OK) return 0;
  const std::string strName = pszContainer;
  if (pToken->CheckObjectAtAct(strName, P11_AT_SIGNATURE) != S_OK) return 0;
  bool bRefused = false;
  const double dNs = MedianNsPerCall(200000, [&] {
    bRefused = bRefused || pToken->CheckObjectAtAct(strName, P11_AT_SIGNATURE) != S_OK;
    return !bRefused;
  });
  return bRefused ? 0 : dNs;
}

// What one hold of the token's mutex costs, nanoseconds: the module holds
// it around the check and the commands of a destroy and of an unwrap
// (HoldDevice / ReleaseDevice), not around a signature's. Timed on the
// flat token's device handle of this process (the module holds its own
// token's mutex the same way) with one count read, the median of blocks.
double MutexHoldNs() {
  const std::unique_ptr<CTokenChanges> pChanges =
      CTokenChanges::Open(g.strModuleSerial.c_str(), static_cast<unsigned>(g.strModuleSerial.size()));
  if (!pChanges || g.pDev == nullptr) return 0;
  const std::uint64_t llSeen = pChanges->Count();
  volatile int nMoved = 0;
  return MedianNsPerCall(20000, [&] {
    if (HoldDevice(g.pDev) != ZI_ERR_OK) return false;
    if (pChanges->Count() != llSeen) nMoved = nMoved + 1;
    ReleaseDevice(g.pDev);
    return true;
  });
}

void Report(const char* pszWhat, const char* pszContainer, bool (*fnModule)(), bool (*fnFlat)(),
            const zimo::test::SShareOptions& options) {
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
  zimo::test::PrintGoal(strFigure.c_str(), "< 5 %", figures.dShare < 5.0,
                        "%.1f %% (%.0f against %.0f us a signature; per-round shares %.1f to %.1f, quartiles; extra"
                        " CPU %.0f us a signature)",
                        figures.dShare, figures.dWholeUs, figures.dPartUs, figures.dRoundQ1, figures.dRoundQ3,
                        figures.dExtraCpuUs);
  const double dLookNs = ChangeLookNs();
  if (dLookNs <= 0) {
    std::printf("  %-38s the module's change count was not found\n", pszWhat);
    return;
  }
  const double dLookShare = 100.0 * 2 * dLookNs / (1000.0 * figures.dWholeUs);
  const std::string strLook =
      std::string("PKCS#11 module's looks at other processes' changes, share of a signature, ") + pszWhat;
  zimo::test::PrintGoal(strLook.c_str(), "<= 1 %", dLookShare <= 1.0,
                        "%.5f %% (two looks a signature, %.1f ns each, against %.0f us a signature)", dLookShare,
                        dLookNs, figures.dWholeUs);
  // A signature's check where it acts, before the token signs and again
  // after: the check itself, timed; no token command, no mutex hold (the
  // commands per signature above).
  const double dActNs = ActCheckNs(pszContainer);
  if (dActNs <= 0) {
    std::printf("  %-38s the check where a signature acts could not be timed\n", pszWhat);
    return;
  }
  const double dActShare = 100.0 * 2 * dActNs / (1000.0 * figures.dWholeUs);
  const std::string strAct = std::string("PKCS#11 module's check where a signature acts, share of a signature, ") + pszWhat;
  zimo::test::PrintGoal(strAct.c_str(), "<= 1 %", dActShare <= 1.0,
                        "%.5f %% (two checks a signature, %.1f ns each, against %.0f us a signature)", dActShare,
                        dActNs, figures.dWholeUs);
  const double dHoldNs = MutexHoldNs();
  if (dHoldNs <= 0) {
    std::printf("  %-38s the mutex hold could not be timed\n", pszWhat);
    return;
  }
  const std::string strHold =
      std::string("PKCS#11 module's hold of the token's mutex (destroy, unwrap), against a signature, ") + pszWhat;
  zimo::test::PrintFigure(strHold.c_str(), "%.3f %% (%.0f ns a hold, against %.0f us a signature)",
                          100.0 * dHoldNs / (1000.0 * figures.dWholeUs), dHoldNs, figures.dWholeUs);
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
  bool bOneToken = false;
  int nOut = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--lone_signer=", 14) == 0) return LoneSigner(argv[i] + 14);
    if (std::strcmp(argv[i], "--one_token") == 0) {
      bOneToken = true;
    } else {
      argv[nOut++] = argv[i];
    }
  }
  argc = nOut;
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
    if (i == 0) {
      g.dwModuleToken = module->dwIndex;
      g.strModuleSerial = identity.strSerial;
      g.strModulePath = module->strDevicePath;
    }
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
      if (!SetUpFlat(flat->strDevicePath) || !SetUpFlatHandles(flat->strDevicePath)) return 1;
    } else {
      flatPaths.push_back(flat->strDevicePath);
    }
  }
  if (!SetUpFlatParallel(flatPaths) || !SetUpFlatOwnServers(server)) return 1;
  if (!bOneToken) {
    std::printf("C_Sign through the PKCS#11 module against SignHash through the flat API, keys of one kind;\n"
                "share of the module (goal: below 5 %%)\n");
    Report("SM2 (32-byte digest)", "bench-sm2", [] { return ModuleSign(CKM_SM2_SIGN_DIGEST, g.hSm2, kDigest); },
           [] { return FlatSign(g.pSm2, ZI_ALG_SM3); }, options);
    Report("RSA-2048 (SHA-256 DigestInfo)", "bench-rsa", [] { return ModuleSign(CKM_RSA_PKCS, g.hRsa, kDigestInfo); },
           [] { return FlatSign(g.pRsa, ZI_ALG_SHA256); }, options);
  }
  std::printf("\nSM2 signatures (32-byte digest) of several threads against one thread alone, alternated\n");
  {
    // Every process of the prefix is running by now.
    const zimo::test::CHostCpu hostCpu;
    if (!hostCpu.Found()) {
      std::printf("  (no host CPU figures: host /proc gave this process %d and %u servers of the prefix)\n",
                  hostCpu.SelfPid(), static_cast<unsigned>(hostCpu.Servers()));
    }
    CSignerPool pool(kMostThreads);
    const auto first = [](const std::vector<SSigner>& signers, int n) {
      return std::vector<SSigner>(signers.begin(), signers.begin() + n);
    };
    if (!bOneToken) {
      ReportParallel(pool, hostCpu, "module: 4 threads on 4 tokens", g.moduleTokens, 3.0, false, options);
    }
    ReportParallel(pool, hostCpu, "module: 4 threads on one token", first(g.moduleOneToken, 4), 0.9, false, options,
                   g.dwModuleToken);
    ReportParallel(pool, hostCpu, "module: 8 threads on one token", g.moduleOneToken, 0.9, false, options,
                   g.dwModuleToken);
    ReportParallel(pool, hostCpu, "flat API: 4 threads on one token, a handle each", first(g.flatHandles, 4), 0.9,
                   false, options, g.dwFlatToken);
    ReportParallel(pool, hostCpu, "flat API: 8 threads on one token, a handle each", g.flatHandles, 0.9, false,
                   options, g.dwFlatToken);
    ReportParallel(pool, hostCpu, "flat API (reference): 4 threads on one shared handle",
                   std::vector<SSigner>(kParallel, SSigner{0, 0, g.pSm2, nullptr}), 0.9, true, options, g.dwFlatToken);
    if (!bOneToken) {
      ReportParallel(pool, hostCpu, "flat API (reference): 4 threads on 4 tokens", g.flatTokens, 3.0, true, options);
      ReportParallel(pool, hostCpu, "flat API (reference): 4 tokens, 4 simulators", g.flatOwnServers, 3.0, true,
                     options);
    }
  }
  ReleaseKey(&g.pSm2);
  ReleaseKey(&g.pRsa);
  for (std::size_t i = 1; i < g.flatTokens.size(); ++i) ReleaseKey(&g.flatTokens[i].pFlatKey);
  for (std::size_t i = 1; i < g.flatOwnServers.size(); ++i) ReleaseKey(&g.flatOwnServers[i].pFlatKey);
  for (SSigner& signer : g.flatHandles) ReleaseKey(&signer.pFlatKey);
  for (IDeviceOperator*& pDev : g.flatDevices) CloseDevice(&pDev);
  g.ownServers.clear();
  CloseDevice(&g.pDev);
  g.p->C_CloseSession(g.hSession);
  g.p->C_Finalize(nullptr);
  return 0;
}
