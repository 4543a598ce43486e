// Digests and secret keys of the PKCS#11 module, computed on the host through
// the device library's software crypto facade. Both name algorithms by
// CryptoAPI ALG_IDs (the session maps mechanisms onto them); the lengths and
// the functions come from the host cryptography's shared algorithm rows.
#pragma once

#include <zimo/SoftCrypto.h>
#include <zimo/ZiSecureBuffer.h>
#include <zimo/pkcs11/P11Types.h>

#include <span>
#include <vector>

// One running digest of a session: C_DigestInit to C_DigestFinal.
class HashHandle {
 public:
  HashHandle() = default;
  virtual ~HashHandle();
  HashHandle(const HashHandle&) = delete;
  HashHandle& operator=(const HashHandle&) = delete;

  // Starts a digest afresh (any running one is released). NTE_BAD_ALGID for
  // an ALG_ID outside the table.
  HRESULT Init(DWORD dwAlgId);
  // E_INVALIDARG for null data; NTE_BAD_HASH_STATE once final.
  HRESULT Update(const BYTE* pbyData, DWORD dwLen);
  // Finishes into the digest; NTE_BAD_HASH_STATE when already final (the
  // digest stays as it was).
  HRESULT Final();

  DWORD Algorithm() const { return m_dwAlgId; }
  DWORD DigestLength() const { return m_dwHashLen; }
  const BYTE* Digest() const { return m_digest.data(); }
  bool IsFinal() const { return m_bFinal != 0; }

 private:
  void ReleaseContext();

  HASH_CTX* m_pCtx = nullptr;
  DWORD m_dwAlgId = 0;
  DWORD m_dwHashLen = 0;
  std::vector<BYTE> m_digest;
  DWORD m_bFinal = 1;
};

// A secret key object (DES, 3DES, RC4) that lives in host memory only: its
// value, its operation state and the attributes the object layer keeps.
class SymKeyHandle {
 public:
  SymKeyHandle() = default;
  virtual ~SymKeyHandle();
  SymKeyHandle(const SymKeyHandle&) = delete;
  SymKeyHandle& operator=(const SymKeyHandle&) = delete;

  // Modes in CryptoAPI numbering.
  static constexpr DWORD kModeCBC = 1;
  static constexpr DWORD kModeECB = 2;

  // Sets the algorithm parameters; 0x80070032 for an unsupported ALG_ID.
  HRESULT InitKeyHandle(DWORD dwAlgId, DWORD dwFlags);
  // Sets the key (exactly the algorithm's key length, else 0x80070007) or
  // clears it (null or length 0).
  HRESULT SetData(const BYTE* pbyKey, DWORD dwLen);
  // Sets the IV (exactly the block length) or clears it.
  HRESULT SetIV(const BYTE* pbyIV, DWORD dwLen);
  void SetMode(DWORD dwMode) { m_dwMode = dwMode; }

  // Each Init starts a fresh operation with its own key schedule and the
  // current IV; an unfinished one is released first.
  HRESULT SymmetricEncryptInit();
  HRESULT SymmetricDecryptInit();
  // The output needs room for the input plus one block.
  HRESULT SymetricEncryptUpdate(const BYTE* pbyIn, DWORD dwInLen, BYTE* pbyOut, DWORD* pdwOutLen);
  HRESULT SymmetricDecryptUpdate(const BYTE* pbyIn, DWORD dwInLen, BYTE* pbyOut, DWORD* pdwOutLen);
  // The output needs room for two blocks. The operation ends whatever the
  // result (a wrong padding included).
  HRESULT SymmetricEncryptFinal(BYTE* pbyOut, DWORD* pdwOutLen);
  HRESULT SymmetricDecryptFinal(BYTE* pbyOut, DWORD* pdwOutLen);
  // Releases an unfinished operation (abandoned by the session).
  void AbandonOperation();

  DWORD Algorithm() const { return m_dwAlgId; }
  DWORD KeyBits() const { return m_dwModulusBits; }
  DWORD BlockBits() const { return m_dwBlockBits; }
  DWORD IVBits() const { return m_dwIVBits; }
  DWORD Mode() const { return m_dwMode; }
  bool HasOperation() const { return m_pCtx != nullptr; }
  // The key value, for a cipher context of its own (one per operation).
  std::span<const BYTE> KeyValue() const { return m_key.span(); }

  // Object attributes kept for the object layer and the read-out.
  void SetLabel(std::vector<BYTE> label) { m_label = std::move(label); }
  void SetCkId(std::vector<BYTE> ckId) { m_ckId = std::move(ckId); }
  void SetUsage(DWORD dwUsage) { m_dwUsage = dwUsage; }
  const std::vector<BYTE>& Label() const { return m_label; }
  const std::vector<BYTE>& CkId() const { return m_ckId; }
  DWORD Usage() const { return m_dwUsage; }

 private:
  HRESULT StartOperation(bool bEncrypt);
  HRESULT Update(const wchar_t* pszFn, const BYTE* pbyIn, DWORD dwInLen, BYTE* pbyOut, DWORD* pdwOutLen);
  HRESULT Finish(const wchar_t* pszFn, BYTE* pbyOut, DWORD* pdwOutLen);

  DWORD m_dwAlgId = 0;
  DWORD m_dwModulusBits = 256;
  DWORD m_dwBlockBits = 0;
  DWORD m_dwMode = 0;
  CSecureBuffer m_iv;
  DWORD m_dwIVBits = 0;
  DWORD m_dwPadding = 0;
  SYMKEY_CTX* m_pCtx = nullptr;
  CSecureBuffer m_key;
  std::vector<BYTE> m_label;
  std::vector<BYTE> m_ckId;
  DWORD m_dwUsage = 0;
};
