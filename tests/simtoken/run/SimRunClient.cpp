// An ordinary client of the middleware, as an integrator's program would be:
// it knows the provider only by its registered name (CryptoAPI) and the
// PKCS#11 module only by its file name, and nothing of the simulated tokens.
// tools/sim-run.sh's test runs it against simulated tokens.
//
//   sim_run_client [--container NAME] [--pkcs11 MODULE] [--linger SECONDS] [--crash]
//
// Prints what each interface shows; exit status 0 when both found a token.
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

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::string strContainer;
  std::wstring strModule = L"VemoPKCS11.dll";
  for (int i = 1; i < argc; ++i) {
    const std::wstring arg = argv[i];
    if (arg == L"--crash") {
      std::printf("crashing on purpose\n");
      std::fflush(stdout);
      *static_cast<volatile int*>(nullptr) = 1;
    } else if (arg == L"--linger" && i + 1 < argc) {
      Sleep(static_cast<DWORD>(std::wcstoul(argv[++i], nullptr, 10)) * 1000);
    } else if (arg == L"--container" && i + 1 < argc) {
      const std::wstring name = argv[++i];
      strContainer.assign(name.begin(), name.end());
    } else if (arg == L"--pkcs11" && i + 1 < argc) {
      strModule = argv[++i];
    } else {
      std::fprintf(stderr, "usage: sim_run_client [--container NAME] [--pkcs11 MODULE] [--linger SECONDS] [--crash]\n");
      return 2;
    }
  }
  const bool bCryptoApi = ThroughCryptoApi(strContainer.empty() ? nullptr : strContainer.c_str());
  const bool bPkcs11 = ThroughPkcs11(strModule.c_str());
  std::fflush(stdout);
  return bCryptoApi && bPkcs11 ? 0 : 1;
}
