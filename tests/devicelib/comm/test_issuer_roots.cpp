// Issuer roots as a machine setting: a token whose authentication key is
// signed by a root the library does not compile in is admitted to a session
// key exactly while an administrators-only HKLM setting lists that root;
// a setting in the user's hive, one anybody may write, and malformed
// entries never vouch for anything. The card model runs in process; the
// registry is the Wine prefix's own.
#include <zimo/CDeviceContext.h>
#include <zimo/ZiRootKeys.h>
#include <zimo/sim/SimCard.h>
#include <zimo/sim/SimRootKeys.h>
#include <zimo/test/MachineSettingKey.h>
#include <zimo/test/SimCardTransport.h>
#include <zimo/test/TraceCapture.h>

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

namespace {

using zimo::sim::CSimCard;
using zimo::sim::ESimAuthSigner;
using zimo::sim::SSimTokenIdentity;
using zimo::test::CSimCardTransport;
using Bytes = std::vector<BYTE>;

const Bytes kChipSn = {0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98,
                       0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F, 0x10};

SSimTokenIdentity Identity(BYTE byFamily) {
  SSimTokenIdentity identity;
  identity.byAlgFamily = byFamily;
  identity.strSerial = "SNISSUERROOT0001";
  identity.rgbChipSn = kChipSn;
  return identity;
}

// The issuer-roots key in one hive, made for a test and removed after it.
class CRootsSetting : public zimo::test::CMachineSettingKey {
 public:
  explicit CRootsSetting(HKEY hRoot) : CMachineSettingKey(hRoot, ZI_ISSUER_ROOTS_REG_PATH) {}
  void Set(const std::wstring& strName, const Bytes& value, DWORD dwType = REG_BINARY) {
    CMachineSettingKey::Set(strName.c_str(), value, dwType);
  }
};

class IssuerRoots : public ::testing::TestWithParam<BYTE> {
 protected:
  void SetUp() override {
    ASSERT_EQ(m_context.Initialize(), ZI_ERR_OK);
    zimo::test::PrepareSessionRecord(m_context.GetDeviceHandle(), &m_transport, Family(), kChipSn);
    // Signed by the second issuer's root, which nothing compiled in knows.
    m_card.SetAuthKeySigner(ESimAuthSigner::IssuerRoot);
  }
  void TearDown() override { m_context.GetDeviceHandle()->SetHandle(nullptr); }

  BYTE Family() const { return GetParam(); }
  bool Sm() const { return Family() == ZI_ALG_SM4; }
  // The issuer root's public half in the setting's format.
  Bytes IssuerRoot() const {
    return Sm() ? zimo::sim::SimIssuerRootKeySm2().PublicBlob() : zimo::sim::SimIssuerRootKeyRsa().PublicBlob();
  }
  bool Admitted() { return m_context.SetSessionKey(TRUE) == ZI_ERR_OK; }

  CSimCard m_card{Identity(GetParam())};
  CSimCardTransport m_transport{m_card};
  CDeviceContext m_context;
};

TEST_P(IssuerRoots, AdmittedWhileTheMachineSettingListsTheRoot) {
  EXPECT_FALSE(Admitted()) << "a root nobody installed vouched for the token";
  {
    CRootsSetting setting(HKEY_LOCAL_MACHINE);
    setting.Set(L"Second issuer", IssuerRoot());
    zimo::test::CTraceCapture capture;
    EXPECT_TRUE(Admitted());
    EXPECT_TRUE(capture.HasLine({L"signed by an issuer root of the machine setting"}));
    EXPECT_EQ(m_context.GetAPDUPin()->CheckSessionKey(), ZI_ERR_OK);
    // Taken away: the next set-up refuses the token again.
    setting.Remove();
    EXPECT_FALSE(Admitted());
  }
  // Tokens under the compiled-in root keep working beside the setting.
  CRootsSetting setting(HKEY_LOCAL_MACHINE);
  setting.Set(L"Second issuer", IssuerRoot());
  m_card.SetAuthKeySigner(ESimAuthSigner::TestRoot);
  EXPECT_TRUE(Admitted());
}

TEST_P(IssuerRoots, TheUsersHiveIsNoPlaceForRoots) {
  CRootsSetting setting(HKEY_CURRENT_USER);
  setting.Set(L"Second issuer", IssuerRoot());
  EXPECT_FALSE(Admitted());
}

TEST_P(IssuerRoots, AKeyOthersMayWriteIsIgnoredWhole) {
  CRootsSetting setting(HKEY_LOCAL_MACHINE);
  setting.Set(L"Second issuer", IssuerRoot());
  // Everyone may set values: whatever the key says, nobody vouched for it.
  setting.SetSecurity(L"O:BAD:(A;;KA;;;BA)(A;;KA;;;SY)(A;;KR;;;BU)(A;;KW;;;WD)");
  zimo::test::CTraceCapture capture;
  EXPECT_FALSE(Admitted());
  EXPECT_TRUE(capture.HasLine({L"IssuerRoots ignored: somebody other than an administrator may write it"}));
  // Back to administrators only, with a read-only entry for users and an
  // entry for new subkeys only: the root counts again.
  setting.SetSecurity(L"O:BAD:(A;;KA;;;BA)(A;;KA;;;SY)(A;;KR;;;BU)(A;CIIO;KA;;;CO)");
  EXPECT_TRUE(Admitted());
  // The same DACL under an owner who is a plain user: that owner may
  // rewrite the DACL whenever it likes.
  setting.SetSecurity(L"O:BUD:(A;;KA;;;BA)(A;;KA;;;SY)(A;;KR;;;BU)");
  capture.Clear();
  EXPECT_FALSE(Admitted());
  EXPECT_TRUE(capture.HasLine({L"IssuerRoots ignored: its owner is not an administrator"}));
  // No DACL at all lets everybody in. (Wine does not hand such a key's
  // security back as Windows does; the root must not count either way.)
  setting.SetSecurity(L"O:BAD:NO_ACCESS_CONTROL");
  EXPECT_FALSE(Admitted());
}

TEST_P(IssuerRoots, MalformedEntriesAreSkippedNeverTrusted) {
  CRootsSetting setting(HKEY_LOCAL_MACHINE);
  Bytes root = IssuerRoot();
  Bytes shortRoot(root.begin(), root.end() - 1);
  Bytes offCurve(64, 0);
  offCurve[31] = 1;  // (1, 1) is no point of the curve
  offCurve[63] = 1;
  Bytes evenExponent = zimo::sim::SimIssuerRootKeyRsa().PublicBlob();
  evenExponent.back() = 0x00;  // 65536
  setting.Set(L"short", shortRoot);
  setting.Set(L"long", Bytes(ZI_ISSUER_ROOT_RSA_LEN + 1, 0x11));
  setting.Set(L"off the curve", offCurve);
  setting.Set(L"even exponent", evenExponent);
  setting.Set(L"as text", Bytes(root.begin(), root.end()), REG_SZ);
  zimo::test::CTraceCapture capture;
  EXPECT_FALSE(Admitted());
  for (const wchar_t* pszLine :
       {L"\"short\" skipped: wrong length", L"\"long\" skipped: wrong length",
        L"\"off the curve\" skipped: not a point of the SM2 curve",
        L"\"even exponent\" skipped: not an RSA-1024 public key", L"\"as text\" skipped: not REG_BINARY"}) {
    EXPECT_TRUE(capture.HasLine({pszLine})) << std::string(pszLine, pszLine + wcslen(pszLine));
  }
  // The good entry beside them still counts.
  setting.Set(L"good", root);
  EXPECT_TRUE(Admitted());
}

TEST_P(IssuerRoots, TenThousandEntriesAreReadOnlyUpToTheLimit) {
  CRootsSetting setting(HKEY_LOCAL_MACHINE);
  // Names sort after the junk in no particular way the library relies on:
  // the registry's order decides which 64 are read, and every junk entry
  // is cheap to refuse.
  for (int i = 0; i < 10000; ++i) {
    setting.Set(L"junk " + std::to_wstring(i), Bytes(ZI_ISSUER_ROOT_SM2_LEN, static_cast<BYTE>(i)));
  }
  zimo::test::CTraceCapture capture;
  EXPECT_FALSE(Admitted());
  EXPECT_TRUE(capture.HasLine({L"IssuerRoots holds 10000 values: only the first 64 are read"}));
  size_t cSkipped = 0;
  for (const auto& record : capture.Records()) {
    if (!record.args.empty() && record.Text(0).find(L"IssuerRoots value") != std::wstring::npos) ++cSkipped;
  }
  EXPECT_EQ(cSkipped, ZI_ISSUER_ROOTS_MAX);
}

INSTANTIATE_TEST_SUITE_P(Families, IssuerRoots, ::testing::Values(BYTE{ZI_ALG_SM4}, BYTE{3}),
                         [](const auto& info) { return info.param == ZI_ALG_SM4 ? "Sm" : "Rsa"; });

}  // namespace
