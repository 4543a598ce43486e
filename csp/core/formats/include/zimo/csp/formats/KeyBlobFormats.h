// The byte formats that cross CryptImportKey, CryptEncrypt and CryptDecrypt:
// key blobs as callers build them, the RSA key record the device library
// takes, PKCS #1 v1.5 and OAEP encryption blocks and the order of an SM2
// cipher text's parts. Pure functions over caller bytes, portable, so that the
// parsers run under the sanitizers and the fuzzer too.
//
// Every parser checks that the bytes it reads are there before it reads
// them. A refusal is always NTE_BAD_DATA; the parsers name the check that
// refused (for the trace) instead of returning a code. Nothing here copies
// or keeps key material: results are spans into the caller's bytes.
#pragma once

#include <zimo/winport.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace zimo::csp {

using ConstByteSpan = std::span<const BYTE>;

// ---------------------------------------------------------------- BLOBHEADER

constexpr BYTE kBlobTypeSimple = 1;
constexpr BYTE kBlobTypePublicKey = 6;
constexpr BYTE kBlobTypePrivateKey = 7;
constexpr BYTE kBlobVersion = 2;
constexpr DWORD kBlobHeaderSize = 8;

constexpr DWORD kAlgRsaKeyExchange = 0xA400;
constexpr DWORD kAlgSm2KeyExchange = 0xBE00;
constexpr DWORD kAlgDes = 0x6601;
constexpr DWORD kAlg3Des = 0x6603;
constexpr DWORD kAlg3Des112 = 0x6609;
constexpr DWORD kAlgRc4 = 0x6801;

// bType, bVersion, reserved (little-endian), aiKeyAlg (little-endian).
struct SBlobHeader {
  BYTE byType;
  BYTE byVersion;
  WORD wReserved;
  DWORD aiKeyAlg;
};

// False when the blob is shorter than the header.
bool ReadBlobHeader(ConstByteSpan blob, SBlobHeader* pHeader);

// Bytes of key a session-key algorithm takes (DES 8, 3DES 24, two-key 3DES
// and RC4 16); 0 for any other algorithm.
DWORD SessionKeyBytes(DWORD aiAlg);

// Whether an unwrapped session key is one of its algorithm: exactly
// SessionKeyBytes of it. A DES blob holding 24 bytes is a triple-DES key
// under the wrong label, and ciphering with its first 8 would drop what the
// sender meant. Null when it is, and for an algorithm that is no session
// cipher and a key of any length (the import refuses those by their
// algorithm); else "Check session key size", an empty key included.
const wchar_t* CheckSessionKeyLength(DWORD aiKeyAlg, std::size_t nKeyLen);

// ---------------------------------------------------------------- SIMPLEBLOB

// BLOBHEADER (bType 1, aiKeyAlg the session key's algorithm), the wrapping
// key-exchange algorithm at offset 8 (RSA 0xA400 or SM2 0xBE00), then the
// wrapped key from offset 12: an RSA block in little-endian order or an
// SM2 cipher text without its leading 0x04.
struct SSimpleBlob {
  DWORD aiKeyAlg;
  DWORD aiWrapAlg;
  ConstByteSpan wrappedKey;
};

// Null on success, else the refused check: "Check key data size" (no header,
// no wrapping algorithm, or nothing wrapped: 12 bytes or fewer), "Check key
// version", "Check key algorithm" (wrapping algorithm).
const wchar_t* ParseSimpleBlob(ConstByteSpan blob, SSimpleBlob* pBlob);

// ---------------------------------------------------------------- PRIVATEKEYBLOB

// The three forms of a PRIVATEKEYBLOB this provider imports. The reserved
// word of the header says plain (0) or enveloped (any other value).
//
// Plain RSA-1024 or RSA-2048 (aiKeyAlg 0xA400, reserved 0): the standard
// body after the header: magic (8), bit length (12), public exponent (16),
// then from offset 20 modulus, prime1, prime2, exponent1, exponent2,
// coefficient and private exponent, little-endian: 9 x bits / 16 bytes (576
// or 1152).
//
// Enveloped SM2 (aiKeyAlg 0xBE00, reserved not 0): offset 8 unused, 12 the
// envelope length in bits, 16 the envelope's address (8 bytes,
// little-endian). The envelope is an SM2 cipher text without its 0x04 that
// wraps the private key for the container's exchange key.
//
// Enveloped RSA (aiKeyAlg 0xA400, reserved not 0): 8 unused, 12 the RSA bit
// length (2048), 16 the envelope length in bits, 20 padding, 24 the
// envelope's address (8 bytes, little-endian). The envelope is DER: one
// constructed element holding exactly five elements, of which the content
// of element 3 is the wrapped symmetric key and that of element 4 the
// private key encrypted under it.
//
// The address fields are part of the format callers build: the envelope
// lives in the caller's memory, beside the blob, and only the calling
// process can follow the address (the delegation client carries the
// envelope as an item of its own). The field is 8 bytes on 32-bit Windows
// too; there its high half must be 0. The parsers read the address only
// when the blob is long enough to hold the whole field, and refuse a null
// address or an empty envelope, so a short blob is never followed into
// memory it does not describe.
enum class EPrivateKeyForm { kRsaPlain, kRsaEnvelope, kSm2Envelope };

constexpr DWORD kRsaPlainBits = 1024;
constexpr DWORD kRsaEnvelopeBits = 2048;
constexpr DWORD kRsaPlainBodyOffset = 20;
constexpr DWORD kRsaPlainBodySize = 9 * kRsaPlainBits / 16;  // 576
// The plain body: modulus, five halves (primes, exponents, coefficient),
// private exponent.
constexpr DWORD RsaPlainBodySize(DWORD dwBitLen) { return 9 * dwBitLen / 16; }
constexpr DWORD kSm2EnvelopeAddressOffset = 16;
constexpr DWORD kRsaEnvelopeAddressOffset = 24;
constexpr DWORD kEnvelopeAddressSize = 8;
// The token takes at most this many bytes of SM2 key material with its 0x04.
constexpr DWORD kSm2EnvelopeMax = 491;
constexpr DWORD kRsaEnvelopeMax = 8192;

struct SPrivateKeyBlob {
  EPrivateKeyForm eForm;
  DWORD aiKeyAlg;
  DWORD dwBitLen;           // 1024 or 2048 for RSA, 256 for SM2
  DWORD dwPublicExponent;   // plain RSA: the key's own exponent
  ConstByteSpan body;       // plain RSA: the 9 x bits / 16 bytes from offset 20
  const BYTE* pbyEnvelope;  // envelopes: where the caller put it, not read here
  DWORD dwEnvelopeLen;      // envelopes: in bytes
};

// The header checks: null on success, else "Check key data size" (shorter
// than the header), "Check key version", "Check key algorithm".
const wchar_t* ParsePrivateKeyBlobHeader(ConstByteSpan blob, SBlobHeader* pHeader);

// The form and the fields of a blob whose header passed: null on success,
// else "Check encrypt flag" (an enveloped RSA-1024 key, a plain SM2 key),
// "Check key data size" (the blob ends before a field its form reads),
// "Check key length" (an RSA key of a size the token does not take), "Check envelope size" (envelope length 0, not whole bytes or
// above what the token takes) or "Check envelope address" (null, or beyond
// this process's addresses).
const wchar_t* ParsePrivateKeyBlob(ConstByteSpan blob, SPrivateKeyBlob* pBlob);

// ---------------------------------------------------------------- RSA key record

// The device library's RSA key record (780 bytes, the same on 32 and 64
// bits): modulus big-endian in 256 bytes, its length (DWORD, little-endian)
// at 256; public exponent big-endian in 256 bytes at 260, its length at 516;
// private exponent big-endian in 256 bytes at 520, its length at 776.
constexpr DWORD kRsaKeyRecordSize = 780;

// Fills the record from a plain RSA body (modulus and private exponent
// reversed into big-endian order) and the key's public exponent, as four
// big-endian bytes. False, with the record untouched, when the body is
// shorter than 9 x bits / 16 or the bit length is not a whole number of
// bytes up to 2048.
bool MakeRsaKeyRecord(ConstByteSpan body, DWORD dwBitLen, DWORD dwPublicExponent,
                      std::span<BYTE, kRsaKeyRecordSize> record);

// The device library takes a plain RSA-2048 pair not as the record but as
// the block the token reads: modulus and private exponent big-endian in 256
// bytes each, then the public exponent as four big-endian bytes, zeros to
// the end. False, with the block untouched, when the body is shorter than
// 9 x 2048 / 16 bytes.
constexpr DWORD kRsa2048KeyPairSize = 768;
bool MakeRsa2048KeyPair(ConstByteSpan body, DWORD dwPublicExponent, std::span<BYTE, kRsa2048KeyPairSize> block);

// ---------------------------------------------------------------- RSA envelope

struct SRsaEnvelope {
  ConstByteSpan wrappedKey;    // content of element 3
  ConstByteSpan encryptedKey;  // content of element 4
};

// Null on success, else "ParseAsn1Data", "Check node count" (the outer
// element does not hold exactly five), "Check SymKey node" or "Check private
// key node" (element missing or empty).
const wchar_t* ParseRsaEnvelope(ConstByteSpan envelope, SRsaEnvelope* pEnvelope);

// ---------------------------------------------------------------- PKCS #1 v1.5

// Finds the message in a decrypted PKCS #1 v1.5 type 2 block: 00 02, at
// least eight non-zero padding bytes, 00, message. The time taken depends
// only on the block's length, never on where or whether it is malformed,
// and every malformed block gives the same answer (false), so a caller
// that reports one error for false offers no padding oracle.
bool FindPkcs1Type2Message(ConstByteSpan block, DWORD* pdwMessageOffset);

// ---------------------------------------------------------------- PKCS #1 v2 OAEP

// OAEP as CryptoAPI's CRYPT_OAEP has it: SHA-1, MGF1 with SHA-1, an empty
// label. A block holds at most its length - 42 bytes of message.
constexpr DWORD kOaepSha1HashLen = 20;
constexpr DWORD kOaepSha1Overhead = 2 * kOaepSha1HashLen + 2;

// Decodes a decrypted OAEP block (EME-OAEP, RFC 8017 7.1.2) in place: the
// seed and the data block are unmasked inside the block, so the caller
// keeps it in a wiped buffer, and on success the message runs from
// *pdwMessageOffset to the block's end. As for v1.5, the time taken depends
// only on the length, never on the bytes (the leading zero, the label hash
// and the 01 separator are all checked, whatever fails first), and every
// malformed block gives false, with *pdwMessageOffset 0. A block shorter
// than 42 bytes, or a failure of the hash itself, gives false too.
bool DecodeOaepSha1Block(std::span<BYTE> block, DWORD* pdwMessageOffset);

// ---------------------------------------------------------------- SM2 cipher texts

constexpr DWORD kSm2PointLen = 64;  // C1 as X || Y, without 0x04
constexpr DWORD kSm2HashLen = 32;   // C3
constexpr DWORD kSm2CipherOverhead = kSm2PointLen + kSm2HashLen;

// Moves the 32 bytes after C1 behind the rest: C1 || C3 || C2 becomes
// C1 || C2 || C3. The text starts at X (no 0x04). False, with nothing
// moved, when it holds no byte of C2.
bool MoveSm2BytesAfterC1ToEnd(std::span<BYTE> cipher);

}  // namespace zimo::csp
