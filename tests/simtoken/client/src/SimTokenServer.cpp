/*
 * Runs a token server as a child process and turns each method into one request on its control
 * channel. Start launches the process, retries until the channel opens, pings it and only then
 * changes the environment; Stop undoes this in an order that lets the server's secrets be fetched
 * first. In between, the methods write their arguments with a CSimWriter, pass the body to Call,
 * and decode the reply with a CSimReader where there is one to decode. Call holds the mutex for
 * the whole exchange, so threads may share one running server. Failures come back as false or
 * nullopt, without a reason.
 */
#include <zimo/sim/SimTokenServer.h>

#include <zimo/test/TraceSecrets.h>

#include <atomic>
#include <cstdio>

namespace zimo::sim {

namespace {

// Gives the folder of the running program with its trailing separator, so a file name can be
// appended directly: C:\t\a.exe gives C:\t\. If the path cannot be read it gives an empty string.
std::wstring ProgramFolder() {
  std::wstring wstrPath(MAX_PATH, L'\0');
  for (;;) {
    const DWORD cch = ::GetModuleFileNameW(nullptr, wstrPath.data(), static_cast<DWORD>(wstrPath.size()));
    if (cch == 0) {
      return {};
    }
    // A path that does not fit is cut and the returned length equals the buffer size, so only a
    // smaller value proves the path complete. Otherwise the buffer doubles, from 260 to 520 and so
    // on.
    if (cch < wstrPath.size()) {
      wstrPath.resize(cch);
      break;
    }
    wstrPath.resize(wstrPath.size() * 2);
  }
  const auto ich = wstrPath.find_last_of(L"\\/");
  return ich == std::wstring::npos ? std::wstring() : wstrPath.substr(0, ich + 1);
}

// Unique within the Wine prefix: process id, a per-process counter and time.
std::string NewServerId() {
  static std::atomic<unsigned> s_cServers{0};
  // The longest id is 10 + 1 + 10 + 1 + 16 = 38 characters, so it fits with room to spare.
  char sz[64];
  std::snprintf(sz, sizeof(sz), "%lu-%u-%llx", ::GetCurrentProcessId(), s_cServers.fetch_add(1),
                static_cast<unsigned long long>(::GetTickCount64()));
  return sz;
}

// The body of a request that names a token and nothing else. Requests with more arguments also
// begin with this index.
std::vector<std::uint8_t> IndexBody(std::uint32_t dwIndex) {
  CSimWriter writer;
  writer.U32(dwIndex);
  return writer.Take();
}

}  // namespace

// Stop does nothing on a server that was never started or is already stopped, so it can be called
// here in any state.
CSimTokenServer::~CSimTokenServer() { Stop(); }

// Returns true only with the process up, the ping answered and the environment set. A failure
// after the launch goes through Stop, so the object can be started again.
bool CSimTokenServer::Start(DWORD dwTimeoutMs) {
  // IsRunning looks at the handle, not at the process: a server that has died still counts as
  // running until Stop is called.
  if (IsRunning()) {
    return false;
  }
  // A fresh id for each start, so a restarted server does not meet the names of the one before it.
  m_strServerId = NewServerId();
  const std::wstring wstrExe = ProgramFolder() + L"zimosim.exe";
  // Not const, because CreateProcessW may write into the command line buffer. The path is quoted
  // since the folder may contain spaces.
  std::wstring wstrCommand = L"\"" + wstrExe + L"\" --id " + SimWiden(m_strServerId) + L" --parent " +
                             std::to_wstring(::GetCurrentProcessId());
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(wstrExe.c_str(), wstrCommand.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    std::fprintf(stderr, "CSimTokenServer: cannot start %ls (error %lu)\n", wstrExe.c_str(), ::GetLastError());
    return false;
  }
  ::CloseHandle(pi.hThread);
  // From here on m_hProcess owns the process handle, and the failure paths below rely on Stop to
  // end the process.
  m_hProcess.Reset(pi.hProcess);
  m_dwProcessId = pi.dwProcessId;

  const ULONGLONG qwDeadline = ::GetTickCount64() + dwTimeoutMs;
  while (!m_control) {
    // A process that has already exited ends the wait early instead of using up the time-out. The
    // deadline is tested only between attempts, so the wait can run over by one attempt and one
    // sleep.
    if (::WaitForSingleObject(m_hProcess.Get(), 0) == WAIT_OBJECT_0 || ::GetTickCount64() > qwDeadline) {
      std::fprintf(stderr, "CSimTokenServer: server %s did not come up\n", m_strServerId.c_str());
      Stop();
      return false;
    }
    m_control = CSimControlChannel::Open(m_strServerId, 1000);
    if (!m_control) {
      ::Sleep(20);
    }
  }
  const auto rgbPing = Call(ESimOp::CtlPing);
  if (!rgbPing) {
    Stop();
    return false;
  }
  CSimReader reader(*rgbPing);
  // The string comes before the tag in the reply; it is read only to move past it.
  reader.Str();
  m_dwTag = reader.U32();

  // Reached only after the ping succeeded, so a failed Start leaves the variable as it found it.
  const std::wstring wstrVariable = SimWiden(kSimServerIdVariable);
  wchar_t wszPrevious[256];
  const DWORD cch =
      ::GetEnvironmentVariableW(wstrVariable.c_str(), wszPrevious, static_cast<DWORD>(std::size(wszPrevious)));
  // An unset variable gives 0; m_previousId then stays empty, and RestoreEnvironment deletes the
  // variable instead of setting it.
  if (cch > 0 && cch < std::size(wszPrevious)) {
    m_previousId = std::wstring(wszPrevious, cch);
  }
  ::SetEnvironmentVariableW(wstrVariable.c_str(), SimWiden(m_strServerId).c_str());
  m_fEnvironmentSet = true;
  return true;
}

void CSimTokenServer::RestoreEnvironment() {
  // Without this flag a Stop after a failed Start would delete a ZIMOSIM_ID that this object never
  // changed.
  if (!m_fEnvironmentSet) {
    return;
  }
  const std::wstring wstrVariable = SimWiden(kSimServerIdVariable);
  ::SetEnvironmentVariableW(wstrVariable.c_str(), m_previousId ? m_previousId->c_str() : nullptr);
  m_previousId.reset();
  m_fEnvironmentSet = false;
}

// Safe to repeat: each step is skipped once its part is gone. The environment goes back first, so
// processes started from now on are not pointed at a server that is ending.
void CSimTokenServer::Stop() {
  RestoreEnvironment();
  if (m_control) {
    // Must come before CtlStop, as the server cannot answer once it has ended.
    RegisterServerSecrets();
    Call(ESimOp::CtlStop);
    // Taken only after the two calls above: Call locks the same mutex, which is not recursive, so
    // holding it earlier would deadlock.
    std::lock_guard lock(m_mutex);
    m_control.reset();
  }
  if (m_hProcess) {
    // The server gets 15 seconds to end by itself. After a Start that never opened the channel no
    // stop request was sent, so a process that is still running then is terminated here.
    if (::WaitForSingleObject(m_hProcess.Get(), 15000) != WAIT_OBJECT_0) {
      std::fprintf(stderr, "CSimTokenServer: server %s did not stop; terminating it\n", m_strServerId.c_str());
      ::TerminateProcess(m_hProcess.Get(), 1);
      ::WaitForSingleObject(m_hProcess.Get(), INFINITE);
    }
    m_hProcess.Reset();
  }
}

// The tokens' session keys, issuer and token keys are known only to the
// server process: the test program's trace scan gets them before it ends.
void CSimTokenServer::RegisterServerSecrets() {
  const auto rgbBody = Call(ESimOp::CtlGetSecrets);
  // Without an answer nothing is registered and Stop carries on; shutdown does not depend on this
  // step.
  if (!rgbBody) {
    return;
  }
  CSimReader reader(*rgbBody);
  const std::uint32_t cSecrets = reader.U32();
  // The count comes from the reply, so Ok() also bounds the loop: a count of 1000 with only two
  // pairs behind it ends at the first failed read.
  for (std::uint32_t i = 0; i < cSecrets && reader.Ok(); ++i) {
    const std::string strLabel = reader.Str();
    const std::vector<std::uint8_t> rgbSecret = reader.Bytes();
    // Tested again after both reads, so a pair that was cut off is not registered.
    if (reader.Ok()) {
      zimo::test::RegisterTraceSecret(rgbSecret, strLabel);
    }
  }
}

// The single way to the server. The channel is tested under the same lock as the exchange, so Stop
// cannot reset it in between. With no channel, before Start or after Stop, the result is nullopt,
// just as for a failed request.
std::optional<std::vector<std::uint8_t>> CSimTokenServer::Call(ESimOp eOp, std::vector<std::uint8_t> rgbBody) {
  std::lock_guard lock(m_mutex);
  if (!m_control) {
    return std::nullopt;
  }
  return m_control->Call(eOp, std::move(rgbBody));
}

bool CSimTokenServer::CallIndexed(ESimOp eOp, std::uint32_t dwIndex) {
  // Success is having a reply at all; an empty body counts, since has_value looks at the optional
  // and not at its contents.
  return Call(eOp, IndexBody(dwIndex)).has_value();
}

std::optional<SSimTokenEntry> CSimTokenServer::AddToken(const SSimTokenIdentity& identity) {
  CSimWriter writer;
  SimWriteIdentity(writer, identity);
  const auto rgbBody = Call(ESimOp::CtlAddToken, writer.Take());
  if (!rgbBody) {
    return std::nullopt;
  }
  CSimReader reader(*rgbBody);
  SSimTokenEntry entry = SimReadEntry(reader);
  // Done() is asked after the last field, so a reply whose length does not match the expected
  // layout is dropped instead of giving a half-filled entry. The other getters that decode a
  // structure do the same.
  if (!reader.Done()) {
    return std::nullopt;
  }
  return entry;
}

std::optional<std::vector<SSimTokenEntry>> CSimTokenServer::ListTokens() {
  const auto rgbBody = Call(ESimOp::CtlList);
  if (!rgbBody) {
    return std::nullopt;
  }
  return SimParseList(*rgbBody);
}

bool CSimTokenServer::RemoveToken(std::uint32_t dwIndex) { return CallIndexed(ESimOp::CtlRemoveToken, dwIndex); }

bool CSimTokenServer::InsertToken(std::uint32_t dwIndex) { return CallIndexed(ESimOp::CtlInsertToken, dwIndex); }

bool CSimTokenServer::RemoveOnNextCommand(std::uint32_t dwIndex) {
  return CallIndexed(ESimOp::CtlRemoveOnNextCommand, dwIndex);
}

// Uses the same operation as RemoveOnNextCommand; the second number in the body is what tells the
// two apart.
bool CSimTokenServer::RemoveOnCommand(std::uint32_t dwIndex, std::uint32_t nCommand) {
  CSimWriter writer;
  writer.U32(dwIndex).U32(nCommand);
  return Call(ESimOp::CtlRemoveOnNextCommand, writer.Take()).has_value();
}

bool CSimTokenServer::SetBusy(std::uint32_t dwIndex, int nPolls) {
  CSimWriter writer;
  writer.U32(dwIndex).I32(nPolls);
  return Call(ESimOp::CtlSetBusy, writer.Take()).has_value();
}

// Shares CtlSetBusy with SetBusy and appends the command number, so the field order must stay
// index, polls, command.
bool CSimTokenServer::SetBusyOnCommand(std::uint32_t dwIndex, int nPolls, std::uint32_t nCommand) {
  CSimWriter writer;
  writer.U32(dwIndex).I32(nPolls).U32(nCommand);
  return Call(ESimOp::CtlSetBusy, writer.Take()).has_value();
}

bool CSimTokenServer::EndBusy(std::uint32_t dwIndex) {
  CSimWriter writer;
  writer.U32(dwIndex);
  return Call(ESimOp::CtlEndBusy, writer.Take()).has_value();
}

bool CSimTokenServer::InjectReply(std::uint32_t dwIndex, std::span<const std::uint8_t> rgbPayload) {
  CSimWriter writer;
  writer.U32(dwIndex).Bytes(rgbPayload);
  return Call(ESimOp::CtlInjectReply, writer.Take()).has_value();
}

std::optional<SSimCounters> CSimTokenServer::GetCounters(std::uint32_t dwIndex) {
  const auto rgbBody = Call(ESimOp::CtlGetCounters, IndexBody(dwIndex));
  if (!rgbBody) {
    return std::nullopt;
  }
  CSimReader reader(*rgbBody);
  const SSimCounters counters = SimReadCounters(reader);
  if (!reader.Done()) {
    return std::nullopt;
  }
  return counters;
}

bool CSimTokenServer::PressButton(std::uint32_t dwIndex) { return CallIndexed(ESimOp::CtlPressButton, dwIndex); }

bool CSimTokenServer::SetButtonPolicy(std::uint32_t dwIndex, const SSimButtonPolicy& policy) {
  CSimWriter writer;
  writer.U32(dwIndex);
  SimWriteButtonPolicy(writer, policy);
  return Call(ESimOp::CtlSetButtonPolicy, writer.Take()).has_value();
}

bool CSimTokenServer::InvalidateSession(std::uint32_t dwIndex) {
  return CallIndexed(ESimOp::CtlInvalidateSession, dwIndex);
}

bool CSimTokenServer::ResetCard(std::uint32_t dwIndex) { return CallIndexed(ESimOp::CtlResetCard, dwIndex); }

bool CSimTokenServer::InjectFault(std::uint32_t dwIndex, const SSimFault& fault) {
  CSimWriter writer;
  writer.U32(dwIndex);
  SimWriteFault(writer, fault);
  return Call(ESimOp::CtlInjectFault, writer.Take()).has_value();
}

// A shorthand for InjectFault. The SSimFault is filled by position, so reordering its members
// would change what is sent here.
bool CSimTokenServer::InjectStatus(std::uint32_t dwIndex, std::uint16_t wIns, std::uint16_t wSw, std::int32_t nCount) {
  return InjectFault(dwIndex, SSimFault{wIns, nCount, ESimFault::Status, wSw, 0});
}

bool CSimTokenServer::ClearFaults(std::uint32_t dwIndex) { return CallIndexed(ESimOp::CtlClearFaults, dwIndex); }

// Collects the log over several requests, each starting after the last record received. If one
// request fails the whole result is nullopt, and the records gathered so far are dropped.
std::optional<std::vector<SSimCommandRecord>> CSimTokenServer::GetCommandLog(std::uint32_t dwIndex,
                                                                             std::uint32_t dwFirstSeq) {
  std::vector<SSimCommandRecord> records;
  // The server answers in batches that fit one message.
  for (;;) {
    CSimWriter writer;
    writer.U32(dwIndex).U32(dwFirstSeq).U32(static_cast<std::uint32_t>(kSimCommandLogBatch));
    const auto rgbBody = Call(ESimOp::CtlGetCommandLog, writer.Take());
    if (!rgbBody) {
      return std::nullopt;
    }
    CSimReader reader(*rgbBody);
    const std::uint32_t cRecords = reader.U32();
    // The count is checked against the batch size asked for before it drives the loop below, so a
    // bad value cannot make the list grow without limit.
    if (!reader.Ok() || cRecords > kSimCommandLogBatch) {
      return std::nullopt;
    }
    for (std::uint32_t i = 0; i < cRecords; ++i) {
      records.push_back(SimReadCommandRecord(reader));
    }
    if (!reader.Done()) {
      return std::nullopt;
    }
    // Only an empty batch ends the loop, so there is always one request more than there are
    // batches with records. Commands logged in the meantime are picked up too.
    if (cRecords == 0) {
      return records;
    }
    // The next request starts just past the newest record: after a batch ending at sequence 9 it
    // asks from 10. This relies on records arriving oldest first.
    dwFirstSeq = records.back().dwSeq + 1;
  }
}

bool CSimTokenServer::ClearCommandLog(std::uint32_t dwIndex) {
  return CallIndexed(ESimOp::CtlClearCommandLog, dwIndex);
}

bool CSimTokenServer::SetPin(std::uint32_t dwIndex, const SSimPinSetting& setting) {
  CSimWriter writer;
  writer.U32(dwIndex);
  SimWritePinSetting(writer, setting);
  return Call(ESimOp::CtlSetPin, writer.Take()).has_value();
}

std::optional<SSimTokenStatus> CSimTokenServer::GetTokenStatus(std::uint32_t dwIndex) {
  const auto rgbBody = Call(ESimOp::CtlGetTokenStatus, IndexBody(dwIndex));
  if (!rgbBody) {
    return std::nullopt;
  }
  CSimReader reader(*rgbBody);
  const SSimTokenStatus status = SimReadTokenStatus(reader);
  if (!reader.Done()) {
    return std::nullopt;
  }
  return status;
}

std::optional<SSimTokenKeys> CSimTokenServer::GetTokenKeys(std::uint32_t dwIndex) {
  const auto rgbBody = Call(ESimOp::CtlGetTokenKeys, IndexBody(dwIndex));
  if (!rgbBody) {
    return std::nullopt;
  }
  CSimReader reader(*rgbBody);
  SSimTokenKeys keys = SimReadTokenKeys(reader);
  if (!reader.Done()) {
    return std::nullopt;
  }
  return keys;
}

// Two of the possible signers expressed as a bool: true picks TestRoot, false picks Stranger.
// SetAuthKeySigner takes any of them.
bool CSimTokenServer::SetAuthKeyTrust(std::uint32_t dwIndex, bool fSignedByRoot) {
  return SetAuthKeySigner(dwIndex, fSignedByRoot ? ESimAuthSigner::TestRoot : ESimAuthSigner::Stranger);
}

// The bytes are not interpreted here; they are meant to be handed back unchanged to LoadState.
std::optional<std::vector<std::uint8_t>> CSimTokenServer::SaveState(std::uint32_t dwIndex) {
  const auto rgbBody = Call(ESimOp::CtlSaveState, IndexBody(dwIndex));
  if (!rgbBody) {
    return std::nullopt;
  }
  CSimReader reader(*rgbBody);
  std::vector<std::uint8_t> rgbState = reader.Bytes();
  if (!reader.Done()) {
    return std::nullopt;
  }
  return rgbState;
}

bool CSimTokenServer::LoadState(std::uint32_t dwIndex, std::span<const std::uint8_t> rgbState) {
  CSimWriter writer;
  writer.U32(dwIndex).Bytes(rgbState);
  return Call(ESimOp::CtlLoadState, writer.Take()).has_value();
}

bool CSimTokenServer::SetAuthKeySigner(std::uint32_t dwIndex, ESimAuthSigner eSigner) {
  CSimWriter writer;
  writer.U32(dwIndex).U8(static_cast<std::uint8_t>(eSigner));
  // Despite the operation's name the body carries the signer's number and not a yes or no;
  // SetAuthKeyTrust arrives here in the same form.
  return Call(ESimOp::CtlSetAuthKeyTrust, writer.Take()).has_value();
}

}  // namespace zimo::sim
