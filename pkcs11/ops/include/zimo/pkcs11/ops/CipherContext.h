// One software cipher operation of a session (DES, triple DES, RC4): its own
// key schedule, IV and chaining state, so two sessions, or an encryption and
// a decryption with one key, never run through one stream. Padding is a
// property of the operation (the *_PAD mechanisms pad, the others do not).
#pragma once

#include <zimo/SoftCrypto.h>
#include <zimo/pkcs11/P11Types.h>

#include <cstdint>
#include <memory>
#include <span>

namespace zimo::p11::ops {

class CP11CipherContext {
 public:
  struct SParams {
    BYTE byZiAlg = 0;               // the host cipher's id (ZI_ALG_DES, ZI_ALG_3DES_3KEY, ZI_ALG_RC4)
    bool bEncrypt = true;
    bool bCbc = false;              // false: ECB (ignored by RC4)
    bool bPad = false;              // PKCS #5 padding
    std::span<const BYTE> key;      // exactly the cipher's key length
    std::span<const BYTE> iv;       // empty: all zero; else one block
  };

  ~CP11CipherContext();
  CP11CipherContext(const CP11CipherContext&) = delete;
  CP11CipherContext& operator=(const CP11CipherContext&) = delete;

  // A started context, or CKR_KEY_SIZE_RANGE / CKR_MECHANISM_PARAM_INVALID /
  // CKR_FUNCTION_FAILED (as P11Hr codes).
  static HRESULT Start(const SParams& params, std::unique_ptr<CP11CipherContext>* ppContext);

  unsigned BlockLength() const { return m_nBlock; }
  bool Encrypting() const { return m_bEncrypt; }
  bool Padding() const { return m_bPad; }

  // The most an Update of nInLen more bytes writes (may exceed 32 bits; the
  // caller refuses what it cannot hand out).
  std::uint64_t UpdateBound(std::uint64_t nInLen) const;
  // The most Final writes, or the code that Final will give: a length that
  // is not whole blocks where no padding completes it.
  HRESULT FinalBound(DWORD* pdwLen) const;

  // pbyOut has room for UpdateBound(in.size()).
  HRESULT Update(std::span<const BYTE> in, BYTE* pbyOut, DWORD* pdwOutLen);
  // pbyOut has room for FinalBound. The context is spent afterwards whatever
  // the result (a wrong padding included).
  HRESULT Final(BYTE* pbyOut, DWORD* pdwOutLen);

 private:
  CP11CipherContext() = default;
  void Release();

  SYMKEY_CTX* m_pCtx = nullptr;
  unsigned m_nBlock = 1;
  bool m_bEncrypt = true;
  bool m_bPad = false;
  // Input bytes taken but not yet written: the partial block, and when
  // decrypting the last whole block the host cipher holds back.
  std::uint64_t m_nPending = 0;
};

}  // namespace zimo::p11::ops
