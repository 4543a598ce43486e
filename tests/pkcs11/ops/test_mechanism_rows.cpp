// The module's mechanism list (what C_GetMechanismList and
// C_GetMechanismInfo answer) against the rows the session operations
// accept: two tables, kept in step here row by row, so that a mechanism
// added to one and not the other, or with another key or operation, fails.
#include <gtest/gtest.h>
#include <zimo/pkcs11/api/MechanismTable.h>
#include <zimo/pkcs11/ops/CryptoMechanisms.h>

#include <set>
#include <utility>

using namespace zimo::p11;
using namespace zimo::p11::ops;

namespace {

using KeySizes = std::pair<CK_ULONG, CK_ULONG>;

// The sizes C_GetMechanismInfo must report for the key an operation takes:
// bits for RSA and SM2 (the sizes the token makes), RC4 in bits, DES and
// triple DES in bytes, as the standard counts each.
KeySizes SizesOfKey(EKeyKind kind, DWORD dwSecretAlg) {
  switch (kind) {
    case EKeyKind::Rsa:
      return {1024, 2048};
    case EKeyKind::Sm2:
      return {256, 256};
    case EKeyKind::Secret:
      switch (dwSecretAlg) {
        case P11_CALG_RC4:
          return {128, 128};
        case P11_CALG_DES:
          return {8, 8};
        case P11_CALG_3DES:
          return {24, 24};
      }
  }
  ADD_FAILURE() << "a key the list cannot size: algorithm 0x" << std::hex << dwSecretAlg;
  return {0, 0};
}

KeySizes SizesOfRow(const MechanismRow& row) { return {row.ulMinKeySize, row.ulMaxKeySize}; }

TEST(MechanismRows, EveryListedOperationIsOneTheSessionOperationsAccept) {
  for (const MechanismRow& row : MechanismRows()) {
    SCOPED_TRACE(testing::Message() << "mechanism 0x" << std::hex << row.ulType);
    const SCipherMechanism* pCipher = FindCipherMechanism(row.ulType);
    const SSignMechanism* pSign = FindSignMechanism(row.ulType);
    const SDigestMechanism* pDigest = FindDigestMechanism(row.ulType);
    // Each pair of flags stands or falls with the operation's row.
    EXPECT_EQ((row.ulFlags & CKF_ENCRYPT) != 0, pCipher != nullptr);
    EXPECT_EQ((row.ulFlags & CKF_DECRYPT) != 0, pCipher != nullptr);
    EXPECT_EQ((row.ulFlags & CKF_SIGN) != 0, pSign != nullptr);
    EXPECT_EQ((row.ulFlags & CKF_VERIFY) != 0, pSign != nullptr);
    EXPECT_EQ((row.ulFlags & CKF_DIGEST) != 0, pDigest != nullptr);
    if (pCipher != nullptr) {
      EXPECT_EQ(SizesOfRow(row), SizesOfKey(pCipher->kind, pCipher->dwSecretAlg));
    }
    if (pSign != nullptr) {
      EXPECT_EQ(SizesOfRow(row), SizesOfKey(pSign->kind, 0));
    }
    if (pDigest != nullptr && pSign == nullptr) {
      EXPECT_EQ(SizesOfRow(row), KeySizes(0, 0)) << "a digest takes no key";
    }
    // The token layer's own two: key-pair generation, which no session
    // operation runs, and unwrapping, which deciphers with a container's
    // exchange key, so only a mechanism that deciphers with one.
    if ((row.ulFlags & CKF_GENERATE_KEY_PAIR) != 0) {
      EXPECT_TRUE(row.ulType == CKM_RSA_PKCS_KEY_PAIR_GEN || row.ulType == CKM_SM2_KEY_PAIR_GEN);
      EXPECT_FALSE(IsSessionMechanism(row.ulType));
    } else {
      EXPECT_TRUE(IsSessionMechanism(row.ulType)) << "listed, but every operation refuses it";
    }
    if ((row.ulFlags & CKF_UNWRAP) != 0) {
      ASSERT_NE(pCipher, nullptr);
      EXPECT_NE(pCipher->kind, EKeyKind::Secret);
    }
  }
}

TEST(MechanismRows, EveryMechanismAnOperationAcceptsIsListed) {
  std::set<CK_MECHANISM_TYPE> accepted;
  for (const SCipherMechanism& row : CipherMechanisms()) accepted.insert(row.ulMechanism);
  for (const SSignMechanism& row : SignMechanisms()) accepted.insert(row.ulMechanism);
  for (const SDigestMechanism& row : DigestMechanisms()) accepted.insert(row.ulMechanism);
  for (const CK_MECHANISM_TYPE ulType : accepted) {
    EXPECT_NE(FindMechanism(ulType), nullptr) << "accepted but not listed: 0x" << std::hex << ulType;
  }
}

}  // namespace
