// The host cryptography's ciphers and digests as data: one row per algorithm
// id with its lengths, its DigestInfo prefix, the names its steps carry in
// the trace and the functions that run it. The software crypto facade runs
// every cipher and digest through these rows; whoever lists algorithms (the
// provider's algorithm enumeration, the PKCS#11 mechanism list) reads them
// instead of keeping a copy of the facts.
#pragma once

#include <zimo/SoftCrypto.h>
#include <zimo/ZiDefs.h>

#include <span>

// A cipher: DES, the two triple-DES forms, RC4 and SM4.
struct ZiCipherAlg {
  BYTE byAlgID;
  const wchar_t* pszName;
  unsigned nKeyLen;
  unsigned nBlockLen;  // 1 for the stream cipher
  // Step names of the trace.
  const wchar_t* pszInitStep;
  const wchar_t* pszUpdateStep;
  const wchar_t* pszFinalStep;
  // Each returns 1 on success, as the algorithms underneath do.
  int (*pfnInit)(SYMKEY_CTX* pCtx, bool bEncrypt, BYTE byMode, const BYTE* pbyKey, const BYTE* pbyIV);
  int (*pfnUpdate)(SYMKEY_CTX* pCtx, const BYTE* pbyIn, unsigned nInLen, BYTE* pbyOut, unsigned* pnOutLen);
  int (*pfnFinal)(SYMKEY_CTX* pCtx, BYTE* pbyOut, unsigned* pnOutLen);
};

// One digest computed by a digest id. SHA-1 with MD5 (the TLS 1.0 form) is
// two of them side by side, so a row holds up to two parts.
struct ZiDigestPart {
  unsigned nOffset;  // where the part's digest starts in the output
  const wchar_t* pszInitStep;
  const wchar_t* pszUpdateStep;
  const wchar_t* pszFinalStep;
  // nSlot: which of the context's digest states the part uses.
  bool (*pfnInit)(HASH_CTX* pCtx, unsigned nSlot);
  bool (*pfnUpdate)(HASH_CTX* pCtx, unsigned nSlot, const BYTE* pbyData, unsigned nLen);
  bool (*pfnFinal)(HASH_CTX* pCtx, unsigned nSlot, BYTE* pbyDigest);
};

struct ZiDigestAlg {
  BYTE byAlgID;
  const wchar_t* pszName;
  unsigned nDigestLen;
  // The DER DigestInfo an RSA signature puts before the digest; empty for
  // the forms that sign the bare digest (SHA-1 with MD5, SM3).
  std::span<const BYTE> digestInfo;
  unsigned nParts;
  ZiDigestPart parts[2];
  // The one-shot digest of Hash_Digest and the step its failure names.
  const wchar_t* pszOneShotStep;
  bool (*pfnOneShot)(const BYTE* pbyData, unsigned nLen, BYTE* pbyDigest);
};

// Every row, in algorithm-id order.
std::span<const ZiCipherAlg> ZiCipherAlgs();
std::span<const ZiDigestAlg> ZiDigestAlgs();
// The row of an id, or null for an id the host does not run.
const ZiCipherAlg* ZiFindCipherAlg(BYTE byAlgID);
const ZiDigestAlg* ZiFindDigestAlg(BYTE byHashAlgID);
