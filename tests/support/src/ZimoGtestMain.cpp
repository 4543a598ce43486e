// The main of every test program: GoogleTest, with every trace line of the
// program scanned at exit for the secrets its tests and test beds registered.
#include <zimo/test/TraceSecretScanner.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>

#include "CrashReport.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace {

// Wine 8's 32-bit loader can die of SIGSEGV when a process exits while one
// of its threads is still in Wine's own start-up of that thread (its first
// server call): the killed thread faults in its signal handler while the
// exiting thread runs the C library's exit. GoogleTest starts such a thread
// for the main thread's first thread-local value, so a program whose tests
// take a millisecond can end while it starts; under load that was about one
// run in fifty, after every test had passed. The program therefore ends
// only once every thread it has has come through its start-up, which the
// loader reports to the thread callback below.
//
// The ids of the threads that have, zero before any code runs (static
// storage), so a thread that starts before the program's initialisers is
// kept too.
LONG g_rgStarted[1024];

void NTAPI OnThreadEvent(PVOID, DWORD dwReason, PVOID) {
  const LONG nId = static_cast<LONG>(GetCurrentThreadId());
  if (dwReason == DLL_THREAD_ATTACH) {
    for (LONG& slot : g_rgStarted) {
      if (InterlockedCompareExchange(&slot, nId, 0) == 0) return;
    }
  } else if (dwReason == DLL_THREAD_DETACH) {
    for (LONG& slot : g_rgStarted) {
      if (InterlockedCompareExchange(&slot, 0, nId) == nId) return;
    }
  }
}

bool HasStarted(DWORD dwThreadId) {
  return std::any_of(std::begin(g_rgStarted), std::end(g_rgStarted), [dwThreadId](LONG& slot) {
    return static_cast<DWORD>(InterlockedCompareExchange(&slot, 0, 0)) == dwThreadId;
  });
}

// The other threads of this process that have not come through their
// start-up yet.
std::vector<DWORD> ThreadsStillStarting() {
  std::vector<DWORD> starting;
  const HANDLE hSnapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (hSnapshot == INVALID_HANDLE_VALUE) return starting;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  const DWORD dwSelf = GetCurrentThreadId();
  for (BOOL bMore = Thread32First(hSnapshot, &entry); bMore; bMore = Thread32Next(hSnapshot, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId() && entry.th32ThreadID != dwSelf &&
        !HasStarted(entry.th32ThreadID)) {
      starting.push_back(entry.th32ThreadID);
    }
  }
  CloseHandle(hSnapshot);
  return starting;
}

// Bounded: a thread made suspended and never resumed never starts.
void WaitForThreadsToStart() {
  const ULONGLONG ullEnd = GetTickCount64() + 5000;
  while (!ThreadsStillStarting().empty() && GetTickCount64() < ullEnd) Sleep(1);
}

}  // namespace

// The loader calls the program's thread callbacks on every thread's start
// and end; the section places this one among the C runtime's.
extern "C" __attribute__((section(".CRT$XLF"), used)) const PIMAGE_TLS_CALLBACK g_pfnZimoThreadEvent = OnThreadEvent;
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
  zimo::test::InstallCrashReport();
#endif
  ::testing::InitGoogleMock(&argc, argv);
  zimo::test::InstallProgramTraceScanner();
  int nResult = RUN_ALL_TESTS();
  if (zimo::test::ReportProgramTraceFindings() != 0 && nResult == 0) {
    nResult = 1;
  }
#ifdef _WIN32
  WaitForThreadsToStart();
#endif
  return nResult;
}
