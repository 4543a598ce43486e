// A connection slot's state as the delegation server's listener and worker
// hand the slot between them. Portable, so that the native build's thread
// sanitizer checks the hand-over (test_deleg_dispatch_tsan).
//
// Idle, reserved or assigned. Every change is made under the server's slot
// lock: the listener's from idle to reserved (Reserve) and from reserved to
// assigned (Assign), the worker's from assigned to idle (MakeIdle). A
// reserved slot is the listener's, which fills it; an assigned slot is the
// worker's, which looks at its state, and then at the rest of it, without
// the lock. So the listener's filling goes before the state that hands the
// slot over, never after it: the worker found a slot assigned with the
// last connection's times and closed the new connection as idle at once.
#pragma once

#include <atomic>
#include <cstdint>

namespace zimo::server {

class CSlotHandOver {
 public:
  // The listener, under the lock: an idle slot becomes its own to fill.
  // False when the slot is not idle.
  bool Reserve() {
    if (m_eState.load(std::memory_order_relaxed) != EState::Idle) return false;
    m_eState.store(EState::Reserved, std::memory_order_relaxed);
    return true;
  }
  // The listener, under the lock: fnFill fills the slot it reserved, which
  // is the worker's once it is filled. What fnFill writes is what the
  // worker sees when it finds the slot assigned.
  template <class TFill>
  void Assign(TFill&& fnFill) {
    fnFill();
    m_eState.store(EState::Assigned, std::memory_order_release);
  }
  // The worker, under the lock, once the slot is emptied; or the start,
  // before the threads run.
  void MakeIdle() { m_eState.store(EState::Idle, std::memory_order_release); }
  // Under the lock; or the worker without it, for a slot it may find
  // assigned (then everything the listener filled is there to read).
  bool IsAssigned() const { return m_eState.load(std::memory_order_acquire) == EState::Assigned; }
  bool IsIdle() const { return m_eState.load(std::memory_order_acquire) == EState::Idle; }

 private:
  enum class EState : std::uint32_t { Idle, Reserved, Assigned };
  std::atomic<EState> m_eState{EState::Idle};
};

}  // namespace zimo::server
