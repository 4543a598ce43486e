// The PIN state of the client processes (ProcessPins.cpp).
#pragma once

#include <zimo/CSPDeviceHandle.h>
#include <zimo/ZiWipedBytes.h>

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace zimo::server {

// The tokens' handles and the fallback PIN hold one client process's PIN
// state at a time; the others' are kept here until their process is served
// again or ends. Install, Forget and SetAside run under the device lock
// (on the server's core thread, SetAside on the manager's); Holds is asked
// without it.
class CProcessPins {
 public:
  // Puts process uPid's state in place before one of its requests.
  void Install(std::uint32_t uPid);
  bool Holds(std::uint32_t uPid) const;
  // The process ended: its state is wiped, and tokens verified for it
  // forget that.
  void Forget(std::uint32_t uPid);
  // The manager's own work is about to use the handles: the state of the
  // process served last is taken out and kept for it, and the handles are
  // left as no client's, so that what that work leaves on them (a PIN it
  // verified or cached) is wiped before any client's next request.
  void SetAside();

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

  // Holds reads the records while the manager's thread may set a state
  // aside.
  mutable std::mutex m_mutex;
  std::uint32_t m_uCurrent = 0;
  std::vector<CDeviceHandle*> m_installed;
  std::vector<SRecord> m_records;
};

}  // namespace zimo::server
