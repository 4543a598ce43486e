// The module's own DER tree decoder for the ASN.1 that applications hand in:
// SM2 cipher texts, SM2 signatures and wrapped private keys.
//
// One call turns the element at the start of a buffer into a tree of nodes
// that record where each element's content lies; nothing is copied, so the
// buffer must outlive the tree. Every length is checked against its parent
// and against the buffer, the search for an indefinite length's end stays
// inside its bound, a tree holds at most kAsnMaxNodes nodes and nests at most
// kAsnMaxDepth levels: no input makes the decoder read outside the buffer.
#pragma once

#include <zimo/winport.h>

#include <cstdint>
#include <memory>
#include <vector>

// A tree holds fewer nodes than this, the root included.
constexpr unsigned kAsnMaxNodes = 256;
// Levels below the root the decoder descends.
constexpr unsigned kAsnMaxDepth = 64;

struct AsnNode {
  AsnNode() = default;
  ~AsnNode();
  AsnNode(const AsnNode&) = delete;
  AsnNode& operator=(const AsnNode&) = delete;

  const BYTE* pbyData = nullptr;           // start of the decoded buffer, the same in every node
  std::uint64_t nContentOffset = 0;        // content octets, from pbyData
  BYTE byTag = 0;                          // the identifier octet
  std::uint32_t nLengthOfLength = 0;       // 1 (short or indefinite form) or 1 + n
  std::uint32_t nContentLength = 0;        // 0xFFFFFFFF while indefinite and unmeasured
  std::uint32_t nTotalLength = 0;          // 1 + nLengthOfLength + nContentLength
  std::uint16_t bIndefinite = 0;           // 1 while indefinite and unmeasured
  AsnNode* pParent = nullptr;              // null for the root
  std::vector<AsnNode*> vetNodes;          // children in encoding order, owned

  // Content octets of this node (inside the decoded buffer).
  const BYTE* Content() const { return pbyData + nContentOffset; }

  // Measures an indefinite-length leaf: its content runs to the first pair
  // of zero octets, which count as content. nEnd bounds the search (an
  // offset from pbyData). 0, or -1 when the node is not indefinite or no end
  // lies before the bound.
  int MeasureIndefiniteLength(std::uint64_t nEnd);
};

// Decodes the element at the first octet of the buffer. 0 on success, -1 on
// any failure. Once the root's header is read, *ppRoot receives the root
// before the children are decoded, so a failed call may hand back a partial
// tree (holding the children decoded before the failure); when the header
// itself fails, *ppRoot is left alone. Callers set their pointer to null
// first and free whatever root they receive (FreeAsnTree or AsnTreePtr).
int DecodeASN1MemoryEx(const BYTE* pbyData, std::uint32_t nLength, AsnNode** ppRoot);

// Frees a root and every node below it. Null does nothing.
void FreeAsnTree(AsnNode* pRoot);

struct CAsnTreeDeleter {
  void operator()(AsnNode* pNode) const noexcept { FreeAsnTree(pNode); }
};
using AsnTreePtr = std::unique_ptr<AsnNode, CAsnTreeDeleter>;
