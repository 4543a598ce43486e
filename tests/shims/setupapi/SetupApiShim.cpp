// setupapi.dll for tests: device-interface enumeration of the classes the
// simulated tokens live in answers from the token server named by ZIMOSIM_ID,
// with device-information sets and device nodes of the shim's own. Every
// other set, device node and export goes to Wine's builtin setupapi.dll (the
// exports not named in setupapi_own.txt through generated jump thunks), so
// Wine's own services and the rest of the process are unaffected.
// Defining, not importing, these exports.
#define _SETUPAPI_
#define _CFGMGR32_
#include "ShimSupport.h"

#include <windows.h>
#include <cfgmgr32.h>
#include <setupapi.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "setupapi_passthrough.inc"

// Builds a device-information set from the token server's list and answers later calls on that set
// from the same snapshot. The four SetupDiGetClassDevs exports go through WantsOurSet and MakeSet,
// which records the set and its device nodes in g_state. The other SetupDi exports then recognise
// the set by its handle (OurSet), and the CM_ exports recognise a node by its number (OurDevNode);
// what is not found there goes to the builtin through PassOn. g_state.mutex guards those two
// containers, but not the contents of a set, so a set must not be destroyed while another thread
// still uses it. DllMain has to store the builtin's handle before an export runs, because
// ZSIM_BUILTIN keeps the result of its first lookup.
extern "C" void* zsimsetupapi_pt_slots[];

namespace {

using namespace zimo::sim;

// Copies field by field, so nothing depends on SSimGuid having the memory layout of the Windows
// GUID.
GUID ToGuid(const SSimGuid& simGuid) {
  GUID guid;
  guid.Data1 = simGuid.dwData1;
  guid.Data2 = simGuid.wData2;
  guid.Data3 = simGuid.wData3;
  std::copy(simGuid.rgbData4.begin(), simGuid.rgbData4.end(), guid.Data4);
  return guid;
}

// A GUID is 4 + 2 + 2 + 8 = 16 bytes without padding, so comparing the bytes is the same as
// comparing the fields.
bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// Null counts as not simulated. WantsOurSet relies on this, and through it MakeSet may dereference
// the class pointer unchecked.
bool IsSimulatedClass(const GUID* pGuid) {
  if (!pGuid) {
    return false;
  }
  for (const SSimGuid& simGuid : {kSimHidInterfaceGuid, kSimUsbDeviceInterfaceGuid, kSimCdromInterfaceGuid}) {
    if (SameGuid(*pGuid, ToGuid(simGuid))) {
      return true;
    }
  }
  return false;
}

// Device nodes of simulated tokens: far above the small indexes Wine hands
// out, one for the interface's device and one for its USB parent.
constexpr DEVINST kDevInstBase = 0x5A000000;
// Packs a node number: the tag's low 12 bits go to bits 12-23, the index's low 8 bits to bits 1-8,
// and bit 0 tells parent from device. Tag 0xABC123 with index 3 gives 0x5A123006 for the device
// and 0x5A123007 for its parent. Higher bits of tag and index are dropped, so numbers differ only
// where the kept bits do.
DEVINST DevInstOf(std::uint32_t dwTag, std::uint32_t dwIndex, bool fParent) {
  return kDevInstBase | ((dwTag & 0xFFF) << 12) | ((dwIndex & 0xFF) << 1) | (fParent ? 1u : 0u);
}

// What the CM_ exports know of one node. Nodes come in pairs: the interface's device has only
// dnParent set, its USB parent only dnChild.
struct SDevNode {
  std::wstring wstrInstanceId;
  DEVINST dnParent = 0;  // 0: none known
  DEVINST dnChild = 0;
  // As of the last listing that included the token; CM_Get_DevNode_Status answers from it without
  // asking the server.
  bool fPresent = true;
};

// One listed interface. Its position in CSimDeviceSet::devices matters, because callers get that
// position plus one in the Reserved fields.
struct SDevice {
  GUID interfaceClass;
  std::wstring wstrPath;
  std::wstring wstrInstanceId;
  DEVINST dnDevInst = 0;
  bool fPresent = true;
};

// First field is a magic number: Wine's setupapi reads the first pointer-
// sized field of a set to validate it, so handing it one of these by mistake
// fails cleanly instead of corrupting anything.
constexpr ULONG_PTR kSetMagic = static_cast<ULONG_PTR>(0x5A53455453494D31ull);
// The HDEVINFO a caller holds is a pointer to this object. The devices are not changed once
// MakeSet returns, so pointers to them and the positions handed out hold until the set is
// destroyed.
struct CSimDeviceSet {
  ULONG_PTR ulMagic = kSetMagic;
  std::vector<SDevice> devices;
};

// Every HDEVINFO and DEVINST the shim handed out; the process keeps them.
struct SShimState {
  // Set once in DllMain and read without the mutex; null when the builtin could not be loaded.
  HMODULE hBuiltin = nullptr;
  std::mutex mutex;
  // The live sets. Being listed here is what allows an HDEVINFO to be cast to CSimDeviceSet.
  std::unordered_set<const void*> sets;
  // MakeSet adds or overwrites entries and destroying a set leaves them, so a DEVINST still
  // resolves after its set is gone.
  std::map<DEVINST, SDevNode> devNodes;
};
SShimState g_state;

// Looks up the pointer value without reading through it, so any handle can be tested, including
// null, INVALID_HANDLE_VALUE or one of the builtin's. The lock ends with this call; the result
// stays valid only until the set is destroyed.
CSimDeviceSet* OurSet(HDEVINFO hSet) {
  std::lock_guard lock(g_state.mutex);
  return g_state.sets.contains(hSet) ? static_cast<CSimDeviceSet*>(hSet) : nullptr;
}

// Returns a copy, because another thread's MakeSet may overwrite the entry as soon as the lock is
// released.
std::optional<SDevNode> OurDevNode(DEVINST dnDevInst) {
  std::lock_guard lock(g_state.mutex);
  auto it = g_state.devNodes.find(dnDevInst);
  if (it == g_state.devNodes.end()) {
    return std::nullopt;
  }
  return it->second;
}

template <typename Fn>
Fn Builtin(const char* pszName) {
  return zimo::shim::ShimBuiltinProc<Fn>(g_state.hBuiltin, pszName);
}

// The builtin's entry point of the same name, looked up once per export.
#define ZSIM_BUILTIN(name)                                       \
  ([]() {                                                        \
    static const auto s_pfn = Builtin<decltype(&::name)>(#name); \
    return s_pfn;                                                \
  }())

// SetupDiGetClassDevs reports failure as INVALID_HANDLE_VALUE, not null. MakeSet's null is a
// different signal, meaning that the builtin should be asked.
const HDEVINFO kFailSet = static_cast<HDEVINFO>(INVALID_HANDLE_VALUE);
// Has the type BOOL so that PassOn deduces its return type from it.
constexpr BOOL kFailBool = FALSE;
// CM_ functions return their error as the result, so this code is what the caller sees when there
// is no builtin.
constexpr CONFIGRET kFailCr = CR_CALL_NOT_IMPLEMENTED;

// Calls the builtin, or fails as the export would when there is none (the
// shim loaded without Wine's builtin: an override of "n" instead of "n,b").
template <typename Fn, typename Result, typename... Args>
Result PassOn(Fn pfn, Result failure, Args... args) {
  if (!pfn) {
    ::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return failure;
  }
  return pfn(args...);
}

// Lets an export set the last error and return in one statement.
BOOL FailBool(DWORD dwError) {
  ::SetLastError(dwError);
  return FALSE;
}

// A null enumerator becomes the empty string, which MakeSet takes as no filter.
std::wstring Widen(const char* psz) { return psz ? SimWiden(psz) : std::wstring(); }

// The length test comes first because the comparison reads as many characters of wstr as the
// prefix has. The final TRUE ignores case, so "hid\" matches an id that starts with "HID\".
bool StartsWithNoCase(const std::wstring& wstr, const std::wstring& wstrPrefix) {
  return wstr.size() >= wstrPrefix.size() &&
         ::CompareStringOrdinal(wstr.c_str(), static_cast<int>(wstrPrefix.size()), wstrPrefix.c_str(),
                                static_cast<int>(wstrPrefix.size()), TRUE) == CSTR_EQUAL;
}

// A set of the server's tokens, or nothing when the call is not for us.
HDEVINFO MakeSet(const GUID* pClassGuid, const std::wstring& wstrEnumerator, DWORD dwFlags) {
  // The list is fetched before the mutex is taken, so lookups on other threads do not wait for it.
  const auto entries = zimo::shim::ShimListServerTokens();
  // No list at all sends the caller on to the builtin. A list without a matching token still gives
  // a valid, empty set, whose enumeration ends at once with ERROR_NO_MORE_ITEMS.
  if (!entries) {
    return nullptr;
  }
  auto pSet = std::make_unique<CSimDeviceSet>();
  // Held to the end, so that no other thread finds the new nodes half recorded.
  std::lock_guard lock(g_state.mutex);
  for (const SSimTokenEntry& entry : *entries) {
    const GUID interfaceClass = ToGuid(entry.interfaceClass);
    const std::wstring wstrInstanceId = SimWiden(entry.strInstanceId);
    // An entry must be of the requested class, be present if DIGCF_PRESENT is given, and sit under
    // the enumerator if one is named. The added backslash makes the whole first component match:
    // "USB" accepts "USB\..." but not "USBSTOR\...".
    if (!SameGuid(interfaceClass, *pClassGuid) || ((dwFlags & DIGCF_PRESENT) && !entry.fPresent) ||
        (!wstrEnumerator.empty() && !StartsWithNoCase(wstrInstanceId, wstrEnumerator + L"\\"))) {
      continue;
    }
    // The tag is derived from the parent's instance id, and std::hash gives equal results for
    // equal strings within one run. Listing the same token again therefore yields the same DEVINST
    // values, and those a caller kept remain usable.
    const std::uint32_t dwTag = static_cast<std::uint32_t>(std::hash<std::string>{}(entry.strParentInstanceId));
    const DEVINST dnDevice = DevInstOf(dwTag, entry.dwIndex, false);
    const DEVINST dnParent = DevInstOf(dwTag, entry.dwIndex, true);
    // The two entries point at each other, which is what CM_Get_Parent and CM_Get_Child follow. A
    // repeated listing overwrites them and so refreshes fPresent.
    g_state.devNodes[dnDevice] = SDevNode{wstrInstanceId, dnParent, 0, entry.fPresent};
    g_state.devNodes[dnParent] = SDevNode{SimWiden(entry.strParentInstanceId), 0, dnDevice, entry.fPresent};
    pSet->devices.push_back(
        SDevice{interfaceClass, SimWiden(entry.strDevicePath), wstrInstanceId, dnDevice, entry.fPresent});
  }
  // Registered while pSet still owns the object, so it is freed if the insertion throws.
  g_state.sets.insert(pSet.get());
  // Ownership passes to the caller, who ends it with SetupDiDestroyDeviceInfoList.
  return static_cast<HDEVINFO>(pSet.release());
}

// Only a request for the interfaces of one named class is answered here; with DIGCF_ALLCLASSES it
// goes to the builtin. A true result also guarantees that pClassGuid is not null.
bool WantsOurSet(const GUID* pClassGuid, DWORD dwFlags) {
  return (dwFlags & DIGCF_DEVICEINTERFACE) && !(dwFlags & DIGCF_ALLCLASSES) && IsSimulatedClass(pClassGuid);
}

// Reserved holds the position plus one, as SetupDiEnumDeviceInterfaces wrote it, so a zeroed
// structure is told from the first device. In a set of two devices, 1 and 2 are accepted, 0 and 3
// refused.
const SDevice* DeviceOfInterface(const CSimDeviceSet& set, const SP_DEVICE_INTERFACE_DATA* pInterface) {
  if (!pInterface || pInterface->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) || pInterface->Reserved == 0 ||
      pInterface->Reserved > set.devices.size()) {
    return nullptr;
  }
  return &set.devices[pInterface->Reserved - 1];
}

// Matches by DevInst rather than by Reserved, and takes the first device with that number.
const SDevice* DeviceOfInfo(const CSimDeviceSet& set, const SP_DEVINFO_DATA* pInfo) {
  if (!pInfo || pInfo->cbSize != sizeof(SP_DEVINFO_DATA)) {
    return nullptr;
  }
  for (const SDevice& device : set.devices) {
    if (device.dnDevInst == pInfo->DevInst) {
      return &device;
    }
  }
  return nullptr;
}

// Callers check cbSize beforehand; it is left as they set it. The class is the HID one whatever
// interface class the device was listed under.
void FillInfo(const SDevice& device, std::size_t iDevice, SP_DEVINFO_DATA* pInfo) {
  pInfo->ClassGuid = ToGuid(kSimHidClassGuid);
  pInfo->DevInst = device.dnDevInst;
  pInfo->Reserved = iDevice + 1;
}

// Serves both the W and the A export; strPath is the path already in the character type of Detail.
// Callers normally ask twice: with a null pDetail and size 0 they get the needed size and
// ERROR_INSUFFICIENT_BUFFER, then they pass a buffer of that size.
template <typename Detail, typename Char>
BOOL GetInterfaceDetail(const CSimDeviceSet& set, const SP_DEVICE_INTERFACE_DATA* pInterface, Detail* pDetail,
                        DWORD cbDetail, DWORD* pcbRequired, SP_DEVINFO_DATA* pInfo,
                        const std::basic_string<Char>& strPath) {
  const SDevice* pDevice = DeviceOfInterface(set, pInterface);
  if (!pDevice) {
    return FailBool(ERROR_INVALID_PARAMETER);
  }
  // cbSize must be the size of the fixed structure, not of the whole buffer, which is given in
  // cbDetail. A null pDetail is accepted only with cbDetail 0.
  if ((!pDetail && cbDetail != 0) || (pDetail && pDetail->cbSize != sizeof(Detail))) {
    return FailBool(ERROR_INVALID_USER_BUFFER);
  }
  if (pInfo && pInfo->cbSize != sizeof(SP_DEVINFO_DATA)) {
    return FailBool(ERROR_INVALID_USER_BUFFER);
  }
  // Counts from the offset of DevicePath, as sizeof(Detail) may include padding at the end. A path
  // of 10 characters needs 4 + 11 * 2 = 26 bytes in the W form and 4 + 11 = 15 in the A form.
  const DWORD cbRequired = static_cast<DWORD>(offsetof(Detail, DevicePath) + (strPath.size() + 1) * sizeof(Char));
  if (pcbRequired) {
    *pcbRequired = cbRequired;
  }
  // Filled before the size test, so a call that only asks for the size also learns the device.
  if (pInfo) {
    FillInfo(*pDevice, static_cast<std::size_t>(pDevice - set.devices.data()), pInfo);
  }
  if (!pDetail || cbDetail < cbRequired) {
    return FailBool(ERROR_INSUFFICIENT_BUFFER);
  }
  std::copy(strPath.begin(), strPath.end(), pDetail->DevicePath);
  pDetail->DevicePath[strPath.size()] = 0;
  return TRUE;
}

// Copies an id for the CM_Get_Device_ID exports. cchBuffer counts characters and must leave room
// for the terminator.
template <typename Char>
CONFIGRET CopyId(const std::basic_string<Char>& strId, Char* pBuffer, ULONG cchBuffer) {
  if (!pBuffer) {
    return CR_INVALID_POINTER;
  }
  // For an id of 5 characters, a buffer of 6 takes it whole. A buffer of 5 gets the 5 characters
  // without a terminator and CR_BUFFER_SMALL, so the text must not be used as a string then.
  if (cchBuffer <= strId.size()) {
    std::copy_n(strId.begin(), cchBuffer, pBuffer);
    return CR_BUFFER_SMALL;
  }
  std::copy(strId.begin(), strId.end(), pBuffer);
  pBuffer[strId.size()] = 0;
  return CR_SUCCESS;
}

// Differs from CopyId: a short buffer is left untouched, and the needed length, terminator
// included, is reported in every case. A null buffer thus serves as a size query.
template <typename Char>
BOOL CopyInstanceId(const std::basic_string<Char>& strId, Char* pBuffer, DWORD cchBuffer, DWORD* pcchRequired) {
  if (pcchRequired) {
    *pcchRequired = static_cast<DWORD>(strId.size() + 1);
  }
  if (!pBuffer || cchBuffer <= strId.size()) {
    return FailBool(ERROR_INSUFFICIENT_BUFFER);
  }
  std::copy(strId.begin(), strId.end(), pBuffer);
  pBuffer[strId.size()] = 0;
  return TRUE;
}

}  // namespace

extern "C" {

HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID* pClassGuid, PCWSTR pwszEnumerator, HWND hwndParent, DWORD dwFlags) {
  if (WantsOurSet(pClassGuid, dwFlags)) {
    if (HDEVINFO hSet = MakeSet(pClassGuid, pwszEnumerator ? pwszEnumerator : L"", dwFlags)) {
      return hSet;
    }
  }
  return PassOn(ZSIM_BUILTIN(SetupDiGetClassDevsW), kFailSet, pClassGuid, pwszEnumerator, hwndParent, dwFlags);
}

// Only the enumerator is converted. The set itself is the same as the W export makes, so either
// form of the later calls works on it.
HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* pClassGuid, PCSTR pszEnumerator, HWND hwndParent, DWORD dwFlags) {
  if (WantsOurSet(pClassGuid, dwFlags)) {
    if (HDEVINFO hSet = MakeSet(pClassGuid, Widen(pszEnumerator), dwFlags)) {
      return hSet;
    }
  }
  return PassOn(ZSIM_BUILTIN(SetupDiGetClassDevsA), kFailSet, pClassGuid, pszEnumerator, hwndParent, dwFlags);
}

HDEVINFO WINAPI SetupDiGetClassDevsExW(const GUID* pClassGuid, PCWSTR pwszEnumerator, HWND hwndParent, DWORD dwFlags,
                                       HDEVINFO hSet, PCWSTR pwszMachine, PVOID pvReserved) {
  // A request to add to an existing set or to look at another machine is left to the builtin.
  if (!hSet && !pwszMachine && WantsOurSet(pClassGuid, dwFlags)) {
    if (HDEVINFO hOurs = MakeSet(pClassGuid, pwszEnumerator ? pwszEnumerator : L"", dwFlags)) {
      return hOurs;
    }
  }
  return PassOn(ZSIM_BUILTIN(SetupDiGetClassDevsExW), kFailSet, pClassGuid, pwszEnumerator, hwndParent, dwFlags, hSet,
                pwszMachine, pvReserved);
}

HDEVINFO WINAPI SetupDiGetClassDevsExA(const GUID* pClassGuid, PCSTR pszEnumerator, HWND hwndParent, DWORD dwFlags,
                                       HDEVINFO hSet, PCSTR pszMachine, PVOID pvReserved) {
  if (!hSet && !pszMachine && WantsOurSet(pClassGuid, dwFlags)) {
    if (HDEVINFO hOurs = MakeSet(pClassGuid, Widen(pszEnumerator), dwFlags)) {
      return hOurs;
    }
  }
  return PassOn(ZSIM_BUILTIN(SetupDiGetClassDevsExA), kFailSet, pClassGuid, pszEnumerator, hwndParent, dwFlags, hSet,
                pszMachine, pvReserved);
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO hSet) {
  if (CSimDeviceSet* pSet = OurSet(hSet)) {
    {
      // The set is unregistered before it is deleted, so OurSet cannot return a pointer to freed
      // memory. The device nodes stay in g_state.
      std::lock_guard lock(g_state.mutex);
      g_state.sets.erase(pSet);
    }
    delete pSet;
    return TRUE;
  }
  return PassOn(ZSIM_BUILTIN(SetupDiDestroyDeviceInfoList), kFailBool, hSet);
}

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO hSet, PSP_DEVINFO_DATA pInfo, const GUID* pInterfaceClass,
                                        DWORD dwIndex, PSP_DEVICE_INTERFACE_DATA pInterface) {
  CSimDeviceSet* pSet = OurSet(hSet);
  if (!pSet) {
    return PassOn(ZSIM_BUILTIN(SetupDiEnumDeviceInterfaces), kFailBool, hSet, pInfo, pInterfaceClass, dwIndex,
                  pInterface);
  }
  if (!pInterface || pInterface->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
    return FailBool(ERROR_INVALID_USER_BUFFER);
  }
  if (!pInterfaceClass) {
    return FailBool(ERROR_INVALID_PARAMETER);
  }
  // With pInfo the enumeration is limited to that one device; a device that is not in this set is
  // an error, not an empty result.
  const SDevice* pOnly = nullptr;
  if (pInfo) {
    pOnly = DeviceOfInfo(*pSet, pInfo);
    if (!pOnly) {
      return FailBool(ERROR_INVALID_PARAMETER);
    }
  }
  DWORD dwSeen = 0;
  for (std::size_t i = 0; i < pSet->devices.size(); ++i) {
    const SDevice& device = pSet->devices[i];
    if ((pOnly && pOnly != &device) || !SameGuid(device.interfaceClass, *pInterfaceClass)) {
      continue;
    }
    // dwIndex counts matching devices, not positions. If the devices at positions 0 and 2 match,
    // dwIndex 1 stops at i = 2 and stores 3 in Reserved.
    if (dwSeen++ == dwIndex) {
      pInterface->InterfaceClassGuid = device.interfaceClass;
      pInterface->Flags = device.fPresent ? SPINT_ACTIVE : 0;
      pInterface->Reserved = i + 1;
      return TRUE;
    }
  }
  // The usual end of a caller's loop over rising indexes, also reached at once when the class
  // differs from the set's.
  return FailBool(ERROR_NO_MORE_ITEMS);
}

BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(HDEVINFO hSet, PSP_DEVICE_INTERFACE_DATA pInterface,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_W pDetail, DWORD cbDetail,
                                             PDWORD pcbRequired, PSP_DEVINFO_DATA pInfo) {
  CSimDeviceSet* pSet = OurSet(hSet);
  if (!pSet) {
    return PassOn(ZSIM_BUILTIN(SetupDiGetDeviceInterfaceDetailW), kFailBool, hSet, pInterface, pDetail, cbDetail,
                  pcbRequired, pInfo);
  }
  const SDevice* pDevice = DeviceOfInterface(*pSet, pInterface);
  // The empty path for an unknown interface is never handed out, since GetInterfaceDetail repeats
  // the lookup and fails first.
  const std::wstring wstrPath = pDevice ? pDevice->wstrPath : std::wstring();
  return GetInterfaceDetail(*pSet, pInterface, pDetail, cbDetail, pcbRequired, pInfo, wstrPath);
}

BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO hSet, PSP_DEVICE_INTERFACE_DATA pInterface,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_A pDetail, DWORD cbDetail,
                                             PDWORD pcbRequired, PSP_DEVINFO_DATA pInfo) {
  CSimDeviceSet* pSet = OurSet(hSet);
  if (!pSet) {
    return PassOn(ZSIM_BUILTIN(SetupDiGetDeviceInterfaceDetailA), kFailBool, hSet, pInterface, pDetail, cbDetail,
                  pcbRequired, pInfo);
  }
  const SDevice* pDevice = DeviceOfInterface(*pSet, pInterface);
  // Narrowed before the size is computed, so that the required size counts the bytes of the narrow
  // path.
  const std::string strPath = pDevice ? SimNarrow(pDevice->wstrPath) : std::string();
  return GetInterfaceDetail(*pSet, pInterface, pDetail, cbDetail, pcbRequired, pInfo, strPath);
}

BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO hSet, DWORD dwIndex, PSP_DEVINFO_DATA pInfo) {
  CSimDeviceSet* pSet = OurSet(hSet);
  if (!pSet) {
    return PassOn(ZSIM_BUILTIN(SetupDiEnumDeviceInfo), kFailBool, hSet, dwIndex, pInfo);
  }
  if (!pInfo || pInfo->cbSize != sizeof(SP_DEVINFO_DATA)) {
    return FailBool(ERROR_INVALID_USER_BUFFER);
  }
  // Here dwIndex is the plain position in the set, with no filter by class.
  if (dwIndex >= pSet->devices.size()) {
    return FailBool(ERROR_NO_MORE_ITEMS);
  }
  FillInfo(pSet->devices[dwIndex], dwIndex, pInfo);
  return TRUE;
}

BOOL WINAPI SetupDiGetDeviceInstanceIdW(HDEVINFO hSet, PSP_DEVINFO_DATA pInfo, PWSTR pwszId, DWORD cchId,
                                        PDWORD pcchRequired) {
  CSimDeviceSet* pSet = OurSet(hSet);
  if (!pSet) {
    return PassOn(ZSIM_BUILTIN(SetupDiGetDeviceInstanceIdW), kFailBool, hSet, pInfo, pwszId, cchId, pcchRequired);
  }
  const SDevice* pDevice = DeviceOfInfo(*pSet, pInfo);
  if (!pDevice) {
    return FailBool(ERROR_INVALID_PARAMETER);
  }
  return CopyInstanceId(pDevice->wstrInstanceId, pwszId, cchId, pcchRequired);
}

BOOL WINAPI SetupDiGetDeviceInstanceIdA(HDEVINFO hSet, PSP_DEVINFO_DATA pInfo, PSTR pszId, DWORD cchId,
                                        PDWORD pcchRequired) {
  CSimDeviceSet* pSet = OurSet(hSet);
  if (!pSet) {
    return PassOn(ZSIM_BUILTIN(SetupDiGetDeviceInstanceIdA), kFailBool, hSet, pInfo, pszId, cchId, pcchRequired);
  }
  const SDevice* pDevice = DeviceOfInfo(*pSet, pInfo);
  if (!pDevice) {
    return FailBool(ERROR_INVALID_PARAMETER);
  }
  // The narrowed id is what gets measured, so pcchRequired fits the A form.
  return CopyInstanceId(SimNarrow(pDevice->wstrInstanceId), pszId, cchId, pcchRequired);
}

CONFIGRET WINAPI CM_Get_Device_IDW(DEVINST dnDevInst, PWCHAR pwszBuffer, ULONG cchBuffer, ULONG ulFlags) {
  // Works from the number alone, without a set. ulFlags has no effect on the shim's own nodes.
  if (const auto node = OurDevNode(dnDevInst)) {
    return CopyId(node->wstrInstanceId, pwszBuffer, cchBuffer);
  }
  return PassOn(ZSIM_BUILTIN(CM_Get_Device_IDW), kFailCr, dnDevInst, pwszBuffer, cchBuffer, ulFlags);
}

CONFIGRET WINAPI CM_Get_Device_IDA(DEVINST dnDevInst, PCHAR pszBuffer, ULONG cchBuffer, ULONG ulFlags) {
  if (const auto node = OurDevNode(dnDevInst)) {
    return CopyId(SimNarrow(node->wstrInstanceId), pszBuffer, cchBuffer);
  }
  return PassOn(ZSIM_BUILTIN(CM_Get_Device_IDA), kFailCr, dnDevInst, pszBuffer, cchBuffer, ulFlags);
}

CONFIGRET WINAPI CM_Get_Device_ID_ExW(DEVINST dnDevInst, PWCHAR pwszBuffer, ULONG cchBuffer, ULONG ulFlags,
                                      HMACHINE hMachine) {
  // A node number means something only on its own machine, so with hMachine given the lookup is
  // skipped and the builtin asked.
  if (const auto node = hMachine ? std::nullopt : OurDevNode(dnDevInst)) {
    return CopyId(node->wstrInstanceId, pwszBuffer, cchBuffer);
  }
  return PassOn(ZSIM_BUILTIN(CM_Get_Device_ID_ExW), kFailCr, dnDevInst, pwszBuffer, cchBuffer, ulFlags, hMachine);
}

CONFIGRET WINAPI CM_Get_Device_ID_ExA(DEVINST dnDevInst, PCHAR pszBuffer, ULONG cchBuffer, ULONG ulFlags,
                                      HMACHINE hMachine) {
  if (const auto node = hMachine ? std::nullopt : OurDevNode(dnDevInst)) {
    return CopyId(SimNarrow(node->wstrInstanceId), pszBuffer, cchBuffer);
  }
  return PassOn(ZSIM_BUILTIN(CM_Get_Device_ID_ExA), kFailCr, dnDevInst, pszBuffer, cchBuffer, ulFlags, hMachine);
}

// The length leaves out the terminator, so a caller must add one before calling CM_Get_Device_IDW:
// an id of 5 characters gives 5 here and needs a buffer of 6.
CONFIGRET WINAPI CM_Get_Device_ID_Size(PULONG pcchId, DEVINST dnDevInst, ULONG ulFlags) {
  if (const auto node = OurDevNode(dnDevInst)) {
    if (!pcchId) {
      return CR_INVALID_POINTER;
    }
    *pcchId = static_cast<ULONG>(node->wstrInstanceId.size());
    return CR_SUCCESS;
  }
  return PassOn(ZSIM_BUILTIN(CM_Get_Device_ID_Size), kFailCr, pcchId, dnDevInst, ulFlags);
}

CONFIGRET WINAPI CM_Get_Device_ID_Size_Ex(PULONG pcchId, DEVINST dnDevInst, ULONG ulFlags, HMACHINE hMachine) {
  // The local export looks the node up a second time, which succeeds because nodes are never
  // removed. The other _Ex exports that forward to their local form work the same way.
  if (!hMachine && OurDevNode(dnDevInst)) {
    return CM_Get_Device_ID_Size(pcchId, dnDevInst, ulFlags);
  }
  return PassOn(ZSIM_BUILTIN(CM_Get_Device_ID_Size_Ex), kFailCr, pcchId, dnDevInst, ulFlags, hMachine);
}

CONFIGRET WINAPI CM_Get_Parent(PDEVINST pdnParent, DEVINST dnDevInst, ULONG ulFlags) {
  if (const auto node = OurDevNode(dnDevInst)) {
    if (!pdnParent) {
      return CR_INVALID_POINTER;
    }
    // The walk upwards ends at the USB parent, for which MakeSet records no parent of its own.
    if (!node->dnParent) {
      return CR_NO_SUCH_DEVNODE;
    }
    *pdnParent = node->dnParent;
    return CR_SUCCESS;
  }
  return PassOn(ZSIM_BUILTIN(CM_Get_Parent), kFailCr, pdnParent, dnDevInst, ulFlags);
}

CONFIGRET WINAPI CM_Get_Parent_Ex(PDEVINST pdnParent, DEVINST dnDevInst, ULONG ulFlags, HMACHINE hMachine) {
  if (!hMachine && OurDevNode(dnDevInst)) {
    return CM_Get_Parent(pdnParent, dnDevInst, ulFlags);
  }
  return PassOn(ZSIM_BUILTIN(CM_Get_Parent_Ex), kFailCr, pdnParent, dnDevInst, ulFlags, hMachine);
}

CONFIGRET WINAPI CM_Get_Child(PDEVINST pdnChild, DEVINST dnDevInst, ULONG ulFlags) {
  if (const auto node = OurDevNode(dnDevInst)) {
    if (!pdnChild) {
      return CR_INVALID_POINTER;
    }
    // The interface's own device has no child, so the walk down is one step long.
    if (!node->dnChild) {
      return CR_NO_SUCH_DEVNODE;
    }
    *pdnChild = node->dnChild;
    return CR_SUCCESS;
  }
  return PassOn(ZSIM_BUILTIN(CM_Get_Child), kFailCr, pdnChild, dnDevInst, ulFlags);
}

CONFIGRET WINAPI CM_Get_Child_Ex(PDEVINST pdnChild, DEVINST dnDevInst, ULONG ulFlags, HMACHINE hMachine) {
  if (!hMachine && OurDevNode(dnDevInst)) {
    return CM_Get_Child(pdnChild, dnDevInst, ulFlags);
  }
  return PassOn(ZSIM_BUILTIN(CM_Get_Child_Ex), kFailCr, pdnChild, dnDevInst, ulFlags, hMachine);
}

// Each simulated USB device has exactly one child and stands alone.
CONFIGRET WINAPI CM_Get_Sibling(PDEVINST pdnSibling, DEVINST dnDevInst, ULONG ulFlags) {
  if (OurDevNode(dnDevInst)) {
    return pdnSibling ? CR_NO_SUCH_DEVNODE : CR_INVALID_POINTER;
  }
  return PassOn(ZSIM_BUILTIN(CM_Get_Sibling), kFailCr, pdnSibling, dnDevInst, ulFlags);
}

CONFIGRET WINAPI CM_Get_Sibling_Ex(PDEVINST pdnSibling, DEVINST dnDevInst, ULONG ulFlags, HMACHINE hMachine) {
  if (!hMachine && OurDevNode(dnDevInst)) {
    return CM_Get_Sibling(pdnSibling, dnDevInst, ulFlags);
  }
  return PassOn(ZSIM_BUILTIN(CM_Get_Sibling_Ex), kFailCr, pdnSibling, dnDevInst, ulFlags, hMachine);
}

CONFIGRET WINAPI CM_Get_DevNode_Status(PULONG pulStatus, PULONG pulProblem, DEVINST dnDevInst, ULONG ulFlags) {
  if (const auto node = OurDevNode(dnDevInst)) {
    if (!pulStatus || !pulProblem) {
      return CR_INVALID_POINTER;
    }
    // A node of an absent token still has its id and relatives, but no status.
    if (!node->fPresent) {
      return CR_NO_SUCH_DEVINST;
    }
    *pulStatus = DN_DRIVER_LOADED | DN_STARTED;
    *pulProblem = 0;
    return CR_SUCCESS;
  }
  return PassOn(ZSIM_BUILTIN(CM_Get_DevNode_Status), kFailCr, pulStatus, pulProblem, dnDevInst, ulFlags);
}

CONFIGRET WINAPI CM_Get_DevNode_Status_Ex(PULONG pulStatus, PULONG pulProblem, DEVINST dnDevInst, ULONG ulFlags,
                                          HMACHINE hMachine) {
  if (!hMachine && OurDevNode(dnDevInst)) {
    return CM_Get_DevNode_Status(pulStatus, pulProblem, dnDevInst, ulFlags);
  }
  return PassOn(ZSIM_BUILTIN(CM_Get_DevNode_Status_Ex), kFailCr, pulStatus, pulProblem, dnDevInst, ulFlags, hMachine);
}

BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID) {
  if (dwReason == DLL_PROCESS_ATTACH) {
    ::DisableThreadLibraryCalls(hInstance);
    g_state.hBuiltin = zimo::shim::ShimLoadBuiltin(L"setupapi.dll", hInstance);
    // A missing builtin does not stop the DLL from loading: simulated sets and nodes still work,
    // and calls that PassOn would forward return their failure values.
    if (!g_state.hBuiltin) {
      OutputDebugStringA("setupapi shim: Wine's builtin setupapi.dll is not loadable; is the override n,b?\n");
    }
    zimo::shim::ShimBindSlots(g_state.hBuiltin, kzsimsetupapiPassThroughNames, zsimsetupapi_pt_slots);
  }
  return TRUE;
}

}  // extern "C"
