// The parameter block of the CSP's popup dialogs, shared by every module
// that shows or answers one: the CSP device object fills it, the CSP's
// dialog host answers it, and the exported dialog entry carries it between
// two copies of the provider library (or the manager and the library) in
// one process. Its byte layout is therefore fixed here, for 32-bit and
// 64-bit builds alike, and pinned by the asserts at the end.
//
// The caller owns the block, zero-fills it and reads the answer back.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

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

// The block's two forms, with every pointer-sized field as a word of fixed
// width: the 32-bit form that a 32-bit process (the manager) passes and the
// 64-bit form of a 64-bit process. Both are pinned here byte for byte, and
// the native block must be the form of its own width, so a 64-bit build can
// check the 32-bit form too.
namespace zimo::csp {

template <class TWord>
struct SPinBufferForm {
  uint32_t dwLength;
  alignas(TWord) TWord pData;
};

// Index 0, PIN entry.
template <class TWord>
struct SPopupPinForm {
  uint32_t dwPage;
  uint32_t dwReserved;
  alignas(TWord) TWord uReserved;
  alignas(TWord) TWord pDevice;
  uint32_t dwRetry;
  int32_t lTriesLeft;
  alignas(TWord) TWord pPIN;
};

// Index 1, device choice.
template <class TWord>
struct SPopupDeviceForm {
  uint32_t dwPage;
  uint32_t dwReserved;
  alignas(TWord) TWord uReserved;
  uint32_t dwDeviceCount;
  alignas(TWord) TWord ppszSerials;
  alignas(TWord) TWord pszChosenSerial;
};

using SPinBuffer32 = SPinBufferForm<uint32_t>;
using SPinBuffer64 = SPinBufferForm<uint64_t>;
using SPopupPin32 = SPopupPinForm<uint32_t>;
using SPopupPin64 = SPopupPinForm<uint64_t>;
using SPopupDevice32 = SPopupDeviceForm<uint32_t>;
using SPopupDevice64 = SPopupDeviceForm<uint64_t>;

// The whole block of each width: the larger of its two forms.
constexpr size_t kPopupBlockBytes32 = 28;
constexpr size_t kPopupBlockBytes64 = 40;

static_assert(sizeof(SPinBuffer32) == 8 && offsetof(SPinBuffer32, pData) == 4);
static_assert(sizeof(SPinBuffer64) == 16 && offsetof(SPinBuffer64, pData) == 8);
static_assert(sizeof(SPopupPin32) == kPopupBlockBytes32 && offsetof(SPopupPin32, uReserved) == 8 &&
              offsetof(SPopupPin32, pDevice) == 12 && offsetof(SPopupPin32, dwRetry) == 16 &&
              offsetof(SPopupPin32, lTriesLeft) == 20 && offsetof(SPopupPin32, pPIN) == 24);
static_assert(sizeof(SPopupPin64) == kPopupBlockBytes64 && offsetof(SPopupPin64, uReserved) == 8 &&
              offsetof(SPopupPin64, pDevice) == 16 && offsetof(SPopupPin64, dwRetry) == 24 &&
              offsetof(SPopupPin64, lTriesLeft) == 28 && offsetof(SPopupPin64, pPIN) == 32);
static_assert(sizeof(SPopupDevice32) == 24 && offsetof(SPopupDevice32, dwDeviceCount) == 12 &&
              offsetof(SPopupDevice32, ppszSerials) == 16 && offsetof(SPopupDevice32, pszChosenSerial) == 20);
static_assert(sizeof(SPopupDevice64) == kPopupBlockBytes64 && offsetof(SPopupDevice64, dwDeviceCount) == 16 &&
              offsetof(SPopupDevice64, ppszSerials) == 24 && offsetof(SPopupDevice64, pszChosenSerial) == 32);

// The forms of this build's width.
using SPinBufferNative = std::conditional_t<sizeof(void*) == 8, SPinBuffer64, SPinBuffer32>;
using SPopupPinNative = std::conditional_t<sizeof(void*) == 8, SPopupPin64, SPopupPin32>;
using SPopupDeviceNative = std::conditional_t<sizeof(void*) == 8, SPopupDevice64, SPopupDevice32>;
constexpr size_t kPopupBlockBytesNative = sizeof(void*) == 8 ? kPopupBlockBytes64 : kPopupBlockBytes32;

}  // namespace zimo::csp

static_assert(sizeof(PINBuffer) == sizeof(zimo::csp::SPinBufferNative) &&
              offsetof(PINBuffer, pData) == offsetof(zimo::csp::SPinBufferNative, pData));
static_assert(sizeof(PopupDialogContext) == zimo::csp::kPopupBlockBytesNative);
static_assert(offsetof(PopupDialogContext, uReserved) == offsetof(zimo::csp::SPopupPinNative, uReserved));
static_assert(offsetof(PopupDialogContext, pDevice) == offsetof(zimo::csp::SPopupPinNative, pDevice) &&
              offsetof(PopupDialogContext, dwRetry) == offsetof(zimo::csp::SPopupPinNative, dwRetry) &&
              offsetof(PopupDialogContext, lTriesLeft) == offsetof(zimo::csp::SPopupPinNative, lTriesLeft) &&
              offsetof(PopupDialogContext, pPIN) == offsetof(zimo::csp::SPopupPinNative, pPIN));
static_assert(offsetof(PopupDialogContext, dwDeviceCount) == offsetof(zimo::csp::SPopupDeviceNative, dwDeviceCount) &&
              offsetof(PopupDialogContext, ppszSerials) == offsetof(zimo::csp::SPopupDeviceNative, ppszSerials) &&
              offsetof(PopupDialogContext, pszChosenSerial) ==
                  offsetof(zimo::csp::SPopupDeviceNative, pszChosenSerial));
