// SM2 public-key algorithm (GB/T 32918 parts 1 to 4) on the crypto library's
// big-number and elliptic-curve arithmetic: key generation, the identity
// hash Z, signatures, the key derivation function and encryption.
//
// Two curves are known by the system's own labels (never registered with the
// crypto library): 920, the recommended curve of GB/T 32918.5, and 921, the
// test curve of the standard's worked examples. Every routine works on the
// curve it is given; the default is the recommended curve.
//
// Routines return 1 for success and 0 for failure unless stated otherwise.
// Scalars and coordinates cross the byte interfaces as 32 bytes big-endian.
#pragma once

#include <zimo/winport.h>

#include <openssl/bn.h>
#include <openssl/ec.h>

#include <cstdint>

constexpr int ZI_SM2_CURVE_RECOMMENDED = 920;
constexpr int ZI_SM2_CURVE_TEST = 921;

constexpr unsigned SM2_COORD_LEN = 32;
// 0x04 || x1 || y1 ahead of C2, C3 behind it.
constexpr unsigned SM2_CIPHER_OVERHEAD = 97;
// DER ECDSA-Sig-Value with two 33-byte INTEGERs.
constexpr unsigned SM2_MAX_DER_SIGNATURE_LEN = 72;

// "1234567812345678", the default identity of GM/T 0009.
extern const BYTE SM2_DEFAULT_USER_ID[16];

// Curve constants as 32-byte big-endian values; false for an unknown curve.
struct SM2_CURVE_BYTES {
  BYTE p[32], a[32], b[32], Gx[32], Gy[32], n[32];
};
bool SM2_GetCurveBytes(int nCurveId, SM2_CURVE_BYTES* pOut);

// The first 32 bytes as a big number.
int _SM2_Bytes2BN(const BYTE* pbyIn, BIGNUM* pBn);
// 32 bytes, left-padded; a number longer than 32 bytes fails and writes zeros.
int _SM2_BN2Bytes(const BIGNUM* pBn, BYTE* pbyOut);

// Whether (X, Y) is a point of the curve (not the point at infinity).
int _SM2_PointOnCurve(const BYTE* pbyX, const BYTE* pbyY, int nCurveId = ZI_SM2_CURVE_RECOMMENDED);

// d random in [1, n-2] (so that 1 + d is invertible), P = [d]G.
int _SM2_generate_keypair(BYTE* pbyD, BYTE* pbyX, BYTE* pbyY, int nCurveId = ZI_SM2_CURVE_RECOMMENDED);

// Z = SM3(ENTL || ID || a || b || Gx || Gy || xA || yA). The identity may be
// up to 8191 bytes (ENTL is its bit length in two bytes).
int _SM2_CalculateZValue(const BYTE* pbyId, unsigned nIdLen, const BIGNUM* pA, const BIGNUM* pB,
                         const BIGNUM* pGx, const BIGNUM* pGy, const BIGNUM* pXA, const BIGNUM* pYA, BYTE* pbyZ);
// Z with the default identity and the curve's constants.
int _SM2_CalculateDefaultZValue(const BYTE* pbyX, const BYTE* pbyY, BYTE* pbyZ,
                                int nCurveId = ZI_SM2_CURVE_RECOMMENDED);

// Signature (r, s) of the value e with the private scalar d; null on failure.
ECDSA_SIG* _SM2_sign(const BIGNUM* pE, const BIGNUM* pD, int nCurveId = ZI_SM2_CURVE_RECOMMENDED);
// 1 when the signature is valid for e and the public point (xA, yA).
int _SM2_verify(const ECDSA_SIG* pSig, const BIGNUM* pXA, const BIGNUM* pYA, const BIGNUM* pE,
                int nCurveId = ZI_SM2_CURVE_RECOMMENDED);
int _SM2_verify_ex(const BYTE* pbyR, const BYTE* pbyS, const BYTE* pbyX, const BYTE* pbyY, const BYTE* pbyE,
                   int nCurveId = ZI_SM2_CURVE_RECOMMENDED);

// Key derivation: the first nKeyBits / 8 bytes of SM3(Z || 1) || SM3(Z || 2) ...
// with Z the 64 bytes x2 || y2.
int _SM2_KDF(BYTE* pbyOut, const BYTE* pbyZ, unsigned nKeyBits);

// Writes the raw ciphertext 0x04 || x1 || y1 || C2 || C3 (97 + n bytes) to
// pbyOut, which must not overlap M except by being M itself shifted by 65
// bytes. An empty message is refused (no key stream could hide it).
int _SM2_encrypt(unsigned nLen, const BYTE* pbyM, const BIGNUM* pXB, const BIGNUM* pYB, BYTE* pbyOut,
                 int nCurveId = ZI_SM2_CURVE_RECOMMENDED);
// Writes cLen - 97 bytes of plaintext to pbyM, only after C3 has been checked.
// Ciphertexts of 97 bytes or fewer fail.
int _SM2_decrypt(const BYTE* pbyC, unsigned nCLen, const BIGNUM* pDB, BYTE* pbyM,
                 int nCurveId = ZI_SM2_CURVE_RECOMMENDED);

// ---------------------------------------------------------------- DER forms
// SM2Cipher ::= SEQUENCE { XCoordinate INTEGER, YCoordinate INTEGER,
//                          HASH OCTET STRING (C3), CipherText OCTET STRING (C2) }
// Raw to DER. pbyDer null: *pnDerLen receives the length needed. Otherwise
// *pnDerLen holds the capacity on entry and the DER length on success.
int SM2Cipher_FromRaw(const BYTE* pbyRaw, unsigned nRawLen, BYTE* pbyDer, unsigned* pnDerLen);
// DER to raw (coordinates left-padded to 32 bytes). Same length convention.
int SM2Cipher_ToRaw(const BYTE* pbyDer, unsigned nDerLen, BYTE* pbyRaw, unsigned* pnRawLen);
// ECDSA-Sig-Value ::= SEQUENCE { r INTEGER, s INTEGER } and the 64-byte r || s.
int SM2Signature_ToDer(const BYTE* pbyRS, BYTE* pbyDer, unsigned* pnDerLen);
int SM2Signature_FromDer(const BYTE* pbyDer, unsigned nDerLen, BYTE* pbyRS);

// ---------------------------------------------------------------- key-record operations
// The generic public-key operations on SM2 keys, over the system's own key
// records: a public key is X || Y (64 bytes, as ZI_SM2_PUBLIC_KEY starts), a
// key pair X || Y || d (96 bytes, as SM2_GenKey writes it).
// They return 1 for success and -1 for failure; SM2_EcSign returns 0 when the
// signature buffer is too small.

// Signs the to-be-signed bytes taken as one big number e; writes DER.
// pbySig null: *pnSigLen receives the largest signature size.
int SM2_EcSign(int nCurveId, const BYTE* pbyKeyPair, const BYTE* pbyTbs, unsigned nTbsLen, BYTE* pbySig,
               unsigned* pnSigLen);
// Verifies a DER signature over the to-be-signed bytes (the same e as SM2_EcSign).
int SM2_EcVerify(int nCurveId, const BYTE* pbyPublicKey, const BYTE* pbyTbs, unsigned nTbsLen, const BYTE* pbySig,
                 unsigned nSigLen);
// Encrypts to DER SM2Cipher in a buffer separate from the input.
// pbyOut null: *pnOutLen receives the length needed; otherwise it holds the
// capacity on entry and the DER length on success.
int SM2_EcEncrypt(int nCurveId, const BYTE* pbyPublicKey, const BYTE* pbyIn, unsigned nInLen, BYTE* pbyOut,
                  unsigned* pnOutLen);
// Decrypts DER SM2Cipher. Same length convention as SM2_EcEncrypt.
int SM2_EcDecrypt(int nCurveId, const BYTE* pbyKeyPair, const BYTE* pbyIn, unsigned nInLen, BYTE* pbyOut,
                  unsigned* pnOutLen);
