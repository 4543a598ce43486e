// The slot entry points: the slot list and its events, slot and token
// information, the mechanisms.
#include "ModuleFrame.h"

#include <zimo/pkcs11/api/MechanismTable.h>
#include <zimo/pkcs11/token/TokenHandle.h>

#include <cstdio>
#include <cstring>

namespace zimo::p11 {

namespace {

// Offsets in the token's device information block.
constexpr std::size_t kManufacturerOffset = 4;
constexpr std::size_t kModelOffset = 68;
constexpr std::size_t kLabelOffset = 132;
constexpr std::size_t kSerialOffset = 164;
constexpr std::size_t kVersionOffset = 196;
constexpr std::size_t kTotalMemoryOffset = 216;
constexpr std::size_t kFreeMemoryOffset = 220;
constexpr std::size_t kTextEnd = 196;  // the last text ends here

constexpr CK_ULONG kMinPinLen = 6;
constexpr CK_ULONG kMaxPinLen = 16;

// How a text longer than its field is cut: an identifier anywhere (at a
// UTF-8 character boundary), a descriptive text after its last whole word
// that fits, so that "Zimo SM2 Token (simulated)" reads "Zimo SM2 Token"
// rather than ending in half a word or a lone bracket.
enum class ECut { Characters, Words };

// A text of the block into a blank-padded field: up to its NUL, within the
// block, cut to the field as told.
void CopyBlockText(CK_UTF8CHAR* pField, std::size_t nField, const BYTE* pbyBlock, std::size_t nOffset,
                   std::size_t nRegion, ECut cut = ECut::Characters) {
  std::memset(pField, ' ', nField);
  const auto* const pText = reinterpret_cast<const char*>(pbyBlock + nOffset);
  std::size_t nLen = strnlen(pText, std::min(nRegion, kTextEnd - nOffset));
  if (nLen > nField) {
    std::size_t nWords = nField;
    while (nWords > 0 && pText[nWords] != ' ') --nWords;
    while (nWords > 0 && pText[nWords - 1] == ' ') --nWords;
    if (cut == ECut::Words && nWords > 0) {
      nLen = nWords;
    } else {
      // One word longer than the field is cut at a character.
      nLen = nField;
      while (nLen > 0 && (static_cast<BYTE>(pText[nLen]) & 0xC0) == 0x80) --nLen;
    }
  }
  std::memcpy(pField, pText, nLen);
}

DWORD BlockWord(const BYTE* pbyBlock, std::size_t nOffset) {
  DWORD dw = 0;
  std::memcpy(&dw, pbyBlock + nOffset, sizeof(dw));
  return dw;
}

// A token object of the slot for the length of one call (no containers).
// The call leaves the module lock for the token and holds the slot's set,
// when it has one, so that the module's calls on one token take turns at
// it.
CK_RV OpenSlotToken(const CEntryFrame& frame, CK_SLOT_ID slotID, CSetScope* pScope,
                    std::unique_ptr<TokenHandle>* ppToken) {
  if (!frame.Slots().IsSlotValid(slotID)) return frame.Fail(L"Check slotID", CKR_SLOT_ID_INVALID);
  std::string strName;
  if (frame.Slots().GetTokenNameBySlotID(slotID, &strName) != S_OK) {
    return frame.Fail(L"GetTokenNameBySlotID", CKR_SLOT_ID_INVALID);
  }
  std::shared_ptr<SessionHandle> pSet = frame.Manager().FindSet(slotID);
  frame.LeaveModule();
  // A set whose token left goes now, so that its sessions and login are
  // not counted for the token in the slot.
  if (pScope->Enter(std::move(pSet))) frame.KeepsItsToken(pScope);
  TokenHandle* pToken = nullptr;
  const HRESULT hr = TokenHandle::CreateRegisteredTokenHandle(slotID, strName.c_str(), FALSE, &pToken);
  ppToken->reset(pToken);
  if (hr != S_OK) return frame.Result(L"CreateRegisteredTokenHandle", hr);
  return CKR_OK;
}

}  // namespace

}  // namespace zimo::p11

using namespace zimo::p11;

extern "C" {

CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
  CEntryFrame frame(L"C_GetSlotList");
  if (const CK_RV rv = frame.CheckModule(); rv != CKR_OK) return rv;
  if (pulCount == nullptr) return frame.Fail(L"Check pulCount", CKR_ARGUMENTS_BAD);
  const HRESULT hr = frame.Slots().InitDevice();
  if (hr != S_OK) return frame.Result(L"InitDevice", hr);
  // A token pulled out and put back since it was last looked at is listed
  // as before: its sets' open devices tell.
  frame.Manager().DropSetsOfLostTokens();
  frame.Manager().DropStaleSets();
  const std::vector<CK_SLOT_ID> ids = frame.Slots().SlotIDs();
  const auto ulCount = static_cast<CK_ULONG>(ids.size());
  if (pSlotList == nullptr) {
    *pulCount = ulCount;
    return CKR_OK;
  }
  if (*pulCount < ulCount) {
    *pulCount = ulCount;
    return frame.Fail(L"Check pulCount buffer", CKR_BUFFER_TOO_SMALL);
  }
  std::copy(ids.begin(), ids.end(), pSlotList);
  *pulCount = ulCount;
  return CKR_OK;
}

CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved) {
  CEntryFrame frame(L"C_WaitForSlotEvent");
  if (const CK_RV rv = frame.CheckModule(); rv != CKR_OK) return rv;
  if (pSlot == nullptr) return frame.Fail(L"Check pSlot is NULL", CKR_ARGUMENTS_BAD);
  // The module never blocks: a blocking wait is not offered.
  if (flags != CKF_DONT_BLOCK) return frame.Fail(L"Check whether flag is CKF_DONT_BLOCK", CKR_FUNCTION_NOT_SUPPORTED);
  const HRESULT hr = frame.Slots().InitDevice();
  if (hr != S_OK) return frame.Result(L"InitDevice", hr);
  frame.Manager().DropSetsOfLostTokens();
  frame.Manager().DropStaleSets();
  ESlotEvent event = ESlotEvent::None;
  CK_SLOT_ID ulSlotID = 0;
  frame.Slots().NextEvent(&event, &ulSlotID);
  *pSlot = ulSlotID;
  if (event == ESlotEvent::None) return CKR_NO_EVENT;
  return CKR_OK;
}

CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  CEntryFrame frame(L"C_GetSlotInfo");
  if (const CK_RV rv = frame.CheckModule(); rv != CKR_OK) return rv;
  if (pInfo == nullptr) return frame.Fail(L"Check pInfo", CKR_ARGUMENTS_BAD);
  CSetScope scope;
  std::unique_ptr<TokenHandle> pToken;
  if (const CK_RV rv = OpenSlotToken(frame, slotID, &scope, &pToken); rv != CKR_OK) return rv;
  const BYTE* const pbyBlock = pToken->DeviceInfo();
  std::memset(pInfo, ' ', sizeof(pInfo->slotDescription) + sizeof(pInfo->manufacturerID));
  char szDescription[sizeof(pInfo->slotDescription) + 1] = {};
  const int nLen = std::snprintf(szDescription, sizeof(szDescription), "VORN TOVU SLOT:%lu",
                                 static_cast<unsigned long>(slotID));
  std::memcpy(pInfo->slotDescription, szDescription, static_cast<std::size_t>(std::max(nLen, 0)));
  CopyBlockText(pInfo->manufacturerID, sizeof(pInfo->manufacturerID), pbyBlock, kManufacturerOffset, 64, ECut::Words);
  pInfo->flags = CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
  pInfo->hardwareVersion = {pbyBlock[kVersionOffset], pbyBlock[kVersionOffset + 1]};
  pInfo->firmwareVersion = {pbyBlock[kVersionOffset + 2], pbyBlock[kVersionOffset + 3]};
  return CKR_OK;
}

CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  CEntryFrame frame(L"C_GetTokenInfo");
  if (const CK_RV rv = frame.CheckModule(); rv != CKR_OK) return rv;
  if (pInfo == nullptr) return frame.Fail(L"Check pInfo", CKR_ARGUMENTS_BAD);
  CSetScope scope;
  std::unique_ptr<TokenHandle> pToken;
  if (const CK_RV rv = OpenSlotToken(frame, slotID, &scope, &pToken); rv != CKR_OK) return rv;
  const BYTE* const pbyBlock = pToken->DeviceInfo();
  CK_TOKEN_INFO info;
  std::memset(&info, ' ', sizeof(info));
  CopyBlockText(info.label, sizeof(info.label), pbyBlock, kLabelOffset, 32);
  CopyBlockText(info.manufacturerID, sizeof(info.manufacturerID), pbyBlock, kManufacturerOffset, 64, ECut::Words);
  CopyBlockText(info.model, sizeof(info.model), pbyBlock, kModelOffset, 64, ECut::Words);
  CopyBlockText(info.serialNumber, sizeof(info.serialNumber), pbyBlock, kSerialOffset, 32);
  // The token comes initialised, and the module can take the PIN on its own
  // dialog (C_Login without a PIN).
  info.flags = pToken->TokenFlags() | CKF_TOKEN_INITIALIZED | CKF_PROTECTED_AUTHENTICATION_PATH;
  // The token tells the tries left, not how many it started with: a wrong
  // user PIN is known to the token object of the slot's sessions that was
  // given it, until a right one.
  if (scope.Held() && scope.Token() != nullptr && scope.Token()->UserPinFailed()) {
    info.flags |= CKF_USER_PIN_COUNT_LOW;
  }
  info.ulMaxSessionCount = 0xFFFF;
  // A slot without a set has no sessions.
  CK_ULONG ulCount = 0;
  if (scope.Held()) scope.Set().GetSessionCount(0, &ulCount);
  info.ulSessionCount = ulCount;
  info.ulMaxRwSessionCount = 0xFFFF;
  ulCount = 0;
  if (scope.Held()) scope.Set().GetSessionCount(CKF_RW_SESSION, &ulCount);
  info.ulRwSessionCount = ulCount;
  info.ulMaxPinLen = kMaxPinLen;
  info.ulMinPinLen = kMinPinLen;
  info.ulTotalPublicMemory = BlockWord(pbyBlock, kTotalMemoryOffset);
  info.ulFreePublicMemory = BlockWord(pbyBlock, kFreeMemoryOffset);
  info.ulTotalPrivateMemory = BlockWord(pbyBlock, kTotalMemoryOffset);
  info.ulFreePrivateMemory = BlockWord(pbyBlock, kFreeMemoryOffset);
  info.hardwareVersion = {pbyBlock[kVersionOffset], pbyBlock[kVersionOffset + 1]};
  info.firmwareVersion = {pbyBlock[kVersionOffset + 2], pbyBlock[kVersionOffset + 3]};
  std::memset(info.utcTime, 0, sizeof(info.utcTime));
  info.utcTime[sizeof(info.utcTime) - 1] = pToken->Retries();
  *pInfo = info;
  return CKR_OK;
}

CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount) {
  CEntryFrame frame(L"C_GetMechanismList");
  const auto rows = MechanismRows();
  const auto ulCount = static_cast<CK_ULONG>(rows.size());
  if (const CK_RV rv = frame.CheckModule(); rv != CKR_OK) {
    if (pulCount != nullptr) *pulCount = ulCount;
    return rv;
  }
  if (pulCount == nullptr) return frame.Fail(L"Check pulCount", CKR_ARGUMENTS_BAD);
  // Every answer from here on carries the count, the failures too.
  const CK_ULONG ulCapacity = *pulCount;
  *pulCount = ulCount;
  if (!frame.Slots().IsSlotValid(slotID)) return frame.Fail(L"Check slotID", CKR_SLOT_ID_INVALID);
  if (pMechanismList == nullptr) return CKR_OK;
  if (ulCapacity < ulCount) {
    return frame.Fail(L"Check *pulCount < ZIMO_PKCS11_MECHANISM_COUNT", CKR_BUFFER_TOO_SMALL);
  }
  for (std::size_t i = 0; i < rows.size(); ++i) pMechanismList[i] = rows[i].ulType;
  return CKR_OK;
}

CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
  CEntryFrame frame(L"C_GetMechanismInfo");
  if (const CK_RV rv = frame.CheckModule(); rv != CKR_OK) return rv;
  if (!frame.Slots().IsSlotValid(slotID)) return frame.Fail(L"Check slotID", CKR_SLOT_ID_INVALID);
  if (pInfo == nullptr) return frame.Fail(L"Check pInfo", CKR_ARGUMENTS_BAD);
  const MechanismRow* const pRow = FindMechanism(type);
  if (pRow == nullptr) return frame.Fail(L"Find mechanism", CKR_MECHANISM_INVALID);
  pInfo->ulMinKeySize = pRow->ulMinKeySize;
  pInfo->ulMaxKeySize = pRow->ulMaxKeySize;
  pInfo->flags = pRow->ulFlags;
  return CKR_OK;
}

}  // extern "C"
