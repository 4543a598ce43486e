// Data protection of secrets kept in memory or stored (the platform's DPAPI).
#include "UtilityInternal.h"

using namespace zimo::util;


namespace {

// Copies a platform blob into a new[] buffer with one zero byte after it and
// releases the platform's buffer (wiped first: it may hold the secret).
HRESULT TakePlatformBlob(DATA_BLOB& blob, BYTE** ppbyOut, DWORD* pdwOutLen) {
  // The extra zeroed byte ends the copy: a 16-byte blob gives a 17-byte buffer and a reported
  // length of 16.
  BYTE* pby = NewZeroed<BYTE>(static_cast<std::size_t>(blob.cbData) + 1);
  if (pby != nullptr && blob.cbData != 0) {
    std::memcpy(pby, blob.pbData, blob.cbData);
  }
  // Saved now because the blob's fields are cleared before the length is reported.
  const DWORD dwLen = blob.cbData;
  // Wiping and freeing come before the allocation check, so the platform's buffer is released on
  // the failure path too.
  SecureZeroMemory(blob.pbData, blob.cbData);
  LocalFree(blob.pbData);
  blob.pbData = nullptr;
  blob.cbData = 0;
  if (pby == nullptr) {
    return zimo::Fail(UtilFunction(), L"Allocate buffer", E_OUTOFMEMORY);
  }
  UtilTraceLine(L"Allocated buffer: %p (%d * %d)", static_cast<void*>(pby), static_cast<int>(dwLen) + 1, 1);
  *ppbyOut = pby;
  // The length is optional, and both outputs are written only on success, so callers should
  // initialise their pointer beforehand.
  if (pdwOutLen != nullptr) {
    *pdwOutLen = dwLen;
  }
  return S_OK;
}

}  // namespace

HRESULT CreateProtectData(const BYTE* pbyData, DWORD dwDataLen, BYTE** ppbyBlob, DWORD* pdwBlobLen) {
  CUtilTraceScope scope(L"CreateProtectData");
  // Empty data is refused here, so a caller with nothing to protect must handle that case itself.
  if (pbyData == nullptr || dwDataLen == 0 || ppbyBlob == nullptr) {
    return zimo::Fail(UtilFunction(), L"Check parameter", E_INVALIDARG);
  }
  UtilTraceLine(L"Machine key set: %ls", L"FALSE");
  DATA_BLOB in{dwDataLen, const_cast<BYTE*>(pbyData)};
  DATA_BLOB out{};
  // Flags of 0 tie the blob to the current user rather than the machine. No extra entropy is
  // given, and AcquireProtectData must match that or existing blobs no longer decrypt.
  if (!CryptProtectData(&in, L"ZimoCSPSecureData", nullptr, nullptr, nullptr, 0, &out)) {
    return zimo::Fail(UtilFunction(), L"CryptProtectData", CSPFoldLastError());
  }
  zimo::Pass(UtilFunction(), L"CryptProtectData");
  return TakePlatformBlob(out, ppbyBlob, pdwBlobLen);
}

HRESULT AcquireProtectData(const BYTE* pbyBlob, DWORD dwBlobLen, BYTE** ppbyData, DWORD* pdwDataLen) {
  CUtilTraceScope scope(L"AcquireProtectData");
  if (pbyBlob == nullptr || dwBlobLen == 0 || ppbyData == nullptr) {
    return zimo::Fail(UtilFunction(), L"Check parameter", E_INVALIDARG);
  }
  UtilTraceLine(L"Machine key set: %ls", L"FALSE");
  DATA_BLOB in{dwBlobLen, const_cast<BYTE*>(pbyBlob)};
  DATA_BLOB out{};
  // The description stored with the blob is not requested, which leaves only the data buffer to
  // free.
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) {
    return zimo::Fail(UtilFunction(), L"CryptUnprotectData", CSPFoldLastError());
  }
  zimo::Pass(UtilFunction(), L"CryptUnprotectData");
  // The plaintext moves into the caller's buffer and the platform's copy is wiped, leaving the
  // caller's copy to be wiped by its owner.
  return TakePlatformBlob(out, ppbyData, pdwDataLen);
}
