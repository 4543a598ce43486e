// The delegation server's request handling, apart from sockets and threads:
// gathering a connection's bytes into whole requests, admitting a peer
// process, and serving one request with the provider core (its objects
// named on the wire by ids of the server's own table, each bound to the
// process that obtained it). Portable: the Windows server runs it over the
// provider core of its process, the fuzz target over a fake core.
#pragma once

#include <zimo/ZiWipedBytes.h>
#include <zimo/csp/wire/DelegationWire.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zimo::server {

// A handle of the provider core in this process (an object's address).
using CoreHandle = std::uintptr_t;

// Parameter ids the handlers look at.
constexpr std::uint32_t kParamKeyExchangePin = 32;  // PP_KEYEXCHANGE_PIN
constexpr std::uint32_t kParamSignaturePin = 33;    // PP_SIGNATURE_PIN
constexpr std::uint32_t kParamDefaultDevicePin = 82;
constexpr std::uint32_t kParamCertificate = 26;  // KP_CERTIFICATE
constexpr std::uint32_t kAcquireOptions = 0x10000;
constexpr std::uint32_t kAcquireNewKeySet = 0x8;      // CRYPT_NEWKEYSET
constexpr std::uint32_t kAcquireDeleteKeySet = 0x10;  // CRYPT_DELETEKEYSET
constexpr std::uint32_t kBadLength = 0x80090004;  // NTE_BAD_LEN
constexpr std::uint32_t kNoMemory = 0x8009000E;   // NTE_NO_MEMORY
// The most objects (contexts, keys and hashes) one process may hold in the
// server at once; a request for another is answered kNoMemory, without
// reaching the core. What the server keeps and what its release costs when
// the process ends stay bounded by it.
constexpr std::size_t kMaxProcessObjects = 4096;
// A random draw larger than this goes a turn of this many bytes at a time,
// other processes' requests served between its turns: the token draws 16
// bytes a command (kRandomCommandBytes), so a turn holds the worker for 16
// commands, where a whole request of kMaxRandomRequestBytes would hold it
// for 128. Fewer when the token's last draw went at a pace that would take
// a turn of this many past the turn budget (kTurnBudgetMs, below).
constexpr std::uint32_t kRandomTurnBytes = 0x100;
constexpr std::uint32_t kRandomCommandBytes = 16;

// The provider core as the handlers run it: each operation takes the
// request's values (a buffer as a pointer into the request's bytes, with
// its length wherever the operation may read a variable amount) and
// returns the operation's last error (0 on success). Output buffers are the
// server's own, with their sizes.
class IServerCore {
 public:
  virtual ~IServerCore() = default;
  // Around each request (or turn of one) of process uPid: the trace scope
  // of the operation's handler and, when bToken (the request may reach a
  // token; the caller then holds the device lock), the tokens as that
  // process left them: its own cached PINs, and a token verified by
  // another process made to forget it (uOp 0: the release of an ended
  // process's objects, bToken set). A request that needs no token touches
  // no token's state. Returns 0, or the operation's answer when it may not
  // run now: the request is then refused with that code, and Leave still
  // follows.
  virtual std::uint32_t Enter(std::uint32_t uOp, std::uint32_t uPid, bool bToken) = 0;
  virtual void Leave() = 0;
  // Whether the core keeps anything of process uPid's PIN state: a cached
  // PIN, or a token last verified for it. While it does, the process is
  // watched, so that its id names no other process.
  virtual bool HoldsProcessState(std::uint32_t uPid) const = 0;
  // Process uPid ended: what the core keeps for it is wiped, and a token
  // last verified for it forgets that. Runs inside Enter/Leave.
  virtual void ForgetProcess(std::uint32_t uPid) = 0;

  virtual std::uint32_t AcquireContext(CoreHandle* phProv, const char* pszContainer, std::uint32_t dwFlags) = 0;
  virtual std::uint32_t ReleaseContext(CoreHandle hProv, std::uint32_t dwFlags) = 0;
  // pbData: a PIN with its NUL (within the item), or 4 bytes.
  virtual std::uint32_t SetProvParam(CoreHandle hProv, std::uint32_t dwParam, const std::uint8_t* pbData,
                                     std::uint32_t dwFlags) = 0;
  virtual std::uint32_t GetProvParam(CoreHandle hProv, std::uint32_t dwParam, std::uint8_t* pbData,
                                     std::uint32_t* pcbData, std::uint32_t dwFlags) = 0;
  virtual std::uint32_t GenRandom(CoreHandle hProv, std::uint32_t cb, std::uint8_t* pb) = 0;
  virtual std::uint32_t GenKey(CoreHandle hProv, std::uint32_t algId, std::uint32_t dwFlags, CoreHandle* phKey) = 0;
  virtual std::uint32_t DeriveKey(CoreHandle hProv, std::uint32_t algId, CoreHandle hHash, std::uint32_t dwFlags,
                                  CoreHandle* phKey) = 0;
  virtual std::uint32_t GetUserKey(CoreHandle hProv, std::uint32_t dwKeySpec, CoreHandle* phKey) = 0;
  virtual std::uint32_t DuplicateKey(CoreHandle hProv, CoreHandle hKey, std::uint32_t dwFlags, CoreHandle* phKey) = 0;
  virtual std::uint32_t DestroyKey(CoreHandle hProv, CoreHandle hKey) = 0;
  virtual std::uint32_t SetKeyParam(CoreHandle hProv, CoreHandle hKey, std::uint32_t dwParam,
                                    const std::uint8_t* pbData, std::uint32_t cbData, std::uint32_t dwFlags) = 0;
  virtual std::uint32_t GetKeyParam(CoreHandle hProv, CoreHandle hKey, std::uint32_t dwParam, std::uint8_t* pbData,
                                    std::uint32_t* pcbData, std::uint32_t dwFlags) = 0;
  virtual std::uint32_t ExportKey(CoreHandle hProv, CoreHandle hKey, CoreHandle hPubKey, std::uint32_t dwBlobType,
                                  std::uint32_t dwFlags, std::uint8_t* pbData, std::uint32_t* pcbData) = 0;
  virtual std::uint32_t ImportKey(CoreHandle hProv, const std::uint8_t* pbBlob, std::uint32_t cbBlob,
                                  CoreHandle hPubKey, std::uint32_t dwFlags, CoreHandle* phKey) = 0;
  virtual std::uint32_t CreateHash(CoreHandle hProv, std::uint32_t algId, CoreHandle hKey, std::uint32_t dwFlags,
                                   CoreHandle* phHash) = 0;
  virtual std::uint32_t DuplicateHash(CoreHandle hProv, CoreHandle hHash, std::uint32_t dwFlags,
                                      CoreHandle* phHash) = 0;
  virtual std::uint32_t DestroyHash(CoreHandle hProv, CoreHandle hHash) = 0;
  // pbData: as many bytes as the hash's value (at most 64), or 4.
  virtual std::uint32_t SetHashParam(CoreHandle hProv, CoreHandle hHash, std::uint32_t dwParam,
                                     const std::uint8_t* pbData, std::uint32_t dwFlags) = 0;
  virtual std::uint32_t GetHashParam(CoreHandle hProv, CoreHandle hHash, std::uint32_t dwParam, std::uint8_t* pbData,
                                     std::uint32_t* pcbData, std::uint32_t dwFlags) = 0;
  virtual std::uint32_t HashData(CoreHandle hProv, CoreHandle hHash, const std::uint8_t* pbData, std::uint32_t cbData,
                                 std::uint32_t dwFlags) = 0;
  virtual std::uint32_t HashSessionKey(CoreHandle hProv, CoreHandle hHash, CoreHandle hKey, std::uint32_t dwFlags) = 0;
  // pszDescription: a UTF-16 string with its terminator (within the item).
  virtual std::uint32_t SignHash(CoreHandle hProv, CoreHandle hHash, std::uint32_t dwKeySpec,
                                 const std::uint8_t* pszDescription, std::uint32_t dwFlags, std::uint8_t* pbSignature,
                                 std::uint32_t* pcbSignature) = 0;
  virtual std::uint32_t VerifySignature(CoreHandle hProv, CoreHandle hHash, const std::uint8_t* pbSignature,
                                        std::uint32_t cbSignature, CoreHandle hPubKey,
                                        const std::uint8_t* pszDescription, std::uint32_t dwFlags) = 0;
  virtual std::uint32_t Encrypt(CoreHandle hProv, CoreHandle hKey, CoreHandle hHash, std::uint32_t bFinal,
                                std::uint32_t dwFlags, std::uint8_t* pbData, std::uint32_t* pcbData,
                                std::uint32_t cbBuffer) = 0;
  virtual std::uint32_t Decrypt(CoreHandle hProv, CoreHandle hKey, CoreHandle hHash, std::uint32_t bFinal,
                                std::uint32_t dwFlags, std::uint8_t* pbData, std::uint32_t* pcbData) = 0;
};

struct SServed {
  CWipedBytes reply;
  // The request was refused as malformed: the reply is its header only and
  // the connection is closed after it.
  bool bClose = false;
  // False: the request goes on in a later turn (a large random draw), with
  // the same request and progress; there is no reply yet.
  bool bDone = true;
  // Not run (bDone false): it needs the token, which the caller said it
  // does not hold.
  bool bNeedsToken = false;
};

// What a request served in turns has done so far, kept by its connection
// between the turns (wiped: random bytes may become a key).
struct SRequestProgress {
  CWipedBytes drawn;
};

// The header-only reply that refuses a request; the connection is closed
// after it, which tells the client the reply is whole.
CWipedBytes ErrorReply(std::uint32_t uOp, std::uint32_t uError);
// A reply that refuses a request on a connection that stays open: the
// header, then every item of the operation's reply, each a zero DWORD or an
// absent buffer, so that the client reads it whole without a close, as it
// reads the core's own failures. Header-only for an unknown operation.
CWipedBytes RefusalReply(std::uint32_t uOp, std::uint32_t uError);

// Zero bytes a request's copy keeps after its items: a core operation that
// reads a fixed length from a short item (a 64-byte IV, a DWORD) reads
// zeros, never past the copy.
constexpr std::size_t kRequestPadding = 256;

// Serves whole requests with a provider core, keeping the table of the
// objects it handed out.
//
// An id names one object of the core for the object's life, and nothing
// after: every object the server hands to the core's release or destroy is
// forgotten with it, whatever the core answers (the core lets a context go
// before it refuses a flag it does not know, as the platform forgets a
// handle whatever the provider answers), and a context's keys and hashes
// are forgotten with it (the core frees them with their context). A key or
// hash reaches the core's destroy only with the context it came from, so
// that what the server forgets is what the core let go. Should an object
// still go without the server seeing it, the core hands its address out
// again for the next object: the id still naming that address is then
// forgotten before the new object gets an id of its own, so an old id never
// reaches a newer object, of this process or another.
//
// Threads. m_tableLock guards the table (m_objects, m_processes,
// m_handles, m_uNextId): every look and every change takes it, whichever
// thread makes it, so the table holds whatever lock the caller keeps over
// the core. It is held for table work alone, never across a call into the
// core (which may show a dialog for a while), so a look waits at most for
// one change. NeedsToken, ProcessHasObjects, ProcessObjectCount and
// ObjectCount may be called from any thread at any time (the worker
// classes its connections' requests while the token-work thread serves).
// Serve and ReleaseProcessObjects call into the core: the caller lets one
// thread at a time run them (the server's core lock, which the thread
// whose call shows a dialog leaves for the dialog's call: CoreHandOver.h),
// for the core's sake, not the table's.
class CRequestDispatcher {
 public:
  explicit CRequestDispatcher(IServerCore& core) : m_core(core) {}

  // Runs one whole request of process uPid, or its next turn, its items
  // read from a copy with kRequestPadding zero bytes after them; returns
  // the reply, or bDone false with *pProgress kept for the next turn.
  // bTokenHeld false: the caller holds no device lock, and a request that
  // needs the token (NeedsToken, as the object table stands now: a
  // release classed before its context gained keys or hashes) is not run
  // but answered bNeedsToken. One thread at a time (see Threads).
  SServed Serve(std::uint32_t uOp, const zimo::csp::wire::SParsed& request, std::uint32_t uPid,
                SRequestProgress* pProgress, bool bTokenHeld = true);
  // Whether serving the request may reach a token, or the list of tokens
  // the process's other threads change: only such a request waits for the
  // device lock. The rest answer from the server's own tables and the
  // configuration: a context without a token (no container named, none
  // made or deleted), its release while it holds no keys or hashes (or of
  // an id naming no context of the process), and the provider's fixed
  // parameters. Reads only the request's values. Any thread.
  bool NeedsToken(std::uint32_t uOp, const zimo::csp::wire::SParsed& request, std::uint32_t uPid) const;

  // Releases up to nMaxObjects of the objects that process uPid obtained
  // and still holds (a context's hashes, then its keys, then the context)
  // and, with the last of them, the core's PIN state for it: the process
  // ended. True when nothing of it is left; false when the rest waits for
  // another call, so that a process that ended holding thousands of
  // objects holds the worker a slice at a time. Each call runs inside
  // Enter/Leave of the core when there is something to release, and costs
  // what it releases, whatever the other processes hold. One thread at a
  // time, as Serve.
  bool ReleaseProcessObjects(std::uint32_t uPid, std::size_t nMaxObjects = static_cast<std::size_t>(-1));
  // Objects, or PIN state the core keeps for the process. Any thread (the
  // core's PIN state is the core's to guard).
  bool ProcessHasObjects(std::uint32_t uPid) const;
  // The objects the process holds now. Any thread.
  std::size_t ProcessObjectCount(std::uint32_t uPid) const;
  // Every process's objects. Any thread.
  std::size_t ObjectCount() const;

 private:
  enum class EKind { Prov, Key, Hash };
  struct SObject {
    EKind eKind;
    CoreHandle uHandle;
    std::uint32_t uPid;
    std::uint32_t uProvId;  // keys and hashes: the context they came from
    bool bTokenless;        // contexts: made with no token behind them
    // Contexts: the ids of their hashes and of their keys, so that a
    // context's release costs what it holds.
    std::unordered_set<std::uint32_t> hashes;
    std::unordered_set<std::uint32_t> keys;
  };
  // What one process holds, so that its release and its count cost what it
  // holds, not what every process holds.
  struct SProcessObjects {
    std::unordered_set<std::uint32_t> contexts;
    // Keys and hashes a core made with no context of the process behind
    // them (ours makes none): forgotten with the process, with nothing to
    // destroy them through.
    std::unordered_set<std::uint32_t> loose;
    std::size_t nObjects = 0;
  };
  // The caller holds m_tableLock.
  std::uint32_t NewId();
  const SObject* Find(std::uint32_t uId) const;
  // The object uId when it is of this kind and process, else null.
  SObject* FindOwn(std::uint32_t uId, EKind eKind, std::uint32_t uPid);
  const SObject* FindOwn(std::uint32_t uId, EKind eKind, std::uint32_t uPid) const;
  // Take m_tableLock themselves.
  CoreHandle Resolve(std::uint32_t uId, EKind eKind, std::uint32_t uPid) const;
  // The core handle of key or hash uId to destroy through context uProvId:
  // its own when it came from that context, else a value no registry holds.
  CoreHandle ResolveChild(std::uint32_t uId, EKind eKind, std::uint32_t uProvId, std::uint32_t uPid) const;
  // The caller holds m_tableLock.
  std::size_t CountOf(std::uint32_t uPid) const;
  bool AtObjectCap(std::uint32_t uPid) const { return CountOf(uPid) >= kMaxProcessObjects; }
  // NeedsToken, for a caller holding m_tableLock.
  bool NeedsTokenHere(std::uint32_t uOp, const zimo::csp::wire::SParsed& request, std::uint32_t uPid) const;
  // Each takes m_tableLock for its look and change.
  std::uint32_t Register(EKind eKind, CoreHandle uHandle, std::uint32_t uPid, std::uint32_t uProvId,
                         bool bTokenless = false);
  // Forgets object uId when it is of this kind and process (a context with
  // its keys and hashes).
  void Forget(std::uint32_t uId, EKind eKind, std::uint32_t uPid);
  // Under m_tableLock: forgets uId, whatever it is (a context with its
  // keys and hashes).
  void Drop(std::uint32_t uId);
  void Erase(std::uint32_t uId, SProcessObjects& process);
  // Destroys one of the context's hashes (or, with none left, one of its
  // keys) through the core, and forgets it; false when it holds none. The
  // table lock is taken for the look and the change, not across the core.
  bool DestroyOneChild(std::uint32_t uProvId);
  void DestroyChildren(std::uint32_t uProvId);
  SServed Run(std::uint32_t uOp, const zimo::csp::wire::SParsed& request, std::uint32_t uPid, bool bToken,
              SRequestProgress* pProgress);

  // The bytes of a random draw's next turn: kRandomTurnBytes, or fewer
  // (whole token commands, one at least) when the last draw's pace
  // (m_dRandomMicrosPerByte) would take it past kTurnBudgetMs.
  std::uint32_t RandomTurnBytes() const;

  IServerCore& m_core;
  // The token's pace at the last random draw that came back whole, in
  // microseconds a byte (0: none yet). Serve's, which runs one call at a
  // time (the server's core lock).
  double m_dRandomMicrosPerByte = 0;
  mutable std::mutex m_tableLock;
  std::unordered_map<std::uint32_t, SObject> m_objects;
  std::unordered_map<std::uint32_t, SProcessObjects> m_processes;
  // Which id names each core handle held: a handle handed out again means
  // the object the old id named is gone.
  std::unordered_map<CoreHandle, std::uint32_t> m_handles;
  std::uint32_t m_uNextId = 0x00010001;
};

// A connection's bytes as they come, and the whole requests in them. The
// bytes are wiped as they are served or dropped (a request may carry a PIN
// or a key envelope).
class CRequestReader {
 public:
  enum class EState { Empty, Partial, Whole, Malformed };
  // One request: its id and the largest items a message may carry.
  static constexpr std::size_t kMaxRequestBytes =
      zimo::csp::wire::kRequestHeaderBytes + zimo::csp::wire::kMaxItemBytes;

  // ullNow: when the bytes came, on a clock that never goes back.
  void Append(std::span<const std::uint8_t> bytes, std::uint64_t ullNow);
  std::size_t Size() const { return m_pending.size(); }
  // When the first byte of the first request came (0: nothing pending).
  // Taking a request never makes what follows it younger: a request's
  // deadline runs from its own first byte, however long the one before it
  // waited.
  std::uint64_t FirstByteTime() const { return m_arrivals.empty() ? 0 : m_arrivals.front().ullTime; }
  // The operation id of the first request (0 when not yet here).
  std::uint32_t Operation() const;
  // What the first request is: still coming, whole, or no request at all
  // (an unknown id, a bad item, more bytes than a request may hold).
  EState Examine() const;
  // As Examine, in the same one reading; a whole request's items are left
  // in *pParsed, read in place for a look at their values before it is
  // taken (valid until the reader changes).
  EState Peek(zimo::csp::wire::SParsed* pParsed) const;
  // Takes the first request (Examine said Whole) out: a copy of its items
  // with kRequestPadding zero bytes after them, read into *pParsed.
  // False when the copy cannot be allocated.
  bool Take(CWipedBytes* pCopy, zimo::csp::wire::SParsed* pParsed);
  // Forgets everything (wiped).
  void Clear() {
    CWipedBytes().swap(m_pending);
    m_arrivals.clear();
  }

 private:
  // The pieces as they came: where each ends in the pending bytes, and
  // when it came. A client that sends a byte at a time makes a piece of
  // every byte; past kMaxArrivals the newest piece grows instead, keeping
  // the older time, so a request can only seem older than it is.
  struct SArrival {
    std::size_t cbEnd;
    std::uint64_t ullTime;
  };
  static constexpr std::size_t kMaxArrivals = 32;
  CWipedBytes m_pending;
  std::vector<SArrival> m_arrivals;
};

// The worker's view of one connection, for choosing whom to serve and which
// connection leaves its slot for another. Process ids name the client
// processes.
struct SConnectionView {
  bool bAssigned = false;
  std::uint32_t uPid = 0;
  // A whole request (or one served in turns) waits to be served, and no
  // reply is going out.
  bool bReady = false;
  // May leave its slot for another process's connection: no reply of it is
  // going out, and no request of it is with the core thread. A request
  // served in turns may leave between two of its turns: what it has done
  // goes with its connection.
  bool bMayGiveWay = false;
  // When its last request was answered, or it was accepted.
  std::uint64_t ullLastServed = 0;
  // Its ready request may reach a token: it waits for the device lock.
  bool bNeedsToken = false;
  // Its ready request is served in turns and has had one at least (a
  // random draw part-way).
  bool bInTurns = false;
};
constexpr std::size_t kNoConnection = static_cast<std::size_t>(-1);

// The worker's time shared by process, not by connection nor by request:
// each client process's recent use (the time its turns took, each halved for every half-life of the turns' clock since)
// decides, and the ready process that used it least goes next (of equals,
// the first after the process served last); of its ready connections the
// first at or after the one served last, so each is served in turn, but
// for a request served in turns (a random draw part-way), which goes on
// before another of its kind starts: a process's draws end one after
// another, each within its own turns, not all together at the end. A
// process that asks little thus goes right after the turn in service,
// before the processes that keep the worker busy, however many there are,
// however many connections they hold and however costly their turns; those
// share the worker's time equally. The turns' clock is the caller's: the
// server's stops while another process holds the device lock and token
// work waits, so that processes the lock held off do not seem to have
// asked little once it is free, while a pause of everybody wears all use
// away. A process seen for the first time starts at the mean
// use of the processes known, so that new processes get no turn ahead of
// one that asked less. One thread.
//
// A process's use is kept in two parts, by what its turns needed: the
// token's work (the core thread's turns) and the questions that need no
// token (the worker's). A request is ordered by its process's use of its
// own kind. An application that asks the provider's name ten times a
// second beside its signatures used, all told, as much as each of 100
// processes drawing random bytes: its signature's steps then waited behind
// theirs, and its one connection left its slot to them, past the bound.
// Kept apart, its questions do not push its token work back, and a process
// that floods questions gains no token turn by them: they are charged to
// its questions, which go behind everybody else's.
//
// The bound this keeps for a request among busy processes, in fixed terms.
// N processes that always have a request ready are N sharers. A process
// that uses no more than its share waits, from the moment its request is
// whole, for the turn in service and then for at most
// kTurnsAheadPerBusyProcess turns of each other busy process; where
// connections outnumber the slots, for at most one turn more before a slot
// is set aside for it (CSlotClaims): TurnsAhead(N) turns in all. A turn is
// one request, or up to kRandomTurnBytes of a larger random draw, and is
// not cut short; its budget is kTurnBudgetMs (a draw's turn is 16 token
// commands, or as many fewer as the token's pace at the last draw fits in
// the budget; a signature's token work is one turn), and the server traces
// a turn of token work that takes longer (a key's making may: its process is charged
// the whole time, and waits the longer for its next turn). A draw's turn
// is never cut below one command, which on a loaded machine may alone take
// longer than the budget: a turn lasts the longer of kTurnBudgetMs and one
// token command. So an honest request among N busy processes waits at most
// TurnsAhead(N) such turns, and a signature (four requests) four times
// that. A
// request that needs the token also waits, besides its turns, for the
// device lock while another process holds it: at most kMaxLockWaitMs from
// its first byte or from when the lock was found held, whichever is later;
// it is then refused as busy.
constexpr std::uint32_t kTurnsAheadPerBusyProcess = 1;
constexpr std::uint32_t kMaxLockWaitMs = 10000;
constexpr std::uint32_t kTurnBudgetMs = 50;
constexpr std::uint64_t TurnsAhead(std::uint64_t nBusy) { return kTurnsAheadPerBusyProcess * nBusy + 2; }
class CProcessTurns {
 public:
  // How long on the turns' clock halves a process's use, in the unit of
  // the times and costs given.
  static constexpr std::uint64_t kDefaultHalfLife = 2000000;  // 2 s in microseconds
  explicit CProcessTurns(std::uint64_t ullHalfLife = kDefaultHalfLife) : m_dHalfLife(static_cast<double>(ullHalfLife)) {}

  // The connection to serve next, of the ready ones (only those needing no
  // token when bTokenlessOnly: the token-work thread has a job): one that
  // needs the token first when any does, each kind by its processes' use
  // of that kind alone; processes seen for the first time are noted.
  // kNoConnection when none is ready.
  std::size_t Pick(std::span<const SConnectionView> connections, bool bTokenlessOnly);
  // Connection k of process uPid was served a turn that took ullCost of
  // the worker's time (whatever it was for: a turn that needed no token
  // costs its time too, or a process that only asks questions would always
  // have the least use), charged to the part of its kind (bToken: token
  // work), and ended at ullNow on the turns' clock (which never goes
  // back). A process forgotten as ended since its pick is not charged, nor
  // noted again.
  void Served(std::size_t k, std::uint32_t uPid, std::uint64_t ullCost, std::uint64_t ullNow, bool bToken);
  // Process uPid is no longer watched (it holds no connection nor object)
  // or, bEnded, it ended. An ended process is forgotten at once: its id
  // may come again as a new process. Another is forgotten once its use has
  // decayed to the mean, so that leaving and coming back buys no earlier
  // turn than staying would have.
  void Forget(std::uint32_t uPid, bool bEnded);
  std::size_t ProcessCount() const { return m_uses.size(); }
  // Process uPid's recent use of one kind (bToken: token work), or of both
  // together, on the scale the processes compare on (one not seen yet:
  // none; it starts at the mean at its first pick).
  double UseOf(std::uint32_t uPid, bool bToken) const;
  double UseOf(std::uint32_t uPid) const { return UseOf(uPid, true) + UseOf(uPid, false); }
  // The mean use of one kind of the processes watched, on the same scale.
  double MeanUse(bool bToken) const { return MeanWeight(0, bToken); }
  // The same of the watched processes served that kind at all: what a
  // process that asks questions beside its token work is weighed against,
  // where the others ask none.
  double MeanUseOfUsers(bool bToken) const;
  // Process uPid's use of one kind against MeanUseOfUsers of that kind (0:
  // none of it), so that claims of either kind compare.
  double ShareOf(std::uint32_t uPid, bool bToken) const;
  // Process uPid's use of both kinds together against the mean of the
  // watched processes' (0: none).
  double ShareOf(std::uint32_t uPid) const;

 private:
  // A process's use, kept scaled to the time m_ullBase: its use at any
  // time t is dWeight / 2^((t - base) / half-life), so that all decay
  // alike and compare exactly without being brought up to date. Of token
  // work [1], of questions [0].
  struct SUse {
    std::uint32_t uPid;
    std::array<double, 2> dWeight;
    bool bUnwatched;
    // Served a turn of that kind since it was first seen: a newcomer's
    // starting use makes it no user of a kind (MeanUseOfUsers).
    std::array<bool, 2> bServed;
  };
  double Scale(std::uint64_t ullNow) const;
  double MeanWeight(std::uint32_t uExcept, bool bToken) const;
  SUse* Find(std::uint32_t uPid);
  void DropDecayed();

  double m_dHalfLife;
  std::uint64_t m_ullBase = 0;
  std::vector<SUse> m_uses;
  std::uint32_t m_uLastPid = 0;
  std::size_t m_nCursor = 0;
};

// The listener's choice of whom to admit next among the connections it
// took in and has not admitted yet: by process in turn, as the worker
// serves requests, not in the order they came. The process admitted least
// lately goes next (one never admitted, or not since it was forgotten,
// first; of equals the connection that came first), so a process that
// connects once waits for at most about one admission of each other
// process with connections waiting, however many connections those keep
// coming. One thread.
class CAdmissionTurns {
 public:
  // The index, in pendingPids (the waiting connections' processes in the
  // order they came; 0: not known), of the connection to admit next;
  // kNoConnection when none waits. Processes with nothing waiting are
  // forgotten once more are remembered than wait.
  std::size_t Pick(std::span<const std::uint32_t> pendingPids);
  // A connection of process uPid was admitted, or refused.
  void Admitted(std::uint32_t uPid) { m_lastAdmitted[uPid] = ++m_ullAdmissions; }

 private:
  std::uint64_t m_ullAdmissions = 0;
  std::unordered_map<std::uint32_t, std::uint64_t> m_lastAdmitted;
};

// Every slot is taken and connections without one claim one (their whole
// request came): a slot is set aside for one of them. Nothing is closed to
// make room: the connection that leaves its slot goes back among those
// without one, its bytes with it, and claims a slot again when its next
// request is whole, so no request is dropped and no client reconnects.
//
// The claimant is the process holding the fewest slots; of those, one that
// never had a request in a slot (its first call); else the process with the
// fewest whole requests waiting, then the one of the least share (a process
// whose use decayed while it waited without a slot seems to ask little, yet
// has a request whole on each of its connections; what a process has waiting
// says how much it asks now). The connection that leaves its slot is one with
// nothing ready (of the process holding the most slots, then the one answered
// longest ago); else one whose whole request waits, of a process whose use of
// that request's kind is more than the claimant's and than the mean of the
// processes served that kind (of those, the process holding the most slots,
// then of the most use): a busy process never takes a slot from a process
// that asks less, nor from one within its share of its kind (a signer among
// processes asking questions is the one process of its kind). At most one
// slot is set aside per turn served (while any slot has a request ready), so
// connections that change places cost the server no more than the turns it
// serves; while every ready request waits for token work held up (the device
// lock kept elsewhere, a dialog up), one more goes, for a claim that needs no
// token of a process holding no slot, from a process holding more than one:
// its own turn, served at once, is the one that counts. One thread (the
// worker's).
class CSlotClaims {
 public:
  // The claimant among the processes of the connections that claim
  // (claims, not empty), and the connection (in connections) that leaves
  // its slot for it; kNoConnection when none may leave now.
  struct SChoice {
    std::uint32_t uClaimant = 0;
    std::size_t kSetAside = kNoConnection;
  };
  // A claim: its process, and whether its request needs the token (not known:
  // its process's use of both kinds together counts); nWhole: how many of its
  // process's connections without a slot have a whole request (0: not known,
  // counted as one). Claims are listed in the order their connections came to
  // wait without a slot.
  struct SClaim {
    std::uint32_t uPid = 0;
    std::optional<bool> bNeedsToken;
    std::uint32_t nWhole = 0;
  };
  // Of the claims holding as many slots, a first call; else the process with
  // the fewest whole requests waiting, then the one of the least share (of
  // equals, the one listed first). A share is the lesser of its claim's kind's
  // and of both kinds' (CProcessTurns::ShareOf): a process's questions do not
  // push its token work's claim back, nor do few others' questions make its
  // own seem many.
  // bTokenlessOnly: only requests that need no token can be served now
  // (the token-work thread has a job, as CProcessTurns::Pick's): then,
  // with one slot set aside since the last turn and nothing in the slots
  // to serve now, a claim that needs no token, of a process holding no
  // slot, goes without waiting for a turn, taking the slot of a process
  // holding more than one.
  SChoice Choose(std::span<const SConnectionView> connections, std::span<const SClaim> claims,
                 const CProcessTurns& turns, bool bTokenlessOnly = false) const;
  // The claims Choose weighs, from one per connection that claims a slot
  // (in the order they came to wait; nWhole not read): each process once
  // for each kind, where its first such connection came, with nWhole the
  // count of its connections that claim.
  static std::vector<SClaim> ClaimsOf(std::span<const SClaim> waiting);
  // A connection left its slot; a turn was served.
  void SetAside() { ++m_nSetAsideSinceTurn; }
  void TurnServed() { m_nSetAsideSinceTurn = 0; }

 private:
  std::uint32_t m_nSetAsideSinceTurn = 0;
};

// Who may connect: a process of this process's user and session, holding
// fewer connections than it may, that was there before the connection
// was made.
struct SPeerProcess {
  bool bKnown = false;
  std::uint32_t uPid = 0;
  std::uint32_t uSession = 0;
  std::vector<std::uint8_t> userSid;
  // When the process started, and when the connection's client end was
  // made, on the system's clock (0: not known). An end older than the
  // process was made by an earlier process of the same id: the one that
  // made it ended (having handed the connection on), and its id went to
  // another, which the owner table now names.
  std::uint64_t ullStartTime = 0;
  std::uint64_t ullConnectionMade = 0;
  // How far the system's clock has been set back meanwhile, in the same
  // units (as the server measured it: the clock less a monotonic one, at
  // its highest, less now). Both times are the clock's: a connection made
  // after the clock was set back carries a time earlier than the start of
  // a process that began before, so it counts as older only by more than
  // this.
  std::uint64_t ullClockSetBack = 0;
};
enum class EAdmission { Admitted, UnknownPeer, OtherUser, TooManyConnections, OlderThanProcess };
EAdmission DecideAdmission(const SPeerProcess& peer, const SPeerProcess& self, std::uint32_t nHeld,
                           std::uint32_t nMaxPerProcess);

}  // namespace zimo::server
