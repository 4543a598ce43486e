// Model of the token's card operating system: one state record and one table
// of command handlers. Frames in, frames out; no transport knowledge here.
#pragma once

#include <zimo/sim/SimProtocol.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace zimo::sim {

// Status words the card answers with.
inline constexpr std::uint16_t kSwOk = 0x9000;
inline constexpr std::uint16_t kSwWrongLength = 0x6700;
inline constexpr std::uint16_t kSwSecurityStatus = 0x6982;
inline constexpr std::uint16_t kSwWrongP1P2 = 0x6A86;
inline constexpr std::uint16_t kSwInsNotSupported = 0x6D00;
inline constexpr std::uint16_t kSwClaNotSupported = 0x6E00;

inline constexpr std::uint8_t kClaPlain = 0xB0;
inline constexpr std::uint8_t kClaSecure = 0xB4;
inline constexpr std::size_t kFrameHeaderSize = 8;
inline constexpr std::size_t kReplyHeaderSize = 4;
inline constexpr std::size_t kDevInfoSize = 288;

// Offsets of the device information block as the token sends it (big-endian).
namespace devinfo {
inline constexpr std::size_t kCosVersion = 2;
inline constexpr std::size_t kManufacturer = 4;
inline constexpr std::size_t kModel = 68;
inline constexpr std::size_t kLabel = 132;
inline constexpr std::size_t kSerialNumber = 164;
inline constexpr std::size_t kHardwareVersion = 196;
inline constexpr std::size_t kFirmwareVersion = 198;
inline constexpr std::size_t kSymCaps = 200;
inline constexpr std::size_t kAsymCaps = 204;
inline constexpr std::size_t kHashCaps = 208;
inline constexpr std::size_t kAlgFamilyWord = 212;
inline constexpr std::size_t kTotalMemory = 216;
inline constexpr std::size_t kFreeMemory = 220;
inline constexpr std::size_t kMaxContainers = 224;
inline constexpr std::size_t kMaxFiles = 226;
inline constexpr std::size_t kDeviceWord = 228;
inline constexpr std::size_t kRawPair = 230;
inline constexpr std::size_t kMaxPinRetries = 232;
inline constexpr std::size_t kBuildNumber = 234;
}  // namespace devinfo

// Everything the card remembers. Later commands (secure channel, PINs,
// containers, keys, files) add their fields here.
struct SSimCardState {
  SSimTokenIdentity identity;
  std::array<std::uint8_t, 32> rgbLabel{};
  std::array<std::uint8_t, 16> rgbTokenSn{};
  std::array<std::uint8_t, 16> rgbChipSn{};
  std::uint8_t byCosMajor = 1;
  std::uint8_t byCosMinor = 0;
  std::uint8_t byHardwareMajor = 1;
  std::uint8_t byHardwareMinor = 0;
  std::uint8_t byFirmwareMajor = 1;
  std::uint8_t byFirmwareMinor = 2;
  std::uint32_t dwTotalMemory = 0x00040000;
  std::uint32_t dwFreeMemory = 0x0003A000;
  std::uint16_t wDeviceWord = 0x0100;
};

class CSimCard {
 public:
  // Identities with empty or missing fields are completed by the caller
  // (the server derives defaults from the token slot).
  explicit CSimCard(const SSimTokenIdentity& identity);

  // Runs one command frame (CLA INS P1 P2, body length BE16, Le BE16, body)
  // and returns the reply frame (SW1 SW2, data length BE16, data).
  std::vector<std::uint8_t> ProcessFrame(std::span<const std::uint8_t> rgbFrame);

  // Power loss: volatile state goes, persistent state stays.
  void Reset();

  const SSimCardState& GetState() const noexcept { return m_state; }
  std::uint64_t GetFramesProcessed() const noexcept { return m_cFrames; }

  // The 288-byte block GetDevInfo answers with, in the token's byte order.
  std::vector<std::uint8_t> BuildDeviceInfo() const;

 private:
  struct SCommand {
    std::uint8_t byCla = 0;
    std::uint8_t byIns = 0;
    std::uint8_t byP1 = 0;
    std::uint8_t byP2 = 0;
    std::uint16_t wLe = 0;
    std::span<const std::uint8_t> rgbBody;
  };
  struct SReply {
    std::uint16_t wSw = kSwOk;
    std::vector<std::uint8_t> rgbData;
  };
  using PfnHandler = SReply (CSimCard::*)(const SCommand&);
  struct SHandlerEntry {
    std::uint8_t byIns;
    int nP1;  // -1: the handler takes every P1 and checks it itself
    PfnHandler pfnHandler;
  };

  static std::span<const SHandlerEntry> Handlers();
  SReply Dispatch(const SCommand& command);
  static SReply Status(std::uint16_t wSw) { return SReply{wSw, {}}; }
  static SReply FixedData(const SCommand& command, std::vector<std::uint8_t> rgbData);

  SReply OnGetDevInfo(const SCommand& command);
  SReply OnGetTokenLabel(const SCommand& command);
  SReply OnGetTokenSn(const SCommand& command);
  SReply OnGetChipSn(const SCommand& command);

  SSimCardState m_state;
  std::uint64_t m_cFrames = 0;
};

// Fills what a test left empty: serial "SIM<tag><idx>", label "Sim Token <idx>"
// and a chip serial derived from the serial, so every token differs.
SSimTokenIdentity SimCompleteIdentity(SSimTokenIdentity identity, std::uint32_t dwTag, std::uint32_t dwIndex);
// Empty when the identity can be put on a card, else why not.
std::string SimCheckIdentity(const SSimTokenIdentity& identity);

std::vector<std::uint8_t> SimBuildReplyFrame(std::uint16_t wSw, std::span<const std::uint8_t> rgbData);
std::vector<std::uint8_t> SimBuildCommandFrame(std::uint8_t byCla, std::uint8_t byIns, std::uint8_t byP1,
                                               std::uint8_t byP2, std::uint16_t wLe,
                                               std::span<const std::uint8_t> rgbBody = {});

}  // namespace zimo::sim
