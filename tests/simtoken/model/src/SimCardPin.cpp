// PIN commands: status, the challenge and response pairs of verification,
// change, unlock and application reset, the clearing of the verified state,
// and the wireless pairing and identification of the button-confirm model.
//
// A challenge request (P1 00) answers challenge (16) || the token's RSA-1024
// challenge key (modulus || exponent); its response (P1 01) must follow for
// the same INS and uses the challenge up, whatever the outcome.
// The PIN type of a verification or change comes in P2 of the request (the
// button-confirm classes) or of the response (the plain classes): the token
// takes the user PIN when either says 1.
//
// Unlock (1A) and application reset (2B), P2 00: the block is
// MD5(MD5(administrator PIN) || challenge) under the challenge key; unlock
// then gives the user PIN its tries back and keeps it.
// P2 01: the administrator's answer to the challenge an owner passed on, as
// an administrator's token makes it with SignWithAdminKey over the token
// serial number (as GetTokenSN answers it) || the 16-byte challenge: 64
// bytes, SM2 r || s over SM3(Z || that data) with the default user id, or
// 128 bytes, PKCS #1 v1.5 with SHA-1, checked against the issuer's
// administrator public keys. Unlock then puts the user PIN back to its
// default with all its tries, as the owner's manager tells its user.
// Reset, either way, empties the application (containers, keys,
// certificates, symmetric keys, wireless peers; files and flash stay) and
// puts the user PIN back to its default. A refused answer costs an
// administrator try (63Cx), which the manager reads as "wrong auth code".
#include <zimo/sim/SimCard.h>

#include <zimo/sim/SimRootKeys.h>

#include "SimCardInternal.h"

namespace zimo::sim {

using namespace card;

namespace {

constexpr std::uint8_t kInsVerify = 0x18;
constexpr std::uint8_t kInsChange = 0x16;
constexpr std::uint8_t kInsUnlock = 0x1A;
constexpr std::uint8_t kInsReset = 0x2B;

constexpr std::string_view kWirelessTag = "ZIMO-Wireless";

Bytes Concat(ByteSpan a, ByteSpan b) {
  Bytes rgb(a.begin(), a.end());
  Append(rgb, b);
  return rgb;
}

Bytes DefaultPinMd5(std::uint8_t byPinType) {
  const std::string_view sv = byPinType == kSimPinUser ? kSimDefaultUserPin : kSimDefaultAdminPin;
  return SimMd5(ByteSpan(reinterpret_cast<const std::uint8_t*>(sv.data()), sv.size()));
}

std::size_t SignatureLength(const SSimWirelessPeer& peer) {
  return peer.byAlgId == kSimAlgRsa2048 ? peer.rgbPublic.size() - 4 : 64;
}

// Peers sign with SM2 (algorithms 6 and 17, SM3 with the default id) or
// with RSA (algorithm 7, PKCS #1 v1.5 over SHA-256).
bool PeerSigned(const SSimWirelessPeer& peer, ByteSpan rgbMessage, ByteSpan rgbSignature) {
  if (peer.byAlgId != kSimAlgRsa2048) {
    return SimSm2VerifyMessage(peer.rgbPublic, rgbMessage, rgbSignature);
  }
  return SimRsaVerifyMessage(peer.rgbPublic, kSimAlgSha256, rgbMessage, rgbSignature);
}

}  // namespace

void CSimCard::ClearVerified() {
  m_state.v.nVerifiedPin = -1;
  m_state.v.authCode.Clear();
}

std::uint16_t CSimCard::PinFailed(std::uint8_t byPinType) {
  SSimPin& pin = m_state.pins[byPinType];
  if (pin.byTriesLeft > 0) {
    --pin.byTriesLeft;
  }
  ClearVerified();
  return static_cast<std::uint16_t>(kSwPinWrongBase | std::min<std::uint8_t>(pin.byTriesLeft, 15));
}

// 00 00; P2 the PIN type. Max tries, tries left, default flag, security
// state (0 nothing verified, 1 user PIN, 2 administrator PIN). Asked for the
// user PIN while the token waits for its button, it ends the wait.
CSimCard::SReply CSimCard::OnGetPinStatus(const SCommand& command) {
  if (command.byP2 > kSimPinUser) {
    return Status(kSwWrongP1P2);
  }
  if (command.rgbData.size() != 2) {
    return Status(kSwWrongData);
  }
  SSimButtonState& button = m_state.v.button;
  if (command.byP2 == kSimPinUser && button.fWaiting) {
    button = SSimButtonState{};
  }
  const SSimPin& pin = m_state.pins[command.byP2];
  const int nVerified = m_state.v.nVerifiedPin;
  const std::uint8_t bySecurity = nVerified == kSimPinUser ? 1 : nVerified == kSimPinAdmin ? 2 : 0;
  return Data(command, Bytes{pin.byMaxTries, pin.byTriesLeft, static_cast<std::uint8_t>(pin.fDefault ? 1 : 0),
                             bySecurity});
}

CSimCard::SReply CSimCard::OnPinChallengeOrResponse(const SCommand& command) {
  SSimVolatile& v = m_state.v;
  if (command.byP1 == 0) {
    if (command.byP2 > kSimPinUser) {
      return Status(kSwWrongP1P2);
    }
    if (command.rgbData.size() != 2) {
      return Status(kSwWrongData);
    }
    Bytes rgbChallenge = SimRandomBytes(16);
    Bytes rgbReply = rgbChallenge;
    Append(rgbReply, m_state.challengeKey->PublicBlob());
    SReply reply = Data(command, std::move(rgbReply));
    if (reply.wSw == kSwOk) {
      v.pinChallenge = SSimPendingChallenge{command.byIns, command.byP2, std::move(rgbChallenge)};
    }
    return reply;
  }
  if (command.byP1 != 1 || command.byP2 > 1) {
    return Status(kSwWrongP1P2);
  }
  // Any response uses the challenge up, so none can be tried twice.
  const std::optional<SSimPendingChallenge> pending = std::move(v.pinChallenge);
  v.pinChallenge.reset();
  if (!pending || pending->byIns != command.byIns) {
    return Status(kSwConditions);
  }
  const SSimPendingChallenge& challenge = *pending;
  if (command.rgbData.size() < 3) {
    return Status(kSwWrongData);
  }
  switch (command.byIns) {
    case kInsVerify:
      return VerifyPinResponse(command, challenge);
    case kInsChange:
      return ChangePinResponse(command, challenge);
    case kInsUnlock:
    case kInsReset:
      return AdminResponse(command, challenge);
    default:
      return Status(kSwInsNotSupported);
  }
}

// The button comes before the PIN is looked at, so a wait never costs a try.
CSimCard::SReply CSimCard::VerifyPinResponse(const SCommand& command, const SSimPendingChallenge& challenge) {
  if (command.wLe < 16) {
    return Status(kSwWrongLe | 16);
  }
  const auto byType = static_cast<std::uint8_t>(challenge.byP2 | command.byP2);
  SSimPin& pin = m_state.pins[byType];
  if (pin.byTriesLeft == 0) {
    return Status(kSwPinBlocked);
  }
  const SSimButtonPolicy& policy = m_state.buttonPolicy;
  std::uint32_t dwNeed = policy.dwNeeds & kSimButtonVerify;
  if (dwNeed == 0 && pin.byMaxTries - pin.byTriesLeft >= policy.byVerifyFailures) {
    dwNeed = policy.dwNeeds & kSimButtonVerifyAfterFailures;
  }
  if (dwNeed != 0 && !ButtonAllows(dwNeed)) {
    return Status(kSwWaitButton);
  }
  const auto block = m_state.challengeKey->Decrypt(command.rgbData.subspan(2));
  if (!block) {
    return Status(kSwWrongData);
  }
  const Bytes rgbExpected = SimMd5(Concat(pin.md5.Span(), challenge.rgbChallenge));
  if (!SimEqualConstTime(block->Span(), rgbExpected)) {
    return Status(PinFailed(byType));
  }
  pin.byTriesLeft = pin.byMaxTries;
  m_state.v.nVerifiedPin = byType;
  const Bytes rgbAuthCode = SimRandomBytes(16);
  SimNoteSecret(rgbAuthCode, "auth code of a verified PIN");
  m_state.v.authCode.Assign(rgbAuthCode);
  return SReply{kSwOk, rgbAuthCode};
}

// Block: MD5(MD5(old PIN) || challenge) || MD5(new PIN).
CSimCard::SReply CSimCard::ChangePinResponse(const SCommand& command, const SSimPendingChallenge& challenge) {
  const auto byType = static_cast<std::uint8_t>(challenge.byP2 | command.byP2);
  SSimPin& pin = m_state.pins[byType];
  if (pin.byTriesLeft == 0) {
    return Status(kSwPinBlocked);
  }
  if (!ButtonAllows(kSimButtonChange)) {
    return Status(kSwWaitButton);
  }
  const auto block = m_state.challengeKey->Decrypt(command.rgbData.subspan(2));
  if (!block || block->size() != 32) {
    return Status(kSwWrongData);
  }
  const Bytes rgbExpected = SimMd5(Concat(pin.md5.Span(), challenge.rgbChallenge));
  if (!SimEqualConstTime(block->Span().first(16), rgbExpected)) {
    return Status(PinFailed(byType));
  }
  const ByteSpan rgbNew = block->Span().subspan(16);
  pin.md5.Assign(rgbNew);
  pin.fDefault = SimEqualConstTime(rgbNew, DefaultPinMd5(byType));
  pin.byTriesLeft = pin.byMaxTries;
  ClearVerified();
  return Status(kSwOk);
}

CSimCard::SReply CSimCard::AdminResponse(const SCommand& command, const SSimPendingChallenge& challenge) {
  SSimPin& admin = m_state.pins[kSimPinAdmin];
  if (admin.byTriesLeft == 0) {
    return Status(kSwPinBlocked);
  }
  if (!ButtonAllows(kSimButtonReset)) {
    return Status(kSwWaitButton);
  }
  const ByteSpan rgbResponse = command.rgbData.subspan(2);
  bool fGood = false;
  if (command.byP2 == 0) {
    const auto block = m_state.challengeKey->Decrypt(rgbResponse);
    if (!block) {
      return Status(kSwWrongData);
    }
    fGood = SimEqualConstTime(block->Span(), SimMd5(Concat(admin.md5.Span(), challenge.rgbChallenge)));
  } else {
    Bytes rgbSigned(m_state.rgbTokenSn.begin(), m_state.rgbTokenSn.end());
    Append(rgbSigned, challenge.rgbChallenge);
    if (rgbResponse.size() == 64) {
      fGood = SimSm2VerifyMessage(SimAdminKeySm2().PublicBlob(), rgbSigned, rgbResponse);
    } else if (rgbResponse.size() == 128) {
      fGood = SimRsaVerifyMessage(SimAdminKeyRsa().PublicBlob(), kSimAlgSha1, rgbSigned, rgbResponse);
    }
  }
  if (!fGood) {
    return Status(PinFailed(kSimPinAdmin));
  }
  admin.byTriesLeft = admin.byMaxTries;
  SSimPin& user = m_state.pins[kSimPinUser];
  if (command.byIns == kInsReset) {
    WipeApplication();
  }
  if (command.byIns == kInsReset || command.byP2 == 1) {
    SetPin(SSimPinSetting{kSimPinUser, kSimDefaultUserPin, kSimKeep, user.byMaxTries, 1});
    ClearVerified();
  } else {
    user.byTriesLeft = user.byMaxTries;
  }
  return Status(kSwOk);
}

CSimCard::SReply CSimCard::OnClearAuthCode(const SCommand& command) {
  if (command.byP2 != 0) {
    return Status(kSwWrongP1P2);
  }
  if (command.rgbData.size() != 2) {
    return Status(kSwWrongData);
  }
  ClearVerified();
  return Status(kSwOk);
}

void CSimCard::RememberPeer(std::uint8_t byAlgId, ByteSpan rgbPublic) {
  SSimWirelessPeer peer{byAlgId, Bytes(rgbPublic.begin(), rgbPublic.end())};
  std::erase_if(m_state.pairedPeers, [&](const SSimWirelessPeer& other) { return other.rgbPublic == peer.rgbPublic; });
  m_state.pairedPeers.push_back(std::move(peer));
}

// P1 the peer's algorithm (6, 7, 17); auth code || the peer's public key.
// The owner pairs a peer; the token answers with its authentication key's
// SM2 signature over SM3("ZIMO-Wireless" || algorithm || key).
CSimCard::SReply CSimCard::OnWirelessAuth(const SCommand& command) {
  if (!m_state.authSm2) {
    return Status(kSwInsNotSupported);
  }
  if (command.byP2 != 0 ||
      (command.byP1 != kSimAlgPoint65 && command.byP1 != kSimAlgRsa2048 && command.byP1 != kSimAlgSm2)) {
    return Status(kSwWrongP1P2);
  }
  if (command.rgbData.size() < 16) {
    return Status(kSwWrongData);
  }
  const ByteSpan rgbKey = command.rgbData.subspan(16);
  if ((command.byP1 == kSimAlgRsa2048 && rgbKey.size() < 68) || (command.byP1 != kSimAlgRsa2048 && rgbKey.size() != 64)) {
    return Status(kSwWrongData);
  }
  if (const std::uint16_t wSw = CheckAuthCode(command.rgbData.first(16)); wSw != kSwOk) {
    return Status(wSw);
  }
  Bytes rgbTagged(kWirelessTag.begin(), kWirelessTag.end());
  rgbTagged.push_back(command.byP1);
  Append(rgbTagged, rgbKey);
  const auto rgbSignature = m_state.authSm2->SignDigest(SimSm3(rgbTagged));
  if (!rgbSignature) {
    return Status(kSwWrongData);
  }
  // A token set to answer an RSA-2048 peer in 256 bytes (the signature,
  // zero-filled) sends them whatever Le says; the host announces 64.
  if (command.byP1 == kSimAlgRsa2048 && m_state.identity.wWirelessRsaReply == 256) {
    Bytes rgbLong = *rgbSignature;
    rgbLong.resize(256, 0);
    RememberPeer(command.byP1, rgbKey);
    return SReply{kSwOk, std::move(rgbLong)};
  }
  SReply reply = Data(command, *rgbSignature);
  if (reply.wSw == kSwOk) {
    RememberPeer(command.byP1, rgbKey);
  }
  return reply;
}

// P1 00, P2 algorithm: the peer's signature over chip serial || its key,
// then the key (one paired before). The token answers a 16-byte random.
// P1 01, P2 the PIN type granted: sponsor random || that random || the
// peer's signature over both randoms. The token answers a new auth code.
CSimCard::SReply CSimCard::OnWirelessIdentify(const SCommand& command) {
  SSimVolatile& v = m_state.v;
  if (!m_state.authSm2) {
    return Status(kSwInsNotSupported);
  }
  if (command.byP1 == 0) {
    v.wirelessPeer.reset();
    const auto itPeer = std::find_if(m_state.pairedPeers.begin(), m_state.pairedPeers.end(),
                                     [&](const SSimWirelessPeer& peer) {
                                       return peer.byAlgId == command.byP2 &&
                                              command.rgbData.size() > peer.rgbPublic.size() &&
                                              std::equal(peer.rgbPublic.rbegin(), peer.rgbPublic.rend(),
                                                         command.rgbData.rbegin());
                                     });
    if (itPeer == m_state.pairedPeers.end()) {
      return Status(kSwNotFound);
    }
    const ByteSpan rgbSignature = command.rgbData.first(command.rgbData.size() - itPeer->rgbPublic.size());
    if (rgbSignature.size() != SignatureLength(*itPeer) ||
        !PeerSigned(*itPeer, Concat(m_state.rgbChipSn, itPeer->rgbPublic), rgbSignature)) {
      return Status(kSwSecurityStatus);
    }
    SReply reply = Data(command, SimRandomBytes(16));
    if (reply.wSw == kSwOk) {
      v.wirelessPeer = *itPeer;
      v.rgbWirelessRandom = reply.rgbData;
    }
    return reply;
  }
  if (command.byP1 != 1 || command.byP2 > kSimPinUser) {
    return Status(kSwWrongP1P2);
  }
  if (!v.wirelessPeer) {
    return Status(kSwConditions);
  }
  const SSimWirelessPeer peer = std::move(*v.wirelessPeer);
  const Bytes rgbRandom = std::move(v.rgbWirelessRandom);
  v.wirelessPeer.reset();
  const std::size_t cbSignature = SignatureLength(peer);
  if (command.rgbData.size() < cbSignature + rgbRandom.size() + 1) {
    return Status(kSwWrongData);
  }
  const ByteSpan rgbRandoms = command.rgbData.first(command.rgbData.size() - cbSignature);
  if (!SimEqualConstTime(rgbRandoms.last(rgbRandom.size()), rgbRandom) ||
      !PeerSigned(peer, rgbRandoms, command.rgbData.last(cbSignature))) {
    ClearVerified();
    return Status(kSwSecurityStatus);
  }
  if (command.wLe < 16) {
    return Status(kSwWrongLe | 16);
  }
  v.nVerifiedPin = command.byP2;
  const Bytes rgbAuthCode = SimRandomBytes(16);
  SimNoteSecret(rgbAuthCode, "auth code of a wireless identification");
  v.authCode.Assign(rgbAuthCode);
  return SReply{kSwOk, rgbAuthCode};
}

}  // namespace zimo::sim
