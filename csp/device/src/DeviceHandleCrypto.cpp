// The device object's containers, keys, certificates and cryptographic
// operations: each wraps one device-library call, traces it and maps its
// result. Operations the token may refuse for want of a verified PIN go
// through the library's forms with a callback, which has the PIN verified
// and repeats the operation once.
//
// Key objects, hash objects and symmetric handles belong to the device
// library: they are passed through, never looked into. Private keys,
// wrapped keys, symmetric data, plain text and random bytes are never
// traced; their lengths are.
#include <zimo/SoftCrypto.h>
#include <zimo/SymKeyHandle.h>
#include <zimo/CTokenActHold.h>
#include <zimo/ZiMiddleware.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "DeviceHandleInternal.h"

using zimo::cspdevice::Fail;
using zimo::cspdevice::MidwareStep;
using zimo::cspdevice::Pass;

namespace {

// The token's generator answers in blocks of this size.
constexpr DWORD kRandomBlock = 16;

// An SM2 cipher text: C1 (04 || x || y), C3 (the SM3 check value), then C2.
constexpr DWORD kSm2C1Len = 65;
constexpr DWORD kSm2C3Len = 32;
constexpr DWORD kSm2CipherOverhead = kSm2C1Len + kSm2C3Len;

// The token's answers to an SM2 cipher text whose parts it reads in the
// other order.
constexpr HRESULT kSm2OrderRefused1 = static_cast<HRESULT>(0x8000F001u);
constexpr HRESULT kSm2OrderRefused2 = static_cast<HRESULT>(0x8000F003u);

// Default-PIN policy of the callback context: signing and decryption apply it.
constexpr DWORD kApplyDefaultPinPolicy = 1;
constexpr DWORD kNoDefaultPinPolicy = 0;

CSPCallbackContext MakeCallbackContext(CDeviceHandle* pDevice, BOOL bSilent, DWORD dwDefaultPinPolicy) {
  CSPCallbackContext context;
  std::memset(&context, 0, sizeof(context));
  context.pDevice = pDevice;
  context.dwDefaultPinPolicy = dwDefaultPinPolicy;
  context.dwSilent = bSilent ? 1 : 0;
  return context;
}

// The serial number for trace lines and notices ("" before it is read).
LPCSTR SerialOrEmpty(LPCSTR pszSerial) { return pszSerial != nullptr ? pszSerial : ""; }

// C1 || C3 || C2 into C1 || C2 || C3, in place. The cipher text is no
// secret; C3 is kept aside while C2 moves over it.
void MoveCheckValueToEnd(BYTE* pbyCipher, DWORD dwLen) {
  BYTE rgbC3[kSm2C3Len];
  const DWORD dwC2Len = dwLen - kSm2CipherOverhead;
  std::memcpy(rgbC3, pbyCipher + kSm2C1Len, kSm2C3Len);
  std::memmove(pbyCipher + kSm2C1Len, pbyCipher + kSm2CipherOverhead, dwC2Len);
  std::memcpy(pbyCipher + kSm2C1Len + dwC2Len, rgbC3, kSm2C3Len);
}

// The reverse: C1 || C2 || C3 back into C1 || C3 || C2.
void MoveCheckValueToFront(BYTE* pbyCipher, DWORD dwLen) {
  BYTE rgbC3[kSm2C3Len];
  const DWORD dwC2Len = dwLen - kSm2CipherOverhead;
  std::memcpy(rgbC3, pbyCipher + kSm2C1Len + dwC2Len, kSm2C3Len);
  std::memmove(pbyCipher + kSm2CipherOverhead, pbyCipher + kSm2C1Len, dwC2Len);
  std::memcpy(pbyCipher + kSm2C1Len, rgbC3, kSm2C3Len);
}

}  // namespace

// ---------------------------------------------------------------- containers

// The cached container learns the algorithm of a key made in it, so that the
// hashes it accepts and the length of its signatures are known before the
// next re-read of the token.
void CDeviceHandle::RecordKeyAlgorithm(LPCSTR pszContainer, BYTE byKeySpec, BYTE byAlgId) {
  DeviceContainerInfo* pInfo = GetDeviceContainer(pszContainer);
  if (pInfo != nullptr && (byKeySpec == CSP_KEYSPEC_EXCHANGE || byKeySpec == CSP_KEYSPEC_SIGNATURE)) {
    pInfo->keys[byKeySpec - 1].dwAlgId = byAlgId;
  }
}


void CDeviceHandle::ForgetKeyPoints(LPCSTR pszContainer) {
  for (DeviceContainerInfo* pInfo = m_pContainers; pInfo != nullptr; pInfo = pInfo->pNext) {
    if (pszContainer != nullptr && !zimo::cspdevice::EqualsNoCase(pInfo->szName, pszContainer)) continue;
    for (DeviceKeyEntry& entry : pInfo->keys) entry.bSm2PointKept = FALSE;
  }
}

bool CDeviceHandle::ContainerZValue(LPCSTR pszContainer, BYTE (&rgbZ)[32]) {
  const DeviceContainerInfo* pInfo = GetDeviceContainer(pszContainer);
  if (pInfo == nullptr) return false;
  // The key the device library takes for it: the signature key when the
  // container has one.
  const BYTE byKeySpec =
      pInfo->keys[CSP_KEYSPEC_SIGNATURE - 1].dwAlgId != 0 ? CSP_KEYSPEC_SIGNATURE : CSP_KEYSPEC_EXCHANGE;
  return KeyZValue(pszContainer, byKeySpec, rgbZ);
}

bool CDeviceHandle::KeyZValue(LPCSTR pszContainer, BYTE byKeySpec, BYTE (&rgbZ)[32]) {
  static const wchar_t kFn[] = L"CDeviceHandle::KeyZValue";
  if (byKeySpec != CSP_KEYSPEC_SIGNATURE && byKeySpec != CSP_KEYSPEC_EXCHANGE) return false;
  DeviceContainerInfo* pInfo = GetDeviceContainer(pszContainer);
  if (pInfo == nullptr) return false;
  DeviceKeyEntry& entry = pInfo->keys[byKeySpec - 1];
  if (entry.dwAlgId != ZI_ALG_SM2) return false;
  // Read before the point: a pair made again in place while it is read
  // shows as another stamp at the next signature.
  const std::uint64_t llNow = KeyPairStamp(pszContainer, byKeySpec);
  // Without a count, no stamp tells a pair another program made in place
  // from the one whose point is kept: the point is read again for every Z
  // value, so that a signature (made under the hold that reads it) covers
  // the Z of the key that signs.
  std::uint64_t llCount = 0;
  const bool bCounted = ReadChangeCount(&llCount);
  if (!bCounted || !entry.bSm2PointKept || entry.llPointStamp != llNow) {
    ZI_SM2_PUBLIC_KEY key{};
    unsigned nLen = sizeof(key);
    BYTE byAlgId = 0;
    const HRESULT hr = MidwareStep(kFn, L"Midware.ExportPublicKey",
                                   ::ExportPublicKey(m_pDevCtx, pszContainer, byKeySpec, &byAlgId,
                                                     reinterpret_cast<BYTE*>(&key), &nLen));
    if (FAILED(hr) || byAlgId != ZI_ALG_SM2 || nLen < sizeof(key.X) + sizeof(key.Y)) return false;
    std::memcpy(entry.rgbSm2Point, key.X, sizeof(key.X));
    std::memcpy(entry.rgbSm2Point + sizeof(key.X), key.Y, sizeof(key.Y));
    entry.bSm2PointKept = TRUE;
    entry.llPointStamp = llNow;
  }
  return SUCCEEDED(MidwareStep(kFn, L"SM2_GetZVal", SM2_GetZVal(entry.rgbSm2Point, rgbZ)));
}

HRESULT CDeviceHandle::CreateContainer(LPCSTR pszContainer, BOOL bSilent) {
  static const wchar_t kFn[] = L"CDeviceHandle::CreateContainer";
  CSPTraceHelper scope(kFn);
  if (pszContainer == nullptr) return Fail(kFn, L"Check parameter", E_INVALIDARG);
  // Every read of the token's list loses the containers past the ones it
  // shows, and with them the way to open or delete them by name: where the
  // list is full, nothing is made (nor a PIN asked for). The list is read
  // and the container made under one hold of the token's mutex, so that
  // the count is what the token holds when it makes the container: no
  // other program (one that does not share the device lock) deletes or
  // makes one in between.
  const CTokenActHold hold(m_pDevCtx, UsableChanges(), CTokenActHold::EHold::ForCommands, &CDeviceHandle::ReachToken,
                           m_dwInstanceId);
  const HRESULT hrHold = CSPHoldResult(kFn, hold);
  if (FAILED(hrHold)) return Fail(kFn, L"Hold the token", hrHold);
  std::unique_ptr<char[]> pszNames;
  unsigned nSize = 0;
  const HRESULT hrListed = ReadContainerNames(kFn, &pszNames, &nSize);
  if (FAILED(hrListed)) return hrListed;
  DWORD dwListed = 0;
  for (const char* psz = pszNames.get(); psz != nullptr && psz < pszNames.get() + nSize && *psz != '\0';
       psz += std::strlen(psz) + 1) {
    ++dwListed;
  }
  if (dwListed >= ZI_CONTAINER_ENUM_RECORDS) {
    return Fail(kFn, L"Check the token's list has room", NTE_TOKEN_KEYSET_STORAGE_FULL);
  }
  // A new container has no keys yet: it enters the cache with its first key
  // pair or at the next re-read.
  CSPCallbackContext context = MakeCallbackContext(this, bSilent, kNoDefaultPinPolicy);
  return MidwareStep(kFn, L"Midware.CreateContainer",
                     ::CreateContainerEx(m_pDevCtx, pszContainer, CDeviceHandle::CSPOperationCallback, &context));
}

HRESULT CDeviceHandle::DeleteContainer(LPCSTR pszContainer, BOOL bSilent) {
  static const wchar_t kFn[] = L"CDeviceHandle::DeleteContainer";
  CSPTraceHelper scope(kFn);
  if (pszContainer == nullptr) return Fail(kFn, L"Check parameter", E_INVALIDARG);
  // The record stays until the reload below, its keys' points not.
  ForgetKeyPoints(pszContainer);
  CSPCallbackContext context = MakeCallbackContext(this, bSilent, kNoDefaultPinPolicy);
  const HRESULT hr =
      MidwareStep(kFn, L"Midware.DeleteContainer",
                  ::DeleteContainerEx(m_pDevCtx, pszContainer, CDeviceHandle::CSPOperationCallback, &context));
  if (FAILED(hr)) return hr;
  // A key made in this process keeps its record through a re-read until its
  // certificate comes; a deleted container's record must go at the next
  // re-read all the same, or the container would still open and enumerate.
  if (DeviceContainerInfo* pInfo = GetDeviceContainer(pszContainer)) pInfo->dwPendingKeySpecs = 0;
  // The cache is not touched further here: this process's own detector is
  // among the recipients and reloads the token, containers included.
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Device SN: %ws", CTraceUtf8(SerialOrEmpty(m_pszSerialNumber)).c_str());
  zimo::cspdevice::SendDeviceNotice(BMC_RELOAD_DEVICE, CSP_NOTICE_TO_ALL, SerialOrEmpty(m_pszSerialNumber));
  return S_OK;
}

BOOL CDeviceHandle::IsHashAlgMatchesContainer(LPCSTR pszContainer, ALG_ID algHash) const {
  static const wchar_t kFn[] = L"CDeviceHandle::IsHashAlgMatchesContainer";
  CSPTraceHelper scope(kFn);
  if (pszContainer == nullptr) return TRUE;
  const DeviceContainerInfo* pInfo = GetDeviceContainer(pszContainer);
  if (pInfo == nullptr) return TRUE;
  // The signature key decides when there is one.
  const DWORD dwSignatureAlg = pInfo->keys[CSP_KEYSPEC_SIGNATURE - 1].dwAlgId;
  const DWORD dwAlg = dwSignatureAlg != 0 ? dwSignatureAlg : pInfo->keys[CSP_KEYSPEC_EXCHANGE - 1].dwAlgId;
  if ((dwAlg == ZI_ALG_RSA1024 || dwAlg == ZI_ALG_RSA2048) && algHash == CSP_CALG_SM3) return FALSE;
  if (dwAlg == ZI_ALG_SM2 && algHash != CSP_CALG_SM3) return FALSE;
  return TRUE;
}

// ---------------------------------------------------------------- keys

HRESULT CDeviceHandle::GenerateKeyPair(LPCSTR pszContainer, BYTE byKeySpec, BYTE byAlgId, CAsymKeyObject** ppKey,
                                       BOOL bSilent) {
  static const wchar_t kFn[] = L"CDeviceHandle::GenerateKeyPair";
  CSPTraceHelper scope(kFn);
  if (pszContainer == nullptr || ppKey == nullptr) return Fail(kFn, L"Check parameter", E_INVALIDARG);
  // Forgotten before the token is asked: a generation that fails halfway
  // may still have replaced the key.
  ForgetKeyPoints(pszContainer);
  CSPCallbackContext context = MakeCallbackContext(this, bSilent, kNoDefaultPinPolicy);
  const HRESULT hr = MidwareStep(kFn, L"Midware.GenerateKeyPair",
                                 ::GenerateKeyPairEx(m_pDevCtx, pszContainer, byKeySpec, byAlgId, ppKey,
                                                     CDeviceHandle::CSPOperationCallback, &context));
  if (FAILED(hr)) return hr;
  // The key spec stays pending until its certificate is imported; a cache
  // that cannot take the record is caught up by the next re-read.
  AddDeviceContainer(pszContainer, byKeySpec);
  RecordKeyAlgorithm(pszContainer, byKeySpec, byAlgId);
  return S_OK;
}

HRESULT CDeviceHandle::GetUserKey(LPCSTR pszContainer, BYTE byKeySpec, BYTE* pbyAlgId, CAsymKeyObject** ppKey) {
  static const wchar_t kFn[] = L"CDeviceHandle::GetUserKey";
  CSPTraceHelper scope(kFn);
  if (pszContainer == nullptr || pbyAlgId == nullptr || ppKey == nullptr) {
    return Fail(kFn, L"Check parameter", E_INVALIDARG);
  }
  // The library reports the slot's algorithm before it opens the key: a
  // slot without one holds no key, whatever the opening then answers.
  constexpr BYTE kNotRead = 0xFF;
  *pbyAlgId = kNotRead;
  const HRESULT hr = MidwareStep(kFn, L"Midware.GetUserKey",
                                 ::GetUserKey(m_pDevCtx, pszContainer, byKeySpec, pbyAlgId, ppKey), NTE_NO_KEY);
  if (FAILED(hr) && *pbyAlgId == 0) return Fail(kFn, L"Check key slot", NTE_NO_KEY);
  if (FAILED(hr)) return hr;
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"KeyAlg: 0x%08x", static_cast<unsigned>(*pbyAlgId));
  return S_OK;
}

HRESULT CDeviceHandle::ReleaseKey(CAsymKeyObject* pKey) {
  static const wchar_t kFn[] = L"CDeviceHandle::ReleaseKey";
  CSPTraceHelper scope(kFn);
  if (pKey == nullptr) return Fail(kFn, L"Check parameter", E_INVALIDARG);
  return MidwareStep(kFn, L"Midware.ReleaseKey", ::ReleaseKey(&pKey));
}

HRESULT CDeviceHandle::ExportPublicKey(LPCSTR pszContainer, BYTE byKeySpec, BYTE* pbyAlgId, BYTE** ppbyData,
                                       DWORD* pdwLen) {
  static const wchar_t kFn[] = L"CDeviceHandle::ExportPublicKey";
  CSPTraceHelper scope(kFn);
  if (pszContainer == nullptr || pbyAlgId == nullptr) return Fail(kFn, L"Check parameter", E_INVALIDARG);
  std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[CSP_PUBLIC_KEY_BUFFER]());
  if (!buffer) return Fail(kFn, L"Allocate buffer", E_OUTOFMEMORY);
  unsigned nLen = CSP_PUBLIC_KEY_BUFFER;
  const HRESULT hr = MidwareStep(kFn, L"Midware.ExportPublicKey",
                                 ::ExportPublicKey(m_pDevCtx, pszContainer, byKeySpec, pbyAlgId, buffer.get(), &nLen));
  if (FAILED(hr)) return hr;
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Zimo algorithm ID: 0x%08x", static_cast<unsigned>(*pbyAlgId));
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Zimo public key data:");
  TraceHexDump(buffer.get(), nLen);
  if (pdwLen != nullptr) *pdwLen = nLen;
  if (ppbyData != nullptr) *ppbyData = buffer.release();
  return S_OK;
}

HRESULT CDeviceHandle::ImportKeyPair(LPCSTR pszContainer, BYTE byKeySpec, BYTE byAlgId, const BYTE* pbyKey,
                                     DWORD dwKeyLen, const BYTE* pbyWrappedKey, DWORD dwWrappedLen,
                                     CAsymKeyObject** ppKey, BOOL bSilent) {
  static const wchar_t kFn[] = L"CDeviceHandle::ImportKeyPair";
  CSPTraceHelper scope(kFn);
  if (pszContainer == nullptr || pbyKey == nullptr || ppKey == nullptr ||
      (pbyWrappedKey == nullptr && dwWrappedLen != 0)) {
    return Fail(kFn, L"Check parameter", E_INVALIDARG);
  }
  // The key blob holds the private key and the wrapped key unwraps it: only
  // their sizes go to the trace.
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Key spec: %d", static_cast<int>(byKeySpec));
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Private key data size: %d", static_cast<int>(dwKeyLen));
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"SymKey data size: %d", static_cast<int>(dwWrappedLen));
  // The token takes an imported pair as the container's exchange key only.
  ForgetKeyPoints(pszContainer);
  CSPCallbackContext context = MakeCallbackContext(this, bSilent, kNoDefaultPinPolicy);
  const HRESULT hr = MidwareStep(
      kFn, L"Midware.ImportKeyPair",
      ::ImportKeyPairEx(m_pDevCtx, pszContainer, CSP_KEYSPEC_EXCHANGE, byAlgId, pbyKey, dwKeyLen, pbyWrappedKey,
                        dwWrappedLen, ppKey, CDeviceHandle::CSPOperationCallback, &context));
  if (SUCCEEDED(hr)) RecordKeyAlgorithm(pszContainer, CSP_KEYSPEC_EXCHANGE, byAlgId);
  return hr;
}

// ---------------------------------------------------------------- certificates

HRESULT CDeviceHandle::ImportCertificate(LPCSTR pszContainer, BYTE byKeySpec, const BYTE* pbyCert, DWORD dwCertLen,
                                         BOOL bSilent) {
  static const wchar_t kFn[] = L"CDeviceHandle::ImportCertificate";
  CSPTraceHelper scope(kFn);
  if (pszContainer == nullptr || pbyCert == nullptr || dwCertLen == 0) {
    return Fail(kFn, L"Check parameter", E_INVALIDARG);
  }
  CSPCallbackContext context = MakeCallbackContext(this, bSilent, kNoDefaultPinPolicy);
  HRESULT hr = MidwareStep(kFn, L"Midware.ImportCert",
                           ::ImportCertEx(m_pDevCtx, pszContainer, byKeySpec, pbyCert, dwCertLen,
                                          CDeviceHandle::CSPOperationCallback, &context));
  if (FAILED(hr)) return hr;

  // From here on the certificate is on the token: the caches only follow.
  // A container this process has not cached (made by another program) has
  // no pending key spec to clear; the re-read below brings it in.
  hr = UpdateDeviceContainer(pszContainer, byKeySpec);
  if (SUCCEEDED(hr)) {
    Pass(kFn, L"UpdateDeviceContainer");
  } else {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Container (%ws) not cached yet (0x%08x): re-read",
                   CTraceUtf8(pszContainer).c_str(), static_cast<unsigned>(hr));
  }
  hr = ReadDeviceContainers();
  if (FAILED(hr)) return Fail(kFn, L"ReadDeviceContainers", hr);
  Pass(kFn, L"ReadDeviceContainers");
  zimo::cspdevice::SendDeviceNotice(BMC_RELOAD_DEVICE, CSP_NOTICE_TO_ALL, SerialOrEmpty(m_pszSerialNumber));
  return S_OK;
}

HRESULT CDeviceHandle::ExportCertificate(LPCSTR pszContainer, BYTE byKeySpec, BYTE** ppbyData, DWORD* pdwLen) {
  static const wchar_t kFn[] = L"CDeviceHandle::ExportCertificate";
  CSPTraceHelper scope(kFn);
  if (pszContainer == nullptr) return Fail(kFn, L"Check parameter", E_INVALIDARG);
  std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[CSP_CERTIFICATE_BUFFER]());
  if (!buffer) return Fail(kFn, L"Allocate buffer", E_OUTOFMEMORY);
  unsigned nLen = CSP_CERTIFICATE_BUFFER;
  const HRESULT hr =
      MidwareStep(kFn, L"Midware.ExportCert", ::ExportCert(m_pDevCtx, pszContainer, byKeySpec, buffer.get(), &nLen));
  if (FAILED(hr)) return hr;
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Certificate size: %d", static_cast<int>(nLen));
  if (pdwLen != nullptr) *pdwLen = nLen;
  if (ppbyData != nullptr) *ppbyData = buffer.release();
  return S_OK;
}

// ---------------------------------------------------------------- random

HRESULT CDeviceHandle::GenerateRandom(BYTE* pbyBuffer, DWORD dwCount) {
  static const wchar_t kFn[] = L"CDeviceHandle::GenerateRandom";
  CSPTraceHelper scope(kFn);
  if (pbyBuffer == nullptr && dwCount != 0) return Fail(kFn, L"Check parameter", E_INVALIDARG);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Random data size: %d", static_cast<int>(dwCount));
  CWipedArray<kRandomBlock> block;
  for (DWORD dwDone = 0; dwDone < dwCount;) {
    const HRESULT hr = MidwareStep(kFn, L"Midware.GenerateRandom",
                                   ::GenerateRandom(m_pDevCtx, ZI_RANDOM_TOKEN, kRandomBlock, block.data()));
    if (FAILED(hr)) return hr;
    const DWORD dwTake = std::min<DWORD>(kRandomBlock, dwCount - dwDone);
    std::memcpy(pbyBuffer + dwDone, block.data(), dwTake);
    dwDone += dwTake;
  }
  return S_OK;
}

// ---------------------------------------------------------------- hashes

namespace {

// A hash computed on the host (flag 2); an SM3 hash with a container starts
// from the Z value of the container's key, read from the token.
HRESULT InitHostHash(const wchar_t* pszFunction, IDeviceOperator* pDevCtx, LPCSTR pszContainer, BYTE byHashAlgId,
                     CHashObject** ppHash) {
  if (ppHash == nullptr) return Fail(pszFunction, L"Check parameter", E_INVALIDARG);
  constexpr BYTE kHashOnHost = 2;
  CHashObject* pHash = nullptr;
  const HRESULT hr = MidwareStep(pszFunction, L"Midware.HashInit",
                                 ::HashInit(pDevCtx, kHashOnHost, pszContainer, byHashAlgId, &pHash));
  if (FAILED(hr)) {
    if (pHash != nullptr) ::ReleaseHash(&pHash);
    return hr;
  }
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction, L"pvHashContext: %p. bHardwareImplement: %d",
                 static_cast<void*>(pHash), 0);
  *ppHash = pHash;
  return S_OK;
}

// An SM3 hash on the host that starts from a key's Z value.
HRESULT InitHashFromZ(const wchar_t* pszFunction, const BYTE (&rgbZ)[32], CHashObject** ppHash) {
  CHashObject* pHash = nullptr;
  HRESULT hr = InitHostHash(pszFunction, nullptr, nullptr, ZI_ALG_SM3, &pHash);
  if (FAILED(hr)) return hr;
  hr = MidwareStep(pszFunction, L"Midware.HashUpdate", ::HashUpdate(pHash, rgbZ, sizeof(rgbZ)));
  if (FAILED(hr)) {
    ::ReleaseHash(&pHash);
    return hr;
  }
  *ppHash = pHash;
  return S_OK;
}

}  // namespace

HRESULT CDeviceHandle::HashInit(LPCSTR pszContainer, BYTE byHashAlgId, CHashObject** ppHash) {
  static const wchar_t kFn[] = L"CDeviceHandle::HashInit";
  CSPTraceHelper scope(kFn);
  // An SM3 hash of an SM2 container starts from the Z value of its key,
  // made from the public point kept with the container list; without one
  // the device library reads the key itself (and answers for a container
  // it cannot make a Z value of).
  BYTE rgbZ[32] = {};
  if (pszContainer == nullptr || byHashAlgId != ZI_ALG_SM3 || !ContainerZValue(pszContainer, rgbZ)) {
    return InitHostHash(kFn, m_pDevCtx, pszContainer, byHashAlgId, ppHash);
  }
  return InitHashFromZ(kFn, rgbZ, ppHash);
}

HRESULT CDeviceHandle::HashInitForKey(LPCSTR pszContainer, BYTE byKeySpec, CHashObject** ppHash) {
  static const wchar_t kFn[] = L"CDeviceHandle::HashInitForKey";
  CSPTraceHelper scope(kFn);
  if (pszContainer == nullptr || ppHash == nullptr) return Fail(kFn, L"Check parameter", E_INVALIDARG);
  BYTE rgbZ[32] = {};
  if (!KeyZValue(pszContainer, byKeySpec, rgbZ)) return Fail(kFn, L"KeyZValue", NTE_BAD_KEY);
  return InitHashFromZ(kFn, rgbZ, ppHash);
}

HRESULT CDeviceHandle::HashInitOnHost(BYTE byHashAlgId, CHashObject** ppHash) {
  static const wchar_t kFn[] = L"CDeviceHandle::HashInitOnHost";
  CSPTraceHelper scope(kFn);
  return InitHostHash(kFn, nullptr, nullptr, byHashAlgId, ppHash);
}

HRESULT CDeviceHandle::HashUpdate(CHashObject* pHash, const BYTE* pbyData, DWORD dwLen) {
  static const wchar_t kFn[] = L"CDeviceHandle::HashUpdate";
  CSPTraceHelper scope(kFn);
  if (pHash == nullptr || pbyData == nullptr) return Fail(kFn, L"Check parameter", E_INVALIDARG);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"pvHashContext: %p", static_cast<void*>(pHash));
  return MidwareStep(kFn, L"Midware.HashUpdate", ::HashUpdate(pHash, pbyData, dwLen));
}

HRESULT CDeviceHandle::HashFinal(CHashObject* pHash, BYTE* pbyDigest, DWORD* pdwLen) {
  static const wchar_t kFn[] = L"CDeviceHandle::HashFinal";
  CSPTraceHelper scope(kFn);
  if (pHash == nullptr || pdwLen == nullptr) return Fail(kFn, L"Check parameter", E_INVALIDARG);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"pvHashContext: %p", static_cast<void*>(pHash));
  unsigned nLen = *pdwLen;
  const HRESULT hr = MidwareStep(kFn, L"Midware.HashFinal", ::HashFinal(pHash, pbyDigest, &nLen));
  *pdwLen = nLen;
  return hr;
}

HRESULT CDeviceHandle::ReleaseHash(CHashObject* pHash) {
  static const wchar_t kFn[] = L"CDeviceHandle::ReleaseHash";
  CSPTraceHelper scope(kFn);
  if (pHash == nullptr) return Fail(kFn, L"Check parameter", E_INVALIDARG);
  return MidwareStep(kFn, L"Midware.ReleaseHash", ::ReleaseHash(&pHash));
}

HRESULT CDeviceHandle::SetHashValue(CHashObject* pHash, const BYTE* pbyDigest, DWORD dwLen) {
  static const wchar_t kFn[] = L"CDeviceHandle::SetHashValue";
  CSPTraceHelper scope(kFn);
  if (pHash == nullptr || pbyDigest == nullptr) return Fail(kFn, L"Check parameter", E_INVALIDARG);
  return MidwareStep(kFn, L"Midware.HashSet", ::HashSet(pHash, pbyDigest, dwLen));
}

// ---------------------------------------------------------------- symmetric keys

HRESULT CDeviceHandle::SymmetricKeyInit(BYTE byDirection, BYTE byAlgId, BYTE byMode, const BYTE* pbyKey,
                                        const BYTE* pbyIV, CSymKeyHandle** ppSymKey) {
  static const wchar_t kFn[] = L"CDeviceHandle::SymmetricKeyInit";
  CSPTraceHelper scope(kFn);
  if (pbyKey == nullptr || ppSymKey == nullptr) return Fail(kFn, L"Check parameter", E_INVALIDARG);
  // The library takes the algorithm before the direction.
  return MidwareStep(kFn, L"Midware.SymKeyInit",
                     ::SymKeyInit(m_pDevCtx, byAlgId, byDirection, byMode, pbyKey, pbyIV, ppSymKey));
}

HRESULT CDeviceHandle::SymmetricKeyInitOnHost(BYTE byDirection, BYTE byAlgId, BYTE byMode, const BYTE* pbyKey,
                                              const BYTE* pbyIV, CSymKeyHandle** ppSymKey) {
  static const wchar_t kFn[] = L"CDeviceHandle::SymmetricKeyInitOnHost";
  CSPTraceHelper scope(kFn);
  if (pbyKey == nullptr || ppSymKey == nullptr) return Fail(kFn, L"Check parameter", E_INVALIDARG);
  if (byAlgId == ZI_ALG_TOKEN_CIPHER) return Fail(kFn, L"Check algorithm", NTE_BAD_ALGID);
  // The same software handle the library's SymKeyInit makes for every
  // host cipher; it works without a device context.
  return MidwareStep(kFn, L"Midware.SymKeyInit",
                     CSymKeyHandle::Initialize(byAlgId, byDirection, byMode, pbyKey, pbyIV, ppSymKey));
}

HRESULT CDeviceHandle::SymmetricKeyUpdate(CSymKeyHandle* pSymKey, const BYTE* pbyIn, DWORD dwInLen, BYTE* pbyOut,
                                          DWORD* pdwOutLen) {
  static const wchar_t kFn[] = L"CDeviceHandle::SymmetricKeyUpdate";
  CSPTraceHelper scope(kFn);
  if (pSymKey == nullptr || pbyIn == nullptr || pbyOut == nullptr || pdwOutLen == nullptr) {
    return Fail(kFn, L"Check parameter", E_INVALIDARG);
  }
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Data to update size: %d", static_cast<int>(dwInLen));
  unsigned nOut = *pdwOutLen;
  const HRESULT hr = MidwareStep(kFn, L"Midware.SymKeyUpdate", ::SymKeyUpdate(pSymKey, pbyIn, dwInLen, pbyOut, &nOut));
  *pdwOutLen = nOut;
  if (FAILED(hr)) return hr;
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Updated data size: %d", static_cast<int>(nOut));
  return S_OK;
}

HRESULT CDeviceHandle::SymmetricKeyFinal(CSymKeyHandle* pSymKey, BYTE* pbyOut, DWORD* pdwOutLen) {
  static const wchar_t kFn[] = L"CDeviceHandle::SymmetricKeyFinal";
  CSPTraceHelper scope(kFn);
  if (pSymKey == nullptr) return Fail(kFn, L"Check parameter", E_INVALIDARG);
  if (pdwOutLen == nullptr) {
    // The final step is the handle's last whatever it gives: let the library
    // dispose of it so that the refusal leaks nothing.
    unsigned nNone = 0;
    ::SymKeyFinal(pSymKey, nullptr, &nNone);
    return Fail(kFn, L"Check parameter", E_INVALIDARG);
  }
  unsigned nOut = *pdwOutLen;
  HRESULT hrFinal = ::SymKeyFinal(pSymKey, pbyOut, &nOut);
  // The library's final step fails this way on a text it cannot end: a
  // decryption whose last block does not hold PKCS #5 padding. Its code
  // reads as ERROR_MORE_DATA, which would send a caller after a larger
  // buffer for data that no buffer fixes.
  if (hrFinal == ZI_ERR_FINAL) hrFinal = NTE_BAD_DATA;
  const HRESULT hr = MidwareStep(kFn, L"Midware.SymKeyFinal", hrFinal);
  *pdwOutLen = nOut;
  if (FAILED(hr)) return hr;
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Final data size: %d", static_cast<int>(nOut));
  return S_OK;
}

// ---------------------------------------------------------------- asymmetric keys

HRESULT CDeviceHandle::AsymmetricKeyEncrypt(CAsymKeyObject* pKey, const BYTE* pbyIn, DWORD dwInLen, BYTE* pbyOut,
                                            DWORD* pdwOutLen) {
  static const wchar_t kFn[] = L"CDeviceHandle::AsymmetricKeyEncrypt";
  CSPTraceHelper scope(kFn);
  if (pKey == nullptr || pbyIn == nullptr || pbyOut == nullptr || pdwOutLen == nullptr) {
    return Fail(kFn, L"Check parameter", E_INVALIDARG);
  }
  unsigned nOut = *pdwOutLen;
  const HRESULT hr = MidwareStep(kFn, L"Midware.PubkeyEnc", ::PubkeyEnc(pKey, pbyIn, dwInLen, pbyOut, &nOut));
  *pdwOutLen = nOut;
  if (FAILED(hr)) return hr;
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Encrypted data size: %d", static_cast<int>(nOut));
  return S_OK;
}

HRESULT CDeviceHandle::AsymmetricKeyDecrypt(CAsymKeyObject* pKey, BYTE* pbyCipher, DWORD dwCipherLen, BYTE* pbyOut,
                                            DWORD* pdwOutLen, BOOL bSilent) {
  static const wchar_t kFn[] = L"CDeviceHandle::AsymmetricKeyDecrypt";
  CSPTraceHelper scope(kFn);
  if (pKey == nullptr || pbyCipher == nullptr || pbyOut == nullptr || pdwOutLen == nullptr) {
    return Fail(kFn, L"Check parameter", E_INVALIDARG);
  }
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Cipher data size: %d", static_cast<int>(dwCipherLen));
  CSPCallbackContext context = MakeCallbackContext(this, bSilent, kApplyDefaultPinPolicy);
  // Each try offers the caller's whole room.
  const unsigned nCapacity = *pdwOutLen;
  unsigned nOut = nCapacity;
  HRESULT hrDevice =
      ::PrikeyDecEx(pKey, pbyCipher, dwCipherLen, pbyOut, &nOut, CDeviceHandle::CSPOperationCallback, &context);

  // Some tokens read an SM2 cipher text as C1 || C2 || C3 and refuse the
  // C1 || C3 || C2 order: rearrange it and try once more. A text too short
  // to hold C1 and C3 cannot be rearranged and ends with the first answer.
  if ((hrDevice == kSm2OrderRefused1 || hrDevice == kSm2OrderRefused2) && dwCipherLen >= kSm2CipherOverhead) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Convert C1|C3|C2 to C1|C2|C3, then retry");
    const HRESULT hrVerify = VerifyDeviceIdentity(1, TRUE, TRUE, FALSE, TRUE, bSilent);
    if (FAILED(hrVerify)) {
      ::ResetSecurity(m_pDevCtx);
      return Fail(kFn, L"VerifyDeviceIdentity", hrVerify);
    }
    Pass(kFn, L"VerifyDeviceIdentity");
    MoveCheckValueToEnd(pbyCipher, dwCipherLen);
    nOut = nCapacity;
    hrDevice =
        ::PrikeyDecEx(pKey, pbyCipher, dwCipherLen, pbyOut, &nOut, CDeviceHandle::CSPOperationCallback, &context);
    // The caller's buffer goes back to the order it came in when the other
    // order did not help either.
    if (FAILED(hrDevice)) MoveCheckValueToFront(pbyCipher, dwCipherLen);
  } else if (hrDevice == kSm2OrderRefused1 || hrDevice == kSm2OrderRefused2) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Cipher text too short to rearrange: %d", static_cast<int>(dwCipherLen));
  }

  *pdwOutLen = nOut;
  const HRESULT hr = MidwareStep(kFn, L"Midware.PrikeyDec", hrDevice);
  if (FAILED(hr)) {
    // A failed decryption leaves no verified PIN behind on the token.
    ::ResetSecurity(m_pDevCtx);
    return hr;
  }
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Decrypted data size: %d", static_cast<int>(nOut));
  return S_OK;
}

HRESULT CDeviceHandle::SignHash(CAsymKeyObject* pKey, CHashObject* pHash, BYTE* pbySignature, DWORD* pdwLen,
                                BOOL bSilent) {
  static const wchar_t kFn[] = L"CDeviceHandle::SignHash";
  CSPTraceHelper scope(kFn);
  if (pKey == nullptr || pHash == nullptr || pbySignature == nullptr || pdwLen == nullptr) {
    return Fail(kFn, L"Check parameter", E_INVALIDARG);
  }
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"pvKeyContext: %p, pvHashContext: %p, bSilent: %d",
                 static_cast<void*>(pKey), static_cast<void*>(pHash), bSilent ? 1 : 0);
  CSPCallbackContext context = MakeCallbackContext(this, bSilent, kApplyDefaultPinPolicy);
  unsigned nLen = *pdwLen;
  const HRESULT hr =
      MidwareStep(kFn, L"Midware.SignHash",
                  ::SignHashEx(pKey, pHash, pbySignature, &nLen, CDeviceHandle::CSPOperationCallback, &context));
  *pdwLen = nLen;
  return FinishSignature(kFn, hr, pbySignature, nLen);
}

// What every signature does once the token answered: a failed one leaves
// no verified PIN behind on the token, a made one is traced.
HRESULT CDeviceHandle::FinishSignature(const wchar_t* pszFunction, HRESULT hr, const BYTE* pbySignature,
                                       unsigned nLen) {
  if (FAILED(hr)) {
    ::ResetSecurity(m_pDevCtx);
    return hr;
  }
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction, L"Signature data:");
  TraceHexDump(pbySignature, nLen);
  return S_OK;
}

HRESULT CDeviceHandle::SignBlock(CAsymKeyObject* pKey, const BYTE* pbyBlock, DWORD dwBlockLen, BYTE* pbySignature,
                                 DWORD* pdwLen, BOOL bSilent) {
  static const wchar_t kFn[] = L"CDeviceHandle::SignBlock";
  CSPTraceHelper scope(kFn);
  if (pKey == nullptr || pbyBlock == nullptr || pbySignature == nullptr || pdwLen == nullptr) {
    return Fail(kFn, L"Check parameter", E_INVALIDARG);
  }
  // Only a signature block: anything else would be a decryption by whatever
  // key the caller holds.
  if (dwBlockLen < 2 || pbyBlock[0] != 0x00 || pbyBlock[1] != 0x01) return Fail(kFn, L"Check block", E_INVALIDARG);
  CSPCallbackContext context = MakeCallbackContext(this, bSilent, kApplyDefaultPinPolicy);
  unsigned nLen = *pdwLen;
  // The token's raw private-key operation takes a block opening 00 01 as a
  // signature (its button, its PIN road).
  const HRESULT hr = MidwareStep(
      kFn, L"Midware.PrikeyDec",
      ::PrikeyDecEx(pKey, pbyBlock, dwBlockLen, pbySignature, &nLen, CDeviceHandle::CSPOperationCallback, &context));
  *pdwLen = nLen;
  return FinishSignature(kFn, hr, pbySignature, nLen);
}

HRESULT CDeviceHandle::VerifySignature(CAsymKeyObject* pKey, CHashObject* pHash, const BYTE* pbySignature,
                                       DWORD dwLen) {
  static const wchar_t kFn[] = L"CDeviceHandle::VerifySignature";
  CSPTraceHelper scope(kFn);
  if (pKey == nullptr || pHash == nullptr || pbySignature == nullptr) {
    return Fail(kFn, L"Check parameter", E_INVALIDARG);
  }
  return MidwareStep(kFn, L"Midware.VerifySignature", ::VerifySignature(pKey, pHash, pbySignature, dwLen));
}
