// The delegation protocol's bytes, shared by the provider's client and the
// manager's server: every field a 32-bit little-endian word; a request is the
// operation id and its items, a reply the reply id (operation id + 1), the
// server's last error and its items. An item is a DWORD (type 1, length 4,
// value) or a buffer (type 2, length n, address word, n bytes); an address
// word of 0 means "no buffer" and carries no bytes (in a reply its length
// word may still say how long the data would be). A message has no overall
// length: its end is found by reading the items the operation expects.
//
// Everything that depends on the sender's pointer width (the key-blob
// envelope field) is stated here for both widths, so a 32-bit and a 64-bit
// end agree byte for byte. Portable.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <zimo/ZiWipedBytes.h>

namespace zimo::csp::wire {

constexpr std::uint32_t kItemDword = 1;
constexpr std::uint32_t kItemBuffer = 2;
constexpr std::uint16_t kServerPort = 62484;

// The items of one message total at most this many bytes; a length word
// beyond it is refused before anything is allocated.
constexpr std::uint32_t kMaxItemBytes = 0xFFFFF;
// The server's output buffers (get-parameter, export, signature).
constexpr std::uint32_t kOutputBufferBytes = 0x100000;
// The most random bytes one GenRandom request may ask for. The token draws
// them a few at a time under the device lock, which every other client
// waits for; the client asks for more in pieces of this size, one request
// after another, so that the others are served between them.
constexpr std::uint32_t kMaxRandomRequestBytes = 0x800;
// A message's header: the id, and for a reply the last error.
constexpr std::size_t kRequestHeaderBytes = 4;
constexpr std::size_t kReplyHeaderBytes = 8;
// The most items any operation carries.
constexpr std::size_t kMaxItems = 8;

// Result codes the protocol itself produces (HRESULT form).
constexpr std::uint32_t kBadData = 0x80090005;          // NTE_BAD_DATA
constexpr std::uint32_t kInvalidData = 0x8007000D;      // malformed message
constexpr std::uint32_t kOutOfMemory = 0x8007000E;      // E_OUTOFMEMORY
constexpr std::uint32_t kTimedOut = 0x800705B4;         // request stalled
constexpr std::uint32_t kConnectionInvalid = 0x800704CD;
constexpr std::uint32_t kBusy = 0x800700AA;             // no reply came
// The server took the request in and did not run it (too many connections
// waited without a slot): a header-only reply, its connection closed after
// it. No provider call answers with it, so a client tells it from any
// result and sends the request again on a new connection.
constexpr std::uint32_t kNotRun = 0x800704D5;  // HRESULT_FROM_WIN32(ERROR_RETRY)

// Item kinds of an operation's item list: a DWORD, a buffer with bytes, or an
// output mark (a buffer item of length 0 whose address word says whether the
// caller wants the data).
enum class EItem : char { Dword = 'D', Buffer = 'B', Mark = 'M' };

enum class EOp : std::uint32_t {
  AcquireContext = 0x10,
  ReleaseContext = 0x20,
  SetProvParam = 0x30,
  GetProvParam = 0x40,
  GenRandom = 0x50,
  GenKey = 0x60,
  DeriveKey = 0x70,
  GetUserKey = 0x80,
  DuplicateKey = 0x90,
  DestroyKey = 0xA0,
  SetKeyParam = 0xB0,
  GetKeyParam = 0xC0,
  ExportKey = 0xD0,
  ImportKey = 0xE0,
  CreateHash = 0xF0,
  DuplicateHash = 0x100,
  DestroyHash = 0x110,
  SetHashParam = 0x120,
  GetHashParam = 0x130,
  HashData = 0x140,
  HashSessionKey = 0x150,
  SignHash = 0x160,
  VerifySignature = 0x170,
  Encrypt = 0x180,
  Decrypt = 0x190,
};

// One operation: its id, its name, and its request and reply items as a
// string of item kinds ("BD": a buffer, then a DWORD).
struct SOperation {
  EOp eOp;
  const char* pszName;
  std::string_view request;
  std::string_view reply;
};

// The 25 operations in id order.
std::span<const SOperation> Operations();
// The operation with exactly this id, or null.
const SOperation* FindOperation(std::uint32_t uOp);

constexpr std::uint32_t ReplyId(std::uint32_t uOp) { return uOp + 1; }
// A reply answers a request only with exactly the operation id + 1.
constexpr bool IsReplyTo(std::uint32_t uReplyId, std::uint32_t uOp) { return uReplyId == uOp + 1; }

// The address word of a buffer: the low 32 bits of its address, kept
// non-zero for a present buffer (0 would read as "no buffer").
std::uint32_t AddressWord(const void* pv);

// Writes one message.
class CMessageWriter {
 public:
  // A request: the operation id alone.
  explicit CMessageWriter(std::uint32_t uOp);
  // A reply: the reply id and the last error.
  CMessageWriter(std::uint32_t uReplyId, std::uint32_t uLastError);

  void Dword(std::uint32_t uValue);
  // A buffer: present when pv is not null (then cb bytes follow), else an
  // absent buffer of length 0.
  void Buffer(const void* pv, std::uint32_t cb);
  // A buffer with an explicit address word (0: absent, cb ignored).
  void BufferWithAddress(std::uint32_t uAddress, const void* pv, std::uint32_t cb);
  // A reply's absent buffer whose length word tells how long the data
  // would be (a size query's answer), no bytes after it.
  void AbsentBuffer(std::uint32_t cbLength);
  // An output mark: length 0, the address word of the caller's buffer.
  void Mark(const void* pvCallerBuffer);

  std::span<const std::uint8_t> Bytes() const { return m_bytes; }
  // The message's bytes, moved out (wiped when they go).
  CWipedBytes Take() { return std::move(m_bytes); }
  // False when an item would take the message past kMaxItemBytes.
  bool Fits() const { return m_bFits; }

 private:
  void Word(std::uint32_t u);
  // A request may carry a PIN or a key envelope, a reply plaintext.
  CWipedBytes m_bytes;
  std::size_t m_cbHeader;
  bool m_bFits = true;
};

// One item as read: a DWORD's value (0xFFFFFFFF when the item was missing),
// or a buffer's presence and bytes (pointing into the bytes read).
struct SItem {
  EItem eKind = EItem::Dword;
  std::uint32_t uValue = 0xFFFFFFFF;
  bool bPresent = false;
  const std::uint8_t* pb = nullptr;
  std::uint32_t cb = 0;
  // Lenient form: an absent buffer was read, cb its length word.
  bool bSized = false;
};

enum class EParse { Complete, NeedMore, Malformed };

struct SParsed {
  EParse eResult = EParse::NeedMore;
  // Bytes the items took (valid when complete).
  std::size_t cbUsed = 0;
  std::array<SItem, kMaxItems> items{};
  std::size_t nItems = 0;
  // Lenient form at the end of the stream: some item was cut short.
  bool bTruncated = false;
};

enum class EReadMode {
  // The server's reading of a request: every item of the expected type and
  // length, a mark without bytes, an absent buffer without bytes.
  Strict,
  // The client's reading of a reply: a DWORD of another type reads as
  // 0xFFFFFFFF without moving on, a buffer of another type as absent after
  // its type word; an absent buffer keeps its length word (bSized).
  Lenient,
};

// Reads the items of the given kinds from the start of bytes (everything
// after the header). NeedMore: the bytes end inside the items; with
// bEndOfStream the lenient reader reads missing bytes as zeros instead (the
// items are then missing and bTruncated set). Malformed: a strict-mode type
// or length error, or a length word or total beyond kMaxItemBytes.
SParsed ReadItems(std::span<const std::uint8_t> bytes, std::string_view kinds, EReadMode eMode,
                  bool bEndOfStream = false);

std::uint32_t LoadWord(const std::uint8_t* pb);
void StoreWord(std::uint8_t* pb, std::uint32_t u);

// ------------------------------------------------------------ key blobs

// The width of the addresses inside a private-key blob's vendor record.
enum class EPointerWidth : std::uint8_t { Bits32 = 4, Bits64 = 8 };
constexpr EPointerWidth NativePointerWidth() {
  return sizeof(void*) == 8 ? EPointerWidth::Bits64 : EPointerWidth::Bits32;
}
// The form the provider core of this system reads on every build: the
// 8-byte fields (on 32-bit Windows with a zero high half). The client reads
// the caller's record and the server writes its own copy in this form.
constexpr EPointerWidth kRecordPointerWidth = EPointerWidth::Bits64;

constexpr std::uint8_t kPrivateKeyBlob = 7;
constexpr std::uint32_t kAlgSm2Exchange = 0xBE00;

// Where a PRIVATEKEYBLOB's vendor record keeps its envelope address: the SM2
// record (aiKeyAlg 0xBE00) at 16 with its length in bits at 12; an RSA
// record marked encrypted (reserved word at 2 not 0) at 20 (32-bit) or 24
// (64-bit) with its length in bits at 16. The field is as wide as a pointer.
struct SEnvelopeField {
  std::size_t cbOffset;
  std::size_t cbSize;
  std::size_t cbLengthOffset;
  bool bEncrypted;
};
std::optional<SEnvelopeField> EnvelopeFieldOf(std::span<const std::uint8_t> blob, EPointerWidth eWidth);

// The client's refusal before sending: a non-SM2 PRIVATEKEYBLOB of 1024 bits
// marked encrypted, or one not marked encrypted of another bit length than
// 1024 or 2048.
bool IsRefusedPrivateKeyBlob(std::span<const std::uint8_t> blob);

// The server's own copy of an imported blob, made to point at the server's
// copy of the envelope (uEnvelopeAddress, 0 when none came): the field is
// always overwritten, never used as sent. Returns 0, or kBadData for a blob
// too short for its field, or an encrypted record without an envelope or
// with one shorter than its stated length.
std::uint32_t PointBlobAtEnvelope(std::span<std::uint8_t> blob, std::uint64_t uEnvelopeAddress,
                                  std::uint32_t cbEnvelope, EPointerWidth eWidth);

// ------------------------------------------------------------ parameters

// The length of a DER element from its first bytes (tag, then short or long
// length of at most 3 bytes), or none when the bytes are no such element or
// it is longer than kMaxItemBytes.
std::optional<std::uint32_t> DerElementLength(std::span<const std::uint8_t> head);

}  // namespace zimo::csp::wire
