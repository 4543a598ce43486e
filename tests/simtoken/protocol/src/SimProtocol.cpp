#include <zimo/sim/SimProtocol.h>

#include <algorithm>
#include <cstdio>

namespace zimo::sim {

std::array<std::uint8_t, kSimHeaderSize> SimEncodeHeader(const SSimHeader& header) {
  CSimWriter writer;
  writer.U32(header.cbBody).U16(static_cast<std::uint16_t>(header.eOp)).U16(static_cast<std::uint16_t>(header.eStatus));
  const auto rgb = writer.Take();
  std::array<std::uint8_t, kSimHeaderSize> rgbHeader{};
  std::copy(rgb.begin(), rgb.end(), rgbHeader.begin());
  return rgbHeader;
}

std::optional<SSimHeader> SimDecodeHeader(std::span<const std::uint8_t> rgbHeader) {
  if (rgbHeader.size() != kSimHeaderSize) {
    return std::nullopt;
  }
  CSimReader reader(rgbHeader);
  SSimHeader header;
  header.cbBody = reader.U32();
  header.eOp = static_cast<ESimOp>(reader.U16());
  header.eStatus = static_cast<ESimStatus>(reader.U16());
  if (header.cbBody > kSimMaxBody) {
    return std::nullopt;
  }
  return header;
}

std::vector<std::uint8_t> SimEncodeMessage(const SSimMessage& msg) {
  const auto rgbHeader = SimEncodeHeader({static_cast<std::uint32_t>(msg.rgbBody.size()), msg.eOp, msg.eStatus});
  std::vector<std::uint8_t> rgb(kSimHeaderSize + msg.rgbBody.size());
  std::copy(rgbHeader.begin(), rgbHeader.end(), rgb.begin());
  std::copy(msg.rgbBody.begin(), msg.rgbBody.end(), rgb.begin() + kSimHeaderSize);
  return rgb;
}

SSimMessage SimMakeReply(const SSimMessage& request, ESimStatus eStatus, std::vector<std::uint8_t> rgbBody) {
  return SSimMessage{request.eOp, eStatus, std::move(rgbBody)};
}

void SimWriteIdentity(CSimWriter& writer, const SSimTokenIdentity& identity) {
  writer.U16(identity.wVid)
      .U16(identity.wPid)
      .U8(identity.byAlgFamily)
      .U8(static_cast<std::uint8_t>(identity.eTransport));
  writer.Str(identity.strSerial).Str(identity.strLabel).Bytes(identity.rgbChipSn);
}

SSimTokenIdentity SimReadIdentity(CSimReader& reader) {
  SSimTokenIdentity identity;
  identity.wVid = reader.U16();
  identity.wPid = reader.U16();
  identity.byAlgFamily = reader.U8();
  identity.eTransport = static_cast<ESimTransport>(reader.U8());
  identity.strSerial = reader.Str();
  identity.strLabel = reader.Str();
  identity.rgbChipSn = reader.Bytes();
  return identity;
}

void SimWriteEntry(CSimWriter& writer, const SSimTokenEntry& entry) {
  writer.U32(entry.dwIndex).U8(entry.fPresent ? 1 : 0).Guid(entry.interfaceClass);
  writer.Str(entry.strDevicePath).Str(entry.strInstanceId).Str(entry.strParentInstanceId);
  SimWriteIdentity(writer, entry.identity);
}

SSimTokenEntry SimReadEntry(CSimReader& reader) {
  SSimTokenEntry entry;
  entry.dwIndex = reader.U32();
  entry.fPresent = reader.U8() != 0;
  entry.interfaceClass = reader.Guid();
  entry.strDevicePath = reader.Str();
  entry.strInstanceId = reader.Str();
  entry.strParentInstanceId = reader.Str();
  entry.identity = SimReadIdentity(reader);
  return entry;
}

void SimWriteCounters(CSimWriter& writer, const SSimCounters& counters) {
  writer.U64(counters.cFramesProcessed).U64(counters.cSetFeature).U64(counters.cGetFeature);
  writer.U64(counters.cBusyAnswers).U64(counters.cBadReports).U64(counters.cInjectedReplies);
}

SSimCounters SimReadCounters(CSimReader& reader) {
  SSimCounters counters;
  counters.cFramesProcessed = reader.U64();
  counters.cSetFeature = reader.U64();
  counters.cGetFeature = reader.U64();
  counters.cBusyAnswers = reader.U64();
  counters.cBadReports = reader.U64();
  counters.cInjectedReplies = reader.U64();
  return counters;
}

std::optional<std::vector<SSimTokenEntry>> SimParseList(std::span<const std::uint8_t> rgbBody) {
  CSimReader reader(rgbBody);
  const std::uint32_t cEntries = reader.U32();
  if (!reader.Ok() || cEntries > kSimMaxTokens) {
    return std::nullopt;
  }
  std::vector<SSimTokenEntry> entries;
  entries.reserve(cEntries);
  for (std::uint32_t i = 0; i < cEntries; ++i) {
    entries.push_back(SimReadEntry(reader));
  }
  if (!reader.Done()) {
    return std::nullopt;
  }
  return entries;
}

namespace {

std::string Format(const char* pszFormat, auto... args) {
  char sz[512];
  const int cch = std::snprintf(sz, sizeof(sz), pszFormat, args...);
  return std::string(sz, cch > 0 ? static_cast<std::size_t>(cch) : 0);
}

unsigned U(std::uint32_t dw) { return static_cast<unsigned>(dw); }

}  // namespace

// The instance part "7&<tag><idx>&0&0000" mirrors how Windows names the HID
// child of a USB device; the product keys its per-device mutex on it.
std::string SimFormatDevicePath(ESimTransport eTransport, std::uint16_t wVid, std::uint16_t wPid, std::uint32_t dwTag,
                                std::uint32_t dwIndex) {
  switch (eTransport) {
    case ESimTransport::MassStorage:
      return Format(
          "\\\\.\\pipe\\cdrom#cdrom&ven_zimo&prod_token&rev_1.00#8&%08x%02x&0&000000#"
          "{53f56308-b6bf-11d0-94f2-00a0c91efb8b}",
          U(dwTag), U(dwIndex));
    case ESimTransport::WinUsb:
      return Format("\\\\.\\pipe\\usb#vid_%04x&pid_%04x#%08x%02x#{a5dcbf10-6530-11d2-901f-00c04fb951ed}", U(wVid),
                    U(wPid), U(dwTag), U(dwIndex));
    case ESimTransport::Hid:
    default:
      return Format("\\\\.\\pipe\\hid#vid_%04x&pid_%04x#7&%08x%02x&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}",
                    U(wVid), U(wPid), U(dwTag), U(dwIndex));
  }
}

std::string SimFormatInstanceId(ESimTransport eTransport, std::uint16_t wVid, std::uint16_t wPid, std::uint32_t dwTag,
                                std::uint32_t dwIndex) {
  switch (eTransport) {
    case ESimTransport::MassStorage:
      return Format("CDROM\\CDROM&VEN_ZIMO&PROD_TOKEN&REV_1.00\\8&%08X%02X&0&000000", U(dwTag), U(dwIndex));
    case ESimTransport::WinUsb:
      return SimFormatParentInstanceId(wVid, wPid, dwTag, dwIndex);
    case ESimTransport::Hid:
    default:
      return Format("HID\\VID_%04X&PID_%04X\\7&%08X%02X&0&0000", U(wVid), U(wPid), U(dwTag), U(dwIndex));
  }
}

std::string SimFormatParentInstanceId(std::uint16_t wVid, std::uint16_t wPid, std::uint32_t dwTag,
                                      std::uint32_t dwIndex) {
  return Format("USB\\VID_%04X&PID_%04X\\%08X%02X", U(wVid), U(wPid), U(dwTag), U(dwIndex));
}

SSimGuid SimInterfaceClassOf(ESimTransport eTransport) {
  switch (eTransport) {
    case ESimTransport::MassStorage:
      return kSimCdromInterfaceGuid;
    case ESimTransport::WinUsb:
      return kSimUsbDeviceInterfaceGuid;
    case ESimTransport::Hid:
    default:
      return kSimHidInterfaceGuid;
  }
}

std::string SimControlPipeName(std::string_view svServerId) { return "zimosim-" + std::string(svServerId); }

}  // namespace zimo::sim
