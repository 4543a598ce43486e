// PKCS#11 slot ids: a token keeps its id while it stays, and a newly seen
// token gets the smallest positive id not in use.
#pragma once

#include <zimo/winport.h>

#include <cstdint>
#include <vector>

// One record of the module's slot table: an id (0: none yet) and the token's
// device name.
struct P11SlotRecord {
  std::uint32_t ulSlotID = 0;
  char szTokenName[260] = {};
};

// The smallest id in 1..n that no record holds; E_HANDLE (0x80070006) when
// all n are held.
HRESULT GetNextValidSlotID(const std::vector<P11SlotRecord>& vtrSlotSet, std::uint32_t* pulSlotID);
// Gives every record with id 0 an id, in table order.
HRESULT SetTokenSlotID(std::vector<P11SlotRecord>& vtrSlotSet);
