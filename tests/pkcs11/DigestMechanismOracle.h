// What OpenSSL computes for each PKCS#11 digest mechanism, written from the
// standard's meaning of the mechanism and not from the module's tables: the
// tests walk the module's digest rows (or its mechanism list) and look each
// mechanism up here, so a row that hashes with another hash than its
// mechanism names fails them, and so does a row nobody wrote an answer for.
#pragma once

#include <zimo/pkcs11/P11Types.h>
#include <zimo/test/OsslCiphers.h>

#include <array>
#include <optional>
#include <vector>

namespace zimo::test {

// OpenSSL's names of the digests whose outputs, one after the other, are the
// mechanism's digest; the second is null for a mechanism of one hash.
struct SDigestOracle {
  std::array<const char*, 2> parts;
};

// Nothing for a mechanism not written here: the caller fails, naming it.
inline std::optional<SDigestOracle> DigestOracleOf(CK_MECHANISM_TYPE ulMechanism) {
  switch (ulMechanism) {
    case CKM_MD5: return SDigestOracle{{"MD5", nullptr}};
    case CKM_SHA_1: return SDigestOracle{{"SHA1", nullptr}};
    case CKM_SHA256: return SDigestOracle{{"SHA256", nullptr}};
    case CKM_SHA512: return SDigestOracle{{"SHA512", nullptr}};
    case CKM_SM3: return SDigestOracle{{"SM3", nullptr}};
    case CKM_SSL3_SHA1_MD5: return SDigestOracle{{"SHA1", "MD5"}};
    default: return std::nullopt;
  }
}

// OpenSSL's digest of the data as the mechanism means it.
inline std::vector<std::uint8_t> OsslDigestOf(const SDigestOracle& oracle, const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> out;
  for (const char* pszName : oracle.parts) {
    if (pszName == nullptr) continue;
    const std::vector<std::uint8_t> part = OsslDigest(pszName, data);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

}  // namespace zimo::test
