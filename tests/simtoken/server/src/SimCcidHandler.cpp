// The card's ISO layer behind the simulated reader: command frames arrive
// as the data of vendor APDUs (INS 10), cut into pieces the host chains with
// CLA 90 and ends with CLA 80; a reply frame longer than one response goes
// back through 61xx and GET RESPONSE.
#include "SimTransportHandlers.h"

#include <algorithm>

namespace zimo::sim {

namespace {

constexpr std::uint8_t kClaLast = 0x80;
constexpr std::uint8_t kClaChained = 0x90;
constexpr std::uint8_t kInsFrame = 0x10;
constexpr std::uint8_t kInsGetResponse = 0xC0;
// Data bytes one response carries: small enough that certificates and other
// long replies really go through GET RESPONSE.
constexpr std::size_t kMaxResponseData = 256;
// Longest command frame the card gathers from pieces.
constexpr std::size_t kMaxChainedFrame = 8192;

constexpr std::uint16_t kIsoSwOk = 0x9000;
constexpr std::uint16_t kIsoSwWrongLength = 0x6700;
constexpr std::uint16_t kIsoSwConditions = 0x6985;
constexpr std::uint16_t kIsoSwWrongData = 0x6A80;
constexpr std::uint16_t kIsoSwWrongP1P2 = 0x6B00;
constexpr std::uint16_t kIsoSwNoIns = 0x6D00;
constexpr std::uint16_t kIsoSwNoCla = 0x6E00;

class CSimCcidState final : public CSimTransportState {
 public:
  std::vector<std::uint8_t> rgbChain;    // pieces of the frame so far
  std::vector<std::uint8_t> rgbPending;  // reply bytes GET RESPONSE has yet to fetch
  bool fReset = false;                   // the next exchange learns of a reset
};

CSimCcidState& StateOf(std::unique_ptr<CSimTransportState>& state) {
  auto* pState = dynamic_cast<CSimCcidState*>(state.get());
  if (!pState) {
    auto fresh = std::make_unique<CSimCcidState>();
    pState = fresh.get();
    state = std::move(fresh);
  }
  return *pState;
}

SSimDeviceResult Answer(const SSimMessage& request, std::vector<std::uint8_t> rgbData, std::uint16_t wSw) {
  rgbData.push_back(static_cast<std::uint8_t>(wSw >> 8));
  rgbData.push_back(static_cast<std::uint8_t>(wSw));
  return {SimMakeReply(request, ESimStatus::Ok, std::move(rgbData))};
}

// Hands out up to cbMax pending bytes with 9000, or 61xx while more remain.
SSimDeviceResult AnswerPending(const SSimMessage& request, CSimCcidState& state, std::size_t cbMax) {
  const std::size_t cb = std::min(cbMax, state.rgbPending.size());
  std::vector<std::uint8_t> rgbData(state.rgbPending.begin(), state.rgbPending.begin() + static_cast<std::ptrdiff_t>(cb));
  state.rgbPending.erase(state.rgbPending.begin(), state.rgbPending.begin() + static_cast<std::ptrdiff_t>(cb));
  if (state.rgbPending.empty()) {
    return Answer(request, std::move(rgbData), kIsoSwOk);
  }
  const std::size_t cbNext = std::min(kMaxResponseData, state.rgbPending.size());
  return Answer(request, std::move(rgbData), static_cast<std::uint16_t>(0x6100 | (cbNext & 0xFF)));
}

std::vector<std::uint8_t> BuildAtr(std::uint16_t wPid) {
  // T=1 card; the historical bytes start with the product id the host reads
  // from bytes 6 and 7.
  return {0x3B, 0xDB, 0x96, 0x00, 0x80, 0x1F, static_cast<std::uint8_t>(wPid >> 8), static_cast<std::uint8_t>(wPid),
          'Z',  'I',  'M',  'O',  'C',  'C',  'I',  'D',  0x01};
}

}  // namespace

SSimDeviceResult SimHandleCcid(CSimHidToken& token, std::unique_ptr<CSimTransportState>& stateSlot,
                               const SSimMessage& request) {
  CSimCcidState& state = StateOf(stateSlot);
  if (request.eOp == ESimOp::DevCcidGetAtr) {
    if (!request.rgbBody.empty()) {
      return {SimMakeReply(request, ESimStatus::BadRequest)};
    }
    return {SimMakeReply(request, ESimStatus::Ok, BuildAtr(token.Card().GetState().identity.wPid))};
  }
  if (request.eOp != ESimOp::DevCcidTransmit) {
    return {SimMakeReply(request, ESimStatus::BadRequest)};
  }
  if (state.fReset) {
    state.fReset = false;
    return {SimMakeReply(request, ESimStatus::CardReset)};
  }
  const std::vector<std::uint8_t>& apdu = request.rgbBody;
  if (apdu.size() < 4) {
    return Answer(request, {}, kIsoSwWrongLength);
  }
  const std::uint8_t byCla = apdu[0];
  const std::uint8_t byIns = apdu[1];
  if (byIns == kInsGetResponse) {
    if (byCla != kClaLast) {
      return Answer(request, {}, kIsoSwNoCla);
    }
    if (apdu.size() != 5 || apdu[2] != 0 || apdu[3] != 0) {
      return Answer(request, {}, kIsoSwWrongP1P2);
    }
    if (state.rgbPending.empty()) {
      return Answer(request, {}, kIsoSwConditions);
    }
    return AnswerPending(request, state, apdu[4] == 0 ? 256 : apdu[4]);
  }
  // Any other command ends a reply nobody fetched.
  state.rgbPending.clear();
  if (byIns != kInsFrame) {
    state.rgbChain.clear();
    return Answer(request, {}, kIsoSwNoIns);
  }
  if (byCla != kClaLast && byCla != kClaChained) {
    state.rgbChain.clear();
    return Answer(request, {}, kIsoSwNoCla);
  }
  if (apdu.size() < 5 || apdu.size() != 5u + apdu[4] || apdu[4] == 0) {
    state.rgbChain.clear();
    return Answer(request, {}, kIsoSwWrongLength);
  }
  if (state.rgbChain.size() + apdu[4] > kMaxChainedFrame) {
    state.rgbChain.clear();
    return Answer(request, {}, kIsoSwWrongData);
  }
  state.rgbChain.insert(state.rgbChain.end(), apdu.begin() + 5, apdu.end());
  if (byCla == kClaChained) {
    return Answer(request, {}, kIsoSwOk);
  }
  const std::vector<std::uint8_t> rgbFrame = std::move(state.rgbChain);
  state.rgbChain.clear();
  state.rgbPending = token.Card().ProcessFrame(rgbFrame);
  return AnswerPending(request, state, kMaxResponseData);
}

void SimResetCcidCard(std::unique_ptr<CSimTransportState>& stateSlot) {
  CSimCcidState& state = StateOf(stateSlot);
  // A reset card forgets the command it was gathering and the reply it held.
  state.rgbChain.clear();
  state.rgbPending.clear();
  state.fReset = true;
}

}  // namespace zimo::sim
