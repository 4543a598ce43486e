// bench_provider_sign: signatures per second through CryptoAPI (advapi32,
// the shell, the CSP's frame and core, the device object, the flat API, HID,
// the simulated token) against the same signatures made through the flat API
// linked into this program, for SM2 and RSA-2048; the two alternated in
// rounds in one run (zimo/test/BenchShare.h), on the same token with the
// same key, so that both send the token the same command. Then the APDUs
// each warm signature sends either way, and one made in a context acquired
// for it by name.
//
// One provider signature is CryptCreateHash, CryptSetHashParam(HP_HASHVAL),
// CryptSignHash and CryptDestroyHash; one bare flat signature is HashInit,
// HashSet, SignHash and ReleaseHash with the container's key opened once.
// The flat API's own device handle and the provider's take turns at the
// token's secure channel: the first command after a switch sets up a new
// session key, once a block of calls. Last, the provider against the bare
// flat signature inside the four device-lock cycles the provider's frame
// takes (one for each CryptoAPI call: the wait for the named mutex and its
// release, on the handle the process keeps open): what remains between the
// two is the provider's own code. Last, what the provider's check of the
// container and key pair where a signature acts costs: the reads of the
// token's shared change count it makes, timed alone. Run it under Wine from
// the build's bin folder.
#include <zimo/CSPConfiguration.h>
#include <zimo/CSPDeviceLock.h>
#include <zimo/CTokenChanges.h>
#include <zimo/SoftCrypto.h>
#include <zimo/ZiMiddleware.h>
#include <zimo/sim/SimTokenServer.h>
#include <zimo/test/BenchGoal.h>
#include <zimo/test/BenchShare.h>
#include <zimo/test/ProviderRegistration.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;
using zimo::sim::CSimTokenServer;

constexpr char kUserPin[] = "804917";
constexpr ALG_ID kCalgSm3 = 0x800F;
constexpr ALG_ID kCalgSm2Sign = 0x3E00;
// A signature through CryptoAPI runs at this part of the bare flat API's
// rate or more, per cent.
constexpr double kGoalPercent = 95;

struct SState {
  CSimTokenServer* pServer = nullptr;
  std::uint32_t dwToken = 0;
  HCRYPTPROV hSm2 = 0;
  HCRYPTPROV hRsa = 0;
  IDeviceOperator* pDev = nullptr;
  CAsymKeyObject* pSm2 = nullptr;
  CAsymKeyObject* pRsa = nullptr;
  // The SM2 key's Z value, made once from its public point as the device
  // object makes it from the point it keeps with its container list.
  BYTE rgbSm2Z[32] = {};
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

// Each PIN verification gives the token a new code that the next key
// command must carry: after the provider's handle verified, the flat API's
// handle verifies again (once a block of calls, as the provider does after
// it).
constexpr HRESULT kSecurityStatus = static_cast<HRESULT>(0x80006982);

template <typename Fn>
HRESULT WithVerifiedPin(Fn fn) {
  HRESULT hr = fn();
  if (hr == kSecurityStatus && VerifyPIN(g.pDev, 1, kUserPin, sizeof(kUserPin) - 1) == ZI_ERR_OK) hr = fn();
  return hr;
}

bool SignFlatOnce(CAsymKeyObject* pKey, BYTE byHashID) {
  BYTE rgbSignature[256];
  CHashObject* pHash = nullptr;
  unsigned nSignature = sizeof(rgbSignature);
  HRESULT hr = HashInit(nullptr, 0, nullptr, byHashID, &pHash);
  if (hr == ZI_ERR_OK) hr = HashSet(pHash, kDigest.data(), static_cast<unsigned>(kDigest.size()));
  if (hr == ZI_ERR_OK) hr = WithVerifiedPin([&] { return SignHash(pKey, pHash, rgbSignature, &nSignature); });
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
// one signature: the container's key opened, a host hash (SM3 started from
// the key's Z value made from the point the device object keeps, so that
// both paths send the token the same one command), the signing form with a
// callback, both released. The provider's own share is what it adds to
// this.
HRESULT NoCallback(DWORD, void*, void*) { return ZI_ERR_OK; }

bool SignFlatAsProviderOnce(const char* pszContainer, BYTE byHashID) {
  BYTE byAlg = 0;
  CAsymKeyObject* pKey = nullptr;
  CHashObject* pHash = nullptr;
  BYTE rgbSignature[256];
  unsigned nSignature = sizeof(rgbSignature);
  int nContext = 0;
  constexpr BYTE kHashOnHost = 2;
  HRESULT hr = GetUserKey(g.pDev, pszContainer, ZI_KEY_SIGNATURE, &byAlg, &pKey);
  if (hr == ZI_ERR_OK && byHashID == ZI_ALG_SM3) {
    hr = HashInit(nullptr, kHashOnHost, nullptr, byHashID, &pHash);
    if (hr == ZI_ERR_OK) hr = HashUpdate(pHash, g.rgbSm2Z, sizeof(g.rgbSm2Z));
  } else if (hr == ZI_ERR_OK) {
    hr = HashInit(g.pDev, kHashOnHost, pszContainer, byHashID, &pHash);
  }
  if (hr == ZI_ERR_OK) hr = HashSet(pHash, kDigest.data(), static_cast<unsigned>(kDigest.size()));
  if (hr == ZI_ERR_OK) {
    hr = WithVerifiedPin([&] { return SignHashEx(pKey, pHash, rgbSignature, &nSignature, &NoCallback, &nContext); });
  }
  if (pHash != nullptr) ReleaseHash(&pHash);
  if (pKey != nullptr) ReleaseKey(&pKey);
  return hr == ZI_ERR_OK;
}

// A signature in a context of its own, as an application that acquires
// the container for each signature makes it: while no process changed the
// token, the acquisition by name asks the token nothing (the device object
// reads the token's shared change count instead of its list).
bool Sm2OwnContext() {
  HCRYPTPROV hProv = 0;
  if (!CryptAcquireContextA(&hProv, "bench-sm2", zimo::test::kProviderName, PROV_RSA_FULL, CRYPT_SILENT)) return false;
  const bool ok = SignProviderOnce(hProv, kCalgSm3, 64);
  return CryptReleaseContext(hProv, 0) != FALSE && ok;
}

bool Sm2FlatAsProvider() { return SignFlatAsProviderOnce("bench-sm2", ZI_ALG_SM3); }
bool RsaFlatAsProvider() { return SignFlatAsProviderOnce("bench-rsa", ZI_ALG_SHA256); }
bool Sm2Provider() { return SignProviderOnce(g.hSm2, kCalgSm3, 64); }
bool RsaProvider() { return SignProviderOnce(g.hRsa, CALG_SHA_256, 256); }
bool Sm2Flat() { return SignFlatOnce(g.pSm2, ZI_ALG_SM3); }
bool RsaFlat() { return SignFlatOnce(g.pRsa, ZI_ALG_SHA256); }

// The bare flat signature inside the device-lock cycles that the provider's
// frame takes for the four CryptoAPI calls of a signature (the third around
// the signature itself), on the provider's own lock: what a provider whose
// own code cost nothing would reach. The provider's rate against this one
// is what the provider spends beyond the lock every provider call takes.
template <bool (*Sign)()>
bool InFrameLocks() {
  { const CGlobalMutexLock createHash; }
  { const CGlobalMutexLock setHashValue; }
  bool ok = false;
  {
    const CGlobalMutexLock signHash;
    ok = Sign();
  }
  { const CGlobalMutexLock destroyHash; }
  return ok;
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

// What one check where a signature acts reads, nanoseconds (the median of
// blocks of checks): the provider checks before the token signs and again
// after, each time the token's change count (once for the question whether
// it is open, once with each stamp read), the container's stamp and the
// signature pair's stamp, on the section of the token's serial number; no
// token command and no hold of the token's mutex. 0 when the section
// cannot be opened.
double ActCheckNs() {
  const char* const pszSerial = "BENCH-SIGN-CSP";
  const std::unique_ptr<CTokenChanges> pChanges = CTokenChanges::Open(pszSerial, 14);
  if (!pChanges) return 0;
  constexpr int kBlocks = 9;
  constexpr int kChecks = 200000;
  volatile std::uint64_t llSink = 0;
  LARGE_INTEGER qpcFrequency{};
  QueryPerformanceFrequency(&qpcFrequency);
  std::vector<double> blocks;
  for (int nBlock = 0; nBlock < kBlocks; ++nBlock) {
    LARGE_INTEGER qpcStart{};
    LARGE_INTEGER qpcEnd{};
    QueryPerformanceCounter(&qpcStart);
    for (int i = 0; i < kChecks; ++i) {
      std::uint64_t ll = pChanges->Count() + pChanges->Count();
      ll += pChanges->Count() + pChanges->ContainerStamp("bench-sm2");
      ll += pChanges->Count() + pChanges->KeyPairStamp("bench-sm2", 2);
      llSink = llSink + ll;
    }
    QueryPerformanceCounter(&qpcEnd);
    blocks.push_back(1e9 * static_cast<double>(qpcEnd.QuadPart - qpcStart.QuadPart) /
                     static_cast<double>(qpcFrequency.QuadPart) / kChecks);
  }
  std::nth_element(blocks.begin(), blocks.begin() + kBlocks / 2, blocks.end());
  return blocks[kBlocks / 2];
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
  g.dwToken = providerToken->dwIndex;
  // The device lock's name carries the configuration's instance identifier.
  ResetConfiguration();
  InitializeConfiguration(nullptr);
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

  // The flat API's own handle on the same token, with the provider's keys.
  if (OpenDevice(ZI_DRV_HID, providerToken->strDevicePath.c_str(), 0, &g.pDev) != ZI_ERR_OK ||
      VerifyPIN(g.pDev, 1, kUserPin, sizeof(kUserPin) - 1) != ZI_ERR_OK) {
    return Fail("opening the token through the flat API");
  }
  BYTE byAlg = 0;
  if (GetUserKey(g.pDev, "bench-sm2", ZI_KEY_SIGNATURE, &byAlg, &g.pSm2) != ZI_ERR_OK ||
      GetUserKey(g.pDev, "bench-rsa", ZI_KEY_SIGNATURE, &byAlg, &g.pRsa) != ZI_ERR_OK) {
    return Fail("the provider's keys through the flat API");
  }
  ZI_SM2_PUBLIC_KEY point{};
  unsigned nPoint = sizeof(point);
  if (ExportPublicKey(g.pDev, "bench-sm2", ZI_KEY_SIGNATURE, &byAlg, reinterpret_cast<BYTE*>(&point), &nPoint) !=
          ZI_ERR_OK ||
      SM2_GetZVal(point.X, g.rgbSm2Z) != S_OK) {
    return Fail("the SM2 key's Z value");
  }
  return true;
}

// The provider's signature rate as a part of the flat API's, from the
// alternated rounds, against its goal.
void PrintRatePart(const char* pszWhat, const zimo::test::SShareFigures& f, double dGoal) {
  const double dPart = f.dWholeUs > 0 ? 100.0 * f.dPartUs / f.dWholeUs : 0.0;
  std::printf("  %-40s %6.1f/s against %6.1f/s: %5.1f %% of the flat API's rate (goal >= %.0f %%: %s)\n", pszWhat,
              1e6 / f.dWholeUs, 1e6 / f.dPartUs, dPart, dGoal, dPart >= dGoal ? "met" : "not met");
  const std::string strFigure = std::string("CSP: ") + pszWhat + ", rate as a part of the bare flat API's";
  const std::string strGoal = ">= " + std::to_string(static_cast<int>(dGoal)) + " %";
  zimo::test::PrintGoal(strFigure.c_str(), strGoal.c_str(), dPart >= dGoal,
                        "%.1f %% (%.0f/s against %.0f/s; extra CPU %.0f us a signature)", dPart, 1e6 / f.dWholeUs,
                        1e6 / f.dPartUs, f.dExtraCpuUs);
}

}  // namespace

int main(int argc, char** argv) {
  const zimo::test::SShareOptions options = zimo::test::ParseShareFlags(&argc, argv);
  CSimTokenServer server;
  if (!server.Start()) {
    std::fprintf(stderr, "bench_provider_sign: the token server did not start\n");
    return 1;
  }
  HCRYPTPROV hKeeper = 0;
  if (!SetUp(server, &hKeeper)) return 1;

  struct SPair {
    const char* pszWhat;
    bool (*pfnProvider)();
    bool (*pfnFlat)();
    double dGoal;  // the provider's rate as a part of the flat API's, per cent; 0: none
  };
  const SPair kPairs[] = {
      {"SM2 through CryptoAPI", Sm2Provider, Sm2Flat, kGoalPercent},
      {"RSA-2048 through CryptoAPI", RsaProvider, RsaFlat, kGoalPercent},
      {"SM2 over the flat API as the provider calls it", Sm2Provider, Sm2FlatAsProvider, 0},
      {"RSA-2048 over the flat API as the provider calls it", RsaProvider, RsaFlatAsProvider, 0},
      {"SM2 over the flat API in the frame's four device-lock cycles", Sm2Provider, InFrameLocks<Sm2Flat>, 0},
      {"RSA-2048 over the flat API in the frame's four device-lock cycles", RsaProvider, InFrameLocks<RsaFlat>, 0},
  };
  std::printf("The provider's share of a signature over the flat API's, alternated on one token and key\n");
  std::vector<zimo::test::SShareFigures> figures(std::size(kPairs));
  for (std::size_t i = 0; i < std::size(kPairs); ++i) {
    if (!zimo::test::MeasureShare(figures[i], kPairs[i].pfnProvider, kPairs[i].pfnFlat, options)) {
      std::printf("  %-40s a signature failed\n", kPairs[i].pszWhat);
      figures[i] = {};
      continue;
    }
    zimo::test::PrintShare(kPairs[i].pszWhat, figures[i]);
  }
  std::printf("\nSignatures per second over all rounds (calls over each path's summed time)\n");
  for (std::size_t i = 0; i < std::size(kPairs); ++i) {
    if (figures[i].dWholeUs <= 0) continue;
    if (kPairs[i].dGoal > 0) {
      PrintRatePart(kPairs[i].pszWhat, figures[i], kPairs[i].dGoal);
    } else {
      std::printf("  %-40s %6.1f/s against %6.1f/s\n", kPairs[i].pszWhat, 1e6 / figures[i].dWholeUs,
                  1e6 / figures[i].dPartUs);
      // The reference is the pair's own flat path (called as the provider
      // calls it, or inside the frame's lock cycles), not the bare flat API.
      const std::string strFigure =
          std::string("CSP: ") + kPairs[i].pszWhat + ", the provider's rate as a part of that path's";
      zimo::test::PrintFigure(strFigure.c_str(), "%.1f %% (%.0f/s against %.0f/s; extra CPU %.0f us a signature)",
                              100.0 * figures[i].dPartUs / figures[i].dWholeUs, 1e6 / figures[i].dWholeUs,
                              1e6 / figures[i].dPartUs, figures[i].dExtraCpuUs);
    }
  }
  std::printf("\nAPDUs per warm signature (goal: one, as through the flat API)\n");
  const struct {
    const char* pszName;
    bool (*fn)();
  } counts[] = {{"SM2 through CryptoAPI", &Sm2Provider},
                {"SM2 through the flat API", &Sm2Flat},
                {"SM2, own context acquired by name", &Sm2OwnContext},
                {"RSA-2048 through CryptoAPI", &RsaProvider},
                {"RSA-2048 through the flat API", &RsaFlat},
                {"SM2, flat API as the provider calls it", &Sm2FlatAsProvider},
                {"RSA-2048, flat API as the provider calls it", &RsaFlatAsProvider},
                {"SM3 hash handle alone (no signature)", &Sm2HashOnly},
                {"SHA-256 hash handle alone (no signature)", &RsaHashOnly}};
  for (const auto& c : counts) {
    const double dApdus = ApdusPerCall(g.dwToken, c.fn, 20);
    std::printf("  %-40s %6.2f\n", c.pszName, dApdus);
    if (c.fn == &Sm2Provider) {
      zimo::test::PrintGoal("CSP: token commands per warm SM2 signature", "1", dApdus > 0 && dApdus <= 1.0, "%.2f",
                            dApdus);
    } else if (c.fn == &Sm2OwnContext) {
      zimo::test::PrintGoal("CSP: token commands per SM2 signature in a context acquired for it by name", "1",
                            dApdus > 0 && dApdus <= 1.0, "%.2f", dApdus);
    }
  }

  std::printf("\nThe check where a signature acts (two a signature)\n");
  const double dCheckNs = ActCheckNs();
  if (dCheckNs <= 0 || figures[0].dWholeUs <= 0) {
    std::printf("  the token's change count could not be opened, or the SM2 rounds failed\n");
  } else {
    const double dShare = 100.0 * 2 * dCheckNs / (1000.0 * figures[0].dWholeUs);
    std::printf("  %.1f ns a check, %.5f %% of an SM2 signature through CryptoAPI (%.0f us)\n", dCheckNs, dShare,
                figures[0].dWholeUs);
    zimo::test::PrintGoal("CSP: check where a signature acts, share of an SM2 signature through CryptoAPI", "<= 1 %",
                          dShare <= 1.0, "%.5f %% (two checks, %.1f ns each, against %.0f us a signature)", dShare,
                          dCheckNs, figures[0].dWholeUs);
  }

  ReleaseKey(&g.pSm2);
  ReleaseKey(&g.pRsa);
  CloseDevice(&g.pDev);
  CryptReleaseContext(g.hSm2, 0);
  CryptReleaseContext(g.hRsa, 0);
  CryptReleaseContext(hKeeper, 0);
  return 0;
}
