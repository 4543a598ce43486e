// VemoAPI.dll as outside software uses it, on simulated tokens: the library
// loaded with LoadLibrary and its export found with GetProcAddress for each
// call, a simulated-token server per test suite, the token's state read
// back from the server and its PIN proven through the device library, and
// windows of the manager's and the CSP's notice classes that record what
// reaches them.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>
#include <zimo/ZiMiddleware.h>
#include <zimo/pinapi/VemoAPI.h>
#include <zimo/sim/SimTokenServer.h>
#include <zimo/test/ProviderRegistration.h>
#include <zimo/test/TokenServerSuite.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zimo::test {

inline constexpr char kDefaultPin[] = "804917";
// The instance identifier the library's configuration carries: it names
// the notice classes and the device lock.
inline constexpr wchar_t kManagerClass[] = L"ATL:0D19DD55.C13EE2625535";
inline constexpr wchar_t kCspClass[] = L"ATL:C15205B3.C13EE2625535";

// One load, one call, one unload.
inline HRESULT CallChangeUserPIN(const char* pszCurrent, const char* pszNew) {
  HMODULE hModule = LoadLibraryW((ProgramFolder() + L"\\VemoAPI.dll").c_str());
  if (hModule == nullptr) {
    ADD_FAILURE() << "VemoAPI.dll did not load, error " << GetLastError();
    return E_UNEXPECTED;
  }
  const auto pfn = reinterpret_cast<PFN_ChangeUserPIN>(GetProcAddress(hModule, VEMOAPI_CHANGE_USER_PIN));
  HRESULT hr = E_UNEXPECTED;
  if (pfn == nullptr) {
    ADD_FAILURE() << "ChangeUserPIN is not exported";
  } else {
    hr = pfn(pszCurrent, pszNew);
  }
  FreeLibrary(hModule);
  return hr;
}

inline std::string Hex(HRESULT hr) {
  char sz[16];
  std::snprintf(sz, sizeof(sz), "0x%08lX", static_cast<unsigned long>(hr));
  return sz;
}

// Top-level windows of the two notice classes on a thread of their own that
// pumps, each logging "<code> <serial>" for every notice.
class CNoticeWindows {
 public:
  CNoticeWindows() {
    HANDLE hReady = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_thread = std::thread([this, hReady] { Run(hReady); });
    WaitForSingleObject(hReady, 60000);
    CloseHandle(hReady);
  }
  ~CNoticeWindows() {
    PostThreadMessageW(m_dwThreadId, WM_QUIT, 0, 0);
    m_thread.join();
  }
  CNoticeWindows(const CNoticeWindows&) = delete;
  CNoticeWindows& operator=(const CNoticeWindows&) = delete;

  bool Ready() const { return m_bReady; }
  // What each class got for this serial number, in order ("744", "742").
  std::vector<std::string> Manager(const std::string& strSerial) { return Filter(m_manager, strSerial); }
  std::vector<std::string> Csp(const std::string& strSerial) { return Filter(m_csp, strSerial); }
  // Everything, as "M <code> <serial>" (manager) and "C <code> <serial>" (CSP).
  std::vector<std::string> All() {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    for (const auto& line : m_manager) out.push_back("M " + line);
    for (const auto& line : m_csp) out.push_back("C " + line);
    return out;
  }

 private:
  static LRESULT CALLBACK Proc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    if (uMsg == WM_COPYDATA) {
      auto* pSelf = reinterpret_cast<CNoticeWindows*>(GetWindowLongPtrW(hWnd, GWLP_USERDATA));
      const auto* pData = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
      if (pSelf != nullptr && pData != nullptr) {
        char sz[80] = {};
        std::snprintf(sz, sizeof(sz), "%lX %.*s", static_cast<unsigned long>(pData->dwData),
                      static_cast<int>(pData->cbData < 48 ? pData->cbData : 48),
                      static_cast<const char*>(pData->lpData));
        std::lock_guard lock(pSelf->m_mutex);
        (hWnd == pSelf->m_hManager ? pSelf->m_manager : pSelf->m_csp).push_back(sz);
      }
      return TRUE;
    }
    return DefWindowProcW(hWnd, uMsg, wParam, lParam);
  }
  HWND Make(const wchar_t* pszClass) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = Proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = pszClass;
    if (RegisterClassW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return nullptr;
    HWND hWnd = CreateWindowExW(0, pszClass, L"notices", WS_OVERLAPPEDWINDOW, 0, 0, 80, 40, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
    if (hWnd != nullptr) SetWindowLongPtrW(hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    return hWnd;
  }
  void Run(HANDLE hReady) {
    m_dwThreadId = GetCurrentThreadId();
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the thread's queue, before anyone posts to it
    m_hManager = Make(kManagerClass);
    m_hCsp = Make(kCspClass);
    m_bReady = m_hManager != nullptr && m_hCsp != nullptr;
    SetEvent(hReady);
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    if (m_hManager != nullptr) DestroyWindow(m_hManager);
    if (m_hCsp != nullptr) DestroyWindow(m_hCsp);
  }
  std::vector<std::string> Filter(const std::vector<std::string>& log, const std::string& strSerial) {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    for (const auto& line : log) {
      const auto nSpace = line.find(' ');
      if (line.substr(nSpace + 1) == strSerial) out.push_back(line.substr(0, nSpace));
    }
    return out;
  }

  std::thread m_thread;
  DWORD m_dwThreadId = 0;
  HWND m_hManager = nullptr;
  HWND m_hCsp = nullptr;
  bool m_bReady = false;
  std::mutex m_mutex;
  std::vector<std::string> m_manager;
  std::vector<std::string> m_csp;
};

// The token's user PIN as the server keeps it.
struct STokenPinState {
  int nTriesLeft = -1;
  bool bDefault = false;
};

class CVemoApiTest : public CTokenServerSuite<CVemoApiTest> {
 protected:
  void TearDown() override {
    for (const auto& token : m_tokens) s_pServer->RemoveToken(token.dwIndex);
    m_tokens.clear();
  }

  // A new token with a serial number of its own (PID 0xF414, SM family).
  const zimo::sim::SSimTokenEntry& AddToken() {
    static unsigned s_nTokens = 0;
    zimo::sim::SSimTokenIdentity identity;
    identity.wPid = 0xF414;
    identity.byAlgFamily = 19;
    identity.strSerial = "PA" + std::to_string(GetCurrentProcessId() % 10000) + "X" + std::to_string(++s_nTokens);
    identity.strLabel = "PIN change";
    const auto entry = s_pServer->AddToken(identity);
    EXPECT_TRUE(entry.has_value());
    m_tokens.push_back(entry.value_or(zimo::sim::SSimTokenEntry{}));
    return m_tokens.back();
  }
  void RemoveAllTokens() {
    for (const auto& token : m_tokens) s_pServer->RemoveToken(token.dwIndex);
    m_tokens.clear();
  }

  static STokenPinState PinState(const zimo::sim::SSimTokenEntry& token) {
    const auto status = s_pServer->GetTokenStatus(token.dwIndex);
    if (!status) return {};
    const auto& pin = status->pins[zimo::sim::kSimPinUser];
    return {pin.byTriesLeft, pin.fDefault};
  }

  // True when the token takes this user PIN (a right PIN costs no try).
  static bool TokenTakesPin(const zimo::sim::SSimTokenEntry& token, const std::string& strPin) {
    IDeviceOperator* pDevice = nullptr;
    if (FAILED(::OpenDevice(2, token.strDevicePath.c_str(), 0, &pDevice))) return false;
    const HRESULT hr = ::VerifyPIN(pDevice, 1, strPin.c_str(), static_cast<BYTE>(strPin.size()));
    ::CloseDevice(&pDevice);
    return hr == S_OK;
  }

  std::vector<zimo::sim::SSimTokenEntry> m_tokens;
};

}  // namespace zimo::test
