// Placeholder bodies; replaced by the real implementation.
#include "DeviceHandleInternal.h"

HRESULT CDeviceHandle::CreateContainer(LPCSTR pszContainer, BOOL bSilent) { return E_NOTIMPL; }
HRESULT CDeviceHandle::DeleteContainer(LPCSTR pszContainer, BOOL bSilent) { return E_NOTIMPL; }
BOOL CDeviceHandle::IsHashAlgMatchesContainer(LPCSTR pszContainer, ALG_ID algHash) const { return FALSE; }
HRESULT CDeviceHandle::GenerateKeyPair(LPCSTR pszContainer, BYTE byKeySpec, BYTE byAlgId, CAsymKeyObject** ppKey, BOOL bSilent) { return E_NOTIMPL; }
HRESULT CDeviceHandle::GetUserKey(LPCSTR pszContainer, BYTE byKeySpec, BYTE* pbyAlgId, CAsymKeyObject** ppKey) { return E_NOTIMPL; }
HRESULT CDeviceHandle::ReleaseKey(CAsymKeyObject* pKey) { return E_NOTIMPL; }
HRESULT CDeviceHandle::ExportPublicKey(LPCSTR pszContainer, BYTE byKeySpec, BYTE* pbyAlgId, BYTE** ppbyData, DWORD* pdwLen) { return E_NOTIMPL; }
HRESULT CDeviceHandle::ImportKeyPair(LPCSTR pszContainer, BYTE byKeySpec, BYTE byAlgId, const BYTE* pbyKey, DWORD dwKeyLen, const BYTE* pbyWrappedKey, DWORD dwWrappedLen, CAsymKeyObject** ppKey, BOOL bSilent) { return E_NOTIMPL; }
HRESULT CDeviceHandle::ImportCertificate(LPCSTR pszContainer, BYTE byKeySpec, const BYTE* pbyCert, DWORD dwCertLen, BOOL bSilent) { return E_NOTIMPL; }
HRESULT CDeviceHandle::ExportCertificate(LPCSTR pszContainer, BYTE byKeySpec, BYTE** ppbyData, DWORD* pdwLen) { return E_NOTIMPL; }
HRESULT CDeviceHandle::GenerateRandom(BYTE* pbyBuffer, DWORD dwCount) { return E_NOTIMPL; }
HRESULT CDeviceHandle::HashInit(LPCSTR pszContainer, BYTE byHashAlgId, CHashObject** ppHash) { return E_NOTIMPL; }
HRESULT CDeviceHandle::HashUpdate(CHashObject* pHash, const BYTE* pbyData, DWORD dwLen) { return E_NOTIMPL; }
HRESULT CDeviceHandle::HashFinal(CHashObject* pHash, BYTE* pbyDigest, DWORD* pdwLen) { return E_NOTIMPL; }
HRESULT CDeviceHandle::ReleaseHash(CHashObject* pHash) { return E_NOTIMPL; }
HRESULT CDeviceHandle::SetHashValue(CHashObject* pHash, const BYTE* pbyDigest, DWORD dwLen) { return E_NOTIMPL; }
HRESULT CDeviceHandle::SymmetricKeyInit(BYTE byDirection, BYTE byAlgId, BYTE byMode, const BYTE* pbyKey, const BYTE* pbyIV, CSymKeyHandle** ppSymKey) { return E_NOTIMPL; }
HRESULT CDeviceHandle::SymmetricKeyUpdate(CSymKeyHandle* pSymKey, const BYTE* pbyIn, DWORD dwInLen, BYTE* pbyOut, DWORD* pdwOutLen) { return E_NOTIMPL; }
HRESULT CDeviceHandle::SymmetricKeyFinal(CSymKeyHandle* pSymKey, BYTE* pbyOut, DWORD* pdwOutLen) { return E_NOTIMPL; }
HRESULT CDeviceHandle::AsymmetricKeyEncrypt(CAsymKeyObject* pKey, const BYTE* pbyIn, DWORD dwInLen, BYTE* pbyOut, DWORD* pdwOutLen) { return E_NOTIMPL; }
HRESULT CDeviceHandle::AsymmetricKeyDecrypt(CAsymKeyObject* pKey, BYTE* pbyCipher, DWORD dwCipherLen, BYTE* pbyOut, DWORD* pdwOutLen, BOOL bSilent) { return E_NOTIMPL; }
HRESULT CDeviceHandle::SignHash(CAsymKeyObject* pKey, CHashObject* pHash, BYTE* pbySignature, DWORD* pdwLen, BOOL bSilent) { return E_NOTIMPL; }
HRESULT CDeviceHandle::VerifySignature(CAsymKeyObject* pKey, CHashObject* pHash, const BYTE* pbySignature, DWORD dwLen) { return E_NOTIMPL; }
