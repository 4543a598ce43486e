// Temporary: bodies still being written.
#include <zimo/csp/HashHandle.h>
#include <zimo/csp/KeyContainer.h>
#include <zimo/csp/KeyHandle.h>

#include <zimo/CSPTrace.h>

using zimo::Fail;

// The hash handles of all contexts share this registry. CPCoreReleaseContext removes a context's
// entries from it by owner before it removes the container itself.
VectorData<CHashHandle*> g_HashRegistry;

namespace {
// Traces the refusal under the given method's name and hands back NTE_NOT_SUPPORTED through Fail,
// so callers see an ordinary failed HRESULT.
HRESULT Later(const wchar_t* pszFunction) { return Fail(pszFunction, L"Not built", NTE_NOT_SUPPORTED); }
}  // namespace

// This method and the others here that answer through Later ignore their arguments and write no
// output. A caller must test the result before it reads a buffer, length or handle.
HRESULT CKeyHandle::SetCertificate(const BYTE*) { return Later(L"CKeyHandle::SetCertificate"); }
HRESULT CKeyHandle::GetCertificate(BYTE*, DWORD*) { return Later(L"CKeyHandle::GetCertificate"); }
HRESULT CKeyHandle::GetCertificateSize(const BYTE*, DWORD*) { return Later(L"CKeyHandle::GetCertificateSize"); }
HRESULT CKeyHandle::VerifyPublicKey(const BYTE*, DWORD, const BYTE*, DWORD) { return Later(L"CKeyHandle::VerifyPublicKey"); }
HRESULT CKeyHandle::GetPubKeyFromCert(const BYTE*, DWORD, BYTE**, DWORD*) { return Later(L"CKeyHandle::GetPubKeyFromCert"); }
HRESULT CKeyHandle::WrapX509PubKeyData(BYTE, const BYTE*, DWORD, BYTE**, DWORD*) { return Later(L"CKeyHandle::WrapX509PubKeyData"); }
HRESULT CKeyHandle::ExportKey(CKeyHandle*, DWORD, DWORD, BYTE*, DWORD*) { return Later(L"CKeyHandle::ExportKey"); }
// VerifyOnHost for a token key and EncryptOaepOnHost ask this for the blob's size first and return
// on its failure. An imported key's check does not pass through here.
HRESULT CKeyHandle::ExportPublicKey(CKeyHandle*, BYTE*, DWORD*) { return Later(L"CKeyHandle::ExportPublicKey"); }
HRESULT CKeyHandle::WrapMSPubKeyData(BYTE, const BYTE*, DWORD, BYTE*, DWORD*) { return Later(L"CKeyHandle::WrapMSPubKeyData"); }

HRESULT CKeyContainer::CreateHash(ALG_ID, CHashHandle**) { return Later(L"CKeyContainer::CreateHash"); }
HRESULT CKeyContainer::GenerateKey(ALG_ID, DWORD, CKeyHandle**) { return Later(L"CKeyContainer::GenerateKey"); }
HRESULT CKeyContainer::GenerateKeyPair(ALG_ID, DWORD, CKeyHandle**) { return Later(L"CKeyContainer::GenerateKeyPair"); }
HRESULT CKeyContainer::GetUserKey(DWORD, CKeyHandle**) { return Later(L"CKeyContainer::GetUserKey"); }

// Stores what it is given without checking for null, and makes no call on the container or the
// device hash.
CHashHandle::CHashHandle(CKeyContainer* pOwner, CHashObject* pDeviceHash, ALG_ID algId)
    : m_pOwner(pOwner), m_pDeviceHash(pDeviceHash), m_algId(algId) {}
CHashHandle::~CHashHandle() = default;
HRESULT CHashHandle::HashData(const BYTE*, DWORD) { return Later(L"CHashHandle::HashData"); }
HRESULT CHashHandle::SetHashParam(DWORD, const BYTE*, DWORD) { return Later(L"CHashHandle::SetHashParam"); }
HRESULT CHashHandle::GetHashParam(DWORD, BYTE*, DWORD*, DWORD) { return Later(L"CHashHandle::GetHashParam"); }
HRESULT CHashHandle::SignHash(DWORD, BYTE*, DWORD*) { return Later(L"CHashHandle::SignHash"); }
HRESULT CHashHandle::VerifySignature(CKeyHandle*, const BYTE*, DWORD) { return Later(L"CHashHandle::VerifySignature"); }
// Reports through the pointer alone: null means no duplicate was made, and nothing is traced here.
CHashHandle* CHashHandle::DuplicateHandle() { return nullptr; }
