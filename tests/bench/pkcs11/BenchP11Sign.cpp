// bench_p11_sign: signatures per second through the PKCS#11 module
// (VemoPKCS11.dll loaded as applications load it, C_SignInit + C_Sign) and
// the module's own share of one: a key of the same kind on a second
// simulated token signed through the flat API (hash object, digest,
// SignHash), the two alternated in rounds in one process (BenchShare.h). SM2 signs a 32-byte
// digest (CKM_SM2_SIGN_DIGEST), RSA-2048 a SHA-256 DigestInfo (CKM_RSA_PKCS),
// so both paths send the token the same work.
// Run it under Wine from the build's bin folder.
#include <zimo/ZiMiddleware.h>
#include <zimo/pkcs11/P11Types.h>
#include <zimo/sim/SimTokenServer.h>
#include <zimo/test/BenchShare.h>

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

constexpr char kUserPin[] = "804917";

struct SBench {
  zimo::sim::CSimTokenServer* pServer = nullptr;
  std::uint32_t dwModuleToken = 0;
  std::uint32_t dwFlatToken = 0;
  CK_FUNCTION_LIST* p = nullptr;
  CK_SESSION_HANDLE hSession = 0;
  CK_OBJECT_HANDLE hSm2 = 0;
  CK_OBJECT_HANDLE hRsa = 0;
  IDeviceOperator* pDev = nullptr;
  CAsymKeyObject* pSm2 = nullptr;
  CAsymKeyObject* pRsa = nullptr;
};
SBench g;

const Bytes kDigest(32, 0x5A);
// SHA-256 DigestInfo of kDigest.
const Bytes kDigestInfo = [] {
  Bytes b = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  b.insert(b.end(), kDigest.begin(), kDigest.end());
  return b;
}();

CK_RV g_rvLast = CKR_OK;

bool ModuleSign(CK_MECHANISM_TYPE ulMech, CK_OBJECT_HANDLE hKey, const Bytes& input) {
  CK_MECHANISM mech{ulMech, nullptr, 0};
  BYTE rgbSignature[256];
  CK_ULONG ul = sizeof(rgbSignature);
  g_rvLast = g.p->C_SignInit(g.hSession, &mech, hKey);
  if (g_rvLast == CKR_OK) {
    g_rvLast = g.p->C_Sign(g.hSession, const_cast<BYTE*>(input.data()), static_cast<CK_ULONG>(input.size()),
                           rgbSignature, &ul);
  }
  return g_rvLast == CKR_OK;
}

bool FlatSign(CAsymKeyObject* pKey, BYTE byHashID) {
  BYTE rgbSignature[256];
  CHashObject* pHash = nullptr;
  unsigned nSignature = sizeof(rgbSignature);
  HRESULT hr = HashInit(nullptr, 0, nullptr, byHashID, &pHash);
  if (hr == ZI_ERR_OK) hr = HashSet(pHash, kDigest.data(), static_cast<unsigned>(kDigest.size()));
  if (hr == ZI_ERR_OK) hr = SignHash(pKey, pHash, rgbSignature, &nSignature);
  if (pHash != nullptr) ReleaseHash(&pHash);
  return hr == ZI_ERR_OK;
}

bool Fail(const char* pszWhat, unsigned long ulCode) {
  std::fprintf(stderr, "bench_p11_sign: %s failed (%08lX)\n", pszWhat, ulCode);
  return false;
}

bool GenerateKeyPair(bool bSm2, const char* pszId, CK_OBJECT_HANDLE* phPri) {
  CK_OBJECT_CLASS ulPub = CKO_PUBLIC_KEY, ulPri = CKO_PRIVATE_KEY;
  CK_KEY_TYPE ulType = bSm2 ? CKK_SM2 : CKK_RSA;
  CK_ULONG ulBits = bSm2 ? 256 : 2048;
  CK_BBOOL bTrue = CK_TRUE;
  const CK_ULONG ulIdLen = static_cast<CK_ULONG>(std::strlen(pszId));
  CK_ATTRIBUTE pub[] = {{CKA_CLASS, &ulPub, sizeof(ulPub)},
                        {CKA_KEY_TYPE, &ulType, sizeof(ulType)},
                        {CKA_TOKEN, &bTrue, sizeof(bTrue)},
                        {bSm2 ? CKA_SM2_BITS_LENGTH : CKA_MODULUS_BITS, &ulBits, sizeof(ulBits)},
                        {CKA_ID, const_cast<char*>(pszId), ulIdLen}};
  CK_ATTRIBUTE pri[] = {{CKA_CLASS, &ulPri, sizeof(ulPri)},
                        {CKA_KEY_TYPE, &ulType, sizeof(ulType)},
                        {CKA_TOKEN, &bTrue, sizeof(bTrue)},
                        {CKA_PRIVATE, &bTrue, sizeof(bTrue)},
                        {CKA_ID, const_cast<char*>(pszId), ulIdLen}};
  CK_MECHANISM mech{bSm2 ? CKM_SM2_KEY_PAIR_GEN : CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE hPub = 0;
  const CK_RV rv = g.p->C_GenerateKeyPair(g.hSession, &mech, pub, 5, pri, 5, &hPub, phPri);
  return rv == CKR_OK || Fail("C_GenerateKeyPair", rv);
}

bool SetUpModule() {
  HMODULE hModule = LoadLibraryW(L"VemoPKCS11.dll");
  if (hModule == nullptr) return Fail("LoadLibrary VemoPKCS11.dll", GetLastError());
  const auto pfn = reinterpret_cast<CK_C_GetFunctionList>(
      reinterpret_cast<void*>(GetProcAddress(hModule, "C_GetFunctionList")));
  if (pfn == nullptr || pfn(&g.p) != CKR_OK) return Fail("C_GetFunctionList", 0);
  CK_RV rv = g.p->C_Initialize(nullptr);
  if (rv != CKR_OK) return Fail("C_Initialize", rv);
  CK_SLOT_ID slot = 0;
  CK_ULONG ulSlots = 1;
  rv = g.p->C_GetSlotList(CK_TRUE, &slot, &ulSlots);
  if (rv != CKR_OK || ulSlots != 1) return Fail("C_GetSlotList", rv);
  rv = g.p->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &g.hSession);
  if (rv != CKR_OK) return Fail("C_OpenSession", rv);
  rv = g.p->C_Login(g.hSession, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kUserPin)),
                    sizeof(kUserPin) - 1);
  if (rv != CKR_OK) return Fail("C_Login", rv);
  if (!GenerateKeyPair(true, "bench-sm2#1", &g.hSm2) || !GenerateKeyPair(false, "bench-rsa#1", &g.hRsa)) return false;
  return true;
}

// The flat API's token: a second one (two device handles on one token would
// take turns at its secure channel), with keys of the same kinds.
bool SetUpFlat(const std::string& strDevicePath) {
  HRESULT hr = OpenDevice(ZI_DRV_HID, strDevicePath.c_str(), 0, &g.pDev);
  if (hr != ZI_ERR_OK) return Fail("OpenDevice", static_cast<unsigned long>(hr));
  if ((hr = VerifyPIN(g.pDev, 1, kUserPin, sizeof(kUserPin) - 1)) != ZI_ERR_OK) {
    return Fail("VerifyPIN", static_cast<unsigned long>(hr));
  }
  const struct {
    const char* pszName;
    BYTE byAlgID;
    CAsymKeyObject** ppKey;
  } keys[] = {{"flat-sm2", ZI_ALG_SM2, &g.pSm2}, {"flat-rsa", ZI_ALG_RSA2048, &g.pRsa}};
  for (const auto& k : keys) {
    if ((hr = CreateContainer(g.pDev, k.pszName)) != ZI_ERR_OK) return Fail("CreateContainer", static_cast<unsigned long>(hr));
    if ((hr = GenerateKeyPair(g.pDev, k.pszName, ZI_KEY_SIGNATURE, k.byAlgID, k.ppKey)) != ZI_ERR_OK) {
      return Fail("GenerateKeyPair", static_cast<unsigned long>(hr));
    }
  }
  return true;
}

void Report(const char* pszWhat, bool (*fnModule)(), bool (*fnFlat)(), const zimo::test::SShareOptions& options) {
  if (!fnModule() || !fnFlat()) {
    std::printf("  %-38s failed: %s (CK_RV 0x%lX)\n", pszWhat,
                fnFlat() ? "C_Sign through the module" : "the flat signature", static_cast<unsigned long>(g_rvLast));
    return;
  }
  // Token commands one signature sends, each path on its own token.
  const auto commands = [](std::uint32_t dwToken, bool (*fn)()) {
    const auto before = g.pServer->GetTokenStatus(dwToken);
    for (int i = 0; i < 10; ++i) fn();
    const auto after = g.pServer->GetTokenStatus(dwToken);
    return before && after ? (after->dwNextSeq - before->dwNextSeq) / 10.0 : -1.0;
  };
  std::printf("  %-38s token commands per signature: module %.1f, flat API %.1f\n", pszWhat,
              commands(g.dwModuleToken, fnModule), commands(g.dwFlatToken, fnFlat));
  zimo::test::SShareFigures figures;
  if (!zimo::test::MeasureShare(figures, fnModule, fnFlat, options)) {
    std::printf("  %-38s failed\n", pszWhat);
    return;
  }
  std::printf("  %-38s module %6.1f/s, flat API %6.1f/s\n", pszWhat, 1e6 / figures.dWholeUs, 1e6 / figures.dPartUs);
  zimo::test::PrintShare(pszWhat, figures);
}

}  // namespace

int main(int argc, char** argv) {
  zimo::test::SShareOptions options = zimo::test::ParseShareFlags(&argc, argv);
  zimo::sim::CSimTokenServer server;
  if (!server.Start()) {
    Fail("starting the token server", 0);
    return 1;
  }
  zimo::sim::SSimTokenIdentity identity;
  g.pServer = &server;
  identity.strSerial = "BENCH-P11-0001";
  const auto module = server.AddToken(identity);
  if (!module) {
    Fail("adding the module's token", 0);
    return 1;
  }
  g.dwModuleToken = module->dwIndex;
  if (!SetUpModule()) return 1;
  identity.strSerial = "BENCH-FLAT-0001";
  const auto flat = server.AddToken(identity);
  if (!flat) {
    Fail("adding the flat API's token", 0);
    return 1;
  }
  g.dwFlatToken = flat->dwIndex;
  if (!SetUpFlat(flat->strDevicePath)) return 1;
  std::printf("C_Sign through the PKCS#11 module against SignHash through the flat API, keys of one kind;\n"
              "median share of the module over the rounds (goal: below 5 %%)\n");
  Report("SM2 (32-byte digest)", [] { return ModuleSign(CKM_SM2_SIGN_DIGEST, g.hSm2, kDigest); },
         [] { return FlatSign(g.pSm2, ZI_ALG_SM3); }, options);
  Report("RSA-2048 (SHA-256 DigestInfo)", [] { return ModuleSign(CKM_RSA_PKCS, g.hRsa, kDigestInfo); },
         [] { return FlatSign(g.pRsa, ZI_ALG_SHA256); }, options);
  ReleaseKey(&g.pSm2);
  ReleaseKey(&g.pRsa);
  CloseDevice(&g.pDev);
  g.p->C_CloseSession(g.hSession);
  g.p->C_Finalize(nullptr);
  return 0;
}
