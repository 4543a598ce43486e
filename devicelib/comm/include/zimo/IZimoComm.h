// The transport interface: the lowest layer of the device library. A token is
// reached over one of four USB transports, each implementing IZimoComm; the
// free entry points below create a transport for a driver type, call one
// operation and, unless the transport is handed out, delete it again.
#pragma once

#include <zimo/ZiDefs.h>

// Driver types (the value 4 is not used).
constexpr DWORD ZI_DRV_MASS_STORAGE = 1;
constexpr DWORD ZI_DRV_HID = 2;
constexpr DWORD ZI_DRV_CCID = 3;
constexpr DWORD ZI_DRV_WINUSB = 5;

// Device paths and reader names are taken into buffers of this many bytes.
constexpr DWORD ZI_MAX_DEVICE_PATH = 260;

class IZimoComm {
 public:
  virtual ~IZimoComm() = default;
  // Lists the paths of present tokens as a multi-string (each name NUL-ended,
  // one more NUL after the last); *pnSize is the buffer size in, bytes used out.
  virtual HRESULT ZImoEnumDevice(WORD wVID, WORD wPID, char* pszNames, DWORD* pnSize) = 0;
  virtual HRESULT ZImoOpenDevice(const char* pszDevicePath) = 0;
  virtual HRESULT ZImoCloseDevice() = 0;
  virtual HRESULT ZImoGetDeviceID(const char* pszDevicePath, WORD* pwVID, WORD* pwPID) = 0;
  // Sends one command frame and returns the token's reply frame.
  virtual HRESULT ZImoSendCommand(const BYTE* pbyCommand, DWORD nCommandLen, BYTE* pbyReply, DWORD* pnReplyLen,
                                  DWORD nTimeoutSeconds) = 0;
  // Whether the device this transport opened is still attached: ZI_ERR_OK,
  // or the failure its open handle now answers. The handle belongs to the
  // device's arrival it was opened on, so a token pulled out answers the
  // failure also once it is back (a new arrival, however alike). Sends the
  // token nothing. A transport that cannot tell answers ZI_ERR_OK; its next
  // command finds out.
  virtual HRESULT ZImoCheckDevice() { return ZI_ERR_OK; }
};

// Transport entry points. A transport handle is the IZimoComm of an open
// transport; ZImoCloseDevice deletes it.
HRESULT ZImoEnumDevice(DWORD nDriverType, WORD wVID, WORD wPID, char* pszNames, DWORD* pnSize);
HRESULT ZImoOpenDevice(const char* pszDevicePath, IZimoComm** ppTransport, DWORD nDriverType);
HRESULT ZImoCloseDevice(IZimoComm* pTransport);
HRESULT ZImoGetDeviceID(DWORD nDriverType, const char* pszDevicePath, WORD* pwVID, WORD* pwPID);
HRESULT ZImoSendCommand(IZimoComm* pTransport, const BYTE* pbyCommand, DWORD nCommandLen, BYTE* pbyReply,
                        DWORD* pnReplyLen, DWORD nTimeoutSeconds);

// Makes the transport object of a driver type; NULL for a type outside the table.
class CZimoDriverManager {
 public:
  static IZimoComm* Create(DWORD nDriverType);
};
