// The WinUSB transport: command and reply frames over bulk pipes, each behind a 12-byte wrapper.
#pragma once

#include <zimo/CZimoDriver.h>

#ifdef _WIN32
#include <winusb.h>

#include <array>

// Frames are staged in a buffer of this size; longer ones are refused.
constexpr DWORD ZI_WINUSB_BUFFER_LEN = 2080;
constexpr DWORD ZI_WINUSB_HEADER_LEN = 12;
constexpr WORD ZI_WINUSB_TYPE_COMMAND = 2;
constexpr WORD ZI_WINUSB_TYPE_REQUEST = 1;
constexpr WORD ZI_WINUSB_SIGN_COMMAND = 0x9090;
constexpr WORD ZI_WINUSB_SIGN_REQUEST = 0x9091;
// Every read on the IN pipe gives up after this long.
constexpr ULONG ZI_WINUSB_READ_TIMEOUT_MS = 180000;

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

  // Loads winusb.dll and binds its entry points; run by the constructor.
  HRESULT Initialize();

 private:
  struct SDevContext {
    WINUSB_INTERFACE_HANDLE hWinUsb = nullptr;
    HANDLE hFile = INVALID_HANDLE_VALUE;
    BYTE byInPipe = 0;
    BYTE byOutPipe = 0;
    DWORD nTag = 0;
  };

  SDevContext* Context() const { return static_cast<SDevContext*>(m_hDevHandle); }
  void FreeContext(SDevContext* pContext);
  HRESULT WritePipe(const wchar_t* pszFunc, BYTE byPipe, const BYTE* pby, DWORD nLen);
  HRESULT ReadPipe(const wchar_t* pszFunc, BYTE byPipe, BYTE* pby, DWORD nLen, DWORD* pnRead);

  HMODULE m_hWinUsbDLL = nullptr;
  decltype(&::WinUsb_Initialize) m_pfnInitialize = nullptr;
  decltype(&::WinUsb_Free) m_pfnFree = nullptr;
  decltype(&::WinUsb_GetDescriptor) m_pfnGetDescriptor = nullptr;
  decltype(&::WinUsb_QueryInterfaceSettings) m_pfnQueryInterfaceSettings = nullptr;
  decltype(&::WinUsb_QueryPipe) m_pfnQueryPipe = nullptr;
  decltype(&::WinUsb_SetPipePolicy) m_pfnSetPipePolicy = nullptr;
  decltype(&::WinUsb_ReadPipe) m_pfnReadPipe = nullptr;
  decltype(&::WinUsb_WritePipe) m_pfnWritePipe = nullptr;
  std::array<BYTE, ZI_WINUSB_BUFFER_LEN> m_buffer{};
};
#endif
