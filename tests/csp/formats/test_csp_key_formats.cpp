// Key blobs, the RSA key record, RSA envelopes, PKCS #1 v1.5 and OAEP
// blocks and SM2 cipher-text order, byte for byte.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <zimo/csp/formats/KeyBlobFormats.h>
#include <zimo/test/DerBuilder.h>

#include <array>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

namespace {

using namespace zimo::csp;
using Bytes = std::vector<BYTE>;

// Writes the four bytes at nOffset low byte first. A vector that ends before them grows first, any
// gap filled with zeros, so a field can be appended to a header or patched inside a finished blob:
// at offset 4 a four-byte vector becomes eight bytes, a longer one keeps its length.
void PutLe32(Bytes& bytes, std::size_t nOffset, std::uint32_t dwValue) {
  if (bytes.size() < nOffset + 4) bytes.resize(nOffset + 4);
  for (int i = 0; i < 4; ++i) bytes[nOffset + i] = static_cast<BYTE>(dwValue >> (8 * i));
}

void PutLe64(Bytes& bytes, std::size_t nOffset, std::uint64_t qwValue) {
  // The low half goes first, so both halves together read as one little-endian number.
  PutLe32(bytes, nOffset, static_cast<std::uint32_t>(qwValue));
  PutLe32(bytes, nOffset + 4, static_cast<std::uint32_t>(qwValue >> 32));
}

// The eight bytes every key blob here begins with: type at 0, version at 1, the reserved word at 2
// and the key's algorithm at 4. The builders below place their own fields from offset 8 on.
Bytes Header(BYTE byType, BYTE byVersion, WORD wReserved, std::uint32_t aiKeyAlg) {
  Bytes bytes{byType, byVersion, static_cast<BYTE>(wReserved), static_cast<BYTE>(wReserved >> 8)};
  PutLe32(bytes, 4, aiKeyAlg);
  return bytes;
}

// The blob comes by value, so the caller's stays whole. nLen is meant to be shorter than the blob;
// a longer one would pad it with zeros.
Bytes Truncated(Bytes blob, std::size_t nLen) {
  blob.resize(nLen);
  return blob;
}

// The parsers return a null pointer for success and the name of the failed step otherwise. A
// wstring must not be made from null, so success becomes the empty string the case tables use.
std::wstring StepOf(const wchar_t* pszStep) { return pszStep == nullptr ? L"" : pszStep; }

// ---------------------------------------------------------------- SIMPLEBLOB

Bytes SimpleBlob(BYTE byVersion, std::uint32_t aiWrap, std::size_t nWrapped) {
  Bytes blob = Header(kBlobTypeSimple, byVersion, 0, kAlgDes);
  PutLe32(blob, 8, aiWrap);
  // The wrapped bytes start at offset 12 and count up from 1, so nWrapped alone decides whether
  // the blob holds a key; the bytes are no real cipher text.
  for (std::size_t i = 0; i < nWrapped; ++i) blob.push_back(static_cast<BYTE>(i + 1));
  return blob;
}

// The blob is eight header bytes, four of wrapping algorithm and then the wrapped key, so 13 bytes
// is the shortest accepted. The shorter cases stop at each place a read could run past the end:
// inside the header, right after it, inside the algorithm and right before the key.
TEST(SimpleBlobFormat, TakesTheWrappedKeyAfterTheWrappingAlgorithmAndRefusesWhatCannotHoldOne) {
  struct Case {
    const char* pszName;
    Bytes blob;
    const wchar_t* pszStep;  // empty: accepted
  };
  const Case cases[] = {
      {"RSA-wrapped", SimpleBlob(2, kAlgRsaKeyExchange, 128), L""},
      {"SM2-wrapped", SimpleBlob(2, kAlgSm2KeyExchange, 104), L""},
      {"one wrapped byte", SimpleBlob(2, kAlgRsaKeyExchange, 1), L""},
      {"exactly 12 bytes", SimpleBlob(2, kAlgRsaKeyExchange, 0), L"Check key data size"},
      {"header only", Header(kBlobTypeSimple, 2, 0, kAlgDes), L"Check key data size"},
      {"ten bytes", Truncated(SimpleBlob(2, kAlgRsaKeyExchange, 0), 10), L"Check key data size"},
      {"four bytes", Bytes{1, 2, 0, 0}, L"Check key data size"},
      {"version 3", SimpleBlob(3, kAlgRsaKeyExchange, 128), L"Check key version"},
      {"wrapped by a signature key", SimpleBlob(2, 0x2400, 128), L"Check key algorithm"},
      {"wrapped by a session key", SimpleBlob(2, kAlgDes, 128), L"Check key algorithm"},
  };
  for (const Case& c : cases) {
    SSimpleBlob parsed{};
    EXPECT_EQ(StepOf(ParseSimpleBlob(c.blob, &parsed)), c.pszStep) << c.pszName;
    if (*c.pszStep == 0) {
      EXPECT_EQ(parsed.aiKeyAlg, kAlgDes) << c.pszName;
      // The pointers must be equal, not just the bytes: the parsed key is a view into the blob, so
      // the blob has to outlive it.
      EXPECT_EQ(parsed.wrappedKey.data(), c.blob.data() + 12) << c.pszName;
      EXPECT_EQ(parsed.wrappedKey.size(), c.blob.size() - 12) << c.pszName;
    }
  }
}

// Zero is the answer for an algorithm that is no session cipher, so a caller must not take it for
// a length to allocate or compare with.
TEST(SessionKeyBytes, EachCipherTakesItsOwnLength) {
  EXPECT_EQ(SessionKeyBytes(kAlgDes), 8u);
  EXPECT_EQ(SessionKeyBytes(kAlg3Des), 24u);
  EXPECT_EQ(SessionKeyBytes(kAlg3Des112), 16u);
  EXPECT_EQ(SessionKeyBytes(kAlgRc4), 16u);
  EXPECT_EQ(SessionKeyBytes(0x660E), 0u);
  EXPECT_EQ(SessionKeyBytes(kAlgRsaKeyExchange), 0u);
}

// The length must match exactly; a longer key is not cut to fit and a shorter one is not padded.
// Without this a 24-byte key labelled DES could be used by its first 8 bytes alone.
TEST(SessionKeyLength, AnUnwrappedKeyIsExactlyItsCiphersLength) {
  struct Case {
    DWORD aiKeyAlg;
    std::size_t nLen;
    const wchar_t* pszStep;  // empty: accepted
  };
  const Case cases[] = {
      {kAlgDes, 8, L""},
      {kAlgDes, 24, L"Check session key size"},  // a 3DES key under DES's label
      {kAlgDes, 16, L"Check session key size"},
      {kAlgDes, 9, L"Check session key size"},
      {kAlgDes, 7, L"Check session key size"},
      {kAlg3Des, 24, L""},
      {kAlg3Des, 16, L"Check session key size"},
      {kAlg3Des, 32, L"Check session key size"},
      {kAlg3Des112, 16, L""},
      {kAlg3Des112, 24, L"Check session key size"},
      {kAlg3Des112, 8, L"Check session key size"},
      {kAlgRc4, 16, L""},
      {kAlgRc4, 24, L"Check session key size"},
      {kAlgRc4, 5, L"Check session key size"},
      {kAlgDes, 0, L"Check session key size"},
      // No session cipher: refused by its algorithm, not by its length.
      {0x660E, 16, L""},
      {0x660E, 0, L"Check session key size"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StepOf(CheckSessionKeyLength(c.aiKeyAlg, c.nLen)), c.pszStep)
        << std::hex << "0x" << c.aiKeyAlg << std::dec << ", " << c.nLen << " bytes";
  }
}

// ---------------------------------------------------------------- PRIVATEKEYBLOB

Bytes PlainRsaBlob(std::uint32_t dwBits = 1024, WORD wReserved = 0, std::size_t nBody = kRsaPlainBodySize) {
  // The plain form has its magic at 8, the bit length at 12, the public exponent at 16 and the
  // numbers from 20 on. They take nine sixteenths of the bit length in bytes: modulus and private
  // exponent one full length each, five CRT numbers half a length each. For 1024 bits that is 2 *
  // 128 + 5 * 64 = 576.
  Bytes blob = Header(kBlobTypePrivateKey, 2, wReserved, kAlgRsaKeyExchange);
  PutLe32(blob, 8, 0x32415352);  // "RSA2"
  PutLe32(blob, 12, dwBits);
  PutLe32(blob, 16, 3);
  for (std::size_t i = 0; i < nBody; ++i) blob.push_back(static_cast<BYTE>(i));
  return blob;
}

// The envelope is not in the blob, which carries only its address at 16 and its length in bits at
// 12, 24 bytes in all. The reserved word 1 marks the enveloped form, and the field at 8 is zero
// where the plain form has its magic.
Bytes Sm2EnvelopeBlob(std::uint64_t qwAddress, std::uint32_t dwBits = 128 * 8, WORD wReserved = 1) {
  Bytes blob = Header(kBlobTypePrivateKey, 2, wReserved, kAlgSm2KeyExchange);
  PutLe32(blob, 8, 0);
  PutLe32(blob, 12, dwBits);
  PutLe64(blob, 16, qwAddress);
  return blob;
}

// Unlike the SM2 form, offset 12 holds the key's own bit length here and the envelope's length in
// bits moves to 16. The zero word at 20 brings the address to offset 24, for 32 bytes in all.
Bytes RsaEnvelopeBlob(std::uint64_t qwAddress, std::uint32_t dwEnvelopeBits = 900 * 8, std::uint32_t dwBits = 2048,
                      WORD wReserved = 1) {
  Bytes blob = Header(kBlobTypePrivateKey, 2, wReserved, kAlgRsaKeyExchange);
  PutLe32(blob, 8, 0);
  PutLe32(blob, 12, dwBits);
  PutLe32(blob, 16, dwEnvelopeBits);
  PutLe32(blob, 20, 0);
  PutLe64(blob, 24, qwAddress);
  return blob;
}

// Each refused case spoils one thing in a blob that would otherwise pass, and the step name shows
// which check caught it. The step also pins the order of checks: a plain 3072-bit blob with its
// full body is refused for its key length, not for its data size.
TEST(PrivateKeyBlobFormat, ReadsEachFormOnlyWhereItsFieldsAre) {
  // Static storage gives the blobs a real address that holds for the whole test, and 900 bytes is
  // the longest envelope the accepted cases claim.
  static const BYTE s_envelope[900] = {};
  const auto qwAddress = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(s_envelope));
  struct Case {
    const char* pszName;
    Bytes blob;
    const wchar_t* pszStep;
  };
  Bytes badVersion = PlainRsaBlob();
  // Byte 1 is the version and offset 4 the algorithm; both are patched in a finished blob so that
  // the rest stays valid.
  badVersion[1] = 3;
  Bytes badAlgorithm = PlainRsaBlob();
  PutLe32(badAlgorithm, 4, 0x2400);
  const Case cases[] = {
      {"plain RSA-1024", PlainRsaBlob(), L""},
      {"plain RSA-1024 with bytes after it", PlainRsaBlob(1024, 0, kRsaPlainBodySize + 7), L""},
      {"plain RSA one byte short", PlainRsaBlob(1024, 0, kRsaPlainBodySize - 1), L"Check key data size"},
      {"plain RSA without body", PlainRsaBlob(1024, 0, 0), L"Check key data size"},
      {"plain RSA cut in its bit length", Truncated(PlainRsaBlob(), 14), L"Check key data size"},
      {"plain RSA-2048", PlainRsaBlob(2048, 0, 9 * 2048 / 16), L""},
      {"plain RSA-2048 with a 1024-bit body", PlainRsaBlob(2048), L"Check key data size"},
      {"plain RSA-2048 one byte short", PlainRsaBlob(2048, 0, 9 * 2048 / 16 - 1), L"Check key data size"},
      {"plain RSA-3072", PlainRsaBlob(3072, 0, 9 * 3072 / 16), L"Check key length"},
      {"plain RSA-512", PlainRsaBlob(512, 0, 9 * 512 / 16), L"Check key length"},
      {"enveloped RSA-1024", PlainRsaBlob(1024, 1), L"Check encrypt flag"},
      {"SM2 marked plain", Sm2EnvelopeBlob(qwAddress, 128 * 8, 0), L"Check encrypt flag"},
      {"version 3", badVersion, L"Check key version"},
      {"signature algorithm", badAlgorithm, L"Check key algorithm"},
      {"header cut", Truncated(PlainRsaBlob(), 7), L"Check key data size"},
      {"SM2 envelope", Sm2EnvelopeBlob(qwAddress), L""},
      {"SM2 address cut short", Truncated(Sm2EnvelopeBlob(qwAddress), 23), L"Check key data size"},
      {"SM2 without its address", Truncated(Sm2EnvelopeBlob(qwAddress), 16), L"Check key data size"},
      {"SM2 null address", Sm2EnvelopeBlob(0), L"Check envelope address"},
      {"SM2 empty envelope", Sm2EnvelopeBlob(qwAddress, 0), L"Check envelope size"},
      {"SM2 envelope of C1 and C3 only", Sm2EnvelopeBlob(qwAddress, 96 * 8), L"Check envelope size"},
      {"SM2 envelope of part bytes", Sm2EnvelopeBlob(qwAddress, 128 * 8 + 3), L"Check envelope size"},
      {"SM2 envelope above the token's limit", Sm2EnvelopeBlob(qwAddress, 492 * 8), L"Check envelope size"},
      {"RSA envelope", RsaEnvelopeBlob(qwAddress), L""},
      {"RSA address cut short", Truncated(RsaEnvelopeBlob(qwAddress), 31), L"Check key data size"},
      {"RSA null address", RsaEnvelopeBlob(0), L"Check envelope address"},
      {"RSA empty envelope", RsaEnvelopeBlob(qwAddress, 0), L"Check envelope size"},
      {"RSA-3072 envelope", RsaEnvelopeBlob(qwAddress, 900 * 8, 3072), L"Check key length"},
  };
  for (const Case& c : cases) {
    // A fresh result for each case keeps fields of an earlier blob from showing through.
    SPrivateKeyBlob parsed{};
    EXPECT_EQ(StepOf(ParsePrivateKeyBlob(c.blob, &parsed)), c.pszStep) << c.pszName;
  }
}

TEST(PrivateKeyBlobFormat, TakesTheFieldsEachFormStates) {
  static const BYTE s_envelope[900] = {};
  const auto qwAddress = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(s_envelope));
  // One result serves all four parses, so a form or length left over from the blob before would
  // fail the checks of the next.
  SPrivateKeyBlob parsed{};

  // The plain blobs are named because the parsed body points into them. The envelope blobs below
  // can be temporaries, as their parsed pointer leads to s_envelope and not into the blob.
  const Bytes plain = PlainRsaBlob();
  ASSERT_EQ(ParsePrivateKeyBlob(plain, &parsed), nullptr);
  EXPECT_EQ(parsed.eForm, EPrivateKeyForm::kRsaPlain);
  EXPECT_EQ(parsed.dwBitLen, 1024u);
  EXPECT_EQ(parsed.dwPublicExponent, 3u);  // the key's own, not a default
  EXPECT_EQ(parsed.body.data(), plain.data() + 20);
  EXPECT_EQ(parsed.body.size(), 576u);

  // Five bytes follow the numbers: the body handed on is 9 * 2048 / 16 = 1152 bytes, not the 1157
  // present.
  const Bytes plain2048 = PlainRsaBlob(2048, 0, 9 * 2048 / 16 + 5);
  ASSERT_EQ(ParsePrivateKeyBlob(plain2048, &parsed), nullptr);
  EXPECT_EQ(parsed.eForm, EPrivateKeyForm::kRsaPlain);
  EXPECT_EQ(parsed.dwBitLen, 2048u);
  EXPECT_EQ(parsed.body.data(), plain2048.data() + 20);
  EXPECT_EQ(parsed.body.size(), 1152u);

  // The field counts bits and the result counts bytes: 150 * 8 = 1200 in the blob comes back as
  // 150.
  ASSERT_EQ(ParsePrivateKeyBlob(Sm2EnvelopeBlob(qwAddress, 150 * 8), &parsed), nullptr);
  EXPECT_EQ(parsed.eForm, EPrivateKeyForm::kSm2Envelope);
  EXPECT_EQ(parsed.pbyEnvelope, s_envelope);
  EXPECT_EQ(parsed.dwEnvelopeLen, 150u);

  ASSERT_EQ(ParsePrivateKeyBlob(RsaEnvelopeBlob(qwAddress, 777 * 8), &parsed), nullptr);
  EXPECT_EQ(parsed.eForm, EPrivateKeyForm::kRsaEnvelope);
  EXPECT_EQ(parsed.dwBitLen, 2048u);
  EXPECT_EQ(parsed.pbyEnvelope, s_envelope);
  EXPECT_EQ(parsed.dwEnvelopeLen, 777u);
}

// The address field is eight bytes on every build; a 32-bit process has no
// address with a high half, and an address the envelope would run past the
// end of memory from is no address either.
TEST(PrivateKeyBlobFormat, EnvelopeAddressFieldIsEightBytesOnEveryBuild) {
  // The low half alone, 0x12345678, would look like a usable address, so a 32-bit build that
  // dropped the high half would pass it on unnoticed.
  const Bytes sm2 = Sm2EnvelopeBlob(0x0000000112345678ull);
  const Bytes rsa = RsaEnvelopeBlob(0x0000000112345678ull);
  EXPECT_EQ(sm2.size(), 24u);
  EXPECT_EQ(rsa.size(), 32u);
  SPrivateKeyBlob parsed{};
  if constexpr (sizeof(void*) == 4) {
    EXPECT_EQ(StepOf(ParsePrivateKeyBlob(sm2, &parsed)), L"Check envelope address");
    EXPECT_EQ(StepOf(ParsePrivateKeyBlob(rsa, &parsed)), L"Check envelope address");
  } else {
    // Nothing is placed at this address, so the parser may only check and hand on the number, not
    // read the envelope through it.
    ASSERT_EQ(ParsePrivateKeyBlob(sm2, &parsed), nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(parsed.pbyEnvelope), static_cast<std::uintptr_t>(0x0000000112345678ull));
    ASSERT_EQ(ParsePrivateKeyBlob(rsa, &parsed), nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(parsed.pbyEnvelope), static_cast<std::uintptr_t>(0x0000000112345678ull));
  }
  // The address is 0xFFFFFFFFFFFFFFF5, with eleven bytes left before it wraps to zero, while the
  // envelope claims 128.
  EXPECT_EQ(StepOf(ParsePrivateKeyBlob(Sm2EnvelopeBlob(~0ull - 10), &parsed)), L"Check envelope address");
}

// ---------------------------------------------------------------- RSA key record

TEST(RsaKeyRecord, HoldsModulusAndPrivateExponentBigEndianAndTheKeysOwnExponent) {
  // A body whose every byte tells where it came from.
  Bytes body(kRsaPlainBodySize);
  std::iota(body.begin(), body.end(), BYTE{0});
  // The modulus bytes 0 to 127 stay below 0x80, and from offset 256 on all are 0x80 or more, so a
  // private exponent byte cannot pass for one of the modulus.
  for (std::size_t i = 256; i < body.size(); ++i) body[i] = static_cast<BYTE>(0x80 + i % 0x70);
  struct Case {
    std::uint32_t dwExponent;
    std::array<BYTE, 4> exponent;
  };
  for (const Case& c : {Case{65537, {0x00, 0x01, 0x00, 0x01}}, Case{3, {0x00, 0x00, 0x00, 0x03}},
                        Case{0x01020304, {0x01, 0x02, 0x03, 0x04}}}) {
    std::array<BYTE, kRsaKeyRecordSize> record{};
    // The filler shows any byte the function leaves unwritten, since the expected record is zero
    // outside its fields.
    record.fill(0xEE);
    ASSERT_TRUE(MakeRsaKeyRecord(body, 1024, c.dwExponent, record));
    std::array<BYTE, kRsaKeyRecordSize> expected{};
    // The blob keeps its numbers little-endian and the record big-endian, so expected[0] is
    // body[127]. Each number stands at the start of a 256-byte field, zeros behind it, and its
    // length in bytes follows: modulus at 0 with its length at 256, public exponent at 260 and
    // 516, private exponent at 520 and 776.
    for (int i = 0; i < 128; ++i) expected[i] = body[127 - i];
    expected[256] = 128;
    // The exponent keeps its leading zeros, so its length is 4 even for 3, which is stored as 00
    // 00 00 03.
    std::copy(c.exponent.begin(), c.exponent.end(), expected.begin() + 260);
    expected[516] = 4;
    // The private exponent comes last in the body, behind the modulus and the five CRT numbers:
    // 128 + 5 * 64 = 448.
    for (int i = 0; i < 128; ++i) expected[520 + i] = body[448 + 127 - i];
    expected[776] = 128;
    EXPECT_EQ(record, expected) << c.dwExponent;
  }
}

// The first body is one byte short of 576. The other two are long enough for what they state, so
// there the bit length itself is refused: 4096 with its full 2304 bytes, and 0. A refusal must
// come before the first write, so that no half-filled record is left.
TEST(RsaKeyRecord, RefusesABodyShorterThanItsKeyAndLeavesTheRecord) {
  Bytes body(kRsaPlainBodySize - 1, 0x11);
  std::array<BYTE, kRsaKeyRecordSize> record{};
  record.fill(0xEE);
  EXPECT_FALSE(MakeRsaKeyRecord(body, 1024, 65537, record));
  EXPECT_FALSE(MakeRsaKeyRecord(Bytes(9 * 4096 / 16), 4096, 65537, record));
  EXPECT_FALSE(MakeRsaKeyRecord(Bytes(600), 0, 65537, record));
  for (BYTE by : record) ASSERT_EQ(by, 0xEE);
}

// The token reads N || D || E from fixed places; a number out of place
// reaches it as another key.
TEST(RsaKeyRecord, Rsa2048PairIsModulusPrivateExponentAndExponentFromTheirFieldsStart) {
  Bytes body(9 * 2048 / 16);
  // i * 7 alone repeats every 256 bytes, and a number read from a wrong multiple of 256 would look
  // right. Adding i / 256 tells the stretches apart: body[0] is 0, body[256] is 1.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<BYTE>(i * 7 + i / 256);
  std::array<BYTE, kRsa2048KeyPairSize> block{};
  block.fill(0xEE);
  ASSERT_TRUE(MakeRsa2048KeyPair(body, 65537, block));
  std::array<BYTE, kRsa2048KeyPairSize> expected{};
  for (int i = 0; i < 256; ++i) expected[i] = body[255 - i];
  // For 2048 bits the private exponent starts at 256 + 5 * 128 = 896. The block has no length
  // fields: modulus at 0, private exponent at 256 and the exponent at 512, 65537 giving 00 01 00
  // 01.
  for (int i = 0; i < 256; ++i) expected[256 + i] = body[896 + 255 - i];
  expected[512 + 1] = 0x01;
  expected[512 + 3] = 0x01;
  EXPECT_EQ(block, expected);

  block.fill(0xEE);
  EXPECT_FALSE(MakeRsa2048KeyPair(Bytes(body.size() - 1, 0x11), 65537, block));
  for (BYTE by : block) ASSERT_EQ(by, 0xEE);
}

// ---------------------------------------------------------------- RSA envelope

using zimo::test::Der;

// Makes a DER SEQUENCE (0x30) of nElements. Counted from 0, element 3 is the wrapped key and
// element 4 the encrypted private key, both OCTET STRINGs (0x04); the others are one-byte INTEGERs
// (0x02). The fills A3 and A4 show in the parsed result which element was taken.
Bytes Envelope(int nElements, std::size_t nWrapped = 128, std::size_t nKey = 768) {
  Bytes content;
  for (int i = 0; i < nElements; ++i) {
    Bytes element;
    if (i == 3) element = Der(0x04, Bytes(nWrapped, 0xA3));
    else if (i == 4) element = Der(0x04, Bytes(nKey, 0xA4));
    else element = Der(0x02, Bytes{static_cast<BYTE>(i + 1)});
    content.insert(content.end(), element.begin(), element.end());
  }
  return Der(0x30, content);
}

// The count must be exactly five, so a sixth element is refused rather than ignored. An element
// that is present but empty passes the count and is refused by its own step.
TEST(RsaEnvelopeFormat, TakesElementsThreeAndFourOfExactlyFive) {
  struct Case {
    const char* pszName;
    Bytes envelope;
    const wchar_t* pszStep;
  };
  Bytes notConstructed = Envelope(5);
  // Only the outer tag changes, to a primitive one; length and content stay those of a good
  // envelope.
  notConstructed[0] = 0x04;
  Bytes cut = Envelope(5);
  // The outer length now promises one byte more than the buffer holds.
  cut.resize(cut.size() - 1);
  const Case cases[] = {
      {"five elements", Envelope(5), L""},
      {"four elements", Envelope(4), L"Check node count"},
      {"six elements", Envelope(6), L"Check node count"},
      {"no elements", Der(0x30, {}), L"Check node count"},
      {"empty wrapped key", Envelope(5, 0), L"Check SymKey node"},
      {"empty private key", Envelope(5, 128, 0), L"Check private key node"},
      {"not constructed", notConstructed, L"ParseAsn1Data"},
      {"cut inside", cut, L"ParseAsn1Data"},
      {"nothing", Bytes{}, L"ParseAsn1Data"},
  };
  for (const Case& c : cases) {
    SRsaEnvelope parsed{};
    EXPECT_EQ(StepOf(ParseRsaEnvelope(c.envelope, &parsed)), c.pszStep) << c.pszName;
    if (*c.pszStep == 0) {
      ASSERT_EQ(parsed.wrappedKey.size(), 128u);
      ASSERT_EQ(parsed.encryptedKey.size(), 768u);
      EXPECT_EQ(parsed.wrappedKey[0], 0xA3);
      EXPECT_EQ(parsed.encryptedKey[767], 0xA4);
    }
  }
}

// ---------------------------------------------------------------- PKCS #1 v1.5

Bytes Type2Block(std::size_t nLen, std::size_t nSeparator) {
  // The filler must not be zero, because the first zero after the header ends the padding. An
  // nSeparator of nLen or more leaves the block without one; nLen must be at least 2 for the
  // header.
  Bytes block(nLen, 0x5A);
  block[0] = 0x00;
  block[1] = 0x02;
  if (nSeparator < nLen) block[nSeparator] = 0x00;
  return block;
}

TEST(Pkcs1Type2, FindsTheMessageAfterAtLeastEightPaddingBytes) {
  // Every separator position in a 128-byte block: accepted from index 10 on
  // (two header bytes, eight padding bytes), the message right after it.
  for (std::size_t nSeparator = 2; nSeparator < 128; ++nSeparator) {
    // A value no 128-byte block can give shows that a refusal sets the offset to 0 and does not
    // just leave it. With the separator at 9 there are seven padding bytes and the block is
    // refused; at 10 there are eight and the message starts at 11.
    DWORD dwOffset = 0xFFFF;
    const bool bFound = FindPkcs1Type2Message(Type2Block(128, nSeparator), &dwOffset);
    EXPECT_EQ(bFound, nSeparator >= 10) << nSeparator;
    EXPECT_EQ(dwOffset, bFound ? nSeparator + 1 : 0u) << nSeparator;
  }
}

// A refusal is a bare false: the caller learns no reason, unlike with the blob parsers and their
// step names.
TEST(Pkcs1Type2, RefusesEveryMalformedBlockAlike) {
  struct Case {
    const char* pszName;
    Bytes block;
  };
  Bytes type1 = Type2Block(128, 20);
  type1[1] = 0x01;
  Bytes leading = Type2Block(128, 20);
  leading[0] = 0x01;
  Bytes secondZero = Type2Block(128, 20);
  secondZero[1] = 0x00;
  const Case cases[] = {
      {"block type 1", type1},
      {"first byte not zero", leading},
      {"second byte zero", secondZero},
      {"no separator", Type2Block(128, 128)},
      {"separator right after the header", Type2Block(128, 2)},
      {"seven padding bytes", Type2Block(128, 9)},
      {"shorter than eleven bytes", Type2Block(10, 9)},
      {"empty", Bytes{}},
  };
  for (const Case& c : cases) {
    DWORD dwOffset = 0xFFFF;
    EXPECT_FALSE(FindPkcs1Type2Message(c.block, &dwOffset)) << c.pszName;
  }
  // An empty message is a message.
  DWORD dwOffset = 0;
  // The smallest block is two header bytes, eight of padding and the separator. The offset 11 then
  // equals the block's size, so callers must take an offset at the very end as zero message bytes.
  EXPECT_TRUE(FindPkcs1Type2Message(Type2Block(11, 10), &dwOffset));
  EXPECT_EQ(dwOffset, 11u);
}

// ---------------------------------------------------------------- OAEP

Bytes Sha1(const Bytes& data) {
  Bytes digest(20);
  EVP_Digest(data.data(), data.size(), digest.data(), nullptr, EVP_sha1(), nullptr);
  return digest;
}

// MGF1 hashes the seed followed by a four-byte big-endian counter from 0 and joins the digests
// until there are enough. For 107 bytes that takes six digests of 20, and the last 13 bytes are
// cut off.
Bytes Mgf1Sha1(const Bytes& seed, std::size_t nLen) {
  Bytes mask;
  for (std::uint32_t dwCounter = 0; mask.size() < nLen; ++dwCounter) {
    Bytes input = seed;
    for (int i = 3; i >= 0; --i) input.push_back(static_cast<BYTE>(dwCounter >> (8 * i)));
    const Bytes digest = Sha1(input);
    mask.insert(mask.end(), digest.begin(), digest.end());
  }
  mask.resize(nLen);
  return mask;
}

// An EME-OAEP block of k bytes whose data block is given as it is, so that
// every part of it can be wrong: leading byte, seed, masked data block.
Bytes OaepBlock(std::size_t k, const Bytes& db, BYTE byLeading = 0) {
  // A fixed seed makes each block the same on every run.
  const Bytes seed(20, 0x5C);
  Bytes maskedDb = db;
  const Bytes dbMask = Mgf1Sha1(seed, db.size());
  for (std::size_t i = 0; i < db.size(); ++i) maskedDb[i] ^= dbMask[i];
  Bytes maskedSeed = seed;
  // The seed's mask comes from the data block already masked, so this must follow the loop above.
  // A decoder goes the other way: it recovers the seed first and the data block with it.
  const Bytes seedMask = Mgf1Sha1(maskedDb, seed.size());
  for (std::size_t i = 0; i < seed.size(); ++i) maskedSeed[i] ^= seedMask[i];
  Bytes block{byLeading};
  block.insert(block.end(), maskedSeed.begin(), maskedSeed.end());
  block.insert(block.end(), maskedDb.begin(), maskedDb.end());
  // One leading byte and 20 of seed leave k - 21 for the data block: 107 when k is 128.
  EXPECT_EQ(block.size(), k);
  return block;
}

// lHash || zeros || separator || message, filling k - 21 bytes.
Bytes DataBlock(std::size_t k, const Bytes& message, BYTE bySeparator = 0x01, Bytes lHash = Sha1({})) {
  Bytes db = std::move(lHash);
  // The resize adds the zeros behind the 20-byte hash. With k = 128 and a 16-byte message it makes
  // 90 bytes, 70 of them zeros. A message may have at most k - 42 bytes; one more and the resize
  // would cut into the hash.
  db.resize(k - 21 - message.size() - 1, 0x00);
  db.push_back(bySeparator);
  db.insert(db.end(), message.begin(), message.end());
  return db;
}

TEST(OaepSha1, DecodesEveryMessageLengthTheBlockHolds) {
  // 86 is the most a 128-byte block holds: 128 - 2 * 20 - 2. At that length no zeros stand between
  // hash and separator.
  const Bytes message(86, 0xA7);
  for (const std::size_t nLen : {std::size_t{0}, std::size_t{1}, std::size_t{16}, std::size_t{85}, std::size_t{86}}) {
    const Bytes part(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(nLen));
    Bytes block = OaepBlock(128, DataBlock(128, part));
    DWORD dwOffset = 0xFFFF;
    ASSERT_TRUE(DecodeOaepSha1Block(block, &dwOffset)) << nLen;
    EXPECT_EQ(dwOffset, 128 - nLen);
    // The message is read from the block that was passed in, so the decoder must unmask in place;
    // the offset alone would point at masked bytes.
    EXPECT_EQ(Bytes(block.begin() + dwOffset, block.end()), part) << nLen;
  }
  // A message that begins with 01 after the separator is the message.
  Bytes block = OaepBlock(128, DataBlock(128, Bytes{0x01, 0x00, 0x01}));
  DWORD dwOffset = 0;
  ASSERT_TRUE(DecodeOaepSha1Block(block, &dwOffset));
  // Only the first 01 after the zeros is the separator. A decoder that looked for the last one
  // would lose the message's own leading bytes.
  EXPECT_EQ(Bytes(block.begin() + dwOffset, block.end()), (Bytes{0x01, 0x00, 0x01}));
}

TEST(OaepSha1, RefusesEveryMalformedBlockAlike) {
  struct Case {
    const char* pszName;
    Bytes block;
  };
  const Bytes message(16, 0x33);
  Bytes otherLabel = Sha1({});
  // One flipped bit in the last byte checks that the whole label hash is compared.
  otherLabel[19] ^= 0x01;
  Bytes noSeparator = Sha1({});
  // Behind the hash come 87 zeros and nothing else, so the search for the separator runs to the
  // end of the block.
  noSeparator.resize(128 - 21, 0x00);
  Bytes leadingOnly(128, 0x00);
  const Case cases[] = {
      {"leading byte not zero", OaepBlock(128, DataBlock(128, message), 0x01)},
      {"label hash of another label", OaepBlock(128, DataBlock(128, message, 0x01, otherLabel))},
      {"separator 02", OaepBlock(128, DataBlock(128, message, 0x02))},
      {"separator FF", OaepBlock(128, DataBlock(128, message, 0xFF))},
      {"no separator", OaepBlock(128, noSeparator)},
      {"all zero", leadingOnly},
      {"41 bytes", Bytes(41, 0x00)},
      {"empty", Bytes{}},
  };
  for (const Case& c : cases) {
    // The decoder writes into the block it is given, and the table is const, so each case works on
    // a copy.
    Bytes block = c.block;
    DWORD dwOffset = 0xFFFF;
    EXPECT_FALSE(DecodeOaepSha1Block(block, &dwOffset)) << c.pszName;
    EXPECT_EQ(dwOffset, 0u) << c.pszName;
  }
}

// OpenSSL's OAEP, the other end an application pairs the provider with:
// blocks it pads decode to its message; those of another hash or with a
// label are refused.
TEST(OaepSha1, TakesOpenSslsBlocksAndRefusesItsOtherHashesAndLabels) {
  EVP_PKEY* pkey = EVP_RSA_gen(1024);
  ASSERT_NE(pkey, nullptr);
  // Encrypts with OpenSSL's OAEP and then undoes only the RSA step, which leaves the padded block
  // as OpenSSL built it. The hash serves for both the label and MGF1.
  const auto padded = [&](const Bytes& message, const EVP_MD* pMd, const char* pszLabel) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    Bytes cipher(128);
    std::size_t n = cipher.size();
    bool bOk = EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
               EVP_PKEY_CTX_set_rsa_oaep_md(ctx, pMd) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, pMd) == 1;
    if (bOk && pszLabel != nullptr) {
      const std::size_t nLabel = std::strlen(pszLabel);
      // On success the context takes ownership of the label and frees it with OpenSSL's allocator,
      // so it needs a copy made by that allocator and not the literal itself.
      void* pLabel = OPENSSL_memdup(pszLabel, nLabel);
      bOk = EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, pLabel, static_cast<int>(nLabel)) == 1;
    }
    bOk = bOk && EVP_PKEY_encrypt(ctx, cipher.data(), &n, message.data(), message.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    // The block as the token hands it back: the RSA function alone.
    ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    Bytes block(128);
    std::size_t nBlock = block.size();
    // Without padding the result has the full length of the modulus, leading zero byte included,
    // which is the 128 bytes the decoder expects.
    bOk = bOk && EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
          EVP_PKEY_decrypt(ctx, block.data(), &nBlock, cipher.data(), n) == 1 && nBlock == 128;
    EVP_PKEY_CTX_free(ctx);
    // A fatal assertion returns without a value and cannot stand in a lambda that returns a block,
    // so a failure is only recorded here.
    EXPECT_TRUE(bOk);
    return block;
  };
  for (const std::size_t nLen : {std::size_t{0}, std::size_t{24}, std::size_t{86}}) {
    const Bytes message(nLen, static_cast<BYTE>(nLen));
    Bytes block = padded(message, EVP_sha1(), nullptr);
    DWORD dwOffset = 0;
    ASSERT_TRUE(DecodeOaepSha1Block(block, &dwOffset)) << nLen;
    EXPECT_EQ(Bytes(block.begin() + dwOffset, block.end()), message) << nLen;
  }
  // With SHA-256 the overhead is 2 * 32 + 2 = 66 bytes, so the 16-byte message still fits. The
  // block is well formed and fails only because its hash is not SHA-1.
  Bytes sha256 = padded(Bytes(16, 1), EVP_sha256(), nullptr);
  Bytes labelled = padded(Bytes(16, 1), EVP_sha1(), "label");
  DWORD dwOffset = 0;
  EXPECT_FALSE(DecodeOaepSha1Block(sha256, &dwOffset));
  EXPECT_FALSE(DecodeOaepSha1Block(labelled, &dwOffset));
  EVP_PKEY_free(pkey);
}

// ---------------------------------------------------------------- SM2

TEST(Sm2CipherOrder, MovesTheCheckValueBehindTheCipherText) {
  // C1 is the 64-byte point without a prefix byte, C3 the 32-byte check value and C2 the cipher
  // text, as long as the message. The call turns C1, C3, C2 into C1, C2, C3 in place, the length
  // staying 101 bytes.
  Bytes c1(64, 0xC1), c3(32, 0xC3), c2{1, 2, 3, 4, 5};
  Bytes text = c1;
  text.insert(text.end(), c3.begin(), c3.end());
  text.insert(text.end(), c2.begin(), c2.end());
  ASSERT_TRUE(MoveSm2BytesAfterC1ToEnd(text));
  Bytes expected = c1;
  expected.insert(expected.end(), c2.begin(), c2.end());
  expected.insert(expected.end(), c3.begin(), c3.end());
  EXPECT_EQ(text, expected);

  // 96 bytes are C1 and C3 with no cipher text behind them, so there is nothing to move C3 past;
  // the call refuses and leaves the buffer as it was.
  Bytes tooShort(96, 0x77);
  EXPECT_FALSE(MoveSm2BytesAfterC1ToEnd(tooShort));
  EXPECT_EQ(tooShort, Bytes(96, 0x77));
}

}  // namespace
