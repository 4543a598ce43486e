#include <zimo/sim/SimCard.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace zimo::sim {

namespace {

void PutBe16(std::vector<std::uint8_t>& rgb, std::size_t ib, std::uint16_t w) {
  rgb[ib] = static_cast<std::uint8_t>(w >> 8);
  rgb[ib + 1] = static_cast<std::uint8_t>(w);
}

void PutBe32(std::vector<std::uint8_t>& rgb, std::size_t ib, std::uint32_t dw) {
  for (int i = 0; i < 4; ++i) {
    rgb[ib + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(dw >> (24 - 8 * i));
  }
}

// Text fields end with a NUL inside the field unless the text fills it.
void PutText(std::vector<std::uint8_t>& rgb, std::size_t ib, std::size_t cbField, std::string_view sv) {
  std::copy_n(sv.begin(), std::min(cbField, sv.size()), rgb.begin() + static_cast<std::ptrdiff_t>(ib));
}

std::uint16_t GetBe16(std::span<const std::uint8_t> rgb, std::size_t ib) {
  return static_cast<std::uint16_t>((rgb[ib] << 8) | rgb[ib + 1]);
}

template <std::size_t N>
std::array<std::uint8_t, N> PaddedField(std::string_view sv) {
  std::array<std::uint8_t, N> rgb{};
  std::copy_n(sv.begin(), std::min(N, sv.size()), rgb.begin());
  return rgb;
}

bool IsSm2Family(std::uint8_t byAlgFamily) { return byAlgFamily == 19; }

}  // namespace

SSimTokenIdentity SimCompleteIdentity(SSimTokenIdentity identity, std::uint32_t dwTag, std::uint32_t dwIndex) {
  char sz[64];
  if (identity.strSerial.empty()) {
    std::snprintf(sz, sizeof(sz), "SIM%08X%02X", static_cast<unsigned>(dwTag), static_cast<unsigned>(dwIndex));
    identity.strSerial = sz;
  }
  if (identity.strLabel.empty()) {
    std::snprintf(sz, sizeof(sz), "Sim Token %02X", static_cast<unsigned>(dwIndex));
    identity.strLabel = sz;
  }
  if (identity.rgbChipSn.empty()) {
    // FNV-1a over the serial, spread over 16 bytes: stable and distinct.
    std::uint32_t dwHash = 0x811C9DC5u;
    identity.rgbChipSn.resize(16);
    for (std::size_t i = 0; i < 16; ++i) {
      for (char ch : identity.strSerial) {
        dwHash = (dwHash ^ static_cast<std::uint8_t>(ch)) * 0x01000193u;
      }
      dwHash = (dwHash ^ static_cast<std::uint32_t>(i)) * 0x01000193u;
      identity.rgbChipSn[i] = static_cast<std::uint8_t>(dwHash >> 11);
    }
  }
  return identity;
}

std::string SimCheckIdentity(const SSimTokenIdentity& identity) {
  if (identity.strSerial.size() > 16) {
    return "serial number longer than 16 bytes";
  }
  if (identity.strLabel.size() > 32) {
    return "label longer than 32 bytes";
  }
  if (!identity.rgbChipSn.empty() && identity.rgbChipSn.size() != 16) {
    return "chip serial number is not 16 bytes";
  }
  switch (identity.eTransport) {
    case ESimTransport::Hid:
    case ESimTransport::WinUsb:
    case ESimTransport::MassStorage:
      return {};
  }
  return "unknown transport";
}

std::vector<std::uint8_t> SimBuildReplyFrame(std::uint16_t wSw, std::span<const std::uint8_t> rgbData) {
  std::vector<std::uint8_t> rgb(kReplyHeaderSize + rgbData.size());
  PutBe16(rgb, 0, wSw);
  PutBe16(rgb, 2, static_cast<std::uint16_t>(rgbData.size()));
  std::copy(rgbData.begin(), rgbData.end(), rgb.begin() + kReplyHeaderSize);
  return rgb;
}

std::vector<std::uint8_t> SimBuildCommandFrame(std::uint8_t byCla, std::uint8_t byIns, std::uint8_t byP1,
                                               std::uint8_t byP2, std::uint16_t wLe,
                                               std::span<const std::uint8_t> rgbBody) {
  std::vector<std::uint8_t> rgb(kFrameHeaderSize + rgbBody.size());
  rgb[0] = byCla;
  rgb[1] = byIns;
  rgb[2] = byP1;
  rgb[3] = byP2;
  PutBe16(rgb, 4, static_cast<std::uint16_t>(rgbBody.size()));
  PutBe16(rgb, 6, wLe);
  std::copy(rgbBody.begin(), rgbBody.end(), rgb.begin() + kFrameHeaderSize);
  return rgb;
}

CSimCard::CSimCard(const SSimTokenIdentity& identity) {
  m_state.identity = identity;
  m_state.rgbLabel = PaddedField<32>(identity.strLabel);
  m_state.rgbTokenSn = PaddedField<16>(identity.strSerial);
  std::copy_n(identity.rgbChipSn.begin(), std::min<std::size_t>(16, identity.rgbChipSn.size()),
              m_state.rgbChipSn.begin());
}

void CSimCard::Reset() {
  // Nothing volatile yet; the session key and verified PIN states land here.
}

std::span<const CSimCard::SHandlerEntry> CSimCard::Handlers() {
  static constexpr SHandlerEntry s_rgHandlers[] = {
      {0x04, 0, &CSimCard::OnGetDevInfo},
      {0x04, 1, &CSimCard::OnGetTokenLabel},
      {0x04, 2, &CSimCard::OnGetTokenSn},
      {0x04, 3, &CSimCard::OnGetChipSn},
  };
  return s_rgHandlers;
}

std::vector<std::uint8_t> CSimCard::ProcessFrame(std::span<const std::uint8_t> rgbFrame) {
  ++m_cFrames;
  if (rgbFrame.size() < kFrameHeaderSize || GetBe16(rgbFrame, 4) != rgbFrame.size() - kFrameHeaderSize) {
    return SimBuildReplyFrame(kSwWrongLength, {});
  }
  SCommand command;
  command.byCla = rgbFrame[0];
  command.byIns = rgbFrame[1];
  command.byP1 = rgbFrame[2];
  command.byP2 = rgbFrame[3];
  command.wLe = GetBe16(rgbFrame, 6);
  command.rgbBody = rgbFrame.subspan(kFrameHeaderSize);
  const SReply reply = Dispatch(command);
  return SimBuildReplyFrame(reply.wSw, reply.rgbData);
}

CSimCard::SReply CSimCard::Dispatch(const SCommand& command) {
  if (command.byCla == kClaSecure) {
    // No session key can exist yet: the secure channel is not modelled.
    return Status(kSwSecurityStatus);
  }
  if (command.byCla != kClaPlain) {
    return Status(kSwClaNotSupported);
  }
  bool fInsKnown = false;
  for (const SHandlerEntry& entry : Handlers()) {
    if (entry.byIns != command.byIns) {
      continue;
    }
    fInsKnown = true;
    if (entry.nP1 < 0 || entry.nP1 == command.byP1) {
      return (this->*entry.pfnHandler)(command);
    }
  }
  return Status(fInsKnown ? kSwWrongP1P2 : kSwInsNotSupported);
}

// The read commands take no body and must be allowed to return their whole
// fixed-size answer; P2 is reserved.
CSimCard::SReply CSimCard::FixedData(const SCommand& command, std::vector<std::uint8_t> rgbData) {
  if (command.byP2 != 0) {
    return Status(kSwWrongP1P2);
  }
  if (!command.rgbBody.empty() || command.wLe < rgbData.size()) {
    return Status(kSwWrongLength);
  }
  return SReply{kSwOk, std::move(rgbData)};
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

std::vector<std::uint8_t> CSimCard::BuildDeviceInfo() const {
  using namespace devinfo;
  const bool fSm2 = IsSm2Family(m_state.identity.byAlgFamily);
  std::vector<std::uint8_t> rgb(kDevInfoSize, 0);
  rgb[0] = 0x00;  // block format
  rgb[1] = 0x01;
  rgb[kCosVersion] = m_state.byCosMajor;
  rgb[kCosVersion + 1] = m_state.byCosMinor;
  PutText(rgb, kManufacturer, 64, "Zimo Simulated Tokens");
  PutText(rgb, kModel, 64, fSm2 ? "Zimo SM2 Token (simulated)" : "Zimo RSA Token (simulated)");
  std::copy(m_state.rgbLabel.begin(), m_state.rgbLabel.end(), rgb.begin() + kLabel);
  std::copy(m_state.rgbTokenSn.begin(), m_state.rgbTokenSn.end(), rgb.begin() + kSerialNumber);
  rgb[kHardwareVersion] = m_state.byHardwareMajor;
  rgb[kHardwareVersion + 1] = m_state.byHardwareMinor;
  rgb[kFirmwareVersion] = m_state.byFirmwareMajor;
  rgb[kFirmwareVersion + 1] = m_state.byFirmwareMinor;
  // Capability masks: symmetric (SM4, DES, 3DES), asymmetric, hashes.
  PutBe32(rgb, kSymCaps, fSm2 ? 0x00000407u : 0x00000007u);
  PutBe32(rgb, kAsymCaps, fSm2 ? 0x00020000u : 0x00010001u);
  PutBe32(rgb, kHashCaps, fSm2 ? 0x00000407u : 0x00000007u);
  PutBe32(rgb, kAlgFamilyWord, static_cast<std::uint32_t>(m_state.identity.byAlgFamily) << 8);
  PutBe32(rgb, kTotalMemory, m_state.dwTotalMemory);
  PutBe32(rgb, kFreeMemory, m_state.dwFreeMemory);
  PutBe16(rgb, kMaxContainers, 8);
  PutBe16(rgb, kMaxFiles, 32);
  PutBe16(rgb, kDeviceWord, m_state.wDeviceWord);
  // Left in the token's order by the host: asymmetric on purpose, so a host
  // that converts it by mistake shows up.
  rgb[kRawPair] = 0xA5;
  rgb[kRawPair + 1] = 0x3C;
  PutBe16(rgb, kMaxPinRetries, 10);
  PutBe16(rgb, kBuildNumber, 0x0215);
  return rgb;
}

}  // namespace zimo::sim
