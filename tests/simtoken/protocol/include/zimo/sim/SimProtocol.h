// Wire protocol between the simulated-token server, its control client and the
// hid/setupapi shims. Portable: the same bytes travel over named pipes on
// Windows and over loopback TCP in native tests.
//
// Every message, in both directions, is an 8-byte header followed by a body:
//   u32 cbBody (little-endian), u16 op, u16 status (0 in requests)
// A reply carries the request's op. Multi-byte body fields are little-endian;
// strings are u16 length + UTF-8 bytes, byte strings u32 length + bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zimo::sim {

inline constexpr std::size_t kSimHeaderSize = 8;
// Large enough for any feature report and a full token list.
inline constexpr std::uint32_t kSimMaxBody = 256 * 1024;

// Who signs a token's authentication key: a key no root vouches for (a
// forged token), the test root the product has compiled in, or the issuer
// root that the product admits only when the machine setting lists it.
enum class ESimAuthSigner : std::uint8_t { Stranger = 0, TestRoot = 1, IssuerRoot = 2 };

enum class ESimOp : std::uint16_t {
  // Device connection (one per open device handle). Over TCP a connection
  // binds itself to a token with DevOpen first; a pipe is bound by its name.
  DevSetFeature = 0x0001,     // body: report bytes (id + payload)
  DevGetFeature = 0x0002,     // body: u8 report id, u32 report length -> reply: report bytes
  DevGetAttributes = 0x0003,  // reply: u16 vid, u16 pid, u16 version
  DevGetCaps = 0x0004,        // reply: u16 usage page, u16 usage, u16 input, u16 output, u16 feature lengths
  DevGetString = 0x0005,      // body: u8 ESimString -> reply: string
  DevOpen = 0x0010,           // body: string device path (TCP only)
  // CCID tokens, as the smart-card service passes them on.
  DevCcidTransmit = 0x0020,  // body: command APDU -> reply: response data || SW1 SW2
  DevCcidGetAtr = 0x0021,    // reply: the card's ATR
  // WinUSB tokens: bulk transfers on an endpoint address.
  DevPipeWrite = 0x0030,  // body: u8 endpoint, bytes
  DevPipeRead = 0x0031,   // body: u8 endpoint, u32 most bytes -> reply: bytes
  // Mass-storage tokens: one SCSI pass-through request.
  DevScsi = 0x0040,  // body: u8 CDB length, CDB, u8 direction (0 none, 1 out, 2 in), u32 length, data out
                     // -> reply: u8 SCSI status, data in

  // Control connection.
  CtlPing = 0x0100,                 // reply: string server id, u32 tag
  CtlList = 0x0101,                 // reply: u32 count, SSimTokenEntry...
  CtlAddToken = 0x0102,             // body: SSimTokenIdentity -> reply: SSimTokenEntry
  CtlRemoveToken = 0x0103,          // body: u32 index
  CtlInsertToken = 0x0104,          // body: u32 index
  CtlSetBusy = 0x0105,              // body: u32 index, i32 polls (-1: for ever) [, u32 command: the n-th
                                    // from now runs and then answers busy; absent: the next is busy]
  CtlInjectReply = 0x0106,          // body: u32 index, bytes payload
  CtlRemoveOnNextCommand = 0x0107,  // body: u32 index [, u32 command: 1 the next, n after n - 1 answered]
  CtlGetCounters = 0x0108,          // body: u32 index -> reply: SSimCounters
  CtlPressButton = 0x0109,          // body: u32 index
  CtlSetButtonPolicy = 0x010A,      // body: u32 index, SSimButtonPolicy
  CtlInvalidateSession = 0x010B,    // body: u32 index
  CtlInjectFault = 0x010C,          // body: u32 index, SSimFault
  CtlClearFaults = 0x010D,          // body: u32 index
  CtlGetCommandLog = 0x010E,        // body: u32 index, u32 first seq, u32 max records -> u32 count, records
  CtlClearCommandLog = 0x010F,      // body: u32 index
  CtlSetPin = 0x0110,               // body: u32 index, SSimPinSetting
  CtlGetTokenStatus = 0x0111,       // body: u32 index -> reply: SSimTokenStatus
  CtlGetTokenKeys = 0x0112,         // body: u32 index -> reply: SSimTokenKeys
  CtlSetAuthKeyTrust = 0x0113,      // body: u32 index, u8 ESimAuthSigner
  CtlResetCard = 0x0114,            // body: u32 index; a CCID card is reset as by another application
  CtlGetSecrets = 0x0115,           // reply: u32 count, (string label, bytes secret)... every secret the
                                    // server's tokens held, for the test program's trace scan
  CtlSaveState = 0x0116,            // body: u32 index -> reply: bytes of the token's persistent state
  CtlLoadState = 0x0117,            // body: u32 index, bytes state: the token as saved, powered up anew
  CtlEndBusy = 0x0118,              // body: u32 index: a busy wait ends at the next poll, none is left set
  CtlStop = 0x01FF,
};

// WinUSB tokens: one bulk OUT and one bulk IN endpoint; a DevPipeRead reply
// with no bytes means nothing is pending (the host's read times out). A read
// on the log endpoint returns, and forgets, the 12-byte wrapper headers the
// token received so far, for tests.
inline constexpr std::uint8_t kSimWinUsbOutEndpoint = 0x02;
inline constexpr std::uint8_t kSimWinUsbInEndpoint = 0x81;
inline constexpr std::uint8_t kSimWinUsbHeaderLogEndpoint = 0xFF;

enum class ESimStatus : std::uint16_t {
  Ok = 0,
  BadRequest = 1,    // malformed body or unknown op
  NoSuchToken = 2,   // index or path names no token of this server
  NotConnected = 3,  // the token was removed since the connection was made
  BadReport = 4,     // report id and length do not agree
  Full = 5,          // no more token slots
  Stopping = 6,
  CardReset = 7,  // CCID: the card was reset since the last exchange
};

// Which device-interface class a token shows itself under; the values are the
// device library's driver types so later transports slot in unchanged.
enum class ESimTransport : std::uint8_t {
  MassStorage = 1,
  Hid = 2,
  Ccid = 3,
  WinUsb = 5,
};

enum class ESimString : std::uint8_t {
  Manufacturer = 0,
  Product = 1,
  SerialNumber = 2,
};

struct SSimGuid {
  std::uint32_t dwData1 = 0;
  std::uint16_t wData2 = 0;
  std::uint16_t wData3 = 0;
  std::array<std::uint8_t, 8> rgbData4{};
  friend bool operator==(const SSimGuid&, const SSimGuid&) = default;
};

inline constexpr SSimGuid kSimHidInterfaceGuid{
    0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
inline constexpr SSimGuid kSimUsbDeviceInterfaceGuid{
    0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
inline constexpr SSimGuid kSimCdromInterfaceGuid{
    0x53F56308, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
// Setup class of HID devices (what SP_DEVINFO_DATA.ClassGuid holds).
inline constexpr SSimGuid kSimHidClassGuid{
    0x745A17A0, 0x74D3, 0x11D0, {0xB6, 0xFE, 0x00, 0xA0, 0xC9, 0x0F, 0x57, 0xDA}};

// Tokens leave the issuer with the administrator's unlock and reset offered.
inline constexpr std::uint8_t kSimDefaultUnlockMode = 1;

// What a test says about a token when it adds one. Empty texts get defaults
// derived from the token's slot so that every token is distinct.
struct SSimTokenIdentity {
  std::uint16_t wVid = 0x287F;
  std::uint16_t wPid = 0xF414;
  std::uint8_t byAlgFamily = 19;  // 19: SM2 family; anything else: RSA family
  ESimTransport eTransport = ESimTransport::Hid;
  std::string strSerial;                // at most 16 bytes
  std::string strLabel;                 // at most 32 bytes
  std::vector<std::uint8_t> rgbChipSn;  // 16 bytes, or empty for a derived one
  // The issuer's key the external-authentication key is derived from;
  // empty: the product's built-in default.
  std::vector<std::uint8_t> rgbMasterKey;
  // Card OS version in the device information block.
  std::uint8_t byCosMajor = 1;
  std::uint8_t byCosMinor = 0;
  // Byte 8 of the application information after its name: 0 no unlock by
  // an administrator, non-zero the user PIN can be unlocked with an
  // administrator's answer, 1 the token can be reset that way too.
  std::uint8_t byUnlockMode = kSimDefaultUnlockMode;
  // Bytes a wireless pairing of an RSA-2048 peer (algorithm 7) answers:
  // 64 (the signature the command announces) or 256, whatever Le says.
  std::uint16_t wWirelessRsaReply = 64;
  friend bool operator==(const SSimTokenIdentity&, const SSimTokenIdentity&) = default;
};

// One token as the server lists it.
struct SSimTokenEntry {
  std::uint32_t dwIndex = 0;
  bool fPresent = false;
  SSimGuid interfaceClass;
  std::string strDevicePath;        // what CreateFile opens
  std::string strInstanceId;        // the interface's device
  std::string strParentInstanceId;  // its USB parent
  SSimTokenIdentity identity;
};

struct SSimCounters {
  std::uint64_t cFramesProcessed = 0;
  std::uint64_t cSetFeature = 0;
  std::uint64_t cGetFeature = 0;
  std::uint64_t cBusyAnswers = 0;
  std::uint64_t cBadReports = 0;
  std::uint64_t cInjectedReplies = 0;
  // Bytes the transport carried to and from the token: HID reports, CCID
  // APDUs and responses, WinUSB bulk transfers, SCSI CDBs with their data.
  std::uint64_t cbWireIn = 0;
  std::uint64_t cbWireOut = 0;
};

// When the button-confirm model waits for its button (bits of dwNeeds).
inline constexpr std::uint32_t kSimButtonVerify = 0x01;               // every PIN verification
inline constexpr std::uint32_t kSimButtonVerifyAfterFailures = 0x02;  // verification once byVerifyFailures tries failed
inline constexpr std::uint32_t kSimButtonChange = 0x04;               // PIN change
inline constexpr std::uint32_t kSimButtonReset = 0x08;                // unlock and application reset responses
inline constexpr std::uint32_t kSimButtonSign = 0x10;                 // every private-key signature
inline constexpr std::uint32_t kSimButtonAll = 0x1F;
// How the real button-confirm model behaves.
inline constexpr std::uint32_t kSimButtonModel =
    kSimButtonVerifyAfterFailures | kSimButtonChange | kSimButtonReset | kSimButtonSign;

struct SSimButtonPolicy {
  std::uint32_t dwNeeds = 0;  // 0: the token never waits (the default of every token)
  std::uint8_t byVerifyFailures = 2;
  // After this many F321 answers of one wait the button counts as pressed
  // (0: only a CtlPressButton presses it).
  std::uint32_t dwAutoPressAfter = 0;
  friend bool operator==(const SSimButtonPolicy&, const SSimButtonPolicy&) = default;
};

// What a test makes the token do wrong, once or for several commands.
enum class ESimFault : std::uint8_t {
  None = 0,
  Status = 1,           // answer wSw without running the command
  WrongRolling = 2,     // secure reply carries a rolling value the token will not accept
  BadPadding = 3,       // secure reply body whose padding does not check
  ShortReply = 4,       // dwParam bytes cut from the end of the reply frame
  TrailingGarbage = 5,  // dwParam bytes after the reply frame, outside its length
  OverlongData = 6,     // dwParam more data bytes than the command produced
  EmptyData = 7,        // success without any data
  IgnoreLe = 8,         // the reply is as long as the command's answer, whatever Le says
};

inline constexpr std::uint16_t kSimAnyIns = 0xFFFF;
inline constexpr std::int32_t kSimFaultForever = -1;

struct SSimFault {
  std::uint16_t wIns = kSimAnyIns;  // INS it applies to, or every command
  std::int32_t nCount = 1;          // commands it applies to (kSimFaultForever: all)
  ESimFault eKind = ESimFault::Status;
  std::uint16_t wSw = 0x6F00;       // for Status
  std::uint32_t dwParam = 0;        // bytes for the length faults
  friend bool operator==(const SSimFault&, const SSimFault&) = default;
};

// One command as the token understood it: the secure body decrypted.
struct SSimCommandRecord {
  std::uint32_t dwSeq = 0;
  std::uint8_t byCla = 0;
  std::uint8_t byIns = 0;
  std::uint8_t byP1 = 0;
  std::uint8_t byP2 = 0;
  std::uint16_t wLe = 0;
  bool fSecure = false;   // CLA B4
  bool fDecoded = false;  // the frame parsed and, when secure, decrypted and checked
  std::vector<std::uint8_t> rgbData;   // plain command data (Lc bytes)
  std::uint16_t wSw = 0;
  std::vector<std::uint8_t> rgbReply;  // plain reply data
  ESimFault eFault = ESimFault::None;  // fault applied to this command
  std::uint32_t cbCommandFrame = 0;    // bytes on the wire, as sent (header and sealed body)
  std::uint32_t cbReplyFrame = 0;      // and as answered
  friend bool operator==(const SSimCommandRecord&, const SSimCommandRecord&) = default;
};

inline constexpr std::uint8_t kSimPinAdmin = 0;
inline constexpr std::uint8_t kSimPinUser = 1;
inline constexpr std::uint8_t kSimKeep = 0xFF;

struct SSimPinSetting {
  std::uint8_t byPinType = kSimPinUser;
  std::string strPin;                   // empty: keep the PIN
  std::uint8_t byMaxTries = kSimKeep;   // 1 to 15, or keep
  std::uint8_t byTriesLeft = kSimKeep;  // 0 (blocked) to the maximum, or keep
  std::uint8_t byDefault = kSimKeep;    // 0 or 1; keep: 1 exactly when the PIN is the default one
};

struct SSimPinStatus {
  std::uint8_t byMaxTries = 0;
  std::uint8_t byTriesLeft = 0;
  bool fDefault = false;
};

struct SSimTokenStatus {
  SSimPinStatus pins[2];            // [kSimPinAdmin], [kSimPinUser]
  std::int8_t nVerifiedPin = -1;    // PIN type whose auth code is current, -1 none
  bool fSessionValid = false;
  bool fExternalAuthDone = false;
  bool fButtonWaiting = false;
  bool fButtonPressed = false;
  std::uint32_t cButtonWaitAnswers = 0;  // F321 answers since the token powered up
  std::uint32_t cContainers = 0;
  std::uint32_t cKeyPairs = 0;
  std::uint32_t cCertificates = 0;
  std::uint32_t cFiles = 0;
  std::uint32_t cPendingFaults = 0;
  std::uint32_t dwNextSeq = 0;      // sequence number the next command gets
};

// The token's public keys, for tests that check its signatures.
struct SSimTokenKeys {
  std::vector<std::uint8_t> rgbAuthPublic;     // SM2 X||Y, or RSA modulus||exponent(4)
  std::vector<std::uint8_t> rgbAuthSignature;  // the root's signature over it
  std::vector<std::uint8_t> rgbChallengePublic;  // modulus(128)||exponent(4)
  std::vector<std::uint8_t> rgbAdminSm2Public;   // X||Y
  std::vector<std::uint8_t> rgbAdminRsaPublic;   // modulus(128)||exponent(4)
};

struct SSimMessage {
  ESimOp eOp = ESimOp::CtlPing;
  ESimStatus eStatus = ESimStatus::Ok;
  std::vector<std::uint8_t> rgbBody;
};

struct SSimHeader {
  std::uint32_t cbBody = 0;
  ESimOp eOp = ESimOp::CtlPing;
  ESimStatus eStatus = ESimStatus::Ok;
};

// Appends little-endian fields to a body.
class CSimWriter {
 public:
  CSimWriter& U8(std::uint8_t b) {
    m_rgb.push_back(b);
    return *this;
  }
  CSimWriter& U16(std::uint16_t w) { return Le(w, 2); }
  CSimWriter& U32(std::uint32_t dw) { return Le(dw, 4); }
  CSimWriter& U64(std::uint64_t qw) { return Le(qw, 8); }
  CSimWriter& I32(std::int32_t n) { return U32(static_cast<std::uint32_t>(n)); }
  CSimWriter& Bytes(std::span<const std::uint8_t> rgb) {
    U32(static_cast<std::uint32_t>(rgb.size()));
    m_rgb.insert(m_rgb.end(), rgb.begin(), rgb.end());
    return *this;
  }
  CSimWriter& Str(std::string_view sv) {
    U16(static_cast<std::uint16_t>(sv.size()));
    m_rgb.insert(m_rgb.end(), sv.begin(), sv.end());
    return *this;
  }
  CSimWriter& Raw(std::span<const std::uint8_t> rgb) {
    m_rgb.insert(m_rgb.end(), rgb.begin(), rgb.end());
    return *this;
  }
  CSimWriter& Guid(const SSimGuid& guid) {
    U32(guid.dwData1).U16(guid.wData2).U16(guid.wData3);
    return Raw(guid.rgbData4);
  }
  std::vector<std::uint8_t> Take() { return std::move(m_rgb); }

 private:
  CSimWriter& Le(std::uint64_t qw, int cb) {
    for (int i = 0; i < cb; ++i) {
      m_rgb.push_back(static_cast<std::uint8_t>(qw >> (8 * i)));
    }
    return *this;
  }
  std::vector<std::uint8_t> m_rgb;
};

// Reads fields back; any overrun marks the reader failed and yields zeros,
// so a caller checks Ok() once at the end instead of after every field.
class CSimReader {
 public:
  explicit CSimReader(std::span<const std::uint8_t> rgb) : m_rgb(rgb) {}
  std::uint8_t U8() { return static_cast<std::uint8_t>(Le(1)); }
  std::uint16_t U16() { return static_cast<std::uint16_t>(Le(2)); }
  std::uint32_t U32() { return static_cast<std::uint32_t>(Le(4)); }
  std::uint64_t U64() { return Le(8); }
  std::int32_t I32() { return static_cast<std::int32_t>(U32()); }
  std::vector<std::uint8_t> Bytes() {
    const std::uint32_t cb = U32();
    auto rgb = Take(cb);
    return {rgb.begin(), rgb.end()};
  }
  std::string Str() {
    const std::uint16_t cb = U16();
    auto rgb = Take(cb);
    return {rgb.begin(), rgb.end()};
  }
  SSimGuid Guid() {
    SSimGuid guid;
    guid.dwData1 = U32();
    guid.wData2 = U16();
    guid.wData3 = U16();
    auto rgb = Take(8);
    if (rgb.size() == 8) {
      std::copy(rgb.begin(), rgb.end(), guid.rgbData4.begin());
    }
    return guid;
  }
  std::span<const std::uint8_t> Rest() { return Take(m_rgb.size() - m_ib); }
  bool Ok() const noexcept { return !m_fFailed; }
  // True when every byte was consumed and nothing overran.
  bool Done() const noexcept { return !m_fFailed && m_ib == m_rgb.size(); }

 private:
  std::span<const std::uint8_t> Take(std::size_t cb) {
    if (m_fFailed || m_rgb.size() - m_ib < cb) {
      m_fFailed = true;
      return {};
    }
    auto rgb = m_rgb.subspan(m_ib, cb);
    m_ib += cb;
    return rgb;
  }
  std::uint64_t Le(int cb) {
    auto rgb = Take(static_cast<std::size_t>(cb));
    std::uint64_t qw = 0;
    for (std::size_t i = 0; i < rgb.size(); ++i) {
      qw |= static_cast<std::uint64_t>(rgb[i]) << (8 * i);
    }
    return qw;
  }
  std::span<const std::uint8_t> m_rgb;
  std::size_t m_ib = 0;
  bool m_fFailed = false;
};

// Header and whole-message framing.
std::array<std::uint8_t, kSimHeaderSize> SimEncodeHeader(const SSimHeader& header);
std::optional<SSimHeader> SimDecodeHeader(std::span<const std::uint8_t> rgbHeader);
std::vector<std::uint8_t> SimEncodeMessage(const SSimMessage& msg);
SSimMessage SimMakeReply(const SSimMessage& request, ESimStatus eStatus, std::vector<std::uint8_t> rgbBody = {});

// Records.
void SimWriteIdentity(CSimWriter& writer, const SSimTokenIdentity& identity);
SSimTokenIdentity SimReadIdentity(CSimReader& reader);
void SimWriteEntry(CSimWriter& writer, const SSimTokenEntry& entry);
SSimTokenEntry SimReadEntry(CSimReader& reader);
void SimWriteCounters(CSimWriter& writer, const SSimCounters& counters);
SSimCounters SimReadCounters(CSimReader& reader);
std::optional<std::vector<SSimTokenEntry>> SimParseList(std::span<const std::uint8_t> rgbBody);
void SimWriteButtonPolicy(CSimWriter& writer, const SSimButtonPolicy& policy);
SSimButtonPolicy SimReadButtonPolicy(CSimReader& reader);
void SimWriteFault(CSimWriter& writer, const SSimFault& fault);
SSimFault SimReadFault(CSimReader& reader);
void SimWriteCommandRecord(CSimWriter& writer, const SSimCommandRecord& record);
SSimCommandRecord SimReadCommandRecord(CSimReader& reader);
void SimWritePinSetting(CSimWriter& writer, const SSimPinSetting& setting);
SSimPinSetting SimReadPinSetting(CSimReader& reader);
void SimWriteTokenStatus(CSimWriter& writer, const SSimTokenStatus& status);
SSimTokenStatus SimReadTokenStatus(CSimReader& reader);
void SimWriteTokenKeys(CSimWriter& writer, const SSimTokenKeys& keys);
SSimTokenKeys SimReadTokenKeys(CSimReader& reader);

// Names. The device path is what the product opens and also the pipe name the
// server listens on; the product cuts "7&<tag><idx>&0" from it for its mutex.
std::string SimFormatDevicePath(ESimTransport eTransport, std::uint16_t wVid, std::uint16_t wPid, std::uint32_t dwTag,
                                std::uint32_t dwIndex);
std::string SimFormatInstanceId(ESimTransport eTransport, std::uint16_t wVid, std::uint16_t wPid, std::uint32_t dwTag,
                                std::uint32_t dwIndex);
std::string SimFormatParentInstanceId(std::uint16_t wVid, std::uint16_t wPid, std::uint32_t dwTag,
                                      std::uint32_t dwIndex);
// The interface class a token is enumerated under; all zero for CCID tokens,
// which the smart-card service lists as readers instead.
SSimGuid SimInterfaceClassOf(ESimTransport eTransport);
// The reader name a CCID token appears under (fewer than 64 characters).
std::string SimFormatReaderName(std::uint32_t dwTag, std::uint32_t dwIndex);
// Control endpoint name for a server id (without the platform's pipe prefix).
std::string SimControlPipeName(std::string_view svServerId);

inline constexpr std::uint32_t kSimMaxTokens = 256;  // the index is two hex digits
// Records one CtlGetCommandLog answer carries at most.
inline constexpr std::uint32_t kSimCommandLogBatch = 256;
// One line per command for test messages: "B4 40 00 00 Lc=23 Le=0 -> 9000".
std::string SimDescribeCommand(const SSimCommandRecord& record);
inline constexpr std::string_view kSimServerIdVariable = "ZIMOSIM_ID";

}  // namespace zimo::sim
