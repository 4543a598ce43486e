// Key handles: the object, the algorithm table, key parameters and
// duplication.
#include <zimo/csp/KeyHandle.h>

#include <zimo/CSPDeviceHandle.h>
#include <zimo/CSPTrace.h>
#include <zimo/ZiDefs.h>
#include <zimo/csp/KeyContainer.h>

#include "ProviderInternal.h"

#include <cstring>
#include <new>
#include <vector>

VectorData<CKeyHandle*> g_KeyRegistry;

using zimo::Fail;
using zimo::Pass;

namespace {

enum class EKind { KeyPairRsa, KeyPairSm2, Session };

// One row per accepted identifier.
struct SAlgorithmRow {
  ALG_ID algAccepted;
  ALG_ID algCanonical;
  EKind kind;
  DWORD dwKeyLen;    // bits; 0: from the token
  DWORD dwBlockLen;  // bits, also the IV length
  DWORD dwMode;      // initial mode
  BYTE byDeviceAlg;  // 0: none, or by key length (RSA)
};

constexpr SAlgorithmRow kAlgorithms[] = {
    {AT_KEYEXCHANGE, CALG_RSA_KEYX, EKind::KeyPairRsa, 0, 0, 0, 0},
    {CALG_RSA_KEYX, CALG_RSA_KEYX, EKind::KeyPairRsa, 0, 0, 0, 0},
    {AT_SIGNATURE, CALG_RSA_SIGN, EKind::KeyPairRsa, 0, 0, 0, 0},
    {CALG_RSA_SIGN, CALG_RSA_SIGN, EKind::KeyPairRsa, 0, 0, 0, 0},
    {CSP_CALG_SM2_KEYX, CSP_CALG_SM2_KEYX, EKind::KeyPairSm2, 256, 0, 0, ZI_ALG_SM2},
    {CSP_CALG_SM2_SIGN, CSP_CALG_SM2_SIGN, EKind::KeyPairSm2, 256, 0, 0, ZI_ALG_SM2},
    {CALG_DES, CALG_DES, EKind::Session, 64, 64, CRYPT_MODE_CBC, ZI_ALG_DES},
    {CALG_3DES, CALG_3DES, EKind::Session, 192, 64, CRYPT_MODE_CBC, ZI_ALG_3DES_3KEY},
    {CALG_3DES_112, CALG_3DES_112, EKind::Session, 128, 64, CRYPT_MODE_CBC, 0},
    {CALG_RC4, CALG_RC4, EKind::Session, 128, 0, 0, ZI_ALG_RC4},
};

const SAlgorithmRow* FindRow(ALG_ID algId) {
  for (const SAlgorithmRow& row : kAlgorithms) {
    if (row.algAccepted == algId) return &row;
  }
  return nullptr;
}

// A DWORD key parameter.
HRESULT AnswerDword(const wchar_t* pszFunction, DWORD dwValue, BYTE* pbData, DWORD* pdwDataLen) {
  if (pbData != nullptr) {
    if (*pdwDataLen < sizeof(DWORD)) {
      return zimo::csp::ShortBuffer(pszFunction, L"Check buffer size", sizeof(DWORD), pdwDataLen);
    }
    std::memcpy(pbData, &dwValue, sizeof(DWORD));
  }
  *pdwDataLen = sizeof(DWORD);
  return S_OK;
}

DWORD ReadDword(const BYTE* pbData) {
  DWORD dw = 0;
  std::memcpy(&dw, pbData, sizeof(dw));
  return dw;
}

}  // namespace

// ---------------------------------------------------------------- the object

CKeyHandle::CKeyHandle(CKeyContainer* pOwner, CAsymKeyObject* pKeyObject, DWORD dwKeySpec, ALG_ID algId,
                       DWORD dwKeyLen)
    : m_pOwner(pOwner), m_pKeyObject(pKeyObject), m_dwKeySpec(dwKeySpec), m_dwKeyLen(dwKeyLen) {
  static constexpr wchar_t kFn[] = L"CKeyHandle::CKeyHandle";
  CSPTraceHelper scope(kFn);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Create key handle: %p. Context: %p. Container: %p",
                 static_cast<void*>(this), static_cast<void*>(m_pKeyObject), static_cast<void*>(m_pOwner));
  (void)InitializeAlgorithm(algId);
  m_dwPermissions = AllowedPermissions();
}

CKeyHandle::CKeyHandle(CKeyContainer* pOwner, ALG_ID algId, CSecureBuffer&& keyData)
    : m_pOwner(pOwner), m_dwMode(CRYPT_MODE_CBC), m_keyData(std::move(keyData)) {
  static constexpr wchar_t kFn[] = L"CKeyHandle::CKeyHandle";
  CSPTraceHelper scope(kFn);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Create key handle: %p. Context: %p. Container: %p",
                 static_cast<void*>(this), static_cast<void*>(m_pCipher), static_cast<void*>(m_pOwner));
  (void)InitializeAlgorithm(algId);
  m_dwPermissions = AllowedPermissions();
}

CKeyHandle::~CKeyHandle() {
  static constexpr wchar_t kFn[] = L"CKeyHandle::~CKeyHandle";
  CSPTraceHelper scope(kFn);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Release key handle: %p. Context: %p", static_cast<void*>(this),
                 static_cast<void*>(m_pKeyObject != nullptr ? static_cast<void*>(m_pKeyObject)
                                                            : static_cast<void*>(m_pCipher)));
  ResetCipher();
  if (m_pKeyObject != nullptr) {
    CDeviceHandle* pDevice = GetDeviceHandle();
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Device handle: %p", static_cast<void*>(pDevice));
    // A token that is gone took its key objects with it.
    if (pDevice != nullptr) pDevice->ReleaseKey(m_pKeyObject);
    m_pKeyObject = nullptr;
  }
}

CDeviceHandle* CKeyHandle::GetDeviceHandle() const {
  if (m_pOwner == nullptr) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, L"CKeyHandle::GetDeviceHandle", L"Invalid container");
    return nullptr;
  }
  return m_pOwner->GetDeviceHandle();
}

HRESULT CKeyHandle::DuplicateHandle(CKeyHandle** ppCopy) {
  static constexpr wchar_t kFn[] = L"CKeyHandle::DuplicateHandle";
  CSPTraceHelper scope(kFn);
  if (m_pOwner == nullptr) return Fail(kFn, L"Check owner", NTE_BAD_KEY);
  CKeyHandle* pKey = nullptr;
  if (IsSessionKey()) {
    // A stream in the middle of a text lives in the cipher's context, which
    // a copy cannot take along: a copy starting afresh would cipher the
    // rest otherwise than the original.
    if (m_pCipher != nullptr) return Fail(kFn, L"Check cipher stream", NTE_BAD_KEY_STATE);
    CSecureBuffer keyData(m_keyData.size());
    if (keyData.size() != m_keyData.size()) return Fail(kFn, L"Allocate buffer", E_OUTOFMEMORY);
    if (!m_keyData.empty()) std::memcpy(keyData.data(), m_keyData.data(), m_keyData.size());
    pKey = new (std::nothrow) CKeyHandle(m_pOwner, m_algId, std::move(keyData));
    if (pKey == nullptr) return Fail(kFn, L"Create key object", NTE_NO_MEMORY);
    pKey->m_dwMode = m_dwMode;
    if (!m_iv.empty()) {
      CSecureBuffer iv(m_iv.size());
      if (iv.size() != m_iv.size()) {
        delete pKey;
        return Fail(kFn, L"Allocate buffer", E_OUTOFMEMORY);
      }
      std::memcpy(iv.data(), m_iv.data(), m_iv.size());
      pKey->m_iv = std::move(iv);
    }
  } else if (IsHostPublicKey()) {
    std::vector<BYTE> blob(m_hostPublicKey);
    pKey = new (std::nothrow) CKeyHandle(m_pOwner, m_algId, m_dwKeyLen, std::move(blob));
    if (pKey == nullptr) return Fail(kFn, L"Create key object", NTE_NO_MEMORY);
  } else {
    const HRESULT hResult = m_pOwner->GetUserKey(m_dwKeySpec, &pKey);
    if (FAILED(hResult)) return Fail(kFn, L"GetUserKey", hResult);
    Pass(kFn, L"GetUserKey");
    // The copy names the pair this handle names, not one made in its place.
    if (pKey->Pair() != m_pair) {
      delete pKey;
      return Fail(kFn, L"Check the key pair is the one the handle was got for", NTE_BAD_KEY);
    }
    // The copy is of this handle: labelled as it is (KP_ALGID).
    pKey->m_algId = m_algId;
  }
  // Rights given up stay given up in the copy.
  pKey->m_dwPermissions = m_dwPermissions;
  *ppCopy = pKey;
  return S_OK;
}

// ---------------------------------------------------------------- the algorithm table

BOOL CKeyHandle::IsSupportedAlgorithm(ALG_ID algId, BOOL* pbSymmetric) {
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, L"CKeyHandle::IsSupportedAlgorithm", L"Algorithm ID: 0x%08x",
                 static_cast<unsigned>(algId));
  const SAlgorithmRow* pRow = FindRow(algId);
  if (pRow == nullptr) return FALSE;
  if (pbSymmetric != nullptr) *pbSymmetric = pRow->kind == EKind::Session ? TRUE : FALSE;
  return TRUE;
}

HRESULT CKeyHandle::InitializeAlgorithm(ALG_ID algId) {
  static constexpr wchar_t kFn[] = L"CKeyHandle::InitializeAlgorithm";
  CSPTraceHelper scope(kFn);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Algorithm ID: 0x%08x", static_cast<unsigned>(algId));
  const SAlgorithmRow* pRow = FindRow(algId);
  if (pRow == nullptr) return Fail(kFn, L"Unsupported algorithm", NTE_NOT_SUPPORTED);
  // A handle keeps its kind: a token key pair never becomes a host session
  // key (its key object would reach the host ciphers) nor the reverse, and
  // an RSA pair never claims to be SM2.
  if (m_algId != 0) {
    const SAlgorithmRow* pCurrent = FindRow(m_algId);
    if (pCurrent != nullptr && pCurrent->kind != pRow->kind) return Fail(kFn, L"Check key kind", NTE_BAD_TYPE);
  } else if ((pRow->kind == EKind::Session) != IsSessionKey()) {
    return Fail(kFn, L"Check key kind", NTE_BAD_TYPE);
  }
  if (pRow->kind == EKind::Session && m_algId != pRow->algCanonical) {
    // The open stream belongs to the old algorithm.
    ResetCipher();
    m_dwMode = pRow->dwMode;
    m_dwBlockLen = pRow->dwBlockLen;
    m_dwKeyLen = pRow->dwKeyLen;
    if (m_dwIVLen != pRow->dwBlockLen) m_iv.Release();
    m_dwIVLen = pRow->dwBlockLen;
  }
  m_algId = pRow->algCanonical;
  return S_OK;
}

BYTE CKeyHandle::GetZimoAlgID() const {
  switch (m_algId) {
    case CALG_RSA_KEYX:
    case CALG_RSA_SIGN:
      return m_dwKeyLen == 1024 ? ZI_ALG_RSA1024 : m_dwKeyLen == 2048 ? ZI_ALG_RSA2048 : 0;
    default: {
      const SAlgorithmRow* pRow = FindRow(m_algId);
      return pRow != nullptr ? pRow->byDeviceAlg : 0;
    }
  }
}

BYTE CKeyHandle::GetZimoAlgMode() const {
  switch (m_dwMode) {
    case CRYPT_MODE_CBC:
      return ZI_MODE_CBC;
    case CRYPT_MODE_ECB:
      return ZI_MODE_ECB;
    default:
      return 0;
  }
}

ALG_ID CKeyHandle::MakeAlgID(DWORD dwKeySpec, BYTE byDeviceAlg) {
  ALG_ID algId = 0;
  const bool bRsa = byDeviceAlg == ZI_ALG_RSA1024 || byDeviceAlg == ZI_ALG_RSA2048;
  const bool bSm2 = byDeviceAlg == ZI_ALG_SM2;
  if (dwKeySpec == AT_KEYEXCHANGE) algId = bRsa ? CALG_RSA_KEYX : bSm2 ? CSP_CALG_SM2_KEYX : 0;
  if (dwKeySpec == AT_SIGNATURE) algId = bRsa ? CALG_RSA_SIGN : bSm2 ? CSP_CALG_SM2_SIGN : 0;
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, L"CKeyHandle::MakeAlgID", L"KeySpec: 0x%08x. KeyAlg: 0x%08x",
                 static_cast<unsigned>(dwKeySpec), static_cast<unsigned>(byDeviceAlg));
  return algId;
}

DWORD CKeyHandle::GetModulesBits(BYTE byDeviceAlg) {
  switch (byDeviceAlg) {
    case ZI_ALG_RSA1024:
      return 1024;
    case ZI_ALG_RSA2048:
      return 2048;
    case ZI_ALG_SM2:
      return 256;
    default:
      return 0;
  }
}

// ---------------------------------------------------------------- key parameters

HRESULT CKeyHandle::SetKeyParam(DWORD dwParam, const BYTE* pbData, DWORD cbData, DWORD) {
  static constexpr wchar_t kFn[] = L"CKeyHandle::SetKeyParam";
  CSPTraceHelper scope(kFn);
  // A certificate says its own length, checked against cbData there.
  if (dwParam == KP_CERTIFICATE) {
    const HRESULT hResult = SetCertificate(pbData, cbData);
    if (FAILED(hResult)) return Fail(kFn, L"SetCertificate", hResult);
    Pass(kFn, L"SetCertificate");
    return S_OK;
  }
  struct SSetter {
    DWORD dwParam;
    HRESULT (CKeyHandle::*pfn)(const BYTE*);
    const wchar_t* pszStep;
  };
  static constexpr SSetter kSetters[] = {
      {KP_IV, &CKeyHandle::SetIV, L"SetIV"},
      {KP_MODE, &CKeyHandle::SetMode, L"SetMode"},
      {KP_PERMISSIONS, &CKeyHandle::SetPermission, L"SetPermission"},
      {KP_ALGID, &CKeyHandle::SetAlgorithmIdentifier, L"SetAlgorithmIdentifier"},
  };
  for (const SSetter& setter : kSetters) {
    if (setter.dwParam != dwParam) continue;
    const DWORD cbNeeded = dwParam == KP_IV ? m_dwIVLen / 8 : static_cast<DWORD>(sizeof(DWORD));
    if (pbData != nullptr && cbData < cbNeeded) return Fail(kFn, L"Check data length", NTE_BAD_DATA);
    const HRESULT hResult = (this->*setter.pfn)(pbData);
    if (FAILED(hResult)) return Fail(kFn, setter.pszStep, hResult);
    Pass(kFn, setter.pszStep);
    return S_OK;
  }
  return Fail(kFn, L"Not supported parameter", NTE_NOT_SUPPORTED);
}

HRESULT CKeyHandle::GetKeyParam(DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD) {
  static constexpr wchar_t kFn[] = L"CKeyHandle::GetKeyParam";
  CSPTraceHelper scope(kFn);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Data length (IN): %d", static_cast<int>(*pdwDataLen));
  struct SGetter {
    DWORD dwParam;
    HRESULT (CKeyHandle::*pfn)(BYTE*, DWORD*);
    const wchar_t* pszStep;
  };
  static constexpr SGetter kGetters[] = {
      {KP_IV, &CKeyHandle::GetIV, L"GetIV"},
      {KP_PERMISSIONS, &CKeyHandle::GetPermissions, L"GetPermissions"},
      {KP_ALGID, &CKeyHandle::GetAlgID, L"GetAlgID"},
      {KP_BLOCKLEN, &CKeyHandle::GetBlockLength, L"GetBlockLength"},
      {KP_KEYLEN, &CKeyHandle::GetKeyLength, L"GetKeyLength"},
      {KP_CERTIFICATE, &CKeyHandle::GetCertificate, L"GetCertificate"},
  };
  for (const SGetter& getter : kGetters) {
    if (getter.dwParam != dwParam) continue;
    // A key pair's handle answers for the pair it was got for: once another
    // was made in its place, or its container is gone, it reads nothing
    // (KP_CERTIFICATE checks that with its own token read).
    if (m_pKeyObject != nullptr && dwParam != KP_CERTIFICATE) {
      const CContainerOperation operation(m_pOwner, m_dwKeySpec, this, CContainerOperation::EHold::None);
      if (const HRESULT hGone = operation.Check(kFn, NTE_BAD_KEYSET); FAILED(hGone)) return hGone;
    }
    const HRESULT hResult = (this->*getter.pfn)(pbData, pdwDataLen);
    if (FAILED(hResult)) return Fail(kFn, getter.pszStep, hResult);
    Pass(kFn, getter.pszStep);
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Data length (OUT): %d", static_cast<int>(*pdwDataLen));
    return S_OK;
  }
  return Fail(kFn, L"Not supported parameter", NTE_NOT_SUPPORTED);
}

DWORD CKeyHandle::AllowedPermissions() const {
  // Another party's public key may be read and handed on; it ciphers nothing.
  if (IsHostPublicKey()) return CRYPT_READ | CRYPT_EXPORT;
  // A session key lives in host memory and leaves it by no blob.
  if (IsSessionKey()) return CRYPT_ENCRYPT | CRYPT_DECRYPT | CRYPT_READ | CRYPT_WRITE;
  // A signature key only signs; an exchange key also unwraps session keys.
  if (m_dwKeySpec == AT_SIGNATURE) return CRYPT_READ | CRYPT_WRITE;
  return CRYPT_ENCRYPT | CRYPT_DECRYPT | CRYPT_READ | CRYPT_WRITE | CRYPT_IMPORT_KEY;
}

HRESULT CKeyHandle::SetPermission(const BYTE* pbData) {
  static constexpr wchar_t kFn[] = L"CKeyHandle::SetPermission";
  CSPTraceHelper scope(kFn);
  constexpr DWORD kMask = 0x1FF;
  const DWORD dwValue = ReadDword(pbData);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Permissions: 0x%08x (Flags: 0x%08x)", static_cast<unsigned>(dwValue),
                 static_cast<unsigned>(kMask));
  if ((dwValue & ~kMask) != 0) return Fail(kFn, L"Check permission value", NTE_BAD_FLAGS);
  // Rights may be given up, never added: a right the key cannot have would
  // be answered back and then refused when used.
  if ((dwValue & ~AllowedPermissions()) != 0) return Fail(kFn, L"Check allowed permissions", NTE_BAD_DATA);
  m_dwPermissions = dwValue;
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Current permissions: 0x%08x", static_cast<unsigned>(m_dwPermissions));
  return S_OK;
}

HRESULT CKeyHandle::SetAlgorithmIdentifier(const BYTE* pbData) {
  static constexpr wchar_t kFn[] = L"CKeyHandle::SetAlgorithmIdentifier";
  // A session key's bytes are its cipher's: read as another cipher they
  // would be cut short (3DES as DES) or too few (DES as 3DES), so a session
  // key keeps the cipher it was made or imported for.
  if (IsSessionKey()) return Fail(kFn, L"Check key kind", NTE_BAD_TYPE);
  return InitializeAlgorithm(ReadDword(pbData));
}

HRESULT CKeyHandle::GetPermissions(BYTE* pbData, DWORD* pdwDataLen) {
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, L"CKeyHandle::GetPermissions", L"Permission: 0x%08x",
                 static_cast<unsigned>(m_dwPermissions));
  return AnswerDword(L"CKeyHandle::GetPermissions", m_dwPermissions, pbData, pdwDataLen);
}

HRESULT CKeyHandle::GetAlgID(BYTE* pbData, DWORD* pdwDataLen) {
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, L"CKeyHandle::GetAlgID", L"Algorithm ID: 0x%08x",
                 static_cast<unsigned>(m_algId));
  return AnswerDword(L"CKeyHandle::GetAlgID", m_algId, pbData, pdwDataLen);
}

HRESULT CKeyHandle::GetBlockLength(BYTE* pbData, DWORD* pdwDataLen) {
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, L"CKeyHandle::GetBlockLength", L"Block length: %d",
                 static_cast<int>(m_dwBlockLen));
  return AnswerDword(L"CKeyHandle::GetBlockLength", m_dwBlockLen, pbData, pdwDataLen);
}

HRESULT CKeyHandle::GetKeyLength(BYTE* pbData, DWORD* pdwDataLen) {
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, L"CKeyHandle::GetKeyLength", L"Key length: %d", static_cast<int>(m_dwKeyLen));
  return AnswerDword(L"CKeyHandle::GetKeyLength", m_dwKeyLen, pbData, pdwDataLen);
}
