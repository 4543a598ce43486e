// The user's verification kept per client process.
//
// The server serves every process with the one handle per token of this
// process, and a handle keeps one cached PIN while the token keeps one
// verified state. Left alone, a PIN one process handed in or entered would
// serve every other: a token verified for one process signs for the next,
// and a dialog one process cancelled would answer the next one's PIN step.
// So the handles and the fallback PIN hold the state of one process at a
// time; when another process is served, that state is taken out and kept
// for its process (the token forgets its verification), and the new
// process's own is put in. A process that never gave the PIN for a token
// is asked for it, and one that did is verified again with its own PIN.
// The manager's own tasks use the same handles: before each, the state of
// the client served last is set aside for it, so that what a task leaves
// (the PIN it verified, the new PIN it caches) is wiped before any client
// is served again, the one served last included.
#include <zimo/CSPDefaultPin.h>
#include <zimo/CSPDeviceHandle.h>
#include <zimo/CSPTrace.h>
#include <zimo/ZiWipedBytes.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "ProcessPins.h"

namespace zimo::server {
namespace {

bool Worth(const CSPPinCacheState& state) {
  return !state.blob.empty() || state.lCacheTime != 0 || state.dwLastCancel != 0 || state.dwLastNotice != 0 ||
         state.bLentPinRefused;
}

bool IsListed(DWORD dwInstance) {
  return g_DeviceRegistry.FindIf([&](const CDeviceHandle* p) { return p->GetInstanceId() == dwInstance; }) != nullptr;
}

}  // namespace

CProcessPins::SRecord* CProcessPins::Find(std::uint32_t uPid) {
  const auto it = std::find_if(m_records.begin(), m_records.end(), [&](const SRecord& r) { return r.uPid == uPid; });
  return it != m_records.end() ? &*it : nullptr;
}

CProcessPins::SRecord& CProcessPins::RecordOf(std::uint32_t uPid) {
  if (SRecord* p = Find(uPid)) return *p;
  m_records.push_back(SRecord{uPid, {}, {}});
  return m_records.back();
}

void CProcessPins::DropEmptyRecords() {
  for (SRecord& r : m_records) {
    std::erase_if(r.tokens, [](const SToken& token) { return !IsListed(token.dwInstance); });
  }
  std::erase_if(m_records, [](const SRecord& r) { return r.tokens.empty() && r.fallbackPin.empty(); });
}

void CProcessPins::TakeOut(bool bKeep) {
  static constexpr wchar_t kFn[] = L"CProcessPins::TakeOut";
  for (CDeviceHandle* pDevice : m_installed) {
    // A handle that went with its token took its state along.
    if (!g_DeviceRegistry.Contains(pDevice)) continue;
    CSPPinCacheState state;
    pDevice->TakePINState(&state);
    if (bKeep && m_uCurrent != 0 && Worth(state)) {
      RecordOf(m_uCurrent).tokens.push_back({pDevice->GetInstanceId(), std::move(state)});
    }
  }
  m_installed.clear();
  if (bKeep && m_uCurrent != 0 && HasDefaultDevicePIN()) {
    CWipedArray<CSP_DEFAULT_DEVICE_PIN_CHARS> pin;
    DWORD cbPin = 0;
    if (AcquireDefaultDevicePIN(reinterpret_cast<LPSTR>(pin.data()), CSP_DEFAULT_DEVICE_PIN_CHARS, &cbPin) == S_OK) {
      RecordOf(m_uCurrent).fallbackPin.assign(pin.data(), pin.data() + cbPin);
    }
  }
  ClearDefaultDevicePIN();
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"PIN state of process %u taken out (%ls)", m_uCurrent,
                 bKeep ? L"kept" : L"wiped");
  m_uCurrent = 0;
}

void CProcessPins::Install(std::uint32_t uPid) {
  static constexpr wchar_t kFn[] = L"CProcessPins::Install";
  const std::lock_guard guard(m_mutex);
  // Handles just emptied need no second reset.
  std::vector<CDeviceHandle*> emptied;
  if (uPid != m_uCurrent) {
    emptied = m_installed;
    TakeOut(true);
    m_uCurrent = uPid;
    if (SRecord* p = Find(uPid); p != nullptr && !p->fallbackPin.empty()) {
      CWipedBytes pin(p->fallbackPin);
      pin.push_back(0);
      SetDefaultDevicePIN(reinterpret_cast<LPCSTR>(pin.data()));
      CWipedBytes().swap(p->fallbackPin);
    }
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Serving process %u", uPid);
  }
  std::erase_if(m_installed, [](CDeviceHandle* p) { return !g_DeviceRegistry.Contains(p); });
  // Tokens not yet holding this process's state: new ones, and all of them
  // after a change of process.
  g_DeviceRegistry.ForEach([&](CDeviceHandle* pDevice) {
    if (std::find(m_installed.begin(), m_installed.end(), pDevice) != m_installed.end()) return;
    if (std::find(emptied.begin(), emptied.end(), pDevice) == emptied.end()) pDevice->TakePINState(nullptr);
    if (SRecord* p = Find(uPid)) {
      const auto it = std::find_if(p->tokens.begin(), p->tokens.end(),
                                   [&](const SToken& token) { return token.dwInstance == pDevice->GetInstanceId(); });
      if (it != p->tokens.end()) {
        pDevice->PutPINState(std::move(it->state));
        p->tokens.erase(it);
      }
    }
    m_installed.push_back(pDevice);
  });
  DropEmptyRecords();
}

bool CProcessPins::Holds(std::uint32_t uPid) const {
  const std::lock_guard guard(m_mutex);
  return (uPid != 0 && uPid == m_uCurrent) ||
         std::any_of(m_records.begin(), m_records.end(), [&](const SRecord& r) { return r.uPid == uPid; });
}

void CProcessPins::Forget(std::uint32_t uPid) {
  const std::lock_guard guard(m_mutex);
  if (uPid != 0 && uPid == m_uCurrent) TakeOut(false);
  std::erase_if(m_records, [&](const SRecord& r) { return r.uPid == uPid; });
}

void CProcessPins::SetAside() {
  const std::lock_guard guard(m_mutex);
  // The handles hold no client's state: none was served since the last
  // take-out, and the next client's request wipes whatever is there.
  if (m_uCurrent == 0 && m_installed.empty()) return;
  TakeOut(true);
}

}  // namespace zimo::server
