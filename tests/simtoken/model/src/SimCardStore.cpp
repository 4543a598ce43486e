// A token's persistent state as bytes and back, so that a token can outlive
// the server that simulates it (tools/sim-run.sh --state). The volatile
// part is never saved: a loaded token is as after a power cycle.
#include <zimo/sim/SimCard.h>

#include <algorithm>
#include <cstring>

namespace zimo::sim {
namespace {

// Bump when the layout below changes; an older record is refused, not
// misread.
constexpr char kMagic[] = "zimo-simtoken-state-1";

// The record has no field tags, so each Put helper and its Get twin must agree on order and width.
void PutSecret(CSimWriter& writer, const CSimSecret& secret) { writer.Bytes(secret.Span()); }

CSimSecret GetSecret(CSimReader& reader) {
  Bytes rgb = reader.Bytes();
  CSimSecret secret(rgb);
  std::fill(rgb.begin(), rgb.end(), std::uint8_t{0});
  return secret;
}

// One presence byte, then n, e in four bytes and d. An absent key is the single byte 0.
void PutRsa(CSimWriter& writer, const std::optional<CSimRsaKey>& key) {
  writer.U8(key ? 1 : 0);
  if (key) {
    writer.Bytes(key->Modulus()).Bytes(key->Exponent4());
    PutSecret(writer, key->PrivateExponent());
  }
}

// An absent key is a valid result: it returns true with *pKey empty. False means a failed read, or
// components that FromComponents refuses because they do not form one key.
bool GetRsa(CSimReader& reader, std::optional<CSimRsaKey>* pKey) {
  pKey->reset();
  if (reader.U8() == 0) return reader.Ok();
  const Bytes rgbN = reader.Bytes();
  const Bytes rgbE = reader.Bytes();
  const CSimSecret d = GetSecret(reader);
  if (!reader.Ok()) return false;
  *pKey = CSimRsaKey::FromComponents(rgbN, rgbE, d.Span());
  return pKey->has_value();
}

// Stores the scalar alone; GetSm2 lets FromPrivate work the public point out again, so the two
// halves cannot disagree.
void PutSm2(CSimWriter& writer, const std::optional<CSimSm2Key>& key) {
  writer.U8(key ? 1 : 0);
  if (key) PutSecret(writer, key->PrivateScalar());
}

bool GetSm2(CSimReader& reader, std::optional<CSimSm2Key>* pKey) {
  pKey->reset();
  if (reader.U8() == 0) return reader.Ok();
  const CSimSecret d = GetSecret(reader);
  if (!reader.Ok()) return false;
  *pKey = CSimSm2Key::FromPrivate(d.Span());
  return pKey->has_value();
}

template <std::size_t N>
void GetArray(CSimReader& reader, std::array<std::uint8_t, N>* pArray) {
  const Bytes rgb = reader.Bytes();
  // The length test keeps the copy inside the array.
  if (rgb.size() == N) std::copy(rgb.begin(), rgb.end(), pArray->begin());
}

}  // namespace

Bytes CSimCard::SaveState() const {
  const SSimCardState& s = m_state;
  CSimWriter writer;
  // The family byte comes right after the magic, so LoadState can refuse a token of the other kind
  // before it reads further.
  writer.Str(kMagic).U8(s.identity.byAlgFamily);
  writer.Bytes(s.rgbLabel).Bytes(s.rgbTokenSn).Bytes(s.rgbChipSn);
  writer.U8(s.byCosMajor).U8(s.byCosMinor).U8(s.byHardwareMajor).U8(s.byHardwareMinor);
  writer.U8(s.byFirmwareMajor).U8(s.byFirmwareMinor).U32(s.dwTotalMemory).U16(s.wDeviceWord);
  writer.Bytes(s.rgbAppName).U16(s.wAppId);
  PutSecret(writer, s.extAuthKey);
  PutSm2(writer, s.authSm2);
  PutRsa(writer, s.authRsa);
  writer.Bytes(s.rgbAuthSignature);
  PutRsa(writer, s.challengeKey);
  // Written without a count: both sides walk the same s.pins, so changing the number of PINs
  // changes the layout.
  for (const SSimPin& pin : s.pins) {
    PutSecret(writer, pin.md5);
    writer.U8(pin.byMaxTries).U8(pin.byTriesLeft).U8(pin.fDefault ? 1 : 0);
  }
  writer.U32(static_cast<std::uint32_t>(s.containers.size()));
  for (const SSimContainer& c : s.containers) {
    writer.U8(c.byNo).U8(c.byKeyIdBase).U8(c.byAlgType).U8(c.byReserved).Str(c.strName);
  }
  writer.U32(static_cast<std::uint32_t>(s.keys.size()));
  for (const auto& [wId, key] : s.keys) {
    writer.U16(wId).U8(key.byAlgId);
    PutSm2(writer, key.sm2);
    PutRsa(writer, key.rsa);
  }
  writer.U32(static_cast<std::uint32_t>(s.certs.size()));
  for (const auto& [wId, rgb] : s.certs) writer.U16(wId).Bytes(rgb);
  writer.U32(static_cast<std::uint32_t>(s.files.size()));
  for (const auto& [wId, rgb] : s.files) writer.U16(wId).Bytes(rgb);
  writer.Bytes(s.rgbFlash);
  writer.U32(static_cast<std::uint32_t>(s.symKeys.size()));
  for (const auto& [wId, key] : s.symKeys) {
    writer.U16(wId);
    PutSecret(writer, key);
  }
  writer.U32(static_cast<std::uint32_t>(s.pairedPeers.size()));
  for (const SSimWirelessPeer& peer : s.pairedPeers) writer.U8(peer.byAlgId).Bytes(peer.rgbPublic);
  SimWriteButtonPolicy(writer, s.buttonPolicy);
  return writer.Take();
}

bool CSimCard::LoadState(ByteSpan rgbState) {
  CSimReader reader(rgbState);
  if (reader.Str() != kMagic || reader.U8() != m_state.identity.byAlgFamily || !reader.Ok()) return false;
  // Built aside and taken whole: a record that does not read to its end
  // leaves the token as it was.
  SSimCardState s;
  // The record holds just the family byte of the identity. The rest must be carried over here, or
  // the final move would replace it with defaults.
  s.identity = m_state.identity;
  GetArray(reader, &s.rgbLabel);
  GetArray(reader, &s.rgbTokenSn);
  GetArray(reader, &s.rgbChipSn);
  s.byCosMajor = reader.U8();
  s.byCosMinor = reader.U8();
  s.byHardwareMajor = reader.U8();
  s.byHardwareMinor = reader.U8();
  s.byFirmwareMajor = reader.U8();
  s.byFirmwareMinor = reader.U8();
  s.dwTotalMemory = reader.U32();
  s.wDeviceWord = reader.U16();
  GetArray(reader, &s.rgbAppName);
  s.wAppId = reader.U16();
  s.extAuthKey = GetSecret(reader);
  // After a failure the remaining reads no longer line up with their fields. That does no harm,
  // because bOk stays false and s is thrown away.
  bool bOk = GetSm2(reader, &s.authSm2) && GetRsa(reader, &s.authRsa);
  s.rgbAuthSignature = reader.Bytes();
  bOk = bOk && GetRsa(reader, &s.challengeKey);
  for (SSimPin& pin : s.pins) {
    pin.md5 = GetSecret(reader);
    pin.byMaxTries = reader.U8();
    pin.byTriesLeft = reader.U8();
    pin.fDefault = reader.U8() != 0;
  }
  const std::uint32_t cContainers = reader.U32();
  // The second bound keeps a damaged count from growing the vector past kSimMaxContainers; the
  // check after the loop then refuses such a record instead of cutting it short.
  for (std::uint32_t i = 0; bOk && reader.Ok() && i < cContainers && i < kSimMaxContainers; ++i) {
    SSimContainer c;
    c.byNo = reader.U8();
    c.byKeyIdBase = reader.U8();
    c.byAlgType = reader.U8();
    c.byReserved = reader.U8();
    c.strName = reader.Str();
    s.containers.push_back(std::move(c));
  }
  bOk = bOk && cContainers <= kSimMaxContainers;
  const std::uint32_t cKeys = reader.U32();
  // This count has no upper limit of its own. The loop stops at the first failed read or refused
  // key, so a huge count ends with the data.
  for (std::uint32_t i = 0; bOk && reader.Ok() && i < cKeys; ++i) {
    const std::uint16_t wId = reader.U16();
    // A repeated id reuses the same entry, and the later record replaces both key halves, since
    // GetSm2 and GetRsa reset their target first.
    SSimKeyPair& key = s.keys[wId];
    key.byAlgId = reader.U8();
    bOk = GetSm2(reader, &key.sm2) && GetRsa(reader, &key.rsa);
  }
  const std::uint32_t cCerts = reader.U32();
  for (std::uint32_t i = 0; bOk && reader.Ok() && i < cCerts; ++i) {
    const std::uint16_t wId = reader.U16();
    s.certs[wId] = reader.Bytes();
  }
  const std::uint32_t cFiles = reader.U32();
  for (std::uint32_t i = 0; bOk && reader.Ok() && i < cFiles; ++i) {
    const std::uint16_t wId = reader.U16();
    s.files[wId] = reader.Bytes();
  }
  s.rgbFlash = reader.Bytes();
  const std::uint32_t cSymKeys = reader.U32();
  for (std::uint32_t i = 0; bOk && reader.Ok() && i < cSymKeys; ++i) {
    const std::uint16_t wId = reader.U16();
    s.symKeys[wId] = GetSecret(reader);
  }
  const std::uint32_t cPeers = reader.U32();
  for (std::uint32_t i = 0; bOk && reader.Ok() && i < cPeers; ++i) {
    SSimWirelessPeer peer;
    peer.byAlgId = reader.U8();
    peer.rgbPublic = reader.Bytes();
    s.pairedPeers.push_back(std::move(peer));
  }
  s.buttonPolicy = SimReadButtonPolicy(reader);
  // Trailing bytes count as damage too. The flash image is either absent or exactly kSimFlashSize
  // long.
  if (!bOk || !reader.Done() || !(s.rgbFlash.empty() || s.rgbFlash.size() == kSimFlashSize)) return false;
  // The move also puts a fresh v in place of the old one, so a session or a pending challenge from
  // before the load is gone.
  m_state = std::move(s);
  return true;
}

}  // namespace zimo::sim
