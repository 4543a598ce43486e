#include <zimo/pkcs11/api/SessionManager.h>

#include <zimo/CSPTrace.h>
#include <zimo/pkcs11/token/TokenHandle.h>

#include <algorithm>
#include <new>
#include <string>

namespace zimo::p11 {

namespace {

constexpr HRESULT kHandleInvalid = P11Hr(CKR_SESSION_HANDLE_INVALID);
constexpr HRESULT kSlotInvalid = P11Hr(CKR_SLOT_ID_INVALID);

}  // namespace

HRESULT GetSlotAndSessionFromSessionHandleID(CK_SESSION_HANDLE hSession, CK_SLOT_ID* pulSlotID,
                                             CK_ULONG* pulSessionID) {
  static const wchar_t* const kFn = L"SessionManager::GetSlotAndSessionFromSessionHandleID";
  const auto u = static_cast<std::uint32_t>(hSession);
  // Handles are 32 bits; anything wider is no handle of this module.
  if (u == 0 || static_cast<CK_SESSION_HANDLE>(u) != hSession) {
    return zimo::Fail(kFn, L"Check ulSessionHandleID", kHandleInvalid);
  }
  *pulSlotID = u >> 16;
  *pulSessionID = u & 0xFFFF;
  return S_OK;
}

HRESULT ConstructSessionHandleID(CK_SLOT_ID ulSlotID, CK_ULONG ulSessionID, CK_SESSION_HANDLE* phSession) {
  static const wchar_t* const kFn = L"SessionManager::ConstructSessionHandleID";
  if (ulSlotID == 0 || ulSlotID > 0xFFFF) return zimo::Fail(kFn, L"Check ulSlotID", kSlotInvalid);
  if (ulSessionID == 0 || ulSessionID > 0xFFFF) return zimo::Fail(kFn, L"Check ulSessionID", kSlotInvalid);
  *phSession = static_cast<CK_SESSION_HANDLE>((ulSlotID << 16) | ulSessionID);
  return S_OK;
}

SessionManager::SessionManager(DeviceHandle* pDeviceHandle, IP11UserPrompt* pPrompt, SSlotNumbering* pNumbering)
    : m_pDeviceHandle(pDeviceHandle), m_pPrompt(pPrompt), m_pNumbering(pNumbering ? pNumbering : &m_ownNumbering) {}

SessionManager::~SessionManager() {
  while (!m_vtrSessionHandleSet.empty()) DropSet(m_vtrSessionHandleSet.size() - 1);
}

bool SessionManager::IsSetCurrent(const SessionHandle& set) const {
  CK_SLOT_ID ulSlotID = 0;
  return m_pDeviceHandle->GetSlotIDByTokenName(set.TokenName(), &ulSlotID) == S_OK && ulSlotID == set.SlotID();
}

// Only what the set keeps for the manager is read here: a call may be
// working on the set under its own lock. Marked dropped before its highest
// session ID is read (SessionHandle::OpenSession checks the other way
// round), so no session opened in it meanwhile escapes the retired range.
// The set itself, with its token object and cached PIN, goes with the
// last call that holds it.
void SessionManager::DropSet(std::size_t nIndex) {
  SessionHandle& set = *m_vtrSessionHandleSet[nIndex];
  set.MarkDropped();
  CK_ULONG& ulRetired = m_pNumbering->mapRetiredIds[set.SlotID()];
  ulRetired = std::max(ulRetired, set.HighestSessionIDEver());
  m_vtrSessionHandleSet.erase(m_vtrSessionHandleSet.begin() + static_cast<std::ptrdiff_t>(nIndex));
}

void SessionManager::DropStaleSets() {
  for (std::size_t i = m_vtrSessionHandleSet.size(); i-- > 0;) {
    if (m_vtrSessionHandleSet[i]->Dropped() || !IsSetCurrent(*m_vtrSessionHandleSet[i])) DropSet(i);
  }
}

void SessionManager::DropSetOfLostToken(SessionHandle& set) {
  const auto it = std::find_if(m_vtrSessionHandleSet.begin(), m_vtrSessionHandleSet.end(),
                               [&](const std::shared_ptr<SessionHandle>& p) { return p.get() == &set; });
  if (it == m_vtrSessionHandleSet.end()) {
    set.MarkDropped();
    return;
  }
  if (!set.Dropped() && IsSetCurrent(set)) m_pDeviceHandle->NoteArrivalInPlace(set.SlotID());
  DropSet(static_cast<std::size_t>(it - m_vtrSessionHandleSet.begin()));
}

void SessionManager::DropSetsOfLostTokens() {
  const std::vector<std::shared_ptr<SessionHandle>> sets = m_vtrSessionHandleSet;
  for (const std::shared_ptr<SessionHandle>& pSet : sets) {
    // Never waits for a set under the module lock (the order is the set's
    // lock first): a set in use is checked by the call that holds it.
    std::unique_lock<CSlimLock> lock(pSet->Mutex(), std::try_to_lock);
    if (!lock.owns_lock() || pSet->Dropped() || !pSet->TokenLeft()) continue;
    DropSetOfLostToken(*pSet);
  }
}

std::shared_ptr<SessionHandle> SessionManager::FindSet(CK_SLOT_ID ulSlotID) {
  for (std::size_t i = 0; i < m_vtrSessionHandleSet.size(); ++i) {
    const std::shared_ptr<SessionHandle>& pSet = m_vtrSessionHandleSet[i];
    if (pSet->SlotID() != ulSlotID) continue;
    // Dropped by a call that found its token gone, or no longer the
    // slot's token.
    if (pSet->Dropped() || !IsSetCurrent(*pSet)) {
      DropSet(i);
      return nullptr;
    }
    return pSet;
  }
  return nullptr;
}

HRESULT SessionManager::CheckSessionHandleValid(CK_SESSION_HANDLE hSession, std::shared_ptr<SessionHandle>* ppSet,
                                                CK_ULONG* pulSessionID) {
  static const wchar_t* const kFn = L"SessionManager::CheckSessionHandleValid";
  CK_SLOT_ID ulSlotID = 0;
  CK_ULONG ulSessionID = 0;
  if (GetSlotAndSessionFromSessionHandleID(hSession, &ulSlotID, &ulSessionID) != S_OK) return kHandleInvalid;
  std::shared_ptr<SessionHandle> pSet = FindSet(ulSlotID);
  if (!pSet) return zimo::Fail(kFn, L"IsSessionHandleExist", kHandleInvalid);
  *ppSet = std::move(pSet);
  *pulSessionID = ulSessionID;
  return S_OK;
}

HRESULT SessionManager::SlotSet(CK_SLOT_ID ulSlotID, std::shared_ptr<SessionHandle>* ppSet) {
  static const wchar_t* const kFn = L"SessionManager::SlotSet";
  if (ulSlotID == 0) return zimo::Fail(kFn, L"Check ulSlotID(1)", kSlotInvalid);
  if (!m_pDeviceHandle->IsSlotValid(ulSlotID)) return zimo::Fail(kFn, L"Check ulSlotID(2)", kSlotInvalid);
  *ppSet = FindSet(ulSlotID);
  return S_OK;
}

HRESULT SessionManager::SetForNewSession(CK_SLOT_ID ulSlotID, std::shared_ptr<SessionHandle>* ppSet) {
  static const wchar_t* const kFn = L"SessionManager::CreateSession";
  HRESULT hr = SlotSet(ulSlotID, ppSet);
  if (hr != S_OK || *ppSet) return hr;
  std::string strName;
  if (m_pDeviceHandle->GetTokenNameBySlotID(ulSlotID, &strName) != S_OK) {
    return zimo::Fail(kFn, L"GetTokenNameBySlotID", kSlotInvalid);
  }
  CK_ULONG ulBase = 0;
  if (const auto it = m_pNumbering->mapRetiredIds.find(ulSlotID); it != m_pNumbering->mapRetiredIds.end()) {
    // Past 0xF000 the numbers start over: by then the old handles are
    // long forgotten.
    ulBase = it->second < 0xF000 ? it->second : 0;
  }
  std::shared_ptr<SessionHandle> pNew;
  try {
    std::shared_ptr<SObjectNumbering>& pNumbering = m_pNumbering->mapObjects[ulSlotID];
    if (!pNumbering) pNumbering = std::make_shared<SObjectNumbering>();
    pNew = std::make_shared<SessionHandle>(ulSlotID, strName.c_str(), m_pPrompt, ulBase, pNumbering);
    m_vtrSessionHandleSet.push_back(pNew);
  } catch (const std::bad_alloc&) {
    return zimo::Fail(kFn, L"new Session Handle", P11Hr(CKR_HOST_MEMORY));
  }
  *ppSet = std::move(pNew);
  return S_OK;
}

void CSetScope::Leave() {
  if (m_lock.owns_lock()) m_lock.unlock();
  m_lock = std::unique_lock<CSlimLock>();
  m_pSet.reset();
  m_ulSessionID = 0;
}

bool CSetScope::Enter(std::shared_ptr<SessionHandle> pSet, CK_ULONG ulSessionID) {
  if (!pSet) return false;
  std::unique_lock<CSlimLock> lock(pSet->Mutex());
  if (pSet->Dropped()) return false;
  m_pSet = std::move(pSet);
  m_lock = std::move(lock);
  m_ulSessionID = ulSessionID;
  // Before the call acts on any handle: what another process changed on
  // the token is read now (one shared read when nothing changed).
  if (TokenHandle* const pToken = m_pSet->Token(); pToken != nullptr) pToken->NoticeOtherChanges();
  return true;
}

HRESULT OpenSessionInSet(const CSetScope& scope, CK_FLAGS ulFlags, CK_SESSION_HANDLE* phSession) {
  static const wchar_t* const kFn = L"SessionManager::CreateSession";
  CSPTraceHelper trace(kFn);
  CK_ULONG ulSessionID = 0;
  HRESULT hr = scope.Set().OpenSession(ulFlags, &ulSessionID);
  if (hr != S_OK) return zimo::Fail(kFn, L"CreateSession", hr);
  hr = ConstructSessionHandleID(scope.Set().SlotID(), ulSessionID, phSession);
  if (hr != S_OK) return zimo::Fail(kFn, L"ConstructSessionHandleID", hr);
  return S_OK;
}

}  // namespace zimo::p11
