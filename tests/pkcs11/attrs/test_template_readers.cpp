// The template readers of object creation and search, the key-pair and
// unwrap templates, and the lookups, as tables of templates; every refusal
// code among them.
#include <gtest/gtest.h>
#include <zimo/pkcs11/ContainerIds.h>
#include <zimo/pkcs11/PinRules.h>
#include <zimo/pkcs11/TemplateReaders.h>
#include <zimo/ZiDefaultPins.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <functional>
#include <string>

#include "P11Template.h"

namespace {

using zimo::test::CP11Template;
using Bytes = std::vector<BYTE>;

// These literals are above the largest positive 32-bit value while HRESULT is signed, hence the
// unsigned suffix and the cast.
constexpr HRESULT kArgumentsBad = static_cast<HRESULT>(0x80070007u);
constexpr HRESULT kValueInvalid = static_cast<HRESULT>(0x80070013u);
constexpr HRESULT kIncomplete = static_cast<HRESULT>(0x800700D0u);
constexpr HRESULT kTypeInvalid = static_cast<HRESULT>(0x80070012u);
constexpr HRESULT kInconsistent = static_cast<HRESULT>(0x800700D1u);
constexpr HRESULT kKeySizeRange = static_cast<HRESULT>(0x80070062u);
constexpr HRESULT kInvalidArg = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT kFail = static_cast<HRESULT>(0x80004005u);

// A width no CK_ULONG has.
constexpr std::size_t kWrongWidth = sizeof(CK_ULONG) + 4;

// ---------------------------------------------------------------- container naming

struct SNameCase {
  const char* pszName;
  // Fills an empty template. Entries keep the order of the calls, which several rows depend on.
  std::function<void(CP11Template&)> build;
  HRESULT hExpect;
  const char* pszContainer;  // null: no name
  // 0 when neither an id suffix nor anything else names a key spec.
  DWORD dwSpec;
  // 255 when the template has no CKA_TOKEN, 0 when it says false; the caller can tell "not said"
  // from "no".
  BYTE byToken;
};

// The suffix and the key spec run crosswise: "#1" gives spec 2 (signature) and "#2" gives spec 1
// (exchange). An id of another form becomes "=" plus its unpadded base64url text, so the bytes 23
// 31 of "#1" alone give "=IzE", and spec 0.
TEST(ContainerInfo, NamingByIdAndLabel) {
  const SNameCase cases[] = {
      {"Alpha#1", [](CP11Template& t) { t.Text(CKA_ID, "Alpha#1"); }, S_OK, "Alpha", 2, 255},
      {"Alpha#2", [](CP11Template& t) { t.Text(CKA_ID, "Alpha#2"); }, S_OK, "Alpha", 1, 255},
      // Any other id is the application's own, kept in the name.
      {"Alpha", [](CP11Template& t) { t.Text(CKA_ID, "Alpha"); }, S_OK, "=QWxwaGE", 0, 255},
      {"#1 alone", [](CP11Template& t) { t.Text(CKA_ID, "#1"); }, S_OK, "=IzE", 0, 255},
      // The label is the container's name: beside an id it is that id's
      // name, or it could not be answered back.
      {"id then another label", [](CP11Template& t) { t.Text(CKA_ID, "Alpha#1").Text(CKA_LABEL, "Beta"); },
       kValueInvalid, nullptr, 0, 0},
      {"another label then id", [](CP11Template& t) { t.Text(CKA_LABEL, "Beta").Text(CKA_ID, "Alpha#1"); },
       kValueInvalid, nullptr, 0, 0},
      {"id then its own name", [](CP11Template& t) { t.Text(CKA_ID, "Alpha#1").Text(CKA_LABEL, "Alpha"); }, S_OK,
       "Alpha", 2, 255},
      {"its own name then id", [](CP11Template& t) { t.Text(CKA_LABEL, "=AQ").Bytes(CKA_ID, {0x01}); }, S_OK, "=AQ", 0,
       255},
      {"label only", [](CP11Template& t) { t.Text(CKA_LABEL, "Beta"); }, S_OK, "Beta", 0, 255},
      {"neither", [](CP11Template& t) { t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY); }, S_OK, nullptr, 0, 255},
      {"token false", [](CP11Template& t) { t.Bool(CKA_TOKEN, false).Text(CKA_ID, "A#2"); }, S_OK, "A", 1, 0},
      {"id with NUL", [](CP11Template& t) { t.Bytes(CKA_ID, {'Q', '#', '1', 0, 'x'}); }, S_OK, "=USMxAHg", 0, 255},
      {"class width", [](CP11Template& t) { t.Bytes(CKA_CLASS, Bytes(kWrongWidth, 0)); }, kValueInvalid, nullptr, 0, 0},
      {"null id", [](CP11Template& t) { t.Null(CKA_ID, 1); }, kValueInvalid, nullptr, 0, 0},
      {"null token", [](CP11Template& t) { t.Null(CKA_TOKEN, 1); }, kValueInvalid, nullptr, 0, 0},
      {"sign width", [](CP11Template& t) { t.Bytes(CKA_SIGN, {1, 1}); }, kValueInvalid, nullptr, 0, 0},
      {"empty label", [](CP11Template& t) { t.Bytes(CKA_LABEL, {}); }, kValueInvalid, nullptr, 0, 0},
  };
  for (const SNameCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    CP11Template t;
    c.build(t);
    P11ContainerInfo info;
    // A marker no row puts into a template, so an untouched result can be told from one that was
    // written.
    info.ulClass = 0xABCD;
    ASSERT_EQ(GetContainerInfoFromAttributeList(t.data(), t.size(), &info), c.hExpect);
    if (c.hExpect != S_OK) {
      EXPECT_EQ(info.ulClass, 0xABCDu) << "a failed reader writes no result";
      continue;
    }
    EXPECT_EQ(info.name.has_value(), c.pszContainer != nullptr);
    // The has_value check above does not stop the test, so the name is tested again before it is
    // read.
    if (c.pszContainer != nullptr && info.name) {
      EXPECT_EQ(*info.name, c.pszContainer);
    }
    EXPECT_EQ(info.dwKeySpec, c.dwSpec);
    EXPECT_EQ(info.byToken, c.byToken);
  }
  P11ContainerInfo info;
  // A null template, a count of 0 and a missing result pointer all give the same code. A count of
  // 0 is refused here even with a valid pointer, unlike in GetKeyInfoFromAttributeList.
  EXPECT_EQ(GetContainerInfoFromAttributeList(nullptr, 1, &info), kArgumentsBad);
  CP11Template t;
  t.Text(CKA_ID, "A#1");
  EXPECT_EQ(GetContainerInfoFromAttributeList(t.data(), 0, &info), kArgumentsBad);
  EXPECT_EQ(GetContainerInfoFromAttributeList(t.data(), 1, nullptr), kArgumentsBad);
}

// ---------------------------------------------------------------- class and private

TEST(ClassAndPrivate, FirstEntryDecides) {
  CK_ULONG ulClass = 0;
  CK_BBOOL bPrivate = CK_TRUE;
  CP11Template t;
  // The second CKA_CLASS has an impossible width. It must go unnoticed, because the reader stops
  // at the first entry of its type.
  t.Bool(CKA_PRIVATE, true).Ulong(CKA_CLASS, CKO_CERTIFICATE).Bytes(CKA_CLASS, Bytes(kWrongWidth, 0));
  EXPECT_EQ(GetAttributeTypeFromAttributeList(t.data(), t.size(), &ulClass), S_OK);
  EXPECT_EQ(ulClass, static_cast<CK_ULONG>(CKO_CERTIFICATE));
  EXPECT_EQ(GetIsPrivateFromAttributeList(t.data(), t.size(), &bPrivate), S_OK);
  EXPECT_EQ(bPrivate, CK_TRUE);

  CP11Template none;
  none.Text(CKA_LABEL, "x");
  // A template must state its class, so leaving it out is an error; leaving out CKA_PRIVATE is
  // not, and means false.
  EXPECT_EQ(GetAttributeTypeFromAttributeList(none.data(), none.size(), &ulClass), kIncomplete);
  EXPECT_EQ(GetIsPrivateFromAttributeList(none.data(), none.size(), &bPrivate), S_OK);
  // bPrivate still held CK_TRUE from the template before, so the reader has to write the default
  // itself.
  EXPECT_EQ(bPrivate, CK_FALSE);

  CP11Template bad;
  bad.Bytes(CKA_CLASS, Bytes(kWrongWidth, 0)).Null(CKA_PRIVATE, 1);
  EXPECT_EQ(GetAttributeTypeFromAttributeList(bad.data(), bad.size(), &ulClass), kValueInvalid);
  EXPECT_EQ(GetIsPrivateFromAttributeList(bad.data(), bad.size(), &bPrivate), kValueInvalid);
  EXPECT_EQ(GetAttributeTypeFromAttributeList(nullptr, 2, &ulClass), kArgumentsBad);
  // The null pointer and the zero count give the argument code, not the value code that the same
  // template's entries gave above.
  EXPECT_EQ(GetIsPrivateFromAttributeList(bad.data(), 0, &bPrivate), kArgumentsBad);
}

// ---------------------------------------------------------------- data objects

TEST(DataObject, LabelsApplicationsAndValues) {
  // Rows for single entries of a data object. Label and application may have up to 64 bytes; an
  // empty label is fine here though the container reader refuses it, while an empty value is not.
  struct SCase {
    const char* pszName;
    std::function<void(CP11Template&)> build;
    HRESULT hExpect;
  };
  const SCase cases[] = {
      {"64-byte label", [](CP11Template& t) { t.Bytes(CKA_LABEL, Bytes(64, 'L')); }, S_OK},
      {"empty label", [](CP11Template& t) { t.Bytes(CKA_LABEL, {}); }, S_OK},
      {"65-byte label", [](CP11Template& t) { t.Bytes(CKA_LABEL, Bytes(65, 'L')); }, kValueInvalid},
      {"65-byte application", [](CP11Template& t) { t.Bytes(CKA_APPLICATION, Bytes(65, 'A')); }, kValueInvalid},
      {"token false", [](CP11Template& t) { t.Bool(CKA_TOKEN, false); }, kValueInvalid},
      {"token null", [](CP11Template& t) { t.Null(CKA_TOKEN, 1); }, kValueInvalid},
      {"private null", [](CP11Template& t) { t.Null(CKA_PRIVATE, 1); }, kValueInvalid},
      {"private wide", [](CP11Template& t) { t.Bytes(CKA_PRIVATE, {1, 0, 0, 0}); }, kValueInvalid},
      {"empty value", [](CP11Template& t) { t.Bytes(CKA_VALUE, {}); }, kValueInvalid},
      {"label null with length", [](CP11Template& t) { t.Null(CKA_LABEL, 3); }, kValueInvalid},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    CP11Template t;
    // The class comes first in each template, so a refusal comes from the entry the row adds and
    // not from a missing class.
    t.Ulong(CKA_CLASS, CKO_DATA);
    c.build(t);
    P11DataObjectInfo info;
    EXPECT_EQ(GetAttributeValueFromAttributeList(t.data(), t.size(), &info), c.hExpect);
  }
  CP11Template t;
  // CKA_LABEL appears twice and the later one wins, the opposite of the class reader, which takes
  // the first.
  t.Ulong(CKA_CLASS, CKO_DATA).Text(CKA_LABEL, "first").Text(CKA_LABEL, "second").Text(CKA_APPLICATION, "app")
      .Bytes(CKA_VALUE, {1, 2, 3}).Bool(CKA_PRIVATE, true);
  P11DataObjectInfo info;
  ASSERT_EQ(GetAttributeValueFromAttributeList(t.data(), t.size(), &info), S_OK);
  EXPECT_EQ(info.ulClass, static_cast<CK_ULONG>(CKO_DATA));
  EXPECT_EQ(info.label, Bytes({'s', 'e', 'c', 'o', 'n', 'd'}));
  EXPECT_EQ(info.application, Bytes({'a', 'p', 'p'}));
  EXPECT_EQ(info.value, Bytes({1, 2, 3}));
  EXPECT_EQ(info.bToken, CK_FALSE) << "without CKA_TOKEN the caller decides";
  EXPECT_EQ(info.bPrivate, CK_TRUE);
  EXPECT_EQ(GetAttributeValueFromAttributeList(nullptr, 3, &info), kArgumentsBad);
}

// ---------------------------------------------------------------- key info

TEST(KeyInfo, SpecBitsAndClass) {
  // The spec is 2 only for a key that signs and does not decrypt. Signing together with
  // decrypting, or no usage at all, gives 1.
  struct SCase {
    const char* pszName;
    std::function<void(CP11Template&)> build;
    HRESULT hExpect;
    DWORD dwSpec;
    CK_ULONG ulBits;
  };
  // A modulus counts as 8 bits per byte, 128 * 8 = 1024, whatever its leading byte. It shares the
  // result with CKA_MODULUS_BITS and CKA_SM2_BITS_LENGTH, so in "bits last wins" the 2048 replaces
  // the 1024.
  const SCase cases[] = {
      {"sign, no decrypt", [](CP11Template& t) { t.Bool(CKA_SIGN, true).Bool(CKA_DECRYPT, false); }, S_OK, 2, 0},
      {"sign and decrypt", [](CP11Template& t) { t.Bool(CKA_SIGN, true).Bool(CKA_DECRYPT, true); }, S_OK, 1, 0},
      {"no usage", [](CP11Template& t) { t.Ulong(CKA_KEY_TYPE, CKK_RSA); }, S_OK, 1, 0},
      {"128-byte modulus", [](CP11Template& t) { t.Bytes(CKA_MODULUS, Bytes(128, 0xC1)); }, S_OK, 1, 1024},
      {"bits last wins", [](CP11Template& t) { t.Bytes(CKA_MODULUS, Bytes(128, 1)).Ulong(CKA_MODULUS_BITS, 2048); }, S_OK, 1, 2048},
      {"sm2 bits", [](CP11Template& t) { t.Ulong(CKA_SM2_BITS_LENGTH, 256); }, S_OK, 1, 256},
      {"class 5", [](CP11Template& t) { t.Ulong(CKA_CLASS, 5); }, kIncomplete, 0, 0},
      {"class width", [](CP11Template& t) { t.Bytes(CKA_CLASS, Bytes(kWrongWidth, 0)); }, kValueInvalid, 0, 0},
      {"null sign", [](CP11Template& t) { t.Null(CKA_SIGN, 1); }, kValueInvalid, 0, 0},
      {"empty id", [](CP11Template& t) { t.Bytes(CKA_ID, {}); }, kValueInvalid, 0, 0},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    CP11Template t;
    c.build(t);
    P11KeyInfo info;
    // Stops the test at the first wrong code, since the fields below mean nothing after an
    // unexpected failure.
    ASSERT_EQ(GetKeyInfoFromAttributeList(t.data(), t.size(), &info), c.hExpect);
    if (c.hExpect != S_OK) continue;
    EXPECT_EQ(info.dwKeySpec, c.dwSpec);
    EXPECT_EQ(info.ulBits, c.ulBits);
  }
  P11KeyInfo info;
  // Null with a count of 0 is an empty template and is accepted; null with entries is not. A
  // missing result pointer has a code of its own.
  EXPECT_EQ(GetKeyInfoFromAttributeList(nullptr, 0, &info), S_OK);
  EXPECT_EQ(GetKeyInfoFromAttributeList(nullptr, 2, &info), kArgumentsBad) << "a null template is never read";
  EXPECT_EQ(GetKeyInfoFromAttributeList(nullptr, 0, nullptr), kInvalidArg);
}

TEST(ValueAndExport, LastValueAndExportNeed) {
  CP11Template t;
  // Entries that are null or empty are passed over, and the last real one counts: {1} is replaced
  // by {2, 3}, and the empty entry after it changes nothing.
  t.Bytes(CKA_VALUE, {1}).Null(CKA_VALUE, 4).Bytes(CKA_VALUE, {2, 3}).Bytes(CKA_VALUE, {});
  Bytes value;
  ASSERT_EQ(GetValueFromAttributeList(t.data(), t.size(), &value), S_OK);
  EXPECT_EQ(value, Bytes({2, 3}));
  CP11Template none;
  none.Null(CKA_VALUE, 4);
  // With nothing but a null entry there is no value at all, which is "incomplete" and not
  // "invalid".
  EXPECT_EQ(GetValueFromAttributeList(none.data(), none.size(), &value), kIncomplete);

  CP11Template subject;
  // A null pointer with length 0 is how a caller asks for an attribute's size, so the need is
  // judged by the attribute's type and not by a value.
  subject.Null(CKA_SUBJECT, 0);
  bool bNeed = true;
  // The same template is asked about twice: a subject needs the exported data of a certificate but
  // not of a public key. bNeed flips from true to false, so both answers are really written.
  ASSERT_EQ(CheckNeedExportDataFromAttribute(subject.data(), subject.size(), CKO_CERTIFICATE, &bNeed), S_OK);
  EXPECT_TRUE(bNeed);
  ASSERT_EQ(CheckNeedExportDataFromAttribute(subject.data(), subject.size(), CKO_PUBLIC_KEY, &bNeed), S_OK);
  EXPECT_FALSE(bNeed);
  CP11Template modulus;
  // One entry that needs the data is enough, also when it follows one that does not.
  modulus.Text(CKA_LABEL, "x").Null(CKA_SM2_X, 0);
  ASSERT_EQ(CheckNeedExportDataFromAttribute(modulus.data(), modulus.size(), CKO_PUBLIC_KEY, &bNeed), S_OK);
  EXPECT_TRUE(bNeed);
  EXPECT_EQ(CheckNeedExportDataFromAttribute(modulus.data(), modulus.size(), CKO_PUBLIC_KEY, nullptr), kArgumentsBad);
}

// ---------------------------------------------------------------- lookups

ZI_CONTAINER Container(BYTE byExch, BYTE bySign) {
  // Everything not set below is zero, so the lookups see only the two algorithm bytes. An
  // algorithm byte of 0 means that this half of the container has no key.
  ZI_CONTAINER c{};
  c.ContainerHeader.AlgType = 1;
  c.ContainerHeader.ExchKeyAlg = byExch;
  c.ContainerHeader.SignKeyAlg = bySign;
  return c;
}

TEST(Lookups, AlgorithmsBitsHashesAndKinds) {
  const ZI_CONTAINER single = Container(7, 0);
  const ZI_CONTAINER dbl = Container(17, 17);
  const ZI_CONTAINER empty = Container(0, 0);
  // Starts at 9 so that a lookup which returns S_OK without writing is caught by the comparison
  // after it.
  DWORD dwKind = 9;
  ASSERT_EQ(GetContainerSingleOrDouble(&single, &dwKind), S_OK);
  EXPECT_EQ(dwKind, CONTAINER_TYPE_SINGLE);
  ASSERT_EQ(GetContainerSingleOrDouble(&dbl, &dwKind), S_OK);
  EXPECT_EQ(dwKind, CONTAINER_TYPE_DOUBLE);
  // A container with neither key is not of either kind, so it is a failure and not a third kind.
  EXPECT_EQ(GetContainerSingleOrDouble(&empty, &dwKind), kFail);
  EXPECT_EQ(GetContainerSingleOrDouble(nullptr, &dwKind), kInvalidArg);

  BYTE byAlg = 0;
  // Spec 1 reads the exchange algorithm and spec 2 the signing one. For this container they are 7
  // and 0, and the 0 comes back with S_OK: a missing key is an answer, while spec 3 is a bad
  // argument.
  ASSERT_EQ(GetAlgType(&single, 1, &byAlg), S_OK);
  EXPECT_EQ(byAlg, 7);
  ASSERT_EQ(GetAlgType(&single, 2, &byAlg), S_OK);
  EXPECT_EQ(byAlg, 0);
  EXPECT_EQ(GetAlgType(&single, 3, &byAlg), kInvalidArg);

  struct SBits { BYTE byAlg; HRESULT hr; DWORD dwBits; };
  // The key type byte sets the size: 1 is 1024 bits, 7 is 2048 and 17 is 256. For the unknown type
  // 2 the size keeps its starting 0.
  for (const SBits b : {SBits{1, S_OK, 1024}, SBits{7, S_OK, 2048}, SBits{17, S_OK, 256}, SBits{2, kArgumentsBad, 0}}) {
    DWORD dwBits = 0;
    EXPECT_EQ(GetKeyBitsLengthFromKeyType(b.byAlg, &dwBits), b.hr);
    EXPECT_EQ(dwBits, b.dwBits);
  }
  struct SHash { DWORD dwAlg; BYTE byHash; };
  // Algorithm numbers and the hash byte each must give. 0x2400 and 0x3E00 share the byte 20, so
  // the mapping cannot be turned round.
  const SHash kHashes[] = {{0x2400, 20}, {0x3E00, 20}, {0x8003, 10}, {0x8004, 11},
                           {0x800C, 12}, {0x800E, 13}, {0x8008, 14}, {0x800F, 18}};
  DWORD dwNoRow = 0;
  for (const SHash& h : kHashes) {
    BYTE byHash = 0;
    EXPECT_EQ(GetKeyHashType(h.dwAlg, &byHash), S_OK) << std::hex << h.dwAlg;
    EXPECT_EQ(byHash, h.byHash);
    // Keeps one more than the largest number seen so far; after the last row, 0x800F, that is
    // 0x8010.
    dwNoRow = std::max<DWORD>(dwNoRow, h.dwAlg + 1);
  }
  // One past the largest ALG_ID above: no row takes it, whatever hash is
  // added after them.
  BYTE byHash = 0;
  EXPECT_EQ(GetKeyHashType(dwNoRow, &byHash), kInvalidArg) << std::hex << dwNoRow;
  EXPECT_EQ(byHash, 0);
}

// ---------------------------------------------------------------- ids and PIN rules

TEST(ContainerIds, AnIdIsAnsweredBackAsItWasGiven) {
  // The case table keeps a pointer into this string, so it has to live as long as the table.
  const std::string strName39(39, 'n');
  // Makes n name bytes plus the two of the "#1" suffix, so named(39) is a 41-byte id.
  const auto named = [](std::size_t n) {
    Bytes id(n, 'n');
    id.push_back('#');
    id.push_back('1');
    return id;
  };
  struct SCase {
    const char* pszName;
    Bytes id;
    const char* pszContainer;  // null: the id cannot be kept
    DWORD dwSpec;
  };
  // A name holds at most 39 bytes and the leading "=" takes one. 28 bytes need 38 base64
  // characters and just fit; 29 need 39 and make 40. "=K3" is no kept form because two characters
  // carry one byte and 4 spare bits, which an encoder leaves zero, and "3" sets them.
  const SCase cases[] = {
      {"the module's own form, signature", {'K', '3', '#', '1'}, "K3", P11_AT_SIGNATURE},
      {"the module's own form, exchange", {'K', '3', '#', '2'}, "K3", P11_AT_KEYEXCHANGE},
      {"one binary byte", {0x01}, "=AQ", 0},
      {"text without a suffix", {'a', 'b', 'c'}, "=YWJj", 0},
      {"a suffix alone", {'#', '1'}, "=IzE", 0},
      // A container name is any bytes without a NUL: the id before the
      // suffix names one, so the name answers that id again.
      {"a suffix after a control byte", {0x07, '#', '1'}, "\x07", P11_AT_SIGNATURE},
      {"a suffix after UTF-8 text", {0xE4, 0xB8, 0xAD, '#', '2'}, "\xE4\xB8\xAD", P11_AT_KEYEXCHANGE},
      {"a suffix after a NUL byte", {'a', 0x00, '#', '1'}, "=YQAjMQ", 0},
      {"a suffix after 39 bytes, the longest name", named(39), strName39.c_str(), P11_AT_SIGNATURE},
      {"a suffix after 40 bytes", named(40), nullptr, 0},
      {"28 bytes, the longest kept", Bytes(28, 0xFF), "=_____________________________________w", 0},
      {"29 bytes", Bytes(29, 0xFF), nullptr, 0},
      // A text id whose name before the suffix is another id's kept form
      // is kept encoded itself, or both would name one container.
      {"binary a6 90 41 04 10 42", {0xA6, 0x90, 0x41, 0x04, 0x10, 0x42}, "=ppBBBBBC", 0},
      {"a text id naming that kept form", {'=', 'p', 'p', 'B', 'B', 'B', 'B', 'B', 'C', '#', '1'}, "=PXBwQkJCQkJDIzE",
       0},
      // "=K3" is no kept form: the text id keeps the name its containers
      // already have on tokens.
      {"a text id of \"=\" and text", {'=', 'K', '3', '#', '2'}, "=K3", P11_AT_KEYEXCHANGE},
      {"empty", {}, nullptr, 0},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    // Forward and reverse mapping are tested as a pair: the id gives a name and key spec, and the
    // name must lead back to exactly the same id.
    const auto target = zimo::p11::ContainerOfId(c.id);
    ASSERT_EQ(target.has_value(), c.pszContainer != nullptr);
    if (!target) continue;
    EXPECT_EQ(target->container, c.pszContainer);
    EXPECT_EQ(target->dwKeySpec, c.dwSpec);
    EXPECT_LE(target->container.size(), 39u);
    // A kept id has spec 0, and its name alone holds all its bytes. The reverse call still needs
    // some key spec, so the exchange one is passed, and it must not show in the answer.
    EXPECT_EQ(zimo::p11::IdOfContainer(target->container, c.dwSpec != 0 ? c.dwSpec : P11_AT_KEYEXCHANGE), c.id);
  }
  // A container of another program's naming answers its name and suffix,
  // also when it merely looks like a kept id.
  EXPECT_EQ(zimo::p11::IdOfContainer("Beta", P11_AT_KEYEXCHANGE), (Bytes{'B', 'e', 't', 'a', '#', '2'}));
  // Neither "=" nor "=A" can be a kept id: the first encodes nothing, and one base64 character
  // holds 6 bits, less than a byte. Both therefore answer as plain names with a suffix.
  EXPECT_EQ(zimo::p11::IdOfContainer("=", P11_AT_SIGNATURE), (Bytes{'=', '#', '1'}));
  EXPECT_EQ(zimo::p11::IdOfContainer("=A", P11_AT_SIGNATURE), (Bytes{'=', 'A', '#', '1'}));
  // A kept name whose bytes read as the module's own form would not come
  // back as itself: it answers as a name.
  EXPECT_EQ(zimo::p11::IdOfContainer("=SzMjMQ", P11_AT_SIGNATURE), (Bytes{'=', 'S', 'z', 'M', 'j', 'M', 'Q', '#', '1'}));
}

TEST(PinRules, ANewUserPinMeetsEveryRule) {
  // Views the literal without its NUL. Literals live for the whole program, so the span cannot
  // dangle.
  const auto pin = [](const char* psz) {
    return std::span<const BYTE>(reinterpret_cast<const BYTE*>(psz), std::strlen(psz));
  };
  struct SCase {
    const char* pszOld;
    const char* pszNew;
    CK_RV rv;
  };
  // The last row splits its literal because a hex escape takes every hex digit that follows;
  // joined, the digits "12345" would become part of \xA9.
  const SCase cases[] = {
      {"804917", "Abc12345", CKR_OK},
      {"804917", "a1b2c3", CKR_OK},                  // 6, the shortest
      {"804917", "a1b2c3d4e5f6g7h8", CKR_OK},        // 16, the longest
      {"804917", "a1b2c", CKR_PIN_LEN_RANGE},
      {"804917", "a1b2c3d4e5f6g7h8i", CKR_PIN_LEN_RANGE},
      {"80491", "Abc12345", CKR_PIN_LEN_RANGE},      // the current PIN's length too
      {"804917", "804917", CKR_PIN_INVALID},         // the default (and the current) PIN
      {"Abc12345", "804917", CKR_PIN_INVALID},       // the default PIN
      {"Abc12345", "Abc12345", CKR_PIN_INVALID},     // the current PIN
      {"804917", "abc-12345", CKR_PIN_INVALID},      // not a letter or digit
      {"804917", "abc 12345", CKR_PIN_INVALID},
      {"804917", "abc\xC3\xA9" "12345", CKR_PIN_INVALID},  // a letter outside ASCII
  };
  for (const SCase& c : cases) {
    // The factory default is handed in as the third argument, so the rule has no built-in value
    // and rejects it even when it is not the current PIN.
    EXPECT_EQ(zimo::p11::CheckNewUserPin(pin(c.pszOld), pin(c.pszNew), pin(ZI_FACTORY_DEFAULT_PIN)), c.rv)
        << c.pszOld << " -> " << c.pszNew;
  }
}

// ---------------------------------------------------------------- key-pair templates

struct SPubCase {
  // One public-key template and the result expected of it. For refused rows the fields after
  // hExpect are fillers that the test does not compare.
  const char* pszName;
  std::function<void(CP11Template&)> build;
  HRESULT hExpect;
  DWORD dwSpec;
  CK_ULONG ulBits;
  DWORD dwExponent;
  // One bit for each usage the template sets to true; 0x820 is the two bits of encrypt and verify.
  DWORD dwUsage;
  // Null in refused rows, and empty when an accepted template has no id.
  const char* pszContainer;
};

// Class and key type shared by the RSA rows. Both are valid, so a refusal in such a row comes from
// what it adds.
void RsaBase(CP11Template& t) { t.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA); }

TEST(KeyPairTemplates, PublicKeyTemplates) {
  // Every entry is optional: what the template leaves out stays 0 (the key
  // type, size and exponent are the generation's to settle).
  const SPubCase cases[] = {
      {"rsa 2048 exchange",
       [](CP11Template& t) {
         // The rows cover the sizes around what is made: 1024 and 2048 pass, while 1536 and 4096
         // get the key-size code and not the general value code.
         RsaBase(t);
         t.Ulong(CKA_MODULUS_BITS, 2048).Text(CKA_ID, "Alpha#2").Bool(CKA_ENCRYPT, true).Bool(CKA_VERIFY, true);
       },
       S_OK, 1, 2048, 0, 0x820, "Alpha"},
      {"4096 bits, a size the token does not make",
       [](CP11Template& t) { RsaBase(t); t.Ulong(CKA_MODULUS_BITS, 4096).Text(CKA_ID, "A#1"); },
       kKeySizeRange, 0, 0, 0, 0, nullptr},
      {"1536 bits", [](CP11Template& t) { RsaBase(t); t.Ulong(CKA_MODULUS_BITS, 1536).Text(CKA_ID, "A#1"); },
       kKeySizeRange, 0, 0, 0, 0, nullptr},
      {"no bits", [](CP11Template& t) { RsaBase(t); t.Text(CKA_ID, "A#1"); }, S_OK, 2, 0, 0, 0, "A"},
      {"sm2 bits other than 256",
       [](CP11Template& t) { t.Ulong(CKA_KEY_TYPE, CKK_SM2).Ulong(CKA_SM2_BITS_LENGTH, 512); },
       kKeySizeRange, 0, 0, 0, 0, nullptr},
      {"sm2 without bits",
       [](CP11Template& t) {
         // An SM2 template may leave its size out, which stays 0, and may carry an exponent, which
         // is read like any other. A size that is given has to be 256.
         t.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, CKK_SM2).Text(CKA_ID, "S#1")
             .Bytes(CKA_PUBLIC_EXPONENT, {3});
       },
       S_OK, 2, 0, 3, 0, "S"},
      {"exponent 01 00 01", [](CP11Template& t) {
         // Read with the most significant byte first: 1 * 65536 + 0 * 256 + 1 = 65537.
         RsaBase(t); t.Ulong(CKA_MODULUS_BITS, 1024).Text(CKA_ID, "A#1").Bytes(CKA_PUBLIC_EXPONENT, {1, 0, 1}); },
       S_OK, 2, 1024, 65537, 0, "A"},
      {"exponent is big-endian", [](CP11Template& t) {
         // Leading zeros do not count, so six bytes with one significant byte still fit the 32-bit
         // result.
         RsaBase(t); t.Ulong(CKA_MODULUS_BITS, 1024).Text(CKA_ID, "A#1").Bytes(CKA_PUBLIC_EXPONENT, {0, 0, 0, 0, 0, 3}); },
       S_OK, 2, 1024, 3, 0, "A"},
      {"exponent 03 00 00 read big-endian", [](CP11Template& t) {
         // Gives 3 * 65536 = 196608. Read the other way round it would be 3, so this row fixes the
         // byte order, which 01 00 01 cannot do.
         RsaBase(t); t.Ulong(CKA_MODULUS_BITS, 1024).Text(CKA_ID, "A#1").Bytes(CKA_PUBLIC_EXPONENT, {3, 0, 0}); },
       S_OK, 2, 1024, 0x030000, 0, "A"},
      {"five significant exponent bytes", [](CP11Template& t) {
         // Here the leading byte is not zero, so five bytes count. They exceed 32 bits and are
         // refused instead of being cut to 1.
         RsaBase(t); t.Ulong(CKA_MODULUS_BITS, 1024).Text(CKA_ID, "A#1").Bytes(CKA_PUBLIC_EXPONENT, {1, 0, 0, 0, 1}); },
       kValueInvalid, 0, 0, 0, 0, nullptr},
      // An id of the application's own is kept in the container's name and
      // names no key spec.
      {"id without a suffix", [](CP11Template& t) { RsaBase(t); t.Ulong(CKA_MODULUS_BITS, 1024).Text(CKA_ID, "Alpha"); },
       S_OK, 0, 1024, 0, 0, "=QWxwaGE"},
      {"one-byte binary id", [](CP11Template& t) { RsaBase(t); t.Bytes(CKA_ID, {0x01}); }, S_OK, 0, 0, 0, 0, "=AQ"},
      {"an id too long to keep", [](CP11Template& t) { RsaBase(t); t.Bytes(CKA_ID, Bytes(30, 0x01)); },
       kValueInvalid, 0, 0, 0, 0, nullptr},
      {"an empty id", [](CP11Template& t) { RsaBase(t); t.Bytes(CKA_ID, {}); }, kValueInvalid, 0, 0, 0, 0, nullptr},
      {"private true", [](CP11Template& t) { RsaBase(t); t.Bool(CKA_PRIVATE, true); }, kInconsistent, 0, 0, 0, 0, nullptr},
      {"wrong class", [](CP11Template& t) { t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY); }, kValueInvalid, 0, 0, 0, 0, nullptr},
      {"sign attribute", [](CP11Template& t) { RsaBase(t); t.Bool(CKA_SIGN, true); }, kTypeInvalid, 0, 0, 0, 0, nullptr},
      {"usage null", [](CP11Template& t) { RsaBase(t); t.Null(CKA_ENCRYPT, 1); }, kValueInvalid, 0, 0, 0, 0, nullptr},
      {"bits width", [](CP11Template& t) { RsaBase(t); t.Bytes(CKA_MODULUS_BITS, Bytes(kWrongWidth, 0)); },
       kValueInvalid, 0, 0, 0, 0, nullptr},
      {"key type DSA", [](CP11Template& t) {
         // Size and id would pass for RSA, so the refusal can only come from the key type.
         t.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, CKK_DSA).Ulong(CKA_MODULUS_BITS, 1024).Text(CKA_ID, "A#1"); },
       kValueInvalid, 0, 0, 0, 0, nullptr},
      {"no class", [](CP11Template& t) { t.Text(CKA_ID, "A#1"); }, S_OK, 2, 0, 0, 0, "A"},
      {"no id", [](CP11Template& t) { RsaBase(t); t.Ulong(CKA_MODULUS_BITS, 1024); }, S_OK, 0, 1024, 0, 0, ""},
  };
  for (const SPubCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    CP11Template t;
    c.build(t);
    P11PubKeyTemplateInfo info;
    ASSERT_EQ(GetPubKeyInfoFromAttributeList(t.data(), t.size(), &info), c.hExpect);
    if (c.hExpect != S_OK) {
      // A refused template must not leave a container name behind, even when a valid id came
      // before the bad entry.
      EXPECT_TRUE(info.container.empty());
      continue;
    }
    EXPECT_EQ(info.dwKeySpec, c.dwSpec);
    EXPECT_EQ(info.ulBits, c.ulBits);
    EXPECT_EQ(info.dwExponent, c.dwExponent);
    EXPECT_EQ(info.dwUsage, c.dwUsage);
    EXPECT_EQ(info.container, c.pszContainer);
  }
  P11PubKeyTemplateInfo info;
  // No template at all is accepted, and the result then has to say "absent": the token flag has
  // its own value for that, and bHasId tells a missing id from an empty one.
  EXPECT_EQ(GetPubKeyInfoFromAttributeList(nullptr, 0, &info), S_OK);
  EXPECT_EQ(info.byToken, P11_TOKEN_ABSENT);
  EXPECT_FALSE(info.bHasId);
  EXPECT_EQ(GetPubKeyInfoFromAttributeList(nullptr, 3, &info), kArgumentsBad);
}

TEST(KeyPairTemplates, PrivateKeyTemplates) {
  struct SCase {
    const char* pszName;
    std::function<void(CP11Template&)> build;
    HRESULT hExpect;
    DWORD dwSpec;
    DWORD dwUsage;
  };
  // The valid start of a private-key template. The rows hold it by reference, so it is declared
  // before them and outlives them.
  const auto base = [](CP11Template& t) { t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Bool(CKA_PRIVATE, true); };
  const SCase cases[] = {
      {"sign and sensitive", [&](CP11Template& t) { base(t); t.Text(CKA_ID, "Alpha#1").Bool(CKA_SIGN, true).Bool(CKA_SENSITIVE, true); },
       S_OK, 2, 0x210},
      {"all usage bits", [&](CP11Template& t) {
         base(t);
         t.Text(CKA_ID, "B#2");
         // Each of these eleven attributes has a bit of its own: 0x7E750 has exactly eleven bits
         // set.
         for (CK_ATTRIBUTE_TYPE a : {CKA_SENSITIVE, CKA_DECRYPT, CKA_UNWRAP, CKA_SIGN, CKA_SIGN_RECOVER, CKA_DERIVE,
                                     CKA_EXTRACTABLE, CKA_LOCAL, CKA_NEVER_EXTRACTABLE, CKA_ALWAYS_SENSITIVE,
                                     CKA_MODIFIABLE}) t.Bool(a, true);
         t.Bool(CKA_DERIVE, false);  // a false entry sets nothing and clears nothing
       },
       S_OK, 1, 0x7E750},
      {"ignored vendor entries", [&](CP11Template& t) {
         // Null pointers with a length are refused elsewhere. Here the types are ignored, so their
         // values must not be looked at either.
         base(t); t.Text(CKA_ID, "B#2").Null(CKA_SECONDARY_AUTH, 9).Null(CKA_AUTH_PIN_FLAGS, 9).Null(CKA_SM2_BITS_LENGTH, 1); },
       S_OK, 1, 0},
      {"private false", [](CP11Template& t) { t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Bool(CKA_PRIVATE, false); }, kInconsistent, 0, 0},
      {"private null", [](CP11Template& t) { t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Null(CKA_PRIVATE, 1); }, kValueInvalid, 0, 0},
      {"modulus bits", [&](CP11Template& t) { base(t); t.Ulong(CKA_MODULUS_BITS, 1024); }, kTypeInvalid, 0, 0},
      {"encrypt", [&](CP11Template& t) { base(t); t.Bool(CKA_ENCRYPT, true); }, kTypeInvalid, 0, 0},
      {"label 0 bytes", [&](CP11Template& t) { base(t); t.Bytes(CKA_LABEL, {}); }, kValueInvalid, 0, 0},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    CP11Template t;
    c.build(t);
    // A new result for each row, so that usage bits cannot carry over from the row before.
    P11PriKeyTemplateInfo info;
    ASSERT_EQ(GetPriKeyInfoFromAttributeList(t.data(), t.size(), &info), c.hExpect);
    if (c.hExpect != S_OK) continue;
    EXPECT_EQ(info.dwKeySpec, c.dwSpec);
    // No row names a key type, so the flag has to stay false throughout.
    EXPECT_FALSE(info.bHasKeyType);
    EXPECT_EQ(info.dwUsage, c.dwUsage);
  }
  CP11Template t;
  base(t);
  // The same reader checked through named usage bits, in place of the raw masks in the rows.
  t.Text(CKA_ID, "B#2").Bool(CKA_DERIVE, true).Bool(CKA_SIGN, true);
  P11PriKeyTemplateInfo info;
  ASSERT_EQ(GetPriKeyInfoFromAttributeList(t.data(), t.size(), &info), S_OK);
  EXPECT_EQ(info.dwUsage, P11_USAGE_DERIVE | P11_USAGE_SIGN);
  EXPECT_EQ(info.container, "B");
  // The id is kept whole, suffix included, while the container name is the part before "#".
  EXPECT_EQ(info.id, (Bytes{'B', '#', '2'}));
}

// ---------------------------------------------------------------- RSA wrapped key

Bytes Tlv(BYTE byTag, const Bytes& content) {
  // Writes tag, length and content with a single length byte. DER allows that form only up to 127
  // bytes, so content must stay within it; the largest use here, six children, has 39.
  Bytes out{byTag, static_cast<BYTE>(content.size())};
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// Exactly five children are accepted. Four and six are well-formed too, so the count alone
// decides.
TEST(WrappedKey, FiveChildrenGiveKeyAndPrivateKey) {
  for (const auto& [nChildren, hExpect] : {std::pair{4, kFail}, std::pair{5, S_OK}, std::pair{6, kFail}}) {
    Bytes content;
    for (int i = 0; i < nChildren; ++i) {
      // Child i has i + 2 bytes of value 0x10 * (i + 1), so length and value both tell which child
      // was returned.
      const Bytes payload(static_cast<std::size_t>(i + 2), static_cast<BYTE>(0x10 * (i + 1)));
      const Bytes child = Tlv(0x04, payload);
      content.insert(content.end(), child.begin(), child.end());
    }
    const Bytes der = Tlv(0x30, content);
    Bytes sym, pri;
    ASSERT_EQ(GetRSAPriKeyInfoFormASN1(der.data(), static_cast<std::uint32_t>(der.size()), &sym, &pri), hExpect);
    if (hExpect == S_OK) {
      // Five bytes of 0x40 are the fourth child (i = 3) and six of 0x50 the fifth; the first three
      // are not returned.
      EXPECT_EQ(sym, Bytes(5, 0x40));
      EXPECT_EQ(pri, Bytes(6, 0x50));
    }
  }
  Bytes sym, pri;
  // The header promises 0x7F = 127 bytes but only one follows. Broken encoding gives -1, apart
  // from kFail for a wrong number of children.
  const Bytes junk = {0x30, 0x7F, 0x04};
  EXPECT_EQ(GetRSAPriKeyInfoFormASN1(junk.data(), 3, &sym, &pri), static_cast<HRESULT>(-1));
  // A null input, a length of 0 and a missing result pointer are caught as arguments before any
  // parsing, or the junk would give -1 here too.
  EXPECT_EQ(GetRSAPriKeyInfoFormASN1(nullptr, 3, &sym, &pri), kInvalidArg);
  EXPECT_EQ(GetRSAPriKeyInfoFormASN1(junk.data(), 0, &sym, &pri), kInvalidArg);
  EXPECT_EQ(GetRSAPriKeyInfoFormASN1(junk.data(), 3, nullptr, &pri), kInvalidArg);
}

#ifdef _WIN32
// The Windows cryptoki ABI of a template entry, byte for byte: 32-bit type,
// the native pointer, 32-bit length, no padding (12 bytes on i686, 16 on
// x86_64).
TEST(CryptokiAbi, TemplateEntryBytes) {
  CK_ATTRIBUTE attr{};
  attr.type = 0x11223344;
  // The mask keeps the low half on a 32-bit build, 0x44332211. Its bytes in memory are 11 22 33
  // 44, the same as the first four of the 64-bit pointer, so the expected arrays differ only after
  // them.
  attr.pValue = reinterpret_cast<void*>(static_cast<std::uintptr_t>(0x8877665544332211ull & UINTPTR_MAX));
  attr.ulValueLen = 0x55667788;
  Bytes got(sizeof(attr));
  std::memcpy(got.data(), &attr, sizeof(attr));
  // Little-endian order reverses each field: the type 0x11223344 is stored as 44 33 22 11. The
  // sizes are 4 + 8 + 4 = 16 or 4 + 4 + 4 = 12. With natural alignment on 64-bit, the pointer
  // would start at offset 8 and the entry would take 24 bytes.
  const Bytes golden = sizeof(void*) == 8
                           ? Bytes{0x44, 0x33, 0x22, 0x11, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                   0x88, 0x77, 0x66, 0x55}
                           : Bytes{0x44, 0x33, 0x22, 0x11, 0x11, 0x22, 0x33, 0x44, 0x88, 0x77, 0x66, 0x55};
  EXPECT_EQ(got, golden);
  // A mechanism is a pointer and two 32-bit fields, so it too must have no padding: 16 bytes on
  // 64-bit and 12 on 32-bit.
  EXPECT_EQ(sizeof(CK_MECHANISM), 8 + sizeof(void*));
}
#endif

}  // namespace
