// A change another program makes to the token after a call started (the
// token object's notice of other changes) and before the token command the
// call sends: the call must act on the object its handle names or on
// nothing. The change is landed in that window by running the notice,
// then changing the token through a second device handle (another
// program's view of it), then the call.
//
// Each case runs with the shared change count, and without a usable one:
// the count's section made first under its name by another program, with
// default security or of another layout, so that every opener refuses it,
// and the token object has only the token to ask.
#include "TokenBed.h"

#include <zimo/ZiAlgorithms.h>
#include <zimo/test/TakenChangeSection.h>

#include <functional>
#include <optional>

using namespace zimo::p11;
using zimo::test::CTokenTest;
using Bytes = std::vector<BYTE>;

namespace {

constexpr BYTE kRsaFamily = ZI_ALG_3DES_2KEY;
constexpr BYTE kSm2Family = 19;
constexpr P11SessionRights kRW{true, true};

struct SFamily {
  const char* pszName;
  BYTE byFamily;
  BYTE byAlg;
  DWORD dwSignAlg;  // for PriKeySignData
};

using zimo::test::CTakenChangeSection;
using EOwner = zimo::test::CTakenChangeSection::EOwner;

struct SCount {
  const char* pszName;
  bool bTaken;  // the section made first by another program
  EOwner owner;
  std::vector<std::uint64_t> words;
};

// The section taken first for the token when the row says so.
void TakeSection(const SCount& count, const std::string& strSerial, std::optional<CTakenChangeSection>* pTaken) {
  if (count.bTaken) pTaken->emplace(strSerial, count.owner, 4096, count.words);
}

const SCount kCounts[] = {
    {"with the change count", false, EOwner::User, {}},
    {"the count's section made first with default security", true, EOwner::DefaultSecurity, {}},
    {"the count's section of another layout", true, EOwner::User, {7, 3, 5}},
};

struct SAct {
  const char* pszName;
  // The call on the old handles; its answer.
  std::function<HRESULT(TokenHandle&, CK_OBJECT_HANDLE hPub, CK_OBJECT_HANDLE hPri, const SFamily&)> run;
};

struct SChange {
  const char* pszName;
  // What the other program does to container "k" (its signature pair).
  bool bDeleteFirst;
};

class ActChecks : public CTokenTest {
 protected:
  CK_OBJECT_HANDLE Handle(CK_OBJECT_CLASS ulClass, DWORD dwSpec = P11_AT_SIGNATURE) {
    const ContainerEntry* const pEntry = m_pToken->FindContainerByName("k");
    EXPECT_NE(pEntry, nullptr);
    CK_OBJECT_HANDLE h = 0;
    if (pEntry != nullptr) {
      EXPECT_EQ(m_pToken->ConstructObjectHandleID(ulClass, dwSpec, pEntry->PairId(dwSpec), &h), S_OK);
    }
    return h;
  }
  // The token's own word on the pair of "k" now, as another program reads it.
  Bytes TokenKey() {
    Bytes raw(sizeof(ZI_RSA_PUBLIC_KEY));
    BYTE byAlg = 0;
    unsigned nSize = static_cast<unsigned>(raw.size());
    if (ExportPublicKey(Other(), "k", ZI_KEY_SIGNATURE, &byAlg, raw.data(), &nSize) != S_OK) return {};
    raw.resize(nSize);
    return raw;
  }
};

Bytes KeyBytes(const P11PublicKey& key) {
  Bytes b = key.modulus.empty() ? key.x : key.modulus;
  const Bytes& tail = key.modulus.empty() ? key.y : key.exponent;
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

// Destroy, sign (through the handle and through the container's name, as
// C_Sign of a digest does) and the public key's read-out, each landing
// after a delete-and-remake of the container or a key pair made again in
// it: the old handles are refused, nothing is signed, the other program's
// new pair stays; after the next notice the new pair has handles of its
// own that work.
TEST_F(ActChecks, AChangeBetweenTheNoticeAndTheTokenCommandIsSeenWhereTheCallActs) {
  const SFamily kFamilies[] = {{"RSA", kRsaFamily, ZI_ALG_RSA2048, P11_CALG_SHA_256},
                               {"SM2", kSm2Family, ZI_ALG_SM2, P11_CALG_SM3}};
  const SChange kChanges[] = {{"deleted and made again", true}, {"key pair made again in place", false}};
  const SAct kActs[] = {
      {"destroy",
       [](TokenHandle& token, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE hPri, const SFamily&) {
         return token.DestroyObject(hPri, kRW);
       }},
      {"sign data",
       [](TokenHandle& token, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE hPri, const SFamily& family) {
         std::vector<BYTE> sig;
         const HRESULT hr = token.PriKeySignData(hPri, family.dwSignAlg, Bytes(48, 0x5A), &sig);
         EXPECT_TRUE(hr == S_OK || sig.empty()) << "a refused call handed out a signature";
         return hr;
       }},
      {"sign a digest by the container's name",
       [](TokenHandle& token, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE, const SFamily& family) {
         std::vector<BYTE> sig;
         const bool bSm2 = family.byAlg == ZI_ALG_SM2;
         Bytes input(32, 0x6B);
         if (!bSm2) {
           const ZiDigestAlg* const pAlg = ZiFindDigestAlg(ZI_ALG_SHA256);
           if (pAlg != nullptr) input.insert(input.begin(), pAlg->digestInfo.begin(), pAlg->digestInfo.end());
         }
         return token.PriKeySignHash("k", P11_AT_SIGNATURE, bSm2 ? P11_CALG_SM2_SIGN : P11_CALG_RSA_SIGN, input, &sig);
       }},
      {"public key read-out",
       [](TokenHandle& token, CK_OBJECT_HANDLE hPub, CK_OBJECT_HANDLE, const SFamily&) {
         P11PublicKey key;
         return token.ExportPubKey(hPub, &key);
       }},
  };
  // One case: its fatal failures end it alone.
  const auto runCase = [&](const SFamily& family, const SCount& count, const SChange& change, const SAct& act) {
    m_pToken.reset();
    if (m_pOther != nullptr) CloseDevice(&m_pOther);
    AddToken(Identity(family.byFamily));
    std::optional<CTakenChangeSection> taken;
    TakeSection(count, m_token.identity.strSerial, &taken);
    if (taken) {
      ASSERT_TRUE(taken->Made());
    }
    MakeKeyContainer("k", ZI_KEY_SIGNATURE, family.byAlg);
    ASSERT_EQ(OpenTokenHandle(), S_OK);
    m_prompt.pins = {zimo::test::kTokenUserPin, zimo::test::kTokenUserPin};
    const CK_OBJECT_HANDLE hPub = Handle(CKO_PUBLIC_KEY);
    const CK_OBJECT_HANDLE hPri = Handle(CKO_PRIVATE_KEY);
    // The old pair read out and used once: what a holder has cached.
    P11PublicKey oldKey;
    ASSERT_EQ(m_pToken->ExportPubKey(hPub, &oldKey), S_OK);
    std::vector<BYTE> sig;
    ASSERT_EQ(m_pToken->PriKeySignData(hPri, family.dwSignAlg, Bytes(16, 1), &sig), S_OK);

    // The call starts, then the other program's change lands.
    m_pToken->NoticeOtherChanges();
    if (change.bDeleteFirst) {
      ASSERT_EQ(DeleteContainer(Other(), "k"), S_OK);
      MakeKeyContainer("k", ZI_KEY_SIGNATURE, family.byAlg);
    } else {
      CAsymKeyObject* pKey = nullptr;
      ASSERT_EQ(GenerateKeyPair(Other(), "k", ZI_KEY_SIGNATURE, family.byAlg, &pKey), S_OK);
      ReleaseKey(&pKey);
    }
    const Bytes newKey = TokenKey();
    ASSERT_FALSE(newKey.empty());

    EXPECT_EQ(act.run(*m_pToken, hPub, hPri, family), P11_E_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(Status().cContainers, 1u) << "the other program's container was deleted";
    EXPECT_EQ(TokenKey(), newKey) << "the other program's pair was touched";
    // Refused from now on, also for the other calls.
    EXPECT_FALSE(m_pToken->IsObjectHandleIDValid(hPri, nullptr, nullptr));
    EXPECT_EQ(m_pToken->DestroyObject(hPri, kRW), P11_E_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(Status().cContainers, 1u);

    // The next call's notice (or, without a count, a read of the list)
    // hands the new pair handles of its own.
    m_pToken->NoticeOtherChanges();
    if (count.bTaken) {
      ASSERT_EQ(m_pToken->LoadContainerInfo(), S_OK);
    }
    const CK_OBJECT_HANDLE hNewPub = Handle(CKO_PUBLIC_KEY);
    const CK_OBJECT_HANDLE hNewPri = Handle(CKO_PRIVATE_KEY);
    EXPECT_NE(hNewPub, hPub);
    EXPECT_NE(hNewPri, hPri);
    P11PublicKey fresh;
    ASSERT_EQ(m_pToken->ExportPubKey(hNewPub, &fresh), S_OK);
    EXPECT_NE(KeyBytes(fresh), KeyBytes(oldKey));
    EXPECT_EQ(m_pToken->PriKeySignData(hNewPri, family.dwSignAlg, Bytes(16, 2), &sig), S_OK);
  };
  for (const SFamily& family : kFamilies) {
    for (const SCount& count : kCounts) {
      for (const SChange& change : kChanges) {
        for (const SAct& act : kActs) {
          SCOPED_TRACE(std::string(family.pszName) + ", " + count.pszName + ", " + change.pszName + ", " + act.pszName);
          runCase(family, count, change, act);
        }
      }
    }
  }
}

// The signature pair's handles while another program makes the exchange
// pair of its container: made where there was none, then made again in
// place. Neither is the signature pair: its handles stay good, with or
// without a count, and only the remade exchange pair gets new ones.
TEST_F(ActChecks, APairMadeBesideAnotherLeavesTheOthersHandlesGood) {
  for (const SCount& count : kCounts) {
    SCOPED_TRACE(count.pszName);
    m_pToken.reset();
    if (m_pOther != nullptr) CloseDevice(&m_pOther);
    AddToken(Identity(kRsaFamily));
    std::optional<CTakenChangeSection> taken;
    TakeSection(count, m_token.identity.strSerial, &taken);
    MakeKeyContainer("k", ZI_KEY_SIGNATURE, ZI_ALG_RSA2048);
    ASSERT_EQ(OpenTokenHandle(), S_OK);
    m_prompt.pins = {zimo::test::kTokenUserPin};
    const CK_OBJECT_HANDLE hPri = Handle(CKO_PRIVATE_KEY);
    CK_OBJECT_HANDLE hExchange = 0;
    for (const char* pszWhat : {"exchange pair made beside", "exchange pair made again in place"}) {
      SCOPED_TRACE(pszWhat);
      m_pToken->NoticeOtherChanges();
      CAsymKeyObject* pKey = nullptr;
      ASSERT_EQ(GenerateKeyPair(Other(), "k", ZI_KEY_EXCHANGE, ZI_ALG_RSA2048, &pKey), S_OK);
      ReleaseKey(&pKey);
      std::vector<BYTE> sig;
      EXPECT_EQ(m_pToken->PriKeySignData(hPri, P11_CALG_SHA_256, Bytes(16, 3), &sig), S_OK);
      if (hExchange != 0) {
        EXPECT_EQ(m_pToken->PriKeySignData(hExchange, P11_CALG_SHA_256, Bytes(16, 5), &sig),
                  P11_E_OBJECT_HANDLE_INVALID);
      }
      m_pToken->NoticeOtherChanges();
      ASSERT_EQ(m_pToken->LoadContainerInfo(), S_OK);
      EXPECT_EQ(Handle(CKO_PRIVATE_KEY), hPri);
      EXPECT_EQ(m_pToken->PriKeySignData(hPri, P11_CALG_SHA_256, Bytes(16, 4), &sig), S_OK);
      const CK_OBJECT_HANDLE hNewExchange = Handle(CKO_PRIVATE_KEY, P11_AT_KEYEXCHANGE);
      EXPECT_NE(hNewExchange, hExchange);
      EXPECT_EQ(m_pToken->PriKeySignData(hNewExchange, P11_CALG_SHA_256, Bytes(16, 6), &sig), S_OK);
      hExchange = hNewExchange;
    }
  }
}

}  // namespace

namespace {

// Another program generates the signature pair of "k" again, and the
// token's reply to the generation is lost on the way (the token made the
// pair, the reply's secure body cannot be opened): its call fails, the
// token holds the new pair. The holder of the old pair's handles, with the
// change count, must not act on the new pair through them.
TEST_F(ActChecks, APairWhoseGenerationReplyWasLostIsAnotherObject) {
  const SFamily kFamilies[] = {{"RSA", kRsaFamily, ZI_ALG_RSA2048, P11_CALG_SHA_256},
                               {"SM2", kSm2Family, ZI_ALG_SM2, P11_CALG_SM3}};
  for (const SFamily& family : kFamilies) {
    SCOPED_TRACE(family.pszName);
    m_pToken.reset();
    if (m_pOther != nullptr) CloseDevice(&m_pOther);
    AddToken(Identity(family.byFamily));
    MakeKeyContainer("k", ZI_KEY_SIGNATURE, family.byAlg);
    ASSERT_EQ(OpenTokenHandle(), S_OK);
    m_prompt.pins = {zimo::test::kTokenUserPin};
    const CK_OBJECT_HANDLE hPub = Handle(CKO_PUBLIC_KEY);
    const CK_OBJECT_HANDLE hPri = Handle(CKO_PRIVATE_KEY);
    std::vector<BYTE> sig;
    ASSERT_EQ(m_pToken->PriKeySignData(hPri, family.dwSignAlg, Bytes(16, 1), &sig), S_OK);
    const Bytes oldKey = TokenKey();

    const std::uint16_t wGenerate = family.byAlg == ZI_ALG_SM2 ? 0x70 : 0x54;
    ASSERT_TRUE(s_pServer->InjectFault(m_token.dwIndex, {wGenerate, 1, zimo::sim::ESimFault::BadPadding}));
    CAsymKeyObject* pKey = nullptr;
    EXPECT_NE(GenerateKeyPair(Other(), "k", ZI_KEY_SIGNATURE, family.byAlg, &pKey), S_OK);
    ReleaseKey(&pKey);
    const Bytes newKey = TokenKey();
    ASSERT_FALSE(newKey.empty());
    ASSERT_NE(newKey, oldKey) << "the token did not make the pair";

    m_pToken->NoticeOtherChanges();
    EXPECT_EQ(m_pToken->PriKeySignData(hPri, family.dwSignAlg, Bytes(16, 2), &sig), P11_E_OBJECT_HANDLE_INVALID);
    P11PublicKey key;
    EXPECT_EQ(m_pToken->ExportPubKey(hPub, &key), P11_E_OBJECT_HANDLE_INVALID);
    EXPECT_NE(Handle(CKO_PRIVATE_KEY), hPri) << "the new pair has the old pair's handles";
  }
}

}  // namespace
