/*
 * Translates messages and records to and from their wire bytes and builds the names under which
 * simulated tokens are found. Records have mirrored write and read functions; fields carry no
 * tags, so both halves of a pair must handle the same fields in the same order and width. The
 * record readers do not report a short body themselves: it yields zeros and marks the CSimReader
 * failed, and the caller checks that once at the end. The name functions put the same tag and
 * index into a token's device path, instance ids and reader name, which ties them together.
 */
#include <zimo/sim/SimProtocol.h>
#include <zimo/sim/SimHidPath.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace zimo::sim {

// The three fields fill exactly kSimHeaderSize bytes. A CtlPing with status Ok and a 5-byte body
// gives 05 00 00 00 00 01 00 00.
std::array<std::uint8_t, kSimHeaderSize> SimEncodeHeader(const SSimHeader& header) {
  CSimWriter writer;
  writer.U32(header.cbBody).U16(static_cast<std::uint16_t>(header.eOp)).U16(static_cast<std::uint16_t>(header.eStatus));
  const auto rgb = writer.Take();
  std::array<std::uint8_t, kSimHeaderSize> rgbHeader{};
  std::copy(rgb.begin(), rgb.end(), rgbHeader.begin());
  return rgbHeader;
}

// Op and status are cast without a check against the known enumerators, so an unknown op passes
// through here and is the caller's to refuse.
std::optional<SSimHeader> SimDecodeHeader(std::span<const std::uint8_t> rgbHeader) {
  if (rgbHeader.size() != kSimHeaderSize) {
    return std::nullopt;
  }
  CSimReader reader(rgbHeader);
  SSimHeader header;
  header.cbBody = reader.U32();
  header.eOp = static_cast<ESimOp>(reader.U16());
  header.eStatus = static_cast<ESimStatus>(reader.U16());
  // The limit is applied before anyone allocates: SimPipeReadMessage sizes its body buffer from
  // this field. A body of exactly kSimMaxBody bytes is still accepted.
  if (header.cbBody > kSimMaxBody) {
    return std::nullopt;
  }
  return header;
}

// Header and body share one buffer so that the message can go out in a single write. Callers keep
// the body within kSimMaxBody, as SimDecodeHeader refuses anything larger.
std::vector<std::uint8_t> SimEncodeMessage(const SSimMessage& msg) {
  const auto rgbHeader = SimEncodeHeader({static_cast<std::uint32_t>(msg.rgbBody.size()), msg.eOp, msg.eStatus});
  std::vector<std::uint8_t> rgb(kSimHeaderSize + msg.rgbBody.size());
  std::copy(rgbHeader.begin(), rgbHeader.end(), rgb.begin());
  std::copy(msg.rgbBody.begin(), msg.rgbBody.end(), rgb.begin() + kSimHeaderSize);
  return rgb;
}

// Taking the op from the request matters to SimPipeTransact, which rejects a reply whose op
// differs.
SSimMessage SimMakeReply(const SSimMessage& request, ESimStatus eStatus, std::vector<std::uint8_t> rgbBody) {
  return SSimMessage{request.eOp, eStatus, std::move(rgbBody)};
}

// The texts and byte strings in the middle vary in length, so later fields have no fixed offset.
// With all four empty the record takes 6 + 12 + 5 = 23 bytes.
void SimWriteIdentity(CSimWriter& writer, const SSimTokenIdentity& identity) {
  writer.U16(identity.wVid)
      .U16(identity.wPid)
      .U8(identity.byAlgFamily)
      .U8(static_cast<std::uint8_t>(identity.eTransport));
  writer.Str(identity.strSerial).Str(identity.strLabel).Bytes(identity.rgbChipSn).Bytes(identity.rgbMasterKey);
  writer.U8(identity.byCosMajor).U8(identity.byCosMinor);
  writer.U8(identity.byUnlockMode).U16(identity.wWirelessRsaReply);
}

// Each read moves the cursor, so the order of these statements is the wire order. The transport
// byte is not validated; the name functions treat an unknown value as Hid.
SSimTokenIdentity SimReadIdentity(CSimReader& reader) {
  SSimTokenIdentity identity;
  identity.wVid = reader.U16();
  identity.wPid = reader.U16();
  identity.byAlgFamily = reader.U8();
  identity.eTransport = static_cast<ESimTransport>(reader.U8());
  identity.strSerial = reader.Str();
  identity.strLabel = reader.Str();
  identity.rgbChipSn = reader.Bytes();
  identity.rgbMasterKey = reader.Bytes();
  identity.byCosMajor = reader.U8();
  identity.byCosMinor = reader.U8();
  identity.byUnlockMode = reader.U8();
  identity.wWirelessRsaReply = reader.U16();
  return identity;
}

// Twenty-one fixed bytes (index, presence flag, GUID) come first, then three strings and the
// nested identity. Entries follow one another without a separator, so SimParseList finds the next
// one only by reading this one completely.
void SimWriteEntry(CSimWriter& writer, const SSimTokenEntry& entry) {
  writer.U32(entry.dwIndex).U8(entry.fPresent ? 1 : 0).Guid(entry.interfaceClass);
  writer.Str(entry.strDevicePath).Str(entry.strInstanceId).Str(entry.strParentInstanceId);
  SimWriteIdentity(writer, entry.identity);
}

SSimTokenEntry SimReadEntry(CSimReader& reader) {
  SSimTokenEntry entry;
  entry.dwIndex = reader.U32();
  // Flags are written as 0 or 1, but any non-zero byte reads as true.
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
  writer.U64(counters.cbWireIn).U64(counters.cbWireOut);
}

// From a 60-byte body the first seven counters are real, while cbWireOut becomes 0 and the reader
// is marked failed; zeros mean something only after Ok().
SSimCounters SimReadCounters(CSimReader& reader) {
  SSimCounters counters;
  counters.cFramesProcessed = reader.U64();
  counters.cSetFeature = reader.U64();
  counters.cGetFeature = reader.U64();
  counters.cBusyAnswers = reader.U64();
  counters.cBadReports = reader.U64();
  counters.cInjectedReplies = reader.U64();
  counters.cbWireIn = reader.U64();
  counters.cbWireOut = reader.U64();
  return counters;
}

// Gives the whole list or nothing. A count of zero with no further bytes is a valid, empty list.
std::optional<std::vector<SSimTokenEntry>> SimParseList(std::span<const std::uint8_t> rgbBody) {
  CSimReader reader(rgbBody);
  const std::uint32_t cEntries = reader.U32();
  // The count is checked before the reserve and the loop, so a corrupt value cannot ask for a huge
  // allocation.
  if (!reader.Ok() || cEntries > kSimMaxTokens) {
    return std::nullopt;
  }
  std::vector<SSimTokenEntry> entries;
  entries.reserve(cEntries);
  for (std::uint32_t i = 0; i < cEntries; ++i) {
    entries.push_back(SimReadEntry(reader));
  }
  // Entries read past the end come out zeroed, and the loop still runs its course; this check
  // discards them all. It also refuses bytes left over after the last entry.
  if (!reader.Done()) {
    return std::nullopt;
  }
  return entries;
}

void SimWriteButtonPolicy(CSimWriter& writer, const SSimButtonPolicy& policy) {
  writer.U32(policy.dwNeeds).U8(policy.byVerifyFailures).U32(policy.dwAutoPressAfter);
}

SSimButtonPolicy SimReadButtonPolicy(CSimReader& reader) {
  SSimButtonPolicy policy;
  policy.dwNeeds = reader.U32();
  policy.byVerifyFailures = reader.U8();
  policy.dwAutoPressAfter = reader.U32();
  return policy;
}

void SimWriteFault(CSimWriter& writer, const SSimFault& fault) {
  // The count travels as its two's complement bits: kSimFaultForever goes out as FF FF FF FF and
  // I32 turns it back into -1.
  writer.U16(fault.wIns).I32(fault.nCount).U8(static_cast<std::uint8_t>(fault.eKind)).U16(fault.wSw).U32(fault.dwParam);
}

SSimFault SimReadFault(CSimReader& reader) {
  SSimFault fault;
  fault.wIns = reader.U16();
  fault.nCount = reader.I32();
  fault.eKind = static_cast<ESimFault>(reader.U8());
  fault.wSw = reader.U16();
  fault.dwParam = reader.U32();
  return fault;
}

// Both data fields carry their own length, so records can be placed back to back. One without data
// or reply data takes 31 bytes.
void SimWriteCommandRecord(CSimWriter& writer, const SSimCommandRecord& record) {
  writer.U32(record.dwSeq).U8(record.byCla).U8(record.byIns).U8(record.byP1).U8(record.byP2).U16(record.wLe);
  writer.U8(record.fSecure ? 1 : 0).U8(record.fDecoded ? 1 : 0).Bytes(record.rgbData).U16(record.wSw);
  writer.Bytes(record.rgbReply).U8(static_cast<std::uint8_t>(record.eFault));
  writer.U32(record.cbCommandFrame).U32(record.cbReplyFrame);
}

SSimCommandRecord SimReadCommandRecord(CSimReader& reader) {
  SSimCommandRecord record;
  record.dwSeq = reader.U32();
  record.byCla = reader.U8();
  record.byIns = reader.U8();
  record.byP1 = reader.U8();
  record.byP2 = reader.U8();
  record.wLe = reader.U16();
  record.fSecure = reader.U8() != 0;
  record.fDecoded = reader.U8() != 0;
  record.rgbData = reader.Bytes();
  record.wSw = reader.U16();
  record.rgbReply = reader.Bytes();
  record.eFault = static_cast<ESimFault>(reader.U8());
  record.cbCommandFrame = reader.U32();
  record.cbReplyFrame = reader.U32();
  return record;
}

void SimWritePinSetting(CSimWriter& writer, const SSimPinSetting& setting) {
  // Keep markers are sent as they are, 0xFF for a number and an empty string for the PIN; nothing
  // is resolved on this side.
  writer.U8(setting.byPinType).Str(setting.strPin).U8(setting.byMaxTries).U8(setting.byTriesLeft).U8(setting.byDefault);
}

SSimPinSetting SimReadPinSetting(CSimReader& reader) {
  SSimPinSetting setting;
  setting.byPinType = reader.U8();
  setting.strPin = reader.Str();
  setting.byMaxTries = reader.U8();
  setting.byTriesLeft = reader.U8();
  setting.byDefault = reader.U8();
  return setting;
}

void SimWriteTokenStatus(CSimWriter& writer, const SSimTokenStatus& status) {
  // No count is sent: both sides walk the same two-element array, administrator first, so changing
  // its size changes the wire format.
  for (const SSimPinStatus& pin : status.pins) {
    writer.U8(pin.byMaxTries).U8(pin.byTriesLeft).U8(pin.fDefault ? 1 : 0);
  }
  writer.U8(static_cast<std::uint8_t>(status.nVerifiedPin)).U8(status.fSessionValid ? 1 : 0);
  writer.U8(status.fExternalAuthDone ? 1 : 0).U8(status.fButtonWaiting ? 1 : 0).U8(status.fButtonPressed ? 1 : 0);
  writer.U32(status.cButtonWaitAnswers).U32(status.cContainers).U32(status.cKeyPairs).U32(status.cCertificates);
  writer.U32(status.cFiles).U32(status.cPendingFaults).U32(status.dwNextSeq);
}

SSimTokenStatus SimReadTokenStatus(CSimReader& reader) {
  SSimTokenStatus status;
  for (SSimPinStatus& pin : status.pins) {
    pin.byMaxTries = reader.U8();
    pin.byTriesLeft = reader.U8();
    pin.fDefault = reader.U8() != 0;
  }
  // The cast through int8_t restores the sign: -1, no verified PIN, travels as FF.
  status.nVerifiedPin = static_cast<std::int8_t>(reader.U8());
  status.fSessionValid = reader.U8() != 0;
  status.fExternalAuthDone = reader.U8() != 0;
  status.fButtonWaiting = reader.U8() != 0;
  status.fButtonPressed = reader.U8() != 0;
  status.cButtonWaitAnswers = reader.U32();
  status.cContainers = reader.U32();
  status.cKeyPairs = reader.U32();
  status.cCertificates = reader.U32();
  status.cFiles = reader.U32();
  status.cPendingFaults = reader.U32();
  status.dwNextSeq = reader.U32();
  return status;
}

// Every key carries its own length because the size depends on the algorithm: an SM2 public key is
// X||Y, an RSA one modulus and exponent.
void SimWriteTokenKeys(CSimWriter& writer, const SSimTokenKeys& keys) {
  writer.Bytes(keys.rgbAuthPublic).Bytes(keys.rgbAuthSignature).Bytes(keys.rgbChallengePublic);
  writer.Bytes(keys.rgbAdminSm2Public).Bytes(keys.rgbAdminRsaPublic);
}

SSimTokenKeys SimReadTokenKeys(CSimReader& reader) {
  SSimTokenKeys keys;
  keys.rgbAuthPublic = reader.Bytes();
  keys.rgbAuthSignature = reader.Bytes();
  keys.rgbChallengePublic = reader.Bytes();
  keys.rgbAdminSm2Public = reader.Bytes();
  keys.rgbAdminRsaPublic = reader.Bytes();
  return keys;
}

namespace {

// Formats into a fixed buffer; a negative snprintf result becomes an empty string. The text must
// fit the 512 bytes, and the callers here pass only numbers, which keeps their results far
// shorter.
std::string Format(const char* pszFormat, auto... args) {
  char sz[512];
  const int cch = std::snprintf(sz, sizeof(sz), pszFormat, args...);
  return std::string(sz, cch > 0 ? static_cast<std::size_t>(cch) : 0);
}

// The %x and %u conversions expect unsigned int, while uint32_t may be a different type of the
// same size and a uint16_t would be promoted to int.
unsigned U(std::uint32_t dw) { return static_cast<unsigned>(dw); }

}  // namespace

// The instance part "7&<tag><idx>&0&0000" mirrors how Windows names the HID
// child of a USB device; the product keys its per-device mutex on it.
std::string SimFormatDevicePath(ESimTransport eTransport, std::uint16_t wVid, std::uint16_t wPid, std::uint32_t dwTag,
                                std::uint32_t dwIndex) {
  switch (eTransport) {
    case ESimTransport::MassStorage:
      // This form has no place for VID and PID, so tag and index alone tell such tokens apart. The
      // GUID text must agree with kSimCdromInterfaceGuid, which SimInterfaceClassOf returns for
      // the same transport.
      return Format(
          "\\\\.\\pipe\\cdrom#cdrom&ven_zimo&prod_token&rev_1.00#8&%08x%02x&0&000000#"
          "{53f56308-b6bf-11d0-94f2-00a0c91efb8b}",
          U(dwTag), U(dwIndex));
    case ESimTransport::WinUsb:
      return Format("\\\\.\\pipe\\usb#vid_%04x&pid_%04x#%08x%02x#{a5dcbf10-6530-11d2-901f-00c04fb951ed}", U(wVid),
                    U(wPid), U(dwTag), U(dwIndex));
    case ESimTransport::Ccid:
      // The pipe the smart-card shim talks through; programs see the reader name.
      return Format("\\\\.\\pipe\\ccid#vid_%04x&pid_%04x#%08x%02x", U(wVid), U(wPid), U(dwTag), U(dwIndex));
    case ESimTransport::Hid:
    default:
      // With tag 1A2B3C4D, index 5 and the default ids the middle reads
      // "hid#vid_287f&pid_f414#7&1a2b3c4d05&0&0000". An index below kSimMaxTokens keeps to two
      // digits, so the joined number stays unambiguous.
      return Format("\\\\.\\pipe\\hid#vid_%04x&pid_%04x#7&%08x%02x&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}",
                    U(wVid), U(wPid), U(dwTag), U(dwIndex));
  }
}

// Recovers VID and PID from a HID path such as SimFormatDevicePath builds; paths of the other
// transports give nullopt.
std::optional<SSimHidIds> SimParseHidDevicePath(std::string_view svPath) {
  // "hid#vid_xxxx&pid_xxxx#" wherever the name starts, in either case.
  constexpr std::string_view kHead = "hid#vid_";
  std::string strLower(svPath);
  std::transform(strLower.begin(), strLower.end(), strLower.begin(),
                 [](char ch) { return static_cast<char>(std::tolower(static_cast<unsigned char>(ch))); });
  const std::size_t ib = strLower.find(kHead);
  // The name must start the string or follow a backslash, so "\\.\pipe\hid#vid_..." matches and
  // "xhid#vid_..." does not. Only the first occurrence is considered.
  if (ib == std::string::npos || (ib != 0 && strLower[ib - 1] != '\\')) {
    return std::nullopt;
  }
  const std::string_view svIds = std::string_view(strLower).substr(ib + kHead.size());
  // Reads exactly four digits; the text is already lower case, so a to f suffice. "287f" runs 2,
  // 40, 647, 10367, which is 0x287F.
  const auto hex4 = [](std::string_view sv, std::uint16_t& w) {
    if (sv.size() < 4) {
      return false;
    }
    w = 0;
    for (const char ch : sv.substr(0, 4)) {
      const int nDigit = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : -1;
      if (nDigit < 0) {
        return false;
      }
      w = static_cast<std::uint16_t>(w * 16 + nDigit);
    }
    return true;
  };
  SSimHidIds ids;
  // The fourteen characters are four digits, "&pid_" at offset 4, four digits at 9 and "#" at 13.
  // The size test must come first because substr throws when its start lies past the end. The
  // closing "#" rejects a product id with more than four digits.
  if (svIds.size() < 14 || !hex4(svIds, ids.wVid) || svIds.substr(4, 5) != "&pid_" || !hex4(svIds.substr(9), ids.wPid) ||
      svIds.substr(13, 1) != "#") {
    return std::nullopt;
  }
  return ids;
}

// Upper-case counterpart of the device path, with backslashes between the parts. HID and
// mass-storage tokens are children of a USB device and have an id of their own.
std::string SimFormatInstanceId(ESimTransport eTransport, std::uint16_t wVid, std::uint16_t wPid, std::uint32_t dwTag,
                                std::uint32_t dwIndex) {
  switch (eTransport) {
    case ESimTransport::MassStorage:
      return Format("CDROM\\CDROM&VEN_ZIMO&PROD_TOKEN&REV_1.00\\8&%08X%02X&0&000000", U(dwTag), U(dwIndex));
    case ESimTransport::WinUsb:
    case ESimTransport::Ccid:
      // These transports have no child device, so the interface belongs to the USB device itself
      // and both ids are equal.
      return SimFormatParentInstanceId(wVid, wPid, dwTag, dwIndex);
    case ESimTransport::Hid:
    default:
      return Format("HID\\VID_%04X&PID_%04X\\7&%08X%02X&0&0000", U(wVid), U(wPid), U(dwTag), U(dwIndex));
  }
}

std::string SimFormatParentInstanceId(std::uint16_t wVid, std::uint16_t wPid, std::uint32_t dwTag,
                                      std::uint32_t dwIndex) {
  // Tag 1A2B3C4D and index 5 with the default ids give "USB\VID_287F&PID_F414\1A2B3C4D05". The
  // serial part repeats the digits in the child's id.
  return Format("USB\\VID_%04X&PID_%04X\\%08X%02X", U(wVid), U(wPid), U(dwTag), U(dwIndex));
}

SSimGuid SimInterfaceClassOf(ESimTransport eTransport) {
  switch (eTransport) {
    case ESimTransport::MassStorage:
      return kSimCdromInterfaceGuid;
    case ESimTransport::WinUsb:
      return kSimUsbDeviceInterfaceGuid;
    case ESimTransport::Ccid:
      return SSimGuid{};
    case ESimTransport::Hid:
    // Unknown transports fall back to HID here just as in the name functions, so path and class
    // still agree.
    default:
      return kSimHidInterfaceGuid;
  }
}

std::string SimDescribeCommand(const SSimCommandRecord& record) {
  // Lc is the size of the recorded plain data, not a length taken from the frame.
  std::string str = Format("%02X %02X %02X %02X Lc=%u Le=%u -> %04X", U(record.byCla), U(record.byIns), U(record.byP1),
                           U(record.byP2), U(static_cast<std::uint32_t>(record.rgbData.size())), U(record.wLe),
                           U(record.wSw));
  if (!record.fDecoded) {
    str += " (not decoded)";
  }
  if (record.eFault != ESimFault::None) {
    // The number is the ESimFault value, so a ShortReply shows as "(fault 4)".
    str += Format(" (fault %u)", U(static_cast<std::uint32_t>(record.eFault)));
  }
  return str;
}

// SimPipePath puts the Windows pipe prefix in front: id "a" becomes "zimosim-a" and then
// "\\.\pipe\zimosim-a".
std::string SimControlPipeName(std::string_view svServerId) { return "zimosim-" + std::string(svServerId); }

std::string SimFormatReaderName(std::uint32_t dwTag, std::uint32_t dwIndex) {
  // For an index below kSimMaxTokens the name has 22 + 10 + 2 = 34 characters, within the limit of
  // 64.
  return Format("MIRDA Zimo Token CCID %08X%02X 0", U(dwTag), U(dwIndex));
}

}  // namespace zimo::sim
