// The cryptographic entry points: each checks its own arguments and the
// session, then hands the call to the session's operation in the session's
// set, which it holds for the length of the call. Cryptographic operations work in read-only sessions too,
// as the standard has it; only what changes the token needs a read/write
// session.
#include "ModuleFrame.h"
#include "SessionCheck.h"

namespace zimo::p11 {

namespace {

// What a failed call does to its operation. An Init that fails leaves the
// operation as it was (none, or the one running); a single-part, update or
// final call that fails ends its own operation, and only that one, except
// with CKR_BUFFER_TOO_SMALL (the caller comes again with a larger buffer)
// and CKR_OPERATION_NOT_INITIALIZED (there is none to end). A call of the
// other kind (single-part against multi-part) is refused and ends the
// operation like any other failure: an application that mixed them has
// lost track of it, and v2.20 keeps an operation only for a length answer.
// C_Verify ends its operation whatever the outcome.
enum class EEnd { Never, OnFailure, Always };

bool EndsOperation(EEnd end, CK_RV rv) {
  switch (end) {
    case EEnd::Never: return false;
    case EEnd::Always: return rv != CKR_OPERATION_NOT_INITIALIZED;
    case EEnd::OnFailure:
      return rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL && rv != CKR_OPERATION_NOT_INITIALIZED;
  }
  return false;
}

template <typename TCall>
CK_RV RunOperation(const CEntryFrame& frame, CK_SESSION_HANDLE hSession, EP11Operation operation, EEnd end,
                   CK_RV rvArguments, const wchar_t* pszArgumentStep, TCall&& call,
                   EDeviceCheck eCheck = EDeviceCheck::OnEntry) {
  if (const CK_RV rv = frame.CheckModule(); rv != CKR_OK) return rv;
  // The set stays locked from the check to the end of the operation, so
  // that nothing of another call on the token comes in between.
  CSetScope scope;
  if (const CK_RV rv = CheckSession(frame, hSession, ESessionNeed::Any, nullptr, &scope, eCheck); rv != CKR_OK) {
    return rv;
  }
  CK_RV rv = rvArguments;
  if (rv != CKR_OK) {
    frame.Fail(pszArgumentStep, rv);
  } else {
    rv = frame.Result(frame.Name(), P11Fold(call(scope.Set(), scope.SessionID())));
  }
  if (eCheck == EDeviceCheck::OnFailure) {
    // A session whose token left has gone with it: there is no operation
    // left to end.
    const CK_RV rvChecked = frame.CheckDeviceAfterFailure(&scope, rv);
    if (rvChecked == CKR_SESSION_HANDLE_INVALID && rv != CKR_SESSION_HANDLE_INVALID) return rvChecked;
  }
  if (EndsOperation(end, rv)) scope.Set().EndOperation(scope.SessionID(), operation);
  return rv;
}

// A signature into the caller's buffer: every mechanism signs with a token
// key, so a made signature is a token command answered on the set's device
// and the device check waits for a failure. A length query answers from the
// operation alone and checks first.
EDeviceCheck SignatureCheck(const void* pvSignature) {
  return pvSignature != nullptr ? EDeviceCheck::OnFailure : EDeviceCheck::OnEntry;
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

// Verification is single-part (C_Verify). The multi-part calls are refused,
// and a refused call ends the session's verification like any other failed
// call of an operation: an application that tries the multi-part road
// first and falls back to C_Verify can start again with C_VerifyInit. A
// handle that names no session answers the same refusal.
CK_RV RefuseMultiPartVerify(const wchar_t* pszName, CK_SESSION_HANDLE hSession) {
  CEntryFrame frame(pszName);
  if (const CK_RV rv = frame.CheckModule(); rv != CKR_OK) return rv;
  CSetScope scope;
  if (frame.EnterSession(hSession, &scope) == CKR_OK) scope.Set().EndOperation(scope.SessionID(), EP11Operation::Verify);
  return frame.Fail(L"Not support C_VerifyUpdate and C_VerifyFinal, use C_Verify instead", CKR_FUNCTION_NOT_SUPPORTED);
}

}  // namespace

}  // namespace zimo::p11

using namespace zimo::p11;

#define ZIMO_P11_OPERATION_CHECKED(name, operation, end, checks, check, body)                          \
  CEntryFrame frame(L## #name);                                                                        \
  const auto [rvArgs, pszStep] = FirstFailed checks;                                                   \
  return RunOperation(                                                                                 \
      frame, hSession, EP11Operation::operation, end, rvArgs, pszStep,                                 \
      [&](SessionHandle & set, CK_ULONG ulSessionID) { body; }, check)
#define ZIMO_P11_OPERATION(name, operation, end, checks, body) \
  ZIMO_P11_OPERATION_CHECKED(name, operation, end, checks, EDeviceCheck::OnEntry, body)

extern "C" {

CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  ZIMO_P11_OPERATION(C_EncryptInit, Encrypt, EEnd::Never, ({{pMechanism == nullptr, L"Check pMechanism"}}),
                     return set.EncryptInit(ulSessionID, pMechanism, hKey));
}

CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData,
                CK_ULONG_PTR pulEncryptedDataLen) {
  ZIMO_P11_OPERATION(C_Encrypt, Encrypt, EEnd::OnFailure,
                     ({{pData == nullptr, L"Check pData"},
                       {ulDataLen == 0, L"Check ulDataLen"},
                       {pulEncryptedDataLen == nullptr, L"Check pulEncryptedDataLen"}}),
                     return set.Encrypt(ulSessionID, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen));
}

CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                      CK_ULONG_PTR pulEncryptedPartLen) {
  ZIMO_P11_OPERATION(C_EncryptUpdate, Encrypt, EEnd::OnFailure,
                     ({{pPart == nullptr, L"Check pPart"},
                       {ulPartLen == 0, L"Check ulPartLen"},
                       {pulEncryptedPartLen == nullptr, L"Check pulEncryptedPartLen"}}),
                     return set.EncryptUpdate(ulSessionID, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen));
}

CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                     CK_ULONG_PTR pulLastEncryptedPartLen) {
  ZIMO_P11_OPERATION(C_EncryptFinal, Encrypt, EEnd::OnFailure,
                     ({{pulLastEncryptedPartLen == nullptr, L"Check pulLastEncryptedPartLen"}}),
                     return set.EncryptFinal(ulSessionID, pLastEncryptedPart, pulLastEncryptedPartLen));
}

CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  ZIMO_P11_OPERATION(C_DecryptInit, Decrypt, EEnd::Never, ({{pMechanism == nullptr, L"Check pMechanism"}}),
                     return set.DecryptInit(ulSessionID, pMechanism, hKey));
}

CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
  ZIMO_P11_OPERATION(C_Decrypt, Decrypt, EEnd::OnFailure,
                     ({{pEncryptedData == nullptr, L"Check pEncryptedData"},
                       {ulEncryptedDataLen == 0, L"Check ulEncryptedDataLen"},
                       {pulDataLen == nullptr, L"Check pulDataLen"}}),
                     return set.Decrypt(ulSessionID, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen));
}

CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                      CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) {
  ZIMO_P11_OPERATION(C_DecryptUpdate, Decrypt, EEnd::OnFailure,
                     ({{pEncryptedPart == nullptr, L"Check pEncryptedPart"},
                       {ulEncryptedPartLen == 0, L"Check ulEncryptedPartLen"},
                       {pulPartLen == nullptr, L"Check pulPartLen"}}),
                     return set.DecryptUpdate(ulSessionID, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen));
}

// The length of the last part may be asked with a null buffer like any
// other output.
CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen) {
  ZIMO_P11_OPERATION(C_DecryptFinal, Decrypt, EEnd::OnFailure, ({{pulLastPartLen == nullptr, L"Check pulLastPartLen"}}),
                     return set.DecryptFinal(ulSessionID, pLastPart, pulLastPartLen));
}

CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
  ZIMO_P11_OPERATION(C_DigestInit, Digest, EEnd::Never, ({{pMechanism == nullptr, L"Check pMechanism"}}),
                     return set.DigestInit(ulSessionID, pMechanism));
}

// The digest of an empty message is a digest like any other: a null pData
// is refused only with a length.
CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
               CK_ULONG_PTR pulDigestLen) {
  ZIMO_P11_OPERATION(C_Digest, Digest, EEnd::OnFailure,
                     ({{pData == nullptr && ulDataLen != 0, L"Check pData"},
                       {pulDigestLen == nullptr, L"Check pulDigestLen"}}),
                     return set.Digest(ulSessionID, pData, ulDataLen, pDigest, pulDigestLen));
}

CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  ZIMO_P11_OPERATION(C_DigestUpdate, Digest, EEnd::OnFailure, ({{pPart == nullptr && ulPartLen != 0, L"Check pPart"}}),
                     return set.DigestUpdate(ulSessionID, pPart, ulPartLen));
}

CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  ZIMO_P11_OPERATION(C_DigestFinal, Digest, EEnd::OnFailure, ({{pulDigestLen == nullptr, L"Check pulDigestLen"}}),
                     return set.DigestFinal(ulSessionID, pDigest, pulDigestLen));
}

CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  ZIMO_P11_OPERATION(C_SignInit, Sign, EEnd::Never, ({{pMechanism == nullptr, L"Check pMechanism"}}),
                     return set.SignInit(ulSessionID, pMechanism, hKey));
}

CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
             CK_ULONG_PTR pulSignatureLen) {
  ZIMO_P11_OPERATION_CHECKED(C_Sign, Sign, EEnd::OnFailure,
                             ({{pData == nullptr && ulDataLen != 0, L"Check pData"},
                               {pulSignatureLen == nullptr, L"Check pulSignatureLen"}}),
                             SignatureCheck(pSignature),
                             return set.Sign(ulSessionID, pData, ulDataLen, pSignature, pulSignatureLen));
}

CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  ZIMO_P11_OPERATION(C_SignUpdate, Sign, EEnd::OnFailure, ({{pPart == nullptr && ulPartLen != 0, L"Check pPart"}}),
                     return set.SignUpdate(ulSessionID, pPart, ulPartLen));
}

CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  ZIMO_P11_OPERATION_CHECKED(C_SignFinal, Sign, EEnd::OnFailure,
                             ({{pulSignatureLen == nullptr, L"Check pulSignatureLen"}}), SignatureCheck(pSignature),
                             return set.SignFinal(ulSessionID, pSignature, pulSignatureLen));
}

CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  ZIMO_P11_OPERATION(C_VerifyInit, Verify, EEnd::Never, ({{pMechanism == nullptr, L"Check pMechanism"}}),
                     return set.VerifyInit(ulSessionID, pMechanism, hKey));
}

CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
               CK_ULONG ulSignatureLen) {
  ZIMO_P11_OPERATION(C_Verify, Verify, EEnd::Always,
                     ({{pData == nullptr && ulDataLen != 0, L"Check pData"},
                       {pSignature == nullptr, L"Check pSignature"},
                       {ulSignatureLen == 0, L"Check ulSignatureLen"}}),
                     return set.Verify(ulSessionID, pData, ulDataLen, pSignature, ulSignatureLen));
}

CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG) {
  return RefuseMultiPartVerify(L"C_VerifyUpdate", hSession);
}

CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG) {
  return RefuseMultiPartVerify(L"C_VerifyFinal", hSession);
}

}  // extern "C"

#undef ZIMO_P11_OPERATION
#undef ZIMO_P11_OPERATION_CHECKED
