// Key containers: session keys and key pairs brought in by CryptImportKey,
// and session keys made by CryptGenKey.
//
// A SIMPLEBLOB's session key is unwrapped on the token by an exchange key
// (an RSA one with PKCS #1 v1.5, or OAEP under CRYPT_OAEP) and then lives
// in host memory inside its key handle; the unwrapped key must be exactly
// its cipher's length. A PRIVATEKEYBLOB's key pair goes to the token as the
// container's exchange key: a plain RSA-1024 key as the device library's key
// record, a plain RSA-2048 key as the key-pair block the token reads, an
// enveloped RSA-2048 key or an SM2 key in the envelope the caller wrapped it
// in, which only the token opens. The byte formats are checked in
// <zimo/csp/formats/KeyBlobFormats.h>; nothing here reads a byte that the
// blob's length does not cover, and the envelope address of the vendor forms
// is followed only after the blob was found to hold the whole field.
//
// Key bytes, unwrapped keys and key records stay in wiped buffers and never
// reach the trace; their lengths do.
#include <zimo/csp/KeyContainer.h>

#include <zimo/CSPDeviceHandle.h>
#include <zimo/CSPTrace.h>
#include <zimo/ZiDefs.h>
#include <zimo/ZiSecureBuffer.h>
#include <zimo/csp/KeyHandle.h>
#include <zimo/csp/formats/KeyBlobFormats.h>

#include <cstring>
#include <memory>
#include <new>

#include "ProviderInternal.h"

using zimo::Fail;
using zimo::Pass;
namespace fmt = zimo::csp;

namespace {

// The token's answer to an SM2 envelope whose C2 and C3 it reads the other
// way round.
constexpr HRESULT kSm2PartOrderRefused = static_cast<HRESULT>(0x8000F001u);

// The algorithm family of a key-exchange identifier, for matching a
// SIMPLEBLOB's wrapping algorithm with the key that unwraps it.
bool IsSm2Pair(ALG_ID algId) { return algId == CSP_CALG_SM2_KEYX || algId == CSP_CALG_SM2_SIGN; }
bool IsRsaPair(ALG_ID algId) { return algId == CALG_RSA_KEYX || algId == CALG_RSA_SIGN; }

}  // namespace

// ---------------------------------------------------------------- CryptImportKey

HRESULT CKeyContainer::ImportKey(const BYTE* pbData, DWORD dwDataLen, CKeyHandle* pPubKey, DWORD dwFlags,
                                 CKeyHandle** ppKey) {
  static constexpr wchar_t kFn[] = L"CKeyContainer::ImportKey";
  CSPTraceHelper scope(kFn);
  if (pbData == nullptr || ppKey == nullptr) return Fail(kFn, L"Check parameter", E_INVALIDARG);
  // A context whose token went away holds nothing any more. One that never
  // had a token (CRYPT_VERIFYCONTEXT) has no exchange key to unwrap a
  // session key with (NTE_NO_KEY, as for a container without one) and
  // nowhere to put a key pair.
  const bool bTokenAtHand = GetDeviceHandle() != nullptr;
  if (!bTokenAtHand && IsOnToken()) return Fail(kFn, L"Check device handle", E_INVALIDARG);
  fmt::SBlobHeader header{};
  if (!fmt::ReadBlobHeader(fmt::ConstByteSpan(pbData, dwDataLen), &header)) {
    return Fail(kFn, L"Check key data size", NTE_BAD_DATA);
  }
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Key version: 0x%08x. Type: 0x%08x. Algorithm: 0x%08x. Reserved: 0x%08x",
                 static_cast<unsigned>(header.byVersion), static_cast<unsigned>(header.byType),
                 static_cast<unsigned>(header.aiKeyAlg), static_cast<unsigned>(header.wReserved));

  if (header.byType == fmt::kBlobTypeSimple) {
    ALG_ID algId = 0;
    CSecureBuffer keyData;
    HRESULT hResult = ImportSessionKey(pbData, dwDataLen, pPubKey, (dwFlags & CRYPT_OAEP) != 0, &algId, &keyData);
    if (FAILED(hResult)) return Fail(kFn, L"ImportSessionKey", hResult);
    Pass(kFn, L"ImportSessionKey");
    // Only a session-key algorithm makes a session key.
    BOOL bSymmetric = FALSE;
    if (!CKeyHandle::IsSupportedAlgorithm(algId, &bSymmetric) || !bSymmetric) {
      return Fail(kFn, L"Check algorithm", NTE_NOT_SUPPORTED);
    }
    CKeyHandle* pKey = new (std::nothrow) CKeyHandle(this, algId, std::move(keyData));
    if (pKey == nullptr) return Fail(kFn, L"Check key object", NTE_NO_MEMORY);
    *ppKey = pKey;
    return S_OK;
  }

  if (header.byType == fmt::kBlobTypePrivateKey) {
    if (!bTokenAtHand) return Fail(kFn, L"Check device handle", E_INVALIDARG);
    ALG_ID algId = 0;
    DWORD dwKeyBits = 0;
    CAsymKeyObject* pKeyObject = nullptr;
    const CContainerOperation operation(this, AT_KEYEXCHANGE);
    HRESULT hResult = operation.Check(kFn, NTE_BAD_KEYSET);
    if (FAILED(hResult)) return hResult;
    hResult = ImportPrivateKey(pbData, dwDataLen, &algId, &dwKeyBits, &pKeyObject);
    if (FAILED(hResult)) return Fail(kFn, L"ImportPrivateKey", hResult);
    Pass(kFn, L"ImportPrivateKey");
    // Read under the hold that made the pair: the new pair's identity.
    const SKeyPairIdentity pair = ReadKeyPairIdentity(GetDeviceHandle(), m_szName, AT_KEYEXCHANGE);
    NoteKeyPairMade(AT_KEYEXCHANGE, pair);
    BOOL bSymmetric = TRUE;
    if (!CKeyHandle::IsSupportedAlgorithm(algId, &bSymmetric) || bSymmetric) {
      if (CDeviceHandle* pDevice = GetDeviceHandle()) pDevice->ReleaseKey(pKeyObject);
      return Fail(kFn, L"Check algorithm", NTE_NOT_SUPPORTED);
    }
    // An imported key pair is always the container's exchange key.
    CKeyHandle* pKey = new (std::nothrow) CKeyHandle(this, pKeyObject, AT_KEYEXCHANGE, algId, dwKeyBits);
    if (pKey == nullptr) {
      if (CDeviceHandle* pDevice = GetDeviceHandle()) pDevice->ReleaseKey(pKeyObject);
      return Fail(kFn, L"Check key object", NTE_NO_MEMORY);
    }
    pKey->SetPair(pair);
    *ppKey = pKey;
    return S_OK;
  }
  return Fail(kFn, L"Not supported parameter", NTE_NOT_SUPPORTED);
}

HRESULT CKeyContainer::ImportSessionKey(const BYTE* pbData, DWORD dwDataLen, CKeyHandle* pPubKey, bool bOaep,
                                        ALG_ID* pAlgId, CSecureBuffer* pKeyData) {
  static constexpr wchar_t kFn[] = L"CKeyContainer::ImportSessionKey";
  CSPTraceHelper scope(kFn);
  if (pbData == nullptr || pAlgId == nullptr || pKeyData == nullptr) {
    return Fail(kFn, L"Check parameter", E_INVALIDARG);
  }
  fmt::SSimpleBlob blob{};
  if (const wchar_t* pszStep = fmt::ParseSimpleBlob(fmt::ConstByteSpan(pbData, dwDataLen), &blob)) {
    return Fail(kFn, pszStep, NTE_BAD_DATA);
  }
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Symmetric key algorithm: 0x%x", static_cast<unsigned>(blob.aiKeyAlg));
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Key data size: %d", static_cast<int>(blob.wrappedKey.size()));
  // OAEP is an RSA padding: an SM2 cipher text has none to choose.
  if (bOaep && blob.aiWrapAlg != fmt::kAlgRsaKeyExchange) return Fail(kFn, L"Check flags", NTE_BAD_FLAGS);

  // The unwrapping key: the one given, else the container's exchange key.
  std::unique_ptr<CKeyHandle> exchangeKey;
  CKeyHandle* pUnwrapKey = pPubKey;
  if (pUnwrapKey == nullptr) {
    CKeyHandle* pKey = nullptr;
    const HRESULT hResult = GetUserKey(AT_KEYEXCHANGE, &pKey);
    if (FAILED(hResult)) return Fail(kFn, L"GetUserKey", hResult);
    Pass(kFn, L"GetUserKey");
    exchangeKey.reset(pKey);
    pUnwrapKey = pKey;
  }
  // A session key unwraps nothing, and a key of the other family than the
  // blob names would only send the token a cipher text it cannot read.
  const ALG_ID algUnwrap = pUnwrapKey->GetAlgId();
  if (pUnwrapKey->IsSessionKey() || pUnwrapKey->GetKeyObject() == nullptr) {
    return Fail(kFn, L"Check PubKey", NTE_BAD_KEY);
  }
  if ((blob.aiWrapAlg == fmt::kAlgSm2KeyExchange && !IsSm2Pair(algUnwrap)) ||
      (blob.aiWrapAlg == fmt::kAlgRsaKeyExchange && !IsRsaPair(algUnwrap))) {
    return Fail(kFn, L"Check key algorithm", NTE_BAD_DATA);
  }

  CSecureBuffer wrapped(blob.wrappedKey.size());
  if (wrapped.empty()) return Fail(kFn, L"Allocate buffer", E_OUTOFMEMORY);
  std::memcpy(wrapped.data(), blob.wrappedKey.data(), wrapped.size());
  DWORD dwKeyLen = static_cast<DWORD>(wrapped.size());
  HRESULT hResult = pUnwrapKey->Decrypt(wrapped.data(), &dwKeyLen, TRUE, bOaep ? CRYPT_OAEP : 0);
  if (FAILED(hResult)) return Fail(kFn, L"Decrypt", hResult);
  Pass(kFn, L"Decrypt");

  // A key longer than its cipher takes is refused as a shorter one is: the
  // bytes past the cipher's length would be dropped without a word.
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Session key size: %d", static_cast<int>(dwKeyLen));
  if (const wchar_t* pszStep = fmt::CheckSessionKeyLength(blob.aiKeyAlg, dwKeyLen)) {
    return Fail(kFn, pszStep, NTE_BAD_DATA);
  }
  CSecureBuffer keyData(dwKeyLen);
  if (keyData.empty()) return Fail(kFn, L"Allocate buffer", E_OUTOFMEMORY);
  std::memcpy(keyData.data(), wrapped.data(), dwKeyLen);
  *pAlgId = blob.aiKeyAlg;
  *pKeyData = std::move(keyData);
  return S_OK;
}

HRESULT CKeyContainer::ImportPrivateKey(const BYTE* pbData, DWORD dwDataLen, ALG_ID* pAlgId, DWORD* pdwKeyBits,
                                        CAsymKeyObject** ppKeyObject) {
  static constexpr wchar_t kFn[] = L"CKeyContainer::ImportPrivateKey";
  CSPTraceHelper scope(kFn);
  if (pbData == nullptr || pAlgId == nullptr || pdwKeyBits == nullptr || ppKeyObject == nullptr) {
    return Fail(kFn, L"Check parameter", E_INVALIDARG);
  }
  const fmt::ConstByteSpan blobBytes(pbData, dwDataLen);
  fmt::SBlobHeader header{};
  if (const wchar_t* pszStep = fmt::ParsePrivateKeyBlobHeader(blobBytes, &header)) {
    return Fail(kFn, pszStep, NTE_BAD_DATA);
  }
  CDeviceHandle* pDevice = GetDeviceHandle();
  if (pDevice == nullptr) return Fail(kFn, L"Check device handle", MissingTokenResult(this));

  fmt::SPrivateKeyBlob blob{};
  if (const wchar_t* pszStep = fmt::ParsePrivateKeyBlob(blobBytes, &blob)) return Fail(kFn, pszStep, NTE_BAD_DATA);

  // An envelope is wrapped for the container's exchange key, which the
  // token opens it with: it needs one of the same algorithm. A plain key
  // needs none: it is what a PFX import brings into a new container, and
  // becomes the container's exchange key; one already there must be of the
  // same algorithm.
  const bool bPlain = blob.eForm == fmt::EPrivateKeyForm::kRsaPlain;
  ALG_ID algExchange = 0;
  BYTE byExchangeAlg = 0;
  {
    CKeyHandle* pKey = nullptr;
    const HRESULT hResult = GetUserKey(AT_KEYEXCHANGE, &pKey);
    if (hResult == NTE_NO_KEY && bPlain) {
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"No exchange key yet: the plain key becomes it");
      algExchange = header.aiKeyAlg;
      byExchangeAlg = blob.dwBitLen == 2048 ? ZI_ALG_RSA2048 : ZI_ALG_RSA1024;
    } else {
      if (FAILED(hResult)) return Fail(kFn, L"GetUserKey", hResult);
      Pass(kFn, L"GetUserKey");
      std::unique_ptr<CKeyHandle> exchangeKey(pKey);
      algExchange = exchangeKey->GetAlgId();
      byExchangeAlg = exchangeKey->GetZimoAlgID();
    }
  }
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Zimo algorithm ID: 0x%08x", static_cast<unsigned>(byExchangeAlg));
  if (byExchangeAlg == 0) return Fail(kFn, L"GetZimoAlgID", NTE_BAD_ALGID);
  if (header.aiKeyAlg != algExchange) return Fail(kFn, L"Check algorithm of session key", NTE_BAD_DATA);

  CAsymKeyObject* pKeyObject = nullptr;
  HRESULT hResult = S_OK;
  if (blob.eForm == fmt::EPrivateKeyForm::kSm2Envelope) {
    if (byExchangeAlg != ZI_ALG_SM2) return Fail(kFn, L"Check encrypt flag", NTE_BAD_DATA);
    CSecureBuffer keyData;
    hResult = MakeSM2PrivateKey(blob.pbyEnvelope, blob.dwEnvelopeLen, &keyData);
    if (FAILED(hResult)) return Fail(kFn, L"MakeSM2PrivateKey", hResult);
    Pass(kFn, L"MakeSM2PrivateKey");
    const DWORD dwKeyLen = static_cast<DWORD>(keyData.size());
    hResult = pDevice->ImportKeyPair(m_szName, AT_KEYEXCHANGE, ZI_ALG_SM2, keyData.data(), dwKeyLen, nullptr, 0,
                                     &pKeyObject, IsSilent());
    if (hResult == kSm2PartOrderRefused) {
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Exchange C2 and C3, then retry");
      fmt::MoveSm2BytesAfterC1ToEnd(std::span<BYTE>(keyData.data() + 1, dwKeyLen - 1));
      pKeyObject = nullptr;
      hResult = pDevice->ImportKeyPair(m_szName, AT_KEYEXCHANGE, ZI_ALG_SM2, keyData.data(), dwKeyLen, nullptr, 0,
                                       &pKeyObject, IsSilent());
      if (FAILED(hResult)) return Fail(kFn, L"ImportKeyPair (Retry)", hResult);
      Pass(kFn, L"ImportKeyPair (Retry)");
    } else if (FAILED(hResult)) {
      return Fail(kFn, L"ImportKeyPair", hResult);
    } else {
      Pass(kFn, L"ImportKeyPair");
    }
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"ImportKeyPair SUCCESS");
    *pAlgId = CSP_CALG_SM2_KEYX;
    *pdwKeyBits = 256;
    *ppKeyObject = pKeyObject;
    return S_OK;
  }

  // RSA: the size of the blob's key decides the device algorithm, not the
  // size of the key it replaces.
  const BYTE byDeviceAlg = blob.dwBitLen == 2048 ? ZI_ALG_RSA2048 : ZI_ALG_RSA1024;
  if (blob.eForm == fmt::EPrivateKeyForm::kRsaPlain) {
    CSecureBuffer record;
    hResult = MakeRSAPrivateKey(blob.body.data(), static_cast<DWORD>(blob.body.size()), blob.dwBitLen,
                                blob.dwPublicExponent, &record);
    if (FAILED(hResult)) return Fail(kFn, L"MakeRSAPrivateKey", hResult);
    Pass(kFn, L"MakeRSAPrivateKey");
    hResult = pDevice->ImportKeyPair(m_szName, AT_KEYEXCHANGE, byDeviceAlg, record.data(),
                                     static_cast<DWORD>(record.size()), nullptr, 0, &pKeyObject, IsSilent());
  } else {
    CSecureBuffer privateKey;
    CSecureBuffer wrappedKey;
    hResult = MakeRSAPrivateKeyEncrypted(blob.pbyEnvelope, blob.dwEnvelopeLen, &privateKey, &wrappedKey);
    if (FAILED(hResult)) return Fail(kFn, L"MakeRSAPrivateKeyEncrypted", hResult);
    Pass(kFn, L"MakeRSAPrivateKeyEncrypted");
    hResult = pDevice->ImportKeyPair(m_szName, AT_KEYEXCHANGE, byDeviceAlg, privateKey.data(),
                                     static_cast<DWORD>(privateKey.size()), wrappedKey.data(),
                                     static_cast<DWORD>(wrappedKey.size()), &pKeyObject, IsSilent());
  }
  if (FAILED(hResult)) return Fail(kFn, L"ImportKeyPair", hResult);
  Pass(kFn, L"ImportKeyPair");
  *pAlgId = CALG_RSA_KEYX;
  *pdwKeyBits = blob.dwBitLen;
  *ppKeyObject = pKeyObject;
  return S_OK;
}

// ---------------------------------------------------------------- the key material the token takes

HRESULT CKeyContainer::MakeSM2PrivateKey(const BYTE* pbEnvelope, DWORD dwLen, CSecureBuffer* pOut) {
  static constexpr wchar_t kFn[] = L"CKeyContainer::MakeSM2PrivateKey";
  CSPTraceHelper scope(kFn);
  if (pbEnvelope == nullptr || dwLen == 0 || dwLen > fmt::kSm2EnvelopeMax || pOut == nullptr) {
    return Fail(kFn, L"Check parameter", E_INVALIDARG);
  }
  CSecureBuffer keyData(static_cast<std::size_t>(dwLen) + 1);
  if (keyData.empty()) return Fail(kFn, L"Allocate buffer", E_OUTOFMEMORY);
  keyData.data()[0] = 0x04;
  std::memcpy(keyData.data() + 1, pbEnvelope, dwLen);
  *pOut = std::move(keyData);
  return S_OK;
}

HRESULT CKeyContainer::MakeRSAPrivateKey(const BYTE* pbBody, DWORD dwBodyLen, DWORD dwBitLen, DWORD dwPublicExponent,
                                         CSecureBuffer* pKeyPair) {
  static constexpr wchar_t kFn[] = L"CKeyContainer::MakeRSAPrivateKey";
  CSPTraceHelper scope(kFn);
  if (pbBody == nullptr || pKeyPair == nullptr) return Fail(kFn, L"Check parameter", E_INVALIDARG);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Private key size: %d", static_cast<int>(dwBodyLen));
  if (dwBitLen != fmt::kRsaPlainBits && dwBitLen != fmt::kRsaEnvelopeBits) {
    return Fail(kFn, L"Check key length", NTE_BAD_LEN);
  }
  if (dwBodyLen < fmt::RsaPlainBodySize(dwBitLen)) return Fail(kFn, L"Check key data size", NTE_BAD_DATA);
  const fmt::ConstByteSpan body(pbBody, dwBodyLen);
  // The device library reads an RSA-1024 pair out of the record's fields but
  // sends an RSA-2048 pair's bytes to the token as they are.
  const bool b2048 = dwBitLen == fmt::kRsaEnvelopeBits;
  const DWORD dwSize = b2048 ? fmt::kRsa2048KeyPairSize : fmt::kRsaKeyRecordSize;
  CSecureBuffer keyPair(dwSize);
  if (keyPair.empty()) return Fail(kFn, L"Allocate buffer", E_OUTOFMEMORY);
  const bool bMade =
      b2048 ? fmt::MakeRsa2048KeyPair(body, dwPublicExponent,
                                      std::span<BYTE, fmt::kRsa2048KeyPairSize>(keyPair.data(), dwSize))
            : fmt::MakeRsaKeyRecord(body, dwBitLen, dwPublicExponent,
                                    std::span<BYTE, fmt::kRsaKeyRecordSize>(keyPair.data(), dwSize));
  if (!bMade) return Fail(kFn, L"Check key data size", NTE_BAD_DATA);
  *pKeyPair = std::move(keyPair);
  return S_OK;
}

HRESULT CKeyContainer::MakeRSAPrivateKeyEncrypted(const BYTE* pbEnvelope, DWORD dwLen, CSecureBuffer* pPrivateKey,
                                                  CSecureBuffer* pWrappedKey) {
  static constexpr wchar_t kFn[] = L"CKeyContainer::MakeRSAPrivateKeyEncrypted";
  CSPTraceHelper scope(kFn);
  if (pbEnvelope == nullptr || pPrivateKey == nullptr || pWrappedKey == nullptr) {
    return Fail(kFn, L"Check parameter", E_INVALIDARG);
  }
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Private key size: %d", static_cast<int>(dwLen));
  fmt::SRsaEnvelope envelope{};
  if (const wchar_t* pszStep = fmt::ParseRsaEnvelope(fmt::ConstByteSpan(pbEnvelope, dwLen), &envelope)) {
    return Fail(kFn, pszStep, NTE_BAD_DATA);
  }
  CSecureBuffer privateKey(envelope.encryptedKey.size());
  CSecureBuffer wrappedKey(envelope.wrappedKey.size());
  if (privateKey.empty() || wrappedKey.empty()) return Fail(kFn, L"Allocate buffer", E_OUTOFMEMORY);
  std::memcpy(privateKey.data(), envelope.encryptedKey.data(), privateKey.size());
  std::memcpy(wrappedKey.data(), envelope.wrappedKey.data(), wrappedKey.size());
  *pPrivateKey = std::move(privateKey);
  *pWrappedKey = std::move(wrappedKey);
  return S_OK;
}

// ---------------------------------------------------------------- CryptGenKey of a session key

HRESULT CKeyContainer::GenerateSymmetricKey(ALG_ID algId, CKeyHandle** ppKey) {
  static constexpr wchar_t kFn[] = L"CKeyContainer::GenerateSymmetricKey";
  CSPTraceHelper scope(kFn);
  if (ppKey == nullptr) return Fail(kFn, L"Check parameter", E_INVALIDARG);
  const DWORD dwLen = fmt::SessionKeyBytes(algId);
  if (dwLen == 0) return Fail(kFn, L"Check algorithm", NTE_NOT_SUPPORTED);
  // Random key bytes, held like an imported session key: from the token
  // when the context has one, else from the platform.
  CSecureBuffer keyData(dwLen);
  if (keyData.empty()) return Fail(kFn, L"Allocate buffer", E_OUTOFMEMORY);
  const HRESULT hResult = GenerateRandom(keyData.data(), dwLen);
  if (FAILED(hResult)) return Fail(kFn, L"GenerateRandom", hResult);
  Pass(kFn, L"GenerateRandom");
  CKeyHandle* pKey = new (std::nothrow) CKeyHandle(this, algId, std::move(keyData));
  if (pKey == nullptr) return Fail(kFn, L"Create key object", NTE_NO_MEMORY);
  *ppKey = pKey;
  return S_OK;
}
