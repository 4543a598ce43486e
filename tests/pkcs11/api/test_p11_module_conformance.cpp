// What a PKCS#11 application relies on, as one would write it: the module
// loaded by LoadLibrary, every call through C_GetFunctionList's list, key
// pairs made with the templates a standard client passes. One row per
// behaviour with the code the standard has the module answer, on a
// simulated SM2 token and a simulated RSA token.
#include "ModuleBed.h"

#include "../SignMechanismOracle.h"
#include "../attrs/P11Template.h"

#include <zimo/ZiDefs.h>
#include <zimo/ZiMiddleware.h>
#include <zimo/pkcs11/ObjectAttributes.h>
#include <zimo/test/OsslCiphers.h>
#include <zimo/test/OsslOracle.h>
#include <zimo/test/ProviderRegistration.h>
#include <zimo/test/WorkerProcess.h>

#include "../../reliability/CspDoor.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <utility>

namespace zimo::test {
namespace {

constexpr CK_FLAGS kRw = CKF_SERIAL_SESSION | CKF_RW_SESSION;
constexpr CK_FLAGS kRo = CKF_SERIAL_SESSION;
// A row's answer on a token where the behaviour does not apply.
constexpr CK_RV kNotHere = CKR_VENDOR_DEFINED;

using Bytes = std::vector<BYTE>;

// ---------------------------------------------------------------- on a token

enum class EFamily { Sm2, Rsa };

struct SPair {
  CK_RV rv = CKR_GENERAL_ERROR;
  CK_OBJECT_HANDLE hPub = 0;
  CK_OBJECT_HANDLE hPri = 0;
};

// One token and what the rows share. The device library lists five
// containers of a token, so rows that need a key pair of their own take it
// away again.
struct SBed {
  EFamily family = EFamily::Sm2;
  CK_SLOT_ID slot = 0;
  CK_SESSION_HANDLE hRw = 0;  // read/write, user logged in
  CK_SESSION_HANDLE hRo = 0;  // read-only
  SPair main;                 // CKA_ID 01, made by a row with the standard templates
};

CK_FUNCTION_LIST* P11() { return CModuleTest::s_module.pList; }

CK_MECHANISM GenMechanism(EFamily family) {
  return {family == EFamily::Rsa ? CKM_RSA_PKCS_KEY_PAIR_GEN : CKM_SM2_KEY_PAIR_GEN, nullptr, 0};
}

CK_MECHANISM SignMechanism(EFamily family) {
  return {family == EFamily::Rsa ? CKM_SHA256_RSA_PKCS : CKM_SM2_SM3_SIGN, nullptr, 0};
}

// The templates a standard client writes: no class, no key type, no id
// unless asked for.
void StandardPublic(EFamily family, CP11Template& t) {
  t.Bool(CKA_TOKEN, true).Bool(CKA_VERIFY, true).Bool(CKA_ENCRYPT, true);
  if (family == EFamily::Rsa) t.Ulong(CKA_MODULUS_BITS, 1024).Bytes(CKA_PUBLIC_EXPONENT, {1, 0, 1});
}
void StandardPrivate(CP11Template& t) {
  t.Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true).Bool(CKA_SENSITIVE, true).Bool(CKA_SIGN, true);
  t.Bool(CKA_DECRYPT, true);
}

SPair Generate(const SBed& bed, CP11Template& pub, CP11Template& pri) {
  SPair pair;
  CK_MECHANISM mechanism = GenMechanism(bed.family);
  pair.rv = P11()->C_GenerateKeyPair(bed.hRw, &mechanism, pub.data(), pub.size(), pri.data(), pri.size(), &pair.hPub,
                                     &pair.hPri);
  return pair;
}

SPair GenerateWithId(const SBed& bed, const Bytes& id, bool bSignOnly = false) {
  CP11Template pub, pri;
  if (bSignOnly) {
    pub.Bool(CKA_TOKEN, true).Bool(CKA_VERIFY, true);
    if (bed.family == EFamily::Rsa) pub.Ulong(CKA_MODULUS_BITS, 1024);
    pri.Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true).Bool(CKA_SIGN, true);
  } else {
    StandardPublic(bed.family, pub);
    StandardPrivate(pri);
  }
  pub.Bytes(CKA_ID, id);
  pri.Bytes(CKA_ID, id);
  return Generate(bed, pub, pri);
}

Bytes Attribute(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_TYPE type, CK_RV* pRv = nullptr) {
  CP11Template t;
  t.Out(type, 600);
  const CK_RV rv = P11()->C_GetAttributeValue(h, hObject, t.data(), t.size());
  if (pRv != nullptr) *pRv = rv;
  return rv == CKR_OK ? t.ValueOf(0) : Bytes{};
}

bool BoolOf(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_TYPE type) {
  const Bytes v = Attribute(h, hObject, type);
  return v.size() == 1 && v[0] != 0;
}

// Every handle a search with this template finds.
std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE h, CP11Template& t) {
  std::vector<CK_OBJECT_HANDLE> found;
  EXPECT_EQ(P11()->C_FindObjectsInit(h, t.data(), t.size()), CKR_OK);
  CK_OBJECT_HANDLE rgh[16];
  CK_ULONG ulGot = 0;
  while (P11()->C_FindObjects(h, rgh, 16, &ulGot) == CKR_OK && ulGot != 0) found.insert(found.end(), rgh, rgh + ulGot);
  EXPECT_EQ(P11()->C_FindObjectsFinal(h), CKR_OK);
  return found;
}

CK_RV DigestInit(CK_SESSION_HANDLE h) {
  CK_MECHANISM mechanism{CKM_SHA256, nullptr, 0};
  return P11()->C_DigestInit(h, &mechanism);
}

BYTE g_rgbData[] = {'a', 'b', 'c'};

CK_RV Digest(CK_SESSION_HANDLE h, BYTE* pOut, CK_ULONG ulOut) {
  return P11()->C_Digest(h, g_rgbData, sizeof(g_rgbData), pOut, &ulOut);
}
CK_RV DigestFinal(CK_SESSION_HANDLE h, BYTE* pOut, CK_ULONG ulOut) { return P11()->C_DigestFinal(h, pOut, &ulOut); }

CK_RV SetPin(CK_SESSION_HANDLE h, const std::string& strOld, const std::string& strNew) {
  return P11()->C_SetPIN(h, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(strOld.data())),
                         static_cast<CK_ULONG>(strOld.size()),
                         reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(strNew.data())),
                         static_cast<CK_ULONG>(strNew.size()));
}

// A certificate of a key no token holds.
Bytes ForeignCertificate() {
  EVP_PKEY* pKey = EVP_RSA_gen(1024);
  Bytes cert = pKey != nullptr ? OsslIssueCertificate(pKey, 7) : Bytes{};
  EVP_PKEY_free(pKey);
  return cert;
}

constexpr char kNewPin[] = "Tr7Kq2Zw";

CK_SESSION_HANDLE OpenSession(CK_SLOT_ID slot, CK_FLAGS flags) {
  CK_SESSION_HANDLE h = 0;
  EXPECT_EQ(P11()->C_OpenSession(slot, flags, nullptr, nullptr, &h), CKR_OK);
  return h;
}

CK_RV LoginUser(CK_SESSION_HANDLE h) {
  return P11()->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin)),
                        static_cast<CK_ULONG>(std::strlen(kUserPin)));
}

CK_RV Create(CK_SESSION_HANDLE h, CP11Template& t, CK_OBJECT_HANDLE* phObject) {
  return P11()->C_CreateObject(h, t.data(), t.size(), phObject);
}

// A session object of each kind the module keeps: a data object, a copy
// of the main pair's public key, a DES3 key.
std::vector<CK_OBJECT_HANDLE> MakeSessionObjects(const SBed& bed, CK_SESSION_HANDLE h) {
  std::vector<CK_OBJECT_HANDLE> handles(3, 0);
  CP11Template data;
  data.Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, false).Text(CKA_LABEL, "session").Text(CKA_VALUE, "abc");
  EXPECT_EQ(Create(h, data, &handles[0]), CKR_OK);
  CP11Template pub;
  pub.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Bool(CKA_TOKEN, false).Text(CKA_LABEL, "session");
  if (bed.family == EFamily::Rsa) {
    pub.Ulong(CKA_KEY_TYPE, CKK_RSA).Bytes(CKA_MODULUS, Attribute(h, bed.main.hPub, CKA_MODULUS));
    pub.Bytes(CKA_PUBLIC_EXPONENT, Attribute(h, bed.main.hPub, CKA_PUBLIC_EXPONENT));
  } else {
    pub.Ulong(CKA_KEY_TYPE, CKK_SM2).Bytes(CKA_SM2_X, Attribute(h, bed.main.hPub, CKA_SM2_X));
    pub.Bytes(CKA_SM2_Y, Attribute(h, bed.main.hPub, CKA_SM2_Y));
  }
  EXPECT_EQ(Create(h, pub, &handles[1]), CKR_OK);
  CP11Template secret;
  secret.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_DES3).Text(CKA_LABEL, "session");
  secret.Bytes(CKA_VALUE, Bytes(24, 0x3C));
  EXPECT_EQ(Create(h, secret, &handles[2]), CKR_OK);
  return handles;
}

// The first code other than CKR_OK a read of every attribute the standard
// gives the object's class answers, one attribute at a time (the read-out
// of a secret part is CKR_ATTRIBUTE_SENSITIVE and counts as answered).
CK_RV ReadEveryAttribute(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hObject, CK_OBJECT_CLASS ulClass,
                         CK_KEY_TYPE ulKeyType) {
  for (const zimo::p11::SAttributeRule* pRule : zimo::p11::RulesOf(ulClass, ulKeyType)) {
    CP11Template t;
    t.Out(pRule->type, 600);
    const CK_RV rv = P11()->C_GetAttributeValue(h, hObject, t.data(), t.size());
    const bool bSensitive = (pRule->dwFlags & zimo::p11::kAttrSensitive) != 0;
    if (rv != (bSensitive ? CKR_ATTRIBUTE_SENSITIVE : CKR_OK)) {
      ADD_FAILURE() << "attribute 0x" << std::hex << pRule->type;
      return rv;
    }
  }
  return CKR_OK;
}

CK_RV SignMain(const SBed& bed, Bytes* pSignature) {
  CK_MECHANISM mechanism = SignMechanism(bed.family);
  CK_RV rv = P11()->C_SignInit(bed.hRw, &mechanism, bed.main.hPri);
  if (rv != CKR_OK) return rv;
  pSignature->assign(256, 0);
  CK_ULONG ul = static_cast<CK_ULONG>(pSignature->size());
  rv = P11()->C_Sign(bed.hRw, g_rgbData, sizeof(g_rgbData), pSignature->data(), &ul);
  pSignature->resize(ul);
  return rv;
}

CK_RV Verify(const SBed& bed, CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hKey, Bytes signature) {
  CK_MECHANISM mechanism = SignMechanism(bed.family);
  const CK_RV rv = P11()->C_VerifyInit(h, &mechanism, hKey);
  if (rv != CKR_OK) return rv;
  return P11()->C_Verify(h, g_rgbData, sizeof(g_rgbData), signature.data(), static_cast<CK_ULONG>(signature.size()));
}

// The objects among those an empty template finds that read every entry
// of the template with exactly its value: the standard's rule for a search.
std::set<CK_OBJECT_HANDLE> MatchingByReadOut(CK_SESSION_HANDLE h, CP11Template& t) {
  CP11Template all;
  std::set<CK_OBJECT_HANDLE> matching;
  for (const CK_OBJECT_HANDLE hObject : Find(h, all)) {
    bool bMatch = true;
    for (CK_ULONG i = 0; i < t.size() && bMatch; ++i) {
      CK_RV rv = CKR_OK;
      const Bytes value = Attribute(h, hObject, t[i].type, &rv);
      bMatch = rv == CKR_OK && value == t.ValueOf(i);
    }
    if (bMatch) matching.insert(hObject);
  }
  return matching;
}

CK_OBJECT_CLASS ClassOf(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hObject) {
  const Bytes v = Attribute(h, hObject, CKA_CLASS);
  CK_OBJECT_CLASS ulClass = ~CK_OBJECT_CLASS{0};
  if (v.size() == sizeof(ulClass)) std::memcpy(&ulClass, v.data(), sizeof(ulClass));
  return ulClass;
}

// ---------------------------------------------------------------- OpenSSL beside the module
// Before the rows, so that a row can check a signature with OpenSSL.

// The public key of a key-pair handle, as OpenSSL takes it.
EVP_PKEY* OsslPublicKey(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hPub) {
  const Bytes n = Attribute(h, hPub, CKA_MODULUS);
  const Bytes e = Attribute(h, hPub, CKA_PUBLIC_EXPONENT);
  ZI_RSA_PUBLIC_KEY record{};
  if (n.empty() || n.size() > sizeof(record.Modulus) || e.empty() || e.size() > sizeof(record.PublicExponent)) {
    return nullptr;
  }
  std::copy(n.begin(), n.end(), record.Modulus);
  record.ModulusLen = static_cast<DWORD>(n.size());
  std::copy(e.begin(), e.end(), record.PublicExponent);
  record.PublicExponentLen = static_cast<DWORD>(e.size());
  return OsslRsaKey(record);
}

// OpenSSL's PKCS #1 v1.5 check: raw (the input as the block's content) with
// a null pMd, else of a digest in its DigestInfo.
bool OsslVerifiesPkcs1(EVP_PKEY* pKey, const EVP_MD* pMd, const Bytes& input, const Bytes& sig) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pKey, nullptr);
  const bool ok = ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                  (pMd == nullptr || EVP_PKEY_CTX_set_signature_md(ctx, pMd) == 1) &&
                  EVP_PKEY_verify(ctx, sig.data(), sig.size(), input.data(), input.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

CK_RV SignRaw(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hPri, const Bytes& input, Bytes* pSig) {
  CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
  const CK_RV rv = P11()->C_SignInit(h, &mechanism, hPri);
  if (rv != CKR_OK) return rv;
  pSig->assign(512, 0);
  CK_ULONG ul = static_cast<CK_ULONG>(pSig->size());
  const CK_RV rvSign = P11()->C_Sign(h, const_cast<BYTE*>(input.data()), static_cast<CK_ULONG>(input.size()),
                                     pSig->data(), &ul);
  pSig->resize(rvSign == CKR_OK ? ul : 0);
  return rvSign;
}

CK_RV VerifyRaw(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hPub, const Bytes& input, const Bytes& sig) {
  CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
  const CK_RV rv = P11()->C_VerifyInit(h, &mechanism, hPub);
  if (rv != CKR_OK) return rv;
  return P11()->C_Verify(h, const_cast<BYTE*>(input.data()), static_cast<CK_ULONG>(input.size()),
                         const_cast<BYTE*>(sig.data()), static_cast<CK_ULONG>(sig.size()));
}

struct SRow {
  const char* pszName;
  CK_RV rvSm2;  // kNotHere: the row does not apply to this token
  CK_RV rvRsa;
  std::function<CK_RV(SBed&)> run;
};

// The rows run in this order on one token; the PIN change comes last.
const std::vector<SRow>& Rows() {
  static const std::vector<SRow> rows = {
      // ---- key-pair generation with standard templates
      {"C_GenerateKeyPair without class, key type or id", CKR_OK, CKR_OK,
       [](SBed& bed) {
         CP11Template pub, pri;
         StandardPublic(bed.family, pub);
         StandardPrivate(pri);
         const SPair pair = Generate(bed, pub, pri);
         if (pair.rv != CKR_OK) return pair.rv;
         // The module named the key pair itself and reports that id on both.
         const Bytes id = Attribute(bed.hRw, pair.hPri, CKA_ID);
         EXPECT_FALSE(id.empty());
         EXPECT_EQ(Attribute(bed.hRw, pair.hPub, CKA_ID), id);
         EXPECT_EQ(P11()->C_DestroyObject(bed.hRw, pair.hPri), CKR_OK);
         return pair.rv;
       }},
      {"CKA_ID 01 is kept, answered unchanged and finds the pair", CKR_OK, CKR_OK,
       [](SBed& bed) {
         bed.main = GenerateWithId(bed, {0x01});
         const SPair& pair = bed.main;
         if (pair.rv != CKR_OK) return pair.rv;
         EXPECT_EQ(Attribute(bed.hRw, pair.hPri, CKA_ID), Bytes{0x01});
         EXPECT_EQ(Attribute(bed.hRw, pair.hPub, CKA_ID), Bytes{0x01});
         CP11Template byId;
         byId.Bytes(CKA_ID, {0x01});
         const auto found = Find(bed.hRw, byId);
         EXPECT_EQ(std::set<CK_OBJECT_HANDLE>(found.begin(), found.end()),
                   (std::set<CK_OBJECT_HANDLE>{pair.hPub, pair.hPri}));
         return pair.rv;
       }},
      {"a binary CKA_ID of 20 bytes is kept", CKR_OK, CKR_OK,
       [](SBed& bed) {
         Bytes id(20);
         for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<BYTE>(i * 13 + 0xF0);
         const SPair pair = GenerateWithId(bed, id, true);
         if (pair.rv == CKR_OK) {
           EXPECT_EQ(Attribute(bed.hRo, pair.hPub, CKA_ID), id);
         }
         EXPECT_EQ(P11()->C_DestroyObject(bed.hRw, pair.hPri), CKR_OK);
         return pair.rv;
       }},
      // A label is kept as the pair's container name and finds the pair,
      // as pkcs11-tool's --keypairgen --label and then --sign --label do.
      {"a key pair's CKA_LABEL is kept and finds the pair", CKR_OK, CKR_OK,
       [](SBed& bed) {
         CP11Template pub, pri;
         StandardPublic(bed.family, pub);
         StandardPrivate(pri);
         pub.Text(CKA_LABEL, "signer");
         pri.Text(CKA_LABEL, "signer");
         const SPair pair = Generate(bed, pub, pri);
         if (pair.rv != CKR_OK) return pair.rv;
         EXPECT_EQ(Attribute(bed.hRw, pair.hPri, CKA_LABEL), (Bytes{'s', 'i', 'g', 'n', 'e', 'r'}));
         EXPECT_EQ(Attribute(bed.hRw, pair.hPub, CKA_LABEL), (Bytes{'s', 'i', 'g', 'n', 'e', 'r'}));
         CP11Template byLabel;
         byLabel.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Text(CKA_LABEL, "signer");
         EXPECT_EQ(Find(bed.hRw, byLabel), std::vector<CK_OBJECT_HANDLE>{pair.hPri});
         CK_MECHANISM mechanism = SignMechanism(bed.family);
         EXPECT_EQ(P11()->C_SignInit(bed.hRw, &mechanism, pair.hPri), CKR_OK);
         BYTE rgbSig[256];
         CK_ULONG ulSig = sizeof(rgbSig);
         const CK_RV rv = P11()->C_Sign(bed.hRw, g_rgbData, sizeof(g_rgbData), rgbSig, &ulSig);
         EXPECT_EQ(P11()->C_DestroyObject(bed.hRw, pair.hPri), CKR_OK);
         return rv;
       }},
      {"a CKA_LABEL that cannot be kept beside the id", CKR_ATTRIBUTE_VALUE_INVALID, CKR_ATTRIBUTE_VALUE_INVALID,
       [](SBed& bed) {
         CP11Template pub, pri;
         StandardPublic(bed.family, pub);
         StandardPrivate(pri);
         pub.Bytes(CKA_ID, {0x1D}).Text(CKA_LABEL, "other");
         pri.Bytes(CKA_ID, {0x1D}).Text(CKA_LABEL, "other");
         const SPair pair = Generate(bed, pub, pri);
         if (pair.rv == CKR_OK) {
           EXPECT_EQ(P11()->C_DestroyObject(bed.hRw, pair.hPri), CKR_OK);
         }
         return pair.rv;
       }},
      {"names at the container-name limit: 39 bytes kept, 40 refused", CKR_OK, CKR_OK,
       [](SBed& bed) {
         const auto text = [](std::size_t n, char ch) { return Bytes(n, static_cast<BYTE>(ch)); };
         const auto suffixed = [&](std::size_t n, char ch) {
           Bytes id = text(n, ch);
           id.push_back('#');
           id.push_back('2');
           return id;
         };
         struct SCase {
           const char* pszWhat;
           Bytes label;  // empty: none
           Bytes id;     // empty: none
           CK_RV rv;
         };
         const SCase cases[] = {
             {"a 39-byte label", text(39, 'L'), {}, CKR_OK},
             {"a 40-byte label", text(40, 'L'), {}, CKR_ATTRIBUTE_VALUE_INVALID},
             {"a 28-byte binary id (39 characters kept)", {}, Bytes(28, 0xB7), CKR_OK},
             {"a 29-byte binary id (40 characters kept)", {}, Bytes(29, 0xB7), CKR_ATTRIBUTE_VALUE_INVALID},
             {"a text id naming 39 bytes", {}, suffixed(39, 'T'), CKR_OK},
             {"a text id naming 40 bytes", {}, suffixed(40, 'T'), CKR_ATTRIBUTE_VALUE_INVALID},
             // UTF-8 is bytes the token keeps: two CJK characters and "1".
             {"a UTF-8 label", {0xE4, 0xB8, 0xAD, 0xE6, 0x96, 0x87, '1'}, {}, CKR_OK},
             {"a label with a NUL byte", {'a', 0x00, 'b'}, {}, CKR_ATTRIBUTE_VALUE_INVALID},
         };
         for (const SCase& c : cases) {
           SCOPED_TRACE(c.pszWhat);
           CP11Template pub, pri;
           StandardPublic(bed.family, pub);
           StandardPrivate(pri);
           for (CP11Template* t : {&pub, &pri}) {
             if (!c.label.empty()) t->Bytes(CKA_LABEL, c.label);
             if (!c.id.empty()) t->Bytes(CKA_ID, c.id);
           }
           const SPair pair = Generate(bed, pub, pri);
           EXPECT_EQ(pair.rv, c.rv);
           if (pair.rv != CKR_OK) continue;
           if (!c.label.empty()) {
             EXPECT_EQ(Attribute(bed.hRw, pair.hPri, CKA_LABEL), c.label);
             CP11Template byLabel;
             byLabel.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Bytes(CKA_LABEL, c.label);
             EXPECT_EQ(Find(bed.hRw, byLabel), std::vector<CK_OBJECT_HANDLE>{pair.hPri});
           }
           if (!c.id.empty()) {
             EXPECT_EQ(Attribute(bed.hRw, pair.hPub, CKA_ID), c.id);
           }
           EXPECT_EQ(P11()->C_DestroyObject(bed.hRw, pair.hPri), CKR_OK);
         }
         return CKR_OK;
       }},
      // The pair an id's suffix names must give the usage asked for: "#1"
      // is the signature pair, which neither enciphers nor deciphers.
      {"CKA_ID \"kg#1\" with CKA_ENCRYPT and CKA_DECRYPT", CKR_TEMPLATE_INCONSISTENT, CKR_TEMPLATE_INCONSISTENT,
       [](SBed& bed) {
         const SPair pair = GenerateWithId(bed, {'k', 'g', '#', '1'});
         CP11Template byId;
         byId.Bytes(CKA_ID, {'k', 'g', '#', '1'});
         EXPECT_TRUE(Find(bed.hRw, byId).empty());
         return pair.rv;
       }},
      {"usage asked for is what the pair reads", CKR_OK, CKR_OK,
       [](SBed& bed) {
         struct SCase {
           const char* pszWhat;
           Bytes id;
           bool bSignOnly;
           CK_RV rv;
           bool bDecrypt;  // what CKA_DECRYPT and CKA_ENCRYPT read
         };
         const SCase cases[] = {
             {"\"kg#2\", sign and decrypt: the exchange pair", {'k', 'g', '#', '2'}, false, CKR_OK, true},
             {"binary id, sign and decrypt: the exchange pair", {0x6C, 0x61}, false, CKR_OK, true},
             {"binary id, sign alone: the signature pair", {0x6C, 0x62}, true, CKR_OK, false},
             {"\"kh#1\", sign alone: the signature pair", {'k', 'h', '#', '1'}, true, CKR_OK, false},
         };
         for (const SCase& c : cases) {
           SCOPED_TRACE(c.pszWhat);
           const SPair pair = GenerateWithId(bed, c.id, c.bSignOnly);
           EXPECT_EQ(pair.rv, c.rv);
           if (pair.rv != CKR_OK) continue;
           EXPECT_TRUE(BoolOf(bed.hRw, pair.hPri, CKA_SIGN));
           EXPECT_TRUE(BoolOf(bed.hRw, pair.hPub, CKA_VERIFY));
           EXPECT_EQ(BoolOf(bed.hRw, pair.hPri, CKA_DECRYPT), c.bDecrypt);
           EXPECT_EQ(BoolOf(bed.hRw, pair.hPub, CKA_ENCRYPT), c.bDecrypt);
           EXPECT_EQ(P11()->C_DestroyObject(bed.hRw, pair.hPri), CKR_OK);
         }
         // Signing refused: both pairs sign, so neither can be made.
         CP11Template pub, pri;
         pub.Bool(CKA_TOKEN, true).Bool(CKA_ENCRYPT, true);
         if (bed.family == EFamily::Rsa) pub.Ulong(CKA_MODULUS_BITS, 1024);
         pri.Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true).Bool(CKA_DECRYPT, true).Bool(CKA_SIGN, false);
         return Generate(bed, pub, pri).rv == CKR_TEMPLATE_INCONSISTENT ? CKR_OK : CKR_GENERAL_ERROR;
       }},
      {"C_GenerateKeyPair with a handle that names no session", CKR_SESSION_HANDLE_INVALID,
       CKR_SESSION_HANDLE_INVALID,
       [](SBed& bed) {
         // Templates that would be refused too: the session comes first.
         CP11Template pub, pri;
         pub.Bool(CKA_VERIFY, true);
         if (bed.family == EFamily::Rsa) pub.Ulong(CKA_MODULUS_BITS, 1024);
         pri.Bool(CKA_SIGN, true);
         CK_MECHANISM mechanism = GenMechanism(bed.family);
         CK_OBJECT_HANDLE hPub = 0, hPri = 0;
         return P11()->C_GenerateKeyPair(0xDEADBEEF, &mechanism, pub.data(), pub.size(), pri.data(), pri.size(), &hPub,
                                         &hPri);
       }},
      {"a second pair of the same usage under one id", CKR_ATTRIBUTE_VALUE_INVALID, CKR_ATTRIBUTE_VALUE_INVALID,
       [](SBed& bed) { return GenerateWithId(bed, {0x01}).rv; }},
      // The token keeps one pair per key spec in a container and would
      // replace the first (its certificate going with it): a second request
      // is refused whatever form of id or label names the pair.
      {"a second pair of a held key spec, whatever names it", CKR_OK, CKR_OK,
       [](SBed& bed) {
         struct SCase {
           const char* pszWhat;
           Bytes id;  // empty: the label names the container
           bool bSignOnly;
         };
         const SCase cases[] = {
             {"\"dup#1\", the signature pair", {'d', 'u', 'p', '#', '1'}, true},
             {"\"dux#2\", the exchange pair", {'d', 'u', 'x', '#', '2'}, false},
             {"label \"dul\"", {}, false},
         };
         const CK_ATTRIBUTE_TYPE value = bed.family == EFamily::Rsa ? CKA_MODULUS : CKA_SM2_X;
         for (const SCase& c : cases) {
           SCOPED_TRACE(c.pszWhat);
           const auto make = [&] {
             if (!c.id.empty()) return GenerateWithId(bed, c.id, c.bSignOnly);
             CP11Template pub, pri;
             StandardPublic(bed.family, pub);
             StandardPrivate(pri);
             pub.Text(CKA_LABEL, "dul");
             pri.Text(CKA_LABEL, "dul");
             return Generate(bed, pub, pri);
           };
           const SPair first = make();
           EXPECT_EQ(first.rv, CKR_OK);
           if (first.rv != CKR_OK) continue;
           const Bytes before = Attribute(bed.hRw, first.hPub, value);
           EXPECT_FALSE(before.empty());
           EXPECT_EQ(make().rv, CKR_ATTRIBUTE_VALUE_INVALID);
           EXPECT_EQ(Attribute(bed.hRw, first.hPub, value), before);
           CP11Template byIdOrLabel;
           byIdOrLabel.Ulong(CKA_CLASS, CKO_PUBLIC_KEY);
           if (!c.id.empty()) byIdOrLabel.Bytes(CKA_ID, c.id);
           else byIdOrLabel.Text(CKA_LABEL, "dul");
           const std::vector<CK_OBJECT_HANDLE> found = Find(bed.hRw, byIdOrLabel);
           EXPECT_EQ(found, std::vector<CK_OBJECT_HANDLE>{first.hPub});
           if (!found.empty()) {
             EXPECT_EQ(Attribute(bed.hRw, found[0], value), before);
           }
           EXPECT_EQ(P11()->C_DestroyObject(bed.hRw, first.hPri), CKR_OK);
         }
         return CKR_OK;
       }},
      // A container record has one algorithm type: a pair of the other
      // algorithm beside a pair would make the first read as the second's.
      {"a pair of the other algorithm beside a pair", CKR_TEMPLATE_INCONSISTENT, CKR_TEMPLATE_INCONSISTENT,
       [](SBed& bed) {
         const SPair first = GenerateWithId(bed, {'m', 'i', 'x', '#', '1'}, true);
         EXPECT_EQ(first.rv, CKR_OK);
         const CK_ATTRIBUTE_TYPE value = bed.family == EFamily::Rsa ? CKA_MODULUS : CKA_SM2_X;
         const Bytes keyType = Attribute(bed.hRw, first.hPri, CKA_KEY_TYPE);
         const Bytes before = Attribute(bed.hRw, first.hPub, value);
         SBed other = bed;
         other.family = bed.family == EFamily::Rsa ? EFamily::Sm2 : EFamily::Rsa;
         const SPair second = GenerateWithId(other, {'m', 'i', 'x', '#', '2'});
         EXPECT_EQ(Attribute(bed.hRw, first.hPri, CKA_KEY_TYPE), keyType);
         EXPECT_EQ(Attribute(bed.hRw, first.hPub, value), before);
         EXPECT_FALSE(before.empty());
         CP11Template byId;
         byId.Bytes(CKA_ID, {'m', 'i', 'x', '#', '2'});
         EXPECT_TRUE(Find(bed.hRw, byId).empty());
         EXPECT_EQ(P11()->C_DestroyObject(bed.hRw, first.hPri), CKR_OK);
         return second.rv;
       }},
      // What every pair reads whatever the templates ask: another value is
      // refused (what only the token sets: CKR_ATTRIBUTE_READ_ONLY), never
      // answered CKR_OK with a key reading the opposite; the value the key
      // has is accepted.
      {"attributes every pair reads alike", CKR_OK, CKR_OK,
       [](SBed& bed) {
         struct SCase {
           bool bPrivate;
           CK_ATTRIBUTE_TYPE type;
           bool bValue;
           CK_RV rv;
         };
         const SCase cases[] = {
             {false, CKA_WRAP, true, CKR_TEMPLATE_INCONSISTENT},
             {false, CKA_WRAP, false, CKR_OK},
             {false, CKA_DERIVE, true, CKR_TEMPLATE_INCONSISTENT},
             {false, CKA_VERIFY_RECOVER, true, CKR_TEMPLATE_INCONSISTENT},
             {true, CKA_SIGN_RECOVER, true, CKR_TEMPLATE_INCONSISTENT},
             {true, CKA_DERIVE, true, CKR_TEMPLATE_INCONSISTENT},
             {true, CKA_EXTRACTABLE, true, CKR_TEMPLATE_INCONSISTENT},
             {true, CKA_EXTRACTABLE, false, CKR_OK},
             {true, CKA_SENSITIVE, false, CKR_TEMPLATE_INCONSISTENT},
             {false, CKA_LOCAL, false, CKR_ATTRIBUTE_READ_ONLY},
             {true, CKA_LOCAL, false, CKR_ATTRIBUTE_READ_ONLY},
             {true, CKA_LOCAL, true, CKR_OK},
             {true, CKA_NEVER_EXTRACTABLE, false, CKR_ATTRIBUTE_READ_ONLY},
             {true, CKA_NEVER_EXTRACTABLE, true, CKR_OK},
             {true, CKA_ALWAYS_SENSITIVE, false, CKR_ATTRIBUTE_READ_ONLY},
             {true, CKA_ALWAYS_SENSITIVE, true, CKR_OK},
         };
         for (const SCase& c : cases) {
           SCOPED_TRACE(testing::Message() << (c.bPrivate ? "private" : "public") << " attribute 0x" << std::hex
                                           << c.type << " " << c.bValue);
           CP11Template pub, pri;
           StandardPublic(bed.family, pub);
           StandardPrivate(pri);
           pub.Text(CKA_LABEL, "fx");
           pri.Text(CKA_LABEL, "fx");
           (c.bPrivate ? pri : pub).Bool(c.type, c.bValue);
           const SPair pair = Generate(bed, pub, pri);
           EXPECT_EQ(pair.rv, c.rv);
           if (pair.rv != CKR_OK) {
             CP11Template byLabel;
             byLabel.Text(CKA_LABEL, "fx");
             EXPECT_TRUE(Find(bed.hRw, byLabel).empty());
             continue;
           }
           EXPECT_EQ(BoolOf(bed.hRw, c.bPrivate ? pair.hPri : pair.hPub, c.type), c.bValue);
           EXPECT_EQ(P11()->C_DestroyObject(bed.hRw, pair.hPri), CKR_OK);
         }
         return CKR_OK;
       }},
      // A handle that names no session answers so whatever else the call
      // holds; on a live session each call answers its own code.
      {"the session is looked at first", CKR_OK, CKR_OK,
       [](SBed& bed) {
         CP11Template pub, pri;
         StandardPublic(bed.family, pub);
         StandardPrivate(pri);
         CK_MECHANISM mechanism = GenMechanism(bed.family);
         CK_OBJECT_HANDLE hPub = 0, hPri = 0;
         CK_UTF8CHAR rgbPin[] = {'8', '0', '4', '9', '1', '7'};
         struct SCase {
           const char* pszWhat;
           CK_SESSION_HANDLE hLive;
           std::function<CK_RV(CK_SESSION_HANDLE)> call;
           CK_RV rvLive;
         };
         const SCase cases[] = {
             {"empty key-pair templates", bed.hRw,
              [&](CK_SESSION_HANDLE h) {
                return P11()->C_GenerateKeyPair(h, &mechanism, nullptr, 0, nullptr, 0, &hPub, &hPri);
              },
              CKR_TEMPLATE_INCONSISTENT},
             {"a null public-key handle", bed.hRw,
              [&](CK_SESSION_HANDLE h) {
                return P11()->C_GenerateKeyPair(h, &mechanism, pub.data(), pub.size(), pri.data(), pri.size(),
                                                nullptr, &hPri);
              },
              CKR_ARGUMENTS_BAD},
             {"a null mechanism", bed.hRw,
              [&](CK_SESSION_HANDLE h) {
                return P11()->C_GenerateKeyPair(h, nullptr, pub.data(), pub.size(), pri.data(), pri.size(), &hPub,
                                                &hPri);
              },
              CKR_ARGUMENTS_BAD},
             {"C_Login with user type 77", bed.hRo,
              [&](CK_SESSION_HANDLE h) { return P11()->C_Login(h, 77, rgbPin, sizeof(rgbPin)); },
              CKR_USER_TYPE_INVALID},
             {"C_SetPIN without PINs", bed.hRw,
              [&](CK_SESSION_HANDLE h) { return P11()->C_SetPIN(h, nullptr, 0, nullptr, 0); }, CKR_ARGUMENTS_BAD},
         };
         for (const SCase& c : cases) {
           SCOPED_TRACE(c.pszWhat);
           EXPECT_EQ(c.call(0xDEADBEEF), CKR_SESSION_HANDLE_INVALID);
           EXPECT_EQ(c.call(c.hLive), c.rvLive);
         }
         return CKR_OK;
       }},
      // A public key is public and a private key private on this token: the
      // other value is a valid one it cannot give, as CKA_TOKEN false is.
      {"CKA_PRIVATE the key will not have", CKR_OK, CKR_OK,
       [](SBed& bed) {
         for (const bool bPrivateHalf : {false, true}) {
           SCOPED_TRACE(bPrivateHalf ? "private key public" : "public key private");
           CP11Template pub, pri;
           StandardPublic(bed.family, pub);
           StandardPrivate(pri);
           if (bPrivateHalf) pri.Bool(CKA_PRIVATE, false);
           else pub.Bool(CKA_PRIVATE, true);
           EXPECT_EQ(Generate(bed, pub, pri).rv, CKR_TEMPLATE_INCONSISTENT);
         }
         return CKR_OK;
       }},
      {"key type contradicting the mechanism", CKR_TEMPLATE_INCONSISTENT, CKR_TEMPLATE_INCONSISTENT,
       [](SBed& bed) {
         CP11Template pub, pri;
         StandardPublic(bed.family, pub);
         pub.Ulong(CKA_KEY_TYPE, bed.family == EFamily::Rsa ? CKK_SM2 : CKK_RSA);
         StandardPrivate(pri);
         return Generate(bed, pub, pri).rv;
       }},
      {"templates naming two ids", CKR_TEMPLATE_INCONSISTENT, CKR_TEMPLATE_INCONSISTENT,
       [](SBed& bed) {
         CP11Template pub, pri;
         StandardPublic(bed.family, pub);
         pub.Bytes(CKA_ID, {0x21});
         StandardPrivate(pri);
         pri.Bytes(CKA_ID, {0x22});
         return Generate(bed, pub, pri).rv;
       }},
      {"a key pair as session objects (the token keeps its pairs on itself)", CKR_TEMPLATE_INCONSISTENT,
       CKR_TEMPLATE_INCONSISTENT,
       [](SBed& bed) {
         CP11Template pub, pri;
         pub.Bool(CKA_TOKEN, false).Bool(CKA_VERIFY, true);
         if (bed.family == EFamily::Rsa) pub.Ulong(CKA_MODULUS_BITS, 1024);
         pri.Bool(CKA_TOKEN, false).Bool(CKA_SIGN, true);
         return Generate(bed, pub, pri).rv;
       }},
      {"a key pair without CKA_TOKEN, in a read-only session", CKR_TEMPLATE_INCONSISTENT,
       CKR_TEMPLATE_INCONSISTENT,
       [](SBed& bed) {
         // No CKA_TOKEN asks for session objects; the answer is about the
         // template, not the session's mode, and no token pair is made.
         CP11Template pub, pri;
         pub.Bool(CKA_VERIFY, true);
         if (bed.family == EFamily::Rsa) pub.Ulong(CKA_MODULUS_BITS, 1024);
         pri.Bool(CKA_PRIVATE, true).Bool(CKA_SIGN, true).Bytes(CKA_ID, {0x1E});
         CK_MECHANISM mechanism = GenMechanism(bed.family);
         CK_OBJECT_HANDLE hPub = 0, hPri = 0;
         const CK_RV rv = P11()->C_GenerateKeyPair(bed.hRo, &mechanism, pub.data(), pub.size(), pri.data(),
                                                   pri.size(), &hPub, &hPri);
         EXPECT_EQ(P11()->C_GenerateKeyPair(bed.hRw, &mechanism, pub.data(), pub.size(), pri.data(), pri.size(),
                                            &hPub, &hPri),
                   rv);
         CP11Template byId;
         byId.Bytes(CKA_ID, {0x1E});
         EXPECT_TRUE(Find(bed.hRw, byId).empty());
         return rv;
       }},
      {"RSA 4096, a size the token does not offer", CKR_KEY_SIZE_RANGE, CKR_KEY_SIZE_RANGE,
       [](SBed& bed) {
         CP11Template pub, pri;
         pub.Bool(CKA_TOKEN, true).Ulong(CKA_MODULUS_BITS, 4096);
         StandardPrivate(pri);
         CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
         CK_OBJECT_HANDLE hPub = 0, hPri = 0;
         return P11()->C_GenerateKeyPair(bed.hRw, &mechanism, pub.data(), pub.size(), pri.data(), pri.size(), &hPub,
                                         &hPri);
       }},
      // ---- attributes
      {"CKA_ALWAYS_AUTHENTICATE of a private key", CKR_OK, CKR_OK,
       [](SBed& bed) {
         const SPair& pair = bed.main;
         CK_RV rv = CKR_OK;
         const Bytes v = Attribute(bed.hRw, pair.hPri, CKA_ALWAYS_AUTHENTICATE, &rv);
         EXPECT_EQ(v, Bytes{CK_FALSE});
         return rv;
       }},
      {"a private key's public values", CKR_OK, CKR_OK,
       [](SBed& bed) {
         const SPair& pair = bed.main;
         CK_RV rv = CKR_OK;
         if (bed.family == EFamily::Rsa) {
           const Bytes n = Attribute(bed.hRw, pair.hPri, CKA_MODULUS, &rv);
           EXPECT_EQ(n.size(), 128u);
           EXPECT_EQ(n, Attribute(bed.hRw, pair.hPub, CKA_MODULUS));
           EXPECT_EQ(Attribute(bed.hRw, pair.hPri, CKA_PUBLIC_EXPONENT), Attribute(bed.hRw, pair.hPub, CKA_PUBLIC_EXPONENT));
         } else {
           const Bytes x = Attribute(bed.hRw, pair.hPri, CKA_SM2_X, &rv);
           EXPECT_EQ(x.size(), 32u);
           EXPECT_EQ(x, Attribute(bed.hRw, pair.hPub, CKA_SM2_X));
         }
         return rv;
       }},
      {"a key's usage does not change when its container gets a second pair", CKR_OK, CKR_OK,
       [](SBed& bed) {
         const SPair first = GenerateWithId(bed, {0x04});
         const bool bSign = BoolOf(bed.hRw, first.hPri, CKA_SIGN);
         const bool bDecrypt = BoolOf(bed.hRw, first.hPri, CKA_DECRYPT);
         const bool bVerify = BoolOf(bed.hRw, first.hPub, CKA_VERIFY);
         const SPair second = GenerateWithId(bed, {0x04}, true);
         EXPECT_EQ(second.rv, CKR_OK);
         EXPECT_EQ(BoolOf(bed.hRw, first.hPri, CKA_SIGN), bSign);
         EXPECT_EQ(BoolOf(bed.hRw, first.hPri, CKA_DECRYPT), bDecrypt);
         EXPECT_EQ(BoolOf(bed.hRw, first.hPub, CKA_VERIFY), bVerify);
         EXPECT_TRUE(bSign);
         EXPECT_TRUE(bDecrypt);
         EXPECT_FALSE(BoolOf(bed.hRw, second.hPri, CKA_DECRYPT));
         // Both pairs sign, as their CKA_SIGN says.
         CK_MECHANISM mechanism = SignMechanism(bed.family);
         EXPECT_EQ(P11()->C_SignInit(bed.hRw, &mechanism, first.hPri), CKR_OK);
         BYTE rgbSig[256];
         CK_ULONG ulSig = sizeof(rgbSig);
         return P11()->C_Sign(bed.hRw, g_rgbData, sizeof(g_rgbData), rgbSig, &ulSig);
       }},
      {"every entry answered: sensitive, unknown and readable together", CKR_ATTRIBUTE_SENSITIVE,
       CKR_ATTRIBUTE_SENSITIVE,
       [](SBed& bed) {
         const SPair& pair = bed.main;
         CP11Template t;
         t.Out(CKA_ID, 16).Out(bed.family == EFamily::Rsa ? CKA_PRIVATE_EXPONENT : CKA_SM2_D, 256);
         t.Out(static_cast<CK_ATTRIBUTE_TYPE>(0x7FFFFF00), 8).Out(CKA_SIGN, 1);
         const CK_RV rv = P11()->C_GetAttributeValue(bed.hRw, pair.hPri, t.data(), t.size());
         EXPECT_EQ(t.ValueOf(0), Bytes{0x01});
         EXPECT_EQ(t[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
         EXPECT_EQ(t[2].ulValueLen, CK_UNAVAILABLE_INFORMATION);
         EXPECT_EQ(t.ValueOf(3), Bytes{CK_TRUE});
         return rv;
       }},
      // ---- operation state machines
      {"a failed C_Digest ends the digest", CKR_OPERATION_NOT_INITIALIZED, CKR_OPERATION_NOT_INITIALIZED,
       [](SBed& bed) {
         EXPECT_EQ(DigestInit(bed.hRo), CKR_OK);
         EXPECT_EQ(P11()->C_Digest(bed.hRo, g_rgbData, sizeof(g_rgbData), nullptr, nullptr), CKR_ARGUMENTS_BAD);
         BYTE rgb[32];
         return DigestFinal(bed.hRo, rgb, sizeof(rgb));
       }},
      // A refused single-part or final call ends its operation: only a
      // length answer or CKR_BUFFER_TOO_SMALL keeps it.
      {"C_Digest after C_DigestUpdate ends the digest", CKR_OPERATION_NOT_INITIALIZED,
       CKR_OPERATION_NOT_INITIALIZED,
       [](SBed& bed) {
         EXPECT_EQ(DigestInit(bed.hRo), CKR_OK);
         EXPECT_EQ(P11()->C_DigestUpdate(bed.hRo, g_rgbData, sizeof(g_rgbData)), CKR_OK);
         BYTE rgb[32];
         EXPECT_EQ(Digest(bed.hRo, rgb, sizeof(rgb)), CKR_OPERATION_ACTIVE);
         return DigestFinal(bed.hRo, rgb, sizeof(rgb));
       }},
      {"C_DigestFinal after C_Digest answered a length ends the digest", CKR_OPERATION_NOT_INITIALIZED,
       CKR_OPERATION_NOT_INITIALIZED,
       [](SBed& bed) {
         EXPECT_EQ(DigestInit(bed.hRo), CKR_OK);
         EXPECT_EQ(Digest(bed.hRo, nullptr, 0), CKR_OK);
         BYTE rgb[32];
         EXPECT_EQ(DigestFinal(bed.hRo, rgb, sizeof(rgb)), CKR_OPERATION_ACTIVE);
         return Digest(bed.hRo, rgb, sizeof(rgb));
       }},
      {"C_Sign after C_SignUpdate ends the signature", CKR_OPERATION_NOT_INITIALIZED, CKR_OPERATION_NOT_INITIALIZED,
       [](SBed& bed) {
         CK_MECHANISM mechanism = SignMechanism(bed.family);
         EXPECT_EQ(P11()->C_SignInit(bed.hRw, &mechanism, bed.main.hPri), CKR_OK);
         EXPECT_EQ(P11()->C_SignUpdate(bed.hRw, g_rgbData, sizeof(g_rgbData)), CKR_OK);
         BYTE rgbSig[256];
         CK_ULONG ulSig = sizeof(rgbSig);
         EXPECT_EQ(P11()->C_Sign(bed.hRw, g_rgbData, sizeof(g_rgbData), rgbSig, &ulSig), CKR_OPERATION_ACTIVE);
         ulSig = sizeof(rgbSig);
         return P11()->C_SignFinal(bed.hRw, rgbSig, &ulSig);
       }},
      {"C_EncryptFinal after C_Encrypt answered a length ends the encryption", CKR_OPERATION_NOT_INITIALIZED,
       CKR_OPERATION_NOT_INITIALIZED,
       [](SBed& bed) {
         CP11Template t;
         t.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_DES).Bytes(CKA_VALUE, Bytes(8, 0x2B));
         CK_OBJECT_HANDLE hKey = 0;
         EXPECT_EQ(Create(bed.hRo, t, &hKey), CKR_OK);
         CK_MECHANISM mechanism{CKM_DES_ECB, nullptr, 0};
         EXPECT_EQ(P11()->C_EncryptInit(bed.hRo, &mechanism, hKey), CKR_OK);
         BYTE rgbPlain[8] = {1, 2, 3, 4, 5, 6, 7, 8};
         BYTE rgbOut[16];
         CK_ULONG ulOut = 0;
         EXPECT_EQ(P11()->C_Encrypt(bed.hRo, rgbPlain, sizeof(rgbPlain), nullptr, &ulOut), CKR_OK);
         ulOut = sizeof(rgbOut);
         EXPECT_EQ(P11()->C_EncryptFinal(bed.hRo, rgbOut, &ulOut), CKR_OPERATION_ACTIVE);
         ulOut = sizeof(rgbOut);
         const CK_RV rv = P11()->C_Encrypt(bed.hRo, rgbPlain, sizeof(rgbPlain), rgbOut, &ulOut);
         EXPECT_EQ(P11()->C_DestroyObject(bed.hRo, hKey), CKR_OK);
         return rv;
       }},
      {"C_Sign with a short buffer keeps the operation", CKR_OK, CKR_OK,
       [](SBed& bed) {
         const SPair& pair = bed.main;
         CK_MECHANISM mechanism = SignMechanism(bed.family);
         EXPECT_EQ(P11()->C_SignInit(bed.hRw, &mechanism, pair.hPri), CKR_OK);
         BYTE rgbSig[256];
         CK_ULONG ulSig = 1;
         EXPECT_EQ(P11()->C_Sign(bed.hRw, g_rgbData, sizeof(g_rgbData), rgbSig, &ulSig), CKR_BUFFER_TOO_SMALL);
         ulSig = sizeof(rgbSig);
         return P11()->C_Sign(bed.hRw, g_rgbData, sizeof(g_rgbData), rgbSig, &ulSig);
       }},
      {"a failed C_Sign ends the signature", CKR_OPERATION_NOT_INITIALIZED, CKR_OPERATION_NOT_INITIALIZED,
       [](SBed& bed) {
         const SPair& pair = bed.main;
         CK_MECHANISM mechanism = SignMechanism(bed.family);
         EXPECT_EQ(P11()->C_SignInit(bed.hRw, &mechanism, pair.hPri), CKR_OK);
         BYTE rgbSig[256];
         CK_ULONG ulSig = sizeof(rgbSig);
         EXPECT_EQ(P11()->C_Sign(bed.hRw, nullptr, 5, rgbSig, &ulSig), CKR_ARGUMENTS_BAD);
         ulSig = sizeof(rgbSig);
         return P11()->C_Sign(bed.hRw, g_rgbData, sizeof(g_rgbData), rgbSig, &ulSig);
       }},
      {"C_SignUpdate with CKM_RSA_PKCS, a single-part mechanism", kNotHere, CKR_FUNCTION_NOT_SUPPORTED,
       [](SBed& bed) {
         const SPair& pair = bed.main;
         CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
         EXPECT_EQ(P11()->C_SignInit(bed.hRw, &mechanism, pair.hPri), CKR_OK);
         const CK_RV rv = P11()->C_SignUpdate(bed.hRw, g_rgbData, sizeof(g_rgbData));
         BYTE rgbSig[256];
         CK_ULONG ulSig = sizeof(rgbSig);
         EXPECT_EQ(P11()->C_SignFinal(bed.hRw, rgbSig, &ulSig), CKR_OPERATION_NOT_INITIALIZED);
         return rv;
       }},
      {"CKM_RSA_PKCS over k - 10 bytes, more than PKCS #1 pads", kNotHere, CKR_DATA_LEN_RANGE,
       [](SBed& bed) {
         CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
         EXPECT_EQ(P11()->C_SignInit(bed.hRw, &mechanism, bed.main.hPri), CKR_OK);
         BYTE rgbData[128 - 10] = {1, 2, 3};
         BYTE rgbSig[256];
         CK_ULONG ulSig = sizeof(rgbSig);
         const CK_RV rv = P11()->C_Sign(bed.hRw, rgbData, sizeof(rgbData), rgbSig, &ulSig);
         // The failure ended the signature.
         ulSig = sizeof(rgbSig);
         EXPECT_EQ(P11()->C_Sign(bed.hRw, rgbData, 31, rgbSig, &ulSig), CKR_OPERATION_NOT_INITIALIZED);
         return rv;
       }},
      // ---- codes a client can act on
      {"C_GetFunctionStatus", CKR_FUNCTION_NOT_PARALLEL, CKR_FUNCTION_NOT_PARALLEL,
       [](SBed& bed) { return P11()->C_GetFunctionStatus(bed.hRo); }},
      {"C_CancelFunction", CKR_FUNCTION_NOT_PARALLEL, CKR_FUNCTION_NOT_PARALLEL,
       [](SBed& bed) { return P11()->C_CancelFunction(bed.hRo); }},
      {"C_SeedRandom", CKR_RANDOM_SEED_NOT_SUPPORTED, CKR_RANDOM_SEED_NOT_SUPPORTED,
       [](SBed& bed) {
         BYTE rgbSeed[8] = {};
         EXPECT_EQ(P11()->C_SeedRandom(0x7FFF0000, rgbSeed, sizeof(rgbSeed)), CKR_SESSION_HANDLE_INVALID);
         return P11()->C_SeedRandom(bed.hRo, rgbSeed, sizeof(rgbSeed));
       }},
      {"C_InitPIN", CKR_FUNCTION_NOT_SUPPORTED, CKR_FUNCTION_NOT_SUPPORTED,
       [](SBed& bed) {
         return P11()->C_InitPIN(bed.hRw, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin)), 6);
       }},
      {"a certificate of a key the token does not hold", CKR_ATTRIBUTE_VALUE_INVALID, CKR_ATTRIBUTE_VALUE_INVALID,
       [](SBed& bed) {
         const Bytes cert = ForeignCertificate();
         EXPECT_FALSE(cert.empty());
         CP11Template t;
         t.Ulong(CKA_CLASS, CKO_CERTIFICATE).Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509).Bool(CKA_TOKEN, true);
         t.Bytes(CKA_ID, {0x01}).Bytes(CKA_VALUE, cert);
         CK_OBJECT_HANDLE hCert = 0;
         return P11()->C_CreateObject(bed.hRw, t.data(), t.size(), &hCert);
       }},
      {"a data object with neither id, label nor application", CKR_OK, CKR_OK,
       [](SBed& bed) {
         CP11Template t;
         t.Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Text(CKA_VALUE, "hello");
         CK_OBJECT_HANDLE hData = 0;
         const CK_RV rv = P11()->C_CreateObject(bed.hRw, t.data(), t.size(), &hData);
         if (rv == CKR_OK) {
           EXPECT_EQ(Attribute(bed.hRw, hData, CKA_VALUE), (Bytes{'h', 'e', 'l', 'l', 'o'}));
         }
         return rv;
       }},
      {"a secret key with its type's standard attributes", CKR_OK, CKR_OK,
       [](SBed& bed) {
         CP11Template t;
         t.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_DES3).Bool(CKA_TOKEN, false);
         t.Bool(CKA_ENCRYPT, true).Bool(CKA_DECRYPT, true).Bool(CKA_SIGN, false).Bool(CKA_VERIFY, false);
         t.Bool(CKA_WRAP, false).Bool(CKA_UNWRAP, false).Bool(CKA_SENSITIVE, true).Bool(CKA_EXTRACTABLE, false);
         t.Text(CKA_LABEL, "des3").Bytes(CKA_ID, {0x0A}).Bytes(CKA_VALUE, Bytes(24, 0x5A));
         CK_OBJECT_HANDLE hKey = 0;
         const CK_RV rv = P11()->C_CreateObject(bed.hRo, t.data(), t.size(), &hKey);
         if (rv == CKR_OK) {
           EXPECT_EQ(P11()->C_DestroyObject(bed.hRo, hKey), CKR_OK);
         }
         return rv;
       }},
      {"a secret key of a type no mechanism takes", CKR_ATTRIBUTE_VALUE_INVALID, CKR_ATTRIBUTE_VALUE_INVALID,
       [](SBed& bed) {
         CP11Template t;
         t.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_AES).Bool(CKA_TOKEN, false);
         t.Bytes(CKA_VALUE, Bytes(16, 0x5A));
         CK_OBJECT_HANDLE hKey = 0;
         return P11()->C_CreateObject(bed.hRo, t.data(), t.size(), &hKey);
       }},
      // ---- session objects
      {"session objects of every kind in a read-only session", CKR_OK, CKR_OK,
       [](SBed& bed) {
         const auto handles = MakeSessionObjects(bed, bed.hRo);
         // Every session sees them; CKA_TOKEN tells them from the token's.
         EXPECT_EQ(Attribute(bed.hRw, handles[0], CKA_VALUE), (Bytes{'a', 'b', 'c'}));
         EXPECT_EQ(Attribute(bed.hRw, handles[1], CKA_TOKEN), Bytes{CK_FALSE});
         CP11Template sessionOnly;
         sessionOnly.Bool(CKA_TOKEN, false);
         const auto found = Find(bed.hRw, sessionOnly);
         EXPECT_EQ(std::set<CK_OBJECT_HANDLE>(found.begin(), found.end()),
                   std::set<CK_OBJECT_HANDLE>(handles.begin(), handles.end()));
         CP11Template byLabel;
         byLabel.Text(CKA_LABEL, "session").Ulong(CKA_CLASS, CKO_PUBLIC_KEY);
         EXPECT_EQ(Find(bed.hRo, byLabel), std::vector<CK_OBJECT_HANDLE>{handles[1]});
         CP11Template tokenOnly;
         tokenOnly.Bool(CKA_TOKEN, true);
         for (const CK_OBJECT_HANDLE h : Find(bed.hRw, tokenOnly)) EXPECT_EQ(Attribute(bed.hRw, h, CKA_TOKEN), Bytes{1});
         for (const CK_OBJECT_HANDLE h : handles) EXPECT_EQ(P11()->C_DestroyObject(bed.hRo, h), CKR_OK);
         EXPECT_EQ(P11()->C_GetAttributeValue(bed.hRw, handles[0], nullptr, 0), CKR_OBJECT_HANDLE_INVALID);
         return handles[2] != 0 ? CKR_OK : CKR_GENERAL_ERROR;
       }},
      {"a data object without CKA_TOKEN is a session object", CKR_OK, CKR_OK,
       [](SBed& bed) {
         CP11Template t;
         t.Ulong(CKA_CLASS, CKO_DATA).Text(CKA_VALUE, "x");
         CK_OBJECT_HANDLE h = 0;
         const CK_RV rv = Create(bed.hRo, t, &h);
         EXPECT_EQ(Attribute(bed.hRo, h, CKA_TOKEN), Bytes{CK_FALSE});
         EXPECT_EQ(P11()->C_DestroyObject(bed.hRo, h), CKR_OK);
         return rv;
       }},
      {"a session's objects go when it closes", CKR_OBJECT_HANDLE_INVALID, CKR_OBJECT_HANDLE_INVALID,
       [](SBed& bed) {
         const CK_SESSION_HANDLE h = OpenSession(bed.slot, kRo);
         const auto handles = MakeSessionObjects(bed, h);
         EXPECT_EQ(P11()->C_CloseSession(h), CKR_OK);
         CK_RV rv = CKR_OK;
         for (const CK_OBJECT_HANDLE hObject : handles) Attribute(bed.hRw, hObject, CKA_CLASS, &rv);
         CP11Template sessionOnly;
         sessionOnly.Bool(CKA_TOKEN, false);
         EXPECT_TRUE(Find(bed.hRw, sessionOnly).empty());
         return rv;
       }},
      {"C_CloseAllSessions takes every session object", CKR_OBJECT_HANDLE_INVALID, CKR_OBJECT_HANDLE_INVALID,
       [](SBed& bed) {
         const auto handles = MakeSessionObjects(bed, bed.hRw);
         EXPECT_EQ(P11()->C_CloseAllSessions(bed.slot), CKR_OK);
         bed.hRw = OpenSession(bed.slot, kRw);
         bed.hRo = OpenSession(bed.slot, kRo);
         EXPECT_EQ(LoginUser(bed.hRw), CKR_OK);
         CK_RV rv = CKR_OK;
         Attribute(bed.hRw, handles[0], CKA_CLASS, &rv);
         return rv;
       }},
      {"a private session object is seen only while the user is logged in", CKR_OBJECT_HANDLE_INVALID,
       CKR_OBJECT_HANDLE_INVALID,
       [](SBed& bed) {
         CP11Template t;
         t.Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, false).Bool(CKA_PRIVATE, true).Text(CKA_VALUE, "p");
         CK_OBJECT_HANDLE h = 0;
         EXPECT_EQ(Create(bed.hRo, t, &h), CKR_OK);
         EXPECT_EQ(P11()->C_Logout(bed.hRw), CKR_OK);
         CK_RV rv = CKR_OK;
         Attribute(bed.hRo, h, CKA_VALUE, &rv);
         CP11Template sessionOnly;
         sessionOnly.Bool(CKA_TOKEN, false);
         EXPECT_TRUE(Find(bed.hRo, sessionOnly).empty());
         EXPECT_EQ(Create(bed.hRo, t, &h), CKR_USER_NOT_LOGGED_IN);
         EXPECT_EQ(LoginUser(bed.hRw), CKR_OK);
         EXPECT_EQ(Attribute(bed.hRo, h, CKA_VALUE), Bytes{'p'});
         EXPECT_EQ(P11()->C_DestroyObject(bed.hRo, h), CKR_OK);
         return rv;
       }},
      {"a session public key verifies on the host", CKR_OK, CKR_OK,
       [](SBed& bed) {
         const auto handles = MakeSessionObjects(bed, bed.hRo);
         Bytes signature;
         EXPECT_EQ(SignMain(bed, &signature), CKR_OK);
         const CK_RV rv = Verify(bed, bed.hRo, handles[1], signature);
         signature[signature.size() / 2] ^= 0x40;
         EXPECT_EQ(Verify(bed, bed.hRo, handles[1], signature), CKR_SIGNATURE_INVALID);
         for (const CK_OBJECT_HANDLE h : handles) EXPECT_EQ(P11()->C_DestroyObject(bed.hRo, h), CKR_OK);
         return rv;
       }},
      {"a session object's label changes in a read-only session", CKR_OK, CKR_OK,
       [](SBed& bed) {
         const auto handles = MakeSessionObjects(bed, bed.hRo);
         CP11Template label;
         label.Text(CKA_LABEL, "renamed");
         const CK_RV rv = P11()->C_SetAttributeValue(bed.hRo, handles[0], label.data(), label.size());
         EXPECT_EQ(Attribute(bed.hRo, handles[0], CKA_LABEL), (Bytes{'r', 'e', 'n', 'a', 'm', 'e', 'd'}));
         for (const CK_OBJECT_HANDLE h : handles) EXPECT_EQ(P11()->C_DestroyObject(bed.hRo, h), CKR_OK);
         return rv;
       }},
      {"a secret key's value does not change", CKR_ATTRIBUTE_READ_ONLY, CKR_ATTRIBUTE_READ_ONLY,
       [](SBed& bed) {
         const auto handles = MakeSessionObjects(bed, bed.hRo);
         CP11Template value;
         value.Bytes(CKA_VALUE, Bytes(24, 0x11));
         const CK_RV rv = P11()->C_SetAttributeValue(bed.hRo, handles[2], value.data(), value.size());
         for (const CK_OBJECT_HANDLE h : handles) EXPECT_EQ(P11()->C_DestroyObject(bed.hRo, h), CKR_OK);
         return rv;
       }},
      {"a session data object with an attribute of another class", CKR_ATTRIBUTE_TYPE_INVALID,
       CKR_ATTRIBUTE_TYPE_INVALID,
       [](SBed& bed) {
         CP11Template t;
         t.Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, false).Bytes(CKA_MODULUS, {1, 2});
         CK_OBJECT_HANDLE h = 0;
         return Create(bed.hRo, t, &h);
       }},
      {"a certificate as a session object", CKR_ATTRIBUTE_VALUE_INVALID, CKR_ATTRIBUTE_VALUE_INVALID,
       [](SBed& bed) {
         CP11Template t;
         t.Ulong(CKA_CLASS, CKO_CERTIFICATE).Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509).Bool(CKA_TOKEN, false);
         t.Bytes(CKA_VALUE, ForeignCertificate());
         CK_OBJECT_HANDLE h = 0;
         return Create(bed.hRo, t, &h);
       }},
      // ---- every attribute of every class answered
      {"every attribute of a private key", CKR_OK, CKR_OK,
       [](SBed& bed) {
         return ReadEveryAttribute(bed.hRw, bed.main.hPri, CKO_PRIVATE_KEY,
                                   bed.family == EFamily::Rsa ? CKK_RSA : CKK_SM2);
       }},
      {"every attribute of a public key", CKR_OK, CKR_OK,
       [](SBed& bed) {
         return ReadEveryAttribute(bed.hRw, bed.main.hPub, CKO_PUBLIC_KEY,
                                   bed.family == EFamily::Rsa ? CKK_RSA : CKK_SM2);
       }},
      {"every attribute of a token data object", CKR_OK, CKR_OK,
       [](SBed& bed) {
         CP11Template t;
         t.Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Text(CKA_LABEL, "audit").Text(CKA_VALUE, "v");
         CK_OBJECT_HANDLE h = 0;
         EXPECT_EQ(Create(bed.hRw, t, &h), CKR_OK);
         const CK_RV rv = ReadEveryAttribute(bed.hRw, h, CKO_DATA, zimo::p11::kAnyKeyType);
         EXPECT_EQ(P11()->C_DestroyObject(bed.hRw, h), CKR_OK);
         return rv;
       }},
      {"every attribute of session objects", CKR_OK, CKR_OK,
       [](SBed& bed) {
         const auto handles = MakeSessionObjects(bed, bed.hRo);
         CK_RV rv = ReadEveryAttribute(bed.hRo, handles[0], CKO_DATA, zimo::p11::kAnyKeyType);
         if (rv == CKR_OK) {
           rv = ReadEveryAttribute(bed.hRo, handles[1], CKO_PUBLIC_KEY, bed.family == EFamily::Rsa ? CKK_RSA : CKK_SM2);
         }
         if (rv == CKR_OK) rv = ReadEveryAttribute(bed.hRo, handles[2], CKO_SECRET_KEY, CKK_DES3);
         for (const CK_OBJECT_HANDLE h : handles) EXPECT_EQ(P11()->C_DestroyObject(bed.hRo, h), CKR_OK);
         return rv;
       }},
      // ---- a key does what its usage attributes say
      {"decrypting with a signature key pair's private key", CKR_KEY_FUNCTION_NOT_PERMITTED,
       CKR_KEY_FUNCTION_NOT_PERMITTED,
       [](SBed& bed) {
         const SPair pair = GenerateWithId(bed, {0x0D}, true);
         EXPECT_FALSE(BoolOf(bed.hRw, pair.hPri, CKA_DECRYPT));
         CK_MECHANISM mechanism{bed.family == EFamily::Rsa ? CKM_RSA_PKCS : CKM_SM2_CRYPT, nullptr, 0};
         const CK_RV rv = P11()->C_DecryptInit(bed.hRw, &mechanism, pair.hPri);
         EXPECT_FALSE(BoolOf(bed.hRw, pair.hPub, CKA_ENCRYPT));
         EXPECT_EQ(P11()->C_EncryptInit(bed.hRw, &mechanism, pair.hPub), CKR_KEY_FUNCTION_NOT_PERMITTED);
         EXPECT_EQ(P11()->C_DestroyObject(bed.hRw, pair.hPri), CKR_OK);
         return rv;
       }},
      {"encrypting with a secret key whose CKA_ENCRYPT is false", CKR_KEY_FUNCTION_NOT_PERMITTED,
       CKR_KEY_FUNCTION_NOT_PERMITTED,
       [](SBed& bed) {
         CP11Template t;
         t.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_DES).Bool(CKA_ENCRYPT, false);
         t.Bytes(CKA_VALUE, Bytes(8, 0x2B));
         CK_OBJECT_HANDLE h = 0;
         EXPECT_EQ(Create(bed.hRo, t, &h), CKR_OK);
         CK_MECHANISM mechanism{CKM_DES_ECB, nullptr, 0};
         const CK_RV rv = P11()->C_EncryptInit(bed.hRo, &mechanism, h);
         EXPECT_EQ(P11()->C_DecryptInit(bed.hRo, &mechanism, h), CKR_OK);
         EXPECT_EQ(P11()->C_DestroyObject(bed.hRo, h), CKR_OK);
         return rv;
       }},
      // ---- verification is single-part: the multi-part calls are refused
      // and end the operation, so a fallback to C_Verify can begin again
      {"a refused C_VerifyUpdate or C_VerifyFinal ends the verification", CKR_OK, CKR_OK,
       [](SBed& bed) {
         CK_MECHANISM mechanism = SignMechanism(bed.family);
         BYTE rgbSig[256];
         CK_ULONG ulSig = sizeof(rgbSig);
         EXPECT_EQ(P11()->C_SignInit(bed.hRw, &mechanism, bed.main.hPri), CKR_OK);
         EXPECT_EQ(P11()->C_Sign(bed.hRw, g_rgbData, sizeof(g_rgbData), rgbSig, &ulSig), CKR_OK);
         const struct {
           const char* pszCall;
           std::function<CK_RV(CK_SESSION_HANDLE)> call;
         } kRefused[] = {
             {"C_VerifyUpdate", [](CK_SESSION_HANDLE h) { return P11()->C_VerifyUpdate(h, g_rgbData, 3); }},
             {"C_VerifyFinal", [&](CK_SESSION_HANDLE h) { return P11()->C_VerifyFinal(h, rgbSig, ulSig); }},
         };
         CK_RV rv = CKR_OK;
         for (const auto& refused : kRefused) {
           SCOPED_TRACE(refused.pszCall);
           EXPECT_EQ(P11()->C_VerifyInit(bed.hRo, &mechanism, bed.main.hPub), CKR_OK);
           EXPECT_EQ(refused.call(bed.hRo), CKR_FUNCTION_NOT_SUPPORTED);
           EXPECT_EQ(refused.call(bed.hRo), CKR_FUNCTION_NOT_SUPPORTED);
           EXPECT_EQ(P11()->C_VerifyInit(bed.hRo, &mechanism, bed.main.hPub), CKR_OK) << "the refusal ended it";
           const CK_RV rvVerify = P11()->C_Verify(bed.hRo, g_rgbData, sizeof(g_rgbData), rgbSig, ulSig);
           if (rv == CKR_OK) rv = rvVerify;
         }
         // Refused alike for a handle that names no session.
         EXPECT_EQ(P11()->C_VerifyUpdate(0, g_rgbData, 3), CKR_FUNCTION_NOT_SUPPORTED);
         return rv;
       }},
      // ---- a public key has the attributes of its own algorithm only
      {"a public key's attributes of the other algorithm", CKR_ATTRIBUTE_TYPE_INVALID, CKR_ATTRIBUTE_TYPE_INVALID,
       [](SBed& bed) {
         const std::vector<CK_ATTRIBUTE_TYPE> others =
             bed.family == EFamily::Sm2
                 ? std::vector<CK_ATTRIBUTE_TYPE>{CKA_MODULUS, CKA_MODULUS_BITS, CKA_PUBLIC_EXPONENT}
                 : std::vector<CK_ATTRIBUTE_TYPE>{CKA_SM2_X, CKA_SM2_Y, CKA_SM2_CURVE_NAME, CKA_SM2_BITS_LENGTH};
         const Bytes id = Attribute(bed.hRw, bed.main.hPub, CKA_ID);
         EXPECT_FALSE(id.empty());
         CK_RV rvLast = CKR_OK;
         for (const CK_ATTRIBUTE_TYPE type : others) {
           SCOPED_TRACE(type);
           CK_ATTRIBUTE attr{type, nullptr, 0};
           rvLast = P11()->C_GetAttributeValue(bed.hRw, bed.main.hPub, &attr, 1);
           EXPECT_EQ(attr.ulValueLen, CK_UNAVAILABLE_INFORMATION);
           // A search for the empty value finds neither key of the pair.
           CP11Template t;
           t.Bytes(CKA_ID, id).Bytes(type, {});
           EXPECT_TRUE(Find(bed.hRw, t).empty());
           EXPECT_EQ(rvLast, CKR_ATTRIBUTE_TYPE_INVALID);
         }
         return rvLast;
       }},
      // ---- the modulus size is a public key's: a search by it with the
      // pair's id finds the public key alone
      {"an RSA private key has no CKA_MODULUS_BITS", kNotHere, CKR_ATTRIBUTE_TYPE_INVALID,
       [](SBed& bed) {
         CK_ULONG ulBits = 0;
         CK_ATTRIBUTE attr{CKA_MODULUS_BITS, &ulBits, sizeof(ulBits)};
         const CK_RV rv = P11()->C_GetAttributeValue(bed.hRw, bed.main.hPri, &attr, 1);
         EXPECT_EQ(attr.ulValueLen, CK_UNAVAILABLE_INFORMATION);
         CP11Template t;
         t.Bytes(CKA_ID, {0x01}).Ulong(CKA_MODULUS_BITS, 1024);
         EXPECT_EQ(Find(bed.hRw, t), std::vector<CK_OBJECT_HANDLE>({bed.main.hPub}));
         return rv;
       }},
      // ---- the token holds four data objects
      {"a fifth token data object", CKR_DEVICE_MEMORY, CKR_DEVICE_MEMORY,
       [](SBed& bed) {
         std::vector<CK_OBJECT_HANDLE> made;
         CK_RV rv = CKR_OK;
         for (int i = 0; i < 5 && rv == CKR_OK; ++i) {
           CP11Template t;
           t.Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Text(CKA_LABEL, "full-" + std::to_string(i));
           t.Text(CKA_VALUE, "v");
           CK_OBJECT_HANDLE h = 0;
           rv = Create(bed.hRw, t, &h);
           if (rv == CKR_OK) made.push_back(h);
         }
         CP11Template tokenData;
         tokenData.Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true);
         EXPECT_EQ(Find(bed.hRw, tokenData).size(), 4u) << "nothing of the refused one was kept";
         for (const CK_OBJECT_HANDLE h : made) EXPECT_EQ(P11()->C_DestroyObject(bed.hRw, h), CKR_OK);
         return rv;
       }},
      // ---- searches match every entry exactly
      {"C_FindObjects finds only objects with every template value", CKR_OK, CKR_OK,
       [](SBed& bed) {
         const SPair second = GenerateWithId(bed, {0x0F});
         EXPECT_EQ(second.rv, CKR_OK);
         CP11Template sessionData;
         sessionData.Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, false).Text(CKA_LABEL, "session");
         sessionData.Text(CKA_VALUE, "abc");
         CK_OBJECT_HANDLE hSessionData = 0;
         EXPECT_EQ(Create(bed.hRo, sessionData, &hSessionData), CKR_OK);
         CK_OBJECT_HANDLE rghTokenData[2] = {};
         for (int i = 0; i < 2; ++i) {
           CP11Template t;
           t.Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Text(CKA_LABEL, "tok-" + std::to_string(i));
           t.Text(CKA_VALUE, "value-" + std::to_string(i));
           EXPECT_EQ(Create(bed.hRw, t, &rghTokenData[i]), CKR_OK);
         }
         const std::set<CK_OBJECT_HANDLE> privateKeys = {bed.main.hPri, second.hPri};
         const std::set<CK_OBJECT_HANDLE> publicKeys = {bed.main.hPub, second.hPub};
         using Found = std::set<CK_OBJECT_HANDLE>;
         struct SCase {
           const char* pszWhat;
           std::function<void(CP11Template&)> fill;
           std::function<void(const Found&)> check;  // beyond the read-out's answer
         };
         const SCase cases[] = {
             {"a data object's value", [](CP11Template& t) { t.Text(CKA_VALUE, "abc"); },
              [&](const Found& f) { EXPECT_EQ(f, Found{hSessionData}); }},
             {"a token data object's value", [](CP11Template& t) { t.Text(CKA_VALUE, "value-1"); },
              [&](const Found& f) { EXPECT_EQ(f, Found{rghTokenData[1]}); }},
             {"a certificate's issuer and serial number without a class",
              [](CP11Template& t) { t.Bytes(CKA_ISSUER, {0x30, 0x00}).Bytes(CKA_SERIAL_NUMBER, {0x02, 0x01, 0x07}); },
              [](const Found& f) { EXPECT_TRUE(f.empty()); }},
             {"an empty label", [](CP11Template& t) { t.Text(CKA_LABEL, ""); },
              [&](const Found& f) {
                for (const CK_OBJECT_HANDLE h : f) EXPECT_EQ(ClassOf(bed.hRw, h), CKO_DATA);
              }},
             {"a key's usage", [](CP11Template& t) { t.Bool(CKA_SIGN, true); },
              [&](const Found& f) {
                for (const CK_OBJECT_HANDLE h : privateKeys) EXPECT_EQ(f.count(h), 1u);
                for (const CK_OBJECT_HANDLE h : f) EXPECT_EQ(ClassOf(bed.hRw, h), CKO_PRIVATE_KEY);
              }},
             {"a public key's usage", [](CP11Template& t) { t.Bool(CKA_VERIFY, true); },
              [&](const Found& f) {
                for (const CK_OBJECT_HANDLE h : publicKeys) EXPECT_EQ(f.count(h), 1u);
                for (const CK_OBJECT_HANDLE h : privateKeys) EXPECT_EQ(f.count(h), 0u);
              }},
             {"an attribute type no object has",
              [](CP11Template& t) { t.Bytes(static_cast<CK_ATTRIBUTE_TYPE>(0x7FFFFF00), {1}); },
              [](const Found& f) { EXPECT_TRUE(f.empty()); }},
             {"a private key's secret part", [&](CP11Template& t) {
                t.Bytes(bed.family == EFamily::Rsa ? CKA_PRIVATE_EXPONENT : CKA_SM2_D, Bytes(32, 0));
              },
              [](const Found& f) { EXPECT_TRUE(f.empty()); }},
             {"a label and a value of another object",
              [](CP11Template& t) { t.Text(CKA_LABEL, "tok-0").Text(CKA_VALUE, "value-1"); },
              [](const Found& f) { EXPECT_TRUE(f.empty()); }},
         };
         for (const SCase& c : cases) {
           SCOPED_TRACE(c.pszWhat);
           CP11Template t;
           c.fill(t);
           const auto found = Find(bed.hRw, t);
           const Found set(found.begin(), found.end());
           EXPECT_EQ(set.size(), found.size());
           EXPECT_EQ(set, MatchingByReadOut(bed.hRw, t));
           c.check(set);
         }
         EXPECT_EQ(P11()->C_DestroyObject(bed.hRo, hSessionData), CKR_OK);
         for (const CK_OBJECT_HANDLE h : rghTokenData) EXPECT_EQ(P11()->C_DestroyObject(bed.hRw, h), CKR_OK);
         EXPECT_EQ(P11()->C_DestroyObject(bed.hRw, second.hPri), CKR_OK);
         return CKR_OK;
       }},
      // ---- private objects after C_Logout
      {"a private key's handle after C_Logout", CKR_KEY_HANDLE_INVALID, CKR_KEY_HANDLE_INVALID,
       [](SBed& bed) {
         const SPair pair = GenerateWithId(bed, {0x10});
         EXPECT_EQ(pair.rv, CKR_OK);
         // A signature begun before the logout ends with it.
         CK_MECHANISM sign = SignMechanism(bed.family);
         EXPECT_EQ(P11()->C_SignInit(bed.hRo, &sign, pair.hPri), CKR_OK);
         EXPECT_EQ(P11()->C_Logout(bed.hRw), CKR_OK);
         CK_SESSION_INFO info{};
         EXPECT_EQ(P11()->C_GetSessionInfo(bed.hRw, &info), CKR_OK);
         EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
         EXPECT_EQ(P11()->C_SignUpdate(bed.hRo, g_rgbData, sizeof(g_rgbData)), CKR_OPERATION_NOT_INITIALIZED);
         const CK_RV rv = P11()->C_SignInit(bed.hRw, &sign, pair.hPri);
         CK_MECHANISM decrypt{bed.family == EFamily::Rsa ? CKM_RSA_PKCS : CKM_SM2_CRYPT, nullptr, 0};
         EXPECT_EQ(P11()->C_DecryptInit(bed.hRw, &decrypt, pair.hPri), CKR_KEY_HANDLE_INVALID);
         CK_RV rvRead = CKR_OK;
         Attribute(bed.hRw, pair.hPri, CKA_LABEL, &rvRead);
         EXPECT_EQ(rvRead, CKR_OBJECT_HANDLE_INVALID);
         EXPECT_EQ(P11()->C_DestroyObject(bed.hRw, pair.hPri), CKR_OBJECT_HANDLE_INVALID);
         // Its public key stays a public object.
         EXPECT_EQ(Attribute(bed.hRw, pair.hPub, CKA_ID), Bytes{0x10});
         // The same handle works again after a login.
         EXPECT_EQ(LoginUser(bed.hRw), CKR_OK);
         EXPECT_EQ(P11()->C_SignInit(bed.hRw, &sign, pair.hPri), CKR_OK);
         BYTE rgbSig[256];
         CK_ULONG ulSig = sizeof(rgbSig);
         EXPECT_EQ(P11()->C_Sign(bed.hRw, g_rgbData, sizeof(g_rgbData), rgbSig, &ulSig), CKR_OK);
         EXPECT_EQ(P11()->C_DestroyObject(bed.hRw, pair.hPri), CKR_OK);
         return rv;
       }},
      // ---- what the public-key ciphers take
      {"CKM_RSA_PKCS C_Encrypt of a whole modulus", kNotHere, CKR_DATA_LEN_RANGE,
       [](SBed& bed) {
         CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
         EXPECT_EQ(P11()->C_EncryptInit(bed.hRw, &mechanism, bed.main.hPub), CKR_OK);
         BYTE rgbPlain[128] = {0x00, 0x42};
         BYTE rgbOut[256];
         CK_ULONG ulOut = sizeof(rgbOut);
         const CK_RV rv = P11()->C_Encrypt(bed.hRw, rgbPlain, sizeof(rgbPlain), rgbOut, &ulOut);
         // k - 11 bytes are padded and come back through the token.
         EXPECT_EQ(P11()->C_EncryptInit(bed.hRw, &mechanism, bed.main.hPub), CKR_OK);
         ulOut = sizeof(rgbOut);
         EXPECT_EQ(P11()->C_Encrypt(bed.hRw, rgbPlain, 117, rgbOut, &ulOut), CKR_OK);
         EXPECT_EQ(P11()->C_DecryptInit(bed.hRw, &mechanism, bed.main.hPri), CKR_OK);
         BYTE rgbBack[256];
         CK_ULONG ulBack = sizeof(rgbBack);
         EXPECT_EQ(P11()->C_Decrypt(bed.hRw, rgbOut, ulOut, rgbBack, &ulBack), CKR_OK);
         EXPECT_EQ(Bytes(rgbBack, rgbBack + ulBack), Bytes(rgbPlain, rgbPlain + 117));
         return rv;
       }},
      {"SM2 plain texts up to what the token deciphers", CKR_DATA_LEN_RANGE, kNotHere,
       [](SBed& bed) {
         CK_MECHANISM mechanism{CKM_SM2_CRYPT, nullptr, 0};
         Bytes plain(204);
         for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<BYTE>(i * 7 + 1);
         Bytes cipher(512);
         CK_ULONG ulCipher = static_cast<CK_ULONG>(cipher.size());
         // 203 bytes: a 300-byte cipher text, deciphered on the token.
         EXPECT_EQ(P11()->C_EncryptInit(bed.hRw, &mechanism, bed.main.hPub), CKR_OK);
         EXPECT_EQ(P11()->C_Encrypt(bed.hRw, plain.data(), 203, cipher.data(), &ulCipher), CKR_OK);
         EXPECT_EQ(ulCipher, 300u);
         Bytes back(512);
         CK_ULONG ulBack = static_cast<CK_ULONG>(back.size());
         EXPECT_EQ(P11()->C_DecryptInit(bed.hRw, &mechanism, bed.main.hPri), CKR_OK);
         EXPECT_EQ(P11()->C_Decrypt(bed.hRw, cipher.data(), ulCipher, back.data(), &ulBack), CKR_OK);
         EXPECT_EQ(Bytes(back.begin(), back.begin() + ulBack), Bytes(plain.begin(), plain.begin() + 203));
         // A longer cipher text is one the token cannot take.
         cipher.resize(ulCipher);
         cipher.push_back(0x5A);
         ulBack = static_cast<CK_ULONG>(back.size());
         EXPECT_EQ(P11()->C_DecryptInit(bed.hRw, &mechanism, bed.main.hPri), CKR_OK);
         EXPECT_EQ(P11()->C_Decrypt(bed.hRw, cipher.data(), static_cast<CK_ULONG>(cipher.size()), back.data(), &ulBack),
                   CKR_ENCRYPTED_DATA_LEN_RANGE);
         EXPECT_EQ(P11()->C_EncryptInit(bed.hRw, &mechanism, bed.main.hPub), CKR_OK);
         cipher.assign(512, 0);
         ulCipher = static_cast<CK_ULONG>(cipher.size());
         return P11()->C_Encrypt(bed.hRw, plain.data(), 204, cipher.data(), &ulCipher);
       }},
      // ---- one operation of a kind at a time
      {"C_DigestInit while a digest runs", CKR_OPERATION_ACTIVE, CKR_OPERATION_ACTIVE,
       [](SBed& bed) {
         EXPECT_EQ(DigestInit(bed.hRo), CKR_OK);
         const CK_RV rv = DigestInit(bed.hRo);
         // The running digest goes on.
         BYTE rgb[32];
         EXPECT_EQ(Digest(bed.hRo, rgb, sizeof(rgb)), CKR_OK);
         EXPECT_EQ(DigestInit(bed.hRo), CKR_OK);
         EXPECT_EQ(Digest(bed.hRo, rgb, sizeof(rgb)), CKR_OK);
         return rv;
       }},
      {"C_SignInit while a signature runs", CKR_OPERATION_ACTIVE, CKR_OPERATION_ACTIVE,
       [](SBed& bed) {
         CK_MECHANISM mechanism = SignMechanism(bed.family);
         EXPECT_EQ(P11()->C_SignInit(bed.hRw, &mechanism, bed.main.hPri), CKR_OK);
         const CK_RV rv = P11()->C_SignInit(bed.hRw, &mechanism, bed.main.hPri);
         BYTE rgbSig[256];
         CK_ULONG ulSig = sizeof(rgbSig);
         EXPECT_EQ(P11()->C_Sign(bed.hRw, g_rgbData, sizeof(g_rgbData), rgbSig, &ulSig), CKR_OK);
         return rv;
       }},
      {"C_EncryptInit while an encryption runs", CKR_OPERATION_ACTIVE, CKR_OPERATION_ACTIVE,
       [](SBed& bed) {
         CK_MECHANISM mechanism{bed.family == EFamily::Rsa ? CKM_RSA_PKCS : CKM_SM2_CRYPT, nullptr, 0};
         EXPECT_EQ(P11()->C_EncryptInit(bed.hRw, &mechanism, bed.main.hPub), CKR_OK);
         const CK_RV rv = P11()->C_EncryptInit(bed.hRw, &mechanism, bed.main.hPub);
         BYTE rgbOut[256];
         CK_ULONG ulOut = sizeof(rgbOut);
         EXPECT_EQ(P11()->C_Encrypt(bed.hRw, g_rgbData, sizeof(g_rgbData), rgbOut, &ulOut), CKR_OK);
         return rv;
       }},
      {"a key of another type than the mechanism's", CKR_KEY_TYPE_INCONSISTENT, CKR_KEY_TYPE_INCONSISTENT,
       [](SBed& bed) {
         CK_MECHANISM other{bed.family == EFamily::Rsa ? CKM_SM2_SM3_SIGN : CKM_SHA256_RSA_PKCS, nullptr, 0};
         EXPECT_EQ(P11()->C_SignInit(bed.hRw, &other, bed.main.hPri), CKR_KEY_TYPE_INCONSISTENT);
         CK_MECHANISM des{CKM_DES_ECB, nullptr, 0};
         return P11()->C_EncryptInit(bed.hRw, &des, bed.main.hPub);
       }},
      {"CKM_RC4 key sizes in bits", CKR_OK, CKR_OK,
       [](SBed& bed) {
         CK_MECHANISM_INFO info{};
         const CK_RV rv = P11()->C_GetMechanismInfo(bed.slot, CKM_RC4, &info);
         EXPECT_EQ(info.ulMinKeySize, 128u);
         EXPECT_EQ(info.ulMaxKeySize, 128u);
         return rv;
       }},
      {"C_GetMechanismList with a short list", CKR_BUFFER_TOO_SMALL, CKR_BUFFER_TOO_SMALL,
       [](SBed& bed) {
         CK_ULONG ulCount = 0;
         EXPECT_EQ(P11()->C_GetMechanismList(bed.slot, nullptr, &ulCount), CKR_OK);
         CK_MECHANISM_TYPE type = 0;
         CK_ULONG ulShort = 1;
         const CK_RV rv = P11()->C_GetMechanismList(bed.slot, &type, &ulShort);
         EXPECT_EQ(ulShort, ulCount);
         CK_ULONG ulBadSlot = 0;
         EXPECT_EQ(P11()->C_GetMechanismList(0x7777, nullptr, &ulBadSlot), CKR_SLOT_ID_INVALID);
         EXPECT_EQ(ulBadSlot, ulCount);
         return rv;
       }},
      {"C_OpenSession with an application pointer and a callback", CKR_OK, CKR_OK,
       [](SBed& bed) {
         static int s_nApplication = 0;
         const CK_NOTIFY notify = [](CK_SESSION_HANDLE, CK_NOTIFICATION, CK_VOID_PTR) -> CK_RV { return CKR_OK; };
         CK_SESSION_HANDLE h = 0;
         const CK_RV rv = P11()->C_OpenSession(bed.slot, kRo, &s_nApplication, notify, &h);
         if (rv == CKR_OK) {
           EXPECT_EQ(P11()->C_CloseSession(h), CKR_OK);
         }
         return rv;
       }},
      // ---- destruction
      // CKR_ACTION_PROHIBITED is v2.40's: a v2.20 client cannot read it.
      {"destroying a public key beside its private key", CKR_FUNCTION_FAILED, CKR_FUNCTION_FAILED,
       [](SBed& bed) {
         const SPair pair = GenerateWithId(bed, {0x0B});
         const CK_RV rv = P11()->C_DestroyObject(bed.hRw, pair.hPub);
         CP11Template byId;
         byId.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Bytes(CKA_ID, {0x0B});
         EXPECT_EQ(Find(bed.hRw, byId).size(), 1u);
         EXPECT_EQ(P11()->C_DestroyObject(bed.hRw, pair.hPri), CKR_OK);
         return rv;
       }},
      {"destroying the private key takes its container", CKR_OK, CKR_OK,
       [](SBed& bed) {
         const SPair pair = GenerateWithId(bed, {0x0C});
         const CK_RV rv = P11()->C_DestroyObject(bed.hRw, pair.hPri);
         CP11Template byId;
         byId.Bytes(CKA_ID, {0x0C});
         EXPECT_TRUE(Find(bed.hRw, byId).empty());
         return rv;
       }},
      // ---- the user PIN
      {"C_SetPIN in a read-only session", CKR_SESSION_READ_ONLY, CKR_SESSION_READ_ONLY,
       [](SBed& bed) { return SetPin(bed.hRo, kUserPin, kNewPin); }},
      {"C_SetPIN to the default PIN", CKR_PIN_INVALID, CKR_PIN_INVALID,
       [](SBed& bed) { return SetPin(bed.hRw, kUserPin, kUserPin); }},
      {"C_SetPIN to a PIN with a character other than letters and digits", CKR_PIN_INVALID, CKR_PIN_INVALID,
       [](SBed& bed) { return SetPin(bed.hRw, kUserPin, "abc-12345"); }},
      {"C_SetPIN to a PIN of 5 characters", CKR_PIN_LEN_RANGE, CKR_PIN_LEN_RANGE,
       [](SBed& bed) { return SetPin(bed.hRw, kUserPin, "a1b2c"); }},
      {"C_SetPIN with a wrong current PIN", CKR_PIN_INCORRECT, CKR_PIN_INCORRECT,
       [](SBed& bed) { return SetPin(bed.hRw, "555555", kNewPin); }},
      {"C_SetPIN of the default PIN", CKR_OK, CKR_OK,
       [](SBed& bed) {
         CK_TOKEN_INFO info{};
         EXPECT_EQ(P11()->C_GetTokenInfo(bed.slot, &info), CKR_OK);
         EXPECT_NE(info.flags & CKF_USER_PIN_TO_BE_CHANGED, 0u);
         const CK_RV rv = SetPin(bed.hRw, kUserPin, kNewPin);
         EXPECT_EQ(P11()->C_GetTokenInfo(bed.slot, &info), CKR_OK);
         EXPECT_EQ(info.flags & CKF_USER_PIN_TO_BE_CHANGED, 0u);
         // The new PIN is the one the token takes now.
         EXPECT_EQ(P11()->C_Logout(bed.hRw), CKR_OK);
         EXPECT_EQ(P11()->C_Login(bed.hRw, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kNewPin)),
                                  sizeof(kNewPin) - 1),
                   CKR_OK);
         return rv;
       }},
  };
  return rows;
}

class Conformance : public CModuleTest, public ::testing::WithParamInterface<EFamily> {
 protected:
  // Token dwToken opened through the device library, as another program
  // would, with the user PIN verified; null (and the test failed) when not.
  static IDeviceOperator* OpenAsAnotherProgram(std::uint32_t dwToken) {
    const auto tokens = s_pServer->ListTokens();
    EXPECT_TRUE(tokens.has_value());
    if (!tokens) return nullptr;
    std::string strPath;
    for (const auto& entry : *tokens) {
      if (entry.dwIndex == dwToken) strPath = entry.strDevicePath;
    }
    IDeviceOperator* pDev = nullptr;
    EXPECT_EQ(OpenDevice(2, strPath.c_str(), 0, &pDev), ZI_ERR_OK);
    if (pDev == nullptr) return nullptr;
    EXPECT_EQ(VerifyPIN(pDev, 1, kUserPin, static_cast<BYTE>(std::strlen(kUserPin))), ZI_ERR_OK);
    return pDev;
  }
};

TEST_P(Conformance, EachBehaviourAnswersTheStandardCode) {
  RegisterTraceSecretText(kNewPin, "new user PIN");
  SBed bed;
  bed.family = GetParam();
  zimo::sim::SSimTokenIdentity identity = Identity(bed.family == EFamily::Sm2 ? ZI_ALG_SM4 : ZI_ALG_3DES_2KEY);
  AddToken(identity);
  const std::vector<CK_SLOT_ID> slots = InitAndSlots();
  ASSERT_EQ(slots.size(), 1u);
  bed.slot = slots[0];
  bed.hRw = Open(bed.slot, kRw);
  bed.hRo = Open(bed.slot, kRo);
  ASSERT_EQ(Login(bed.hRw), CKR_OK);
  for (const SRow& row : Rows()) {
    const CK_RV rvExpected = bed.family == EFamily::Sm2 ? row.rvSm2 : row.rvRsa;
    if (rvExpected == kNotHere) continue;
    SCOPED_TRACE(row.pszName);
    EXPECT_EQ(row.run(bed), rvExpected) << row.pszName;
  }
}

// ---------------------------------------------------------------- CKM_RSA_PKCS

// CKM_RSA_PKCS signs any input of at most k - 11 bytes as it stands (a
// DigestInfo as the standard signature of its digest), and C_Verify checks
// the same on the host; OpenSSL checks every signature.
TEST_P(Conformance, RsaPkcsSignsAndVerifiesInputsOfUpToKMinus11Bytes) {
  if (GetParam() != EFamily::Rsa) GTEST_SKIP() << "an RSA mechanism";
  AddToken(Identity(ZI_ALG_3DES_2KEY));
  const std::vector<CK_SLOT_ID> slots = InitAndSlots();
  ASSERT_EQ(slots.size(), 1u);
  const CK_SESSION_HANDLE h = Open(slots[0], kRw);
  ASSERT_EQ(Login(h), CKR_OK);
  for (const CK_ULONG ulBits : {1024ul, 2048ul}) {
    SCOPED_TRACE(ulBits);
    CP11Template pub, pri;
    pub.Bool(CKA_TOKEN, true).Bool(CKA_VERIFY, true).Ulong(CKA_MODULUS_BITS, ulBits);
    pub.Bytes(CKA_PUBLIC_EXPONENT, {1, 0, 1});
    pri.Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true).Bool(CKA_SIGN, true);
    CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE hPub = 0, hPri = 0;
    ASSERT_EQ(P11()->C_GenerateKeyPair(h, &gen, pub.data(), pub.size(), pri.data(), pri.size(), &hPub, &hPri),
              CKR_OK);
    EVP_PKEY* pKey = OsslPublicKey(h, hPub);
    ASSERT_NE(pKey, nullptr);
    const std::size_t k = ulBits / 8;
    const struct {
      std::size_t nLen;
      CK_RV rv;
    } kLengths[] = {{1, CKR_OK}, {31, CKR_OK}, {32, CKR_OK}, {k - 11, CKR_OK}, {k - 10, CKR_DATA_LEN_RANGE}};
    for (const auto& c : kLengths) {
      SCOPED_TRACE(c.nLen);
      Bytes input(c.nLen);
      for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<BYTE>(0xA5 ^ (i * 29));
      Bytes sig;
      EXPECT_EQ(SignRaw(h, hPri, input, &sig), c.rv);
      if (c.rv != CKR_OK) {
        EXPECT_EQ(VerifyRaw(h, hPub, input, Bytes(k, 0x11)), c.rv);
        continue;
      }
      ASSERT_EQ(sig.size(), k);
      EXPECT_TRUE(OsslVerifiesPkcs1(pKey, nullptr, input, sig));
      EXPECT_EQ(VerifyRaw(h, hPub, input, sig), CKR_OK);
      Bytes bad = sig;
      bad[k / 2] ^= 0x08;
      EXPECT_EQ(VerifyRaw(h, hPub, input, bad), CKR_SIGNATURE_INVALID);
    }
    // A SHA-256 DigestInfo: the standard signature of the digest, and the
    // bare digest signed as it stands.
    const Bytes digest = OsslDigest("SHA256", Bytes(g_rgbData, g_rgbData + sizeof(g_rgbData)));
    Bytes info = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                  0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    info.insert(info.end(), digest.begin(), digest.end());
    Bytes fromInfo, bare;
    ASSERT_EQ(SignRaw(h, hPri, info, &fromInfo), CKR_OK);
    EXPECT_TRUE(OsslVerifiesPkcs1(pKey, EVP_sha256(), digest, fromInfo));
    EXPECT_TRUE(OsslVerifiesPkcs1(pKey, nullptr, info, fromInfo));
    ASSERT_EQ(SignRaw(h, hPri, digest, &bare), CKR_OK);
    EXPECT_TRUE(OsslVerifiesPkcs1(pKey, nullptr, digest, bare));
    EXPECT_EQ(VerifyRaw(h, hPub, digest, fromInfo), CKR_SIGNATURE_INVALID);
    EVP_PKEY_free(pKey);
    EXPECT_EQ(P11()->C_DestroyObject(h, hPri), CKR_OK);
  }
}

// Every RSA signature mechanism the slot lists, found in the list and not
// named here: C_Sign's output of each checked by OpenSSL against what the
// mechanism means (SignOracleOf), single-part and multi-part alike, so a
// mechanism whose DigestInfo or hash is wrong fails, and so does one the
// oracle does not know.
TEST_P(Conformance, EveryRsaSignatureMechanismVerifiesInOpenSsl) {
  if (GetParam() != EFamily::Rsa) GTEST_SKIP() << "RSA mechanisms";
  AddToken(Identity(ZI_ALG_3DES_2KEY));
  const std::vector<CK_SLOT_ID> slots = InitAndSlots();
  ASSERT_EQ(slots.size(), 1u);
  const CK_SESSION_HANDLE h = Open(slots[0], kRw);
  ASSERT_EQ(Login(h), CKR_OK);
  CP11Template pub, pri;
  pub.Bool(CKA_TOKEN, true).Bool(CKA_VERIFY, true).Ulong(CKA_MODULUS_BITS, 2048);
  pub.Bytes(CKA_PUBLIC_EXPONENT, {1, 0, 1});
  pri.Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true).Bool(CKA_SIGN, true);
  CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE hPub = 0, hPri = 0;
  ASSERT_EQ(P11()->C_GenerateKeyPair(h, &gen, pub.data(), pub.size(), pri.data(), pri.size(), &hPub, &hPri), CKR_OK);
  EVP_PKEY* pKey = OsslPublicKey(h, hPub);
  ASSERT_NE(pKey, nullptr);

  CK_ULONG ulCount = 0;
  ASSERT_EQ(P11()->C_GetMechanismList(slots[0], nullptr, &ulCount), CKR_OK);
  std::vector<CK_MECHANISM_TYPE> mechanisms(ulCount);
  ASSERT_EQ(P11()->C_GetMechanismList(slots[0], mechanisms.data(), &ulCount), CKR_OK);
  Bytes msg(300);
  for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<BYTE>(0x3C ^ (i * 13));
  int nChecked = 0;
  for (const CK_MECHANISM_TYPE ulMechanism : mechanisms) {
    CK_MECHANISM_INFO info{};
    ASSERT_EQ(P11()->C_GetMechanismInfo(slots[0], ulMechanism, &info), CKR_OK);
    if ((info.flags & CKF_SIGN) == 0) continue;
    SCOPED_TRACE(ulMechanism);
    const std::optional<SSignOracle> oracle = SignOracleOf(ulMechanism);
    ASSERT_TRUE(oracle.has_value()) << "a signature mechanism SignOracleOf does not know: write what it signs there";
    // CKM_RSA_PKCS signs its input as it stands: its own test above.
    if (!oracle->bRsa || oracle->input == ESignInput::AsItStands) continue;
    Bytes expected;  // the block's content OpenSSL checks raw, or the digest in its DigestInfo
    if (oracle->input == ESignInput::Sha1Md5) {
      expected = OsslDigest("SHA1", msg);
      const Bytes md5 = OsslDigest("MD5", msg);
      expected.insert(expected.end(), md5.begin(), md5.end());
    } else {
      expected = OsslDigest(oracle->pszDigest, msg);
    }
    EVP_MD* pMd = oracle->input == ESignInput::DigestInfo ? EVP_MD_fetch(nullptr, oracle->pszDigest, nullptr) : nullptr;
    CK_MECHANISM mechanism{ulMechanism, nullptr, 0};
    Bytes single(512), multi(512);
    CK_ULONG ulSingle = static_cast<CK_ULONG>(single.size()), ulMulti = static_cast<CK_ULONG>(multi.size());
    ASSERT_EQ(P11()->C_SignInit(h, &mechanism, hPri), CKR_OK);
    ASSERT_EQ(P11()->C_Sign(h, const_cast<BYTE*>(msg.data()), static_cast<CK_ULONG>(msg.size()), single.data(),
                            &ulSingle),
              CKR_OK);
    single.resize(ulSingle);
    ASSERT_EQ(P11()->C_SignInit(h, &mechanism, hPri), CKR_OK);
    ASSERT_EQ(P11()->C_SignUpdate(h, const_cast<BYTE*>(msg.data()), 7), CKR_OK);
    ASSERT_EQ(P11()->C_SignUpdate(h, const_cast<BYTE*>(msg.data()) + 7, static_cast<CK_ULONG>(msg.size() - 7)),
              CKR_OK);
    ASSERT_EQ(P11()->C_SignFinal(h, multi.data(), &ulMulti), CKR_OK);
    multi.resize(ulMulti);
    EXPECT_TRUE(OsslVerifiesPkcs1(pKey, pMd, expected, single));
    EXPECT_EQ(multi, single);
    EVP_MD_free(pMd);
    ++nChecked;
  }
  EXPECT_GT(nChecked, 0);
  EVP_PKEY_free(pKey);
  EXPECT_EQ(P11()->C_DestroyObject(h, hPri), CKR_OK);
}

// ---------------------------------------------------------------- a token pulled and put back

// The token pulled out and put back between two calls, no call of the
// module between: the token in the slot now is a new arrival (the same
// token, power-cycled, with the same serial number), whatever call comes
// first. The sessions opened on it are closed, its login is gone, and
// C_WaitForSlotEvent reports the removal and then the insertion of its
// slot.
TEST_P(Conformance, ATokenPutBackBetweenTwoCallsIsANewArrival) {
  const EFamily family = GetParam();
  const std::uint32_t dwToken = AddToken(Identity(family == EFamily::Sm2 ? ZI_ALG_SM4 : ZI_ALG_3DES_2KEY));
  const std::vector<CK_SLOT_ID> slots = InitAndSlots();
  ASSERT_EQ(slots.size(), 1u);
  const CK_SLOT_ID slot = slots[0];
  SBed bed;
  bed.family = family;
  bed.slot = slot;
  bed.hRw = Open(slot, kRw);
  ASSERT_EQ(Login(bed.hRw), CKR_OK);
  const SPair pair = GenerateWithId(bed, {0x66});
  ASSERT_EQ(pair.rv, CKR_OK);
  ASSERT_EQ(P11()->C_CloseAllSessions(slot), CKR_OK);
  CP11Template privateKeys;
  privateKeys.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Bytes(CKA_ID, {0x66});

  const auto waitEvent = [](CK_SLOT_ID* pSlot) { return P11()->C_WaitForSlotEvent(CKF_DONT_BLOCK, pSlot, nullptr); };
  struct SFirst {
    const char* pszCall;
    int nEventsTaken;  // events the first call itself took
    std::function<void(CK_SESSION_HANDLE)> call;
  };
  const SFirst kFirst[] = {
      {"C_GetSessionInfo", 0,
       [](CK_SESSION_HANDLE old) {
         CK_SESSION_INFO info{};
         EXPECT_EQ(P11()->C_GetSessionInfo(old, &info), CKR_SESSION_HANDLE_INVALID);
       }},
      {"C_FindObjectsInit", 0,
       [&](CK_SESSION_HANDLE old) {
         EXPECT_EQ(P11()->C_FindObjectsInit(old, privateKeys.data(), privateKeys.size()), CKR_SESSION_HANDLE_INVALID);
       }},
      {"C_Sign", 0,
       [&](CK_SESSION_HANDLE old) {
         BYTE rgbSig[256];
         CK_ULONG ulSig = sizeof(rgbSig);
         EXPECT_EQ(P11()->C_Sign(old, g_rgbData, sizeof(g_rgbData), rgbSig, &ulSig), CKR_SESSION_HANDLE_INVALID);
       }},
      // A length query sends the token nothing: the swap is found all the
      // same.
      {"C_Sign, the length asked", 0,
       [&](CK_SESSION_HANDLE old) {
         CK_ULONG ulSig = 0;
         EXPECT_EQ(P11()->C_Sign(old, g_rgbData, sizeof(g_rgbData), nullptr, &ulSig), CKR_SESSION_HANDLE_INVALID);
       }},
      {"C_WaitForSlotEvent", 1,
       [&](CK_SESSION_HANDLE) {
         CK_SLOT_ID got = 0;
         EXPECT_EQ(waitEvent(&got), CKR_OK);
         EXPECT_EQ(got, slot);
       }},
      {"C_GetSlotList", 0, [&](CK_SESSION_HANDLE) { EXPECT_EQ(Slots(), std::vector<CK_SLOT_ID>({slot})); }},
      {"C_GetSlotInfo", 0,
       [&](CK_SESSION_HANDLE) {
         CK_SLOT_INFO info{};
         EXPECT_EQ(P11()->C_GetSlotInfo(slot, &info), CKR_OK);
       }},
      {"C_GetTokenInfo", 0,
       [&](CK_SESSION_HANDLE) {
         CK_TOKEN_INFO info{};
         EXPECT_EQ(P11()->C_GetTokenInfo(slot, &info), CKR_OK);
         EXPECT_EQ(info.ulSessionCount, 0u) << "the sessions went with the token";
       }},
      {"C_OpenSession", 0,
       [&](CK_SESSION_HANDLE) {
         const CK_SESSION_HANDLE h = Open(slot, kRw);
         EXPECT_EQ(State(h), CKS_RW_PUBLIC_SESSION) << "the token was power-cycled: nobody is logged in";
       }},
  };
  // The private key's handle as the token's current arrival handed it out.
  CK_OBJECT_HANDLE hPri = pair.hPri;
  for (const SFirst& first : kFirst) {
    SCOPED_TRACE(first.pszCall);
    const CK_SESSION_HANDLE old = Open(slot, kRw);
    ASSERT_EQ(Login(old), CKR_OK);
    CK_MECHANISM mechanism = SignMechanism(family);
    ASSERT_EQ(P11()->C_SignInit(old, &mechanism, hPri), CKR_OK);
    CK_SLOT_ID got = 99;
    ASSERT_EQ(waitEvent(&got), CKR_NO_EVENT);
    ASSERT_TRUE(s_pServer->RemoveToken(dwToken));
    ASSERT_TRUE(s_pServer->InsertToken(dwToken));

    first.call(old);
    CK_SESSION_INFO info{};
    EXPECT_EQ(P11()->C_GetSessionInfo(old, &info), CKR_SESSION_HANDLE_INVALID);
    // The removal, then the insertion, of the same slot; then nothing.
    for (int i = first.nEventsTaken; i < 2; ++i) {
      got = 0;
      EXPECT_EQ(waitEvent(&got), CKR_OK) << "event " << i;
      EXPECT_EQ(got, slot) << "event " << i;
    }
    EXPECT_EQ(waitEvent(&got), CKR_NO_EVENT);
    EXPECT_EQ(Slots(), std::vector<CK_SLOT_ID>({slot}));
    // A new session starts logged out, sees no private key, and works
    // after its own login, with the key's handle of the new arrival: the
    // one handed out before names nothing.
    const CK_SESSION_HANDLE fresh = Open(slot, kRw);
    EXPECT_EQ(State(fresh), CKS_RW_PUBLIC_SESSION);
    EXPECT_TRUE(Find(fresh, privateKeys).empty());
    EXPECT_EQ(s_pServer->GetTokenStatus(dwToken)->nVerifiedPin, -1);
    ASSERT_EQ(Login(fresh), CKR_OK);
    const std::vector<CK_OBJECT_HANDLE> found = Find(fresh, privateKeys);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NE(found[0], hPri);
    EXPECT_EQ(P11()->C_SignInit(fresh, &mechanism, hPri), CKR_KEY_HANDLE_INVALID);
    hPri = found[0];
    ASSERT_EQ(P11()->C_SignInit(fresh, &mechanism, hPri), CKR_OK);
    BYTE rgbSig[256];
    CK_ULONG ulSig = sizeof(rgbSig);
    EXPECT_EQ(P11()->C_Sign(fresh, g_rgbData, sizeof(g_rgbData), rgbSig, &ulSig), CKR_OK);
    EXPECT_EQ(P11()->C_CloseAllSessions(slot), CKR_OK);
  }
}

// ---------------------------------------------------------------- searches

// A search hands out what matched at its C_FindObjectsInit, each object
// once, whatever happens on the token meanwhile: another session's key
// pair (the token puts it in the container number a destroyed pair
// freed, so the token's list comes back in another order) and its search
// (which reads that list again).
TEST_P(Conformance, ASearchNeitherSkipsNorRepeatsWhileTheTokenChanges) {
  const EFamily family = GetParam();
  AddToken(Identity(family == EFamily::Sm2 ? ZI_ALG_SM4 : ZI_ALG_3DES_2KEY));
  const std::vector<CK_SLOT_ID> slots = InitAndSlots();
  ASSERT_EQ(slots.size(), 1u);
  SBed bed;
  bed.family = family;
  bed.slot = slots[0];
  bed.hRw = Open(bed.slot, kRw);
  ASSERT_EQ(Login(bed.hRw), CKR_OK);
  std::vector<SPair> pairs;
  for (const BYTE byId : {0x51, 0x52, 0x53}) {
    pairs.push_back(GenerateWithId(bed, {byId}));
    ASSERT_EQ(pairs.back().rv, CKR_OK);
  }
  // The first pair's container goes; its number is free on the token.
  ASSERT_EQ(P11()->C_DestroyObject(bed.hRw, pairs[0].hPri), CKR_OK);
  const std::set<CK_OBJECT_HANDLE> expected = {pairs[1].hPub, pairs[2].hPub};

  const CK_SESSION_HANDLE other = Open(bed.slot, kRw);
  CP11Template t;
  t.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Bool(CKA_TOKEN, true);
  ASSERT_EQ(P11()->C_FindObjectsInit(bed.hRw, t.data(), t.size()), CKR_OK);
  std::vector<CK_OBJECT_HANDLE> found(1);
  CK_ULONG ulGot = 0;
  ASSERT_EQ(P11()->C_FindObjects(bed.hRw, found.data(), 1, &ulGot), CKR_OK);
  ASSERT_EQ(ulGot, 1u);
  const SPair added = GenerateWithId(SBed{family, bed.slot, other, 0, {}}, {0x54});
  EXPECT_EQ(added.rv, CKR_OK);
  CP11Template all;
  EXPECT_EQ(Find(other, all).empty(), false);
  CK_OBJECT_HANDLE rgh[8];
  while (P11()->C_FindObjects(bed.hRw, rgh, 1, &ulGot) == CKR_OK && ulGot != 0) found.push_back(rgh[0]);
  EXPECT_EQ(P11()->C_FindObjectsFinal(bed.hRw), CKR_OK);
  EXPECT_EQ(std::set<CK_OBJECT_HANDLE>(found.begin(), found.end()).size(), found.size()) << "an object twice";
  EXPECT_EQ(std::set<CK_OBJECT_HANDLE>(found.begin(), found.end()), expected);
  // A search begun now sees the new pair.
  std::set<CK_OBJECT_HANDLE> now;
  for (const CK_OBJECT_HANDLE h : Find(bed.hRw, t)) now.insert(h);
  EXPECT_EQ(now.count(added.hPub), 1u);
}

// A token data object's value changed by another program is searched by
// its value now: the records and values are read again at the search's
// start.
TEST_P(Conformance, ASearchSeesADataValueAnotherProgramChanged) {
  const EFamily family = GetParam();
  const std::uint32_t dwToken = AddToken(Identity(family == EFamily::Sm2 ? ZI_ALG_SM4 : ZI_ALG_3DES_2KEY));
  const std::vector<CK_SLOT_ID> slots = InitAndSlots();
  ASSERT_EQ(slots.size(), 1u);
  const CK_SESSION_HANDLE h = Open(slots[0], kRw);
  ASSERT_EQ(Login(h), CKR_OK);
  CP11Template data;
  data.Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Text(CKA_LABEL, "shared").Text(CKA_VALUE, "first value");
  CK_OBJECT_HANDLE hData = 0;
  ASSERT_EQ(Create(h, data, &hData), CKR_OK);
  const auto byValue = [&](const std::string& strValue) {
    CP11Template t;
    t.Ulong(CKA_CLASS, CKO_DATA).Text(CKA_VALUE, strValue);
    return Find(h, t);
  };
  ASSERT_EQ(byValue("first value"), std::vector<CK_OBJECT_HANDLE>({hData}));

  // Another program writes the object's content file (the first record's,
  // 0xD020) with the device library.
  IDeviceOperator* pDev = OpenAsAnotherProgram(dwToken);
  ASSERT_NE(pDev, nullptr);
  const std::string strNew = "other value!";
  EXPECT_EQ(DeleteCosFile(pDev, 0xD020), ZI_ERR_OK);
  EXPECT_EQ(CreateCosFile(pDev, 0xD020, static_cast<WORD>(strNew.size())), ZI_ERR_OK);
  EXPECT_EQ(WriteCosFile(pDev, 0xD020, 0, reinterpret_cast<const BYTE*>(strNew.data()),
                         static_cast<unsigned>(strNew.size())),
            ZI_ERR_OK);
  EXPECT_EQ(CloseDevice(&pDev), ZI_ERR_OK);

  EXPECT_EQ(byValue(strNew), std::vector<CK_OBJECT_HANDLE>({hData}));
  EXPECT_TRUE(byValue("first value").empty());
  EXPECT_EQ(Attribute(h, hData, CKA_VALUE), Bytes(strNew.begin(), strNew.end()));
  EXPECT_EQ(P11()->C_DestroyObject(h, hData), CKR_OK);
}

// ---------------------------------------------------------------- a handle names one object

Bytes TextBytes(const std::string& str) { return Bytes(str.begin(), str.end()); }

// A token data object labelled strLabel, in session h.
CK_OBJECT_HANDLE MakeTokenData(CK_SESSION_HANDLE h, const std::string& strLabel) {
  CP11Template t;
  t.Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Text(CKA_LABEL, strLabel).Text(CKA_VALUE, "of " + strLabel);
  CK_OBJECT_HANDLE hData = 0;
  EXPECT_EQ(Create(h, t, &hData), CKR_OK) << strLabel;
  return hData;
}

CP11Template TokenDataLabelled(const std::string& strLabel) {
  CP11Template t;
  t.Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Text(CKA_LABEL, strLabel);
  return t;
}

// Token B's pair "bb#1" and a data object, then token A alone in the same
// slot with pair "aa#1" and a data object in the same places, then B
// again: the handles A's and B's first arrival were handed out name
// nothing on B now (the key functions answer CKR_KEY_HANDLE_INVALID), and
// B's pair as this arrival hands it out signs.
TEST_P(Conformance, AnEarlierTokensHandlesNameNothingOnTheTokenInItsSlotNow) {
  const EFamily family = GetParam();
  const BYTE byFamily = family == EFamily::Sm2 ? ZI_ALG_SM4 : ZI_ALG_3DES_2KEY;
  const std::uint32_t dwB = AddToken(Identity(byFamily));
  const std::vector<CK_SLOT_ID> slots = InitAndSlots();
  ASSERT_EQ(slots.size(), 1u);
  const CK_SLOT_ID slot = slots[0];
  struct SHandles {
    SPair pair;
    CK_OBJECT_HANDLE hData = 0;
  };
  const auto fill = [&](const std::string& strId) {
    SBed bed{family, slot, Open(slot, kRw), 0, {}};
    EXPECT_EQ(Login(bed.hRw), CKR_OK);
    SHandles made;
    made.pair = GenerateWithId(bed, TextBytes(strId), true);
    EXPECT_EQ(made.pair.rv, CKR_OK) << strId;
    made.hData = MakeTokenData(bed.hRw, strId);
    EXPECT_EQ(P11()->C_CloseAllSessions(slot), CKR_OK);
    return made;
  };
  const SHandles onB = fill("bb#1");
  ASSERT_TRUE(s_pServer->RemoveToken(dwB));
  ASSERT_TRUE(Slots().empty());
  AddToken(Identity(byFamily));
  ASSERT_EQ(Slots(), std::vector<CK_SLOT_ID>({slot}));
  const SHandles onA = fill("aa#1");
  ASSERT_TRUE(s_pServer->RemoveToken(m_tokens.back()));
  ASSERT_TRUE(Slots().empty());
  ASSERT_TRUE(s_pServer->InsertToken(dwB));
  ASSERT_EQ(Slots(), std::vector<CK_SLOT_ID>({slot}));

  const CK_SESSION_HANDLE h = Open(slot, kRw);
  ASSERT_EQ(Login(h), CKR_OK);
  CK_MECHANISM mechanism = SignMechanism(family);
  for (const auto& [pszWhose, pHandles] : {std::pair{"A's", &onA}, std::pair{"B's first arrival's", &onB}}) {
    SCOPED_TRACE(pszWhose);
    for (const CK_OBJECT_HANDLE hOld : {pHandles->pair.hPub, pHandles->pair.hPri, pHandles->hData}) {
      CK_RV rv = CKR_OK;
      EXPECT_EQ(Attribute(h, hOld, CKA_LABEL, &rv), Bytes{}) << hOld;
      EXPECT_EQ(rv, CKR_OBJECT_HANDLE_INVALID) << hOld;
    }
    EXPECT_EQ(P11()->C_SignInit(h, &mechanism, pHandles->pair.hPri), CKR_KEY_HANDLE_INVALID);
    EXPECT_EQ(P11()->C_DestroyObject(h, pHandles->hData), CKR_OBJECT_HANDLE_INVALID);
  }
  CP11Template byId;
  byId.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Bytes(CKA_ID, TextBytes("bb#1"));
  const std::vector<CK_OBJECT_HANDLE> found = Find(h, byId);
  ASSERT_EQ(found.size(), 1u);
  for (const CK_OBJECT_HANDLE hOld : {onA.pair.hPri, onB.pair.hPri}) EXPECT_NE(found[0], hOld);
  ASSERT_EQ(P11()->C_SignInit(h, &mechanism, found[0]), CKR_OK);
  BYTE rgbSig[256];
  CK_ULONG ulSig = sizeof(rgbSig);
  EXPECT_EQ(P11()->C_Sign(h, g_rgbData, sizeof(g_rgbData), rgbSig, &ulSig), CKR_OK);
  CP11Template dataOfB = TokenDataLabelled("bb#1");
  EXPECT_EQ(Find(h, dataOfB).size(), 1u) << "B's data object is still there";
}

// The child process of the test below: what another application does
// with the module in a process of its own.
constexpr char kChildMode[] = "ZIMO_P11_CHILD";

// The events a child that works in steps waits on and sets: "<name>.go"
// lets it take one step, "<name>.stepped" says the step is done.
constexpr char kChildEvents[] = "ZIMO_P11_CHILD_EVENTS";

// A child of this program in one mode; with steps, it waits for Step()
// before each of them.
class CChild {
 public:
  explicit CChild(const std::string& strMode, bool bSteps = false) {
    if (bSteps) {
      const std::string strName = "ZimoP11Child." + std::to_string(GetCurrentProcessId()) + "." + std::to_string(++s_nRuns);
      m_hGo = CreateEventA(nullptr, FALSE, FALSE, (strName + ".go").c_str());
      m_hStepped = CreateEventA(nullptr, FALSE, FALSE, (strName + ".stepped").c_str());
      SetEnvironmentVariableA(kChildEvents, strName.c_str());
    }
    m_bStarted = zimo::test::StartWorkerProcess(kChildMode, strMode, "P11Child.Run", 0, &m_pi);
    SetEnvironmentVariableA(kChildEvents, nullptr);
  }
  ~CChild() {
    if (m_bStarted && WaitForSingleObject(m_pi.hProcess, 0) != WAIT_OBJECT_0) TerminateProcess(m_pi.hProcess, 1);
    for (HANDLE h : {m_pi.hThread, m_pi.hProcess, m_hGo, m_hStepped}) {
      if (h != nullptr) CloseHandle(h);
    }
  }
  CChild(const CChild&) = delete;
  CChild& operator=(const CChild&) = delete;

  // One step taken; false when the child ended or hung instead.
  bool Step() {
    if (!m_bStarted || m_hGo == nullptr) return false;
    SetEvent(m_hGo);
    const HANDLE rgh[] = {m_hStepped, m_pi.hProcess};
    return WaitForMultipleObjects(2, rgh, FALSE, 60000) == WAIT_OBJECT_0;
  }
  // The child's exit code once it ended.
  DWORD Finish() {
    DWORD dwCode = ~0u;
    if (m_bStarted && WaitForSingleObject(m_pi.hProcess, 120000) == WAIT_OBJECT_0) {
      GetExitCodeProcess(m_pi.hProcess, &dwCode);
    }
    return dwCode;
  }

 private:
  static inline unsigned s_nRuns = 0;
  PROCESS_INFORMATION m_pi{};
  bool m_bStarted = false;
  HANDLE m_hGo = nullptr;
  HANDLE m_hStepped = nullptr;
};

// Runs this program again as a child in mode strMode; its exit code.
DWORD RunChild(const std::string& strMode) { return CChild(strMode).Finish(); }

// The "busy-exit" child's own thread: it digests and draws random numbers
// through the module until the process ends.
//
// Under Wine the process's end stops its other threads from outside: by a
// signal, or by closing the thread's connection to Wine's server. Wine 8
// holds its own memory lock across a pipe read's request to its server,
// and neither way of ending a thread waits for that lock to be let go: a
// thread ended while it reads a pipe (as every token command through the
// simulated token does) can die holding the lock, and the rest of the
// process's end then waits for it for ever, inside Wine (seen now and
// then on a loaded machine: the last thread in NtTerminateProcess, waiting
// for a lock whose owner is gone). Windows ends threads in its kernel,
// where no such lock exists. So once every other exit handler has run
// beside its random draws, the last one lets the thread finish the draw it
// is in and go on with digests alone, work inside the module that reads no
// pipe: the process's end then stops it inside the module, holding
// whatever of the module's locks a digest takes.
class CBusyExit {
 public:
  static inline std::atomic<int> s_nRounds{0};

  static bool Start(CK_FUNCTION_LIST* p, CK_SESSION_HANDLE h) {
    s_p = p;
    s_h = h;
    s_hOnDigests = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (s_hOnDigests == nullptr) return false;
    const HANDLE hThread = CreateThread(nullptr, 0, &Run, nullptr, 0, nullptr);
    if (hThread == nullptr) {
      // No thread will set the event: the last exit handler must not wait.
      CloseHandle(s_hOnDigests);
      s_hOnDigests = nullptr;
      return false;
    }
    CloseHandle(hThread);
    return true;
  }
  // Registered before the module loads, so it runs after every exit
  // handler the module's load registered, with the thread still at work.
  static void LastExitHandler() {
    Sleep(300);
    s_bDigestsOnly = true;
    // A thread stuck in a draw is the parent's to see: the child's end
    // waits for it no longer than this.
    if (s_hOnDigests != nullptr) WaitForSingleObject(s_hOnDigests, 30000);
  }

 private:
  static DWORD WINAPI Run(LPVOID) {
    CK_MECHANISM digest{CKM_SHA256, nullptr, 0};
    bool bOnDigests = false;
    for (;;) {
      CK_BYTE rgbOut[32] = {};
      CK_ULONG ulOut = sizeof(rgbOut);
      if (s_p->C_DigestInit(s_h, &digest) == CKR_OK) s_p->C_Digest(s_h, g_rgbData, sizeof(g_rgbData), rgbOut, &ulOut);
      if (s_bDigestsOnly) {
        if (!bOnDigests) SetEvent(s_hOnDigests);
        bOnDigests = true;
      } else {
        s_p->C_GenerateRandom(s_h, rgbOut, sizeof(rgbOut));
      }
      ++s_nRounds;
    }
  }

  static inline CK_FUNCTION_LIST* s_p = nullptr;
  static inline CK_SESSION_HANDLE s_h = 0;
  static inline std::atomic<bool> s_bDigestsOnly{false};
  // Set once the thread goes on with digests alone.
  static inline HANDLE s_hOnDigests = nullptr;
};

// An application whose thread still digests and draws random numbers
// through the module when its main returns ends with code 0: nothing the
// module handed to the process's exit runs under that thread. The child
// registers, before it loads the module, an exit handler that lasts a
// moment, as an application's own work at exit does; the thread goes on
// using the module through the exit handlers and is ended, wherever it
// stopped in the module, by the process's end (see CBusyExit).
TEST_P(Conformance, AProcessEndsCleanlyWhileItsThreadUsesTheModule) {
  const EFamily family = GetParam();
  AddToken(Identity(family == EFamily::Sm2 ? ZI_ALG_SM4 : ZI_ALG_3DES_2KEY));
  constexpr int kChildren = 8;
  std::vector<DWORD> failures;
  for (int i = 0; i < kChildren; ++i) {
    const DWORD dwExit = RunChild("busy-exit");
    if (dwExit != 0) failures.push_back(dwExit);
  }
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kChildren << " children ended otherwise, the first with 0x"
                                << std::hex << (failures.empty() ? 0 : failures.front());
}

// A search begun for data object "A", a handle of A kept, then A replaced
// by B in its record (destroyed, and B made, which takes the freed
// record), by this application in another session or by another process:
// the search hands out nothing, A's handle names nothing (B stays), and B
// has a handle of its own.
TEST_P(Conformance, ADataHandleNamesNothingOnceItsRecordHoldsAnotherObject) {
  const EFamily family = GetParam();
  AddToken(Identity(family == EFamily::Sm2 ? ZI_ALG_SM4 : ZI_ALG_3DES_2KEY));
  const std::vector<CK_SLOT_ID> slots = InitAndSlots();
  ASSERT_EQ(slots.size(), 1u);
  const CK_SLOT_ID slot = slots[0];
  const CK_SESSION_HANDLE h = Open(slot, kRw);
  ASSERT_EQ(Login(h), CKR_OK);
  const CK_SESSION_HANDLE other = Open(slot, kRw);
  struct SReplacer {
    const char* pszWho;
    std::function<void(CK_OBJECT_HANDLE)> replace;
  };
  const SReplacer kReplacers[] = {
      {"this application",
       [&](CK_OBJECT_HANDLE hA) {
         EXPECT_EQ(P11()->C_DestroyObject(other, hA), CKR_OK);
         EXPECT_NE(MakeTokenData(other, "B"), hA);
       }},
      {"another process", [](CK_OBJECT_HANDLE) { EXPECT_EQ(RunChild("replace A by B"), 0u); }},
  };
  for (const SReplacer& replacer : kReplacers) {
    SCOPED_TRACE(replacer.pszWho);
    const CK_OBJECT_HANDLE hA = MakeTokenData(h, "A");
    CP11Template byA = TokenDataLabelled("A");
    ASSERT_EQ(P11()->C_FindObjectsInit(h, byA.data(), byA.size()), CKR_OK);
    replacer.replace(hA);
    CK_OBJECT_HANDLE rgh[4] = {};
    CK_ULONG ulGot = 99;
    EXPECT_EQ(P11()->C_FindObjects(h, rgh, 4, &ulGot), CKR_OK);
    EXPECT_EQ(ulGot, 0u) << "handed out " << rgh[0];
    EXPECT_EQ(P11()->C_FindObjectsFinal(h), CKR_OK);
    CK_RV rv = CKR_OK;
    EXPECT_EQ(Attribute(h, hA, CKA_LABEL, &rv), Bytes{});
    EXPECT_EQ(rv, CKR_OBJECT_HANDLE_INVALID);
    CP11Template relabel;
    relabel.Text(CKA_LABEL, "X");
    EXPECT_EQ(P11()->C_SetAttributeValue(h, hA, relabel.data(), relabel.size()), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(P11()->C_DestroyObject(h, hA), CKR_OBJECT_HANDLE_INVALID);
    CP11Template byB = TokenDataLabelled("B");
    const std::vector<CK_OBJECT_HANDLE> b = Find(h, byB);
    ASSERT_EQ(b.size(), 1u) << "B is still there";
    EXPECT_NE(b[0], hA);
    EXPECT_EQ(Attribute(h, b[0], CKA_VALUE), TextBytes("of B"));
    EXPECT_EQ(P11()->C_DestroyObject(h, b[0]), CKR_OK);
  }
}

// A certificate of the key pair whose public key hPub is, issued here.
Bytes OwnCertificate(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hPub, EFamily family) {
  EVP_PKEY* pKey = nullptr;
  if (family == EFamily::Rsa) {
    pKey = OsslPublicKey(h, hPub);
  } else {
    Bytes xy = Attribute(h, hPub, CKA_SM2_X);
    const Bytes y = Attribute(h, hPub, CKA_SM2_Y);
    xy.insert(xy.end(), y.begin(), y.end());
    if (xy.size() == 64) pKey = OsslSm2Key(xy.data(), nullptr);
  }
  Bytes cert = pKey != nullptr ? OsslIssueCertificate(pKey, 11) : Bytes{};
  EVP_PKEY_free(pKey);
  return cert;
}

std::vector<CK_OBJECT_HANDLE> FindData(CK_SESSION_HANDLE h, const std::string& strLabel) {
  CP11Template t = TokenDataLabelled(strLabel);
  return Find(h, t);
}

std::vector<CK_OBJECT_HANDLE> FindById(CK_SESSION_HANDLE h, CK_OBJECT_CLASS ulClass, const std::string& strId) {
  CP11Template t;
  t.Ulong(CKA_CLASS, ulClass).Bytes(CKA_ID, TextBytes(strId));
  return Find(h, t);
}

CK_RV SignOnce(CK_SESSION_HANDLE h, EFamily family, CK_OBJECT_HANDLE hPri) {
  CK_MECHANISM mechanism = SignMechanism(family);
  const CK_RV rv = P11()->C_SignInit(h, &mechanism, hPri);
  if (rv != CKR_OK) return rv;
  BYTE rgbSig[512];
  CK_ULONG ulSig = sizeof(rgbSig);
  return P11()->C_Sign(h, g_rgbData, sizeof(g_rgbData), rgbSig, &ulSig);
}

// Another process destroys key pairs this one holds handles of and makes
// them again, under the same CKA_ID or another, or only destroys one: every
// handle this process kept names nothing now (the key functions answer
// CKR_KEY_HANDLE_INVALID), whether it searched since, or not at all, or
// began its search before, and nothing done through them touches the other
// process's new pairs. A signature begun on a pair the other process
// destroyed ends with CKR_KEY_HANDLE_INVALID, and that pair's certificate
// is read no more.
TEST_P(Conformance, AKeyAnotherProcessMadeAgainIsAnotherObject) {
  const EFamily family = GetParam();
  AddToken(Identity(family == EFamily::Sm2 ? ZI_ALG_SM4 : ZI_ALG_3DES_2KEY));
  const std::vector<CK_SLOT_ID> slots = InitAndSlots();
  ASSERT_EQ(slots.size(), 1u);
  const SBed bed{family, slots[0], Open(slots[0], kRw), Open(slots[0], kRo), {}};
  ASSERT_EQ(Login(bed.hRw), CKR_OK);
  const CK_SESSION_HANDLE hSearch = Open(bed.slot, kRo);
  const CK_SESSION_HANDLE hSign = Open(bed.slot, kRo);
  const std::string strFamily = family == EFamily::Sm2 ? "sm2" : "rsa";
  enum class ELook { Never, SearchBetween, SearchBegunBefore };
  struct SRow {
    const char* pszName;
    ELook look;
  };
  const SRow kRows[] = {
      {"no call between", ELook::Never},
      {"a search between", ELook::SearchBetween},
      {"a search begun before", ELook::SearchBegunBefore},
  };
  for (const char* pszSuffix : {"", "x"}) {
    SCOPED_TRACE(*pszSuffix == 0 ? "made again under the same id" : "made again under another id");
    const std::string strGroup = *pszSuffix == 0 ? "s" : "o";
    std::string strMode = "remake " + strFamily;
    std::vector<SPair> pairs;
    for (std::size_t i = 0; i < std::size(kRows); ++i) {
      const std::string strId = strGroup + std::to_string(i);
      pairs.push_back(GenerateWithId(bed, TextBytes(strId)));
      ASSERT_EQ(pairs.back().rv, CKR_OK);
      ASSERT_EQ(SignOnce(bed.hRw, family, pairs.back().hPri), CKR_OK);
      strMode += " " + strId + ":" + strId + pszSuffix;
    }
    // A pair (with a certificate on RSA) that the other process only
    // destroys, its signature begun here before.
    const std::string strGone = strGroup + "g";
    const SPair gone = GenerateWithId(bed, TextBytes(strGone));
    ASSERT_EQ(gone.rv, CKR_OK);
    CK_OBJECT_HANDLE hCert = 0;
    if (family == EFamily::Rsa) {
      CP11Template certTemplate;
      certTemplate.Ulong(CKA_CLASS, CKO_CERTIFICATE).Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509).Bool(CKA_TOKEN, true);
      certTemplate.Bytes(CKA_ID, TextBytes(strGone)).Bytes(CKA_VALUE, OwnCertificate(bed.hRw, gone.hPub, family));
      ASSERT_EQ(Create(bed.hRw, certTemplate, &hCert), CKR_OK);
      EXPECT_FALSE(BoolOf(bed.hRw, hCert, CKA_TRUSTED)) << "a user's certificate is never trusted";
      ASSERT_FALSE(Attribute(bed.hRw, hCert, CKA_VALUE).empty());
    }
    strMode += " " + strGone + ":-";
    CK_MECHANISM mechanism = SignMechanism(family);
    ASSERT_EQ(P11()->C_SignInit(hSign, &mechanism, gone.hPri), CKR_OK);
    CP11Template begun;
    begun.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Bytes(CKA_ID, TextBytes(strGroup + "2"));
    ASSERT_EQ(P11()->C_FindObjectsInit(hSearch, begun.data(), begun.size()), CKR_OK);

    ASSERT_EQ(RunChild(strMode), 0u);

    BYTE rgbSig[512];
    CK_ULONG ulSig = sizeof(rgbSig);
    EXPECT_EQ(P11()->C_Sign(hSign, g_rgbData, sizeof(g_rgbData), rgbSig, &ulSig), CKR_KEY_HANDLE_INVALID);
    CK_RV rv = CKR_OK;
    if (hCert != 0) {
      EXPECT_EQ(Attribute(bed.hRw, hCert, CKA_VALUE, &rv), Bytes{});
      EXPECT_EQ(rv, CKR_OBJECT_HANDLE_INVALID);
    }
    for (std::size_t i = 0; i < std::size(kRows); ++i) {
      SCOPED_TRACE(kRows[i].pszName);
      const SPair& kept = pairs[i];
      const std::string strNewId = strGroup + std::to_string(i) + pszSuffix;
      if (kRows[i].look == ELook::SearchBetween) {
        for (const CK_OBJECT_CLASS ulClass : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
          const std::vector<CK_OBJECT_HANDLE> found = FindById(bed.hRw, ulClass, strNewId);
          ASSERT_EQ(found.size(), 1u);
          EXPECT_NE(found[0], ulClass == CKO_PRIVATE_KEY ? kept.hPri : kept.hPub) << "a handle handed out again";
        }
      }
      if (kRows[i].look == ELook::SearchBegunBefore) {
        CK_OBJECT_HANDLE rgh[4] = {};
        CK_ULONG ulGot = 99;
        EXPECT_EQ(P11()->C_FindObjects(hSearch, rgh, 4, &ulGot), CKR_OK);
        EXPECT_EQ(ulGot, 0u) << "handed out " << rgh[0];
        EXPECT_EQ(P11()->C_FindObjectsFinal(hSearch), CKR_OK);
      }
      for (const CK_OBJECT_HANDLE hOld : {kept.hPri, kept.hPub}) {
        EXPECT_EQ(Attribute(bed.hRw, hOld, CKA_ID, &rv), Bytes{});
        EXPECT_EQ(rv, CKR_OBJECT_HANDLE_INVALID);
      }
      EXPECT_EQ(P11()->C_SignInit(bed.hRw, &mechanism, kept.hPri), CKR_KEY_HANDLE_INVALID);
      EXPECT_EQ(P11()->C_DestroyObject(bed.hRw, kept.hPri), CKR_OBJECT_HANDLE_INVALID);
      EXPECT_EQ(P11()->C_DestroyObject(bed.hRw, kept.hPub), CKR_OBJECT_HANDLE_INVALID);
    }
    // The other process's pairs are all there and sign; then they go, to
    // leave room on the token.
    for (std::size_t i = 0; i < std::size(kRows); ++i) {
      const std::vector<CK_OBJECT_HANDLE> found =
          FindById(bed.hRw, CKO_PRIVATE_KEY, strGroup + std::to_string(i) + pszSuffix);
      ASSERT_EQ(found.size(), 1u) << "the other process's pair " << i;
      EXPECT_EQ(SignOnce(bed.hRw, family, found[0]), CKR_OK);
      EXPECT_EQ(P11()->C_DestroyObject(bed.hRw, found[0]), CKR_OK);
    }
    EXPECT_TRUE(FindById(bed.hRw, CKO_PRIVATE_KEY, strGone).empty());
  }
}

// A key pair another process makes again in place, in the container this
// process made it in, through the provider (CryptGenKey over the
// container's key of that spec) or through the device library's flat API
// (the pair generated again into the container), is another object: the
// handles this process held, its certificate's too, sign nothing, read
// nothing and destroy nothing; a search hands out new handles for the new
// pair, which sign with it, whether it comes first (the exchange pair) or
// after the old handles were tried (the signature pair). The container's
// other pair keeps its handles. The module's own C_GenerateKeyPair refuses
// a spec the container holds already.
TEST_P(Conformance, AKeyPairAnotherProcessMadeAgainInPlaceIsAnotherObject) {
  const EFamily family = GetParam();
  const std::uint32_t dwToken = AddToken(Identity(family == EFamily::Sm2 ? ZI_ALG_SM4 : ZI_ALG_3DES_2KEY));
  const std::vector<CK_SLOT_ID> slots = InitAndSlots();
  ASSERT_EQ(slots.size(), 1u);
  const SBed bed{family, slots[0], Open(slots[0], kRw), Open(slots[0], kRo), {}};
  ASSERT_EQ(Login(bed.hRw), CKR_OK);
  std::string strPath;
  for (const auto& entry : s_pServer->ListTokens().value_or(std::vector<zimo::sim::SSimTokenEntry>{})) {
    if (entry.dwIndex == dwToken) strPath = entry.strDevicePath;
  }
  ASSERT_FALSE(strPath.empty());
  const std::string strFamily = family == EFamily::Sm2 ? "sm2" : "rsa";
  const CK_ATTRIBUTE_TYPE ulKeyValue = family == EFamily::Sm2 ? CKA_SM2_X : CKA_MODULUS;
  // The CKA_ID of a container's pair: "#1" the signature pair (spec 2),
  // "#2" the exchange pair (spec 1).
  const auto idOf = [](const std::string& strContainer, unsigned nSpec) {
    return strContainer + (nSpec == 1 ? "#2" : "#1");
  };
  for (const auto& [strDoor, strContainer] : {std::pair<std::string, std::string>{"provider", "kcp"}, {"flat", "kcf"}}) {
    SCOPED_TRACE(strDoor);
    // The pairs' handles as this process holds them, by spec.
    SPair held[3];
    held[2] = GenerateWithId(bed, TextBytes(idOf(strContainer, 2)), true);
    held[1] = GenerateWithId(bed, TextBytes(idOf(strContainer, 1)));
    ASSERT_EQ(held[2].rv, CKR_OK);
    ASSERT_EQ(held[1].rv, CKR_OK);
    for (const unsigned nSpec : {1u, 2u}) {
      SCOPED_TRACE(nSpec == 1 ? "the exchange pair made again" : "the signature pair made again");
      const std::string strId = idOf(strContainer, nSpec);
      const SPair old = held[nSpec];
      const SPair other = held[3 - nSpec];
      ASSERT_EQ(SignOnce(bed.hRw, family, old.hPri), CKR_OK);
      const Bytes oldKey = Attribute(bed.hRw, old.hPub, ulKeyValue);
      ASSERT_FALSE(oldKey.empty());
      CP11Template certTemplate;
      certTemplate.Ulong(CKA_CLASS, CKO_CERTIFICATE).Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509).Bool(CKA_TOKEN, true);
      certTemplate.Bytes(CKA_ID, TextBytes(strId)).Bytes(CKA_VALUE, OwnCertificate(bed.hRw, old.hPub, family));
      CK_OBJECT_HANDLE hCert = 0;
      ASSERT_EQ(Create(bed.hRw, certTemplate, &hCert), CKR_OK);
      ASSERT_FALSE(Attribute(bed.hRw, hCert, CKA_VALUE).empty());
      // In place through this module: refused, the pair kept.
      EXPECT_NE(GenerateWithId(bed, TextBytes(strId), nSpec == 2).rv, CKR_OK);
      ASSERT_EQ(SignOnce(bed.hRw, family, old.hPri), CKR_OK);

      ASSERT_EQ(RunChild("regen " + strFamily + " " + strDoor + " " + strPath + " " + strContainer + " " +
                         std::to_string(nSpec)),
                0u);

      std::vector<CK_OBJECT_HANDLE> pri, pub;
      const auto search = [&] {
        pri = FindById(bed.hRw, CKO_PRIVATE_KEY, strId);
        pub = FindById(bed.hRw, CKO_PUBLIC_KEY, strId);
        ASSERT_EQ(pri.size(), 1u) << "the other process's pair is gone";
        ASSERT_EQ(pub.size(), 1u);
        EXPECT_NE(pri[0], old.hPri) << "a handle handed out again";
        EXPECT_NE(pub[0], old.hPub) << "a handle handed out again";
      };
      if (nSpec == 1) {
        ASSERT_NO_FATAL_FAILURE(search());
      }
      EXPECT_EQ(SignOnce(bed.hRw, family, old.hPri), CKR_KEY_HANDLE_INVALID);
      CK_RV rv = CKR_OK;
      EXPECT_EQ(Attribute(bed.hRw, old.hPub, ulKeyValue, &rv), Bytes{});
      EXPECT_EQ(rv, CKR_OBJECT_HANDLE_INVALID);
      EXPECT_EQ(Attribute(bed.hRw, old.hPri, CKA_ID, &rv), Bytes{});
      EXPECT_EQ(rv, CKR_OBJECT_HANDLE_INVALID);
      EXPECT_EQ(Attribute(bed.hRw, hCert, CKA_VALUE, &rv), Bytes{});
      EXPECT_EQ(rv, CKR_OBJECT_HANDLE_INVALID);
      EXPECT_EQ(P11()->C_DestroyObject(bed.hRw, hCert), CKR_OBJECT_HANDLE_INVALID);
      EXPECT_EQ(P11()->C_DestroyObject(bed.hRw, old.hPri), CKR_OBJECT_HANDLE_INVALID);
      EXPECT_EQ(P11()->C_DestroyObject(bed.hRw, old.hPub), CKR_OBJECT_HANDLE_INVALID);
      if (nSpec != 1) {
        ASSERT_NO_FATAL_FAILURE(search());
      }
      const Bytes newKey = Attribute(bed.hRw, pub[0], ulKeyValue);
      EXPECT_FALSE(newKey.empty());
      EXPECT_NE(newKey, oldKey);
      EXPECT_EQ(SignOnce(bed.hRw, family, pri[0]), CKR_OK);
      held[nSpec] = SPair{CKR_OK, pub[0], pri[0]};
      // The other pair is the one it was.
      EXPECT_EQ(FindById(bed.hRw, CKO_PRIVATE_KEY, idOf(strContainer, 3 - nSpec)),
                std::vector<CK_OBJECT_HANDLE>{other.hPri});
      EXPECT_EQ(SignOnce(bed.hRw, family, other.hPri), CKR_OK);
    }
  }
}

// A certificate another process writes again in place, beside the key pair
// it sat by, is another object: a renewal of the same key through the
// module or through the provider (KP_CERTIFICATE), or a certificate of
// another key through the device library's flat API. The handle this
// process held reads, changes and destroys nothing, whether the next call
// is a search or an act on the old handle; a search hands out a new number
// for the new certificate, which reads as the other process wrote it. The
// pair keeps its handles.
TEST_P(Conformance, ACertificateAnotherProcessWroteAgainIsAnotherObject) {
  const EFamily family = GetParam();
  const std::uint32_t dwToken = AddToken(Identity(family == EFamily::Sm2 ? ZI_ALG_SM4 : ZI_ALG_3DES_2KEY));
  const std::vector<CK_SLOT_ID> slots = InitAndSlots();
  ASSERT_EQ(slots.size(), 1u);
  const SBed bed{family, slots[0], Open(slots[0], kRw), Open(slots[0], kRo), {}};
  ASSERT_EQ(Login(bed.hRw), CKR_OK);
  std::string strPath;
  for (const auto& entry : s_pServer->ListTokens().value_or(std::vector<zimo::sim::SSimTokenEntry>{})) {
    if (entry.dwIndex == dwToken) strPath = entry.strDevicePath;
  }
  ASSERT_FALSE(strPath.empty());
  const std::string strFamily = family == EFamily::Sm2 ? "sm2" : "rsa";
  for (const char* pszDoor : {"module", "provider", "flat"}) {
    for (const bool bSearchFirst : {false, true}) {
      SCOPED_TRACE(std::string(pszDoor) + (bSearchFirst ? ", a search first" : ", the old handle first"));
      const std::string strContainer = std::string("kc") + pszDoor[0] + (bSearchFirst ? "s" : "a");
      const std::string strId = strContainer + "#1";
      const SPair pair = GenerateWithId(bed, TextBytes(strId), true);
      ASSERT_EQ(pair.rv, CKR_OK);
      const Bytes cert = OwnCertificate(bed.hRw, pair.hPub, family);
      ASSERT_FALSE(cert.empty());
      CP11Template certTemplate;
      certTemplate.Ulong(CKA_CLASS, CKO_CERTIFICATE).Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509).Bool(CKA_TOKEN, true);
      certTemplate.Bytes(CKA_ID, TextBytes(strId)).Bytes(CKA_VALUE, cert);
      CK_OBJECT_HANDLE hCert = 0;
      ASSERT_EQ(Create(bed.hRw, certTemplate, &hCert), CKR_OK);
      ASSERT_EQ(Attribute(bed.hRw, hCert, CKA_VALUE), cert);

      ASSERT_EQ(RunChild("cert " + std::string(pszDoor) + " " + strFamily + " " + strPath + " " + strContainer), 0u);

      const auto search = [&] {
        const std::vector<CK_OBJECT_HANDLE> found = FindById(bed.hRw, CKO_CERTIFICATE, strId);
        ASSERT_EQ(found.size(), 1u) << "the other process's certificate is gone";
        EXPECT_NE(found[0], hCert) << "a handle handed out again";
        const Bytes written = Attribute(bed.hRw, found[0], CKA_VALUE);
        EXPECT_FALSE(written.empty());
        EXPECT_NE(written, cert);
      };
      if (bSearchFirst) search();
      CK_RV rv = CKR_OK;
      EXPECT_EQ(Attribute(bed.hRw, hCert, CKA_VALUE, &rv), Bytes{});
      EXPECT_EQ(rv, CKR_OBJECT_HANDLE_INVALID);
      EXPECT_EQ(Attribute(bed.hRw, hCert, CKA_ID, &rv), Bytes{});
      EXPECT_EQ(rv, CKR_OBJECT_HANDLE_INVALID);
      CP11Template relabel;
      relabel.Text(CKA_LABEL, strContainer);
      EXPECT_EQ(P11()->C_SetAttributeValue(bed.hRw, hCert, relabel.data(), relabel.size()), CKR_OBJECT_HANDLE_INVALID);
      EXPECT_EQ(P11()->C_DestroyObject(bed.hRw, hCert), CKR_OBJECT_HANDLE_INVALID);
      if (!bSearchFirst) search();
      // The pair is the one it was.
      EXPECT_EQ(FindById(bed.hRw, CKO_PRIVATE_KEY, strId), std::vector<CK_OBJECT_HANDLE>{pair.hPri});
      EXPECT_EQ(SignOnce(bed.hRw, family, pair.hPri), CKR_OK);
      EXPECT_EQ(P11()->C_DestroyObject(bed.hRw, pair.hPri), CKR_OK);
    }
  }
}

// The module numbers on across C_Finalize and C_Initialize: session and
// object handles kept from before name nothing after, also where the same
// objects are found again (the module stays loaded, as in an application
// that finalizes and initializes it again).
TEST_P(Conformance, HandlesFromBeforeAFinalizeNameNothingAfter) {
  const EFamily family = GetParam();
  AddToken(Identity(family == EFamily::Sm2 ? ZI_ALG_SM4 : ZI_ALG_3DES_2KEY));
  std::vector<CK_SLOT_ID> slots = InitAndSlots();
  ASSERT_EQ(slots.size(), 1u);
  const SBed before{family, slots[0], Open(slots[0], kRw), Open(slots[0], kRo), {}};
  ASSERT_EQ(Login(before.hRw), CKR_OK);
  const SPair pair = GenerateWithId(before, TextBytes("fin"));
  ASSERT_EQ(pair.rv, CKR_OK);
  const CK_OBJECT_HANDLE hData = MakeTokenData(before.hRw, "fin");
  ASSERT_NE(hData, 0u);
  ASSERT_EQ(P11()->C_Finalize(nullptr), CKR_OK);

  slots = InitAndSlots();
  ASSERT_EQ(slots.size(), 1u);
  const CK_SESSION_HANDLE h = Open(slots[0], kRw);
  CK_SESSION_INFO info{};
  for (const CK_SESSION_HANDLE hOld : {before.hRw, before.hRo}) {
    EXPECT_NE(h, hOld);
    EXPECT_EQ(P11()->C_GetSessionInfo(hOld, &info), CKR_SESSION_HANDLE_INVALID);
  }
  ASSERT_EQ(Login(h), CKR_OK);
  const std::vector<CK_OBJECT_HANDLE> found = {FindById(h, CKO_PRIVATE_KEY, "fin").at(0),
                                               FindById(h, CKO_PUBLIC_KEY, "fin").at(0), FindData(h, "fin").at(0)};
  const CK_OBJECT_HANDLE kept[] = {pair.hPri, pair.hPub, hData};
  for (std::size_t i = 0; i < std::size(kept); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(found[i], kept[i]) << "a handle handed out again";
    CK_RV rv = CKR_OK;
    EXPECT_EQ(Attribute(h, kept[i], CKA_LABEL, &rv), Bytes{});
    EXPECT_EQ(rv, CKR_OBJECT_HANDLE_INVALID);
  }
  CK_MECHANISM mechanism = SignMechanism(family);
  EXPECT_EQ(P11()->C_SignInit(h, &mechanism, pair.hPri), CKR_KEY_HANDLE_INVALID);
  EXPECT_EQ(SignOnce(h, family, found[0]), CKR_OK);
  // The private key takes its pair's container, public key included.
  EXPECT_EQ(P11()->C_DestroyObject(h, found[0]), CKR_OK);
  EXPECT_EQ(P11()->C_DestroyObject(h, found[2]), CKR_OK);
}

// Data object "dd" destroyed and made again in its record, 32 times by
// this application's other session, 17 times by another process while
// this one searches for it after each: no handle handed out before names
// the object made since (after the 16th, 17th and 32nd replacement every
// earlier one is tried), none destroys it, and the newest handle reads the
// newest value. Data objects are kept alike on both families: one token.
TEST_P(Conformance, NoEarlierDataHandleReachesAnObjectMadeLaterInItsRecord) {
  if (GetParam() != EFamily::Sm2) GTEST_SKIP() << "data objects are the same on both families";
  AddToken(Identity(ZI_ALG_SM4));
  const std::vector<CK_SLOT_ID> slots = InitAndSlots();
  ASSERT_EQ(slots.size(), 1u);
  const CK_SESSION_HANDLE h = Open(slots[0], kRw);
  ASSERT_EQ(Login(h), CKR_OK);
  const CK_SESSION_HANDLE other = Open(slots[0], kRw);
  struct SRow {
    const char* pszWho;
    bool bProcess;
    int nReplacements;
  };
  const SRow kRows[] = {{"this application's other session", false, 32}, {"another process", true, 17}};
  for (const SRow& row : kRows) {
    SCOPED_TRACE(row.pszWho);
    std::vector<CK_OBJECT_HANDLE> handles = {MakeTokenData(h, "dd")};
    std::unique_ptr<CChild> pChild;
    if (row.bProcess) pChild = std::make_unique<CChild>("data dd " + std::to_string(row.nReplacements), true);
    for (int nStep = 1; nStep <= row.nReplacements; ++nStep) {
      SCOPED_TRACE(nStep);
      CK_OBJECT_HANDLE hNow = 0;
      if (row.bProcess) {
        ASSERT_TRUE(pChild->Step());
        const std::vector<CK_OBJECT_HANDLE> found = FindData(h, "dd");
        ASSERT_EQ(found.size(), 1u);
        hNow = found[0];
      } else {
        ASSERT_EQ(P11()->C_DestroyObject(other, handles.back()), CKR_OK);
        CP11Template t = TokenDataLabelled("dd");
        t.Text(CKA_VALUE, "dd #" + std::to_string(nStep));
        ASSERT_EQ(Create(other, t, &hNow), CKR_OK);
      }
      const bool bAll = nStep == 16 || nStep == 17 || nStep == 32;
      if (!bAll && nStep != row.nReplacements) {
        EXPECT_NE(handles.back(), hNow);
        handles.push_back(hNow);
        continue;
      }
      EXPECT_EQ(Attribute(h, hNow, CKA_VALUE), TextBytes("dd #" + std::to_string(nStep)));
      for (std::size_t i = 0; i < handles.size(); ++i) {
        EXPECT_NE(handles[i], hNow) << "handed out again: the handle before replacement " << i + 1;
        CK_RV rv = CKR_OK;
        EXPECT_EQ(Attribute(h, handles[i], CKA_VALUE, &rv), Bytes{}) << i;
        EXPECT_EQ(rv, CKR_OBJECT_HANDLE_INVALID) << i;
        EXPECT_EQ(P11()->C_DestroyObject(h, handles[i]), CKR_OBJECT_HANDLE_INVALID) << i;
      }
      handles.push_back(hNow);
    }
    if (pChild) {
      EXPECT_EQ(pChild->Finish(), 0u);
    }
    EXPECT_EQ(P11()->C_DestroyObject(h, handles.back()), CKR_OK);
  }
}

// Another program writes the data record file again with the bytes the
// module keeps its marks in zero, as the record layout has a writer do:
// the objects are the same, and their handles keep naming them.
TEST_P(Conformance, DataHandlesOutliveARecordFileWrittenWithoutMarks) {
  const EFamily family = GetParam();
  const std::uint32_t dwToken = AddToken(Identity(family == EFamily::Sm2 ? ZI_ALG_SM4 : ZI_ALG_3DES_2KEY));
  const std::vector<CK_SLOT_ID> slots = InitAndSlots();
  ASSERT_EQ(slots.size(), 1u);
  const CK_SESSION_HANDLE h = Open(slots[0], kRw);
  ASSERT_EQ(Login(h), CKR_OK);
  const CK_OBJECT_HANDLE hFirst = MakeTokenData(h, "m1");
  const CK_OBJECT_HANDLE hSecond = MakeTokenData(h, "m2");

  IDeviceOperator* pDev = OpenAsAnotherProgram(dwToken);
  ASSERT_NE(pDev, nullptr);
  constexpr WORD kRecordFile = 0xD000;
  constexpr unsigned kRecordSize = 148;
  Bytes file(4 * kRecordSize);
  unsigned nRead = static_cast<unsigned>(file.size());
  EXPECT_EQ(ReadCosFile(pDev, kRecordFile, 0, file.data(), &nRead), ZI_ERR_OK);
  EXPECT_EQ(nRead, file.size());
  for (unsigned i = 0; i < 4; ++i) {
    for (const unsigned nOffset : {3u, 6u, 7u}) file[i * kRecordSize + nOffset] = 0;
  }
  EXPECT_EQ(WriteCosFile(pDev, kRecordFile, 0, file.data(), static_cast<unsigned>(file.size())), ZI_ERR_OK);
  EXPECT_EQ(CloseDevice(&pDev), ZI_ERR_OK);

  EXPECT_EQ(Attribute(h, hFirst, CKA_VALUE), TextBytes("of m1"));
  EXPECT_EQ(FindData(h, "m2"), std::vector<CK_OBJECT_HANDLE>({hSecond}));
  EXPECT_EQ(P11()->C_DestroyObject(h, hSecond), CKR_OK);
  EXPECT_EQ(Attribute(h, hFirst, CKA_LABEL), TextBytes("m1"));
  EXPECT_EQ(P11()->C_DestroyObject(h, hFirst), CKR_OK);
}

// ---------------------------------------------------------------- before C_Initialize
// (in the same suite as the rest: the module is loaded once per suite)

TEST_P(Conformance, EveryFunctionAnswersNotInitializedBeforeInitialize) {
  CK_FUNCTION_LIST* const p = P();
  BYTE rgb[64] = {};
  CK_ULONG ul = 0;
  CK_SLOT_ID slot = 0;
  CK_MECHANISM digest{CKM_SHA256, nullptr, 0};
  struct SRow {
    const char* pszName;
    std::function<CK_RV()> call;
  };
  // Null or nonsense arguments throughout: the module's state is checked
  // before any of them.
  const SRow rows[] = {
      {"C_GetInfo", [&] { return p->C_GetInfo(nullptr); }},
      {"C_Finalize", [&] { return p->C_Finalize(rgb); }},
      {"C_GetSlotList", [&] { return p->C_GetSlotList(CK_TRUE, nullptr, nullptr); }},
      {"C_GetSlotInfo", [&] { return p->C_GetSlotInfo(1, nullptr); }},
      {"C_GetTokenInfo", [&] { return p->C_GetTokenInfo(1, nullptr); }},
      {"C_WaitForSlotEvent", [&] { return p->C_WaitForSlotEvent(0, nullptr, nullptr); }},
      {"C_GetMechanismInfo", [&] { return p->C_GetMechanismInfo(1, CKM_SHA256, nullptr); }},
      {"C_InitToken", [&] { return p->C_InitToken(1, nullptr, 0, nullptr); }},
      {"C_InitPIN", [&] { return p->C_InitPIN(1, nullptr, 0); }},
      {"C_SetPIN", [&] { return p->C_SetPIN(1, nullptr, 0, nullptr, 0); }},
      {"C_OpenSession", [&] { return p->C_OpenSession(1, 0, nullptr, nullptr, nullptr); }},
      {"C_CloseAllSessions", [&] { return p->C_CloseAllSessions(1); }},
      {"C_GetOperationState", [&] { return p->C_GetOperationState(1, nullptr, nullptr); }},
      {"C_CopyObject", [&] { return p->C_CopyObject(1, 1, nullptr, 0, nullptr); }},
      {"C_DigestInit", [&] { return p->C_DigestInit(1, &digest); }},
      {"C_Digest", [&] { return p->C_Digest(1, nullptr, 5, nullptr, nullptr); }},
      {"C_VerifyFinal", [&] { return p->C_VerifyFinal(1, nullptr, 0); }},
      {"C_GenerateKey", [&] { return p->C_GenerateKey(1, nullptr, nullptr, 0, nullptr); }},
      {"C_SeedRandom", [&] { return p->C_SeedRandom(1, nullptr, 4); }},
      {"C_GetFunctionStatus", [&] { return p->C_GetFunctionStatus(1); }},
      {"C_CancelFunction", [&] { return p->C_CancelFunction(1); }},
      {"C_WaitForSlotEvent", [&] { return p->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr); }},
  };
  for (const SRow& row : rows) EXPECT_EQ(row.call(), CKR_CRYPTOKI_NOT_INITIALIZED) << row.pszName;
  // The mechanism count is answered on every return that has somewhere to
  // put it.
  ul = 0;
  EXPECT_EQ(p->C_GetMechanismList(1, nullptr, &ul), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_GT(ul, 0u);
  CK_FUNCTION_LIST* pList = nullptr;
  EXPECT_EQ(p->C_GetFunctionList(&pList), CKR_OK);
}

// The other process of the tests above, on the one token of the parent's
// server, in the mode the parent gave:
//   "replace A by B": data object "A" destroyed and "B" made in its place;
//   "remake <sm2|rsa> <id>:<new id>|- ...": each pair of that CKA_ID
//     destroyed and, unless "-", made again with the new id;
//   "regen <sm2|rsa> <provider|flat> <device path> <container> <spec>": the
//     container's key pair of that spec (1 exchange, 2 signature) made
//     again in place through that door;
//   "cert <door> <family> <path> <container>": the certificate beside the
//     container's signature pair written again, through the module, the
//     provider or the flat API (ACertificateAnotherProcessWroteAgain...);
//   "data <label> <n>": the data object of that label destroyed and made
//     again n times, with the value "<label> #<i>", a step each;
//   "busy-exit": ends from main while a thread of its own digests and
//     draws random numbers through the module.
TEST(P11Child, Run) {
  char szMode[512] = {};
  if (GetEnvironmentVariableA(kChildMode, szMode, sizeof(szMode)) == 0) GTEST_SKIP() << "only run as a child";
  char szEvents[128] = {};
  HANDLE hGo = nullptr, hStepped = nullptr;
  if (GetEnvironmentVariableA(kChildEvents, szEvents, sizeof(szEvents)) != 0) {
    hGo = OpenEventA(SYNCHRONIZE, FALSE, (std::string(szEvents) + ".go").c_str());
    hStepped = OpenEventA(EVENT_MODIFY_STATE, FALSE, (std::string(szEvents) + ".stepped").c_str());
    ASSERT_TRUE(hGo != nullptr && hStepped != nullptr);
  }
  std::istringstream words(szMode);
  std::string strCommand;
  words >> strCommand;
  if (strCommand == "busy-exit") std::atexit(&CBusyExit::LastExitHandler);
  const HMODULE hModule = LoadLibraryW(L"VemoPKCS11.dll");
  ASSERT_NE(hModule, nullptr);
  const auto pfn =
      reinterpret_cast<CK_C_GetFunctionList>(reinterpret_cast<void*>(GetProcAddress(hModule, "C_GetFunctionList")));
  CK_FUNCTION_LIST* p = nullptr;
  ASSERT_TRUE(pfn != nullptr && pfn(&p) == CKR_OK);
  ASSERT_EQ(p->C_Initialize(nullptr), CKR_OK);
  CK_SLOT_ID slot = 0;
  CK_ULONG ulSlots = 1;
  ASSERT_EQ(p->C_GetSlotList(CK_TRUE, &slot, &ulSlots), CKR_OK);
  ASSERT_EQ(ulSlots, 1u);
  CK_SESSION_HANDLE h = 0;
  ASSERT_EQ(p->C_OpenSession(slot, kRw, nullptr, nullptr, &h), CKR_OK);
  ASSERT_EQ(p->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin)),
                       static_cast<CK_ULONG>(std::strlen(kUserPin))),
            CKR_OK);
  const auto findOne = [&](CP11Template& t) {
    CK_OBJECT_HANDLE hFound = 0;
    CK_ULONG ulGot = 0;
    EXPECT_EQ(p->C_FindObjectsInit(h, t.data(), t.size()), CKR_OK);
    EXPECT_EQ(p->C_FindObjects(h, &hFound, 1, &ulGot), CKR_OK);
    EXPECT_EQ(p->C_FindObjectsFinal(h), CKR_OK);
    EXPECT_EQ(ulGot, 1u);
    return ulGot == 1 ? hFound : 0;
  };
  if (strCommand == "replace") {
    CP11Template byA = TokenDataLabelled("A");
    const CK_OBJECT_HANDLE hA = findOne(byA);
    ASSERT_NE(hA, 0u);
    EXPECT_EQ(p->C_DestroyObject(h, hA), CKR_OK);
    CP11Template b;
    b.Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Text(CKA_LABEL, "B").Text(CKA_VALUE, "of B");
    CK_OBJECT_HANDLE hB = 0;
    EXPECT_EQ(p->C_CreateObject(h, b.data(), b.size(), &hB), CKR_OK);
  } else if (strCommand == "remake") {
    std::string strFamily, strPair;
    words >> strFamily;
    const EFamily family = strFamily == "rsa" ? EFamily::Rsa : EFamily::Sm2;
    while (words >> strPair) {
      const std::size_t nColon = strPair.find(':');
      ASSERT_NE(nColon, std::string::npos);
      CP11Template byId;
      byId.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Bytes(CKA_ID, TextBytes(strPair.substr(0, nColon)));
      const CK_OBJECT_HANDLE hPri = findOne(byId);
      ASSERT_NE(hPri, 0u);
      EXPECT_EQ(p->C_DestroyObject(h, hPri), CKR_OK);
      const std::string strNewId = strPair.substr(nColon + 1);
      if (strNewId == "-") continue;
      CP11Template pub, pri;
      StandardPublic(family, pub);
      StandardPrivate(pri);
      pub.Bytes(CKA_ID, TextBytes(strNewId));
      pri.Bytes(CKA_ID, TextBytes(strNewId));
      CK_MECHANISM mechanism = GenMechanism(family);
      CK_OBJECT_HANDLE hNewPub = 0, hNewPri = 0;
      EXPECT_EQ(p->C_GenerateKeyPair(h, &mechanism, pub.data(), pub.size(), pri.data(), pri.size(), &hNewPub, &hNewPri),
                CKR_OK);
    }
  } else if (strCommand == "regen") {
    std::string strFamily, strDoor, strPath, strContainer;
    unsigned nSpec = 0;
    words >> strFamily >> strDoor >> strPath >> strContainer >> nSpec;
    const bool bRsa = strFamily == "rsa";
    if (strDoor == "provider") {
      std::string strError;
      ASSERT_TRUE(RegisterProvider(&strError)) << strError;
      ASSERT_TRUE(CspSetFallbackPin(kUserPin));
      HCRYPTPROV hProv = 0;
      ASSERT_TRUE(CryptAcquireContextA(&hProv, strContainer.c_str(), kProviderName, PROV_RSA_FULL, 0))
          << std::hex << GetLastError();
      HCRYPTKEY hKey = 0;
      // SM2 pairs by the provider's SM2 algorithm ids (exchange, signature).
      const ALG_ID algId = bRsa ? (nSpec == 1 ? AT_KEYEXCHANGE : AT_SIGNATURE) : (nSpec == 1 ? 0xBE00 : 0x3E00);
      EXPECT_TRUE(CryptGenKey(hProv, algId, bRsa ? 1024u << 16 : 0, &hKey)) << std::hex << GetLastError();
      if (hKey != 0) CryptDestroyKey(hKey);
      CryptReleaseContext(hProv, 0);
    } else {
      IDeviceOperator* pDevice = nullptr;
      // 2: the HID driver.
      ASSERT_EQ(OpenDevice(2, strPath.c_str(), 0, &pDevice), ZI_ERR_OK);
      EXPECT_EQ(VerifyPIN(pDevice, 1, kUserPin, static_cast<BYTE>(std::strlen(kUserPin))), ZI_ERR_OK);
      CAsymKeyObject* pKey = nullptr;
      EXPECT_EQ(GenerateKeyPair(pDevice, strContainer.c_str(), static_cast<BYTE>(nSpec),
                                bRsa ? ZI_ALG_RSA1024 : ZI_ALG_SM2, &pKey),
                ZI_ERR_OK);
      if (pKey != nullptr) ReleaseKey(&pKey);
      CloseDevice(&pDevice);
    }
  } else if (strCommand == "cert") {
    // "cert <door> <family> <path> <container>": a certificate written
    // again over the one beside the container's signature pair; the
    // module's and the provider's a renewal of the same key, the flat
    // API's one of another key.
    std::string strDoor, strFamily, strPath, strContainer;
    words >> strDoor >> strFamily >> strPath >> strContainer;
    const EFamily family = strFamily == "rsa" ? EFamily::Rsa : EFamily::Sm2;
    CModuleTest::s_module.pList = p;
    CP11Template byId;
    byId.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Bytes(CKA_ID, TextBytes(strContainer + "#1"));
    const CK_OBJECT_HANDLE hPub = findOne(byId);
    ASSERT_NE(hPub, 0u);
    if (strDoor == "module") {
      CP11Template made;
      made.Ulong(CKA_CLASS, CKO_CERTIFICATE).Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509).Bool(CKA_TOKEN, true);
      made.Bytes(CKA_ID, TextBytes(strContainer + "#1")).Bytes(CKA_VALUE, OwnCertificate(h, hPub, family));
      CK_OBJECT_HANDLE hCert = 0;
      EXPECT_EQ(p->C_CreateObject(h, made.data(), made.size(), &hCert), CKR_OK);
    } else if (strDoor == "provider") {
      const Bytes cert = OwnCertificate(h, hPub, family);
      ASSERT_FALSE(cert.empty());
      std::string strError;
      ASSERT_TRUE(RegisterProvider(&strError)) << strError;
      ASSERT_TRUE(CspSetFallbackPin(kUserPin));
      HCRYPTPROV hProv = 0;
      ASSERT_TRUE(CryptAcquireContextA(&hProv, strContainer.c_str(), kProviderName, PROV_RSA_FULL, 0))
          << std::hex << GetLastError();
      HCRYPTKEY hKey = 0;
      EXPECT_TRUE(CryptGetUserKey(hProv, AT_SIGNATURE, &hKey)) << std::hex << GetLastError();
      EXPECT_TRUE(hKey != 0 && CryptSetKeyParam(hKey, KP_CERTIFICATE, cert.data(), 0)) << std::hex << GetLastError();
      if (hKey != 0) CryptDestroyKey(hKey);
      CryptReleaseContext(hProv, 0);
    } else {
      EVP_PKEY* pOther = EVP_EC_gen("P-256");
      const Bytes cert = pOther != nullptr ? OsslIssueCertificate(pOther, 12) : Bytes{};
      EVP_PKEY_free(pOther);
      ASSERT_FALSE(cert.empty());
      IDeviceOperator* pDevice = nullptr;
      // 2: the HID driver.
      ASSERT_EQ(OpenDevice(2, strPath.c_str(), 0, &pDevice), ZI_ERR_OK);
      EXPECT_EQ(VerifyPIN(pDevice, 1, kUserPin, static_cast<BYTE>(std::strlen(kUserPin))), ZI_ERR_OK);
      EXPECT_EQ(ImportCert(pDevice, strContainer.c_str(), ZI_KEY_SIGNATURE, cert.data(),
                           static_cast<unsigned>(cert.size())),
                ZI_ERR_OK);
      CloseDevice(&pDevice);
    }
  } else if (strCommand == "data") {
    std::string strLabel;
    int nCount = 0;
    words >> strLabel >> nCount;
    for (int i = 1; i <= nCount; ++i) {
      if (hGo != nullptr) {
        ASSERT_EQ(WaitForSingleObject(hGo, 60000), WAIT_OBJECT_0);
      }
      CP11Template byLabel = TokenDataLabelled(strLabel);
      const CK_OBJECT_HANDLE hOld = findOne(byLabel);
      ASSERT_NE(hOld, 0u);
      ASSERT_EQ(p->C_DestroyObject(h, hOld), CKR_OK);
      CP11Template made = TokenDataLabelled(strLabel);
      made.Text(CKA_VALUE, strLabel + " #" + std::to_string(i));
      CK_OBJECT_HANDLE hNew = 0;
      ASSERT_EQ(p->C_CreateObject(h, made.data(), made.size(), &hNew), CKR_OK);
      if (hStepped != nullptr) SetEvent(hStepped);
    }
  } else if (strCommand == "busy-exit") {
    // main returns once the thread is under way.
    ASSERT_TRUE(CBusyExit::Start(p, h));
    while (CBusyExit::s_nRounds < 20) Sleep(1);
    std::exit(testing::Test::HasFailure() ? 1 : 0);
  } else {
    ADD_FAILURE() << "unknown mode " << szMode;
  }
  EXPECT_EQ(p->C_Finalize(nullptr), CKR_OK);
  FreeLibrary(hModule);
  for (HANDLE hEvent : {hGo, hStepped}) {
    if (hEvent != nullptr) CloseHandle(hEvent);
  }
}

INSTANTIATE_TEST_SUITE_P(Tokens, Conformance, ::testing::Values(EFamily::Sm2, EFamily::Rsa),
                         [](const ::testing::TestParamInfo<EFamily>& info) {
                           return std::string(info.param == EFamily::Sm2 ? "Sm2" : "Rsa");
                         });

}  // namespace
}  // namespace zimo::test
