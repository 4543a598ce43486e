// The object behind one HCRYPTHASH: a hash computed by the device library on
// the host, which signs or verifies with a key of its own container's token.
// The registry g_HashRegistry owns every live hash handle.
//
// States: open; finished by the device (finalised for a value, a signature
// or a verification); value supplied (HP_HASHVAL). Data is accepted only
// while open.
//
// Every function runs under the device lock that the provider's entry
// points hold. Windows only.
#pragma once

#include <windows.h>
#include <wincrypt.h>
#include <zimo/CSPConfiguration.h>
#include <zimo/CSPRegistry.h>
#include <zimo/ZiSecureBuffer.h>

class CKeyContainer;
class CKeyHandle;
class CDeviceHandle;
class CHashObject;

class CHashHandle {
 public:
  // Takes over pDeviceHash.
  CHashHandle(CKeyContainer* pOwner, CHashObject* pDeviceHash, ALG_ID algId);
  virtual ~CHashHandle();
  CHashHandle(const CHashHandle&) = delete;
  CHashHandle& operator=(const CHashHandle&) = delete;

  // The configuration's row for the ALG_ID, or NTE_BAD_ALGID.
  static HRESULT GetHashUsage(ALG_ID algId, HashAlgorithmEntry* pRow);
  CDeviceHandle* GetDeviceHandle() const;
  // The hash belongs to a context whose token has been removed: it takes
  // nothing more (a hash of a context without a token needs none).
  bool IsTokenGone() const;

  HRESULT HashData(const BYTE* pbData, DWORD dwDataLen);
  HRESULT SetHashParam(DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
  HRESULT GetHashParam(DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags);
  // A short buffer gets ERROR_MORE_DATA with the needed length and nothing
  // written; a size query answers without touching the token or the hash.
  // CRYPT_NOHASHOID puts an RSA signature's digest in its block without
  // DigestInfo. An SM2 signature covers the Z value of the key that signs.
  HRESULT SignHash(DWORD dwKeySpec, DWORD dwFlags, BYTE* pbSignature, DWORD* pdwSigLen);
  // Verifies with the key material of pPubKey (any key pair, also of another
  // container or token); CRYPT_NOHASHOID expects the bare digest.
  HRESULT VerifySignature(CKeyHandle* pPubKey, const BYTE* pbSignature, DWORD dwSigLen, DWORD dwFlags);
  // A new hash of the same algorithm carrying this one's state, or null.
  CHashHandle* DuplicateHandle();

  CKeyContainer* GetOwner() const { return m_pOwner; }
  ALG_ID GetAlgId() const { return m_algId; }

 private:
  HRESULT SetHashValue(const BYTE* pbData);
  HRESULT GetAlgID(BYTE* pbData, DWORD* pdwDataLen);
  HRESULT GetHashSize(BYTE* pbData, DWORD* pdwDataLen);
  HRESULT GetHashValue(BYTE* pbData, DWORD* pdwDataLen);
  // One try of SignHash under the operation given; *pbMoved is set when
  // the check after the token signed found the pair another than the one
  // read before (the signature then goes nowhere).
  HRESULT SignHashOnce(DWORD dwKeySpec, DWORD dwFlags, bool bHeld, BYTE* pbSignature, DWORD* pdwSigLen,
                       bool* pbMoved);
  // Finalises an open hash (for a signature or a verification).
  HRESULT FinishHash();
  // Keeps the data of an open hash, so that a duplicate can replay it.
  HRESULT Record(const BYTE* pbData, DWORD dwDataLen);

  CKeyContainer* m_pOwner;         // not owned
  CHashObject* m_pDeviceHash;      // owned
  DWORD m_dwFinished = 0;
  DWORD m_dwExternalValue = 0;
  ALG_ID m_algId;
  HashAlgorithmEntry m_row{};
  // What an open hash has taken so far (wiped on release); a supplied
  // value for a supplied-value hash.
  CSecureBuffer m_transcript;
  size_t m_nTranscriptLen = 0;
};

// Every live hash handle of the process.
extern VectorData<CHashHandle*> g_HashRegistry;
