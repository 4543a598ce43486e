// What a process that keeps contexts, keys, hashes and listings sees when
// another process (or another thread of its own) changes the token's
// containers in the meantime, through CryptoAPI as applications call it. The
// program runs once on an SM2 token and once on an RSA token
// (ZIMO_TEST_TOKEN_FAMILY=rsa), and both once more on a token whose change
// count no process can use (ZIMO_TEST_CHANGE_COUNT=taken); the other
// processes are this same program started as workers, each on the
// token its parent's server serves.
#include <windows.h>
#include <wincrypt.h>
#include <gtest/gtest.h>
#include <zimo/sim/SimTokenServer.h>
#include <zimo/test/OsslBlobs.h>
#include <zimo/test/ProviderRegistration.h>
#include <zimo/test/ProviderSuite.h>
#include <zimo/test/TakenChangeSection.h>
#include <zimo/test/WorkerProcess.h>
#include <zimo/ZiMiddleware.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zimo::test {
namespace {

using Bytes = std::vector<BYTE>;

constexpr char kUserPin[] = "804917";  // the simulated token's user PIN
constexpr DWORD kSetFallbackPin = 82;  // the provider's process-wide fallback PIN
constexpr BYTE kSm2Family = 19;
constexpr BYTE kRsaFamily = 3;
constexpr ALG_ID kCalgSm3 = 0x800F;
// What a step answers when the call succeeded with the wrong result, and
// when a step before the one checked failed.
constexpr DWORD kWrongAnswer = 0xE0000001;
constexpr DWORD kEarlierStepFailed = 0xE0000002;

// Set in a worker process of this program to its job (see Worker below).
constexpr char kWorkerVariable[] = "ZIMO_CSP_OTHER_PROCESS_WORKER";

DWORD Code(BOOL bOk) { return bOk ? 0 : GetLastError(); }

bool IsRsaRun() {
  const char* psz = std::getenv("ZIMO_TEST_TOKEN_FAMILY");
  return psz != nullptr && std::strcmp(psz, "rsa") == 0;
}

bool IsWorker() { return GetEnvironmentVariableA(kWorkerVariable, nullptr, 0) != 0; }

// A run where no process can use the token's change count
// (ZIMO_TEST_CHANGE_COUNT=taken): another program made its section first,
// of another layout, before the token was inserted.
bool IsCountTakenRun() {
  const char* psz = std::getenv("ZIMO_TEST_CHANGE_COUNT");
  return psz != nullptr && std::strcmp(psz, "taken") == 0;
}

// The key pairs and hash of the token's family.
ALG_ID SignatureAlg() { return IsRsaRun() ? AT_SIGNATURE : kCalgSm2Sign; }
ALG_ID HashAlg() { return IsRsaRun() ? CALG_SHA_256 : kCalgSm3; }

DWORD Acquire(HCRYPTPROV* phProv, const std::string& strName, DWORD dwFlags) {
  return Code(CryptAcquireContextA(phProv, strName.empty() ? nullptr : strName.c_str(), kProviderName, PROV_RSA_FULL,
                                   dwFlags));
}

DWORD Delete(const std::string& strName) {
  HCRYPTPROV h = 0;
  return Acquire(&h, strName, CRYPT_DELETEKEYSET);
}

// A container with an exchange and a signature key pair of the family
// (dwFlags 0: new key pairs in the container that exists; bOtherFamily:
// pairs of the other family, RSA on an SM2 token and SM2 on an RSA one).
DWORD Make(const std::string& strName, bool bKeyPairs, DWORD dwFlags = CRYPT_NEWKEYSET, bool bOtherFamily = false) {
  HCRYPTPROV h = 0;
  DWORD dw = Acquire(&h, strName, dwFlags);
  const bool bRsa = IsRsaRun() != bOtherFamily;
  for (const ALG_ID algId : {bRsa ? AT_KEYEXCHANGE : kCalgSm2Keyx, bRsa ? AT_SIGNATURE : kCalgSm2Sign}) {
    HCRYPTKEY hKey = 0;
    if (dw == 0 && bKeyPairs) dw = Code(CryptGenKey(h, algId, 0, &hKey));
    if (hKey != 0) CryptDestroyKey(hKey);
  }
  if (h != 0) CryptReleaseContext(h, 0);
  return dw;
}

// A container with an RSA-1024 signature pair and nothing else, made in a
// context that was handed the PIN, as an enrolment makes it before its
// certificate comes (the token of either family makes RSA pairs).
DWORD MakeRsaSignature(const std::string& strName) {
  HCRYPTPROV h = 0;
  DWORD dw = Acquire(&h, strName, CRYPT_NEWKEYSET);
  if (dw == 0) dw = Code(CryptSetProvParam(h, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(kUserPin), 0));
  HCRYPTKEY hKey = 0;
  if (dw == 0) dw = Code(CryptGenKey(h, AT_SIGNATURE, 1024u << 16, &hKey));
  if (hKey != 0) CryptDestroyKey(hKey);
  if (h != 0) CryptReleaseContext(h, 0);
  return dw;
}

DWORD ExportPublic(HCRYPTKEY hKey, Bytes* pBlob) {
  DWORD cb = 0;
  if (!CryptExportKey(hKey, 0, PUBLICKEYBLOB, 0, nullptr, &cb)) return GetLastError();
  pBlob->resize(cb);
  if (!CryptExportKey(hKey, 0, PUBLICKEYBLOB, 0, pBlob->data(), &cb)) return GetLastError();
  pBlob->resize(cb);
  return 0;
}

const Bytes& Message() {
  static const Bytes message(100, 0x4D);
  return message;
}

// The hash of the message the family's signature covers.
DWORD HashMessage(HCRYPTPROV hProv, HCRYPTHASH* phHash) {
  *phHash = 0;
  if (!CryptCreateHash(hProv, HashAlg(), 0, 0, phHash)) return GetLastError();
  return Code(CryptHashData(*phHash, Message().data(), static_cast<DWORD>(Message().size()), 0));
}

// The signature key's signature of the hash.
DWORD SignatureOf(HCRYPTHASH hHash, Bytes* pSig) {
  pSig->assign(512, 0);
  DWORD cb = static_cast<DWORD>(pSig->size());
  if (!CryptSignHashA(hHash, AT_SIGNATURE, nullptr, 0, pSig->data(), &cb)) return GetLastError();
  pSig->resize(cb);
  return 0;
}

// OpenSSL verifies the family's signature of the message with blob.
bool VerifiesWith(const Bytes& blob, const Bytes& sig) {
  if (IsRsaRun()) {
    Bytes digest(32);
    unsigned n = 0;
    EVP_Digest(Message().data(), Message().size(), digest.data(), &n, EVP_sha256(), nullptr);
    return OsslRsaVerifiesDigest(blob, EVP_sha256(), digest, sig);
  }
  return OsslSm2VerifiesMessage(blob, Message(), sig);
}

// The signature key's signature of the hash; 0 only when OpenSSL verifies it
// with blob.
DWORD SignedBy(HCRYPTHASH hHash, const Bytes& blob) {
  Bytes sig;
  const DWORD dw = SignatureOf(hHash, &sig);
  if (dw != 0) return dw;
  return VerifiesWith(blob, sig) ? 0 : kWrongAnswer;
}

// A new hash of the message signed through the context.
DWORD SignsFor(HCRYPTPROV hProv, const Bytes& blob) {
  HCRYPTHASH hHash = 0;
  DWORD dw = HashMessage(hProv, &hHash);
  if (dw == 0) dw = SignedBy(hHash, blob);
  if (hHash != 0) CryptDestroyHash(hHash);
  return dw;
}

// A file for a worker's answer, unique to this process and job.
std::string AnswerFile(const std::string& strTag) {
  char szTemp[MAX_PATH] = {};
  GetTempPathA(MAX_PATH, szTemp);
  return std::string(szTemp) + "zimo-other-process-" + std::to_string(GetCurrentProcessId()) + "-" + strTag + ".txt";
}

// Runs "<verb> <name>..." in a worker process: its answer is the code of
// the first step that failed (0 when all went through). The answer comes
// through a file, not the exit code: what the process does at its exit is
// not what these tests look at.
DWORD InOtherProcess(const std::string& strJob) {
  static unsigned s_nJob = 0;
  const std::string strFile = AnswerFile(std::to_string(++s_nJob));
  DeleteFileA(strFile.c_str());
  PROCESS_INFORMATION info{};
  if (!StartWorkerProcess(kWorkerVariable, strFile + " " + strJob, "COtherProcessChanges.Worker", 0, &info)) {
    return kEarlierStepFailed;
  }
  WaitForSingleObject(info.hProcess, 120000);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  std::ifstream in(strFile);
  unsigned long ulCode = kEarlierStepFailed;
  if (!(in >> std::hex >> ulCode)) ulCode = kEarlierStepFailed;
  in.close();
  DeleteFileA(strFile.c_str());
  return static_cast<DWORD>(ulCode);
}

// PP_ENUMCONTAINERS from CRYPT_FIRST to its end; between runs after the
// item of that index was handed out.
DWORD Walk(HCRYPTPROV hProv, std::vector<std::string>* pNames,
           const std::function<void(std::size_t, const std::string&)>& between = nullptr) {
  pNames->clear();
  DWORD dwFlags = CRYPT_FIRST;
  for (;;) {
    char szName[256] = {};
    DWORD cb = sizeof(szName);
    if (!CryptGetProvParam(hProv, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(szName), &cb, dwFlags)) {
      return GetLastError() == ERROR_NO_MORE_ITEMS ? 0 : GetLastError();
    }
    pNames->push_back(szName);
    if (between) between(pNames->size() - 1, szName);
    dwFlags = 0;
  }
}

std::string Joined(const std::vector<std::string>& names) {
  std::string str = "[";
  for (const std::string& strName : names) str += (str.size() > 1 ? ", " : "") + strName;
  return str + "]";
}

bool Lists(const std::vector<std::string>& names, const std::string& strName) {
  return std::find(names.begin(), names.end(), strName) != names.end();
}

class COtherProcessChanges : public CProviderSuite<COtherProcessChanges> {
 protected:
  static void SetUpTestSuite() {
    KeepTokenShimsLoaded();
    // A worker uses the provider its parent registered and the token of the
    // server its parent started.
    if (IsWorker()) return;
    CProviderSuite::SetUpTestSuite();
    if (s_pServer == nullptr) return;
    zimo::sim::SSimTokenIdentity identity;
    identity.byAlgFamily = IsRsaRun() ? kRsaFamily : kSm2Family;
    identity.strSerial = (IsRsaRun() ? "OR" : "OS") + std::to_string(GetCurrentProcessId() % 10000);
    if (IsCountTakenRun()) {
      constexpr DWORD kSectionSize = 4096;
      s_pTakenCount = std::make_unique<CTakenChangeSection>(identity.strSerial, CTakenChangeSection::EOwner::User,
                                                            kSectionSize, std::vector<std::uint64_t>{7, 3, 5});
      if (!s_pTakenCount->Made()) return;
    }
    const auto entry = s_pServer->AddToken(identity);
    if (entry.has_value()) s_token = *entry;
  }
  static void TearDownTestSuite() {
    if (IsWorker()) return;
    if (s_pServer != nullptr) s_pServer->RemoveToken(s_token.dwIndex);
    CProviderSuite::TearDownTestSuite();
    s_pTakenCount.reset();
  }
  void SetUp() override {
    if (IsWorker()) return;
    ASSERT_NO_FATAL_FAILURE(CProviderSuite::SetUp());
    ASSERT_FALSE(s_token.strDevicePath.empty());
    ASSERT_EQ(Acquire(&m_hVerify, "", CRYPT_VERIFYCONTEXT), 0u);
    ASSERT_TRUE(CryptSetProvParam(m_hVerify, kSetFallbackPin, reinterpret_cast<const BYTE*>(kUserPin), 0));
  }
  void TearDown() override {
    if (m_hVerify != 0) CryptReleaseContext(m_hVerify, 0);
  }

  // A name unique to this run.
  static std::string Named(const std::string& strStem) {
    return strStem + "-" + std::to_string(GetCurrentProcessId() % 10000);
  }

  // The containers the simulated token holds, as the token itself counts
  // them (~0 when the server does not answer).
  static std::uint32_t TokenHolds() {
    const auto status = s_pServer->GetTokenStatus(s_token.dwIndex);
    return status.has_value() ? status->cContainers : ~0u;
  }

  HCRYPTPROV m_hVerify = 0;
  static inline zimo::sim::SSimTokenEntry s_token{};
  static inline std::unique_ptr<CTakenChangeSection> s_pTakenCount;
};

// The "busyexit" worker's thread: hashes through the provider on a verify
// context until the process ends. Host work only: a thread that Wine ends
// while it reads a pipe (every token command through the simulated token
// does) can die holding Wine's own memory lock, and the end of the process
// then waits inside Wine (see the PKCS#11 module's busy-exit child).
DWORD WINAPI HashUntilTheEnd(LPVOID pvProv) {
  const HCRYPTPROV hProv = reinterpret_cast<HCRYPTPROV>(pvProv);
  for (;;) {
    HCRYPTHASH hHash = 0;
    if (CryptCreateHash(hProv, CALG_SHA_256, 0, 0, &hHash)) {
      CryptHashData(hHash, Message().data(), static_cast<DWORD>(Message().size()), 0);
      BYTE rgb[32] = {};
      DWORD cb = sizeof(rgb);
      CryptGetHashParam(hHash, HP_HASHVAL, rgb, &cb, 0);
      CryptDestroyHash(hHash);
    }
  }
}

// The worker: its job is "<answer file> <verb> <name>...", the verb one of
// "make" (a container with both key pairs of the family), "new" (a
// container without keys), "delete", "remake" (deleted, then made again
// with new key pairs), "keys" (new key pairs in the container that
// exists), "otherkeys" (as "keys", of the other family) and "rsasig" (a
// container with an RSA-1024 signature pair only), done for each
// name in turn, or "first", "flatdelete" or
// "flatkeys" (below); the answer file gets the code of the first step
// that failed, in hexadecimal.
TEST_F(COtherProcessChanges, Worker) {
  char szJob[1024] = {};
  if (GetEnvironmentVariableA(kWorkerVariable, szJob, sizeof(szJob)) == 0) GTEST_SKIP() << "worker only";
  std::istringstream job(szJob);
  std::string strFile;
  std::string strVerb;
  job >> strFile >> strVerb;
  // "first": a silent CRYPT_NEWKEYSET of the name is the process's first
  // acquisition, so that it loads the token; it has no PIN yet, so it gets
  // as far as the PIN (NTE_SILENT_CONTEXT: the count let it through), and
  // the container is then made as "new" makes it.
  if (strVerb == "first") {
    std::string strName;
    job >> strName;
    HCRYPTPROV h = 0;
    DWORD dwFirst = Acquire(&h, strName, CRYPT_NEWKEYSET | CRYPT_SILENT);
    if (h != 0) CryptReleaseContext(h, 0);
    if (dwFirst == static_cast<DWORD>(NTE_SILENT_CONTEXT)) dwFirst = 0;
    if (dwFirst != 0) {
      std::ofstream(strFile) << std::hex << dwFirst << "\n";
      EXPECT_EQ(dwFirst, 0u) << szJob;
      return;
    }
    job.clear();
    job.str(strName);
    strVerb = "new";
  }
  // "busyexit": main returns (exit) while a thread of its own hashes
  // through the provider; the answer is written before.
  if (strVerb == "busyexit") {
    HCRYPTPROV hProv = 0;
    DWORD dwCode = Acquire(&hProv, "", CRYPT_VERIFYCONTEXT);
    const HANDLE hThread =
        dwCode == 0 ? CreateThread(nullptr, 0, &HashUntilTheEnd, reinterpret_cast<LPVOID>(hProv), 0, nullptr) : nullptr;
    if (dwCode == 0 && hThread == nullptr) dwCode = GetLastError();
    if (hThread != nullptr) CloseHandle(hThread);
    // The thread is at work in the provider when the process ends.
    Sleep(50);
    std::ofstream(strFile) << std::hex << dwCode << "\n";
    std::exit(dwCode == 0 ? 0 : 1);
  }
  // "flatdelete <device path> <name>": deleted through the device library's
  // flat API, as a program that does not go through the provider deletes
  // it (no notice to the provider's processes).
  // "flatkeys <device path> <name>": the container's signature pair made
  // again in place, of the algorithm it has, through the flat API.
  if (strVerb == "flatdelete" || strVerb == "flatkeys") {
    std::string strPath;
    std::string strName;
    job >> strPath >> strName;
    IDeviceOperator* pDev = nullptr;
    HRESULT hr = OpenDevice(static_cast<int>(ZI_DRV_HID), strPath.c_str(), 0, &pDev);
    constexpr BYTE kUserPinType = 1;
    if (SUCCEEDED(hr)) hr = VerifyPIN(pDev, kUserPinType, kUserPin, static_cast<BYTE>(sizeof(kUserPin) - 1));
    if (SUCCEEDED(hr) && strVerb == "flatdelete") hr = DeleteContainer(pDev, strName.c_str());
    if (SUCCEEDED(hr) && strVerb == "flatkeys") {
      BYTE byAlg = 0;
      CAsymKeyObject* pKey = nullptr;
      hr = GetUserKey(pDev, strName.c_str(), ZI_KEY_SIGNATURE, &byAlg, &pKey);
      if (pKey != nullptr) ReleaseKey(&pKey);
      if (SUCCEEDED(hr)) hr = GenerateKeyPair(pDev, strName.c_str(), ZI_KEY_SIGNATURE, byAlg, &pKey);
      if (pKey != nullptr) ReleaseKey(&pKey);
    }
    if (pDev != nullptr) CloseDevice(&pDev);
    std::ofstream(strFile) << std::hex << static_cast<DWORD>(hr) << "\n";
    EXPECT_EQ(hr, S_OK) << szJob;
    return;
  }
  HCRYPTPROV hVerify = 0;
  DWORD dwCode = Acquire(&hVerify, "", CRYPT_VERIFYCONTEXT);
  if (dwCode == 0) {
    dwCode = Code(CryptSetProvParam(hVerify, kSetFallbackPin, reinterpret_cast<const BYTE*>(kUserPin), 0));
  }
  for (std::string strName; dwCode == 0 && job >> strName;) {
    if (strVerb == "delete" || strVerb == "remake") dwCode = Delete(strName);
    if (dwCode == 0 && strVerb == "rsasig") {
      dwCode = MakeRsaSignature(strName);
    } else if (dwCode == 0 && (strVerb == "keys" || strVerb == "otherkeys")) {
      dwCode = Make(strName, true, 0, strVerb == "otherkeys");
    } else if (dwCode == 0 && strVerb != "delete") {
      dwCode = Make(strName, strVerb != "new");
    }
  }
  if (hVerify != 0) CryptReleaseContext(hVerify, 0);
  std::ofstream(strFile) << std::hex << dwCode << "\n";
  EXPECT_EQ(dwCode, 0u) << szJob;
}

// A context, its keys and its hashes belong to the container they were
// opened on. Once another process deleted it, whatever that process made
// under its name since, every call through them that needs the container
// answers NTE_BAD_KEYSET, as for a deleted container, and only a new
// acquisition reaches the new container.
TEST_F(COtherProcessChanges, AHeldContextKeepsToTheContainerItWasOpenedOn) {
  const char* const pszFamily = IsRsaRun() ? "[RSA token] " : "[SM2 token] ";
  // In the third case this process lists the token after the other
  // process deleted the container and again after it made it without key
  // pairs, before it makes them: what this process read of the container
  // then is of neither the old one nor the new one as it ends up.
  struct SCase {
    const char* pszWhat;
    const char* pszJob;
    bool bListedBetween;
  };
  const SCase cases[] = {{"deleted", "delete", false},
                         {"deleted and made again", "remake", false},
                         {"deleted and made again (listed here between the steps)", "remake", true}};
  for (const SCase& one : cases) {
    SCOPED_TRACE(std::string(pszFamily) + "the container " + one.pszWhat + " by another process");
    const std::string strName = Named(std::string("held-") + one.pszJob);
    ASSERT_EQ(Make(strName, true), 0u);

    // What the process holds: the context, both its keys, a hash made
    // before, a cipher text of its exchange key.
    HCRYPTPROV hOld = 0;
    ASSERT_EQ(Acquire(&hOld, strName, 0), 0u);
    HCRYPTKEY hOldSign = 0;
    HCRYPTKEY hOldExchange = 0;
    ASSERT_TRUE(CryptGetUserKey(hOld, AT_SIGNATURE, &hOldSign));
    ASSERT_TRUE(CryptGetUserKey(hOld, AT_KEYEXCHANGE, &hOldExchange));
    Bytes oldBlob;
    ASSERT_EQ(ExportPublic(hOldSign, &oldBlob), 0u);
    ASSERT_EQ(SignsFor(hOld, oldBlob), 0u);
    HCRYPTHASH hBefore = 0;
    ASSERT_EQ(HashMessage(hOld, &hBefore), 0u);
    const Bytes plain(16, 0x5C);
    Bytes cipher = plain;
    cipher.resize(512);
    DWORD cbCipher = static_cast<DWORD>(plain.size());
    ASSERT_TRUE(CryptEncrypt(hOldExchange, 0, TRUE, 0, cipher.data(), &cbCipher, static_cast<DWORD>(cipher.size())));
    cipher.resize(cbCipher);

    if (one.bListedBetween) {
      std::vector<std::string> names;
      for (const char* pszStep : {"delete ", "new "}) {
        ASSERT_EQ(InOtherProcess(pszStep + strName), 0u) << pszStep;
        ASSERT_EQ(Walk(m_hVerify, &names), 0u);
      }
      ASSERT_EQ(InOtherProcess("keys " + strName), 0u);
    } else {
      ASSERT_EQ(InOtherProcess(std::string(one.pszJob) + " " + strName), 0u);
    }

    const bool bRemade = std::strcmp(one.pszJob, "remake") == 0;
    struct SRow {
      const char* pszWhat;
      std::function<DWORD()> fn;
      DWORD dwExpected;
    };
    const std::vector<SRow> rows = {
        {"the old context signs a new hash", [&] { return SignsFor(hOld, oldBlob); },
         static_cast<DWORD>(NTE_BAD_KEYSET)},
        {"the hash made before is signed", [&] { return SignedBy(hBefore, oldBlob); },
         static_cast<DWORD>(NTE_BAD_KEYSET)},
        {"CryptGetUserKey on the old context",
         [&] {
           HCRYPTKEY hKey = 0;
           const DWORD dw = Code(CryptGetUserKey(hOld, AT_SIGNATURE, &hKey));
           if (hKey != 0) CryptDestroyKey(hKey);
           return dw;
         },
         static_cast<DWORD>(NTE_BAD_KEYSET)},
        {"the old key handle's PUBLICKEYBLOB",
         [&] {
           Bytes blob;
           const DWORD dw = ExportPublic(hOldSign, &blob);
           return dw != 0 ? dw : blob == oldBlob ? 0 : kWrongAnswer;
         },
         static_cast<DWORD>(NTE_BAD_KEYSET)},
        {"the old exchange key decrypts",
         [&] {
           Bytes data = cipher;
           DWORD cb = static_cast<DWORD>(data.size());
           if (!CryptDecrypt(hOldExchange, 0, TRUE, 0, data.data(), &cb)) return GetLastError();
           data.resize(cb);
           return data == plain ? 0 : kWrongAnswer;
         },
         static_cast<DWORD>(NTE_BAD_KEYSET)},
        {"a new acquisition",
         [&] {
           HCRYPTPROV hNew = 0;
           DWORD dw = Acquire(&hNew, strName, 0);
           HCRYPTKEY hKey = 0;
           Bytes newBlob;
           if (dw == 0) dw = Code(CryptGetUserKey(hNew, AT_SIGNATURE, &hKey));
           if (dw == 0) dw = ExportPublic(hKey, &newBlob);
           if (dw == 0) dw = newBlob != oldBlob ? SignsFor(hNew, newBlob) : kWrongAnswer;
           if (hKey != 0) CryptDestroyKey(hKey);
           if (hNew != 0) CryptReleaseContext(hNew, 0);
           return dw;
         },
         bRemade ? 0u : static_cast<DWORD>(NTE_BAD_KEYSET)},
    };
    for (const SRow& row : rows) {
      SetLastError(0);
      const DWORD dwCode = row.fn();
      EXPECT_EQ(dwCode, row.dwExpected) << row.pszWhat << ": 0x" << std::hex << dwCode << ", expected 0x"
                                        << row.dwExpected;
    }
    CryptDestroyHash(hBefore);
    CryptDestroyKey(hOldSign);
    CryptDestroyKey(hOldExchange);
    CryptReleaseContext(hOld, 0);
    if (bRemade) {
      EXPECT_EQ(Delete(strName), 0u);
    }
  }
}

// Key pairs another process made in a container this process read before
// (one it found without keys, or one whose key pairs were made again in
// place, the container's own stamp unchanged): a new acquisition reads them
// and signs with the token's key of now, its signature judged by OpenSSL
// with the public key the token hands out.
TEST_F(COtherProcessChanges, ANewAcquisitionReadsKeyPairsAnotherProcessMade) {
  const char* const pszFamily = IsRsaRun() ? "[RSA token] " : "[SM2 token] ";
  struct SCase {
    const char* pszWhat;
    bool bKeyPairsBefore;
  };
  const SCase cases[] = {{"in a container read without keys", false},
                         {"again in place of the key pairs read", true}};
  for (const SCase& one : cases) {
    SCOPED_TRACE(std::string(pszFamily) + "key pairs made by another process " + one.pszWhat);
    const std::string strName = Named(one.bKeyPairsBefore ? "inplace" : "keyless");
    ASSERT_EQ(Make(strName, one.bKeyPairsBefore), 0u);
    // Read here, and signed with, when it has a key.
    HCRYPTPROV hRead = 0;
    ASSERT_EQ(Acquire(&hRead, strName, 0), 0u);
    Bytes oldBlob;
    if (one.bKeyPairsBefore) {
      HCRYPTKEY hKey = 0;
      ASSERT_TRUE(CryptGetUserKey(hRead, AT_SIGNATURE, &hKey));
      ASSERT_EQ(ExportPublic(hKey, &oldBlob), 0u);
      CryptDestroyKey(hKey);
      ASSERT_EQ(SignsFor(hRead, oldBlob), 0u);
    }
    CryptReleaseContext(hRead, 0);

    ASSERT_EQ(InOtherProcess("keys " + strName), 0u);

    HCRYPTPROV hNew = 0;
    ASSERT_EQ(Acquire(&hNew, strName, 0), 0u);
    HCRYPTKEY hKey = 0;
    Bytes newBlob;
    EXPECT_TRUE(CryptGetUserKey(hNew, AT_SIGNATURE, &hKey)) << std::hex << GetLastError();
    if (hKey != 0) {
      EXPECT_EQ(ExportPublic(hKey, &newBlob), 0u);
      EXPECT_NE(newBlob, oldBlob);
      EXPECT_EQ(SignsFor(hNew, newBlob), 0u) << "the signature verifies with the token's key of now";
      CryptDestroyKey(hKey);
    }
    CryptReleaseContext(hNew, 0);
    EXPECT_EQ(Delete(strName), 0u);
  }
}

// A hash made in a held context, then the container's signature key pair
// made again in place (the container's own stamp unchanged: the context
// stays good) by another process (through the provider or the flat API) or
// through another context of this one.
// CryptSignHash names a key spec, not a key: the hash made before is signed
// by the token's key of now, an SM2 one over the Z value of that key, so
// that the signature verifies under it; so is a new hash. A key handle
// taken before the change names the pair it was got for: NTE_BAD_KEY.
// Where no change count can be used, the held context knows its container
// by its pairs' public keys: a pair another process made in place of one
// of them counts as the container made again (NTE_BAD_KEYSET), one this
// process made does not.
TEST_F(COtherProcessChanges, AHashOutlivesTheKeyPairItWasMadeFor) {
  const char* const pszFamily = IsRsaRun() ? "[RSA token] " : "[SM2 token] ";
  struct SCase {
    const char* pszWhat;
    std::function<DWORD(const std::string& strName)> remake;
    bool bOtherProcess;
  };
  const std::vector<SCase> cases = {
      {"another process", [](const std::string& strName) { return InOtherProcess("keys " + strName); }, true},
      {"another context of this process", [](const std::string& strName) { return Make(strName, true, 0); }, false},
      {"another process through the flat API",
       [](const std::string& strName) { return InOtherProcess("flatkeys " + s_token.strDevicePath + " " + strName); },
       true},
  };
  for (const SCase& one : cases) {
    SCOPED_TRACE(std::string(pszFamily) + "the signature pair made again in place by " + one.pszWhat);
    const std::string strName = Named("rekeyed");
    ASSERT_EQ(Make(strName, true), 0u);
    HCRYPTPROV hHeld = 0;
    ASSERT_EQ(Acquire(&hHeld, strName, 0), 0u);
    HCRYPTKEY hOldKey = 0;
    ASSERT_TRUE(CryptGetUserKey(hHeld, AT_SIGNATURE, &hOldKey));
    Bytes oldBlob;
    ASSERT_EQ(ExportPublic(hOldKey, &oldBlob), 0u);
    // A signature first: the process keeps the key's public point.
    ASSERT_EQ(SignsFor(hHeld, oldBlob), 0u);
    HCRYPTHASH hBefore = 0;
    ASSERT_EQ(HashMessage(hHeld, &hBefore), 0u);

    ASSERT_EQ(one.remake(strName), 0u);

    // Signed through the held context alone, before anything else of this
    // process reads the token's list again.
    Bytes sigBefore;
    const DWORD dwBefore = SignatureOf(hBefore, &sigBefore);
    Bytes sigNew;
    HCRYPTHASH hAfter = 0;
    DWORD dwAfter = HashMessage(hHeld, &hAfter);
    if (dwAfter == 0) dwAfter = SignatureOf(hAfter, &sigNew);
    if (hAfter != 0) CryptDestroyHash(hAfter);

    // The token's key of now, as a new acquisition hands it out.
    Bytes newBlob;
    {
      HCRYPTPROV hNew = 0;
      ASSERT_EQ(Acquire(&hNew, strName, 0), 0u);
      HCRYPTKEY hNewKey = 0;
      EXPECT_TRUE(CryptGetUserKey(hNew, AT_SIGNATURE, &hNewKey)) << std::hex << GetLastError();
      if (hNewKey != 0) {
        EXPECT_EQ(ExportPublic(hNewKey, &newBlob), 0u);
      }
      if (hNewKey != 0) CryptDestroyKey(hNewKey);
      CryptReleaseContext(hNew, 0);
    }
    ASSERT_FALSE(newBlob.empty());
    ASSERT_NE(newBlob, oldBlob);

    Bytes throughOld;
    const DWORD dwOldKey = ExportPublic(hOldKey, &throughOld);
    if (IsCountTakenRun() && one.bOtherProcess) {
      EXPECT_EQ(dwBefore, static_cast<DWORD>(NTE_BAD_KEYSET)) << std::hex << dwBefore;
      EXPECT_EQ(dwAfter, static_cast<DWORD>(NTE_BAD_KEYSET)) << std::hex << dwAfter;
      EXPECT_EQ(dwOldKey, static_cast<DWORD>(NTE_BAD_KEYSET)) << std::hex << dwOldKey;
    } else {
      EXPECT_EQ(dwBefore, 0u) << std::hex << dwBefore;
      EXPECT_TRUE(dwBefore == 0 && VerifiesWith(newBlob, sigBefore))
          << "the hash made before is signed by the key of now; its signature verifies under the old key: "
          << (dwBefore == 0 && VerifiesWith(oldBlob, sigBefore));
      EXPECT_EQ(dwAfter, 0u) << std::hex << dwAfter;
      EXPECT_TRUE(dwAfter == 0 && VerifiesWith(newBlob, sigNew)) << "a new hash is signed by the key of now";
      EXPECT_EQ(dwOldKey, static_cast<DWORD>(NTE_BAD_KEY))
          << "the key handle taken before names the old pair: 0x" << std::hex << dwOldKey;
    }
    CryptDestroyKey(hOldKey);

    CryptDestroyHash(hBefore);
    CryptReleaseContext(hHeld, 0);
    EXPECT_EQ(Delete(strName), 0u);
  }
}

// A key handle names the key pair it was got for. Once another process
// made that pair again in place (of the token's family, or of the other
// one), the handle's export, verification, encryption, decryption and
// parameter reads answer NTE_BAD_KEY, and a new CryptGetUserKey on the
// held context reaches the new pair. Where no change count can be used,
// the held context itself counts as opened on another container
// (NTE_BAD_KEYSET), and a new acquisition reaches the new pair.
TEST_F(COtherProcessChanges, AHeldKeyHandleNamesThePairItWasGotFor) {
  const char* const pszFamily = IsRsaRun() ? "[RSA token] " : "[SM2 token] ";
  struct SCase {
    const char* pszWhat;
    const char* pszJob;
  };
  const SCase cases[] = {{"of the token's family", "keys"}, {"of the other family", "otherkeys"}};
  const DWORD dwHeldAnswer = IsCountTakenRun() ? static_cast<DWORD>(NTE_BAD_KEYSET) : static_cast<DWORD>(NTE_BAD_KEY);
  for (const SCase& one : cases) {
    SCOPED_TRACE(std::string(pszFamily) + "both pairs made again in place by another process, " + one.pszWhat);
    const std::string strName = Named("pairs");
    ASSERT_EQ(Make(strName, true), 0u);
    HCRYPTPROV hHeld = 0;
    ASSERT_EQ(Acquire(&hHeld, strName, 0), 0u);
    HCRYPTKEY hSign = 0;
    HCRYPTKEY hExchange = 0;
    ASSERT_TRUE(CryptGetUserKey(hHeld, AT_SIGNATURE, &hSign));
    ASSERT_TRUE(CryptGetUserKey(hHeld, AT_KEYEXCHANGE, &hExchange));
    Bytes oldBlob;
    ASSERT_EQ(ExportPublic(hSign, &oldBlob), 0u);
    Bytes signature;
    HCRYPTHASH hHash = 0;
    ASSERT_EQ(HashMessage(hHeld, &hHash), 0u);
    ASSERT_EQ(SignatureOf(hHash, &signature), 0u);
    CryptDestroyHash(hHash);
    // The hash its verification takes, made before the change.
    HCRYPTHASH hToVerify = 0;
    ASSERT_EQ(HashMessage(hHeld, &hToVerify), 0u);
    const Bytes plain(16, 0x3A);
    Bytes cipher = plain;
    cipher.resize(512);
    DWORD cbCipher = static_cast<DWORD>(plain.size());
    ASSERT_TRUE(CryptEncrypt(hExchange, 0, TRUE, 0, cipher.data(), &cbCipher, static_cast<DWORD>(cipher.size())));
    cipher.resize(cbCipher);

    ASSERT_EQ(InOtherProcess(std::string(one.pszJob) + " " + strName), 0u);

    const auto keyParam = [](HCRYPTKEY hKey, DWORD dwParam) {
      BYTE rgb[64] = {};
      DWORD cb = sizeof(rgb);
      return Code(CryptGetKeyParam(hKey, dwParam, rgb, &cb, 0));
    };
    struct SRow {
      const char* pszWhat;
      std::function<DWORD()> fn;
    };
    const std::vector<SRow> rows = {
        {"the signature key's PUBLICKEYBLOB",
         [&] {
           Bytes blob;
           return ExportPublic(hSign, &blob);
         }},
        {"the signature key verifies its earlier signature",
         [&] {
           return Code(CryptVerifySignatureA(hToVerify, signature.data(), static_cast<DWORD>(signature.size()), hSign,
                                             nullptr, 0));
         }},
        {"the exchange key encrypts",
         [&] {
           Bytes data = plain;
           data.resize(512);
           DWORD cb = static_cast<DWORD>(plain.size());
           return Code(CryptEncrypt(hExchange, 0, TRUE, 0, data.data(), &cb, static_cast<DWORD>(data.size())));
         }},
        {"the exchange key decrypts its earlier cipher text",
         [&] {
           Bytes data = cipher;
           DWORD cb = static_cast<DWORD>(data.size());
           return Code(CryptDecrypt(hExchange, 0, TRUE, 0, data.data(), &cb));
         }},
        {"KP_ALGID of the signature key", [&] { return keyParam(hSign, KP_ALGID); }},
        {"KP_KEYLEN of the exchange key", [&] { return keyParam(hExchange, KP_KEYLEN); }},
        {"CryptDuplicateKey of the signature key",
         [&] {
           HCRYPTKEY hCopy = 0;
           const DWORD dw = Code(CryptDuplicateKey(hSign, nullptr, 0, &hCopy));
           if (hCopy != 0) CryptDestroyKey(hCopy);
           return dw;
         }},
    };
    for (const SRow& row : rows) {
      SetLastError(0);
      const DWORD dwCode = row.fn();
      EXPECT_EQ(dwCode, dwHeldAnswer) << row.pszWhat << ": 0x" << std::hex << dwCode;
    }

    // The token's signature key of now, as a new acquisition hands it out.
    Bytes newBlob;
    {
      HCRYPTPROV hNew = 0;
      ASSERT_EQ(Acquire(&hNew, strName, 0), 0u);
      HCRYPTKEY hKey = 0;
      EXPECT_TRUE(CryptGetUserKey(hNew, AT_SIGNATURE, &hKey)) << std::hex << GetLastError();
      if (hKey != 0) {
        EXPECT_EQ(ExportPublic(hKey, &newBlob), 0u);
        CryptDestroyKey(hKey);
      }
      CryptReleaseContext(hNew, 0);
    }
    ASSERT_FALSE(newBlob.empty());
    EXPECT_NE(newBlob, oldBlob);
    // A new key handle of the held context.
    HCRYPTKEY hNow = 0;
    const DWORD dwNow = Code(CryptGetUserKey(hHeld, AT_SIGNATURE, &hNow));
    if (IsCountTakenRun()) {
      EXPECT_EQ(dwNow, static_cast<DWORD>(NTE_BAD_KEYSET)) << std::hex << dwNow;
    } else {
      EXPECT_EQ(dwNow, 0u) << std::hex << dwNow;
      Bytes nowBlob;
      if (hNow != 0) {
        EXPECT_EQ(ExportPublic(hNow, &nowBlob), 0u);
      }
      EXPECT_EQ(nowBlob, newBlob) << "a new CryptGetUserKey reaches the pair of now";
      BYTE rgb[4] = {};
      DWORD cb = sizeof(rgb);
      EXPECT_TRUE(hNow != 0 && CryptGetKeyParam(hNow, KP_ALGID, rgb, &cb, 0)) << std::hex << GetLastError();
    }
    if (hNow != 0) CryptDestroyKey(hNow);
    CryptDestroyHash(hToVerify);
    CryptDestroyKey(hSign);
    CryptDestroyKey(hExchange);
    CryptReleaseContext(hHeld, 0);
    EXPECT_EQ(Delete(strName), 0u);
  }
}

// A process whose main returns while a thread of its own works in the
// provider ends, with main's exit code: nothing the provider does at the
// process's end waits for a lock that thread may have held when the
// process stopped it (the trace's, taken by every traced step).
TEST_F(COtherProcessChanges, AProcessEndsWhileItsThreadUsesTheProvider) {
  constexpr int kChildren = 12;
  int nStuck = 0;
  int nOtherwise = 0;
  for (int i = 0; i < kChildren; ++i) {
    const std::string strFile = AnswerFile("busy-" + std::to_string(i));
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(StartWorkerProcess(kWorkerVariable, strFile + " busyexit", "COtherProcessChanges.Worker", 0, &info));
    // Far beyond what an end takes on a loaded machine; a stuck one never
    // ends.
    if (WaitForSingleObject(info.hProcess, 60000) != WAIT_OBJECT_0) {
      ++nStuck;
      TerminateProcess(info.hProcess, 0xDEAD);
      WaitForSingleObject(info.hProcess, 10000);
    } else {
      DWORD dwExit = 0;
      GetExitCodeProcess(info.hProcess, &dwExit);
      if (dwExit != 0) ++nOtherwise;
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    DeleteFileA(strFile.c_str());
  }
  EXPECT_EQ(nStuck, 0) << nStuck << " of " << kChildren << " children did not end";
  EXPECT_EQ(nOtherwise, 0) << nOtherwise << " of " << kChildren << " children ended with another code";
}

// PP_ENUMCONTAINERS walks the list as it stood at CRYPT_FIRST, whatever
// changes the token meanwhile: the walk hands out each of those names once,
// in that order, also while the process opens each name as it is handed
// out (as a container picker does); the next CRYPT_FIRST reads the list
// again.
TEST_F(COtherProcessChanges, AnEnumerationWalksTheListOfItsFirstItem) {
  const char* const pszFamily = IsRsaRun() ? "[RSA token] " : "[SM2 token] ";
  const std::vector<std::string> kept = {Named("kc1"), Named("kc2"), Named("kc3")};
  for (const std::string& strName : kept) ASSERT_EQ(Make(strName, false), 0u);
  const std::string strMadeBetween = Named("mb");

  // A change by another thread of this process: the walking thread learns
  // of it only through the provider's lists.
  const auto inThread = [](const std::function<DWORD()>& fn) {
    DWORD dw = kEarlierStepFailed;
    std::thread([&] { dw = fn(); }).join();
    return dw;
  };
  struct SCase {
    const char* pszWhat;
    // The change between the first and the second item (0: it went
    // through), given the first item.
    std::function<DWORD(const std::string& strFirst)> change;
    // It makes strMadeBetween (else it deletes the first item's container).
    bool bMakes;
  };
  const std::vector<SCase> cases = {
      {"another process makes a container", [&](const std::string&) { return InOtherProcess("new " + strMadeBetween); },
       true},
      {"another process deletes the first item's container",
       [&](const std::string& strFirst) { return InOtherProcess("delete " + strFirst); }, false},
      {"another thread makes a container",
       [&](const std::string&) { return inThread([&] { return Make(strMadeBetween, false); }); }, true},
      {"another thread deletes the first item's container",
       [&](const std::string& strFirst) { return inThread([&] { return Delete(strFirst); }); }, false},
  };
  for (const SCase& one : cases) {
    SCOPED_TRACE(std::string(pszFamily) + one.pszWhat + " between the first and the second item");
    std::vector<std::string> before;
    ASSERT_EQ(Walk(m_hVerify, &before), 0u);
    for (const std::string& strName : kept) ASSERT_TRUE(Lists(before, strName)) << Joined(before);

    std::string strChanged;
    DWORD dwChange = kEarlierStepFailed;
    std::vector<std::string> walked;
    const DWORD dwWalk = Walk(m_hVerify, &walked, [&](std::size_t nIndex, const std::string& strItem) {
      if (nIndex == 0) {
        strChanged = one.bMakes ? strMadeBetween : strItem;
        dwChange = one.change(strItem);
      }
      // The picker opens what it was handed.
      HCRYPTPROV h = 0;
      Acquire(&h, strItem, 0);
      if (h != 0) CryptReleaseContext(h, 0);
    });
    ASSERT_EQ(dwChange, 0u);
    EXPECT_EQ(dwWalk, 0u);
    EXPECT_EQ(walked, before) << "walked " << Joined(walked) << ", the list at the first item " << Joined(before);

    std::vector<std::string> after;
    EXPECT_EQ(Walk(m_hVerify, &after), 0u);
    EXPECT_EQ(Lists(after, strChanged), one.bMakes) << Joined(after);

    // The token as it was before the case.
    if (one.bMakes) {
      EXPECT_EQ(Delete(strMadeBetween), 0u);
    } else {
      EXPECT_EQ(Make(strChanged, false), 0u);
    }
  }
  for (const std::string& strName : kept) EXPECT_EQ(Delete(strName), 0u);
}

// The token lists five containers; CRYPT_NEWKEYSET refuses a sixth with
// NTE_TOKEN_KEYSET_STORAGE_FULL, and makes one again as soon as another
// process deleted one of the five, in whichever process asks: whoever made
// the deleted one, whatever it held, whether a context of this process
// still names it, whether this process was refused a sixth before.
TEST_F(COtherProcessChanges, ANewKeysetCountsTheContainersTheTokenHolds) {
  const char* const pszFamily = IsRsaRun() ? "[RSA token] " : "[SM2 token] ";
  struct SCase {
    const char* pszWhat;
    bool bKeyPair;      // a signature key pair made here, no certificate
    bool bKeepContext;  // this process holds a context on it through the delete
    bool bMadeHere;     // made by this process (else by another, with both key pairs)
    bool bAskedBefore;  // this process was refused the sixth before the delete
    const char* pszMake = "new";  // the worker's verb that makes the sixth
    bool bFlatDelete = false;     // deleted through the flat API, not the provider
  };
  const SCase cases[] = {
      {"a container without keys", false, true, true, true},
      {"a container with a key pair", true, true, true, true},
      {"a container without keys, its context released", false, false, true, true},
      {"a container with a key pair, its context released", true, false, true, true},
      {"a container with a key pair, no sixth asked here", true, true, true, false},
      {"a container without keys, no sixth asked here", false, true, true, false},
      {"a container another process made with key pairs", false, false, false, true},
      {"a container another process made, held here", false, true, false, false},
      {"a container without keys; the sixth is the new process's first acquisition", false, true, true, true,
       "first"},
      {"a container with a key pair; the sixth is the new process's first acquisition", true, true, true, false,
       "first"},
      {"a container without keys, held here, through the flat API", false, true, true, true, "new", true},
      {"a container with a key pair, held here, through the flat API", true, true, true, false, "first", true},
      {"a container another process made, through the flat API", false, false, false, true, "first", true},
  };
  for (const SCase& one : cases) {
    SCOPED_TRACE(std::string(pszFamily) + "another process deletes " + one.pszWhat);
    const std::vector<std::string> others = {Named("f1"), Named("f2"), Named("f3"), Named("f4")};
    for (const std::string& strName : others) ASSERT_EQ(Make(strName, false), 0u);
    const std::string strFifth = Named(one.bKeyPair ? "p5" : "a6");
    HCRYPTPROV hFifth = 0;
    HCRYPTKEY hKey = 0;
    if (one.bMadeHere) {
      ASSERT_EQ(Acquire(&hFifth, strFifth, CRYPT_NEWKEYSET), 0u);
      if (one.bKeyPair) {
        ASSERT_TRUE(CryptGenKey(hFifth, SignatureAlg(), 0, &hKey));
      }
    } else {
      ASSERT_EQ(InOtherProcess("make " + strFifth), 0u);
      if (one.bKeepContext) {
        ASSERT_EQ(Acquire(&hFifth, strFifth, 0), 0u);
      }
    }
    if (!one.bKeepContext && hFifth != 0) {
      if (hKey != 0) CryptDestroyKey(hKey);
      hKey = 0;
      CryptReleaseContext(hFifth, 0);
      hFifth = 0;
    }
    std::vector<std::string> listed;
    ASSERT_EQ(Walk(m_hVerify, &listed), 0u);
    ASSERT_EQ(listed.size(), 5u) << Joined(listed);
    ASSERT_EQ(TokenHolds(), 5u);
    const std::string strSixth = Named("y7");
    if (one.bAskedBefore) {
      HCRYPTPROV hSixth = 0;
      EXPECT_EQ(Acquire(&hSixth, strSixth, CRYPT_NEWKEYSET), static_cast<DWORD>(NTE_TOKEN_KEYSET_STORAGE_FULL));
    }

    EXPECT_EQ(InOtherProcess(one.bFlatDelete ? "flatdelete " + s_token.strDevicePath + " " + strFifth
                                             : "delete " + strFifth),
              0u);
    EXPECT_EQ(TokenHolds(), 4u);
    EXPECT_EQ(InOtherProcess(std::string(one.pszMake) + " " + strSixth), 0u);
    EXPECT_EQ(TokenHolds(), 5u);
    ASSERT_EQ(Walk(m_hVerify, &listed), 0u);
    EXPECT_EQ(listed.size(), 5u) << Joined(listed);
    EXPECT_TRUE(Lists(listed, strSixth)) << Joined(listed);
    EXPECT_FALSE(Lists(listed, strFifth)) << Joined(listed);

    if (hKey != 0) CryptDestroyKey(hKey);
    if (hFifth != 0) CryptReleaseContext(hFifth, 0);
    for (const std::string& strName : others) EXPECT_EQ(Delete(strName), 0u);
    EXPECT_EQ(Delete(strSixth), 0u);
  }
}

// The token lists four containers, each with an RSA-1024 signature pair
// (made by this process or by another before). This process keeps its
// verify context with the fallback PIN (the fixture's) and a second one for
// its listings; every other process sets the fallback PIN before its step.
// The names are short ones, as the token lists them. Another process makes
// a fifth and ends (a sixth asked here is refused), then deletes it; this
// process makes its own fifth, with a signature pair that waits for its
// certificate, and opens every name it listed before. Another process then
// deletes this process's fifth and ends: a new process's CRYPT_NEWKEYSET
// has a fifth place, and the one asked here straight after has none.
TEST_F(COtherProcessChanges, ANewProcessMakesTheFifthAnotherDeleted) {
  const char* const pszFamily = IsRsaRun() ? "[RSA token] " : "[SM2 token] ";
  const std::vector<std::string> kept = {"kc1", "kc2", "kc3", "kc4"};
  const std::vector<std::string> made = {"y5", "a6", "y7", "a8"};
  const auto clean = [&] {
    for (const std::vector<std::string>* pNames : {&kept, &made}) {
      for (const std::string& strName : *pNames) Delete(strName);
    }
  };
  for (const bool bKeptMadeHere : {true, false}) {
    SCOPED_TRACE(std::string(pszFamily) + (bKeptMadeHere ? "the four made here" : "the four made by another process"));
    clean();
    // Whatever the steps answer, the next case and test find a clean token.
    const std::unique_ptr<const void, std::function<void(const void*)>> cleanAtEnd(&kept,
                                                                                   [&](const void*) { clean(); });
    if (bKeptMadeHere) {
      for (const std::string& strName : kept) ASSERT_EQ(MakeRsaSignature(strName), 0u);
    } else {
      ASSERT_EQ(InOtherProcess("rsasig kc1 kc2 kc3 kc4"), 0u);
    }
    HCRYPTPROV hWalk = 0;
    ASSERT_EQ(Acquire(&hWalk, "", CRYPT_VERIFYCONTEXT), 0u);
    const std::unique_ptr<const void, std::function<void(const void*)>> releaseWalk(
        &hWalk, [&](const void*) { CryptReleaseContext(hWalk, 0); });
    std::vector<std::string> listed;

    ASSERT_EQ(Walk(hWalk, &listed), 0u);
    EXPECT_EQ(InOtherProcess("rsasig y5"), 0u);
    HCRYPTPROV h = 0;
    EXPECT_EQ(Acquire(&h, "a6", CRYPT_NEWKEYSET), static_cast<DWORD>(NTE_TOKEN_KEYSET_STORAGE_FULL));
    if (h != 0) CryptReleaseContext(h, 0);

    ASSERT_EQ(Walk(hWalk, &listed), 0u);
    EXPECT_EQ(InOtherProcess("delete y5"), 0u);
    EXPECT_EQ(MakeRsaSignature("a6"), 0u);
    // A picker opens each name it listed, the one another process deleted
    // since among them.
    EXPECT_TRUE(Lists(listed, "y5")) << Joined(listed);
    for (const std::string& strName : listed) {
      HCRYPTPROV hOpen = 0;
      const DWORD dw = Acquire(&hOpen, strName, CRYPT_SILENT);
      HCRYPTKEY hKey = 0;
      if (strName == "y5") {
        EXPECT_EQ(dw, static_cast<DWORD>(NTE_BAD_KEYSET)) << strName;
      } else {
        EXPECT_EQ(dw, 0u) << strName;
        EXPECT_TRUE(hOpen != 0 && CryptGetUserKey(hOpen, AT_SIGNATURE, &hKey)) << strName;
      }
      if (hKey != 0) CryptDestroyKey(hKey);
      if (hOpen != 0) CryptReleaseContext(hOpen, 0);
    }

    ASSERT_EQ(Walk(hWalk, &listed), 0u);
    EXPECT_EQ(InOtherProcess("delete a6"), 0u);
    EXPECT_EQ(InOtherProcess("new y7"), 0u) << "a new process's CRYPT_NEWKEYSET of a fifth";
    h = 0;
    EXPECT_EQ(Acquire(&h, "a8", CRYPT_NEWKEYSET), static_cast<DWORD>(NTE_TOKEN_KEYSET_STORAGE_FULL));
    if (h != 0) CryptReleaseContext(h, 0);
    std::vector<std::string> now;
    ASSERT_EQ(Walk(hWalk, &now), 0u);
    std::sort(listed.begin(), listed.end());
    std::sort(now.begin(), now.end());
    EXPECT_EQ(Joined(listed), "[a6, kc1, kc2, kc3, kc4]") << "before the delete";
    EXPECT_EQ(Joined(now), "[kc1, kc2, kc3, kc4, y7]") << "after";
  }
  std::vector<std::string> now;
  ASSERT_EQ(Walk(m_hVerify, &now), 0u);
  for (const std::vector<std::string>* pNames : {&kept, &made}) {
    for (const std::string& strName : *pNames) EXPECT_FALSE(Lists(now, strName)) << Joined(now);
  }
}

}  // namespace
}  // namespace zimo::test
