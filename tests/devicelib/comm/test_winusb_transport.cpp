// The WinUSB transport against the simulated token, through the real SetupAPI,
// cfgmgr32 and winusb.dll entry points (served by the shims): the wrapper
// headers and their tags as the token received them, the size bounds, a token
// that answers wrongly, and a signature made over WinUSB and checked by
// OpenSSL. Enumeration and device ids: test_transport_enumeration.cpp.
#include <zimo/CZimoWinUSB.h>
#include <zimo/IZimoComm.h>
#include <zimo/ZIMOUtil.h>
#include <zimo/ZiMiddleware.h>
#include <zimo/sim/SimPipe.h>
#include <zimo/sim/SimTokenServer.h>
#include <zimo/test/OsslOracle.h>
#include <zimo/test/TraceCapture.h>
#include <zimo/test/TokenServerSuite.h>

#include "TransportTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using zimo::test::transport::Frame;
using zimo::test::transport::kTimeout;
using zimo::test::transport::SendFrame;
using zimo::test::transport::SplitNames;

using zimo::sim::SSimTokenEntry;
using zimo::sim::SSimTokenIdentity;
using Bytes = std::vector<BYTE>;

// The longest frame the transport takes and the longest reply it accepts, without the 12-byte
// wrapper header: a 2080-byte command passes, one of 2081 is refused.
constexpr DWORD kStaging = 2080;

struct SHeader {
  DWORD nLength;
  WORD wType;
  WORD wSignature;
  DWORD nTag;
  friend bool operator==(const SHeader&, const SHeader&) = default;
};

std::ostream& operator<<(std::ostream& os, const SHeader& h) {
  return os << "{len " << h.nLength << ", type " << h.wType << ", sig " << std::hex << h.wSignature << std::dec
            << ", tag " << h.nTag << "}";
}

// Writes the fields one at a time instead of copying the struct, in the order TakeHeaders reads
// them back. Numbers go out low byte first: a length of 32 becomes 20 00 00 00.
Bytes Encode(const SHeader& h) {
  zimo::sim::CSimWriter writer;
  writer.U32(h.nLength).U16(h.wType).U16(h.wSignature).U32(h.nTag);
  return writer.Take();
}

// The two lengths count differently. A command header includes its own 12 bytes, so a 20-byte
// frame is stated as 32, and the token's answer states the reply's length in the same form. The
// reply request below states the reply alone.
SHeader CommandHeader(DWORD nFrameLen, DWORD nTag) { return {nFrameLen + 12, 2, 0x9090, nTag}; }
SHeader RequestHeader(DWORD nLen, DWORD nTag) { return {nLen, 1, 0x9091, nTag}; }

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The tests share one token, and each opens it anew. The header log is kept by the token, not by
// the connection, so what one test or step leaves there would be counted by the next unless
// TakeHeaders drains it first.
class WinUsbTransport : public zimo::test::CTokenServerSuite<WinUsbTransport> {
 protected:
  static void SetUpTestSuite() {
    // The transport loads winusb.dll from the system folder only: loaded
    // from beside the program first, the shim is the one it finds.
    LoadLibraryW(L"winusb.dll");
    CTokenServerSuite::SetUpTestSuite();
    if (s_pServer == nullptr) return;
    s_user = *s_pServer->AddToken(Identity(0xF414, "SIMWUSB0001"));
  }

  static SSimTokenIdentity Identity(WORD wPid, const char* pszSerial) {
    SSimTokenIdentity identity;
    identity.wPid = wPid;
    identity.strSerial = pszSerial;
    identity.eTransport = zimo::sim::ESimTransport::WinUsb;
    return identity;
  }

  static std::vector<std::string> Enumerate(WORD wPid) {
    std::vector<char> names(4160);
    DWORD nSize = static_cast<DWORD>(names.size());
    EXPECT_EQ(ZImoEnumDevice(ZI_DRV_WINUSB, ZIMO_VID, wPid, names.data(), &nSize), ZI_ERR_OK);
    return SplitNames(names.data(), nSize);
  }

  // The wrapper headers the token received since the last call, read from
  // its log endpoint over a pipe connection of the test's own.
  static std::vector<SHeader> TakeHeaders(const SSimTokenEntry& token) {
    using namespace zimo::sim;
    std::vector<SHeader> headers;
    CSimHandle hPipe = SimPipeConnect(SimWiden(token.strDevicePath), 5000);
    CSimHandle hEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    EXPECT_TRUE(hPipe.Valid() && hEvent.Valid());
    CSimWriter writer;
    writer.U8(kSimWinUsbHeaderLogEndpoint).U32(64 * 1024);
    SSimMessage reply;
    if (!hPipe || !hEvent ||
        !SimPipeTransact(hPipe.Get(), hEvent.Get(), SSimMessage{ESimOp::DevPipeRead, ESimStatus::Ok, writer.Take()},
                         reply) ||
        reply.eStatus != ESimStatus::Ok) {
      // A failed read is reported and gives an empty list, and the caller goes on. The fatal
      // ASSERT macros cannot be used here, because gtest allows them only in functions that return
      // void.
      ADD_FAILURE() << "no header log";
      return headers;
    }
    CSimReader reader(reply.rgbBody);
    while (reader.Ok() && !reader.Done()) {
      SHeader h{};
      h.nLength = reader.U32();
      h.wType = reader.U16();
      h.wSignature = reader.U16();
      h.nTag = reader.U32();
      // A header cut off at the end of the log clears Ok() part-way and is not stored; the check
      // after the loop is there to report it.
      if (reader.Ok()) headers.push_back(h);
    }
    EXPECT_TRUE(reader.Done()) << "the log is not whole headers";
    return headers;
  }

  static std::vector<DWORD> Tags(const std::vector<SHeader>& headers, WORD wType) {
    std::vector<DWORD> tags;
    for (const SHeader& h : headers)
      if (h.wType == wType) tags.push_back(h.nTag);
    return tags;
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CTokenServerSuite::SetUp());
    // Throws away what an earlier test left in the log, so that the counts in this one begin at
    // zero.
    TakeHeaders(s_user);
    ASSERT_EQ(ZImoOpenDevice(s_user.strDevicePath.c_str(), &m_pTransport, ZI_DRV_WINUSB), ZI_ERR_OK);
  }
  void TearDown() override { Close(); }

  void Close() {
    // The null check lets TearDown run after a test that has closed the device itself.
    if (m_pTransport != nullptr) {
      EXPECT_EQ(ZImoCloseDevice(m_pTransport), ZI_ERR_OK);
      m_pTransport = nullptr;
    }
  }
  // A new open also starts the tags again at 1, which the injected replies rely on.
  void Reopen() {
    Close();
    ASSERT_EQ(ZImoOpenDevice(s_user.strDevicePath.c_str(), &m_pTransport, ZI_DRV_WINUSB), ZI_ERR_OK);
  }

  HRESULT Send(const std::vector<BYTE>& frame, std::vector<BYTE>& reply, DWORD nTimeout = kTimeout) {
    return SendFrame(m_pTransport, frame, reply, nTimeout);
  }

  static SSimTokenEntry s_user;
  IZimoComm* m_pTransport = nullptr;
};

SSimTokenEntry WinUsbTransport::s_user;

TEST_F(WinUsbTransport, DeviceIdOfAPathWithNoDeviceIsAnOpenFailure) {
  WORD wVid = 0;
  WORD wPid = 0;
  // The path spells out a vendor and a product id, yet the call must fail: ids are not to be taken
  // from the text of a path with no device behind it.
  EXPECT_EQ(ZImoGetDeviceID(ZI_DRV_WINUSB, "\\\\.\\pipe\\usb#vid_287f&pid_f414#deadbeef00#{x}", &wVid, &wPid),
            ZI_ERR_OPEN_DEVICE);
}

TEST_F(WinUsbTransport, WrapsEachCommandAndCountsTagsFromOnePerOpen) {
  // A 20-byte command: the token answers an unknown INS with 6D00.
  const Bytes command = Frame(0xEE, 0x00, 0, Bytes(12, 0x5A));
  ASSERT_EQ(command.size(), 20u);
  Bytes reply;
  ASSERT_EQ(Send(command, reply), ZI_ERR_OK);
  // A reply begins with four bytes, two of status and two of data length, high byte first. Here
  // there is no data.
  EXPECT_EQ(reply, (Bytes{0x6D, 0x00, 0x00, 0x00}));
  ASSERT_EQ(Send(Frame(0x04, 0x00, 288), reply), ZI_ERR_OK);
  ASSERT_EQ(reply.size(), 4u + 288u);
  EXPECT_EQ(reply[0], 0x90);
  ASSERT_EQ(Send(Frame(0x04, 0x02, 16), reply), ZI_ERR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply.data() + 4), 11), "SIMWUSB0001");

  const auto headers = TakeHeaders(s_user);
  ASSERT_EQ(headers.size(), 6u);
  // 20 bytes of command and 12 of header: the stated length is 0x20.
  EXPECT_EQ(Encode(headers[0]), (Bytes{0x20, 0, 0, 0, 0x02, 0x00, 0x90, 0x90, 0x01, 0, 0, 0}));
  // Each command header is followed by the reply request, echoing what the
  // token answered (its reply length and the tag).
  EXPECT_EQ(headers[1], RequestHeader(4, 1));
  EXPECT_EQ(headers[2], CommandHeader(8, 2));
  EXPECT_EQ(headers[3], RequestHeader(4 + 288, 2));
  EXPECT_EQ(Tags(headers, 2), (std::vector<DWORD>{1, 2, 3}));
  EXPECT_EQ(Tags(headers, 1), (std::vector<DWORD>{1, 2, 3}));

  Reopen();
  ASSERT_EQ(Send(command, reply), ZI_ERR_OK);
  ASSERT_EQ(Send(command, reply), ZI_ERR_OK);
  EXPECT_EQ(Tags(TakeHeaders(s_user), 2), (std::vector<DWORD>{1, 2})) << "a reopen starts again at 1";
}

TEST_F(WinUsbTransport, CommandsLongerThanTheStagingBufferAreRefusedUnsent) {
  Bytes reply;
  // The 8 bytes of frame header and 2072 of data make exactly 2080. The wrapper header does not
  // count against the limit: the one expected below states 2092.
  const Bytes longest = Frame(0xEE, 0x00, 0, Bytes(kStaging - 8, 0x5A));
  ASSERT_EQ(longest.size(), kStaging);
  ASSERT_EQ(Send(longest, reply), ZI_ERR_OK);
  EXPECT_EQ(reply[0], 0x6D);
  EXPECT_EQ(TakeHeaders(s_user).front(), CommandHeader(kStaging, 1));

  const Bytes tooLong = Frame(0xEE, 0x00, 0, Bytes(kStaging - 7, 0x5A));
  EXPECT_EQ(Send(tooLong, reply), ZI_ERR_INVALID_LENGTH);
  EXPECT_TRUE(TakeHeaders(s_user).empty()) << "sent anyway";

  CZimoWinUSB winusb;
  BYTE rgbReply[16] = {};
  DWORD nLen = sizeof(rgbReply);
  EXPECT_EQ(winusb.ZImoSendCommand(longest.data(), 8, rgbReply, &nLen, 1), ZI_ERR_INVALID_DEVICE) << "never opened";
  EXPECT_EQ(ZImoSendCommand(m_pTransport, nullptr, 8, rgbReply, &nLen, 1), ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(ZImoSendCommand(m_pTransport, longest.data(), 8, nullptr, &nLen, 1), ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(ZImoSendCommand(m_pTransport, longest.data(), 8, rgbReply, nullptr, 1), ZI_ERR_INVALID_PARAMETER);
}

// Each case replaces what the token sends for one command (answer header,
// reply header, reply data) and is followed by a reopen and a sound command.
TEST_F(WinUsbTransport, ATokenThatAnswersWronglyGetsAResultCodeAndCanBeReopened) {
  const Bytes command = Frame(0x04, 0x03, 16);
  const DWORD nCmd = static_cast<DWORD>(command.size());
  const Bytes okReply = {0x90, 0x00, 0x00, 0x02, 0xAB, 0xCD};
  // The token's first answer: a header in command form that announces the 6-byte reply as 18 and
  // repeats tag 1. The tag fits because the loop reopens the device before each injection, which
  // makes the next command number 1.
  const Bytes ack = Encode(CommandHeader(static_cast<DWORD>(okReply.size()), 1));
  struct Case {
    const char* pszName;
    Bytes stream;
    DWORD nCallerLen;
    HRESULT hrExpected;
    const wchar_t* pszStep;  // the failed step traced
  };
  const Bytes fullReply(kStaging, 0x90);
  // A full stream is the answer header, the reply header and the reply. The limits are tried one
  // at a time: 100 bytes stated with 6 sent; 2081 stated and sent, with 8192 at the caller so that
  // the staging buffer alone is exceeded; 6 sent to a caller with room for 5. In the case that
  // fills the staging buffer the answer header still announces 6, so the reply header's length is
  // the one that counts.
  const Case cases[] = {
      {"a sound injected reply", Concat({ack, Encode(RequestHeader(6, 1)), okReply}), 4096, ZI_ERR_OK, nullptr},
      {"a reply that fills the staging buffer", Concat({ack, Encode(RequestHeader(kStaging, 1)), fullReply}), kStaging,
       ZI_ERR_OK, nullptr},
      {"the answer carries tag 0", Encode(CommandHeader(6, 0)), 4096, ZI_ERR_TAG_MISMATCH, L"CHECK TargetID"},
      {"the answer carries the next tag", Encode(CommandHeader(6, 2)), 4096, ZI_ERR_TAG_MISMATCH, L"CHECK TargetID"},
      {"the reply header carries another tag", Concat({ack, Encode(RequestHeader(6, 9)), okReply}), 4096,
       ZI_ERR_TAG_MISMATCH, L"CHECK TargetID"},
      {"the header states more than was transferred", Concat({ack, Encode(RequestHeader(100, 1)), okReply}), 4096,
       ZI_ERR_INVALID_LENGTH, L"CHECK reply length"},
      {"the header states more than the staging buffer", Concat({ack, Encode(RequestHeader(kStaging + 1, 1)),
                                                                  Bytes(kStaging + 1, 0x90)}),
       8192, ZI_ERR_INVALID_LENGTH, L"CHECK reply length"},
      {"the header states more than the caller holds", Concat({ack, Encode(RequestHeader(6, 1)), okReply}), 5,
       ZI_ERR_BUFFER_TOO_SMALL, L"CHECK reply length"},
      {"a header cut short", Bytes(ack.begin(), ack.begin() + 5), 4096, ZI_ERR_INVALID_LENGTH,
       L"CHECK header length"},
      {"no reply header at all", ack, 4096, ZiFoldWin32(ERROR_SEM_TIMEOUT), L"WinUsb_ReadPipe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    Reopen();
    TakeHeaders(s_user);
    ASSERT_TRUE(s_pServer->InjectReply(s_user.dwIndex, c.stream));
    // Sixteen bytes of 0xEE follow the size the caller states, so a write past it changes a known
    // value. nCallerLen is the index of the first of them.
    Bytes reply(c.nCallerLen + 16, 0xEE);
    DWORD nLen = c.nCallerLen;
    zimo::test::CTraceCapture capture;
    EXPECT_EQ(ZImoSendCommand(m_pTransport, command.data(), nCmd, reply.data(), &nLen, kTimeout), c.hrExpected);
    if (c.pszStep != nullptr) {
      EXPECT_TRUE(capture.HasLine({L"CZimoWinUSB::ZImoSendCommand", c.pszStep}));
    }
    if (c.hrExpected == ZI_ERR_OK) {
      // The first 24 bytes of the stream are the two wrapper headers, which must not reach the
      // caller. nLen now holds the reply's length, 6 in the first case.
      EXPECT_EQ(Bytes(reply.begin(), reply.begin() + nLen), Bytes(c.stream.begin() + 24, c.stream.end()));
    }
    EXPECT_EQ(reply[c.nCallerLen], 0xEE) << "wrote past the caller's buffer";

    // After a tag mismatch nothing more is asked of the token.
    const auto headers = TakeHeaders(s_user);
    // A 12-byte stream picks out the two cases where the answer header itself has the wrong tag.
    // The request for the reply is then never sent, leaving one header; with a wrong tag in the
    // reply header it has already gone out.
    if (c.hrExpected == ZI_ERR_TAG_MISMATCH && c.stream.size() == 12) {
      EXPECT_EQ(headers.size(), 1u);
    }

    Reopen();
    ASSERT_EQ(Send(command, reply), ZI_ERR_OK);
    EXPECT_EQ(reply[0], 0x90);
    EXPECT_EQ(Tags(TakeHeaders(s_user), 2), std::vector<DWORD>{1});
  }
}

TEST_F(WinUsbTransport, ATokenPulledOutFailsUntilPluggedInAndReopened) {
  Bytes reply;
  ASSERT_TRUE(s_pServer->RemoveToken(s_user.dwIndex));
  EXPECT_LT(Send(Frame(0x04, 0x03, 16), reply), 0);
  // The exact lists here take s_user to be the one token with this PID on the server.
  EXPECT_EQ(Enumerate(0xF414), std::vector<std::string>{});
  ASSERT_TRUE(s_pServer->InsertToken(s_user.dwIndex));
  EXPECT_EQ(Enumerate(0xF414), std::vector<std::string>{s_user.strDevicePath});
  Reopen();
  ASSERT_EQ(Send(Frame(0x04, 0x03, 16), reply), ZI_ERR_OK);
  EXPECT_EQ(reply[0], 0x90);
}

// ---------------------------------------------------------------- the signature road over WinUSB

TEST_F(WinUsbTransport, SignatureRoadThroughTheFlatApi) {
  Close();
  // This road uses a token and an open of its own. The new token has its own log, so the headers
  // read at the end belong to these calls alone.
  SSimTokenIdentity identity = Identity(0xF414, "SIMWROAD001");
  const SSimTokenEntry token = *s_pServer->AddToken(identity);

  unsigned nSize = 0;
  ASSERT_EQ(EnumDevice(ZI_DRV_WINUSB, ZIMO_PID_ANY_F, nullptr, &nSize), ZI_ERR_OK);
  std::vector<char> names(nSize);
  ASSERT_EQ(EnumDevice(ZI_DRV_WINUSB, ZIMO_PID_ANY_F, names.data(), &nSize), ZI_ERR_OK);
  bool bListed = false;
  // The names follow one another, each with its NUL, and an empty name ends the list; strlen + 1
  // steps to the next.
  for (const char* p = names.data(); *p != '\0'; p += std::strlen(p) + 1) bListed = bListed || token.strDevicePath == p;
  ASSERT_TRUE(bListed) << "the token is not enumerated";

  IDeviceOperator* pDev = nullptr;
  ASSERT_EQ(OpenDevice(ZI_DRV_WINUSB, token.strDevicePath.c_str(), 0, &pDev), ZI_ERR_OK);
  static constexpr char kPin[] = "804917";
  // From here on failures are recorded with EXPECT, so that the releases and the close at the end
  // still run.
  EXPECT_EQ(VerifyPIN(pDev, 1, kPin, static_cast<BYTE>(sizeof(kPin) - 1)), ZI_ERR_OK);
  EXPECT_EQ(CreateContainer(pDev, "winusb-road"), ZI_ERR_OK);
  CAsymKeyObject* pKey = nullptr;
  EXPECT_EQ(GenerateKeyPair(pDev, "winusb-road", ZI_KEY_SIGNATURE, ZI_ALG_SM2, &pKey), ZI_ERR_OK);
  BYTE byAlgID = 0;
  Bytes blob(sizeof(ZI_RSA_PUBLIC_KEY));
  unsigned nBlob = static_cast<unsigned>(blob.size());
  EXPECT_EQ(ExportPublicKey(pDev, "winusb-road", ZI_KEY_SIGNATURE, &byAlgID, blob.data(), &nBlob), ZI_ERR_OK);
  EXPECT_EQ(byAlgID, ZI_ALG_SM2);
  // The first 64 bytes are the two 32-byte coordinates of the SM2 public point, the form in which
  // the key goes to OpenSSL.
  const Bytes xy(blob.begin(), blob.begin() + 64);

  static constexpr char kMessage[] = "Signed over bulk pipes on the twelfth of December.";
  const Bytes message(kMessage, kMessage + sizeof(kMessage) - 1);
  CHashObject* pHash = nullptr;
  EXPECT_EQ(HashInit(pDev, 0, "winusb-road", ZI_ALG_SM3, &pHash), ZI_ERR_OK);
  EXPECT_EQ(HashUpdate(pHash, message.data(), static_cast<unsigned>(message.size())), ZI_ERR_OK);
  Bytes signature(256);
  unsigned nSignature = static_cast<unsigned>(signature.size());
  EXPECT_EQ(SignHash(pKey, pHash, signature.data(), &nSignature), ZI_ERR_OK);
  signature.resize(nSignature);
  // OpenSSL is given the message itself, not the token's hash, so a wrong digest fails here as
  // well as a wrong signature.
  EXPECT_TRUE(zimo::test::OsslSm2VerifiesRaw(xy, message, signature)) << "OpenSSL does not accept the signature";
  if (pHash != nullptr) {
    EXPECT_EQ(ReleaseHash(&pHash), ZI_ERR_OK);
  }
  if (pKey != nullptr) {
    EXPECT_EQ(ReleaseKey(&pKey), ZI_ERR_OK);
  }
  EXPECT_EQ(CloseDevice(&pDev), ZI_ERR_OK);

  // Every command of the road went over one open, tagged 1, 2, 3, ...
  const auto tags = Tags(TakeHeaders(token), 2);
  // With no tags the loop below would pass without checking anything. The tags must be consecutive
  // from 1, so a command lost, repeated or sent over a second open would show.
  ASSERT_FALSE(tags.empty());
  for (size_t i = 0; i < tags.size(); ++i) EXPECT_EQ(tags[i], i + 1) << "command " << i;
}

}  // namespace
