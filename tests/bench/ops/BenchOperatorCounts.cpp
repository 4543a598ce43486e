// bench_operator_counts: what the device operator's main operations cost on
// the wire through the HID path, from the simulated token's own log, next to
// the least the command set allows; and how many of the APDUs are the
// operator's extras: the session probe before secure work, the token-log
// write after a change, the public key exported again for host-side work.
// Run it under Wine from the build's bin folder.
#include <zimo/CAsymKeyObject.h>
#include <zimo/CHashObject.h>
#include <zimo/CTovuOperator.h>
#include <zimo/sim/SimTokenServer.h>
#include <zimo/test/ApduCounting.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using zimo::sim::CSimTokenServer;
using zimo::sim::SSimCommandRecord;
using namespace zimo::test;  // the counting helpers

using Bytes = std::vector<BYTE>;

// The calls pass sizeof minus one, so the terminating zero stays out and six digits go to
// VerifyPIN.
constexpr char kUserPin[] = "804917";
constexpr BYTE kInsPinStatus = 0x14;  // also the session probe
constexpr BYTE kInsExportPublicKey = 0x88;
// The file commands of the token log, on file 0xA000 only.
constexpr BYTE kLogInses[] = {0x30, 0x36, 0x38, 0x3A};

// The token's log as the counting helpers read it.
class CTokenLog {
 public:
  CTokenLog(CSimTokenServer& server, std::uint32_t dwIndex) : m_server(server), m_dwIndex(dwIndex) {}
  std::optional<zimo::sim::SSimTokenStatus> TokenStatus() { return m_server.GetTokenStatus(m_dwIndex); }
  // Keeps a copy of the records it hands out, so the extras can be counted from the same stretch
  // of log after the measurement, without a second request to the server. When the server has no
  // log to give, the earlier copy stays in place.
  std::optional<std::vector<SSimCommandRecord>> CommandsSince(std::uint32_t dwFirstSeq) {
    auto log = m_server.GetCommandLog(m_dwIndex, dwFirstSeq);
    if (log) m_last = *log;
    return log;
  }
  const std::vector<SSimCommandRecord>& Last() const { return m_last; }

 private:
  // Held by reference: the server must outlive this object. main creates it before CollectRows
  // runs, which meets that.
  CSimTokenServer& m_server;
  std::uint32_t m_dwIndex;
  std::vector<SSimCommandRecord> m_last;
};

struct SExtras {
  std::size_t cProbe = 0;
  std::size_t cLog = 0;
  std::size_t cExport = 0;
};

// The instruction alone does not decide, since the same file commands may address other files.
// Data starting 00 00 A0 00 counts, 00 00 A0 01 does not, and data shorter than four bytes is
// turned away before the id bytes are indexed.
bool IsLogCommand(const SSimCommandRecord& r) {
  if (std::find(std::begin(kLogInses), std::end(kLogInses), r.byIns) == std::end(kLogInses)) return false;
  // Every file command names its file id behind two zero bytes.
  return r.rgbData.size() >= 4 && r.rgbData[2] == 0xA0 && r.rgbData[3] == 0x00;
}

// One pass over the log. The instruction codes tested do not overlap, so a record raises at most
// one counter, and a record of another instruction raises none.
SExtras CountExtras(const std::vector<SSimCommandRecord>& log) {
  SExtras extras;
  for (const SSimCommandRecord& r : log) {
    if (r.byIns == kInsPinStatus) ++extras.cProbe;
    if (r.byIns == kInsExportPublicKey) ++extras.cExport;
    if (IsLogCommand(r)) ++extras.cLog;
  }
  return extras;
}

// Minimum of a certificate write: pieces of ZI_FILE_PIECE_LEN behind the
// key prefix, offset and length.
std::vector<SMinApdu> MinWriteCert(DWORD cbCert) {
  // 1024 bytes give four pieces at offsets 0, 256, 512 and 768, and 2048 bytes give eight. A
  // length that is no multiple of 256 ends in a shorter piece: 600 would give 256, 256 and 88. The
  // 4 covers offset and length, and a length of zero gives an empty list.
  std::vector<SMinApdu> v;
  for (DWORD ib = 0; ib < cbCert; ib += 256)
    v.push_back({true, kKeyPrefixLen + 4 + std::min<DWORD>(256, cbCert - ib), 0});
  return v;
}

// Filler behind a DER sequence header whose two length bytes leave out the header's own four. For
// 1024 bytes the length is 1020, or 03FC, so the data starts 30 82 03 FC. cbTotal must be at least
// 4, because the header bytes are written without a check.
Bytes Certificate(DWORD cbTotal) {
  Bytes cert(cbTotal);
  for (DWORD i = 0; i < cbTotal; ++i) cert[i] = static_cast<BYTE>(i * 13 + 1);
  cert[0] = 0x30;
  cert[1] = 0x82;
  cert[2] = static_cast<BYTE>((cbTotal - 4) >> 8);
  cert[3] = static_cast<BYTE>(cbTotal - 4);
  return cert;
}

struct SOperatorRow {
  SRow row;
  SExtras extras;
};

// Returns false whatever the code, so a caller can report and leave in one statement.
bool Fail(const char* pszWhat, HRESULT hr) {
  std::fprintf(stderr, "bench_operator_counts: %s failed (%08lX)\n", pszWhat, static_cast<unsigned long>(hr));
  return false;
}

// The order of the rows is part of the measurement: each one starts from the session, containers
// and keys the earlier ones left on the token. Moving the cold PIN row behind another PIN check,
// for instance, would make it a warm one. Rows gathered before a failure stay in pRows.
bool CollectRows(CSimTokenServer& server, std::vector<SOperatorRow>* pRows) {
  zimo::sim::SSimTokenIdentity identity;
  identity.strSerial = "BENCH-OPERATOR01";
  identity.rgbChipSn = {0x7E, 0x21, 0x19, 0x05, 0x42, 0x17, 0x3A, 0x9B, 0xC4, 0x08, 0x6D, 0xF0, 0x21, 0x7E, 0x55, 0xA3};
  const auto token = server.AddToken(identity);
  if (!token) return Fail("adding the token", E_FAIL);
  CTokenLog log(server, token->dwIndex);

  auto* pContext = new CTovuContext();
  HRESULT hr = pContext->Open(token->strDevicePath.c_str(), ZI_DRV_HID);
  if (hr != ZI_ERR_OK) {
    // The operator does not exist yet, so a context that failed to open has to be deleted here.
    delete pContext;
    return Fail("opening the token", hr);
  }
  auto pOperator = std::make_unique<CTovuOperator>(pContext);
  std::unique_ptr<CDevMutexLock> pLock;
  // Declared before any key object, so it runs after they are gone: the
  // caller's hold goes first, then the operator closes the context.
  struct CClose {
    // A reference to the pointer, not to the lock: the pointer is still empty when this object is
    // built, and the lock created later is the one the destructor releases.
    std::unique_ptr<CDevMutexLock>& lock;
    CTovuOperator& op;
    ~CClose() {
      lock.reset();
      op.Finalize();
    }
  } close{pLock, *pOperator};
  const auto measure = [&](std::string strName, const std::function<HRESULT()>& fnRun,
                           const std::vector<SMinApdu>& vMinimum) {
    SOperatorRow r;
    r.row = Measure(log, std::move(strName), fnRun, vMinimum);
    // Has to follow Measure, which reads the log through this object and so leaves there the
    // records that Last returns.
    r.extras = CountExtras(log.Last());
    // Stored before the result is looked at, so a failed operation still gets its row in the
    // tables.
    pRows->push_back(r);
    return r.row.hr == ZI_ERR_OK;
  };

  if (!measure("open + external authentication", [&] { return pOperator->Initialize(0); }, MinOpen())) return false;
  // From here on the flat API would hold the token's mutex around each call.
  pLock = std::make_unique<CDevMutexLock>(pContext);
  // Without a session the PIN check first needs a session key, so its minimum is the key's
  // commands followed by those of the check. The warm row below has only the latter.
  std::vector<SMinApdu> minColdPin = MinSessionKey();
  for (const SMinApdu& a : MinVerifyPin()) minColdPin.push_back(a);
  if (!measure("PIN verification, no session yet",
               [&] { return pOperator->VerifyPIN(ZI_PIN_TYPE_USER, kUserPin, sizeof(kUserPin) - 1); }, minColdPin)) {
    return false;
  }
  if (!measure("PIN verification, warm session",
               [&] { return pOperator->VerifyPIN(ZI_PIN_TYPE_USER, kUserPin, sizeof(kUserPin) - 1); },
               MinVerifyPin())) {
    return false;
  }
  // Serves the delete row as well: one APDU is the least for either operation.
  const std::vector<SMinApdu> minCreate = {{true, ZI_AUTH_CODE_LEN + 2 + 12, 0}};
  if (!measure("container create (+ token log)", [&] { return pOperator->CreateContainer("bench-scratch"); },
               minCreate)) {
    return false;
  }
  if (!measure("container delete (+ token log)", [&] { return pOperator->DeleteContainer("bench-scratch"); },
               minCreate)) {
    return false;
  }

  // Not counted: the containers and keys the signature rows need.
  for (const char* pszName : {"bench-sm2", "bench-rsa"}) {
    if ((hr = pOperator->CreateContainer(pszName)) != ZI_ERR_OK) return Fail("creating a container", hr);
  }
  unsigned nSize = 0;
  if ((hr = pOperator->EnumContainer(nullptr, &nSize)) != ZI_ERR_OK) return Fail("listing containers", hr);
  CAsymKeyObject* pRawSm2 = nullptr;
  CAsymKeyObject* pRawRsa = nullptr;
  if ((hr = pOperator->GenerateKeyPair("bench-sm2", ZI_KEY_SIGNATURE, ZI_ALG_SM2, &pRawSm2)) != ZI_ERR_OK) {
    return Fail("generating the SM2 key", hr);
  }
  // Owned at once, so a failure while generating the RSA key still frees this one, and does so
  // before the operator is finalized.
  std::unique_ptr<CAsymKeyObject> pSm2(pRawSm2);
  if ((hr = pOperator->GenerateKeyPair("bench-rsa", ZI_KEY_SIGNATURE, ZI_ALG_RSA2048, &pRawRsa)) != ZI_ERR_OK) {
    return Fail("generating the RSA-2048 key", hr);
  }
  std::unique_ptr<CAsymKeyObject> pRsa(pRawRsa);

  const Bytes rgbSm3(32, 0x5A);
  Bytes rgbSignature(256);
  unsigned nSignature = 0;
  const auto signSm2 = [&] {
    // Set back to the full 256 bytes before each call, because the variable carries the capacity
    // in and may come back holding the length of the last signature.
    nSignature = static_cast<unsigned>(rgbSignature.size());
    return CAsymKeyObjectTovu::PrikeySign(pSm2.get(), ZI_ALG_SM3, rgbSm3.data(), 32, rgbSignature.data(), &nSignature,
                                          nullptr, nullptr);
  };
  // Run outside measure, so what only a first signature costs stays out of the row that follows.
  if ((hr = signSm2()) != ZI_ERR_OK) return Fail("the warm-up SM2 signature", hr);
  if (!measure("SM2 signature (warm session)", signSm2, MinSignDigest(32))) return false;

  CHashObject* pRawHash = nullptr;
  if ((hr = CHashObject::Initialize(ZI_ALG_SHA256, &pRawHash)) != ZI_ERR_OK) return Fail("the SHA-256 hash", hr);
  std::unique_ptr<CHashObject> pHash(pRawHash);
  // The RSA signature takes a DigestInfo, where the SM2 one takes the bare 32-byte digest. It is
  // built on the host once, ahead of the measured call.
  pHash->Update(rgbSm3.data(), 32);
  Bytes rgbDigestInfo(CHashObject::ZI_HASH_HEADER_MAX);
  unsigned nDigestInfo = static_cast<unsigned>(rgbDigestInfo.size());
  if ((hr = pHash->FinalAndHeader(rgbDigestInfo.data(), &nDigestInfo)) != ZI_ERR_OK) return Fail("DigestInfo", hr);
  const auto signRsa = [&] {
    nSignature = static_cast<unsigned>(rgbSignature.size());
    return CAsymKeyObjectTovu::PrikeySign(pRsa.get(), ZI_ALG_SHA256, rgbDigestInfo.data(), nDigestInfo,
                                          rgbSignature.data(), &nSignature, nullptr, nullptr);
  };
  if ((hr = signRsa()) != ZI_ERR_OK) return Fail("the warm-up RSA signature", hr);
  if (!measure("RSA-2048 signature (warm session)", signRsa, {{true, kKeyPrefixLen + 256, 256}})) return false;
  // The buffer is shared and holds the RSA signature by now, so an SM2 signature is made again.
  // Its 64 bytes, r and s of 32 each, are copied out for the check.
  signSm2();
  const Bytes rgbFreshSm2(rgbSignature.begin(), rgbSignature.begin() + 64);
  // The minimum is empty because the check needs nothing from the token; whatever APDU shows up in
  // this row is an extra.
  if (!measure(
          "SM2 verification on the host",
          [&] { return pSm2->PubkeyVerify(ZI_ALG_SM3, rgbSm3.data(), 32, rgbFreshSm2.data(), 64); }, {})) {
    return false;
  }

  // Both sizes go to the same key of the same container, and each is read back before the next one
  // is written.
  for (const DWORD cbCert : {DWORD{1024}, DWORD{2048}}) {
    const Bytes rgbCert = Certificate(cbCert);
    if (!measure("certificate write " + std::to_string(cbCert / 1024) + " KiB (+ token log)",
                 [&] { return pOperator->ImportCert("bench-sm2", ZI_KEY_SIGNATURE, rgbCert.data(), cbCert); },
                 MinWriteCert(cbCert))) {
      return false;
    }
    Bytes rgbRead(cbCert);
    unsigned nRead = cbCert;
    // The header piece that tells the length is part of every export.
    std::vector<SMinApdu> minRead = MinReadCert(cbCert);
    if (!measure("certificate read " + std::to_string(cbCert / 1024) + " KiB",
                 [&] { return pOperator->ExportCert("bench-sm2", ZI_KEY_SIGNATURE, rgbRead.data(), &nRead); },
                 minRead)) {
      return false;
    }
    // Compared outside the measured call, so that the counts stand for a certificate that really
    // made the round trip.
    if (rgbRead != rgbCert) return Fail("reading the certificate back", E_UNEXPECTED);
  }
  return true;
}

void PrintExtras(const std::vector<SOperatorRow>& vRows) {
  std::printf("\nThe operator's extra APDUs in the actual counts above\n");
  std::printf("%-40s | %13s | %15s | %21s\n", "operation", "session probe", "token-log write", "public key re-export");
  // The sum repeats the column widths and the three characters of each separator, 98 in all; it
  // changes together with the formats around it.
  std::printf("%s\n", std::string(40 + 3 + 13 + 3 + 15 + 3 + 21, '-').c_str());
  for (const SOperatorRow& r : vRows) {
    std::printf("%-40s | %13zu | %15zu | %21zu\n", r.row.strName.c_str(), r.extras.cProbe, r.extras.cLog,
                r.extras.cExport);
  }
}

}  // namespace

int main() {
  CSimTokenServer server;
  if (!server.Start()) {
    std::fprintf(stderr, "bench_operator_counts: the token server did not start\n");
    return 1;
  }
  std::vector<SOperatorRow> vRows;
  // The result is kept rather than acted on at once: after a failure the rows gathered so far are
  // still printed, and only the exit code tells of it.
  const bool fRows = CollectRows(server, &vRows);
  std::vector<SRow> vPlain;
  // The shared table printer takes plain rows. Copying them in order keeps both tables in the same
  // sequence.
  for (const SOperatorRow& r : vRows) vPlain.push_back(r.row);
  PrintTable(vPlain);
  PrintExtras(vRows);
  return fRows ? 0 : 1;
}
