// What a simulated HID token's device path says of the device: the path is
// also the name of the pipe a handle on the token is, so whoever holds such
// a handle reads the device's identity off its name.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zimo::sim {

struct SSimHidIds {
  std::uint16_t wVid = 0;
  std::uint16_t wPid = 0;
};

// The VID and PID of a path SimFormatDevicePath made for a HID token, with
// or without the "\\.\pipe" prefix (the system reports a pipe's name
// without it), in either case; nothing for any other name.
std::optional<SSimHidIds> SimParseHidDevicePath(std::string_view svPath);

// The version number every simulated HID token reports.
inline constexpr std::uint16_t kSimHidVersion = 0x0100;

}  // namespace zimo::sim
