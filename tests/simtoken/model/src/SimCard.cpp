/*
 * Models a token that takes a raw command frame and gives back a raw reply frame. ProcessFrame
 * parses the frame, opens a secure body, looks for a pending fault, lets Dispatch find the handler
 * in the Handlers table, then bends, seals or frames the reply and logs it. Handlers get an
 * SCommand, return an SReply and share m_state, whose member v is the part that Reset throws away.
 * The rule helpers in between (authorisation code, button, key lookup) work on that same state,
 * while the test controls read or change it without a frame. An identity should go through
 * SimCompleteIdentity before it reaches the constructor, which fills in no missing names.
 */
#include <zimo/sim/SimCard.h>

#include <zimo/sim/SimRootKeys.h>

#include "SimCardInternal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace zimo::sim {

namespace {

using namespace card;

// Text fields end with a NUL inside the field unless the text fills it.
void PutText(std::vector<std::uint8_t>& rgb, std::size_t ib, std::size_t cbField, std::string_view sv) {
  // Writes no padding or NUL of its own, so the buffer must already be zeroed and at least ib +
  // cbField long. Text longer than the field is cut without notice.
  std::copy_n(sv.begin(), std::min(cbField, sv.size()), rgb.begin() + static_cast<std::ptrdiff_t>(ib));
}

template <std::size_t N>
std::array<std::uint8_t, N> PaddedField(std::string_view sv) {
  // The empty braces zero the array, and that gives a short text its padding; a text longer than N
  // is cut to its first N bytes.
  std::array<std::uint8_t, N> rgb{};
  std::copy_n(sv.begin(), std::min(N, sv.size()), rgb.begin());
  return rgb;
}

bool IsSm2Family(std::uint8_t byAlgFamily) { return byAlgFamily == kSimFamilySm; }

}  // namespace

// Fills in only what the caller left empty. The serial has to be settled before the chip serial
// number, because the latter is hashed from it; tokens with the same serial and no chip number of
// their own therefore get the same one.
SSimTokenIdentity SimCompleteIdentity(SSimTokenIdentity identity, std::uint32_t dwTag, std::uint32_t dwIndex) {
  char sz[64];
  if (identity.strSerial.empty()) {
    // Tag 0x1234 and index 5 give "SIM0000123405", 13 characters. The index takes more than two
    // digits above 0xFF, and from six digits on the result passes the 16 bytes that
    // SimCheckIdentity accepts.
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
    // The hash is not restarted between rounds: byte i depends on the serial, on i and on the
    // rounds before it, so the 16 bytes differ in more than the position mixed in. Bits 11 to 18
    // of the running value become the byte.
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

// An empty string means the identity is acceptable; otherwise the text names the first rule it
// breaks. The chip serial number and the master key may be left empty, but if given they must be
// exactly 16 bytes.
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
  if (!identity.rgbMasterKey.empty() && identity.rgbMasterKey.size() != 16) {
    return "master key is not 16 bytes";
  }
  if (identity.wWirelessRsaReply != 64 && identity.wWirelessRsaReply != 256) {
    return "wireless RSA reply is neither 64 nor 256 bytes";
  }
  // The switch has no default, so a value outside the enumerators, such as one cast from an
  // integer, drops out of it and is reported as unknown. A new transport must be added here before
  // a token can use it.
  switch (identity.eTransport) {
    case ESimTransport::Hid:
    case ESimTransport::Ccid:
    case ESimTransport::WinUsb:
    case ESimTransport::MassStorage:
      return {};
  }
  return "unknown transport";
}

// Status word, data length, data, both numbers big-endian: status 0x6A80 with three data bytes
// starts 6A 80 00 03. The length field has 16 bits, so data must stay within 65535 bytes for the
// field to be true.
std::vector<std::uint8_t> SimBuildReplyFrame(std::uint16_t wSw, std::span<const std::uint8_t> rgbData) {
  std::vector<std::uint8_t> rgb(kReplyHeaderSize + rgbData.size());
  PutBe16(rgb, 0, wSw);
  PutBe16(rgb, 2, static_cast<std::uint16_t>(rgbData.size()));
  std::copy(rgbData.begin(), rgbData.end(), rgb.begin() + kReplyHeaderSize);
  return rgb;
}

// Builds the layout that ProcessFrame parses: CLA, INS, P1, P2, body length and Le as two
// big-endian bytes each, then the body. A body above 65535 bytes wraps the length field, and
// ProcessFrame then answers kSwWrongLength.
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

// Does not call SimCheckIdentity: overlong texts are cut to their field, and at most 16 chip
// serial bytes are taken. The label and token serial are copied into m_state because commands
// change those copies while m_state.identity keeps the original values.
CSimCard::CSimCard(const SSimTokenIdentity& identity) {
  m_state.identity = identity;
  m_state.rgbLabel = PaddedField<32>(identity.strLabel);
  m_state.rgbTokenSn = PaddedField<16>(identity.strSerial);
  std::copy_n(identity.rgbChipSn.begin(), std::min<std::size_t>(16, identity.rgbChipSn.size()),
              m_state.rgbChipSn.begin());
  m_state.rgbAppName = PaddedField<32>("ZIMO-APP");
  m_state.byCosMajor = identity.byCosMajor;
  m_state.byCosMinor = identity.byCosMinor;
  InstallIdentitySecrets();
}

// Works like pulling the token and plugging it in again: the verified PIN, the session, the button
// state and half-finished chains go, while keys, files and PINs stay. The log, the pending faults
// and the sequence counter lie outside v and run on.
void CSimCard::Reset() { m_state.v = SSimVolatile{}; }

std::span<const CSimCard::SHandlerEntry> CSimCard::Handlers() {
  // One row per command: INS, P1 (-1: any, checked by the handler), the
  // channel the command set gives it (every command has exactly one), the
  // handler, the command's name in logs.
  static constexpr SHandlerEntry s_rgHandlers[] = {
      // Chip
      {0x02, 0, 0, &CSimCard::OnSetTokenLabel, "SetTokenLabel"},
      {0x03, 0, 0, &CSimCard::OnSetTokenSn, "SetTokenSN"},
      {0x04, 0, 0, &CSimCard::OnGetDevInfo, "GetDevInfo"},
      {0x04, 1, 0, &CSimCard::OnGetTokenLabel, "GetTokenLabel"},
      {0x04, 2, 0, &CSimCard::OnGetTokenSn, "GetTokenSN"},
      {0x04, 3, 0, &CSimCard::OnGetChipSn, "GetChipSN"},
      {0x05, 0, 0, &CSimCard::OnInitAuthKey, "InitAuthKey"},
      {0x06, -1, 0, &CSimCard::OnImportAuthKey, "ImportAuthKey"},
      {0x07, 0, 0, &CSimCard::OnExportAuthKey, "ExportAuthKey"},
      {0x08, -1, 0, &CSimCard::OnErase, "EraseAll"},
      {0x09, -1, 0, &CSimCard::OnErase, "EraseApplication"},
      {0xE1, 0, 0, &CSimCard::OnEraseFlash, "EraseFlash"},
      {0xE2, 0, 0, &CSimCard::OnWriteFlash, "WriteFlash"},
      {0xE3, 0, 0, &CSimCard::OnReadFlash, "ReadFlash"},
      {0xE9, 0, 0, &CSimCard::OnWriteFlash, "WriteFlash"},
      {0xEA, 0, 0, &CSimCard::OnReadFlash, "ReadFlash"},
      // Secure channel and external authentication
      {0x0A, 0, 0, &CSimCard::OnSetSessionKey, "SetSessionKey"},
      {0x10, -1, 0, &CSimCard::OnExternalAuth, "ExternalAuth"},
      // PINs and wireless identification
      {0x14, 0, kSecure, &CSimCard::OnGetPinStatus, "GetPinStatus"},
      {0x16, -1, kSecure, &CSimCard::OnPinChallengeOrResponse, "ChangePin"},
      {0x18, -1, kSecure, &CSimCard::OnPinChallengeOrResponse, "VerifyPin"},
      {0x1A, -1, kSecure, &CSimCard::OnPinChallengeOrResponse, "UnlockPin"},
      {0x2B, -1, kSecure, &CSimCard::OnPinChallengeOrResponse, "ResetApplication"},
      {0x1C, 0, 0, &CSimCard::OnClearAuthCode, "ClearAuthCode"},
      {0x1D, -1, kSecure, &CSimCard::OnWirelessAuth, "WirelessAuth"},
      {0x1E, -1, kSecure, &CSimCard::OnWirelessIdentify, "WirelessIdentify"},
      // Files and the application
      {0x20, 0, kSecure, &CSimCard::OnCreateApplication, "CreateApplication"},
      {0x2A, 0, 0, &CSimCard::OnOpenApplication, "OpenApplication"},
      {0x30, 0, 0, &CSimCard::OnCreateDataFile, "CreateDataFile"},
      {0x32, 0, 0, &CSimCard::OnDeleteDataFile, "DeleteDataFile"},
      {0x36, -1, 0, &CSimCard::OnGetFileInfo, "GetFileInfo"},
      {0x38, 0, 0, &CSimCard::OnReadFile, "ReadFile"},
      {0x3A, -1, 0, &CSimCard::OnWriteFile, "WriteFile"},
      {0x3E, 0, 0, &CSimCard::OnCreateFileSystem, "CreateFileSystem"},
      // Containers
      {0x40, 0, kSecure, &CSimCard::OnCreateContainer, "CreateContainer"},
      {0x46, 1, 0, &CSimCard::OnEnumContainer, "EnumContainer"},
      {0x48, 0, kSecure, &CSimCard::OnDeleteContainer, "DeleteContainer"},
      {0x4A, 0, 0, &CSimCard::OnOpenContainer, "OpenContainer"},
      // Keys and certificates
      {0x4C, -1, kSecure, &CSimCard::OnWriteCert, "WriteCert"},
      {0x4E, -1, 0, &CSimCard::OnReadCert, "ReadCert"},
      {0x50, 0, 0, &CSimCard::OnGenRandom, "GenRandom"},
      {0x54, -1, kSecure, &CSimCard::OnGenRsaKeyPair, "GenRsaKeyPair"},
      {0x56, -1, kSecure, &CSimCard::OnImportRsaKeyPair, "ImportRsaKeyPair"},
      {0x70, 0, kSecure, &CSimCard::OnGenSm2KeyPair, "GenSm2KeyPair"},
      {0x72, 0, kSecure, &CSimCard::OnImportSm2KeyPair, "ImportSm2KeyPair"},
      {0x88, 0, 0, &CSimCard::OnExportPublicKey, "ExportPublicKey"},
      {0xA0, 0, kSecure, &CSimCard::OnImportEncSymKey, "ImportEncSymKey"},
      {0xA2, 0, kSecure, &CSimCard::OnImportSymKey, "ImportSymKey"},
      {0x78, 0, 0, &CSimCard::OnExportSessionKey, "ExportSessionKey"},
      {0x82, 0, 0, &CSimCard::OnAgreementData, "AgreementData"},
      {0x84, 0, 0, &CSimCard::OnAgreementDataAndKey, "AgreementDataAndKey"},
      {0x86, 0, 0, &CSimCard::OnAgreementKey, "AgreementKey"},
      // Crypto
      {0x57, 0, kSecure, &CSimCard::OnRsaPrivateRaw, "RsaPrivateRaw"},
      {0x58, -1, kSecure, &CSimCard::OnRsaSignChain, "RsaSignChain"},
      {0x67, 0, kSecure, &CSimCard::OnSignWithAdminKey, "SignWithAdminKey"},
      {0x73, 0, kSecure, &CSimCard::OnSm2SignDigest, "Sm2SignDigest"},
      {0x74, -1, kSecure, &CSimCard::OnSm2SignChain, "Sm2SignChain"},
      {0x75, 0, kSecure, &CSimCard::OnSm2Decrypt, "Sm2Decrypt"},
      {0x7A, 0, 0, &CSimCard::OnExtSm2Encrypt, "ExtSm2Encrypt"},
      {0x7C, 0, kSecure, &CSimCard::OnExtSm2Decrypt, "ExtSm2Decrypt"},
      {0x7E, 0, kSecure, &CSimCard::OnExtSm2SignHash, "ExtSm2SignHash"},
      {0xA4, 0, 0, &CSimCard::OnSymInit, "SymInit"},
      {0xAC, 0, 0, &CSimCard::OnSymInit, "SymInit"},
      {0xA8, 0, 0, &CSimCard::OnSymUpdate, "SymUpdate"},
      {0xB0, 0, 0, &CSimCard::OnSymUpdate, "SymUpdate"},
      {0xAA, 0, 0, &CSimCard::OnSymFinal, "SymFinal"},
      {0xB2, 0, 0, &CSimCard::OnSymFinal, "SymFinal"},
      {0xB6, 0, 0, &CSimCard::OnHash, "Hash"},
  };
  // The array has static storage, so the span stays valid after the return. Both lookups take the
  // first matching row, so a row with P1 -1 would hide later rows of the same INS.
  return s_rgHandlers;
}

// Uses the same INS and P1 match as Dispatch but ignores the class. INS 0x04 with P1 2 gives
// "GetTokenSN", while P1 4 gives "(unknown)" although the INS exists.
const char* CSimCard::CommandName(std::uint8_t byIns, std::uint8_t byP1) {
  for (const SHandlerEntry& entry : Handlers()) {
    if (entry.byIns == byIns && (entry.nP1 < 0 || entry.nP1 == byP1)) return entry.pszName;
  }
  return "(unknown)";
}

std::vector<std::uint8_t> CSimCard::ProcessFrame(std::span<const std::uint8_t> rgbFrame) {
  ++m_cFrames;
  SSimCommandRecord record;
  record.dwSeq = m_dwNextSeq++;
  // Header bytes are recorded before the length check, so that a malformed frame still shows in
  // the log which command it tried to be.
  if (rgbFrame.size() >= 4) {
    record.byCla = rgbFrame[0];
    record.byIns = rgbFrame[1];
    record.byP1 = rgbFrame[2];
    record.byP2 = rgbFrame[3];
    record.fSecure = record.byCla == kClaSecure;
  }
  record.cbCommandFrame = static_cast<std::uint32_t>(rgbFrame.size());
  // Each return goes through here so that no frame escapes the log. The record is captured by
  // reference and moved out, so fields must be set before the call and it may run only once per
  // frame.
  auto finish = [&](std::uint16_t wSw, std::vector<std::uint8_t> rgbReplyFrame) {
    record.wSw = wSw;
    record.cbReplyFrame = static_cast<std::uint32_t>(rgbReplyFrame.size());
    // A full log loses its oldest quarter in one go instead of one record per command. Records
    // keep their dwSeq, so a reader can notice the gap.
    if (m_log.size() >= kSimCommandLogCapacity) {
      m_log.erase(m_log.begin(), m_log.begin() + static_cast<std::ptrdiff_t>(kSimCommandLogCapacity / 4));
    }
    m_log.push_back(std::move(record));
    return rgbReplyFrame;
  };
  // The length must match exactly: both a cut frame and one with surplus bytes are refused. This
  // happens before the fault search, so a malformed frame uses up no fault.
  if (rgbFrame.size() < kFrameHeaderSize || GetBe16(rgbFrame, 4) != rgbFrame.size() - kFrameHeaderSize) {
    return finish(kSwWrongLength, SimBuildReplyFrame(kSwWrongLength, {}));
  }
  SCommand command;
  command.byCla = rgbFrame[0];
  command.byIns = rgbFrame[1];
  command.byP1 = rgbFrame[2];
  command.byP2 = rgbFrame[3];
  command.wLe = GetBe16(rgbFrame, 6);
  command.fSecure = command.byCla == kClaSecure;
  record.wLe = command.wLe;
  const auto rgbBody = rgbFrame.subspan(kFrameHeaderSize);
  // Declared outside the branch because command.rgbData becomes a view into it and the handler
  // reads that view later.
  CSimSecret plainBody;
  if (command.fSecure) {
    // When the body cannot be opened, the answer goes out unsealed, no handler runs and no fault
    // is spent.
    const std::uint16_t wSw = OpenSecureBody(rgbBody, plainBody);
    if (wSw != kSwOk) {
      return finish(wSw, SimBuildReplyFrame(wSw, {}));
    }
    // The first four bytes of the opened body belong to the channel and are hidden from handlers,
    // so they can apply the same length checks to plain and secure commands. A successful open
    // must leave at least those four bytes.
    command.rgbData = plainBody.Span().subspan(4);
  } else {
    command.rgbData = rgbBody;
  }
  record.fDecoded = true;
  record.rgbData.assign(command.rgbData.begin(), command.rgbData.end());

  // A fault that only bends secure success replies waits for one.
  auto itFault = std::find_if(m_faults.begin(), m_faults.end(), [&](const SSimFault& fault) {
    return fault.nCount != 0 && (fault.wIns == kSimAnyIns || fault.wIns == command.byIns);
  });
  ESimFault eFault = ESimFault::None;
  SReply reply;
  // A Status fault answers in place of the handler, so the card's state does not change. With the
  // other kinds the handler runs first and its effects stay, even if the host then gets a spoiled
  // reply.
  if (itFault != m_faults.end() && itFault->eKind == ESimFault::Status) {
    reply = Status(itFault->wSw);
    eFault = ESimFault::Status;
  } else {
    // Has to be set before Dispatch, because Data tests it while the handler is building its
    // answer.
    command.fIgnoreLe = itFault != m_faults.end() && itFault->eKind == ESimFault::IgnoreLe;
    reply = Dispatch(command);
    if (itFault != m_faults.end()) {
      const bool fSecureOnlyFault =
          itFault->eKind == ESimFault::WrongRolling || itFault->eKind == ESimFault::BadPadding;
      // If a WrongRolling or BadPadding fault meets a plain command or a failed one, eFault stays
      // None and its count is not touched; it is kept for the next matching command.
      if (!fSecureOnlyFault || (command.fSecure && reply.wSw == kSwOk)) {
        eFault = itFault->eKind;
      }
    }
  }
  std::uint32_t dwFaultParam = 0;
  if (eFault != ESimFault::None) {
    // The parameter is copied first because erasing the fault invalidates itFault. A count of 2
    // drops to 1 and the fault stays; the next use brings it to 0 and removes it.
    dwFaultParam = itFault->dwParam;
    if (itFault->nCount > 0 && --itFault->nCount == 0) {
      m_faults.erase(itFault);
    }
  }
  // These two faults change the data before framing, so the length field agrees with the altered
  // data. ShortReply and TrailingGarbage act on the finished frame instead, leaving a length field
  // that no longer fits it.
  if (eFault == ESimFault::OverlongData) {
    const Bytes rgbExtra = SimRandomBytes(dwFaultParam);
    Append(reply.rgbData, rgbExtra);
  } else if (eFault == ESimFault::EmptyData) {
    reply.rgbData.clear();
  }
  // Only a success is sealed; an error status for a secure command goes back as a plain frame.
  std::vector<std::uint8_t> rgbReplyFrame = command.fSecure && reply.wSw == kSwOk
                                                ? SealSecureReply(reply.wSw, reply.rgbData, eFault)
                                                : SimBuildReplyFrame(reply.wSw, reply.rgbData);
  if (eFault == ESimFault::ShortReply) {
    // The inner min keeps the subtraction from wrapping and the outer max keeps the reply header.
    // A 20-byte frame with parameter 6 shrinks to 14 bytes; with parameter 100 the difference is 0
    // and the header alone remains.
    rgbReplyFrame.resize(std::max<std::size_t>(kReplyHeaderSize,
                                               rgbReplyFrame.size() - std::min<std::size_t>(dwFaultParam,
                                                                                            rgbReplyFrame.size())));
  } else if (eFault == ESimFault::TrailingGarbage) {
    const Bytes rgbExtra = SimRandomBytes(dwFaultParam);
    Append(rgbReplyFrame, rgbExtra);
  }
  // The log gets the data before sealing, including the effect of OverlongData or EmptyData.
  // Damage to the frame itself shows only in eFault and cbReplyFrame.
  record.rgbReply = reply.rgbData;
  record.eFault = eFault;
  return finish(reply.wSw, std::move(rgbReplyFrame));
}

// Checks run from the class to the INS, then P1, then the channel, and the first failure sets the
// status. Handlers can thus rely on the channel their row demands, but rows with P1 -1 must check
// P1 themselves.
CSimCard::SReply CSimCard::Dispatch(const SCommand& command) {
  if (command.byCla != kClaPlain && command.byCla != kClaSecure) {
    return Status(kSwClaNotSupported);
  }
  bool fInsKnown = false;
  for (const SHandlerEntry& entry : Handlers()) {
    if (entry.byIns != command.byIns) {
      continue;
    }
    fInsKnown = true;
    if (entry.nP1 < 0 || entry.nP1 == command.byP1) {
      // A secure command sent in the clear would expose what the channel
      // protects; a plain command does not exist in the secure class.
      const bool fSecureCommand = (entry.fFlags & kSecure) != 0;
      if (fSecureCommand && !command.fSecure) {
        return Status(kSwSecurityStatus);
      }
      if (!fSecureCommand && command.fSecure) {
        return Status(kSwClaNotSupported);
      }
      return (this->*entry.pfnHandler)(command);
    }
  }
  // INS 0x04 with P1 9 is a known command with a wrong parameter; an INS without any row is not
  // supported at all.
  return Status(fInsKnown ? kSwWrongP1P2 : kSwInsNotSupported);
}

// Le is honoured: an answer longer than Le is not sent; the status tells
// how long it would be (6Cxx, 6C00 when the length does not fit a byte).
CSimCard::SReply CSimCard::Data(const SCommand& command, std::vector<std::uint8_t> rgbData) {
  // A 64-byte answer with Le 16 becomes status 6C40, one of 256 bytes 6C00. The refusal comes
  // after the handler's work, which is why OnErase keeps its challenge only when the status is
  // kSwOk.
  if (command.wLe < rgbData.size() && !command.fIgnoreLe) {
    return Status(static_cast<std::uint16_t>(kSwWrongLe | (rgbData.size() <= 0xFF ? rgbData.size() : 0)));
  }
  return SReply{kSwOk, std::move(rgbData)};
}

// The read commands take no body and must be allowed to return their whole
// fixed-size answer; P2 is reserved.
CSimCard::SReply CSimCard::FixedData(const SCommand& command, std::vector<std::uint8_t> rgbData) {
  if (command.byP2 != 0) {
    return Status(kSwWrongP1P2);
  }
  if (!command.rgbData.empty()) {
    return Status(kSwWrongData);
  }
  return Data(command, std::move(rgbData));
}

// ---------------------------------------------------------------- shared rules

std::uint16_t CSimCard::CheckAuthCode(std::span<const std::uint8_t> rgbAuthCode, int nPinType) const {
  const SSimVolatile& v = m_state.v;
  // A negative nVerifiedPin means that no PIN is verified, and the code is not compared then. A
  // negative nPinType accepts whichever PIN was verified; otherwise it must be that very one.
  if (v.nVerifiedPin < 0 || (nPinType >= 0 && v.nVerifiedPin != nPinType) ||
      !SimEqualConstTime(rgbAuthCode, v.authCode.Span())) {
    return kSwSecurityStatus;
  }
  return kSwOk;
}

// A press is remembered until a command that needs it, or until a cancel.
bool CSimCard::ButtonAllows(std::uint32_t dwNeed) {
  SSimButtonState& button = m_state.v.button;
  // dwNeed is a bit mask. An action that the policy does not cover passes without using up a
  // remembered press.
  if ((m_state.buttonPolicy.dwNeeds & dwNeed) == 0) {
    return true;
  }
  if (button.fPressed) {
    button = SSimButtonState{};
    return true;
  }
  button.fWaiting = true;
  ++button.cWaitAnswers;
  ++m_cButtonWaitAnswers;
  // The simulated press counts from the next call on. With dwAutoPressAfter 3, three calls return
  // false, the third sets fPressed, and the fourth is allowed and clears the button state, so the
  // count starts again.
  if (m_state.buttonPolicy.dwAutoPressAfter != 0 && button.cWaitAnswers >= m_state.buttonPolicy.dwAutoPressAfter) {
    button.fPressed = true;
  }
  return false;
}

SSimContainer* CSimCard::ContainerByName(std::string_view svName) {
  for (SSimContainer& container : m_state.containers) {
    if (container.strName == svName) {
      return &container;
    }
  }
  return nullptr;
}

// The high byte of a key id is the container number; the low byte is the container's base with the
// key's use in its two lowest bits. Id 0x0305 thus asks for container 3 with base 0x04. A matching
// number with another base or use gives nullptr.
SSimContainer* CSimCard::ContainerOfKeyId(std::uint16_t wKeyId) {
  const auto byNo = static_cast<std::uint8_t>(wKeyId >> 8);
  const auto byLow = static_cast<std::uint8_t>(wKeyId);
  const std::uint8_t bySpec = KeySpecOf(wKeyId);
  for (SSimContainer& container : m_state.containers) {
    if (container.byNo == byNo) {
      return (bySpec == kSimKeyExchange || bySpec == kSimKeySignature) &&
                     (byLow & ~0x03) == container.byKeyIdBase
                 ? &container
                 : nullptr;
    }
  }
  return nullptr;
}

// The container is checked first, so a pair whose container is gone is not found even if it is
// still stored. The pointer refers into m_state.keys and must not be kept across a call that
// removes the pair.
SSimKeyPair* CSimCard::KeyAt(std::uint16_t wKeyId) {
  if (ContainerOfKeyId(wKeyId) == nullptr) {
    return nullptr;
  }
  const auto it = m_state.keys.find(wKeyId);
  return it == m_state.keys.end() ? nullptr : &it->second;
}

// A new key pair makes the certificate beside it meaningless.
void CSimCard::StoreKeyPair(std::uint16_t wKeyId, SSimKeyPair keyPair) {
  if (keyPair.sm2) {
    SimNoteSecret(keyPair.sm2->PrivateScalar().Span(), "SM2 private key of a container");
  }
  if (keyPair.rsa) {
    SimNoteSecret(keyPair.rsa->PrivateExponent().Span(), "RSA private exponent of a container");
  }
  if (SSimContainer* pContainer = ContainerOfKeyId(wKeyId)) {
    pContainer->byAlgType = keyPair.byAlgId == kSimAlgSm2 ? 2 : 1;
  }
  m_state.keys[wKeyId] = std::move(keyPair);
  m_state.certs.erase(wKeyId);
}

void CSimCard::WipeApplication() {
  m_state.containers.clear();
  m_state.keys.clear();
  m_state.certs.clear();
  m_state.symKeys.clear();
  m_state.pairedPeers.clear();
  // These chains and sessions may rest on the keys just removed, so they must not outlive them.
  // Files and the verified PIN are left alone here; OnErase clears both itself.
  SSimVolatile& v = m_state.v;
  v.signChain.reset();
  v.symSession.reset();
  v.rsaImport.reset();
  v.certWrite.reset();
  v.unwrapKey.reset();
  v.wirelessPeer.reset();
}

std::size_t CSimCard::UsedMemory() const {
  std::size_t cb = 0;
  for (const auto& [wId, rgbFile] : m_state.files) {
    cb += rgbFile.size();
  }
  for (const auto& [wId, rgbCert] : m_state.certs) {
    cb += rgbCert.size();
  }
  // Files and certificates count with their real size, key pairs and containers with a flat
  // charge. One container with two key pairs and a 1000-byte certificate comes to 1000 + 1024 + 64
  // = 2088 bytes.
  return cb + 512 * m_state.keys.size() + 64 * m_state.containers.size();
}

const CSimSm2Key& CSimCard::AdminSm2Key() { return SimAdminKeySm2(); }

const CSimRsaKey& CSimCard::AdminRsaKey() { return SimAdminKeyRsa(); }

// ---------------------------------------------------------------- test controls

std::vector<SSimCommandRecord> CSimCard::GetCommandLog(std::uint32_t dwFirstSeq, std::size_t cMax,
                                                       std::size_t cbMax) const {
  std::vector<SSimCommandRecord> records;
  std::size_t cb = 0;
  for (const SSimCommandRecord& record : m_log) {
    if (record.dwSeq < dwFirstSeq) {
      continue;
    }
    const std::size_t cbRecord = 64 + record.rgbData.size() + record.rgbReply.size();
    // The first record is taken even if it alone exceeds cbMax, so a caller that pages through the
    // log with the last dwSeq + 1 gets past a large record. A cMax of 0 still returns nothing.
    if (records.size() >= cMax || (!records.empty() && cb + cbRecord > cbMax)) {
      break;
    }
    cb += cbRecord;
    records.push_back(record);
  }
  return records;
}

bool CSimCard::SetPin(const SSimPinSetting& setting) {
  if (setting.byPinType > kSimPinUser || setting.strPin.size() > 32 ||
      (setting.byMaxTries != kSimKeep && (setting.byMaxTries == 0 || setting.byMaxTries > 15)) ||
      (setting.byDefault != kSimKeep && setting.byDefault > 1)) {
    return false;
  }
  // Changes are made on a copy that is stored at the end, so a refusal leaves the PIN as it was.
  // Fields equal to kSimKeep and an empty PIN text keep their present values.
  SSimPin pin = m_state.pins[setting.byPinType];
  if (setting.byMaxTries != kSimKeep) {
    pin.byMaxTries = setting.byMaxTries;
    // The new maximum has to be in place before the tries left are judged. From 10 allowed and 8
    // left, a maximum of 5 lowers the tries left to 5; also asking for 6 left is then refused, and
    // the PIN stays at 10 and 8.
    pin.byTriesLeft = std::min(pin.byTriesLeft, pin.byMaxTries);
  }
  if (setting.byTriesLeft != kSimKeep) {
    if (setting.byTriesLeft > pin.byMaxTries) {
      return false;
    }
    pin.byTriesLeft = setting.byTriesLeft;
  }
  if (!setting.strPin.empty()) {
    const auto rgbPin = ByteSpan(reinterpret_cast<const std::uint8_t*>(setting.strPin.data()), setting.strPin.size());
    const Bytes rgbMd5 = SimMd5(rgbPin);
    SimNoteSecret(rgbPin, "PIN");
    SimNoteSecret(rgbMd5, "MD5 of a PIN");
    pin.md5.Assign(rgbMd5);
    pin.fDefault = setting.strPin == (setting.byPinType == kSimPinUser ? kSimDefaultUserPin : kSimDefaultAdminPin);
  }
  // Comes after the PIN text so that an explicit flag overrides the comparison with the default
  // PIN.
  if (setting.byDefault != kSimKeep) {
    pin.fDefault = setting.byDefault != 0;
  }
  m_state.pins[setting.byPinType] = std::move(pin);
  return true;
}

SSimTokenStatus CSimCard::GetStatus() const {
  SSimTokenStatus status;
  for (int i = 0; i < 2; ++i) {
    status.pins[i] = SSimPinStatus{m_state.pins[i].byMaxTries, m_state.pins[i].byTriesLeft, m_state.pins[i].fDefault};
  }
  status.nVerifiedPin = static_cast<std::int8_t>(m_state.v.nVerifiedPin);
  status.fSessionValid = m_state.v.session.fValid;
  status.fExternalAuthDone = m_state.v.fExternalAuthDone;
  status.fButtonWaiting = m_state.v.button.fWaiting;
  status.fButtonPressed = m_state.v.button.fPressed;
  status.cButtonWaitAnswers = m_cButtonWaitAnswers;
  status.cContainers = static_cast<std::uint32_t>(m_state.containers.size());
  status.cKeyPairs = static_cast<std::uint32_t>(m_state.keys.size());
  status.cCertificates = static_cast<std::uint32_t>(m_state.certs.size());
  status.cFiles = static_cast<std::uint32_t>(m_state.files.size());
  // Counts entries, not remaining uses: a fault set for three commands counts as one.
  status.cPendingFaults = static_cast<std::uint32_t>(m_faults.size());
  status.dwNextSeq = m_dwNextSeq;
  return status;
}

// Returns public halves and a signature only. The authentication key is taken from SM2 if present,
// else from RSA; a key that is absent gives an empty blob.
SSimTokenKeys CSimCard::GetKeys() {
  SSimTokenKeys keys;
  keys.rgbAuthPublic = m_state.authSm2 ? m_state.authSm2->PublicBlob()
                                       : m_state.authRsa ? m_state.authRsa->PublicBlob() : Bytes{};
  keys.rgbAuthSignature = m_state.rgbAuthSignature;
  keys.rgbChallengePublic = m_state.challengeKey ? m_state.challengeKey->PublicBlob() : Bytes{};
  keys.rgbAdminSm2Public = AdminSm2Key().PublicBlob();
  keys.rgbAdminRsaPublic = AdminRsaKey().PublicBlob();
  return keys;
}

// ---------------------------------------------------------------- records

std::vector<std::uint8_t> CSimCard::BuildContainerRecord(const SSimContainer& container) const {
  Bytes rgb(kSimContainerRecordSize, 0);
  // Puts together the ids that ContainerOfKeyId takes apart: number 3 and base 0x04 give 0x0304
  // plus the bits for the use. Both places must change together.
  const auto wExchId = static_cast<std::uint16_t>(container.byNo << 8 | container.byKeyIdBase | kSimKeyExchange);
  const auto wSignId = static_cast<std::uint16_t>(container.byNo << 8 | container.byKeyIdBase | kSimKeySignature);
  const auto itExch = m_state.keys.find(wExchId);
  const auto itSign = m_state.keys.find(wSignId);
  const bool fExch = itExch != m_state.keys.end();
  const bool fSign = itSign != m_state.keys.end();
  rgb[0] = container.byAlgType;
  // Bit 0x01 marks an exchange pair and 0x04 a signature pair, so a container with both has 0x05.
  rgb[1] = static_cast<std::uint8_t>((fExch ? 0x01 : 0) | (fSign ? 0x04 : 0));
  rgb[2] = container.byNo;
  rgb[3] = container.byKeyIdBase;
  rgb[4] = fExch ? itExch->second.byAlgId : 0;
  rgb[5] = m_state.certs.contains(wExchId) ? 1 : 0;
  rgb[6] = fSign ? itSign->second.byAlgId : 0;
  rgb[7] = m_state.certs.contains(wSignId) ? 1 : 0;
  rgb[8] = container.byReserved;
  // The length travels in one byte and the name starts at offset 10, so a name must fit in
  // kSimContainerRecordSize - 10 bytes. The rest of the record stays zero.
  rgb[9] = static_cast<std::uint8_t>(container.strName.size());
  std::copy(container.strName.begin(), container.strName.end(), rgb.begin() + 10);
  return rgb;
}

std::vector<std::uint8_t> CSimCard::BuildDeviceInfo() const {
  using namespace devinfo;
  const bool fSm2 = IsSm2Family(m_state.identity.byAlgFamily);
  // Zeroed because PutText writes no terminators and because bytes that are not set below must
  // read as 0.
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
  // A fixed 0x6000 bytes count as taken even on an empty token: 2088 bytes in use are reported as
  // 26664. The cap at the total keeps the free memory from wrapping below zero when usage exceeds
  // it.
  const std::size_t cbUsed = std::min<std::size_t>(UsedMemory() + 0x6000, m_state.dwTotalMemory);
  PutBe32(rgb, kFreeMemory, static_cast<std::uint32_t>(m_state.dwTotalMemory - cbUsed));
  PutBe16(rgb, kMaxContainers, static_cast<std::uint16_t>(kSimMaxContainers));
  PutBe16(rgb, kMaxFiles, static_cast<std::uint16_t>(kSimMaxFiles));
  PutBe16(rgb, kDeviceWord, m_state.wDeviceWord);
  // Left in the token's order by the host: asymmetric on purpose, so a host
  // that converts it by mistake shows up.
  rgb[kRawPair] = 0xA5;
  rgb[kRawPair + 1] = 0x3C;
  // This is the default for the token, not the limit of a particular PIN, so a change made through
  // SetPin does not show here.
  PutBe16(rgb, kMaxPinRetries, kSimDefaultMaxTries);
  PutBe16(rgb, kBuildNumber, 0x0215);
  return rgb;
}

}  // namespace zimo::sim
