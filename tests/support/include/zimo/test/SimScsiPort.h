// SCSI pass-through to a simulated mass-storage token: the request goes to
// the token server as one DevScsi message on the transport's own handle (the
// token's pipe), and the answer is written back into the request as a
// driver would.
#pragma once

#include <zimo/CZimoMassStorage.h>
#include <zimo/sim/SimPipe.h>
#include <zimo/sim/SimProtocol.h>

#include <algorithm>
#include <vector>

namespace zimo::test {

inline BOOL SimScsiExchange(HANDLE hDevice, SZiScsiRequest* pRequest) {
  SCSI_PASS_THROUGH_DIRECT& sptd = pRequest->sptd;
  const bool fDataIn = sptd.DataIn == SCSI_IOCTL_DATA_IN;
  auto* pbyBuffer = static_cast<BYTE*>(sptd.DataBuffer);
  const std::vector<BYTE> cdb(sptd.Cdb, sptd.Cdb + std::min<size_t>(sptd.CdbLength, sizeof(sptd.Cdb)));
  std::vector<BYTE> dataOut;
  if (!fDataIn && pbyBuffer != nullptr) dataOut.assign(pbyBuffer, pbyBuffer + sptd.DataTransferLength);

  zimo::sim::CSimWriter writer;
  writer.U8(sptd.CdbLength).Raw(cdb).U8(fDataIn ? 2 : 1).U32(sptd.DataTransferLength).Raw(dataOut);
  zimo::sim::SSimMessage reply;
  zimo::sim::CSimHandle hEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!zimo::sim::SimPipeTransact(
          hDevice, hEvent.Get(),
          zimo::sim::SSimMessage{zimo::sim::ESimOp::DevScsi, zimo::sim::ESimStatus::Ok, writer.Take()}, reply)) {
    SetLastError(ERROR_DEVICE_NOT_CONNECTED);
    return FALSE;
  }
  if (reply.eStatus != zimo::sim::ESimStatus::Ok || reply.rgbBody.empty()) {
    SetLastError(reply.eStatus == zimo::sim::ESimStatus::NotConnected ? ERROR_DEVICE_NOT_CONNECTED
                                                                      : ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  sptd.ScsiStatus = reply.rgbBody[0];
  const size_t nData = std::min<size_t>(reply.rgbBody.size() - 1, sptd.DataTransferLength);
  if (fDataIn) {
    std::copy_n(reply.rgbBody.begin() + 1, nData, pbyBuffer);
    sptd.DataTransferLength = static_cast<ULONG>(nData);
  }
  return TRUE;
}

// A port that only carries the requests.
class CSimScsiPassThrough final : public IZiScsiPort {
 public:
  BOOL PassThrough(HANDLE hDevice, SZiScsiRequest* pRequest) override { return SimScsiExchange(hDevice, pRequest); }
};

}  // namespace zimo::test
