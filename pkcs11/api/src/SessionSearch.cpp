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

namespace {

// A token data object of a record whose CKA_PRIVATE is set.
bool IsPrivateDataObject(TokenHandle& token, CK_OBJECT_HANDLE hObject) {
  CK_SLOT_ID ulSlot = 0;
  CK_OBJECT_CLASS ulClass = 0;
  DWORD dwSpec = 0;
  DWORD dwId = 0;
  return token.GetObjectInfoFromObjectHandleID(hObject, &ulSlot, &ulClass, &dwSpec, &dwId) == S_OK &&
         ulClass == CKO_DATA && dwId >= 1 && dwId <= MAX_DATA_RECORD_NUMBER &&
         token.DataRecords()[dwId - 1].bPrivate != 0;
}

}  // namespace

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
  // Another program may have changed the token's containers and data
  // objects since they were read; a failed read leaves them as they were.
  const auto searches = [&](std::initializer_list<CK_OBJECT_CLASS> classes) {
    return std::ranges::any_of(classes, [&](CK_OBJECT_CLASS c) { return std::ranges::count(pSearch->vtrClasses, c) != 0; });
  };
  if (searches({CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY})) m_pTokenHandle->LoadContainerInfo();
  if (searches({CKO_DATA})) m_pTokenHandle->ReloadDataRecords();
  // The token's objects are matched now, once: matching reads values the
  // token object keeps (public keys, certificates, data values read once a
  // search), and a list of handles cannot shift under the search as the
  // token's list is read again or grows.
  for (const CK_OBJECT_CLASS ulClass : pSearch->vtrClasses) {
    // A template this class cannot match (an attribute it does not have)
    // finds nothing in it.
    if (const HRESULT hr = CollectClass(*pSearch, ulClass); hr != S_OK) zimo::Fail(kFn, L"Search class", hr);
  }
  entry.pstSearchInfo = std::move(pSearch);
  return S_OK;
}

HRESULT SessionHandle::CollectClass(_SessionSearchInfo& search, CK_OBJECT_CLASS ulClass) {
  const CK_ATTRIBUTE* const pTemplate = search.vtrTemplate.empty() ? nullptr : search.vtrTemplate.data();
  const auto ulCount = static_cast<CK_ULONG>(search.vtrTemplate.size());
  constexpr CK_ULONG kChunk = 64;
  TokenHandle& token = *m_pTokenHandle;
  std::vector<CK_OBJECT_HANDLE> found;
  DWORD ulPosition = 0;
  DWORD ulSpec = 0;
  // The token layer's searches resume where they stopped; every answer
  // but the last is full.
  for (;;) {
    CK_OBJECT_HANDLE rgh[kChunk];
    CK_ULONG ulGot = 0;
    DWORD ulNewPosition = ulPosition;
    DWORD ulNewSpec = ulSpec;
    HRESULT hr = S_OK;
    switch (ulClass) {
      case CKO_DATA:
        hr = token.FindDataObjectByAttributes(pTemplate, ulCount, kChunk, ulPosition, &ulNewPosition, rgh, &ulGot,
                                              m_bUserLogin != 0);
        break;
      case CKO_CERTIFICATE:
        hr = token.FindCertificateByAttributes(pTemplate, ulCount, kChunk, ulPosition, ulSpec, &ulNewPosition,
                                               &ulNewSpec, rgh, &ulGot);
        break;
      case CKO_PUBLIC_KEY:
        hr = token.FindPublicKeyByAttributes(pTemplate, ulCount, kChunk, ulPosition, ulSpec, &ulNewPosition,
                                             &ulNewSpec, rgh, &ulGot);
        break;
      case CKO_PRIVATE_KEY:
        hr = token.FindPrivateKeyByAttributes(pTemplate, ulCount, kChunk, ulPosition, ulSpec, &ulNewPosition,
                                              &ulNewSpec, rgh, &ulGot);
        break;
      case CKO_SECRET_KEY:
        hr = token.FindSymKeyByAttributes(pTemplate, ulCount, kChunk, ulPosition, &ulNewPosition, rgh, &ulGot);
        break;
      default:
        return P11Hr(CKR_ATTRIBUTE_TYPE_INVALID);
    }
    if (hr != S_OK) return P11Fold(hr);
    ulGot = std::min(ulGot, kChunk);
    try {
      found.insert(found.end(), rgh, rgh + ulGot);
    } catch (const std::bad_alloc&) {
      return P11Hr(CKR_HOST_MEMORY);
    }
    if (ulGot < kChunk) break;
    ulPosition = ulNewPosition;
    ulSpec = ulNewSpec;
  }
  try {
    search.vtrTokenHits.insert(search.vtrTokenHits.end(), found.begin(), found.end());
  } catch (const std::bad_alloc&) {
    return P11Hr(CKR_HOST_MEMORY);
  }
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
  // Then the token's, as they matched at the start: one destroyed since is
  // left out, and so is a private one after a logout. A data object is
  // looked for in the records as the token holds them now: one another
  // program replaced is not the object that matched.
  if (ulFound < ulMaxObjectCount &&
      std::any_of(search.vtrTokenHits.begin() + static_cast<std::ptrdiff_t>(search.nTokenHit),
                  search.vtrTokenHits.end(), &TokenHandle::IsDataObjectHandle)) {
    m_pTokenHandle->ReloadDataRecords();
  }
  while (ulFound < ulMaxObjectCount && search.nTokenHit < search.vtrTokenHits.size()) {
    const CK_OBJECT_HANDLE hObject = search.vtrTokenHits[search.nTokenHit++];
    CK_OBJECT_CLASS ulClass = 0;
    if (!m_pTokenHandle->IsObjectHandleIDValid(hObject, &ulClass, nullptr)) continue;
    if (m_bUserLogin == 0 && (IsPrivateTokenClass(ulClass) || IsPrivateDataObject(*m_pTokenHandle, hObject))) continue;
    phObject[ulFound++] = hObject;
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
