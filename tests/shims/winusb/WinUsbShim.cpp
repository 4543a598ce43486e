// winusb.dll for tests: a handle the product opened on a simulated token's
// device path is a pipe to the token server; WinUsb_Initialize on it gives
// an interface handle of the shim's own, and the pipe transfers on that
// handle become requests on the token's pipe. Every other handle (a real
// device) goes to Wine's builtin winusb.dll, as do all exports not named in
// winusb_own.txt.
#include "ShimSupport.h"

#include <zimo/sim/SimProtocol.h>

#include <windows.h>
#include <winusb.h>
#include <usbspec.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

#include "winusb_passthrough.inc"

// DllMain hands this array to ShimBindSlots together with kzsimwinusbPassThroughNames. The C
// linkage keeps the symbol name unmangled, so the definition must use exactly this spelling.
extern "C" void* zsimwinusb_pt_slots[];

namespace {

using namespace zimo::sim;

// Serves both as the packet size of the two bulk pipes and as the control endpoint's size in the
// device descriptor, so a change here shows up in both answers.
constexpr USHORT kMaxPacket = 64;

// Each pointer takes its type from the winusb.h declaration, so a call through it is checked
// against the real signature. All start as null, which CallBuiltin tests for.
struct SBuiltin {
  decltype(&WinUsb_Initialize) pfnInitialize = nullptr;
  decltype(&WinUsb_Free) pfnFree = nullptr;
  decltype(&WinUsb_GetDescriptor) pfnGetDescriptor = nullptr;
  decltype(&WinUsb_QueryInterfaceSettings) pfnQueryInterfaceSettings = nullptr;
  decltype(&WinUsb_QueryPipe) pfnQueryPipe = nullptr;
  decltype(&WinUsb_SetPipePolicy) pfnSetPipePolicy = nullptr;
  decltype(&WinUsb_ReadPipe) pfnReadPipe = nullptr;
  decltype(&WinUsb_WritePipe) pfnWritePipe = nullptr;
};

// Written only while DllMain handles the process attach and only read afterwards, which is why no
// lock guards it.
SBuiltin g_builtin;

// An interface handle the shim handed out; the device handle stays the
// product's (it closes it itself).
struct SInterface {
  // Borrowed: WinUsb_Free must not close it, and the caller has to keep it open for as long as it
  // uses the interface handle.
  HANDLE hDevice = nullptr;
  // Owned: made in WinUsb_Initialize and closed in WinUsb_Free. There is one per interface, so it
  // must not serve two exchanges at a time; the mutex below sees to that.
  HANDLE hEvent = nullptr;
  std::mutex mutex;  // one exchange on the pipe at a time
};

// Guards g_interfaces only. It is held for a lookup or a change of the set and never during a pipe
// exchange, so a slow token does not hold up calls on other handles.
std::mutex g_mutexInterfaces;
// The address of an SInterface is the handle the caller gets, so membership here is what tells the
// shim's handles from the builtin's.
std::unordered_set<const void*> g_interfaces;

// Compares the handle by address and does not dereference it, so a handle of the builtin can be
// passed in and just gives null. The lock ends on return: the pointer stays good only as long as
// nobody frees the handle during the call.
SInterface* Ours(WINUSB_INTERFACE_HANDLE hInterface) {
  std::lock_guard lock(g_mutexInterfaces);
  return g_interfaces.contains(hInterface) ? static_cast<SInterface*>(hInterface) : nullptr;
}

// Null and INVALID_HANDLE_VALUE are ruled out before GetFileType is asked. A handle to a real
// device is not of the pipe type, so it takes the builtin route.
bool IsSimulated(HANDLE hDevice) {
  return hDevice != nullptr && hDevice != INVALID_HANDLE_VALUE && ::GetFileType(hDevice) == FILE_TYPE_PIPE;
}

// Lets an export set the last error and return FALSE in one statement. In Exchange the FALSE
// converts to false.
BOOL Fail(DWORD dwError) {
  ::SetLastError(dwError);
  return FALSE;
}

// Turns a server status into the error a WinUSB caller would expect. Exchange calls it only for a
// status other than Ok, so Ok needs no case of its own.
DWORD ErrorOf(ESimStatus eStatus) {
  switch (eStatus) {
    case ESimStatus::NotConnected:
    case ESimStatus::NoSuchToken:
    case ESimStatus::Stopping:
      return ERROR_DEVICE_NOT_CONNECTED;
    case ESimStatus::BadReport:
      return ERROR_GEN_FAILURE;  // what a stalled endpoint gives
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

// Sends one request and waits for its reply. On false the last error is already set, so callers
// return FALSE without setting another. A failed transfer and a token that has gone both read as
// ERROR_DEVICE_NOT_CONNECTED: to the caller each is an unplugged device.
bool Exchange(SInterface& iface, ESimOp eOp, std::vector<std::uint8_t> rgbBody, SSimMessage& reply) {
  std::lock_guard lock(iface.mutex);
  if (!SimPipeTransact(iface.hDevice, iface.hEvent, SSimMessage{eOp, ESimStatus::Ok, std::move(rgbBody)}, reply)) {
    return Fail(ERROR_DEVICE_NOT_CONNECTED);
  }
  // The exchange itself worked but the server refused the request; reply then holds that refusal
  // and its body must not be used as data.
  if (reply.eStatus != ESimStatus::Ok) {
    return Fail(ErrorOf(reply.eStatus));
  }
  return true;
}

// Forwards a call for a handle that is not the shim's. The builtin sets its own last error, which
// passes through untouched; only a missing function is reported from here.
template <typename Fn, typename... Args>
BOOL CallBuiltin(Fn pfn, Args... args) {
  if (!pfn) {
    return Fail(ERROR_INVALID_FUNCTION);
  }
  return pfn(args...);
}

// The token's one interface: a vendor-class interface with a bulk OUT and a
// bulk IN endpoint.
WINUSB_PIPE_INFORMATION PipeAt(UCHAR byIndex) {
  WINUSB_PIPE_INFORMATION pipe{};
  pipe.PipeType = UsbdPipeTypeBulk;
  // Index 0 is the OUT endpoint and every other value gives IN, so the caller has to limit the
  // index to 0 and 1 first, as WinUsb_QueryPipe does.
  pipe.PipeId = byIndex == 0 ? kSimWinUsbOutEndpoint : kSimWinUsbInEndpoint;
  pipe.MaximumPacketSize = kMaxPacket;
  return pipe;
}

}  // namespace

extern "C" {

// Sends nothing to the server: a token that has already gone is noticed only at the first exchange
// on the new handle.
BOOL WINAPI WinUsb_Initialize(HANDLE hDevice, PWINUSB_INTERFACE_HANDLE phInterface) {
  if (!IsSimulated(hDevice)) {
    return CallBuiltin(g_builtin.pfnInitialize, hDevice, phInterface);
  }
  if (!phInterface) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  auto* pInterface = new (std::nothrow) SInterface();
  if (!pInterface) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  pInterface->hDevice = hDevice;
  // Manual-reset and initially unsignalled, without a name, so no other interface can share it.
  pInterface->hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!pInterface->hEvent) {
    delete pInterface;
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  {
    // Registered last, once the object is complete. Every failure before this point leaves neither
    // a set entry nor an allocation behind.
    std::lock_guard lock(g_mutexInterfaces);
    g_interfaces.insert(pInterface);
  }
  *phInterface = pInterface;
  return TRUE;
}

BOOL WINAPI WinUsb_Free(WINUSB_INTERFACE_HANDLE hInterface) {
  bool fOurs = false;
  {
    // The erase both tests and ends ownership under one lock, so only one caller can go on to
    // delete the object. It must come before the delete: once the memory is free, a concurrent
    // WinUsb_Initialize could get the same address, and a late erase would remove the new handle's
    // entry.
    std::lock_guard lock(g_mutexInterfaces);
    fOurs = g_interfaces.erase(hInterface) != 0;
  }
  if (!fOurs) {
    return CallBuiltin(g_builtin.pfnFree, hInterface);
  }
  auto* pInterface = static_cast<SInterface*>(hInterface);
  ::CloseHandle(pInterface->hEvent);
  delete pInterface;
  return TRUE;
}

// Builds the device descriptor from the token's attributes, fetched anew from the server on each
// call. For the shim's handles wLanguage is ignored, since only the device descriptor, which has
// no language, is offered.
BOOL WINAPI WinUsb_GetDescriptor(WINUSB_INTERFACE_HANDLE hInterface, UCHAR byType, UCHAR byIndex, USHORT wLanguage,
                                 PUCHAR pbBuffer, ULONG cbBuffer, PULONG pcbTransferred) {
  SInterface* pInterface = Ours(hInterface);
  if (!pInterface) {
    return CallBuiltin(g_builtin.pfnGetDescriptor, hInterface, byType, byIndex, wLanguage, pbBuffer, cbBuffer,
                       pcbTransferred);
  }
  if (!pbBuffer || !pcbTransferred) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  // Any other descriptor, configuration and string ones included, fails as a stalled control
  // request would.
  if (byType != USB_DEVICE_DESCRIPTOR_TYPE || byIndex != 0) {
    return Fail(ERROR_GEN_FAILURE);
  }
  SSimMessage reply;
  if (!Exchange(*pInterface, ESimOp::DevGetAttributes, {}, reply)) {
    return FALSE;
  }
  // The reply must be exactly three 16-bit values in this order: vendor, product, version. Done()
  // is asked after the last read so that a body of another length is refused.
  CSimReader reader(reply.rgbBody);
  const std::uint16_t wVid = reader.U16();
  const std::uint16_t wPid = reader.U16();
  const std::uint16_t wVersion = reader.U16();
  if (!reader.Done()) {
    return Fail(ERROR_INVALID_DATA);
  }
  // Zeroed first, so the string indexes stay 0, which in USB means the device has no such string.
  USB_DEVICE_DESCRIPTOR descriptor{};
  descriptor.bLength = sizeof(descriptor);
  descriptor.bDescriptorType = USB_DEVICE_DESCRIPTOR_TYPE;
  descriptor.bcdUSB = 0x0200;
  descriptor.bDeviceClass = 0xFF;
  descriptor.bMaxPacketSize0 = kMaxPacket;
  descriptor.idVendor = wVid;
  descriptor.idProduct = wPid;
  descriptor.bcdDevice = wVersion;
  descriptor.bNumConfigurations = 1;
  // A short buffer is not an error: with cbBuffer 8 the caller gets the first 8 of the 18 bytes
  // and a count of 8, and can read the full length from bLength.
  const ULONG cbCopy = std::min<ULONG>(cbBuffer, sizeof(descriptor));
  std::memcpy(pbBuffer, &descriptor, cbCopy);
  *pcbTransferred = cbCopy;
  return TRUE;
}

BOOL WINAPI WinUsb_QueryInterfaceSettings(WINUSB_INTERFACE_HANDLE hInterface, UCHAR byAltSetting,
                                          PUSB_INTERFACE_DESCRIPTOR pDescriptor) {
  if (!Ours(hInterface)) {
    return CallBuiltin(g_builtin.pfnQueryInterfaceSettings, hInterface, byAltSetting, pDescriptor);
  }
  if (!pDescriptor) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  // Only alternate setting 0 exists. This error is the one that ends a caller's loop over the
  // settings.
  if (byAltSetting != 0) {
    return Fail(ERROR_NO_MORE_ITEMS);
  }
  USB_INTERFACE_DESCRIPTOR descriptor{};
  descriptor.bLength = sizeof(descriptor);
  descriptor.bDescriptorType = USB_INTERFACE_DESCRIPTOR_TYPE;
  // Has to agree with WinUsb_QueryPipe, which accepts the indexes 0 and 1: callers use this number
  // as their loop bound.
  descriptor.bNumEndpoints = 2;
  descriptor.bInterfaceClass = 0xFF;
  *pDescriptor = descriptor;
  return TRUE;
}

BOOL WINAPI WinUsb_QueryPipe(WINUSB_INTERFACE_HANDLE hInterface, UCHAR byAltSetting, UCHAR byPipeIndex,
                             PWINUSB_PIPE_INFORMATION pPipe) {
  if (!Ours(hInterface)) {
    return CallBuiltin(g_builtin.pfnQueryPipe, hInterface, byAltSetting, byPipeIndex, pPipe);
  }
  if (!pPipe) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  // Indexes 0 and 1 are answered; 2 gives the error that ends an enumeration.
  if (byAltSetting != 0 || byPipeIndex > 1) {
    return Fail(ERROR_NO_MORE_ITEMS);
  }
  *pPipe = PipeAt(byPipeIndex);
  return TRUE;
}

BOOL WINAPI WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE hInterface, UCHAR byPipeId, ULONG ulPolicy, ULONG cbValue,
                                 PVOID pvValue) {
  if (!Ours(hInterface)) {
    return CallBuiltin(g_builtin.pfnSetPipePolicy, hInterface, byPipeId, ulPolicy, cbValue, pvValue);
  }
  // The control pipe, id 0, is refused as well: only the two bulk endpoints take policies here.
  if (!pvValue || (byPipeId != kSimWinUsbInEndpoint && byPipeId != kSimWinUsbOutEndpoint)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  // Transfers end at once when the token has nothing to send, so the
  // policies change nothing here; their shapes are still checked.
  switch (ulPolicy) {
    case AUTO_CLEAR_STALL:
    case SHORT_PACKET_TERMINATE:
    case ALLOW_PARTIAL_READS:
    case AUTO_FLUSH:
    case IGNORE_SHORT_PACKETS:
    case RAW_IO:
      // On/off policies are accepted as one byte or as a ULONG; a size of 2, for example, fails.
      return cbValue == sizeof(UCHAR) || cbValue == sizeof(ULONG) ? TRUE : Fail(ERROR_INVALID_PARAMETER);
    case PIPE_TRANSFER_TIMEOUT:
      return cbValue == sizeof(ULONG) ? TRUE : Fail(ERROR_INVALID_PARAMETER);
    default:
      return Fail(ERROR_INVALID_PARAMETER);
  }
}

BOOL WINAPI WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE hInterface, UCHAR byPipeId, PUCHAR pbBuffer, ULONG cbBuffer,
                             PULONG pcbTransferred, LPOVERLAPPED pOverlapped) {
  SInterface* pInterface = Ours(hInterface);
  if (!pInterface) {
    return CallBuiltin(g_builtin.pfnWritePipe, hInterface, byPipeId, pbBuffer, cbBuffer, pcbTransferred, pOverlapped);
  }
  // Exchange blocks until the reply is in, so there is no pending state an OVERLAPPED could
  // report.
  if (pOverlapped) {
    return Fail(ERROR_NOT_SUPPORTED);
  }
  // A null buffer is allowed with length 0, which sends an empty write.
  if ((!pbBuffer && cbBuffer != 0) || !pcbTransferred) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  CSimWriter writer;
  writer.U8(byPipeId).Bytes({pbBuffer, cbBuffer});
  SSimMessage reply;
  // A write counts in full or not at all: the count is either 0 with FALSE or cbBuffer with TRUE.
  if (!Exchange(*pInterface, ESimOp::DevPipeWrite, writer.Take(), reply)) {
    *pcbTransferred = 0;
    return FALSE;
  }
  *pcbTransferred = cbBuffer;
  return TRUE;
}

BOOL WINAPI WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE hInterface, UCHAR byPipeId, PUCHAR pbBuffer, ULONG cbBuffer,
                            PULONG pcbTransferred, LPOVERLAPPED pOverlapped) {
  SInterface* pInterface = Ours(hInterface);
  if (!pInterface) {
    return CallBuiltin(g_builtin.pfnReadPipe, hInterface, byPipeId, pbBuffer, cbBuffer, pcbTransferred, pOverlapped);
  }
  if (pOverlapped) {
    return Fail(ERROR_NOT_SUPPORTED);
  }
  // A zero-length read is refused because an empty reply already means that nothing is pending,
  // and the two could not be told apart.
  if (!pbBuffer || cbBuffer == 0 || !pcbTransferred) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  *pcbTransferred = 0;
  CSimWriter writer;
  writer.U8(byPipeId).U32(cbBuffer);
  SSimMessage reply;
  if (!Exchange(*pInterface, ESimOp::DevPipeRead, writer.Take(), reply)) {
    return FALSE;
  }
  // Nothing pending: a real device would NAK until the pipe's time-out.
  if (reply.rgbBody.empty()) {
    return Fail(ERROR_SEM_TIMEOUT);
  }
  // Checked before the copy, so an oversized reply never overruns the buffer. Nothing is copied
  // and the count stays 0.
  if (reply.rgbBody.size() > cbBuffer) {
    return Fail(ERROR_INVALID_DATA);
  }
  // A shorter reply is normal: asking for 64 bytes when 13 are pending gives TRUE and a count of
  // 13.
  std::copy(reply.rgbBody.begin(), reply.rgbBody.end(), pbBuffer);
  *pcbTransferred = static_cast<ULONG>(reply.rgbBody.size());
  return TRUE;
}

BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID) {
  // Only the process attach does any work. A detach leaves g_interfaces alone: handles are
  // released through WinUsb_Free.
  if (dwReason == DLL_PROCESS_ATTACH) {
    ::DisableThreadLibraryCalls(hInstance);
    zimo::shim::ShimPinSelf(hInstance);
    HMODULE hBuiltin = zimo::shim::ShimLoadBuiltin(L"winusb.dll", hInstance);
    // The module loaded above feeds two tables: these slots for the exports passed straight
    // through, and g_builtin for the ones defined in this file.
    zimo::shim::ShimBindSlots(hBuiltin, kzsimwinusbPassThroughNames, zsimwinusb_pt_slots);
    using zimo::shim::ShimBuiltinProc;
    // The exports defined here need the builtin's versions by pointer, because calling
    // WinUsb_Initialize by name would come back to the shim. The string must match the type beside
    // it: the compiler cannot check that pair.
    g_builtin.pfnInitialize = ShimBuiltinProc<decltype(&WinUsb_Initialize)>(hBuiltin, "WinUsb_Initialize");
    g_builtin.pfnFree = ShimBuiltinProc<decltype(&WinUsb_Free)>(hBuiltin, "WinUsb_Free");
    g_builtin.pfnGetDescriptor = ShimBuiltinProc<decltype(&WinUsb_GetDescriptor)>(hBuiltin, "WinUsb_GetDescriptor");
    g_builtin.pfnQueryInterfaceSettings =
        ShimBuiltinProc<decltype(&WinUsb_QueryInterfaceSettings)>(hBuiltin, "WinUsb_QueryInterfaceSettings");
    g_builtin.pfnQueryPipe = ShimBuiltinProc<decltype(&WinUsb_QueryPipe)>(hBuiltin, "WinUsb_QueryPipe");
    g_builtin.pfnSetPipePolicy = ShimBuiltinProc<decltype(&WinUsb_SetPipePolicy)>(hBuiltin, "WinUsb_SetPipePolicy");
    g_builtin.pfnReadPipe = ShimBuiltinProc<decltype(&WinUsb_ReadPipe)>(hBuiltin, "WinUsb_ReadPipe");
    g_builtin.pfnWritePipe = ShimBuiltinProc<decltype(&WinUsb_WritePipe)>(hBuiltin, "WinUsb_WritePipe");
  }
  return TRUE;
}

}  // extern "C"
