/*
 * Builds and sends the device commands that create, describe, read, write and delete files, and
 * those that create and open applications. A method sets the header first, then the big-endian
 * body held in a CApduData, then Le where a reply is expected, and sends last. Header, P1 and Le
 * are set on the object itself, so the read and write loops set one header and change only what
 * differs from piece to piece. Commands that need nothing back and fit in one send go through
 * SendCommand.
 */
#include <zimo/CAPDUFile.h>

#include "APDUCommand.h"

#include <zimo/ZiDefs.h>

#include <algorithm>
#include <array>
#include <cstring>

ZI_TRACE_SOURCE("APDUFile.cpp");

namespace {

constexpr BYTE INS_CREATE_APP = 0x20;
constexpr BYTE INS_OPEN_APP = 0x2A;
constexpr BYTE INS_CREATE_FILE = 0x30;
constexpr BYTE INS_DELETE_FILE = 0x32;
constexpr BYTE INS_FILE_INFO = 0x36;
constexpr BYTE INS_READ_FILE = 0x38;
constexpr BYTE INS_WRITE_FILE = 0x3A;
constexpr BYTE INS_CREATE_FS = 0x3E;

// 00 00 · file id · offset · piece length, then the piece.
constexpr DWORD WRITE_PIECE_HEAD = 8;
constexpr DWORD FILE_INFO_BUFFER = 32;

// Header, optional data and a send without reply, each step traced.
template <std::size_t N>
HRESULT SendCommand(CAPDU& apdu, const wchar_t* pszFunction, BYTE byCLA, BYTE byINS, const CApduData<N>* pData) {
  HRESULT hr = apdu.SetAPDUHeader(byCLA, byINS, 0x00, 0x00);
  ZI_STEP(pszFunction, L"SetAPDUHeader", hr);
  if (pData != nullptr) {
    ZI_STEP(pszFunction, L"SetAPDUData", ZiSetApduData(apdu, *pData));
  }
  ZI_STEP(pszFunction, L"SendAPDUCmd", apdu.SendAPDUCmd(nullptr, nullptr));
  return ZI_ERR_OK;
}

}  // namespace

HRESULT CAPDUFile::GetFileInfo(WORD wFileID, BYTE byFlag, BYTE* pbyOutBuf, DWORD* pnOutLen) {
  static constexpr wchar_t kFunc[] = L"CAPDUFile::GetFileInfo";
  HRESULT hr = SetAPDUHeader(APDU_CLA_PLAIN, INS_FILE_INFO, byFlag, 0x00);
  ZI_STEP(kFunc, L"SetAPDUHeader", hr);
  CApduData<4> data;
  data.PutBE16(0).PutBE16(wFileID);
  ZI_STEP(kFunc, L"SetAPDUData", ZiSetApduData(*this, data));
  DWORD nCapacity = 0;
  // The flag has already gone into the header as P1; here it also fixes how many bytes to ask for.
  // An unknown flag ends the call before anything is sent.
  if (byFlag == ZI_FILE_INFO_SHORT) {
    nCapacity = ZI_FILE_INFO_SHORT_LEN;
  } else if (byFlag == ZI_FILE_INFO_LONG) {
    nCapacity = ZI_FILE_INFO_LONG_LEN;
  } else {
    ZI_FAIL(kFunc, L"CHECK byFlag", L"TRUE", ZI_ERR_INVALID_FLAG);
  }
  SetLe(static_cast<WORD>(nCapacity));
  // The reply lands in a local buffer so that the caller's buffer stays untouched until its size
  // has been checked. FILE_INFO_BUFFER must be no smaller than either of the two info lengths,
  // since that length is passed on as the room available.
  std::array<BYTE, FILE_INFO_BUFFER> reply{};
  DWORD nReplyLen = nCapacity;
  ZI_STEP(kFunc, L"SendAPDUCmd", SendAPDUCmd(reply.data(), &nReplyLen));
  // Leaving out either output pointer is no error: the command has been sent by now, and its reply
  // is dropped.
  if (pbyOutBuf == nullptr || pnOutLen == nullptr) {
    ZiTraceNote(kFunc, L"CHECK pbyOutBuf and pnOutLen");
    return ZI_ERR_OK;
  }
  // On entry *pnOutLen is the caller's capacity, on success the reply's length. When the capacity
  // is too small it keeps its old value, so the caller does not learn the size needed.
  if (*pnOutLen < nReplyLen) {
    ZI_FAIL(kFunc, L"CHECK *pnOutLen SIZE", L"*pnOutLen < datalen", ZI_ERR_BUFFER_TOO_SMALL);
  }
  std::memcpy(pbyOutBuf, reply.data(), nReplyLen);
  *pnOutLen = nReplyLen;
  return ZI_ERR_OK;
}

HRESULT CAPDUFile::WriteFile(WORD wFileID, WORD wOffset, const BYTE* pbyInBuf, DWORD nInLen) {
  static constexpr wchar_t kFunc[] = L"CAPDUFile::WriteFile";
  // This check comes before the sum of offset and length further down, which therefore cannot
  // overflow 32 bits.
  if (nInLen > ZI_FILE_MAX_TRANSFER) {
    ZI_FAIL(kFunc, L"CHECK nInLen", L"nInLen > 0x10000", ZI_ERR_INVALID_LENGTH);
  }
  if (!ZiInputPresent(pbyInBuf, nInLen)) {
    ZI_FAIL(kFunc, L"CHECK pbyInBuf", L"NULL == pbyInBuf", ZI_ERR_INVALID_PARAMETER);
  }
  // Offsets travel as 16 bits: a write past 64 KiB would wrap to the start
  // of the file.
  if (static_cast<DWORD>(wOffset) + nInLen > ZI_FILE_MAX_TRANSFER) {
    // Ending exactly at the limit is allowed: offset 0xFFF0 with 16 bytes gives 0x10000 and
    // passes, with 17 bytes it fails.
    ZI_FAIL(kFunc, L"CHECK nOffset + nInLen", L"nOffset + nInLen > 0x10000", ZI_ERR_INVALID_LENGTH);
  }
  ZI_STEP(kFunc, L"SetAPDUHeader", SetAPDUHeader(APDU_CLA_PLAIN, INS_WRITE_FILE, 0x00, 0x00));
  if (nInLen == 0) {
    return ZI_ERR_OK;
  }
  DWORD nWritten = 0;
  // Kept in 32 bits because it may reach 0x10000 after the last piece. Inside the loop it is below
  // that, so the cast to WORD loses nothing.
  DWORD nOffset = wOffset;
  while (nWritten < nInLen) {
    const DWORD nRemaining = nInLen - nWritten;
    const DWORD nPiece = std::min(nRemaining, ZI_FILE_PIECE_LEN);
    // P1 tells the device whether a piece is the first, the last or both. Two full pieces and one
    // byte more give first, neither, last; a write that fits one piece is both at once.
    SetP1(ZiPieceControl(nWritten == 0, nRemaining <= ZI_FILE_PIECE_LEN));
    CApduData<WRITE_PIECE_HEAD + ZI_FILE_PIECE_LEN> data;
    data.PutBE16(0)
        .PutBE16(wFileID)
        .PutBE16(static_cast<WORD>(nOffset))
        .PutBE16(static_cast<WORD>(nPiece))
        .Put(pbyInBuf + nWritten, nPiece);
    ZI_STEP(kFunc, L"SetAPDUData", ZiSetApduData(*this, data));
    ZI_STEP(kFunc, L"SendAPDUCmd", SendAPDUCmd(nullptr, nullptr));
    // Both counters move only after a successful send. If a later piece fails, the earlier ones
    // have already been sent, and the result does not say how many.
    nWritten += nPiece;
    nOffset += nPiece;
  }
  return ZI_ERR_OK;
}

HRESULT CAPDUFile::ReadFile(WORD wFileID, WORD wOffset, BYTE* pbyOutBuf, DWORD* pnOutlen) {
  static constexpr wchar_t kFunc[] = L"CAPDUFile::ReadFile";
  if (pnOutlen == nullptr) {
    ZI_FAIL(kFunc, L"CHECK pnOutlen", L"NULL == pnOutlen", ZI_ERR_INVALID_PARAMETER);
  }
  // The wanted length is saved before the output is cleared, so the checks that follow report 0
  // bytes when they fail.
  const DWORD nWanted = *pnOutlen;
  *pnOutlen = 0;
  if (nWanted > ZI_FILE_MAX_TRANSFER) {
    ZI_FAIL(kFunc, L"CHECK (*pnOutlen > 0x10000)", L"*pnOutlen > 0x10000", ZI_ERR_INVALID_LENGTH);
  }
  if (!ZiInputPresent(pbyOutBuf, nWanted)) {
    ZI_FAIL(kFunc, L"CHECK pbyOutBuf", L"NULL == pbyOutBuf", ZI_ERR_INVALID_PARAMETER);
  }
  // Offsets travel as 16 bits: a read past 64 KiB would wrap to the start
  // of the file and hand back the wrong bytes.
  if (static_cast<DWORD>(wOffset) + nWanted > ZI_FILE_MAX_TRANSFER) {
    ZI_FAIL(kFunc, L"CHECK nOffset + *pnOutlen", L"nOffset + *pnOutlen > 0x10000", ZI_ERR_INVALID_LENGTH);
  }
  ZI_STEP(kFunc, L"SetAPDUHeader", SetAPDUHeader(APDU_CLA_PLAIN, INS_READ_FILE, 0x00, 0x00));
  // The pieces read before a failed one still count: the caller learns how
  // many bytes arrived either way.
  DWORD nRead = 0;
  // The lambda catches the early returns of the loop, so the line that stores nRead for the caller
  // runs after a failure too.
  const HRESULT hr = [&]() -> HRESULT {
    DWORD nOffset = wOffset;
    while (nRead < nWanted) {
      CApduData<6> data;
      data.PutBE16(0).PutBE16(wFileID).PutBE16(static_cast<WORD>(nOffset));
      ZI_STEP(kFunc, L"SetAPDUData", ZiSetApduData(*this, data));
      const DWORD nCapacity = std::min(nWanted - nRead, ZI_FILE_PIECE_LEN);
      SetLe(static_cast<WORD>(nCapacity));
      // Goes in as the room left for this piece and comes back as the bytes received. A short
      // piece does not end the read: if 100 bytes fit one piece and 60 arrive, the next round asks
      // for 40, starting 60 bytes further on.
      DWORD nPiece = nCapacity;
      ZI_STEP(kFunc, L"SendAPDUCmd", SendAPDUCmd(pbyOutBuf + nRead, &nPiece));
      // A piece without data would leave the amount still wanted unchanged
      // and the read asking for ever.
      if (nPiece == 0) {
        ZI_FAIL(kFunc, L"CHECK nRecvLen", L"0 == nRecvLen", ZI_ERR_INVALID_LENGTH);
      }
      nRead += nPiece;
      nOffset += nPiece;
    }
    return ZI_ERR_OK;
  }();
  *pnOutlen = nRead;
  return hr;
}

// The body is a zero word, the id and the size: id 0x0102 with size 0x0200 travels as 00 00 01 02
// 02 00.
HRESULT CAPDUFile::CreateDataFile(WORD wFileID, WORD wFileSize) {
  CApduData<6> data;
  data.PutBE16(0).PutBE16(wFileID).PutBE16(wFileSize);
  return SendCommand(*this, L"CAPDUFile::CreateDataFile", APDU_CLA_PLAIN, INS_CREATE_FILE, &data);
}

HRESULT CAPDUFile::DeleteDataFile(WORD wFileID) {
  CApduData<4> data;
  data.PutBE16(0).PutBE16(wFileID);
  return SendCommand(*this, L"CAPDUFile::DeleteDataFile", APDU_CLA_PLAIN, INS_DELETE_FILE, &data);
}

HRESULT CAPDUFile::CreateFileSystem() {
  return SendCommand<0>(*this, L"CAPDUFile::CreateFileSystem", APDU_CLA_PLAIN, INS_CREATE_FS, nullptr);
}

// Goes out with APDU_CLA_SECURE, unlike the other commands here, and puts wValue in the first two
// bytes, where the others send zeros.
HRESULT CAPDUFile::CreateApplication(WORD wValue, const BYTE* pbyData, DWORD nDataLen) {
  static constexpr wchar_t kFunc[] = L"CAPDUFile::CreateApplication";
  if (!ZiInputPresent(pbyData, nDataLen)) {
    ZI_FAIL(kFunc, L"CHECK pbyInBuf", L"NULL == pbyInBuf", ZI_ERR_INVALID_PARAMETER);
  }
  // Must stay ahead of the Put below, because the body has room for just this much data after the
  // two bytes of wValue.
  if (nDataLen > ZI_APP_CREATE_MAX_DATA) {
    ZI_FAIL(kFunc, L"CHECK nInLen", L"nInLen > 254", ZI_ERR_INVALID_LENGTH);
  }
  CApduData<2 + ZI_APP_CREATE_MAX_DATA> data;
  data.PutBE16(wValue).Put(pbyData, nDataLen);
  return SendCommand(*this, kFunc, APDU_CLA_SECURE, INS_CREATE_APP, &data);
}

// *pnOutLen is output only: its value on entry is not read, so pbyOutBuf must hold
// ZI_APP_INFO_CAPACITY bytes whatever the caller stored there. It is written only after a
// successful send.
HRESULT CAPDUFile::OpenApplication(BYTE* pbyOutBuf, DWORD* pnOutLen) {
  static constexpr wchar_t kFunc[] = L"CAPDUFile::OpenApplication";
  if (pbyOutBuf == nullptr || pnOutLen == nullptr) {
    ZI_FAIL(kFunc, L"CHECK pbyOutBuf", L"NULL == pbyOutBuf || NULL == pnOutLen", ZI_ERR_INVALID_PARAMETER);
  }
  HRESULT hr = SetAPDUHeader(APDU_CLA_PLAIN, INS_OPEN_APP, 0x00, 0x00);
  ZI_STEP(kFunc, L"SetAPDUHeader", hr);
  CApduData<2> data;
  data.PutBE16(0);
  ZI_STEP(kFunc, L"SetAPDUData", ZiSetApduData(*this, data));
  SetLe(ZI_APP_INFO_CAPACITY);
  DWORD nLen = ZI_APP_INFO_CAPACITY;
  ZI_STEP(kFunc, L"SendAPDUCmd", SendAPDUCmd(pbyOutBuf, &nLen));
  *pnOutLen = nLen;
  return ZI_ERR_OK;
}
