// The delegation client of a process put in delegated mode for real (its
// probe name taken by an object of another type), against the test host:
// the same flows give the same results and last errors as in direct mode,
// per-thread connections, a reconnection after the server restarts, each
// process's own PIN and PIN-dialog answers (the manager's dialog comes from
// the provider library, copied into the system directory), a client that
// ends during its dialog, and a listener that is not the manager gets
// nothing.
#include <gtest/gtest.h>
#include <zimo/CSPConfiguration.h>
#include <zimo/CSPDeviceLock.h>
#include <zimo/csp/DelegationClient.h>
#include <zimo/csp/KeyContainer.h>
#include <zimo/csp/ProviderCore.h>
#include <zimo/csp/ProviderModule.h>
#include <zimo/sim/SimTokenServer.h>
#include <zimo/test/DialogInput.h>
#include <zimo/test/HostCpu.h>
#include <zimo/test/OsslOracle.h>
#include <zimo/test/ProviderRegistration.h>
#include <zimo/test/TokenServerSuite.h>
#include <zimo/test/TraceSecrets.h>
#include <zimo/test/WorkerProcess.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>
#include <thread>

#include "DelegationTestKit.h"
#include "HostProcess.h"

namespace zimo::test {
namespace {

constexpr char kWorkerVariable[] = "ZIMO_DELEG_WORKER";
constexpr char kResultsVariable[] = "ZIMO_DELEG_RESULTS";
constexpr char kUserPin[] = "804917";

// The provider's entry points as the library's exports run them: the frame
// picks the core (direct mode) or the delegation client (delegated mode).
#define ZIMO_CALL(name, ...)                                                                              \
  CSPExportFrame(L"CP" #name, std::string_view(#name) == "AcquireContext", CPCore##name, CPCore##name##Request, \
                 __VA_ARGS__)

// The server's end is the process the test says (this system's connection
// table names no owners).
class CNamedServerCheck : public IDelegationServerCheck {
 public:
  DWORD ServerProcessId(const sockaddr_in&, const sockaddr_in&) override {
    DWORD dwPid = 0;
    bool bForeign = false;
    return ReadAnnouncement(L"server", &dwPid, &bForeign) ? dwPid : 0;
  }
};
CNamedServerCheck g_serverCheck;

bool IsWorker() { return GetEnvironmentVariableA(kWorkerVariable, nullptr, 0) != 0; }

std::wstring ProgramFile(const wchar_t* pszName) {
  wchar_t szExe[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, szExe, MAX_PATH);
  std::wstring strPath(szExe);
  return strPath.substr(0, strPath.find_last_of(L'\\') + 1) + pszName;
}

// This test program listening on the server's port in the host's place.
SOCKET ListenOnServerPort() {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(zimo::csp::wire::kServerPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || listen(listener, 8) != 0) {
    closesocket(listener);
    return INVALID_SOCKET;
  }
  return listener;
}

// What the installer records: the manager's full image path.
void RecordInstalledManager(const std::wstring& strPath) {
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, CSP_MANAGER_SETTINGS_KEY, CSP_MANAGER_IMAGE_PATH_VALUE, REG_SZ, strPath.c_str(),
                  static_cast<DWORD>((strPath.size() + 1) * sizeof(wchar_t)));
}

std::wstring ProbeName(DWORD dwPid, DWORD dwTid) {
  wchar_t sz[128];
  std::swprintf(sz, 128, L"Global\\EVENT-%ls-%04X-%04X", CSP_CONFIG_INSTANCE_ID, dwPid, dwTid);
  return sz;
}

void WorkersRunOnWindows10() {
  wchar_t szExe[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, szExe, MAX_PATH);
  const wchar_t* pszName = wcsrchr(szExe, L'\\') != nullptr ? wcsrchr(szExe, L'\\') + 1 : szExe;
  const std::wstring strKey = std::wstring(L"Software\\Wine\\AppDefaults\\") + pszName;
  RegSetKeyValueW(HKEY_CURRENT_USER, strKey.c_str(), L"Version", REG_SZ, L"win10", sizeof(L"win10"));
}

// A results file for the workers this test starts, in the temporary
// folder and named for this process; the workers are told its path.
std::string UseResultsFile(const char* pszTag) {
  char szTemp[MAX_PATH] = {};
  GetTempPathA(MAX_PATH, szTemp);
  const std::string strResults = std::string(szTemp) + pszTag + std::to_string(GetCurrentProcessId());
  SetEnvironmentVariableA(kResultsVariable, strResults.c_str());
  return strResults;
}

// One line per step: its name, the BOOL, the last error and what the step
// adds (a length, bytes that both modes must agree on).
class CFlowLog {
 public:
  void Step(const char* pszName, BOOL b, DWORD dwError, const std::string& strExtra = {}) {
    char sz[160];
    std::snprintf(sz, sizeof(sz), "%-16s %d %08lx", pszName, b ? 1 : 0, static_cast<unsigned long>(dwError));
    m_lines.push_back(std::string(sz) + (strExtra.empty() ? "" : " " + strExtra));
  }
  const std::vector<std::string>& Lines() const { return m_lines; }

 private:
  std::vector<std::string> m_lines;
};

std::string Len(DWORD cb) { return "len=" + std::to_string(cb); }

// OpenSSL's verdict on a CryptoAPI RSA signature (little-endian) of "abc"
// with SHA-256 under the public key of a PUBLICKEYBLOB.
bool OpenSslVerifies(const BYTE* pbBlob, DWORD cbBlob, const BYTE* pbSig, DWORD cbSig) {
  if (cbBlob < 20) return false;
  DWORD dwBits = 0;
  DWORD dwExponent = 0;
  std::memcpy(&dwBits, pbBlob + 12, 4);
  std::memcpy(&dwExponent, pbBlob + 16, 4);
  const DWORD cbModulus = dwBits / 8;
  if (cbModulus == 0 || cbModulus > 256 || cbBlob < 20 + cbModulus || cbSig != cbModulus) return false;
  ZI_RSA_PUBLIC_KEY key{};
  for (DWORD i = 0; i < cbModulus; ++i) key.Modulus[i] = pbBlob[20 + cbModulus - 1 - i];
  key.ModulusLen = cbModulus;
  for (int i = 0; i < 4; ++i) key.PublicExponent[i] = static_cast<BYTE>(dwExponent >> (8 * (3 - i)));
  key.PublicExponentLen = 4;
  std::vector<BYTE> sig(pbSig, pbSig + cbSig);
  std::reverse(sig.begin(), sig.end());
  return OsslRsaVerifies(key, ZI_ALG_SHA256, {'a', 'b', 'c'}, sig);
}

// The call first, its last error at once, then what the step adds.
#define ZIMO_STEP(log, name, call, ...)          \
  do {                                           \
    const BOOL bStep = (call);                   \
    const DWORD dwStepError = GetLastError();    \
    (log).Step(name, bStep, dwStepError __VA_OPT__(, ) __VA_ARGS__); \
  } while (false)

// The application's flows: contexts, keys, hashes, signatures, ciphers,
// parameters, random numbers, duplicates and releases.
std::vector<std::string> RunFlows() {
  CFlowLog log;
  VTableProvStruc table{3, nullptr, nullptr, PROV_RSA_FULL, nullptr, 0, const_cast<char*>("Vemo CSP v6.0 (TALMEK)")};
  BYTE rgb[512] = {};
  DWORD cb = 0;

  HCRYPTPROV hEph = 0;
  ZIMO_STEP(log, "acquire-verify", ZIMO_CALL(AcquireContext, &hEph, static_cast<LPCSTR>(nullptr),
                                       static_cast<DWORD>(CRYPT_VERIFYCONTEXT | CRYPT_SILENT), &table));
  ZIMO_STEP(log, "random", ZIMO_CALL(GenRandom, hEph, static_cast<DWORD>(16), rgb));
  // More than the server draws in one request: the whole length filled.
  std::vector<BYTE> random(5000);
  ZIMO_STEP(log, "random-large", ZIMO_CALL(GenRandom, hEph, static_cast<DWORD>(random.size()), random.data()),
            std::all_of(random.end() - 16, random.end(), [](BYTE b) { return b == 0; }) ? "tail empty" : "filled");
  cb = 0;
  ZIMO_STEP(log, "name-size", ZIMO_CALL(GetProvParam, hEph, static_cast<DWORD>(PP_NAME), static_cast<BYTE*>(nullptr), &cb,
                                  static_cast<DWORD>(0)),
           Len(cb));
  cb = sizeof(rgb);
  ZIMO_STEP(log, "name", ZIMO_CALL(GetProvParam, hEph, static_cast<DWORD>(PP_NAME), rgb, &cb, static_cast<DWORD>(0)), Len(cb) + " " + std::string(reinterpret_cast<char*>(rgb)));
  cb = 3;
  ZIMO_STEP(log, "name-short", ZIMO_CALL(GetProvParam, hEph, static_cast<DWORD>(PP_NAME), rgb, &cb, static_cast<DWORD>(0)),
           Len(cb));
  // A session key of a context without a token ciphers on the host: the
  // text comes back, and a last block whose padding is wrong (its plain
  // text ends in 0) is bad data.
  HCRYPTKEY hEphSession = 0;
  ZIMO_STEP(log, "gen-session-eph", ZIMO_CALL(GenKey, hEph, static_cast<ALG_ID>(CALG_3DES), static_cast<DWORD>(0),
                                              &hEphSession));
  BYTE rgEph[32] = "eleven byte";
  DWORD cbEph = 11;
  ZIMO_STEP(log, "encrypt-eph", ZIMO_CALL(Encrypt, hEph, hEphSession, static_cast<HCRYPTHASH>(0), TRUE,
                                          static_cast<DWORD>(0), rgEph, &cbEph, static_cast<DWORD>(sizeof(rgEph))),
            Len(cbEph));
  ZIMO_STEP(log, "decrypt-eph", ZIMO_CALL(Decrypt, hEph, hEphSession, static_cast<HCRYPTHASH>(0), TRUE,
                                          static_cast<DWORD>(0), rgEph, &cbEph),
            Len(cbEph) + (std::memcmp(rgEph, "eleven byte", 11) == 0 ? " same" : " changed"));
  BYTE rgPad[16] = "fifteen bytes..";
  cbEph = 16;
  ZIMO_STEP(log, "encrypt-eph-raw", ZIMO_CALL(Encrypt, hEph, hEphSession, static_cast<HCRYPTHASH>(0), FALSE,
                                              static_cast<DWORD>(0), rgPad, &cbEph, static_cast<DWORD>(sizeof(rgPad))),
            Len(cbEph));
  ZIMO_STEP(log, "decrypt-eph-pad", ZIMO_CALL(Decrypt, hEph, hEphSession, static_cast<HCRYPTHASH>(0), TRUE,
                                              static_cast<DWORD>(0), rgPad, &cbEph),
            Len(cbEph));
  ZIMO_STEP(log, "destroy-key-eph", ZIMO_CALL(DestroyKey, hEph, hEphSession));
  // The PIN handed in for the token, so that nothing asks for it.
  ZIMO_STEP(log, "pin", ZIMO_CALL(SetProvParam, hEph, static_cast<DWORD>(82),
                            reinterpret_cast<const BYTE*>(kUserPin), static_cast<DWORD>(0)));

  HCRYPTPROV hProv = 0;
  ZIMO_STEP(log, "acquire-new", ZIMO_CALL(AcquireContext, &hProv, static_cast<LPCSTR>("cmp-box"),
                                    static_cast<DWORD>(CRYPT_NEWKEYSET | CRYPT_SILENT), &table));
  HCRYPTPROV hOpen = 0;
  ZIMO_STEP(log, "acquire-open",
           ZIMO_CALL(AcquireContext, &hOpen, static_cast<LPCSTR>("cmp-box"), static_cast<DWORD>(CRYPT_SILENT), &table));
  HCRYPTKEY hKeyPair = 0;
  ZIMO_STEP(log, "gen-key", ZIMO_CALL(GenKey, hProv, static_cast<ALG_ID>(AT_KEYEXCHANGE), static_cast<DWORD>(0x08000000),
                                &hKeyPair));
  HCRYPTKEY hUser = 0;
  ZIMO_STEP(log, "user-key", ZIMO_CALL(GetUserKey, hProv, static_cast<DWORD>(AT_KEYEXCHANGE), &hUser));
  cb = sizeof(DWORD);
  ZIMO_STEP(log, "key-algid", ZIMO_CALL(GetKeyParam, hProv, hUser, static_cast<DWORD>(KP_ALGID), rgb, &cb,
                                  static_cast<DWORD>(0)),
           Len(cb));
  HCRYPTHASH hHash = 0;
  ZIMO_STEP(log, "create-hash",
           ZIMO_CALL(CreateHash, hProv, static_cast<ALG_ID>(CALG_SHA_256), static_cast<HCRYPTKEY>(0), static_cast<DWORD>(0), &hHash));
  ZIMO_STEP(log, "hash-data", ZIMO_CALL(HashData, hProv, hHash, reinterpret_cast<const BYTE*>("abc"), static_cast<DWORD>(3),
                                  static_cast<DWORD>(0)));
  // More than one message carries: hashed in pieces, the same value.
  HCRYPTHASH hLarge = 0;
  ZIMO_STEP(log, "create-hash-3",
           ZIMO_CALL(CreateHash, hProv, static_cast<ALG_ID>(CALG_SHA_256), static_cast<HCRYPTKEY>(0), static_cast<DWORD>(0), &hLarge));
  std::vector<BYTE> large(0x300005);
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<BYTE>(i * 31 + (i >> 12));
  ZIMO_STEP(log, "hash-large", ZIMO_CALL(HashData, hProv, hLarge, static_cast<const BYTE*>(large.data()),
                                   static_cast<DWORD>(large.size()), static_cast<DWORD>(0)));
  BYTE rgLarge[32] = {};
  cb = sizeof(rgLarge);
  ZIMO_STEP(log, "hash-large-value", ZIMO_CALL(GetHashParam, hProv, hLarge, static_cast<DWORD>(HP_HASHVAL), rgLarge, &cb,
                                         static_cast<DWORD>(0)),
           Len(cb) + " " + std::to_string(rgLarge[0]) + "." + std::to_string(rgLarge[31]));
  ZIMO_STEP(log, "destroy-hash-3", ZIMO_CALL(DestroyHash, hProv, hLarge));
  cb = sizeof(DWORD);
  ZIMO_STEP(log, "hash-size", ZIMO_CALL(GetHashParam, hProv, hHash, static_cast<DWORD>(HP_HASHSIZE), rgb, &cb,
                                  static_cast<DWORD>(0)),
           Len(cb));
  HCRYPTHASH hHashCopy = 0;
  ZIMO_STEP(log, "dup-hash", ZIMO_CALL(DuplicateHash, hProv, hHash, static_cast<LPDWORD>(nullptr), static_cast<DWORD>(0),
                                 &hHashCopy));
  DWORD cbSig = 0;
  ZIMO_STEP(log, "sign-size", ZIMO_CALL(SignHash, hProv, hHash, static_cast<DWORD>(AT_KEYEXCHANGE),
                                  static_cast<LPCWSTR>(nullptr), static_cast<DWORD>(0), static_cast<BYTE*>(nullptr),
                                  &cbSig),
           Len(cbSig));
  BYTE rgSig[512] = {};
  cbSig = sizeof(rgSig);
  ZIMO_STEP(log, "sign", ZIMO_CALL(SignHash, hProv, hHash, static_cast<DWORD>(AT_KEYEXCHANGE), static_cast<LPCWSTR>(nullptr),
                             static_cast<DWORD>(0), rgSig, &cbSig),
           Len(cbSig));
  ZIMO_STEP(log, "verify", ZIMO_CALL(VerifySignature, hProv, hHashCopy, static_cast<const BYTE*>(rgSig), cbSig, hUser,
                               static_cast<LPCWSTR>(nullptr), static_cast<DWORD>(0)));
  cb = sizeof(rgb);
  ZIMO_STEP(log, "export-public", ZIMO_CALL(ExportKey, hProv, hUser, static_cast<HCRYPTKEY>(0),
                                      static_cast<DWORD>(PUBLICKEYBLOB), static_cast<DWORD>(0), rgb, &cb),
           Len(cb));
  log.Step("openssl-verify", OpenSslVerifies(rgb, cb, rgSig, cbSig), 0);
  HCRYPTKEY hSession = 0;
  ZIMO_STEP(log, "gen-session", ZIMO_CALL(GenKey, hProv, static_cast<ALG_ID>(CALG_3DES), static_cast<DWORD>(CRYPT_EXPORTABLE),
                                    &hSession));
  const BYTE rgIv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ZIMO_STEP(log, "set-iv", ZIMO_CALL(SetKeyParam, hProv, hSession, static_cast<DWORD>(KP_IV), rgIv, static_cast<DWORD>(0)));
  // A null buffer asks for the length; a short one is told it. Neither
  // moves the chain the encryption below starts.
  DWORD cbQuery = 11;
  ZIMO_STEP(log, "encrypt-size", ZIMO_CALL(Encrypt, hProv, hSession, static_cast<HCRYPTHASH>(0), TRUE,
                                           static_cast<DWORD>(0), static_cast<BYTE*>(nullptr), &cbQuery,
                                           static_cast<DWORD>(0)),
            Len(cbQuery));
  BYTE rgShort[12] = "eleven byte";
  cbQuery = 11;
  ZIMO_STEP(log, "encrypt-short", ZIMO_CALL(Encrypt, hProv, hSession, static_cast<HCRYPTHASH>(0), TRUE,
                                            static_cast<DWORD>(0), rgShort, &cbQuery,
                                            static_cast<DWORD>(sizeof(rgShort))),
            Len(cbQuery));
  BYTE rgData[64] = "eleven byte";
  DWORD cbData = 11;
  ZIMO_STEP(log, "encrypt", ZIMO_CALL(Encrypt, hProv, hSession, static_cast<HCRYPTHASH>(0), TRUE, static_cast<DWORD>(0),
                                rgData, &cbData, static_cast<DWORD>(sizeof(rgData))),
           Len(cbData));
  ZIMO_STEP(log, "decrypt", ZIMO_CALL(Decrypt, hProv, hSession, static_cast<HCRYPTHASH>(0), TRUE, static_cast<DWORD>(0),
                                rgData, &cbData),
           Len(cbData));
  BYTE rgBlob[512] = {};
  DWORD cbBlob = sizeof(rgBlob);
  ZIMO_STEP(log, "export-simple", ZIMO_CALL(ExportKey, hProv, hSession, hUser, static_cast<DWORD>(SIMPLEBLOB),
                                      static_cast<DWORD>(0), rgBlob, &cbBlob),
           Len(cbBlob));
  HCRYPTKEY hImported = 0;
  ZIMO_STEP(log, "import-simple",
           ZIMO_CALL(ImportKey, hProv, static_cast<const BYTE*>(rgBlob), cbBlob, hUser, static_cast<DWORD>(0), &hImported));
  // An SM2 private key in its envelope, held by address as the vendor record
  // keeps it.
  BYTE rgEnvelope[161] = {};
  for (size_t i = 0; i < sizeof(rgEnvelope); ++i) rgEnvelope[i] = static_cast<BYTE>(i * 7);
  BYTE rgRecord[32] = {PRIVATEKEYBLOB, 2, 1, 0, 0x00, 0xBE, 0, 0};
  const DWORD dwBits = sizeof(rgEnvelope) * 8;
  std::memcpy(rgRecord + 12, &dwBits, 4);
  const BYTE* pbEnvelope = rgEnvelope;
  std::memcpy(rgRecord + 16, &pbEnvelope, sizeof(pbEnvelope));
  HCRYPTKEY hPair = 0;
  ZIMO_STEP(log, "import-envelope", ZIMO_CALL(ImportKey, hProv, static_cast<const BYTE*>(rgRecord),
                                        static_cast<DWORD>(sizeof(rgRecord)), static_cast<HCRYPTKEY>(0),
                                        static_cast<DWORD>(0), &hPair));
  HCRYPTKEY hKeyCopy = 0;
  ZIMO_STEP(log, "dup-key",
           ZIMO_CALL(DuplicateKey, hProv, hUser, static_cast<LPDWORD>(nullptr), static_cast<DWORD>(0), &hKeyCopy));
  HCRYPTHASH hValue = 0;
  ZIMO_STEP(log, "create-hash-2", ZIMO_CALL(CreateHash, hProv, static_cast<ALG_ID>(CALG_SHA_256), static_cast<HCRYPTKEY>(0),
                                      static_cast<DWORD>(0), &hValue));
  const BYTE rgValue[32] = {9, 8, 7};
  ZIMO_STEP(log, "set-hash-value",
           ZIMO_CALL(SetHashParam, hProv, hValue, static_cast<DWORD>(HP_HASHVAL), rgValue, static_cast<DWORD>(0)));
  ZIMO_STEP(log, "derive-key", ZIMO_CALL(DeriveKey, hProv, static_cast<ALG_ID>(CALG_3DES), hHash, static_cast<DWORD>(0),
                                   &hKeyCopy));
  ZIMO_STEP(log, "hash-session-key", ZIMO_CALL(HashSessionKey, hProv, hHash, hSession, static_cast<DWORD>(0)));
  for (HCRYPTHASH h : {hValue, hHashCopy, hHash}) ZIMO_STEP(log, "destroy-hash", ZIMO_CALL(DestroyHash, hProv, h));
  for (HCRYPTKEY h : {hKeyCopy, hPair, hImported, hSession, hUser, hKeyPair}) {
    ZIMO_STEP(log, "destroy-key", ZIMO_CALL(DestroyKey, hProv, h));
  }
  ZIMO_STEP(log, "release-open", ZIMO_CALL(ReleaseContext, hOpen, static_cast<DWORD>(0)));
  ZIMO_STEP(log, "release", ZIMO_CALL(ReleaseContext, hProv, static_cast<DWORD>(0)));
  ZIMO_STEP(log, "release-again", ZIMO_CALL(ReleaseContext, hProv, static_cast<DWORD>(0)));
  HCRYPTPROV hGone = 0;
  ZIMO_STEP(log, "delete-keyset", ZIMO_CALL(AcquireContext, &hGone, static_cast<LPCSTR>("cmp-box"),
                                      static_cast<DWORD>(CRYPT_DELETEKEYSET | CRYPT_SILENT), &table));
  ZIMO_STEP(log, "release-verify", ZIMO_CALL(ReleaseContext, hEph, static_cast<DWORD>(0)));
  return log.Lines();
}

class CDelegationClientTest : public CTokenServerSuite<CDelegationClientTest> {
 protected:
  static void SetUpTestSuite() {
    KeepTokenShimsLoaded();
    RegisterTraceSecretText(kUserPin, "user PIN");
    CSPProcessAttach(GetModuleHandleW(nullptr));
    if (IsWorker()) {
      SetDelegationServerCheck(&g_serverCheck);
      return;
    }
    WorkersRunOnWindows10();
    // The manager's PIN dialog comes from the provider library in the
    // system directory.
    if (!RegisterProvider(&s_strProviderError) && s_strProviderError.empty()) s_strProviderError = "failed";
    ClearAnnouncements();
    RecordInstalledManager(ProgramFile(L"VemoManager.exe"));
    CTokenServerSuite::SetUpTestSuite();
    if (!s_pServer) return;
    zimo::sim::SSimTokenIdentity identity;
    identity.strSerial = "DLC" + std::to_string(GetCurrentProcessId() % 10000);
    s_pServer->AddToken(identity);
    s_pHost = std::make_unique<CHostProcess>();
    if (!s_pHost->Start()) s_pHost.reset();
  }
  static void TearDownTestSuite() {
    // The host scans its own trace for the PIN handed in: a finding fails it.
    if (s_pHost) {
      EXPECT_EQ(s_pHost->Stop(), 0u) << "the host did not stop cleanly";
    }
    s_pHost.reset();
    CTokenServerSuite::TearDownTestSuite();
    if (!IsWorker()) ClearAnnouncements();
  }
  void SetUp() override {
    if (!IsWorker()) {
      ASSERT_NO_FATAL_FAILURE(CTokenServerSuite::SetUp());
      ASSERT_TRUE(s_pHost != nullptr) << "the delegation host did not start";
    }
  }

  // This test program stands in for the manager: the host stops, this
  // program is recorded as the installed manager and listens on the
  // server's port (INVALID_SOCKET when it cannot).
  static SOCKET StandInForTheManager() {
    s_pHost->Stop();
    wchar_t szSelf[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, szSelf, MAX_PATH);
    RecordInstalledManager(szSelf);
    return ListenOnServerPort();
  }

  // A worker test running in a child process put in delegated mode for
  // real and admitted as itself. The connections of every worker are
  // announced as the latest one's, so a worker that runs beside others is
  // started only once those have connected.
  class CDelegatedWorker {
   public:
    CDelegatedWorker() = default;
    CDelegatedWorker(const CDelegatedWorker&) = delete;
    CDelegatedWorker& operator=(const CDelegatedWorker&) = delete;
    ~CDelegatedWorker() {
      if (m_info.hProcess != nullptr) {
        TerminateProcess(m_info.hProcess, 1002);
        Finish();
      }
    }
    bool Start(const char* pszFilter, const std::string& strJob, DWORD dwServerPid) {
      AnnounceServer(dwServerPid);
      if (!StartWorkerProcess(kWorkerVariable, strJob, pszFilter, CREATE_SUSPENDED, &m_info)) return false;
      m_hSquatter = CreateEventW(nullptr, TRUE, FALSE, ProbeName(m_info.dwProcessId, m_info.dwThreadId).c_str());
      AnnounceDefault(m_info.dwProcessId);
      ResumeThread(m_info.hThread);
      return true;
    }
    // Its exit code once it ended (1001: not within the bound).
    DWORD Finish(DWORD dwWaitMs = 180000) {
      DWORD dwExit = 1001;
      if (WaitForSingleObject(m_info.hProcess, dwWaitMs) == WAIT_OBJECT_0) GetExitCodeProcess(m_info.hProcess, &dwExit);
      if (m_hSquatter != nullptr) CloseHandle(m_hSquatter);
      CloseHandle(m_info.hThread);
      CloseHandle(m_info.hProcess);
      m_info = PROCESS_INFORMATION{};
      m_hSquatter = nullptr;
      return dwExit;
    }
    // Waits for the worker's event, or its end; false when it ended first
    // or neither came within the bound.
    bool WaitForEvent(HANDLE hEvent, DWORD dwWaitMs = 120000) const {
      HANDLE rgWait[] = {hEvent, m_info.hProcess};
      return WaitForMultipleObjects(2, rgWait, FALSE, dwWaitMs) == WAIT_OBJECT_0;
    }
    const PROCESS_INFORMATION& Info() const { return m_info; }

   private:
    PROCESS_INFORMATION m_info{};
    HANDLE m_hSquatter = nullptr;
  };

  // Runs the worker test in a child process put in delegated mode for real
  // and admitted as itself; its exit code.
  static DWORD RunDelegatedWorker(const char* pszFilter, const std::string& strJob, DWORD dwServerPid,
                                  std::function<void(const PROCESS_INFORMATION&)> during = nullptr) {
    CDelegatedWorker worker;
    if (!worker.Start(pszFilter, strJob, dwServerPid)) return 1000;
    if (during) during(worker.Info());
    return worker.Finish();
  }

  static inline std::unique_ptr<CHostProcess> s_pHost;
  static inline std::string s_strProviderError;
};

TEST_F(CDelegationClientTest, WorkerRunsTheFlowsDelegated) {
  if (!IsWorker()) GTEST_SKIP() << "worker only";
  ASSERT_EQ(CSPModuleMode(), ECSPModuleMode::Delegated);
  char szPath[MAX_PATH] = {};
  GetEnvironmentVariableA(kResultsVariable, szPath, sizeof(szPath));
  std::ofstream out(szPath);
  for (const std::string& strLine : RunFlows()) out << strLine << "\n";
}

TEST_F(CDelegationClientTest, FlowsGiveTheSameResultsDirectAndDelegated) {
  if (IsWorker()) GTEST_SKIP();
  ASSERT_EQ(CSPModuleMode(), ECSPModuleMode::Direct);
  const std::vector<std::string> direct = RunFlows();

  const std::string strResults = UseResultsFile("zimo-deleg-flows-");
  ASSERT_EQ(RunDelegatedWorker("CDelegationClientTest.WorkerRunsTheFlowsDelegated", "flows", s_pHost->ProcessId()),
            0u);
  std::ifstream in(strResults);
  std::vector<std::string> delegated;
  for (std::string strLine; std::getline(in, strLine);) delegated.push_back(strLine);
  DeleteFileA(strResults.c_str());
  ASSERT_EQ(delegated.size(), direct.size());
  for (size_t i = 0; i < direct.size(); ++i) EXPECT_EQ(delegated[i], direct[i]) << "step " << i;
  // The operations did work, and OpenSSL accepts the signature.
  for (const char* pszStep : {"acquire-verify", "random", "random-large", "gen-session-eph", "encrypt-eph", "decrypt-eph",
                              "acquire-new", "gen-key", "sign", "verify", "openssl-verify", "encrypt", "decrypt",
                              "release"}) {
    const auto it = std::find_if(direct.begin(), direct.end(),
                                 [&](const std::string& s) { return s.rfind(pszStep, 0) == 0 && s[std::strlen(pszStep)] == ' '; });
    ASSERT_NE(it, direct.end()) << pszStep;
    EXPECT_EQ(it->substr(17, 10), "1 00000000") << *it;
  }
  // Both modes answer a three-DES size query and a short buffer with the
  // padded length.
  for (const char* pszLine : {"encrypt-size     1 00000000 len=16", "encrypt-short    0 000000ea len=16"}) {
    EXPECT_NE(std::find(direct.begin(), direct.end(), pszLine), direct.end()) << pszLine;
  }
  // A context without a token: its session key's text comes back whole,
  // and bad padding is bad data, not a short buffer.
  for (const char* pszLine : {"decrypt-eph      1 00000000 len=11 same", "encrypt-eph-raw  1 00000000 len=16",
                              "decrypt-eph-pad  0 80090005 len=16"}) {
    EXPECT_NE(std::find(direct.begin(), direct.end(), pszLine), direct.end()) << pszLine;
  }
}

// Run by ConnectionsArePerThreadReusedAndClosedAtThreadExit.
TEST_F(CDelegationClientTest, WorkerThreadConnections) {
  if (!IsWorker()) GTEST_SKIP() << "worker only";
  auto entries = [] {
    int n = 0;
    for (ThreadSocketEntry* p = GlobalConfiguration.delegation.pSocketList; p != nullptr; p = p->pNext) ++n;
    return n;
  };
  BYTE rgb[8];
  DWORD cb = sizeof(rgb);
  EXPECT_FALSE(CPCoreGetProvParamRequest(0, PP_NAME, rgb, &cb, 0));
  EXPECT_EQ(GetLastError(), 87u);
  const SOCKET s = AcquireThreadSocket(0);
  ASSERT_NE(s, INVALID_SOCKET);
  EXPECT_FALSE(CPCoreReleaseContextRequest(0x1234, 0));
  EXPECT_EQ(AcquireThreadSocket(0), s) << "a second call opened another connection";
  EXPECT_EQ(entries(), 1);
  SOCKET sOther = INVALID_SOCKET;
  std::thread other([&] {
    EXPECT_FALSE(CPCoreReleaseContextRequest(0x1234, 0));
    EXPECT_EQ(GetLastError(), 87u);
    sOther = AcquireThreadSocket(0);
    EXPECT_EQ(entries(), 2);
    CSPThreadDetach();  // what the library's thread detach does
  });
  other.join();
  EXPECT_NE(sOther, s);
  EXPECT_EQ(entries(), 1);
  ReleaseThreadSocket();
  EXPECT_EQ(entries(), 0);
}

TEST_F(CDelegationClientTest, ConnectionsArePerThreadReusedAndClosedAtThreadExit) {
  if (IsWorker()) GTEST_SKIP();
  EXPECT_EQ(RunDelegatedWorker("CDelegationClientTest.WorkerThreadConnections", "threads", s_pHost->ProcessId()), 0u);
}

// The worker's server check, held for one thread until the test lets it go
// and then refusing it; the other threads' connections pass as usual.
class CHeldServerCheck : public IDelegationServerCheck {
 public:
  CHeldServerCheck()
      : m_hEntered(CreateEventW(nullptr, TRUE, FALSE, nullptr)), m_hRelease(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~CHeldServerCheck() override {
    CloseHandle(m_hEntered);
    CloseHandle(m_hRelease);
  }
  CHeldServerCheck(const CHeldServerCheck&) = delete;
  CHeldServerCheck& operator=(const CHeldServerCheck&) = delete;

  // The calling thread's next connection is the one held.
  void HoldThisThread() { m_dwHeld = GetCurrentThreadId(); }
  bool WaitEntered() const { return WaitForSingleObject(m_hEntered, 120000) == WAIT_OBJECT_0; }
  void Release() { SetEvent(m_hRelease); }

  DWORD ServerProcessId(const sockaddr_in& local, const sockaddr_in& server) override {
    if (GetCurrentThreadId() != m_dwHeld) return g_serverCheck.ServerProcessId(local, server);
    SetEvent(m_hEntered);
    WaitForSingleObject(m_hRelease, 120000);
    return 0;
  }

 private:
  HANDLE m_hEntered;
  HANDLE m_hRelease;
  std::atomic<DWORD> m_dwHeld{0};
};

// The connections the process holds, counted under the client's lock.
int ThreadSocketEntries() {
  EnterCriticalSection(&GlobalConfiguration.delegation.csListLock);
  int n = 0;
  for (ThreadSocketEntry* p = GlobalConfiguration.delegation.pSocketList; p != nullptr; p = p->pNext) ++n;
  LeaveCriticalSection(&GlobalConfiguration.delegation.csListLock);
  return n;
}

// Run by AThreadsConnectHoldsUpNoOtherThread.
TEST_F(CDelegationClientTest, WorkerCallsBesideAHeldConnect) {
  if (!IsWorker()) GTEST_SKIP() << "worker only";
  CHeldServerCheck check;
  SetDelegationServerCheck(&check);
  DWORD dwHeldError = 0;
  BOOL bHeld = TRUE;
  std::thread held([&] {
    check.HoldThisThread();
    bHeld = CPCoreReleaseContextRequest(0x1234, 0);
    dwHeldError = GetLastError();
    CSPThreadDetach();
  });
  HANDLE hServed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD dwOtherError = 0;
  int nEntriesBeside = -1;
  std::thread other;
  if (check.WaitEntered()) {
    other = std::thread([&] {
      EXPECT_FALSE(CPCoreReleaseContextRequest(0x1234, 0));
      dwOtherError = GetLastError();
      nEntriesBeside = ThreadSocketEntries();
      SetEvent(hServed);
      CSPThreadDetach();
    });
    EXPECT_EQ(WaitForSingleObject(hServed, 30000), WAIT_OBJECT_0)
        << "a thread's call waited for another thread's connection to be checked";
  } else {
    ADD_FAILURE() << "the held thread never reached the server check";
  }
  check.Release();
  held.join();
  if (other.joinable()) other.join();
  CloseHandle(hServed);
  SetDelegationServerCheck(&g_serverCheck);
  // The other thread reached the server; its connection was the only one.
  EXPECT_EQ(dwOtherError, 87u);
  EXPECT_EQ(nEntriesBeside, 1);
  // The held connection was refused in the end and left no entry behind.
  EXPECT_FALSE(bHeld);
  EXPECT_EQ(dwHeldError, 0x800704CDu);
  EXPECT_EQ(ThreadSocketEntries(), 0);
}

TEST_F(CDelegationClientTest, AThreadsConnectHoldsUpNoOtherThread) {
  if (IsWorker()) GTEST_SKIP();
  EXPECT_EQ(RunDelegatedWorker("CDelegationClientTest.WorkerCallsBesideAHeldConnect", "held", s_pHost->ProcessId()),
            0u);
}

// Run by ReconnectsAfterTheServerRestarts: one call, the server restarts,
// the next call reconnects once and succeeds.
TEST_F(CDelegationClientTest, WorkerReconnects) {
  char szJob[64] = {};
  if (GetEnvironmentVariableA(kWorkerVariable, szJob, sizeof(szJob)) == 0) GTEST_SKIP() << "worker only";
  HANDLE hCalled = OpenEventA(EVENT_MODIFY_STATE, FALSE, (std::string(szJob) + "-called").c_str());
  HANDLE hRestarted = OpenEventA(SYNCHRONIZE, FALSE, (std::string(szJob) + "-restarted").c_str());
  ASSERT_NE(hCalled, nullptr);
  ASSERT_NE(hRestarted, nullptr);
  EXPECT_FALSE(CPCoreReleaseContextRequest(0x1234, 0));
  EXPECT_EQ(GetLastError(), 87u);
  const WORD wPortBefore = LocalPort(AcquireThreadSocket(0));
  SetEvent(hCalled);
  ASSERT_EQ(WaitForSingleObject(hRestarted, 120000), WAIT_OBJECT_0);
  EXPECT_FALSE(CPCoreReleaseContextRequest(0x1234, 0));
  EXPECT_EQ(GetLastError(), 87u) << "the call after the restart did not reach the new server";
  EXPECT_NE(LocalPort(AcquireThreadSocket(0)), wPortBefore) << "still the old connection";
  CloseHandle(hCalled);
  CloseHandle(hRestarted);
}

TEST_F(CDelegationClientTest, ReconnectsAfterTheServerRestarts) {
  if (IsWorker()) GTEST_SKIP();
  const std::string strJob = "zimo-reconnect-" + std::to_string(GetCurrentProcessId());
  HANDLE hCalled = CreateEventA(nullptr, TRUE, FALSE, (strJob + "-called").c_str());
  HANDLE hRestarted = CreateEventA(nullptr, TRUE, FALSE, (strJob + "-restarted").c_str());
  const DWORD dwExit =
      RunDelegatedWorker("CDelegationClientTest.WorkerReconnects", strJob, s_pHost->ProcessId(),
                         [&](const PROCESS_INFORMATION&) {
        ASSERT_EQ(WaitForSingleObject(hCalled, 120000), WAIT_OBJECT_0);
        EXPECT_EQ(s_pHost->Stop(), 0u);
        s_pHost = std::make_unique<CHostProcess>();
        ASSERT_TRUE(s_pHost->Start());
        AnnounceServer(s_pHost->ProcessId());
        SetEvent(hRestarted);
      });
  EXPECT_EQ(dwExit, 0u);
  CloseHandle(hCalled);
  CloseHandle(hRestarted);
}

// Run by ListenerThatIsNotTheManagerGetsNothing.
TEST_F(CDelegationClientTest, WorkerRefusesAStranger) {
  if (!IsWorker()) GTEST_SKIP() << "worker only";
  HCRYPTPROV hProv = 0;
  VTableProvStruc table{3, nullptr, nullptr, PROV_RSA_FULL, nullptr, 0, nullptr};
  EXPECT_FALSE(ZIMO_CALL(AcquireContext, &hProv, static_cast<LPCSTR>("box"), static_cast<DWORD>(0), &table));
  EXPECT_EQ(GetLastError(), 0x800704CDu);
  EXPECT_FALSE(ZIMO_CALL(SetProvParam, static_cast<HCRYPTPROV>(0x1234), static_cast<DWORD>(PP_KEYEXCHANGE_PIN),
                         reinterpret_cast<const BYTE*>(kUserPin), static_cast<DWORD>(0)));
  EXPECT_EQ(GetLastError(), 0x800704CDu);
}

TEST_F(CDelegationClientTest, ListenerThatIsNotTheManagerGetsNothing) {
  if (IsWorker()) GTEST_SKIP();
  s_pHost->Stop();
  // This test program takes the port: same user, but not the manager.
  const SOCKET listener = ListenOnServerPort();
  ASSERT_NE(listener, INVALID_SOCKET);
  std::size_t cbReceived = 0;
  int nAccepted = 0;
  std::thread server([&] {
    for (;;) {
      SOCKET s = accept(listener, nullptr, nullptr);
      if (s == INVALID_SOCKET) return;
      ++nAccepted;
      char rgb[256];
      for (int n; (n = recv(s, rgb, sizeof(rgb), 0)) > 0;) cbReceived += static_cast<std::size_t>(n);
      closesocket(s);
    }
  });
  EXPECT_EQ(RunDelegatedWorker("CDelegationClientTest.WorkerRefusesAStranger", "stranger", GetCurrentProcessId()), 0u);
  closesocket(listener);
  server.join();
  EXPECT_GT(nAccepted, 0);
  EXPECT_EQ(cbReceived, 0u) << "the client sent to a listener that is not the manager";
  s_pHost = std::make_unique<CHostProcess>();
  ASSERT_TRUE(s_pHost->Start());
}

// Run by ObjectsOfAThreadThatEndedStayUsable.
TEST_F(CDelegationClientTest, WorkerUsesTheObjectsOfAThreadThatEnded) {
  if (!IsWorker()) GTEST_SKIP() << "worker only";
  VTableProvStruc table{3, nullptr, nullptr, PROV_RSA_FULL, nullptr, 0, const_cast<char*>("Vemo CSP v6.0 (TALMEK)")};
  HCRYPTPROV hProv = 0;
  HCRYPTKEY hKey = 0;
  std::thread acquirer([&] {
    HCRYPTPROV hEph = 0;
    ASSERT_TRUE(ZIMO_CALL(AcquireContext, &hEph, static_cast<LPCSTR>(nullptr),
                          static_cast<DWORD>(CRYPT_VERIFYCONTEXT | CRYPT_SILENT), &table));
    ASSERT_TRUE(ZIMO_CALL(SetProvParam, hEph, static_cast<DWORD>(82), reinterpret_cast<const BYTE*>(kUserPin),
                          static_cast<DWORD>(0)));
    ASSERT_TRUE(ZIMO_CALL(AcquireContext, &hProv, static_cast<LPCSTR>("thread-box"),
                          static_cast<DWORD>(CRYPT_NEWKEYSET | CRYPT_SILENT), &table)) << std::hex << GetLastError();
    ASSERT_TRUE(ZIMO_CALL(GenKey, hProv, static_cast<ALG_ID>(AT_KEYEXCHANGE), static_cast<DWORD>(0x08000000), &hKey));
    ASSERT_TRUE(ZIMO_CALL(ReleaseContext, hEph, static_cast<DWORD>(0)));
    CSPThreadDetach();  // what the library's thread detach does: its connection closes
  });
  acquirer.join();
  ASSERT_NE(hKey, 0u);
  // The server has seen the process's only connection close.
  Sleep(1000);
  HCRYPTHASH hHash = 0;
  ASSERT_TRUE(ZIMO_CALL(CreateHash, hProv, static_cast<ALG_ID>(CALG_SHA_256), static_cast<HCRYPTKEY>(0),
                        static_cast<DWORD>(0), &hHash))
      << std::hex << GetLastError();
  EXPECT_TRUE(ZIMO_CALL(HashData, hProv, hHash, reinterpret_cast<const BYTE*>("abc"), static_cast<DWORD>(3),
                        static_cast<DWORD>(0)));
  BYTE rgSig[512] = {};
  DWORD cbSig = sizeof(rgSig);
  EXPECT_TRUE(ZIMO_CALL(SignHash, hProv, hHash, static_cast<DWORD>(AT_KEYEXCHANGE), static_cast<LPCWSTR>(nullptr),
                        static_cast<DWORD>(0), rgSig, &cbSig))
      << std::hex << GetLastError();
  EXPECT_EQ(cbSig, 256u);
  EXPECT_TRUE(ZIMO_CALL(DestroyHash, hProv, hHash));
  EXPECT_TRUE(ZIMO_CALL(DestroyKey, hProv, hKey));
  EXPECT_TRUE(ZIMO_CALL(ReleaseContext, hProv, static_cast<DWORD>(0)));
  HCRYPTPROV hGone = 0;
  EXPECT_TRUE(ZIMO_CALL(AcquireContext, &hGone, static_cast<LPCSTR>("thread-box"),
                        static_cast<DWORD>(CRYPT_DELETEKEYSET | CRYPT_SILENT), &table));
}

TEST_F(CDelegationClientTest, ObjectsOfAThreadThatEndedStayUsable) {
  if (IsWorker()) GTEST_SKIP();
  EXPECT_EQ(RunDelegatedWorker("CDelegationClientTest.WorkerUsesTheObjectsOfAThreadThatEnded", "ended-thread",
                               s_pHost->ProcessId()),
            0u);
}

// Run by APinServesOnlyTheProcessThatGaveIt and the dialog tests below. The
// job names what the worker does with the signature key of "pin-box":
// "make" creates it afresh (and leaves the token unverified), "silent"
// signs without ever giving a PIN, "pin" hands in the PIN and signs,
// "fallback" gives it as the process's fallback PIN (parameter 82) and
// signs, "ask" opens the container without the silent flag and gives
// nothing, so that its signature asks the user (the manager's dialog);
// "hold-<name>" does as "pin", waits for <name>-again and signs once more.
// "ask-twice" does as "ask" and signs a second time after the first.
// "<job>@<name>" hashes, sets <name>-ready and signs (one request) once
// <name>-go is set, then sets <name>-signed and ends only once <name>-end
// is set. Each signature's last error (0: it signed) is one line of the
// results.
TEST_F(CDelegationClientTest, WorkerSignsWithThePinItGave) {
  char szJob[96] = {};
  if (GetEnvironmentVariableA(kWorkerVariable, szJob, sizeof(szJob)) == 0) GTEST_SKIP() << "worker only";
  std::string strJob(szJob);
  std::string strGate;
  if (const size_t at = strJob.find('@'); at != std::string::npos) {
    strGate = strJob.substr(at + 1);
    strJob.resize(at);
  }
  char szPath[MAX_PATH] = {};
  GetEnvironmentVariableA(kResultsVariable, szPath, sizeof(szPath));
  std::ofstream out(szPath);
  VTableProvStruc table{3, nullptr, nullptr, PROV_RSA_FULL, nullptr, 0, const_cast<char*>("Vemo CSP v6.0 (TALMEK)")};
  const auto* pbPin = reinterpret_cast<const BYTE*>(kUserPin);
  HCRYPTPROV hProv = 0;
  if (strJob == "make") {
    HCRYPTPROV hEph = 0;
    ASSERT_TRUE(ZIMO_CALL(AcquireContext, &hEph, static_cast<LPCSTR>(nullptr),
                          static_cast<DWORD>(CRYPT_VERIFYCONTEXT | CRYPT_SILENT), &table));
    ASSERT_TRUE(ZIMO_CALL(SetProvParam, hEph, static_cast<DWORD>(82), pbPin, static_cast<DWORD>(0)));
    // What an earlier test made goes first.
    HCRYPTPROV hGone = 0;
    ZIMO_CALL(AcquireContext, &hGone, static_cast<LPCSTR>("pin-box"),
              static_cast<DWORD>(CRYPT_DELETEKEYSET | CRYPT_SILENT), &table);
    ASSERT_TRUE(ZIMO_CALL(AcquireContext, &hProv, static_cast<LPCSTR>("pin-box"),
                          static_cast<DWORD>(CRYPT_NEWKEYSET | CRYPT_SILENT), &table))
        << std::hex << GetLastError();
    HCRYPTKEY hKey = 0;
    ASSERT_TRUE(ZIMO_CALL(GenKey, hProv, static_cast<ALG_ID>(AT_SIGNATURE), static_cast<DWORD>(0x08000000), &hKey))
        << std::hex << GetLastError();
    EXPECT_TRUE(ZIMO_CALL(DestroyKey, hProv, hKey));
    // Nothing of this process's PIN stays with the manager or the token.
    EXPECT_TRUE(ZIMO_CALL(SetProvParam, hEph, static_cast<DWORD>(82), reinterpret_cast<const BYTE*>(""),
                          static_cast<DWORD>(0)));
    EXPECT_TRUE(ZIMO_CALL(SetProvParam, hProv, static_cast<DWORD>(CSP_PP_CLEAN_PIN), pbPin, static_cast<DWORD>(0)));
    EXPECT_TRUE(ZIMO_CALL(ReleaseContext, hProv, static_cast<DWORD>(0)));
    EXPECT_TRUE(ZIMO_CALL(ReleaseContext, hEph, static_cast<DWORD>(0)));
    return;
  }
  HCRYPTPROV hFallback = 0;
  if (strJob == "fallback") {
    ASSERT_TRUE(ZIMO_CALL(AcquireContext, &hFallback, static_cast<LPCSTR>(nullptr),
                          static_cast<DWORD>(CRYPT_VERIFYCONTEXT | CRYPT_SILENT), &table));
    ASSERT_TRUE(ZIMO_CALL(SetProvParam, hFallback, static_cast<DWORD>(82), pbPin, static_cast<DWORD>(0)));
  }
  const DWORD dwOpen = strJob == "ask" || strJob == "ask-twice" ? 0 : CRYPT_SILENT;
  ASSERT_TRUE(ZIMO_CALL(AcquireContext, &hProv, static_cast<LPCSTR>("pin-box"), dwOpen, &table))
      << std::hex << GetLastError();
  HCRYPTHASH hHash = 0;
  const auto hash = [&] {
    EXPECT_TRUE(ZIMO_CALL(CreateHash, hProv, static_cast<ALG_ID>(CALG_SHA_256), static_cast<HCRYPTKEY>(0),
                          static_cast<DWORD>(0), &hHash));
    EXPECT_TRUE(ZIMO_CALL(HashData, hProv, hHash, reinterpret_cast<const BYTE*>("abc"), static_cast<DWORD>(3),
                          static_cast<DWORD>(0)));
  };
  const auto sign = [&] {
    BYTE rgSig[512] = {};
    DWORD cbSig = sizeof(rgSig);
    const BOOL bSigned = ZIMO_CALL(SignHash, hProv, hHash, static_cast<DWORD>(AT_SIGNATURE),
                                   static_cast<LPCWSTR>(nullptr), static_cast<DWORD>(0), rgSig, &cbSig);
    const DWORD dwError = bSigned ? 0 : GetLastError();
    ZIMO_CALL(DestroyHash, hProv, hHash);
    hHash = 0;
    out << std::hex << dwError << std::endl;
  };
  if (strJob == "pin" || strJob.rfind("hold-", 0) == 0) {
    ASSERT_TRUE(ZIMO_CALL(SetProvParam, hProv, static_cast<DWORD>(PP_SIGNATURE_PIN), pbPin, static_cast<DWORD>(0)))
        << std::hex << GetLastError();
  }
  const auto gate = [&](const char* pszEvent) {
    HANDLE h = OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, (strGate + pszEvent).c_str());
    EXPECT_NE(h, nullptr) << pszEvent;
    return h;
  };
  // Gated, the hash is made first, so that the signature is the one request
  // sent after the go.
  hash();
  if (!strGate.empty()) {
    HANDLE hReady = gate("-ready");
    HANDLE hGo = gate("-go");
    SetEvent(hReady);
    EXPECT_EQ(WaitForSingleObject(hGo, 120000), WAIT_OBJECT_0);
    CloseHandle(hReady);
    CloseHandle(hGo);
    // Only where the test made it: the signature goes out now.
    if (HANDLE hSending = OpenEventA(EVENT_MODIFY_STATE, FALSE, (strGate + "-sending").c_str())) {
      SetEvent(hSending);
      CloseHandle(hSending);
    }
  }
  sign();
  if (!strGate.empty()) {
    HANDLE hSigned = gate("-signed");
    HANDLE hEnd = gate("-end");
    SetEvent(hSigned);
    EXPECT_EQ(WaitForSingleObject(hEnd, 120000), WAIT_OBJECT_0);
    CloseHandle(hSigned);
    CloseHandle(hEnd);
  }
  if (strJob == "ask-twice") {
    hash();
    sign();
  }
  if (strJob.rfind("hold-", 0) == 0) {
    const std::string strName = strJob.substr(5);
    HANDLE hSigned = OpenEventA(EVENT_MODIFY_STATE, FALSE, (strName + "-signed").c_str());
    HANDLE hAgain = OpenEventA(SYNCHRONIZE, FALSE, (strName + "-again").c_str());
    ASSERT_NE(hSigned, nullptr);
    ASSERT_NE(hAgain, nullptr);
    SetEvent(hSigned);
    EXPECT_EQ(WaitForSingleObject(hAgain, 120000), WAIT_OBJECT_0);
    hash();
    sign();
    CloseHandle(hSigned);
    CloseHandle(hAgain);
  }
  EXPECT_TRUE(ZIMO_CALL(ReleaseContext, hProv, static_cast<DWORD>(0)));
  if (hFallback != 0) {
    EXPECT_TRUE(ZIMO_CALL(ReleaseContext, hFallback, static_cast<DWORD>(0)));
  }
}

// One manager serves them all; each process's signatures ask for its own PIN.
TEST_F(CDelegationClientTest, APinServesOnlyTheProcessThatGaveIt) {
  if (IsWorker()) GTEST_SKIP();
  const std::string strResults = UseResultsFile("zimo-deleg-pins-");
  // The last errors of one worker's signatures.
  const auto run = [&](const std::string& strJob, std::function<void(const PROCESS_INFORMATION&)> during = nullptr) {
    DeleteFileA(strResults.c_str());
    EXPECT_EQ(RunDelegatedWorker("CDelegationClientTest.WorkerSignsWithThePinItGave", strJob, s_pHost->ProcessId(),
                                 std::move(during)),
              0u)
        << strJob;
    std::ifstream in(strResults);
    std::vector<std::string> lines;
    for (std::string strLine; std::getline(in, strLine);) lines.push_back(strLine);
    return lines;
  };
  using Lines = std::vector<std::string>;
  // A silent worker run while another worker waits inside run(): its lines
  // go to a results file of its own.
  const auto runBeside = [&] {
    const std::string strHeld = strResults;
    SetEnvironmentVariableA(kResultsVariable, (strResults + "-b").c_str());
    DeleteFileA((strResults + "-b").c_str());
    EXPECT_EQ(RunDelegatedWorker("CDelegationClientTest.WorkerSignsWithThePinItGave", "silent", s_pHost->ProcessId()),
              0u);
    std::ifstream in(strResults + "-b");
    Lines lines;
    for (std::string strLine; std::getline(in, strLine);) lines.push_back(strLine);
    SetEnvironmentVariableA(kResultsVariable, strHeld.c_str());
    return lines;
  };
  const std::string kSilent = "80090022";  // NTE_SILENT_CONTEXT
  ASSERT_EQ(run("make"), Lines{});
  EXPECT_EQ(run("silent"), Lines{kSilent}) << "B signed without a PIN";
  EXPECT_EQ(run("pin"), Lines{"0"}) << "A could not sign with its PIN";
  EXPECT_EQ(run("silent"), Lines{kSilent}) << "B2 signed with the PIN A gave";
  // F gives its fallback PIN and stays while another process signs.
  const std::string strGate = "zimo-deleg-fallback-" + std::to_string(GetCurrentProcessId());
  std::vector<HANDLE> gates;
  for (const char* pszEvent : {"-ready", "-go", "-signed", "-end"}) {
    gates.push_back(CreateEventA(nullptr, TRUE, FALSE, (strGate + pszEvent).c_str()));
  }
  Lines beside;
  const Lines fallback = run("fallback@" + strGate, [&](const PROCESS_INFORMATION& info) {
    HANDLE rgReady[] = {gates[0], info.hProcess};
    ASSERT_EQ(WaitForMultipleObjects(2, rgReady, FALSE, 120000), WAIT_OBJECT_0);
    SetEvent(gates[1]);
    HANDLE rgSigned[] = {gates[2], info.hProcess};
    EXPECT_EQ(WaitForMultipleObjects(2, rgSigned, FALSE, 120000), WAIT_OBJECT_0);
    beside = runBeside();
    SetEvent(gates[3]);
  });
  for (HANDLE h : gates) CloseHandle(h);
  EXPECT_EQ(fallback, Lines{"0"}) << "F could not sign with its fallback PIN";
  EXPECT_EQ(beside, Lines{kSilent}) << "B3 signed with the fallback PIN F gave";
  // A stays; another process is served between its signatures: A's token is
  // verified again with A's own PIN, and the other gets nothing of it.
  const std::string strName = "zimo-deleg-hold-" + std::to_string(GetCurrentProcessId());
  HANDLE hSigned = CreateEventA(nullptr, TRUE, FALSE, (strName + "-signed").c_str());
  HANDLE hAgain = CreateEventA(nullptr, TRUE, FALSE, (strName + "-again").c_str());
  Lines between;
  const Lines held = run("hold-" + strName, [&](const PROCESS_INFORMATION&) {
    EXPECT_EQ(WaitForSingleObject(hSigned, 120000), WAIT_OBJECT_0);
    between = runBeside();
    SetEvent(hAgain);
  });
  EXPECT_EQ(held, (Lines{"0", "0"})) << "A lost its own verification";
  EXPECT_EQ(between, Lines{kSilent}) << "B signed while A held its PIN";
  CloseHandle(hSigned);
  CloseHandle(hAgain);
  DeleteFileA((strResults + "-b").c_str());
  DeleteFileA(strResults.c_str());
}

// The PIN dialog the manager shows for a client: a visible top-level dialog
// window of its process, or null.
struct SDialogSearch {
  DWORD dwPid;
  HWND hFound;
};

// A named CALLBACK function, not a lambda: on i686 WNDENUMPROC is __stdcall,
// which a lambda does not convert to.
BOOL CALLBACK FindManagerDialogStep(HWND hWnd, LPARAM lParam) {
  auto* pSearch = reinterpret_cast<SDialogSearch*>(lParam);
  DWORD dwPid = 0;
  GetWindowThreadProcessId(hWnd, &dwPid);
  wchar_t szClass[16] = {};
  GetClassNameW(hWnd, szClass, 16);
  if (dwPid != pSearch->dwPid || !IsWindowVisible(hWnd) || std::wstring_view(szClass) != L"#32770") return TRUE;
  pSearch->hFound = hWnd;
  return FALSE;
}

HWND FindManagerDialog(DWORD dwManagerPid) {
  SDialogSearch search{dwManagerPid, nullptr};
  EnumWindows(FindManagerDialogStep, reinterpret_cast<LPARAM>(&search));
  return search.hFound;
}

HWND WaitForManagerDialog(DWORD dwManagerPid) {
  HWND hWnd = nullptr;
  WaitFor([&] { return (hWnd = FindManagerDialog(dwManagerPid)) != nullptr; }, 60000);
  return hWnd;
}

// The events of a gated worker ("<job>@<name>"), made by the test.
class CWorkerGate {
 public:
  explicit CWorkerGate(const std::string& strName) : m_strName(strName) {
    for (size_t i = 0; i < std::size(kEvents); ++i) {
      m_rgEvents[i] = CreateEventA(nullptr, TRUE, FALSE, (strName + kEvents[i]).c_str());
    }
  }
  ~CWorkerGate() {
    for (HANDLE h : m_rgEvents) {
      if (h != nullptr) CloseHandle(h);
    }
  }
  CWorkerGate(const CWorkerGate&) = delete;
  CWorkerGate& operator=(const CWorkerGate&) = delete;
  const std::string& Name() const { return m_strName; }
  HANDLE Ready() const { return m_rgEvents[0]; }
  HANDLE Go() const { return m_rgEvents[1]; }
  HANDLE Signed() const { return m_rgEvents[2]; }
  HANDLE End() const { return m_rgEvents[3]; }
  HANDLE Sending() const { return m_rgEvents[4]; }

 private:
  static constexpr const char* kEvents[] = {"-ready", "-go", "-signed", "-end", "-sending"};
  std::string m_strName;
  HANDLE m_rgEvents[std::size(kEvents)] = {};
};

std::vector<std::string> ReadLines(const std::string& strPath) {
  std::vector<std::string> lines;
  std::ifstream in(strPath);
  for (std::string strLine; std::getline(in, strLine);) lines.push_back(strLine);
  return lines;
}

// How many of the server's connections hold bytes it has not read: the
// requests queued behind the one it is serving; -1 when the host's
// connection table cannot be read.
int ServerConnectionsWithRequestsWaiting() {
  std::vector<SServerQueues> queues;
  if (!ReadServerQueues(&queues)) return -1;
  return static_cast<int>(
      std::count_if(queues.begin(), queues.end(), [](const SServerQueues& q) { return q.cbUnread > 0; }));
}

// A dialog one process cancelled holds off that process's next PIN step
// and nobody else's: a process that never gave the PIN is still told
// NTE_SILENT_CONTEXT, and one that handed it in still signs, right after
// the cancel and while the cancelling process is still there.
TEST_F(CDelegationClientTest, ACancelledDialogAnswersOnlyItsOwnProcess) {
  if (IsWorker()) GTEST_SKIP();
  ASSERT_EQ(s_strProviderError, "") << "the provider library is not where the manager's dialog loads it from";
  const std::string strResults = UseResultsFile("zimo-deleg-cancel-");
  ASSERT_EQ(RunDelegatedWorker("CDelegationClientTest.WorkerSignsWithThePinItGave", "make", s_pHost->ProcessId()), 0u);

  struct SRole {
    const char* pszJob;
    std::vector<std::string> expected;
  };
  const SRole roles[] = {
      {"silent", {"80090022"}},  // NTE_SILENT_CONTEXT
      {"pin", {"0"}},
      {"ask", {"8010006e"}},  // SCARD_W_CANCELLED_BY_USER: its own dialog was cancelled
  };
  const std::string strTag = "zimo-deleg-cancel-" + std::to_string(GetCurrentProcessId()) + "-";
  std::vector<std::unique_ptr<CWorkerGate>> gates;
  std::vector<std::unique_ptr<CDelegatedWorker>> workers;
  // One after the other: each connects while it is the announced one.
  for (const SRole& role : roles) {
    gates.push_back(std::make_unique<CWorkerGate>(strTag + role.pszJob));
    workers.push_back(std::make_unique<CDelegatedWorker>());
    SetEnvironmentVariableA(kResultsVariable, (strResults + "-" + role.pszJob).c_str());
    DeleteFileA((strResults + "-" + role.pszJob).c_str());
    ASSERT_TRUE(workers.back()->Start("CDelegationClientTest.WorkerSignsWithThePinItGave",
                                      std::string(role.pszJob) + "@" + gates.back()->Name(), s_pHost->ProcessId()));
    ASSERT_TRUE(workers.back()->WaitForEvent(gates.back()->Ready())) << role.pszJob;
  }
  // The asking one's signature brings up its dialog on the manager; the
  // others' wait for the device lock its call keeps and are served as soon
  // as it ends. Only once both went out and the server has read all that
  // came is the dialog cancelled: their PIN steps then come within the
  // cancelling process's hold-off. (A worker is told to sign just before
  // its request goes: one stalled between the two longer than the hold-off
  // leaves its process's check undone, never failed.)
  SetEvent(gates[2]->Go());
  const HWND hDialog = WaitForManagerDialog(s_pHost->ProcessId());
  ASSERT_NE(hDialog, nullptr) << "no PIN dialog on the manager";
  const int nWaitingBefore = ServerConnectionsWithRequestsWaiting();
  ASSERT_NE(nWaitingBefore, -1) << "the host's connection table cannot be read: the queued requests cannot be seen";
  ASSERT_EQ(nWaitingBefore, 0) << "requests were waiting before the others went";
  SetEvent(gates[0]->Go());
  SetEvent(gates[1]->Go());
  EXPECT_TRUE(WaitFor(
      [&] {
        return WaitForSingleObject(gates[0]->Sending(), 0) == WAIT_OBJECT_0 &&
               WaitForSingleObject(gates[1]->Sending(), 0) == WAIT_OBJECT_0;
      },
      60000))
      << "the other two did not sign";
  int nWaiting = 0;
  EXPECT_TRUE(WaitFor([&] { return (nWaiting = ServerConnectionsWithRequestsWaiting()) == 0; }, 60000))
      << nWaiting << " requests the server did not read while the dialog was up";
  // As the user closing the dialog does: a cancel.
  PostMessageW(hDialog, WM_CLOSE, 0, 0);
  for (size_t i = 0; i < std::size(roles); ++i) {
    EXPECT_TRUE(workers[i]->WaitForEvent(gates[i]->Signed())) << roles[i].pszJob;
  }
  for (size_t i = 0; i < std::size(roles); ++i) {
    SetEvent(gates[i]->End());
    EXPECT_EQ(workers[i]->Finish(), 0u) << roles[i].pszJob;
    const std::string strPath = strResults + "-" + roles[i].pszJob;
    EXPECT_EQ(ReadLines(strPath), roles[i].expected) << roles[i].pszJob;
    DeleteFileA(strPath.c_str());
  }
  DeleteFileA(strResults.c_str());
}

// The PIN the user types into the manager's dialog for a delegated process
// is remembered for that process, as the provider remembers it in direct
// mode: its next signature asks nothing. Another process gets nothing of
// it. The keys reach the dialog as the keyboard's messages do.
TEST_F(CDelegationClientTest, APinTypedIntoTheManagersDialogServesItsProcessOnly) {
  if (IsWorker()) GTEST_SKIP();
  ASSERT_EQ(s_strProviderError, "") << "the provider library is not where the manager's dialog loads it from";
  const std::string strResults = UseResultsFile("zimo-deleg-typed-");
  const DWORD dwManager = s_pHost->ProcessId();
  ASSERT_EQ(RunDelegatedWorker("CDelegationClientTest.WorkerSignsWithThePinItGave", "make", dwManager), 0u);
  // The user answers the first dialog; a later one would mean the PIN was
  // not remembered, and is counted and cancelled.
  int nDialogs = 0;
  DeleteFileA(strResults.c_str());
  EXPECT_EQ(RunDelegatedWorker("CDelegationClientTest.WorkerSignsWithThePinItGave", "ask-twice", dwManager,
                               [&](const PROCESS_INFORMATION& info) {
                                 while (WaitForSingleObject(info.hProcess, 20) == WAIT_TIMEOUT) {
                                   const HWND hDialog = FindManagerDialog(dwManager);
                                   if (hDialog == nullptr) continue;
                                   if (++nDialogs == 1) {
                                     for (const char* pch = kUserPin; *pch != '\0'; ++pch) {
                                       PostMessageW(hDialog, WM_CHAR, static_cast<WPARAM>(*pch), 0);
                                     }
                                     PostMessageW(hDialog, WM_COMMAND, IDOK, 0);
                                   } else {
                                     PostMessageW(hDialog, WM_CLOSE, 0, 0);
                                   }
                                   EXPECT_TRUE(WaitFor([&] { return FindManagerDialog(dwManager) != hDialog; }, 60000))
                                       << "dialog " << nDialogs << " stayed up";
                                 }
                               }),
            0u);
  EXPECT_EQ(nDialogs, 1) << "the typed PIN was not remembered for its process";
  EXPECT_EQ(ReadLines(strResults), (std::vector<std::string>{"0", "0"}));
  DeleteFileA(strResults.c_str());
  EXPECT_EQ(RunDelegatedWorker("CDelegationClientTest.WorkerSignsWithThePinItGave", "silent", dwManager), 0u);
  EXPECT_EQ(ReadLines(strResults), std::vector<std::string>{"80090022"}) << "another process signed with the PIN";
  DeleteFileA(strResults.c_str());
}

// The call that shows a PIN dialog keeps the device lock: a client that
// ends while the manager shows its dialog must not leave the dialog up for
// its whole two minutes with every other client's token work waiting
// behind it.
TEST_F(CDelegationClientTest, AClientThatEndsDuringItsDialogHoldsNobody) {
  if (IsWorker()) GTEST_SKIP();
  ASSERT_EQ(s_strProviderError, "") << "the provider library is not where the manager's dialog loads it from";
  const std::string strResults = UseResultsFile("zimo-deleg-ended-");
  ASSERT_EQ(RunDelegatedWorker("CDelegationClientTest.WorkerSignsWithThePinItGave", "make", s_pHost->ProcessId()), 0u);
  CDelegatedWorker asking;
  ASSERT_TRUE(asking.Start("CDelegationClientTest.WorkerSignsWithThePinItGave", "ask", s_pHost->ProcessId()));
  ASSERT_NE(WaitForManagerDialog(s_pHost->ProcessId()), nullptr) << "no PIN dialog on the manager";
  ASSERT_TRUE(TerminateProcess(asking.Info().hProcess, 9));
  asking.Finish();
  // The next client, started at once, queues behind the dialog; the dialog
  // goes within seconds, not after its two minutes, and the client is
  // served then, with its own answer.
  DeleteFileA(strResults.c_str());
  const ULONGLONG ullStart = GetTickCount64();
  DWORD dwNextExit = 1000;
  std::thread next([&] {
    dwNextExit =
        RunDelegatedWorker("CDelegationClientTest.WorkerSignsWithThePinItGave", "silent", s_pHost->ProcessId());
  });
  // Both bounds are half the dialog's time-out: what they tell apart is a
  // dialog that went with its client from one that stayed its time, and a
  // loaded machine takes seconds to start the next client.
  constexpr DWORD kWentBoundMs = CSP_CONFIG_DIALOG_TIMEOUT_MS / 2;
  EXPECT_TRUE(WaitFor([&] { return FindManagerDialog(s_pHost->ProcessId()) == nullptr; }, kWentBoundMs))
      << "the dialog of a client that had ended stayed up";
  next.join();
  const ULONGLONG ullTaken = GetTickCount64() - ullStart;
  EXPECT_EQ(dwNextExit, 0u);
  EXPECT_LT(ullTaken, kWentBoundMs) << "the next client waited for the dialog of a client that had ended";
  EXPECT_EQ(ReadLines(strResults), std::vector<std::string>{"80090022"});
  DeleteFileA(strResults.c_str());
}

// One raw request of this process to the manager and its reply's status
// and first item, with how long it took; status ~0 when nothing came.
struct SRawAnswer {
  std::uint32_t uStatus = ~0u;
  std::uint32_t uFirst = 0;
  ULONGLONG ullMs = 0;
};
SRawAnswer RawCall(CRawConnection& connection, const zimo::csp::wire::CMessageWriter& request, DWORD dwWaitMs) {
  namespace wire = zimo::csp::wire;
  SRawAnswer answer;
  const wire::SOperation* pOp = wire::FindOperation(wire::LoadWord(request.Bytes().data()));
  const ULONGLONG ullStart = GetTickCount64();
  if (pOp == nullptr || !connection.Send(request.Bytes())) return answer;
  const std::vector<std::uint8_t> reply = connection.Reply(pOp->reply, dwWaitMs);
  answer.ullMs = GetTickCount64() - ullStart;
  if (reply.size() < wire::kReplyHeaderBytes) return answer;
  answer.uStatus = wire::LoadWord(reply.data() + 4);
  const wire::SParsed parsed =
      wire::ReadItems(std::span(reply).subspan(wire::kReplyHeaderBytes), pOp->reply, wire::EReadMode::Lenient);
  if (parsed.eResult == wire::EParse::Complete && parsed.nItems != 0) answer.uFirst = parsed.items[0].uValue;
  return answer;
}

// A PIN dialog nobody answers holds up only token work: the call that
// shows it keeps the device lock, as a call in direct mode does, so
// another process's random numbers wait for it and are answered busy at
// the bound; questions that need no token, of a process already connected
// and of a new one, are answered meanwhile, within the second on a quiet
// machine. The server used to show the dialog on its only thread: every
// other request waited for the dialog's two minutes (a new client's first
// call for 42 s). So a question fails only where it waited for a good part
// of the dialog's time-out: a loaded machine takes seconds over one (6 s
// seen), and the figures line prints what it took.
TEST_F(CDelegationClientTest, AnUnansweredDialogHoldsUpOnlyTokenWork) {
  namespace wire = zimo::csp::wire;
  if (IsWorker()) GTEST_SKIP();
  ASSERT_EQ(s_strProviderError, "") << "the provider library is not where the manager's dialog loads it from";
  constexpr DWORD kQuestionBoundMs = CSP_CONFIG_DIALOG_TIMEOUT_MS / 2;
  constexpr ULONGLONG kLockBoundMs = 10000;
  const std::string strResults = UseResultsFile("zimo-deleg-unanswered-");
  ASSERT_EQ(RunDelegatedWorker("CDelegationClientTest.WorkerSignsWithThePinItGave", "make", s_pHost->ProcessId()), 0u);
  struct SSockets {
    SSockets() {
      WSADATA data;
      WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~SSockets() { WSACleanup(); }
  } sockets;
  // Connected before the dialog: a verify context.
  CRawConnection before;
  ASSERT_TRUE(before.Connected());
  wire::CMessageWriter acquire(static_cast<std::uint32_t>(wire::EOp::AcquireContext));
  acquire.Buffer(nullptr, 0);
  acquire.Dword(CRYPT_VERIFYCONTEXT | CRYPT_SILENT);
  const SRawAnswer context = RawCall(before, acquire, 30000);
  ASSERT_EQ(context.uStatus, 0u);
  CDelegatedWorker asking;
  ASSERT_TRUE(asking.Start("CDelegationClientTest.WorkerSignsWithThePinItGave", "ask", s_pHost->ProcessId()));
  const HWND hDialog = WaitForManagerDialog(s_pHost->ProcessId());
  ASSERT_NE(hDialog, nullptr) << "no PIN dialog on the manager";
  // Cancelled on every way out, so that the worker ends.
  struct SCancel {
    HWND hDialog;
    ~SCancel() { PostMessageW(hDialog, WM_CLOSE, 0, 0); }
  } cancel{hDialog};
  static const std::uint8_t byCallerBuffer = 0;
  wire::CMessageWriter name(static_cast<std::uint32_t>(wire::EOp::GetProvParam));
  name.Dword(context.uFirst);
  name.Dword(PP_NAME);
  name.Mark(&byCallerBuffer);
  name.Dword(256);
  name.Dword(0);
  const SRawAnswer question = RawCall(before, name, kQuestionBoundMs);
  EXPECT_EQ(question.uStatus, 0u) << "a question waited for the dialog";
  EXPECT_LT(question.ullMs, kQuestionBoundMs);
  // A process new to the server: its first call.
  CChildProcess newcomer;
  ASSERT_TRUE(newcomer.Start());
  CRawConnection fresh(newcomer.ProcessId());
  const SRawAnswer first = RawCall(fresh, acquire, kQuestionBoundMs);
  EXPECT_EQ(first.uStatus, 0u) << "a new client's first call waited for the dialog";
  EXPECT_LT(first.ullMs, kQuestionBoundMs);
  // Token work waits for the lock the dialog's call keeps, at most the
  // bound.
  wire::CMessageWriter random(static_cast<std::uint32_t>(wire::EOp::GenRandom));
  random.Dword(first.uFirst);
  random.Dword(16);
  const SRawAnswer busy = RawCall(fresh, random, 30000);
  EXPECT_EQ(busy.uStatus, static_cast<std::uint32_t>(SCARD_E_TIMEOUT));
  EXPECT_GE(busy.ullMs + 200, kLockBoundMs);
  EXPECT_NE(FindManagerDialog(s_pHost->ProcessId()), nullptr) << "the dialog went before the test closed it";
  std::printf("[ figures ] while a PIN dialog is up: a question %llu ms, a new client's first call %llu ms, token "
              "work answered 0x%08x after %llu ms\n",
              static_cast<unsigned long long>(question.ullMs), static_cast<unsigned long long>(first.ullMs),
              busy.uStatus, static_cast<unsigned long long>(busy.ullMs));
  // As the user closing the dialog does: a cancel.
  PostMessageW(hDialog, WM_CLOSE, 0, 0);
  EXPECT_EQ(asking.Finish(), 0u);
  EXPECT_EQ(ReadLines(strResults), std::vector<std::string>{"8010006e"});
  DeleteFileA(strResults.c_str());
}

// Run by ServerThatNeverAnswersTimesOut: the manager (this test program, as
// the setting says) takes the request and never answers.
TEST_F(CDelegationClientTest, WorkerGivesUpOnASilentServer) {
  if (!IsWorker()) GTEST_SKIP() << "worker only";
  GlobalConfiguration.delegation.dwReplyTimeoutMs = 1500;
  const ULONGLONG ullStart = GetTickCount64();
  EXPECT_FALSE(CPCoreReleaseContextRequest(0x1234, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUSY));
  EXPECT_LT(GetTickCount64() - ullStart, 120000u);
}

TEST_F(CDelegationClientTest, ServerThatNeverAnswersTimesOut) {
  if (IsWorker()) GTEST_SKIP();
  const SOCKET listener = StandInForTheManager();
  ASSERT_NE(listener, INVALID_SOCKET);
  std::vector<SOCKET> held;
  std::thread server([&] {
    for (SOCKET s; (s = accept(listener, nullptr, nullptr)) != INVALID_SOCKET;) held.push_back(s);
  });
  EXPECT_EQ(RunDelegatedWorker("CDelegationClientTest.WorkerGivesUpOnASilentServer", "silent", GetCurrentProcessId()),
            0u);
  closesocket(listener);
  server.join();
  for (const SOCKET s : held) closesocket(s);
  RecordInstalledManager(ProgramFile(L"VemoManager.exe"));
  s_pHost = std::make_unique<CHostProcess>();
  ASSERT_TRUE(s_pHost->Start());
}

// The worker's server check, held until the test has the server's id
// named as it wants it (the event "zimo-<job>-named" set), then as usual:
// a connection made meanwhile is checked against that.
class CNamedLaterServerCheck : public IDelegationServerCheck {
 public:
  explicit CNamedLaterServerCheck(const std::string& strJob) : m_strEvent("zimo-" + strJob + "-named") {}
  DWORD ServerProcessId(const sockaddr_in& local, const sockaddr_in& server) override {
    HANDLE hNamed = OpenEventA(SYNCHRONIZE, FALSE, m_strEvent.c_str());
    if (hNamed == nullptr || WaitForSingleObject(hNamed, 120000) != WAIT_OBJECT_0) ADD_FAILURE() << "never named";
    if (hNamed != nullptr) CloseHandle(hNamed);
    return g_serverCheck.ServerProcessId(local, server);
  }

 private:
  std::string m_strEvent;
};

// Run by ACallTheServerClosedUnansweredIsSentAgainToTheSameServerOnly.
TEST_F(CDelegationClientTest, WorkerCallsOnAClosedConnection) {
  char szJob[64] = {};
  if (GetEnvironmentVariableA(kWorkerVariable, szJob, sizeof(szJob)) == 0) GTEST_SKIP() << "worker only";
  const std::string strJob = szJob;
  CNamedLaterServerCheck namedLater(strJob);
  // The second call waits until the first server has ended and closed the
  // connection.
  const bool bEndedBefore = strJob.starts_with("closed-ended-before");
  const bool bSentAgain = strJob == "closed-same" || bEndedBefore;
  EXPECT_FALSE(CPCoreReleaseContextRequest(0x1234, 0));
  EXPECT_EQ(GetLastError(), 87u) << "call 0";
  if (bEndedBefore) {
    HANDLE hClosed = OpenEventA(SYNCHRONIZE, FALSE, ("zimo-" + strJob).c_str());
    ASSERT_NE(hClosed, nullptr);
    ASSERT_EQ(WaitForSingleObject(hClosed, 120000), WAIT_OBJECT_0);
    CloseHandle(hClosed);
    // Past what the client allows its coarse clocks (100 ms).
    Sleep(300);
  }
  if (strJob == "closed-reused") SetDelegationServerCheck(&namedLater);
  EXPECT_FALSE(CPCoreReleaseContextRequest(0x1234, 0));
  SetDelegationServerCheck(&g_serverCheck);
  EXPECT_EQ(GetLastError(), bSentAgain ? 87u : static_cast<DWORD>(ERROR_BUSY)) << "call 1";
}

// Starts child, a suspended copy of this program, as process dwPid, whose
// last handle is hHeld (closed here). Wine hands ids out again first in,
// first out, once it has enough of them free: a thread of this process
// ends just before hHeld is closed, so that its id is freed right before
// dwPid; threads are then made and ended here, each taking the oldest free
// id and freeing it again, until that thread's id comes round; the next id
// handed out is then dwPid, and the child gets it. Should another id have
// been freed between the two, the one before dwPid is learnt when dwPid
// comes round as a thread's, and the child tried again when that one does.
// False when no child got the id within the time.
DWORD WINAPI EndAtOnce(LPVOID) { return 0; }
DWORD MakeAndEndThread() {
  DWORD dwTid = 0;
  const HANDLE hThread = CreateThread(nullptr, 0, EndAtOnce, nullptr, 0, &dwTid);
  if (hThread == nullptr) return 0;
  WaitForSingleObject(hThread, INFINITE);
  CloseHandle(hThread);
  return dwTid;
}
bool StartAsProcess(HANDLE hHeld, DWORD dwPid, CChildProcess* pChild) {
  DWORD dwBefore = MakeAndEndThread();
  CloseHandle(hHeld);
  const ULONGLONG ullStart = GetTickCount64();
  DWORD dwLast = 0;
  while (GetTickCount64() - ullStart < 60000) {
    const DWORD dwTid = MakeAndEndThread();
    if (dwTid == 0) return false;
    const bool bNext = dwBefore != 0 && dwTid == dwBefore;
    if (dwTid == dwPid) dwBefore = dwLast;
    dwLast = dwTid;
    if (!bNext) continue;
    if (!pChild->Start()) return false;
    if (pChild->ProcessId() == dwPid) return true;
    pChild->End();
  }
  return false;
}

// The server closes a kept connection just as the next request goes out on
// it (it was idle, or its slot went to another process): nothing of the
// request ran, and the client sends it again on a new one; its caller sees
// nothing of it. A manager that ended after running the request and before
// its reply looks the same to the client, but the next connection then
// reaches another server process (a new manager): the request may have run,
// and it is not sent again, whether the first server still runs or has
// ended since, and also when the new manager has the id of the one that
// ended (a server is its id and its start time). A manager that had ended
// before the request went out ran nothing of it: it goes to the new one.
// Here the manager is this test program, which takes the second request
// (or, for the server that ends first, waits for none) and closes
// unanswered, the server's end of the next connection named as the same
// process or as another; the first connection's server is named as a child
// process where it ends, and where its id comes again, as a new child that
// the system gave that id.
TEST_F(CDelegationClientTest, ACallTheServerClosedUnansweredIsSentAgainToTheSameServerOnly) {
  if (IsWorker()) GTEST_SKIP();
  CChildProcess another;
  ASSERT_TRUE(another.Start());
  enum class EFirstEnds { No, AfterTheRequest, AfterTheRequestItsIdReused, BeforeTheRequest };
  struct SCase {
    std::string strJob;
    EFirstEnds eEnds;
    DWORD dwServerAfter;
    int nAnswered;
  };
  const DWORD dwSelf = GetCurrentProcessId();
  for (const SCase& c : {SCase{"closed-same", EFirstEnds::No, dwSelf, 2},
                         SCase{"closed-other", EFirstEnds::No, another.ProcessId(), 1},
                         SCase{"closed-ended-after", EFirstEnds::AfterTheRequest, dwSelf, 1},
                         SCase{"closed-reused", EFirstEnds::AfterTheRequestItsIdReused, 0, 1},
                         SCase{"closed-ended-before-" + std::to_string(dwSelf), EFirstEnds::BeforeTheRequest, dwSelf, 2}}) {
    SCOPED_TRACE(c.strJob);
    CChildProcess ending;
    if (c.eEnds != EFirstEnds::No) {
      ASSERT_TRUE(ending.Start());
    }
    const DWORD dwServerFirst = c.eEnds != EFirstEnds::No ? ending.ProcessId() : dwSelf;
    HANDLE hClosed = CreateEventA(nullptr, TRUE, FALSE, ("zimo-" + c.strJob).c_str());
    ASSERT_NE(hClosed, nullptr);
    HANDLE hNamed = CreateEventA(nullptr, TRUE, FALSE, ("zimo-" + c.strJob + "-named").c_str());
    ASSERT_NE(hNamed, nullptr);
    const SOCKET listener = StandInForTheManager();
    ASSERT_NE(listener, INVALID_SOCKET);
    std::atomic<int> nAnswered = 0;
    std::atomic<bool> bReused = false;
    CChildProcess reused;
    std::thread server([&] {
      constexpr int kRequestBytes = 28;  // ReleaseContext: the id, two DWORD items
      const char rgReply[8] = {0x21, 0, 0, 0, 0x57, 0, 0, 0};
      auto request = [](SOCKET s) {
        char rgb[kRequestBytes];
        for (int cb = 0; cb < kRequestBytes;) {
          const int n = recv(s, rgb + cb, kRequestBytes - cb, 0);
          if (n <= 0) return false;
          cb += n;
        }
        return true;
      };
      const SOCKET first = accept(listener, nullptr, nullptr);
      if (first == INVALID_SOCKET) return;
      if (request(first) && send(first, rgReply, 8, 0) == 8) ++nAnswered;
      if (c.eEnds != EFirstEnds::BeforeTheRequest) request(first);
      // The last handle on the first server once the worker let it go.
      HANDLE hFirst = c.eEnds == EFirstEnds::AfterTheRequestItsIdReused
                          ? OpenProcess(SYNCHRONIZE, FALSE, dwServerFirst)
                          : nullptr;
      if (c.eEnds != EFirstEnds::No) ending.End();
      if (c.eEnds != EFirstEnds::AfterTheRequestItsIdReused) AnnounceServer(c.dwServerAfter);
      closesocket(first);
      SetEvent(hClosed);
      const SOCKET second = accept(listener, nullptr, nullptr);
      if (second == INVALID_SOCKET) return;
      // The worker let the first server go as it connected again, and waits
      // to check the new one until it is named: a new process with the id.
      if (hFirst != nullptr) {
        bReused = StartAsProcess(hFirst, dwServerFirst, &reused);
        AnnounceServer(dwServerFirst);
      }
      SetEvent(hNamed);
      if (request(second) && send(second, rgReply, 8, 0) == 8) ++nAnswered;
      char ch = 0;
      recv(second, &ch, 1, 0);
      closesocket(second);
    });
    EXPECT_EQ(RunDelegatedWorker("CDelegationClientTest.WorkerCallsOnAClosedConnection", c.strJob, dwServerFirst),
              0u);
    closesocket(listener);
    server.join();
    CloseHandle(hClosed);
    CloseHandle(hNamed);
    if (c.eEnds == EFirstEnds::AfterTheRequestItsIdReused) {
      EXPECT_TRUE(bReused) << "no new process got the id " << dwServerFirst;
    }
    EXPECT_EQ(nAnswered, c.nAnswered);
    RecordInstalledManager(ProgramFile(L"VemoManager.exe"));
    s_pHost = std::make_unique<CHostProcess>();
    ASSERT_TRUE(s_pHost->Start());
  }
}

// Run by ManagerOfAnotherFolderGetsNothing.
TEST_F(CDelegationClientTest, WorkerRefusesAManagerOfAnotherFolder) {
  if (!IsWorker()) GTEST_SKIP() << "worker only";
  EXPECT_FALSE(ZIMO_CALL(SetProvParam, static_cast<HCRYPTPROV>(0x1234), static_cast<DWORD>(PP_KEYEXCHANGE_PIN),
                         reinterpret_cast<const BYTE*>(kUserPin), static_cast<DWORD>(0)));
  EXPECT_EQ(GetLastError(), 0x800704CDu);
}

TEST_F(CDelegationClientTest, ManagerOfAnotherFolderGetsNothing) {
  if (IsWorker()) GTEST_SKIP();
  // The real host, recorded as installed somewhere else.
  RecordInstalledManager(L"C:\\Program Files\\Zimo\\VemoManager.exe");
  EXPECT_EQ(RunDelegatedWorker("CDelegationClientTest.WorkerRefusesAManagerOfAnotherFolder", "other-folder",
                               s_pHost->ProcessId()),
            0u);
  RecordInstalledManager(ProgramFile(L"VemoManager.exe"));
}

}  // namespace
}  // namespace zimo::test
