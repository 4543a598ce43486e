// The object table's locking, built under ThreadSanitizer: the worker
// classes requests (NeedsToken, which looks at the process's count of
// objects and, for a release, at its context) and looks at processes'
// objects, while the token-work thread makes and releases objects for
// processes 100 to 3000 and, between its jobs, the worker serves a request
// that needs no token, as the server runs them (the two serving under one
// core lock, the looks under none). Then the connection slots' hand-over
// (CSlotHandOver): the listener reserves an idle slot and fills it, the
// worker looks at the assigned ones without the slot lock, as its
// housekeeping does, and frees them. Any race is the sanitizer's report and
// exit code; the program itself fails when the threads saw nothing of each
// other, or when the worker found a slot assigned with the last
// connection's time.
#include <zimo/manager/server/RequestDispatch.h>
#include <zimo/manager/server/SlotHandOver.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "DispatchRequests.h"
#include "FakeServerCore.h"

namespace {
using namespace zimo::server;
using namespace zimo::server::test;
namespace wire = zimo::csp::wire;

constexpr std::uint32_t kFirstPid = 100;
constexpr std::uint32_t kLastPid = 3000;

SRequest Taken(const wire::CMessageWriter& writer) {
  SRequest request;
  if (!TakeWhole(writer, &request)) std::abort();
  return request;
}
std::uint32_t Serve(CRequestDispatcher& dispatcher, const SRequest& request, std::uint32_t uPid) {
  SRequestProgress progress;
  const SServed served = dispatcher.Serve(request.uOp, request.parsed, uPid, &progress);
  return served.reply.size() >= 20 ? wire::LoadWord(served.reply.data() + 16) : 0;
}

// A slot as far as the hand-over goes: what the listener fills (the
// connection's time, here its number) and what the worker's release writes.
struct SSlot {
  CSlotHandOver state;
  std::uint32_t uGeneration = 0;
  std::uint64_t ullLastActivity = 0;
};
constexpr std::uint64_t kHandOvers = 20000;

// The worker's looks at assigned slots that found the last connection's
// time (the slot handed over before it was filled).
std::size_t HandOverSlots() {
  // On the heap: built with -O2, the sanitizer did not watch this
  // function's own reads of slots in a local array, and saw no race.
  const auto pSlots = std::make_unique<std::array<SSlot, 4>>();
  std::array<SSlot, 4>& slots = *pSlots;
  std::mutex slotLock;
  std::thread listener([&] {
    for (std::uint64_t uConnection = 1; uConnection <= kHandOvers;) {
      SSlot* pSlot = nullptr;
      {
        const std::lock_guard lock(slotLock);
        for (SSlot& slot : slots) {
          if (slot.state.Reserve()) {
            pSlot = &slot;
            break;
          }
        }
      }
      if (pSlot == nullptr) {
        std::this_thread::yield();
        continue;
      }
      const std::lock_guard lock(slotLock);
      pSlot->state.Assign([&] {
        ++pSlot->uGeneration;
        pSlot->ullLastActivity = uConnection;
      });
      ++uConnection;
    }
  });
  std::array<std::uint64_t, 4> lastSeen{};
  std::size_t nStale = 0;
  for (std::uint64_t nSeen = 0; nSeen < kHandOvers;) {
    for (std::size_t k = 0; k < slots.size(); ++k) {
      SSlot& slot = slots[k];
      if (!slot.state.IsAssigned()) continue;
      if (slot.ullLastActivity <= lastSeen[k]) ++nStale;
      lastSeen[k] = slot.ullLastActivity;
      ++nSeen;
      const std::lock_guard lock(slotLock);
      ++slot.uGeneration;
      slot.state.MakeIdle();
    }
  }
  listener.join();
  std::printf("slots handed over: %llu, found with the last connection's time: %zu\n",
              static_cast<unsigned long long>(kHandOvers), nStale);
  return nStale;
}

}  // namespace

int main() {
  zimo::server::test::CFakeCore core;
  CRequestDispatcher dispatcher(core);
  std::mutex coreLock;  // the server's core lock: one serving thread at a time
  std::atomic<bool> bDone{false};
  const SRequest named = Taken(Acquire("c1", 0));
  const SRequest bare = Taken(Acquire("", 0));
  std::size_t nSeen = 0;

  std::thread tokenWork([&] {
    for (std::uint32_t uPid = kFirstPid; uPid <= kLastPid; ++uPid) {
      const std::lock_guard lock(coreLock);
      const std::uint32_t uProv = Serve(dispatcher, named, uPid);
      Serve(dispatcher, Taken(NewHash(uProv)), uPid);
      // Processes end a while after they came: released in slices.
      if (uPid >= kFirstPid + 16) dispatcher.ReleaseProcessObjects(uPid - 16, 1 + uPid % 3);
    }
    bDone = true;
  });
  // The worker: its looks without the core lock, its own serving under it.
  std::uint32_t uPid = kFirstPid;
  const SRequest hash = Taken(NewHash(0x00010001));
  while (!bDone) {
    uPid = uPid >= kLastPid ? kFirstPid : uPid + 1;
    dispatcher.NeedsToken(hash.uOp, hash.parsed, uPid);
    const SRequest release = Taken(Release(0x00010001 + 2 * (uPid - kFirstPid)));
    dispatcher.NeedsToken(release.uOp, release.parsed, uPid);
    nSeen += dispatcher.ProcessObjectCount(uPid) + (dispatcher.ProcessHasObjects(uPid) ? 1 : 0);
    nSeen += dispatcher.ObjectCount() != 0 ? 1 : 0;
    if (uPid % 64 == 0) {
      const std::lock_guard lock(coreLock);
      Serve(dispatcher, Taken(Release(Serve(dispatcher, bare, kLastPid + 1))), kLastPid + 1);
    }
  }
  tokenWork.join();
  std::printf("looks that saw objects: %zu\n", nSeen);
  const std::size_t nStale = HandOverSlots();
  return nSeen != 0 && nStale == 0 ? 0 : 1;
}
