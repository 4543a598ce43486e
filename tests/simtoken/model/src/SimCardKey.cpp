// Key commands: random numbers, key-pair generation and import, public-key
// export, symmetric keys, and the certificates beside the key pairs.
//
// Key-pair import layouts (the token's choice, the host only moves bytes):
// - RSA: modulus (k) || private exponent (k) || public exponent (4 bytes,
//   or 3 without its leading zero) || zero fill, 512 bytes for k = 128 and
//   768 for k = 256. Wrapped (finish P2 01): those bytes encrypted in ECB
//   without padding under the symmetric key of the ImportEncSymKey just
//   before, SM4 on the SM family and two-key triple DES on the RSA family.
// - SM2: X || Y || d (96 bytes) or d alone (32). Wrapped: those bytes as
//   an SM2 cipher text 04 || x1 || y1 || C2 || C3 (129 or 193 bytes) to the
//   SM2 key pair of that key id (or, when that id holds none, to the other
//   pair of its container), the order the token's decryption takes.
// - ImportEncSymKey: a 16-byte key encrypted to the key pair of that key id
//   (or, when that id holds none, to the other pair of its container): SM2
//   04 || x1 || y1 || C2 || C3, or RSA PKCS #1 v1.5.
//
// ECC key agreement: the two ends trade temporary SM2 public keys and both
// derive KDF(x || y of [own temporary d] peer's temporary point), 16 bytes,
// kept as a token symmetric key under the reference the command names. The
// static keys and the ids travel and are checked for form, but the
// derivation uses the temporary keys alone. A public-key block is X || Y.
#include <zimo/sim/SimCard.h>

#include "SimCardInternal.h"

namespace zimo::sim {

using namespace card;

namespace {

bool IsPieceControl(std::uint8_t byP1) { return byP1 == 0xA0 || byP1 == 0xA1 || byP1 == 0xB0 || byP1 == 0xB1; }

std::size_t RsaImportSize(std::uint8_t byAlgId) { return byAlgId == kSimAlgRsa2048 ? 768 : 512; }

std::optional<CSimRsaKey> ParseRsaKeyPair(ByteSpan rgb, std::size_t k) {
  for (const std::size_t cbE : {4, 3}) {
    if (auto key = CSimRsaKey::FromComponents(rgb.first(k), rgb.subspan(2 * k, cbE), rgb.subspan(k, k))) {
      if (key->ModulusLength() == k) {
        return key;
      }
    }
  }
  return std::nullopt;
}

std::uint8_t WrapAlg(std::uint8_t byFamily) { return byFamily == kSimFamilySm ? kSimAlgSm4 : kSimAlg3Des2Key; }

// Limits of the command set's data buffers.
constexpr std::size_t kMaxSymKeyLength = 504;
constexpr std::size_t kMaxWrappedKeyLength = 492;

}  // namespace

// Certificates: P1 A1/B1 on the first piece, B0/B1 on the last. Pieces
// collect aside and replace the stored certificate only with the last one,
// so a write cut short leaves the old certificate as it was.
CSimCard::SReply CSimCard::OnWriteCert(const SCommand& command) {
  SSimVolatile& v = m_state.v;
  if (command.byP2 != 0 || !IsPieceControl(command.byP1)) {
    return Status(kSwWrongP1P2);
  }
  const auto prefix = ParseKeyPrefix(command.rgbData);
  if (!prefix) {
    return Status(kSwWrongData);
  }
  CDataReader reader(prefix->rgbRest);
  const std::uint16_t wOffset = reader.U16();
  const std::uint16_t cbPiece = reader.U16();
  const ByteSpan rgbPiece = reader.Rest();
  if (!reader.Ok() || cbPiece != rgbPiece.size() || rgbPiece.empty()) {
    return Status(kSwWrongData);
  }
  if (const std::uint16_t wSw = CheckAuthCode(prefix->rgbAuthCode); wSw != kSwOk) {
    return Status(wSw);
  }
  if (ContainerOfKeyId(prefix->wKeyId) == nullptr) {
    return Status(kSwNotFound);
  }
  const bool fFirst = (command.byP1 & 0x01) != 0;
  const bool fLast = (command.byP1 & 0xF0) == 0xB0;
  if (fFirst) {
    v.certWrite = SSimCertWrite{prefix->wKeyId, {}};
  } else if (!v.certWrite || v.certWrite->wKeyId != prefix->wKeyId) {
    v.certWrite.reset();
    return Status(kSwConditions);
  }
  SSimCertWrite& pending = *v.certWrite;
  if (wOffset != pending.rgbData.size()) {
    v.certWrite.reset();
    return Status(kSwWrongOffset);
  }
  if (pending.rgbData.size() + rgbPiece.size() > kSimCertFileSize) {
    v.certWrite.reset();
    return Status(kSwNoSpace);
  }
  Append(pending.rgbData, rgbPiece);
  if (fLast) {
    m_state.certs[pending.wKeyId] = std::move(pending.rgbData);
    v.certWrite.reset();
  }
  return Status(kSwOk);
}

// P1 00: 00 00 || key id || offset; the bytes from the offset, as many as Le
// asks, from a 2560-byte area that reads as zeros past the certificate.
// P1 01: a first value the command set leaves open (any is taken) || key
// id; the SHA-1 digest of the stored certificate.
CSimCard::SReply CSimCard::OnReadCert(const SCommand& command) {
  if (command.byP2 != 0 || command.byP1 > 1) {
    return Status(kSwWrongP1P2);
  }
  CDataReader reader(command.rgbData);
  const std::uint16_t wZero = reader.U16();
  const std::uint16_t wKeyId = reader.U16();
  const std::uint16_t wOffset = command.byP1 == 0 ? reader.U16() : 0;
  if (!reader.Done() || (command.byP1 == 0 && wZero != 0)) {
    return Status(kSwWrongData);
  }
  if (ContainerOfKeyId(wKeyId) == nullptr) {
    return Status(kSwNotFound);
  }
  const auto it = m_state.certs.find(wKeyId);
  if (command.byP1 == 1) {
    if (it == m_state.certs.end()) {
      return Status(kSwNotFound);
    }
    return Data(command, SimDigest(kSimAlgSha1, it->second).value_or(Bytes{}));
  }
  if (wOffset > kSimCertFileSize) {
    return Status(kSwWrongOffset);
  }
  Bytes rgbArea = it == m_state.certs.end() ? Bytes{} : it->second;
  rgbArea.resize(kSimCertFileSize, 0);
  const std::size_t cb = std::min<std::size_t>(command.wLe, kSimCertFileSize - wOffset);
  const auto itStart = rgbArea.begin() + wOffset;
  return Data(command, Bytes(itStart, itStart + static_cast<std::ptrdiff_t>(cb)));
}

CSimCard::SReply CSimCard::OnGenRandom(const SCommand& command) {
  if (command.byP2 != 0) {
    return Status(kSwWrongP1P2);
  }
  if (!command.rgbData.empty()) {
    return Status(kSwWrongData);
  }
  return Data(command, SimRandomBytes(command.wLe));
}

// P1 algorithm (1 RSA-1024, 7 RSA-2048); prefix || public exponent (4).
CSimCard::SReply CSimCard::OnGenRsaKeyPair(const SCommand& command) {
  if (command.byP2 != 0 || (command.byP1 != kSimAlgRsa1024 && command.byP1 != kSimAlgRsa2048)) {
    return Status(kSwWrongP1P2);
  }
  const auto prefix = ParseKeyPrefix(command.rgbData);
  if (!prefix || prefix->rgbRest.size() != 4) {
    return Status(kSwWrongData);
  }
  if (const std::uint16_t wSw = CheckAuthCode(prefix->rgbAuthCode); wSw != kSwOk) {
    return Status(wSw);
  }
  if (ContainerOfKeyId(prefix->wKeyId) == nullptr) {
    return Status(kSwNotFound);
  }
  const std::uint32_t dwExponent = CDataReader(prefix->rgbRest).U32();
  if (dwExponent < 3 || dwExponent % 2 == 0) {
    return Status(kSwWrongData);
  }
  auto key = CSimRsaKey::Generate(command.byP1 == kSimAlgRsa2048 ? 2048 : 1024, dwExponent);
  if (!key) {
    return Status(kSwConditions);
  }
  SSimKeyPair keyPair;
  keyPair.byAlgId = command.byP1;
  keyPair.rsa = std::move(key);
  StoreKeyPair(prefix->wKeyId, std::move(keyPair));
  return Status(kSwOk);
}

// P1 00, P2 piece index: prefix || up to 256 key-pair bytes.
// P1 01, P2 wrapped flag: prefix || algorithm id.
CSimCard::SReply CSimCard::OnImportRsaKeyPair(const SCommand& command) {
  SSimVolatile& v = m_state.v;
  if (command.byP1 > 1 || (command.byP1 == 1 && command.byP2 > 1)) {
    return Status(kSwWrongP1P2);
  }
  const auto prefix = ParseKeyPrefix(command.rgbData);
  if (!prefix) {
    return Status(kSwWrongData);
  }
  if (const std::uint16_t wSw = CheckAuthCode(prefix->rgbAuthCode); wSw != kSwOk) {
    v.rsaImport.reset();
    return Status(wSw);
  }
  if (ContainerOfKeyId(prefix->wKeyId) == nullptr) {
    v.rsaImport.reset();
    return Status(kSwNotFound);
  }
  if (command.byP1 == 0) {
    if (prefix->rgbRest.empty() || prefix->rgbRest.size() > 256) {
      v.rsaImport.reset();
      return Status(kSwWrongData);
    }
    if (command.byP2 == 0) {
      v.rsaImport = SSimRsaImport{prefix->wKeyId, 0, {}};
    } else if (!v.rsaImport || v.rsaImport->wKeyId != prefix->wKeyId || v.rsaImport->byNextPiece != command.byP2) {
      v.rsaImport.reset();
      return Status(kSwConditions);
    }
    SSimRsaImport& import = *v.rsaImport;
    if (import.data.size() + prefix->rgbRest.size() > 768) {
      v.rsaImport.reset();
      return Status(kSwNoSpace);
    }
    Bytes rgbAll(import.data.Span().begin(), import.data.Span().end());
    Append(rgbAll, prefix->rgbRest);
    import.data.Assign(rgbAll);
    OPENSSL_cleanse(rgbAll.data(), rgbAll.size());
    ++import.byNextPiece;
    return Status(kSwOk);
  }
  if (prefix->rgbRest.size() != 1) {
    v.rsaImport.reset();
    return Status(kSwWrongData);
  }
  const std::uint8_t byAlgId = prefix->rgbRest[0];
  if (!v.rsaImport || v.rsaImport->wKeyId != prefix->wKeyId) {
    v.rsaImport.reset();
    return Status(kSwConditions);
  }
  const SSimRsaImport import = std::move(*v.rsaImport);
  v.rsaImport.reset();
  if (byAlgId != kSimAlgRsa1024 && byAlgId != kSimAlgRsa2048) {
    return Status(kSwWrongData);
  }
  if (import.data.size() != RsaImportSize(byAlgId)) {
    return Status(kSwWrongData);
  }
  CSimSecret plain = import.data;
  if (command.byP2 == 1) {
    if (!v.unwrapKey || v.unwrapKey->wKeyId != prefix->wKeyId) {
      return Status(kSwConditions);
    }
    auto opened = SimBlockCipher(WrapAlg(m_state.identity.byAlgFamily), false, true, v.unwrapKey->key.Span(), {},
                                 import.data.Span());
    v.unwrapKey.reset();
    if (!opened) {
      return Status(kSwWrongData);
    }
    plain = std::move(*opened);
  }
  auto key = ParseRsaKeyPair(plain.Span(), byAlgId == kSimAlgRsa2048 ? 256 : 128);
  if (!key) {
    return Status(kSwWrongData);
  }
  SSimKeyPair keyPair;
  keyPair.byAlgId = byAlgId;
  keyPair.rsa = std::move(key);
  StoreKeyPair(prefix->wKeyId, std::move(keyPair));
  return Status(kSwOk);
}

// prefix.
CSimCard::SReply CSimCard::OnGenSm2KeyPair(const SCommand& command) {
  if (command.byP2 != 0) {
    return Status(kSwWrongP1P2);
  }
  const auto prefix = ParseKeyPrefix(command.rgbData);
  if (!prefix || !prefix->rgbRest.empty()) {
    return Status(kSwWrongData);
  }
  if (const std::uint16_t wSw = CheckAuthCode(prefix->rgbAuthCode); wSw != kSwOk) {
    return Status(wSw);
  }
  if (ContainerOfKeyId(prefix->wKeyId) == nullptr) {
    return Status(kSwNotFound);
  }
  auto key = CSimSm2Key::Generate();
  if (!key) {
    return Status(kSwConditions);
  }
  SSimKeyPair keyPair;
  keyPair.byAlgId = kSimAlgSm2;
  keyPair.sm2 = std::move(key);
  StoreKeyPair(prefix->wKeyId, std::move(keyPair));
  return Status(kSwOk);
}

// prefix || X || Y || d, or prefix || d.
CSimCard::SReply CSimCard::OnImportSm2KeyPair(const SCommand& command) {
  if (command.byP2 != 0) {
    return Status(kSwWrongP1P2);
  }
  const auto prefix = ParseKeyPrefix(command.rgbData);
  const std::size_t cbData = prefix ? prefix->rgbRest.size() : 0;
  const bool fWrapped = cbData == 32 + kSimSm2CipherOverhead || cbData == 96 + kSimSm2CipherOverhead;
  if (!prefix || (cbData != 96 && cbData != 32 && !fWrapped)) {
    return Status(kSwWrongData);
  }
  if (const std::uint16_t wSw = CheckAuthCode(prefix->rgbAuthCode); wSw != kSwOk) {
    return Status(wSw);
  }
  if (ContainerOfKeyId(prefix->wKeyId) == nullptr) {
    return Status(kSwNotFound);
  }
  std::optional<CSimSecret> unwrapped;
  if (fWrapped) {
    const SSimKeyPair* pWrapping = KeyAt(prefix->wKeyId);
    if (pWrapping == nullptr) {
      pWrapping = KeyAt(static_cast<std::uint16_t>(prefix->wKeyId ^ 0x03));
    }
    if (pWrapping == nullptr || !pWrapping->sm2) {
      return Status(kSwNotFound);
    }
    unwrapped = pWrapping->sm2->Decrypt(prefix->rgbRest);
    if (!unwrapped) {
      return Status(kSwWrongData);
    }
    SimNoteSecret(unwrapped->Span(), "unwrapped SM2 key pair");
  }
  const ByteSpan rgbPair = unwrapped ? unwrapped->Span() : prefix->rgbRest;
  auto key = CSimSm2Key::FromPrivate(rgbPair.last(32));
  if (!key || (rgbPair.size() == 96 && !SimEqualConstTime(key->PublicBlob(), rgbPair.first(64)))) {
    return Status(kSwWrongData);
  }
  SSimKeyPair keyPair;
  keyPair.byAlgId = kSimAlgSm2;
  keyPair.sm2 = std::move(key);
  StoreKeyPair(prefix->wKeyId, std::move(keyPair));
  return Status(kSwOk);
}

// 00 00 || key id: SM2 X || Y, or RSA modulus || exponent (4).
CSimCard::SReply CSimCard::OnExportPublicKey(const SCommand& command) {
  if (command.byP2 != 0) {
    return Status(kSwWrongP1P2);
  }
  CDataReader reader(command.rgbData);
  const std::uint16_t wZero = reader.U16();
  const std::uint16_t wKeyId = reader.U16();
  if (!reader.Done() || wZero != 0) {
    return Status(kSwWrongData);
  }
  const SSimKeyPair* pKey = KeyAt(wKeyId);
  if (pKey == nullptr) {
    return Status(kSwNotFound);
  }
  return Data(command, pKey->PublicBlob());
}

// prefix || the wrapped key (1 to 492 bytes).
CSimCard::SReply CSimCard::OnImportEncSymKey(const SCommand& command) {
  SSimVolatile& v = m_state.v;
  if (command.byP2 != 0) {
    return Status(kSwWrongP1P2);
  }
  const auto prefix = ParseKeyPrefix(command.rgbData);
  if (!prefix || prefix->rgbRest.empty() || prefix->rgbRest.size() > kMaxWrappedKeyLength) {
    return Status(kSwWrongData);
  }
  if (const std::uint16_t wSw = CheckAuthCode(prefix->rgbAuthCode); wSw != kSwOk) {
    return Status(wSw);
  }
  const SSimKeyPair* pKey = KeyAt(prefix->wKeyId);
  if (pKey == nullptr) {
    pKey = KeyAt(static_cast<std::uint16_t>(prefix->wKeyId ^ 0x03));
  }
  if (pKey == nullptr) {
    return Status(kSwNotFound);
  }
  const auto key = pKey->sm2 ? pKey->sm2->Decrypt(prefix->rgbRest) : pKey->rsa->Decrypt(prefix->rgbRest);
  if (!key || key->size() != 16) {
    return Status(kSwWrongData);
  }
  SimNoteSecret(key->Span(), "unwrapping key");
  v.unwrapKey = SSimUnwrapKey{prefix->wKeyId, *key};
  return Status(kSwOk);
}

// 00 00 00 00 || key reference (2) || key length (2) || key, 1 to 504 bytes
// as the command set allows; the cipher that uses the key checks its length.
CSimCard::SReply CSimCard::OnImportSymKey(const SCommand& command) {
  if (command.byP2 != 0) {
    return Status(kSwWrongP1P2);
  }
  CDataReader reader(command.rgbData);
  const std::uint32_t dwZero = reader.U32();
  const std::uint16_t wKeyId = reader.U16();
  const std::uint16_t cbKey = reader.U16();
  const ByteSpan rgbKey = reader.Rest();
  if (!reader.Ok() || dwZero != 0 || cbKey != rgbKey.size() || cbKey == 0 || cbKey > kMaxSymKeyLength) {
    return Status(kSwWrongData);
  }
  SimNoteSecret(rgbKey, "imported symmetric key");
  m_state.symKeys[wKeyId] = CSimSecret(rgbKey);
  return Status(kSwOk);
}

namespace {

constexpr std::uint32_t kAgreementBits = 256;

// bits (4) || X || Y: what the agreement commands answer, behind a 4-byte handle.
Bytes AgreementReply(std::uint32_t dwHandle, const CSimSm2Key& temporary) {
  Bytes rgb(8, 0);
  PutBe32(rgb, 0, dwHandle);
  PutBe32(rgb, 4, kAgreementBits);
  Append(rgb, temporary.PublicBlob());
  return rgb;
}

}  // namespace

// Key reference (2) || 256 (bits of X || Y) || X || Y || 17: the symmetric
// key under that reference, SM2-encrypted to the given public key.
CSimCard::SReply CSimCard::OnExportSessionKey(const SCommand& command) {
  if (command.byP2 != 0) {
    return Status(kSwWrongP1P2);
  }
  CDataReader reader(command.rgbData);
  const std::uint16_t wKeyRef = reader.U16();
  const std::uint32_t dwBits = reader.U32();
  const ByteSpan rgbPublic = reader.Take(64);
  const std::uint16_t wAlg = reader.U16();
  if (!reader.Done() || dwBits != 256) {
    return Status(kSwWrongData);
  }
  if (wAlg != kSimAlgSm2) {
    return Status(kSwWrongData);
  }
  const auto it = m_state.symKeys.find(wKeyRef);
  if (it == m_state.symKeys.end()) {
    return Status(kSwNotFound);
  }
  auto rgbWrapped = SimSm2Encrypt(rgbPublic, it->second.Span());
  if (!rgbWrapped) {
    return Status(kSwWrongData);
  }
  return Data(command, std::move(*rgbWrapped));
}

// The sponsor's first step. Key id (2) || 17 (2) || 256 (2) || id length (4)
// || id. Answers a handle and a temporary public key.
CSimCard::SReply CSimCard::OnAgreementData(const SCommand& command) {
  SSimVolatile& v = m_state.v;
  if (command.byP2 != 0) {
    return Status(kSwWrongP1P2);
  }
  CDataReader reader(command.rgbData);
  const std::uint16_t wKeyId = reader.U16();
  const std::uint16_t wAlg = reader.U16();
  const std::uint16_t wBits = reader.U16();
  const std::uint32_t cbId = reader.U32();
  const ByteSpan rgbId = reader.Rest();
  if (!reader.Ok() || cbId != rgbId.size() || wAlg != kSimAlgSm2 || wBits != kAgreementBits) {
    return Status(kSwWrongData);
  }
  if (v.nVerifiedPin != kSimPinUser) {
    return Status(kSwSecurityStatus);
  }
  const SSimKeyPair* pKey = KeyAt(wKeyId);
  if (pKey == nullptr || !pKey->sm2) {
    return Status(kSwNotFound);
  }
  auto temporary = CSimSm2Key::Generate();
  if (!temporary) {
    return Status(kSwConditions);
  }
  const std::uint32_t dwHandle = v.dwNextAgreement++;
  SReply reply = Data(command, AgreementReply(dwHandle, *temporary));
  if (reply.wSw == kSwOk) {
    v.agreements.insert_or_assign(dwHandle, SSimAgreement{wKeyId, std::move(*temporary)});
  }
  return reply;
}

// The responder's one step. Key id (2) || 17 (2) || key reference (2) ||
// sponsor's key (64) || sponsor's temporary key (64) || sponsor id length (4)
// || sponsor id || own id length (4) || own id. Keeps the agreed key under
// the reference and answers its own temporary key (handle 0).
CSimCard::SReply CSimCard::OnAgreementDataAndKey(const SCommand& command) {
  if (command.byP2 != 0) {
    return Status(kSwWrongP1P2);
  }
  CDataReader reader(command.rgbData);
  const std::uint16_t wKeyId = reader.U16();
  const std::uint16_t wAlg = reader.U16();
  const std::uint16_t wKeyRef = reader.U16();
  reader.Take(64);
  const ByteSpan rgbPeerTemporary = reader.Take(64);
  const std::uint32_t cbSponsorId = reader.U32();
  reader.Take(cbSponsorId);
  const std::uint32_t cbOwnId = reader.U32();
  reader.Take(cbOwnId);
  if (!reader.Done() || wAlg != kSimAlgSm2) {
    return Status(kSwWrongData);
  }
  if (m_state.v.nVerifiedPin != kSimPinUser) {
    return Status(kSwSecurityStatus);
  }
  const SSimKeyPair* pKey = KeyAt(wKeyId);
  if (pKey == nullptr || !pKey->sm2) {
    return Status(kSwNotFound);
  }
  const auto temporary = CSimSm2Key::Generate();
  const auto key = temporary ? temporary->Agree(rgbPeerTemporary) : std::nullopt;
  if (!key) {
    return Status(kSwWrongData);
  }
  SReply reply = Data(command, AgreementReply(0, *temporary));
  if (reply.wSw == kSwOk) {
    SimNoteSecret(key->Span(), "agreed symmetric key");
    m_state.symKeys[wKeyRef] = *key;
  }
  return reply;
}

// The sponsor's second step. Key reference (2) || 17 (2) || handle (4) ||
// responder's key (64) || responder's temporary key (64) || responder id
// length (4) || responder id. Keeps the agreed key under the reference and
// answers the reference (4).
CSimCard::SReply CSimCard::OnAgreementKey(const SCommand& command) {
  SSimVolatile& v = m_state.v;
  if (command.byP2 != 0) {
    return Status(kSwWrongP1P2);
  }
  CDataReader reader(command.rgbData);
  const std::uint16_t wKeyRef = reader.U16();
  const std::uint16_t wAlg = reader.U16();
  const std::uint32_t dwHandle = reader.U32();
  reader.Take(64);
  const ByteSpan rgbPeerTemporary = reader.Take(64);
  const std::uint32_t cbId = reader.U32();
  reader.Take(cbId);
  if (!reader.Done() || wAlg != kSimAlgSm2) {
    return Status(kSwWrongData);
  }
  const auto it = v.agreements.find(dwHandle);
  if (it == v.agreements.end()) {
    return Status(kSwNotFound);
  }
  const SSimAgreement agreement = std::move(it->second);
  v.agreements.erase(it);
  const auto key = agreement.temporary.Agree(rgbPeerTemporary);
  if (!key) {
    return Status(kSwWrongData);
  }
  Bytes rgbReply(4, 0);
  PutBe32(rgbReply, 0, wKeyRef);
  SReply reply = Data(command, std::move(rgbReply));
  if (reply.wSw == kSwOk) {
    SimNoteSecret(key->Span(), "agreed symmetric key");
    m_state.symKeys[wKeyRef] = *key;
  }
  return reply;
}

}  // namespace zimo::sim
