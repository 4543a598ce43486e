// Byte order, the growing buffer, the OS random generator and string copies.
#include "UtilityInternal.h"

using namespace zimo::util;


// Works in place with no allocation, so applying it twice restores the original order: 01 02 03
// becomes 03 02 01.
void SwapByteOrder(BYTE* pbyData, DWORD dwLen) {
  CUtilTraceScope scope(L"SwapByteOrder");
  // A null pointer is ignored whatever the length, and zero or one byte is already its own
  // reversal.
  if (pbyData == nullptr || dwLen < 2) {
    return;
  }
  std::reverse(pbyData, pbyData + dwLen);
}


HRESULT CopyMemoryWithReallocBuffer(const BYTE* pbyData, DWORD dwLen, BYTE** ppbyBuffer, DWORD* pdwCapacity,
                                    DWORD* pdwUsed) {
  CUtilTraceScope scope(L"CopyMemoryWithReallocBuffer");
  // A caller starts with a null buffer and both counters at 0; a null buffer that claims capacity
  // is refused.
  if ((pbyData == nullptr && dwLen != 0) || ppbyBuffer == nullptr || pdwCapacity == nullptr || pdwUsed == nullptr ||
      *pdwUsed > *pdwCapacity || (*ppbyBuffer == nullptr && *pdwCapacity != 0)) {
    return zimo::Fail(UtilFunction(), L"Check parameter", E_INVALIDARG);
  }
  // Sizes are worked out in 64 bits: a 32-bit sum or doubling could wrap
  // round to a buffer smaller than the data.
  const std::uint64_t nNeeded = static_cast<std::uint64_t>(*pdwUsed) + dwLen;
  if (nNeeded > MAXDWORD) {
    return zimo::Fail(UtilFunction(), L"Check size", E_OUTOFMEMORY);
  }
  // When growth is needed the old block is wiped and deleted before the new bytes are copied, so
  // pbyData must not point into *ppbyBuffer.
  if (*pdwCapacity < nNeeded) {
    // Sized from the old capacity, not the used count, so the result always covers nNeeded. With
    // capacity 0x100000, 0xFFFF0 bytes used and 0x20 to add, nWanted is 0x100020 and the loop
    // stops at 0x200000.
    const std::uint64_t nWanted = static_cast<std::uint64_t>(dwLen) + *pdwCapacity;
    std::uint64_t nCapacity = CSP_COPY_BUFFER_BLOCK;
    while (nCapacity < nWanted) {
      nCapacity *= 2;
    }
    // Doubling can pass 32 bits, but the clamped value still holds the data because nNeeded was
    // checked against MAXDWORD above.
    nCapacity = std::min<std::uint64_t>(nCapacity, MAXDWORD);
    BYTE* pbyNew = NewZeroed<BYTE>(static_cast<std::size_t>(nCapacity));
    if (pbyNew == nullptr) {
      return zimo::Fail(UtilFunction(), L"Allocate buffer", E_OUTOFMEMORY);
    }
    UtilTraceLine(L"Allocate new buffer to store raw data (%d)", static_cast<int>(nCapacity));
    if (*ppbyBuffer != nullptr) {
      std::memcpy(pbyNew, *ppbyBuffer, *pdwUsed);
      // The data being collected may be a secret (data to be hashed).
      SecureZeroMemory(*ppbyBuffer, *pdwUsed);
      delete[] *ppbyBuffer;
    }
    *ppbyBuffer = pbyNew;
    *pdwCapacity = static_cast<DWORD>(nCapacity);
  }
  // An empty append may come with null data and a still unallocated buffer, so memcpy is skipped.
  if (dwLen != 0) {
    std::memcpy(*ppbyBuffer + *pdwUsed, pbyData, dwLen);
  }
  *pdwUsed += dwLen;
  return S_OK;
}

HRESULT GenerateRandomNumber(BYTE* pbyBuffer, DWORD dwCount) {
  CUtilTraceScope scope(L"GenerateRandomNumber");
  if (pbyBuffer == nullptr && dwCount != 0) {
    return zimo::Fail(UtilFunction(), L"Check parameter", E_INVALIDARG);
  }
  // A request for nothing succeeds, even with a null buffer, without calling the generator.
  if (dwCount == 0) {
    return S_OK;
  }
  // The system's cryptographic generator: these bytes may become keys.
  if (!RtlGenRandom(pbyBuffer, dwCount)) {
    return zimo::Fail(UtilFunction(), L"RtlGenRandom", CSPFoldLastError());
  }
  zimo::Pass(UtilFunction(), L"RtlGenRandom");
  UtilTraceLine(L"Random data length: %lu", static_cast<unsigned long>(dwCount));
  return S_OK;
}

// Null comes back both for null input and for a failed allocation; only the latter is traced as a
// failure.
LPSTR DuplicateString(LPCSTR pszString) {
  CUtilTraceScope scope(L"DuplicateString");
  if (pszString == nullptr) {
    return nullptr;
  }
  const std::size_t nLen = std::strlen(pszString);
  char* psz = CopyPart(pszString, nLen);
  if (psz == nullptr) {
    zimo::Fail(UtilFunction(), L"Allocate buffer", E_OUTOFMEMORY);
  }
  return psz;
}
