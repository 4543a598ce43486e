// The provider core: one operation per CryptoAPI provider call, named CPCore
// followed by the call's name, with the call's own arguments. Each one
// checks its arguments and handles against the registries of this process,
// sets the thread's last error to its result (0 on success too) and returns
// TRUE exactly when that result is 0. Argument and handle failures are 87
// (ERROR_INVALID_PARAMETER); "more data" and "no more items" reach the
// caller as ERROR_MORE_DATA and ERROR_NO_MORE_ITEMS, the values CryptoAPI
// clients test for; other failures keep their HRESULT form.
//
// The core takes no lock: its callers hold the device lock for each whole
// call (the delegation server only for a call that may reach a token: see
// CSPRegistry.h). Windows only.
#pragma once

#include <zimo/csp/ProviderTypes.h>

BOOL CPCoreAcquireContext(HCRYPTPROV* phProv, LPCSTR pszContainer, DWORD dwFlags, PVTableProvStruc pVTable);
BOOL CPCoreReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);
BOOL CPCoreSetProvParam(HCRYPTPROV hProv, DWORD dwParam, CONST BYTE* pbData, DWORD dwFlags);
BOOL CPCoreGetProvParam(HCRYPTPROV hProv, DWORD dwParam, LPBYTE pbData, LPDWORD pcbDataLen, DWORD dwFlags);
BOOL CPCoreGenRandom(HCRYPTPROV hProv, DWORD cbLen, LPBYTE pbBuffer);

// Key, hash and data operations. Key derivation and the hashing of a session
// key are refused with NTE_NOT_SUPPORTED.
BOOL CPCoreGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey);
BOOL CPCoreDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags, HCRYPTKEY* phKey);
BOOL CPCoreDestroyKey(HCRYPTPROV hProv, HCRYPTKEY hKey);
BOOL CPCoreSetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, CONST BYTE* pbData, DWORD dwFlags);
// The same with the number of bytes at pbData that may be read (the
// delegation server's item length); a value that needs more, a certificate
// longer than its header's length, is refused with NTE_BAD_DATA.
BOOL CPCoreSetKeyParamBounded(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, CONST BYTE* pbData, DWORD cbData,
                              DWORD dwFlags);
BOOL CPCoreGetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, LPBYTE pbData, LPDWORD pcbDataLen,
                       DWORD dwFlags);
BOOL CPCoreSetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, CONST BYTE* pbData, DWORD dwFlags);
BOOL CPCoreGetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, LPBYTE pbData, LPDWORD pcbDataLen,
                        DWORD dwFlags);
BOOL CPCoreExportKey(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType, DWORD dwFlags,
                     LPBYTE pbData, LPDWORD pcbDataLen);
BOOL CPCoreImportKey(HCRYPTPROV hProv, CONST BYTE* pbData, DWORD cbDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                     HCRYPTKEY* phKey);
BOOL CPCoreEncrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags, LPBYTE pbData,
                   LPDWORD pcbDataLen, DWORD cbBufLen);
BOOL CPCoreDecrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags, LPBYTE pbData,
                   LPDWORD pcbDataLen);
BOOL CPCoreCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash);
BOOL CPCoreHashData(HCRYPTPROV hProv, HCRYPTHASH hHash, CONST BYTE* pbData, DWORD cbDataLen, DWORD dwFlags);
BOOL CPCoreHashSessionKey(HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags);
BOOL CPCoreSignHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags,
                    LPBYTE pbSignature, LPDWORD pcbSigLen);
BOOL CPCoreDestroyHash(HCRYPTPROV hProv, HCRYPTHASH hHash);
BOOL CPCoreVerifySignature(HCRYPTPROV hProv, HCRYPTHASH hHash, CONST BYTE* pbSignature, DWORD cbSigLen,
                           HCRYPTKEY hPubKey, LPCWSTR szDescription, DWORD dwFlags);
BOOL CPCoreGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey);
BOOL CPCoreDuplicateHash(HCRYPTPROV hProv, HCRYPTHASH hHash, LPDWORD pdwReserved, DWORD dwFlags, HCRYPTHASH* phHash);
BOOL CPCoreDuplicateKey(HCRYPTPROV hProv, HCRYPTKEY hKey, LPDWORD pdwReserved, DWORD dwFlags, HCRYPTKEY* phKey);

// The last-error value a core result is reported with; never a token's raw
// status word.
DWORD CSPCoreLastError(HRESULT hResult);
// A token status word (0x8000 SW1 SW2) as the CryptoAPI code for the same
// condition; every other result unchanged.
HRESULT CSPMapTokenStatus(HRESULT hResult);
