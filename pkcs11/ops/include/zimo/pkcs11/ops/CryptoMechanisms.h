// The mechanisms the session operations accept, one row each: what key they
// take and what they do. The module's mechanism list is built to offer
// exactly these.
#pragma once

#include <zimo/pkcs11/P11Types.h>

#include <span>

namespace zimo::p11::ops {

// The key a mechanism takes.
enum class EKeyKind : BYTE {
  Rsa,     // container key of type RSA-1024 or RSA-2048
  Sm2,     // container key of type SM2
  Secret,  // secret key of one CryptoAPI algorithm
};

struct SCipherMechanism {
  CK_MECHANISM_TYPE ulMechanism;
  EKeyKind kind;
  DWORD dwSecretAlg;  // Secret: the key's CryptoAPI algorithm
  bool bCbc;          // Secret: CBC (else ECB; RC4 has neither)
  bool bPad;          // Secret: PKCS #5 padding
  const wchar_t* pszStep;
};

struct SSignMechanism {
  CK_MECHANISM_TYPE ulMechanism;
  EKeyKind kind;
  DWORD dwHashAlgId;  // what the sign record keeps: a hash, or the raw-input markers
  bool bTakesParameter;
};

struct SDigestMechanism {
  CK_MECHANISM_TYPE ulMechanism;
  DWORD dwHashAlgId;
  DWORD dwDigestLen;
};

std::span<const SCipherMechanism> CipherMechanisms();
std::span<const SSignMechanism> SignMechanisms();
std::span<const SDigestMechanism> DigestMechanisms();

const SCipherMechanism* FindCipherMechanism(CK_MECHANISM_TYPE ulMechanism);
const SSignMechanism* FindSignMechanism(CK_MECHANISM_TYPE ulMechanism);
const SDigestMechanism* FindDigestMechanism(CK_MECHANISM_TYPE ulMechanism);

// True when some session operation accepts the mechanism (the mechanism list
// offers no other).
bool IsSessionMechanism(CK_MECHANISM_TYPE ulMechanism);

}  // namespace zimo::p11::ops
