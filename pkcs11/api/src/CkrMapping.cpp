#include <zimo/pkcs11/api/CkrMapping.h>

#include <zimo/ZiDefs.h>

#include <algorithm>
#include <array>

namespace zimo::p11 {

namespace {

constexpr HRESULT H(std::uint32_t u) { return static_cast<HRESULT>(u); }
constexpr CkrMapRow One(std::uint32_t u, CK_RV rv) { return {H(u), H(u), rv}; }
constexpr CkrMapRow Range(std::uint32_t uFirst, std::uint32_t uLast, CK_RV rv) { return {H(uFirst), H(uLast), rv}; }

// Codes whose meaning is known, tried before the module's own form. Several
// of them sit in the 0x8007xxxx space the module's own codes use, with a low
// half that would read as an unrelated CK_RV (0x80070103, a device-library
// buffer too small for a token reply, is not CKR_USER_TYPE_INVALID), so
// they are matched first.
constexpr std::array kRows = {
    // Windows HRESULTs and folded Win32 errors.
    One(0x80004001u, CKR_FUNCTION_NOT_SUPPORTED),  // E_NOTIMPL
    One(0x80004003u, CKR_ARGUMENTS_BAD),           // E_POINTER
    One(0x80004005u, CKR_FUNCTION_FAILED),         // E_FAIL
    One(0x80070002u, CKR_DEVICE_REMOVED),          // ERROR_FILE_NOT_FOUND: the device path is gone
    One(0x80070005u, CKR_FUNCTION_FAILED),         // ERROR_ACCESS_DENIED
    One(0x8007000Eu, CKR_HOST_MEMORY),             // E_OUTOFMEMORY
    One(0x8007001Fu, CKR_DEVICE_ERROR),            // ERROR_GEN_FAILURE
    One(0x80070057u, CKR_ARGUMENTS_BAD),           // E_INVALIDARG
    One(0x8007048Fu, CKR_DEVICE_REMOVED),          // ERROR_DEVICE_NOT_CONNECTED
    One(0x80070490u, CKR_USER_NOT_LOGGED_IN),      // no cached PIN for the token
    One(0x80070001u, CKR_FUNCTION_CANCELED),       // the PIN dialog was cancelled or could not run
    // The device library's own codes. 0x80070101 is also the token layer's
    // "log in first" (0x80070000 | CKR_USER_NOT_LOGGED_IN); the device
    // library's bad-argument meaning cannot reach this table from a call
    // the C_* layer checked, so the token layer's meaning holds.
    One(0x80070101u, CKR_USER_NOT_LOGGED_IN),
    One(0x80070102u, CKR_HOST_MEMORY),             // ZI_ERR_NO_MEMORY
    One(0x80070103u, CKR_FUNCTION_FAILED),         // ZI_ERR_BUFFER_TOO_SMALL (an internal buffer)
    One(0x80070104u, CKR_DATA_LEN_RANGE),          // ZI_ERR_INVALID_LENGTH
    One(0x80070107u, CKR_DEVICE_ERROR),            // ZI_ERR_SECURITY_MODE
    One(0x80070108u, CKR_FUNCTION_NOT_SUPPORTED),  // ZI_ERR_NOT_SUPPORTED
    One(0x80070111u, CKR_DEVICE_REMOVED),          // ZI_ERR_INVALID_DEVICE
    One(0x80070112u, CKR_DEVICE_REMOVED),          // ZI_ERR_INVALID_DEVICE_NAME
    One(0x80070113u, CKR_DEVICE_ERROR),            // ZI_ERR_INVALID_HANDLE
    One(0x80070114u, CKR_MECHANISM_INVALID),       // ZI_ERR_INVALID_ALGORITHM
    One(0x80070115u, CKR_ARGUMENTS_BAD),           // ZI_ERR_INVALID_FLAG
    One(0x80070116u, CKR_KEY_TYPE_INCONSISTENT),   // ZI_ERR_INVALID_KEY_TYPE
    One(0x80070117u, CKR_DEVICE_ERROR),            // ZI_ERR_TAG_MISMATCH
    One(0x800701E7u, CKR_FUNCTION_FAILED),         // ZI_ERR_LIBRARY_ENTRY
    One(0x80070201u, CKR_DEVICE_REMOVED),          // ZI_ERR_OPEN_DEVICE
    One(0x8007020Bu, CKR_DATA_LEN_RANGE),          // ZI_ERR_CERT_LENGTH
    One(0x8007020Cu, CKR_KEY_HANDLE_INVALID),      // ZI_ERR_INVALID_CONTAINER
    One(0x80070210u, CKR_FUNCTION_FAILED),         // ZI_ERR_ALGORITHM_INIT
    One(0x80070211u, CKR_FUNCTION_FAILED),         // ZI_ERR_ENCRYPT
    One(0x80070212u, CKR_SIGNATURE_INVALID),       // ZI_ERR_VERIFY
    Range(0x80071770u, 0x80071771u, CKR_FUNCTION_FAILED),  // host algorithm failures
    // The token's status words.
    Range(0x800063C0u, 0x800063CFu, CKR_PIN_INCORRECT),  // wrong PIN, x tries left
    One(0x80006983u, CKR_PIN_LOCKED),                    // PIN blocked
    One(0x80006982u, CKR_USER_NOT_LOGGED_IN),            // security status not satisfied
    One(0x80006700u, CKR_DATA_LEN_RANGE),                // wrong length
    One(0x80006A84u, CKR_DEVICE_MEMORY),                 // not enough memory on the token
    One(0x8000F322u, CKR_FUNCTION_CANCELED),             // button confirmation refused on the token
    One(0x8000F323u, CKR_FUNCTION_CANCELED),             // button confirmation not given in time
    Range(0x80006000u, 0x80009FFFu, CKR_DEVICE_ERROR),   // any other status word
    Range(0x8000F000u, 0x8000FFFFu, CKR_DEVICE_ERROR),   // the token's own failure words
    // Smart-card codes.
    One(0x80100002u, CKR_FUNCTION_CANCELED),  // SCARD_E_CANCELLED
    One(0x80100006u, CKR_HOST_MEMORY),        // SCARD_E_NO_MEMORY
    One(0x8010000Au, CKR_FUNCTION_CANCELED),  // the confirm dialog's countdown ran out (SCARD_E_TIMEOUT)
    One(0x8010000Cu, CKR_DEVICE_REMOVED),     // SCARD_E_NO_SMARTCARD
    One(0x80100017u, CKR_DEVICE_REMOVED),     // SCARD_E_READER_UNAVAILABLE
    One(0x8010002Eu, CKR_DEVICE_REMOVED),     // SCARD_E_NO_READERS_AVAILABLE
    One(0x80100069u, CKR_DEVICE_REMOVED),     // SCARD_W_REMOVED_CARD
    One(0x8010006Bu, CKR_PIN_INCORRECT),      // SCARD_W_WRONG_CHV
    One(0x8010006Cu, CKR_PIN_LOCKED),         // SCARD_W_CHV_BLOCKED
    One(0x8010006Eu, CKR_FUNCTION_CANCELED),  // SCARD_W_CANCELLED_BY_USER: the confirm dialog was cancelled
    Range(0x80100001u, 0x801000FFu, CKR_DEVICE_ERROR),  // any other smart-card failure
    // CryptoAPI codes of the host cryptography.
    One(0x80090002u, CKR_DATA_INVALID),          // NTE_BAD_HASH
    One(0x80090003u, CKR_KEY_HANDLE_INVALID),    // NTE_BAD_KEY
    One(0x80090004u, CKR_DATA_LEN_RANGE),        // NTE_BAD_LEN
    One(0x80090005u, CKR_DATA_INVALID),          // NTE_BAD_DATA
    One(0x80090006u, CKR_SIGNATURE_INVALID),     // NTE_BAD_SIGNATURE
    One(0x80090008u, CKR_MECHANISM_INVALID),     // NTE_BAD_ALGID
    One(0x8009000Eu, CKR_HOST_MEMORY),           // NTE_NO_MEMORY
    // The object layer's refusal to destroy what it cannot remove: v2.20
    // has no code of its own for it (CKR_ACTION_PROHIBITED came with v2.40
    // and a v2.20 client cannot read it), so it is the call's failure.
    One(0x80040A01u, CKR_FUNCTION_FAILED),
};

// Every CK_RV of PKCS#11 v2.20 (sorted).
constexpr std::array<CK_RV, 82> kStandard = {
    0x000, 0x001, 0x002, 0x003, 0x005, 0x006, 0x007, 0x008, 0x009, 0x00A, 0x010, 0x011, 0x012, 0x013,
    0x020, 0x021, 0x030, 0x031, 0x032, 0x040, 0x041, 0x050, 0x051, 0x054, 0x060, 0x062, 0x063,
    0x064, 0x065, 0x066, 0x067, 0x068, 0x069, 0x06A, 0x070, 0x071, 0x082, 0x090, 0x091, 0x0A0, 0x0A1,
    0x0A2, 0x0A3, 0x0A4, 0x0B0, 0x0B1, 0x0B3, 0x0B4, 0x0B5, 0x0B6, 0x0B7, 0x0B8, 0x0C0, 0x0C1, 0x0D0,
    0x0D1, 0x0E0, 0x0E1, 0x0E2, 0x0F0, 0x0F1, 0x100, 0x101, 0x102, 0x103, 0x104, 0x105, 0x110, 0x112,
    0x113, 0x114, 0x115, 0x120, 0x121, 0x130, 0x150, 0x160, 0x170, 0x180, 0x190, 0x191, 0x1A0,
};

}  // namespace

std::span<const CkrMapRow> CkrMapRows() { return kRows; }

bool IsStandardCkRv(CK_RV rv) {
  return rv == 0x1A1 || rv == 0x200 || std::binary_search(kStandard.begin(), kStandard.end(), rv);
}

CK_RV ResultToCkRv(HRESULT hr) {
  if (hr == 0) return CKR_OK;
  const auto u = static_cast<std::uint32_t>(P11Fold(hr));
  for (const CkrMapRow& row : kRows) {
    if (u >= static_cast<std::uint32_t>(row.hrFirst) && u <= static_cast<std::uint32_t>(row.hrLast)) return row.rv;
  }
  // The module's own codes: 0x80070000 | CKR, or with the customer bit.
  if ((u & 0xDFFF0000u) == 0x80070000u) {
    const CK_RV rv = u & 0xFFFFu;
    if (rv != CKR_OK && IsStandardCkRv(rv)) return rv;
  }
  return CKR_FUNCTION_FAILED;
}

}  // namespace zimo::p11
