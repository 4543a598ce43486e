// The frame every exported C_* function runs in: entry and exit trace, the
// module lock, the module-state checks and the one translation of internal
// results into CK_RV.
#pragma once

#include <zimo/CSPTrace.h>
#include <zimo/pkcs11/api/CkrMapping.h>
#include <zimo/pkcs11/api/DeviceHandle.h>
#include <zimo/pkcs11/api/SessionManager.h>
#include <zimo/pkcs11/api/SlimLock.h>

#include <cassert>
#include <memory>
#include <mutex>

namespace zimo::p11 {

// The module-wide state: one per process that loads the module. Any
// thread of the application reaches it, under its mutex below. Made on
// first use and destroyed only by an unload of the module (DropModuleState,
// from DllMain), never by the process's exit: there the application's other
// threads ended wherever they were, maybe inside a call holding a set's lock,
// and the sets' teardown would wait for them for ever.
struct ModuleState {
  // Guards the module's own state: this record, the slot table and the
  // session manager's list of sets. Held for lookups only, never across
  // token work: a call that reaches a token leaves it and works under its
  // set's lock (CSetScope), so that calls on different tokens run at the
  // same time whatever threads the application calls from (the standard's
  // CKF_OS_LOCKING_OK).
  CSlimLock mutex;
  bool bInitialized = false;
  std::unique_ptr<DeviceHandle> pDeviceHandle;
  std::unique_ptr<SessionManager> pSessionManager;
  // How far the handles went, for the module's life: each C_Initialize's
  // session manager carries on from the last one's.
  SSlotNumbering numbering;
};

ModuleState& Module();
// Tears the state down (what C_Finalize leaves, too) when the module is
// unloaded; the loader lock is held and no other thread is in the module.
void DropModuleState();

// When a call on a session asks whether its set's device still reaches the
// token it opened (the device library's CheckDevice: a query of the open
// handle, no command). OnEntry: before the call's work, for every call
// that may answer without a token command. OnFailure: only after the call
// failed, for a call whose success needs a token command on that device:
// a handle whose token left stays dead (a token put back is another
// device, which the handle never reaches again), so the command fails
// when the token left before or during the call, and a success shows the
// token was there. Either way a swap between two calls is found by the
// second, and the check is not paid on the road of every signature twice.
enum class EDeviceCheck { OnEntry, OnFailure };

// One exported call: traces ">>> name" and "<<< name" around it and holds
// the module lock until the call leaves the module's state for a token.
class CEntryFrame {
 public:
  explicit CEntryFrame(const wchar_t* pszName) : m_pszName(pszName), m_trace(pszName), m_lock(Module().mutex) {}

  // "name - step failed(0x...)" and the code.
  CK_RV Fail(const wchar_t* pszStep, CK_RV rv) const {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_ERROR, m_pszName, L"%ws - %ws failed(0x%08x)", m_pszName, pszStep,
                   static_cast<unsigned>(rv));
    // A token gone under a call takes its sessions with it. Its slot may
    // show the same token again before the application reads the slot list
    // (pulled and plugged back): the set is dropped now, so that the token
    // is then opened afresh instead of through the closed device.
    if (rv == CKR_DEVICE_REMOVED && m_pScope != nullptr && m_pScope->Held() && !m_pScope->Set().Dropped()) {
      if (m_pScope->Set().TokenLeft()) {
        LoseSetToken(m_pScope->Set());
      } else {
        m_pScope->Set().MarkDropped();
      }
    }
    return rv;
  }
  // An internal result as the application sees it, traced when it failed.
  CK_RV Result(const wchar_t* pszStep, HRESULT hr) const {
    const CK_RV rv = ResultToCkRv(hr);
    if (rv != CKR_OK) return Fail(pszStep, rv);
    return CKR_OK;
  }
  // CKR_OK while the module is initialised.
  CK_RV CheckModule() const {
    const ModuleState& state = Module();
    if (!state.bInitialized) return Fail(L"Check g_DylibInitState", CKR_CRYPTOKI_NOT_INITIALIZED);
    if (!state.pDeviceHandle) return Fail(L"Check g_pDeviceHandle", CKR_CRYPTOKI_NOT_INITIALIZED);
    if (!state.pSessionManager) return Fail(L"Check g_pSessionManager", CKR_CRYPTOKI_NOT_INITIALIZED);
    return CKR_OK;
  }
  // The module's state, reachable only while the frame holds the module
  // lock.
  SessionManager& Manager() const {
    assert(m_lock.owns_lock());
    return *Module().pSessionManager;
  }
  DeviceHandle& Slots() const {
    assert(m_lock.owns_lock());
    return *Module().pDeviceHandle;
  }
  const wchar_t* Name() const { return m_pszName; }

  // Looks the session's set up, leaves the module lock and takes the set's:
  // CKR_SESSION_HANDLE_INVALID when the handle names no set (or the set was
  // dropped before the call reached it). The session ID itself is the
  // set's to check. eCheck: whether the set's device is checked here or
  // left to the call's own token command (EDeviceCheck).
  CK_RV EnterSession(CK_SESSION_HANDLE hSession, CSetScope* pScope,
                     EDeviceCheck eCheck = EDeviceCheck::OnEntry) const {
    std::shared_ptr<SessionHandle> pSet;
    CK_ULONG ulSessionID = 0;
    if (Manager().CheckSessionHandleValid(hSession, &pSet, &ulSessionID) != S_OK) {
      return Fail(L"CheckSessionHandleValid", CKR_SESSION_HANDLE_INVALID);
    }
    LeaveModule();
    m_pScope = pScope;
    if (!pScope->Enter(std::move(pSet), ulSessionID)) {
      return Fail(L"CheckSessionHandleValid", CKR_SESSION_HANDLE_INVALID);
    }
    // The removal of its token closed the session, even when the token is
    // back by now.
    if (eCheck == EDeviceCheck::OnEntry && !KeepsItsToken(pScope)) {
      return Fail(L"CheckDevice", CKR_SESSION_HANDLE_INVALID);
    }
    return CKR_OK;
  }
  // For a call that entered its set with EDeviceCheck::OnFailure and failed
  // with rv: CKR_SESSION_HANDLE_INVALID, the set let go, when the failure
  // was its token leaving (the set already dropped by Fail, or its device
  // gone now), as the check on entry would have answered; else rv.
  CK_RV CheckDeviceAfterFailure(CSetScope* pScope, CK_RV rv) const {
    if (rv == CKR_OK || !pScope->Held()) return rv;
    if (pScope->Set().Dropped()) {
      pScope->Leave();
      return Fail(L"CheckDevice", CKR_SESSION_HANDLE_INVALID);
    }
    if (!KeepsItsToken(pScope)) return Fail(L"CheckDevice", CKR_SESSION_HANDLE_INVALID);
    return rv;
  }
  // Leaves the module lock and takes a set's: false when the set was
  // dropped since it was looked up.
  bool EnterSet(std::shared_ptr<SessionHandle> pSet, CSetScope* pScope) const {
    LeaveModule();
    m_pScope = pScope;
    return pScope->Enter(std::move(pSet));
  }
  // Gives the module lock up before token work that holds no set.
  void LeaveModule() const {
    if (m_lock.owns_lock()) m_lock.unlock();
  }
  // Takes the module lock again (no set held).
  void EnterModule() const {
    if (!m_lock.owns_lock()) m_lock.lock();
  }

  // For a call that holds a set: true while the set's token object still
  // reaches the token it opened. Otherwise that token has left, and what
  // sits in its place now, if anything, is a new arrival whatever its
  // serial number: the set is dropped with its sessions and login, the
  // slot's events are queued, the scope lets the set go, and false.
  bool KeepsItsToken(CSetScope* pScope) const {
    if (!pScope->Held() || pScope->Set().Dropped() || !pScope->Set().TokenLeft()) return true;
    LoseSetToken(pScope->Set());
    pScope->Leave();
    return false;
  }

 private:
  // A set whose token left: the slot table is refreshed (a token gone for
  // good is a removal there) and the set dropped. Takes the module lock
  // for it while the set is held, the allowed order, and gives it back.
  void LoseSetToken(SessionHandle& set) const {
    const bool bHeld = m_lock.owns_lock();
    if (!bHeld) m_lock.lock();
    ModuleState& state = Module();
    if (state.bInitialized && state.pDeviceHandle && state.pSessionManager) {
      // A table that cannot be read now stays as it was: the set goes all
      // the same.
      state.pDeviceHandle->InitDevice();
      state.pSessionManager->DropSetOfLostToken(set);
    } else {
      set.MarkDropped();
    }
    if (!bHeld) m_lock.unlock();
  }

  const wchar_t* m_pszName;
  CSPTraceHelper m_trace;
  // Mutable: leaving the module state is not a change the call can see.
  mutable std::unique_lock<CSlimLock> m_lock;
  // The set the call works in, once it entered one.
  mutable CSetScope* m_pScope = nullptr;
};

}  // namespace zimo::p11
