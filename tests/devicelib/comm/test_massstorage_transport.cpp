// The mass-storage transport against the simulated token (the enumeration
// shared with the other transports: test_transport_enumeration.cpp). Device
// ids and opening go through the real SetupAPI and cfgmgr32 entry
// points (served by the setupapi shim) and CreateFile on the token's path;
// the pass-through requests themselves go through a port of this test that
// carries each request to the token's server over the opened handle, since
// no SCSI driver sits behind a simulated token.
#include <zimo/CDeviceOperator.h>
#include <zimo/CZimoMassStorage.h>
#include <zimo/IZimoComm.h>
#include <zimo/ZIMOUtil.h>
#include <zimo/ZiMiddleware.h>
#include <zimo/sim/SimPipe.h>
#include <zimo/sim/SimTokenServer.h>
#include <zimo/test/OsslOracle.h>

#include "TransportTestSupport.h"

#include <zimo/test/SimScsiPort.h>
#include <zimo/test/TokenServerSuite.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using zimo::test::transport::Frame;
using zimo::test::transport::kTimeout;
using zimo::test::transport::SendFrame;
using zimo::test::transport::SplitNames;

using zimo::sim::CSimWriter;
using zimo::sim::ESimOp;
using zimo::sim::ESimStatus;
using zimo::sim::ESimTransport;
using zimo::sim::SSimMessage;
using zimo::sim::SSimTokenEntry;
using zimo::sim::SSimTokenIdentity;
using Bytes = std::vector<BYTE>;


// One request as the port saw it, before it went to the token.
struct SSeenRequest {
  USHORT nLength = 0;
  // The preset 0xEE makes a record that was not filled in fail a check for address 0. PassThrough
  // ORs the three address bytes into it, so one nonzero byte among them is enough to show.
  UCHAR byAddress = 0xEE;  // PathId, TargetId and Lun folded in: all must be 0
  UCHAR byCdbLength = 0;
  UCHAR bySenseInfoLength = 0;
  // Preset to a value that is neither SCSI_IOCTL_DATA_OUT (0) nor SCSI_IOCTL_DATA_IN (1), so an
  // unfilled record matches no direction.
  UCHAR byDataIn = 0xEE;
  ULONG nDataTransferLength = 0;
  ULONG nTimeOutValue = 0;
  ULONG nSenseInfoOffset = 0;
  bool fHasBuffer = false;  // DataBuffer points at the staging buffer
  Bytes cdb;
  // Filled for data-out requests only; a data-in request leaves it empty.
  Bytes dataOut;
};

// Carries pass-through requests to the simulated token as DevScsi messages
// on the transport's own handle (the token's pipe), and lets a test break
// them on the way.
class CSimScsiPort final : public IZiScsiPort {
 public:
  // Records the request first, then applies an armed failure, then does the real exchange, and
  // last bends the reported result. The whole sequence runs under m_mutex, so a test's controls
  // cannot change halfway through a request.
  BOOL PassThrough(HANDLE hDevice, SZiScsiRequest* pRequest) override {
    std::lock_guard lock(m_mutex);
    SCSI_PASS_THROUGH_DIRECT& sptd = pRequest->sptd;
    const bool fDataIn = sptd.DataIn == SCSI_IOCTL_DATA_IN;
    auto* pbyBuffer = static_cast<BYTE*>(sptd.DataBuffer);

    SSeenRequest seen;
    seen.nLength = sptd.Length;
    seen.byAddress = sptd.PathId | sptd.TargetId | sptd.Lun;
    seen.byCdbLength = sptd.CdbLength;
    seen.bySenseInfoLength = sptd.SenseInfoLength;
    seen.byDataIn = sptd.DataIn;
    seen.nDataTransferLength = sptd.DataTransferLength;
    seen.nTimeOutValue = sptd.TimeOutValue;
    seen.nSenseInfoOffset = sptd.SenseInfoOffset;
    seen.fHasBuffer = pbyBuffer != nullptr;
    // Cdb is a fixed array in the request, so the copy is capped at its size. A CdbLength that is
    // too large still shows in byCdbLength without a read past the array.
    seen.cdb.assign(sptd.Cdb, sptd.Cdb + std::min<size_t>(sptd.CdbLength, sizeof(sptd.Cdb)));
    // On a data-in the buffer holds no reply yet, so there is nothing worth copying.
    if (!fDataIn && pbyBuffer != nullptr) {
      seen.dataOut.assign(pbyBuffer, pbyBuffer + sptd.DataTransferLength);
    }
    // Recorded before the failure check below, so a request that is made to fail still counts. The
    // tests use that count to tell a single attempt from a retry.
    m_seen.push_back(seen);

    // Zero means no failure is armed. An armed error is used up by one request of its direction
    // and returned through the last error; the token does not see that request at all.
    if (fDataIn ? m_dwFailIn : m_dwFailOut) {
      SetLastError(fDataIn ? std::exchange(m_dwFailIn, 0) : std::exchange(m_dwFailOut, 0));
      return FALSE;
    }

    // A real failure returns at once with the last error as the exchange left it. A truncation, an
    // overstatement or a callback armed for this request then stays armed for the next one.
    if (!zimo::test::SimScsiExchange(hDevice, pRequest)) {
      return FALSE;
    }
    if (fDataIn) {
      // Only the reported length shrinks; the bytes are already in the buffer. The minimum keeps
      // this control from lengthening a reply: 10 on a 20-byte reply reports 10, while 100 would
      // still report 20.
      if (m_nTruncateIn) {
        sptd.DataTransferLength = std::min<ULONG>(sptd.DataTransferLength, *std::exchange(m_nTruncateIn, std::nullopt));
      }
      // Claims a length without writing more data, as a misbehaving driver might. It comes after
      // the truncation, so it wins if both are armed.
      if (m_nOverstateIn) {
        sptd.DataTransferLength = *std::exchange(m_nOverstateIn, std::nullopt);
      }
    } else if (m_afterDataOut) {
      // The callback is emptied before it runs, so it fires once. It runs with m_mutex held, which
      // is not recursive: it may act on the token server but must not call this port's own
      // controls.
      std::exchange(m_afterDataOut, nullptr)();
    }
    return TRUE;
  }

  // ---- test controls (each applies to the next request of its kind)
  void FailDataOut(DWORD dwError) { Locked([&] { m_dwFailOut = dwError; }); }
  void FailDataIn(DWORD dwError) { Locked([&] { m_dwFailIn = dwError; }); }
  void TruncateDataIn(ULONG nBytes) { Locked([&] { m_nTruncateIn = nBytes; }); }
  void OverstateDataIn(ULONG nBytes) { Locked([&] { m_nOverstateIn = nBytes; }); }
  void AfterDataOut(std::function<void()> fn) { Locked([&] { m_afterDataOut = std::move(fn); }); }
  // Hands over the log and leaves it empty, so each call covers just the requests since the
  // previous one.
  std::vector<SSeenRequest> TakeSeen() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_seen, {});
  }

 private:
  template <typename Fn>
  void Locked(Fn fn) {
    std::lock_guard lock(m_mutex);
    fn();
  }

  std::mutex m_mutex;
  std::vector<SSeenRequest> m_seen;
  // 0 stands for "not armed", so ERROR_SUCCESS cannot be injected as a failure.
  DWORD m_dwFailOut = 0;
  DWORD m_dwFailIn = 0;
  // Optional rather than a plain number because 0 is a meaningful truncation: a transfer that
  // succeeds and brings nothing.
  std::optional<ULONG> m_nTruncateIn;
  std::optional<ULONG> m_nOverstateIn;
  std::function<void()> m_afterDataOut;
};

std::string Upper(std::string str) {
  std::transform(str.begin(), str.end(), str.begin(), [](char c) { return static_cast<char>(toupper(c)); });
  return str;
}

// The port, the server and the four tokens are shared by the whole suite, while each test gets a
// transport of its own, opened on s_user. A test that removes a token must therefore insert it
// again before it ends, or the tests after it fail.
class MassStorageTransport : public zimo::test::CTokenServerSuite<MassStorageTransport> {
 protected:
  static void SetUpTestSuite() {
    s_port = new CSimScsiPort();
    CZimoMassStorage::SetScsiPort(s_port);
    CTokenServerSuite::SetUpTestSuite();
    // Without a server the token entries stay empty, and the lines below would go through a null
    // pointer.
    if (s_pServer == nullptr) return;
    s_user = *s_pServer->AddToken(Identity(0xF414, "MSDUSER0001"));
    s_admin = *s_pServer->AddToken(Identity(0xF00B, "MSDADMIN001"));
    SSimTokenIdentity foreign = Identity(0xF414, "MSDFOREIGN1");
    foreign.wVid = 0x1234;
    s_foreign = *s_pServer->AddToken(foreign);
    // A HID token of the same ids: another interface class, never listed here.
    SSimTokenIdentity hid = Identity(0xF414, "MSDHIDTOKEN");
    hid.eTransport = ESimTransport::Hid;
    s_hid = *s_pServer->AddToken(hid);
  }
  // The port outlives the server, and the default port is put back before the delete; otherwise
  // CZimoMassStorage would keep a pointer to freed memory for the suites that follow.
  static void TearDownTestSuite() {
    CTokenServerSuite::TearDownTestSuite();
    CZimoMassStorage::SetScsiPort(nullptr);
    delete s_port;
    s_port = nullptr;
  }

  // The vendor id stays at the structure's default, which the device-id test reads back as
  // ZIMO_VID; the foreign token overrides it afterwards.
  static SSimTokenIdentity Identity(WORD wPid, const char* pszSerial) {
    SSimTokenIdentity identity;
    identity.wPid = wPid;
    identity.strSerial = pszSerial;
    identity.eTransport = ESimTransport::MassStorage;
    return identity;
  }

  static std::vector<std::string> Enumerate(WORD wPid) {
    std::vector<char> names(4160);
    // Goes in as the capacity of the buffer and comes back as the length of the name list, which
    // SplitNames then takes apart.
    DWORD nSize = static_cast<DWORD>(names.size());
    EXPECT_EQ(ZImoEnumDevice(ZI_DRV_MASS_STORAGE, ZIMO_VID, wPid, names.data(), &nSize), ZI_ERR_OK);
    return SplitNames(names.data(), nSize);
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CTokenServerSuite::SetUp());
    ASSERT_EQ(ZImoOpenDevice(s_user.strDevicePath.c_str(), &m_pTransport, ZI_DRV_MASS_STORAGE), ZI_ERR_OK);
    // Drops whatever the port has logged up to here, so a test counts its own requests from zero.
    s_port->TakeSeen();
  }
  void TearDown() override {
    // Null when SetUp or Reopen failed before a transport was opened; there is nothing to close
    // then.
    if (m_pTransport != nullptr) {
      EXPECT_EQ(ZImoCloseDevice(m_pTransport), ZI_ERR_OK);
    }
  }

  HRESULT Send(const std::vector<BYTE>& frame, std::vector<BYTE>& reply, DWORD nTimeout = kTimeout) {
    return SendFrame(m_pTransport, frame, reply, nTimeout);
  }

  // The token answers a chip-information query normally.
  void ExpectWorking(const char* pszWhen) {
    Bytes reply;
    // This sends two more requests through the port, which land in its log. A test that counts
    // requests afterwards has to empty the log first.
    ASSERT_EQ(Send(Frame(0x04, 0x02, 16), reply), ZI_ERR_OK) << pszWhen;
    // A reply is a 4-byte header, with the status word and the payload length both big-endian,
    // followed by the payload. Here the payload starts with the 11 characters of the serial, so 15
    // bytes must be there before they are read.
    ASSERT_GE(reply.size(), 4u + 11u) << pszWhen;
    EXPECT_EQ(ReadBE16(reply.data()), 0x9000) << pszWhen;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply.data() + 4), 11), "MSDUSER0001") << pszWhen;
  }

  // Closes the transport and opens the token again through the entry points.
  void Reopen() {
    ASSERT_EQ(ZImoCloseDevice(m_pTransport), ZI_ERR_OK);
    // Cleared between close and open, so that TearDown does not close the old transport a second
    // time if the open fails.
    m_pTransport = nullptr;
    ASSERT_EQ(ZImoOpenDevice(s_user.strDevicePath.c_str(), &m_pTransport, ZI_DRV_MASS_STORAGE), ZI_ERR_OK);
  }

  static CSimScsiPort* s_port;
  static SSimTokenEntry s_user, s_admin, s_foreign, s_hid;
  IZimoComm* m_pTransport = nullptr;
};

CSimScsiPort* MassStorageTransport::s_port = nullptr;
SSimTokenEntry MassStorageTransport::s_user, MassStorageTransport::s_admin, MassStorageTransport::s_foreign,
    MassStorageTransport::s_hid;

TEST_F(MassStorageTransport, DeviceIdComesFromTheParentOfTheMatchingPath) {
  struct Case {
    const char* pszName;
    std::string strPath;
    WORD wVid;
    WORD wPid;
  };
  // A path without a match still returns ZI_ERR_OK and leaves both ids alone. This preset is no id
  // of any case, so an untouched output can be told from a written one.
  constexpr WORD kUnset = 0xABCD;
  const Case cases[] = {
      {"exact path", s_admin.strDevicePath, ZIMO_VID, 0xF00B},
      {"path in other letter case", Upper(s_admin.strDevicePath), ZIMO_VID, 0xF00B},
      {"foreign vendor", s_foreign.strDevicePath, 0x1234, 0xF414},
      {"path of another interface class", s_hid.strDevicePath, kUnset, kUnset},
      {"path of no device", "\\\\.\\pipe\\cdrom#nothing#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}", kUnset, kUnset},
  };
  for (const Case& c : cases) {
    WORD wVid = kUnset;
    WORD wPid = kUnset;
    EXPECT_EQ(ZImoGetDeviceID(ZI_DRV_MASS_STORAGE, c.strPath.c_str(), &wVid, &wPid), ZI_ERR_OK) << c.pszName;
    EXPECT_EQ(wVid, c.wVid) << c.pszName;
    EXPECT_EQ(wPid, c.wPid) << c.pszName;
  }
  WORD wVid = 0;
  EXPECT_EQ(ZImoGetDeviceID(ZI_DRV_MASS_STORAGE, s_admin.strDevicePath.c_str(), &wVid, nullptr),
            ZI_ERR_INVALID_PARAMETER);

  // A removed token is no longer found.
  ASSERT_TRUE(s_pServer->RemoveToken(s_admin.dwIndex));
  WORD wPid = kUnset;
  wVid = kUnset;
  EXPECT_EQ(ZImoGetDeviceID(ZI_DRV_MASS_STORAGE, s_admin.strDevicePath.c_str(), &wVid, &wPid), ZI_ERR_OK);
  EXPECT_EQ(wVid, kUnset);
  EXPECT_EQ(wPid, kUnset);
  // The token belongs to the whole suite, so it goes back in for the tests that follow.
  ASSERT_TRUE(s_pServer->InsertToken(s_admin.dwIndex));
}

TEST_F(MassStorageTransport, ACommandIsOneVendorDataOutThenOneDataIn) {
  const Bytes frame = Frame(0x04, 0x00, 288);
  Bytes reply;
  // 37 is an unusual timeout on purpose: finding it in both requests below shows that the caller's
  // value was passed on and not replaced by a default.
  ASSERT_EQ(Send(frame, reply, 37), ZI_ERR_OK);
  // The reply keeps its own length, not the 2080 bytes asked for.
  ASSERT_EQ(reply.size(), 4u + 288u);
  EXPECT_EQ(ReadBE16(reply.data()), 0x9000);
  EXPECT_EQ(ReadBE16(reply.data() + 2), 288);

  const auto seen = s_port->TakeSeen();
  ASSERT_EQ(seen.size(), 2u);
  const Bytes vendorCdb = {0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (const SSeenRequest& request : seen) {
    EXPECT_EQ(request.nLength, sizeof(SCSI_PASS_THROUGH_DIRECT));
    EXPECT_EQ(request.byAddress, 0);
    EXPECT_EQ(request.byCdbLength, 10);
    EXPECT_EQ(request.bySenseInfoLength, 24);
    EXPECT_EQ(request.nTimeOutValue, 37u);
    // The offset follows the platform's structure size: 56 + 4 = 60 in a 64-bit build and 44 + 4 =
    // 48 in a 32-bit one, as the fixed numbers further down check.
    EXPECT_EQ(request.nSenseInfoOffset, sizeof(SCSI_PASS_THROUGH_DIRECT) + 4);
    EXPECT_TRUE(request.fHasBuffer);
    EXPECT_EQ(request.cdb, vendorCdb);
  }
  EXPECT_EQ(seen[0].byDataIn, SCSI_IOCTL_DATA_OUT);
  EXPECT_EQ(seen[0].nDataTransferLength, frame.size());
  EXPECT_EQ(seen[0].dataOut, frame);
  EXPECT_EQ(seen[1].byDataIn, SCSI_IOCTL_DATA_IN);
  // The data-in asks for the full staging buffer, since the reply's length is not known
  // beforehand. Here 292 of the 2080 bytes come back.
  EXPECT_EQ(seen[1].nDataTransferLength, 2080u);
#ifdef _WIN64
  EXPECT_EQ(sizeof(SZiScsiRequest), 320u);
  EXPECT_EQ(seen[0].nSenseInfoOffset, 60u);
#else
  EXPECT_EQ(sizeof(SZiScsiRequest), 304u);
  EXPECT_EQ(seen[0].nSenseInfoOffset, 48u);
#endif

  // Status words travel without being judged.
  ASSERT_EQ(Send(Frame(0xEE, 0x00, 0), reply), ZI_ERR_OK);
  // Status 0x6D00 with a payload length of 0. The call itself still returns ZI_ERR_OK, so reading
  // the status word is the caller's business.
  EXPECT_EQ(reply, (Bytes{0x6D, 0x00, 0x00, 0x00}));
  ExpectWorking("after an unknown instruction");
}

TEST_F(MassStorageTransport, CommandsLongerThanTheStagingBufferAreRefused) {
  Bytes reply;
  // The frame adds an 8-byte header, so 2072 bytes of data give exactly 2080, the longest command
  // accepted; one byte more gives 2081 and is refused.
  const Bytes longest = Frame(0xEE, 0x00, 0, Bytes(2072, 0x5A));
  ASSERT_EQ(longest.size(), 2080u);
  ASSERT_EQ(Send(longest, reply), ZI_ERR_OK);
  EXPECT_EQ(reply[0], 0x6D);
  // Taking the log also discards the data-in of this command, so the emptiness check below speaks
  // for the refused command alone.
  EXPECT_EQ(s_port->TakeSeen().at(0).nDataTransferLength, 2080u);

  const Bytes tooLong = Frame(0xEE, 0x00, 0, Bytes(2073, 0x5A));
  EXPECT_EQ(Send(tooLong, reply), ZI_ERR_INVALID_LENGTH);
  EXPECT_TRUE(s_port->TakeSeen().empty()) << "sent anyway";
  ExpectWorking("after a refused command");
}

TEST_F(MassStorageTransport, MalformedRepliesGetResultCodesNeverOverruns) {
  struct Case {
    const char* pszName;
    std::function<void()> arrange;
    DWORD nCallerLen;
    HRESULT hrExpected;
  };
  // Frame(0x04, 0x03, 16) is answered with 4 + 16 = 20 bytes. Cut to 10, the header still states
  // 16, which must be refused. The overstated case claims 4096 bytes from a 2080-byte buffer and
  // offers 8192 to the caller, so that the caller's size cannot be the reason for the refusal. 19
  // and 20 stand on either side of an exact fit.
  const Case cases[] = {
      {"nothing transferred", [] { s_port->TruncateDataIn(0); }, 4096, ZI_ERR_INVALID_LENGTH},
      {"half a header", [] { s_port->TruncateDataIn(2); }, 4096, ZI_ERR_INVALID_LENGTH},
      {"one byte short of a header", [] { s_port->TruncateDataIn(3); }, 4096, ZI_ERR_INVALID_LENGTH},
      {"header states more than came", [] { s_port->TruncateDataIn(10); }, 4096, ZI_ERR_INVALID_LENGTH},
      {"token cuts its own reply",
       [] {
         zimo::sim::SSimFault fault;
         // Matches the instruction of the frame sent below. The fault has to be spent by one
         // command, because later cases send the same instruction and the last one expects all 20
         // bytes.
         fault.wIns = 0x04;
         fault.eKind = zimo::sim::ESimFault::ShortReply;
         fault.dwParam = 10;
         ASSERT_TRUE(s_pServer->InjectFault(s_user.dwIndex, fault));
       },
       4096, ZI_ERR_INVALID_LENGTH},
      {"driver reports more than the buffer", [] { s_port->OverstateDataIn(4096); }, 8192, ZI_ERR_INVALID_LENGTH},
      {"reply longer than the caller's buffer", [] {}, 19, ZI_ERR_BUFFER_TOO_SMALL},
      {"reply exactly the caller's buffer", [] {}, 20, ZI_ERR_OK},
  };
  const Bytes frame = Frame(0x04, 0x03, 16);  // a 20-byte reply
  for (const Case& c : cases) {
    c.arrange();
    // 16 guard bytes lie behind the length the caller states. The first of them must still read
    // 0xEE after the call, whatever the result.
    Bytes reply(c.nCallerLen + 16, 0xEE);
    DWORD nLen = c.nCallerLen;
    EXPECT_EQ(ZImoSendCommand(m_pTransport, frame.data(), static_cast<DWORD>(frame.size()), reply.data(), &nLen,
                              kTimeout),
              c.hrExpected)
        << c.pszName;
    if (c.hrExpected == ZI_ERR_OK) {
      EXPECT_EQ(nLen, 20u) << c.pszName;
    } else {
      EXPECT_EQ(nLen, c.nCallerLen) << c.pszName << ": length changed on failure";
    }
    EXPECT_EQ(reply[c.nCallerLen], 0xEE) << c.pszName << ": wrote past the caller's buffer";
  }
  ExpectWorking("on the same handle");
  Reopen();
  ExpectWorking("after reopening");
}

TEST_F(MassStorageTransport, AFailedPassThroughReturnsTheFoldedError) {
  struct Case {
    const char* pszName;
    bool fDataIn;
    DWORD dwError;
    size_t nRequests;  // what reached the port
  };
  // A failed data-out must end the command, so one request reaches the port; a failed data-in
  // makes two. A higher count would mean a retry, which could run a command twice on the token.
  const Case cases[] = {
      {"data-out fails", false, ERROR_IO_DEVICE, 1},
      {"data-in fails", true, ERROR_SEM_TIMEOUT, 2},
  };
  for (const Case& c : cases) {
    // Clears the two requests that ExpectWorking sent at the end of the previous case.
    s_port->TakeSeen();
    if (c.fDataIn) {
      s_port->FailDataIn(c.dwError);
    } else {
      s_port->FailDataOut(c.dwError);
    }
    Bytes reply;
    EXPECT_EQ(Send(Frame(0x04, 0x03, 16), reply), ZiFoldWin32(c.dwError)) << c.pszName;
    EXPECT_EQ(s_port->TakeSeen().size(), c.nRequests) << c.pszName << ": retried";
    ExpectWorking(c.pszName);
  }
  Reopen();
  ExpectWorking("after reopening");
}

TEST_F(MassStorageTransport, ATokenRemovedBetweenTheRequestsFailsTheDataIn) {
  // Runs inside the data-out's pass-through, after the token took the command and before the
  // transport sends its data-in. That puts the removal exactly between the two requests.
  s_port->AfterDataOut([] { s_pServer->RemoveToken(s_user.dwIndex); });
  Bytes reply;
  EXPECT_EQ(Send(Frame(0x04, 0x03, 16), reply), ZiFoldWin32(ERROR_DEVICE_NOT_CONNECTED));
  EXPECT_EQ(s_port->TakeSeen().size(), 2u);
  // Empty because s_user is the sole match: the foreign token has the same product id under
  // another vendor, and the HID token belongs to another interface class.
  EXPECT_EQ(Enumerate(0xF414), std::vector<std::string>{});
  // The dead handle keeps failing; closing it still works.
  EXPECT_LT(Send(Frame(0x04, 0x03, 16), reply), 0);
  ASSERT_TRUE(s_pServer->InsertToken(s_user.dwIndex));
  EXPECT_EQ(Enumerate(0xF414), std::vector<std::string>{s_user.strDevicePath});
  // The inserted token has its old path again, but the transport still holds the dead handle, so
  // it has to be closed and opened anew.
  Reopen();
  ExpectWorking("after the token came back");
}

TEST_F(MassStorageTransport, TheTokenOnlyRunsVendorFramesThatFitItsBuffer) {
  // Raw requests on a connection of their own, as a driver other than ours
  // might send them.
  zimo::sim::CSimHandle hPipe(CreateFileA(s_user.strDevicePath.c_str(), GENERIC_READ | GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                          FILE_FLAG_OVERLAPPED, nullptr));
  ASSERT_TRUE(hPipe.Valid());
  // The pipe was opened for overlapped I/O, so each exchange needs an event to wait on:
  // manual-reset and not signalled at first.
  zimo::sim::CSimHandle hEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // Builds the message by hand: CDB length, CDB, direction, 32-bit length, then data. The
  // direction is 1 for data-out and 2 for data-in here, not the SCSI_IOCTL_ values the port sees.
  // In the reply the first body byte is the status, and fetched data follows it.
  const auto scsi = [&](Bytes cdb, BYTE byDirection, DWORD nLength, const Bytes& dataOut) {
    CSimWriter writer;
    writer.U8(static_cast<BYTE>(cdb.size())).Raw(cdb).U8(byDirection).U32(nLength).Raw(dataOut);
    SSimMessage reply;
    EXPECT_TRUE(zimo::sim::SimPipeTransact(hPipe.Get(), hEvent.Get(),
                                           SSimMessage{ESimOp::DevScsi, ESimStatus::Ok, writer.Take()}, reply));
    return reply;
  };
  const Bytes vendor = {0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const Bytes frame = Frame(0x04, 0x03, 16);
  // The token's sequence number rises by one for a frame that the card ran, so an unchanged number
  // shows that a request was stopped before the card.
  const auto nextSeq = [] { return s_pServer->GetTokenStatus(s_user.dwIndex)->dwNextSeq; };

  struct Case {
    const char* pszName;
    Bytes cdb;
    DWORD nLength;
    Bytes dataOut;
    BYTE byStatus;
  };
  const Case refused[] = {
      {"another operation code", {0x28, 0, 0, 0, 0, 0, 0, 0, 0, 0}, static_cast<DWORD>(frame.size()), frame, 0x02},
      {"vendor code with a stray byte", {0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 1}, static_cast<DWORD>(frame.size()), frame, 0x02},
      {"longer than the token's buffer", vendor, 2081, Bytes(2081, 0x5A), 0x02},
  };
  for (const Case& c : refused) {
    const std::uint32_t dwSeq = nextSeq();
    const SSimMessage reply = scsi(c.cdb, 1, c.nLength, c.dataOut);
    ASSERT_EQ(reply.eStatus, ESimStatus::Ok) << c.pszName;
    EXPECT_EQ(reply.rgbBody, Bytes{c.byStatus}) << c.pszName;
    EXPECT_EQ(nextSeq(), dwSeq) << c.pszName << ": the card ran it";
    // Nothing waits to be fetched.
    EXPECT_EQ(scsi(vendor, 2, 2080, {}).rgbBody, Bytes{0x00}) << c.pszName;
  }
  // A data-out whose stated length disagrees with its bytes is no request.
  EXPECT_EQ(scsi(vendor, 1, 100, frame).eStatus, ESimStatus::BadRequest);

  // The reply is fetched once, cut to the length asked for.
  const std::uint32_t dwSeq = nextSeq();
  EXPECT_EQ(scsi(vendor, 1, static_cast<DWORD>(frame.size()), frame).rgbBody, Bytes{0x00});
  EXPECT_EQ(nextSeq(), dwSeq + 1);
  // Asks for 6 of the 20 reply bytes. The body is the status byte plus those 6, so the status word
  // starts at index 1. The next fetch comes back empty: the remaining 14 bytes are dropped, not
  // kept for later.
  const Bytes first = scsi(vendor, 2, 6, {}).rgbBody;
  ASSERT_EQ(first.size(), 1u + 6u);
  EXPECT_EQ(ReadBE16(first.data() + 1), 0x9000);
  EXPECT_EQ(scsi(vendor, 2, 2080, {}).rgbBody, Bytes{0x00});
}

TEST(MassStorageTransportArguments, BadHandlesAndArguments) {
  IZimoComm* pTransport = nullptr;
  EXPECT_EQ(ZImoOpenDevice("\\\\.\\pipe\\cdrom#cdrom&ven_zimo&prod_token&rev_1.00#8&deadbeef00&0&000000#{x}",
                           &pTransport, ZI_DRV_MASS_STORAGE),
            ZI_ERR_OPEN_DEVICE);
  EXPECT_EQ(pTransport, nullptr);

  BYTE cmd[8] = {};
  BYTE reply[16] = {};
  DWORD nLen = sizeof(reply);
  // Not opened at any point: sending must fail with a result code, while closing it counts as
  // success.
  CZimoMassStorage never;
  EXPECT_EQ(never.ZImoSendCommand(cmd, 8, reply, &nLen, 1), ZI_ERR_INVALID_DEVICE);
  EXPECT_EQ(never.ZImoCloseDevice(), ZI_ERR_OK);
  EXPECT_EQ(never.GetDriverType(), ZI_DRV_MASS_STORAGE);
}

TEST(MassStorageTransportPort, TheDefaultPortIsThePlatformsPassThrough) {
  CSimScsiPort port;
  // GoogleTest runs the tests of one suite together, so this does not take the port away from the
  // fixture above. The reset to null below must come before this local port goes out of scope.
  CZimoMassStorage::SetScsiPort(&port);
  EXPECT_EQ(CZimoMassStorage::GetScsiPort(), &port);
  CZimoMassStorage::SetScsiPort(nullptr);
  IZiScsiPort* pDefault = CZimoMassStorage::GetScsiPort();
  ASSERT_NE(pDefault, nullptr);
  EXPECT_NE(pDefault, &port);

  // No SCSI driver answers on a plain file: the request fails with a result
  // code, never a reply.
  char szTemp[MAX_PATH] = {};
  char szFile[MAX_PATH] = {};
  ASSERT_NE(GetTempPathA(MAX_PATH, szTemp), 0u);
  // With 0 as the unique number the call also creates the file, so there is something to open.
  ASSERT_NE(GetTempFileNameA(szTemp, "msd", 0, szFile), 0u);
  IZimoComm* pTransport = nullptr;
  // Opening does not check that a SCSI device is behind the path; that shows up with the first
  // command.
  ASSERT_EQ(ZImoOpenDevice(szFile, &pTransport, ZI_DRV_MASS_STORAGE), ZI_ERR_OK);
  const Bytes frame = Frame(0x04, 0x03, 16);
  Bytes buffer(64, 0xEE);
  // States half of the 64-byte buffer, so byte 32 is the first one the transport must not touch.
  DWORD nLen = 32;
  const HRESULT hr = ZImoSendCommand(pTransport, frame.data(), static_cast<DWORD>(frame.size()), buffer.data(), &nLen, 1);
  EXPECT_LT(hr, 0);
  EXPECT_EQ(nLen, 32u);
  EXPECT_EQ(buffer[32], 0xEE);
  EXPECT_EQ(ZImoCloseDevice(pTransport), ZI_ERR_OK);
  DeleteFileA(szFile);
}

// ---- the road of a signature through the flat API over mass storage

TEST_F(MassStorageTransport, SignatureRoadThroughTheFlatApi) {
  const char kContainer[] = "msd-road";
  constexpr char kUserPin[] = "804917";
  const std::string strDocument = "Signed over a CD-ROM interface on the twelfth of December.";
  const Bytes document(strDocument.begin(), strDocument.end());

  unsigned nSize = 4160;
  std::vector<char> names(nSize);
  ASSERT_EQ(EnumDevice(ZI_DRV_MASS_STORAGE, ZIMO_PID_ANY_F, names.data(), &nSize), ZI_ERR_OK);
  const auto listed = SplitNames(names.data(), nSize);
  // Searched for rather than compared with the whole list, because the product id is a wildcard
  // here and other tokens of the suite may be listed too.
  ASSERT_NE(std::find(listed.begin(), listed.end(), s_user.strDevicePath), listed.end());

  // A second opening of the same token: the fixture's own transport stays open on it throughout
  // the test.
  IDeviceOperator* pDev = nullptr;
  ASSERT_EQ(OpenDevice(ZI_DRV_MASS_STORAGE, s_user.strDevicePath.c_str(), 0, &pDev), ZI_ERR_OK);
  // The device mutex is named after the instance part of the CD-ROM path.
  auto* pOp = dynamic_cast<CDeviceOperator*>(pDev);
  ASSERT_NE(pOp, nullptr);
  ASSERT_NE(pOp->GetDeviceContext(), nullptr);
  const std::string strName = pOp->GetDeviceContext()->GetDeviceName();
  // In a path such as ...#8&deadbeef00&0&000000#{...} the name is the part from "8&" up to the
  // next "#". The search below adds both "#" marks to make sure that the whole part was taken.
  EXPECT_EQ(strName.rfind("8&", 0), 0u) << strName;
  EXPECT_NE(s_user.strDevicePath.find("#" + strName + "#"), std::string::npos) << strName;

  // The array's size includes the terminating zero, which is no part of the PIN.
  ASSERT_EQ(VerifyPIN(pDev, 1, kUserPin, static_cast<BYTE>(sizeof(kUserPin) - 1)), ZI_ERR_OK);
  ASSERT_EQ(CreateContainer(pDev, kContainer), ZI_ERR_OK);
  CAsymKeyObject* pKey = nullptr;
  ASSERT_EQ(GenerateKeyPair(pDev, kContainer, ZI_KEY_SIGNATURE, ZI_ALG_SM2, &pKey), ZI_ERR_OK);
  BYTE byAlgID = 0;
  Bytes blob(1024);
  unsigned nBlob = static_cast<unsigned>(blob.size());
  ASSERT_EQ(ExportPublicKey(pDev, kContainer, ZI_KEY_SIGNATURE, &byAlgID, blob.data(), &nBlob), ZI_ERR_OK);
  EXPECT_EQ(byAlgID, ZI_ALG_SM2);
  ASSERT_GE(nBlob, 64u);

  CHashObject* pHash = nullptr;
  ASSERT_EQ(HashInit(pDev, 0, kContainer, ZI_ALG_SM3, &pHash), ZI_ERR_OK);
  ASSERT_EQ(HashUpdate(pHash, document.data(), static_cast<unsigned>(document.size())), ZI_ERR_OK);
  Bytes signature(256);
  unsigned nSignature = static_cast<unsigned>(signature.size());
  ASSERT_EQ(SignHash(pKey, pHash, signature.data(), &nSignature), ZI_ERR_OK);
  // The call has replaced the capacity with the real length; the unused tail would otherwise be
  // verified as part of the signature.
  signature.resize(nSignature);
  // Hash and key were made on this device, so they are released before it is closed.
  EXPECT_EQ(ReleaseHash(&pHash), ZI_ERR_OK);
  EXPECT_EQ(ReleaseKey(&pKey), ZI_ERR_OK);
  EXPECT_EQ(CloseDevice(&pDev), ZI_ERR_OK);

  // The first 64 bytes are the two 32-byte coordinates of the public point. The device is closed
  // by now: OpenSSL checks the signature from the exported key and the document alone,
  // independently of the library's own SM2 and SM3 code.
  const Bytes xy(blob.begin(), blob.begin() + 64);
  EXPECT_TRUE(zimo::test::OsslSm2VerifiesRaw(xy, document, signature));
}

}  // namespace
