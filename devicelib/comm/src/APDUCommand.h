// What every command class does around the frame: each step of a command is
// traced (ZI_STEP) under the operation's class-qualified name with its result
// folded, and command data is assembled in a buffer no larger than the
// command allows.
#pragma once

#include <zimo/CAPDU.h>
#include <zimo/ZIMOUtil.h>
#include <zimo/ZiSecureBuffer.h>
#include <zimo/ZiTrace.h>

#include <cstddef>
#include <cstring>
#include <span>

// A byte string may be NULL only when it is empty.
inline bool ZiInputPresent(const void* pv, unsigned long long nLen) { return pv != nullptr || nLen == 0; }

// Command data laid out as the token reads it: big-endian numbers and byte
// strings back to back, in a buffer of the size the command gives it. The
// buffer is wiped when it goes out of scope, since auth codes, keys and PIN
// responses pass through it. A write that does not fit marks the data as not
// fitting; it is never cut short.
template <std::size_t N>
class CApduData {
 public:
  CApduData() = default;
  CApduData(const CApduData&) = delete;
  CApduData& operator=(const CApduData&) = delete;

  CApduData& Put(const BYTE* pbyData, std::size_t nLen) {
    if (!m_bFits || nLen > N - m_nLen || (pbyData == nullptr && nLen != 0)) {
      m_bFits = false;
      return *this;
    }
    if (nLen != 0) {
      std::memcpy(m_buf.data() + m_nLen, pbyData, nLen);
    }
    m_nLen += nLen;
    return *this;
  }
  CApduData& Put(std::span<const BYTE> data) { return Put(data.data(), data.size()); }
  CApduData& PutByte(BYTE byValue) { return Put(&byValue, 1); }
  CApduData& PutBE16(WORD wValue) {
    BYTE be[2];
    StoreBE16(be, wValue);
    return Put(be, sizeof(be));
  }
  CApduData& PutBE32(DWORD dwValue) {
    BYTE be[4];
    StoreBE32(be, dwValue);
    return Put(be, sizeof(be));
  }
  CApduData& PutZeros(std::size_t nLen) {
    if (!m_bFits || nLen > N - m_nLen) {
      m_bFits = false;
      return *this;
    }
    m_nLen += nLen;  // the buffer starts zeroed and is only ever appended to
    return *this;
  }

  bool Fits() const { return m_bFits; }
  const BYTE* data() const { return m_buf.data(); }
  DWORD size() const { return static_cast<DWORD>(m_nLen); }

 private:
  CWipedArray<N> m_buf;
  std::size_t m_nLen = 0;
  bool m_bFits = true;
};

// Hands assembled data to the pending command; data that did not fit its
// buffer is refused.
template <std::size_t N>
HRESULT ZiSetApduData(CAPDU& apdu, const CApduData<N>& data) {
  if (!data.Fits()) {
    return ZI_ERR_INVALID_LENGTH;
  }
  return apdu.SetAPDUData(data.size(), data.data());
}
