// What every command class shares: secure commands refused by the frame
// without a session key, and the trace lines of their steps.
#include "test_apdu_commands_fixture.h"

#include <zimo/test/TraceCapture.h>
#include <zimo/ZiDefs.h>

#include <cctype>
#include <string>

namespace zimo::test::apdu {
namespace {

// Runs APDU commands against a scripted test bed and checks two things that do not depend on which
// command is called: how a missing session key is reported, and what is traced when a step fails
// or passes. Both parts are tables of lambdas that take a CCommandBed, so the lists are built
// without a bed and each test makes its own. The secure table runs after the session has been
// ended and expects one error and no sent frame. The trace table scripts the replies, runs the
// command under a trace capture and searches the captured records for one exact failure line.
struct SecureCase {
  // Also becomes the test name, so it has to stay unique in the table once spaces are turned into
  // underscores.
  const char* pszName;
  std::function<HRESULT(CCommandBed&)> run;
};

// GoogleTest finds this overload through the namespace of the struct and prints the case name in a
// failure message; without it the parameter would be shown as raw bytes.
void PrintTo(const SecureCase& c, std::ostream* os) { *os << c.pszName; }

// One secure command of every class, with arguments it would otherwise send.
std::vector<SecureCase> SecureCommands() {
  // Static so that the lambdas can use both without a capture and still find them alive when the
  // tests run, long after this function has returned. The cases share them, so no case may rely on
  // what another left there.
  static BYTE out[2048];
  static DWORD nLen;
  return {
      {"CreateContainer", [](CCommandBed& b) { return b.m_container.CreateContainer(kAuthCode.data(), "c"); }},
      {"DeleteContainerByName",
       [](CCommandBed& b) { return b.m_container.DeleteContainerByName(kAuthCode.data(), "c"); }},
      {"DeleteContainerByIndex",
       [](CCommandBed& b) { return b.m_container.DeleteContainerByIndex(kAuthCode.data(), 1, 2); }},
      {"SM2Decrypt",
       [](CCommandBed& b) { return b.m_crypto.SM2Decrypt(kAuthCode.data(), 1, Seq(113).data(), 113, out, &nLen); }},
      {"SM2SignDisp",
       [](CCommandBed& b) { return b.m_crypto.SM2SignDisp(kAuthCode.data(), 1, Seq(8).data(), 8, out, &nLen); }},
      {"SM2SignDigest",
       [](CCommandBed& b) { return b.m_crypto.SM2SignDigest(kAuthCode.data(), 1, Seq(32).data(), 32, out, &nLen); }},
      {"RSAPriKeyRaw",
       [](CCommandBed& b) {
         // The vector made by Seq lives until the whole return expression is done, so its data
         // pointer holds for the length of the call. Storing that pointer in a variable first
         // would leave it dangling.
         return b.m_crypto.RSAPriKeyRaw(kAuthCode.data(), 1, 1, Seq(128).data(), 128, out, &nLen);
       }},
      {"RSASignDisp",
       [](CCommandBed& b) { return b.m_crypto.RSASignDisp(kAuthCode.data(), 1, 1, 12, Seq(8).data(), 8, out, &nLen); }},
      {"SignWithAdminKey",
       [](CCommandBed& b) {
         return b.m_crypto.SignWithAdminKey(kAuthCode.data(), 17, Seq(32).data(), 32, out, &nLen);
       }},
      {"ExtSM2Decrypt",
       [](CCommandBed& b) { return b.m_crypto.ExtSM2Decrypt(Seq(32).data(), 32, Seq(113).data(), 113, out, &nLen); }},
      {"ExtSM2SignHash",
       [](CCommandBed& b) { return b.m_crypto.ExtSM2SignHash(Seq(32).data(), 32, Seq(32).data(), 32, out, &nLen); }},
      {"CreateApplication", [](CCommandBed& b) { return b.m_file.CreateApplication(1, Seq(8).data(), 8); }},
      {"GenRsaKeyPair", [](CCommandBed& b) { return b.m_key.GenRsaKeyPair(1, kAuthCode.data(), 1); }},
      {"GenSm2KeyPair", [](CCommandBed& b) { return b.m_key.GenSm2KeyPair(kAuthCode.data(), 1); }},
      {"ImportSymKey", [](CCommandBed& b) { return b.m_key.ImportSymKey(1, Seq(16).data(), 16); }},
      {"ImportEncSymKey",
       [](CCommandBed& b) { return b.m_key.ImportEncSymKey(kAuthCode.data(), 1, Seq(16).data(), 16); }},
      {"ImportRsaKeyPair",
       [](CCommandBed& b) { return b.m_key.ImportRsaKeyPair(1, kAuthCode.data(), 1, Seq(512).data(), 512, FALSE); }},
      {"ImportSm2KeyPair",
       [](CCommandBed& b) { return b.m_key.ImportSm2KeyPair(kAuthCode.data(), 1, Seq(96).data(), 96); }},
      {"WriteCert", [](CCommandBed& b) { return b.m_key.WriteCert(0xB1, kAuthCode.data(), 1, 0, Seq(16).data(), 16); }},
      {"GetPINStatus", [](CCommandBed& b) { return b.m_pin.GetPINStatus(1, nullptr, nullptr, nullptr, nullptr); }},
      {"CheckSessionKey", [](CCommandBed& b) { return b.m_pin.CheckSessionKey(); }},
      {"VerifyPIN_Request", [](CCommandBed& b) { return b.m_pin.VerifyPIN_Request(out, out + 16); }},
      {"VerifyPIN_Response",
       [](CCommandBed& b) { return b.m_pin.VerifyPIN_Response(1, Seq(128).data(), 128, out, &nLen); }},
      {"ChangePIN_Response", [](CCommandBed& b) { return b.m_pin.ChangePIN_Response(1, Seq(128).data(), 128); }},
      {"UnlockPIN_Response", [](CCommandBed& b) { return b.m_pin.UnlockPIN_Response(1, Seq(128).data(), 128); }},
      {"ResetApplication_Response",
       [](CCommandBed& b) { return b.m_pin.ResetApplication_Response(1, Seq(128).data(), 128); }},
      {"Tovu VerifyPIN_Request", [](CCommandBed& b) { return b.m_pinTovu.VerifyPIN_Request(1, out, out + 16); }},
      {"Tovu VerifyPIN_Response",
       [](CCommandBed& b) { return b.m_pinTovu.VerifyPIN_Response(Seq(128).data(), 128, out, &nLen); }},
      {"Tovu ChangePIN_Response", [](CCommandBed& b) { return b.m_pinTovu.ChangePIN_Response(Seq(128).data(), 128); }},
      {"WirelessAuth",
       [](CCommandBed& b) { return b.m_pinTovu.WirelessAuth(17, kAuthCode.data(), Seq(64).data(), 64, out, &nLen); }},
      {"WirelessIdentify_Request",
       [](CCommandBed& b) {
         return b.m_pinTovu.WirelessIdentify_Request(17, Seq(64).data(), 64, Seq(64).data(), 64, out, &nLen);
       }},
      {"WirelessIdentify_Response",
       [](CCommandBed& b) {
         return b.m_pinTovu.WirelessIdentify_Response(1, Seq(32).data(), 32, Seq(64).data(), 64, out, &nLen);
       }},
  };
}

// Keeps no state of its own: each test builds a fresh bed, so a session ended in one case cannot
// affect the next.
class SecureWithoutSession : public ::testing::TestWithParam<SecureCase> {};

TEST_P(SecureWithoutSession, FrameRefusalComesThroughUnchanged) {
  CCommandBed bed;
  // Has to come before the run, since the expected refusal depends on the session being gone.
  bed.EndSession();
  // The same code is expected from every command class, so a command that replaced the frame's
  // error with one of its own would fail here.
  EXPECT_EQ(GetParam().run(bed), ZI_ERR_SECURITY_MODE);
  // The error code alone would also fit a command that sent something first and failed later; the
  // empty list rules that out.
  EXPECT_TRUE(bed.m_fake.Sent().empty());
}

INSTANTIATE_TEST_SUITE_P(Apdu, SecureWithoutSession, ::testing::ValuesIn(SecureCommands()),
                         [](const ::testing::TestParamInfo<SecureCase>& info) {
                           // GoogleTest accepts only letters, digits and underscores in a test
                           // name. "Tovu VerifyPIN_Request" becomes "Tovu_VerifyPIN_Request", and
                           // the prefix keeps it apart from the plain VerifyPIN_Request case, as
                           // duplicate names are refused too.
                           std::string name;
                           for (const char* p = info.param.pszName; *p != '\0'; ++p) name += *p == ' ' ? '_' : *p;
                           return name;
                         });

// ------------------------------------------------------------ trace lines
struct TraceCase {
  const char* pszName;
  std::function<HRESULT(CCommandBed&)> run;
  // Replies handed out in the order the frames are sent; empty for a case whose argument check
  // fails before anything goes out.
  std::vector<Answer> answers;
  std::wstring line;  // the failure line, from after the source line number
  // Without path or extension; the test adds the opening bracket and ".cpp(" itself.
  std::wstring file;  // the source file the line names
};

void PrintTo(const TraceCase& c, std::ostream* os) { *os << c.pszName; }

// Length cases go one past the limit: 17 over 0x10, 41 over 40, 129 over 128, 225 over 224, 65537
// over 0x10000. The write case passes a one-byte buffer with length 65537, so the check must come
// before the data is read. Send cases place the refusal by position: three Ok answers and then
// 0x6982 make the fourth frame of SM2SignDisp fail, which the line reports as P1=0x03, while a
// refusal as first answer gives P1=0x00 in RSASignDisp.
std::vector<TraceCase> TraceCases() {
  // Separate from the statics of the secure table, but shared in the same way among the cases
  // here.
  static BYTE out[2048];
  static DWORD nLen;
  return {
      {"argument check of SetTokenSN",
       [](CCommandBed& b) { return b.m_chip.SetTokenSN(Seq(17).data(), 17); },
       {},
       L"CAPDUChip::SetTokenSN - CHECK nTokenSNLen [Reason:nTokenSNLen > 0x10]",
       L"APDUChip"},
      {"algorithm check of ExportAuthKey",
       [](CCommandBed& b) { return b.m_chip.ExportAuthKey(17, out, out + 132); },
       {},
       L"CAPDUChip::ExportAuthKey - CHECK byAlgID [Reason:TRUE]",
       L"APDUChip"},
      {"send step of the button-confirm flash read",
       [](CCommandBed& b) { return b.m_chipTovu.ReadFlash(0, out); },
       {Status(0x6A86)},
       L"CAPDUChipTovu::ReadFlash - SendAPDUCmd [Reason:ZI_ERR_OK != hResult]",
       L"APDUChipTovu"},
      {"container name over the record",
       [](CCommandBed& b) { return b.m_container.CreateContainer(kAuthCode.data(), std::string(41, 'x').c_str()); },
       {},
       L"CAPDUContainer::CreateContainer - CHECK nNameLen [Reason:nNameLen > 40]",
       L"APDUContainer"},
      {"last phase of a chained signature",
       [](CCommandBed& b) { return b.m_crypto.SM2SignDisp(kAuthCode.data(), 1, Seq(8).data(), 8, out, &nLen); },
       {Ok(), Ok(), Ok(), Status(0x6982)},
       L"CAPDUCrypto::SM2SignDisp - SendAPDUCmd(P1=0x03) [Reason:hResult != ZI_ERR_OK]",
       L"APDUCrypto"},
      {"first phase of a chained signature",
       [](CCommandBed& b) { return b.m_crypto.RSASignDisp(kAuthCode.data(), 1, 7, 12, Seq(8).data(), 8, out, &nLen); },
       {Status(0x6982)},
       L"CAPDUCrypto::RSASignDisp - SendAPDUCmd(P1=0x00) [Reason:ZI_ERR_OK != hResult]",
       L"APDUCrypto"},
      {"Ext plain-text limit",
       [](CCommandBed& b) { return b.m_crypto.ExtSM2Encrypt(Seq(64).data(), 64, Seq(129).data(), 129, out, &nLen); },
       {},
       L"CAPDUCrypto::ExtSM2Encrypt - CHECK nPlainLen [Reason:nPlainLen > 128]",
       L"APDUCrypto"},
      {"Ext cipher-text limit",
       [](CCommandBed& b) { return b.m_crypto.ExtSM2Decrypt(Seq(4).data(), 4, Seq(225).data(), 225, out, &nLen); },
       {},
       L"CAPDUCrypto::ExtSM2Decrypt - CHECK nEncryptedLen [Reason:nEncryptedLen > 224]",
       L"APDUCrypto"},
      {"file information flag",
       [](CCommandBed& b) { return b.m_file.GetFileInfo(0xA000, 2, nullptr, nullptr); },
       {},
       L"CAPDUFile::GetFileInfo - CHECK byFlag [Reason:TRUE]",
       L"APDUFile"},
      {"write length",
       [](CCommandBed& b) { return b.m_file.WriteFile(0xA000, 0, Seq(1).data(), 65537); },
       {},
       L"CAPDUFile::WriteFile - CHECK nInLen [Reason:nInLen > 0x10000]",
       L"APDUFile"},
      {"read length",
       [](CCommandBed& b) {
         // Set inside the lambda because the length is both input and output and the variable is
         // shared. The value is one over 0x10000 and far over the 2048 bytes of the buffer, so the
         // call must refuse it before it stores anything.
         nLen = 65537;
         return b.m_file.ReadFile(0xA000, 0, out, &nLen);
       },
       {},
       L"CAPDUFile::ReadFile - CHECK (*pnOutlen > 0x10000) [Reason:*pnOutlen > 0x10000]",
       L"APDUFile"},
      {"key-pair import piece",
       [](CCommandBed& b) { return b.m_key.ImportRsaKeyPair(1, kAuthCode.data(), 1, Seq(512).data(), 512, FALSE); },
       {Ok(), Status(0x6A80)},
       L"CAPDUKey::ImportRsaKeyPair - SendAPDUCmd(P1=0x00) [Reason:ZI_ERR_OK != hResult]",
       L"APDUKey"},
      {"public-key export algorithm",
       [](CCommandBed& b) { return b.m_key.ExportPublicKey(1, 3, out); },
       {},
       L"CAPDUKey::ExportPublicKey - CHECK byAlgID [Reason:TRUE]",
       L"APDUKey"},
      {"PIN response",
       [](CCommandBed& b) { return b.m_pin.VerifyPIN_Response(1, Seq(16).data(), 16, out, &nLen); },
       {Status(0x63C1)},
       L"CAPDUPin::VerifyPIN_Response - SendAPDUCmd [Reason:ZI_ERR_OK != hResult]",
       L"APDUPin"},
      {"button-confirm challenge",
       [](CCommandBed& b) { return b.m_pinTovu.VerifyPIN_Request(1, out, out + 16); },
       {Status(0xF321)},
       L"CAPDUPinTovu::GetChallengeCode - SendAPDUCmd [Reason:ZI_ERR_OK != hResult]",
       L"APDUPinTovu"},
  };
}

class CommandTrace : public ::testing::TestWithParam<TraceCase> {};

TEST_P(CommandTrace, FailureLineNamesFileOperationStepAndReason) {
  const TraceCase& c = GetParam();
  CCommandBed bed;
  // The answers must be in place before the command runs, as a chained command uses them up within
  // the one call.
  bed.Script(c.answers);
  CTraceCapture capture;
  const HRESULT hr = c.run(bed);
  // Failure codes are negative as HRESULT, for example 0x80006982 for status 0x6982. A command
  // that succeeded would leave no failure line to look for, so the test stops here.
  ASSERT_LT(hr, 0);
  bool bFound = false;
  for (const TraceRecord& record : capture.Records()) {
    // The argument count is checked first because the text is read from argument 0 and the result
    // from argument 1.
    if (record.nMessage != ZI_TRACE_MSG_FAILURE || record.args.size() < 2) continue;
    const std::wstring text = record.Text(0);
    // The source line number stands before this mark and changes with edits to the source, so only
    // the part after it is compared. The 3 added below skips the mark's own characters.
    const size_t nAfterLine = text.find(L":] ");
    if (nAfterLine == std::wstring::npos || text.substr(nAfterLine + 3) != c.line) continue;
    // The loop goes on after a match, so if the same line is traced twice, both records must name
    // the right file and result.
    bFound = true;
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(text.rfind(L"[" + c.file + L".cpp(", 0), 0u) << "source file of the line";
    // The traced code must be the one the caller received, not an earlier or translated value.
    EXPECT_EQ(static_cast<HRESULT>(record.Value(1)), hr) << "result of the line";
  }
  // The checks in the loop run only on a match, so without this one a missing line would pass
  // unnoticed.
  EXPECT_TRUE(bFound) << "no failure line ending in the expected text";
}

INSTANTIATE_TEST_SUITE_P(Apdu, CommandTrace, ::testing::ValuesIn(TraceCases()),
                         [](const ::testing::TestParamInfo<TraceCase>& info) {
                           std::string name;
                           // These names contain hyphens as well as spaces, so whatever is not a
                           // letter or digit becomes an underscore. The cast matters because
                           // isalnum is undefined for negative char values.
                           for (const char* p = info.param.pszName; *p != '\0'; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

// Needs no parameter and so stands beside the table; the parameterized suite is registered as
// Apdu/CommandTrace, which keeps the two apart.
TEST(CommandTrace, PassedStepsAreTracedUnderTheOperation) {
  CCommandBed bed;
  CTraceCapture capture;
  // No answer is scripted, and the command must still succeed, since the lines below are those of
  // steps that passed.
  ASSERT_EQ(bed.m_file.CreateDataFile(0xA000, 1024), ZI_ERR_OK);
  // Each step is looked up by itself, so their presence is checked but not their order.
  EXPECT_TRUE(capture.HasText(L"CAPDUFile::CreateDataFile - SetAPDUHeader"));
  EXPECT_TRUE(capture.HasText(L"CAPDUFile::CreateDataFile - SetAPDUData"));
  EXPECT_TRUE(capture.HasText(L"CAPDUFile::CreateDataFile - SendAPDUCmd"));
}

}  // namespace
}  // namespace zimo::test::apdu
