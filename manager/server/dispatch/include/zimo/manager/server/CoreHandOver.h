// The delegation server's core lock and its hand-over for a dialog.
// Portable, so that the native build's thread sanitizer checks the
// hand-over (test_deleg_dispatch_tsan).
//
// Held by whichever thread runs in the dispatcher and the provider core:
// the token-work thread for its job, the worker for a request that needs no
// token. A call into the core that shows a dialog (a PIN asked of a person,
// who may never answer) waits for that person, not for the core, so the
// thread that makes it leaves the lock from just before the dialog's call
// to its return (DialogShowing, DialogEnded: the provider core tells it of
// the call itself, on every way out), and takes it back before the core
// goes on. Nested dialogs leave it once. The dialog's count is the holding
// thread's alone: no other thread reads it.
#pragma once

#include <mutex>

namespace zimo::server {

class CCoreHandOver {
 public:
  void lock() { m_lock.lock(); }
  void unlock() { m_lock.unlock(); }
  bool try_lock() { return m_lock.try_lock(); }

  // The holder, before the call that shows a dialog: true when the lock
  // was left (the outermost dialog).
  bool DialogShowing() {
    if (m_nDialogs++ != 0) return false;
    m_lock.unlock();
    return true;
  }
  // The same thread, once that call has returned: true when the lock was
  // taken back (the outermost dialog ended), which waits for a thread that
  // took it meanwhile to leave it.
  bool DialogEnded() {
    if (m_nDialogs == 0 || --m_nDialogs != 0) return false;
    m_lock.lock();
    return true;
  }
  // Dialogs the holder shows now (0: it holds the lock).
  unsigned DialogsUp() const { return m_nDialogs; }

 private:
  std::mutex m_lock;
  unsigned m_nDialogs = 0;
};

}  // namespace zimo::server
