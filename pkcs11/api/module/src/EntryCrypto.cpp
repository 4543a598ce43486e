// The cryptographic entry points: each checks its own arguments and the
// session, then hands the call to the session's operation through the
// session manager. Cryptographic operations work in read-only sessions too,
// as the standard has it; only what changes the token needs a read/write
// session.
#include "ModuleFrame.h"
#include "SessionCheck.h"

namespace zimo::p11 {

namespace {

// Single-part calls end every operation of the session when they fail,
// except with CKR_BUFFER_TOO_SMALL, the answer that asks the caller to come
// again with a larger buffer.
enum class EReset { Never, OnFailure, Always };

template <typename TCall>
CK_RV RunOperation(const CEntryFrame& frame, CK_SESSION_HANDLE hSession, EReset reset, CK_RV rvArguments,
                   const wchar_t* pszArgumentStep, TCall&& call) {
  if (const CK_RV rv = frame.CheckModule(); rv != CKR_OK) return rv;
  if (const CK_RV rv = CheckSession(frame, hSession, ESessionNeed::Any, nullptr, nullptr); rv != CKR_OK) return rv;
  CK_RV rv = rvArguments;
  if (rv != CKR_OK) {
    frame.Fail(pszArgumentStep, rv);
  } else {
    rv = frame.Result(frame.Name(), call(frame.Manager()));
  }
  if (reset == EReset::Always || (reset == EReset::OnFailure && rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL)) {
    frame.Manager().ResetContextStatus(hSession);
  }
  return rv;
}

// The first failed argument check, in parameter order.
struct SArgCheck {
  bool bFailed;
  const wchar_t* pszStep;
};
std::pair<CK_RV, const wchar_t*> FirstFailed(std::initializer_list<SArgCheck> checks) {
  for (const SArgCheck& check : checks) {
    if (check.bFailed) return {CKR_ARGUMENTS_BAD, check.pszStep};
  }
  return {CKR_OK, nullptr};
}

}  // namespace

}  // namespace zimo::p11

using namespace zimo::p11;

#define ZIMO_P11_OPERATION(name, reset, checks, body)                                                  \
  CEntryFrame frame(L## #name);                                                                        \
  const auto [rvArgs, pszStep] = FirstFailed checks;                                                   \
  return RunOperation(frame, hSession, reset, rvArgs, pszStep, [&](SessionManager & manager) { body; })

extern "C" {

CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  ZIMO_P11_OPERATION(C_EncryptInit, EReset::Never, ({{pMechanism == nullptr, L"Check pMechanism"}}),
                     return manager.EncryptInit(hSession, pMechanism, hKey));
}

CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData,
                CK_ULONG_PTR pulEncryptedDataLen) {
  ZIMO_P11_OPERATION(C_Encrypt, EReset::OnFailure,
                     ({{pData == nullptr, L"Check pData"},
                       {ulDataLen == 0, L"Check ulDataLen"},
                       {pulEncryptedDataLen == nullptr, L"Check pulEncryptedDataLen"}}),
                     return manager.Encrypt(hSession, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen));
}

CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                      CK_ULONG_PTR pulEncryptedPartLen) {
  ZIMO_P11_OPERATION(C_EncryptUpdate, EReset::Never,
                     ({{pPart == nullptr, L"Check pPart"},
                       {ulPartLen == 0, L"Check ulPartLen"},
                       {pulEncryptedPartLen == nullptr, L"Check pulEncryptedPartLen"}}),
                     return manager.EncryptUpdate(hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen));
}

CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                     CK_ULONG_PTR pulLastEncryptedPartLen) {
  ZIMO_P11_OPERATION(C_EncryptFinal, EReset::Never,
                     ({{pulLastEncryptedPartLen == nullptr, L"Check pulLastEncryptedPartLen"}}),
                     return manager.EncryptFinal(hSession, pLastEncryptedPart, pulLastEncryptedPartLen));
}

CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  ZIMO_P11_OPERATION(C_DecryptInit, EReset::Never, ({{pMechanism == nullptr, L"Check pMechanism"}}),
                     return manager.DecryptInit(hSession, pMechanism, hKey));
}

CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
  ZIMO_P11_OPERATION(C_Decrypt, EReset::OnFailure,
                     ({{pEncryptedData == nullptr, L"Check pEncryptedData"},
                       {ulEncryptedDataLen == 0, L"Check ulEncryptedDataLen"},
                       {pulDataLen == nullptr, L"Check pulDataLen"}}),
                     return manager.Decrypt(hSession, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen));
}

CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                      CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) {
  ZIMO_P11_OPERATION(C_DecryptUpdate, EReset::Never,
                     ({{pEncryptedPart == nullptr, L"Check pEncryptedPart"},
                       {ulEncryptedPartLen == 0, L"Check ulEncryptedPartLen"},
                       {pulPartLen == nullptr, L"Check pulPartLen"}}),
                     return manager.DecryptUpdate(hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen));
}

// The length of the last part may be asked with a null buffer like any
// other output.
CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen) {
  ZIMO_P11_OPERATION(C_DecryptFinal, EReset::Never, ({{pulLastPartLen == nullptr, L"Check pulLastPartLen"}}),
                     return manager.DecryptFinal(hSession, pLastPart, pulLastPartLen));
}

CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
  ZIMO_P11_OPERATION(C_DigestInit, EReset::Never, ({{pMechanism == nullptr, L"Check pMechanism"}}),
                     return manager.DigestInit(hSession, pMechanism));
}

// The digest of an empty message is a digest like any other: a null pData
// is refused only with a length.
CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
               CK_ULONG_PTR pulDigestLen) {
  ZIMO_P11_OPERATION(C_Digest, EReset::OnFailure,
                     ({{pData == nullptr && ulDataLen != 0, L"Check pData"},
                       {pulDigestLen == nullptr, L"Check pulDigestLen"}}),
                     return manager.Digest(hSession, pData, ulDataLen, pDigest, pulDigestLen));
}

CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  ZIMO_P11_OPERATION(C_DigestUpdate, EReset::Never, ({{pPart == nullptr && ulPartLen != 0, L"Check pPart"}}),
                     return manager.DigestUpdate(hSession, pPart, ulPartLen));
}

CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  ZIMO_P11_OPERATION(C_DigestFinal, EReset::Never, ({{pulDigestLen == nullptr, L"Check pulDigestLen"}}),
                     return manager.DigestFinal(hSession, pDigest, pulDigestLen));
}

CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  ZIMO_P11_OPERATION(C_SignInit, EReset::Never, ({{pMechanism == nullptr, L"Check pMechanism"}}),
                     return manager.SignInit(hSession, pMechanism, hKey));
}

CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
             CK_ULONG_PTR pulSignatureLen) {
  ZIMO_P11_OPERATION(C_Sign, EReset::OnFailure,
                     ({{pData == nullptr && ulDataLen != 0, L"Check pData"},
                       {pulSignatureLen == nullptr, L"Check pulSignatureLen"}}),
                     return manager.Sign(hSession, pData, ulDataLen, pSignature, pulSignatureLen));
}

CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  ZIMO_P11_OPERATION(C_SignUpdate, EReset::Never, ({{pPart == nullptr && ulPartLen != 0, L"Check pPart"}}),
                     return manager.SignUpdate(hSession, pPart, ulPartLen));
}

CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  ZIMO_P11_OPERATION(C_SignFinal, EReset::Never, ({{pulSignatureLen == nullptr, L"Check pulSignatureLen"}}),
                     return manager.SignFinal(hSession, pSignature, pulSignatureLen));
}

CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  ZIMO_P11_OPERATION(C_VerifyInit, EReset::Never, ({{pMechanism == nullptr, L"Check pMechanism"}}),
                     return manager.VerifyInit(hSession, pMechanism, hKey));
}

CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
               CK_ULONG ulSignatureLen) {
  ZIMO_P11_OPERATION(C_Verify, EReset::Always,
                     ({{pData == nullptr && ulDataLen != 0, L"Check pData"},
                       {pSignature == nullptr, L"Check pSignature"},
                       {ulSignatureLen == 0, L"Check ulSignatureLen"}}),
                     return manager.Verify(hSession, pData, ulDataLen, pSignature, ulSignatureLen));
}

}  // extern "C"

#undef ZIMO_P11_OPERATION
