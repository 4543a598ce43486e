#include <zimo/pkcs11/api/MechanismTable.h>

#include <algorithm>
#include <array>

namespace zimo::p11 {

namespace {

constexpr CK_FLAGS kEncDec = CKF_HW | CKF_ENCRYPT | CKF_DECRYPT;
constexpr CK_FLAGS kSignVerify = CKF_HW | CKF_SIGN | CKF_VERIFY;
constexpr CK_FLAGS kDigest = CKF_HW | CKF_DIGEST;
constexpr CK_FLAGS kKeyPair = CKF_HW | CKF_GENERATE_KEY_PAIR;

// Every row is a mechanism some Init call or the key-pair generation takes
// (no listed mechanism is refused everywhere); recover and wrap are not
// offered by any call, so no row claims them.
constexpr std::array kRows = {
    MechanismRow{CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 2048, kKeyPair},
    MechanismRow{CKM_RSA_PKCS, 1024, 2048, kEncDec | kSignVerify | CKF_UNWRAP},
    MechanismRow{CKM_MD5_RSA_PKCS, 1024, 2048, kSignVerify},
    MechanismRow{CKM_SHA1_RSA_PKCS, 1024, 2048, kSignVerify},
    MechanismRow{CKM_SHA256_RSA_PKCS, 1024, 2048, kSignVerify},
    MechanismRow{CKM_SHA512_RSA_PKCS, 1024, 2048, kSignVerify},
    MechanismRow{CKM_RC4, 128, 128, kEncDec},  // RC4 counts bits, DES and DES3 bytes
    MechanismRow{CKM_DES_ECB, 8, 8, kEncDec},
    MechanismRow{CKM_DES_CBC, 8, 8, kEncDec},
    MechanismRow{CKM_DES_CBC_PAD, 8, 8, kEncDec},
    MechanismRow{CKM_DES3_ECB, 24, 24, kEncDec},
    MechanismRow{CKM_DES3_CBC, 24, 24, kEncDec},
    MechanismRow{CKM_DES3_CBC_PAD, 24, 24, kEncDec},
    MechanismRow{CKM_MD5, 0, 0, kDigest},
    MechanismRow{CKM_SHA_1, 0, 0, kDigest},
    MechanismRow{CKM_SHA256, 0, 0, kDigest},
    MechanismRow{CKM_SHA512, 0, 0, kDigest},
    MechanismRow{CKM_SM2_CRYPT, 256, 256, kEncDec | CKF_UNWRAP},
    MechanismRow{CKM_SM2_SIGN_DIGEST, 256, 256, kSignVerify},
    MechanismRow{CKM_SM2_SM3_SIGN, 256, 256, kSignVerify},
    MechanismRow{CKM_SM3, 0, 0, kDigest},
    MechanismRow{CKM_SM2_KEY_PAIR_GEN, 256, 256, kKeyPair},
    MechanismRow{CKM_SSL3_SHA1_MD5, 1024, 2048, kSignVerify | kDigest},
};

}  // namespace

std::span<const MechanismRow> MechanismRows() { return kRows; }

const MechanismRow* FindMechanism(CK_MECHANISM_TYPE ulType) {
  const auto it = std::find_if(kRows.begin(), kRows.end(), [&](const MechanismRow& row) { return row.ulType == ulType; });
  return it == kRows.end() ? nullptr : &*it;
}

}  // namespace zimo::p11
