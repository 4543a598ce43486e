/*
 * Answers key questions and runs key operations for the crypto layer by passing each call to the
 * token object in m_pToken and handing its result back unchanged. Only the container name and the
 * key usage are worked out here, from what the token object returns. A handle is turned into a
 * container name and key spec first where a digest is signed, as that call takes no handle.
 */
#include <zimo/pkcs11/ops/TokenCryptoSource.h>
#include <zimo/pkcs11/token/TokenHandle.h>

#include <algorithm>
#include <cstring>

namespace zimo::p11::ops {

bool CTokenCryptoSource::IsObjectHandleIDValid(CK_OBJECT_HANDLE hObject, CK_OBJECT_CLASS* pulClass, DWORD* pdwSpec) {
  return m_pToken->IsObjectHandleIDValid(hObject, pulClass, pdwSpec);
}

HRESULT CTokenCryptoSource::GetKeyObjectType(CK_OBJECT_HANDLE hKey, DWORD* pdwType) {
  return m_pToken->GetKeyObjectType(hKey, pdwType);
}

HRESULT CTokenCryptoSource::GetContainerType(CK_OBJECT_HANDLE hKey, DWORD* pdwKind) {
  return m_pToken->GetContainerType(hKey, pdwKind);
}

// Both outputs are written only after the lookup gives S_OK, so on failure the caller's name and
// spec stay as they were.
HRESULT CTokenCryptoSource::GetContainerName(CK_OBJECT_HANDLE hKey, std::string* pName, DWORD* pdwSpec) {
  ZI_CONTAINER container{};
  DWORD dwSpec = 0;
  const HRESULT hr = m_pToken->GetObjectInfo(hKey, &dwSpec, &container);
  if (hr != S_OK) return hr;
  // The recorded length is capped at the field's size, and strnlen then stops at the first zero
  // byte: a NameLen of 10 over "abc" and zeros gives the three characters "abc".
  const std::size_t nLen = std::min<std::size_t>(container.ContainerHeader.NameLen, sizeof(container.Name));
  pName->assign(container.Name, strnlen(container.Name, nLen));
  *pdwSpec = dwSpec;
  return S_OK;
}

HRESULT CTokenCryptoSource::GetSymKeyHandle(CK_OBJECT_HANDLE hKey, SymKeyHandle** ppKey) {
  return m_pToken->GetSymKeyHandle(hKey, ppKey);
}

HRESULT CTokenCryptoSource::GetKeyUsage(CK_OBJECT_HANDLE hKey, DWORD* pdwUsage) {
  CK_OBJECT_CLASS ulClass = 0;
  DWORD dwSpec = 0;
  // The class found here picks the branch below, so a refused handle ends the call before either
  // is tried.
  if (!m_pToken->IsObjectHandleIDValid(hKey, &ulClass, &dwSpec)) return P11Hr(CKR_KEY_HANDLE_INVALID);
  // Container objects have their usage derived from class and key spec alone; a secret key carries
  // its own.
  if (ulClass != CKO_SECRET_KEY) {
    *pdwUsage = ContainerKeyUsage(ulClass, dwSpec);
    return S_OK;
  }
  // Borrowed from the token object, so it is not released here.
  SymKeyHandle* pKey = nullptr;
  const HRESULT hr = m_pToken->GetSymKeyHandle(hKey, &pKey);
  if (hr != S_OK) return hr;
  *pdwUsage = pKey->Usage();
  return S_OK;
}

HRESULT CTokenCryptoSource::ExportPubKey(CK_OBJECT_HANDLE hKey, P11PublicKey* pKey) {
  return m_pToken->ExportPubKey(hKey, pKey);
}

HRESULT CTokenCryptoSource::PubKeyEncrypt(CK_OBJECT_HANDLE hKey, CK_MECHANISM_TYPE ulMechanism,
                                          std::span<const BYTE> plain, std::vector<BYTE>* pCipher) {
  return m_pToken->PubKeyEncrypt(hKey, ulMechanism, plain, pCipher);
}

HRESULT CTokenCryptoSource::PriKeyDecrypt(CK_OBJECT_HANDLE hKey, std::span<const BYTE> cipher, CSecureBuffer* pPlain) {
  return m_pToken->PriKeyDecrypt(hKey, cipher, pPlain);
}

HRESULT CTokenCryptoSource::PriKeySignHash(const char* pszContainerName, DWORD dwKeySpec, DWORD dwAlgId,
                                           std::span<const BYTE> digest, std::vector<BYTE>* pSignature) {
  return m_pToken->PriKeySignHash(pszContainerName, dwKeySpec, dwAlgId, digest, pSignature);
}

HRESULT CTokenCryptoSource::PriKeySignData(CK_OBJECT_HANDLE hKey, DWORD dwAlgId, std::span<const BYTE> data,
                                           std::vector<BYTE>* pSignature) {
  return m_pToken->PriKeySignData(hKey, dwAlgId, data, pSignature);
}

HRESULT CTokenCryptoSource::PubKeyVerify(CK_OBJECT_HANDLE hKey, DWORD dwAlgId, std::span<const BYTE> data,
                                         std::span<const BYTE> signature) {
  return m_pToken->PubKeyVerify(hKey, dwAlgId, data, signature);
}

}  // namespace zimo::p11::ops
