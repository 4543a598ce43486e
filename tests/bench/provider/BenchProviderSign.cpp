// bench_provider_sign: signatures per second through CryptoAPI (advapi32,
// the shell, the CSP's frame and core, the device object, the flat API, HID,
// the simulated token) side by side with the same signatures made through
// the flat API linked into this program, in one run, for SM2 and RSA-2048;
// then the provider's share of the time and the APDUs each warm signature
// sends either way.
//
// One provider signature is CryptCreateHash, CryptSetHashParam(HP_HASHVAL),
// CryptSignHash and CryptDestroyHash; one flat signature is HashInit,
// HashSet, SignHash and ReleaseHash: both sign a ready digest with a key
// pair already on the token. Run it under Wine from the build's bin folder.
#include <benchmark/benchmark.h>
#include <zimo/ZiMiddleware.h>
#include <zimo/sim/SimTokenServer.h>
#include <zimo/test/BenchRates.h>
#include <zimo/test/ProviderRegistration.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;
using zimo::sim::CSimTokenServer;

constexpr char kUserPin[] = "804917";
constexpr ALG_ID kCalgSm3 = 0x800F;
constexpr ALG_ID kCalgSm2Sign = 0x3E00;

struct SState {
  CSimTokenServer* pServer = nullptr;
  std::uint32_t dwProviderToken = 0;
  std::uint32_t dwFlatToken = 0;
  HCRYPTPROV hSm2 = 0;
  HCRYPTPROV hRsa = 0;
  IDeviceOperator* pDev = nullptr;
  CAsymKeyObject* pSm2 = nullptr;
  CAsymKeyObject* pRsa = nullptr;
};
SState g;

const Bytes kDigest(32, 0x5A);

bool SignProviderOnce(HCRYPTPROV hProv, ALG_ID algHash, DWORD dwSigLen) {
  HCRYPTHASH hHash = 0;
  BYTE rgbSignature[256];
  DWORD cb = dwSigLen;
  bool ok = CryptCreateHash(hProv, algHash, 0, 0, &hHash) != FALSE &&
            CryptSetHashParam(hHash, HP_HASHVAL, kDigest.data(), 0) != FALSE &&
            CryptSignHashA(hHash, AT_SIGNATURE, nullptr, 0, rgbSignature, &cb) != FALSE && cb == dwSigLen;
  if (hHash != 0) ok = CryptDestroyHash(hHash) != FALSE && ok;
  return ok;
}

bool SignFlatOnce(CAsymKeyObject* pKey, BYTE byHashID) {
  BYTE rgbSignature[256];
  CHashObject* pHash = nullptr;
  unsigned nSignature = sizeof(rgbSignature);
  HRESULT hr = HashInit(nullptr, 0, nullptr, byHashID, &pHash);
  if (hr == ZI_ERR_OK) hr = HashSet(pHash, kDigest.data(), static_cast<unsigned>(kDigest.size()));
  if (hr == ZI_ERR_OK) hr = SignHash(pKey, pHash, rgbSignature, &nSignature);
  if (pHash != nullptr) ReleaseHash(&pHash);
  return hr == ZI_ERR_OK;
}

// The hash handle alone (create, set the value, destroy): the part of a
// provider signature that does not sign.
bool HashOnlyOnce(HCRYPTPROV hProv, ALG_ID algHash) {
  HCRYPTHASH hHash = 0;
  bool ok = CryptCreateHash(hProv, algHash, 0, 0, &hHash) != FALSE &&
            CryptSetHashParam(hHash, HP_HASHVAL, kDigest.data(), 0) != FALSE;
  if (hHash != 0) ok = CryptDestroyHash(hHash) != FALSE && ok;
  return ok;
}

bool Sm2HashOnly() { return HashOnlyOnce(g.hSm2, kCalgSm3); }
bool RsaHashOnly() { return HashOnlyOnce(g.hRsa, CALG_SHA_256); }
// The flat API called the way the provider's device object calls it for
// one signature: the container's key opened, a hash bound to the container
// (SM3 starts from the key's Z value), the signing form with a callback,
// both released. The provider's own share is what it adds to this.
HRESULT NoCallback(DWORD, void*, void*) { return ZI_ERR_OK; }

bool SignFlatAsProviderOnce(const char* pszContainer, BYTE byHashID) {
  BYTE byAlg = 0;
  CAsymKeyObject* pKey = nullptr;
  CHashObject* pHash = nullptr;
  BYTE rgbSignature[256];
  unsigned nSignature = sizeof(rgbSignature);
  int nContext = 0;
  HRESULT hr = GetUserKey(g.pDev, pszContainer, ZI_KEY_SIGNATURE, &byAlg, &pKey);
  if (hr == ZI_ERR_OK) hr = HashInit(g.pDev, 2, pszContainer, byHashID, &pHash);
  if (hr == ZI_ERR_OK) hr = HashSet(pHash, kDigest.data(), static_cast<unsigned>(kDigest.size()));
  if (hr == ZI_ERR_OK) hr = SignHashEx(pKey, pHash, rgbSignature, &nSignature, &NoCallback, &nContext);
  if (pHash != nullptr) ReleaseHash(&pHash);
  if (pKey != nullptr) ReleaseKey(&pKey);
  return hr == ZI_ERR_OK;
}

bool Sm2FlatAsProvider() { return SignFlatAsProviderOnce("flat-sm2", ZI_ALG_SM3); }
bool RsaFlatAsProvider() { return SignFlatAsProviderOnce("flat-rsa", ZI_ALG_SHA256); }
bool Sm2Provider() { return SignProviderOnce(g.hSm2, kCalgSm3, 64); }
bool RsaProvider() { return SignProviderOnce(g.hRsa, CALG_SHA_256, 256); }
bool Sm2Flat() { return SignFlatOnce(g.pSm2, ZI_ALG_SM3); }
bool RsaFlat() { return SignFlatOnce(g.pRsa, ZI_ALG_SHA256); }

template <bool (*Once)()>
void Run(benchmark::State& state) {
  for (auto _ : state) {
    if (!Once()) {
      state.SkipWithError("signature failed");
      break;
    }
  }
}

BENCHMARK(Run<Sm2Provider>)->Name("Sm2Provider")->MinTime(3.0)->UseRealTime();
BENCHMARK(Run<Sm2Flat>)->Name("Sm2Flat")->MinTime(3.0)->UseRealTime();
BENCHMARK(Run<RsaProvider>)->Name("RsaProvider")->MinTime(3.0)->UseRealTime();
BENCHMARK(Run<RsaFlat>)->Name("RsaFlat")->MinTime(3.0)->UseRealTime();
BENCHMARK(Run<Sm2FlatAsProvider>)->Name("Sm2FlatAsProvider")->MinTime(3.0)->UseRealTime();
BENCHMARK(Run<RsaFlatAsProvider>)->Name("RsaFlatAsProvider")->MinTime(3.0)->UseRealTime();
BENCHMARK(Run<Sm2HashOnly>)->Name("Sm2ProviderHashOnly")->MinTime(1.0)->UseRealTime();
BENCHMARK(Run<RsaHashOnly>)->Name("RsaProviderHashOnly")->MinTime(1.0)->UseRealTime();

double Rate(const zimo::test::CRateReporter& reporter, const char* pszName) {
  for (const auto& [strName, dRate] : reporter.m_rates) {
    if (strName == pszName || strName.rfind(std::string(pszName) + "/", 0) == 0) return dRate;
  }
  return 0.0;
}

// The commands a token logged while fn ran n times (after one warm-up).
double ApdusPerCall(std::uint32_t dwToken, bool (*fn)(), int n) {
  if (!fn()) return -1;
  const auto before = g.pServer->GetTokenStatus(dwToken);
  for (int i = 0; i < n; ++i) {
    if (!fn()) return -1;
  }
  const auto after = g.pServer->GetTokenStatus(dwToken);
  if (!before || !after) return -1;
  return static_cast<double>(after->dwNextSeq - before->dwNextSeq) / n;
}

bool Fail(const char* pszWhat) {
  std::fprintf(stderr, "bench_provider_sign: %s failed (0x%08lX)\n", pszWhat, static_cast<unsigned long>(GetLastError()));
  return false;
}

HCRYPTPROV ProviderKey(const char* pszContainer, ALG_ID algKey, DWORD dwBits) {
  HCRYPTPROV hProv = 0;
  HCRYPTKEY hKey = 0;
  if (!CryptAcquireContextA(&hProv, pszContainer, zimo::test::kProviderName, PROV_RSA_FULL, CRYPT_NEWKEYSET) ||
      !CryptGenKey(hProv, algKey, dwBits << 16, &hKey)) {
    return 0;
  }
  CryptDestroyKey(hKey);
  return hProv;
}

bool SetUp(CSimTokenServer& server, HCRYPTPROV* phKeeper) {
  g.pServer = &server;
  zimo::test::KeepTokenShimsLoaded();
  zimo::sim::SSimTokenIdentity identity;
  identity.strSerial = "BENCH-SIGN-CSP";
  const auto providerToken = server.AddToken(identity);
  if (!providerToken) return Fail("adding the provider's token");
  g.dwProviderToken = providerToken->dwIndex;
  std::string strError;
  if (!zimo::test::RegisterProvider(&strError)) {
    std::fprintf(stderr, "bench_provider_sign: %s\n", strError.c_str());
    return false;
  }
  // The keeper context keeps the provider loaded; the fallback PIN answers
  // the token without a dialog.
  if (!CryptAcquireContextA(phKeeper, nullptr, zimo::test::kProviderName, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT) ||
      !CryptSetProvParam(*phKeeper, 82, reinterpret_cast<const BYTE*>(kUserPin), 0)) {
    return Fail("the keeper context");
  }
  if ((g.hSm2 = ProviderKey("bench-sm2", kCalgSm2Sign, 256)) == 0) return Fail("the provider's SM2 key");
  if ((g.hRsa = ProviderKey("bench-rsa", CALG_RSA_SIGN, 2048)) == 0) return Fail("the provider's RSA key");

  // The flat API's own token, added after the provider has loaded its tokens
  // so that each side talks to a token of its own.
  identity.strSerial = "BENCH-SIGN-FLAT";
  const auto flatToken = server.AddToken(identity);
  if (!flatToken) return Fail("adding the flat token");
  g.dwFlatToken = flatToken->dwIndex;
  if (OpenDevice(ZI_DRV_HID, flatToken->strDevicePath.c_str(), 0, &g.pDev) != ZI_ERR_OK ||
      VerifyPIN(g.pDev, 1, kUserPin, sizeof(kUserPin) - 1) != ZI_ERR_OK) {
    return Fail("opening the flat token");
  }
  const struct {
    const char* pszName;
    BYTE byAlgID;
    CAsymKeyObject** ppKey;
  } keys[] = {{"flat-sm2", ZI_ALG_SM2, &g.pSm2}, {"flat-rsa", ZI_ALG_RSA2048, &g.pRsa}};
  for (const auto& k : keys) {
    if (CreateContainer(g.pDev, k.pszName) != ZI_ERR_OK ||
        GenerateKeyPair(g.pDev, k.pszName, ZI_KEY_SIGNATURE, k.byAlgID, k.ppKey) != ZI_ERR_OK) {
      return Fail("the flat keys");
    }
  }
  return true;
}

void PrintShare(const char* pszWhat, double dProviderRate, double dFlatRate) {
  if (dProviderRate <= 0 || dFlatRate <= 0) {
    std::printf("  %-40s n/a\n", pszWhat);
    return;
  }
  const double dProvider = 1.0 / dProviderRate;
  const double dFlat = 1.0 / dFlatRate;
  std::printf("  %-40s %6.2f %% of the flat time  (%.1f us over %.1f us)\n", pszWhat,
              100.0 * (dProvider - dFlat) / dFlat, 1e6 * (dProvider - dFlat), 1e6 * dFlat);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  CSimTokenServer server;
  if (!server.Start()) {
    std::fprintf(stderr, "bench_provider_sign: the token server did not start\n");
    return 1;
  }
  HCRYPTPROV hKeeper = 0;
  if (!SetUp(server, &hKeeper)) return 1;
  zimo::test::CRateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nSignatures per second (one run, two tokens of one simulator)\n");
  for (const char* pszName :
       {"Sm2Provider", "Sm2Flat", "Sm2FlatAsProvider", "RsaProvider", "RsaFlat", "RsaFlatAsProvider",
        "Sm2ProviderHashOnly", "RsaProviderHashOnly"}) {
    std::printf("  %-40s %10.1f/s\n", pszName, Rate(reporter, pszName));
  }
  std::printf("\nThe provider's share (goal < 5 %% of the flat-API time)\n");
  PrintShare("SM2 through CryptoAPI", Rate(reporter, "Sm2Provider"), Rate(reporter, "Sm2Flat"));
  PrintShare("RSA-2048 through CryptoAPI", Rate(reporter, "RsaProvider"), Rate(reporter, "RsaFlat"));
  std::printf("\nThe provider's share over the flat API called as the provider calls it\n");
  PrintShare("SM2 through CryptoAPI", Rate(reporter, "Sm2Provider"), Rate(reporter, "Sm2FlatAsProvider"));
  PrintShare("RSA-2048 through CryptoAPI", Rate(reporter, "RsaProvider"), Rate(reporter, "RsaFlatAsProvider"));
  std::printf("\nAPDUs per warm signature (goal: one, as through the flat API)\n");
  const struct {
    const char* pszName;
    std::uint32_t dwToken;
    bool (*fn)();
  } counts[] = {{"SM2 through CryptoAPI", g.dwProviderToken, &Sm2Provider},
                {"SM2 through the flat API", g.dwFlatToken, &Sm2Flat},
                {"RSA-2048 through CryptoAPI", g.dwProviderToken, &RsaProvider},
                {"RSA-2048 through the flat API", g.dwFlatToken, &RsaFlat},
                {"SM2, flat API as the provider calls it", g.dwFlatToken, &Sm2FlatAsProvider},
                {"RSA-2048, flat API as the provider calls it", g.dwFlatToken, &RsaFlatAsProvider},
                {"SM3 hash handle alone (no signature)", g.dwProviderToken, &Sm2HashOnly},
                {"SHA-256 hash handle alone (no signature)", g.dwProviderToken, &RsaHashOnly}};
  for (const auto& c : counts) std::printf("  %-40s %6.2f\n", c.pszName, ApdusPerCall(c.dwToken, c.fn, 20));

  ReleaseKey(&g.pSm2);
  ReleaseKey(&g.pRsa);
  CloseDevice(&g.pDev);
  CryptReleaseContext(g.hSm2, 0);
  CryptReleaseContext(g.hRsa, 0);
  CryptReleaseContext(hKeeper, 0);
  return 0;
}
