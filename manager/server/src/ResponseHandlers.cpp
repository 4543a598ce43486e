// The response handlers: each whole request runs its provider-core
// operation under the device lock and gives one reply.
//
// Handles on the wire are ids of the table below, never the core's
// addresses: an id names an object of one kind obtained by one process, and
// any other process (or a value of another kind) reaches the core as a
// value no registry holds, so the core answers 87 as for any stale handle.
#include <zimo/CSPConfiguration.h>
#include <zimo/CSPDeviceLock.h>
#include <zimo/CSPTrace.h>
#include <zimo/csp/KeyContainer.h>
#include <zimo/csp/ProviderCore.h>

#include <algorithm>
#include <iterator>
#include <cstring>
#include <new>

#include "ServerInternal.h"

namespace zimo::server {
namespace wire = zimo::csp::wire;
namespace {

enum class EKind { Prov, Key, Hash };

struct SObject {
  DWORD dwId;
  EKind eKind;
  ULONG_PTR uHandle;
  DWORD dwPid;
  DWORD dwProvId;  // keys and hashes: the context they came from
};

// Only the worker thread serves requests and releases connections, so the
// table needs no lock of its own.
std::vector<SObject> g_objects;
DWORD g_dwNextId = 0x00010001;

// The handlers' names, the names of their trace scopes, in operation order.
constexpr const wchar_t* kHandlerNames[] = {
    L"CPCoreAcquireContextResponse", L"CPCoreReleaseContextResponse", L"CPCoreSetProvParamResponse",
    L"CPCoreGetProvParamResponse",   L"CPCoreGenRandomResponse",      L"CPCoreGenKeyResponse",
    L"CPCoreDeriveKeyResponse",      L"CPCoreGetUserKeyResponse",     L"CPCoreDuplicateKeyResponse",
    L"CPCoreDestroyKeyResponse",     L"CPCoreSetKeyParamResponse",    L"CPCoreGetKeyParamResponse",
    L"CPCoreExportKeyResponse",      L"CPCoreImportKeyResponse",      L"CPCoreCreateHashResponse",
    L"CPCoreDuplicateHashResponse",  L"CPCoreDestroyHashResponse",    L"CPCoreSetHashParamResponse",
    L"CPCoreGetHashParamResponse",   L"CPCoreHashDataResponse",       L"CPCoreHashSessionKeyResponse",
    L"CPCoreSignHashResponse",       L"CPCoreVerifySignatrureResponse", L"CPCoreEncryptResponse",
    L"CPCoreDecryptResponse"};

const wchar_t* HandlerName(std::uint32_t uOp) {
  const std::uint32_t uIndex = uOp / 0x10 - 1;
  return uOp % 0x10 == 0 && uIndex < std::size(kHandlerNames) ? kHandlerNames[uIndex] : L"DispatchMessageW";
}

// A value that is never an object's address: what a foreign or unknown id
// reaches the core as.
constexpr ULONG_PTR kUnknownHandle = ~ULONG_PTR{0};
// Reply data is capped so that the reply's items fit one message.
constexpr std::uint32_t kMaxReplyData = wire::kMaxItemBytes - 24;
constexpr HRESULT kBadLength = static_cast<HRESULT>(0x80090004u);  // NTE_BAD_LEN

DWORD NewId() {
  for (;;) {
    const DWORD dwId = g_dwNextId++;
    if (g_dwNextId == 0) g_dwNextId = 1;
    if (dwId != 0 && std::none_of(g_objects.begin(), g_objects.end(), [&](const SObject& o) { return o.dwId == dwId; })) {
      return dwId;
    }
  }
}

SObject* FindObject(DWORD dwId) {
  for (SObject& o : g_objects) {
    if (o.dwId == dwId) return &o;
  }
  return nullptr;
}

// The core handle for a wire value: 0 stays 0 (none), an id of this kind
// and process gives its object, anything else a value no registry holds.
ULONG_PTR Resolve(std::uint32_t uId, EKind eKind, DWORD dwPid) {
  if (uId == 0) return 0;
  const SObject* p = FindObject(uId);
  return p != nullptr && p->eKind == eKind && p->dwPid == dwPid ? p->uHandle : kUnknownHandle;
}

DWORD Register(EKind eKind, ULONG_PTR uHandle, DWORD dwPid, DWORD dwProvId) {
  if (uHandle == 0) return 0;
  const DWORD dwId = NewId();
  g_objects.push_back({dwId, eKind, uHandle, dwPid, dwProvId});
  return dwId;
}

void Forget(DWORD dwId) {
  std::erase_if(g_objects, [&](const SObject& o) { return o.dwId == dwId; });
}

// Destroys the hashes and keys of a context (through the core, so each
// reaches its token while the context still exists) and forgets them.
void DestroyChildren(const SObject& prov) {
  for (const EKind eKind : {EKind::Hash, EKind::Key}) {
    std::vector<SObject> children;
    for (const SObject& o : g_objects) {
      if (o.eKind == eKind && o.dwProvId == prov.dwId) children.push_back(o);
    }
    for (const SObject& child : children) {
      if (eKind == EKind::Hash) {
        CPCoreDestroyHash(prov.uHandle, child.uHandle);
      } else {
        CPCoreDestroyKey(prov.uHandle, child.uHandle);
      }
      Forget(child.dwId);
    }
  }
}

std::uint32_t LastError() { return static_cast<std::uint32_t>(GetLastError()); }

// A buffer item claiming cbClaim bytes (capped), of which the first cbHave
// come from pb and the rest are zeros: a required length larger than the
// server's buffer still reaches the caller as a length.
void ReplyBuffer(wire::CMessageWriter& writer, const BYTE* pb, std::uint32_t cbHave, std::uint32_t cbClaim) {
  if (pb == nullptr) {
    writer.Buffer(nullptr, 0);
    return;
  }
  cbClaim = std::min(cbClaim, kMaxReplyData);
  if (cbClaim <= cbHave) {
    writer.Buffer(pb, cbClaim);
    return;
  }
  std::vector<BYTE> padded(cbClaim, 0);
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

const BYTE* Data(const wire::SItem& item) { return item.bPresent ? item.pb : nullptr; }

// The get family, ExportKey and SignHash: an output buffer only when the
// caller wants the data, at most what a reply can carry.
struct SOutput {
  std::vector<BYTE> buffer;
  bool bWanted = false;
  DWORD cbLength = 0;
  BYTE* Data() { return bWanted ? buffer.data() : nullptr; }
};

bool PrepareOutput(const wire::SItem& mark, std::uint32_t uLength, SOutput* pOut) {
  pOut->bWanted = mark.bPresent;
  pOut->cbLength = std::min(uLength, kMaxReplyData);
  if (!pOut->bWanted) return true;
  try {
    pOut->buffer.assign(std::max<DWORD>(pOut->cbLength, 1), 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void ReplyOutput(wire::CMessageWriter& writer, SOutput& out) {
  ReplyBuffer(writer, out.Data(), static_cast<std::uint32_t>(out.buffer.size()), out.cbLength);
  writer.Dword(out.cbLength);
}

// The table the platform would hand to the core; the server's contexts
// belong to no window of this process.
VTableProvStruc* ServerTable() {
  static VTableProvStruc table{CSP_VTABLE_VERSION_3, nullptr, nullptr, PROV_RSA_FULL, nullptr, 0, nullptr};
  table.pszProvName = GlobalConfiguration.identity.szCSPName;
  return &table;
}

}  // namespace

std::vector<std::uint8_t> ErrorReply(std::uint32_t uOp, std::uint32_t uError) {
  wire::CMessageWriter writer(wire::ReplyId(uOp), uError);
  const auto bytes = writer.Bytes();
  return {bytes.begin(), bytes.end()};
}

DWORD ObjectCount() { return static_cast<DWORD>(g_objects.size()); }

void ReleaseProcessObjects(DWORD dwPid) {
  CGlobalMutexLock lock;
  std::vector<SObject> provs;
  for (const SObject& o : g_objects) {
    if (o.dwPid == dwPid && o.eKind == EKind::Prov) provs.push_back(o);
  }
  for (const SObject& prov : provs) {
    DestroyChildren(prov);
    CPCoreReleaseContext(prov.uHandle, 0);
    Forget(prov.dwId);
  }
  // Keys and hashes whose context went before them.
  std::erase_if(g_objects, [&](const SObject& o) { return o.dwPid == dwPid; });
}

SServed ServeRequest(std::uint32_t uOp, const wire::SParsed& request, DWORD dwPid) {
  const auto& it = request.items;
  auto D = [&](size_t i) { return it[i].uValue; };
  auto Prov = [&](size_t i) { return Resolve(D(i), EKind::Prov, dwPid); };
  auto Key = [&](size_t i) { return Resolve(D(i), EKind::Key, dwPid); };
  auto Hash = [&](size_t i) { return Resolve(D(i), EKind::Hash, dwPid); };
  SServed served;
  auto refuse = [&](std::uint32_t uError) {
    served.reply = ErrorReply(uOp, uError);
    served.bClose = true;
    return served;
  };

  // Checks that need no lock come first: a refused request never waits.
  switch (static_cast<wire::EOp>(uOp)) {
    case wire::EOp::AcquireContext:
      if (!NarrowStringEnds(it[0], (D(1) & 0x10000) != 0)) return refuse(wire::kInvalidData);
      break;
    case wire::EOp::SetProvParam:
      if ((D(1) == PP_KEYEXCHANGE_PIN || D(1) == PP_SIGNATURE_PIN || D(1) == CSP_PP_DEFAULT_DEVICE_PIN) &&
          !NarrowStringEnds(it[2], false)) {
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
      break;
  }

  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, L"DispatchMessageW", L"[Listener] Operation ID: %08X", uOp);
  CSPTraceHelper scope(HandlerName(uOp));
  CGlobalMutexLock lock;

  // The reply's header takes the operation's last error; set it first so
  // that a refusal below travels as the operation's result.
  std::vector<std::uint8_t> items;
  auto reply = [&](auto&& writeItems) {
    const std::uint32_t uError = LastError();
    wire::CMessageWriter writer(wire::ReplyId(uOp), uError);
    writeItems(writer);
    const auto bytes = writer.Bytes();
    served.reply.assign(bytes.begin(), bytes.end());
    return served;
  };
  auto none = [](wire::CMessageWriter&) {};
  auto newObject = [&](EKind eKind, ULONG_PTR uHandle, BOOL bOk, DWORD dwProvId) {
    const DWORD dwError = GetLastError();
    const DWORD dwId = bOk ? Register(eKind, uHandle, dwPid, dwProvId) : 0;
    SetLastError(dwError);
    return reply([&](wire::CMessageWriter& w) { w.Dword(dwId); });
  };

  switch (static_cast<wire::EOp>(uOp)) {
    case wire::EOp::AcquireContext: {
      HCRYPTPROV hProv = 0;
      const BOOL b = CPCoreAcquireContext(&hProv, reinterpret_cast<LPCSTR>(Data(it[0])), D(1), ServerTable());
      return newObject(EKind::Prov, b ? hProv : 0, b, 0);
    }
    case wire::EOp::ReleaseContext: {
      SObject* p = D(0) != 0 ? FindObject(D(0)) : nullptr;
      if (p != nullptr && p->eKind == EKind::Prov && p->dwPid == dwPid) {
        const SObject prov = *p;
        DestroyChildren(prov);
        const BOOL b = CPCoreReleaseContext(prov.uHandle, D(1));
        const DWORD dwError = GetLastError();
        if (b) Forget(prov.dwId);
        SetLastError(dwError);
      } else {
        CPCoreReleaseContext(Prov(0), D(1));
      }
      return reply(none);
    }
    case wire::EOp::SetProvParam:
      CPCoreSetProvParam(Prov(0), D(1), Data(it[2]), D(3));
      return reply(none);
    case wire::EOp::GetProvParam: {
      SOutput out;
      if (!PrepareOutput(it[2], D(3), &out)) return refuse(wire::kOutOfMemory);
      CPCoreGetProvParam(Prov(0), D(1), out.Data(), &out.cbLength, D(4));
      return reply([&](wire::CMessageWriter& w) { ReplyOutput(w, out); });
    }
    case wire::EOp::GenRandom: {
      if (D(1) > kMaxReplyData) {
        SetLastError(static_cast<DWORD>(kBadLength));
        return reply([&](wire::CMessageWriter& w) { w.Buffer(nullptr, 0); });
      }
      std::vector<BYTE> random(std::max<DWORD>(D(1), 1), 0);
      CPCoreGenRandom(Prov(0), D(1), random.data());
      return reply([&](wire::CMessageWriter& w) { w.Buffer(random.data(), D(1)); });
    }
    case wire::EOp::GenKey: {
      HCRYPTKEY hKey = 0;
      const BOOL b = CPCoreGenKey(Prov(0), D(1), D(2), &hKey);
      return newObject(EKind::Key, hKey, b, D(0));
    }
    case wire::EOp::DeriveKey: {
      HCRYPTKEY hKey = 0;
      const BOOL b = CPCoreDeriveKey(Prov(0), D(1), Hash(2), D(3), &hKey);
      return newObject(EKind::Key, hKey, b, D(0));
    }
    case wire::EOp::GetUserKey: {
      HCRYPTKEY hKey = 0;
      const BOOL b = CPCoreGetUserKey(Prov(0), D(1), &hKey);
      return newObject(EKind::Key, hKey, b, D(0));
    }
    case wire::EOp::DuplicateKey: {
      HCRYPTKEY hKey = 0;
      const BOOL b = CPCoreDuplicateKey(Prov(0), Key(1), nullptr, D(2), &hKey);
      return newObject(EKind::Key, hKey, b, D(0));
    }
    case wire::EOp::DestroyKey: {
      const BOOL b = CPCoreDestroyKey(Prov(0), Key(1));
      const DWORD dwError = GetLastError();
      if (b) Forget(D(1));
      SetLastError(dwError);
      return reply(none);
    }
    case wire::EOp::SetKeyParam:
      CPCoreSetKeyParam(Prov(0), Key(1), D(2), Data(it[3]), D(4));
      return reply(none);
    case wire::EOp::GetKeyParam: {
      SOutput out;
      if (!PrepareOutput(it[3], D(4), &out)) return refuse(wire::kOutOfMemory);
      CPCoreGetKeyParam(Prov(0), Key(1), D(2), out.Data(), &out.cbLength, D(5));
      return reply([&](wire::CMessageWriter& w) { ReplyOutput(w, out); });
    }
    case wire::EOp::ExportKey: {
      SOutput out;
      if (!PrepareOutput(it[5], D(6), &out)) return refuse(wire::kOutOfMemory);
      CPCoreExportKey(Prov(0), Key(1), Key(2), D(3), D(4), out.Data(), &out.cbLength);
      return reply([&](wire::CMessageWriter& w) { ReplyOutput(w, out); });
    }
    case wire::EOp::ImportKey: {
      // The server's own copy of the blob, pointed at its own copy of the
      // envelope; whatever address the sender put there is gone.
      std::vector<BYTE> blob(Data(it[1]) != nullptr ? it[1].pb : nullptr,
                             Data(it[1]) != nullptr ? it[1].pb + it[1].cb : nullptr);
      const std::size_t cbBlob = blob.size();
      blob.resize(cbBlob + 64, 0);
      const std::uint32_t uCheck =
          wire::PointBlobAtEnvelope(std::span(blob.data(), cbBlob), reinterpret_cast<std::uintptr_t>(Data(it[4])),
                                    it[4].cb, wire::kRecordPointerWidth);
      if (uCheck != 0) {
        SetLastError(uCheck);
        return reply([&](wire::CMessageWriter& w) { w.Dword(0); });
      }
      HCRYPTKEY hKey = 0;
      const BOOL b = CPCoreImportKey(Prov(0), it[1].bPresent ? blob.data() : nullptr, static_cast<DWORD>(cbBlob),
                                     Key(2), D(3), &hKey);
      return newObject(EKind::Key, hKey, b, D(0));
    }
    case wire::EOp::CreateHash: {
      HCRYPTHASH hHash = 0;
      const BOOL b = CPCoreCreateHash(Prov(0), D(1), Key(2), D(3), &hHash);
      return newObject(EKind::Hash, hHash, b, D(0));
    }
    case wire::EOp::DuplicateHash: {
      HCRYPTHASH hHash = 0;
      const BOOL b = CPCoreDuplicateHash(Prov(0), Hash(1), nullptr, D(2), &hHash);
      return newObject(EKind::Hash, hHash, b, D(0));
    }
    case wire::EOp::DestroyHash: {
      const BOOL b = CPCoreDestroyHash(Prov(0), Hash(1));
      const DWORD dwError = GetLastError();
      if (b) Forget(D(1));
      SetLastError(dwError);
      return reply(none);
    }
    case wire::EOp::SetHashParam:
      CPCoreSetHashParam(Prov(0), Hash(1), D(2), Data(it[3]), D(4));
      return reply(none);
    case wire::EOp::GetHashParam: {
      SOutput out;
      if (!PrepareOutput(it[3], D(4), &out)) return refuse(wire::kOutOfMemory);
      CPCoreGetHashParam(Prov(0), Hash(1), D(2), out.Data(), &out.cbLength, D(5));
      return reply([&](wire::CMessageWriter& w) { ReplyOutput(w, out); });
    }
    case wire::EOp::HashData:
      CPCoreHashData(Prov(0), Hash(1), Data(it[2]), it[2].cb, D(3));
      return reply(none);
    case wire::EOp::HashSessionKey:
      CPCoreHashSessionKey(Prov(0), Hash(1), Key(2), D(3));
      return reply(none);
    case wire::EOp::SignHash: {
      SOutput out;
      if (!PrepareOutput(it[5], D(6), &out)) return refuse(wire::kOutOfMemory);
      CPCoreSignHash(Prov(0), Hash(1), D(2), reinterpret_cast<LPCWSTR>(Data(it[3])), D(4), out.Data(),
                     &out.cbLength);
      return reply([&](wire::CMessageWriter& w) { ReplyOutput(w, out); });
    }
    case wire::EOp::VerifySignature:
      CPCoreVerifySignature(Prov(0), Hash(1), Data(it[2]), it[2].cb, Key(3), reinterpret_cast<LPCWSTR>(Data(it[4])),
                            D(5));
      return reply(none);
    case wire::EOp::Encrypt: {
      // The caller's buffer size is a claim: the work buffer holds what a
      // reply can carry, and all of the data.
      const DWORD cbBuffer = std::min(D(6), kMaxReplyData);
      std::vector<BYTE> work;
      try {
        work.assign(std::max<DWORD>(cbBuffer, it[5].cb) + 1, 0);
      } catch (const std::bad_alloc&) {
        return refuse(wire::kOutOfMemory);
      }
      if (it[5].bPresent) std::memcpy(work.data(), it[5].pb, it[5].cb);
      DWORD cbData = it[5].cb;
      CPCoreEncrypt(Prov(0), Key(1), Hash(2), D(3), D(4), it[5].bPresent ? work.data() : nullptr, &cbData, cbBuffer);
      return reply(
          [&](wire::CMessageWriter& w) { ReplyBuffer(w, work.data(), static_cast<std::uint32_t>(work.size()), cbData); });
    }
    case wire::EOp::Decrypt: {
      std::vector<BYTE> work(static_cast<std::size_t>(it[5].cb) + 1, 0);
      if (it[5].bPresent) std::memcpy(work.data(), it[5].pb, it[5].cb);
      DWORD cbData = it[5].cb;
      CPCoreDecrypt(Prov(0), Key(1), Hash(2), D(3), D(4), it[5].bPresent ? work.data() : nullptr, &cbData);
      return reply(
          [&](wire::CMessageWriter& w) { ReplyBuffer(w, work.data(), static_cast<std::uint32_t>(work.size()), cbData); });
    }
  }
  return refuse(wire::kInvalidData);
}

}  // namespace zimo::server
