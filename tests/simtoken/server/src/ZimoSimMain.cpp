// zimosim.exe --id <server id> [--parent <pid>] [--tag <8 hex digits>]
//
// Serves simulated tokens on named pipes until told to stop on its control
// pipe or until the parent process ends (so a crashed test leaves no server
// behind in the Wine prefix); with a parent, a console interrupt does not
// end it.
#include "SimPipeServer.h"

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

// Distinct per server instance: tokens of two servers never share names,
// and therefore never share the product's per-device mutexes.
std::uint32_t DeriveTag(const std::string& strServerId) {
  std::uint32_t dwHash = 0x811C9DC5u;
  auto mix = [&](std::uint32_t dw) {
    for (int i = 0; i < 4; ++i) {
      dwHash = (dwHash ^ ((dw >> (8 * i)) & 0xFF)) * 0x01000193u;
    }
  };
  for (char ch : strServerId) {
    mix(static_cast<std::uint8_t>(ch));
  }
  mix(::GetCurrentProcessId());
  mix(static_cast<std::uint32_t>(::GetTickCount64()));
  return dwHash;
}

// A terminal's Ctrl-C reaches every process of its job, this one too; with
// a parent the server lives exactly as long as the parent wants it (told to
// stop, or the parent gone), so the parent can still save the tokens after
// an interrupt.
BOOL WINAPI IgnoreInterrupt(DWORD dwEvent) { return dwEvent == CTRL_C_EVENT || dwEvent == CTRL_BREAK_EVENT; }

int Usage() {
  std::fprintf(stderr, "usage: zimosim --id <server id> [--parent <pid>] [--tag <hex>]\n");
  return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  using namespace zimo::sim;
  std::string strServerId;
  DWORD dwParent = 0;
  std::optional<std::uint32_t> tag;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::wstring_view wsvOption = argv[i];
    if (wsvOption == L"--id") {
      strServerId = SimNarrow(argv[i + 1]);
    } else if (wsvOption == L"--parent") {
      dwParent = static_cast<DWORD>(std::wcstoul(argv[i + 1], nullptr, 10));
    } else if (wsvOption == L"--tag") {
      tag = static_cast<std::uint32_t>(std::wcstoul(argv[i + 1], nullptr, 16));
    } else {
      return Usage();
    }
  }
  if (strServerId.empty() || strServerId.find_first_of("\\/") != std::string::npos || argc % 2 == 0) {
    return Usage();
  }
  CSimHandle hParent;
  if (dwParent != 0) {
    hParent.Reset(::OpenProcess(SYNCHRONIZE, FALSE, dwParent));
    if (!hParent) {
      std::fprintf(stderr, "zimosim: parent %lu is gone\n", dwParent);
      return 1;
    }
    ::SetConsoleCtrlHandler(&IgnoreInterrupt, TRUE);
  }
  CSimServerCore core(strServerId, tag.value_or(DeriveTag(strServerId)));
  CSimPipeServer server(core);
  core.SetListener(&server);
  if (!server.Start()) {
    std::fprintf(stderr, "zimosim: cannot serve %s\n", strServerId.c_str());
    return 1;
  }
  server.Run(hParent.Get());
  server.Shutdown();
  return 0;
}
