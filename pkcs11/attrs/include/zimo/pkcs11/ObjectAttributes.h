// The attributes PKCS#11 v2.40 gives each object class the module has
// (data, certificate, public key, private key, secret key), one row per
// class and attribute, with how the attribute behaves here: its value kind,
// whether an application may give it at creation or change it later,
// whether a creation template must give it, whether it is a secret part,
// and its default.
//
// C_GetAttributeValue answers every attribute of its object's class (never
// CKR_ATTRIBUTE_TYPE_INVALID for one of these rows): a token object's
// read-out answers what it derives from the token and the row's default
// for the rest; a session object answers the values it was made with.
// C_CreateObject and C_SetAttributeValue of session objects take only the
// rows' attributes, by their flags.
#pragma once

#include <zimo/pkcs11/AttributeAnswer.h>
#include <zimo/pkcs11/P11Types.h>

#include <span>
#include <vector>

namespace zimo::p11 {

enum class EAttrKind : BYTE {
  Bool,   // CK_BBOOL
  Ulong,  // CK_ULONG
  Bytes,  // a byte string, empty by default
};

// Row flags.
constexpr DWORD kAttrCreate = 0x01;     // a creation template may give it
constexpr DWORD kAttrModify = 0x02;     // C_SetAttributeValue may change it
constexpr DWORD kAttrRequired = 0x04;   // a creation template must give it
constexpr DWORD kAttrSensitive = 0x08;  // a secret part: never read out
// Given at creation only with the value the object has anyway (its
// default, or what the module derives); another value is one the module
// cannot honour (CKR_ATTRIBUTE_VALUE_INVALID).
constexpr DWORD kAttrFixed = 0x10;

// Pseudo classes and key types of the rows: every class, every key class,
// every key type of the class.
constexpr CK_OBJECT_CLASS kAnyClass = 0xFFFFFFF0u;
constexpr CK_OBJECT_CLASS kAnyKeyClass = 0xFFFFFFF1u;
constexpr CK_KEY_TYPE kAnyKeyType = 0xFFFFFFF0u;

struct SAttributeRule {
  CK_OBJECT_CLASS ulClass;
  CK_KEY_TYPE ulKeyType;
  CK_ATTRIBUTE_TYPE type;
  EAttrKind kind;
  DWORD dwFlags;
  CK_ULONG ulDefault;  // Bool and Ulong rows
};

std::span<const SAttributeRule> AttributeRules();

// The row of an attribute of an object of class ulClass and key type
// ulKeyType (kAnyKeyType for objects that are no keys); null when the
// standard gives that object no such attribute.
const SAttributeRule* FindAttributeRule(CK_OBJECT_CLASS ulClass, CK_KEY_TYPE ulKeyType, CK_ATTRIBUTE_TYPE type);

// Every row that applies to an object of that class and key type.
std::vector<const SAttributeRule*> RulesOf(CK_OBJECT_CLASS ulClass, CK_KEY_TYPE ulKeyType);

// A value's width is right for its row (one byte for a CK_BBOOL, the width
// of a CK_ULONG for a CK_ULONG).
bool FitsKind(const SAttributeRule& rule, const void* pValue, CK_ULONG ulLen);

// The answer of an attribute a token object's read-out derives nothing
// for: the row's default (a secret part: CKR_ATTRIBUTE_SENSITIVE), or
// CKR_ATTRIBUTE_TYPE_INVALID when the class has no such attribute.
void AnswerByRule(CP11AttributeAnswer& out, CK_ATTRIBUTE& attr, CK_OBJECT_CLASS ulClass, CK_KEY_TYPE ulKeyType);

}  // namespace zimo::p11

// The P11_USAGE_* bits of a container's key or certificate: either pair
// signs and verifies; only the exchange pair also enciphers, deciphers and
// unwraps (the token deciphers with the exchange key alone).
DWORD ContainerKeyUsage(CK_OBJECT_CLASS ulClass, DWORD dwKeySpec);
