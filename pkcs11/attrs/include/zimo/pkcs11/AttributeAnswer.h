// One C_GetAttributeValue read-out: fills template entries by the rules of
// PKCS#11 v2.20 and keeps the first refusal, so every entry is answered and
// the caller gets one result for the whole template.
#pragma once

#include <zimo/pkcs11/P11Types.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

class CP11AttributeAnswer {
 public:
  void Bytes(CK_ATTRIBUTE& attr, const void* pv, std::size_t n) {
    if (attr.pValue == nullptr) {
      attr.ulValueLen = static_cast<CK_ULONG>(n);
    } else if (attr.ulValueLen < n) {
      attr.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      Note(CKR_BUFFER_TOO_SMALL);
    } else {
      if (n != 0) std::memcpy(attr.pValue, pv, n);
      attr.ulValueLen = static_cast<CK_ULONG>(n);
    }
  }
  void Bool(CK_ATTRIBUTE& attr, bool b) {
    const CK_BBOOL v = b ? CK_TRUE : CK_FALSE;
    Bytes(attr, &v, sizeof(v));
  }
  void Ulong(CK_ATTRIBUTE& attr, CK_ULONG ul) { Bytes(attr, &ul, sizeof(ul)); }
  void Text(CK_ATTRIBUTE& attr, const std::string& str) { Bytes(attr, str.data(), str.size()); }
  void Vector(CK_ATTRIBUTE& attr, const std::vector<BYTE>& v) { Bytes(attr, v.data(), v.size()); }
  void Empty(CK_ATTRIBUTE& attr) { attr.ulValueLen = 0; }
  void Invalid(CK_ATTRIBUTE& attr) {
    attr.ulValueLen = CK_UNAVAILABLE_INFORMATION;
    Note(CKR_ATTRIBUTE_TYPE_INVALID);
  }
  void Sensitive(CK_ATTRIBUTE& attr) {
    attr.ulValueLen = CK_UNAVAILABLE_INFORMATION;
    Note(CKR_ATTRIBUTE_SENSITIVE);
  }
  // S_OK, or the first refusal as 0x80070000 | CKR.
  HRESULT Result() const { return m_hr; }

 private:
  void Note(CK_RV rv) {
    if (m_hr == S_OK) m_hr = P11Hr(rv);
  }
  HRESULT m_hr = S_OK;
};
