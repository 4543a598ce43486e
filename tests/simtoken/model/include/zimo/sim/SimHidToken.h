// The token's HID face: command frames arrive in feature reports set by the
// host, replies leave in feature reports the host polls for. Also carries the
// knobs tests turn to make the token busy, broken or gone.
#pragma once

#include <zimo/sim/SimCard.h>

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace zimo::sim {

// 32 blocks of 64 bytes plus the 9-byte base: the longest flash read reply
// (2048 bytes) with its 4-byte header and the report id byte.
inline constexpr std::size_t kSimFeatureReportLength = 2057;
inline constexpr std::uint8_t kSimBusyMarker = 0x61;
inline constexpr int kSimBusyForever = -1;

enum class ESimHidResult {
  Ok,
  BadReport,            // id/length disagree or the length is impossible
  AcceptedThenRemoved,  // the report reached the token, which then left the bus
};

struct SSimReportShape {
  std::uint8_t byReportId = 0;
  std::size_t cbReport = 0;
};

// The id and length the host uses for a buffer of cbBuffer bytes (report id
// byte included) on a device whose feature reports are cbFeature long.
std::optional<SSimReportShape> SimReportShapeFor(std::size_t cbBuffer, std::size_t cbFeature = kSimFeatureReportLength);

class CSimHidToken {
 public:
  explicit CSimHidToken(const SSimTokenIdentity& identity);

  // rgbReport[0] is the report id; the payload starts with a command frame.
  ESimHidResult SetFeature(std::span<const std::uint8_t> rgbReport);
  // Fills rgbReport (its size is the requested length) with the report id
  // and either the busy marker, an injected payload or the reply frame.
  ESimHidResult GetFeature(std::uint8_t byReportId, std::span<std::uint8_t> rgbReport);

  // Test controls.
  void SetBusy(int nPolls) noexcept { m_nBusyNext = nPolls; }
  // The nCommand-th command from now (1: the next) runs, then answers busy
  // for nPolls polls: a host killed while it waits is caught after that
  // command.
  void SetBusyOnCommand(int nPolls, std::uint32_t nCommand) noexcept {
    m_nBusyOnPolls = nPolls;
    m_nBusyOn = nCommand;
  }
  // The command waiting busy answers at the next poll, and no busy wait
  // set for a later one is left: a test holds the host inside a command
  // (SetBusyOnCommand for ever) for as long as it needs, then lets it go.
  void EndBusy() noexcept {
    m_nBusyLeft = 0;
    m_nBusyNext = 0;
    m_nBusyOn = 0;
  }
  void InjectReply(std::span<const std::uint8_t> rgbPayload) {
    m_injected.emplace(rgbPayload.begin(), rgbPayload.end());
  }
  // For transports that deliver the injected payload their own way.
  std::optional<std::vector<std::uint8_t>> TakeInjectedReply() {
    if (m_injected) {
      ++m_counters.cInjectedReplies;
    }
    return std::exchange(m_injected, std::nullopt);
  }
  void RemoveOnNextCommand() noexcept { RemoveOnCommand(1); }
  // The token answers nCommand - 1 commands, then leaves the bus on the
  // next one as RemoveOnNextCommand does (1: the next command).
  void RemoveOnCommand(std::uint32_t nCommand) noexcept { m_nRemoveOn = nCommand; }
  // Power cycle: pending work and one-shot controls are dropped.
  void Reset();

  SSimCounters GetCounters() const;
  // What a transport moved to and from the token, for the wire counters.
  void CountWire(std::uint64_t cbIn, std::uint64_t cbOut) noexcept {
    m_counters.cbWireIn += cbIn;
    m_counters.cbWireOut += cbOut;
  }
  CSimCard& Card() noexcept { return m_card; }
  const CSimCard& Card() const noexcept { return m_card; }

 private:
  CSimCard m_card;
  std::vector<std::uint8_t> m_rgbReply;  // last reply frame
  std::optional<std::vector<std::uint8_t>> m_injected;
  int m_nBusyNext = 0;  // polls the next command will be busy for
  int m_nBusyLeft = 0;  // polls the current command is still busy for
  std::uint32_t m_nBusyOn = 0;   // commands until the one that answers busy; 0: none
  int m_nBusyOnPolls = 0;
  std::uint32_t m_nRemoveOn = 0;  // commands until the one that removes the token; 0: none
  SSimCounters m_counters;
};

}  // namespace zimo::sim
