// The parameter block of the CSP's popup dialogs, shared by every module
// that shows or answers one: the CSP device object fills it, the CSP's
// dialog host answers it, and the exported dialog entry carries it between
// two copies of the provider library (or the manager and the library) in
// one process. Its byte layout is therefore fixed here, for 32-bit and
// 64-bit builds alike, and pinned by the asserts below.
//
// The caller owns the block, zero-fills it and reads the answer back.
#pragma once

#include <windows.h>

#include <cstddef>

class CDeviceHandle;

// A PIN in transit between the provider, the dialogs and the handle: UTF-8,
// dwLength bytes (the data may or may not be NUL-terminated). The owner
// zero-fills the data before freeing it (delete[]).
struct PINBuffer {
  DWORD dwLength;
  char* pData;
};

// Dialog indexes.
constexpr DWORD CSP_DIALOG_INPUT_PIN = 0;
constexpr DWORD CSP_DIALOG_SELECT_DEVICE = 1;
// Page ids the dialog writes into dwPage.
constexpr DWORD CSP_PAGE_INPUT_PIN = 5101;
constexpr DWORD CSP_PAGE_SELECT_DEVICE = 5103;

struct PopupDialogContext {
  DWORD dwPage;  // written by the dialog
  DWORD dwReserved;
  ULONG_PTR uReserved;
  union {
    struct {                   // index 0, PIN entry
      CDeviceHandle* pDevice;  // the token the PIN is asked for (read)
      DWORD dwRetry;           // non-zero: a PIN entered before was wrong (read)
      LONG lTriesLeft;         // the token's remaining user-PIN tries (read)
      PINBuffer* pPIN;         // receives the PIN (written)
    };
    struct {                  // index 1, device choice
      DWORD dwDeviceCount;    // number of serial numbers offered (read)
      char** ppszSerials;     // the offered serial numbers, UTF-8 (read)
      char* pszChosenSerial;  // one of ppszSerials, null until chosen (written)
    };
  };
};

#ifdef _WIN64
static_assert(sizeof(PINBuffer) == 16 && offsetof(PINBuffer, pData) == 8);
static_assert(sizeof(PopupDialogContext) == 40);
static_assert(offsetof(PopupDialogContext, uReserved) == 8);
static_assert(offsetof(PopupDialogContext, pDevice) == 16 && offsetof(PopupDialogContext, dwRetry) == 24 &&
              offsetof(PopupDialogContext, lTriesLeft) == 28 && offsetof(PopupDialogContext, pPIN) == 32);
static_assert(offsetof(PopupDialogContext, dwDeviceCount) == 16 && offsetof(PopupDialogContext, ppszSerials) == 24 &&
              offsetof(PopupDialogContext, pszChosenSerial) == 32);
#else
static_assert(sizeof(PINBuffer) == 8 && offsetof(PINBuffer, pData) == 4);
static_assert(sizeof(PopupDialogContext) == 28);
static_assert(offsetof(PopupDialogContext, uReserved) == 8);
static_assert(offsetof(PopupDialogContext, pDevice) == 12 && offsetof(PopupDialogContext, dwRetry) == 16 &&
              offsetof(PopupDialogContext, lTriesLeft) == 20 && offsetof(PopupDialogContext, pPIN) == 24);
static_assert(offsetof(PopupDialogContext, dwDeviceCount) == 12 && offsetof(PopupDialogContext, ppszSerials) == 16 &&
              offsetof(PopupDialogContext, pszChosenSerial) == 20);
#endif
