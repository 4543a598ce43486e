// The module's lifecycle, slot table, slot events, information records and
// mechanisms, through the function list as an application calls them.
#include "ModuleBed.h"

#include <zimo/ZiDefs.h>

#include <algorithm>
#include <set>

namespace zimo::test {
namespace {

// Looks only for zero bytes. The text fields are filled up with blanks and not ended by a zero, so
// a zero byte means that the field was left unfilled or was treated as a C string.
bool AllPrintable(const CK_UTF8CHAR* p, std::size_t n) {
  return std::none_of(p, p + n, [](CK_UTF8CHAR c) { return c == 0; });
}
// The length is given because the fields have no terminator. Zero bytes inside are kept in the
// string, so a field padded with zeros does not compare equal to a blank-padded one.
std::string Field(const CK_UTF8CHAR* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }
// "VORN TOVU SLOT:1" has 16 characters, so padded to 64 it gets 48 blanks. A text longer than n
// would be cut.
std::string Padded(std::string str, std::size_t n) {
  str.resize(n, ' ');
  return str;
}

using ModuleSlots = CModuleTest;

// Applications call through the list by position, so a swapped pair of entries would send calls to
// the wrong function without any error at load time. Each entry is therefore compared with the
// address exported under the name expected there.
TEST_F(ModuleSlots, FunctionListNamesEveryExportInTheStandardOrder) {
  static const char* const kNames[] = {
      "C_Initialize", "C_Finalize", "C_GetInfo", "C_GetFunctionList", "C_GetSlotList", "C_GetSlotInfo",
      "C_GetTokenInfo", "C_GetMechanismList", "C_GetMechanismInfo", "C_InitToken", "C_InitPIN", "C_SetPIN",
      "C_OpenSession", "C_CloseSession", "C_CloseAllSessions", "C_GetSessionInfo", "C_GetOperationState",
      "C_SetOperationState", "C_Login", "C_Logout", "C_CreateObject", "C_CopyObject", "C_DestroyObject",
      "C_GetObjectSize", "C_GetAttributeValue", "C_SetAttributeValue", "C_FindObjectsInit", "C_FindObjects",
      "C_FindObjectsFinal", "C_EncryptInit", "C_Encrypt", "C_EncryptUpdate", "C_EncryptFinal", "C_DecryptInit",
      "C_Decrypt", "C_DecryptUpdate", "C_DecryptFinal", "C_DigestInit", "C_Digest", "C_DigestUpdate", "C_DigestKey",
      "C_DigestFinal", "C_SignInit", "C_Sign", "C_SignUpdate", "C_SignFinal", "C_SignRecoverInit", "C_SignRecover",
      "C_VerifyInit", "C_Verify", "C_VerifyUpdate", "C_VerifyFinal", "C_VerifyRecoverInit", "C_VerifyRecover",
      "C_DigestEncryptUpdate", "C_DecryptDigestUpdate", "C_SignEncryptUpdate", "C_DecryptVerifyUpdate",
      "C_GenerateKey", "C_GenerateKeyPair", "C_WrapKey", "C_UnwrapKey", "C_DeriveKey", "C_SeedRandom",
      "C_GenerateRandom", "C_GetFunctionStatus", "C_CancelFunction", "C_WaitForSlotEvent",
      "C_GenerateAgreementPreMasterKey"};
  // The standard's list at version 2.20 ends with C_WaitForSlotEvent, the 68th name; the one after
  // it is an addition, and at the end it leaves the standard positions as they are.
  static_assert(std::size(kNames) == 69);
  // The list is read as raw bytes so that the check covers the layout in memory and does not lean
  // on the header's own structure declaration.
  const auto* pbyList = reinterpret_cast<const BYTE*>(P());
  EXPECT_EQ(pbyList[0], 2);
  EXPECT_EQ(pbyList[1], 20);
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    void* pEntry = nullptr;
    // The pointers follow the two version bytes with no padding, so entry 1 lies at offset 6 with
    // 4-byte pointers and at 10 with 8-byte ones. They are not aligned, hence the memcpy.
    std::memcpy(&pEntry, pbyList + 2 + i * sizeof(void*), sizeof(void*));
    EXPECT_EQ(pEntry, reinterpret_cast<void*>(GetProcAddress(s_module.hModule, kNames[i]))) << kNames[i];
  }
  EXPECT_EQ(P()->C_GetFunctionList(nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(ModuleSlots, InfoAnswersOnceInitializedWithPaddedTexts) {
  CK_INFO info;
  EXPECT_EQ(P()->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
  ASSERT_EQ(P()->C_Initialize(nullptr), CKR_OK);
  // The filler makes a field that the module does not write stand out; without it, flags could be
  // zero by chance.
  std::memset(&info, 0xEE, sizeof(info));
  ASSERT_EQ(P()->C_GetInfo(&info), CKR_OK);
  EXPECT_EQ(info.cryptokiVersion.major, 2);
  EXPECT_EQ(info.cryptokiVersion.minor, 20);
  EXPECT_EQ(Field(info.manufacturerID, 32), Padded("VORN Co., Ltd.", 32));
  // The text has 31 characters, so a single blank fills the 32-byte field.
  EXPECT_EQ(Field(info.libraryDescription, 32), "VORN PKCS#11 CRYPTOKI MODULE V5 ");
  EXPECT_EQ(info.flags, 0u);
  EXPECT_EQ(info.libraryVersion.major, 7);
  EXPECT_EQ(P()->C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(ModuleSlots, InitializeAndFinalizeFollowTheirStates) {
  EXPECT_EQ(P()->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  int nReserved = 0;
  // The module's state is checked before the argument.
  EXPECT_EQ(P()->C_Finalize(&nReserved), CKR_CRYPTOKI_NOT_INITIALIZED);
  ASSERT_EQ(P()->C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(P()->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  // A refused C_Finalize leaves the module initialized, which is why the next one still succeeds.
  EXPECT_EQ(P()->C_Finalize(&nReserved), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(P()->C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(P()->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  // The module can be started again in the same process after it was finalized.
  EXPECT_EQ(P()->C_Initialize(nullptr), CKR_OK);
}

// These callbacks lock nothing. The test depends on which pointers are set, and the module must
// not need them where it accepts them. Three of the four callbacks share one signature, so
// DummyOne serves for all of those.
CK_RV DummyCreate(CK_VOID_PTR_PTR) { return CKR_OK; }
CK_RV DummyOne(CK_VOID_PTR) { return CKR_OK; }

// By the standard, callbacks together with CKF_OS_LOCKING_OK leave the module free to use the
// system's locks, so they are accepted. Callbacks alone would oblige it to use them, which it
// declines with CKR_CANT_LOCK. A set with some callbacks missing is a bad argument whatever the
// flags.
TEST_F(ModuleSlots, InitializeArgumentsTheModuleCanHonour) {
  struct SCase {
    const char* pszName;
    CK_FLAGS flags;
    bool bCallbacks;
    // Leaves out one of the four callbacks; it has an effect only together with bCallbacks.
    bool bPartial;
    bool bReserved;
    CK_RV rv;
  };
  const SCase kCases[] = {
      {"no locking asked", 0, false, false, false, CKR_OK},
      {"OS locking", CKF_OS_LOCKING_OK, false, false, false, CKR_OK},
      {"callbacks with OS locking allowed", CKF_OS_LOCKING_OK, true, false, false, CKR_OK},
      {"callbacks only", 0, true, false, false, CKR_CANT_LOCK},
      {"some callbacks", CKF_OS_LOCKING_OK, true, true, false, CKR_ARGUMENTS_BAD},
      {"reserved pointer", CKF_OS_LOCKING_OK, false, false, true, CKR_ARGUMENTS_BAD},
      {"no threads of its own", CKF_LIBRARY_CANT_CREATE_OS_THREADS, false, false, false, CKR_OK},
  };
  for (const SCase& c : kCases) {
    // Starts zeroed, so callbacks and the reserved pointer are null unless the case sets them.
    CK_C_INITIALIZE_ARGS args{};
    args.flags = c.flags;
    int nReserved = 0;
    if (c.bReserved) args.pReserved = &nReserved;
    if (c.bCallbacks) {
      args.CreateMutex = &DummyCreate;
      args.DestroyMutex = &DummyOne;
      args.LockMutex = &DummyOne;
      args.UnlockMutex = c.bPartial ? nullptr : &DummyOne;
    }
    EXPECT_EQ(P()->C_Initialize(&args), c.rv) << c.pszName;
    // C_Finalize serves two ends: its answer shows whether C_Initialize really took effect, and it
    // puts the module back so that the next case starts uninitialized.
    EXPECT_EQ(P()->C_Finalize(nullptr), c.rv == CKR_OK ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED) << c.pszName;
  }
}

// The test does not call C_Initialize. The handle 0x10001 has the form of slot 1's first session,
// yet the answer must be about the module's state and not CKR_SESSION_HANDLE_INVALID, so the state
// has to be checked first.
TEST_F(ModuleSlots, EverySessionFunctionWaitsForInitialize) {
  CK_ULONG ul = 0;
  CK_SESSION_HANDLE h = 0;
  CK_SESSION_INFO sessionInfo{};
  CK_TOKEN_INFO tokenInfo{};
  CK_MECHANISM mech{CKM_SHA_1, nullptr, 0};
  BYTE buf[8] = {};
  // The calls run while the table is being built, in the order of the rows; the loop below only
  // compares the results.
  const struct {
    const char* pszName;
    CK_RV rv;
  } kCalls[] = {
      {"C_GetSlotList", P()->C_GetSlotList(CK_TRUE, nullptr, &ul)},
      {"C_GetTokenInfo", P()->C_GetTokenInfo(1, &tokenInfo)},
      {"C_OpenSession", P()->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h)},
      {"C_GetSessionInfo", P()->C_GetSessionInfo(0x10001, &sessionInfo)},
      {"C_DigestInit", P()->C_DigestInit(0x10001, &mech)},
      {"C_Encrypt", P()->C_Encrypt(0x10001, buf, 8, buf, &ul)},
      {"C_Decrypt", P()->C_Decrypt(0x10001, buf, 8, buf, &ul)},
      {"C_Digest", P()->C_Digest(0x10001, buf, 8, buf, &ul)},
      {"C_Sign", P()->C_Sign(0x10001, buf, 8, buf, &ul)},
      {"C_Verify", P()->C_Verify(0x10001, buf, 8, buf, 8)},
      {"C_FindObjects", P()->C_FindObjects(0x10001, &h, 1, &ul)},
      {"C_GenerateRandom", P()->C_GenerateRandom(0x10001, buf, 8)},
  };
  for (const auto& call : kCalls) EXPECT_EQ(call.rv, CKR_CRYPTOKI_NOT_INITIALIZED) << call.pszName;
}

// Before C_Initialize they answer CKR_CRYPTOKI_NOT_INITIALIZED like every
// other function (test_p11_module_conformance); once initialised, their
// own codes.
TEST_F(ModuleSlots, StubsAnswerTheirCodesOnceInitialized) {
  ASSERT_EQ(P()->C_Initialize(nullptr), CKR_OK);
  // All handles are zero and all pointers null, so an unsupported function has to answer without
  // touching its arguments. C_SetPIN and C_SeedRandom do look at the session and so refuse handle
  // 0, while the two functions left from parallel sessions answer CKR_FUNCTION_NOT_PARALLEL, as
  // the standard lays down.
  const struct {
    const char* pszName;
    CK_RV rv;
    CK_RV rvExpected;
  } kStubs[] = {
      {"C_InitToken", P()->C_InitToken(0, nullptr, 0, nullptr), CKR_FUNCTION_NOT_SUPPORTED},
      {"C_InitPIN", P()->C_InitPIN(0, nullptr, 0), CKR_FUNCTION_NOT_SUPPORTED},
      {"C_SetPIN", P()->C_SetPIN(0, nullptr, 0, nullptr, 0), CKR_SESSION_HANDLE_INVALID},
      {"C_GetOperationState", P()->C_GetOperationState(0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED},
      {"C_SetOperationState", P()->C_SetOperationState(0, nullptr, 0, 0, 0), CKR_FUNCTION_NOT_SUPPORTED},
      {"C_CopyObject", P()->C_CopyObject(0, 0, nullptr, 0, nullptr), CKR_FUNCTION_NOT_SUPPORTED},
      {"C_GetObjectSize", P()->C_GetObjectSize(0, 0, nullptr), CKR_FUNCTION_NOT_SUPPORTED},
      {"C_DigestKey", P()->C_DigestKey(0, 0), CKR_FUNCTION_NOT_SUPPORTED},
      {"C_SignRecoverInit", P()->C_SignRecoverInit(0, nullptr, 0), CKR_FUNCTION_NOT_SUPPORTED},
      {"C_SignRecover", P()->C_SignRecover(0, nullptr, 0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED},
      {"C_VerifyUpdate", P()->C_VerifyUpdate(0, nullptr, 0), CKR_FUNCTION_NOT_SUPPORTED},
      {"C_VerifyFinal", P()->C_VerifyFinal(0, nullptr, 0), CKR_FUNCTION_NOT_SUPPORTED},
      {"C_VerifyRecoverInit", P()->C_VerifyRecoverInit(0, nullptr, 0), CKR_FUNCTION_NOT_SUPPORTED},
      {"C_VerifyRecover", P()->C_VerifyRecover(0, nullptr, 0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED},
      {"C_DigestEncryptUpdate", P()->C_DigestEncryptUpdate(0, nullptr, 0, nullptr, nullptr),
       CKR_FUNCTION_NOT_SUPPORTED},
      {"C_DecryptDigestUpdate", P()->C_DecryptDigestUpdate(0, nullptr, 0, nullptr, nullptr),
       CKR_FUNCTION_NOT_SUPPORTED},
      {"C_SignEncryptUpdate", P()->C_SignEncryptUpdate(0, nullptr, 0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED},
      {"C_DecryptVerifyUpdate", P()->C_DecryptVerifyUpdate(0, nullptr, 0, nullptr, nullptr),
       CKR_FUNCTION_NOT_SUPPORTED},
      {"C_GenerateKey", P()->C_GenerateKey(0, nullptr, nullptr, 0, nullptr), CKR_FUNCTION_NOT_SUPPORTED},
      {"C_WrapKey", P()->C_WrapKey(0, nullptr, 0, 0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED},
      {"C_DeriveKey", P()->C_DeriveKey(0, nullptr, 0, nullptr, 0, nullptr), CKR_FUNCTION_NOT_SUPPORTED},
      {"C_SeedRandom", P()->C_SeedRandom(0, nullptr, 0), CKR_SESSION_HANDLE_INVALID},
      {"C_GetFunctionStatus", P()->C_GetFunctionStatus(0), CKR_FUNCTION_NOT_PARALLEL},
      {"C_CancelFunction", P()->C_CancelFunction(0), CKR_FUNCTION_NOT_PARALLEL},
  };
  // Keeps a row from being lost unnoticed when the table is edited: 20 unsupported functions, two
  // that refuse the handle and two that are not parallel.
  static_assert(std::size(kStubs) == 24);
  for (const auto& stub : kStubs) EXPECT_EQ(stub.rv, stub.rvExpected) << stub.pszName;
}

// A token keeps its id for as long as it is present, and the others are not renumbered when one
// goes. The list follows the order of arrival and not the ids, so a newcomer that takes the freed
// id 1 is listed after 2.
TEST_F(ModuleSlots, SlotIdsStayWithTheirTokensAndFreedOnesAreReused) {
  EXPECT_TRUE(InitAndSlots().empty());
  const std::uint32_t a = AddToken();
  EXPECT_EQ(Slots(), std::vector<CK_SLOT_ID>({1}));
  const std::uint32_t b = AddToken();
  EXPECT_EQ(Slots(), std::vector<CK_SLOT_ID>({1, 2}));
  RemoveToken(a);
  EXPECT_EQ(Slots(), std::vector<CK_SLOT_ID>({2}));
  CK_SLOT_INFO info{};
  // An id whose token has gone is treated as no slot at all, not as an empty slot.
  EXPECT_EQ(P()->C_GetSlotInfo(1, &info), CKR_SLOT_ID_INVALID);
  AddToken();
  EXPECT_EQ(Slots(), std::vector<CK_SLOT_ID>({2, 1}));
  (void)b;
  // The count alone, and a list one entry too short.
  CK_ULONG ulCount = 0;
  CK_SLOT_ID ids[2] = {};
  // A buffer is passed with a count of 0, which is a list too short and not a question for the
  // size; that takes a null buffer. The count still comes back as the 2 entries needed.
  EXPECT_EQ(P()->C_GetSlotList(CK_FALSE, ids, &ulCount), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(ulCount, 2u);
  ulCount = 1;
  EXPECT_EQ(P()->C_GetSlotList(CK_FALSE, ids, &ulCount), CKR_BUFFER_TOO_SMALL);
  // The count is raised from 1 to the size needed, so a caller can enlarge its buffer and ask
  // again.
  EXPECT_EQ(ulCount, 2u);
  EXPECT_EQ(P()->C_GetSlotList(CK_FALSE, nullptr, nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(ModuleSlots, SlotEventsReportEveryInsertionAndRemoval) {
  ASSERT_EQ(P()->C_Initialize(nullptr), CKR_OK);
  // 99 is no slot of this test, so the zero found after the call shows that the output is written
  // even when there is no event.
  CK_SLOT_ID slot = 99;
  EXPECT_EQ(P()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
  EXPECT_EQ(slot, 0u);
  const std::uint32_t a = AddToken();
  AddToken();
  // Both tokens arrive before the module is called again, so the order of their two events is left
  // open and a set is compared.
  std::set<CK_SLOT_ID> inserted;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(P()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
    inserted.insert(slot);
  }
  EXPECT_EQ(inserted, std::set<CK_SLOT_ID>({1, 2}));
  // Each event is handed out once; with both taken, nothing is left.
  EXPECT_EQ(P()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
  // One token out and another in between two calls: two events, the
  // removal first, and the newcomer may take the freed id.
  RemoveToken(a);
  AddToken();
  CK_SLOT_ID removed = 0;
  ASSERT_EQ(P()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &removed, nullptr), CKR_OK);
  // The two tokens were first seen by the module together, so either of them may have got id 1,
  // and the test accepts both.
  EXPECT_TRUE(removed == 1 || removed == 2) << removed;
  ASSERT_EQ(P()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
  // The same id comes twice, once for the token that left and once for the one that took its
  // place. An application cannot tell the two apart by the id alone; it has to look at the slot.
  EXPECT_EQ(slot, removed);
  EXPECT_EQ(P()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
  EXPECT_EQ(Slots().size(), 2u);
  // The module never blocks; a blocking wait is not offered.
  EXPECT_EQ(P()->C_WaitForSlotEvent(0, &slot, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(P()->C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr), CKR_ARGUMENTS_BAD);
}

// A slot list read between a change and C_WaitForSlotEvent sees the change
// at once, and the event still waits for C_WaitForSlotEvent.
TEST_F(ModuleSlots, SlotEventsWaitWhenTheSlotListIsReadFirst) {
  ASSERT_EQ(P()->C_Initialize(nullptr), CKR_OK);
  // Holds the tokens in order of arrival, oldest first. The steps build on one another, so their
  // order in the table matters.
  std::vector<std::uint32_t> present;
  struct SStep {
    const char* pszWhat;
    bool bInsert;       // else the oldest present token goes
    int nListsBetween;  // C_GetSlotList calls before the wait
    // Also steers the step: a removal with more than one event expected is followed by an
    // insertion.
    std::vector<CK_SLOT_ID> events;
  };
  // Traced through: the first token gets slot 1 and the second slot 2. The third step removes the
  // older one, so the event is for 1. The last step removes the token in slot 2 and inserts
  // another, which takes the lowest free id, 1, hence 2 and then 1.
  const SStep kSteps[] = {
      {"an insertion, no list between", true, 0, {1}},
      {"an insertion, the list read between", true, 1, {2}},
      {"a removal, the list read twice between", false, 2, {1}},
      {"a removal and an insertion, the list read between", false, 1, {2, 1}},
  };
  for (const SStep& step : kSteps) {
    SCOPED_TRACE(step.pszWhat);
    if (step.bInsert) {
      present.push_back(AddToken());
    } else {
      RemoveToken(present.front());
      present.erase(present.begin());
      // The insertion comes before any further call to the module, so both changes are found at
      // the same time.
      if (step.events.size() > 1) present.push_back(AddToken());
    }
    // Reading the list any number of times must neither use up a waiting event nor add a second
    // one for the same change.
    for (int i = 0; i < step.nListsBetween; ++i) EXPECT_EQ(Slots().size(), present.size());
    for (const CK_SLOT_ID expected : step.events) {
      CK_SLOT_ID slot = 0;
      EXPECT_EQ(P()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
      EXPECT_EQ(slot, expected);
    }
    // Nothing may be left over after the expected events, or it would be taken for the next
    // step's.
    CK_SLOT_ID slot = 99;
    EXPECT_EQ(P()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
    EXPECT_EQ(slot, 0u);
  }
}

// An application that reads the slot list and never waits for events does
// not pile them up: what waits is the last removal and the last insertion
// of each slot, in their order.
TEST_F(ModuleSlots, SlotEventsOfAnApplicationThatNeverWaitsStayFew) {
  const std::uint32_t a = AddToken();
  ASSERT_EQ(InitAndSlots(), std::vector<CK_SLOT_ID>({1}));
  // Makes 50 changes on one slot, of which only the last removal and the last insertion may still
  // be waiting at the end.
  for (int i = 0; i < 25; ++i) {
    RemoveToken(a);
    // The list is read after each half of the round so that the module sees the token go and come
    // back as separate changes.
    ASSERT_TRUE(Slots().empty());
    // Puts the same token back in, where AddToken would make a new one.
    ASSERT_TRUE(s_pServer->InsertToken(a));
    ASSERT_EQ(Slots(), std::vector<CK_SLOT_ID>({1}));
  }
  // The limit of 100 ends the loop even if the events should never run out, so a failure shows as
  // a wrong list and not as a hang.
  std::vector<CK_SLOT_ID> events;
  CK_SLOT_ID slot = 0;
  while (events.size() < 100 && P()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) == CKR_OK) events.push_back(slot);
  EXPECT_EQ(events, std::vector<CK_SLOT_ID>({1, 1})) << "the removal, then the insertion";
  // Pulled out for good: the removal waits alone.
  RemoveToken(a);
  ASSERT_TRUE(Slots().empty());
  // The loop above emptied the queue, so this removal is the only event there can be.
  ASSERT_EQ(P()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
  EXPECT_EQ(slot, 1u);
  EXPECT_EQ(P()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
}

// Information is read afresh at each call: the counts follow sessions as they open and close, and
// the PIN flags follow the token's state with no new C_Initialize needed.
TEST_F(ModuleSlots, SlotAndTokenInfoAreBlankPaddedRecordsOfTheToken) {
  zimo::sim::SSimTokenIdentity identity = Identity();
  // A label that fills the field leaves no room for a blank or a terminator, so a module that
  // wrote a closing zero would lose the last character or run into the next field.
  identity.strLabel = "A label of exactly thirty-two b.";
  ASSERT_EQ(identity.strLabel.size(), 32u);
  AddToken(identity);
  ASSERT_EQ(InitAndSlots(), std::vector<CK_SLOT_ID>({1}));
  CK_SLOT_INFO slot;
  // Zeroed first, so that a byte the module does not fill stays zero and is caught by
  // AllPrintable.
  std::memset(&slot, 0, sizeof(slot));
  ASSERT_EQ(P()->C_GetSlotInfo(1, &slot), CKR_OK);
  EXPECT_EQ(Field(slot.slotDescription, 64), Padded("VORN TOVU SLOT:1", 64));
  EXPECT_TRUE(AllPrintable(slot.manufacturerID, 32));
  EXPECT_EQ(slot.flags, CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
  EXPECT_EQ(P()->C_GetSlotInfo(1, nullptr), CKR_ARGUMENTS_BAD);
  // Slot ids start at 1, so 0 is never a slot.
  EXPECT_EQ(P()->C_GetSlotInfo(0, &slot), CKR_SLOT_ID_INVALID);

  // One read-only and one read-write session: both count in ulSessionCount, only the second in
  // ulRwSessionCount.
  const CK_SESSION_HANDLE ro = Open(1, CKF_SERIAL_SESSION);
  Open(1);
  CK_TOKEN_INFO token;
  std::memset(&token, 0, sizeof(token));
  ASSERT_EQ(P()->C_GetTokenInfo(1, &token), CKR_OK);
  EXPECT_EQ(Field(token.label, 32), identity.strLabel);
  EXPECT_EQ(Field(token.serialNumber, 16), Padded(identity.strSerial, 16));
  EXPECT_TRUE(AllPrintable(token.manufacturerID, 32));
  EXPECT_TRUE(AllPrintable(token.model, 16));
  const CK_FLAGS kAlways = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_TOKEN_INITIALIZED | CKF_PROTECTED_AUTHENTICATION_PATH;
  // The mask lets other flags be set as well, but all four of these have to be there.
  EXPECT_EQ(token.flags & kAlways, kAlways);
  EXPECT_EQ(token.flags & CKF_USER_PIN_LOCKED, 0u);
  EXPECT_EQ(token.ulSessionCount, 2u);
  EXPECT_EQ(token.ulRwSessionCount, 1u);
  EXPECT_EQ(token.ulMinPinLen, 6u);
  EXPECT_EQ(token.ulMaxPinLen, 16u);
  EXPECT_GT(token.ulTotalPublicMemory, 0u);
  EXPECT_LE(token.ulFreePublicMemory, token.ulTotalPublicMemory);
  // The last byte of the 16-byte utcTime field carries the number of user PIN tries left, as a
  // plain number and not as a digit character.
  EXPECT_EQ(token.utcTime[15], s_pServer->GetTokenStatus(m_tokens[0])->pins[zimo::sim::kSimPinUser].byTriesLeft);
  EXPECT_EQ(P()->C_CloseSession(ro), CKR_OK);
  ASSERT_EQ(P()->C_GetTokenInfo(1, &token), CKR_OK);
  EXPECT_EQ(token.ulSessionCount, 1u);
  // The session closed was read-only, so the total falls from 2 to 1 and this count stays.
  EXPECT_EQ(token.ulRwSessionCount, 1u);

  zimo::sim::SSimPinSetting locked;
  // The token is locked behind the module's back, through the simulator, to show that the flag
  // comes from the token and not from logins the module has seen fail.
  locked.byTriesLeft = 0;
  ASSERT_TRUE(s_pServer->SetPin(m_tokens[0], locked));
  ASSERT_EQ(P()->C_GetTokenInfo(1, &token), CKR_OK);
  EXPECT_NE(token.flags & CKF_USER_PIN_LOCKED, 0u);
  EXPECT_EQ(token.utcTime[15], 0);
}

// The user PIN's state by the standard's flags: a wrong PIN given through
// the module sets CKF_USER_PIN_COUNT_LOW until a right one, the last try
// left is CKF_USER_PIN_FINAL_TRY. The model text is cut to the field after
// its last whole word ("Zimo SM2 Token (simulated)" is 26 bytes).
TEST_F(ModuleSlots, TokenInfoTellsWrongPinsTheLastTryAndAWholeModel) {
  // One token of each algorithm family. A plain cut at 16 bytes would leave "Zimo SM2 Token (", so
  // the expected text stops after 14 characters and two blanks follow.
  const struct {
    BYTE byFamily;
    const char* pszModel;
  } kTokens[] = {{ZI_ALG_SM4, "Zimo SM2 Token"}, {ZI_ALG_3DES_2KEY, "Zimo RSA Token"}};
  for (const auto& token : kTokens) {
    SCOPED_TRACE(token.pszModel);
    const std::uint32_t dwIndex = AddToken(Identity(token.byFamily));
    ASSERT_EQ(InitAndSlots().size(), 1u);
    const CK_SLOT_ID slot = Slots()[0];
    // Asks the module again at each use, so every check below sees the flags as they are at that
    // moment.
    const auto info = [&] {
      CK_TOKEN_INFO tokenInfo;
      std::memset(&tokenInfo, 0, sizeof(tokenInfo));
      EXPECT_EQ(P()->C_GetTokenInfo(slot, &tokenInfo), CKR_OK);
      return tokenInfo;
    };
    constexpr CK_FLAGS kPinFlags = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
    EXPECT_EQ(Field(info().model, 16), Padded(token.pszModel, 16));
    // All three flags are compared at once, here and below, so a flag set in addition to the
    // expected one fails as well.
    EXPECT_EQ(info().flags & kPinFlags, 0u);
    const CK_SESSION_HANDLE h = Open(slot);
    EXPECT_EQ(Login(h, "000000"), CKR_PIN_INCORRECT);
    EXPECT_EQ(info().flags & kPinFlags, CKF_USER_PIN_COUNT_LOW);
    EXPECT_EQ(Login(h), CKR_OK);
    EXPECT_EQ(info().flags & kPinFlags, 0u);
    EXPECT_EQ(P()->C_Logout(h), CKR_OK);
    zimo::sim::SSimPinSetting last;
    // The count is set in the simulator and no wrong PIN went through the module since the last
    // right one. That is why the final-try flag stands alone, without CKF_USER_PIN_COUNT_LOW.
    last.byTriesLeft = 1;
    ASSERT_TRUE(s_pServer->SetPin(dwIndex, last));
    EXPECT_EQ(info().flags & kPinFlags, CKF_USER_PIN_FINAL_TRY);
    // The next round initializes the module again, which would be refused if it were still
    // running.
    EXPECT_EQ(P()->C_Finalize(nullptr), CKR_OK);
    RemoveToken(dwIndex);
    // Leaves the list empty for the token that the next round adds.
    m_tokens.clear();
  }
}

TEST_F(ModuleSlots, MechanismListOffersWhatTheModuleAccepts) {
  AddToken();
  ASSERT_EQ(InitAndSlots().size(), 1u);
  // With a null list the count passed in does not matter; the call just reports the size.
  CK_ULONG ulCount = 1;
  ASSERT_EQ(P()->C_GetMechanismList(1, nullptr, &ulCount), CKR_OK);
  std::vector<CK_MECHANISM_TYPE> list(ulCount);
  // One entry too few must be refused, with the count corrected to the full number.
  CK_ULONG ulShort = ulCount - 1;
  EXPECT_EQ(P()->C_GetMechanismList(1, list.data(), &ulShort), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(ulShort, ulCount);
  ASSERT_EQ(P()->C_GetMechanismList(1, list.data(), &ulCount), CKR_OK);
  const std::set<CK_MECHANISM_TYPE> listed(list.begin(), list.end());
  // A set drops duplicates, so equal sizes mean that no mechanism is listed twice.
  EXPECT_EQ(listed.size(), list.size());
  // What the operations take is listed, with the operation it is for; what
  // no operation takes is not.
  const struct {
    CK_MECHANISM_TYPE type;
    CK_FLAGS flag;
  } kOffered[] = {{CKM_RSA_PKCS_KEY_PAIR_GEN, CKF_GENERATE_KEY_PAIR}, {CKM_RSA_PKCS, CKF_DECRYPT},
                  {CKM_SHA256_RSA_PKCS, CKF_SIGN},   {CKM_DES_CBC, CKF_ENCRYPT},
                  {CKM_DES3_CBC_PAD, CKF_ENCRYPT},   {CKM_SHA512, CKF_DIGEST},
                  {CKM_SM2_CRYPT, CKF_ENCRYPT},      {CKM_SM2_SM3_SIGN, CKF_VERIFY},
                  {CKM_SM3, CKF_DIGEST},             {CKM_SM2_KEY_PAIR_GEN, CKF_GENERATE_KEY_PAIR},
                  {CKM_SSL3_SHA1_MD5, CKF_SIGN}};
  // The list and C_GetMechanismInfo have to agree. The flag given is one use the mechanism must
  // offer; it may have others.
  for (const auto& m : kOffered) {
    EXPECT_EQ(listed.count(m.type), 1u) << std::hex << m.type;
    CK_MECHANISM_INFO info{};
    ASSERT_EQ(P()->C_GetMechanismInfo(1, m.type, &info), CKR_OK) << std::hex << m.type;
    EXPECT_NE(info.flags & m.flag, 0u) << std::hex << m.type;
    EXPECT_NE(info.flags & CKF_HW, 0u);
  }
  // Besides those, one past the largest type listed: a mechanism the module
  // lacks whatever it comes to offer.
  for (const CK_MECHANISM_TYPE type : {*listed.rbegin() + 1, CKM_DES_KEY_GEN, CKM_RC4_KEY_GEN,
                                       CKM_DES_ECB_ENCRYPT_DATA, CKM_SM2_VENDOR_3, CKM_VENDOR_16BYTE_6}) {
    // The same agreement the other way round: what the list leaves out, C_GetMechanismInfo must
    // refuse.
    EXPECT_EQ(listed.count(type), 0u) << std::hex << type;
    CK_MECHANISM_INFO info{};
    EXPECT_EQ(P()->C_GetMechanismInfo(1, type, &info), CKR_MECHANISM_INVALID) << std::hex << type;
  }
  CK_MECHANISM_INFO info{};
  // From here on each call has one wrong argument and is otherwise valid, so the code returned can
  // only be about that one.
  EXPECT_EQ(P()->C_GetMechanismInfo(7, CKM_SHA_1, &info), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(P()->C_GetMechanismInfo(1, CKM_SHA_1, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(P()->C_GetMechanismList(1, list.data(), nullptr), CKR_ARGUMENTS_BAD);
}

}  // namespace
}  // namespace zimo::test
