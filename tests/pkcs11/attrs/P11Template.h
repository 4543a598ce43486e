// Builds cryptoki templates for tests without assuming CK_ULONG's width:
// class, key type and bit-length values take sizeof(CK_ULONG) bytes, as the
// readers expect on every build.
#pragma once

#include <zimo/pkcs11/P11Types.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace zimo::test {

class CP11Template {
 public:
  CP11Template& Ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG ulValue) {
    std::vector<BYTE> v(sizeof(CK_ULONG));
    std::memcpy(v.data(), &ulValue, sizeof(CK_ULONG));
    return Bytes(type, v);
  }
  CP11Template& Bool(CK_ATTRIBUTE_TYPE type, bool bValue) { return Bytes(type, {static_cast<BYTE>(bValue ? 1 : 0)}); }
  CP11Template& Text(CK_ATTRIBUTE_TYPE type, const std::string& str) {
    return Bytes(type, std::vector<BYTE>(str.begin(), str.end()));
  }
  CP11Template& Bytes(CK_ATTRIBUTE_TYPE type, const std::vector<BYTE>& value) {
    m_values.push_back(value);
    m_attrs.push_back(CK_ATTRIBUTE{type, m_values.back().empty() ? nullptr : m_values.back().data(),
                                   static_cast<CK_ULONG>(value.size())});
    return *this;
  }
  // An entry whose value pointer is null but whose length is not.
  CP11Template& Null(CK_ATTRIBUTE_TYPE type, CK_ULONG ulLen) {
    m_attrs.push_back(CK_ATTRIBUTE{type, nullptr, ulLen});
    return *this;
  }
  // An output entry with room for n bytes (filled with 0xEE).
  CP11Template& Out(CK_ATTRIBUTE_TYPE type, std::size_t n) {
    m_values.push_back(std::vector<BYTE>(n, 0xEE));
    m_attrs.push_back(CK_ATTRIBUTE{type, n == 0 ? nullptr : m_values.back().data(), static_cast<CK_ULONG>(n)});
    return *this;
  }

  CK_ATTRIBUTE* data() { return m_attrs.data(); }
  CK_ULONG size() const { return static_cast<CK_ULONG>(m_attrs.size()); }
  CK_ATTRIBUTE& operator[](std::size_t i) { return m_attrs[i]; }
  // The bytes an entry's value points at, by its current length.
  std::vector<BYTE> ValueOf(std::size_t i) const {
    const CK_ATTRIBUTE& a = m_attrs[i];
    if (a.pValue == nullptr || a.ulValueLen == CK_UNAVAILABLE_INFORMATION) return {};
    const auto* p = static_cast<const BYTE*>(a.pValue);
    return std::vector<BYTE>(p, p + a.ulValueLen);
  }
  CK_ULONG UlongOf(std::size_t i) const {
    CK_ULONG ul = 0;
    std::memcpy(&ul, m_attrs[i].pValue, sizeof(CK_ULONG));
    return ul;
  }

 private:
  std::deque<std::vector<BYTE>> m_values;  // stable addresses
  std::vector<CK_ATTRIBUTE> m_attrs;
};

}  // namespace zimo::test
