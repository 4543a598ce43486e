// A trace sink for tests: records every message with its decoded arguments.
// The program's secret scanner still sees every line it records, and gets
// the sink back when the capture ends.
#pragma once

#include <zimo/ZiTrace.h>
#include <zimo/test/TraceSecretScanner.h>

#include <cstring>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace zimo::test {

struct TraceRecord {
  GUID guid{};
  USHORT nMessage = 0;
  ULONG ulFlags = 0;
  std::vector<std::vector<BYTE>> args;  // raw arguments in order

  // Argument i read as a NUL-terminated wide string.
  std::wstring Text(size_t i) const {
    const auto& a = args.at(i);
    std::wstring text(a.size() / sizeof(wchar_t), L'\0');
    std::memcpy(text.data(), a.data(), text.size() * sizeof(wchar_t));
    if (!text.empty() && text.back() == L'\0') text.pop_back();
    return text;
  }
  // Argument i read as a 32-bit value.
  DWORD Value(size_t i) const {
    DWORD v = 0;
    std::memcpy(&v, args.at(i).data(), std::min(sizeof(v), args.at(i).size()));
    return v;
  }
};

class CTraceCapture final : public ITraceSink {
 public:
  explicit CTraceCapture(BYTE byFlags = 0xFF) { ZiTraceAttachSink(this, byFlags); }
  ~CTraceCapture() override { RestoreBaseTraceSink(); }
  CTraceCapture(const CTraceCapture&) = delete;
  CTraceCapture& operator=(const CTraceCapture&) = delete;

  void SendMessage(TRACEHANDLE hLogger, ULONG ulFlags, const GUID& guid, USHORT nMessage,
                   std::span<const ZiTraceArg> args) override {
    ForwardToProgramTraceScanner(hLogger, ulFlags, guid, nMessage, args);
    TraceRecord record{guid, nMessage, ulFlags, {}};
    for (const ZiTraceArg& arg : args) {
      const auto* pby = static_cast<const BYTE*>(arg.pvData);
      record.args.emplace_back(pby, pby + arg.cbData);
    }
    std::lock_guard lock(m_lock);
    m_records.push_back(std::move(record));
  }

  std::vector<TraceRecord> Records() const {
    std::lock_guard lock(m_lock);
    return m_records;
  }
  void Clear() {
    std::lock_guard lock(m_lock);
    m_records.clear();
  }
  // True when the first argument of some message contains every piece.
  bool HasLine(std::initializer_list<std::wstring_view> pieces) const {
    for (const auto& r : Records()) {
      if (r.args.empty()) continue;
      const std::wstring text = r.Text(0);
      bool bAll = true;
      for (const std::wstring_view piece : pieces) bAll = bAll && text.find(piece) != std::wstring::npos;
      if (bAll) return true;
    }
    return false;
  }
  // True when the first argument of some message is exactly this text.
  bool HasText(const std::wstring& text) const {
    for (const auto& r : Records()) {
      if (!r.args.empty() && r.Text(0) == text) return true;
    }
    return false;
  }

 private:
  mutable std::mutex m_lock;
  std::vector<TraceRecord> m_records;
};

// A failure line "[source(line):] entry - step [Reason:reason]" taken apart.
struct SFailureLine {
  std::wstring strSource;  // "MiddlewareDevice.cpp"
  std::wstring strPlace;   // "MiddlewareDevice.cpp(57) VerifyPIN": where, and for which entry
  std::wstring strCheck;   // "CHECK pszPin [Reason:!pszPin]"
};

// The first failure line the capture holds, if any.
inline std::optional<SFailureLine> FirstFailureLine(const CTraceCapture& capture) {
  for (const auto& r : capture.Records()) {
    if (r.args.empty()) continue;
    const std::wstring text = r.Text(0);
    const size_t nOpen = text.find(L'(');
    const size_t nClose = text.find(L"):] ");
    if (text.empty() || text[0] != L'[' || nOpen == std::wstring::npos || nClose == std::wstring::npos ||
        nOpen > nClose) {
      continue;
    }
    const size_t nEntry = nClose + 4;
    const size_t nDash = text.find(L" - ", nEntry);
    if (nDash == std::wstring::npos) continue;
    return SFailureLine{text.substr(1, nOpen - 1),
                        text.substr(1, nClose) + L" " + text.substr(nEntry, nDash - nEntry),
                        text.substr(nDash + 3)};
  }
  return std::nullopt;
}

}  // namespace zimo::test
