#include <zimo/CZimoWinUSB.h>

CZimoWinUSB::CZimoWinUSB() : CZimoDriver(ZI_DRV_WINUSB, nullptr) {}
CZimoWinUSB::~CZimoWinUSB() = default;

HRESULT CZimoWinUSB::ZImoEnumDevice(WORD, WORD, char*, DWORD*) { return ZI_ERR_NOT_SUPPORTED; }
HRESULT CZimoWinUSB::ZImoOpenDevice(const char*) { return ZI_ERR_NOT_SUPPORTED; }
HRESULT CZimoWinUSB::ZImoCloseDevice() { return CZimoDriver::ZImoCloseDevice(); }
HRESULT CZimoWinUSB::ZImoGetDeviceID(const char*, WORD*, WORD*) { return ZI_ERR_NOT_SUPPORTED; }
HRESULT CZimoWinUSB::ZImoSendCommand(const BYTE*, DWORD, BYTE*, DWORD*, DWORD) { return ZI_ERR_NOT_SUPPORTED; }
