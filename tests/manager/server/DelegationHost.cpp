// The delegation server in a host of the tests' own, started as the manager
// starts it: the configuration read, the inserted tokens loaded, the server
// on 127.0.0.1:62484 with the provider core in this process. Peers
// are resolved from the test's announcements (DelegationTestKit.h), or with
// "resolver=table" from the system's connection table as the manager
// resolves them (the owners through the iphlpapi shim). The server's
// limits may be set for a test (name=value, in milliseconds or
// connections); every trace line of the host is scanned for the token's PIN
// and a finding fails the host (exit code 5). The PIN dialog the server's
// core thread shows comes from the host: with "dialog=aborted" its making
// is reported to the window hooks and then fails, as when another hook on
// that thread turns the window down; without it there is no dialog and a
// call that asks for a PIN fails as the provider's calls do without one.
//   DelegationHost.exe <ready event> <stop event> [idle=ms] [request=ms] [send=ms] [connections=n]
//                      [resolver=table] [dialog=aborted]
#include <zimo/CSPConfiguration.h>
#include <zimo/CSPDeviceHandle.h>
#include <zimo/CSPTrace.h>
#include <zimo/csp/PopupDialogContext.h>
#include <zimo/manager/server/CryptProvListener.h>

#include <zimo/test/TraceSecretScanner.h>
#include <zimo/test/TraceSecrets.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "DelegationTestKit.h"

namespace {

// Unlike the iphlpapi shim, this resolver waits for an announcement that may
// still come (half a second before it takes the "*" default, two before it
// refuses): the server's look-ups wait meanwhile, as behind a slow read of
// the system's table, and a test holds the look-ups with unannounced
// connections that way.
class CAnnouncedPeerResolver : public IPeerResolver {
 public:
  bool ResolvePeer(const sockaddr_in&, const sockaddr_in& peer, std::uint64_t, SProcessIdentity* pIdentity,
                   ULONGLONG* pullMade) override {
    *pullMade = 0;
    const std::wstring strPort = std::to_wstring(ntohs(peer.sin_port));
    DWORD dwPid = 0;
    bool bForeign = false;
    bool bFound = false;
    for (int i = 0; i < 40 && !bFound; ++i) {
      bFound = zimo::test::ReadAnnouncement(strPort.c_str(), &dwPid, &bForeign);
      if (!bFound && i >= 10) bFound = zimo::test::ReadAnnouncement(L"*", &dwPid, &bForeign);
      if (!bFound) Sleep(50);
    }
    if (!bFound || !QueryProcessIdentity(dwPid, pIdentity)) return false;
    // Another user: the local system account's SID (S-1-5-18).
    if (bForeign) pIdentity->userSid = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
    return true;
  }
};

// Turns down the making of a top-level dialog once the hooks installed
// before it (the server's among them) have seen it: the window is never
// made, so no hook sees it go.
LRESULT CALLBACK AbortDialogHook(int nCode, WPARAM wParam, LPARAM lParam) {
  const LRESULT lNext = CallNextHookEx(nullptr, nCode, wParam, lParam);
  if (nCode != HCBT_CREATEWND) return lNext;
  wchar_t szClass[16] = {};
  GetClassNameW(reinterpret_cast<HWND>(wParam), szClass, static_cast<int>(std::size(szClass)));
  const auto* pCreate = reinterpret_cast<const CBT_CREATEWNDW*>(lParam);
  const bool bTopLevel = pCreate == nullptr || pCreate->lpcs == nullptr || (pCreate->lpcs->style & WS_CHILD) == 0;
  return bTopLevel && std::wcscmp(szClass, L"#32770") == 0 ? 1 : lNext;
}

INT_PTR CALLBACK EmptyDialogProc(HWND, UINT, WPARAM, LPARAM) { return FALSE; }

// The PIN dialog of "dialog=aborted": an empty dialog whose making the
// host's own hook on the calling thread turns down. Answered as a cancel:
// no PIN was given.
DWORD ShowAbortedDialog(DWORD, PopupDialogContext*) {
  const HHOOK hHook = SetWindowsHookExW(WH_CBT, AbortDialogHook, nullptr, GetCurrentThreadId());
  if (hHook == nullptr) return GetLastError();
  // A template without menu, class or title: three zero words after it.
  struct alignas(4) {
    DLGTEMPLATE dlg;
    WORD rgwEmpty[3];
  } tpl{};
  tpl.dlg.style = WS_POPUP | WS_CAPTION | DS_MODALFRAME;
  tpl.dlg.cx = 100;
  tpl.dlg.cy = 50;
  const INT_PTR nResult = DialogBoxIndirectParamW(GetModuleHandleW(nullptr), &tpl.dlg, nullptr, EmptyDialogProc, 0);
  UnhookWindowsHookEx(hHook);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, L"DelegationHost", L"Aborted dialog: %d", static_cast<int>(nResult));
  return static_cast<DWORD>(SCARD_W_CANCELLED_BY_USER);
}

}  // namespace

SCryptProvSettings SettingsFrom(int argc, wchar_t** argv) {
  SCryptProvSettings settings;
  struct SKnob {
    const wchar_t* pszName;
    DWORD* pdwValue;
  };
  const SKnob knobs[] = {{L"idle=", &settings.dwIdleTimeoutMs},
                         {L"request=", &settings.dwRequestTimeoutMs},
                         {L"send=", &settings.dwSendTimeoutMs},
                         {L"connections=", &settings.dwMaxProcessConnections},
                         {L"slots=", &settings.dwSlotCount}};
  for (int i = 3; i < argc; ++i) {
    for (const SKnob& knob : knobs) {
      const std::size_t cch = std::wcslen(knob.pszName);
      if (std::wcsncmp(argv[i], knob.pszName, cch) == 0) *knob.pdwValue = std::wcstoul(argv[i] + cch, nullptr, 10);
    }
  }
  return settings;
}

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  zimo::test::InstallProgramTraceScanner();
  zimo::test::RegisterTraceSecretText("804917", "user PIN");
  HANDLE hReady = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[1]);
  HANDLE hStop = OpenEventW(SYNCHRONIZE, FALSE, argv[2]);
  if (hReady == nullptr || hStop == nullptr) return 3;
  // The shims stay loaded for the host's life.
  LoadLibraryW(L"hid.dll");
  LoadLibraryW(L"setupapi.dll");
  ZiTraceRegister();
  ResetConfiguration();
  CSPHookBlock hooks{};
  for (int i = 3; i < argc; ++i) {
    if (std::wcscmp(argv[i], L"dialog=aborted") == 0) hooks.pfnPopupDialog = &ShowAbortedDialog;
  }
  InitializeConfiguration(&hooks);
  CDeviceHandle::LoadAllDevices();
  CAnnouncedPeerResolver announced;
  CTcpTablePeerResolver table;
  IPeerResolver* pResolver = &announced;
  for (int i = 3; i < argc; ++i) {
    if (std::wcscmp(argv[i], L"resolver=table") == 0) pResolver = &table;
  }
  const SCryptProvSettings settings = SettingsFrom(argc, argv);
  const HRESULT hr = CreateCryptProvListener(zimo::csp::wire::kServerPort, pResolver, &settings);
  if (FAILED(hr)) {
    std::fprintf(stderr, "server failed: 0x%08lx\n", static_cast<unsigned long>(hr));
    DestroyCryptProvListener();
    return 4;
  }
  SetEvent(hReady);
  WaitForSingleObject(hStop, INFINITE);
  DestroyCryptProvListener();
  CDeviceHandle::UnloadAllDevices();
  ZiTraceUnregister();
  CloseHandle(hReady);
  CloseHandle(hStop);
  return zimo::test::ReportProgramTraceFindings() != 0 ? 5 : 0;
}
