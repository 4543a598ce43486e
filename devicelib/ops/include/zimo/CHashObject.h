// Hash handle of the flat API: a digest computed on the host with the
// software hash, or one handed in ready-made, with the PKCS #1 DigestInfo
// prefix on request. Not thread-safe; it belongs to whoever holds it.
#pragma once

#include <zimo/SoftCrypto.h>
#include <zimo/ZiDefs.h>
#include <zimo/ZiSecureBuffer.h>

#include <memory>

class CHashObject : public CZiHandle {
 public:
  ~CHashObject() override;
  CHashObject(const CHashObject&) = delete;
  CHashObject& operator=(const CHashObject&) = delete;

  // The hash ids of the software hash's digest table (ZiDigestAlgs); any
  // other id is refused by it (NTE_NOT_SUPPORTED).
  static HRESULT Initialize(BYTE byHashID, CHashObject** ppHashObject);

  // Replaces the digest by a ready one of exactly GetDigestLength() bytes;
  // the running hash, if any, is finished and dropped.
  HRESULT Set(const BYTE* pbyDigest, unsigned nInlen);
  HRESULT Update(const BYTE* pbyData, unsigned nLen);
  // pbyOut (when given) must hold GetDigestLength() bytes. Repeatable: once
  // finished, the kept digest comes back.
  HRESULT Final(BYTE* pbyOut, unsigned* pnLen);
  // As Final with the DigestInfo prefix of the id's table row in front (none
  // where the row has none). pbyOut (when given) must hold
  // ZI_HASH_HEADER_MAX bytes.
  HRESULT FinalAndHeader(BYTE* pbyOut, unsigned* pnLen);
  // One-shot Update + Final with a checked output size; pbyHashData null
  // asks for the length.
  HRESULT Digest(const BYTE* pbyData, unsigned nLen, BYTE* pbyHashData, unsigned* pnHashLen);

  unsigned GetDigestLength() const noexcept;
  BYTE GetHashID() const noexcept { return m_byHashID; }

  // Longest DigestInfo prefix and the longest FinalAndHeader output.
  static constexpr unsigned ZI_HASH_PREFIX_MAX = 19;
  static constexpr unsigned ZI_HASH_HEADER_MAX = ZI_HASH_PREFIX_MAX + ZI_MAX_DIGEST_LEN;

 private:
  CHashObject() = default;

  struct HashCtxFree {
    void operator()(HASH_CTX* p) const noexcept { SoftCrypto::Hash_Free(p); }
  };
  using HashCtxPtr = std::unique_ptr<HASH_CTX, HashCtxFree>;

  HashCtxPtr m_pHashCtx;     // null once finished
  HashCtxPtr m_pHashCtx2nd;  // the MD5 half of id 14, else null
  BYTE m_byHashID = 0;
  CWipedArray<ZI_MAX_DIGEST_LEN> m_rgbyDigest;
  unsigned m_nDigestLen = 0;
  // A final step that failed leaves no digest: later Final calls report
  // that failure instead of an empty or half digest.
  HRESULT m_hrFinal = ZI_ERR_OK;
};
