// The token's wrapper layer on its bulk pipes. The host writes a 12-byte
// command header and the frame to the OUT endpoint; the token answers on the
// IN endpoint with a header echoing the tag. The host turns that header into
// a reply request; the token then sends the reply header and the reply frame.
//
// An injected reply (CtlInjectReply) replaces what the token sends for the
// next command, byte for byte: its first 12 bytes are the answer to the
// command, the next 12 the reply header, the rest the reply data. Tests
// shape wrong tags and lengths with it; the card still runs the command.
#include "SimTransportHandlers.h"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace zimo::sim {

namespace {

constexpr std::size_t kWrapperHeaderSize = 12;
constexpr std::uint16_t kTypeCommand = 2;
constexpr std::uint16_t kTypeRequest = 1;
constexpr std::uint16_t kSignCommand = 0x9090;
constexpr std::uint16_t kSignRequest = 0x9091;
// The token's own frame buffer.
constexpr std::uint32_t kMaxFrame = 2080;
// Headers kept for the log endpoint; older ones are dropped.
constexpr std::size_t kMaxLoggedHeaders = 256;

struct SWrapperHeader {
  std::uint32_t dwLength = 0;
  std::uint16_t wType = 0;
  std::uint16_t wSignature = 0;
  std::uint32_t dwTag = 0;
};

std::vector<std::uint8_t> Encode(const SWrapperHeader& header) {
  CSimWriter writer;
  writer.U32(header.dwLength).U16(header.wType).U16(header.wSignature).U32(header.dwTag);
  return writer.Take();
}

SWrapperHeader Decode(std::span<const std::uint8_t> rgb) {
  CSimReader reader(rgb);
  SWrapperHeader header;
  header.dwLength = reader.U32();
  header.wType = reader.U16();
  header.wSignature = reader.U16();
  header.dwTag = reader.U32();
  return header;
}

class CWinUsbState final : public CSimTransportState {
 public:
  enum class EPhase { Idle, CommandData, AwaitRequest };

  EPhase ePhase = EPhase::Idle;
  std::uint32_t dwTag = 0;
  std::uint32_t cbExpected = 0;
  std::vector<std::uint8_t> rgbCommand;
  std::vector<std::uint8_t> rgbReply;                 // the frame the reply request fetches
  std::optional<std::vector<std::uint8_t>> injected;  // what is left of an injected answer
  std::deque<std::vector<std::uint8_t>> inTransfers;  // IN endpoint, oldest first
  std::vector<std::uint8_t> rgbHeaderLog;

  void Forget() {
    ePhase = EPhase::Idle;
    rgbCommand.clear();
    rgbReply.clear();
    injected.reset();
    inTransfers.clear();
  }

  void Log(std::span<const std::uint8_t> rgbHeader) {
    if (rgbHeaderLog.size() >= kMaxLoggedHeaders * kWrapperHeaderSize) {
      rgbHeaderLog.erase(rgbHeaderLog.begin(), rgbHeaderLog.begin() + kWrapperHeaderSize);
    }
    rgbHeaderLog.insert(rgbHeaderLog.end(), rgbHeader.begin(), rgbHeader.end());
  }

  // The next cb bytes of an injected answer as one transfer (none when empty).
  void QueueInjected(std::size_t cb) {
    std::vector<std::uint8_t>& rgb = *injected;
    const std::size_t cbTake = std::min(cb, rgb.size());
    if (cbTake != 0) {
      inTransfers.emplace_back(rgb.begin(), rgb.begin() + static_cast<std::ptrdiff_t>(cbTake));
      rgb.erase(rgb.begin(), rgb.begin() + static_cast<std::ptrdiff_t>(cbTake));
    }
  }

  void RunCommand(CSimHidToken& token) {
    rgbReply = token.Card().ProcessFrame(rgbCommand);
    rgbCommand.clear();
    injected = token.TakeInjectedReply();
    ePhase = EPhase::AwaitRequest;
    if (injected) {
      QueueInjected(kWrapperHeaderSize);
      return;
    }
    inTransfers.push_back(Encode(
        {static_cast<std::uint32_t>(rgbReply.size()), kTypeCommand, kSignCommand, dwTag}));
  }

  void AnswerRequest() {
    ePhase = EPhase::Idle;
    if (injected) {
      QueueInjected(kWrapperHeaderSize);
      QueueInjected(injected->size());
      injected.reset();
      return;
    }
    inTransfers.push_back(
        Encode({static_cast<std::uint32_t>(rgbReply.size()), kTypeRequest, kSignRequest, dwTag}));
    if (!rgbReply.empty()) {
      inTransfers.push_back(std::move(rgbReply));
    }
    rgbReply.clear();
  }
};

// What a device does with a transfer it cannot make sense of: it stalls the
// endpoint and forgets the exchange.
SSimDeviceResult Stall(CWinUsbState& state, const SSimMessage& request) {
  state.Forget();
  return {SimMakeReply(request, ESimStatus::BadReport)};
}

SSimDeviceResult Write(CSimHidToken& token, CWinUsbState& state, const SSimMessage& request,
                       std::span<const std::uint8_t> rgbData) {
  if (state.ePhase == CWinUsbState::EPhase::CommandData) {
    state.rgbCommand.insert(state.rgbCommand.end(), rgbData.begin(), rgbData.end());
    if (state.rgbCommand.size() > state.cbExpected) {
      return Stall(state, request);
    }
    if (state.rgbCommand.size() == state.cbExpected) {
      state.RunCommand(token);
    }
    return {SimMakeReply(request, ESimStatus::Ok)};
  }
  if (rgbData.size() != kWrapperHeaderSize) {
    return Stall(state, request);
  }
  state.Log(rgbData);
  const SWrapperHeader header = Decode(rgbData);
  if (header.wType == kTypeCommand && header.wSignature == kSignCommand) {
    if (header.dwLength <= kWrapperHeaderSize || header.dwLength - kWrapperHeaderSize > kMaxFrame) {
      return Stall(state, request);
    }
    // A new command ends whatever the previous one left behind.
    state.Forget();
    state.dwTag = header.dwTag;
    state.cbExpected = header.dwLength - static_cast<std::uint32_t>(kWrapperHeaderSize);
    state.ePhase = CWinUsbState::EPhase::CommandData;
    return {SimMakeReply(request, ESimStatus::Ok)};
  }
  if (header.wType == kTypeRequest && header.wSignature == kSignRequest &&
      state.ePhase == CWinUsbState::EPhase::AwaitRequest && (state.injected || header.dwTag == state.dwTag)) {
    state.AnswerRequest();
    return {SimMakeReply(request, ESimStatus::Ok)};
  }
  return Stall(state, request);
}

SSimDeviceResult Read(CWinUsbState& state, const SSimMessage& request, std::uint8_t byEndpoint, std::uint32_t cbMost) {
  if (byEndpoint == kSimWinUsbHeaderLogEndpoint) {
    return {SimMakeReply(request, ESimStatus::Ok, std::exchange(state.rgbHeaderLog, {}))};
  }
  if (state.inTransfers.empty()) {
    return {SimMakeReply(request, ESimStatus::Ok)};
  }
  // A read ends with the device's transfer; what the host had no room for
  // stays for its next read.
  std::vector<std::uint8_t>& rgbFront = state.inTransfers.front();
  const std::size_t cbTake = std::min<std::size_t>(cbMost, rgbFront.size());
  std::vector<std::uint8_t> rgbOut(rgbFront.begin(), rgbFront.begin() + static_cast<std::ptrdiff_t>(cbTake));
  rgbFront.erase(rgbFront.begin(), rgbFront.begin() + static_cast<std::ptrdiff_t>(cbTake));
  if (rgbFront.empty()) {
    state.inTransfers.pop_front();
  }
  return {SimMakeReply(request, ESimStatus::Ok, std::move(rgbOut))};
}

}  // namespace

SSimDeviceResult SimHandleWinUsb(CSimHidToken& token, std::unique_ptr<CSimTransportState>& state,
                                 const SSimMessage& request) {
  if (!state) {
    state = std::make_unique<CWinUsbState>();
  }
  auto* pState = dynamic_cast<CWinUsbState*>(state.get());
  if (pState == nullptr) {
    return {SimMakeReply(request, ESimStatus::BadRequest)};
  }
  CSimReader reader(request.rgbBody);
  const std::uint8_t byEndpoint = reader.U8();
  if (request.eOp == ESimOp::DevPipeWrite) {
    const std::vector<std::uint8_t> rgbData = reader.Bytes();
    if (!reader.Done() || byEndpoint != kSimWinUsbOutEndpoint || rgbData.size() > kSimMaxBody) {
      return {SimMakeReply(request, ESimStatus::BadRequest)};
    }
    return Write(token, *pState, request, rgbData);
  }
  const std::uint32_t cbMost = reader.U32();
  if (!reader.Done() || cbMost == 0 || cbMost > kSimMaxBody ||
      (byEndpoint != kSimWinUsbInEndpoint && byEndpoint != kSimWinUsbHeaderLogEndpoint)) {
    return {SimMakeReply(request, ESimStatus::BadRequest)};
  }
  return Read(*pState, request, byEndpoint, cbMost);
}

}  // namespace zimo::sim
