// Byte helpers shared by the command-class files of the card model.
#pragma once

#include <zimo/sim/SimCard.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zimo::sim::card {

// Moves integers in and out of big-endian byte buffers and splits command data into fields. The
// Put helpers overwrite bytes of a buffer the caller has already sized, while the Append helpers
// grow it. The reader, the key prefix and the text view copy nothing: their spans point into the
// caller's bytes and must not outlive them.
inline void PutBe16(Bytes& rgb, std::size_t ib, std::uint16_t w) {
  rgb[ib] = static_cast<std::uint8_t>(w >> 8);
  rgb[ib + 1] = static_cast<std::uint8_t>(w);
}

inline void PutBe32(Bytes& rgb, std::size_t ib, std::uint32_t dw) {
  for (int i = 0; i < 4; ++i) {
    rgb[ib + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(dw >> (24 - 8 * i));
  }
}

inline void AppendBe16(Bytes& rgb, std::uint16_t w) {
  rgb.push_back(static_cast<std::uint8_t>(w >> 8));
  rgb.push_back(static_cast<std::uint8_t>(w));
}

inline void Append(Bytes& rgb, ByteSpan rgbMore) { rgb.insert(rgb.end(), rgbMore.begin(), rgbMore.end()); }

// Unchecked: the caller must make sure that ib + 1 is still inside the span.
inline std::uint16_t GetBe16(ByteSpan rgb, std::size_t ib) {
  return static_cast<std::uint16_t>((rgb[ib] << 8) | rgb[ib + 1]);
}

// Reads big-endian fields of command data; an overrun marks it failed.
class CDataReader {
 public:
  explicit CDataReader(ByteSpan rgb) : m_rgb(rgb) {}
  // Returns 0 on an overrun as well as for a real zero, so callers tell them apart with Ok() or
  // Done().
  std::uint8_t U8() {
    const auto rgb = Take(1);
    return rgb.empty() ? 0 : rgb[0];
  }
  std::uint16_t U16() {
    const auto rgb = Take(2);
    return rgb.empty() ? 0 : GetBe16(rgb, 0);
  }
  std::uint32_t U32() {
    const auto rgb = Take(4);
    return rgb.empty() ? 0 : (std::uint32_t{rgb[0]} << 24) | (std::uint32_t{rgb[1]} << 16) |
                                 (std::uint32_t{rgb[2]} << 8) | rgb[3];
  }
  // Failure sticks: with 5 bytes, U32() takes 4, U16() then fails, and a later U8() fails too
  // although one byte is left. As m_ib never passes the end, the subtraction cannot wrap.
  ByteSpan Take(std::size_t cb) {
    if (m_fFailed || m_rgb.size() - m_ib < cb) {
      m_fFailed = true;
      return {};
    }
    const auto rgb = m_rgb.subspan(m_ib, cb);
    m_ib += cb;
    return rgb;
  }
  // At the end of the data this yields an empty span without failing.
  ByteSpan Rest() { return Take(m_rgb.size() - std::min(m_ib, m_rgb.size())); }
  std::size_t Remaining() const noexcept { return m_fFailed ? 0 : m_rgb.size() - m_ib; }
  bool Ok() const noexcept { return !m_fFailed; }
  // Stricter than Ok(): unread trailing bytes also make it false, which suits fixed-length
  // commands.
  bool Done() const noexcept { return !m_fFailed && m_ib == m_rgb.size(); }

 private:
  ByteSpan m_rgb;
  std::size_t m_ib = 0;
  bool m_fFailed = false;
};

// The 20 bytes in front of the container-key commands: auth code, two zero
// bytes, key id; then whatever the command carries.
struct SKeyPrefix {
  ByteSpan rgbAuthCode;
  std::uint16_t wKeyId = 0;
  ByteSpan rgbRest;
};

inline std::optional<SKeyPrefix> ParseKeyPrefix(ByteSpan rgbData) {
  // This check covers the unchecked reads below; exactly 20 bytes give an empty rgbRest.
  if (rgbData.size() < 20) {
    return std::nullopt;
  }
  return SKeyPrefix{rgbData.first(16), GetBe16(rgbData, 18), rgbData.subspan(20)};
}

inline std::uint8_t KeySpecOf(std::uint16_t wKeyId) { return static_cast<std::uint8_t>(wKeyId & 0x03); }

inline std::string_view AsText(ByteSpan rgb) {
  return std::string_view(reinterpret_cast<const char*>(rgb.data()), rgb.size());
}

}  // namespace zimo::sim::card
