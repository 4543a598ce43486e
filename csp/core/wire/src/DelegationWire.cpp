// The delegation protocol's bytes.
#include <zimo/csp/wire/DelegationWire.h>

#include <cstring>

namespace zimo::csp::wire {
namespace {

// The two letter strings of a row are in the form ReadItems takes as its kinds: D is a dword item,
// B a buffer, M a mark, which carries a caller's buffer address but no bytes. An empty string
// stands for no items.
constexpr SOperation kOperations[] = {
    {EOp::AcquireContext, "AcquireContext", "BD", "D"},
    {EOp::ReleaseContext, "ReleaseContext", "DD", ""},
    {EOp::SetProvParam, "SetProvParam", "DDBD", ""},
    {EOp::GetProvParam, "GetProvParam", "DDMDD", "BD"},
    {EOp::GenRandom, "GenRandom", "DD", "B"},
    {EOp::GenKey, "GenKey", "DDD", "D"},
    {EOp::DeriveKey, "DeriveKey", "DDDD", "D"},
    {EOp::GetUserKey, "GetUserKey", "DD", "D"},
    {EOp::DuplicateKey, "DuplicateKey", "DDD", "D"},
    {EOp::DestroyKey, "DestroyKey", "DD", ""},
    {EOp::SetKeyParam, "SetKeyParam", "DDDBD", ""},
    {EOp::GetKeyParam, "GetKeyParam", "DDDMDD", "BD"},
    {EOp::ExportKey, "ExportKey", "DDDDDMD", "BD"},
    {EOp::ImportKey, "ImportKey", "DBDDB", "D"},
    {EOp::CreateHash, "CreateHash", "DDDD", "D"},
    {EOp::DuplicateHash, "DuplicateHash", "DDD", "D"},
    {EOp::DestroyHash, "DestroyHash", "DD", ""},
    {EOp::SetHashParam, "SetHashParam", "DDDBD", ""},
    {EOp::GetHashParam, "GetHashParam", "DDDMDD", "BD"},
    {EOp::HashData, "HashData", "DDBD", ""},
    {EOp::HashSessionKey, "HashSessionKey", "DDDD", ""},
    {EOp::SignHash, "SignHash", "DDDBDMD", "BD"},
    {EOp::VerifySignature, "VerifySignature", "DDBDBD", ""},
    {EOp::Encrypt, "Encrypt", "DDDDDBD", "B"},
    {EOp::Decrypt, "Decrypt", "DDDDDB", "B"},
};

std::uint32_t LoadWordAt(std::span<const std::uint8_t> bytes, std::size_t cbOffset) {
  return LoadWord(bytes.data() + cbOffset);
}

}  // namespace

std::span<const SOperation> Operations() { return kOperations; }

// The pointer leads into the static table, so it stays valid and is not freed; a number with no
// row gives null.
const SOperation* FindOperation(std::uint32_t uOp) {
  for (const SOperation& op : kOperations) {
    if (static_cast<std::uint32_t>(op.eOp) == uOp) return &op;
  }
  return nullptr;
}

// Built byte by byte, lowest first, so neither host byte order nor alignment matters: 01 02 00 00
// gives 0x201. Four readable bytes are the caller's duty.
std::uint32_t LoadWord(const std::uint8_t* pb) {
  return static_cast<std::uint32_t>(pb[0]) | static_cast<std::uint32_t>(pb[1]) << 8 |
         static_cast<std::uint32_t>(pb[2]) << 16 | static_cast<std::uint32_t>(pb[3]) << 24;
}

void StoreWord(std::uint8_t* pb, std::uint32_t u) {
  pb[0] = static_cast<std::uint8_t>(u);
  pb[1] = static_cast<std::uint8_t>(u >> 8);
  pb[2] = static_cast<std::uint8_t>(u >> 16);
  pb[3] = static_cast<std::uint8_t>(u >> 24);
}

// Address 0 means an absent buffer on the wire, so a non-null pointer whose low 32 bits are all
// zero, such as 0x100000000, is sent as 1.
std::uint32_t AddressWord(const void* pv) {
  if (pv == nullptr) return 0;
  const auto u = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pv));
  return u != 0 ? u : 1;
}

// m_cbHeader is kept so that the later size checks count the items' bytes without the header.
CMessageWriter::CMessageWriter(std::uint32_t uOp) : m_cbHeader(kRequestHeaderBytes) { Word(uOp); }

CMessageWriter::CMessageWriter(std::uint32_t uReplyId, std::uint32_t uLastError) : m_cbHeader(kReplyHeaderBytes) {
  Word(uReplyId);
  Word(uLastError);
}

void CMessageWriter::Word(std::uint32_t u) {
  std::uint8_t rgb[4];
  StoreWord(rgb, u);
  m_bytes.insert(m_bytes.end(), rgb, rgb + 4);
}

// The limit is checked after the 12 bytes are appended. m_bFits is and-ed, so an earlier failure
// is not undone by an item that fits.
void CMessageWriter::Dword(std::uint32_t uValue) {
  Word(kItemDword);
  Word(4);
  Word(uValue);
  m_bFits = m_bFits && m_bytes.size() - m_cbHeader <= kMaxItemBytes;
}

void CMessageWriter::Buffer(const void* pv, std::uint32_t cb) { BufferWithAddress(AddressWord(pv), pv, cb); }

// The address decides presence: 0 writes an absent buffer, while a non-zero address with a null pv
// writes a present, empty one.
void CMessageWriter::BufferWithAddress(std::uint32_t uAddress, const void* pv, std::uint32_t cb) {
  if (uAddress == 0 || pv == nullptr) cb = 0;
  // Checked before anything is appended, with 12 for the item's own three words. An item that does
  // not fit is left out whole, and m_bFits records that the message is incomplete.
  if (cb > kMaxItemBytes || m_bytes.size() - m_cbHeader + 12 + cb > kMaxItemBytes) {
    m_bFits = false;
    return;
  }
  Word(kItemBuffer);
  Word(cb);
  Word(uAddress);
  if (cb != 0) {
    const auto* pb = static_cast<const std::uint8_t*>(pv);
    m_bytes.insert(m_bytes.end(), pb, pb + cb);
  }
}

// States a length without sending bytes. A lenient ReadItems returns it through bSized and cb; a
// strict one refuses it unless the length is 0.
void CMessageWriter::AbsentBuffer(std::uint32_t cbLength) {
  if (cbLength > kMaxItemBytes) {
    m_bFits = false;
    return;
  }
  Word(kItemBuffer);
  Word(cbLength);
  Word(0);
  m_bFits = m_bFits && m_bytes.size() - m_cbHeader <= kMaxItemBytes;
}

void CMessageWriter::Mark(const void* pvCallerBuffer) {
  Word(kItemBuffer);
  Word(0);
  Word(AddressWord(pvCallerBuffer));
}

// Walks the kinds in order with cbAt as the read position. Present buffers point into bytes, so
// that storage must outlive the result. cbUsed is set on Complete alone; bytes after it are not
// looked at.
SParsed ReadItems(std::span<const std::uint8_t> bytes, std::string_view kinds, EReadMode eMode, bool bEndOfStream) {
  SParsed parsed;
  bool bBad = false;
  if (kinds.size() > kMaxItems) {
    parsed.eResult = EParse::Malformed;
    return parsed;
  }
  const bool bStrict = eMode == EReadMode::Strict;
  std::size_t cbAt = 0;
  // Words past the end: NeedMore, or (lenient, end of stream) zeros.
  bool bCut = false;
  auto available = [&](std::size_t cb) { return cbAt + cb <= bytes.size(); };
  auto word = [&](std::size_t cbOffset) -> std::uint32_t {
    return cbAt + cbOffset + 4 <= bytes.size() ? LoadWordAt(bytes, cbAt + cbOffset) : 0;
  };
  for (const char chKind : kinds) {
    // Counted before it is read, so after a cut the remaining kinds still get their items, left at
    // their defaults.
    SItem& item = parsed.items[parsed.nItems++];
    item.eKind = static_cast<EItem>(chKind);
    if (bCut) continue;
    if (chKind == 'D') {
      // The type word alone can show a mismatch, so the full 12 bytes are awaited only when the
      // type is right.
      if (!available(4) || (word(0) == kItemDword && !available(12))) {
        if (!bEndOfStream || bStrict) return parsed;
        bCut = true;
        parsed.bTruncated = true;
        continue;
      }
      const std::uint32_t uType = word(0);
      // In lenient mode the position stays put, so for kinds DB and a lone buffer item, D keeps
      // its default and B then takes the buffer.
      if (uType != kItemDword) {
        if (bStrict) {
        bBad = true;
        break;
      }
        continue;  // 0xFFFFFFFF, the reader stays
      }
      if (bStrict && word(4) != 4) {
        bBad = true;
        break;
      }
      item.uValue = word(8);
      cbAt += 12;
      continue;
    }
    // A buffer or a mark.
    if (!available(4)) {
      if (!bEndOfStream || bStrict) return parsed;
      bCut = true;
      parsed.bTruncated = true;
      continue;
    }
    const std::uint32_t uType = word(0);
    if (uType != kItemBuffer) {
      if (bStrict) {
        bBad = true;
        break;
      }
      cbAt += 4;  // absent, past the type word only
      continue;
    }
    if (!available(12)) {
      if (!bEndOfStream || bStrict) return parsed;
      bCut = true;
      parsed.bTruncated = true;
      continue;
    }
    const std::uint32_t cb = word(4);
    const std::uint32_t uAddress = word(8);
    // Refused from the header alone, before any wait for the bytes it announces.
    if (cb > kMaxItemBytes) {
      parsed.eResult = EParse::Malformed;
      return parsed;
    }
    if (uAddress == 0) {
      if (bStrict && cb != 0) {
        bBad = true;
        break;
      }
      if (!bStrict) {
        item.bSized = true;
        item.cb = cb;
      }
      cbAt += 12;  // absent: no bytes follow
      continue;
    }
    if (bStrict && chKind == 'M' && cb != 0) {
        bBad = true;
        break;
      }
    if (!available(12 + static_cast<std::size_t>(cb))) {
      // An item that would end past the limit can never complete, so it is refused now instead of
      // asking for more input.
      if (cbAt + 12 + cb > kMaxItemBytes) {
        parsed.eResult = EParse::Malformed;
        return parsed;
      }
      if (!bEndOfStream || bStrict) return parsed;
      bCut = true;
      parsed.bTruncated = true;
      continue;
    }
    item.bPresent = true;
    item.pb = bytes.data() + cbAt + 12;
    item.cb = cb;
    cbAt += 12 + static_cast<std::size_t>(cb);
  }
  // Each item may be within the limit while their sum is not, so the total is checked too.
  if (bBad || cbAt > kMaxItemBytes) {
    parsed.eResult = EParse::Malformed;
    return parsed;
  }
  parsed.eResult = EParse::Complete;
  parsed.cbUsed = cbAt;
  return parsed;
}

// Finds where a private key blob holds its envelope pointer. Non-zero bytes 2 and 3 mark it
// encrypted. Outside SM2 the length word sits at 16, so the pointer follows at 20, or at 24 when
// 64-bit alignment pads it. Only the first 8 bytes are checked here; the caller must check that
// the field fits.
std::optional<SEnvelopeField> EnvelopeFieldOf(std::span<const std::uint8_t> blob, EPointerWidth eWidth) {
  if (blob.size() < 8 || blob[0] != kPrivateKeyBlob) return std::nullopt;
  const bool bEncrypted = (blob[2] | blob[3]) != 0;
  const std::size_t cbWidth = static_cast<std::size_t>(eWidth);
  if (LoadWord(blob.data() + 4) == kAlgSm2Exchange) return SEnvelopeField{16, cbWidth, 12, bEncrypted};
  if (!bEncrypted) return std::nullopt;
  return SEnvelopeField{eWidth == EPointerWidth::Bits64 ? 24u : 20u, cbWidth, 16, true};
}

// Encrypted blobs are refused at 1024 bits alone; plain ones at sizes other than 1024 and 2048, so
// plain 4096 is refused. SM2 blobs and those under 16 bytes are not judged here and give false.
bool IsRefusedPrivateKeyBlob(std::span<const std::uint8_t> blob) {
  if (blob.size() < 16 || blob[0] != kPrivateKeyBlob) return false;
  if (LoadWord(blob.data() + 4) == kAlgSm2Exchange) return false;
  const bool bEncrypted = (blob[2] | blob[3]) != 0;
  const std::uint32_t uBits = LoadWord(blob.data() + 12);
  // A plain key of a size the token holds goes on: 2048 bits is what a PFX
  // import brings.
  if (bEncrypted) return uBits == 1024;
  return uBits != 1024 && uBits != 2048;
}

std::uint32_t PointBlobAtEnvelope(std::span<std::uint8_t> blob, std::uint64_t uEnvelopeAddress,
                                  std::uint32_t cbEnvelope, EPointerWidth eWidth) {
  const auto field = EnvelopeFieldOf(blob, eWidth);
  if (!field) return 0;
  // This bound also covers the length word read below, which ends at or before the pointer field.
  if (blob.size() < field->cbOffset + field->cbSize) return kBadData;
  // Cleared before the remaining checks, so the pointer value that came with the blob does not
  // survive, even when kBadData is returned.
  std::memset(blob.data() + field->cbOffset, 0, field->cbSize);
  if (!field->bEncrypted) return 0;
  // The blob states the length in bits: 1000 means 125 bytes, which must lie within the envelope
  // supplied.
  const std::uint32_t cbStated = LoadWord(blob.data() + field->cbLengthOffset) / 8;
  if (uEnvelopeAddress == 0 || cbStated > cbEnvelope) return kBadData;
  for (std::size_t i = 0; i < field->cbSize; ++i) {
    blob[field->cbOffset + i] = static_cast<std::uint8_t>(uEnvelopeAddress >> (8 * i));
  }
  return 0;
}

// Gives the whole element's length, header included, from its first bytes; the tag is not
// examined. 30 0A gives 12, and 30 82 01 00 gives 256 + 4 = 260. No value means the head is too
// short, the length form is not accepted or the total exceeds kMaxItemBytes.
std::optional<std::uint32_t> DerElementLength(std::span<const std::uint8_t> head) {
  if (head.size() < 2) return std::nullopt;
  const std::uint8_t byLength = head[1];
  std::uint64_t cb = 0;
  std::size_t cbHeader = 2;
  if (byLength < 0x80) {
    cb = byLength;
  } else {
    const std::size_t cbWords = byLength & 0x7F;
    // 0x80, the indefinite form, has no length bytes to read, and more than three are refused.
    if (cbWords == 0 || cbWords > 3 || head.size() < 2 + cbWords) return std::nullopt;
    for (std::size_t i = 0; i < cbWords; ++i) cb = cb << 8 | head[2 + i];
    cbHeader += cbWords;
  }
  cb += cbHeader;
  if (cb > kMaxItemBytes) return std::nullopt;
  return static_cast<std::uint32_t>(cb);
}

}  // namespace zimo::csp::wire
