// The DER tree reader and element writer: the reader's structure and its
// deliberate leniency (leading zero bytes, 0x80 as length 0), hostile input
// (depth bombs, four-byte lengths, truncation at every offset, byte
// mutations) parsed from exactly-sized heap copies so the sanitizers see any
// read past the input, path lookup with bounded steps, and the writer's
// INTEGER form, length fields, in-place use and output capacity.
#include <zimo/DERTree.h>

#include "DerTreeCheck.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;
using zimo::test::CheckDERTree;

// A heap copy of exactly the given bytes: nothing readable after the end.
class CExactCopy {
 public:
  CExactCopy(const BYTE* pby, size_t n) : m_n(n), m_pby(new BYTE[n == 0 ? 1 : n]) {
    if (n != 0) std::memcpy(m_pby.get(), pby, n);
  }
  explicit CExactCopy(const Bytes& v) : CExactCopy(v.data(), v.size()) {}
  const BYTE* Data() const { return m_n == 0 ? nullptr : m_pby.get(); }
  DWORD Size() const { return static_cast<DWORD>(m_n); }

 private:
  size_t m_n;
  std::unique_ptr<BYTE[]> m_pby;
};

std::string Hex(const BYTE* pby, size_t n) {
  std::string s;
  char sz[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(sz, sizeof(sz), "%02X", pby[i]);
    s += sz;
  }
  return s;
}

// Compact picture of a tree: TAG{children} for constructed elements,
// TAG:content for primitive ones, siblings separated by commas.
std::string Dump(const DERNode* pNode) {
  std::string s;
  for (; pNode != nullptr; pNode = pNode->pNextSibling) {
    if (!s.empty()) s += ",";
    const BYTE byTag = static_cast<BYTE>(pNode->dwTag);
    s += Hex(&byTag, 1);
    if ((pNode->dwTag & 0x20) != 0) {
      s += "{" + Dump(pNode->pFirstChild) + "}";
    } else {
      s += ":" + Hex(pNode->pbyContent, pNode->dwContentLen);
    }
  }
  return s;
}

Bytes Encode(BYTE byTag, const Bytes& content) {
  const DWORD dwSize = EncodeDERElement(byTag, content.data(), static_cast<DWORD>(content.size()),
                                        nullptr, 0);
  Bytes out(dwSize);
  EXPECT_EQ(EncodeDERElement(byTag, content.data(), static_cast<DWORD>(content.size()), out.data(),
                             dwSize),
            dwSize);
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& b : parts) out.insert(out.end(), b.begin(), b.end());
  return out;
}

// An RSA public key as the key export writes it: SEQUENCE { INTEGER n, INTEGER e }
// with a 2048-bit modulus (two length bytes) whose top bit needs the 0x00.
Bytes RsaPublicKey() {
  Bytes modulus(256);
  for (size_t i = 0; i < modulus.size(); ++i) modulus[i] = static_cast<BYTE>(0xC5 + i * 7);
  return Encode(0x30, Cat({Encode(0x02, modulus), Encode(0x02, {0x01, 0x00, 0x01})}));
}

// A nested envelope in the shape of an imported key: context-specific
// constructed wrappers, a version, a wrapped key in an OCTET STRING holding
// DER (not opened), a BIT STRING, and an empty element with 0x80.
Bytes KeyEnvelope() {
  const Bytes inner = Encode(0x30, Cat({Encode(0x02, {0x01}), Encode(0x04, Bytes(40, 0x5A))}));
  return Encode(0x30, Cat({Encode(0x02, {0x00}),
                           Encode(0xA0, Encode(0x06, {0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01})),
                           Encode(0xA1, Cat({Encode(0x04, inner), Encode(0x03, Bytes(66, 0x04))})),
                           Bytes{0x30, 0x80}, Encode(0x05, {})}));
}

struct ParseCase {
  const char* pszName;
  Bytes input;
  HRESULT hr;
  const char* pszTree;  // Dump() of the result when hr is S_OK
};

class DerParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(DerParse, GivesTreeOrResultCode) {
  const ParseCase& c = GetParam();
  const CExactCopy in(c.input);
  DERNode* pRaw = reinterpret_cast<DERNode*>(1);
  EXPECT_EQ(ParseDERTree(in.Data(), in.Size(), &pRaw), c.hr);
  DERTreePtr pTree(pRaw);
  DERTreePtr pPlain(ParseDERTree(in.Data(), in.Size()));
  if (c.hr != S_OK) {
    EXPECT_EQ(pRaw, nullptr);
    EXPECT_EQ(pPlain, nullptr);
    return;
  }
  ASSERT_NE(pTree, nullptr);
  EXPECT_EQ(Dump(pTree.get()), c.pszTree);
  EXPECT_EQ(Dump(pPlain.get()), c.pszTree);
  EXPECT_EQ(CheckDERTree(pTree.get(), in.Data(), in.Data() + in.Size()), "");
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, DerParse,
    ::testing::Values(
        ParseCase{"SequenceOfInteger", {0x30, 0x03, 0x02, 0x01, 0x05}, S_OK, "30{02:05}"},
        ParseCase{"LeadingZerosSkipped", {0x00, 0x00, 0x30, 0x00}, S_OK, "30{}"},
        ParseCase{"ZeroBeforeChildSkipped",
                  {0x30, 0x06, 0x02, 0x01, 0x05, 0x00, 0x02, 0x00}, S_OK, "30{02:05,02:}"},
        ParseCase{"TrailingZeroInsideIsNoElement",
                  {0x30, 0x04, 0x02, 0x01, 0x05, 0x00}, NTE_BAD_LEN, ""},
        ParseCase{"TotalExceedsInput", {0x30, 0x05, 0x02, 0x01, 0x05}, NTE_BAD_LEN, ""},
        ParseCase{"LengthByte85", {0x04, 0x85, 0x00, 0x00, 0x00, 0x00, 0x01, 0x07}, NTE_BAD_DATA,
                  ""},
        ParseCase{"LengthByteFF", {0x04, 0xFF, 0x00}, NTE_BAD_DATA, ""},
        ParseCase{"FourLengthBytes", {0x04, 0x84, 0x00, 0x00, 0x00, 0x01, 0x07}, S_OK, "04:07"},
        ParseCase{"LengthByte80IsEmpty", {0x30, 0x80}, S_OK, "30{}"},
        ParseCase{"LengthByte80InsideSequence", {0x30, 0x04, 0x04, 0x80, 0x02, 0x00}, S_OK,
                  "30{04:,02:}"},
        ParseCase{"NonMinimalLengthAccepted", {0x04, 0x82, 0x00, 0x01, 0x07}, S_OK, "04:07"},
        ParseCase{"ContextConstructedDescended", {0xA1, 0x03, 0x02, 0x01, 0x09}, S_OK,
                  "A1{02:09}"},
        ParseCase{"OctetStringNotOpened", {0x04, 0x05, 0x30, 0x03, 0x02, 0x01, 0x05}, S_OK,
                  "04:3003020105"},
        ParseCase{"BytesAfterElementIgnored", {0x02, 0x01, 0x05, 0xFF, 0xFF}, S_OK, "02:05"},
        ParseCase{"MaxFourByteLength", {0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, NTE_BAD_LEN,
                  ""},
        ParseCase{"FourByteLengthWrapsWithHeader", {0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFA},
                  NTE_BAD_LEN, ""},
        ParseCase{"LengthBytesMissing", {0x04, 0x83, 0x00, 0x01}, NTE_BAD_LEN, ""},
        ParseCase{"ChildPastParent", {0x30, 0x03, 0x02, 0x02, 0x05, 0x06}, NTE_BAD_LEN, ""},
        ParseCase{"ChildWithBadLengthByte", {0x30, 0x03, 0x02, 0x85, 0x05}, NTE_BAD_DATA, ""},
        ParseCase{"OnlyZeros", {0x00, 0x00, 0x00}, NTE_BAD_LEN, ""},
        ParseCase{"TagOnly", {0x30}, NTE_BAD_LEN, ""},
        ParseCase{"Empty", {}, NTE_BAD_LEN, ""}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.pszName); });

TEST(DerTree, NodeFieldsPointIntoCallerBytes) {
  const Bytes in = {0x00, 0x00, 0x30, 0x06, 0x02, 0x01, 0x05, 0x00, 0x02, 0x00};
  DERTreePtr pRoot(ParseDERTree(in.data(), static_cast<DWORD>(in.size())));
  ASSERT_NE(pRoot, nullptr);
  EXPECT_EQ(pRoot->pbyStart, in.data() + 2);
  EXPECT_EQ(pRoot->pbyContent, in.data() + 4);
  EXPECT_EQ(pRoot->dwTotalSize, 8u);
  EXPECT_EQ(pRoot->dwContentLen, 6u);
  EXPECT_EQ(pRoot->pNextSibling, nullptr);
  const DERNode* pFirst = pRoot->pFirstChild;
  ASSERT_NE(pFirst, nullptr);
  EXPECT_EQ(pFirst->dwTag, 0x02u);
  EXPECT_EQ(pFirst->pbyContent, in.data() + 6);
  EXPECT_EQ(pFirst->dwTotalSize, 3u);
  const DERNode* pSecond = pFirst->pNextSibling;
  ASSERT_NE(pSecond, nullptr);
  EXPECT_EQ(pSecond->pbyStart, in.data() + 8);  // the zero byte before it is not part of it
  EXPECT_EQ(pSecond->dwContentLen, 0u);
  EXPECT_EQ(pSecond->dwTotalSize, 2u);
  EXPECT_EQ(pSecond->pNextSibling, nullptr);

  const Bytes four = {0x04, 0x84, 0x00, 0x00, 0x00, 0x01, 0x07};
  DERTreePtr pOctets(ParseDERTree(four.data(), static_cast<DWORD>(four.size())));
  ASSERT_NE(pOctets, nullptr);
  EXPECT_EQ(pOctets->pbyContent, four.data() + 6);
  EXPECT_EQ(pOctets->dwTotalSize, 7u);
}

TEST(DerTree, ArgumentsChecked) {
  const BYTE rgby[] = {0x02, 0x01, 0x05};
  EXPECT_EQ(ParseDERTree(rgby, sizeof(rgby), nullptr), E_INVALIDARG);
  DERNode* pRoot = reinterpret_cast<DERNode*>(1);
  EXPECT_EQ(ParseDERTree(nullptr, 3, &pRoot), E_INVALIDARG);
  EXPECT_EQ(pRoot, nullptr);
  EXPECT_EQ(ParseDERTree(nullptr, 3), nullptr);
  FreeDERTree(nullptr);
}

// Valid encodings used by the truncation and mutation sweeps.
std::vector<Bytes> ValidEncodings() {
  return {{0x30, 0x03, 0x02, 0x01, 0x05},
          {0x30, 0x06, 0x02, 0x01, 0x05, 0x00, 0x02, 0x00},
          {0x04, 0x84, 0x00, 0x00, 0x00, 0x01, 0x07},
          {0xA1, 0x03, 0x02, 0x01, 0x09},
          RsaPublicKey(),
          KeyEnvelope()};
}

TEST(DerTree, EncodingsUsedBySweepsParse) {
  const std::vector<Bytes> all = ValidEncodings();
  EXPECT_EQ(Dump(DERTreePtr(ParseDERTree(all[4].data(), static_cast<DWORD>(all[4].size()))).get())
                .substr(0, 9),
            "30{02:00C");  // 257-byte INTEGER with its 0x00
  DERTreePtr pEnv(ParseDERTree(all[5].data(), static_cast<DWORD>(all[5].size())));
  ASSERT_NE(pEnv, nullptr);
  const std::string strEnv = Dump(pEnv.get());
  EXPECT_EQ(strEnv.substr(0, 37), "30{02:00,A0{06:2A811CCF5501},A1{04:30");
  EXPECT_EQ(strEnv.substr(strEnv.size() - 10), ",30{},05:}");
}

// Every strict prefix of a valid encoding ends inside an element.
TEST(DerTree, TruncationAtEveryOffsetFails) {
  for (const Bytes& full : ValidEncodings()) {
    for (size_t n = 0; n < full.size(); ++n) {
      const CExactCopy in(full.data(), n);
      DERNode* pRoot = nullptr;
      EXPECT_EQ(ParseDERTree(in.Data(), in.Size(), &pRoot), NTE_BAD_LEN)
          << Hex(full.data(), 4) << " cut at " << n;
      EXPECT_EQ(pRoot, nullptr);
    }
    const CExactCopy in(full);
    DERTreePtr pRoot(ParseDERTree(in.Data(), in.Size()));
    ASSERT_NE(pRoot, nullptr);
    EXPECT_EQ(pRoot->dwTotalSize, full.size());
    EXPECT_EQ(CheckDERTree(pRoot.get(), in.Data(), in.Data() + in.Size()), "");
  }
}

// Any single byte replaced by a boundary value: a result code or a tree that
// stays inside the input. Failures partway through free what was built (the
// leak checker of the sanitizer build sees it).
TEST(DerTree, ByteMutationsStayInsideInput) {
  const BYTE rgbyValues[] = {0x00, 0x01, 0x20, 0x30, 0x7F, 0x80, 0x81, 0x82, 0x84, 0x85, 0xFF};
  for (const Bytes& full : ValidEncodings()) {
    for (size_t i = 0; i < full.size(); ++i) {
      for (const BYTE by : rgbyValues) {
        Bytes mutated = full;
        mutated[i] = by;
        const CExactCopy in(mutated);
        DERNode* pRaw = nullptr;
        const HRESULT hr = ParseDERTree(in.Data(), in.Size(), &pRaw);
        DERTreePtr pRoot(pRaw);
        if (hr == S_OK) {
          EXPECT_EQ(CheckDERTree(pRoot.get(), in.Data(), in.Data() + in.Size()), "")
              << "offset " << i << " value " << int{by};
        } else {
          EXPECT_TRUE(hr == NTE_BAD_LEN || hr == NTE_BAD_DATA) << std::hex << hr;
          EXPECT_EQ(pRaw, nullptr);
        }
      }
    }
  }
}

// dwLevels SEQUENCEs around an INTEGER, each with a four-byte length field.
Bytes Nested(DWORD dwLevels) {
  const size_t nSize = size_t{dwLevels} * 6 + 3;
  Bytes out(nSize);
  for (DWORD i = 0; i < dwLevels; ++i) {
    const DWORD dwLen = static_cast<DWORD>(nSize - size_t{i + 1} * 6);
    BYTE* p = out.data() + size_t{i} * 6;
    p[0] = 0x30;
    p[1] = 0x84;
    p[2] = static_cast<BYTE>(dwLen >> 24);
    p[3] = static_cast<BYTE>(dwLen >> 16);
    p[4] = static_cast<BYTE>(dwLen >> 8);
    p[5] = static_cast<BYTE>(dwLen);
  }
  out[nSize - 3] = 0x02;
  out[nSize - 2] = 0x01;
  out[nSize - 1] = 0x2A;
  return out;
}

TEST(DerTree, NestingLimitedWithoutExhaustingStack) {
  struct Case {
    DWORD dwLevels;  // SEQUENCEs around the INTEGER
    HRESULT hr;
  };
  const Case cases[] = {
      {kMaxDERDepth - 1, S_OK},     // the INTEGER sits at the deepest level allowed
      {kMaxDERDepth, NTE_BAD_DATA},
      {1000, NTE_BAD_DATA},
      {200000, NTE_BAD_DATA},       // 1.2 MB depth bomb
  };
  for (const Case& c : cases) {
    const CExactCopy in(Nested(c.dwLevels));
    DERNode* pRaw = nullptr;
    EXPECT_EQ(ParseDERTree(in.Data(), in.Size(), &pRaw), c.hr) << c.dwLevels;
    DERTreePtr pRoot(pRaw);
    if (c.hr == S_OK) {
      EXPECT_EQ(CheckDERTree(pRoot.get(), in.Data(), in.Data() + in.Size()), "");
      // Reach the INTEGER by path: 31 steps of "0".
      std::string strPath = "0";
      for (DWORD i = 1; i < c.dwLevels; ++i) strPath += ".0";
      const DERNode* pLeaf = FindDERNode(pRoot.get(), strPath.c_str());
      ASSERT_NE(pLeaf, nullptr);
      EXPECT_EQ(pLeaf->dwTag, 0x02u);
      EXPECT_EQ(pLeaf->pbyContent[0], 0x2A);
    }
  }
  // A bomb of headers whose lengths run past the input: refused at the top.
  Bytes bomb;
  for (int i = 0; i < 50000; ++i) bomb.insert(bomb.end(), {0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF});
  const CExactCopy in(bomb);
  EXPECT_EQ(ParseDERTree(in.Data(), in.Size()), nullptr);
}

TEST(DerTree, FreesWideTrees) {
  // 20000 empty SEQUENCEs inside one: the free walks them without recursion.
  const DWORD dwCount = 20000;
  Bytes content;
  for (DWORD i = 0; i < dwCount; ++i) content.insert(content.end(), {0xA0, 0x02, 0x30, 0x00});
  Bytes in = {0x30, 0x84, 0, 0, 0, 0};
  const DWORD dwLen = static_cast<DWORD>(content.size());
  in[2] = static_cast<BYTE>(dwLen >> 24);
  in[3] = static_cast<BYTE>(dwLen >> 16);
  in[4] = static_cast<BYTE>(dwLen >> 8);
  in[5] = static_cast<BYTE>(dwLen);
  in.insert(in.end(), content.begin(), content.end());
  DERNode* pRoot = ParseDERTree(in.data(), static_cast<DWORD>(in.size()));
  ASSERT_NE(pRoot, nullptr);
  const DERNode* pLast = FindDERNode(pRoot, "19999:a0.0:30");
  ASSERT_NE(pLast, nullptr);
  EXPECT_EQ(pLast->pbyStart, in.data() + in.size() - 2);
  EXPECT_EQ(FindDERNode(pRoot, "20000"), nullptr);
  FreeDERTree(pRoot);
}

struct FindCase {
  const char* pszPath;
  int nExpect;  // index into the nodes listed by the test, -1 for null
};

TEST(DerTree, FindByPath) {
  // 30 { 02 05, 30 { 30 { 04 07 } }, A1 { 02 09 } }
  const Bytes in = {0x30, 0x10, 0x02, 0x01, 0x05, 0x30, 0x06, 0x30, 0x04, 0x04,
                    0x02, 0x07, 0x07, 0xA1, 0x03, 0x02, 0x01, 0x09};
  DERTreePtr pRoot(ParseDERTree(in.data(), static_cast<DWORD>(in.size())));
  ASSERT_NE(pRoot, nullptr);
  const DERNode* pInt = pRoot->pFirstChild;
  const DERNode* pSeq = pInt->pNextSibling;
  const DERNode* pInner = pSeq->pFirstChild;
  const DERNode* pOctets = pInner->pFirstChild;
  const DERNode* pCtx = pSeq->pNextSibling;
  const DERNode* pCtxInt = pCtx->pFirstChild;
  const DERNode* nodes[] = {pInt, pSeq, pInner, pOctets, pCtx, pCtxInt};

  const FindCase cases[] = {
      {"0:02", 0},  {"0", 0},         {"0:0", 0},        {"0:2", 0},    {"00:002", 0},
      {"0:04", -1}, {"3", -1},        {"1", 1},          {"1.0:30", 2}, {"1:30.0:30.0:04", 3},
      {"1.0.0", 3}, {"1.0.0:02", -1}, {"1.0.1", -1},     {"2:a1", 4},   {"2:A1.0:02", 5},
      {"2:a1.0.0", -1},  // a primitive element has no children
      {":30", -1},       // no index means 0; the first child is the INTEGER
      {":02", 0},        {"1:", 1},  {"0000001:30.0", 2},  // 7-digit index, 15-character step
      {"00000001", -1},  // index of 8 digits
      {"0000001:0000030", 1},
      {"0000001:00000030", -1},  // step of 16 characters
      {"1:130", -1},             // tag wider than a byte never matches
      {"", -1},          {".", -1},  {"1.", -1},  {"1..0", -1},  {".1", -1},
      {"-1", -1},        {"+1", -1}, {" 1", -1},  {"1 ", -1},    {"1x", -1},
      {"1:0x30", -1},    {"1:3g", -1},
      {"4294967297", -1},  // would wrap a 32-bit index
  };
  for (const FindCase& c : cases) {
    const DERNode* pFound = FindDERNode(pRoot.get(), c.pszPath);
    const DERNode* pExpect = c.nExpect < 0 ? nullptr : nodes[c.nExpect];
    EXPECT_EQ(pFound, pExpect) << "path \"" << c.pszPath << "\"";
  }

  // A long run without a dot is refused after the step limit, whatever follows.
  const std::string strLong(100000, '0');
  EXPECT_EQ(FindDERNode(pRoot.get(), strLong.c_str()), nullptr);
  // Exactly-sized path buffer: the scan stops at its terminator.
  const char szPath[] = "1.0.0:04";
  std::unique_ptr<char[]> pszExact(new char[sizeof(szPath)]);
  std::memcpy(pszExact.get(), szPath, sizeof(szPath));
  EXPECT_EQ(FindDERNode(pRoot.get(), pszExact.get()), pOctets);

  EXPECT_EQ(FindDERNode(nullptr, "0"), nullptr);
  EXPECT_EQ(FindDERNode(pRoot.get(), nullptr), nullptr);
  EXPECT_EQ(FindDERNode(pInt, "0"), nullptr);  // no children
}

TEST(DerTree, TextExamplesFind) {
  const Bytes in = {0x30, 0x03, 0x02, 0x01, 0x05};
  DERTreePtr pRoot(ParseDERTree(in.data(), static_cast<DWORD>(in.size())));
  ASSERT_NE(pRoot, nullptr);
  EXPECT_EQ(FindDERNode(pRoot.get(), "0:02"), pRoot->pFirstChild);
  EXPECT_EQ(FindDERNode(pRoot.get(), "0:04"), nullptr);
  EXPECT_EQ(FindDERNode(pRoot.get(), "1"), nullptr);
}

struct EncodeCase {
  BYTE byTag;
  Bytes content;
  Bytes expect;
};

TEST(DerEncode, IntegerFormAndOtherTags) {
  const EncodeCase cases[] = {
      {0x02, {0x80}, {0x02, 0x02, 0x00, 0x80}},
      {0x02, {0x00, 0x00, 0x7F}, {0x02, 0x01, 0x7F}},
      {0x02, {0x00, 0x80}, {0x02, 0x02, 0x00, 0x80}},
      {0x02, {0x00}, {0x02, 0x01, 0x00}},
      {0x02, {0x00, 0x00, 0x00}, {0x02, 0x01, 0x00}},
      {0x02, {0x01, 0x00, 0x01}, {0x02, 0x03, 0x01, 0x00, 0x01}},
      {0x04, {0x00, 0x80}, {0x04, 0x02, 0x00, 0x80}},  // only INTEGERs are trimmed
      {0x04, {}, {0x04, 0x00}},
      {0x30, {0x02, 0x01, 0x05}, {0x30, 0x03, 0x02, 0x01, 0x05}},
  };
  for (const EncodeCase& c : cases) {
    const DWORD dwLen = static_cast<DWORD>(c.content.size());
    const BYTE* pbyContent = c.content.empty() ? nullptr : c.content.data();
    const DWORD dwSize = EncodeDERElement(c.byTag, pbyContent, dwLen, nullptr, 0);
    ASSERT_EQ(dwSize, c.expect.size()) << Hex(c.content.data(), c.content.size());
    Bytes out(dwSize + 2, 0xCC);
    EXPECT_EQ(EncodeDERElement(c.byTag, pbyContent, dwLen, out.data(), dwSize), dwSize);
    EXPECT_EQ(Hex(out.data(), dwSize), Hex(c.expect.data(), c.expect.size()));
    EXPECT_EQ(out[dwSize], 0xCC);
  }
}

TEST(DerEncode, LengthFieldsAndRoundTrip) {
  struct Case {
    DWORD dwLen;
    Bytes header;
  };
  const Case cases[] = {
      {0, {0x04, 0x00}},          {127, {0x04, 0x7F}},         {128, {0x04, 0x81, 0x80}},
      {200, {0x04, 0x81, 0xC8}},  {255, {0x04, 0x81, 0xFF}},   {256, {0x04, 0x82, 0x01, 0x00}},
      {300, {0x04, 0x82, 0x01, 0x2C}}, {65535, {0x04, 0x82, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    Bytes content(c.dwLen);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<BYTE>(i * 13 + 1);
    const Bytes out = Encode(0x04, content);
    ASSERT_EQ(out.size(), c.header.size() + c.dwLen);
    EXPECT_EQ(Hex(out.data(), c.header.size()), Hex(c.header.data(), c.header.size()));
    DERTreePtr pNode(ParseDERTree(out.data(), static_cast<DWORD>(out.size())));
    ASSERT_NE(pNode, nullptr);
    EXPECT_EQ(pNode->dwContentLen, c.dwLen);
    EXPECT_TRUE(c.dwLen == 0 || std::memcmp(pNode->pbyContent, content.data(), c.dwLen) == 0);
  }
  // The 0x00 in front counts towards the length field.
  Bytes top(127, 0x90);
  EXPECT_EQ(Hex(Encode(0x02, top).data(), 5), "0281800090");
}

TEST(DerEncode, RefusesWhatItCannotWrite) {
  const Bytes big(65536, 0x11);
  const Bytes bigTop(65535, 0x91);  // needs the 0x00: 65536 bytes of content
  Bytes bigZeros(65537, 0x00);
  bigZeros[2] = 0x01;  // trims to 65535 bytes: fits
  BYTE rgbyOut[8];
  const BYTE byOne = 0x01;
  struct Case {
    const char* pszName;
    BYTE byTag;
    const BYTE* pbyContent;
    DWORD dwLen;
    HRESULT hr;
  };
  const Case cases[] = {
      {"over 65535", 0x04, big.data(), 65536, E_INVALIDARG},
      {"over 65535 with 0x00", 0x02, bigTop.data(), 65535, E_INVALIDARG},
      {"empty INTEGER", 0x02, &byOne, 0, E_INVALIDARG},
      {"null content with length", 0x04, nullptr, 1, E_INVALIDARG},
      {"trimmed INTEGER fits", 0x02, bigZeros.data(), 65537, S_OK},
  };
  for (const Case& c : cases) {
    DWORD dwSize = 77;
    EXPECT_EQ(EncodeDERElement(c.byTag, c.pbyContent, c.dwLen, nullptr, 0, &dwSize), c.hr)
        << c.pszName;
    if (c.hr != S_OK) {
      EXPECT_EQ(dwSize, 0u) << c.pszName;
      EXPECT_EQ(EncodeDERElement(c.byTag, c.pbyContent, c.dwLen, nullptr, 0), 0u) << c.pszName;
      EXPECT_EQ(EncodeDERElement(c.byTag, c.pbyContent, c.dwLen, rgbyOut, sizeof(rgbyOut)), 0u)
          << c.pszName;
    } else {
      EXPECT_EQ(dwSize, 4u + 65535u) << c.pszName;
    }
  }
  EXPECT_EQ(EncodeDERElement(0x04, &byOne, 1, rgbyOut, sizeof(rgbyOut), nullptr), E_INVALIDARG);
}

// Every capacity below the element's size is refused with nothing written.
TEST(DerEncode, OutputCapacityNeverOverrun) {
  Bytes modulus(300, 0xB7);
  const DWORD dwSize = EncodeDERElement(0x02, modulus.data(), 300, nullptr, 0);
  ASSERT_EQ(dwSize, 4u + 301u);
  for (DWORD dwCap = 0; dwCap <= dwSize; ++dwCap) {
    std::unique_ptr<BYTE[]> pbyOut(new BYTE[dwCap + 1]);
    std::memset(pbyOut.get(), 0xCC, dwCap + 1);
    DWORD dwNeeded = 0;
    const HRESULT hr = EncodeDERElement(0x02, modulus.data(), 300, pbyOut.get(), dwCap, &dwNeeded);
    EXPECT_EQ(dwNeeded, dwSize);
    if (dwCap < dwSize) {
      ASSERT_EQ(hr, NTE_BAD_LEN) << dwCap;
      for (DWORD i = 0; i <= dwCap; ++i) ASSERT_EQ(pbyOut[i], 0xCC) << dwCap;
    } else {
      EXPECT_EQ(hr, S_OK);
      EXPECT_EQ(Hex(pbyOut.get(), 5), "0282012D00");
      EXPECT_EQ(pbyOut[dwSize - 1], 0xB7);
    }
  }
}

// The public-key export writes the INTEGERs first, then the SEQUENCE header in
// front of them; other overlaps are moved correctly too.
TEST(DerEncode, ContentAlreadyInOutput) {
  Bytes modulus(256);
  for (size_t i = 0; i < modulus.size(); ++i) modulus[i] = static_cast<BYTE>(0xC5 + i * 7);
  const Bytes expected = RsaPublicKey();

  Bytes out(expected.size(), 0xEE);
  const DWORD dwHeader = 4;  // 30 82 xx xx
  BYTE* p = out.data() + dwHeader;
  const BYTE* const pbyEnd = out.data() + out.size();
  p += EncodeDERElement(0x02, modulus.data(), 256, p, static_cast<DWORD>(pbyEnd - p));
  const BYTE rgbyExp[] = {0x01, 0x00, 0x01};
  p += EncodeDERElement(0x02, rgbyExp, 3, p, static_cast<DWORD>(pbyEnd - p));
  ASSERT_EQ(p, pbyEnd);
  const DWORD dwInner = static_cast<DWORD>(out.size()) - dwHeader;
  EXPECT_EQ(EncodeDERElement(0x30, out.data() + dwHeader, dwInner, out.data(),
                             static_cast<DWORD>(out.size())),
            out.size());
  EXPECT_EQ(out, expected);

  // In place with the INTEGER's leading zero taking the 0x00's position.
  Bytes inPlace = {0xEE, 0xEE, 0x00, 0x80};
  EXPECT_EQ(EncodeDERElement(0x02, inPlace.data() + 2, 2, inPlace.data(), 4), 4u);
  EXPECT_EQ(Hex(inPlace.data(), 4), "02020080");
  // In place but the 0x00 needed: the content moves up by one.
  Bytes shift = {0xEE, 0xEE, 0x80, 0x01, 0xEE};
  EXPECT_EQ(EncodeDERElement(0x02, shift.data() + 2, 2, shift.data(), 5), 5u);
  EXPECT_EQ(Hex(shift.data(), 5), "0203008001");
  // Content at the very start of the output.
  Bytes front = {0x11, 0x22, 0x33, 0xEE, 0xEE};
  EXPECT_EQ(EncodeDERElement(0x04, front.data(), 3, front.data(), 5), 5u);
  EXPECT_EQ(Hex(front.data(), 5), "0403112233");
}

}  // namespace
