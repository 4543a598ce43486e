// Command class of the token's key commands: random numbers, key-pair
// generation, public-key export, symmetric and key-pair import, certificate
// pieces, and the ECC agreement and session-key export commands.
#pragma once

#include <zimo/CAPDU.h>

// Input limits set by the commands' data buffers.
constexpr DWORD ZI_SYM_KEY_MAX_LEN = 504;
constexpr DWORD ZI_ENC_SYM_KEY_MAX_LEN = 492;
constexpr DWORD ZI_SM2_KEY_PAIR_MAX_LEN = 492;
constexpr DWORD ZI_CERT_PIECE_MAX_LEN = 488;
constexpr DWORD ZI_SESSION_EXPORT_MAX_KEY = 120;
constexpr DWORD ZI_AGREEMENT_MAX_DATA = 54;
constexpr DWORD ZI_ECC_MAX_DATA = 256;
// ImportRsaKeyPair always sends this many key-pair bytes, in pieces.
constexpr DWORD ZI_RSA1024_KEY_PAIR_LEN = 512;
constexpr DWORD ZI_RSA2048_KEY_PAIR_LEN = 768;
constexpr DWORD ZI_KEY_PAIR_PIECE_LEN = 256;
// Reply capacities that the caller's buffer must hold.
constexpr DWORD ZI_CERT_SHA1_LEN = 20;
constexpr DWORD ZI_SESSION_EXPORT_CAPACITY = 122;
constexpr DWORD ZI_AGREEMENT_CAPACITY = 72;

// Key ids: container number high, key-id base | key spec low (or the id of a
// token-side symmetric key). Auth codes: the 16 bytes of the last PIN
// verification.
class CAPDUKey : public CAPDU {
 public:
  using CAPDU::CAPDU;

  // byCount random bytes from the token; a reply of any other length fails.
  HRESULT GenRandom(BYTE byCount, BYTE* pbyOutBuf);
  // byAlgID ZI_ALG_RSA1024 or ZI_ALG_RSA2048; public exponent 65537.
  HRESULT GenRsaKeyPair(BYTE byAlgID, const BYTE* pbyAuthCode, WORD wKeyID);
  HRESULT GenSm2KeyPair(const BYTE* pbyAuthCode, WORD wKeyID);
  // pvPublicKey: a ZI_RSA_PUBLIC_KEY for ZI_ALG_RSA1024/2048, a
  // ZI_SM2_PUBLIC_KEY for ZI_ALG_SM2.
  HRESULT ExportPublicKey(WORD wKeyID, BYTE byAlgID, void* pvPublicKey);
  HRESULT ImportSymKey(WORD wKeyID, const BYTE* pbyKey, DWORD nKeyLen);
  HRESULT ImportEncSymKey(const BYTE* pbyAuthCode, WORD wKeyID, const BYTE* pbyEncKey, DWORD nEncKeyLen);
  // Sends exactly ZI_RSA2048_KEY_PAIR_LEN bytes for ZI_ALG_RSA2048 and
  // ZI_RSA1024_KEY_PAIR_LEN for any other id; nKeyPairLen must cover them.
  // bWrapped: the data is wrapped by the key just imported with
  // ImportEncSymKey. Pieces sent before a failure stay on the token.
  HRESULT ImportRsaKeyPair(BYTE byAlgID, const BYTE* pbyAuthCode, WORD wKeyID, const BYTE* pbyKeyPair,
                           DWORD nKeyPairLen, BOOL bWrapped);
  HRESULT ImportSm2KeyPair(const BYTE* pbyAuthCode, WORD wKeyID, const BYTE* pbyKeyPair, DWORD nKeyPairLen);

  // One certificate piece at a byte offset; byP1 is the write-piece control
  // byte (ZiPieceControl).
  HRESULT WriteCert(BYTE byP1, const BYTE* pbyAuthCode, WORD wKeyID, WORD wOffset, const BYTE* pbyPiece,
                    DWORD nPieceLen);
  // *pnOutLen: bytes asked for on entry, bytes read on return; an empty
  // reply to a non-empty request fails with ZI_ERR_INVALID_LENGTH, so piece
  // loops always advance.
  HRESULT ReadCert(WORD wKeyID, WORD wOffset, BYTE* pbyOutBuf, DWORD* pnOutLen);
  // The 20-byte digest of a stored certificate.
  HRESULT ReadCertSHA1(WORD wValue1, WORD wValue2, BYTE* pbyDigest, DWORD* pnDigestLen);

  // Commands without a caller in the system; the values and blocks go where
  // the token expects them. Output lengths: 0 when stopped before sending,
  // the capacity when the send fails, the reply's length on success.
  HRESULT ExportSessionKey(WORD wValue1, WORD wValue2, const BYTE* pbyKey, DWORD nKeyLen, BYTE* pbyOutBuf,
                           DWORD* pnOutLen);
  HRESULT GenerateAgreementDataWithECC(WORD wValue1, WORD wValue2, WORD wValue3, const BYTE* pbyData, DWORD nDataLen,
                                       BYTE* pbyOutBuf, DWORD* pnOutLen);
  HRESULT GenerateAgreementDataAndKeyWithECC(WORD wValue1, WORD wValue2, WORD wValue3, const BYTE* pbyBlockA,
                                             DWORD nBlockALen, const BYTE* pbyBlockB, DWORD nBlockBLen,
                                             const BYTE* pbyBlockC, DWORD nBlockCLen, const BYTE* pbyBlockD,
                                             DWORD nBlockDLen, BYTE* pbyOutBuf, DWORD* pnOutLen);
  HRESULT GenerateKeyWithECC(WORD wValue1, WORD wValue2, DWORD dwValue, const BYTE* pbyBlockA, DWORD nBlockALen,
                             const BYTE* pbyBlockB, DWORD nBlockBLen, const BYTE* pbyBlockC, DWORD nBlockCLen,
                             DWORD* pdwResult);
};
