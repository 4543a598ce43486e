// The operator's life and the token's identity: initialisation with the
// device information, external authentication, the secure channel and the
// pass-through reads of serial number, application and device information.
#include <zimo/CDeviceOperator.h>

#include <zimo/SymKeyHandle.h>
#include <zimo/ZiDeviceInfoBlock.h>
#include <zimo/ZiMasterKey.h>
#include <zimo/ZiRootKeys.h>
#include <zimo/ZiSecureBuffer.h>

#include "OperatorTrace.h"

#include <algorithm>
#include <cstring>

ZI_TRACE_SOURCE("DeviceOperator.cpp");

namespace {

// Tested as a single bit in Initialize, so other bits in dwFlags have no effect there.
constexpr DWORD ZI_INIT_SKIP_EXTERNAL_AUTH = 0x1;
constexpr unsigned kAppNameLen = 32;
// The name takes the first 32 bytes of a reply, so a full buffer leaves 128 - 32 = 96 bytes of
// application information.
constexpr DWORD kAppReplyBufferLen = 128;
// One past the last byte that ZiConvertDeviceInfoBlock touches: its last 16-bit field starts at
// 234, and 234 + 2 = 236.
constexpr DWORD kDeviceInfoInterpretedLen = 236;

}  // namespace

CDeviceOperator::CDeviceOperator(CDeviceContext* pDeviceContext) : m_pDeviceContext(pDeviceContext) {
  ZiTraceNote(L"CDeviceOperator", L"Constructor");
}

CDeviceOperator::~CDeviceOperator() {
  ZiTraceNote(L"CDeviceOperator", L"Destructor");
}

// Holds the device mutex from the first read to the end of the authentication. The order matters:
// the information block names the algorithm family, the family picks the root key, and the
// authentication then encrypts with that family.
HRESULT CDeviceOperator::Initialize(DWORD dwFlags) {
  static const wchar_t* const kFn = L"CDeviceOperator::Initialize";
  if (m_pDeviceContext == nullptr) {
    ZI_FAIL(kFn, L"CHECK m_pDeviceContext", L"NULL == m_pDeviceContext", ZI_ERR_INVALID_HANDLE);
  }
  HRESULT hResult = m_pDeviceContext->WaitDevMutex();
  if (hResult != ZI_ERR_OK) {
    ZI_FAIL(kFn, L"WaitDevMutex", L"ZI_ERR_OK != hMutex", ZiFoldResult(hResult));
  }
  ZiTraceStep(kFn, L"WaitDevMutex");
  // Every exit below gives the mutex back.
  struct CRelease {
    CDeviceContext* p;
    ~CRelease() {
      p->ReleaseDevMutex();
      ZiTraceNote(L"CDeviceOperator::Initialize", L"ReleaseDevMutex");
    }
  } release{m_pDeviceContext};

  ZI_DEVICE_INFO_BLOCK block{};
  // GetDeviceInfo has already converted the block in place. Converting it again here would swap
  // the fields back.
  hResult = GetDeviceInfo(reinterpret_cast<BYTE*>(&block));
  ZI_STEP(kFn, L"GetDeviceInfo", hResult);

  CDeviceInfo* pRecord = m_pDeviceContext->GetDeviceHandle();
  const BYTE byFamily = ZiDeviceInfoAlgFamily(block);
  // Only ZI_ALG_SM4 selects the SM2 root key; every other family value, known or not, falls to the
  // RSA one.
  if (byFamily == ZI_ALG_SM4) {
    pRecord->SetRootPublicKey(&ZiRootKeySM2());
  } else {
    pRecord->SetRootPublicKey(&ZiRootKeyRSA());
  }
  // Must be set before ExternalAuth runs, because both the key derivation and the encryption of
  // the challenge read the family back from this record.
  pRecord->SetAlgFamily(byFamily);
  pRecord->SetDeviceValue(block.DeviceWord);

  // With the flag set, the record already has its root key, family and device value, but no
  // authentication key has been stored by this call.
  if ((dwFlags & ZI_INIT_SKIP_EXTERNAL_AUTH) != 0) {
    return ZI_ERR_OK;
  }
  // A null key makes ExternalAuth derive the key from the chip's serial number.
  hResult = ExternalAuth(nullptr);
  ZI_STEP(kFn, L"ExternalAuth", hResult);
  return ZI_ERR_OK;
}

// Closes and deletes the context, so the operator must be its last user. If Close fails, the
// context is kept and the pointer stays valid; after a success the pointer is null and a second
// call returns ZI_ERR_INVALID_PARAMETER.
HRESULT CDeviceOperator::Finalize() {
  static const wchar_t* const kFn = L"CDeviceOperator::Finalize";
  if (m_pDeviceContext == nullptr) {
    ZI_FAIL(kFn, L"CHECK m_pDeviceContext", L"NULL == m_pDeviceContext", ZI_ERR_INVALID_PARAMETER);
  }
  const HRESULT hResult = m_pDeviceContext->Close();
  ZI_STEP(kFn, L"m_pDeviceContext->Close", hResult);
  delete m_pDeviceContext;
  m_pDeviceContext = nullptr;
  return ZI_ERR_OK;
}

// Derives the token's own authentication key: the MD5 digest of the serial number is encrypted
// under the master key with the token's cipher family, and the first ZI_MASTER_KEY_LEN bytes of
// the result are the key. The family must already be in the device record.
HRESULT CDeviceOperator::ComputeExternAuthKey(const BYTE* pbyChipSN, unsigned nSNLen, BYTE* pbyExternAuthKey) {
  static const wchar_t* const kFn = L"CDeviceOperator::ComputeExternAuthKey";
  ZI_CHECK_PTR(kFn, pbyChipSN);
  ZI_CHECK_PTR(kFn, pbyExternAuthKey);
  if (m_pDeviceContext == nullptr) {
    ZI_FAIL(kFn, L"CHECK m_pDeviceContext", L"NULL == m_pDeviceContext", ZI_ERR_INVALID_HANDLE);
  }
  CWipedArray<ZI_MAX_DIGEST_LEN> digest;
  unsigned nDigest = static_cast<unsigned>(digest.size());
  HRESULT hResult = Hash_Digest(ZI_ALG_MD5, pbyChipSN, nSNLen, digest.data(), &nDigest);
  ZI_STEP(kFn, L"Hash_Digest", hResult);

  BYTE rgbMasterKey[ZI_MASTER_KEY_LEN];
  ZiGetMasterKey(rgbMasterKey);
  CWipedArray<ZI_MAX_DIGEST_LEN + 32> cipher;
  // Carries the room in and the length of the ciphertext out; the buffer has 32 bytes more than
  // the longest digest.
  unsigned nCipher = static_cast<unsigned>(cipher.size());
  hResult = CSymKeyHandle::Encrypt(m_pDeviceContext->GetDeviceHandle()->GetAlgFamily(), rgbMasterKey, digest.data(),
                                   nDigest, cipher.data(), &nCipher);
  // Wiped before the result is looked at, so the failing exits below do not leave the master key
  // on the stack.
  ZiSecureZero(rgbMasterKey, sizeof(rgbMasterKey));
  if (hResult != ZI_ERR_OK) {
    ZI_FAIL(kFn, L"CSymKeyHandle::Encrypt", ZI_REASON_STEP_FAILED, ZiFoldResult(hResult));
  }
  // The copy below takes a fixed number of bytes, so a shorter ciphertext would give a key partly
  // made of bytes the cipher did not produce.
  if (nCipher < ZI_MASTER_KEY_LEN) {
    ZI_FAIL(kFn, L"CSymKeyHandle::Encrypt", L"nCipher < 16", ZI_ERR_ALGORITHM_FAILED);
  }
  ZiTraceStep(kFn, L"CSymKeyHandle::Encrypt");
  std::copy_n(cipher.data(), ZI_MASTER_KEY_LEN, pbyExternAuthKey);
  return ZI_ERR_OK;
}

// Proves knowledge of the key by challenge and response: the token sends a challenge, the host
// encrypts it under the key, and the token judges the answer. A caller's key must be
// ZI_MASTER_KEY_LEN bytes long, as no length is passed with it.
HRESULT CDeviceOperator::ExternalAuth(const BYTE* pbyAuthKey) {
  static const wchar_t* const kFn = L"CDeviceOperator::ExternalAuth";
  if (m_pDeviceContext == nullptr) {
    ZI_FAIL(kFn, L"CHECK m_pDeviceContext", L"NULL == m_pDeviceContext", ZI_ERR_INVALID_HANDLE);
  }
  CWipedArray<ZI_MASTER_KEY_LEN> key;
  HRESULT hResult = ZI_ERR_OK;
  if (pbyAuthKey != nullptr) {
    std::copy_n(pbyAuthKey, key.size(), key.data());
  } else {
    BYTE rgbChipSN[ZI_CHIP_SN_MAX_LEN] = {};
    DWORD nChipSN = sizeof(rgbChipSN);
    hResult = m_pDeviceContext->GetAPDUChip()->GetChipSN(rgbChipSN, &nChipSN);
    ZI_STEP(kFn, L"m_pDeviceContext->GetAPDUChip()->GetChipSN", hResult);
    hResult = ComputeExternAuthKey(rgbChipSN, nChipSN, key.data());
    ZI_STEP(kFn, L"ComputeExternAuthKey", hResult);
  }

  BYTE rgbChallenge[ZI_EXTERNAL_AUTH_CHALLENGE_LEN] = {};
  DWORD nChallenge = sizeof(rgbChallenge);
  CAPDUPin* pPin = m_pDeviceContext->GetAPDUPin();
  hResult = pPin->ExternalAuth_Request(rgbChallenge, &nChallenge);
  ZI_STEP(kFn, L"m_pDeviceContext->GetAPDUPin()->ExternalAuth_Request", hResult);

  CWipedArray<ZI_EXTERNAL_AUTH_CHALLENGE_LEN + 32> response;
  unsigned nResponse = static_cast<unsigned>(response.size());
  // Encrypts the nChallenge bytes the token reported, not the whole array, with the same family
  // that Initialize stored.
  hResult = CSymKeyHandle::Encrypt(m_pDeviceContext->GetDeviceHandle()->GetAlgFamily(), key.data(), rgbChallenge,
                                   nChallenge, response.data(), &nResponse);
  ZI_STEP(kFn, L"CSymKeyHandle::Encrypt", hResult);

  hResult = pPin->ExternalAuth_Response(response.data(), nResponse);
  ZI_STEP(kFn, L"m_pDeviceContext->GetAPDUPin()->ExternalAuth_Response", hResult);

  // Stored only after the token has accepted the response, so a refused key does not replace the
  // one in the device record.
  hResult = m_pDeviceContext->GetDeviceHandle()->SetAuthKey(key.data());
  ZI_STEP(kFn, L"m_pDeviceContext->GetAPDUPin()->SetAuthKey", hResult);
  return ZI_ERR_OK;
}

HRESULT CDeviceOperator::SetSessionKey(BOOL bForce) {
  static const wchar_t* const kFn = L"CDeviceOperator::SetSessionKey";
  if (m_pDeviceContext == nullptr) {
    ZI_FAIL(kFn, L"CHECK m_pDeviceContext", L"NULL == m_pDeviceContext", ZI_ERR_INVALID_HANDLE);
  }
  const HRESULT hResult = m_pDeviceContext->SetSessionKey(bForce);
  if (hResult != ZI_ERR_OK) {
    ZI_FAIL(kFn, L"m_pDeviceContext->SetSessionKey", ZI_REASON_STEP_FAILED, ZiFoldResult(hResult));
  }
  return ZI_ERR_OK;
}

HRESULT CDeviceOperator::GetChipSN(BYTE* pbyChipSN, unsigned* pnSNLen) {
  static const wchar_t* const kFn = L"CDeviceOperator::GetChipSN";
  ZI_CHECK_PTR(kFn, pbyChipSN);
  ZI_CHECK_PTR(kFn, pnSNLen);
  // The command writes up to its capacity: the caller's buffer is told so by
  // the flat API, but a shorter one must not be overrun here either.
  BYTE rgbChipSN[ZI_CHIP_SN_MAX_LEN] = {};
  DWORD nLen = sizeof(rgbChipSN);
  const HRESULT hResult = m_pDeviceContext->GetAPDUChip()->GetChipSN(rgbChipSN, &nLen);
  if (hResult != ZI_ERR_OK) {
    ZI_FAIL(kFn, L"m_pDeviceContext->GetAPDUChip()->GetChipSN", ZI_REASON_STEP_FAILED, ZiFoldResult(hResult));
  }
  std::copy_n(rgbChipSN, nLen, pbyChipSN);
  *pnSNLen = nLen;
  return ZI_ERR_OK;
}

HRESULT CDeviceOperator::GetTokenAppInfo(char* pszAppName, BYTE* pAppInfo) {
  static const wchar_t* const kFn = L"CDeviceOperator::GetTokenAppInfo";
  ZI_CHECK_PTR(kFn, pszAppName);
  ZI_CHECK_PTR(kFn, pAppInfo);
  BYTE rgbReply[kAppReplyBufferLen] = {};
  DWORD nReply = sizeof(rgbReply);
  const HRESULT hResult = m_pDeviceContext->GetAPDUFile()->OpenApplication(rgbReply, &nReply);
  if (hResult != ZI_ERR_OK) {
    ZI_FAIL(kFn, L"m_pDeviceContext->GetAPDUFile()->OpenApplication", ZI_REASON_STEP_FAILED, ZiFoldResult(hResult));
  }
  // A reply without the whole name field cannot be split as the caller
  // expects: refuse it rather than hand out bytes the token never sent.
  if (nReply < kAppNameLen) {
    ZI_FAIL(kFn, L"CHECK nReply", L"nReply < 32", ZI_ERR_INVALID_LENGTH);
  }
  ZiTraceStep(kFn, L"m_pDeviceContext->GetAPDUFile()->OpenApplication");
  // Copies the name field as 32 raw bytes and adds no terminator, so the caller needs room for all
  // 32 and cannot count on a closing zero.
  std::memcpy(pszAppName, rgbReply, kAppNameLen);
  // Everything after the name goes to pAppInfo: a reply of 96 bytes gives 64, and one of exactly
  // 32 gives none.
  std::copy(rgbReply + kAppNameLen, rgbReply + nReply, pAppInfo);
  return ZI_ERR_OK;
}

// The buffer must hold ZI_DEVICE_INFO_BLOCK_LEN bytes, since that is the room offered to the
// command whatever the caller really has.
HRESULT CDeviceOperator::GetDeviceInfo(BYTE* pDevInfo) {
  static const wchar_t* const kFn = L"CDeviceOperator::GetDeviceInfo";
  ZI_CHECK_PTR(kFn, pDevInfo);
  if (m_pDeviceContext == nullptr) {
    ZI_FAIL(kFn, L"CHECK m_pDeviceContext", L"NULL == m_pDeviceContext", ZI_ERR_INVALID_HANDLE);
  }
  DWORD nLen = ZI_DEVICE_INFO_BLOCK_LEN;
  const HRESULT hResult = m_pDeviceContext->GetAPDUChip()->GetDevInfo(pDevInfo, &nLen);
  if (hResult != ZI_ERR_OK) {
    ZI_FAIL(kFn, L"m_pDeviceContext->GetAPDUChip()->GetDevInfo", ZI_REASON_STEP_FAILED, ZiFoldResult(hResult));
  }
  // Family, device word and the memory figures sit up to offset 236: a
  // shorter reply would leave them zero and pick the wrong root key.
  if (nLen < kDeviceInfoInterpretedLen) {
    ZI_FAIL(kFn, L"CHECK nLen", L"nLen < 236", ZI_ERR_INVALID_LENGTH);
  }
  ZiTraceStep(kFn, L"m_pDeviceContext->GetAPDUChip()->GetDevInfo");
  // Comes after the length check, so only fields the token really sent are swapped. The caller
  // gets the converted block.
  ZiConvertDeviceInfoBlock(pDevInfo);
  return ZI_ERR_OK;
}
