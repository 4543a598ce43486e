// The per-device mutex: a named mutex shared by every process and logon
// session that opens the token. Re-entrant for its owning thread.
#pragma once

#include <zimo/ZiDefs.h>

#include <memory>

class CDeviceMutex {
 public:
  virtual ~CDeviceMutex() = default;
  // Creates or opens the mutex of that name.
  static HRESULT Create(const char* pszName, std::unique_ptr<CDeviceMutex>* ppMutex);
  // ZI_ERR_OK once held (an abandoned mutex counts as held); the folded
  // ERROR_TIMEOUT when another owner kept it for nTimeoutMs.
  virtual HRESULT Wait(DWORD nTimeoutMs) = 0;
  virtual HRESULT Release() = 0;
};
