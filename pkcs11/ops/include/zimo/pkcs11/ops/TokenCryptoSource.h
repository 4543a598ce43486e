// The slot's token object as the session operations see it.
#pragma once

#include <zimo/pkcs11/ops/CryptoToken.h>

namespace zimo::p11 {
class TokenHandle;
}

namespace zimo::p11::ops {

// Adapts one TokenHandle to the interface that CSessionCrypto works against, so the session
// operations depend on IP11CryptoToken alone and run the same way over another implementation.
class CTokenCryptoSource final : public IP11CryptoToken {
 public:
  // The pointer is stored unchecked. The session operations test only whether
  // P11SessionRef::pToken is null, so an adapter built around a null TokenHandle would pass that
  // test. A slot without a token has to be given as a null pToken.
  explicit CTokenCryptoSource(TokenHandle* pToken) : m_pToken(pToken) {}

  bool IsObjectHandleIDValid(CK_OBJECT_HANDLE hObject, CK_OBJECT_CLASS* pulClass, DWORD* pdwSpec) override;
  HRESULT GetKeyObjectType(CK_OBJECT_HANDLE hKey, DWORD* pdwType) override;
  HRESULT GetContainerType(CK_OBJECT_HANDLE hKey, DWORD* pdwKind) override;
  HRESULT GetContainerName(CK_OBJECT_HANDLE hKey, std::string* pName, DWORD* pdwSpec) override;
  HRESULT GetSymKeyHandle(CK_OBJECT_HANDLE hKey, SymKeyHandle** ppKey) override;
  HRESULT GetKeyUsage(CK_OBJECT_HANDLE hKey, DWORD* pdwUsage) override;
  HRESULT ExportPubKey(CK_OBJECT_HANDLE hKey, P11PublicKey* pKey) override;
  HRESULT PubKeyEncrypt(CK_OBJECT_HANDLE hKey, CK_MECHANISM_TYPE ulMechanism, std::span<const BYTE> plain,
                        std::vector<BYTE>* pCipher) override;
  HRESULT PriKeyDecrypt(CK_OBJECT_HANDLE hKey, std::span<const BYTE> cipher, CSecureBuffer* pPlain) override;
  HRESULT PriKeySignHash(const char* pszContainerName, DWORD dwKeySpec, DWORD dwAlgId, std::span<const BYTE> digest,
                         std::vector<BYTE>* pSignature) override;
  HRESULT PriKeySignData(CK_OBJECT_HANDLE hKey, DWORD dwAlgId, std::span<const BYTE> data,
                         std::vector<BYTE>* pSignature) override;
  HRESULT PubKeyVerify(CK_OBJECT_HANDLE hKey, DWORD dwAlgId, std::span<const BYTE> data,
                       std::span<const BYTE> signature) override;

 private:
  // Borrowed, not owned: the class declares no destructor that would release it, so the
  // TokenHandle has to outlive the adapter.
  TokenHandle* m_pToken;
};

}  // namespace zimo::p11::ops
