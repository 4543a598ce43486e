// Hash handles: data, parameters, a supplied value, signing and verifying
// with a token key, duplication.
#include <zimo/csp/HashHandle.h>

#include <zimo/CSPConfiguration.h>
#include <zimo/CSPDeviceHandle.h>
#include <zimo/CSPNotice.h>
#include <zimo/CSPTrace.h>
#include <zimo/CSPUtil.h>
#include <zimo/ZiDefs.h>
#include <zimo/csp/KeyContainer.h>
#include <zimo/csp/KeyHandle.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "KeyHandleInternal.h"
#include "ProviderInternal.h"

VectorData<CHashHandle*> g_HashRegistry;

DWORD CSPDeviceTickCount();

using zimo::Fail;
using zimo::Pass;
using zimo::csp::ReadContainerName;

namespace {

// The device library answers a signature in at most this many bytes.
constexpr DWORD kSignatureBuffer = 1024;
// The longest digest of the configuration's hash table (SHA-512).
constexpr size_t kMaxDigest = 64;
// A default user PIN is announced at most this often.
constexpr DWORD kDefaultPinNoticeIntervalMs = 5000;

// A token key pair opened for one operation and released on every path.
class CTokenKey {
 public:
  explicit CTokenKey(CDeviceHandle* pDevice) : m_pDevice(pDevice) {}
  ~CTokenKey() {
    if (m_pKey != nullptr) m_pDevice->ReleaseKey(m_pKey);
  }
  CTokenKey(const CTokenKey&) = delete;
  CTokenKey& operator=(const CTokenKey&) = delete;

  HRESULT Open(const wchar_t* pszFunction, LPCSTR pszContainer, DWORD dwKeySpec) {
    BYTE byAlg = 0;
    const HRESULT hResult = m_pDevice->GetUserKey(pszContainer, static_cast<BYTE>(dwKeySpec), &byAlg, &m_pKey);
    if (FAILED(hResult)) return Fail(pszFunction, L"GetUserKey", hResult);
    m_byDeviceAlg = byAlg;
    m_algId = CKeyHandle::MakeAlgID(dwKeySpec, byAlg);
    // A slot the token reports without an algorithm holds no key.
    if (byAlg == 0) return Fail(pszFunction, L"GetUserKey", NTE_NO_KEY);
    if (m_algId == 0) return Fail(pszFunction, L"MakeAlgID", NTE_BAD_ALGID);
    return S_OK;
  }
  bool IsOpen() const { return m_pKey != nullptr; }
  BYTE DeviceAlg() const { return m_byDeviceAlg; }
  CAsymKeyObject* Get() const { return m_pKey; }
  ALG_ID AlgId() const { return m_algId; }

 private:
  CDeviceHandle* m_pDevice;
  CAsymKeyObject* m_pKey = nullptr;
  BYTE m_byDeviceAlg = 0;
  ALG_ID m_algId = 0;
};

// A device hash object released on every path.
struct SHashObjectFree {
  void operator()(CHashObject* p) const {
    if (p != nullptr) CDeviceHandle::ReleaseHash(p);
  }
};
using HashObjectPtr = std::unique_ptr<CHashObject, SHashObjectFree>;

// An SM2 signature covers SM3(Z || data) with the Z value of the key that
// signs (or verifies). A container's hash starts from one key's Z before
// anyone knows which key it will meet, so the data is hashed again from
// the Z of the key that does. Null (no error) when the token's list tells
// no Z of that key: the hash as it stands is then all there is.
HRESULT HashForKey(CDeviceHandle* pDevice, LPCSTR pszContainer, DWORD dwKeySpec, std::span<const BYTE> transcript,
                   HashObjectPtr* pHash) {
  static constexpr wchar_t kFn[] = L"HashForKey";
  CHashObject* pRaw = nullptr;
  HRESULT hResult = pDevice->HashInitForKey(pszContainer, static_cast<BYTE>(dwKeySpec), &pRaw);
  if (FAILED(hResult)) {
    pHash->reset();
    return S_OK;
  }
  HashObjectPtr owned(pRaw);
  if (!transcript.empty()) {
    hResult = CDeviceHandle::HashUpdate(owned.get(), transcript.data(), static_cast<DWORD>(transcript.size()));
    if (FAILED(hResult)) return Fail(kFn, L"HashUpdate", hResult);
  }
  *pHash = std::move(owned);
  return S_OK;
}

// The PKCS #1 v1.5 signature block (block type 1) of a bare digest for a
// modulus of dwModulus bytes: 00 01, FF bytes, 00, the digest.
std::vector<BYTE> BareDigestBlock(std::span<const BYTE> digest, DWORD dwModulus) {
  constexpr DWORD kPkcs1Overhead = 11;
  if (dwModulus < kPkcs1Overhead || digest.size() > dwModulus - kPkcs1Overhead) return {};
  std::vector<BYTE> block(dwModulus, 0xFF);
  block[0] = 0x00;
  block[1] = 0x01;
  block[dwModulus - digest.size() - 1] = 0x00;
  std::copy(digest.begin(), digest.end(), block.end() - static_cast<std::ptrdiff_t>(digest.size()));
  return block;
}

// The length of a signature by the container's key of this spec, from the
// token's cached container list (no token command); 0 when not known.
DWORD CachedSignatureLength(CDeviceHandle* pDevice, LPCSTR pszContainer, DWORD dwKeySpec) {
  if (dwKeySpec != AT_KEYEXCHANGE && dwKeySpec != AT_SIGNATURE) return 0;
  const DeviceContainerInfo* pInfo = pDevice->GetDeviceContainer(pszContainer);
  if (pInfo == nullptr) return 0;
  return zimo::csp::SignatureLength(static_cast<BYTE>(pInfo->keys[dwKeySpec - 1].dwAlgId));
}

}  // namespace

CHashHandle::CHashHandle(CKeyContainer* pOwner, CHashObject* pDeviceHash, ALG_ID algId)
    : m_pOwner(pOwner), m_pDeviceHash(pDeviceHash), m_algId(algId) {
  static constexpr wchar_t kFn[] = L"CHashHandle::CHashHandle";
  CSPTraceHelper scope(kFn);
  if (const HashAlgorithmEntry* pRow = FindHashAlgorithm(algId); pRow != nullptr) m_row = *pRow;
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Size: %d. ID: %d", static_cast<int>(m_row.dwDigestSize),
                 static_cast<int>(m_row.dwDeviceAlgId));
}

CHashHandle::~CHashHandle() {
  static constexpr wchar_t kFn[] = L"CHashHandle::~CHashHandle";
  CSPTraceHelper scope(kFn);
  // The hash object lives on the host, whether or not its token is still
  // there.
  if (m_pDeviceHash != nullptr) CDeviceHandle::ReleaseHash(m_pDeviceHash);
  m_pDeviceHash = nullptr;
}

HRESULT CHashHandle::GetHashUsage(ALG_ID algId, HashAlgorithmEntry* pRow) {
  static constexpr wchar_t kFn[] = L"CHashHandle::GetHashUsage";
  const HashAlgorithmEntry* pFound = FindHashAlgorithm(algId);
  if (pFound == nullptr) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Hash algorithm is NOT supported");
    return NTE_BAD_ALGID;
  }
  if (pRow != nullptr) *pRow = *pFound;
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Hash algorithm is supported");
  return S_OK;
}

bool CHashHandle::IsTokenGone() const {
  return m_pOwner == nullptr || (m_pOwner->IsOnToken() && m_pOwner->GetDeviceHandle() == nullptr);
}

CDeviceHandle* CHashHandle::GetDeviceHandle() const {
  if (m_pOwner == nullptr) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, L"CHashHandle::GetDeviceHandle", L"Invalid container");
    return nullptr;
  }
  return m_pOwner->GetDeviceHandle();
}

// ---------------------------------------------------------------- data and value

HRESULT CHashHandle::Record(const BYTE* pbData, DWORD dwDataLen) {
  const size_t nNeed = m_nTranscriptLen + dwDataLen;
  if (nNeed > m_transcript.size()) {
    CSecureBuffer grown;
    if (!grown.Allocate(std::max<size_t>(nNeed, 2 * m_transcript.size()))) return E_OUTOFMEMORY;
    if (m_nTranscriptLen != 0) std::memcpy(grown.data(), m_transcript.data(), m_nTranscriptLen);
    m_transcript = std::move(grown);  // the old copy is wiped on release
  }
  if (dwDataLen != 0) std::memcpy(m_transcript.data() + m_nTranscriptLen, pbData, dwDataLen);
  m_nTranscriptLen = nNeed;
  return S_OK;
}

HRESULT CHashHandle::HashData(const BYTE* pbData, DWORD dwDataLen) {
  static constexpr wchar_t kFn[] = L"CHashHandle::HashData";
  CSPTraceHelper scope(kFn);
  // The SSL3 SHA-1 || MD5 hash only ever takes a value (HP_HASHVAL), as
  // with the platform's providers.
  if (m_algId == CALG_SSL3_SHAMD5) return Fail(kFn, L"Check algorithm", NTE_BAD_ALGID);
  if (m_dwFinished != 0) return Fail(kFn, L"Check hash state", NTE_BAD_HASH_STATE);
  // Empty input changes no digest; other providers accept it.
  if (dwDataLen == 0) return S_OK;
  if (IsTokenGone()) return Fail(kFn, L"GetDeviceHandle", MissingTokenResult(m_pOwner));
  HRESULT hResult = Record(pbData, dwDataLen);
  if (FAILED(hResult)) return Fail(kFn, L"Allocate buffer", hResult);
  hResult = CDeviceHandle::HashUpdate(m_pDeviceHash, pbData, dwDataLen);
  if (FAILED(hResult)) {
    m_nTranscriptLen -= dwDataLen;
    return Fail(kFn, L"HashUpdate", hResult);
  }
  return S_OK;
}

HRESULT CHashHandle::SetHashParam(DWORD dwParam, const BYTE* pbData, DWORD) {
  static constexpr wchar_t kFn[] = L"CHashHandle::SetHashParam";
  CSPTraceHelper scope(kFn);
  if (dwParam != HP_HASHVAL) return Fail(kFn, L"Not supported parameter", CSP_E_SETPARAM_NOT_SUPPORTED);
  const HRESULT hResult = SetHashValue(pbData);
  if (FAILED(hResult)) return Fail(kFn, L"SetHashValue", hResult);
  Pass(kFn, L"SetHashValue");
  return S_OK;
}

HRESULT CHashHandle::SetHashValue(const BYTE* pbData) {
  static constexpr wchar_t kFn[] = L"CHashHandle::SetHashValue";
  CSPTraceHelper scope(kFn);
  if (m_row.dwExternalHashAllowed == 0) return Fail(kFn, L"Check if external hash is allowed", NTE_NOT_SUPPORTED);
  if (m_dwFinished != 0 && m_dwExternalValue == 0) return Fail(kFn, L"Check hash state", NTE_BAD_HASH_STATE);
  if (IsTokenGone()) return Fail(kFn, L"GetDeviceHandle", MissingTokenResult(m_pOwner));
  // The value is kept as the transcript, so that a duplicate carries it.
  CSecureBuffer value;
  if (!value.Allocate(m_row.dwDigestSize)) return Fail(kFn, L"Allocate buffer", E_OUTOFMEMORY);
  std::memcpy(value.data(), pbData, m_row.dwDigestSize);
  const HRESULT hResult = CDeviceHandle::SetHashValue(m_pDeviceHash, value.data(), m_row.dwDigestSize);
  if (FAILED(hResult)) return Fail(kFn, L"SetHashValue", hResult);
  m_transcript = std::move(value);
  m_nTranscriptLen = m_row.dwDigestSize;
  m_dwFinished = 1;
  m_dwExternalValue = 1;
  return S_OK;
}

HRESULT CHashHandle::GetHashParam(DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD) {
  static constexpr wchar_t kFn[] = L"CHashHandle::GetHashParam";
  CSPTraceHelper scope(kFn);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Data size (IN): %d", static_cast<int>(*pdwDataLen));
  HRESULT hResult = S_OK;
  const wchar_t* pszStep = nullptr;
  switch (dwParam) {
    case HP_ALGID:
      pszStep = L"GetAlgID";
      hResult = GetAlgID(pbData, pdwDataLen);
      break;
    case HP_HASHVAL:
      pszStep = L"GetHashValue";
      hResult = GetHashValue(pbData, pdwDataLen);
      break;
    case HP_HASHSIZE:
      pszStep = L"GetHashSize";
      hResult = GetHashSize(pbData, pdwDataLen);
      break;
    default:
      return Fail(kFn, L"Not supported parameter", E_INVALIDARG);
  }
  if (FAILED(hResult)) return Fail(kFn, pszStep, hResult);
  Pass(kFn, pszStep);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Data size (OUT): %d", static_cast<int>(*pdwDataLen));
  return S_OK;
}

HRESULT CHashHandle::GetAlgID(BYTE* pbData, DWORD* pdwDataLen) {
  static constexpr wchar_t kFn[] = L"CHashHandle::GetAlgID";
  if (pbData != nullptr) {
    if (*pdwDataLen < sizeof(DWORD)) return zimo::csp::ShortBuffer(kFn, L"Check buffer size", sizeof(DWORD), pdwDataLen);
    const DWORD dwAlgId = m_algId;
    std::memcpy(pbData, &dwAlgId, sizeof(DWORD));
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Algorithm ID: 0x%08x", static_cast<unsigned>(m_algId));
  }
  *pdwDataLen = sizeof(DWORD);
  return S_OK;
}

HRESULT CHashHandle::GetHashSize(BYTE* pbData, DWORD* pdwDataLen) {
  static constexpr wchar_t kFn[] = L"CHashHandle::GetHashSize";
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Hash size: %d", static_cast<int>(m_row.dwDigestSize));
  if (m_row.dwDigestSize == 0) return Fail(kFn, L"Check algorithm", NTE_BAD_ALGID);
  if (pbData != nullptr) {
    if (*pdwDataLen < sizeof(DWORD)) return zimo::csp::ShortBuffer(kFn, L"Check buffer size", sizeof(DWORD), pdwDataLen);
    std::memcpy(pbData, &m_row.dwDigestSize, sizeof(DWORD));
  }
  *pdwDataLen = sizeof(DWORD);
  return S_OK;
}

HRESULT CHashHandle::GetHashValue(BYTE* pbData, DWORD* pdwDataLen) {
  static constexpr wchar_t kFn[] = L"CHashHandle::GetHashValue";
  CSPTraceHelper scope(kFn);
  if (IsTokenGone()) return Fail(kFn, L"GetDeviceHandle", MissingTokenResult(m_pOwner));
  DWORD dwSizeLen = sizeof(DWORD);
  DWORD dwDigestSize = 0;
  HRESULT hResult = GetHashSize(reinterpret_cast<BYTE*>(&dwDigestSize), &dwSizeLen);
  if (FAILED(hResult)) return Fail(kFn, L"GetHashSize", hResult);
  CWipedArray<kMaxDigest> digest;
  if (dwDigestSize > digest.size()) return Fail(kFn, L"Allocate buffer", E_OUTOFMEMORY);
  DWORD dwLen = dwDigestSize;
  hResult = CDeviceHandle::HashFinal(m_pDeviceHash, digest.data(), &dwLen);
  if (FAILED(hResult)) return Fail(kFn, L"HashFinal", hResult);
  m_dwFinished = 1;
  if (pbData == nullptr) {
    *pdwDataLen = dwLen;
    return S_OK;
  }
  if (*pdwDataLen < dwDigestSize) return zimo::csp::ShortBuffer(kFn, L"Check buffer size", dwDigestSize, pdwDataLen);
  std::memcpy(pbData, digest.data(), dwDigestSize);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Hash value");
  TraceHexDump(pbData, dwDigestSize);
  *pdwDataLen = dwLen;
  return S_OK;
}

HRESULT CHashHandle::FinishHash() {
  static constexpr wchar_t kFn[] = L"CHashHandle::FinishHash";
  if (m_dwFinished != 0) return S_OK;
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Finish hash calculation");
  CWipedArray<kMaxDigest> digest;
  DWORD dwLen = static_cast<DWORD>(digest.size());
  const HRESULT hResult = CDeviceHandle::HashFinal(m_pDeviceHash, digest.data(), &dwLen);
  if (FAILED(hResult)) return Fail(kFn, L"HashFinal", hResult);
  m_dwFinished = 1;
  return S_OK;
}

// ---------------------------------------------------------------- signatures

HRESULT CHashHandle::SignHash(DWORD dwKeySpec, DWORD dwFlags, BYTE* pbSignature, DWORD* pdwSigLen) {
  static constexpr wchar_t kFn[] = L"CHashHandle::SignHash";
  CSPTraceHelper scope(kFn);
  CDeviceHandle* pDevice = GetDeviceHandle();
  if (pDevice == nullptr) {
    *pdwSigLen = 0;
    return Fail(kFn, L"GetDeviceHandle", MissingTokenResult(m_pOwner));
  }
  // With the change count the check is two memory reads before the token
  // signs and two after, inside the device-lock cycles the signature
  // takes anyway: no hold of the token's mutex around them. A pair made
  // again in place meanwhile (the signature may cover the Z value of the
  // one before) is signed again under the hold, where nothing changes.
  // Without the count the check reads the pair's public key from the
  // token, under the hold.
  const DWORD dwCallerLen = *pdwSigLen;
  bool bMoved = false;
  HRESULT hResult = SignHashOnce(dwKeySpec, dwFlags, !pDevice->CountsChanges(), pbSignature, pdwSigLen, &bMoved);
  if (bMoved) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"The key pair was made again while it signed: sign under the hold");
    *pdwSigLen = dwCallerLen;
    hResult = SignHashOnce(dwKeySpec, dwFlags, true, pbSignature, pdwSigLen, &bMoved);
  }
  return hResult;
}

HRESULT CHashHandle::SignHashOnce(DWORD dwKeySpec, DWORD dwFlags, bool bHeld, BYTE* pbSignature, DWORD* pdwSigLen,
                                  bool* pbMoved) {
  static constexpr wchar_t kFn[] = L"CHashHandle::SignHash";
  *pbMoved = false;
  const DWORD dwCallerLen = *pdwSigLen;
  CDeviceHandle* pDevice = GetDeviceHandle();
  if (pDevice == nullptr) {
    *pdwSigLen = 0;
    return Fail(kFn, L"GetDeviceHandle", MissingTokenResult(m_pOwner));
  }
  // The key is opened by the container's name: the check says it is still
  // the container the context opened, and which pair of that spec it holds.
  using EHold = CContainerOperation::EHold;
  const CContainerOperation operation(m_pOwner, dwKeySpec, nullptr, bHeld ? EHold::ForCommands : EHold::None);
  HRESULT hResult = operation.Check(kFn, NTE_BAD_KEYSET);
  if (FAILED(hResult)) {
    *pdwSigLen = 0;
    return hResult;
  }
  char szContainer[CSP_CONTAINER_NAME_CAPACITY];
  hResult = ReadContainerName(kFn, m_pOwner, szContainer);
  if (FAILED(hResult)) {
    *pdwSigLen = 0;
    return hResult;
  }

  // The length comes from the token's container list (no token command) or,
  // when the list does not know the key, from opening it; either way a size
  // query and a short buffer leave the hash open, so that query-then-sign
  // gives one signature over all the data.
  CTokenKey key(pDevice);
  DWORD dwExpected = CachedSignatureLength(pDevice, szContainer, dwKeySpec);
  if (dwExpected == 0) {
    hResult = key.Open(kFn, szContainer, dwKeySpec);
    if (FAILED(hResult)) {
      *pdwSigLen = 0;
      return hResult;
    }
    dwExpected = zimo::csp::SignatureLength(key.DeviceAlg());
  }
  if (pbSignature == nullptr) {
    *pdwSigLen = dwExpected != 0 ? dwExpected : kSignatureBuffer;
    return S_OK;
  }
  if (dwExpected != 0 && dwCallerLen < dwExpected) {
    *pdwSigLen = dwExpected;
    return Fail(kFn, L"Check buffer size", CSP_E_MORE_DATA);
  }
  *pdwSigLen = 0;
  if (!key.IsOpen()) {
    hResult = key.Open(kFn, szContainer, dwKeySpec);
    if (FAILED(hResult)) return hResult;
  }
  CSecureBuffer signature;
  if (!signature.Allocate(kSignatureBuffer)) return Fail(kFn, L"Allocate buffer", E_OUTOFMEMORY);
  hResult = FinishHash();
  if (FAILED(hResult)) return Fail(kFn, L"HashFinal", hResult);

  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Sign hash");
  DWORD dwLen = kSignatureBuffer;
  if ((dwFlags & CRYPT_NOHASHOID) != 0 && zimo::csp::IsRsaAlgId(key.AlgId())) {
    // The bare digest, without its DigestInfo, in the signature block.
    CWipedArray<kMaxDigest> digest;
    DWORD dwDigestLen = static_cast<DWORD>(digest.size());
    hResult = CDeviceHandle::HashFinal(m_pDeviceHash, digest.data(), &dwDigestLen);
    if (FAILED(hResult)) return Fail(kFn, L"HashFinal", hResult);
    const std::vector<BYTE> block = BareDigestBlock(std::span<const BYTE>(digest.data(), dwDigestLen),
                                                    zimo::csp::SignatureLength(key.DeviceAlg()));
    if (block.empty()) return Fail(kFn, L"Check digest length", NTE_BAD_LEN);
    hResult = pDevice->SignBlock(key.Get(), block.data(), static_cast<DWORD>(block.size()), signature.data(), &dwLen,
                                 m_pOwner->IsSilent());
    if (FAILED(hResult)) return Fail(kFn, L"SignBlock", hResult);
  } else {
    HashObjectPtr forKey;
    if (key.DeviceAlg() == ZI_ALG_SM2 && m_row.dwDeviceAlgId == ZI_ALG_SM3 && m_dwExternalValue == 0) {
      hResult = HashForKey(pDevice, szContainer, dwKeySpec, std::span<const BYTE>(m_transcript.data(), m_nTranscriptLen),
                           &forKey);
      if (FAILED(hResult)) return Fail(kFn, L"HashForKey", hResult);
    }
    hResult = pDevice->SignHash(key.Get(), forKey ? forKey.get() : m_pDeviceHash, signature.data(), &dwLen,
                                m_pOwner->IsSilent());
    if (FAILED(hResult)) return Fail(kFn, L"SignHash", hResult);
  }
  if (!bHeld) {
    // The check again, now the token has signed: a container deleted or
    // made again meanwhile gets no signature; a pair made again in place
    // has it made again.
    const CContainerOperation after(m_pOwner, dwKeySpec, nullptr, EHold::None);
    hResult = after.Check(kFn, NTE_BAD_KEYSET);
    if (FAILED(hResult)) return hResult;
    if (!operation.AgreesWith(after)) {
      *pbMoved = true;
      return Fail(kFn, L"Check the key pair is the one read before the signature", NTE_BAD_KEY);
    }
  }
  if (dwLen > dwCallerLen) {
    *pdwSigLen = dwLen;
    return Fail(kFn, L"Check buffer size", CSP_E_MORE_DATA);
  }
  hResult = zimo::csp::ToCryptoApiOrder(key.AlgId(), signature.data(), dwLen);
  if (FAILED(hResult)) return Fail(kFn, L"Check signature size", hResult);
  std::memcpy(pbSignature, signature.data(), dwLen);

  if (GlobalConfiguration.pinPolicy.dwNotifyDefaultPinAfterSign == 1) {
    const DWORD dwState = pDevice->GetPINState();
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"PINState: %#x", static_cast<unsigned>(dwState));
    const DWORD dwNow = CSPDeviceTickCount();
    if ((dwState & DPS_USER_PIN_DEFAULT) != 0 &&
        dwNow - pDevice->GetLastNoticeTick() > kDefaultPinNoticeIntervalMs) {
      pDevice->SetLastNoticeTick(dwNow);
      NotifyCSPAndMgrWindows(BMC_DEFAULT_PIN_REFUSED, CSP_NOTICE_TO_ALL, pDevice->GetSerialNumber(),
                             GlobalConfiguration.identity.wszInstanceId);
    }
  }
  *pdwSigLen = dwLen;
  return S_OK;
}

HRESULT CHashHandle::VerifySignature(CKeyHandle* pPubKey, const BYTE* pbSignature, DWORD dwSigLen, DWORD dwFlags) {
  static constexpr wchar_t kFn[] = L"CHashHandle::VerifySignature";
  CSPTraceHelper scope(kFn);
  const bool bBareDigest = (dwFlags & CRYPT_NOHASHOID) != 0;
  const auto verifyOnHost = [&]() -> HRESULT {
    CWipedArray<kMaxDigest> digest;
    DWORD dwLen = static_cast<DWORD>(digest.size());
    HRESULT hResult = CDeviceHandle::HashFinal(m_pDeviceHash, digest.data(), &dwLen);
    if (FAILED(hResult)) return Fail(kFn, L"HashFinal", hResult);
    m_dwFinished = 1;
    hResult = pPubKey->VerifyOnHost(m_algId, bBareDigest, digest.data(), dwLen, pbSignature, dwSigLen);
    if (FAILED(hResult)) return Fail(kFn, L"VerifySignature", hResult);
    return S_OK;
  };
  // Another party's key: the digest is checked on the host, with no token.
  if (pPubKey->IsHostPublicKey()) return verifyOnHost();
  CDeviceHandle* pDevice = GetDeviceHandle();
  if (pDevice == nullptr) return Fail(kFn, L"GetDeviceHandle", MissingTokenResult(m_pOwner));
  // The key's own token must still be there: its key object went with it.
  if (pPubKey->GetKeyObject() == nullptr || pPubKey->GetDeviceHandle() == nullptr) {
    return Fail(kFn, L"Check public key", NTE_BAD_KEY);
  }
  // And so must the container it was opened in.
  const CContainerOperation operation(pPubKey->GetOwner(), pPubKey->GetKeySpec(), pPubKey);
  HRESULT hResult = operation.Check(kFn, NTE_BAD_KEYSET);
  if (FAILED(hResult)) return hResult;
  // A bare digest is no form the device library checks: the token key's
  // public half checks it on the host.
  if (bBareDigest && zimo::csp::IsRsaAlgId(pPubKey->GetAlgId())) return verifyOnHost();
  hResult = FinishHash();
  if (FAILED(hResult)) return Fail(kFn, L"HashFinal", hResult);
  HashObjectPtr forKey;
  if (zimo::csp::IsSm2AlgId(pPubKey->GetAlgId()) && m_row.dwDeviceAlgId == ZI_ALG_SM3 && m_dwExternalValue == 0) {
    char szContainer[CSP_CONTAINER_NAME_CAPACITY];
    hResult = ReadContainerName(kFn, m_pOwner, szContainer);
    if (FAILED(hResult)) return hResult;
    hResult = HashForKey(pDevice, szContainer, pPubKey->GetKeySpec(),
                         std::span<const BYTE>(m_transcript.data(), m_nTranscriptLen), &forKey);
    if (FAILED(hResult)) return Fail(kFn, L"HashForKey", hResult);
  }
  CSecureBuffer copy;
  if (!copy.Allocate(dwSigLen)) return Fail(kFn, L"Allocate buffer", E_OUTOFMEMORY);
  if (dwSigLen != 0) std::memcpy(copy.data(), pbSignature, dwSigLen);
  hResult = zimo::csp::ToCryptoApiOrder(pPubKey->GetAlgId(), copy.data(), dwSigLen);
  if (FAILED(hResult)) return Fail(kFn, L"Check signature size", NTE_BAD_SIGNATURE);
  hResult = pDevice->VerifySignature(pPubKey->GetKeyObject(), forKey ? forKey.get() : m_pDeviceHash, copy.data(),
                                     dwSigLen);
  if (FAILED(hResult)) return Fail(kFn, L"VerifySignature", hResult);
  return S_OK;
}

// ---------------------------------------------------------------- duplication

CHashHandle* CHashHandle::DuplicateHandle() {
  static constexpr wchar_t kFn[] = L"CHashHandle::DuplicateHandle";
  CSPTraceHelper scope(kFn);
  if (m_pOwner == nullptr) return nullptr;
  CHashHandle* pCopy = nullptr;
  HRESULT hResult = m_pOwner->CreateHash(m_algId, &pCopy);
  if (FAILED(hResult) || pCopy == nullptr) {
    Fail(kFn, L"CreateHash", FAILED(hResult) ? hResult : NTE_BAD_DATA);
    return nullptr;
  }
  std::unique_ptr<CHashHandle> copy(pCopy);
  // The copy goes through the same states with the same input, so that it
  // finishes to the same value.
  if (m_dwExternalValue != 0) {
    hResult = copy->SetHashValue(m_transcript.data());
  } else {
    if (m_nTranscriptLen != 0) hResult = copy->HashData(m_transcript.data(), static_cast<DWORD>(m_nTranscriptLen));
    if (SUCCEEDED(hResult) && m_dwFinished != 0) hResult = copy->FinishHash();
  }
  if (FAILED(hResult)) {
    Fail(kFn, L"Copy hash state", hResult);
    return nullptr;
  }
  return copy.release();
}
