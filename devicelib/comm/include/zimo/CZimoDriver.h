// The base of the device-handle transports (HID, WinUSB, mass storage): the
// operating-system handle and the device-interface walk that finds tokens.
#pragma once

#include <zimo/IZimoComm.h>

#ifdef _WIN32
#include <setupapi.h>

class CZimoDriver : public IZimoComm {
 public:
  HRESULT ZImoCloseDevice() override;

  // Opens a device path for overlapped read and write.
  HRESULT OpenDevice(HANDLE* phDevice, const char* pszDevicePath);
  // Path of member nIndex of an interface set into a ZI_MAX_DEVICE_PATH buffer;
  // ERROR_NO_MORE_ITEMS past the last member.
  HRESULT EnumDeviceInfo(const GUID& guidClass, HDEVINFO hDevInfo, SP_DEVINFO_DATA* pDevInfoData, DWORD nIndex,
                         char* pszDevicePath);
  // Multi-string of the paths of present devices of the class whose USB VID
  // and PID match (PID 0xF000 matches every PID of the form 0xFxxx).
  HRESULT EnumDeviceName(const GUID& guidClass, WORD wVID, WORD wPID, char* pszNames, DWORD* pnSize);

  HANDLE GetDeviceHandle() const { return m_hDevHandle; }
  DWORD GetDriverType() const { return m_nDriverType; }

 protected:
  explicit CZimoDriver(DWORD nDriverType, HANDLE hInitial = INVALID_HANDLE_VALUE)
      : m_hDevHandle(hInitial), m_nDriverType(nDriverType) {}

  // The device node whose instance id carries the USB VID and PID of the
  // interface on node dnInterface: the interface's own node unless a
  // transport's interface hangs off the USB device (FALSE: no such node).
  virtual BOOL GetUsbDeviceNode(DWORD dnInterface, DWORD* pdnUsbDevice) const;

  HANDLE m_hDevHandle;
  DWORD m_nDriverType;
};
#endif
