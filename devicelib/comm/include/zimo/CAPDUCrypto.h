// Command class of the token's crypto commands: decryption and signatures
// with container keys (over a digest or a whole message), signatures with the
// administrator key, SM2 with host-supplied keys, and the token's symmetric
// cipher and hash sessions.
#pragma once

#include <zimo/CAPDU.h>

// An SM2 cipher text is this much longer than its plain text.
constexpr DWORD ZI_SM2_CIPHER_OVERHEAD = 97;
constexpr DWORD ZI_SM2_SIGNATURE_LEN = 64;
// Input limits set by the commands' data buffers.
constexpr DWORD ZI_SM2_DECRYPT_MAX_CIPHER = 300;
constexpr DWORD ZI_SM2_SIGN_MAX_DIGEST = 44;
constexpr DWORD ZI_RSA_RAW_MAX_INPUT = 300;
constexpr DWORD ZI_ADMIN_SIGN_MAX_INPUT = 304;
constexpr DWORD ZI_SYM_MAX_INPUT = 316;
constexpr DWORD ZI_EXT_SM2_MAX_PLAIN = 128;
constexpr DWORD ZI_EXT_SM2_MAX_CIPHER = 224;
// Whole command data of the Ext commands.
constexpr DWORD ZI_EXT_SM2_CRYPT_MAX_DATA = 256;
constexpr DWORD ZI_EXT_SM2_SIGN_MAX_DATA = 128;
// A chained signature sends the message in pieces of at most this size.
constexpr DWORD ZI_SIGN_PIECE_LEN = 256;
// Reply capacities that the caller's buffer must hold.
constexpr DWORD ZI_EXT_SM2_ENCRYPT_CAPACITY = 224;
constexpr DWORD ZI_EXT_SM2_DECRYPT_CAPACITY = 132;
constexpr DWORD ZI_SYM_REPLY_CAPACITY = 128;
constexpr DWORD ZI_HASH_REPLY_CAPACITY = 64;
// Direction of the symmetric session; any other value decrypts.
constexpr BYTE ZI_SYM_DIRECTION_ENCRYPT = 1;

// Container-key commands take the 16-byte auth code of the last PIN
// verification and a key id (container number high, key-id base | key spec
// low). Output lengths are written as follows: SM2Decrypt only on success;
// the others receive 0 when the operation stops before the reply-bearing
// command, the capacity when that command fails, the reply's length on
// success.
class CAPDUCrypto : public CAPDU {
 public:
  using CAPDU::CAPDU;

  // nCipherLen from ZI_SM2_CIPHER_OVERHEAD to ZI_SM2_DECRYPT_MAX_CIPHER; the
  // output holds nCipherLen - ZI_SM2_CIPHER_OVERHEAD bytes.
  HRESULT SM2Decrypt(const BYTE* pbyAuthCode, WORD wKeyID, const BYTE* pbyCipher, DWORD nCipherLen, BYTE* pbyPlain,
                     DWORD* pnPlainLen);
  // The token hashes the whole message with the default SM2 user id and
  // signs; it may wait for its button, which this call waits out.
  HRESULT SM2SignDisp(const BYTE* pbyAuthCode, WORD wKeyID, const BYTE* pbyMessage, DWORD nMessageLen,
                      BYTE* pbySignature, DWORD* pnSignatureLen);
  HRESULT SM2SignDigest(const BYTE* pbyAuthCode, WORD wKeyID, const BYTE* pbyDigest, DWORD nDigestLen,
                        BYTE* pbySignature, DWORD* pnSignatureLen);
  // byAlgID ZI_ALG_RSA1024 (128-byte result) or ZI_ALG_RSA2048 (256).
  HRESULT RSAPriKeyRaw(const BYTE* pbyAuthCode, WORD wKeyID, BYTE byAlgID, const BYTE* pbyIn, DWORD nInLen,
                       BYTE* pbyOut, DWORD* pnOutLen);
  HRESULT RSASignDisp(const BYTE* pbyAuthCode, WORD wKeyID, BYTE byAlgID, BYTE byHashID, const BYTE* pbyMessage,
                      DWORD nMessageLen, BYTE* pbySignature, DWORD* pnSignatureLen);
  // byKeyType ZI_ALG_RSA1024 (128-byte signature) or ZI_ALG_SM2 (64).
  HRESULT SignWithAdminKey(const BYTE* pbyAuthCode, BYTE byKeyType, const BYTE* pbyIn, DWORD nInLen, BYTE* pbySignature,
                           DWORD* pnSignatureLen);

  // SM2 with keys from the host: a public key X·Y, a private key d.
  HRESULT ExtSM2Encrypt(const BYTE* pbyPublicKey, DWORD nPublicKeyLen, const BYTE* pbyPlain, DWORD nPlainLen,
                        BYTE* pbyCipher, DWORD* pnCipherLen);
  HRESULT ExtSM2Decrypt(const BYTE* pbyPrivateKey, DWORD nPrivateKeyLen, const BYTE* pbyCipher, DWORD nEncryptedLen,
                        BYTE* pbyPlain, DWORD* pnPlainLen);
  HRESULT ExtSM2SignHash(const BYTE* pbyPrivateKey, DWORD nPrivateKeyLen, const BYTE* pbyDigest, DWORD nDigestLen,
                         BYTE* pbySignature, DWORD* pnSignatureLen);

  // The token's cipher session with a key it holds; pbyIV is 16 bytes.
  HRESULT SymEncryptInit(BYTE byDirection, WORD wKeyID, const BYTE* pbyIV);
  HRESULT SymEncryptUpdate(BYTE byDirection, const BYTE* pbyIn, DWORD nInLen, BYTE* pbyOut, DWORD* pnOutLen);
  // pbyIn may be NULL: the final command then carries no input.
  HRESULT SymEncryptFinal(BYTE byDirection, const BYTE* pbyIn, DWORD nInLen, BYTE* pbyOut, DWORD* pnOutLen);

  // The token's hash session.
  HRESULT HashInit(BYTE byHashID);
  HRESULT HashUpdate(const BYTE* pbyData, DWORD nDataLen);
  HRESULT HashFinal(BYTE* pbyDigest, DWORD* pnDigestLen);
};
