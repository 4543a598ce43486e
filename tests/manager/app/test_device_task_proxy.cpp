// The manager's device task proxy in this process on simulated tokens: the
// PIN change with its notices and tries left, a token gone before the task
// ran, both steps of an unlock with an administrator token's answer, a
// hung recipient in another process that must not hold the device lock,
// and the PIN a task leaves on the tokens' handles kept from the clients of
// the delegation server in this process.
#include "../../pinapi/VemoApiBed.h"
#include "../server/DelegationTestKit.h"

#include <zimo/CSPConfiguration.h>
#include <zimo/CSPDeviceLock.h>
#include <zimo/manager/app/DeviceTaskProxy.h>
#include <zimo/manager/devices/ManagerDevices.h>
#include <zimo/manager/server/CryptProvListener.h>
#include <zimo/manager/unlock/UnlockCodes.h>
#include <zimo/test/MessagePump.h>
#include <zimo/test/TokenPins.h>
#include <zimo/test/WorkerProcess.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

using namespace zimo::manager;
using namespace zimo::test;
namespace unlock = zimo::manager::unlock;

namespace {

constexpr char kWorkerVariable[] = "ZIMO_PROXY_WORKER";
constexpr char kWorkerFilter[] = "ProxyWorker.Run";
constexpr char kNewPin[] = "Abc12345";

// What the status page was asked, and whether the device lock was free
// when it was hidden (the notices are sent by then).
//
// Other test programs share the lock (one Wine prefix) and hold it for a
// token command at a time, so "free" means the probe gets it within a
// bound: were the proxy's own thread holding it, that thread is blocked in
// this callback and the probe could never get it.
constexpr DWORD kProbeBoundMs = 20000;

struct SStatusLog {
  std::vector<BOOL> calls;
  bool bLockFreeAtHide = false;
};

void RecordStatus(void* pv, BOOL bShow) {
  auto* pLog = static_cast<SStatusLog*>(pv);
  pLog->calls.push_back(bShow);
  if (!bShow) {
    // Another thread stands for another process: the lock is a named
    // mutex, so this thread's own hold would be recursive.
    DWORD dwProbe = WAIT_FAILED;
    std::thread([&] { dwProbe = ProbeGlobalMutex(kProbeBoundMs); }).join();
    pLog->bLockFreeAtHide = dwProbe == WAIT_OBJECT_0 || dwProbe == WAIT_ABANDONED;
  }
}

// Notices about this test's tokens only: the other test programs in the
// prefix broadcast theirs to every window of the same classes.
bool NoNoticeFor(CNoticeWindows& windows, const std::string& strSerial) {
  return windows.Manager(strSerial).empty() && windows.Csp(strSerial).empty();
}

CWipedBytes Bytes(const std::string& str) { return CWipedBytes(str.begin(), str.end()); }

std::unique_ptr<DeviceTaskParam> PinTask(const std::string& strSerial, const std::string& strCurrent,
                                         const std::string& strNew) {
  auto pParam = std::make_unique<DeviceTaskParam>();
  std::strncpy(pParam->szSerial, strSerial.c_str(), sizeof(pParam->szSerial) - 1);
  pParam->first = Bytes(strCurrent);
  pParam->second = Bytes(strNew);
  return pParam;
}

class DeviceTaskProxy : public CVemoApiTest {
 protected:
  void SetUp() override {
    CVemoApiTest::SetUp();
    InitializeConfiguration(nullptr);
  }
  void TearDown() override {
    CManagerDevices::UnloadAllDevices(FALSE);
    CVemoApiTest::TearDown();
  }
  const zimo::sim::SSimTokenEntry& AddLoaded(WORD wPid = 0xF414) {
    const auto& token = AddToken();
    if (wPid != 0xF414) {
      // Re-added with the other product id: the administrator's token.
      s_pServer->RemoveToken(token.dwIndex);
      m_tokens.pop_back();
      zimo::sim::SSimTokenIdentity identity;
      identity.wPid = wPid;
      identity.strSerial = "AD" + std::to_string(GetCurrentProcessId() % 10000);
      const auto entry = s_pServer->AddToken(identity);
      EXPECT_TRUE(entry.has_value());
      m_tokens.push_back(entry.value_or(zimo::sim::SSimTokenEntry{}));
    }
    // An administrator PIN of its own: a task that sent the user PIN's type
    // would be refused.
    EXPECT_TRUE(s_pServer->SetPin(m_tokens.back().dwIndex, AdminPinSetting()));
    EXPECT_EQ(CManagerDevices::LoadAllDevices(FALSE), S_OK);
    return m_tokens.back();
  }
};

TEST_F(DeviceTaskProxy, ChangePinSucceedsWithNoticesAfterTheLock) {
  const auto token = AddLoaded();
  CNoticeWindows windows;
  ASSERT_TRUE(windows.Ready());
  SStatusLog log;
  auto pParam = PinTask(token.identity.strSerial, kDefaultPin, kNewPin);
  EXPECT_EQ(ProxyChangeDevicePIN(&RecordStatus, &log, pParam.get()), S_OK);
  EXPECT_EQ(pParam->hResult, S_OK);
  EXPECT_EQ(log.calls, (std::vector<BOOL>{TRUE, FALSE}));
  EXPECT_TRUE(log.bLockFreeAtHide);
  EXPECT_TRUE(TokenTakesPin(token, kNewPin));
  EXPECT_EQ(windows.Manager(token.identity.strSerial), std::vector<std::string>{"744"});
  EXPECT_EQ(windows.Csp(token.identity.strSerial), std::vector<std::string>{"744"});
}

TEST_F(DeviceTaskProxy, WrongPinFillsTriesLeftThenLocks) {
  const auto token = AddLoaded();
  CNoticeWindows windows;
  ASSERT_TRUE(windows.Ready());
  auto pParam = PinTask(token.identity.strSerial, "111111", kNewPin);
  EXPECT_EQ(ProxyChangeDevicePIN(nullptr, nullptr, pParam.get()), MGR_E_WRONG_PIN);
  EXPECT_EQ(pParam->dwTriesLeft, 9u);
  EXPECT_TRUE(NoNoticeFor(windows, token.identity.strSerial));

  zimo::sim::SSimPinSetting last;
  last.byTriesLeft = 1;
  ASSERT_TRUE(s_pServer->SetPin(token.dwIndex, last));
  pParam = PinTask(token.identity.strSerial, "111111", kNewPin);
  EXPECT_EQ(ProxyChangeDevicePIN(nullptr, nullptr, pParam.get()), MGR_E_PIN_BLOCKED);
  EXPECT_EQ(pParam->dwTriesLeft, 0u);
  EXPECT_EQ(windows.Manager(token.identity.strSerial), std::vector<std::string>{"742"});
  EXPECT_EQ(windows.Csp(token.identity.strSerial), std::vector<std::string>{"742"});
  EXPECT_EQ(PinState(token).nTriesLeft, 0);
}

// The HID transport answers for a token that stayed busy past its bound;
// the page must be given the time-out result, not the transport's code.
TEST_F(DeviceTaskProxy, TokenBusyTooLongAnswersTimeOut) {
  const auto token = AddLoaded();
  CNoticeWindows windows;
  ASSERT_TRUE(windows.Ready());
  const std::uint8_t rgbTimeOut[] = {0x05, 0xB4, 0x00, 0x00};
  ASSERT_TRUE(s_pServer->InjectReply(token.dwIndex, rgbTimeOut));
  auto pParam = PinTask(token.identity.strSerial, kDefaultPin, kNewPin);
  EXPECT_EQ(ProxyChangeDevicePIN(nullptr, nullptr, pParam.get()), MGR_E_TIMEOUT);
  EXPECT_EQ(pParam->hResult, MGR_E_TIMEOUT);
  EXPECT_TRUE(NoNoticeFor(windows, token.identity.strSerial));
}

TEST_F(DeviceTaskProxy, TokenGoneAnswersRemoved) {
  AddLoaded();
  SStatusLog log;
  auto pParam = PinTask("NOSUCHTOKEN", kDefaultPin, kNewPin);
  EXPECT_EQ(ProxyChangeDevicePIN(&RecordStatus, &log, pParam.get()), MGR_E_TOKEN_REMOVED);
  EXPECT_EQ(log.calls, (std::vector<BOOL>{TRUE, FALSE}));
}

TEST_F(DeviceTaskProxy, UnlockWithAnAdministratorsAnswer) {
  const auto user = AddLoaded();
  const std::string strSerial = user.identity.strSerial;
  zimo::sim::SSimPinSetting locked;
  locked.strPin = "Locked99";
  locked.byTriesLeft = 0;
  ASSERT_TRUE(s_pServer->SetPin(user.dwIndex, locked));
  const auto admin = AddLoaded(0xF00B);
  CNoticeWindows windows;
  ASSERT_TRUE(windows.Ready());

  // Step 1: the token's challenge, shown as the challenge code.
  DeviceTaskParam step1;
  std::strncpy(step1.szSerial, strSerial.c_str(), sizeof(step1.szSerial) - 1);
  step1.first.assign(128, 0);
  step1.dwStep = 1;
  ASSERT_EQ(ProxyUnlockOrResetByChallengeCode(nullptr, nullptr, &step1), S_OK);
  // The token answers its 16-byte serial field, zero-padded, and the
  // challenge; the record carries the serial number without the padding.
  ASSERT_EQ(step1.first.size(), 16 + unlock::CHALLENGE_NONCE_BYTES);
  const auto data = unlock::ChallengeDataFromAnswer(step1.first);
  ASSERT_EQ(data.size(), strSerial.size() + unlock::CHALLENGE_NONCE_BYTES);
  EXPECT_TRUE(std::equal(strSerial.begin(), strSerial.end(), data.begin()));
  EXPECT_TRUE(NoNoticeFor(windows, strSerial));
  std::wstring challenge;
  ASSERT_EQ(unlock::PackChallengeCode(data, 1, 0, 0, unlock::UNLOCK_PRODUCT_ID, &challenge), S_OK);

  // The administrator's side: read the code, sign with the administrator
  // token, answer with the auth code.
  unlock::ChallengeRecord record{};
  unlock::SChallengeInfo info;
  ASSERT_EQ(unlock::UnpackChallengeCode(challenge, unlock::UNLOCK_PRODUCT_ID, &record, &info), S_OK);
  std::vector<BYTE> signed16(16, 0);
  std::copy(strSerial.begin(), strSerial.end(), signed16.begin());
  signed16.insert(signed16.end(), step1.first.end() - 16, step1.first.end());
  IDeviceOperator* pAdmin = nullptr;
  ASSERT_EQ(::OpenDevice(2, admin.strDevicePath.c_str(), 0, &pAdmin), S_OK);
  // The administrator proves the administrator PIN before the key signs.
  ASSERT_EQ(::VerifyPIN(pAdmin, 0, kAdminPin, sizeof(kAdminPin) - 1), S_OK);
  BYTE rgbSignature[256] = {};
  unsigned nSignature = sizeof(rgbSignature);
  ASSERT_EQ(::SignWithAdminKey(pAdmin, signed16.data(), static_cast<unsigned>(signed16.size()), rgbSignature,
                               &nSignature),
            S_OK);
  ::CloseDevice(&pAdmin);
  std::wstring auth;
  ASSERT_EQ(unlock::PackAuthCode(unlock::AUTH_KIND_RECORD, info.strSerial,
                                 std::span<const BYTE>(rgbSignature, nSignature), 0, 0, unlock::UNLOCK_PRODUCT_ID,
                                 &auth),
            S_OK);

  // Step 2 with the payload of the checked auth code.
  unlock::AuthRecord authRecord{};
  const std::wstring wideSerial(strSerial.begin(), strSerial.end());
  ASSERT_EQ(unlock::UnpackAuthCode(auth, unlock::UNLOCK_PRODUCT_ID, wideSerial, 0, &authRecord, nullptr, nullptr),
            S_OK);
  DeviceTaskParam step2;
  std::strncpy(step2.szSerial, strSerial.c_str(), sizeof(step2.szSerial) - 1);
  step2.second.assign(authRecord.begin() + unlock::AUTH_PAYLOAD_OFFSET, authRecord.begin() + 84);
  ASSERT_EQ(ProxyUnlockOrResetByChallengeCode(nullptr, nullptr, &step2), S_OK);
  EXPECT_EQ(PinState(user).nTriesLeft, 10);
  EXPECT_TRUE(TokenTakesPin(user, kDefaultPin));
  EXPECT_EQ(windows.Manager(strSerial), std::vector<std::string>{"741"});

  // The challenge is used up: the same answer again is refused.
  DeviceTaskParam again;
  std::strncpy(again.szSerial, strSerial.c_str(), sizeof(again.szSerial) - 1);
  again.second = step2.second;
  EXPECT_LT(ProxyUnlockOrResetByChallengeCode(nullptr, nullptr, &again), 0);
}

// Unlock and reset with the administrator PIN, each the same way: a wrong
// PIN leaves its tries left and sends nothing, the last try locks the
// administrator PIN with its notice, the right PIN does the work and has
// every process reload the token.
TEST_F(DeviceTaskProxy, AdministratorPinTasks) {
  using PFN_TASK = HRESULT (*)(PFN_MGR_STATUS, void*, DeviceTaskParam*);
  const struct {
    const char* pszName;
    PFN_TASK pfnTask;
    bool bReset;
  } kTasks[] = {{"unlock", &ProxyUnlockDevicePIN, false}, {"reset", &ProxyResetDevice, true}};
  for (const auto& task : kTasks) {
    SCOPED_TRACE(task.pszName);
    const auto token = AddLoaded();
    const std::string strSerial = token.identity.strSerial;
    zimo::sim::SSimPinSetting locked;
    locked.strPin = kNewPin;
    locked.byTriesLeft = 0;
    ASSERT_TRUE(s_pServer->SetPin(token.dwIndex, locked));
    CNoticeWindows windows;
    ASSERT_TRUE(windows.Ready());

    SStatusLog log;
    auto pParam = PinTask(strSerial, "12345678", "");
    pParam->dwPinKind = 1;  // the task answers for the administrator PIN whatever the page wrote
    EXPECT_EQ(task.pfnTask(&RecordStatus, &log, pParam.get()), MGR_E_WRONG_PIN);
    EXPECT_EQ(pParam->dwTriesLeft, 9u);
    EXPECT_EQ(log.calls, (std::vector<BOOL>{TRUE, FALSE}));
    EXPECT_TRUE(NoNoticeFor(windows, strSerial));

    pParam = PinTask(strSerial, kAdminPin, "");
    EXPECT_EQ(task.pfnTask(nullptr, nullptr, pParam.get()), S_OK);
    EXPECT_EQ(windows.Manager(strSerial), std::vector<std::string>{"741"});
    EXPECT_EQ(PinState(token).nTriesLeft, 10);
    // The unlock keeps the user PIN; the reset puts back the default.
    EXPECT_TRUE(TokenTakesPin(token, task.bReset ? kDefaultPin : kNewPin));

    zimo::sim::SSimPinSetting lastAdminTry;
    lastAdminTry.byPinType = zimo::sim::kSimPinAdmin;
    lastAdminTry.strPin = kAdminPin;
    lastAdminTry.byTriesLeft = 1;
    ASSERT_TRUE(s_pServer->SetPin(token.dwIndex, lastAdminTry));
    pParam = PinTask(strSerial, "12345678", "");
    EXPECT_EQ(task.pfnTask(nullptr, nullptr, pParam.get()), MGR_E_PIN_BLOCKED);
    EXPECT_EQ(pParam->dwTriesLeft, 0u);
    EXPECT_EQ(windows.Manager(strSerial), (std::vector<std::string>{"741", "743"}));
    CManagerDevices::UnloadAllDevices(FALSE);
  }
}

// A manager-class window in another process that never answers: the PIN
// change finishes, and the device lock is free while its notices go out.
TEST_F(DeviceTaskProxy, HungRecipientInAnotherProcessDoesNotHoldTheLock) {
  const auto token = AddLoaded();
  const std::string strReady = "Local\\ZimoProxyHung-" + std::to_string(GetCurrentProcessId());
  HANDLE hReady = CreateEventA(nullptr, TRUE, FALSE, strReady.c_str());
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(StartWorkerProcess(kWorkerVariable, strReady, kWorkerFilter, 0, &info));
  ASSERT_TRUE(PumpUntilSignalled(hReady, 120000)) << "the hung window did not come up";

  SStatusLog log;
  auto pParam = PinTask(token.identity.strSerial, kDefaultPin, kNewPin);
  EXPECT_EQ(ProxyChangeDevicePIN(&RecordStatus, &log, pParam.get()), S_OK);
  EXPECT_TRUE(log.bLockFreeAtHide);
  // Another process's token work gets the lock at once afterwards too.
  IDeviceOperator* pDevice = nullptr;
  ASSERT_EQ(::OpenDevice(2, token.strDevicePath.c_str(), 0, &pDevice), S_OK);
  {
    CGlobalMutexLock lock;
    EXPECT_TRUE(lock.IsHeld());
    EXPECT_EQ(::VerifyPIN(pDevice, 1, kNewPin, static_cast<BYTE>(std::strlen(kNewPin))), S_OK);
  }
  ::CloseDevice(&pDevice);
  TerminateProcess(info.hProcess, 0);
  WaitForSingleObject(info.hProcess, 30000);
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
  CloseHandle(hReady);
}

}  // namespace

// The hung window: created, announced, then never served again.
// The delegation server of this process, as the manager runs it, its
// peers named by the test (client port to process).
class CServerInThisProcess : public IPeerResolver {
 public:
  CServerInThisProcess() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    m_bStarted = SUCCEEDED(CreateCryptProvListener(zimo::csp::wire::kServerPort, this));
  }
  ~CServerInThisProcess() override {
    DestroyCryptProvListener();
    WSACleanup();
  }
  CServerInThisProcess(const CServerInThisProcess&) = delete;
  CServerInThisProcess& operator=(const CServerInThisProcess&) = delete;
  bool Started() const { return m_bStarted; }
  // A connection of process dwPid.
  std::unique_ptr<CRawConnection> Connect(DWORD dwPid) {
    auto pConnection = std::make_unique<CRawConnection>(dwPid, false, false, false);
    {
      const std::lock_guard guard(m_mutex);
      m_peers[LocalPort(pConnection->Socket())] = dwPid;
    }
    pConnection->Connect();
    return pConnection;
  }
  bool ResolvePeer(const sockaddr_in&, const sockaddr_in& peer, std::uint64_t, SProcessIdentity* pIdentity,
                   ULONGLONG* pullMade) override {
    *pullMade = 0;
    DWORD dwPid = 0;
    {
      const std::lock_guard guard(m_mutex);
      const auto it = m_peers.find(ntohs(peer.sin_port));
      if (it == m_peers.end()) return false;
      dwPid = it->second;
    }
    return QueryProcessIdentity(dwPid, pIdentity);
  }

 private:
  std::mutex m_mutex;
  std::map<WORD, DWORD> m_peers;
  bool m_bStarted = false;
};

// One request and its reply's status (0xFFFFFFFF: no reply); *puFirst: the
// reply's first DWORD item, when it has one.
std::uint32_t Call(CRawConnection& connection, const zimo::csp::wire::CMessageWriter& request,
                   std::uint32_t* puFirst = nullptr) {
  namespace wire = zimo::csp::wire;
  const wire::SOperation* pOp = wire::FindOperation(wire::LoadWord(request.Bytes().data()));
  if (pOp == nullptr || !connection.Send(request.Bytes())) return 0xFFFFFFFF;
  const std::vector<std::uint8_t> reply = connection.Reply(pOp->reply, 60000);
  if (reply.size() < wire::kReplyHeaderBytes) return 0xFFFFFFFF;
  if (puFirst != nullptr) {
    const wire::SParsed parsed =
        wire::ReadItems(std::span(reply).subspan(wire::kReplyHeaderBytes), pOp->reply, wire::EReadMode::Lenient);
    *puFirst = parsed.eResult == wire::EParse::Complete && !pOp->reply.empty() ? parsed.items[0].uValue : 0;
  }
  return wire::LoadWord(reply.data() + 4);
}

zimo::csp::wire::CMessageWriter AcquireRequest(const char* pszContainer, std::uint32_t dwFlags) {
  zimo::csp::wire::CMessageWriter request(0x10);
  request.Buffer(pszContainer, pszContainer != nullptr ? static_cast<std::uint32_t>(std::strlen(pszContainer) + 1) : 0);
  request.Dword(dwFlags);
  return request;
}

// The token's containers (PP_ENUMCONTAINERS): token work, which puts the
// process's PIN state on the tokens' handles.
zimo::csp::wire::CMessageWriter EnumContainersRequest(std::uint32_t uProv) {
  zimo::csp::wire::CMessageWriter request(0x40);
  request.Dword(uProv);
  request.Dword(PP_ENUMCONTAINERS);
  request.Mark(nullptr);
  request.Dword(0);
  request.Dword(CRYPT_FIRST);
  return request;
}

// The PIN change runs on the tokens' handles, which the delegation server
// in the same process serves its clients with: the PIN the user typed into
// the manager (verified on the token, the new one cached on the handle)
// must serve no client, whether the client served next is the one served
// last or another came between. A client that never gave the PIN is told
// NTE_SILENT_CONTEXT when it makes a container silently.
TEST_F(DeviceTaskProxy, APinTheManagerTookServesNoDelegatedClient) {
  const auto token = AddLoaded();
  CServerInThisProcess server;
  ASSERT_TRUE(server.Started());
  struct SCase {
    const char* pszName;
    bool bAnotherBetween;
  };
  const SCase cases[] = {
      {"the client served last is served next", false},
      {"another client is served between", true},
  };
  std::string strPin = kDefaultPin;
  int nCase = 0;
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    CChildProcess client;
    CChildProcess other;
    ASSERT_TRUE(client.Start());
    ASSERT_TRUE(other.Start());
    const auto pClient = server.Connect(client.ProcessId());
    std::uint32_t uProv = 0;
    ASSERT_EQ(Call(*pClient, AcquireRequest(nullptr, CRYPT_VERIFYCONTEXT | CRYPT_SILENT), &uProv), 0u);
    ASSERT_NE(Call(*pClient, EnumContainersRequest(uProv)), 0xFFFFFFFFu);
    const std::string strNew = std::string(kNewPin) + std::to_string(nCase++);
    auto pParam = PinTask(token.identity.strSerial, strPin, strNew);
    ASSERT_EQ(ProxyChangeDevicePIN(nullptr, nullptr, pParam.get()), S_OK);
    strPin = strNew;
    if (c.bAnotherBetween) {
      const auto pOther = server.Connect(other.ProcessId());
      std::uint32_t uOtherProv = 0;
      ASSERT_EQ(Call(*pOther, AcquireRequest(nullptr, CRYPT_VERIFYCONTEXT | CRYPT_SILENT), &uOtherProv), 0u);
      ASSERT_NE(Call(*pOther, EnumContainersRequest(uOtherProv)), 0xFFFFFFFFu);
    }
    const std::string strBox = "mgr-task-box-" + std::to_string(nCase);
    EXPECT_EQ(Call(*pClient, AcquireRequest(strBox.c_str(), CRYPT_NEWKEYSET | CRYPT_SILENT)),
              static_cast<std::uint32_t>(NTE_SILENT_CONTEXT))
        << "the client made a container on the PIN typed into the manager";
  }
}

TEST(ProxyWorker, Run) {
  const char* pszReady = std::getenv(kWorkerVariable);
  if (pszReady == nullptr) GTEST_SKIP() << "started only as a worker of the tests above";
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kManagerClass;
  RegisterClassW(&wc);
  HWND hWnd = CreateWindowExW(0, kManagerClass, L"hung", WS_OVERLAPPEDWINDOW, 0, 0, 80, 40, nullptr, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(hWnd, nullptr);
  HANDLE hReady = OpenEventA(EVENT_MODIFY_STATE, FALSE, pszReady);
  ASSERT_NE(hReady, nullptr);
  SetEvent(hReady);
  Sleep(INFINITE);
}
