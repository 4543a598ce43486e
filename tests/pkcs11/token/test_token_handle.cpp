// The token object of a slot: initialisation and token flags, the container
// list, the user PIN road and object handles, against simulated tokens.
#include "TokenBed.h"

#include <zimo/pkcs11/TemplateReaders.h>

#include <algorithm>
#include <tuple>

using namespace zimo::p11;
using zimo::test::CTokenTest;
using zimo::test::kTokenUserPin;

namespace {

// Must differ from kTokenUserPin and stay six characters long, because one test passes it to
// ZimoVerifyPIN with a literal length of 6.
constexpr char kWrongPin[] = "111111";

// Adds nothing to CTokenTest and just gives these tests their suite name. The order matters in the
// tests that need a token: AddToken comes first, then the PINs and containers are arranged on the
// simulated token, then the handle is opened. m_pToken can be used after that last step, and
// m_prompt stands in for the PIN dialog.
class TokenObject : public CTokenTest {};

// ---------------------------------------------------------------- flags

TEST_F(TokenObject, FlagsFollowPkcs11ForDefaultChangedAndLockedPins) {
  AddToken();
  zimo::sim::SSimPinSetting setting;
  setting.byDefault = 1;
  // The PIN state is arranged before the handle opens, so the first flags read below already come
  // from a token with its default PIN.
  ASSERT_TRUE(s_pServer->SetPin(m_token.dwIndex, setting));
  ASSERT_EQ(OpenTokenHandle(), S_OK);
  const CK_FLAGS kBase = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
  EXPECT_EQ(m_pToken->TokenFlags(), kBase | CKF_USER_PIN_TO_BE_CHANGED);
  EXPECT_EQ(m_pToken->TokenFlags() & CKF_WRITE_PROTECTED, 0u);

  setting.byDefault = 0;
  ASSERT_TRUE(s_pServer->SetPin(m_token.dwIndex, setting));
  // The open handle is initialised again after each change on the simulator, so that TokenFlags is
  // compared with the new state and not with the one found at opening.
  ASSERT_EQ(m_pToken->InitializeTokenHandle(FALSE), S_OK);
  EXPECT_EQ(m_pToken->TokenFlags(), kBase);

  // The setting object is reused, so byDefault is still 0 here and the lock is the one flag
  // expected on top of kBase.
  setting.byTriesLeft = 0;
  ASSERT_TRUE(s_pServer->SetPin(m_token.dwIndex, setting));
  ASSERT_EQ(m_pToken->InitializeTokenHandle(FALSE), S_OK);
  EXPECT_EQ(m_pToken->TokenFlags(), kBase | CKF_USER_PIN_LOCKED);
  EXPECT_EQ(m_pToken->Retries(), 0);
}

TEST_F(TokenObject, CreationRefusesMissingNameAndUnknownDevice) {
  // The value 1 is a marker and is not dereferenced. Starting from null would not tell an
  // untouched output from one that a failed creation had cleared.
  TokenHandle* pToken = reinterpret_cast<TokenHandle*>(1);
  // 0x80070057 is E_INVALIDARG. The unknown device path below is only required to fail, with no
  // particular code.
  EXPECT_EQ(TokenHandle::CreateRegisteredTokenHandle(1, nullptr, TRUE, &pToken), static_cast<HRESULT>(0x80070057u));
  EXPECT_NE(TokenHandle::CreateRegisteredTokenHandle(1, "\\\\?\\hid#nothing", TRUE, &pToken), S_OK);
  EXPECT_EQ(pToken, reinterpret_cast<TokenHandle*>(1));  // nothing handed out
}

// ---------------------------------------------------------------- containers

TEST_F(TokenObject, ContainersListTheirSixObjectsAndEmptyOnesStayOnTheToken) {
  AddToken();
  // One signature and one exchange container, so that each half of the six object flags is seen
  // both set and clear.
  MakeKeyContainer("c1#1", ZI_KEY_SIGNATURE, ZI_ALG_SM2);
  MakeKeyContainer("c2#1", ZI_KEY_EXCHANGE, ZI_ALG_SM2);
  // Made by the provider before its key generation, or by another process.
  ASSERT_EQ(CreateContainer(Other(), "empty"), S_OK);
  // Counted on the token before the handle opens. The same count after loading shows that the
  // container without keys was left out of the list but not deleted.
  ASSERT_EQ(Status().cContainers, 3u);

  ASSERT_EQ(OpenTokenHandle(), S_OK);
  ASSERT_EQ(m_pToken->Containers().size(), 2u);
  EXPECT_EQ(Status().cContainers, 3u) << "loading the list removed a container";
  const ContainerEntry* pSign = m_pToken->FindContainerByName("c1#1");
  const ContainerEntry* pExch = m_pToken->FindContainerByName("c2#1");
  // These checks are fatal because both pointers are dereferenced below.
  ASSERT_NE(pSign, nullptr);
  ASSERT_NE(pExch, nullptr);
  // The order is public key, private key, certificate, first for signature and then for exchange.
  // No certificate was written, so the third and sixth values are 0 in both containers.
  EXPECT_EQ(std::make_tuple(pSign->bSignPubKeyEnabled, pSign->bSignPriKeyEnabled, pSign->bSignCertEnabled,
                            pSign->bExchPubKeyEnabled, pSign->bExchPriKeyEnabled, pSign->bExchCertEnabled),
            std::make_tuple(1, 1, 0, 0, 0, 0));
  EXPECT_EQ(std::make_tuple(pExch->bSignPubKeyEnabled, pExch->bSignPriKeyEnabled, pExch->bSignCertEnabled,
                            pExch->bExchPubKeyEnabled, pExch->bExchPriKeyEnabled, pExch->bExchCertEnabled),
            std::make_tuple(0, 0, 0, 1, 1, 0));
  EXPECT_EQ(pSign->stContainer.ContainerHeader.SignKeyAlg, ZI_ALG_SM2);
  EXPECT_EQ(m_pToken->FindContainerByName("empty"), nullptr);
}

TEST_F(TokenObject, ContainerNamesThatDoNotFitTheRecordAreRefused) {
  AddToken();
  ASSERT_EQ(OpenTokenHandle(), S_OK);
  ZI_CONTAINER record{};
  // Both lengths must be refused before anything reaches the token, which the container count of 0
  // at the end confirms. A null name is a bad argument and gets a different code from a long one.
  EXPECT_EQ(m_pToken->CreateZimoContainer(std::string(40, 'a').c_str(), &record), P11_E_NAME_TOO_LONG);
  EXPECT_EQ(m_pToken->CreateZimoContainer(std::string(64, 'a').c_str(), &record), P11_E_NAME_TOO_LONG);
  EXPECT_EQ(m_pToken->CreateZimoContainer(nullptr, &record), static_cast<HRESULT>(0x80070057u));
  EXPECT_EQ(Status().cContainers, 0u);
}

TEST_F(TokenObject, InitializeContainerMarksOneKeyPair) {
  // Each row gives the key spec and size, then the header bytes and the result expected. A
  // signature pair sets flag 0x04 and the signature algorithm, an exchange pair sets 0x01 and the
  // exchange algorithm, and the other algorithm stays 0. The refused rows separate the two causes:
  // 512 bits comes with a valid spec, and spec 3 with a size that is accepted elsewhere.
  struct {
    DWORD dwSpec, dwBits;
    BYTE byType, byFlags, byExch, bySign;
    HRESULT hr;
  } const kCases[] = {
      {P11_AT_SIGNATURE, 256, ZI_CTNR_TYPE_SM2, 0x04, 0, ZI_ALG_SM2, S_OK},
      {P11_AT_KEYEXCHANGE, 1024, ZI_CTNR_TYPE_RSA, 0x01, ZI_ALG_RSA1024, 0, S_OK},
      {P11_AT_KEYEXCHANGE, 2048, ZI_CTNR_TYPE_RSA, 0x01, ZI_ALG_RSA2048, 0, S_OK},
      {P11_AT_SIGNATURE, 512, 0, 0, 0, 0, static_cast<HRESULT>(0x80070057u)},
      {3, 2048, 0, 0, 0, 0, static_cast<HRESULT>(0x80070057u)},  // a refused call marks nothing
  };
  for (const auto& c : kCases) {
    // Zeroed anew for each row, so that a byte left by an earlier row cannot pass for a result,
    // and a refused call can be seen to have written nothing.
    ZI_CONTAINER record{};
    EXPECT_EQ(TokenHandle::InitializeContainer(&record, c.dwSpec, c.dwBits), c.hr) << c.dwBits;
    EXPECT_EQ(record.ContainerHeader.AlgType, c.byType);
    EXPECT_EQ(record.ContainerHeader.KeyFlags, c.byFlags);
    EXPECT_EQ(record.ContainerHeader.ExchKeyAlg, c.byExch);
    EXPECT_EQ(record.ContainerHeader.SignKeyAlg, c.bySign);
  }
}

// ---------------------------------------------------------------- PIN road

TEST_F(TokenObject, WithoutCachedPinTheDialogIsAskedOnceAndThePinCached) {
  AddToken();
  ASSERT_EQ(OpenTokenHandle(), S_OK);
  m_prompt.pins = {kTokenUserPin};
  ASSERT_EQ(m_pToken->CheckUserPIN(), S_OK);
  // triesShown gets one entry for each dialog, so its size counts the dialogs. It stays at 1
  // through the rest of the test.
  EXPECT_EQ(m_prompt.triesShown.size(), 1u);
  // The cache is keyed by the token's serial and the PIN index, not by the handle, which is why
  // the entry still serves after the reset below.
  EXPECT_TRUE(CPinCache::Process().Has(m_token.identity.strSerial, USER_PIN_INDEX));
  // Verified already: neither dialog nor cache.
  ASSERT_EQ(m_pToken->CheckUserPIN(), S_OK);
  EXPECT_EQ(m_prompt.triesShown.size(), 1u);
  // The token forgot (reset): the cached PIN serves without a dialog.
  ASSERT_TRUE(s_pServer->ResetCard(m_token.dwIndex));
  ASSERT_EQ(m_pToken->InitializeTokenHandle(FALSE), S_OK);
  ASSERT_EQ(m_pToken->CheckUserPIN(), S_OK);
  EXPECT_EQ(m_prompt.triesShown.size(), 1u);
}

TEST_F(TokenObject, AWrongCachedPinIsDroppedAndBurnsOneTryNotOnePerOperation) {
  AddToken();
  ASSERT_EQ(OpenTokenHandle(), S_OK);
  const std::string strWrong = kWrongPin;
  // Stored straight into the cache without a verification, the way a PIN goes stale when it is
  // changed elsewhere.
  ASSERT_EQ(CPinCache::Process().Store(m_token.identity.strSerial, USER_PIN_INDEX,
                                       std::span(reinterpret_cast<const BYTE*>(strWrong.data()), strWrong.size())),
            S_OK);
  // With n tries at the start, the stale PIN costs one and leaves n-1, the cancelled dialogs cost
  // none, and the right PIN at the end brings the count back to n.
  const BYTE byMax = Status().pins[1].byTriesLeft;
  // The user cancels the dialog that follows the stale PIN.
  EXPECT_EQ(m_pToken->CheckUserPIN(), P11_E_PIN_DIALOG);
  EXPECT_FALSE(CPinCache::Process().Has(m_token.identity.strSerial, USER_PIN_INDEX));
  EXPECT_EQ(Status().pins[1].byTriesLeft, byMax - 1);
  ASSERT_EQ(m_prompt.triesShown.size(), 1u);
  // The dialog must show the count left after the stale PIN failed, not the one from before it was
  // tried.
  EXPECT_EQ(m_prompt.triesShown[0], byMax - 1);
  // The next operations cost no tries of their own.
  EXPECT_EQ(m_pToken->CheckUserPIN(), P11_E_PIN_DIALOG);
  EXPECT_EQ(Status().pins[1].byTriesLeft, byMax - 1);
  m_prompt.pins = {kTokenUserPin};
  EXPECT_EQ(m_pToken->CheckUserPIN(), S_OK);
  EXPECT_EQ(Status().pins[1].byTriesLeft, byMax);
}

TEST_F(TokenObject, AnotherTokensCachedPinIsNeverTried) {
  AddToken();
  const std::string strOtherSerial = "P11TOTHER";
  const std::string strWrong = kWrongPin;
  // The PIN index is the same as this token's, so the serial alone keeps the two entries apart.
  ASSERT_EQ(CPinCache::Process().Store(strOtherSerial, USER_PIN_INDEX,
                                       std::span(reinterpret_cast<const BYTE*>(strWrong.data()), strWrong.size())),
            S_OK);
  ASSERT_EQ(OpenTokenHandle(), S_OK);
  const BYTE byTries = Status().pins[1].byTriesLeft;
  m_prompt.pins = {kTokenUserPin};
  EXPECT_EQ(m_pToken->CheckUserPIN(), S_OK);
  EXPECT_EQ(m_prompt.triesShown.size(), 1u);
  EXPECT_EQ(Status().pins[1].byTriesLeft, byTries);
}

TEST_F(TokenObject, ALockedPinShowsTheMessageAndGivesChvBlocked) {
  AddToken();
  zimo::sim::SSimPinSetting setting;
  setting.byTriesLeft = 0;
  ASSERT_TRUE(s_pServer->SetPin(m_token.dwIndex, setting));
  ASSERT_EQ(OpenTokenHandle(), S_OK);
  // The right PIN is on offer, so the failure below comes from the lock and not from a missing or
  // wrong entry.
  m_prompt.pins = {kTokenUserPin};
  // 0x8010006C is SCARD_W_CHV_BLOCKED. The locked message is shown once and the PIN dialog, which
  // could not help, is not opened.
  EXPECT_EQ(m_pToken->CheckUserPIN(), static_cast<HRESULT>(0x8010006Cu));
  EXPECT_EQ(m_prompt.nLockedShown, 1);
  EXPECT_TRUE(m_prompt.triesShown.empty());
}

TEST_F(TokenObject, AWrongTypedPinEndsTheOperationWithTheTokensAnswer) {
  AddToken();
  ASSERT_EQ(OpenTokenHandle(), S_OK);
  // The prompt holds a single PIN. A second dialog would find it empty and end as a cancel, so the
  // wrong-PIN answer below is that of the first attempt.
  m_prompt.pins = {kWrongPin};
  const HRESULT hr = m_pToken->CheckUserPIN();
  EXPECT_TRUE(IsWrongPinAnswer(hr)) << std::hex << hr;
  // A refused PIN left in the cache would be sent again by the next operation and cost another
  // try.
  EXPECT_FALSE(CPinCache::Process().Has(m_token.identity.strSerial, USER_PIN_INDEX));
}

TEST_F(TokenObject, VerifyRefusesBadArgumentsAndKeepsTheCacheOnFailure) {
  AddToken();
  ASSERT_EQ(OpenTokenHandle(), S_OK);
  const BYTE* const pPin = reinterpret_cast<const BYTE*>(kTokenUserPin);
  // One bad argument at a time: a PIN index of 2, a null PIN, and a length of 0.
  EXPECT_EQ(m_pToken->ZimoVerifyPIN(2, pPin, 6), static_cast<HRESULT>(0x80070057u));
  EXPECT_EQ(m_pToken->ZimoVerifyPIN(1, nullptr, 6), static_cast<HRESULT>(0x80070057u));
  EXPECT_EQ(m_pToken->ZimoVerifyPIN(1, pPin, 0), static_cast<HRESULT>(0x80070057u));
  ASSERT_EQ(m_pToken->ZimoVerifyPIN(1, pPin, 6), S_OK);
  BYTE rgbKey[CPinCache::kKeyLen] = {};
  // A successful verification caches a key of kKeyLen bytes. This copy is compared with the one
  // taken after the failed attempt.
  ASSERT_TRUE(CPinCache::Process().CopyKey(m_token.identity.strSerial, USER_PIN_INDEX, rgbKey));
  // A wrong PIN given directly to ZimoVerifyPIN leaves the cached entry as it was, unlike
  // CheckUserPIN, which drops a cached PIN that the token refuses.
  EXPECT_TRUE(IsWrongPinAnswer(m_pToken->ZimoVerifyPIN(1, reinterpret_cast<const BYTE*>(kWrongPin), 6)));
  BYTE rgbAfter[CPinCache::kKeyLen] = {};
  ASSERT_TRUE(CPinCache::Process().CopyKey(m_token.identity.strSerial, USER_PIN_INDEX, rgbAfter));
  EXPECT_TRUE(std::equal(rgbKey, rgbKey + sizeof(rgbKey), rgbAfter));
  // The verification with index 1 was cached for the user PIN and must not show up under the
  // administrator's.
  EXPECT_FALSE(CPinCache::Process().Has(m_token.identity.strSerial, ADMIN_PIN_INDEX));
}

TEST_F(TokenObject, CallbackAnswersTheWaitPollWithItsWord) {
  CallbackContext context;
  // The callback is static, so no token is needed. A fresh context answers S_OK, and whatever
  // lState holds afterwards is handed back as the result.
  EXPECT_EQ(TokenHandle::P11OperationCallback(CB_WAIT_STATE, &context, nullptr), S_OK);
  context.state.lState = static_cast<LONG>(P11_E_CONFIRM_TIMEOUT);
  EXPECT_EQ(TokenHandle::P11OperationCallback(CB_WAIT_STATE, &context, nullptr), P11_E_CONFIRM_TIMEOUT);
  // The refusals are a null context, an unknown callback code, and a hash signature with a context
  // but a null last argument.
  EXPECT_EQ(TokenHandle::P11OperationCallback(CB_SIGN_HASH, nullptr, nullptr), static_cast<HRESULT>(0x80070057u));
  EXPECT_EQ(TokenHandle::P11OperationCallback(7, &context, nullptr), static_cast<HRESULT>(0x80070057u));
  EXPECT_EQ(TokenHandle::P11OperationCallback(CB_SIGN_HASH, &context, nullptr), static_cast<HRESULT>(0x80070057u));
}

TEST_F(TokenObject, RandomComesFromTheTokenInPiecesOf128) {
  AddToken();
  ASSERT_EQ(OpenTokenHandle(), S_OK);
  // Taken after opening, so that the log read below starts with the commands of the random call
  // and not with those of the opening.
  const std::uint32_t dwSeq = Status().dwNextSeq;
  std::vector<BYTE> random(300, 0);
  ASSERT_EQ(m_pToken->GenRandomData(random.data(), 300), S_OK);
  // A log that cannot be had becomes an empty one, which fails the count below instead of ending
  // the test on an empty optional.
  const auto log = s_pServer->GetCommandLog(m_token.dwIndex, dwSeq).value_or(std::vector<zimo::sim::SSimCommandRecord>{});
  // 300 bytes in pieces of at most 128 make 128 + 128 + 44, so three commands.
  EXPECT_EQ(log.size(), 3u);
  EXPECT_NE(std::count(random.begin(), random.end(), 0), 300);
}

// ---------------------------------------------------------------- handles

TEST_F(TokenObject, HandlesRoundTripForEveryClassAndSpec) {
  AddToken();
  MakeKeyContainer("c1#1", ZI_KEY_SIGNATURE, ZI_ALG_SM2);
  // Slot 3 instead of the default, so that the top byte of the handles below is recognisable.
  ASSERT_EQ(OpenTokenHandle(3), S_OK);
  auto pKey = std::make_unique<SymKeyHandle>();
  ASSERT_EQ(pKey->InitKeyHandle(P11_CALG_DES, 0), S_OK);
  CK_OBJECT_HANDLE hSecret = 0;
  ASSERT_EQ(m_pToken->AddSymKey(std::move(pKey), &hSecret), S_OK);
  // Reads as slot 3, class 4 (secret key), spec 2, object id 1. AddSymKey chooses the spec and the
  // id itself.
  EXPECT_EQ(hSecret, 0x03420001u);
  for (CK_OBJECT_CLASS ulClass : {CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY, CKO_SECRET_KEY}) {
    for (DWORD dwSpec : {P11_AT_KEYEXCHANGE, P11_AT_SIGNATURE}) {
      CK_OBJECT_HANDLE h = 0;
      ASSERT_EQ(m_pToken->ConstructObjectHandleID(ulClass, dwSpec, 1, &h), S_OK);
      // The slot starts at bit 24, the class at bit 20, the spec at bit 16, and the object id
      // fills the low 16 bits. For the signature private key this gives 3, 3, 2 and 1, so
      // 0x03320001. Building a handle does not require the object to exist: the certificate
      // handles succeed here although no certificate was made.
      EXPECT_EQ(h, (3u << 24) | (ulClass << 20) | (dwSpec << 16) | 1u);
      CK_SLOT_ID ulSlot = 0;
      CK_OBJECT_CLASS ulGotClass = 0;
      DWORD dwGotSpec = 0, dwId = 0;
      ASSERT_EQ(m_pToken->GetObjectInfoFromObjectHandleID(h, &ulSlot, &ulGotClass, &dwGotSpec, &dwId), S_OK);
      EXPECT_EQ(std::make_tuple(ulSlot, ulGotClass, dwGotSpec, dwId), std::make_tuple(3ul, ulClass, dwSpec, 1ul));
    }
  }
  // What exists: the signature pair and the secret key.
  EXPECT_TRUE(m_pToken->IsObjectHandleIDValid(0x03320001, nullptr, nullptr));
  EXPECT_TRUE(m_pToken->IsObjectHandleIDValid(0x03220001, nullptr, nullptr));
  // The exchange private key and, on the next line, the signature certificate. Both are
  // well-formed handles of container 1, but the container holds neither object.
  EXPECT_FALSE(m_pToken->IsObjectHandleIDValid(0x03310001, nullptr, nullptr));
  EXPECT_FALSE(m_pToken->IsObjectHandleIDValid(0x03120001, nullptr, nullptr));
  EXPECT_TRUE(m_pToken->IsObjectHandleIDValid(hSecret, nullptr, nullptr));
  DWORD dwAlg = 0;
  // One call serves both kinds of key: a container's key answers with the algorithm from its
  // record, a secret key with the identifier it was initialised with.
  ASSERT_EQ(m_pToken->GetKeyObjectType(0x03320001, &dwAlg), S_OK);
  EXPECT_EQ(dwAlg, ZI_ALG_SM2);
  ASSERT_EQ(m_pToken->GetKeyObjectType(hSecret, &dwAlg), S_OK);
  EXPECT_EQ(dwAlg, P11_CALG_DES);
  DWORD dwKind = 9;
  ASSERT_EQ(m_pToken->GetContainerType(0x03320001, &dwKind), S_OK);
  EXPECT_EQ(dwKind, CONTAINER_TYPE_SINGLE);
}

TEST_F(TokenObject, BadHandlesAreRefused) {
  AddToken();
  MakeKeyContainer("c1#1", ZI_KEY_SIGNATURE, ZI_ALG_SM2);
  ASSERT_EQ(OpenTokenHandle(1), S_OK);
  // The valid neighbour is 0x01320001, the signature private key of the one container in slot 1.
  // Most entries change a single field of it, so each refusal can be put down to that field.
  const CK_OBJECT_HANDLE kBad[] = {
      0,           // handle 0
      0x01520001,  // class 5
      0x01300001,  // container object with spec 0
      0x01330001,  // spec 3
      0x01320000,  // object id 0
      0x01320002,  // beyond the table
      0x01000005,  // data object 5
      0x02320001,  // another slot's
      0x01400001,  // a secret key that was never made
  };
  for (CK_OBJECT_HANDLE h : kBad) {
    EXPECT_FALSE(m_pToken->IsObjectHandleIDValid(h, nullptr, nullptr)) << std::hex << h;
    DWORD dwAlg = 0;
    // Every lookup must refuse the handle by itself, since callers need not have asked
    // IsObjectHandleIDValid first.
    EXPECT_EQ(m_pToken->GetKeyObjectType(h, &dwAlg), P11_E_OBJECT_HANDLE_INVALID) << std::hex << h;
    ZI_CONTAINER record{};
    DWORD dwSpec = 0;
    EXPECT_EQ(m_pToken->GetObjectInfo(h, &dwSpec, &record), P11_E_OBJECT_HANDLE_INVALID) << std::hex << h;
  }
  CK_OBJECT_HANDLE h = 0;
  // Construction applies the same rules for spec and data object id, while a null output is
  // reported as a bad argument and not as a bad handle.
  EXPECT_EQ(m_pToken->ConstructObjectHandleID(CKO_PRIVATE_KEY, 0, 1, &h), P11_E_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(m_pToken->ConstructObjectHandleID(CKO_DATA, 0, 5, &h), P11_E_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(m_pToken->ConstructObjectHandleID(CKO_PRIVATE_KEY, 2, 1, nullptr), static_cast<HRESULT>(0x80070057u));
}

// Two arrivals of a token in one slot, as the session manager numbers
// them: a secret key of the second never gets the handle of the first's,
// and the first's handle names nothing on the second.
TEST_F(TokenObject, SecretKeyHandlesAreNotHandedOutAgainByALaterArrival) {
  AddToken();
  // Declared outside the loop because it must outlive both token objects: the second one carries
  // on with the numbers where the first stopped.
  SObjectNumbering numbering;
  std::vector<CK_OBJECT_HANDLE> handles;
  for (int nArrival = 0; nArrival < 2; ++nArrival) {
    TokenHandle* pToken = nullptr;
    // Called directly and not through OpenTokenHandle, so that both arrivals can be given the same
    // numbering.
    ASSERT_EQ(TokenHandle::CreateRegisteredTokenHandle(1, m_token.strDevicePath.c_str(), TRUE, &pToken, &m_prompt,
                                                       &numbering),
              S_OK);
    // Replaces and destroys the token object of the previous arrival, together with the secret
    // keys it owned.
    m_pToken.reset(pToken);
    // Empty on the first arrival, so these checks take effect on the second. They run before its
    // own key is added, when no secret key can exist there yet.
    for (const CK_OBJECT_HANDLE hEarlier : handles) {
      EXPECT_FALSE(m_pToken->IsObjectHandleIDValid(hEarlier, nullptr, nullptr)) << std::hex << hEarlier;
      SymKeyHandle* pKey = nullptr;
      EXPECT_EQ(m_pToken->GetSymKeyHandle(hEarlier, &pKey), P11_E_OBJECT_HANDLE_INVALID);
    }
    auto pKey = std::make_unique<SymKeyHandle>();
    ASSERT_EQ(pKey->InitKeyHandle(P11_CALG_DES, 0), S_OK);
    CK_OBJECT_HANDLE hSecret = 0;
    ASSERT_EQ(m_pToken->AddSymKey(std::move(pKey), &hSecret), S_OK);
    // Both arrivals add the same kind of key as their first, so without the shared numbering the
    // two handles would be equal.
    EXPECT_EQ(std::count(handles.begin(), handles.end(), hSecret), 0) << std::hex << hSecret;
    EXPECT_TRUE(m_pToken->IsObjectHandleIDValid(hSecret, nullptr, nullptr));
    handles.push_back(hSecret);
  }
}

TEST_F(TokenObject, HandlesKeepTheirContainerAcrossReloadsAndDieWithIt) {
  AddToken();
  MakeKeyContainer("first#1", ZI_KEY_SIGNATURE, ZI_ALG_SM2);
  MakeKeyContainer("second#1", ZI_KEY_EXCHANGE, ZI_ALG_SM2);
  ASSERT_EQ(OpenTokenHandle(), S_OK);
  const ContainerEntry* pFirst = m_pToken->FindContainerByName("first#1");
  const ContainerEntry* pSecond = m_pToken->FindContainerByName("second#1");
  ASSERT_NE(pFirst, nullptr);
  ASSERT_NE(pSecond, nullptr);
  CK_OBJECT_HANDLE hFirst = 0, hSecond = 0;
  // The object ids are taken from the list entries, so the test does not depend on the order in
  // which the containers were loaded. The entry pointers are not used again after the reload.
  ASSERT_EQ(m_pToken->ConstructObjectHandleID(CKO_PRIVATE_KEY, P11_AT_SIGNATURE, pFirst->wObjectId, &hFirst), S_OK);
  ASSERT_EQ(m_pToken->ConstructObjectHandleID(CKO_PRIVATE_KEY, P11_AT_KEYEXCHANGE, pSecond->wObjectId, &hSecond),
            S_OK);

  // Another process deletes the first container; the list reloads.
  ASSERT_EQ(OtherVerify(), S_OK);
  ASSERT_EQ(DeleteContainer(Other(), "first#1"), S_OK);
  ASSERT_EQ(m_pToken->LoadContainerInfo(), S_OK);
  ASSERT_EQ(m_pToken->Containers().size(), 1u);
  EXPECT_FALSE(m_pToken->IsObjectHandleIDValid(hFirst, nullptr, nullptr));
  ZI_CONTAINER record{};
  DWORD dwSpec = 0;
  // The list has shrunk to one entry, yet the handle still finds its container, so the object id
  // cannot be a mere position in the list.
  ASSERT_EQ(m_pToken->GetObjectInfo(hSecond, &dwSpec, &record), S_OK);
  EXPECT_STREQ(record.Name, "second#1");
  EXPECT_EQ(dwSpec, P11_AT_KEYEXCHANGE);
  // Made again under the same name, the container is another object.
  MakeKeyContainer("first#1", ZI_KEY_SIGNATURE, ZI_ALG_SM2);
  ASSERT_EQ(m_pToken->LoadContainerInfo(), S_OK);
  // The reload must not match the new container to the old id by its name, or a handle held from
  // before would silently name a different key.
  EXPECT_EQ(m_pToken->GetObjectInfo(hFirst, &dwSpec, &record), P11_E_OBJECT_HANDLE_INVALID);
  ASSERT_NE(m_pToken->FindContainerByName("first#1"), nullptr);
  // The low 16 bits of a handle are its object id, so this compares the new container's id with
  // the deleted one's.
  EXPECT_NE(m_pToken->FindContainerByName("first#1")->wObjectId, static_cast<WORD>(hFirst & 0xFFFF));
}

}  // namespace
