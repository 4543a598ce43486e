/*
 * Hashes data in software and keeps the finished digest so that it can be read repeatedly.
 * Initialize opens one context, or two for ZI_ALG_SHA1_MD5, and Update feeds them until Final
 * consumes them and stores the digest with its length and result. From then on Update is refused,
 * while Final and FinalAndHeader work from the stored digest. Set puts an already computed digest
 * in its place, and Digest covers update and final in one call.
 */
#include <zimo/CHashObject.h>

#include <zimo/SoftCrypto.h>
#include <zimo/ZiTrace.h>

#include <cstring>
#include <new>
#include <span>

// Failure lines of the hash handle carry the name the trace readers know it
// by, which is not this file's.
ZI_TRACE_SOURCE("HashHandle.cpp");

namespace {

// SHA-1 occupies the first 20 bytes of the id-14 digest, MD5 the rest.
constexpr unsigned kSha1Len = 20;

}  // namespace

CHashObject::~CHashObject() = default;

// Opens the contexts before creating the object, so an unsupported algorithm or a failed
// allocation leaves *ppHashObject untouched. On success the caller owns the object.
HRESULT CHashObject::Initialize(BYTE byHashID, CHashObject** ppHashObject) {
  static const wchar_t* const kFn = L"CHashObject::Initialize";
  if (ppHashObject == nullptr) {
    ZI_FAIL(kFn, L"CHECK ppHashObject", L"NULL == ppHashObject", ZI_ERR_INVALID_PARAMETER);
  }
  HASH_CTX* pFirst = nullptr;
  HASH_CTX* pSecond = nullptr;
  if (byHashID == ZI_ALG_SHA1_MD5) {
    HRESULT hResult = Hash_Init(&pFirst, ZI_ALG_SHA1);
    if (hResult != S_OK) {
      ZI_FAIL(kFn, L"Hash_Init(SHA1)", L"ZI_ERR_OK != hResult", ZiFoldResult(hResult));
    }
    hResult = Hash_Init(&pSecond, ZI_ALG_MD5);
    if (hResult != S_OK) {
      // The smart pointers take over only after both contexts exist, so here the SHA-1 context
      // must be freed by hand.
      Hash_Free(pFirst);
      ZI_FAIL(kFn, L"Hash_Init(MD5)", L"ZI_ERR_OK != hResult", ZiFoldResult(hResult));
    }
  } else {
    const HRESULT hResult = Hash_Init(&pFirst, byHashID);
    if (hResult != S_OK) {
      ZI_FAIL(kFn, L"Hash_Init", L"ZI_ERR_OK != hResult", ZiFoldResult(hResult));
    }
  }
  HashCtxPtr first(pFirst);
  HashCtxPtr second(pSecond);
  std::unique_ptr<CHashObject> pObject(new (std::nothrow) CHashObject());
  if (!pObject) {
    ZI_FAIL(kFn, L"new CHashObject", L"NULL == pHashObject", ZI_ERR_NO_MEMORY);
  }
  pObject->m_byHashID = byHashID;
  pObject->m_pHashCtx = std::move(first);
  pObject->m_pHashCtx2nd = std::move(second);
  ZiTraceStep(kFn, L"new CHashObject");
  *ppHashObject = pObject.release();
  return ZI_ERR_OK;
}

// A length of 0 marks an algorithm without a known digest size; Set and Digest refuse it.
unsigned CHashObject::GetDigestLength() const noexcept { return ZiHashLength(m_byHashID); }

// Works only while the contexts are running: after Final or Set m_pHashCtx is empty and the call
// fails with an invalid handle.
HRESULT CHashObject::Update(const BYTE* pbyData, unsigned nLen) {
  static const wchar_t* const kFn = L"CHashObject::Update";
  if (pbyData == nullptr && nLen != 0) {
    ZI_FAIL(kFn, L"CHECK pbyData", L"NULL == pbyData && 0 != nLen", ZI_ERR_INVALID_PARAMETER);
  }
  if (!m_pHashCtx) {
    ZI_FAIL(kFn, L"CHECK m_pHashCtx", L"!m_pHashCtx", ZI_ERR_INVALID_HANDLE);
  }
  static const BYTE kEmpty = 0;
  // An empty update may come with a null pointer; Hash_Update then gets a valid address with
  // length 0.
  if (pbyData == nullptr) {
    pbyData = &kEmpty;
  }
  // Both contexts must absorb the same bytes, or the two halves of the digest would describe
  // different messages.
  if (m_byHashID == ZI_ALG_SHA1_MD5) {
    if (!m_pHashCtx2nd) {
      ZI_FAIL(kFn, L"CHECK m_pHashCtx2nd", L"!m_pHashCtx2nd", ZI_ERR_INVALID_HANDLE);
    }
    const HRESULT hResult = Hash_Update(m_pHashCtx2nd.get(), pbyData, nLen);
    if (hResult != S_OK) {
      ZI_FAIL(kFn, L"Hash_Update", L"ZI_ERR_OK != hResult", ZiFoldResult(hResult));
    }
  }
  const HRESULT hResult = Hash_Update(m_pHashCtx.get(), pbyData, nLen);
  if (hResult != S_OK) {
    ZI_FAIL(kFn, L"Hash_Update", L"ZI_ERR_OK != hResult", ZiFoldResult(hResult));
  }
  return ZI_ERR_OK;
}

// The first call computes the digest; later ones repeat the stored digest or the stored error.
// pbyOut is written without a size check, so it needs room for GetDigestLength() bytes. With a
// null pbyOut the hash is still finished, so this is no harmless length query while data is yet to
// come.
HRESULT CHashObject::Final(BYTE* pbyOut, unsigned* pnLen) {
  static const wchar_t* const kFn = L"CHashObject::Final";
  // A live m_pHashCtx means the digest has not been computed yet. release() below empties it, so
  // this block runs once.
  if (m_pHashCtx) {
    unsigned nKept = 0;
    if (m_byHashID == ZI_ALG_SHA1_MD5 && m_pHashCtx2nd) {
      // Hash_Final releases the context whatever its outcome.
      const HRESULT hResult = Hash_Final(m_pHashCtx2nd.release(), m_rgbyDigest.data() + kSha1Len, &nKept);
      if (hResult != S_OK) {
        // Half a digest would pass for a whole one later: drop both halves.
        m_pHashCtx.reset();
        m_nDigestLen = 0;
        m_hrFinal = ZiFoldResult(hResult);
        if (pnLen != nullptr) *pnLen = 0;
        ZI_FAIL(kFn, L"Hash_Final", L"ZI_ERR_OK != hResult", m_hrFinal);
      }
    }
    unsigned nFirst = 0;
    const HRESULT hResult = Hash_Final(m_pHashCtx.release(), m_rgbyDigest.data(), &nFirst);
    if (hResult != S_OK) {
      m_nDigestLen = 0;
      m_hrFinal = ZiFoldResult(hResult);
      if (pnLen != nullptr) *pnLen = 0;
      ZI_FAIL(kFn, L"Hash_Final", L"ZI_ERR_OK != hResult", m_hrFinal);
    }
    // For the combined algorithm 20 bytes of SHA-1 and 16 of MD5 give 36; otherwise nKept is still
    // 0.
    m_nDigestLen = nFirst + nKept;
    m_hrFinal = ZI_ERR_OK;
  }
  // Reached with an error only on calls after a failed one. Without this check they would report
  // success with an empty digest.
  if (m_hrFinal != ZI_ERR_OK) {
    if (pnLen != nullptr) *pnLen = 0;
    ZI_FAIL(kFn, L"CHECK m_hrFinal", L"ZI_ERR_OK != m_hrFinal", m_hrFinal);
  }
  if (pbyOut != nullptr) {
    std::memcpy(pbyOut, m_rgbyDigest.data(), m_nDigestLen);
  }
  if (pnLen != nullptr) {
    *pnLen = m_nDigestLen;
  }
  return ZI_ERR_OK;
}

// Installs a digest computed elsewhere, for example ahead of FinalAndHeader. The length must match
// the algorithm exactly, and the arguments are checked before a running hash is given up.
HRESULT CHashObject::Set(const BYTE* pbyDigest, unsigned nInlen) {
  static const wchar_t* const kFn = L"CHashObject::Set";
  if (pbyDigest == nullptr) {
    ZI_FAIL(kFn, L"CHECK pbyDigest", L"NULL == pbyDigest", ZI_ERR_INVALID_PARAMETER);
  }
  const unsigned nDigestLen = GetDigestLength();
  if (nDigestLen == 0) {
    ZI_FAIL(kFn, L"CHECK m_byHashID", L"0 == nDigestLen", ZI_ERR_INVALID_ALGORITHM);
  }
  if (nInlen != nDigestLen) {
    ZI_FAIL(kFn, L"CHECK nInlen", L"nInlen != nDigestLen", ZI_ERR_INVALID_PARAMETER);
  }
  // Only releases the running contexts; the digest they give is replaced.
  if (m_pHashCtx) {
    const HRESULT hResult = Final(nullptr, nullptr);
    if (hResult != ZI_ERR_OK) {
      ZI_FAIL(kFn, L"Final", L"ZI_ERR_OK != hResult", ZiFoldResult(hResult));
    }
  }
  std::memcpy(m_rgbyDigest.data(), pbyDigest, nDigestLen);
  m_nDigestLen = nDigestLen;
  // Also clears the error of an earlier failed Final, since the stored digest is now complete.
  m_hrFinal = ZI_ERR_OK;
  return ZI_ERR_OK;
}

// Returns the digest behind its DigestInfo prefix, the encoding used in PKCS #1 v1.5 signatures.
// An algorithm the prefix lookup rejects is refused before Final, so a running hash stays usable.
// Like Final, it finishes the hash even if only the length is wanted.
HRESULT CHashObject::FinalAndHeader(BYTE* pbyOut, unsigned* pnLen) {
  static const wchar_t* const kFn = L"CHashObject::FinalAndHeader";
  std::span<const BYTE> prefix;
  if (!ZiDigestInfoPrefix(m_byHashID, &prefix)) {
    if (pnLen != nullptr) *pnLen = 0;
    ZI_FAIL(kFn, L"CHECK m_byHashID", L"TRUE", ZI_ERR_INVALID_ALGORITHM);
  }
  CWipedArray<128> work;
  static_assert(ZI_HASH_HEADER_MAX <= 128);
  if (!prefix.empty()) {
    std::memcpy(work.data(), prefix.data(), prefix.size());
  }
  unsigned nDigest = 0;
  // The digest is written straight behind the prefix: 19 bytes of prefix and a 32-byte digest
  // would make 51. An empty prefix yields the bare digest.
  const HRESULT hResult = Final(work.data() + prefix.size(), &nDigest);
  if (hResult != ZI_ERR_OK) {
    if (pnLen != nullptr) *pnLen = nDigest;
    ZI_FAIL(kFn, L"Final", L"ZI_ERR_OK != hResult", ZiFoldResult(hResult));
  }
  const unsigned nTotal = static_cast<unsigned>(prefix.size()) + nDigest;
  if (pbyOut != nullptr) {
    std::memcpy(pbyOut, work.data(), nTotal);
  }
  if (pnLen != nullptr) {
    *pnLen = nTotal;
  }
  return ZI_ERR_OK;
}

// Hashes one buffer and finishes; data from earlier Update calls is part of the result. Unlike
// Final, a null output buffer here only asks for the length and leaves the hash running.
HRESULT CHashObject::Digest(const BYTE* pbyData, unsigned nLen, BYTE* pbyHashData, unsigned* pnHashLen) {
  static const wchar_t* const kFn = L"CHashObject::Digest";
  if (pnHashLen == nullptr) {
    ZI_FAIL(kFn, L"CHECK pnHashLen", L"NULL == pnHashLen", ZI_ERR_INVALID_PARAMETER);
  }
  if (pbyData == nullptr && nLen != 0) {
    ZI_FAIL(kFn, L"CHECK pbyData", L"NULL == pbyData && 0 != nLen", ZI_ERR_INVALID_PARAMETER);
  }
  const unsigned nDigestLen = GetDigestLength();
  if (nDigestLen == 0) {
    ZI_FAIL(kFn, L"CHECK m_byHashID", L"0 == nDigestLen", ZI_ERR_INVALID_ALGORITHM);
  }
  if (pbyHashData == nullptr) {
    ZiTraceNote(kFn, L"CHECK pbyHashData");
    *pnHashLen = nDigestLen;
    return ZI_ERR_OK;
  }
  // Checked before Update because absorbed data cannot be taken back: a caller retrying with a
  // larger buffer would otherwise hash its input twice.
  if (*pnHashLen < nDigestLen) {
    ZI_FAIL(kFn, L"CHECK *pnHashLen SIZE", L"*pnHashLen < nDigestLen", ZI_ERR_BUFFER_TOO_SMALL);
  }
  HRESULT hResult = Update(pbyData, nLen);
  if (hResult != ZI_ERR_OK) {
    ZI_FAIL(kFn, L"Update", L"ZI_ERR_OK != hResult", ZiFoldResult(hResult));
  }
  hResult = Final(pbyHashData, pnHashLen);
  if (hResult != ZI_ERR_OK) {
    ZI_FAIL(kFn, L"Final", L"ZI_ERR_OK != hResult", ZiFoldResult(hResult));
  }
  return ZI_ERR_OK;
}
