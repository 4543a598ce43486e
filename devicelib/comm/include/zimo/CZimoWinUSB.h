// The WinUSB transport: command and reply frames over bulk pipes, each behind a 12-byte wrapper.
#pragma once

#include <zimo/CZimoDriver.h>

#ifdef _WIN32
class CZimoWinUSB final : public CZimoDriver {
 public:
  CZimoWinUSB();
  ~CZimoWinUSB() override;

  HRESULT ZImoEnumDevice(WORD wVID, WORD wPID, char* pszNames, DWORD* pnSize) override;
  HRESULT ZImoOpenDevice(const char* pszDevicePath) override;
  HRESULT ZImoCloseDevice() override;
  HRESULT ZImoGetDeviceID(const char* pszDevicePath, WORD* pwVID, WORD* pwPID) override;
  HRESULT ZImoSendCommand(const BYTE* pbyCommand, DWORD nCommandLen, BYTE* pbyReply, DWORD* pnReplyLen,
                          DWORD nTimeoutSeconds) override;
};
#endif
