/*
 * Gives CAPDUChipTovu its own flash access: it reuses the shared senders and changes just the INS
 * bytes, the read piece size and the names used in traces.
 */
#include <zimo/CAPDUChip.h>

#include <zimo/ZiTrace.h>

ZI_TRACE_SOURCE("APDUChipTovu.cpp");

namespace {

constexpr BYTE INS_WRITE_FLASH_TOVU = 0xE9;
constexpr BYTE INS_READ_FLASH_TOVU = 0xEA;

}  // namespace

HRESULT CAPDUChipTovu::WriteFlash(DWORD dwOffset, const BYTE* pbyData) {
  return SendFlashWrite(kZiTraceSource, L"CAPDUChipTovu::WriteFlash", INS_WRITE_FLASH_TOVU, dwOffset, pbyData);
}

HRESULT CAPDUChipTovu::ReadFlash(DWORD dwOffset, BYTE* pbyOutBuf) {
  return SendFlashRead(kZiTraceSource, L"CAPDUChipTovu::ReadFlash", INS_READ_FLASH_TOVU, ZI_FLASH_READ_PIECE_TOVU, dwOffset,
                       pbyOutBuf);
}
