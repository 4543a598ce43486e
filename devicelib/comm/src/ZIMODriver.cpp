/*
 * Picks the transport class for a driver type and gives the transports their common ways to open,
 * close and find devices through Windows SetupAPI. A search opens the set of present interfaces of
 * one class and walks it by index. Each interface yields a path and a device node, the node's
 * instance id yields the vendor and product ids, and paths whose ids match go into the caller's
 * name list. The interface set is released on every return, while an opened handle lasts until the
 * close method is called.
 */
#include <zimo/CZimoDriver.h>
#include <zimo/CZimoCCID.h>
#include <zimo/CZimoHID.h>
#include <zimo/CZimoMassStorage.h>
#include <zimo/CZimoWinUSB.h>
#include <zimo/ZIMOUtil.h>
#include <zimo/ZiTrace.h>

#include <cfgmgr32.h>

#include <cstdlib>
#include <cstring>
#include <memory>

ZI_TRACE_SOURCE("ZIMODriver.cpp");

namespace {

// Instance ids read "USB\VID_xxxx&PID_xxxx..." (or "HID\..."): the digits sit
// at fixed offsets after an 8-character prefix.
constexpr size_t kVidOffset = 8;
// The prefix takes 8 characters, the vendor digits 4 and "&PID_" 5, so the product digits start at
// 8 + 4 + 5 = 17.
constexpr size_t kPidOffset = 17;

struct CDevInfoSetCloser {
  void operator()(void* hSet) const { SetupDiDestroyDeviceInfoList(static_cast<HDEVINFO>(hSet)); }
};

// ZIMO_PID_ANY_F accepts every product id whose top hex digit is F: 0xF123 matches, 0xE123 does
// not. Other values must be equal.
bool PidMatches(WORD wFound, WORD wAsked) {
  if (wAsked == ZIMO_PID_ANY_F) {
    return (wFound & 0xF000) == 0xF000;
  }
  return wFound == wAsked;
}

}  // namespace

// The caller owns the object returned. Allocation does not throw, so null must be checked for.
IZimoComm* CZimoDriverManager::Create(DWORD nDriverType) {
  switch (nDriverType) {
    case ZI_DRV_HID:
      return new (std::nothrow) CZimoHID();
    case ZI_DRV_CCID:
      return new (std::nothrow) CZimoCCID();
    case ZI_DRV_WINUSB:
      return new (std::nothrow) CZimoWinUSB();
    case ZI_DRV_MASS_STORAGE:
      return new (std::nothrow) CZimoMassStorage();
    default:
      ZI_TRACE_FAIL(L"CZimoDriverManager::Create", L"CHECK enumDrvType", L"TRUE", ZI_ERR_INVALID_DEVICE);
      return nullptr;
  }
}

// Resetting the handle makes a repeated call harmless, and CZimoHID relies on this when it closes
// any earlier handle before storing a new one.
HRESULT CZimoDriver::ZImoCloseDevice() {
  if (m_hDevHandle != nullptr && m_hDevHandle != INVALID_HANDLE_VALUE) {
    CloseHandle(m_hDevHandle);
  }
  m_hDevHandle = INVALID_HANDLE_VALUE;
  return ZI_ERR_OK;
}

BOOL CZimoDriver::GetUsbDeviceNode(DWORD dnInterface, DWORD* pdnUsbDevice) const {
  *pdnUsbDevice = dnInterface;
  return TRUE;
}

HRESULT CZimoDriver::OpenDevice(HANDLE* phDevice, const char* pszDevicePath) {
  static constexpr wchar_t kFunc[] = L"CZimoDriver::OpenDevice";
  if (phDevice == nullptr || pszDevicePath == nullptr) {
    ZI_FAIL(kFunc, L"CHECK pszDevicePath", L"NULL == pszDevicePath", ZI_ERR_INVALID_PARAMETER);
  }
  // Sharing both ways lets several handles to one device coexist, such as the short-lived one
  // CZimoHID opens to read the ids.
  const HANDLE hDevice = CreateFileA(pszDevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (hDevice == INVALID_HANDLE_VALUE) {
    ZI_FAIL(kFunc, L"CreateFile", L"INVALID_HANDLE_VALUE == pDevHandle", ZI_ERR_OPEN_DEVICE);
  }
  *phDevice = hDevice;
  ZiTraceStep(kFunc, L"CreateFile");
  return ZI_ERR_OK;
}

// SetupAPI failures come back as plain Win32 codes cast to HRESULT, so that EnumDeviceName can
// recognise ERROR_NO_MORE_ITEMS. The path buffer must hold ZI_MAX_DEVICE_PATH characters.
HRESULT CZimoDriver::EnumDeviceInfo(const GUID& guidClass, HDEVINFO hDevInfo, SP_DEVINFO_DATA* pDevInfoData,
                                    DWORD nIndex, char* pszDevicePath) {
  static constexpr wchar_t kFunc[] = L"CZimoDriver::EnumDeviceInfo";
  SP_DEVICE_INTERFACE_DATA interfaceData{};
  interfaceData.cbSize = sizeof(interfaceData);
  GUID guid = guidClass;
  if (!SetupDiEnumDeviceInterfaces(hDevInfo, nullptr, &guid, nIndex, &interfaceData)) {
    return static_cast<HRESULT>(GetLastError());
  }
  DWORD nRequired = 0;
  // This call passes no buffer and is expected to fail with ERROR_INSUFFICIENT_BUFFER; it only
  // fetches the size needed.
  if (!SetupDiGetDeviceInterfaceDetailA(hDevInfo, &interfaceData, nullptr, 0, &nRequired, nullptr) &&
      GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    return static_cast<HRESULT>(GetLastError());
  }
  if (nRequired < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
    return static_cast<HRESULT>(ERROR_INVALID_DATA);
  }
  std::unique_ptr<BYTE[]> detailBlock(new (std::nothrow) BYTE[nRequired]);
  if (!detailBlock) {
    ZI_FAIL(kFunc, L"CHECK pDevInterfaceDetailData", L"!pDevInterfaceDetailData", ZI_ERR_NO_MEMORY);
  }
  std::memset(detailBlock.get(), 0, nRequired);
  auto* pDetail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(detailBlock.get());
  // SetupAPI wants the size of the fixed structure here, not of the whole block, and rejects the
  // call otherwise.
  pDetail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
  pDevInfoData->cbSize = sizeof(SP_DEVINFO_DATA);
  if (!SetupDiGetDeviceInterfaceDetailA(hDevInfo, &interfaceData, pDetail, nRequired, nullptr, pDevInfoData)) {
    return static_cast<HRESULT>(GetLastError());
  }
  // The detail block may not be NUL-terminated by a broken driver: bound it.
  const size_t nMaxChars = nRequired - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
  const size_t nPathLen = strnlen(pDetail->DevicePath, nMaxChars);
  // Reaching nMaxChars means no terminator was found. The + 1 counts the terminator, so the
  // longest path accepted has ZI_MAX_DEVICE_PATH - 1 characters.
  if (nPathLen == nMaxChars || nPathLen + 1 > ZI_MAX_DEVICE_PATH) {
    ZI_TRACE_FAIL(kFunc, L"CHECK DevicePath length", L"nPathLen >= MAX_PATH", ZI_ERR_INVALID_LENGTH);
    return static_cast<HRESULT>(ERROR_FILENAME_EXCED_RANGE);
  }
  std::memcpy(pszDevicePath, pDetail->DevicePath, nPathLen + 1);
  return ZI_ERR_OK;
}

HRESULT CZimoDriver::EnumDeviceName(const GUID& guidClass, WORD wVID, WORD wPID, char* pszNames, DWORD* pnSize) {
  static constexpr wchar_t kFunc[] = L"CZimoDriver::EnumDeviceName";
  if (pnSize == nullptr) {
    ZI_FAIL(kFunc, L"CHECK pnSize", L"NULL == pnSize", ZI_ERR_INVALID_PARAMETER);
  }
  GUID guid = guidClass;
  const HDEVINFO hSet = SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (hSet == INVALID_HANDLE_VALUE) {
    ZI_FAIL(kFunc, L"SetupDiGetClassDevs", L"INVALID_HANDLE_VALUE == hDevInfoSet", ZI_ERR_INVALID_DEVICE);
  }
  const std::unique_ptr<void, CDevInfoSetCloser> setOwner(hSet);
  ZiTraceStep(kFunc, L"SetupDiGetClassDevs");
  // With nowhere to put names the call succeeds and reports size 0, not the size a full list would
  // need.
  if (*pnSize == 0 || pszNames == nullptr) {
    *pnSize = 0;
    return ZI_ERR_OK;
  }

  CNameListWriter names(pszNames, *pnSize);
  for (DWORD nIndex = 0; !names.Full(); ++nIndex) {
    char szPath[ZI_MAX_DEVICE_PATH] = {};
    SP_DEVINFO_DATA devInfoData{};
    const HRESULT hr = EnumDeviceInfo(guidClass, hSet, &devInfoData, nIndex, szPath);
    if (hr == static_cast<HRESULT>(ERROR_NO_MORE_ITEMS)) {
      break;
    }
    // An interface that cannot be read is passed over so that it does not hide the ones after it.
    if (hr != ZI_ERR_OK) {
      continue;
    }
    DEVINST devInst = 0;
    if (!GetUsbDeviceNode(devInfoData.DevInst, &devInst)) {
      continue;
    }
    // The extra zeroed element lies beyond the length given to the call, so the id stays
    // terminated.
    WCHAR szInstanceId[MAX_DEVICE_ID_LEN + 1] = {};
    if (CM_Get_Device_IDW(devInst, szInstanceId, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) {
      continue;
    }
    // Both groups of digits must lie inside the id, which takes at least 17 + 4 = 21 characters.
    if (wcsnlen(szInstanceId, MAX_DEVICE_ID_LEN) < kPidOffset + 4) {
      continue;
    }
    const WORD wFoundVID = ParseHexQuad(szInstanceId + kVidOffset);
    const WORD wFoundPID = ParseHexQuad(szInstanceId + kPidOffset);
    if (wFoundVID != wVID || !PidMatches(wFoundPID, wPID)) {
      continue;
    }
    if (!names.Append(szPath)) {
      // A path that does not fit ends the list rather than overflowing it.
      ZiTraceNote(kFunc, L"name list full");
      break;
    }
  }
  *pnSize = names.Finish();
  return ZI_ERR_OK;
}
