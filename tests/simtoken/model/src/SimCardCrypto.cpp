// Crypto commands: private-key operations with container keys, the
// administrator key, SM2 with key material from the host, the token cipher
// session and the token hash session.
#include <zimo/sim/SimCard.h>


#include "SimCardInternal.h"

namespace zimo::sim {

using namespace card;

namespace {

constexpr std::uint8_t kPhaseStart = 0;
constexpr std::uint8_t kPhaseData = 1;
constexpr std::uint8_t kPhaseDigest = 2;
constexpr std::uint8_t kPhaseSign = 3;

// Limits of the command set's data buffers.
constexpr std::size_t kMaxSm2DigestLength = 44;
constexpr std::size_t kMaxSm2CipherLength = 300;

// An RSA private-key input that is a PKCS #1 signature block: only those
// wait for the button; a decryption never does.
bool IsSignatureBlock(ByteSpan rgb) { return rgb.size() > 2 && rgb[0] == 0x00 && rgb[1] == 0x01; }

Bytes ToBytes(const CSimSecret& secret) { return Bytes(secret.Span().begin(), secret.Span().end()); }

bool IsSm4KeyReference(std::uint16_t wKeyId) {
  const auto byAlg = static_cast<std::uint8_t>(wKeyId >> 8);
  return byAlg == kSimAlgTokenCipher || byAlg == kSimAlgSm4;
}

}  // namespace

// prefix || input of the modulus length.
CSimCard::SReply CSimCard::OnRsaPrivateRaw(const SCommand& command) {
  if (command.byP2 != 0) {
    return Status(kSwWrongP1P2);
  }
  const auto prefix = ParseKeyPrefix(command.rgbData);
  if (!prefix) {
    return Status(kSwWrongData);
  }
  if (const std::uint16_t wSw = CheckAuthCode(prefix->rgbAuthCode); wSw != kSwOk) {
    return Status(wSw);
  }
  const SSimKeyPair* pKey = KeyAt(prefix->wKeyId);
  if (pKey == nullptr || !pKey->rsa) {
    return Status(kSwNotFound);
  }
  if (prefix->rgbRest.size() != pKey->rsa->ModulusLength()) {
    return Status(kSwWrongData);
  }
  if (IsSignatureBlock(prefix->rgbRest) && !ButtonAllows(kSimButtonSign)) {
    return Status(kSwWaitButton);
  }
  const auto result = pKey->rsa->PrivateRaw(prefix->rgbRest);
  if (!result) {
    return Status(kSwWrongData);
  }
  return Data(command, ToBytes(*result));
}

// Phases: 0 starts (RSA: the hash id; SM2: the user id), 1 carries message
// pieces, 2 ends the digest, 3 signs. Every phase carries the auth code and
// the key id of phase 0; anything out of order drops the chain.
CSimCard::SReply CSimCard::OnRsaSignChain(const SCommand& command) { return OnSm2SignChain(command); }

CSimCard::SReply CSimCard::OnSm2SignChain(const SCommand& command) {
  SSimVolatile& v = m_state.v;
  const bool fRsa = command.byIns == 0x58;
  if (command.byP2 != 0 || command.byP1 > kPhaseSign) {
    return Status(kSwWrongP1P2);
  }
  const auto prefix = ParseKeyPrefix(command.rgbData);
  if (!prefix) {
    v.signChain.reset();
    return Status(kSwWrongData);
  }
  if (const std::uint16_t wSw = CheckAuthCode(prefix->rgbAuthCode); wSw != kSwOk) {
    v.signChain.reset();
    return Status(wSw);
  }
  const SSimKeyPair* pKey = KeyAt(prefix->wKeyId);
  if (pKey == nullptr || (fRsa ? !pKey->rsa : !pKey->sm2)) {
    v.signChain.reset();
    return Status(kSwNotFound);
  }
  if (command.byP1 == kPhaseStart) {
    SSimSignChain chain;
    chain.byIns = command.byIns;
    chain.wKeyId = prefix->wKeyId;
    chain.nPhase = kPhaseStart;
    if (fRsa) {
      if (prefix->rgbRest.size() != 1 || !SimDigestInfoPrefix(prefix->rgbRest[0])) {
        v.signChain.reset();
        return Status(kSwWrongData);
      }
      chain.byHashId = prefix->rgbRest[0];
    } else {
      if (prefix->rgbRest.size() > 128) {
        v.signChain.reset();
        return Status(kSwWrongData);
      }
      chain.rgbUserId.assign(prefix->rgbRest.begin(), prefix->rgbRest.end());
    }
    v.signChain = std::move(chain);
    return Status(kSwOk);
  }
  SSimSignChain* pChain = v.signChain ? &*v.signChain : nullptr;
  const bool fInOrder = pChain != nullptr && pChain->byIns == command.byIns && pChain->wKeyId == prefix->wKeyId &&
                        (command.byP1 == kPhaseSign ? pChain->nPhase == kPhaseDigest
                                                    : pChain->nPhase == kPhaseStart || pChain->nPhase == kPhaseData);
  if (!fInOrder) {
    v.signChain.reset();
    return Status(kSwConditions);
  }
  switch (command.byP1) {
    case kPhaseData:
      if (pChain->rgbMessage.size() + prefix->rgbRest.size() > kSimMaxHashedBytes) {
        v.signChain.reset();
        return Status(kSwNoSpace);
      }
      Append(pChain->rgbMessage, prefix->rgbRest);
      pChain->nPhase = kPhaseData;
      return Status(kSwOk);
    case kPhaseDigest: {
      if (!prefix->rgbRest.empty()) {
        v.signChain.reset();
        return Status(kSwWrongData);
      }
      std::optional<Bytes> rgbDigest;
      if (fRsa) {
        rgbDigest = SimDigest(pChain->byHashId, pChain->rgbMessage);
      } else if (const auto rgbZ = pKey->sm2->ZValue(pChain->rgbUserId)) {
        Bytes rgbAll = *rgbZ;
        Append(rgbAll, pChain->rgbMessage);
        rgbDigest = SimSm3(rgbAll);
      }
      if (!rgbDigest) {
        v.signChain.reset();
        return Status(kSwWrongData);
      }
      pChain->rgbDigest = std::move(*rgbDigest);
      pChain->nPhase = kPhaseDigest;
      return Status(kSwOk);
    }
    default: {
      if (!prefix->rgbRest.empty()) {
        v.signChain.reset();
        return Status(kSwWrongData);
      }
      // The chain survives the wait: the host repeats only this phase.
      if (!ButtonAllows(kSimButtonSign)) {
        return Status(kSwWaitButton);
      }
      const auto rgbSignature = fRsa ? pKey->rsa->SignDigest(pChain->byHashId, pChain->rgbDigest)
                                     : pKey->sm2->SignDigest(pChain->rgbDigest);
      v.signChain.reset();
      if (!rgbSignature) {
        return Status(kSwWrongData);
      }
      return Data(command, *rgbSignature);
    }
  }
}

// auth code || input. P2 17: SM2 over SM3(Z || input) with the default id;
// P2 1: RSA-1024, PKCS #1 v1.5 with SHA-1 over the input. The
// administrator device's own PIN unlocks it, so either PIN type will do.
CSimCard::SReply CSimCard::OnSignWithAdminKey(const SCommand& command) {
  if (command.byP2 != kSimAlgRsa1024 && command.byP2 != kSimAlgSm2) {
    return Status(kSwWrongP1P2);
  }
  if (command.rgbData.size() < 16) {
    return Status(kSwWrongData);
  }
  if (const std::uint16_t wSw = CheckAuthCode(command.rgbData.first(16), -1); wSw != kSwOk) {
    return Status(wSw);
  }
  const ByteSpan rgbInput = command.rgbData.subspan(16);
  if (!ButtonAllows(kSimButtonSign)) {
    return Status(kSwWaitButton);
  }
  std::optional<Bytes> rgbSignature;
  if (command.byP2 == kSimAlgSm2) {
    rgbSignature = AdminSm2Key().SignMessage(SimSm2DefaultUserId(), rgbInput);
  } else if (const auto rgbDigest = SimDigest(kSimAlgSha1, rgbInput)) {
    rgbSignature = AdminRsaKey().SignDigest(kSimAlgSha1, *rgbDigest);
  }
  if (!rgbSignature) {
    return Status(kSwWrongData);
  }
  return Data(command, std::move(*rgbSignature));
}

// prefix || the value e (SM3 of Z and the message, made by the host), 1 to
// 44 bytes as the command set allows: a shorter value counts as a smaller
// number, a longer one gives its leftmost 32 bytes, as a digest wider than
// the curve does in ECDSA.
CSimCard::SReply CSimCard::OnSm2SignDigest(const SCommand& command) {
  if (command.byP2 != 0) {
    return Status(kSwWrongP1P2);
  }
  const auto prefix = ParseKeyPrefix(command.rgbData);
  if (!prefix) {
    return Status(kSwWrongData);
  }
  if (const std::uint16_t wSw = CheckAuthCode(prefix->rgbAuthCode); wSw != kSwOk) {
    return Status(wSw);
  }
  const SSimKeyPair* pKey = KeyAt(prefix->wKeyId);
  if (pKey == nullptr || !pKey->sm2) {
    return Status(kSwNotFound);
  }
  if (prefix->rgbRest.empty() || prefix->rgbRest.size() > kMaxSm2DigestLength) {
    return Status(kSwWrongData);
  }
  if (!ButtonAllows(kSimButtonSign)) {
    return Status(kSwWaitButton);
  }
  Bytes rgbE(32, 0);
  const std::size_t cbTaken = std::min<std::size_t>(32, prefix->rgbRest.size());
  std::copy_n(prefix->rgbRest.begin(), cbTaken, rgbE.end() - static_cast<std::ptrdiff_t>(cbTaken));
  const auto rgbSignature = pKey->sm2->SignDigest(rgbE);
  if (!rgbSignature) {
    return Status(kSwWrongData);
  }
  return Data(command, *rgbSignature);
}

// prefix || 04 || x1 || y1 || C2 || C3, 97 (an empty message) to 300 bytes.
CSimCard::SReply CSimCard::OnSm2Decrypt(const SCommand& command) {
  if (command.byP2 != 0) {
    return Status(kSwWrongP1P2);
  }
  const auto prefix = ParseKeyPrefix(command.rgbData);
  if (!prefix) {
    return Status(kSwWrongData);
  }
  if (const std::uint16_t wSw = CheckAuthCode(prefix->rgbAuthCode); wSw != kSwOk) {
    return Status(wSw);
  }
  const SSimKeyPair* pKey = KeyAt(prefix->wKeyId);
  if (pKey == nullptr || !pKey->sm2) {
    return Status(kSwNotFound);
  }
  if (prefix->rgbRest.size() < kSimSm2CipherOverhead || prefix->rgbRest.size() > kMaxSm2CipherLength) {
    return Status(kSwWrongData);
  }
  const auto plain = pKey->sm2->Decrypt(prefix->rgbRest);
  if (!plain) {
    return Status(kSwWrongData);
  }
  SimNotePlaintext(plain->Span(), "plaintext of an SM2 decryption");
  return Data(command, ToBytes(*plain));
}

// 256 (bits of X || Y) || X || Y || plain length (4) || plain.
CSimCard::SReply CSimCard::OnExtSm2Encrypt(const SCommand& command) {
  if (command.byP2 != 0) {
    return Status(kSwWrongP1P2);
  }
  CDataReader reader(command.rgbData);
  const std::uint32_t dwBits = reader.U32();
  const ByteSpan rgbPublic = reader.Take(64);
  const std::uint32_t cbPlain = reader.U32();
  const ByteSpan rgbPlain = reader.Rest();
  if (!reader.Ok() || dwBits != 256 || cbPlain != rgbPlain.size() || rgbPlain.empty() ||
      rgbPlain.size() + kSimSm2CipherOverhead > 224) {
    return Status(kSwWrongData);
  }
  if (!SimSm2PointOnCurve(rgbPublic)) {
    return Status(kSwWrongData);
  }
  auto rgbCipher = SimSm2Encrypt(rgbPublic, rgbPlain);
  if (!rgbCipher) {
    return Status(kSwWrongData);
  }
  return Data(command, std::move(*rgbCipher));
}

// 256 (bits of d) || d || cipher text.
CSimCard::SReply CSimCard::OnExtSm2Decrypt(const SCommand& command) {
  if (command.byP2 != 0) {
    return Status(kSwWrongP1P2);
  }
  CDataReader reader(command.rgbData);
  const std::uint32_t dwBits = reader.U32();
  const ByteSpan rgbD = reader.Take(32);
  const ByteSpan rgbCipher = reader.Rest();
  if (!reader.Ok() || dwBits != 256 || rgbCipher.size() <= kSimSm2CipherOverhead) {
    return Status(kSwWrongData);
  }
  SimNoteSecret(rgbD, "SM2 private key sent for an external decryption");
  const auto key = CSimSm2Key::FromPrivate(rgbD);
  const auto plain = key ? key->Decrypt(rgbCipher) : std::nullopt;
  if (!plain) {
    return Status(kSwWrongData);
  }
  SimNotePlaintext(plain->Span(), "plaintext of an external SM2 decryption");
  return Data(command, ToBytes(*plain));
}

// 256 (bits of d) || d || digest length (4) || digest (32).
CSimCard::SReply CSimCard::OnExtSm2SignHash(const SCommand& command) {
  if (command.byP2 != 0) {
    return Status(kSwWrongP1P2);
  }
  CDataReader reader(command.rgbData);
  const std::uint32_t dwBits = reader.U32();
  const ByteSpan rgbD = reader.Take(32);
  const std::uint32_t cbDigest = reader.U32();
  const ByteSpan rgbDigest = reader.Rest();
  if (!reader.Ok() || dwBits != 256 || cbDigest != 32 || rgbDigest.size() != 32) {
    return Status(kSwWrongData);
  }
  SimNoteSecret(rgbD, "SM2 private key sent for an external signature");
  const auto key = CSimSm2Key::FromPrivate(rgbD);
  const auto rgbSignature = key ? key->SignDigest(rgbDigest) : std::nullopt;
  if (!rgbSignature) {
    return Status(kSwWrongData);
  }
  return Data(command, *rgbSignature);
}

// 00 00 00 00 || key reference (2) || 00 10 || IV (16) || eight zero bytes.
// The reference names a key imported with INS A2; its low byte is the mode
// (1 ECB, anything else CBC), as on the host's own cipher.
CSimCard::SReply CSimCard::OnSymInit(const SCommand& command) {
  SSimVolatile& v = m_state.v;
  if (command.byP2 != 0) {
    return Status(kSwWrongP1P2);
  }
  CDataReader reader(command.rgbData);
  const std::uint32_t dwZero = reader.U32();
  const std::uint16_t wKeyId = reader.U16();
  const std::uint16_t cbIv = reader.U16();
  const ByteSpan rgbIv = reader.Take(16);
  reader.Take(8);
  if (!reader.Done() || cbIv != 16 || dwZero != 0) {
    return Status(kSwWrongData);
  }
  const auto it = m_state.symKeys.find(wKeyId);
  if (it == m_state.symKeys.end()) {
    return Status(kSwNotFound);
  }
  if (!IsSm4KeyReference(wKeyId) || it->second.size() != SimCipherKeyLength(kSimAlgSm4)) {
    return Status(kSwWrongData);
  }
  SSimSymSession session;
  session.fEncrypt = command.byIns == 0xA4;
  session.fEcb = (wKeyId & 0xFF) == kSimModeEcb;
  session.key = it->second;
  session.rgbChain.assign(rgbIv.begin(), rgbIv.end());
  v.symSession = std::move(session);
  return Status(kSwOk);
}

// 00 00 00 00 || whole blocks. The token adds and checks no padding: the
// host's handle does that around the final block.
CSimCard::SReply CSimCard::OnSymUpdate(const SCommand& command) {
  SSimVolatile& v = m_state.v;
  const bool fEncrypt = command.byIns == 0xA8 || command.byIns == 0xAA;
  const bool fFinal = command.byIns == 0xAA || command.byIns == 0xB2;
  if (command.byP2 != 0) {
    return Status(kSwWrongP1P2);
  }
  if (!v.symSession || v.symSession->fEncrypt != fEncrypt) {
    return Status(kSwConditions);
  }
  CDataReader reader(command.rgbData);
  const std::uint32_t dwZero = reader.U32();
  const ByteSpan rgbIn = reader.Rest();
  if (!reader.Ok() || dwZero != 0 || rgbIn.size() % 16 != 0 || rgbIn.size() > 512 ||
      (!fFinal && rgbIn.empty())) {
    if (fFinal) {
      v.symSession.reset();
    }
    return Status(kSwWrongData);
  }
  SSimSymSession& session = *v.symSession;
  const auto out = SimBlockCipher(kSimAlgSm4, fEncrypt, session.fEcb, session.key.Span(),
                                  session.fEcb ? ByteSpan{} : ByteSpan(session.rgbChain), rgbIn);
  if (!out) {
    v.symSession.reset();
    return Status(kSwWrongData);
  }
  SimNotePlaintext(fEncrypt ? rgbIn : out->Span(), "plaintext of a token cipher");
  if (!rgbIn.empty()) {
    const ByteSpan rgbLastCipher = fEncrypt ? out->Span().last(16) : rgbIn.last(16);
    session.rgbChain.assign(rgbLastCipher.begin(), rgbLastCipher.end());
  }
  SReply reply = Data(command, ToBytes(*out));
  if (fFinal) {
    v.symSession.reset();
  }
  return reply;
}

CSimCard::SReply CSimCard::OnSymFinal(const SCommand& command) { return OnSymUpdate(command); }

// One INS, told apart by P2 and the data: P2 = hash id without data starts,
// P2 00 with data feeds, P2 00 without data ends and returns the digest.
CSimCard::SReply CSimCard::OnHash(const SCommand& command) {
  SSimVolatile& v = m_state.v;
  if (command.byP2 != 0) {
    if (!command.rgbData.empty()) {
      return Status(kSwWrongData);
    }
    if (!SimDigestInfoPrefix(command.byP2)) {
      return Status(kSwWrongP1P2);
    }
    v.hashSession = SSimHashSession{command.byP2, {}};
    return Status(kSwOk);
  }
  if (!v.hashSession) {
    return Status(kSwConditions);
  }
  if (!command.rgbData.empty()) {
    if (v.hashSession->rgbData.size() + command.rgbData.size() > kSimMaxHashedBytes) {
      v.hashSession.reset();
      return Status(kSwNoSpace);
    }
    Append(v.hashSession->rgbData, command.rgbData);
    return Status(kSwOk);
  }
  const auto rgbDigest = SimDigest(v.hashSession->byHashId, v.hashSession->rgbData);
  v.hashSession.reset();
  if (!rgbDigest) {
    return Status(kSwWrongData);
  }
  return Data(command, *rgbDigest);
}

}  // namespace zimo::sim
