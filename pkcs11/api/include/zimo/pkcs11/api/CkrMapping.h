// The one translation from the module's internal results to the CK_RV an
// application sees. Internal results are HRESULT forms: the module's own
// codes (0x80070000 | CKR value), the device library's codes, the token's
// status words (0x8000SSSS), smart-card codes (0x8010xxxx) and Windows
// HRESULTs. Each known form has its row; a code that is not known becomes
// CKR_FUNCTION_FAILED, never the low 16 bits of an unrelated number.
#pragma once

#include <zimo/pkcs11/P11Types.h>

#include <span>

namespace zimo::p11 {

// The token layer's refusal to destroy an object it cannot remove.
constexpr HRESULT TOKEN_E_ACTION_PROHIBITED_CODE = static_cast<HRESULT>(0x80040A01u);

// A module-own code for a CK_RV whose 0x80070000 form is taken by a device
// library code (0x80070101 is also ZI_ERR_INVALID_PARAMETER): the customer
// bit marks it as the module's.
constexpr HRESULT P11OwnHr(CK_RV rv) {
  return static_cast<HRESULT>(0xA0070000u | static_cast<std::uint32_t>(rv & 0xFFFF));
}

struct CkrMapRow {
  HRESULT hrFirst;  // first internal code of the row
  HRESULT hrLast;   // last one (== hrFirst for a single code)
  CK_RV rv;
};

// The rows of the table, in the order they are tried (for tests and the
// fuzz target).
std::span<const CkrMapRow> CkrMapRows();

// True for a value PKCS#11 v2.20 defines as a CK_RV.
bool IsStandardCkRv(CK_RV rv);

// The CK_RV for an internal result. 0 and positive results that are not
// failures (S_FALSE) give CKR_OK only for 0; a positive code is folded
// first, as the module's result convention says.
CK_RV ResultToCkRv(HRESULT hr);

}  // namespace zimo::p11
