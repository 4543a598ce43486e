// The popup-dialog block and its PIN buffer byte for byte, in both widths:
// a 32-bit process (the manager) and the 64-bit provider library hand the
// same block to the dialog entry, so each form is compared with the bytes
// written down here, and the block this build makes with the form of its
// own width. A 32-bit build compiles the same comparisons.
#include <gtest/gtest.h>
#include <zimo/csp/PopupDialogContext.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

template <class T>
Bytes BytesOf(const T& value, size_t cb = sizeof(T)) {
  Bytes bytes(cb, 0);
  std::memcpy(bytes.data(), &value, sizeof(T) < cb ? sizeof(T) : cb);
  return bytes;
}

// Zero-filled first, as every caller does: padding bytes stay 0.
template <class T>
T Zeroed() {
  T value;
  std::memset(&value, 0, sizeof(value));
  return value;
}

std::string Hex(const Bytes& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (unsigned char b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
    s += ' ';
  }
  return s;
}

// The values every form carries: page ids 5101 and 5103, the retry flag,
// five tries left, two offered serial numbers; pointers as patterns whose
// bytes show their order.
constexpr uint64_t kDevice64 = 0x8877665544332211ULL;
constexpr uint64_t kPin64 = 0x0FEDCBA987654321ULL;
constexpr uint64_t kSerials64 = 0x1020304050607080ULL;
constexpr uint64_t kChosen64 = 0x1121314151617181ULL;
constexpr uint64_t kData64 = 0x99AABBCCDDEEFF00ULL;
constexpr uint32_t kDevice32 = 0x44332211;
constexpr uint32_t kPin32 = 0x87654321;
constexpr uint32_t kSerials32 = 0x50607080;
constexpr uint32_t kChosen32 = 0x51617181;
constexpr uint32_t kData32 = 0xDDEEFF00;

const Bytes kGoldenPin64 = {
    0xED, 0x13, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // page 5101, reserved
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // reserved word
    0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,  // device
    0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00,  // retry, tries left
    0x21, 0x43, 0x65, 0x87, 0xA9, 0xCB, 0xED, 0x0F,  // PIN buffer
};
const Bytes kGoldenDevice64 = {
    0xEF, 0x13, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // page 5103, reserved
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // reserved word
    0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // count, padding
    0x80, 0x70, 0x60, 0x50, 0x40, 0x30, 0x20, 0x10,  // serial numbers
    0x81, 0x71, 0x61, 0x51, 0x41, 0x31, 0x21, 0x11,  // chosen
};
const Bytes kGoldenPin32 = {
    0xED, 0x13, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // page 5101, reserved
    0x00, 0x00, 0x00, 0x00,                          // reserved word
    0x11, 0x22, 0x33, 0x44,                          // device
    0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00,  // retry, tries left
    0x21, 0x43, 0x65, 0x87,                          // PIN buffer
};
// The device form is shorter; the block is as long as the PIN form.
const Bytes kGoldenDevice32 = {
    0xEF, 0x13, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // page 5103, reserved
    0x00, 0x00, 0x00, 0x00,                          // reserved word
    0x02, 0x00, 0x00, 0x00,                          // count
    0x80, 0x70, 0x60, 0x50,                          // serial numbers
    0x81, 0x71, 0x61, 0x51,                          // chosen
    0x00, 0x00, 0x00, 0x00,                          // rest of the block
};
const Bytes kGoldenBuffer64 = {0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                               0x00, 0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x99};
const Bytes kGoldenBuffer32 = {0x06, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xEE, 0xDD};

template <class TForm, class TWord>
TForm PinForm(TWord device, TWord pin) {
  auto form = Zeroed<TForm>();
  form.dwPage = CSP_PAGE_INPUT_PIN;
  form.pDevice = device;
  form.dwRetry = 1;
  form.lTriesLeft = 5;
  form.pPIN = pin;
  return form;
}

template <class TForm, class TWord>
TForm DeviceForm(TWord serials, TWord chosen) {
  auto form = Zeroed<TForm>();
  form.dwPage = CSP_PAGE_SELECT_DEVICE;
  form.dwDeviceCount = 2;
  form.ppszSerials = serials;
  form.pszChosenSerial = chosen;
  return form;
}

template <class TForm, class TWord>
TForm BufferForm(TWord data) {
  auto form = Zeroed<TForm>();
  form.dwLength = 6;
  form.pData = data;
  return form;
}

struct SFormCase {
  const char* pszName;
  Bytes written;
  const Bytes& golden;
};

TEST(PopupDialogBlock, EachFormHasItsBytes) {
  using namespace zimo::csp;
  const SFormCase cases[] = {
      {"PIN form, 64-bit", BytesOf(PinForm<SPopupPin64>(kDevice64, kPin64)), kGoldenPin64},
      {"device form, 64-bit",
       BytesOf(DeviceForm<SPopupDevice64>(kSerials64, kChosen64), kPopupBlockBytes64), kGoldenDevice64},
      {"PIN form, 32-bit", BytesOf(PinForm<SPopupPin32>(kDevice32, kPin32)), kGoldenPin32},
      {"device form, 32-bit",
       BytesOf(DeviceForm<SPopupDevice32>(kSerials32, kChosen32), kPopupBlockBytes32), kGoldenDevice32},
      {"PIN buffer, 64-bit", BytesOf(BufferForm<SPinBuffer64>(kData64)), kGoldenBuffer64},
      {"PIN buffer, 32-bit", BytesOf(BufferForm<SPinBuffer32>(kData32)), kGoldenBuffer32},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(c.written), Hex(c.golden)) << c.pszName;
  }
}

// The block this build's device object fills and its dialog answers is the
// form of its own width, pointers and all.
TEST(PopupDialogBlock, TheNativeBlockIsTheFormOfItsWidth) {
  constexpr bool b64 = sizeof(void*) == 8;
  const auto word = [](uint64_t u64, uint32_t u32) { return static_cast<ULONG_PTR>(b64 ? u64 : u32); };

  auto pin = Zeroed<PopupDialogContext>();
  pin.dwPage = CSP_PAGE_INPUT_PIN;
  pin.pDevice = reinterpret_cast<CDeviceHandle*>(word(kDevice64, kDevice32));
  pin.dwRetry = 1;
  pin.lTriesLeft = 5;
  pin.pPIN = reinterpret_cast<PINBuffer*>(word(kPin64, kPin32));
  EXPECT_EQ(Hex(BytesOf(pin)), Hex(b64 ? kGoldenPin64 : kGoldenPin32));

  auto device = Zeroed<PopupDialogContext>();
  device.dwPage = CSP_PAGE_SELECT_DEVICE;
  device.dwDeviceCount = 2;
  device.ppszSerials = reinterpret_cast<char**>(word(kSerials64, kSerials32));
  device.pszChosenSerial = reinterpret_cast<char*>(word(kChosen64, kChosen32));
  EXPECT_EQ(Hex(BytesOf(device)), Hex(b64 ? kGoldenDevice64 : kGoldenDevice32));

  auto buffer = Zeroed<PINBuffer>();
  buffer.dwLength = 6;
  buffer.pData = reinterpret_cast<char*>(word(kData64, kData32));
  EXPECT_EQ(Hex(BytesOf(buffer)), Hex(b64 ? kGoldenBuffer64 : kGoldenBuffer32));
}

}  // namespace
