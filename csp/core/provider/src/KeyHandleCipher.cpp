// Key handles: encryption and decryption (CryptEncrypt, CryptDecrypt) and the
// parameters that shape a session key's stream (KP_IV, KP_MODE).
//
// Session keys cipher on the host through the device library's software
// ciphers, in a context without a token (CRYPT_VERIFYCONTEXT) as in one on
// a token; a key pair encrypts on the host with the token key's public half
// and decrypts on the token. CryptoAPI keeps RSA blocks little-endian and
// SM2 cipher texts as X || Y || C2 || C3 without the point's 0x04; the
// device library takes big-endian blocks and 04 || X || Y || C2 || C3.
// RSA blocks take PKCS #1 v1.5 padding, or OAEP when the caller names
// CRYPT_OAEP: the token's decryption is the bare RSA function either way,
// and the host removes the padding in constant time.
//
// A session key has one stream slot. A stream keeps the direction that
// opened it: a call in the other direction, a new IV or mode, a failed step
// and the final step all end it, and the next call starts afresh from the
// key's IV. Plain text, key bytes and decrypted blocks live in wiped
// buffers and never reach the trace; their lengths do.
#include <zimo/csp/KeyHandle.h>

#include <zimo/CSPDeviceHandle.h>
#include <zimo/CSPTrace.h>
#include <zimo/ZiDefs.h>
#include <zimo/ZiMiddleware.h>
#include <zimo/csp/KeyContainer.h>
#include <zimo/csp/formats/KeyBlobFormats.h>

#include <algorithm>
#include <cstring>

#include "ProviderInternal.h"

using zimo::Fail;
using zimo::Pass;

namespace {

constexpr DWORD kBitsPerByte = 8;
// Room the working buffer of a symmetric step has beyond its input: the
// library's final step yields at most two blocks.
constexpr DWORD kCipherSlack = 64;
// The largest input one call takes; keeps every size computed below far
// from overflow.
constexpr DWORD kMaxCipherInput = 0x10000000;
// PKCS #1 v1.5: 00 02, eight padding bytes at least, 00.
constexpr DWORD kPkcs1Overhead = 11;
// The flags CryptEncrypt and CryptDecrypt name for RSA padding.
constexpr DWORD kFlagOaep = CRYPT_OAEP;
constexpr DWORD kFlagNoPaddingCheck = CRYPT_DECRYPT_RSA_NO_PADDING_CHECK;

bool IsKeyPairAlgorithm(ALG_ID algId) {
  return algId == CALG_RSA_KEYX || algId == CALG_RSA_SIGN || algId == CSP_CALG_SM2_KEYX ||
         algId == CSP_CALG_SM2_SIGN;
}

bool IsSessionAlgorithm(ALG_ID algId) {
  return algId == CALG_DES || algId == CALG_3DES || algId == CALG_3DES_112 || algId == CALG_RC4;
}

bool IsSm2Algorithm(ALG_ID algId) { return algId == CSP_CALG_SM2_KEYX || algId == CSP_CALG_SM2_SIGN; }

bool IsRsaAlgorithm(ALG_ID algId) { return algId == CALG_RSA_KEYX || algId == CALG_RSA_SIGN; }

// A caller that asks for OAEP is given OAEP or an error, never the v1.5
// padding it asked to avoid: only an RSA key pads with it. Decrypting
// without the padding check would hand out the raw RSA block; that is
// refused on every key.
HRESULT CheckPaddingFlags(const wchar_t* pszFunction, ALG_ID algId, DWORD dwFlags, bool bDecrypt) {
  if ((dwFlags & kFlagOaep) != 0 && !IsRsaAlgorithm(algId)) return Fail(pszFunction, L"Check flags", NTE_BAD_FLAGS);
  if (bDecrypt && (dwFlags & kFlagNoPaddingCheck) != 0) return Fail(pszFunction, L"Check flags", NTE_BAD_FLAGS);
  return S_OK;
}

DWORD RoundUpToBlock(DWORD dwLen, DWORD dwBlock) { return (dwLen + dwBlock - 1) / dwBlock * dwBlock; }

}  // namespace

// ---------------------------------------------------------------- dispatch

// What a key may cipher: a signature key signs only, another party's public
// key verifies only, and KP_PERMISSIONS may have taken the right away.
HRESULT CKeyHandle::CheckCipherUse(const wchar_t* pszFunction, DWORD dwPermission) const {
  if (m_dwKeySpec == AT_SIGNATURE || IsHostPublicKey()) return Fail(pszFunction, L"Check key spec", NTE_BAD_KEY);
  if ((m_dwPermissions & dwPermission) == 0) return Fail(pszFunction, L"Check permissions", NTE_PERM);
  return S_OK;
}

HRESULT CKeyHandle::EncryptedLength(DWORD dwInLen, BOOL bFinal, DWORD* pdwNeeded) const {
  static constexpr wchar_t kFn[] = L"CKeyHandle::EncryptedLength";
  if (dwInLen > kMaxCipherInput) return Fail(kFn, L"Check data size", NTE_BAD_LEN);
  if (IsKeyPairAlgorithm(m_algId)) {
    if (IsSm2Algorithm(m_algId)) {
      if (dwInLen == 0) return Fail(kFn, L"Check data size", NTE_BAD_LEN);
      *pdwNeeded = dwInLen + zimo::csp::kSm2CipherOverhead;
    } else {
      *pdwNeeded = m_dwKeyLen / kBitsPerByte;
    }
  } else if (IsSessionAlgorithm(m_algId)) {
    // A block cipher's final step pads: a whole block more when the input
    // fills its blocks. A stream cipher's output is as long as its input.
    const DWORD dwBlock = m_dwBlockLen / kBitsPerByte;
    *pdwNeeded = dwBlock != 0 ? RoundUpToBlock(bFinal ? dwInLen + 1 : dwInLen, dwBlock) : dwInLen;
  } else {
    return Fail(kFn, L"Not supported algorithm", NTE_NOT_SUPPORTED);
  }
  return S_OK;
}

HRESULT CKeyHandle::Encrypt(BYTE* pbData, DWORD* pdwDataLen, DWORD dwBufLen, BOOL bFinal, DWORD dwFlags) {
  static constexpr wchar_t kFn[] = L"CKeyHandle::Encrypt";
  CSPTraceHelper scope(kFn);
  if (pdwDataLen == nullptr) return Fail(kFn, L"Check parameter", E_INVALIDARG);
  HRESULT hResult = CheckPaddingFlags(kFn, m_algId, dwFlags, false);
  if (FAILED(hResult)) return hResult;
  hResult = CheckCipherUse(kFn, CRYPT_ENCRYPT);
  if (FAILED(hResult)) return hResult;
  // A null buffer asks for the length; a short one is told it, before
  // anything is ciphered or a stream moves.
  DWORD dwNeeded = 0;
  hResult = EncryptedLength(*pdwDataLen, bFinal, &dwNeeded);
  if (FAILED(hResult)) return Fail(kFn, L"EncryptedLength", hResult);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Encrypted length: %d", static_cast<int>(dwNeeded));
  if (pbData == nullptr) {
    *pdwDataLen = dwNeeded;
    return S_OK;
  }
  if (dwBufLen < dwNeeded) return zimo::csp::ShortBuffer(kFn, L"Check buffer size", dwNeeded, pdwDataLen);
  if (IsKeyPairAlgorithm(m_algId)) {
    hResult = AsymmetricKeyEncrypt(pbData, pdwDataLen, dwBufLen, (dwFlags & kFlagOaep) != 0);
    if (FAILED(hResult)) return Fail(kFn, L"AsymmetricKeyEncrypt", hResult);
    Pass(kFn, L"AsymmetricKeyEncrypt");
  } else if (IsSessionAlgorithm(m_algId)) {
    hResult = SymmetricKeyEncrypt(pbData, pdwDataLen, dwBufLen, bFinal);
    if (FAILED(hResult)) return Fail(kFn, L"SymmetricKeyEncrypt", hResult);
    Pass(kFn, L"SymmetricKeyEncrypt");
  } else {
    return Fail(kFn, L"Not supported algorithm", NTE_NOT_SUPPORTED);
  }
  return S_OK;
}

HRESULT CKeyHandle::Decrypt(BYTE* pbData, DWORD* pdwDataLen, BOOL bFinal, DWORD dwFlags) {
  static constexpr wchar_t kFn[] = L"CKeyHandle::Decrypt";
  CSPTraceHelper scope(kFn);
  if (pbData == nullptr || pdwDataLen == nullptr) return Fail(kFn, L"Check parameter", E_INVALIDARG);
  HRESULT hResult = CheckPaddingFlags(kFn, m_algId, dwFlags, true);
  if (FAILED(hResult)) return hResult;
  hResult = CheckCipherUse(kFn, CRYPT_DECRYPT);
  if (FAILED(hResult)) return hResult;
  if (IsKeyPairAlgorithm(m_algId)) {
    hResult = AsymmetricKeyDecrypt(pbData, pdwDataLen, (dwFlags & kFlagOaep) != 0);
    if (FAILED(hResult)) return Fail(kFn, L"AsymmetricKeyDecrypt", hResult);
    Pass(kFn, L"AsymmetricKeyDecrypt");
  } else if (IsSessionAlgorithm(m_algId)) {
    hResult = SymmetricKeyDecrypt(pbData, pdwDataLen, bFinal);
    if (FAILED(hResult)) return Fail(kFn, L"SymmetricKeyDecrypt", hResult);
    Pass(kFn, L"SymmetricKeyDecrypt");
  } else {
    return Fail(kFn, L"Not supported algorithm", NTE_NOT_SUPPORTED);
  }
  return S_OK;
}

// ---------------------------------------------------------------- session keys

namespace {

// Two-key triple DES has no device algorithm in the key table, but the
// library's host cipher takes it as its algorithm 3: the key is usable end
// to end like the other session keys.
BYTE SessionDeviceAlgorithm(ALG_ID algId, BYTE byTableAlg) {
  return algId == CALG_3DES_112 ? ZI_ALG_3DES_2KEY : byTableAlg;
}

}  // namespace

// What a session-key step needs of its handle, checked in the order every
// step checks it.
struct CKeyHandle::SSessionCipher {
  CDeviceHandle* pDevice;  // null in a context that has no token
  BYTE byDeviceAlg;
  BYTE byMode;  // 0 for the stream cipher
  DWORD dwBlockBytes;
};

HRESULT CKeyHandle::PrepareSessionCipher(const wchar_t* pszFunction, DWORD dwInLen, SSessionCipher* pCipher) {
  // The cipher needs no token; but a context whose token went away has
  // lost its keys with it, as its hashes have.
  CDeviceHandle* pDevice = GetDeviceHandle();
  if (pDevice == nullptr && (m_pOwner == nullptr || m_pOwner->IsOnToken())) {
    return Fail(pszFunction, L"Check device handle", MissingTokenResult(m_pOwner));
  }
  if (!IsSessionKey() || m_keyData.empty()) return Fail(pszFunction, L"Check key data", NTE_BAD_KEY);
  const BYTE byAlg = SessionDeviceAlgorithm(m_algId, GetZimoAlgID());
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction, L"Zimo algorithm ID: 0x%x", static_cast<unsigned>(byAlg));
  if (byAlg == 0) return Fail(pszFunction, L"GetZimoAlgID", NTE_BAD_ALGID);
  // The library reads as many key bytes as its algorithm takes.
  if (m_keyData.size() < zimo::csp::SessionKeyBytes(m_algId)) {
    return Fail(pszFunction, L"Check key data size", NTE_BAD_KEY);
  }
  if (dwInLen > kMaxCipherInput) return Fail(pszFunction, L"Check data size", NTE_BAD_LEN);
  BYTE byMode = 0;
  const DWORD dwBlock = m_dwBlockLen / kBitsPerByte;
  if (dwBlock != 0) {
    byMode = GetZimoAlgMode();
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction, L"Zimo algorithm mode: 0x%x", static_cast<unsigned>(byMode));
    if (byMode == 0) return Fail(pszFunction, L"GetZimoAlgMode", NTE_BAD_ALGID);
  }
  *pCipher = SSessionCipher{pDevice, byAlg, byMode, dwBlock};
  return S_OK;
}

HRESULT CKeyHandle::InitCipher(const wchar_t* pszFunction, const SSessionCipher& cipher, BYTE byDirection,
                               const BYTE* pbIV) {
  const HRESULT hResult =
      cipher.pDevice != nullptr
          ? cipher.pDevice->SymmetricKeyInit(byDirection, cipher.byDeviceAlg, cipher.byMode, m_keyData.data(), pbIV,
                                             &m_pCipher)
          : CDeviceHandle::SymmetricKeyInitOnHost(byDirection, cipher.byDeviceAlg, cipher.byMode, m_keyData.data(),
                                                  pbIV, &m_pCipher);
  if (FAILED(hResult)) {
    m_pCipher = nullptr;
    return Fail(pszFunction, L"SymmetricKeyInit", hResult);
  }
  m_byCipherDirection = byDirection;
  return S_OK;
}

HRESULT CKeyHandle::OpenCipher(const wchar_t* pszFunction, const SSessionCipher& cipher, BYTE byDirection) {
  // A stream of the other direction is not this one's.
  if (m_pCipher != nullptr && m_byCipherDirection != byDirection) ResetCipher();
  if (m_pCipher == nullptr) {
    const HRESULT hResult = InitCipher(pszFunction, cipher, byDirection, m_iv.empty() ? nullptr : m_iv.data());
    if (FAILED(hResult)) return hResult;
    Pass(pszFunction, L"SymmetricKeyInit");
  }
  return S_OK;
}

// The open stream takes the input into *pWork; a final step ends the stream
// whatever it gives and appends its text.
HRESULT CKeyHandle::RunCipher(const wchar_t* pszFunction, const SSessionCipher& cipher, const BYTE* pbData,
                              DWORD dwInLen, BOOL bFinal, CSecureBuffer* pWork, DWORD* pdwUpdated, DWORD* pdwFinal) {
  CSecureBuffer& work = *pWork;
  work = CSecureBuffer(static_cast<std::size_t>(dwInLen) + kCipherSlack);
  if (work.empty()) {
    ResetCipher();
    return Fail(pszFunction, L"Allocate buffer", E_OUTOFMEMORY);
  }
  DWORD dwUpdated = static_cast<DWORD>(work.size());
  HRESULT hResult = CDeviceHandle::SymmetricKeyUpdate(m_pCipher, pbData, dwInLen, work.data(), &dwUpdated);
  if (FAILED(hResult)) {
    ResetCipher();
    return Fail(pszFunction, L"SymmetricKeyUpdate", hResult);
  }
  Pass(pszFunction, L"SymmetricKeyUpdate");
  *pdwUpdated = dwUpdated;
  *pdwFinal = 0;
  if (bFinal) {
    CSymKeyHandle* pCipher = m_pCipher;
    // The library ends the context in its final step whatever that gives.
    m_pCipher = nullptr;
    m_byCipherDirection = CSP_CIPHER_NONE;
    DWORD dwFinal = static_cast<DWORD>(work.size()) - dwUpdated;
    hResult = CDeviceHandle::SymmetricKeyFinal(pCipher, work.data() + dwUpdated, &dwFinal);
    if (FAILED(hResult)) return Fail(pszFunction, L"SymmetricKeyFinal", hResult);
    Pass(pszFunction, L"SymmetricKeyFinal");
    *pdwFinal = dwFinal;
  }
  return S_OK;
}

HRESULT CKeyHandle::SymmetricKeyEncrypt(BYTE* pbData, DWORD* pdwDataLen, DWORD dwBufLen, BOOL bFinal) {
  static constexpr wchar_t kFn[] = L"CKeyHandle::SymmetricKeyEncrypt";
  CSPTraceHelper scope(kFn);
  const DWORD dwInLen = *pdwDataLen;
  SSessionCipher cipher{};
  HRESULT hResult = PrepareSessionCipher(kFn, dwInLen, &cipher);
  if (FAILED(hResult)) return hResult;
  const DWORD dwBlock = cipher.dwBlockBytes;
  if (dwBlock != 0) {
    // A final step pads: a whole block more when the input fills its
    // blocks. Checked before the stream moves, so that a short buffer costs
    // the caller nothing.
    const DWORD dwNeeded = RoundUpToBlock(bFinal ? dwInLen + 1 : dwInLen, dwBlock);
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Block size: %d", static_cast<int>(dwNeeded));
    if (dwBufLen < dwNeeded) return zimo::csp::ShortBuffer(kFn, L"Check buffer size", dwNeeded, pdwDataLen);
  } else if (dwBufLen < dwInLen) {
    // A stream cipher's output is as long as its input.
    return zimo::csp::ShortBuffer(kFn, L"Check buffer size", dwInLen, pdwDataLen);
  }

  hResult = OpenCipher(kFn, cipher, CSP_CIPHER_ENCRYPT);
  if (FAILED(hResult)) return hResult;
  CSecureBuffer work;
  DWORD dwUpdated = 0;
  DWORD dwFinal = 0;
  hResult = RunCipher(kFn, cipher, pbData, dwInLen, bFinal, &work, &dwUpdated, &dwFinal);
  if (FAILED(hResult)) return hResult;
  // A block cipher's last step is one whole block or two; a stream
  // cipher's yields nothing.
  if (bFinal && ((dwBlock == 0 && dwFinal != 0) || (dwBlock != 0 && (dwFinal == 0 || dwFinal % dwBlock != 0)))) {
    return Fail(kFn, L"Check encrypted final data size", NTE_BAD_DATA);
  }
  const DWORD dwTotal = dwUpdated + dwFinal;
  if (dwTotal > dwBufLen) {
    // The stream has moved past this data: it cannot be offered again.
    ResetCipher();
    return zimo::csp::ShortBuffer(kFn, L"Check buffer size", dwTotal, pdwDataLen);
  }
  std::memcpy(pbData, work.data(), dwTotal);
  *pdwDataLen = dwTotal;
  return S_OK;
}

HRESULT CKeyHandle::SymmetricKeyDecrypt(BYTE* pbData, DWORD* pdwDataLen, BOOL bFinal) {
  static constexpr wchar_t kFn[] = L"CKeyHandle::SymmetricKeyDecrypt";
  CSPTraceHelper scope(kFn);
  const DWORD dwInLen = *pdwDataLen;
  SSessionCipher cipher{};
  HRESULT hResult = PrepareSessionCipher(kFn, dwInLen, &cipher);
  if (FAILED(hResult)) return hResult;
  const DWORD dwBlock = cipher.dwBlockBytes;
  // A block cipher's text comes in whole blocks, in every call.
  if (dwBlock != 0 && dwInLen % dwBlock != 0) return Fail(kFn, L"Check data size", NTE_BAD_DATA);

  hResult = OpenCipher(kFn, cipher, CSP_CIPHER_DECRYPT);
  if (FAILED(hResult)) return hResult;
  // The plain text replaces the cipher text in the caller's buffer, which is
  // only as long as this call's input. The library holds the last block of
  // a stream back for the padding of its final step; a non-final call must
  // give back every block it took, so it runs on a context of its own: its
  // text followed by one more block, whose plain text is what the library
  // holds back and is dropped, and the next call gets a context that starts
  // where this text ends (its last block is the next CBC chaining value).
  if (dwBlock != 0 && !bFinal) {
    if (dwInLen == 0) {
      *pdwDataLen = 0;
      return S_OK;
    }
    CSecureBuffer in(static_cast<std::size_t>(dwInLen) + dwBlock);
    CSecureBuffer work(static_cast<std::size_t>(dwInLen) + kCipherSlack);
    if (in.empty() || work.empty()) {
      ResetCipher();
      return Fail(kFn, L"Allocate buffer", E_OUTOFMEMORY);
    }
    std::memcpy(in.data(), pbData, dwInLen);
    std::memcpy(in.data() + dwInLen, pbData + dwInLen - dwBlock, dwBlock);
    DWORD dwUpdated = static_cast<DWORD>(work.size());
    hResult = CDeviceHandle::SymmetricKeyUpdate(m_pCipher, in.data(), static_cast<DWORD>(in.size()), work.data(),
                                                &dwUpdated);
    ResetCipher();
    if (FAILED(hResult)) return Fail(kFn, L"SymmetricKeyUpdate", hResult);
    Pass(kFn, L"SymmetricKeyUpdate");
    if (dwUpdated != dwInLen) return Fail(kFn, L"Check decrypted data size", NTE_BAD_DATA);
    const BYTE* pbyChain = cipher.byMode == ZI_MODE_ECB ? nullptr : pbData + dwInLen - dwBlock;
    hResult = InitCipher(kFn, cipher, CSP_CIPHER_DECRYPT, pbyChain);
    if (FAILED(hResult)) return hResult;
    std::memcpy(pbData, work.data(), dwInLen);
    *pdwDataLen = dwInLen;
    return S_OK;
  }

  CSecureBuffer work;
  DWORD dwUpdated = 0;
  DWORD dwFinal = 0;
  hResult = RunCipher(kFn, cipher, pbData, dwInLen, bFinal, &work, &dwUpdated, &dwFinal);
  if (FAILED(hResult)) return hResult;
  // Padding only ever shortens the text, and a stream cipher holds nothing
  // back: never more than the input, checked all the same.
  const DWORD dwTotal = dwUpdated + dwFinal;
  if (dwTotal > dwInLen) {
    ResetCipher();
    return Fail(kFn, L"Check decrypted data size", NTE_BAD_DATA);
  }
  std::memcpy(pbData, work.data(), dwTotal);
  *pdwDataLen = dwTotal;
  return S_OK;
}

void CKeyHandle::ResetCipher() {
  if (m_pCipher != nullptr) {
    // The final step is the only way the library frees a context; what it
    // yields of an abandoned stream is dropped in a wiped buffer. No token
    // is involved, so this works after the token has gone too.
    CWipedArray<kCipherSlack> last;
    unsigned nLast = static_cast<unsigned>(last.size());
    ::SymKeyFinal(m_pCipher, last.data(), &nLast);
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, L"CKeyHandle::ResetCipher", L"Cipher stream ended: %p",
                   static_cast<void*>(m_pCipher));
  }
  m_pCipher = nullptr;
  m_byCipherDirection = CSP_CIPHER_NONE;
}

// ---------------------------------------------------------------- key pairs

HRESULT CKeyHandle::AsymmetricKeyEncrypt(BYTE* pbData, DWORD* pdwDataLen, DWORD dwBufLen, bool bOaep) {
  static constexpr wchar_t kFn[] = L"CKeyHandle::AsymmetricKeyEncrypt";
  CSPTraceHelper scope(kFn);
  // Another party's public key verifies signatures only.
  if (IsHostPublicKey()) return Fail(kFn, L"Check key object", NTE_BAD_KEY);
  CDeviceHandle* pDevice = GetDeviceHandle();
  if (pDevice == nullptr) return Fail(kFn, L"Check device handle", MissingTokenResult(m_pOwner));
  if (m_pKeyObject == nullptr) return Fail(kFn, L"Check key object", NTE_BAD_KEY);
  const CContainerOperation operation(m_pOwner, m_dwKeySpec, this);
  if (const HRESULT hGone = operation.Check(kFn, NTE_BAD_KEYSET); FAILED(hGone)) return hGone;
  const DWORD dwInLen = *pdwDataLen;
  const bool bSm2 = IsSm2Algorithm(m_algId);
  if (bSm2) {
    if (dwInLen == 0 || dwInLen > kMaxCipherInput) return Fail(kFn, L"Check data size", NTE_BAD_LEN);
    // The caller's buffer needs room for the result: C1, C2 and C3, without
    // the 0x04 the library writes in front.
    const DWORD dwResult = dwInLen + zimo::csp::kSm2CipherOverhead;
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"SM2 encrypt flow. Target size: %d", static_cast<int>(dwResult + 1));
    if (dwBufLen < dwResult) return zimo::csp::ShortBuffer(kFn, L"Check buffer size", dwResult, pdwDataLen);
    CSecureBuffer cipher(static_cast<std::size_t>(dwResult) + 1);
    if (cipher.empty()) return Fail(kFn, L"Allocate buffer", E_OUTOFMEMORY);
    DWORD dwOut = static_cast<DWORD>(cipher.size());
    const HRESULT hResult = pDevice->AsymmetricKeyEncrypt(m_pKeyObject, pbData, dwInLen, cipher.data(), &dwOut);
    if (FAILED(hResult)) return Fail(kFn, L"AsymmetricKeyEncrypt", hResult);
    Pass(kFn, L"AsymmetricKeyEncrypt");
    if (dwOut != dwResult + 1 || cipher.data()[0] != 0x04) return Fail(kFn, L"Check encrypted data", NTE_BAD_DATA);
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Remove 0x04 header");
    std::memcpy(pbData, cipher.data() + 1, dwResult);
    *pdwDataLen = dwResult;
    return S_OK;
  }

  const DWORD dwModulus = m_dwKeyLen / kBitsPerByte;
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"RSA encrypt flow. Target size: %d", static_cast<int>(dwModulus));
  if (dwModulus <= kPkcs1Overhead) return Fail(kFn, L"Check key length", NTE_BAD_KEY);
  if (dwBufLen < dwModulus) return zimo::csp::ShortBuffer(kFn, L"Check buffer size", dwModulus, pdwDataLen);
  CSecureBuffer cipher(dwModulus);
  if (cipher.empty()) return Fail(kFn, L"Allocate buffer", E_OUTOFMEMORY);
  if (bOaep) {
    // The device library pads with v1.5 only: OAEP is padded and encrypted
    // on the host, with the same public key.
    if (dwModulus <= zimo::csp::kOaepSha1Overhead || dwInLen > dwModulus - zimo::csp::kOaepSha1Overhead) {
      return Fail(kFn, L"Check data size", NTE_BAD_LEN);
    }
    const HRESULT hResult = EncryptOaepOnHost(pbData, dwInLen, cipher.data(), dwModulus);
    if (FAILED(hResult)) return Fail(kFn, L"EncryptOaepOnHost", hResult);
    Pass(kFn, L"EncryptOaepOnHost");
  } else {
    // PKCS #1 v1.5 takes at most k - 11 bytes. Checked here, so that no
    // caller data ever reaches the library's raw path for ready-made blocks.
    if (dwInLen > dwModulus - kPkcs1Overhead) return Fail(kFn, L"Check data size", NTE_BAD_LEN);
    DWORD dwOut = dwModulus;
    const HRESULT hResult = pDevice->AsymmetricKeyEncrypt(m_pKeyObject, pbData, dwInLen, cipher.data(), &dwOut);
    if (FAILED(hResult)) return Fail(kFn, L"AsymmetricKeyEncrypt", hResult);
    Pass(kFn, L"AsymmetricKeyEncrypt");
    if (dwOut != dwModulus) return Fail(kFn, L"Check encrypted data", NTE_BAD_DATA);
  }
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Swap order of data at last for RSA flow");
  std::reverse_copy(cipher.data(), cipher.data() + dwModulus, pbData);
  *pdwDataLen = dwModulus;
  return S_OK;
}

HRESULT CKeyHandle::AsymmetricKeyDecrypt(BYTE* pbData, DWORD* pdwDataLen, bool bOaep) {
  static constexpr wchar_t kFn[] = L"CKeyHandle::AsymmetricKeyDecrypt";
  CSPTraceHelper scope(kFn);
  CDeviceHandle* pDevice = GetDeviceHandle();
  if (pDevice == nullptr) return Fail(kFn, L"Check device handle", MissingTokenResult(m_pOwner));
  if (m_pKeyObject == nullptr) return Fail(kFn, L"Check key object", NTE_BAD_KEY);
  const CContainerOperation operation(m_pOwner, m_dwKeySpec, this);
  if (const HRESULT hGone = operation.Check(kFn, NTE_BAD_KEYSET); FAILED(hGone)) return hGone;
  const BOOL bSilent = m_pOwner != nullptr ? m_pOwner->IsSilent() : TRUE;
  const DWORD dwInLen = *pdwDataLen;

  if (IsSm2Algorithm(m_algId)) {
    // C1 and C3 alone hold no plain text: refused before the token is asked.
    if (dwInLen <= zimo::csp::kSm2CipherOverhead || dwInLen > kMaxCipherInput) {
      return Fail(kFn, L"Check cipher data size", NTE_BAD_DATA);
    }
    const DWORD dwTarget = dwInLen - zimo::csp::kSm2CipherOverhead;
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"SM2 decrypt flow. Target size: %d", static_cast<int>(dwTarget));
    CSecureBuffer cipher(static_cast<std::size_t>(dwInLen) + 1);
    CSecureBuffer plain(dwTarget);
    if (cipher.empty() || plain.empty()) return Fail(kFn, L"Allocate buffer", E_OUTOFMEMORY);
    cipher.data()[0] = 0x04;
    std::memcpy(cipher.data() + 1, pbData, dwInLen);
    DWORD dwOut = dwTarget;
    const HRESULT hResult = pDevice->AsymmetricKeyDecrypt(m_pKeyObject, cipher.data(), dwInLen + 1, plain.data(),
                                                          &dwOut, bSilent);
    if (FAILED(hResult)) return Fail(kFn, L"AsymmetricKeyDecrypt", hResult);
    Pass(kFn, L"AsymmetricKeyDecrypt");
    if (dwOut > dwTarget) return Fail(kFn, L"Check decrypted data size", NTE_BAD_DATA);
    std::memcpy(pbData, plain.data(), dwOut);
    *pdwDataLen = dwOut;
    return S_OK;
  }

  const DWORD dwModulus = m_dwKeyLen / kBitsPerByte;
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"RSA decrypt flow. Target size: %d", static_cast<int>(dwModulus));
  if (dwModulus == 0 || dwInLen != dwModulus) return Fail(kFn, L"Check cipher data size", NTE_BAD_DATA);
  CSecureBuffer cipher(dwModulus);
  CSecureBuffer block(dwModulus);
  if (cipher.empty() || block.empty()) return Fail(kFn, L"Allocate buffer", E_OUTOFMEMORY);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Swap order of data to decrypt first");
  std::reverse_copy(pbData, pbData + dwModulus, cipher.data());
  DWORD dwOut = dwModulus;
  const HRESULT hResult =
      pDevice->AsymmetricKeyDecrypt(m_pKeyObject, cipher.data(), dwModulus, block.data(), &dwOut, bSilent);
  if (FAILED(hResult)) return Fail(kFn, L"AsymmetricKeyDecrypt", hResult);
  Pass(kFn, L"AsymmetricKeyDecrypt");
  // One answer for every malformed block, found in constant time: the
  // caller learns nothing of where a block went wrong. The token returns
  // the bare RSA result, so the padding the caller named is the only one
  // accepted.
  DWORD dwOffset = 0;
  bool bFound = false;
  if (dwOut == dwModulus) {
    bFound = bOaep ? zimo::csp::DecodeOaepSha1Block(std::span<BYTE>(block.data(), dwModulus), &dwOffset)
                   : zimo::csp::FindPkcs1Type2Message(zimo::csp::ConstByteSpan(block.data(), dwModulus), &dwOffset);
  }
  if (!bFound) return Fail(kFn, L"Check decrypted data padding", NTE_BAD_DATA);
  const DWORD dwMessage = dwModulus - dwOffset;
  std::memcpy(pbData, block.data() + dwOffset, dwMessage);
  *pdwDataLen = dwMessage;
  return S_OK;
}

// ---------------------------------------------------------------- stream parameters

HRESULT CKeyHandle::SetIV(const BYTE* pbData) {
  static constexpr wchar_t kFn[] = L"CKeyHandle::SetIV";
  CSPTraceHelper scope(kFn);
  if (m_dwIVLen == 0) return Fail(kFn, L"Check IV bits", E_INVALIDARG);
  if (pbData == nullptr) return Fail(kFn, L"Check parameter", E_INVALIDARG);
  // The new IV is ready before the old one goes: a failed allocation leaves
  // the key as it was.
  CSecureBuffer iv(m_dwIVLen / kBitsPerByte);
  if (iv.empty()) return Fail(kFn, L"Allocate buffer", E_OUTOFMEMORY);
  std::memcpy(iv.data(), pbData, iv.size());
  m_iv = std::move(iv);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"IV data:");
  TraceHexDump(m_iv.data(), static_cast<DWORD>(m_iv.size()));
  // The next call starts a stream from this IV.
  ResetCipher();
  return S_OK;
}

HRESULT CKeyHandle::GetIV(BYTE* pbData, DWORD* pdwDataLen) {
  static constexpr wchar_t kFn[] = L"CKeyHandle::GetIV";
  CSPTraceHelper scope(kFn);
  if (pdwDataLen == nullptr) return Fail(kFn, L"Check parameter", E_INVALIDARG);
  if (m_iv.empty()) return Fail(kFn, L"Check IV data", NTE_BAD_DATA);
  const DWORD dwLen = static_cast<DWORD>(m_iv.size());
  if (pbData != nullptr) {
    if (*pdwDataLen < dwLen) return zimo::csp::ShortBuffer(kFn, L"Check buffer size", dwLen, pdwDataLen);
    std::memcpy(pbData, m_iv.data(), dwLen);
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"IV data:");
    TraceHexDump(m_iv.data(), dwLen);
  }
  *pdwDataLen = dwLen;
  return S_OK;
}

HRESULT CKeyHandle::SetMode(const BYTE* pbData) {
  static constexpr wchar_t kFn[] = L"CKeyHandle::SetMode";
  CSPTraceHelper scope(kFn);
  if (pbData == nullptr) return Fail(kFn, L"Check parameter", E_INVALIDARG);
  // Any value is kept; one the ciphers do not know is refused when the key
  // is used.
  std::memcpy(&m_dwMode, pbData, sizeof(m_dwMode));
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Mode: 0x%08x", static_cast<unsigned>(m_dwMode));
  ResetCipher();
  return S_OK;
}
