// The secrets a test program's tests and test beds hold, kept for the
// program's trace scan (TraceSecretScanner.h). Free of product code, so the
// simulated token registers what it knows without linking any of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zimo::test {

// Secrets shorter than this are not kept: a short value turns up in trace
// lines by chance. A PIN's length is no secret; the PIN is.
inline constexpr std::size_t kMinTraceSecretBytes = 4;

// Registers a secret with the program (deduplicated; too short ones dropped).
void RegisterTraceSecret(std::span<const std::uint8_t> rgbSecret, std::string_view strLabel);
void RegisterTraceSecretText(std::string_view strText, std::string_view strLabel);
// Every secret registered so far with its label.
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> RegisteredTraceSecrets();

}  // namespace zimo::test
