// C_DestroyObject on the token object. Secret keys live in the session and
// go at once; data objects go with their record and files. Keys and
// certificates are views of a container, and the token removes only whole
// containers, so only a private key takes its container with it (when
// nothing of the other key pair is in it); a public key never does (its
// private key would go too), nor a certificate beside a key pair. Those
// stay, visible, and the call fails (CKR_FUNCTION_FAILED: v2.20 has no
// code that says more).
#include <zimo/CSPTrace.h>
#include <zimo/ZiMiddleware.h>
#include <zimo/pkcs11/token/TokenHandle.h>

namespace zimo::p11 {

namespace {

constexpr HRESULT kNotKeyOrCert = static_cast<HRESULT>(0x80070032u);
constexpr HRESULT kSessionReadOnly = P11Hr(CKR_SESSION_READ_ONLY);

// What the token's record says one key spec of a container holds.
struct SSpecContents {
  bool bKeyPair = false;
  bool bCertificate = false;
};

SSpecContents Contents(const ZI_CONTAINER_HEADER& header, DWORD dwSpec) {
  SSpecContents contents;
  if (dwSpec == P11_AT_SIGNATURE) {
    contents.bKeyPair = (header.KeyFlags & ZI_CTNR_FLAG_SIGNATURE_KEY) != 0 || header.SignKeyAlg != 0;
    contents.bCertificate = (header.KeyFlags & 0x08) != 0 || header.SignCertFlag != 0;
  } else {
    contents.bKeyPair = (header.KeyFlags & ZI_CTNR_FLAG_EXCHANGE_KEY) != 0 || header.ExchKeyAlg != 0;
    contents.bCertificate = (header.KeyFlags & 0x02) != 0 || header.ExchCertFlag != 0;
  }
  return contents;
}

}  // namespace

HRESULT TokenHandle::SetObjectEnable(CK_OBJECT_CLASS ulObjectType, DWORD ulObjectSpec, DWORD ulObjectID,
                                     BYTE byEnable) {
  static const wchar_t* const kFn = L"TokenHandle::SetObjectEnable";
  if (ulObjectType == CKO_SECRET_KEY) {
    SymKeyEntry* const pKey = FindSymKey(ulObjectID);
    if (pKey == nullptr || pKey->pstSymKey == nullptr) {
      return zimo::Fail(kFn, L"Check secret key", P11_E_OBJECT_HANDLE_INVALID);
    }
    pKey->bValid = byEnable;
    return S_OK;
  }
  if (ulObjectSpec != P11_AT_SIGNATURE && ulObjectSpec != P11_AT_KEYEXCHANGE) {
    return zimo::Fail(kFn, L"Check ulObjectSpec", P11_E_OBJECT_HANDLE_INVALID);
  }
  if (ulObjectType != CKO_CERTIFICATE && ulObjectType != CKO_PUBLIC_KEY && ulObjectType != CKO_PRIVATE_KEY) {
    return zimo::Fail(kFn, L"Only support prikey pubkey and cert", kNotKeyOrCert);
  }
  ContainerEntry* const pEntry =
      ulObjectID <= 0xFFFF ? FindPair(ulObjectType, static_cast<WORD>(ulObjectID), ulObjectSpec) : nullptr;
  if (pEntry == nullptr) return zimo::Fail(kFn, L"Check container", P11_E_OBJECT_HANDLE_INVALID);
  *pEntry->Enabled(ulObjectType, ulObjectSpec) = byEnable;
  return S_OK;
}

HRESULT TokenHandle::DeleteContainerOf(ContainerEntry* pEntry) {
  static const wchar_t* const kFn = L"TokenHandle::DeleteContainerOf";
  const std::string strName = pEntry->Name();
  const WORD wObjectId = pEntry->wObjectId;
  CallbackContext context;
  context.DeviceHandle = m_pDevCtx;
  context.pToken = this;
  const HRESULT hr =
      P11Fold(DeleteContainerEx(m_pDevCtx, strName.c_str(), &TokenHandle::P11OperationCallback, &context));
  if (hr != S_OK) return zimo::Fail(kFn, L"DeleteContainerEx", hr);
  // Every handle of the container dies with it; a container made later
  // under the same name gets an identity of its own.
  std::erase_if(m_vtrContainerSet, [&](const ContainerEntry& e) { return e.wObjectId == wObjectId; });
  std::erase_if(m_certCache, [&](const auto& item) { return item.first.first == wObjectId; });
  DropKeys(wObjectId);
  m_containerIds.erase(strName);
  return S_OK;
}

HRESULT TokenHandle::DeleteKeyAndCertObject(CK_OBJECT_CLASS ulObjectType, DWORD ulObjectSpec, DWORD ulObjectID) {
  static const wchar_t* const kFn = L"TokenHandle::DeleteKeyAndCertObject";
  CSPTraceHelper trace(kFn);
  if (ulObjectType != CKO_CERTIFICATE && ulObjectType != CKO_PUBLIC_KEY && ulObjectType != CKO_PRIVATE_KEY) {
    return zimo::Fail(kFn, L"Only support prikey pubkey and cert", kNotKeyOrCert);
  }
  if (ulObjectSpec != P11_AT_SIGNATURE && ulObjectSpec != P11_AT_KEYEXCHANGE) {
    return zimo::Fail(kFn, L"Check ulObjectSpec", P11_E_OBJECT_HANDLE_INVALID);
  }
  ContainerEntry* const pEntry =
      ulObjectID <= 0xFFFF ? FindPair(ulObjectType, static_cast<WORD>(ulObjectID), ulObjectSpec) : nullptr;
  if (pEntry == nullptr || *pEntry->Enabled(ulObjectType, ulObjectSpec) == 0) {
    return zimo::Fail(kFn, L"Check object exists", P11_E_OBJECT_HANDLE_INVALID);
  }
  // The object is checked, and the container read and deleted, in one hold
  // of the token's mutex: no other program's change lands between.
  const std::string strName = pEntry->Name();
  const CTokenActHold hold(m_pDevCtx, m_pChanges.get());
  if (ActHoldResult(hold) != S_OK) return zimo::Fail(kFn, L"HoldDevice", ActHoldResult(hold));
  HRESULT hr = CheckObjectAtAct(strName, ulObjectSpec, ulObjectType);
  if (hr != S_OK) return zimo::Fail(kFn, L"CheckObjectAtAct", hr);
  // What the token holds now decides, not the list's copy: another program
  // may have put a key pair or certificate beside this one since.
  // The device library answers from its container cache, so the cache is
  // read anew from the token first.
  unsigned nListSize = 0;
  hr = P11Fold(EnumContainer(m_pDevCtx, nullptr, &nListSize));
  if (hr != S_OK) return zimo::Fail(kFn, L"EnumContainer", hr);
  ZI_CONTAINER record{};
  hr = ReadZimoContainer(strName.c_str(), &record);
  if (hr != S_OK) return zimo::Fail(kFn, L"ReadZimoContainer", hr);
  const DWORD dwOther = ulObjectSpec == P11_AT_SIGNATURE ? P11_AT_KEYEXCHANGE : P11_AT_SIGNATURE;
  const SSpecContents other = Contents(record.ContainerHeader, dwOther);
  const SSpecContents own = Contents(record.ContainerHeader, ulObjectSpec);
  if (other.bKeyPair || other.bCertificate) {
    return zimo::Fail(kFn, L"Container holds the other key spec", TOKEN_E_ACTION_PROHIBITED);
  }
  if (ulObjectType == CKO_CERTIFICATE && own.bKeyPair) {
    return zimo::Fail(kFn, L"Certificate beside its key pair", TOKEN_E_ACTION_PROHIBITED);
  }
  if (ulObjectType == CKO_PUBLIC_KEY && own.bKeyPair) {
    return zimo::Fail(kFn, L"Public key beside its private key", TOKEN_E_ACTION_PROHIBITED);
  }
  hr = DeleteContainerOf(pEntry);
  if (hr != S_OK) return zimo::Fail(kFn, L"DeleteContainer", hr);
  return S_OK;
}

HRESULT TokenHandle::DestroyObject(CK_OBJECT_HANDLE hObject, const P11SessionRights& rights) {
  static const wchar_t* const kFn = L"TokenHandle::DestroyObject";
  CSPTraceHelper trace(kFn);
  CK_OBJECT_CLASS ulClass = 0;
  DWORD dwSpec = 0;
  if (!IsObjectHandleIDValid(hObject, &ulClass, &dwSpec)) {
    return zimo::Fail(kFn, L"bRet == false", P11_E_OBJECT_HANDLE_INVALID);
  }
  const DWORD dwId = static_cast<DWORD>(hObject & 0xFFFF);
  HRESULT hr = S_OK;
  switch (ulClass) {
    case CKO_DATA: {
      DWORD dwIndex = 0;
      hr = DataObjectIndex(hObject, rights, &dwIndex);
      if (hr != S_OK) return zimo::Fail(kFn, L"DataObjectIndex", hr);
      if (!rights.bReadWrite) return zimo::Fail(kFn, L"Check read/write session", kSessionReadOnly);
      // Asked before the hold, so that no other program waits on the user.
      hr = CheckUserPIN();
      if (hr != S_OK) return zimo::Fail(kFn, L"CheckUserPIN", hr);
      // The record is checked, and deleted, in one hold: it may hold
      // another program's object since the call began, and the record
      // file written keeps every other program's record.
      const CTokenActHold hold(m_pDevCtx, m_pChanges.get());
      hr = ReadDataRecordsToAct(hold);
      if (hr != S_OK) return zimo::Fail(kFn, L"ReadDataRecordsToAct", hr);
      hr = DataObjectIndex(hObject, rights, &dwIndex);
      if (hr != S_OK) return zimo::Fail(kFn, L"DataObjectIndex where it acts", hr);
      hr = DeleteDataObjectByIndex(dwIndex);
      if (hr != S_OK) return zimo::Fail(kFn, L"DeleteDataObjectByIndex", hr);
      return S_OK;
    }
    case CKO_CERTIFICATE:
    case CKO_PUBLIC_KEY:
    case CKO_PRIVATE_KEY:
      if (!rights.bReadWrite) return zimo::Fail(kFn, L"Check read/write session", kSessionReadOnly);
      hr = DeleteKeyAndCertObject(ulClass, dwSpec, dwId);
      if (hr != S_OK) return zimo::Fail(kFn, L"DeleteKeyAndCertObject", hr);
      return S_OK;
    case CKO_SECRET_KEY: {
      // A session object: gone at once, its object id not handed out again
      // until the slot's numbers went round.
      std::erase_if(m_vtrSymKeyHandleSet, [&](const SymKeyEntry& entry) { return entry.wObjectId == dwId; });
      return S_OK;
    }
    default:
      return zimo::Fail(kFn, L"Object type invalid", P11_E_OBJECT_HANDLE_INVALID);
  }
}

}  // namespace zimo::p11
