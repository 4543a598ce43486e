// ChangeUserPIN and its steps. Everything a call needs (the configuration
// record, the trace registration, the device list) is set up inside the
// call and given back before it returns, so the library holds nothing
// between calls and its DllMain has nothing to do but keep the module
// handle: no lock is ever waited for under the loader lock.
#include <zimo/pinapi/PinChange.h>

#include <zimo/CSPConfiguration.h>
#include <zimo/CSPDeviceLock.h>
#include <zimo/CSPNotice.h>
#include <zimo/CSPTrace.h>
#include <zimo/CSPUtil.h>
#include <zimo/SoftCrypto.h>
#include <zimo/ZiMiddleware.h>
#include <zimo/ZiSecureBuffer.h>
#include <zimo/pinapi/UserPinRules.h>
#include <zimo/pinapi/VemoAPI.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

namespace zimo::pinapi {

namespace {

constexpr DWORD kUserPinType = 1;

HINSTANCE g_hModule = nullptr;

// Whole calls run one after another in a process: the device list, the
// configuration record and the trace registration are the process's own and
// are set up and torn down by each call. A slim lock needs no set-up, so
// DllMain has nothing to prepare; the owner's thread id turns a call made
// from inside a call (a notice handler of this thread calling again) into a
// refusal instead of a self-deadlock.
SRWLOCK g_callLock = SRWLOCK_INIT;
std::atomic<DWORD> g_dwCallOwner{0};

class CCallGuard {
 public:
  CCallGuard() {
    if (g_dwCallOwner.load() == GetCurrentThreadId()) return;
    AcquireSRWLockExclusive(&g_callLock);
    g_dwCallOwner.store(GetCurrentThreadId());
    m_bOwned = true;
  }
  ~CCallGuard() {
    if (!m_bOwned) return;
    g_dwCallOwner.store(0);
    ReleaseSRWLockExclusive(&g_callLock);
  }
  CCallGuard(const CCallGuard&) = delete;
  CCallGuard& operator=(const CCallGuard&) = delete;
  bool Owned() const { return m_bOwned; }

 private:
  bool m_bOwned = false;
};

// The trace provider is registered for the length of one call.
class CTraceRegistration {
 public:
  CTraceRegistration() { ZiTraceRegister(); }
  ~CTraceRegistration() { ZiTraceUnregister(); }
  CTraceRegistration(const CTraceRegistration&) = delete;
  CTraceRegistration& operator=(const CTraceRegistration&) = delete;
};

// A PIN copied out of the caller's memory into storage that is wiped when
// the step ends, however it ends.
struct SPinCopy {
  CSecureBuffer bytes;
  std::optional<std::span<const char>> Span() const {
    if (!m_bPresent) return std::nullopt;
    return std::span<const char>(reinterpret_cast<const char*>(bytes.data()), m_nLength);
  }
  // Copies a PIN of at most nMaxLength bytes; a missing or longer PIN is
  // left absent (the length rules refuse it). False when out of memory.
  bool Take(const char* pszPin, std::size_t nMaxLength) {
    const auto length = MeasurePin(pszPin, nMaxLength);
    if (!length || *length > nMaxLength) return true;
    const std::size_t nLength = *length;
    if (!bytes.Allocate(nLength + 1) || bytes.size() <= nLength) return false;
    std::copy_n(pszPin, nLength, reinterpret_cast<char*>(bytes.data()));
    m_nLength = nLength;
    m_bPresent = true;
    return true;
  }
  const char* c_str() const { return reinterpret_cast<const char*>(bytes.data()); }
  std::size_t size() const { return m_nLength; }

 private:
  std::size_t m_nLength = 0;
  bool m_bPresent = false;
};

// The UTF-16 form of a PIN, in storage wiped with pBuffer: an empty span
// when the bytes are not UTF-8 (the character rule then fails); nullopt
// with *phResult set when there was no memory for it.
std::optional<std::span<const wchar_t>> ToUtf16(std::span<const char> pin, CSecureBuffer* pBuffer, HRESULT* phResult) {
  *phResult = S_OK;
  const int nBytes = static_cast<int>(pin.size());
  if (!pBuffer->Allocate((pin.size() + 1) * sizeof(wchar_t))) {
    *phResult = E_OUTOFMEMORY;
    return std::nullopt;
  }
  auto* const pwsz = reinterpret_cast<wchar_t*>(pBuffer->data());
  const int nChars = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, pin.data(), nBytes, pwsz, nBytes);
  if (nChars <= 0) return std::span<const wchar_t>();
  return std::span<const wchar_t>(pwsz, static_cast<std::size_t>(nChars));
}

SUserPinRules ConfiguredRules() {
  const CSPPinPolicy& policy = GlobalConfiguration.pinPolicy;
  SUserPinRules rules;
  rules.nMinLength = policy.dwMinPinLength;
  rules.nMinNewLength = policy.dwMinNewPinLength;
  rules.nMaxLength = policy.dwMaxPinLength;
  rules.defaultPin = std::string_view(policy.szDefaultUserPin, strnlen(policy.szDefaultUserPin, CSP_CONFIG_PIN_CHARS));
  return rules;
}

// What ChangeVemoDevicePIN does under the device lock. *pdwNotice is the
// notice to send once the lock is free (0: none), szSerial its payload.
HRESULT ChangeUnderLock(const wchar_t* kFn, CDeviceHandle* pDevice, const char* szCurPIN, const char* szNewPIN,
                        DWORD* pdwNotice, char (&szSerial)[CSP_NOTICE_SERIAL_BYTES]) {
  if (pDevice == nullptr) return Fail(kFn, L"Check DeviceHandle", E_INVALIDARG);
  Pass(kFn, L"Check DeviceHandle");

  const SUserPinRules rules = ConfiguredRules();
  SPinCopy current;
  SPinCopy next;
  if (!current.Take(szCurPIN, rules.nMaxLength) || !next.Take(szNewPIN, rules.nMaxLength)) {
    return Fail(kFn, L"Allocate buffer", E_OUTOFMEMORY);
  }
  CSecureBuffer utf16;
  std::optional<std::span<const wchar_t>> nextUtf16;
  if (next.Span()) {
    HRESULT hConvert = S_OK;
    nextUtf16 = ToUtf16(*next.Span(), &utf16, &hConvert);
    if (FAILED(hConvert)) return Fail(kFn, L"UTF8ToUTF16", hConvert);
  }
  const SUserPinVerdict verdict = CheckUserPinChange(rules, current.Span(), next.Span(), nextUtf16);
  if (!verdict.bPassed) return Fail(kFn, verdict.pszStep, verdict.hResult);
  Pass(kFn, L"Check new PIN match the regular expression");

  const PFN_CSP_WEAK_PIN pfnWeakPin = GlobalConfiguration.hooks.pfnWeakPin;
  if (pfnWeakPin != nullptr) {
    if (pfnWeakPin(next.c_str()) == 1) return Fail(kFn, L"Check new PIN is weak PIN", USER_PIN_E_REFUSED);
    Pass(kFn, L"Check new PIN is weak PIN");
  }

  // The state read when the token was loaded may be stale by now: another
  // process may have changed the PIN between the load and this lock. Asking
  // the token under the lock keeps a second change from spending a try of
  // the new PIN with the default one.
  HRESULT hResult = pDevice->UpdatePINState();
  if (FAILED(hResult)) return Fail(kFn, L"UpdatePINState", hResult);
  if ((pDevice->GetPINState() & DPS_USER_PIN_DEFAULT) == 0) {
    return Fail(kFn, L"Check Default PIN state", VEMOAPI_E_NOT_DEFAULT);
  }
  Pass(kFn, L"Check Default PIN state");

  DWORD dwContext = 0;
  const HRESULT hDevice = ::ChangePinEx(pDevice->GetDeviceContext(), static_cast<BYTE>(kUserPinType), current.c_str(),
                                        static_cast<BYTE>(current.size()), next.c_str(), static_cast<BYTE>(next.size()),
                                        &CSPOperationCallback, &dwContext);
  if (hDevice >= 0) {
    hResult = S_OK;
    Pass(kFn, L"Midware.ChangePINEx");
  } else {
    hResult = Fail(kFn, L"Midware.ChangePINEx", MapMidwareError(hDevice, hDevice));
  }

  if (const char* pszSerial = pDevice->GetSerialNumber(); pszSerial != nullptr) {
    const std::size_t cch = strnlen(pszSerial, CSP_NOTICE_SERIAL_BYTES - 1);
    std::memcpy(szSerial, pszSerial, cch);
    szSerial[cch] = '\0';
  }
  if (hResult == S_OK) {
    *pdwNotice = BMC_USER_PIN_CHANGED;
  } else if (hResult == VEMOAPI_E_PIN_LOCKED) {
    *pdwNotice = BMC_USER_PIN_LOCKED;
  } else if (hResult == VEMOAPI_E_WRONG_PIN) {
    LONG lTriesLeft = 0;
    if (FAILED(pDevice->GetDevicePINInfo(kUserPinType, &lTriesLeft, nullptr, nullptr))) lTriesLeft = 0;
    if (lTriesLeft <= 0) {
      hResult = VEMOAPI_E_PIN_LOCKED;
      *pdwNotice = BMC_USER_PIN_LOCKED;
    }
  }
  return hResult;
}

}  // namespace

void SetModuleHandle(HINSTANCE hModule) { g_hModule = hModule; }

void InitializeConfiguration() {
  static constexpr wchar_t kFn[] = L"InitializeConfiguration";
  CSPTraceHelper scope(kFn);
  ResetConfiguration();
  if (FAILED(ReadModuleVersion(g_hModule, GlobalConfiguration.device.wszModuleVersion))) {
    GlobalConfiguration.device.wszModuleVersion[0] = L'\0';
  }
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Zimo API version: %ws", GlobalConfiguration.device.wszModuleVersion);
  // The CSP's values (the module version above gives the version number),
  // then this library's differences: it works on the tokens itself, shows
  // no dialog and has no weak-PIN hook.
  ::InitializeConfiguration(nullptr);
  GlobalConfiguration.identity.dwDelegated = 0;
  GlobalConfiguration.hooks.pfnPopupDialog = nullptr;
  GlobalConfiguration.hooks.pfnWeakPin = nullptr;
}

HRESULT LoadUKey(CDeviceHandle** ppDevice) {
  static constexpr wchar_t kFn[] = L"LoadUKey";
  CSPTraceHelper scope(kFn);
  HRESULT hResult = CDeviceHandle::LoadAllDevices();
  if (FAILED(hResult)) return Fail(kFn, L"LoadAllDevices", hResult);
  Pass(kFn, L"LoadAllDevices");

  CDeviceHandle** ppDevices = nullptr;
  const DWORD dwCount = CDeviceHandle::GetAllDeviceHandles(&ppDevices);
  const std::unique_ptr<CDeviceHandle*[]> devices(ppDevices);
  if (dwCount == 0 || ppDevices == nullptr) {
    hResult = Fail(kFn, L"No device", VEMOAPI_E_NO_TOKEN);
  } else {
    Pass(kFn, L"No device");
    if (dwCount != 1) {
      hResult = Fail(kFn, L"Too many devices", VEMOAPI_E_TOO_MANY_TOKENS);
    } else {
      Pass(kFn, L"Too many devices");
      if (ppDevice != nullptr) *ppDevice = ppDevices[0];
      hResult = S_OK;
    }
  }
  if (ppDevices != nullptr) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Delete buffer: %p", static_cast<void*>(ppDevices));
  }
  return hResult;
}

HRESULT ChangeVemoDevicePIN(CDeviceHandle* pDevice, const char* szCurPIN, const char* szNewPIN) {
  static constexpr wchar_t kFn[] = L"ChangeVemoDevicePIN";
  CSPTraceHelper scope(kFn);
  DWORD dwNotice = 0;
  char szSerial[CSP_NOTICE_SERIAL_BYTES] = {};
  HRESULT hResult;
  {
    CGlobalMutexLock lock;
    hResult = ChangeUnderLock(kFn, pDevice, szCurPIN, szNewPIN, &dwNotice, szSerial);
  }
  // Sent once the device lock is free: a recipient that answers late, or
  // that does token work of its own on the notice, never holds up every
  // other process's token work.
  if (dwNotice != 0) {
    NotifyCSPAndMgrWindows(static_cast<BroadcastMessageCode>(dwNotice), CSP_NOTICE_TO_ALL, szSerial,
                           GlobalConfiguration.identity.wszInstanceId);
  }
  return hResult;
}

HRESULT CSPOperationCallback(DWORD /*dwOperationCode*/, void* /*pCSPContext*/, void* /*pMiddlewareContext*/) {
  CSPTraceHelper scope(L"CSPOperationCallback");
  return VEMOAPI_E_BUTTON;
}

HRESULT ChangeUserPIN(const char* szCurPIN, const char* szNewPIN) {
  CCallGuard guard;
  if (!guard.Owned()) return VEMOAPI_E_BUSY;
  CTraceRegistration registration;
  static constexpr wchar_t kFn[] = L"ChangeUserPIN";
  CSPTraceHelper scope(kFn);
  // The library's only way in, before its first OpenSSL call: a call still
  // running on an application's thread when its exit() runs must not meet
  // OpenSSL cleaned up under it.
  ZiStartCryptoWithoutExitHandler();
  InitializeConfiguration();

  CDeviceHandle* pDevice = nullptr;
  HRESULT hResult = LoadUKey(&pDevice);
  if (FAILED(hResult)) {
    Fail(kFn, L"LoadUKey", hResult);
  } else {
    Pass(kFn, L"LoadUKey");
    hResult = ChangeVemoDevicePIN(pDevice, szCurPIN, szNewPIN);
    if (hResult < 0) {
      Fail(kFn, L"ChangeVemoDevicePIN", hResult);
    } else {
      Pass(kFn, L"ChangeVemoDevicePIN");
      hResult = S_OK;
    }
  }
  CDeviceHandle::UnloadAllDevices();
  return hResult;
}

}  // namespace zimo::pinapi
