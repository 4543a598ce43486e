// The delegation client: in delegated mode every provider call becomes one
// request to the delegation server in the manager, sent on the calling
// thread's own loopback connection; the reply's result becomes the call's
// BOOL and last error (the server's last error, unchanged, so that a caller
// sees the same codes as in direct mode).
//
// Before the first request on a connection the client makes sure the
// listener is the manager: the process that owns the server's end of the
// connection must run the manager's installed executable (its full image
// path equal to the machine setting the installer writes, below) as this
// process's user in this process's session (the terminal session; an
// elevated process of the same user has a logon session of its own, so
// the logon session is not compared). Otherwise nothing is sent (a PIN may
// travel). Without the setting no listener is the manager.
//
// A call waits at most the configured reply time for the server; data that
// a message cannot carry is refused with NTE_BAD_LEN, except for hashing,
// which is sent in pieces (random numbers always go in pieces of the
// server's limit). A request that met a kept connection the server had
// closed unanswered is sent once more on a new one, only when the same
// server process owns it (the same id and start time) or the one that
// closed it had ended before the request went out. A request the server
// answered as not run (wire::kNotRun: it took the request in and ran
// nothing, as too many connections waited for its slots) is sent again on
// a new connection, a call's first request too, to the same server, after
// a pause that grows (10 ms, then twice as long each time, at most
// 250 ms), for as long as the call's reply time lasts. Windows only.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <zimo/csp/ProviderTypes.h>

#include <zimo/CSPConfiguration.h>  // the manager's installed path setting

// The manager's executable file name.
extern const wchar_t CSP_MANAGER_EXECUTABLE[];

// A thread's kept connection. The entry is its thread's: only that thread
// adds, replaces or removes it; the process's list lock
// (CSPDelegationClientState::csListLock) guards the list's links.
struct ThreadSocketEntry {
  DWORD dwThreadId;
  SOCKET socket;
  // The process that owns the server's end, as checked at the connect: its
  // id and its start time (0: unknown). An id alone may name a process
  // that started since with the id of one that ended.
  DWORD dwServerPid;
  ULONGLONG ullServerStart;
  // That process, held from the check (null when the system refused it,
  // or its id already named a process that started since): whether it had
  // ended before a request went out, should the connection close
  // unanswered. Closed with the entry.
  HANDLE hServerProcess;
  ThreadSocketEntry* pNext;
};

// Tells which process owns the server's end of a connection (0: unknown,
// which is refused). The default asks the system's connection table.
class IDelegationServerCheck {
 public:
  virtual ~IDelegationServerCheck() = default;
  virtual DWORD ServerProcessId(const sockaddr_in& local, const sockaddr_in& server) = 0;
};
// Replaces the lookup (null: the default again); not owned.
void SetDelegationServerCheck(IDelegationServerCheck* pCheck);

int InitializeCryptSponsor(WORD wPort);
int DestroyCryptSponsor();
// The calling thread's checked connection; reconnect 1 replaces it.
SOCKET AcquireThreadSocket(int nReconnect);
void ReleaseThreadSocket();

#define ZIMO_CSP_DECLARE_REQUEST(name, params, args) BOOL CPCore##name##Request params;
#define CPCoreCPAcquireContextRequest CPCoreAcquireContextRequest
#define CPCoreCPReleaseContextRequest CPCoreReleaseContextRequest
#define CPCoreCPGenKeyRequest CPCoreGenKeyRequest
#define CPCoreCPDeriveKeyRequest CPCoreDeriveKeyRequest
#define CPCoreCPDestroyKeyRequest CPCoreDestroyKeyRequest
#define CPCoreCPSetKeyParamRequest CPCoreSetKeyParamRequest
#define CPCoreCPGetKeyParamRequest CPCoreGetKeyParamRequest
#define CPCoreCPSetProvParamRequest CPCoreSetProvParamRequest
#define CPCoreCPGetProvParamRequest CPCoreGetProvParamRequest
#define CPCoreCPSetHashParamRequest CPCoreSetHashParamRequest
#define CPCoreCPGetHashParamRequest CPCoreGetHashParamRequest
#define CPCoreCPExportKeyRequest CPCoreExportKeyRequest
#define CPCoreCPImportKeyRequest CPCoreImportKeyRequest
#define CPCoreCPEncryptRequest CPCoreEncryptRequest
#define CPCoreCPDecryptRequest CPCoreDecryptRequest
#define CPCoreCPCreateHashRequest CPCoreCreateHashRequest
#define CPCoreCPHashDataRequest CPCoreHashDataRequest
#define CPCoreCPHashSessionKeyRequest CPCoreHashSessionKeyRequest
#define CPCoreCPSignHashRequest CPCoreSignHashRequest
#define CPCoreCPDestroyHashRequest CPCoreDestroyHashRequest
#define CPCoreCPVerifySignatureRequest CPCoreVerifySignatureRequest
#define CPCoreCPGenRandomRequest CPCoreGenRandomRequest
#define CPCoreCPGetUserKeyRequest CPCoreGetUserKeyRequest
#define CPCoreCPDuplicateHashRequest CPCoreDuplicateHashRequest
#define CPCoreCPDuplicateKeyRequest CPCoreDuplicateKeyRequest
ZIMO_CSP_ENTRY_POINTS(ZIMO_CSP_DECLARE_REQUEST)
#undef ZIMO_CSP_DECLARE_REQUEST
