// The PKCS#11 module as an application meets it: VemoPKCS11.dll loaded with
// LoadLibrary, every call through the function list from C_GetFunctionList,
// simulated tokens over the real HID path. One server per suite; each test
// adds its own tokens and removes them again, so the slot list shows only
// the test's tokens.
#pragma once

#include <gtest/gtest.h>
#include <zimo/pkcs11/P11Types.h>
#include <zimo/sim/SimTokenServer.h>
#include <zimo/test/TakenChangeSection.h>
#include <zimo/test/TokenPins.h>
#include <zimo/test/TokenServerSuite.h>
#include <zimo/test/TraceSecrets.h>

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace zimo::test {

// The loaded module: its handle and function list.
struct SModule {
  HMODULE hModule = nullptr;
  CK_FUNCTION_LIST* pList = nullptr;
};

class CModuleTest : public CTokenServerSuite<CModuleTest> {
 protected:
  static void SetUpTestSuite() {
    CTokenServerSuite::SetUpTestSuite();
    s_module.hModule = LoadLibraryW(L"VemoPKCS11.dll");
    if (s_module.hModule != nullptr) {
      const auto pfn = reinterpret_cast<CK_C_GetFunctionList>(
          reinterpret_cast<void*>(GetProcAddress(s_module.hModule, "C_GetFunctionList")));
      if (pfn != nullptr && pfn(&s_module.pList) != CKR_OK) s_module.pList = nullptr;
    }
    RegisterTraceSecretText(kUserPin, "user PIN");
    RegisterTraceSecretText(kAdminPin, "administrator PIN");
  }
  static void TearDownTestSuite() {
    if (s_module.hModule != nullptr) FreeLibrary(s_module.hModule);
    s_module = {};
    CTokenServerSuite::TearDownTestSuite();
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CTokenServerSuite::SetUp());
    ASSERT_NE(s_module.pList, nullptr) << "VemoPKCS11.dll did not load or gave no function list";
  }
  void TearDown() override {
    P()->C_Finalize(nullptr);
    for (const std::uint32_t dwIndex : m_tokens) s_pServer->RemoveToken(dwIndex);
    m_tokens.clear();
    m_takenCounts.clear();
  }

  // A run where no process can use a token's change count
  // (ZIMO_TEST_CHANGE_COUNT=taken): another program made the token's
  // section first, with default security, before the token came.
  static bool IsCountTakenRun() {
    const char* psz = std::getenv("ZIMO_TEST_CHANGE_COUNT");
    return psz != nullptr && std::strcmp(psz, "taken") == 0;
  }

  static CK_FUNCTION_LIST* P() { return s_module.pList; }

  static zimo::sim::SSimTokenIdentity Identity(BYTE byFamily = 19) {
    static unsigned s_nTokens = 0;
    zimo::sim::SSimTokenIdentity identity;
    identity.byAlgFamily = byFamily;
    // A serial number of this process's own: the token's change record is
    // a machine-wide section per serial number (CTokenChanges), and the
    // module's programs run side by side.
    identity.strSerial = "P11M" + std::to_string(GetCurrentProcessId() % 10000) + "X" + std::to_string(++s_nTokens);
    identity.strLabel = "Module bed";
    return identity;
  }

  // A new token, present at once, its administrator PIN kAdminPin; its
  // server index.
  std::uint32_t AddToken(const zimo::sim::SSimTokenIdentity& identity = Identity()) {
    if (IsCountTakenRun()) {
      constexpr DWORD kSectionSize = 4096;
      m_takenCounts.push_back(std::make_unique<CTakenChangeSection>(
          identity.strSerial, CTakenChangeSection::EOwner::DefaultSecurity, kSectionSize, std::vector<std::uint64_t>{}));
      EXPECT_TRUE(m_takenCounts.back()->Made()) << "the count's section was there before";
    }
    const auto entry = s_pServer->AddToken(identity);
    EXPECT_TRUE(entry.has_value());
    if (!entry) return 0;
    EXPECT_TRUE(s_pServer->SetPin(entry->dwIndex, AdminPinSetting()));
    m_tokens.push_back(entry->dwIndex);
    return entry->dwIndex;
  }
  void RemoveToken(std::uint32_t dwIndex) { EXPECT_TRUE(s_pServer->RemoveToken(dwIndex)); }

  // C_Initialize and the slot list.
  std::vector<CK_SLOT_ID> InitAndSlots() {
    EXPECT_EQ(P()->C_Initialize(nullptr), CKR_OK);
    return Slots();
  }
  static std::vector<CK_SLOT_ID> Slots() {
    CK_ULONG ulCount = 0;
    EXPECT_EQ(P()->C_GetSlotList(CK_TRUE, nullptr, &ulCount), CKR_OK);
    std::vector<CK_SLOT_ID> slots(ulCount);
    if (ulCount != 0) {
      EXPECT_EQ(P()->C_GetSlotList(CK_TRUE, slots.data(), &ulCount), CKR_OK);
    }
    slots.resize(ulCount);
    return slots;
  }
  static CK_SESSION_HANDLE Open(CK_SLOT_ID slot, CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION) {
    CK_SESSION_HANDLE hSession = 0;
    EXPECT_EQ(P()->C_OpenSession(slot, flags, nullptr, nullptr, &hSession), CKR_OK);
    return hSession;
  }
  static CK_RV Login(CK_SESSION_HANDLE hSession, const char* pszPin = kUserPin, CK_USER_TYPE type = CKU_USER) {
    return P()->C_Login(hSession, type, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pszPin)),
                        static_cast<CK_ULONG>(std::strlen(pszPin)));
  }
  static CK_STATE State(CK_SESSION_HANDLE hSession) {
    CK_SESSION_INFO info{};
    EXPECT_EQ(P()->C_GetSessionInfo(hSession, &info), CKR_OK);
    return info.state;
  }
  // Every handle a search with this template finds, asking n at a time.
  static std::vector<CK_OBJECT_HANDLE> FindAll(CK_SESSION_HANDLE hSession, std::vector<CK_ATTRIBUTE> tmpl,
                                              CK_ULONG n = 4) {
    std::vector<CK_OBJECT_HANDLE> found;
    EXPECT_EQ(P()->C_FindObjectsInit(hSession, tmpl.empty() ? nullptr : tmpl.data(),
                                     static_cast<CK_ULONG>(tmpl.size())),
              CKR_OK);
    for (int i = 0; i < 100; ++i) {
      std::vector<CK_OBJECT_HANDLE> part(n);
      CK_ULONG ulGot = 0;
      EXPECT_EQ(P()->C_FindObjects(hSession, part.data(), n, &ulGot), CKR_OK);
      if (ulGot == 0) break;
      found.insert(found.end(), part.begin(), part.begin() + static_cast<std::ptrdiff_t>(ulGot));
    }
    EXPECT_EQ(P()->C_FindObjectsFinal(hSession), CKR_OK);
    return found;
  }

  std::vector<std::uint32_t> m_tokens;
  // The sections taken first in a run without a count, held while the test
  // runs (its child processes meet them too).
  std::vector<std::unique_ptr<CTakenChangeSection>> m_takenCounts;

 public:
  static inline SModule s_module;
};

}  // namespace zimo::test
