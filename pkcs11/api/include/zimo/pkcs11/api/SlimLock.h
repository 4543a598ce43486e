// The locks of the module: a mutex on the platform's slim reader/writer
// lock. It holds no kernel object, and a thread waiting for it is woken
// without a round trip to a server process (as Wine's event waits take),
// which matters for a lock handed between threads at every call on a token.
// The portable build (the session operations, natively) gets the standard
// mutex.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <mutex>
#endif

namespace zimo::p11 {

// Exclusive only; not recursive. Meets the standard's Lockable, for
// std::unique_lock and std::lock_guard.
class CSlimLock {
 public:
  CSlimLock() = default;
  CSlimLock(const CSlimLock&) = delete;
  CSlimLock& operator=(const CSlimLock&) = delete;

#ifdef _WIN32
  void lock() { AcquireSRWLockExclusive(&m_lock); }
  bool try_lock() { return TryAcquireSRWLockExclusive(&m_lock) != FALSE; }
  void unlock() { ReleaseSRWLockExclusive(&m_lock); }

 private:
  SRWLOCK m_lock = SRWLOCK_INIT;
#else
  void lock() { m_lock.lock(); }
  bool try_lock() { return m_lock.try_lock(); }
  void unlock() { m_lock.unlock(); }

 private:
  std::mutex m_lock;
#endif
};

}  // namespace zimo::p11
