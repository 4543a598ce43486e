// An ordinary client of the middleware, as an integrator's program would be:
// it knows the provider only by its registered name (CryptoAPI) and the
// PKCS#11 module only by its file name, and nothing of the simulated tokens.
// tools/sim-run.sh's test runs it against simulated tokens.
//
//   sim_run_client [--container NAME] [--pkcs11 MODULE] [--wait-for FILE] [--crash]
//   sim_run_client --sign CONTAINER [--times N]
//   sim_run_client --login [--pkcs11 MODULE]
//   sim_run_client --new CONTAINER
//   sim_run_client --hold
//
// Prints what each interface shows; exit status 0 when both found a token.
// --wait-for keeps it running after it looked until FILE exists (at most
// two minutes), so that a test can tell two runs were up together. --hold
// starts a copy of itself that waits too and waits for good: a program an
// interrupted run has to end, with what it started.
// --sign signs a document N times (default 1) with the container's
// signature key through CryptoAPI, as a signing tool does: it hands in no
// PIN, so the provider asks for one in its dialog; each signature is
// checked with the platform's own provider. --login logs in to the first
// PKCS#11 token without a PIN (the protected path: the module's dialog).
// --new makes a container and a signature key pair in it through
// CryptoAPI: with two tokens the provider asks which one first.
#include <windows.h>
#include <wincrypt.h>

#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr char kProviderName[] = "Vemo CSP v6.0 (TALMEK)";

bool ThroughCryptoApi(const char* pszContainer) {
  HCRYPTPROV hProv = 0;
  const DWORD dwFlags = pszContainer != nullptr ? CRYPT_SILENT : CRYPT_VERIFYCONTEXT;
  if (!CryptAcquireContextA(&hProv, pszContainer, kProviderName, PROV_RSA_FULL, dwFlags)) {
    std::printf("CryptoAPI: CryptAcquireContext failed: 0x%08lX\n", static_cast<unsigned long>(GetLastError()));
    return false;
  }
  char szText[256] = {};
  DWORD cb = sizeof(szText);
  if (CryptGetProvParam(hProv, PP_NAME, reinterpret_cast<BYTE*>(szText), &cb, 0)) {
    std::printf("CryptoAPI: provider \"%s\"\n", szText);
  }
  bool bOk = true;
  if (pszContainer != nullptr) {
    HCRYPTKEY hKey = 0;
    DWORD cbCert = 0;
    bOk = CryptGetUserKey(hProv, AT_SIGNATURE, &hKey) && CryptGetKeyParam(hKey, KP_CERTIFICATE, nullptr, &cbCert, 0);
    if (hKey != 0) CryptDestroyKey(hKey);
    std::printf("CryptoAPI: container \"%s\": signature key %s, certificate of %lu bytes\n", pszContainer,
                bOk ? "present" : "missing", static_cast<unsigned long>(cbCert));
  }
  CryptReleaseContext(hProv, 0);
  return bOk;
}

bool ThroughPkcs11(const wchar_t* pszModule) {
  HMODULE hModule = LoadLibraryW(pszModule);
  if (hModule == nullptr) {
    std::printf("PKCS#11: cannot load %ls (error %lu)\n", pszModule, GetLastError());
    return false;
  }
  const auto pfnList = reinterpret_cast<CK_C_GetFunctionList>(
      reinterpret_cast<void*>(GetProcAddress(hModule, "C_GetFunctionList")));
  CK_FUNCTION_LIST_PTR p = nullptr;
  if (pfnList == nullptr || pfnList(&p) != CKR_OK || p->C_Initialize(nullptr) != CKR_OK) {
    std::printf("PKCS#11: the module does not start\n");
    return false;
  }
  CK_ULONG cSlots = 0;
  p->C_GetSlotList(CK_TRUE, nullptr, &cSlots);
  std::vector<CK_SLOT_ID> slots(cSlots);
  if (cSlots > 0 && p->C_GetSlotList(CK_TRUE, slots.data(), &cSlots) != CKR_OK) cSlots = 0;
  std::printf("PKCS#11: slots with a token: %lu\n", static_cast<unsigned long>(cSlots));
  for (CK_ULONG i = 0; i < cSlots; ++i) {
    CK_TOKEN_INFO info{};
    if (p->C_GetTokenInfo(slots[i], &info) == CKR_OK) {
      std::printf("PKCS#11: token serial %.16s\n", reinterpret_cast<const char*>(info.serialNumber));
    }
  }
  p->C_Finalize(nullptr);
  return cSlots > 0;
}

// A signature over a fixed document with the container's signature key:
// RSA with SHA-256, checked against the key's PUBLICKEYBLOB with the
// platform's provider; SM2 with SM3, checked with the key itself (the
// platform's providers know no SM2).
bool SignThroughCryptoApi(const char* pszContainer, unsigned nTimes) {
  static constexpr char kDocument[] = "A document an ordinary signing tool signs.";
  HCRYPTPROV hProv = 0;
  if (!CryptAcquireContextA(&hProv, pszContainer, kProviderName, PROV_RSA_FULL, 0)) {
    std::printf("CryptoAPI: CryptAcquireContext failed: 0x%08lX\n", static_cast<unsigned long>(GetLastError()));
    return false;
  }
  static constexpr ALG_ID kCalgSm3 = 0x800F;
  HCRYPTKEY hKey = 0;
  DWORD cbBlob = 0;
  std::vector<BYTE> blob;
  if (CryptGetUserKey(hProv, AT_SIGNATURE, &hKey) && CryptExportKey(hKey, 0, PUBLICKEYBLOB, 0, nullptr, &cbBlob)) {
    blob.resize(cbBlob);
    if (!CryptExportKey(hKey, 0, PUBLICKEYBLOB, 0, blob.data(), &cbBlob)) blob.clear();
  }
  const bool bRsa = blob.size() > 8 && (blob[4] | blob[5] << 8) == CALG_RSA_SIGN;
  const ALG_ID algHash = bRsa ? CALG_SHA_256 : kCalgSm3;
  HCRYPTPROV hCheck = 0;
  HCRYPTKEY hPublic = 0;
  if (!bRsa) {
    hCheck = hProv;
    hPublic = hKey;
    hKey = 0;
  }
  if (hKey != 0) CryptDestroyKey(hKey);
  if (blob.empty() ||
      (bRsa && (!CryptAcquireContextA(&hCheck, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT) ||
                !CryptImportKey(hCheck, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &hPublic)))) {
    std::printf("CryptoAPI: no signature key to check against: 0x%08lX\n", static_cast<unsigned long>(GetLastError()));
    if (hPublic != 0) CryptDestroyKey(hPublic);
    if (hCheck != 0 && hCheck != hProv) CryptReleaseContext(hCheck, 0);
    CryptReleaseContext(hProv, 0);
    return false;
  }
  // Which key it is, so that runs can tell a kept key from a new one.
  unsigned long long ullPrint = 14695981039346656037ull;  // FNV-1a over the blob
  for (const BYTE by : blob) ullPrint = (ullPrint ^ by) * 1099511628211ull;
  std::printf("CryptoAPI: signature key %016llX\n", ullPrint);
  bool bOk = true;
  for (unsigned n = 1; n <= nTimes && bOk; ++n) {
    HCRYPTHASH hHash = 0;
    std::vector<BYTE> sig(1024);
    DWORD cbSig = static_cast<DWORD>(sig.size());
    bOk = CryptCreateHash(hProv, algHash, 0, 0, &hHash) &&
          CryptHashData(hHash, reinterpret_cast<const BYTE*>(kDocument), sizeof(kDocument) - 1, 0) &&
          CryptSignHashA(hHash, AT_SIGNATURE, nullptr, 0, sig.data(), &cbSig);
    const DWORD dwError = bOk ? 0 : GetLastError();
    if (hHash != 0) CryptDestroyHash(hHash);
    if (!bOk) {
      std::printf("CryptoAPI: signature %u failed: 0x%08lX\n", n, static_cast<unsigned long>(dwError));
      break;
    }
    HCRYPTHASH hVerify = 0;
    bOk = CryptCreateHash(hCheck, algHash, 0, 0, &hVerify) &&
          CryptHashData(hVerify, reinterpret_cast<const BYTE*>(kDocument), sizeof(kDocument) - 1, 0) &&
          CryptVerifySignatureA(hVerify, sig.data(), cbSig, hPublic, nullptr, 0);
    if (hVerify != 0) CryptDestroyHash(hVerify);
    std::printf("CryptoAPI: signature %u of %lu bytes, %s\n", n, static_cast<unsigned long>(cbSig),
                bOk ? "verified" : "NOT verified");
  }
  CryptDestroyKey(hPublic);
  if (hCheck != hProv) CryptReleaseContext(hCheck, 0);
  CryptReleaseContext(hProv, 0);
  return bOk;
}

bool NewKeyThroughCryptoApi(const char* pszContainer) {
  HCRYPTPROV hProv = 0;
  if (!CryptAcquireContextA(&hProv, pszContainer, kProviderName, PROV_RSA_FULL, CRYPT_NEWKEYSET)) {
    std::printf("CryptoAPI: CryptAcquireContext failed: 0x%08lX\n", static_cast<unsigned long>(GetLastError()));
    return false;
  }
  HCRYPTKEY hKey = 0;
  const bool bOk = CryptGenKey(hProv, AT_SIGNATURE, 0, &hKey) != FALSE;
  const DWORD dwError = bOk ? 0 : GetLastError();
  std::printf("CryptoAPI: new container \"%s\": signature key pair: 0x%08lX\n", pszContainer,
              static_cast<unsigned long>(dwError));
  if (hKey != 0) CryptDestroyKey(hKey);
  CryptReleaseContext(hProv, 0);
  return bOk;
}

// C_Login without a PIN on the first token's slot: the module asks in its
// own dialog.
bool LoginThroughPkcs11(const wchar_t* pszModule) {
  HMODULE hModule = LoadLibraryW(pszModule);
  const auto pfnList = hModule == nullptr ? nullptr
                                          : reinterpret_cast<CK_C_GetFunctionList>(
                                                reinterpret_cast<void*>(GetProcAddress(hModule, "C_GetFunctionList")));
  CK_FUNCTION_LIST_PTR p = nullptr;
  if (pfnList == nullptr || pfnList(&p) != CKR_OK || p->C_Initialize(nullptr) != CKR_OK) {
    std::printf("PKCS#11: the module does not start\n");
    return false;
  }
  CK_SLOT_ID slot = 0;
  CK_ULONG cSlots = 1;
  CK_SESSION_HANDLE hSession = 0;
  CK_RV rv = p->C_GetSlotList(CK_TRUE, &slot, &cSlots);
  if (rv == CKR_OK && cSlots == 0) rv = CKR_TOKEN_NOT_PRESENT;
  if (rv == CKR_OK) rv = p->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &hSession);
  if (rv == CKR_OK) rv = p->C_Login(hSession, CKU_USER, nullptr, 0);
  std::printf("PKCS#11: C_Login without a PIN: 0x%08lX\n", static_cast<unsigned long>(rv));
  p->C_Finalize(nullptr);
  return rv == CKR_OK;
}

// Until the file exists, for at most two minutes.
bool WaitForFile(const std::wstring& strPath) {
  for (int n = 0; n < 2400; ++n) {
    if (GetFileAttributesW(strPath.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    Sleep(50);
  }
  return false;
}

[[noreturn]] void Hold(bool bStartChild) {
  if (bStartChild) {
    wchar_t szSelf[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, szSelf, MAX_PATH);
    std::wstring strCommand = L"\"" + std::wstring(szSelf) + L"\" --hold-child";
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(szSelf, strCommand.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      std::printf("cannot start the child: %lu\n", GetLastError());
      std::fflush(stdout);
      ExitProcess(1);
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    std::printf("holding: process %lu and its child %lu\n", GetCurrentProcessId(), pi.dwProcessId);
    std::fflush(stdout);
  }
  for (;;) Sleep(INFINITE);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::string strContainer;
  std::string strSign;
  unsigned nTimes = 1;
  bool bLogin = false;
  std::wstring strModule = L"VemoPKCS11.dll";
  std::wstring strWaitFor;
  std::string strNew;
  for (int i = 1; i < argc; ++i) {
    const std::wstring arg = argv[i];
    if (arg == L"--crash") {
      std::printf("crashing on purpose\n");
      std::fflush(stdout);
      *static_cast<volatile int*>(nullptr) = 1;
    } else if (arg == L"--wait-for" && i + 1 < argc) {
      strWaitFor = argv[++i];
    } else if (arg == L"--hold" || arg == L"--hold-child") {
      Hold(arg == L"--hold");
    } else if (arg == L"--container" && i + 1 < argc) {
      const std::wstring name = argv[++i];
      strContainer.assign(name.begin(), name.end());
    } else if (arg == L"--sign" && i + 1 < argc) {
      const std::wstring name = argv[++i];
      strSign.assign(name.begin(), name.end());
    } else if (arg == L"--times" && i + 1 < argc) {
      nTimes = static_cast<unsigned>(std::wcstoul(argv[++i], nullptr, 10));
    } else if (arg == L"--new" && i + 1 < argc) {
      const std::wstring name = argv[++i];
      strNew.assign(name.begin(), name.end());
    } else if (arg == L"--login") {
      bLogin = true;
    } else if (arg == L"--pkcs11" && i + 1 < argc) {
      strModule = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: sim_run_client [--container NAME] [--pkcs11 MODULE] [--wait-for FILE] [--crash]\n"
                   "       sim_run_client --sign CONTAINER [--times N]\n"
                   "       sim_run_client --login [--pkcs11 MODULE]\n"
                   "       sim_run_client --new CONTAINER\n"
                   "       sim_run_client --hold\n");
      return 2;
    }
  }
  if (!strSign.empty()) {
    const bool bSigned = SignThroughCryptoApi(strSign.c_str(), nTimes);
    std::fflush(stdout);
    return bSigned ? 0 : 1;
  }
  if (!strNew.empty()) {
    const bool bMade = NewKeyThroughCryptoApi(strNew.c_str());
    std::fflush(stdout);
    return bMade ? 0 : 1;
  }
  if (bLogin) {
    const bool bLoggedIn = LoginThroughPkcs11(strModule.c_str());
    std::fflush(stdout);
    return bLoggedIn ? 0 : 1;
  }
  const bool bCryptoApi = ThroughCryptoApi(strContainer.empty() ? nullptr : strContainer.c_str());
  const bool bPkcs11 = ThroughPkcs11(strModule.c_str());
  bool bWaited = true;
  if (!strWaitFor.empty()) {
    std::printf("waiting for %ls\n", strWaitFor.c_str());
    std::fflush(stdout);
    bWaited = WaitForFile(strWaitFor);
    if (!bWaited) std::printf("%ls did not come\n", strWaitFor.c_str());
  }
  std::fflush(stdout);
  return bCryptoApi && bPkcs11 && bWaited ? 0 : 1;
}
