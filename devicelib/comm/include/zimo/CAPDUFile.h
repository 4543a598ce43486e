// Command class of the token's file commands: data files addressed by a
// 16-bit id, moved in pieces, and the application on the token.
#pragma once

#include <zimo/CAPDU.h>

// File data moves in pieces of at most this size; a whole transfer, and the
// offset it reaches, stay within 64 KiB.
constexpr DWORD ZI_FILE_PIECE_LEN = 256;
constexpr DWORD ZI_FILE_MAX_TRANSFER = 0x10000;

// Write-piece control byte, P1 of every piece of a file or certificate
// write: more pieces follow, or the last one; the first piece adds 1.
constexpr BYTE ZI_PIECE_MORE = 0xA0;
constexpr BYTE ZI_PIECE_LAST = 0xB0;
constexpr BYTE ZI_PIECE_FIRST = 0x01;
constexpr BYTE ZiPieceControl(bool bFirst, bool bLast) {
  return static_cast<BYTE>((bLast ? ZI_PIECE_LAST : ZI_PIECE_MORE) | (bFirst ? ZI_PIECE_FIRST : 0));
}

// byFlag of GetFileInfo and the information's length.
constexpr BYTE ZI_FILE_INFO_SHORT = 0;
constexpr BYTE ZI_FILE_INFO_LONG = 1;
constexpr DWORD ZI_FILE_INFO_SHORT_LEN = 2;
constexpr DWORD ZI_FILE_INFO_LONG_LEN = 20;

constexpr DWORD ZI_APP_CREATE_MAX_DATA = 254;
constexpr DWORD ZI_APP_INFO_CAPACITY = 72;

class CAPDUFile : public CAPDU {
 public:
  using CAPDU::CAPDU;

  // Without pbyOutBuf or pnOutLen only asks whether the file exists
  // (ZI_ERR_FILE_NO_EXISTS when it does not); else *pnOutLen is the buffer's
  // size on entry and the information's length on return.
  HRESULT GetFileInfo(WORD wFileID, BYTE byFlag, BYTE* pbyOutBuf, DWORD* pnOutLen);
  // Writes in pieces; pieces already written stay written when one fails.
  HRESULT WriteFile(WORD wFileID, WORD wOffset, const BYTE* pbyInBuf, DWORD nInLen);
  // *pnOutlen: bytes wanted on entry, bytes read on return (also on failure).
  HRESULT ReadFile(WORD wFileID, WORD wOffset, BYTE* pbyOutBuf, DWORD* pnOutlen);
  HRESULT CreateDataFile(WORD wFileID, WORD wFileSize);
  HRESULT DeleteDataFile(WORD wFileID);
  HRESULT CreateFileSystem();
  // At most ZI_APP_CREATE_MAX_DATA bytes after the 16-bit value.
  HRESULT CreateApplication(WORD wValue, const BYTE* pbyData, DWORD nDataLen);
  // The output holds ZI_APP_INFO_CAPACITY bytes; the length is written only
  // on success.
  HRESULT OpenApplication(BYTE* pbyOutBuf, DWORD* pnOutLen);
};
