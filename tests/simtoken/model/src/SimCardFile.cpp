// File commands: COS data files by 16-bit id (the token log lives in 0xA000)
// and the application record.
//
// A new file reads as 0xFF bytes, like erased flash: the product's log
// writer takes 0xFF for an empty entry.
#include <zimo/sim/SimCard.h>

#include "SimCardInternal.h"

namespace zimo::sim {

using namespace card;

namespace {

// File-information type 1: id (2), size (2), type 01 (transparent binary),
// read access 00 (always), write access 00 (always), 13 reserved zero bytes.
Bytes FileInfoRecord(std::uint16_t wFileId, std::size_t cbFile) {
  Bytes rgb(20, 0);
  PutBe16(rgb, 0, wFileId);
  PutBe16(rgb, 2, static_cast<std::uint16_t>(cbFile));
  rgb[4] = 0x01;
  return rgb;
}

bool IsPieceControl(std::uint8_t byP1) { return byP1 == 0xA0 || byP1 == 0xA1 || byP1 == 0xB0 || byP1 == 0xB1; }

}  // namespace

// Application id (2) || name (at most 32 bytes); administrator only.
CSimCard::SReply CSimCard::OnCreateApplication(const SCommand& command) {
  if (command.byP2 != 0) {
    return Status(kSwWrongP1P2);
  }
  if (command.rgbData.size() < 3 || command.rgbData.size() > 2 + m_state.rgbAppName.size()) {
    return Status(kSwWrongData);
  }
  if (m_state.v.nVerifiedPin != kSimPinAdmin) {
    return Status(kSwSecurityStatus);
  }
  m_state.wAppId = GetBe16(command.rgbData, 0);
  m_state.rgbAppName.fill(0);
  std::copy(command.rgbData.begin() + 2, command.rgbData.end(), m_state.rgbAppName.begin());
  return Status(kSwOk);
}

// Name (32) || id (2) || version 01 00 || most containers (2) || containers
// (2) || user PIN most and left tries || administrator PIN most and left
// tries || 28 zero bytes: 72 bytes.
CSimCard::SReply CSimCard::OnOpenApplication(const SCommand& command) {
  if (command.byP2 != 0) {
    return Status(kSwWrongP1P2);
  }
  if (command.rgbData.size() != 2) {
    return Status(kSwWrongData);
  }
  Bytes rgb(m_state.rgbAppName.begin(), m_state.rgbAppName.end());
  AppendBe16(rgb, m_state.wAppId);
  AppendBe16(rgb, 0x0100);
  AppendBe16(rgb, static_cast<std::uint16_t>(kSimMaxContainers));
  AppendBe16(rgb, static_cast<std::uint16_t>(m_state.containers.size()));
  rgb.push_back(m_state.identity.byUnlockMode);
  for (const std::uint8_t byType : {kSimPinUser, kSimPinAdmin}) {
    rgb.push_back(m_state.pins[byType].byMaxTries);
    rgb.push_back(m_state.pins[byType].byTriesLeft);
  }
  rgb.resize(72, 0);
  return Data(command, std::move(rgb));
}

// 00 00 || id || size.
CSimCard::SReply CSimCard::OnCreateDataFile(const SCommand& command) {
  if (command.byP2 != 0) {
    return Status(kSwWrongP1P2);
  }
  CDataReader reader(command.rgbData);
  const std::uint16_t wZero = reader.U16();
  const std::uint16_t wFileId = reader.U16();
  const std::uint16_t cbFile = reader.U16();
  if (!reader.Done() || wZero != 0) {
    return Status(kSwWrongData);
  }
  if (cbFile == 0 || cbFile > kSimMaxFileSize) {
    return Status(kSwWrongData);
  }
  if (m_state.files.contains(wFileId)) {
    return Status(kSwExists);
  }
  if (m_state.files.size() >= kSimMaxFiles || UsedMemory() + cbFile > m_state.dwTotalMemory) {
    return Status(kSwNoSpace);
  }
  m_state.files.emplace(wFileId, Bytes(cbFile, 0xFF));
  return Status(kSwOk);
}

// 00 00 || id.
CSimCard::SReply CSimCard::OnDeleteDataFile(const SCommand& command) {
  if (command.byP2 != 0) {
    return Status(kSwWrongP1P2);
  }
  CDataReader reader(command.rgbData);
  const std::uint16_t wZero = reader.U16();
  const std::uint16_t wFileId = reader.U16();
  if (!reader.Done() || wZero != 0) {
    return Status(kSwWrongData);
  }
  return Status(m_state.files.erase(wFileId) != 0 ? kSwOk : kSwFileNotFound);
}

// 00 00 || id. P1 00: the size (2, big-endian); P1 01: the 20-byte record.
CSimCard::SReply CSimCard::OnGetFileInfo(const SCommand& command) {
  if (command.byP2 != 0 || command.byP1 > 1) {
    return Status(kSwWrongP1P2);
  }
  CDataReader reader(command.rgbData);
  const std::uint16_t wZero = reader.U16();
  const std::uint16_t wFileId = reader.U16();
  if (!reader.Done() || wZero != 0) {
    return Status(kSwWrongData);
  }
  const auto it = m_state.files.find(wFileId);
  if (it == m_state.files.end()) {
    return Status(kSwFileNotFound);
  }
  if (command.byP1 == 0) {
    Bytes rgb(2);
    PutBe16(rgb, 0, static_cast<std::uint16_t>(it->second.size()));
    return Data(command, std::move(rgb));
  }
  return Data(command, FileInfoRecord(wFileId, it->second.size()));
}

// 00 00 || id || offset: what Le asks for, at most to the end of the file.
CSimCard::SReply CSimCard::OnReadFile(const SCommand& command) {
  if (command.byP2 != 0) {
    return Status(kSwWrongP1P2);
  }
  CDataReader reader(command.rgbData);
  const std::uint16_t wZero = reader.U16();
  const std::uint16_t wFileId = reader.U16();
  const std::uint16_t wOffset = reader.U16();
  if (!reader.Done() || wZero != 0) {
    return Status(kSwWrongData);
  }
  const auto it = m_state.files.find(wFileId);
  if (it == m_state.files.end()) {
    return Status(kSwFileNotFound);
  }
  const Bytes& rgbFile = it->second;
  if (wOffset >= rgbFile.size()) {
    return Status(kSwWrongOffset);
  }
  const std::size_t cb = std::min<std::size_t>({command.wLe, 256, rgbFile.size() - wOffset});
  const auto itStart = rgbFile.begin() + wOffset;
  return Data(command, Bytes(itStart, itStart + static_cast<std::ptrdiff_t>(cb)));
}

// P1 piece control; 00 00 || id || offset || length || the piece. Files are
// written through: each piece lands at once.
CSimCard::SReply CSimCard::OnWriteFile(const SCommand& command) {
  if (command.byP2 != 0 || !IsPieceControl(command.byP1)) {
    return Status(kSwWrongP1P2);
  }
  CDataReader reader(command.rgbData);
  const std::uint16_t wZero = reader.U16();
  const std::uint16_t wFileId = reader.U16();
  const std::uint16_t wOffset = reader.U16();
  const std::uint16_t cbPiece = reader.U16();
  const ByteSpan rgbPiece = reader.Rest();
  if (!reader.Ok() || wZero != 0 || cbPiece != rgbPiece.size() || rgbPiece.empty() || rgbPiece.size() > 256) {
    return Status(kSwWrongData);
  }
  const auto it = m_state.files.find(wFileId);
  if (it == m_state.files.end()) {
    return Status(kSwFileNotFound);
  }
  Bytes& rgbFile = it->second;
  if (std::size_t{wOffset} + rgbPiece.size() > rgbFile.size()) {
    return Status(kSwWrongOffset);
  }
  std::copy(rgbPiece.begin(), rgbPiece.end(), rgbFile.begin() + wOffset);
  return Status(kSwOk);
}

// Formats the file system: every data file goes; administrator only.
CSimCard::SReply CSimCard::OnCreateFileSystem(const SCommand& command) {
  if (command.byP2 != 0) {
    return Status(kSwWrongP1P2);
  }
  if (!command.rgbData.empty()) {
    return Status(kSwWrongData);
  }
  if (m_state.v.nVerifiedPin != kSimPinAdmin) {
    return Status(kSwSecurityStatus);
  }
  m_state.files.clear();
  return Status(kSwOk);
}

}  // namespace zimo::sim
