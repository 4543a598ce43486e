/*
 * Runs an SM4 session on the token and keeps on the host only the bytes that do not yet form a
 * block to send. A handle needs its key imported by SetKey and its session opened by Init, in that
 * order; Initialize does both and hands out the finished object. Update then streams whole blocks
 * and Final closes the session with the last one, while Encrypt does both for one buffer. They
 * share m_rgbyWork with its fill count m_nFinalLen, and the direction and padding that Init
 * stored. Another message needs another Init, and token commands run under the device mutex.
 */
#include <zimo/CGMSymKeyHandle.h>

#include <zimo/ZiTrace.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

ZI_TRACE_SOURCE("GMSymKeyHandle.cpp");

namespace {

// Init translates ZI_CRYPT_ENCRYPT and ZI_CRYPT_DECRYPT into these values, which m_byDirection
// keeps and the token's init, update and final commands receive.
constexpr BYTE kDirEncrypt = 1;
constexpr BYTE kDirDecrypt = 0;

}  // namespace

CGMSymKeyHandle::~CGMSymKeyHandle() = default;

// Builds the handle, imports the key and opens a PKCS-padded session. The algorithm argument is
// ignored: the cipher is fixed to ZI_ALG_TOKEN_CIPHER. pbyKey must point to a full 16-byte key,
// since SM4 keys and blocks have the same size. *ppHandle is written only on success, and the
// caller then owns the object; until that point the unique_ptr frees it on a failed step.
HRESULT CGMSymKeyHandle::Initialize(CDeviceContext* pDeviceContext, BYTE /*byAlgID*/, BYTE byCryptType, BYTE byMode,
                                    const BYTE* pbyKey, const BYTE* pbyIV, CSymKeyHandle** ppHandle) {
  static const wchar_t* const kFn = L"CGMSymKeyHandle::Initialize";
  if (ppHandle == nullptr) {
    ZI_FAIL(kFn, L"CHECK ppHandle", L"NULL == ppHandle", ZI_ERR_INVALID_PARAMETER);
  }
  if (pDeviceContext == nullptr) {
    ZI_FAIL(kFn, L"CHECK pDeviceContext", L"NULL == pDeviceContext", ZI_ERR_INVALID_PARAMETER);
  }
  std::unique_ptr<CGMSymKeyHandle> pSymmetricKey(new (std::nothrow) CGMSymKeyHandle(pDeviceContext));
  if (!pSymmetricKey) {
    ZI_FAIL(kFn, L"new CGMSymKeyHandle", L"NULL == pSymmetricKey", ZI_ERR_NO_MEMORY);
  }
  ZiTraceNote(L"ZI_GMSYMKEY_HANDLE", L"new CGMSymKeyHandle");
  // Algorithm in the high byte, mode in the low byte. Init composes the same value again, so the
  // session finds the key imported here; change both places together.
  const WORD wKeyRef = static_cast<WORD>((ZI_ALG_TOKEN_CIPHER << 8) | byMode);
  HRESULT hResult = pSymmetricKey->SetKey(wKeyRef, pbyKey, SM4_BLOCK_SIZE);
  ZI_STEP(kFn, L"SetKey", hResult);
  hResult = pSymmetricKey->Init(ZI_ALG_TOKEN_CIPHER, byCryptType, byMode, pbyIV, ZI_PAD_PKCS);
  ZI_STEP(kFn, L"Init", hResult);
  *ppHandle = pSymmetricKey.release();
  return ZI_ERR_OK;
}

// Imports the key under the reference wAlgID, which must match the one Init later builds. The
// mutex is held across both token exchanges, so no other holder can slip in between the session
// key setup and the import.
HRESULT CGMSymKeyHandle::SetKey(WORD wAlgID, const BYTE* pbyKey, unsigned nLen) {
  static const wchar_t* const kFn = L"CGMSymKeyHandle::SetKey";
  if (pbyKey == nullptr || nLen == 0) {
    ZI_FAIL(kFn, L"CHECK pbyKey", L"NULL == pbyKey || 0 == nLen", ZI_ERR_INVALID_PARAMETER);
  }
  if (m_pDeviceContext == nullptr) {
    ZI_FAIL(kFn, L"CHECK m_pDeviceContext", L"NULL == m_pDeviceContext", ZI_ERR_INVALID_HANDLE);
  }
  CDevMutexLock lock(m_pDeviceContext);
  if (lock.Result() != ZI_ERR_OK) {
    ZI_FAIL(kFn, L"WaitDevMutex", L"ZI_ERR_OK != hResult", ZiFoldResult(lock.Result()));
  }
  HRESULT hResult = m_pDeviceContext->SetSessionKey(FALSE);
  if (hResult != ZI_ERR_OK) {
    ZI_FAIL(kFn, L"pDeviceContext->SetSessionKey", L"ZI_ERR_OK != hResult", ZiFoldResult(hResult));
  }
  CAPDUKey* pApduKey = m_pDeviceContext->GetAPDUKey();
  if (pApduKey == nullptr) {
    ZI_FAIL(kFn, L"CHECK GetAPDUKey", L"NULL == pApduKey", ZI_ERR_INVALID_HANDLE);
  }
  hResult = pApduKey->ImportSymKey(wAlgID, pbyKey, nLen);
  ZI_STEP(kFn, L"pDeviceContext->GetAPDUKey()->ImportSymKey", hResult);
  return ZI_ERR_OK;
}

// Opens a token session and resets the host side. A non-null pbyIV must supply 16 bytes; with a
// null one the local buffer is sent as constructed. Calling it again drops bytes still held from
// an unfinished message.
HRESULT CGMSymKeyHandle::Init(BYTE byAlgID, BYTE byCryptType, BYTE byMode, const BYTE* pbyIV, int nPadding) {
  static const wchar_t* const kFn = L"CGMSymKeyHandle::Init";
  if (byAlgID != ZI_ALG_TOKEN_CIPHER && byAlgID != ZI_ALG_SM4) {
    ZI_FAIL(kFn, L"CHECK byAlgID", L"TRUE", ZI_ERR_INVALID_ALGORITHM);
  }
  if (m_pDeviceContext == nullptr) {
    ZI_FAIL(kFn, L"CHECK m_pDeviceContext", L"NULL == m_pDeviceContext", ZI_ERR_INVALID_HANDLE);
  }
  BYTE byDirection = kDirEncrypt;
  if (byCryptType == ZI_CRYPT_ENCRYPT) {
    byDirection = kDirEncrypt;
  } else if (byCryptType == ZI_CRYPT_DECRYPT) {
    byDirection = kDirDecrypt;
  } else {
    ZI_FAIL(kFn, L"CHECK byCryptType", L"TRUE", ZI_ERR_INVALID_KEY_TYPE);
  }
  CWipedArray<SM4_BLOCK_SIZE> iv;
  if (pbyIV != nullptr) {
    std::memcpy(iv.data(), pbyIV, SM4_BLOCK_SIZE);
  }
  const WORD wKeyRef = static_cast<WORD>((byAlgID << 8) | byMode);
  CDevMutexLock lock(m_pDeviceContext);
  if (lock.Result() != ZI_ERR_OK) {
    ZI_FAIL(kFn, L"WaitDevMutex", L"ZI_ERR_OK != hResult", ZiFoldResult(lock.Result()));
  }
  CAPDUCrypto* pApduCrypto = m_pDeviceContext->GetAPDUCrypto();
  if (pApduCrypto == nullptr) {
    ZI_FAIL(kFn, L"CHECK GetAPDUCrypto", L"NULL == pApduCrypto", ZI_ERR_INVALID_HANDLE);
  }
  // Bytes held for an earlier session must not leak into this one.
  m_nFinalLen = 0;
  ZiSecureZero(m_rgbyWork.data(), m_rgbyWork.size());
  const HRESULT hResult = pApduCrypto->SymEncryptInit(byDirection, wKeyRef, iv.data());
  if (hResult != ZI_ERR_OK) {
    ZI_FAIL(kFn, L"pDeviceContext->GetAPDUCrypto()->SymEncryptInit", L"ZI_ERR_OK != hResult", ZiFoldResult(hResult));
  }
  // Stored only after the token accepts the session. The non-zero m_nBlockLen is also what tells
  // Encrypt that Init has succeeded.
  m_byDirection = byDirection;
  m_nBlockLen = SM4_BLOCK_SIZE;
  m_nPadding = nPadding;
  ZiTraceStep(kFn, L"pDeviceContext->GetAPDUCrypto()->SymEncryptInit");
  return ZI_ERR_OK;
}

// Sends as many whole blocks as held and new bytes make up, and holds back the rest. *pnOutLen is
// the room on entry and the bytes written on return. If a chunk fails midway it reports the output
// already delivered, and the held bytes are gone, so the message cannot be continued.
HRESULT CGMSymKeyHandle::Update(const BYTE* pbyIn, unsigned nInLen, BYTE* pbyOut, unsigned* pnOutLen) {
  static const wchar_t* const kFn = L"CGMSymKeyHandle::Update";
  const wchar_t* const pszStep = m_byDirection == kDirEncrypt ? L"pDeviceContext->GetAPDUCrypto()->SymEncryptUpdate"
                                                              : L"pDeviceContext->GetAPDUCrypto()->SymDecryptUpdate";
  if (pnOutLen == nullptr) {
    ZI_FAIL(kFn, L"CHECK pnOutLen", L"NULL == pnOutLen", ZI_ERR_INVALID_PARAMETER);
  }
  if (m_pDeviceContext == nullptr) {
    *pnOutLen = 0;
    ZI_FAIL(kFn, L"CHECK m_pDeviceContext", L"NULL == m_pDeviceContext", ZI_ERR_INVALID_PARAMETER);
  }
  if (pbyIn == nullptr && nInLen != 0) {
    ZI_FAIL(kFn, L"CHECK pbyIn", L"NULL == pbyIn && 0 != nInLen", ZI_ERR_INVALID_PARAMETER);
  }
  // Encrypting with 5 bytes held and 30 new ones gives 35: 32 go out and 3 stay. Decrypting 32
  // bytes with none held sends 16 and keeps 16. The 64-bit sum cannot wrap.
  const std::uint64_t nTotal = static_cast<std::uint64_t>(nInLen) + m_nFinalLen;
  std::uint64_t nKeep = nTotal % SM4_BLOCK_SIZE;
  // Decrypting, the last whole block waits for Final to check its padding;
  // with nothing at all there is no block to hold.
  if (m_byDirection == kDirDecrypt && nKeep == 0 && nTotal != 0) {
    nKeep = SM4_BLOCK_SIZE;
  }
  const std::uint64_t nOutLen = nTotal - nKeep;
  // One held byte plus an input of 4294967295 makes 4294967296 bytes to send, which the 32-bit
  // output length cannot express.
  if (nOutLen > UINT_MAX) {
    ZI_FAIL(kFn, L"CHECK nInLen", L"nEncLen > UINT_MAX", ZI_ERR_INVALID_LENGTH);
  }
  // A size query: it returns before any state changes, so the same input can be passed again with
  // a buffer.
  if (pbyOut == nullptr) {
    ZiTraceNote(kFn, L"CHECK pbyOutbuf");
    *pnOutLen = static_cast<unsigned>(nOutLen);
    return ZI_ERR_OK;
  }
  if (*pnOutLen < nOutLen) {
    ZI_FAIL(kFn, L"CHECK *pnOutlen SIZE", L"*pnOutlen < nEncLen", ZI_ERR_BUFFER_TOO_SMALL);
  }
  *pnOutLen = 0;
  // Too little for a block to send, so the input joins the held bytes without a token command or
  // the mutex: 5 held and 6 new leave 11 held.
  if (nOutLen == 0) {
    if (nInLen != 0) {
      std::memcpy(m_rgbyWork.data() + m_nFinalLen, pbyIn, nInLen);
    }
    m_nFinalLen = static_cast<unsigned>(nTotal);
    return ZI_ERR_OK;
  }
  CDevMutexLock lock(m_pDeviceContext);
  if (lock.Result() != ZI_ERR_OK) {
    ZI_FAIL(kFn, L"WaitDevMutex", L"ZI_ERR_OK != hResult", ZiFoldResult(lock.Result()));
  }
  CAPDUCrypto* pApduCrypto = m_pDeviceContext->GetAPDUCrypto();
  if (pApduCrypto == nullptr) {
    ZI_FAIL(kFn, L"CHECK GetAPDUCrypto", L"NULL == pApduCrypto", ZI_ERR_INVALID_HANDLE);
  }
  const BYTE* pbyNext = pbyIn;
  unsigned nLeft = static_cast<unsigned>(nOutLen);
  unsigned nWritten = 0;
  CWipedArray<ZI_SYM_REPLY_CAPACITY> reply;
  while (nLeft != 0) {
    // nOutLen is a whole number of blocks and the held-back bytes are at
    // most one, so they always fit into the first chunk.
    const unsigned nChunk = std::min(nLeft, ZI_GMSYM_CHUNK_LEN);
    // The first chunk starts with the held bytes: with 5 held, a 32-byte chunk takes 27 from the
    // input. m_nFinalLen is then cleared, so later chunks come wholly from the input.
    const unsigned nFromInput = nChunk - m_nFinalLen;
    std::memcpy(m_rgbyWork.data() + m_nFinalLen, pbyNext, nFromInput);
    pbyNext += nFromInput;
    m_nFinalLen = 0;
    // Capacity going in, reply length coming out, so it must be set afresh for every chunk.
    DWORD nReply = ZI_SYM_REPLY_CAPACITY;
    const HRESULT hResult = pApduCrypto->SymEncryptUpdate(m_byDirection, m_rgbyWork.data(), nChunk, reply.data(),
                                                          &nReply);
    if (hResult != ZI_ERR_OK) {
      ZiSecureZero(m_rgbyWork.data(), m_rgbyWork.size());
      *pnOutLen = nWritten;
      ZI_FAIL(kFn, pszStep, L"ZI_ERR_OK != hResult", ZiFoldResult(hResult));
    }
    // The caller's room was computed from the input: a longer answer would
    // overrun it, a shorter one would lose data.
    if (nReply != nChunk) {
      ZiSecureZero(m_rgbyWork.data(), m_rgbyWork.size());
      *pnOutLen = nWritten;
      ZI_FAIL(kFn, L"CHECK nReplyLen", L"nReplyLen != nChunkLen", ZI_ERR_INVALID_LENGTH);
    }
    std::memcpy(pbyOut + nWritten, reply.data(), nChunk);
    nWritten += nChunk;
    nLeft -= nChunk;
  }
  ZiSecureZero(m_rgbyWork.data(), m_rgbyWork.size());
  // The held bytes went out with the first chunk, so the remainder is exactly the unread end of
  // the input: 0 to 15 bytes encrypting, 1 to 16 decrypting.
  std::memcpy(m_rgbyWork.data(), pbyNext, static_cast<std::size_t>(nKeep));
  m_nFinalLen = static_cast<unsigned>(nKeep);
  *pnOutLen = nWritten;
  ZiTraceStep(kFn, pszStep);
  return ZI_ERR_OK;
}

// Pads or unpads the last block and ends the token session. *pnOutLen is not read as a capacity
// here, so pbyOut must have room for up to one block.
HRESULT CGMSymKeyHandle::Final(BYTE* pbyOut, unsigned* pnOutLen) {
  static const wchar_t* const kFn = L"CGMSymKeyHandle::Final";
  if (pnOutLen == nullptr) {
    ZI_FAIL(kFn, L"CHECK pnOutLen", L"NULL == pnOutLen", ZI_ERR_INVALID_PARAMETER);
  }
  if (m_pDeviceContext == nullptr) {
    *pnOutLen = 0;
    ZI_FAIL(kFn, L"CHECK m_pDeviceContext", L"NULL == m_pDeviceContext", ZI_ERR_INVALID_PARAMETER);
  }
  // Answers with the upper bound of one block and leaves the session open; the real call may
  // report less, down to 0 when decrypting.
  if (pbyOut == nullptr) {
    ZiTraceNote(kFn, L"CHECK pbyOutbuf");
    *pnOutLen = SM4_BLOCK_SIZE;
    return ZI_ERR_OK;
  }
  *pnOutLen = 0;
  const bool bEncrypt = m_byDirection == kDirEncrypt;
  const unsigned nHeld = m_nFinalLen;
  // Without padding a partial block cannot be encrypted. This is refused before the final command,
  // so the held bytes are kept.
  if (bEncrypt && nHeld != 0 && m_nPadding == ZI_PAD_NO0) {
    ZI_FAIL(kFn, L"CHECK m_nFinalLen and m_nPadding", L"0 == m_nPadding", ZI_ERR_INVALID_LENGTH);
  }
  // Update holds back a full block when the cipher text ends on a block boundary; another non-zero
  // count means the text was not a multiple of 16.
  if (!bEncrypt && nHeld != 0 && nHeld != SM4_BLOCK_SIZE) {
    ZI_FAIL(kFn, L"CHECK m_nFinalLen", L"m_nFinalLen > 0 && m_nFinalLen != SM4_BLOCK_SIZE", ZI_ERR_INVALID_LENGTH);
  }
  CDevMutexLock lock(m_pDeviceContext);
  if (lock.Result() != ZI_ERR_OK) {
    ZI_FAIL(kFn, L"WaitDevMutex", L"ZI_ERR_OK != hResult", ZiFoldResult(lock.Result()));
  }
  CAPDUCrypto* pApduCrypto = m_pDeviceContext->GetAPDUCrypto();
  if (pApduCrypto == nullptr) {
    ZI_FAIL(kFn, L"CHECK GetAPDUCrypto", L"NULL == pApduCrypto", ZI_ERR_INVALID_HANDLE);
  }
  // The final command ends the session whatever happens next.
  m_nFinalLen = 0;
  unsigned nSend = nHeld;
  if (bEncrypt && m_nPadding != ZI_PAD_NO0) {
    // Update leaves at most 15 bytes when encrypting, so the pad is 1 to 16: 5 held bytes get
    // eleven bytes of value 11, and none held get a whole block of 16s, which lets decryption
    // always find padding.
    const BYTE byPad = static_cast<BYTE>(SM4_BLOCK_SIZE - nHeld);
    std::memset(m_rgbyWork.data() + nHeld, byPad, byPad);
    nSend = SM4_BLOCK_SIZE;
  }
  CWipedArray<ZI_SYM_REPLY_CAPACITY> reply;
  DWORD nReply = ZI_SYM_REPLY_CAPACITY;
  const HRESULT hResult = pApduCrypto->SymEncryptFinal(m_byDirection, nSend != 0 ? m_rgbyWork.data() : nullptr, nSend,
                                                       reply.data(), &nReply);
  // Wiped before the result is examined, so the failure paths leave no plain text behind either.
  ZiSecureZero(m_rgbyWork.data(), m_rgbyWork.size());
  if (hResult != ZI_ERR_OK) {
    ZI_FAIL(kFn, bEncrypt ? L"pDeviceContext->GetAPDUCrypto()->SymEncryptFinal"
                     : L"pDeviceContext->GetAPDUCrypto()->SymDecryptFinal", L"ZI_ERR_OK != hResult", ZiFoldResult(hResult));
  }
  // The padding check below indexes the reply by block position, so a reply of another length must
  // not reach it.
  if (nReply != nSend) {
    ZI_FAIL(kFn, L"CHECK nReplyLen", L"nReplyLen != nSendLen", ZI_ERR_INVALID_LENGTH);
  }
  unsigned nOut = nSend;
  if (!bEncrypt && m_nPadding != ZI_PAD_NO0) {
    // A padded cipher text is at least one block; an empty one has no
    // padding to strip.
    if (nSend == 0) {
      ZI_FAIL(kFn, L"CHECK m_nFinalLen", L"0 == m_nFinalLen && ZI_PAD_NO0 != m_nPadding", ZI_ERR_INVALID_LENGTH);
    }
    const BYTE byLastVal = reply[SM4_BLOCK_SIZE - 1];
    if (byLastVal == 0 || byLastVal > SM4_BLOCK_SIZE) {
      ZI_FAIL(kFn, L"CHECK Padding", L"byLastVal == 0 || byLastVal > SM4_BLOCK_SIZE", ZI_ERR_TOKEN_PADDING);
    }
    // A last byte of 4 requires bytes 12 to 15 to be 4 and leaves 12 bytes of data; a last byte of
    // 16 leaves none. Nothing is copied to pbyOut until the whole padding matches.
    for (unsigned i = SM4_BLOCK_SIZE - byLastVal; i < SM4_BLOCK_SIZE; ++i) {
      if (reply[i] != byLastVal) {
        ZI_FAIL(kFn, L"CHECK Padding", L"TRUE", ZI_ERR_TOKEN_PADDING);
      }
    }
    nOut = SM4_BLOCK_SIZE - byLastVal;
  }
  std::memcpy(pbyOut, reply.data(), nOut);
  *pnOutLen = nOut;
  ZiTraceStep(kFn, bEncrypt ? L"pDeviceContext->GetAPDUCrypto()->SymEncryptFinal"
                            : L"pDeviceContext->GetAPDUCrypto()->SymDecryptFinal");
  return ZI_ERR_OK;
}

// Runs Update and Final over one buffer in whichever direction Init chose, so it decrypts as well.
// Bytes held from earlier Update calls count towards the length.
HRESULT CGMSymKeyHandle::Encrypt(const BYTE* pbyIn, unsigned nInLen, BYTE* pbyOut, unsigned* pnOutLen) {
  static const wchar_t* const kFn = L"CGMSymKeyHandle::Encrypt";
  if (pnOutLen == nullptr) {
    ZI_FAIL(kFn, L"CHECK pnOutLen", L"NULL == pnOutLen", ZI_ERR_INVALID_PARAMETER);
  }
  if (pbyIn == nullptr && nInLen != 0) {
    ZI_FAIL(kFn, L"CHECK pbyIn", L"NULL == pbyIn", ZI_ERR_INVALID_PARAMETER);
  }
  if (m_pDeviceContext == nullptr || m_nBlockLen == 0) {
    ZI_FAIL(kFn, L"CHECK m_nBlockLen", L"0 == m_nBlockLen", ZI_ERR_ALGORITHM_INIT);
  }
  const std::uint64_t nTotal = static_cast<std::uint64_t>(m_nFinalLen) + nInLen;
  std::uint64_t nEncLen = nTotal;
  // Padding adds at least one byte: 20 bytes become 32, and 32 become 48. When decrypting, nEncLen
  // stays the cipher text length, an upper bound because the stripped padding is not known yet.
  if (m_byDirection == kDirEncrypt && m_nPadding != ZI_PAD_NO0) {
    nEncLen = SM4_BLOCK_SIZE * (nTotal / SM4_BLOCK_SIZE + 1);
  } else if (nTotal % SM4_BLOCK_SIZE != 0) {
    ZI_FAIL(kFn, L"CHECK nInlen", L"0 != nInlen % m_nBlockLen", ZI_ERR_INVALID_LENGTH);
  }
  if (nEncLen > UINT_MAX) {
    ZI_FAIL(kFn, L"CHECK nInlen", L"nEncLen > UINT_MAX", ZI_ERR_INVALID_LENGTH);
  }
  if (pbyOut == nullptr) {
    ZiTraceNote(kFn, L"CHECK pbEncryptedData");
    *pnOutLen = static_cast<unsigned>(nEncLen);
    return ZI_ERR_OK;
  }
  if (*pnOutLen < nEncLen) {
    ZI_FAIL(kFn, L"CHECK *pulEncryptedLen SIZE", L"*pnOutlen < nEncLen", ZI_ERR_BUFFER_TOO_SMALL);
  }
  // One hold for the whole buffer keeps its commands together on the token.
  CDevMutexLock lock(m_pDeviceContext);
  // Update and Final take the same mutex again while this hold lasts, so the lock has to allow
  // nesting within one thread.
  if (lock.Result() != ZI_ERR_OK) {
    ZI_FAIL(kFn, L"WaitDevMutex", L"ZI_ERR_OK != hResult", ZiFoldResult(lock.Result()));
  }
  unsigned nUpdated = static_cast<unsigned>(nEncLen);
  HRESULT hResult = Update(pbyIn, nInLen, pbyOut, &nUpdated);
  if (hResult != ZI_ERR_OK) {
    *pnOutLen = nUpdated;
    ZI_FAIL(kFn, L"Update", L"ZI_ERR_OK != hResult", hResult);
  }
  // Final does not read this value; the room was settled above. Encrypting 20 bytes, Update writes
  // 16 and Final 16, which together fill the 32 computed.
  unsigned nFinal = 0;
  hResult = Final(pbyOut + nUpdated, &nFinal);
  if (hResult != ZI_ERR_OK) {
    *pnOutLen = nUpdated;
    ZI_FAIL(kFn, L"Final", L"ZI_ERR_OK != hResult", hResult);
  }
  *pnOutLen = nUpdated + nFinal;
  ZiTraceStep(kFn, L"Final");
  return ZI_ERR_OK;
}
