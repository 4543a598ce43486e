// The handlers: each whole request runs its provider-core operation and
// gives one reply.
//
// Handles on the wire are ids of the table below, never the core's
// addresses: an id names an object of one kind obtained by one process, and
// any other process (or a value of another kind) reaches the core as a
// value no registry holds, so the core answers 87 as for any stale handle.
#include <zimo/manager/server/RequestDispatch.h>
#include <zimo/csp/wire/ProvParams.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

namespace zimo::server {
namespace wire = zimo::csp::wire;
namespace {

// A value that is never an object's address: what a foreign or unknown id
// reaches the core as.
constexpr CoreHandle kUnknownHandle = ~CoreHandle{0};
// Reply data is capped so that the reply's items fit one message.
constexpr std::uint32_t kMaxReplyData = wire::kMaxItemBytes - 24;

// A buffer item claiming cbClaim bytes (capped), of which the first cbHave
// come from pb and the rest are zeros: a required length larger than the
// server's buffer still reaches the caller as a length.
void ReplyBuffer(wire::CMessageWriter& writer, const std::uint8_t* pb, std::uint32_t cbHave, std::uint32_t cbClaim) {
  if (pb == nullptr) {
    writer.Buffer(nullptr, 0);
    return;
  }
  cbClaim = std::min(cbClaim, kMaxReplyData);
  if (cbClaim <= cbHave) {
    writer.Buffer(pb, cbClaim);
    return;
  }
  CWipedBytes padded(cbClaim, 0);
  std::memcpy(padded.data(), pb, cbHave);
  writer.Buffer(padded.data(), cbClaim);
}

// Strings must end inside their item: a narrow name with its NUL (and, with
// the option flag, the option list with its closing empty string), a wide
// description with its wide NUL.
bool NarrowStringEnds(const wire::SItem& item, bool bOptionList) {
  if (!item.bPresent) return true;
  if (item.cb == 0 || item.pb[item.cb - 1] != 0) return false;
  if (!bOptionList) return true;
  return item.cb >= 2 && item.pb[item.cb - 2] == 0;
}

bool WideStringEnds(const wire::SItem& item) {
  if (!item.bPresent) return true;
  return item.cb >= 2 && item.cb % 2 == 0 && item.pb[item.cb - 1] == 0 && item.pb[item.cb - 2] == 0;
}

const std::uint8_t* Data(const wire::SItem& item) { return item.bPresent ? item.pb : nullptr; }

// The operations whose success hands the caller a new object (their reply
// is its id).
bool MakesObject(std::uint32_t uOp) {
  switch (static_cast<wire::EOp>(uOp)) {
    case wire::EOp::AcquireContext:
    case wire::EOp::GenKey:
    case wire::EOp::DeriveKey:
    case wire::EOp::GetUserKey:
    case wire::EOp::DuplicateKey:
    case wire::EOp::ImportKey:
    case wire::EOp::CreateHash:
    case wire::EOp::DuplicateHash:
      return true;
    default:
      return false;
  }
}

// The get family, ExportKey and SignHash: an output buffer only when the
// caller wants the data, at most what a reply can carry.
struct SOutput {
  CWipedBytes buffer;
  bool bWanted = false;
  std::uint32_t cbLength = 0;
  std::uint8_t* Data() { return bWanted ? buffer.data() : nullptr; }
};

bool PrepareOutput(const wire::SItem& mark, std::uint32_t uLength, SOutput* pOut) {
  pOut->bWanted = mark.bPresent;
  pOut->cbLength = std::min(uLength, kMaxReplyData);
  if (!pOut->bWanted) return true;
  try {
    pOut->buffer.assign(std::max<std::uint32_t>(pOut->cbLength, 1), 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void ReplyOutput(wire::CMessageWriter& writer, SOutput& out) {
  ReplyBuffer(writer, out.Data(), static_cast<std::uint32_t>(out.buffer.size()), out.cbLength);
  writer.Dword(out.cbLength);
}

// Leaves the core's request scope on every way out.
class CEntered {
 public:
  CEntered(IServerCore& core, std::uint32_t uOp, std::uint32_t uPid, bool bToken)
      : m_core(core), m_uRefusal(m_core.Enter(uOp, uPid, bToken)) {}
  ~CEntered() { m_core.Leave(); }
  CEntered(const CEntered&) = delete;
  CEntered& operator=(const CEntered&) = delete;
  // 0, or the answer of a request that may not run now.
  std::uint32_t Refusal() const { return m_uRefusal; }

 private:
  IServerCore& m_core;
  std::uint32_t m_uRefusal;
};

}  // namespace

CWipedBytes ErrorReply(std::uint32_t uOp, std::uint32_t uError) {
  wire::CMessageWriter writer(wire::ReplyId(uOp), uError);
  return writer.Take();
}

CWipedBytes RefusalReply(std::uint32_t uOp, std::uint32_t uError) {
  wire::CMessageWriter writer(wire::ReplyId(uOp), uError);
  if (const wire::SOperation* pOp = wire::FindOperation(uOp); pOp != nullptr) {
    for (const char chKind : pOp->reply) {
      if (chKind == 'D') {
        writer.Dword(0);
      } else {
        writer.Buffer(nullptr, 0);
      }
    }
  }
  return writer.Take();
}

std::uint32_t CRequestDispatcher::NewId() {
  for (;;) {
    const std::uint32_t uId = m_uNextId++;
    if (m_uNextId == 0) m_uNextId = 1;
    if (uId != 0 && !m_objects.contains(uId)) return uId;
  }
}

const CRequestDispatcher::SObject* CRequestDispatcher::Find(std::uint32_t uId) const {
  const auto it = m_objects.find(uId);
  return it != m_objects.end() ? &it->second : nullptr;
}

const CRequestDispatcher::SObject* CRequestDispatcher::FindOwn(std::uint32_t uId, EKind eKind,
                                                               std::uint32_t uPid) const {
  const SObject* p = uId != 0 ? Find(uId) : nullptr;
  return p != nullptr && p->eKind == eKind && p->uPid == uPid ? p : nullptr;
}

CRequestDispatcher::SObject* CRequestDispatcher::FindOwn(std::uint32_t uId, EKind eKind, std::uint32_t uPid) {
  return const_cast<SObject*>(std::as_const(*this).FindOwn(uId, eKind, uPid));
}

// The core handle for a wire value: 0 stays 0 (none), an id of this kind
// and process gives its object, anything else a value no registry holds.
CoreHandle CRequestDispatcher::Resolve(std::uint32_t uId, EKind eKind, std::uint32_t uPid) const {
  if (uId == 0) return 0;
  const std::lock_guard lock(m_tableLock);
  const SObject* p = FindOwn(uId, eKind, uPid);
  return p != nullptr ? p->uHandle : kUnknownHandle;
}

CoreHandle CRequestDispatcher::ResolveChild(std::uint32_t uId, EKind eKind, std::uint32_t uProvId,
                                            std::uint32_t uPid) const {
  if (uId == 0) return 0;
  const std::lock_guard lock(m_tableLock);
  const SObject* p = FindOwn(uId, eKind, uPid);
  return p != nullptr && p->uProvId != 0 && p->uProvId == uProvId ? p->uHandle : kUnknownHandle;
}

std::size_t CRequestDispatcher::CountOf(std::uint32_t uPid) const {
  const auto it = m_processes.find(uPid);
  return it != m_processes.end() ? it->second.nObjects : 0;
}

std::size_t CRequestDispatcher::ProcessObjectCount(std::uint32_t uPid) const {
  const std::lock_guard lock(m_tableLock);
  return CountOf(uPid);
}

std::size_t CRequestDispatcher::ObjectCount() const {
  const std::lock_guard lock(m_tableLock);
  return m_objects.size();
}

std::uint32_t CRequestDispatcher::Register(EKind eKind, CoreHandle uHandle, std::uint32_t uPid,
                                           std::uint32_t uProvId, bool bTokenless) {
  if (uHandle == 0) return 0;
  const std::lock_guard lock(m_tableLock);
  // The core hands an address out again only once its object is gone:
  // whatever id still names it names nothing now (a context's keys and
  // hashes went with it).
  if (const auto it = m_handles.find(uHandle); it != m_handles.end()) Drop(it->second);
  const std::uint32_t uId = NewId();
  SProcessObjects& process = m_processes[uPid];
  if (eKind == EKind::Prov) {
    process.contexts.insert(uId);
    uProvId = 0;
  } else if (SObject* pProv = FindOwn(uProvId, EKind::Prov, uPid)) {
    (eKind == EKind::Hash ? pProv->hashes : pProv->keys).insert(uId);
  } else {
    process.loose.insert(uId);
    uProvId = 0;
  }
  ++process.nObjects;
  m_objects.emplace(uId, SObject{eKind, uHandle, uPid, uProvId, bTokenless, {}, {}});
  m_handles[uHandle] = uId;
  return uId;
}

void CRequestDispatcher::Forget(std::uint32_t uId, EKind eKind, std::uint32_t uPid) {
  const std::lock_guard lock(m_tableLock);
  if (FindOwn(uId, eKind, uPid) != nullptr) Drop(uId);
}

// One object out of every index but its context's sets (the caller's).
void CRequestDispatcher::Erase(std::uint32_t uId, SProcessObjects& process) {
  const auto it = m_objects.find(uId);
  if (it == m_objects.end()) return;
  if (const auto itHandle = m_handles.find(it->second.uHandle); itHandle != m_handles.end() && itHandle->second == uId) {
    m_handles.erase(itHandle);
  }
  m_objects.erase(it);
  --process.nObjects;
}

void CRequestDispatcher::Drop(std::uint32_t uId) {
  const auto it = m_objects.find(uId);
  if (it == m_objects.end()) return;
  SObject& object = it->second;
  const std::uint32_t uPid = object.uPid;
  const auto itProcess = m_processes.find(uPid);
  if (itProcess == m_processes.end()) return;  // every object is its process's
  SProcessObjects& process = itProcess->second;
  if (object.eKind == EKind::Prov) {
    // The core frees a context's keys and hashes with it: their ids go too.
    for (const std::unordered_set<std::uint32_t>* pChildren : {&object.hashes, &object.keys}) {
      for (const std::uint32_t uChild : *pChildren) Erase(uChild, process);
    }
    process.contexts.erase(uId);
  } else if (SObject* pProv = FindOwn(object.uProvId, EKind::Prov, uPid)) {
    (object.eKind == EKind::Hash ? pProv->hashes : pProv->keys).erase(uId);
  } else {
    process.loose.erase(uId);
  }
  Erase(uId, process);
  if (process.nObjects == 0) m_processes.erase(itProcess);
}

// Through the core, so that each reaches its token while the context still
// exists; hashes before keys, as a hash may be made with a key. Forgotten
// whatever the core answers: it was handed the pair it made.
bool CRequestDispatcher::DestroyOneChild(std::uint32_t uProvId) {
  bool bHash = false;
  std::uint32_t uChild = 0;
  std::uint32_t uPid = 0;
  CoreHandle uProvHandle = 0;
  CoreHandle uChildHandle = 0;
  {
    const std::lock_guard lock(m_tableLock);
    const auto it = m_objects.find(uProvId);
    if (it == m_objects.end()) return false;
    const SObject& prov = it->second;
    bHash = !prov.hashes.empty();
    if (!bHash && prov.keys.empty()) return false;
    uChild = bHash ? *prov.hashes.begin() : *prov.keys.begin();
    uChildHandle = m_objects.at(uChild).uHandle;
    uProvHandle = prov.uHandle;
    uPid = prov.uPid;
  }
  if (bHash) {
    m_core.DestroyHash(uProvHandle, uChildHandle);
  } else {
    m_core.DestroyKey(uProvHandle, uChildHandle);
  }
  Forget(uChild, bHash ? EKind::Hash : EKind::Key, uPid);
  return true;
}

void CRequestDispatcher::DestroyChildren(std::uint32_t uProvId) {
  while (DestroyOneChild(uProvId)) {
  }
}

bool CRequestDispatcher::ProcessHasObjects(std::uint32_t uPid) const {
  if (m_core.HoldsProcessState(uPid)) return true;
  const std::lock_guard lock(m_tableLock);
  return m_processes.contains(uPid);
}

bool CRequestDispatcher::ReleaseProcessObjects(std::uint32_t uPid, std::size_t nMaxObjects) {
  if (!ProcessHasObjects(uPid)) return true;
  CEntered entered(m_core, 0, uPid, true);
  for (std::size_t nReleased = 0; nReleased < nMaxObjects; ++nReleased) {
    std::uint32_t uProv = 0;
    {
      const std::lock_guard lock(m_tableLock);
      const auto it = m_processes.find(uPid);
      if (it == m_processes.end()) break;
      SProcessObjects& process = it->second;
      if (!process.loose.empty()) {
        Drop(*process.loose.begin());
        continue;
      }
      if (process.contexts.empty()) break;  // never: every object is a context's, or loose
      uProv = *process.contexts.begin();
    }
    if (DestroyOneChild(uProv)) continue;
    CoreHandle uProvHandle = 0;
    {
      const std::lock_guard lock(m_tableLock);
      const SObject* pProv = FindOwn(uProv, EKind::Prov, uPid);
      if (pProv == nullptr) continue;  // gone meanwhile: nothing to release
      uProvHandle = pProv->uHandle;
    }
    m_core.ReleaseContext(uProvHandle, 0);
    Forget(uProv, EKind::Prov, uPid);
  }
  {
    const std::lock_guard lock(m_tableLock);
    if (m_processes.contains(uPid)) return false;
  }
  m_core.ForgetProcess(uPid);
  return true;
}

SServed CRequestDispatcher::Serve(std::uint32_t uOp, const wire::SParsed& request, std::uint32_t uPid,
                                  SRequestProgress* pProgress, bool bTokenHeld) {
  const auto& it = request.items;
  auto D = [&](std::size_t i) { return it[i].uValue; };
  SServed served;
  auto refuse = [&](std::uint32_t uError) {
    served.reply = ErrorReply(uOp, uError);
    served.bClose = true;
    return served;
  };
  // Checks that need no lock come first: a refused request never waits.
  switch (static_cast<wire::EOp>(uOp)) {
    case wire::EOp::AcquireContext:
      if (!NarrowStringEnds(it[0], (D(1) & kAcquireOptions) != 0)) return refuse(wire::kInvalidData);
      break;
    case wire::EOp::SetProvParam:
      if ((D(1) == kParamKeyExchangePin || D(1) == kParamSignaturePin || D(1) == kParamDefaultDevicePin) &&
          !NarrowStringEnds(it[2], false)) {
        return refuse(wire::kInvalidData);
      }
      break;
    case wire::EOp::SetKeyParam:
      // A certificate is exactly one DER element: the core reads as many
      // bytes as its header says, which must be the bytes that came.
      if (D(2) == kParamCertificate && it[3].bPresent &&
          wire::DerElementLength(std::span(it[3].pb, it[3].cb)) != it[3].cb) {
        return refuse(wire::kInvalidData);
      }
      break;
    case wire::EOp::SignHash:
      if (!WideStringEnds(it[3])) return refuse(wire::kInvalidData);
      break;
    case wire::EOp::VerifySignature:
      if (!WideStringEnds(it[4])) return refuse(wire::kInvalidData);
      break;
    default:
      if (wire::FindOperation(uOp) == nullptr) return refuse(wire::kInvalidData);
      break;
  }
  // A process at its cap gets no further object, and its request reaches
  // neither the core nor a token.
  bool bAtCap = false;
  bool bToken = false;
  {
    const std::lock_guard lock(m_tableLock);
    bAtCap = MakesObject(uOp) && AtObjectCap(uPid);
    bToken = !bAtCap && NeedsTokenHere(uOp, request, uPid);
  }
  if (bAtCap) {
    wire::CMessageWriter writer(wire::ReplyId(uOp), kNoMemory);
    writer.Dword(0);
    served.reply = writer.Take();
    return served;
  }
  if (bToken && !bTokenHeld) {
    served.bDone = false;
    served.bNeedsToken = true;
    return served;
  }
  CEntered entered(m_core, uOp, uPid, bToken);
  if (entered.Refusal() != 0) {
    CWipedBytes().swap(pProgress->drawn);
    return refuse(entered.Refusal());
  }
  return Run(uOp, request, uPid, bToken, pProgress);
}

bool CRequestDispatcher::NeedsToken(std::uint32_t uOp, const wire::SParsed& request, std::uint32_t uPid) const {
  const std::lock_guard lock(m_tableLock);
  return NeedsTokenHere(uOp, request, uPid);
}

bool CRequestDispatcher::NeedsTokenHere(std::uint32_t uOp, const wire::SParsed& request, std::uint32_t uPid) const {
  const auto& it = request.items;
  if (MakesObject(uOp) && AtObjectCap(uPid)) return false;  // refused unrun
  switch (static_cast<wire::EOp>(uOp)) {
    case wire::EOp::AcquireContext: {
      // No name (or an empty one) and nothing to make or delete: a context
      // with no token behind it.
      const bool bNoName = !it[0].bPresent || it[0].cb == 0 || it[0].pb[0] == 0;
      return !bNoName || (it[1].uValue & (kAcquireNewKeySet | kAcquireDeleteKeySet)) != 0;
    }
    case wire::EOp::ReleaseContext: {
      const SObject* p = FindOwn(it[0].uValue, EKind::Prov, uPid);
      if (p == nullptr) return false;
      // Its keys and hashes go with it, each through its token.
      return !p->bTokenless || !p->hashes.empty() || !p->keys.empty();
    }
    case wire::EOp::GetProvParam:
      return !wire::FixedProvParam(it[1].uValue);
    default:
      return true;
  }
}

SServed CRequestDispatcher::Run(std::uint32_t uOp, const wire::SParsed& request, std::uint32_t uPid, bool bToken,
                                SRequestProgress* pProgress) {
  const auto& it = request.items;
  auto D = [&](std::size_t i) { return it[i].uValue; };
  auto Prov = [&](std::size_t i) { return Resolve(D(i), EKind::Prov, uPid); };
  auto Key = [&](std::size_t i) { return Resolve(D(i), EKind::Key, uPid); };
  auto Hash = [&](std::size_t i) { return Resolve(D(i), EKind::Hash, uPid); };
  SServed served;
  auto refuse = [&](std::uint32_t uError) {
    served.reply = ErrorReply(uOp, uError);
    served.bClose = true;
    return served;
  };
  // The reply's header takes the operation's last error.
  auto reply = [&](std::uint32_t uError, auto&& writeItems) {
    wire::CMessageWriter writer(wire::ReplyId(uOp), uError);
    writeItems(writer);
    served.reply = writer.Take();
    return served;
  };
  auto none = [](wire::CMessageWriter&) {};
  auto newObject = [&](EKind eKind, CoreHandle uHandle, std::uint32_t uError, std::uint32_t uProvId) {
    const std::uint32_t uId = uError == 0 ? Register(eKind, uHandle, uPid, uProvId) : 0;
    return reply(uError, [&](wire::CMessageWriter& w) { w.Dword(uId); });
  };

  switch (static_cast<wire::EOp>(uOp)) {
    case wire::EOp::AcquireContext: {
      CoreHandle hProv = 0;
      const std::uint32_t u = m_core.AcquireContext(&hProv, reinterpret_cast<const char*>(Data(it[0])), D(1));
      const std::uint32_t uId = u == 0 ? Register(EKind::Prov, hProv, uPid, 0, !bToken) : 0;
      return reply(u, [&](wire::CMessageWriter& w) { w.Dword(uId); });
    }
    case wire::EOp::ReleaseContext: {
      std::uint32_t u = 0;
      CoreHandle hProv = 0;
      {
        const std::lock_guard lock(m_tableLock);
        if (const SObject* p = FindOwn(D(0), EKind::Prov, uPid)) hProv = p->uHandle;
      }
      if (hProv != 0) {
        DestroyChildren(D(0));
        // Gone whatever the core answers: it lets the context go before it
        // looks at the flags.
        u = m_core.ReleaseContext(hProv, D(1));
        Forget(D(0), EKind::Prov, uPid);
      } else {
        u = m_core.ReleaseContext(Prov(0), D(1));
      }
      return reply(u, none);
    }
    case wire::EOp::SetProvParam:
      return reply(m_core.SetProvParam(Prov(0), D(1), Data(it[2]), D(3)), none);
    case wire::EOp::GetProvParam: {
      SOutput out;
      if (!PrepareOutput(it[2], D(3), &out)) return refuse(wire::kOutOfMemory);
      const std::uint32_t u = m_core.GetProvParam(Prov(0), D(1), out.Data(), &out.cbLength, D(4));
      return reply(u, [&](wire::CMessageWriter& w) { ReplyOutput(w, out); });
    }
    case wire::EOp::GenRandom: {
      // More than a piece would hold every other client up while the token
      // draws it: the client asks in pieces.
      const std::uint32_t cbWanted = D(1);
      if (cbWanted > wire::kMaxRandomRequestBytes) {
        return reply(kBadLength, [&](wire::CMessageWriter& w) { w.Buffer(nullptr, 0); });
      }
      // A piece is drawn a turn at a time. Reserved whole at the first
      // turn, so that the bytes drawn are never copied (and left behind)
      // by a reallocation.
      CWipedBytes& drawn = pProgress->drawn;
      if (drawn.empty()) drawn.reserve(std::max<std::uint32_t>(cbWanted, 1));
      const std::size_t cbBefore = std::min<std::size_t>(drawn.size(), cbWanted);
      const auto cbTurn = static_cast<std::uint32_t>(std::min<std::size_t>(cbWanted - cbBefore, RandomTurnBytes()));
      drawn.resize(std::max<std::size_t>(cbBefore + cbTurn, 1), 0);
      // A request for none still reaches the core, which answers for it.
      const auto start = std::chrono::steady_clock::now();
      const std::uint32_t u = m_core.GenRandom(Prov(0), cbTurn, drawn.data() + cbBefore);
      if (u == 0 && cbTurn != 0) {
        const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
        m_dRandomMicrosPerByte = took.count() / cbTurn;
      }
      if (u == 0 && cbBefore + cbTurn < cbWanted) {
        served.bDone = false;
        return served;
      }
      CWipedBytes random;
      random.swap(drawn);
      // A failed draw answers as many zeros as were asked for, as a draw
      // in one piece did: nothing drawn before it goes out.
      if (u != 0) std::fill(random.begin(), random.end(), std::uint8_t{0});
      random.resize(std::max<std::uint32_t>(cbWanted, 1), 0);
      return reply(u, [&](wire::CMessageWriter& w) { w.Buffer(random.data(), cbWanted); });
    }
    case wire::EOp::GenKey: {
      CoreHandle hKey = 0;
      const std::uint32_t u = m_core.GenKey(Prov(0), D(1), D(2), &hKey);
      return newObject(EKind::Key, hKey, u, D(0));
    }
    case wire::EOp::DeriveKey: {
      CoreHandle hKey = 0;
      const std::uint32_t u = m_core.DeriveKey(Prov(0), D(1), Hash(2), D(3), &hKey);
      return newObject(EKind::Key, hKey, u, D(0));
    }
    case wire::EOp::GetUserKey: {
      CoreHandle hKey = 0;
      const std::uint32_t u = m_core.GetUserKey(Prov(0), D(1), &hKey);
      return newObject(EKind::Key, hKey, u, D(0));
    }
    case wire::EOp::DuplicateKey: {
      CoreHandle hKey = 0;
      const std::uint32_t u = m_core.DuplicateKey(Prov(0), Key(1), D(2), &hKey);
      return newObject(EKind::Key, hKey, u, D(0));
    }
    case wire::EOp::DestroyKey: {
      // A key of another context reaches the core as a stale one would;
      // its own context's destroy lets it go whatever the core answers.
      const CoreHandle hKey = ResolveChild(D(1), EKind::Key, D(0), uPid);
      const std::uint32_t u = m_core.DestroyKey(Prov(0), hKey);
      if (hKey != 0 && hKey != kUnknownHandle) Forget(D(1), EKind::Key, uPid);
      return reply(u, none);
    }
    case wire::EOp::SetKeyParam:
      return reply(m_core.SetKeyParam(Prov(0), Key(1), D(2), Data(it[3]), it[3].cb, D(4)), none);
    case wire::EOp::GetKeyParam: {
      SOutput out;
      if (!PrepareOutput(it[3], D(4), &out)) return refuse(wire::kOutOfMemory);
      const std::uint32_t u = m_core.GetKeyParam(Prov(0), Key(1), D(2), out.Data(), &out.cbLength, D(5));
      return reply(u, [&](wire::CMessageWriter& w) { ReplyOutput(w, out); });
    }
    case wire::EOp::ExportKey: {
      SOutput out;
      if (!PrepareOutput(it[5], D(6), &out)) return refuse(wire::kOutOfMemory);
      const std::uint32_t u = m_core.ExportKey(Prov(0), Key(1), Key(2), D(3), D(4), out.Data(), &out.cbLength);
      return reply(u, [&](wire::CMessageWriter& w) { ReplyOutput(w, out); });
    }
    case wire::EOp::ImportKey: {
      // The server's own copy of the blob, pointed at its own copy of the
      // envelope; whatever address the sender put there is gone.
      CWipedBytes blob(Data(it[1]) != nullptr ? it[1].pb : nullptr,
                       Data(it[1]) != nullptr ? it[1].pb + it[1].cb : nullptr);
      const std::size_t cbBlob = blob.size();
      blob.resize(cbBlob + 64, 0);
      const std::uint32_t uCheck =
          wire::PointBlobAtEnvelope(std::span(blob.data(), cbBlob), reinterpret_cast<std::uintptr_t>(Data(it[4])),
                                    it[4].cb, wire::kRecordPointerWidth);
      if (uCheck != 0) return reply(uCheck, [&](wire::CMessageWriter& w) { w.Dword(0); });
      CoreHandle hKey = 0;
      const std::uint32_t u = m_core.ImportKey(Prov(0), it[1].bPresent ? blob.data() : nullptr,
                                               static_cast<std::uint32_t>(cbBlob), Key(2), D(3), &hKey);
      return newObject(EKind::Key, hKey, u, D(0));
    }
    case wire::EOp::CreateHash: {
      CoreHandle hHash = 0;
      const std::uint32_t u = m_core.CreateHash(Prov(0), D(1), Key(2), D(3), &hHash);
      return newObject(EKind::Hash, hHash, u, D(0));
    }
    case wire::EOp::DuplicateHash: {
      CoreHandle hHash = 0;
      const std::uint32_t u = m_core.DuplicateHash(Prov(0), Hash(1), D(2), &hHash);
      return newObject(EKind::Hash, hHash, u, D(0));
    }
    case wire::EOp::DestroyHash: {
      const CoreHandle hHash = ResolveChild(D(1), EKind::Hash, D(0), uPid);
      const std::uint32_t u = m_core.DestroyHash(Prov(0), hHash);
      if (hHash != 0 && hHash != kUnknownHandle) Forget(D(1), EKind::Hash, uPid);
      return reply(u, none);
    }
    case wire::EOp::SetHashParam:
      return reply(m_core.SetHashParam(Prov(0), Hash(1), D(2), Data(it[3]), D(4)), none);
    case wire::EOp::GetHashParam: {
      SOutput out;
      if (!PrepareOutput(it[3], D(4), &out)) return refuse(wire::kOutOfMemory);
      const std::uint32_t u = m_core.GetHashParam(Prov(0), Hash(1), D(2), out.Data(), &out.cbLength, D(5));
      return reply(u, [&](wire::CMessageWriter& w) { ReplyOutput(w, out); });
    }
    case wire::EOp::HashData:
      return reply(m_core.HashData(Prov(0), Hash(1), Data(it[2]), it[2].cb, D(3)), none);
    case wire::EOp::HashSessionKey:
      return reply(m_core.HashSessionKey(Prov(0), Hash(1), Key(2), D(3)), none);
    case wire::EOp::SignHash: {
      SOutput out;
      if (!PrepareOutput(it[5], D(6), &out)) return refuse(wire::kOutOfMemory);
      const std::uint32_t u =
          m_core.SignHash(Prov(0), Hash(1), D(2), Data(it[3]), D(4), out.Data(), &out.cbLength);
      return reply(u, [&](wire::CMessageWriter& w) { ReplyOutput(w, out); });
    }
    case wire::EOp::VerifySignature:
      return reply(m_core.VerifySignature(Prov(0), Hash(1), Data(it[2]), it[2].cb, Key(3), Data(it[4]), D(5)), none);
    case wire::EOp::Encrypt: {
      // An absent buffer asks for the length alone, the data length coming
      // where the buffer size goes. The caller's buffer size is a claim: the
      // work buffer holds what a reply can carry, and all of the data.
      const bool bLengthOnly = !it[5].bPresent;
      const std::uint32_t cbBuffer = bLengthOnly ? 0 : std::min(D(6), kMaxReplyData);
      CWipedBytes work;
      try {
        work.assign(static_cast<std::size_t>(std::max(cbBuffer, it[5].cb)) + 1, 0);
      } catch (const std::bad_alloc&) {
        return refuse(wire::kOutOfMemory);
      }
      if (it[5].bPresent) std::memcpy(work.data(), it[5].pb, it[5].cb);
      std::uint32_t cbData = bLengthOnly ? D(6) : it[5].cb;
      const std::uint32_t u = m_core.Encrypt(Prov(0), Key(1), Hash(2), D(3), D(4),
                                             it[5].bPresent ? work.data() : nullptr, &cbData, cbBuffer);
      // A size query is answered with the length alone: zeros as long as
      // the answer would have let a 60-byte request fetch a megabyte.
      if (bLengthOnly) {
        return reply(u, [&](wire::CMessageWriter& w) { w.AbsentBuffer(std::min(cbData, kMaxReplyData)); });
      }
      return reply(u, [&](wire::CMessageWriter& w) {
        ReplyBuffer(w, work.data(), static_cast<std::uint32_t>(work.size()), cbData);
      });
    }
    case wire::EOp::Decrypt: {
      CWipedBytes work(static_cast<std::size_t>(it[5].cb) + 1, 0);
      if (it[5].bPresent) std::memcpy(work.data(), it[5].pb, it[5].cb);
      std::uint32_t cbData = it[5].cb;
      const std::uint32_t u =
          m_core.Decrypt(Prov(0), Key(1), Hash(2), D(3), D(4), it[5].bPresent ? work.data() : nullptr, &cbData);
      return reply(u, [&](wire::CMessageWriter& w) {
        ReplyBuffer(w, work.data(), static_cast<std::uint32_t>(work.size()), cbData);
      });
    }
  }
  return refuse(wire::kInvalidData);
}

// ---------------------------------------------------------------- reading

void CRequestReader::Append(std::span<const std::uint8_t> bytes, std::uint64_t ullNow) {
  if (bytes.empty()) return;
  m_pending.insert(m_pending.end(), bytes.begin(), bytes.end());
  if (m_arrivals.size() < kMaxArrivals) {
    m_arrivals.push_back({m_pending.size(), ullNow});
  } else {
    m_arrivals.back().cbEnd = m_pending.size();
  }
}

std::uint32_t CRequestReader::Operation() const {
  return m_pending.size() >= wire::kRequestHeaderBytes ? wire::LoadWord(m_pending.data()) : 0;
}

CRequestReader::EState CRequestReader::Examine() const {
  wire::SParsed parsed;
  return Peek(&parsed);
}

CRequestReader::EState CRequestReader::Peek(wire::SParsed* pParsed) const {
  if (m_pending.empty()) return EState::Empty;
  if (m_pending.size() < wire::kRequestHeaderBytes) return EState::Partial;
  const wire::SOperation* pOperation = wire::FindOperation(Operation());
  if (pOperation == nullptr) return EState::Malformed;
  *pParsed = wire::ReadItems(std::span(m_pending).subspan(wire::kRequestHeaderBytes), pOperation->request,
                             wire::EReadMode::Strict);
  switch (pParsed->eResult) {
    case wire::EParse::Complete:
      return EState::Whole;
    case wire::EParse::Malformed:
      return EState::Malformed;
    case wire::EParse::NeedMore:
      break;
  }
  return m_pending.size() >= kMaxRequestBytes ? EState::Malformed : EState::Partial;
}

bool CRequestReader::Take(CWipedBytes* pCopy, wire::SParsed* pParsed) {
  const wire::SOperation* pOperation = wire::FindOperation(Operation());
  if (pOperation == nullptr) return false;
  const std::span<const std::uint8_t> items = std::span(m_pending).subspan(wire::kRequestHeaderBytes);
  const std::size_t cbUsed = wire::ReadItems(items, pOperation->request, wire::EReadMode::Strict).cbUsed;
  try {
    pCopy->assign(cbUsed + kRequestPadding, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::memcpy(pCopy->data(), items.data(), cbUsed);
  // What follows moves to a buffer of its own; the old one is wiped as it
  // goes, the taken request with it.
  CWipedBytes rest(m_pending.begin() + static_cast<std::ptrdiff_t>(wire::kRequestHeaderBytes + cbUsed),
                   m_pending.end());
  m_pending.swap(rest);
  // The pieces wholly taken go; the rest count from the new start, the
  // first keeping the time of the piece it came in.
  const std::size_t cbTaken = wire::kRequestHeaderBytes + cbUsed;
  std::erase_if(m_arrivals, [&](const SArrival& a) { return a.cbEnd <= cbTaken; });
  for (SArrival& a : m_arrivals) a.cbEnd -= cbTaken;
  *pParsed = wire::ReadItems(std::span(pCopy->data(), cbUsed), pOperation->request, wire::EReadMode::Strict);
  return true;
}

// A turn's bytes at the last draw's pace fit in the budget the bound of
// the turns is stated in: where the token's commands come back slowly (a
// machine whose every process waits for a core, Wine's server among
// them), sixteen of them took longer, and every request among many busy
// processes waited past that bound.
std::uint32_t CRequestDispatcher::RandomTurnBytes() const {
  if (m_dRandomMicrosPerByte <= 0) return kRandomTurnBytes;
  const double dFits = static_cast<double>(kTurnBudgetMs) * 1000.0 / m_dRandomMicrosPerByte;
  const auto cbFits = static_cast<std::uint32_t>(std::min<double>(dFits, kRandomTurnBytes));
  return std::max(cbFits / kRandomCommandBytes * kRandomCommandBytes, kRandomCommandBytes);
}

// ---------------------------------------------------------------- fairness

double CProcessTurns::Scale(std::uint64_t ullNow) const {
  const double dElapsed = ullNow > m_ullBase ? static_cast<double>(ullNow - m_ullBase) : 0.0;
  return std::exp2(dElapsed / m_dHalfLife);
}

double CProcessTurns::MeanWeight(std::uint32_t uExcept, bool bToken) const {
  double dSum = 0;
  std::size_t n = 0;
  for (const SUse& use : m_uses) {
    if (use.uPid == uExcept || use.bUnwatched) continue;
    dSum += use.dWeight[bToken];
    ++n;
  }
  return n != 0 ? dSum / static_cast<double>(n) : 0.0;
}

CProcessTurns::SUse* CProcessTurns::Find(std::uint32_t uPid) {
  const auto it = std::find_if(m_uses.begin(), m_uses.end(), [&](const SUse& u) { return u.uPid == uPid; });
  return it != m_uses.end() ? &*it : nullptr;
}

std::size_t CProcessTurns::Pick(std::span<const SConnectionView> connections, bool bTokenlessOnly) {
  auto eligible = [&](const SConnectionView& c) { return c.bAssigned && c.bReady && !(bTokenlessOnly && c.bNeedsToken); };
  // Newcomers first take their place at the mean of those known before
  // them.
  const std::array<double, 2> dMean{MeanWeight(0, false), MeanWeight(0, true)};
  for (const SConnectionView& c : connections) {
    if (c.bAssigned && c.bReady && Find(c.uPid) == nullptr) m_uses.push_back({c.uPid, dMean, false, {}});
  }
  // Token work first while it may go: it runs on the token-work thread,
  // which has nothing else to do, and a question waits for it only as long
  // as the one turn. Each kind is ordered by its own use alone: a signer
  // among processes asking questions is one of them, not the process
  // whose use of its kind is a hundred times theirs (a step's token work
  // against a question's), and its steps waited for that use to decay,
  // 25-57 s a signature.
  const bool bTokenFirst = !bTokenlessOnly && std::any_of(connections.begin(), connections.end(), [&](const auto& c) {
    return eligible(c) && c.bNeedsToken;
  });
  // Every use decays alike: the order needs no bringing up to date.
  // The connection: of the least use of its request's kind, then the
  // first after the process served last (by id, wrapping), then the first
  // at or after the connection served last.
  auto rotated = [&](std::uint32_t uPid) { return uPid - m_uLastPid - 1; };
  const std::size_t n = connections.size();
  std::size_t kBest = kNoConnection;
  double dBest = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = (m_nCursor + i) % n;
    const SConnectionView& c = connections[k];
    if (!eligible(c) || c.bNeedsToken != bTokenFirst) continue;
    const double dUse = Find(c.uPid)->dWeight[c.bNeedsToken];
    if (kBest == kNoConnection || dUse < dBest ||
        (dUse == dBest && rotated(c.uPid) < rotated(connections[kBest].uPid))) {
      kBest = k;
      dBest = dUse;
    }
  }
  if (kBest == kNoConnection || connections[kBest].bInTurns) return kBest;
  // Of the process's requests of that kind, one served in turns goes on
  // before another starts: its turns come one a turn of its process, not
  // one a turn of each of its connections in turn. (Taken in turn, each of
  // 100 processes' two 2 KB draws went on a turn at a time together, and
  // none ended within two minutes.)
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = (m_nCursor + i) % n;
    const SConnectionView& c = connections[k];
    if (eligible(c) && c.bInTurns && c.uPid == connections[kBest].uPid && c.bNeedsToken == connections[kBest].bNeedsToken) {
      return k;
    }
  }
  return kBest;
}

void CProcessTurns::Served(std::size_t k, std::uint32_t uPid, std::uint64_t ullCost, std::uint64_t ullNow,
                           bool bToken) {
  // A turn too short for the clock still counts: a flood of them adds up.
  ullCost = std::max<std::uint64_t>(ullCost, 1);
  // Far enough from the base, the weights are brought to a new one before
  // they grow past what a double holds.
  double dScale = Scale(ullNow);
  if (dScale > 0x1p256) {
    for (SUse& use : m_uses) {
      for (double& dWeight : use.dWeight) dWeight /= dScale;
    }
    m_ullBase = ullNow;
    dScale = 1.0;
  }
  m_uLastPid = uPid;
  m_nCursor = k + 1;
  // Every process served was noted at its pick; one unknown now was
  // forgotten since, as it ended while its turn was out (with the core
  // thread). Noted again, nothing would ever forget it.
  SUse* pUse = Find(uPid);
  if (pUse == nullptr) return;
  pUse->dWeight[bToken] += static_cast<double>(ullCost) * dScale;
  pUse->bServed[bToken] = true;
  pUse->bUnwatched = false;
  DropDecayed();
}

void CProcessTurns::Forget(std::uint32_t uPid, bool bEnded) {
  if (bEnded) {
    std::erase_if(m_uses, [&](const SUse& u) { return u.uPid == uPid; });
    return;
  }
  if (SUse* pUse = Find(uPid)) pUse->bUnwatched = true;
  DropDecayed();
}

// An unwatched process is forgotten once neither part of its use is above
// the mean of that part.
void CProcessTurns::DropDecayed() {
  std::vector<std::uint32_t> decayed;
  for (const SUse& use : m_uses) {
    if (use.bUnwatched && use.dWeight[0] <= MeanWeight(use.uPid, false) &&
        use.dWeight[1] <= MeanWeight(use.uPid, true)) {
      decayed.push_back(use.uPid);
    }
  }
  std::erase_if(m_uses, [&](const SUse& u) { return std::find(decayed.begin(), decayed.end(), u.uPid) != decayed.end(); });
}

double CProcessTurns::MeanUseOfUsers(bool bToken) const {
  double dSum = 0;
  std::size_t n = 0;
  for (const SUse& use : m_uses) {
    if (use.bUnwatched || !use.bServed[bToken] || use.dWeight[bToken] <= 0) continue;
    dSum += use.dWeight[bToken];
    ++n;
  }
  return n != 0 ? dSum / static_cast<double>(n) : 0.0;
}

double CProcessTurns::ShareOf(std::uint32_t uPid, bool bToken) const {
  const double dMean = MeanUseOfUsers(bToken);
  return dMean > 0 ? UseOf(uPid, bToken) / dMean : 0.0;
}

double CProcessTurns::ShareOf(std::uint32_t uPid) const {
  const double dMean = MeanUse(false) + MeanUse(true);
  return dMean > 0 ? UseOf(uPid) / dMean : 0.0;
}

double CProcessTurns::UseOf(std::uint32_t uPid, bool bToken) const {
  const auto it = std::find_if(m_uses.begin(), m_uses.end(), [&](const SUse& u) { return u.uPid == uPid; });
  return it != m_uses.end() ? it->dWeight[bToken] : 0.0;
}

std::vector<CSlotClaims::SClaim> CSlotClaims::ClaimsOf(std::span<const SClaim> waiting) {
  std::unordered_map<std::uint32_t, std::uint32_t> whole;
  for (const SClaim& w : waiting) ++whole[w.uPid];
  std::vector<SClaim> claims;
  for (const SClaim& w : waiting) {
    if (std::none_of(claims.begin(), claims.end(), [&](const SClaim& c) {
          return c.uPid == w.uPid && c.bNeedsToken == w.bNeedsToken;
        })) {
      claims.push_back({w.uPid, w.bNeedsToken, whole[w.uPid]});
    }
  }
  return claims;
}

CSlotClaims::SChoice CSlotClaims::Choose(std::span<const SConnectionView> connections, std::span<const SClaim> claims,
                                         const CProcessTurns& turns, bool bTokenlessOnly) const {
  SChoice choice;
  if (claims.empty()) return choice;
  // The pace (one slot set aside a turn served) waits for a turn that is
  // coming. With a set-aside since the last turn, every request in the
  // slots needing the token and the token work held up (the device lock
  // kept elsewhere, a dialog up), no turn comes for seconds: a question of
  // a process without a slot then waited out the lock's hold, 2 s, and a
  // dialog left up holds token work longer. One more goes then, for such a
  // question alone: served at once, it is the turn that lets the next one
  // go. Not for a process holding a slot, whose questions are served there
  // (a flood's claims, let through so, took a signer's slot again and
  // again while it waited for the lock), nor twice before a turn.
  const bool bAnyReady =
      std::any_of(connections.begin(), connections.end(), [](const SConnectionView& c) { return c.bAssigned && c.bReady; });
  const bool bAnyServable = std::any_of(connections.begin(), connections.end(), [&](const SConnectionView& c) {
    return c.bAssigned && c.bReady && !(bTokenlessOnly && c.bNeedsToken);
  });
  const bool bStalled = m_nSetAsideSinceTurn == 1 && bAnyReady && !bAnyServable;
  auto held = [&](std::uint32_t uPid) {
    return std::count_if(connections.begin(), connections.end(),
                         [&](const SConnectionView& c) { return c.bAssigned && c.uPid == uPid; });
  };
  auto eligible = [&](const SClaim& claim) {
    return !bStalled || (claim.bNeedsToken && !*claim.bNeedsToken && held(claim.uPid) == 0);
  };
  if (std::none_of(claims.begin(), claims.end(), eligible)) return choice;
  // The claimant holding the fewest slots (a process whose connections
  // fill slots waits behind one that has none); of those, a process that
  // never had a request in a slot first (its first call); else the
  // process with the fewest whole requests waiting, then the one of the
  // least share: a process whose use decayed while it waited without a
  // slot seems to ask little, yet has a request whole on each of its
  // connections; one that asks now and then has one. Only more processes
  // buy more such claims, each holding a slot at most before it weighs as
  // one that holds one. A share is the lesser of the claim's kind's and of
  // both kinds': a process asking a question now and then is one of few
  // that ask questions at all, so by that kind alone it seemed to ask more
  // than busy processes whose token use decayed while they waited without
  // a slot. (A process's only connection set aside whole once kept its
  // place before the claims after it: among processes asking on one
  // connection each, every one of them kept such a place, and an honest
  // call waited behind all of them. A signer within its share is no longer
  // set aside, below, and the signers' cases hold without it.)
  struct SRanked {
    std::ptrdiff_t nHeld;
    bool bFirstCall;
    std::uint32_t nWhole;
    double dUse;
  };
  std::vector<SRanked> ranked;
  ranked.reserve(claims.size());
  std::ptrdiff_t nFewestHeld = -1;
  for (std::size_t i = 0; i < claims.size(); ++i) {
    const SClaim& claim = claims[i];
    const double dUse = claim.bNeedsToken
                            ? std::min(turns.ShareOf(claim.uPid, *claim.bNeedsToken), turns.ShareOf(claim.uPid))
                            : turns.UseOf(claim.uPid);
    // A claim that may not go now ranks with none.
    ranked.push_back({eligible(claim) ? held(claim.uPid) : -1, turns.UseOf(claim.uPid) == 0,
                      std::max<std::uint32_t>(claim.nWhole, 1), dUse});
    if (ranked[i].nHeld >= 0) nFewestHeld = nFewestHeld < 0 ? ranked[i].nHeld : std::min(nFewestHeld, ranked[i].nHeld);
  }
  std::size_t iClaimant = kNoConnection;
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    const SRanked& r = ranked[i];
    if (r.nHeld != nFewestHeld) continue;
    if (iClaimant == kNoConnection) {
      iClaimant = i;
      continue;
    }
    const SRanked& best = ranked[iClaimant];
    if (best.bFirstCall) continue;
    if (r.bFirstCall || r.nWhole < best.nWhole || (r.nWhole == best.nWhole && r.dUse < best.dUse)) iClaimant = i;
  }
  choice.uClaimant = claims[iClaimant].uPid;
  if (m_nSetAsideSinceTurn != 0 && bAnyReady && !bStalled) return choice;
  // That one more takes no process's only slot: a signer's request waiting
  // there for the lock, set aside so for the claims of processes asking
  // questions, took its slot back with the next turn and lost it again at
  // once, and waited parked, not for its turn, 20 s and more.
  const bool bOneMore = m_nSetAsideSinceTurn != 0 && bAnyReady;
  auto mayLeave = [&](const SConnectionView& c) {
    return c.bAssigned && c.bMayGiveWay && c.uPid != choice.uClaimant && (!bOneMore || held(c.uPid) > 1);
  };
  // Nothing ready first: of the process holding the most slots, the one
  // answered longest ago.
  std::ptrdiff_t nBestHeld = 0;
  for (std::size_t k = 0; k < connections.size(); ++k) {
    const SConnectionView& c = connections[k];
    if (!mayLeave(c) || c.bReady) continue;
    const std::ptrdiff_t nHeld = held(c.uPid);
    if (choice.kSetAside == kNoConnection || nHeld > nBestHeld ||
        (nHeld == nBestHeld && c.ullLastServed < connections[choice.kSetAside].ullLastServed)) {
      choice.kSetAside = k;
      nBestHeld = nHeld;
    }
  }
  if (choice.kSetAside != kNoConnection) return choice;
  // Else a request that waits, of a process whose use of its request's
  // kind is more than the claimant's of that kind: of those, the one
  // holding the most slots, then of the most use, then answered longest
  // ago. (By use alone, a process calling on its one connection was the
  // one to leave its slot whenever it had used a little more than each of
  // many busy processes of two, and then waited for a slot behind all
  // their claims as well as for its turn. By both kinds together, an
  // application's questions beside its signatures made its signature's
  // steps leave the slot to processes drawing random bytes: every other
  // connection was in the middle of a draw.) The claimant counts as using
  // at least the mean: one that waits without a slot is not served, and
  // its use decays as if it asked little, as a process the device lock
  // holds off would; a process drawing random bytes that waited so took
  // the slot of one signing within its share.
  double dBest = 0;
  std::ptrdiff_t nMostHeld = 0;
  for (std::size_t k = 0; k < connections.size(); ++k) {
    const SConnectionView& c = connections[k];
    if (!mayLeave(c)) continue;
    // The mean is of the processes served that kind: a signer among
    // processes asking questions is the one process of its kind, at its
    // mean, not above the mean of everybody's token work (which the
    // questions' processes, using none, brought down), and its step waiting
    // in its slot for the token-work thread left it for every claim.
    const double dUse = turns.UseOf(c.uPid, c.bNeedsToken);
    const double dClaimantUse = turns.UseOf(choice.uClaimant, c.bNeedsToken);
    if (dUse <= std::max(dClaimantUse, turns.MeanUseOfUsers(c.bNeedsToken))) continue;
    const std::ptrdiff_t nHeld = held(c.uPid);
    const bool bBetter =
        choice.kSetAside == kNoConnection || nHeld > nMostHeld ||
        (nHeld == nMostHeld && (dUse > dBest || (dUse == dBest && c.ullLastServed <
                                                                      connections[choice.kSetAside].ullLastServed)));
    if (bBetter) {
      choice.kSetAside = k;
      dBest = dUse;
      nMostHeld = nHeld;
    }
  }
  return choice;
}

// ---------------------------------------------------------------- admission

std::size_t CAdmissionTurns::Pick(std::span<const std::uint32_t> pendingPids) {
  // Those with nothing waiting are of no use to the order beyond a while:
  // forgotten, they come back as new, which is where a process that was
  // not admitted lately stands anyway.
  if (m_lastAdmitted.size() > 2 * pendingPids.size() + 64) {
    std::erase_if(m_lastAdmitted, [&](const auto& entry) {
      return std::find(pendingPids.begin(), pendingPids.end(), entry.first) == pendingPids.end();
    });
  }
  std::size_t kBest = kNoConnection;
  std::uint64_t ullBest = 0;
  for (std::size_t k = 0; k < pendingPids.size(); ++k) {
    const auto it = m_lastAdmitted.find(pendingPids[k]);
    const std::uint64_t ullLast = it != m_lastAdmitted.end() ? it->second : 0;
    if (kBest == kNoConnection || ullLast < ullBest) {
      kBest = k;
      ullBest = ullLast;
    }
  }
  return kBest;
}

EAdmission DecideAdmission(const SPeerProcess& peer, const SPeerProcess& self, std::uint32_t nHeld,
                           std::uint32_t nMaxPerProcess) {
  if (!peer.bKnown || peer.uPid == 0) return EAdmission::UnknownPeer;
  if (peer.userSid.empty() || peer.userSid != self.userSid || peer.uSession != self.uSession) {
    return EAdmission::OtherUser;
  }
  if (peer.ullConnectionMade != 0 && peer.ullConnectionMade + peer.ullClockSetBack < peer.ullStartTime) {
    return EAdmission::OlderThanProcess;
  }
  if (nHeld >= nMaxPerProcess) return EAdmission::TooManyConnections;
  return EAdmission::Admitted;
}

}  // namespace zimo::server
