// Tests that need a second process start this same program again as a
// worker: a gtest filter selects the worker test and an environment
// variable (inherited by the child only) tells it what to do.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>

namespace zimo::test {

// Starts this program with "--gtest_filter=<filter>" and pszVariable set to
// strJob in its environment; false when the process could not be created.
inline bool StartWorkerProcess(const char* pszVariable, const std::string& strJob, const char* pszFilter,
                               DWORD dwCreationFlags, PROCESS_INFORMATION* pInfo) {
  SetEnvironmentVariableA(pszVariable, strJob.c_str());
  char szExe[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, szExe, MAX_PATH);
  std::string strCommand = std::string("\"") + szExe + "\" --gtest_filter=" + pszFilter;
  STARTUPINFOA si{};
  si.cb = sizeof(si);
  *pInfo = PROCESS_INFORMATION{};
  const BOOL bStarted = CreateProcessA(nullptr, strCommand.data(), nullptr, nullptr, FALSE, dwCreationFlags, nullptr,
                                       nullptr, &si, pInfo);
  const DWORD dwError = GetLastError();
  SetEnvironmentVariableA(pszVariable, nullptr);
  if (!bStarted) {
    // Said here, so that every caller's failure names the cause.
    std::fprintf(stderr, "worker %s could not be started: error %lu\n", pszFilter, static_cast<unsigned long>(dwError));
  }
  return bStarted != FALSE;
}

}  // namespace zimo::test
