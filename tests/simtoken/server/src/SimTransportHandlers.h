// The token side of the CCID, WinUSB and mass-storage transports: each turns
// its transport's requests into command frames for the card and the card's
// reply frames back into what the transport returns.
#pragma once

#include "SimServerCore.h"

#include <memory>

namespace zimo::sim {

// State a transport layer keeps for one token between requests; dropped
// when the token is plugged in again.
class CSimTransportState {
 public:
  virtual ~CSimTransportState() = default;
};

// Called with the token's slot locked.
SSimDeviceResult SimHandleCcid(CSimHidToken& token, std::unique_ptr<CSimTransportState>& state,
                               const SSimMessage& request);
// The card was reset by someone else: the next exchange learns of it.
void SimResetCcidCard(std::unique_ptr<CSimTransportState>& state);
SSimDeviceResult SimHandleWinUsb(CSimHidToken& token, std::unique_ptr<CSimTransportState>& state,
                                 const SSimMessage& request);
SSimDeviceResult SimHandleScsi(CSimHidToken& token, std::unique_ptr<CSimTransportState>& state,
                               const SSimMessage& request);

}  // namespace zimo::sim
