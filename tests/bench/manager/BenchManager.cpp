// The tray manager's figures: the time from the start of the process to its
// tray icon with 1, 4 and 16 simulated tokens of two certificates each, and
// the token commands that costs per token; the registration of 32
// certificates in the user's store (the manager's own members, in this
// process); the manager's CPU time over 10 s of idleness, against a loop
// that polls every millisecond as an idle loop without a wait would; the
// main page with 8 tokens in a real window (this process, the manager's own
// page): building its rows and painting it, one link hover repaint, and
// opening the window (fade start to the first full frame).
//   bench_manager.exe
#include <zimo/CSPConfiguration.h>
#include <zimo/CSPDeviceHandle.h>
#include <zimo/CSPTrace.h>
#include <zimo/csp/DeviceInterface.h>
#include <zimo/manager/app/ManagerPages.h>
#include <zimo/manager/devices/ManagerDevices.h>

#include <cstdio>

#include "../../manager/app/ManagerTestKit.h"
#include "DemoHost.h"

using namespace zimo::test;

namespace {

double ProcessCpuMs(HANDLE hProcess) {
  FILETIME ftCreate, ftExit, ftKernel, ftUser;
  if (!GetProcessTimes(hProcess, &ftCreate, &ftExit, &ftKernel, &ftUser)) return 0;
  const auto toMs = [](const FILETIME& ft) {
    return static_cast<double>((static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) / 10000.0;
  };
  return toMs(ftKernel) + toMs(ftUser);
}

double ThreadCpuMs(HANDLE hThread) {
  FILETIME ftCreate, ftExit, ftKernel, ftUser;
  if (!GetThreadTimes(hThread, &ftCreate, &ftExit, &ftKernel, &ftUser)) return 0;
  const auto toMs = [](const FILETIME& ft) {
    return static_cast<double>((static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) / 10000.0;
  };
  return toMs(ftKernel) + toMs(ftUser);
}

size_t CommandCount(zimo::sim::CSimTokenServer& server, const std::vector<zimo::sim::SSimTokenEntry>& tokens) {
  size_t n = 0;
  for (const auto& token : tokens) {
    const auto log = server.GetCommandLog(token.dwIndex);
    if (log) n += log->size();
  }
  return n;
}

volatile LONG g_bStopPolling = 0;

DWORD WINAPI PollEveryMillisecond(LPVOID) {
  while (g_bStopPolling == 0) {
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE);
    Sleep(1);
  }
  return 0;
}

double MsSince(const LARGE_INTEGER& t0) {
  LARGE_INTEGER f, t1;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&t1);
  return 1000.0 * static_cast<double>(t1.QuadPart - t0.QuadPart) / static_cast<double>(f.QuadPart);
}

// The main page of the listed tokens in a window of the manager's size.
void BenchMainPage() {
  using zimo::manager::CMainPage;
  zimo::test::CGdiplusSession gdiplus;
  CDemoHost host;
  if (!host.Open(0, 0, 503, 300)) return;
  host.page->m_bVisible = 0;
  host.Show();
  for (int nRun = 0; nRun < 5; ++nRun) {
    LARGE_INTEGER t0;
    QueryPerformanceCounter(&t0);
    auto* pLayer = new CLayer(&host, 5001, 0, 0, 503, 300, host.m_hRefDC);
    host.AddChild(pLayer);
    pLayer->AddPage(new CMainPage(pLayer, 5101, 0, 0, 503, 300, host.m_hRefDC), 0);
    host.MarkDirty();
    host.RefreshLayer();
    std::printf("main page with 8 tokens, run %d: rows built and page painted in %.2f ms\n", nRun + 1, MsSince(t0));
    if (nRun == 4) break;
    host.DeleteChild(pLayer);
  }
  // The pointer onto a row's "Change PIN" link and off it again.
  const LPARAM lOnLink = MAKELPARAM(433, 99);
  const LPARAM lOffLink = MAKELPARAM(250, 150);
  constexpr int kHovers = 200;
  LARGE_INTEGER t0;
  QueryPerformanceCounter(&t0);
  for (int i = 0; i < kHovers; ++i) {
    host.OnMouseMoveMsg(0, (i & 1) != 0 ? lOffLink : lOnLink);
    host.RefreshLayer();
  }
  std::printf("link hover repaint: %.3f ms each (%d)\n", MsSince(t0) / kHovers, kHovers);
  for (int nRun = 0; nRun < 3; ++nRun) {
    ShowWindow(host.Handle(), SW_HIDE);
    QueryPerformanceCounter(&t0);
    host.FadeIn(TRUE);
    host.MarkDirty();
    host.RefreshLayer();
    std::printf("opening the window, run %d: fade start to first full frame %.2f ms\n", nRun + 1, MsSince(t0));
  }
}

}  // namespace

int wmain() {
  // No delegation server: the figures are the manager's own.
  SetManagerWindowsVersion(L"win7");
  KeepTokenShimsLoaded();
  SetSm2Marker(true);
  zimo::sim::CSimTokenServer server;
  if (!server.Start()) {
    std::fprintf(stderr, "token server did not start\n");
    return 1;
  }
  std::string strError;
  if (!RegisterProvider(&strError)) {
    std::fprintf(stderr, "%s\n", strError.c_str());
    return 1;
  }
  std::vector<zimo::sim::SSimTokenEntry> tokens;
  std::printf("start to tray icon (VemoManager.exe -autorun), tokens of 2 SM2 certificates each:\n");
  for (const size_t nTokens : {size_t{1}, size_t{4}, size_t{16}}) {
    while (tokens.size() < nTokens) {
      zimo::sim::SSimTokenIdentity identity;
      identity.byAlgFamily = kSm2Family;
      identity.strSerial = "BENCH" + std::to_string(1000 + tokens.size());
      const auto entry = server.AddToken(identity);
      if (!entry) return 1;
      tokens.push_back(*entry);
      const auto certs = ProvisionToken(
          entry->strDevicePath,
          {{"sign", ZI_KEY_SIGNATURE, ZI_ALG_SM2, "Bench Sign " + identity.strSerial},
           {"exchange", ZI_KEY_EXCHANGE, ZI_ALG_SM2, "Bench Exchange " + identity.strSerial}},
          static_cast<long>(10000 + 10 * tokens.size()));
      if (certs.size() != 2) {
        std::fprintf(stderr, "provisioning failed\n");
        return 1;
      }
    }
    for (int nRun = 0; nRun < 3; ++nRun) {
      CMyStore().Clear();
      const size_t nBefore = CommandCount(server, tokens);
      CManagerProcess manager;
      const ULONGLONG ullStart = GetTickCount64();
      if (!manager.Start(L"-autorun")) return 1;
      const ULONGLONG ullReady = GetTickCount64();
      const size_t nAfter = CommandCount(server, tokens);
      const int nRegistered = CMyStore().CountOfProvider();
      manager.Stop();
      std::printf("  %2zu tokens, run %d: %6llu ms, %.1f token commands per token, %d certificates registered\n",
                  nTokens, nRun + 1, ullReady - ullStart,
                  static_cast<double>(nAfter - nBefore) / static_cast<double>(nTokens), nRegistered);
    }
  }

  // The registration alone, with the manager's own members in this process.
  ZiTraceRegister();
  ResetConfiguration();
  InitializeConfiguration(nullptr, &IsSM2BrowserFilePresent);
  CMyStore().Clear();
  CManagerDevices::LoadAllDevices(FALSE);
  for (int nRun = 0; nRun < 3; ++nRun) {
    SStoreRunCounts counts;
    LARGE_INTEGER f, t0, t1, t2;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&t0);
    CManagerDevices::RegisterCertsToBrowser(nullptr, &counts);
    QueryPerformanceCounter(&t1);
    SStoreRunCounts removed;
    CManagerDevices::RemoveCertsFromBrowser(nullptr, &removed);
    QueryPerformanceCounter(&t2);
    std::printf("registration of %lu certificates: %.1f ms; their removal (%lu): %.1f ms\n", counts.dwAdded,
                1000.0 * static_cast<double>(t1.QuadPart - t0.QuadPart) / static_cast<double>(f.QuadPart),
                removed.dwRemoved,
                1000.0 * static_cast<double>(t2.QuadPart - t1.QuadPart) / static_cast<double>(f.QuadPart));
  }
  CManagerDevices::UnloadAllDevices(FALSE);

  // The main page with 8 of the tokens.
  for (size_t i = 8; i < tokens.size(); ++i) server.RemoveToken(tokens[i].dwIndex);
  CManagerDevices::LoadAllDevices(FALSE);
  BenchMainPage();
  CManagerDevices::UnloadAllDevices(FALSE);

  // Idle: the manager with one token, hidden, nothing happening.
  for (size_t i = 1; i < tokens.size(); ++i) server.RemoveToken(tokens[i].dwIndex);
  CManagerProcess manager;
  if (!manager.Start(L"-autorun")) return 1;
  Sleep(2000);
  const double dStart = ProcessCpuMs(manager.Process());
  Sleep(10000);
  const double dIdle = ProcessCpuMs(manager.Process()) - dStart;
  manager.Stop();
  // Wine reports no CPU time of another process (0): read the host's own
  // accounting of the manager's process then (/proc/<pid>/stat).
  std::printf("manager idle for 10 s: %.1f ms CPU (%.3f %% of one core)%s\n", dIdle, dIdle / 100.0,
              dIdle == 0.0 ? " -- not reported by this system" : "");

  // For comparison: a loop that looks for work every millisecond.
  HANDLE hThread = CreateThread(nullptr, 0, &PollEveryMillisecond, nullptr, 0, nullptr);
  Sleep(500);
  const double dPollStart = ThreadCpuMs(hThread);
  Sleep(10000);
  const double dPoll = ThreadCpuMs(hThread) - dPollStart;
  InterlockedExchange(&g_bStopPolling, 1);
  WaitForSingleObject(hThread, INFINITE);
  CloseHandle(hThread);
  std::printf("a 1 ms polling loop for 10 s: %.1f ms CPU (%.3f %% of one core)\n", dPoll, dPoll / 100.0);
  SetSm2Marker(false);
  return 0;
}
