// The mass-storage transport: command and reply frames in vendor SCSI commands on the token's CD-ROM interface.
#pragma once

#include <zimo/CZimoDriver.h>

#ifdef _WIN32
class CZimoMassStorage final : public CZimoDriver {
 public:
  CZimoMassStorage();
  ~CZimoMassStorage() override;

  HRESULT ZImoEnumDevice(WORD wVID, WORD wPID, char* pszNames, DWORD* pnSize) override;
  HRESULT ZImoOpenDevice(const char* pszDevicePath) override;
  HRESULT ZImoCloseDevice() override;
  HRESULT ZImoGetDeviceID(const char* pszDevicePath, WORD* pwVID, WORD* pwPID) override;
  HRESULT ZImoSendCommand(const BYTE* pbyCommand, DWORD nCommandLen, BYTE* pbyReply, DWORD* pnReplyLen,
                          DWORD nTimeoutSeconds) override;
};
#endif
