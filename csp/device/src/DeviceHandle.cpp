// Placeholder bodies; replaced by the real implementation.
#include "DeviceHandleInternal.h"

CDeviceHandle::CDeviceHandle(LPCSTR pszDeviceName) {}
CDeviceHandle::~CDeviceHandle() {}
HRESULT CDeviceHandle::UpdateDeviceInformation() { return E_NOTIMPL; }
BOOL CDeviceHandle::IsDevice(LPCSTR pszDeviceName) const { return FALSE; }
BOOL CDeviceHandle::IsSameDevice(LPCSTR pszSerialNumber) const { return FALSE; }
HRESULT CDeviceHandle::ReadDeviceTokenSN(LPSTR* ppszSerialNumber) { return E_NOTIMPL; }
HRESULT CDeviceHandle::ReadDeviceTokenName(LPSTR* ppszTokenName) { return E_NOTIMPL; }
HRESULT CDeviceHandle::ReadDeviceContainers() { return E_NOTIMPL; }
HRESULT CDeviceHandle::ReadContainerInfo(LPCSTR pszContainer, DeviceContainerInfo* pInfo) { return E_NOTIMPL; }
HRESULT CDeviceHandle::AddDeviceContainer(LPCSTR pszContainer, DWORD dwKeySpecBits) { return E_NOTIMPL; }
HRESULT CDeviceHandle::UpdateDeviceContainer(LPCSTR pszContainer, DWORD dwKeySpecBits) { return E_NOTIMPL; }
void CDeviceHandle::CleanupDeviceContainers() {}
DeviceContainerInfo* CDeviceHandle::GetDeviceContainer(LPCSTR pszContainer) const { return nullptr; }
BOOL CDeviceHandle::HasReadyContainer() const { return FALSE; }
LPCSTR CDeviceHandle::GetDefaultContainerName() const { return nullptr; }
BOOL CDeviceHandle::QueryContainer(LPCSTR pszContainer) const { return FALSE; }
BOOL CDeviceHandle::QueryContainerName(DWORD* pdwIndex, char (&szName)[CSP_CONTAINER_NAME_CHARS]) const { return FALSE; }
HRESULT CDeviceHandle::UpdatePINState() { return E_NOTIMPL; }
HRESULT CDeviceHandle::GetDevicePINInfo(DWORD dwPinType, LONG* plTriesLeft, DWORD* pdwStatus, BOOL* pbDefaultModified) { return E_NOTIMPL; }
