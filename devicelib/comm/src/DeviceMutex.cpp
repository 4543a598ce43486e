#include <zimo/CDeviceMutex.h>

#include <zimo/ZiTrace.h>

ZI_TRACE_SOURCE("DeviceMutex.cpp");

#ifdef _WIN32

#include <sddl.h>

namespace {

// Everyone: SYNCHRONIZE | MUTEX_MODIFY_STATE; SYSTEM and administrators:
// MUTEX_ALL_ACCESS; protected from inherited entries; low integrity may use it.
constexpr wchar_t kDeviceMutexSddl[] =
    L"D:P(A;;0x00100001;;;WD)(A;;0x001F0001;;;SY)(A;;0x001F0001;;;BA)S:(ML;;NW;;;LW)";
constexpr DWORD kDeviceMutexAccess = SYNCHRONIZE | MUTEX_MODIFY_STATE;

class CWinDeviceMutex final : public CDeviceMutex {
 public:
  explicit CWinDeviceMutex(HANDLE hMutex) : m_hMutex(hMutex) {}
  ~CWinDeviceMutex() override { CloseHandle(m_hMutex); }

  HRESULT Wait(DWORD nTimeoutMs) override {
    switch (WaitForSingleObject(m_hMutex, nTimeoutMs)) {
      case WAIT_OBJECT_0:
      case WAIT_ABANDONED:
        return ZI_ERR_OK;
      case WAIT_TIMEOUT:
        return ZiFoldWin32(ERROR_TIMEOUT);
      default:
        return ZiFoldWin32(GetLastError());
    }
  }

  HRESULT Release() override { return ReleaseMutex(m_hMutex) ? ZI_ERR_OK : ZiFoldWin32(GetLastError()); }

 private:
  HANDLE m_hMutex;
};

}  // namespace

HRESULT CDeviceMutex::Create(const char* pszName, std::unique_ptr<CDeviceMutex>* ppMutex) {
  static constexpr wchar_t kFn[] = L"CDeviceContext::CreateDevMutex";
  // Processes of other users and services open the same token, so everyone
  // may wait for the mutex and release it, nothing more: no other account can
  // take over its owner or DACL. SYSTEM and administrators keep full control.
  // The low mandatory label lets sandboxed (low-integrity) callers share it.
  PSECURITY_DESCRIPTOR pSecurity = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kDeviceMutexSddl, SDDL_REVISION_1, &pSecurity, nullptr)) {
    ZI_FAIL(kFn, L"Build security descriptor", L"!ConvertStringSecurityDescriptorToSecurityDescriptor",
            ZiFoldWin32(GetLastError()));
  }
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), pSecurity, FALSE};
  // Ask only for what the DACL grants everyone, so that a mutex another
  // account created opens through the same call.
  HANDLE hMutex = CreateMutexExA(&attributes, pszName, 0, kDeviceMutexAccess);
  const DWORD dwError = GetLastError();
  LocalFree(pSecurity);
  if (hMutex == nullptr && dwError == ERROR_ACCESS_DENIED) {
    // No right to create in the global namespace: the mutex of a token some
    // other session opened first still opens.
    hMutex = OpenMutexA(kDeviceMutexAccess, FALSE, pszName);
    if (hMutex == nullptr) {
      const HRESULT hr = ZiFoldWin32(GetLastError());
      ZI_FAIL(kFn, L"OpenMutex", L"!m_hMutexHandle", hr);
    }
  } else if (hMutex == nullptr) {
    // Also the name taken by an object of another type: without the mutex
    // no command may reach the token.
    const HRESULT hr = ZiFoldWin32(dwError);
    ZI_FAIL(kFn, L"CreateMutex", L"!m_hMutexHandle", hr);
  }
  ppMutex->reset(new CWinDeviceMutex(hMutex));
  return ZI_ERR_OK;
}

#else

// Natively (the portable core's tests) the mutex is process-wide by name.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace {

struct SharedState {
  std::mutex lock;
  std::condition_variable released;
  std::thread::id owner;
  unsigned nDepth = 0;
};

class CNativeDeviceMutex final : public CDeviceMutex {
 public:
  explicit CNativeDeviceMutex(std::shared_ptr<SharedState> state) : m_state(std::move(state)) {}

  HRESULT Wait(DWORD nTimeoutMs) override {
    std::unique_lock lock(m_state->lock);
    const auto self = std::this_thread::get_id();
    const bool bFree = m_state->released.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), [&] {
      return m_state->nDepth == 0 || m_state->owner == self;
    });
    if (!bFree) {
      return ZiFoldWin32(1460);  // ERROR_TIMEOUT
    }
    m_state->owner = self;
    ++m_state->nDepth;
    return ZI_ERR_OK;
  }

  HRESULT Release() override {
    std::lock_guard lock(m_state->lock);
    if (m_state->nDepth == 0 || m_state->owner != std::this_thread::get_id()) {
      return ZiFoldWin32(288);  // ERROR_NOT_OWNER
    }
    if (--m_state->nDepth == 0) {
      m_state->owner = {};
      m_state->released.notify_all();
    }
    return ZI_ERR_OK;
  }

 private:
  std::shared_ptr<SharedState> m_state;
};

}  // namespace

HRESULT CDeviceMutex::Create(const char* pszName, std::unique_ptr<CDeviceMutex>* ppMutex) {
  static std::mutex s_registryLock;
  static std::map<std::string, std::weak_ptr<SharedState>> s_registry;
  std::lock_guard lock(s_registryLock);
  auto& slot = s_registry[pszName];
  auto state = slot.lock();
  if (!state) {
    state = std::make_shared<SharedState>();
    slot = state;
  }
  ppMutex->reset(new CNativeDeviceMutex(std::move(state)));
  return ZI_ERR_OK;
}

#endif
