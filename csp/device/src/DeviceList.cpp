// The process-wide device list: loading every attached token, adding and
// removing one as the device detector sees it come and go, and refreshing
// one after it changed.
#include <zimo/CSPDeviceLock.h>
#include <zimo/CSPUtil.h>
#include <zimo/ZiMiddleware.h>

#include <memory>
#include <new>

#include "DeviceHandleInternal.h"

using zimo::cspdevice::EqualsNoCase;
using zimo::cspdevice::Fail;
using zimo::cspdevice::MidwareStep;

// Shared by all the methods below; those that add, remove or refresh entries hold CGlobalMutexLock
// while they do. A new handle belongs to the method that created it until Add accepts it, so each
// failure before that point deletes it.
VectorData<CDeviceHandle*> g_DeviceRegistry;
const char CSP_OLD_TOKEN_NAME[] = "Zimo KEY";

namespace {

// The present devices' paths as a multi-string (NUL-separated, ended by an
// empty string); *pnSize 0 with a null buffer when there is none.
HRESULT EnumeratePresentDevices(const wchar_t* pszFunction, std::unique_ptr<char[]>* ppNames, unsigned* pnSize,
                                bool bIgnoreListingFailure) {
  const int nKind = static_cast<int>(GlobalConfiguration.device.dwInterfaceKind);
  const WORD wPid = static_cast<WORD>(GlobalConfiguration.device.dwUsbProductId);
  ppNames->reset();
  unsigned nSize = CSP_ENUM_BUFFER;
  // The first call passes no buffer and only learns the size; the second one fills a buffer of
  // that size. A failure here is returned whatever bIgnoreListingFailure says.
  HRESULT hResult = MidwareStep(pszFunction, L"Midware.EnumDevice (Query)", ::EnumDevice(nKind, wPid, nullptr, &nSize));
  if (FAILED(hResult)) return hResult;
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction, L"Device name set size: %d", static_cast<int>(nSize));
  *pnSize = nSize;
  if (nSize == 0) return S_OK;

  // Two spare NULs: a walk of the list always finds its end.
  ppNames->reset(new (std::nothrow) char[nSize + 2]{});
  if (!*ppNames) return Fail(pszFunction, L"Allocate buffer", E_OUTOFMEMORY);
  // The second call gets its own counter, so *pnSize keeps the queried size, from which callers
  // work out the end of the list.
  unsigned nRead = nSize;
  const HRESULT hrList = ::EnumDevice(nKind, wPid, ppNames->get(), &nRead);
  if (bIgnoreListingFailure) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction, L"EnumDevice hResult is 0x%08X", static_cast<unsigned>(hrList));
    // Voids whatever a failed call left in the buffer, so the caller's walk sees an empty list.
    if (FAILED(hrList)) ppNames->get()[0] = '\0';
    return S_OK;
  }
  return MidwareStep(pszFunction, L"Midware.EnumDevice", hrList);
}

// Next path of a multi-string, or null at its end.
const char* NextPath(const char* pszPath, const char* pszEnd) {
  // The position is checked before the character is read. Either the end of the buffer or an empty
  // string ends the walk.
  if (pszPath >= pszEnd || *pszPath == '\0') return nullptr;
  return pszPath;
}

// The registry's lookup of a device by its path (case ignored).
auto NamedDevice(LPCSTR pszDeviceName) {
  // The lambda keeps the pointer, not a copy of the text, so the name must outlive the lookup.
  return [pszDeviceName](const CDeviceHandle* pDevice) { return pDevice->IsDevice(pszDeviceName) != FALSE; };
}

}  // namespace

// ---------------------------------------------------------------- loading

// Every present token is tried: a token that cannot be read or refreshed is
// left out (or, already listed, left as it is) and the next one is tried, so
// that one broken token never hides the others. The first failure met is
// the result, after all of them were tried.
HRESULT CDeviceHandle::LoadAllDevices() {
  static const wchar_t* const kFn = L"CDeviceHandle::LoadAllDevices";
  CSPTraceHelper scope(kFn);
  // Held for the whole load, so the list cannot change between looking for a token and adding it.
  CGlobalMutexLock lock;

  std::unique_ptr<char[]> pszNames;
  unsigned nSize = 0;
  HRESULT hResult = EnumeratePresentDevices(kFn, &pszNames, &nSize, false);
  // Only a failed enumeration ends the load early; later failures concern one token each.
  if (FAILED(hResult)) return hResult;
  if (nSize == 0) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Total device count(include unsupported device): %d", 0);
    return S_OK;
  }

  HRESULT hrFirstFailure = S_OK;
  // Keeps the first failure only: if the second and fourth tokens fail, the second one's code is
  // returned.
  const auto note = [&](HRESULT hr) {
    if (SUCCEEDED(hrFirstFailure)) hrFirstFailure = hr;
  };
  int nCount = 0;
  const char* const pszEnd = pszNames.get() + nSize;
  // Each step skips a path and its NUL. With "a", NUL, "b", NUL, NUL the size is 5 and the walk
  // stops at offsets 0 and 2, then ends at the empty string at offset 4.
  for (const char* pszPath = NextPath(pszNames.get(), pszEnd); pszPath != nullptr;
       pszPath = NextPath(pszPath + std::strlen(pszPath) + 1, pszEnd)) {
    ++nCount;
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Device [%ws] detected", CTraceUtf8(pszPath).c_str());
    // The limit includes the terminating NUL, so a path of exactly this length is already too
    // long.
    if (std::strlen(pszPath) >= CSP_DEVICE_NAME_CHARS) {
      note(Fail(kFn, L"Check device name length", E_INVALIDARG));
      continue;
    }

    // Cleared for every path: a shorter serial number must not keep the
    // tail of the one before.
    char szSerial[CSP_DEVICE_SN_BUFFER + 1] = {};
    // The size passed is one less than the array, so the last byte stays NUL.
    hResult = LoadDeviceSN(pszPath, szSerial, CSP_DEVICE_SN_BUFFER);
    if (FAILED(hResult)) {
      note(Fail(kFn, L"LoadDeviceSN", hResult));
      continue;
    }

    // Tokens are matched by serial number rather than path, so a listed token that turns up under
    // another path does not get a second entry. ForEach visits the whole list, and the null check
    // keeps the first match.
    CDeviceHandle* pListed = nullptr;
    g_DeviceRegistry.ForEach([&](CDeviceHandle* pDevice) {
      if (pListed == nullptr && pDevice->IsSameDevice(szSerial)) pListed = pDevice;
    });
    if (pListed != nullptr) {
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Update existed device");
      // The listed object is refreshed in place, so pointers to it that were handed out earlier
      // still refer to the same entry.
      hResult = pListed->UpdateDeviceInformation();
      if (FAILED(hResult)) note(Fail(kFn, L"UpdateDeviceInformation", hResult));
      continue;
    }

    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Add new device");
    CDeviceHandle* pDevice = new (std::nothrow) CDeviceHandle(pszPath);
    if (pDevice == nullptr) {
      note(Fail(kFn, L"Create device object", E_OUTOFMEMORY));
      continue;
    }
    // The information is read before the handle is added, so a token that cannot be read never
    // enters the list.
    hResult = pDevice->UpdateDeviceInformation();
    // An unsupported token is reported by a notice and not noted as a failure. If it is the only
    // problem, the load still returns S_OK.
    if (hResult == CSP_E_UNSUPPORTED_COS) {
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_WARNING, kFn, L"UpdateDeviceInformation return %#x (COS version not supported)",
                     static_cast<unsigned>(hResult));
      zimo::cspdevice::SendDeviceNotice(BMC_UNSUPPORTED_COS, CSP_NOTICE_TO_MANAGER, "");
      delete pDevice;
      continue;
    }
    if (FAILED(hResult)) {
      delete pDevice;
      note(Fail(kFn, L"UpdateDeviceInformation", hResult));
      continue;
    }
    if (!g_DeviceRegistry.Add(pDevice)) {
      delete pDevice;
      note(Fail(kFn, L"Add device object", E_OUTOFMEMORY));
    }
  }
  // Counts every path found, including those that were skipped or failed, so it can exceed the
  // number of listed devices.
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Total device count(include unsupported device): %d", nCount);
  return hrFirstFailure;
}

void CDeviceHandle::UnloadAllDevices() {
  CSPTraceHelper scope(L"CDeviceHandle::UnloadAllDevices");
  CGlobalMutexLock lock;
  g_DeviceRegistry.Clear();
}

// Refreshes a token that is already listed, found by serial number and not by path. It never adds
// one, and after a failed refresh the handle stays in the list.
HRESULT CDeviceHandle::ReloadDevice(LPCSTR pszSerialNumber) {
  static const wchar_t* const kFn = L"CDeviceHandle::ReloadDevice";
  CSPTraceHelper scope(kFn);
  CGlobalMutexLock lock;
  CDeviceHandle* pFound = nullptr;
  g_DeviceRegistry.ForEach([&](CDeviceHandle* pDevice) {
    if (pFound == nullptr && pDevice->IsSameDevice(pszSerialNumber)) pFound = pDevice;
  });
  if (pFound == nullptr) return Fail(kFn, L"Check device object", NTE_NOT_FOUND);
  const HRESULT hResult = pFound->UpdateDeviceInformation();
  if (FAILED(hResult)) return Fail(kFn, L"UpdateDeviceInformation", hResult);
  return S_OK;
}

// ---------------------------------------------------------------- arrival and removal

HRESULT CDeviceHandle::AddDevice(LPCSTR pszDeviceName, CDeviceHandle** ppDevice) {
  static const wchar_t* const kFn = L"CDeviceHandle::AddDevice";
  CSPTraceHelper scope(kFn);
  // A path that does not fit the handle's name is refused rather than cut:
  // a cut path would open another device or none.
  if (pszDeviceName == nullptr || std::strlen(pszDeviceName) >= CSP_DEVICE_NAME_CHARS) {
    return Fail(kFn, L"Check szDeviceName", E_INVALIDARG);
  }
  CGlobalMutexLock lock;

  // A path that is already listed yields its existing handle, without reading the token again.
  CDeviceHandle* pDevice = g_DeviceRegistry.FindIf(NamedDevice(pszDeviceName));
  if (pDevice == nullptr) {
    char szName[CSP_DEVICE_NAME_CHARS] = {};
    for (size_t i = 0; pszDeviceName[i] != '\0'; ++i) {
      const char ch = pszDeviceName[i];
      // Lowers ASCII letters only, so 'Q' becomes 'q' while digits and bytes of multi-byte
      // characters pass unchanged. The length check above and the zeroed array guarantee the final
      // NUL.
      szName[i] = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    }
    pDevice = new (std::nothrow) CDeviceHandle(szName);
    if (pDevice == nullptr) return Fail(kFn, L"Create device object", E_OUTOFMEMORY);
    const HRESULT hResult = pDevice->UpdateDeviceInformation();
    // Any failure ends the call here, an unsupported COS version included; unlike LoadAllDevices,
    // no notice is sent.
    if (FAILED(hResult)) {
      delete pDevice;
      return Fail(kFn, L"InitializeDeviceInformation", hResult);
    }
    if (!g_DeviceRegistry.Add(pDevice)) {
      delete pDevice;
      return Fail(kFn, L"Add device object", E_OUTOFMEMORY);
    }
  }
  // The handle stays in the list, so the caller must not delete it. On failure *ppDevice is left
  // untouched.
  if (ppDevice != nullptr) *ppDevice = pDevice;
  return S_OK;
}

HRESULT CDeviceHandle::RemoveDevice(LPCSTR pszDeviceName) {
  static const wchar_t* const kFn = L"CDeviceHandle::RemoveDevice";
  CSPTraceHelper scope(kFn);
  if (pszDeviceName == nullptr) return Fail(kFn, L"Check parameter", E_INVALIDARG);
  // Lookup and removal share one lock, so the handle found is still listed when it is removed.
  CGlobalMutexLock lock;
  CDeviceHandle* pDevice = g_DeviceRegistry.FindIf(NamedDevice(pszDeviceName));
  if (pDevice == nullptr) return Fail(kFn, L"GetDeviceHandle", NTE_NOT_FOUND);
  g_DeviceRegistry.Remove(pDevice);
  return S_OK;
}

// When every listed token is still present there is nothing to report:
// NTE_NOT_FOUND with a null name, never a success without a name.
HRESULT CDeviceHandle::SearchDeviceToRemove(LPSTR* ppszDeviceName) {
  // Reports one device per call, the first in list order whose path is no longer present, and
  // leaves it listed. Passing the name to RemoveDevice and calling again finds the next one.
  static const wchar_t* const kFn = L"CDeviceHandle::SearchDeviceToRemove";
  CSPTraceHelper scope(kFn);
  if (ppszDeviceName == nullptr) return Fail(kFn, L"Check pszRemovedDeviceName", E_INVALIDARG);
  *ppszDeviceName = nullptr;
  CGlobalMutexLock lock;

  CDeviceHandle** ppDevices = nullptr;
  const DWORD dwCount = g_DeviceRegistry.GetAll(&ppDevices);
  // Owns only the array that GetAll filled, not the handles in it.
  const std::unique_ptr<CDeviceHandle*[]> devicesOwner(ppDevices);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Device count: %d", static_cast<int>(dwCount));
  if (dwCount == 0 || ppDevices == nullptr) return Fail(kFn, L"GetDeviceHandle", NTE_NOT_FOUND);

  std::unique_ptr<char[]> pszNames;
  unsigned nSize = 0;
  // With true, a listing that fails is treated as an empty one, whereas a failed size query still
  // ends the search.
  const HRESULT hResult = EnumeratePresentDevices(kFn, &pszNames, &nSize, true);
  if (FAILED(hResult)) return hResult;

  // No buffer means that no device is present; the inner loop is then skipped and the first listed
  // device is reported.
  const char* const pszEnd = pszNames ? pszNames.get() + nSize : nullptr;
  for (DWORD i = 0; i < dwCount; ++i) {
    bool bPresent = false;
    for (const char* pszPath = pszNames ? NextPath(pszNames.get(), pszEnd) : nullptr; pszPath != nullptr && !bPresent;
         pszPath = NextPath(pszPath + std::strlen(pszPath) + 1, pszEnd)) {
      // Case must be ignored because AddDevice stores its paths in lower case, while the
      // enumeration may spell them otherwise.
      bPresent = EqualsNoCase(pszPath, ppDevices[i]->GetDeviceName());
    }
    if (!bPresent) {
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Found device has been removed. Device name: %ws",
                     CTraceUtf8(ppDevices[i]->GetDeviceName()).c_str());
      *ppszDeviceName = DuplicateString(ppDevices[i]->GetDeviceName());
      if (*ppszDeviceName == nullptr) return Fail(kFn, L"Allocate buffer", E_OUTOFMEMORY);
      return S_OK;
    }
  }
  return Fail(kFn, L"Search removed device", NTE_NOT_FOUND);
}

// ---------------------------------------------------------------- lookups

BOOL CDeviceHandle::IsSameDevice(CDeviceHandle* pDevice, LPCSTR pszDeviceName) {
  static const wchar_t* const kFn = L"CDeviceHandle::IsSameDevice";
  CSPTraceHelper scope(kFn);
  // Contains runs before the pointer is used, so a handle that has left the list is turned down
  // without being dereferenced.
  if (pDevice == nullptr || !g_DeviceRegistry.Contains(pDevice)) {
    Fail(kFn, L"Check device value", E_INVALIDARG);
    return FALSE;
  }
  if (!EqualsNoCase(pDevice->GetDeviceName(), pszDeviceName)) {
    Fail(kFn, L"Check device SN", E_FAIL);
    return FALSE;
  }
  return TRUE;
}

// Opens the device just long enough to read its serial number. The buffer must be larger than
// CSP_DEVICE_SN_MAX; once the parameters pass, it ends up holding either a checked serial number
// or only zeros.
HRESULT CDeviceHandle::LoadDeviceSN(LPCSTR pszDeviceName, LPSTR pszBuffer, DWORD cbBuffer) {
  static const wchar_t* const kFn = L"CDeviceHandle::LoadDeviceSN";
  CSPTraceHelper scope(kFn);
  if (pszDeviceName == nullptr || pszBuffer == nullptr || cbBuffer <= CSP_DEVICE_SN_MAX) {
    return Fail(kFn, L"Check parameter", E_INVALIDARG);
  }
  std::memset(pszBuffer, 0, cbBuffer);

  IDeviceOperator* pDevCtx = nullptr;
  HRESULT hResult = MidwareStep(kFn, L"Midware.OpenDevice",
                                ::OpenDevice(static_cast<int>(GlobalConfiguration.device.dwInterfaceKind),
                                             pszDeviceName, GlobalConfiguration.features.dwDeviceOpenFlags, &pDevCtx));
  if (FAILED(hResult)) return hResult;

  unsigned nLength = cbBuffer;
  hResult = MidwareStep(kFn, L"Midware.GetTokenSN", ::GetTokenSN(pDevCtx, pszBuffer, &nLength));
  if (SUCCEEDED(hResult)) {
    // The string ends inside the buffer whatever the token sent.
    pszBuffer[nLength < cbBuffer ? nLength : cbBuffer - 1] = '\0';
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Device serial number: %ws", CTraceUtf8(pszBuffer).c_str());
    if (!zimo::cspdevice::IsTokenSerialLengthValid(pszBuffer, nLength < cbBuffer ? nLength : cbBuffer)) {
      // Sets the result instead of returning, so that the wipe and the close below still run.
      hResult = Fail(kFn, L"Check device SN length", NTE_BAD_DATA);
    }
  }
  // A partial or rejected serial number must not reach a caller that might compare it with listed
  // devices.
  if (FAILED(hResult)) std::memset(pszBuffer, 0, cbBuffer);
  ::CloseDevice(&pDevCtx);
  return hResult;
}

// Hands out a snapshot: the lock is released on return, so the list may change while the caller
// still holds the array. A result of 0 stands for both a null argument and an empty list.
DWORD CDeviceHandle::GetAllDeviceHandles(CDeviceHandle*** pppDevices) {
  CSPTraceHelper scope(L"CDeviceHandle::GetAllDeviceHandles");
  if (pppDevices == nullptr) return 0;
  CGlobalMutexLock lock;
  return g_DeviceRegistry.GetAll(pppDevices);
}
