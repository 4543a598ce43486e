// C_FindObjects' searches: the container objects (private keys, public keys,
// certificates) in list order, the signature object of a container before
// its exchange object, then the session's secret keys. An object matches
// when it has every attribute of the template with exactly the template's
// value, as C_GetAttributeValue reads it: an attribute the object does not
// have, a sensitive one, or another length matches nothing.
#include <zimo/CSPTrace.h>
#include <zimo/ZiMiddleware.h>
#include <zimo/pkcs11/TemplateReaders.h>
#include <zimo/pkcs11/token/TokenHandle.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace zimo::p11 {

namespace {

constexpr HRESULT kArgumentsBad = static_cast<HRESULT>(0x80070007u);
constexpr HRESULT kTypeInvalid = static_cast<HRESULT>(0x80070012u);
constexpr HRESULT kValueInvalid = static_cast<HRESULT>(0x80070013u);
constexpr HRESULT kOutOfMemory = static_cast<HRESULT>(0x8007000Eu);

CK_ULONG UlongOf(const CK_ATTRIBUTE& attr) {
  CK_ULONG ul = 0;
  std::memcpy(&ul, attr.pValue, sizeof(ul));
  return ul;
}

// Whether the object's own answer to every template entry is exactly the
// entry's value. read(pAttr) answers one entry as C_GetAttributeValue does
// (the read-outs keep what they export, so a search reads no public key or
// certificate from the token twice). The answers an entry can have (no such
// attribute, sensitive, another length) are no match; any other failure
// ends the search.
template <typename TRead>
HRESULT MatchesTemplate(const wchar_t* pszFn, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, TRead&& read,
                        bool* pbMatch) {
  *pbMatch = false;
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    const CK_ATTRIBUTE& want = pTemplate[i];
    // An entry that points at nothing carries no value to compare.
    if (want.pValue == nullptr && want.ulValueLen != 0) continue;
    // The value read may be a private data object's: wiped when dropped.
    CSecureBuffer have(std::max<std::size_t>(want.ulValueLen, 1));
    if (have.empty()) return zimo::Fail(pszFn, L"Allocate the compared value", kOutOfMemory);
    CK_ATTRIBUTE got{want.type, have.data(), want.ulValueLen};
    const HRESULT hr = read(&got);
    if (hr == P11Hr(CKR_ATTRIBUTE_TYPE_INVALID) || hr == P11Hr(CKR_ATTRIBUTE_SENSITIVE) ||
        hr == P11Hr(CKR_BUFFER_TOO_SMALL)) {
      return S_OK;
    }
    if (hr != S_OK) return zimo::Fail(pszFn, L"Read the compared attribute", hr);
    if (got.ulValueLen != want.ulValueLen ||
        (want.ulValueLen != 0 && std::memcmp(have.data(), want.pValue, want.ulValueLen) != 0)) {
      return S_OK;
    }
  }
  *pbMatch = true;
  return S_OK;
}

// The class a template names: its CKA_CLASS, or the search's own without one.
HRESULT CheckTemplateClass(const wchar_t* pszFn, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                           CK_OBJECT_CLASS ulClass, const wchar_t* pszReason) {
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    if (pTemplate[i].type != CKA_CLASS) continue;
    if (pTemplate[i].pValue == nullptr || pTemplate[i].ulValueLen != sizeof(CK_ULONG)) {
      return zimo::Fail(pszFn, L"Check CKA_CLASS length", kValueInvalid);
    }
    if (UlongOf(pTemplate[i]) != ulClass) return zimo::Fail(pszFn, pszReason, kTypeInvalid);
  }
  return S_OK;
}

HRESULT CheckSearchArguments(const wchar_t* pszFn, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                             CK_ULONG ulMaxObjectCount, CK_ULONG* pulObjectCount) {
  if ((pTemplate == nullptr && ulCount != 0) || ulMaxObjectCount == 0 || pulObjectCount == nullptr) {
    return zimo::Fail(pszFn, L"Check arguments", kArgumentsBad);
  }
  return S_OK;
}

}  // namespace

HRESULT TokenHandle::FindContainerObjects(CK_OBJECT_CLASS ulClass, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                          CK_ULONG ulMaxObjectCount, DWORD ulPosition, DWORD ulFindObjectSpec,
                                          DWORD* pulNewPosition, DWORD* pulNewFindObjectSpec,
                                          CK_OBJECT_HANDLE* phObject, CK_ULONG* pulObjectCount) {
  static const wchar_t* const kFn = L"TokenHandle::FindContainerObjects";
  CSPTraceHelper trace(kFn);
  HRESULT hr = CheckSearchArguments(kFn, pTemplate, ulCount, ulMaxObjectCount, pulObjectCount);
  if (hr != S_OK) return hr;
  if (pulNewPosition == nullptr || pulNewFindObjectSpec == nullptr) {
    return zimo::Fail(kFn, L"Check resume point", kArgumentsBad);
  }
  HRESULT (*pfnRead)(IP11ObjectSource*, CK_OBJECT_HANDLE, CK_ATTRIBUTE*, CK_ULONG) = nullptr;
  const wchar_t* pszReason = nullptr;
  switch (ulClass) {
    case CKO_PRIVATE_KEY: pfnRead = &GetPrikeyAttribute; pszReason = L"ulObjectType != CKO_PRIVATE_KEY"; break;
    case CKO_PUBLIC_KEY: pfnRead = &GetPubkeyAttribute; pszReason = L"ulObjectType != CKO_PUBLIC_KEY"; break;
    case CKO_CERTIFICATE: pfnRead = &GetCertificateAttribute; pszReason = L"ulObjectType != CKO_CERTIFICATE"; break;
    default: return zimo::Fail(kFn, L"Check class", kTypeInvalid);
  }
  if ((hr = CheckTemplateClass(kFn, pTemplate, ulCount, ulClass, pszReason)) != S_OK) return hr;
  // The readers check the template's fixed-width values; an empty template
  // (find all) has nothing for them.
  if (ulCount != 0) {
    P11ContainerInfo container;
    hr = GetContainerInfoFromAttributeList(pTemplate, ulCount, &container);
    if (hr != S_OK) return zimo::Fail(kFn, L"Check GetContainerInfoFromAttributeList", hr);
    if (ulClass != CKO_CERTIFICATE) {
      P11KeyInfo key;
      hr = GetKeyInfoFromAttributeList(pTemplate, ulCount, &key);
      if (hr != S_OK) return zimo::Fail(kFn, L"Check GetKeyInfoFromAttributeList", hr);
    }
  }

  std::size_t nStart = 0;
  bool bExchangeFirst = false;
  if (ulFindObjectSpec == P11_AT_KEYEXCHANGE) {
    nStart = static_cast<std::size_t>(ulPosition) + 1;
  } else if (ulFindObjectSpec == P11_AT_SIGNATURE) {
    nStart = ulPosition;
    bExchangeFirst = true;
  } else if (ulPosition != 0) {
    return zimo::Fail(kFn, L"Check ulFindObjectSpec is 0 and ulPosition", kArgumentsBad);
  }

  std::vector<CK_OBJECT_HANDLE> found;
  try {
    found.reserve(std::min<CK_ULONG>(ulMaxObjectCount, 64));
  } catch (const std::bad_alloc&) {
    return zimo::Fail(kFn, L"!pObjectID", kOutOfMemory);
  }
  // Past the end the resume point stays past the end, so a caller that asks
  // again is answered nothing rather than the list from the start again.
  DWORD dwNewPosition = static_cast<DWORD>(m_vtrContainerSet.size());
  DWORD dwNewSpec = P11_AT_KEYEXCHANGE;
  for (std::size_t i = nStart; i < m_vtrContainerSet.size() && found.size() < ulMaxObjectCount; ++i) {
    ContainerEntry& entry = m_vtrContainerSet[i];
    for (const DWORD dwSpec : {P11_AT_SIGNATURE, P11_AT_KEYEXCHANGE}) {
      if (i == nStart && bExchangeFirst && dwSpec == P11_AT_SIGNATURE) continue;
      const BYTE* pEnabled = entry.Enabled(ulClass, dwSpec);
      if (pEnabled == nullptr || *pEnabled == 0) continue;
      CK_OBJECT_HANDLE hObject = 0;
      hr = ConstructObjectHandleID(ulClass, dwSpec, entry.ObjectId(ulClass, dwSpec), &hObject);
      if (hr != S_OK) return zimo::Fail(kFn, L"ConstructObjectHandleID", P11_E_OBJECT_HANDLE_INVALID);
      bool bMatch = false;
      hr = MatchesTemplate(
          kFn, pTemplate, ulCount, [&](CK_ATTRIBUTE* pAttr) { return pfnRead(this, hObject, pAttr, 1); }, &bMatch);
      if (hr != S_OK) return hr;
      if (!bMatch) continue;
      found.push_back(hObject);
      if (found.size() == ulMaxObjectCount) {
        dwNewPosition = static_cast<DWORD>(i);
        dwNewSpec = dwSpec;
        break;
      }
    }
  }
  if (phObject != nullptr && !found.empty()) std::copy(found.begin(), found.end(), phObject);
  *pulObjectCount = static_cast<CK_ULONG>(found.size());
  *pulNewPosition = dwNewPosition;
  *pulNewFindObjectSpec = dwNewSpec;
  return S_OK;
}

HRESULT TokenHandle::FindPrivateKeyByAttributes(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                                CK_ULONG ulMaxObjectCount, DWORD ulPosition, DWORD ulFindObjectSpec,
                                                DWORD* pulNewPosition, DWORD* pulNewFindObjectSpec,
                                                CK_OBJECT_HANDLE* phObject, CK_ULONG* pulObjectCount) {
  return FindContainerObjects(CKO_PRIVATE_KEY, pTemplate, ulCount, ulMaxObjectCount, ulPosition, ulFindObjectSpec,
                              pulNewPosition, pulNewFindObjectSpec, phObject, pulObjectCount);
}

HRESULT TokenHandle::FindPublicKeyByAttributes(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                               CK_ULONG ulMaxObjectCount, DWORD ulPosition, DWORD ulFindObjectSpec,
                                               DWORD* pulNewPosition, DWORD* pulNewFindObjectSpec,
                                               CK_OBJECT_HANDLE* phObject, CK_ULONG* pulObjectCount) {
  return FindContainerObjects(CKO_PUBLIC_KEY, pTemplate, ulCount, ulMaxObjectCount, ulPosition, ulFindObjectSpec,
                              pulNewPosition, pulNewFindObjectSpec, phObject, pulObjectCount);
}

HRESULT TokenHandle::FindCertificateByAttributes(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                                 CK_ULONG ulMaxObjectCount, DWORD ulPosition, DWORD ulFindObjectSpec,
                                                 DWORD* pulNewPosition, DWORD* pulNewFindObjectSpec,
                                                 CK_OBJECT_HANDLE* phObject, CK_ULONG* pulObjectCount) {
  return FindContainerObjects(CKO_CERTIFICATE, pTemplate, ulCount, ulMaxObjectCount, ulPosition, ulFindObjectSpec,
                              pulNewPosition, pulNewFindObjectSpec, phObject, pulObjectCount);
}

HRESULT TokenHandle::FindSymKeyByAttributes(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                            CK_ULONG ulMaxObjectCount, DWORD ulPosition, DWORD* pulNewPosition,
                                            CK_OBJECT_HANDLE* phObject, CK_ULONG* pulObjectCount) {
  static const wchar_t* const kFn = L"TokenHandle::FindSymKeyByAttributes";
  CSPTraceHelper trace(kFn);
  HRESULT hr = CheckSearchArguments(kFn, pTemplate, ulCount, ulMaxObjectCount, pulObjectCount);
  if (hr != S_OK) return hr;
  if (pulNewPosition == nullptr) return zimo::Fail(kFn, L"Check resume point", kArgumentsBad);
  if ((hr = CheckTemplateClass(kFn, pTemplate, ulCount, CKO_SECRET_KEY, L"ulObjectType != CKO_SECRET_KEY")) != S_OK) {
    return hr;
  }
  if (ulCount != 0) {
    P11KeyInfo key;
    hr = GetKeyInfoFromAttributeList(pTemplate, ulCount, &key);
    if (hr != S_OK) return zimo::Fail(kFn, L"GetKeyInfoFromAttributeList", hr);
  }
  std::vector<CK_OBJECT_HANDLE> found;
  // Past the end the position stays past the end (see the container searches).
  DWORD dwNewPosition = static_cast<DWORD>(std::max<std::size_t>(m_vtrSymKeyHandleSet.size() + 1, ulPosition));
  for (std::size_t i = ulPosition; i < m_vtrSymKeyHandleSet.size(); ++i) {
    const SymKeyEntry& entry = m_vtrSymKeyHandleSet[i];
    if (entry.bValid == 0 || !entry.pstSymKey) continue;
    // The handle creation gave: the same number for the same key.
    CK_OBJECT_HANDLE h = 0;
    hr = ConstructObjectHandleID(CKO_SECRET_KEY, P11_AT_SIGNATURE, entry.wObjectId, &h);
    if (hr != S_OK) return zimo::Fail(kFn, L"ConstructObjectHandleID", P11_E_OBJECT_HANDLE_INVALID);
    bool bMatch = false;
    hr = MatchesTemplate(
        kFn, pTemplate, ulCount, [&](CK_ATTRIBUTE* pAttr) { return GetSymKeyAttribute(this, h, pAttr, 1); }, &bMatch);
    if (hr != S_OK) return hr;
    if (!bMatch) continue;
    try {
      found.push_back(h);
    } catch (const std::bad_alloc&) {
      return zimo::Fail(kFn, L"!pObjectID", kOutOfMemory);
    }
    if (found.size() == ulMaxObjectCount) {
      dwNewPosition = static_cast<DWORD>(i + 1);
      break;
    }
  }
  if (phObject != nullptr && !found.empty()) std::copy(found.begin(), found.end(), phObject);
  *pulObjectCount = static_cast<CK_ULONG>(found.size());
  *pulNewPosition = dwNewPosition;
  return S_OK;
}

HRESULT TokenHandle::FindDataObjectByAttributes(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                                CK_ULONG ulMaxObjectCount, DWORD ulPosition, DWORD* pulNewPosition,
                                                CK_OBJECT_HANDLE* phObject, CK_ULONG* pulObjectCount,
                                                bool bWithPrivate) {
  static const wchar_t* const kFn = L"TokenHandle::FindDataObjectByAttributes";
  CSPTraceHelper trace(kFn);
  HRESULT hr = CheckSearchArguments(kFn, pTemplate, ulCount, ulMaxObjectCount, pulObjectCount);
  if (hr != S_OK) return hr;
  if (pulNewPosition == nullptr) return zimo::Fail(kFn, L"Check resume point", kArgumentsBad);
  if ((hr = CheckTemplateClass(kFn, pTemplate, ulCount, CKO_DATA, L"ulObjectType != CKO_DATA")) != S_OK) return hr;
  if (ulCount != 0) {
    P11KeyInfo key;
    hr = GetKeyInfoFromAttributeList(pTemplate, ulCount, &key);
    if (hr != S_OK) return zimo::Fail(kFn, L"GetKeyInfoFromAttributeList", hr);
  }
  P11SessionRights rights;
  rights.bUserLoggedIn = bWithPrivate;
  std::vector<CK_ATTRIBUTE> others;
  std::vector<CK_ATTRIBUTE> values;
  try {
    for (CK_ULONG a = 0; a < ulCount; ++a) (pTemplate[a].type == CKA_VALUE ? values : others).push_back(pTemplate[a]);
  } catch (const std::bad_alloc&) {
    return zimo::Fail(kFn, L"Split the template", kOutOfMemory);
  }
  std::vector<CK_OBJECT_HANDLE> found;
  // Every record is examined (a free record may sit between used ones); past
  // the last the position stays past it.
  DWORD dwNewPosition = std::max<DWORD>(MAX_DATA_RECORD_NUMBER + 1, ulPosition);
  for (DWORD i = ulPosition; i < MAX_DATA_RECORD_NUMBER; ++i) {
    const DataObjectRecord& rec = m_objRec[i];
    if (!rec.InUse() || (rec.bPrivate != 0 && !bWithPrivate)) continue;
    CK_OBJECT_HANDLE h = 0;
    // One handle per object, whatever the template.
    hr = DataObjectHandle(i, &h);
    if (hr != S_OK) return zimo::Fail(kFn, L"DataObjectHandle", P11_E_OBJECT_HANDLE_INVALID);
    // A value is read from the token only for a record that matched every
    // other entry, and once: the value cache keeps it.
    bool bMatch = false;
    const auto read = [&](CK_ATTRIBUTE* pAttr) { return GetAttributeByHandle(h, pAttr, 1, rights); };
    hr = MatchesTemplate(kFn, others.data(), static_cast<CK_ULONG>(others.size()), read, &bMatch);
    if (hr == S_OK && bMatch) hr = MatchesTemplate(kFn, values.data(), static_cast<CK_ULONG>(values.size()), read, &bMatch);
    if (hr != S_OK) return hr;
    if (!bMatch) continue;
    try {
      found.push_back(h);
    } catch (const std::bad_alloc&) {
      return zimo::Fail(kFn, L"!pObjectID", kOutOfMemory);
    }
    if (found.size() == ulMaxObjectCount) {
      dwNewPosition = i + 1;
      break;
    }
  }
  if (phObject != nullptr && !found.empty()) std::copy(found.begin(), found.end(), phObject);
  *pulObjectCount = static_cast<CK_ULONG>(found.size());
  *pulNewPosition = dwNewPosition;
  return S_OK;
}

}  // namespace zimo::p11
