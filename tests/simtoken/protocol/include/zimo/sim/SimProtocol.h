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

enum class ESimOp : std::uint16_t {
  // Device connection (one per open device handle). Over TCP a connection
  // binds itself to a token with DevOpen first; a pipe is bound by its name.
  DevSetFeature = 0x0001,     // body: report bytes (id + payload)
  DevGetFeature = 0x0002,     // body: u8 report id, u32 report length -> reply: report bytes
  DevGetAttributes = 0x0003,  // reply: u16 vid, u16 pid, u16 version
  DevGetCaps = 0x0004,        // reply: u16 usage page, u16 usage, u16 input, u16 output, u16 feature lengths
  DevGetString = 0x0005,      // body: u8 ESimString -> reply: string
  DevOpen = 0x0010,           // body: string device path (TCP only)

  // Control connection.
  CtlPing = 0x0100,                 // reply: string server id, u32 tag
  CtlList = 0x0101,                 // reply: u32 count, SSimTokenEntry...
  CtlAddToken = 0x0102,             // body: SSimTokenIdentity -> reply: SSimTokenEntry
  CtlRemoveToken = 0x0103,          // body: u32 index
  CtlInsertToken = 0x0104,          // body: u32 index
  CtlSetBusy = 0x0105,              // body: u32 index, i32 polls (-1: for ever)
  CtlInjectReply = 0x0106,          // body: u32 index, bytes payload
  CtlRemoveOnNextCommand = 0x0107,  // body: u32 index
  CtlGetCounters = 0x0108,          // body: u32 index -> reply: SSimCounters
  CtlStop = 0x01FF,
};

enum class ESimStatus : std::uint16_t {
  Ok = 0,
  BadRequest = 1,    // malformed body or unknown op
  NoSuchToken = 2,   // index or path names no token of this server
  NotConnected = 3,  // the token was removed since the connection was made
  BadReport = 4,     // report id and length do not agree
  Full = 5,          // no more token slots
  Stopping = 6,
};

// Which device-interface class a token shows itself under; the values are the
// device library's driver types so later transports slot in unchanged.
enum class ESimTransport : std::uint8_t {
  MassStorage = 1,
  Hid = 2,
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

// Names. The device path is what the product opens and also the pipe name the
// server listens on; the product cuts "7&<tag><idx>&0" from it for its mutex.
std::string SimFormatDevicePath(ESimTransport eTransport, std::uint16_t wVid, std::uint16_t wPid, std::uint32_t dwTag,
                                std::uint32_t dwIndex);
std::string SimFormatInstanceId(ESimTransport eTransport, std::uint16_t wVid, std::uint16_t wPid, std::uint32_t dwTag,
                                std::uint32_t dwIndex);
std::string SimFormatParentInstanceId(std::uint16_t wVid, std::uint16_t wPid, std::uint32_t dwTag,
                                      std::uint32_t dwIndex);
SSimGuid SimInterfaceClassOf(ESimTransport eTransport);
// Control endpoint name for a server id (without the platform's pipe prefix).
std::string SimControlPipeName(std::string_view svServerId);

inline constexpr std::uint32_t kSimMaxTokens = 256;  // the index is two hex digits
inline constexpr std::string_view kSimServerIdVariable = "ZIMOSIM_ID";

}  // namespace zimo::sim
