// The CryptoAPI provider interface as a provider library sees it: the table
// the platform hands to CPAcquireContext and the signatures of the 25
// provider entry points. Written from the platform's public documentation of
// the provider interface; the toolchain's headers do not carry these types.
// Windows only.
#pragma once

#include <windows.h>
#include <wincrypt.h>

// The provider table. Version 1 holds the first three fields, version 2 adds
// dwProvType, pbContextInfo and cbContextInfo, version 3 adds pszProvName: a
// reader looks at a field only when the version says it is there.
struct VTableProvStruc {
  // Has to be read before anything else, because it tells how much of the table the caller really
  // provided. A version 1 table may end after FuncReturnhWnd, so copying sizeof(VTableProvStruc)
  // bytes from it could read past its end. The order and types of the fields are a binary contract
  // with the platform: adding, moving or resizing one shifts those behind it.
  DWORD Version;
  // FARPROC carries no real signature, so the pointer must be cast to the documented function
  // type, with its calling convention, before it is called. The platform offers this callback so
  // that a provider can have the signature of a further library checked before using it.
  FARPROC FuncVerifyImage;
  // Cast to PFN_CSP_RETURN_HWND before the call; the window comes back through the pointer
  // argument, not as a return value. This is the last field of a version 1 table: with natural
  // alignment it ends at byte 12 in a 32-bit build and at byte 24 in a 64-bit one.
  FARPROC FuncReturnhWnd;
  // First field that needs version 2. In a version 1 table the memory at this place does not
  // belong to the table, so even comparing the value with zero is wrong before the version has
  // been checked.
  DWORD dwProvType;
  // Only meaningful together with cbContextInfo, which gives its length. It is a plain byte
  // buffer, so no terminating zero may be expected, and string functions must not be used on it.
  BYTE* pbContextInfo;
  // Length of pbContextInfo in bytes, and the last field of version 2. With natural alignment it
  // ends at byte 24 in a 32-bit build and at byte 44 in a 64-bit one, where four bytes of padding
  // follow before the next pointer.
  DWORD cbContextInfo;
  // Needs version 3. The type is LPSTR, so the name is a string of narrow characters even in a
  // UNICODE build, like pszContainer of CPAcquireContext; convert it before handing it to a
  // wide-character function.
  LPSTR pszProvName;
};
using PVTableProvStruc = VTableProvStruc*;

// FuncReturnhWnd: writes the window that should own the provider's dialogs.
using PFN_CSP_RETURN_HWND = void(WINAPI*)(HWND* phWnd);

// Versions of the table and the offset where each version's fields end.
constexpr DWORD CSP_VTABLE_VERSION_1 = 1;
// Test for the fields with Version >= this value, not with equality: a version 3 table holds the
// version 2 fields too, and an equality test would ignore them there.
constexpr DWORD CSP_VTABLE_VERSION_2 = 2;
// Guards pszProvName alone. A table of version 2 passes the test for the context fields and fails
// this one, so the two checks must stay separate.
constexpr DWORD CSP_VTABLE_VERSION_3 = 3;

// ------------------------------------------------------------ entry points

#define ZIMO_CSP_ENTRY_POINTS(X)                                                                                      \
  X(CPAcquireContext, (HCRYPTPROV * phProv, LPCSTR pszContainer, DWORD dwFlags, PVTableProvStruc pVTable),          \
    (phProv, pszContainer, dwFlags, pVTable))                                                                        \
  X(CPReleaseContext, (HCRYPTPROV hProv, DWORD dwFlags), (hProv, dwFlags))                                           \
  X(CPGenKey, (HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY * phKey), (hProv, Algid, dwFlags, phKey))     \
  X(CPDeriveKey, (HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags, HCRYPTKEY * phKey),           \
    (hProv, Algid, hBaseData, dwFlags, phKey))                                                                       \
  X(CPDestroyKey, (HCRYPTPROV hProv, HCRYPTKEY hKey), (hProv, hKey))                                                 \
  X(CPSetKeyParam, (HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, CONST BYTE * pbData, DWORD dwFlags),           \
    (hProv, hKey, dwParam, pbData, dwFlags))                                                                         \
  X(CPGetKeyParam,                                                                                                   \
    (HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, LPBYTE pbData, LPDWORD pcbDataLen, DWORD dwFlags),            \
    (hProv, hKey, dwParam, pbData, pcbDataLen, dwFlags))                                                             \
  X(CPSetProvParam, (HCRYPTPROV hProv, DWORD dwParam, CONST BYTE * pbData, DWORD dwFlags),                           \
    (hProv, dwParam, pbData, dwFlags))                                                                               \
  X(CPGetProvParam, (HCRYPTPROV hProv, DWORD dwParam, LPBYTE pbData, LPDWORD pcbDataLen, DWORD dwFlags),            \
    (hProv, dwParam, pbData, pcbDataLen, dwFlags))                                                                   \
  X(CPSetHashParam, (HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, CONST BYTE * pbData, DWORD dwFlags),        \
    (hProv, hHash, dwParam, pbData, dwFlags))                                                                        \
  X(CPGetHashParam,                                                                                                  \
    (HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, LPBYTE pbData, LPDWORD pcbDataLen, DWORD dwFlags),          \
    (hProv, hHash, dwParam, pbData, pcbDataLen, dwFlags))                                                            \
  X(CPExportKey,                                                                                                     \
    (HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType, DWORD dwFlags, LPBYTE pbData,           \
     LPDWORD pcbDataLen),                                                                                            \
    (hProv, hKey, hPubKey, dwBlobType, dwFlags, pbData, pcbDataLen))                                                 \
  X(CPImportKey,                                                                                                     \
    (HCRYPTPROV hProv, CONST BYTE * pbData, DWORD cbDataLen, HCRYPTKEY hPubKey, DWORD dwFlags, HCRYPTKEY * phKey),  \
    (hProv, pbData, cbDataLen, hPubKey, dwFlags, phKey))                                                             \
  X(CPEncrypt,                                                                                                       \
    (HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags, LPBYTE pbData,                  \
     LPDWORD pcbDataLen, DWORD cbBufLen),                                                                            \
    (hProv, hKey, hHash, fFinal, dwFlags, pbData, pcbDataLen, cbBufLen))                                             \
  X(CPDecrypt,                                                                                                       \
    (HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags, LPBYTE pbData,                  \
     LPDWORD pcbDataLen),                                                                                            \
    (hProv, hKey, hHash, fFinal, dwFlags, pbData, pcbDataLen))                                                       \
  X(CPCreateHash, (HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH * phHash),             \
    (hProv, Algid, hKey, dwFlags, phHash))                                                                           \
  X(CPHashData, (HCRYPTPROV hProv, HCRYPTHASH hHash, CONST BYTE * pbData, DWORD cbDataLen, DWORD dwFlags),          \
    (hProv, hHash, pbData, cbDataLen, dwFlags))                                                                      \
  X(CPHashSessionKey, (HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags),                           \
    (hProv, hHash, hKey, dwFlags))                                                                                   \
  X(CPSignHash,                                                                                                      \
    (HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags, LPBYTE pbSignature, \
     LPDWORD pcbSigLen),                                                                                             \
    (hProv, hHash, dwKeySpec, szDescription, dwFlags, pbSignature, pcbSigLen))                                       \
  X(CPDestroyHash, (HCRYPTPROV hProv, HCRYPTHASH hHash), (hProv, hHash))                                             \
  X(CPVerifySignature,                                                                                               \
    (HCRYPTPROV hProv, HCRYPTHASH hHash, CONST BYTE * pbSignature, DWORD cbSigLen, HCRYPTKEY hPubKey,               \
     LPCWSTR szDescription, DWORD dwFlags),                                                                          \
    (hProv, hHash, pbSignature, cbSigLen, hPubKey, szDescription, dwFlags))                                          \
  X(CPGenRandom, (HCRYPTPROV hProv, DWORD cbLen, LPBYTE pbBuffer), (hProv, cbLen, pbBuffer))                         \
  X(CPGetUserKey, (HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY * phUserKey), (hProv, dwKeySpec, phUserKey))         \
  X(CPDuplicateHash, (HCRYPTPROV hProv, HCRYPTHASH hHash, LPDWORD pdwReserved, DWORD dwFlags, HCRYPTHASH * phHash),  \
    (hProv, hHash, pdwReserved, dwFlags, phHash))                                                                    \
  X(CPDuplicateKey, (HCRYPTPROV hProv, HCRYPTKEY hKey, LPDWORD pdwReserved, DWORD dwFlags, HCRYPTKEY * phKey),       \
    (hProv, hKey, pdwReserved, dwFlags, phKey))

// PFN_CPAcquireContext and so on: one pointer type per entry point.
#define ZIMO_CSP_DECLARE_PFN(name, params, args) using PFN_##name = BOOL(WINAPI*) params;
// Each X(name, params, args) of the list becomes one alias; CPDestroyKey gives PFN_CPDestroyKey =
// BOOL(WINAPI*)(HCRYPTPROV hProv, HCRYPTKEY hKey). The parameter list is wrapped in parentheses so
// that its commas stay inside one macro argument. This expansion drops args, the bare names, which
// suit a macro that forwards a call. The list itself stays defined for further expansions, while
// the helper is removed at once. WINAPI matters on 32-bit x86, where a wrong calling convention
// upsets the stack. An entry added to the list gets its type here by itself, but
// CSP_ENTRY_POINT_COUNT is a separate number to be changed by hand.
ZIMO_CSP_ENTRY_POINTS(ZIMO_CSP_DECLARE_PFN)
#undef ZIMO_CSP_DECLARE_PFN

// The number of provider entry points.
constexpr int CSP_ENTRY_POINT_COUNT = 25;
