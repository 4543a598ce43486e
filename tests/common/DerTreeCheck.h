// Structural check of a parsed DER tree, shared by the unit test and the
// fuzz target: every node lies inside the bytes it was parsed from, keeps the
// header/content invariant, sits inside its parent's contents after its
// previous sibling, and the nesting stays within the reader's limit.
#pragma once

#include <zimo/DERTree.h>

#include <cstdint>
#include <string>

namespace zimo::test {

inline std::string CheckDERLevel(const DERNode* pNode, const BYTE* pbyLo, const BYTE* pbyHi,
                                 DWORD dwDepth) {
  if (pNode != nullptr && dwDepth > kMaxDERDepth) {
    return "nesting deeper than the limit";
  }
  const BYTE* pbyMin = pbyLo;
  for (; pNode != nullptr; pNode = pNode->pNextSibling) {
    if (pNode->pbyStart < pbyMin || pNode->pbyStart >= pbyHi) {
      return "node starts outside its parent or before its previous sibling";
    }
    const std::uint64_t qwRoom = static_cast<std::uint64_t>(pbyHi - pNode->pbyStart);
    if (pNode->dwTotalSize > qwRoom) {
      return "node ends past its parent";
    }
    const std::uint64_t qwHeader = std::uint64_t{pNode->dwTotalSize} - pNode->dwContentLen;
    if (pNode->dwTotalSize < pNode->dwContentLen || qwHeader < 2 || qwHeader > 6) {
      return "header size out of range";
    }
    if (pNode->pbyContent != pNode->pbyStart + qwHeader) {
      return "content does not follow the header";
    }
    if (pNode->dwTag != pNode->pbyStart[0] || pNode->dwTag == 0) {
      return "tag differs from the tag byte";
    }
    if (pNode->pFirstChild != nullptr && (pNode->dwTag & 0x20) == 0) {
      return "primitive element has children";
    }
    const std::string strChild =
        CheckDERLevel(pNode->pFirstChild, pNode->pbyContent,
                      pNode->pbyContent + pNode->dwContentLen, dwDepth + 1);
    if (!strChild.empty()) {
      return strChild;
    }
    pbyMin = pNode->pbyStart + pNode->dwTotalSize;
  }
  return {};
}

inline std::string CheckDERTree(const DERNode* pRoot, const BYTE* pbyBegin, const BYTE* pbyEnd) {
  if (pRoot == nullptr) {
    return "no tree";
  }
  if (pRoot->pNextSibling != nullptr) {
    return "root has a sibling";
  }
  return CheckDERLevel(pRoot, pbyBegin, pbyEnd, 1);
}

}  // namespace zimo::test
