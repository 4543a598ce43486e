// The token's side of the secure channel: its issuer secrets, external
// authentication, the session key the host wraps for it, and the sealed
// bodies of secure commands and replies.
#include <zimo/sim/SimCard.h>
#include <zimo/sim/SimRootKeys.h>

#include "SimCardInternal.h"

namespace zimo::sim {

using namespace card;

namespace {

constexpr std::string_view kProductTag = "ZIMO-Product";

Bytes TaggedPublicKey(ByteSpan rgbPublic) {
  Bytes rgb(kProductTag.begin(), kProductTag.end());
  Append(rgb, rgbPublic);
  return rgb;
}

}  // namespace

// The family byte names the channel cipher: SM4 for 19, two-key triple DES
// for 3. Families whose byte is no 16-byte-key cipher have no channel.
std::uint8_t CSimCard::ChannelAlg() const noexcept {
  const std::uint8_t byFamily = m_state.identity.byAlgFamily;
  return SimCipherKeyLength(byFamily) == 16 ? byFamily : 0;
}

void CSimCard::InstallIdentitySecrets() {
  const ByteSpan rgbMaster = m_state.identity.rgbMasterKey.size() == 16 ? ByteSpan(m_state.identity.rgbMasterKey)
                                                                        : ByteSpan(kSimDefaultMasterKey);
  SimNoteSecret(rgbMaster, "master key");
  if (const std::uint8_t byAlg = ChannelAlg(); byAlg != 0) {
    const Bytes rgbDigest = SimMd5(m_state.rgbChipSn);
    if (auto rgbKey = SimChannelEncrypt(byAlg, rgbMaster, rgbDigest)) {
      m_state.extAuthKey.Assign(ByteSpan(*rgbKey).first(16));
      SimNoteSecret(m_state.extAuthKey.Span(), "external-authentication key");
      OPENSSL_cleanse(rgbKey->data(), rgbKey->size());
    }
  }
  while (m_state.identity.byAlgFamily == kSimFamilySm && !m_state.authSm2) {
    m_state.authSm2 = CSimSm2Key::Generate();
  }
  while (m_state.identity.byAlgFamily != kSimFamilySm && !m_state.authRsa) {
    m_state.authRsa = CSimRsaKey::Generate(1024);
  }
  while (!m_state.challengeKey) {
    m_state.challengeKey = CSimRsaKey::Generate(1024);
  }
  SetAuthKeyTrust(true);
  SetPin(SSimPinSetting{kSimPinUser, kSimDefaultUserPin, kSimDefaultMaxTries, kSimDefaultMaxTries, 1});
  SetPin(SSimPinSetting{kSimPinAdmin, kSimDefaultAdminPin, kSimDefaultMaxTries, kSimDefaultMaxTries, 1});
}

// SM family: SM2 over SM3("ZIMO-Product" || X || Y) in the digest form.
// RSA family: PKCS #1 v1.5 with SHA-1 over "ZIMO-Product" || n || e(4).
void CSimCard::SetAuthKeyTrust(bool fSignedByRoot) {
  SetAuthKeySigner(fSignedByRoot ? ESimAuthSigner::TestRoot : ESimAuthSigner::Stranger);
}

void CSimCard::SetAuthKeySigner(ESimAuthSigner eSigner) {
  if (m_state.authSm2) {
    const CSimSm2Key& signer = eSigner == ESimAuthSigner::TestRoot     ? SimRootKeySm2()
                               : eSigner == ESimAuthSigner::IssuerRoot ? SimIssuerRootKeySm2()
                                                                       : SimStrangerKeySm2();
    const Bytes rgbDigest = SimSm3(TaggedPublicKey(m_state.authSm2->PublicBlob()));
    m_state.rgbAuthSignature = signer.SignDigest(rgbDigest).value_or(Bytes(64, 0));
  } else if (m_state.authRsa) {
    const CSimRsaKey& signer = eSigner == ESimAuthSigner::TestRoot     ? SimRootKeyRsa()
                               : eSigner == ESimAuthSigner::IssuerRoot ? SimIssuerRootKeyRsa()
                                                                       : SimStrangerKeyRsa();
    const auto rgbDigest = SimDigest(kSimAlgSha1, TaggedPublicKey(m_state.authRsa->PublicBlob()));
    m_state.rgbAuthSignature = signer.SignDigest(kSimAlgSha1, rgbDigest.value_or(Bytes{})).value_or(Bytes(128, 0));
  }
}

std::uint16_t CSimCard::OpenSecureBody(std::span<const std::uint8_t> rgbBody, CSimSecret& plain) {
  SSimSession& session = m_state.v.session;
  if (!session.fValid) {
    return kSwNoSession;
  }
  auto opened = SimChannelDecrypt(ChannelAlg(), session.key.Span(), rgbBody);
  if (!opened || opened->size() < 4 || GetBe16(opened->Span(), 0) != session.wRolling) {
    return kSwSessionBroken;
  }
  if (GetBe16(opened->Span(), 2) != opened->size() - 4) {
    return kSwWrongLength;
  }
  plain = std::move(*opened);
  return kSwOk;
}

// Body: Enc_K(next rolling value || BE16(data length) || data). The token
// expects the next secure command to carry the value it just handed out.
std::vector<std::uint8_t> CSimCard::SealSecureReply(std::uint16_t wSw, std::span<const std::uint8_t> rgbData,
                                                    ESimFault eFault) {
  SSimSession& session = m_state.v.session;
  const Bytes rgbNext = SimRandomBytes(2);
  Bytes rgbPlain = rgbNext;
  AppendBe16(rgbPlain, static_cast<std::uint16_t>(rgbData.size()));
  Append(rgbPlain, rgbData);
  session.wRolling = GetBe16(rgbNext, 0);
  if (eFault == ESimFault::WrongRolling) {
    rgbPlain[0] ^= 0x5A;
    rgbPlain[1] ^= 0xA5;
  }
  std::optional<Bytes> rgbBody;
  if (eFault == ESimFault::BadPadding) {
    // Zero bytes up to the block end (a whole block when aligned): no valid
    // padding ends in a zero byte.
    const unsigned nBlock = SimCipherBlockLength(ChannelAlg());
    rgbPlain.resize((rgbPlain.size() / nBlock + 1) * nBlock, 0x00);
    if (auto sealed = SimBlockCipher(ChannelAlg(), true, false, session.key.Span(), {}, rgbPlain)) {
      rgbBody = Bytes(sealed->Span().begin(), sealed->Span().end());
    }
  } else {
    rgbBody = SimChannelEncrypt(ChannelAlg(), session.key.Span(), rgbPlain);
  }
  OPENSSL_cleanse(rgbPlain.data(), rgbPlain.size());
  return SimBuildReplyFrame(wSw, rgbBody.value_or(Bytes{}));
}

// The host sends W = Enc_extAuthKey(K) wrapped under the token's
// authentication key: SM2 (W + 97 bytes) or RSA PKCS #1 v1.5 (128 bytes).
CSimCard::SReply CSimCard::OnSetSessionKey(const SCommand& command) {
  if (command.byP2 != 0) {
    return Status(kSwWrongP1P2);
  }
  const std::uint8_t byAlg = ChannelAlg();
  if (byAlg == 0 || m_state.extAuthKey.empty()) {
    return Status(kSwConditions);
  }
  std::optional<CSimSecret> wrapped;
  if (m_state.authSm2) {
    wrapped = m_state.authSm2->Decrypt(command.rgbData);
  } else if (m_state.authRsa) {
    wrapped = m_state.authRsa->Decrypt(command.rgbData);
  }
  if (!wrapped) {
    return Status(kSwWrongData);
  }
  auto key = SimChannelDecrypt(byAlg, m_state.extAuthKey.Span(), wrapped->Span());
  if (!key || key->size() != 16) {
    return Status(kSwWrongData);
  }
  SSimSession& session = m_state.v.session;
  session.wRolling = GetBe16(key->Span(), 0);
  SimNoteSecret(key->Span(), "session key");
  session.key = std::move(*key);
  session.fValid = true;
  return Status(kSwOk);
}

// P1 00 hands out a challenge; P1 01 takes Enc_extAuthKey(challenge).
CSimCard::SReply CSimCard::OnExternalAuth(const SCommand& command) {
  SSimVolatile& v = m_state.v;
  if (command.byP2 != 0) {
    return Status(kSwWrongP1P2);
  }
  if (command.byP1 == 0) {
    if (!command.rgbData.empty()) {
      return Status(kSwWrongData);
    }
    const SReply reply = Data(command, SimRandomBytes(16));
    if (reply.wSw == kSwOk) {
      v.extAuthChallenge = reply.rgbData;
    }
    return reply;
  }
  if (command.byP1 != 1) {
    return Status(kSwWrongP1P2);
  }
  if (!v.extAuthChallenge || ChannelAlg() == 0) {
    return Status(kSwConditions);
  }
  const Bytes rgbChallenge = *v.extAuthChallenge;
  v.extAuthChallenge.reset();
  const auto rgbExpected = SimChannelEncrypt(ChannelAlg(), m_state.extAuthKey.Span(), rgbChallenge);
  v.fExternalAuthDone = rgbExpected && SimEqualConstTime(*rgbExpected, command.rgbData);
  return Status(v.fExternalAuthDone ? kSwOk : kSwSecurityStatus);
}

}  // namespace zimo::sim
