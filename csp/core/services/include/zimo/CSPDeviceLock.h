// The machine-wide device lock and the provider's other named objects.
//
// Every piece of token work in every process and logon session runs under
// one named mutex in the global namespace. Ownership is per thread and
// recursive: a thread that already holds it passes straight through, and
// each take is given back once. The names carry the instance identifier of
// the configuration record, so InitializeConfiguration must have run first.
//
// The mutex is shared by design, but nobody gets more than waiting and
// releasing: its DACL grants everyone SYNCHRONIZE | MUTEX_MODIFY_STATE only,
// so no process can re-own or re-ACL it; where sandboxed processes delegate
// (major version 10) its mandatory label keeps lower integrity levels out
// altogether. Windows only.
#pragma once

#include <windows.h>

// Capacities of the name buffers (characters, with the terminator).
constexpr size_t CSP_GLOBAL_MUTEX_NAME_CHARS = 128;
constexpr size_t CSP_DELEGATION_PROBE_NAME_CHARS = 128;
constexpr size_t CSP_POPUP_MUTEX_NAME_CHARS = 260;

// Fixed parts of the names.
extern const wchar_t CSP_GLOBAL_MUTEX_GUID[];  // "{4B22BBC4-...}"
extern const wchar_t CSP_POPUP_MUTEX_GUID[];   // "{88BBB646-...}"

// Access that the device lock's DACL grants to everyone.
constexpr DWORD CSP_GLOBAL_MUTEX_ACCESS = SYNCHRONIZE | MUTEX_MODIFY_STATE;

// How long library detach waits for the device lock before leaving its objects.
constexpr DWORD CSP_GLOBAL_MUTEX_PROBE_TIMEOUT = 5000;

// "Global\MUTEX-<instance>-<guid>" into a buffer of
// CSP_GLOBAL_MUTEX_NAME_CHARS characters.
void FormatGlobalMutexName(wchar_t* pwszName);

// A handle to the device lock, created with its restricted DACL or opened
// when it exists; null when none could be had. The caller closes it. Tests
// use it to inspect the object; the lock keeps a handle of its own.
HANDLE OpenGlobalMutexHandle();

// The same for a lock of the given name, with the security the lock takes
// under that major version of Windows (the version GetOSVersion reads): for
// a process without the configuration record (the installer) that must
// make the lock exactly as the provider makes it. Null, with the last error
// kept, when the object can be neither created nor opened for waiting (one
// of that name made by someone else with a DACL that keeps this process
// out, or one of another type).
HANDLE CreateGlobalMutexNamed(const wchar_t* pwszName, DWORD dwMajorVersion);

struct SGlobalMutexHandle;

// Scoped device lock: construction waits for it, destruction releases it.
// The handle it waits on is the process's, opened at the first take and kept
// while the configuration names the same instance (a take under a new name
// opens that one), closed when the library unloads. Without a handle the
// guarded work runs unlocked (a failure to get the object must not make
// every provider call fail). An abandoned lock is taken like a free one.
//
// The provider's calls wait without limit. A caller that must not hang
// behind another process (the manager's unload at exit, a probe, the
// delegation server's requests) gives a bound and goes on without the lock
// when the bound passes: it then asks IsHeld (or IsBusy) before touching a
// token.
class CGlobalMutexLock {
 public:
  CGlobalMutexLock() : CGlobalMutexLock(INFINITE) {}
  explicit CGlobalMutexLock(DWORD dwTimeoutMs);
  ~CGlobalMutexLock();
  CGlobalMutexLock(const CGlobalMutexLock&) = delete;
  CGlobalMutexLock& operator=(const CGlobalMutexLock&) = delete;

  // True when the lock is held (the wait ended with it, free or abandoned).
  bool IsHeld() const { return m_dwWait == WAIT_OBJECT_0 || m_dwWait == WAIT_ABANDONED; }
  // How the wait ended: WAIT_OBJECT_0 (free), WAIT_ABANDONED (left by a
  // thread that ended while holding it), WAIT_TIMEOUT (busy past the bound,
  // or no handle) or WAIT_FAILED.
  DWORD WaitResult() const { return m_dwWait; }
  // True when the bound passed while another thread held the lock (not
  // when there was no handle to wait on: that work runs unlocked).
  bool IsBusy() const { return m_pHandle != nullptr && m_dwWait == WAIT_TIMEOUT; }

 private:
  SGlobalMutexHandle* m_pHandle;
  DWORD m_dwWait = WAIT_TIMEOUT;
};

// Waits up to dwTimeout ms for the device lock and gives it back at once.
// Returns WAIT_OBJECT_0 (free), WAIT_ABANDONED (left by a thread that ended
// while holding it; free again now), WAIT_TIMEOUT (busy, or no handle) or
// WAIT_FAILED. Never leaves the lock held.
DWORD ProbeGlobalMutex(DWORD dwTimeout);

// Whether this process may create objects in the global namespace: creates
// and at once closes "Global\EVENT-<instance>-<pid>-<tid>" (default security)
// for the given process and thread ids. FALSE means delegated mode.
BOOL ProbeGlobalNamespace(DWORD dwProcessId, DWORD dwThreadId);

// "MUTEX-<guid>-<instance>-<pid>" (session-local) into a buffer of
// CSP_POPUP_MUTEX_NAME_CHARS characters.
void FormatPopupMutexName(DWORD dwProcessId, wchar_t* pwszName);

// Creates the popup mutex for a process that is about to load the library
// only to show a delegated dialog; the caller closes it once the library has
// been freed.
HRESULT CreatePopupMutex(DWORD dwProcessId, HANDLE* phMutex);

// Whether the popup mutex of this process id exists (opened for SYNCHRONIZE
// and closed at once).
BOOL IsPopupMutexPresent(DWORD dwProcessId);
