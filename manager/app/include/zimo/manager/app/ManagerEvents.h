// The manager's named objects: the session-local single-instance event, the
// global exit event the installer sets, the main window's class name.
//
// Both events carry an explicit DACL: the interactive user may wait for and
// set them (a second manager of the session, an installer that runs
// unelevated), SYSTEM and the administrators hold full access (an elevated
// installer, a service). Nobody else may open them. Windows only.
#pragma once

#include <windows.h>
#include <zimo/manager/app/ManagerIds.h>

// The DACL and label of both events, in the system's descriptor language.
extern const wchar_t MGR_EVENT_SDDL[];

// Creates, or opens when it exists, the named event. *pdwCreationError
// receives the creation's last error (ERROR_ALREADY_EXISTS when it existed;
// may be null). 0, or the folded last error of the failed step.
HRESULT CreateManagerEvent(LPCWSTR pwszName, BOOL bManualReset, HANDLE* phEvent, DWORD* pdwCreationError);

// "EVENT-<instance>-{88BBB646-...}" and "Global\EVENT-<instance>-{E949A7DC-...}"
// for the configured instance identifier.
void FormatInstanceEventName(wchar_t (&wszName)[MGR_EVENT_NAME_CHARS]);
void FormatExitEventName(wchar_t (&wszName)[MGR_EVENT_NAME_CHARS]);
// "ATL:0D19DD55.<instance>"
void FormatManagerClassName(wchar_t (&wszName)[MGR_CLASS_NAME_CHARS]);

// The global exit event (manual-reset; created, or opened when another
// process holds it, set or not), or null when it cannot be had.
HANDLE CreateExitEvent();
// The single-instance rule: the event when this is the first manager of the
// session; null when another one runs (which has been woken) or when the
// event cannot be had.
HANDLE CheckExistedInstance();
