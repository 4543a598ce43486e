// The session entry points: sessions and login, objects and searches, key
// generation, unwrapping, random numbers and the SM2 key agreement.
#include "FunctionList.h"
#include "ModuleFrame.h"
#include "SessionCheck.h"

#include <zimo/pkcs11/AttributeReadout.h>
#include <zimo/pkcs11/PinCache.h>
#include <zimo/pkcs11/PinRules.h>
#include <zimo/pkcs11/TemplateReaders.h>
#include <zimo/pkcs11/api/ProtectedPathPin.h>
#include <zimo/pkcs11/api/SessionObjects.h>
#include <zimo/pkcs11/token/TokenHandle.h>
#include <zimo/ZiDefaultPins.h>
#include <zimo/ZiSecureBuffer.h>

namespace zimo::p11 {

CK_RV CheckSession(const CEntryFrame& frame, CK_SESSION_HANDLE hSession, ESessionNeed need, CK_FLAGS* pulFlags,
                   CSetScope* pScope, EDeviceCheck eCheck) {
  if (frame.EnterSession(hSession, pScope, eCheck) != CKR_OK) {
    return frame.Fail(L"GetSessionInfo", CKR_SESSION_HANDLE_INVALID);
  }
  CK_FLAGS ulFlags = 0;
  if (pScope->Set().GetSessionInfo(pScope->SessionID(), &ulFlags) != S_OK) {
    return frame.Fail(L"GetSessionInfo", CKR_SESSION_HANDLE_INVALID);
  }
  if (need == ESessionNeed::ReadWrite && (ulFlags & CKF_RW_SESSION) == 0) {
    return frame.Fail(L"Check session rw attribute", CKR_SESSION_READ_ONLY);
  }
  if (pulFlags != nullptr) *pulFlags = ulFlags;
  if (pScope->Token() == nullptr) return frame.Fail(L"GetTokenHandleBySessionHandleID", CKR_SESSION_HANDLE_INVALID);
  return CKR_OK;
}

namespace {

constexpr CK_ULONG kMinPinLen = kMinUserPinLen;
constexpr CK_ULONG kMaxPinLen = kMaxUserPinLen;

// The CK_RV of a failed login: the token's wrong-PIN answer carries the
// tries left in its low nibble, and the last try used up is a locked PIN.
CK_RV LoginResult(HRESULT hr) {
  if (IsWrongPinAnswer(hr)) return (static_cast<std::uint32_t>(hr) & 0x0F) != 0 ? CKR_PIN_INCORRECT : CKR_PIN_LOCKED;
  return ResultToCkRv(hr);
}

// The template's CKA_TOKEN: 1 true, 0 false, -1 absent (or unreadable:
// the creation refuses it).
int TokenFlagOf(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) {
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    if (pTemplate[i].type == CKA_TOKEN && pTemplate[i].pValue != nullptr &&
        pTemplate[i].ulValueLen == sizeof(CK_BBOOL)) {
      return *static_cast<const CK_BBOOL*>(pTemplate[i].pValue) != CK_FALSE ? 1 : 0;
    }
  }
  return -1;
}

// True when the template makes a session object. CKA_TOKEN is false by
// default, so data objects, public keys and secret keys without it are
// session objects (secret keys always are: the token keeps none). A
// private key or certificate without it is written to the token as
// before: neither can live in the module, and that is what their
// templates have always meant here; CKA_TOKEN false for them is refused.
bool IsSessionObjectTemplate(CK_OBJECT_CLASS ulClass, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) {
  const int nToken = TokenFlagOf(pTemplate, ulCount);
  if (ulClass == CKO_SECRET_KEY || nToken == 0) return true;
  return nToken == -1 && (ulClass == CKO_DATA || ulClass == CKO_PUBLIC_KEY);
}

// True when a key-pair template asks for a session object: CKA_TOKEN false
// or absent. A CKA_TOKEN of the wrong width is no such request: the
// template reader refuses its value.
bool IsSessionPairHalf(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) {
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    if (pTemplate[i].type == CKA_TOKEN) {
      if (pTemplate[i].pValue == nullptr || pTemplate[i].ulValueLen != sizeof(CK_BBOOL)) return false;
      return *static_cast<const CK_BBOOL*>(pTemplate[i].pValue) == CK_FALSE;
    }
  }
  return true;
}

// A call on the session objects of the set a scope holds:
// call(set, session ID) -> HRESULT.
template <typename TCall>
CK_RV OnSessionObjects(const CEntryFrame& frame, const CSetScope& scope, const wchar_t* pszStep, TCall&& call) {
  return frame.Result(pszStep, call(scope.Set(), scope.SessionID()));
}

// A token object the session cannot reach: one of the token's private keys
// while the user is not logged in. Its handle answers as one that names
// nothing, before the token layer could run its PIN road for it.
bool IsOutOfReach(const CSetScope& scope, CK_OBJECT_HANDLE hObject) {
  CK_OBJECT_CLASS ulClass = 0;
  return !IsSessionObjectHandle(hObject) && !scope.Set().UserLoggedIn() &&
         scope.Token()->IsObjectHandleIDValid(hObject, &ulClass, nullptr) && IsPrivateTokenClass(ulClass);
}

// A token data object's handle is looked at against the records as the
// token holds them now: another program may have put another object in its
// record since they were read. A record file that cannot be read leaves
// them as they were.
void ReadDataRecordsFor(const CSetScope& scope, CK_OBJECT_HANDLE hObject) {
  if (!IsSessionObjectHandle(hObject) && TokenHandle::IsDataObjectHandle(hObject)) scope.Token()->ReloadDataRecords();
}

// What the session may do towards the token layer.
P11SessionRights Rights(const CSetScope& scope) {
  P11SessionRights rights;
  CK_FLAGS ulFlags = 0;
  if (scope.Set().GetSessionInfo(scope.SessionID(), &ulFlags) == S_OK) {
    rights.bUserLoggedIn = scope.Set().UserLoggedIn();
    rights.bReadWrite = (ulFlags & CKF_RW_SESSION) != 0;
  }
  return rights;
}

}  // namespace

}  // namespace zimo::p11

using namespace zimo::p11;

extern "C" {

// ---------------------------------------------------------------- sessions

CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                    CK_SESSION_HANDLE_PTR phSession) {
  CEntryFrame frame(L"C_OpenSession");
  if (const CK_RV rv = frame.CheckModule(); rv != CKR_OK) return rv;
  // pApplication and Notify are accepted and never called: the module has
  // no surrender points to notify, and the standard lets a module ignore
  // them. Refusing them would shut out clients that always pass a
  // callback (NSS does, for one).
  if ((flags & CKF_SERIAL_SESSION) == 0) {
    return frame.Fail(L"Check CKF_SERIAL_SESSION flag", CKR_SESSION_PARALLEL_NOT_SUPPORTED);
  }
  if (phSession == nullptr) return frame.Fail(L"Check phSession", CKR_ARGUMENTS_BAD);
  // The token opens (at the slot's first session) under the set's lock. A
  // set whose token left since its last call goes first (its login with
  // it): a token back in the slot is opened afresh in a new set.
  CSetScope scope;
  for (int nTry = 0;; ++nTry) {
    if (!frame.Slots().IsSlotValid(slotID)) return frame.Fail(L"Check slotID", CKR_SLOT_ID_INVALID);
    std::shared_ptr<SessionHandle> pSet;
    const HRESULT hr = frame.Manager().SetForNewSession(slotID, &pSet);
    if (hr != S_OK) return frame.Result(L"CreateSession", hr);
    if (!frame.EnterSet(std::move(pSet), &scope)) return frame.Fail(L"CreateSession", CKR_SLOT_ID_INVALID);
    if (frame.KeepsItsToken(&scope)) break;
    // A new set's token object has just been opened or is yet to open:
    // a second lost token means the token keeps going.
    if (nTry != 0) return frame.Fail(L"CheckDevice", CKR_DEVICE_REMOVED);
    frame.EnterModule();
  }
  CK_SESSION_HANDLE hSession = 0;
  HRESULT hr = OpenSessionInSet(scope, flags, &hSession);
  if (hr != S_OK) return frame.Result(L"CreateSession", hr);
  *phSession = hSession;
  return CKR_OK;
}

CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
  CEntryFrame frame(L"C_CloseSession");
  if (const CK_RV rv = frame.CheckModule(); rv != CKR_OK) return rv;
  CSetScope scope;
  if (const CK_RV rv = frame.EnterSession(hSession, &scope); rv != CKR_OK) return rv;
  const HRESULT hr = scope.Set().CloseSession(scope.SessionID());
  // A closed session's handle is no handle any more.
  if (hr != S_OK) return frame.Fail(L"CloseSession", CKR_SESSION_HANDLE_INVALID);
  return CKR_OK;
}

CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
  CEntryFrame frame(L"C_CloseAllSessions");
  if (const CK_RV rv = frame.CheckModule(); rv != CKR_OK) return rv;
  std::shared_ptr<SessionHandle> pSet;
  const HRESULT hr = frame.Manager().SlotSet(slotID, &pSet);
  if (hr != S_OK) return frame.Result(L"CloseAllSession", hr);
  // A present slot without sessions has none to close; a call on the set
  // that is still running finishes first.
  CSetScope scope;
  if (!frame.EnterSet(std::move(pSet), &scope)) return CKR_OK;
  // Sessions of a token that has left are closed already.
  if (!frame.KeepsItsToken(&scope)) return CKR_OK;
  return frame.Result(L"CloseAllSession", scope.Set().CloseAllSession());
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
  CEntryFrame frame(L"C_GetSessionInfo");
  if (const CK_RV rv = frame.CheckModule(); rv != CKR_OK) return rv;
  if (pInfo == nullptr) return frame.Fail(L"Check pInfo", CKR_ARGUMENTS_BAD);
  CSetScope scope;
  CK_FLAGS ulFlags = 0;
  if (frame.EnterSession(hSession, &scope) != CKR_OK ||
      scope.Set().GetSessionInfo(scope.SessionID(), &ulFlags) != S_OK) {
    return frame.Fail(L"GetSessionInfo", CKR_SESSION_HANDLE_INVALID);
  }
  CK_STATE ulState = CKS_RO_PUBLIC_SESSION;
  const HRESULT hr = scope.Set().GetSessionState(scope.SessionID(), &ulState);
  if (hr != S_OK) return frame.Result(L"GetSessionState", hr);
  pInfo->slotID = scope.Set().SlotID();
  pInfo->state = ulState;
  pInfo->flags = ulFlags;
  pInfo->ulDeviceError = 0;
  return CKR_OK;
}

CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  CEntryFrame frame(L"C_Login");
  if (const CK_RV rv = frame.CheckModule(); rv != CKR_OK) return rv;
  // The session first: a handle that names no session answers so whatever
  // the user type and PIN.
  CSetScope scope;
  if (const CK_RV rv = frame.EnterSession(hSession, &scope); rv != CKR_OK) return rv;
  if (userType != CKU_SO && userType != CKU_USER) return frame.Fail(L"Check userType", CKR_USER_TYPE_INVALID);
  // No PIN at all is the protected authentication path: the module asks on
  // its own dialog.
  const bool bProtectedPath = pPin == nullptr && ulPinLen == 0 && userType == CKU_USER;
  if (!bProtectedPath) {
    if (pPin == nullptr) return frame.Fail(L"Check pPin", CKR_ARGUMENTS_BAD);
    if (ulPinLen < kMinPinLen || ulPinLen > kMaxPinLen) return frame.Fail(L"Check ulPinLen", CKR_PIN_LEN_RANGE);
  }
  const HRESULT hr = scope.Set().Login(scope.SessionID(), userType, pPin, ulPinLen);
  if (hr == S_OK) return CKR_OK;
  return frame.Fail(L"Login", LoginResult(hr));
}

// C_SetPIN changes the PIN of whoever is logged in: the administrator PIN
// while the security officer is, else the user PIN (the token reports
// CKF_USER_PIN_TO_BE_CHANGED while the default PIN is set, and this is how
// a client acts on it). Either in a read/write session, by the rules the
// PIN-change library applies, with that PIN's own default barred.
CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin,
               CK_ULONG ulNewLen) {
  CEntryFrame frame(L"C_SetPIN");
  if (const CK_RV rv = frame.CheckModule(); rv != CKR_OK) return rv;
  CSetScope scope;
  if (const CK_RV rv = CheckSession(frame, hSession, ESessionNeed::ReadWrite, nullptr, &scope); rv != CKR_OK) {
    return rv;
  }
  if (pOldPin == nullptr) return frame.Fail(L"Check pOldPin", CKR_ARGUMENTS_BAD);
  if (pNewPin == nullptr) return frame.Fail(L"Check pNewPin", CKR_ARGUMENTS_BAD);
  const std::span<const BYTE> oldPin(pOldPin, ulOldLen);
  const std::span<const BYTE> newPin(pNewPin, ulNewLen);
  const bool bAdmin = scope.Set().AdminLoggedIn();
  // The default PIN the machine's tokens ship with, read anew for each
  // change so that a setting changed meanwhile counts at once.
  CWipedArray<kMaxUserPinLen + 1> defaultPin;
  const std::size_t cchDefault =
      ZiReadDefaultPin(bAdmin ? EZiDefaultPin::Admin : EZiDefaultPin::User, kMinUserPinLen, kMaxUserPinLen,
                       std::span<char>(reinterpret_cast<char*>(defaultPin.data()), defaultPin.size()));
  const CK_RV rvRules = CheckNewUserPin(oldPin, newPin, std::span<const BYTE>(defaultPin.data(), cchDefault));
  if (rvRules != CKR_OK) return frame.Fail(L"Check the new PIN", rvRules);
  const HRESULT hr =
      scope.Token()->ChangePin(static_cast<BYTE>(bAdmin ? ADMIN_PIN_INDEX : USER_PIN_INDEX), oldPin, newPin);
  if (hr == S_OK) return CKR_OK;
  return frame.Fail(L"ChangePin", LoginResult(hr));
}

CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
  CEntryFrame frame(L"C_Logout");
  if (const CK_RV rv = frame.CheckModule(); rv != CKR_OK) return rv;
  CSetScope scope;
  if (const CK_RV rv = frame.EnterSession(hSession, &scope); rv != CKR_OK) return rv;
  const HRESULT hr = scope.Set().Logout(scope.SessionID());
  if (hr != S_OK && ResultToCkRv(hr) == CKR_SESSION_CLOSED) return frame.Fail(L"Logout", CKR_SESSION_HANDLE_INVALID);
  return frame.Result(L"Logout", hr);
}

// ---------------------------------------------------------------- objects

CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                     CK_OBJECT_HANDLE_PTR phObject) {
  CEntryFrame frame(L"C_CreateObject");
  if (const CK_RV rv = frame.CheckModule(); rv != CKR_OK) return rv;
  if (pTemplate == nullptr || ulCount == 0) return frame.Fail(L"Check pTemplate", CKR_ARGUMENTS_BAD);
  if (phObject == nullptr) return frame.Fail(L"Check phObject", CKR_ARGUMENTS_BAD);
  CK_ULONG ulClass = 0;
  HRESULT hr = GetAttributeTypeFromAttributeList(pTemplate, ulCount, &ulClass);
  if (hr != S_OK) return frame.Result(L"GetAttributeTypeFromAttributeList", hr);
  CK_BBOOL bPrivate = CK_FALSE;
  hr = GetIsPrivateFromAttributeList(pTemplate, ulCount, &bPrivate);
  if (hr != S_OK) return frame.Result(L"GetIsPrivateFromAttributeList", hr);
  // A session object lives in the module's memory and may be made in a
  // read-only session; a token object needs a read/write one.
  const bool bSessionObject = IsSessionObjectTemplate(ulClass, pTemplate, ulCount);
  CSetScope scope;
  if (const CK_RV rv = CheckSession(frame, hSession, bSessionObject ? ESessionNeed::Any : ESessionNeed::ReadWrite,
                                    nullptr, &scope);
      rv != CKR_OK) {
    return rv;
  }
  if (bSessionObject) {
    return OnSessionObjects(frame, scope, L"Create session object", [&](SessionHandle& set, CK_ULONG ulSessionID) {
      return set.CreateSessionObject(ulSessionID, pTemplate, ulCount, phObject);
    });
  }
  CK_OBJECT_HANDLE hObject = 0;
  switch (ulClass) {
    case CKO_CERTIFICATE: hr = scope.Token()->CreateCertificateObjectByAttributes(pTemplate, ulCount, &hObject); break;
    case CKO_PUBLIC_KEY: hr = scope.Token()->CreatePublicKeyObjectByAttributes(pTemplate, ulCount, &hObject); break;
    case CKO_PRIVATE_KEY: hr = scope.Token()->CreateRSAPriKeyObjectByAttributes(pTemplate, ulCount, &hObject); break;
    case CKO_DATA:
      hr = scope.Token()->CreateDataObjectByAttributes(pTemplate, ulCount, &hObject, Rights(scope));
      break;
    default: return frame.Fail(L"Check ulObjectType", CKR_ATTRIBUTE_VALUE_INVALID);
  }
  if (hr != S_OK) return frame.Result(L"Create object", hr);
  *phObject = hObject;
  return CKR_OK;
}

CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  CEntryFrame frame(L"C_DestroyObject");
  if (const CK_RV rv = frame.CheckModule(); rv != CKR_OK) return rv;
  CSetScope scope;
  if (const CK_RV rv = CheckSession(frame, hSession, ESessionNeed::Any, nullptr, &scope); rv != CKR_OK) return rv;
  if (IsSessionObjectHandle(hObject)) {
    return OnSessionObjects(frame, scope, L"Destroy session object", [&](SessionHandle& set, CK_ULONG ulSessionID) {
      return set.DestroySessionObject(ulSessionID, hObject);
    });
  }
  ReadDataRecordsFor(scope, hObject);
  if (IsOutOfReach(scope, hObject)) return frame.Fail(L"Check private object reach", CKR_OBJECT_HANDLE_INVALID);
  // The token layer knows which of its objects need a read/write session.
  return frame.Result(L"DestroyObject", scope.Token()->DestroyObject(hObject, Rights(scope)));
}

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                          CK_ULONG ulCount) {
  CEntryFrame frame(L"C_GetAttributeValue");
  if (const CK_RV rv = frame.CheckModule(); rv != CKR_OK) return rv;
  if (pTemplate == nullptr && ulCount != 0) return frame.Fail(L"Check pTemplate", CKR_ARGUMENTS_BAD);
  CSetScope scope;
  if (const CK_RV rv = CheckSession(frame, hSession, ESessionNeed::Any, nullptr, &scope); rv != CKR_OK) return rv;
  if (IsSessionObjectHandle(hObject)) {
    return OnSessionObjects(frame, scope, L"Get session object attributes",
                            [&](SessionHandle& set, CK_ULONG ulSessionID) {
                              return set.GetSessionObjectAttributes(ulSessionID, hObject, pTemplate, ulCount);
                            });
  }
  ReadDataRecordsFor(scope, hObject);
  CK_OBJECT_CLASS ulClass = 0;
  if (!scope.Token()->IsObjectHandleIDValid(hObject, &ulClass, nullptr) || IsOutOfReach(scope, hObject)) {
    return frame.Fail(L"IsObjectHandleIDValid", CKR_OBJECT_HANDLE_INVALID);
  }
  // The object the handle was handed out for, or nothing: a key pair or
  // certificate another program made again since is another object.
  if (scope.Token()->CheckHandleAtAct(hObject) != S_OK) return frame.Fail(L"CheckHandleAtAct", CKR_OBJECT_HANDLE_INVALID);
  HRESULT hr = S_OK;
  switch (ulClass) {
    case CKO_CERTIFICATE: hr = GetCertificateAttribute(scope.Token(), hObject, pTemplate, ulCount); break;
    case CKO_PUBLIC_KEY: hr = GetPubkeyAttribute(scope.Token(), hObject, pTemplate, ulCount); break;
    case CKO_PRIVATE_KEY: hr = GetPrikeyAttribute(scope.Token(), hObject, pTemplate, ulCount); break;
    case CKO_SECRET_KEY: hr = GetSymKeyAttribute(scope.Token(), hObject, pTemplate, ulCount); break;
    case CKO_DATA: hr = scope.Token()->GetAttributeByHandle(hObject, pTemplate, ulCount, Rights(scope)); break;
    default: return frame.Fail(L"Check object class", CKR_OBJECT_HANDLE_INVALID);
  }
  return frame.Result(L"Get attributes", hr);
}

CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                          CK_ULONG ulCount) {
  CEntryFrame frame(L"C_SetAttributeValue");
  if (const CK_RV rv = frame.CheckModule(); rv != CKR_OK) return rv;
  if (pTemplate == nullptr || ulCount == 0) return frame.Fail(L"Check pTemplate", CKR_ARGUMENTS_BAD);
  CSetScope scope;
  CK_FLAGS ulFlags = 0;
  if (const CK_RV rv = CheckSession(frame, hSession, ESessionNeed::Any, &ulFlags, &scope); rv != CKR_OK) return rv;
  // Session objects change in read-only sessions too.
  if (IsSessionObjectHandle(hObject)) {
    return OnSessionObjects(frame, scope, L"Set session object attributes",
                            [&](SessionHandle& set, CK_ULONG ulSessionID) {
                              return set.SetSessionObjectAttributes(ulSessionID, hObject, pTemplate, ulCount);
                            });
  }
  ReadDataRecordsFor(scope, hObject);
  CK_OBJECT_CLASS ulClass = 0;
  if (!scope.Token()->IsObjectHandleIDValid(hObject, &ulClass, nullptr) || IsOutOfReach(scope, hObject)) {
    return frame.Fail(L"IsObjectHandleIDValid", CKR_OBJECT_HANDLE_INVALID);
  }
  // Token objects change only through a read/write session.
  if (ulClass != CKO_SECRET_KEY && (ulFlags & CKF_RW_SESSION) == 0) {
    return frame.Fail(L"Check session rw attribute", CKR_SESSION_READ_ONLY);
  }
  // Only data objects have attributes that can change; a key's or
  // certificate's handle that names nothing any more says so first.
  if (ulClass != CKO_DATA) {
    if (scope.Token()->CheckHandleAtAct(hObject) != S_OK) {
      return frame.Fail(L"CheckHandleAtAct", CKR_OBJECT_HANDLE_INVALID);
    }
    return frame.Fail(L"Only support CKO_DATA", CKR_ATTRIBUTE_READ_ONLY);
  }
  return frame.Result(L"SetAttributeByHandle",
                      scope.Token()->SetAttributeByHandle(hObject, pTemplate, ulCount, Rights(scope)));
}

// ---------------------------------------------------------------- search

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  CEntryFrame frame(L"C_FindObjectsInit");
  if (const CK_RV rv = frame.CheckModule(); rv != CKR_OK) return rv;
  if (pTemplate == nullptr && ulCount != 0) return frame.Fail(L"Check pTemplate", CKR_ARGUMENTS_BAD);
  CSetScope scope;
  if (const CK_RV rv = CheckSession(frame, hSession, ESessionNeed::Any, nullptr, &scope); rv != CKR_OK) return rv;
  return frame.Result(L"FindObjectInit", scope.Set().FindObjectInit(scope.SessionID(), pTemplate, ulCount));
}

CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                    CK_ULONG_PTR pulObjectCount) {
  CEntryFrame frame(L"C_FindObjects");
  if (const CK_RV rv = frame.CheckModule(); rv != CKR_OK) return rv;
  if (phObject == nullptr) return frame.Fail(L"Check phObject", CKR_ARGUMENTS_BAD);
  if (ulMaxObjectCount == 0) return frame.Fail(L"Check ulMaxObjectCount", CKR_ARGUMENTS_BAD);
  if (pulObjectCount == nullptr) return frame.Fail(L"Check pulObjectCount", CKR_ARGUMENTS_BAD);
  CSetScope scope;
  if (const CK_RV rv = CheckSession(frame, hSession, ESessionNeed::Any, nullptr, &scope); rv != CKR_OK) return rv;
  CK_ULONG ulFound = 0;
  const HRESULT hr = scope.Set().FindObjects(scope.SessionID(), phObject, ulMaxObjectCount, &ulFound);
  if (hr != S_OK) return frame.Result(L"FindObjects", hr);
  *pulObjectCount = ulFound;
  return CKR_OK;
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
  CEntryFrame frame(L"C_FindObjectsFinal");
  if (const CK_RV rv = frame.CheckModule(); rv != CKR_OK) return rv;
  CSetScope scope;
  if (const CK_RV rv = CheckSession(frame, hSession, ESessionNeed::Any, nullptr, &scope); rv != CKR_OK) return rv;
  return frame.Result(L"FindObjectsFinal", scope.Set().FindObjectsFinal(scope.SessionID()));
}

// ---------------------------------------------------------------- keys and random numbers

CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pPublicKeyTemplate,
                        CK_ULONG ulPublicKeyAttributeCount, CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                        CK_ULONG ulPrivateKeyAttributeCount, CK_OBJECT_HANDLE_PTR phPublicKey,
                        CK_OBJECT_HANDLE_PTR phPrivateKey) {
  CEntryFrame frame(L"C_GenerateKeyPair");
  if (const CK_RV rv = frame.CheckModule(); rv != CKR_OK) return rv;
  // The session is looked at first: a handle that names no session answers
  // so whatever the arguments and templates hold.
  CSetScope scope;
  CK_FLAGS ulFlags = 0;
  if (const CK_RV rv = CheckSession(frame, hSession, ESessionNeed::Any, &ulFlags, &scope); rv != CKR_OK) return rv;
  if (pMechanism == nullptr) return frame.Fail(L"Check pMechanism", CKR_ARGUMENTS_BAD);
  if (pPublicKeyTemplate == nullptr && ulPublicKeyAttributeCount != 0) {
    return frame.Fail(L"Check pPublicKeyTemplate", CKR_ARGUMENTS_BAD);
  }
  if (pPrivateKeyTemplate == nullptr && ulPrivateKeyAttributeCount != 0) {
    return frame.Fail(L"Check pPrivateKeyTemplate", CKR_ARGUMENTS_BAD);
  }
  if (phPublicKey == nullptr) return frame.Fail(L"Check phPublicKey", CKR_ARGUMENTS_BAD);
  if (phPrivateKey == nullptr) return frame.Fail(L"Check phPrivateKey", CKR_ARGUMENTS_BAD);
  // The token makes its pairs in containers that outlive the session, so
  // it makes token objects only. A template without CKA_TOKEN (an empty one
  // too) asks for a session object (the standard's default): a valid value
  // this token cannot give, so the templates are inconsistent with it. That
  // is about the templates, not the session's mode, so it comes before the
  // read/write check (a read-only session may make session objects).
  if (IsSessionPairHalf(pPublicKeyTemplate, ulPublicKeyAttributeCount) ||
      IsSessionPairHalf(pPrivateKeyTemplate, ulPrivateKeyAttributeCount)) {
    return frame.Fail(L"Check CKA_TOKEN is true", CKR_TEMPLATE_INCONSISTENT);
  }
  if ((ulFlags & CKF_RW_SESSION) == 0) return frame.Fail(L"Check session rw attribute", CKR_SESSION_READ_ONLY);
  return frame.Result(L"GenerateKeyPairByAttributes",
                      scope.Token()->GenerateKeyPairByAttributes(pMechanism, pPublicKeyTemplate, ulPublicKeyAttributeCount,
                                                          pPrivateKeyTemplate, ulPrivateKeyAttributeCount,
                                                          phPublicKey, phPrivateKey));
}

CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,
                  CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                  CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
  CEntryFrame frame(L"C_UnwrapKey");
  if (const CK_RV rv = frame.CheckModule(); rv != CKR_OK) return rv;
  if (pMechanism == nullptr) return frame.Fail(L"Check pMechanism", CKR_ARGUMENTS_BAD);
  if (pWrappedKey == nullptr) return frame.Fail(L"Check pWrappedKey", CKR_ARGUMENTS_BAD);
  if (ulWrappedKeyLen == 0) return frame.Fail(L"Check ulWrappedKeyLen", CKR_ARGUMENTS_BAD);
  if (pTemplate == nullptr) return frame.Fail(L"Check pTemplate", CKR_ARGUMENTS_BAD);
  if (ulAttributeCount == 0) return frame.Fail(L"Check ulAttributeCount", CKR_ARGUMENTS_BAD);
  if (phKey == nullptr) return frame.Fail(L"Check phKey", CKR_ARGUMENTS_BAD);
  CSetScope scope;
  if (const CK_RV rv = CheckSession(frame, hSession, ESessionNeed::ReadWrite, nullptr, &scope); rv != CKR_OK) {
    return rv;
  }
  if (IsOutOfReach(scope, hUnwrappingKey)) {
    return frame.Fail(L"Check private object reach", CKR_UNWRAPPING_KEY_HANDLE_INVALID);
  }
  return frame.Result(L"UnWrapKey", scope.Token()->UnWrapKey(pMechanism, hUnwrappingKey, pWrappedKey, ulWrappedKeyLen,
                                                      pTemplate, ulAttributeCount, phKey));
}

CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData, CK_ULONG ulRandomLen) {
  CEntryFrame frame(L"C_GenerateRandom");
  if (const CK_RV rv = frame.CheckModule(); rv != CKR_OK) return rv;
  if (ulRandomLen == 0) return CKR_OK;
  if (RandomData == nullptr) return frame.Fail(L"Check RandomData", CKR_ARGUMENTS_BAD);
  CSetScope scope;
  if (const CK_RV rv = CheckSession(frame, hSession, ESessionNeed::Any, nullptr, &scope); rv != CKR_OK) return rv;
  return frame.Result(L"pTokenHandle->GenRandomData", scope.Token()->GenRandomData(RandomData, ulRandomLen));
}

// Seeding is refused after the checks every session call makes: the
// token's own generator takes no seed from outside.
CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) {
  CEntryFrame frame(L"C_SeedRandom");
  if (const CK_RV rv = frame.CheckModule(); rv != CKR_OK) return rv;
  if (pSeed == nullptr && ulSeedLen != 0) return frame.Fail(L"Check pSeed", CKR_ARGUMENTS_BAD);
  CSetScope scope;
  if (const CK_RV rv = CheckSession(frame, hSession, ESessionNeed::Any, nullptr, &scope); rv != CKR_OK) return rv;
  return frame.Fail(L"Seed the token's generator", CKR_RANDOM_SEED_NOT_SUPPORTED);
}

// The legacy functions of parallel sessions: every call here runs to its
// end before it returns.
CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE) {
  CEntryFrame frame(L"C_GetFunctionStatus");
  if (const CK_RV rv = frame.CheckModule(); rv != CKR_OK) return rv;
  return frame.Fail(L"No function runs in parallel", CKR_FUNCTION_NOT_PARALLEL);
}

CK_RV C_CancelFunction(CK_SESSION_HANDLE) {
  CEntryFrame frame(L"C_CancelFunction");
  if (const CK_RV rv = frame.CheckModule(); rv != CKR_OK) return rv;
  return frame.Fail(L"No function runs in parallel", CKR_FUNCTION_NOT_PARALLEL);
}

CK_RV C_GenerateAgreementPreMasterKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hPriKey, CK_BYTE_PTR pPubKeyData,
                                      CK_BYTE_PTR pTmpPubKeyData, CK_BYTE_PTR pTmpPriKeData,
                                      CK_BYTE_PTR pPeerPubKeyData, CK_BYTE_PTR pPeerTmpPubKeyData,
                                      CK_ULONG ulPassThrough, CK_ULONG ulMasterKeyLength, CK_BYTE_PTR pMasterKey) {
  CEntryFrame frame(L"C_GenerateAgreementPreMasterKey");
  if (const CK_RV rv = frame.CheckModule(); rv != CKR_OK) return rv;
  if (hPriKey == 0) return frame.Fail(L"Check hPriKey is not NULL", CKR_ARGUMENTS_BAD);
  if (pPubKeyData == nullptr) return frame.Fail(L"Check pPubKeyData is not NULL", CKR_ARGUMENTS_BAD);
  if (pTmpPubKeyData == nullptr) return frame.Fail(L"Check pTmpPubKeyData is not NULL", CKR_ARGUMENTS_BAD);
  if (pTmpPriKeData == nullptr) return frame.Fail(L"Check pTmpPriKeData is not NULL", CKR_ARGUMENTS_BAD);
  if (pPeerPubKeyData == nullptr) return frame.Fail(L"Check pPeerPubKeyData is not NULL", CKR_ARGUMENTS_BAD);
  if (pPeerTmpPubKeyData == nullptr) return frame.Fail(L"Check pPeerTmpPubKeyData is not NULL", CKR_ARGUMENTS_BAD);
  if (ulMasterKeyLength < 8 || ulMasterKeyLength > 128) {
    return frame.Fail(L"Check pulMasterKeyLength is not NULL", CKR_ARGUMENTS_BAD);
  }
  CSetScope scope;
  if (const CK_RV rv = CheckSession(frame, hSession, ESessionNeed::ReadWrite, nullptr, &scope); rv != CKR_OK) {
    return rv;
  }
  if (IsOutOfReach(scope, hPriKey)) return frame.Fail(L"Check private object reach", CKR_KEY_HANDLE_INVALID);
  return frame.Result(L"pTokenHandle->SM2GenerateAgreementKey",
                      scope.Token()->SM2GenerateAgreementKey(hPriKey, pPubKeyData, pTmpPubKeyData, pTmpPriKeData,
                                                      pPeerPubKeyData, pPeerTmpPubKeyData, ulPassThrough,
                                                      ulMasterKeyLength, pMasterKey));
}

}  // extern "C"
