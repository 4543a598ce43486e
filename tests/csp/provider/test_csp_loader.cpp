// CryptoAPI's own loader: the provider registered by name in the system,
// advapi32 loads the shell from the system directory, the shell loads the
// CSP beside it, and every call travels through both.
#include <windows.h>
#include <wincrypt.h>
#include <gtest/gtest.h>
#include <zimo/sim/SimTokenServer.h>
#include <zimo/test/ProviderRegistration.h>
#include <zimo/test/ProviderSuite.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace zimo::test {
namespace {

// Checks that the registered provider can be reached through CryptoAPI by name, first without a
// token, then with one, then from several threads at once. Each test acquires contexts by provider
// name and compares return values and last errors with what an application would see. Where a
// token takes part, AddToken puts it on the simulated server, and the server's command log shows
// whether a call really reached it. TearDown removes the tokens that AddToken recorded.
class CLoaderTest : public CProviderSuite<CLoaderTest> {
 protected:
  static void SetUpTestSuite() {
    KeepTokenShimsLoaded();
    CProviderSuite::SetUpTestSuite();
  }
  void TearDown() override {
    for (const auto& token : m_tokens) s_pServer->RemoveToken(token.dwIndex);
  }
  const zimo::sim::SSimTokenEntry& AddToken() {
    zimo::sim::SSimTokenIdentity identity;
    // The count restarts at 0 for each test, so process 12345 uses LD2345X0 again; TearDown has
    // removed the earlier token by then.
    identity.strSerial = "LD" + std::to_string(GetCurrentProcessId() % 10000) + "X" + std::to_string(m_tokens.size());
    identity.strLabel = "Provider token";
    const auto entry = s_pServer->AddToken(identity);
    EXPECT_TRUE(entry.has_value()) << "the simulated-token server refused the token";
    // An entry is stored even after a refusal, so the reference returned stays valid to use. A
    // further AddToken may move the vector's storage and end that validity.
    m_tokens.push_back(entry.value_or(zimo::sim::SSimTokenEntry{}));
    return m_tokens.back();
  }
  // Counts the commands with instruction byte 0x50 from dwSeq onwards. A log that cannot be read
  // counts as zero.
  std::size_t RandomCommandsSince(const zimo::sim::SSimTokenEntry& token, std::uint32_t dwSeq) {
    const auto log = s_pServer->GetCommandLog(token.dwIndex, dwSeq).value_or(std::vector<zimo::sim::SSimCommandRecord>{});
    return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [](const auto& r) { return r.byIns == 0x50; }));
  }
  std::uint32_t NextSeq(const zimo::sim::SSimTokenEntry& token) {
    const auto status = s_pServer->GetTokenStatus(token.dwIndex);
    return status ? status->dwNextSeq : 0;
  }
  static bool IsLoaded(const wchar_t* pszFile) {
    wchar_t sz[MAX_PATH] = {};
    GetSystemDirectoryW(sz, MAX_PATH);
    // The full path is compared, so a module of the same name from another directory does not
    // count, and the query itself loads nothing.
    return GetModuleHandleW((std::wstring(sz) + L"\\" + pszFile).c_str()) != nullptr;
  }

  std::vector<zimo::sim::SSimTokenEntry> m_tokens;
};

TEST_F(CLoaderTest, AnEphemeralContextByProviderNameNarrowAndWide) {
  HCRYPTPROV hProv = 0;
  ASSERT_TRUE(CryptAcquireContextA(&hProv, nullptr, kProviderName, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
      << std::hex << GetLastError();
  EXPECT_TRUE(IsLoaded(kShellFileName));
  EXPECT_TRUE(IsLoaded(kCspFileName));
  char szName[128] = {};
  DWORD cb = sizeof(szName);
  ASSERT_TRUE(CryptGetProvParam(hProv, PP_NAME, reinterpret_cast<BYTE*>(szName), &cb, 0));
  EXPECT_STREQ(szName, kProviderName);
  // "More data" reaches the caller as ERROR_MORE_DATA.
  cb = 5;
  // Five bytes cannot hold a PROV_ENUMALGS record, which takes 32.
  EXPECT_FALSE(CryptGetProvParam(hProv, PP_ENUMALGS, reinterpret_cast<BYTE*>(szName), &cb, CRYPT_FIRST));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  // Random numbers from the OS generator: there is no token.
  BYTE rgb[32] = {};
  ASSERT_TRUE(CryptGenRandom(hProv, sizeof(rgb), rgb));
  EXPECT_NE(std::count(rgb, rgb + sizeof(rgb), 0), 32);
  // A vendor parameter passes through CryptoAPI untouched.
  EXPECT_TRUE(CryptSetProvParam(hProv, 82, reinterpret_cast<const BYTE*>("804917"), 0));
  EXPECT_TRUE(CryptReleaseContext(hProv, 0));

  HCRYPTPROV hWide = 0;
  ASSERT_TRUE(CryptAcquireContextW(&hWide, nullptr, kProviderNameW, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
      << std::hex << GetLastError();
  DWORD dwVersion = 0;
  cb = sizeof(dwVersion);
  ASSERT_TRUE(CryptGetProvParam(hWide, PP_VERSION, reinterpret_cast<BYTE*>(&dwVersion), &cb, 0));
  // 6.0.1.2: the third part in the top byte, then the fourth, first, second.
  EXPECT_EQ(dwVersion, 0x01020600u);
  EXPECT_TRUE(CryptReleaseContext(hWide, 0));
}

TEST_F(CLoaderTest, ATokenContextCreatedEnumeratedAndRandomFromTheToken) {
  const auto& token = AddToken();
  HCRYPTPROV hEphemeral = 0;
  ASSERT_TRUE(CryptAcquireContextA(&hEphemeral, nullptr, kProviderName, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  // The fallback PIN answers the token's PIN request (no dialog here).
  ASSERT_TRUE(CryptSetProvParam(hEphemeral, 82, reinterpret_cast<const BYTE*>("804917"), 0));

  HCRYPTPROV hProv = 0;
  // The name carries no device path, so the choice of token is left to the provider; this test
  // adds just one.
  ASSERT_TRUE(CryptAcquireContextA(&hProv, "loader-ctr", kProviderName, PROV_RSA_FULL, CRYPT_NEWKEYSET))
      << std::hex << GetLastError();
  char szName[128] = {};
  DWORD cb = sizeof(szName);
  ASSERT_TRUE(CryptGetProvParam(hProv, PP_CONTAINER, reinterpret_cast<BYTE*>(szName), &cb, 0));
  EXPECT_STREQ(szName, "loader-ctr");

  // Taken after the container exists, so that commands sent while creating it are not counted.
  const std::uint32_t dwSeq = NextSeq(token);
  BYTE rgb[48] = {};
  ASSERT_TRUE(CryptGenRandom(hProv, sizeof(rgb), rgb));
  // Three commands for 48 bytes means 16 bytes per command.
  EXPECT_EQ(RandomCommandsSince(token, dwSeq), 3u);

  std::vector<std::string> names;
  for (DWORD dwFlags = CRYPT_FIRST;; dwFlags = 0) {
    // The call overwrites cb with the length of the name, so the full size is set again each
    // round.
    cb = sizeof(szName);
    if (!CryptGetProvParam(hEphemeral, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(szName), &cb, dwFlags)) break;
    names.push_back(szName);
  }
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  EXPECT_EQ(names, std::vector<std::string>{"loader-ctr"});

  // The container's own context is closed before the container is deleted.
  EXPECT_TRUE(CryptReleaseContext(hProv, 0));
  HCRYPTPROV hDeleted = 0;
  // Deleting yields no usable context, so hDeleted is not released.
  EXPECT_TRUE(CryptAcquireContextA(&hDeleted, "loader-ctr", kProviderName, PROV_RSA_FULL, CRYPT_DELETEKEYSET))
      << std::hex << GetLastError();
  EXPECT_TRUE(CryptReleaseContext(hEphemeral, 0));
}

TEST_F(CLoaderTest, TwoThreadsAcquireAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> nOk{0};
  for (int i = 0; i < 4; ++i) {
    // The threads share only the atomic counter and a failed acquire just leaves it lower; the
    // check runs after all have been joined.
    threads.emplace_back([&] {
      HCRYPTPROV hProv = 0;
      if (CryptAcquireContextA(&hProv, nullptr, kProviderName, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
        ++nOk;
        CryptReleaseContext(hProv, 0);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(nOk.load(), 4);
}

}  // namespace
}  // namespace zimo::test
