// What a key container makes: hash handles, generated key pairs, and key
// handles on the key pairs it already holds.
#include <zimo/csp/KeyContainer.h>

#include <zimo/CSPConfiguration.h>
#include <zimo/CSPDeviceHandle.h>
#include <zimo/CSPTrace.h>
#include <zimo/ZiDefs.h>
#include <zimo/csp/HashHandle.h>
#include <zimo/csp/KeyHandle.h>

#include <new>

#include "KeyHandleInternal.h"
#include "ProviderAlgorithms.h"
#include "ProviderInternal.h"

using zimo::Fail;
using zimo::Pass;

namespace {

// Flag bits a key-pair generation refuses (CRYPT_CREATE_SALT, CRYPT_NO_SALT,
// CRYPT_PREGEN, CRYPT_CREATE_IV, CRYPT_KEK and the like); the other low bits
// are accepted and change nothing.
constexpr DWORD kRefusedGenFlags = 0x10 | 0x40 | 0x80 | 0x100 | 0x200 | 0x800 | 0x1000 | 0x2000;

struct SKeyPairRow {
  ALG_ID algId;
  DWORD dwKeySpec;
  DWORD dwBits;
  BYTE byDeviceAlg;
};

constexpr SKeyPairRow kKeyPairs[] = {
    {AT_KEYEXCHANGE, AT_KEYEXCHANGE, 1024, ZI_ALG_RSA1024}, {AT_KEYEXCHANGE, AT_KEYEXCHANGE, 2048, ZI_ALG_RSA2048},
    {CALG_RSA_KEYX, AT_KEYEXCHANGE, 1024, ZI_ALG_RSA1024},  {CALG_RSA_KEYX, AT_KEYEXCHANGE, 2048, ZI_ALG_RSA2048},
    {AT_SIGNATURE, AT_SIGNATURE, 1024, ZI_ALG_RSA1024},     {AT_SIGNATURE, AT_SIGNATURE, 2048, ZI_ALG_RSA2048},
    {CALG_RSA_SIGN, AT_SIGNATURE, 1024, ZI_ALG_RSA1024},    {CALG_RSA_SIGN, AT_SIGNATURE, 2048, ZI_ALG_RSA2048},
    {CSP_CALG_SM2_KEYX, AT_KEYEXCHANGE, 256, ZI_ALG_SM2},   {CSP_CALG_SM2_SIGN, AT_SIGNATURE, 256, ZI_ALG_SM2},
};

// The key spec of an accepted key-pair identifier, whatever the size.
DWORD KeySpecOf(ALG_ID algId) {
  for (const SKeyPairRow& row : kKeyPairs) {
    if (row.algId == algId) return row.dwKeySpec;
  }
  return 0;
}

// The default size of a key pair of this identifier, as PP_ENUMALGS_EX
// reports it (RSA 1024, SM2 256); 0 when it names no key pair.
DWORD DefaultBitsOf(ALG_ID algId) {
  const ALG_ID algListed = algId == AT_KEYEXCHANGE ? CALG_RSA_KEYX : algId == AT_SIGNATURE ? CALG_RSA_SIGN : algId;
  for (const zimo::csp::SProviderAlgorithm& row : zimo::csp::ProviderAlgorithms()) {
    if (row.aiAlgid == algListed) return row.dwDefaultLen;
  }
  return 0;
}

// Whether a session key of this identifier may be asked for with this many
// bits: none (the default) or within the row PP_ENUMALGS_EX lists.
bool IsListedSessionKeyLength(ALG_ID algId, DWORD dwBits) {
  if (dwBits == 0) return true;
  for (const zimo::csp::SProviderAlgorithm& row : zimo::csp::ProviderAlgorithms()) {
    if (row.aiAlgid == algId) return dwBits >= row.dwMinLen && dwBits <= row.dwMaxLen;
  }
  return false;
}

}  // namespace

HRESULT CKeyContainer::CreateHash(ALG_ID algId, CHashHandle** ppHash) {
  static constexpr wchar_t kFn[] = L"CKeyContainer::CreateHash";
  CSPTraceHelper scope(kFn);
  // Hashes are computed on the host: a context without a container
  // (CRYPT_VERIFYCONTEXT) hashes too, for a verification with a public key;
  // only a context whose token is gone cannot.
  CDeviceHandle* pDevice = GetDeviceHandle();
  if (pDevice == nullptr && m_pDevice != nullptr) return Fail(kFn, L"Check device handle", MissingTokenResult(this));
  HashAlgorithmEntry row{};
  HRESULT hResult = CHashHandle::GetHashUsage(algId, &row);
  if (FAILED(hResult)) return Fail(kFn, L"GetHashUsage", hResult);
  // A container deleted since the context was opened lends the hash no key
  // of whatever was made under its name: the hash is the host's, as in a
  // context without a container, and no signature is made of it. Looked at
  // without holding the token: a container made again after this look is
  // refused when the hash is signed, under the hold the signature takes.
  // Without the count the look is a pair the context knows, read from the
  // token under its hold (one command, only in that mode): what this
  // process read of the name before may be of a container made since.
  bool bGone = false;
  if (m_szName[0] != '\0' && pDevice != nullptr) {
    if (pDevice->CountsChanges()) {
      bGone = IsContainerGone(pDevice);
    } else {
      const CContainerOperation operation(this);
      const HRESULT hCheck = operation.Check(kFn, NTE_BAD_KEYSET);
      if (FAILED(hCheck) && hCheck != NTE_BAD_KEYSET) return hCheck;
      bGone = FAILED(hCheck);
    }
  }
  const LPCSTR pszContainer = m_szName[0] != '\0' && !bGone ? m_szName : nullptr;
  if (pDevice != nullptr && !pDevice->IsHashAlgMatchesContainer(pszContainer, algId)) {
    return Fail(kFn, L"IsHashAlgMatchesContainer", NTE_BAD_ALGID);
  }
  CHashObject* pDeviceHash = nullptr;
  const BYTE byHashAlg = static_cast<BYTE>(row.dwDeviceAlgId);
  hResult = pDevice != nullptr && pszContainer != nullptr ? pDevice->HashInit(pszContainer, byHashAlg, &pDeviceHash)
                                                          : CDeviceHandle::HashInitOnHost(byHashAlg, &pDeviceHash);
  if (FAILED(hResult)) return Fail(kFn, L"HashInit (software)", hResult);
  CHashHandle* pHash = new (std::nothrow) CHashHandle(this, pDeviceHash, algId);
  if (pHash == nullptr) {
    CDeviceHandle::ReleaseHash(pDeviceHash);
    return Fail(kFn, L"Create hash object", NTE_NO_MEMORY);
  }
  *ppHash = pHash;
  return S_OK;
}

HRESULT CKeyContainer::GenerateKey(ALG_ID algId, DWORD dwFlags, CKeyHandle** ppKey) {
  static constexpr wchar_t kFn[] = L"CKeyContainer::GenerateKey";
  CSPTraceHelper scope(kFn);
  BOOL bSymmetric = FALSE;
  if (!CKeyHandle::IsSupportedAlgorithm(algId, &bSymmetric)) return Fail(kFn, L"Check algorithm", NTE_NOT_SUPPORTED);
  HRESULT hResult = S_OK;
  if (bSymmetric) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Generate symmetric key");
    // A session key has the one length PP_ENUMALGS_EX lists for its cipher:
    // any other asked for is refused rather than quietly replaced.
    if (!IsListedSessionKeyLength(algId, HIWORD(dwFlags))) return Fail(kFn, L"Check key length", NTE_BAD_FLAGS);
    hResult = GenerateSymmetricKey(algId, ppKey);
    if (FAILED(hResult)) return Fail(kFn, L"GenerateSymmetricKey", hResult);
    Pass(kFn, L"GenerateSymmetricKey");
    return S_OK;
  }
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Generate asymmetric key pair");
  hResult = GenerateKeyPair(algId, dwFlags, ppKey);
  if (FAILED(hResult)) return Fail(kFn, L"GenerateKeyPair", hResult);
  Pass(kFn, L"GenerateKeyPair");
  return S_OK;
}

HRESULT CKeyContainer::GenerateKeyPair(ALG_ID algId, DWORD dwFlags, CKeyHandle** ppKey) {
  static constexpr wchar_t kFn[] = L"CKeyContainer::GenerateKeyPair";
  CSPTraceHelper scope(kFn);
  if ((dwFlags & kRefusedGenFlags) != 0) return Fail(kFn, L"Check flags", NTE_BAD_FLAGS);
  CDeviceHandle* pDevice = GetDeviceHandle();
  if (pDevice == nullptr) return Fail(kFn, L"Check device handle", E_INVALIDARG);
  const DWORD dwKeySpec = KeySpecOf(algId);
  // No size asks for the default one, the size PP_ENUMALGS_EX reports.
  DWORD dwBits = HIWORD(dwFlags);
  if (dwBits == 0) dwBits = DefaultBitsOf(algId);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Modules bits: %d", static_cast<int>(dwBits));
  BYTE byDeviceAlg = 0;
  for (const SKeyPairRow& row : kKeyPairs) {
    if (row.algId == algId && row.dwBits == dwBits) byDeviceAlg = row.byDeviceAlg;
  }
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Key spec: 0x%08x. Key algorithm: 0x%08x", dwKeySpec,
                 static_cast<unsigned>(byDeviceAlg));
  if (byDeviceAlg == 0) return Fail(kFn, L"Check key set type and key algorithm", NTE_BAD_TYPE);
  if (dwKeySpec == AT_SIGNATURE && GlobalConfiguration.features.dwAllowSignatureKeyPair == 0) {
    return Fail(kFn, L"Check key container type", NTE_NOT_SUPPORTED);
  }
  CAsymKeyObject* pKeyObject = nullptr;
  const CContainerOperation operation(this, dwKeySpec);
  HRESULT hResult = operation.Check(kFn, NTE_BAD_KEYSET);
  if (FAILED(hResult)) return hResult;
  hResult = pDevice->GenerateKeyPair(m_szName, static_cast<BYTE>(dwKeySpec), byDeviceAlg, &pKeyObject, IsSilent());
  if (FAILED(hResult)) return Fail(kFn, L"GenerateKeyPair", hResult);
  // Read under the hold that made the pair: the new pair's identity.
  const SKeyPairIdentity pair = ReadKeyPairIdentity(pDevice, m_szName, dwKeySpec);
  NoteKeyPairMade(dwKeySpec, pair);
  const ALG_ID algKey = CKeyHandle::MakeAlgID(dwKeySpec, byDeviceAlg);
  if (algKey == 0) {
    pDevice->ReleaseKey(pKeyObject);
    return Fail(kFn, L"MakeAlgID", NTE_BAD_ALGID);
  }
  CKeyHandle* pKey = new (std::nothrow) CKeyHandle(this, pKeyObject, dwKeySpec, algKey, dwBits);
  if (pKey == nullptr) {
    pDevice->ReleaseKey(pKeyObject);
    return Fail(kFn, L"Create key object", NTE_NO_MEMORY);
  }
  pKey->SetPair(pair);
  *ppKey = pKey;
  return S_OK;
}

HRESULT CKeyContainer::GetUserKey(DWORD dwKeySpec, CKeyHandle** ppKey) {
  static constexpr wchar_t kFn[] = L"CKeyContainer::GetUserKey";
  CSPTraceHelper scope(kFn);
  // A context without a container (CRYPT_VERIFYCONTEXT, or a token opened
  // without one) holds no key.
  if (m_pDevice == nullptr || m_szName[0] == '\0') return Fail(kFn, L"Check container", NTE_NO_KEY);
  CDeviceHandle* pDevice = GetDeviceHandle();
  if (pDevice == nullptr) return Fail(kFn, L"Check device handle", E_INVALIDARG);
  BYTE byDeviceAlg = 0;
  CAsymKeyObject* pKeyObject = nullptr;
  const CContainerOperation operation(this, dwKeySpec);
  HRESULT hResult = operation.Check(kFn, NTE_BAD_KEYSET);
  if (FAILED(hResult)) return hResult;
  hResult = pDevice->GetUserKey(m_szName, static_cast<BYTE>(dwKeySpec), &byDeviceAlg, &pKeyObject);
  if (FAILED(hResult)) return Fail(kFn, L"GetUserKey", hResult);
  const ALG_ID algId = CKeyHandle::MakeAlgID(dwKeySpec, byDeviceAlg);
  const DWORD dwBits = CKeyHandle::GetModulesBits(byDeviceAlg);
  if (algId == 0 || dwBits == 0) {
    pDevice->ReleaseKey(pKeyObject);
    // A slot the token reports without an algorithm holds no key.
    if (byDeviceAlg == 0) return Fail(kFn, L"GetUserKey", NTE_NO_KEY);
    return Fail(kFn, algId == 0 ? L"MakeAlgID" : L"GetModulesBits", NTE_BAD_ALGID);
  }
  CKeyHandle* pKey = new (std::nothrow) CKeyHandle(this, pKeyObject, dwKeySpec, algId, dwBits);
  if (pKey == nullptr) {
    pDevice->ReleaseKey(pKeyObject);
    return Fail(kFn, L"Create key object", NTE_NO_MEMORY);
  }
  pKey->SetPair(operation.PairNow());
  *ppKey = pKey;
  return S_OK;
}
