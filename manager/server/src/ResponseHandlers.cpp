// The response handlers over the provider core of this process: each
// request runs under the device lock in the trace scope of its handler.
#include <zimo/CSPConfiguration.h>
#include <zimo/CSPDeviceLock.h>
#include <zimo/CSPTrace.h>
#include <zimo/csp/KeyContainer.h>
#include <zimo/csp/ProviderCore.h>

#include <array>
#include <atomic>
#include <iterator>
#include <memory>
#include <optional>

#include <zimo/manager/server/CryptProvListener.h>

#include "ProcessPins.h"
#include "ServerInternal.h"

namespace zimo::server {
namespace {

// The handlers' names, the names of their trace scopes, in operation order.
constexpr const wchar_t* kHandlerNames[] = {
    L"CPCoreAcquireContextResponse", L"CPCoreReleaseContextResponse",   L"CPCoreSetProvParamResponse",
    L"CPCoreGetProvParamResponse",   L"CPCoreGenRandomResponse",        L"CPCoreGenKeyResponse",
    L"CPCoreDeriveKeyResponse",      L"CPCoreGetUserKeyResponse",       L"CPCoreDuplicateKeyResponse",
    L"CPCoreDestroyKeyResponse",     L"CPCoreSetKeyParamResponse",      L"CPCoreGetKeyParamResponse",
    L"CPCoreExportKeyResponse",      L"CPCoreImportKeyResponse",        L"CPCoreCreateHashResponse",
    L"CPCoreDuplicateHashResponse",  L"CPCoreDestroyHashResponse",      L"CPCoreSetHashParamResponse",
    L"CPCoreGetHashParamResponse",   L"CPCoreHashDataResponse",         L"CPCoreHashSessionKeyResponse",
    L"CPCoreSignHashResponse",       L"CPCoreVerifySignatrureResponse", L"CPCoreEncryptResponse",
    L"CPCoreDecryptResponse"};

const wchar_t* HandlerName(std::uint32_t uOp) {
  const std::uint32_t uIndex = uOp / 0x10 - 1;
  return uOp % 0x10 == 0 && uIndex < std::size(kHandlerNames) ? kHandlerNames[uIndex] : L"DispatchMessageW";
}

// The table the platform would hand to the core; the server's contexts
// belong to no window of this process.
VTableProvStruc* ServerTable() {
  static VTableProvStruc table{CSP_VTABLE_VERSION_3, nullptr, nullptr, PROV_RSA_FULL, nullptr, 0, nullptr};
  table.pszProvName = GlobalConfiguration.identity.szCSPName;
  return &table;
}

// The core's result: the last error it leaves (0 on success).
std::uint32_t Result(BOOL) { return static_cast<std::uint32_t>(GetLastError()); }

// A new handle's operation: the core's result, and the handle it wrote.
template <typename H>
std::uint32_t NewHandle(auto&& call, CoreHandle* ph) {
  H h = 0;
  const std::uint32_t u = Result(call(&h));
  *ph = static_cast<CoreHandle>(h);
  return u;
}

// An operation with an in/out length: the core's DWORD, copied in and out.
std::uint32_t WithLength(std::uint32_t* pcb, auto&& call) {
  DWORD cb = *pcb;
  const std::uint32_t u = Result(call(&cb));
  *pcb = cb;
  return u;
}

class CProviderCoreAdapter final : public IServerCore {
 public:
  std::uint32_t Enter(std::uint32_t uOp, std::uint32_t uPid, bool bToken) override {
    if (uOp != 0) CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, L"DispatchMessageW", L"[Listener] Operation ID: %08X", uOp);
    SScope& scope = TakeScope();
    scope.trace.emplace(uOp != 0 ? HandlerName(uOp) : L"ReleaseProcessObjects");
    // The core thread holds the device lock around every request that may
    // reach a token (waiting for it aside while another process holds it,
    // the worker serving the rest): a request takes it no second time
    // here, which would cost two more calls into the system each. The
    // release of an ended process's objects (uOp 0) takes it again: on the
    // core thread, which holds it already, that costs a count and no wait;
    // at the server's stop, with no core thread, it waits for the lock,
    // as what it wipes must not be left behind.
    if (uOp == 0) scope.lock = std::make_unique<CGlobalMutexLock>(INFINITE);
    // Releasing an ended process's objects needs no PIN; a request that
    // reaches no token leaves the tokens' PIN states (and the list of
    // tokens, which other threads change under the lock) alone: it runs on
    // the worker, without the lock, also while the core thread's job
    // shows a dialog.
    if (uOp != 0 && bToken) m_pins.Install(uPid);
    return 0;
  }
  void Leave() override {
    for (SScope& scope : m_scopes) {
      if (scope.dwThread != GetCurrentThreadId()) continue;
      scope.lock.reset();
      scope.trace.reset();
      scope.dwThread = 0;
      return;
    }
  }
  bool HoldsProcessState(std::uint32_t uPid) const override { return m_pins.Holds(uPid); }
  void SetClientPinsAside() { m_pins.SetAside(); }
  void ForgetProcess(std::uint32_t uPid) override { m_pins.Forget(uPid); }

  std::uint32_t AcquireContext(CoreHandle* phProv, const char* pszContainer, std::uint32_t dwFlags) override {
    return NewHandle<HCRYPTPROV>(
        [&](HCRYPTPROV* phNew) { return CPCoreAcquireContext(phNew, pszContainer, dwFlags, ServerTable()); }, phProv);
  }
  std::uint32_t ReleaseContext(CoreHandle hProv, std::uint32_t dwFlags) override {
    return Result(CPCoreReleaseContext(hProv, dwFlags));
  }
  std::uint32_t SetProvParam(CoreHandle hProv, std::uint32_t dwParam, const std::uint8_t* pbData,
                             std::uint32_t dwFlags) override {
    return Result(CPCoreSetProvParam(hProv, dwParam, pbData, dwFlags));
  }
  std::uint32_t GetProvParam(CoreHandle hProv, std::uint32_t dwParam, std::uint8_t* pbData, std::uint32_t* pcbData,
                             std::uint32_t dwFlags) override {
    return WithLength(pcbData,
                      [&](DWORD* pcbCore) { return CPCoreGetProvParam(hProv, dwParam, pbData, pcbCore, dwFlags); });
  }
  std::uint32_t GenRandom(CoreHandle hProv, std::uint32_t cb, std::uint8_t* pb) override {
    return Result(CPCoreGenRandom(hProv, cb, pb));
  }
  std::uint32_t GenKey(CoreHandle hProv, std::uint32_t algId, std::uint32_t dwFlags, CoreHandle* phKey) override {
    return NewHandle<HCRYPTKEY>([&](HCRYPTKEY* phNew) { return CPCoreGenKey(hProv, algId, dwFlags, phNew); }, phKey);
  }
  std::uint32_t DeriveKey(CoreHandle hProv, std::uint32_t algId, CoreHandle hHash, std::uint32_t dwFlags,
                          CoreHandle* phKey) override {
    return NewHandle<HCRYPTKEY>([&](HCRYPTKEY* phNew) { return CPCoreDeriveKey(hProv, algId, hHash, dwFlags, phNew); },
                                phKey);
  }
  std::uint32_t GetUserKey(CoreHandle hProv, std::uint32_t dwKeySpec, CoreHandle* phKey) override {
    return NewHandle<HCRYPTKEY>([&](HCRYPTKEY* phNew) { return CPCoreGetUserKey(hProv, dwKeySpec, phNew); }, phKey);
  }
  std::uint32_t DuplicateKey(CoreHandle hProv, CoreHandle hKey, std::uint32_t dwFlags, CoreHandle* phKey) override {
    return NewHandle<HCRYPTKEY>(
        [&](HCRYPTKEY* phNew) { return CPCoreDuplicateKey(hProv, hKey, nullptr, dwFlags, phNew); }, phKey);
  }
  std::uint32_t DestroyKey(CoreHandle hProv, CoreHandle hKey) override { return Result(CPCoreDestroyKey(hProv, hKey)); }
  std::uint32_t SetKeyParam(CoreHandle hProv, CoreHandle hKey, std::uint32_t dwParam, const std::uint8_t* pbData,
                            std::uint32_t cbData, std::uint32_t dwFlags) override {
    return Result(CPCoreSetKeyParamBounded(hProv, hKey, dwParam, pbData, cbData, dwFlags));
  }
  std::uint32_t GetKeyParam(CoreHandle hProv, CoreHandle hKey, std::uint32_t dwParam, std::uint8_t* pbData,
                            std::uint32_t* pcbData, std::uint32_t dwFlags) override {
    return WithLength(
        pcbData, [&](DWORD* pcbCore) { return CPCoreGetKeyParam(hProv, hKey, dwParam, pbData, pcbCore, dwFlags); });
  }
  std::uint32_t ExportKey(CoreHandle hProv, CoreHandle hKey, CoreHandle hPubKey, std::uint32_t dwBlobType,
                          std::uint32_t dwFlags, std::uint8_t* pbData, std::uint32_t* pcbData) override {
    return WithLength(pcbData, [&](DWORD* pcbCore) {
      return CPCoreExportKey(hProv, hKey, hPubKey, dwBlobType, dwFlags, pbData, pcbCore);
    });
  }
  std::uint32_t ImportKey(CoreHandle hProv, const std::uint8_t* pbBlob, std::uint32_t cbBlob, CoreHandle hPubKey,
                          std::uint32_t dwFlags, CoreHandle* phKey) override {
    return NewHandle<HCRYPTKEY>(
        [&](HCRYPTKEY* phNew) { return CPCoreImportKey(hProv, pbBlob, cbBlob, hPubKey, dwFlags, phNew); }, phKey);
  }
  std::uint32_t CreateHash(CoreHandle hProv, std::uint32_t algId, CoreHandle hKey, std::uint32_t dwFlags,
                           CoreHandle* phHash) override {
    return NewHandle<HCRYPTHASH>(
        [&](HCRYPTHASH* phNew) { return CPCoreCreateHash(hProv, algId, hKey, dwFlags, phNew); }, phHash);
  }
  std::uint32_t DuplicateHash(CoreHandle hProv, CoreHandle hHash, std::uint32_t dwFlags, CoreHandle* phHash) override {
    return NewHandle<HCRYPTHASH>(
        [&](HCRYPTHASH* phNew) { return CPCoreDuplicateHash(hProv, hHash, nullptr, dwFlags, phNew); }, phHash);
  }
  std::uint32_t DestroyHash(CoreHandle hProv, CoreHandle hHash) override {
    return Result(CPCoreDestroyHash(hProv, hHash));
  }
  std::uint32_t SetHashParam(CoreHandle hProv, CoreHandle hHash, std::uint32_t dwParam, const std::uint8_t* pbData,
                             std::uint32_t dwFlags) override {
    return Result(CPCoreSetHashParam(hProv, hHash, dwParam, pbData, dwFlags));
  }
  std::uint32_t GetHashParam(CoreHandle hProv, CoreHandle hHash, std::uint32_t dwParam, std::uint8_t* pbData,
                             std::uint32_t* pcbData, std::uint32_t dwFlags) override {
    return WithLength(
        pcbData, [&](DWORD* pcbCore) { return CPCoreGetHashParam(hProv, hHash, dwParam, pbData, pcbCore, dwFlags); });
  }
  std::uint32_t HashData(CoreHandle hProv, CoreHandle hHash, const std::uint8_t* pbData, std::uint32_t cbData,
                         std::uint32_t dwFlags) override {
    return Result(CPCoreHashData(hProv, hHash, pbData, cbData, dwFlags));
  }
  std::uint32_t HashSessionKey(CoreHandle hProv, CoreHandle hHash, CoreHandle hKey, std::uint32_t dwFlags) override {
    return Result(CPCoreHashSessionKey(hProv, hHash, hKey, dwFlags));
  }
  std::uint32_t SignHash(CoreHandle hProv, CoreHandle hHash, std::uint32_t dwKeySpec,
                         const std::uint8_t* pszDescription, std::uint32_t dwFlags, std::uint8_t* pbSignature,
                         std::uint32_t* pcbSignature) override {
    return WithLength(pcbSignature, [&](DWORD* pcbCore) {
      return CPCoreSignHash(hProv, hHash, dwKeySpec, reinterpret_cast<LPCWSTR>(pszDescription), dwFlags, pbSignature,
                            pcbCore);
    });
  }
  std::uint32_t VerifySignature(CoreHandle hProv, CoreHandle hHash, const std::uint8_t* pbSignature,
                                std::uint32_t cbSignature, CoreHandle hPubKey, const std::uint8_t* pszDescription,
                                std::uint32_t dwFlags) override {
    return Result(CPCoreVerifySignature(hProv, hHash, pbSignature, cbSignature, hPubKey,
                                        reinterpret_cast<LPCWSTR>(pszDescription), dwFlags));
  }
  std::uint32_t Encrypt(CoreHandle hProv, CoreHandle hKey, CoreHandle hHash, std::uint32_t bFinal,
                        std::uint32_t dwFlags, std::uint8_t* pbData, std::uint32_t* pcbData,
                        std::uint32_t cbBuffer) override {
    return WithLength(pcbData, [&](DWORD* pcbCore) {
      return CPCoreEncrypt(hProv, hKey, hHash, static_cast<BOOL>(bFinal), dwFlags, pbData, pcbCore, cbBuffer);
    });
  }
  std::uint32_t Decrypt(CoreHandle hProv, CoreHandle hKey, CoreHandle hHash, std::uint32_t bFinal,
                        std::uint32_t dwFlags, std::uint8_t* pbData, std::uint32_t* pcbData) override {
    return WithLength(pcbData, [&](DWORD* pcbCore) {
      return CPCoreDecrypt(hProv, hKey, hHash, static_cast<BOOL>(bFinal), dwFlags, pbData, pcbCore);
    });
  }

 private:
  // A request's trace scope (and, for a release, its lock) is its
  // thread's: the worker serves a request that needs no token while the
  // core thread's job waits in a dialog. Two threads at most are in a
  // request at once; each takes a free place for it.
  struct SScope {
    std::atomic<DWORD> dwThread{0};
    std::optional<CSPTraceHelper> trace;
    std::unique_ptr<CGlobalMutexLock> lock;
  };
  SScope& TakeScope() {
    const DWORD dwSelf = GetCurrentThreadId();
    for (;;) {
      for (SScope& scope : m_scopes) {
        DWORD dwFree = 0;
        if (scope.dwThread == dwSelf || scope.dwThread.compare_exchange_strong(dwFree, dwSelf)) return scope;
      }
    }
  }
  std::array<SScope, 2> m_scopes;
  // Only for token work: on the core thread.
  CProcessPins m_pins;
};

CProviderCoreAdapter& Core() {
  static CProviderCoreAdapter s_core;
  return s_core;
}

}  // namespace

CRequestDispatcher& Dispatcher() {
  static CRequestDispatcher s_dispatcher(Core());
  return s_dispatcher;
}

}  // namespace zimo::server

void CryptProvTokensToManager() { zimo::server::Core().SetClientPinsAside(); }
