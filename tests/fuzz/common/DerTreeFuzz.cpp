// Feeds arbitrary bytes to the DER tree reader: a tree that comes back must
// lie wholly inside the input and keep its invariants. A path built from the
// input's tail goes through the lookup, and the root's and its children's
// contents go back through the writer, into exactly-sized outputs, and are
// read again.
#include <zimo/DERTree.h>

#include "DerTreeCheck.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {

// Re-encodes one node's contents and checks size, capacity and read-back.
void ReEncode(const DERNode* pNode) {
  const BYTE byTag = static_cast<BYTE>(pNode->dwTag);
  const DWORD dwSize =
      EncodeDERElement(byTag, pNode->pbyContent, pNode->dwContentLen, nullptr, 0);
  if (dwSize == 0) {
    return;  // over-long content or an empty INTEGER: refused
  }
  std::unique_ptr<BYTE[]> pbyOut(new BYTE[dwSize]);
  if (EncodeDERElement(byTag, pNode->pbyContent, pNode->dwContentLen, pbyOut.get(), dwSize - 1) !=
      0) {
    __builtin_trap();  // wrote into a too-small output
  }
  if (EncodeDERElement(byTag, pNode->pbyContent, pNode->dwContentLen, pbyOut.get(), dwSize) !=
      dwSize) {
    __builtin_trap();
  }
  DERNode* pBack = nullptr;
  if (ParseDERTree(pbyOut.get(), dwSize, &pBack) != S_OK) {
    __builtin_trap();  // the writer's output must read back
  }
  if (pBack->dwTag != pNode->dwTag || pBack->dwTotalSize != dwSize ||
      zimo::test::CheckDERTree(pBack, pbyOut.get(), pbyOut.get() + dwSize) != "") {
    __builtin_trap();
  }
  if (byTag != 0x02 && (pBack->dwContentLen != pNode->dwContentLen ||
                        std::memcmp(pBack->pbyContent, pNode->pbyContent, pNode->dwContentLen) != 0)) {
    __builtin_trap();
  }
  FreeDERTree(pBack);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pbyData, size_t nSize) {
  if (nSize > 0xFFFFFFFFu) {
    return 0;
  }
  DERNode* pRoot = nullptr;
  const HRESULT hr = ParseDERTree(pbyData, static_cast<DWORD>(nSize), &pRoot);
  if (hr != S_OK) {
    if (pRoot != nullptr || (hr != NTE_BAD_LEN && hr != NTE_BAD_DATA)) {
      __builtin_trap();
    }
    return 0;
  }
  if (zimo::test::CheckDERTree(pRoot, pbyData, pbyData + nSize) != "") {
    __builtin_trap();
  }

  // A path from the last bytes, drawn from the characters paths are made of.
  static const char kAlphabet[] = "0123456789:.aAfF3x";
  char szPath[24];
  const size_t nPath = nSize < sizeof(szPath) - 1 ? nSize : sizeof(szPath) - 1;
  for (size_t i = 0; i < nPath; ++i) {
    szPath[i] = kAlphabet[pbyData[nSize - 1 - i] % (sizeof(kAlphabet) - 1)];
  }
  szPath[nPath] = '\0';
  const DERNode* pFound = FindDERNode(pRoot, szPath);
  if (pFound != nullptr &&
      (pFound->pbyStart < pRoot->pbyContent ||
       pFound->pbyStart + pFound->dwTotalSize > pRoot->pbyContent + pRoot->dwContentLen)) {
    __builtin_trap();  // found something outside the root's contents
  }

  ReEncode(pRoot);
  int nChildren = 0;
  for (const DERNode* p = pRoot->pFirstChild; p != nullptr && nChildren < 8;
       p = p->pNextSibling, ++nChildren) {
    ReEncode(p);
  }
  FreeDERTree(pRoot);
  return 0;
}
