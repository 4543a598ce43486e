// One scan of every trace line a test program writes, against every secret
// the program's tests and test beds register.
//
// The test main attaches the program's scanner as the trace sink with every
// flag enabled before the first test and scans at exit: a registered secret
// found in any line fails the program. A secret is found as raw bytes in a
// message argument, as text (each byte one wide character, so UTF-16 under
// Windows), as hexadecimal in either case with or without separators (":",
// "-", " ", ",", ".", "0x" prefixes), and as the bytes of hex-dump lines
// joined across consecutive lines of one thread, so a secret longer than a
// dump line is found as well.
// The secrets come from the program's registry (TraceSecrets.h).
#pragma once

#include <zimo/ZiTrace.h>
#include <zimo/test/TraceSecrets.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zimo::test {

struct STraceFinding {
  std::string strLabel;  // what the secret is, as registered
  std::string strForm;   // how it showed: "raw", "text", "hex", "hex dump"
  std::string strLine;   // the line (or the first line of the dump) it showed in, cut short
};

class CTraceSecretScanner final : public ITraceSink {
 public:
  CTraceSecretScanner() = default;
  CTraceSecretScanner(const CTraceSecretScanner&) = delete;
  CTraceSecretScanner& operator=(const CTraceSecretScanner&) = delete;

  void SendMessage(TRACEHANDLE hLogger, ULONG ulFlags, const GUID& guidMessage, USHORT nMessage,
                   std::span<const ZiTraceArg> args) override;

  // Keeps the secret (deduplicated); false when it is too short to keep.
  bool AddSecret(std::span<const std::uint8_t> rgbSecret, std::string_view strLabel);
  // Every secret kept so far with its label.
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> Secrets() const;
  // Every place a kept secret shows in the lines recorded so far.
  std::vector<STraceFinding> Scan();
  // Forgets the lines and the secrets.
  void Clear();

 private:
  void FlushStream(std::thread::id thread);

  mutable std::mutex m_lock;
  std::map<std::vector<std::uint8_t>, std::string> m_secrets;  // bytes -> label
  std::set<std::string> m_args;                                // distinct raw arguments
  struct SDump {
    std::string strBytes;
    std::string strFirstLine;
  };
  std::map<std::thread::id, SDump> m_streams;  // hex-dump bytes gathering per thread
  std::map<std::string, std::string> m_dumps;  // distinct finished dumps -> first line
};

// The program's scanner: what the test main installs and scans at exit.
CTraceSecretScanner& ProgramTraceScanner();

// Attaches the program's scanner as the trace sink with every flag enabled.
void InstallProgramTraceScanner();
bool IsProgramTraceScannerInstalled();
// The sink a test's own capture hands back to when it ends: the program's
// scanner when installed and not paused, else none.
void RestoreBaseTraceSink();
// Forwards a message to the program's scanner when installed (captures that
// replace it for a while still let it see their lines).
void ForwardToProgramTraceScanner(TRACEHANDLE hLogger, ULONG ulFlags, const GUID& guidMessage, USHORT nMessage,
                                  std::span<const ZiTraceArg> args);

// For tests of the unattached trace state: detaches the program's scanner
// for the scope.
class CTraceScannerPause {
 public:
  CTraceScannerPause();
  ~CTraceScannerPause();
  CTraceScannerPause(const CTraceScannerPause&) = delete;
  CTraceScannerPause& operator=(const CTraceScannerPause&) = delete;
};

// Scans the program's lines for every registered secret, prints every
// finding and returns how many.
std::size_t ReportProgramTraceFindings();

}  // namespace zimo::test
