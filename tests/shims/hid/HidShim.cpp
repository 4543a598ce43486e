// hid.dll for tests: a handle the product opened on a simulated token's
// device path is a pipe to the token server, and the HidD_/HidP_ calls the
// transport makes become requests on that pipe. Any other handle (a real
// HID device) goes to Wine's builtin hid.dll, as do all exports not named in
// hid_own.txt, so the shim never changes what the product sees of real
// hardware.
#include "ShimSupport.h"

#include <zimo/sim/SimHidPath.h>
#include <zimo/sim/SimProtocol.h>

#include <windows.h>
extern "C" {
#include <hidsdi.h>
}

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "hid_passthrough.inc"

extern "C" void* zsimhid_pt_slots[];

namespace {

using namespace zimo::sim;

constexpr NTSTATUS kHidpStatusSuccess = static_cast<NTSTATUS>(0x00110000);
constexpr NTSTATUS kHidpStatusInvalidPreparsedData = static_cast<NTSTATUS>(0xC0110001);

// What hid.dll would be without the simulated tokens.
struct SBuiltin {
  HMODULE hModule = nullptr;
  decltype(&HidD_GetAttributes) pfnGetAttributes = nullptr;
  decltype(&HidD_GetPreparsedData) pfnGetPreparsedData = nullptr;
  decltype(&HidD_FreePreparsedData) pfnFreePreparsedData = nullptr;
  decltype(&HidP_GetCaps) pfnGetCaps = nullptr;
  decltype(&HidD_SetFeature) pfnSetFeature = nullptr;
  decltype(&HidD_GetFeature) pfnGetFeature = nullptr;
  decltype(&HidD_GetInputReport) pfnGetInputReport = nullptr;
  decltype(&HidD_SetOutputReport) pfnSetOutputReport = nullptr;
  decltype(&HidD_GetSerialNumberString) pfnGetSerialNumberString = nullptr;
  decltype(&HidD_GetProductString) pfnGetProductString = nullptr;
  decltype(&HidD_GetManufacturerString) pfnGetManufacturerString = nullptr;
  decltype(&HidD_GetIndexedString) pfnGetIndexedString = nullptr;
  decltype(&HidD_FlushQueue) pfnFlushQueue = nullptr;
  decltype(&HidD_GetNumInputBuffers) pfnGetNumInputBuffers = nullptr;
  decltype(&HidD_SetNumInputBuffers) pfnSetNumInputBuffers = nullptr;
};

SBuiltin g_builtin;

// Per-handle serialisation of exchanges, striped so that no per-handle state
// must be forgotten when the product closes a handle the shim never sees.
struct SStripe {
  std::mutex mutex;
  HANDLE hEvent = nullptr;  // created on first use, lives with the process
};
std::array<SStripe, 32> g_stripes;

// Preparsed data the shim handed out; everything else belongs to the builtin.
constexpr char kPreparsedMagic[8] = {'Z', 'S', 'I', 'M', 'H', 'I', 'D', 'P'};
struct SPreparsed {
  char rgchMagic[8];
  HIDP_CAPS caps;
};
std::mutex g_mutexPreparsed;
std::unordered_set<const void*> g_preparsed;

bool IsSimulated(HANDLE hDevice) {
  return hDevice != nullptr && hDevice != INVALID_HANDLE_VALUE && ::GetFileType(hDevice) == FILE_TYPE_PIPE;
}

bool Fail(DWORD dwError) {
  ::SetLastError(dwError);
  return false;
}

DWORD ErrorOf(ESimStatus eStatus) {
  switch (eStatus) {
    case ESimStatus::NotConnected:
    case ESimStatus::NoSuchToken:
    case ESimStatus::Stopping:
      return ERROR_DEVICE_NOT_CONNECTED;
    case ESimStatus::BadReport:
      return ERROR_GEN_FAILURE;  // what a stalled control transfer gives
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

// One request on the token's pipe. A broken pipe is an unplugged token.
bool Exchange(HANDLE hDevice, ESimOp eOp, std::vector<std::uint8_t> rgbBody, SSimMessage& reply) {
  SStripe& stripe = g_stripes[(reinterpret_cast<std::uintptr_t>(hDevice) >> 2) % g_stripes.size()];
  std::lock_guard lock(stripe.mutex);
  if (!stripe.hEvent) {
    stripe.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!stripe.hEvent) {
      return false;
    }
  }
  if (!SimPipeTransact(hDevice, stripe.hEvent, SSimMessage{eOp, ESimStatus::Ok, std::move(rgbBody)}, reply)) {
    return Fail(ERROR_DEVICE_NOT_CONNECTED);
  }
  if (reply.eStatus != ESimStatus::Ok) {
    return Fail(ErrorOf(reply.eStatus));
  }
  return true;
}

BOOLEAN GetString(HANDLE hDevice, ESimString eWhich, PVOID pvBuffer, ULONG cbBuffer) {
  if (!pvBuffer) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  SSimMessage reply;
  CSimWriter writer;
  writer.U8(static_cast<std::uint8_t>(eWhich));
  if (!Exchange(hDevice, ESimOp::DevGetString, writer.Take(), reply)) {
    return FALSE;
  }
  CSimReader reader(reply.rgbBody);
  const std::string strUtf16 = reader.Str();
  if (!reader.Done()) {
    return Fail(ERROR_INVALID_DATA);
  }
  if (cbBuffer < strUtf16.size() + sizeof(WCHAR)) {
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(pvBuffer, strUtf16.data(), strUtf16.size());
  std::memset(static_cast<BYTE*>(pvBuffer) + strUtf16.size(), 0, sizeof(WCHAR));
  return TRUE;
}

// The VID and PID a simulated token's handle was opened for, read off the
// pipe's name (the device path); nothing for any other handle.
std::optional<SSimHidIds> SimulatedHidIds(HANDLE hDevice) {
  if (hDevice == nullptr || hDevice == INVALID_HANDLE_VALUE) {
    return std::nullopt;
  }
  // FILE_NAME_INFO with room for a device path.
  alignas(FILE_NAME_INFO) BYTE rgbName[sizeof(FILE_NAME_INFO) + 512 * sizeof(WCHAR)] = {};
  auto* pName = reinterpret_cast<FILE_NAME_INFO*>(rgbName);
  if (!::GetFileInformationByHandleEx(hDevice, FileNameInfo, pName, sizeof(rgbName) - sizeof(WCHAR))) {
    return std::nullopt;
  }
  return SimParseHidDevicePath(SimNarrow(std::wstring_view(pName->FileName, pName->FileNameLength / sizeof(WCHAR))));
}

template <typename Fn, typename... Args>
auto CallBuiltin(Fn pfn, auto failure, Args... args) {
  if (!pfn) {
    ::SetLastError(ERROR_INVALID_FUNCTION);
    return static_cast<decltype(pfn(args...))>(failure);
  }
  return pfn(args...);
}

}  // namespace

extern "C" {

void WINAPI HidD_GetHidGuid(LPGUID pHidGuid) {
  if (pHidGuid) {
    static_assert(sizeof(GUID) == 16);
    const SSimGuid& guid = kSimHidInterfaceGuid;
    pHidGuid->Data1 = guid.dwData1;
    pHidGuid->Data2 = guid.wData2;
    pHidGuid->Data3 = guid.wData3;
    std::copy(guid.rgbData4.begin(), guid.rgbData4.end(), pHidGuid->Data4);
  }
}

// The class driver answers from the device object the handle was opened
// on, with no transfer to the device: the attributes while the device is
// there, ERROR_DEVICE_NOT_CONNECTED once it left (a token put back is
// another device object, which the old handle never reaches). The shim
// answers the same from the handle alone, with no request to the token's
// process: the pipe's name is the device path, VID and PID in it, and the
// server disconnects every pipe of a token as the token leaves.
BOOLEAN WINAPI HidD_GetAttributes(HANDLE hDevice, PHIDD_ATTRIBUTES pAttributes) {
  const auto ids = SimulatedHidIds(hDevice);
  // A pipe the server disconnected has no name any more.
  if (!ids && !IsSimulated(hDevice)) {
    return CallBuiltin(g_builtin.pfnGetAttributes, FALSE, hDevice, pAttributes);
  }
  if (!pAttributes) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  DWORD cbAvailable = 0;
  if (!ids || !::PeekNamedPipe(hDevice, nullptr, 0, nullptr, &cbAvailable, nullptr)) {
    return Fail(ERROR_DEVICE_NOT_CONNECTED);
  }
  HIDD_ATTRIBUTES attributes{};
  attributes.Size = sizeof(attributes);
  attributes.VendorID = ids->wVid;
  attributes.ProductID = ids->wPid;
  attributes.VersionNumber = kSimHidVersion;
  *pAttributes = attributes;
  return TRUE;
}

BOOLEAN WINAPI HidD_GetPreparsedData(HANDLE hDevice, PHIDP_PREPARSED_DATA* ppPreparsed) {
  if (!IsSimulated(hDevice)) {
    return CallBuiltin(g_builtin.pfnGetPreparsedData, FALSE, hDevice, ppPreparsed);
  }
  if (!ppPreparsed) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  SSimMessage reply;
  if (!Exchange(hDevice, ESimOp::DevGetCaps, {}, reply)) {
    return FALSE;
  }
  CSimReader reader(reply.rgbBody);
  auto* pPreparsed = static_cast<SPreparsed*>(::HeapAlloc(::GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(SPreparsed)));
  if (!pPreparsed) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  std::memcpy(pPreparsed->rgchMagic, kPreparsedMagic, sizeof(kPreparsedMagic));
  HIDP_CAPS& caps = pPreparsed->caps;
  caps.UsagePage = reader.U16();
  caps.Usage = reader.U16();
  caps.InputReportByteLength = reader.U16();
  caps.OutputReportByteLength = reader.U16();
  caps.FeatureReportByteLength = reader.U16();
  caps.NumberLinkCollectionNodes = 1;
  caps.NumberInputValueCaps = 1;
  caps.NumberInputDataIndices = 1;
  caps.NumberOutputValueCaps = 1;
  caps.NumberOutputDataIndices = 1;
  caps.NumberFeatureValueCaps = 1;
  caps.NumberFeatureDataIndices = 1;
  if (!reader.Done()) {
    ::HeapFree(::GetProcessHeap(), 0, pPreparsed);
    return Fail(ERROR_INVALID_DATA);
  }
  {
    std::lock_guard lock(g_mutexPreparsed);
    g_preparsed.insert(pPreparsed);
  }
  *ppPreparsed = reinterpret_cast<PHIDP_PREPARSED_DATA>(pPreparsed);
  return TRUE;
}

BOOLEAN WINAPI HidD_FreePreparsedData(PHIDP_PREPARSED_DATA pPreparsed) {
  bool fOurs = false;
  {
    std::lock_guard lock(g_mutexPreparsed);
    fOurs = g_preparsed.erase(pPreparsed) != 0;
  }
  if (!fOurs) {
    return CallBuiltin(g_builtin.pfnFreePreparsedData, FALSE, pPreparsed);
  }
  ::HeapFree(::GetProcessHeap(), 0, pPreparsed);
  return TRUE;
}

NTSTATUS WINAPI HidP_GetCaps(PHIDP_PREPARSED_DATA pPreparsed, PHIDP_CAPS pCaps) {
  {
    std::lock_guard lock(g_mutexPreparsed);
    if (g_preparsed.contains(pPreparsed)) {
      if (!pCaps) {
        return kHidpStatusInvalidPreparsedData;
      }
      *pCaps = reinterpret_cast<const SPreparsed*>(pPreparsed)->caps;
      return kHidpStatusSuccess;
    }
  }
  return CallBuiltin(g_builtin.pfnGetCaps, kHidpStatusInvalidPreparsedData, pPreparsed, pCaps);
}

BOOLEAN WINAPI HidD_SetFeature(HANDLE hDevice, PVOID pvReport, ULONG cbReport) {
  if (!IsSimulated(hDevice)) {
    return CallBuiltin(g_builtin.pfnSetFeature, FALSE, hDevice, pvReport, cbReport);
  }
  if (!pvReport || cbReport == 0) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  const auto* pb = static_cast<const std::uint8_t*>(pvReport);
  SSimMessage reply;
  return Exchange(hDevice, ESimOp::DevSetFeature, std::vector<std::uint8_t>(pb, pb + cbReport), reply);
}

BOOLEAN WINAPI HidD_GetFeature(HANDLE hDevice, PVOID pvReport, ULONG cbReport) {
  if (!IsSimulated(hDevice)) {
    return CallBuiltin(g_builtin.pfnGetFeature, FALSE, hDevice, pvReport, cbReport);
  }
  if (!pvReport || cbReport == 0) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  auto* pb = static_cast<std::uint8_t*>(pvReport);
  CSimWriter writer;
  writer.U8(pb[0]).U32(cbReport);
  SSimMessage reply;
  if (!Exchange(hDevice, ESimOp::DevGetFeature, writer.Take(), reply)) {
    return FALSE;
  }
  if (reply.rgbBody.size() != cbReport) {
    return Fail(ERROR_INVALID_DATA);
  }
  std::copy(reply.rgbBody.begin(), reply.rgbBody.end(), pb);
  return TRUE;
}

// The token has no interrupt endpoints worth modelling.
BOOLEAN WINAPI HidD_GetInputReport(HANDLE hDevice, PVOID pvReport, ULONG cbReport) {
  if (!IsSimulated(hDevice)) {
    return CallBuiltin(g_builtin.pfnGetInputReport, FALSE, hDevice, pvReport, cbReport);
  }
  return Fail(ERROR_INVALID_FUNCTION);
}

BOOLEAN WINAPI HidD_SetOutputReport(HANDLE hDevice, PVOID pvReport, ULONG cbReport) {
  if (!IsSimulated(hDevice)) {
    return CallBuiltin(g_builtin.pfnSetOutputReport, FALSE, hDevice, pvReport, cbReport);
  }
  return Fail(ERROR_INVALID_FUNCTION);
}

BOOLEAN WINAPI HidD_GetSerialNumberString(HANDLE hDevice, PVOID pvBuffer, ULONG cbBuffer) {
  if (!IsSimulated(hDevice)) {
    return CallBuiltin(g_builtin.pfnGetSerialNumberString, FALSE, hDevice, pvBuffer, cbBuffer);
  }
  return GetString(hDevice, ESimString::SerialNumber, pvBuffer, cbBuffer);
}

BOOLEAN WINAPI HidD_GetProductString(HANDLE hDevice, PVOID pvBuffer, ULONG cbBuffer) {
  if (!IsSimulated(hDevice)) {
    return CallBuiltin(g_builtin.pfnGetProductString, FALSE, hDevice, pvBuffer, cbBuffer);
  }
  return GetString(hDevice, ESimString::Product, pvBuffer, cbBuffer);
}

BOOLEAN WINAPI HidD_GetManufacturerString(HANDLE hDevice, PVOID pvBuffer, ULONG cbBuffer) {
  if (!IsSimulated(hDevice)) {
    return CallBuiltin(g_builtin.pfnGetManufacturerString, FALSE, hDevice, pvBuffer, cbBuffer);
  }
  return GetString(hDevice, ESimString::Manufacturer, pvBuffer, cbBuffer);
}

BOOLEAN WINAPI HidD_GetIndexedString(HANDLE hDevice, ULONG ulIndex, PVOID pvBuffer, ULONG cbBuffer) {
  if (!IsSimulated(hDevice)) {
    return CallBuiltin(g_builtin.pfnGetIndexedString, FALSE, hDevice, ulIndex, pvBuffer, cbBuffer);
  }
  return Fail(ERROR_INVALID_PARAMETER);
}

BOOLEAN WINAPI HidD_FlushQueue(HANDLE hDevice) {
  if (!IsSimulated(hDevice)) {
    return CallBuiltin(g_builtin.pfnFlushQueue, FALSE, hDevice);
  }
  // Nothing is queued, but a gone token must still say so.
  SSimMessage reply;
  return Exchange(hDevice, ESimOp::DevGetAttributes, {}, reply);
}

BOOLEAN WINAPI HidD_GetNumInputBuffers(HANDLE hDevice, PULONG pcBuffers) {
  if (!IsSimulated(hDevice)) {
    return CallBuiltin(g_builtin.pfnGetNumInputBuffers, FALSE, hDevice, pcBuffers);
  }
  if (!pcBuffers) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  *pcBuffers = 32;
  return TRUE;
}

BOOLEAN WINAPI HidD_SetNumInputBuffers(HANDLE hDevice, ULONG cBuffers) {
  if (!IsSimulated(hDevice)) {
    return CallBuiltin(g_builtin.pfnSetNumInputBuffers, FALSE, hDevice, cBuffers);
  }
  return cBuffers >= 2 && cBuffers <= 512 ? TRUE : Fail(ERROR_INVALID_PARAMETER);
}

BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID) {
  if (dwReason == DLL_PROCESS_ATTACH) {
    ::DisableThreadLibraryCalls(hInstance);
    HMODULE hBuiltin = zimo::shim::ShimLoadBuiltin(L"hid.dll", hInstance);
    zimo::shim::ShimBindSlots(hBuiltin, kzsimhidPassThroughNames, zsimhid_pt_slots);
    using zimo::shim::ShimBuiltinProc;
    g_builtin.hModule = hBuiltin;
    g_builtin.pfnGetAttributes = ShimBuiltinProc<decltype(&HidD_GetAttributes)>(hBuiltin, "HidD_GetAttributes");
    g_builtin.pfnGetPreparsedData =
        ShimBuiltinProc<decltype(&HidD_GetPreparsedData)>(hBuiltin, "HidD_GetPreparsedData");
    g_builtin.pfnFreePreparsedData =
        ShimBuiltinProc<decltype(&HidD_FreePreparsedData)>(hBuiltin, "HidD_FreePreparsedData");
    g_builtin.pfnGetCaps = ShimBuiltinProc<decltype(&HidP_GetCaps)>(hBuiltin, "HidP_GetCaps");
    g_builtin.pfnSetFeature = ShimBuiltinProc<decltype(&HidD_SetFeature)>(hBuiltin, "HidD_SetFeature");
    g_builtin.pfnGetFeature = ShimBuiltinProc<decltype(&HidD_GetFeature)>(hBuiltin, "HidD_GetFeature");
    g_builtin.pfnGetInputReport = ShimBuiltinProc<decltype(&HidD_GetInputReport)>(hBuiltin, "HidD_GetInputReport");
    g_builtin.pfnSetOutputReport = ShimBuiltinProc<decltype(&HidD_SetOutputReport)>(hBuiltin, "HidD_SetOutputReport");
    g_builtin.pfnGetSerialNumberString =
        ShimBuiltinProc<decltype(&HidD_GetSerialNumberString)>(hBuiltin, "HidD_GetSerialNumberString");
    g_builtin.pfnGetProductString =
        ShimBuiltinProc<decltype(&HidD_GetProductString)>(hBuiltin, "HidD_GetProductString");
    g_builtin.pfnGetManufacturerString =
        ShimBuiltinProc<decltype(&HidD_GetManufacturerString)>(hBuiltin, "HidD_GetManufacturerString");
    g_builtin.pfnGetIndexedString =
        ShimBuiltinProc<decltype(&HidD_GetIndexedString)>(hBuiltin, "HidD_GetIndexedString");
    g_builtin.pfnFlushQueue = ShimBuiltinProc<decltype(&HidD_FlushQueue)>(hBuiltin, "HidD_FlushQueue");
    g_builtin.pfnGetNumInputBuffers =
        ShimBuiltinProc<decltype(&HidD_GetNumInputBuffers)>(hBuiltin, "HidD_GetNumInputBuffers");
    g_builtin.pfnSetNumInputBuffers =
        ShimBuiltinProc<decltype(&HidD_SetNumInputBuffers)>(hBuiltin, "HidD_SetNumInputBuffers");
  }
  return TRUE;
}

}  // extern "C"
