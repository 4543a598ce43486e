// The mechanisms the module offers: exactly those some operation accepts,
// with the key sizes and the operations C_GetMechanismInfo reports. The
// session operations keep their own rows (CryptoMechanisms.h);
// test_p11_mechanism_rows holds the two in step, row by row.
#pragma once

#include <zimo/pkcs11/P11Types.h>

#include <span>

namespace zimo::p11 {

struct MechanismRow {
  CK_MECHANISM_TYPE ulType;
  CK_ULONG ulMinKeySize;  // bits for RSA and SM2, bytes for the secret-key ciphers
  CK_ULONG ulMaxKeySize;
  CK_FLAGS ulFlags;
};

std::span<const MechanismRow> MechanismRows();
// The row of a mechanism, or null.
const MechanismRow* FindMechanism(CK_MECHANISM_TYPE ulType);

}  // namespace zimo::p11
