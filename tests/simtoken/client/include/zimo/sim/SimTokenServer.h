// Test-side owner of a simulated-token server process.
//
//   CSimTokenServer server;
//   ASSERT_TRUE(server.Start());
//   auto token = server.AddToken();          // SM2 token, PID F414
//   ... product code enumerates and opens token->strDevicePath ...
//   auto log = server.GetCommandLog(token->dwIndex);  // what it sent, decrypted
//   server.RemoveToken(token->dwIndex);
//
// Start() launches zimosim.exe from the test program's folder and points this
// process (and the processes it starts later) at it through ZIMOSIM_ID, which
// the hid and setupapi shims read. The destructor stops the server, waits for
// it and puts ZIMOSIM_ID back as it was.
#pragma once

#include <zimo/sim/SimPipe.h>
#include <zimo/sim/SimProtocol.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zimo::sim {

class CSimTokenServer {
 public:
  CSimTokenServer() = default;
  CSimTokenServer(const CSimTokenServer&) = delete;
  CSimTokenServer& operator=(const CSimTokenServer&) = delete;
  ~CSimTokenServer();

  // Starts the server and waits until its control pipe answers.
  bool Start(DWORD dwTimeoutMs = 30000);
  // Stops the server and waits for it to end; also done by the destructor.
  void Stop();
  bool IsRunning() const noexcept { return m_hProcess.Valid(); }

  const std::string& GetServerId() const noexcept { return m_strServerId; }
  std::uint32_t GetTag() const noexcept { return m_dwTag; }
  DWORD GetProcessId() const noexcept { return m_dwProcessId; }

  // Adds a token (present at once) and returns how the server lists it.
  std::optional<SSimTokenEntry> AddToken(const SSimTokenIdentity& identity = {});
  // Every token ever added, present or not.
  std::optional<std::vector<SSimTokenEntry>> ListTokens();
  // Unplugs the token: its pipes break, enumeration stops listing it.
  bool RemoveToken(std::uint32_t dwIndex);
  // Plugs a removed token in again under the same name; its volatile state
  // (pending reply, busy settings) is reset, its identity kept.
  bool InsertToken(std::uint32_t dwIndex);
  // The next command answers busy for nPolls polls (kSimBusyForever: always).
  bool SetBusy(std::uint32_t dwIndex, int nPolls);
  // The nCommand-th command from now (1: the next) runs on the card, then
  // answers busy for nPolls polls.
  bool SetBusyOnCommand(std::uint32_t dwIndex, int nPolls, std::uint32_t nCommand);
  // The busy wait of the command in progress ends; none is left set.
  bool EndBusy(std::uint32_t dwIndex);
  // The next GetFeature returns this payload (after the report id) instead
  // of the token's answer, zero padded or cut to the report.
  bool InjectReply(std::uint32_t dwIndex, std::span<const std::uint8_t> rgbPayload);
  // The next command reaches the token, which then leaves the bus before it
  // answers: the SetFeature succeeds, every later call fails.
  bool RemoveOnNextCommand(std::uint32_t dwIndex);
  // The same at the nCommand-th command from now (1: the next): the ones
  // before it are answered.
  bool RemoveOnCommand(std::uint32_t dwIndex, std::uint32_t nCommand);
  std::optional<SSimCounters> GetCounters(std::uint32_t dwIndex);

  // ---- the card behind the token
  // Presses the token's button: the press counts for the next command that
  // waits for it (or is dropped by the cancelling PIN-status query).
  bool PressButton(std::uint32_t dwIndex);
  // When the token waits for its button (kSimButtonModel: as the real
  // button-confirm model does; {} never, the default of every token).
  bool SetButtonPolicy(std::uint32_t dwIndex, const SSimButtonPolicy& policy);
  // The token forgets its session key: the next secure command gets F525.
  bool InvalidateSession(std::uint32_t dwIndex);
  // A CCID token's card is reset as another application would: the next
  // exchange through the smart-card service reports the reset.
  bool ResetCard(std::uint32_t dwIndex);
  bool InjectFault(std::uint32_t dwIndex, const SSimFault& fault);
  // The next nCount commands with this INS (kSimAnyIns: any) are answered
  // with wSw and not run.
  bool InjectStatus(std::uint32_t dwIndex, std::uint16_t wIns, std::uint16_t wSw, std::int32_t nCount = 1);
  bool ClearFaults(std::uint32_t dwIndex);
  // Every logged command from dwFirstSeq on, decrypted (oldest first).
  std::optional<std::vector<SSimCommandRecord>> GetCommandLog(std::uint32_t dwIndex, std::uint32_t dwFirstSeq = 0);
  bool ClearCommandLog(std::uint32_t dwIndex);
  bool SetPin(std::uint32_t dwIndex, const SSimPinSetting& setting);
  std::optional<SSimTokenStatus> GetTokenStatus(std::uint32_t dwIndex);
  std::optional<SSimTokenKeys> GetTokenKeys(std::uint32_t dwIndex);
  // false: the token's authentication key is signed by a key no root
  // vouches for, as on a forged token.
  bool SetAuthKeyTrust(std::uint32_t dwIndex, bool fSignedByRoot);
  bool SetAuthKeySigner(std::uint32_t dwIndex, ESimAuthSigner eSigner);
  // The token's persistent state (a secret: its keys and PINs), and back;
  // a loaded token is as after a power cycle.
  std::optional<std::vector<std::uint8_t>> SaveState(std::uint32_t dwIndex);
  bool LoadState(std::uint32_t dwIndex, std::span<const std::uint8_t> rgbState);

 private:
  std::optional<std::vector<std::uint8_t>> Call(ESimOp eOp, std::vector<std::uint8_t> rgbBody = {});
  bool CallIndexed(ESimOp eOp, std::uint32_t dwIndex);
  void RegisterServerSecrets();
  void RestoreEnvironment();

  std::string m_strServerId;
  std::uint32_t m_dwTag = 0;
  DWORD m_dwProcessId = 0;
  CSimHandle m_hProcess;
  std::mutex m_mutex;  // one control exchange at a time
  std::optional<CSimControlChannel> m_control;
  std::optional<std::wstring> m_previousId;
  bool m_fEnvironmentSet = false;
};

}  // namespace zimo::sim
