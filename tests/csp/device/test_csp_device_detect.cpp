// The device-interface helpers and the process's device detection against
// simulated tokens: the records the platform sends for the vendor's HID
// interface (and records it must not trust), notices from this and from
// another process, the force-exit event, and a bounded stop with a task in
// flight. The detection starts once per process, so the tests run in order
// and the stop comes last.
#include "DeviceHandleBed.h"

#include <zimo/csp/DeviceDetect.h>
#include <zimo/csp/DeviceInterface.h>
#include <zimo/test/TokenServerSuite.h>

#include <dbt.h>

#include <chrono>
#include <functional>
#include <thread>

namespace {

using zimo::test::BedIdentity;
using zimo::test::DialogScript;
using zimo::test::ScriptedPopupDialog;

constexpr GUID kHidClass = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
constexpr GUID kOtherClass = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};

// A device-interface record as the platform builds it, with room for the path.
struct SRecord {
  std::vector<BYTE> bytes;
  const DEV_BROADCAST_HDR* Hdr() const { return reinterpret_cast<const DEV_BROADCAST_HDR*>(bytes.data()); }
  LPARAM LParam() const { return reinterpret_cast<LPARAM>(bytes.data()); }
};

SRecord InterfaceRecord(const std::wstring& path, const GUID& guid = kHidClass) {
  SRecord r;
  const size_t cb = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (path.size() + 1) * sizeof(wchar_t);
  r.bytes.assign(cb, 0);
  auto* p = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(r.bytes.data());
  p->dbcc_size = static_cast<DWORD>(cb);
  p->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  p->dbcc_classguid = guid;
  std::memcpy(p->dbcc_name, path.c_str(), (path.size() + 1) * sizeof(wchar_t));
  return r;
}

std::wstring Widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// ---------------------------------------------------------------- helpers

class DeviceInterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ResetConfiguration(), S_OK);
    InitializeConfiguration(nullptr);
  }
};

TEST_F(DeviceInterfaceTest, VendorCheckReadsBusVidAndPidFromTheConfiguredClass) {
  struct {
    const wchar_t* pszPath;
    GUID guid;
    BOOL bExpected;
  } const cases[] = {
      {L"\\\\?\\hid#vid_287f&pid_f414#7&1a2b3c4d&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}", kHidClass, TRUE},
      {L"\\\\?\\hid#vid_287f&pid_f415#7&1a2b3c4d&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}", kHidClass, FALSE},
      {L"\\\\?\\hid#vid_287f&pid_f414#7&1a2b3c4d&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}", kOtherClass, FALSE},
      {L"\\\\?\\usb#vid_287f&pid_f414#7&1a2b3c4d&0&0000", kHidClass, FALSE},  // another bus
      // Fields of 8 characters are read whole; 9 do not fit and are not ids.
      {L"\\\\?\\hid#vid_0000287f&pid_0000f414#7", kHidClass, TRUE},
      {L"\\\\?\\hid#vid_00000287f&pid_f414#7", kHidClass, FALSE},
      {L"\\\\?\\hid#vid_287f&pid_00000f414#7", kHidClass, FALSE},
      {L"\\\\?\\hidhidhid#vid_287f&pid_f414#7", kHidClass, FALSE},
      {L"no prefix", kHidClass, FALSE},
  };
  for (const auto& c : cases) {
    const SRecord r = InterfaceRecord(c.pszPath, c.guid);
    EXPECT_EQ(IsSpecifiedVendorDevice(r.Hdr(), 0x287F, 0xF414), c.bExpected) << c.pszPath;
  }
}

TEST_F(DeviceInterfaceTest, RecordsAreReadOnlyWithinTheirSize) {
  const std::wstring base = L"\\\\?\\hid#vid_287f&pid_f414#";
  wchar_t wszPath[CSP_INTERFACE_PATH_CHARS];
  // Paths of 255 characters fit the reader's buffer; 256 do not.
  EXPECT_TRUE(ReadDeviceInterfacePath(InterfaceRecord(base + std::wstring(255 - base.size(), L'x')).Hdr(), wszPath));
  EXPECT_EQ(std::wcslen(wszPath), 255u);
  EXPECT_FALSE(ReadDeviceInterfacePath(InterfaceRecord(base + std::wstring(256 - base.size(), L'x')).Hdr(), wszPath));
  EXPECT_FALSE(IsSpecifiedVendorDevice(InterfaceRecord(base + std::wstring(256 - base.size(), L'x')).Hdr(), 0x287F,
                                       0xF414));
  // A record whose size ends inside the path (no NUL within it).
  SRecord cut = InterfaceRecord(base + L"7&1a2b");
  reinterpret_cast<DEV_BROADCAST_HDR*>(cut.bytes.data())->dbch_size -= 4 * sizeof(wchar_t);
  EXPECT_FALSE(ReadDeviceInterfacePath(cut.Hdr(), wszPath));
  EXPECT_FALSE(IsSpecifiedVendorDevice(cut.Hdr(), 0x287F, 0xF414));
  // A volume record: no GUID, no path.
  DEV_BROADCAST_VOLUME volume{sizeof(volume), DBT_DEVTYP_VOLUME, 0, 0x4, 0};
  EXPECT_FALSE(IsSpecifiedVendorDevice(reinterpret_cast<DEV_BROADCAST_HDR*>(&volume), 0x287F, 0xF414));
  EXPECT_FALSE(ReadDeviceInterfacePath(reinterpret_cast<DEV_BROADCAST_HDR*>(&volume), wszPath));
}

TEST_F(DeviceInterfaceTest, CcidReaderNamesAndPrefixes) {
  const wchar_t kPath[] = L"\\\\?\\SWD#ScDeviceEnum#1_Token_Reader_0#{deebe6ad-9e01-47e2-a3b2-a66aa2c036c9}";
  LPSTR pszName = nullptr;
  EXPECT_TRUE(ParseCCIDDeviceName(kPath, L"", &pszName));
  ASSERT_NE(pszName, nullptr);
  EXPECT_STREQ(pszName, "Token Reader 0");
  delete[] pszName;
  EXPECT_FALSE(ParseCCIDDeviceName(kPath, L"Other", &pszName));
  ASSERT_NE(pszName, nullptr);
  EXPECT_STREQ(pszName, "");
  delete[] pszName;
  // A reader name is cut at 63 characters.
  const std::wstring longPath = L"\\\\?\\SWD#ScDeviceEnum#12_" + std::wstring(100, L'r') + L"#x";
  EXPECT_TRUE(ParseCCIDDeviceName(longPath.c_str(), L"", &pszName));
  EXPECT_EQ(std::strlen(pszName), 63u);
  delete[] pszName;
  EXPECT_TRUE(UnregisterHIDDeviceNotification(nullptr));
}

// ---------------------------------------------------------------- the detector

// A child run of this program (see ChildProcess below) with a mode.
constexpr char kChildMode[] = "ZIMO_DETECT_CHILD";

bool WaitFor(const std::function<bool()>& pred, DWORD dwMs = 10000) {
  const ULONGLONG ullEnd = GetTickCount64() + dwMs;
  while (!pred()) {
    if (GetTickCount64() > ullEnd) return false;
    Sleep(20);
  }
  return true;
}

bool IsListed(const std::string& strPath) {
  CGlobalMutexLock lock;
  return g_DeviceRegistry.FindIf([&](const CDeviceHandle* p) {
           return _stricmp(p->GetDeviceName(), strPath.c_str()) == 0;
         }) != nullptr;
}

bool CachedPin(CDeviceHandle* pDevice) {
  CGlobalMutexLock lock;
  return g_DeviceRegistry.Contains(pDevice) && pDevice->HasCachedPIN();
}

// Runs this program again with a mode; answers its exit code (or ~0 when it
// did not end within the bound).
DWORD RunChild(const std::string& strMode, const std::function<void(DWORD dwPid)>& whileRunning = nullptr,
               DWORD dwBoundMs = 60000) {
  wchar_t wszExe[MAX_PATH];
  GetModuleFileNameW(nullptr, wszExe, MAX_PATH);
  std::wstring cmd = L"\"" + std::wstring(wszExe) + L"\" --gtest_filter=DetectChild.Run";
  SetEnvironmentVariableA(kChildMode, strMode.c_str());
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  const BOOL bStarted = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  SetEnvironmentVariableA(kChildMode, nullptr);
  if (!bStarted) return ~0u;
  if (whileRunning) whileRunning(pi.dwProcessId);
  DWORD dwCode = ~0u;
  if (WaitForSingleObject(pi.hProcess, dwBoundMs) == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &dwCode);
  else TerminateProcess(pi.hProcess, 1);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return dwCode;
}

std::wstring InstanceIdOf(DWORD dwPid) {
  wchar_t wsz[CSP_CONFIG_INSTANCE_ID_CHARS];
  std::swprintf(wsz, CSP_CONFIG_INSTANCE_ID_CHARS, L"T%08lX", static_cast<unsigned long>(dwPid));
  return wsz;
}

void UseOwnInstance() {
  ASSERT_EQ(ResetConfiguration(), S_OK);
  CSPHookBlock hooks{};
  hooks.pfnPopupDialog = ScriptedPopupDialog;
  InitializeConfiguration(&hooks);
  std::wcscpy(GlobalConfiguration.identity.wszInstanceId, InstanceIdOf(GetCurrentProcessId()).c_str());
}

// The child side: "notice:<code>:<serial>" sends one notice to the CSP
// windows of the parent's instance; "forceexit:<event name>" starts a
// detection, tells the parent it runs, and waits to be ended.
TEST(DetectChild, Run) {
  char szMode[256] = {};
  if (GetEnvironmentVariableA(kChildMode, szMode, sizeof(szMode)) == 0) GTEST_SKIP() << "only run as a child";
  std::string mode = szMode;
  if (mode.rfind("notice:", 0) == 0) {
    const size_t p1 = mode.find(':', 7);
    const DWORD dwCode = std::stoul(mode.substr(7, p1 - 7), nullptr, 16);
    const size_t p2 = mode.find(':', p1 + 1);
    const std::wstring instance = Widen(mode.substr(p1 + 1, p2 - p1 - 1));
    const std::string serial = mode.substr(p2 + 1);
    EXPECT_TRUE(NotifyCSPAndMgrWindows(static_cast<BroadcastMessageCode>(dwCode), CSP_NOTICE_TO_CSP, serial.c_str(),
                                       instance.c_str()));
    return;
  }
  if (mode.rfind("forceexit:", 0) == 0) {
    UseOwnInstance();
    ASSERT_EQ(CDeviceDetect::AddDeviceDetect(GetModuleHandleW(nullptr)), S_OK);
    HANDLE hReady = OpenEventA(EVENT_MODIFY_STATE, FALSE, mode.substr(10).c_str());
    ASSERT_NE(hReady, nullptr);
    SetEvent(hReady);
    Sleep(60000);
    ADD_FAILURE() << "the force-exit event did not end the process";
  }
}

class DeviceDetectTest : public zimo::test::CTokenServerSuite<DeviceDetectTest> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CTokenServerSuite::SetUp());
    UseOwnInstance();
    DialogScript() = zimo::test::SDialogScript{};
    ASSERT_EQ(CDeviceDetect::AddDeviceDetect(GetModuleHandleW(nullptr)), S_OK);
  }
  void TearDown() override {
    CDeviceHandle::UnloadAllDevices();
    for (const auto& token : m_tokens) s_pServer->RemoveToken(token.dwIndex);
  }

  // A copy: the list grows.
  zimo::sim::SSimTokenEntry AddToken(const zimo::sim::SSimTokenIdentity& identity = BedIdentity()) {
    m_tokens.push_back(s_pServer->AddToken(identity).value_or(zimo::sim::SSimTokenEntry{}));
    return m_tokens.back();
  }
  static HWND Window() { return CDeviceDetect::Instance().Window(); }
  static LRESULT SendDeviceChange(WPARAM wEvent, LPARAM lRecord) {
    DWORD_PTR dwResult = 0;
    const LRESULT lSent =
        SendMessageTimeoutW(Window(), WM_DEVICECHANGE, wEvent, lRecord, SMTO_BLOCK, 5000, &dwResult);
    EXPECT_NE(lSent, 0) << "the detector's window did not answer";
    return lSent;
  }
  static LRESULT SendNotice(ULONG_PTR uCode, const void* pvData, DWORD cbData) {
    COPYDATASTRUCT cds{uCode, cbData, const_cast<void*>(pvData)};
    DWORD_PTR dwResult = 0;
    const LRESULT lSent = SendMessageTimeoutW(Window(), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_BLOCK,
                                              5000, &dwResult);
    EXPECT_NE(lSent, 0) << "the detector's window did not answer";
    return lSent;
  }
  // A loaded token whose PIN is cached (verified through the scripted dialog).
  CDeviceHandle* LoadedWithCachedPin() {
    const auto token = AddToken();
    CDeviceHandle* pDevice = nullptr;
    EXPECT_EQ(CDeviceHandle::AddDevice(token.strDevicePath.c_str(), &pDevice), S_OK);
    if (pDevice == nullptr) return nullptr;
    DialogScript().answers.push_back(zimo::test::SDialogAnswer{0, zimo::test::kUserPin, -1, {}});
    CGlobalMutexLock lock;
    EXPECT_EQ(pDevice->VerifyDeviceIdentity(1, TRUE, TRUE, TRUE, FALSE, FALSE), S_OK);
    EXPECT_TRUE(pDevice->HasCachedPIN());
    return pDevice;
  }

  std::vector<zimo::sim::SSimTokenEntry> m_tokens;
  zimo::test::CTraceCapture m_trace;
};

TEST_F(DeviceDetectTest, StartsOnceWithAHiddenWindowOfTheNoticeClass) {
  const HWND hWnd = Window();
  ASSERT_NE(hWnd, nullptr);
  wchar_t wszClass[64] = {};
  GetClassNameW(hWnd, wszClass, 64);
  EXPECT_EQ(std::wstring(wszClass), L"ATL:C15205B3." + InstanceIdOf(GetCurrentProcessId()));
  EXPECT_FALSE(IsWindowVisible(hWnd));
  EXPECT_EQ(CDeviceDetect::AddDeviceDetect(GetModuleHandleW(nullptr)), S_OK);
  EXPECT_EQ(Window(), hWnd);
  EXPECT_TRUE(CDeviceDetect::Instance().TaskThreadRunning());
}

TEST_F(DeviceDetectTest, ArrivalAndRemovalRecordsKeepTheListInStep) {
  const auto token = AddToken();
  const std::wstring path = Widen(token.strDevicePath);
  SendDeviceChange(DBT_DEVICEARRIVAL, InterfaceRecord(path).LParam());
  ASSERT_TRUE(WaitFor([&] { return IsListed(token.strDevicePath); }));

  // Another vendor's product id on the same bus is not added.
  const auto other = AddToken(BedIdentity(19, 0xF415));
  SendDeviceChange(DBT_DEVICEARRIVAL, InterfaceRecord(Widen(other.strDevicePath)).LParam());
  // A record of another class, a volume record and a record without a path
  // for removal are not ours.
  SendDeviceChange(DBT_DEVICEREMOVECOMPLETE, InterfaceRecord(path, kOtherClass).LParam());
  DEV_BROADCAST_VOLUME volume{sizeof(volume), DBT_DEVTYP_VOLUME, 0, 0x4, 0};
  SendDeviceChange(DBT_DEVICEREMOVECOMPLETE, reinterpret_cast<LPARAM>(&volume));
  Sleep(500);
  EXPECT_FALSE(IsListed(other.strDevicePath));
  EXPECT_TRUE(IsListed(token.strDevicePath));

  s_pServer->RemoveToken(token.dwIndex);
  SendDeviceChange(DBT_DEVICEREMOVECOMPLETE, InterfaceRecord(path).LParam());
  EXPECT_TRUE(WaitFor([&] { return !IsListed(token.strDevicePath); }));

  // A removal without a record: the task thread finds the token that is gone.
  const auto second = AddToken();
  SendDeviceChange(DBT_DEVICEARRIVAL, InterfaceRecord(Widen(second.strDevicePath)).LParam());
  ASSERT_TRUE(WaitFor([&] { return IsListed(second.strDevicePath); }));
  s_pServer->RemoveToken(second.dwIndex);
  SendDeviceChange(DBT_DEVICEREMOVECOMPLETE, 0);
  EXPECT_TRUE(WaitFor([&] { return !IsListed(second.strDevicePath); }));
}

TEST_F(DeviceDetectTest, NoticesFromAnotherProcessClearCachedPinsAndRefreshThePinState) {
  CDeviceHandle* pA = LoadedWithCachedPin();
  CDeviceHandle* pB = LoadedWithCachedPin();
  ASSERT_NE(pA, nullptr);
  ASSERT_NE(pB, nullptr);
  const std::wstring wideInstance = InstanceIdOf(GetCurrentProcessId());
  const std::string instance(wideInstance.begin(), wideInstance.end());
  // 0x744 for A: A's PIN state is read again and its cache cleared; B keeps its.
  const std::uint32_t dwSeq = s_pServer->GetTokenStatus(m_tokens[0].dwIndex)->dwNextSeq;
  EXPECT_EQ(RunChild("notice:744:" + instance + ":" + pA->GetSerialNumber()), 0u);
  EXPECT_TRUE(WaitFor([&] { return !CachedPin(pA); }));
  EXPECT_TRUE(CachedPin(pB));
  EXPECT_GT(s_pServer->GetTokenStatus(m_tokens[0].dwIndex)->dwNextSeq, dwSeq) << "the PIN state was not read";
  // 0x741 reloads B (commands reach it); 0x74A without a serial clears all.
  const std::uint32_t dwSeqB = s_pServer->GetTokenStatus(m_tokens[1].dwIndex)->dwNextSeq;
  EXPECT_EQ(RunChild("notice:741:" + instance + ":" + pB->GetSerialNumber()), 0u);
  EXPECT_TRUE(WaitFor([&] { return s_pServer->GetTokenStatus(m_tokens[1].dwIndex)->dwNextSeq > dwSeqB; }));
  EXPECT_EQ(RunChild("notice:74A:" + instance + ":"), 0u);
  EXPECT_TRUE(WaitFor([&] { return !CachedPin(pB); }));
}

TEST_F(DeviceDetectTest, NoticesOutsideTheRulesAreIgnored) {
  CDeviceHandle* pDevice = LoadedWithCachedPin();
  ASSERT_NE(pDevice, nullptr);
  const std::string sn = pDevice->GetSerialNumber();
  std::string big(4096, 'A');
  std::string withNul = sn + std::string(1, '\0') + "X";
  std::string thirtyTwo = sn + std::string(32 - sn.size(), 'Z');
  SendNotice(0x740, sn.data(), static_cast<DWORD>(sn.size()));
  SendNotice(0x74B, sn.data(), static_cast<DWORD>(sn.size()));
  SendNotice(BMC_CLEAN_CACHED_PIN, thirtyTwo.data(), 32);
  SendNotice(BMC_CLEAN_CACHED_PIN, big.data(), 4096);
  SendNotice(BMC_CLEAN_CACHED_PIN, withNul.data(), static_cast<DWORD>(withNul.size()));
  SendNotice(BMC_CLEAN_CACHED_PIN, nullptr, 8);  // length without data
  // A 31-byte serial number is taken whole.
  const std::string thirtyOne(31, 'Q');
  SendNotice(BMC_ADMIN_PIN_CHANGED, thirtyOne.data(), 31);
  EXPECT_TRUE(m_trace.HasLine({L"PostPrivateMessage. Message: 0x745. SN: ", Widen(thirtyOne)}));
  Sleep(500);
  EXPECT_TRUE(CachedPin(pDevice)) << "a refused notice cleared the cache";
  EXPECT_FALSE(m_trace.HasLine({L"PostPrivateMessage. Message: 0x74a"}));
  EXPECT_FALSE(m_trace.HasLine({L"PostPrivateMessage. Message: 0x740"}));
  EXPECT_FALSE(m_trace.HasLine({L"PostPrivateMessage. Message: 0x74b"}));
  // cbData 0: every token.
  SendNotice(BMC_CLEAN_CACHED_PIN, nullptr, 0);
  EXPECT_TRUE(WaitFor([&] { return !CachedPin(pDevice); }));
}

TEST_F(DeviceDetectTest, NoticeAndRemovalWhileAnotherThreadHoldsTheLockDoNotDeadlock) {
  const auto token = AddToken();
  CDeviceHandle* pDevice = nullptr;
  ASSERT_EQ(CDeviceHandle::AddDevice(token.strDevicePath.c_str(), &pDevice), S_OK);
  std::atomic<bool> bDone{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 300 && !bDone; ++i) Sleep(100);
    if (!bDone) {
      ADD_FAILURE() << "deadlock: the detector's window did not answer within 30 s";
      ExitProcess(3);
    }
  });
  {
    // A notice sender holds the device lock while it sends; a removal
    // arrives at the same moment.
    CGlobalMutexLock lock;
    s_pServer->RemoveToken(token.dwIndex);
    std::thread remover([&] {
      SendDeviceChange(DBT_DEVICEREMOVECOMPLETE, InterfaceRecord(Widen(token.strDevicePath)).LParam());
    });
    const std::string sn = pDevice->GetSerialNumber();
    EXPECT_TRUE(NotifyCSPAndMgrWindows(BMC_USER_PIN_CHANGED, CSP_NOTICE_TO_CSP, sn.c_str(),
                                       GlobalConfiguration.identity.wszInstanceId));
    remover.join();
  }
  EXPECT_TRUE(WaitFor([&] { return !IsListed(token.strDevicePath); }));
  bDone = true;
  watchdog.join();
}

// A token unplugged and plugged in again at its path: an acquisition may let
// go of the gone token and load the one back before the removal's notice is
// served. That notice then removes nothing made since it came: a context on
// the token back keeps working.
TEST_F(DeviceDetectTest, ARemovalNoticeServedLateLeavesTheTokenLoadedSince) {
  const auto token = AddToken();
  CDeviceHandle* pGone = nullptr;
  ASSERT_EQ(CDeviceHandle::AddDevice(token.strDevicePath.c_str(), &pGone), S_OK);
  DWORD dwBack = 0;
  {
    // The removal's task waits for the device lock this thread holds.
    CGlobalMutexLock lock;
    ASSERT_TRUE(s_pServer->RemoveToken(token.dwIndex));
    ASSERT_EQ(CDeviceHandle::RemoveDevice(token.strDevicePath.c_str()), S_OK);
    SendDeviceChange(DBT_DEVICEREMOVECOMPLETE, InterfaceRecord(Widen(token.strDevicePath)).LParam());
    ASSERT_TRUE(s_pServer->InsertToken(token.dwIndex));
    CDeviceHandle* pBack = nullptr;
    ASSERT_EQ(CDeviceHandle::AddDevice(token.strDevicePath.c_str(), &pBack), S_OK);
    dwBack = pBack->GetInstanceId();
  }
  // Tasks run in order: once a later notice was served, so was the removal.
  CDeviceHandle* pMarker = LoadedWithCachedPin();
  ASSERT_NE(pMarker, nullptr);
  const std::string sn = pMarker->GetSerialNumber();
  SendNotice(BMC_CLEAN_CACHED_PIN, sn.data(), static_cast<DWORD>(sn.size()));
  ASSERT_TRUE(WaitFor([&] { return !CachedPin(pMarker); }, 60000));
  CGlobalMutexLock lock;
  EXPECT_NE(g_DeviceRegistry.FindIf([&](const CDeviceHandle* p) { return p->GetInstanceId() == dwBack; }), nullptr)
      << "the token loaded after the removal was dropped by its notice";
}

TEST_F(DeviceDetectTest, AFloodOfNoticesIsWorkedOffInOrder) {
  CDeviceHandle* pDevice = LoadedWithCachedPin();
  ASSERT_NE(pDevice, nullptr);
  const std::string sn = pDevice->GetSerialNumber();
  for (int i = 0; i < 1000; ++i) SendNotice(BMC_USER_PIN_LOCKED, sn.data(), static_cast<DWORD>(sn.size()));
  SendNotice(BMC_CLEAN_CACHED_PIN, sn.data(), static_cast<DWORD>(sn.size()));
  // Each completion costs one 40 ms tick of the window's pump.
  EXPECT_TRUE(WaitFor([&] { return !CachedPin(pDevice); }, 120000));
}

TEST_F(DeviceDetectTest, TheForceExitEventEndsTheProcessWith713) {
  wchar_t wszReady[64];
  std::swprintf(wszReady, 64, L"zimo-detect-ready-%lu", static_cast<unsigned long>(GetCurrentProcessId()));
  HANDLE hReady = CreateEventW(nullptr, TRUE, FALSE, wszReady);
  ASSERT_NE(hReady, nullptr);
  char szReady[64];
  std::snprintf(szReady, sizeof(szReady), "%ls", wszReady);
  const DWORD dwCode = RunChild(std::string("forceexit:") + szReady, [&](DWORD dwPid) {
    ASSERT_EQ(WaitForSingleObject(hReady, 30000), WAIT_OBJECT_0);
    wchar_t wszName[CSP_FORCE_EXIT_EVENT_CHARS];
    std::swprintf(wszName, CSP_FORCE_EXIT_EVENT_CHARS, L"Global\\EVENT-%ls-%ls", InstanceIdOf(dwPid).c_str(),
                  CSP_FORCE_EXIT_EVENT_GUID);
    HANDLE hExit = OpenEventW(EVENT_MODIFY_STATE, FALSE, wszName);
    ASSERT_NE(hExit, nullptr);
    SetEvent(hExit);
    CloseHandle(hExit);
  });
  CloseHandle(hReady);
  EXPECT_EQ(dwCode, CSP_FORCE_EXIT_CODE);
}

// Last: the detection does not start again in this process.
TEST_F(DeviceDetectTest, StopWithATaskInFlightIsBoundedAndDoesNotStartAgain) {
  const auto token = AddToken();
  std::chrono::steady_clock::duration elapsed{};
  {
    // The arrival's task waits for the device lock this thread holds.
    CGlobalMutexLock lock;
    SendDeviceChange(DBT_DEVICEARRIVAL, InterfaceRecord(Widen(token.strDevicePath)).LParam());
    Sleep(300);
    const auto start = std::chrono::steady_clock::now();
    CDeviceDetect::RemoveDeviceDetect();
    elapsed = std::chrono::steady_clock::now() - start;
  }
  // About five seconds per thread and one more each on a quiet machine. A
  // stop that waited for the task without a bound would wait for this
  // thread's lock, so for ever: the bound is far above the quiet figure
  // and tells the two apart on a loaded machine too.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count(), 60);
  EXPECT_TRUE(CDeviceDetect::Instance().ForceExitThreadEnded());
  // The task finishes once the lock is free, and its report does not wait
  // for the stopped window.
  EXPECT_TRUE(WaitFor([&] { return IsListed(token.strDevicePath); }));
  EXPECT_TRUE(WaitFor([&] { return !CDeviceDetect::Instance().TaskThreadRunning(); }));
  EXPECT_EQ(CDeviceDetect::AddDeviceDetect(GetModuleHandleW(nullptr)), S_OK);
  EXPECT_EQ(CDeviceDetect::Instance().Window(), nullptr);
}

}  // namespace
