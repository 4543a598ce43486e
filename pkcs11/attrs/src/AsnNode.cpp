// DER tree decoder. Lengths are read in the short, long and indefinite forms;
// the tag is always one octet. Which elements are descended into goes by the
// tag octet alone (see IsLeafTag), not by the constructed bit: the consumers
// read context and application elements as runs of children.
#include <zimo/pkcs11/AsnNode.h>

#include <new>

namespace {

constexpr std::uint32_t kUnmeasured = 0xFFFFFFFFu;

// Identifier octets 0x00-0x1F (universal primitives) and 0x80-0x8F (context
// primitives) are leaves; every other octet is read as a run of children.
bool IsLeafTag(BYTE byTag) { return byTag <= 0x1F || (byTag >= 0x80 && byTag <= 0x8F); }

struct SHeader {
  BYTE byTag = 0;
  std::uint32_t nLengthOfLength = 0;
  std::uint32_t nContentLength = 0;
  bool bIndefinite = false;
};

// Reads the header at nPos; every octet of it and, for a definite length,
// every content octet must lie before nEnd. False when not.
bool ReadHeader(const BYTE* pbyData, std::uint64_t nPos, std::uint64_t nEnd, SHeader* pHeader) {
  if (nPos >= nEnd || nEnd - nPos < 2) {
    return false;
  }
  pHeader->byTag = pbyData[nPos];
  const BYTE byFirst = pbyData[nPos + 1];
  std::uint64_t nContent = 0;
  if (byFirst < 0x80) {
    pHeader->nLengthOfLength = 1;
    nContent = byFirst;
  } else if (byFirst == 0x80) {
    pHeader->nLengthOfLength = 1;
    pHeader->nContentLength = kUnmeasured;
    pHeader->bIndefinite = true;
    return true;
  } else {
    const std::uint32_t n = byFirst & 0x7Fu;
    if (nEnd - nPos - 2 < n) {
      return false;  // length octets past the bound
    }
    for (std::uint32_t i = 0; i < n; ++i) {
      // A length that needs more than 32 bits exceeds every buffer; leading
      // zero octets are merely non-minimal.
      if ((nContent >> 24) != 0) {
        return false;
      }
      nContent = (nContent << 8) | pbyData[nPos + 2 + i];
    }
    pHeader->nLengthOfLength = n + 1;
  }
  const std::uint64_t nHeader = 1 + static_cast<std::uint64_t>(pHeader->nLengthOfLength);
  if (nContent > nEnd - nPos - nHeader) {
    return false;  // content past the parent or the buffer
  }
  pHeader->nContentLength = static_cast<std::uint32_t>(nContent);
  pHeader->bIndefinite = false;
  return true;
}

void SetLengths(AsnNode* pNode, const SHeader& header) {
  pNode->byTag = header.byTag;
  pNode->nLengthOfLength = header.nLengthOfLength;
  pNode->nContentLength = header.nContentLength;
  pNode->bIndefinite = header.bIndefinite ? 1 : 0;
  pNode->nTotalLength = header.bIndefinite ? kUnmeasured : 1 + header.nLengthOfLength + header.nContentLength;
}

// Decodes the children of pNode, whose content must end before nBound (the
// node's own end for a definite length, the enclosing bound otherwise).
int DecodeASN1Node(AsnNode* pNode, unsigned* pnNodes, unsigned nDepth, std::uint64_t nBound) {
  if (IsLeafTag(pNode->byTag)) {
    return pNode->bIndefinite ? pNode->MeasureIndefiniteLength(nBound) : 0;
  }
  if (!pNode->bIndefinite && pNode->nContentLength == 0) {
    return 0;
  }
  if (nDepth >= kAsnMaxDepth) {
    return -1;
  }
  const std::uint64_t nStart = pNode->nContentOffset;
  const std::uint64_t nEnd = pNode->bIndefinite ? nBound : nStart + pNode->nContentLength;
  std::uint64_t nRel = 0;
  for (;;) {
    const std::uint64_t nPos = nStart + nRel;
    if (pNode->bIndefinite) {
      // End-of-contents, also right after the header: no child starts with
      // two zero octets in an indefinite run.
      if (nEnd - nPos >= 2 && pNode->pbyData[nPos] == 0 && pNode->pbyData[nPos + 1] == 0) {
        if (nRel + 2 > 0xFFFFFFFFull - 2 - pNode->nLengthOfLength) {
          return -1;
        }
        pNode->nContentLength = static_cast<std::uint32_t>(nRel + 2);
        pNode->nTotalLength = 1 + pNode->nLengthOfLength + pNode->nContentLength;
        pNode->bIndefinite = 0;
        return 0;
      }
    } else if (nPos >= nEnd) {
      return 0;
    }
    SHeader header;
    if (!ReadHeader(pNode->pbyData, nPos, nEnd, &header)) {
      return -1;
    }
    if (++*pnNodes >= kAsnMaxNodes) {
      return -1;
    }
    std::unique_ptr<AsnNode> pChild(new (std::nothrow) AsnNode);
    if (!pChild) {
      return -1;
    }
    pChild->pbyData = pNode->pbyData;
    pChild->nContentOffset = nPos + 1 + header.nLengthOfLength;
    pChild->pParent = pNode;
    SetLengths(pChild.get(), header);
    if (DecodeASN1Node(pChild.get(), pnNodes, nDepth + 1, nEnd) != 0) {
      return -1;
    }
    try {
      pNode->vetNodes.push_back(pChild.get());
    } catch (const std::bad_alloc&) {
      return -1;
    }
    nRel += pChild.release()->nTotalLength;
  }
}

}  // namespace

AsnNode::~AsnNode() {
  for (AsnNode* pChild : vetNodes) {
    delete pChild;
  }
}

int AsnNode::MeasureIndefiniteLength(std::uint64_t nEnd) {
  if (!bIndefinite) {
    return -1;
  }
  // The first content octet can only be the second zero of a pair.
  for (std::uint64_t nPos = nContentOffset + 1; nPos < nEnd; ++nPos) {
    if (pbyData[nPos] == 0 && pbyData[nPos - 1] == 0) {
      const std::uint64_t nCount = nPos + 1 - nContentOffset;
      if (nCount > 0xFFFFFFFFull - 2 - nLengthOfLength) {
        return -1;
      }
      nContentLength = static_cast<std::uint32_t>(nCount);
      nTotalLength = 1 + nLengthOfLength + nContentLength;
      bIndefinite = 0;
      return 0;
    }
  }
  return -1;
}

int DecodeASN1MemoryEx(const BYTE* pbyData, std::uint32_t nLength, AsnNode** ppRoot) {
  if (pbyData == nullptr || ppRoot == nullptr || nLength < 3) {
    return -1;
  }
  SHeader header;
  if (!ReadHeader(pbyData, 0, nLength, &header)) {
    return -1;
  }
  auto* const pRoot = new (std::nothrow) AsnNode;
  if (pRoot == nullptr) {
    return -1;
  }
  pRoot->pbyData = pbyData;
  pRoot->nContentOffset = 1 + header.nLengthOfLength;
  SetLengths(pRoot, header);
  *ppRoot = pRoot;
  unsigned nNodes = 1;
  return DecodeASN1Node(pRoot, &nNodes, 0, nLength);
}

void FreeAsnTree(AsnNode* pRoot) { delete pRoot; }
