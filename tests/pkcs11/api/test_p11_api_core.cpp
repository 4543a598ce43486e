// The portable parts of the interface: the CK_RV table, the search
// template copy and the mechanism table.
#include <gtest/gtest.h>
#include <zimo/pkcs11/api/CkrMapping.h>
#include <zimo/pkcs11/api/MechanismTable.h>
#include <zimo/pkcs11/api/SearchTemplate.h>

#include "../attrs/P11Template.h"

#include <functional>
#include <set>

namespace zimo::p11 {
namespace {

using zimo::test::CP11Template;

// The mapping can't be read off the low 16 bits alone, and the rows pin down both sides.
// 0x800700B3 carries CKR_SESSION_HANDLE_INVALID (0xB3) in its low half and answers it, while
// 0x80070103 has the low half of CKR_USER_TYPE_INVALID and must still answer CKR_FUNCTION_FAILED.
// A change to one rule has to keep both kinds of row passing.
TEST(CkrMapping, EveryKindOfInternalResultHasItsCkRv) {
  const struct {
    // Kept unsigned because a literal such as 0x800700B3u doesn't fit a signed 32-bit HRESULT, and
    // brace initialization rejects the narrowing; the cast waits until the call.
    std::uint32_t uResult;
    CK_RV rv;
    const char* pszWhat;
  } kCases[] = {
      {0x00000000u, CKR_OK, "success"},
      {0x800700B3u, CKR_SESSION_HANDLE_INVALID, "the module's own code"},
      {0xA00700A0u, CKR_PIN_INCORRECT, "the module's own code with the customer bit"},
      {0x80070150u, CKR_BUFFER_TOO_SMALL, "length convention"},
      {0x800063C2u, CKR_PIN_INCORRECT, "token: wrong PIN, two tries left"},
      {0x800063C0u, CKR_PIN_INCORRECT, "token: wrong PIN (the login looks at the count)"},
      {0x80006983u, CKR_PIN_LOCKED, "token: PIN blocked"},
      {0x8010006Cu, CKR_PIN_LOCKED, "locked PIN from the dialog road"},
      {0x80006A84u, CKR_DEVICE_MEMORY, "token: memory full"},
      {0x80006D00u, CKR_DEVICE_ERROR, "token: some other status word"},
      {0x8000F322u, CKR_FUNCTION_CANCELED, "button refused on the token"},
      {0x8000F323u, CKR_FUNCTION_CANCELED, "button not pressed in time"},
      {0x8010000Au, CKR_FUNCTION_CANCELED, "confirm dialog's countdown ran out, not an expired PIN"},
      {0x8010006Eu, CKR_FUNCTION_CANCELED, "confirm dialog cancelled"},
      {0x80070001u, CKR_FUNCTION_CANCELED, "PIN dialog cancelled"},
      {0x80100069u, CKR_DEVICE_REMOVED, "smart card removed"},
      {0x8007048Fu, CKR_DEVICE_REMOVED, "device not connected"},
      {0x80070201u, CKR_DEVICE_REMOVED, "device could not be opened"},
      {0x80100004u, CKR_DEVICE_ERROR, "some other smart-card failure"},
      {0x80070103u, CKR_FUNCTION_FAILED, "device library: internal buffer, not CKR_USER_TYPE_INVALID"},
      {0x80070104u, CKR_DATA_LEN_RANGE, "device library: invalid length"},
      {0x80070108u, CKR_FUNCTION_NOT_SUPPORTED, "device library: not supported"},
      {0x80070212u, CKR_SIGNATURE_INVALID, "device library: verification failed"},
      {0x80090006u, CKR_SIGNATURE_INVALID, "host: bad signature"},
      {0x8007000Eu, CKR_HOST_MEMORY, "out of memory"},
      {0x80070057u, CKR_ARGUMENTS_BAD, "invalid argument"},
      {0x80040A01u, CKR_FUNCTION_FAILED, "object the token cannot remove: no v2.20 code says more"},
      {0x80004005u, CKR_FUNCTION_FAILED, "unspecified failure"},
      {0x80071234u, CKR_FUNCTION_FAILED, "unknown 0x8007 code whose low half is no CK_RV"},
      {0x80070054u, CKR_FUNCTION_NOT_SUPPORTED, "the module's own not-supported"},
      {0x80090029u, CKR_FUNCTION_FAILED, "unknown CryptoAPI code"},
      {0x00006A82u, CKR_FUNCTION_FAILED, "a positive code is a failure folded"},
      {0x00000150u, CKR_BUFFER_TOO_SMALL, "a positive module code folds to its own"},
      {0xC0000005u, CKR_FUNCTION_FAILED, "an exception code"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ResultToCkRv(static_cast<HRESULT>(c.uResult)), c.rv) << std::hex << c.uResult << " " << c.pszWhat;
  }
}

TEST(CkrMapping, NoRowAnswersAValueOutsideTheStandard) {
  std::set<std::pair<std::uint32_t, std::uint32_t>> ranges;
  for (const CkrMapRow& row : CkrMapRows()) {
    EXPECT_TRUE(IsStandardCkRv(row.rv)) << std::hex << row.rv;
    // Compared by bit pattern: as signed values, a bound with the top bit set would sort below a
    // positive one.
    EXPECT_LE(static_cast<std::uint32_t>(row.hrFirst), static_cast<std::uint32_t>(row.hrLast));
  }
  // Any 0x8007 code answers a standard value: its own or CKR_FUNCTION_FAILED.
  for (std::uint32_t u = 0x80070000u; u <= 0x8007FFFFu; u += 7) {
    // A step of 7 samples 9363 of the 65536 codes. Since 7 shares no factor with 256, any 256
    // samples in a row still meet every low byte.
    EXPECT_TRUE(IsStandardCkRv(ResultToCkRv(static_cast<HRESULT>(u)))) << std::hex << u;
  }
}

TEST(SearchTemplate, CopiesWhatCarriesAValueAndChoosesTheClasses) {
  struct SCase {
    const char* pszName;
    std::function<void(CP11Template&)> fill;
    bool bLoggedIn;
    HRESULT hr;
    // Compared as a vector, so the order of the classes counts as well as their presence.
    std::vector<CK_OBJECT_CLASS> classes;
    // Counts the entries kept, not the classes chosen: two CKA_CLASS entries give one class but
    // two copies, and an entry without a value gives none.
    std::size_t nCopied;
  };
  // What a search without CKA_CLASS covers before login; the login adds private and secret keys.
  const std::vector<CK_OBJECT_CLASS> kPublic = {CKO_DATA, CKO_CERTIFICATE, CKO_PUBLIC_KEY};
  const std::vector<CK_OBJECT_CLASS> kAll = {CKO_DATA, CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY,
                                            CKO_SECRET_KEY};
  // Asking for private keys without a login, or for a class that has no objects, is a success with
  // an empty class list, not an error. Only a value of the wrong size is refused.
  const SCase kCases[] = {
      {"empty", [](CP11Template&) {}, false, S_OK, kPublic, 0},
      {"empty, logged in", [](CP11Template&) {}, true, S_OK, kAll, 0},
      {"id alone", [](CP11Template& t) { t.Text(CKA_ID, "A#1"); }, true, S_OK, kAll, 1},
      {"class", [](CP11Template& t) { t.Ulong(CKA_CLASS, CKO_CERTIFICATE); }, false, S_OK, {CKO_CERTIFICATE}, 1},
      {"private class without login", [](CP11Template& t) { t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY); }, false, S_OK, {}, 1},
      {"private class with login", [](CP11Template& t) { t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY); }, true, S_OK,
       {CKO_PRIVATE_KEY}, 1},
      {"a class without objects", [](CP11Template& t) { t.Ulong(CKA_CLASS, CKO_MECHANISM); }, true, S_OK, {}, 1},
      {"the later class wins", [](CP11Template& t) { t.Ulong(CKA_CLASS, CKO_DATA).Ulong(CKA_CLASS, CKO_PUBLIC_KEY); },
       false, S_OK, {CKO_PUBLIC_KEY}, 2},
      {"no value", [](CP11Template& t) { t.Null(CKA_LABEL, 5); }, false, S_OK, kPublic, 0},
      // An empty value is one the search compares (it matches only empty).
      {"an empty value", [](CP11Template& t) { t.Null(CKA_LABEL, 5).Bytes(CKA_ID, {}); }, false, S_OK, kPublic, 1},
      {"short class", [](CP11Template& t) { t.Bytes(CKA_CLASS, {1, 0}); }, false,
       P11Hr(CKR_ATTRIBUTE_VALUE_INVALID), {}, 0},
      {"wide CKA_PRIVATE", [](CP11Template& t) { t.Ulong(CKA_PRIVATE, 1); }, false,
       P11Hr(CKR_ATTRIBUTE_VALUE_INVALID), {}, 0},
  };
  for (const SCase& c : kCases) {
    CP11Template t;
    c.fill(t);
    _SessionSearchInfo search;
    // An empty template goes in as a null pointer with count 0, which must be accepted; the call
    // after the loop shows that null with a nonzero count is not.
    ASSERT_EQ(ParseSearchTemplate(t.size() ? t.data() : nullptr, t.size(), c.bLoggedIn, &search), c.hr) << c.pszName;
    // After a refusal the output isn't examined, so the class list and count in those rows are
    // only fillers.
    if (c.hr != S_OK) continue;
    EXPECT_EQ(search.vtrClasses, c.classes) << c.pszName;
    // Fatal on a mismatch, because the loop below indexes up to nCopied.
    ASSERT_EQ(search.vtrTemplate.size(), c.nCopied) << c.pszName;
    for (std::size_t i = 0; i < c.nCopied; ++i) {
      // Copies, not the caller's buffers.
      if (search.vtrTemplate[i].ulValueLen == 0) continue;
      EXPECT_NE(search.vtrTemplate[i].pValue, nullptr);
      // Checked against every caller entry, because dropped entries shift positions and copy i
      // need not come from entry i.
      for (CK_ULONG j = 0; j < t.size(); ++j) EXPECT_NE(search.vtrTemplate[i].pValue, t[j].pValue);
    }
  }
  _SessionSearchInfo search;
  EXPECT_EQ(ParseSearchTemplate(nullptr, 2, false, &search), P11Hr(CKR_ARGUMENTS_BAD));
}

// The inner scope destroys the caller's template before anything is read, so a kept pointer to its
// buffers would dangle here.
TEST(SearchTemplate, TheCopyOutlivesTheCallersTemplate) {
  _SessionSearchInfo search;
  {
    CP11Template t;
    t.Text(CKA_LABEL, "label").Text(CKA_ID, "K1#1");
    ASSERT_EQ(ParseSearchTemplate(t.data(), t.size(), false, &search), S_OK);
  }
  // The move must leave each pValue pointing at live bytes: the buffers have to travel with the
  // entries rather than stay behind in the source object.
  _SessionSearchInfo moved = std::move(search);
  ASSERT_EQ(moved.vtrTemplate.size(), 2u);
  // Built from pointer and length, since an attribute value carries no terminating NUL. Index 0
  // also shows that the copy keeps the caller's order.
  EXPECT_EQ(std::string(static_cast<const char*>(moved.vtrTemplate[0].pValue), moved.vtrTemplate[0].ulValueLen),
            "label");
  EXPECT_EQ(std::string(static_cast<const char*>(moved.vtrTemplate[1].pValue), moved.vtrTemplate[1].ulValueLen),
            "K1#1");
}

TEST(MechanismTable, RowsAreUniqueAndEachNamesAnOperation) {
  // Ordered, so that its last element is the largest type, which the final lookup goes one past.
  std::set<CK_MECHANISM_TYPE> seen;
  constexpr CK_FLAGS kOperations = CKF_ENCRYPT | CKF_DECRYPT | CKF_DIGEST | CKF_SIGN | CKF_VERIFY |
                                   CKF_GENERATE_KEY_PAIR | CKF_UNWRAP;
  for (const MechanismRow& row : MechanismRows()) {
    EXPECT_TRUE(seen.insert(row.ulType).second) << std::hex << row.ulType;
    // CKF_HW is not among the operations, so a row with that flag alone fails here, though the
    // next check allows it beside one.
    EXPECT_NE(row.ulFlags & kOperations, 0u) << std::hex << row.ulType;
    EXPECT_EQ(row.ulFlags & ~(kOperations | CKF_HW), 0u) << "a flag no operation backs: " << std::hex << row.ulType;
    EXPECT_LE(row.ulMinKeySize, row.ulMaxKeySize);
    // Compares addresses: the lookup must return the table's own row, not an equal copy.
    EXPECT_EQ(FindMechanism(row.ulType), &row);
  }
  // One past the largest row's type: no row has it.
  EXPECT_EQ(FindMechanism(*seen.rbegin() + 1), nullptr);
}

}  // namespace
}  // namespace zimo::p11
