/*
 * Exchanges vendor commands with a USB device that presents itself as a CD-ROM drive, using SCSI
 * pass-through requests. ZImoOpenDevice must first store a handle in m_hDevHandle; ZImoSendCommand
 * then sends the command with one request and fetches the reply with a second. Both requests share
 * m_staging as data buffer and m_request as control block, so an object can run just one exchange
 * at a time. Requests go through a replaceable port that is common to the whole process.
 * ZImoGetDeviceID works without an open handle, walking from the CD-ROM interface up to its
 * parent.
 */
#include <zimo/CZimoMassStorage.h>
#include <zimo/ZIMOUtil.h>
#include <zimo/ZiHidReport.h>
#include <zimo/ZiTrace.h>

#include <cfgmgr32.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <memory>

ZI_TRACE_SOURCE("ZIMOMassStorage.cpp");

namespace {

// {9D4A6C18-3E25-4B7F-8C01-5F2E7A9B3D64}
const GUID kMsgGuidMassStorage = {0x9D4A6C18, 0x3E25, 0x4B7F, {0x8C, 0x01, 0x5F, 0x2E, 0x7A, 0x9B, 0x3D, 0x64}};

// {53F56308-B6BF-11D0-94F2-00A0C91EFB8B}: CD-ROM device interfaces.
const GUID kCdromInterfaceGuid = {0x53F56308, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

// The parent's instance id reads "USB\VID_xxxx&PID_xxxx\...".
constexpr size_t kVidOffset = 8;
// Counted in characters: the four VID digits fill 8 to 11, "&PID_" fills 12 to 16, and the PID
// digits start at 17.
constexpr size_t kPidOffset = 17;

// The layout the storage drivers expect: the record, a 4-byte filler, then
// the sense area.
#ifdef _WIN64
static_assert(sizeof(SCSI_PASS_THROUGH_DIRECT) == 56 && offsetof(SZiScsiRequest, bySense) == 60 &&
              sizeof(SZiScsiRequest) == 320);
#else
// Without 8-byte pointers the record is 44 bytes, so the filler puts the sense area at 48. The
// 64-bit total is also rounded up to a multiple of 8.
static_assert(sizeof(SCSI_PASS_THROUGH_DIRECT) == 44 && offsetof(SZiScsiRequest, bySense) == 48 &&
              sizeof(SZiScsiRequest) == 304);
#endif

// Lets a unique_ptr<void> own a device information set, which needs its own release call instead
// of delete.
struct CDevInfoSetCloser {
  void operator()(void* hSet) const { SetupDiDestroyDeviceInfoList(static_cast<HDEVINFO>(hSet)); }
};

// The platform's pass-through. The device handle is opened for overlapped
// I/O, so each request waits for its own completion.
class CDeviceIoScsiPort final : public IZiScsiPort {
 public:
  // Blocks until the request has finished, so the OVERLAPPED on the stack and the caller's request
  // outlive the I/O. The same structure is input and output: the driver writes its results, such
  // as the transferred length, back into pRequest. On FALSE the reason is in GetLastError.
  BOOL PassThrough(HANDLE hDevice, SZiScsiRequest* pRequest) override {
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (overlapped.hEvent == nullptr) {
      return FALSE;
    }
    DWORD nReturned = 0;
    BOOL bOk = DeviceIoControl(hDevice, IOCTL_SCSI_PASS_THROUGH_DIRECT, pRequest, sizeof(*pRequest), pRequest,
                               sizeof(*pRequest), &nReturned, &overlapped);
    // ERROR_IO_PENDING means the request was queued, not that it failed; the final result comes
    // from the wait.
    if (!bOk && GetLastError() == ERROR_IO_PENDING) {
      bOk = GetOverlappedResult(hDevice, &overlapped, &nReturned, TRUE);
    }
    // CloseHandle may change the thread's last error, which callers read after a FALSE return, so
    // it is kept across the call.
    const DWORD dwError = GetLastError();
    CloseHandle(overlapped.hEvent);
    SetLastError(dwError);
    return bOk;
  }
};

CDeviceIoScsiPort g_deviceIoPort;
// Null selects g_deviceIoPort. It is atomic because it is shared by all objects, whatever thread
// they run on.
std::atomic<IZiScsiPort*> g_pScsiPort{nullptr};

}  // namespace

CZimoMassStorage::CZimoMassStorage() : CZimoDriver(ZI_DRV_MASS_STORAGE) {
  ZiTraceGuidStrings(ZI_TRACE_FLAG_STEP, ZI_TRACE_MSG_ENTRY, kMsgGuidMassStorage, L"CZimoMassStorage::CZimoMassStorage",
                     L"Constructor");
}

CZimoMassStorage::~CZimoMassStorage() {
  ZiTraceGuidStrings(ZI_TRACE_FLAG_STEP, ZI_TRACE_MSG_EXIT, kMsgGuidMassStorage, L"CZimoMassStorage::~CZimoMassStorage",
                     L"Destructor");
  // Frames pass through the staging buffer: leave nothing of them behind.
  SecureZeroMemory(m_staging.data(), m_staging.size());
}

// Replaces the port for every object in the process; nullptr brings back the built-in one. The
// pointer is borrowed, so the port must outlive its use here.
void CZimoMassStorage::SetScsiPort(IZiScsiPort* pPort) { g_pScsiPort.store(pPort); }

IZiScsiPort* CZimoMassStorage::GetScsiPort() {
  IZiScsiPort* pPort = g_pScsiPort.load();
  return pPort != nullptr ? pPort : &g_deviceIoPort;
}

HRESULT CZimoMassStorage::ZImoEnumDevice(WORD wVID, WORD wPID, char* pszNames, DWORD* pnSize) {
  const HRESULT hr = ZiFoldResult(EnumDeviceName(kCdromInterfaceGuid, wVID, wPID, pszNames, pnSize));
  if (hr != ZI_ERR_OK) {
    ZI_TRACE_FAIL(L"CZimoMassStorage::ZImoEnumDevice", L"EnumDeviceName", L"ZI_ERR_OK != hResult", hr);
  }
  return hr;
}

// The new device is opened before the old handle is closed, so a failed open leaves the previous
// connection as it was.
HRESULT CZimoMassStorage::ZImoOpenDevice(const char* pszDevicePath) {
  static constexpr wchar_t kFunc[] = L"CZimoMassStorage::ZImoOpenDevice";
  HANDLE hDevice = INVALID_HANDLE_VALUE;
  const HRESULT hr = ZiFoldResult(OpenDevice(&hDevice, pszDevicePath));
  if (hr != ZI_ERR_OK) {
    ZI_FAIL(kFunc, L"OpenDevice", L"ZI_ERR_OK != hResult", hr);
  }
  // Keep a handle of a previous open from leaking when the object is reused.
  ZImoCloseDevice();
  m_hDevHandle = hDevice;
  ZiTraceStep(kFunc, L"OpenDevice");
  return ZI_ERR_OK;
}

HRESULT CZimoMassStorage::ZImoCloseDevice() { return CZimoDriver::ZImoCloseDevice(); }

// Finds the member of the present CD-ROM interfaces whose path equals pszDevicePath and reads the
// IDs from its parent's instance id. ZI_ERR_OK alone does not prove a match, so callers should
// preset both outputs to values they can recognise.
HRESULT CZimoMassStorage::ZImoGetDeviceID(const char* pszDevicePath, WORD* pwVID, WORD* pwPID) {
  static constexpr wchar_t kFunc[] = L"CZimoMassStorage::ZImoGetDeviceID";
  if (pszDevicePath == nullptr || pwVID == nullptr || pwPID == nullptr) {
    ZI_FAIL(kFunc, L"CHECK pszDevicePath, pwVID and pwPID", L"NULL == pszDevicePath || NULL == pwVID || NULL == pwPID",
                  ZI_ERR_INVALID_PARAMETER);
  }
  GUID guid = kCdromInterfaceGuid;
  const HDEVINFO hSet = SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (hSet == INVALID_HANDLE_VALUE) {
    ZI_FAIL(kFunc, L"SetupDiGetClassDevs", L"INVALID_HANDLE_VALUE == hDevInfoSet", ZI_ERR_INVALID_DEVICE);
  }
  // Releases the set on every way out below. The check above is needed first, as unique_ptr treats
  // only null as empty, not INVALID_HANDLE_VALUE.
  const std::unique_ptr<void, CDevInfoSetCloser> setOwner(hSet);
  ZiTraceStep(kFunc, L"SetupDiGetClassDevs");

  for (DWORD nIndex = 0;; ++nIndex) {
    char szPath[ZI_MAX_DEVICE_PATH] = {};
    SP_DEVINFO_DATA devInfoData{};
    const HRESULT hr = EnumDeviceInfo(kCdromInterfaceGuid, hSet, &devInfoData, nIndex, szPath);
    if (hr == static_cast<HRESULT>(ERROR_NO_MORE_ITEMS)) {
      break;
    }
    // A member that cannot be read is skipped, not fatal, since the wanted one may come later.
    // Case is ignored in the comparison.
    if (hr != ZI_ERR_OK || _stricmp(szPath, pszDevicePath) != 0) {
      continue;
    }
    // The identity belongs to the USB device the CD-ROM interface hangs off.
    DEVINST parent = 0;
    // The extra zeroed element is never offered to the call, so the text stays terminated. An id
    // shorter than 17 + 4 = 21 characters cannot hold both numbers and is rejected before parsing.
    WCHAR szInstanceId[MAX_DEVICE_ID_LEN + 1] = {};
    if (!GetUsbDeviceNode(devInfoData.DevInst, &parent) ||
        CM_Get_Device_IDW(parent, szInstanceId, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS ||
        wcsnlen(szInstanceId, MAX_DEVICE_ID_LEN) < kPidOffset + 4) {
      ZiTraceNote(kFunc, L"no USB parent");
      break;
    }
    *pwVID = ParseHexQuad(szInstanceId + kVidOffset);
    *pwPID = ParseHexQuad(szInstanceId + kPidOffset);
    ZiTraceStep(kFunc, L"CM_Get_Device_ID");
    break;
  }
  // No member matched: the caller's values stay, and its vendor check decides.
  return ZI_ERR_OK;
}

// Goes up exactly one level in the device tree; the output is written only on success.
BOOL CZimoMassStorage::GetUsbDeviceNode(DWORD dnInterface, DWORD* pdnUsbDevice) const {
  DEVINST dnParent = 0;
  if (CM_Get_Parent(&dnParent, dnInterface, 0) != CR_SUCCESS) {
    return FALSE;
  }
  *pdnUsbDevice = dnParent;
  return TRUE;
}

// Rebuilds the whole request, because the driver overwrites fields of the previous one, among them
// DataTransferLength. Only the first CDB byte is set, so both directions send the same CDB and
// differ in DataIn and the length. The data buffer is m_staging, which must stay untouched until
// the request ends.
void CZimoMassStorage::FillRequest(UCHAR byDirection, DWORD nTransferLen, DWORD nTimeoutSeconds) {
  m_request = SZiScsiRequest{};
  SCSI_PASS_THROUGH_DIRECT& sptd = m_request.sptd;
  sptd.Length = sizeof(SCSI_PASS_THROUGH_DIRECT);
  sptd.CdbLength = ZI_MSD_CDB_LEN;
  sptd.SenseInfoLength = ZI_MSD_SENSE_LEN;
  sptd.DataIn = byDirection;
  sptd.DataTransferLength = nTransferLen;
  sptd.TimeOutValue = nTimeoutSeconds;
  sptd.DataBuffer = m_staging.data();
  sptd.SenseInfoOffset = static_cast<ULONG>(offsetof(SZiScsiRequest, bySense));
  sptd.Cdb[0] = ZI_MSD_VENDOR_OPCODE;
}

// On entry *pnReplyLen is the capacity of pbyReply, on success the number of bytes copied. On
// failure neither output is changed. The timeout applies to each of the two requests separately.
HRESULT CZimoMassStorage::ZImoSendCommand(const BYTE* pbyCommand, DWORD nCommandLen, BYTE* pbyReply,
                                          DWORD* pnReplyLen, DWORD nTimeoutSeconds) {
  static constexpr wchar_t kFunc[] = L"CZimoMassStorage::ZImoSendCommand";
  if (m_hDevHandle == nullptr || m_hDevHandle == INVALID_HANDLE_VALUE) {
    ZI_FAIL(kFunc, L"CHECK m_hDevHandle", L"!m_hDevHandle", ZI_ERR_INVALID_DEVICE);
  }
  if (pbyCommand == nullptr || pbyReply == nullptr || pnReplyLen == nullptr) {
    ZI_FAIL(kFunc, L"CHECK pbyCmd, pbyRecv and pnRecvLen", L"NULL == pbyCmd || NULL == pbyRecv || NULL == pnRecvLen",
                  ZI_ERR_INVALID_PARAMETER);
  }
  // The command travels in the staging buffer: a longer one would not fit.
  if (nCommandLen > ZI_MSD_BUFFER_LEN) {
    ZI_FAIL(kFunc, L"CHECK nCmdLen", L"nCmdLen > MSD_BUFFER_LEN", ZI_ERR_INVALID_LENGTH);
  }
  // Whatever happens below, no frame stays in the staging buffer.
  struct CStagingWiper {
    std::array<BYTE, ZI_MSD_BUFFER_LEN>& staging;
    ~CStagingWiper() { SecureZeroMemory(staging.data(), staging.size()); }
  } wiper{m_staging};

  // Fetched once, so a SetScsiPort call in between cannot split the command and its reply over two
  // ports.
  IZiScsiPort* const pPort = GetScsiPort();
  m_staging.fill(0);
  std::copy_n(pbyCommand, nCommandLen, m_staging.begin());
  FillRequest(SCSI_IOCTL_DATA_OUT, nCommandLen, nTimeoutSeconds);
  if (!pPort->PassThrough(m_hDevHandle, &m_request)) {
    const HRESULT hr = ZiFoldWin32(GetLastError());
    ZI_FAIL(kFunc, L"SEND COMMAND", L"!hResult", hr);
  }
  ZiTraceStep(kFunc, L"SEND COMMAND");

  // Clears the command, so that its bytes cannot be mistaken for reply data if the device delivers
  // less than the full buffer.
  m_staging.fill(0);
  FillRequest(SCSI_IOCTL_DATA_IN, ZI_MSD_BUFFER_LEN, nTimeoutSeconds);
  if (!pPort->PassThrough(m_hDevHandle, &m_request)) {
    const HRESULT hr = ZiFoldWin32(GetLastError());
    ZI_FAIL(kFunc, L"RECV REPLAY", L"!hResult", hr);
  }
  ZiTraceStep(kFunc, L"RECV REPLAY");

  // The driver reports how much arrived. Never trust it past the staging
  // buffer, and never hand up less than a reply header or less than the
  // header says follows it.
  const DWORD nReceived = m_request.sptd.DataTransferLength;
  if (nReceived > ZI_MSD_BUFFER_LEN) {
    ZI_FAIL(kFunc, L"CHECK DataTransferLength", L"DataTransferLength > MSD_BUFFER_LEN", ZI_ERR_INVALID_LENGTH);
  }
  // Bytes 2 and 3 hold the big-endian count of bytes after the header: 0x00 0x10 means 16, so at
  // least ZI_REPLY_HEADER_LEN + 16 bytes must have arrived. The size test comes first, so the
  // count is read only from a complete header.
  if (nReceived < ZI_REPLY_HEADER_LEN || ReadBE16(m_staging.data() + 2) + ZI_REPLY_HEADER_LEN > nReceived) {
    ZI_FAIL(kFunc, L"CHECK reply length", L"nRecvLen < REPLY_HEADER_LEN || nReplyLen > nRecvLen",
                  ZI_ERR_INVALID_LENGTH);
  }
  if (nReceived > *pnReplyLen) {
    ZI_FAIL(kFunc, L"CHECK pnRecvLen", L"nRecvLen > *pnRecvLen", ZI_ERR_BUFFER_TOO_SMALL);
  }
  // Copies all that was received, which may be more than the header announces; the reply's end is
  // found from its header.
  std::copy_n(m_staging.begin(), nReceived, pbyReply);
  *pnReplyLen = nReceived;
  return ZI_ERR_OK;
}
