// Tests of the CSP device object against simulated tokens over the real HID
// path (shim DLLs, pipe, token server) and the real device library: one
// server per test suite, tokens of their own per test, the configuration
// record as the provider fills it, a scripted PIN dialog, a clock the test
// turns (TestClock.cpp supplies the object's tick source), windows of the
// manager's and the CSP's classes that record the notices this process
// sends, and a trace capture to scan for secrets.
//
// Include from exactly one source per test program, and add TestClock.cpp
// to its sources.
#pragma once

#include <gtest/gtest.h>
#include <zimo/CSPConfiguration.h>
#include <zimo/CSPDeviceHandle.h>
#include <zimo/CSPDeviceLock.h>
#include <zimo/CSPNotice.h>
#include <zimo/ZiMiddleware.h>
#include <zimo/sim/SimTokenServer.h>
#include <zimo/test/TokenPins.h>
#include <zimo/test/TokenServerSuite.h>
#include <zimo/test/TraceCapture.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zimo::test {

// ---------------------------------------------------------------- the clock

// What CSPDeviceTickCount returns in these tests (TestClock.cpp).
std::atomic<DWORD>& TestTick();
inline void SetTestTick(DWORD dwTick) { TestTick().store(dwTick); }
inline void AdvanceTestTick(DWORD dwMs) { TestTick().fetch_add(dwMs); }

// ---------------------------------------------------------------- the PIN dialog

inline constexpr char kChangedPin[] = "275319";

// One scripted answer of the popup-dialog callback.
struct SDialogAnswer {
  DWORD dwResult = 0;             // what the callback returns (0: confirmed)
  std::string strPin;             // PIN entry: written into the caller's buffer
  std::optional<LONG> cacheTime;  // PIN entry: SetCachePINTime on the device first
  std::string strChosenSerial;    // device choice: the serial picked (empty: none)
};

// One call the callback saw.
struct SDialogCall {
  DWORD dwIndex = 0;
  CDeviceHandle* pDevice = nullptr;
  DWORD dwRetry = 0;
  LONG lTriesLeft = 0;
  std::vector<std::string> serials;  // device choice: what was offered
};

struct SDialogScript {
  std::deque<SDialogAnswer> answers;
  std::vector<SDialogCall> calls;
};

inline SDialogScript& DialogScript() {
  static SDialogScript s_script;
  return s_script;
}

// The configuration's popup-dialog callback in these tests. A call without
// a scripted answer is a test failure and is answered as a cancel.
inline DWORD ScriptedPopupDialog(DWORD dwIndex, PopupDialogContext* pContext) {
  SDialogScript& script = DialogScript();
  SDialogCall call;
  call.dwIndex = dwIndex;
  if (dwIndex == CSP_DIALOG_INPUT_PIN) {
    call.pDevice = pContext->pDevice;
    call.dwRetry = pContext->dwRetry;
    call.lTriesLeft = pContext->lTriesLeft;
  } else {
    for (DWORD i = 0; i < pContext->dwDeviceCount; ++i) call.serials.emplace_back(pContext->ppszSerials[i]);
  }
  script.calls.push_back(call);
  if (script.answers.empty()) {
    ADD_FAILURE() << "the PIN dialog was shown without a scripted answer";
    return static_cast<DWORD>(0x8010006E);
  }
  SDialogAnswer answer = script.answers.front();
  script.answers.pop_front();
  pContext->dwPage = dwIndex == CSP_DIALOG_INPUT_PIN ? 5101 : 5103;
  if (answer.dwResult != 0) return answer.dwResult;
  if (dwIndex == CSP_DIALOG_INPUT_PIN) {
    if (answer.cacheTime) pContext->pDevice->SetCachePINTime(*answer.cacheTime);
    PINBuffer* pPin = pContext->pPIN;
    const size_t cb = std::min<size_t>(answer.strPin.size(), CSP_PIN_BUFFER_BYTES - 1);
    std::memcpy(pPin->pData, answer.strPin.data(), cb);
    pPin->dwLength = static_cast<DWORD>(cb);
  } else {
    pContext->pszChosenSerial = nullptr;
    for (DWORD i = 0; i < pContext->dwDeviceCount; ++i) {
      if (answer.strChosenSerial == pContext->ppszSerials[i]) pContext->pszChosenSerial = pContext->ppszSerials[i];
    }
  }
  return 0;
}

// ---------------------------------------------------------------- notices

// Windows of the manager's and the CSP's classes (this process's instance
// identifier) that record "<code> <serial>" for each notice.
class CNoticeRecorder {
 public:
  CNoticeRecorder() {
    for (DWORD dwRecipient : {CSP_NOTICE_TO_MANAGER, CSP_NOTICE_TO_CSP}) {
      wchar_t szClass[CSP_NOTICE_CLASS_CHARS];
      if (FAILED(FormatCSPNoticeClassName(dwRecipient, GlobalConfiguration.identity.wszInstanceId, szClass))) continue;
      WNDCLASSW wc{};
      wc.lpfnWndProc = Proc;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = szClass;
      if (RegisterClassW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) continue;
      HWND hWnd = CreateWindowExW(0, szClass, L"notices", WS_OVERLAPPEDWINDOW, 0, 0, 80, 40, nullptr, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
      if (hWnd == nullptr) continue;
      SetWindowLongPtrW(hWnd, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(dwRecipient == CSP_NOTICE_TO_MANAGER ? &m_manager : &m_csp));
      m_windows.push_back(hWnd);
    }
  }
  ~CNoticeRecorder() {
    for (HWND hWnd : m_windows) DestroyWindow(hWnd);
  }
  CNoticeRecorder(const CNoticeRecorder&) = delete;
  CNoticeRecorder& operator=(const CNoticeRecorder&) = delete;

  bool Ready() const { return m_windows.size() == 2; }
  // What each recipient got, "<code in hex> <serial>", e.g. "742 SN0001".
  const std::vector<std::string>& Manager() const { return m_manager; }
  const std::vector<std::string>& Csp() const { return m_csp; }
  void Clear() {
    m_manager.clear();
    m_csp.clear();
  }

 private:
  static LRESULT CALLBACK Proc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    if (uMsg == WM_COPYDATA) {
      auto* pLog = reinterpret_cast<std::vector<std::string>*>(GetWindowLongPtrW(hWnd, GWLP_USERDATA));
      SCSPNotice notice;
      if (pLog != nullptr && ReadCSPNotice(reinterpret_cast<const COPYDATASTRUCT*>(lParam), &notice) == S_OK) {
        char sz[64];
        std::snprintf(sz, sizeof(sz), "%lX %s", static_cast<unsigned long>(notice.dwCode), notice.szSerial);
        pLog->push_back(sz);
      }
      return TRUE;
    }
    return DefWindowProcW(hWnd, uMsg, wParam, lParam);
  }

  std::vector<HWND> m_windows;
  std::vector<std::string> m_manager;
  std::vector<std::string> m_csp;
};

// ---------------------------------------------------------------- the bed

// A token of the SM family (or another) with a serial number of its own.
inline zimo::sim::SSimTokenIdentity BedIdentity(BYTE byFamily = 19, WORD wPid = 0xF414) {
  static unsigned s_nTokens = 0;
  zimo::sim::SSimTokenIdentity identity;
  identity.wPid = wPid;
  identity.byAlgFamily = byFamily;
  identity.strSerial = "DH" + std::to_string(GetCurrentProcessId() % 10000) + "X" + std::to_string(++s_nTokens);
  identity.strLabel = "Device handle";
  return identity;
}

class CDeviceHandleTest : public CTokenServerSuite<CDeviceHandleTest> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CTokenServerSuite::SetUp());
    ASSERT_EQ(ResetConfiguration(), S_OK);
    CSPHookBlock hooks{};
    hooks.pfnPopupDialog = ScriptedPopupDialog;
    InitializeConfiguration(&hooks);
    // An instance identifier of this process's own: its notices reach only
    // its own recorder, and its device lock is its own.
    std::swprintf(GlobalConfiguration.identity.wszInstanceId, CSP_CONFIG_INSTANCE_ID_CHARS, L"T%08lX",
                  static_cast<unsigned long>(GetCurrentProcessId()));
    DialogScript() = SDialogScript{};
    SetTestTick(1000000);
    m_pNotices = std::make_unique<CNoticeRecorder>();
    ASSERT_TRUE(m_pNotices->Ready());
  }

  void TearDown() override {
    CDeviceHandle::UnloadAllDevices();
    for (const auto& token : m_tokens) s_pServer->RemoveToken(token.dwIndex);
    m_tokens.clear();
    m_pNotices.reset();
    EXPECT_TRUE(DialogScript().answers.empty()) << "scripted dialog answers left over";
  }

  // A new token on the server; nothing is sent to it.
  const zimo::sim::SSimTokenEntry& AddToken(const zimo::sim::SSimTokenIdentity& identity = BedIdentity()) {
    const auto entry = s_pServer->AddToken(identity);
    EXPECT_TRUE(entry.has_value());
    m_tokens.push_back(entry.value_or(zimo::sim::SSimTokenEntry{}));
    return m_tokens.back();
  }

  // A new token loaded into the device list with AddDevice.
  CDeviceHandle* AddLoadedToken(const zimo::sim::SSimTokenIdentity& identity = BedIdentity()) {
    const auto& token = AddToken(identity);
    CDeviceHandle* pDevice = nullptr;
    const HRESULT hr = CDeviceHandle::AddDevice(token.strDevicePath.c_str(), &pDevice);
    EXPECT_EQ(hr, S_OK);
    return SUCCEEDED(hr) ? pDevice : nullptr;
  }

  // Answers for the next PIN dialogs, in order.
  static void ScriptPin(const std::string& strPin, std::optional<LONG> cacheTime = std::nullopt) {
    DialogScript().answers.push_back(SDialogAnswer{0, strPin, cacheTime, {}});
  }
  static void ScriptDialogResult(DWORD dwResult) {
    DialogScript().answers.push_back(SDialogAnswer{dwResult, {}, {}, {}});
  }
  static const std::vector<SDialogCall>& DialogCalls() { return DialogScript().calls; }

  // The commands the token logged from the given sequence number on.
  std::vector<zimo::sim::SSimCommandRecord> CommandsSince(const zimo::sim::SSimTokenEntry& token,
                                                          std::uint32_t dwFirstSeq) {
    return s_pServer->GetCommandLog(token.dwIndex, dwFirstSeq).value_or(std::vector<zimo::sim::SSimCommandRecord>{});
  }
  std::uint32_t NextSeq(const zimo::sim::SSimTokenEntry& token) {
    const auto status = s_pServer->GetTokenStatus(token.dwIndex);
    return status ? status->dwNextSeq : 0;
  }

  // Every trace line written since the capture started, joined, to scan for
  // secrets: true when any of the texts (as UTF-16 and as raw bytes) or its
  // hex form in either case appears in any argument of any line.
  bool TraceContains(const std::string& strSecret) const {
    auto hex = [](const std::string& s, bool bUpper) {
      std::string out;
      char sz[3];
      for (unsigned char ch : s) {
        std::snprintf(sz, sizeof(sz), bUpper ? "%02X" : "%02x", ch);
        out += sz;
      }
      return out;
    };
    const std::string forms[] = {strSecret, hex(strSecret, true), hex(strSecret, false)};
    for (const auto& record : m_trace.Records()) {
      for (const auto& arg : record.args) {
        const std::string raw(arg.begin(), arg.end());
        std::string narrowed;  // UTF-16 text read back as its low bytes
        for (size_t i = 0; i + 1 < arg.size(); i += 2) narrowed += static_cast<char>(arg[i]);
        for (const auto& form : forms) {
          if (form.empty()) continue;
          if (raw.find(form) != std::string::npos || narrowed.find(form) != std::string::npos) return true;
          std::string narrowedSpaced;  // hex dumps separate bytes with spaces
          for (char ch : narrowed)
            if (ch != ' ') narrowedSpaced += ch;
          if (form.size() > 4 && narrowedSpaced.find(form) != std::string::npos) return true;
        }
      }
    }
    return false;
  }

  std::vector<zimo::sim::SSimTokenEntry> m_tokens;
  std::unique_ptr<CNoticeRecorder> m_pNotices;
  CTraceCapture m_trace;
};

}  // namespace zimo::test
