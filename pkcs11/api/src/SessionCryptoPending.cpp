// The encryption, decryption, signing, verification and digest operations
// of a session, until their bodies exist.
#include <zimo/pkcs11/api/SessionHandle.h>

namespace zimo::p11 {

namespace {
// The one result of the methods below. In the module's form it is 0x80070000 | 0x54; ResultToCkRv
// has no row for 0x80070054, finds 0x54 among the standard codes and returns
// CKR_FUNCTION_NOT_SUPPORTED.
constexpr HRESULT kNotSupported = P11Hr(CKR_FUNCTION_NOT_SUPPORTED);
}  // namespace

// The session ID, mechanism and key are not looked at, so an unknown session gets this same answer
// and no operation is started.
HRESULT SessionHandle::EncryptInit(CK_ULONG ulSessionID, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey) { return kNotSupported; }

// *pulEncryptedDataLen is not written, not even for a length query without a buffer, so a caller
// must test the result before it reads the length.
HRESULT SessionHandle::Encrypt(CK_ULONG ulSessionID, const BYTE* pData, CK_ULONG ulDataLen, BYTE* pEncryptedData, CK_ULONG* pulEncryptedDataLen) { return kNotSupported; }

HRESULT SessionHandle::EncryptUpdate(CK_ULONG ulSessionID, const BYTE* pPart, CK_ULONG ulPartLen, BYTE* pEncryptedPart, CK_ULONG* pulEncryptedPartLen) { return kNotSupported; }

HRESULT SessionHandle::EncryptFinal(CK_ULONG ulSessionID, BYTE* pLastEncryptedPart, CK_ULONG* pulLastEncryptedPartLen) { return kNotSupported; }

HRESULT SessionHandle::DecryptInit(CK_ULONG ulSessionID, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey) { return kNotSupported; }

// As with Encrypt, neither the output buffer nor its length is touched.
HRESULT SessionHandle::Decrypt(CK_ULONG ulSessionID, const BYTE* pEncryptedData, CK_ULONG ulEncryptedDataLen, BYTE* pData, CK_ULONG* pulDataLen) { return kNotSupported; }

HRESULT SessionHandle::DecryptUpdate(CK_ULONG ulSessionID, const BYTE* pEncryptedPart, CK_ULONG ulEncryptedPartLen, BYTE* pPart, CK_ULONG* pulPartLen) { return kNotSupported; }

HRESULT SessionHandle::DecryptFinal(CK_ULONG ulSessionID, BYTE* pLastPart, CK_ULONG* pulLastPartLen) { return kNotSupported; }

HRESULT SessionHandle::SignInit(CK_ULONG ulSessionID, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey) { return kNotSupported; }

// No signature and no signature length come back.
HRESULT SessionHandle::Sign(CK_ULONG ulSessionID, const BYTE* pData, CK_ULONG ulDataLen, BYTE* pSignature, CK_ULONG* pulSignatureLen) { return kNotSupported; }

HRESULT SessionHandle::SignUpdate(CK_ULONG ulSessionID, const BYTE* pPart, CK_ULONG ulPartLen) { return kNotSupported; }

HRESULT SessionHandle::SignFinal(CK_ULONG ulSessionID, BYTE* pSignature, CK_ULONG* pulSignatureLen) { return kNotSupported; }

HRESULT SessionHandle::VerifyInit(CK_ULONG ulSessionID, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey) { return kNotSupported; }

// The result differs from CKR_SIGNATURE_INVALID, so a caller can tell a signature that was not
// checked from a wrong one.
HRESULT SessionHandle::Verify(CK_ULONG ulSessionID, const BYTE* pData, CK_ULONG ulDataLen, const BYTE* pSignature, CK_ULONG ulSignatureLen) { return kNotSupported; }

HRESULT SessionHandle::DigestInit(CK_ULONG ulSessionID, const CK_MECHANISM* pMechanism) { return kNotSupported; }

// pDigest and *pulDigestLen keep what the caller had in them.
HRESULT SessionHandle::Digest(CK_ULONG ulSessionID, const BYTE* pData, CK_ULONG ulDataLen, BYTE* pDigest, CK_ULONG* pulDigestLen) { return kNotSupported; }

HRESULT SessionHandle::DigestUpdate(CK_ULONG ulSessionID, const BYTE* pPart, CK_ULONG ulPartLen) { return kNotSupported; }

HRESULT SessionHandle::DigestFinal(CK_ULONG ulSessionID, BYTE* pDigest, CK_ULONG* pulDigestLen) { return kNotSupported; }

// No session state changes here, and the result is a failure even for a session with nothing in
// progress.
HRESULT SessionHandle::ResetContextStatus(CK_ULONG ulSessionID) { return kNotSupported; }


}  // namespace zimo::p11
