// bench_provider: CryptAcquireContext + CryptGetProvParam(PP_NAME) +
// CryptReleaseContext per second on a context of a simulated token's
// container, through four doors in one run: CryptoAPI (advapi32, the shell,
// the CSP's frame, the core), the shell's exports, the CSP's exports, and
// the provider core linked in and called directly. The share of the shell
// and the frame is what they add to the core's own time.
// Run it under Wine from the build's bin folder.
#include <benchmark/benchmark.h>
#include <zimo/CSPConfiguration.h>
#include <zimo/CSPDeviceHandle.h>
#include <zimo/CSPDeviceLock.h>
#include <zimo/csp/ProviderCore.h>
#include <zimo/sim/SimTokenServer.h>
#include <zimo/test/BenchRates.h>
#include <zimo/test/BenchGoal.h>
#include <zimo/test/BenchShare.h>
#include <zimo/test/ProviderRegistration.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr char kContainer[] = "bench-ctr";

struct SEntryPoints {
  PFN_CPAcquireContext pfnAcquire = nullptr;
  PFN_CPGetProvParam pfnGet = nullptr;
  PFN_CPReleaseContext pfnRelease = nullptr;
  bool Resolve(HMODULE h) {
    pfnAcquire = reinterpret_cast<PFN_CPAcquireContext>(GetProcAddress(h, "CPAcquireContext"));
    pfnGet = reinterpret_cast<PFN_CPGetProvParam>(GetProcAddress(h, "CPGetProvParam"));
    pfnRelease = reinterpret_cast<PFN_CPReleaseContext>(GetProcAddress(h, "CPReleaseContext"));
    return pfnAcquire != nullptr && pfnGet != nullptr && pfnRelease != nullptr;
  }
};

struct SBench {
  SEntryPoints shell;
  SEntryPoints csp;
  // The shell alone: a copy in front of the stand-in CSP of the shell's
  // tests, which does nothing but record the call (no lock, no token).
  SEntryPoints shellOverStandIn;
  SEntryPoints standIn;
  VTableProvStruc table{3, nullptr, nullptr, PROV_RSA_FULL, nullptr, 0, const_cast<char*>("Vemo CSP v6.0 (TALMEK)")};
};
SBench g;

// One acquire + PP_NAME + release through each door; false when a call failed.
bool CryptoApiOnce() {
  HCRYPTPROV hProv = 0;
  char szName[128];
  DWORD cb = sizeof(szName);
  return CryptAcquireContextA(&hProv, kContainer, zimo::test::kProviderName, PROV_RSA_FULL, 0) &&
         CryptGetProvParam(hProv, PP_NAME, reinterpret_cast<BYTE*>(szName), &cb, 0) && CryptReleaseContext(hProv, 0);
}

bool EntryPointsOnce(const SEntryPoints& entry) {
  HCRYPTPROV hProv = 0;
  BYTE szName[128];
  DWORD cb = sizeof(szName);
  return entry.pfnAcquire(&hProv, kContainer, 0, &g.table) && entry.pfnGet(hProv, PP_NAME, szName, &cb, 0) &&
         entry.pfnRelease(hProv, 0);
}

// The same three calls whatever they answer: the stand-in fails some of
// them on purpose.
bool RegardlessOnce(const SEntryPoints& entry) {
  HCRYPTPROV hProv = 0;
  BYTE szName[128];
  DWORD cb = sizeof(szName);
  benchmark::DoNotOptimize(entry.pfnAcquire(&hProv, kContainer, 0, &g.table));
  benchmark::DoNotOptimize(entry.pfnGet(hProv, PP_NAME, szName, &cb, 0));
  benchmark::DoNotOptimize(entry.pfnRelease(hProv, 0));
  return true;
}

bool CoreOnce() {
  HCRYPTPROV hProv = 0;
  BYTE szName[128];
  DWORD cb = sizeof(szName);
  return CPCoreAcquireContext(&hProv, kContainer, 0, &g.table) && CPCoreGetProvParam(hProv, PP_NAME, szName, &cb, 0) &&
         CPCoreReleaseContext(hProv, 0);
}

// The frame's device lock alone, taken and given back once per provider
// call of an iteration (three).
bool DeviceLockOnce() {
  for (int i = 0; i < 3; ++i) {
    CGlobalMutexLock lock;
    benchmark::DoNotOptimize(lock.IsHeld());
  }
  return true;
}

// The same three cycles as the lock took them before the process kept its
// handle: the named object created (or opened), waited for, released and
// closed each time.
bool DeviceLockOpenedPerTakeOnce() {
  for (int i = 0; i < 3; ++i) {
    HANDLE hMutex = OpenGlobalMutexHandle();
    if (hMutex == nullptr) return false;
    const DWORD dwWait = WaitForSingleObject(hMutex, INFINITE);
    if (dwWait == WAIT_OBJECT_0 || dwWait == WAIT_ABANDONED) ReleaseMutex(hMutex);
    CloseHandle(hMutex);
  }
  return true;
}

template <bool (*Once)()>
void Run(benchmark::State& state) {
  for (auto _ : state) {
    if (!Once()) {
      state.SkipWithError("provider call failed");
      break;
    }
  }
}
bool ShellOnce() { return EntryPointsOnce(g.shell); }
bool CspExportsOnce() { return EntryPointsOnce(g.csp); }
bool ShellOverStandInOnce() { return RegardlessOnce(g.shellOverStandIn); }
bool StandInOnce() { return RegardlessOnce(g.standIn); }
void BM_CryptoApi(benchmark::State& state) { Run<CryptoApiOnce>(state); }
void BM_Shell(benchmark::State& state) { Run<ShellOnce>(state); }
void BM_CspExports(benchmark::State& state) { Run<CspExportsOnce>(state); }
void BM_Core(benchmark::State& state) { Run<CoreOnce>(state); }
void BM_DeviceLock(benchmark::State& state) { Run<DeviceLockOnce>(state); }
void BM_ShellOverStandIn(benchmark::State& state) { Run<ShellOverStandInOnce>(state); }
void BM_StandIn(benchmark::State& state) { Run<StandInOnce>(state); }

BENCHMARK(BM_CryptoApi)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Shell)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_CspExports)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Core)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_DeviceLock)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ShellOverStandIn)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_StandIn)->MinTime(2.0)->UseRealTime();

double Rate(const zimo::test::CRateReporter& reporter, const char* pszName) {
  // Names carry their options ("BM_Core/min_time:2.000/real_time").
  for (const auto& [strName, dRate] : reporter.m_rates) {
    if (strName == pszName || strName.rfind(std::string(pszName) + "/", 0) == 0) return dRate;
  }
  return 0.0;
}

bool SetUp(zimo::sim::CSimTokenServer& server, HCRYPTPROV* phKeeper) {
  zimo::test::KeepTokenShimsLoaded();
  zimo::sim::SSimTokenIdentity identity;
  identity.strSerial = "BENCH-CSP";
  identity.strLabel = "Bench token";
  if (!server.AddToken(identity)) return false;
  std::string strError;
  if (!zimo::test::RegisterProvider(&strError)) {
    std::fprintf(stderr, "bench_provider: %s\n", strError.c_str());
    return false;
  }
  // The keeper context holds the shell (and with it the CSP) loaded, as an
  // application holding a context does; the fallback PIN lets the container
  // be made without a dialog.
  if (!CryptAcquireContextA(phKeeper, nullptr, zimo::test::kProviderName, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT) ||
      !CryptSetProvParam(*phKeeper, 82, reinterpret_cast<const BYTE*>("804917"), 0)) {
    return false;
  }
  HCRYPTPROV hProv = 0;
  if (!CryptAcquireContextA(&hProv, kContainer, zimo::test::kProviderName, PROV_RSA_FULL, CRYPT_NEWKEYSET)) {
    return false;
  }
  CryptReleaseContext(hProv, 0);
  wchar_t szSystem[MAX_PATH] = {};
  GetSystemDirectoryW(szSystem, MAX_PATH);
  const std::wstring strSystem(szSystem);
  HMODULE hShell = GetModuleHandleW((strSystem + L"\\" + zimo::test::kShellFileName).c_str());
  HMODULE hCsp = GetModuleHandleW((strSystem + L"\\" + zimo::test::kCspFileName).c_str());
  if (hShell == nullptr || hCsp == nullptr || !g.shell.Resolve(hShell) || !g.csp.Resolve(hCsp)) return false;

  // The shell in front of the stand-in, in a folder of its own.
  wchar_t szTemp[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, szTemp);
  const std::wstring strFolder = std::wstring(szTemp) + L"zimo-bench-shell";
  CreateDirectoryW(strFolder.c_str(), nullptr);
  const std::wstring strBin = zimo::test::ProgramFolder();
  if (!CopyFileW((strBin + L"\\VemoCSP.TALMEK.S.dll").c_str(), (strFolder + L"\\Stand.S.dll").c_str(), FALSE) ||
      !CopyFileW((strBin + L"\\FakeCsp.dll").c_str(), (strFolder + L"\\Stand.dll").c_str(), FALSE)) {
    return false;
  }
  HMODULE hStandShell = LoadLibraryW((strFolder + L"\\Stand.S.dll").c_str());
  if (hStandShell == nullptr || !g.shellOverStandIn.Resolve(hStandShell)) return false;
  HCRYPTPROV hIgnored = 0;
  g.shellOverStandIn.pfnAcquire(&hIgnored, kContainer, 0, &g.table);  // loads the stand-in
  HMODULE hStandIn = GetModuleHandleW((strFolder + L"\\Stand.dll").c_str());
  if (hStandIn == nullptr || !g.standIn.Resolve(hStandIn)) return false;

  // The core linked into this program, on the same token.
  ResetConfiguration();
  InitializeConfiguration(nullptr);
  return SUCCEEDED(CDeviceHandle::LoadAllDevices()) && g_DeviceRegistry.Count() == 1;
}

}  // namespace

int main(int argc, char** argv) {
  const zimo::test::SShareOptions shareOptions = zimo::test::ParseShareFlags(&argc, argv);
  benchmark::Initialize(&argc, argv);
  zimo::sim::CSimTokenServer server;
  if (!server.Start()) {
    std::fprintf(stderr, "bench_provider: the token server did not start\n");
    return 1;
  }
  HCRYPTPROV hKeeper = 0;
  if (!SetUp(server, &hKeeper)) {
    std::fprintf(stderr, "bench_provider: set-up failed (0x%08lX)\n", static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  zimo::test::CRateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nAcquire + PP_NAME + release per second on a token container\n");
  for (const char* pszName : {"BM_CryptoApi", "BM_Shell", "BM_CspExports", "BM_Core", "BM_DeviceLock",
                              "BM_ShellOverStandIn", "BM_StandIn"}) {
    std::printf("  %-44s %10.0f/s\n", pszName + 3, Rate(reporter, pszName));
  }
  // Shares from separate runs drift with the machine's load by more than
  // the shares themselves: each pair is measured again, alternated in one
  // run (zimo/test/BenchShare.h).
  std::printf("\nWhat each door adds (the two paths alternated in rounds)\n");
  struct SPair {
    const char* pszWhat;
    bool (*pfnWhole)();
    bool (*pfnPart)();
  };
  const SPair kPairs[] = {
      {"shell + frame over the core (goal < 5 %)", ShellOnce, CoreOnce},
      {"shell over the CSP's exports", ShellOnce, CspExportsOnce},
      {"shell over a stand-in CSP (no lock, no token)", ShellOverStandInOnce, StandInOnce},
      {"frame (trace, device lock) over the core", CspExportsOnce, CoreOnce},
      {"advapi32 over the shell", CryptoApiOnce, ShellOnce},
  };
  zimo::test::SShareFigures goalFigures;
  for (const SPair& pair : kPairs) {
    zimo::test::SShareFigures figures;
    if (zimo::test::MeasureShare(figures, pair.pfnWhole, pair.pfnPart, shareOptions)) {
      zimo::test::PrintShare(pair.pszWhat, figures);
      if (&pair == &kPairs[0]) goalFigures = figures;
    } else {
      std::printf("  %-38s a call failed\n", pair.pszWhat);
    }
  }
  // The lock is the part here: its figure is its time per call against the
  // exports' over all rounds, a part of the two times printed beside it.
  // The rounds' own parts are no spread for it: a part and its whole are
  // timed in blocks apart, and when the rest (a tenth of the call) is
  // smaller than the blocks' noise a round reads the part above its whole;
  // each path's rounds are its spread instead.
  zimo::test::SShareFigures lock;
  double dLockPart = 0;
  if (zimo::test::MeasureShare(lock, CspExportsOnce, DeviceLockOnce, shareOptions) && lock.dWholeUs > 0) {
    dLockPart = 100.0 * lock.dPartUs / lock.dWholeUs;
    std::printf("  %-38s %5.1f %% of the CSP's exports (%.1f of %.1f us a call over all rounds; the rounds' quartiles"
                " %.1f to %.1f and %.1f to %.1f us; three lock cycles a call)\n",
                "the device lock's part", dLockPart, lock.dPartUs, lock.dWholeUs, lock.dPartQ1, lock.dPartQ3,
                lock.dWholeQ1, lock.dWholeQ3);
  }
  if (goalFigures.nRounds > 0) {
    zimo::test::PrintGoal("CSP: the shell and the export frame over the provider core (acquire, PP_NAME, release)",
                          "< 5 %", goalFigures.dShare < 5.0, "%.1f %% (%.0f us against %.1f us a call%s)",
                          goalFigures.dShare, goalFigures.dWholeUs, goalFigures.dPartUs,
                          lock.dWholeUs > 0 ? "; see the device lock's part" : "");
  }
  if (lock.dWholeUs > 0) {
    zimo::test::PrintFigure("CSP: the device lock's part of a call through the CSP's exports",
                            "%.1f %% (%.0f of %.0f us a call; rounds' quartiles %.0f to %.0f and %.0f to %.0f us,"
                            " three lock cycles)",
                            dLockPart, lock.dPartUs, lock.dWholeUs, lock.dPartQ1, lock.dPartQ3, lock.dWholeQ1,
                            lock.dWholeQ3);
  }
  zimo::test::SShareFigures kept;
  if (zimo::test::MeasureShare(kept, DeviceLockOpenedPerTakeOnce, DeviceLockOnce, shareOptions)) {
    zimo::test::PrintShare("the lock opened per take over the kept handle", kept);
    zimo::test::PrintFigure("CSP: the device lock's three cycles with the process's kept handle, against the object"
                            " opened and closed per take",
                            "%.0f against %.0f us (%.1f %% less)", kept.dPartUs, kept.dWholeUs, kept.dShare);
  }
  CryptReleaseContext(hKeeper, 0);
  CDeviceHandle::UnloadAllDevices();
  return 0;
}
