// The PIN-change library VemoAPI.dll as outside software sees it: one
// export, ChangeUserPIN, by name at ordinal 1. It replaces the user PIN of
// the single inserted token while that token still carries its default user
// PIN, under the system's PIN rules (<zimo/pinapi/UserPinRules.h>), and
// tells the CSP instances and the manager with the notices 0x744 (changed)
// and 0x742 (locked). Windows only.
#pragma once

#include <windows.h>

// Both PINs are NUL-terminated byte strings; the library keeps neither
// pointer. Calls from several threads of a process run one after another.
// Returns 0 when the PIN was changed, else one of the codes below or a
// token failure mapped to the smart-card or CryptoAPI result.
extern "C" HRESULT WINAPI ChangeUserPIN(const char* szCurPIN, const char* szNewPIN);
using PFN_ChangeUserPIN = HRESULT(WINAPI*)(const char* szCurPIN, const char* szNewPIN);

constexpr char VEMOAPI_MODULE_NAME[] = "VemoAPI.dll";
constexpr char VEMOAPI_CHANGE_USER_PIN[] = "ChangeUserPIN";

constexpr HRESULT VEMOAPI_E_NO_TOKEN = static_cast<HRESULT>(0x80070002u);         // no token inserted
constexpr HRESULT VEMOAPI_E_TOO_MANY_TOKENS = static_cast<HRESULT>(0x80070004u);  // more than one
constexpr HRESULT VEMOAPI_E_PIN_LENGTH = static_cast<HRESULT>(0x80070057u);       // missing, or length out of bounds
constexpr HRESULT VEMOAPI_E_PIN_REFUSED = static_cast<HRESULT>(0x8007052Du);      // default, same, characters, weak
constexpr HRESULT VEMOAPI_E_NOT_DEFAULT = static_cast<HRESULT>(0x8007139Fu);      // the PIN was changed before
constexpr HRESULT VEMOAPI_E_WRONG_PIN = static_cast<HRESULT>(0x8010006Bu);        // tries remain
constexpr HRESULT VEMOAPI_E_PIN_LOCKED = static_cast<HRESULT>(0x8010006Cu);       // no tries remain
constexpr HRESULT VEMOAPI_E_BUTTON = static_cast<HRESULT>(0x80070032u);           // the token waits for its button
constexpr HRESULT VEMOAPI_E_BUSY = static_cast<HRESULT>(0x800700AAu);             // called again from inside a call
