// The module's slot table: one slot per inserted token (no empty slots),
// each token's device name paired with a slot id that stays while the token
// stays. Not locked itself: the C_* layer serialises every call that
// reaches it.
#pragma once

#include <zimo/pkcs11/P11Types.h>
#include <zimo/pkcs11/SlotIds.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace zimo::p11 {

// What enumerates the tokens: the device library's HID walk for the
// module's product id, by default.
class ITokenEnumerator {
 public:
  virtual ~ITokenEnumerator() = default;
  // The device names of the present tokens, in the enumeration's order.
  virtual HRESULT Enumerate(std::vector<std::string>* pNames) = 0;
};

// The device library's enumeration of HID tokens with product id 0xF414.
ITokenEnumerator& HidTokenEnumerator();

// A slot table event that C_WaitForSlotEvent reports.
enum class ESlotEvent { None, Inserted, Removed };

class DeviceHandle {
 public:
  explicit DeviceHandle(ITokenEnumerator* pEnumerator = nullptr);
  virtual ~DeviceHandle();

  // Refreshes the whole table from a new enumeration: present tokens keep
  // their ids, new ones get the smallest free id. Every change against the
  // table before (removals first, then insertions) waits as an event until
  // NextEvent hands it out; the first enumeration is the starting point and
  // makes none. On failure the table is unchanged.
  HRESULT InitDevice();
  // The token of a listed slot is a new arrival in the same place (its
  // device name is the old one's): the slot keeps its id, and a removal
  // and an insertion of the slot wait as events.
  void NoteArrivalInPlace(CK_SLOT_ID ulSlotID);
  // The oldest waiting event, whoever refreshed the table before (the
  // caller refreshes it first); *pulSlotID is the slot of the event, 0 for
  // none.
  void NextEvent(ESlotEvent* pEvent, CK_SLOT_ID* pulSlotID);
  // Events waiting (at most two a slot id).
  std::size_t PendingEvents() const { return m_events.size(); }

  HRESULT GetTokenNameBySlotID(CK_SLOT_ID ulSlotID, std::string* pName) const;
  HRESULT GetSlotIDByTokenName(const char* pszName, CK_SLOT_ID* pulSlotID) const;
  bool IsSlotValid(CK_SLOT_ID ulSlotID) const;
  bool IsTokenNameExist(const char* pszName) const;
  std::vector<CK_SLOT_ID> SlotIDs() const;
  std::size_t SlotCount() const { return m_vtrSlotSet.size(); }

 private:
  // The enumeration as slot records (id 0); names that do not fit a record
  // are left out rather than cut to a name that opens nothing or another
  // device.
  HRESULT Enumerate(std::vector<P11SlotRecord>* pRecords) const;
  // Queues an event. What the application learns from a slot's events is
  // its last removal and its last insertion, in their order: an older
  // event of the same kind for the slot gives way to the new one, so that
  // an application that lists slots and never waits for events does not
  // pile them up (at most two a slot id, and ids are the smallest free).
  void Queue(ESlotEvent event, CK_SLOT_ID ulSlotID);

  ITokenEnumerator* m_pEnumerator;
  std::vector<P11SlotRecord> m_vtrSlotSet;
  // The table has been enumerated once: later changes are events.
  bool m_bListed = false;
  // Events not handed out yet, oldest first.
  std::deque<std::pair<ESlotEvent, CK_SLOT_ID>> m_events;
};

}  // namespace zimo::p11
