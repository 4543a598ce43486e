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
// connection's time. Last, the core lock's hand-over for a dialog
// (CCoreHandOver): the token-work thread's request shows dialogs (nested
// too) that stay up while the worker serves requests that need no token,
// each under the core lock, and the job goes on making objects once the
// dialog's call returns.
#include <zimo/manager/server/CoreHandOver.h>
#include <zimo/manager/server/RequestDispatch.h>
#include <zimo/manager/server/SlotHandOver.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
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

// A core whose hash making shows a PIN dialog first, as the provider core
// does when a key needs the PIN: the dialog's call is told to the token-work
// thread's dialog watch. What it makes goes in the fake core's own
// registry (its handle counter and its log of requests), which only the
// core lock guards, as the provider core's registries are guarded.
class CDialogCore final : public CFakeCore {
 public:
  explicit CDialogCore(std::function<void()> fnDialog) : m_fnDialog(std::move(fnDialog)) {}
  std::uint32_t CreateHash(CoreHandle hProv, std::uint32_t algId, CoreHandle hKey, std::uint32_t dwFlags,
                           CoreHandle* ph) override {
    m_fnDialog();
    return CFakeCore::CreateHash(hProv, algId, hKey, dwFlags, ph);
  }

 private:
  std::function<void()> m_fnDialog;
};

constexpr std::uint32_t kDialogJobs = 200;
// Past the token-work thread's processes: the worker's own.
constexpr std::uint32_t kWorkerPid = kLastPid + 2;

// The token-work thread's dialogs, nDepth deep (a dialog shown from another
// one's page), each up until the worker has served a request meanwhile.
// The watch is the server's: it leaves the core lock before the dialog's
// call and takes it back once the call returns. Returns the requests the
// worker served while a dialog was up, or 0 when a job's hash had no id.
std::size_t HandOverForDialogs(unsigned nDepth) {
  CCoreHandOver coreLock;
  std::atomic<std::uint64_t> nWorkerServed{0};
  std::atomic<bool> bDone{false};
  std::size_t nDuringDialogs = 0;
  std::function<void(unsigned)> showDialog = [&](unsigned nLevel) {
    coreLock.DialogShowing();
    const std::uint64_t nBefore = nWorkerServed.load();
    // The person answers once the worker has served someone meanwhile.
    while (nWorkerServed.load() == nBefore) std::this_thread::yield();
    nDuringDialogs += static_cast<std::size_t>(nWorkerServed.load() - nBefore);
    if (nLevel + 1 < nDepth) showDialog(nLevel + 1);
    coreLock.DialogEnded();
  };
  CDialogCore core([&] { showDialog(0); });
  CRequestDispatcher dispatcher(core);
  const SRequest named = Taken(Acquire("dialog", 0));
  const SRequest bare = Taken(Acquire("", 0));
  bool bHashes = true;
  std::thread tokenWork([&] {
    for (std::uint32_t uPid = kFirstPid; uPid < kFirstPid + kDialogJobs; ++uPid) {
      const std::lock_guard lock(coreLock);
      const std::uint32_t uProv = Serve(dispatcher, named, uPid);
      // The dialog's call returns into the job, which makes the hash and
      // a context after it.
      bHashes = bHashes && Serve(dispatcher, Taken(NewHash(uProv)), uPid) != 0;
      Serve(dispatcher, named, uPid);
      if (uPid >= kFirstPid + 4) dispatcher.ReleaseProcessObjects(uPid - 4);
    }
    bDone = true;
  });
  // The worker: requests that need no token, each under the core lock, and
  // its looks at the token-work thread's objects without it.
  const SRequest hash = Taken(NewHash(0x00010001));
  for (std::uint32_t uPid = kFirstPid; !bDone; uPid = uPid + 1 < kFirstPid + kDialogJobs ? uPid + 1 : kFirstPid) {
    dispatcher.NeedsToken(hash.uOp, hash.parsed, uPid);
    dispatcher.ProcessHasObjects(uPid);
    {
      const std::lock_guard lock(coreLock);
      const SRequest release = Taken(Release(Serve(dispatcher, bare, kWorkerPid)));
      SRequestProgress progress;
      dispatcher.Serve(release.uOp, release.parsed, kWorkerPid, &progress, false);
    }
    ++nWorkerServed;
  }
  tokenWork.join();
  std::printf("dialogs %u deep: requests served while one was up: %zu\n", nDepth, nDuringDialogs);
  return bHashes ? nDuringDialogs : 0;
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
  bool bHandedOver = true;
  for (const unsigned nDepth : {1u, 2u}) bHandedOver = HandOverForDialogs(nDepth) != 0 && bHandedOver;
  return nSeen != 0 && nStale == 0 && bHandedOver ? 0 : 1;
}
