// A transport for tests of one layer: records every frame the frame layer
// sends and answers with what the test scripts. Also the channel-cipher
// helpers a test needs to read secure commands and build secure replies.
#pragma once

#include <zimo/CAPDU.h>
#include <zimo/IZimoComm.h>
#include <zimo/SymKeyHandle.h>
#include <zimo/ZIMOUtil.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <span>
#include <utility>
#include <vector>

namespace zimo::test {

using Bytes = std::vector<BYTE>;

// A reply frame: status word, big-endian data length, data.
inline Bytes Reply(WORD wSW, const Bytes& data = {}) {
  Bytes reply = {static_cast<BYTE>(wSW >> 8), static_cast<BYTE>(wSW), 0, 0};
  StoreBE16(reply.data() + 2, static_cast<WORD>(data.size()));
  reply.insert(reply.end(), data.begin(), data.end());
  return reply;
}

inline Bytes ChannelEncrypt(BYTE byFamily, const BYTE* pbyKey, const Bytes& plain) {
  Bytes out(plain.size() + 32);
  unsigned n = static_cast<unsigned>(out.size());
  if (CSymKeyHandle::Encrypt(byFamily, pbyKey, plain.data(), static_cast<unsigned>(plain.size()), out.data(), &n) !=
      ZI_ERR_OK) {
    return {};
  }
  out.resize(n);
  return out;
}

inline Bytes ChannelDecrypt(BYTE byFamily, const BYTE* pbyKey, std::span<const BYTE> cipher) {
  Bytes out(cipher.size() + 32);
  unsigned n = static_cast<unsigned>(out.size());
  if (CSymKeyHandle::Decrypt(byFamily, pbyKey, cipher.data(), static_cast<unsigned>(cipher.size()), out.data(), &n) !=
      ZI_ERR_OK) {
    return {};
  }
  out.resize(n);
  return out;
}

// A secure reply: the header in the clear, then Enc(rolling value, two more
// bytes, data).
inline Bytes SecureReply(WORD wSW, BYTE byFamily, const BYTE* pbyKey, const Bytes& rolling, const Bytes& data) {
  Bytes plain = rolling;
  plain.resize(4, 0);
  plain.insert(plain.end(), data.begin(), data.end());
  return Reply(wSW, ChannelEncrypt(byFamily, pbyKey, plain));
}

// One frame as the frame layer sent it, split into its fields.
struct SentFrame {
  Bytes bytes;
  BYTE Cla() const { return bytes.at(0); }
  BYTE Ins() const { return bytes.at(1); }
  BYTE P1() const { return bytes.at(2); }
  BYTE P2() const { return bytes.at(3); }
  WORD BodyLen() const { return ReadBE16(bytes.data() + 4); }
  WORD Le() const { return ReadBE16(bytes.data() + 6); }
  Bytes Body() const { return Bytes(bytes.begin() + 8, bytes.end()); }
  // The first eight bytes: CLA INS P1 P2 length Le.
  Bytes Header() const { return Bytes(bytes.begin(), bytes.begin() + 8); }
};

class CFakeTransport final : public IZimoComm {
 public:
  using Responder = std::function<Bytes(const SentFrame&)>;

  // Answers every frame with the next queued reply, or 9000 when none is left.
  void Queue(Bytes reply) { m_replies.push_back(std::move(reply)); }
  // Answers with a function of the frame instead (overrides the queue).
  void SetResponder(Responder responder) { m_responder = std::move(responder); }
  // Makes the next exchange fail at the transport with this result.
  void FailNext(HRESULT hr) { m_failNext = hr; }

  const std::vector<SentFrame>& Sent() const { return m_sent; }
  void ClearSent() { m_sent.clear(); }

  HRESULT ZImoEnumDevice(WORD, WORD, char*, DWORD* pnSize) override {
    if (pnSize != nullptr) *pnSize = 0;
    return ZI_ERR_OK;
  }
  HRESULT ZImoOpenDevice(const char*) override { return ZI_ERR_OK; }
  HRESULT ZImoCloseDevice() override { return ZI_ERR_OK; }
  HRESULT ZImoGetDeviceID(const char*, WORD* pwVID, WORD* pwPID) override {
    *pwVID = ZIMO_VID;
    *pwPID = 0xF414;
    return ZI_ERR_OK;
  }
  HRESULT ZImoSendCommand(const BYTE* pbyCommand, DWORD nCommandLen, BYTE* pbyReply, DWORD* pnReplyLen,
                          DWORD) override {
    SentFrame frame{Bytes(pbyCommand, pbyCommand + nCommandLen)};
    m_sent.push_back(frame);
    if (m_failNext != ZI_ERR_OK) {
      return std::exchange(m_failNext, ZI_ERR_OK);
    }
    Bytes reply;
    if (m_responder) {
      reply = m_responder(frame);
    } else if (!m_replies.empty()) {
      reply = std::move(m_replies.front());
      m_replies.pop_front();
    } else {
      reply = Reply(0x9000);
    }
    if (reply.size() > *pnReplyLen) {
      return ZI_ERR_BUFFER_TOO_SMALL;
    }
    std::copy(reply.begin(), reply.end(), pbyReply);
    *pnReplyLen = static_cast<DWORD>(reply.size());
    return ZI_ERR_OK;
  }

 private:
  std::vector<SentFrame> m_sent;
  std::deque<Bytes> m_replies;
  Responder m_responder;
  HRESULT m_failNext = ZI_ERR_OK;
};

}  // namespace zimo::test
