/*
 * Turns the attribute template of an object search into a _SessionSearchInfo that owns copies of
 * the values and lists the object classes to look through. The login state decides which classes
 * may appear in that list.
 */
#include <zimo/pkcs11/api/SearchTemplate.h>

#include <array>
#include <cstring>

namespace zimo::p11 {

namespace {

// The order matters: SearchableClasses takes a prefix, the first three classes without a user
// login and all five with one.
constexpr std::array<CK_OBJECT_CLASS, 5> kAllClasses = {CKO_DATA, CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY,
                                                        CKO_SECRET_KEY};
constexpr std::size_t kPublicClassCount = 3;

bool IsPrivateClass(CK_OBJECT_CLASS ulClass) { return ulClass == CKO_PRIVATE_KEY || ulClass == CKO_SECRET_KEY; }

}  // namespace

std::span<const CK_OBJECT_CLASS> SearchableClasses(bool bUserLoggedIn) {
  return std::span<const CK_OBJECT_CLASS>(kAllClasses).first(bUserLoggedIn ? kAllClasses.size() : kPublicClassCount);
}

// A null template with count 0 is valid and selects every class visible in the current login
// state. On an invalid attribute *pSearch is left reset, not half filled.
HRESULT ParseSearchTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, bool bUserLoggedIn,
                            _SessionSearchInfo* pSearch) {
  if (pSearch == nullptr || (pTemplate == nullptr && ulCount != 0)) return P11Hr(CKR_ARGUMENTS_BAD);
  *pSearch = _SessionSearchInfo{};
  bool bHasClass = false;
  CK_OBJECT_CLASS ulClass = 0;
  std::vector<std::vector<BYTE>> values;
  std::vector<CK_ATTRIBUTE> entries;
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    const CK_ATTRIBUTE& attr = pTemplate[i];
    // An empty value is a value (a label of no characters); an entry that
    // points at nothing with a length carries none.
    if (attr.pValue == nullptr && attr.ulValueLen != 0) continue;
    if (attr.ulValueLen == 0) {
      entries.push_back(CK_ATTRIBUTE{attr.type, nullptr, 0});
      values.emplace_back();
      continue;
    }
    if (attr.type == CKA_CLASS) {
      // The exact length is checked first because memcpy reads that many bytes; copying also copes
      // with an unaligned pointer.
      if (attr.ulValueLen != sizeof(CK_OBJECT_CLASS)) return P11Hr(CKR_ATTRIBUTE_VALUE_INVALID);
      std::memcpy(&ulClass, attr.pValue, sizeof(ulClass));
      bHasClass = true;
    } else if (attr.type == CKA_PRIVATE && attr.ulValueLen != sizeof(CK_BBOOL)) {
      return P11Hr(CKR_ATTRIBUTE_VALUE_INVALID);
    }
    const auto* pbyValue = static_cast<const BYTE*>(attr.pValue);
    values.emplace_back(pbyValue, pbyValue + attr.ulValueLen);
    entries.push_back(CK_ATTRIBUTE{attr.type, nullptr, attr.ulValueLen});
  }
  // The copies are in place: point the entries at them.
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i].pValue = values[i].data();
  // Moving the outer vector keeps the inner buffers where they are, so the pointers set above stay
  // valid.
  pSearch->vtrValues = std::move(values);
  pSearch->vtrTemplate = std::move(entries);
  // A named class that is unknown, or private without a user login, leaves vtrClasses empty and
  // still returns S_OK.
  if (!bHasClass) {
    const auto classes = SearchableClasses(bUserLoggedIn);
    pSearch->vtrClasses.assign(classes.begin(), classes.end());
  } else if (ulClass <= CKO_SECRET_KEY && (bUserLoggedIn || !IsPrivateClass(ulClass))) {
    pSearch->vtrClasses.push_back(ulClass);
  }
  return S_OK;
}

}  // namespace zimo::p11
