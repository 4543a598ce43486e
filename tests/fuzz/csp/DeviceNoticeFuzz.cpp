// Feeds arbitrary bytes to the readers of what other processes and the
// platform send a window about tokens:
//   - a device notice: the first 8 bytes its code (little-endian), the
//     rest its serial number bytes;
//   - a device-interface record: the bytes as they are, and again with the
//     declared size set to their count;
//   - an interface path: the bytes after the first as UTF-16 units, for the
//     ids scanner and the CCID reader-name scanner (prefix by the first
//     byte).
// A reader must stay inside what it was given, say why it refused, and
// hand out only what the input holds, NUL-terminated within its buffer.
#include <zimo/csp/notices/DeviceNoticeReaders.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace {

using WideView = std::basic_string_view<WCHAR>;

constexpr WCHAR kPrefixes[4][8] = {{0}, {'V', 'e', 'm', 'o', 0}, {'V', 'e', 'm', 'o', ' ', 'C', 'C', 0}, {'_', 0}};

template <size_t N>
size_t TerminatedLength(const WCHAR (&sz)[N]) {
  const WCHAR* pEnd = std::find(sz, sz + N, WCHAR{0});
  if (pEnd == sz + N) __builtin_trap();  // not terminated within its buffer
  return static_cast<size_t>(pEnd - sz);
}

void Notice(std::span<const uint8_t> input) {
  ULONGLONG ullCode = 0;
  const size_t cbCode = std::min<size_t>(input.size(), 8);
  for (size_t i = 0; i < cbCode; ++i) ullCode |= static_cast<ULONGLONG>(input[i]) << (8 * i);
  const std::span<const uint8_t> payload = input.subspan(cbCode);
  // The payload in a buffer of its own size: a read past it is reported.
  std::vector<uint8_t> data(payload.begin(), payload.end());
  SCSPNotice notice;
  std::memset(&notice, 0x5A, sizeof(notice));
  const wchar_t* pszStep = nullptr;
  const HRESULT hr = ReadCSPNoticeFields(ullCode, data.empty() ? nullptr : data.data(), static_cast<DWORD>(data.size()),
                                         &notice, &pszStep);
  if (hr != S_OK) {
    if (hr != E_INVALIDARG || pszStep == nullptr || notice.dwCode != 0 || notice.cchSerial != 0 ||
        notice.szSerial[0] != '\0') {
      __builtin_trap();
    }
    return;
  }
  if (ullCode != notice.dwCode || !IsCSPNoticeCode(notice.dwCode) || notice.cchSerial != data.size() ||
      notice.cchSerial >= CSP_NOTICE_SERIAL_BYTES || notice.szSerial[notice.cchSerial] != '\0' ||
      std::memchr(notice.szSerial, 0, notice.cchSerial) != nullptr ||
      (!data.empty() && std::memcmp(data.data(), notice.szSerial, data.size()) != 0)) {
    __builtin_trap();
  }
}

void Record(std::vector<uint8_t> record) {
  WCHAR wszPath[CSP_INTERFACE_PATH_CHARS];
  std::fill(std::begin(wszPath), std::end(wszPath), WCHAR{0x5A5A});
  if (!ReadDeviceInterfaceRecord(record, wszPath)) {
    if (wszPath[0] != 0) __builtin_trap();
    return;
  }
  const size_t cch = TerminatedLength(wszPath);
  const DWORD dwSize = static_cast<DWORD>(record[0] | (record[1] << 8) | (record[2] << 16) |
                                          (static_cast<DWORD>(record[3]) << 24));
  // The path and its NUL lie inside the declared size.
  if (cch == 0 || dwSize > record.size() || CSP_RECORD_NAME_OFFSET + 2 * (cch + 1) > dwSize) __builtin_trap();
  for (size_t i = 0; i < cch; ++i) {
    const size_t nAt = CSP_RECORD_NAME_OFFSET + 2 * i;
    if (wszPath[i] != static_cast<WCHAR>(record[nAt] | (record[nAt + 1] << 8))) __builtin_trap();
  }
}

void Paths(std::span<const uint8_t> input) {
  if (input.empty()) return;
  std::vector<WCHAR> path;
  for (size_t i = 1; i + 1 < input.size(); i += 2) path.push_back(static_cast<WCHAR>(input[i] | (input[i + 1] << 8)));
  path.push_back(0);
  const WideView whole(path.data());

  WCHAR wszBus[9], wszVid[9], wszPid[9];
  std::fill(std::begin(wszBus), std::end(wszBus), WCHAR{0x5A5A});
  std::fill(std::begin(wszVid), std::end(wszVid), WCHAR{0x5A5A});
  std::fill(std::begin(wszPid), std::end(wszPid), WCHAR{0x5A5A});
  if (ScanInterfacePath(path.data(), wszBus, wszVid, wszPid)) {
    for (const auto* pField : {&wszBus, &wszVid, &wszPid}) {
      const size_t cch = TerminatedLength(*pField);
      if (cch == 0 || cch > 8 || whole.find(WideView(*pField, cch)) == WideView::npos) __builtin_trap();
    }
  } else {
    // A refusal may leave what it scanned, terminated.
    TerminatedLength(wszBus);
    TerminatedLength(wszVid);
    TerminatedLength(wszPid);
  }

  const WCHAR* pszPrefix = kPrefixes[input[0] % 4];
  WCHAR wszName[CSP_READER_NAME_CHARS];
  std::fill(std::begin(wszName), std::end(wszName), WCHAR{0x5A5A});
  const BOOL bMatch = ScanCCIDReaderName(path.data(), pszPrefix, wszName);
  const size_t cchName = TerminatedLength(wszName);
  const WideView name(wszName, cchName);
  if (name.find(WCHAR{'_'}) != WideView::npos) __builtin_trap();
  const WideView prefix(pszPrefix);
  if (bMatch ? name.substr(0, prefix.size()) != prefix : cchName != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pbyData, size_t nSize) {
  const std::span<const uint8_t> input(pbyData, nSize);
  Notice(input);
  std::vector<uint8_t> record(input.begin(), input.end());
  Record(record);
  if (record.size() >= 4) {
    const auto n = static_cast<DWORD>(record.size());
    for (int i = 0; i < 4; ++i) record[i] = static_cast<uint8_t>(n >> (8 * i));
    Record(std::move(record));
  }
  Paths(input);
  return 0;
}
