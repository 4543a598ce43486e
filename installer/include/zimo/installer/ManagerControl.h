// The tray manager seen from the installer: whether it runs in this session,
// asking it to quit through its exit event once no token operation is under
// way, ending its process, and starting it again as the logged-on user.
#pragma once

#include <windows.h>

namespace zimo::installer {

// The managers' shared exit event: "Global\EVENT-<instance>-<this GUID>";
// each manager's own: the same name followed by "-<its process id>".
extern const wchar_t kManagerExitEventGuid[];

// Capacity of the named objects' names, in UTF-16 units.
constexpr size_t kManagerObjectNameChars = 128;

// The result when the device lock stayed held for the whole wait, or could
// not be had at all (an object of its name that this process may not use).
constexpr HRESULT kDeviceLockBusy = static_cast<HRESULT>(0x80100031);
// How long the device lock is waited for before the exit event is set.
constexpr DWORD kDeviceLockWaitMs = 1000;

// The result when no program of the session's account could be found to
// start the manager as that account.
constexpr HRESULT kNoLogonExplorer = static_cast<HRESULT>(0x80070490);
// LaunchManager's answer when the manager could not be started as the
// session's user and the installer runs as somebody else: the manager
// starts at that user's next logon instead.
constexpr HRESULT kManagerLeftForLogon = S_FALSE;

// The product ID the installer passes must be the instance identifier the
// manager, the provider and the device lock are named with.
bool IsInstanceIdentifier(const WCHAR* pwszProductId);

// The names of the manager's instance event (session-local), its exit event
// and the device lock, in buffers of kManagerObjectNameChars units.
void FormatManagerInstanceEventName(const WCHAR* pwszProductId, WCHAR* pwszName);
void FormatManagerExitEventName(const WCHAR* pwszProductId, WCHAR* pwszName);
void FormatManagerOwnExitEventName(const WCHAR* pwszProductId, DWORD dwProcessId, WCHAR* pwszName);
void FormatDeviceLockName(const WCHAR* pwszProductId, WCHAR* pwszName);

// Whether the manager's instance event exists in this session. Only opens
// it: a probe that created the event would make a manager starting at that
// moment believe it is a second instance.
BOOL IsManagerRunning(const WCHAR* pwszProductId);

// Waits up to kDeviceLockWaitMs for the device lock (made, as the provider
// makes it, where nobody has; kDeviceLockBusy when it stays held or cannot
// be had), gives it back, sets the shared exit event and the own exit
// event of every running manager (of every user and session: the installer
// runs elevated, and only the administrators and SYSTEM may set them) and
// gives them a second to go. A shared event it may not set (an ordinary
// user's, which the managers ignore) counts as none.
HRESULT NotifyManagerExit(const WCHAR* pwszProductId);

// Ends every process, of any user and session, that runs the manager's file
// and has not quit in the ten seconds after NotifyManagerExit: any user can
// keep a manager from hearing the request (by making its exit events first,
// their names being known), and its file cannot be replaced while any copy
// runs. A process counts as running the manager's file when the file its
// image path names now is the file at pwszManagerPath (the same volume and
// file index), whatever path it was started by: a link, a short or an
// extended-length form. Each is ended only while this process holds the
// device lock of pwszProductId, waited for up to kDeviceLockWaitMs (made,
// as the provider makes it, where nobody has), so that no token operation
// is cut off half-way; kDeviceLockBusy, with that manager left running,
// when the lock stayed held or could not be had. Other failures are only
// traced; the delete step that follows reports a manager still holding its
// file.
HRESULT EndManagersLeftRunning(const WCHAR* pwszProductId, const WCHAR* pwszManagerPath);
// Clears the exit request NotifyManagerExit made, once the managers it was
// meant for are gone: the event is manual-reset and stays set while any
// process holds it, and a manager that finds it set quits at once. Nothing
// to clear (no event) is success.
HRESULT ClearManagerExitRequest(const WCHAR* pwszProductId);

// When bWasRunning, ends the first process of this session that runs the
// manager's file (recognised as by EndManagersLeftRunning), under the device
// lock as there; another session's manager belongs to its own user and is
// left alone. Nothing found is success; kDeviceLockBusy when the lock stayed
// held.
HRESULT TerminateManager(const WCHAR* pwszProductId, BOOL bWasRunning, const WCHAR* pwszManagerPath);

// Starts the manager as the account logged on in this session, never with
// an elevated token: with the token of that account's desktop shell, or,
// when that cannot be done and the installer itself runs as that account,
// with the installer's own token where it is not elevated (else its linked,
// unelevated token). Otherwise kManagerLeftForLogon (the manager starts at
// the next logon) or kNoLogonExplorer.
HRESULT LaunchManager(const WCHAR* pwszManagerPath);

// Records the manager's installed full path in the machine setting the
// delegation client trusts (both registry views on a 64-bit system, where
// 32- and 64-bit CSPs read their own), or removes it (pwszManagerPath null).
// A missing value is no failure when removing.
HRESULT RecordManagerPath(const WCHAR* pwszManagerPath, BOOL bIsAmd64);
// The manager path recorded now (the 64-bit view's on a 64-bit system),
// into a buffer of cchPath units: S_OK, S_FALSE when none is recorded, or
// the failure to read it (one longer than the buffer included).
HRESULT ReadRecordedManagerPath(BOOL bIsAmd64, WCHAR* pwszPath, DWORD cchPath);

}  // namespace zimo::installer
