// Encryption, decryption, import and the stream parameters of key handles
// and key containers, refused until their own sources take over.
#include <zimo/csp/KeyContainer.h>
#include <zimo/csp/KeyHandle.h>

#include <zimo/CSPTrace.h>

using zimo::Fail;

namespace {
// Turns a call into a failure: each HRESULT method below passes its own name here, and Fail gets
// it with NTE_NOT_SUPPORTED. The arguments are left unnamed and so are never read or written.
// ResetCipher is the exception and does real work.
HRESULT Pending(const wchar_t* pszFunction) { return Fail(pszFunction, L"Not supported parameter", NTE_NOT_SUPPORTED); }
}  // namespace

// The length is not updated either, so a call made only to learn the output size gets the error
// and no size.
HRESULT CKeyHandle::Encrypt(BYTE*, DWORD*, DWORD, BOOL) { return Pending(L"CKeyHandle::Encrypt"); }
HRESULT CKeyHandle::Decrypt(BYTE*, DWORD*, BOOL) { return Pending(L"CKeyHandle::Decrypt"); }
HRESULT CKeyHandle::SymmetricKeyEncrypt(BYTE*, DWORD*, DWORD, BOOL) { return Pending(L"CKeyHandle::SymmetricKeyEncrypt"); }
HRESULT CKeyHandle::SymmetricKeyDecrypt(BYTE*, DWORD*, BOOL) { return Pending(L"CKeyHandle::SymmetricKeyDecrypt"); }
HRESULT CKeyHandle::AsymmetricKeyEncrypt(BYTE*, DWORD*, DWORD) { return Pending(L"CKeyHandle::AsymmetricKeyEncrypt"); }
HRESULT CKeyHandle::AsymmetricKeyDecrypt(BYTE*, DWORD*) { return Pending(L"CKeyHandle::AsymmetricKeyDecrypt"); }
// Returns no result, so it cannot refuse as its neighbours do. Pointer and direction are cleared
// together, so that no direction outlives the cipher it belonged to.
void CKeyHandle::ResetCipher() {
  m_pCipher = nullptr;
  m_byCipherDirection = CSP_CIPHER_NONE;
}
HRESULT CKeyHandle::SetIV(const BYTE*) { return Pending(L"CKeyHandle::SetIV"); }
HRESULT CKeyHandle::GetIV(BYTE*, DWORD*) { return Pending(L"CKeyHandle::GetIV"); }
HRESULT CKeyHandle::SetMode(const BYTE*) { return Pending(L"CKeyHandle::SetMode"); }

// The handle pointer is not set, not even to null, so a caller must test the result before using
// it.
HRESULT CKeyContainer::GenerateSymmetricKey(ALG_ID, CKeyHandle**) {
  return Pending(L"CKeyContainer::GenerateSymmetricKey");
}
// Refuses before looking at the blob: malformed and well-formed input get the same error, and
// neither ImportPrivateKey nor ImportSessionKey is reached from here.
HRESULT CKeyContainer::ImportKey(const BYTE*, DWORD, CKeyHandle*, DWORD, CKeyHandle**) {
  return Pending(L"CKeyContainer::ImportKey");
}
HRESULT CKeyContainer::ImportPrivateKey(const BYTE*, DWORD, ALG_ID*, DWORD*, CAsymKeyObject**) {
  return Pending(L"CKeyContainer::ImportPrivateKey");
}
HRESULT CKeyContainer::ImportSessionKey(const BYTE*, DWORD, CKeyHandle*, ALG_ID*, CSecureBuffer*) {
  return Pending(L"CKeyContainer::ImportSessionKey");
}
HRESULT CKeyContainer::MakeSM2PrivateKey(const BYTE*, DWORD, CSecureBuffer*) {
  return Pending(L"CKeyContainer::MakeSM2PrivateKey");
}
// The buffer and the DWORD behind the last pointer keep whatever the caller had in them.
HRESULT CKeyContainer::MakeRSAPrivateKey(const BYTE*, DWORD, CSecureBuffer*, DWORD*) {
  return Pending(L"CKeyContainer::MakeRSAPrivateKey");
}
HRESULT CKeyContainer::MakeRSAPrivateKeyEncrypted(const BYTE*, DWORD, CSecureBuffer*, CSecureBuffer*) {
  return Pending(L"CKeyContainer::MakeRSAPrivateKeyEncrypted");
}
