// The CCID transport: the token as a smart card in a reader, reached through the smart-card service.
#pragma once

#include <zimo/CZimoDriver.h>

#ifdef _WIN32
#include <winscard.h>

#include <array>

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

  // Reader names are kept for reopening in a buffer of this many characters.
  static constexpr DWORD kMaxReaderName = 64;
  // Frame bytes one command APDU carries.
  static constexpr DWORD kMaxPiece = 255;
  // What one exchange (with its GET RESPONSE answers) may gather.
  static constexpr DWORD kRecvBufferLen = 2080;

 private:
  struct SCardInfo {
    SCARDCONTEXT hContext = 0;
    SCARDHANDLE hCard = 0;
    DWORD nProtocol = 0;
  };

  HRESULT Initialize();
  HRESULT ZImoReopenDevice();
  // One exchange, with one reconnect or reopen and retry when the card was
  // reset or the connection lost (the retry only when bResend).
  // *pbRecovered tells whether a recovery happened.
  HRESULT ZimoTransmit(const BYTE* pbySend, DWORD nSendLen, BYTE* pbyRecv, DWORD* pnRecvLen, bool* pbRecovered,
                       bool bResend);
  // Sends every piece of a frame; the reply data gathers in m_recvBuffer.
  // No further exchange starts once nTimeoutMs have passed since nStart.
  HRESULT SendPieces(const BYTE* pbyCommand, DWORD nCommandLen, DWORD* pnDataLen, bool* pbRecoveredMidChain,
                     bool* pbStatusWord, ULONGLONG nStart, ULONGLONG nTimeoutMs);
  HRESULT CheckLibrary(const wchar_t* pszFunc) const;
  SCardInfo* Info() const { return static_cast<SCardInfo*>(m_hDevHandle); }
  // Disconnects and releases a record; the first failure is returned.
  HRESULT ReleaseInfo(SCardInfo* pInfo, const wchar_t* pszFunc);

  HMODULE m_hWinSCardDLL = nullptr;
  decltype(&::SCardEstablishContext) m_pfnEstablishContext = nullptr;
  decltype(&::SCardReleaseContext) m_pfnReleaseContext = nullptr;
  decltype(&::SCardIsValidContext) m_pfnIsValidContext = nullptr;
  decltype(&::SCardListReadersW) m_pfnListReadersW = nullptr;
  decltype(&::SCardConnectA) m_pfnConnectA = nullptr;
  decltype(&::SCardFreeMemory) m_pfnFreeMemory = nullptr;
  decltype(&::SCardReconnect) m_pfnReconnect = nullptr;
  decltype(&::SCardDisconnect) m_pfnDisconnect = nullptr;
  decltype(&::SCardTransmit) m_pfnTransmit = nullptr;
  decltype(&::SCardGetAttrib) m_pfnGetAttrib = nullptr;
  char m_szDevName[kMaxReaderName] = {};
  std::array<BYTE, kMaxPiece + 5> m_sendBuffer{};
  std::array<BYTE, kRecvBufferLen> m_recvBuffer{};
};
#endif
