#include <zimo/IZimoComm.h>
#include <zimo/ZiTrace.h>

#include <memory>

namespace {

// Traces a transport's result under the entry point's name and folds it.
HRESULT Finish(const wchar_t* pszFunction, HRESULT hr, const char* pszFile, int nLine) {
  hr = ZiFoldResult(hr);
  if (hr != ZI_ERR_OK) {
    ZiTraceFailure(pszFile, nLine, pszFunction, pszFunction, L"ZI_ERR_OK != hResult", hr);
  } else {
    ZiTraceStep(pszFunction, pszFunction);
  }
  return hr;
}

std::unique_ptr<IZimoComm> CreateTransport(const wchar_t* pszFunction, DWORD nDriverType) {
  std::unique_ptr<IZimoComm> transport(CZimoDriverManager::Create(nDriverType));
  if (!transport) {
    ZI_TRACE_FAIL(pszFunction, L"Create pDeviceDrv", L"NULL == pDeviceDrv", ZI_ERR_NO_MEMORY);
  }
  return transport;
}

}  // namespace

#define ZI_FINISH(func, hr) Finish((func), (hr), __FILE__, __LINE__)

HRESULT ZImoEnumDevice(DWORD nDriverType, WORD wVID, WORD wPID, char* pszNames, DWORD* pnSize) {
  static constexpr wchar_t kFunc[] = L"ZImoEnumDevice";
  const auto transport = CreateTransport(kFunc, nDriverType);
  if (!transport) {
    return ZI_ERR_NO_MEMORY;
  }
  return ZI_FINISH(kFunc, transport->ZImoEnumDevice(wVID, wPID, pszNames, pnSize));
}

HRESULT ZImoOpenDevice(const char* pszDevicePath, IZimoComm** ppTransport, DWORD nDriverType) {
  static constexpr wchar_t kFunc[] = L"ZImoOpenDevice";
  if (ppTransport == nullptr) {
    ZI_TRACE_FAIL(kFunc, L"CHECK ppDevHandle", L"NULL == ppDevHandle", ZI_ERR_INVALID_PARAMETER);
    return ZI_ERR_INVALID_PARAMETER;
  }
  auto transport = CreateTransport(kFunc, nDriverType);
  if (!transport) {
    return ZI_ERR_NO_MEMORY;
  }
  const HRESULT hr = ZI_FINISH(kFunc, transport->ZImoOpenDevice(pszDevicePath));
  if (hr == ZI_ERR_OK) {
    *ppTransport = transport.release();
  }
  return hr;
}

HRESULT ZImoCloseDevice(IZimoComm* pTransport) {
  static constexpr wchar_t kFunc[] = L"ZImoCloseDevice";
  if (pTransport == nullptr) {
    ZI_TRACE_FAIL(kFunc, L"CHECK pDevHandle", L"pDevHandle == NULL", ZI_ERR_INVALID_PARAMETER);
    return ZI_ERR_INVALID_PARAMETER;
  }
  const HRESULT hr = ZI_FINISH(kFunc, pTransport->ZImoCloseDevice());
  if (hr == ZI_ERR_OK) {
    delete pTransport;
  }
  return hr;
}

HRESULT ZImoGetDeviceID(DWORD nDriverType, const char* pszDevicePath, WORD* pwVID, WORD* pwPID) {
  static constexpr wchar_t kFunc[] = L"ZImoGetDeviceID";
  const auto transport = CreateTransport(kFunc, nDriverType);
  if (!transport) {
    return ZI_ERR_NO_MEMORY;
  }
  return ZI_FINISH(kFunc, transport->ZImoGetDeviceID(pszDevicePath, pwVID, pwPID));
}

HRESULT ZImoSendCommand(IZimoComm* pTransport, const BYTE* pbyCommand, DWORD nCommandLen, BYTE* pbyReply,
                        DWORD* pnReplyLen, DWORD nTimeoutSeconds) {
  static constexpr wchar_t kFunc[] = L"ZImoSendCommand";
  if (pTransport == nullptr) {
    ZI_TRACE_FAIL(kFunc, L"CHECK pDevHandle", L"pDevHandle == NULL", ZI_ERR_INVALID_PARAMETER);
    return ZI_ERR_INVALID_PARAMETER;
  }
  return ZI_FINISH(kFunc, pTransport->ZImoSendCommand(pbyCommand, nCommandLen, pbyReply, pnReplyLen, nTimeoutSeconds));
}
