// Every operator slot given what callers get wrong: missing pointers and
// values out of range are refused before the token hears of them; replies
// shorter or longer than a read expects, and a token pulled in the middle of
// a multi-command operation, end in a result code, and the token opens again
// with its data whole.
#include "OperatorBed.h"

#include <zimo/CAsymKeyObject.h>
#include <zimo/ZiDeviceInfoBlock.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <string>

namespace {

using zimo::test::COperatorBed;
using zimo::test::EOperatorModel;
using Bytes = std::vector<BYTE>;

// The container name shared by the helpers and the tables. The refusal cases pass it without
// creating the container, because the call has to fail on its arguments before the name matters.
constexpr char kCtnr[] = "bad-input";
// What a transport reports for a device that was pulled.
const HRESULT kRemoved = ZiFoldWin32(1167);

// One call with its bad argument already bound in. The expected result is an exact code, so a
// refusal for a different reason also fails the test.
struct SlotCase {
  const char* pszName;
  std::function<HRESULT(CDeviceOperator&)> call;
  HRESULT hrExpected;
};

// Scratch storage for the tables below. Their lambdas capture nothing and outlive any one test, so
// the buffers they point to must have static storage. The content is irrelevant where a call is
// meant to be refused.
BYTE g_rgbBuf[4096];
// Used as an in and out length, so a call may leave a smaller value behind. The parameterised
// tests set it back to the full buffer size before they run a case.
unsigned g_n = sizeof(g_rgbBuf);
BYTE g_by = 0;
ZI_DEVICE_INFO_BLOCK g_block;

// Where a method has several rows, each row nulls a different required pointer and keeps the other
// required ones valid, as with the name, alg and size rows of ExportPublicKey. A failure then
// names the check that is missing. Lengths and flags are plausible too, for example flag 2 for
// UnlockPIN, so that no other check can answer first.
const SlotCase kNullCases[] = {
    {"EnumContainer size", [](CDeviceOperator& o) { return o.EnumContainer(nullptr, nullptr); },
     ZI_ERR_INVALID_PARAMETER},
    {"CreateContainer", [](CDeviceOperator& o) { return o.CreateContainer(nullptr); }, ZI_ERR_INVALID_PARAMETER},
    {"DeleteContainer", [](CDeviceOperator& o) { return o.DeleteContainer(nullptr); }, ZI_ERR_INVALID_PARAMETER},
    {"ReadContainer", [](CDeviceOperator& o) { return o.ReadContainer(nullptr, FALSE); }, ZI_ERR_INVALID_PARAMETER},
    {"VerifyPIN", [](CDeviceOperator& o) { return o.VerifyPIN(1, nullptr, 6); }, ZI_ERR_INVALID_PARAMETER},
    {"ChangePIN old", [](CDeviceOperator& o) { return o.ChangePIN(1, nullptr, 6, "123456", 6); },
     ZI_ERR_INVALID_PARAMETER},
    {"ChangePIN new", [](CDeviceOperator& o) { return o.ChangePIN(1, "804917", 6, nullptr, 6); },
     ZI_ERR_INVALID_PARAMETER},
    {"UnlockPIN buffer", [](CDeviceOperator& o) { return o.UnlockPIN(2, nullptr, &g_n); }, ZI_ERR_INVALID_PARAMETER},
    {"UnlockPIN length", [](CDeviceOperator& o) { return o.UnlockPIN(2, g_rgbBuf, nullptr); },
     ZI_ERR_INVALID_PARAMETER},
    {"InitTokenUser buffer", [](CDeviceOperator& o) { return o.InitTokenUser(2, nullptr, &g_n); },
     ZI_ERR_INVALID_PARAMETER},
    {"InitTokenUser length", [](CDeviceOperator& o) { return o.InitTokenUser(2, g_rgbBuf, nullptr); },
     ZI_ERR_INVALID_PARAMETER},
    {"ComputeExternAuthKey serial", [](CDeviceOperator& o) { return o.ComputeExternAuthKey(nullptr, 16, g_rgbBuf); },
     ZI_ERR_INVALID_PARAMETER},
    {"ComputeExternAuthKey key", [](CDeviceOperator& o) { return o.ComputeExternAuthKey(g_rgbBuf, 16, nullptr); },
     ZI_ERR_INVALID_PARAMETER},
    {"GenerateRandom", [](CDeviceOperator& o) { return o.GenerateRandom(1, 8, nullptr); }, ZI_ERR_INVALID_PARAMETER},
    {"GenerateKeyPair", [](CDeviceOperator& o) { return o.GenerateKeyPair(nullptr, 2, ZI_ALG_SM2, nullptr); },
     ZI_ERR_INVALID_PARAMETER},
    {"ImportEncSessionKey", [](CDeviceOperator& o) { return o.ImportEncSessionKey(0x0101, nullptr, 16); },
     ZI_ERR_INVALID_PARAMETER},
    {"ImportKeyPair name",
     [](CDeviceOperator& o) { return o.ImportKeyPair(nullptr, 1, ZI_ALG_SM2, g_rgbBuf, 96, nullptr, 0, nullptr); },
     ZI_ERR_INVALID_PARAMETER},
    {"ImportKeyPair key",
     [](CDeviceOperator& o) { return o.ImportKeyPair(kCtnr, 1, ZI_ALG_SM2, nullptr, 96, nullptr, 0, nullptr); },
     ZI_ERR_INVALID_PARAMETER},
    {"ExportPublicKey name", [](CDeviceOperator& o) { return o.ExportPublicKey(nullptr, 1, &g_by, g_rgbBuf, &g_n); },
     ZI_ERR_INVALID_PARAMETER},
    {"ExportPublicKey alg", [](CDeviceOperator& o) { return o.ExportPublicKey(kCtnr, 1, nullptr, g_rgbBuf, &g_n); },
     ZI_ERR_INVALID_PARAMETER},
    {"ExportPublicKey size", [](CDeviceOperator& o) { return o.ExportPublicKey(kCtnr, 1, &g_by, g_rgbBuf, nullptr); },
     ZI_ERR_INVALID_PARAMETER},
    {"ImportCert name", [](CDeviceOperator& o) { return o.ImportCert(nullptr, 1, g_rgbBuf, 100); },
     ZI_ERR_INVALID_PARAMETER},
    {"ImportCert cert", [](CDeviceOperator& o) { return o.ImportCert(kCtnr, 1, nullptr, 100); },
     ZI_ERR_INVALID_PARAMETER},
    {"ExportCert name", [](CDeviceOperator& o) { return o.ExportCert(nullptr, 1, g_rgbBuf, &g_n); },
     ZI_ERR_INVALID_PARAMETER},
    {"ExportCert length", [](CDeviceOperator& o) { return o.ExportCert(kCtnr, 1, g_rgbBuf, nullptr); },
     ZI_ERR_INVALID_PARAMETER},
    {"NewAsymKey", [](CDeviceOperator& o) { return o.NewAsymKey(ZI_ALG_SM2, 0x0102, nullptr); },
     ZI_ERR_INVALID_PARAMETER},
    {"GetUserKey name",
     [](CDeviceOperator& o) {
       // A valid place for the key object, which leaves the null name as the only reason to
       // refuse.
       CAsymKeyObject* p = nullptr;
       return o.GetUserKey(nullptr, 1, &g_by, &p);
     },
     ZI_ERR_INVALID_PARAMETER},
    {"GetUserKey alg",
     [](CDeviceOperator& o) {
       // Valid again, so that this time the missing algorithm pointer is what gets refused.
       CAsymKeyObject* p = nullptr;
       return o.GetUserKey(kCtnr, 1, nullptr, &p);
     },
     ZI_ERR_INVALID_PARAMETER},
    {"GetUserKey key", [](CDeviceOperator& o) { return o.GetUserKey(kCtnr, 1, &g_by, nullptr); },
     ZI_ERR_INVALID_PARAMETER},
    {"GetZValue name", [](CDeviceOperator& o) { return o.GetZValue(nullptr, g_rgbBuf); }, ZI_ERR_INVALID_PARAMETER},
    {"GetZValue out", [](CDeviceOperator& o) { return o.GetZValue(kCtnr, nullptr); }, ZI_ERR_INVALID_PARAMETER},
    {"HashInit", [](CDeviceOperator& o) { return o.HashInit(ZI_ALG_SM3, nullptr); }, ZI_ERR_INVALID_PARAMETER},
    {"HashUpdate", [](CDeviceOperator& o) { return o.HashUpdate(nullptr, 4); }, ZI_ERR_INVALID_PARAMETER},
    {"HashFinal digest", [](CDeviceOperator& o) { return o.HashFinal(nullptr, &g_n); }, ZI_ERR_INVALID_PARAMETER},
    {"HashFinal length", [](CDeviceOperator& o) { return o.HashFinal(g_rgbBuf, nullptr); }, ZI_ERR_INVALID_PARAMETER},
    {"InitSymKey", [](CDeviceOperator& o) { return o.InitSymKey(ZI_ALG_SM4, 1, 1, g_rgbBuf, nullptr, nullptr); },
     ZI_ERR_INVALID_PARAMETER},
    {"SignWithAdminKey raw", [](CDeviceOperator& o) { return o.SignWithAdminKey(nullptr, 32, g_rgbBuf, &g_n); },
     ZI_ERR_INVALID_PARAMETER},
    {"SignWithAdminKey sign", [](CDeviceOperator& o) { return o.SignWithAdminKey(g_rgbBuf, 32, nullptr, &g_n); },
     ZI_ERR_INVALID_PARAMETER},
    {"SignWithAdminKey length",
     [](CDeviceOperator& o) { return o.SignWithAdminKey(g_rgbBuf, 32, g_rgbBuf, nullptr); }, ZI_ERR_INVALID_PARAMETER},
    {"GetChipSN serial", [](CDeviceOperator& o) { return o.GetChipSN(nullptr, &g_n); }, ZI_ERR_INVALID_PARAMETER},
    {"GetChipSN length", [](CDeviceOperator& o) { return o.GetChipSN(g_rgbBuf, nullptr); }, ZI_ERR_INVALID_PARAMETER},
    {"GetTokenAppInfo name", [](CDeviceOperator& o) { return o.GetTokenAppInfo(nullptr, g_rgbBuf); },
     ZI_ERR_INVALID_PARAMETER},
    {"GetTokenAppInfo info",
     [](CDeviceOperator& o) { return o.GetTokenAppInfo(reinterpret_cast<char*>(g_rgbBuf), nullptr); },
     ZI_ERR_INVALID_PARAMETER},
    {"GetDeviceInfo", [](CDeviceOperator& o) { return o.GetDeviceInfo(nullptr); }, ZI_ERR_INVALID_PARAMETER},
    {"SetTokenLabel", [](CDeviceOperator& o) { return o.SetTokenLabel(nullptr, 4); }, ZI_ERR_INVALID_PARAMETER},
    {"GetTokenLabel", [](CDeviceOperator& o) { return o.GetTokenLabel(reinterpret_cast<char*>(g_rgbBuf), nullptr); },
     ZI_ERR_INVALID_PARAMETER},
    {"SetTokenSN", [](CDeviceOperator& o) { return o.SetTokenSN(nullptr, 4); }, ZI_ERR_INVALID_PARAMETER},
    {"GetTokenSN", [](CDeviceOperator& o) { return o.GetTokenSN(reinterpret_cast<char*>(g_rgbBuf), nullptr); },
     ZI_ERR_INVALID_PARAMETER},
    {"WriteFlash", [](CDeviceOperator& o) { return o.WriteFlash(0, nullptr, 4); }, ZI_ERR_INVALID_PARAMETER},
    {"ReadFlash", [](CDeviceOperator& o) { return o.ReadFlash(0, nullptr, 4); }, ZI_ERR_INVALID_PARAMETER},
    {"WriteCosFile", [](CDeviceOperator& o) { return o.WriteCosFile(0, 0x1234, nullptr, 4); },
     ZI_ERR_INVALID_PARAMETER},
    {"ReadCosFile buffer", [](CDeviceOperator& o) { return o.ReadCosFile(0, 0x1234, nullptr, &g_n); },
     ZI_ERR_INVALID_PARAMETER},
    {"ReadCosFile length", [](CDeviceOperator& o) { return o.ReadCosFile(0, 0x1234, g_rgbBuf, nullptr); },
     ZI_ERR_INVALID_PARAMETER},
};

// The oversized strings really hold the 33 and 17 bytes that their lengths claim, so the refusal
// rests on the length alone. The flag rows pass good pointers for the same reason. The last four
// slots take no arguments at all: they have to report that they are not supported, and like the
// other rows must do so without sending a command.
const SlotCase kRangeCases[] = {
    {"label of 33 bytes", [](CDeviceOperator& o) { return o.SetTokenLabel("123456789012345678901234567890123", 33); },
     ZI_ERR_INVALID_LENGTH},
    {"serial of 17 bytes", [](CDeviceOperator& o) { return o.SetTokenSN("12345678901234567", 17); },
     ZI_ERR_INVALID_LENGTH},
    {"unlock flag 0", [](CDeviceOperator& o) { return o.UnlockPIN(0, g_rgbBuf, &g_n); }, ZI_ERR_INVALID_FLAG},
    {"unlock flag 4", [](CDeviceOperator& o) { return o.UnlockPIN(4, g_rgbBuf, &g_n); }, ZI_ERR_INVALID_FLAG},
    {"reset flag 4", [](CDeviceOperator& o) { return o.InitTokenUser(4, g_rgbBuf, &g_n); }, ZI_ERR_INVALID_FLAG},
    {"key object of algorithm 5",
     [](CDeviceOperator& o) {
       // The out pointer is good, which leaves algorithm number 5 as the only fault in the call.
       CAsymKeyObject* p = nullptr;
       return o.NewAsymKey(5, 0x0102, &p);
     },
     ZI_ERR_INVALID_ALGORITHM},
    {"import of a signature key pair",
     [](CDeviceOperator& o) { return o.ImportKeyPair(kCtnr, 2, ZI_ALG_SM2, g_rgbBuf, 96, nullptr, 0, nullptr); },
     ZI_ERR_INVALID_KEY_TYPE},
    {"EraseMF", [](CDeviceOperator& o) { return o.EraseMF(); }, ZI_ERR_NOT_SUPPORTED},
    {"EraseCOS", [](CDeviceOperator& o) { return o.EraseCOS(); }, ZI_ERR_NOT_SUPPORTED},
    {"InitTokenFile", [](CDeviceOperator& o) { return o.InitTokenFile(); }, ZI_ERR_NOT_SUPPORTED},
    {"InitTokenApp", [](CDeviceOperator& o) { return o.InitTokenApp(); }, ZI_ERR_NOT_SUPPORTED},
};

// Carries no state of its own. Both tables above are run through it, and the bed is built inside
// the test body so that each model starts afresh.
class RefusedBeforeTheToken : public ::testing::TestWithParam<SlotCase> {};

// Both models run the same case, since an operator for one of them could override a slot and lose
// the argument check on the way.
TEST_P(RefusedBeforeTheToken, ResultAndNoCommand) {
  for (const EOperatorModel eModel : {EOperatorModel::Plain, EOperatorModel::Tovu}) {
    COperatorBed bed(eModel);
    ASSERT_EQ(bed.Open(), ZI_ERR_OK);
    // Taken after Open, so that commands sent while opening do not count against the case.
    const unsigned nBefore = bed.Commands();
    // A case run earlier in the same process may have changed the shared length.
    g_n = sizeof(g_rgbBuf);
    EXPECT_EQ(GetParam().call(*bed.Op()), GetParam().hrExpected) << GetParam().pszName;
    // The result code alone would not prove the point: a token could have refused the same call.
    // An unchanged command count shows that the operator decided by itself.
    EXPECT_EQ(bed.Commands(), nBefore) << GetParam().pszName << ": the token was asked";
  }
}

// gtest names: the case's text with anything but letters and digits as '_'.
template <class TCase>
std::string CaseName(const ::testing::TestParamInfo<TCase>& info) {
  // The names must be unique within one instantiation. Two texts that differ only in punctuation,
  // such as "a b" and "a-b", would both become "a_b" and clash.
  std::string s;
  for (const char* p = info.param.pszName; *p != '\0'; ++p) {
    // The cast is needed because isalnum is undefined for negative char values other than EOF. As
    // an example, "label of 33 bytes" becomes "label_of_33_bytes".
    s += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  }
  return s;
}

// The prefix becomes part of the test name, so both tables can share one suite and a run can still
// be filtered to either of them.
INSTANTIATE_TEST_SUITE_P(NullArguments, RefusedBeforeTheToken, ::testing::ValuesIn(kNullCases), CaseName<SlotCase>);
INSTANTIATE_TEST_SUITE_P(OutOfRange, RefusedBeforeTheToken, ::testing::ValuesIn(kRangeCases), CaseName<SlotCase>);

// ---------------------------------------------------------------- odd replies

struct ReplyCase {
  const char* pszName;
  // The instruction byte whose reply is spoiled. It has to be one that the read below sends, or
  // the fault never fires and the case fails because the read succeeds.
  WORD wIns;
  zimo::sim::ESimFault eFault;
  // Handed to the simulated card along with the fault kind; the EmptyData rows leave it at 0.
  DWORD dwParam;
  // The operation under test. Only its result code is looked at, so whatever it stores on the way
  // can go to shared scratch space.
  std::function<HRESULT(CDeviceOperator&)> read;
};

// A certificate of 600 bytes in the signature slot of kCtnr: three pieces.
Bytes Certificate(size_t nTotal, BYTE bySeed) {
  // The seed shifts the whole pattern, so certificates with different seeds differ in the bytes
  // after the header: at index 4, seed 3 gives 4 * 7 + 3 = 31 and seed 9 gives 37. A mix of an old
  // and a new certificate would therefore show up in a comparison.
  Bytes cert(nTotal);
  for (size_t i = 0; i < nTotal; ++i) cert[i] = static_cast<BYTE>(i * 7 + bySeed);
  // A DER SEQUENCE header with a two-byte length that counts what follows the four header bytes.
  // For 600 bytes that is 596, or 0x0254, so the header reads 30 82 02 54. The total must be at
  // least 4, because these bytes are written without a check, and at most 65539 for the length to
  // fit.
  cert[0] = 0x30;
  cert[1] = 0x82;
  cert[2] = static_cast<BYTE>((nTotal - 4) >> 8);
  cert[3] = static_cast<BYTE>(nTotal - 4);
  return cert;
}

// Reads in two calls, first with a null buffer to learn the size and then with a buffer of that
// size. If the size call fails, the caller's vector is left as it was; if the second call fails,
// it is emptied, so partial data is never mistaken for a certificate.
HRESULT ReadCert(CDeviceOperator& o, Bytes* pCert) {
  unsigned n = 0;
  HRESULT hr = o.ExportCert(kCtnr, ZI_KEY_SIGNATURE, nullptr, &n);
  if (hr != ZI_ERR_OK) return hr;
  pCert->assign(n, 0);
  hr = o.ExportCert(kCtnr, ZI_KEY_SIGNATURE, pCert->data(), &n);
  // The second call may report fewer bytes than the first, so the vector is cut to what was really
  // delivered.
  pCert->resize(hr == ZI_ERR_OK ? n : 0);
  return hr;
}

// A token with the user's PIN verified, one container with an SM2 signature
// key and a certificate beside it.
void Prepare(COperatorBed& bed, const Bytes& cert) {
  // The order matters: the token refuses to create a container before the PIN is verified, and the
  // key and certificate need the container to exist. The assertions return from this helper only,
  // not from the test that calls it.
  ASSERT_EQ(bed.Open(), ZI_ERR_OK);
  ASSERT_EQ(bed.VerifyUserPin(), ZI_ERR_OK);
  ASSERT_EQ(bed.Op()->CreateContainer(kCtnr), ZI_ERR_OK);
  // The null last argument is allowed here: the caller does not want the public key back.
  ASSERT_EQ(bed.Op()->GenerateKeyPair(kCtnr, ZI_KEY_SIGNATURE, ZI_ALG_SM2, nullptr), ZI_ERR_OK);
  ASSERT_EQ(bed.Op()->ImportCert(kCtnr, ZI_KEY_SIGNATURE, cert.data(), static_cast<unsigned>(cert.size())),
            ZI_ERR_OK);
}

// Rows for one instruction vary the way its reply goes wrong: no data, too much data, or a frame
// that is cut short. The app info rows put the name at the start of the scratch buffer and the
// info 32 bytes further on. The PIN status rows point all four outputs at one byte, because the
// values do not matter.
const ReplyCase kReplyCases[] = {
    {"device info short", 0x04, zimo::sim::ESimFault::EmptyData, 0,
     [](CDeviceOperator& o) { return o.GetDeviceInfo(reinterpret_cast<BYTE*>(&g_block)); }},
    {"device info long", 0x04, zimo::sim::ESimFault::OverlongData, 40,
     [](CDeviceOperator& o) { return o.GetDeviceInfo(reinterpret_cast<BYTE*>(&g_block)); }},
    {"device info cut frame", 0x04, zimo::sim::ESimFault::ShortReply, 10,
     [](CDeviceOperator& o) { return o.GetDeviceInfo(reinterpret_cast<BYTE*>(&g_block)); }},
    {"app info empty", 0x2A, zimo::sim::ESimFault::EmptyData, 0,
     [](CDeviceOperator& o) { return o.GetTokenAppInfo(reinterpret_cast<char*>(g_rgbBuf), g_rgbBuf + 32); }},
    {"app info long", 0x2A, zimo::sim::ESimFault::OverlongData, 200,
     [](CDeviceOperator& o) { return o.GetTokenAppInfo(reinterpret_cast<char*>(g_rgbBuf), g_rgbBuf + 32); }},
    {"container list long", 0x46, zimo::sim::ESimFault::OverlongData, 300,
     [](CDeviceOperator& o) { return o.EnumContainer(nullptr, &g_n); }},
    {"container list cut frame", 0x46, zimo::sim::ESimFault::ShortReply, 7,
     [](CDeviceOperator& o) { return o.EnumContainer(nullptr, &g_n); }},
    {"certificate header empty", 0x4E, zimo::sim::ESimFault::EmptyData, 0,
     [](CDeviceOperator& o) {
       // Thrown away after the read. It does not matter which of ReadCert's two calls meets the
       // fault, since either failure is returned.
       Bytes cert;
       return ReadCert(o, &cert);
     }},
    {"certificate piece long", 0x4E, zimo::sim::ESimFault::OverlongData, 300,
     [](CDeviceOperator& o) {
       Bytes cert;
       return ReadCert(o, &cert);
     }},
    {"PIN status empty", 0x14, zimo::sim::ESimFault::EmptyData, 0,
     [](CDeviceOperator& o) { return o.GetPINStatus(1, &g_by, &g_by, &g_by, &g_by); }},
    {"PIN status long", 0x14, zimo::sim::ESimFault::OverlongData, 300,
     [](CDeviceOperator& o) { return o.GetPINStatus(1, &g_by, &g_by, &g_by, &g_by); }},
};

class OddReply : public ::testing::TestWithParam<ReplyCase> {};

// Two promises are tested in turn: the spoiled reply surfaces as a failure, and afterwards the
// stored data can still be read in full.
TEST_P(OddReply, FailsWithACodeAndTheTokenStaysUsable) {
  const ReplyCase& c = GetParam();
  COperatorBed bed;
  const Bytes cert = Certificate(600, 3);
  Prepare(bed, cert);
  ASSERT_EQ(bed.Op()->EnumContainer(nullptr, &g_n), ZI_ERR_OK);  // the container is cached
  // The session probe before a status read is itself a status command: the
  // fault must reach the read behind it too.
  const std::int32_t nCount = c.wIns == 0x14 ? 2 : 1;
  // Injected only now, after the setup and the listing. Those send commands of their own, and a
  // fault armed earlier could be used up by one of them, for instance by the listing when the case
  // targets 0x46.
  bed.Card().InjectFault({.wIns = c.wIns, .nCount = nCount, .eKind = c.eFault, .wSw = 0, .dwParam = c.dwParam});
  // The listing above left its own size here: nine characters of the name, its NUL and the final
  // NUL, 11 in all. Reads that use the length get the whole buffer again.
  g_n = sizeof(g_rgbBuf);
  const HRESULT hr = c.read(*bed.Op());
  // Any failure code will do, since the kind of fault decides which one comes back. What must not
  // happen is success with data that is short or overrun.
  EXPECT_TRUE(ZiFailed(hr)) << c.pszName << ": 0x" << std::hex << hr;
  // Whatever the reply did, the next operation on a fresh open works.
  ASSERT_EQ(bed.Reopen(), ZI_ERR_OK);
  // Fills the container cache of the reopened operator before the certificate is looked up by
  // name.
  ASSERT_EQ(bed.Op()->EnumContainer(nullptr, &g_n), ZI_ERR_OK);
  Bytes back;
  EXPECT_EQ(ReadCert(*bed.Op(), &back), ZI_ERR_OK);
  // Comparing all 600 bytes also shows that the bad reply had no effect on what the token stores.
  EXPECT_EQ(back, cert);
}

INSTANTIATE_TEST_SUITE_P(Reads, OddReply, ::testing::ValuesIn(kReplyCases), CaseName<ReplyCase>);

// ---------------------------------------------------------------- pulled token

TEST(PulledToken, CertificateWriteLeavesTheOldCertificate) {
  // The two certificates differ in both length and seed. Since 600 bytes already take three
  // pieces, 700 take at least three, so a cut after two pieces or fewer always leaves the write
  // unfinished.
  const Bytes oldCert = Certificate(600, 3);
  const Bytes newCert = Certificate(700, 9);
  // With 0 only the session probe gets through; with 2 the probe and two pieces do, three commands
  // in all. Each round has its own bed, so a half-done write cannot affect the next one.
  for (int nPieces : {0, 1, 2}) {
    SCOPED_TRACE("pulled after piece " + std::to_string(nPieces));
    COperatorBed bed;
    Prepare(bed, oldCert);
    // The session probe and the pieces are the commands of the write.
    bed.Transport().FailAfter(nPieces + 1, kRemoved);
    // The caller must hear of the failure, or it would take the new certificate as stored.
    EXPECT_TRUE(ZiFailed(bed.Op()->ImportCert(kCtnr, ZI_KEY_SIGNATURE, newCert.data(),
                                              static_cast<unsigned>(newCert.size()))));
    ASSERT_EQ(bed.Reopen(), ZI_ERR_OK);
    ASSERT_EQ(bed.Op()->EnumContainer(nullptr, &g_n), ZI_ERR_OK);
    Bytes back;
    ASSERT_EQ(ReadCert(*bed.Op(), &back), ZI_ERR_OK);
    // Neither the new certificate nor a blend of the two is acceptable, even when some new pieces
    // had already reached the token.
    EXPECT_EQ(back, oldCert);
  }
}

// The same promise for a key pair. The public half is exported before and after the broken import
// and stands for the pair, as the private half is not read back here.
TEST(PulledToken, KeyImportLeavesTheOldKey) {
  COperatorBed bed(EOperatorModel::Tovu, zimo::test::BedIdentity());
  ASSERT_EQ(bed.Open(), ZI_ERR_OK);
  ASSERT_EQ(bed.VerifyUserPin(), ZI_ERR_OK);
  ASSERT_EQ(bed.Op()->CreateContainer(kCtnr), ZI_ERR_OK);
  ASSERT_EQ(bed.Op()->GenerateKeyPair(kCtnr, ZI_KEY_EXCHANGE, ZI_ALG_RSA2048, nullptr), ZI_ERR_OK);
  BYTE byAlg = 0;
  // Tells the export how large the buffer is, so it must be set before the call.
  unsigned nOld = sizeof(ZI_RSA_PUBLIC_KEY);
  ZI_RSA_PUBLIC_KEY oldKey{};
  ASSERT_EQ(bed.Op()->ExportPublicKey(kCtnr, ZI_KEY_EXCHANGE, &byAlg, reinterpret_cast<BYTE*>(&oldKey), &nOld),
            ZI_ERR_OK);

  // Any 768 bytes in the token's import layout serve: the import is cut
  // before the token could judge them.
  Bytes keyBlock(768, 0x5A);
  // Armed after the first export, so that the setup and the reading of the old key run
  // undisturbed. Two commands of the import go through and the next one fails.
  bed.Transport().FailAfter(2, kRemoved);
  EXPECT_TRUE(ZiFailed(bed.Op()->ImportKeyPair(kCtnr, ZI_KEY_EXCHANGE, ZI_ALG_RSA2048, keyBlock.data(),
                                               static_cast<unsigned>(keyBlock.size()), nullptr, 0, nullptr)));
  ASSERT_EQ(bed.Reopen(), ZI_ERR_OK);
  // Zeroed and separate from oldKey, so an export that wrote nothing could not pass for the old
  // key.
  ZI_RSA_PUBLIC_KEY nowKey{};
  unsigned nNow = sizeof(nowKey);
  ASSERT_EQ(bed.Op()->ExportPublicKey(kCtnr, ZI_KEY_EXCHANGE, &byAlg, reinterpret_cast<BYTE*>(&nowKey), &nNow),
            ZI_ERR_OK);
  // The whole structure is compared, including any part the export does not fill, which is why
  // both copies start zeroed.
  EXPECT_EQ(std::memcmp(&nowKey, &oldKey, sizeof(oldKey)), 0);
}

}  // namespace
