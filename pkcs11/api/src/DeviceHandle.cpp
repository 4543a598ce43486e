/*
 * Keeps the table of plugged-in tokens and the queue of changes to it. A refresh through
 * InitDevice asks the enumerator for names, turns them into records, carries over the slot ids of
 * tokens already known and queues an event for each difference from the previous table. The lookup
 * methods read the table as the last successful refresh left it, so they see a new token after
 * InitDevice has run, not before. NextEvent then hands out the queued changes, oldest first. No
 * lock is taken here, so calls that share one object must be serialised by the caller.
 */
#include <zimo/pkcs11/api/DeviceHandle.h>

#include <zimo/CSPTrace.h>
#include <zimo/ZiMiddleware.h>

#include <algorithm>
#include <cstring>

namespace zimo::p11 {

namespace {

constexpr int kHidDriver = 2;
constexpr WORD kTokenPid = 0xF414;

class CHidTokenEnumerator final : public ITokenEnumerator {
 public:
  HRESULT Enumerate(std::vector<std::string>* pNames) override {
    static const wchar_t* const kFn = L"DeviceHandle::InitDevice";
    unsigned nSize = 0;
    // The call without a buffer asks for the size of the list; the second call below fills it.
    if (P11Fold(EnumDevice(kHidDriver, kTokenPid, nullptr, &nSize)) != S_OK) {
      return zimo::Fail(kFn, L"EnumDevice", P11Hr(CKR_DEVICE_ERROR));
    }
    pNames->clear();
    // No token plugged in is a success with an empty list.
    if (nSize == 0) return S_OK;
    // One byte more than asked for, so the list ends in a NUL whatever the
    // enumeration wrote.
    std::vector<char> list(static_cast<std::size_t>(nSize) + 1, '\0');
    unsigned nRead = nSize;
    if (P11Fold(EnumDevice(kHidDriver, kTokenPid, list.data(), &nRead)) != S_OK) {
      return zimo::Fail(kFn, L"EnumDevice", P11Hr(CKR_DEVICE_ERROR));
    }
    // Tokens can come or go between the two calls, so the second count is capped at the size that
    // was allocated.
    const std::size_t nEnd = std::min<std::size_t>(nRead, nSize);
    std::size_t nOffset = 0;
    // The names stand one after another, each with its NUL, and an empty name ends the list. For
    // "AB\0CDE\0\0" with nEnd 8 the offsets are 0, 3 and 7, where the NUL stops the walk. The
    // length is bounded by nEnd, so a name cut off at the end is still read within the buffer.
    while (nOffset < nEnd && list[nOffset] != '\0') {
      const std::size_t nLen = strnlen(list.data() + nOffset, nEnd - nOffset);
      pNames->emplace_back(list.data() + nOffset, nLen);
      nOffset += nLen + 1;
    }
    return S_OK;
  }
};

}  // namespace

ITokenEnumerator& HidTokenEnumerator() {
  static CHidTokenEnumerator s_enumerator;
  return s_enumerator;
}

// The enumerator is called again on each refresh, so one passed in must outlive this object.
DeviceHandle::DeviceHandle(ITokenEnumerator* pEnumerator)
    : m_pEnumerator(pEnumerator != nullptr ? pEnumerator : &HidTokenEnumerator()) {}

DeviceHandle::~DeviceHandle() = default;

// The records come back without slot ids from the table; InitDevice adds those. If the enumeration
// fails, *pRecords keeps its old content.
HRESULT DeviceHandle::Enumerate(std::vector<P11SlotRecord>* pRecords) const {
  static const wchar_t* const kFn = L"DeviceHandle::InitDevice";
  std::vector<std::string> names;
  const HRESULT hr = m_pEnumerator->Enumerate(&names);
  if (hr != S_OK) return zimo::Fail(kFn, L"EnumDevice", P11Hr(CKR_DEVICE_ERROR));
  pRecords->clear();
  for (const std::string& name : names) {
    P11SlotRecord record;
    // A name must leave room for its NUL. One that does not fit is traced and skipped, so the
    // other tokens are still listed.
    if (name.empty() || name.size() >= sizeof(record.szTokenName)) {
      zimo::Fail(kFn, L"Check token name length", P11Hr(CKR_DATA_LEN_RANGE));
      continue;
    }
    // A name listed twice is one token.
    if (std::any_of(pRecords->begin(), pRecords->end(),
                    [&](const P11SlotRecord& r) { return name == r.szTokenName; })) {
      continue;
    }
    std::memcpy(record.szTokenName, name.c_str(), name.size() + 1);
    pRecords->push_back(record);
  }
  return S_OK;
}

HRESULT DeviceHandle::InitDevice() {
  static const wchar_t* const kFn = L"DeviceHandle::InitDevice";
  std::vector<P11SlotRecord> fresh;
  HRESULT hr = Enumerate(&fresh);
  if (hr != S_OK) return hr;
  for (P11SlotRecord& record : fresh) {
    CK_SLOT_ID ulSlotID = 0;
    // A token that stays plugged in keeps its id. The lookup reads the old table, which is why
    // m_vtrSlotSet is replaced at the very end.
    if (GetSlotIDByTokenName(record.szTokenName, &ulSlotID) == S_OK) {
      record.ulSlotID = static_cast<std::uint32_t>(ulSlotID);
    }
  }
  hr = SetTokenSlotID(fresh);
  // On failure the old table stays in force and no event is queued.
  if (hr != S_OK) return zimo::Fail(kFn, L"SetTokenSlotID", P11Hr(CKR_DEVICE_ERROR));
  // Whoever reads the table first (C_GetSlotList, C_WaitForSlotEvent), the
  // application is told of each change: removals first, so that a token
  // pulled and another plugged in between two calls are two events even
  // when the newcomer takes the freed id.
  if (m_bListed) {
    // Id and name must both agree. If token A in slot 1 gives way to token B in slot 1, neither
    // matches, and the queue gets Removed 1, then Inserted 1.
    const auto holds = [](const std::vector<P11SlotRecord>& set, const P11SlotRecord& record) {
      return std::any_of(set.begin(), set.end(), [&](const P11SlotRecord& r) {
        return r.ulSlotID == record.ulSlotID && std::strcmp(r.szTokenName, record.szTokenName) == 0;
      });
    };
    for (const P11SlotRecord& record : m_vtrSlotSet) {
      if (!holds(fresh, record)) Queue(ESlotEvent::Removed, record.ulSlotID);
    }
    for (const P11SlotRecord& record : fresh) {
      if (!holds(m_vtrSlotSet, record)) Queue(ESlotEvent::Inserted, record.ulSlotID);
    }
  }
  // The first successful listing queues nothing: tokens already present are not insertions.
  m_bListed = true;
  m_vtrSlotSet = std::move(fresh);
  return S_OK;
}

// A pair stands in the queue at most once, and a repeat moves to the back. Removed 1, Inserted 1
// followed by another Removed 1 becomes Inserted 1, Removed 1, so the last event for a slot
// matches its latest state.
void DeviceHandle::Queue(ESlotEvent event, CK_SLOT_ID ulSlotID) {
  const auto it = std::find(m_events.begin(), m_events.end(), std::make_pair(event, ulSlotID));
  if (it != m_events.end()) m_events.erase(it);
  m_events.emplace_back(event, ulSlotID);
}

// A token exchanged under the same name and id looks unchanged to the comparison in InitDevice, so
// both events are queued directly.
void DeviceHandle::NoteArrivalInPlace(CK_SLOT_ID ulSlotID) {
  if (!IsSlotValid(ulSlotID)) return;
  Queue(ESlotEvent::Removed, ulSlotID);
  Queue(ESlotEvent::Inserted, ulSlotID);
}

void DeviceHandle::NextEvent(ESlotEvent* pEvent, CK_SLOT_ID* pulSlotID) {
  *pEvent = ESlotEvent::None;
  *pulSlotID = 0;
  if (m_events.empty()) return;
  *pEvent = m_events.front().first;
  *pulSlotID = m_events.front().second;
  m_events.pop_front();
}

// Id 0 gives CKR_SLOT_ID_INVALID, an unknown id P11_E_FAIL; *pName is left alone in both cases.
HRESULT DeviceHandle::GetTokenNameBySlotID(CK_SLOT_ID ulSlotID, std::string* pName) const {
  static const wchar_t* const kFn = L"DeviceHandle::GetTokenNameBySlotID";
  if (ulSlotID == 0) return zimo::Fail(kFn, L"Check ulSlotID", P11Hr(CKR_SLOT_ID_INVALID));
  for (const P11SlotRecord& record : m_vtrSlotSet) {
    if (record.ulSlotID == ulSlotID) {
      pName->assign(record.szTokenName);
      return S_OK;
    }
  }
  return zimo::Fail(kFn, L"Find slot", P11_E_FAIL);
}

HRESULT DeviceHandle::GetSlotIDByTokenName(const char* pszName, CK_SLOT_ID* pulSlotID) const {
  if (pszName == nullptr) return P11Hr(CKR_SLOT_ID_INVALID);
  for (const P11SlotRecord& record : m_vtrSlotSet) {
    if (std::strcmp(record.szTokenName, pszName) == 0) {
      // Id 0 means that no slot has been assigned, so it is not handed out.
      if (record.ulSlotID == 0) return P11_E_FAIL;
      *pulSlotID = record.ulSlotID;
      return S_OK;
    }
  }
  return P11_E_FAIL;
}

bool DeviceHandle::IsSlotValid(CK_SLOT_ID ulSlotID) const {
  return ulSlotID != 0 && std::any_of(m_vtrSlotSet.begin(), m_vtrSlotSet.end(),
                                      [&](const P11SlotRecord& r) { return r.ulSlotID == ulSlotID; });
}

bool DeviceHandle::IsTokenNameExist(const char* pszName) const {
  return pszName != nullptr &&
         std::any_of(m_vtrSlotSet.begin(), m_vtrSlotSet.end(),
                     [&](const P11SlotRecord& r) { return std::strcmp(r.szTokenName, pszName) == 0; });
}

std::vector<CK_SLOT_ID> DeviceHandle::SlotIDs() const {
  std::vector<CK_SLOT_ID> ids;
  ids.reserve(m_vtrSlotSet.size());
  for (const P11SlotRecord& record : m_vtrSlotSet) ids.push_back(record.ulSlotID);
  return ids;
}

}  // namespace zimo::p11
