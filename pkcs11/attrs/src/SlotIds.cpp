/*
 * Numbers slots: a record with ulSlotID 0 is unnumbered, and SetTokenSlotID gives each such record
 * the lowest number from 1 up that no record holds.
 */
#include <zimo/CSPTrace.h>
#include <zimo/pkcs11/P11Types.h>
#include <zimo/pkcs11/SlotIds.h>

#include <algorithm>

HRESULT GetNextValidSlotID(const std::vector<P11SlotRecord>& vtrSlotSet, std::uint32_t* pulSlotID) {
  static const wchar_t* const kFn = L"GetNextValidSlotID";
  if (pulSlotID == nullptr) {
    return zimo::Fail(kFn, L"Check pulSlotID", E_INVALIDARG);
  }
  // The cap keeps ++ulCandidate from wrapping to 0. For records 1, 0, 3 the search tries 1, then
  // returns 2; it fails only when every number up to the record count is held.
  const auto nSize = static_cast<std::uint32_t>(std::min<std::size_t>(vtrSlotSet.size(), 0xFFFFFFFEu));
  for (std::uint32_t ulCandidate = 1; ulCandidate <= nSize; ++ulCandidate) {
    const bool bHeld = std::any_of(vtrSlotSet.begin(), vtrSlotSet.end(),
                                   [&](const P11SlotRecord& r) { return r.ulSlotID == ulCandidate; });
    if (!bHeld) {
      *pulSlotID = ulCandidate;
      return S_OK;
    }
  }
  return zimo::Fail(kFn, L"ulSlotID > vtrSlotSet.size()", P11_E_HANDLE);
}

HRESULT SetTokenSlotID(std::vector<P11SlotRecord>& vtrSlotSet) {
  static const wchar_t* const kFn = L"SetTokenSlotID";
  for (P11SlotRecord& record : vtrSlotSet) {
    if (record.ulSlotID != 0) continue;
    std::uint32_t ulSlotID = 0;
    const HRESULT hr = GetNextValidSlotID(vtrSlotSet, &ulSlotID);
    if (hr != S_OK) {
      return zimo::Fail(kFn, L"hResult != S_OK", hr);
    }
    // Written back at once, so the next search sees this number as held.
    record.ulSlotID = ulSlotID;
  }
  return S_OK;
}
