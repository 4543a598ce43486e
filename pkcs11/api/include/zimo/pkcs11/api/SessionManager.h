// The module's session manager: turns session handles into a slot's session
// set and a session ID and keeps the list of sets.
//
// A session handle is slot ID << 16 | session ID; 0 is never valid. A
// session set belongs to one token: the slot id and the device name the
// slot table paired it with. Once the table no longer pairs them (the token
// was removed, or another token now has the slot id) the set is dropped
// with its sessions, login and cached PIN, and its handles stay invalid: a
// set made later for the same slot id numbers its sessions above the old
// ones.
//
// The manager's list of sets is module state: the module lock guards it and
// every manager call is made under that lock. A call that works on a token
// looks its set up here, leaves the module lock and takes the set's own
// (CSetScope) for the token work, so tokens never wait for one another.
#pragma once

#include <zimo/pkcs11/api/DeviceHandle.h>
#include <zimo/pkcs11/api/SessionHandle.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace zimo::p11 {

HRESULT GetSlotAndSessionFromSessionHandleID(CK_SESSION_HANDLE hSession, CK_SLOT_ID* pulSlotID,
                                             CK_ULONG* pulSessionID);
HRESULT ConstructSessionHandleID(CK_SLOT_ID ulSlotID, CK_ULONG ulSessionID, CK_SESSION_HANDLE* phSession);

// How far each slot id's handles went. The module keeps one for its life,
// across C_Finalize and C_Initialize, so that no session or object handle
// handed out before names anything handed out after (until the numbers go
// round); the session manager of the time works on it under the module
// lock.
struct SSlotNumbering {
  // Per slot id: the highest session ID a dropped set handed out.
  std::map<CK_SLOT_ID, CK_ULONG> mapRetiredIds;
  // Per slot id: how far its sets numbered their objects, carried on by
  // the next set (the next token in the slot).
  std::map<CK_SLOT_ID, std::shared_ptr<SObjectNumbering>> mapObjects;
};

class SessionManager {
 public:
  // pDeviceHandle: the module's slot table (not owned). pPrompt: what the
  // token objects ask the user through (null: the module's dialogs).
  // pNumbering: the module's numbering (not owned; it outlives the
  // manager); null: one of the manager's own.
  explicit SessionManager(DeviceHandle* pDeviceHandle, IP11UserPrompt* pPrompt = nullptr,
                          SSlotNumbering* pNumbering = nullptr);
  virtual ~SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // Drops every set whose token the slot table no longer pairs with its
  // slot id; called after each refresh of the table.
  void DropStaleSets();
  // A set whose token object lost its token (SessionHandle::TokenLeft):
  // the set goes with its sessions, login and cached PIN, and the
  // application is told. Called after a refresh of the slot table: a token
  // the table still lists under the set's slot and name is a new arrival
  // in the same place (a removal and an insertion of the slot); one that
  // left for good was a removal to the refresh already. A set no longer
  // in the list (dropped meanwhile) is only marked dropped.
  void DropSetOfLostToken(SessionHandle& set);
  // DropSetOfLostToken for every set whose token left, found without
  // waiting: a set that a call holds is that call's to check.
  void DropSetsOfLostTokens();

  // ---- lookups (a set that calls still hold lives until they end)
  // The set a session handle names and the session ID within it; the set
  // itself checks the ID.
  HRESULT CheckSessionHandleValid(CK_SESSION_HANDLE hSession, std::shared_ptr<SessionHandle>* ppSet,
                                  CK_ULONG* pulSessionID);
  // The set of a slot, or null.
  std::shared_ptr<SessionHandle> FindSet(CK_SLOT_ID ulSlotID);
  // The set of a present slot for a slot-level call: CKR_SLOT_ID_INVALID
  // for a slot the table does not have; a null set when it has no sessions.
  HRESULT SlotSet(CK_SLOT_ID ulSlotID, std::shared_ptr<SessionHandle>* ppSet);
  // The set C_OpenSession opens its session in: the slot's, else a new one
  // added to the list (its token is opened under its own lock, by
  // SessionHandle::OpenSession).
  HRESULT SetForNewSession(CK_SLOT_ID ulSlotID, std::shared_ptr<SessionHandle>* ppSet);

 private:
  // True while the slot table still pairs the set's token with its slot id.
  bool IsSetCurrent(const SessionHandle& set) const;
  void DropSet(std::size_t nIndex);

  DeviceHandle* m_pDeviceHandle;
  IP11UserPrompt* m_pPrompt;
  std::vector<std::shared_ptr<SessionHandle>> m_vtrSessionHandleSet;
  SSlotNumbering m_ownNumbering;
  SSlotNumbering* m_pNumbering;
};

// One call's hold on a session set: the set kept alive (a removal or a
// C_Finalize that drops it meanwhile cannot free it under the call) and its
// lock held, so that the calls on one token take turns while calls on other
// tokens run at the same time. Taken once the module lock is given up; the
// module lock may be taken while a set is held, never the other way round.
class CSetScope {
 public:
  CSetScope() = default;
  CSetScope(const CSetScope&) = delete;
  CSetScope& operator=(const CSetScope&) = delete;

  // Locks the set; false, with nothing held, when it was dropped since it
  // was looked up.
  bool Enter(std::shared_ptr<SessionHandle> pSet, CK_ULONG ulSessionID = 0);
  // Unlocks the set and lets it go (it goes now when it was dropped and no
  // other call holds it).
  void Leave();
  bool Held() const { return m_lock.owns_lock(); }
  SessionHandle& Set() const { return *m_pSet; }
  CK_ULONG SessionID() const { return m_ulSessionID; }
  // The slot's token object; null before the set's token opened.
  TokenHandle* Token() const { return m_pSet->Token(); }

 private:
  std::shared_ptr<SessionHandle> m_pSet;
  // Declared after the set: released before the set can go.
  std::unique_lock<CSlimLock> m_lock;
  CK_ULONG m_ulSessionID = 0;
};

// Opens a session in the set a scope holds and builds its handle.
HRESULT OpenSessionInSet(const CSetScope& scope, CK_FLAGS ulFlags, CK_SESSION_HANDLE* phSession);

}  // namespace zimo::p11
