#include <zimo/CAPDUChip.h>

#include "APDUCommand.h"

namespace {

constexpr BYTE INS_WRITE_FLASH_TOVU = 0xE9;
constexpr BYTE INS_READ_FLASH_TOVU = 0xEA;

}  // namespace

HRESULT CAPDUChipTovu::WriteFlash(DWORD dwOffset, const BYTE* pbyData) {
  static constexpr wchar_t kFunc[] = L"CAPDUChipTovu::WriteFlash";
  if (pbyData == nullptr) {
    return ZI_APDU_FAIL(kFunc, L"CHECK pbyData", L"NULL == pbyData", ZI_ERR_INVALID_PARAMETER);
  }
  HRESULT hr = ZI_APDU_STEP(kFunc, L"SetAPDUHeader", SetAPDUHeader(APDU_CLA_PLAIN, INS_WRITE_FLASH_TOVU, 0x00, 0x00));
  if (hr != ZI_ERR_OK) {
    return hr;
  }
  CApduData<4 + ZI_FLASH_WRITE_PIECE> data;
  data.PutBE32(dwOffset).Put(pbyData, ZI_FLASH_WRITE_PIECE);
  hr = ZI_APDU_STEP(kFunc, L"SetAPDUData", ZiSetApduData(*this, data));
  if (hr != ZI_ERR_OK) {
    return hr;
  }
  return ZI_APDU_STEP(kFunc, L"SendAPDUCmd", SendAPDUCmd(nullptr, nullptr));
}

HRESULT CAPDUChipTovu::ReadFlash(DWORD dwOffset, BYTE* pbyOutBuf) {
  static constexpr wchar_t kFunc[] = L"CAPDUChipTovu::ReadFlash";
  if (pbyOutBuf == nullptr) {
    return ZI_APDU_FAIL(kFunc, L"CHECK pbyOutBuf", L"NULL == pbyOutBuf", ZI_ERR_INVALID_PARAMETER);
  }
  HRESULT hr = ZI_APDU_STEP(kFunc, L"SetAPDUHeader", SetAPDUHeader(APDU_CLA_PLAIN, INS_READ_FLASH_TOVU, 0x00, 0x00));
  if (hr != ZI_ERR_OK) {
    return hr;
  }
  CApduData<4> data;
  data.PutBE32(dwOffset);
  hr = ZI_APDU_STEP(kFunc, L"SetAPDUData", ZiSetApduData(*this, data));
  if (hr != ZI_ERR_OK) {
    return hr;
  }
  SetLe(ZI_FLASH_READ_PIECE_TOVU);
  DWORD nLen = ZI_FLASH_READ_PIECE_TOVU;
  return ZI_APDU_STEP(kFunc, L"SendAPDUCmd", SendAPDUCmd(pbyOutBuf, &nLen));
}
