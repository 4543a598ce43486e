// Counting a token operation's cost on the wire: the APDUs and frame bytes
// the simulated token logged while it ran, next to the least the command set
// lets that operation get away with. Shared by the benchmarks that print
// such tables.
#pragma once

#include <zimo/CAPDU.h>
#include <zimo/CAPDUContainer.h>
#include <zimo/CAPDUCrypto.h>
#include <zimo/CAPDUPin.h>
#include <zimo/CDeviceInfo.h>
#include <zimo/ZiHidReport.h>
#include <zimo/sim/SimProtocol.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace zimo::test {

// ------------------------------------------------------------ the least the command set allows
//
// Wire sizes follow the frame rules of CAPDU::SendAPDUCmd and of the token:
// a command is the 8-byte header and its body, a reply the 4-byte header
// (status word, data length) and its data. A secure body is the channel
// cipher of rolling value (2) || Lc (2) || data, and a secure reply that of
// rolling value (2) || length (2) || data; the SM4 channel always pads, to
// the next whole 16-byte block.
//
// The minimum of an operation is the fewest commands the command classes can
// carry it in, each command holding as much as its piece size allows, with
// the same data and replies as the operation itself:
//  - open with external authentication: device information, chip serial,
//    challenge, response - four fixed commands, no pieces;
//  - session key: the token's authentication key (SM2 public key and the
//    root's signature), then the wrapped session key - two commands;
//  - PIN verification: challenge, response - two commands;
//  - SM2SignDigest: one command;
//  - SM2SignDisp: start (key prefix and user id), the message in pieces of
//    ZI_SIGN_PIECE_LEN, the closing and the reply-bearing command:
//    3 + ceil(message / ZI_SIGN_PIECE_LEN);
//  - ReadCert: Le is 16 bits and the class reads into one APDU_MAX_BUFFER,
//    but the HID path takes a reply of at most ZI_HID_BUFFER_LEN - 1 bytes
//    (the report id comes first), so one command carries up to
//    ZI_HID_BUFFER_LEN - 1 - ZI_REPLY_HEADER_LEN certificate bytes:
//    ceil(certificate / that);
//  - container enumeration: one command; its reply is not paged.
struct SMinApdu {
  bool fSecure;
  DWORD cbData;
  DWORD cbReply;
};

inline DWORD ChannelPadded(DWORD cb) { return (cb / 16 + 1) * 16; }

inline DWORD WireCommand(const SMinApdu& apdu) {
  return APDU_CMD_HEADER_LEN + (apdu.fSecure ? ChannelPadded(4 + apdu.cbData) : apdu.cbData);
}

inline DWORD WireReply(const SMinApdu& apdu) {
  return ZI_REPLY_HEADER_LEN + (apdu.fSecure ? ChannelPadded(4 + apdu.cbReply) : apdu.cbReply);
}

inline constexpr DWORD kKeyPrefixLen = ZI_AUTH_CODE_LEN + 4;  // auth code, 00 00, key id
inline constexpr DWORD kSm2UserIdLen = 16;
inline constexpr DWORD kSm2PublicLen = 64;
inline constexpr DWORD kCertReadCommandLen = 6;  // 00 00, key id, offset
inline constexpr DWORD kCertReadMax = std::min<DWORD>(APDU_MAX_BUFFER, ZI_HID_BUFFER_LEN - 1) - ZI_REPLY_HEADER_LEN;

inline std::vector<SMinApdu> MinOpen() {
  return {{false, 0, ZI_DEVICE_INFO_MAX_LEN},
          {false, 0, ZI_CHIP_SN_MAX_LEN},
          {false, 0, ZI_EXTERNAL_AUTH_CHALLENGE_LEN},
          {false, ChannelPadded(ZI_EXTERNAL_AUTH_CHALLENGE_LEN), 0}};
}

inline std::vector<SMinApdu> MinSessionKey() {
  return {{false, 0, kSm2PublicLen + ZI_SM2_SIGNATURE_LEN},
          {false, ChannelPadded(ZI_SESSION_KEY_LEN) + ZI_SM2_CIPHER_OVERHEAD, 0}};
}

inline std::vector<SMinApdu> MinVerifyPin() {
  return {{true, 2, ZI_PIN_CHALLENGE_REPLY_LEN}, {true, 2 + 128, ZI_AUTH_CODE_LEN}};
}

inline std::vector<SMinApdu> MinSignDigest(DWORD cbDigest) {
  return {{true, kKeyPrefixLen + cbDigest, ZI_SM2_SIGNATURE_LEN}};
}

inline std::vector<SMinApdu> MinSignDisp(DWORD cbMessage) {
  std::vector<SMinApdu> v = {{true, kKeyPrefixLen + kSm2UserIdLen, 0}};
  for (DWORD ib = 0; ib < cbMessage; ib += ZI_SIGN_PIECE_LEN) {
    v.push_back({true, kKeyPrefixLen + std::min(ZI_SIGN_PIECE_LEN, cbMessage - ib), 0});
  }
  v.push_back({true, kKeyPrefixLen, 0});
  v.push_back({true, kKeyPrefixLen, ZI_SM2_SIGNATURE_LEN});
  return v;
}

inline std::vector<SMinApdu> MinReadCert(DWORD cbCert) {
  std::vector<SMinApdu> v;
  for (DWORD ib = 0; ib < cbCert; ib += kCertReadMax) {
    v.push_back({false, kCertReadCommandLen, std::min(kCertReadMax, cbCert - ib)});
  }
  return v;
}

inline std::vector<SMinApdu> MinEnumContainers(DWORD cContainers) {
  return {{false, 2, cContainers * ZI_CONTAINER_RECORD_LEN}};
}

// ------------------------------------------------------------ counting from the token's log
struct SCount {
  std::size_t cApdus = 0;
  std::uint64_t cbCommand = 0;
  std::uint64_t cbReply = 0;
  bool fAllOk = true;
};

struct SRow {
  std::string strName;
  SCount actual;
  SCount minimum;
  HRESULT hr = ZI_ERR_OK;
};

inline SCount CountMinimum(const std::vector<SMinApdu>& v) {
  SCount count;
  for (const SMinApdu& apdu : v) {
    ++count.cApdus;
    count.cbCommand += WireCommand(apdu);
    count.cbReply += WireReply(apdu);
  }
  return count;
}

// TLog: anything with TokenStatus() and CommandsSince(first sequence number).
template <class TLog>
SRow Measure(TLog& session, std::string strName, const std::function<HRESULT()>& fnRun,
             const std::vector<SMinApdu>& vMinimum) {
  SRow row;
  row.strName = std::move(strName);
  const auto status = session.TokenStatus();
  const std::uint32_t dwFirst = status ? status->dwNextSeq : 0;
  row.hr = fnRun();
  const auto log = session.CommandsSince(dwFirst);
  if (log) {
    for (const zimo::sim::SSimCommandRecord& record : *log) {
      ++row.actual.cApdus;
      row.actual.cbCommand += record.cbCommandFrame;
      row.actual.cbReply += record.cbReplyFrame;
      row.actual.fAllOk = row.actual.fAllOk && record.fDecoded && record.wSw == 0x9000;
    }
  } else {
    row.actual.fAllOk = false;
  }
  row.minimum = CountMinimum(vMinimum);
  return row;
}

inline void PrintTable(const std::vector<SRow>& vRows) {
  std::printf("\nAPDUs and bytes on the wire per operation (command + reply frames, from the token's log)\n");
  std::printf("%-36s | %5s %7s %7s %7s | %5s %7s %7s %7s | %s\n", "operation", "APDUs", "cmd B", "reply B", "total",
              "APDUs", "cmd B", "reply B", "total", "status");
  std::printf("%-36s | %-29s | %-29s |\n", "", "          actual", "         minimum");
  std::printf("%s\n", std::string(36 + 3 + 29 + 3 + 29 + 3 + 10, '-').c_str());
  for (const SRow& row : vRows) {
    const auto print = [](const SCount& c) {
      std::printf("%5zu %7llu %7llu %7llu", c.cApdus, static_cast<unsigned long long>(c.cbCommand),
                  static_cast<unsigned long long>(c.cbReply), static_cast<unsigned long long>(c.cbCommand + c.cbReply));
    };
    std::printf("%-36s | ", row.strName.c_str());
    print(row.actual);
    std::printf(" | ");
    print(row.minimum);
    if (row.hr != ZI_ERR_OK) {
      std::printf(" | FAILED %08lX\n", static_cast<unsigned long>(row.hr));
    } else {
      // "ok" alone says every status word was 9000; what the operation sent
      // beyond the command set's least is marked beside it.
      std::string strExcess;
      if (row.actual.cApdus > row.minimum.cApdus) {
        strExcess += ", +" + std::to_string(row.actual.cApdus - row.minimum.cApdus) + " APDUs";
      }
      const auto total = [](const SCount& c) { return c.cbCommand + c.cbReply; };
      if (total(row.actual) > total(row.minimum)) {
        strExcess += ", +" + std::to_string(total(row.actual) - total(row.minimum)) + " B";
      }
      std::printf(" | %s%s\n", row.actual.fAllOk ? "ok" : "not all 9000",
                  strExcess.empty() ? " (at the minimum)" : (strExcess + " over the minimum").c_str());
    }
  }
}

}  // namespace zimo::test
