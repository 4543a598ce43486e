#include <zimo/pkcs11/ContainerIds.h>

#include <zimo/CAPDUContainer.h>

#include <array>

namespace zimo::p11 {

namespace {

constexpr char kKeptPrefix = '=';
constexpr std::size_t kMaxContainerName = ZI_CONTAINER_NAME_MAX;
// The kept form ("=" and unpadded base64url) of the longest kept id fits.
static_assert(1 + (kMaxKeptIdBytes * 4 + 2) / 3 <= kMaxContainerName);
static_assert(1 + ((kMaxKeptIdBytes + 1) * 4 + 2) / 3 > kMaxContainerName);
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Base64Url(std::span<const BYTE> bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    for (int n = 18; n >= 0; n -= 6) out.push_back(kAlphabet[(v >> n) & 0x3F]);
  }
  const std::size_t nRest = bytes.size() - i;
  if (nRest != 0) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (nRest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out.push_back(kAlphabet[(v >> 18) & 0x3F]);
    out.push_back(kAlphabet[(v >> 12) & 0x3F]);
    if (nRest == 2) out.push_back(kAlphabet[(v >> 6) & 0x3F]);
  }
  return out;
}

// The bytes of an unpadded base64url text, or nullopt when it is not one
// (a stray character, a length no encoding has, or bits left over that an
// encoder would have written as zero).
std::optional<std::vector<BYTE>> FromBase64Url(std::string_view text) {
  if (text.empty() || text.size() % 4 == 1) return std::nullopt;
  std::vector<BYTE> out;
  std::uint32_t v = 0;
  int nBits = 0;
  for (const char ch : text) {
    const std::size_t nIndex = kAlphabet.find(ch);
    if (nIndex == std::string_view::npos) return std::nullopt;
    v = (v << 6) | static_cast<std::uint32_t>(nIndex);
    nBits += 6;
    if (nBits >= 8) {
      nBits -= 8;
      out.push_back(static_cast<BYTE>(v >> nBits));
      v &= (1u << nBits) - 1;
    }
  }
  if (v != 0) return std::nullopt;
  return out;
}

// The key spec of a text id's suffix, 0 for none; only an id longer than its
// suffix whose name before it the token can keep has one. A container name
// is bytes without a NUL (UTF-8 labels, the CSP's names in the caller's code
// page), so any such name answers its name and suffix and is named by them
// again.
DWORD SuffixSpec(std::span<const BYTE> id) {
  if (id.size() <= 2) return 0;
  for (const BYTE by : id) {
    if (by == 0) return 0;
  }
  if (id[id.size() - 2] != '#') return 0;
  if (id.back() == '1') return P11_AT_SIGNATURE;
  if (id.back() == '2') return P11_AT_KEYEXCHANGE;
  return 0;
}

bool IsKeptName(std::string_view name);

// True when the id is kept in the encoded form: every id but a text one
// with a key pair's suffix, and that one too when the name before its
// suffix is itself the kept form of another id (a text id "=ppBBBBBC#1"
// would otherwise name the container that binary a6 90 41 04 10 42 names).
bool IsKeptForm(std::span<const BYTE> id) {
  if (SuffixSpec(id) == 0) return true;
  return IsKeptName(std::string_view(reinterpret_cast<const char*>(id.data()), id.size() - 2));
}

// True when a container name is the kept form of an id. Recursion ends:
// the decoded id is shorter than the name it came from.
bool IsKeptName(std::string_view name) {
  if (name.size() < 2 || name.front() != kKeptPrefix) return false;
  const auto bytes = FromBase64Url(name.substr(1));
  return bytes && IsKeptForm(*bytes);
}

}  // namespace

std::optional<P11IdTarget> ContainerOfId(std::span<const BYTE> id) {
  if (id.empty()) return std::nullopt;
  P11IdTarget target;
  if (!IsKeptForm(id)) {
    if (id.size() - 2 > kMaxContainerName) return std::nullopt;
    target.container.assign(id.begin(), id.end() - 2);
    target.dwKeySpec = SuffixSpec(id);
    return target;
  }
  if (id.size() > kMaxKeptIdBytes) return std::nullopt;
  target.container = kKeptPrefix + Base64Url(id);
  return target;
}

std::vector<BYTE> IdOfContainer(std::string_view container, DWORD dwKeySpec) {
  if (IsKeptName(container)) return std::move(*FromBase64Url(container.substr(1)));
  std::vector<BYTE> id(container.begin(), container.end());
  id.push_back('#');
  id.push_back(dwKeySpec == P11_AT_SIGNATURE ? '1' : '2');
  return id;
}

}  // namespace zimo::p11
