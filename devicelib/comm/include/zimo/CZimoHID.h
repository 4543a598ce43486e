// The HID transport: one command frame goes out as one feature report, the
// reply is polled back until the token stops answering busy.
#pragma once

#include <zimo/CZimoDriver.h>
#include <zimo/ZiHidReport.h>

#ifdef _WIN32
#include <array>

class CZimoHID final : public CZimoDriver {
 public:
  CZimoHID();
  ~CZimoHID() override;

  HRESULT ZImoEnumDevice(WORD wVID, WORD wPID, char* pszNames, DWORD* pnSize) override;
  HRESULT ZImoOpenDevice(const char* pszDevicePath) override;
  HRESULT ZImoGetDeviceID(const char* pszDevicePath, WORD* pwVID, WORD* pwPID) override;
  HRESULT ZImoSendCommand(const BYTE* pbyCommand, DWORD nCommandLen, BYTE* pbyReply, DWORD* pnReplyLen,
                          DWORD nTimeoutSeconds) override;
  // The HID class driver's attributes of the open handle: a handle of a
  // device that left fails them.
  HRESULT ZImoCheckDevice() override;

  HRESULT GetReportIDByLength(DWORD nLen, BYTE* pbyReportId, DWORD* pnReportLen) const;
  WORD GetFeatureReportLength() const { return m_nFeatureReportLen; }

 private:
  WORD m_nOutputReportLen = 0;
  WORD m_nInputReportLen = 0;
  WORD m_nFeatureReportLen = 0;
  std::array<BYTE, ZI_HID_BUFFER_LEN> m_sendBuffer{};
  std::array<BYTE, ZI_HID_BUFFER_LEN> m_recvBuffer{};
};
#endif
