/*
 * Holds three constant tables that tie PKCS#11 mechanism numbers to key kinds, algorithms and
 * modes, and searches them by mechanism number. The Init calls of the session operations look up
 * their row here and refuse a mechanism that has none. IsSessionMechanism joins the three lookups,
 * so a row added to a table is at once accepted by the matching operation and reported as
 * supported.
 */
#include <zimo/pkcs11/ops/CryptoMechanisms.h>

namespace zimo::p11::ops {

namespace {

// The zero algorithm in the container-key rows is a filler: CipherInit compares it only for Secret
// rows. CKM_RSA_PKCS also stands in the sign table, where it has a different meaning, so a lookup
// must use the table of its own operation.
constexpr SCipherMechanism kCipherRows[] = {
    {CKM_RSA_PKCS, EKeyKind::Rsa, 0, false, false, L"Check ulKeyType (CKM_RSA_PKCS)"},
    {CKM_RC4, EKeyKind::Secret, P11_CALG_RC4, false, false, L"Check ulKeyType (CKM_RC4)"},
    {CKM_DES_ECB, EKeyKind::Secret, P11_CALG_DES, false, false, L"Check ulKeyType (CKM_DES_ECB)"},
    {CKM_DES_CBC, EKeyKind::Secret, P11_CALG_DES, true, false, L"Check ulKeyType (CKM_DES_CBC)"},
    {CKM_DES_CBC_PAD, EKeyKind::Secret, P11_CALG_DES, true, true, L"Check ulKeyType (CKM_DES_CBC_PAD)"},
    {CKM_DES3_ECB, EKeyKind::Secret, P11_CALG_3DES, false, false, L"Check ulKeyType (CKM_DES3_ECB)"},
    {CKM_DES3_CBC, EKeyKind::Secret, P11_CALG_3DES, true, false, L"Check ulKeyType (CKM_DES3_CBC)"},
    {CKM_DES3_CBC_PAD, EKeyKind::Secret, P11_CALG_3DES, true, true, L"Check ulKeyType (CKM_DES3_CBC_PAD)"},
    {CKM_SM2_CRYPT, EKeyKind::Sm2, 0, false, false, L"Check ulKeyType (CKM_SM2_CRYPT)"},
};

// P11_CALG_RSA_SIGN and P11_CALG_SM2_SIGN mark mechanisms whose input is already a digest or raw
// block; the other rows name the hash to run first.
constexpr SSignMechanism kSignRows[] = {
    {CKM_RSA_PKCS, EKeyKind::Rsa, P11_CALG_RSA_SIGN, false},
    {CKM_MD5_RSA_PKCS, EKeyKind::Rsa, P11_CALG_MD5, false},
    {CKM_SHA1_RSA_PKCS, EKeyKind::Rsa, P11_CALG_SHA1, false},
    {CKM_SHA256_RSA_PKCS, EKeyKind::Rsa, P11_CALG_SHA_256, false},
    {CKM_SHA512_RSA_PKCS, EKeyKind::Rsa, P11_CALG_SHA_512, false},
    {CKM_SM2_SIGN_DIGEST, EKeyKind::Sm2, P11_CALG_SM2_SIGN, true},
    {CKM_SM2_SM3_SIGN, EKeyKind::Sm2, P11_CALG_SM3, true},
    {CKM_SSL3_SHA1_MD5, EKeyKind::Rsa, P11_CALG_SSL3_SHAMD5, false},
};

// The last number is the digest length in bytes. CKM_SSL3_SHA1_MD5 yields two digests together, 20
// + 16 = 36.
constexpr SDigestMechanism kDigestRows[] = {
    {CKM_MD5, P11_CALG_MD5, 16},        {CKM_SHA_1, P11_CALG_SHA1, 20},
    {CKM_SHA256, P11_CALG_SHA_256, 32}, {CKM_SHA512, P11_CALG_SHA_512, 64},
    {CKM_SM3, P11_CALG_SM3, 32},        {CKM_SSL3_SHA1_MD5, P11_CALG_SSL3_SHAMD5, 36},
};

template <typename Row, std::size_t N>
const Row* FindRow(const Row (&rows)[N], CK_MECHANISM_TYPE ulMechanism) {
  // The first match wins, so a mechanism should appear once per table.
  for (const Row& row : rows) {
    if (row.ulMechanism == ulMechanism) return &row;
  }
  return nullptr;
}

}  // namespace

// The spans refer to static tables and stay valid for the whole run.
std::span<const SCipherMechanism> CipherMechanisms() { return kCipherRows; }
std::span<const SSignMechanism> SignMechanisms() { return kSignRows; }
std::span<const SDigestMechanism> DigestMechanisms() { return kDigestRows; }

const SCipherMechanism* FindCipherMechanism(CK_MECHANISM_TYPE ulMechanism) { return FindRow(kCipherRows, ulMechanism); }
const SSignMechanism* FindSignMechanism(CK_MECHANISM_TYPE ulMechanism) { return FindRow(kSignRows, ulMechanism); }
const SDigestMechanism* FindDigestMechanism(CK_MECHANISM_TYPE ulMechanism) { return FindRow(kDigestRows, ulMechanism); }

bool IsSessionMechanism(CK_MECHANISM_TYPE ulMechanism) {
  return FindCipherMechanism(ulMechanism) != nullptr || FindSignMechanism(ulMechanism) != nullptr ||
         FindDigestMechanism(ulMechanism) != nullptr;
}

}  // namespace zimo::p11::ops
