// Feeds arbitrary bytes to the DER tree decoder and the SM2 cipher-text
// conversion. Whatever comes back, complete or partial, must lie wholly
// inside the input and keep the offset invariants; the conversion must copy
// only from inside the input (ASan sees the exact-size copy).
#include <zimo/pkcs11/AsnNode.h>
#include <zimo/pkcs11/Sm2Cipher.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

void Check(const AsnNode* pNode, const BYTE* pbyData, std::size_t nSize, bool bComplete, unsigned nDepth) {
  if (pNode->pbyData != pbyData || nDepth > kAsnMaxDepth + 1) __builtin_trap();
  if (!pNode->bIndefinite) {
    if (pNode->nContentOffset + pNode->nContentLength > nSize) __builtin_trap();
    if (pNode->nTotalLength != 1 + pNode->nLengthOfLength + pNode->nContentLength) __builtin_trap();
  } else if (bComplete) {
    __builtin_trap();  // a completed tree holds no unmeasured node
  }
  std::uint64_t nNext = pNode->nContentOffset;
  for (const AsnNode* pChild : pNode->vetNodes) {
    if (pChild->pParent != pNode || pChild->bIndefinite) __builtin_trap();
    if (pChild->nContentOffset != nNext + 1 + pChild->nLengthOfLength) __builtin_trap();
    nNext += pChild->nTotalLength;
    Check(pChild, pbyData, nSize, bComplete, nDepth + 1);
  }
  if (!pNode->bIndefinite && nNext > pNode->nContentOffset + pNode->nContentLength) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
  if (nSize > 0xFFFF) return 0;
  // An exact-size copy so that any read past the input is caught.
  std::unique_ptr<BYTE[]> pbyCopy(new BYTE[nSize == 0 ? 1 : nSize]);
  if (nSize != 0) std::memcpy(pbyCopy.get(), pData, nSize);
  AsnNode* pRoot = nullptr;
  const int nResult = DecodeASN1MemoryEx(pbyCopy.get(), static_cast<std::uint32_t>(nSize), &pRoot);
  AsnTreePtr tree(pRoot);
  if (tree) Check(tree.get(), pbyCopy.get(), nSize, nResult == 0, 0);
  std::vector<BYTE> raw;
  if (Decode_SM2Cipher(pbyCopy.get(), static_cast<std::uint32_t>(nSize), &raw) == S_OK && raw.size() < 96) {
    __builtin_trap();
  }
  return 0;
}
