/*
 * Lets a caller list, open, identify, command and close a device through one set of functions,
 * whichever driver type serves it. Listing and identifying each build a transport for the given
 * type and drop it on return. Opening instead hands the transport to the caller, who passes it to
 * the send function and finally to the close function, which destroys it.
 */
#include <zimo/IZimoComm.h>
#include <zimo/ZiTrace.h>

#include <memory>

ZI_TRACE_SOURCE("ZIMOComm.cpp");

namespace {

std::unique_ptr<IZimoComm> CreateTransport(const wchar_t* pszFunction, DWORD nDriverType) {
  std::unique_ptr<IZimoComm> transport(CZimoDriverManager::Create(nDriverType));
  // Null stands for an unknown driver type as well as a failed allocation, and the callers return
  // ZI_ERR_NO_MEMORY for both.
  if (!transport) {
    ZI_TRACE_FAIL(pszFunction, L"Create pDeviceDrv", L"NULL == pDeviceDrv", ZI_ERR_NO_MEMORY);
  }
  return transport;
}

}  // namespace

HRESULT ZImoEnumDevice(DWORD nDriverType, WORD wVID, WORD wPID, char* pszNames, DWORD* pnSize) {
  static constexpr wchar_t kFunc[] = L"ZImoEnumDevice";
  const auto transport = CreateTransport(kFunc, nDriverType);
  if (!transport) {
    return ZI_ERR_NO_MEMORY;
  }
  ZI_STEP(kFunc, kFunc, transport->ZImoEnumDevice(wVID, wPID, pszNames, pnSize));
  return ZI_ERR_OK;
}

HRESULT ZImoOpenDevice(const char* pszDevicePath, IZimoComm** ppTransport, DWORD nDriverType) {
  static constexpr wchar_t kFunc[] = L"ZImoOpenDevice";
  if (ppTransport == nullptr) {
    ZI_FAIL(kFunc, L"CHECK ppDevHandle", L"NULL == ppDevHandle", ZI_ERR_INVALID_PARAMETER);
  }
  auto transport = CreateTransport(kFunc, nDriverType);
  if (!transport) {
    return ZI_ERR_NO_MEMORY;
  }
  // The caller's pointer is written only after this step, when ownership leaves the unique_ptr.
  ZI_STEP(kFunc, kFunc, transport->ZImoOpenDevice(pszDevicePath));
  *ppTransport = transport.release();
  return ZI_ERR_OK;
}

HRESULT ZImoCloseDevice(IZimoComm* pTransport) {
  static constexpr wchar_t kFunc[] = L"ZImoCloseDevice";
  if (pTransport == nullptr) {
    ZI_FAIL(kFunc, L"CHECK pDevHandle", L"pDevHandle == NULL", ZI_ERR_INVALID_PARAMETER);
  }
  ZI_STEP(kFunc, kFunc, pTransport->ZImoCloseDevice());
  // Deleting comes after closing because a transport's destructor need not close its handle:
  // CZimoHID's does not. The caller's pointer is dangling from here on.
  delete pTransport;
  return ZI_ERR_OK;
}

HRESULT ZImoGetDeviceID(DWORD nDriverType, const char* pszDevicePath, WORD* pwVID, WORD* pwPID) {
  static constexpr wchar_t kFunc[] = L"ZImoGetDeviceID";
  const auto transport = CreateTransport(kFunc, nDriverType);
  if (!transport) {
    return ZI_ERR_NO_MEMORY;
  }
  ZI_STEP(kFunc, kFunc, transport->ZImoGetDeviceID(pszDevicePath, pwVID, pwPID));
  return ZI_ERR_OK;
}

HRESULT ZImoSendCommand(IZimoComm* pTransport, const BYTE* pbyCommand, DWORD nCommandLen, BYTE* pbyReply,
                        DWORD* pnReplyLen, DWORD nTimeoutSeconds) {
  static constexpr wchar_t kFunc[] = L"ZImoSendCommand";
  if (pTransport == nullptr) {
    ZI_FAIL(kFunc, L"CHECK pDevHandle", L"pDevHandle == NULL", ZI_ERR_INVALID_PARAMETER);
  }
  ZI_STEP(kFunc, kFunc, pTransport->ZImoSendCommand(pbyCommand, nCommandLen, pbyReply, pnReplyLen, nTimeoutSeconds));
  return ZI_ERR_OK;
}
