// The main job on a simulated token, through the flat middleware API as any
// program would run it: find the token, open it, verify the user PIN, make
// (or reuse) an SM2 and an RSA-2048 key pair in their containers, sign a
// sample document with each, and let OpenSSL judge the signatures against
// the public keys the token exports. Then the CryptoAPI provider: registered
// by name, a context on the token's container through advapi32, the shell
// and the CSP, what the provider tells about itself and the token, and the
// same document signed with both keys through CryptoAPI, judged by OpenSSL
// against the public keys the provider exports. Last the PKCS#11 module,
// loaded as any PKCS#11 application loads it: the slot, a session, the
// user's login, an SM2 and an RSA-2048 key pair (made once, found again by
// CKA_ID afterwards), the same document signed with each, and OpenSSL's
// verdict against the public keys the module reads out.
#include <zimo/ZIMOUtil.h>
#include <zimo/ZiDeviceInfoBlock.h>
#include <zimo/ZiMiddleware.h>
#include <zimo/pkcs11/P11Types.h>
#include <zimo/sim/SimTokenServer.h>
#include <zimo/test/OsslBlobs.h>
#include <zimo/test/OsslOracle.h>
#include <zimo/test/ProviderRegistration.h>

#include <wincrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

// The simulated token's factory user PIN.
constexpr char kUserPin[] = "804917";
// Being an array, it has a sizeof that includes the terminating zero. The users below subtract
// one, so that the signer and OpenSSL work on the same text bytes.
constexpr char kDocument[] = "Purchase order 2026-1212: 40 USB tokens, delivery to the east gate, payment on receipt.";

// One key and the digest it signs with. The flat API takes byAlgID and byHashID, while CryptoAPI
// names the same digest by algHash, so the two digest fields must be changed together.
struct SKeyPlan {
  const char* pszContainer;
  BYTE byAlgID;
  BYTE byHashID;
  const char* pszName;
  ALG_ID algHash;  // the same digest's CryptoAPI identifier
};

constexpr SKeyPlan kPlans[] = {
    {"demo-sm2", ZI_ALG_SM2, ZI_ALG_SM3, "SM2 with SM3", 0x800F},
    {"demo-rsa", ZI_ALG_RSA2048, ZI_ALG_SHA256, "RSA-2048 with SHA-256", CALG_SHA_256},
};

std::string Hex(const BYTE* pby, size_t n) {
  // The string starts one character longer than the 2 * n digits and is cut back afterwards, so 16
  // bytes give a text of exactly 32 characters.
  std::string text(2 * n + 1, '\0');
  BytesToHex(pby, n, text.data());
  text.resize(2 * n);
  return text;
}

// Returns true for anything but ZI_ERR_OK, success codes of other values included, and prints the
// code. Callers can therefore test and report in one condition.
bool Failed(const char* pszWhat, HRESULT hr) {
  if (hr == ZI_ERR_OK) return false;
  std::printf("  %s failed: 0x%08lX\n", pszWhat, static_cast<unsigned long>(hr));
  return true;
}

// The names of the token's containers (a multi-string).
std::vector<std::string> Containers(IDeviceOperator* pDev) {
  std::vector<std::string> names;
  unsigned nSize = 0;
  // The first call, without a buffer, asks for the size. An error and a token without containers
  // both give an empty list, after which EnsureKey goes on to create the container.
  if (EnumContainer(pDev, nullptr, &nSize) != ZI_ERR_OK || nSize == 0) return names;
  std::vector<char> list(nSize);
  if (EnumContainer(pDev, list.data(), &nSize) != ZI_ERR_OK) return names;
  // The list holds zero-terminated names one after another and ends with an empty one. For "a",
  // "bc" and the end mark, p moves by 2, then by 3, then stops; the test against nSize also ends
  // the walk when the end mark is not there.
  for (const char* p = list.data(); p < list.data() + nSize && *p != '\0'; p += std::strlen(p) + 1) {
    names.emplace_back(p);
  }
  return names;
}

// The plan's signature key: the one already in its container, or a new one.
HRESULT EnsureKey(IDeviceOperator* pDev, const SKeyPlan& plan, const std::vector<std::string>& containers,
                  CAsymKeyObject** ppKey) {
  // The names are std::string, so == compares the text and not the pointers, and a name that
  // merely starts like the plan's does not match.
  bool bHaveContainer = false;
  for (const std::string& name : containers) bHaveContainer = bHaveContainer || name == plan.pszContainer;
  if (bHaveContainer) {
    BYTE byAlgID = 0;
    const HRESULT hr = GetUserKey(pDev, plan.pszContainer, ZI_KEY_SIGNATURE, &byAlgID, ppKey);
    // A key found in the container is reused only if its algorithm is the plan's, since the
    // signing step picks digest and verifier by the plan and not by the key.
    if (hr == ZI_ERR_OK && byAlgID == plan.byAlgID) {
      std::printf("  %s: reusing the key pair in container \"%s\"\n", plan.pszName, plan.pszContainer);
      return ZI_ERR_OK;
    }
    // The lookup may have handed out a key of another algorithm. It has to be released before
    // GenerateKeyPair writes a new handle to the same place.
    if (*ppKey != nullptr) ReleaseKey(ppKey);
  } else {
    const HRESULT hr = CreateContainer(pDev, plan.pszContainer);
    if (Failed("CreateContainer", hr)) return hr;
  }
  // Reached with a container just created, and also with an existing one whose signature key is
  // absent, unreadable or of another algorithm.
  std::printf("  %s: generating a key pair in container \"%s\"\n", plan.pszName, plan.pszContainer);
  return GenerateKeyPair(pDev, plan.pszContainer, ZI_KEY_SIGNATURE, plan.byAlgID, ppKey);
}

// Signs the document on the token and has OpenSSL check the signature.
bool SignAndJudge(IDeviceOperator* pDev, const SKeyPlan& plan, CAsymKeyObject* pKey) {
  // The copy leaves out the terminating zero, which would otherwise be signed as part of the
  // document.
  const Bytes document(kDocument, kDocument + sizeof(kDocument) - 1);
  // SM3 over an SM2 key starts from the container key's Z value.
  const bool bSm2 = plan.byAlgID == ZI_ALG_SM2;
  CHashObject* pHash = nullptr;
  // For RSA the digest depends on the document alone, so neither device nor container is passed.
  HRESULT hr = HashInit(bSm2 ? pDev : nullptr, 0, bSm2 ? plan.pszContainer : nullptr, plan.byHashID, &pHash);
  if (Failed("HashInit", hr)) return false;
  hr = HashUpdate(pHash, document.data(), static_cast<unsigned>(document.size()));
  // An RSA-2048 signature takes 2048 / 8 = 256 bytes, the larger of the two plans. SignHash puts
  // the real length into nSignature, and the vector is cut to it below.
  Bytes signature(256);
  unsigned nSignature = static_cast<unsigned>(signature.size());
  // Signing is skipped when HashUpdate failed. The hash object is released before hr is looked at,
  // so both outcomes free it.
  if (hr == ZI_ERR_OK) hr = SignHash(pKey, pHash, signature.data(), &nSignature);
  ReleaseHash(&pHash);
  if (Failed("SignHash", hr)) return false;
  signature.resize(nSignature);

  BYTE byAlgID = 0;
  // The buffer is sized for the RSA structure and serves both plans; of an SM2 key the first 64
  // bytes are used, as the two coordinates.
  Bytes publicKey(sizeof(ZI_RSA_PUBLIC_KEY));
  unsigned nKey = static_cast<unsigned>(publicKey.size());
  hr = ExportPublicKey(pDev, plan.pszContainer, ZI_KEY_SIGNATURE, &byAlgID, publicKey.data(), &nKey);
  if (Failed("ExportPublicKey", hr)) return false;

  bool bVerified = false;
  if (bSm2) {
    const Bytes xy(publicKey.begin(), publicKey.begin() + 64);
    // OpenSSL gets the document itself and not the token's digest, so a wrong hash on the token
    // makes the check fail as well.
    bVerified = zimo::test::OsslSm2VerifiesRaw(xy, document, signature);
  } else {
    ZI_RSA_PUBLIC_KEY rsa{};
    // Copying into a real structure avoids reading it through a cast byte pointer, where alignment
    // is not a given.
    std::memcpy(&rsa, publicKey.data(), sizeof(rsa));
    bVerified = zimo::test::OsslRsaVerifies(rsa, plan.byHashID, document, signature);
  }
  std::printf("  %s signature (%u bytes): %s\n", plan.pszName, nSignature, Hex(signature.data(), nSignature).c_str());
  std::printf("  OpenSSL %s: %s\n", OpenSSL_version(OPENSSL_VERSION_STRING),
              bVerified ? "the signature verifies" : "the signature does NOT verify");
  return bVerified;
}

bool RunMainJob(const std::string& strPath) {
  IDeviceOperator* pDev = nullptr;
  HRESULT hr = OpenDevice(ZI_DRV_HID, strPath.c_str(), 0, &pDev);
  if (Failed("OpenDevice", hr)) return false;
  ZI_DEVICE_INFO_BLOCK info{};
  // The description is for display. If it cannot be read, the job goes on without this line.
  if (GetDeviceInfo(pDev, reinterpret_cast<BYTE*>(&info)) == ZI_ERR_OK) {
    // The precisions bound each text field, so a field filled to its last byte without a
    // terminating zero is not read past its end.
    std::printf("  %.64s %.64s, serial %.32s, card OS %u.%u\n", info.Manufacturer, info.Model, info.SerialNumber,
                info.COSVersion[0], info.COSVersion[1]);
  }
  bool bAllVerified = false;
  hr = VerifyPIN(pDev, 1, kUserPin, static_cast<BYTE>(sizeof(kUserPin) - 1));
  if (!Failed("VerifyPIN", hr)) {
    std::printf("  user PIN verified\n");
    std::printf("  document: \"%s\"\n", kDocument);
    // Read once before the loop. The plans use different containers, so one created for the first
    // plan does not make the list wrong for the second.
    const std::vector<std::string> containers = Containers(pDev);
    // Starts out false, so a refused PIN fails the job. From here on, each plan can only turn it
    // from true to false.
    bAllVerified = true;
    for (const SKeyPlan& plan : kPlans) {
      CAsymKeyObject* pKey = nullptr;
      hr = EnsureKey(pDev, plan, containers, &pKey);
      // The running result stands last in the chain, so the second key is still made and tested
      // after the first one failed.
      bAllVerified = !Failed("the key pair", hr) && SignAndJudge(pDev, plan, pKey) && bAllVerified;
      // The handle is tested and not hr, so a key handed out before a later step failed is
      // released too. This has to come before CloseDevice.
      if (pKey != nullptr) ReleaseKey(&pKey);
    }
  }
  // A failure to close is printed but does not change the verdict on the signatures.
  Failed("CloseDevice", CloseDevice(&pDev));
  return bAllVerified;
}

// A context on the token's SM2 container by the provider's name, through
// CryptoAPI's own loader.
bool ShowProvider() {
  std::string strError;
  // Registration comes first because CryptAcquireContext looks the provider up by its registered
  // name.
  if (!zimo::test::RegisterProvider(&strError)) {
    std::printf("  registering the provider failed: %s\n", strError.c_str());
    return false;
  }
  std::printf("provider \"%s\" registered (shell and CSP in the system directory)\n", zimo::test::kProviderName);
  HCRYPTPROV hProv = 0;
  // No CRYPT_NEWKEYSET is passed, so the container must exist already. RunMainJob creates it,
  // which is why main calls that function first.
  if (!CryptAcquireContextA(&hProv, kPlans[0].pszContainer, zimo::test::kProviderName, PROV_RSA_FULL, 0)) {
    std::printf("  CryptAcquireContext failed: 0x%08lX\n", static_cast<unsigned long>(GetLastError()));
    return false;
  }
  bool bOk = true;
  char szText[256] = {};
  DWORD cb = sizeof(szText);
  // The call stands before bOk, so each query runs even when an earlier one failed, and the output
  // shows as much as the provider answers.
  bOk = CryptGetProvParam(hProv, PP_NAME, reinterpret_cast<BYTE*>(szText), &cb, 0) && bOk;
  std::printf("  name: %s\n", szText);
  DWORD dwVersion = 0;
  // cb goes in as the buffer's size and comes back as the length of the answer, so it is set again
  // before the next query.
  cb = sizeof(dwVersion);
  bOk = CryptGetProvParam(hProv, PP_VERSION, reinterpret_cast<BYTE*>(&dwVersion), &cb, 0) && bOk;
  std::printf("  version: 0x%08lX\n", static_cast<unsigned long>(dwVersion));
  cb = sizeof(szText);
  bOk = CryptGetProvParam(hProv, PP_CONTAINER, reinterpret_cast<BYTE*>(szText), &cb, 0) && bOk;
  std::printf("  context on container: %s\n", szText);
  std::printf("  algorithms:\n");
  PROV_ENUMALGS_EX alg{};
  // CRYPT_FIRST starts the enumeration and a flag of 0 goes on to the next entry. The loop has no
  // end condition of its own: the call that finds no further entry breaks it.
  for (DWORD dwFlags = CRYPT_FIRST;; dwFlags = 0) {
    cb = sizeof(alg);
    if (!CryptGetProvParam(hProv, PP_ENUMALGS_EX, reinterpret_cast<BYTE*>(&alg), &cb, dwFlags)) break;
    std::printf("    0x%04X %-12s %4lu bits (%lu-%lu)  %s\n", alg.aiAlgid, alg.szName,
                static_cast<unsigned long>(alg.dwDefaultLen), static_cast<unsigned long>(alg.dwMinLen),
                static_cast<unsigned long>(alg.dwMaxLen), alg.szLongName);
  }
  // A failed call is the normal end of the list, and the error code tells that end from a real
  // failure. It must be read before the next print, which could change it.
  bOk = GetLastError() == ERROR_NO_MORE_ITEMS && bOk;
  std::printf("  containers:\n");
  for (DWORD dwFlags = CRYPT_FIRST;; dwFlags = 0) {
    // After a short name cb holds only that name's length, so without this reset a longer name
    // after it would not fit.
    cb = sizeof(szText);
    if (!CryptGetProvParam(hProv, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(szText), &cb, dwFlags)) break;
    std::printf("    %s\n", szText);
  }
  bOk = GetLastError() == ERROR_NO_MORE_ITEMS && bOk;
  BYTE rgbRandom[16] = {};
  bOk = CryptGenRandom(hProv, sizeof(rgbRandom), rgbRandom) && bOk;
  std::printf("  16 random bytes from the token: %s\n", Hex(rgbRandom, sizeof(rgbRandom)).c_str());
  bOk = CryptReleaseContext(hProv, 0) && bOk;
  std::printf("  context released\n");
  return bOk;
}

// The document signed with the container's signature key through
// CryptoAPI (advapi32, the shell, the CSP), and OpenSSL's verdict against
// the PUBLICKEYBLOB the provider exports.
bool SignThroughCryptoApi(const SKeyPlan& plan) {
  HCRYPTPROV hProv = 0;
  if (!CryptAcquireContextA(&hProv, plan.pszContainer, zimo::test::kProviderName, PROV_RSA_FULL, 0)) {
    std::printf("  CryptAcquireContext(%s) failed: 0x%08lX\n", plan.pszContainer,
                static_cast<unsigned long>(GetLastError()));
    return false;
  }
  const Bytes document(kDocument, kDocument + sizeof(kDocument) - 1);
  HCRYPTKEY hKey = 0;
  HCRYPTHASH hHash = 0;
  Bytes blob;
  Bytes signature;
  DWORD cb = 0;
  // The first export passes no buffer and just fetches the blob's size into cb; the second one
  // fills the vector made from it.
  bool bOk = CryptGetUserKey(hProv, AT_SIGNATURE, &hKey) && CryptExportKey(hKey, 0, PUBLICKEYBLOB, 0, nullptr, &cb);
  if (bOk) {
    blob.resize(cb);
    bOk = CryptExportKey(hKey, 0, PUBLICKEYBLOB, 0, blob.data(), &cb);
  }
  // Each step needs the handle made by the one before, and && stops at the first failure. The last
  // call asks for the signature's length, so cb changes its meaning from blob size to signature
  // size here.
  bOk = bOk && CryptCreateHash(hProv, plan.algHash, 0, 0, &hHash) &&
        CryptHashData(hHash, document.data(), static_cast<DWORD>(document.size()), 0) &&
        CryptSignHashA(hHash, AT_SIGNATURE, nullptr, 0, nullptr, &cb);
  if (bOk) {
    signature.resize(cb);
    bOk = CryptSignHashA(hHash, AT_SIGNATURE, nullptr, 0, signature.data(), &cb);
    // Cut to the length really written, which may be less than the length announced by the query.
    signature.resize(cb);
  }
  // Printed before the cleanup below, because the destroy and release calls can replace the last
  // error.
  if (!bOk) std::printf("  CryptoAPI signature failed: 0x%08lX\n", static_cast<unsigned long>(GetLastError()));
  bool bVerified = false;
  // The SM2 check takes the whole message. The RSA check takes a digest, which OpenSSL computes
  // here from the document, so the provider's own hash value is not relied on.
  if (bOk && plan.byAlgID == ZI_ALG_SM2) {
    bVerified = zimo::test::OsslSm2VerifiesMessage(blob, document, signature);
  } else if (bOk) {
    // SHA-256 gives 32 bytes, so the size is fixed; a plan with another RSA digest would need
    // another size and another EVP type here.
    Bytes digest(32);
    unsigned n = 0;
    EVP_Digest(document.data(), document.size(), digest.data(), &n, EVP_sha256(), nullptr);
    bVerified = zimo::test::OsslRsaVerifiesDigest(blob, EVP_sha256(), digest, signature);
  }
  if (bOk) {
    std::printf("  %s signature through CryptoAPI (%zu bytes, CryptoAPI byte order): %s\n", plan.pszName,
                signature.size(), Hex(signature.data(), signature.size()).c_str());
    std::printf("  OpenSSL against the exported PUBLICKEYBLOB: %s\n",
                bVerified ? "the signature verifies" : "the signature does NOT verify");
  }
  // A handle is still 0 if its step was not reached. Hash and key go before the context they were
  // made in.
  if (hHash != 0) CryptDestroyHash(hHash);
  if (hKey != 0) CryptDestroyKey(hKey);
  CryptReleaseContext(hProv, 0);
  return bOk && bVerified;
}

bool SignDocumentThroughCryptoApi() {
  // The token's PIN comes from the fallback PIN handed in through the
  // provider's vendor parameter, as a program without a user at hand does.
  HCRYPTPROV hEphemeral = 0;
  // CRYPT_VERIFYCONTEXT with no container name opens a context that is not tied to a stored key.
  // It serves to hand in the PIN and stays open until both plans have signed.
  if (!CryptAcquireContextA(&hEphemeral, nullptr, zimo::test::kProviderName, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT) ||
      !CryptSetProvParam(hEphemeral, 82, reinterpret_cast<const BYTE*>(kUserPin), 0)) {
    std::printf("  the fallback PIN could not be handed in: 0x%08lX\n", static_cast<unsigned long>(GetLastError()));
    return false;
  }
  std::printf("the document signed through CryptoAPI\n");
  bool bOk = true;
  // The signing call comes before bOk, so a failure with the SM2 key does not keep the RSA key
  // from being tried.
  for (const SKeyPlan& plan : kPlans) bOk = SignThroughCryptoApi(plan) && bOk;
  CryptReleaseContext(hEphemeral, 0);
  return bOk;
}

// ---------------------------------------------------------------- PKCS#11

struct SP11Plan {
  const char* pszId;  // CKA_ID: container and key spec
  bool bSm2;
  CK_MECHANISM_TYPE ulMechanism;
  const char* pszName;
};

// These ids name other containers than kPlans does, so this part makes and finds its own key pairs
// instead of signing with those of the flat API.
constexpr SP11Plan kP11Plans[] = {
    {"demo-p11-sm2#1", true, CKM_SM2_SM3_SIGN, "SM2 with SM3"},
    {"demo-p11-rsa#1", false, CKM_SHA256_RSA_PKCS, "RSA-2048 with SHA-256"},
};

// The counterpart of Failed for PKCS#11 return codes: true means failed and already printed.
bool P11Failed(const char* pszWhat, CK_RV rv) {
  if (rv == CKR_OK) return false;
  std::printf("  %s failed: CK_RV 0x%08lX\n", pszWhat, static_cast<unsigned long>(rv));
  return true;
}

// The handle of the one object of a class with this CKA_ID, or 0.
CK_OBJECT_HANDLE FindById(CK_FUNCTION_LIST* p, CK_SESSION_HANDLE h, CK_OBJECT_CLASS ulClass, const char* pszId) {
  // An object must match both attributes, so the public and the private key can share one CKA_ID
  // and still be told apart by class. The const_cast is there because pValue is a plain void
  // pointer; a search template is input and is not written to.
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &ulClass, sizeof(ulClass)},
                         {CKA_ID, const_cast<char*>(pszId), static_cast<CK_ULONG>(std::strlen(pszId))}};
  CK_OBJECT_HANDLE hObject = 0;
  CK_ULONG ulFound = 0;
  if (p->C_FindObjectsInit(h, tmpl, 2) != CKR_OK) return 0;
  // One handle at most is asked for, so ulFound ends as 0 or 1. An error is turned into "nothing
  // found".
  if (p->C_FindObjects(h, &hObject, 1, &ulFound) != CKR_OK) ulFound = 0;
  // A session can have one search active at a time, so this one is closed even after an error;
  // otherwise the next C_FindObjectsInit would be refused.
  p->C_FindObjectsFinal(h);
  return ulFound == 1 ? hObject : 0;
}

// Looks both halves up by CKA_ID and generates a pair if either is missing. On success both
// handles are set, and the session must already be logged in for the private key to be found.
bool P11EnsureKeyPair(CK_FUNCTION_LIST* p, CK_SESSION_HANDLE h, const SP11Plan& plan, CK_OBJECT_HANDLE* phPub,
                      CK_OBJECT_HANDLE* phPri) {
  *phPub = FindById(p, h, CKO_PUBLIC_KEY, plan.pszId);
  *phPri = FindById(p, h, CKO_PRIVATE_KEY, plan.pszId);
  if (*phPub != 0 && *phPri != 0) {
    std::printf("  %s: reusing the key pair \"%s\"\n", plan.pszName, plan.pszId);
    return true;
  }
  std::printf("  %s: C_GenerateKeyPair \"%s\"\n", plan.pszName, plan.pszId);
  // The attributes below store pointers, so the values need variables that live until
  // C_GenerateKeyPair returns.
  CK_OBJECT_CLASS ulPub = CKO_PUBLIC_KEY, ulPri = CKO_PRIVATE_KEY;
  CK_KEY_TYPE ulType = plan.bSm2 ? CKK_SM2 : CKK_RSA;
  CK_ULONG ulBits = plan.bSm2 ? 256 : 2048;
  CK_BBOOL bTrue = CK_TRUE;
  const CK_ULONG ulIdLen = static_cast<CK_ULONG>(std::strlen(plan.pszId));
  // The size belongs in the public template, under an attribute that depends on the key type.
  // CKA_TOKEN makes the pair outlast the session, so that a later search finds it again.
  CK_ATTRIBUTE pub[] = {{CKA_CLASS, &ulPub, sizeof(ulPub)},
                        {CKA_KEY_TYPE, &ulType, sizeof(ulType)},
                        {CKA_TOKEN, &bTrue, sizeof(bTrue)},
                        {plan.bSm2 ? CKA_SM2_BITS_LENGTH : CKA_MODULUS_BITS, &ulBits, sizeof(ulBits)},
                        {CKA_ID, const_cast<char*>(plan.pszId), ulIdLen}};
  CK_ATTRIBUTE pri[] = {{CKA_CLASS, &ulPri, sizeof(ulPri)},
                        {CKA_KEY_TYPE, &ulType, sizeof(ulType)},
                        {CKA_TOKEN, &bTrue, sizeof(bTrue)},
                        {CKA_PRIVATE, &bTrue, sizeof(bTrue)},
                        {CKA_ID, const_cast<char*>(plan.pszId), ulIdLen}};
  CK_MECHANISM mech{plan.bSm2 ? CKM_SM2_KEY_PAIR_GEN : CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  // The two fives are the lengths of the arrays above and must change with them.
  return !P11Failed("C_GenerateKeyPair", p->C_GenerateKeyPair(h, &mech, pub, 5, pri, 5, phPub, phPri));
}

bool P11SignAndJudge(CK_FUNCTION_LIST* p, CK_SESSION_HANDLE h, const SP11Plan& plan) {
  CK_OBJECT_HANDLE hPub = 0, hPri = 0;
  if (!P11EnsureKeyPair(p, h, plan, &hPub, &hPri)) return false;
  // Not const, because C_Sign takes its input through a pointer to non-const bytes.
  Bytes document(kDocument, kDocument + sizeof(kDocument) - 1);
  CK_MECHANISM mech{plan.ulMechanism, nullptr, 0};
  CK_ULONG ulLen = 0;
  if (P11Failed("C_SignInit", p->C_SignInit(h, &mech, hPri))) return false;
  // Asking for the length with a null buffer leaves the signing operation active, so the second
  // C_Sign continues it without another C_SignInit.
  if (P11Failed("C_Sign (length)", p->C_Sign(h, document.data(), static_cast<CK_ULONG>(document.size()), nullptr,
                                             &ulLen))) {
    return false;
  }
  Bytes signature(ulLen);
  if (P11Failed("C_Sign", p->C_Sign(h, document.data(), static_cast<CK_ULONG>(document.size()), signature.data(),
                                    &ulLen))) {
    return false;
  }
  signature.resize(ulLen);
  // The public key as the module reads it out.
  Bytes first(256), second(256);
  // The 256 goes in as the room available and comes back in ulValueLen as the real length. A
  // 2048-bit modulus fills it exactly.
  CK_ATTRIBUTE key[] = {{plan.bSm2 ? CKA_SM2_X : CKA_MODULUS, first.data(), 256},
                        {plan.bSm2 ? CKA_SM2_Y : CKA_PUBLIC_EXPONENT, second.data(), 256}};
  if (P11Failed("C_GetAttributeValue", p->C_GetAttributeValue(h, hPub, key, 2))) return false;
  first.resize(key[0].ulValueLen);
  second.resize(key[1].ulValueLen);
  bool bVerified = false;
  if (plan.bSm2) {
    Bytes xy = first;
    xy.insert(xy.end(), second.begin(), second.end());
    // The size is tested first, so the verifier sees nothing but a full pair of coordinates, 32 +
    // 32 bytes.
    bVerified = xy.size() == 64 && zimo::test::OsslSm2VerifiesRaw(xy, document, signature);
  } else {
    ZI_RSA_PUBLIC_KEY rsa{};
    // The copy is bounded by the field as well as by the value. The structure was zeroed, so bytes
    // behind a short value such as a three-byte exponent stay zero.
    std::memcpy(rsa.Modulus, first.data(), std::min(first.size(), sizeof(rsa.Modulus)));
    rsa.ModulusLen = static_cast<DWORD>(first.size());
    std::memcpy(rsa.PublicExponent, second.data(), std::min(second.size(), sizeof(rsa.PublicExponent)));
    rsa.PublicExponentLen = static_cast<DWORD>(second.size());
    bVerified = zimo::test::OsslRsaVerifies(rsa, ZI_ALG_SHA256, document, signature);
  }
  std::printf("  %s signature (%lu bytes): %s\n", plan.pszName, static_cast<unsigned long>(ulLen),
              Hex(signature.data(), signature.size()).c_str());
  std::printf("  OpenSSL %s: %s\n", OpenSSL_version(OPENSSL_VERSION_STRING),
              bVerified ? "the signature verifies" : "the signature does NOT verify");
  return bVerified;
}

// The module as a PKCS#11 application meets it: LoadLibrary, the function
// list, the first slot with a token, a session, the user's login.
bool RunPkcs11() {
  HMODULE hModule = LoadLibraryW(L"VemoPKCS11.dll");
  if (hModule == nullptr) {
    std::printf("PKCS#11 module VemoPKCS11.dll not loaded (%lu)\n", static_cast<unsigned long>(GetLastError()));
    return false;
  }
  std::printf("PKCS#11 module VemoPKCS11.dll\n");
  // A missing export gives a null pointer here, which the first test of the chain below catches
  // before the call.
  const auto pfnList = reinterpret_cast<CK_C_GetFunctionList>(
      reinterpret_cast<void*>(GetProcAddress(hModule, "C_GetFunctionList")));
  CK_FUNCTION_LIST* p = nullptr;
  // The order matters: p is valid only after C_GetFunctionList succeeded, and C_Initialize has to
  // come before the slot calls.
  bool bOk = pfnList != nullptr && !P11Failed("C_GetFunctionList", pfnList(&p)) &&
             !P11Failed("C_Initialize", p->C_Initialize(nullptr));
  if (bOk) {
    CK_SLOT_ID rgSlots[8] = {};
    CK_ULONG ulSlots = 8;
    CK_SESSION_HANDLE h = 0;
    // CK_TRUE limits the list to slots with a token in them, and ulSlots goes in as the array's
    // room and comes back as the count. The test for more than zero protects the use of
    // rgSlots[0]. A read-write session is needed because generating token keys writes to the
    // token.
    bOk = !P11Failed("C_GetSlotList", p->C_GetSlotList(CK_TRUE, rgSlots, &ulSlots)) && ulSlots > 0 &&
          !P11Failed("C_OpenSession",
                     p->C_OpenSession(rgSlots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h)) &&
          !P11Failed("C_Login", p->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kUserPin)),
                                           static_cast<CK_ULONG>(sizeof(kUserPin) - 1)));
    if (bOk) {
      std::printf("  slot %lu, session 0x%08lX, user logged in\n", static_cast<unsigned long>(rgSlots[0]),
                  static_cast<unsigned long>(h));
      for (const SP11Plan& plan : kP11Plans) bOk = P11SignAndJudge(p, h, plan) && bOk;
    }
    // h is still 0 when no session was opened. After a failed login the session does exist and is
    // closed here.
    if (h != 0) p->C_CloseSession(h);
    // Inside the block, so it runs only after C_Initialize succeeded.
    p->C_Finalize(nullptr);
  }
  // Comes last because p and the functions it lists live in the module and are gone once it is
  // unloaded.
  FreeLibrary(hModule);
  return bOk;
}

}  // namespace

int main() {
  // Without buffering, the lines printed before a crash in a loaded module still come out, and in
  // their right order.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  // The server is a local of main, so it lives until main returns and serves all the parts run
  // below.
  zimo::sim::CSimTokenServer server;
  if (!server.Start()) {
    std::printf("the simulated-token server did not start\n");
    return 1;
  }
  zimo::sim::SSimTokenIdentity identity;
  identity.strSerial = "DEMO-0001";
  identity.strLabel = "Demo token";
  if (!server.AddToken(identity)) {
    std::printf("the simulated token could not be added\n");
    return 1;
  }

  // The first call asks for the size of the name list and the second fills it, as in Containers.
  unsigned nSize = 0;
  HRESULT hr = EnumDevice(ZI_DRV_HID, ZIMO_PID_ANY_F, nullptr, &nSize);
  // The extra zero keeps the vector non-empty when nSize is 0, so names[0] can be read, and it
  // ends the list for the loop below, which has no other bound.
  std::vector<char> names(nSize + 1, '\0');
  if (hr == ZI_ERR_OK && nSize > 0) hr = EnumDevice(ZI_DRV_HID, ZIMO_PID_ANY_F, names.data(), &nSize);
  if (hr != ZI_ERR_OK || nSize == 0 || names[0] == '\0') {
    std::printf("no token found (0x%08lX)\n", static_cast<unsigned long>(hr));
    return 1;
  }
  bool bOk = true;
  for (const char* p = names.data(); *p != '\0'; p += std::strlen(p) + 1) {
    std::printf("token %s\n", p);
    bOk = RunMainJob(p) && bOk;
  }
  // This must follow RunMainJob, which creates the containers opened here, and precede the
  // signing, which needs the provider registered. The calls stand before bOk, so a failure in one
  // part does not skip the next.
  bOk = ShowProvider() && bOk;
  bOk = SignDocumentThroughCryptoApi() && bOk;
  bOk = RunPkcs11() && bOk;
  // The chosen text serves as the format string itself, so neither of the two may contain a
  // percent sign.
  std::printf(bOk ? "main job done: every signature verifies, the provider answers through CryptoAPI, the PKCS#11 module signs\n"
                  : "main job FAILED\n");
  return bOk ? 0 : 1;
}
