#include "SimTransportHandlers.h"

namespace zimo::sim {

SSimDeviceResult SimHandleScsi(CSimHidToken&, std::unique_ptr<CSimTransportState>&, const SSimMessage& request) {
  return {SimMakeReply(request, ESimStatus::BadRequest)};
}

}  // namespace zimo::sim
