// Placeholder bodies; replaced by the real implementation.
#include "DeviceHandleInternal.h"

HRESULT CDeviceHandle::AcquireActiveDevice(CDeviceHandle** ppDevice, LPCSTR pszSerialNumber) { return E_NOTIMPL; }
HRESULT CDeviceHandle::PopupDelegatedDialog(DWORD dwDialogIndex, PopupDialogContext* pContext) { return E_NOTIMPL; }
HRESULT CDeviceHandle::CSPOperationCallback(DWORD dwOperationCode, void* pCSPContext, void* pMiddlewareContext) { return E_NOTIMPL; }
