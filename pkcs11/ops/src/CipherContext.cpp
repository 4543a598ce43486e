/*
 * Runs one DES, triple DES or RC4 stream on the host cipher and counts the input bytes taken but
 * not yet written. Start checks the key and IV lengths and opens the host context, Update feeds it
 * and adjusts the count, and Final settles what is still held back. The two bound methods work
 * from that count, so a caller can size its buffer before any data is processed. After Final the
 * host context is gone, and a further Update or Final answers CKR_OPERATION_NOT_INITIALIZED.
 */
#include <zimo/CSPTrace.h>
#include <zimo/ZiSecureBuffer.h>
#include <zimo/pkcs11/ops/CipherContext.h>

#include <algorithm>
#include <new>

namespace zimo::p11::ops {

CP11CipherContext::~CP11CipherContext() { Release(); }

void CP11CipherContext::Release() {
  if (m_pCtx != nullptr) {
    SoftCrypto::SymKeyFree(m_pCtx);
    m_pCtx = nullptr;
  }
}

HRESULT CP11CipherContext::Start(const SParams& params, std::unique_ptr<CP11CipherContext>* ppContext) {
  static const wchar_t* const kFn = L"CP11CipherContext::Start";
  if (ppContext == nullptr) return zimo::Fail(kFn, L"Check ppContext", P11Hr(CKR_ARGUMENTS_BAD));
  const unsigned nKey = ZiSymKeyLength(params.byZiAlg);
  const unsigned nBlock = ZiSymBlockLength(params.byZiAlg);
  if (nKey == 0 || nBlock == 0) return zimo::Fail(kFn, L"Check algorithm", P11Hr(CKR_MECHANISM_INVALID));
  if (params.key.size() != nKey) return zimo::Fail(kFn, L"Check key length", P11Hr(CKR_KEY_SIZE_RANGE));
  // A cipher with a block length of 1 takes no IV, so a non-empty one is refused there; a block
  // cipher takes exactly one block or none.
  if (!params.iv.empty() && (nBlock == 1 || params.iv.size() != nBlock)) {
    return zimo::Fail(kFn, L"Check IV size", P11Hr(CKR_MECHANISM_PARAM_INVALID));
  }
  std::unique_ptr<CP11CipherContext> pContext(new (std::nothrow) CP11CipherContext());
  if (!pContext) return zimo::Fail(kFn, L"New context", P11Hr(CKR_HOST_MEMORY));
  // The host cipher reads a missing IV as all zero; it is given explicitly
  // so that nothing of an earlier operation can stand in for it.
  CWipedArray<16> iv{};
  std::copy(params.iv.begin(), params.iv.end(), iv.begin());
  const BYTE byMode = params.bCbc ? ZI_MODE_CBC : ZI_MODE_ECB;
  SYMKEY_CTX* pCtx = nullptr;
  const HRESULT hr = params.bEncrypt
                         ? SoftCrypto::SymEncryptInit(&pCtx, params.byZiAlg, byMode, params.key.data(), iv.data())
                         : SoftCrypto::SymDecryptInit(&pCtx, params.byZiAlg, byMode, params.key.data(), iv.data());
  // The new object still has a null m_pCtx here, so its destructor frees nothing when this return
  // drops it.
  if (hr != S_OK) return zimo::Fail(kFn, L"SymEncryptInit", P11Hr(CKR_FUNCTION_FAILED));
  pContext->m_pCtx = pCtx;
  pContext->m_nBlock = nBlock;
  pContext->m_bEncrypt = params.bEncrypt;
  // Padding is switched off for a stream cipher whatever the caller asked, so Padding() and
  // FinalBound agree that RC4 adds no bytes.
  pContext->m_bPad = params.bPad && nBlock > 1;
  *ppContext = std::move(pContext);
  return S_OK;
}

std::uint64_t CP11CipherContext::UpdateBound(std::uint64_t nInLen) const {
  // Whole blocks among the held and new bytes: with block 8, 5 pending and 12 new bytes, 17 / 8 *
  // 8 = 16. When decrypting this can be one block more than is written, because the host cipher
  // keeps the last one.
  const std::uint64_t nAvailable = m_nPending + nInLen;
  return nAvailable / m_nBlock * m_nBlock;
}

HRESULT CP11CipherContext::FinalBound(DWORD* pdwLen) const {
  *pdwLen = 0;
  if (m_nBlock == 1) return S_OK;
  const bool bWhole = m_nPending % m_nBlock == 0;
  if (m_bEncrypt) {
    if (m_bPad) {
      *pdwLen = m_nBlock;
      return S_OK;
    }
    return bWhole ? S_OK : P11Hr(CKR_DATA_LEN_RANGE);
  }
  // Decrypting: only whole blocks; with padding at least the one that
  // carries it.
  if (!bWhole || (m_bPad && m_nPending == 0)) return P11Hr(CKR_ENCRYPTED_DATA_LEN_RANGE);
  *pdwLen = static_cast<DWORD>(m_nPending);
  return S_OK;
}

HRESULT CP11CipherContext::Update(std::span<const BYTE> in, BYTE* pbyOut, DWORD* pdwOutLen) {
  static const wchar_t* const kFn = L"CP11CipherContext::Update";
  *pdwOutLen = 0;
  if (m_pCtx == nullptr) return zimo::Fail(kFn, L"Check context", P11Hr(CKR_OPERATION_NOT_INITIALIZED));
  if (in.empty()) return S_OK;
  unsigned nOut = 0;
  const HRESULT hr =
      SoftCrypto::SymKeyUpdate(m_pCtx, in.data(), static_cast<unsigned>(in.size()), pbyOut, &nOut);
  if (hr != S_OK) return zimo::Fail(kFn, m_bEncrypt ? L"SymEncryptUpdate" : L"SymDecryptUpdate",
                                    P11Hr(CKR_FUNCTION_FAILED));
  // Taken minus written stays pending. Decrypting 16 DES bytes from a fresh context writes 8 and
  // leaves 8 pending, which FinalBound then reports.
  m_nPending = m_nPending + in.size() - nOut;
  *pdwOutLen = nOut;
  return S_OK;
}

HRESULT CP11CipherContext::Final(BYTE* pbyOut, DWORD* pdwOutLen) {
  static const wchar_t* const kFn = L"CP11CipherContext::Final";
  *pdwOutLen = 0;
  if (m_pCtx == nullptr) return zimo::Fail(kFn, L"Check context", P11Hr(CKR_OPERATION_NOT_INITIALIZED));
  DWORD dwBound = 0;
  HRESULT hr = FinalBound(&dwBound);
  if (hr != S_OK) {
    Release();
    return zimo::Fail(kFn, L"Check pending length", hr);
  }
  if (m_nBlock == 1 || (m_bEncrypt && !m_bPad)) {
    // Nothing is held back: a stream cipher, or whole blocks already written.
    Release();
    return S_OK;
  }
  if (!m_bEncrypt && !m_bPad) {
    // The host cipher holds back the last block for its padding check; a
    // block after it releases it unchecked, and the context is dropped.
    if (m_nPending != 0) {
      const BYTE rgbFlush[16] = {};
      unsigned nOut = 0;
      hr = SoftCrypto::SymKeyUpdate(m_pCtx, rgbFlush, m_nBlock, pbyOut, &nOut);
      // The flush block must push out exactly the held bytes; its own decryption stays inside the
      // context and is dropped with it.
      if (hr != S_OK || nOut != m_nPending) {
        Release();
        return zimo::Fail(kFn, L"SymDecryptFinal", P11Hr(CKR_FUNCTION_FAILED));
      }
      *pdwOutLen = nOut;
    }
    Release();
    return S_OK;
  }
  CWipedArray<ZI_SYM_FINAL_MAX> last{};
  unsigned nLast = 0;
  SYMKEY_CTX* const pCtx = m_pCtx;
  m_pCtx = nullptr;  // the final step releases it on every path
  hr = SoftCrypto::SymKeyFinal(pCtx, last.data(), &nLast);
  if (hr != S_OK) {
    return zimo::Fail(kFn, m_bEncrypt ? L"SymEncryptFinal" : L"SymDecryptFinal",
                      P11Hr(m_bEncrypt ? CKR_FUNCTION_FAILED : CKR_ENCRYPTED_DATA_INVALID));
  }
  // Checked before the copy, since the caller only promised room for FinalBound.
  if (nLast > dwBound) return zimo::Fail(kFn, L"Check final length", P11Hr(CKR_FUNCTION_FAILED));
  std::copy_n(last.data(), nLast, pbyOut);
  *pdwOutLen = nLast;
  return S_OK;
}

}  // namespace zimo::p11::ops
