// Software symmetric key handle (the flat API's pSymKeyHandle for host-side
// ciphers) and the one-shot channel cipher of the command layer.
#pragma once

#include <zimo/SoftCrypto.h>
#include <zimo/ZiDefs.h>
#include <zimo/ZiSecureBuffer.h>

#include <memory>

// Padding modes of a handle.
constexpr int ZI_PAD_NO0 = 0;
constexpr int ZI_PAD_PKCS = 1;

class CSymKeyHandle : public CZiHandle {
 public:
  CSymKeyHandle() = default;
  ~CSymKeyHandle() override;
  CSymKeyHandle(const CSymKeyHandle&) = delete;
  CSymKeyHandle& operator=(const CSymKeyHandle&) = delete;

  // Whole buffer: Update then Final. pbyOut null asks for the output length.
  virtual HRESULT Encrypt(const BYTE* pbyIn, unsigned nInLen, BYTE* pbyOut, unsigned* pnOutLen);
  // The key length follows from the algorithm (8, 16 or 24 bytes); nLen must
  // cover it.
  virtual HRESULT SetKey(WORD wAlgID, const BYTE* pbyKey, unsigned nLen);
  // byCryptType 1 encrypt, 2 decrypt; byMode 1 ECB, other CBC; pbyIV null
  // means all zero.
  virtual HRESULT Init(BYTE byAlgID, BYTE byCryptType, BYTE byMode, const BYTE* pbyIV, int nPadding);
  // Writes whole blocks (up to nInLen plus one block); *pnOutLen is the
  // buffer's size on entry, the bytes written on return.
  virtual HRESULT Update(const BYTE* pbyIn, unsigned nInLen, BYTE* pbyOut, unsigned* pnOutLen);
  // Writes the last bytes (at most two blocks; *pnOutLen in/out as for
  // Update); the handle then has no cipher context until the next Init,
  // whatever the result.
  virtual HRESULT Final(BYTE* pbyOut, unsigned* pnOutLen);

  // Creates a started handle (SetKey + Init with padding) for the
  // algorithm's key length read from pbyKey.
  static HRESULT Initialize(BYTE byAlgID, BYTE byCryptType, BYTE byMode, const BYTE* pbyKey, const BYTE* pbyIV,
                            CSymKeyHandle** ppHandle);

  // The channel cipher: CBC, all-zero IV, PKCS #7 padding, the key length
  // given by the algorithm. Encrypt writes the padded length (the next
  // multiple of the block above nInLen); Decrypt writes at most nInLen bytes.
  static HRESULT Encrypt(BYTE byAlgID, const BYTE* pbyKey, const BYTE* pbyIn, unsigned nInLen, BYTE* pbyOut,
                         unsigned* pnOutLen);
  static HRESULT Decrypt(BYTE byAlgID, const BYTE* pbyKey, const BYTE* pbyIn, unsigned nInLen, BYTE* pbyOut,
                         unsigned* pnOutLen);

  unsigned BlockLength() const noexcept { return m_nBlockLen; }

 protected:
  struct CipherCtxFree {
    void operator()(SYMKEY_CTX* p) const noexcept { SoftCrypto::SymKeyFree(p); }
  };

  std::unique_ptr<SYMKEY_CTX, CipherCtxFree> m_pCipherCtx;
  BYTE m_byDirection = 0;    // 1 encryption, 0 decryption
  unsigned m_nBlockLen = 0;  // cipher block length: 8 (DES family), 16 (SM4), 1 (RC4)
  int m_nPadding = ZI_PAD_NO0;
  CSecureBuffer m_pbSymmKey;  // the key bytes
  unsigned m_nPending = 0;    // input bytes the cipher holds back since Init
};
