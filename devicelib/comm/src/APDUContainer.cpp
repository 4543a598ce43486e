/*
 * Lists, creates, deletes and opens containers on the token. Create and delete carry an auth code
 * and go through SendContainerCommand with the secure class byte; listing and opening use the
 * plain class and return their reply through SendIntoCallerBuffer. Names are measured and checked
 * before a frame is built, and are sent without a terminator. A command is built in the object's
 * pending frame, so header, data, Le and send must stay in that order.
 */
#include <zimo/CAPDUContainer.h>

#include "APDUCommand.h"

#include <array>
#include <cstring>

ZI_TRACE_SOURCE("APDUContainer.cpp");

namespace {

constexpr BYTE INS_CREATE = 0x40;
constexpr BYTE INS_ENUM = 0x46;
constexpr BYTE INS_DELETE = 0x48;
constexpr BYTE INS_OPEN = 0x4A;

// P2 of the delete command tells which form of data follows the auth code.
constexpr BYTE DELETE_BY_INDEX = 0x00;
constexpr BYTE DELETE_BY_NAME = 0x01;
// Takes the place that byValue has in the delete by index, so both forms have 16 + 2 + 1 = 19
// bytes before a name may follow.
constexpr BYTE DELETE_NAME_MARK = 0xFF;

// The name's length, or more than the record's field holds when it is
// longer; never reads past that point of an unterminated name.
DWORD ContainerNameLen(const char* pszName) { return static_cast<DWORD>(strnlen(pszName, ZI_CONTAINER_NAME_LEN + 1)); }

// Create and delete: one secure command without reply.
HRESULT SendContainerCommand(CAPDU& apdu, const wchar_t* pszFunction, BYTE byINS, BYTE byP2,
                             const CApduData<ZI_CONTAINER_DATA_LEN>& data) {
  HRESULT hr = apdu.SetAPDUHeader(APDU_CLA_SECURE, byINS, 0x00, byP2);
  ZI_STEP(pszFunction, L"SetAPDUHeader", hr);
  ZI_STEP(pszFunction, L"SetAPDUData", ZiSetApduData(apdu, data));
  ZI_STEP(pszFunction, L"SendAPDUCmd", apdu.SendAPDUCmd(nullptr, nullptr));
  return ZI_ERR_OK;
}

// Announces the capacity, receives the reply into a buffer of that size and
// hands it on only when it fits the caller's in-length.
template <std::size_t N>
HRESULT SendIntoCallerBuffer(CAPDU& apdu, const wchar_t* pszFunc, BYTE* pbyOutBuf, DWORD* pnOutLen) {
  // N is announced as a WORD, so it must not exceed 65535.
  apdu.SetLe(static_cast<WORD>(N));
  std::array<BYTE, N> reply{};
  DWORD nReplyLen = static_cast<DWORD>(N);
  const HRESULT hr = apdu.SendAPDUCmd(reply.data(), &nReplyLen);
 ZI_STEP(pszFunc, L"SendAPDUCmd", hr);
  // The reply was received into a local array because the caller's buffer may be smaller than N.
  // With room for 250 bytes, a reply of 250 passes and one of 300 is refused, with the caller's
  // buffer unchanged.
  if (nReplyLen > *pnOutLen) {
    ZI_FAIL(pszFunc, L"CHECK *pnOutLen SIZE", L"*pnOutLen < datalen", ZI_ERR_BUFFER_TOO_SMALL);
  }
  std::memcpy(pbyOutBuf, reply.data(), nReplyLen);
  *pnOutLen = nReplyLen;
  return ZI_ERR_OK;
}

}  // namespace

// On entry *pnOutLen is the room in pbyOutBuf, on success the length of the reply. It becomes 0 if
// the command cannot be prepared.
HRESULT CAPDUContainer::EnumContainer(BYTE* pbyOutBuf, DWORD* pnOutLen) {
  static constexpr wchar_t kFunc[] = L"CAPDUContainer::EnumContainer";
  if (pbyOutBuf == nullptr || pnOutLen == nullptr) {
    ZI_FAIL(kFunc, L"CHECK pbyOutBuf", L"NULL == pbyOutBuf || NULL == pnOutLen", ZI_ERR_INVALID_PARAMETER);
  }
  // The lambda catches the early returns of ZI_STEP, so that one place can zero the out-length for
  // either step.
  const HRESULT hr = [&]() -> HRESULT {
    ZI_STEP(kFunc, L"SetAPDUHeader", SetAPDUHeader(APDU_CLA_PLAIN, INS_ENUM, 0x01, 0x01));
    static constexpr BYTE kData[2] = {0x00, 0x00};
    ZI_STEP(kFunc, L"SetAPDUData", SetAPDUData(sizeof(kData), kData));
    return ZI_ERR_OK;
  }();
  if (hr != ZI_ERR_OK) {
    *pnOutLen = 0;
    return hr;
  }
  // Callers size their buffers for whole records (five take 250 bytes), not
  // for the full capacity.
  return SendIntoCallerBuffer<ZI_CONTAINER_ENUM_CAPACITY>(*this, kFunc, pbyOutBuf, pnOutLen);
}

// The data is the auth code, two zero bytes and the name: "abc" gives 16 + 2 + 3 = 21 bytes.
// pbyAuthCode must point to ZI_AUTH_CODE_LEN bytes.
HRESULT CAPDUContainer::CreateContainer(const BYTE* pbyAuthCode, const char* pszContainerName) {
  static constexpr wchar_t kFunc[] = L"CAPDUContainer::CreateContainer";
  if (pbyAuthCode == nullptr || pszContainerName == nullptr) {
    ZI_FAIL(kFunc, L"CHECK pszContainerName", L"NULL == pbyAuthCode || NULL == pszContainerName",
                        ZI_ERR_INVALID_PARAMETER);
  }
  const DWORD nNameLen = ContainerNameLen(pszContainerName);
  // A name of 40 characters passes; a longer one is measured as 41 and refused here, never cut.
  if (nNameLen > ZI_CONTAINER_NAME_LEN) {
    ZI_FAIL(kFunc, L"CHECK nNameLen", L"nNameLen > 40", ZI_ERR_INVALID_LENGTH);
  }
  CApduData<ZI_CONTAINER_DATA_LEN> data;
  data.Put(pbyAuthCode, ZI_AUTH_CODE_LEN).PutBE16(0).Put(reinterpret_cast<const BYTE*>(pszContainerName), nNameLen);
  return SendContainerCommand(*this, kFunc, INS_CREATE, 0x00, data);
}

// Like the create data, but with the mark byte before the name: "abc" gives 16 + 2 + 1 + 3 = 22
// bytes.
HRESULT CAPDUContainer::DeleteContainerByName(const BYTE* pbyAuthCode, const char* pszContainerName) {
  static constexpr wchar_t kFunc[] = L"CAPDUContainer::DeleteContainerByName";
  if (pbyAuthCode == nullptr || pszContainerName == nullptr) {
    ZI_FAIL(kFunc, L"CHECK pszContainerName", L"NULL == pbyAuthCode || NULL == pszContainerName",
                        ZI_ERR_INVALID_PARAMETER);
  }
  const DWORD nNameLen = ContainerNameLen(pszContainerName);
  if (nNameLen > ZI_CONTAINER_NAME_LEN) {
    ZI_FAIL(kFunc, L"CHECK nNameLen", L"nNameLen > 40", ZI_ERR_INVALID_LENGTH);
  }
  CApduData<ZI_CONTAINER_DATA_LEN> data;
  data.Put(pbyAuthCode, ZI_AUTH_CODE_LEN)
      .PutBE16(0)
      .PutByte(DELETE_NAME_MARK)
      .Put(reinterpret_cast<const BYTE*>(pszContainerName), nNameLen);
  return SendContainerCommand(*this, kFunc, INS_DELETE, DELETE_BY_NAME, data);
}

// Sends 19 bytes without a name; wValue goes out big-endian, so 0x0102 becomes 01 02. Neither
// value is range-checked here.
HRESULT CAPDUContainer::DeleteContainerByIndex(const BYTE* pbyAuthCode, WORD wValue, BYTE byValue) {
  static constexpr wchar_t kFunc[] = L"CAPDUContainer::DeleteContainerByIndex";
  if (pbyAuthCode == nullptr) {
    ZI_FAIL(kFunc, L"CHECK pbyAuthCode", L"NULL == pbyAuthCode", ZI_ERR_INVALID_PARAMETER);
  }
  CApduData<ZI_CONTAINER_DATA_LEN> data;
  data.Put(pbyAuthCode, ZI_AUTH_CODE_LEN).PutBE16(wValue).PutByte(byValue);
  return SendContainerCommand(*this, kFunc, INS_DELETE, DELETE_BY_INDEX, data);
}

// The name alone is the command data, with no auth code. *pnOutLen is the room on entry, as in
// EnumContainer, and is also zeroed when the name is too long. An empty name is passed on with
// length 0.
HRESULT CAPDUContainer::OpenContainer(const char* pszContainerName, BYTE* pbyOutBuf, DWORD* pnOutLen) {
  static constexpr wchar_t kFunc[] = L"CAPDUContainer::OpenContainer";
  if (pszContainerName == nullptr || pbyOutBuf == nullptr || pnOutLen == nullptr) {
    ZI_FAIL(kFunc, L"CHECK pszContainerName",
                        L"NULL == pszContainerName || NULL == pbyOutBuf || NULL == pnOutLen", ZI_ERR_INVALID_PARAMETER);
  }
  const DWORD nNameLen = ContainerNameLen(pszContainerName);
  if (nNameLen > ZI_CONTAINER_NAME_LEN) {
    *pnOutLen = 0;
    ZI_FAIL(kFunc, L"CHECK nNameLen", L"nNameLen > 40", ZI_ERR_INVALID_LENGTH);
  }
  const HRESULT hr = [&]() -> HRESULT {
    ZI_STEP(kFunc, L"SetAPDUHeader", SetAPDUHeader(APDU_CLA_PLAIN, INS_OPEN, 0x00, 0x00));
    ZI_STEP(kFunc, L"SetAPDUData", SetAPDUData(nNameLen, reinterpret_cast<const BYTE*>(pszContainerName)));
    return ZI_ERR_OK;
  }();
  if (hr != ZI_ERR_OK) {
    *pnOutLen = 0;
    return hr;
  }
  return SendIntoCallerBuffer<ZI_CONTAINER_OPEN_REPLY_LEN>(*this, kFunc, pbyOutBuf, pnOutLen);
}
