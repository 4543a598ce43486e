// The PIN page inside a real CryptSignHash, in real windows under Xvfb:
// advapi32 loads the registered provider through the shell, the token
// answers the signature with "PIN required", and the provider asks in its
// own popup. A driver thread acts as the user with real input (SendInput);
// the page's picture is compared with the dialog tests' references, and
// OpenSSL checks every signature against the exported public key.
#include <windows.h>
#include <wincrypt.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zimo/sim/SimTokenServer.h>
#include <zimo/test/DialogDriver.h>
#include <zimo/test/OsslBlobs.h>
#include <zimo/test/ProviderRegistration.h>
#include <zimo/test/ProviderSuite.h>
#include <zimo/test/ScreenPicture.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#ifndef ZIMO_DLG_PICTURE_REF_DIR
#error ZIMO_DLG_PICTURE_REF_DIR must name the folder of the reference pictures
#endif

namespace zimo::test {
namespace {

using Bytes = std::vector<BYTE>;

constexpr char kPin[] = "804917";
constexpr char kContainer[] = "sign-dlg";
constexpr DWORD kCancelled = 0x8010006E;
// The provider's vendor parameters (as an application passes them).
constexpr DWORD kParamCleanPin = 81;
constexpr DWORD kParamFallbackPin = 82;

const Bytes kDocument = [] {
  const std::string s = "Signed after the owner typed the PIN.\n";
  return Bytes(s.begin(), s.end());
}();

using CUser = CDialogUser;

// Watches for a dialog that should not come; one that does is cancelled,
// so the call under test ends.
class CNoDialogExpected {
 public:
  CNoDialogExpected()
      : m_thread([this] {
          while (!m_bStop) {
            if (HWND hWnd = FindOwnDialog()) {
              m_bSeen = true;
              if ((hWnd = WaitForDialog(5000)) != nullptr) ClickCancel(hWnd);
              return;
            }
            Sleep(20);
          }
        }) {}
  ~CNoDialogExpected() { Stop(); }
  bool Seen() {
    Stop();
    return m_bSeen;
  }

 private:
  void Stop() {
    m_bStop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  std::atomic<bool> m_bStop{false};
  std::atomic<bool> m_bSeen{false};
  std::thread m_thread;
};

class CSignDialogsTest : public CProviderSuite<CSignDialogsTest> {
 protected:
  static void SetUpTestSuite() {
    KeepTokenShimsLoaded();
    CProviderSuite::SetUpTestSuite();
    if (s_pServer == nullptr) return;
    zimo::sim::SSimTokenIdentity identity;
    identity.strSerial = "SG" + std::to_string(GetCurrentProcessId() % 10000);
    const auto entry = s_pServer->AddToken(identity);
    if (entry.has_value()) s_token = *entry;
    Gdiplus::GdiplusStartupInput input;
    Gdiplus::GdiplusStartup(&s_uGdiplus, &input, nullptr);
  }
  static void TearDownTestSuite() {
    if (s_pServer != nullptr) s_pServer->RemoveToken(s_token.dwIndex);
    CProviderSuite::TearDownTestSuite();
    Gdiplus::GdiplusShutdown(s_uGdiplus);
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CProviderSuite::SetUp());
    ASSERT_FALSE(s_token.strDevicePath.empty());
    SetCursorPos(1200, 1000);
    if (s_publicKey.empty()) {
      ASSERT_NO_FATAL_FAILURE(MakeKeyPair());
    }
    ASSERT_TRUE(CryptAcquireContextA(&m_hProv, kContainer, kProviderName, PROV_RSA_FULL, 0))
        << std::hex << GetLastError();
    // Each test starts with no PIN cached and none verified on the token;
    // a cancel holds the next request off for a second.
    const BYTE byUnused = 0;
    ASSERT_TRUE(CryptSetProvParam(m_hProv, kParamCleanPin, &byUnused, 0)) << std::hex << GetLastError();
    Sleep(1500);
  }
  void TearDown() override {
    if (m_hProv != 0) CryptReleaseContext(m_hProv, 0);
  }

  // The container and its RSA signature key pair, made once with the
  // fallback PIN, which is taken away again: from then on only the owner
  // can give the PIN.
  static void MakeKeyPair() {
    HCRYPTPROV hEphemeral = 0;
    ASSERT_TRUE(CryptAcquireContextA(&hEphemeral, nullptr, kProviderName, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    ASSERT_TRUE(CryptSetProvParam(hEphemeral, kParamFallbackPin, reinterpret_cast<const BYTE*>(kPin), 0));
    HCRYPTPROV hProv = 0;
    ASSERT_TRUE(CryptAcquireContextA(&hProv, kContainer, kProviderName, PROV_RSA_FULL, CRYPT_NEWKEYSET))
        << std::hex << GetLastError();
    HCRYPTKEY hKey = 0;
    ASSERT_TRUE(CryptGenKey(hProv, AT_SIGNATURE, 1024u << 16, &hKey)) << std::hex << GetLastError();
    DWORD cb = 0;
    ASSERT_TRUE(CryptExportKey(hKey, 0, PUBLICKEYBLOB, 0, nullptr, &cb));
    Bytes blob(cb);
    ASSERT_TRUE(CryptExportKey(hKey, 0, PUBLICKEYBLOB, 0, blob.data(), &cb));
    blob.resize(cb);
    CryptDestroyKey(hKey);
    CryptReleaseContext(hProv, 0);
    ASSERT_TRUE(CryptSetProvParam(hEphemeral, kParamFallbackPin, reinterpret_cast<const BYTE*>(""), 0));
    CryptReleaseContext(hEphemeral, 0);
    s_publicKey = blob;
  }

  // A signature over the document with the container's signature key;
  // empty with the last error kept when it fails.
  Bytes Sign(DWORD* pdwError) {
    *pdwError = 0;
    HCRYPTHASH hHash = 0;
    if (!CryptCreateHash(m_hProv, CALG_SHA_256, 0, 0, &hHash) ||
        !CryptHashData(hHash, kDocument.data(), static_cast<DWORD>(kDocument.size()), 0)) {
      *pdwError = GetLastError();
      return {};
    }
    Bytes sig(1024);
    DWORD cb = static_cast<DWORD>(sig.size());
    const BOOL bSigned = CryptSignHashA(hHash, AT_SIGNATURE, nullptr, 0, sig.data(), &cb);
    *pdwError = bSigned ? 0 : GetLastError();
    CryptDestroyHash(hHash);
    if (!bSigned) return {};
    sig.resize(cb);
    return sig;
  }
  static bool OpenSslAccepts(const Bytes& sig) {
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    EVP_Digest(kDocument.data(), kDocument.size(), digest.data(), &n, EVP_sha256(), nullptr);
    digest.resize(n);
    return OsslRsaVerifiesDigest(s_publicKey, EVP_sha256(), digest, sig);
  }

  static inline zimo::sim::SSimTokenEntry s_token{};
  static inline Bytes s_publicKey;
  static inline ULONG_PTR s_uGdiplus = 0;
  HCRYPTPROV m_hProv = 0;
};

TEST_F(CSignDialogsTest, TheTypedPinSignsAndTheNextSignatureAsksNothing) {
  ASSERT_TRUE(s_pServer->ClearCommandLog(s_token.dwIndex));
  CUser user([](HWND hWnd) {
    ExpectLooksLikeReference(hWnd, "pin_page_en.png");
    TypeText(kPin);
    PressKey(VK_RETURN);
  });
  DWORD dwError = 0;
  const Bytes sig = Sign(&dwError);
  EXPECT_TRUE(user.SawDialog());
  ASSERT_EQ(sig.size(), 128u) << std::hex << dwError;
  EXPECT_TRUE(OpenSslAccepts(sig));

  // The token asked for the PIN in answer to the signature command.
  const auto log = s_pServer->GetCommandLog(s_token.dwIndex);
  ASSERT_TRUE(log.has_value());
  const auto asked = std::find_if(log->begin(), log->end(), [](const auto& r) { return r.wSw == 0x6982; });
  ASSERT_NE(asked, log->end());
  const BYTE bySignIns = asked->byIns;

  // The shipped configuration keeps the PIN for the process's life: when
  // the token asks again, the kept PIN answers and nobody is asked.
  ASSERT_TRUE(s_pServer->InjectStatus(s_token.dwIndex, bySignIns, 0x6982, 1));
  CNoDialogExpected none;
  const Bytes again = Sign(&dwError);
  EXPECT_FALSE(none.Seen());
  ASSERT_EQ(again.size(), 128u) << std::hex << dwError;
  EXPECT_TRUE(OpenSslAccepts(again));
  const auto status = s_pServer->GetTokenStatus(s_token.dwIndex);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->cPendingFaults, 0u);
}

TEST_F(CSignDialogsTest, CancelFailsTheSignatureWithCancelledByUser) {
  CUser user([](HWND hWnd) {
    TypeText("12");
    ClickCancel(hWnd);
  });
  DWORD dwError = 0;
  const Bytes sig = Sign(&dwError);
  EXPECT_TRUE(user.SawDialog());
  EXPECT_TRUE(sig.empty());
  EXPECT_EQ(dwError, kCancelled);
}

TEST_F(CSignDialogsTest, AWrongPinAsksAgainWithTheRetryTextAndTheRightOneSigns) {
  CUser user([](HWND) {
    TypeText("111111");
    PressKey(VK_RETURN);
    // The dialog closes and a new one asks again, in red with the tries
    // left.
    WaitFor([] { return FindOwnDialog() == nullptr; });
    HWND hWnd = WaitForDialog();
    ASSERT_NE(hWnd, nullptr);
    ExpectLooksLikeReference(hWnd, "pin_page_retry_en.png");
    TypeText(kPin);
    PressKey(VK_RETURN);
  });
  DWORD dwError = 0;
  const Bytes sig = Sign(&dwError);
  EXPECT_TRUE(user.SawDialog());
  ASSERT_EQ(sig.size(), 128u) << std::hex << dwError;
  EXPECT_TRUE(OpenSslAccepts(sig));
}

}  // namespace
}  // namespace zimo::test
