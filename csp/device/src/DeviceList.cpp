// Placeholder bodies; replaced by the real implementation.
#include "DeviceHandleInternal.h"

VectorData<CDeviceHandle*> g_DeviceRegistry;
const char CSP_OLD_TOKEN_NAME[] = "Zimo KEY";

HRESULT CDeviceHandle::LoadAllDevices() { return E_NOTIMPL; }
void CDeviceHandle::UnloadAllDevices() {}
HRESULT CDeviceHandle::ReloadDevice(LPCSTR pszSerialNumber) { return E_NOTIMPL; }
HRESULT CDeviceHandle::AddDevice(LPCSTR pszDeviceName, CDeviceHandle** ppDevice) { return E_NOTIMPL; }
HRESULT CDeviceHandle::RemoveDevice(LPCSTR pszDeviceName) { return E_NOTIMPL; }
HRESULT CDeviceHandle::SearchDeviceToRemove(LPSTR* ppszDeviceName) { return E_NOTIMPL; }
BOOL CDeviceHandle::IsSameDevice(CDeviceHandle* pDevice, LPCSTR pszDeviceName) { return FALSE; }
HRESULT CDeviceHandle::LoadDeviceSN(LPCSTR pszDeviceName, LPSTR pszBuffer, DWORD cbBuffer) { return E_NOTIMPL; }
DWORD CDeviceHandle::GetAllDeviceHandles(CDeviceHandle*** pppDevices) { *pppDevices = nullptr; return 0; }
