// Device notices between processes, and the mapping of device-library
// results to the results the CSP returns.
//
// A process that changed something on a token (or learnt something about
// it) tells every CSP instance and the manager with a WM_COPYDATA message:
// dwData is the notice code, lpData the token's serial number (UTF-8, not
// NUL-terminated, cbData bytes; cbData 0 for "no particular token").
// Recipients are found by the class names of their top-level windows.
//
// Notices carry no authentication: any process on the desktop can send one,
// and the format is shared with the manager and the PIN-change library.
// Receivers therefore check every notice with ReadCSPNotice before acting on
// it. Senders never wait for a receiver longer than a fixed bound, since they
// send while holding the machine-wide device mutex.
#pragma once

#include <windows.h>
#include <zimo/csp/notices/DeviceNoticeReaders.h>

#include <cstddef>

// ---------------------------------------------------------------- codes

// The codes, the serial number's bound and the notice record are portable
// (<zimo/csp/notices/DeviceNoticeReaders.h>, included above).

// ---------------------------------------------------------------- recipients

// Recipient bits: every CSP instance (its device detector window), the
// manager's main window.
constexpr DWORD CSP_NOTICE_TO_CSP = 0x1;
constexpr DWORD CSP_NOTICE_TO_MANAGER = 0x2;
constexpr DWORD CSP_NOTICE_TO_ALL = CSP_NOTICE_TO_CSP | CSP_NOTICE_TO_MANAGER;

// Window classes are "<prefix>.<instance identifier>" in a buffer of
// CSP_NOTICE_CLASS_CHARS units; comparisons ignore ASCII letter case.
constexpr wchar_t CSP_NOTICE_CSP_CLASS_PREFIX[] = L"ATL:C15205B3";
constexpr wchar_t CSP_NOTICE_MANAGER_CLASS_PREFIX[] = L"ATL:0D19DD55";
constexpr wchar_t CSP_NOTICE_DEFAULT_INSTANCE_ID[] = L"C13EE2625535";
constexpr std::size_t CSP_NOTICE_CLASS_CHARS = 32;

// How long a sender waits for one recipient. Receivers only queue work in
// their handler, so a healthy one answers at once; a window that does not
// answer within this bound is passed over.
constexpr UINT CSP_NOTICE_SEND_TIMEOUT_MS = 2000;
// How long one notice may take for all its recipients together. Any process
// on the desktop can register windows of the recipient classes, so their
// number is not bounded; recipients still left when the time is up are
// skipped. NotifyCSPAndMgrWindows sends to many recipients at the same time,
// each with the whole per-recipient bound, so only a crowd of more than
// MAXIMUM_WAIT_OBJECTS can leave some out.
constexpr UINT CSP_NOTICE_BROADCAST_TIMEOUT_MS = 2000;

// The window class of one recipient kind (CSP_NOTICE_TO_CSP or
// CSP_NOTICE_TO_MANAGER) for an instance identifier. E_INVALIDARG for any
// other bit value, a null argument, or a name that does not fit.
HRESULT FormatCSPNoticeClassName(DWORD dwRecipient, LPCWSTR pwszInstanceId,
                                 wchar_t (&szClassName)[CSP_NOTICE_CLASS_CHARS]);

// ---------------------------------------------------------------- sending

// The EnumWindows parameter of EnumCSPAndMgrWindowsProc. Senders that
// enumerate themselves fill it directly; the serial number must stay valid
// during the enumeration.
struct SCSPNoticeEnumParam {
  DWORD dwCode = 0;            // a BroadcastMessageCode
  DWORD dwRecipients = 0;      // CSP_NOTICE_TO_* bits
  LPCSTR pszSerial = nullptr;  // null or "" for none
  LPCWSTR pwszInstanceId = CSP_NOTICE_DEFAULT_INSTANCE_ID;
  UINT uTimeoutMs = CSP_NOTICE_SEND_TIMEOUT_MS;  // per recipient
  UINT uTotalTimeoutMs = CSP_NOTICE_BROADCAST_TIMEOUT_MS;  // all recipients together
  DWORD dwSent = 0;                              // out: recipients that answered
  DWORD dwUnanswered = 0;                        // out: recipients passed over
  DWORD dwSkipped = 0;                           // out: recipients left after the deadline
  ULONGLONG ullStartTick = 0;                    // set by the first callback
};

// EnumWindows callback: sends the notice to the window when its class makes
// it a recipient. Always returns TRUE, so every recipient gets the notice
// (this process's own windows included), one after the other within the
// parameter's shared deadline. A parameter that does not describe
// a valid notice (code out of range, serial number of
// CSP_NOTICE_SERIAL_BYTES bytes or more, instance identifier too long) sends
// nothing and stops the enumeration.
BOOL CALLBACK EnumCSPAndMgrWindowsProc(HWND hWnd, LPARAM lParam);

// Sends the notice to every recipient window chosen by dwRecipients, up to
// MAXIMUM_WAIT_OBJECTS of them at the same time (windows of the calling
// thread directly), so that a slow recipient does not cost the others their
// notice; a null serial number is sent as an empty one. Returns the result of EnumWindows;
// what each recipient answered is only traced. FALSE with
// ERROR_INVALID_PARAMETER, without sending, for an invalid notice.
BOOL NotifyCSPAndMgrWindows(BroadcastMessageCode eCode, DWORD dwRecipients, LPCSTR pszSerial,
                            LPCWSTR pwszInstanceId = CSP_NOTICE_DEFAULT_INSTANCE_ID);

// ---------------------------------------------------------------- receiving

// Checks the COPYDATASTRUCT of a WM_COPYDATA (its lParam) with
// ReadCSPNoticeFields and copies the notice out. S_OK for a valid notice; E_POINTER for a null argument;
// E_INVALIDARG, with *pNotice cleared, for anything else: a code outside
// BMC_RELOAD_DEVICE..BMC_CLEAN_CACHED_PIN, a payload of
// CSP_NOTICE_SERIAL_BYTES bytes or more, a NUL inside the payload, or a
// payload without data. A receiver ignores a notice that is not S_OK.
HRESULT ReadCSPNotice(const COPYDATASTRUCT* pCopyData, SCSPNotice* pNotice);

// ---------------------------------------------------------------- results

// Turns a device-library result into the smart-card or CryptoAPI result the
// CSP returns; results it does not know give hrFallback. Callers pass the
// device result itself as the fallback unless they need another meaning for
// an unknown failure.
HRESULT MapMidwareError(HRESULT hrDevice, HRESULT hrFallback);
