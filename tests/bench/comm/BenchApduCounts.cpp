// bench_apdu_counts: how many APDUs, and how many bytes on the wire, the main
// operations of the command classes cost through the HID path, taken from the
// simulated token's own command log, next to the least the command set lets
// the operation get away with; then secure and plain commands per second,
// and the secure channel's share of a secure command (the two alternated in
// rounds, BenchShare.h).
// Run it under Wine from the build's bin folder.
#include <zimo/CDeviceContext.h>
#include <zimo/ZiHidReport.h>
#include <zimo/sim/SimTokenServer.h>
#include <zimo/test/ApduCounting.h>
#include <zimo/test/HidTokenSession.h>

#include <benchmark/benchmark.h>
#include <zimo/test/BenchRates.h>
#include <zimo/test/BenchShare.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using zimo::sim::CSimTokenServer;
using zimo::sim::SSimCommandRecord;
using zimo::sim::SSimTokenIdentity;
using zimo::test::CHidTokenSession;
using namespace zimo::test;  // the counting helpers

using Bytes = std::vector<BYTE>;

constexpr std::string_view kUserPin = "804917";
constexpr DWORD kMessageLen = 600;
// Callers page a certificate in pieces of this size, as the command tests do.
constexpr DWORD kCertReadPiece = 256;
constexpr DWORD kCertWritePiece = 256;

// Byte i is i * byMul + byAdd, cut to its low eight bits. With byMul 11 and byAdd 5 the bytes run
// 5, 16, 27 and wrap at i = 23, where 253 + 5 = 258 is stored as 2. An odd byMul gives every byte
// value once in each run of 256.
Bytes Pattern(std::size_t cb, BYTE byMul, BYTE byAdd) {
  Bytes rgb(cb);
  for (std::size_t i = 0; i < cb; ++i) rgb[i] = static_cast<BYTE>(i * byMul + byAdd);
  return rgb;
}

// Callers differ only in the serial; the chip serial number is the same for each token made here.
SSimTokenIdentity Identity(const char* pszSerial) {
  SSimTokenIdentity identity;
  identity.rgbChipSn = {0x5E, 0xC1, 0x19, 0x00, 0x42, 0x17, 0x3A, 0x9B,
                        0xC4, 0x08, 0x6D, 0xF0, 0x21, 0x7E, 0x55, 0xA3};
  identity.strSerial = pszSerial;
  return identity;
}

// Reads on until cbCert bytes have come in, and hands back the first failing code with the pieces
// read so far left in pRead. A cbCert of 0 sends no command and returns ZI_ERR_OK.
HRESULT ReadCertInPieces(CAPDUKey* pKey, WORD wKeyId, DWORD cbCert, Bytes* pRead) {
  pRead->clear();
  while (pRead->size() < cbCert) {
    Bytes rgbPiece(kCertReadPiece);
    // cbPiece goes in as the length wanted and comes back as the length read. The minimum cuts the
    // last piece to what is left, so a 600-byte certificate would be asked for as 256, 256 and 88.
    DWORD cbPiece = std::min<DWORD>(kCertReadPiece, cbCert - static_cast<DWORD>(pRead->size()));
    // The offset is the number of bytes already held, so a piece that comes back short is followed
    // by a read from where it ended. It travels as a 16-bit WORD, which bounds the certificate
    // length this loop can page.
    const HRESULT hr = pKey->ReadCert(wKeyId, static_cast<WORD>(pRead->size()), rgbPiece.data(), &cbPiece);
    if (hr != ZI_ERR_OK) return hr;
    pRead->insert(pRead->end(), rgbPiece.begin(), rgbPiece.begin() + cbPiece);
  }
  return ZI_ERR_OK;
}

// An empty certificate skips the loop and returns ZI_ERR_OK without a write. On a failure the
// earlier pieces have already been sent, and nothing here undoes them.
HRESULT WriteCertInPieces(CAPDUKey* pKey, const BYTE* pbyAuthCode, WORD wKeyId, const Bytes& rgbCert) {
  for (std::size_t ib = 0; ib < rgbCert.size(); ib += kCertWritePiece) {
    const std::size_t cb = std::min<std::size_t>(kCertWritePiece, rgbCert.size() - ib);
    // The control value tells the first and last pieces apart from the rest. For 1024 bytes,
    // offset 0 is first, 256 and 512 are neither, and 768 is last because 768 + 256 reaches the
    // end. A certificate of 256 bytes or less is both first and last in one piece.
    const HRESULT hr = pKey->WriteCert(ZiPieceControl(ib == 0, ib + cb == rgbCert.size()), pbyAuthCode, wKeyId,
                                       static_cast<WORD>(ib), rgbCert.data() + ib, static_cast<DWORD>(cb));
    if (hr != ZI_ERR_OK) return hr;
  }
  return ZI_ERR_OK;
}

// The operations in the order an application meets them, each on the token
// as the operations before it left it.
bool CollectRows(CSimTokenServer& server, std::vector<SRow>* pRows) {
  // A session local to this function, so it is gone before main opens the one for the rates.
  CHidTokenSession session;
  if (!session.AddToken(server, Identity("BENCH-COUNTS-01")) || session.Open() != ZI_ERR_OK) {
    std::fprintf(stderr, "bench_apdu_counts: cannot open a token\n");
    return false;
  }
  pRows->push_back(Measure(
      session, "open + external authentication",
      [&] {
        // Authentication runs only if the record step succeeded, and the row gets the first
        // failing code. The device itself was opened above, outside the measurement.
        HRESULT hr = session.InitialiseRecord();
        return hr == ZI_ERR_OK ? session.AuthenticateHost() : hr;
      },
      MinOpen()));
  pRows->push_back(Measure(session, "session-key set-up", [&] { return session.SetSessionKey(); }, MinSessionKey()));
  pRows->push_back(Measure(
      session, "user PIN verification",
      [&] { return session.VerifyPin(zimo::test::EPinForm::Plain, ZI_PIN_TYPE_USER, kUserPin); }, MinVerifyPin()));

  // Not counted: what the signature and certificate rows need on the token.
  CTovuContext& context = session.Context();
  CAPDUContainer* pContainer = context.GetAPDUContainer();
  CAPDUKey* pKey = context.GetAPDUKey();
  CAPDUCrypto* pCrypto = context.GetAPDUCrypto();
  const char* const rgpszNames[] = {"bench-sign", "bench-other"};
  // Two containers, though only one gets a key: the enumeration row at the end is measured against
  // the minimum for two, so this list and that argument must change together.
  for (const char* pszName : rgpszNames) {
    if (pContainer->CreateContainer(session.AuthCode(), pszName) != ZI_ERR_OK) {
      std::fprintf(stderr, "bench_apdu_counts: cannot create container %s\n", pszName);
      return false;
    }
  }
  Bytes rgbList(ZI_CONTAINER_ENUM_CAPACITY);
  DWORD cbList = ZI_CONTAINER_ENUM_CAPACITY;
  // The copy below takes one whole record, so a shorter listing has to stop here.
  if (pContainer->EnumContainer(rgbList.data(), &cbList) != ZI_ERR_OK || cbList < ZI_CONTAINER_RECORD_LEN) {
    std::fprintf(stderr, "bench_apdu_counts: cannot list the containers\n");
    return false;
  }
  ZI_CONTAINER record{};
  std::memcpy(&record, rgbList.data(), ZI_CONTAINER_RECORD_LEN);
  // The key ID comes from the header of whichever container is listed first; its name is not
  // compared. The signature and certificate rows below all use this ID.
  const WORD wSignKey = ZiContainerKeyID(record.ContainerHeader, ZI_KEY_SIGNATURE);
  if (pKey->GenSm2KeyPair(session.AuthCode(), wSignKey) != ZI_ERR_OK) {
    std::fprintf(stderr, "bench_apdu_counts: cannot generate the SM2 key pair\n");
    return false;
  }

  const Bytes rgbDigest(32, 0x5A);
  Bytes rgbSignature(ZI_SM2_SIGNATURE_LEN);
  DWORD cbSignature = 0;
  // Shared by the uncounted warm-up call and the measured one, so both send the same request.
  const auto signDigest = [&] {
    return pCrypto->SM2SignDigest(session.AuthCode(), wSignKey, rgbDigest.data(),
                                  static_cast<DWORD>(rgbDigest.size()), rgbSignature.data(), &cbSignature);
  };
  // The first signature after key generation is the cold one.
  if (signDigest() != ZI_ERR_OK) {
    std::fprintf(stderr, "bench_apdu_counts: the warm-up signature failed\n");
    return false;
  }
  pRows->push_back(Measure(session, "SM2SignDigest (warm session)", signDigest,
                           MinSignDigest(static_cast<DWORD>(rgbDigest.size()))));
  const Bytes rgbMessage = Pattern(kMessageLen, 11, 5);
  pRows->push_back(Measure(
      session, "SM2SignDisp, 600-byte message",
      [&] {
        return pCrypto->SM2SignDisp(session.AuthCode(), wSignKey, rgbMessage.data(), kMessageLen,
                                    rgbSignature.data(), &cbSignature);
      },
      MinSignDisp(kMessageLen)));

  // Each length is written outside the measurement, over the same key ID, and only the reading is
  // counted. At 256 bytes a piece that is at least four ReadCert calls for 1024 bytes and eight
  // for 2048, while the minimum is worked out from the length alone.
  for (const DWORD cbCert : {DWORD{1024}, DWORD{2048}}) {
    const Bytes rgbCert = Pattern(cbCert, 13, 0x30);
    if (WriteCertInPieces(pKey, session.AuthCode(), wSignKey, rgbCert) != ZI_ERR_OK) {
      std::fprintf(stderr, "bench_apdu_counts: cannot write a %lu-byte certificate\n",
                   static_cast<unsigned long>(cbCert));
      return false;
    }
    Bytes rgbRead;
    SRow row = Measure(
        session,
        "ReadCert " + std::to_string(cbCert / 1024) + " KiB in " + std::to_string(kCertReadPiece) + "-B pieces",
        [&] { return ReadCertInPieces(pKey, wSignKey, cbCert, &rgbRead); }, MinReadCert(cbCert));
    // A read that reports success but returns other bytes than were written is turned into a
    // failed row, so its counts don't pass for those of a good read.
    if (row.hr == ZI_ERR_OK && rgbRead != rgbCert) row.hr = E_UNEXPECTED;
    pRows->push_back(std::move(row));
  }

  pRows->push_back(Measure(
      session, "container enumeration (2)",
      [&] {
        // The length is both input and output, and the earlier listing left its own result in it,
        // so the full capacity is set again before the call.
        cbList = ZI_CONTAINER_ENUM_CAPACITY;
        return pContainer->EnumContainer(rgbList.data(), &cbList);
      },
      MinEnumContainers(2)));
  return true;
}

// ------------------------------------------------------------ commands per second
// Set up once in main: a token opened, keyed and verified.
CHidTokenSession* g_pSession = nullptr;

// The smallest secure command: a PIN-status query sealed both ways.
bool SecureOnce() { return g_pSession->Context().GetAPDUPin()->CheckSessionKey() == ZI_ERR_OK; }

// A plain command: the token serial number.
bool PlainOnce() {
  BYTE rgbSn[ZI_TOKEN_SN_MAX_LEN] = {};
  DWORD cbSn = 0;
  const bool fOk = g_pSession->Context().GetAPDUChip()->GetTokenSN(rgbSn, &cbSn) == ZI_ERR_OK;
  benchmark::DoNotOptimize(rgbSn);
  return fOk;
}

// The operation is a template argument, so each benchmark has its own loop around a direct call.
// The first failure marks the run as an error and ends it. Counting one item per iteration is what
// yields commands per second.
template <bool (*Fn)()>
void Run(benchmark::State& state, const char* pszFailure) {
  for (auto _ : state) {
    if (!Fn()) {
      state.SkipWithError(pszFailure);
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SecureCheckSessionKey(benchmark::State& state) { Run<SecureOnce>(state, "CheckSessionKey failed"); }
void BM_PlainGetTokenSN(benchmark::State& state) { Run<PlainOnce>(state, "GetTokenSN failed"); }

// Wall time is used because a command spends time waiting on the token server, which this thread's
// CPU time would leave out. It also adds "/real_time" to the benchmark's name, and main looks the
// rates up under that longer name.
BENCHMARK(BM_SecureCheckSessionKey)->UseRealTime();
BENCHMARK(BM_PlainGetTokenSN)->UseRealTime();

using zimo::test::CRateReporter;

}  // namespace

int main(int argc, char** argv) {
  // Runs before benchmark::Initialize and takes argc by address, so it sees the command line
  // first.
  const zimo::test::SShareOptions shareOptions = zimo::test::ParseShareFlags(&argc, argv);
  benchmark::Initialize(&argc, argv);
  CSimTokenServer server;
  if (!server.Start()) {
    std::fprintf(stderr, "bench_apdu_counts: the token server did not start\n");
    return 1;
  }

  std::vector<SRow> vRows;
  // The result is kept, not acted on at once: if the set-up for the counts fails, the rates and
  // the share are still measured, the table is left out and the exit code is 1.
  const bool fRows = CollectRows(server, &vRows);

  auto pSession = std::make_unique<CHidTokenSession>();
  const HRESULT hr = pSession->OpenAndVerify(server, Identity("BENCH-RATES-01"), kUserPin);
  if (hr != ZI_ERR_OK) {
    std::fprintf(stderr, "bench_apdu_counts: cannot set the rate token up (%08lX)\n", static_cast<unsigned long>(hr));
    return 1;
  }
  // SecureOnce and PlainOnce reach the token through this pointer, so it must be set before the
  // benchmarks run and stay set until MeasureShare returns.
  g_pSession = pSession.get();
  CRateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  zimo::test::SShareFigures share;
  const bool fShare = zimo::test::MeasureShare(share, SecureOnce, PlainOnce, shareOptions);
  // Cleared before the session is destroyed, so the global never points at a freed object.
  g_pSession = nullptr;
  pSession.reset();

  if (fRows) PrintTable(vRows);
  const auto itSecure = reporter.m_rates.find("BM_SecureCheckSessionKey/real_time");
  const auto itPlain = reporter.m_rates.find("BM_PlainGetTokenSN/real_time");
  // A benchmark filter on the command line can leave either rate out, and then the whole block is
  // skipped.
  if (itSecure != reporter.m_rates.end() && itPlain != reporter.m_rates.end()) {
    std::printf("\nCommands per second through the HID path\n");
    std::printf("  %-36s %10.0f\n", "secure (CheckSessionKey)", itSecure->second);
    std::printf("  %-36s %10.0f\n", "plain (GetTokenSN)", itPlain->second);
  }
  std::printf("\nThe secure channel's share of a secure command: per call secure vs plain, alternated in one\n"
              "process; median share of the rounds\n");
  if (fShare) {
    zimo::test::PrintShare("secure beyond plain", share);
  } else {
    std::printf("  the alternated commands failed\n");
  }
  return fRows ? 0 : 1;
}
