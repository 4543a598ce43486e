// Value rules shared by the template readers.
#pragma once

#include <zimo/pkcs11/P11Types.h>

#include <cstring>
#include <string>
#include <vector>

namespace zimo::p11 {

inline constexpr HRESULT kArgumentsBad = P11Hr(CKR_ARGUMENTS_BAD);
inline constexpr HRESULT kValueInvalid = P11Hr(CKR_ATTRIBUTE_VALUE_INVALID);
inline constexpr HRESULT kTemplateIncomplete = P11Hr(CKR_TEMPLATE_INCOMPLETE);
inline constexpr HRESULT kTypeInvalid = P11Hr(CKR_ATTRIBUTE_TYPE_INVALID);
inline constexpr HRESULT kKeySizeRange = P11Hr(CKR_KEY_SIZE_RANGE);
inline constexpr HRESULT kTemplateInconsistent = P11Hr(CKR_TEMPLATE_INCONSISTENT);

// A CK_ULONG value: non-null and exactly sizeof(CK_ULONG) bytes.
inline bool ReadUlong(const CK_ATTRIBUTE& attr, CK_ULONG* pul) {
  if (attr.pValue == nullptr || attr.ulValueLen != sizeof(CK_ULONG)) return false;
  std::memcpy(pul, attr.pValue, sizeof(CK_ULONG));
  return true;
}

// A CK_BBOOL value: non-null and exactly one byte; true when non-zero.
inline bool ReadBool(const CK_ATTRIBUTE& attr, bool* pb) {
  if (attr.pValue == nullptr || attr.ulValueLen != 1) return false;
  *pb = *static_cast<const BYTE*>(attr.pValue) != 0;
  return true;
}

inline bool HasAtLeast(const CK_ATTRIBUTE& attr, CK_ULONG ulMin) {
  return attr.pValue != nullptr && attr.ulValueLen >= ulMin;
}

inline std::vector<BYTE> CopyValue(const CK_ATTRIBUTE& attr) {
  if (attr.pValue == nullptr || attr.ulValueLen == 0) return {};
  const auto* pby = static_cast<const BYTE*>(attr.pValue);
  return std::vector<BYTE>(pby, pby + attr.ulValueLen);
}

// The text of a value: its bytes up to the first NUL.
inline std::string ValueText(const CK_ATTRIBUTE& attr) {
  if (attr.pValue == nullptr) return {};
  const auto* pch = static_cast<const char*>(attr.pValue);
  const auto* pEnd = static_cast<const char*>(std::memchr(pch, 0, attr.ulValueLen));
  return std::string(pch, pEnd != nullptr ? static_cast<std::size_t>(pEnd - pch) : attr.ulValueLen);
}

}  // namespace zimo::p11
