// The CCID transport: the token as a smart card in a reader, reached through the smart-card service.
#pragma once

#include <zimo/CZimoDriver.h>

#ifdef _WIN32
class CZimoCCID final : public CZimoDriver {
 public:
  CZimoCCID();
  ~CZimoCCID() override;

  HRESULT ZImoEnumDevice(WORD wVID, WORD wPID, char* pszNames, DWORD* pnSize) override;
  HRESULT ZImoOpenDevice(const char* pszDevicePath) override;
  HRESULT ZImoCloseDevice() override;
  HRESULT ZImoGetDeviceID(const char* pszDevicePath, WORD* pwVID, WORD* pwPID) override;
  HRESULT ZImoSendCommand(const BYTE* pbyCommand, DWORD nCommandLen, BYTE* pbyReply, DWORD* pnReplyLen,
                          DWORD nTimeoutSeconds) override;
};
#endif
