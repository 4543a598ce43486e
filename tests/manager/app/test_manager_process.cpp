// The tray manager as a process against simulated tokens: the single
// instance, the exit event, the certificates it keeps in the user's store
// as an ordinary CryptoAPI client finds and uses them, arrival and removal,
// the notices of other processes and their bad forms.
#include <windows.h>
#include <wincrypt.h>
#include <openssl/cms.h>
#include <aclapi.h>
#include <dbt.h>
#include <sddl.h>
#include <zimo/CSPConfiguration.h>
#include <zimo/CSPDeviceLock.h>
#include <zimo/test/NonAdministrator.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "ManagerTestKit.h"

namespace zimo::test {
namespace {

using zimo::sim::SSimTokenIdentity;

constexpr char kDocument[] = "Minutes of the board meeting of the thirteenth of December.";
// The HID interface class (the manager's configured transport).
constexpr GUID kHidClass = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

SSimTokenIdentity Identity(BYTE byFamily, const std::string& strSerial) {
  SSimTokenIdentity identity;
  identity.byAlgFamily = byFamily;
  identity.strSerial = strSerial;
  return identity;
}

// A device-interface record as the platform sends it.
std::vector<BYTE> InterfaceRecord(const std::string& strPath, const GUID& guidClass = kHidClass) {
  const std::wstring strWide(strPath.begin(), strPath.end());
  std::vector<BYTE> record(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) + strWide.size() * sizeof(wchar_t));
  auto* p = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(record.data());
  p->dbcc_size = static_cast<DWORD>(record.size());
  p->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  p->dbcc_classguid = guidClass;
  std::memcpy(p->dbcc_name, strWide.c_str(), (strWide.size() + 1) * sizeof(wchar_t));
  return record;
}

LRESULT SendDeviceChange(HWND hWnd, WPARAM wParam, std::vector<BYTE> record) {
  DWORD_PTR dwResult = 0;
  SendMessageTimeoutW(hWnd, WM_DEVICECHANGE, wParam, reinterpret_cast<LPARAM>(record.data()), SMTO_BLOCK, 10000,
                      &dwResult);
  return static_cast<LRESULT>(dwResult);
}

bool SendNotice(HWND hWnd, DWORD dwCode, const void* pvData, DWORD cbData) {
  COPYDATASTRUCT cds{dwCode, cbData, const_cast<void*>(pvData)};
  DWORD_PTR dwResult = 0;
  return SendMessageTimeoutW(hWnd, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_BLOCK, 10000, &dwResult) != 0;
}

// The manager's window still answers (its loop runs).
bool Answers(HWND hWnd) {
  DWORD_PTR dwResult = 0;
  return SendMessageTimeoutW(hWnd, WM_NULL, 0, 0, SMTO_BLOCK, 10000, &dwResult) != 0;
}

class CManagerTest : public CManagerFixture {
 protected:
  // A user's two tokens: RSA-2048 with its certificate, SM2 with its.
  void AddRsaAndSm2Tokens() {
    const auto& rsa = AddToken(Identity(kRsaFamily, "MGRRSA0001"));
    m_rsaCerts = ProvisionToken(rsa.strDevicePath, {{"rsa-sign", ZI_KEY_SIGNATURE, ZI_ALG_RSA2048, "Manager RSA Holder"}});
    ASSERT_EQ(m_rsaCerts.size(), 1u);
    const auto& sm2 = AddToken(Identity(kSm2Family, "MGRSM20001"));
    m_sm2Certs = ProvisionToken(sm2.strDevicePath, {{"sm2-sign", ZI_KEY_SIGNATURE, ZI_ALG_SM2, "Manager SM2 Holder"}},
                                2000);
    ASSERT_EQ(m_sm2Certs.size(), 1u);
  }

  std::vector<Bytes> m_rsaCerts;
  std::vector<Bytes> m_sm2Certs;
};

// ---------------------------------------------------------------- certificates

// What a mail or document client does with the manager's registration: the
// certificate found by subject, its private key acquired through the key
// -provider property, a PKCS #7 signature made, OpenSSL's CMS verification.
TEST_F(CManagerTest, RegisteredCertificateSignsThroughCryptoApiAndOpenSslVerifies) {
  AddRsaAndSm2Tokens();
  ASSERT_TRUE(m_manager.Start());
  CMyStore store;
  PCCERT_CONTEXT pCert = CertFindCertificateInStore(store.Get(), X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_STR_W,
                                                    L"Manager RSA Holder", nullptr);
  ASSERT_NE(pCert, nullptr);
  DWORD cb = 0;
  ASSERT_TRUE(CertGetCertificateContextProperty(pCert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb));
  std::vector<BYTE> info(cb);
  ASSERT_TRUE(CertGetCertificateContextProperty(pCert, CERT_KEY_PROV_INFO_PROP_ID, info.data(), &cb));
  const auto* pInfo = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(info.data());
  EXPECT_STREQ(pInfo->pwszProvName, kProviderNameW);
  EXPECT_STREQ(pInfo->pwszContainerName, L"rsa-sign");
  EXPECT_EQ(pInfo->dwProvType, static_cast<DWORD>(PROV_RSA_FULL));
  EXPECT_EQ(pInfo->dwKeySpec, static_cast<DWORD>(AT_SIGNATURE));
  // No marker file: the SM2 certificate stays out.
  EXPECT_FALSE(store.Holds(m_sm2Certs[0]));

  // The fallback PIN answers the token's PIN request: no dialog.
  HCRYPTPROV hEphemeral = 0;
  ASSERT_TRUE(CryptAcquireContextA(&hEphemeral, nullptr, kProviderName, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  ASSERT_TRUE(CryptSetProvParam(hEphemeral, 82, reinterpret_cast<const BYTE*>(kTokenPin), 0));
  HCRYPTPROV hKeyProv = 0;
  DWORD dwKeySpec = 0;
  BOOL bFree = FALSE;
  ASSERT_TRUE(CryptAcquireCertificatePrivateKey(pCert, 0, nullptr, &hKeyProv, &dwKeySpec, &bFree))
      << std::hex << GetLastError();
  EXPECT_EQ(dwKeySpec, static_cast<DWORD>(AT_SIGNATURE));
  if (bFree) CryptReleaseContext(hKeyProv, 0);

  CRYPT_SIGN_MESSAGE_PARA para{};
  para.cbSize = sizeof(para);
  para.dwMsgEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  para.pSigningCert = pCert;
  para.HashAlgorithm.pszObjId = const_cast<LPSTR>(szOID_NIST_sha256);
  para.cMsgCert = 1;
  para.rgpMsgCert = &pCert;
  const BYTE* rgpbToBeSigned[] = {reinterpret_cast<const BYTE*>(kDocument)};
  DWORD rgcbToBeSigned[] = {static_cast<DWORD>(sizeof(kDocument) - 1)};
  DWORD cbSigned = 0;
  ASSERT_TRUE(CryptSignMessage(&para, FALSE, 1, rgpbToBeSigned, rgcbToBeSigned, nullptr, &cbSigned))
      << std::hex << GetLastError();
  Bytes message(cbSigned);
  ASSERT_TRUE(CryptSignMessage(&para, FALSE, 1, rgpbToBeSigned, rgcbToBeSigned, message.data(), &cbSigned))
      << std::hex << GetLastError();
  message.resize(cbSigned);
  CertFreeCertificateContext(pCert);
  CryptReleaseContext(hEphemeral, 0);

  // "openssl cms -verify -noverify": the signature over the content and the
  // signed attributes with the signer's certificate from the message.
  const unsigned char* p = message.data();
  CMS_ContentInfo* pCms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(message.size()));
  ASSERT_NE(pCms, nullptr);
  BIO* pOut = BIO_new(BIO_s_mem());
  EXPECT_EQ(CMS_verify(pCms, nullptr, nullptr, nullptr, pOut, CMS_NO_SIGNER_CERT_VERIFY), 1);
  char* pData = nullptr;
  const long nData = BIO_get_mem_data(pOut, &pData);
  EXPECT_EQ(std::string(pData, static_cast<size_t>(nData)), std::string(kDocument));
  BIO_free(pOut);
  CMS_ContentInfo_free(pCms);

  EXPECT_EQ(m_manager.Stop(), 0u);
  EXPECT_EQ(CMyStore().CountOfProvider(), 0) << "a certificate of the provider outlived the manager";
}

TEST_F(CManagerTest, Sm2CertificateIsRegisteredOnlyWithTheMarkerAtStart) {
  AddRsaAndSm2Tokens();
  SetSm2Marker(true);
  ASSERT_TRUE(m_manager.Start());
  // Removing the marker while the manager runs changes nothing.
  SetSm2Marker(false);
  CMyStore store;
  EXPECT_TRUE(store.Holds(m_sm2Certs[0]));
  EXPECT_TRUE(store.Holds(m_rsaCerts[0]));
  EXPECT_EQ(store.CountOfProvider(), 2);
}

// Wine announces no device interface of the simulated token, so the test
// sends the record the platform would send (Wine carries WM_DEVICECHANGE's
// record across processes).
TEST_F(CManagerTest, RemovalTakesTheCertificatesOutAndArrivalBringsThemBack) {
  AddRsaAndSm2Tokens();
  ASSERT_TRUE(m_manager.Start());
  const auto& rsa = m_tokens[0];
  CMyStore store;
  ASSERT_TRUE(store.Holds(m_rsaCerts[0]));

  ASSERT_TRUE(s_pServer->RemoveToken(rsa.dwIndex));
  SendDeviceChange(m_manager.Window(), DBT_DEVICEREMOVECOMPLETE, InterfaceRecord(rsa.strDevicePath));
  EXPECT_TRUE(WaitUntil([&] { return !CMyStore().Holds(m_rsaCerts[0]); }));

  ASSERT_TRUE(s_pServer->InsertToken(rsa.dwIndex));
  SendDeviceChange(m_manager.Window(), DBT_DEVICEARRIVAL, InterfaceRecord(rsa.strDevicePath));
  EXPECT_TRUE(WaitUntil([&] { return CMyStore().Holds(m_rsaCerts[0]); }));

  // A removal whose record names no interface: the listed token that is
  // gone is found; a record of another class is not this manager's.
  ASSERT_TRUE(s_pServer->RemoveToken(rsa.dwIndex));
  SendDeviceChange(m_manager.Window(), DBT_DEVICEREMOVECOMPLETE,
                   InterfaceRecord(rsa.strDevicePath, GUID{0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9,
                                                                                        0x1E, 0xFB, 0x8B}}));
  Sleep(1000);
  EXPECT_TRUE(CMyStore().Holds(m_rsaCerts[0])) << "a removal of another class was taken for the token's";
  SendDeviceChange(m_manager.Window(), DBT_DEVICEREMOVECOMPLETE, InterfaceRecord(""));
  EXPECT_TRUE(WaitUntil([&] { return !CMyStore().Holds(m_rsaCerts[0]); }));
  EXPECT_TRUE(Answers(m_manager.Window()));
}

// A certificate without a subject key identifier has no cached key file
// to name: it is registered and taken out like any other.
TEST_F(CManagerTest, CertificateWithoutSubjectKeyIdentifierIsRegisteredAndRemoved) {
  const auto& token = AddToken(Identity(kSm2Family, "MGRNOSKI01"));
  const SCertPlan plan{"noski-sign", ZI_KEY_SIGNATURE, ZI_ALG_SM2, "Manager No Key Id", 365, false};
  const std::vector<Bytes> certs = ProvisionToken(token.strDevicePath, {plan}, 4000);
  ASSERT_EQ(certs.size(), 1u);
  SetSm2Marker(true);
  ASSERT_TRUE(m_manager.Start());
  EXPECT_TRUE(CMyStore().Holds(certs[0]));
  ASSERT_TRUE(s_pServer->RemoveToken(token.dwIndex));
  SendDeviceChange(m_manager.Window(), DBT_DEVICEREMOVECOMPLETE, InterfaceRecord(token.strDevicePath));
  EXPECT_TRUE(WaitUntil([&] { return !CMyStore().Holds(certs[0]); }));
  ASSERT_TRUE(s_pServer->InsertToken(token.dwIndex));
  SendDeviceChange(m_manager.Window(), DBT_DEVICEARRIVAL, InterfaceRecord(token.strDevicePath));
  EXPECT_TRUE(WaitUntil([&] { return CMyStore().Holds(certs[0]); }));
  EXPECT_EQ(m_manager.Stop(), 0u);
  EXPECT_EQ(CMyStore().CountOfProvider(), 0);
}

// The same certificate on two inserted tokens (a copy of the holder's
// card, each with the key in a container of the same name): the store keeps
// it while either token is in, and it goes with the last of them.
TEST_F(CManagerTest, CertificateOnTwoTokensStaysUntilBothAreGone) {
  const auto& first = AddToken(Identity(kSm2Family, "MGRTWIN001"));
  const std::vector<Bytes> certs =
      ProvisionToken(first.strDevicePath, {{"twin-sign", ZI_KEY_SIGNATURE, ZI_ALG_SM2, "Manager Twin Holder"}}, 4100);
  ASSERT_EQ(certs.size(), 1u);
  const auto& second = AddToken(Identity(kSm2Family, "MGRTWIN002"));
  ASSERT_EQ(ProvisionToken(second.strDevicePath, {{"twin-sign", ZI_KEY_SIGNATURE, ZI_ALG_SM2, "Manager Twin Holder"}},
                           4200, &certs[0])
                .size(),
            1u);
  SetSm2Marker(true);
  ASSERT_TRUE(m_manager.Start());
  ASSERT_TRUE(CMyStore().Holds(certs[0]));

  // Either token may go first.
  for (const auto* pGoesFirst : {&first, &second}) {
    const auto& other = pGoesFirst == &first ? second : first;
    SCOPED_TRACE(pGoesFirst->identity.strSerial);
    ASSERT_TRUE(s_pServer->RemoveToken(pGoesFirst->dwIndex));
    SendDeviceChange(m_manager.Window(), DBT_DEVICEREMOVECOMPLETE, InterfaceRecord(pGoesFirst->strDevicePath));
    ASSERT_TRUE(Answers(m_manager.Window()));
    // The removal has run once a later task (a reload of the other token)
    // has: the working thread takes them in order.
    SendNotice(m_manager.Window(), 0x741, other.identity.strSerial.data(),
               static_cast<DWORD>(other.identity.strSerial.size()));
    Sleep(2000);
    EXPECT_TRUE(CMyStore().Holds(certs[0])) << "taken out while the other token still holds it";
    ASSERT_TRUE(s_pServer->RemoveToken(other.dwIndex));
    SendDeviceChange(m_manager.Window(), DBT_DEVICEREMOVECOMPLETE, InterfaceRecord(other.strDevicePath));
    EXPECT_TRUE(WaitUntil([&] { return !CMyStore().Holds(certs[0]); })) << "left behind by the last holder";
    // Both back for the next round.
    ASSERT_TRUE(s_pServer->InsertToken(first.dwIndex));
    ASSERT_TRUE(s_pServer->InsertToken(second.dwIndex));
    SendDeviceChange(m_manager.Window(), DBT_DEVICEARRIVAL, InterfaceRecord(first.strDevicePath));
    SendDeviceChange(m_manager.Window(), DBT_DEVICEARRIVAL, InterfaceRecord(second.strDevicePath));
    EXPECT_TRUE(WaitUntil([&] { return CMyStore().Holds(certs[0]); }));
  }
}

// What the store holds before a start, one row per certificate: orphans of
// this provider (any letter case) are purged with their cached key files;
// other providers' certificates and certificates without a provider stay.
TEST_F(CManagerTest, StartPurgesThisProvidersOrphansWithTheirKeyFilesAndNothingElse) {
  struct SRow {
    const char* pszName;
    const wchar_t* pszProvider;  // null: no key-provider property
    bool bPurged;
  };
  const SRow rows[] = {
      {"orphan of this provider", kProviderNameW, true},
      {"orphan, provider in other letters", L"vemo csp V6.0 (talmek)", true},
      {"another provider's", L"Microsoft Enhanced Cryptographic Provider v1.0", false},
      {"a longer name that starts like this provider's", L"Vemo CSP v6.0 (TALMEK) 2", false},
      {"no provider", nullptr, false},
  };
  std::vector<Bytes> certs;
  std::vector<std::wstring> keyFiles;
  {
    CMyStore store;
    long lSerial = 4300;
    for (const SRow& row : rows) {
      EVP_PKEY* pKey = EVP_EC_gen("P-256");
      certs.push_back(OsslIssueCertificate(pKey, lSerial++, row.pszName, 365, true, 1));
      EVP_PKEY_free(pKey);
      const Bytes& cert = certs.back();
      if (row.pszProvider != nullptr) {
        ASSERT_TRUE(store.AddWithProvider(cert, row.pszProvider, L"gone-container")) << row.pszName;
      } else {
        ASSERT_TRUE(CertAddEncodedCertificateToStore(store.Get(), X509_ASN_ENCODING, cert.data(),
                                                     static_cast<DWORD>(cert.size()), CERT_STORE_ADD_REPLACE_EXISTING,
                                                     nullptr));
      }
      // The key file the system would have cached, named by the key id.
      PCCERT_CONTEXT p = store.Find(cert);
      ASSERT_NE(p, nullptr);
      keyFiles.push_back(PlantCachedKeyFile(p));
      CertFreeCertificateContext(p);
      ASSERT_FALSE(keyFiles.back().empty());
    }
    store.Commit();
  }
  AddRsaAndSm2Tokens();
  ASSERT_TRUE(m_manager.Start());
  CMyStore store;
  EXPECT_TRUE(store.Holds(m_rsaCerts[0]));
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].pszName);
    EXPECT_EQ(store.Holds(certs[i]), !rows[i].bPurged);
    EXPECT_EQ(GetFileAttributesW(keyFiles[i].c_str()) == INVALID_FILE_ATTRIBUTES, rows[i].bPurged);
    DeleteFileW(keyFiles[i].c_str());
  }
}

// The store full of other programs' certificates: none is touched, by the
// start, a removal or the exit, and the token's own come and go.
TEST_F(CManagerTest, TwoHundredCertificatesOfOtherProvidersAreNeverTouched) {
  std::vector<Bytes> others;
  {
    CMyStore store;
    EVP_PKEY* pKey = EVP_EC_gen("P-256");
    for (long i = 0; i < 200; ++i) {
      others.push_back(OsslIssueCertificate(pKey, 5000 + i, "Someone Else", 365, true, 1));
      ASSERT_TRUE(store.AddWithProvider(others.back(), i % 2 == 0 ? L"Microsoft Enhanced Cryptographic Provider v1.0"
                                                                  : L"Microsoft Base Smart Card Crypto Provider",
                                        L"theirs"));
    }
    EVP_PKEY_free(pKey);
    store.Commit();
  }
  const auto countOthers = [&] {
    CMyStore store;
    return std::count_if(others.begin(), others.end(), [&](const Bytes& cert) { return store.Holds(cert); });
  };
  AddRsaAndSm2Tokens();
  ASSERT_TRUE(m_manager.Start());
  EXPECT_TRUE(CMyStore().Holds(m_rsaCerts[0]));
  EXPECT_EQ(countOthers(), 200);
  ASSERT_TRUE(s_pServer->RemoveToken(m_tokens[0].dwIndex));
  SendDeviceChange(m_manager.Window(), DBT_DEVICEREMOVECOMPLETE, InterfaceRecord(m_tokens[0].strDevicePath));
  EXPECT_TRUE(WaitUntil([&] { return !CMyStore().Holds(m_rsaCerts[0]); }));
  EXPECT_EQ(countOthers(), 200);
  EXPECT_EQ(m_manager.Stop(), 0u);
  EXPECT_EQ(countOthers(), 200);
  EXPECT_EQ(CMyStore().CountOfProvider(), 0);
}

// A token pulled while the manager reads it after its arrival (the
// certificates not all read, or read and not yet registered): whatever the
// moment, the manager goes on, the token's certificates are not left in the
// store once its removal is announced, and its next arrival registers them.
TEST_F(CManagerTest, TokenRemovedDuringItsRegistrationLeavesNothingBehind) {
  AddRsaAndSm2Tokens();
  ASSERT_TRUE(m_manager.Start());
  const auto& token = AddToken(Identity(kRsaFamily, "MGRPULL001"));
  const std::vector<Bytes> certs =
      ProvisionToken(token.strDevicePath, {{"pull-sign", ZI_KEY_SIGNATURE, ZI_ALG_RSA2048, "Manager Pulled Holder"},
                                           {"pull-xchg", ZI_KEY_EXCHANGE, ZI_ALG_RSA2048, "Manager Pulled Holder 2"}},
                     4400);
  ASSERT_EQ(certs.size(), 2u);
  for (int nAfter : {1, 4, 8}) {
    SCOPED_TRACE(testing::Message() << "removed after " << nAfter << " commands");
    ASSERT_TRUE(s_pServer->ClearCommandLog(token.dwIndex));
    SendDeviceChange(m_manager.Window(), DBT_DEVICEARRIVAL, InterfaceRecord(token.strDevicePath));
    WaitUntil(
        [&] {
          const auto log = s_pServer->GetCommandLog(token.dwIndex);
          return log.has_value() && log->size() >= static_cast<size_t>(nAfter);
        },
        10000);
    ASSERT_TRUE(s_pServer->RemoveToken(token.dwIndex));
    SendDeviceChange(m_manager.Window(), DBT_DEVICEREMOVECOMPLETE, InterfaceRecord(token.strDevicePath));
    ASSERT_TRUE(Answers(m_manager.Window()));
    EXPECT_TRUE(WaitUntil([&] {
      CMyStore store;
      return !store.Holds(certs[0]) && !store.Holds(certs[1]);
    })) << "a certificate of the pulled token stayed";
    EXPECT_TRUE(CMyStore().Holds(m_rsaCerts[0]));
    ASSERT_TRUE(s_pServer->InsertToken(token.dwIndex));
    SendDeviceChange(m_manager.Window(), DBT_DEVICEARRIVAL, InterfaceRecord(token.strDevicePath));
    EXPECT_TRUE(WaitUntil([&] {
      CMyStore store;
      return store.Holds(certs[0]) && store.Holds(certs[1]);
    })) << "the next arrival did not register the token";
    ASSERT_TRUE(s_pServer->RemoveToken(token.dwIndex));
    SendDeviceChange(m_manager.Window(), DBT_DEVICEREMOVECOMPLETE, InterfaceRecord(token.strDevicePath));
    EXPECT_TRUE(WaitUntil([&] { return !CMyStore().Holds(certs[0]); }));
    ASSERT_TRUE(s_pServer->InsertToken(token.dwIndex));
  }
}

// ---------------------------------------------------------------- the process

TEST_F(CManagerTest, SecondStartWakesTheFirstAndEndsWithoutTouchingATokenTwentyTimes) {
  const auto& token = AddToken(Identity(kSm2Family, "MGRSM20003"));
  ASSERT_TRUE(m_manager.Start());
  const auto log = s_pServer->GetCommandLog(token.dwIndex);
  ASSERT_TRUE(log.has_value());
  const size_t nCommands = log->size();
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(RunManagerToEnd(i % 2 == 0 ? L"" : L"/AutoRun"), 0u) << "start " << i;
  }
  EXPECT_EQ(CountManagerWindows(0), 1) << "a second manager made a window";
  const auto after = s_pServer->GetCommandLog(token.dwIndex);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->size(), nCommands) << "a second manager sent commands to the token";
  // The first one opened its window.
  EXPECT_TRUE(WaitUntil([&] { return IsWindowVisible(m_manager.Window()) != FALSE; }));
}

// Both events carry a DACL for the interactive user, SYSTEM and the
// administrators, never a null one; another process opens them with the
// access it needs (the installer sets the exit event, a second manager the
// instance event).
TEST_F(CManagerTest, NamedEventsHaveAnExplicitDaclAndOpenForTheirUsers) {
  ASSERT_TRUE(m_manager.Start());
  const std::wstring strOwnExit = OwnExitEventName(m_manager.ProcessId());
  for (const wchar_t* pszName : {kManagerInstanceEvent, kManagerExitEvent, strOwnExit.c_str()}) {
    SCOPED_TRACE(testing::Message() << pszName);
    HANDLE h = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, pszName);
    ASSERT_NE(h, nullptr) << GetLastError();
    // The owner (this user's manager) may read the DACL.
    HANDLE hRead = OpenEventW(READ_CONTROL, FALSE, pszName);
    ASSERT_NE(hRead, nullptr) << GetLastError();
    PACL pDacl = nullptr;
    PSECURITY_DESCRIPTOR pSd = nullptr;
    ASSERT_EQ(GetSecurityInfo(hRead, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &pDacl, nullptr, &pSd),
              static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_NE(pDacl, nullptr) << "null DACL";
    LPWSTR pszSddl = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(pSd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                     &pszSddl, nullptr));
    const std::wstring strSddl(pszSddl);
    EXPECT_NE(strSddl.find(L";;;SY)"), std::wstring::npos) << strSddl.c_str();
    EXPECT_NE(strSddl.find(L";;;BA)"), std::wstring::npos);
    EXPECT_NE(strSddl.find(L";;;IU)"), std::wstring::npos);
    EXPECT_EQ(strSddl.find(L";;;WD)"), std::wstring::npos) << "everyone may open it";
    LocalFree(pszSddl);
    LocalFree(pSd);
    CloseHandle(hRead);
    CloseHandle(h);
  }
}

// The exit events (the shared one ends every user's manager, the own one
// this manager): an ordinary user may wait for them, never set them.
TEST_F(CManagerTest, OnlyAnAdministratorMaySetTheExitEvent) {
  ASSERT_TRUE(m_manager.Start());
  const std::wstring strOwnExit = OwnExitEventName(m_manager.ProcessId());
  const CNonAdministrator user;
  ASSERT_TRUE(user.Active());
  for (const wchar_t* pszName : {kManagerExitEvent, strOwnExit.c_str()}) {
    SCOPED_TRACE(testing::Message() << pszName);
    HANDLE hWait = OpenEventW(SYNCHRONIZE, FALSE, pszName);
    EXPECT_NE(hWait, nullptr) << GetLastError();
    if (hWait != nullptr) CloseHandle(hWait);
    HANDLE hSet = OpenEventW(EVENT_MODIFY_STATE, FALSE, pszName);
    const DWORD dwError = GetLastError();
    EXPECT_EQ(hSet, nullptr) << "an ordinary user may stop a manager";
    EXPECT_EQ(dwError, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    if (hSet != nullptr) CloseHandle(hSet);
  }
}

// An ordinary user's manager made the shared exit event first (it owns it):
// this manager ignores that one, and an administrator still ends it through
// its own exit event, as the installer does on a machine where several
// users run a manager.
TEST_F(CManagerTest, AManagerIgnoringTheSharedExitEventEndsThroughItsOwn) {
  HANDLE hShared = nullptr;
  {
    const CNonAdministrator user;
    ASSERT_TRUE(user.Active());
    PSECURITY_DESCRIPTOR pSd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(kOrdinaryUsersExitEventSddl, SDDL_REVISION_1,
                                                                     &pSd, nullptr));
    SECURITY_ATTRIBUTES sa{sizeof(sa), pSd, FALSE};
    hShared = CreateEventW(&sa, TRUE, FALSE, kManagerExitEvent);
    LocalFree(pSd);
  }
  ASSERT_NE(hShared, nullptr) << GetLastError();
  // Closed on every way out: a shared event left behind would keep the
  // next tests' managers from their stop.
  const std::unique_ptr<void, decltype(&CloseHandle)> sharedOwner(hShared, &CloseHandle);
  ASSERT_TRUE(m_manager.Start());
  HANDLE hOwn = OpenEventW(EVENT_MODIFY_STATE, FALSE, OwnExitEventName(m_manager.ProcessId()).c_str());
  ASSERT_NE(hOwn, nullptr) << "the manager has no exit event of its own: " << GetLastError();
  EXPECT_TRUE(SetEvent(hOwn));
  EXPECT_EQ(WaitForSingleObject(m_manager.Process(), 60000), static_cast<DWORD>(WAIT_OBJECT_0))
      << "the manager did not quit";
  EXPECT_EQ(WaitForSingleObject(hShared, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  CloseHandle(hOwn);
}

// An ordinary user made the exit event before any manager, open to all and
// set: managers started then ignore it and run (a second start still
// reaches the first one), and end through their own menu.
TEST_F(CManagerTest, AnExitEventMadeByAnOrdinaryUserIsIgnored) {
  HANDLE hForged = nullptr;
  {
    const CNonAdministrator user;
    ASSERT_TRUE(user.Active());
    PSECURITY_DESCRIPTOR pSd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;GA;;;WD)", SDDL_REVISION_1, &pSd, nullptr));
    SECURITY_ATTRIBUTES sa{sizeof(sa), pSd, FALSE};
    hForged = CreateEventW(&sa, TRUE, TRUE, kManagerExitEvent);
    LocalFree(pSd);
  }
  ASSERT_NE(hForged, nullptr) << GetLastError();
  EXPECT_TRUE(m_manager.Start());
  EXPECT_EQ(RunManagerToEnd(L""), 0u);
  EXPECT_TRUE(WaitUntil([&] { return m_manager.Window() != nullptr && IsWindowVisible(m_manager.Window()) != FALSE; }))
      << "the manager took the forged request";
  EXPECT_EQ(WaitForSingleObject(m_manager.Process(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  if (m_manager.Process() != nullptr && WaitForSingleObject(m_manager.Process(), 0) == WAIT_TIMEOUT) {
    PostMessageW(m_manager.Window(), WM_COMMAND, 0x8008 /* tray menu: exit */, 0);
    EXPECT_EQ(WaitForSingleObject(m_manager.Process(), 60000), static_cast<DWORD>(WAIT_OBJECT_0));
  }
  CloseHandle(hForged);
}

// The exit event is manual-reset and lives while any process holds it: a
// manager started while it is set ends too. Clearing it for the manager it
// starts next is the installer's job (test_installer_host).
TEST_F(CManagerTest, AManagerStartedWhileAnExitRequestStandsEnds) {
  ASSERT_TRUE(m_manager.Start());
  HANDLE hHeld = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, kManagerExitEvent);
  ASSERT_NE(hHeld, nullptr) << GetLastError();
  EXPECT_EQ(m_manager.Stop(), 0u);
  // A request made while a manager is still starting (every manager told to
  // quit, as the installer does) is kept: the event stays set, and the
  // manager takes it once it waits.
  ASSERT_TRUE(SetEvent(hHeld));
  m_manager.Start();  // its window may or may not come before it quits
  EXPECT_EQ(WaitForSingleObject(m_manager.Process(), 60000), static_cast<DWORD>(WAIT_OBJECT_0))
      << "the manager cleared a standing exit request";
  EXPECT_EQ(WaitForSingleObject(hHeld, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  ResetEvent(hHeld);
  CloseHandle(hHeld);
}

// A manager counts as running from its instance event on, long before its
// window: its start loads the tokens under the device lock first. It can be
// told to quit from then on, as the installer tells every manager it finds
// running; a request made while the exit event did not exist yet was lost.
TEST_F(CManagerTest, AManagerToldToQuitWhileItStartsEnds) {
  InitializeConfiguration(nullptr);
  auto lock = std::make_unique<CGlobalMutexLock>(kDeviceLockWaitMs);
  ASSERT_TRUE(lock->IsHeld());
  std::wstring strCommand = L"\"" + ManagerPath() + L"\" -autorun";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, strCommand.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      << GetLastError();
  CloseHandle(pi.hThread);
  ASSERT_TRUE(WaitUntil([] {
    HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, kManagerInstanceEvent);
    if (h != nullptr) CloseHandle(h);
    return h != nullptr;
  }));
  HANDLE hExit = OpenEventW(EVENT_MODIFY_STATE, FALSE, kManagerExitEvent);
  EXPECT_NE(hExit, nullptr) << "a manager seen running has no exit event to be told through";
  if (hExit != nullptr) {
    EXPECT_TRUE(SetEvent(hExit));
  }
  EXPECT_EQ(CountManagerWindows(pi.dwProcessId), 0) << "the start was not held by the lock";
  lock.reset();
  const DWORD dwWait = WaitForSingleObject(pi.hProcess, 60000);
  EXPECT_EQ(dwWait, static_cast<DWORD>(WAIT_OBJECT_0)) << "the manager did not quit";
  if (dwWait != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 99);
  WaitForSingleObject(pi.hProcess, 10000);
  CloseHandle(pi.hProcess);
  if (hExit != nullptr) {
    ResetEvent(hExit);
    CloseHandle(hExit);
  }
}

// A WM_COPYDATA notice comes from anyone: bad sizes and codes are dropped,
// a burst is absorbed, and the window keeps answering.
TEST_F(CManagerTest, BadAndFloodedNoticesLeaveTheManagerRunning) {
  AddRsaAndSm2Tokens();
  ASSERT_TRUE(m_manager.Start());
  const HWND hWnd = m_manager.Window();
  std::vector<char> big(4096, 'A');
  for (DWORD cb : {0u, 31u, 32u, 33u, 4096u}) {
    EXPECT_TRUE(SendNotice(hWnd, 0x741, big.data(), cb)) << cb;
  }
  for (DWORD dwCode : {0x740u, 0x74Bu, 0x12345u}) EXPECT_TRUE(SendNotice(hWnd, dwCode, "MGRRSA0001", 10));
  EXPECT_TRUE(SendNotice(hWnd, 0x742, "NOSUCHTOKEN", 11));
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(SendNotice(hWnd, 0x741, "MGRRSA0001", 10)) << i;
  EXPECT_TRUE(Answers(hWnd));
  // Device records whose interface path does not fit a device name: an
  // arrival is dropped; a removal is taken as one without a name (the
  // listed token that is gone, and none is).
  const std::string strLong = m_tokens[0].strDevicePath + std::string(600, 'x');
  SendDeviceChange(hWnd, DBT_DEVICEARRIVAL, InterfaceRecord(strLong));
  SendDeviceChange(hWnd, DBT_DEVICEREMOVECOMPLETE, InterfaceRecord(strLong));
  EXPECT_TRUE(Answers(hWnd));
  // The tokens are still registered after the reloads.
  EXPECT_TRUE(WaitUntil([&] { return CMyStore().Holds(m_rsaCerts[0]); }));
  EXPECT_EQ(m_manager.Stop(), 0u);
  EXPECT_EQ(CMyStore().CountOfProvider(), 0);
}

// Reload notices while the working thread waits for the device lock: a
// flood of serial numbers no listed token has does not crowd out the real
// ones, and the reloads of one token (both reload notices, any letter case)
// wait as one.
TEST_F(CManagerTest, ForgedNoticesNeitherCrowdOutNorMultiplyReloads) {
  AddRsaAndSm2Tokens();
  const auto& marker = AddToken(Identity(kSm2Family, "MGRMARK001"));
  const std::vector<Bytes> markerCerts =
      ProvisionToken(marker.strDevicePath, {{"mark-sign", ZI_KEY_SIGNATURE, ZI_ALG_SM2, "Manager Marker Holder"}}, 4500);
  ASSERT_EQ(markerCerts.size(), 1u);
  SetSm2Marker(true);
  ASSERT_TRUE(m_manager.Start());
  ASSERT_TRUE(WaitUntil([&] { return CMyStore().Holds(markerCerts[0]); }));
  const HWND hWnd = m_manager.Window();
  const DWORD dwRsa = m_tokens[0].dwIndex;
  const auto commandsToRsa = [&] {
    const auto log = s_pServer->GetCommandLog(dwRsa);
    return log.has_value() ? log->size() : size_t{0};
  };
  // The working thread takes tasks in order: the marker token's removal
  // (or arrival) shows in the store once every earlier task has run.
  const auto markerRemoved = [&] {
    EXPECT_TRUE(s_pServer->RemoveToken(marker.dwIndex));
    SendDeviceChange(hWnd, DBT_DEVICEREMOVECOMPLETE, InterfaceRecord(marker.strDevicePath));
    return WaitUntil([&] { return !CMyStore().Holds(markerCerts[0]); });
  };

  // What one reload of the token costs.
  ASSERT_TRUE(s_pServer->ClearCommandLog(dwRsa));
  ASSERT_TRUE(SendNotice(hWnd, 0x741, "MGRRSA0001", 10));
  ASSERT_TRUE(markerRemoved());
  const size_t nOneReload = commandsToRsa();
  ASSERT_GT(nOneReload, 0u);

  ASSERT_TRUE(s_pServer->InsertToken(marker.dwIndex));
  SendDeviceChange(hWnd, DBT_DEVICEARRIVAL, InterfaceRecord(marker.strDevicePath));
  ASSERT_TRUE(WaitUntil([&] { return CMyStore().Holds(markerCerts[0]); }));
  ASSERT_TRUE(s_pServer->ClearCommandLog(dwRsa));
  {
    InitializeConfiguration(nullptr);
    const CGlobalMutexLock lock(kDeviceLockWaitMs);
    ASSERT_TRUE(lock.IsHeld());
    // The other token's reload goes first and keeps the working thread
    // waiting for the lock: none of the notices below is taken meanwhile.
    ASSERT_TRUE(SendNotice(hWnd, 0x741, "MGRSM20001", 10));
    for (int i = 0; i < 400; ++i) {
      char szSerial[16] = {};
      std::snprintf(szSerial, sizeof(szSerial), "FORGED%04d", i);
      ASSERT_TRUE(SendNotice(hWnd, 0x741, szSerial, 10)) << i;
    }
    for (const char* pszSerial : {"MGRRSA0001", "mgrrsa0001", "MgrRsa0001"}) {
      for (DWORD dwCode : {0x741u, 0x744u}) ASSERT_TRUE(SendNotice(hWnd, dwCode, pszSerial, 10));
    }
  }
  ASSERT_TRUE(markerRemoved());
  EXPECT_EQ(commandsToRsa(), nOneReload) << "not exactly one reload of the token";
}

// A flood of notices that make the manager read a real token (anyone may
// send them): what arrives while one waits or runs is served by one further
// run, and a token's runs of one kind start at least the manager's spacing
// (2 s) after the last one ended, so the flood costs a bounded number of
// token reads instead of one after the other for as long as it lasts.
// Each row: the notices sent in turn (0x741/0x744 reload, 0x742 "user PIN
// locked", 0x746 "default PIN refused"); true or forged, each run reads
// the token before it shows anything.
TEST_F(CManagerTest, AFloodOfNoticesForARealTokenCostsBoundedTokenReads) {
  constexpr ULONGLONG kReloadSpacingMs = 2000;
  struct SCase {
    const char* pszName;
    DWORD rgCodes[2];
  };
  const SCase cases[] = {
      {"reload", {0x741, 0x744}},
      {"user PIN locked", {0x742, 0x742}},
      {"default PIN refused", {0x746, 0x746}},
  };
  AddRsaAndSm2Tokens();
  ASSERT_TRUE(m_manager.Start());
  ASSERT_TRUE(WaitUntil([&] { return CMyStore().Holds(m_rsaCerts[0]); }));
  const HWND hWnd = m_manager.Window();
  const DWORD dwRsa = m_tokens[0].dwIndex;
  const DWORD dwSm2 = m_tokens[1].dwIndex;
  const auto commandsTo = [&](DWORD dwIndex) {
    const auto log = s_pServer->GetCommandLog(dwIndex);
    return log.has_value() ? log->size() : size_t{0};
  };
  // The working thread takes tasks in order: once the other token's reload
  // reached it, every notice queued before has run.
  const auto earlierTasksRan = [&] {
    EXPECT_TRUE(s_pServer->ClearCommandLog(dwSm2));
    EXPECT_TRUE(SendNotice(hWnd, 0x741, "MGRSM20001", 10));
    return WaitUntil([&] { return commandsTo(dwSm2) != 0; });
  };

  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    // What one run costs (past the spacing of any run before).
    Sleep(static_cast<DWORD>(kReloadSpacingMs));
    ASSERT_TRUE(s_pServer->ClearCommandLog(dwRsa));
    ASSERT_TRUE(SendNotice(hWnd, c.rgCodes[0], "MGRRSA0001", 10));
    ASSERT_TRUE(earlierTasksRan());
    const size_t nOneRun = commandsTo(dwRsa);
    ASSERT_GT(nOneRun, 0u);

    ASSERT_TRUE(s_pServer->ClearCommandLog(dwRsa));
    const ULONGLONG ullStart = GetTickCount64();
    int nSent = 0;
    while (GetTickCount64() - ullStart < 10000) {
      ASSERT_TRUE(SendNotice(hWnd, c.rgCodes[nSent % 2], "MGRRSA0001", 10));
      ++nSent;
      Sleep(10);
    }
    const ULONGLONG ullFlood = GetTickCount64() - ullStart;
    ASSERT_TRUE(earlierTasksRan());
    // One run at the first notice, one per spacing while the flood lasts,
    // and the one its last notices wait for.
    const size_t nBound = 2 + static_cast<size_t>(ullFlood / kReloadSpacingMs);
    const size_t nCommands = commandsTo(dwRsa);
    EXPECT_GT(nCommands, 0u) << "the flood read nothing";
    EXPECT_LE(nCommands, nOneRun * nBound)
        << nSent << " notices in " << ullFlood << " ms gave " << nCommands / nOneRun << " runs";
  }
}

// A token arrives, and another process takes the device lock the moment the
// manager's read of the new token gives it back: the window must go on
// answering (notices, the tray) while that process holds the lock, however
// long; showing the new token must not make the window wait for the lock.
TEST_F(CManagerTest, TheWindowAnswersWhileAnotherProcessHoldsTheLockAfterAnArrival) {
  AddRsaAndSm2Tokens();
  ASSERT_TRUE(m_manager.Start());
  ASSERT_TRUE(WaitUntil([&] { return CMyStore().Holds(m_rsaCerts[0]); }));
  const HWND hWnd = m_manager.Window();
  ASSERT_TRUE(Answers(hWnd));
  InitializeConfiguration(nullptr);
  const auto& late = AddToken(Identity(kRsaFamily, "MGRLATE001"));
  const auto busyAnswers = [&] {
    const auto counters = s_pServer->GetCounters(late.dwIndex);
    return counters.has_value() ? counters->cBusyAnswers : std::uint64_t{0};
  };
  const auto uBefore = busyAnswers();
  // Its first command is answered busy for some seconds: the manager reads
  // it under the lock meanwhile, and this test is waiting for the lock by
  // the time that read ends.
  ASSERT_TRUE(s_pServer->SetBusy(late.dwIndex, 8));
  SendDeviceChange(hWnd, DBT_DEVICEARRIVAL, InterfaceRecord(late.strDevicePath));
  ASSERT_TRUE(WaitUntil([&] { return busyAnswers() > uBefore; }));
  {
    const CGlobalMutexLock lock(kDeviceLockWaitMs * 3);
    ASSERT_TRUE(lock.IsHeld());
    EXPECT_TRUE(SendNotice(hWnd, 0x741, "MGRRSA0001", 10)) << "the window waits for the device lock";
    EXPECT_TRUE(Answers(hWnd));
  }
  // The token was taken in: a reload notice for it now reaches it.
  ASSERT_TRUE(s_pServer->ClearCommandLog(late.dwIndex));
  ASSERT_TRUE(WaitUntil([&] {
    SendNotice(hWnd, 0x741, "MGRLATE001", 10);
    const auto log = s_pServer->GetCommandLog(late.dwIndex);
    return log.has_value() && !log->empty();
  }));
}

// Explorer restarted while another process holds the device lock (a long
// key generation, say): the taskbar's "TaskbarCreated" makes the manager
// put its icon back, and the window goes on answering meanwhile; the
// tokens' state for the icon's balloon is read once the lock is free.
TEST_F(CManagerTest, TheWindowAnswersATaskbarRestartWhileAnotherProcessHoldsTheLock) {
  AddRsaAndSm2Tokens();
  ASSERT_TRUE(m_manager.Start());
  ASSERT_TRUE(WaitUntil([&] { return CMyStore().Holds(m_rsaCerts[0]); }));
  const HWND hWnd = m_manager.Window();
  ASSERT_TRUE(Answers(hWnd));
  InitializeConfiguration(nullptr);
  const UINT uTaskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  ASSERT_NE(uTaskbarCreated, 0u);
  {
    const CGlobalMutexLock lock(kDeviceLockWaitMs);
    ASSERT_TRUE(lock.IsHeld());
    for (int i = 0; i < 3; ++i) {
      DWORD_PTR dwResult = 0;
      EXPECT_NE(SendMessageTimeoutW(hWnd, uTaskbarCreated, 0, 0, SMTO_BLOCK, 10000, &dwResult), 0)
          << "the window waits for the device lock";
    }
    EXPECT_TRUE(Answers(hWnd));
    EXPECT_TRUE(SendNotice(hWnd, 0x741, "MGRRSA0001", 10));
  }
  // The working thread read the state after the lock came free and goes
  // on serving: a reload notice reaches the token.
  const DWORD dwRsa = m_tokens[0].dwIndex;
  ASSERT_TRUE(s_pServer->ClearCommandLog(dwRsa));
  EXPECT_TRUE(WaitUntil([&] {
    SendNotice(hWnd, 0x741, "MGRRSA0001", 10);
    const auto log = s_pServer->GetCommandLog(dwRsa);
    return log.has_value() && !log->empty();
  }));
  EXPECT_TRUE(Answers(hWnd));
}

// The exit event while the working thread is busy with reloads (each one
// inside a token command or showing the status page through the window's
// thread) and the device lock is free: the manager ends within its bounds
// and takes every certificate of this provider out.
TEST_F(CManagerTest, ExitWithReloadsInFlightLeavesNoCertificate) {
  AddRsaAndSm2Tokens();
  SetSm2Marker(true);
  ASSERT_TRUE(m_manager.Start());
  ASSERT_TRUE(WaitUntil([&] { return CMyStore().CountOfProvider() == 2; }));
  const HWND hWnd = m_manager.Window();
  ASSERT_TRUE(s_pServer->ClearCommandLog(m_tokens[0].dwIndex));
  for (int i = 0; i < 20; ++i) {
    for (const auto& token : m_tokens) {
      for (DWORD dwCode : {0x741u, 0x744u}) {
        SendNotice(hWnd, dwCode, token.identity.strSerial.data(), static_cast<DWORD>(token.identity.strSerial.size()));
      }
    }
  }
  // The first reload has reached its token.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto log = s_pServer->GetCommandLog(m_tokens[0].dwIndex);
        return log.has_value() && !log->empty();
      },
      10000));
  // Its waits for the working thread and the lock are bounded (seconds
  // each); a manager that waited for the reloads without a bound would be
  // ended by the stop when its wait runs out (exit 99), however loaded the
  // machine.
  const ULONGLONG ullStart = GetTickCount64();
  EXPECT_EQ(m_manager.Stop(120000), 0u) << "the reloads in flight kept the manager from ending";
  std::printf("[ figures ] the manager ended %llu ms after its exit event\n",
              static_cast<unsigned long long>(GetTickCount64() - ullStart));
  EXPECT_EQ(CMyStore().CountOfProvider(), 0) << "a certificate of the provider outlived the manager";
}

// The exit event while a token operation of another process holds the
// device lock: the manager ends (the lock is waited for a bounded time),
// leaving its registrations, which the next start purges.
TEST_F(CManagerTest, ExitWhileAnotherProcessHoldsTheDeviceLockEndsBounded) {
  AddRsaAndSm2Tokens();
  ASSERT_TRUE(m_manager.Start());
  // The start's own token work done first (it takes the lock too, and a
  // window thread inside it would not answer the notice below).
  ASSERT_TRUE(WaitUntil([&] { return CMyStore().Holds(m_rsaCerts[0]); }));
  ASSERT_TRUE(Answers(m_manager.Window()));
  {
    InitializeConfiguration(nullptr);
    const CGlobalMutexLock lock(kDeviceLockWaitMs);
    ASSERT_TRUE(lock.IsHeld());
    // A notice is re-checked under the lock: the working thread is then
    // inside a device operation that cannot get it.
    ASSERT_TRUE(SendNotice(m_manager.Window(), 0x741, "MGRRSA0001", 10));
    // The lock is held until the stop returns: a wait for it without a
    // bound would never end, and the stop's wait (it ends the process when
    // it runs out, exit 99) tells that from the manager's own bounded
    // waits of seconds.
    EXPECT_EQ(m_manager.Stop(120000), 0u) << "the manager waited for the lock without a bound";
    EXPECT_TRUE(CMyStore().Holds(m_rsaCerts[0])) << "unloaded without the lock";
  }
  ASSERT_TRUE(m_manager.Start());
  EXPECT_EQ(m_manager.Stop(), 0u);
  EXPECT_EQ(CMyStore().CountOfProvider(), 0);
}

}  // namespace
}  // namespace zimo::test
