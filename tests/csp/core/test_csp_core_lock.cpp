// The device lock: shared between processes, recursive per thread, with a
// DACL that grants everyone only waiting and releasing.
#include <zimo/CSPConfiguration.h>
#include <zimo/CSPDeviceLock.h>
#include <zimo/test/WorkerProcess.h>

#include <gtest/gtest.h>

#include <aclapi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace {

constexpr char kJobVariable[] = "ZIMO_CSPCORE_LOCK_JOB";
constexpr char kWorkerFilter[] = "CspCoreLockWorker.Run";

void InitRecord() {
  ResetConfiguration();
  InitializeConfiguration(nullptr);
}

// Runs a worker job to its end and returns its exit code.
DWORD RunWorker(const std::string& strJob) {
  PROCESS_INFORMATION info{};
  if (!zimo::test::StartWorkerProcess(kJobVariable, strJob, kWorkerFilter, 0, &info)) {
    ADD_FAILURE() << "worker not started: " << GetLastError();
    return 0xDEAD;
  }
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD dwExit = 0xDEAD;
  GetExitCodeProcess(info.hProcess, &dwExit);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return dwExit;
}

// The probe result of another thread of this process.
DWORD ProbeFromOtherThread(DWORD dwTimeout) {
  DWORD dwResult = 0xDEAD;
  std::thread worker([&] { dwResult = ProbeGlobalMutex(dwTimeout); });
  worker.join();
  return dwResult;
}

// The probe result of another thread for the lock of a given name.
DWORD ProbeNamedFromOtherThread(const wchar_t* pwszName) {
  DWORD dwResult = 0xDEAD;
  std::thread worker([&] {
    HANDLE hMutex = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, pwszName);
    if (hMutex == nullptr) return;
    dwResult = WaitForSingleObject(hMutex, 0);
    if (dwResult == WAIT_OBJECT_0 || dwResult == WAIT_ABANDONED) ReleaseMutex(hMutex);
    CloseHandle(hMutex);
  });
  worker.join();
  return dwResult;
}

}  // namespace

// Worker side: "probe" waits briefly and exits with the probe's result;
// "abandon" takes the lock and ends the process while holding it.
TEST(CspCoreLockWorker, Run) {
  const char* pszJob = std::getenv(kJobVariable);
  if (pszJob == nullptr) {
    GTEST_SKIP() << "worker only";
  }
  InitRecord();
  const std::string strJob = pszJob;
  if (strJob == "probe") {
    ExitProcess(ProbeGlobalMutex(100));
  }
  if (strJob == "label") {
    // A lock of this worker's own instance: the label it reads is the one
    // this process gave it. Answers its RID | policy << 16.
    std::swprintf(GlobalConfiguration.identity.wszInstanceId, CSP_CONFIG_INSTANCE_ID_CHARS, L"LBL%lu",
                  static_cast<unsigned long>(GetCurrentProcessId()));
    const CGlobalMutexLock lock;
    wchar_t wszName[CSP_GLOBAL_MUTEX_NAME_CHARS] = {};
    FormatGlobalMutexName(wszName);
    HANDLE hRead = OpenMutexW(READ_CONTROL, FALSE, wszName);
    PACL pSacl = nullptr;
    PSECURITY_DESCRIPTOR pSecurity = nullptr;
    void* pvAce = nullptr;
    if (hRead == nullptr ||
        GetSecurityInfo(hRead, SE_KERNEL_OBJECT, LABEL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, &pSacl,
                        &pSecurity) != ERROR_SUCCESS ||
        pSacl == nullptr || pSacl->AceCount != 1 || !GetAce(pSacl, 0, &pvAce) ||
        static_cast<const ACE_HEADER*>(pvAce)->AceType != SYSTEM_MANDATORY_LABEL_ACE_TYPE) {
      ExitProcess(0xBAD);
    }
    const auto* pAce = static_cast<const SYSTEM_MANDATORY_LABEL_ACE*>(pvAce);
    PSID pLabel = const_cast<DWORD*>(&pAce->SidStart);
    const DWORD dwRid = *GetSidSubAuthority(pLabel, *GetSidSubAuthorityCount(pLabel) - 1);
    ExitProcess((dwRid & 0xFFFF) | (pAce->Mask << 16));
  }
  if (strJob == "abandon") {
    new CGlobalMutexLock();  // never released: the process ends holding it
    ExitProcess(0x55);
  }
  ExitProcess(0xBAD);
}

TEST(CspCoreLock, NameCarriesInstanceAndGuid) {
  InitRecord();
  wchar_t wszName[CSP_GLOBAL_MUTEX_NAME_CHARS] = {};
  FormatGlobalMutexName(wszName);
  EXPECT_STREQ(wszName, L"Global\\MUTEX-C13EE2625535-{4B22BBC4-F739-40eb-9773-4051AB11BD58}");
  wchar_t wszPopup[CSP_POPUP_MUTEX_NAME_CHARS] = {};
  FormatPopupMutexName(1234, wszPopup);
  EXPECT_STREQ(wszPopup, L"MUTEX-{88BBB646-2EFE-4C07-B41B-595340D31354}-C13EE2625535-1234");
}

TEST(CspCoreLock, SharedBetweenProcesses) {
  InitRecord();
  EXPECT_EQ(RunWorker("probe"), WAIT_OBJECT_0) << "free lock";
  {
    CGlobalMutexLock lock;
    ASSERT_TRUE(lock.IsHeld());
    EXPECT_EQ(RunWorker("probe"), static_cast<DWORD>(WAIT_TIMEOUT)) << "held by this process";
  }
  EXPECT_EQ(RunWorker("probe"), WAIT_OBJECT_0) << "released again";

  // A process that ends while holding the lock leaves it abandoned: the next
  // probe reports so and leaves it free.
  HANDLE hKeep = OpenGlobalMutexHandle();  // keeps the object alive past the worker
  ASSERT_NE(hKeep, nullptr);
  EXPECT_EQ(RunWorker("abandon"), 0x55u);
  EXPECT_EQ(ProbeGlobalMutex(CSP_GLOBAL_MUTEX_PROBE_TIMEOUT), static_cast<DWORD>(WAIT_ABANDONED));
  EXPECT_EQ(ProbeGlobalMutex(0), WAIT_OBJECT_0);
  CloseHandle(hKeep);
}

// The process keeps one handle of the lock, but the lock is the one the
// configuration names now: a take after the instance changed waits on that
// instance's object, and a take still held under the old name gives back
// its own object, though the process no longer keeps its handle.
TEST(CspCoreLock, FollowsTheInstanceTheConfigurationNames) {
  InitRecord();
  wchar_t wszOld[CSP_GLOBAL_MUTEX_NAME_CHARS] = {};
  FormatGlobalMutexName(wszOld);
  // Keeps the old object alive for the probes once the process lets it go.
  const std::unique_ptr<void, decltype(&CloseHandle)> keepOld(OpenGlobalMutexHandle(), CloseHandle);
  ASSERT_NE(keepOld, nullptr);
  const std::unique_ptr<void, decltype(&CloseHandle)> held(CreateEventW(nullptr, TRUE, FALSE, nullptr), CloseHandle);
  const std::unique_ptr<void, decltype(&CloseHandle)> giveBack(CreateEventW(nullptr, TRUE, FALSE, nullptr),
                                                              CloseHandle);
  ASSERT_NE(held, nullptr);
  ASSERT_NE(giveBack, nullptr);
  HANDLE hHeld = held.get();
  HANDLE hGiveBack = giveBack.get();
  bool bOldHeld = false;
  std::thread holder([&] {
    const CGlobalMutexLock lock;
    bOldHeld = lock.IsHeld();
    SetEvent(hHeld);
    WaitForSingleObject(hGiveBack, INFINITE);
  });
  struct SJoin {
    HANDLE hGo;
    std::thread& t;
    ~SJoin() {
      SetEvent(hGo);
      if (t.joinable()) t.join();
    }
  } join{hGiveBack, holder};
  ASSERT_EQ(WaitForSingleObject(hHeld, 60000), WAIT_OBJECT_0);
  EXPECT_TRUE(bOldHeld);

  wcscpy_s(GlobalConfiguration.identity.wszInstanceId, CSP_CONFIG_INSTANCE_ID_CHARS, L"0A1B2C3D4E5F");
  wchar_t wszNew[CSP_GLOBAL_MUTEX_NAME_CHARS] = {};
  FormatGlobalMutexName(wszNew);
  ASSERT_STRNE(wszNew, wszOld);
  {
    const CGlobalMutexLock lock(0);
    EXPECT_EQ(lock.WaitResult(), WAIT_OBJECT_0) << "a take under the new name waits on the new object";
    EXPECT_EQ(ProbeNamedFromOtherThread(wszNew), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(ProbeNamedFromOtherThread(wszOld), static_cast<DWORD>(WAIT_TIMEOUT)) << "the old take still holds";
  }
  EXPECT_EQ(ProbeNamedFromOtherThread(wszNew), WAIT_OBJECT_0);

  SetEvent(hGiveBack);
  holder.join();
  // A release on a handle closed under the take would have left the lock
  // abandoned by the thread's end.
  EXPECT_EQ(ProbeNamedFromOtherThread(wszOld), WAIT_OBJECT_0) << "the old take gave its lock back";
  InitRecord();
}

TEST(CspCoreLock, RecursiveWithinOneThread) {
  InitRecord();
  {
    CGlobalMutexLock outer;
    ASSERT_TRUE(outer.IsHeld());
    {
      CGlobalMutexLock inner;  // passes without waiting
      EXPECT_TRUE(inner.IsHeld());
      EXPECT_EQ(ProbeGlobalMutex(0), WAIT_OBJECT_0) << "own thread passes";
      EXPECT_EQ(ProbeFromOtherThread(0), static_cast<DWORD>(WAIT_TIMEOUT));
    }
    // The inner take and the probe gave back only their own takes.
    EXPECT_EQ(ProbeFromOtherThread(0), static_cast<DWORD>(WAIT_TIMEOUT));
  }
  EXPECT_EQ(ProbeFromOtherThread(0), WAIT_OBJECT_0);
}

// A bounded take that runs out goes on without the lock and gives back
// nothing it did not take: the holder keeps it.
TEST(CspCoreLock, BoundedTakeThatRunsOutLeavesTheHolderTheLock) {
  InitRecord();
  CGlobalMutexLock holder;
  ASSERT_TRUE(holder.IsHeld());
  DWORD dwWait = 0xDEAD;
  bool bHeld = true;
  std::thread([&] {
    const CGlobalMutexLock bounded(50);
    dwWait = bounded.WaitResult();
    bHeld = bounded.IsHeld();
  }).join();
  EXPECT_EQ(dwWait, static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_FALSE(bHeld);
  EXPECT_EQ(ProbeFromOtherThread(0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the holder lost the lock";
}

TEST(CspCoreLock, DaclGrantsEveryoneOnlyWaitAndRelease) {
  InitRecord();
  CGlobalMutexLock lock;  // keeps the object alive
  ASSERT_TRUE(lock.IsHeld());
  wchar_t wszName[CSP_GLOBAL_MUTEX_NAME_CHARS] = {};
  FormatGlobalMutexName(wszName);

  HANDLE hRead = OpenMutexW(READ_CONTROL, FALSE, wszName);
  ASSERT_NE(hRead, nullptr) << GetLastError();
  PACL pDacl = nullptr;
  PSECURITY_DESCRIPTOR pSecurity = nullptr;
  ASSERT_EQ(GetSecurityInfo(hRead, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &pDacl, nullptr,
                            &pSecurity),
            static_cast<DWORD>(ERROR_SUCCESS));
  CloseHandle(hRead);
  ASSERT_NE(pDacl, nullptr) << "a present, non-null DACL";
  ASSERT_EQ(pDacl->AceCount, 1);
  void* pvAce = nullptr;
  ASSERT_TRUE(GetAce(pDacl, 0, &pvAce));
  const auto* pAce = static_cast<const ACCESS_ALLOWED_ACE*>(pvAce);
  EXPECT_EQ(pAce->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_EQ(pAce->Mask, static_cast<ACCESS_MASK>(SYNCHRONIZE | MUTEX_MODIFY_STATE));
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID pEveryone = nullptr;
  ASSERT_TRUE(AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &pEveryone));
  EXPECT_TRUE(EqualSid(const_cast<DWORD*>(&pAce->SidStart), pEveryone));
  FreeSid(pEveryone);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD dwRevision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(pSecurity, &control, &dwRevision));
  EXPECT_TRUE(control & SE_DACL_PRESENT);
  EXPECT_TRUE(control & SE_DACL_PROTECTED) << "no inherited entries widen it";
  LocalFree(pSecurity);
  // (Wine does not enforce object DACLs, so the refusal of WRITE_OWNER,
  // WRITE_DAC and DELETE to other accounts cannot be shown here; the DACL
  // above is what Windows enforces.)

  // Waiting and releasing is all a sharing process needs.
  HANDLE hShared = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, wszName);
  EXPECT_NE(hShared, nullptr);
  if (hShared != nullptr) {
    CloseHandle(hShared);
  }
}

// Where sandboxed processes delegate (major version 10), the lock carries a
// medium label that refuses lower integrity levels reading, writing and
// waiting (a wait needs SYNCHRONIZE, which the generic mapping puts under
// execute): a low-integrity process can no longer take the lock and hold
// every other process off the tokens. Elsewhere the label stays low, for
// the sandboxed processes that run the provider themselves there. Each
// worker runs under the Windows version Wine is told for it and makes a
// lock of its own instance (the label is the creator's).
TEST(CspCoreLock, LabelKeepsLowerIntegrityLevelsOutWhereTheyDelegate) {
  struct SCase {
    const wchar_t* pwszVersion;
    DWORD dwRid;
    DWORD dwPolicy;
  };
  const SCase cases[] = {
      {L"win10", SECURITY_MANDATORY_MEDIUM_RID,
       SYSTEM_MANDATORY_LABEL_NO_WRITE_UP | SYSTEM_MANDATORY_LABEL_NO_READ_UP | SYSTEM_MANDATORY_LABEL_NO_EXECUTE_UP},
      {L"win7", SECURITY_MANDATORY_LOW_RID, SYSTEM_MANDATORY_LABEL_NO_WRITE_UP},
  };
  wchar_t wszExe[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, wszExe, MAX_PATH);
  const std::wstring strAppKey = std::wstring(L"Software\\Wine\\AppDefaults\\") + (wcsrchr(wszExe, L'\\') + 1);
  for (const SCase& c : cases) {
    SCOPED_TRACE(std::string(c.pwszVersion, c.pwszVersion + wcslen(c.pwszVersion)));
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, strAppKey.c_str(), L"Version", REG_SZ, c.pwszVersion,
                              static_cast<DWORD>((wcslen(c.pwszVersion) + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    const DWORD dwAnswer = RunWorker("label");
    RegDeleteKeyValueW(HKEY_CURRENT_USER, strAppKey.c_str(), L"Version");
    ASSERT_NE(dwAnswer, 0xBADu) << "the worker read no label";
    EXPECT_EQ(dwAnswer & 0xFFFF, c.dwRid);
    EXPECT_EQ(dwAnswer >> 16, c.dwPolicy);
  }
}

TEST(CspCoreLock, PopupMutexAndNamespaceProbe) {
  InitRecord();
  const DWORD dwPid = GetCurrentProcessId();
  EXPECT_FALSE(IsPopupMutexPresent(dwPid));
  HANDLE hPopup = nullptr;
  ASSERT_EQ(CreatePopupMutex(dwPid, &hPopup), S_OK);
  EXPECT_TRUE(IsPopupMutexPresent(dwPid));
  EXPECT_FALSE(IsPopupMutexPresent(dwPid + 4));
  CloseHandle(hPopup);
  EXPECT_FALSE(IsPopupMutexPresent(dwPid));
  EXPECT_EQ(CreatePopupMutex(dwPid, nullptr), E_INVALIDARG);

  // This process may create global objects, so it is not delegated, and the
  // probe's object is not left open.
  EXPECT_TRUE(ProbeGlobalNamespace(dwPid, GetCurrentThreadId()));
  EXPECT_EQ(GlobalConfiguration.identity.dwDelegated, 0u);
  wchar_t wszProbe[CSP_DELEGATION_PROBE_NAME_CHARS] = {};
  swprintf(wszProbe, CSP_DELEGATION_PROBE_NAME_CHARS, L"Global\\EVENT-C13EE2625535-%04X-%04X",
           static_cast<unsigned>(dwPid), static_cast<unsigned>(GetCurrentThreadId()));
  HANDLE hProbe = OpenMutexW(SYNCHRONIZE, FALSE, wszProbe);
  EXPECT_EQ(hProbe, nullptr);
  if (hProbe != nullptr) {
    CloseHandle(hProbe);
  }
}
