// Key containers: the three ways a context is made, container deletion, the
// checked access to the container's token and the provider-table trace.
#include <zimo/csp/KeyContainer.h>

#include <zimo/csp/ProviderModule.h>

#include <zimo/CAPDUContainer.h>
#include <zimo/CSPConfiguration.h>
#include <zimo/CSPDeviceHandle.h>
#include <zimo/CSPTrace.h>
#include <zimo/CSPUtil.h>
#include <zimo/ZiMiddleware.h>

#include <cstring>
#include <memory>
#include <new>

#include "ProviderInternal.h"

VectorData<CKeyContainer*> g_ContainerRegistry;

using zimo::Fail;
using zimo::Pass;
using zimo::csp::EqualsNoCaseA;

namespace {

constexpr char kDevicePrefix[] = "\\\\.\\";
constexpr size_t kDevicePrefixLen = sizeof(kDevicePrefix) - 1;

struct SFlags {
  BOOL bMachine;
  BOOL bSilent;
};

SFlags ReadFlags(const wchar_t* pszFunction, DWORD dwFlags, const wchar_t* pszMachineText) {
  SFlags flags{(dwFlags & CRYPT_MACHINE_KEYSET) != 0, (dwFlags & CRYPT_SILENT) != 0};
  if (flags.bMachine) CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction, L"%ws", pszMachineText);
  if (flags.bSilent) CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction, L"Silent flag is set.");
  return flags;
}

// "{GUID}.default" in the process's ANSI code page.
HRESULT GenerateContainerName(const wchar_t* pszFunction, char (&szName)[CSP_CONTAINER_NAME_CAPACITY]) {
  wchar_t wszGuid[CSP_GUID_STRING_CHARS] = {};
  const HRESULT hResult = CreateGUIDString(wszGuid);
  if (FAILED(hResult)) return Fail(pszFunction, L"CreateGUIDString", hResult);
  const int cch = WideCharToMultiByte(CP_ACP, 0, wszGuid, -1, szName, CSP_CONTAINER_NAME_CAPACITY - 16, nullptr, nullptr);
  if (cch <= 0) return Fail(pszFunction, L"CreateGUIDString", CSPFoldLastError());
  std::strcat(szName, ".default");
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction, L"Random container name: %ws", CTraceUtf8(szName).c_str());
  return S_OK;
}

// The name a container is made under: the last ZI_CONTAINER_NAME_MAX bytes
// of the name given (a generated name's random tail survives the cut).
// Opening and deleting look a longer name up under the same bytes, so that
// the name an application gave always finds the container it made.
const char* TokenNameOf(const char* pszName) {
  const size_t nName = std::strlen(pszName);
  return nName > ZI_CONTAINER_NAME_MAX ? pszName + (nName - ZI_CONTAINER_NAME_MAX) : pszName;
}

// The first token holding the container a name stands for: the name as
// given (a container of another program's whose name fills the record's
// field stays reachable), else the bytes it is made under.
CDeviceHandle* FindContainerToken(const char* pszName, const char** ppszOnToken) {
  for (const char* pszTry : {pszName, TokenNameOf(pszName)}) {
    if (CDeviceHandle* pDevice = zimo::csp::FindDeviceByContainer(pszTry)) {
      *ppszOnToken = pszTry;
      return pDevice;
    }
  }
  return nullptr;
}

// The paths of the vendor's present token interfaces, as a multi-string.
std::unique_ptr<char[]> EnumeratePresentPaths(unsigned* pnSize) {
  const int nKind = static_cast<int>(GlobalConfiguration.device.dwInterfaceKind);
  const WORD wPid = static_cast<WORD>(GlobalConfiguration.device.dwUsbProductId);
  unsigned nSize = 0;
  *pnSize = 0;
  if (FAILED(::EnumDevice(nKind, wPid, nullptr, &nSize)) || nSize == 0) return nullptr;
  std::unique_ptr<char[]> names(new (std::nothrow) char[nSize + 2]{});
  if (!names) return nullptr;
  unsigned nRead = nSize;
  if (FAILED(::EnumDevice(nKind, wPid, names.get(), &nRead))) return nullptr;
  *pnSize = nSize;
  return names;
}

// Calls fn(path) for every path of a multi-string of nSize bytes until fn
// returns true.
template <typename Fn>
bool AnyPath(const char* pszNames, unsigned nSize, Fn fn) {
  if (pszNames == nullptr) return false;
  const char* const pszEnd = pszNames + nSize;
  for (const char* p = pszNames; p < pszEnd && *p != '\0'; p += std::strlen(p) + 1) {
    if (fn(p)) return true;
  }
  return false;
}

// The length of the device path that "\\.\<rest>" names, when <rest> begins
// with a known token's full path followed by a backslash or the end: token
// paths hold backslashes of their own, which the plain split at the first
// backslash after the prefix cannot tell from the container separator.
size_t MatchKnownDevicePath(const char* pszRest, const char* pszEnumerated, unsigned nEnumerated) {
  size_t nBest = 0;
  const auto consider = [&](const char* pszPath) {
    const size_t n = std::strlen(pszPath);
    if (n > nBest && _strnicmp(pszRest, pszPath, n) == 0 && (pszRest[n] == '\0' || pszRest[n] == '\\')) nBest = n;
    return false;
  };
  g_DeviceRegistry.ForEach([&](CDeviceHandle* pDevice) { consider(pDevice->GetDeviceName()); });
  AnyPath(pszEnumerated, nEnumerated, consider);
  return nBest;
}

}  // namespace

CKeyContainer::CKeyContainer(CDeviceHandle* pDevice, LPCSTR pszName, BOOL bMachineKeySet, BOOL bSilent)
    : m_dwMachineKeySet(bMachineKeySet ? 1 : 0), m_dwSilent(bSilent ? 1 : 0), m_pDevice(pDevice) {
  static constexpr wchar_t kFn[] = L"CKeyContainer::CKeyContainer";
  if (pszName != nullptr) {
    std::strncpy(m_szName, pszName, CSP_CONTAINER_NAME_CAPACITY - 1);
  }
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Create key container: %p. Device object: %p", static_cast<void*>(this),
                 static_cast<void*>(pDevice));
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Container name: [%ws]", CTraceUtf8(m_szName).c_str());
}

CKeyContainer::~CKeyContainer() {
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, L"CKeyContainer::~CKeyContainer", L"Release key container: %p. Device object: %p",
                 static_cast<void*>(this), static_cast<void*>(m_pDevice));
}

BOOL CKeyContainer::IsEqual(LPCSTR pszName) const {
  return pszName != nullptr && EqualsNoCaseA(pszName, m_szName) ? TRUE : FALSE;
}

CDeviceHandle* CKeyContainer::GetDeviceHandle() const {
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, L"CKeyContainer::GetDeviceHandle", L"Device object: %p",
                 static_cast<void*>(m_pDevice));
  return m_pDevice != nullptr && g_DeviceRegistry.Contains(m_pDevice) ? m_pDevice : nullptr;
}

HRESULT CKeyContainer::CreateNewContainer(LPCSTR pszName, DWORD dwFlags, LPCSTR pszSerialOption,
                                          CKeyContainer** ppContainer) {
  static constexpr wchar_t kFn[] = L"CKeyContainer::CreateNewContainer";
  CSPTraceHelper scope(kFn);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Container name: [%ws]",
                 pszName != nullptr ? CTraceUtf8(pszName).c_str() : L"<NULL>");
  const SFlags flags = ReadFlags(kFn, dwFlags, L"It's machine keyset");

  // The token keeps at most ZI_CONTAINER_NAME_MAX bytes of a name: the
  // name given, or a generated one, is cut from the front (TokenNameOf).
  char szGenerated[CSP_CONTAINER_NAME_CAPACITY] = {};
  if (pszName == nullptr) {
    const HRESULT hResult = GenerateContainerName(kFn, szGenerated);
    if (FAILED(hResult)) return hResult;
    pszName = szGenerated;
  }
  char szName[CSP_CONTAINER_NAME_CAPACITY] = {};
  std::strcpy(szName, TokenNameOf(pszName));

  // A silent context shows no dialog: where the token would have to be
  // chosen by the user, the acquisition fails instead.
  if (flags.bSilent && pszSerialOption == nullptr && g_DeviceRegistry.Count() > 1) {
    return Fail(kFn, L"AcquireActiveDevice", NTE_SILENT_CONTEXT);
  }
  // A token inserted since the list was read is looked for before the
  // choice is made.
  if (g_DeviceRegistry.Count() == 0 || pszSerialOption != nullptr) CSPRefreshDeviceList();
  CDeviceHandle* pDevice = nullptr;
  HRESULT hResult = CDeviceHandle::AcquireActiveDevice(&pDevice, pszSerialOption);
  if (FAILED(hResult)) return Fail(kFn, L"AcquireActiveDevice", hResult);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"The actual container name to create is: %ws", CTraceUtf8(szName).c_str());
  // The list is read again before a name it holds is refused: another
  // process may have deleted the container since.
  if (pDevice->QueryContainer(szName)) {
    pDevice->ReadDeviceContainers();
    if (pDevice->QueryContainer(szName)) return Fail(kFn, L"Check if container has existed", NTE_EXISTS);
  }

  hResult = pDevice->CreateContainer(szName, flags.bSilent);
  if (FAILED(hResult)) return Fail(kFn, L"CreateContainer", hResult);
  // Listed at once, so that the new container can be opened by its name and
  // is enumerated before it holds a key.
  pDevice->AddDeviceContainer(szName, 0);

  CKeyContainer* pContainer = new (std::nothrow) CKeyContainer(pDevice, szName, flags.bMachine, flags.bSilent);
  if (pContainer == nullptr) return Fail(kFn, L"Allocate container object", NTE_NO_MEMORY);
  *ppContainer = pContainer;
  return S_OK;
}

HRESULT CKeyContainer::CreateEphemeralContainer(DWORD dwFlags, CKeyContainer** ppContainer) {
  static constexpr wchar_t kFn[] = L"CKeyContainer::CreateEphemeralContainer";
  CSPTraceHelper scope(kFn);
  const SFlags flags = ReadFlags(kFn, dwFlags, L"It's machine keyset");
  char szName[CSP_CONTAINER_NAME_CAPACITY] = {};
  const HRESULT hResult = GenerateContainerName(kFn, szName);
  if (FAILED(hResult)) return hResult;
  CKeyContainer* pContainer = new (std::nothrow) CKeyContainer(nullptr, szName, flags.bMachine, flags.bSilent);
  if (pContainer == nullptr) return Fail(kFn, L"Allocate container object", NTE_NO_MEMORY);
  *ppContainer = pContainer;
  return S_OK;
}

HRESULT CKeyContainer::CreateRegisteredContainer(LPCSTR pszName, DWORD dwFlags, CKeyContainer** ppContainer) {
  static constexpr wchar_t kFn[] = L"CKeyContainer::CreateRegisteredContainer";
  CSPTraceHelper scope(kFn);
  const SFlags flags = ReadFlags(kFn, dwFlags, L"It's machine key set");

  // A device path longer than a device object's field names no token. A
  // plain name of any length is looked up as it was made (TokenNameOf).
  if (std::strncmp(pszName, kDevicePrefix, kDevicePrefixLen) == 0 &&
      std::strlen(pszName) >= CSP_CONTAINER_NAME_CAPACITY + kDevicePrefixLen + CSP_DEVICE_NAME_CHARS) {
    return Fail(kFn, L"Check container name length", NTE_BAD_KEYSET_PARAM);
  }

  std::unique_ptr<char[]> device;
  std::unique_ptr<char[]> container;
  unsigned nEnumerated = 0;
  std::unique_ptr<char[]> enumerated;
  bool bEnumerated = false;
  if (std::strncmp(pszName, kDevicePrefix, kDevicePrefixLen) == 0) {
    const char* pszRest = pszName + kDevicePrefixLen;
    enumerated = EnumeratePresentPaths(&nEnumerated);
    bEnumerated = true;
    const size_t nPath = MatchKnownDevicePath(pszRest, enumerated.get(), nEnumerated);
    if (nPath != 0) {
      device.reset(new (std::nothrow) char[nPath + 1]{});
      if (device) std::memcpy(device.get(), pszRest, nPath);
      if (pszRest[nPath] == '\\' && pszRest[nPath + 1] != '\0') container.reset(DuplicateString(pszRest + nPath + 1));
      if (!device || (pszRest[nPath] == '\\' && pszRest[nPath + 1] != '\0' && !container)) {
        return Fail(kFn, L"Allocate buffer", NTE_NO_MEMORY);
      }
    }
  }
  if (!device) {
    LPSTR pszContainerPart = nullptr;
    LPSTR pszDevicePart = nullptr;
    const HRESULT hParse = ParseContainerName(pszName, &pszContainerPart, &pszDevicePart);
    container.reset(pszContainerPart);
    device.reset(pszDevicePart);
    if (FAILED(hParse)) return Fail(kFn, L"ParseContainerName", hParse == E_INVALIDARG ? SCARD_E_FILE_NOT_FOUND : hParse);
  }
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"ActualContainerName: %ws, DeviceName: %ws",
                 container ? CTraceUtf8(container.get()).c_str() : L"[null]",
                 device ? CTraceUtf8(device.get()).c_str() : L"[null]");

  CDeviceHandle* pDevice = nullptr;
  if (device) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Search the specified device");
    pDevice = zimo::csp::FindDeviceByName(device.get());
    if (pDevice == nullptr) {
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn,
                     L"Specified device was not in the device list. Try to find and add this device. Device name: %ws",
                     CTraceUtf8(device.get()).c_str());
      // Only a path that the enumeration of the vendor's token interfaces
      // returns is opened: an application must not make the provider open
      // an arbitrary file or device.
      if (!bEnumerated) {
        enumerated = EnumeratePresentPaths(&nEnumerated);
      }
      const bool bListed =
          AnyPath(enumerated.get(), nEnumerated, [&](const char* p) { return EqualsNoCaseA(p, device.get()); });
      if (bListed) {
        const HRESULT hAdd = CDeviceHandle::AddDevice(device.get(), &pDevice);
        CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"AddDevice return %#x", static_cast<unsigned>(hAdd));
        if (FAILED(hAdd)) pDevice = nullptr;
      } else {
        CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"The device is not a present token");
      }
    }
    if (pDevice == nullptr) return Fail(kFn, L"Find device by device name", SCARD_E_FILE_NOT_FOUND);
    // A container that the named token does not hold is missing like any
    // other: applications answer NTE_BAD_KEYSET by creating it.
    if (container) {
      const auto held = [&]() -> const char* {
        for (const char* pszTry : {static_cast<const char*>(container.get()), TokenNameOf(container.get())}) {
          if (pDevice->QueryContainer(pszTry)) return pszTry;
        }
        return nullptr;
      };
      const char* pszOnToken = held();
      if (pszOnToken == nullptr) {
        pDevice->ReadDeviceContainers();
        pszOnToken = held();
      }
      if (pszOnToken == nullptr) return Fail(kFn, L"QueryContainer", NTE_BAD_KEYSET);
      if (pszOnToken != container.get()) container.reset(DuplicateString(pszOnToken));
      if (!container) return Fail(kFn, L"Allocate buffer", NTE_NO_MEMORY);
    }
  } else {
    if (!container) return Fail(kFn, L"Check device handle", NTE_BAD_KEYSET);
    const char* pszOnToken = nullptr;
    pDevice = FindContainerToken(container.get(), &pszOnToken);
    if (pDevice == nullptr) {
      // Perhaps on a token inserted since the list was read.
      CSPRefreshDeviceList();
      pDevice = FindContainerToken(container.get(), &pszOnToken);
    }
    if (pDevice == nullptr) return Fail(kFn, L"Check device handle", NTE_BAD_KEYSET);
    if (pszOnToken != container.get()) container.reset(DuplicateString(pszOnToken));
    if (!container) return Fail(kFn, L"Allocate buffer", NTE_NO_MEMORY);
  }

  if (!container) {
    LPCSTR pszDefault = pDevice->GetDefaultContainerName();
    if (pszDefault == nullptr) {
      // The token itself is wanted, not a key of it: the context reaches
      // the token and holds no container.
      if ((dwFlags & CRYPT_DEFAULT_CONTAINER_OPTIONAL) == 0) {
        return Fail(kFn, L"GetDefaultContainerName", NTE_BAD_KEYSET);
      }
      pszDefault = "";
    }
    container.reset(DuplicateString(pszDefault));
    if (!container) return Fail(kFn, L"Allocate buffer", NTE_NO_MEMORY);
  }

  CKeyContainer* pContainer = new (std::nothrow) CKeyContainer(pDevice, container.get(), flags.bMachine, flags.bSilent);
  if (pContainer == nullptr) return Fail(kFn, L"Create container object", NTE_NO_MEMORY);
  *ppContainer = pContainer;
  return S_OK;
}

HRESULT CKeyContainer::DeleteContainer(LPCSTR pszName, DWORD dwFlags) {
  static constexpr wchar_t kFn[] = L"CKeyContainer::DeleteContainer";
  CSPTraceHelper scope(kFn);
  if (pszName == nullptr) return Fail(kFn, L"Check deletion privilege", NTE_NOT_SUPPORTED);
  const BOOL bSilent = (dwFlags & CRYPT_SILENT) != 0;
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Delete container: %ws", CTraceUtf8(pszName).c_str());
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Silent flag: %d", bSilent);
  const char* pszOnToken = nullptr;
  CDeviceHandle* pDevice = FindContainerToken(pszName, &pszOnToken);
  if (pDevice == nullptr) {
    CSPRefreshDeviceList();
    pDevice = FindContainerToken(pszName, &pszOnToken);
  }
  if (pDevice == nullptr) return Fail(kFn, L"QueryContainer", NTE_BAD_KEYSET);
  const HRESULT hResult = pDevice->DeleteContainer(pszOnToken, bSilent);
  if (FAILED(hResult)) return Fail(kFn, L"DeleteContainer", hResult);
  // This process's own list is read again now: a deleted container must not
  // be opened or enumerated any more, whenever the reload notice is served.
  pDevice->ReadDeviceContainers();
  return S_OK;
}

void CKeyContainer::WalkVirtualTable(const VTableProvStruc* pVTable) {
  static constexpr wchar_t kFn[] = L"CKeyContainer::WalkVirtualTable";
  CSPTraceHelper scope(kFn);
  if (pVTable == nullptr) return;
  // The version says which fields the platform filled; no field beyond it
  // is read.
  const DWORD dwVersion = pVTable->Version;
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Virtual table version: 0x%08X", dwVersion);
  if (dwVersion >= CSP_VTABLE_VERSION_1) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Verify image function: %p",
                   reinterpret_cast<void*>(pVTable->FuncVerifyImage));
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Return window function: %p",
                   reinterpret_cast<void*>(pVTable->FuncReturnhWnd));
    if (pVTable->FuncReturnhWnd != nullptr) {
      HWND hWnd = nullptr;
      reinterpret_cast<PFN_CSP_RETURN_HWND>(pVTable->FuncReturnhWnd)(&hWnd);
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Window: %p", static_cast<void*>(hWnd));
    }
  }
  if (dwVersion >= CSP_VTABLE_VERSION_2) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Provider type: 0x%08X", pVTable->dwProvType);
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"ContextInfo: %p. Size: 0x%X", static_cast<void*>(pVTable->pbContextInfo),
                   pVTable->cbContextInfo);
  }
  if (dwVersion >= CSP_VTABLE_VERSION_3) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Provider name: %ws",
                   pVTable->pszProvName != nullptr ? CTraceUtf8(pVTable->pszProvName).c_str() : L"<NULL>");
  }
}
