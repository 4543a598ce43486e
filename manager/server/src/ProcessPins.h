// The PIN state of the client processes (ProcessPins.cpp).
#pragma once

#include <zimo/CSPDeviceHandle.h>
#include <zimo/ZiWipedBytes.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace zimo::server {

// The tokens' handles and the fallback PIN hold one client process's PIN
// state at a time; the others' are kept here until their process is served
// again or ends. Under the device lock, on the worker thread.
class CProcessPins {
 public:
  // Puts process uPid's state in place before one of its requests.
  void Install(std::uint32_t uPid);
  bool Holds(std::uint32_t uPid) const;
  // The process ended: its state is wiped, and tokens verified for it
  // forget that.
  void Forget(std::uint32_t uPid);

 private:
  // One token's state kept for a process, by the handle's instance id: a
  // serial number need not be there nor be unique, and a token that left
  // and came back has a new handle, whose cache starts empty as in a
  // process of its own.
  struct SToken {
    DWORD dwInstance;
    CSPPinCacheState state;
  };
  struct SRecord {
    std::uint32_t uPid;
    std::vector<SToken> tokens;
    CWipedBytes fallbackPin;
  };
  SRecord* Find(std::uint32_t uPid);
  SRecord& RecordOf(std::uint32_t uPid);
  // Drops the states of tokens no longer listed, then the records left
  // with nothing.
  void DropEmptyRecords();
  // Takes the current process's state out of the handles (kept for it, or
  // wiped) and leaves no process's in place.
  void TakeOut(bool bKeep);

  std::uint32_t m_uCurrent = 0;
  std::vector<CDeviceHandle*> m_installed;
  std::vector<SRecord> m_records;
};

}  // namespace zimo::server
