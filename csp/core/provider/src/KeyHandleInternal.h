// Helpers shared by the key and hash handles' sources.
#pragma once

#include <windows.h>
#include <wincrypt.h>
#include <zimo/CSPTrace.h>
#include <zimo/ZiDefs.h>
#include <zimo/csp/KeyContainer.h>
#include <zimo/csp/KeyHandle.h>

#include <algorithm>
#include <cstring>

namespace zimo::csp {

// The container's name as the container answers PP_CONTAINER.
inline HRESULT ReadContainerName(const wchar_t* pszFunction, CKeyContainer* pOwner,
                          char (&szName)[CSP_CONTAINER_NAME_CAPACITY]) {
  DWORD dwLen = CSP_CONTAINER_NAME_CAPACITY;
  std::memset(szName, 0, sizeof(szName));
  const HRESULT hResult = pOwner->GetProvParam(PP_CONTAINER, reinterpret_cast<BYTE*>(szName), &dwLen, 0);
  if (FAILED(hResult)) return zimo::Fail(pszFunction, L"GetProvParam(PP_CONTAINER)", hResult);
  return S_OK;
}

inline bool IsRsaAlgId(ALG_ID algId) { return algId == CALG_RSA_KEYX || algId == CALG_RSA_SIGN; }
inline bool IsSm2AlgId(ALG_ID algId) { return algId == CSP_CALG_SM2_KEYX || algId == CSP_CALG_SM2_SIGN; }

// The length of a signature by a token key of this device algorithm; 0 for
// none.
inline DWORD SignatureLength(BYTE byDeviceAlg) {
  switch (byDeviceAlg) {
    case ZI_ALG_RSA1024:
      return 128;
    case ZI_ALG_RSA2048:
      return 256;
    case ZI_ALG_SM2:
      return 2 * CSP_SM2_COORDINATE;
    default:
      return 0;
  }
}

// Turns a signature between the token's big-endian order and CryptoAPI's
// little-endian one (the same operation both ways): an RSA signature is one
// number; an SM2 signature is r then s, 32 bytes each, reversed apart. An
// SM2 signature too short to hold both is refused (NTE_BAD_SIGNATURE)
// rather than reversed past its end.
inline HRESULT ToCryptoApiOrder(ALG_ID algId, BYTE* pbData, DWORD dwLen) {
  if (IsRsaAlgId(algId)) {
    std::reverse(pbData, pbData + dwLen);
    return S_OK;
  }
  if (dwLen < 2 * CSP_SM2_COORDINATE) return NTE_BAD_SIGNATURE;
  std::reverse(pbData, pbData + CSP_SM2_COORDINATE);
  std::reverse(pbData + CSP_SM2_COORDINATE, pbData + 2 * CSP_SM2_COORDINATE);
  return S_OK;
}

}  // namespace zimo::csp
