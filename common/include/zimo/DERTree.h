// A small reader and writer for the ASN.1 DER met by the provider: the key
// import reads nested key envelopes and picks elements out of them by a short
// path; the public-key export writes INTEGER and SEQUENCE elements.
//
// The reader only knows one-byte tags, definite lengths of up to four length
// bytes, and descent into constructed elements (tag bit 0x20). It builds a
// tree of nodes that point into the caller's bytes and copies nothing, so the
// caller's buffer must outlive the tree.
//
// It is lenient on purpose, because envelopes written by older tools rely on
// it: zero bytes in front of an element are skipped, a length byte of 0x80
// reads as content length 0, and non-minimal length fields are accepted. It is
// strict about everything that could reach outside the input: an element must
// lie wholly inside the bytes given (and inside its parent), and nesting is
// limited to kMaxDERDepth levels so that hostile key material cannot exhaust
// the stack.
#pragma once

#include <zimo/winport.h>

#include <memory>

// One element. The tree owns its nodes; free it with FreeDERTree (or hold the
// root in a DERTreePtr).
// Invariant: pbyContent = pbyStart + header size, dwTotalSize = header size +
// dwContentLen, header size = 2 + number of length bytes (0 to 4).
struct DERNode {
  DERNode* pNextSibling;     // the following element at the same level, or null
  DERNode* pFirstChild;      // first element inside a constructed element, or null
  DWORD dwTag;               // the tag byte
  DWORD dwContentLen;        // contents, in bytes
  const BYTE* pbyContent;    // first content byte, inside the caller's buffer
  DWORD dwTotalSize;         // header plus contents, in bytes
  const BYTE* pbyStart;      // the tag byte, inside the caller's buffer
};

// Levels of nesting the reader accepts: the outermost element is level 1.
// Real key envelopes use fewer than ten.
constexpr DWORD kMaxDERDepth = 32;

// Largest content EncodeDERElement writes (two length bytes at most).
constexpr DWORD kMaxDEREncodedContent = 0xFFFF;

// Parses the element at the start of pbyData (after any zero bytes) and
// everything inside it. Bytes after the element are ignored.
//   S_OK          *ppRoot receives the tree.
//   E_INVALIDARG  ppRoot null, or pbyData null with a non-zero length.
//   NTE_BAD_LEN   the input ends inside an element, a child reaches past its
//                 parent's contents, or only zero bytes are left where an
//                 element should start.
//   NTE_BAD_DATA  a length byte of 0x85 or more, or nesting deeper than
//                 kMaxDERDepth.
//   E_OUTOFMEMORY a node could not be allocated.
// On failure *ppRoot is null and nothing stays allocated.
HRESULT ParseDERTree(const BYTE* pbyData, DWORD dwLen, DERNode** ppRoot);

// The same, returning the root or null on any failure.
DERNode* ParseDERTree(const BYTE* pbyData, DWORD dwLen);

// Frees pNode, everything below it, and all of its following siblings with
// everything below them. Null does nothing. Does not recurse.
void FreeDERTree(DERNode* pNode);

// Searches among the children of pNode by a path of dot-separated steps; each
// step is a decimal index counting from 0, optionally followed by a colon and
// a hexadecimal tag (a missing tag or a tag of 0 accepts any tag). "1.0:30"
// selects the second child of pNode and then that child's first child, which
// must have tag 0x30. A step holds at most 15 characters and its index at most
// 7 digits; a longer step, an empty step, or anything but digits in the index
// and hex digits in the tag gives null, as does any path that leads nowhere.
DERNode* FindDERNode(const DERNode* pNode, const char* pszPath);

// Encodes one element: tag byte, length field, contents. An INTEGER (tag 0x02)
// loses its leading zero bytes (at least one byte stays) and gets one 0x00 in
// front when its first byte has the top bit set.
// With pbyOut null only the size is computed. Otherwise the element is written
// when it fits into dwOutCapacity bytes. The content may already sit in the
// output just after the header (the public-key export builds its SEQUENCE that
// way): then only the header is written in front of it. Any other overlap of
// content and output is handled as well.
// Returns the size of the encoded element, or 0 when refused: content null
// with a non-zero length, content longer than kMaxDEREncodedContent, an
// INTEGER without content bytes, or an output smaller than the element.
DWORD EncodeDERElement(BYTE byTag, const BYTE* pbyContent, DWORD dwContentLen, BYTE* pbyOut,
                       DWORD dwOutCapacity);

// The same with a result code: S_OK and *pdwSize the size (written when pbyOut
// is given); E_INVALIDARG for null pdwSize, null content with a length, an
// over-long content or an empty INTEGER; NTE_BAD_LEN with *pdwSize the size
// needed when the output is too small (nothing written).
HRESULT EncodeDERElement(BYTE byTag, const BYTE* pbyContent, DWORD dwContentLen, BYTE* pbyOut,
                         DWORD dwOutCapacity, DWORD* pdwSize);

// Owner of a parsed tree.
struct CDERTreeDeleter {
  void operator()(DERNode* pNode) const noexcept { FreeDERTree(pNode); }
};
using DERTreePtr = std::unique_ptr<DERNode, CDERTreeDeleter>;
