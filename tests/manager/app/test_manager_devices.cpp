// The manager's members over the device list, in this process on simulated
// tokens: a token that cannot be read does not keep the ones after it out
// of the list or their certificates out of the user's store; an expired
// certificate counts wherever it sits on the token; names that do not fit
// are refused, never cut; the certificate states at their edges; the
// cached key file's path whole or not at all; the default administrator
// PIN handed to the pages is the one the token takes.
#include <windows.h>
#include <wincrypt.h>
#include <zimo/CSPConfiguration.h>
#include <zimo/ZiMiddleware.h>
#include <zimo/manager/devices/ManagerDevices.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

#include "ManagerTestKit.h"

namespace zimo::test {
namespace {

using zimo::sim::SSimTokenIdentity;

constexpr LONGLONG kSecond = 10000000;  // FILETIME units
constexpr LONGLONG kHour = 3600 * kSecond;
constexpr LONGLONG kDay = 24 * kHour;

FILETIME Shifted(const FILETIME& ft, LONGLONG llBy) {
  const ULONGLONG ull = ((static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) + llBy;
  return FILETIME{static_cast<DWORD>(ull), static_cast<DWORD>(ull >> 32)};
}

SSimTokenIdentity Identity(const std::string& strSerial) {
  SSimTokenIdentity identity;
  identity.byAlgFamily = kSm2Family;
  identity.strSerial = strSerial;
  return identity;
}

std::vector<std::string> ListedSerials() {
  std::vector<std::string> serials;
  for (const SManagerDeviceRow& row : CManagerDevices::Snapshot()) serials.push_back(row.strSerial);
  return serials;
}

// ---------------------------------------------------------------- certificate states

// Only the certificate's NotAfter is read: a bare certificate record
// carries it.
TEST(ManagerCertificateState, ExpireStateAtItsEdges) {
  struct SRow {
    const char* pszName;
    LONGLONG llNotAfterFromNow;
    DWORD dwWarningDays;
    int nState;
    int nDaysLeft;
  };
  const SRow rows[] = {
      {"89 days 23 hours ahead", 89 * kDay + 23 * kHour, 90, MGR_CERT_STATE_DUE, 89},
      {"exactly 90 days ahead", 90 * kDay, 90, MGR_CERT_STATE_OK, 90},
      {"a year ahead", 365 * kDay, 90, MGR_CERT_STATE_OK, 365},
      {"half a second past (whole seconds only)", -kSecond / 2, 90, MGR_CERT_STATE_DUE, 0},
      {"half a second past, no warning period", -kSecond / 2, 0, MGR_CERT_STATE_OK, 0},
      {"an hour past", -kHour, 90, MGR_CERT_STATE_EXPIRED, 0},
      {"ten days past", -10 * kDay, 90, MGR_CERT_STATE_EXPIRED, -10},
  };
  FILETIME ftNow{};
  GetSystemTimeAsFileTime(&ftNow);
  for (const SRow& row : rows) {
    SCOPED_TRACE(row.pszName);
    CERT_INFO info{};
    info.NotAfter = Shifted(ftNow, row.llNotAfterFromNow);
    CERT_CONTEXT cert{};
    cert.pCertInfo = &info;
    int nDaysLeft = 12345;
    EXPECT_EQ(CManagerDevices::GetCertificateExpireState(&cert, ftNow, row.dwWarningDays, &nDaysLeft), row.nState);
    EXPECT_EQ(nDaysLeft, row.nDaysLeft);
  }
  int nUntouched = 7;
  EXPECT_EQ(CManagerDevices::GetCertificateExpireState(nullptr, ftNow, 90, &nUntouched), MGR_CERT_STATE_OK);
  EXPECT_EQ(nUntouched, 7);
}

// ---------------------------------------------------------------- the cached key file's path

// The path is built whole into its MAX_PATH buffer or refused with the
// buffer left alone: a cut identifier would name (and delete) another file.
TEST(ManagerKeyFilePath, WholeOrRefusedNeverPastTheBuffer) {
  const std::wstring kFolder = L"\\Microsoft\\SystemCertificates\\My\\Keys\\";
  struct SRow {
    size_t cchBase;  // the application-data folder's length
    size_t cbKeyId;
    bool bFits;
  };
  // 20 bytes of identifier are 40 digits: a base of 181 characters makes
  // 259, the most a MAX_PATH buffer holds with its NUL.
  const SRow rows[] = {
      {20, 20, true}, {181, 20, true}, {182, 20, false}, {259, 20, false},
      {400, 20, false}, {20, 100, true}, {20, 101, false}, {20, 4000, false},
  };
  for (const SRow& row : rows) {
    SCOPED_TRACE(testing::Message() << "base " << row.cchBase << ", key id " << row.cbKeyId);
    const std::wstring strBase = L"C:" + std::wstring(row.cchBase - 2, L'a');
    std::vector<BYTE> keyId(row.cbKeyId);
    for (size_t i = 0; i < keyId.size(); ++i) keyId[i] = static_cast<BYTE>(i * 37 + 11);
    struct SGuarded {
      wchar_t wszPath[MAX_PATH];
      wchar_t wszGuard[16];
    } buffer;
    std::wmemset(buffer.wszPath, L'#', MAX_PATH);
    std::wmemset(buffer.wszGuard, L'#', 16);
    const HRESULT hr = CManagerDevices::FormatCachedKeyFilePath(strBase.c_str(), keyId.data(),
                                                               static_cast<DWORD>(keyId.size()), buffer.wszPath);
    EXPECT_TRUE(std::all_of(std::begin(buffer.wszGuard), std::end(buffer.wszGuard), [](wchar_t ch) { return ch == L'#'; }))
        << "written past the buffer";
    if (row.bFits) {
      ASSERT_EQ(hr, S_OK);
      std::wstring strExpected = strBase + kFolder;
      for (BYTE by : keyId) {
        wchar_t sz[3] = {};
        swprintf(sz, 3, L"%02x", by);
        strExpected += sz;
      }
      EXPECT_EQ(std::wstring(buffer.wszPath), strExpected);
    } else {
      EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE));
      EXPECT_TRUE(std::all_of(std::begin(buffer.wszPath), std::end(buffer.wszPath), [](wchar_t ch) { return ch == L'#'; }))
          << "a refused path was partly written";
    }
  }
}

// ---------------------------------------------------------------- the list on simulated tokens

// The manager's configuration in this process, SM2 certificates registered
// (as with the marker file at start); the list and this provider's
// certificates emptied after each test.
class CManagerDevicesTest : public CManagerFixture {
 protected:
  void SetUp() override {
    CManagerFixture::SetUp();
    InitializeConfiguration(nullptr);
    GlobalConfiguration.features.dwSM2MarkerPresent = 1;
  }
  void TearDown() override {
    CManagerDevices::UnloadAllDevices(TRUE);
    CManagerFixture::TearDown();
  }
};

// A token whose state cannot be read, between two good ones: the load
// reports it and goes on; the tokens after it are listed and their
// certificates registered, its own certificate is not.
TEST_F(CManagerDevicesTest, UnreadableTokenKeepsNeitherTheOthersNorTheirCertificatesOut) {
  std::vector<Bytes> certs;
  long lSerial = 6000;
  for (const char* pszSerial : {"MGRDEVOK01", "MGRDEVBAD1", "MGRDEVOK02"}) {
    const auto token = AddToken(Identity(pszSerial));
    const auto made = ProvisionToken(token.strDevicePath,
                                     {{"dev-sign", ZI_KEY_SIGNATURE, ZI_ALG_SM2, std::string("Holder ") + pszSerial}},
                                     lSerial);
    lSerial += 10;
    ASSERT_EQ(made.size(), 1u);
    certs.push_back(made[0]);
  }
  // Its serial number reads; every PIN-status read fails.
  ASSERT_TRUE(s_pServer->InjectStatus(m_tokens[1].dwIndex, 0x14, 0x6F00, zimo::sim::kSimFaultForever));

  EXPECT_TRUE(FAILED(CManagerDevices::LoadAllDevices(TRUE)));
  EXPECT_EQ(ListedSerials(), (std::vector<std::string>{"MGRDEVOK01", "MGRDEVOK02"}));
  CMyStore store;
  EXPECT_TRUE(store.Holds(certs[0]));
  EXPECT_FALSE(store.Holds(certs[1]));
  EXPECT_TRUE(store.Holds(certs[2])) << "the token after the unreadable one was not registered";

  CManagerDevices::UnloadAllDevices(TRUE);
  EXPECT_EQ(CMyStore().CountOfProvider(), 0);
}

// Two containers, each with a certificate: an expired one decides the
// token's state wherever it sits; a due one only when nothing expired.
TEST_F(CManagerDevicesTest, ExpiredCertificateCountsInWhicheverContainer) {
  struct SRow {
    const char* pszSerial;
    long lFirstDays;
    long lSecondDays;
    int nState;
  };
  const SRow rows[] = {
      {"MGRSTATE01", 30, -10, MGR_CERT_STATE_EXPIRED},
      {"MGRSTATE02", -10, 30, MGR_CERT_STATE_EXPIRED},
      {"MGRSTATE03", 365, 30, MGR_CERT_STATE_DUE},
      {"MGRSTATE04", 365, 365, MGR_CERT_STATE_OK},
  };
  long lSerial = 6100;
  for (const SRow& row : rows) {
    const auto token = AddToken(Identity(row.pszSerial));
    ASSERT_EQ(ProvisionToken(token.strDevicePath,
                             {{"first", ZI_KEY_SIGNATURE, ZI_ALG_SM2, "First Holder", row.lFirstDays},
                              {"second", ZI_KEY_SIGNATURE, ZI_ALG_SM2, "Second Holder", row.lSecondDays}},
                             lSerial)
                  .size(),
              2u);
    lSerial += 10;
  }
  ASSERT_EQ(CManagerDevices::LoadAllDevices(FALSE), S_OK);
  for (const SRow& row : rows) {
    SCOPED_TRACE(row.pszSerial);
    SManagerDeviceRow device;
    ASSERT_TRUE(CManagerDevices::QueryDevice(row.pszSerial, &device));
    EXPECT_EQ(device.nCertState, row.nState);
  }
}

// A certificate the run cannot register (its container's name is not
// UTF-8, so no key-provider property can name it) between two that it
// can: the run goes on past it, registers the others and returns the
// failure.
TEST_F(CManagerDevicesTest, RegistrationGoesOnPastACertificateItCannotRegister) {
  const auto token = AddToken(Identity("MGRREG0001"));
  const std::vector<Bytes> certs =
      ProvisionToken(token.strDevicePath, {{"reg-first", ZI_KEY_SIGNATURE, ZI_ALG_SM2, "First Holder"},
                                           {"reg-\xC3\x28-bad", ZI_KEY_SIGNATURE, ZI_ALG_SM2, "Unnamed Holder"},
                                           {"reg-last", ZI_KEY_SIGNATURE, ZI_ALG_SM2, "Last Holder"}},
                     6200);
  ASSERT_EQ(certs.size(), 3u);
  ASSERT_EQ(CManagerDevices::LoadAllDevices(FALSE), S_OK);
  SStoreRunCounts counts;
  const HRESULT hr = CManagerDevices::RegisterCertsToBrowser(nullptr, &counts);
  EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
  EXPECT_EQ(counts.dwAdded, 2u);
  CMyStore store;
  EXPECT_TRUE(store.Holds(certs[0]));
  EXPECT_FALSE(store.Holds(certs[1]));
  EXPECT_TRUE(store.Holds(certs[2])) << "the run ended at the certificate it could not register";
}

// The key link of a store entry: provider and container ("" without one).
std::pair<std::wstring, std::wstring> KeyLinkOf(const Bytes& cert) {
  CMyStore store;
  PCCERT_CONTEXT p = store.Find(cert);
  if (p == nullptr) return {};
  DWORD cb = 0;
  std::pair<std::wstring, std::wstring> link;
  if (CertGetCertificateContextProperty(p, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb)) {
    std::vector<BYTE> buf(cb);
    if (CertGetCertificateContextProperty(p, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &cb)) {
      const auto* pInfo = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data());
      link = {pInfo->pwszProvName != nullptr ? pInfo->pwszProvName : L"",
              pInfo->pwszContainerName != nullptr ? pInfo->pwszContainerName : L""};
    }
  }
  CertFreeCertificateContext(p);
  return link;
}

// The user already has the token's certificate in the store (imported from
// a PFX, say): the token's arrival leaves that entry bound where it was,
// with its cached key file, and counts it as left alone, not as added; the
// token's removal and the exit do not delete it.
TEST_F(CManagerDevicesTest, TheUsersOwnEntryOfTheSameCertificateIsNeverTakenOverNorDeleted) {
  struct SRow {
    const char* pszName;
    const wchar_t* pszProvider;  // null: no key link
  };
  const SRow rows[] = {
      {"software provider", L"Microsoft Enhanced Cryptographic Provider v1.0"},
      {"another smart-card provider", L"Microsoft Base Smart Card Crypto Provider"},
      {"no key link", nullptr},
  };
  long lSerial = 6300;
  for (const SRow& row : rows) {
    SCOPED_TRACE(row.pszName);
    const auto token = AddToken(Identity("MGROWN" + std::to_string(lSerial)));
    const std::vector<Bytes> certs =
        ProvisionToken(token.strDevicePath, {{"own-sign", ZI_KEY_SIGNATURE, ZI_ALG_SM2, "Own Holder"}}, lSerial);
    lSerial += 10;
    ASSERT_EQ(certs.size(), 1u);
    std::wstring strKeyFile;
    {
      CMyStore store;
      if (row.pszProvider != nullptr) {
        ASSERT_TRUE(store.AddWithProvider(certs[0], row.pszProvider, L"users-own"));
      } else {
        ASSERT_TRUE(CertAddEncodedCertificateToStore(store.Get(), X509_ASN_ENCODING, certs[0].data(),
                                                     static_cast<DWORD>(certs[0].size()), CERT_STORE_ADD_NEW, nullptr));
      }
      store.Commit();
      PCCERT_CONTEXT p = store.Find(certs[0]);
      ASSERT_NE(p, nullptr);
      strKeyFile = PlantCachedKeyFile(p);
      CertFreeCertificateContext(p);
      ASSERT_FALSE(strKeyFile.empty());
    }
    const std::pair<std::wstring, std::wstring> before = KeyLinkOf(certs[0]);

    ASSERT_EQ(CManagerDevices::LoadAllDevices(FALSE), S_OK);
    SStoreRunCounts counts;
    EXPECT_EQ(CManagerDevices::RegisterCertsToBrowser(nullptr, &counts), S_OK);
    EXPECT_EQ(counts.dwAdded, 0u);
    EXPECT_EQ(counts.dwLeftAlone, 1u);
    EXPECT_TRUE(KeyLinkOf(certs[0]) == before) << "taken over";
    EXPECT_NE(GetFileAttributesW(strKeyFile.c_str()), INVALID_FILE_ATTRIBUTES) << "its key file deleted";
    std::string strSerial;
    EXPECT_EQ(CManagerDevices::RemoveDevice(token.strDevicePath.c_str(), TRUE, &strSerial), S_OK);
    EXPECT_TRUE(CMyStore().Holds(certs[0])) << "deleted with the token";
    CManagerDevices::UnloadAllDevices(TRUE);
    EXPECT_TRUE(CMyStore().Holds(certs[0])) << "deleted at exit";
    EXPECT_TRUE(KeyLinkOf(certs[0]) == before);
    DeleteFileW(strKeyFile.c_str());
    CMyStore().Clear();
    s_pServer->RemoveToken(token.dwIndex);
  }
}

// The token's removal takes out what the registration wrote for its
// containers, and nothing this provider bound to another container.
TEST_F(CManagerDevicesTest, RemovalDeletesOnlyEntriesBoundToTheTokensContainers) {
  const auto token = AddToken(Identity("MGRCONT001"));
  const std::vector<Bytes> certs =
      ProvisionToken(token.strDevicePath, {{"mine-sign", ZI_KEY_SIGNATURE, ZI_ALG_SM2, "Mine Holder"},
                                           {"other-sign", ZI_KEY_SIGNATURE, ZI_ALG_SM2, "Other Holder"}},
                     6400);
  ASSERT_EQ(certs.size(), 2u);
  ASSERT_EQ(CManagerDevices::LoadAllDevices(TRUE), S_OK);
  ASSERT_TRUE(CMyStore().Holds(certs[0]));
  {
    // The second certificate bound anew to a container the token lacks.
    CMyStore store;
    ASSERT_TRUE(store.AddWithProvider(certs[1], kProviderNameW, L"not-on-this-token"));
    store.Commit();
  }
  std::string strSerial;
  EXPECT_EQ(CManagerDevices::RemoveDevice(token.strDevicePath.c_str(), TRUE, &strSerial), S_OK);
  CMyStore store;
  EXPECT_FALSE(store.Holds(certs[0]));
  EXPECT_TRUE(store.Holds(certs[1])) << "an entry of another container went with the token";
}

// A name of 256 bytes or more does not fit a device object's name: the
// manager refuses it, and a listed token whose name it starts with is
// neither taken for it nor removed by it.
TEST_F(CManagerDevicesTest, OverlongNamesAreRefusedNeverCut) {
  const auto token = AddToken(Identity("MGRLONG001"));
  ASSERT_EQ(CManagerDevices::LoadAllDevices(FALSE), S_OK);
  for (size_t cb : {size_t{256}, size_t{1000}}) {
    SCOPED_TRACE(cb);
    const std::string strLong = token.strDevicePath + std::string(cb - token.strDevicePath.size(), 'x');
    SManagerDeviceRow row;
    EXPECT_EQ(CManagerDevices::AddDevice(strLong.c_str(), TRUE, &row), E_INVALIDARG);
    EXPECT_TRUE(row.strSerial.empty());
    std::string strSerial;
    EXPECT_EQ(CManagerDevices::RemoveDevice(strLong.c_str(), TRUE, &strSerial), NTE_NOT_FOUND);
    EXPECT_EQ(ListedSerials(), std::vector<std::string>{"MGRLONG001"});
  }
}

// The pages fill an administrator PIN field in while the token's
// administrator PIN is still its factory one: what they are handed is the
// PIN a fresh token takes. Once changed, nothing is handed out.
TEST_F(CManagerDevicesTest, TheDefaultAdministratorPinHandedOutIsTheOneAFreshTokenTakes) {
  const auto token = AddToken(Identity("MGRADMPIN1"));
  ASSERT_EQ(CManagerDevices::LoadAllDevices(FALSE), S_OK);
  char szPin[CSP_CONFIG_PIN_CHARS] = {};
  ASSERT_EQ(CManagerDevices::GetPINIfDefault("MGRADMPIN1", szPin, sizeof(szPin)), S_OK);
  IDeviceOperator* pDev = nullptr;
  ASSERT_EQ(OpenDevice(2, token.strDevicePath.c_str(), 0, &pDev), ZI_ERR_OK);
  EXPECT_EQ(VerifyPIN(pDev, 0, szPin, static_cast<BYTE>(std::strlen(szPin))), ZI_ERR_OK);
  CloseDevice(&pDev);

  zimo::sim::SSimPinSetting changed;
  changed.byPinType = zimo::sim::kSimPinAdmin;
  changed.strPin = "Adm1nPin7";
  ASSERT_TRUE(s_pServer->SetPin(token.dwIndex, changed));
  char szAfter[CSP_CONFIG_PIN_CHARS] = "untouched";
  EXPECT_EQ(CManagerDevices::GetPINIfDefault("MGRADMPIN1", szAfter, sizeof(szAfter)),
            HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
  EXPECT_STREQ(szAfter, "untouched");
}

}  // namespace
}  // namespace zimo::test
