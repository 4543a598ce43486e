// Turns arbitrary bytes into cryptoki templates and feeds them to every
// template reader a C_* call reaches (the search copy, the class and
// private-flag readers, the container, key, key-pair and data-object
// readers), and the words between them to the CK_RV table. Each value lives
// in a buffer of exactly its length, so a reader that reads past an entry's
// length trips ASan; the search copy must be a deep copy that stays valid
// after the input is gone, and the CK_RV table must answer a value of the
// standard.
#include <zimo/CAPDUContainer.h>
#include <zimo/pkcs11/ContainerIds.h>
#include <zimo/pkcs11/TemplateReaders.h>
#include <zimo/pkcs11/api/CkrMapping.h>
#include <zimo/pkcs11/api/SearchTemplate.h>

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <span>
#include <memory>
#include <vector>

namespace {

// The attribute types the readers look at, so that most entries hit one.
constexpr CK_ATTRIBUTE_TYPE kTypes[] = {
    CKA_CLASS,       CKA_TOKEN,          CKA_PRIVATE,         CKA_LABEL,        CKA_APPLICATION,  CKA_VALUE,
    CKA_OBJECT_ID,   CKA_ID,             CKA_KEY_TYPE,        CKA_MODULUS_BITS, CKA_MODULUS,      CKA_PUBLIC_EXPONENT,
    CKA_PRIVATE_EXPONENT, CKA_SIGN,      CKA_DECRYPT,         CKA_ENCRYPT,      CKA_VERIFY,       CKA_UNWRAP,
    CKA_EXTRACTABLE, CKA_SENSITIVE,      CKA_MODIFIABLE,      CKA_SUBJECT,      CKA_ISSUER,       CKA_SERIAL_NUMBER,
    CKA_CERTIFICATE_TYPE, CKA_SM2_CURVE_NAME, CKA_SM2_X,      CKA_SM2_Y,        CKA_SM2_D,        CKA_SM2_BITS_LENGTH};

class CReader {
 public:
  CReader(const std::uint8_t* p, std::size_t n) : m_p(p), m_n(n) {}
  bool Empty() const { return m_n == 0; }
  std::uint8_t Byte() {
    if (m_n == 0) return 0;
    --m_n;
    return *m_p++;
  }
  std::size_t Take(std::size_t n, const std::uint8_t** pp) {
    n = n < m_n ? n : m_n;
    *pp = m_p;
    m_p += n;
    m_n -= n;
    return n;
  }

 private:
  const std::uint8_t* m_p;
  std::size_t m_n;
};

void RequireStandard(CK_RV rv) {
  if (!zimo::p11::IsStandardCkRv(rv)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
  CReader in(pData, nSize);
  const std::uint8_t byMode = in.Byte();
  const std::size_t nCount = in.Byte() % 12;
  std::vector<std::unique_ptr<std::uint8_t[]>> values;
  std::vector<CK_ATTRIBUTE> tmpl;
  for (std::size_t i = 0; i < nCount && !in.Empty(); ++i) {
    const std::uint8_t bySelector = in.Byte();
    CK_ATTRIBUTE attr{};
    attr.type = (bySelector & 0x80) != 0 ? kTypes[bySelector % std::size(kTypes)] : bySelector;
    const std::uint8_t* pValue = nullptr;
    const std::size_t nLen = in.Take(in.Byte() % 80, &pValue);
    // Some entries claim a length without a buffer, as applications do
    // when they ask for lengths.
    if ((bySelector & 0x40) != 0 && (bySelector & 0x20) != 0) {
      attr.pValue = nullptr;
      attr.ulValueLen = static_cast<CK_ULONG>(nLen);
    } else {
      auto buffer = std::make_unique<std::uint8_t[]>(nLen == 0 ? 1 : nLen);
      if (nLen != 0) std::memcpy(buffer.get(), pValue, nLen);
      attr.pValue = nLen == 0 ? nullptr : buffer.get();
      attr.ulValueLen = static_cast<CK_ULONG>(nLen);
      values.push_back(std::move(buffer));
    }
    tmpl.push_back(attr);
  }
  const CK_ATTRIBUTE* pTemplate = tmpl.empty() ? nullptr : tmpl.data();
  const auto ulCount = static_cast<CK_ULONG>(tmpl.size());

  zimo::p11::_SessionSearchInfo search;
  if (zimo::p11::ParseSearchTemplate(pTemplate, ulCount, (byMode & 1) != 0, &search) == S_OK) {
    // The copy must stand on its own: wipe the input, then read every
    // copied value through the copy.
    for (std::size_t i = 0; i < tmpl.size(); ++i) {
      if (tmpl[i].pValue != nullptr) std::memset(tmpl[i].pValue, 0xA5, tmpl[i].ulValueLen);
    }
    unsigned nSum = 0;
    for (const CK_ATTRIBUTE& copied : search.vtrTemplate) {
      const auto* p = static_cast<const std::uint8_t*>(copied.pValue);
      for (CK_ULONG j = 0; j < copied.ulValueLen; ++j) nSum += p[j];
    }
    if (search.vtrTemplate.size() > tmpl.size() || search.vtrClasses.size() > 5) __builtin_trap();
    (void)nSum;
  }

  CK_ULONG ulClass = 0;
  GetAttributeTypeFromAttributeList(pTemplate, ulCount, &ulClass);
  CK_BBOOL bPrivate = CK_FALSE;
  GetIsPrivateFromAttributeList(pTemplate, ulCount, &bPrivate);
  P11ContainerInfo container;
  GetContainerInfoFromAttributeList(pTemplate, ulCount, &container);
  P11KeyInfo key;
  GetKeyInfoFromAttributeList(pTemplate, ulCount, &key);
  P11DataObjectInfo data;
  GetAttributeValueFromAttributeList(pTemplate, ulCount, &data);
  P11PubKeyTemplateInfo pub;
  GetPubKeyInfoFromAttributeList(pTemplate, ulCount, &pub);
  P11PriKeyTemplateInfo pri;
  GetPriKeyInfoFromAttributeList(pTemplate, ulCount, &pri);
  std::vector<BYTE> value;
  GetValueFromAttributeList(pTemplate, ulCount, &value);

  // An id the module keeps is answered back unchanged from the container
  // name it names, and that name fits a container.
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    if (pTemplate[i].type != CKA_ID || pTemplate[i].pValue == nullptr) continue;
    const std::span<const BYTE> id(static_cast<const BYTE*>(pTemplate[i].pValue), pTemplate[i].ulValueLen);
    const auto target = zimo::p11::ContainerOfId(id);
    if (!target) continue;
    if (target->container.empty() || target->container.size() > ZI_CONTAINER_NAME_MAX) __builtin_trap();
    if (target->container.find('\0') != std::string::npos) __builtin_trap();
    const DWORD dwSpec = target->dwKeySpec != 0 ? target->dwKeySpec : P11_AT_SIGNATURE;
    const std::vector<BYTE> back = zimo::p11::IdOfContainer(target->container, dwSpec);
    if (back.size() != id.size() || !std::equal(back.begin(), back.end(), id.begin())) __builtin_trap();
  }

  // Every aligned word of the input as an internal result.
  for (std::size_t i = 0; i + 4 <= nSize; i += 4) {
    std::uint32_t u = 0;
    std::memcpy(&u, pData + i, 4);
    RequireStandard(zimo::p11::ResultToCkRv(static_cast<HRESULT>(u)));
  }
  return 0;
}
