/*
 * Talks to a USB device through winusb.dll, which is loaded at run time. The constructor binds the
 * library's functions, ZImoOpenDevice gathers the file, the WinUSB interface and the bulk pipes in
 * an SDevContext, and m_hDevHandle holds that context rather than a plain file handle.
 * ZImoSendCommand then runs a tagged exchange over the pipes: command header, command, answer
 * header, request header, second answer header, reply data. Headers carry their fields in
 * little-endian order, and payloads pass through m_buffer, which is wiped at the end. The context
 * must be released before the library is unloaded.
 */
#include <zimo/CZimoWinUSB.h>
#include <zimo/ZIMOUtil.h>
#include <zimo/ZiTrace.h>

#include <usbspec.h>

#include <algorithm>
#include <cstring>
#include <new>

ZI_TRACE_SOURCE("ZIMOWinUSB.cpp");

namespace {

// {3B8E71C4-52A9-4F0D-9C6E-81D2F4A7B530}
const GUID kMsgGuidWinUsb = {0x3B8E71C4, 0x52A9, 0x4F0D, {0x9C, 0x6E, 0x81, 0xD2, 0xF4, 0xA7, 0xB5, 0x30}};

// {A5DCBF10-6530-11D2-901F-00C04FB951ED}: every USB device exposes it.
const GUID kGuidUsbDeviceInterface = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};

// The size of the standard USB device descriptor.
constexpr DWORD kDeviceDescriptorLen = 18;

// The header that frames each step of an exchange. On the wire it takes 12 bytes: length at 0,
// type at 4, signature at 6, tag at 8. It is encoded field by field, so neither the compiler's
// padding nor the host's byte order matters.
struct SWrapperHeader {
  DWORD nLength = 0;
  WORD wType = 0;
  WORD wSignature = 0;
  DWORD nTag = 0;
};

void StoreLE16(BYTE* pby, WORD w) {
  pby[0] = static_cast<BYTE>(w);
  pby[1] = static_cast<BYTE>(w >> 8);
}

// Lowest byte first: 0x11223344 is stored as 44 33 22 11.
void StoreLE32(BYTE* pby, DWORD n) {
  for (int i = 0; i < 4; ++i) {
    pby[i] = static_cast<BYTE>(n >> (8 * i));
  }
}

// Each byte is widened before the shift, so a high byte of 0x80 or more does not overflow a signed
// int.
DWORD ReadLE32(const BYTE* pby) {
  return static_cast<DWORD>(pby[0]) | (static_cast<DWORD>(pby[1]) << 8) | (static_cast<DWORD>(pby[2]) << 16) |
         (static_cast<DWORD>(pby[3]) << 24);
}

WORD ReadLE16(const BYTE* pby) { return static_cast<WORD>(pby[0] | (pby[1] << 8)); }

void EncodeHeader(const SWrapperHeader& header, BYTE* pby) {
  StoreLE32(pby, header.nLength);
  StoreLE16(pby + 4, header.wType);
  StoreLE16(pby + 6, header.wSignature);
  StoreLE32(pby + 8, header.nTag);
}

// Must mirror EncodeHeader offset for offset; pby has to hold all 12 bytes.
SWrapperHeader DecodeHeader(const BYTE* pby) {
  return SWrapperHeader{ReadLE32(pby), ReadLE16(pby + 4), ReadLE16(pby + 6), ReadLE32(pby + 8)};
}

// Stores the export's address with the type of the target pointer. A missing export leaves that
// pointer null and returns false.
template <typename Fn>
bool BindProc(HMODULE hModule, const char* pszName, Fn* ppfn) {
  *ppfn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(hModule, pszName)));
  return *ppfn != nullptr;
}

}  // namespace

CZimoWinUSB::CZimoWinUSB() : CZimoDriver(ZI_DRV_WINUSB, nullptr) {
  ZiTraceGuidStrings(ZI_TRACE_FLAG_STEP, ZI_TRACE_MSG_ENTRY, kMsgGuidWinUsb, L"CZimoWinUSB::CZimoWinUSB",
                     L"Constructor");
  // A constructor cannot return the result, so a failed load shows up later, when ZImoOpenDevice
  // finds m_hWinUsbDLL null.
  Initialize();
}

CZimoWinUSB::~CZimoWinUSB() {
  ZiTraceGuidStrings(ZI_TRACE_FLAG_STEP, ZI_TRACE_MSG_EXIT, kMsgGuidWinUsb, L"CZimoWinUSB::~CZimoWinUSB",
                     L"Destructor");
  // An object deleted while still open (a caller that skipped the close)
  // must not leak the interface or the file.
  FreeContext(Context());
  m_hDevHandle = nullptr;
  // Comes after FreeContext, which calls m_pfnFree, a function inside this library.
  if (m_hWinUsbDLL != nullptr) {
    FreeLibrary(m_hWinUsbDLL);
    m_hWinUsbDLL = nullptr;
  }
}

// Sets m_hWinUsbDLL only once every entry point is bound, so a non-null handle means that all the
// function pointers can be called. A second call after success does nothing; after a failure it
// tries again from the start.
HRESULT CZimoWinUSB::Initialize() {
  static constexpr wchar_t kFunc[] = L"CZimoWinUSB::Initialize";
  if (m_hWinUsbDLL != nullptr) {
    return ZI_ERR_OK;
  }
  // The system's own library only: a bare name would also find one planted
  // in the application's or the current folder.
  const HMODULE hModule = LoadLibraryExW(L"winusb.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (hModule == nullptr) {
    ZI_FAIL(kFunc, L"LoadLibrary winusb.dll", L"NULL == hWinUsbDLL", E_HANDLE);
  }
  struct SEntry {
    bool bBound;
    const wchar_t* pszReason;
  };
  // Building the array performs the binding: all the lookups run before the loop looks at any
  // result, and the loop reports the first one missing.
  const SEntry entries[] = {
      {BindProc(hModule, "WinUsb_Initialize", &m_pfnInitialize), L"NULL == WinUsb_Initialize"},
      {BindProc(hModule, "WinUsb_Free", &m_pfnFree), L"NULL == WinUsb_Free"},
      {BindProc(hModule, "WinUsb_GetDescriptor", &m_pfnGetDescriptor), L"NULL == WinUsb_GetDescriptor"},
      {BindProc(hModule, "WinUsb_QueryInterfaceSettings", &m_pfnQueryInterfaceSettings),
       L"NULL == WinUsb_QueryInterfaceSettings"},
      {BindProc(hModule, "WinUsb_QueryPipe", &m_pfnQueryPipe), L"NULL == WinUsb_QueryPipe"},
      {BindProc(hModule, "WinUsb_SetPipePolicy", &m_pfnSetPipePolicy), L"NULL == WinUsb_SetPipePolicy"},
      {BindProc(hModule, "WinUsb_ReadPipe", &m_pfnReadPipe), L"NULL == WinUsb_ReadPipe"},
      {BindProc(hModule, "WinUsb_WritePipe", &m_pfnWritePipe), L"NULL == WinUsb_WritePipe"},
  };
  for (const SEntry& entry : entries) {
    if (!entry.bBound) {
      ZI_TRACE_FAIL(kFunc, L"GetProcAddress", entry.pszReason, ZI_ERR_LIBRARY_ENTRY);
      FreeLibrary(hModule);
      // The addresses already bound point into the library just freed, so all are cleared.
      m_pfnInitialize = nullptr;
      m_pfnFree = nullptr;
      m_pfnGetDescriptor = nullptr;
      m_pfnQueryInterfaceSettings = nullptr;
      m_pfnQueryPipe = nullptr;
      m_pfnSetPipePolicy = nullptr;
      m_pfnReadPipe = nullptr;
      m_pfnWritePipe = nullptr;
      return ZI_ERR_LIBRARY_ENTRY;
    }
  }
  m_hWinUsbDLL = hModule;
  ZiTraceStep(kFunc, L"GetProcAddress");
  return ZI_ERR_OK;
}

// Accepts null and partly filled contexts, which lets the failure paths of the open use it too.
// The WinUSB interface is released before the file it was built on. It does not touch
// m_hDevHandle, so callers must reset or replace that themselves.
void CZimoWinUSB::FreeContext(SDevContext* pContext) {
  if (pContext == nullptr) {
    return;
  }
  if (pContext->hWinUsb != nullptr && m_pfnFree != nullptr) {
    m_pfnFree(pContext->hWinUsb);
  }
  if (pContext->hFile != nullptr && pContext->hFile != INVALID_HANDLE_VALUE) {
    CloseHandle(pContext->hFile);
  }
  delete pContext;
}

HRESULT CZimoWinUSB::ZImoEnumDevice(WORD wVID, WORD wPID, char* pszNames, DWORD* pnSize) {
  const HRESULT hr = ZiFoldResult(EnumDeviceName(kGuidUsbDeviceInterface, wVID, wPID, pszNames, pnSize));
  if (hr != ZI_ERR_OK) {
    ZI_TRACE_FAIL(L"CZimoWinUSB::ZImoEnumDevice", L"EnumDeviceName", L"ZI_ERR_OK != hResult", hr);
  }
  return hr;
}

// Builds the new context completely before it replaces the old one, so a failure at any step
// leaves an earlier connection in place.
HRESULT CZimoWinUSB::ZImoOpenDevice(const char* pszDevicePath) {
  static constexpr wchar_t kFunc[] = L"CZimoWinUSB::ZImoOpenDevice";
  if (m_hWinUsbDLL == nullptr) {
    ZI_FAIL(kFunc, L"CHECK m_hWinUsbDLL", L"NULL == m_hWinUsbDLL", E_HANDLE);
  }
  HANDLE hFile = INVALID_HANDLE_VALUE;
  HRESULT hr = ZiFoldResult(OpenDevice(&hFile, pszDevicePath));
  if (hr != ZI_ERR_OK) {
    ZI_FAIL(kFunc, L"OpenDevice", L"ZI_ERR_OK != hResult", hr);
  }
  // Owns what the open has gathered so far; every failure below frees it.
  auto* pContext = new (std::nothrow) SDevContext();
  if (pContext == nullptr) {
    // No context exists yet to own the file, so it is closed by hand here.
    CloseHandle(hFile);
    ZI_FAIL(kFunc, L"New pointer", L"!pDevContext", E_OUTOFMEMORY);
  }
  pContext->hFile = hFile;
  // Callers fetch GetLastError while building the arguments, before FreeContext runs, so the
  // cleanup calls cannot overwrite the error that gets reported.
  const auto fail = [&](const wchar_t* pszStep, const wchar_t* pszReason, HRESULT hrFail) {
    FreeContext(pContext);
    ZI_FAIL(kFunc, pszStep, pszReason, hrFail);
  };

  if (!m_pfnInitialize(hFile, &pContext->hWinUsb)) {
    // Makes sure FreeContext does not release an interface that was never created.
    pContext->hWinUsb = nullptr;
    return fail(L"WinUsb_Initialize", L"FALSE == hResult", ZiFoldWin32(GetLastError()));
  }
  USB_INTERFACE_DESCRIPTOR interfaceDescriptor{};
  if (!m_pfnQueryInterfaceSettings(pContext->hWinUsb, 0, &interfaceDescriptor)) {
    return fail(L"WinUsb_QueryInterfaceSettings", L"FALSE == hResult", ZiFoldWin32(GetLastError()));
  }
  // Looks at the endpoints of alternate setting 0 and keeps the bulk ones. If there are several in
  // one direction, the last one found wins.
  for (BYTE byIndex = 0; byIndex < interfaceDescriptor.bNumEndpoints; ++byIndex) {
    WINUSB_PIPE_INFORMATION pipe{};
    if (!m_pfnQueryPipe(pContext->hWinUsb, 0, byIndex, &pipe)) {
      return fail(L"WinUsb_QueryPipe", L"FALSE == hResult", ZiFoldWin32(GetLastError()));
    }
    if (pipe.PipeType != UsbdPipeTypeBulk) {
      continue;
    }
    // The top bit of an endpoint address gives its direction: 0x81 is an IN pipe, read by the
    // host, and 0x02 an OUT pipe.
    if ((pipe.PipeId & 0x80) != 0) {
      // Stalls on the IN pipe are cleared by WinUSB itself, and a read gives up after the set time
      // instead of waiting for good.
      ULONG nAutoClear = TRUE;
      ULONG nTimeout = ZI_WINUSB_READ_TIMEOUT_MS;
      if (!m_pfnSetPipePolicy(pContext->hWinUsb, pipe.PipeId, AUTO_CLEAR_STALL, sizeof(nAutoClear), &nAutoClear) ||
          !m_pfnSetPipePolicy(pContext->hWinUsb, pipe.PipeId, PIPE_TRANSFER_TIMEOUT, sizeof(nTimeout), &nTimeout)) {
        return fail(L"WinUsb_SetPipePolicy", L"FALSE == hResult", ZiFoldWin32(GetLastError()));
      }
      pContext->byInPipe = pipe.PipeId;
    } else {
      pContext->byOutPipe = pipe.PipeId;
    }
  }
  // Reusing the object for another open must not leak the earlier one.
  FreeContext(Context());
  m_hDevHandle = pContext;
  ZiTraceStep(kFunc, L"WinUsb_QueryPipe");
  return ZI_ERR_OK;
}

// Can be called repeatedly or without an open device: a null context is ignored and the result is
// still ZI_ERR_OK.
HRESULT CZimoWinUSB::ZImoCloseDevice() {
  FreeContext(Context());
  m_hDevHandle = nullptr;
  return ZI_ERR_OK;
}

// Reads the IDs from the device descriptor over a temporary connection. That connection uses this
// object's own m_hDevHandle, so a device opened earlier on the same object is closed by this call,
// whether it succeeds or fails. The outputs are written only on success.
HRESULT CZimoWinUSB::ZImoGetDeviceID(const char* pszDevicePath, WORD* pwVID, WORD* pwPID) {
  static constexpr wchar_t kFunc[] = L"CZimoWinUSB::ZImoGetDeviceID";
  if (pwVID == nullptr || pwPID == nullptr) {
    ZI_FAIL(kFunc, L"CHECK pwVID and pwPID", L"NULL == pwVID || NULL == pwPID", ZI_ERR_INVALID_PARAMETER);
  }
  HRESULT hr = ZiFoldResult(ZImoOpenDevice(pszDevicePath));
  if (hr != ZI_ERR_OK) {
    // The failed open keeps an earlier context, so it is closed here to leave the object in the
    // same state as after a success.
    ZImoCloseDevice();
    ZI_FAIL(kFunc, L"ZImoOpenDevice", L"ZI_ERR_OK != hResult", hr);
  }
  SDevContext* pContext = Context();
  if (pContext == nullptr) {
    ZI_FAIL(kFunc, L"CHECK m_hDevHandle", L"!m_hDevHandle", ZI_ERR_INVALID_DEVICE);
  }
  // Its numbers are little-endian: bytes 8 and 9 holding 34 12 give a vendor ID of 0x1234.
  BYTE rgbDescriptor[kDeviceDescriptorLen] = {};
  ULONG nTransferred = 0;
  const BOOL bOk = m_pfnGetDescriptor(pContext->hWinUsb, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, rgbDescriptor,
                                      sizeof(rgbDescriptor), &nTransferred);
  // Closed before the result is judged, so both outcomes leave nothing open; the descriptor is
  // already in the local array.
  ZImoCloseDevice();
  // idVendor and idProduct sit at bytes 8 to 11: a shorter answer has none.
  if (!bOk || nTransferred < 12) {
    ZI_FAIL(kFunc, L"WinUsb_GetDescriptor", L"FALSE == hResult", ZI_ERR_INVALID_DEVICE);
  }
  *pwVID = ReadLE16(rgbDescriptor + 8);
  *pwPID = ReadLE16(rgbDescriptor + 10);
  ZiTraceStep(kFunc, L"WinUsb_GetDescriptor");
  return ZI_ERR_OK;
}

// Needs an open context, which ZImoSendCommand checks first. A partial write counts as a failure,
// since the device would be left waiting for the rest of the frame. The const_cast is there
// because WinUsb_WritePipe takes a non-const pointer, though it only reads the data.
HRESULT CZimoWinUSB::WritePipe(const wchar_t* pszFunc, BYTE byPipe, const BYTE* pby, DWORD nLen) {
  ULONG nWritten = 0;
  if (!m_pfnWritePipe(Context()->hWinUsb, byPipe, const_cast<BYTE*>(pby), nLen, &nWritten, nullptr)) {
    const HRESULT hr = ZiFoldWin32(GetLastError());
    ZI_FAIL(pszFunc, L"WinUsb_WritePipe", L"FALSE == hResult", hr);
  }
  if (nWritten != nLen) {
    ZI_FAIL(pszFunc, L"WinUsb_WritePipe", L"nWritten != nLen", ZI_ERR_INVALID_LENGTH);
  }
  return ZI_ERR_OK;
}

// A short read is still a success here; the caller has to compare *pnRead with what it expects.
HRESULT CZimoWinUSB::ReadPipe(const wchar_t* pszFunc, BYTE byPipe, BYTE* pby, DWORD nLen, DWORD* pnRead) {
  ULONG nRead = 0;
  if (!m_pfnReadPipe(Context()->hWinUsb, byPipe, pby, nLen, &nRead, nullptr)) {
    const HRESULT hr = ZiFoldWin32(GetLastError());
    ZI_FAIL(pszFunc, L"WinUsb_ReadPipe", L"FALSE == hResult", hr);
  }
  // A driver never reports more than it was given room for; do not rely on it.
  *pnRead = std::min<DWORD>(nRead, nLen);
  return ZI_ERR_OK;
}

// *pnReplyLen is the capacity of pbyReply on entry and the reply's size on success; failures leave
// both untouched. The timeout parameter has no name because it is not used: the limit set on the
// IN pipe at open applies to reads.
HRESULT CZimoWinUSB::ZImoSendCommand(const BYTE* pbyCommand, DWORD nCommandLen, BYTE* pbyReply, DWORD* pnReplyLen,
                                     DWORD) {
  static constexpr wchar_t kFunc[] = L"CZimoWinUSB::ZImoSendCommand";
  SDevContext* pContext = Context();
  if (pContext == nullptr) {
    ZI_FAIL(kFunc, L"CHECK m_hDevHandle", L"!m_hDevHandle", ZI_ERR_INVALID_DEVICE);
  }
  if (pbyCommand == nullptr || nCommandLen == 0 || pbyReply == nullptr || pnReplyLen == nullptr) {
    ZI_FAIL(kFunc, L"CHECK pbyCmd, pbyRecv and pnRecvLen",
                  L"NULL == pbyCmd || 0 == nCmdLen || NULL == pbyRecv || NULL == pnRecvLen", ZI_ERR_INVALID_PARAMETER);
  }
  // The token's buffer is no larger than the staging buffer: a longer frame
  // would reach it cut or overflow ours.
  if (nCommandLen > ZI_WINUSB_BUFFER_LEN) {
    ZI_FAIL(kFunc, L"Check nCmdlen", L"nCmdlen > ZI_WINUSB_BUFFER_LEN", ZI_ERR_INVALID_LENGTH);
  }

  // Frames may carry key material: the staging buffer keeps none of it.
  struct SWipe {
    std::array<BYTE, ZI_WINUSB_BUFFER_LEN>& buffer;
    ~SWipe() { SecureZeroMemory(buffer.data(), buffer.size()); }
  } wipe{m_buffer};
  m_buffer.fill(0);
  std::copy_n(pbyCommand, nCommandLen, m_buffer.begin());
  BYTE rgbHeader[ZI_WINUSB_HEADER_LEN] = {};
  // Gives each exchange on this connection a new tag, which both answer headers must repeat.
  pContext->nTag += 1;
  // The length sent counts the header as well: a 16-byte command states 16 + ZI_WINUSB_HEADER_LEN.
  // The length in the final answer header is used differently, as the payload alone.
  EncodeHeader({nCommandLen + ZI_WINUSB_HEADER_LEN, ZI_WINUSB_TYPE_COMMAND, ZI_WINUSB_SIGN_COMMAND, pContext->nTag},
               rgbHeader);
  // Header and command go out as two separate writes, and the command is not sent if its header
  // failed.
  HRESULT hr = WritePipe(kFunc, pContext->byOutPipe, rgbHeader, sizeof(rgbHeader));
  if (hr == ZI_ERR_OK) {
    hr = WritePipe(kFunc, pContext->byOutPipe, m_buffer.data(), nCommandLen);
  }
  if (hr != ZI_ERR_OK) {
    return hr;
  }

  // Reads one header into rgbHeader and accepts it only if it is complete and carries the current
  // tag. It is used for both answers and overwrites whatever rgbHeader held before.
  const auto readHeader = [&](SWrapperHeader* pHeader) {
    DWORD nRead = 0;
    HRESULT hrRead = ReadPipe(kFunc, pContext->byInPipe, rgbHeader, sizeof(rgbHeader), &nRead);
    if (hrRead != ZI_ERR_OK) {
      return hrRead;
    }
    if (nRead != sizeof(rgbHeader)) {
      ZI_FAIL(kFunc, L"CHECK header length", L"nRead != WRAPPER_HEADER_LEN", ZI_ERR_INVALID_LENGTH);
    }
    *pHeader = DecodeHeader(rgbHeader);
    // A stale answer of an earlier exchange must not pass for this one.
    if (pHeader->nTag != pContext->nTag) {
      ZI_FAIL(kFunc, L"CHECK TargetID", L"wptd.TargetId != pDevContext->TargetId", ZI_ERR_TAG_MISMATCH);
    }
    return ZI_ERR_OK;
  };

  SWrapperHeader header;
  hr = readHeader(&header);
  if (hr != ZI_ERR_OK) {
    return hr;
  }
  // The command has been sent, so it is cleared before the reply arrives in the same buffer.
  m_buffer.fill(0);
  // Asks for the reply by returning the device's own header with a new type and signature; its
  // length and tag go back as received.
  header.wType = ZI_WINUSB_TYPE_REQUEST;
  header.wSignature = ZI_WINUSB_SIGN_REQUEST;
  EncodeHeader(header, rgbHeader);
  hr = WritePipe(kFunc, pContext->byOutPipe, rgbHeader, sizeof(rgbHeader));
  if (hr != ZI_ERR_OK) {
    return hr;
  }
  // The length that counts for the reply is the one in this second header, not the first.
  hr = readHeader(&header);
  if (hr != ZI_ERR_OK) {
    return hr;
  }

  // The stated length is the device's word only: it must fit the staging
  // buffer and the caller's, and every stated byte must have arrived.
  if (header.nLength > ZI_WINUSB_BUFFER_LEN) {
    ZI_FAIL(kFunc, L"CHECK reply length", L"nReplyLen > ZI_WINUSB_BUFFER_LEN", ZI_ERR_INVALID_LENGTH);
  }
  if (header.nLength > *pnReplyLen) {
    ZI_FAIL(kFunc, L"CHECK reply length", L"nReplyLen > *pnRecvLen", ZI_ERR_BUFFER_TOO_SMALL);
  }
  DWORD nRead = 0;
  // A stated length of 0 is a valid empty reply: no read is issued, nRead stays 0 and passes the
  // check below, and the caller gets a size of 0.
  if (header.nLength != 0) {
    hr = ReadPipe(kFunc, pContext->byInPipe, m_buffer.data(), header.nLength, &nRead);
    if (hr != ZI_ERR_OK) {
      return hr;
    }
  }
  if (nRead != header.nLength) {
    ZI_FAIL(kFunc, L"CHECK reply length", L"nRead != nReplyLen", ZI_ERR_INVALID_LENGTH);
  }
  std::copy_n(m_buffer.begin(), nRead, pbyReply);
  *pnReplyLen = nRead;
  ZiTraceStep(kFunc, L"WinUsb_ReadPipe");
  return ZI_ERR_OK;
}
