/*
 * Plays the token's HID side: SetFeature takes a frame in a report and runs it through the card,
 * and GetFeature hands out the stored reply. Both accept a report only if its id and length fit
 * SimReportShapeFor. Between the two calls the reply waits in m_rgbReply, and countdowns can put a
 * removal, busy answers or an injected reply in its way.
 */
#include <zimo/sim/SimHidToken.h>

#include <algorithm>

namespace zimo::sim {

namespace {

constexpr std::size_t kBlockBase = 9;

}  // namespace

std::optional<SSimReportShape> SimReportShapeFor(std::size_t cbBuffer, std::size_t cbFeature) {
  if (cbBuffer < kBlockBase || cbFeature < kBlockBase) {
    return std::nullopt;
  }
  if (cbBuffer <= cbFeature) {
    // Rounds up to the next length of the form 32k + 9: 9 bytes give k = 0 (id 1, 9 bytes), 10
    // give k = 1 (id 2, 41 bytes), 42 give k = 2 (id 3, 73 bytes).
    const std::size_t k = (cbBuffer + 22) >> 5;
    return SSimReportShape{static_cast<std::uint8_t>(k + 1), 32 * k + kBlockBase};
  }
  return SSimReportShape{static_cast<std::uint8_t>(cbFeature <= 329 ? 11 : 12), cbFeature};
}

CSimHidToken::CSimHidToken(const SSimTokenIdentity& identity) : m_card(identity) {}

void CSimHidToken::Reset() {
  m_card.Reset();
  m_rgbReply.clear();
  m_injected.reset();
  m_nBusyNext = 0;
  m_nBusyLeft = 0;
  m_nRemoveOn = 0;
  m_nBusyOn = 0;
}

ESimHidResult CSimHidToken::SetFeature(std::span<const std::uint8_t> rgbReport) {
  ++m_counters.cSetFeature;
  // The frame's own header says how long it is; the report must be shaped
  // for that length exactly as the host's transport shapes it.
  if (rgbReport.size() < kBlockBase) {
    ++m_counters.cBadReports;
    return ESimHidResult::BadReport;
  }
  const auto rgbPayload = rgbReport.subspan(1);
  const std::size_t cbBody = (static_cast<std::size_t>(rgbPayload[4]) << 8) | rgbPayload[5];
  const std::size_t cbFrame = kFrameHeaderSize + cbBody;
  // One byte is added for the report id, which the frame length does not count.
  const auto shape = SimReportShapeFor(cbFrame + 1);
  if (!shape || shape->byReportId != rgbReport[0] || shape->cbReport != rgbReport.size()) {
    ++m_counters.cBadReports;
    return ESimHidResult::BadReport;
  }
  // Badly shaped reports do not advance this countdown. When it reaches zero, the card does not
  // see the frame.
  if (m_nRemoveOn != 0 && --m_nRemoveOn == 0) {
    return ESimHidResult::AcceptedThenRemoved;
  }
  // A frame longer than the report arrives cut short; the card judges it.
  const auto rgbFrame = rgbPayload.first(std::min(cbFrame, rgbPayload.size()));
  m_rgbReply = m_card.ProcessFrame(rgbFrame);
  ++m_counters.cFramesProcessed;
  m_nBusyLeft = m_nBusyNext;
  m_nBusyNext = 0;
  if (m_nBusyOn != 0 && --m_nBusyOn == 0) {
    m_nBusyLeft = m_nBusyOnPolls;
  }
  return ESimHidResult::Ok;
}

ESimHidResult CSimHidToken::GetFeature(std::uint8_t byReportId, std::span<std::uint8_t> rgbReport) {
  ++m_counters.cGetFeature;
  // A full-length report may be asked for under either rule's id.
  const auto shape = SimReportShapeFor(rgbReport.size());
  const auto shapeLong = SimReportShapeFor(kSimFeatureReportLength + 1);
  const bool fShapeOk = shape && shape->cbReport == rgbReport.size() &&
                        (shape->byReportId == byReportId ||
                         (rgbReport.size() == kSimFeatureReportLength && shapeLong->byReportId == byReportId));
  if (!fShapeOk) {
    ++m_counters.cBadReports;
    return ESimHidResult::BadReport;
  }
  std::fill(rgbReport.begin(), rgbReport.end(), std::uint8_t{0});
  rgbReport[0] = byReportId;
  const auto rgbPayload = rgbReport.subspan(1);
  // An injected reply goes ahead of busy answers and is used once; the card's own reply stays
  // stored for the next call.
  if (m_injected) {
    ++m_counters.cInjectedReplies;
    std::copy_n(m_injected->begin(), std::min(m_injected->size(), rgbPayload.size()), rgbPayload.begin());
    m_injected.reset();
    return ESimHidResult::Ok;
  }
  if (m_nBusyLeft != 0) {
    ++m_counters.cBusyAnswers;
    // A negative count is not run down, so the token stays busy until another frame is processed
    // or Reset is called.
    if (m_nBusyLeft > 0) {
      --m_nBusyLeft;
    }
    rgbPayload[0] = kSimBusyMarker;
    return ESimHidResult::Ok;
  }
  std::copy_n(m_rgbReply.begin(), std::min(m_rgbReply.size(), rgbPayload.size()), rgbPayload.begin());
  return ESimHidResult::Ok;
}

SSimCounters CSimHidToken::GetCounters() const { return m_counters; }

}  // namespace zimo::sim
