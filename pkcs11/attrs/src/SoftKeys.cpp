/*
 * Runs software digests and symmetric ciphers as init, update and final steps over a facade
 * context owned by the handle. A cipher handle needs InitKeyHandle first, because it sets the
 * lengths that SetData and SetIV check against, and then a key before an operation can start. A
 * final step detaches the context before it calls the facade, so the handle refuses further data
 * until the next init. Key and IV stay in the handle and serve later operations.
 */
#include <zimo/CSPTrace.h>
#include <zimo/pkcs11/SoftKeys.h>

#include "SoftAlgorithms.h"

#include <algorithm>
#include <new>

using namespace zimo::p11;

namespace {

constexpr HRESULT kUnsupportedAlgorithm = static_cast<HRESULT>(0x80070032u);
constexpr HRESULT kBadLength = P11Hr(CKR_ARGUMENTS_BAD);

}  // namespace

// ---------------------------------------------------------------- HashHandle

HashHandle::~HashHandle() { ReleaseContext(); }

// Clearing the pointer makes a second call harmless, which matters because both Init and the
// destructor come through here.
void HashHandle::ReleaseContext() {
  if (m_pCtx != nullptr) {
    SoftCrypto::Hash_Free(m_pCtx);
    m_pCtx = nullptr;
  }
}

// Starts a digest, dropping one that is still running. The algorithm is looked up first, so an
// unknown ID leaves the current digest untouched.
HRESULT HashHandle::Init(DWORD dwAlgId) {
  static const wchar_t* const kFn = L"HashHandle::Init";
  const ZiDigestAlg* pAlg = FindHashAlgorithm(dwAlgId);
  if (pAlg == nullptr) {
    return zimo::Fail(kFn, L"Check algorithm", NTE_BAD_ALGID);
  }
  ReleaseContext();
  try {
    m_digest.assign(pAlg->nDigestLen, 0);
  } catch (const std::bad_alloc&) {
    return zimo::Fail(kFn, L"Allocate digest", E_OUTOFMEMORY);
  }
  m_dwAlgId = dwAlgId;
  m_dwHashLen = pAlg->nDigestLen;
  m_bFinal = 0;
  const HRESULT hr = P11Fold(SoftCrypto::Hash_Init(&m_pCtx, pAlg->byAlgID));
  // The handle is put in the final state, so Update and Final refuse to run without a context.
  if (hr != S_OK) {
    m_pCtx = nullptr;
    m_bFinal = 1;
    return zimo::Fail(kFn, L"Hash_Init", hr);
  }
  zimo::Pass(kFn, L"Hash_Init");
  return S_OK;
}

// A null pointer is refused even with length 0, unlike in SymKeyHandle::Update.
HRESULT HashHandle::Update(const BYTE* pbyData, DWORD dwLen) {
  static const wchar_t* const kFn = L"HashHandle::Update";
  if (pbyData == nullptr) {
    return zimo::Fail(kFn, L"(dwDataLen < 0) || (!pData)", E_INVALIDARG);
  }
  if (m_bFinal || m_pCtx == nullptr) {
    return zimo::Fail(kFn, L"Hash state is final", P11_NTE_BAD_HASH_STATE);
  }
  const HRESULT hr = P11Fold(SoftCrypto::Hash_Update(m_pCtx, pbyData, dwLen));
  if (hr != S_OK) {
    return zimo::Fail(kFn, L"Hash_Update", hr);
  }
  return S_OK;
}

HRESULT HashHandle::Final() {
  static const wchar_t* const kFn = L"HashHandle::Final";
  if (m_bFinal || m_pCtx == nullptr) {
    return zimo::Fail(kFn, L"Hash state is final", P11_NTE_BAD_HASH_STATE);
  }
  // The facade writes to a buffer with room for the longest digest, and m_digest is filled only
  // once the length agrees, for example 32 for SHA-256. After a failure it still holds the zeros
  // Init put there.
  BYTE rgbScratch[ZI_MAX_DIGEST_LEN] = {};
  unsigned nLen = sizeof(rgbScratch);
  // The facade releases its context whatever the outcome.
  HASH_CTX* const pCtx = m_pCtx;
  m_pCtx = nullptr;
  m_bFinal = 1;
  const HRESULT hr = P11Fold(SoftCrypto::Hash_Final(pCtx, rgbScratch, &nLen));
  if (hr != S_OK) {
    return zimo::Fail(kFn, L"Hash_Final", hr);
  }
  if (nLen != m_dwHashLen) {
    return zimo::Fail(kFn, L"Check hash data length", P11_NTE_BAD_HASH);
  }
  std::copy_n(rgbScratch, nLen, m_digest.begin());
  zimo::Pass(kFn, L"Hash_Final");
  return S_OK;
}

// ---------------------------------------------------------------- SymKeyHandle

SymKeyHandle::~SymKeyHandle() { AbandonOperation(); }

// Drops only the running operation; the key, the IV and the sizes stay for the next one.
void SymKeyHandle::AbandonOperation() {
  if (m_pCtx != nullptr) {
    SoftCrypto::SymKeyFree(m_pCtx);
    m_pCtx = nullptr;
  }
}

// Sets the sizes from the shared cipher row: an 8-byte key with an 8-byte block gives 64 key bits,
// 64 block bits and 64 IV bits, while a block length of 1 gives 0 IV bits. An unsupported ID
// returns before anything in the handle changes.
HRESULT SymKeyHandle::InitKeyHandle(DWORD dwAlgId, DWORD /*dwFlags*/) {
  const SCipherMapping* pMap = FindCipherMapping(dwAlgId);
  if (pMap == nullptr) {
    return zimo::Fail(L"SymKeyHandle::InitKeyHandle", L"Unsupported algorithm", kUnsupportedAlgorithm);
  }
  // Needs no null test, as FindCipherMapping returns a row only if this lookup succeeds.
  const ZiCipherAlg* pAlg = ZiFindCipherAlg(pMap->byZiAlg);
  AbandonOperation();
  m_dwAlgId = dwAlgId;
  m_dwModulusBits = pAlg->nKeyLen * 8;
  m_dwBlockBits = pAlg->nBlockLen * 8;
  m_dwMode = pMap->dwDefaultMode;
  // A stream cipher takes no IV.
  m_dwIVBits = pAlg->nBlockLen > 1 ? pAlg->nBlockLen * 8 : 0;
  m_dwPadding = 1;
  return S_OK;
}

// A null or empty key clears the stored one and reports success; the next StartOperation then
// fails with NTE_BAD_KEY. Otherwise the length must match exactly, so 64 key bits take 8 bytes and
// nothing else.
HRESULT SymKeyHandle::SetData(const BYTE* pbyKey, DWORD dwLen) {
  static const wchar_t* const kFn = L"SymKeyHandle::SetData";
  if (pbyKey == nullptr || dwLen == 0) {
    m_key.Release();
    return S_OK;
  }
  if (dwLen != m_dwModulusBits / 8) {
    return zimo::Fail(kFn, L"dwKeyDataSize != m_dwModulusBits / 8", kBadLength);
  }
  // The copy is complete before it replaces m_key, so a failed allocation keeps the old key.
  CSecureBuffer key;
  if (!key.Allocate(dwLen)) {
    return zimo::Fail(kFn, L"!m_stSymKey.pbData", E_OUTOFMEMORY);
  }
  std::copy_n(pbyKey, dwLen, key.data());
  m_key = std::move(key);
  return S_OK;
}

// Follows SetData: null or empty clears, and any other length must match. With 0 IV bits, as for a
// stream cipher, every non-empty IV is refused.
HRESULT SymKeyHandle::SetIV(const BYTE* pbyIV, DWORD dwLen) {
  static const wchar_t* const kFn = L"SymKeyHandle::SetIV";
  if (pbyIV == nullptr || dwLen == 0) {
    m_iv.Release();
    return S_OK;
  }
  if (dwLen != m_dwIVBits / 8) {
    return zimo::Fail(kFn, L"dwKeyIVSize != m_dwIVBits / 8", kBadLength);
  }
  CSecureBuffer iv;
  if (!iv.Allocate(dwLen)) {
    return zimo::Fail(kFn, L"!m_pbyIV", E_OUTOFMEMORY);
  }
  std::copy_n(pbyIV, dwLen, iv.data());
  m_iv = std::move(iv);
  return S_OK;
}

HRESULT SymKeyHandle::StartOperation(bool bEncrypt) {
  const wchar_t* const kFn = bEncrypt ? L"SymKeyHandle::SymmetricEncryptInit" : L"SymKeyHandle::SymmetricDecryptInit";
  // These public-key IDs have no cipher mapping either; testing them first gives them
  // NTE_BAD_ALGID instead of the NTE_NOT_SUPPORTED that other unmapped IDs get.
  switch (m_dwAlgId) {
    case P11_CALG_RSA_SIGN:
    case P11_CALG_SM2_SIGN:
    case P11_CALG_RSA_KEYX:
    case P11_CALG_SM2_KEYX:
      return zimo::Fail(kFn, L"Only for symEncrypt", NTE_BAD_ALGID);
    default:
      break;
  }
  const SCipherMapping* pMap = FindCipherMapping(m_dwAlgId);
  if (pMap == nullptr) {
    return zimo::Fail(kFn, L"Only support DES 3DES 3DES_112", NTE_NOT_SUPPORTED);
  }
  if (m_key.empty()) {
    return zimo::Fail(kFn, L"m_stSymKey.pbData == NULL || m_stSymKey.cbData <= 0", NTE_BAD_KEY);
  }
  // A fresh key schedule and IV for every operation: whatever an earlier,
  // unfinished one left behind must not chain into this one.
  AbandonOperation();
  SYMKEY_CTX* pCtx = nullptr;
  // Mode 2 becomes ECB and any other value CBC, including the 0 a stream cipher has by default.
  const BYTE byMode = FacadeMode(m_dwMode);
  const HRESULT hr = P11Fold(bEncrypt ? SoftCrypto::SymEncryptInit(&pCtx, pMap->byZiAlg, byMode, m_key.data(),
                                                                   m_iv.empty() ? nullptr : m_iv.data())
                                      : SoftCrypto::SymDecryptInit(&pCtx, pMap->byZiAlg, byMode, m_key.data(),
                                                                   m_iv.empty() ? nullptr : m_iv.data()));
  if (hr != S_OK) {
    return zimo::Fail(kFn, bEncrypt ? L"SymEncryptInit" : L"SymDecryptInit", hr);
  }
  // Stored only on success; after a failed init m_pCtx stays null and Update refuses.
  m_pCtx = pCtx;
  zimo::Pass(kFn, bEncrypt ? L"SymEncryptInit" : L"SymDecryptInit");
  return S_OK;
}

HRESULT SymKeyHandle::SymmetricEncryptInit() { return StartOperation(true); }
HRESULT SymKeyHandle::SymmetricDecryptInit() { return StartOperation(false); }

// Serves both directions, since the init call has already fixed the direction in the context;
// pszFn only names the caller in traces. The output length is written but not read, so the caller
// must provide enough room, which can be the input plus one block.
HRESULT SymKeyHandle::Update(const wchar_t* pszFn, const BYTE* pbyIn, DWORD dwInLen, BYTE* pbyOut, DWORD* pdwOutLen) {
  if (m_pCtx == nullptr) {
    return zimo::Fail(pszFn, L"NULL == m_pEvpCtx", NTE_BAD_KEY);
  }
  if ((pbyIn == nullptr && dwInLen != 0) || pbyOut == nullptr || pdwOutLen == nullptr) {
    return zimo::Fail(pszFn, L"Check arguments", E_INVALIDARG);
  }
  unsigned nOut = 0;
  const HRESULT hr = P11Fold(SoftCrypto::SymKeyUpdate(m_pCtx, pbyIn, dwInLen, pbyOut, &nOut));
  if (hr != S_OK) {
    return zimo::Fail(pszFn, L"SymKeyUpdate", hr);
  }
  *pdwOutLen = nOut;
  return S_OK;
}

HRESULT SymKeyHandle::SymetricEncryptUpdate(const BYTE* pbyIn, DWORD dwInLen, BYTE* pbyOut, DWORD* pdwOutLen) {
  return Update(L"SymKeyHandle::SymetricEncryptUpdate", pbyIn, dwInLen, pbyOut, pdwOutLen);
}
HRESULT SymKeyHandle::SymmetricDecryptUpdate(const BYTE* pbyIn, DWORD dwInLen, BYTE* pbyOut, DWORD* pdwOutLen) {
  return Update(L"SymKeyHandle::SymmetricDecryptUpdate", pbyIn, dwInLen, pbyOut, pdwOutLen);
}

HRESULT SymKeyHandle::Finish(const wchar_t* pszFn, BYTE* pbyOut, DWORD* pdwOutLen) {
  if (m_pCtx == nullptr) {
    return zimo::Fail(pszFn, L"NULL == m_pEvpCtx", NTE_BAD_KEY);
  }
  // Tested before the context is detached, so a call with a bad pointer leaves the operation open
  // and can be repeated.
  if (pbyOut == nullptr || pdwOutLen == nullptr) {
    return zimo::Fail(pszFn, L"Check arguments", E_INVALIDARG);
  }
  // The facade releases the context on every path; a failed final (a wrong
  // padding) ends the operation too, and the next Init starts afresh.
  SYMKEY_CTX* const pCtx = m_pCtx;
  m_pCtx = nullptr;
  unsigned nOut = 0;
  const HRESULT hr = P11Fold(SoftCrypto::SymKeyFinal(pCtx, pbyOut, &nOut));
  if (hr != S_OK) {
    return zimo::Fail(pszFn, L"SymKeyFinal", hr);
  }
  *pdwOutLen = nOut;
  return S_OK;
}

HRESULT SymKeyHandle::SymmetricEncryptFinal(BYTE* pbyOut, DWORD* pdwOutLen) {
  return Finish(L"SymKeyHandle::SymmetricEncryptFinal", pbyOut, pdwOutLen);
}
HRESULT SymKeyHandle::SymmetricDecryptFinal(BYTE* pbyOut, DWORD* pdwOutLen) {
  return Finish(L"SymKeyHandle::SymmetricDecryptFinal", pbyOut, pdwOutLen);
}
