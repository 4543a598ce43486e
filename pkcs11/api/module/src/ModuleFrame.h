// The frame every exported C_* function runs in: entry and exit trace, the
// module lock, the module-state checks and the one translation of internal
// results into CK_RV.
#pragma once

#include <zimo/CSPTrace.h>
#include <zimo/pkcs11/api/CkrMapping.h>
#include <zimo/pkcs11/api/DeviceHandle.h>
#include <zimo/pkcs11/api/SessionManager.h>

#include <memory>
#include <mutex>

namespace zimo::p11 {

// The module-wide state: one per process that loads the module.
struct ModuleState {
  // Every C_* call that reaches the state runs under this lock, so the slot
  // table, the session sets and their sessions see one caller at a time
  // whatever threads the application calls from.
  std::recursive_mutex mutex;
  bool bInitialized = false;
  std::unique_ptr<DeviceHandle> pDeviceHandle;
  std::unique_ptr<SessionManager> pSessionManager;
};

ModuleState& Module();

// One exported call: traces ">>> name" and "<<< name" around it and holds
// the module lock for its length.
class CEntryFrame {
 public:
  explicit CEntryFrame(const wchar_t* pszName) : m_pszName(pszName), m_trace(pszName), m_lock(Module().mutex) {}

  // "name - step failed(0x...)" and the code.
  CK_RV Fail(const wchar_t* pszStep, CK_RV rv) const {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_ERROR, m_pszName, L"%ws - %ws failed(0x%08x)", m_pszName, pszStep,
                   static_cast<unsigned>(rv));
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
  SessionManager& Manager() const { return *Module().pSessionManager; }
  DeviceHandle& Slots() const { return *Module().pDeviceHandle; }
  const wchar_t* Name() const { return m_pszName; }

 private:
  const wchar_t* m_pszName;
  CSPTraceHelper m_trace;
  std::lock_guard<std::recursive_mutex> m_lock;
};

}  // namespace zimo::p11
