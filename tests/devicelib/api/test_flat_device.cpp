// The flat entry points for containers, PINs, keys and the key objects'
// operations, over the HID path against the simulated token: argument checks
// that never reach the token and leave its mutex free, the failure lines they
// trace, and the main path of every entry point.
#include <gtest/gtest.h>
#include <zimo/CAsymKeyObject.h>
#include <zimo/CDeviceMutex.h>
#include <zimo/CDeviceOperator.h>
#include <zimo/CHashObject.h>
#include <zimo/SoftCrypto.h>
#include <zimo/SymKeyHandle.h>
#include <zimo/test/TraceCapture.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FlatApiBed.h"

namespace {

using zimo::test::CFlatApiTest;
using zimo::test::FlatIdentity;
using zimo::test::kAdminPin;
using zimo::test::kFlatUserPin;
using Bytes = std::vector<BYTE>;

// The user PIN's type, as the PIN entry points take it. UserPin() also uses it as an index into
// the simulator's pins array, so the two numberings have to agree.
constexpr BYTE kUser = 1;
constexpr char kContainer[] = "flat-c1";

// Releases a key object through the flat API at the end of a scope.
struct KeyDeleter {
  // ReleaseKey takes the address of a handle and clears it. Here that is the by-value parameter,
  // so the clearing ends with this call. unique_ptr does not run its deleter on a null pointer, so
  // the refusal of a null key is not met here.
  void operator()(CAsymKeyObject* pKey) const { ReleaseKey(&pKey); }
};
using KeyPtr = std::unique_ptr<CAsymKeyObject, KeyDeleter>;

// Hash objects are deleted directly, not through ReleaseHash, so releasing one at the end of a
// scope does not depend on the entry point that the argument table tests.
struct HashDeleter {
  void operator()(CHashObject* p) const { delete p; }
};
using HashPtr = std::unique_ptr<CHashObject, HashDeleter>;

// Feeds the whole message but does not finalise: the digest is taken later, by the test or inside
// VerifySignature. The checks are EXPECT because ASSERT cannot be used in a function that returns
// a value. The result is null when Initialize gave no object, so callers assert it before use.
HashPtr HashOf(BYTE byHashID, const std::string& strMessage) {
  CHashObject* pHash = nullptr;
  EXPECT_EQ(CHashObject::Initialize(byHashID, &pHash), ZI_ERR_OK);
  HashPtr hash(pHash);
  if (hash) {
    EXPECT_EQ(hash->Update(reinterpret_cast<const BYTE*>(strMessage.data()), static_cast<unsigned>(strMessage.size())),
              ZI_ERR_OK);
  }
  return hash;
}

// A DER SEQUENCE of exactly nTotal bytes (long form, two length bytes).
Bytes FakeCert(unsigned nTotal) {
  Bytes cert(nTotal, 0x5A);
  // The four header bytes are part of nTotal, so nTotal must be at least 4 or the unsigned
  // subtraction wraps. FakeCert(64) has 60 bytes of content and starts 30 82 00 3C.
  const unsigned nContent = nTotal - 4;
  cert[0] = 0x30;
  cert[1] = 0x82;
  // The content length goes in high byte first, as DER requires. For 2560 bytes in total the
  // content is 2556 = 0x09FC, stored as 09 FC.
  cert[2] = static_cast<BYTE>(nContent >> 8);
  cert[3] = static_cast<BYTE>(nContent);
  return cert;
}

class FlatDevice : public CFlatApiTest {
 protected:
  CDeviceContext* Context() {
    auto* pOp = dynamic_cast<CDeviceOperator*>(m_pDev);
    return pOp != nullptr ? pOp->GetDeviceContext() : nullptr;
  }

  // Asks the simulator itself instead of the entry points under test, so a test can compare what
  // the API reports with the state the token is really in. The optional has to be checked before
  // it is read.
  std::optional<zimo::sim::SSimTokenStatus> Status() { return s_pServer->GetTokenStatus(m_token.dwIndex); }

  // An open token with its user PIN verified and one container.
  void OpenWithContainer(const zimo::sim::SSimTokenIdentity& identity = FlatIdentity()) {
    // The order matters: the token refuses to create a container until a PIN is verified, which
    // SecurityControls shows. A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_EQ(AddAndOpen(identity), ZI_ERR_OK);
    ASSERT_EQ(VerifyUserPin(), ZI_ERR_OK);
    ASSERT_EQ(CreateContainer(m_pDev, kContainer), ZI_ERR_OK);
  }

  // Works in kContainer, so OpenWithContainer must have run before it. On failure the returned
  // pointer can be null, which is why tests that go on to use the key assert it first.
  KeyPtr Generate(BYTE byKeySpec, BYTE byAlgID) {
    CAsymKeyObject* pKey = nullptr;
    EXPECT_EQ(GenerateKeyPair(m_pDev, kContainer, byKeySpec, byAlgID, &pKey), ZI_ERR_OK);
    EXPECT_NE(pKey, nullptr);
    return KeyPtr(pKey);
  }
};

// ---------------------------------------------------------------- argument checks

struct SArgCase {
  // One row of the argument table. The live device, key and hash are passed in when the row is
  // run, and a row uses them either as proper arguments or as handles of the wrong kind. Other
  // arguments are captured from the test's locals.
  const char* pszName;
  std::function<HRESULT(IDeviceOperator* pDev, CAsymKeyObject* pKey, CHashObject* pHash)> call;
  // Rows that give just a name and a call expect this code. The two rows with an overlong
  // administrator's answer override it.
  HRESULT hExpected = ZI_ERR_INVALID_PARAMETER;
};

// Runs a table of bad calls against an open token with a verified PIN, a container and a key pair.
// With the token ready to work, a refusal has to come from the argument checks and not from a
// missing PIN or container.
TEST_F(FlatDevice, RefusedArgumentsNeverReachTheToken) {
  OpenWithContainer();
  // A real key is needed twice over: as the valid handle in rows that test another argument, and
  // as a handle of the wrong kind where a device, hash or symmetric key belongs.
  KeyPtr key = Generate(ZI_KEY_EXCHANGE, ZI_ALG_SM2);
  ASSERT_TRUE(key);
  HashPtr hash = HashOf(ZI_ALG_SM3, "message");
  ASSERT_TRUE(hash);

  char szNames[64] = {};
  unsigned nSize = sizeof(szNames);
  ZI_CONTAINER container{};
  BYTE rgb[512] = {};
  // Shared by many rows as the capacity of rgb. The loop sets it back before each call, so a
  // length written by one row cannot affect the next.
  unsigned nLen = sizeof(rgb);
  BYTE by1 = 0, by2 = 0, by3 = 0;
  // The output handle for the generate, import and get-key rows. It must still be null after each
  // refused call, since a key object made there would have no owner.
  CAsymKeyObject* pNewKey = nullptr;
  // The length in its header matches the 64 that the rows pass, so in the rows that use it the
  // fault is the missing name or handle, not the certificate.
  const Bytes cert = FakeCert(64);
  // The buffer lengths that unlock and reset read through their pointer.
  unsigned n3 = 3, n33 = 33, n127 = 127, n255 = 255;

  using D = IDeviceOperator*;
  using K = CAsymKeyObject*;
  using H = CHashObject*;
  // The lambdas capture the locals by reference, so they see the values that the loop resets just
  // before each call, not those from when the table was built.
  const SArgCase cases[] = {
      // NULL arguments, in each entry point's order.
      {"EnumContainer pnSize", [&](D d, K, H) { return EnumContainer(d, szNames, nullptr); }},
      {"CreateContainer name", [&](D d, K, H) { return CreateContainer(d, nullptr); }},
      {"DeleteContainer name", [&](D d, K, H) { return DeleteContainer(d, nullptr); }},
      {"ReadContainer record", [&](D d, K, H) { return ReadContainer(d, nullptr); }},
      {"VerifyPIN pin", [&](D d, K, H) { return VerifyPIN(d, kUser, nullptr, 6); }},
      {"ChangePIN old", [&](D d, K, H) { return ChangePIN(d, kUser, nullptr, 6, "123456", 6); }},
      {"ChangePIN new", [&](D d, K, H) { return ChangePIN(d, kUser, kFlatUserPin, 6, nullptr, 6); }},
      {"UnlockPIN buf", [&](D d, K, H) { return UnlockPIN(d, ZI_UNLOCK_PIN, nullptr, &nLen); }},
      {"UnlockPIN len", [&](D d, K, H) { return UnlockPIN(d, ZI_UNLOCK_PIN, rgb, nullptr); }},
      {"GetPINStatus left", [&](D d, K, H) { return GetPINStatus(d, kUser, nullptr, &by2, &by3); }},
      {"GetPINStatus sec", [&](D d, K, H) { return GetPINStatus(d, kUser, &by1, nullptr, &by3); }},
      {"GetPINStatus default", [&](D d, K, H) { return GetPINStatus(d, kUser, &by1, &by2, nullptr); }},
      {"InitTokenUser buf", [&](D d, K, H) { return InitTokenUser(d, ZI_RESET_PIN, nullptr, &nLen); }},
      {"InitTokenUser len", [&](D d, K, H) { return InitTokenUser(d, ZI_RESET_PIN, rgb, nullptr); }},
      {"GenerateRandom out", [&](D d, K, H) { return GenerateRandom(d, ZI_RANDOM_TOKEN, 16, nullptr); }},
      {"GenerateKeyPair name", [&](D d, K, H) { return GenerateKeyPair(d, nullptr, 1, ZI_ALG_SM2, &pNewKey); }},
      {"GenerateKeyPair key", [&](D d, K, H) { return GenerateKeyPair(d, kContainer, 1, ZI_ALG_SM2, nullptr); }},
      {"ImportKeyPair name",
       [&](D d, K, H) { return ImportKeyPair(d, nullptr, 1, ZI_ALG_SM2, rgb, 96, nullptr, 0, &pNewKey); }},
      {"ImportKeyPair key data",
       [&](D d, K, H) { return ImportKeyPair(d, kContainer, 1, ZI_ALG_SM2, nullptr, 96, nullptr, 0, &pNewKey); }},
      {"ImportKeyPair key object",
       [&](D d, K, H) { return ImportKeyPair(d, kContainer, 1, ZI_ALG_SM2, rgb, 96, nullptr, 0, nullptr); }},
      {"ExportPublicKey name", [&](D d, K, H) { return ExportPublicKey(d, nullptr, 1, &by1, rgb, &nLen); }},
      {"ExportPublicKey alg", [&](D d, K, H) { return ExportPublicKey(d, kContainer, 1, nullptr, rgb, &nLen); }},
      {"ExportPublicKey size", [&](D d, K, H) { return ExportPublicKey(d, kContainer, 1, &by1, rgb, nullptr); }},
      {"ImportCert name", [&](D d, K, H) { return ImportCert(d, nullptr, 1, cert.data(), 64); }},
      {"ImportCert cert", [&](D d, K, H) { return ImportCert(d, kContainer, 1, nullptr, 64); }},
      {"ExportCert name", [&](D d, K, H) { return ExportCert(d, nullptr, 1, rgb, &nLen); }},
      {"ExportCert len", [&](D d, K, H) { return ExportCert(d, kContainer, 1, rgb, nullptr); }},
      {"GetUserKey name", [&](D d, K, H) { return GetUserKey(d, nullptr, 1, &by1, &pNewKey); }},
      {"GetUserKey alg", [&](D d, K, H) { return GetUserKey(d, kContainer, 1, nullptr, &pNewKey); }},
      {"GetUserKey key", [&](D d, K, H) { return GetUserKey(d, kContainer, 1, &by1, nullptr); }},
      {"SignWithAdminKey raw", [&](D d, K, H) { return SignWithAdminKey(d, nullptr, 32, rgb, &nLen); }},
      {"SignWithAdminKey sig", [&](D d, K, H) { return SignWithAdminKey(d, rgb, 32, nullptr, &nLen); }},
      {"SignWithAdminKey len", [&](D d, K, H) { return SignWithAdminKey(d, rgb, 32, rgb, nullptr); }},
      {"PrikeyDec in", [&](D, K k, H) { return PrikeyDec(k, nullptr, 128, rgb, &nLen); }},
      {"PrikeyDec out", [&](D, K k, H) { return PrikeyDec(k, rgb, 128, nullptr, &nLen); }},
      {"PrikeyDec len", [&](D, K k, H) { return PrikeyDec(k, rgb, 128, rgb, nullptr); }},
      {"VerifySignature hash", [&](D, K k, H) { return VerifySignature(k, nullptr, rgb, 64); }},
      {"VerifySignature sig", [&](D, K k, H h) { return VerifySignature(k, h, nullptr, 64); }},
      {"PubkeyEnc in", [&](D, K k, H) { return PubkeyEnc(k, nullptr, 16, rgb, &nLen); }},
      {"PubkeyEnc out", [&](D, K k, H) { return PubkeyEnc(k, rgb, 16, nullptr, &nLen); }},
      {"PubkeyEnc len", [&](D, K k, H) { return PubkeyEnc(k, rgb, 16, rgb, nullptr); }},
      // Range limits on the refusing side.
      {"VerifyPIN 3", [&](D d, K, H) { return VerifyPIN(d, kUser, "123", 3); }},
      {"VerifyPIN 33", [&](D d, K, H) { return VerifyPIN(d, kUser, "123456789012345678901234567890123", 33); }},
      {"ChangePIN old 3", [&](D d, K, H) { return ChangePIN(d, kUser, "123", 3, "123456", 6); }},
      {"ChangePIN old 33",
       [&](D d, K, H) { return ChangePIN(d, kUser, "123456789012345678901234567890123", 33, "123456", 6); }},
      {"ChangePIN new 3", [&](D d, K, H) { return ChangePIN(d, kUser, kFlatUserPin, 6, "123", 3); }},
      {"ChangePIN new 33",
       [&](D d, K, H) { return ChangePIN(d, kUser, kFlatUserPin, 6, "123456789012345678901234567890123", 33); }},
      {"UnlockPIN flag 1 len 3", [&](D d, K, H) { return UnlockPIN(d, ZI_UNLOCK_PIN, rgb, &n3); }},
      {"UnlockPIN flag 1 len 33", [&](D d, K, H) { return UnlockPIN(d, ZI_UNLOCK_PIN, rgb, &n33); }},
      {"UnlockPIN flag 2 len 127", [&](D d, K, H) { return UnlockPIN(d, ZI_UNLOCK_KEY_STEP1, rgb, &n127); }},
      // An administrator's answer too long for one command: the operator
      // refuses it before anything is sent.
      {"UnlockPIN flag 3 len 255", [&](D d, K, H) { return UnlockPIN(d, ZI_UNLOCK_KEY_STEP2, rgb, &n255); },
       ZI_ERR_INVALID_LENGTH},
      {"InitTokenUser flag 1 len 3", [&](D d, K, H) { return InitTokenUser(d, ZI_RESET_PIN, rgb, &n3); }},
      {"InitTokenUser flag 1 len 33", [&](D d, K, H) { return InitTokenUser(d, ZI_RESET_PIN, rgb, &n33); }},
      {"InitTokenUser flag 2 len 127", [&](D d, K, H) { return InitTokenUser(d, ZI_RESET_KEY_STEP1, rgb, &n127); }},
      {"InitTokenUser flag 3 len 255", [&](D d, K, H) { return InitTokenUser(d, ZI_RESET_KEY_STEP2, rgb, &n255); },
       ZI_ERR_INVALID_LENGTH},
      {"GenerateRandom 0", [&](D d, K, H) { return GenerateRandom(d, ZI_RANDOM_TOKEN, 0, rgb); }},
      {"GenerateRandom 129", [&](D d, K, H) { return GenerateRandom(d, ZI_RANDOM_TOKEN, 129, rgb); }},
      // Handles: missing, or a key object where a device handle belongs.
      {"EnumContainer no handle", [&](D, K, H) { return EnumContainer(nullptr, nullptr, &nSize); }},
      {"CreateContainer no handle", [&](D, K, H) { return CreateContainer(nullptr, kContainer); }},
      {"DeleteContainer no handle", [&](D, K, H) { return DeleteContainer(nullptr, kContainer); }},
      {"ReadContainer no handle", [&](D, K, H) { return ReadContainer(nullptr, &container); }},
      {"VerifyPIN no handle", [&](D, K, H) { return VerifyPIN(nullptr, kUser, kFlatUserPin, 6); }},
      {"ChangePIN no handle", [&](D, K, H) { return ChangePIN(nullptr, kUser, kFlatUserPin, 6, "123456", 6); }},
      {"UnlockPIN no handle", [&](D, K, H) { return UnlockPIN(nullptr, ZI_UNLOCK_KEY_STEP1, rgb, &nLen); }},
      {"GetPINStatus no handle", [&](D, K, H) { return GetPINStatus(nullptr, kUser, &by1, &by2, &by3); }},
      {"ExternalAuth no handle", [&](D, K, H) { return ExternalAuth(nullptr); }},
      {"SetSessionKey no handle", [&](D, K, H) { return SetSessionKey(nullptr); }},
      {"ResetSecurity no handle", [&](D, K, H) { return ResetSecurity(nullptr); }},
      {"InitTokenUser no handle", [&](D, K, H) { return InitTokenUser(nullptr, ZI_RESET_KEY_STEP1, rgb, &nLen); }},
      {"GenerateRandom no handle", [&](D, K, H) { return GenerateRandom(nullptr, ZI_RANDOM_TOKEN, 16, rgb); }},
      {"GenerateKeyPair no handle",
       [&](D, K, H) { return GenerateKeyPair(nullptr, kContainer, 1, ZI_ALG_SM2, &pNewKey); }},
      {"ImportKeyPair no handle",
       [&](D, K, H) { return ImportKeyPair(nullptr, kContainer, 1, ZI_ALG_SM2, rgb, 96, nullptr, 0, &pNewKey); }},
      {"ExportPublicKey no handle", [&](D, K, H) { return ExportPublicKey(nullptr, kContainer, 1, &by1, rgb, &nLen); }},
      {"ImportCert no handle", [&](D, K, H) { return ImportCert(nullptr, kContainer, 1, cert.data(), 64); }},
      {"ExportCert no handle", [&](D, K, H) { return ExportCert(nullptr, kContainer, 1, rgb, &nLen); }},
      {"GetUserKey no handle", [&](D, K, H) { return GetUserKey(nullptr, kContainer, 1, &by1, &pNewKey); }},
      {"SignWithAdminKey no handle", [&](D, K, H) { return SignWithAdminKey(nullptr, rgb, 32, rgb, &nLen); }},
      {"PrikeyDec no key", [&](D, K, H) { return PrikeyDec(nullptr, rgb, 128, rgb, &nLen); }},
      {"VerifySignature no key", [&](D, K, H h) { return VerifySignature(nullptr, h, rgb, 64); }},
      {"PubkeyEnc no key", [&](D, K, H) { return PubkeyEnc(nullptr, rgb, 16, rgb, &nLen); }},
      {"GetPINStatus key as device",
       [&](D, K k, H) { return GetPINStatus(reinterpret_cast<IDeviceOperator*>(k), kUser, &by1, &by2, &by3); }},
      {"EnumContainer key as device",
       [&](D, K k, H) { return EnumContainer(reinterpret_cast<IDeviceOperator*>(k), nullptr, &nSize); }},
      // Key objects: the pointer to the caller's handle, then the handle.
      {"ReleaseKey no pointer", [&](D, K, H) { return ReleaseKey(nullptr); }},
      {"ReleaseKey no key", [&](D, K, H) {
         // The pointer to the handle is valid and the handle is null, so this row passes the first
         // check of ReleaseKey and stops at the second. The row before it stops at the first.
         CAsymKeyObject* pNone = nullptr;
         return ReleaseKey(&pNone);
       }},
      // A handle of one kind where another belongs: refused like a missing
      // one, the handle untouched (a release would free the wrong object).
      {"ReleaseKey hash as key", [&](D, K, H h) {
         // The call gets a local copy of the handle. Had it been cleared, the comparison below
         // would show it, while the HashPtr that owns the object keeps its own pointer.
         auto* p = reinterpret_cast<CAsymKeyObject*>(h);
         const HRESULT hr = ReleaseKey(&p);
         EXPECT_EQ(p, reinterpret_cast<CAsymKeyObject*>(h));
         return hr;
       }},
      {"ReleaseKey device as key", [&](D d, K, H) {
         // m_pDev is still needed by the rows that follow, so a release that took the device for a
         // key would break the rest of the table as well as this row.
         auto* p = reinterpret_cast<CAsymKeyObject*>(d);
         return ReleaseKey(&p);
       }},
      {"ReleaseHash key as hash", [&](D, K k, H) {
         // The same mix-up the other way round: ReleaseHash must leave the key object alive,
         // because later rows and the KeyPtr at the end of the test still use it.
         auto* p = reinterpret_cast<CHashObject*>(k);
         const HRESULT hr = ReleaseHash(&p);
         EXPECT_EQ(p, reinterpret_cast<CHashObject*>(k));
         return hr;
       }},
      {"CloseDevice key as device", [&](D, K k, H) {
         // CloseDevice frees what it is given, so a key handle has to be recognised as foreign
         // before anything is torn down. The unchanged pointer shows that the call stopped at its
         // check.
         auto* p = reinterpret_cast<IDeviceOperator*>(k);
         const HRESULT hr = CloseDevice(&p);
         EXPECT_EQ(p, reinterpret_cast<IDeviceOperator*>(k));
         return hr;
       }},
      {"CloseDevice hash as device", [&](D, K, H h) {
         auto* p = reinterpret_cast<IDeviceOperator*>(h);
         return CloseDevice(&p);
       }},
      {"HashSet key as hash",
       [&](D, K k, H) { return HashSet(reinterpret_cast<CHashObject*>(k), rgb, 32); }},
      {"HashUpdate device as hash",
       [&](D d, K, H) { return HashUpdate(reinterpret_cast<CHashObject*>(d), rgb, 32); }},
      {"HashFinal key as hash",
       [&](D, K k, H) { return HashFinal(reinterpret_cast<CHashObject*>(k), rgb, &nLen); }},
      {"SignHash key as hash",
       [&](D, K k, H) { return SignHash(k, reinterpret_cast<CHashObject*>(k), rgb, &nLen); }},
      {"SignHash hash as key",
       [&](D, K, H h) { return SignHash(reinterpret_cast<CAsymKeyObject*>(h), h, rgb, &nLen); }},
      {"VerifySignature key as hash",
       [&](D, K k, H) { return VerifySignature(k, reinterpret_cast<CHashObject*>(k), rgb, 64); }},
      {"PrikeyDec hash as key",
       [&](D, K, H h) { return PrikeyDec(reinterpret_cast<CAsymKeyObject*>(h), rgb, 128, rgb, &nLen); }},
      {"SymKeyUpdate key as symmetric key",
       [&](D, K k, H) { return SymKeyUpdate(reinterpret_cast<CSymKeyHandle*>(k), rgb, 16, rgb, &nLen); }},
      {"SymKeyFinal hash as symmetric key",
       [&](D, K, H h) { return SymKeyFinal(reinterpret_cast<CSymKeyHandle*>(h), rgb, &nLen); }},
      {"GetPINStatus hash as device",
       [&](D, K, H h) { return GetPINStatus(reinterpret_cast<IDeviceOperator*>(h), kUser, &by1, &by2, &by3); }},
  };
  // Each check's failure line names its own source and line: within one
  // entry point, one place in the code for one check.
  std::map<std::wstring, std::wstring> checkAt;
  for (const SArgCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    // The number the next command will carry. If it is the same after the call, nothing was sent
    // to the token in between.
    const std::uint32_t nSeq = NextSeq();
    nLen = sizeof(rgb);
    pNewKey = nullptr;
    // A new capture for each row, so the first failure line found below belongs to this row's call
    // and not to an earlier one.
    zimo::test::CTraceCapture capture;
    EXPECT_EQ(c.call(m_pDev, key.get(), hash.get()), c.hExpected);
    // The return code alone would not prove an early refusal, because the token could have been
    // asked first. The unchanged command number does.
    EXPECT_EQ(NextSeq(), nSeq) << "a command reached the token";
    EXPECT_EQ(pNewKey, nullptr);
    EXPECT_TRUE(MutexFree());
    const auto failure = zimo::test::FirstFailureLine(capture);
    // ASSERT and not EXPECT, because the lines below read through the optional.
    ASSERT_TRUE(failure.has_value());
    // The ZI_ERR_INVALID_LENGTH rows are left out of this check: they pass the flat layer and are
    // refused one level deeper, in the operator, so their failure line names another source.
    if (c.hExpected == ZI_ERR_INVALID_PARAMETER) {
      // The flat layer's own checks (the device manager's for CloseDevice).
      EXPECT_TRUE(failure->strSource == L"MiddlewareDevice.cpp" || failure->strSource == L"MiddlewareData.cpp" ||
                  failure->strSource == L"ApiFrame.h" || failure->strSource == L"DeviceManager.cpp")
          << std::string(failure->strSource.begin(), failure->strSource.end());
    }
    // emplace keeps the first check seen at a place and returns it. VerifyPIN with 3 and with 33
    // characters fails in one and the same length check, so the texts agree. Two different checks
    // reported at one place would give different texts and fail the comparison.
    const auto [it, bNew] = checkAt.emplace(failure->strPlace, failure->strCheck);
    EXPECT_EQ(it->second, failure->strCheck) << "two checks share one failure line number";
  }
  // Nothing the refused calls were given was changed.
  EXPECT_EQ(n3, 3u);
  // The lengths are passed by pointer and are shared by the unlock and the reset rows. Had a
  // refused unlock written to one, the reset row after it would no longer test its limit.
  EXPECT_EQ(n127, 127u);
  EXPECT_EQ(n255, 255u);
}

// The accepting side of every range limit reaches the token.
TEST_F(FlatDevice, RangeLimitsLetTheEdgesThrough) {
  // The user PIN is not verified, and the answers sent are not valid ones. The calls may therefore
  // fail, as long as it is the token that refuses them.
  ASSERT_EQ(AddAndOpen(), ZI_ERR_OK);
  struct Case {
    const char* pszName;
    std::function<HRESULT()> call;
  };
  BYTE rgb[512] = {};
  // Gives the PIN forms of unlock something to send: a PIN of 4 or 32 sevens, the shortest and the
  // longest that the length check accepts.
  std::memset(rgb, '7', sizeof(rgb));
  // Flag 2 writes the length of its answer back: each case has its own.
  unsigned n128 = 128, n128b = 128, n0 = 0, n0b = 0, n1 = 1, n254 = 254, n4 = 4, n32 = 32;
  // Each value sits next to a refused one in the table of the test above: 4 beside 3 and 32 beside
  // 33 for PINs, 128 beside 127 for the first step's buffer, 254 beside 255 for an administrator's
  // answer, and 1 and 128 beside 0 and 129 for random bytes.
  const Case cases[] = {
      {"VerifyPIN 4", [&] { return VerifyPIN(m_pDev, kUser, "1234", 4); }},
      {"VerifyPIN 32", [&] { return VerifyPIN(m_pDev, kUser, "12345678901234567890123456789012", 32); }},
      {"UnlockPIN flag 1 len 4", [&] { return UnlockPIN(m_pDev, ZI_UNLOCK_PIN, rgb, &n4); }},
      {"UnlockPIN flag 1 len 32", [&] { return UnlockPIN(m_pDev, ZI_UNLOCK_PIN, rgb, &n32); }},
      {"UnlockPIN flag 2 len 128", [&] { return UnlockPIN(m_pDev, ZI_UNLOCK_KEY_STEP1, rgb, &n128); }},
      {"UnlockPIN flag 3 len 0", [&] { return UnlockPIN(m_pDev, ZI_UNLOCK_KEY_STEP2, rgb, &n0); }},
      {"UnlockPIN flag 3 len 1", [&] { return UnlockPIN(m_pDev, ZI_UNLOCK_KEY_STEP2, rgb, &n1); }},
      {"UnlockPIN flag 3 len 254", [&] { return UnlockPIN(m_pDev, ZI_UNLOCK_KEY_STEP2, rgb, &n254); }},
      {"InitTokenUser flag 2 len 128", [&] { return InitTokenUser(m_pDev, ZI_RESET_KEY_STEP1, rgb, &n128b); }},
      {"InitTokenUser flag 3 len 0", [&] { return InitTokenUser(m_pDev, ZI_RESET_KEY_STEP2, rgb, &n0b); }},
      {"GenerateRandom 1", [&] { return GenerateRandom(m_pDev, ZI_RANDOM_TOKEN, 1, rgb); }},
      {"GenerateRandom 128", [&] { return GenerateRandom(m_pDev, ZI_RANDOM_TOKEN, 128, rgb); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    const std::uint32_t nSeq = NextSeq();
    const HRESULT hr = c.call();
    // The result may be success or an error from the token. Just the two codes that stand for a
    // refusal on the host are ruled out, and the command number must have moved on.
    EXPECT_NE(hr, ZI_ERR_INVALID_PARAMETER);
    EXPECT_NE(hr, ZI_ERR_INVALID_LENGTH);
    EXPECT_GT(NextSeq(), nSeq) << "the call stopped short of the token";
    EXPECT_TRUE(MutexFree());
  }
  // The two wrong user PINs cost two tries, no more.
  const auto status = Status();
  ASSERT_TRUE(status.has_value());
  // The user PIN starts with 10 tries and the two VerifyPIN rows use one each, so 8 are left. The
  // failed unlock and reset rows may neither take a try nor put the counter back.
  EXPECT_EQ(status->pins[zimo::sim::kSimPinUser].byTriesLeft, 8);
}

// Fixes the text of the trace lines: the source file, the step and the condition that failed.
// Renaming a parameter or rewriting a condition in a checked entry point changes these strings,
// and this test has to follow.
TEST_F(FlatDevice, FailedChecksTraceStepAndReason) {
  ASSERT_EQ(AddAndOpen(), ZI_ERR_OK);
  zimo::test::CTraceCapture capture;
  EXPECT_EQ(VerifyPIN(m_pDev, kUser, nullptr, 6), ZI_ERR_INVALID_PARAMETER);
  EXPECT_TRUE(capture.HasLine({L"[MiddlewareDevice.cpp(", L"VerifyPIN - CHECK pszPin", L"[Reason:!pszPin]"}));
  BYTE rgb[129] = {};
  EXPECT_EQ(GenerateRandom(m_pDev, ZI_RANDOM_TOKEN, 129, rgb), ZI_ERR_INVALID_PARAMETER);
  EXPECT_TRUE(
      capture.HasLine({L"[MiddlewareDevice.cpp(", L"GenerateRandom - CHECK nRandLen", L"[Reason:nRandLen > 0x80]"}));
  // Both ends of the range report the same step but different conditions. 129 is the first value
  // above 0x80, which is 128, and 0 falls to a condition of its own.
  EXPECT_EQ(GenerateRandom(m_pDev, ZI_RANDOM_TOKEN, 0, rgb), ZI_ERR_INVALID_PARAMETER);
  EXPECT_TRUE(capture.HasLine({L"GenerateRandom - CHECK nRandLen", L"[Reason:nRandLen <= 0]"}));
  EXPECT_EQ(VerifyPIN(m_pDev, kUser, "123", 3), ZI_ERR_INVALID_PARAMETER);
  EXPECT_TRUE(capture.HasLine(
      {L"VerifyPIN - CHECK nPinLen", L"[Reason:nPinLen < PIN_MIN_LENGTH || nPinLen > PIN_MAX_LENGTH]"}));
  // One byte below the smallest buffer accepted for the first step: RangeLimitsLetTheEdgesThrough
  // shows that 128 passes. The reason text names both the flag and the length, because the minimum
  // depends on the flag.
  unsigned n127 = 127;
  EXPECT_EQ(UnlockPIN(m_pDev, ZI_UNLOCK_KEY_STEP1, rgb, &n127), ZI_ERR_INVALID_PARAMETER);
  EXPECT_TRUE(capture.HasLine({L"UnlockPIN - CHECK byUnlockType and nUnlockBufLen",
                               L"[Reason:ZI_UNLOCK_KEY_STEP1 == byUnlockFlag && nUnlockBufLen < "
                               L"RSA_MODULUS_1024LEN]"}));
  // A missing handle is reported under the name of the handle check, CHECK_DEV_PCTX here and
  // CHECK_ASYMKEY_PCTX for key objects, where an ordinary argument gives CHECK and its own name.
  EXPECT_EQ(ExternalAuth(nullptr), ZI_ERR_INVALID_PARAMETER);
  EXPECT_TRUE(capture.HasLine({L"ExternalAuth - CHECK_DEV_PCTX", L"[Reason:pDevCtx == NULL]"}));
  EXPECT_EQ(PubkeyEnc(nullptr, rgb, 16, rgb, &n127), ZI_ERR_INVALID_PARAMETER);
  EXPECT_TRUE(capture.HasLine({L"PubkeyEnc - CHECK_ASYMKEY_PCTX", L"[Reason:pKeyCtx == NULL]"}));
  CAsymKeyObject* pNone = nullptr;
  EXPECT_EQ(ReleaseKey(&pNone), ZI_ERR_INVALID_PARAMETER);
  EXPECT_TRUE(capture.HasLine({L"ReleaseKey - CHECK pKeyCtx", L"[Reason:!pKeyCtx]"}));
  // Passing checks and the operation write their step lines.
  capture.Clear();
  // The capture was just emptied, so the step lines looked for below can come from this one
  // successful call alone.
  BYTE byLeft = 0, bySec = 0, byDefault = 0;
  ASSERT_EQ(GetPINStatus(m_pDev, kUser, &byLeft, &bySec, &byDefault), ZI_ERR_OK);
  // A successful call leaves a trace too: an argument check, the handle check, the wait for the
  // mutex and the operation. The loop asks whether each line is there, not in which order they
  // were written.
  for (const wchar_t* pszLine : {L"GetPINStatus - CHECK pnLeftTimes", L"GetPINStatus - CHECK_DEV_PCTX",
                                 L"GetPINStatus - WaitDevMutex", L"GetPINStatus - GetPINStatus"}) {
    // The wide text is narrowed character by character for the failure message, which works
    // because these literals are plain ASCII.
    EXPECT_TRUE(capture.HasText(pszLine)) << std::string(pszLine, pszLine + std::wcslen(pszLine));
  }
}

TEST_F(FlatDevice, SignRawMessageIsNeverSupported) {
  zimo::test::CTraceCapture capture;
  BYTE rgb[128] = {};
  unsigned nLen = sizeof(rgb);
  // Null arguments give the same code as the usable buffers in the next call, so the answer does
  // not depend on the arguments. The length must stay at 128, because no signature was made.
  EXPECT_EQ(SignRawMessage(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), ZI_ERR_NOT_SUPPORTED);
  EXPECT_EQ(SignRawMessage(rgb, rgb, rgb, rgb, rgb, &nLen), ZI_ERR_NOT_SUPPORTED);
  EXPECT_EQ(nLen, sizeof(rgb));
  EXPECT_TRUE(capture.HasLine({L"SignRawMessage - PrikeySign", L"[Reason:ZI_ERR_OK != hResult]"}));
}

// ---------------------------------------------------------------- PINs and security state

TEST_F(FlatDevice, PinProcedures) {
  // Kept in a variable because the serial number in it is compared with the token's answer at the
  // end of the test.
  const auto identity = FlatIdentity();
  ASSERT_EQ(AddAndOpen(identity), ZI_ERR_OK);
  BYTE byLeft = 0, bySec = 0, byDefault = 0;
  // The starting point for the steps below: 10 tries left, no PIN verified and the default PIN
  // still set. The later checks are changes against these three values.
  ASSERT_EQ(GetPINStatus(m_pDev, kUser, &byLeft, &bySec, &byDefault), ZI_ERR_OK);
  EXPECT_EQ(byLeft, 10);
  EXPECT_EQ(bySec, 0);
  EXPECT_EQ(byDefault, 1);

  // A wrong PIN: the token's status comes back as its status word.
  const HRESULT hWrong = VerifyPIN(m_pDev, kUser, "000000", 6);
  // The status word 63Cx carries the number of tries left in its last digit. With 9 left the
  // result is 0x800063C9, and the mask clears that digit so the comparison holds for any count.
  // The cast avoids masking a negative HRESULT.
  EXPECT_EQ(static_cast<std::uint32_t>(hWrong) & 0xFFFFFFF0u, 0x800063C0u);
  ASSERT_EQ(GetPINStatus(m_pDev, kUser, &byLeft, &bySec, &byDefault), ZI_ERR_OK);
  EXPECT_EQ(byLeft, 9);

  ASSERT_EQ(VerifyUserPin(), ZI_ERR_OK);
  ASSERT_EQ(GetPINStatus(m_pDev, kUser, &byLeft, &bySec, &byDefault), ZI_ERR_OK);
  // A correct PIN puts the counter back from 9 to 10, and the security state goes from 0 to 1.
  EXPECT_EQ(byLeft, 10);
  EXPECT_EQ(bySec, 1);

  ASSERT_EQ(ChangePIN(m_pDev, kUser, kFlatUserPin, 6, "24681357", 8), ZI_ERR_OK);
  ASSERT_EQ(GetPINStatus(m_pDev, kUser, &byLeft, &bySec, &byDefault), ZI_ERR_OK);
  // The default flag is cleared once the PIN has been changed. The two verifications that follow
  // show that the new PIN is taken and the old one is not.
  EXPECT_EQ(byDefault, 0);
  EXPECT_EQ(VerifyPIN(m_pDev, kUser, "24681357", 8), ZI_ERR_OK);
  EXPECT_NE(VerifyPIN(m_pDev, kUser, kFlatUserPin, 6), ZI_ERR_OK);
  // Puts the first PIN back, so the verifications after the unlock below can use it again.
  ASSERT_EQ(ChangePIN(m_pDev, kUser, "24681357", 8, kFlatUserPin, 6), ZI_ERR_OK);

  // The administrator PIN unlocks the user PIN by challenge and response.
  ASSERT_TRUE(s_pServer->SetPin(m_token.dwIndex, {zimo::sim::kSimPinUser, "", zimo::sim::kSimKeep, 0}));
  EXPECT_EQ(VerifyUserPin(), ZI_ERR_PIN_BLOCKED);
  BYTE rgbAdmin[32] = {};
  // UnlockPIN takes a writable buffer, so the constant is copied. The terminating zero is left out
  // of both the copy and the length.
  std::memcpy(rgbAdmin, kAdminPin, sizeof(kAdminPin) - 1);
  unsigned nAdmin = sizeof(kAdminPin) - 1;
  ASSERT_EQ(UnlockPIN(m_pDev, ZI_UNLOCK_PIN, rgbAdmin, &nAdmin), ZI_ERR_OK);
  EXPECT_EQ(VerifyUserPin(), ZI_ERR_OK);

  // First step of the offline unlock: serial number and challenge.
  BYTE rgbChallenge[128] = {};
  // Goes in as the buffer's capacity and comes back as the length of the answer. 128 is the least
  // that the call accepts for this flag, although the answer is just 32 bytes.
  unsigned nChallenge = sizeof(rgbChallenge);
  ASSERT_EQ(UnlockPIN(m_pDev, ZI_UNLOCK_KEY_STEP1, rgbChallenge, &nChallenge), ZI_ERR_OK);
  // The token's serial number field, then 16 bytes of challenge.
  EXPECT_EQ(nChallenge, 16u + 16u);
  // The serial number has a field of 16 bytes, so the comparison covers the length of the serial
  // itself and leaves the rest of the field alone.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(rgbChallenge), identity.strSerial.size()), identity.strSerial);
  // Any other flag is the operation's to refuse.
  EXPECT_EQ(UnlockPIN(m_pDev, 7, rgbChallenge, &nChallenge), ZI_ERR_INVALID_FLAG);
  EXPECT_TRUE(MutexFree());
}

// On the button-confirm token a verification that waits for the button is
// the caller's to finish: the wait status comes back as it is.
TEST_F(FlatDevice, VerifyPinReturnsTheButtonWait) {
  ASSERT_EQ(AddAndOpen(), ZI_ERR_OK);
  zimo::sim::SSimButtonPolicy policy;
  // The policy is set after the token was opened, and it makes PIN verification the operation that
  // needs the button.
  policy.dwNeeds = zimo::sim::kSimButtonVerify;
  ASSERT_TRUE(s_pServer->SetButtonPolicy(m_token.dwIndex, policy));
  // Nobody presses the button in this test, so the entry point must return instead of waiting for
  // it, and it must give the mutex back on that path too.
  EXPECT_EQ(VerifyUserPin(), ZI_ERR_WAIT_BUTTON);
  EXPECT_TRUE(MutexFree());
  const auto status = Status();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->fButtonWaiting);
  EXPECT_EQ(status->pins[zimo::sim::kSimPinUser].byTriesLeft, 10) << "a wait for the button costs no try";
}

TEST_F(FlatDevice, SecurityControls) {
  OpenWithContainer();
  // Opening and verifying have already used the channel, so a session exists by now. Counting from
  // here measures the commands of SetSessionKey alone.
  const std::uint32_t nSeq = NextSeq();
  EXPECT_EQ(SetSessionKey(m_pDev), ZI_ERR_OK);
  // A live session is not just checked (one command): a new key is set up.
  EXPECT_GE(NextSeq() - nSeq, 2u) << "a forced session key is always set up";
  EXPECT_EQ(ExternalAuth(m_pDev), ZI_ERR_OK);
  auto status = Status();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->fExternalAuthDone);

  EXPECT_EQ(ResetSecurity(m_pDev), ZI_ERR_OK);
  status = Status();
  ASSERT_TRUE(status.has_value());
  // -1 means that no PIN is verified. OpenWithContainer had verified one, so the change is the
  // work of ResetSecurity.
  EXPECT_EQ(status->nVerifiedPin, -1);
  // The token's "verify first" passes through unchanged, and the mutex is
  // given back after a failed operation.
  EXPECT_EQ(CreateContainer(m_pDev, "flat-c2"), ZI_ERR_SECURITY_STATUS);
  EXPECT_TRUE(MutexFree());
  // With the PIN verified again the same call succeeds, which shows that the refusal above came
  // from the security state and not from the name.
  ASSERT_EQ(VerifyUserPin(), ZI_ERR_OK);
  EXPECT_EQ(CreateContainer(m_pDev, "flat-c2"), ZI_ERR_OK);
}

TEST_F(FlatDevice, InitTokenUserResetsTheUserApplication) {
  const auto identity = FlatIdentity();
  OpenWithContainer(identity);
  KeyPtr key = Generate(ZI_KEY_SIGNATURE, ZI_ALG_SM2);
  // The test needs the key pair on the token, not the object on the host. The object is released
  // before the reset erases the pair it stands for.
  key.reset();
  // A PIN other than the default, so the verification at the end can succeed only if the reset
  // really put the default PIN back.
  ASSERT_TRUE(s_pServer->SetPin(m_token.dwIndex, {zimo::sim::kSimPinUser, "13579246"}));
  BYTE rgbChallenge[128] = {};
  unsigned nChallenge = sizeof(rgbChallenge);
  // Checks the first step of the offline reset by itself. Its challenge is not answered: the reset
  // below uses the administrator PIN instead.
  ASSERT_EQ(InitTokenUser(m_pDev, ZI_RESET_KEY_STEP1, rgbChallenge, &nChallenge), ZI_ERR_OK);
  EXPECT_EQ(nChallenge, 16u + 16u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(rgbChallenge), identity.strSerial.size()), identity.strSerial);

  BYTE rgbAdmin[32] = {};
  std::memcpy(rgbAdmin, kAdminPin, sizeof(kAdminPin) - 1);
  unsigned nAdmin = sizeof(kAdminPin) - 1;
  ASSERT_EQ(InitTokenUser(m_pDev, ZI_RESET_PIN, rgbAdmin, &nAdmin), ZI_ERR_OK);
  const auto status = Status();
  ASSERT_TRUE(status.has_value());
  // One container and one key pair were there before, so both zeros show that something was
  // removed.
  EXPECT_EQ(status->cContainers, 0u);
  EXPECT_EQ(status->cKeyPairs, 0u);
  EXPECT_EQ(VerifyUserPin(), ZI_ERR_OK) << "the default user PIN is back";
}

// ---------------------------------------------------------------- containers, random

TEST_F(FlatDevice, Containers) {
  OpenWithContainer();
  ASSERT_EQ(CreateContainer(m_pDev, "flat-c2"), ZI_ERR_OK);
  unsigned nSize = 0;
  // A null buffer asks for the size alone, which counts the terminators as well.
  ASSERT_EQ(EnumContainer(m_pDev, nullptr, &nSize), ZI_ERR_OK);
  // Each name ends in a zero and one more zero closes the list: 7 + 1 + 7 + 1 + 1 = 17 bytes.
  const std::string strExpected = std::string(kContainer) + '\0' + "flat-c2" + '\0' + '\0';
  EXPECT_EQ(nSize, strExpected.size());
  // Filled with 'x' and 8 bytes longer than needed, so the zeros compared below must have been
  // written by the call and were not there before.
  std::vector<char> names(nSize + 8, 'x');
  unsigned nBuf = static_cast<unsigned>(names.size());
  ASSERT_EQ(EnumContainer(m_pDev, names.data(), &nBuf), ZI_ERR_OK);
  EXPECT_EQ(std::string(names.data(), strExpected.size()), strExpected);

  ZI_CONTAINER container{};
  std::memcpy(container.Name, "flat-c2", 7);
  // The record is input as well as output: the name and its length select the container, and the
  // call fills in the rest. The length is needed because the name is copied without a terminator.
  container.ContainerHeader.NameLen = 7;
  ASSERT_EQ(ReadContainer(m_pDev, &container), ZI_ERR_OK);
  // Nothing was generated or imported in this container, so its exchange key algorithm is 0.
  EXPECT_EQ(container.ContainerHeader.ExchKeyAlg, 0);

  ASSERT_EQ(DeleteContainer(m_pDev, "flat-c2"), ZI_ERR_OK);
  ASSERT_EQ(EnumContainer(m_pDev, nullptr, &nSize), ZI_ERR_OK);
  // With one name left the list is 7 characters, the name's terminator and the closing zero: 9
  // bytes.
  EXPECT_EQ(nSize, std::strlen(kContainer) + 2);
  const auto status = Status();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->cContainers, 1u);
  EXPECT_TRUE(MutexFree());
}

// HoldDevice keeps the token's mutex for the calling thread across calls,
// as often as it was taken, whatever the entry points called meanwhile take
// and give back: no other program's command reaches the token in between.
TEST_F(FlatDevice, HoldDeviceKeepsTheTokensMutexUntilReleased) {
  OpenWithContainer();
  EXPECT_EQ(HoldDevice(nullptr), ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(ReleaseDevice(nullptr), ZI_ERR_INVALID_PARAMETER);
  ASSERT_TRUE(MutexFree());

  ASSERT_EQ(HoldDevice(m_pDev), ZI_ERR_OK);
  EXPECT_FALSE(MutexFree());
  unsigned nSize = 0;
  // This call takes the mutex and gives it back inside the hold. It must undo just its own taking,
  // or the hold would end here without the caller knowing.
  EXPECT_EQ(EnumContainer(m_pDev, nullptr, &nSize), ZI_ERR_OK);
  EXPECT_FALSE(MutexFree()) << "an entry point gave back the caller's hold";
  // A second hold on top of the first, so the count goes from 1 to 2. The two releases below bring
  // it to 1, where the mutex is still held, and then to 0.
  ASSERT_EQ(HoldDevice(m_pDev), ZI_ERR_OK);
  EXPECT_EQ(ReleaseDevice(m_pDev), ZI_ERR_OK);
  EXPECT_FALSE(MutexFree()) << "one release gave back two holds";
  EXPECT_EQ(ReleaseDevice(m_pDev), ZI_ERR_OK);
  EXPECT_TRUE(MutexFree());
}

TEST_F(FlatDevice, RandomFromTokenAndHost) {
  ASSERT_EQ(AddAndOpen(), ZI_ERR_OK);
  // The second source is written as BYTE{0} because both elements of the list must have the same
  // type. It stands for the host's own generator.
  for (const BYTE bySource : {ZI_RANDOM_TOKEN, BYTE{0}}) {
    SCOPED_TRACE(static_cast<int>(bySource));
    BYTE rgbA[128] = {};
    BYTE rgbB[128] = {};
    const std::uint32_t nSeq = NextSeq();
    ASSERT_EQ(GenerateRandom(m_pDev, bySource, 128, rgbA), ZI_ERR_OK);
    ASSERT_EQ(GenerateRandom(m_pDev, bySource, 128, rgbB), ZI_ERR_OK);
    // Both buffers start as zeros, so a call that reports success without writing anything fails
    // here too. Two equal blocks of 128 random bytes are too unlikely to matter.
    EXPECT_NE(std::memcmp(rgbA, rgbB, sizeof(rgbA)), 0);
    // Works in both directions: the token source must have sent commands, and the host source must
    // have sent none.
    EXPECT_EQ(NextSeq() > nSeq, bySource == ZI_RANDOM_TOKEN);
  }
  EXPECT_TRUE(MutexFree());
}

// ---------------------------------------------------------------- keys and certificates

struct SKeyCase {
  // One algorithm with the values the round trip needs. The family selects the kind of token to
  // create. For RSA the signature size is also the size of the block that decryption returns.
  const char* pszName;
  BYTE byFamily;
  BYTE byAlgID;
  BYTE byHashID;
  unsigned nPublicSize;
  unsigned nSignSize;
};

// Joins the fixture's helpers with a parameter, so the whole round trip runs once for each
// algorithm on a token of the matching family.
class FlatDeviceKeys : public FlatDevice, public ::testing::WithParamInterface<SKeyCase> {};

TEST_P(FlatDeviceKeys, TokenKeyRoundTrips) {
  const SKeyCase& c = GetParam();
  OpenWithContainer(FlatIdentity(c.byFamily));
  // From here on the test holds two objects for one key pair, this one and userKey. Using one to
  // sign and the other to verify shows that both stand for the same pair.
  KeyPtr key = Generate(ZI_KEY_SIGNATURE, c.byAlgID);
  ASSERT_TRUE(key);

  // Public key: size query, then the blob.
  BYTE byAlg = 0;
  unsigned nPub = 0;
  ASSERT_EQ(ExportPublicKey(m_pDev, kContainer, ZI_KEY_SIGNATURE, &byAlg, nullptr, &nPub), ZI_ERR_OK);
  EXPECT_EQ(nPub, c.nPublicSize);
  EXPECT_EQ(byAlg, c.byAlgID);
  Bytes pub(nPub);
  // One byte too few must be refused. It is a variable of its own so that nPub keeps the full size
  // for the call after it.
  unsigned nShort = nPub - 1;
  EXPECT_EQ(ExportPublicKey(m_pDev, kContainer, ZI_KEY_SIGNATURE, &byAlg, pub.data(), &nShort),
            ZI_ERR_BUFFER_TOO_SMALL);
  ASSERT_EQ(ExportPublicKey(m_pDev, kContainer, ZI_KEY_SIGNATURE, &byAlg, pub.data(), &nPub), ZI_ERR_OK);

  // A second key object for the same pair.
  CAsymKeyObject* pUserKey = nullptr;
  // Set back to 0, so the check below cannot pass on the value left by ExportPublicKey.
  byAlg = 0;
  ASSERT_EQ(GetUserKey(m_pDev, kContainer, ZI_KEY_SIGNATURE, &byAlg, &pUserKey), ZI_ERR_OK);
  KeyPtr userKey(pUserKey);
  EXPECT_EQ(byAlg, c.byAlgID);
  EXPECT_EQ(userKey->GetKeyID(), key->GetKeyID());

  // A signature made by the token verifies on the host; a changed one not.
  HashPtr hash = HashOf(c.byHashID, "signed by the token");
  ASSERT_TRUE(hash);
  BYTE rgbToSign[CHashObject::ZI_HASH_HEADER_MAX] = {};
  unsigned nToSign = sizeof(rgbToSign);
  // SM2 signs the bare digest. RSA signs the digest with a header in front of it, so the longer
  // form is asked for and the buffer is sized for that.
  if (c.byAlgID == ZI_ALG_SM2) {
    ASSERT_EQ(hash->Final(rgbToSign, &nToSign), ZI_ERR_OK);
  } else {
    ASSERT_EQ(hash->FinalAndHeader(rgbToSign, &nToSign), ZI_ERR_OK);
  }
  Bytes sig(256);
  unsigned nSig = static_cast<unsigned>(sig.size());
  ASSERT_EQ(CAsymKeyObjectTovu::PrikeySign(userKey.get(), c.byHashID, rgbToSign, nToSign, sig.data(), &nSig, nullptr,
                                           nullptr),
            ZI_ERR_OK);
  ASSERT_EQ(nSig, c.nSignSize);
  // The hash was already finalised above to make the signature. VerifySignature finalises it
  // again, here and once more below, so the object must give the same digest each time.
  EXPECT_EQ(VerifySignature(key.get(), hash.get(), sig.data(), nSig), ZI_ERR_OK);
  EXPECT_TRUE(MutexFree());
  // Flips one bit in the middle: byte 32 of 64 for SM2 and byte 64 of 128 for RSA. The length
  // stays right, so the refusal has to come from the signature check itself.
  sig[nSig / 2] ^= 0x01;
  EXPECT_EQ(VerifySignature(key.get(), hash.get(), sig.data(), nSig), ZI_ERR_VERIFY);
  EXPECT_TRUE(MutexFree());
  {
    // A digest the key cannot take: the check after the finalisation fails
    // and the mutex is still given back.
    zimo::test::CTraceCapture capture;
    HashPtr md5 = HashOf(ZI_ALG_MD5, "signed by the token");
    ASSERT_TRUE(md5);
    EXPECT_TRUE(ZiFailed(VerifySignature(key.get(), md5.get(), sig.data(), nSig)));
    EXPECT_TRUE(MutexFree());
    EXPECT_TRUE(capture.HasText(L"VerifySignature - Final"));
    EXPECT_TRUE(capture.HasLine({L"VerifySignature - PubkeyVerify", L"[Reason:ZI_ERR_OK != hResult]"}));
  }

  // What PubkeyEnc encrypts, PrikeyDec gets back on the token.
  const Bytes plain = {'f', 'l', 'a', 't', ' ', 'p', 'l', 'a', 'i', 'n', 't', 'e', 'x', 't', '!', '?'};
  Bytes cipher(512);
  unsigned nCipher = static_cast<unsigned>(cipher.size());
  ASSERT_EQ(PubkeyEnc(key.get(), plain.data(), static_cast<unsigned>(plain.size()), cipher.data(), &nCipher),
            ZI_ERR_OK);
  Bytes back(512);
  unsigned nBack = static_cast<unsigned>(back.size());
  ASSERT_EQ(PrikeyDec(userKey.get(), cipher.data(), nCipher, back.data(), &nBack), ZI_ERR_OK);
  // The call gave the real length in nBack. Cutting the vector to it lets the SM2 case compare the
  // whole vector with the plaintext.
  back.resize(nBack);
  if (c.byAlgID == ZI_ALG_SM2) {
    EXPECT_EQ(back, plain);
  } else {
    // RSA decryption on the token is raw: the caller gets the whole
    // encryption block, 00 02 || padding || 00 || plaintext.
    ASSERT_EQ(nBack, c.nSignSize);
    EXPECT_EQ(back[0], 0x00);
    EXPECT_EQ(back[1], 0x02);
    // With 16 bytes of plaintext the separator is at 128 - 16 - 1 = 111, the padding fills bytes 2
    // to 110, and the plaintext is bytes 112 to 127.
    EXPECT_EQ(back[nBack - plain.size() - 1], 0x00);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), back.end() - static_cast<std::ptrdiff_t>(plain.size())));
  }

  // Without the user PIN the token's 6982 comes back as it is: there is no
  // callback to ask for the PIN.
  ASSERT_EQ(ResetSecurity(m_pDev), ZI_ERR_OK);
  nBack = 512;
  EXPECT_EQ(PrikeyDec(userKey.get(), cipher.data(), nCipher, back.data(), &nBack), ZI_ERR_SECURITY_STATUS);
  EXPECT_TRUE(MutexFree());
  ASSERT_EQ(VerifyUserPin(), ZI_ERR_OK);

  // Certificates up to 2560 bytes.
  const Bytes cert = FakeCert(FILE_SIZE_CERT);
  ASSERT_EQ(ImportCert(m_pDev, kContainer, ZI_KEY_SIGNATURE, cert.data(), FILE_SIZE_CERT), ZI_ERR_OK);
  unsigned nCert = 0;
  ASSERT_EQ(ExportCert(m_pDev, kContainer, ZI_KEY_SIGNATURE, nullptr, &nCert), ZI_ERR_OK);
  // The size query returns the length that was imported, not a fixed file size with padding behind
  // it.
  EXPECT_EQ(nCert, FILE_SIZE_CERT);
  Bytes certBack(nCert);
  ASSERT_EQ(ExportCert(m_pDev, kContainer, ZI_KEY_SIGNATURE, certBack.data(), &nCert), ZI_ERR_OK);
  EXPECT_EQ(certBack, cert);
  const Bytes tooLong = FakeCert(FILE_SIZE_CERT + 1);
  // One byte over the limit gives a certificate error of its own, not ZI_ERR_INVALID_PARAMETER,
  // and the mutex must be free after it.
  EXPECT_EQ(ImportCert(m_pDev, kContainer, ZI_KEY_SIGNATURE, tooLong.data(), FILE_SIZE_CERT + 1), ZI_ERR_CERT_LENGTH);
  EXPECT_TRUE(MutexFree());

  // Release clears the caller's pointer; a second release is refused.
  CAsymKeyObject* pRaw = key.release();
  EXPECT_EQ(ReleaseKey(&pRaw), ZI_ERR_OK);
  EXPECT_EQ(pRaw, nullptr);
  // The first release cleared pRaw, so this call finds a null handle and is refused before it
  // could touch the freed object.
  EXPECT_EQ(ReleaseKey(&pRaw), ZI_ERR_INVALID_PARAMETER);
}

// The last field of each row is the signature size in bytes and the one before it the size of the
// exported public key blob. The names become part of the test names, so they must differ and use
// just letters and digits.
INSTANTIATE_TEST_SUITE_P(Algorithms, FlatDeviceKeys,
                         ::testing::Values(SKeyCase{"Sm2", ZI_ALG_SM4, ZI_ALG_SM2, ZI_ALG_SM3, 96, 64},
                                           SKeyCase{"Rsa1024", ZI_ALG_3DES_2KEY, ZI_ALG_RSA1024, ZI_ALG_SHA256, 780,
                                                    128}),
                         [](const auto& info) { return std::string(info.param.pszName); });

TEST_F(FlatDevice, ImportedSm2KeyPair) {
  OpenWithContainer();
  BYTE rgbKey[96] = {};
  // The pair is made in software, so the host knows the public key that the token must give back
  // after the import.
  ASSERT_EQ(SoftCrypto::SM2_GenKey(rgbKey), ZI_ERR_OK);
  CAsymKeyObject* pKey = nullptr;
  ASSERT_EQ(ImportKeyPair(m_pDev, kContainer, ZI_KEY_EXCHANGE, ZI_ALG_SM2, rgbKey, sizeof(rgbKey), nullptr, 0, &pKey),
            ZI_ERR_OK);
  // Takes ownership before the checks that follow, so the key object is released even if one of
  // them ends the test.
  KeyPtr key(pKey);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->GetAlgID(), ZI_ALG_SM2);
  BYTE byAlg = 0;
  BYTE rgbPub[96] = {};
  unsigned nPub = sizeof(rgbPub);
  ASSERT_EQ(ExportPublicKey(m_pDev, kContainer, ZI_KEY_EXCHANGE, &byAlg, rgbPub, &nPub), ZI_ERR_OK);
  EXPECT_EQ(byAlg, ZI_ALG_SM2);
  // The first 64 bytes of the generated key are its public half. Just those are compared, since
  // the rest of rgbKey is the private key and is not exported.
  EXPECT_EQ(std::memcmp(rgbPub, rgbKey, 64), 0);
  // Only the exchange pair can be imported: the operation says so.
  CAsymKeyObject* pOther = nullptr;
  // The same data was accepted for the exchange pair, so the key type is the one thing left to
  // refuse. The output handle stays null and there is nothing to release.
  EXPECT_EQ(
      ImportKeyPair(m_pDev, kContainer, ZI_KEY_SIGNATURE, ZI_ALG_SM2, rgbKey, sizeof(rgbKey), nullptr, 0, &pOther),
      ZI_ERR_INVALID_KEY_TYPE);
  EXPECT_EQ(pOther, nullptr);
  // The buffer still holds the private key, so it is wiped after its last use.
  ZiSecureZero(rgbKey, sizeof(rgbKey));
}

TEST_F(FlatDevice, AdminKeySignature) {
  ASSERT_EQ(AddAndOpen(), ZI_ERR_OK);
  ASSERT_EQ(VerifyUserPin(), ZI_ERR_OK);
  const std::string strData = "sign me with the administrator key";
  const auto* pbyData = reinterpret_cast<const BYTE*>(strData.data());
  BYTE rgbSig[256] = {};
  // Too small on purpose: the call must refuse it and still report the size it needs, which is 64.
  unsigned nSig = 10;
  EXPECT_EQ(SignWithAdminKey(m_pDev, pbyData, static_cast<unsigned>(strData.size()), rgbSig, &nSig),
            ZI_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(nSig, 64u);
  nSig = sizeof(rgbSig);
  ASSERT_EQ(SignWithAdminKey(m_pDev, pbyData, static_cast<unsigned>(strData.size()), rgbSig, &nSig), ZI_ERR_OK);
  ASSERT_EQ(nSig, 64u);
  // The public key comes from the simulator and not through the API, so the check below does not
  // depend on the code that made the signature.
  const auto keys = s_pServer->GetTokenKeys(m_token.dwIndex);
  ASSERT_TRUE(keys.has_value());
  ASSERT_EQ(keys->rgbAdminSm2Public.size(), 64u);
  // The verification gets the message itself, not a digest of it, just as SignWithAdminKey did.
  EXPECT_EQ(SoftCrypto::SM2_Verify(keys->rgbAdminSm2Public.data(), pbyData, static_cast<unsigned>(strData.size()),
                                   rgbSig, nSig),
            ZI_ERR_OK);
  EXPECT_TRUE(MutexFree());
}

}  // namespace

// ---------------------------------------------------------------- unlock mode, administrator unlock, wireless

// Byte 8 of the application information after its name is the token's
// unlock mode, which the manager reads to offer unlock and reset.
TEST_F(FlatDevice, ApplicationInformationCarriesTheTokensUnlockMode) {
  // Each mode gets a token of its own, because the mode is part of the identity a token is created
  // with. The device is closed at the end of a round, since the next one opens into the same
  // m_pDev.
  for (const BYTE byMode : {zimo::sim::kSimDefaultUnlockMode, BYTE{0}, BYTE{2}}) {
    SCOPED_TRACE(static_cast<int>(byMode));
    auto identity = FlatIdentity();
    identity.byUnlockMode = byMode;
    ASSERT_EQ(AddAndOpen(identity), ZI_ERR_OK);
    char szName[32] = {};
    BYTE rgbInfo[256] = {};
    ASSERT_EQ(GetTovuAppInfo(m_pDev, szName, rgbInfo), ZI_ERR_OK);
    EXPECT_EQ(rgbInfo[8], byMode);
    ASSERT_EQ(CloseDevice(&m_pDev), ZI_ERR_OK);
  }
  EXPECT_EQ(zimo::sim::kSimDefaultUnlockMode, 1) << "tokens offer the administrator's unlock and reset";
}

// The unlock and reset the manager runs: the owner's token gives its serial
// number and a challenge, an administrator's token signs them with its
// administrator key, and the owner's token takes the 64-byte signature.
class FlatAdminUnlock : public FlatDevice {
 protected:
  // Prepares both sides: an administrator's token with its user PIN verified, and an owner's token
  // whose PIN is changed and then blocked. GoogleTest skips the test body after a fatal failure
  // here but still runs TearDown.
  void SetUp() override {
    FlatDevice::SetUp();
    const auto admin = AddToken(FlatIdentity(ZI_ALG_SM4, 0xF00B));
    ASSERT_EQ(OpenDevice(ZI_DRV_HID, admin.strDevicePath.c_str(), 0, &m_pAdmin), ZI_ERR_OK);
    // The administrator's token stays verified for the whole test, so AdminSigns can be called as
    // often as needed without asking for a PIN.
    ASSERT_EQ(VerifyPIN(m_pAdmin, ZI_PIN_TYPE_USER_FLAT, kFlatUserPin, 6), ZI_ERR_OK);
    OpenWithContainer();
    // Moves the owner's PIN away from the default. A later verification with the default PIN then
    // proves that the unlock or reset put it back.
    ASSERT_EQ(ChangePIN(m_pDev, kUser, kFlatUserPin, 6, "24681357", 8), ZI_ERR_OK);
    ASSERT_TRUE(s_pServer->SetPin(m_token.dwIndex, {zimo::sim::kSimPinUser, "", zimo::sim::kSimKeep, 0}));
  }
  void TearDown() override {
    // Null when SetUp stopped before the administrator's token was opened. The device is closed
    // before the base class takes down what it set up.
    if (m_pAdmin != nullptr) {
      EXPECT_EQ(CloseDevice(&m_pAdmin), ZI_ERR_OK);
    }
    FlatDevice::TearDown();
  }

  using FnStep = HRESULT (*)(IDeviceOperator*, BYTE, BYTE*, unsigned*);

  // Serves UnlockPIN and InitTokenUser alike and passes the unlock flag to both, so
  // ZI_UNLOCK_KEY_STEP1 and ZI_RESET_KEY_STEP1 must have the same value. The buffer starts at the
  // 128 bytes the call demands and is cut to the answer.
  Bytes StepOne(FnStep pfnStep) {
    Bytes rgb(128);
    unsigned n = static_cast<unsigned>(rgb.size());
    EXPECT_EQ(pfnStep(m_pDev, ZI_UNLOCK_KEY_STEP1, rgb.data(), &n), ZI_ERR_OK);
    rgb.resize(n);
    return rgb;
  }
  // Signs on the other token, m_pAdmin. The data is the owner's serial number and challenge
  // exactly as StepOne returned them, and a change to any byte makes the signature useless to the
  // owner's token.
  Bytes AdminSigns(const Bytes& rgbData) {
    Bytes rgb(256);
    unsigned n = static_cast<unsigned>(rgb.size());
    EXPECT_EQ(SignWithAdminKey(m_pAdmin, rgbData.data(), static_cast<unsigned>(rgbData.size()), rgb.data(), &n),
              ZI_ERR_OK);
    rgb.resize(n);
    return rgb;
  }
  // The payload is taken by value because the entry points want a writable buffer. The caller's
  // copy stays as it was and can be sent again. As in StepOne, the unlock flag is used for the
  // reset too.
  HRESULT StepTwo(FnStep pfnStep, Bytes rgbPayload) {
    unsigned n = static_cast<unsigned>(rgbPayload.size());
    return pfnStep(m_pDev, ZI_UNLOCK_KEY_STEP2, rgbPayload.data(), &n);
  }
  // Fetches the status anew on each call, so two calls in a row can show a change between them.
  zimo::sim::SSimPinStatus UserPin() { return Status().value_or(zimo::sim::SSimTokenStatus{}).pins[kUser]; }

  IDeviceOperator* m_pAdmin = nullptr;
};

TEST_F(FlatAdminUnlock, UnlockPutsTheDefaultPinBackWithAllItsTries) {
  const Bytes rgbStepOne = StepOne(&UnlockPIN);
  // 16 bytes of serial number field and 16 bytes of challenge.
  ASSERT_EQ(rgbStepOne.size(), 32u);
  const Bytes rgbPayload = AdminSigns(rgbStepOne);
  ASSERT_EQ(rgbPayload.size(), 64u) << "the manager carries a 64-byte payload";
  ASSERT_EQ(StepTwo(&UnlockPIN, rgbPayload), ZI_ERR_OK);
  // SetUp left the PIN blocked with 0 tries, so 10 shows that the counter was put back in full.
  EXPECT_EQ(UserPin().byTriesLeft, 10);
  EXPECT_TRUE(UserPin().fDefault);
  EXPECT_EQ(VerifyUserPin(), ZI_ERR_OK);
  // The payload answered its challenge once.
  EXPECT_EQ(StepTwo(&UnlockPIN, rgbPayload), static_cast<HRESULT>(0x80006985u));
  EXPECT_TRUE(MutexFree());
}

TEST_F(FlatAdminUnlock, ResetEmptiesTheTokenAndPutsTheDefaultPinBack) {
  const Bytes rgbPayload = AdminSigns(StepOne(&InitTokenUser));
  ASSERT_EQ(StepTwo(&InitTokenUser, rgbPayload), ZI_ERR_OK);
  const auto status = Status();
  ASSERT_TRUE(status.has_value());
  // SetUp created one container, so 0 means that the reset removed it.
  EXPECT_EQ(status->cContainers, 0u);
  EXPECT_EQ(status->pins[kUser].byTriesLeft, 10);
  EXPECT_TRUE(status->pins[kUser].fDefault);
  EXPECT_EQ(VerifyUserPin(), ZI_ERR_OK);
}

// A forged or stale payload is refused as a wrong answer (63Cx, which the
// manager shows as a wrong auth code) and unlocks nothing.
TEST_F(FlatAdminUnlock, ForgedOrStalePayloadIsRefused) {
  // This answers the first challenge. The StepOne in the next statement asks for a new one, which
  // makes this signature out of date although it was made correctly.
  const Bytes rgbStale = AdminSigns(StepOne(&UnlockPIN));
  Bytes rgbForged = AdminSigns(StepOne(&UnlockPIN));
  // One changed bit in an otherwise correct answer to the current challenge.
  rgbForged[10] ^= 0x01;
  EXPECT_EQ(StepTwo(&UnlockPIN, rgbForged) & 0xFFFFFFF0u, 0x800063C0u);
  // Opens a new challenge, so the stale payload is judged against a live one. Without it the token
  // could refuse because no challenge is open, and the test would not show that the answer itself
  // was wrong.
  StepOne(&UnlockPIN);
  EXPECT_EQ(StepTwo(&UnlockPIN, rgbStale) & 0xFFFFFFF0u, 0x800063C0u);
  // The administrator's signature over other data.
  Bytes rgbWrongData = StepOne(&UnlockPIN);
  // The last byte belongs to the challenge. The right key signs, but over a challenge that the
  // token did not give.
  rgbWrongData.back() ^= 0x01;
  EXPECT_EQ(StepTwo(&UnlockPIN, AdminSigns(rgbWrongData)) & 0xFFFFFFF0u, 0x800063C0u);
  // None of the three refused payloads may give a try back, so the counter is still 0 and the PIN
  // is still blocked.
  EXPECT_EQ(UserPin().byTriesLeft, 0);
  EXPECT_EQ(VerifyUserPin(), ZI_ERR_PIN_BLOCKED);
  EXPECT_TRUE(MutexFree());
}

// Pairing an RSA-2048 peer: the command announces 64 bytes, so a token that
// answers 256 is refused by the frame; one that answers 64 is taken.
TEST_F(FlatDevice, WirelessRsaPairingReplyOf64Or256) {
  ZI_RSA_PUBLIC_KEY peer{};
  std::fill_n(peer.Modulus, 256, BYTE{0xC3});
  peer.ModulusLen = 256;
  peer.PublicExponent[2] = 0x01;
  peer.PublicExponent[3] = 0x01;
  peer.PublicExponentLen = 4;
  for (const WORD wReply : {WORD{64}, WORD{256}}) {
    SCOPED_TRACE(wReply);
    auto identity = FlatIdentity();
    // Tells the simulated token how many bytes to answer with, so both kinds of token can be tried
    // with the same call.
    identity.wWirelessRsaReply = wReply;
    ASSERT_EQ(AddAndOpen(identity), ZI_ERR_OK);
    ASSERT_EQ(VerifyUserPin(), ZI_ERR_OK);
    BYTE rgbSign[256] = {};
    unsigned nSign = sizeof(rgbSign);
    const HRESULT hr = WirelessAuth(m_pDev, ZI_ALG_RSA2048, &peer, rgbSign, &nSign);
    if (wReply == 64) {
      EXPECT_EQ(hr, ZI_ERR_OK);
      EXPECT_EQ(nSign, 64u);
    } else {
      // The caller's buffer has room for 256 bytes, so this error is not about rgbSign: the longer
      // reply exceeds the 64 bytes the command announced.
      EXPECT_EQ(hr, ZI_ERR_BUFFER_TOO_SMALL);
    }
    EXPECT_TRUE(MutexFree());
    // Closed in each round, because the next one opens a token with a different reply size into
    // the same handle.
    ASSERT_EQ(CloseDevice(&m_pDev), ZI_ERR_OK);
  }
}
