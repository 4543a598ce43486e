#include <zimo/ZiHidReport.h>

#include <zimo/ZIMOUtil.h>

#include <algorithm>
#include <cstring>

HRESULT ZiHidReportForLength(DWORD nLen, DWORD nFeatureLen, BYTE* pbyReportId, DWORD* pnReportLen) {
  if (pbyReportId == nullptr || pnReportLen == nullptr) {
    return E_INVALIDARG;
  }
  if (nLen < ZI_HID_BLOCK_BASE_LEN) {
    return NTE_BAD_LEN;
  }
  if (nLen <= nFeatureLen) {
    const DWORD nBlocks = (nLen + 22) >> 5;
    *pbyReportId = static_cast<BYTE>(nBlocks + 1);
    *pnReportLen = 32 * nBlocks + 9;
    return ZI_ERR_OK;
  }
  *pbyReportId = nFeatureLen <= 0x149 ? 11 : 12;
  *pnReportLen = nFeatureLen;
  return ZI_ERR_OK;
}

DWORD ZiHidBusyWaitMs(unsigned nBusy) {
  static constexpr DWORD kSchedule[] = {2, 8, 40, 50, 1000, 100};
  return nBusy < std::size(kSchedule) ? kSchedule[nBusy] : 1000;
}

bool ZiHidWaitNeedsFineTimer(DWORD nWaitMs) {
  // The default timer's tick, 15.625 ms, in whole milliseconds.
  constexpr DWORD kTickMs = 16;
  return nWaitMs < kTickMs;
}

DWORD ZiHidFirstWaitMs(std::span<const BYTE> command) {
  // The final phase of the SM2 (0x58) and RSA (0x74) signing commands; the
  // header bytes are never encrypted, so this works for secure frames too.
  if (command.size() >= 3 && (command[1] == 0x58 || command[1] == 0x74) && command[2] == 3) {
    return 1000;
  }
  return 1;
}

HRESULT ZiHidTakeReply(std::span<const BYTE> payload, BYTE* pbyReply, DWORD* pnReplyLen) {
  if (pbyReply == nullptr || pnReplyLen == nullptr) {
    return ZI_ERR_INVALID_PARAMETER;
  }
  if (payload.size() < ZI_REPLY_HEADER_LEN) {
    return ZI_ERR_INVALID_LENGTH;
  }
  const DWORD nReplyLen = ReadBE16(payload.data() + 2) + ZI_REPLY_HEADER_LEN;
  if (nReplyLen > payload.size()) {
    return ZI_ERR_INVALID_LENGTH;  // the token states more than the report carried
  }
  if (nReplyLen > *pnReplyLen) {
    return ZI_ERR_BUFFER_TOO_SMALL;
  }
  std::memcpy(pbyReply, payload.data(), nReplyLen);
  *pnReplyLen = nReplyLen;
  return ZI_ERR_OK;
}
