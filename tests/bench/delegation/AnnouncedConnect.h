// Each connection a delegated child of bench_delegation makes to the
// delegation port announces its own process before it connects. The
// provider's connections announce nothing of themselves, and a shared
// default ("*") that names one process at a time named a connection of
// another process whenever two of them connected at once: one of the honest
// process, made again while a new process held the default for its first
// call, was admitted as the newcomer's, and its calls failed with
// ERROR_INVALID_PARAMETER until the newcomer ended. Here the child's import
// of connect and closesocket from ws2_32 (the provider is linked into this
// program) is redirected: a socket not yet bound is bound to a loopback
// port, the port announced as this process's, then connected; so the
// server's look-up, which cannot come before the connection, finds the
// owner. The announcement is withdrawn before the socket closes, while the
// port is still this process's: no other process can have announced it
// meanwhile.
//
// Threads: CAnnouncedConnect::Install runs on the child's main thread before
// any connection; the real entry points it records are read-only after it.
// Every thread of the child connects and closes; s_lock guards the table
// of the sockets announced here.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <zimo/csp/wire/DelegationWire.h>

#include <map>
#include <mutex>
#include <string>

#include "../../manager/server/DelegationTestKit.h"

namespace zimo::test {

class CAnnouncedConnect {
 public:
  // Redirects this program's imports of connect and closesocket; false
  // when either import is not found (the children's connections would then
  // be named by nobody).
  static bool Install() {
    HMODULE hWinsock = GetModuleHandleW(L"ws2_32.dll");
    if (hWinsock == nullptr) return false;
    s_pfnConnect = reinterpret_cast<PFN_CONNECT>(GetProcAddress(hWinsock, "connect"));
    s_pfnClose = reinterpret_cast<PFN_CLOSESOCKET>(GetProcAddress(hWinsock, "closesocket"));
    return s_pfnConnect != nullptr && s_pfnClose != nullptr &&
           Redirect(reinterpret_cast<ULONG_PTR>(s_pfnConnect), reinterpret_cast<ULONG_PTR>(&Connect)) &&
           Redirect(reinterpret_cast<ULONG_PTR>(s_pfnClose), reinterpret_cast<ULONG_PTR>(&Close));
  }

 private:
  using PFN_CONNECT = int(WSAAPI*)(SOCKET, const sockaddr*, int);
  using PFN_CLOSESOCKET = int(WSAAPI*)(SOCKET);

  static int WSAAPI Connect(SOCKET s, const sockaddr* pName, int cbName) {
    const bool bToServer = pName != nullptr && cbName >= static_cast<int>(sizeof(sockaddr_in)) &&
                           pName->sa_family == AF_INET &&
                           ntohs(reinterpret_cast<const sockaddr_in*>(pName)->sin_port) == csp::wire::kServerPort;
    if (bToServer) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // A socket bound already was announced (or deliberately not) by
      // whoever bound it.
      if (bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != SOCKET_ERROR) {
        const WORD wPort = LocalPort(s);
        AnnouncePort(wPort, GetCurrentProcessId());
        std::lock_guard guard(s_lock);
        s_ports[s] = wPort;
      }
    }
    return s_pfnConnect(s, pName, cbName);
  }

  static int WSAAPI Close(SOCKET s) {
    WORD wPort = 0;
    {
      std::lock_guard guard(s_lock);
      if (const auto it = s_ports.find(s); it != s_ports.end()) {
        wPort = it->second;
        s_ports.erase(it);
      }
    }
    if (wPort != 0) RegDeleteKeyValueW(HKEY_CURRENT_USER, kPeerKey, std::to_wstring(wPort).c_str());
    return s_pfnClose(s);
  }

  // Points every slot of this program's import table that holds
  // ullFrom at ullTo; false when none does.
  static bool Redirect(ULONG_PTR ullFrom, ULONG_PTR ullTo) {
    auto* pbBase = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
    const auto* pDos = reinterpret_cast<const IMAGE_DOS_HEADER*>(pbBase);
    const auto* pNt = reinterpret_cast<const IMAGE_NT_HEADERS*>(pbBase + pDos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = pNt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0) return false;
    bool bFound = false;
    for (auto* pDesc = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(pbBase + imports.VirtualAddress);
         pDesc->Name != 0; ++pDesc) {
      for (auto* pSlot = reinterpret_cast<IMAGE_THUNK_DATA*>(pbBase + pDesc->FirstThunk); pSlot->u1.Function != 0;
           ++pSlot) {
        if (pSlot->u1.Function != ullFrom) continue;
        DWORD dwOld = 0;
        if (!VirtualProtect(&pSlot->u1.Function, sizeof(pSlot->u1.Function), PAGE_READWRITE, &dwOld)) return false;
        pSlot->u1.Function = ullTo;
        VirtualProtect(&pSlot->u1.Function, sizeof(pSlot->u1.Function), dwOld, &dwOld);
        bFound = true;
      }
    }
    return bFound;
  }

  static inline PFN_CONNECT s_pfnConnect = nullptr;
  static inline PFN_CLOSESOCKET s_pfnClose = nullptr;
  static inline std::mutex s_lock;
  // The sockets bound and announced here, and their ports.
  static inline std::map<SOCKET, WORD> s_ports;
};

}  // namespace zimo::test
