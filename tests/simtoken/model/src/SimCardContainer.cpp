// Container commands: enumerate, create, delete and open.
//
// Numbers: a new container takes the lowest free number from 1; its key-id
// base is the number times 16, so the key ids of container n are n<<8 |
// n<<4 | spec, and a host that mixes up number and base gets 6A88.
#include <zimo/sim/SimCard.h>

#include "SimCardInternal.h"

namespace zimo::sim {

using namespace card;

namespace {

bool NameFits(ByteSpan rgbName) { return !rgbName.empty() && rgbName.size() <= kSimContainerNameMax; }

}  // namespace

// auth code (16) || 00 00 || name.
CSimCard::SReply CSimCard::OnCreateContainer(const SCommand& command) {
  if (command.byP2 != 0) {
    return Status(kSwWrongP1P2);
  }
  if (command.rgbData.size() < 18) {
    return Status(kSwWrongData);
  }
  const ByteSpan rgbName = command.rgbData.subspan(18);
  if (const std::uint16_t wSw = CheckAuthCode(command.rgbData.first(16)); wSw != kSwOk) {
    return Status(wSw);
  }
  if (!NameFits(rgbName)) {
    return Status(kSwWrongData);
  }
  if (ContainerByName(AsText(rgbName)) != nullptr) {
    return Status(kSwExists);
  }
  if (m_state.containers.size() >= kSimMaxContainers) {
    return Status(kSwNoSpace);
  }
  std::uint8_t byNo = 1;
  auto it = m_state.containers.begin();
  while (it != m_state.containers.end() && it->byNo == byNo) {
    ++byNo;
    ++it;
  }
  SSimContainer container;
  container.byNo = byNo;
  container.byKeyIdBase = static_cast<std::uint8_t>(byNo << 4);
  container.byAlgType = m_state.identity.byAlgFamily == kSimFamilySm ? 2 : 1;
  container.strName.assign(AsText(rgbName));
  m_state.containers.insert(it, std::move(container));
  return Status(kSwOk);
}

// As many whole records as Le has room for, from the first container on
// (five for the 256 bytes the host announces); the fault IgnoreLe sends
// every record instead.
CSimCard::SReply CSimCard::OnEnumContainer(const SCommand& command) {
  if (command.byP2 != 1) {
    return Status(kSwWrongP1P2);
  }
  if (command.rgbData.size() != 2) {
    return Status(kSwWrongData);
  }
  Bytes rgb;
  for (const SSimContainer& container : m_state.containers) {
    if (!command.fIgnoreLe && rgb.size() + kSimContainerRecordSize > command.wLe) {
      break;
    }
    Append(rgb, BuildContainerRecord(container));
  }
  return SReply{kSwOk, std::move(rgb)};
}

// P2 01: auth code || 00 00 || FF || name. P2 00: auth code || container
// number (2) || a byte that must be 00.
CSimCard::SReply CSimCard::OnDeleteContainer(const SCommand& command) {
  if (command.byP2 > 1) {
    return Status(kSwWrongP1P2);
  }
  if (command.rgbData.size() < 19) {
    return Status(kSwWrongData);
  }
  if (const std::uint16_t wSw = CheckAuthCode(command.rgbData.first(16)); wSw != kSwOk) {
    return Status(wSw);
  }
  CDataReader reader(command.rgbData.subspan(16));
  const std::uint16_t wValue = reader.U16();
  const std::uint8_t bySelector = reader.U8();
  const ByteSpan rgbName = reader.Rest();
  auto it = m_state.containers.end();
  if (command.byP2 == 1) {
    if (wValue != 0 || bySelector != 0xFF || !NameFits(rgbName)) {
      return Status(kSwWrongData);
    }
    it = std::find_if(m_state.containers.begin(), m_state.containers.end(),
                      [&](const SSimContainer& container) { return container.strName == AsText(rgbName); });
  } else {
    if (!rgbName.empty() || bySelector != 0) {
      return Status(kSwWrongData);
    }
    it = std::find_if(m_state.containers.begin(), m_state.containers.end(),
                      [&](const SSimContainer& container) { return container.byNo == wValue; });
  }
  if (it == m_state.containers.end()) {
    return Status(kSwNotFound);
  }
  for (const std::uint8_t bySpec : {kSimKeyExchange, kSimKeySignature}) {
    const auto wKeyId = static_cast<std::uint16_t>(it->byNo << 8 | it->byKeyIdBase | bySpec);
    m_state.keys.erase(wKeyId);
    m_state.certs.erase(wKeyId);
  }
  m_state.containers.erase(it);
  return Status(kSwOk);
}

// The name; the reply is the first 8 bytes of the record.
CSimCard::SReply CSimCard::OnOpenContainer(const SCommand& command) {
  if (command.byP2 != 0) {
    return Status(kSwWrongP1P2);
  }
  if (!NameFits(command.rgbData)) {
    return Status(kSwWrongData);
  }
  const SSimContainer* pContainer = ContainerByName(AsText(command.rgbData));
  if (pContainer == nullptr) {
    return Status(kSwNotFound);
  }
  Bytes rgb = BuildContainerRecord(*pContainer);
  rgb.resize(8);
  return Data(command, std::move(rgb));
}

}  // namespace zimo::sim
