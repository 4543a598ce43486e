// The manager's named objects: the session-local single-instance event, the
// exit events the installer sets (the global one all managers share and
// each manager's own, named by its process id), the main window's class
// name.
//
// The events carry an explicit DACL, SYSTEM and the administrators holding
// full access (an elevated installer, a service). The interactive user may
// wait for and set the instance event (a second manager of the session),
// but only wait for the exit events: only an administrator or SYSTEM may
// ask a manager to quit. Nobody else may open them.
//
// The shared event is honoured only while the administrators or SYSTEM own
// it: a manager of an ordinary user that made it first owns it (and could
// rewrite its DACL), and every other manager then ignores it. The own event
// therefore reaches every manager whoever made the shared one: the
// installer finds the running managers among the processes and sets each
// one's own event. A manager that cannot name the administrators as owner
// of its own event owns it itself, which lets that user stop that manager
// and no other. Windows only.
#pragma once

#include <windows.h>
#include <zimo/manager/app/ManagerIds.h>

// The DACL of the instance event, in the system's descriptor language.
extern const wchar_t MGR_EVENT_SDDL[];
// The exit event's owner and DACL, and its DACL alone (for a creator that
// may not name the administrators as owner).
extern const wchar_t MGR_EXIT_EVENT_SDDL[];
extern const wchar_t MGR_EXIT_EVENT_SDDL_OWN[];

// TRUE when the object's owner is the administrators or SYSTEM (the handle
// needs READ_CONTROL).
BOOL IsAdministrativeOwner(HANDLE hObject);

// Creates, or opens when it exists, the named event. *pdwCreationError
// receives the creation's last error (ERROR_ALREADY_EXISTS when it existed;
// may be null). 0, or the folded last error of the failed step.
HRESULT CreateManagerEvent(LPCWSTR pwszName, BOOL bManualReset, HANDLE* phEvent, DWORD* pdwCreationError);

// "EVENT-<instance>-{88BBB646-...}" and "Global\EVENT-<instance>-{E949A7DC-...}"
// for the configured instance identifier.
void FormatInstanceEventName(wchar_t (&wszName)[MGR_EVENT_NAME_CHARS]);
void FormatExitEventName(wchar_t (&wszName)[MGR_EVENT_NAME_CHARS]);
// "Global\EVENT-<instance>-{E949A7DC-...}-<process id in decimal>": the exit
// event of the manager running as that process.
void FormatOwnExitEventName(DWORD dwProcessId, wchar_t (&wszName)[MGR_EVENT_NAME_CHARS]);
// "ATL:0D19DD55.<instance>"
void FormatManagerClassName(wchar_t (&wszName)[MGR_CLASS_NAME_CHARS]);

// The global exit event (manual-reset; created, or opened when another
// process holds it, set or not), with wait access only; null when it cannot
// be had, or when the one found is not owned by the administrators or
// SYSTEM (the manager then runs without it).
HANDLE CreateExitEvent();
// This process's own exit event (manual-reset, with the exit event's owner
// and DACL), with wait access only; null when it cannot be made, or when an
// event of that name exists already (another process made it).
HANDLE CreateOwnExitEvent();
// The single-instance rule: the event when this is the first manager of the
// session; null when another one runs (which has been woken) or when the
// event cannot be had.
HANDLE CheckExistedInstance();
