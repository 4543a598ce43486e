// The CSP as the reliability tests drive it: the registered provider through
// CryptoAPI (advapi32 loads the shell, the shell the CSP), the fallback PIN
// set once per process so that no dialog appears, an SM2 signature checked by
// OpenSSL against the public key the provider exports.
#pragma once

#include <windows.h>
#include <wincrypt.h>
#include <zimo/test/OsslBlobs.h>
#include <zimo/test/ProviderRegistration.h>

#include <string>
#include <vector>

namespace zimo::test {

inline constexpr ALG_ID kCspCalgSm3 = 0x800F;
inline constexpr DWORD kCspFallbackPinParam = 82;

// The fallback PIN answers the provider's PIN requests of this process.
inline bool CspSetFallbackPin(const char* pszPin) {
  HCRYPTPROV hVerify = 0;
  if (!CryptAcquireContextA(&hVerify, nullptr, kProviderName, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) return false;
  const BOOL b = CryptSetProvParam(hVerify, kCspFallbackPinParam, reinterpret_cast<const BYTE*>(pszPin), 0);
  CryptReleaseContext(hVerify, 0);
  return b != FALSE;
}

inline std::vector<BYTE> CspPublicBlob(HCRYPTPROV hProv) {
  HCRYPTKEY hKey = 0;
  if (!CryptGetUserKey(hProv, AT_SIGNATURE, &hKey)) return {};
  DWORD cb = 0;
  std::vector<BYTE> blob;
  DWORD dwError = 0;
  if (CryptExportKey(hKey, 0, PUBLICKEYBLOB, 0, nullptr, &cb)) {
    blob.resize(cb);
    if (!CryptExportKey(hKey, 0, PUBLICKEYBLOB, 0, blob.data(), &cb)) {
      dwError = GetLastError();
      cb = 0;
    }
    blob.resize(cb);
  } else {
    dwError = GetLastError();
  }
  // The export's failure, not the release's success, is what the caller
  // reads: an empty blob taken for an opened key crashed a worker later.
  CryptDestroyKey(hKey);
  SetLastError(blob.empty() ? (dwError != 0 ? dwError : static_cast<DWORD>(NTE_BAD_KEY)) : 0);
  return blob;
}

// One SM3-with-SM2 signature of the message with the context's signature
// key; 0 or the last error.
inline DWORD CspSign(HCRYPTPROV hProv, const std::vector<BYTE>& message, std::vector<BYTE>* pSignature) {
  HCRYPTHASH hHash = 0;
  if (!CryptCreateHash(hProv, kCspCalgSm3, 0, 0, &hHash)) return GetLastError();
  DWORD dwError = 0;
  DWORD cb = 128;
  std::vector<BYTE> sig(cb);
  if (!CryptHashData(hHash, message.data(), static_cast<DWORD>(message.size()), 0) ||
      !CryptSignHashA(hHash, AT_SIGNATURE, nullptr, 0, sig.data(), &cb)) {
    dwError = GetLastError();
  }
  CryptDestroyHash(hHash);
  if (dwError == 0 && pSignature != nullptr) pSignature->assign(sig.begin(), sig.begin() + cb);
  return dwError;
}

}  // namespace zimo::test
