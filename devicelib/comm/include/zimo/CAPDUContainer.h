// The token's container record and the command class of the container
// commands: enumerate, create, delete and open a container by name.
#pragma once

#include <zimo/CAPDU.h>
#include <zimo/ZiDefs.h>

#include <cstddef>

// AlgType of a container.
constexpr BYTE ZI_CTNR_TYPE_RSA = 1;
constexpr BYTE ZI_CTNR_TYPE_SM2 = 2;

// KeyFlags bits: which key pairs the container holds.
constexpr BYTE ZI_CTNR_FLAG_EXCHANGE_KEY = 0x01;
constexpr BYTE ZI_CTNR_FLAG_SIGNATURE_KEY = 0x04;

// The record's name field; longer names cannot be described by a record.
constexpr DWORD ZI_CONTAINER_NAME_LEN = 40;
// The longest name the system gives a container, in bytes, at every door
// (a CryptoAPI container name, a PKCS#11 label or id): the record keeps a
// NUL after the name. A record of another program's that fills the field
// is still read.
constexpr DWORD ZI_CONTAINER_NAME_MAX = ZI_CONTAINER_NAME_LEN - 1;
constexpr DWORD ZI_CONTAINER_RECORD_LEN = 50;
// The enumeration reply: at most five whole records fit.
constexpr DWORD ZI_CONTAINER_ENUM_CAPACITY = 256;
// The most containers the token's list shows, whatever it holds: every
// read of the list loses the ones past them.
constexpr DWORD ZI_CONTAINER_ENUM_RECORDS = ZI_CONTAINER_ENUM_CAPACITY / ZI_CONTAINER_RECORD_LEN;
// Create and delete assemble their data in a buffer of this size.
constexpr std::size_t ZI_CONTAINER_DATA_LEN = 128;
// The open reply carries the header up to SignCertFlag.
constexpr DWORD ZI_CONTAINER_OPEN_REPLY_LEN = 8;

#pragma pack(push, 1)
struct ZI_CONTAINER_HEADER {
  BYTE AlgType;       // ZI_CTNR_TYPE_RSA or ZI_CTNR_TYPE_SM2
  BYTE KeyFlags;      // ZI_CTNR_FLAG_* bits, kept by the token
  BYTE ContainerNo;   // high byte of the container's key ids
  BYTE KeyIdBase;     // ORed with the key spec into the low byte
  BYTE ExchKeyAlg;    // 0, ZI_ALG_RSA1024, ZI_ALG_RSA2048 or ZI_ALG_SM2
  BYTE ExchCertFlag;  // 1 when an exchange certificate is stored
  BYTE SignKeyAlg;
  BYTE SignCertFlag;
  BYTE ReservedByte;  // carried as the token sends it
  BYTE NameLen;       // bytes of Name in use
};

struct ZI_CONTAINER {
  ZI_CONTAINER_HEADER ContainerHeader;
  // NameLen bytes of ANSI text; zero after the name in records the host
  // builds, not necessarily NUL-terminated when the name fills the field.
  char Name[ZI_CONTAINER_NAME_LEN];
};
#pragma pack(pop)
static_assert(sizeof(ZI_CONTAINER_HEADER) == 10);
static_assert(sizeof(ZI_CONTAINER) == ZI_CONTAINER_RECORD_LEN);
static_assert(offsetof(ZI_CONTAINER, Name) == 10);

// Key id of one of a container's key pairs (byKeySpec ZI_KEY_EXCHANGE or
// ZI_KEY_SIGNATURE): container number high, key-id base ORed with the key spec low.
constexpr WORD ZiContainerKeyID(const ZI_CONTAINER_HEADER& header, BYTE byKeySpec) {
  return static_cast<WORD>((header.ContainerNo << 8) | (header.KeyIdBase | byKeySpec));
}

class CAPDUContainer : public CAPDU {
 public:
  using CAPDU::CAPDU;

  // *pnOutLen is the buffer's size on entry and the reply's length on
  // return; the reply holds whole records, at most five. A reply longer than
  // the buffer fails with ZI_ERR_BUFFER_TOO_SMALL and copies nothing.
  HRESULT EnumContainer(BYTE* pbyOutBuf, DWORD* pnOutLen);
  // pbyAuthCode: the 16-byte auth code of the last PIN verification. Names
  // longer than ZI_CONTAINER_NAME_LEN are refused with ZI_ERR_INVALID_LENGTH.
  HRESULT CreateContainer(const BYTE* pbyAuthCode, const char* pszContainerName);
  HRESULT DeleteContainerByName(const BYTE* pbyAuthCode, const char* pszContainerName);
  HRESULT DeleteContainerByIndex(const BYTE* pbyAuthCode, WORD wValue, BYTE byValue);
  // Bytes 0 to 7 of the container's record; *pnOutLen as for EnumContainer.
  HRESULT OpenContainer(const char* pszContainerName, BYTE* pbyOutBuf, DWORD* pnOutLen);
};
