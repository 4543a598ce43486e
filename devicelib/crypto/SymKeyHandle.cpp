/*
 * Runs the host's symmetric ciphers in two ways: a one-shot CBC call that needs no object, and a
 * handle that carries a key, a cipher context and a count of held-back bytes across calls. A
 * handle moves through SetKey, Init, Update as often as needed, and one Final; its whole-buffer
 * Encrypt is an Update and a Final in one. Init needs the stored key, Update and Final need the
 * context Init made, and Final gives that context up, so the next operation starts with Init
 * again, on the same key. Both ways end in the SoftCrypto functions, which take no output
 * capacity, so the size checks are made here.
 */
#include <zimo/SymKeyHandle.h>

#include <zimo/ZiSecureBuffer.h>
#include <zimo/ZiTrace.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

ZI_TRACE_SOURCE("SymKeyHandle.cpp");

namespace {

// The widest block of the host ciphers (SM4).
constexpr unsigned kLargestBlock = 16;

// Room the one-shot cipher needs beyond the input: one padding block.
constexpr unsigned kChannelSlack = 16;

// Works in a private buffer and copies to pbyOut only after the final step has succeeded, so a
// failed call leaves pbyOut untouched and, once past the first check, *pnOutLen at 0. For the same
// reason pbyIn and pbyOut may overlap. No capacity is passed in: pbyOut must have room for the
// whole result, up to nInLen plus one block when encrypting.
HRESULT ChannelCipher(const wchar_t* kFn, bool bEncrypt, BYTE byAlgID, const BYTE* pbyKey, const BYTE* pbyIn,
                      unsigned nInLen, BYTE* pbyOut, unsigned* pnOutLen) {
  if (pnOutLen == nullptr) {
    ZI_FAIL(kFn, L"CHECK pnOutLen", L"NULL == pnOutLen", ZI_ERR_INVALID_PARAMETER);
  }
  *pnOutLen = 0;
  if (pbyKey == nullptr) {
    ZI_FAIL(kFn, L"CHECK pbyKey", L"NULL == pbyKey", ZI_ERR_INVALID_PARAMETER);
  }
  if (pbyIn == nullptr && nInLen != 0) {
    ZI_FAIL(kFn, L"CHECK pbyIn", L"NULL == pbyIn", ZI_ERR_INVALID_PARAMETER);
  }
  // A null input of length 0 is a valid empty message; it is given a real address so that the
  // cipher gets a pointer in every case.
  static const BYTE kEmpty = 0;
  if (pbyIn == nullptr) {
    pbyIn = &kEmpty;
  }
  if (pbyOut == nullptr) {
    ZI_FAIL(kFn, L"CHECK pbyOut", L"NULL == pbyOut", ZI_ERR_INVALID_PARAMETER);
  }
  // Keeps the largest possible result, nInLen + 16, within the unsigned that *pnOutLen reports.
  if (nInLen > UINT_MAX - kChannelSlack) {
    ZI_FAIL(kFn, L"CHECK nInLen", L"nInLen > UINT_MAX - 16", ZI_ERR_INVALID_LENGTH);
  }
  CSecureBuffer work;
  if (!work.Allocate(static_cast<std::size_t>(nInLen) + kChannelSlack)) {
    ZI_FAIL(kFn, L"New buffer", L"!pDataBuf", E_OUTOFMEMORY);
  }
  SYMKEY_CTX* pCtx = nullptr;
  // The null last argument is the IV, which selects all zeros, so equal keys and inputs give equal
  // outputs.
  HRESULT hResult = bEncrypt ? SoftCrypto::SymEncryptInit(&pCtx, byAlgID, ZI_MODE_CBC, pbyKey, nullptr)
                             : SoftCrypto::SymDecryptInit(&pCtx, byAlgID, ZI_MODE_CBC, pbyKey, nullptr);
  if (hResult != S_OK) {
    ZI_FAIL(kFn, bEncrypt ? L"SymEncryptInit" : L"SymDecryptInit", L"ZI_ERR_OK != hResult", ZiFoldResult(hResult));
  }
  ZiTraceStep(kFn, bEncrypt ? L"SymEncryptInit" : L"SymDecryptInit");
  unsigned nUpdated = 0;
  hResult = SoftCrypto::SymKeyUpdate(pCtx, pbyIn, nInLen, work.data(), &nUpdated);
  if (hResult != S_OK) {
    // The final step, which would release the context, is not reached on this path, so it is
    // released by hand.
    SoftCrypto::SymKeyFree(pCtx);
    ZI_FAIL(kFn, bEncrypt ? L"SymEncryptUpdate" : L"SymDecryptUpdate", L"ZI_ERR_OK != hResult", ZiFoldResult(hResult));
  }
  ZiTraceStep(kFn, bEncrypt ? L"SymEncryptUpdate" : L"SymDecryptUpdate");
  unsigned nFinal = 0;
  // The last bytes go right behind those of the update. Encrypting 20 bytes with SM4 gives 16 here
  // and 16 there, 32 in all; 32 bytes give 32 + 16 = 48, which uses the slack in full.
  hResult = SoftCrypto::SymKeyFinal(pCtx, work.data() + nUpdated, &nFinal);
  if (hResult != S_OK) {
    // No SymKeyFree here: the final step has released the context even though it failed, and a
    // second release would free it twice.
    ZI_FAIL(kFn, bEncrypt ? L"SymEncryptFinal" : L"SymDecryptFinal", L"ZI_ERR_OK != hResult", ZiFoldResult(hResult));
  }
  ZiTraceStep(kFn, bEncrypt ? L"SymEncryptFinal" : L"SymDecryptFinal");
  std::memcpy(pbyOut, work.data(), static_cast<std::size_t>(nUpdated) + nFinal);
  *pnOutLen = nUpdated + nFinal;
  return ZI_ERR_OK;
}

}  // namespace

// A handle dropped between Init and Final still frees its context, through the deleter of
// m_pCipherCtx.
CSymKeyHandle::~CSymKeyHandle() = default;

// Here *pnOutLen is output only; the member Encrypt with the shorter argument list also reads it
// as the buffer's size.
HRESULT CSymKeyHandle::Encrypt(BYTE byAlgID, const BYTE* pbyKey, const BYTE* pbyIn, unsigned nInLen, BYTE* pbyOut,
                               unsigned* pnOutLen) {
  return ChannelCipher(L"CSymKeyHandle::Encrypt", true, byAlgID, pbyKey, pbyIn, nInLen, pbyOut, pnOutLen);
}

HRESULT CSymKeyHandle::Decrypt(BYTE byAlgID, const BYTE* pbyKey, const BYTE* pbyIn, unsigned nInLen, BYTE* pbyOut,
                               unsigned* pnOutLen) {
  return ChannelCipher(L"CSymKeyHandle::Decrypt", false, byAlgID, pbyKey, pbyIn, nInLen, pbyOut, pnOutLen);
}

// Writes *ppHandle only on success, and the caller then owns the handle. Until that release the
// unique_ptr holds it, so a failing step destroys the half-built object.
HRESULT CSymKeyHandle::Initialize(BYTE byAlgID, BYTE byCryptType, BYTE byMode, const BYTE* pbyKey, const BYTE* pbyIV,
                                  CSymKeyHandle** ppHandle) {
  static const wchar_t* const kFn = L"CSymKeyHandle::Initialize";
  if (ppHandle == nullptr) {
    ZI_FAIL(kFn, L"CHECK ppHandle", L"NULL == ppHandle", ZI_ERR_INVALID_PARAMETER);
  }
  std::unique_ptr<CSymKeyHandle> pSymmetricKey(new (std::nothrow) CSymKeyHandle());
  if (!pSymmetricKey) {
    ZI_FAIL(kFn, L"new CSymKeyHandle", L"NULL == pSymmetricKey", ZI_ERR_NO_MEMORY);
  }
  ZiTraceNote(L"ZI_SYMKEY_HANDLE", L"new CSymKeyHandle");
  // The key is as long as the algorithm needs; an unknown id is refused by SetKey.
  HRESULT hResult = pSymmetricKey->SetKey(byAlgID, pbyKey, ZiSymKeyLength(byAlgID));
  ZI_STEP(kFn, L"SetKey", hResult);
  hResult = pSymmetricKey->Init(byAlgID, byCryptType, byMode, pbyIV, ZI_PAD_PKCS);
  ZI_STEP(kFn, L"Init", hResult);
  *ppHandle = pSymmetricKey.release();
  return ZI_ERR_OK;
}

// Copies just the bytes the algorithm reads: with nLen 32 and a 24-byte algorithm, the last 8 are
// ignored. The key is kept in the handle, so pbyKey need not outlive the call and Init can be
// repeated.
HRESULT CSymKeyHandle::SetKey(WORD wAlgID, const BYTE* pbyKey, unsigned nLen) {
  static const wchar_t* const kFn = L"CSymKeyHandle::SetKey";
  // The id arrives as a WORD but the tables take a BYTE. Without the range check 0x0101 would be
  // cut to 0x01 and pass as another algorithm.
  const unsigned nKeyLen = wAlgID <= 0xFF ? ZiSymKeyLength(static_cast<BYTE>(wAlgID)) : 0;
  if (nKeyLen == 0) {
    ZI_FAIL(kFn, L"CHECK byAlgID", L"TRUE", ZI_ERR_INVALID_ALGORITHM);
  }
  if (pbyKey == nullptr) {
    ZI_FAIL(kFn, L"CHECK pbyKey", L"NULL == pbyKey", ZI_ERR_INVALID_PARAMETER);
  }
  if (nLen < nKeyLen) {
    ZI_FAIL(kFn, L"CHECK nLen", L"nLen < nKeyLen", ZI_ERR_INVALID_LENGTH);
  }
  if (!m_pbSymmKey.Allocate(nKeyLen)) {
    // A block length of 0 makes the member Encrypt refuse the handle before it divides by that
    // length.
    m_nBlockLen = 0;
    ZI_FAIL(kFn, L"New m_pbSymmKey", L"!m_pbSymmKey", E_OUTOFMEMORY);
  }
  std::memcpy(m_pbSymmKey.data(), pbyKey, nKeyLen);
  m_nBlockLen = ZiSymBlockLength(static_cast<BYTE>(wAlgID));
  ZiTraceStep(kFn, L"SetKey");
  return ZI_ERR_OK;
}

// Starts a new operation with the stored key and drops one still in progress. An unknown id has
// key length 0, which cannot match a stored key, so the length comparison refuses it too.
HRESULT CSymKeyHandle::Init(BYTE byAlgID, BYTE byCryptType, BYTE byMode, const BYTE* pbyIV, int nPadding) {
  static const wchar_t* const kFn = L"CSymKeyHandle::Init";
  if (m_pbSymmKey.empty()) {
    ZI_FAIL(kFn, L"CHECK m_pbSymmKey", L"NULL == m_pbSymmKey && 0 != m_nBlockLen", ZI_ERR_ALGORITHM_INIT);
  }
  // The stored key must be what this algorithm reads.
  if (ZiSymKeyLength(byAlgID) != m_pbSymmKey.size()) {
    ZI_FAIL(kFn, L"CHECK byAlgID", L"nKeyLen != m_nKeyLen", ZI_ERR_INVALID_ALGORITHM);
  }
  // Dropped before the new context is made, so a failed Init leaves a handle that Update and Final
  // refuse, not one that carries on with the old operation.
  m_pCipherCtx.reset();
  m_nPending = 0;
  SYMKEY_CTX* pCtx = nullptr;
  HRESULT hResult = ZI_ERR_OK;
  if (byCryptType == ZI_CRYPT_ENCRYPT) {
    hResult = SoftCrypto::SymEncryptInit(&pCtx, byAlgID, byMode, m_pbSymmKey.data(), pbyIV);
    if (hResult != S_OK) {
      ZI_FAIL(kFn, L"SymEncryptInit", L"ZI_ERR_OK != hResult", ZiFoldResult(hResult));
    }
    m_byDirection = 1;
  } else if (byCryptType == ZI_CRYPT_DECRYPT) {
    hResult = SoftCrypto::SymDecryptInit(&pCtx, byAlgID, byMode, m_pbSymmKey.data(), pbyIV);
    if (hResult != S_OK) {
      ZI_FAIL(kFn, L"SymDecryptInit", L"ZI_ERR_OK != hResult", ZiFoldResult(hResult));
    }
    m_byDirection = 0;
  } else {
    ZI_FAIL(kFn, L"CHECK byCryptType", L"TRUE", ZI_ERR_INVALID_KEY_TYPE);
  }
  // From here the handle owns the context.
  m_pCipherCtx.reset(pCtx);
  // Set again because SetKey and Init may name different ids that share a key length but not a
  // block length.
  m_nBlockLen = ZiSymBlockLength(byAlgID);
  m_nPadding = nPadding;
  ZiTraceStep(kFn, m_byDirection == 1 ? L"SymEncryptInit" : L"SymDecryptInit");
  return ZI_ERR_OK;
}

// Checks the room before the cipher sees any input, so after ZI_ERR_BUFFER_TOO_SMALL the same call
// can be repeated with the size returned in *pnOutLen.
HRESULT CSymKeyHandle::Update(const BYTE* pbyIn, unsigned nInLen, BYTE* pbyOut, unsigned* pnOutLen) {
  static const wchar_t* const kFn = L"CSymKeyHandle::Update";
  const wchar_t* pszStep = m_byDirection == 1 ? L"SymEncryptUpdate" : L"SymDecryptUpdate";
  if (!m_pCipherCtx) {
    ZI_FAIL(kFn, L"CHECK m_pCipherCtx", L"NULL == m_pCipherCtx", ZI_ERR_ALGORITHM_INIT);
  }
  if (pnOutLen == nullptr) {
    ZI_FAIL(kFn, L"CHECK pnOutLen", L"NULL == pnOutLen", ZI_ERR_INVALID_PARAMETER);
  }
  // The software cipher takes no capacity: the whole blocks this update can
  // release must fit the caller's buffer (*pnOutLen on entry).
  const std::uint64_t nAvailable = static_cast<std::uint64_t>(m_nPending) + nInLen;
  // Held-back and new bytes are rounded down to whole blocks: with 5 pending, 30 new and a block
  // of 16, 35 becomes 32. The sum is taken in 64 bits so that it cannot wrap. For a decryption
  // this is an upper bound, as the cipher may keep the last whole block.
  const std::uint64_t nMaxOut = m_nBlockLen > 1 ? nAvailable / m_nBlockLen * m_nBlockLen : nAvailable;
  if (nMaxOut > *pnOutLen) {
    *pnOutLen = static_cast<unsigned>(std::min<std::uint64_t>(nMaxOut, UINT_MAX));
    ZI_FAIL(kFn, L"CHECK *pnOutLen SIZE", L"*pnOutLen < nMaxOut", ZI_ERR_BUFFER_TOO_SMALL);
  }
  const HRESULT hResult = SoftCrypto::SymKeyUpdate(m_pCipherCtx.get(), pbyIn, nInLen, pbyOut, pnOutLen);
  if (hResult != S_OK) {
    ZI_FAIL(kFn, pszStep, L"ZI_ERR_OK != hResult", ZiFoldResult(hResult));
  }
  // *pnOutLen now holds the bytes written, so the difference is what stays in the cipher: 5 + 30 -
  // 32 = 3 in an encryption. Decrypting 32 bytes from a fresh start writes 16 and leaves 16
  // pending.
  m_nPending = m_nPending + nInLen - *pnOutLen;
  ZiTraceStep(kFn, pszStep);
  return ZI_ERR_OK;
}

// Can be called once per Init. Even when the buffer is too small the context is gone and the last
// bytes are wiped, so a caller must offer enough room the first time; 32 bytes covers every
// algorithm.
HRESULT CSymKeyHandle::Final(BYTE* pbyOut, unsigned* pnOutLen) {
  static const wchar_t* const kFn = L"CSymKeyHandle::Final";
  if (!m_pCipherCtx) {
    ZI_FAIL(kFn, L"CHECK m_pCipherCtx", L"NULL == m_pCipherCtx", ZI_ERR_ALGORITHM_INIT);
  }
  if (pnOutLen == nullptr) {
    ZI_FAIL(kFn, L"CHECK pnOutLen", L"NULL == pnOutLen", ZI_ERR_INVALID_PARAMETER);
  }
  // The final step releases the context whatever its result. The software
  // cipher writes up to two blocks and takes no capacity: it writes here, and
  // the caller's buffer (*pnOutLen on entry) gets the bytes only when they
  // fit.
  SYMKEY_CTX* pCtx = m_pCipherCtx.release();
  m_nPending = 0;
  CWipedArray<2 * kLargestBlock> last;
  unsigned nLast = static_cast<unsigned>(last.size());
  const HRESULT hResult = SoftCrypto::SymKeyFinal(pCtx, last.data(), &nLast);
  const bool bEncrypt = m_byDirection == 1;
  // A failed final step is accepted in one case only: a decryption whose handle was started with
  // ZI_PAD_NO0.
  if (hResult != S_OK && (bEncrypt || m_nPadding != ZI_PAD_NO0)) {
    ZI_FAIL(kFn, bEncrypt ? L"SymEncryptFinal" : L"SymDecryptFinal", L"ZI_ERR_OK != hResult", ZiFoldResult(hResult));
  }
  if (hResult != S_OK) {
    nLast = 0;  // a decryption without padding check ends without a last block
  }
  if (nLast > 0 && (pbyOut == nullptr || *pnOutLen < nLast)) {
    *pnOutLen = nLast;
    ZI_FAIL(kFn, L"CHECK *pnOutLen SIZE", L"*pnOutLen < nLast", ZI_ERR_BUFFER_TOO_SMALL);
  }
  // With nLast 0 nothing is copied, so a null pbyOut is accepted when no bytes are left.
  std::copy_n(last.data(), nLast, pbyOut);
  *pnOutLen = nLast;
  ZiTraceStep(kFn, bEncrypt ? L"SymEncryptFinal" : L"SymDecryptFinal");
  return ZI_ERR_OK;
}

// Handles both directions despite its name: the one given to Init decides. The output length is
// worked out before the cipher runs, and a successful call ends the operation through Final.
HRESULT CSymKeyHandle::Encrypt(const BYTE* pbyIn, unsigned nInLen, BYTE* pbyOut, unsigned* pnOutLen) {
  static const wchar_t* const kFn = L"CSymKeyHandle::Encrypt";
  if (pnOutLen == nullptr) {
    ZI_FAIL(kFn, L"CHECK pnOutLen", L"NULL == pnOutLen", ZI_ERR_INVALID_PARAMETER);
  }
  if (pbyIn == nullptr && nInLen != 0) {
    ZI_FAIL(kFn, L"CHECK pbyIn", L"NULL == pbyIn", ZI_ERR_INVALID_PARAMETER);
  }
  if (!m_pCipherCtx || m_nBlockLen == 0) {
    ZI_FAIL(kFn, L"CHECK m_pCipherCtx", L"NULL == m_pCipherCtx", ZI_ERR_ALGORITHM_INIT);
  }
  // Bytes an earlier Update kept back count as part of this input.
  const std::uint64_t nTotal = static_cast<std::uint64_t>(m_nPending) + nInLen;
  std::uint64_t nEncLen = nTotal;
  // Without PKCS padding the input must be whole blocks; the host cipher's
  // encryption still closes with a padding block, which the length counts.
  if (m_nPadding != ZI_PAD_PKCS && nTotal % m_nBlockLen != 0) {
    ZI_FAIL(kFn, L"CHECK nInlen", L"0 != nInlen % m_nBlockLen", ZI_ERR_INVALID_LENGTH);
  }
  // An encrypting block cipher adds 1 to 16 bytes with a block of 16: 20 bytes become 16 * (1 + 1)
  // = 32, and 32 become 16 * (2 + 1) = 48. A decryption or the stream cipher keeps nTotal, which
  // for a decryption is the most it can write.
  if (m_byDirection == 1 && m_nBlockLen > 1) {
    nEncLen = static_cast<std::uint64_t>(m_nBlockLen) * (nTotal / m_nBlockLen + 1);
  } else if (nTotal % m_nBlockLen != 0) {
    ZI_FAIL(kFn, L"CHECK nInlen", L"0 != nInlen % m_nBlockLen", ZI_ERR_INVALID_LENGTH);
  }
  if (nEncLen > UINT_MAX) {
    ZI_FAIL(kFn, L"CHECK nInlen", L"nEncLen > UINT_MAX", ZI_ERR_INVALID_LENGTH);
  }
  if (pbyOut == nullptr) {
    // A length query leaves the context and the pending bytes as they are, so the real call can
    // follow with the same input.
    ZiTraceNote(kFn, L"CHECK pbEncryptedData");
    *pnOutLen = static_cast<unsigned>(nEncLen);
    return ZI_ERR_OK;
  }
  if (*pnOutLen < nEncLen) {
    ZI_FAIL(kFn, L"CHECK *pulEncryptedLen SIZE", L"*pnOutlen < nEncLen", ZI_ERR_BUFFER_TOO_SMALL);
  }
  *pnOutLen = static_cast<unsigned>(nEncLen);
  // Offers Update the computed length, not the caller's larger capacity. Its whole-block bound
  // never exceeds nEncLen, so its size check passes.
  unsigned nUpdated = static_cast<unsigned>(nEncLen);
  static const BYTE kEmpty = 0;
  HRESULT hResult = Update(pbyIn != nullptr ? pbyIn : &kEmpty, nInLen, pbyOut, &nUpdated);
  if (hResult != ZI_ERR_OK) {
    ZI_FAIL(kFn, L"Update", L"ZI_ERR_OK != hResult", hResult);
  }
  *pnOutLen = nUpdated;
  // Final gets what Update left of the computed length: for 20 bytes in, 32 - 16 = 16.
  unsigned nFinal = static_cast<unsigned>(nEncLen) - nUpdated;
  hResult = Final(pbyOut + nUpdated, &nFinal);
  if (hResult != ZI_ERR_OK) {
    ZI_FAIL(kFn, L"Final", L"ZI_ERR_OK != hResult", hResult);
  }
  *pnOutLen = nUpdated + nFinal;
  ZiTraceStep(kFn, L"Final");
  return ZI_ERR_OK;
}
