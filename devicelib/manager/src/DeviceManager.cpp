#include <zimo/CDeviceManager.h>

#include <zimo/CDeviceOperator.h>
#include <zimo/CTovuOperator.h>
#include <zimo/IZimoComm.h>
#include <zimo/ZiTrace.h>

#include <memory>
#include <new>

ZI_TRACE_SOURCE("DeviceManager.cpp");


CDeviceManager::CDeviceManager() { WppTraceInfo(L"CDeviceManager: Constructor"); }

CDeviceManager::~CDeviceManager() { WppTraceInfo(L"CDeviceManager: Destructor"); }

HRESULT CDeviceManager::EnumDevice(DWORD nDriverType, WORD wPID, char* pszNames, DWORD* pnSize) {
  static const wchar_t* const kFn = L"CDeviceManager::EnumDevice";
  const HRESULT hResult = ZiFoldResult(CDeviceContext::Enum(nDriverType, wPID, pszNames, pnSize));
  if (hResult != ZI_ERR_OK) {
    ZI_FAIL(kFn, L"CDeviceContext::Enum", L"ZI_ERR_OK != hResult", hResult);
  }
  return ZI_ERR_OK;
}

HRESULT CDeviceManager::OpenDevice(DWORD, const char*, DWORD, IDeviceOperator**) {
  ZI_FAIL(L"CDeviceManager::OpenDevice", L"Virtual function must be overridden", L"TRUE", ZI_ERR_NOT_SUPPORTED);
}

HRESULT CDeviceManager::GetDeviceID(DWORD nDriverType, const char* pszDevicePath, WORD* pwVID, WORD* pwPID) {
  static const wchar_t* const kFn = L"CDeviceManager::GetDeviceID";
  const HRESULT hResult = ZiFoldResult(ZImoGetDeviceID(nDriverType, pszDevicePath, pwVID, pwPID));
  if (hResult != ZI_ERR_OK) {
    ZI_FAIL(kFn, L"ZImoGetDeviceID", L"ZI_ERR_OK != hResult", hResult);
  }
  return ZI_ERR_OK;
}

HRESULT CDeviceManager::CloseDevice(IDeviceOperator** ppDevOptr) {
  static const wchar_t* const kFn = L"CDeviceManager::CloseDevice";
  // A handle of another kind (a key or hash object passed by mistake) is
  // refused like a missing one, with the code every flat entry point gives.
  auto* pOperator = ppDevOptr != nullptr ? ZiHandleAs<CDeviceOperator>(*ppDevOptr) : nullptr;
  if (pOperator == nullptr) {
    ZI_FAIL(kFn, L"CHECK pDevOptr", L"NULL == pDevOptr", ZI_ERR_INVALID_PARAMETER);
  }
  const HRESULT hResult = ZiFoldResult(pOperator->Finalize());
  if (hResult != ZI_ERR_OK) {
    ZI_FAIL(kFn, L"pDevOptr->Finalize", L"ZI_ERR_OK != hResult", hResult);
  }
  delete pOperator;
  *ppDevOptr = nullptr;
  return ZI_ERR_OK;
}

CTovuManager::CTovuManager() { WppTraceInfo(L"CTovuManager: Constructor"); }

CTovuManager::~CTovuManager() { WppTraceInfo(L"CTovuManager: Destructor"); }

HRESULT CTovuManager::OpenDevice(DWORD nDriverType, const char* pszDevicePath, DWORD dwFlags,
                                 IDeviceOperator** ppDevOptr) {
  static const wchar_t* const kFn = L"CTovuManager::OpenDevice";
  if (ppDevOptr == nullptr) {
    ZI_FAIL(kFn, L"CHECK ppDevOptr", L"NULL == ppDevOptr", ZI_ERR_INVALID_PARAMETER);
  }
  std::unique_ptr<CTovuContext> pTovuDevCtx(new (std::nothrow) CTovuContext());
  if (!pTovuDevCtx) {
    ZI_FAIL(kFn, L"new CTovuContext", L"NULL == pTovuDevCtx", ZI_ERR_NO_MEMORY);
  }
  WORD wVID = 0;
  WORD wPID = 0;
  HRESULT hResult = GetDeviceID(nDriverType, pszDevicePath, &wVID, &wPID);
  if (hResult != ZI_ERR_OK) {
    return hResult;
  }
  // Only the vendor's devices are ever opened: the check comes before any
  // transport of the device is opened for good.
  if (wVID != ZIMO_VID) {
    ZI_FAIL(kFn, L"CHECK ZIMO_VID", L"ZIMO_VID != nVID", ZI_ERR_INVALID_DEVICE);
  }
  hResult = ZiFoldResult(pTovuDevCtx->Open(pszDevicePath, nDriverType));
  if (hResult != ZI_ERR_OK) {
    pTovuDevCtx->Close();
    ZI_FAIL(kFn, L"pTovuDevCtx->Open", L"ZI_ERR_OK != hResult", hResult);
  }
  std::unique_ptr<CDeviceOperator> pTovuDevOpt;
  if (wPID == ZI_PID_ADMIN_DEVICE) {
    pTovuDevOpt.reset(new (std::nothrow) CDeviceOperator(pTovuDevCtx.get()));
  } else {
    pTovuDevOpt.reset(new (std::nothrow) CTovuOperator(pTovuDevCtx.get()));
  }
  if (!pTovuDevOpt) {
    pTovuDevCtx->Close();
    ZI_FAIL(kFn, wPID == ZI_PID_ADMIN_DEVICE ? L"new CAdminOperator" : L"new CTovuOperator", L"NULL == pTovuDevOpt", ZI_ERR_NO_MEMORY);
  }
  // From here the operator owns the context.
  pTovuDevCtx.release();
  hResult = ZiFoldResult(pTovuDevOpt->Initialize(dwFlags));
  if (hResult != ZI_ERR_OK) {
    pTovuDevOpt->Finalize();
    ZI_FAIL(kFn, L"pTovuDevOpt->Initialize", L"ZI_ERR_OK != hResult", hResult);
  }
  *ppDevOptr = pTovuDevOpt.release();
  return ZI_ERR_OK;
}

CTovuManager& ZiDeviceManager() {
  // Built on first use: the flat API may be called from another library's
  // constructors before this one's statics exist. Never destroyed: at the
  // process's exit the application's other threads ended wherever they
  // were, maybe holding the trace's lock that the destructor's trace line
  // takes.
  static CTovuManager* const s_pManager = new CTovuManager;
  return *s_pManager;
}
