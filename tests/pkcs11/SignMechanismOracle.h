// What OpenSSL checks a signature of each PKCS#11 signature mechanism
// against, written from the standard's meaning of the mechanism and not
// from the module's tables: the tests walk the module's sign rows (or its
// mechanism list) and look each mechanism up here, so a row nobody wrote an
// answer for fails them instead of going unchecked.
#pragma once

#include <zimo/pkcs11/P11Types.h>

#include <optional>

namespace zimo::test {

// What the signature covers.
enum class ESignInput {
  AsItStands,  // the caller's input (a DigestInfo or digest the caller made)
  DigestInfo,  // PKCS #1 v1.5: the DigestInfo of the data's digest
  Sha1Md5,     // SHA-1 || MD5 of the data, padded without a DigestInfo
  Sm3WithZ,    // SM2: SM3 over the key's Z value and the data
};

struct SSignOracle {
  bool bRsa;            // the key: RSA, else SM2
  ESignInput input;
  const char* pszDigest;  // OpenSSL's name of the data's digest (DigestInfo, Sm3WithZ)
};

// Nothing for a mechanism not written here: the caller fails, naming it.
inline std::optional<SSignOracle> SignOracleOf(CK_MECHANISM_TYPE ulMechanism) {
  switch (ulMechanism) {
    case CKM_RSA_PKCS: return SSignOracle{true, ESignInput::AsItStands, nullptr};
    case CKM_MD5_RSA_PKCS: return SSignOracle{true, ESignInput::DigestInfo, "MD5"};
    case CKM_SHA1_RSA_PKCS: return SSignOracle{true, ESignInput::DigestInfo, "SHA1"};
    case CKM_SHA256_RSA_PKCS: return SSignOracle{true, ESignInput::DigestInfo, "SHA256"};
    case CKM_SHA512_RSA_PKCS: return SSignOracle{true, ESignInput::DigestInfo, "SHA512"};
    case CKM_SSL3_SHA1_MD5: return SSignOracle{true, ESignInput::Sha1Md5, nullptr};
    case CKM_SM2_SIGN_DIGEST: return SSignOracle{false, ESignInput::AsItStands, nullptr};
    case CKM_SM2_SM3_SIGN: return SSignOracle{false, ESignInput::Sm3WithZ, "SM3"};
    default: return std::nullopt;
  }
}

}  // namespace zimo::test
