// The token's mass-storage face: a vendor SCSI command whose data-out phase
// carries a command frame, and the same command with a data-in phase that
// fetches the reply frame.
#include "SimTransportHandlers.h"

#include <algorithm>

namespace zimo::sim {

namespace {

constexpr std::uint8_t kVendorOpcode = 0xFF;
constexpr std::size_t kMaxCdb = 16;
// The token's frame buffer: a data-out phase longer than this is refused.
constexpr std::uint32_t kScsiFrameBuffer = 2080;

constexpr std::uint8_t kScsiGood = 0x00;
constexpr std::uint8_t kScsiCheckCondition = 0x02;

enum : std::uint8_t { kDirNone = 0, kDirOut = 1, kDirIn = 2 };

class CSimScsiState final : public CSimTransportState {
 public:
  std::vector<std::uint8_t> rgbReply;  // the reply of the last data-out, until fetched
};

SSimMessage Answer(const SSimMessage& request, std::uint8_t byStatus, std::span<const std::uint8_t> rgbData = {}) {
  CSimWriter writer;
  writer.U8(byStatus).Raw(rgbData);
  return SimMakeReply(request, ESimStatus::Ok, writer.Take());
}

}  // namespace

SSimDeviceResult SimHandleScsi(CSimHidToken& token, std::unique_ptr<CSimTransportState>& state,
                               const SSimMessage& request) {
  CSimReader reader(request.rgbBody);
  const std::uint8_t cbCdb = reader.U8();
  if (cbCdb == 0 || cbCdb > kMaxCdb) {
    return {SimMakeReply(request, ESimStatus::BadRequest)};
  }
  std::vector<std::uint8_t> rgbCdb(cbCdb);
  for (auto& by : rgbCdb) {
    by = reader.U8();
  }
  const std::uint8_t byDirection = reader.U8();
  const std::uint32_t cbTransfer = reader.U32();
  const auto rgbDataOut = reader.Rest();
  if (!reader.Ok() || byDirection > kDirIn || (byDirection == kDirOut && rgbDataOut.size() != cbTransfer) ||
      (byDirection != kDirOut && !rgbDataOut.empty()) || cbTransfer > kSimMaxBody) {
    return {SimMakeReply(request, ESimStatus::BadRequest)};
  }

  if (!state || dynamic_cast<CSimScsiState*>(state.get()) == nullptr) {
    state = std::make_unique<CSimScsiState>();
  }
  auto& scsi = static_cast<CSimScsiState&>(*state);

  // Only the vendor command with all other CDB bytes clear carries frames;
  // anything else is an illegal request to this device.
  const bool fVendor =
      rgbCdb[0] == kVendorOpcode && std::all_of(rgbCdb.begin() + 1, rgbCdb.end(), [](std::uint8_t by) { return by == 0; });
  if (!fVendor) {
    return {Answer(request, kScsiCheckCondition)};
  }
  switch (byDirection) {
    case kDirOut: {
      if (cbTransfer > kScsiFrameBuffer) {
        scsi.rgbReply.clear();
        return {Answer(request, kScsiCheckCondition)};
      }
      scsi.rgbReply = token.Card().ProcessFrame(rgbDataOut);
      return {Answer(request, kScsiGood)};
    }
    case kDirIn: {
      // The reply is handed out once; a second fetch finds nothing.
      const std::size_t cbData = std::min<std::size_t>(scsi.rgbReply.size(), cbTransfer);
      const std::vector<std::uint8_t> rgbData(scsi.rgbReply.begin(), scsi.rgbReply.begin() + cbData);
      scsi.rgbReply.clear();
      return {Answer(request, kScsiGood, rgbData)};
    }
    default:
      return {Answer(request, kScsiGood)};
  }
}

}  // namespace zimo::sim
