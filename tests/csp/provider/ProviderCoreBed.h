// The provider core linked into the test program and called directly, on
// the CSP device object's test bed (simulated tokens over the real HID
// path, the configuration record as the provider fills it, a scripted
// dialog). Include from exactly one source per program.
#pragma once

#include <zimo/CSPDefaultPin.h>
#include <zimo/csp/HashHandle.h>
#include <zimo/csp/KeyContainer.h>
#include <zimo/csp/KeyHandle.h>
#include <zimo/csp/ProviderCore.h>
#include <zimo/test/OsslOracle.h>

#include <string>
#include <vector>

#include "../device/DeviceHandleBed.h"

namespace zimo::test {

using Bytes = std::vector<BYTE>;

// A provider table as the platform hands it in (version 3).
struct SVTable {
  static inline int s_nWindowCalls = 0;
  static void WINAPI ReturnWindow(HWND* phWnd) {
    ++s_nWindowCalls;
    *phWnd = nullptr;
  }
  VTableProvStruc table{3, nullptr, reinterpret_cast<FARPROC>(&ReturnWindow), PROV_RSA_FULL, nullptr, 0,
                        const_cast<char*>("Vemo CSP v6.0 (TALMEK)")};
  PVTableProvStruc get() { return &table; }
};

// Result and last error of one core call.
struct SCall {
  BOOL bOk;
  DWORD dwError;
};
template <typename Fn>
SCall Call(Fn fn) {
  SetLastError(0xDEADBEEF);
  const BOOL bOk = fn();
  return SCall{bOk, GetLastError()};
}

class CProviderCoreTest : public CDeviceHandleTest {
 protected:
  void TearDown() override {
    g_HashRegistry.Clear();
    g_KeyRegistry.Clear();
    g_ContainerRegistry.Clear();
    ClearDefaultDevicePIN();
    CDeviceHandleTest::TearDown();
  }

  // Acquires and returns the context, or 0; *pdwError receives the last
  // error either way.
  HCRYPTPROV Acquire(LPCSTR pszName, DWORD dwFlags, DWORD* pdwError = nullptr) {
    HCRYPTPROV hProv = 0;
    SetLastError(0xDEADBEEF);
    const BOOL bOk = CPCoreAcquireContext(&hProv, pszName, dwFlags, m_vtable.get());
    const DWORD dwError = GetLastError();
    if (pdwError != nullptr) *pdwError = dwError;
    EXPECT_EQ(bOk != FALSE, dwError == 0) << "result and last error disagree";
    return bOk ? hProv : 0;
  }
  // A DWORD parameter's value, or the last error with the high bit marker.
  DWORD GetError() const { return GetLastError(); }

  // A token with the fallback PIN handed in, so that the token's first
  // PIN request is answered without a dialog.
  CDeviceHandle* TokenWithFallbackPin(const zimo::sim::SSimTokenIdentity& identity = BedIdentity()) {
    CDeviceHandle* pDevice = AddLoadedToken(identity);
    EXPECT_EQ(SetDefaultDevicePIN(kUserPin), S_OK);
    return pDevice;
  }

  // A key pair with a certificate in the container (so that it can be the
  // token's default container).
  void MakeCertifiedContainer(CDeviceHandle* pDevice, LPCSTR pszContainer) {
    ASSERT_EQ(pDevice->CreateContainer(pszContainer, FALSE), S_OK);
    CAsymKeyObject* pKey = nullptr;
    ASSERT_EQ(pDevice->GenerateKeyPair(pszContainer, CSP_KEYSPEC_EXCHANGE, ZI_ALG_SM2, &pKey, FALSE), S_OK);
    pDevice->ReleaseKey(pKey);
    BYTE byAlg = 0;
    BYTE* pbyData = nullptr;
    DWORD dwLen = 0;
    ASSERT_EQ(pDevice->ExportPublicKey(pszContainer, CSP_KEYSPEC_EXCHANGE, &byAlg, &pbyData, &dwLen), S_OK);
    EVP_PKEY* pSubject = OsslSm2Key(pbyData, nullptr);
    delete[] pbyData;
    ASSERT_NE(pSubject, nullptr);
    const Bytes cert = OsslIssueCertificate(pSubject, 7);
    EVP_PKEY_free(pSubject);
    ASSERT_EQ(pDevice->ImportCertificate(pszContainer, CSP_KEYSPEC_EXCHANGE, cert.data(),
                                         static_cast<DWORD>(cert.size()), FALSE),
              S_OK);
  }

  SVTable m_vtable;
};

}  // namespace zimo::test
