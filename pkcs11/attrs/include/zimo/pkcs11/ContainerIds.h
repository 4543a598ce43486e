// CKA_ID of the objects a token container shows (its key pairs and their
// certificates) and the container names they stand for.
//
// The id is the application's: any byte string, kept and answered back as
// it was given. It is kept in the container's name, so that every program
// that lists the token's containers sees the same objects:
//   - an id without a NUL byte ending in "#1" or "#2" (the form the module
//     answered before it kept ids of its own) names the container before
//     that suffix, of at most 39 bytes, and its signature (#1) or exchange
//     (#2) key pair;
//   - any other id of 1 to kMaxKeptIdBytes bytes is kept as "=" followed by
//     its base64url form (no padding), and names no key pair of its own;
//   - a container whose name is of neither form answers its name and the
//     key pair's suffix.
#pragma once

#include <zimo/pkcs11/P11Types.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zimo::p11 {

// The longest id that fits a container name (39 bytes) in the kept form.
inline constexpr std::size_t kMaxKeptIdBytes = 28;

// What a CKA_ID names.
struct P11IdTarget {
  std::string container;
  DWORD dwKeySpec = 0;  // P11_AT_SIGNATURE, P11_AT_KEYEXCHANGE, or 0: not named by the id
};

// The container an id names; nullopt for an empty id or one too long to be
// kept.
std::optional<P11IdTarget> ContainerOfId(std::span<const BYTE> id);

// The CKA_ID of a container's key pair (or its certificate) of that spec.
std::vector<BYTE> IdOfContainer(std::string_view container, DWORD dwKeySpec);

}  // namespace zimo::p11
