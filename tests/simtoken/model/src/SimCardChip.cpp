// Chip commands: label and serial number, device information, the device
// authentication key, erasing, and the flash area.
#include <zimo/sim/SimCard.h>
#include <zimo/sim/SimRootKeys.h>

#include "SimCardInternal.h"

#include <openssl/rand.h>

namespace zimo::sim {

using namespace card;

namespace {

constexpr std::string_view kProductTag = "ZIMO-Product";

// One flash command moves at most this much (the plain and the
// button-confirm chip classes differ).
std::size_t FlashPiece(std::uint8_t byIns) { return byIns == 0xEA ? 2048 : 256; }

}  // namespace

CSimCard::SReply CSimCard::OnSetTokenLabel(const SCommand& command) {
  if (command.byP2 != 0) {
    return Status(kSwWrongP1P2);
  }
  if (command.rgbData.size() != m_state.rgbLabel.size()) {
    return Status(kSwWrongData);
  }
  std::copy(command.rgbData.begin(), command.rgbData.end(), m_state.rgbLabel.begin());
  return Status(kSwOk);
}

CSimCard::SReply CSimCard::OnSetTokenSn(const SCommand& command) {
  if (command.byP2 != 0) {
    return Status(kSwWrongP1P2);
  }
  // Empty clears the serial number: the command set allows 0 to 16 bytes.
  if (command.rgbData.size() > m_state.rgbTokenSn.size()) {
    return Status(kSwWrongData);
  }
  m_state.rgbTokenSn.fill(0);
  std::copy(command.rgbData.begin(), command.rgbData.end(), m_state.rgbTokenSn.begin());
  return Status(kSwOk);
}

CSimCard::SReply CSimCard::OnGetDevInfo(const SCommand& command) { return FixedData(command, BuildDeviceInfo()); }

CSimCard::SReply CSimCard::OnGetTokenLabel(const SCommand& command) {
  return FixedData(command, {m_state.rgbLabel.begin(), m_state.rgbLabel.end()});
}

CSimCard::SReply CSimCard::OnGetTokenSn(const SCommand& command) {
  return FixedData(command, {m_state.rgbTokenSn.begin(), m_state.rgbTokenSn.end()});
}

CSimCard::SReply CSimCard::OnGetChipSn(const SCommand& command) {
  return FixedData(command, {m_state.rgbChipSn.begin(), m_state.rgbChipSn.end()});
}

// Only the administrator re-keys the token. The caller's bytes are seed
// material for the new key; the new key has no root signature until
// ImportAuthKey brings one, so a token fresh from InitAuthKey cannot open a
// session with the product.
CSimCard::SReply CSimCard::OnInitAuthKey(const SCommand& command) {
  if (command.byP2 != 0) {
    return Status(kSwWrongP1P2);
  }
  if (command.rgbData.size() > 256) {
    return Status(kSwWrongData);
  }
  if (m_state.v.nVerifiedPin != kSimPinAdmin) {
    return Status(kSwSecurityStatus);
  }
  if (!command.rgbData.empty()) {
    RAND_add(command.rgbData.data(), static_cast<int>(command.rgbData.size()), 0.0);
  }
  Bytes rgbPublic;
  if (m_state.authSm2) {
    auto key = CSimSm2Key::Generate();
    if (!key) {
      return Status(kSwConditions);
    }
    rgbPublic = key->PublicBlob();
    m_state.authSm2 = std::move(key);
    m_state.rgbAuthSignature.assign(64, 0);
  } else {
    auto key = CSimRsaKey::Generate(1024);
    if (!key) {
      return Status(kSwConditions);
    }
    rgbPublic = key->PublicBlob();
    m_state.authRsa = std::move(key);
    m_state.rgbAuthSignature.assign(128, 0);
  }
  return Data(command, std::move(rgbPublic));
}

// First command (P1 00): the key pair, SM2 d (32) or RSA n (128) || d (128) || e (4).
// Second command (P1 01): the root's signature over its public half, checked here.
CSimCard::SReply CSimCard::OnImportAuthKey(const SCommand& command) {
  if (command.byP2 != 0 || command.byP1 > 1) {
    return Status(kSwWrongP1P2);
  }
  if (m_state.v.nVerifiedPin != kSimPinAdmin) {
    return Status(kSwSecurityStatus);
  }
  SSimVolatile& v = m_state.v;
  const bool fSm = m_state.authSm2.has_value();
  if (command.byP1 == 0) {
    if (command.rgbData.size() != (fSm ? 32u : 260u)) {
      return Status(kSwWrongData);
    }
    v.authKeyImport = CSimSecret(command.rgbData);
    return Status(kSwOk);
  }
  if (!v.authKeyImport) {
    return Status(kSwConditions);
  }
  const CSimSecret keyPair = std::move(*v.authKeyImport);
  v.authKeyImport.reset();
  Bytes rgbTagged(kProductTag.begin(), kProductTag.end());
  if (fSm) {
    auto key = CSimSm2Key::FromPrivate(keyPair.Span());
    if (!key) {
      return Status(kSwWrongData);
    }
    Append(rgbTagged, key->PublicBlob());
    if (!SimSm2VerifyDigest(SimRootKeySm2().PublicBlob(), SimSm3(rgbTagged), command.rgbData)) {
      return Status(kSwWrongData);
    }
    m_state.authSm2 = std::move(key);
  } else {
    const ByteSpan rgb = keyPair.Span();
    auto key = CSimRsaKey::FromComponents(rgb.first(128), rgb.subspan(256, 4), rgb.subspan(128, 128));
    if (!key) {
      return Status(kSwWrongData);
    }
    Append(rgbTagged, key->PublicBlob());
    if (!SimRsaVerifyMessage(SimRootKeyRsa().PublicBlob(), kSimAlgSha1, rgbTagged, command.rgbData)) {
      return Status(kSwWrongData);
    }
    m_state.authRsa = std::move(key);
  }
  m_state.rgbAuthSignature.assign(command.rgbData.begin(), command.rgbData.end());
  return Status(kSwOk);
}

CSimCard::SReply CSimCard::OnExportAuthKey(const SCommand& command) {
  if (command.byP2 != 0) {
    return Status(kSwWrongP1P2);
  }
  if (!command.rgbData.empty()) {
    return Status(kSwWrongData);
  }
  Bytes rgb = m_state.authSm2 ? m_state.authSm2->PublicBlob() : m_state.authRsa->PublicBlob();
  Append(rgb, m_state.rgbAuthSignature);
  return Data(command, std::move(rgb));
}

// INS 08 erases the operating system's data, INS 09 the master file. Each is
// a challenge (P1 00) and an answer (P1 01): the first 16 bytes of the
// challenge under the channel cipher keyed with the external-authentication
// key, which only the issuer can derive.
CSimCard::SReply CSimCard::OnErase(const SCommand& command) {
  SSimVolatile& v = m_state.v;
  if (command.byP2 != 0) {
    return Status(kSwWrongP1P2);
  }
  if (command.byP1 == 0) {
    if (!command.rgbData.empty()) {
      return Status(kSwWrongData);
    }
    SReply reply = Data(command, SimRandomBytes(16));
    if (reply.wSw == kSwOk) {
      v.eraseChallenge = SSimPendingChallenge{command.byIns, 0, reply.rgbData};
    }
    return reply;
  }
  if (command.byP1 != 1) {
    return Status(kSwWrongP1P2);
  }
  if (!v.eraseChallenge || v.eraseChallenge->byIns != command.byIns || ChannelAlg() == 0) {
    return Status(kSwConditions);
  }
  const Bytes rgbChallenge = v.eraseChallenge->rgbChallenge;
  v.eraseChallenge.reset();
  const auto rgbExpected = SimChannelEncrypt(ChannelAlg(), m_state.extAuthKey.Span(), rgbChallenge);
  if (!rgbExpected || command.rgbData.size() != 16 ||
      !SimEqualConstTime(ByteSpan(*rgbExpected).first(16), command.rgbData)) {
    return Status(kSwSecurityStatus);
  }
  // The master file holds the application: containers, keys, files. The
  // operating system erase also puts the PINs, the label and the flash back
  // to what the factory left; the issuer's keys stay in both cases.
  WipeApplication();
  m_state.files.clear();
  if (command.byIns == 0x08) {
    m_state.rgbFlash.clear();
    m_state.rgbLabel.fill(0);
    SetPin(SSimPinSetting{kSimPinUser, kSimDefaultUserPin, kSimDefaultMaxTries, kSimDefaultMaxTries, 1});
    SetPin(SSimPinSetting{kSimPinAdmin, kSimDefaultAdminPin, kSimDefaultMaxTries, kSimDefaultMaxTries, 1});
  }
  ClearVerified();
  return Status(kSwOk);
}

CSimCard::SReply CSimCard::OnEraseFlash(const SCommand& command) {
  if (command.byP2 != 0) {
    return Status(kSwWrongP1P2);
  }
  if (!command.rgbData.empty()) {
    return Status(kSwWrongData);
  }
  m_state.rgbFlash.clear();
  return Status(kSwOk);
}

// Offset (4) || 256 bytes, whichever write instruction the chip class uses.
CSimCard::SReply CSimCard::OnWriteFlash(const SCommand& command) {
  if (command.byP2 != 0) {
    return Status(kSwWrongP1P2);
  }
  CDataReader reader(command.rgbData);
  const std::uint32_t dwOffset = reader.U32();
  const ByteSpan rgbPage = reader.Rest();
  if (!reader.Ok() || rgbPage.size() != 256) {
    return Status(kSwWrongData);
  }
  if (dwOffset > kSimFlashSize - rgbPage.size()) {
    return Status(kSwWrongOffset);
  }
  if (m_state.rgbFlash.empty()) {
    m_state.rgbFlash.assign(kSimFlashSize, 0xFF);
  }
  std::copy(rgbPage.begin(), rgbPage.end(), m_state.rgbFlash.begin() + dwOffset);
  return Status(kSwOk);
}

// Offset (4); the reply is what Le asks for, up to one piece.
CSimCard::SReply CSimCard::OnReadFlash(const SCommand& command) {
  if (command.byP2 != 0) {
    return Status(kSwWrongP1P2);
  }
  CDataReader reader(command.rgbData);
  const std::uint32_t dwOffset = reader.U32();
  if (!reader.Done()) {
    return Status(kSwWrongData);
  }
  if (dwOffset >= kSimFlashSize) {
    return Status(kSwWrongOffset);
  }
  const std::size_t cb =
      std::min<std::size_t>({command.wLe, FlashPiece(command.byIns), kSimFlashSize - dwOffset});
  if (m_state.rgbFlash.empty()) {
    return Data(command, Bytes(cb, 0xFF));
  }
  const auto itStart = m_state.rgbFlash.begin() + dwOffset;
  return Data(command, Bytes(itStart, itStart + static_cast<std::ptrdiff_t>(cb)));
}

}  // namespace zimo::sim
