// Sessions and login through the module: handles, session states, the PIN
// rules, the protected authentication path, and what becomes of sessions
// when their token goes.
#include "ModuleBed.h"

#include <atomic>
#include <thread>

namespace zimo::test {
namespace {

using ModuleSessions = CModuleTest;

// CKF_SERIAL_SESSION stands in both sets because the standard demands it in every C_OpenSession;
// the two differ only in the read-write bit.
constexpr CK_FLAGS kRo = CKF_SERIAL_SESSION;
constexpr CK_FLAGS kRw = CKF_SERIAL_SESSION | CKF_RW_SESSION;

// A handle holds the slot id in its upper 16 bits and a session number, counted from 1 for each
// slot, in its lower 16. So 0x00010002 is the second session of slot 1, and read-only and
// read-write sessions draw from the same count.
TEST_F(ModuleSessions, HandlesCarryTheSlotAndTheSessionNumber) {
  AddToken();
  AddToken();
  ASSERT_EQ(InitAndSlots().size(), 2u);
  EXPECT_EQ(Open(1), 0x00010001u);
  EXPECT_EQ(Open(1, kRo), 0x00010002u);
  EXPECT_EQ(Open(2), 0x00020001u);
  // The standard's notification arguments are the application's business.
  CK_SESSION_HANDLE h = 0;
  int nApplication = 0;
  EXPECT_EQ(P()->C_OpenSession(1, kRw, &nApplication, [](CK_SESSION_HANDLE, CK_NOTIFICATION, CK_VOID_PTR) -> CK_RV {
              return CKR_OK;
            }, &h), CKR_OK);
  // The session opened on slot 2 in between does not move slot 1's count, so this one gets number
  // 3.
  EXPECT_EQ(h, 0x00010003u);
  // The read-write bit alone, without CKF_SERIAL_SESSION, is what gets refused here.
  EXPECT_EQ(P()->C_OpenSession(1, CKF_RW_SESSION, nullptr, nullptr, &h), CKR_SESSION_PARALLEL_NOT_SUPPORTED);
  EXPECT_EQ(P()->C_OpenSession(1, kRw, nullptr, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(P()->C_OpenSession(3, kRw, nullptr, nullptr, &h), CKR_SLOT_ID_INVALID);
  // Closed and never-opened sessions are not sessions.
  EXPECT_EQ(P()->C_CloseSession(0x00010002), CKR_OK);
  CK_SESSION_INFO info{};
  // In turn: zero, the session just closed, a number slot 1 has not given out, a slot without a
  // token, and session number 0 in a valid slot.
  for (const CK_SESSION_HANDLE hBad : {CK_SESSION_HANDLE{0}, CK_SESSION_HANDLE{0x00010002}, CK_SESSION_HANDLE{0x00010009},
                                       CK_SESSION_HANDLE{0x00030001}, CK_SESSION_HANDLE{0x00010000}}) {
    EXPECT_EQ(P()->C_GetSessionInfo(hBad, &info), CKR_SESSION_HANDLE_INVALID) << std::hex << hBad;
    EXPECT_EQ(P()->C_CloseSession(hBad), CKR_SESSION_HANDLE_INVALID) << std::hex << hBad;
  }
  // Number 2 is free again but is not handed out: the count goes on to 4, so a stale handle cannot
  // come to mean a newer session.
  EXPECT_EQ(Open(1), 0x00010004u);
  EXPECT_EQ(P()->C_GetSessionInfo(0x00010001, nullptr), CKR_ARGUMENTS_BAD);
}

// The login belongs to the slot and not to the session it was made through: logging in on the
// read-only session moves the read-write one too, and a logout through either ends it for both.
TEST_F(ModuleSessions, StatesFollowTheSlotsLogin) {
  AddToken();
  ASSERT_EQ(InitAndSlots().size(), 1u);
  const CK_SESSION_HANDLE ro = Open(1, kRo);
  const CK_SESSION_HANDLE rw = Open(1, kRw);
  CK_SESSION_INFO info{};
  ASSERT_EQ(P()->C_GetSessionInfo(ro, &info), CKR_OK);
  EXPECT_EQ(info.slotID, 1u);
  EXPECT_EQ(info.flags, kRo);
  EXPECT_EQ(info.ulDeviceError, 0u);
  EXPECT_EQ(State(ro), CKS_RO_PUBLIC_SESSION);
  EXPECT_EQ(State(rw), CKS_RW_PUBLIC_SESSION);
  ASSERT_EQ(Login(ro), CKR_OK);
  EXPECT_EQ(State(ro), CKS_RO_USER_FUNCTIONS);
  EXPECT_EQ(State(rw), CKS_RW_USER_FUNCTIONS);
  // A session opened after the login starts out logged in, without a C_Login of its own.
  EXPECT_EQ(State(Open(1, kRo)), CKS_RO_USER_FUNCTIONS);
  ASSERT_EQ(P()->C_Logout(rw), CKR_OK);
  EXPECT_EQ(State(ro), CKS_RO_PUBLIC_SESSION);
}

TEST_F(ModuleSessions, LoginRulesOfTheStandard) {
  AddToken();
  ASSERT_EQ(InitAndSlots().size(), 1u);
  const CK_SESSION_HANDLE h = Open(1);
  // PINs of 6 to 16 bytes are accepted, so 5 and 17 are the nearest lengths outside the range. The
  // null rows check that a missing PIN is told apart from one of the wrong length.
  const struct {
    const char* pszName;
    CK_USER_TYPE type;
    const char* pszPin;
    CK_ULONG ulLen;
    CK_RV rv;
  } kRefused[] = {
      {"5-byte PIN", CKU_USER, "12345", 5, CKR_PIN_LEN_RANGE},
      {"17-byte PIN", CKU_USER, "12345678901234567", 17, CKR_PIN_LEN_RANGE},
      {"null PIN with a length", CKU_USER, nullptr, 6, CKR_ARGUMENTS_BAD},
      {"null SO PIN", CKU_SO, nullptr, 0, CKR_ARGUMENTS_BAD},
      {"context-specific user", CKU_CONTEXT_SPECIFIC, "804917", 6, CKR_USER_TYPE_INVALID},
  };
  for (const auto& c : kRefused) {
    EXPECT_EQ(P()->C_Login(h, c.type, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(c.pszPin)), c.ulLen), c.rv)
        << c.pszName;
  }
  // None of the refused logins may have changed the state, so there is still nobody to log out.
  EXPECT_EQ(P()->C_Logout(h), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(Login(h), CKR_OK);
  // The code depends on who holds the login: the same user again is "already logged in", the other
  // one is "another already logged in".
  EXPECT_EQ(Login(h), CKR_USER_ALREADY_LOGGED_IN);
  EXPECT_EQ(Login(h, kAdminPin, CKU_SO), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
  EXPECT_EQ(P()->C_Logout(h), CKR_OK);
  EXPECT_EQ(P()->C_Logout(h), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(Login(0x00010009), CKR_SESSION_HANDLE_INVALID);
}

// With three tries the count runs 3, 2, 1, 0. The wrong PIN that uses up the last try is itself
// answered with CKR_PIN_LOCKED, not CKR_PIN_INCORRECT.
TEST_F(ModuleSessions, WrongPinsCountDownToLocked) {
  const std::uint32_t dwToken = AddToken();
  zimo::sim::SSimPinSetting pin;
  pin.byMaxTries = 3;
  pin.byTriesLeft = 3;
  ASSERT_TRUE(s_pServer->SetPin(dwToken, pin));
  ASSERT_EQ(InitAndSlots().size(), 1u);
  const CK_SESSION_HANDLE h = Open(1);
  EXPECT_EQ(Login(h, "111111"), CKR_PIN_INCORRECT);
  EXPECT_EQ(Login(h, "222222"), CKR_PIN_INCORRECT);
  EXPECT_EQ(Login(h, "333333"), CKR_PIN_LOCKED);
  // The right PIN no longer helps once the count is at zero.
  EXPECT_EQ(Login(h), CKR_PIN_LOCKED);
  EXPECT_EQ(State(h), CKS_RW_PUBLIC_SESSION);
}

// The standard has no read-only state for the security officer, so the rule is kept from both
// sides: no such login while a read-only session is open, and no read-only session while that
// login lasts.
TEST_F(ModuleSessions, SecurityOfficerWorksInReadWriteSessionsOnly) {
  AddToken();
  ASSERT_EQ(InitAndSlots().size(), 1u);
  const CK_SESSION_HANDLE rw = Open(1, kRw);
  const CK_SESSION_HANDLE ro = Open(1, kRo);
  // The login is asked for on the read-write session; the other session of the slot is what stands
  // in its way.
  EXPECT_EQ(Login(rw, kAdminPin, CKU_SO), CKR_SESSION_READ_ONLY_EXISTS);
  ASSERT_EQ(P()->C_CloseSession(ro), CKR_OK);
  ASSERT_EQ(Login(rw, kAdminPin, CKU_SO), CKR_OK);
  EXPECT_EQ(State(rw), CKS_RW_SO_FUNCTIONS);
  CK_SESSION_HANDLE h = 0;
  EXPECT_EQ(P()->C_OpenSession(1, kRo, nullptr, nullptr, &h), CKR_SESSION_READ_WRITE_SO_EXISTS);
  EXPECT_EQ(Login(rw), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
  EXPECT_EQ(P()->C_Logout(rw), CKR_OK);
  EXPECT_EQ(State(rw), CKS_RW_PUBLIC_SESSION);
}

// C_SetPIN changes the PIN of whoever is logged in: under the security
// officer the administrator PIN, a wrong current PIN costs a try of that
// PIN, never one of the user PIN's, and the administrator's default PIN is
// refused as the new one.
TEST_F(ModuleSessions, SetPinUnderTheSecurityOfficerChangesTheAdministratorPin) {
  const std::uint32_t dwToken = AddToken();
  ASSERT_EQ(InitAndSlots().size(), 1u);
  const CK_SESSION_HANDLE rw = Open(1, kRw);
  ASSERT_EQ(Login(rw, kAdminPin, CKU_SO), CKR_OK);
  // The module takes PINs as pointer and length, so the terminating zero is not counted.
  const auto setPin = [&](const char* pszOld, const char* pszNew) {
    return P()->C_SetPIN(rw, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pszOld)),
                         static_cast<CK_ULONG>(std::strlen(pszOld)),
                         reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pszNew)),
                         static_cast<CK_ULONG>(std::strlen(pszNew)));
  };
  // The count is read from the simulator and not through the module, so it shows what really
  // reached the token.
  const auto tries = [&](std::uint8_t byPinType) { return s_pServer->GetTokenStatus(dwToken)->pins[byPinType].byTriesLeft; };
  const std::uint8_t byUserTries = tries(zimo::sim::kSimPinUser);
  const std::uint8_t byAdminTries = tries(zimo::sim::kSimPinAdmin);
  constexpr char kNewAdminPin[] = "Adm1nPin7";
  // Eight characters lie within the 6 to 16 allowed, so this fails as a wrong PIN and costs a try,
  // not as one of bad length.
  EXPECT_EQ(setPin("12121212", kNewAdminPin), CKR_PIN_INCORRECT);
  EXPECT_EQ(tries(zimo::sim::kSimPinUser), byUserTries);
  EXPECT_EQ(tries(zimo::sim::kSimPinAdmin), byAdminTries - 1);
  EXPECT_EQ(setPin(kAdminPin, kNewAdminPin), CKR_OK);
  EXPECT_EQ(tries(zimo::sim::kSimPinUser), byUserTries);
  // The default administrator PIN is never chosen anew.
  EXPECT_EQ(setPin(kNewAdminPin, kFactoryPin), CKR_PIN_INVALID);
  // The user's login has to wait for this logout; under the security officer it would be answered
  // with CKR_USER_ANOTHER_ALREADY_LOGGED_IN.
  ASSERT_EQ(P()->C_Logout(rw), CKR_OK);
  // The user PIN is as it was; the administrator PIN is the new one.
  EXPECT_EQ(Login(rw), CKR_OK);
  ASSERT_EQ(P()->C_Logout(rw), CKR_OK);
  EXPECT_EQ(Login(rw, kNewAdminPin, CKU_SO), CKR_OK);
  ASSERT_EQ(P()->C_Logout(rw), CKR_OK);
  // The old PIN must fail as well, which shows that it was replaced and that the module does not
  // go on accepting it.
  EXPECT_EQ(Login(rw, kAdminPin, CKU_SO), CKR_PIN_INCORRECT);
}

TEST_F(ModuleSessions, ClosingTheLastSessionLogsTheTokenOut) {
  const std::uint32_t dwToken = AddToken();
  ASSERT_EQ(InitAndSlots().size(), 1u);
  // Both rounds use the same token and slot. The first closes the sessions one at a time, the
  // second all at once, and both must end in the same state.
  for (const bool bCloseAll : {false, true}) {
    const CK_SESSION_HANDLE a = Open(1);
    const CK_SESSION_HANDLE b = Open(1, kRo);
    ASSERT_EQ(Login(a), CKR_OK);
    // nVerifiedPin is the token's own view of the login: the type of the PIN it holds verified, or
    // -1 for none. Checking it shows that the logout reached the token and not just the module's
    // records.
    EXPECT_EQ(s_pServer->GetTokenStatus(dwToken)->nVerifiedPin, zimo::sim::kSimPinUser);
    if (bCloseAll) {
      ASSERT_EQ(P()->C_CloseAllSessions(1), CKR_OK);
      EXPECT_EQ(P()->C_CloseSession(a), CKR_SESSION_HANDLE_INVALID);
    } else {
      ASSERT_EQ(P()->C_CloseSession(a), CKR_OK);
      // The session closed was the one that logged in; the login still holds because another
      // session of the slot is open.
      EXPECT_EQ(State(b), CKS_RO_USER_FUNCTIONS) << "one session of the login is left";
      ASSERT_EQ(P()->C_CloseSession(b), CKR_OK);
    }
    EXPECT_EQ(s_pServer->GetTokenStatus(dwToken)->nVerifiedPin, -1);
    EXPECT_EQ(State(Open(1)), CKS_RW_PUBLIC_SESSION);
    // This closes the session opened in the line above, so that the next round, and the check
    // after the loop, start with none.
    ASSERT_EQ(P()->C_CloseAllSessions(1), CKR_OK);
  }
  // A present slot without sessions has nothing to close; an absent one is
  // no slot.
  EXPECT_EQ(P()->C_CloseAllSessions(1), CKR_OK);
  EXPECT_EQ(P()->C_CloseAllSessions(5), CKR_SLOT_ID_INVALID);
}

TEST_F(ModuleSessions, TheProtectedPathValueIsAnOrdinaryPinForTheSecurityOfficer) {
  const std::uint32_t dwToken = AddToken();
  ASSERT_EQ(InitAndSlots().size(), 1u);
  const CK_SESSION_HANDLE h = Open(1);
  const BYTE byBefore = s_pServer->GetTokenStatus(dwToken)->pins[zimo::sim::kSimPinAdmin].byTriesLeft;
  // Ten characters pass the length rule. The administrator's count falling by exactly one shows
  // that the value went to the token as a PIN and was not handled apart.
  EXPECT_EQ(Login(h, "#PROTECTED", CKU_SO), CKR_PIN_INCORRECT);
  EXPECT_EQ(s_pServer->GetTokenStatus(dwToken)->pins[zimo::sim::kSimPinAdmin].byTriesLeft, byBefore - 1);
  EXPECT_EQ(State(h), CKS_RW_PUBLIC_SESSION);
}

// The tokens are swapped with no call to the module in between, and the newcomer takes over slot
// id 1. Only the session number can then tell an old handle from a new one.
TEST_F(ModuleSessions, SessionsEndWithTheirTokenAndNeverReachItsSuccessor) {
  const std::uint32_t a = AddToken();
  ASSERT_EQ(InitAndSlots(), std::vector<CK_SLOT_ID>({1}));
  const CK_SESSION_HANDLE old = Open(1);
  ASSERT_EQ(Login(old), CKR_OK);
  RemoveToken(a);
  const std::uint32_t b = AddToken();
  ASSERT_EQ(Slots(), std::vector<CK_SLOT_ID>({1}));
  CK_SESSION_INFO info{};
  // Checked once before the new token has a session and again after, since a first session
  // numbered from 1 again would bring the old handle back to life.
  EXPECT_EQ(P()->C_GetSessionInfo(old, &info), CKR_SESSION_HANDLE_INVALID);
  const CK_SESSION_HANDLE fresh = Open(1);
  EXPECT_NE(fresh, old);
  EXPECT_EQ(P()->C_GetSessionInfo(old, &info), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(State(fresh), CKS_RW_PUBLIC_SESSION) << "the old token's login is not the new token's";
  EXPECT_EQ(s_pServer->GetTokenStatus(b)->nVerifiedPin, -1);
  // Were the old handle accepted here, it would act on the login of a token it was not opened for.
  EXPECT_EQ(P()->C_Logout(old), CKR_SESSION_HANDLE_INVALID);
  CK_TOKEN_INFO token{};
  ASSERT_EQ(P()->C_GetTokenInfo(1, &token), CKR_OK);
  // Only the fresh session counts; the old token's session is not carried over.
  EXPECT_EQ(token.ulSessionCount, 1u);
}

TEST_F(ModuleSessions, SlotEventsAlsoEndTheSessionsOfARemovedToken) {
  const std::uint32_t a = AddToken();
  ASSERT_EQ(InitAndSlots(), std::vector<CK_SLOT_ID>({1}));
  const CK_SESSION_HANDLE old = Open(1);
  RemoveToken(a);
  CK_SLOT_ID slot = 0;
  // No slot list is read after the removal, so here it is C_WaitForSlotEvent that has to notice it
  // and drop the sessions.
  ASSERT_EQ(P()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
  EXPECT_EQ(slot, 1u);
  CK_SESSION_INFO info{};
  EXPECT_EQ(P()->C_GetSessionInfo(old, &info), CKR_SESSION_HANDLE_INVALID);
  CK_SESSION_HANDLE h = 0;
  EXPECT_EQ(P()->C_OpenSession(1, kRw, nullptr, nullptr, &h), CKR_SLOT_ID_INVALID);
}

// A session object lives in the module's memory for its session: it goes
// with its token (the token that takes the slot id next never sees it) and
// at C_Finalize.
TEST_F(ModuleSessions, SessionObjectsGoWithTheirTokenAndAtFinalize) {
  // CKA_TOKEN set to false makes it a session object, which a read-only session may create. If the
  // creation fails, the expectation records it and the handle returned is 0.
  const auto make = [](CK_SESSION_HANDLE h) {
    CK_OBJECT_CLASS ulClass = CKO_DATA;
    CK_BBOOL bToken = CK_FALSE;
    BYTE rgbValue[] = {1, 2, 3};
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &ulClass, sizeof(ulClass)},
                        {CKA_TOKEN, &bToken, sizeof(bToken)},
                        {CKA_VALUE, rgbValue, sizeof(rgbValue)}};
    CK_OBJECT_HANDLE hObject = 0;
    EXPECT_EQ(P()->C_CreateObject(h, t, 3, &hObject), CKR_OK);
    return hObject;
  };
  // What comes back is the return code and not the class: the attribute is read just to learn
  // whether the handle is still valid.
  const auto classOf = [](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hObject) {
    CK_OBJECT_CLASS ulClass = 0;
    CK_ATTRIBUTE t{CKA_CLASS, &ulClass, sizeof(ulClass)};
    return P()->C_GetAttributeValue(h, hObject, &t, 1);
  };
  // Counts by search what the session can see, as a second route beside the handle. The buffer
  // caps the answer at 4, which is enough to tell none from some.
  const auto sessionObjects = [](CK_SESSION_HANDLE h) {
    CK_BBOOL bToken = CK_FALSE;
    CK_ATTRIBUTE t{CKA_TOKEN, &bToken, sizeof(bToken)};
    EXPECT_EQ(P()->C_FindObjectsInit(h, &t, 1), CKR_OK);
    CK_OBJECT_HANDLE rgh[4];
    CK_ULONG ulFound = 0;
    EXPECT_EQ(P()->C_FindObjects(h, rgh, 4, &ulFound), CKR_OK);
    EXPECT_EQ(P()->C_FindObjectsFinal(h), CKR_OK);
    return ulFound;
  };
  const std::uint32_t a = AddToken();
  ASSERT_EQ(InitAndSlots(), std::vector<CK_SLOT_ID>({1}));
  const CK_OBJECT_HANDLE hGone = make(Open(1, kRo));
  RemoveToken(a);
  AddToken();
  ASSERT_EQ(Slots(), std::vector<CK_SLOT_ID>({1}));
  const CK_SESSION_HANDLE fresh = Open(1, kRo);
  EXPECT_EQ(classOf(fresh, hGone), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(sessionObjects(fresh), 0u);
  const CK_OBJECT_HANDLE hFinal = make(fresh);
  // The object has to be readable before C_Finalize, or the failure afterwards would prove
  // nothing.
  EXPECT_EQ(classOf(fresh, hFinal), CKR_OK);
  ASSERT_EQ(P()->C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(InitAndSlots().size(), 1u);
  const CK_SESSION_HANDLE after = Open(1, kRo);
  EXPECT_EQ(classOf(after, hFinal), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(sessionObjects(after), 0u);
}

// Threads 0 and 2 read the slot list while 1 and 3 open, query and close sessions, 15 rounds each.
// The failures are added up in an atomic and judged in the main thread after the join.
TEST_F(ModuleSessions, ConcurrentCallersShareOneConsistentModule) {
  AddToken();
  AddToken();
  ASSERT_EQ(InitAndSlots().size(), 2u);
  std::atomic<int> nFailures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run; the rest may go by
    // reference since the threads are joined before it leaves scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        if (t % 2 == 0) {
          CK_ULONG ulCount = 0;
          if (P()->C_GetSlotList(CK_TRUE, nullptr, &ulCount) != CKR_OK || ulCount != 2) ++nFailures;
        } else {
          CK_SESSION_HANDLE h = 0;
          // Slots alternate by round: even rounds use slot 1 and odd rounds slot 2, so both
          // threads work on the same slots.
          if (P()->C_OpenSession(static_cast<CK_SLOT_ID>(1 + i % 2), kRw, nullptr, nullptr, &h) != CKR_OK) {
            ++nFailures;
            // Without a session there is nothing to query or close in this round.
            continue;
          }
          CK_SESSION_INFO info{};
          if (P()->C_GetSessionInfo(h, &info) != CKR_OK || info.slotID != 1u + i % 2) ++nFailures;
          if (P()->C_CloseSession(h) != CKR_OK) ++nFailures;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(nFailures.load(), 0);
  CK_TOKEN_INFO token{};
  ASSERT_EQ(P()->C_GetTokenInfo(1, &token), CKR_OK);
  // Slot 1 saw 16 sessions, 8 from each of the two threads; a count above zero would mean that a
  // close was lost.
  EXPECT_EQ(token.ulSessionCount, 0u);
}

}  // namespace
}  // namespace zimo::test
