// The PINs a token leaves the factory with, the same for the user and the
// administrator unless the machine says otherwise. An issuer whose tokens
// ship with other PINs sets them once per machine, and every door (the
// provider, the manager, the PIN-change library, the PKCS#11 module) then
// takes those as "the default PIN": the one a user is warned about and may
// not choose anew.
//
// The setting: REG_SZ values under HKEY_LOCAL_MACHINE\SOFTWARE\Zimo\Tokens
// (the 64-bit view from either width), counted only while the key's owner
// and every right to change it belong to administrators. Never the user's
// hive. A value that is missing, not a PIN by the rules the caller names
// (length, printable ASCII) or under a key others may write leaves the
// factory PIN, with a trace line that never holds the value. Elsewhere than
// Windows there is no such place: the factory PIN always.
#pragma once

#include <zimo/ZiDefs.h>

#include <cstddef>
#include <span>

#define ZI_TOKENS_REG_PATH L"SOFTWARE\\Zimo\\Tokens"
#define ZI_DEFAULT_USER_PIN_REG_VALUE L"DefaultUserPin"
#define ZI_DEFAULT_ADMIN_PIN_REG_VALUE L"DefaultAdminPin"

// The factory PIN, user and administrator alike.
inline constexpr char ZI_FACTORY_DEFAULT_PIN[] = "804917";

enum class EZiDefaultPin { User, Admin };

// Writes the default PIN in force into pin, NUL-terminated, and returns its
// length: the machine's value when it is nMinLen to nMaxLen printable ASCII
// characters, else the factory PIN. pin must hold nMaxLen + 1 characters
// (a smaller one lowers nMaxLen to fit); 0 (pin left empty) only when it
// cannot hold the factory PIN.
std::size_t ZiReadDefaultPin(EZiDefaultPin ePin, std::size_t nMinLen, std::size_t nMaxLen, std::span<char> pin);
