// The readers of device notices, device-interface records and interface
// paths.
#include <zimo/csp/notices/DeviceNoticeReaders.h>

#include <cstring>
#include <string_view>

namespace {

using WideView = std::basic_string_view<WCHAR>;

// An ASCII literal in the platform's wide character type (wchar_t on
// Windows, char16_t elsewhere).
template <size_t N>
struct CWide {
  WCHAR sz[N] = {};
  constexpr CWide(const char (&s)[N]) {
    for (size_t i = 0; i < N; ++i) sz[i] = static_cast<WCHAR>(s[i]);
  }
  constexpr WideView View() const { return WideView(sz, N - 1); }
};

constexpr CWide kLocalPrefix("\\\\?\\");
constexpr CWide kDevicePrefix("\\\\.\\");
constexpr CWide kCcidPrefix("\\\\?\\SWD#ScDeviceEnum#");
constexpr CWide kVid("#VID_");
constexpr CWide kPid("&PID_");
constexpr CWide kHash("#");
constexpr CWide kAmp("&");
constexpr CWide kAmpHash("&#");
constexpr WCHAR kEmpty[1] = {0};

// Copies up to nMax characters that are not in stop into a buffer of
// nMax + 1; the count copied (0: nothing, like a failed %[ conversion).
size_t ScanSet(const WCHAR*& pwsz, WideView stop, WCHAR* pwszOut, size_t nMax) {
  size_t n = 0;
  while (n < nMax && pwsz[n] != 0 && stop.find(pwsz[n]) == WideView::npos) {
    pwszOut[n] = pwsz[n];
    ++n;
  }
  pwszOut[n] = 0;
  pwsz += n;
  return n;
}

bool ScanLiteral(const WCHAR*& pwsz, WideView literal) {
  for (size_t i = 0; i < literal.size(); ++i) {
    if (pwsz[i] != literal[i]) return false;  // a NUL in the text ends it here
  }
  pwsz += literal.size();
  return true;
}

DWORD ReadLe32(std::span<const BYTE> bytes, size_t nAt) {
  return static_cast<DWORD>(bytes[nAt]) | (static_cast<DWORD>(bytes[nAt + 1]) << 8) |
         (static_cast<DWORD>(bytes[nAt + 2]) << 16) | (static_cast<DWORD>(bytes[nAt + 3]) << 24);
}

HRESULT Refuse(SCSPNotice* pNotice, const wchar_t** ppszFailedStep, const wchar_t* pszStep) {
  *pNotice = SCSPNotice{};
  if (ppszFailedStep != nullptr) *ppszFailedStep = pszStep;
  return E_INVALIDARG;
}

}  // namespace

HRESULT ReadCSPNoticeFields(ULONGLONG ullCode, const void* pvData, DWORD cbData, SCSPNotice* pNotice,
                            const wchar_t** ppszFailedStep) {
  if (pNotice == nullptr) {
    if (ppszFailedStep != nullptr) *ppszFailedStep = L"Check parameter";
    return E_POINTER;
  }
  // The whole code counts: one with bits above the low 32 is no notice.
  if (ullCode > 0xFFFFFFFFull || !IsCSPNoticeCode(static_cast<DWORD>(ullCode))) {
    return Refuse(pNotice, ppszFailedStep, L"Check notice code");
  }
  if (cbData >= CSP_NOTICE_SERIAL_BYTES) return Refuse(pNotice, ppszFailedStep, L"Check serial number length");
  if (cbData != 0 && pvData == nullptr) return Refuse(pNotice, ppszFailedStep, L"Check serial number data");
  if (cbData != 0 && std::memchr(pvData, 0, cbData) != nullptr) {
    return Refuse(pNotice, ppszFailedStep, L"Check serial number characters");
  }
  *pNotice = SCSPNotice{};
  pNotice->dwCode = static_cast<DWORD>(ullCode);
  pNotice->cchSerial = cbData;
  if (cbData != 0) std::memcpy(pNotice->szSerial, pvData, cbData);
  pNotice->szSerial[cbData] = '\0';
  return S_OK;
}

BOOL ReadDeviceInterfaceRecord(std::span<const BYTE> record, WCHAR (&wszPath)[CSP_INTERFACE_PATH_CHARS]) {
  wszPath[0] = 0;
  if (record.size() < CSP_RECORD_HEADER_BYTES) return FALSE;
  const DWORD dwSize = ReadLe32(record, 0);
  if (dwSize > record.size() || dwSize < CSP_RECORD_NAME_OFFSET + 2 ||
      ReadLe32(record, 4) != CSP_RECORD_DEVICE_INTERFACE) {
    return FALSE;
  }
  const size_t cchRecord = (dwSize - CSP_RECORD_NAME_OFFSET) / 2;
  const auto unitAt = [&](size_t i) {
    const size_t nAt = CSP_RECORD_NAME_OFFSET + 2 * i;
    return static_cast<WCHAR>(record[nAt] | (record[nAt + 1] << 8));
  };
  size_t cch = 0;
  while (cch < cchRecord && cch < CSP_INTERFACE_PATH_CHARS && unitAt(cch) != 0) ++cch;
  // No NUL inside the record, or a path too long to hold: not one of ours.
  if (cch == 0 || cch >= CSP_INTERFACE_PATH_CHARS || cch >= cchRecord) return FALSE;
  for (size_t i = 0; i < cch; ++i) wszPath[i] = unitAt(i);
  wszPath[cch] = 0;
  return TRUE;
}

BOOL ScanInterfacePath(LPCWSTR pwszPath, WCHAR (&wszBus)[9], WCHAR (&wszVid)[9], WCHAR (&wszPid)[9]) {
  wszBus[0] = wszVid[0] = wszPid[0] = 0;
  if (pwszPath == nullptr) return FALSE;
  const WCHAR* p = pwszPath;
  if (!ScanLiteral(p, kLocalPrefix.View()) && !ScanLiteral(p, kDevicePrefix.View())) return FALSE;
  // The bus: the last component before the first '#'.
  const WCHAR* pHash = p;
  while (*pHash != 0 && *pHash != u'#') ++pHash;
  if (*pHash == 0) return FALSE;
  for (const WCHAR* q = p; q < pHash; ++q) {
    if (*q == u'\\') p = q + 1;
  }
  if (ScanSet(p, kHash.View(), wszBus, 8) == 0) return FALSE;
  if (!ScanLiteral(p, kVid.View())) return FALSE;
  if (ScanSet(p, kAmp.View(), wszVid, 8) == 0) return FALSE;
  if (!ScanLiteral(p, kPid.View())) return FALSE;
  if (ScanSet(p, kAmpHash.View(), wszPid, 8) == 0) return FALSE;
  // A field longer than 8 characters is not an id of a token.
  return (*p == 0 || *p == u'&' || *p == u'#') ? TRUE : FALSE;
}

BOOL ScanCCIDReaderName(LPCWSTR pwszPath, LPCWSTR pwszPrefix, WCHAR (&wszName)[CSP_READER_NAME_CHARS]) {
  wszName[0] = 0;
  const WCHAR* p = pwszPath != nullptr ? pwszPath : kEmpty;
  if (ScanLiteral(p, kCcidPrefix.View())) {
    const WCHAR* q = p;
    if (*q == u'-' || *q == u'+') ++q;
    const WCHAR* pDigits = q;
    while (*q >= u'0' && *q <= u'9') ++q;
    if (q > pDigits && *q == u'_') {
      ++q;
      ScanSet(q, kHash.View(), wszName, CSP_READER_NAME_CHARS - 1);
    }
  }
  for (WCHAR* pch = wszName; *pch != 0; ++pch) {
    if (*pch == u'_') *pch = u' ';
  }
  const WideView prefix = pwszPrefix != nullptr ? WideView(pwszPrefix) : WideView();
  if (!prefix.empty() && WideView(wszName).substr(0, prefix.size()) != prefix) {
    wszName[0] = 0;
    return FALSE;
  }
  return TRUE;
}
