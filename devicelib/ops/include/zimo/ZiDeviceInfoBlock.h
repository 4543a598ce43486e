// The token's 288-byte device information block as the device operator hands
// it out: the chip command's reply with its multi-byte numbers turned from
// the token's big-endian order into host order.
#pragma once

#include <zimo/ZiDefs.h>

#include <cstddef>

#pragma pack(push, 1)
struct ZI_DEVICE_INFO_BLOCK {
  BYTE Reserved0[2];          // carried as the token sends it
  BYTE COSVersion[2];         // major, minor
  char Manufacturer[64];
  char Model[64];
  char Label[32];
  char SerialNumber[32];
  BYTE HardwareVersion[2];    // major, minor
  BYTE FirmwareVersion[2];    // major, minor
  DWORD Value200;             // converted, not interpreted
  DWORD Value204;
  DWORD Value208;
  DWORD AlgFamilyWord;        // bits 8 to 15: the algorithm family byte
  DWORD TotalMemory;
  DWORD FreeMemory;
  WORD Value224;              // converted, not interpreted
  WORD Value226;
  WORD DeviceWord;            // the device record's 16-bit device value
  BYTE RawPair[2];            // not converted: carried as the token sends it
  WORD Value232;
  WORD Value234;
  BYTE Reserved236[52];
};
#pragma pack(pop)
static_assert(sizeof(ZI_DEVICE_INFO_BLOCK) == 288);
static_assert(offsetof(ZI_DEVICE_INFO_BLOCK, AlgFamilyWord) == 212);
static_assert(offsetof(ZI_DEVICE_INFO_BLOCK, DeviceWord) == 228);
static_assert(offsetof(ZI_DEVICE_INFO_BLOCK, RawPair) == 230);

constexpr DWORD ZI_DEVICE_INFO_BLOCK_LEN = sizeof(ZI_DEVICE_INFO_BLOCK);

// Converts the block in place from the token's byte order to the host's
// (the six 32-bit fields from offset 200, the 16-bit ones at 224, 226, 228,
// 232 and 234; the two bytes at 230 stay as they are).
void ZiConvertDeviceInfoBlock(BYTE* pbyBlock);

// The algorithm family byte of a converted block.
constexpr BYTE ZiDeviceInfoAlgFamily(const ZI_DEVICE_INFO_BLOCK& block) {
  return static_cast<BYTE>((block.AlgFamilyWord >> 8) & 0xFF);
}
