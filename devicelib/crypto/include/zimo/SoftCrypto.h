// The software crypto facade: random numbers, host-side RSA and SM2 public-key
// operations, symmetric ciphers and digests behind one flat set of functions
// that check their arguments, trace their steps and return HRESULTs.
//
// Contexts: SymEncryptInit/SymDecryptInit, any number of SymKeyUpdate, one
// SymKeyFinal; Hash_Init, any number of Hash_Update, one Hash_Final. The final
// step always releases the context, whether it succeeds or fails; a caller
// that abandons an operation before its final step releases the context with
// SymKeyFree or Hash_Free.
//
// Output buffers (the functions take no capacity, so the caller gives room):
// - RSA_PublicEncrypt, RSA_Encrypt: the modulus length (at most 256 bytes).
// - SM2_Encrypt: nPlainLen + 97 bytes.
// - SymKeyUpdate: the input length plus one block (decryption holds back the
//   last whole block, encryption emits whatever completes the buffered bytes).
// - SymKeyFinal: two blocks (32 bytes) covers every algorithm.
// - Hash_Final, Hash_Digest: 64 bytes covers every hash id.
#pragma once

#include <zimo/ZiDefs.h>
#include <zimo/winport.h>

#include <span>

// Result of a failed random draw.
constexpr HRESULT ZI_ERR_RANDOM = static_cast<HRESULT>(0x80070064u);
// Result of a failed final step of a cipher or digest (bad padding included).
constexpr HRESULT ZI_ERR_FINAL = static_cast<HRESULT>(0x800700EAu);
// Result when no cipher context could be made (also for an unknown algorithm id).
constexpr HRESULT ZI_ERR_NO_CIPHER_CONTEXT = static_cast<HRESULT>(0x80070008u);

// Largest RSA modulus the facade handles, in bytes.
constexpr unsigned ZI_RSA_MAX_MODULUS_LEN = 256;
// Largest digest of any hash id.
constexpr unsigned ZI_MAX_DIGEST_LEN = 64;
// Room that covers the output of any final step of a cipher.
constexpr unsigned ZI_SYM_FINAL_MAX = 32;

// Opaque per-operation contexts.
struct SYMKEY_CTX;
struct HASH_CTX;

// Block length of a cipher algorithm id (1 for RC4, 0 for an unknown id) and
// its key length (0 for an unknown id).
unsigned ZiSymBlockLength(BYTE byAlgID);
unsigned ZiSymKeyLength(BYTE byAlgID);
// Digest length of a hash id, 0 for an unknown id.
unsigned ZiHashLength(BYTE byHashAlgID);
// The DER DigestInfo prefix an RSA signature puts before a digest of the
// hash id (empty for SHA-1 with MD5 and for SM3); false for an unknown id.
bool ZiDigestInfoPrefix(BYTE byHashAlgID, std::span<const BYTE>* pPrefix);

// Starts OpenSSL in the calling image with no exit handler. Linked into an
// image with mingw-w64 against msvcrt.dll, OpenSSL hands its cleanup to
// msvcrt's _onexit, whose list is the process's: the application's exit()
// runs it before ExitProcess stops the image's own threads, and one of them
// still in OpenSSL then takes a lock the cleanup freed. Without the handler
// OpenSSL's state lasts as long as the process. Call it before any other
// OpenSSL call of the image (it also keeps the image loaded for good, as
// OpenSSL's first call of an image does); a later call changes nothing.
// ZI_ERR_ALGORITHM_INIT when OpenSSL could not start.
HRESULT ZiStartCryptoWithoutExitHandler();

namespace SoftCrypto {

HRESULT GenRand(unsigned nLen, BYTE* pRand, BOOL bAllowZero);

HRESULT RSA_PublicEncrypt(const BYTE* in, int inLen, BYTE* out, unsigned* pnOutLen, const ZI_RSA_PUBLIC_KEY* pKey);
HRESULT RSA_GenKey();
// Data form: digests the data with the hash id, then verifies the digest.
HRESULT RSA_Verify(const ZI_RSA_PUBLIC_KEY* pRSAPubKey, BYTE nHashAlgID, const BYTE* pRawData, unsigned nLen,
                   const BYTE* pSignature, unsigned nSigLen);
// Digest form: PKCS #1 v1.5 check of a digest of the hash id's length.
HRESULT RSA_Verify(const ZI_RSA_PUBLIC_KEY* pRSAPubKey, BYTE nHashAlgID, const BYTE* pRawHashData,
                   const BYTE* pSignature, unsigned nSigLen);
// nPadingType 1: PKCS #1 v1.5 encryption padding; any other value: raw.
HRESULT RSA_Encrypt(const ZI_RSA_PUBLIC_KEY* pRSAPubKey, const BYTE* pPlainData, unsigned nPlainDataSize,
                    BYTE* pEncryptedData, unsigned* pEncryptedDataSize, int nPadingType);

// X (32) || Y (32) || d (32), all big-endian.
HRESULT SM2_GenKey(BYTE* pSM2Key);
HRESULT SM2_GetZVal(const BYTE* pSM2PubKey, BYTE* pZ);
// Message form: e = SM3(Z || message) with the default identity.
HRESULT SM2_Verify(const BYTE* pSM2PubKey, const BYTE* pSourceData, unsigned nLen, const BYTE* pRawSignatureRS,
                   unsigned nRawSignatureRSSize);
// Digest form: e is the 32-byte digest.
HRESULT SM2_Verify(const BYTE* pSM2PubKey, const BYTE* pHashData, const BYTE* pRawSignatureRS,
                   unsigned nRawSignatureRSSize);
HRESULT SM2_Encrypt(const BYTE* pSM2PubKey, const BYTE* pPlainData, unsigned nPlainLen, BYTE* pCipherData,
                    unsigned* pCipherLen);

HRESULT SymEncryptInit(SYMKEY_CTX** ppCipherCtx, BYTE AlgID, BYTE byMode, const BYTE* pKey, const BYTE* pIV);
HRESULT SymDecryptInit(SYMKEY_CTX** ppCipherCtx, BYTE AlgID, BYTE byMode, const BYTE* pKey, const BYTE* pIV);
HRESULT SymKeyUpdate(SYMKEY_CTX* pCipherCtx, const BYTE* pSourceData, unsigned dwSourceDataLen, BYTE* pOutData,
                     unsigned* pOutDataLen);
HRESULT SymKeyFinal(SYMKEY_CTX* pCipherCtx, BYTE* pOutData, unsigned* pOutDataLen);
// Forwarders kept beside each initialisation.
HRESULT SymEncryptUpdate(SYMKEY_CTX* pCipherCtx, const BYTE* pSourceData, unsigned dwSourceDataLen, BYTE* pOutData,
                         unsigned* pOutDataLen);
HRESULT SymEncryptFinal(SYMKEY_CTX* pCipherCtx, BYTE* pOutData, unsigned* pOutDataLen);
HRESULT SymDecryptUpdate(SYMKEY_CTX* pCipherCtx, const BYTE* pSourceData, unsigned dwSourceDataLen, BYTE* pOutData,
                         unsigned* pOutDataLen);
HRESULT SymDecryptFinal(SYMKEY_CTX* pCipherCtx, BYTE* pOutData, unsigned* pOutDataLen);
// Releases (and wipes) a context without a final step; null is accepted.
void SymKeyFree(SYMKEY_CTX* pCipherCtx);

HRESULT Hash_Init(HASH_CTX** ppHashCtx, BYTE nHashAlgid);
HRESULT Hash_Update(HASH_CTX* pHashCtx, const BYTE* pData, unsigned nLen);
HRESULT Hash_Final(HASH_CTX* pHashCtx, BYTE* pDigest, unsigned* pLen);
HRESULT Hash_Digest(BYTE nHashAlgID, const BYTE* pIndata, unsigned nInlen, BYTE* pOutdata, unsigned* pOutlen);
void Hash_Free(HASH_CTX* pHashCtx);

}  // namespace SoftCrypto

// The flat names the rest of the device library calls. SymKeyUpdate and
// SymKeyFinal stay qualified: the flat middleware API has its own.
using SoftCrypto::GenRand;
using SoftCrypto::Hash_Digest;
using SoftCrypto::Hash_Final;
using SoftCrypto::Hash_Free;
using SoftCrypto::Hash_Init;
using SoftCrypto::Hash_Update;
using SoftCrypto::RSA_Encrypt;
using SoftCrypto::RSA_GenKey;
using SoftCrypto::RSA_PublicEncrypt;
using SoftCrypto::RSA_Verify;
using SoftCrypto::SM2_Encrypt;
using SoftCrypto::SM2_GenKey;
using SoftCrypto::SM2_GetZVal;
using SoftCrypto::SM2_Verify;
using SoftCrypto::SymDecryptFinal;
using SoftCrypto::SymDecryptInit;
using SoftCrypto::SymDecryptUpdate;
using SoftCrypto::SymEncryptFinal;
using SoftCrypto::SymEncryptInit;
using SoftCrypto::SymEncryptUpdate;
using SoftCrypto::SymKeyFree;
