// Model of the token's card operating system: one state record and one table
// of command handlers. Frames in, frames out; no transport knowledge here.
// The handlers live in one file per command class: SimCardSecure (session
// key, external authentication), SimCardChip, SimCardContainer,
// SimCardCrypto, SimCardFile, SimCardKey and SimCardPin.
#pragma once

#include <zimo/sim/SimCardState.h>
#include <zimo/sim/SimProtocol.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zimo::sim {

// Status words the card answers with.
inline constexpr std::uint16_t kSwOk = 0x9000;
inline constexpr std::uint16_t kSwPinWrongBase = 0x63C0;  // | tries left
// 6700 only for a frame whose length fields disagree with its body (for a
// secure frame: with what the session key opened), which tells the host to
// renew the session key; bad command data answers 6A80.
inline constexpr std::uint16_t kSwWrongLength = 0x6700;
inline constexpr std::uint16_t kSwWrongLe = 0x6C00;  // | the answer's length when it fits a byte
inline constexpr std::uint16_t kSwSecurityStatus = 0x6982;
inline constexpr std::uint16_t kSwPinBlocked = 0x6983;
inline constexpr std::uint16_t kSwConditions = 0x6985;
inline constexpr std::uint16_t kSwWrongData = 0x6A80;
inline constexpr std::uint16_t kSwNoSpace = 0x6A84;
inline constexpr std::uint16_t kSwWrongP1P2 = 0x6A86;
inline constexpr std::uint16_t kSwNotFound = 0x6A88;
inline constexpr std::uint16_t kSwExists = 0x6A89;
inline constexpr std::uint16_t kSwWrongOffset = 0x6B00;
inline constexpr std::uint16_t kSwInsNotSupported = 0x6D00;
inline constexpr std::uint16_t kSwClaNotSupported = 0x6E00;
inline constexpr std::uint16_t kSwFileNotFound = 0xF102;
inline constexpr std::uint16_t kSwWaitButton = 0xF321;
inline constexpr std::uint16_t kSwNoSession = 0xF525;      // no session key on the token
inline constexpr std::uint16_t kSwSessionBroken = 0xF526;  // body does not decrypt or its rolling value is stale

inline constexpr std::uint8_t kClaPlain = 0xB0;
inline constexpr std::uint8_t kClaSecure = 0xB4;
inline constexpr std::size_t kFrameHeaderSize = 8;
inline constexpr std::size_t kReplyHeaderSize = 4;
inline constexpr std::size_t kDevInfoSize = 288;
// The command log keeps this many of the latest commands.
inline constexpr std::size_t kSimCommandLogCapacity = 4096;

// Offsets of the device information block as the token sends it (big-endian).
namespace devinfo {
inline constexpr std::size_t kCosVersion = 2;
inline constexpr std::size_t kManufacturer = 4;
inline constexpr std::size_t kModel = 68;
inline constexpr std::size_t kLabel = 132;
inline constexpr std::size_t kSerialNumber = 164;
inline constexpr std::size_t kHardwareVersion = 196;
inline constexpr std::size_t kFirmwareVersion = 198;
inline constexpr std::size_t kSymCaps = 200;
inline constexpr std::size_t kAsymCaps = 204;
inline constexpr std::size_t kHashCaps = 208;
inline constexpr std::size_t kAlgFamilyWord = 212;
inline constexpr std::size_t kTotalMemory = 216;
inline constexpr std::size_t kFreeMemory = 220;
inline constexpr std::size_t kMaxContainers = 224;
inline constexpr std::size_t kMaxFiles = 226;
inline constexpr std::size_t kDeviceWord = 228;
inline constexpr std::size_t kRawPair = 230;
inline constexpr std::size_t kMaxPinRetries = 232;
inline constexpr std::size_t kBuildNumber = 234;
}  // namespace devinfo

class CSimCard {
 public:
  // Identities with empty or missing fields are completed by the caller
  // (the server derives defaults from the token slot).
  explicit CSimCard(const SSimTokenIdentity& identity);

  // The name of the command a frame with this INS and P1 runs, from the
  // handler table ("(unknown)" for one the token has no handler for).
  static const char* CommandName(std::uint8_t byIns, std::uint8_t byP1);

  // Runs one command frame (CLA INS P1 P2, body length BE16, Le BE16, body)
  // and returns the reply frame (SW1 SW2, data length BE16, data).
  std::vector<std::uint8_t> ProcessFrame(std::span<const std::uint8_t> rgbFrame);

  // Power loss: volatile state goes, persistent state stays.
  void Reset();

  const SSimCardState& GetState() const noexcept { return m_state; }
  std::uint64_t GetFramesProcessed() const noexcept { return m_cFrames; }

  // The 288-byte block GetDevInfo answers with, in the token's byte order.
  std::vector<std::uint8_t> BuildDeviceInfo() const;
  // A container's 50-byte record as the enumeration sends it.
  std::vector<std::uint8_t> BuildContainerRecord(const SSimContainer& container) const;

  // Test controls.
  void PressButton() noexcept { m_state.v.button.fPressed = true; }
  void SetButtonPolicy(const SSimButtonPolicy& policy) noexcept { m_state.buttonPolicy = policy; }
  void InvalidateSession() noexcept { m_state.v.session.fValid = false; }
  void InjectFault(const SSimFault& fault) { m_faults.push_back(fault); }
  void ClearFaults() noexcept { m_faults.clear(); }
  // Records from dwFirstSeq on, at most cMax of them and about cbMax bytes
  // of data in all (at least one record when there is one).
  std::vector<SSimCommandRecord> GetCommandLog(std::uint32_t dwFirstSeq, std::size_t cMax, std::size_t cbMax) const;
  void ClearCommandLog() noexcept { m_log.clear(); }
  // False when the setting is out of range; nothing changes then.
  bool SetPin(const SSimPinSetting& setting);
  SSimTokenStatus GetStatus() const;
  SSimTokenKeys GetKeys();
  // Re-signs the authentication key: by the test root, or by a key no root
  // vouches for (a forged token).
  void SetAuthKeyTrust(bool fSignedByRoot);
  void SetAuthKeySigner(ESimAuthSigner eSigner);
  // The persistent state as bytes (keys and PINs included: a secret), and
  // back; a load that fails (another family, a broken record) changes
  // nothing. A loaded token starts as after a power cycle.
  Bytes SaveState() const;
  bool LoadState(ByteSpan rgbState);

 private:
  struct SCommand {
    std::uint8_t byCla = 0;
    std::uint8_t byIns = 0;
    std::uint8_t byP1 = 0;
    std::uint8_t byP2 = 0;
    std::uint16_t wLe = 0;
    bool fSecure = false;
    bool fIgnoreLe = false;                 // fault injection: answer in full whatever Le says
    std::span<const std::uint8_t> rgbData;  // plain command data
  };
  struct SReply {
    std::uint16_t wSw = kSwOk;
    std::vector<std::uint8_t> rgbData;
  };
  using PfnHandler = SReply (CSimCard::*)(const SCommand&);
  // Commands of the secure class (CLA B4); every other command is plain
  // only (CLA B0).
  static constexpr std::uint8_t kSecure = 0x01;
  struct SHandlerEntry {
    std::uint8_t byIns;
    int nP1;  // -1: the handler takes every P1 and checks it itself
    std::uint8_t fFlags;
    PfnHandler pfnHandler;
    const char* pszName;
  };

  static std::span<const SHandlerEntry> Handlers();
  SReply Dispatch(const SCommand& command);
  static SReply Status(std::uint16_t wSw) { return SReply{wSw, {}}; }
  // A reply of exactly these bytes, which Le must have room for.
  static SReply Data(const SCommand& command, std::vector<std::uint8_t> rgbData);
  static SReply FixedData(const SCommand& command, std::vector<std::uint8_t> rgbData);

  // Secure channel (SimCardSecure.cpp).
  std::uint16_t OpenSecureBody(std::span<const std::uint8_t> rgbBody, CSimSecret& plain);
  std::vector<std::uint8_t> SealSecureReply(std::uint16_t wSw, std::span<const std::uint8_t> rgbData,
                                            ESimFault eFault);
  std::uint8_t ChannelAlg() const noexcept;
  void InstallIdentitySecrets();
  SReply OnSetSessionKey(const SCommand& command);
  SReply OnExternalAuth(const SCommand& command);

  // Chip (SimCardChip.cpp).
  SReply OnSetTokenLabel(const SCommand& command);
  SReply OnSetTokenSn(const SCommand& command);
  SReply OnGetDevInfo(const SCommand& command);
  SReply OnGetTokenLabel(const SCommand& command);
  SReply OnGetTokenSn(const SCommand& command);
  SReply OnGetChipSn(const SCommand& command);
  SReply OnInitAuthKey(const SCommand& command);
  SReply OnImportAuthKey(const SCommand& command);
  SReply OnExportAuthKey(const SCommand& command);
  SReply OnErase(const SCommand& command);
  SReply OnEraseFlash(const SCommand& command);
  SReply OnWriteFlash(const SCommand& command);
  SReply OnReadFlash(const SCommand& command);

  // Containers (SimCardContainer.cpp).
  SReply OnCreateContainer(const SCommand& command);
  SReply OnEnumContainer(const SCommand& command);
  SReply OnDeleteContainer(const SCommand& command);
  SReply OnOpenContainer(const SCommand& command);

  // Crypto (SimCardCrypto.cpp).
  SReply OnRsaPrivateRaw(const SCommand& command);
  SReply OnRsaSignChain(const SCommand& command);
  SReply OnSignWithAdminKey(const SCommand& command);
  SReply OnSm2SignDigest(const SCommand& command);
  SReply OnSm2SignChain(const SCommand& command);
  SReply OnSm2Decrypt(const SCommand& command);
  SReply OnExtSm2Encrypt(const SCommand& command);
  SReply OnExtSm2Decrypt(const SCommand& command);
  SReply OnExtSm2SignHash(const SCommand& command);
  SReply OnSymInit(const SCommand& command);
  SReply OnSymUpdate(const SCommand& command);
  SReply OnSymFinal(const SCommand& command);
  SReply OnHash(const SCommand& command);

  // Files and the application (SimCardFile.cpp).
  SReply OnCreateApplication(const SCommand& command);
  SReply OnOpenApplication(const SCommand& command);
  SReply OnCreateDataFile(const SCommand& command);
  SReply OnDeleteDataFile(const SCommand& command);
  SReply OnGetFileInfo(const SCommand& command);
  SReply OnReadFile(const SCommand& command);
  SReply OnWriteFile(const SCommand& command);
  SReply OnCreateFileSystem(const SCommand& command);

  // Keys and certificates (SimCardKey.cpp).
  SReply OnWriteCert(const SCommand& command);
  SReply OnReadCert(const SCommand& command);
  SReply OnGenRandom(const SCommand& command);
  SReply OnGenRsaKeyPair(const SCommand& command);
  SReply OnImportRsaKeyPair(const SCommand& command);
  SReply OnGenSm2KeyPair(const SCommand& command);
  SReply OnImportSm2KeyPair(const SCommand& command);
  SReply OnExportPublicKey(const SCommand& command);
  SReply OnImportEncSymKey(const SCommand& command);
  SReply OnImportSymKey(const SCommand& command);
  SReply OnExportSessionKey(const SCommand& command);
  SReply OnAgreementData(const SCommand& command);
  SReply OnAgreementDataAndKey(const SCommand& command);
  SReply OnAgreementKey(const SCommand& command);

  // PINs and wireless identification (SimCardPin.cpp).
  SReply OnGetPinStatus(const SCommand& command);
  SReply OnPinChallengeOrResponse(const SCommand& command);
  SReply OnClearAuthCode(const SCommand& command);
  SReply OnWirelessAuth(const SCommand& command);
  SReply OnWirelessIdentify(const SCommand& command);
  void RememberPeer(std::uint8_t byAlgId, std::span<const std::uint8_t> rgbPublic);
  SReply VerifyPinResponse(const SCommand& command, const SSimPendingChallenge& challenge);
  SReply ChangePinResponse(const SCommand& command, const SSimPendingChallenge& challenge);
  SReply AdminResponse(const SCommand& command, const SSimPendingChallenge& challenge);
  std::uint16_t PinFailed(std::uint8_t byPinType);
  void ClearVerified();

  // Shared rules (SimCard.cpp).
  // kSwOk when a PIN of that type (-1: either) is verified and the auth code matches.
  std::uint16_t CheckAuthCode(std::span<const std::uint8_t> rgbAuthCode, int nPinType = kSimPinUser) const;
  // False after the token answered F321: it waits for its button.
  bool ButtonAllows(std::uint32_t dwNeed);
  SSimContainer* ContainerByName(std::string_view svName);
  SSimContainer* ContainerOfKeyId(std::uint16_t wKeyId);
  SSimKeyPair* KeyAt(std::uint16_t wKeyId);
  void StoreKeyPair(std::uint16_t wKeyId, SSimKeyPair keyPair);
  void WipeApplication();
  std::size_t UsedMemory() const;
  const CSimSm2Key& AdminSm2Key();
  const CSimRsaKey& AdminRsaKey();

  SSimCardState m_state;
  std::uint64_t m_cFrames = 0;
  std::uint32_t m_dwNextSeq = 0;
  std::uint32_t m_cButtonWaitAnswers = 0;
  std::vector<SSimFault> m_faults;
  std::vector<SSimCommandRecord> m_log;
};

// Fills what a test left empty: serial "SIM<tag><idx>", label "Sim Token <idx>"
// and a chip serial derived from the serial, so every token differs.
SSimTokenIdentity SimCompleteIdentity(SSimTokenIdentity identity, std::uint32_t dwTag, std::uint32_t dwIndex);
// Empty when the identity can be put on a card, else why not.
std::string SimCheckIdentity(const SSimTokenIdentity& identity);

std::vector<std::uint8_t> SimBuildReplyFrame(std::uint16_t wSw, std::span<const std::uint8_t> rgbData);
std::vector<std::uint8_t> SimBuildCommandFrame(std::uint8_t byCla, std::uint8_t byIns, std::uint8_t byP1,
                                               std::uint8_t byP2, std::uint16_t wLe,
                                               std::span<const std::uint8_t> rgbBody = {});

}  // namespace zimo::sim
