// The module's protected PIN cache: the last user and administrator PIN each
// token accepted in this process, so that the token layer can log the user
// in again when the token has lost its verified state. A PIN is never held
// in the clear: each entry is the PIN SM4-CBC encrypted (zero IV, PKCS#7
// padding) under a 32-byte random key of its own, drawn afresh on every
// renewal, of which the cipher uses the first 16 bytes.
//
// One entry pair per token, by serial number, under one lock; every blob,
// key and decrypted PIN is wiped before its memory is released. The token
// layer and the interface clear a token's entries at logout, session close
// and token removal, and all of them at finalisation.
#pragma once

#include <zimo/ZiSecureBuffer.h>
#include <zimo/winport.h>

#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

// Encrypts data into a new blob (its length rounded up to the next multiple
// of 16 above it). E_INVALIDARG for null or empty data, a null key, a key of
// fewer than 16 bytes or a null result; E_OUTOFMEMORY; the cipher's failure.
HRESULT CreateProtectData(const BYTE* pbyDataIn, DWORD dwDataInSize, const BYTE* pbyKey, DWORD dwKeySize,
                          CSecureBuffer* pBlob);
// Decrypts a blob; a wrong key or a damaged blob fails (the padding check)
// and gives no data.
HRESULT AcquireProtectData(const BYTE* pbyBlob, DWORD dwBlobSize, const BYTE* pbyKey, DWORD dwKeySize,
                           CSecureBuffer* pData);

constexpr DWORD ADMIN_PIN_INDEX = 0;
constexpr DWORD USER_PIN_INDEX = 1;
// Acquire's answer when the token has no entry of that index.
constexpr HRESULT P11_E_NO_CACHED_PIN = static_cast<HRESULT>(0x80070490u);  // ERROR_NOT_FOUND

class CPinCache {
 public:
  static constexpr DWORD kKeyLen = 32;

  CPinCache() = default;
  CPinCache(const CPinCache&) = delete;
  CPinCache& operator=(const CPinCache&) = delete;

  // The module's one cache.
  static CPinCache& Process();

  // Renews the (token, index) entry with a PIN the token accepted: the old
  // entry is wiped, a fresh key drawn, the PIN encrypted. On failure the
  // entry stays empty.
  HRESULT Store(std::string_view strSerial, DWORD dwPinIndex, std::span<const BYTE> pin);
  // The cached PIN of (token, index); P11_E_NO_CACHED_PIN without one.
  HRESULT Acquire(std::string_view strSerial, DWORD dwPinIndex, CSecureBuffer* pPin) const;
  bool Has(std::string_view strSerial, DWORD dwPinIndex) const;
  // Forgets one token's entries (logout, session close, removal).
  void Clear(std::string_view strSerial);
  // Forgets every entry (finalisation).
  void ClearAll();
  std::size_t TokenCount() const;

  // For tests: the blob length and key of an entry (0 and zeros when empty).
  DWORD BlobLength(std::string_view strSerial, DWORD dwPinIndex) const;
  bool CopyKey(std::string_view strSerial, DWORD dwPinIndex, BYTE (&rgbKey)[kKeyLen]) const;

 private:
  struct SEntry {
    CWipedArray<kKeyLen> key;
    CSecureBuffer blob;
  };
  struct SToken {
    SEntry entries[2];  // by PIN index
  };

  const SEntry* FindEntry(std::string_view strSerial, DWORD dwPinIndex) const;

  mutable std::mutex m_mutex;
  std::map<std::string, SToken, std::less<>> m_tokens;
};
