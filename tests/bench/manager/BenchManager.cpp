// The tray manager's figures: the time from the start of the process to its
// tray icon with 1, 4 and 16 simulated tokens of two certificates each, and
// the token commands that costs per token; the registration of 32
// certificates in the user's store (the manager's own members, in this
// process); the manager's CPU time over 10 s of idleness, against a loop
// that polls every millisecond as an idle loop without a wait would; the
// main page with 8 tokens in a real window (this process, the manager's own
// page): building its rows and painting it, one link hover repaint, and
// opening the window (fade start to the first full frame).
//   bench_manager.exe [--main-page]   (--main-page: the main page's figures only)
#include <zimo/CSPConfiguration.h>
#include <zimo/CSPDeviceHandle.h>
#include <zimo/CSPTrace.h>
#include <zimo/csp/DeviceInterface.h>
#include <zimo/manager/app/ManagerPages.h>
#include <zimo/manager/devices/ManagerDevices.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include <zimo/test/BenchGoal.h>
#include <zimo/test/HostCpu.h>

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

bool EndsWithNoCase(const std::string& str, const std::string& strEnd) {
  return str.size() >= strEnd.size() && _stricmp(str.c_str() + str.size() - strEnd.size(), strEnd.c_str()) == 0;
}

// Wine does not keep GetProcessTimes of another process current, but the
// host accounts for each Wine process in /proc/<pid>/stat (drive Z: is the
// host's root). The manager's host process is the one whose command line
// starts with the manager's image and whose environment names this
// program's prefix; the host's /proc/<pid>/stat then gives its user and
// system time in clock ticks of 10 ms. Negative when there is no such
// process, or more than one.
int FindHostProcess(const char* pszImageName) {
  char szPrefix[MAX_PATH * 2] = {};
  GetEnvironmentVariableA("WINEPREFIX", szPrefix, sizeof(szPrefix));
  const std::string strPrefixEntry = std::string("WINEPREFIX=") + szPrefix;
  WIN32_FIND_DATAW found{};
  HANDLE hFind = FindFirstFileW(L"Z:\\proc\\*", &found);
  if (hFind == INVALID_HANDLE_VALUE) return -1;
  std::vector<int> matches;
  do {
    if (found.cFileName[0] < L'0' || found.cFileName[0] > L'9') continue;
    const std::wstring strDir = std::wstring(L"Z:\\proc\\") + found.cFileName;
    const std::string strCommand = ReadHostFile(strDir + L"\\cmdline");
    const std::string strImage = strCommand.substr(0, strCommand.find('\0'));
    if (!EndsWithNoCase(strImage, std::string("\\") + pszImageName)) continue;
    const std::string strEnvironment = ReadHostFile(strDir + L"\\environ");
    if (szPrefix[0] != '\0' && (std::string(1, '\0') + strEnvironment).find(std::string(1, '\0') + strPrefixEntry +
                                                                          std::string(1, '\0')) == std::string::npos) {
      continue;
    }
    matches.push_back(_wtoi(found.cFileName));
  } while (FindNextFileW(hFind, &found));
  FindClose(hFind);
  return matches.size() == 1 ? matches.front() : -1;
}

double HostProcessCpuMs(int nHostPid) {
  const std::string strStat = ReadHostFile(L"Z:\\proc\\" + std::to_wstring(nHostPid) + L"\\stat");
  // The fields after the command's closing parenthesis: state is the 3rd,
  // utime the 14th and stime the 15th.
  const size_t nClose = strStat.rfind(')');
  if (nClose == std::string::npos) return -1;
  const char* psz = strStat.c_str() + nClose + 1;
  unsigned long long ullField[16] = {};
  for (int nField = 3; nField <= 15; ++nField) {
    char* pszEnd = nullptr;
    while (*psz == ' ') ++psz;
    if (nField == 3) {
      ++psz;  // the state letter
      continue;
    }
    ullField[nField] = std::strtoull(psz, &pszEnd, 10);
    if (pszEnd == psz) return -1;
    psz = pszEnd;
  }
  return 10.0 * static_cast<double>(ullField[14] + ullField[15]);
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
  // The parts: the copy of the device list taken under the lock, the page
  // with its rows built from such a copy (the copy included), the first
  // paint of the whole page, and a paint of the same page again (the
  // drawing alone, every control's text output included).
  for (int nRun = 0; nRun < 5; ++nRun) {
    LARGE_INTEGER t0;
    QueryPerformanceCounter(&t0);
    const size_t nRows = CManagerDevices::Snapshot().size();
    const double dCopy = MsSince(t0);
    QueryPerformanceCounter(&t0);
    auto* pLayer = new CLayer(&host, 5001, 0, 0, 503, 300, host.m_hRefDC);
    host.AddChild(pLayer);
    pLayer->AddPage(new CMainPage(pLayer, 5101, 0, 0, 503, 300, host.m_hRefDC), 0);
    const double dBuilt = MsSince(t0);
    LARGE_INTEGER t1;
    QueryPerformanceCounter(&t1);
    host.MarkDirty();
    host.RefreshLayer();
    const double dPainted = MsSince(t1);
    QueryPerformanceCounter(&t1);
    host.MarkDirty();
    host.RefreshLayer();
    const double dRepainted = MsSince(t1);
    std::printf("main page with %zu tokens, run %d: rows built and page painted in %.2f ms (copy under the lock %.2f ms, "
                "page and rows built %.2f ms, first paint %.2f ms; the same page painted again %.2f ms)\n",
                nRows, nRun + 1, dBuilt + dPainted, dCopy, dBuilt, dPainted, dRepainted);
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

int wmain(int argc, wchar_t** argv) {
  const bool bMainPageOnly = argc > 1 && std::wcscmp(argv[1], L"--main-page") == 0;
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
    if (bMainPageOnly && nTokens != 16) continue;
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
    ULONGLONG ullFastest = ~0ull, ullSlowest = 0;
    double dCommands = 0;
    for (int nRun = 0; nRun < (bMainPageOnly ? 0 : 3); ++nRun) {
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
      ullFastest = std::min(ullFastest, ullReady - ullStart);
      ullSlowest = std::max(ullSlowest, ullReady - ullStart);
      dCommands = static_cast<double>(nAfter - nBefore) / static_cast<double>(nTokens);
    }
    if (ullSlowest > 0) {
      const std::string strFigure = "Manager: start to tray icon, " + std::to_string(nTokens) + " token(s)";
      PrintFigure(strFigure.c_str(), "%.2f to %.2f s (3 runs), %.0f token commands per token",
                  static_cast<double>(ullFastest) / 1000.0, static_cast<double>(ullSlowest) / 1000.0, dCommands);
    }
  }

  // The registration alone, with the manager's own members in this process.
  ZiTraceRegister();
  ResetConfiguration();
  InitializeConfiguration(nullptr, &IsSM2BrowserFilePresent);
  CMyStore().Clear();
  CManagerDevices::LoadAllDevices(FALSE);
  for (int nRun = 0; nRun < (bMainPageOnly ? 0 : 3); ++nRun) {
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
  if (bMainPageOnly) {
    SetSm2Marker(false);
    return 0;
  }

  // Idle: the manager with one token, hidden, nothing happening.
  for (size_t i = 1; i < tokens.size(); ++i) server.RemoveToken(tokens[i].dwIndex);
  CManagerProcess manager;
  if (!manager.Start(L"-autorun")) return 1;
  Sleep(2000);
  // The platform's own accounting, but under Wine the host's: Wine's answer
  // for another process stays where it was when the process started.
  const bool bWine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  const int nHostPid = bWine ? FindHostProcess("VemoManager.exe") : -1;
  const bool bPlatform = !bWine;
  const double dStart = bPlatform ? ProcessCpuMs(manager.Process()) : nHostPid > 0 ? HostProcessCpuMs(nHostPid) : -1;
  Sleep(10000);
  const double dEnd = bPlatform ? ProcessCpuMs(manager.Process()) : nHostPid > 0 ? HostProcessCpuMs(nHostPid) : -1;
  manager.Stop();
  const bool bIdleMeasured = dStart >= 0 && dEnd >= 0;
  const double dIdle = dEnd - dStart;
  if (bIdleMeasured) {
    std::printf("manager idle for 10 s: %.1f ms CPU (%.3f %% of one core; %s)\n", dIdle, dIdle / 100.0,
                bPlatform ? "GetProcessTimes" : "the host's /proc/<pid>/stat of its Wine process, in 10 ms ticks");
    PrintFigure("Manager: CPU time idle over 10 s", "%.0f ms (%.2f %% of one core, %s)", dIdle, dIdle / 100.0,
                bPlatform ? "GetProcessTimes" : "host /proc of the Wine process");
  } else {
    std::fprintf(stderr, "manager idle: no CPU time of the manager's process to be had here, no figure\n");
  }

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
  PrintFigure("Manager: a 1 ms polling loop over 10 s, for comparison", "%.0f ms", dPoll);
  SetSm2Marker(false);
  return 0;
}
