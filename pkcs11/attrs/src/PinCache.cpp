/*
 * Keeps PINs in process memory as SM4-CBC blobs, filed by token serial and PIN index. Store draws
 * a fresh random key, encrypts the PIN under it and keeps key and blob in one entry; Acquire looks
 * the entry up and runs the reverse pass. Both directions share Sm4Pass, which drives the cipher
 * context from init to final. The cache's public methods take m_mutex before they touch m_tokens,
 * while FindEntry leaves the locking to its caller. An entry counts as present only while its blob
 * is non-empty.
 */
#include <zimo/CSPTrace.h>
#include <zimo/SoftCrypto.h>
#include <zimo/ZiDefs.h>
#include <zimo/pkcs11/P11Types.h>
#include <zimo/pkcs11/PinCache.h>

#include <algorithm>

namespace {

constexpr DWORD kSm4KeyLen = 16;

// One SM4-CBC pass through the facade into an exactly sized buffer.
HRESULT Sm4Pass(const wchar_t* pszFn, const wchar_t* pszStep, bool bEncrypt, const BYTE* pbyIn, DWORD dwInLen,
                const BYTE* pbyKey, CSecureBuffer* pOut) {
  CSecureBuffer work;
  // Update may give the input plus one block, the final step up to two.
  if (!work.Allocate(static_cast<std::size_t>(dwInLen) + 16 + ZI_SYM_FINAL_MAX)) {
    return zimo::Fail(pszFn, bEncrypt ? L"!pbyEncryptedData" : L"!pbyPlainData", E_OUTOFMEMORY);
  }
  SYMKEY_CTX* pCtx = nullptr;
  // Both directions pass a null IV, so a change to one has to be made to the other or stored blobs
  // stop decrypting.
  HRESULT hr = bEncrypt ? SoftCrypto::SymEncryptInit(&pCtx, ZI_ALG_SM4, ZI_MODE_CBC, pbyKey, nullptr)
                        : SoftCrypto::SymDecryptInit(&pCtx, ZI_ALG_SM4, ZI_MODE_CBC, pbyKey, nullptr);
  if (hr != S_OK) {
    return zimo::Fail(pszFn, pszStep, P11Fold(hr));
  }
  unsigned nFirst = 0;
  hr = SoftCrypto::SymKeyUpdate(pCtx, pbyIn, dwInLen, work.data(), &nFirst);
  if (hr != S_OK) {
    // After a failed update the context still belongs to this function; once SymKeyFinal has been
    // called it does not, so the later failure path must not free it again.
    SoftCrypto::SymKeyFree(pCtx);
    return zimo::Fail(pszFn, pszStep, P11Fold(hr));
  }
  unsigned nSecond = 0;
  hr = SoftCrypto::SymKeyFinal(pCtx, work.data() + nFirst, &nSecond);  // releases the context
  if (hr != S_OK) {
    return zimo::Fail(pszFn, pszStep, P11Fold(hr));
  }
  // The scratch buffer is larger than the result, and the size of the output is later taken as the
  // blob length to decrypt, so the bytes move to a buffer of exactly nFirst + nSecond. The
  // caller's buffer is replaced only after this, so a failed pass leaves it as it was.
  CSecureBuffer out;
  if (!out.Allocate(nFirst + nSecond)) {
    return zimo::Fail(pszFn, bEncrypt ? L"!pbyEncryptedData" : L"!pbyPlainData", E_OUTOFMEMORY);
  }
  std::copy_n(work.data(), nFirst + nSecond, out.data());
  *pOut = std::move(out);
  zimo::Pass(pszFn, pszStep);
  return S_OK;
}

// Only a minimum key length is tested: 15 bytes fail, 16 or 24 pass, and the cipher is given the
// pointer without a length.
HRESULT CheckArguments(const wchar_t* pszFn, const BYTE* pbyIn, DWORD dwInLen, const BYTE* pbyKey, DWORD dwKeyLen,
                       const CSecureBuffer* pOut) {
  if (pbyIn == nullptr) return zimo::Fail(pszFn, L"Check pbyDataIn", E_INVALIDARG);
  if (dwInLen == 0) return zimo::Fail(pszFn, L"Check dwDataInSize", E_INVALIDARG);
  if (pbyKey == nullptr || dwKeyLen < kSm4KeyLen) return zimo::Fail(pszFn, L"Check pszPIN", E_INVALIDARG);
  if (pOut == nullptr) return zimo::Fail(pszFn, L"Check ppbyDataOut", E_INVALIDARG);
  return S_OK;
}

}  // namespace

HRESULT CreateProtectData(const BYTE* pbyDataIn, DWORD dwDataInSize, const BYTE* pbyKey, DWORD dwKeySize,
                          CSecureBuffer* pBlob) {
  static const wchar_t* const kFn = L"CreateProtectData";
  if (HRESULT hr = CheckArguments(kFn, pbyDataIn, dwDataInSize, pbyKey, dwKeySize, pBlob); hr != S_OK) return hr;
  return Sm4Pass(kFn, L"Cipher::SM4EncryptByPin", true, pbyDataIn, dwDataInSize, pbyKey, pBlob);
}

HRESULT AcquireProtectData(const BYTE* pbyBlob, DWORD dwBlobSize, const BYTE* pbyKey, DWORD dwKeySize,
                           CSecureBuffer* pData) {
  static const wchar_t* const kFn = L"AcquireProtectData";
  if (HRESULT hr = CheckArguments(kFn, pbyBlob, dwBlobSize, pbyKey, dwKeySize, pData); hr != S_OK) return hr;
  return Sm4Pass(kFn, L"Cipher::SM4DecryptByPin", false, pbyBlob, dwBlobSize, pbyKey, pData);
}

// ---------------------------------------------------------------- the cache

CPinCache& CPinCache::Process() {
  static CPinCache s_cache;
  return s_cache;
}

// The caller must hold m_mutex for as long as it uses the returned pointer, which points into
// m_tokens. The index is checked before it reaches the entries array. An unknown serial, a bad
// index and an entry without a blob all give null.
const CPinCache::SEntry* CPinCache::FindEntry(std::string_view strSerial, DWORD dwPinIndex) const {
  if (dwPinIndex > USER_PIN_INDEX) return nullptr;
  const auto it = m_tokens.find(strSerial);
  if (it == m_tokens.end()) return nullptr;
  const SEntry& entry = it->second.entries[dwPinIndex];
  return entry.blob.empty() ? nullptr : &entry;
}

// Replaces the PIN cached at this index. A refused argument leaves the old entry alone, but once
// the old blob is released below, a later failure leaves no PIN cached. A PIN of 65535 bytes
// passes, one of 65536 does not.
HRESULT CPinCache::Store(std::string_view strSerial, DWORD dwPinIndex, std::span<const BYTE> pin) {
  static const wchar_t* const kFn = L"CPinCache::Store";
  if (dwPinIndex > USER_PIN_INDEX || pin.empty() || pin.size() > 0xFFFF) {
    return zimo::Fail(kFn, L"Check arguments", E_INVALIDARG);
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  SToken* pToken = nullptr;
  try {
    // An existing token is kept, so its PINs at other indexes survive.
    pToken = &m_tokens.try_emplace(std::string(strSerial)).first->second;
  } catch (const std::bad_alloc&) {
    return zimo::Fail(kFn, L"Add token", E_OUTOFMEMORY);
  }
  SEntry& entry = pToken->entries[dwPinIndex];
  // The blob goes before the key changes, so an early return cannot leave an old blob paired with
  // a new key.
  entry.blob.Release();
  ZiSecureZero(entry.key.data(), entry.key.size());
  HRESULT hr = SoftCrypto::GenRand(kKeyLen, entry.key.data(), TRUE);
  if (hr != S_OK) {
    ZiSecureZero(entry.key.data(), entry.key.size());
    return zimo::Fail(kFn, L"GenRandomDataByTimeSeed", P11Fold(hr));
  }
  hr = CreateProtectData(pin.data(), static_cast<DWORD>(pin.size()), entry.key.data(), kKeyLen, &entry.blob);
  if (hr != S_OK) {
    ZiSecureZero(entry.key.data(), entry.key.size());
    return zimo::Fail(kFn, L"CreateProtectData for PIN", hr);
  }
  return S_OK;
}

// A missing PIN is an ordinary answer and is returned without a Fail trace. Decryption runs under
// the lock, so Store cannot swap key or blob halfway.
HRESULT CPinCache::Acquire(std::string_view strSerial, DWORD dwPinIndex, CSecureBuffer* pPin) const {
  static const wchar_t* const kFn = L"CPinCache::Acquire";
  if (pPin == nullptr) return zimo::Fail(kFn, L"Check pPin", E_INVALIDARG);
  std::lock_guard<std::mutex> lock(m_mutex);
  const SEntry* pEntry = FindEntry(strSerial, dwPinIndex);
  if (pEntry == nullptr) return P11_E_NO_CACHED_PIN;
  return AcquireProtectData(pEntry->blob.data(), static_cast<DWORD>(pEntry->blob.size()), pEntry->key.data(), kKeyLen,
                            pPin);
}

bool CPinCache::Has(std::string_view strSerial, DWORD dwPinIndex) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return FindEntry(strSerial, dwPinIndex) != nullptr;
}

void CPinCache::Clear(std::string_view strSerial) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto it = m_tokens.find(strSerial);
  if (it != m_tokens.end()) m_tokens.erase(it);  // entries wipe themselves
}

void CPinCache::ClearAll() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_tokens.clear();
}

// Counts token records, including one whose Store failed after the record was added.
std::size_t CPinCache::TokenCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_tokens.size();
}

// This is the length of the encrypted blob, not of the PIN; 0 means nothing is cached.
DWORD CPinCache::BlobLength(std::string_view strSerial, DWORD dwPinIndex) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  const SEntry* pEntry = FindEntry(strSerial, dwPinIndex);
  return pEntry == nullptr ? 0 : static_cast<DWORD>(pEntry->blob.size());
}

bool CPinCache::CopyKey(std::string_view strSerial, DWORD dwPinIndex, BYTE (&rgbKey)[kKeyLen]) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  const SEntry* pEntry = FindEntry(strSerial, dwPinIndex);
  if (pEntry == nullptr) return false;
  std::copy_n(pEntry->key.data(), kKeyLen, rgbKey);
  return true;
}
