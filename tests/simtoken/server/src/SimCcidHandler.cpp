#include "SimTransportHandlers.h"

namespace zimo::sim {

SSimDeviceResult SimHandleCcid(CSimHidToken&, std::unique_ptr<CSimTransportState>&, const SSimMessage& request) {
  return {SimMakeReply(request, ESimStatus::BadRequest)};
}

void SimResetCcidCard(std::unique_ptr<CSimTransportState>&) {}
}  // namespace zimo::sim
