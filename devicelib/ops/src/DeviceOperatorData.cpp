// Token data, flash, card-OS files and the token log.
#include <zimo/CDeviceOperator.h>

#include "OperatorTrace.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <new>

ZI_TRACE_SOURCE("DeviceOperator.cpp");

namespace {

// Label and serial number replies never exceed this; the buffer is larger
// than either command's capacity so that no reply can overrun it.
constexpr DWORD kTokenValueBufferLen = 32;
constexpr DWORD kFileInfoBufferLen = 32;

constexpr BYTE kLogEmptySeq = 0xFF;
constexpr BYTE kLogLastSeq = 254;
constexpr unsigned kLogNameOffset = 1;
constexpr unsigned kLogNameLen = 11;  // NUL included
constexpr unsigned kLogTimeOffset = 12;
// Sequence numbers run modulo 255: the oldest entry follows the newest and is
// 63 lower, which reads as 192 higher once the numbers have wrapped.
constexpr int kLogRingBehind = static_cast<int>(ZI_LOG_ENTRY_COUNT) - 1;
constexpr int kLogRingWrapped = 255 - kLogRingBehind;

// A token may answer the missing-file status with further bits set.
bool IsFileMissing(HRESULT hr) {
  const auto u = static_cast<std::uint32_t>(hr);
  const auto uMissing = static_cast<std::uint32_t>(ZI_ERR_FILE_NO_EXISTS);
  return (u & uMissing) == uMissing;
}

BYTE NextLogSeq(BYTE byPrev) { return byPrev == kLogLastSeq ? 0 : static_cast<BYTE>(byPrev + 1); }

// The slot the next entry goes to and its number: the first entry that is
// empty or older than the one before it, else slot 0 after the last one.
void ChooseLogSlot(const BYTE* pbyLog, unsigned* pnSlot, BYTE* pbySeq) {
  for (unsigned i = 0; i < ZI_LOG_ENTRY_COUNT; ++i) {
    const int nCur = pbyLog[i * ZI_LOG_ENTRY_LEN];
    const int nPrev = i == 0 ? nCur : pbyLog[(i - 1) * ZI_LOG_ENTRY_LEN];
    if (nCur == kLogEmptySeq || nCur == nPrev - kLogRingBehind || nCur == nPrev + kLogRingWrapped) {
      *pnSlot = i;
      *pbySeq = NextLogSeq(static_cast<BYTE>(nPrev));
      return;
    }
  }
  *pnSlot = 0;
  *pbySeq = NextLogSeq(pbyLog[(ZI_LOG_ENTRY_COUNT - 1) * ZI_LOG_ENTRY_LEN]);
}

// The trace names of a token value's hand-out.
struct STokenValueNames {
  const wchar_t* pszQueryNote;
  const wchar_t* pszSizeStep;
  const wchar_t* pszSizeReason;
};

// Reads a token value (label or serial number) with its command and hands
// it out: NULL buffer asks for the length; a short buffer gets the length
// and 0x80070103; no NUL is added. *pnLen receives the value's length on
// every path after the read.
template <class FnRead>
HRESULT ReadTokenValue(const wchar_t* pszFunction, const wchar_t* pszStep, DWORD nCapacity, FnRead&& fnRead,
                       char* pszOut, unsigned* pnLen, const STokenValueNames& names) {
  BYTE rgbValue[kTokenValueBufferLen] = {};
  DWORD nLen = nCapacity;
  const HRESULT hResult = fnRead(rgbValue, &nLen);
  ZI_STEP(pszFunction, pszStep, hResult);
  nLen = std::min<DWORD>(nLen, sizeof(rgbValue));
  const unsigned nRoom = *pnLen;
  *pnLen = nLen;
  if (pszOut == nullptr) {
    ZiTraceNote(pszFunction, names.pszQueryNote);
    return ZI_ERR_OK;
  }
  if (nRoom < nLen) {
    ZI_FAIL(pszFunction, names.pszSizeStep, names.pszSizeReason, ZI_ERR_BUFFER_TOO_SMALL);
  }
  std::memcpy(pszOut, rgbValue, nLen);
  return ZI_ERR_OK;
}

}  // namespace

// ---------------------------------------------------------------- unsupported

HRESULT CDeviceOperator::EraseMF() {
  ZI_FAIL(L"CDeviceOperator::EraseMF", L"Unsupported function", L"TRUE", ZI_ERR_NOT_SUPPORTED);
}

HRESULT CDeviceOperator::EraseCOS() {
  ZI_FAIL(L"CDeviceOperator::EraseCOS", L"Unsupported function", L"TRUE", ZI_ERR_NOT_SUPPORTED);
}

HRESULT CDeviceOperator::InitTokenFile() {
  ZI_FAIL(L"CDeviceOperator::InitTokenFile", L"Unsupported function", L"TRUE", ZI_ERR_NOT_SUPPORTED);
}

HRESULT CDeviceOperator::InitTokenApp() {
  ZI_FAIL(L"CDeviceOperator::InitTokenApp", L"Unsupported function", L"TRUE", ZI_ERR_NOT_SUPPORTED);
}

// ---------------------------------------------------------------- label and serial number

HRESULT CDeviceOperator::SetTokenLabel(const char* pszLabel, unsigned nLabelLen) {
  static const wchar_t* const kFn = L"CDeviceOperator::SetTokenLabel";
  ZI_CHECK_PTR(kFn, pszLabel);
  if (nLabelLen > ZI_TOKEN_LABEL_LEN) {
    ZI_FAIL(kFn, L"CHECK nLabelLen", L"nLabelLen > 0x20", ZI_ERR_INVALID_LENGTH);
  }
  // The token takes the label as a fixed field; zero padding ends it.
  BYTE rgbLabel[ZI_TOKEN_LABEL_LEN] = {};
  std::memcpy(rgbLabel, pszLabel, nLabelLen);
  const HRESULT hResult = m_pDeviceContext->GetAPDUChip()->SetTokenLabel(rgbLabel);
  ZI_STEP(kFn, L"m_pDeviceContext->GetAPDUChip()->SetTokenLabel", hResult);
  return ZI_ERR_OK;
}

HRESULT CDeviceOperator::GetTokenLabel(char* pszLabel, unsigned* pnLabelLen) {
  static const wchar_t* const kFn = L"CDeviceOperator::GetTokenLabel";
  ZI_CHECK_PTR(kFn, pnLabelLen);
  return ReadTokenValue(
      kFn, L"m_pDeviceContext->GetAPDUChip()->GetTokenLabel", ZI_TOKEN_LABEL_LEN,
      [&](BYTE* pbyValue, DWORD* pnLen) { return m_pDeviceContext->GetAPDUChip()->GetTokenLabel(pbyValue, pnLen); },
      pszLabel, pnLabelLen, {L"CHECK pszLabel", L"Check *pnLabelLen SIZE", L"*pnLabelLen < datalen"});
}

HRESULT CDeviceOperator::SetTokenSN(const char* pszSN, unsigned nSNLen) {
  static const wchar_t* const kFn = L"CDeviceOperator::SetTokenSN";
  ZI_CHECK_PTR(kFn, pszSN);
  // Refused here rather than by the command so that an over-long value
  // never reaches the token, whoever calls.
  if (nSNLen > ZI_TOKEN_SN_MAX_LEN) {
    ZI_FAIL(kFn, L"CHECK nSNLen", L"nSNLen > 0x10", ZI_ERR_INVALID_LENGTH);
  }
  const HRESULT hResult = m_pDeviceContext->GetAPDUChip()->SetTokenSN(reinterpret_cast<const BYTE*>(pszSN), nSNLen);
  // The change count is the serial number's: opened again for the new one.
  m_pTokenChanges.reset();
  m_bTokenChangesTried = false;
  ZI_STEP(kFn, L"m_pDeviceContext->GetAPDUChip()->SetTokenSN", hResult);
  return ZI_ERR_OK;
}

CTokenChanges* CDeviceOperator::TokenChanges() {
  if (!m_bTokenChangesTried) {
    m_bTokenChangesTried = true;
    char szSerial[ZI_TOKEN_SN_MAX_LEN + 1] = {};
    unsigned nSerial = ZI_TOKEN_SN_MAX_LEN;
    if (GetTokenSN(szSerial, &nSerial) == ZI_ERR_OK) {
      m_pTokenChanges = CTokenChanges::Open(szSerial, std::min<unsigned>(nSerial, ZI_TOKEN_SN_MAX_LEN));
    }
  }
  return m_pTokenChanges.get();
}

HRESULT CDeviceOperator::GetTokenSN(char* pszSN, unsigned* pnSNLen) {
  static const wchar_t* const kFn = L"CDeviceOperator::GetTokenSN";
  ZI_CHECK_PTR(kFn, pnSNLen);
  return ReadTokenValue(kFn, L"m_pDeviceContext->GetAPDUChip()->GetTokenSN", ZI_TOKEN_SN_MAX_LEN,
                        [&](BYTE* pbyValue, DWORD* pnLen) {
                          return m_pDeviceContext->GetAPDUChip()->GetTokenSN(pbyValue, pnLen);
                        },
                        pszSN, pnSNLen, {L"CHECK pszSN", L"Check *pnSNLen SIZE", L"*pnSNLen < datalen"});
}

// ---------------------------------------------------------------- flash
//
// nOffset is a byte address in both directions and goes to the flash
// commands unchanged; each page advances it by the bytes it carried. The
// commands take byte addresses, and one unit for writing and reading is what
// lets a caller read back what it wrote at the same offset whatever the
// page sizes of the model (the flat API asks for multiples of 256).

HRESULT CDeviceOperator::WriteFlash(unsigned nOffset, const BYTE* pbyInBuf, unsigned nInLen) {
  static const wchar_t* const kFn = L"CDeviceOperator::WriteFlash";
  ZI_CHECK_PTR(kFn, pbyInBuf);
  if (m_nWritePageSize == 0) {
    ZI_FAIL(kFn, L"CHECK m_nWritePageSize", L"0 == m_nWritePageSize", ZI_ERR_INVALID_PARAMETER);
  }
  // An address that wrapped past 4 GiB would land at the start of the flash.
  if (nInLen > std::numeric_limits<unsigned>::max() - nOffset) {
    ZI_FAIL(kFn, L"CHECK nOffset + nInLen", L"nOffset + nInLen > 0xFFFFFFFF", ZI_ERR_INVALID_LENGTH);
  }
  if (nInLen == 0) {
    return ZI_ERR_OK;
  }
  // The chip command always sends a whole piece from the buffer: never let
  // it read past the page.
  const unsigned nBufferLen = std::max<unsigned>(m_nWritePageSize, ZI_FLASH_WRITE_PIECE);
  std::unique_ptr<BYTE[]> pbyWriteBuf(new (std::nothrow) BYTE[nBufferLen]);
  if (!pbyWriteBuf) {
    ZI_FAIL(kFn, L"New buffer", L"!pbyWriteBuf", E_OUTOFMEMORY);
  }
  CAPDUChip* pChip = m_pDeviceContext->GetAPDUChip();
  unsigned nDone = 0;
  while (nDone < nInLen) {
    const unsigned nTake = std::min(nInLen - nDone, m_nWritePageSize);
    // A short last page is filled up as erased flash reads.
    std::fill_n(pbyWriteBuf.get(), nBufferLen, static_cast<BYTE>(0xFF));
    std::memcpy(pbyWriteBuf.get(), pbyInBuf + nDone, nTake);
    const HRESULT hResult = pChip->WriteFlash(nOffset + nDone, pbyWriteBuf.get());
    if (hResult != ZI_ERR_OK) {
      ZI_FAIL(kFn, L"m_pDeviceContext->GetAPDUChip()->WriteFlash", ZI_REASON_STEP_FAILED, ZiFoldResult(hResult));
    }
    nDone += nTake;
  }
  ZiTraceStep(kFn, L"m_pDeviceContext->GetAPDUChip()->WriteFlash");
  return ZI_ERR_OK;
}

HRESULT CDeviceOperator::ReadFlash(unsigned nOffset, BYTE* pbyOutBuf, unsigned nOutLen) {
  static const wchar_t* const kFn = L"CDeviceOperator::ReadFlash";
  ZI_CHECK_PTR(kFn, pbyOutBuf);
  if (m_nReadPageSize == 0) {
    ZI_FAIL(kFn, L"CHECK m_nReadPageSize", L"0 == m_nReadPageSize", ZI_ERR_INVALID_PARAMETER);
  }
  if (nOutLen > std::numeric_limits<unsigned>::max() - nOffset) {
    ZI_FAIL(kFn, L"CHECK nOffset + nOutLen", L"nOffset + nOutLen > 0xFFFFFFFF", ZI_ERR_INVALID_LENGTH);
  }
  if (nOutLen == 0) {
    return ZI_ERR_OK;
  }
  // Room for the largest piece any chip class writes, whatever the page.
  const unsigned nBufferLen = std::max<unsigned>(m_nReadPageSize, ZI_FLASH_READ_PIECE_TOVU);
  std::unique_ptr<BYTE[]> pbyReadBuf(new (std::nothrow) BYTE[nBufferLen]);
  if (!pbyReadBuf) {
    ZI_FAIL(kFn, L"New buffer", L"!pbyReadBuf", E_OUTOFMEMORY);
  }
  CAPDUChip* pChip = m_pDeviceContext->GetAPDUChip();
  unsigned nDone = 0;
  while (nDone < nOutLen) {
    // The command does not tell how much came back: a piece cut short at
    // the end of the flash leaves erased bytes rather than stale ones.
    std::fill_n(pbyReadBuf.get(), nBufferLen, static_cast<BYTE>(0xFF));
    const HRESULT hResult = pChip->ReadFlash(nOffset + nDone, pbyReadBuf.get());
    if (hResult != ZI_ERR_OK) {
      ZI_FAIL(kFn, L"m_pDeviceContext->GetAPDUChip()->ReadFlash", ZI_REASON_STEP_FAILED, ZiFoldResult(hResult));
    }
    const unsigned nTake = std::min(nOutLen - nDone, m_nReadPageSize);
    std::memcpy(pbyOutBuf + nDone, pbyReadBuf.get(), nTake);
    nDone += nTake;
  }
  ZiTraceStep(kFn, L"m_pDeviceContext->GetAPDUChip()->ReadFlash");
  return ZI_ERR_OK;
}

HRESULT CDeviceOperator::EraseFlash() {
  static const wchar_t* const kFn = L"CDeviceOperator::EraseFlash";
  const HRESULT hResult = m_pDeviceContext->GetAPDUChip()->EraseFlash();
  ZI_STEP(kFn, L"m_pDeviceContext->GetAPDUChip()->EraseFlash", hResult);
  return ZI_ERR_OK;
}

// ---------------------------------------------------------------- card-OS files

HRESULT CDeviceOperator::GetCosFileInfo(WORD wFileID, BYTE byInfoType, unsigned nBufSize, BYTE* pbyDataBuf) {
  static const wchar_t* const kFn = L"CDeviceOperator::GetCosFileInfo";
  BYTE rgbInfo[kFileInfoBufferLen] = {};
  DWORD nInfo = sizeof(rgbInfo);
  const HRESULT hResult = m_pDeviceContext->GetAPDUFile()->GetFileInfo(wFileID, byInfoType, rgbInfo, &nInfo);
  ZI_STEP(kFn, L"m_pDeviceContext->GetAPDUFile()->GetFileInfo", hResult);
  if (pbyDataBuf == nullptr) {
    ZiTraceNote(kFn, L"CHECK pbyDataBuf");
    return ZI_ERR_OK;
  }
  if (nBufSize < nInfo) {
    ZI_FAIL(kFn, L"CHECK nBufSize SIZE", L"nBufSize < datalen", ZI_ERR_BUFFER_TOO_SMALL);
  }
  // Type 0 is a number the token sends big-endian; callers read it as a
  // little-endian one.
  if (byInfoType == ZI_FILE_INFO_SHORT) {
    std::reverse(rgbInfo, rgbInfo + nInfo);
  }
  std::memcpy(pbyDataBuf, rgbInfo, nInfo);
  return ZI_ERR_OK;
}

HRESULT CDeviceOperator::CreateCosFile(WORD wFileID, WORD wFileSize) {
  static const wchar_t* const kFn = L"CDeviceOperator::CreateCosFile";
  const CChangeScope change(this);
  const HRESULT hResult = m_pDeviceContext->GetAPDUFile()->CreateDataFile(wFileID, wFileSize);
  ZI_STEP(kFn, L"m_pDeviceContext->GetAPDUFile()->CreateDataFile", hResult);
  return ZI_ERR_OK;
}

HRESULT CDeviceOperator::DeleteCosFile(WORD wFileID) {
  static const wchar_t* const kFn = L"CDeviceOperator::DeleteCosFile";
  const CChangeScope change(this);
  const HRESULT hResult = m_pDeviceContext->GetAPDUFile()->DeleteDataFile(wFileID);
  ZI_STEP(kFn, L"m_pDeviceContext->GetAPDUFile()->DeleteDataFile", hResult);
  return ZI_ERR_OK;
}

HRESULT CDeviceOperator::WriteCosFile(WORD wOffset, WORD wFileID, const BYTE* pbyInbuf, unsigned nInLen) {
  static const wchar_t* const kFn = L"CDeviceOperator::WriteCosFile";
  ZI_CHECK_PTR(kFn, pbyInbuf);
  const CChangeScope change(this);
  const HRESULT hResult = m_pDeviceContext->GetAPDUFile()->WriteFile(wFileID, wOffset, pbyInbuf, nInLen);
  ZI_STEP(kFn, L"m_pDeviceContext->GetAPDUFile()->WriteFile", hResult);
  return ZI_ERR_OK;
}

HRESULT CDeviceOperator::ReadCosFile(WORD wOffset, WORD wFileID, BYTE* pbyOutbuf, unsigned* pnOutLen) {
  static const wchar_t* const kFn = L"CDeviceOperator::ReadCosFile";
  ZI_CHECK_PTR(kFn, pbyOutbuf);
  ZI_CHECK_PTR(kFn, pnOutLen);
  DWORD nLen = *pnOutLen;
  const HRESULT hResult = m_pDeviceContext->GetAPDUFile()->ReadFile(wFileID, wOffset, pbyOutbuf, &nLen);
  // The bytes read are reported also when a later piece failed.
  *pnOutLen = nLen;
  ZI_STEP(kFn, L"m_pDeviceContext->GetAPDUFile()->ReadFile", hResult);
  return ZI_ERR_OK;
}

// ---------------------------------------------------------------- token log

HRESULT CDeviceOperator::RecordZimoLog(const char* pszOpName) {
  static const wchar_t* const kFn = L"CDeviceOperator::RecordZimoLog";
  ZI_CHECK_PTR(kFn, pszOpName);
  CAPDUFile* pFile = m_pDeviceContext->GetAPDUFile();

  HRESULT hResult = pFile->GetFileInfo(ZI_LOG_FILE_ID, ZI_FILE_INFO_SHORT, nullptr, nullptr);
  if (hResult != ZI_ERR_OK && IsFileMissing(hResult)) {
    hResult = pFile->CreateDataFile(ZI_LOG_FILE_ID, ZI_LOG_FILE_SIZE);
    ZI_STEP(kFn, L"m_pDeviceContext->GetAPDUFile()->CreateDataFile", hResult);
    // Asked once more only: a token that still reports the file missing
    // after creating it would otherwise keep the writer asking for ever.
    hResult = pFile->GetFileInfo(ZI_LOG_FILE_ID, ZI_FILE_INFO_SHORT, nullptr, nullptr);
  }
  ZI_STEP(kFn, L"m_pDeviceContext->GetAPDUFile()->GetFileInfo", hResult);

  std::array<BYTE, ZI_LOG_FILE_SIZE> log{};
  DWORD nRead = ZI_LOG_FILE_SIZE;
  hResult = pFile->ReadFile(ZI_LOG_FILE_ID, 0, log.data(), &nRead);
  if (hResult != ZI_ERR_OK) {
    ZI_FAIL(kFn, L"m_pDeviceContext->GetAPDUFile()->ReadFile", ZI_REASON_STEP_FAILED, ZiFoldResult(hResult));
  }
  // The ring order can only be read from the whole file: a shorter answer
  // leaves no entry written rather than one placed by guesswork.
  if (nRead < ZI_LOG_FILE_SIZE) {
    ZI_FAIL(kFn, L"CHECK nReadLen", L"nReadLen < 0x400", ZI_ERR_INVALID_LENGTH);
  }
  ZiTraceStep(kFn, L"m_pDeviceContext->GetAPDUFile()->ReadFile");

  unsigned nSlot = 0;
  BYTE bySeq = 0;
  ChooseLogSlot(log.data(), &nSlot, &bySeq);

  BYTE* pbyEntry = log.data() + nSlot * ZI_LOG_ENTRY_LEN;
  pbyEntry[0] = bySeq;
  // Longer names are cut so that the NUL still fits the field.
  const char* pszNameEnd = std::find(pszOpName, pszOpName + (kLogNameLen - 1), '\0');
  const auto nName = static_cast<std::size_t>(pszNameEnd - pszOpName);
  std::memcpy(pbyEntry + kLogNameOffset, pszOpName, nName);
  pbyEntry[kLogNameOffset + nName] = 0;
  const auto dwTime = static_cast<std::uint32_t>(static_cast<std::uint64_t>(std::time(nullptr)));
  for (unsigned i = 0; i < 4; ++i) {
    pbyEntry[kLogTimeOffset + i] = static_cast<BYTE>(dwTime >> (8 * i));
  }

  hResult = pFile->WriteFile(ZI_LOG_FILE_ID, static_cast<WORD>(nSlot * ZI_LOG_ENTRY_LEN), pbyEntry, ZI_LOG_ENTRY_LEN);
  ZI_STEP(kFn, L"m_pDeviceContext->GetAPDUFile()->WriteFile", hResult);
  return ZI_ERR_OK;
}

HRESULT CDeviceOperator::ExportZimoLog(BYTE* pLogInfo, unsigned* pnLogSize) {
  static const wchar_t* const kFn = L"CDeviceOperator::ExportZimoLog";
  ZI_CHECK_PTR(kFn, pLogInfo);
  ZI_CHECK_PTR(kFn, pnLogSize);
  CAPDUFile* pFile = m_pDeviceContext->GetAPDUFile();
  // Reading the log never creates it.
  HRESULT hResult = pFile->GetFileInfo(ZI_LOG_FILE_ID, ZI_FILE_INFO_SHORT, nullptr, nullptr);
  ZI_STEP(kFn, L"m_pDeviceContext->GetAPDUFile()->GetFileInfo", hResult);
  std::array<BYTE, ZI_LOG_FILE_SIZE> log{};
  DWORD nRead = ZI_LOG_FILE_SIZE;
  hResult = pFile->ReadFile(ZI_LOG_FILE_ID, 0, log.data(), &nRead);
  ZI_STEP(kFn, L"m_pDeviceContext->GetAPDUFile()->ReadFile", hResult);
  nRead = std::min<DWORD>(nRead, ZI_LOG_FILE_SIZE);
  std::memcpy(pLogInfo, log.data(), nRead);
  *pnLogSize = nRead / ZI_LOG_ENTRY_LEN;
  return ZI_ERR_OK;
}
