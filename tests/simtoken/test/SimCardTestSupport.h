// A simulated card wired to a host channel, and the state most command tests
// start from: session open, user PIN verified, container "ctr" (number 1,
// key-id base 0x10) holding an SM2 signature pair (0x0112) and an RSA-1024
// exchange pair (0x0111), and the log file 0xA000.
#pragma once

#include "SimHostChannel.h"

#include <gtest/gtest.h>

#include <memory>

namespace zimo::sim::test {

inline SSimTokenIdentity TokenIdentity(std::uint8_t byFamily = kSimFamilySm) {
  SSimTokenIdentity identity;
  identity.byAlgFamily = byFamily;
  identity.strSerial = "SN0123456789ABCD";
  identity.strLabel = "Payroll signing key";
  identity.rgbChipSn = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
  return identity;
}

inline constexpr std::uint16_t kSignKey = 0x0112;
inline constexpr std::uint16_t kExchKey = 0x0111;

// One past the largest hash id the token knows: a hash the token learns
// later never turns a case that expects a refusal into a start.
inline std::uint8_t HashIdTheTokenLacks() {
  unsigned nLargest = 0;
  for (unsigned id = 1; id < 0xFF; ++id) {
    if (SimDigestInfoPrefix(static_cast<std::uint8_t>(id))) nLargest = id;
  }
  return static_cast<std::uint8_t>(nLargest + 1);
}

struct SSimBench {
  explicit SSimBench(const SSimTokenIdentity& identity)
      : card(identity), host([this](const Bytes& rgbFrame) { return card.ProcessFrame(rgbFrame); }, identity.byAlgFamily) {}
  CSimCard card;
  CHostChannel host;
};

// A token with an open session, nothing else.
inline std::unique_ptr<SSimBench> SessionBench(std::uint8_t byFamily = kSimFamilySm) {
  auto bench = std::make_unique<SSimBench>(TokenIdentity(byFamily));
  EXPECT_EQ(bench->host.OpenSession(), std::optional<std::uint16_t>(kSwOk));
  return bench;
}

inline std::unique_ptr<SSimBench> ReadyBench(std::uint8_t byFamily = kSimFamilySm) {
  auto bench = SessionBench(byFamily);
  CHostChannel& host = bench->host;
  EXPECT_EQ(host.VerifyPin(kSimPinUser, kSimDefaultUserPin), kSwOk);
  EXPECT_EQ(host.CreateContainer("ctr"), kSwOk);
  EXPECT_EQ(host.Secure(0x70, 0, 0, 0, host.KeyPrefix(kSignKey)).wSw, kSwOk);
  EXPECT_EQ(host.Secure(0x54, ZI_ALG_RSA1024, 0, 0, Cat({host.KeyPrefix(kExchKey), Be32(65537)})).wSw, kSwOk);
  EXPECT_EQ(host.Plain(0x30, 0, 0, 0, Cat({Be16(0), Be16(kSimLogFileId), Be16(1024)})).wSw, kSwOk);
  return bench;
}

inline Bytes PublicKeyOf(CHostChannel& host, std::uint16_t wKeyId) {
  return host.Plain(0x88, 0, 0, 260, Cat({Be16(0), Be16(wKeyId)})).rgbData;
}

inline bool Sm2DigestSignatureValid(ByteSpan rgbPublic, ByteSpan rgbDigest, ByteSpan rgbSignature) {
  return rgbPublic.size() == 64 && rgbDigest.size() == 32 && rgbSignature.size() == 64 &&
         SoftCrypto::SM2_Verify(rgbPublic.data(), rgbDigest.data(), rgbSignature.data(), 64) == S_OK;
}

inline bool Sm2MessageSignatureValid(ByteSpan rgbPublic, ByteSpan rgbMessage, ByteSpan rgbSignature) {
  static const std::uint8_t s_byEmpty = 0;
  return rgbPublic.size() == 64 && rgbSignature.size() == 64 &&
         SoftCrypto::SM2_Verify(rgbPublic.data(), rgbMessage.empty() ? &s_byEmpty : rgbMessage.data(),
                                static_cast<unsigned>(rgbMessage.size()), rgbSignature.data(), 64) == S_OK;
}

inline Bytes Sm2Encrypt(ByteSpan rgbPublic, ByteSpan rgbPlain) {
  Bytes rgb(rgbPlain.size() + 97);
  unsigned cb = 0;
  SoftCrypto::SM2_Encrypt(rgbPublic.data(), rgbPlain.data(), static_cast<unsigned>(rgbPlain.size()), rgb.data(), &cb);
  return rgb;
}

inline Bytes HostDigest(std::uint8_t byHashId, ByteSpan rgb) {
  Bytes rgbOut(64);
  unsigned cb = 0;
  static const std::uint8_t s_byEmpty = 0;
  SoftCrypto::Hash_Digest(byHashId, rgb.empty() ? &s_byEmpty : rgb.data(), static_cast<unsigned>(rgb.size()),
                          rgbOut.data(), &cb);
  rgbOut.resize(cb);
  return rgbOut;
}

inline Bytes Sm2ZDigest(ByteSpan rgbPublic, ByteSpan rgbMessage) {
  Bytes rgbZ(32);
  SoftCrypto::SM2_GetZVal(rgbPublic.data(), rgbZ.data());
  return HostDigest(ZI_ALG_SM3, Cat({rgbZ, rgbMessage}));
}

// x || y of the SM2 generator.
inline Bytes Sm2Generator() {
  static const char kHex[] =
      "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7"
      "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0";
  Bytes rgb;
  for (std::size_t i = 0; i + 1 < sizeof(kHex); i += 2) {
    rgb.push_back(static_cast<std::uint8_t>(std::stoi(std::string(kHex + i, 2), nullptr, 16)));
  }
  return rgb;
}

}  // namespace zimo::sim::test
