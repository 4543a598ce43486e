// Objects and searches through the module: searches by class, CKA_ID,
// CKA_LABEL and with an empty template, before and after login, in two
// sessions at once; attribute reads with their length rules; what a
// read-only session may change.
#include "ModuleBed.h"

#include "../attrs/P11Template.h"

#include <zimo/ZiMiddleware.h>

#include <algorithm>
#include <functional>
#include <set>

namespace zimo::test {
namespace {

// Runs PKCS #11 objects through the module's function table against a simulated token. Tests that
// need ready keys call SetUpToken, which makes five key pairs through the device library and only
// then starts the module, so searches meet keys the module did not create. A test then opens
// sessions, collects handles with FindAll, and judges them by reading attributes back through
// ClassOf, IdOf and Classes. Login is shared by the sessions: several tests log in on one and see
// private objects through another. Leaving CKF_RW_SESSION out of kRo makes a session read-only.
constexpr CK_FLAGS kRo = CKF_SERIAL_SESSION;
// The device library lists at most five containers of a token.
constexpr int kContainers = 5;

// The helpers that return a value check with EXPECT, because a fatal gtest assertion can only
// return from a void function. A failed attribute read is therefore reported while the helper
// still returns something to its caller.
class Objects : public CModuleTest {
 protected:
  // A token whose containers "K0".."K4" each hold an SM2 signature key
  // pair, made by another program before the module starts.
  void SetUpToken() {
    const std::uint32_t dwToken = AddToken(Identity(ZI_ALG_SM4));
    std::string strPath;
    // OpenDevice takes a path, so the index from AddToken is matched against the server's list.
    // value_or returns the vector by value, which keeps it alive for the loop; if the listing
    // fails, the loop has nothing to visit.
    for (const auto& entry : s_pServer->ListTokens().value_or(std::vector<zimo::sim::SSimTokenEntry>{})) {
      if (entry.dwIndex == dwToken) strPath = entry.strDevicePath;
    }
    IDeviceOperator* pDevice = nullptr;
    ASSERT_EQ(OpenDevice(2, strPath.c_str(), 0, &pDevice), S_OK);
    // sizeof counts the closing NUL, hence the minus one. This holds only while kUserPin is an
    // array, not a pointer.
    ASSERT_EQ(VerifyPIN(pDevice, 1, kUserPin, sizeof(kUserPin) - 1), S_OK);
    for (int i = 0; i < kContainers; ++i) {
      const std::string strName = "K" + std::to_string(i);
      ASSERT_EQ(CreateContainer(pDevice, strName.c_str()), S_OK);
      CAsymKeyObject* pKey = nullptr;
      // The module shows this pair with the container name as CKA_LABEL and the name plus "#1" as
      // CKA_ID: container "K3" gives label "K3" and id "K3#1" on both of its keys. The exchange
      // pair of a container would carry "#2".
      ASSERT_EQ(GenerateKeyPair(pDevice, strName.c_str(), ZI_KEY_SIGNATURE, ZI_ALG_SM2, &pKey), S_OK);
      // Only the library's key object is let go here; the pair stays on the token for the module
      // to find.
      ReleaseKey(&pKey);
    }
    ResetSecurity(pDevice);
    CloseDevice(&pDevice);
    // Must come after all the pairs are made and the device is closed, so that the module starts
    // on a token already holding its five containers.
    ASSERT_EQ(InitAndSlots().size(), 1u);
  }

  static CK_OBJECT_CLASS ClassOf(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hObject) {
    CP11Template t;
    t.Out(CKA_CLASS, sizeof(CK_OBJECT_CLASS));
    EXPECT_EQ(P()->C_GetAttributeValue(h, hObject, t.data(), t.size()), CKR_OK);
    return t.UlongOf(0);
  }
  // The buffer has room for 64 bytes, but ValueOf gives back only the length the module reported,
  // so the result compares equal to a short id such as "K1#1".
  static std::string IdOf(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hObject) {
    CP11Template t;
    t.Out(CKA_ID, 64);
    EXPECT_EQ(P()->C_GetAttributeValue(h, hObject, t.data(), t.size()), CKR_OK);
    const auto v = t.ValueOf(0);
    return std::string(v.begin(), v.end());
  }
  // A multiset keeps repeated classes, so count() gives the number of objects of a class. Each
  // handle costs one attribute read, so the objects must still exist and be visible to session h
  // when this is called.
  static std::multiset<CK_OBJECT_CLASS> Classes(CK_SESSION_HANDLE h, const std::vector<CK_OBJECT_HANDLE>& found) {
    std::multiset<CK_OBJECT_CLASS> classes;
    for (const CK_OBJECT_HANDLE hObject : found) classes.insert(ClassOf(h, hObject));
    return classes;
  }
  // Copies the CK_ATTRIBUTE entries but not the values their pointers lead to. The template must
  // stay alive and unchanged until the search using the returned vector is over.
  static std::vector<CK_ATTRIBUTE> Attrs(CP11Template& t) {
    return std::vector<CK_ATTRIBUTE>(t.data(), t.data() + t.size());
  }
};

// Runs ten templates before and after login, each with two values for FindAll's last argument. The
// expected counts are the same for both values, since that argument must not change what is found.
TEST_F(Objects, SearchesFindWhatTheSessionMaySee) {
  SetUpToken();
  const CK_SESSION_HANDLE h = Open(1, kRo);
  struct SCase {
    const char* pszName;
    // A function rather than a finished template, so that each case fills a fresh CP11Template in
    // each login round.
    std::function<void(CP11Template&)> fill;
    std::size_t nPublic;   // public keys found before login
    std::size_t nPrivate;  // private keys found after login
  };
  // Entries of a template narrow the search together. "K3#1" alone matches both keys of its
  // container, one public and one private; adding the private class leaves one. "K1#2" matches
  // nothing because the containers hold signature pairs only. An entry with a null value does not
  // narrow the search, so it finds as much as the empty template.
  const SCase kCases[] = {
      {"empty template", [](CP11Template&) {}, kContainers, kContainers},
      {"public keys", [](CP11Template& t) { t.Ulong(CKA_CLASS, CKO_PUBLIC_KEY); }, kContainers, 0},
      {"private keys", [](CP11Template& t) { t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY); }, 0, kContainers},
      {"CKA_ID alone", [](CP11Template& t) { t.Text(CKA_ID, "K3#1"); }, 1, 1},
      {"CKA_LABEL alone", [](CP11Template& t) { t.Text(CKA_LABEL, "K2"); }, 1, 1},
      {"class and CKA_ID", [](CP11Template& t) { t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Text(CKA_ID, "K2#1"); }, 0, 1},
      {"an id nobody has", [](CP11Template& t) { t.Text(CKA_ID, "K9#1"); }, 0, 0},
      {"the other key spec's id", [](CP11Template& t) { t.Text(CKA_ID, "K1#2"); }, 0, 0},
      {"a class the module keeps none of", [](CP11Template& t) { t.Ulong(CKA_CLASS, CKO_DOMAIN_PARAMETERS); }, 0, 0},
      {"an entry without a value", [](CP11Template& t) { t.Null(CKA_LABEL, 4); }, kContainers, kContainers},
  };
  // The order matters: nothing logs out between the rounds, so the round without login has to run
  // first.
  for (const bool bLoggedIn : {false, true}) {
    if (bLoggedIn) {
      ASSERT_EQ(Login(h), CKR_OK);
    }
    for (const SCase& c : kCases) {
      CP11Template t;
      c.fill(t);
      // The value 3 is less than the number of matches for the empty template, five before login
      // and ten after, and all of them must still come back.
      for (const CK_ULONG n : {CK_ULONG{3}, CK_ULONG{64}}) {
        const std::vector<CK_OBJECT_HANDLE> found = FindAll(h, Attrs(t), n);
        const std::multiset<CK_OBJECT_CLASS> classes = Classes(h, found);
        EXPECT_EQ(classes.count(CKO_PUBLIC_KEY), c.nPublic) << c.pszName;
        // Before login the expected number of private keys is zero whatever the case says;
        // nPrivate counts only in the second round.
        EXPECT_EQ(classes.count(CKO_PRIVATE_KEY), bLoggedIn ? c.nPrivate : 0u) << c.pszName << " login " << bLoggedIn;
        // A set drops repeats, so equal sizes mean that no handle was returned twice.
        EXPECT_EQ(std::set<CK_OBJECT_HANDLE>(found.begin(), found.end()).size(), found.size()) << c.pszName;
      }
    }
  }
}

TEST_F(Objects, FoundKeysCarryTheIdsTheyWereFoundBy) {
  SetUpToken();
  const CK_SESSION_HANDLE h = Open(1, kRo);
  ASSERT_EQ(Login(h), CKR_OK);
  CP11Template t;
  // The class is needed for a single result: the id alone would also match the public key of
  // container "K4".
  t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Text(CKA_ID, "K4#1");
  const auto found = FindAll(h, Attrs(t));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(IdOf(h, found[0]), "K4#1");
}

// Nine secret keys are added to the five public and five private keys, so a complete search
// returns 19 objects. A limit on the handles kept per class would show up as a low count.
TEST_F(Objects, EveryObjectIsFoundNotAFewPerClass) {
  SetUpToken();
  const CK_SESSION_HANDLE h = Open(1, kRo);
  ASSERT_EQ(Login(h), CKR_OK);
  constexpr int kKeys = 9;
  std::set<CK_OBJECT_HANDLE> made;
  for (int i = 0; i < kKeys; ++i) {
    CP11Template key;
    // CKA_TOKEN false makes a session object, which is why a read-only session may create it and
    // the token's containers are not involved.
    key.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_DES).Bool(CKA_TOKEN, false);
    // Eight bytes is the length of a DES key. The fill byte i makes each value different, while
    // the shared label lets one search find all nine.
    key.Bool(CKA_ENCRYPT, true).Text(CKA_LABEL, "des").Bytes(CKA_VALUE, std::vector<BYTE>(8, static_cast<BYTE>(i)));
    CK_OBJECT_HANDLE hKey = 0;
    ASSERT_EQ(P()->C_CreateObject(h, key.data(), key.size(), &hKey), CKR_OK);
    made.insert(hKey);
  }
  const auto all = FindAll(h, {}, 4);
  const auto classes = Classes(h, all);
  EXPECT_EQ(classes.count(CKO_SECRET_KEY), static_cast<std::size_t>(kKeys));
  EXPECT_EQ(classes.count(CKO_PUBLIC_KEY), static_cast<std::size_t>(kContainers));
  EXPECT_EQ(classes.count(CKO_PRIVATE_KEY), static_cast<std::size_t>(kContainers));
  CP11Template byLabel;
  byLabel.Text(CKA_LABEL, "des");
  const auto labelled = FindAll(h, Attrs(byLabel), 2);
  // Compared as sets because PKCS #11 promises no order for search results.
  EXPECT_EQ(std::set<CK_OBJECT_HANDLE>(labelled.begin(), labelled.end()), made);
}

// Each session keeps its own search: the calls alternate between a and b, and neither may take
// handles from the other or move its position.
TEST_F(Objects, TwoSessionsSearchAtOnce) {
  SetUpToken();
  const CK_SESSION_HANDLE a = Open(1, kRo);
  const CK_SESSION_HANDLE b = Open(1);
  // The login on a counts for b as well, which is why b's search is expected to return private
  // keys. It comes before C_FindObjectsInit in both sessions.
  ASSERT_EQ(Login(a), CKR_OK);
  CP11Template pub;
  pub.Ulong(CKA_CLASS, CKO_PUBLIC_KEY);
  ASSERT_EQ(P()->C_FindObjectsInit(a, pub.data(), pub.size()), CKR_OK);
  ASSERT_EQ(P()->C_FindObjectsInit(b, nullptr, 0), CKR_OK);
  std::vector<CK_OBJECT_HANDLE> foundA, foundB;
  // Twenty rounds of two handles are more than enough: a gets its five in three rounds (2, 2, 1)
  // and b its ten in five. The later rounds must still answer CKR_OK, with ulGot at 0, so they add
  // nothing.
  for (int i = 0; i < 20; ++i) {
    CK_OBJECT_HANDLE part[2];
    CK_ULONG ulGot = 0;
    ASSERT_EQ(P()->C_FindObjects(a, part, 2, &ulGot), CKR_OK);
    foundA.insert(foundA.end(), part, part + ulGot);
    ASSERT_EQ(P()->C_FindObjects(b, part, 2, &ulGot), CKR_OK);
    foundB.insert(foundB.end(), part, part + ulGot);
  }
  EXPECT_EQ(P()->C_FindObjectsFinal(a), CKR_OK);
  EXPECT_EQ(P()->C_FindObjectsFinal(b), CKR_OK);
  const auto classesA = Classes(a, foundA);
  EXPECT_EQ(classesA.size(), static_cast<std::size_t>(kContainers));
  EXPECT_EQ(classesA.count(CKO_PUBLIC_KEY), static_cast<std::size_t>(kContainers));
  // The handles b found are read through session a: an object handle is good in each session of
  // the application, not just in the one that found it.
  const auto classesB = Classes(a, foundB);
  EXPECT_EQ(classesB.count(CKO_PUBLIC_KEY), static_cast<std::size_t>(kContainers));
  EXPECT_EQ(classesB.count(CKO_PRIVATE_KEY), static_cast<std::size_t>(kContainers));
}

// The steps build on each other: no search, refused starts, one running search with refused calls
// in between, its end, and last a search cut off by closing the session.
TEST_F(Objects, SearchStateRules) {
  SetUpToken();
  const CK_SESSION_HANDLE h = Open(1, kRo);
  CK_OBJECT_HANDLE hObject = 0;
  CK_ULONG ulGot = 0;
  EXPECT_EQ(P()->C_FindObjects(h, &hObject, 1, &ulGot), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(P()->C_FindObjectsFinal(h), CKR_OPERATION_NOT_INITIALIZED);
  CP11Template wide;
  // A class value four bytes longer than CK_OBJECT_CLASS. The refusal must leave no search active,
  // or the valid start further down would answer CKR_OPERATION_ACTIVE.
  wide.Bytes(CKA_CLASS, std::vector<BYTE>(sizeof(CK_OBJECT_CLASS) + 4, 0));
  EXPECT_EQ(P()->C_FindObjectsInit(h, wide.data(), wide.size()), CKR_ATTRIBUTE_VALUE_INVALID);
  // A null template is accepted only with a count of 0, where it means the empty template.
  EXPECT_EQ(P()->C_FindObjectsInit(h, nullptr, 1), CKR_ARGUMENTS_BAD);
  ASSERT_EQ(P()->C_FindObjectsInit(h, nullptr, 0), CKR_OK);
  EXPECT_EQ(P()->C_FindObjectsInit(h, nullptr, 0), CKR_OPERATION_ACTIVE);
  // The refused calls from here on must not end or disturb the running search; the valid
  // C_FindObjects after them still returns an object.
  EXPECT_EQ(P()->C_FindObjects(h, nullptr, 1, &ulGot), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(P()->C_FindObjects(h, &hObject, 1, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(P()->C_FindObjects(0x00010077, &hObject, 1, &ulGot), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(P()->C_FindObjects(h, &hObject, 1, &ulGot), CKR_OK);
  EXPECT_EQ(ulGot, 1u);
  // The search may be ended early: one handle was taken although five public keys match.
  EXPECT_EQ(P()->C_FindObjectsFinal(h), CKR_OK);
  EXPECT_EQ(P()->C_FindObjectsFinal(h), CKR_OPERATION_NOT_INITIALIZED);
  // Closing the session ends its search.
  ASSERT_EQ(P()->C_FindObjectsInit(h, nullptr, 0), CKR_OK);
  ASSERT_EQ(P()->C_CloseSession(h), CKR_OK);
  const CK_SESSION_HANDLE h2 = Open(1, kRo);
  // Should the module give h2 the same handle value h had, a search left over from h would answer
  // here.
  EXPECT_EQ(P()->C_FindObjects(h2, &hObject, 1, &ulGot), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(Objects, AttributeReadsFollowTheLengthRules) {
  SetUpToken();
  const CK_SESSION_HANDLE h = Open(1, kRo);
  CP11Template byId;
  byId.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Text(CKA_ID, "K1#1");
  const auto found = FindAll(h, Attrs(byId));
  ASSERT_EQ(found.size(), 1u);
  CP11Template query;
  // A null value pointer asks for the length only. The module writes it to ulValueLen: 4 for
  // "K1#1", with no closing NUL counted.
  query.Null(CKA_ID, 0);
  ASSERT_EQ(P()->C_GetAttributeValue(h, found[0], query.data(), query.size()), CKR_OK);
  EXPECT_EQ(query[0].ulValueLen, 4u);
  CP11Template shortBuffer;
  // One byte less than the id needs. The full read after it shows that the refusal spoils neither
  // the object nor later reads.
  shortBuffer.Out(CKA_ID, 3);
  EXPECT_EQ(P()->C_GetAttributeValue(h, found[0], shortBuffer.data(), shortBuffer.size()), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(IdOf(h, found[0]), "K1#1");
  CP11Template any;
  any.Out(CKA_ID, 8);
  EXPECT_EQ(P()->C_GetAttributeValue(h, 0x7FFF0001, any.data(), any.size()), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(P()->C_GetAttributeValue(h, found[0], nullptr, 1), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(P()->C_GetAttributeValue(0x00010077, found[0], any.data(), any.size()), CKR_SESSION_HANDLE_INVALID);
}

// Pairs the same request on a read-only and a read-write session, to tell refusals caused by the
// session from those caused by the object or the template.
TEST_F(Objects, ReadOnlySessionsChangeNothingOnTheToken) {
  SetUpToken();
  const CK_SESSION_HANDLE ro = Open(1, kRo);
  const CK_SESSION_HANDLE rw = Open(1);
  CP11Template byId;
  byId.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Text(CKA_ID, "K0#1");
  const auto found = FindAll(ro, Attrs(byId));
  ASSERT_EQ(found.size(), 1u);
  CP11Template label;
  label.Text(CKA_LABEL, "renamed");
  EXPECT_EQ(P()->C_SetAttributeValue(ro, found[0], label.data(), label.size()), CKR_SESSION_READ_ONLY);
  // The read-write session gets past the session check, and the refusal now comes from the
  // attribute: the label of this key cannot be changed.
  EXPECT_EQ(P()->C_SetAttributeValue(rw, found[0], label.data(), label.size()), CKR_ATTRIBUTE_READ_ONLY);
  EXPECT_EQ(P()->C_DestroyObject(ro, found[0]), CKR_SESSION_READ_ONLY);

  // A secret key is a session object: any session may make one. It is
  // private (the module's default for secret keys), so only for the user.
  CP11Template key;
  key.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_DES).Bool(CKA_TOKEN, false);
  key.Bool(CKA_ENCRYPT, true).Text(CKA_LABEL, "des").Bytes(CKA_VALUE, std::vector<BYTE>(8, 0x21));
  CK_OBJECT_HANDLE hKey = 0;
  // The same template is sent again after login and accepted, so the missing login is the only
  // reason for this refusal.
  EXPECT_EQ(P()->C_CreateObject(ro, key.data(), key.size(), &hKey), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(Login(ro), CKR_OK);
  EXPECT_EQ(P()->C_CreateObject(ro, key.data(), key.size(), &hKey), CKR_OK);
  EXPECT_EQ(ClassOf(ro, hKey), CKO_SECRET_KEY);
  EXPECT_EQ(P()->C_CreateObject(ro, key.data(), key.size(), nullptr), CKR_ARGUMENTS_BAD);
  CP11Template pub;
  pub.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, CKK_SM2).Bool(CKA_TOKEN, true).Text(CKA_ID, "K0#1");
  CK_OBJECT_HANDLE hPub = 0;
  // CKA_TOKEN true asks for an object on the token, which a read-only session may not make even
  // with the user logged in.
  EXPECT_EQ(P()->C_CreateObject(ro, pub.data(), pub.size(), &hPub), CKR_SESSION_READ_ONLY);
  // Templates the module cannot make an object of.
  CP11Template noClass;
  noClass.Text(CKA_LABEL, "x");
  EXPECT_EQ(P()->C_CreateObject(rw, noClass.data(), noClass.size(), &hPub), CKR_TEMPLATE_INCOMPLETE);
  CP11Template badClass;
  badClass.Ulong(CKA_CLASS, CKO_HW_FEATURE);
  EXPECT_EQ(P()->C_CreateObject(rw, badClass.data(), badClass.size(), &hPub), CKR_ATTRIBUTE_VALUE_INVALID);
  // The secret key is found only by a logged-in user: it is private.
  CP11Template secret;
  secret.Ulong(CKA_CLASS, CKO_SECRET_KEY);
  // Exactly one handle is expected, so the create call that was refused for its null handle
  // pointer must not have left a second secret key behind.
  EXPECT_EQ(FindAll(ro, Attrs(secret)), std::vector<CK_OBJECT_HANDLE>({hKey}));
  ASSERT_EQ(P()->C_Logout(ro), CKR_OK);
  EXPECT_TRUE(FindAll(ro, Attrs(secret)).empty());
}

TEST_F(Objects, DataObjectsAreMadeFoundChangedAndDestroyed) {
  AddToken();
  ASSERT_EQ(InitAndSlots().size(), 1u);
  const CK_SESSION_HANDLE rw = Open(1);
  const CK_SESSION_HANDLE ro = Open(1, kRo);
  const std::vector<BYTE> value = {1, 2, 3, 4, 5};
  // Returns the module's answer instead of checking it, so the same template serves for calls that
  // must be refused and calls that must succeed.
  auto make = [&](CK_SESSION_HANDLE h, bool bPrivate, const char* pszLabel, CK_OBJECT_HANDLE* ph) {
    CP11Template t;
    t.Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, bPrivate);
    t.Text(CKA_APPLICATION, "bed").Text(CKA_LABEL, pszLabel).Bytes(CKA_VALUE, value);
    return P()->C_CreateObject(h, t.data(), t.size(), ph);
  };
  CK_OBJECT_HANDLE hPublic = 0, hPrivate = 0;
  EXPECT_EQ(make(ro, false, "public", &hPublic), CKR_SESSION_READ_ONLY);
  EXPECT_EQ(make(rw, true, "private", &hPrivate), CKR_USER_NOT_LOGGED_IN);
  // The token writes its files for its user only.
  ASSERT_EQ(Login(rw), CKR_OK);
  ASSERT_EQ(make(rw, false, "public", &hPublic), CKR_OK);
  ASSERT_EQ(make(rw, true, "private", &hPrivate), CKR_OK);

  CP11Template data;
  data.Ulong(CKA_CLASS, CKO_DATA);
  // The search runs in the read-only session although the login was made on rw; it sees the
  // private object all the same.
  const auto dataFound = FindAll(ro, Attrs(data));
  EXPECT_EQ(std::set<CK_OBJECT_HANDLE>(dataFound.begin(), dataFound.end()),
            std::set<CK_OBJECT_HANDLE>({hPublic, hPrivate}));
  CP11Template byLabel;
  byLabel.Text(CKA_LABEL, "private");
  EXPECT_EQ(FindAll(ro, Attrs(byLabel)), std::vector<CK_OBJECT_HANDLE>({hPrivate}));

  CP11Template read;
  read.Out(CKA_VALUE, 16).Out(CKA_LABEL, 16);
  ASSERT_EQ(P()->C_GetAttributeValue(ro, hPublic, read.data(), read.size()), CKR_OK);
  EXPECT_EQ(read.ValueOf(0), value);
  CP11Template label;
  label.Text(CKA_LABEL, "renamed");
  EXPECT_EQ(P()->C_SetAttributeValue(ro, hPublic, label.data(), label.size()), CKR_SESSION_READ_ONLY);
  ASSERT_EQ(P()->C_SetAttributeValue(rw, hPublic, label.data(), label.size()), CKR_OK);
  CP11Template reread;
  reread.Out(CKA_LABEL, 16);
  // Reads through the other session with the old handle: a rename made in rw is visible in ro at
  // once and does not change the object's handle.
  ASSERT_EQ(P()->C_GetAttributeValue(ro, hPublic, reread.data(), reread.size()), CKR_OK);
  EXPECT_EQ(reread.ValueOf(0), std::vector<BYTE>({'r', 'e', 'n', 'a', 'm', 'e', 'd'}));

  EXPECT_EQ(P()->C_DestroyObject(ro, hPublic), CKR_SESSION_READ_ONLY);
  ASSERT_EQ(P()->C_DestroyObject(rw, hPublic), CKR_OK);
  EXPECT_EQ(P()->C_GetAttributeValue(ro, hPublic, reread.data(), reread.size()), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(P()->C_DestroyObject(rw, hPublic), CKR_OBJECT_HANDLE_INVALID);
  // After logout the private object is out of sight.
  ASSERT_EQ(P()->C_Logout(rw), CKR_OK);
  // The public object was destroyed above, so the private one is all that could still be found,
  // and logout hides it from ro too.
  EXPECT_TRUE(FindAll(ro, Attrs(data)).empty());
}

TEST_F(Objects, KeysGoWithTheirContainerOrNotAtAll) {
  SetUpToken();
  const CK_SESSION_HANDLE rw = Open(1);
  ASSERT_EQ(Login(rw), CKR_OK);
  CP11Template byId;
  byId.Text(CKA_ID, "K3#1");
  const auto found = FindAll(rw, Attrs(byId));
  ASSERT_EQ(found.size(), 2u);
  // The order of search results is not fixed, so the class of the first handle decides which of
  // the two is the public key.
  const bool bPublicFirst = ClassOf(rw, found[0]) == CKO_PUBLIC_KEY;
  const CK_OBJECT_HANDLE hPublic = found[bPublicFirst ? 0 : 1];
  const CK_OBJECT_HANDLE hPrivate = found[bPublicFirst ? 1 : 0];
  // The public key never takes its private key with it.
  EXPECT_EQ(P()->C_DestroyObject(rw, hPublic), CKR_FUNCTION_FAILED);
  // The refused call must have changed nothing: both keys are still found.
  EXPECT_EQ(FindAll(rw, Attrs(byId)).size(), 2u);
  ASSERT_EQ(P()->C_DestroyObject(rw, hPrivate), CKR_OK);
  // The container held one key pair: both keys are gone.
  EXPECT_TRUE(FindAll(rw, Attrs(byId)).empty());
  CP11Template read;
  read.Out(CKA_ID, 8);
  // Only hPrivate was passed to C_DestroyObject, yet the handle of the public key must be invalid
  // as well, since the pair went as a whole.
  EXPECT_EQ(P()->C_GetAttributeValue(rw, hPublic, read.data(), read.size()), CKR_OBJECT_HANDLE_INVALID);
  // Session secret keys go in any session.
  const CK_SESSION_HANDLE ro = Open(1, kRo);
  CP11Template key;
  key.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_DES).Bool(CKA_TOKEN, false);
  key.Bool(CKA_ENCRYPT, true).Bytes(CKA_VALUE, std::vector<BYTE>(8, 0x44));
  CK_OBJECT_HANDLE hKey = 0;
  ASSERT_EQ(P()->C_CreateObject(ro, key.data(), key.size(), &hKey), CKR_OK);
  EXPECT_EQ(P()->C_DestroyObject(ro, hKey), CKR_OK);
  EXPECT_EQ(P()->C_DestroyObject(ro, hKey), CKR_OBJECT_HANDLE_INVALID);
}

// Both templates carry the same CKA_ID, and a search for it must return exactly the two handles
// that C_GenerateKeyPair gave out.
TEST_F(Objects, GeneratedKeyPairIsFoundByItsId) {
  AddToken(Identity(ZI_ALG_SM4));
  ASSERT_EQ(InitAndSlots().size(), 1u);
  const CK_SESSION_HANDLE h = Open(1);
  ASSERT_EQ(Login(h), CKR_OK);
  CP11Template pub, pri;
  pub.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, CKK_SM2).Bool(CKA_TOKEN, true);
  pub.Ulong(CKA_SM2_BITS_LENGTH, 256).Text(CKA_ID, "gen#1");
  pri.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, CKK_SM2).Bool(CKA_TOKEN, true);
  pri.Bool(CKA_PRIVATE, true).Text(CKA_ID, "gen#1");
  CK_MECHANISM mechanism{CKM_SM2_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE hPub = 0, hPri = 0;
  ASSERT_EQ(P()->C_GenerateKeyPair(h, &mechanism, pub.data(), pub.size(), pri.data(), pri.size(), &hPub, &hPri),
            CKR_OK);
  CP11Template byId;
  byId.Text(CKA_ID, "gen#1");
  const auto found = FindAll(h, Attrs(byId));
  EXPECT_EQ(std::set<CK_OBJECT_HANDLE>(found.begin(), found.end()), std::set<CK_OBJECT_HANDLE>({hPub, hPri}));
  const CK_SESSION_HANDLE ro = Open(1, kRo);
  // The templates and mechanism that just succeeded are reused, so the read-only session is what
  // causes this refusal, and the null public key handle pointer the next one.
  EXPECT_EQ(P()->C_GenerateKeyPair(ro, &mechanism, pub.data(), pub.size(), pri.data(), pri.size(), &hPub, &hPri),
            CKR_SESSION_READ_ONLY);
  EXPECT_EQ(P()->C_GenerateKeyPair(h, &mechanism, pub.data(), pub.size(), pri.data(), pri.size(), nullptr, &hPri),
            CKR_ARGUMENTS_BAD);
}

// The token's enumeration lists at most five containers, and the module
// finds objects by it: with five listed, a key pair or private key in a
// sixth container is refused before the token is touched (it would answer
// once and then be lost to every search); once one goes, the next is made
// and listed.
TEST_F(Objects, ASixthContainerIsRefusedUntilOneGoes) {
  SetUpToken();
  const CK_SESSION_HANDLE h = Open(1);
  ASSERT_EQ(Login(h), CKR_OK);
  const std::uint32_t dwToken = m_tokens[0];
  // Asks the simulated token itself, not the module, so the count shows what is really stored
  // there.
  const auto containers = [&] { return s_pServer->GetTokenStatus(dwToken)->cContainers; };
  ASSERT_EQ(containers(), static_cast<std::uint32_t>(kContainers));
  // Gives no CKA_ID, only a label, which found() then uses to look for the pair. The public key's
  // handle is dropped because callers need only the result code and, at most, the private key.
  const auto generate = [&](const std::string& strLabel, CK_OBJECT_HANDLE* phPri) {
    CP11Template pub, pri;
    pub.Bool(CKA_TOKEN, true).Bool(CKA_VERIFY, true).Text(CKA_LABEL, strLabel);
    pri.Bool(CKA_TOKEN, true).Bool(CKA_SIGN, true).Text(CKA_LABEL, strLabel);
    CK_MECHANISM mechanism{CKM_SM2_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE hPub = 0;
    return P()->C_GenerateKeyPair(h, &mechanism, pub.data(), pub.size(), pri.data(), pri.size(), &hPub, phPri);
  };
  const auto found = [&](const std::string& strLabel) {
    CP11Template t;
    t.Text(CKA_LABEL, strLabel);
    return FindAll(h, Attrs(t)).size();
  };
  CK_OBJECT_HANDLE hPri = 0;
  // Tried twice with different names: a refusal must not use up or free anything that would change
  // the next answer.
  EXPECT_EQ(generate("lim6", &hPri), CKR_DEVICE_MEMORY);
  EXPECT_EQ(generate("lim7", &hPri), CKR_DEVICE_MEMORY);
  // A private key of its own container (the key's values are not looked at
  // before the container is).
  CP11Template key;
  key.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_TOKEN, true).Text(CKA_ID, "lim8#2");
  // The exponent bytes 1, 0, 1 are 65537 with the highest byte first; 128 bytes of modulus make a
  // 1024-bit key.
  key.Bytes(CKA_MODULUS, std::vector<BYTE>(128, 0xC3)).Bytes(CKA_PUBLIC_EXPONENT, {1, 0, 1});
  key.Bytes(CKA_PRIVATE_EXPONENT, std::vector<BYTE>(128, 0x11));
  CK_OBJECT_HANDLE hKey = 0;
  EXPECT_EQ(P()->C_CreateObject(h, key.data(), key.size(), &hKey), CKR_DEVICE_MEMORY);
  EXPECT_EQ(containers(), static_cast<std::uint32_t>(kContainers));
  // The counts are unsigned, so a sum of 0 means that each of the three names finds nothing.
  EXPECT_EQ(found("lim6") + found("lim7") + found("lim8"), 0u);
  // Every listed container still takes the kind of pair (signature or exchange) it lacks.
  CP11Template exchange;
  // "K0#2" names the exchange pair of the existing container "K0", so no sixth container is needed
  // and the limit does not apply.
  exchange.Bool(CKA_TOKEN, true).Bool(CKA_ENCRYPT, true).Text(CKA_ID, "K0#2");
  CP11Template exchangePri;
  exchangePri.Bool(CKA_TOKEN, true).Bool(CKA_DECRYPT, true).Text(CKA_ID, "K0#2");
  CK_MECHANISM mechanism{CKM_SM2_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE hPub = 0;
  EXPECT_EQ(P()->C_GenerateKeyPair(h, &mechanism, exchange.data(), exchange.size(), exchangePri.data(),
                                   exchangePri.size(), &hPub, &hPri),
            CKR_OK);
  // One container goes: the next pair is made, and a new search finds it.
  CP11Template k1;
  // "K1" still holds a single pair, so destroying its private key removes the container; "K0" has
  // two pairs by now. The count goes from five to four, and "lim6" brings it back to five.
  k1.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Text(CKA_LABEL, "K1");
  const std::vector<CK_OBJECT_HANDLE> k1Keys = FindAll(h, Attrs(k1));
  ASSERT_EQ(k1Keys.size(), 1u);
  ASSERT_EQ(P()->C_DestroyObject(h, k1Keys[0]), CKR_OK);
  ASSERT_EQ(generate("lim6", &hPri), CKR_OK);
  // Two objects share the label: the public and the private key of the new pair.
  EXPECT_EQ(found("lim6"), 2u);
  EXPECT_EQ(containers(), static_cast<std::uint32_t>(kContainers));
}

// Needs no login and no read-write session. Two buffers of 300 random bytes are as good as certain
// to differ from each other and from the zeros they started with, so a match means the module did
// not fill them properly.
TEST_F(Objects, RandomBytesInAnySession) {
  AddToken();
  ASSERT_EQ(InitAndSlots().size(), 1u);
  const CK_SESSION_HANDLE ro = Open(1, kRo);
  std::vector<BYTE> a(300, 0), b(300, 0);
  ASSERT_EQ(P()->C_GenerateRandom(ro, a.data(), static_cast<CK_ULONG>(a.size())), CKR_OK);
  ASSERT_EQ(P()->C_GenerateRandom(ro, b.data(), static_cast<CK_ULONG>(b.size())), CKR_OK);
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::vector<BYTE>(300, 0));
  EXPECT_EQ(P()->C_GenerateRandom(ro, nullptr, 16), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(P()->C_GenerateRandom(0x00010077, a.data(), 16), CKR_SESSION_HANDLE_INVALID);
}

}  // namespace
}  // namespace zimo::test
