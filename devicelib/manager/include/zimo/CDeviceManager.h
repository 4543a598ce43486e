// The process's one device manager: finds the vendor's tokens, reads a
// device's ids, opens a token into the device operator its model needs and
// closes it again. Holds no state; the flat API reaches it through
// ZiDeviceManager().
#pragma once

#include <zimo/IDeviceOperator.h>
#include <zimo/ZiDefs.h>

class CDeviceManager {
 public:
  CDeviceManager();
  virtual ~CDeviceManager();
  CDeviceManager(const CDeviceManager&) = delete;
  CDeviceManager& operator=(const CDeviceManager&) = delete;

  // The vendor's present devices of a driver type and product id as a
  // multi-string; a NULL buffer asks only for the size.
  virtual HRESULT EnumDevice(DWORD nDriverType, WORD wPID, char* pszNames, DWORD* pnSize);
  // Opens a token and hands out its operator; the base class cannot.
  virtual HRESULT OpenDevice(DWORD nDriverType, const char* pszDevicePath, DWORD dwFlags,
                             IDeviceOperator** ppDevOptr);

  HRESULT GetDeviceID(DWORD nDriverType, const char* pszDevicePath, WORD* pwVID, WORD* pwPID);
  // Finalises and deletes the operator and clears the caller's pointer; a
  // failed finalisation leaves the operator alive for another try.
  HRESULT CloseDevice(IDeviceOperator** ppDevOptr);
};

class CTovuManager : public CDeviceManager {
 public:
  CTovuManager();
  ~CTovuManager() override;

  // The administrator device (product id 0xF00B) gets the plain operator,
  // every other token the button-confirm operator. On failure nothing is
  // left behind and *ppDevOptr is untouched.
  HRESULT OpenDevice(DWORD nDriverType, const char* pszDevicePath, DWORD dwFlags,
                     IDeviceOperator** ppDevOptr) override;
};

// The process-wide manager.
CTovuManager& ZiDeviceManager();
