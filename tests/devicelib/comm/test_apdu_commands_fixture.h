// A test bed for the command classes: every class on one device record in
// secure mode over a scripted fake transport, the frames it sent decoded back
// into header, Le and plain data, and table rows that pair an operation with
// the token's answers and the APDUs and results expected of it.
#pragma once

#include <zimo/CAPDUChip.h>
#include <zimo/CAPDUContainer.h>
#include <zimo/CAPDUCrypto.h>
#include <zimo/CAPDUFile.h>
#include <zimo/CAPDUKey.h>
#include <zimo/CAPDUPin.h>
#include <zimo/test/FakeTransport.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <deque>
#include <functional>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace zimo::test::apdu {

inline constexpr std::array<BYTE, 16> kSessionKey = {0x5A, 0x17, 0x33, 0x48, 0x91, 0xC2, 0x0D, 0xEE,
                                                     0x62, 0x7B, 0x84, 0x19, 0xA5, 0x3C, 0xF0, 0x06};
inline constexpr std::array<BYTE, 16> kAuthCode = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                                   0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
// Preset into output lengths to see whether an operation wrote them.
inline constexpr DWORD kUntouched = 0xEEEEEEEE;

// ------------------------------------------------------------ byte strings
inline Bytes Seq(size_t n, BYTE byStart = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<BYTE>(byStart + i);
  return b;
}
inline Bytes Fill(size_t n, BYTE by) { return Bytes(n, by); }
inline Bytes BE16(WORD w) { return {static_cast<BYTE>(w >> 8), static_cast<BYTE>(w)}; }
inline Bytes BE32(DWORD dw) {
  return {static_cast<BYTE>(dw >> 24), static_cast<BYTE>(dw >> 16), static_cast<BYTE>(dw >> 8), static_cast<BYTE>(dw)};
}
inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}
inline Bytes Slice(const Bytes& b, size_t nFrom, size_t nLen) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(nFrom), b.begin() + static_cast<std::ptrdiff_t>(nFrom + nLen));
}
inline Bytes Auth() { return Bytes(kAuthCode.begin(), kAuthCode.end()); }
// Auth code · 00 00 · key id: the start of every container-key command.
inline Bytes KeyPrefix(WORD wKeyID) { return Cat({Auth(), BE16(0), BE16(wKeyID)}); }

// ------------------------------------------------------------ APDUs
// One APDU as the command object meant it: header, Le and the data in the
// clear (a secure body is decrypted and its rolling value and Lc stripped).
struct Apdu {
  BYTE cla = 0;
  BYTE ins = 0;
  BYTE p1 = 0;
  BYTE p2 = 0;
  WORD le = 0;
  Bytes data;
  bool operator==(const Apdu&) const = default;
};

inline Apdu Plain(BYTE ins, BYTE p1, BYTE p2, WORD le, Bytes data = {}) {
  return {APDU_CLA_PLAIN, ins, p1, p2, le, std::move(data)};
}
inline Apdu Secure(BYTE ins, BYTE p1, BYTE p2, WORD le, Bytes data = {}) {
  return {APDU_CLA_SECURE, ins, p1, p2, le, std::move(data)};
}

inline void PrintTo(const Apdu& a, std::ostream* os) {
  char head[64];
  std::snprintf(head, sizeof(head), "%02X %02X %02X %02X Le=%u Lc=%zu:", a.cla, a.ins, a.p1, a.p2, a.le, a.data.size());
  *os << head;
  for (size_t i = 0; i < a.data.size() && i < 48; ++i) {
    char hex[4];
    std::snprintf(hex, sizeof(hex), " %02X", a.data[i]);
    *os << hex;
  }
  if (a.data.size() > 48) *os << " ...";
}

// A scripted token answer: status word and data; the data of an answer to a
// secure command travel encrypted, after the next rolling value.
struct Answer {
  WORD sw = 0x9000;
  Bytes data;
  std::optional<Bytes> rolling;  // default: keep the record's current value
};
inline Answer Ok(Bytes data = {}) { return {0x9000, std::move(data), std::nullopt}; }
inline Answer Status(WORD sw) { return {sw, {}, std::nullopt}; }

// ------------------------------------------------------------ the bed
class CCommandBed {
 public:
  CCommandBed() {
    m_record.SetHandle(&m_fake);
    m_record.SetAlgFamily(ZI_ALG_SM4);
    m_record.SetTransKey(kSessionKey.data());
    m_fake.SetResponder([this](const SentFrame& frame) { return Respond(frame); });
  }
  ~CCommandBed() { m_record.SetHandle(nullptr); }
  CCommandBed(const CCommandBed&) = delete;
  CCommandBed& operator=(const CCommandBed&) = delete;

  void Script(const std::vector<Answer>& answers) { m_answers.assign(answers.begin(), answers.end()); }
  // Back to plain mode: no session key.
  void EndSession() { m_record.SetTransKey(nullptr); }

  // The frames sent so far, decoded; a frame that does not decode is a failure.
  std::vector<Apdu> Sent() const {
    std::vector<Apdu> apdus;
    for (const SentFrame& frame : m_fake.Sent()) {
      Apdu a{frame.Cla(), frame.Ins(), frame.P1(), frame.P2(), frame.Le(), frame.Body()};
      EXPECT_EQ(frame.BodyLen(), frame.Body().size()) << "length field of the frame";
      if (frame.Cla() == APDU_CLA_SECURE) {
        const Bytes plain = ChannelDecrypt(ZI_ALG_SM4, kSessionKey.data(), frame.Body());
        if (plain.size() < 4) {
          ADD_FAILURE() << "secure body does not decrypt";
        } else {
          EXPECT_EQ(ReadBE16(plain.data() + 2), plain.size() - 4) << "Lc inside the secure body";
          a.data.assign(plain.begin() + 4, plain.end());
        }
      }
      apdus.push_back(std::move(a));
    }
    return apdus;
  }
  // The rolling value each secure frame carried.
  std::vector<Bytes> Rollings() const {
    std::vector<Bytes> values;
    for (const SentFrame& frame : m_fake.Sent()) {
      if (frame.Cla() != APDU_CLA_SECURE) continue;
      const Bytes plain = ChannelDecrypt(ZI_ALG_SM4, kSessionKey.data(), frame.Body());
      values.push_back(plain.size() >= 2 ? Bytes(plain.begin(), plain.begin() + 2) : Bytes{});
    }
    return values;
  }
  size_t AnswersLeft() const { return m_answers.size(); }

  CFakeTransport m_fake;
  CDeviceInfo m_record;
  CAPDUChip m_chip{&m_record};
  CAPDUChipTovu m_chipTovu{&m_record};
  CAPDUContainer m_container{&m_record};
  CAPDUCrypto m_crypto{&m_record};
  CAPDUFile m_file{&m_record};
  CAPDUKey m_key{&m_record};
  CAPDUPin m_pin{&m_record};
  CAPDUPinTovu m_pinTovu{&m_record};

 private:
  Bytes Respond(const SentFrame& frame) {
    Answer answer = Ok();
    if (!m_answers.empty()) {
      answer = std::move(m_answers.front());
      m_answers.pop_front();
    }
    if (frame.Cla() == APDU_CLA_SECURE && (!answer.data.empty() || answer.rolling)) {
      const Bytes rolling = answer.rolling.value_or(Bytes(m_record.GetRollingValue(), m_record.GetRollingValue() + 2));
      return SecureReply(answer.sw, ZI_ALG_SM4, kSessionKey.data(), rolling, answer.data);
    }
    return Reply(answer.sw, answer.data);
  }

  std::deque<Answer> m_answers;
};

// ------------------------------------------------------------ table rows
// What an operation handed back: its output bytes (only on success) and its
// output length as it stood after the call (none for operations without).
struct Outcome {
  Bytes out;
  std::optional<DWORD> len;
  bool operator==(const Outcome&) const = default;
};

inline void PrintTo(const Outcome& o, std::ostream* os) {
  *os << o.out.size() << " bytes";
  if (o.len) *os << ", length " << *o.len;
}

// Calls an operation with an output buffer of nBuffer bytes and a length
// preset to nLenIn; the outcome keeps the first *pnLen bytes on success.
template <class F>
HRESULT CallOut(Outcome& o, DWORD nBuffer, F&& operation, DWORD nLenIn = kUntouched) {
  Bytes buf(nBuffer);
  DWORD nLen = nLenIn;
  const HRESULT hr = operation(buf.data(), &nLen);
  o.len = nLen;
  if (hr == ZI_ERR_OK) o.out.assign(buf.begin(), buf.begin() + std::min(nLen, nBuffer));
  return hr;
}

// One row: the operation, the token's answers in order, the APDUs it must
// send, its result and what it hands back.
struct CommandCase {
  using Operation = std::function<HRESULT(CCommandBed&, Outcome&)>;
  CommandCase(std::string sName, Operation fnRun, std::vector<Answer> vAnswers, std::vector<Apdu> vExpected,
              HRESULT hrExpected = ZI_ERR_OK, Outcome expectedOutcome = {})
      : name(std::move(sName)),
        run(std::move(fnRun)),
        answers(std::move(vAnswers)),
        expected(std::move(vExpected)),
        hr(hrExpected),
        outcome(std::move(expectedOutcome)) {}

  std::string name;
  Operation run;
  std::vector<Answer> answers;
  std::vector<Apdu> expected;
  HRESULT hr;
  Outcome outcome;
};

inline void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

// gtest parameter names: letters, digits and underscores.
struct CaseName {
  std::string operator()(const ::testing::TestParamInfo<CommandCase>& info) const {
    std::string name;
    for (char ch : info.param.name) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
  }
};

inline void RunCase(const CommandCase& c) {
  CCommandBed bed;
  bed.Script(c.answers);
  Outcome outcome;
  EXPECT_EQ(c.run(bed, outcome), c.hr);
  EXPECT_EQ(bed.Sent(), c.expected);
  EXPECT_EQ(outcome, c.outcome);
  EXPECT_EQ(bed.AnswersLeft(), 0u) << "scripted answers not asked for";
  for (const Bytes& rolling : bed.Rollings()) {
    EXPECT_EQ(rolling, Slice(Bytes(kSessionKey.begin(), kSessionKey.end()), 0, 2)) << "rolling value";
  }
}

}  // namespace zimo::test::apdu
