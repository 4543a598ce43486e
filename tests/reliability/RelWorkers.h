// Child processes of the reliability tests: this same program started again
// with a gtest filter that selects its worker test and a job in an
// environment variable. A job may carry a gate: two named events, "ready"
// (the worker set itself up and waits) and "go" (the parent armed the token
// and lets it act), so that the parent knows which command the worker's
// operation starts at.
#pragma once

#include <windows.h>
#include <zimo/test/WorkerProcess.h>

#include "ReliabilityBed.h"

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace zimo::test {

// Fields of a job, '|' between them.
inline std::vector<std::string> SplitJob(const std::string& strJob) {
  std::vector<std::string> fields;
  std::stringstream stream(strJob);
  std::string field;
  while (std::getline(stream, field, '|')) fields.push_back(field);
  return fields;
}

inline std::string GateEventName(const std::string& strTag, const char* pszWhich) {
  return "Local\\zimo-rel-" + strTag + "-" + pszWhich;
}

// The parent's side of a gate.
class CGateOwner {
 public:
  explicit CGateOwner(const std::string& strTag)
      : m_hReady(CreateEventA(nullptr, TRUE, FALSE, GateEventName(strTag, "ready").c_str())),
        m_hGo(CreateEventA(nullptr, TRUE, FALSE, GateEventName(strTag, "go").c_str())) {}
  ~CGateOwner() {
    if (m_hReady != nullptr) CloseHandle(m_hReady);
    if (m_hGo != nullptr) CloseHandle(m_hGo);
  }
  CGateOwner(const CGateOwner&) = delete;
  CGateOwner& operator=(const CGateOwner&) = delete;

  // True once the worker is ready; false when it ended first or the time
  // ran out.
  bool WaitReady(HANDLE hProcess, DWORD dwTimeoutMs) {
    HANDLE rg[2] = {m_hReady, hProcess};
    return WaitForMultipleObjects(2, rg, FALSE, dwTimeoutMs) == WAIT_OBJECT_0;
  }
  void Go() { SetEvent(m_hGo); }

 private:
  HANDLE m_hReady;
  HANDLE m_hGo;
};

// The worker's side: no tag, no gate.
class CGate {
 public:
  explicit CGate(const std::string& strTag) {
    if (strTag.empty() || strTag == "-") return;
    m_hReady = OpenEventA(EVENT_MODIFY_STATE, FALSE, GateEventName(strTag, "ready").c_str());
    m_hGo = OpenEventA(SYNCHRONIZE, FALSE, GateEventName(strTag, "go").c_str());
  }
  ~CGate() {
    if (m_hReady != nullptr) CloseHandle(m_hReady);
    if (m_hGo != nullptr) CloseHandle(m_hGo);
  }
  CGate(const CGate&) = delete;
  CGate& operator=(const CGate&) = delete;

  // Says ready and waits for the go; true at once without a gate.
  bool Pass() {
    if (m_hReady == nullptr || m_hGo == nullptr) return true;
    SetEvent(m_hReady);
    return WaitForSingleObject(m_hGo, 120000) == WAIT_OBJECT_0;
  }

 private:
  HANDLE m_hReady = nullptr;
  HANDLE m_hGo = nullptr;
};

// Starts a worker; its process handle, or null.
inline HANDLE StartRelWorker(const std::string& strJob, const char* pszFilter) {
  PROCESS_INFORMATION pi{};
  if (!StartWorkerProcess(kRelWorkerVariable, strJob, pszFilter, 0, &pi)) return nullptr;
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

// The worker's exit code once it ended within the time; otherwise it is
// killed and the answer is STILL_ACTIVE.
inline DWORD FinishRelWorker(HANDLE hProcess, DWORD dwTimeoutMs) {
  DWORD dwExit = STILL_ACTIVE;
  if (WaitForSingleObject(hProcess, dwTimeoutMs) == WAIT_OBJECT_0) {
    GetExitCodeProcess(hProcess, &dwExit);
  } else {
    TerminateProcess(hProcess, 99);
    WaitForSingleObject(hProcess, 30000);
  }
  CloseHandle(hProcess);
  return dwExit;
}

}  // namespace zimo::test
