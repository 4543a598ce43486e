// The object behind one HCRYPTKEY: either a key pair on the token (the
// exchange or signature key of its container, RSA or SM2) or a session key
// held in host memory (DES, 3DES, two-key 3DES, RC4). The registry
// g_KeyRegistry owns every live key handle.
//
// The two kinds never mix: a key-pair handle holds a device key object and
// no key data, a session-key handle holds key data and, while a stream is
// open, a host cipher context; KP_ALGID may move a key pair's handle only
// within its kind and never a session key's, so the token's key functions
// never see a session key, the host ciphers never see a token key, and a
// session key's bytes are only ever its own cipher's.
//
// Byte orders are converted here: CryptoAPI keeps RSA numbers and SM2
// coordinates little-endian, the token and the device library big-endian.
//
// Every function runs under the device lock that the provider's entry
// points hold. Nothing here traces key data, an IV's secret partner, a
// plaintext or a PIN. Windows only.
#pragma once

#include <windows.h>
#include <wincrypt.h>
#include <zimo/CSPRegistry.h>
#include <zimo/ZiSecureBuffer.h>
#include <zimo/csp/KeyPairIdentity.h>

#include <vector>

class CKeyContainer;
class CDeviceHandle;
class CAsymKeyObject;
class CSymKeyHandle;

// Algorithm identifiers beyond the platform's headers.
constexpr ALG_ID CSP_CALG_SM2_KEYX = 0xBE00;
constexpr ALG_ID CSP_CALG_SM2_SIGN = 0x3E00;

// Cipher stream directions of a session key (the device library's numbers).
constexpr BYTE CSP_CIPHER_NONE = 0;
constexpr BYTE CSP_CIPHER_ENCRYPT = 1;
constexpr BYTE CSP_CIPHER_DECRYPT = 2;

// Sizes of the PUBLICKEYBLOB forms this provider writes.
constexpr DWORD CSP_RSA_PUBLICKEYBLOB_HEADER = 20;  // BLOBHEADER + RSAPUBKEY
constexpr DWORD CSP_SM2_PUBLICKEYBLOB_SIZE = 140;

// The device library's RSA key record (public key export, plain import):
// modulus, public exponent and private exponent, each a 256-byte field
// followed by its 32-bit length.
constexpr DWORD CSP_RSA_RECORD_FIELD = 256;
constexpr DWORD CSP_RSA_RECORD_SIZE = 3 * (CSP_RSA_RECORD_FIELD + 4);  // 780
constexpr DWORD CSP_RSA_RECORD_MODULUS = 0;
constexpr DWORD CSP_RSA_RECORD_EXPONENT = CSP_RSA_RECORD_FIELD + 4;            // 260
constexpr DWORD CSP_RSA_RECORD_PRIVATE = 2 * (CSP_RSA_RECORD_FIELD + 4);      // 520
// The token's SM2 public key: X and Y, 32 bytes each, big-endian.
constexpr DWORD CSP_SM2_COORDINATE = 32;

class CKeyHandle {
 public:
  // A key pair of the owner's token; takes over pKeyObject.
  CKeyHandle(CKeyContainer* pOwner, CAsymKeyObject* pKeyObject, DWORD dwKeySpec, ALG_ID algId, DWORD dwKeyLen);
  // A session key; takes over the key data (its size is the key's real
  // length, which the ciphers check against what the algorithm needs).
  CKeyHandle(CKeyContainer* pOwner, ALG_ID algId, CSecureBuffer&& keyData);
  // Another party's RSA public key, imported from a PUBLICKEYBLOB and held
  // on the host: it verifies signatures and does nothing on the token.
  CKeyHandle(CKeyContainer* pOwner, ALG_ID algId, DWORD dwKeyLen, std::vector<BYTE>&& publicKeyBlob);
  virtual ~CKeyHandle();
  CKeyHandle(const CKeyHandle&) = delete;
  CKeyHandle& operator=(const CKeyHandle&) = delete;

  // A copy of this handle with its parameters (algorithm, mode, IV,
  // permissions): a fresh handle on the same token key, a copy of a session
  // key's bytes or of another party's public key. A session key in the
  // middle of a stream answers NTE_BAD_KEY_STATE.
  HRESULT DuplicateHandle(CKeyHandle** ppCopy);
  // The owner's token while it is still in the device list, else null.
  CDeviceHandle* GetDeviceHandle() const;

  // ---- the algorithm table
  // 1 for the ten identifiers of the table; *pbSymmetric (may be null)
  // tells a session-key algorithm.
  static BOOL IsSupportedAlgorithm(ALG_ID algId, BOOL* pbSymmetric);
  // Sets the canonical ALG_ID and, for session keys, mode, block, IV and key
  // lengths. NTE_NOT_SUPPORTED for an unknown identifier, NTE_BAD_TYPE for
  // one of the other kind than the handle; nothing changes then.
  HRESULT InitializeAlgorithm(ALG_ID algId);
  BYTE GetZimoAlgID() const;
  BYTE GetZimoAlgMode() const;
  static ALG_ID MakeAlgID(DWORD dwKeySpec, BYTE byDeviceAlg);
  static DWORD GetModulesBits(BYTE byDeviceAlg);

  // ---- key parameters
  // cbData: the bytes at pbData that may be read; a value that needs more
  // is refused with NTE_BAD_DATA before anything is read.
  HRESULT SetKeyParam(DWORD dwParam, const BYTE* pbData, DWORD cbData, DWORD dwFlags);
  HRESULT GetKeyParam(DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags);
  HRESULT SetIV(const BYTE* pbData);
  HRESULT SetMode(const BYTE* pbData);
  HRESULT SetPermission(const BYTE* pbData);
  HRESULT SetAlgorithmIdentifier(const BYTE* pbData);
  HRESULT SetCertificate(const BYTE* pbData, DWORD cbData);
  HRESULT GetIV(BYTE* pbData, DWORD* pdwDataLen);
  HRESULT GetPermissions(BYTE* pbData, DWORD* pdwDataLen);
  HRESULT GetAlgID(BYTE* pbData, DWORD* pdwDataLen);
  HRESULT GetBlockLength(BYTE* pbData, DWORD* pdwDataLen);
  HRESULT GetKeyLength(BYTE* pbData, DWORD* pdwDataLen);
  HRESULT GetCertificate(BYTE* pbData, DWORD* pdwDataLen);

  // ---- certificates
  // The size a DER certificate states in its 30 82 header.
  static HRESULT GetCertificateSize(const BYTE* pbCert, DWORD* pdwSize);
  // Equal public keys in the certificate and on the token, else NTE_BAD_DATA.
  HRESULT VerifyPublicKey(const BYTE* pbCert, DWORD dwCertLen, const BYTE* pbPubKey, DWORD dwPubKeyLen);
  // The subject public key bits of the certificate; *ppbKey is new[].
  static HRESULT GetPubKeyFromCert(const BYTE* pbCert, DWORD dwCertLen, BYTE** ppbKey, DWORD* pdwKeyLen);
  // The token key as a certificate carries it: 04 || X || Y for SM2, the
  // DER RSAPublicKey for RSA; *ppbOut is new[].
  static HRESULT WrapX509PubKeyData(BYTE byDeviceAlg, const BYTE* pbPubKey, DWORD dwPubKeyLen, BYTE** ppbOut,
                                    DWORD* pdwOutLen);

  // ---- encryption and decryption (in place)
  // dwFlags as CryptEncrypt and CryptDecrypt take them: CRYPT_OAEP pads an
  // RSA key pair's block with OAEP (SHA-1, MGF1 with SHA-1, empty label)
  // and is refused with NTE_BAD_FLAGS on every other key; decryption
  // refuses CRYPT_DECRYPT_RSA_NO_PADDING_CHECK. Other bits are not read.
  HRESULT Encrypt(BYTE* pbData, DWORD* pdwDataLen, DWORD dwBufLen, BOOL bFinal, DWORD dwFlags);
  HRESULT Decrypt(BYTE* pbData, DWORD* pdwDataLen, BOOL bFinal, DWORD dwFlags);
  HRESULT SymmetricKeyEncrypt(BYTE* pbData, DWORD* pdwDataLen, DWORD dwBufLen, BOOL bFinal);
  HRESULT SymmetricKeyDecrypt(BYTE* pbData, DWORD* pdwDataLen, BOOL bFinal);
  HRESULT AsymmetricKeyEncrypt(BYTE* pbData, DWORD* pdwDataLen, DWORD dwBufLen, bool bOaep);
  HRESULT AsymmetricKeyDecrypt(BYTE* pbData, DWORD* pdwDataLen, bool bOaep);
  // OAEP encryption of a token RSA key pair's block on the host, with the
  // public half read from the token: dwModulus big-endian bytes at pbOut.
  HRESULT EncryptOaepOnHost(const BYTE* pbIn, DWORD dwInLen, BYTE* pbOut, DWORD dwModulus);
  // The length CryptEncrypt gives for dwInLen bytes of input.
  HRESULT EncryptedLength(DWORD dwInLen, BOOL bFinal, DWORD* pdwNeeded) const;
  // NTE_BAD_KEY for a key that ciphers nothing, NTE_PERM for a right its
  // permissions do not hold.
  HRESULT CheckCipherUse(const wchar_t* pszFunction, DWORD dwPermission) const;
  // Ends an open cipher stream and forgets its context (a failed or
  // abandoned stream, a change of IV, mode or direction).
  void ResetCipher();

  // ---- a public key checked on the host
  // Checks an RSA PKCS #1 v1.5 signature (CryptoAPI byte order) over a
  // digest of algHash, with its DigestInfo or (bBareDigest) without;
  // NTE_BAD_SIGNATURE when it does not match. An imported key or a token
  // RSA key pair, whose public half is read from the token.
  HRESULT VerifyOnHost(ALG_ID algHash, bool bBareDigest, const BYTE* pbDigest, DWORD dwDigestLen,
                       const BYTE* pbSignature, DWORD dwSigLen);

  // ---- export
  HRESULT ExportKey(CKeyHandle* pPubKey, DWORD dwBlobType, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen);
  HRESULT ExportPublicKey(CKeyHandle* pPubKey, BYTE* pbData, DWORD* pdwDataLen);
  // The PUBLICKEYBLOB of a token public key as the device library gives it
  // (the 780-byte RSA record, or X and Y for SM2).
  HRESULT WrapMSPubKeyData(BYTE byDeviceAlg, const BYTE* pbPubKey, DWORD dwPubKeyLen, BYTE* pbData,
                           DWORD* pdwDataLen);

  // ---- accessors
  CKeyContainer* GetOwner() const { return m_pOwner; }
  CAsymKeyObject* GetKeyObject() const { return m_pKeyObject; }
  ALG_ID GetAlgId() const { return m_algId; }
  DWORD GetKeySpec() const { return m_dwKeySpec; }
  DWORD GetKeyBits() const { return m_dwKeyLen; }
  BOOL IsSessionKey() const { return m_dwKeySpec == 0 && m_hostPublicKey.empty(); }
  BOOL IsHostPublicKey() const { return !m_hostPublicKey.empty(); }
  // The KP_PERMISSIONS rights the key can have: a key pair stays on the
  // token and is never exported.
  DWORD AllowedPermissions() const;
  // A key pair's handle names the pair it was got for: once another was
  // made in its place, by any process, the handle answers NTE_BAD_KEY
  // (CContainerOperation, ProviderInternal.h). Set once, where the handle
  // is made, from what the check under that call read.
  const SKeyPairIdentity& Pair() const { return m_pair; }
  void SetPair(const SKeyPairIdentity& pair) { m_pair = pair; }

 private:
  // The steps a session key's stream shares in both directions.
  struct SSessionCipher;
  HRESULT PrepareSessionCipher(const wchar_t* pszFunction, DWORD dwInLen, SSessionCipher* pCipher);
  HRESULT InitCipher(const wchar_t* pszFunction, const SSessionCipher& cipher, BYTE byDirection, const BYTE* pbIV);
  HRESULT OpenCipher(const wchar_t* pszFunction, const SSessionCipher& cipher, BYTE byDirection);
  HRESULT RunCipher(const wchar_t* pszFunction, const SSessionCipher& cipher, const BYTE* pbData, DWORD dwInLen,
                    BOOL bFinal, CSecureBuffer* pWork, DWORD* pdwUpdated, DWORD* pdwFinal);

  CKeyContainer* m_pOwner;                 // not owned
  CAsymKeyObject* m_pKeyObject = nullptr;  // key pairs: the device key object, owned
  CSymKeyHandle* m_pCipher = nullptr;      // session keys: the open stream's host context, owned
  BYTE m_byCipherDirection = CSP_CIPHER_NONE;  // the open stream's direction
  ALG_ID m_algId = 0;                      // canonical
  DWORD m_dwKeySpec = 0;                   // 1, 2; 0 for session keys
  DWORD m_dwMode = 0;                      // CRYPT_MODE_CBC 1, CRYPT_MODE_ECB 2; 0 key pairs and RC4
  DWORD m_dwBlockLen = 0;                  // bits
  DWORD m_dwKeyLen = 0;                    // bits
  DWORD m_dwPermissions = 0;               // KP_PERMISSIONS
  DWORD m_dwIVLen = 0;                     // bits
  CSecureBuffer m_iv;                      // empty until KP_IV
  CSecureBuffer m_keyData;                 // session keys: the key bytes, with their real length
  std::vector<BYTE> m_hostPublicKey;       // imported public keys: the PUBLICKEYBLOB, else empty
  SKeyPairIdentity m_pair;                 // key pairs: the pair the handle was got for
};

// Every live key handle of the process.
extern VectorData<CKeyHandle*> g_KeyRegistry;
