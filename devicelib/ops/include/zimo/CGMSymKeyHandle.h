// Symmetric key handle whose cipher runs on the token: the key is imported
// under a key reference and the data streams through the token's cipher
// session in 16-byte blocks; PKCS #7 padding is added or checked here, in
// the final step. Every token command runs under the token's mutex.
#pragma once

#include <zimo/CDeviceContext.h>
#include <zimo/SymKeyHandle.h>
#include <zimo/ZiDefs.h>
#include <zimo/ZiSecureBuffer.h>

// Block length of the token's cipher.
constexpr unsigned SM4_BLOCK_SIZE = 16;
// Input bytes the handle sends per update command.
constexpr unsigned ZI_GMSYM_CHUNK_LEN = 128;
// Result of a decryption whose padding does not check out.
constexpr HRESULT ZI_ERR_TOKEN_PADDING = static_cast<HRESULT>(0x8000F525u);

class CGMSymKeyHandle : public CSymKeyHandle {
 public:
  // The context is borrowed: the handle must be released before it.
  explicit CGMSymKeyHandle(CDeviceContext* pDeviceContext) noexcept : m_pDeviceContext(pDeviceContext) {}
  ~CGMSymKeyHandle() override;

  using CSymKeyHandle::Encrypt;
  // Whole buffer: Update then Final. pbyOut null asks for the output length.
  HRESULT Encrypt(const BYTE* pbyIn, unsigned nInLen, BYTE* pbyOut, unsigned* pnOutLen) override;
  // wAlgID is the token key reference ((algorithm << 8) | mode).
  HRESULT SetKey(WORD wAlgID, const BYTE* pbyKey, unsigned nLen) override;
  // byAlgID 16 or 19; byMode 1 ECB, other CBC (the low byte of the key
  // reference); pbyIV 16 bytes or null for zeros.
  HRESULT Init(BYTE byAlgID, BYTE byCryptType, BYTE byMode, const BYTE* pbyIV, int nPadding) override;
  // Writes whole blocks; *pnOutLen is the room on entry. Decrypting, the
  // last whole block stays back for Final.
  HRESULT Update(const BYTE* pbyIn, unsigned nInLen, BYTE* pbyOut, unsigned* pnOutLen) override;
  // Writes at most SM4_BLOCK_SIZE bytes; pbyOut must hold them.
  HRESULT Final(BYTE* pbyOut, unsigned* pnOutLen) override;

  // Imports the 16-byte key under (16 << 8) | byMode and starts a padded
  // session; byAlgID is not looked at.
  static HRESULT Initialize(CDeviceContext* pDeviceContext, BYTE byAlgID, BYTE byCryptType, BYTE byMode,
                            const BYTE* pbyKey, const BYTE* pbyIV, CSymKeyHandle** ppHandle);

  unsigned HeldBackLength() const noexcept { return m_nFinalLen; }

 private:
  CDeviceContext* m_pDeviceContext;  // not owned
  unsigned m_nFinalLen = 0;          // input bytes held back at the start of m_rgbyWork
  CWipedArray<256> m_rgbyWork;
};
