#include <zimo/CZimoCCID.h>

CZimoCCID::CZimoCCID() : CZimoDriver(ZI_DRV_CCID, nullptr) {}
CZimoCCID::~CZimoCCID() = default;

HRESULT CZimoCCID::ZImoEnumDevice(WORD, WORD, char*, DWORD*) { return ZI_ERR_NOT_SUPPORTED; }
HRESULT CZimoCCID::ZImoOpenDevice(const char*) { return ZI_ERR_NOT_SUPPORTED; }
HRESULT CZimoCCID::ZImoCloseDevice() { return CZimoDriver::ZImoCloseDevice(); }
HRESULT CZimoCCID::ZImoGetDeviceID(const char*, WORD*, WORD*) { return ZI_ERR_NOT_SUPPORTED; }
HRESULT CZimoCCID::ZImoSendCommand(const BYTE*, DWORD, BYTE*, DWORD*, DWORD) { return ZI_ERR_NOT_SUPPORTED; }
