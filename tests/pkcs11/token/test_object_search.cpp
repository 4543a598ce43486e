// C_FindObjects' searches through the token object: templates judged by
// their class's rules, results in list order, resumed across calls.
#include "TokenBed.h"
#include "../attrs/P11Template.h"

#include <openssl/evp.h>
#include <zimo/pkcs11/CertFields.h>
#include <zimo/test/OsslOracle.h>

#include <functional>
#include <optional>

using namespace zimo::p11;
using zimo::test::CP11Template;
using zimo::test::CTokenTest;
using Bytes = std::vector<BYTE>;
using Handles = std::vector<CK_OBJECT_HANDLE>;

namespace {

constexpr BYTE kRsaFamily = ZI_ALG_3DES_2KEY;
// Expected where a template's CKA_CLASS names another class than the one being searched. The
// search reports this as an error, while an ordinary value that fits no object gives S_OK and an
// empty list.
constexpr HRESULT kTypeInvalid = static_cast<HRESULT>(0x80070012u);
// Expected where CKA_SIGN is given as two bytes in a private key search. The secret key and data
// object searches further down treat a flag of the wrong width differently: there it matches
// nothing and the result stays S_OK.
constexpr HRESULT kValueInvalid = static_cast<HRESULT>(0x80070013u);

using FindFn = HRESULT (TokenHandle::*)(const CK_ATTRIBUTE*, CK_ULONG, CK_ULONG, DWORD, DWORD, DWORD*, DWORD*,
                                        CK_OBJECT_HANDLE*, CK_ULONG*);

// Prepare is called by the tests themselves and not from a SetUp, so that the secret key, data
// object and SM2 tests can open a token with other contents.
class Search : public CTokenTest {
 protected:
  // Container "A" with both key pairs, "B" with the exchange pair only.
  void Prepare() {
    AddToken(Identity(kRsaFamily));
    // The containers are made before the token is opened. A change made on the token afterwards
    // needs LoadContainerInfo before the handle's container list shows it.
    MakeKeyContainer("A", ZI_KEY_SIGNATURE, ZI_ALG_RSA2048);
    CAsymKeyObject* pKey = nullptr;
    // The second pair goes into the container that already exists, which gives A two private and
    // two public objects. The returned key object is not needed here and is released at once.
    ASSERT_EQ(GenerateKeyPair(Other(), "A", ZI_KEY_EXCHANGE, ZI_ALG_RSA2048, &pKey), S_OK);
    ReleaseKey(&pKey);
    MakeKeyContainer("B", ZI_KEY_EXCHANGE, ZI_ALG_RSA2048);
    ASSERT_EQ(OpenTokenHandle(), S_OK);
    m_prompt.pins = {zimo::test::kTokenUserPin};
  }
  // Builds the expected handle from the container's object id, the class and the pair,
  // independently of any search, so that results are not compared with themselves. The name must
  // still be in the handle's current list; otherwise the test records a failure and gets 0.
  CK_OBJECT_HANDLE H(CK_OBJECT_CLASS ulClass, const char* pszName, DWORD dwSpec) {
    const ContainerEntry* pEntry = m_pToken->FindContainerByName(pszName);
    EXPECT_NE(pEntry, nullptr) << pszName;
    CK_OBJECT_HANDLE h = 0;
    // EXPECT_NE records a failure but does not leave the function, so the pointer has to be tested
    // again before it is used.
    if (pEntry != nullptr) {
      EXPECT_EQ(m_pToken->ConstructObjectHandleID(ulClass, dwSpec, pEntry->wObjectId, &h), S_OK);
    }
    return h;
  }
  // Every object of the class in the order the search must give them.
  Handles AllInOrder(CK_OBJECT_CLASS ulClass) {
    // Containers come in list order and, within one, the signature pair before the exchange pair.
    // With A listed first this gives A signature, A exchange, B exchange; B's missing signature
    // pair is skipped by its flag.
    Handles all;
    for (const ContainerEntry& e : m_pToken->Containers()) {
      for (DWORD dwSpec : {P11_AT_SIGNATURE, P11_AT_KEYEXCHANGE}) {
        ContainerEntry copy = e;
        const BYTE* pEnabled = copy.Enabled(ulClass, dwSpec);
        // A null pointer and a zero flag both mean that the container has no such object. The null
        // test has to come first.
        if (pEnabled != nullptr && *pEnabled != 0) all.push_back(H(ulClass, e.Name().c_str(), dwSpec));
      }
    }
    return all;
  }
  // The whole search in pieces of nMax, as C_FindObjects runs it.
  HRESULT FindAll(FindFn pfn, CP11Template& t, CK_ULONG nMax, Handles* pFound, int* pnCalls = nullptr) {
    // The position and pair returned by one call are passed unchanged to the next. The end is a
    // call that succeeds with no results, not a piece that is partly filled. Three objects in
    // pieces of two therefore take three calls, giving 2, 1 and 0 handles.
    DWORD dwPos = 0, dwSpec = 0;
    pFound->clear();
    // The limit turns a cursor that does not advance into a failure instead of a hang. The longest
    // search in these tests finds three objects one at a time and needs four calls.
    for (int nCall = 1; nCall <= 20; ++nCall) {
      Handles piece(nMax, 0);
      CK_ULONG n = 0;
      DWORD dwNewPos = 0, dwNewSpec = 0;
      // An empty template is passed as a null pointer with count zero, so the cases without
      // attributes also cover that form of the call.
      const HRESULT hr = (m_pToken.get()->*pfn)(t.size() ? t.data() : nullptr, t.size(), nMax, dwPos, dwSpec,
                                                &dwNewPos, &dwNewSpec, piece.data(), &n);
      // An error on the first call leaves pFound empty, because it was cleared above. The
      // certificate test relies on this when it compares the list in its error case too.
      if (hr != S_OK) return hr;
      if (n == 0) {
        if (pnCalls != nullptr) *pnCalls = nCall;
        return S_OK;
      }
      // Just the first n slots hold results. The rest of the piece is still the zero filler it was
      // built with and must not reach the list.
      pFound->insert(pFound->end(), piece.begin(), piece.begin() + n);
      dwPos = dwNewPos;
      dwSpec = dwNewSpec;
    }
    return E_FAIL;  // a search that never ends
  }
};

// Runs both key searches with four piece sizes, with and without CKA_CLASS. The list must come out
// the same each time, so a handle lost or repeated where two pieces meet shows up as a difference.
TEST_F(Search, EveryPieceSizeGivesTheListOnceInOrder) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  const struct {
    FindFn pfn;
    CK_OBJECT_CLASS ulClass;
  } kClasses[] = {{&TokenHandle::FindPrivateKeyByAttributes, CKO_PRIVATE_KEY},
                  {&TokenHandle::FindPublicKeyByAttributes, CKO_PUBLIC_KEY}};
  for (const auto& cls : kClasses) {
    const Handles expected = AllInOrder(cls.ulClass);
    // Two pairs in A and one in B. The formula for the number of calls below has this 3 built in,
    // so a change to Prepare has to be carried over to it.
    ASSERT_EQ(expected.size(), 3u);
    for (CK_ULONG nMax : {1u, 2u, 3u, 10u}) {
      for (bool bWithClass : {false, true}) {
        CP11Template t;
        if (bWithClass) t.Ulong(CKA_CLASS, cls.ulClass);
        Handles found;
        int nCalls = 0;
        ASSERT_EQ(FindAll(cls.pfn, t, nMax, &found, &nCalls), S_OK) << nMax;
        EXPECT_EQ(found, expected) << "class " << cls.ulClass << " pieces of " << nMax;
        // The number of pieces rounded up, plus the empty call that ends the search. Pieces of 1
        // give 3 + 1 = 4 calls, of 2 give 2 + 1 = 3, and pieces of 3 or 10 give 1 + 1 = 2.
        EXPECT_EQ(nCalls, static_cast<int>((3 + nMax - 1) / nMax) + 1) << nMax;
      }
    }
  }
  // The first piece of two ends at the first container's exchange object.
  const std::size_t nA = m_pToken->Containers().front().Name() == "A" ? 0 : 1;
  // The cursor values below hold just when A is listed first. With B first, the second object
  // found would be A's signature key, and the piece would end at another container and pair.
  if (nA == 0) {
    CP11Template t;
    t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY);
    Handles piece(2);
    CK_ULONG n = 0;
    // Neither 9 is an expected result, so a call that left the cursor unwritten would fail the
    // checks below.
    DWORD dwPos = 9, dwSpec = 9;
    ASSERT_EQ(m_pToken->FindPrivateKeyByAttributes(t.data(), t.size(), 2, 0, 0, &dwPos, &dwSpec, piece.data(), &n), S_OK);
    EXPECT_EQ(n, 2u);
    // The cursor names the last object returned, not the next one to look at: container 0 and its
    // exchange pair. The following call has to continue after that place, or the object would be
    // found twice.
    EXPECT_EQ(dwPos, 0u);
    EXPECT_EQ(dwSpec, P11_AT_KEYEXCHANGE);
  }
  // A first call must start at the beginning.
  CK_ULONG n = 0;
  DWORD dwPos = 0, dwSpec = 0;
  Handles piece(2);
  // A pair of 0 marks a search that has not begun, as in FindAll's first call, and belongs with
  // position 0. Position 1 with pair 0 is therefore refused instead of being taken as a place to
  // resume.
  EXPECT_EQ(m_pToken->FindPrivateKeyByAttributes(nullptr, 0, 2, 1, 0, &dwPos, &dwSpec, piece.data(), &n),
            static_cast<HRESULT>(0x80070007u));
}

TEST_F(Search, TemplatesFollowTheClassRules) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  P11PublicKey aSign;
  // The key pairs are generated for the test, so the modulus and exponent for the by-value rows
  // have to be read from the token first. They belong to A's signature pair and must not match A's
  // exchange pair.
  ASSERT_EQ(m_pToken->ExportPubKey(H(CKO_PUBLIC_KEY, "A", P11_AT_SIGNATURE), &aSign), S_OK);
  const DWORD S = P11_AT_SIGNATURE, X = P11_AT_KEYEXCHANGE;
  struct SExpect {
    const char* pszName;
    DWORD dwSpec;
  };
  // A CKA_ID is the container name, a # and the pair's number, 1 for signature and 2 for exchange.
  // "A#1" finds one key, "B#1" none because B has no signature pair, and "A#" none because a
  // prefix does not count. Known attributes with values no key has give S_OK and an empty list;
  // the error rows are a foreign class and a flag of two bytes.
  const struct {
    const char* pszWhat;
    FindFn pfn;
    // Serves to build the expected handles. The class that is searched is fixed by pfn, so the two
    // must agree in a row.
    CK_OBJECT_CLASS ulClass;
    // A std::function and not a plain function pointer, because the modulus rows capture aSign by
    // reference.
    std::function<void(CP11Template&)> fill;
    HRESULT hr;
    std::vector<SExpect> expected;
  } kCases[] = {
      {"priv by id", &TokenHandle::FindPrivateKeyByAttributes, CKO_PRIVATE_KEY,
       [](CP11Template& t) { t.Text(CKA_ID, "A#1"); }, S_OK, {{"A", S}}},
      {"priv by id #2", &TokenHandle::FindPrivateKeyByAttributes, CKO_PRIVATE_KEY,
       [](CP11Template& t) { t.Text(CKA_ID, "B#2"); }, S_OK, {{"B", X}}},
      {"priv by unknown id", &TokenHandle::FindPrivateKeyByAttributes, CKO_PRIVATE_KEY,
       [](CP11Template& t) { t.Text(CKA_ID, "B#1"); }, S_OK, {}},
      {"priv by id prefix", &TokenHandle::FindPrivateKeyByAttributes, CKO_PRIVATE_KEY,
       [](CP11Template& t) { t.Text(CKA_ID, "A#"); }, S_OK, {}},
      {"priv by label", &TokenHandle::FindPrivateKeyByAttributes, CKO_PRIVATE_KEY,
       [](CP11Template& t) { t.Text(CKA_LABEL, "A"); }, S_OK, {{"A", S}, {"A", X}}},
      {"priv by longer label", &TokenHandle::FindPrivateKeyByAttributes, CKO_PRIVATE_KEY,
       [](CP11Template& t) { t.Text(CKA_LABEL, "AB"); }, S_OK, {}},
      {"priv sign true", &TokenHandle::FindPrivateKeyByAttributes, CKO_PRIVATE_KEY,
       [](CP11Template& t) { t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Bool(CKA_SIGN, true); }, S_OK,
       {{"A", S}, {"A", X}, {"B", X}}},  // either pair signs
      {"priv sign false", &TokenHandle::FindPrivateKeyByAttributes, CKO_PRIVATE_KEY,
       [](CP11Template& t) { t.Bool(CKA_SIGN, false); }, S_OK, {}},
      {"priv decrypt true", &TokenHandle::FindPrivateKeyByAttributes, CKO_PRIVATE_KEY,
       [](CP11Template& t) { t.Bool(CKA_DECRYPT, true); }, S_OK, {{"A", X}, {"B", X}}},
      {"priv token false", &TokenHandle::FindPrivateKeyByAttributes, CKO_PRIVATE_KEY,
       [](CP11Template& t) { t.Bool(CKA_TOKEN, false); }, S_OK, {}},
      {"priv rsa", &TokenHandle::FindPrivateKeyByAttributes, CKO_PRIVATE_KEY,
       [](CP11Template& t) { t.Ulong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_PRIVATE, true); }, S_OK,
       {{"A", S}, {"A", X}, {"B", X}}},
      {"priv sm2", &TokenHandle::FindPrivateKeyByAttributes, CKO_PRIVATE_KEY,
       [](CP11Template& t) { t.Ulong(CKA_KEY_TYPE, CKK_SM2); }, S_OK, {}},
      {"priv des", &TokenHandle::FindPrivateKeyByAttributes, CKO_PRIVATE_KEY,
       [](CP11Template& t) { t.Ulong(CKA_KEY_TYPE, CKK_DES); }, S_OK, {}},
      {"priv by modulus", &TokenHandle::FindPrivateKeyByAttributes, CKO_PRIVATE_KEY,
       [&](CP11Template& t) { t.Bytes(CKA_MODULUS, aSign.modulus); }, S_OK, {{"A", S}}},
      {"priv class of another", &TokenHandle::FindPrivateKeyByAttributes, CKO_PRIVATE_KEY,
       [](CP11Template& t) { t.Ulong(CKA_CLASS, CKO_PUBLIC_KEY); }, kTypeInvalid, {}},
      {"priv sign of two bytes", &TokenHandle::FindPrivateKeyByAttributes, CKO_PRIVATE_KEY,
       [](CP11Template& t) { t.Bytes(CKA_SIGN, {1, 0}); }, kValueInvalid, {}},
      {"pub private false", &TokenHandle::FindPublicKeyByAttributes, CKO_PUBLIC_KEY,
       [](CP11Template& t) { t.Bool(CKA_PRIVATE, false); }, S_OK, {{"A", S}, {"A", X}, {"B", X}}},
      {"pub private true", &TokenHandle::FindPublicKeyByAttributes, CKO_PUBLIC_KEY,
       [](CP11Template& t) { t.Bool(CKA_PRIVATE, true); }, S_OK, {}},
      {"pub by modulus", &TokenHandle::FindPublicKeyByAttributes, CKO_PUBLIC_KEY,
       [&](CP11Template& t) { t.Bytes(CKA_MODULUS, aSign.modulus).Bytes(CKA_PUBLIC_EXPONENT, aSign.exponent); },
       S_OK, {{"A", S}}},
      {"pub by 2048 bits", &TokenHandle::FindPublicKeyByAttributes, CKO_PUBLIC_KEY,
       [](CP11Template& t) { t.Ulong(CKA_MODULUS_BITS, 2048); }, S_OK, {{"A", S}, {"A", X}, {"B", X}}},
      {"pub by 1024 bits", &TokenHandle::FindPublicKeyByAttributes, CKO_PUBLIC_KEY,
       [](CP11Template& t) { t.Ulong(CKA_MODULUS_BITS, 1024); }, S_OK, {}},
      {"pub verify true", &TokenHandle::FindPublicKeyByAttributes, CKO_PUBLIC_KEY,
       [](CP11Template& t) { t.Bool(CKA_VERIFY, true); }, S_OK, {{"A", S}, {"A", X}, {"B", X}}},
      {"pub by sm2 x", &TokenHandle::FindPublicKeyByAttributes, CKO_PUBLIC_KEY,
       [](CP11Template& t) { t.Bytes(CKA_SM2_X, Bytes(32, 1)); }, S_OK, {}},
      {"pub class of another", &TokenHandle::FindPublicKeyByAttributes, CKO_PUBLIC_KEY,
       [](CP11Template& t) { t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY); }, kTypeInvalid, {}},
  };
  for (const auto& c : kCases) {
    CP11Template t;
    c.fill(t);
    Handles found;
    // Pieces of one force the search to resume after each hit, so the cursor is tested together
    // with the template rules.
    EXPECT_EQ(FindAll(c.pfn, t, 1, &found), c.hr) << c.pszWhat;
    // In list order, whatever order the token enumerates A and B in.
    Handles expected;
    // The rows list container and pair without regard to the token's order. Walking the container
    // list outside and the pairs inside puts the handles in the order the search uses, so the
    // comparison can be exact.
    for (const ContainerEntry& entry : m_pToken->Containers()) {
      for (DWORD dwSpec : {S, X}) {
        for (const SExpect& e : c.expected) {
          if (entry.Name() == e.pszName && e.dwSpec == dwSpec) expected.push_back(H(c.ulClass, e.pszName, dwSpec));
        }
      }
    }
    // For a refused template the error code is what counts, and the list is not compared.
    if (c.hr == S_OK) {
      EXPECT_EQ(found, expected) << c.pszWhat;
    }
  }
}

TEST_F(Search, CertificatesByIssuerAndSerial) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  P11PublicKey aSign;
  ASSERT_EQ(m_pToken->ExportPubKey(H(CKO_PUBLIC_KEY, "A", P11_AT_SIGNATURE), &aSign), S_OK);
  // The record has fixed arrays with separate lengths. It starts zeroed, and the modulus and
  // exponent are copied to the front of their arrays.
  ZI_RSA_PUBLIC_KEY rec{};
  std::copy(aSign.modulus.begin(), aSign.modulus.end(), rec.Modulus);
  rec.ModulusLen = static_cast<DWORD>(aSign.modulus.size());
  std::copy(aSign.exponent.begin(), aSign.exponent.end(), rec.PublicExponent);
  rec.PublicExponentLen = static_cast<DWORD>(aSign.exponent.size());
  // The certificate has to be issued for A's own signature key, because creating a certificate
  // object for a container with another key is refused.
  EVP_PKEY* pKey = zimo::test::OsslRsaKey(rec);
  const Bytes cert = zimo::test::OsslIssueCertificate(pKey, 77);
  // Freed before the assertion below, which leaves the test when it fails and would otherwise skip
  // the release.
  EVP_PKEY_free(pKey);
  ASSERT_FALSE(cert.empty());
  CP11Template make;
  make.Ulong(CKA_CLASS, CKO_CERTIFICATE).Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509).Bool(CKA_TOKEN, true);
  // The id ties the new object to container A and its signature pair. That is why a search for
  // "A#2" below must not find it, although A has an exchange pair as well.
  make.Text(CKA_ID, "A#1").Bytes(CKA_VALUE, cert);
  CK_OBJECT_HANDLE hCert = 0;
  ASSERT_EQ(m_pToken->CreateCertificateObjectByAttributes(make.data(), make.size(), &hCert), S_OK);
  // C_FindObjectsInit reloads the list.
  ASSERT_EQ(m_pToken->LoadContainerInfo(), S_OK);
  Bytes issuer, serial, otherSerial;
  // Issuer and serial are cut out of the certificate itself, so the templates carry the encoding
  // found there and no copy has to be kept in the test.
  ASSERT_EQ(GetAttrFromCert(CKA_ISSUER, cert.data(), static_cast<DWORD>(cert.size()), &issuer), S_OK);
  ASSERT_EQ(GetAttrFromCert(CKA_SERIAL_NUMBER, cert.data(), static_cast<DWORD>(cert.size()), &serial), S_OK);
  otherSerial = serial;
  // Flipping one bit of the last byte keeps the length and all bytes before it. A comparison that
  // stopped early or looked at lengths alone would wrongly match.
  otherSerial.back() ^= 1;
  // One byte short of the real value, so it is a true prefix. CKA_VALUE must match in its full
  // length.
  Bytes shortCert(cert.begin(), cert.end() - 1);
  const struct {
    const char* pszWhat;
    std::function<void(CP11Template&)> fill;
    HRESULT hr;
    // One flag is enough here: the token holds a single certificate, so a result is either hCert
    // alone or nothing.
    bool bFound;
  } kCases[] = {
      {"empty", [](CP11Template&) {}, S_OK, true},
      {"issuer and serial", [&](CP11Template& t) { t.Bytes(CKA_ISSUER, issuer).Bytes(CKA_SERIAL_NUMBER, serial); }, S_OK, true},
      {"private false", [&](CP11Template& t) { t.Bytes(CKA_ISSUER, issuer).Bool(CKA_PRIVATE, false); }, S_OK, true},
      {"private true", [&](CP11Template& t) { t.Bytes(CKA_ISSUER, issuer).Bool(CKA_PRIVATE, true); }, S_OK, false},
      {"other serial", [&](CP11Template& t) { t.Bytes(CKA_SERIAL_NUMBER, otherSerial); }, S_OK, false},
      {"value", [&](CP11Template& t) { t.Bytes(CKA_VALUE, cert); }, S_OK, true},
      {"value prefix", [&](CP11Template& t) { t.Bytes(CKA_VALUE, shortCert); }, S_OK, false},
      {"x509", [](CP11Template& t) { t.Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509); }, S_OK, true},
      {"token false", [](CP11Template& t) { t.Bool(CKA_TOKEN, false); }, S_OK, false},
      {"id of the exchange pair", [](CP11Template& t) { t.Text(CKA_ID, "A#2"); }, S_OK, false},
      {"class of another", [](CP11Template& t) { t.Ulong(CKA_CLASS, CKO_DATA); }, kTypeInvalid, false},
  };
  for (const auto& c : kCases) {
    CP11Template t;
    c.fill(t);
    Handles found;
    // Pieces of four are larger than the whole result. The first call returns the certificate and
    // the second must come back empty, although the first piece was not full.
    EXPECT_EQ(FindAll(&TokenHandle::FindCertificateByAttributes, t, 4, &found), c.hr) << c.pszWhat;
    EXPECT_EQ(found, c.bFound ? Handles{hCert} : Handles{}) << c.pszWhat;
  }
}

TEST_F(Search, HandlesBelongToTheirSlotAndTheirContainer) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  CP11Template all;
  Handles found;
  ASSERT_EQ(FindAll(&TokenHandle::FindPrivateKeyByAttributes, all, 10, &found), S_OK);
  ASSERT_EQ(found.size(), 3u);
  for (CK_OBJECT_HANDLE h : found) {
    // The top byte of a handle is the slot number. The fixture's token is in slot 1, and the
    // second handle opened below gives 2 in the same place.
    EXPECT_EQ(h >> 24, 1u);
    EXPECT_TRUE(m_pToken->IsObjectHandleIDValid(h, nullptr, nullptr));
  }
  // The same token in slot 2 finds its own handles and refuses slot 1's.
  zimo::p11::TokenHandle* pSecond = nullptr;
  ASSERT_EQ(TokenHandle::CreateRegisteredTokenHandle(2, m_token.strDevicePath.c_str(), TRUE, &pSecond, &m_prompt), S_OK);
  // Takes ownership at once, so a failing assertion further down still closes the second token
  // handle.
  std::unique_ptr<TokenHandle> second(pSecond);
  Handles piece(10);
  CK_ULONG n = 0;
  DWORD dwPos = 0, dwSpec = 0;
  // Called directly because FindAll works on m_pToken. Ten places are more than enough, so one
  // call returns all three keys.
  ASSERT_EQ(second->FindPrivateKeyByAttributes(nullptr, 0, 10, 0, 0, &dwPos, &dwSpec, piece.data(), &n), S_OK);
  ASSERT_EQ(n, 3u);
  for (CK_ULONG i = 0; i < n; ++i) {
    EXPECT_EQ(piece[i] >> 24, 2u);
    // Both directions are checked. The objects are the same on the token, but a handle is valid
    // just in the slot that issued it. Indexing found[i] is in range because both lists were
    // asserted to hold three.
    EXPECT_FALSE(m_pToken->IsObjectHandleIDValid(piece[i], nullptr, nullptr));
    EXPECT_FALSE(second->IsObjectHandleIDValid(found[i], nullptr, nullptr));
  }
  // Another program removes A: after the reload the search no longer finds
  // it, B keeps its handle, and A's handles are refused.
  ASSERT_EQ(OtherVerify(), S_OK);
  ASSERT_EQ(DeleteContainer(Other(), "A"), S_OK);
  // Both handles are built after the deletion but before the reload, while A is still in the list.
  // After LoadContainerInfo, H could no longer look A up, and there would be no old handle to
  // test.
  const CK_OBJECT_HANDLE hB = H(CKO_PRIVATE_KEY, "B", P11_AT_KEYEXCHANGE);
  const CK_OBJECT_HANDLE hA = H(CKO_PRIVATE_KEY, "A", P11_AT_SIGNATURE);
  ASSERT_EQ(m_pToken->LoadContainerInfo(), S_OK);
  ASSERT_EQ(FindAll(&TokenHandle::FindPrivateKeyByAttributes, all, 10, &found), S_OK);
  EXPECT_EQ(found, Handles{hB});
  EXPECT_FALSE(m_pToken->IsObjectHandleIDValid(hA, nullptr, nullptr));
}

TEST_F(Search, SecretKeysOfTheSession) {
  AddToken();
  ASSERT_EQ(OpenTokenHandle(), S_OK);
  // DES and RC4 share CKA_ENCRYPT while DES3 between them has CKA_DECRYPT, so a search by usage
  // must skip over a key in the middle of the list.
  const struct {
    CK_KEY_TYPE ulType;
    std::size_t nLen;
    CK_ATTRIBUTE_TYPE usage;
    const char* pszLabel;
  } kKeys[] = {{CKK_DES, 8, CKA_ENCRYPT, "one"}, {CKK_DES3, 24, CKA_DECRYPT, "two"}, {CKK_RC4, 16, CKA_ENCRYPT, "three"}};
  Handles made;
  for (const auto& k : kKeys) {
    CP11Template t;
    // CKA_TOKEN has to be false, as a secret key template asking for a token object is refused.
    // The keys live in the open handle's session.
    t.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, k.ulType).Bool(CKA_TOKEN, false);
    t.Bool(k.usage, true).Text(CKA_LABEL, k.pszLabel).Bytes(CKA_VALUE, Bytes(k.nLen, 0x35));
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(m_pToken->CreateSymKeyObjectByAttributes(t.data(), t.size(), &h), S_OK);
    made.push_back(h);
  }
  // A search loop of its own, because secret keys have a position but no pair to resume from and
  // the method does not fit FindFn. It ends like FindAll, with a successful call that returns
  // nothing.
  auto findAll = [&](CP11Template& t, CK_ULONG nMax, Handles* pFound) {
    DWORD dwPos = 0;
    pFound->clear();
    for (int nCall = 0; nCall < 10; ++nCall) {
      Handles piece(nMax);
      CK_ULONG n = 0;
      DWORD dwNew = 0;
      const HRESULT hr = m_pToken->FindSymKeyByAttributes(t.size() ? t.data() : nullptr, t.size(), nMax, dwPos,
                                                          &dwNew, piece.data(), &n);
      // One exit for two cases: an error is passed on, and an empty result returns the S_OK that
      // ends the search.
      if (hr != S_OK || n == 0) return hr;
      pFound->insert(pFound->end(), piece.begin(), piece.begin() + n);
      dwPos = dwNew;
    }
    return E_FAIL;
  };
  // The rows copy handles out of made, so the keys must exist before the table is built. "not
  // encrypt" finds DES3 because a usage that was not given reads as false. "key value" uses the
  // very bytes of the DES key and still finds nothing, so a search does not confirm a secret
  // value.
  const struct {
    const char* pszWhat;
    std::function<void(CP11Template&)> fill;
    HRESULT hr;
    Handles expected;
  } kCases[] = {
      {"empty", [](CP11Template&) {}, S_OK, made},
      {"class", [](CP11Template& t) { t.Ulong(CKA_CLASS, CKO_SECRET_KEY); }, S_OK, made},
      {"des", [](CP11Template& t) { t.Ulong(CKA_KEY_TYPE, CKK_DES); }, S_OK, {made[0]}},
      {"rc4", [](CP11Template& t) { t.Ulong(CKA_KEY_TYPE, CKK_RC4); }, S_OK, {made[2]}},
      {"aes", [](CP11Template& t) { t.Ulong(CKA_KEY_TYPE, CKK_AES); }, S_OK, {}},
      {"encrypt", [](CP11Template& t) { t.Bool(CKA_ENCRYPT, true); }, S_OK, {made[0], made[2]}},
      {"not encrypt", [](CP11Template& t) { t.Bool(CKA_ENCRYPT, false); }, S_OK, {made[1]}},
      {"label", [](CP11Template& t) { t.Text(CKA_LABEL, "two"); }, S_OK, {made[1]}},
      {"label prefix", [](CP11Template& t) { t.Text(CKA_LABEL, "tw"); }, S_OK, {}},
      {"token false", [](CP11Template& t) { t.Bool(CKA_TOKEN, false); }, S_OK, made},
      {"token true", [](CP11Template& t) { t.Bool(CKA_TOKEN, true); }, S_OK, {}},
      {"key value", [](CP11Template& t) { t.Bytes(CKA_VALUE, Bytes(8, 0x35)); }, S_OK, {}},
      // As C_GetAttributeValue reads them.
      {"private", [](CP11Template& t) { t.Bool(CKA_PRIVATE, true); }, S_OK, made},
      {"an attribute no secret key has", [](CP11Template& t) { t.Bytes(CKA_MODULUS, {1}); }, S_OK, {}},
      {"an unknown attribute", [](CP11Template& t) { t.Bytes(0x7FFFFF00, {1}); }, S_OK, {}},
      {"class of another", [](CP11Template& t) { t.Ulong(CKA_CLASS, CKO_DATA); }, kTypeInvalid, {}},
      // A value of another width is another value: it matches nothing.
      {"wrap of two bytes", [](CP11Template& t) { t.Bytes(CKA_WRAP, {1, 1}); }, S_OK, {}},
  };
  for (const auto& c : kCases) {
    // Three keys are found one at a time, in pieces that do not divide evenly, and in one piece
    // with room to spare.
    for (CK_ULONG nMax : {1u, 2u, 5u}) {
      CP11Template t;
      c.fill(t);
      Handles found;
      EXPECT_EQ(findAll(t, nMax, &found), c.hr) << c.pszWhat << " " << nMax;
      if (c.hr == S_OK) {
        EXPECT_EQ(found, c.expected) << c.pszWhat << " " << nMax;
      }
    }
  }
  // The handles found are the creation's and name working keys.
  SymKeyHandle* pKey = nullptr;
  // A handle that can be found must also lead to its key, shown here with the RC4 key, the last
  // one created.
  EXPECT_EQ(m_pToken->GetSymKeyHandle(made[2], &pKey), S_OK);
}

}  // namespace

namespace {

TEST_F(Search, DataObjectsByRecord) {
  AddToken();
  ASSERT_EQ(OpenTokenHandle(), S_OK);
  // The records as the record file gives them: a free record between two
  // used ones, a private one, and an erased one (0xFF).
  DataObjectRecord* pRec = m_pToken->DataRecords();
  pRec[0] = {1, 1, 0, {'L', '1'}, {'a', 'p', 'p'}};
  pRec[2] = {1, 1, 1, {'L', '2'}, {'a', 'p', 'p'}};
  pRec[3] = {0xFF, 1, 0, {'L', '3'}, {'a', 'p', 'p'}};
  CK_OBJECT_HANDLE h1 = 0, h3 = 0;
  // DataObjectHandle takes the index of the record, counted from zero. h3 therefore belongs to
  // index 2, the private record labelled L2, and not to the erased one at index 3.
  ASSERT_EQ(m_pToken->DataObjectHandle(0, &h1), S_OK);
  ASSERT_EQ(m_pToken->DataObjectHandle(2, &h3), S_OK);
  const struct {
    const char* pszWhat;
    std::function<void(CP11Template&)> fill;
    // Passed straight to the search and plays the part of the login state. Without it the private
    // record is left out silently: even a template asking for private objects gets S_OK and an
    // empty list.
    bool bWithPrivate;
    HRESULT hr;
    Handles expected;
  } kCases[] = {
      {"empty, logged in", [](CP11Template&) {}, true, S_OK, {h1, h3}},
      {"empty, not logged in", [](CP11Template&) {}, false, S_OK, {h1}},
      {"class", [](CP11Template& t) { t.Ulong(CKA_CLASS, CKO_DATA); }, true, S_OK, {h1, h3}},
      {"application", [](CP11Template& t) { t.Text(CKA_APPLICATION, "app"); }, true, S_OK, {h1, h3}},
      {"application prefix", [](CP11Template& t) { t.Text(CKA_APPLICATION, "ap"); }, true, S_OK, {}},
      {"application longer", [](CP11Template& t) { t.Text(CKA_APPLICATION, "appx"); }, true, S_OK, {}},
      {"label", [](CP11Template& t) { t.Text(CKA_LABEL, "L2"); }, true, S_OK, {h3}},
      {"erased record's label", [](CP11Template& t) { t.Text(CKA_LABEL, "L3"); }, true, S_OK, {}},
      {"private", [](CP11Template& t) { t.Bool(CKA_PRIVATE, true); }, true, S_OK, {h3}},
      {"private, not logged in", [](CP11Template& t) { t.Bool(CKA_PRIVATE, true); }, false, S_OK, {}},
      {"token false", [](CP11Template& t) { t.Bool(CKA_TOKEN, false); }, true, S_OK, {}},
      {"class of another", [](CP11Template& t) { t.Ulong(CKA_CLASS, CKO_CERTIFICATE); }, true, kTypeInvalid, {}},
      {"private of two bytes", [](CP11Template& t) { t.Bytes(CKA_PRIVATE, {1, 0}); }, true, S_OK, {}},
  };
  for (const auto& c : kCases) {
    // With pieces of one the search has to resume at index 0 and step over the free record to
    // reach index 2. With pieces of four it crosses the same gap within one call.
    for (CK_ULONG nMax : {1u, 4u}) {
      CP11Template t;
      c.fill(t);
      Handles found;
      DWORD dwPos = 0;
      HRESULT hr = S_OK;
      for (int nCall = 0; nCall < 8; ++nCall) {
        Handles piece(nMax);
        CK_ULONG n = 0;
        DWORD dwNew = 0;
        hr = m_pToken->FindDataObjectByAttributes(t.size() ? t.data() : nullptr, t.size(), nMax, dwPos, &dwNew,
                                                  piece.data(), &n, c.bWithPrivate);
        // hr is kept outside the loop so that the error, or the S_OK of the last empty call, can
        // be checked afterwards. Two hits at most and the empty call make three rounds, well under
        // the limit of eight.
        if (hr != S_OK || n == 0) break;
        found.insert(found.end(), piece.begin(), piece.begin() + n);
        dwPos = dwNew;
      }
      EXPECT_EQ(hr, c.hr) << c.pszWhat;
      EXPECT_EQ(found, c.expected) << c.pszWhat << " " << nMax;
    }
  }
}

}  // namespace

namespace {

TEST_F(Search, Sm2KeysByTheirOwnAttributes) {
  // SM2 pairs need a token of the SM4 family, so this test does not use Prepare. The container
  // gets a signature pair and no exchange pair.
  AddToken(Identity(ZI_ALG_SM4));
  MakeKeyContainer("S", ZI_KEY_SIGNATURE, ZI_ALG_SM2);
  ASSERT_EQ(OpenTokenHandle(), S_OK);
  m_prompt.pins = {zimo::test::kTokenUserPin};
  const CK_OBJECT_HANDLE hPriv = H(CKO_PRIVATE_KEY, "S", P11_AT_SIGNATURE);
  const CK_OBJECT_HANDLE hPub = H(CKO_PUBLIC_KEY, "S", P11_AT_SIGNATURE);
  P11PublicKey key;
  ASSERT_EQ(m_pToken->ExportPubKey(hPub, &key), S_OK);
  // Must hold before otherX[0] is touched below, since indexing an empty vector is undefined.
  ASSERT_EQ(key.x.size(), 32u);
  Bytes otherX = key.x;
  // One changed bit with the length kept, so the coordinate is compared by content.
  otherX[0] ^= 1;
  // A private key is also found by its public coordinate and by the curve name, but a shortened
  // curve name matches nothing. RSA attributes such as CKA_MODULUS are no error in a search over
  // SM2 keys; they just fit no object.
  const struct {
    const char* pszWhat;
    FindFn pfn;
    std::function<void(CP11Template&)> fill;
    HRESULT hr;
    Handles expected;
  } kCases[] = {
      {"priv sm2", &TokenHandle::FindPrivateKeyByAttributes, [](CP11Template& t) { t.Ulong(CKA_KEY_TYPE, CKK_SM2); },
       S_OK, {hPriv}},
      {"priv rsa", &TokenHandle::FindPrivateKeyByAttributes, [](CP11Template& t) { t.Ulong(CKA_KEY_TYPE, CKK_RSA); },
       S_OK, {}},
      {"priv curve", &TokenHandle::FindPrivateKeyByAttributes,
       [](CP11Template& t) { t.Text(CKA_SM2_CURVE_NAME, "ChinaSM2Curve"); }, S_OK, {hPriv}},
      {"priv curve short", &TokenHandle::FindPrivateKeyByAttributes,
       [](CP11Template& t) { t.Text(CKA_SM2_CURVE_NAME, "ChinaSM2"); }, S_OK, {}},
      {"priv 256 bits", &TokenHandle::FindPrivateKeyByAttributes,
       [](CP11Template& t) { t.Ulong(CKA_SM2_BITS_LENGTH, 256); }, S_OK, {hPriv}},
      {"priv by x", &TokenHandle::FindPrivateKeyByAttributes, [&](CP11Template& t) { t.Bytes(CKA_SM2_X, key.x); },
       S_OK, {hPriv}},
      {"priv sign true in a single container", &TokenHandle::FindPrivateKeyByAttributes,
       [](CP11Template& t) { t.Bool(CKA_SIGN, true); }, S_OK, {hPriv}},
      {"pub by x and y", &TokenHandle::FindPublicKeyByAttributes,
       [&](CP11Template& t) { t.Bytes(CKA_SM2_X, key.x).Bytes(CKA_SM2_Y, key.y); }, S_OK, {hPub}},
      {"pub by another x", &TokenHandle::FindPublicKeyByAttributes,
       [&](CP11Template& t) { t.Bytes(CKA_SM2_X, otherX); }, S_OK, {}},
      {"pub curve short", &TokenHandle::FindPublicKeyByAttributes,
       [](CP11Template& t) { t.Text(CKA_SM2_CURVE_NAME, "ChinaSM2"); }, S_OK, {}},
      {"pub by modulus", &TokenHandle::FindPublicKeyByAttributes,
       [](CP11Template& t) { t.Bytes(CKA_MODULUS, Bytes(128, 0x55)); }, S_OK, {}},
      {"pub by modulus bits", &TokenHandle::FindPublicKeyByAttributes,
       [](CP11Template& t) { t.Ulong(CKA_MODULUS_BITS, 2048); }, S_OK, {}},
  };
  for (const auto& c : kCases) {
    CP11Template t;
    c.fill(t);
    Handles found;
    EXPECT_EQ(FindAll(c.pfn, t, 2, &found), c.hr) << c.pszWhat;
    EXPECT_EQ(found, c.expected) << c.pszWhat;
  }
}

}  // namespace
