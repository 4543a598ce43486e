// The object search of a session: C_FindObjectsInit, C_FindObjects and
// C_FindObjectsFinal behind the session manager.
#include <zimo/CSPTrace.h>
#include <zimo/pkcs11/api/SearchTemplate.h>
#include <zimo/pkcs11/api/SessionHandle.h>
#include <zimo/pkcs11/api/SessionObjects.h>
#include <zimo/pkcs11/token/TokenHandle.h>

#include <algorithm>
#include <new>

namespace zimo::p11 {

HRESULT SessionHandle::FindObjectInit(CK_ULONG ulSessionID, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) {
  static const wchar_t* const kFn = L"SessionHandle::FindObjectInit";
  CSPTraceHelper trace(kFn);
  if (CheckSessionValid(ulSessionID) != S_OK) {
    return zimo::Fail(kFn, L"Check ulSessionID", P11Hr(CKR_SESSION_HANDLE_INVALID));
  }
  _SessionEntry& entry = Entry(ulSessionID);
  if (entry.pstSearchInfo) return zimo::Fail(kFn, L"Check search is final", P11Hr(CKR_OPERATION_ACTIVE));
  auto pSearch = std::unique_ptr<_SessionSearchInfo>(new (std::nothrow) _SessionSearchInfo);
  if (!pSearch) return zimo::Fail(kFn, L"new _SessionSearchInfo", P11Hr(CKR_HOST_MEMORY));
  HRESULT hr = S_OK;
  try {
    hr = ParseSearchTemplate(pTemplate, ulCount, m_bUserLogin != 0, pSearch.get());
  } catch (const std::bad_alloc&) {
    hr = P11Hr(CKR_HOST_MEMORY);
  }
  if (hr != S_OK) return zimo::Fail(kFn, L"ParseSearchTemplate", hr);
  // CKA_TOKEN splits the search: false finds session objects only, true
  // the token's only.
  const auto itToken = std::ranges::find(pSearch->vtrTemplate, CKA_TOKEN, &CK_ATTRIBUTE::type);
  const bool bTokenGiven = itToken != pSearch->vtrTemplate.end() && itToken->ulValueLen == sizeof(CK_BBOOL);
  const bool bTokenValue = bTokenGiven && *static_cast<const CK_BBOOL*>(itToken->pValue) != CK_FALSE;
  try {
    if (!bTokenGiven || !bTokenValue) {
      pSearch->vtrSessionHits =
          m_pSessionObjects->Match(pSearch->vtrTemplate.data(), static_cast<CK_ULONG>(pSearch->vtrTemplate.size()),
                                   m_bUserLogin != 0);
    }
  } catch (const std::bad_alloc&) {
    return zimo::Fail(kFn, L"Match session objects", P11Hr(CKR_HOST_MEMORY));
  }
  if (bTokenGiven && !bTokenValue) pSearch->vtrClasses.clear();
  entry.pstSearchInfo = std::move(pSearch);
  // Another program may have changed the token's containers since the list
  // was read; a failed read leaves the list as it was.
  m_pTokenHandle->LoadContainerInfo();
  return S_OK;
}

HRESULT SessionHandle::SearchClass(_SessionSearchInfo& search, CK_OBJECT_CLASS ulClass, CK_ULONG ulMaxObjectCount,
                                   CK_OBJECT_HANDLE* phObject, CK_ULONG* pulObjectCount) {
  const CK_ATTRIBUTE* const pTemplate = search.vtrTemplate.empty() ? nullptr : search.vtrTemplate.data();
  const auto ulCount = static_cast<CK_ULONG>(search.vtrTemplate.size());
  DWORD ulNewPosition = search.ulPosition;
  DWORD ulNewSpec = search.ulFindObjectSpec;
  HRESULT hr = S_OK;
  TokenHandle& token = *m_pTokenHandle;
  switch (ulClass) {
    case CKO_DATA:
      hr = token.FindDataObjectByAttributes(pTemplate, ulCount, ulMaxObjectCount, search.ulPosition, &ulNewPosition,
                                            phObject, pulObjectCount, m_bUserLogin != 0);
      break;
    case CKO_CERTIFICATE:
      hr = token.FindCertificateByAttributes(pTemplate, ulCount, ulMaxObjectCount, search.ulPosition,
                                             search.ulFindObjectSpec, &ulNewPosition, &ulNewSpec, phObject,
                                             pulObjectCount);
      break;
    case CKO_PUBLIC_KEY:
      hr = token.FindPublicKeyByAttributes(pTemplate, ulCount, ulMaxObjectCount, search.ulPosition,
                                           search.ulFindObjectSpec, &ulNewPosition, &ulNewSpec, phObject,
                                           pulObjectCount);
      break;
    case CKO_PRIVATE_KEY:
      hr = token.FindPrivateKeyByAttributes(pTemplate, ulCount, ulMaxObjectCount, search.ulPosition,
                                            search.ulFindObjectSpec, &ulNewPosition, &ulNewSpec, phObject,
                                            pulObjectCount);
      break;
    case CKO_SECRET_KEY:
      hr = token.FindSymKeyByAttributes(pTemplate, ulCount, ulMaxObjectCount, search.ulPosition, &ulNewPosition,
                                        phObject, pulObjectCount);
      break;
    default:
      return P11Hr(CKR_ATTRIBUTE_TYPE_INVALID);
  }
  if (hr != S_OK) return P11Fold(hr);
  search.ulPosition = ulNewPosition;
  search.ulFindObjectSpec = ulNewSpec;
  return S_OK;
}

HRESULT SessionHandle::FindObjects(CK_ULONG ulSessionID, CK_OBJECT_HANDLE* phObject, CK_ULONG ulMaxObjectCount,
                                   CK_ULONG* pulObjectCount) {
  static const wchar_t* const kFn = L"SessionHandle::FindObjects";
  CSPTraceHelper trace(kFn);
  if (CheckSessionValid(ulSessionID) != S_OK) {
    return zimo::Fail(kFn, L"Check ulSessionID", P11Hr(CKR_SESSION_HANDLE_INVALID));
  }
  if (phObject == nullptr || ulMaxObjectCount == 0 || pulObjectCount == nullptr) {
    return zimo::Fail(kFn, L"Check arguments", P11Hr(CKR_ARGUMENTS_BAD));
  }
  _SessionEntry& entry = Entry(ulSessionID);
  if (!entry.pstSearchInfo) return zimo::Fail(kFn, L"Check pstSearchInfo", P11Hr(CKR_OPERATION_NOT_INITIALIZED));
  _SessionSearchInfo& search = *entry.pstSearchInfo;
  CK_ULONG ulFound = 0;
  // The session objects first, as they matched at the start (one destroyed
  // since is left out).
  while (ulFound < ulMaxObjectCount && search.nSessionHit < search.vtrSessionHits.size()) {
    const CK_OBJECT_HANDLE hObject = search.vtrSessionHits[search.nSessionHit++];
    if (m_pSessionObjects->Find(hObject, m_bUserLogin != 0) != nullptr) phObject[ulFound++] = hObject;
  }
  // Class by class until the caller's array is full; a class whose search
  // answers fewer than asked has nothing more.
  while (ulFound < ulMaxObjectCount && search.nClassIndex < search.vtrClasses.size()) {
    const CK_OBJECT_CLASS ulClass = search.vtrClasses[search.nClassIndex];
    const CK_ULONG ulWanted = ulMaxObjectCount - ulFound;
    CK_ULONG ulGot = 0;
    const HRESULT hr = SearchClass(search, ulClass, ulWanted, phObject + ulFound, &ulGot);
    if (hr != S_OK) {
      // A template this class cannot match (an attribute it does not
      // have) finds nothing in it.
      zimo::Fail(kFn, L"Search class", hr);
      ulGot = 0;
    }
    ulFound += std::min(ulGot, ulWanted);
    if (hr != S_OK || ulGot < ulWanted) {
      ++search.nClassIndex;
      search.ulPosition = 0;
      search.ulFindObjectSpec = 0;
    }
  }
  *pulObjectCount = ulFound;
  return S_OK;
}

HRESULT SessionHandle::FindObjectsFinal(CK_ULONG ulSessionID) {
  static const wchar_t* const kFn = L"SessionHandle::FindObjectsFinal";
  if (CheckSessionValid(ulSessionID) != S_OK) {
    return zimo::Fail(kFn, L"Check ulSessionID", P11Hr(CKR_SESSION_HANDLE_INVALID));
  }
  _SessionEntry& entry = Entry(ulSessionID);
  if (!entry.pstSearchInfo) return zimo::Fail(kFn, L"Check pstSearchInfo", P11Hr(CKR_OPERATION_NOT_INITIALIZED));
  entry.pstSearchInfo.reset();
  return S_OK;
}

}  // namespace zimo::p11
