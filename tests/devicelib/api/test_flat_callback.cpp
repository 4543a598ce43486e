// The flat API's forms with the caller's callback, the button wait and the
// wireless entry points, over the HID path against the simulated token: a
// token that waits for its button is served by the caller's callback running
// WaitPressButton under the token's mutex, a token that wants the PIN first
// gets it from a callback that re-enters the API on the same thread, and
// every argument is checked before the token or its mutex is touched.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <zimo/CAsymKeyObject.h>
#include <zimo/CDeviceMutex.h>
#include <zimo/CDeviceOperator.h>
#include <zimo/CHashObject.h>
#include <zimo/SoftCrypto.h>
#include <zimo/test/OsslOracle.h>
#include <zimo/test/TraceCapture.h>

#include <algorithm>
#include <cstring>
#include <functional>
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
using zimo::test::OsslSm2VerifiesRaw;
using Bytes = std::vector<BYTE>;

// Calls the entry points that take a CSP_OPERATION_CALLBACK, with CallerCallback standing in for
// the calling program and SCaller steering its answers and recording what it was asked. Control
// passes from a test into an entry point, from there to CallerCallback, and from the callback back
// into the API through VerifyPinEx or WaitPressButton, whose polls arrive as further callbacks.
// The handle, server and token index in SCaller must be filled after the open and before such a
// call, because the callback works with them. Afterwards the tests compare the recorded codes, the
// token's status or command log, and whether another thread can take the token's mutex.
constexpr HRESULT kCancelled = static_cast<HRESULT>(0x8010006Eu);
// The API takes PIN lengths without the closing NUL, which sizeof counts: for "804917" this is 7 -
// 1 = 6.
constexpr BYTE kUserPinLen = sizeof(kFlatUserPin) - 1;
constexpr BYTE kAdminPinLen = sizeof(kAdminPin) - 1;
// One name serves all tests because each opened token is new and starts without containers.
constexpr char kContainer[] = "flat-callback";

// What the caller's side of the protocol does and saw: the CSP context the
// entry points hand back to the callback.
struct SCaller {
  // Borrowed from the fixture, which closes it. The callback re-enters the API with this handle.
  IDeviceOperator* pDev = nullptr;
  // Also borrowed. Together with dwToken it selects the token whose button the callback presses.
  zimo::sim::CSimTokenServer* pServer = nullptr;
  std::uint32_t dwToken = 0;
  // Answer to the wait-state poll; 0 goes on waiting.
  HRESULT hWaitAnswer = ZI_ERR_OK;
  // Press the token's button from the first wait-state poll.
  bool bPressOnWait = true;
  // Verify the user PIN when asked for it (else answer hPinAnswer).
  bool bVerifyOnInput = true;
  // Read only when bVerifyOnInput is false. ZI_ERR_OK then means the callback reports success
  // although no PIN was verified.
  HRESULT hPinAnswer = ZI_ERR_OK;
  // Codes in order of arrival. Nested calls are given the same SCaller, so their codes land in
  // this list too.
  std::vector<DWORD> codes;
  Bytes firstRecordData;  // the record's data at the first button callback
  // Asked inside the callback: is the token's mutex free for other threads?
  std::function<bool()> fnMutexFree;
  // Set once and not cleared by the callback, so a mutex found free during any one call still
  // shows at the end.
  bool bMutexFreeInCallback = false;
};

// Can be entered again before it returns: WaitPressButton receives pCaller as its context and
// polls through this same function with CB_WAIT_STATE.
HRESULT CallerCallback(DWORD dwCode, void* pCSPContext, void* pMiddlewareConext) {
  auto* const pCaller = static_cast<SCaller*>(pCSPContext);
  pCaller->codes.push_back(dwCode);
  // Asked ahead of the switch so that the wait polls are covered as well. MutexFree probes from a
  // second thread, because a Windows mutex can be taken again by the thread that already owns it.
  if (pCaller->fnMutexFree && pCaller->fnMutexFree()) pCaller->bMutexFreeInCallback = true;
  switch (dwCode) {
    case CB_INPUT_PIN:
      // Re-enters the flat API on the device whose mutex this thread holds.
      return pCaller->bVerifyOnInput ? VerifyPinEx(pCaller->pDev, 1, kFlatUserPin, kUserPinLen, CallerCallback, pCaller)
                                     : pCaller->hPinAnswer;
    case CB_VERIFY_PIN:
    case CB_CHANGE_PIN:
    case CB_SIGN_HASH:
    case CB_INIT_TOKEN_USER: {
      auto* const pRecord = static_cast<ZI_CALLBACK_CONTEXT*>(pMiddlewareConext);
      // Only the first button callback's data is kept, as a copy, so that a test can examine it
      // after the entry point has returned.
      if (pCaller->firstRecordData.empty()) {
        pCaller->firstRecordData.assign(pRecord->Data, pRecord->Data + ZI_CALLBACK_DATA_LEN);
      }
      // The wait's result becomes the callback's answer. This is how a refusal given to a poll
      // travels back to the entry point and on to the test.
      return WaitPressButton(pCaller, pRecord);
    }
    case CB_WAIT_STATE:
      // Checked before the button is pressed, so a cancelled wait is not also served by a press.
      if (pCaller->hWaitAnswer != ZI_ERR_OK) return pCaller->hWaitAnswer;
      if (pCaller->bPressOnWait) pCaller->pServer->PressButton(pCaller->dwToken);
      // Answering 0 keeps the wait going. When bPressOnWait is false, the wait ends through the
      // token's own automatic press.
      return ZI_ERR_OK;
    // An unexpected code makes the operation fail instead of passing quietly, and it has already
    // been recorded in codes.
    default:
      return ZI_ERR_NOT_SUPPORTED;
  }
}

class FlatCallback : public CFlatApiTest {
 protected:
  // Opens a new token and points m_caller at it. Tests that loop over tokens reset m_caller and
  // must come through here again, or the callback would work with the previous handle and index.
  // It returns void because the ASSERT macros of gtest require that.
  void OpenToken(WORD wPid = 0xF414) {
    ASSERT_EQ(AddAndOpen(FlatIdentity(ZI_ALG_SM4, wPid)), ZI_ERR_OK);
    m_caller.pDev = m_pDev;
    m_caller.pServer = s_pServer.get();
    m_caller.dwToken = m_token.dwIndex;
    m_caller.fnMutexFree = [this] { return MutexFree(); };
  }
  zimo::sim::SSimTokenStatus Status() {
    // If the server has no status to give, a default one stands in, so the tests can compare
    // fields directly.
    return s_pServer->GetTokenStatus(m_token.dwIndex).value_or(zimo::sim::SSimTokenStatus{});
  }
  // Replaces the whole policy rather than adding to it: SetButton(0) removes all button needs and
  // the automatic press.
  void SetButton(std::uint32_t dwNeeds, std::uint32_t dwAutoPressAfter = 0) {
    zimo::sim::SSimButtonPolicy policy;
    policy.dwNeeds = dwNeeds;
    policy.dwAutoPressAfter = dwAutoPressAfter;
    ASSERT_TRUE(s_pServer->SetButtonPolicy(m_token.dwIndex, policy));
  }
  // Uses the callback form, so a policy with kSimButtonVerify makes it wait for the button.
  // Without that need no callback runs: the signing test still finds CB_SIGN_HASH as its first
  // code although the PIN was verified earlier through this method.
  HRESULT VerifyUser() { return VerifyPinEx(m_pDev, 1, kFlatUserPin, kUserPinLen, CallerCallback, &m_caller); }

  // A container with an SM2 key pair made through the operator, the key
  // object and the public key's X || Y.
  std::unique_ptr<CAsymKeyObject> MakeSm2Key(BYTE byKeySpec, Bytes* pXY) {
    // The PIN comes first because the token refuses to create a container without it. Callers set
    // a signing button policy only after this method, so the set-up itself runs without a wait.
    EXPECT_EQ(VerifyUser(), ZI_ERR_OK);
    const HRESULT hCreate = Op()->CreateContainer(kContainer);
    EXPECT_TRUE(hCreate == ZI_ERR_OK || Status().cContainers == 1u) << std::hex << hCreate;
    CAsymKeyObject* pKey = nullptr;
    EXPECT_EQ(Op()->GenerateKeyPair(kContainer, byKeySpec, ZI_ALG_SM2, &pKey), ZI_ERR_OK);
    ZI_SM2_PUBLIC_KEY pub{};
    BYTE byAlg = 0;
    // In and out: the room on the way in, the length on the way out.
    unsigned nPub = sizeof(pub);
    EXPECT_EQ(Op()->ExportPublicKey(kContainer, byKeySpec, &byAlg, reinterpret_cast<BYTE*>(&pub), &nPub), ZI_ERR_OK);
    // Joins the two 32-byte coordinates into the 64 bytes that Sm2Hash and OsslSm2VerifiesRaw are
    // given.
    pXY->assign(pub.X, pub.X + 32);
    pXY->insert(pXY->end(), pub.Y, pub.Y + 32);
    // The caller owns the key object. Held as a local of the test body, it is destroyed before
    // TearDown closes the device.
    return std::unique_ptr<CAsymKeyObject>(pKey);
  }

  SCaller m_caller;
};

// A hash object over SM3(Z || message) for the SM2 key X || Y, as HashInit
// makes it for a named container.
std::unique_ptr<CHashObject> Sm2Hash(const Bytes& xy, const Bytes& msg) {
  CHashObject* pHash = nullptr;
  EXPECT_EQ(CHashObject::Initialize(ZI_ALG_SM3, &pHash), ZI_ERR_OK);
  // Takes ownership at once, so the object is freed whatever the later checks report.
  std::unique_ptr<CHashObject> hash(pHash);
  BYTE z[32] = {};
  // Z depends on the signer's public key and has to enter the hash ahead of the message, as SM2
  // signs SM3(Z || M). With the order changed or another key's Z, the signature would not verify.
  EXPECT_EQ(SoftCrypto::SM2_GetZVal(xy.data(), z), ZI_ERR_OK);
  EXPECT_EQ(hash->Update(z, sizeof(z)), ZI_ERR_OK);
  EXPECT_EQ(hash->Update(msg.data(), static_cast<unsigned>(msg.size())), ZI_ERR_OK);
  return hash;
}

// ---------------------------------------------------------------- button wait

struct ButtonCase {
  const char* pszName;
  bool bPressOnWait;
  // Polls after which the token presses its own button; 0 leaves the press to the callback. Each
  // case uses one of the two ways, so a wait that ends shows that this way works.
  std::uint32_t dwAutoPress;
};

TEST_F(FlatCallback, VerifyPinExServesTheButtonThroughWaitPressButton) {
  for (const ButtonCase c : {ButtonCase{"pressed from the wait poll", true, 0},
                             ButtonCase{"pressed by the token after two polls", false, 2}}) {
    SCOPED_TRACE(c.pszName);
    OpenToken();
    SetButton(zimo::sim::kSimButtonVerify, c.dwAutoPress);
    m_caller.bPressOnWait = c.bPressOnWait;
    ASSERT_EQ(VerifyUser(), ZI_ERR_OK);
    // One CB_VERIFY_PIN and at least one poll. Without this minimum the all_of below would also
    // pass on an empty range.
    ASSERT_GE(m_caller.codes.size(), 2u);
    EXPECT_EQ(m_caller.codes[0], CB_VERIFY_PIN);
    EXPECT_TRUE(
        std::all_of(m_caller.codes.begin() + 1, m_caller.codes.end(), [](DWORD d) { return d == CB_WAIT_STATE; }));
    // The record carries the PIN type and the PIN for the retries.
    ASSERT_EQ(m_caller.firstRecordData.size(), ZI_CALLBACK_DATA_LEN);
    // The layout is type, length, then the digits: for this PIN the data starts 1, 6, '8', '0',
    // '4', '9', '1', '7'.
    EXPECT_EQ(m_caller.firstRecordData[0], 1);
    EXPECT_EQ(m_caller.firstRecordData[1], kUserPinLen);
    EXPECT_EQ(std::memcmp(m_caller.firstRecordData.data() + 2, kFlatUserPin, kUserPinLen), 0);
    EXPECT_EQ(Status().nVerifiedPin, 1);
    EXPECT_FALSE(m_caller.bMutexFreeInCallback) << "the button wait ran without the token's mutex";
    EXPECT_TRUE(MutexFree());
    // Closed inside the loop because the next OpenToken writes over m_pDev.
    EXPECT_EQ(CloseDevice(&m_pDev), ZI_ERR_OK);
    // Clears the codes, the kept record data, which is filled only while empty, and the mutex
    // flag. Otherwise the second case would be judged by what the first one left.
    m_caller = SCaller{};
  }
}

TEST_F(FlatCallback, CancelledWaitReachesTheCallerAndEndsTheTokensWait) {
  OpenToken();
  SetButton(zimo::sim::kSimButtonVerify);
  m_caller.hWaitAnswer = kCancelled;
  EXPECT_EQ(VerifyUser(), kCancelled);
  // The exact list matters: the first refused poll ends the wait, with no second poll and no new
  // attempt at the PIN.
  EXPECT_EQ(m_caller.codes, (std::vector<DWORD>{CB_VERIFY_PIN, CB_WAIT_STATE}));
  const auto status = Status();
  // The token must have left its waiting state too; it is not enough that the host stops polling.
  EXPECT_FALSE(status.fButtonWaiting);
  EXPECT_NE(status.nVerifiedPin, 1);
  EXPECT_TRUE(MutexFree());
}

TEST_F(FlatCallback, ChangePinExAndInitTokenUserExWaitForTheButton) {
  OpenToken();
  // The needs are bits of one mask, so a single policy covers both the PIN change and the reset.
  SetButton(zimo::sim::kSimButtonChange | zimo::sim::kSimButtonReset);
  constexpr char kNewPin[] = "24681357";
  // No PIN is verified beforehand: the old PIN travels with the call. The new one is 8 digits
  // long, passed without its NUL.
  ASSERT_EQ(ChangePinEx(m_pDev, 1, kFlatUserPin, kUserPinLen, kNewPin, 8, CallerCallback, &m_caller), ZI_ERR_OK);
  ASSERT_FALSE(m_caller.codes.empty());
  EXPECT_EQ(m_caller.codes[0], CB_CHANGE_PIN);
  SetButton(0);
  EXPECT_EQ(VerifyPinEx(m_pDev, 1, kNewPin, 8, CallerCallback, &m_caller), ZI_ERR_OK);

  // The administrator resets the user application: the default PIN is back.
  SetButton(zimo::sim::kSimButtonReset);
  // Emptied so that codes[0] below belongs to the reset and not to the PIN change.
  m_caller.codes.clear();
  // The reset call takes a writable buffer and a length pointer, so the constant administrator PIN
  // is copied into a local array first.
  BYTE rgbAdmin[32] = {};
  std::memcpy(rgbAdmin, kAdminPin, kAdminPinLen);
  unsigned nLen = kAdminPinLen;
  ASSERT_EQ(InitTokenUserEx(m_pDev, ZI_RESET_PIN, rgbAdmin, &nLen, CallerCallback, &m_caller), ZI_ERR_OK);
  ASSERT_FALSE(m_caller.codes.empty());
  EXPECT_EQ(m_caller.codes[0], CB_INIT_TOKEN_USER);
  SetButton(0);
  // At this point kNewPin would be the user PIN if the reset had done nothing. That kFlatUserPin
  // is accepted again shows that the default is back.
  EXPECT_EQ(VerifyUser(), ZI_ERR_OK);

  // The first step of the key reset: serial number, then a 16-byte challenge.
  BYTE rgbStep1[128] = {};
  // The length is set again because the same variable served the previous call. 128 is the
  // smallest room this step accepts; the argument table has 127 refused.
  nLen = sizeof(rgbStep1);
  ASSERT_EQ(InitTokenUserEx(m_pDev, ZI_RESET_KEY_STEP1, rgbStep1, &nLen, CallerCallback, &m_caller), ZI_ERR_OK);
  char szSerial[64] = {};
  unsigned nSerial = sizeof(szSerial);
  ASSERT_EQ(Op()->GetTokenSN(szSerial, &nSerial), ZI_ERR_OK);
  // GetTokenSN has replaced nSerial by the length it reports, so the check follows the token's own
  // serial: one reported as 10 bytes must give 26 in all.
  EXPECT_EQ(nLen, nSerial + 16);
  EXPECT_EQ(std::memcmp(rgbStep1, szSerial, nSerial), 0);
  EXPECT_TRUE(MutexFree());
}

TEST_F(FlatCallback, SignHashExWaitsForTheButtonAndTheSignatureVerifies) {
  OpenToken();
  Bytes xy;
  auto key = MakeSm2Key(ZI_KEY_SIGNATURE, &xy);
  ASSERT_NE(key, nullptr);
  ASSERT_EQ(xy.size(), 64u);
  const Bytes msg = {'s', 'i', 'g', 'n', ' ', 'w', 'i', 't', 'h', ' ', 'b', 'u', 't', 't', 'o', 'n'};
  // Set after the key exists, so the policy applies to the signatures below and not to the set-up.
  SetButton(zimo::sim::kSimButtonSign);
  auto hash = Sm2Hash(xy, msg);
  // A raw SM2 signature is r || s, 32 bytes each.
  Bytes sig(64);
  unsigned nSig = static_cast<unsigned>(sig.size());
  ASSERT_EQ(SignHashEx(key.get(), hash.get(), sig.data(), &nSig, CallerCallback, &m_caller), ZI_ERR_OK);
  ASSERT_EQ(nSig, 64u);
  ASSERT_FALSE(m_caller.codes.empty());
  EXPECT_EQ(m_caller.codes[0], CB_SIGN_HASH);
  // OpenSSL is given the message, not the digest, and works out the hash by itself. An error in Z
  // or in the hash object would therefore show here.
  EXPECT_TRUE(OsslSm2VerifiesRaw(xy, msg, sig));
  EXPECT_TRUE(MutexFree());

  // Without a callback the token's wait reaches the caller as it is.
  auto hash2 = Sm2Hash(xy, msg);
  nSig = 64;
  // With no callback there is nobody to poll, so the call returns the wait status at once. The
  // mutex must be given back on this path as well.
  EXPECT_EQ(SignHashEx(key.get(), hash2.get(), sig.data(), &nSig, nullptr, nullptr), ZI_ERR_WAIT_BUTTON);
  EXPECT_TRUE(MutexFree());
}

// A PKCS #1 v1.5 signature block the caller padded itself is a signature to
// the token: the raw private-key operation waits for the button, and the
// callback serves the wait as it serves a signature's.
TEST_F(FlatCallback, PrikeyDecExServesTheButtonForASignatureBlock) {
  // OpenToken uses the SM4 family, while this test makes an RSA key on a token of another family,
  // so m_caller is filled by hand. fnMutexFree stays empty, which the callback allows for.
  ASSERT_EQ(AddAndOpen(FlatIdentity(ZI_ALG_3DES_2KEY)), ZI_ERR_OK);
  m_caller.pDev = m_pDev;
  m_caller.pServer = s_pServer.get();
  m_caller.dwToken = m_token.dwIndex;
  ASSERT_EQ(VerifyUser(), ZI_ERR_OK);
  ASSERT_EQ(Op()->CreateContainer(kContainer), ZI_ERR_OK);
  CAsymKeyObject* pRaw = nullptr;
  ASSERT_EQ(Op()->GenerateKeyPair(kContainer, ZI_KEY_SIGNATURE, ZI_ALG_RSA1024, &pRaw), ZI_ERR_OK);
  std::unique_ptr<CAsymKeyObject> key(pRaw);
  ZI_RSA_PUBLIC_KEY pub{};
  BYTE byAlg = 0;
  unsigned nPub = sizeof(pub);
  ASSERT_EQ(Op()->ExportPublicKey(kContainer, ZI_KEY_SIGNATURE, &byAlg, reinterpret_cast<BYTE*>(&pub), &nPub),
            ZI_ERR_OK);
  // 1024 bits are 128 bytes, the size the block and both signature lengths below are built on.
  ASSERT_EQ(pub.ModulusLen, 128u);
  const Bytes input = {'r', 'a', 'w', ' ', 'b', 'l', 'o', 'c', 'k'};
  // The 0xFF fill becomes the padding. With 9 bytes of input the separator falls at 128 - 9 - 1 =
  // 118, so bytes 2 to 117 stay 0xFF (116 of them) and the input takes 119 to 127: 2 + 116 + 1 + 9
  // = 128.
  Bytes block(128, 0xFF);
  block[0] = 0x00;
  block[1] = 0x01;
  block[128 - input.size() - 1] = 0x00;
  std::copy(input.begin(), input.end(), block.end() - static_cast<std::ptrdiff_t>(input.size()));
  SetButton(zimo::sim::kSimButtonSign);

  Bytes sig(128);
  unsigned nSig = static_cast<unsigned>(sig.size());
  ASSERT_EQ(PrikeyDecEx(key.get(), block.data(), 128, sig.data(), &nSig, CallerCallback, &m_caller), ZI_ERR_OK);
  ASSERT_EQ(nSig, 128u);
  ASSERT_FALSE(m_caller.codes.empty());
  // The code is that of a signature although the entry point is a decryption: the form of the
  // block decides what the caller is asked.
  EXPECT_EQ(m_caller.codes[0], CB_SIGN_HASH);
  EVP_PKEY* pKey = zimo::test::OsslRsaKey(pub);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pKey, nullptr);
  // No digest is set on the context, so OpenSSL removes the padding and compares the content with
  // the input as it stands. This proves that the token worked on the whole block.
  EXPECT_TRUE(ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_verify(ctx, sig.data(), nSig, input.data(), input.size()) == 1);
  // Both free functions accept null, so they can run even when a step above failed.
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pKey);
  EXPECT_TRUE(MutexFree());

  // A refused wait is the caller's answer, and without a callback the
  // token's wait reaches the caller as it is.
  m_caller.hWaitAnswer = kCancelled;
  // The length is in and out, so the full room is given again before each call.
  nSig = 128;
  EXPECT_EQ(PrikeyDecEx(key.get(), block.data(), 128, sig.data(), &nSig, CallerCallback, &m_caller), kCancelled);
  nSig = 128;
  EXPECT_EQ(PrikeyDecEx(key.get(), block.data(), 128, sig.data(), &nSig, nullptr, nullptr), ZI_ERR_WAIT_BUTTON);
  EXPECT_TRUE(MutexFree());
}

TEST_F(FlatCallback, WithoutCallbackSignHashExAndPrikeyDecExWorkLikeThePlainForms) {
  OpenToken();
  Bytes xy;
  // One exchange key pair serves both halves of the test, the signature and the decryption.
  auto key = MakeSm2Key(ZI_KEY_EXCHANGE, &xy);
  ASSERT_NE(key, nullptr);
  const Bytes msg = {'n', 'o', ' ', 'c', 'a', 'l', 'l', 'b', 'a', 'c', 'k'};
  auto hash = Sm2Hash(xy, msg);
  Bytes sig(64);
  unsigned nSig = 64;
  ASSERT_EQ(SignHashEx(key.get(), hash.get(), sig.data(), &nSig, nullptr, nullptr), ZI_ERR_OK);
  EXPECT_TRUE(OsslSm2VerifiesRaw(xy, msg, sig));

  const Bytes plain = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // Leaves 97 bytes beyond the plain text, here 12 + 97 = 109. PubkeyEnc puts the actual length
  // into nCipher, and that is what gets decrypted.
  Bytes cipher(plain.size() + 97);
  unsigned nCipher = static_cast<unsigned>(cipher.size());
  ASSERT_EQ(key->PubkeyEnc(plain.data(), static_cast<unsigned>(plain.size()), cipher.data(), &nCipher), ZI_ERR_OK);
  Bytes out(plain.size());
  unsigned nOut = static_cast<unsigned>(out.size());
  ASSERT_EQ(PrikeyDecEx(key.get(), cipher.data(), nCipher, out.data(), &nOut, nullptr, nullptr), ZI_ERR_OK);
  EXPECT_EQ(nOut, plain.size());
  EXPECT_EQ(out, plain);
  // Gives the whole room again, since the call before may have changed the length.
  nOut = static_cast<unsigned>(out.size());
  ASSERT_EQ(PrikeyDecEx(key.get(), cipher.data(), nCipher, out.data(), &nOut, CallerCallback, &m_caller), ZI_ERR_OK);
  EXPECT_EQ(out, plain);
  // A callback that is supplied but not needed must not run: this token has no button policy and
  // the PIN is already verified.
  EXPECT_TRUE(m_caller.codes.empty());
  EXPECT_TRUE(MutexFree());
}

// ---------------------------------------------------------------- PIN retry

TEST_F(FlatCallback, PinRetryReentersTheApiOnTheSameDevice) {
  OpenToken();
  // No PIN verified: the token answers 6982, the callback verifies the PIN
  // through VerifyPinEx while this thread holds the mutex.
  {
    // Lives for this one call, so the two trace lines can only come from the creation and the PIN
    // check nested in it.
    zimo::test::CTraceCapture capture;
    ASSERT_EQ(CreateContainerEx(m_pDev, kContainer, CallerCallback, &m_caller), ZI_ERR_OK);
    EXPECT_TRUE(capture.HasText(L"CreateContainerEx - CreateContainer"));
    EXPECT_TRUE(capture.HasText(L"VerifyPinEx - VerifyPIN"));
  }
  // One request and nothing else. The nested VerifyPinEx adds no code of its own, as this token
  // does not ask for the button.
  EXPECT_EQ(m_caller.codes, std::vector<DWORD>{CB_INPUT_PIN});
  EXPECT_FALSE(m_caller.bMutexFreeInCallback) << "the callback ran without the token's mutex";
  EXPECT_EQ(Status().cContainers, 1u);

  // Emptied so that the checks below show the PIN stays verified: key generation, certificate
  // import and deletion must not ask for it again.
  m_caller.codes.clear();
  CAsymKeyObject* pKey = nullptr;
  ASSERT_EQ(GenerateKeyPairEx(m_pDev, kContainer, ZI_KEY_SIGNATURE, ZI_ALG_SM2, &pKey, CallerCallback, &m_caller),
            ZI_ERR_OK);
  // From here the unique_ptr owns the key, and pKey is free to serve as the output argument of the
  // refused import further down.
  std::unique_ptr<CAsymKeyObject> key(pKey);
  ASSERT_NE(key, nullptr);
  EXPECT_TRUE(m_caller.codes.empty());
  EXPECT_EQ(Status().cKeyPairs, 1u);

  // A certificate of the largest size is stored, one byte more is refused.
  Bytes cert(2560, 0x5A);
  // A DER SEQUENCE header with a two-byte length that excludes the 4 header bytes: 2560 - 4 = 2556
  // = 0x09FC, so it reads 30 82 09 FC. The 0x5A filler follows.
  cert[0] = 0x30;
  cert[1] = 0x82;
  cert[2] = static_cast<BYTE>((2560 - 4) >> 8);
  cert[3] = static_cast<BYTE>((2560 - 4) & 0xFF);
  ASSERT_EQ(ImportCertEx(m_pDev, kContainer, ZI_KEY_SIGNATURE, cert.data(), 2560, CallerCallback, &m_caller),
            ZI_ERR_OK);
  EXPECT_EQ(Status().cCertificates, 1u);
  Bytes big(2561, 0x5A);
  // The header matches the longer buffer (2557 = 0x09FD), so the refusal is due to the size and
  // not to a length that disagrees with the data.
  big[0] = 0x30;
  big[1] = 0x82;
  big[2] = static_cast<BYTE>((2561 - 4) >> 8);
  big[3] = static_cast<BYTE>((2561 - 4) & 0xFF);
  EXPECT_EQ(ImportCertEx(m_pDev, kContainer, ZI_KEY_SIGNATURE, big.data(), 2561, CallerCallback, &m_caller),
            ZI_ERR_CERT_LENGTH);

  // Only exchange pairs are imported: refused before the token is asked.
  const std::uint32_t dwSeq = NextSeq();
  BYTE rgbKeyBlob[96] = {};
  // The blob is all zeros, but its content does not come into play: the key kind is rejected
  // first, with a code of its own.
  EXPECT_EQ(ImportKeyPairEx(m_pDev, kContainer, ZI_KEY_SIGNATURE, ZI_ALG_SM2, rgbKeyBlob, sizeof(rgbKeyBlob), nullptr,
                            0, &pKey, CallerCallback, &m_caller),
            ZI_ERR_INVALID_KEY_TYPE);
  // An unchanged next sequence number means that the token logged no command in between.
  EXPECT_EQ(NextSeq(), dwSeq);

  ASSERT_EQ(DeleteContainerEx(m_pDev, kContainer, CallerCallback, &m_caller), ZI_ERR_OK);
  EXPECT_EQ(Status().cContainers, 0u);
  EXPECT_TRUE(m_caller.codes.empty());
  EXPECT_TRUE(MutexFree());
}

TEST_F(FlatCallback, PinIsAskedForOnceAndTheCallersAnswerStands) {
  struct Case {
    const char* pszName;
    HRESULT hPinAnswer;
    HRESULT hExpected;
  };
  // A callback that answers 0 without verifying gets the token's 6982 back,
  // unchanged; a refusal of the caller is the result.
  for (const Case c : {Case{"answer 0, still no PIN", ZI_ERR_OK, ZI_ERR_SECURITY_STATUS},
                       Case{"caller cancels", kCancelled, kCancelled}}) {
    SCOPED_TRACE(c.pszName);
    OpenToken();
    // From here the callback answers with hPinAnswer and leaves the token's PIN state alone.
    m_caller.bVerifyOnInput = false;
    m_caller.hPinAnswer = c.hPinAnswer;
    EXPECT_EQ(CreateContainerEx(m_pDev, kContainer, CallerCallback, &m_caller), c.hExpected);
    // The single entry shows that the PIN is not asked for a second time, so a callback that keeps
    // answering 0 cannot hold the call in a loop.
    EXPECT_EQ(m_caller.codes, std::vector<DWORD>{CB_INPUT_PIN});
    EXPECT_EQ(Status().cContainers, 0u);
    EXPECT_TRUE(MutexFree());
    EXPECT_EQ(CloseDevice(&m_pDev), ZI_ERR_OK);
    // Brings back the defaults, bVerifyOnInput among them; OpenToken fills in the rest on the next
    // turn.
    m_caller = SCaller{};
  }
}

TEST_F(FlatCallback, AdministratorDeviceRunsTheCallbackFormsToo) {
  // This product id gets an operator that is not a CTovuOperator, so the PIN request and retry
  // must not depend on the button model's class.
  OpenToken(ZI_PID_ADMIN_DEVICE);
  ASSERT_EQ(CreateContainerEx(m_pDev, kContainer, CallerCallback, &m_caller), ZI_ERR_OK);
  EXPECT_EQ(m_caller.codes, std::vector<DWORD>{CB_INPUT_PIN});
  EXPECT_EQ(Status().nVerifiedPin, 1);
  EXPECT_EQ(Status().cContainers, 1u);
}

// ---------------------------------------------------------------- wireless

TEST_F(FlatCallback, WirelessEntryPointsReachTheToken) {
  OpenToken();
  ASSERT_EQ(VerifyUser(), ZI_ERR_OK);
  ZI_SM2_PUBLIC_KEY peer{};
  // Fills X with 00 to 1F and Y with 80 to 9F, so no two bytes of the key are equal.
  for (BYTE i = 0; i < 32; ++i) {
    peer.X[i] = i;
    peer.Y[i] = static_cast<BYTE>(0x80 + i);
  }
  BYTE rgbSign[256] = {};
  unsigned nSign = sizeof(rgbSign);
  ASSERT_EQ(WirelessAuth(m_pDev, ZI_ALG_SM2, &peer, rgbSign, &nSign), ZI_ERR_OK);
  EXPECT_EQ(nSign, 64u);
  // With too little room the call fails but reports the size needed: 16 goes in and 64 comes back,
  // so a caller can allocate and try again.
  nSign = 16;
  EXPECT_EQ(WirelessAuth(m_pDev, ZI_ALG_SM2, &peer, rgbSign, &nSign), ZI_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(nSign, 64u);

  // Token statuses come back unchanged: an unknown peer, no identification begun.
  ZI_SM2_PUBLIC_KEY stranger{};
  // One byte is enough to make this key differ from peer, whose X starts with 0.
  stranger.X[0] = 0x11;
  BYTE rgbResponse[16] = {};
  unsigned nResponse = sizeof(rgbResponse);
  // The token's 6A88 arrives as 0x80000000 | 0x6A88. The output length, 16 on the way in, must be
  // 0 after the failure.
  EXPECT_EQ(WirelessIdentifyInit(m_pDev, ZI_ALG_SM2, &stranger, rgbSign, 64, rgbResponse, &nResponse),
            static_cast<HRESULT>(0x80006A88u));
  EXPECT_EQ(nResponse, 0u);
  // The WirelessIdentifyInit above failed, so the token has no identification in progress and
  // answers 6985.
  EXPECT_EQ(WirelessIdentify(m_pDev, 1, rgbResponse, 16, rgbResponse, 16, rgbSign, 64),
            static_cast<HRESULT>(0x80006985u));
  EXPECT_TRUE(MutexFree());
}

// ---------------------------------------------------------------- arguments

struct ArgCase {
  const char* pszName;
  // Held back as a function so that the call runs inside the loop, after the sequence number has
  // been read.
  std::function<HRESULT()> fnCall;
  HRESULT hExpected;
  // The failure line's entry point, step and reason, where a case checks them.
  const wchar_t* pszTrace = nullptr;
};

TEST_F(FlatCallback, ArgumentsAreCheckedBeforeTheTokenOrItsMutex) {
  OpenToken();
  IDeviceOperator* const pDev = m_pDev;
  SCaller* const pCaller = &m_caller;
  const CSP_OPERATION_CALLBACK cb = CallerCallback;
  const char* const pin = kFlatUserPin;
  // 33 digits are one more than the longest PIN allowed. The zeroed array of 40 keeps the text
  // terminated, so only the length is wrong.
  char rgbLongPin[40] = {};
  std::fill_n(rgbLongPin, 33, '1');
  BYTE rgbBuf[300] = {};
  unsigned nLen = 0;
  unsigned* const pnLen = &nLen;
  CAsymKeyObject* pKeyOut = nullptr;
  ZI_SM2_PUBLIC_KEY peer{};
  // Built without a device: the handle kinds below refuse it unlocked.
  CSM2DevObj keyWithoutDevice;
  // A real object of the wrong class passed as a device handle: the entry points have to recognise
  // its kind and refuse it, not merely test for null.
  auto* const pWrongKind = reinterpret_cast<IDeviceOperator*>(static_cast<CAsymKeyObject*>(&keyWithoutDevice));
  CHashObject* pRawHash = nullptr;
  ASSERT_EQ(CHashObject::Initialize(ZI_ALG_SM3, &pRawHash), ZI_ERR_OK);
  std::unique_ptr<CHashObject> hash(pRawHash);
  // A record made by hand with a valid handle and callback. The rows that need a code set it just
  // before their call.
  ZI_CALLBACK_CONTEXT record{};
  record.Handle = pDev;
  record.Callback = cb;

  constexpr HRESULT kParam = ZI_ERR_INVALID_PARAMETER;
  constexpr HRESULT kLength = ZI_ERR_INVALID_LENGTH;
  // Sets the length when the row runs and returns the pointer, so it fits inside an argument list.
  // All rows share nLen, so a value left by one call does not reach the next.
  auto setLen = [&](unsigned n) {
    nLen = n;
    return pnLen;
  };
  // The lambdas capture the locals by reference and run in the loop below. A row that names a
  // trace line also fixes which check must fire first, not just the result.
  const std::vector<ArgCase> cases = {
      // Wireless
      {"WirelessAuth pstKey", [&] { return WirelessAuth(pDev, ZI_ALG_SM2, nullptr, rgbBuf, setLen(256)); }, kParam,
       L"WirelessAuth - CHECK pstKey [Reason:NULL == pstKey]"},
      {"WirelessAuth pbySignBuf", [&] { return WirelessAuth(pDev, ZI_ALG_SM2, &peer, nullptr, setLen(256)); }, kParam},
      {"WirelessAuth pnSignLen", [&] { return WirelessAuth(pDev, ZI_ALG_SM2, &peer, rgbBuf, nullptr); }, kParam},
      {"WirelessAuth NULL handle", [&] { return WirelessAuth(nullptr, ZI_ALG_SM2, &peer, rgbBuf, setLen(256)); },
       kParam},
      {"WirelessIdentifyInit pstKey",
       [&] { return WirelessIdentifyInit(pDev, ZI_ALG_SM2, nullptr, rgbBuf, 64, rgbBuf, setLen(16)); }, kParam},
      {"WirelessIdentifyInit pbySignBuf",
       [&] { return WirelessIdentifyInit(pDev, ZI_ALG_SM2, &peer, nullptr, 64, rgbBuf, setLen(16)); }, kParam},
      {"WirelessIdentifyInit pbyResponseRandom",
       [&] { return WirelessIdentifyInit(pDev, ZI_ALG_SM2, &peer, rgbBuf, 64, nullptr, setLen(16)); }, kParam},
      {"WirelessIdentifyInit pnResponseLen",
       [&] { return WirelessIdentifyInit(pDev, ZI_ALG_SM2, &peer, rgbBuf, 64, rgbBuf, nullptr); }, kParam},
      {"WirelessIdentifyInit wrong kind",
       [&] { return WirelessIdentifyInit(pWrongKind, ZI_ALG_SM2, &peer, rgbBuf, 64, rgbBuf, setLen(16)); }, kParam},
      {"WirelessIdentify pbySponsorRandom",
       [&] { return WirelessIdentify(pDev, 1, nullptr, 16, rgbBuf, 16, rgbBuf, 64); }, kParam},
      {"WirelessIdentify pbyResponseRandom",
       [&] { return WirelessIdentify(pDev, 1, rgbBuf, 16, nullptr, 16, rgbBuf, 64); }, kParam},
      {"WirelessIdentify pbySignBuf", [&] { return WirelessIdentify(pDev, 1, rgbBuf, 16, rgbBuf, 16, nullptr, 64); },
       kParam},
      {"WirelessIdentify wrong kind",
       [&] { return WirelessIdentify(pWrongKind, 1, rgbBuf, 16, rgbBuf, 16, rgbBuf, 64); }, kParam},
      // Button wait
      {"WaitPressButton pCSPContext", [&] { return WaitPressButton(nullptr, &record); }, kParam,
       L"WaitPressButton - CHECK pCSPContext [Reason:!pCSPContext]"},
      {"WaitPressButton pMiddlewareConext", [&] { return WaitPressButton(pCaller, nullptr); }, kParam,
       L"WaitPressButton - CHECK CSPOperationCB [Reason:!pMiddlewareConext]"},
      {"WaitPressButton code 1",
       [&] {
         // A request for the PIN is not a button operation, so WaitPressButton refuses the record
         // by its code, with ZI_ERR_INVALID_FLAG instead of the parameter error.
         record.Code = CB_INPUT_PIN;
         return WaitPressButton(pCaller, &record);
       },
       ZI_ERR_INVALID_FLAG},
      {"WaitPressButton code 11",
       [&] {
         // The poll's own code is refused as well: WaitPressButton sends it to the callback and
         // does not accept it as the operation to wait for.
         record.Code = CB_WAIT_STATE;
         return WaitPressButton(pCaller, &record);
       },
       ZI_ERR_INVALID_FLAG},
      {"WaitPressButton no operator",
       [&] {
         // A separate record with a valid code and callback, so that the missing handle is what
         // gets it refused.
         ZI_CALLBACK_CONTEXT empty{};
         empty.Code = CB_VERIFY_PIN;
         empty.Callback = cb;
         return WaitPressButton(pCaller, &empty);
       },
       kParam},
      // InitTokenUserEx
      {"InitTokenUserEx pbyResetBuf", [&] { return InitTokenUserEx(pDev, 2, nullptr, setLen(128), cb, pCaller); },
       kParam, L"InitTokenUserEx - CHECK pbyResetBuf [Reason:NULL == pbyResetBuf]"},
      {"InitTokenUserEx pnResetBufLen", [&] { return InitTokenUserEx(pDev, 2, rgbBuf, nullptr, cb, pCaller); }, kParam},
      {"InitTokenUserEx CSPOperationCB",
       [&] { return InitTokenUserEx(pDev, 2, rgbBuf, setLen(128), nullptr, pCaller); }, kParam},
      {"InitTokenUserEx pCSPContext", [&] { return InitTokenUserEx(pDev, 2, rgbBuf, setLen(128), cb, nullptr); },
       kParam},
      {"InitTokenUserEx NULL handle", [&] { return InitTokenUserEx(nullptr, 2, rgbBuf, setLen(128), cb, pCaller); },
       kParam},
      {"InitTokenUserEx flag 1 length 3", [&] { return InitTokenUserEx(pDev, 1, rgbBuf, setLen(3), cb, pCaller); },
       kParam},
      {"InitTokenUserEx flag 1 length 33", [&] { return InitTokenUserEx(pDev, 1, rgbBuf, setLen(33), cb, pCaller); },
       kParam},
      {"InitTokenUserEx flag 2 length 127", [&] { return InitTokenUserEx(pDev, 2, rgbBuf, setLen(127), cb, pCaller); },
       kParam,
       L"InitTokenUserEx - CHECK byResetFlag and nResetBufLen [Reason:ZI_RESET_KEY_STEP1 == byResetFlag && "
       L"nResetBufLen < RSA_MODULUS_1024LEN]"},
      {"InitTokenUserEx flag 3 length 255", [&] { return InitTokenUserEx(pDev, 3, rgbBuf, setLen(255), cb, pCaller); },
       kLength},
      // VerifyPinEx
      {"VerifyPinEx pszPin", [&] { return VerifyPinEx(pDev, 1, nullptr, kUserPinLen, cb, pCaller); }, kParam},
      {"VerifyPinEx nPinLen 3", [&] { return VerifyPinEx(pDev, 1, pin, 3, cb, pCaller); }, kParam,
       L"VerifyPinEx - CHECK nPinLen [Reason:nPinLen < PIN_MIN_LENGTH || nPinLen > PIN_MAX_LENGTH]"},
      {"VerifyPinEx nPinLen 33", [&] { return VerifyPinEx(pDev, 1, rgbLongPin, 33, cb, pCaller); }, kParam},
      {"VerifyPinEx CSPOperationCB", [&] { return VerifyPinEx(pDev, 1, pin, kUserPinLen, nullptr, pCaller); }, kParam,
       L"VerifyPinEx - CHECK CSPOperationCB [Reason:!CSPOperationCB]"},
      {"VerifyPinEx pCSPContext", [&] { return VerifyPinEx(pDev, 1, pin, kUserPinLen, cb, nullptr); }, kParam},
      {"VerifyPinEx NULL handle", [&] { return VerifyPinEx(nullptr, 1, pin, kUserPinLen, cb, pCaller); }, kParam},
      {"VerifyPinEx wrong kind", [&] { return VerifyPinEx(pWrongKind, 1, pin, kUserPinLen, cb, pCaller); }, kParam,
       L"VerifyPinEx - CHECK_DEV_PCTX [Reason:pDevCtx == NULL]"},
      // ChangePinEx
      {"ChangePinEx pszOldPin", [&] { return ChangePinEx(pDev, 1, nullptr, 6, pin, 6, cb, pCaller); }, kParam},
      {"ChangePinEx nOldPinLen 3", [&] { return ChangePinEx(pDev, 1, pin, 3, pin, 6, cb, pCaller); }, kParam},
      {"ChangePinEx nOldPinLen 33", [&] { return ChangePinEx(pDev, 1, rgbLongPin, 33, pin, 6, cb, pCaller); }, kParam},
      {"ChangePinEx pszNewPin", [&] { return ChangePinEx(pDev, 1, pin, 6, nullptr, 6, cb, pCaller); }, kParam},
      {"ChangePinEx nNewPinLen 3", [&] { return ChangePinEx(pDev, 1, pin, 6, pin, 3, cb, pCaller); }, kParam},
      {"ChangePinEx nNewPinLen 33", [&] { return ChangePinEx(pDev, 1, pin, 6, rgbLongPin, 33, cb, pCaller); }, kParam},
      {"ChangePinEx CSPOperationCB", [&] { return ChangePinEx(pDev, 1, pin, 6, pin, 6, nullptr, pCaller); }, kParam},
      {"ChangePinEx pCSPContext", [&] { return ChangePinEx(pDev, 1, pin, 6, pin, 6, cb, nullptr); }, kParam},
      {"ChangePinEx NULL handle", [&] { return ChangePinEx(nullptr, 1, pin, 6, pin, 6, cb, pCaller); }, kParam},
      // Containers
      {"CreateContainerEx pszContainerName", [&] { return CreateContainerEx(pDev, nullptr, cb, pCaller); }, kParam},
      {"CreateContainerEx CSPOperationCB", [&] { return CreateContainerEx(pDev, kContainer, nullptr, pCaller); },
       kParam},
      {"CreateContainerEx pCSPContext", [&] { return CreateContainerEx(pDev, kContainer, cb, nullptr); }, kParam},
      {"CreateContainerEx NULL handle", [&] { return CreateContainerEx(nullptr, kContainer, cb, pCaller); }, kParam},
      {"CreateContainerEx wrong kind", [&] { return CreateContainerEx(pWrongKind, kContainer, cb, pCaller); }, kParam},
      {"DeleteContainerEx pszContainerName", [&] { return DeleteContainerEx(pDev, nullptr, cb, pCaller); }, kParam},
      {"DeleteContainerEx CSPOperationCB", [&] { return DeleteContainerEx(pDev, kContainer, nullptr, pCaller); },
       kParam},
      {"DeleteContainerEx pCSPContext", [&] { return DeleteContainerEx(pDev, kContainer, cb, nullptr); }, kParam},
      {"DeleteContainerEx wrong kind", [&] { return DeleteContainerEx(pWrongKind, kContainer, cb, pCaller); }, kParam},
      // Keys and certificates
      {"GenerateKeyPairEx pszContainerName",
       [&] { return GenerateKeyPairEx(pDev, nullptr, 2, ZI_ALG_SM2, &pKeyOut, cb, pCaller); }, kParam},
      {"GenerateKeyPairEx ppKeyCtx",
       [&] { return GenerateKeyPairEx(pDev, kContainer, 2, ZI_ALG_SM2, nullptr, cb, pCaller); }, kParam},
      {"GenerateKeyPairEx CSPOperationCB",
       [&] { return GenerateKeyPairEx(pDev, kContainer, 2, ZI_ALG_SM2, &pKeyOut, nullptr, pCaller); }, kParam},
      {"GenerateKeyPairEx pCSPContext",
       [&] { return GenerateKeyPairEx(pDev, kContainer, 2, ZI_ALG_SM2, &pKeyOut, cb, nullptr); }, kParam},
      {"GenerateKeyPairEx wrong kind",
       [&] { return GenerateKeyPairEx(pWrongKind, kContainer, 2, ZI_ALG_SM2, &pKeyOut, cb, pCaller); }, kParam},
      {"ImportKeyPairEx pszContainerName",
       [&] { return ImportKeyPairEx(pDev, nullptr, 1, ZI_ALG_SM2, rgbBuf, 96, nullptr, 0, &pKeyOut, cb, pCaller); },
       kParam},
      {"ImportKeyPairEx pKey",
       [&] { return ImportKeyPairEx(pDev, kContainer, 1, ZI_ALG_SM2, nullptr, 96, nullptr, 0, &pKeyOut, cb, pCaller); },
       kParam},
      {"ImportKeyPairEx ppKeyCtx",
       [&] { return ImportKeyPairEx(pDev, kContainer, 1, ZI_ALG_SM2, rgbBuf, 96, nullptr, 0, nullptr, cb, pCaller); },
       kParam},
      {"ImportKeyPairEx CSPOperationCB",
       [&] {
         return ImportKeyPairEx(pDev, kContainer, 1, ZI_ALG_SM2, rgbBuf, 96, nullptr, 0, &pKeyOut, nullptr, pCaller);
       },
       kParam},
      {"ImportKeyPairEx pCSPContext",
       [&] { return ImportKeyPairEx(pDev, kContainer, 1, ZI_ALG_SM2, rgbBuf, 96, nullptr, 0, &pKeyOut, cb, nullptr); },
       kParam},
      {"ImportKeyPairEx NULL handle",
       [&] {
         // Everything but the handle is in order, so the result comes from the handle check.
         return ImportKeyPairEx(nullptr, kContainer, 1, ZI_ALG_SM2, rgbBuf, 96, nullptr, 0, &pKeyOut, cb, pCaller);
       },
       kParam},
      {"ImportCertEx pszContainerName", [&] { return ImportCertEx(pDev, nullptr, 2, rgbBuf, 10, cb, pCaller); },
       kParam},
      {"ImportCertEx pbyCertBuf", [&] { return ImportCertEx(pDev, kContainer, 2, nullptr, 10, cb, pCaller); }, kParam},
      {"ImportCertEx CSPOperationCB", [&] { return ImportCertEx(pDev, kContainer, 2, rgbBuf, 10, nullptr, pCaller); },
       kParam},
      {"ImportCertEx pCSPContext", [&] { return ImportCertEx(pDev, kContainer, 2, rgbBuf, 10, cb, nullptr); }, kParam},
      {"ImportCertEx wrong kind", [&] { return ImportCertEx(pWrongKind, kContainer, 2, rgbBuf, 10, cb, pCaller); },
       kParam},
      // Key object forms
      {"SignHashEx pHashHandle",
       [&] { return SignHashEx(&keyWithoutDevice, nullptr, rgbBuf, setLen(64), cb, pCaller); }, kParam},
      {"SignHashEx pbySignBuf",
       [&] { return SignHashEx(&keyWithoutDevice, hash.get(), nullptr, setLen(64), cb, pCaller); }, kParam},
      {"SignHashEx pnSignLen", [&] { return SignHashEx(&keyWithoutDevice, hash.get(), rgbBuf, nullptr, cb, pCaller); },
       kParam},
      {"SignHashEx NULL key", [&] { return SignHashEx(nullptr, hash.get(), rgbBuf, setLen(64), cb, pCaller); }, kParam,
       L"SignHashEx - CHECK_ASYMKEY_PCTX [Reason:pKeyCtx == NULL]"},
      {"SignHashEx key without device",
       [&] { return SignHashEx(&keyWithoutDevice, hash.get(), rgbBuf, setLen(64), nullptr, nullptr); }, kParam},
      {"PrikeyDecEx pbyInBuf",
       [&] { return PrikeyDecEx(&keyWithoutDevice, nullptr, 109, rgbBuf, setLen(64), cb, pCaller); }, kParam},
      {"PrikeyDecEx pbyOutBuf",
       [&] { return PrikeyDecEx(&keyWithoutDevice, rgbBuf, 109, nullptr, setLen(64), cb, pCaller); }, kParam},
      {"PrikeyDecEx pnOutLen",
       [&] { return PrikeyDecEx(&keyWithoutDevice, rgbBuf, 109, rgbBuf, nullptr, cb, pCaller); }, kParam},
      {"PrikeyDecEx NULL key", [&] { return PrikeyDecEx(nullptr, rgbBuf, 109, rgbBuf, setLen(64), cb, pCaller); },
       kParam},
  };
  for (const ArgCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    // Read anew for every row, so that a command which does reach the token is blamed on the row
    // that sent it.
    const std::uint32_t dwSeq = NextSeq();
    // A capture per row makes the first failure line found below belong to this call.
    zimo::test::CTraceCapture capture;
    EXPECT_EQ(c.fnCall(), c.hExpected);
    if (c.pszTrace != nullptr) {
      EXPECT_TRUE(capture.HasLine({c.pszTrace}));
      // Every entry point of this table lives in one source, the shared
      // buffer checks in the frame's header: the line names the place.
      const auto failure = zimo::test::FirstFailureLine(capture);
      // An ASSERT and not an EXPECT, because the next line reads through the optional.
      ASSERT_TRUE(failure.has_value());
      EXPECT_TRUE(failure->strSource == L"MiddlewareCallback.cpp" || failure->strSource == L"ApiFrame.h");
    }
    EXPECT_EQ(NextSeq(), dwSeq) << "a command reached the token";
    EXPECT_TRUE(m_caller.codes.empty()) << "the callback ran";
    EXPECT_TRUE(MutexFree());
  }
  // None of the refused key calls may have written to the output, so there is no key object to
  // free.
  EXPECT_EQ(pKeyOut, nullptr);
}

TEST_F(FlatCallback, LengthsAtTheLimitsReachTheToken) {
  OpenToken();
  // 32 digits and the NUL: the longest PIN that passes the length check.
  char rgbPin32[33] = {};
  std::fill_n(rgbPin32, 32, '7');
  BYTE rgbBuf[300] = {};
  unsigned nLen = 0;
  // These rows sit just inside the bounds the argument table tests from the outside: PIN lengths 4
  // and 32 against 3 and 33, and response lengths up to 254 against 255.
  const std::vector<ArgCase> cases = {
      {"VerifyPinEx nPinLen 4", [&] { return VerifyPinEx(m_pDev, 1, "8049", 4, CallerCallback, &m_caller); }, 0},
      {"VerifyPinEx nPinLen 32", [&] { return VerifyPinEx(m_pDev, 1, rgbPin32, 32, CallerCallback, &m_caller); }, 0},
      {"ChangePinEx old 4, new 32",
       [&] { return ChangePinEx(m_pDev, 1, "8049", 4, rgbPin32, 32, CallerCallback, &m_caller); }, 0},
      {"ChangePinEx old 32, new 4",
       [&] { return ChangePinEx(m_pDev, 1, rgbPin32, 32, "1234", 4, CallerCallback, &m_caller); }, 0},
      {"InitTokenUserEx flag 3 length 0",
       [&] {
         // Set inside the lambda because the variable is shared by the rows and a call may change
         // it.
         nLen = 0;
         return InitTokenUserEx(m_pDev, 3, rgbBuf, &nLen, CallerCallback, &m_caller);
       },
       0},
      {"InitTokenUserEx flag 3 length 1",
       [&] {
         nLen = 1;
         return InitTokenUserEx(m_pDev, 3, rgbBuf, &nLen, CallerCallback, &m_caller);
       },
       0},
      {"InitTokenUserEx flag 3 length 254",
       [&] {
         // The longest response let through; at 255 the host answers ZI_ERR_INVALID_LENGTH by
         // itself.
         nLen = 254;
         return InitTokenUserEx(m_pDev, 3, rgbBuf, &nLen, CallerCallback, &m_caller);
       },
       0},
  };
  for (const ArgCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    const std::uint32_t dwSeq = NextSeq();
    // The wrong PINs and the stray response are the token's to refuse.
    const HRESULT hResult = c.fnCall();
    // The call has to fail, but not with either of the two codes that the host's own argument
    // checks return. Together with the grown sequence number this shows that the refusal came
    // after the token was asked.
    EXPECT_NE(hResult, ZI_ERR_OK);
    EXPECT_NE(hResult, ZI_ERR_INVALID_PARAMETER);
    EXPECT_NE(hResult, ZI_ERR_INVALID_LENGTH);
    EXPECT_GT(NextSeq(), dwSeq) << "nothing reached the token";
    EXPECT_TRUE(MutexFree());
  }
  // Flag 2 with 128 bytes of room is served.
  BYTE rgbStep1[128] = {};
  // Exactly the minimum: the same call with 127 is turned down before the token is asked.
  nLen = 128;
  EXPECT_EQ(InitTokenUserEx(m_pDev, ZI_RESET_KEY_STEP1, rgbStep1, &nLen, CallerCallback, &m_caller), ZI_ERR_OK);
}

}  // namespace
