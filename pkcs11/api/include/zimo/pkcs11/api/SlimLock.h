// The locks of the module: a mutex on the platform's slim reader/writer
// lock. It holds no kernel object, and a thread waiting for it is woken
// without a round trip to a server process (as Wine's event waits take),
// which matters for a lock handed between threads at every call on a token.
#pragma once

#include <windows.h>

namespace zimo::p11 {

// Exclusive only; not recursive. Meets the standard's Lockable, for
// std::unique_lock and std::lock_guard.
class CSlimLock {
 public:
  CSlimLock() = default;
  CSlimLock(const CSlimLock&) = delete;
  CSlimLock& operator=(const CSlimLock&) = delete;

  void lock() { AcquireSRWLockExclusive(&m_lock); }
  bool try_lock() { return TryAcquireSRWLockExclusive(&m_lock) != FALSE; }
  void unlock() { ReleaseSRWLockExclusive(&m_lock); }

 private:
  SRWLOCK m_lock = SRWLOCK_INIT;
};

}  // namespace zimo::p11
