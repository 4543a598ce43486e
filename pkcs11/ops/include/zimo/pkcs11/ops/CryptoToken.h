// What a session's cryptographic operations ask of the slot's token object.
// The module hands in its token layer (TokenCryptoSource); tests and the
// fuzz target hand in a fake.
#pragma once

#include <zimo/ZiSecureBuffer.h>
#include <zimo/pkcs11/AttributeReadout.h>
#include <zimo/pkcs11/ObjectAttributes.h>
#include <zimo/pkcs11/P11Types.h>

#include <span>
#include <string>
#include <vector>

class SymKeyHandle;

namespace zimo::p11::ops {

// Device algorithm codes of container keys, as GetKeyObjectType answers.
constexpr DWORD P11_KEY_RSA1024 = 1;
constexpr DWORD P11_KEY_RSA2048 = 7;
constexpr DWORD P11_KEY_SM2 = 17;

class IP11CryptoToken {
 public:
  virtual ~IP11CryptoToken() = default;
  // True for a live object of this token, with its class and key spec.
  virtual bool IsObjectHandleIDValid(CK_OBJECT_HANDLE hObject, CK_OBJECT_CLASS* pulClass, DWORD* pdwSpec) = 0;
  // P11_KEY_* for container keys, the CryptoAPI algorithm for secret keys.
  virtual HRESULT GetKeyObjectType(CK_OBJECT_HANDLE hKey, DWORD* pdwType) = 0;
  // CONTAINER_TYPE_DOUBLE when the key's container holds both pairs.
  virtual HRESULT GetContainerType(CK_OBJECT_HANDLE hKey, DWORD* pdwKind) = 0;
  // The container name and key spec of a container key.
  virtual HRESULT GetContainerName(CK_OBJECT_HANDLE hKey, std::string* pName, DWORD* pdwSpec) = 0;
  virtual HRESULT GetSymKeyHandle(CK_OBJECT_HANDLE hKey, SymKeyHandle** ppKey) = 0;
  // The P11_USAGE_* bits of a key: what its CKA_ENCRYPT, CKA_DECRYPT,
  // CKA_SIGN, CKA_VERIFY, CKA_WRAP and CKA_UNWRAP answer.
  virtual HRESULT GetKeyUsage(CK_OBJECT_HANDLE hKey, DWORD* pdwUsage) = 0;
  virtual HRESULT ExportPubKey(CK_OBJECT_HANDLE hKey, P11PublicKey* pKey) = 0;
  // ulMechanism: CKM_RSA_PKCS, CKM_RSA_X_509 or CKM_SM2_CRYPT.
  virtual HRESULT PubKeyEncrypt(CK_OBJECT_HANDLE hKey, CK_MECHANISM_TYPE ulMechanism, std::span<const BYTE> plain,
                                std::vector<BYTE>* pCipher) = 0;
  virtual HRESULT PriKeyDecrypt(CK_OBJECT_HANDLE hKey, std::span<const BYTE> cipher, CSecureBuffer* pPlain) = 0;
  virtual HRESULT PriKeySignHash(const char* pszContainerName, DWORD dwKeySpec, DWORD dwAlgId,
                                 std::span<const BYTE> digest, std::vector<BYTE>* pSignature) = 0;
  virtual HRESULT PriKeySignData(CK_OBJECT_HANDLE hKey, DWORD dwAlgId, std::span<const BYTE> data,
                                 std::vector<BYTE>* pSignature) = 0;
  // S_OK for a good signature.
  virtual HRESULT PubKeyVerify(CK_OBJECT_HANDLE hKey, DWORD dwAlgId, std::span<const BYTE> data,
                               std::span<const BYTE> signature) = 0;
};

}  // namespace zimo::p11::ops
