#include <zimo/CZimoHID.h>
#include <zimo/ZIMOUtil.h>
#include <zimo/ZiTrace.h>

extern "C" {
#include <hidsdi.h>
#include <hidpi.h>
}
#include <mmsystem.h>

#include <algorithm>
#include <atomic>
#include <utility>

ZI_TRACE_SOURCE("ZIMOHID.cpp");

namespace {

// {6F1C3E20-8B7D-4C55-A1E4-2B9F0D6C4A31}
const GUID kMsgGuidHid = {0x6F1C3E20, 0x8B7D, 0x4C55, {0xA1, 0xE4, 0x2B, 0x9F, 0x0D, 0x6C, 0x4A, 0x31}};

// The token is given its time after a command (1 ms, more while it answers
// busy) by sleeping: a thread that spun through those waits burned a core for
// every token at work, most of a signature's CPU. A sleep lasts whole ticks
// of the system timer, 15.6 ms unless raised, so a command holds the
// resolution at 1 ms around its short waits (CTimerResolution); under Wine a
// sleep is the host's own and the resolution is nothing to it.
//
// A high-resolution waitable timer would need no raised resolution, but
// under Wine every timer wait is a round trip to its server, which keeps
// time in whole milliseconds: a 1 ms wait lasted 1.3 to 2.1 ms there, a
// sleep 1.15 to 1.4 ms.
LONGLONG CounterFrequency() {
  static std::atomic<LONGLONG> s_frequency{0};
  LONGLONG nFrequency = s_frequency.load(std::memory_order_relaxed);
  if (nFrequency == 0) {
    LARGE_INTEGER li{};
    QueryPerformanceFrequency(&li);
    nFrequency = li.QuadPart > 0 ? li.QuadPart : 1;
    s_frequency.store(nFrequency, std::memory_order_relaxed);
  }
  return nFrequency;
}

LONGLONG CounterNow() {
  LARGE_INTEGER li{};
  QueryPerformanceCounter(&li);
  return li.QuadPart;
}

// Waits at least nMilliseconds by the performance counter. A sleep counts
// in timer ticks and may end a little early by that clock, and the token
// must not be asked before its time: what is left of the wait then is spun
// (usually nothing).
void Wait(DWORD nMilliseconds) {
  const LONGLONG nEnd = CounterNow() + static_cast<LONGLONG>(nMilliseconds) * CounterFrequency() / 1000;
  Sleep(nMilliseconds);
  while (CounterNow() < nEnd) {
    YieldProcessor();
  }
}

// One command's waits, with the system timer at 1 ms around those shorter
// than a tick only: a token that stays busy or waits for its button is
// polled once a second, and keeping the resolution raised through that
// would cost the machine's power for nothing. (Since Windows 10 2004 the
// raised resolution is the process's own; before, it applied to the whole
// machine, so it is never kept between commands.)
class CTimerResolution {
 public:
  CTimerResolution() = default;
  ~CTimerResolution() { Lower(); }
  CTimerResolution(const CTimerResolution&) = delete;
  CTimerResolution& operator=(const CTimerResolution&) = delete;

  void WaitFor(DWORD nMilliseconds) {
    if (ZiHidWaitNeedsFineTimer(nMilliseconds)) {
      Raise();
    } else {
      Lower();
    }
    Wait(nMilliseconds);
  }

 private:
  void Raise() {
    if (!m_bRaised) m_bRaised = timeBeginPeriod(kPeriodMs) == TIMERR_NOERROR;
  }
  void Lower() {
    if (m_bRaised) timeEndPeriod(kPeriodMs);
    m_bRaised = false;
  }

  static constexpr UINT kPeriodMs = 1;
  bool m_bRaised = false;
};

class CPreparsedData {
 public:
  ~CPreparsedData() {
    if (m_pData != nullptr) HidD_FreePreparsedData(m_pData);
  }
  PHIDP_PREPARSED_DATA* Receive() { return &m_pData; }
  PHIDP_PREPARSED_DATA Get() const { return m_pData; }

 private:
  PHIDP_PREPARSED_DATA m_pData = nullptr;
};

class CHandleOwner {
 public:
  explicit CHandleOwner(HANDLE h = INVALID_HANDLE_VALUE) : m_h(h) {}
  ~CHandleOwner() {
    if (m_h != INVALID_HANDLE_VALUE && m_h != nullptr) CloseHandle(m_h);
  }
  CHandleOwner(const CHandleOwner&) = delete;
  CHandleOwner& operator=(const CHandleOwner&) = delete;
  HANDLE* Receive() { return &m_h; }
  HANDLE Get() const { return m_h; }
  HANDLE Release() { return std::exchange(m_h, INVALID_HANDLE_VALUE); }

 private:
  HANDLE m_h;
};

}  // namespace

CZimoHID::CZimoHID() : CZimoDriver(ZI_DRV_HID) {
  ZiTraceGuidStrings(ZI_TRACE_FLAG_STEP, ZI_TRACE_MSG_ENTRY, kMsgGuidHid, L"CZimoHID::CZimoHID", L"Constructor");
}

CZimoHID::~CZimoHID() {
  ZiTraceGuidStrings(ZI_TRACE_FLAG_STEP, ZI_TRACE_MSG_EXIT, kMsgGuidHid, L"CZimoHID::~CZimoHID", L"Destructor");
  // The handle is closed by ZImoCloseDevice; an object deleted without it
  // (a failed open) never stored one.
}

HRESULT CZimoHID::GetReportIDByLength(DWORD nLen, BYTE* pbyReportId, DWORD* pnReportLen) const {
  static constexpr wchar_t kFunc[] = L"CZimoHID::GetReportIDByLength";
  const HRESULT hr = ZiHidReportForLength(nLen, m_nFeatureReportLen, pbyReportId, pnReportLen);
  if (hr == E_INVALIDARG) {
    ZI_TRACE_FAIL(kFunc, L"Check pbyRepID and pnRepLen is not NULL", L"NULL == pbyRepID || NULL == pnRepLen", hr);
  } else if (hr == NTE_BAD_LEN) {
    ZI_TRACE_FAIL(kFunc, L"Check nCmdlen", L"nCmdlen < BLOCK_BASE_LEN", hr);
  }
  return hr;
}

HRESULT CZimoHID::ZImoEnumDevice(WORD wVID, WORD wPID, char* pszNames, DWORD* pnSize) {
  GUID guidHid{};
  HidD_GetHidGuid(&guidHid);
  const HRESULT hr = ZiFoldResult(EnumDeviceName(guidHid, wVID, wPID, pszNames, pnSize));
  if (hr != ZI_ERR_OK) {
    ZI_TRACE_FAIL(L"CZimoHID::ZImoEnumDevice", L"EnumDeviceName", L"ZI_ERR_OK != hResult", hr);
  }
  return hr;
}

HRESULT CZimoHID::ZImoOpenDevice(const char* pszDevicePath) {
  static constexpr wchar_t kFunc[] = L"CZimoHID::ZImoOpenDevice";
  CHandleOwner device;
  HRESULT hr = ZiFoldResult(OpenDevice(device.Receive(), pszDevicePath));
  if (hr != ZI_ERR_OK) {
    ZI_FAIL(kFunc, L"OpenDevice", L"ZI_ERR_OK != hResult", hr);
  }
  CPreparsedData preparsed;
  if (!HidD_GetPreparsedData(device.Get(), preparsed.Receive())) {
    hr = ZiFoldWin32(GetLastError());
    ZI_FAIL(kFunc, L"HidD_GetPreparsedData", L"!hResult", hr);
  }
  HIDP_CAPS caps{};
  if (HidP_GetCaps(preparsed.Get(), &caps) != HIDP_STATUS_SUCCESS) {
    hr = ZiFoldWin32(GetLastError());
    ZI_FAIL(kFunc, L"HidP_GetCaps", L"!hResult", hr);
  }
  // Keep a handle of a previous open from leaking when the object is reused.
  ZImoCloseDevice();
  m_hDevHandle = device.Release();
  m_nOutputReportLen = caps.OutputReportByteLength;
  m_nInputReportLen = caps.InputReportByteLength;
  m_nFeatureReportLen = caps.FeatureReportByteLength;
  ZiTraceStep(kFunc, L"HidP_GetCaps");
  return ZI_ERR_OK;
}

HRESULT CZimoHID::ZImoGetDeviceID(const char* pszDevicePath, WORD* pwVID, WORD* pwPID) {
  static constexpr wchar_t kFunc[] = L"CZimoHID::ZImoGetDeviceID";
  if (pwVID == nullptr || pwPID == nullptr) {
    ZI_FAIL(kFunc, L"CHECK pwVID and pwPID", L"NULL == pwVID || NULL == pwPID", ZI_ERR_INVALID_PARAMETER);
  }
  CHandleOwner device;
  const HRESULT hr = ZiFoldResult(OpenDevice(device.Receive(), pszDevicePath));
  if (hr != ZI_ERR_OK) {
    ZI_FAIL(kFunc, L"OpenDevice", L"ZI_ERR_OK != hResult", hr);
  }
  HIDD_ATTRIBUTES attributes{};
  attributes.Size = sizeof(attributes);
  if (!HidD_GetAttributes(device.Get(), &attributes)) {
    ZI_FAIL(kFunc, L"HidD_GetAttributes", L"!hResult", ZI_ERR_INVALID_DEVICE);
  }
  *pwVID = attributes.VendorID;
  *pwPID = attributes.ProductID;
  return ZI_ERR_OK;
}

HRESULT CZimoHID::ZImoCheckDevice() {
  static constexpr wchar_t kFunc[] = L"CZimoHID::ZImoCheckDevice";
  if (m_hDevHandle == nullptr || m_hDevHandle == INVALID_HANDLE_VALUE) {
    ZI_FAIL(kFunc, L"CHECK m_hDevHandle", L"!m_hDevHandle", ZI_ERR_INVALID_DEVICE);
  }
  HIDD_ATTRIBUTES attributes{};
  attributes.Size = sizeof(attributes);
  if (!HidD_GetAttributes(m_hDevHandle, &attributes)) {
    ZI_FAIL(kFunc, L"HidD_GetAttributes", L"!hResult", ZiFoldWin32(GetLastError()));
  }
  return ZI_ERR_OK;
}

HRESULT CZimoHID::ZImoSendCommand(const BYTE* pbyCommand, DWORD nCommandLen, BYTE* pbyReply, DWORD* pnReplyLen,
                                  DWORD nTimeoutSeconds) {
  static constexpr wchar_t kFunc[] = L"CZimoHID::ZImoSendCommand";
  if (m_hDevHandle == nullptr || m_hDevHandle == INVALID_HANDLE_VALUE) {
    ZI_FAIL(kFunc, L"CHECK m_hDevHandle", L"!m_hDevHandle", ZI_ERR_INVALID_DEVICE);
  }
  if (pbyCommand == nullptr || pbyReply == nullptr || pnReplyLen == nullptr) {
    ZI_FAIL(kFunc, L"CHECK pbyCmd, pbyRecv and pnRecvLen", L"NULL == pbyCmd || NULL == pbyRecv || NULL == pnRecvLen",
                  ZI_ERR_INVALID_PARAMETER);
  }
  // A frame that does not fit one feature report would reach the token cut
  // short: refuse it instead.
  if (nCommandLen + 1 > m_nFeatureReportLen || nCommandLen + 1 > ZI_HID_BUFFER_LEN) {
    ZI_FAIL(kFunc, L"Check nCmdlen", L"nCmdlen + 1 > FeatureReportByteLength", ZI_ERR_INVALID_LENGTH);
  }
  const ULONGLONG nStart = GetTickCount64();

  m_sendBuffer.fill(0);
  m_recvBuffer.fill(0);
  BYTE byReportId = 0;
  DWORD nReportLen = 0;
  HRESULT hr = ZiFoldResult(GetReportIDByLength(nCommandLen + 1, &byReportId, &nReportLen));
  if (hr != ZI_ERR_OK) {
    ZI_FAIL(kFunc, L"GetReportIDByLength", L"ZI_ERR_OK != hResult", hr);
  }
  m_sendBuffer[0] = byReportId;
  std::copy_n(pbyCommand, nCommandLen, m_sendBuffer.begin() + 1);
  if (!HidD_SetFeature(m_hDevHandle, m_sendBuffer.data(), nReportLen)) {
    hr = ZiFoldWin32(GetLastError());
    ZI_FAIL(kFunc, L"HidD_SetFeature", L"!hResult", hr);
  }

  CTimerResolution resolution;
  const ULONGLONG nTimeoutMs = static_cast<ULONGLONG>(nTimeoutSeconds) * 1000;
  const auto waitWithinTimeout = [&](DWORD nWaitMs) {
    // Never sleep past the time-out: a token that stays busy gets its
    // time-out reply when the time is up, not a second later.
    const ULONGLONG nElapsed = GetTickCount64() - nStart;
    const ULONGLONG nLeft = nElapsed < nTimeoutMs ? nTimeoutMs - nElapsed + 1 : 1;
    resolution.WaitFor(static_cast<DWORD>(std::min<ULONGLONG>(nWaitMs, nLeft)));
  };
  waitWithinTimeout(ZiHidFirstWaitMs({pbyCommand, nCommandLen}));

  BYTE byRecvId = 0;
  DWORD nRecvLen = 0;
  hr = ZiFoldResult(GetReportIDByLength(ZI_HID_BUFFER_LEN, &byRecvId, &nRecvLen));
  if (hr != ZI_ERR_OK) {
    ZI_FAIL(kFunc, L"GetReportIDByLength", L"ZI_ERR_OK != hResult", hr);
  }
  // A device whose feature report is longer than the buffer still only gets
  // the buffer to fill.
  nRecvLen = std::min<DWORD>(nRecvLen, ZI_HID_BUFFER_LEN);

  BYTE* const pbyPayload = m_recvBuffer.data() + 1;
  for (unsigned nBusy = 0;; ++nBusy) {
    if (GetTickCount64() - nStart > nTimeoutMs) {
      static constexpr BYTE kTimeoutReply[] = {ZI_SW_TIMEOUT >> 8, ZI_SW_TIMEOUT & 0xFF, 0x00, 0x00};
      std::copy(std::begin(kTimeoutReply), std::end(kTimeoutReply), pbyPayload);
      ZiTraceNote(kFunc, L"time-out reply");
      break;
    }
    m_recvBuffer[0] = byRecvId;
    if (!HidD_GetFeature(m_hDevHandle, m_recvBuffer.data(), nRecvLen)) {
      hr = ZiFoldWin32(GetLastError());
      ZI_FAIL(kFunc, L"HidD_GetFeature", L"!hResult", hr);
    }
    if (m_recvBuffer[0] != byRecvId) {
      ZI_FAIL(kFunc, L"CHECK report id", L"byRepID != pbyRecv[0]", ZI_ERR_INVALID_DEVICE);
    }
    if (pbyPayload[0] != ZI_HID_BUSY) {
      break;
    }
    waitWithinTimeout(ZiHidBusyWaitMs(nBusy));
  }

  hr = ZiHidTakeReply({pbyPayload, nRecvLen - 1}, pbyReply, pnReplyLen);
  if (hr != ZI_ERR_OK) {
    ZI_FAIL(kFunc, L"CHECK reply length", L"nReplyLen > received || nReplyLen > *pnRecvLen", hr);
  }
  return ZI_ERR_OK;
}
