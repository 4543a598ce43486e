// DER of one element for tests that build ASN.1 by hand: the tag, a short
// or two-octet long length, and the content.
#pragma once

#include <cstdint>
#include <vector>

namespace zimo::test {

inline std::vector<std::uint8_t> Der(std::uint8_t byTag, const std::vector<std::uint8_t>& content) {
  std::vector<std::uint8_t> out{byTag};
  if (content.size() < 0x80) {
    out.push_back(static_cast<std::uint8_t>(content.size()));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(content.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(content.size()));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

}  // namespace zimo::test
