#include <zimo/CZimoMassStorage.h>

CZimoMassStorage::CZimoMassStorage() : CZimoDriver(ZI_DRV_MASS_STORAGE) {}
CZimoMassStorage::~CZimoMassStorage() = default;

HRESULT CZimoMassStorage::ZImoEnumDevice(WORD, WORD, char*, DWORD*) { return ZI_ERR_NOT_SUPPORTED; }
HRESULT CZimoMassStorage::ZImoOpenDevice(const char*) { return ZI_ERR_NOT_SUPPORTED; }
HRESULT CZimoMassStorage::ZImoCloseDevice() { return CZimoDriver::ZImoCloseDevice(); }
HRESULT CZimoMassStorage::ZImoGetDeviceID(const char*, WORD*, WORD*) { return ZI_ERR_NOT_SUPPORTED; }
HRESULT CZimoMassStorage::ZImoSendCommand(const BYTE*, DWORD, BYTE*, DWORD*, DWORD) { return ZI_ERR_NOT_SUPPORTED; }
