// Multi-command work on the token: chained signatures, certificates in
// pieces, key-pair imports, the token cipher and hash sessions, the
// container limit, wireless identification, erasing and re-keying. Every
// signature is checked with the host's verification code.
#include "SimCardTestSupport.h"

#include <zimo/sim/SimRootKeys.h>

#include <algorithm>

namespace zimo::sim::test {
namespace {

// Phase 0, pieces of at most 256 bytes, phase 2, phase 3: as the product
// sends a chained signature. Returns the signature, empty on failure.
Bytes ChainSign(CHostChannel& host, std::uint8_t byIns, std::uint16_t wKeyId, ByteSpan rgbStart, ByteSpan rgbMessage,
                std::uint16_t wLe, std::size_t* pcApdus = nullptr) {
  // The prefix names the key and goes in front of the data of each phase, so a piece carries up to
  // 256 message bytes on top of it. It is built once and reused for the whole chain.
  const Bytes rgbPrefix = host.KeyPrefix(wKeyId);
  std::size_t cApdus = 0;
  // Counts a command before sending it, so refused ones are counted too. P1 carries the phase
  // number, and Le is non-zero only for phase 3, the one phase that returns data.
  auto send = [&](std::uint8_t byP1, std::uint16_t wLeNow, ByteSpan rgbData) {
    ++cApdus;
    return host.Secure(byIns, byP1, 0, wLeNow, rgbData);
  };
  if (send(0, 0, Cat({rgbPrefix, rgbStart})).wSw != kSwOk) {
    return {};
  }
  // An empty message skips this loop, and the chain is then just phases 0, 2 and 3. A message of
  // 600 bytes goes out as 256, 256 and 88.
  for (std::size_t ib = 0; ib < rgbMessage.size(); ib += 256) {
    if (send(1, 0, Cat({rgbPrefix, rgbMessage.subspan(ib, std::min<std::size_t>(256, rgbMessage.size() - ib))})).wSw !=
        kSwOk) {
      return {};
    }
  }
  if (send(2, 0, rgbPrefix).wSw != kSwOk) {
    return {};
  }
  const SReply signature = send(3, wLe, rgbPrefix);
  // Reached once phases 0 to 2 have succeeded, whatever phase 3 answered. After an earlier refusal
  // the caller's counter keeps the value it had.
  if (pcApdus) {
    *pcApdus = cApdus;
  }
  return signature.wSw == kSwOk ? signature.rgbData : Bytes{};
}

class SimSm2ChainTest : public testing::TestWithParam<std::size_t> {};

TEST_P(SimSm2ChainTest, SignatureOverTheWholeMessageVerifiesWithTheDefaultId) {
  auto bench = ReadyBench();
  Bytes rgbMessage(GetParam());
  for (std::size_t i = 0; i < rgbMessage.size(); ++i) {
    rgbMessage[i] = static_cast<std::uint8_t>(i * 7);
  }
  std::size_t cApdus = 0;
  // For SM2 the start data is the user id. It enters the digest ahead of the message, so the
  // checks below must assume the same default id.
  const Bytes rgbSignature =
      ChainSign(bench->host, 0x74, kSignKey, SimSm2DefaultUserId(), rgbMessage, 64, &cApdus);
  ASSERT_EQ(rgbSignature.size(), 64u);
  // Phases 0, 2 and 3 make the constant 3, and the rest is the message length divided by 256 and
  // rounded up: 0 bytes give 3 commands, 1 and 256 bytes give 4, and 600 bytes give 3 + 855 / 256
  // = 6.
  EXPECT_EQ(cApdus, 3 + (rgbMessage.size() + 255) / 256);
  const Bytes rgbPublic = PublicKeyOf(bench->host, kSignKey);
  // The same signature is checked by two routes, once from the message and once from a digest the
  // host computes over the public key and the message, so a disagreement between the two host
  // helpers shows up as well.
  EXPECT_TRUE(Sm2MessageSignatureValid(rgbPublic, rgbMessage, rgbSignature));
  EXPECT_TRUE(Sm2DigestSignatureValid(rgbPublic, Sm2ZDigest(rgbPublic, rgbMessage), rgbSignature));
}

// The lengths sit around the 256-byte piece: no piece at all, one short piece, one just under
// full, one exactly full, and three pieces with a short last one.
INSTANTIATE_TEST_SUITE_P(Lengths, SimSm2ChainTest, testing::Values(0, 1, 255, 256, 600));

// Pairs a hash id with the RSA length that signs it. The name becomes the suffix of the generated
// test, so it has to be unique and made of characters gtest accepts.
struct SRsaChainCase {
  const char* pszName;
  std::uint8_t byHashId;
  std::uint8_t byAlgId;
};

class SimRsaChainTest : public testing::TestWithParam<SRsaChainCase> {};

TEST_P(SimRsaChainTest, SignatureCarriesTheDigestInfoOfTheHashId) {
  const SRsaChainCase& c = GetParam();
  auto bench = ReadyBench();
  CHostChannel& host = bench->host;
  // The exchange pair of the ready bench serves the 1024-bit cases. For 2048 bits a pair with
  // public exponent 65537 is first put at the signing id, where the bench otherwise has an SM2
  // pair.
  std::uint16_t wKeyId = kExchKey;
  if (c.byAlgId == ZI_ALG_RSA2048) {
    ASSERT_EQ(host.Secure(0x54, ZI_ALG_RSA2048, 0, 0, Cat({host.KeyPrefix(kSignKey), Be32(65537)})).wSw, kSwOk);
    wKeyId = kSignKey;
  }
  // Modulus length in bytes. An RSA signature is as long as the modulus, so k is also the Le of
  // phase 3 and the size expected back.
  const std::size_t k = c.byAlgId == ZI_ALG_RSA2048 ? 256 : 128;
  // 300 bytes are sent as 256 and 44, so the digest has to carry over from one command to the
  // next.
  const Bytes rgbMessage(300, 0x3C);
  const Bytes rgbSignature = ChainSign(host, 0x58, wKeyId, Bytes{c.byHashId}, rgbMessage, static_cast<std::uint16_t>(k));
  ASSERT_EQ(rgbSignature.size(), k);
  const Bytes rgbDigest = HostDigest(c.byHashId, rgbMessage);
  const ZI_RSA_PUBLIC_KEY key = RsaRecord(PublicKeyOf(host, wKeyId));
  // SM3 takes a separate route because its digest is signed without a DigestInfo around it. The
  // public key operation recovers the padded block, which is compared whole with one built on the
  // host from the bare digest. The other hash ids go through RSA_Verify, which is told the hash
  // id.
  if (c.byHashId == ZI_ALG_SM3) {
    // Signed bare: the block ends with the 32-byte digest.
    Bytes rgbBlock(256);
    unsigned cb = 0;
    ASSERT_EQ(SoftCrypto::RSA_Encrypt(&key, rgbSignature.data(), static_cast<unsigned>(k), rgbBlock.data(), &cb, 3), S_OK);
    // The buffer has room for the larger modulus. Cutting it to the length reported makes the
    // comparison cover the block's length as well as its bytes.
    rgbBlock.resize(cb);
    EXPECT_EQ(rgbBlock, *SimPkcs1SignBlock(rgbDigest, k));
  } else {
    EXPECT_EQ(SoftCrypto::RSA_Verify(&key, c.byHashId, rgbDigest.data(), rgbSignature.data(), static_cast<unsigned>(k)),
              S_OK);
  }
}

INSTANTIATE_TEST_SUITE_P(HashIds, SimRsaChainTest,
                         testing::Values(SRsaChainCase{"Md5", ZI_ALG_MD5, ZI_ALG_RSA1024},
                                         SRsaChainCase{"Sha1", ZI_ALG_SHA1, ZI_ALG_RSA1024},
                                         SRsaChainCase{"Sha256", ZI_ALG_SHA256, ZI_ALG_RSA1024},
                                         SRsaChainCase{"Sha512", ZI_ALG_SHA512, ZI_ALG_RSA1024},
                                         SRsaChainCase{"Sha1Md5", ZI_ALG_SHA1_MD5, ZI_ALG_RSA1024},
                                         SRsaChainCase{"Sm3", ZI_ALG_SM3, ZI_ALG_RSA1024},
                                         SRsaChainCase{"Sha256Rsa2048", ZI_ALG_SHA256, ZI_ALG_RSA2048}),
                         [](const auto& info) { return std::string(info.param.pszName); });

TEST(SimChain, OutOfOrderPhasesDropTheChain) {
  auto bench = ReadyBench();
  CHostChannel& host = bench->host;
  const Bytes rgbPrefix = host.KeyPrefix(kSignKey);
  // Phase 3 with no chain started at all.
  EXPECT_EQ(host.Secure(0x74, 3, 0, 64, rgbPrefix).wSw, kSwConditions);
  // A valid start followed directly by phase 3. The refusal also discards the chain, which is why
  // phase 2, legal right after phase 0, fails on the line after it.
  ASSERT_EQ(host.Secure(0x74, 0, 0, 0, Cat({rgbPrefix, SimSm2DefaultUserId()})).wSw, kSwOk);
  EXPECT_EQ(host.Secure(0x74, 3, 0, 64, rgbPrefix).wSw, kSwConditions);  // no digest yet
  EXPECT_EQ(host.Secure(0x74, 2, 0, 0, rgbPrefix).wSw, kSwConditions);   // the chain is gone
  ASSERT_EQ(host.Secure(0x74, 0, 0, 0, Cat({rgbPrefix, SimSm2DefaultUserId()})).wSw, kSwOk);
  // An SM2 chain is open at this point, but this phase 1 comes under the RSA instruction and for
  // another key, so it cannot continue that chain.
  EXPECT_EQ(host.Secure(0x58, 1, 0, 0, Cat({host.KeyPrefix(kExchKey), Text("x")})).wSw, kSwConditions);
  EXPECT_EQ(host.Secure(0x74, 4, 0, 0, rgbPrefix).wSw, kSwWrongP1P2);
  // A hash id the token does not know is refused at phase 0, before any message byte is sent.
  EXPECT_EQ(host.Secure(0x58, 0, 0, 0, Cat({host.KeyPrefix(kExchKey), Bytes{HashIdTheTokenLacks()}})).wSw,
            kSwWrongData);
  // The signing id holds an SM2 pair on this bench, so the RSA instruction finds no key of its
  // kind there.
  EXPECT_EQ(host.Secure(0x58, 0, 0, 0, Cat({host.KeyPrefix(kSignKey), Bytes{11}})).wSw, kSwNotFound);
}

// ---------------------------------------------------------------- certificates

Bytes Certificate(std::size_t cbTotal) {
  // Filler behind a DER SEQUENCE header with a two-byte length. That length leaves out the four
  // header bytes: a total of 600 stores 596, so the bytes are 30 82 02 54. The total must be at
  // least 4.
  Bytes rgb(cbTotal, 0xA7);
  rgb[0] = 0x30;
  rgb[1] = 0x82;
  rgb[2] = static_cast<std::uint8_t>((cbTotal - 4) >> 8);
  rgb[3] = static_cast<std::uint8_t>(cbTotal - 4);
  return rgb;
}

// Pieces as the product cuts them: A1 (or B1 alone), A0 ..., B0.
std::uint16_t WriteCertificate(CHostChannel& host, std::uint16_t wKeyId, ByteSpan rgbCert, std::size_t cPieces = ~0u) {
  // An empty certificate sends no command and leaves this kSwOk. Otherwise the result is the
  // status of the last piece sent, which is the first refused one if there was a refusal.
  std::uint16_t wSw = kSwOk;
  // cPieces cuts the write short to imitate a token pulled out midway. The default is far more
  // pieces than a certificate needs, so it sets no limit.
  for (std::size_t ib = 0, i = 0; ib < rgbCert.size() && i < cPieces; ib += 256, ++i) {
    const std::size_t cb = std::min<std::size_t>(256, rgbCert.size() - ib);
    // The high half of P1 tells whether this is the last piece and the low bit whether it is the
    // first. 256 bytes go as B1 alone, 257 as A1 and B0, and 600 as A1, A0 and B0.
    const auto byP1 = static_cast<std::uint8_t>((ib + cb == rgbCert.size() ? 0xB0 : 0xA0) | (ib == 0 ? 1 : 0));
    // Offset and length travel with the piece, so the token can check that it joins on to what
    // came before.
    wSw = host.Secure(0x4C, byP1, 0, 0,
                      Cat({host.KeyPrefix(wKeyId), Be16(static_cast<std::uint16_t>(ib)), Be16(static_cast<std::uint16_t>(cb)),
                           rgbCert.subspan(ib, cb)}))
              .wSw;
    if (wSw != kSwOk) {
      break;
    }
  }
  return wSw;
}

Bytes ReadCertificate(CHostChannel& host, std::uint16_t wKeyId, std::size_t cbTotal) {
  Bytes rgb;
  // The number of bytes read so far is the next offset. A refusal or an empty answer ends the
  // loop, as it would otherwise repeat the same request for good, and the caller then sees a
  // result that is too short.
  while (rgb.size() < cbTotal) {
    const auto wWant = static_cast<std::uint16_t>(std::min<std::size_t>(256, cbTotal - rgb.size()));
    const SReply piece = host.Plain(0x4E, 0, 0, wWant, Cat({Be16(0), Be16(wKeyId), Be16(static_cast<std::uint16_t>(rgb.size()))}));
    if (piece.wSw != kSwOk || piece.rgbData.empty()) {
      break;
    }
    rgb.insert(rgb.end(), piece.rgbData.begin(), piece.rgbData.end());
  }
  return rgb;
}

class SimCertificateTest : public testing::TestWithParam<std::size_t> {};

TEST_P(SimCertificateTest, WrittenInPiecesReadBackWhole) {
  auto bench = ReadyBench();
  const Bytes rgbCert = Certificate(GetParam());
  ASSERT_EQ(WriteCertificate(bench->host, kExchKey, rgbCert), kSwOk);
  EXPECT_EQ(ReadCertificate(bench->host, kExchKey, rgbCert.size()), rgbCert);
  // Byte 5 of the container's record is 1 once the exchange id has a certificate. It is read
  // straight from the card's state, not through a command.
  EXPECT_EQ(bench->card.BuildContainerRecord(bench->card.GetState().containers.front())[5], 1);
  // With P1 = 1 the read instruction returns the 20-byte SHA-1 of the stored certificate in place
  // of a piece of it. That this matches shows the token holds the same bytes without a gap.
  EXPECT_EQ(bench->host.Plain(0x4E, 1, 0, 20, Cat({Be16(0), Be16(kExchKey)})).rgbData, HostDigest(ZI_ALG_SHA1, rgbCert));
}

// 16 and 256 fit a single piece, 257 leaves one byte for the last, and 2560 is the largest size
// accepted, as the next test shows with 2561.
INSTANTIATE_TEST_SUITE_P(Sizes, SimCertificateTest, testing::Values(16, 256, 257, 1024, 2048, 2560));

TEST(SimCertificate, OverTheLimitIsRefusedAndACutWriteKeepsTheOldOne) {
  auto bench = ReadyBench();
  CHostChannel& host = bench->host;
  // One byte over the limit. The refusal must leave no partial certificate behind, which the state
  // check after it confirms.
  EXPECT_EQ(WriteCertificate(host, kSignKey, Certificate(2561)), kSwNoSpace);
  EXPECT_FALSE(bench->card.GetState().certs.contains(kSignKey));

  const Bytes rgbOld = Certificate(600);
  ASSERT_EQ(WriteCertificate(host, kSignKey, rgbOld), kSwOk);
  // Differs from the stored certificate in length and at byte 10, so a mix of the two could not
  // pass for the old one below.
  Bytes rgbNew = Certificate(900);
  rgbNew[10] = 0x11;
  // Two pieces cover 512 of the 900 bytes and no last piece follows. Each of them is accepted, yet
  // the stored certificate must change only when a write is complete.
  ASSERT_EQ(WriteCertificate(host, kSignKey, rgbNew, 2), kSwOk);  // the token is pulled here
  bench->card.Reset();
  ASSERT_EQ(host.OpenSession(), std::optional<std::uint16_t>(kSwOk));
  ASSERT_EQ(host.VerifyPin(kSimPinUser, kSimDefaultUserPin), kSwOk);
  EXPECT_EQ(ReadCertificate(host, kSignKey, 600), rgbOld);
  // A last piece without its first, or a gap, is refused.
  EXPECT_EQ(host.Secure(0x4C, 0xB0, 0, 0, Cat({host.KeyPrefix(kSignKey), Be16(256), Be16(4), Bytes(4, 1)})).wSw,
            kSwConditions);
  // Opens a new write with 4 bytes, so the next piece has to start at offset 4. The one sent after
  // it claims 8 and gets the offset error, not the one for a write that was never opened.
  ASSERT_EQ(host.Secure(0x4C, 0xA1, 0, 0, Cat({host.KeyPrefix(kSignKey), Be16(0), Be16(4), Bytes(4, 1)})).wSw, kSwOk);
  EXPECT_EQ(host.Secure(0x4C, 0xB0, 0, 0, Cat({host.KeyPrefix(kSignKey), Be16(8), Be16(4), Bytes(4, 1)})).wSw,
            kSwWrongOffset);
  EXPECT_EQ(ReadCertificate(host, kSignKey, 600), rgbOld);
  // A new key pair takes its certificate away.
  ASSERT_EQ(host.Secure(0x70, 0, 0, 0, host.KeyPrefix(kSignKey)).wSw, kSwOk);
  // The old certificate vouches for a public key that is gone, so keeping it would leave the
  // container with a certificate and a pair that do not match.
  EXPECT_FALSE(bench->card.GetState().certs.contains(kSignKey));
}

// ---------------------------------------------------------------- key-pair import

Bytes RsaKeyPairBytes(const CSimRsaKey& key, ByteSpan rgbD, std::size_t cbTotal, std::size_t cbExponent = 4) {
  // The layout is modulus, private exponent, public exponent, then zeros up to cbTotal. For 1024
  // bits that is 128 + 128 + 4 = 260 bytes filled up to 512, and for 2048 bits 256 + 256 + 4 = 516
  // filled up to 768. With cbExponent = 3 the top byte of the exponent is left out.
  const Bytes rgbE = key.Exponent4();
  Bytes rgb = Cat({key.Modulus(), rgbD, ByteSpan(rgbE).last(cbExponent)});
  rgb.resize(cbTotal, 0);
  return rgb;
}

std::uint16_t ImportRsa(CHostChannel& host, std::uint16_t wKeyId, std::uint8_t byAlgId, ByteSpan rgbPair,
                        bool fWrapped) {
  // P1 = 0 sends a piece with its index in P2, and the closing command with P1 = 1 names the
  // algorithm and says in P2 whether the bytes are wrapped. The key is checked and put in place by
  // the closing command, so that is where a bad pair is reported.
  for (std::size_t ib = 0, i = 0; ib < rgbPair.size(); ib += 256, ++i) {
    const SReply piece = host.Secure(0x56, 0, static_cast<std::uint8_t>(i), 0,
                                     Cat({host.KeyPrefix(wKeyId), rgbPair.subspan(ib, std::min<std::size_t>(256, rgbPair.size() - ib))}));
    if (piece.wSw != kSwOk) {
      return piece.wSw;
    }
  }
  return host.Secure(0x56, 1, fWrapped ? 1 : 0, 0, Cat({host.KeyPrefix(wKeyId), Bytes{byAlgId}})).wSw;
}

TEST(SimImport, RsaPairsPlainAndWrapped) {
  auto bench = ReadyBench();
  CHostChannel& host = bench->host;
  // The test root is a key pair whose private exponent the test knows.
  const Bytes rgbN = SimRootKeyRsa().Modulus();
  const Bytes rgbD = FromHex(
      "5c41d475b9cab1f8af933ec98db8415019c4a5e361564b5ff148c56bfa7cef82c0433e2bd72bb1ab850a8c959377d23e02b48ab1ae268a58ce13"
      "b71a8da1434be06ea8d96358df23cb387132969bf40130d372f2863a1409fa2072bd0bf812e150f6462e2b151e3cdddc7d13909e0b80bdb02272"
      "77ce5b51e0fd560368951e11");
  // The public exponent is accepted in four bytes or in three, and either form must give the same
  // key.
  for (const std::size_t cbExponent : {4u, 3u}) {
    const Bytes rgbPair = RsaKeyPairBytes(SimRootKeyRsa(), rgbD, 512, cbExponent);
    ASSERT_EQ(ImportRsa(host, kExchKey, ZI_ALG_RSA1024, rgbPair, false), kSwOk);
    EXPECT_EQ(PublicKeyOf(host, kExchKey), SimRootKeyRsa().PublicBlob());
    // A matching public key alone would not prove that the private half arrived. The token applies
    // the private exponent to a padded block, and the known public key must turn the result back
    // into that block.
    const auto block = SimPkcs1SignBlock(Bytes(20, 9), 128);
    const SReply raw = host.Secure(0x57, 0, 0, 128, Cat({host.KeyPrefix(kExchKey), *block}));
    ASSERT_EQ(raw.wSw, kSwOk);
    EXPECT_EQ(SimRootKeyRsa().PublicRaw(raw.rgbData), block);
  }
  // Numbers that are no key pair, and the wrong amount of bytes.
  Bytes rgbBad = RsaKeyPairBytes(SimRootKeyRsa(), rgbD, 512);
  // The modulus fills bytes 0 to 127 and the private exponent bytes 128 to 255, so this damages
  // the private exponent, which then no longer fits the modulus and the public exponent.
  rgbBad[200] ^= 1;
  EXPECT_EQ(ImportRsa(host, kExchKey, ZI_ALG_RSA1024, rgbBad, false), kSwWrongData);
  // These 512 bytes are offered as a 2048-bit pair, which takes 768.
  EXPECT_EQ(ImportRsa(host, kExchKey, ZI_ALG_RSA2048, rgbBad, false), kSwWrongData);
  // Pieces out of order.
  EXPECT_EQ(host.Secure(0x56, 0, 1, 0, Cat({host.KeyPrefix(kExchKey), Bytes(256, 1)})).wSw, kSwConditions);
  // Wrapped without a wrapping key imported first.
  EXPECT_EQ(ImportRsa(host, kExchKey, ZI_ALG_RSA1024, RsaKeyPairBytes(SimRootKeyRsa(), rgbD, 512), true), kSwConditions);

  // Wrapped: a 16-byte key encrypted to the pair already at that id (the
  // root pair just imported), then an RSA-2048 pair under SM4-ECB with it.
  const Bytes rgbWrapKey = SimRandomBytes(16);
  // Read before the import below replaces the pair at this id. The token opens the wrapping key
  // while the root's private key is still there, so the later replacement does not disturb it.
  const ZI_RSA_PUBLIC_KEY target = RsaRecord(PublicKeyOf(host, kExchKey));
  ASSERT_EQ(host.Secure(0xA0, 0, 0, 0, Cat({host.KeyPrefix(kExchKey), CHostChannel::RsaEncrypt(target, rgbWrapKey)})).wSw,
            kSwOk);
  const auto fresh = CSimRsaKey::Generate(2048);
  ASSERT_TRUE(fresh);
  // 768 bytes are 48 whole SM4 blocks, zeros at the end included, and go out in three pieces.
  const Bytes rgbPair768 = RsaKeyPairBytes(*fresh, fresh->PrivateExponent().Span(), 768);
  const auto sealed = SimBlockCipher(ZI_ALG_SM4, true, true, rgbWrapKey, {}, rgbPair768);
  ASSERT_TRUE(sealed);
  ASSERT_EQ(ImportRsa(host, kExchKey, ZI_ALG_RSA2048, Bytes(sealed->Span().begin(), sealed->Span().end()), true),
            kSwOk);
  EXPECT_EQ(PublicKeyOf(host, kExchKey), fresh->PublicBlob());
  // Byte 4 of the container's record holds the algorithm of the exchange pair, so it has to follow
  // the import from RSA-1024 to RSA-2048.
  EXPECT_EQ(bench->card.BuildContainerRecord(bench->card.GetState().containers.front())[4], ZI_ALG_RSA2048);
  // The wrapping key served once.
  EXPECT_EQ(ImportRsa(host, kExchKey, ZI_ALG_RSA2048, Bytes(sealed->Span().begin(), sealed->Span().end()), true),
            kSwConditions);
}

// A generated pair of either length the token makes is a whole key of
// exactly that length, each one new (its primes found by the token's own
// search), and the exponents the token refuses for 2048 bits (at most
// 2^16) stay refused.
TEST(SimRsaKey, GeneratedPairsAreWholeAndEachOneNew) {
  for (const unsigned nBits : {1024u, 2048u}) {
    SCOPED_TRACE(nBits);
    const auto first = CSimRsaKey::Generate(nBits);
    const auto second = CSimRsaKey::Generate(nBits);
    ASSERT_TRUE(first && second);
    for (const CSimRsaKey* pKey : {&*first, &*second}) {
      ASSERT_EQ(pKey->ModulusLength(), nBits / 8);
      // The top bit of the modulus must be set. Two primes of half the length can multiply to a
      // number one bit short, which would still fill the same number of bytes and pass the length
      // check above.
      EXPECT_GE(pKey->Modulus()[0], 0x80) << "n is shorter than the length asked for";
      // Rebuilding the key from its three numbers fails when they do not belong together, so this
      // ties the private exponent to the modulus and the public exponent.
      EXPECT_TRUE(CSimRsaKey::FromComponents(pKey->Modulus(), pKey->Exponent4(), pKey->PrivateExponent().Span()))
          << "d does not undo e";
    }
    EXPECT_NE(first->Modulus(), second->Modulus());
    // Compared without printing either d.
    EXPECT_FALSE(std::ranges::equal(first->PrivateExponent().Span(), second->PrivateExponent().Span()))
        << "two pairs share d";
  }
  // 3 lies below the smallest exponent allowed. 0x10001 + 1 is 65538, which is large enough but
  // even, and an even exponent has no inverse for an RSA modulus.
  EXPECT_FALSE(CSimRsaKey::Generate(2048, 3));
  EXPECT_FALSE(CSimRsaKey::Generate(2048, 0x10001 + 1));
}

TEST(SimImport, Sm2PairsWholeOrPrivateOnly) {
  auto bench = ReadyBench();
  CHostChannel& host = bench->host;
  const CSimSm2Key& root = SimRootKeySm2();
  const Bytes rgbD = FromHex("a71c0c5f199d460320215353ce01256dfa4003980bb3ba2621c5e18e269f8ad7");
  // The 96-byte form: X, Y and then the private scalar.
  ASSERT_EQ(host.Secure(0x72, 0, 0, 0, Cat({host.KeyPrefix(kExchKey), root.PublicBlob(), rgbD})).wSw, kSwOk);
  EXPECT_EQ(PublicKeyOf(host, kExchKey), root.PublicBlob());
  EXPECT_EQ(bench->card.BuildContainerRecord(bench->card.GetState().containers.front())[4], ZI_ALG_SM2);
  // The 32-byte form holds the private scalar alone, so the token has to work out the public point
  // itself. It must reach the root's public key, as the pair with X and Y did.
  ASSERT_EQ(host.Secure(0x72, 0, 0, 0, Cat({host.KeyPrefix(kSignKey), rgbD})).wSw, kSwOk);
  EXPECT_EQ(PublicKeyOf(host, kSignKey), root.PublicBlob());
  // One flipped bit in X gives a public key that does not belong to the scalar. The 64 bytes tried
  // after it match neither the 32-byte nor the 96-byte form.
  Bytes rgbWrongX = root.PublicBlob();
  rgbWrongX[0] ^= 1;
  EXPECT_EQ(host.Secure(0x72, 0, 0, 0, Cat({host.KeyPrefix(kExchKey), rgbWrongX, rgbD})).wSw, kSwWrongData);
  EXPECT_EQ(host.Secure(0x72, 0, 0, 0, Cat({host.KeyPrefix(kExchKey), Bytes(64, 1)})).wSw, kSwWrongData);
  // The imported SM2 pair opens a wrapped symmetric key.
  const Bytes rgbWrapKey = SimRandomBytes(16);
  EXPECT_EQ(host.Secure(0xA0, 0, 0, 0, Cat({host.KeyPrefix(kExchKey), Sm2Encrypt(root.PublicBlob(), rgbWrapKey)})).wSw,
            kSwOk);
  // That the wrapping key opens also shows that the two refused imports left the root pair in
  // place.
  ASSERT_TRUE(bench->card.GetState().v.unwrapKey);
  EXPECT_TRUE(SimEqualConstTime(bench->card.GetState().v.unwrapKey->key.Span(), rgbWrapKey));
}

TEST(SimImport, Sm2PairWrappedToTheContainersKey) {
  // A cipher text that does not open is answered as tokens answer one whose
  // parts they read in the other order, so hosts may retry with C2 and C3
  // exchanged.
  constexpr std::uint16_t kSwSm2PartOrder = 0xF001;
  auto bench = ReadyBench();
  CHostChannel& host = bench->host;
  const CSimSm2Key& root = SimRootKeySm2();
  const Bytes rgbRootD = FromHex("a71c0c5f199d460320215353ce01256dfa4003980bb3ba2621c5e18e269f8ad7");
  // The exchange pair in place is the wrapping key of the one that replaces it.
  ASSERT_EQ(host.Secure(0x72, 0, 0, 0, Cat({host.KeyPrefix(kExchKey), rgbRootD})).wSw, kSwOk);
  // Kept to show at the end that the imports to the exchange id leave the signing pair alone.
  const Bytes rgbSignPublic = PublicKeyOf(host, kSignKey);
  const auto fresh = CSimSm2Key::Generate();
  const auto other = CSimSm2Key::Generate();
  ASSERT_TRUE(fresh && other);
  const Bytes rgbD(fresh->PrivateScalar().Span().begin(), fresh->PrivateScalar().Span().end());
  const Bytes wrapped = Sm2Encrypt(root.PublicBlob(), rgbD);
  // 65 bytes of C1, a point with its leading tag byte, 32 bytes of C2, as long as the scalar it
  // hides, and 32 bytes of C3, the hash: 129 in all.
  ASSERT_EQ(wrapped.size(), 129u);
  // C1 || C3 || C2 is not the token's order.
  Bytes swapped(wrapped.begin(), wrapped.begin() + 65);
  // C2 and C3 are both 32 bytes long here, so the swapped text keeps the length of 129. The token
  // cannot turn it away by its size and has to fail while opening it.
  swapped.insert(swapped.end(), wrapped.end() - 32, wrapped.end());
  swapped.insert(swapped.end(), wrapped.begin() + 65, wrapped.end() - 32);
  // The rows run in order against one token and depend on it. The refused rows must leave the root
  // pair in place, since the first accepted one is still encrypted to it. That row installs the
  // new pair, after which the text made for the root no longer opens and the last row has to be
  // encrypted to the new key.
  const struct {
    const char* pszWhat;
    Bytes data;
    std::uint16_t wSw;
  } kCases[] = {
      {"another key's cipher text", Sm2Encrypt(other->PublicBlob(), rgbD), kSwSm2PartOrder},
      {"C3 before C2", swapped, kSwSm2PartOrder},
      {"a cipher text of another length", Sm2Encrypt(root.PublicBlob(), Bytes(33, 1)), kSwWrongData},
      {"X || Y || d of another key", Sm2Encrypt(root.PublicBlob(), Cat({other->PublicBlob(), rgbD})), kSwWrongData},
      {"X || Y || d", Sm2Encrypt(root.PublicBlob(), Cat({fresh->PublicBlob(), rgbD})), kSwOk},
      // The new pair wraps from now on.
      {"d to the replaced key", wrapped, kSwSm2PartOrder},
      {"d", Sm2Encrypt(fresh->PublicBlob(), rgbD), kSwOk},
  };
  // The length row encrypts 33 bytes, which gives 130 and fits no accepted form. The row with
  // another key's X and Y opens properly and is refused for its contents, hence the different
  // status word.
  for (const auto& c : kCases) {
    EXPECT_EQ(host.Secure(0x72, 0, 0, 0, Cat({host.KeyPrefix(kExchKey), c.data})).wSw, c.wSw) << c.pszWhat;
  }
  EXPECT_EQ(PublicKeyOf(host, kExchKey), fresh->PublicBlob());
  EXPECT_EQ(PublicKeyOf(host, kSignKey), rgbSignPublic);
}

// ---------------------------------------------------------------- token cipher and hash

struct SSymCase {
  const char* pszName;
  std::uint16_t wKeyRef;  // low byte 1: ECB
  std::size_t cbData;
};

class SimTokenCipherTest : public testing::TestWithParam<SSymCase> {};

TEST_P(SimTokenCipherTest, MatchesTheHostsSm4BothWays) {
  const SSymCase& c = GetParam();
  auto bench = ReadyBench();
  CHostChannel& host = bench->host;
  const Bytes rgbKey = SimRandomBytes(16);
  const Bytes rgbIv = SimRandomBytes(16);
  Bytes rgbPlain(c.cbData);
  for (std::size_t i = 0; i < rgbPlain.size(); ++i) {
    rgbPlain[i] = static_cast<std::uint8_t>(i);
  }
  // The key is loaded once and stays under its reference, so both the encrypting and the
  // decrypting session below use it.
  ASSERT_EQ(host.Secure(0xA2, 0, 0, 0, Cat({Be32(0), Be16(c.wKeyRef), Be16(16), rgbKey})).wSw, kSwOk);
  const bool fEcb = (c.wKeyRef & 0xFF) == 1;
  // The host's SM4 over the same blocks, without padding.
  Bytes rgbExpected(rgbPlain.size() + 16);
  {
    // The whole text goes through a single update and no final call, so the expected value holds
    // just the blocks that update returned.
    SYMKEY_CTX* pCtx = nullptr;
    ASSERT_EQ(SoftCrypto::SymEncryptInit(&pCtx, ZI_ALG_SM4, fEcb ? ZI_MODE_ECB : ZI_MODE_CBC, rgbKey.data(), rgbIv.data()),
              S_OK);
    unsigned cb = 0;
    ASSERT_EQ(SoftCrypto::SymKeyUpdate(pCtx, rgbPlain.data(), static_cast<unsigned>(rgbPlain.size()), rgbExpected.data(), &cb),
              S_OK);
    rgbExpected.resize(cb);
    SoftCrypto::SymKeyFree(pCtx);
  }
  auto run = [&](bool fEncrypt, const Bytes& rgbIn) {
    // The init names the key reference and carries the IV with its length, in ECB mode too, where
    // it has no effect on the result.
    const Bytes rgbInit = Cat({Be32(0), Be16(c.wKeyRef), Be16(16), rgbIv, Bytes(8, 0)});
    EXPECT_EQ(host.Plain(fEncrypt ? 0xA4 : 0xAC, 0, 0, 0, rgbInit).wSw, kSwOk);
    Bytes rgbOut;
    // Updates of 16 and then up to 128 bytes; the last block goes with the final.
    std::size_t ib = 0;
    // Keeps at least one block back for the final. 160 bytes run as updates of 16 and 128 and a
    // final of 16, 48 bytes as 16, 16 and 16, and 16 bytes go to the final alone. In CBC mode the
    // token must therefore carry the chaining value across commands.
    while (rgbIn.size() - ib > 16) {
      const std::size_t cb = std::min<std::size_t>(ib == 0 ? 16 : 128, rgbIn.size() - ib - 16);
      const SReply update = host.Plain(fEncrypt ? 0xA8 : 0xB0, 0, 0, 128, Cat({Be32(0), ByteSpan(rgbIn).subspan(ib, cb)}));
      EXPECT_EQ(update.wSw, kSwOk);
      rgbOut.insert(rgbOut.end(), update.rgbData.begin(), update.rgbData.end());
      ib += cb;
    }
    const SReply final = host.Plain(fEncrypt ? 0xAA : 0xB2, 0, 0, 128, Cat({Be32(0), ByteSpan(rgbIn).subspan(ib)}));
    EXPECT_EQ(final.wSw, kSwOk);
    rgbOut.insert(rgbOut.end(), final.rgbData.begin(), final.rgbData.end());
    return rgbOut;
  };
  const Bytes rgbCipher = run(true, rgbPlain);
  EXPECT_EQ(rgbCipher, rgbExpected);
  // Decrypting starts a new session with the original IV, so nothing left over from the encrypting
  // one can help it.
  EXPECT_EQ(run(false, rgbCipher), rgbPlain);
  EXPECT_FALSE(bench->card.GetState().v.symSession);  // the final ends the session
}

INSTANTIATE_TEST_SUITE_P(Modes, SimTokenCipherTest,
                         testing::Values(SSymCase{"Cbc16", 0x1002, 16}, SSymCase{"Cbc160", 0x1002, 160},
                                         SSymCase{"Ecb48", 0x1001, 48}, SSymCase{"Sm4RefCbc64", 0x1302, 64}),
                         [](const auto& info) { return std::string(info.param.pszName); });

TEST(SimTokenCipher, RefusesPartialBlocksAndTheWrongDirection) {
  auto bench = ReadyBench();
  CHostChannel& host = bench->host;
  ASSERT_EQ(host.Secure(0xA2, 0, 0, 0, Cat({Be32(0), Be16(0x1002), Be16(16), Bytes(16, 1)})).wSw, kSwOk);
  ASSERT_EQ(host.Plain(0xA4, 0, 0, 0, Cat({Be32(0), Be16(0x1002), Be16(16), Bytes(16, 0), Bytes(8, 0)})).wSw, kSwOk);
  // 15 bytes are no whole block, and the token does not hold them back to wait for a sixteenth.
  EXPECT_EQ(host.Plain(0xA8, 0, 0, 128, Cat({Be32(0), Bytes(15, 0)})).wSw, kSwWrongData);
  // The session was opened for encrypting, so an update for decrypting does not belong to it.
  EXPECT_EQ(host.Plain(0xB0, 0, 0, 128, Cat({Be32(0), Bytes(16, 0)})).wSw, kSwConditions);
  EXPECT_EQ(host.Plain(0xAA, 0, 0, 128, Be32(0)).rgbData.size(), 0u);  // final without data
  // The final before this ended the session, so a second one has nothing to finish.
  EXPECT_EQ(host.Plain(0xAA, 0, 0, 128, Be32(0)).wSw, kSwConditions);
  // Loading a key under this reference succeeds. The refusal comes when a session is to be opened
  // with it.
  ASSERT_EQ(host.Secure(0xA2, 0, 0, 0, Cat({Be32(0), Be16(0x0802), Be16(16), Bytes(16, 1)})).wSw, kSwOk);
  EXPECT_EQ(host.Plain(0xA4, 0, 0, 0, Cat({Be32(0), Be16(0x0802), Be16(16), Bytes(16, 0), Bytes(8, 0)})).wSw,
            kSwWrongData);
}

class SimHashSessionTest : public testing::TestWithParam<std::uint8_t> {};

TEST_P(SimHashSessionTest, DigestMatchesTheHost) {
  auto bench = ReadyBench();
  CHostChannel& host = bench->host;
  const Bytes rgbData(1000, 0x61);
  // A hash id in P2 opens the session. With P2 = 0, a command with data adds to the digest and one
  // without data finishes it, so an empty update would end the session early.
  ASSERT_EQ(host.Plain(0xB6, 0, GetParam(), 0).wSw, kSwOk);
  for (std::size_t ib = 0; ib < rgbData.size(); ib += 300) {
    ASSERT_EQ(host.Plain(0xB6, 0, 0, 0, ByteSpan(rgbData).subspan(ib, std::min<std::size_t>(300, rgbData.size() - ib))).wSw,
              kSwOk);
  }
  // Le = 64 has room for SHA-512, the longest of these digests. The shorter ones come back at
  // their own length, which the comparison checks along with the bytes.
  EXPECT_EQ(host.Plain(0xB6, 0, 0, 64).rgbData, HostDigest(GetParam(), rgbData));
  EXPECT_EQ(host.Plain(0xB6, 0, 0, 64).wSw, kSwConditions);
}

INSTANTIATE_TEST_SUITE_P(HashIds, SimHashSessionTest,
                         testing::Values(ZI_ALG_MD5, ZI_ALG_SHA1, ZI_ALG_SHA256, ZI_ALG_SHA512, ZI_ALG_SHA1_MD5,
                                         ZI_ALG_SM3));

// ---------------------------------------------------------------- containers

TEST(SimContainers, EightFitAndTheListHonoursLe) {
  // This bench starts without a container, so the limit is reached with exactly the eight made
  // here.
  auto bench = SessionBench();
  CHostChannel& host = bench->host;
  ASSERT_EQ(host.VerifyPin(kSimPinUser, kSimDefaultUserPin), kSwOk);
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(host.CreateContainer("c" + std::to_string(i)), kSwOk);
  }
  EXPECT_EQ(host.CreateContainer("ninth"), kSwNoSpace);
  // As many whole records as Le has room for; all of them only when a
  // fault makes the token ignore Le.
  const SReply list = host.Plain(0x46, 1, 1, 256, Bytes{0, 0});
  // A record takes 50 bytes, so 256 holds five of them and six bytes stay unused. 49 is too little
  // for one record and 400 is just enough for eight.
  EXPECT_EQ(list.rgbData.size(), 5u * 50u);
  // The container's name starts at byte 10 of its record.
  EXPECT_EQ(Bytes(list.rgbData.begin() + 10, list.rgbData.begin() + 12), Text("c0"));
  EXPECT_EQ(host.Plain(0x46, 1, 1, 49, Bytes{0, 0}).rgbData.size(), 0u);
  EXPECT_EQ(host.Plain(0x46, 1, 1, 400, Bytes{0, 0}).rgbData.size(), 8u * 50u);
  bench->card.InjectFault(SSimFault{0x46, 1, ESimFault::IgnoreLe, 0, 0});
  // The fault affects one list command, and the next one honours Le again.
  EXPECT_EQ(host.Plain(0x46, 1, 1, 256, Bytes{0, 0}).rgbData.size(), 8u * 50u);
  EXPECT_EQ(host.Plain(0x46, 1, 1, 256, Bytes{0, 0}).rgbData.size(), 5u * 50u);
  // A freed number is the next one given out.
  ASSERT_EQ(host.Secure(0x48, 0, 1, 0, Cat({host.AuthCode(), Be16(0), Bytes{0xFF}, Text("c2")})).wSw, kSwOk);
  ASSERT_EQ(host.CreateContainer("again"), kSwOk);
  const SReply opened = host.Plain(0x4A, 0, 0, 8, Text("again"));
  // The containers are numbered from 1, so c2 had number 3 and the new container takes it over.
  EXPECT_EQ(opened.rgbData[2], 3);
  EXPECT_EQ(opened.rgbData[3], 0x30);
}

// ---------------------------------------------------------------- wireless

TEST(SimWireless, PairedPeerIdentifiesAndGetsAnAuthCode) {
  auto bench = SessionBench();
  CHostChannel& host = bench->host;
  const auto peer = CSimSm2Key::Generate();
  ASSERT_TRUE(peer);
  const Bytes rgbPeer = peer->PublicBlob();
  // Pairing needs the owner.
  EXPECT_EQ(host.Secure(0x1D, ZI_ALG_SM2, 0, 64, Cat({Bytes(16, 0), rgbPeer})).wSw, kSwSecurityStatus);
  ASSERT_EQ(host.VerifyPin(kSimPinUser, kSimDefaultUserPin), kSwOk);
  const SReply paired = host.Secure(0x1D, ZI_ALG_SM2, 0, 64, Cat({host.AuthCode(), rgbPeer}));
  ASSERT_EQ(paired.wSw, kSwOk);
  // The token answers the pairing with a signature over a fixed text, the algorithm id and the
  // peer's key. It is checked with the token's own authentication key, so the pairing is tied to
  // this token and this peer.
  const Bytes rgbAuthPublic = bench->card.GetKeys().rgbAuthPublic;
  const Bytes rgbTagged = Cat({Text("ZIMO-Wireless"), Bytes{ZI_ALG_SM2}, rgbPeer});
  EXPECT_TRUE(Sm2DigestSignatureValid(rgbAuthPublic, HostDigest(ZI_ALG_SM3, rgbTagged), paired.rgbData));
  // Ends the PIN login, so that creating a container further down rests on the code the peer
  // obtains and not on the owner's.
  ASSERT_EQ(host.Plain(0x1C, 0, 0, 0, Bytes{0, 0}).wSw, kSwOk);

  const Bytes rgbChipSn = host.Plain(0x04, 3, 0, 16).rgbData;
  // Signing the chip's serial number together with the peer's public key makes the proof good for
  // this token alone.
  const Bytes rgbProof = *peer->SignMessage(SimSm2DefaultUserId(), Cat({rgbChipSn, rgbPeer}));
  // A paired public key is not enough: with a signature that does not verify, no random is handed
  // out.
  EXPECT_EQ(host.Secure(0x1E, 0, ZI_ALG_SM2, 16, Cat({Bytes(64, 1), rgbPeer})).wSw, kSwSecurityStatus);
  const SReply random = host.Secure(0x1E, 0, ZI_ALG_SM2, 16, Cat({rgbProof, rgbPeer}));
  ASSERT_EQ(random.wSw, kSwOk);
  ASSERT_EQ(random.rgbData.size(), 16u);
  const Bytes rgbSponsor = SimRandomBytes(16);
  // Both sides contribute 16 bytes, the peer's first. The peer signs the two together, so an
  // answer recorded from an earlier run does not fit a new token random.
  const Bytes rgbRandoms = Cat({rgbSponsor, random.rgbData});
  const Bytes rgbAnswer = *peer->SignMessage(SimSm2DefaultUserId(), rgbRandoms);
  const SReply identified = host.Secure(0x1E, 1, kSimPinUser, 16, Cat({rgbRandoms, rgbAnswer}));
  ASSERT_EQ(identified.wSw, kSwOk);
  // AuthCode returns a reference, and CreateContainer sends whatever is stored there, so from here
  // on the host acts with the peer's code.
  host.AuthCode() = identified.rgbData;
  EXPECT_EQ(host.CreateContainer("by phone"), kSwOk);
  // The random is good once.
  EXPECT_EQ(host.Secure(0x1E, 1, kSimPinUser, 16, Cat({rgbRandoms, rgbAnswer})).wSw, kSwConditions);
}

TEST(SimWireless, NotOnTheRsaFamily) {
  auto bench = SessionBench(kSimFamilyRsa);
  // 80 bytes are the length of a proper pairing request, 16 for the code and 64 for the key, so
  // the refusal is about the instruction and not the data.
  EXPECT_EQ(bench->host.Secure(0x1D, ZI_ALG_SM2, 0, 64, Bytes(80, 0)).wSw, kSwInsNotSupported);
}

// ---------------------------------------------------------------- ECC key agreement

TEST(SimAgreement, TwoTokensDeriveTheSameKey) {
  auto sponsor = ReadyBench();
  auto responder = ReadyBench();
  const Bytes rgbSponsorKey = PublicKeyOf(sponsor->host, kSignKey);
  const Bytes rgbResponderKey = PublicKeyOf(responder->host, kSignKey);
  const Bytes rgbSponsorId = Text("sponsor");
  const Bytes rgbResponderId = Text("responder");

  // The ids go with a four-byte length in front: 7 for "sponsor" and 9 for "responder". Both
  // tokens must be given the same two ids, since the derived key depends on them.
  const SReply first = sponsor->host.Plain(
      0x82, 0, 0, 72, Cat({Be16(kSignKey), Be16(ZI_ALG_SM2), Be16(256), Be32(7), rgbSponsorId}));
  ASSERT_EQ(first.wSw, kSwOk);
  ASSERT_EQ(first.rgbData.size(), 72u);
  // The 72 bytes hold the handle in the first four and the temporary public key in the last 64.
  // Both spans point into the reply, which therefore has to outlive the commands that use them.
  const ByteSpan rgbHandle = ByteSpan(first.rgbData).first(4);
  const ByteSpan rgbSponsorTemp = ByteSpan(first.rgbData).subspan(8);

  // The responder needs no second step. It has both public keys of the sponsor and both ids, so it
  // derives the key at once, stores it under 0x1002 and returns its own temporary key.
  const SReply answer = responder->host.Plain(
      0x84, 0, 0, 72,
      Cat({Be16(kSignKey), Be16(ZI_ALG_SM2), Be16(0x1002), rgbSponsorKey, rgbSponsorTemp, Be32(7), rgbSponsorId,
           Be32(9), rgbResponderId}));
  ASSERT_EQ(answer.wSw, kSwOk);
  const ByteSpan rgbResponderTemp = ByteSpan(answer.rgbData).subspan(8);

  // The handle leads the sponsor back to the temporary private key kept since the first command.
  // The answer is the reference under which the agreed key is now stored.
  const SReply done = sponsor->host.Plain(
      0x86, 0, 0, 4,
      Cat({Be16(0x1002), Be16(ZI_ALG_SM2), rgbHandle, rgbResponderKey, rgbResponderTemp, Be32(9), rgbResponderId}));
  ASSERT_EQ(done.wSw, kSwOk);
  EXPECT_EQ(done.rgbData, Be32(0x1002));
  // The handle served once.
  EXPECT_EQ(sponsor->host.Plain(0x86, 0, 0, 4, Cat({Be16(0x1002), Be16(ZI_ALG_SM2), rgbHandle, rgbResponderKey,
                                                     rgbResponderTemp, Be32(0)}))
                .wSw,
            kSwNotFound);

  // Both export the agreed key to the same host key: the same 16 bytes.
  const auto hostKey = CSimSm2Key::Generate();
  ASSERT_TRUE(hostKey);
  auto exported = [&](SSimBench& bench) {
    const SReply wrapped =
        bench.host.Plain(0x78, 0, 0, 122, Cat({Be16(0x1002), Be32(256), hostKey->PublicBlob(), Be16(ZI_ALG_SM2)}));
    // An SM2 cipher text of a 16-byte key: 65 bytes of point, 16 of data and 32 of hash.
    EXPECT_EQ(wrapped.rgbData.size(), 113u);
    const auto key = hostKey->Decrypt(wrapped.rgbData);
    return key ? Bytes(key->Span().begin(), key->Span().end()) : Bytes{};
  };
  const Bytes rgbSponsorAgreed = exported(*sponsor);
  // Checked before the comparison because a failed export gives an empty result, and two empty
  // results would count as equal.
  EXPECT_EQ(rgbSponsorAgreed.size(), 16u);
  EXPECT_EQ(rgbSponsorAgreed, exported(*responder));
}

TEST(SimAgreement, RefusesWhatIsNotAnAgreement) {
  auto bench = ReadyBench();
  CHostChannel& host = bench->host;
  // The exchange id holds an RSA pair on this bench, so there is no SM2 key to agree with.
  EXPECT_EQ(host.Plain(0x82, 0, 0, 72, Cat({Be16(kExchKey), Be16(ZI_ALG_SM2), Be16(256), Be32(0)})).wSw, kSwNotFound);
  // The id is announced with 3 bytes and just 2 follow.
  EXPECT_EQ(host.Plain(0x82, 0, 0, 72, Cat({Be16(kSignKey), Be16(ZI_ALG_SM2), Be16(256), Be32(3), Bytes(2, 0)})).wSw,
            kSwWrongData);
  EXPECT_EQ(host.Plain(0x84, 0, 0, 72,
                       Cat({Be16(kSignKey), Be16(ZI_ALG_SM2), Be16(0x1002), Bytes(64, 1), Bytes(64, 1), Be32(0), Be32(0)}))
                .wSw,
            kSwWrongData);  // no point of the curve
  // No key was stored under 0x1009, so there is nothing to export.
  EXPECT_EQ(host.Plain(0x78, 0, 0, 122, Cat({Be16(0x1009), Be32(256), PublicKeyOf(host, kSignKey), Be16(ZI_ALG_SM2)})).wSw,
            kSwNotFound);
  // Ends the login. The next request names the proper signing key and is turned down for the
  // missing PIN alone.
  ASSERT_EQ(host.Plain(0x1C, 0, 0, 0, Bytes{0, 0}).wSw, kSwOk);
  EXPECT_EQ(host.Plain(0x82, 0, 0, 72, Cat({Be16(kSignKey), Be16(ZI_ALG_SM2), Be16(256), Be32(0)})).wSw,
            kSwSecurityStatus);
}

// ---------------------------------------------------------------- erasing and re-keying

struct SEraseCase {
  const char* pszName;
  std::uint8_t byIns;
  // Whether the user PIN is back at its default afterwards, which is what sets the two erasing
  // instructions apart.
  bool fPinsReset;
};

class SimEraseTest : public testing::TestWithParam<SEraseCase> {};

TEST_P(SimEraseTest, IssuersAnswerErases) {
  auto bench = ReadyBench();
  CHostChannel& host = bench->host;
  // With the PIN still at its default, the check at the end could not tell a reset PIN from an
  // untouched one.
  ASSERT_EQ(host.ChangePin(kSimPinUser, kSimDefaultUserPin, "13572468"), kSwOk);
  const SReply challenge = host.Plain(GetParam().byIns, 0, 0, 16);
  ASSERT_EQ(challenge.wSw, kSwOk);
  EXPECT_EQ(host.Plain(GetParam().byIns, 1, 0, 0, Bytes(16, 0)).wSw, kSwSecurityStatus);
  // A new challenge is fetched after the wrong answer, and the right answer is computed from this
  // one, not from the first.
  const SReply again = host.Plain(GetParam().byIns, 0, 0, 16);
  const Bytes rgbExtAuthKey = host.ExtAuthKey();
  Bytes rgbAnswer(32);
  unsigned cb = 0;
  // The proof is the 16-byte challenge encrypted with the external authentication key. The first
  // block is what the token gets, so the rest of the buffer is cut off.
  CSymKeyHandle::Encrypt(kSimFamilySm, rgbExtAuthKey.data(), again.rgbData.data(), 16, rgbAnswer.data(), &cb);
  rgbAnswer.resize(16);
  ASSERT_EQ(host.Plain(GetParam().byIns, 1, 0, 0, rgbAnswer).wSw, kSwOk);
  const SSimTokenStatus status = bench->card.GetStatus();
  EXPECT_EQ(status.cContainers, 0u);
  EXPECT_EQ(status.cFiles, 0u);
  EXPECT_EQ(status.pins[kSimPinUser].fDefault, GetParam().fPinsReset);
  // The issuer's keys stay: a session still opens.
  EXPECT_EQ(host.OpenSession(), std::optional<std::uint16_t>(kSwOk));
}

INSTANTIATE_TEST_SUITE_P(Kinds, SimEraseTest,
                         testing::Values(SEraseCase{"MasterFile", 0x09, false}, SEraseCase{"OperatingSystem", 0x08, true}),
                         [](const auto& info) { return std::string(info.param.pszName); });

TEST(SimAuthKey, AdministratorReKeysAndTheRootSignsAgain) {
  auto bench = SessionBench();
  CHostChannel& host = bench->host;
  ASSERT_EQ(host.VerifyPin(kSimPinAdmin, kSimDefaultAdminPin), kSwOk);
  const SReply fresh = host.Plain(0x05, 0, 0, 64, Text("seed"));
  ASSERT_EQ(fresh.wSw, kSwOk);
  EXPECT_EQ(fresh.rgbData, bench->card.GetKeys().rgbAuthPublic);
  EXPECT_FALSE(host.OpenSession());  // no root signature over the new key yet

  const Bytes rgbD = SimRandomBytes(32);
  // The token made the previous pair itself. This one is chosen on the host, which lets the test
  // prepare the root's signature over its public key before the token has it.
  const auto known = CSimSm2Key::FromPrivate(rgbD);
  ASSERT_TRUE(known);
  // The root signs an SM3 digest of a fixed text and the public key. The text differs from the one
  // used for pairing, so a signature made for one purpose does not fit the other.
  const Bytes rgbDigest = HostDigest(ZI_ALG_SM3, Cat({Text("ZIMO-Product"), known->PublicBlob()}));
  const Bytes rgbRootSignature = *SimRootKeySm2().SignDigest(rgbDigest);
  ASSERT_EQ(host.Plain(0x06, 0, 0, 0, rgbD).wSw, kSwOk);
  EXPECT_EQ(host.Plain(0x06, 1, 0, 0, Bytes(64, 3)).wSw, kSwWrongData);  // not the root's
  // The exchange starts over after the refused signature: first the private scalar with P1 = 0,
  // then the root's signature with P1 = 1.
  ASSERT_EQ(host.Plain(0x06, 0, 0, 0, rgbD).wSw, kSwOk);
  ASSERT_EQ(host.Plain(0x06, 1, 0, 0, rgbRootSignature).wSw, kSwOk);
  EXPECT_EQ(bench->card.GetKeys().rgbAuthPublic, known->PublicBlob());
  EXPECT_EQ(host.OpenSession(), std::optional<std::uint16_t>(kSwOk));
}

}  // namespace
}  // namespace zimo::sim::test
