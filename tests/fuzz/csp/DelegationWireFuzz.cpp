// libFuzzer target for the delegation protocol's readers: the server's
// strict reading of a request (operation id, then its items) and the
// client's lenient reading of a reply (header, then its items), then the
// server's envelope rewrite of an imported key blob. Whatever the bytes, a
// reader stays inside them and every item it yields lies within them.
#include <zimo/csp/wire/DelegationWire.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace zimo::csp::wire;

namespace {

void CheckItems(const SParsed& parsed, std::span<const std::uint8_t> bytes) {
  if (parsed.eResult != EParse::Complete) return;
  if (parsed.cbUsed > bytes.size()) std::abort();
  for (std::size_t i = 0; i < parsed.nItems; ++i) {
    const SItem& item = parsed.items[i];
    if (!item.bPresent) continue;
    if (item.pb < bytes.data() || item.pb + item.cb > bytes.data() + bytes.size()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pb, std::size_t cb) {
  if (cb < 4) return 0;
  const std::span<const std::uint8_t> message(pb, cb);
  // As a request: the server knows the item list from the id alone.
  const std::uint32_t uId = LoadWord(pb);
  if (const SOperation* op = FindOperation(uId)) {
    const auto items = message.subspan(kRequestHeaderBytes);
    const SParsed parsed = ReadItems(items, op->request, EReadMode::Strict);
    CheckItems(parsed, items);
    if (parsed.eResult == EParse::Complete && op->eOp == EOp::ImportKey && parsed.items[1].bPresent) {
      std::vector<std::uint8_t> blob(parsed.items[1].pb, parsed.items[1].pb + parsed.items[1].cb);
      const SItem& envelope = parsed.items[4];
      for (const EPointerWidth eWidth : {EPointerWidth::Bits32, EPointerWidth::Bits64}) {
        PointBlobAtEnvelope(blob, envelope.bPresent ? 0x1000 : 0, envelope.cb, eWidth);
      }
    }
  }
  // As a reply to any operation: the client reads it as the answer it waits
  // for, in the middle of the stream and at its end.
  if (cb >= kReplyHeaderBytes) {
    const auto items = message.subspan(kReplyHeaderBytes);
    const SOperation& op = Operations()[uId % Operations().size()];
    for (const bool bEnd : {false, true}) CheckItems(ReadItems(items, op.reply, EReadMode::Lenient, bEnd), items);
  }
  return 0;
}
