/*
 * Collects every non-empty argument of each traced message and searches them, on demand, for
 * registered secrets as raw bytes, narrowed text, hex digits and joined hex-dump lines.
 * SendMessage stores arguments and builds one dump per thread, and Scan closes the open dumps and
 * runs an index of the secrets over all that was kept. ReportProgramTraceFindings fetches the
 * registry's secrets just before scanning, so a secret may be registered after the line that shows
 * it. One scanner serves the whole program, attached as the trace sink while it is installed and
 * not paused; its lock lets several threads trace at once.
 */
#include <zimo/test/TraceSecretScanner.h>

#include <atomic>
#include <bitset>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_map>

namespace zimo::test {

namespace {

constexpr std::size_t kReportLineChars = 200;
constexpr std::size_t kDumpBytesPerLine = 16;
// A line of bare two-digit tokens counts as a dump line from this many on,
// so words such as "be" or "ad" in prose do not.
constexpr std::size_t kMinGenericDumpTokens = 4;

int HexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

bool IsHexSeparator(char ch) { return ch == ' ' || ch == ':' || ch == '-' || ch == ',' || ch == '.' || ch == '\t'; }

// The argument as the platform's wide string (NUL-terminated), narrowed one
// character to one byte; characters past 0xFF become 0x01, which no secret
// form matches through. False when the argument is no wide string.
bool NarrowWideArgument(const std::string& strRaw, std::string* pstrText) {
  // Only the size and the last unit are tested, so a number can pass as text: with two-byte
  // little-endian wchar_t, the 4-byte value 0x41 reads as "A". Scan searches the raw bytes as
  // well, so nothing is lost by that.
  if (strRaw.size() < sizeof(wchar_t) || strRaw.size() % sizeof(wchar_t) != 0) return false;
  const std::size_t cch = strRaw.size() / sizeof(wchar_t);
  std::vector<wchar_t> text(cch);
  std::memcpy(text.data(), strRaw.data(), strRaw.size());
  if (text.back() != L'\0') return false;
  pstrText->clear();
  for (std::size_t i = 0; i + 1 < cch; ++i) {
    const auto u = static_cast<std::uint32_t>(text[i]);
    pstrText->push_back(u <= 0xFF ? static_cast<char>(u) : '\x01');
  }
  return true;
}

// Pairs digits from nFirst on and drops an odd one at the end: 1 2 3 4 5 gives 12 34 from 0 and 23
// 45 from 1.
std::string DecodeNibbles(const std::vector<std::uint8_t>& nibbles, std::size_t nFirst) {
  std::string strBytes;
  for (std::size_t i = nFirst; i + 1 < nibbles.size(); i += 2) {
    strBytes.push_back(static_cast<char>((nibbles[i] << 4) | nibbles[i + 1]));
  }
  return strBytes;
}

// Runs of hexadecimal digits in the text, separators and "0x" prefixes
// skipped, each decoded from its first and from its second digit.
std::vector<std::string> HexRuns(const std::string& strText) {
  std::vector<std::string> runs;
  std::vector<std::uint8_t> nibbles;
  const auto endRun = [&] {
    // A secret needs two digits a byte, so a shorter run cannot hold one. The second decoding
    // covers a stray digit before the secret: "1 AB CD" pairs as 1A BC from the first digit, but
    // as AB CD from the second.
    if (nibbles.size() >= 2 * kMinTraceSecretBytes) {
      runs.push_back(DecodeNibbles(nibbles, 0));
      runs.push_back(DecodeNibbles(nibbles, 1));
    }
    nibbles.clear();
  };
  for (std::size_t i = 0; i < strText.size(); ++i) {
    const char ch = strText[i];
    const int nValue = HexValue(ch);
    if (nValue >= 0) {
      // A zero counts as a prefix only when no hex digit stands before it. "0x12, 0x34" therefore
      // joins into 12 34, while in "100x" the last zero is data and the x ends the run.
      const bool bPrefix = ch == '0' && i + 1 < strText.size() && (strText[i + 1] == 'x' || strText[i + 1] == 'X') &&
                           (i == 0 || HexValue(strText[i - 1]) < 0);
      if (bPrefix) {
        ++i;
        continue;
      }
      nibbles.push_back(static_cast<std::uint8_t>(nValue));
    } else if (!IsHexSeparator(ch)) {
      endRun();
    }
  }
  endRun();
  return runs;
}

// Checks the bounds itself, so callers may pass an index at or past the end.
bool IsHexPair(const std::string& s, std::size_t i) {
  return i + 1 < s.size() && HexValue(s[i]) >= 0 && HexValue(s[i + 1]) >= 0;
}

// The data bytes of a hex-dump line, or nothing. The provider's dump line
// is "<prefix> 0x<address> xx xx ... <printable column>", 16 bytes a line;
// its printable column is left out. Other lines count when they hold a run
// of bare two-digit tokens.
std::string DumpBytes(const std::string& strText) {
  std::string strBytes;
  // The provider's form: an address of at least 8 digits, one blank, then
  // up to 16 "xx " groups.
  for (std::size_t nAt = strText.find("0x"); nAt != std::string::npos; nAt = strText.find("0x", nAt + 2)) {
    std::size_t i = nAt + 2;
    while (i < strText.size() && HexValue(strText[i]) >= 0) ++i;
    // A shorter number, such as "0x1234", is passed over and the search goes on at the next "0x".
    if (i - (nAt + 2) < 8 || i >= strText.size() || strText[i] != ' ') continue;
    ++i;
    // Each pair must have a blank after it. The limit of 16 stops a full line before its printable
    // column, even if that column starts with what looks like another pair.
    for (std::size_t n = 0; n < kDumpBytesPerLine && IsHexPair(strText, i) && i + 2 < strText.size() &&
                            strText[i + 2] == ' ';
         ++n, i += 3) {
      strBytes.push_back(static_cast<char>((HexValue(strText[i]) << 4) | HexValue(strText[i + 1])));
    }
    if (!strBytes.empty()) return strBytes;
  }
  // Any other dump: the longest run of whitespace-separated two-digit tokens.
  std::string strRun;
  std::size_t nRunTokens = 0;
  std::size_t nBestTokens = 0;
  std::size_t i = 0;
  // The bound includes the end of the text: after trailing blanks one more pass sees an empty
  // token, which closes the run. A text that ends in a token leaves by the break instead, with its
  // run still open for the comparison after the loop.
  while (i <= strText.size()) {
    while (i < strText.size() && (strText[i] == ' ' || strText[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < strText.size() && strText[j] != ' ' && strText[j] != '\t') ++j;
    if (j - i == 2 && IsHexPair(strText, i)) {
      strRun.push_back(static_cast<char>((HexValue(strText[i]) << 4) | HexValue(strText[i + 1])));
      ++nRunTokens;
    } else {
      // Strictly greater, so the first of two equally long runs wins.
      if (nRunTokens > nBestTokens) {
        nBestTokens = nRunTokens;
        strBytes = strRun;
      }
      strRun.clear();
      nRunTokens = 0;
    }
    if (j >= strText.size()) break;
    i = j;
  }
  if (nRunTokens > nBestTokens) {
    nBestTokens = nRunTokens;
    strBytes = strRun;
  }
  return nBestTokens >= kMinGenericDumpTokens ? strBytes : std::string();
}

// Cuts first, then replaces control and non-ASCII bytes with "?", so a finding prints on one line;
// a cut text gets three dots beyond the limit.
std::string Shorten(const std::string& strText) {
  std::string str = strText.substr(0, kReportLineChars);
  for (char& ch : str) {
    if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) > 0x7E) ch = '?';
  }
  return strText.size() > kReportLineChars ? str + "..." : str;
}

// Finds every kept secret in haystacks: an index on each secret's first
// bytes, so the cost grows with the text, not with text times secrets.
class CSecretIndex {
 public:
  // Stores pointers into the map, which must outlive the index and stay unchanged; Scan holds
  // m_lock for that reason. The keys read a secret's first four bytes, so kMinTraceSecretBytes
  // must not drop below four.
  explicit CSecretIndex(const std::map<std::vector<std::uint8_t>, std::string>& secrets) {
    for (const auto& [rgb, strLabel] : secrets) {
      const std::size_t nIndex = m_secrets.size();
      m_secrets.push_back({&rgb, &strLabel});
      m_first2.set(Key2(reinterpret_cast<const char*>(rgb.data())));
      m_byFirst4[Key4(reinterpret_cast<const char*>(rgb.data()))].push_back(nIndex);
    }
  }

  // Tests each offset in three steps of rising cost: a bit for the first two bytes, a hash lookup
  // for the first four, then a full compare with each secret that shares them.
  void Find(const std::string& strHay, const char* pszForm, const std::string& strLine,
            std::vector<STraceFinding>* pFindings, std::set<std::string>* pSeen) const {
    if (strHay.size() < kMinTraceSecretBytes) return;
    for (std::size_t i = 0; i + kMinTraceSecretBytes <= strHay.size(); ++i) {
      const char* p = strHay.data() + i;
      if (!m_first2.test(Key2(p))) continue;
      const auto it = m_byFirst4.find(Key4(p));
      if (it == m_byFirst4.end()) continue;
      for (const std::size_t nIndex : it->second) {
        const auto& rgb = *m_secrets[nIndex].first;
        // The size test comes first, so memcmp never reads past the end of the haystack when a
        // secret's beginning matches near it.
        if (rgb.size() <= strHay.size() - i && std::memcmp(p, rgb.data(), rgb.size()) == 0) {
          const std::string strLabel = *m_secrets[nIndex].second;
          // The key uses the whole line, not the shortened one, so two long lines that differ only
          // past the cut stay separate findings. A secret repeated within one line is reported
          // once for each form.
          const std::string strKey = strLabel + '\n' + pszForm + '\n' + strLine;
          if (pSeen->insert(strKey).second) pFindings->push_back({strLabel, pszForm, Shorten(strLine)});
        }
      }
    }
  }

 private:
  static std::uint16_t Key2(const char* p) {
    // The casts to unsigned keep a byte above 0x7F from spreading its sign over the other: FF 01
    // gives 0xFF01.
    return static_cast<std::uint16_t>((static_cast<std::uint8_t>(p[0]) << 8) | static_cast<std::uint8_t>(p[1]));
  }
  static std::uint32_t Key4(const char* p) {
    std::uint32_t u = 0;
    // memcpy allows any alignment. The byte order does not matter, because secrets and text go
    // through the same function.
    std::memcpy(&u, p, 4);
    return u;
  }

  std::vector<std::pair<const std::vector<std::uint8_t>*, const std::string*>> m_secrets;
  std::bitset<65536> m_first2;
  std::unordered_map<std::uint32_t, std::vector<std::size_t>> m_byFirst4;
};

std::atomic<bool> g_bInstalled{false};
// A count and not a flag, so that pauses can nest.
std::atomic<int> g_nPaused{0};

}  // namespace

// Splits each message into raw copies and at most one line of dump bytes, taken from the first
// argument that yields some. Consecutive dump lines of a thread are joined, so a secret that
// crosses a line break is still found; a message without dump bytes ends that thread's dump.
void CTraceSecretScanner::SendMessage(TRACEHANDLE, ULONG, const GUID&, USHORT, std::span<const ZiTraceArg> args) {
  const auto thread = std::this_thread::get_id();
  std::string strDump;
  std::string strFirstText;
  std::vector<std::string> raws;
  for (const ZiTraceArg& arg : args) {
    if (arg.pvData == nullptr || arg.cbData == 0) continue;
    std::string strRaw(static_cast<const char*>(arg.pvData), arg.cbData);
    std::string strText;
    if (NarrowWideArgument(strRaw, &strText)) {
      if (strFirstText.empty()) strFirstText = strText;
      if (strDump.empty()) strDump = DumpBytes(strText);
    }
    raws.push_back(std::move(strRaw));
  }
  // Taken only after the parsing, so threads wait for each other just while storing.
  std::lock_guard lock(m_lock);
  for (std::string& strRaw : raws) m_args.insert(std::move(strRaw));
  if (strDump.empty()) {
    FlushStream(thread);
    return;
  }
  SDump& stream = m_streams[thread];
  // The text that opens the dump stands for all of it in the report.
  if (stream.strBytes.empty()) stream.strFirstLine = strFirstText;
  stream.strBytes += strDump;
}

// Takes no lock itself: SendMessage and Scan call it with m_lock held. A thread with no open dump
// is left alone.
void CTraceSecretScanner::FlushStream(std::thread::id thread) {
  const auto it = m_streams.find(thread);
  if (it == m_streams.end()) return;
  if (!it->second.strBytes.empty()) m_dumps.emplace(std::move(it->second.strBytes), std::move(it->second.strFirstLine));
  m_streams.erase(it);
}

// Returns false only for a secret that is too short. Bytes already known give true and keep their
// first label.
bool CTraceSecretScanner::AddSecret(std::span<const std::uint8_t> rgbSecret, std::string_view strLabel) {
  if (rgbSecret.size() < kMinTraceSecretBytes) return false;
  std::lock_guard lock(m_lock);
  m_secrets.emplace(std::vector<std::uint8_t>(rgbSecret.begin(), rgbSecret.end()), std::string(strLabel));
  return true;
}

std::vector<std::pair<std::string, std::vector<std::uint8_t>>> CTraceSecretScanner::Secrets() const {
  std::lock_guard lock(m_lock);
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> secrets;
  for (const auto& [rgb, strLabel] : m_secrets) secrets.emplace_back(strLabel, rgb);
  return secrets;
}

// Keeps the stored arguments and dumps, so it can run again after more secrets are added. Dumps
// still open are closed first; a dump line traced later starts a new one.
std::vector<STraceFinding> CTraceSecretScanner::Scan() {
  std::lock_guard lock(m_lock);
  while (!m_streams.empty()) FlushStream(m_streams.begin()->first);
  std::vector<STraceFinding> findings;
  std::set<std::string> seen;
  if (m_secrets.empty()) return findings;
  const CSecretIndex index(m_secrets);
  for (const std::string& strRaw : m_args) {
    std::string strText;
    const bool bText = NarrowWideArgument(strRaw, &strText);
    // An argument that is not text is reported by its size alone, for example "<16 bytes>".
    const std::string strLine = bText ? strText : "<" + std::to_string(strRaw.size()) + " bytes>";
    index.Find(strRaw, "raw", strLine, &findings, &seen);
    if (!bText) continue;
    // Needed besides the raw search: a secret registered as single-byte text has extra zero bytes
    // between its characters when traced as a wide string, and matches only once narrowed.
    index.Find(strText, "text", strLine, &findings, &seen);
    for (const std::string& strRun : HexRuns(strText)) index.Find(strRun, "hex", strLine, &findings, &seen);
  }
  for (const auto& [strBytes, strFirstLine] : m_dumps) index.Find(strBytes, "hex dump", strFirstLine, &findings, &seen);
  return findings;
}

// Empties this scanner only. Secrets in the registry stay and come back with the next
// ReportProgramTraceFindings.
void CTraceSecretScanner::Clear() {
  std::lock_guard lock(m_lock);
  m_secrets.clear();
  m_args.clear();
  m_streams.clear();
  m_dumps.clear();
}

CTraceSecretScanner& ProgramTraceScanner() {
  // Never destroyed: lines traced while the program's statics go away still
  // have somewhere to land.
  static CTraceSecretScanner* s_pScanner = new CTraceSecretScanner();
  return *s_pScanner;
}

void InstallProgramTraceScanner() {
  // Set before the call, which reads it to choose the sink.
  g_bInstalled = true;
  RestoreBaseTraceSink();
}

bool IsProgramTraceScannerInstalled() { return g_bInstalled; }

// Chooses the sink from the two globals alone, so whoever changes one of them must call this
// afterwards.
void RestoreBaseTraceSink() {
  if (g_bInstalled && g_nPaused == 0) {
    ZiTraceAttachSink(&ProgramTraceScanner(), 0xFF);
  } else {
    ZiTraceAttachSink(nullptr, 0);
  }
}

void ForwardToProgramTraceScanner(TRACEHANDLE hLogger, ULONG ulFlags, const GUID& guidMessage, USHORT nMessage,
                                  std::span<const ZiTraceArg> args) {
  // Ignores g_nPaused, so a line forwarded during a pause is still kept.
  if (g_bInstalled) ProgramTraceScanner().SendMessage(hLogger, ulFlags, guidMessage, nMessage, args);
}

CTraceScannerPause::CTraceScannerPause() {
  ++g_nPaused;
  RestoreBaseTraceSink();
}

CTraceScannerPause::~CTraceScannerPause() {
  // With two pauses nested, the inner one leaves the count at 1 and the scanner detached; the
  // outer one brings it back.
  --g_nPaused;
  RestoreBaseTraceSink();
}

std::size_t ReportProgramTraceFindings() {
  for (const auto& [strLabel, rgbSecret] : RegisteredTraceSecrets()) ProgramTraceScanner().AddSecret(rgbSecret, strLabel);
  const std::vector<STraceFinding> findings = ProgramTraceScanner().Scan();
  for (const STraceFinding& finding : findings) {
    std::fprintf(stderr, "TRACE SECRET: %s shows as %s in: %s\n", finding.strLabel.c_str(), finding.strForm.c_str(),
                 finding.strLine.c_str());
  }
  if (!findings.empty()) {
    std::fprintf(stderr, "TRACE SECRET: %zu finding(s); the program fails\n", findings.size());
  }
  std::fflush(stderr);
  return findings.size();
}

}  // namespace zimo::test
