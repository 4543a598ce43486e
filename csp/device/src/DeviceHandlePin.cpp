// Placeholder bodies; replaced by the real implementation.
#include "DeviceHandleInternal.h"

HRESULT CDeviceHandle::VerifyDeviceIdentity(DWORD dwPinIndex, BOOL bRetryAllowed, BOOL bUseCachedPIN, BOOL bCheckExpiry, BOOL bApplyDefaultPinPolicy, BOOL bSilent) { return E_NOTIMPL; }
HRESULT CDeviceHandle::VerifyUserPIN(DWORD dwPinType, const PINBuffer* pPIN, BOOL bSilent) { return E_NOTIMPL; }
HRESULT CDeviceHandle::AcquireUserPIN(BOOL bRetry, LONG lTriesLeft, PINBuffer* pPIN, BOOL bSilent) { return E_NOTIMPL; }
HRESULT CDeviceHandle::AcquireCachedUserPIN(PINBuffer* pPIN, BOOL bCheckExpiry) { return E_NOTIMPL; }
HRESULT CDeviceHandle::CacheUserPIN(const PINBuffer* pPIN) { return E_NOTIMPL; }
void CDeviceHandle::ClearCachedPIN() {}
void CDeviceHandle::SetCachePINTime(LONG lMilliseconds) {}
HRESULT CDeviceHandle::ClearDeviceCachedPIN(LPCSTR pszSerialNumber) { return E_NOTIMPL; }
