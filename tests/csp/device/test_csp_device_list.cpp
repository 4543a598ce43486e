// The CSP device object's list, identity, PIN state and container cache
// against simulated tokens: loading every attached token, arrival, removal
// and reload, and the tokens the list must leave out without hiding the
// others.
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <zimo/test/OsslOracle.h>

#include <algorithm>
#include <map>

#include "DeviceHandleBed.h"

namespace zimo::test {
namespace {

using Bytes = std::vector<BYTE>;
using zimo::sim::SSimFault;
using zimo::sim::SSimPinSetting;
using zimo::sim::SSimTokenIdentity;

constexpr BYTE kInsChip = 0x04;  // device information, label (P1 1), serial number (P1 2)

// A certificate on a P-256 key: the cache parses certificates
// but never checks them against the token's key, so one serves every slot.
const Bytes& TestCertificate() {
  static const Bytes s_cert = [] {
    EVP_PKEY* pKey = EVP_EC_gen("P-256");
    Bytes der = OsslIssueCertificate(pKey, 7301, "Cache Test");
    EVP_PKEY_free(pKey);
    return der;
  }();
  return s_cert;
}

// What a container on the token gets before the test looks at the cache.
struct SContainerPlan {
  std::string strName;
  BYTE byKeySpec = 0;  // 0: an empty container
  BYTE byAlgId = ZI_ALG_SM2;
  bool bCertificate = false;
};

// Builds containers on the token through the handle's own device context
// (user PIN verified first, as the token asks for).
void MakeContainers(CDeviceHandle* pDevice, const std::vector<SContainerPlan>& plans) {
  ASSERT_NE(pDevice, nullptr);
  IDeviceOperator* pDev = pDevice->GetDeviceContext();
  ASSERT_EQ(VerifyPIN(pDev, 1, kUserPin, static_cast<BYTE>(sizeof(kUserPin) - 1)), ZI_ERR_OK);
  for (const SContainerPlan& plan : plans) {
    ASSERT_EQ(CreateContainer(pDev, plan.strName.c_str()), ZI_ERR_OK) << plan.strName;
    if (plan.byKeySpec == 0) continue;
    CAsymKeyObject* pKey = nullptr;
    ASSERT_EQ(GenerateKeyPair(pDev, plan.strName.c_str(), plan.byKeySpec, plan.byAlgId, &pKey), ZI_ERR_OK)
        << plan.strName;
    ReleaseKey(&pKey);
    if (!plan.bCertificate) continue;
    const Bytes& cert = TestCertificate();
    ASSERT_FALSE(cert.empty());
    ASSERT_EQ(ImportCert(pDev, plan.strName.c_str(), plan.byKeySpec, cert.data(), static_cast<unsigned>(cert.size())),
              ZI_ERR_OK)
        << plan.strName;
  }
}

std::vector<CDeviceHandle*> ListedDevices() {
  CDeviceHandle** ppDevices = nullptr;
  const DWORD dwCount = CDeviceHandle::GetAllDeviceHandles(&ppDevices);
  std::vector<CDeviceHandle*> devices(ppDevices, ppDevices + dwCount);
  delete[] ppDevices;
  return devices;
}

std::vector<std::string> ListedSerials() {
  std::vector<std::string> serials;
  for (CDeviceHandle* pDevice : ListedDevices()) serials.emplace_back(pDevice->GetSerialNumber());
  return serials;
}

std::vector<std::string> CachedNames(const CDeviceHandle* pDevice) {
  std::vector<std::string> names;
  for (const DeviceContainerInfo* p = pDevice->GetContainerList(); p != nullptr; p = p->pNext)
    names.emplace_back(p->szName);
  return names;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](char ch) { return (ch >= 'A' && ch <= 'Z') ? ch + 32 : ch; });
  return s;
}

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](char ch) { return (ch >= 'a' && ch <= 'z') ? ch - 32 : ch; });
  return s;
}

SSimTokenIdentity LabelledIdentity(const std::string& strLabel) {
  SSimTokenIdentity identity = BedIdentity();
  identity.strLabel = strLabel;
  return identity;
}

}  // namespace

// ---------------------------------------------------------------- loading every token

// Two and three tokens, each with its own label, PIN state and containers
// (written beforehand through a handle, then the list emptied): the load
// finds every one with what is on it.
TEST_F(CDeviceHandleTest, LoadAllDevicesListsEveryTokenWithIdentityPinStateAndContainers) {
  for (const size_t nTokens : {size_t{2}, size_t{3}}) {
    SCOPED_TRACE(nTokens);
    struct SExpected {
      std::string strLabel;
      DWORD dwPinState;
    };
    std::map<std::string, SExpected> expected;
    for (size_t i = 0; i < nTokens; ++i) {
      const std::string strLabel = "Token " + std::to_string(i + 1);
      const auto& token = AddToken(LabelledIdentity(strLabel));
      CDeviceHandle* pDevice = nullptr;
      ASSERT_EQ(CDeviceHandle::AddDevice(token.strDevicePath.c_str(), &pDevice), S_OK);
      MakeContainers(pDevice, {{"sign-" + std::to_string(i), ZI_KEY_SIGNATURE, ZI_ALG_SM2, true},
                               {"bare-" + std::to_string(i), ZI_KEY_EXCHANGE, ZI_ALG_SM2, false},
                               {"empty-" + std::to_string(i)}});
      DWORD dwPinState = DPS_USER_PIN_DEFAULT | DPS_ADMIN_PIN_DEFAULT;
      if (i == 1) {  // user PIN changed
        ASSERT_TRUE(s_pServer->SetPin(token.dwIndex, SSimPinSetting{zimo::sim::kSimPinUser, kChangedPin}));
        dwPinState = DPS_ADMIN_PIN_DEFAULT;
      } else if (i == 2) {  // user PIN blocked, still the default
        ASSERT_TRUE(
            s_pServer->SetPin(token.dwIndex, SSimPinSetting{zimo::sim::kSimPinUser, {}, zimo::sim::kSimKeep, 0}));
        dwPinState = DPS_USER_PIN_LOCKED | DPS_USER_PIN_DEFAULT | DPS_ADMIN_PIN_DEFAULT;
      }
      expected[token.identity.strSerial] = {strLabel, dwPinState};
    }
    CDeviceHandle::UnloadAllDevices();
    ASSERT_TRUE(ListedDevices().empty());

    m_trace.Clear();
    ASSERT_EQ(CDeviceHandle::LoadAllDevices(), S_OK);
    EXPECT_TRUE(m_trace.HasLine({L"Total device count(include unsupported device): " + std::to_wstring(nTokens)}));
    const auto devices = ListedDevices();
    ASSERT_EQ(devices.size(), nTokens);
    for (size_t i = 0; i < nTokens; ++i) {
      CDeviceHandle* pDevice = devices[i];
      // List order is the enumeration's, which is the order of arrival.
      EXPECT_EQ(Lower(pDevice->GetDeviceName()), Lower(m_tokens[m_tokens.size() - nTokens + i].strDevicePath));
      ASSERT_NE(pDevice->GetSerialNumber(), nullptr);
      const auto it = expected.find(pDevice->GetSerialNumber());
      ASSERT_NE(it, expected.end()) << pDevice->GetSerialNumber();
      EXPECT_STREQ(pDevice->GetTokenName(), it->second.strLabel.c_str());
      EXPECT_EQ(pDevice->GetPINState(), it->second.dwPinState);
      ASSERT_NE(pDevice->GetDeviceContext(), nullptr);

      const std::string strSuffix = std::to_string(i);
      const DeviceContainerInfo* pSign = pDevice->GetDeviceContainer(("SIGN-" + strSuffix).c_str());
      ASSERT_NE(pSign, nullptr);
      EXPECT_EQ(pSign->keys[0].dwAlgId, 0u);
      EXPECT_EQ(pSign->keys[0].pCertContext, nullptr);
      EXPECT_EQ(pSign->keys[1].dwAlgId, ZI_ALG_SM2);
      ASSERT_NE(pSign->keys[1].pCertContext, nullptr);
      EXPECT_EQ(Bytes(pSign->keys[1].pCertContext->pbCertEncoded,
                      pSign->keys[1].pCertContext->pbCertEncoded + pSign->keys[1].pCertContext->cbCertEncoded),
                TestCertificate());
      EXPECT_EQ(pSign->dwSeen, 1u);
      EXPECT_EQ(pSign->dwPendingKeySpecs, 0u);

      const DeviceContainerInfo* pBare = pDevice->GetDeviceContainer(("bare-" + strSuffix).c_str());
      ASSERT_NE(pBare, nullptr);
      EXPECT_EQ(pBare->keys[0].dwAlgId, ZI_ALG_SM2);
      EXPECT_EQ(pBare->keys[0].pCertContext, nullptr);
      EXPECT_EQ(pBare->keys[1].dwAlgId, 0u);

      const DeviceContainerInfo* pEmpty = pDevice->GetDeviceContainer(("empty-" + strSuffix).c_str());
      ASSERT_NE(pEmpty, nullptr);
      EXPECT_EQ(pEmpty->keys[0].dwAlgId, 0u);
      EXPECT_EQ(pEmpty->keys[1].dwAlgId, 0u);
      EXPECT_EQ(CachedNames(pDevice).size(), 3u);
      EXPECT_TRUE(pDevice->HasReadyContainer());
      EXPECT_STREQ(pDevice->GetDefaultContainerName(), nullptr) << "SM2 preference is clear";
    }

    // A second load refreshes the listed handles and adds none.
    ASSERT_EQ(CDeviceHandle::LoadAllDevices(), S_OK);
    EXPECT_EQ(ListedDevices(), devices);
    CDeviceHandle::UnloadAllDevices();
    for (const auto& token : m_tokens) s_pServer->RemoveToken(token.dwIndex);
    m_tokens.clear();
  }
}

// A token refused for its card OS version, first or in the middle: the
// manager alone hears of it with an empty serial number, the others are
// listed, it counts in the total and it is not a failure.
TEST_F(CDeviceHandleTest, LoadAllDevicesRefusesAnotherCosVersionAndTellsOnlyTheManager) {
  for (const size_t nPosition : {size_t{0}, size_t{1}}) {
    SCOPED_TRACE(nPosition);
    const size_t nTokens = nPosition + 2;
    std::vector<std::string> listedSerials;
    for (size_t i = 0; i < nTokens; ++i) {
      SSimTokenIdentity identity = BedIdentity();
      if (i == nPosition)
        identity.byCosMajor = 2;
      else
        listedSerials.push_back(identity.strSerial);
      AddToken(identity);
    }
    m_pNotices->Clear();
    m_trace.Clear();
    EXPECT_EQ(CDeviceHandle::LoadAllDevices(), S_OK);
    EXPECT_EQ(ListedSerials(), listedSerials);
    EXPECT_EQ(m_pNotices->Manager(), std::vector<std::string>{"749 "});
    EXPECT_TRUE(m_pNotices->Csp().empty());
    EXPECT_TRUE(m_trace.HasLine({L"Total device count(include unsupported device): " + std::to_wstring(nTokens)}));
    EXPECT_TRUE(m_trace.HasLine({L"(COS version not supported)"}));

    // AddDevice refuses it with its own result and lists nothing.
    const auto& refused = m_tokens[m_tokens.size() - nTokens + nPosition];
    CDeviceHandle* pDevice = reinterpret_cast<CDeviceHandle*>(1);
    EXPECT_EQ(CDeviceHandle::AddDevice(refused.strDevicePath.c_str(), &pDevice), CSP_E_UNSUPPORTED_COS);
    EXPECT_EQ(pDevice, reinterpret_cast<CDeviceHandle*>(1));
    EXPECT_EQ(ListedSerials(), listedSerials);
    CDeviceHandle::UnloadAllDevices();
    for (const auto& token : m_tokens) s_pServer->RemoveToken(token.dwIndex);
    m_tokens.clear();
  }
}

// A bad token in the middle of three: it is left out, the others are
// listed, and the result names the failure (a refused COS version aside).
TEST_F(CDeviceHandleTest, LoadAllDevicesSkipsABadTokenAndListsTheOthers) {
  enum class EBad { ShortSerial, LongSerial, Removed, PinStatusFails };
  for (const EBad eBad : {EBad::ShortSerial, EBad::LongSerial, EBad::Removed, EBad::PinStatusFails}) {
    SCOPED_TRACE(static_cast<int>(eBad));
    std::vector<std::string> listedSerials;
    for (size_t i = 0; i < 3; ++i) {
      SSimTokenIdentity identity = BedIdentity();
      if (i == 1 && eBad == EBad::ShortSerial) identity.strSerial = "ABC";
      if (i != 1) listedSerials.push_back(identity.strSerial);
      const auto& token = AddToken(identity);
      if (i == 1 && eBad == EBad::LongSerial) {
        ASSERT_TRUE(s_pServer->InjectFault(
            token.dwIndex, SSimFault{kInsChip, zimo::sim::kSimFaultForever, zimo::sim::ESimFault::OverlongData, 0, 1}));
      }
      if (i == 1 && eBad == EBad::Removed) {
        ASSERT_TRUE(s_pServer->RemoveOnNextCommand(token.dwIndex));
      }
      // Its serial number reads, but the new handle's refresh fails.
      if (i == 1 && eBad == EBad::PinStatusFails) {
        ASSERT_TRUE(s_pServer->InjectStatus(token.dwIndex, 0x14, 0x6F00, zimo::sim::kSimFaultForever));
      }
    }
    m_trace.Clear();
    const HRESULT hResult = CDeviceHandle::LoadAllDevices();
    EXPECT_TRUE(FAILED(hResult)) << std::hex << hResult;
    if (eBad == EBad::ShortSerial) {
      EXPECT_EQ(hResult, NTE_BAD_DATA);
    }
    EXPECT_EQ(ListedSerials(), listedSerials);
    EXPECT_TRUE(m_trace.HasLine({L"Total device count(include unsupported device): 3"}));
    CDeviceHandle::UnloadAllDevices();
    for (const auto& token : m_tokens) s_pServer->RemoveToken(token.dwIndex);
    m_tokens.clear();
  }
}

// A shorter serial number read after a longer one: the second load finds
// both listed handles again by their serial numbers and adds none.
TEST_F(CDeviceHandleTest, LoadAllDevicesMatchesAShortSerialAfterALongOne) {
  const std::string strTag = std::to_string(GetCurrentProcessId() % 10000);
  SSimTokenIdentity longSerial = BedIdentity();
  longSerial.strSerial = ("LONG" + strTag + "ABCDEFGHIJKL").substr(0, 16);
  SSimTokenIdentity shortSerial = BedIdentity();
  shortSerial.strSerial = longSerial.strSerial.substr(0, 5);
  AddToken(longSerial);
  AddToken(shortSerial);
  ASSERT_EQ(CDeviceHandle::LoadAllDevices(), S_OK);
  const auto devices = ListedDevices();
  EXPECT_EQ(ListedSerials(), (std::vector<std::string>{longSerial.strSerial, shortSerial.strSerial}));
  m_trace.Clear();
  ASSERT_EQ(CDeviceHandle::LoadAllDevices(), S_OK);
  EXPECT_EQ(ListedDevices(), devices);
  EXPECT_TRUE(m_trace.HasLine({L"Update existed device"}));
  EXPECT_FALSE(m_trace.HasLine({L"Add new device"}));
}

// A listed token whose refresh fails stays listed; the others are still
// refreshed and the failure is the result.
TEST_F(CDeviceHandleTest, LoadAllDevicesKeepsAListedTokenWhoseRefreshFails) {
  EXPECT_EQ(CDeviceHandle::LoadAllDevices(), S_OK) << "nothing present";
  EXPECT_TRUE(ListedDevices().empty());

  CDeviceHandle* pFirst = AddLoadedToken(LabelledIdentity("One"));
  CDeviceHandle* pSecond = AddLoadedToken(LabelledIdentity("Two"));
  ASSERT_NE(pFirst, nullptr);
  ASSERT_NE(pSecond, nullptr);
  ASSERT_EQ(SetTokenName(pSecond->GetDeviceContext(), "Two renamed", 11), ZI_ERR_OK);
  ASSERT_TRUE(s_pServer->InjectStatus(m_tokens[0].dwIndex, 0x14, 0x6F00, zimo::sim::kSimFaultForever));
  EXPECT_TRUE(FAILED(CDeviceHandle::LoadAllDevices()));
  ASSERT_TRUE(s_pServer->ClearFaults(m_tokens[0].dwIndex));
  EXPECT_EQ(ListedDevices(), (std::vector<CDeviceHandle*>{pFirst, pSecond}));
  EXPECT_STREQ(pSecond->GetTokenName(), "Two renamed") << "the token after the failing one was refreshed";
}

// A serial number of 3 or 17 bytes is refused on arrival as well.
TEST_F(CDeviceHandleTest, AddDeviceRefusesASerialNumberOutsideFourToSixteenBytes) {
  SSimTokenIdentity shortSerial = BedIdentity();
  shortSerial.strSerial = "ABC";
  const auto& shortToken = AddToken(shortSerial);
  CDeviceHandle* pDevice = nullptr;
  EXPECT_EQ(CDeviceHandle::AddDevice(shortToken.strDevicePath.c_str(), &pDevice), NTE_BAD_DATA);
  EXPECT_EQ(pDevice, nullptr);

  const auto& longToken = AddToken();
  ASSERT_TRUE(s_pServer->InjectFault(
      longToken.dwIndex, SSimFault{kInsChip, zimo::sim::kSimFaultForever, zimo::sim::ESimFault::OverlongData, 0, 1}));
  // The device library refuses a reply longer than the field before the
  // handle sees it; either way the token is not listed.
  EXPECT_TRUE(FAILED(CDeviceHandle::AddDevice(longToken.strDevicePath.c_str(), &pDevice)));
  EXPECT_EQ(pDevice, nullptr);
  EXPECT_TRUE(ListedDevices().empty());
  s_pServer->ClearFaults(longToken.dwIndex);
}

// ---------------------------------------------------------------- arrival, removal, reload

TEST_F(CDeviceHandleTest, AddDeviceListsOnceWhateverTheLetterCase) {
  const auto& token = AddToken();
  CDeviceHandle* pFirst = nullptr;
  ASSERT_EQ(CDeviceHandle::AddDevice(Upper(token.strDevicePath).c_str(), &pFirst), S_OK);
  ASSERT_NE(pFirst, nullptr);
  EXPECT_STREQ(pFirst->GetDeviceName(), Lower(token.strDevicePath).c_str()) << "stored lower-cased";
  EXPECT_STREQ(pFirst->GetSerialNumber(), token.identity.strSerial.c_str());

  for (const std::string& strName : {token.strDevicePath, Upper(token.strDevicePath), Lower(token.strDevicePath)}) {
    const std::uint32_t dwSeq = NextSeq(token);
    CDeviceHandle* pAgain = nullptr;
    EXPECT_EQ(CDeviceHandle::AddDevice(strName.c_str(), &pAgain), S_OK);
    EXPECT_EQ(pAgain, pFirst);
    EXPECT_TRUE(CommandsSince(token, dwSeq).empty()) << "the listed handle is returned as it is";
  }
  EXPECT_EQ(CDeviceHandle::AddDevice(token.strDevicePath.c_str(), nullptr), S_OK);
  EXPECT_EQ(ListedDevices(), std::vector<CDeviceHandle*>{pFirst});
}

TEST_F(CDeviceHandleTest, AddDeviceRefusesMissingAndOverlongNames) {
  CDeviceHandle* pDevice = nullptr;
  EXPECT_EQ(CDeviceHandle::AddDevice(nullptr, &pDevice), E_INVALIDARG);
  const auto& token = AddToken();
  // A real path padded past the name's room: refused, never cut to fit.
  std::string strLong = token.strDevicePath + std::string(300 - token.strDevicePath.size(), 'x');
  EXPECT_EQ(CDeviceHandle::AddDevice(strLong.c_str(), &pDevice), E_INVALIDARG);
  EXPECT_EQ(pDevice, nullptr);
  EXPECT_TRUE(ListedDevices().empty());
  EXPECT_TRUE(m_trace.HasLine({L"Check szDeviceName"}));
}

TEST_F(CDeviceHandleTest, RemoveDeviceTakesTheNamedHandleOnly) {
  CDeviceHandle* pFirst = AddLoadedToken();
  CDeviceHandle* pSecond = AddLoadedToken();
  ASSERT_NE(pFirst, nullptr);
  ASSERT_NE(pSecond, nullptr);
  EXPECT_EQ(CDeviceHandle::RemoveDevice(nullptr), E_INVALIDARG);
  EXPECT_EQ(CDeviceHandle::RemoveDevice("\\\\?\\hid#nothing"), NTE_NOT_FOUND);
  EXPECT_EQ(CDeviceHandle::RemoveDevice(Upper(m_tokens[0].strDevicePath).c_str()), S_OK);
  EXPECT_EQ(ListedDevices(), std::vector<CDeviceHandle*>{pSecond});
  EXPECT_EQ(CDeviceHandle::RemoveDevice(m_tokens[0].strDevicePath.c_str()), NTE_NOT_FOUND);
  EXPECT_TRUE(CDeviceHandle::IsSameDevice(pSecond, Upper(m_tokens[1].strDevicePath).c_str()));
  EXPECT_FALSE(CDeviceHandle::IsSameDevice(pSecond, m_tokens[0].strDevicePath.c_str()));
  EXPECT_FALSE(CDeviceHandle::IsSameDevice(pFirst, m_tokens[0].strDevicePath.c_str())) << "no longer listed";
}

// Which listed token has gone: the one the server unplugged; none when all
// are there (a failure with no name, never a success without one); the
// first listed when nothing is present any more.
TEST_F(CDeviceHandleTest, SearchDeviceToRemoveReportsTheTokenThatWent) {
  LPSTR pszName = reinterpret_cast<LPSTR>(1);
  EXPECT_EQ(CDeviceHandle::SearchDeviceToRemove(nullptr), E_INVALIDARG);
  EXPECT_EQ(CDeviceHandle::SearchDeviceToRemove(&pszName), NTE_NOT_FOUND) << "empty list";
  EXPECT_EQ(pszName, nullptr);

  ASSERT_NE(AddLoadedToken(), nullptr);
  ASSERT_NE(AddLoadedToken(), nullptr);
  ASSERT_NE(AddLoadedToken(), nullptr);

  pszName = reinterpret_cast<LPSTR>(1);
  EXPECT_EQ(CDeviceHandle::SearchDeviceToRemove(&pszName), NTE_NOT_FOUND);
  EXPECT_EQ(pszName, nullptr);

  ASSERT_TRUE(s_pServer->RemoveToken(m_tokens[1].dwIndex));
  ASSERT_EQ(CDeviceHandle::SearchDeviceToRemove(&pszName), S_OK);
  ASSERT_NE(pszName, nullptr);
  EXPECT_EQ(std::string(pszName), Lower(m_tokens[1].strDevicePath));
  EXPECT_EQ(CDeviceHandle::RemoveDevice(pszName), S_OK);
  delete[] pszName;

  ASSERT_TRUE(s_pServer->RemoveToken(m_tokens[0].dwIndex));
  ASSERT_TRUE(s_pServer->RemoveToken(m_tokens[2].dwIndex));
  pszName = nullptr;
  ASSERT_EQ(CDeviceHandle::SearchDeviceToRemove(&pszName), S_OK);
  ASSERT_NE(pszName, nullptr);
  EXPECT_EQ(std::string(pszName), Lower(m_tokens[0].strDevicePath)) << "the first listed";
  delete[] pszName;
}

TEST_F(CDeviceHandleTest, ReloadDevicePicksUpANewLabelAndContainer) {
  CDeviceHandle* pDevice = AddLoadedToken(LabelledIdentity("Before"));
  ASSERT_NE(pDevice, nullptr);
  EXPECT_STREQ(pDevice->GetTokenName(), "Before");
  EXPECT_EQ(pDevice->GetContainerList(), nullptr);
  const std::string strSerial = pDevice->GetSerialNumber();

  ASSERT_EQ(SetTokenName(pDevice->GetDeviceContext(), "After", 5), ZI_ERR_OK);
  MakeContainers(pDevice, {{"fresh", ZI_KEY_SIGNATURE, ZI_ALG_SM2, true}});
  EXPECT_STREQ(pDevice->GetTokenName(), "Before") << "nothing changes until the reload";

  EXPECT_EQ(CDeviceHandle::ReloadDevice(Lower(strSerial).c_str()), S_OK);
  EXPECT_STREQ(pDevice->GetTokenName(), "After");
  EXPECT_STREQ(pDevice->GetSerialNumber(), strSerial.c_str());
  const DeviceContainerInfo* pFresh = pDevice->GetDeviceContainer("fresh");
  ASSERT_NE(pFresh, nullptr);
  EXPECT_NE(pFresh->keys[1].pCertContext, nullptr);
  EXPECT_EQ(ListedDevices(), std::vector<CDeviceHandle*>{pDevice});

  EXPECT_EQ(CDeviceHandle::ReloadDevice("NOSUCHSERIAL"), NTE_NOT_FOUND);
  EXPECT_EQ(CDeviceHandle::ReloadDevice(nullptr), NTE_NOT_FOUND);
}

// ---------------------------------------------------------------- identity and PIN state

TEST_F(CDeviceHandleTest, PinStateFollowsTheTokensPins) {
  CDeviceHandle* pDevice = AddLoadedToken();
  ASSERT_NE(pDevice, nullptr);
  EXPECT_EQ(pDevice->GetPINState(), static_cast<DWORD>(DPS_USER_PIN_DEFAULT | DPS_ADMIN_PIN_DEFAULT));
  const auto& token = m_tokens.back();

  // Administrator PIN blocked (not the default), user PIN still the default.
  ASSERT_TRUE(s_pServer->SetPin(token.dwIndex, SSimPinSetting{zimo::sim::kSimPinAdmin, {}, zimo::sim::kSimKeep, 0, 0}));
  ASSERT_EQ(pDevice->UpdatePINState(), S_OK);
  EXPECT_EQ(pDevice->GetPINState(), 0x12u);

  LONG lTries = -5;
  DWORD dwStatus = 99;
  BOOL bModified = 7;
  ASSERT_EQ(pDevice->GetDevicePINInfo(0, &lTries, &dwStatus, &bModified), S_OK);
  EXPECT_EQ(lTries, 0);
  EXPECT_TRUE(bModified);
  ASSERT_EQ(pDevice->GetDevicePINInfo(1, &lTries, nullptr, &bModified), S_OK);
  EXPECT_EQ(lTries, 10);
  EXPECT_FALSE(bModified);
  EXPECT_EQ(pDevice->GetDevicePINInfo(1, nullptr, nullptr, nullptr), S_OK);

  // User PIN blocked and changed, administrator PIN fine and the default.
  ASSERT_TRUE(
      s_pServer->SetPin(token.dwIndex, SSimPinSetting{zimo::sim::kSimPinAdmin, {}, zimo::sim::kSimKeep, 10, 1}));
  ASSERT_TRUE(
      s_pServer->SetPin(token.dwIndex, SSimPinSetting{zimo::sim::kSimPinUser, kChangedPin, zimo::sim::kSimKeep, 0}));
  ASSERT_EQ(pDevice->UpdatePINState(), S_OK);
  EXPECT_EQ(pDevice->GetPINState(), static_cast<DWORD>(DPS_USER_PIN_LOCKED | DPS_ADMIN_PIN_DEFAULT));

  // A failed status read leaves the stored bits as they were.
  // (every status read fails: the device library retries once on a fresh
  // session)
  ASSERT_TRUE(s_pServer->InjectStatus(token.dwIndex, 0x14, 0x6F00, zimo::sim::kSimFaultForever));
  EXPECT_TRUE(FAILED(pDevice->UpdatePINState()));
  ASSERT_TRUE(s_pServer->ClearFaults(token.dwIndex));
  EXPECT_EQ(pDevice->GetPINState(), static_cast<DWORD>(DPS_USER_PIN_LOCKED | DPS_ADMIN_PIN_DEFAULT));
}

// A new handle starts with the configuration's selected PIN-cache time.
TEST_F(CDeviceHandleTest, NewHandleTakesTheSelectedPinCacheTime) {
  for (const LONG lTime : {LONG{-1}, LONG{0}, LONG{90000}}) {
    GlobalConfiguration.pinPolicy.lPinCacheOptions[2] = lTime;
    GlobalConfiguration.pinPolicy.dwSelectedPinCacheOption = 2;
    CDeviceHandle* pDevice = AddLoadedToken();
    ASSERT_NE(pDevice, nullptr);
    EXPECT_EQ(pDevice->GetCachePINTime(), lTime);
    EXPECT_FALSE(pDevice->HasCachedPIN());
  }
}

TEST_F(CDeviceHandleTest, IdentityReadsAndComparisons) {
  CDeviceHandle* pDevice = AddLoadedToken(LabelledIdentity("Label X"));
  ASSERT_NE(pDevice, nullptr);
  const auto& token = m_tokens.back();

  LPSTR psz = nullptr;
  ASSERT_EQ(pDevice->ReadDeviceTokenSN(&psz), S_OK);
  EXPECT_STREQ(psz, token.identity.strSerial.c_str());
  delete[] psz;
  EXPECT_TRUE(pDevice->IsSameDevice(Lower(token.identity.strSerial).c_str()));
  EXPECT_FALSE(pDevice->IsSameDevice("OTHER"));
  EXPECT_FALSE(pDevice->IsSameDevice(static_cast<LPCSTR>(nullptr)));
  EXPECT_TRUE(pDevice->IsDevice(Upper(token.strDevicePath).c_str()));
  EXPECT_FALSE(pDevice->IsDevice(nullptr));
  EXPECT_FALSE(pDevice->IsDevice((token.strDevicePath + "x").c_str()));

  ASSERT_EQ(pDevice->ReadDeviceTokenName(&psz), S_OK);
  EXPECT_STREQ(psz, "Label X");
  delete[] psz;

  // The application record after its name: id, version 1.0, 8 containers at
  // most, none made, the unlock mode (byte 8), user and administrator tries.
  const BYTE* pbyApp = pDevice->GetAppInfo();
  EXPECT_EQ(Bytes(pbyApp + 2, pbyApp + 13), (Bytes{0x01, 0x00, 0x00, 0x08, 0x00, 0x00, 1, 10, 10, 10, 10}));

  // An older token without information file answers the label read with
  // "file not found": it gets the fixed name.
  ASSERT_TRUE(s_pServer->InjectStatus(token.dwIndex, kInsChip, 0xF102, 1));
  psz = nullptr;
  ASSERT_EQ(pDevice->ReadDeviceTokenName(&psz), S_OK);
  EXPECT_STREQ(psz, "Zimo KEY");
  delete[] psz;
  EXPECT_TRUE(m_trace.HasLine({L"Token information file doesn't exist"}));

  // Another failure of the label read is a failure.
  ASSERT_TRUE(s_pServer->InjectStatus(token.dwIndex, kInsChip, 0x6F00, 1));
  psz = nullptr;
  EXPECT_TRUE(FAILED(pDevice->ReadDeviceTokenName(&psz)));
  EXPECT_EQ(psz, nullptr);
}

// ---------------------------------------------------------------- container cache

// An enumeration with nothing on the token drops every record: a list
// shorter than the five records the token can show is the whole of it, so
// a key pair made here that waits for its certificate is gone too once the
// token no longer lists its container (another process deleted it).
TEST_F(CDeviceHandleTest, ReadDeviceContainersOfAnEmptyTokenDropsEveryRecord) {
  CDeviceHandle* pDevice = AddLoadedToken();
  ASSERT_NE(pDevice, nullptr);
  MakeContainers(pDevice, {{"old-a", ZI_KEY_SIGNATURE, ZI_ALG_SM2, true}, {"old-b"}});
  ASSERT_EQ(pDevice->ReadDeviceContainers(), S_OK);
  ASSERT_EQ(CachedNames(pDevice).size(), 2u);
  ASSERT_EQ(pDevice->AddDeviceContainer("pending", CSP_KEYSPEC_EXCHANGE), S_OK);
  ASSERT_EQ(pDevice->AddDeviceContainer("OLD-B", CSP_KEYSPEC_SIGNATURE), S_OK) << "a cached one takes the bits";
  EXPECT_EQ(pDevice->GetDeviceContainer("old-b")->dwPendingKeySpecs, CSP_KEYSPEC_SIGNATURE);
  EXPECT_EQ(pDevice->UpdateDeviceContainer("nowhere", CSP_KEYSPEC_EXCHANGE), NTE_NOT_FOUND);

  ASSERT_EQ(DeleteContainer(pDevice->GetDeviceContext(), "old-a"), ZI_ERR_OK);
  ASSERT_EQ(DeleteContainer(pDevice->GetDeviceContext(), "old-b"), ZI_ERR_OK);
  m_trace.Clear();
  ASSERT_EQ(pDevice->ReadDeviceContainers(), S_OK);
  EXPECT_TRUE(m_trace.HasLine({L"No container in device"}));
  EXPECT_TRUE(CachedNames(pDevice).empty());
  EXPECT_FALSE(pDevice->HasReadyContainer());
}

// A key pair generated here (pending key specs) survives a re-read of a
// full list (five records, which may leave its container out) that does
// not show it, and goes with the first such re-read after its certificate.
TEST_F(CDeviceHandleTest, PendingKeyPairSurvivesARereadOfAFullListUntilItsCertificateArrives) {
  CDeviceHandle* pDevice = AddLoadedToken();
  ASSERT_NE(pDevice, nullptr);
  MakeContainers(pDevice, {{"listed", ZI_KEY_SIGNATURE, ZI_ALG_SM2, true}, {"listed-2"}, {"listed-3"}, {"listed-4"},
                           {"listed-5"}});
  ASSERT_EQ(pDevice->AddDeviceContainer("generated", CSP_KEYSPEC_EXCHANGE), S_OK);
  ASSERT_EQ(pDevice->AddDeviceContainer("generated", CSP_KEYSPEC_SIGNATURE), S_OK);
  EXPECT_EQ(pDevice->GetDeviceContainer("generated")->dwPendingKeySpecs, 3u);

  ASSERT_EQ(pDevice->ReadDeviceContainers(), S_OK);
  const DeviceContainerInfo* pGenerated = pDevice->GetDeviceContainer("generated");
  ASSERT_NE(pGenerated, nullptr);
  EXPECT_EQ(pGenerated->dwSeen, 0u);
  ASSERT_NE(pDevice->GetDeviceContainer("listed"), nullptr);
  ASSERT_EQ(pDevice->RefreshContainerNames(), S_OK);
  ASSERT_NE(pDevice->GetDeviceContainer("generated"), nullptr) << "the refresh keeps it as the re-read does";

  ASSERT_EQ(pDevice->UpdateDeviceContainer("GENERATED", CSP_KEYSPEC_EXCHANGE), S_OK);
  ASSERT_EQ(pDevice->ReadDeviceContainers(), S_OK);
  ASSERT_NE(pDevice->GetDeviceContainer("generated"), nullptr) << "key spec 2 still waits";
  ASSERT_EQ(pDevice->UpdateDeviceContainer("generated", CSP_KEYSPEC_SIGNATURE), S_OK);
  ASSERT_EQ(pDevice->ReadDeviceContainers(), S_OK);
  EXPECT_EQ(pDevice->GetDeviceContainer("generated"), nullptr);
  auto names = CachedNames(pDevice);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"listed", "listed-2", "listed-3", "listed-4", "listed-5"}));
}

// A record waiting for its certificate outlives a full list only while its
// container is the one made: once a program deleted it, the first full list
// read after drops it, also where no shorter list was read in between (the
// place another program filled at once). A container past the five, which
// is still there, keeps its record.
TEST_F(CDeviceHandleTest, PendingKeyPairGoesBehindAFullListOnceItsContainerWasDeleted) {
  struct SCase {
    const char* pszWhat;
    bool bDeleted;  // deleted by the flat API before a fifth fills the list
    bool bKept;
  };
  const SCase cases[] = {{"deleted, its place filled", true, false}, {"past the five, still there", false, true}};
  CDeviceHandle* pDevice = AddLoadedToken();
  ASSERT_NE(pDevice, nullptr);
  for (const SCase& one : cases) {
    SCOPED_TRACE(one.pszWhat);
    MakeContainers(pDevice, {{"listed-1"}, {"listed-2"}, {"listed-3"}, {"listed-4"}, {"mine"}});
    ASSERT_EQ(pDevice->ReadDeviceContainers(), S_OK);
    ASSERT_EQ(pDevice->AddDeviceContainer("mine", CSP_KEYSPEC_SIGNATURE), S_OK);
    ASSERT_NE(pDevice->GetDeviceContainer("mine")->llStamp, 0u) << "the making stamped it";
    IDeviceOperator* pDev = pDevice->GetDeviceContext();
    if (one.bDeleted) {
      ASSERT_EQ(DeleteContainer(pDev, "mine"), ZI_ERR_OK);
    }
    // A fifth (or, where "mine" stays, a sixth the list does not show).
    ASSERT_EQ(CreateContainer(pDev, "listed-5"), ZI_ERR_OK);
    ASSERT_EQ(pDevice->ReadDeviceContainers(), S_OK);
    EXPECT_EQ(pDevice->GetDeviceContainer("mine") != nullptr, one.bKept);
    ASSERT_EQ(pDevice->RefreshContainerNames(), S_OK);
    EXPECT_EQ(pDevice->GetDeviceContainer("mine") != nullptr, one.bKept) << "the refresh judges as the re-read";
    for (const char* psz : {"listed-1", "listed-2", "listed-3", "listed-4", "listed-5", "mine"}) {
      DeleteContainer(pDev, psz);
    }
  }
}

// One running index across tokens: a token with fewer records takes its
// count off and answers FALSE.
TEST_F(CDeviceHandleTest, QueryContainerNameRunsOneIndexAcrossTokens) {
  CDeviceHandle* pDevice = AddLoadedToken();
  ASSERT_NE(pDevice, nullptr);
  for (const char* psz : {"first", "second", "third"}) ASSERT_EQ(pDevice->AddDeviceContainer(psz, 1), S_OK);
  char szName[CSP_CONTAINER_NAME_CHARS] = {};
  DWORD dwIndex = 5;
  EXPECT_FALSE(pDevice->QueryContainerName(&dwIndex, szName));
  EXPECT_EQ(dwIndex, 2u);
  struct SCase {
    DWORD dwIndex;
    const char* pszName;
  };
  for (const SCase& c : {SCase{0, "third"}, SCase{1, "second"}, SCase{2, "first"}}) {
    dwIndex = c.dwIndex;
    EXPECT_TRUE(pDevice->QueryContainerName(&dwIndex, szName));
    EXPECT_EQ(dwIndex, 0u);
    EXPECT_STREQ(szName, c.pszName);
  }
  EXPECT_TRUE(pDevice->QueryContainer("SECOND"));
  EXPECT_FALSE(pDevice->QueryContainer("fourth"));
  EXPECT_FALSE(pDevice->QueryContainer(nullptr));

  // A name longer than the record is cut to 127 bytes and ended.
  const std::string strLong(200, 'n');
  ASSERT_EQ(pDevice->AddDeviceContainer(strLong.c_str(), 1), S_OK);
  dwIndex = 0;
  ASSERT_TRUE(pDevice->QueryContainerName(&dwIndex, szName));
  EXPECT_EQ(std::string(szName), strLong.substr(0, CSP_CONTAINER_NAME_CHARS - 1));
}

// The default container: the first certificate on an SM2 key with the
// preference set, the first on another key with it clear. An SM-family
// token holds both SM2 and RSA key pairs.
TEST_F(CDeviceHandleTest, DefaultContainerFollowsTheSm2Preference) {
  CDeviceHandle* pDevice = AddLoadedToken();
  ASSERT_NE(pDevice, nullptr);
  // Records go in at the head in enumeration order: "sm2-cert" (made last)
  // comes first in the walk.
  MakeContainers(pDevice, {{"rsa-cert", ZI_KEY_EXCHANGE, ZI_ALG_RSA1024, true},
                           {"rsa-nocert", ZI_KEY_SIGNATURE, ZI_ALG_RSA1024, false},
                           {"sm2-cert", ZI_KEY_SIGNATURE, ZI_ALG_SM2, true}});
  ASSERT_EQ(pDevice->ReadDeviceContainers(), S_OK);
  char szName[CSP_CONTAINER_NAME_CHARS] = {};
  DWORD dwIndex = 0;
  ASSERT_TRUE(pDevice->QueryContainerName(&dwIndex, szName));
  ASSERT_STREQ(szName, "sm2-cert");
  ASSERT_EQ(pDevice->GetDeviceContainer("rsa-cert")->keys[0].dwAlgId, ZI_ALG_RSA1024);
  ASSERT_EQ(pDevice->GetDeviceContainer("sm2-cert")->keys[1].dwAlgId, ZI_ALG_SM2);

  GlobalConfiguration.features.dwPreferSM2DefaultContainer = 0;
  EXPECT_STREQ(pDevice->GetDefaultContainerName(), "rsa-cert");
  GlobalConfiguration.features.dwPreferSM2DefaultContainer = 1;
  EXPECT_STREQ(pDevice->GetDefaultContainerName(), "sm2-cert");
}

// A certificate the platform cannot parse leaves its record without keys;
// a record is still made for the container.
TEST_F(CDeviceHandleTest, UnparsableCertificateLeavesTheRecordWithoutKeys) {
  CDeviceHandle* pDevice = AddLoadedToken();
  ASSERT_NE(pDevice, nullptr);
  MakeContainers(pDevice, {{"broken", ZI_KEY_EXCHANGE, ZI_ALG_SM2, false}});
  const BYTE rgbJunk[] = {0x30, 0x82, 0x00, 0x04, 0x02, 0x02, 0x01, 0x05};  // a SEQUENCE, not a certificate
  ASSERT_EQ(ImportCert(pDevice->GetDeviceContext(), "broken", ZI_KEY_EXCHANGE, rgbJunk, sizeof(rgbJunk)), ZI_ERR_OK);
  ASSERT_EQ(pDevice->ReadDeviceContainers(), S_OK);
  const DeviceContainerInfo* pBroken = pDevice->GetDeviceContainer("broken");
  ASSERT_NE(pBroken, nullptr);
  EXPECT_EQ(pBroken->keys[0].dwAlgId, 0u);
  EXPECT_EQ(pBroken->keys[0].pCertContext, nullptr);
  EXPECT_TRUE(m_trace.HasLine({L"CertCreateCertificateContext (AT_KEYEXCHANGE) failed"}));
}

}  // namespace zimo::test
