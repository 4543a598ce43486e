// libFuzzer target for the delegation server's request handling end to
// end: connections admitted through a fake peer resolver, their bytes
// gathered into requests in any pieces, each whole request served by the
// handlers over a fake provider core. The core checks every pointer it is
// given against the request's own bytes: a variable-length value (a string,
// a certificate, data, a signature, a key envelope) must lie within the
// request's items, a fixed-length one (a DWORD, an IV, a hash value)
// within the items and the zeros kept after them; it reads every input byte
// and writes every output byte it is allowed to (so the sanitizer sees any
// buffer that is shorter than its length says). It keeps its objects as
// ours does: a freed address is handed out again for the next object, a
// context's keys and hashes go with it, and a release with a flag is
// refused after the context is gone; a request of one process that reaches
// an object made for another is a fault.
//
// Input: events, each a tag byte. Tag & 3 below 3: bytes for connection
// (tag >> 2) & 7, a 16-bit little-endian length, then the bytes. Tag & 3 of
// 3: connection (tag >> 2) & 7 closes; with 0x20 its process also ends, its
// objects released in slices of 1 + (tag >> 6).
#include <zimo/manager/server/RequestDispatch.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <span>
#include <vector>

using namespace zimo::server;
namespace wire = zimo::csp::wire;

namespace {

constexpr std::uint32_t kInvalidParameter = 87;
constexpr std::uint32_t kBadFlags = 0x80090009;  // NTE_BAD_FLAGS
constexpr std::uint32_t kMaxPerProcess = 2;
constexpr std::uint32_t kHashValueParam = 2;  // HP_HASHVAL

[[noreturn]] void Fault() { std::abort(); }

class CCheckingCore final : public IServerCore {
 public:
  void SetRequest(std::span<const std::uint8_t> items, std::size_t cbPadded) {
    m_items = items;
    m_cbPadded = cbPadded;
  }
  std::uint32_t Enter(std::uint32_t, std::uint32_t uPid, bool) override {
    if (m_bEntered) Fault();
    m_bEntered = true;
    m_uPid = uPid;
    return 0;
  }
  void Leave() override {
    if (!m_bEntered) Fault();
    m_bEntered = false;
  }
  bool HoldsProcessState(std::uint32_t) const override { return false; }
  void ForgetProcess(std::uint32_t) override { InScope(); }

  std::uint32_t AcquireContext(CoreHandle* phProv, const char* pszContainer, std::uint32_t dwFlags) override {
    InScope();
    if (pszContainer != nullptr) {
      // The name, and with the option flag the strings after it up to the
      // empty one: all of it inside the item.
      std::size_t cb = String(reinterpret_cast<const std::uint8_t*>(pszContainer), 1);
      if ((dwFlags & kAcquireOptions) != 0) {
        for (;;) {
          const std::size_t cbNext = String(reinterpret_cast<const std::uint8_t*>(pszContainer) + cb, 1);
          cb += cbNext;
          if (cbNext == 1) break;
        }
      }
    }
    return NewHandle(phProv, kContext);
  }
  std::uint32_t ReleaseContext(CoreHandle hProv, std::uint32_t dwFlags) override {
    InScope();
    if (Known(hProv) != 0 || hProv == 0 || m_live.at(hProv).hProv != kContext) return kInvalidParameter;
    for (auto it = m_live.begin(); it != m_live.end();) it = it->second.hProv == hProv ? Free(it) : std::next(it);
    Free(m_live.find(hProv));
    return dwFlags != 0 ? kBadFlags : 0;
  }
  std::uint32_t SetProvParam(CoreHandle hProv, std::uint32_t dwParam, const std::uint8_t* pbData,
                             std::uint32_t) override {
    InScope();
    if (pbData != nullptr) {
      if (dwParam == kParamKeyExchangePin || dwParam == kParamSignaturePin || dwParam == kParamDefaultDevicePin) {
        String(pbData, 1);
      } else {
        Fixed(pbData, 4);
      }
    }
    return Known(hProv);
  }
  std::uint32_t GetProvParam(CoreHandle hProv, std::uint32_t dwParam, std::uint8_t* pbData, std::uint32_t* pcbData,
                             std::uint32_t) override {
    InScope();
    return Output(hProv, dwParam, pbData, pcbData);
  }
  std::uint32_t GenRandom(CoreHandle hProv, std::uint32_t cb, std::uint8_t* pb) override {
    InScope();
    if (pb == nullptr) Fault();
    std::memset(pb, 0x5A, cb);
    return Known(hProv);
  }
  std::uint32_t GenKey(CoreHandle hProv, std::uint32_t, std::uint32_t, CoreHandle* phKey) override {
    InScope();
    return Known(hProv) == 0 ? NewHandle(phKey, hProv) : kInvalidParameter;
  }
  std::uint32_t DeriveKey(CoreHandle hProv, std::uint32_t, CoreHandle hHash, std::uint32_t,
                          CoreHandle* phKey) override {
    InScope();
    return Known(hProv) == 0 && Known(hHash) == 0 ? NewHandle(phKey, hProv) : kInvalidParameter;
  }
  std::uint32_t GetUserKey(CoreHandle hProv, std::uint32_t, CoreHandle* phKey) override {
    InScope();
    return Known(hProv) == 0 ? NewHandle(phKey, hProv) : kInvalidParameter;
  }
  std::uint32_t DuplicateKey(CoreHandle hProv, CoreHandle hKey, std::uint32_t, CoreHandle* phKey) override {
    InScope();
    return Known(hProv) == 0 && Known(hKey) == 0 ? NewHandle(phKey, hProv) : kInvalidParameter;
  }
  std::uint32_t DestroyKey(CoreHandle hProv, CoreHandle hKey) override {
    InScope();
    return Known(hProv) == 0 ? Drop(hKey, hProv) : kInvalidParameter;
  }
  std::uint32_t SetKeyParam(CoreHandle hProv, CoreHandle hKey, std::uint32_t dwParam, const std::uint8_t* pbData,
                            std::uint32_t cbData, std::uint32_t) override {
    InScope();
    if (pbData != nullptr) {
      Variable(pbData, cbData);
      // As the core reads a certificate: as long as its header says, never
      // more than it was given.
      if (dwParam == kParamCertificate) {
        if (cbData < 4) return 0x80090005;
        if (pbData[0] == 0x30 && pbData[1] == 0x82 && 4u + (pbData[2] << 8 | pbData[3]) > cbData) return 0x80090005;
      } else {
        Fixed(pbData, std::min<std::uint32_t>(cbData, 64));
      }
    }
    return Known(hProv) == 0 ? Known(hKey) : kInvalidParameter;
  }
  std::uint32_t GetKeyParam(CoreHandle hProv, CoreHandle hKey, std::uint32_t dwParam, std::uint8_t* pbData,
                            std::uint32_t* pcbData, std::uint32_t) override {
    InScope();
    return Known(hKey) == 0 ? Output(hProv, dwParam, pbData, pcbData) : kInvalidParameter;
  }
  std::uint32_t ExportKey(CoreHandle hProv, CoreHandle hKey, CoreHandle, std::uint32_t dwBlobType, std::uint32_t,
                          std::uint8_t* pbData, std::uint32_t* pcbData) override {
    InScope();
    return Known(hKey) == 0 ? Output(hProv, dwBlobType, pbData, pcbData) : kInvalidParameter;
  }
  std::uint32_t ImportKey(CoreHandle hProv, const std::uint8_t* pbBlob, std::uint32_t cbBlob, CoreHandle,
                          std::uint32_t, CoreHandle* phKey) override {
    InScope();
    if (pbBlob == nullptr) return kInvalidParameter;
    Touch(pbBlob, cbBlob);
    // The envelope the record points at is the server's copy inside the
    // request, as long as the record says.
    const std::span<const std::uint8_t> blob(pbBlob, cbBlob);
    if (const auto field = wire::EnvelopeFieldOf(blob, wire::kRecordPointerWidth); field && field->bEncrypted) {
      if (cbBlob < field->cbOffset + field->cbSize) Fault();
      std::uint64_t uAddress = 0;
      for (std::size_t i = 0; i < field->cbSize; ++i) uAddress |= std::uint64_t{pbBlob[field->cbOffset + i]} << (8 * i);
      const std::uint32_t cbEnvelope = wire::LoadWord(pbBlob + field->cbLengthOffset) / 8;
      Variable(reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(uAddress)), cbEnvelope);
    }
    return Known(hProv) == 0 ? NewHandle(phKey, hProv) : kInvalidParameter;
  }
  std::uint32_t CreateHash(CoreHandle hProv, std::uint32_t, CoreHandle, std::uint32_t, CoreHandle* phHash) override {
    InScope();
    return Known(hProv) == 0 ? NewHandle(phHash, hProv) : kInvalidParameter;
  }
  std::uint32_t DuplicateHash(CoreHandle hProv, CoreHandle hHash, std::uint32_t, CoreHandle* phHash) override {
    InScope();
    return Known(hProv) == 0 && Known(hHash) == 0 ? NewHandle(phHash, hProv) : kInvalidParameter;
  }
  std::uint32_t DestroyHash(CoreHandle hProv, CoreHandle hHash) override {
    InScope();
    return Known(hProv) == 0 ? Drop(hHash, hProv) : kInvalidParameter;
  }
  std::uint32_t SetHashParam(CoreHandle hProv, CoreHandle hHash, std::uint32_t dwParam, const std::uint8_t* pbData,
                             std::uint32_t) override {
    InScope();
    if (pbData != nullptr) Fixed(pbData, dwParam == kHashValueParam ? 64 : 4);
    return Known(hProv) == 0 ? Known(hHash) : kInvalidParameter;
  }
  std::uint32_t GetHashParam(CoreHandle hProv, CoreHandle hHash, std::uint32_t dwParam, std::uint8_t* pbData,
                             std::uint32_t* pcbData, std::uint32_t) override {
    InScope();
    return Known(hHash) == 0 ? Output(hProv, dwParam, pbData, pcbData) : kInvalidParameter;
  }
  std::uint32_t HashData(CoreHandle hProv, CoreHandle hHash, const std::uint8_t* pbData, std::uint32_t cbData,
                         std::uint32_t) override {
    InScope();
    if (pbData != nullptr) Variable(pbData, cbData);
    return Known(hProv) == 0 ? Known(hHash) : kInvalidParameter;
  }
  std::uint32_t HashSessionKey(CoreHandle hProv, CoreHandle hHash, CoreHandle hKey, std::uint32_t) override {
    InScope();
    return Known(hProv) == 0 && Known(hHash) == 0 ? Known(hKey) : kInvalidParameter;
  }
  std::uint32_t SignHash(CoreHandle hProv, CoreHandle hHash, std::uint32_t dwKeySpec,
                         const std::uint8_t* pszDescription, std::uint32_t, std::uint8_t* pbSignature,
                         std::uint32_t* pcbSignature) override {
    InScope();
    if (pszDescription != nullptr) String(pszDescription, 2);
    return Known(hHash) == 0 ? Output(hProv, dwKeySpec, pbSignature, pcbSignature) : kInvalidParameter;
  }
  std::uint32_t VerifySignature(CoreHandle hProv, CoreHandle hHash, const std::uint8_t* pbSignature,
                                std::uint32_t cbSignature, CoreHandle, const std::uint8_t* pszDescription,
                                std::uint32_t) override {
    InScope();
    if (pbSignature != nullptr) Variable(pbSignature, cbSignature);
    if (pszDescription != nullptr) String(pszDescription, 2);
    return Known(hProv) == 0 ? Known(hHash) : kInvalidParameter;
  }
  std::uint32_t Encrypt(CoreHandle hProv, CoreHandle hKey, CoreHandle, std::uint32_t, std::uint32_t,
                        std::uint8_t* pbData, std::uint32_t* pcbData, std::uint32_t cbBuffer) override {
    InScope();
    if (pbData == nullptr) return kInvalidParameter;
    // The data in, then the whole buffer written; the result a block more,
    // which may be more than the buffer holds.
    Touch(pbData, *pcbData);
    std::memset(pbData, 0xC3, std::max(cbBuffer, *pcbData));
    *pcbData += 8;
    return Known(hProv) == 0 ? Known(hKey) : kInvalidParameter;
  }
  std::uint32_t Decrypt(CoreHandle hProv, CoreHandle hKey, CoreHandle, std::uint32_t, std::uint32_t,
                        std::uint8_t* pbData, std::uint32_t* pcbData) override {
    InScope();
    if (pbData == nullptr) return kInvalidParameter;
    Touch(pbData, *pcbData);
    std::memset(pbData, 0x3C, *pcbData);
    *pcbData = *pcbData / 2;
    return Known(hProv) == 0 ? Known(hKey) : kInvalidParameter;
  }

 private:
  void InScope() const {
    if (!m_bEntered) Fault();
  }
  // Reads every byte, so that the sanitizer sees a short buffer.
  static void Touch(const std::uint8_t* pb, std::size_t cb) {
    volatile std::uint8_t sum = 0;
    for (std::size_t i = 0; i < cb; ++i) sum = sum + pb[i];
  }
  bool Within(const std::uint8_t* pb, std::size_t cb, std::size_t cbLimit) const {
    const auto uStart = reinterpret_cast<std::uintptr_t>(m_items.data());
    const auto u = reinterpret_cast<std::uintptr_t>(pb);
    return u >= uStart && u - uStart <= cbLimit && cb <= cbLimit - (u - uStart);
  }
  void Variable(const std::uint8_t* pb, std::size_t cb) const {
    if (!Within(pb, cb, m_items.size())) Fault();
    Touch(pb, cb);
  }
  void Fixed(const std::uint8_t* pb, std::size_t cb) const {
    if (!Within(pb, cb, m_cbPadded)) Fault();
    Touch(pb, cb);
  }
  // A string of cbChar-byte characters with its terminator, inside the
  // request's items; its length with the terminator.
  std::size_t String(const std::uint8_t* pb, std::size_t cbChar) const {
    for (std::size_t cb = 0;; cb += cbChar) {
      if (!Within(pb, cb + cbChar, m_items.size())) Fault();
      bool bZero = true;
      for (std::size_t i = 0; i < cbChar; ++i) bZero = bZero && pb[cb + i] == 0;
      if (bZero) return cb + cbChar;
    }
  }
  // A get-parameter answer: the whole output buffer written, a length that
  // is sometimes more than it holds.
  std::uint32_t Output(CoreHandle hProv, std::uint32_t dwSelector, std::uint8_t* pbData, std::uint32_t* pcbData) {
    if (pcbData == nullptr) Fault();
    const std::uint32_t cbAnswer = (dwSelector * 37u) % 700u;
    if (pbData != nullptr) {
      std::memset(pbData, 0xA5, *pcbData);
      if (*pcbData < cbAnswer) {
        *pcbData = cbAnswer;
        return 234;  // ERROR_MORE_DATA
      }
    }
    *pcbData = cbAnswer;
    return Known(hProv);
  }
  // An object: the process it was made for, and the context it came from
  // (kContext: it is one).
  struct SObject {
    std::uint32_t uPid;
    CoreHandle hProv;
  };
  static constexpr CoreHandle kContext = ~CoreHandle{0};
  std::uint32_t NewHandle(CoreHandle* ph, CoreHandle hProv) {
    if (ph == nullptr) Fault();
    if (m_freed.empty()) {
      *ph = m_uNext;
      m_uNext += 0x10;
    } else {
      *ph = m_freed.back();
      m_freed.pop_back();
    }
    m_live[*ph] = SObject{m_uPid, hProv};
    return 0;
  }
  std::uint32_t Known(CoreHandle h) const {
    if (h == 0) return 0;
    const auto it = m_live.find(h);
    if (it == m_live.end()) return kInvalidParameter;
    if (it->second.uPid != m_uPid) Fault();
    return 0;
  }
  std::map<CoreHandle, SObject>::iterator Free(std::map<CoreHandle, SObject>::iterator it) {
    m_freed.push_back(it->first);
    return m_live.erase(it);
  }
  // A key or hash, destroyed through the context it came from.
  std::uint32_t Drop(CoreHandle h, CoreHandle hProv) {
    if (Known(h) != 0 || h == 0 || m_live.at(h).hProv != hProv) return kInvalidParameter;
    Free(m_live.find(h));
    return 0;
  }

  std::span<const std::uint8_t> m_items;
  std::size_t m_cbPadded = 0;
  bool m_bEntered = false;
  std::uint32_t m_uPid = 0;
  std::map<CoreHandle, SObject> m_live;
  std::vector<CoreHandle> m_freed;
  CoreHandle m_uNext = 0x10000;
};

// The peers of the eight connections: processes 100 to 102 of this user,
// one of another user, one nobody can name.
SPeerProcess PeerOf(std::size_t c) {
  SPeerProcess peer;
  constexpr std::uint32_t rgPids[] = {100, 101, 100, 102, 100, 101, 103, 0};
  peer.bKnown = rgPids[c] != 0;
  peer.uPid = rgPids[c];
  peer.uSession = 1;
  peer.userSid = {1, 1, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0};
  if (c == 6) peer.userSid.back() = 7;
  return peer;
}

struct SConnection {
  bool bOpen = false;
  bool bRefused = false;
  std::uint32_t uPid = 0;
  CRequestReader reader;
};

void CheckReply(std::uint32_t uOp, const SServed& served) {
  if (served.reply.size() < wire::kReplyHeaderBytes) Fault();
  if (wire::LoadWord(served.reply.data()) != wire::ReplyId(uOp)) Fault();
  if (served.bClose) {
    if (served.reply.size() != wire::kReplyHeaderBytes) Fault();
    return;
  }
  // The reply reads back whole by the client's reader.
  const wire::SOperation* op = wire::FindOperation(uOp);
  if (op == nullptr) Fault();
  const auto items = std::span<const std::uint8_t>(served.reply).subspan(wire::kReplyHeaderBytes);
  const auto parsed = wire::ReadItems(items, op->reply, wire::EReadMode::Lenient);
  if (parsed.eResult != wire::EParse::Complete || parsed.cbUsed != items.size()) Fault();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pb, std::size_t cb) {
  CCheckingCore core;
  CRequestDispatcher dispatcher(core);
  std::array<SConnection, 8> connections;
  std::map<std::uint32_t, std::uint32_t> held;
  SPeerProcess self = PeerOf(0);
  self.uPid = 1;

  auto close = [&](SConnection& connection) {
    if (connection.bOpen && !connection.bRefused) --held[connection.uPid];
    connection.reader.Clear();
    connection = SConnection{};
  };
  std::size_t at = 0;
  while (at < cb) {
    const std::uint8_t byTag = pb[at++];
    const std::size_t c = (byTag >> 2) & 7;
    SConnection& connection = connections[c];
    if ((byTag & 3) == 3) {
      const std::uint32_t uPid = connection.uPid;
      close(connection);
      if ((byTag & 0x20) != 0 && uPid != 0) {
        // In slices, as the server releases it; the last one leaves
        // nothing, and each but the last leaves something.
        const std::size_t nSlice = 1 + (byTag >> 6);
        while (!dispatcher.ReleaseProcessObjects(uPid, nSlice)) {
          if (!dispatcher.ProcessHasObjects(uPid)) Fault();
        }
        if (dispatcher.ProcessHasObjects(uPid)) Fault();
      }
      continue;
    }
    if (at + 2 > cb) break;
    const std::size_t cbChunk = std::min<std::size_t>(pb[at] | pb[at + 1] << 8, cb - at - 2);
    const std::span<const std::uint8_t> chunk(pb + at + 2, cbChunk);
    at += 2 + cbChunk;
    if (!connection.bOpen) {
      const SPeerProcess peer = PeerOf(c);
      connection.bOpen = true;
      const EAdmission eAdmission = DecideAdmission(peer, self, held[peer.uPid], kMaxPerProcess);
      connection.bRefused = eAdmission != EAdmission::Admitted;
      if ((c >= 6) != (eAdmission == EAdmission::UnknownPeer || eAdmission == EAdmission::OtherUser)) Fault();
      if (!connection.bRefused) {
        connection.uPid = peer.uPid;
        ++held[peer.uPid];
      }
    }
    if (connection.bRefused) continue;
    // The input's offset stands for the time: it only goes forward.
    const std::uint64_t ullArrival = at;
    connection.reader.Append(chunk, ullArrival);
    for (;;) {
      // The first pending byte never came later than the last one.
      if (connection.reader.Size() != 0 && connection.reader.FirstByteTime() > ullArrival) Fault();
      const CRequestReader::EState eState = connection.reader.Examine();
      if (eState == CRequestReader::EState::Malformed) {
        // Refused with a header-only reply; the connection closes.
        if (ErrorReply(connection.reader.Operation(), wire::kInvalidData).size() != wire::kReplyHeaderBytes) Fault();
        close(connection);
        break;
      }
      if (eState != CRequestReader::EState::Whole) break;
      const std::uint32_t uOp = connection.reader.Operation();
      CWipedBytes copy;
      wire::SParsed parsed;
      if (!connection.reader.Take(&copy, &parsed)) Fault();
      core.SetRequest(std::span<const std::uint8_t>(copy.data(), parsed.cbUsed), copy.size());
      // A request served in turns is served to its end here; its progress
      // never outgrows what it asked for.
      SRequestProgress progress;
      SServed served = dispatcher.Serve(uOp, parsed, connection.uPid, &progress);
      for (int nTurns = 1; !served.bDone; ++nTurns) {
        if (nTurns > static_cast<int>(wire::kMaxRandomRequestBytes / kRandomTurnBytes) ||
            progress.drawn.size() > wire::kMaxRandomRequestBytes) {
          Fault();
        }
        served = dispatcher.Serve(uOp, parsed, connection.uPid, &progress);
      }
      if (!progress.drawn.empty()) Fault();
      CheckReply(uOp, served);
      if (served.bClose) {
        close(connection);
        break;
      }
    }
  }
  for (const std::uint32_t uPid : {100u, 101u, 102u}) dispatcher.ReleaseProcessObjects(uPid);
  if (dispatcher.ObjectCount() != 0) Fault();
  return 0;
}
