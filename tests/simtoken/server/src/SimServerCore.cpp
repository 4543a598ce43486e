/*
 * Holds the simulated tokens in numbered slots and answers already decoded request messages, by
 * HandleControl for operations on the server or a token and by HandleDevice for traffic to one
 * inserted token. A device request carries a binding, an index plus the generation of one
 * insertion, so it stops working once that insertion ends. Two levels of lock are used:
 * m_mutexSlots guards the slot list, and a slot's own mutex guards its entry, token, transport
 * state and generation; neither is held while the other is taken. The listener is told of
 * insertions and removals only after both are released.
 */
#include "SimServerCore.h"

#include <zimo/sim/SimHidPath.h>
#include <zimo/test/TraceSecrets.h>

#include "SimTransportHandlers.h"

#include <algorithm>
#include <cctype>

namespace zimo::sim {

namespace {

// Bytes of a device request that the transport carried to the token, and
// of its answer carried back; the framing of the server's own protocol does
// not count.
std::uint64_t WireBytesIn(const SSimMessage& request) {
  const std::uint64_t cb = request.rgbBody.size();
  switch (request.eOp) {
    case ESimOp::DevSetFeature:
    case ESimOp::DevCcidTransmit:
      return cb;
    case ESimOp::DevPipeWrite:
      // The test for an empty body keeps the unsigned subtraction from wrapping to a huge count.
      return cb > 1 ? cb - 1 : 0;  // after the endpoint byte
    // The 6 taken off is the length byte, the direction byte and the four length bytes; the CDB
    // itself still counts as traffic. A 6-byte CDB with 10 bytes of data makes a body of 1 + 6 + 1
    // + 4 + 10 = 22, counted as 16.
    case ESimOp::DevScsi:
      // u8 CDB length, CDB, u8 direction, u32 length, data out
      return cb > 6 ? cb - 6 : 0;
    default:
      return 0;
  }
}

// The request is needed as well as the reply, because the op decides which part of the reply body
// is payload. For a pipe read it also names the endpoint in its first byte, and reads from the
// header log endpoint count as nothing.
std::uint64_t WireBytesOut(const SSimMessage& request, const SSimMessage& reply) {
  const std::uint64_t cb = reply.rgbBody.size();
  switch (request.eOp) {
    case ESimOp::DevGetFeature:
    case ESimOp::DevCcidTransmit:
      return cb;
    case ESimOp::DevPipeRead:
      return !request.rgbBody.empty() && request.rgbBody[0] == kSimWinUsbHeaderLogEndpoint ? 0 : cb;
    case ESimOp::DevScsi:
      return cb > 1 ? cb - 1 : 0;  // after the SCSI status
    default:
      return 0;
  }
}

// Only BadReport becomes a failure. AcceptedThenRemoved is Ok here because the report was taken;
// the removal travels separately, in the second field of SSimDeviceResult.
ESimStatus StatusOf(ESimHidResult eResult) {
  return eResult == ESimHidResult::BadReport ? ESimStatus::BadReport : ESimStatus::Ok;
}

// Widens byte by byte, so it is right for ASCII text only: "AB" becomes 41 00 42 00. No terminator
// is added.
std::string Utf16Le(std::string_view sv) {
  std::string str;
  for (char ch : sv) {
    str.push_back(ch);
    str.push_back('\0');
  }
  return str;
}

}  // namespace

CSimServerCore::CSimServerCore(std::string strServerId, std::uint32_t dwTag)
    : m_strServerId(std::move(strServerId)), m_dwTag(dwTag) {}

// The lock covers the lookup alone, yet the pointer stays good afterwards: the vector owns each
// slot through a unique_ptr, so growth moves the pointers and not the slots, and no code here
// erases one. Erasing slots would break every caller. The caller must take the slot's own mutex
// before using its contents.
CSimServerCore::CTokenSlot* CSimServerCore::Slot(std::uint32_t dwIndex) const {
  std::lock_guard lock(m_mutexSlots);
  return dwIndex < m_slots.size() ? m_slots[dwIndex].get() : nullptr;
}

// Captures the generation under the slot's lock, so the binding belongs to the insertion that was
// present at that moment. The token may leave right after; HandleDevice checks again on each
// request.
std::optional<SSimDeviceBinding> CSimServerCore::BindDevice(std::uint32_t dwIndex) const {
  CTokenSlot* pSlot = Slot(dwIndex);
  if (!pSlot) {
    return std::nullopt;
  }
  std::lock_guard lock(pSlot->mutex);
  if (!pSlot->entry.fPresent) {
    return std::nullopt;
  }
  return SSimDeviceBinding{dwIndex, pSlot->qwGeneration};
}

// Works on the copies List returns, which include removed tokens, so BindDevice has to check
// presence again. The first matching path decides: if that token is absent the result is empty and
// the search does not go on. Sizes are compared first because this form of std::equal would read
// past a shorter second string.
std::optional<SSimDeviceBinding> CSimServerCore::BindDevicePath(const std::string& strPath) const {
  for (const SSimTokenEntry& entry : List()) {
    // Windows compares device paths without regard to case.
    if (entry.strDevicePath.size() == strPath.size() &&
        std::equal(strPath.begin(), strPath.end(), entry.strDevicePath.begin(), [](char a, char b) {
          // std::tolower is undefined for negative values, which a plain char above 0x7F may be,
          // hence the casts.
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return BindDevice(entry.dwIndex);
    }
  }
  return std::nullopt;
}

// Collects the pointers first and locks the slots one by one afterwards, so a token busy with a
// long request delays this call but not lookups of other tokens. The result is therefore not one
// instant's picture: an early entry may have changed by the time a later one is copied. Removed
// tokens stay listed with fPresent false.
std::vector<SSimTokenEntry> CSimServerCore::List() const {
  std::vector<CTokenSlot*> slots;
  {
    std::lock_guard lock(m_mutexSlots);
    for (const auto& pSlot : m_slots) {
      slots.push_back(pSlot.get());
    }
  }
  std::vector<SSimTokenEntry> entries;
  for (CTokenSlot* pSlot : slots) {
    std::lock_guard lock(pSlot->mutex);
    entries.push_back(pSlot->entry);
  }
  return entries;
}

// Removing an absent token is Ok and does not reach the listener. The slot and its index stay, so
// InsertToken can bring the same token back.
ESimStatus CSimServerCore::RemoveToken(std::uint32_t dwIndex) {
  CTokenSlot* pSlot = Slot(dwIndex);
  if (!pSlot) {
    return ESimStatus::NoSuchToken;
  }
  std::uint64_t qwGeneration = 0;
  {
    std::lock_guard lock(pSlot->mutex);
    if (!pSlot->entry.fPresent) {
      return ESimStatus::Ok;
    }
    // Cleared before the listener hears of it, so device requests that take the lock from here on
    // get NotConnected even while their pipe is still open.
    pSlot->entry.fPresent = false;
    qwGeneration = pSlot->qwGeneration;
  }
  // With the lock released, another thread may insert the token again before this call arrives.
  // The generation lets the listener tell: CSimPipeServer ignores a removal whose generation is
  // not that of the endpoint it holds. The pointer is loaded once, so the one tested is the one
  // called even if SetListener changes it meanwhile.
  if (ISimServerListener* pListener = m_pListener.load()) {
    pListener->OnTokenRemoved(dwIndex, qwGeneration);
  }
  return ESimStatus::Ok;
}

ESimStatus CSimServerCore::InsertToken(std::uint32_t dwIndex) {
  CTokenSlot* pSlot = Slot(dwIndex);
  if (!pSlot) {
    return ESimStatus::NoSuchToken;
  }
  std::uint64_t qwGeneration = 0;
  std::string strPath;
  {
    std::lock_guard lock(pSlot->mutex);
    // A token already present keeps its generation, its state and its open connections.
    if (pSlot->entry.fPresent) {
      return ESimStatus::Ok;
    }
    pSlot->entry.fPresent = true;
    pSlot->token.Reset();
    // Drops what the last insertion left halfway, such as a SCSI reply never fetched.
    pSlot->transportState.reset();
    // Makes bindings of earlier insertions stale. A client bound as {0, 1} gets NotConnected after
    // token 0 is removed and inserted again, since the slot is then at generation 2.
    qwGeneration = ++pSlot->qwGeneration;
    strPath = pSlot->entry.strDevicePath;
  }
  // Must run without the slot's lock: CSimPipeServer joins the connection threads of the previous
  // insertion here, and one of them may be waiting for that very lock in HandleDevice. Holding it
  // would deadlock.
  if (ISimServerListener* pListener = m_pListener.load()) {
    pListener->OnTokenInserted(dwIndex, qwGeneration, strPath);
  }
  return ESimStatus::Ok;
}

// Builds the whole entry before the slot is visible to others, then uses its local copy for the
// listener and the reply, so neither needs the slot's lock.
SSimMessage CSimServerCore::AddToken(const SSimMessage& request) {
  CSimReader reader(request.rgbBody);
  SSimTokenIdentity identity = SimReadIdentity(reader);
  if (!reader.Done() || !SimCheckIdentity(identity).empty()) {
    return SimMakeReply(request, ESimStatus::BadRequest);
  }
  SSimTokenEntry entry;
  {
    // Held from the size check to push_back, so two concurrent adds can neither get the same index
    // nor pass kSimMaxTokens. The index is the list's size, so the first token is 0 and indexes
    // have no gaps.
    std::lock_guard lock(m_mutexSlots);
    if (m_slots.size() >= kSimMaxTokens) {
      return SimMakeReply(request, ESimStatus::Full);
    }
    const auto dwIndex = static_cast<std::uint32_t>(m_slots.size());
    identity = SimCompleteIdentity(std::move(identity), m_dwTag, dwIndex);
    entry.dwIndex = dwIndex;
    entry.fPresent = true;
    entry.interfaceClass = SimInterfaceClassOf(identity.eTransport);
    entry.strDevicePath = SimFormatDevicePath(identity.eTransport, identity.wVid, identity.wPid, m_dwTag, dwIndex);
    entry.strInstanceId = SimFormatInstanceId(identity.eTransport, identity.wVid, identity.wPid, m_dwTag, dwIndex);
    entry.strParentInstanceId = SimFormatParentInstanceId(identity.wVid, identity.wPid, m_dwTag, dwIndex);
    entry.identity = identity;
    auto pSlot = std::make_unique<CTokenSlot>(identity);
    pSlot->entry = entry;
    m_slots.push_back(std::move(pSlot));
  }
  if (ISimServerListener* pListener = m_pListener.load()) {
    // The 1 must equal the generation a new slot starts with, because the listener builds its
    // binding from it and HandleDevice compares that with the slot. The call comes before the
    // reply, so CSimPipeServer has tried to open the token's pipe by the time the client learns
    // the path.
    pListener->OnTokenInserted(entry.dwIndex, 1, entry.strDevicePath);
  }
  CSimWriter writer;
  SimWriteEntry(writer, entry);
  return SimMakeReply(request, ESimStatus::Ok, writer.Take());
}

// Runs fnAction(slot, reader) under the slot's lock for a request whose body
// starts with a token index.
CSimServerCore::CTokenSlot::CTokenSlot(const SSimTokenIdentity& identity) : token(identity) {}
CSimServerCore::CTokenSlot::~CTokenSlot() = default;

// The action receives the reader just past the index and must check for itself that the rest of
// the body parses and nothing is left over. Presence is not checked, so a removed token can still
// be configured and inspected.
SSimMessage CSimServerCore::WithToken(const SSimMessage& request, auto fnAction) {
  CSimReader reader(request.rgbBody);
  const std::uint32_t dwIndex = reader.U32();
  if (!reader.Ok()) {
    return SimMakeReply(request, ESimStatus::BadRequest);
  }
  CTokenSlot* pSlot = Slot(dwIndex);
  if (!pSlot) {
    return SimMakeReply(request, ESimStatus::NoSuchToken);
  }
  std::lock_guard lock(pSlot->mutex);
  return fnAction(*pSlot, reader);
}

// For ops whose body is the index alone: fnAction(card, reader) gives the
// reply body.
SSimMessage CSimServerCore::WithCard(const SSimMessage& request, auto fnAction) {
  return WithToken(request, [&](CTokenSlot& slot, CSimReader& reader) {
    // Tested before the action runs, so a request with trailing bytes changes nothing on the card.
    if (!reader.Done()) {
      return SimMakeReply(request, ESimStatus::BadRequest);
    }
    return SimMakeReply(request, ESimStatus::Ok, fnAction(slot.token.Card(), reader));
  });
}

// Ops that change a token parse and check their payload first, so a BadRequest for a malformed
// body leaves the token as it was.
SSimMessage CSimServerCore::HandleControl(const SSimMessage& request) {
  switch (request.eOp) {
    case ESimOp::CtlPing: {
      CSimWriter writer;
      writer.Str(m_strServerId).U32(m_dwTag);
      return SimMakeReply(request, ESimStatus::Ok, writer.Take());
    }
    case ESimOp::CtlList: {
      const auto entries = List();
      CSimWriter writer;
      writer.U32(static_cast<std::uint32_t>(entries.size()));
      for (const SSimTokenEntry& entry : entries) {
        SimWriteEntry(writer, entry);
      }
      return SimMakeReply(request, ESimStatus::Ok, writer.Take());
    }
    case ESimOp::CtlAddToken:
      return AddToken(request);
    case ESimOp::CtlRemoveToken:
    case ESimOp::CtlInsertToken: {
      // Does not go through WithToken: RemoveToken and InsertToken lock the slot themselves and
      // must call the listener after letting it go.
      CSimReader reader(request.rgbBody);
      const std::uint32_t dwIndex = reader.U32();
      if (!reader.Done()) {
        return SimMakeReply(request, ESimStatus::BadRequest);
      }
      return SimMakeReply(request, request.eOp == ESimOp::CtlRemoveToken ? RemoveToken(dwIndex) : InsertToken(dwIndex));
    }
    case ESimOp::CtlSetBusy:
      return WithToken(request, [&](CTokenSlot& slot, CSimReader& reader) {
        const std::int32_t nPolls = reader.I32();
        std::uint32_t nCommand = 0;
        // The command number is optional, and leaving it out equals sending 0: busy at once. Index
        // and 5 polls alone give SetBusy(5); a further 3 gives SetBusyOnCommand(5, 3).
        if (reader.Ok() && !reader.Done()) {
          nCommand = reader.U32();
        }
        // kSimBusyForever is the lowest count accepted; anything below it is refused.
        if (!reader.Done() || nPolls < kSimBusyForever) {
          return SimMakeReply(request, ESimStatus::BadRequest);
        }
        if (nCommand == 0) {
          slot.token.SetBusy(nPolls);
        } else {
          slot.token.SetBusyOnCommand(nPolls, nCommand);
        }
        return SimMakeReply(request, ESimStatus::Ok);
      });
    case ESimOp::CtlEndBusy:
      return WithToken(request, [&](CTokenSlot& slot, CSimReader& reader) {
        if (!reader.Done()) {
          return SimMakeReply(request, ESimStatus::BadRequest);
        }
        slot.token.EndBusy();
        return SimMakeReply(request, ESimStatus::Ok);
      });
    case ESimOp::CtlInjectReply:
      return WithToken(request, [&](CTokenSlot& slot, CSimReader& reader) {
        const auto rgbPayload = reader.Bytes();
        if (!reader.Done()) {
          return SimMakeReply(request, ESimStatus::BadRequest);
        }
        slot.token.InjectReply(rgbPayload);
        return SimMakeReply(request, ESimStatus::Ok);
      });
    case ESimOp::CtlRemoveOnNextCommand:
      return WithToken(request, [&](CTokenSlot& slot, CSimReader& reader) {
        // A body holding only the index means the very next command. Commands count from 1, so an
        // explicit 0 is refused.
        std::uint32_t nCommand = 1;
        if (!reader.Done()) {
          nCommand = reader.U32();
        }
        if (!reader.Done() || nCommand == 0) {
          return SimMakeReply(request, ESimStatus::BadRequest);
        }
        slot.token.RemoveOnCommand(nCommand);
        return SimMakeReply(request, ESimStatus::Ok);
      });
    case ESimOp::CtlGetCounters:
      return WithToken(request, [&](CTokenSlot& slot, CSimReader& reader) {
        if (!reader.Done()) {
          return SimMakeReply(request, ESimStatus::BadRequest);
        }
        CSimWriter writer;
        SimWriteCounters(writer, slot.token.GetCounters());
        return SimMakeReply(request, ESimStatus::Ok, writer.Take());
      });
    case ESimOp::CtlPressButton:
      return WithCard(request, [](CSimCard& card, CSimReader&) {
        card.PressButton();
        return std::vector<std::uint8_t>{};
      });
    case ESimOp::CtlSetButtonPolicy:
      return WithToken(request, [&](CTokenSlot& slot, CSimReader& reader) {
        const SSimButtonPolicy policy = SimReadButtonPolicy(reader);
        // Any bit outside kSimButtonAll refuses the whole policy rather than being dropped
        // silently.
        if (!reader.Done() || (policy.dwNeeds & ~kSimButtonAll) != 0) {
          return SimMakeReply(request, ESimStatus::BadRequest);
        }
        slot.token.Card().SetButtonPolicy(policy);
        return SimMakeReply(request, ESimStatus::Ok);
      });
    case ESimOp::CtlInvalidateSession:
      return WithCard(request, [](CSimCard& card, CSimReader&) {
        card.InvalidateSession();
        return std::vector<std::uint8_t>{};
      });
    case ESimOp::CtlInjectFault:
      return WithToken(request, [&](CTokenSlot& slot, CSimReader& reader) {
        const SSimFault fault = SimReadFault(reader);
        // IgnoreLe serves as the upper bound, so a fault kind added after it in the enum is
        // refused until this test is changed. A count of 0 is refused, as is one below
        // kSimFaultForever; a parameter of 4096 still passes and 4097 does not.
        if (!reader.Done() || fault.eKind == ESimFault::None || fault.eKind > ESimFault::IgnoreLe ||
            fault.nCount == 0 || fault.nCount < kSimFaultForever || fault.dwParam > 4096) {
          return SimMakeReply(request, ESimStatus::BadRequest);
        }
        slot.token.Card().InjectFault(fault);
        return SimMakeReply(request, ESimStatus::Ok);
      });
    case ESimOp::CtlClearFaults:
      return WithCard(request, [](CSimCard& card, CSimReader&) {
        card.ClearFaults();
        return std::vector<std::uint8_t>{};
      });
    case ESimOp::CtlGetCommandLog:
      return WithToken(request, [&](CTokenSlot& slot, CSimReader& reader) {
        const std::uint32_t dwFirstSeq = reader.U32();
        const std::uint32_t cMax = reader.U32();
        if (!reader.Done()) {
          return SimMakeReply(request, ESimStatus::BadRequest);
        }
        // Leaves room for the count and the record framing.
        const auto records = slot.token.Card().GetCommandLog(dwFirstSeq, cMax, kSimMaxBody / 2);
        CSimWriter writer;
        // The count is that of the records returned, which the size limit may have made fewer than
        // the client asked for.
        writer.U32(static_cast<std::uint32_t>(records.size()));
        for (const SSimCommandRecord& record : records) {
          SimWriteCommandRecord(writer, record);
        }
        return SimMakeReply(request, ESimStatus::Ok, writer.Take());
      });
    case ESimOp::CtlClearCommandLog:
      return WithCard(request, [](CSimCard& card, CSimReader&) {
        card.ClearCommandLog();
        return std::vector<std::uint8_t>{};
      });
    case ESimOp::CtlSetPin:
      return WithToken(request, [&](CTokenSlot& slot, CSimReader& reader) {
        const SSimPinSetting setting = SimReadPinSetting(reader);
        // The order matters: SetPin runs only once the body has parsed completely, and its own
        // refusal is answered as BadRequest too.
        if (!reader.Done() || !slot.token.Card().SetPin(setting)) {
          return SimMakeReply(request, ESimStatus::BadRequest);
        }
        return SimMakeReply(request, ESimStatus::Ok);
      });
    case ESimOp::CtlGetTokenStatus:
      return WithCard(request, [](CSimCard& card, CSimReader&) {
        CSimWriter writer;
        SimWriteTokenStatus(writer, card.GetStatus());
        return writer.Take();
      });
    case ESimOp::CtlGetTokenKeys:
      return WithCard(request, [](CSimCard& card, CSimReader&) {
        CSimWriter writer;
        SimWriteTokenKeys(writer, card.GetKeys());
        return writer.Take();
      });
    case ESimOp::CtlSetAuthKeyTrust:
      return WithToken(request, [&](CTokenSlot& slot, CSimReader& reader) {
        const std::uint8_t bySigner = reader.U8();
        // Checked before the cast, so the card never receives a value above IssuerRoot, the
        // highest signer accepted.
        if (!reader.Done() || bySigner > static_cast<std::uint8_t>(ESimAuthSigner::IssuerRoot)) {
          return SimMakeReply(request, ESimStatus::BadRequest);
        }
        slot.token.Card().SetAuthKeySigner(static_cast<ESimAuthSigner>(bySigner));
        return SimMakeReply(request, ESimStatus::Ok);
      });
    case ESimOp::CtlResetCard:
      return WithToken(request, [&](CTokenSlot& slot, CSimReader& reader) {
        if (!reader.Done()) {
          return SimMakeReply(request, ESimStatus::BadRequest);
        }
        // Touches the transport state alone. The token stays present with the same generation, so
        // open connections go on working, unlike after a removal and insertion.
        SimResetCcidCard(slot.transportState);
        return SimMakeReply(request, ESimStatus::Ok);
      });
    case ESimOp::CtlSaveState:
      return WithToken(request, [&](CTokenSlot& slot, CSimReader& reader) {
        if (!reader.Done()) {
          return SimMakeReply(request, ESimStatus::BadRequest);
        }
        CSimWriter writer;
        writer.Bytes(slot.token.Card().SaveState());
        std::vector<std::uint8_t> rgbBody = writer.Take();
        // A token whose flash was written does not fit a message.
        if (rgbBody.size() > kSimMaxBody) {
          return SimMakeReply(request, ESimStatus::BadRequest);
        }
        return SimMakeReply(request, ESimStatus::Ok, std::move(rgbBody));
      });
    case ESimOp::CtlLoadState:
      return WithToken(request, [&](CTokenSlot& slot, CSimReader& reader) {
        const std::vector<std::uint8_t> rgbState = reader.Bytes();
        if (!reader.Done() || !slot.token.Card().LoadState(rgbState)) {
          return SimMakeReply(request, ESimStatus::BadRequest);
        }
        // Reached only when the state was loaded. Just the card is reset; presence, generation and
        // transport state stay, so clients remain connected.
        slot.token.Card().Reset();
        return SimMakeReply(request, ESimStatus::Ok);
      });
    case ESimOp::CtlGetSecrets: {
      // The answer is not tied to a token, so even an index in the body is refused.
      if (!request.rgbBody.empty()) {
        return SimMakeReply(request, ESimStatus::BadRequest);
      }
      const auto secrets = zimo::test::RegisteredTraceSecrets();
      CSimWriter writer;
      writer.U32(static_cast<std::uint32_t>(secrets.size()));
      for (const auto& [strLabel, rgbSecret] : secrets) {
        writer.Str(strLabel).Bytes(rgbSecret);
      }
      return SimMakeReply(request, ESimStatus::Ok, writer.Take());
    }
    case ESimOp::CtlStop:
      // Nothing is shut down here, as the reply has yet to be sent. CSimPipeServer leaves
      // OnStopRequested empty and sets its stop event after the reply has been written.
      m_fStopping = true;
      if (ISimServerListener* pListener = m_pListener.load()) {
        pListener->OnStopRequested();
      }
      return SimMakeReply(request, ESimStatus::Ok);
    default:
      return SimMakeReply(request, ESimStatus::BadRequest);
  }
}

// Holds the slot's lock for the whole request, so requests to one token run one at a time while
// other tokens proceed in parallel. A removal the request causes is only flagged in the result:
// the caller carries it out with RemoveToken, which takes this lock itself, once the reply is
// sent.
SSimDeviceResult CSimServerCore::HandleDevice(const SSimDeviceBinding& binding, const SSimMessage& request) {
  CTokenSlot* pSlot = Slot(binding.dwIndex);
  if (!pSlot) {
    return {SimMakeReply(request, ESimStatus::NoSuchToken)};
  }
  std::lock_guard lock(pSlot->mutex);
  // Presence alone is not enough: after a quick removal and insertion the token is present again,
  // but this binding belongs to the earlier insertion.
  if (!pSlot->entry.fPresent || pSlot->qwGeneration != binding.qwGeneration) {
    return {SimMakeReply(request, ESimStatus::NotConnected)};
  }
  SSimDeviceResult result = HandleDeviceLocked(*pSlot, request);
  // Judged by the message status, not the device's: a SCSI command answered with a check condition
  // is still an Ok message, and its bytes count.
  if (result.reply.eStatus == ESimStatus::Ok) {
    pSlot->token.CountWire(WireBytesIn(request), WireBytesOut(request, result.reply));
  }
  return result;
}

// The caller must hold the slot's lock. The reader here serves only the ops decoded in this
// switch; the transport handlers receive the request and parse its body themselves.
SSimDeviceResult CSimServerCore::HandleDeviceLocked(CTokenSlot& slot, const SSimMessage& request) {
  CTokenSlot* const pSlot = &slot;
  const SSimTokenIdentity& identity = pSlot->entry.identity;
  CSimReader reader(request.rgbBody);
  switch (request.eOp) {
    case ESimOp::DevSetFeature: {
      const ESimHidResult eResult = pSlot->token.SetFeature(request.rgbBody);
      return {SimMakeReply(request, StatusOf(eResult)), eResult == ESimHidResult::AcceptedThenRemoved};
    }
    case ESimOp::DevGetFeature: {
      const std::uint8_t byReportId = reader.U8();
      const std::uint32_t cbReport = reader.U32();
      // Bounds the length before the buffer is allocated; the 32-bit field could otherwise ask for
      // nearly 4 GiB.
      if (!reader.Done() || cbReport > kSimMaxBody) {
        return {SimMakeReply(request, ESimStatus::BadRequest)};
      }
      std::vector<std::uint8_t> rgbReport(cbReport);
      const ESimHidResult eResult = pSlot->token.GetFeature(byReportId, rgbReport);
      if (eResult != ESimHidResult::Ok) {
        return {SimMakeReply(request, StatusOf(eResult))};
      }
      return {SimMakeReply(request, ESimStatus::Ok, std::move(rgbReport))};
    }
    // The CCID, WinUSB and SCSI handlers share one transportState. SimHandleScsi replaces a state
    // that is not its own kind, so a SCSI request discards whatever another transport had kept
    // there.
    case ESimOp::DevCcidTransmit:
    case ESimOp::DevCcidGetAtr:
      return SimHandleCcid(pSlot->token, pSlot->transportState, request);
    case ESimOp::DevPipeWrite:
    case ESimOp::DevPipeRead:
      return SimHandleWinUsb(pSlot->token, pSlot->transportState, request);
    case ESimOp::DevScsi:
      return SimHandleScsi(pSlot->token, pSlot->transportState, request);
    case ESimOp::DevGetAttributes: {
      CSimWriter writer;
      writer.U16(identity.wVid).U16(identity.wPid).U16(kSimHidVersion);
      return {SimMakeReply(request, ESimStatus::Ok, writer.Take())};
    }
    case ESimOp::DevGetCaps: {
      CSimWriter writer;
      // Vendor-defined usage page; only feature reports carry data.
      writer.U16(0xFF00).U16(0x0001).U16(65).U16(65).U16(static_cast<std::uint16_t>(kSimFeatureReportLength));
      return {SimMakeReply(request, ESimStatus::Ok, writer.Take())};
    }
    case ESimOp::DevGetString: {
      // The cast may yield a value outside the enum; the default case below turns that into
      // BadRequest.
      const auto eWhich = static_cast<ESimString>(reader.U8());
      if (!reader.Done()) {
        return {SimMakeReply(request, ESimStatus::BadRequest)};
      }
      std::string strText;
      switch (eWhich) {
        case ESimString::Manufacturer:
          strText = "Zimo";
          break;
        case ESimString::Product:
          strText = identity.byAlgFamily == 19 ? "Zimo SM2 Token" : "Zimo RSA Token";
          break;
        case ESimString::SerialNumber:
          strText = identity.strSerial;
          break;
        default:
          return {SimMakeReply(request, ESimStatus::BadRequest)};
      }
      CSimWriter writer;
      // The client gets UTF-16 code units without a terminator: "Zimo" is sent as 8 bytes of text.
      writer.Str(Utf16Le(strText));
      return {SimMakeReply(request, ESimStatus::Ok, writer.Take())};
    }
    default:
      return {SimMakeReply(request, ESimStatus::BadRequest)};
  }
}

}  // namespace zimo::sim
