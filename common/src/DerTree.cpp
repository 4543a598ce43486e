// DER tree reader and element writer. Portable: no Windows calls, so the
// native sanitizer and fuzz builds exercise exactly what ships.
#include <zimo/DERTree.h>

#include <cstring>
#include <new>

namespace {

constexpr BYTE kTagInteger = 0x02;
constexpr BYTE kConstructedBit = 0x20;
constexpr BYTE kLongLengthFlag = 0x80;
constexpr BYTE kMaxLongLengthByte = 0x84;  // four length bytes at most
constexpr size_t kMaxPathStep = 15;
constexpr size_t kMaxPathIndex = 7;

// Parses one element (after any zero bytes) from at most dwAvail bytes.
// *pdwConsumed receives the skipped zero bytes plus the element's total size,
// which is how far the caller's scan of its parent's contents moves on.
// Recursion is bounded by kMaxDERDepth; siblings are handled by the loop.
HRESULT ParseElement(const BYTE* pby, DWORD dwAvail, DWORD dwDepth, DERNode** ppNode,
                     DWORD* pdwConsumed) {
  *ppNode = nullptr;
  *pdwConsumed = 0;
  if (dwDepth > kMaxDERDepth) {
    return NTE_BAD_DATA;
  }

  // Older encoders padded in front of elements; tolerate it.
  DWORD dwSkipped = 0;
  while (dwAvail > 0 && *pby == 0) {
    ++pby;
    --dwAvail;
    ++dwSkipped;
  }
  if (dwAvail < 2) {
    return NTE_BAD_LEN;
  }

  const BYTE byLen = pby[1];
  DWORD dwHeader = 2;
  DWORD dwContentLen = 0;
  if (byLen < kLongLengthFlag) {
    dwContentLen = byLen;
  } else if (byLen <= kMaxLongLengthByte) {
    // 0x80 has no length bytes and reads as an empty element.
    const DWORD dwLenBytes = byLen & 0x0F;
    if (dwAvail - 2 < dwLenBytes) {
      return NTE_BAD_LEN;
    }
    for (DWORD i = 0; i < dwLenBytes; ++i) {
      dwContentLen = (dwContentLen << 8) | pby[2 + i];
    }
    dwHeader += dwLenBytes;
  } else {
    return NTE_BAD_DATA;
  }
  // 64-bit sum: a four-byte length next to the header must not wrap.
  const std::uint64_t qwTotal = std::uint64_t{dwHeader} + dwContentLen;
  if (qwTotal > dwAvail) {
    return NTE_BAD_LEN;
  }

  DERNode* pNode = new (std::nothrow) DERNode{};
  if (pNode == nullptr) {
    return E_OUTOFMEMORY;
  }
  pNode->dwTag = pby[0];
  pNode->dwContentLen = dwContentLen;
  pNode->pbyStart = pby;
  pNode->pbyContent = pby + dwHeader;
  pNode->dwTotalSize = static_cast<DWORD>(qwTotal);

  if ((pNode->dwTag & kConstructedBit) != 0) {
    DERNode* pLast = nullptr;
    DWORD dwUsed = 0;
    while (dwUsed < dwContentLen) {
      DERNode* pChild = nullptr;
      DWORD dwChildUsed = 0;
      const HRESULT hr = ParseElement(pNode->pbyContent + dwUsed, dwContentLen - dwUsed,
                                      dwDepth + 1, &pChild, &dwChildUsed);
      if (hr != S_OK) {
        FreeDERTree(pNode);
        return hr;
      }
      if (pLast == nullptr) {
        pNode->pFirstChild = pChild;
      } else {
        pLast->pNextSibling = pChild;
      }
      pLast = pChild;
      dwUsed += dwChildUsed;
    }
  }

  *ppNode = pNode;
  *pdwConsumed = dwSkipped + pNode->dwTotalSize;
  return S_OK;
}

bool IsDecimalDigit(char ch) { return ch >= '0' && ch <= '9'; }

int HexDigitValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// One step of a search path: "index" or "index:tag". Bounded by the step's
// own length; never reads past it.
bool ParsePathStep(const char* pszStep, size_t nStepLen, DWORD* pdwIndex, std::uint64_t* pqwTag) {
  if (nStepLen == 0 || nStepLen > kMaxPathStep) {
    return false;
  }
  const char* pszColon = static_cast<const char*>(std::memchr(pszStep, ':', nStepLen));
  const size_t nIndexLen = pszColon != nullptr ? static_cast<size_t>(pszColon - pszStep) : nStepLen;
  if (nIndexLen > kMaxPathIndex) {
    return false;
  }
  DWORD dwIndex = 0;
  for (size_t i = 0; i < nIndexLen; ++i) {
    if (!IsDecimalDigit(pszStep[i])) {
      return false;
    }
    dwIndex = dwIndex * 10 + static_cast<DWORD>(pszStep[i] - '0');  // 7 digits fit
  }
  std::uint64_t qwTag = 0;
  if (pszColon != nullptr) {
    // At most 14 hex digits remain in a 15-character step: fits 64 bits.
    for (const char* p = pszColon + 1; p < pszStep + nStepLen; ++p) {
      const int nDigit = HexDigitValue(*p);
      if (nDigit < 0) {
        return false;
      }
      qwTag = (qwTag << 4) | static_cast<std::uint64_t>(nDigit);
    }
  }
  *pdwIndex = dwIndex;
  *pqwTag = qwTag;
  return true;
}

}  // namespace

HRESULT ParseDERTree(const BYTE* pbyData, DWORD dwLen, DERNode** ppRoot) {
  if (ppRoot == nullptr) {
    return E_INVALIDARG;
  }
  *ppRoot = nullptr;
  if (pbyData == nullptr && dwLen != 0) {
    return E_INVALIDARG;
  }
  DWORD dwConsumed = 0;
  return ParseElement(pbyData, dwLen, 1, ppRoot, &dwConsumed);
}

DERNode* ParseDERTree(const BYTE* pbyData, DWORD dwLen) {
  DERNode* pRoot = nullptr;
  return ParseDERTree(pbyData, dwLen, &pRoot) == S_OK ? pRoot : nullptr;
}

void FreeDERTree(DERNode* pNode) {
  // Seen as a binary tree (first child left, next sibling right): rotate each
  // left subtree up until the node has none, then free it and go right. Linear
  // time, constant stack, whatever the shape.
  while (pNode != nullptr) {
    DERNode* pChild = pNode->pFirstChild;
    if (pChild != nullptr) {
      pNode->pFirstChild = pChild->pNextSibling;
      pChild->pNextSibling = pNode;
      pNode = pChild;
    } else {
      DERNode* pNext = pNode->pNextSibling;
      delete pNode;
      pNode = pNext;
    }
  }
}

DERNode* FindDERNode(const DERNode* pNode, const char* pszPath) {
  if (pNode == nullptr || pszPath == nullptr) {
    return nullptr;
  }
  const char* pszStep = pszPath;
  for (;;) {
    // Bounded look for the dot: a step longer than allowed is refused anyway.
    size_t nStepLen = 0;
    while (nStepLen <= kMaxPathStep && pszStep[nStepLen] != '\0' && pszStep[nStepLen] != '.') {
      ++nStepLen;
    }
    DWORD dwIndex = 0;
    std::uint64_t qwTag = 0;
    if (!ParsePathStep(pszStep, nStepLen, &dwIndex, &qwTag)) {
      return nullptr;
    }

    const DERNode* pFound = pNode->pFirstChild;
    for (DWORD i = 0; i < dwIndex && pFound != nullptr; ++i) {
      pFound = pFound->pNextSibling;
    }
    if (pFound == nullptr) {
      return nullptr;
    }
    if (qwTag != 0 && qwTag != pFound->dwTag) {
      return nullptr;
    }
    if (pszStep[nStepLen] != '.') {
      return const_cast<DERNode*>(pFound);
    }
    pNode = pFound;
    pszStep += nStepLen + 1;
  }
}

HRESULT EncodeDERElement(BYTE byTag, const BYTE* pbyContent, DWORD dwContentLen, BYTE* pbyOut,
                         DWORD dwOutCapacity, DWORD* pdwSize) {
  if (pdwSize == nullptr) {
    return E_INVALIDARG;
  }
  *pdwSize = 0;
  if (pbyContent == nullptr && dwContentLen != 0) {
    return E_INVALIDARG;
  }

  const BYTE* pbySrc = pbyContent;
  DWORD dwSrcLen = dwContentLen;
  DWORD dwPad = 0;
  if (byTag == kTagInteger) {
    if (dwContentLen == 0) {
      return E_INVALIDARG;
    }
    // Minimal two's-complement form of an unsigned magnitude.
    while (dwSrcLen > 1 && *pbySrc == 0) {
      ++pbySrc;
      --dwSrcLen;
    }
    dwPad = (*pbySrc & 0x80) != 0 ? 1 : 0;
  }
  const std::uint64_t qwEncoded = std::uint64_t{dwSrcLen} + dwPad;
  if (qwEncoded > kMaxDEREncodedContent) {
    return E_INVALIDARG;
  }
  const DWORD dwEncoded = static_cast<DWORD>(qwEncoded);
  const DWORD dwHeader = dwEncoded < 0x80 ? 2 : (dwEncoded <= 0xFF ? 3 : 4);
  const DWORD dwTotal = dwHeader + dwEncoded;
  *pdwSize = dwTotal;
  if (pbyOut == nullptr) {
    return S_OK;
  }
  if (dwOutCapacity < dwTotal) {
    return NTE_BAD_LEN;
  }

  // Contents first, header after: the content may already lie inside the
  // output (in place, or anywhere else), and the header must not overwrite it
  // before it is moved.
  BYTE* pbyDst = pbyOut + dwHeader + dwPad;
  if (dwSrcLen != 0 && pbySrc != pbyDst) {
    std::memmove(pbyDst, pbySrc, dwSrcLen);
  }
  pbyOut[0] = byTag;
  if (dwHeader == 2) {
    pbyOut[1] = static_cast<BYTE>(dwEncoded);
  } else if (dwHeader == 3) {
    pbyOut[1] = 0x81;
    pbyOut[2] = static_cast<BYTE>(dwEncoded);
  } else {
    pbyOut[1] = 0x82;
    pbyOut[2] = static_cast<BYTE>(dwEncoded >> 8);
    pbyOut[3] = static_cast<BYTE>(dwEncoded);
  }
  if (dwPad != 0) {
    pbyOut[dwHeader] = 0x00;
  }
  return S_OK;
}

DWORD EncodeDERElement(BYTE byTag, const BYTE* pbyContent, DWORD dwContentLen, BYTE* pbyOut,
                       DWORD dwOutCapacity) {
  DWORD dwSize = 0;
  return EncodeDERElement(byTag, pbyContent, dwContentLen, pbyOut, dwOutCapacity, &dwSize) == S_OK
             ? dwSize
             : 0;
}
