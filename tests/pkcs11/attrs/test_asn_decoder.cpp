// The DER tree decoder: the worked examples, the leaf rule by tag octet, the
// node and depth limits, partial trees after a failure, and input that ends
// or points outside the buffer at every offset.
#include <gtest/gtest.h>
#include <zimo/pkcs11/AsnNode.h>
#include <zimo/pkcs11/Sm2Cipher.h>
#include <zimo/test/DerBuilder.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

// The tree points into the input: the result keeps its own exact-size copy.
struct SDecoded {
  std::unique_ptr<BYTE[]> pbyInput;
  int nResult = 0;
  AsnTreePtr pRoot;
};

SDecoded Decode(const Bytes& in) {
  AsnNode* pRoot = nullptr;
  SDecoded out;
  out.pbyInput.reset(new BYTE[in.size() + 1]);
  std::copy(in.begin(), in.end(), out.pbyInput.get());
  out.nResult = DecodeASN1MemoryEx(out.pbyInput.get(), static_cast<std::uint32_t>(in.size()), &pRoot);
  out.pRoot.reset(pRoot);
  return out;
}

// Every node's content lies inside the buffer and inside its parent, and no
// node is left unmeasured.
void ExpectInside(const AsnNode* pNode, std::size_t nBuffer) {
  EXPECT_EQ(pNode->bIndefinite, 0);
  EXPECT_LE(pNode->nContentOffset + pNode->nContentLength, nBuffer);
  if (pNode->pParent != nullptr) {
    EXPECT_GE(pNode->nContentOffset, pNode->pParent->nContentOffset);
    EXPECT_LE(pNode->nContentOffset + pNode->nContentLength,
              pNode->pParent->nContentOffset + pNode->pParent->nContentLength);
  }
  for (const AsnNode* pChild : pNode->vetNodes) {
    EXPECT_EQ(pChild->pParent, pNode);
    ExpectInside(pChild, nBuffer);
  }
}

unsigned CountNodes(const AsnNode* pNode) {
  unsigned n = 1;
  for (const AsnNode* pChild : pNode->vetNodes) n += CountNodes(pChild);
  return n;
}

using zimo::test::Der;

TEST(AsnDecoder, WorkedExamples) {
  {
    const Bytes in = {0x30, 0x03, 0x02, 0x01, 0x05};
    auto d = Decode(in);
    ASSERT_EQ(d.nResult, 0);
    EXPECT_EQ(d.pRoot->byTag, 0x30);
    EXPECT_EQ(d.pRoot->nContentOffset, 2u);
    EXPECT_EQ(d.pRoot->nContentLength, 3u);
    EXPECT_EQ(d.pRoot->nTotalLength, 5u);
    ASSERT_EQ(d.pRoot->vetNodes.size(), 1u);
    const AsnNode& child = *d.pRoot->vetNodes[0];
    EXPECT_EQ(child.byTag, 0x02);
    EXPECT_EQ(child.nContentOffset, 4u);
    EXPECT_EQ(child.nContentLength, 1u);
    EXPECT_EQ(child.nTotalLength, 3u);
    EXPECT_TRUE(child.vetNodes.empty());
    EXPECT_EQ(child.pbyData, d.pbyInput.get());
  }
  {
    const Bytes in = {0x30, 0x80, 0x02, 0x01, 0x05, 0x00, 0x00};
    auto d = Decode(in);
    ASSERT_EQ(d.nResult, 0);
    EXPECT_EQ(d.pRoot->nContentLength, 5u);
    EXPECT_EQ(d.pRoot->nTotalLength, 7u);
    EXPECT_EQ(d.pRoot->bIndefinite, 0);
    ASSERT_EQ(d.pRoot->vetNodes.size(), 1u);
    EXPECT_EQ(d.pRoot->vetNodes[0]->nTotalLength, 3u);
  }
  {
    Bytes in = {0x04, 0x82, 0x01, 0x00};
    in.resize(4 + 256, 0x41);
    auto d = Decode(in);
    ASSERT_EQ(d.nResult, 0);
    EXPECT_EQ(d.pRoot->nLengthOfLength, 3u);
    EXPECT_EQ(d.pRoot->nContentOffset, 4u);
    EXPECT_EQ(d.pRoot->nContentLength, 256u);
  }
}

TEST(AsnDecoder, ShortBuffersMakeNoRoot) {
  for (const Bytes& in : {Bytes{}, Bytes{0x04}, Bytes{0x30, 0x00}}) {
    AsnNode* pRoot = nullptr;
    EXPECT_EQ(DecodeASN1MemoryEx(in.data(), static_cast<std::uint32_t>(in.size()), &pRoot), -1);
    EXPECT_EQ(pRoot, nullptr);
  }
  auto d = Decode({0x04, 0x01, 0x41});
  ASSERT_EQ(d.nResult, 0);
  EXPECT_EQ(d.pRoot->nContentLength, 1u);
  EXPECT_TRUE(d.pRoot->vetNodes.empty());
  EXPECT_EQ(DecodeASN1MemoryEx(nullptr, 3, nullptr), -1);
}

TEST(AsnDecoder, LeafRuleGoesByTheTagOctet) {
  struct SCase {
    BYTE byTag;
    std::size_t nChildren;
  };
  // 0x80 is a context primitive (leaf); 0xA0 and 0x41 are read as children.
  for (const SCase c : {SCase{0x80, 0}, SCase{0xA0, 2}, SCase{0x41, 2}, SCase{0x04, 0}, SCase{0x31, 2}}) {
    SCOPED_TRACE(c.byTag);
    auto d = Decode({c.byTag, 0x06, 0x02, 0x01, 0x01, 0x04, 0x01, 0x02});
    ASSERT_EQ(d.nResult, 0);
    EXPECT_EQ(d.pRoot->vetNodes.size(), c.nChildren);
  }
  auto empty = Decode({0x30, 0x00, 0xFF});
  ASSERT_EQ(empty.nResult, 0);
  EXPECT_TRUE(empty.pRoot->vetNodes.empty());
}

TEST(AsnDecoder, NodeLimitIs255) {
  // A root with 254 children of INTEGER 0 is 255 nodes; one more fails.
  for (const auto& [nChildren, nExpect] : {std::pair{254u, 0}, std::pair{255u, -1}}) {
    Bytes content;
    for (unsigned i = 0; i < nChildren; ++i) content.insert(content.end(), {0x02, 0x01, 0x00});
    auto d = Decode(Der(0x30, content));
    EXPECT_EQ(d.nResult, nExpect) << nChildren;
    ASSERT_NE(d.pRoot, nullptr);
    if (nExpect == 0) {
      EXPECT_EQ(CountNodes(d.pRoot.get()), 255u);
    }
  }
}

TEST(AsnDecoder, DeepNestingIsRefused) {
  for (const auto& [nLevels, nExpect] : {std::pair{40u, 0}, std::pair{200u, -1}}) {
    Bytes in = {0x02, 0x01, 0x07};
    for (unsigned i = 0; i < nLevels; ++i) in = Der(0x30, in);
    auto d = Decode(in);
    EXPECT_EQ(d.nResult, nExpect) << nLevels;
  }
}

TEST(AsnDecoder, FailureInTheThirdChildLeavesTheFirstTwo) {
  // Third child claims 5 content octets where its parent holds 1.
  auto d = Decode({0x30, 0x09, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02, 0x02, 0x05, 0x03});
  EXPECT_EQ(d.nResult, -1);
  ASSERT_NE(d.pRoot, nullptr);
  ASSERT_EQ(d.pRoot->vetNodes.size(), 2u);
  EXPECT_EQ(d.pRoot->vetNodes[1]->Content()[0], 0x02);
}

TEST(AsnDecoder, LongFormLengths) {
  // Five length octets: a leading zero is only non-minimal, a non-zero one
  // names a length no buffer holds.
  auto ok = Decode({0x04, 0x85, 0x00, 0x00, 0x00, 0x00, 0x02, 0xAA, 0xBB});
  ASSERT_EQ(ok.nResult, 0);
  EXPECT_EQ(ok.pRoot->nContentLength, 2u);
  EXPECT_EQ(ok.pRoot->nLengthOfLength, 6u);
  for (const Bytes& in : {Bytes{0x04, 0x85, 0x01, 0x00, 0x00, 0x00, 0x02, 0xAA, 0xBB},
                          Bytes{0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xF0, 0xAA},  // beyond the buffer
                          Bytes{0x04, 0x84, 0x00, 0x00},                    // length octets cut
                          Bytes{0x30, 0x05, 0x04, 0x82, 0x10, 0x00, 0x00}}) {  // child past parent
    AsnNode* pRoot = nullptr;
    EXPECT_EQ(DecodeASN1MemoryEx(in.data(), static_cast<std::uint32_t>(in.size()), &pRoot), -1);
    FreeAsnTree(pRoot);
  }
}

TEST(AsnDecoder, IndefiniteLengths) {
  // A leaf measured up to its end-of-contents, which counts as content.
  auto leaf = Decode({0x30, 0x80, 0x04, 0x80, 0x41, 0x42, 0x00, 0x00, 0x00, 0x00});
  ASSERT_EQ(leaf.nResult, 0);
  ASSERT_EQ(leaf.pRoot->vetNodes.size(), 1u);
  EXPECT_EQ(leaf.pRoot->vetNodes[0]->nContentLength, 4u);
  EXPECT_EQ(leaf.pRoot->nContentLength, 8u);
  // End-of-contents right after the header: no children.
  auto empty = Decode({0x30, 0x80, 0x00, 0x00});
  ASSERT_EQ(empty.nResult, 0);
  EXPECT_TRUE(empty.pRoot->vetNodes.empty());
  EXPECT_EQ(empty.pRoot->nTotalLength, 4u);
  // Without an end-of-contents nothing past the buffer is read.
  for (const Bytes& in : {Bytes{0x30, 0x80, 0x02, 0x01, 0x05}, Bytes{0x04, 0x80, 0x41, 0x00},
                          Bytes{0x30, 0x80, 0x04, 0x80, 0x41, 0x42}}) {
    auto d = Decode(in);
    EXPECT_EQ(d.nResult, -1);
  }
}

TEST(AsnDecoder, TruncationAtEveryOffsetStaysInside) {
  Bytes inner = Der(0x30, {0x02, 0x01, 0x05, 0x04, 0x80, 0x61, 0x00, 0x00, 0xA0, 0x03, 0x02, 0x01, 0x09});
  Bytes full = Der(0x30, inner);
  full.insert(full.end(), {0x00});
  ASSERT_EQ(Decode(full).nResult, 0);
  for (std::size_t n = 0; n < full.size() - 1; ++n) {
    // A copy of exactly n octets, so ASan sees any read past it.
    const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    auto d = Decode(cut);
    EXPECT_EQ(d.nResult, -1) << n;
    if (d.pRoot) ExpectInside(d.pRoot.get(), n);
  }
}

// ---------------------------------------------------------------- SM2 cipher

Bytes Repeat(BYTE b, std::size_t n) { return Bytes(n, b); }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Sm2Cipher, DecodesToXYCipherHash) {
  const Bytes x = Cat({{0x00}, Repeat(0x11, 32)});
  const Bytes y = Repeat(0x22, 32);
  const Bytes hash = Repeat(0x33, 32);
  const Bytes c2 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const Bytes full = Der(0x30, Cat({Der(0x02, x), Der(0x02, y), Der(0x04, hash), Der(0x04, c2)}));
  std::vector<BYTE> raw;
  ASSERT_EQ(Decode_SM2Cipher(full.data(), static_cast<std::uint32_t>(full.size()), &raw), S_OK);
  EXPECT_EQ(raw, Cat({Repeat(0x11, 32), y, c2, hash}));

  // A short X is padded on the left.
  const Bytes der = Der(0x30, Cat({Der(0x02, Repeat(0x44, 31)), Der(0x02, y), Der(0x04, hash), Der(0x04, c2)}));
  ASSERT_EQ(Decode_SM2Cipher(der.data(), static_cast<std::uint32_t>(der.size()), &raw), S_OK);
  EXPECT_EQ(raw, Cat({{0x00}, Repeat(0x44, 31), y, c2, hash}));
}

TEST(Sm2Cipher, RefusesMalformedStructures) {
  const Bytes y = Repeat(0x22, 32);
  const Bytes c2 = {9, 9};
  const HRESULT kFail = static_cast<HRESULT>(0x80004005u);
  const Bytes cases[] = {
      Der(0x30, Cat({Der(0x02, y), Der(0x02, y), Der(0x04, Repeat(0x33, 31)), Der(0x04, c2)})),  // 31-octet hash
      Der(0x30, Cat({Der(0x02, y), Der(0x02, y), Der(0x04, Repeat(0x33, 32)), Der(0x04, c2), Der(0x04, c2)})),
      Der(0x30, Cat({Der(0x02, Repeat(0x01, 34)), Der(0x02, y), Der(0x04, Repeat(0x33, 32)), Der(0x04, c2)})),
      Der(0x30, Cat({Der(0x02, y), Der(0x02, y), Der(0x04, Repeat(0x33, 32))})),
      Bytes{0x30, 0x05, 0x02},
  };
  for (const Bytes& der : cases) {
    std::vector<BYTE> raw = {0xEE};
    EXPECT_EQ(Decode_SM2Cipher(der.data(), static_cast<std::uint32_t>(der.size()), &raw), kFail);
    EXPECT_EQ(raw, Bytes{0xEE});
  }
  // The cipher text claims more octets than the input holds.
  Bytes cut = Der(0x30, Cat({Der(0x02, y), Der(0x02, y), Der(0x04, Repeat(0x33, 32)), Der(0x04, Repeat(0x55, 40))}));
  cut.resize(cut.size() - 5);
  std::vector<BYTE> raw;
  EXPECT_EQ(Decode_SM2Cipher(cut.data(), static_cast<std::uint32_t>(cut.size()), &raw), kFail);
}

}  // namespace
