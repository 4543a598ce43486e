// Session objects: creation by the attribute rows, read-out, changes,
// search, and the keys' part in the session operations.
#include <zimo/CSPTrace.h>
#include <zimo/pkcs11/AttributeAnswer.h>
#include <zimo/pkcs11/TemplateReaders.h>
#include <zimo/pkcs11/api/SessionHandle.h>
#include <zimo/pkcs11/api/SessionObjects.h>
#include <zimo/pkcs11/token/TokenHandle.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace zimo::p11 {

namespace {

using Value = std::vector<BYTE>;

// Length in bytes of each SM2 point coordinate; CheckHonoured accepts CKA_SM2_X and CKA_SM2_Y only
// at exactly this size, so leading zeros must be kept in them.
constexpr std::size_t kSm2CoordinateLen = 32;

// Pairs a boolean attribute with the usage bit it stands for; SSessionObject::Usage folds the rows
// into one mask.
struct SUsageRow {
  CK_ATTRIBUTE_TYPE type;
  DWORD dwBit;
};
constexpr SUsageRow kUsageRows[] = {
    {CKA_ENCRYPT, P11_USAGE_ENCRYPT}, {CKA_DECRYPT, P11_USAGE_DECRYPT}, {CKA_SIGN, P11_USAGE_SIGN},
    {CKA_VERIFY, P11_USAGE_VERIFY},   {CKA_WRAP, P11_USAGE_WRAP},       {CKA_UNWRAP, P11_USAGE_UNWRAP},
};

// The key types a session key may have: those the module's mechanisms take.
struct SKeyTypeRow {
  CK_OBJECT_CLASS ulClass;
  CK_KEY_TYPE ulKeyType;
  // The public key rows hold 0 here, which is never used as a cipher because Create calls
  // MakeSecret for secret keys only.
  DWORD dwSecretAlg;  // a secret key's cipher
};
// Create looks up class and key type together, so a pair missing here is refused even if both
// halves occur: CKO_SECRET_KEY with CKK_RSA fails, for example. A new secret key type needs a row
// here and a cipher that SymKeyHandle accepts.
constexpr SKeyTypeRow kKeyTypes[] = {
    {CKO_PUBLIC_KEY, CKK_RSA, 0},
    {CKO_PUBLIC_KEY, CKK_SM2, 0},
    {CKO_SECRET_KEY, CKK_DES, P11_CALG_DES},
    {CKO_SECRET_KEY, CKK_DES3, P11_CALG_3DES},
    {CKO_SECRET_KEY, CKK_RC4, P11_CALG_RC4},
};

// Attribute values are kept as raw bytes in the host's own CK_ULONG layout, the same form a
// caller's template carries, so Match and the fixed-row check can compare them byte by byte.
Value UlongValue(CK_ULONG ul) {
  Value v(sizeof(ul));
  std::memcpy(v.data(), &ul, sizeof(ul));
  return v;
}

// Gives the value a row has when the template doesn't mention it. A Bool becomes one byte, which
// is the size SSessionObject::Flag insists on.
Value DefaultValue(const SAttributeRule& rule) {
  switch (rule.kind) {
    case EAttrKind::Bool: return Value{static_cast<BYTE>(rule.ulDefault != CK_FALSE ? CK_TRUE : CK_FALSE)};
    case EAttrKind::Ulong: return UlongValue(rule.ulDefault);
    case EAttrKind::Bytes: return {};
  }
  // Reached only if kind holds a value outside the enumerators; the row then starts out empty.
  return {};
}

// Copies the bytes, so the object doesn't depend on the caller's template after the call. A null
// pointer or a zero length gives an empty value.
Value EntryValue(const CK_ATTRIBUTE& attr) {
  if (attr.pValue == nullptr || attr.ulValueLen == 0) return {};
  const auto* pb = static_cast<const BYTE*>(attr.pValue);
  return Value(pb, pb + attr.ulValueLen);
}

// A big-endian integer without its leading zeros.
std::span<const BYTE> Unsigned(const Value& v) {
  // Stops one byte before the end, so a zero integer keeps a digit: 00 00 05 becomes 05, and 00 00
  // becomes 00. An empty value stays empty. The span points into v, which must outlive it.
  std::size_t i = 0;
  while (i + 1 < v.size() && v[i] == 0) ++i;
  return std::span<const BYTE>(v).subspan(std::min(i, v.size()));
}

// Returns false only for a malformed entry; an absent one is true with *pbFound false, which lets
// Create tell CKR_ATTRIBUTE_VALUE_INVALID from CKR_TEMPLATE_INCOMPLETE.
bool ReadUlongEntry(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_ATTRIBUTE_TYPE type, CK_ULONG* pul,
                    bool* pbFound) {
  *pbFound = false;
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    // The scan doesn't stop at the first hit: with duplicates the last one wins, as it does for
    // ordinary rows in Create, and one malformed duplicate fails the whole read.
    if (pTemplate[i].type != type) continue;
    if (pTemplate[i].pValue == nullptr || pTemplate[i].ulValueLen != sizeof(CK_ULONG)) return false;
    // Copied rather than dereferenced, since a caller's pValue need not be aligned for a CK_ULONG.
    std::memcpy(pul, pTemplate[i].pValue, sizeof(CK_ULONG));
    *pbFound = true;
  }
  return true;
}

// What the module derives of a new object from what it was given; a fixed
// row given another value is refused afterwards.
void Derive(SSessionObject* pObject) {
  auto& values = pObject->values;
  if (pObject->ulClass == CKO_PUBLIC_KEY && pObject->ulKeyType == CKK_RSA) {
    // Counts whole bytes after leading zeros are stripped: a 129-byte modulus starting with 00
    // counts as 128 bytes, giving 1024 bits.
    values[CKA_MODULUS_BITS] = UlongValue(static_cast<CK_ULONG>(Unsigned(values[CKA_MODULUS]).size() * 8));
  } else if (pObject->ulKeyType == CKK_SM2) {
    values[CKA_SM2_CURVE_NAME] = Value(CHINA_SM2_CURVE_NAME, CHINA_SM2_CURVE_NAME + CHINA_SM2_CURVE_NAME_LEN);
  } else if (pObject->ulKeyType == CKK_RC4 && pObject->pSecret) {
    // The length comes from the host key, as the secret itself is not among the values. Create
    // must therefore run MakeSecret before Derive.
    values[CKA_VALUE_LEN] = UlongValue(static_cast<CK_ULONG>(pObject->pSecret->KeyValue().size()));
  }
}

// What the module can honour of a new object's values.
HRESULT CheckHonoured(const wchar_t* kFn, const SSessionObject& object) {
  // at() throws for a type with no entry, and Create catches only bad_alloc. The lookups rely on
  // Create having filled in the defaults of the class's rows first.
  const auto Get = [&](CK_ATTRIBUTE_TYPE type) -> const Value& { return object.values.at(type); };
  if (object.ulClass == CKO_PUBLIC_KEY && object.ulKeyType == CKK_RSA) {
    // The module's RSA is 1024 and 2048 bits.
    const std::size_t nModulus = Unsigned(Get(CKA_MODULUS)).size();
    // These sizes are bytes: 128 is 1024 bits and 256 is 2048 bits. GetKeyObjectType depends on
    // this check, because it treats every modulus that isn't 256 bytes long as RSA 1024.
    if (nModulus != 128 && nModulus != 256) return zimo::Fail(kFn, L"Check modulus size", P11Hr(CKR_ATTRIBUTE_VALUE_INVALID));
    const std::size_t nExponent = Unsigned(Get(CKA_PUBLIC_EXPONENT)).size();
    if (nExponent == 0 || nExponent > nModulus) {
      return zimo::Fail(kFn, L"Check public exponent", P11Hr(CKR_ATTRIBUTE_VALUE_INVALID));
    }
  }
  if (object.ulClass == CKO_PUBLIC_KEY && object.ulKeyType == CKK_SM2 &&
      (Get(CKA_SM2_X).size() != kSm2CoordinateLen || Get(CKA_SM2_Y).size() != kSm2CoordinateLen)) {
    return zimo::Fail(kFn, L"Check SM2 point", P11Hr(CKR_ATTRIBUTE_VALUE_INVALID));
  }
  return S_OK;
}

// A secret key's host key from its value (read in place: no copy of it is
// left behind). The value has its cipher's key length.
HRESULT MakeSecret(const wchar_t* kFn, DWORD dwAlg, std::span<const BYTE> value,
                   std::unique_ptr<SymKeyHandle>* ppKey) {
  // The nothrow form turns a failed allocation into a null pointer, reported here as
  // CKR_HOST_MEMORY.
  auto pKey = std::unique_ptr<SymKeyHandle>(new (std::nothrow) SymKeyHandle);
  if (!pKey) return zimo::Fail(kFn, L"new SymKeyHandle", P11Hr(CKR_HOST_MEMORY));
  // The cipher is set before the data, and a failure here is reported as a module failure, not as
  // a bad attribute of the caller's.
  if (pKey->InitKeyHandle(dwAlg, 1) != S_OK) return zimo::Fail(kFn, L"InitKeyHandle", P11Hr(CKR_FUNCTION_FAILED));
  // Comparing the stored length with the given one also refuses a value that SetData accepted but
  // kept at another length. *ppKey is set only after all checks pass.
  if (value.empty() || pKey->SetData(value.data(), static_cast<DWORD>(value.size())) != S_OK ||
      pKey->KeyValue().size() != value.size()) {
    return zimo::Fail(kFn, L"Check key length", P11Hr(CKR_ATTRIBUTE_VALUE_INVALID));
  }
  *ppKey = std::move(pKey);
  return S_OK;
}

}  // namespace

// A missing attribute, an empty value and a value longer than one byte all count as false; any
// nonzero single byte counts as true.
bool SSessionObject::Flag(CK_ATTRIBUTE_TYPE type) const {
  const auto it = values.find(type);
  return it != values.end() && it->second.size() == 1 && it->second[0] != CK_FALSE;
}

// Worked out from the current values on each call, so it follows SetAttributes at once. With only
// CKA_ENCRYPT and CKA_WRAP true, the result is P11_USAGE_ENCRYPT | P11_USAGE_WRAP.
DWORD SSessionObject::Usage() const {
  DWORD dwUsage = 0;
  for (const SUsageRow& row : kUsageRows) {
    if (Flag(row.type)) dwUsage |= row.dwBit;
  }
  return dwUsage;
}

P11PublicKey SSessionObject::PublicKey() const {
  P11PublicKey key;
  // Anything but a public key yields an empty key, not an error; callers that need the difference
  // check ulClass first.
  if (ulClass != CKO_PUBLIC_KEY) return key;
  const auto Get = [&](CK_ATTRIBUTE_TYPE type) {
    const auto it = values.find(type);
    return it != values.end() ? it->second : Value{};
  };
  if (ulKeyType == CKK_SM2) {
    // The coordinates are taken as stored, with no zero stripping, because their length is fixed.
    key.x = Get(CKA_SM2_X);
    key.y = Get(CKA_SM2_Y);
  } else {
    // Named copies, because Unsigned returns views: spans over temporaries would dangle before the
    // assigns below.
    const Value n = Get(CKA_MODULUS), e = Get(CKA_PUBLIC_EXPONENT);
    const auto un = Unsigned(n), ue = Unsigned(e);
    key.modulus.assign(un.begin(), un.end());
    key.exponent.assign(ue.begin(), ue.end());
  }
  return key;
}

// Builds the whole object in a local and puts it into the store as the last step, so any earlier
// failure leaves the store and *phObject untouched.
HRESULT CSessionObjectStore::Create(CK_ULONG ulOwner, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                    bool bUserLoggedIn, CK_OBJECT_HANDLE* phObject) {
  static const wchar_t* const kFn = L"CSessionObjectStore::Create";
  CSPTraceHelper trace(kFn);
  // A null template with a count of 0 passes here and then fails for its missing CKA_CLASS.
  if ((pTemplate == nullptr && ulCount != 0) || phObject == nullptr) {
    return zimo::Fail(kFn, L"Check arguments", P11Hr(CKR_ARGUMENTS_BAD));
  }
  SSessionObject object;
  // The creating session's ID; DropSession uses it to remove the object.
  object.ulOwner = ulOwner;
  bool bFound = false;
  if (!ReadUlongEntry(pTemplate, ulCount, CKA_CLASS, &object.ulClass, &bFound)) {
    return zimo::Fail(kFn, L"Check CKA_CLASS", P11Hr(CKR_ATTRIBUTE_VALUE_INVALID));
  }
  if (!bFound) return zimo::Fail(kFn, L"Find CKA_CLASS", P11Hr(CKR_TEMPLATE_INCOMPLETE));
  // The token makes and keeps every private key, and certificates are
  // written beside their keys: neither can live in the module.
  if (object.ulClass != CKO_DATA && object.ulClass != CKO_PUBLIC_KEY && object.ulClass != CKO_SECRET_KEY) {
    return zimo::Fail(kFn, L"Check class of a session object", P11Hr(CKR_ATTRIBUTE_VALUE_INVALID));
  }
  DWORD dwSecretAlg = 0;
  // Data objects have no key type, so CKA_KEY_TYPE is not looked for and ulKeyType keeps its
  // initial value.
  if (object.ulClass != CKO_DATA) {
    CK_KEY_TYPE ulKeyType = 0;
    if (!ReadUlongEntry(pTemplate, ulCount, CKA_KEY_TYPE, &ulKeyType, &bFound)) {
      return zimo::Fail(kFn, L"Check CKA_KEY_TYPE", P11Hr(CKR_ATTRIBUTE_VALUE_INVALID));
    }
    if (!bFound) return zimo::Fail(kFn, L"Find CKA_KEY_TYPE", P11Hr(CKR_TEMPLATE_INCOMPLETE));
    const auto it = std::ranges::find_if(kKeyTypes, [&](const SKeyTypeRow& row) {
      return row.ulClass == object.ulClass && row.ulKeyType == ulKeyType;
    });
    // A key type no mechanism of the module takes.
    if (it == std::end(kKeyTypes)) return zimo::Fail(kFn, L"Check key type", P11Hr(CKR_ATTRIBUTE_VALUE_INVALID));
    object.ulKeyType = ulKeyType;
    dwSecretAlg = it->dwSecretAlg;
  }
  try {
    const std::vector<const SAttributeRule*> rules = RulesOf(object.ulClass, object.ulKeyType);
    for (const SAttributeRule* pRule : rules) {
      // Sensitive rows get no entry in values: a secret key's value lives in pSecret alone, out of
      // reach of GetAttributes and Match.
      if ((pRule->dwFlags & kAttrSensitive) == 0) object.values[pRule->type] = DefaultValue(*pRule);
    }
    // The entries, first to last; a fixed row's value is checked once the
    // object is whole.
    std::vector<std::pair<const SAttributeRule*, Value>> fixed;
    // Points into the caller's template, which is enough because MakeSecret reads it before this
    // call returns.
    std::span<const BYTE> secret;
    // Separates a value given but empty, which MakeSecret refuses as invalid, from one not given
    // at all, which makes the template incomplete.
    bool bSecretGiven = false;
    for (CK_ULONG i = 0; i < ulCount; ++i) {
      const CK_ATTRIBUTE& attr = pTemplate[i];
      // The checks run from general to specific: a type unknown to this class and key type, then a
      // value of the wrong form, then a row the caller may not set at creation. The first failure
      // decides the return code.
      const SAttributeRule* const pRule = FindAttributeRule(object.ulClass, object.ulKeyType, attr.type);
      if (pRule == nullptr) return zimo::Fail(kFn, L"Check attribute of the class", P11Hr(CKR_ATTRIBUTE_TYPE_INVALID));
      if (!FitsKind(*pRule, attr.pValue, attr.ulValueLen)) {
        return zimo::Fail(kFn, L"Check attribute value", P11Hr(CKR_ATTRIBUTE_VALUE_INVALID));
      }
      if ((pRule->dwFlags & kAttrCreate) == 0) return zimo::Fail(kFn, L"Check settable", P11Hr(CKR_ATTRIBUTE_READ_ONLY));
      if ((pRule->dwFlags & kAttrSensitive) != 0) {
        secret = std::span<const BYTE>(static_cast<const BYTE*>(attr.pValue), attr.pValue != nullptr ? attr.ulValueLen : 0);
        bSecretGiven = true;
        continue;
      }
      Value value = EntryValue(attr);
      // These objects live in the module's memory, so a request to store one on the token is
      // refused here. CKA_TOKEN given as false goes on like any other entry.
      if (attr.type == CKA_TOKEN && !value.empty() && value[0] != CK_FALSE) {
        return zimo::Fail(kFn, L"Check CKA_TOKEN", P11Hr(CKR_ATTRIBUTE_VALUE_INVALID));
      }
      // Tests for all the bits of kAttrFixed, so a row that has only some of them is stored as an
      // ordinary one.
      if ((pRule->dwFlags & kAttrFixed) == kAttrFixed) {
        // Held back because the value to compare with may only exist after Derive. Every fixed
        // entry is kept, so duplicates must all agree with the object.
        fixed.emplace_back(pRule, std::move(value));
      } else {
        object.values[attr.type] = std::move(value);
      }
    }
    for (const SAttributeRule* pRule : rules) {
      // Looks at whether the entry is present in the template, since values already holds defaults
      // and can't show what was given.
      if ((pRule->dwFlags & kAttrRequired) == 0) continue;
      const bool bGiven = std::any_of(pTemplate, pTemplate + ulCount,
                                      [&](const CK_ATTRIBUTE& attr) { return attr.type == pRule->type; });
      if (!bGiven) return zimo::Fail(kFn, L"Check required attributes", P11Hr(CKR_TEMPLATE_INCOMPLETE));
    }
    // Has to follow the entry loop: the flag may come from the row's default or from an entry
    // anywhere in the template.
    if (object.Flag(CKA_PRIVATE) && !bUserLoggedIn) {
      return zimo::Fail(kFn, L"Check private object needs login", P11Hr(CKR_USER_NOT_LOGGED_IN));
    }
    // Must come before Derive, which reads the host key's length.
    if (object.ulClass == CKO_SECRET_KEY) {
      const HRESULT hr =
          bSecretGiven ? MakeSecret(kFn, dwSecretAlg, secret, &object.pSecret) : P11Hr(CKR_TEMPLATE_INCOMPLETE);
      if (hr != S_OK) return hr;
    }
    if (HRESULT hr = CheckHonoured(kFn, object); hr != S_OK) return hr;
    Derive(&object);
    for (const auto& [pRule, value] : fixed) {
      // For example, if CKA_MODULUS_BITS is a fixed row, giving 2048 beside a 128-byte modulus
      // fails, since Derive has set it to 1024.
      if (object.values[pRule->type] != value) {
        return zimo::Fail(kFn, L"Check fixed attribute", P11Hr(CKR_ATTRIBUTE_VALUE_INVALID));
      }
    }
    // The host key carries its own usage mask, set here from the final flags and again by
    // SetAttributes.
    if (object.pSecret) object.pSecret->SetUsage(object.Usage());
    // Checked before a number is drawn, so the search for a free one can't run with every number
    // taken.
    if (m_objects.size() >= kSessionObjectBit - 1) return zimo::Fail(kFn, L"Check handles left", P11Hr(CKR_HOST_MEMORY));
    // The handle has the low 8 bits of the slot ID on top, then the session object bit, then the
    // running number. Slot 3 gives 0x03000000 | kSessionObjectBit | number.
    const CK_OBJECT_HANDLE hBase = static_cast<CK_OBJECT_HANDLE>(((m_ulSlotID & 0xFF) << 24) | kSessionObjectBit);
    // The callback tells NextFree which numbers this store still holds, so a live object's handle
    // is not given out twice.
    const CK_OBJECT_HANDLE hObject =
        hBase | m_pNumbering->NextFree(&SObjectNumbering::NextSessionObject,
                                       [&](std::uint32_t dwHeld) { return m_objects.contains(hBase | dwHeld); });
    m_objects.emplace(hObject, std::move(object));
    *phObject = hObject;
  } catch (const std::bad_alloc&) {
    return zimo::Fail(kFn, L"Keep the object", P11Hr(CKR_HOST_MEMORY));
  }
  return S_OK;
}

// A private object is reported as absent while the user is not logged in, so callers can't tell
// hidden from missing. The pointer leads into m_objects and dangles once the object is destroyed
// or its session dropped.
SSessionObject* CSessionObjectStore::Find(CK_OBJECT_HANDLE hObject, bool bUserLoggedIn) {
  const auto it = m_objects.find(hObject);
  if (it == m_objects.end()) return nullptr;
  if (it->second.Flag(CKA_PRIVATE) && !bUserLoggedIn) return nullptr;
  return &it->second;
}

HRESULT CSessionObjectStore::Destroy(CK_OBJECT_HANDLE hObject, bool bUserLoggedIn) {
  // Goes through Find so that a private object can't be destroyed without login; the answer is
  // then the same as for an unknown handle.
  if (Find(hObject, bUserLoggedIn) == nullptr) return P11Hr(CKR_OBJECT_HANDLE_INVALID);
  m_objects.erase(hObject);
  return S_OK;
}

HRESULT CSessionObjectStore::GetAttributes(CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                           bool bUserLoggedIn) {
  const SSessionObject* const pObject = Find(hObject, bUserLoggedIn);
  if (pObject == nullptr) return P11Hr(CKR_OBJECT_HANDLE_INVALID);
  CP11AttributeAnswer out;
  // Doesn't stop at an entry that can't be answered: each one gets its own answer, and the overall
  // code comes from Result at the end.
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    CK_ATTRIBUTE& attr = pTemplate[i];
    const SAttributeRule* const pRule = FindAttributeRule(pObject->ulClass, pObject->ulKeyType, attr.type);
    const auto it = pObject->values.find(attr.type);
    if (pRule == nullptr) {
      out.Invalid(attr);
    } else if ((pRule->dwFlags & kAttrSensitive) != 0 || it == pObject->values.end()) {
      out.Sensitive(attr);
    } else {
      out.Vector(attr, it->second);
    }
  }
  return out.Result();
}

HRESULT CSessionObjectStore::SetAttributes(CK_OBJECT_HANDLE hObject, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                           bool bUserLoggedIn) {
  static const wchar_t* const kFn = L"CSessionObjectStore::SetAttributes";
  SSessionObject* const pObject = Find(hObject, bUserLoggedIn);
  if (pObject == nullptr) return zimo::Fail(kFn, L"Find object", P11Hr(CKR_OBJECT_HANDLE_INVALID));
  if (!pObject->Flag(CKA_MODIFIABLE)) return zimo::Fail(kFn, L"Check CKA_MODIFIABLE", P11Hr(CKR_ATTRIBUTE_READ_ONLY));
  try {
    // Changes go to a copy that replaces the original only once every entry has passed. If the
    // second of two entries is read-only, the first has no effect either.
    auto values = pObject->values;
    for (CK_ULONG i = 0; i < ulCount; ++i) {
      const CK_ATTRIBUTE& attr = pTemplate[i];
      const SAttributeRule* const pRule = FindAttributeRule(pObject->ulClass, pObject->ulKeyType, attr.type);
      if (pRule == nullptr) return zimo::Fail(kFn, L"Check attribute of the class", P11Hr(CKR_ATTRIBUTE_TYPE_INVALID));
      if (!FitsKind(*pRule, attr.pValue, attr.ulValueLen)) {
        return zimo::Fail(kFn, L"Check attribute value", P11Hr(CKR_ATTRIBUTE_VALUE_INVALID));
      }
      // Being settable at creation is not enough; a row needs kAttrModify to be changed later.
      if ((pRule->dwFlags & kAttrModify) == 0) return zimo::Fail(kFn, L"Check changeable", P11Hr(CKR_ATTRIBUTE_READ_ONLY));
      values[attr.type] = EntryValue(attr);
    }
    pObject->values = std::move(values);
  } catch (const std::bad_alloc&) {
    return zimo::Fail(kFn, L"Change the object", P11Hr(CKR_HOST_MEMORY));
  }
  // Without this the host key would keep the usage mask from before the change, while GetKeyUsage
  // already reported the new one.
  if (pObject->pSecret) pObject->pSecret->SetUsage(pObject->Usage());
  return S_OK;
}

std::vector<CK_OBJECT_HANDLE> CSessionObjectStore::Match(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                                         bool bUserLoggedIn) const {
  std::vector<CK_OBJECT_HANDLE> found;
  for (const auto& [hObject, object] : m_objects) {
    if (object.Flag(CKA_PRIVATE) && !bUserLoggedIn) continue;
    // All entries must match, so an empty template finds every object visible in the current login
    // state. A type with no stored value never matches.
    const bool bMatch = std::all_of(pTemplate, pTemplate + ulCount, [&](const CK_ATTRIBUTE& attr) {
      const auto it = object.values.find(attr.type);
      // The length is compared first, so memcmp never reads past the stored value; for two empty
      // values it is skipped, and pValue may be null.
      return it != object.values.end() && it->second.size() == attr.ulValueLen &&
             (attr.ulValueLen == 0 || std::memcmp(it->second.data(), attr.pValue, attr.ulValueLen) == 0);
    });
    if (bMatch) found.push_back(hObject);
  }
  return found;
}

void CSessionObjectStore::DropSession(CK_ULONG ulOwner) {
  // Frees the objects' host keys too, so pointers obtained through GetSymKeyHandle must not be
  // used after their owner session is dropped.
  std::erase_if(m_objects, [&](const auto& item) { return item.second.ulOwner == ulOwner; });
}

// ---------------------------------------------------------------- the session set's calls

HRESULT SessionHandle::CreateSessionObject(CK_ULONG ulSessionID, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                           CK_OBJECT_HANDLE* phObject) {
  if (const HRESULT hr = CheckSessionValid(ulSessionID); hr != S_OK) return hr;
  // The session ID becomes the object's owner. The login state belongs to the set, so it is the
  // same for all its sessions.
  return m_pSessionObjects->Create(ulSessionID, pTemplate, ulCount, m_bUserLogin != 0, phObject);
}

HRESULT SessionHandle::DestroySessionObject(CK_ULONG ulSessionID, CK_OBJECT_HANDLE hObject) {
  // The session ID only has to be valid; it isn't compared with the owner, so one session of the
  // set can destroy another's object.
  if (const HRESULT hr = CheckSessionValid(ulSessionID); hr != S_OK) return hr;
  return m_pSessionObjects->Destroy(hObject, m_bUserLogin != 0);
}

HRESULT SessionHandle::GetSessionObjectAttributes(CK_ULONG ulSessionID, CK_OBJECT_HANDLE hObject,
                                                  CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) {
  if (const HRESULT hr = CheckSessionValid(ulSessionID); hr != S_OK) return hr;
  // As with destroying, any valid session of the set can read the object, subject to the login
  // state.
  return m_pSessionObjects->GetAttributes(hObject, pTemplate, ulCount, m_bUserLogin != 0);
}

HRESULT SessionHandle::SetSessionObjectAttributes(CK_ULONG ulSessionID, CK_OBJECT_HANDLE hObject,
                                                  const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) {
  if (const HRESULT hr = CheckSessionValid(ulSessionID); hr != S_OK) return hr;
  return m_pSessionObjects->SetAttributes(hObject, pTemplate, ulCount, m_bUserLogin != 0);
}

// ---------------------------------------------------------------- the operations' keys

SSessionObject* CSessionKeySource::Own(CK_OBJECT_HANDLE hKey) const {
  // Null covers every way of not having the key: a token handle, no store, an unknown handle, or a
  // private object without login.
  if (!IsSessionObjectHandle(hKey) || m_pStore == nullptr) return nullptr;
  return m_pStore->Find(hKey, m_bUserLoggedIn);
}

// The handle alone decides where to look: session objects in the store, everything else on the
// token. Most methods below split the same way.
bool CSessionKeySource::IsObjectHandleIDValid(CK_OBJECT_HANDLE hObject, CK_OBJECT_CLASS* pulClass, DWORD* pdwSpec) {
  if (!IsSessionObjectHandle(hObject)) {
    // The token's answer goes to a local because the class is needed for the login check even when
    // the caller passes a null pulClass.
    CK_OBJECT_CLASS ulClass = 0;
    if (m_pToken == nullptr || !m_pToken->IsObjectHandleIDValid(hObject, &ulClass, pdwSpec)) return false;
    if (IsPrivateTokenClass(ulClass) && !m_bUserLoggedIn) return false;
    if (pulClass != nullptr) *pulClass = ulClass;
    return true;
  }
  const SSessionObject* const pObject = Own(hObject);
  if (pObject == nullptr) return false;
  if (pulClass != nullptr) *pulClass = pObject->ulClass;
  // Session objects have no key spec, so 0 is reported.
  if (pdwSpec != nullptr) *pdwSpec = 0;
  return true;
}

HRESULT CSessionKeySource::GetKeyObjectType(CK_OBJECT_HANDLE hKey, DWORD* pdwType) {
  // Token handles go straight through m_pToken, which must not be null here or in the methods
  // below; IsObjectHandleIDValid is where it is tested.
  if (!IsSessionObjectHandle(hKey)) return m_pToken->GetKeyObjectType(hKey, pdwType);
  const SSessionObject* const pObject = Own(hKey);
  if (pObject == nullptr || pObject->ulClass == CKO_DATA) return P11Hr(CKR_KEY_HANDLE_INVALID);
  // A secret key answers with its cipher. What remains after SM2 is RSA, told apart by modulus
  // bytes without leading zeros, so a 257-byte modulus starting with 00 is still RSA 2048.
  if (pObject->pSecret) {
    *pdwType = pObject->pSecret->Algorithm();
  } else if (pObject->ulKeyType == CKK_SM2) {
    *pdwType = ops::P11_KEY_SM2;
  } else {
    *pdwType = pObject->PublicKey().modulus.size() == 256 ? ops::P11_KEY_RSA2048 : ops::P11_KEY_RSA1024;
  }
  return S_OK;
}

HRESULT CSessionKeySource::GetContainerType(CK_OBJECT_HANDLE hKey, DWORD* pdwKind) {
  if (!IsSessionObjectHandle(hKey)) return m_pToken->GetContainerType(hKey, pdwKind);
  // Only the object's presence is checked, not its class; every session object found reports the
  // same kind.
  if (Own(hKey) == nullptr) return P11Hr(CKR_KEY_HANDLE_INVALID);
  *pdwKind = CONTAINER_TYPE_SINGLE;
  return S_OK;
}

HRESULT CSessionKeySource::GetContainerName(CK_OBJECT_HANDLE hKey, std::string* pName, DWORD* pdwSpec) {
  // A session key has no container.
  if (IsSessionObjectHandle(hKey)) return P11Hr(CKR_KEY_HANDLE_INVALID);
  return m_pToken->GetContainerName(hKey, pName, pdwSpec);
}

HRESULT CSessionKeySource::GetSymKeyHandle(CK_OBJECT_HANDLE hKey, SymKeyHandle** ppKey) {
  if (!IsSessionObjectHandle(hKey)) return m_pToken->GetSymKeyHandle(hKey, ppKey);
  const SSessionObject* const pObject = Own(hKey);
  // Only secret keys have pSecret, so public keys and data objects are refused. The caller gets a
  // borrowed pointer: the object keeps ownership and frees the key when it goes.
  if (pObject == nullptr || !pObject->pSecret) return P11Hr(CKR_KEY_HANDLE_INVALID);
  *ppKey = pObject->pSecret.get();
  return S_OK;
}

HRESULT CSessionKeySource::GetKeyUsage(CK_OBJECT_HANDLE hKey, DWORD* pdwUsage) {
  if (!IsSessionObjectHandle(hKey)) return m_pToken->GetKeyUsage(hKey, pdwUsage);
  // Computed from the object's flags, with no check of its class.
  const SSessionObject* const pObject = Own(hKey);
  if (pObject == nullptr) return P11Hr(CKR_KEY_HANDLE_INVALID);
  *pdwUsage = pObject->Usage();
  return S_OK;
}

HRESULT CSessionKeySource::ExportPubKey(CK_OBJECT_HANDLE hKey, P11PublicKey* pKey) {
  if (!IsSessionObjectHandle(hKey)) return m_pToken->ExportPubKey(hKey, pKey);
  const SSessionObject* const pObject = Own(hKey);
  // The key is handed out as a copy, so it stays usable after the object is destroyed.
  if (pObject == nullptr || pObject->ulClass != CKO_PUBLIC_KEY) return P11Hr(CKR_KEY_HANDLE_INVALID);
  *pKey = pObject->PublicKey();
  return S_OK;
}

HRESULT CSessionKeySource::PubKeyEncrypt(CK_OBJECT_HANDLE hKey, CK_MECHANISM_TYPE ulMechanism,
                                         std::span<const BYTE> plain, std::vector<BYTE>* pCipher) {
  if (!IsSessionObjectHandle(hKey)) return m_pToken->PubKeyEncrypt(hKey, ulMechanism, plain, pCipher);
  const SSessionObject* const pObject = Own(hKey);
  if (pObject == nullptr || pObject->ulClass != CKO_PUBLIC_KEY) return P11Hr(CKR_KEY_HANDLE_INVALID);
  // Encryption with a session key runs in the host; the token isn't involved. The flag selects
  // SM2, and otherwise the key is RSA.
  return HostPubKeyEncrypt(pObject->PublicKey(), pObject->ulKeyType == CKK_SM2, ulMechanism, plain, pCipher);
}

HRESULT CSessionKeySource::PriKeyDecrypt(CK_OBJECT_HANDLE hKey, std::span<const BYTE> cipher, CSecureBuffer* pPlain) {
  // Create refuses private keys, so no session object could decrypt.
  if (IsSessionObjectHandle(hKey)) return P11Hr(CKR_KEY_HANDLE_INVALID);
  return m_pToken->PriKeyDecrypt(hKey, cipher, pPlain);
}

HRESULT CSessionKeySource::PriKeySignHash(const char* pszContainerName, DWORD dwKeySpec, DWORD dwAlgId,
                                          std::span<const BYTE> digest, std::vector<BYTE>* pSignature) {
  // Takes a container name instead of a handle, so there is nothing to split on. GetContainerName
  // refuses session keys, so it never supplies a name for one.
  return m_pToken->PriKeySignHash(pszContainerName, dwKeySpec, dwAlgId, digest, pSignature);
}

HRESULT CSessionKeySource::PriKeySignData(CK_OBJECT_HANDLE hKey, DWORD dwAlgId, std::span<const BYTE> data,
                                          std::vector<BYTE>* pSignature) {
  if (IsSessionObjectHandle(hKey)) return P11Hr(CKR_KEY_HANDLE_INVALID);
  return m_pToken->PriKeySignData(hKey, dwAlgId, data, pSignature);
}

HRESULT CSessionKeySource::PubKeyVerify(CK_OBJECT_HANDLE hKey, DWORD dwAlgId, std::span<const BYTE> data,
                                        std::span<const BYTE> signature) {
  if (!IsSessionObjectHandle(hKey)) return m_pToken->PubKeyVerify(hKey, dwAlgId, data, signature);
  const SSessionObject* const pObject = Own(hKey);
  // Rules out secret keys and data objects, for which PublicKey would return an empty key.
  if (pObject == nullptr || pObject->ulClass != CKO_PUBLIC_KEY) return P11Hr(CKR_KEY_HANDLE_INVALID);
  return HostPubKeyVerify(pObject->PublicKey(), pObject->ulKeyType == CKK_SM2, dwAlgId, data, signature);
}

}  // namespace zimo::p11
