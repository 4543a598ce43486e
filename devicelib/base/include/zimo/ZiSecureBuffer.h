// A heap byte buffer that is zero-filled before its memory is released:
// for keys, plaintexts and anything derived from them.
#pragma once

#include <zimo/winport.h>

#include <openssl/crypto.h>

#include <array>
#include <cstddef>
#include <memory>
#include <new>
#include <span>

// Zero-fills memory in a way the compiler may not drop as a dead store.
inline void ZiSecureZero(void* pv, std::size_t nLen) noexcept {
  if (pv != nullptr && nLen != 0) {
    OPENSSL_cleanse(pv, nLen);
  }
}

// A fixed-size byte array that wipes itself when it goes out of scope: for
// keys, PINs and values derived from them that live on the stack.
template <std::size_t N>
class CWipedArray : public std::array<BYTE, N> {
 public:
  CWipedArray() : std::array<BYTE, N>{} {}
  ~CWipedArray() { ZiSecureZero(this->data(), N); }
  CWipedArray(const CWipedArray&) = delete;
  CWipedArray& operator=(const CWipedArray&) = delete;
};

class CSecureBuffer {
 public:
  CSecureBuffer() = default;
  explicit CSecureBuffer(std::size_t nLen) { Allocate(nLen); }
  ~CSecureBuffer() { Release(); }
  CSecureBuffer(const CSecureBuffer&) = delete;
  CSecureBuffer& operator=(const CSecureBuffer&) = delete;
  CSecureBuffer(CSecureBuffer&& other) noexcept : m_pbyData(other.m_pbyData), m_nLen(other.m_nLen) {
    other.m_pbyData = nullptr;
    other.m_nLen = 0;
  }
  CSecureBuffer& operator=(CSecureBuffer&& other) noexcept {
    if (this != &other) {
      Release();
      m_pbyData = other.m_pbyData;
      m_nLen = other.m_nLen;
      other.m_pbyData = nullptr;
      other.m_nLen = 0;
    }
    return *this;
  }

  // Replaces the contents with nLen zero bytes; false when out of memory
  // (the buffer is then empty).
  bool Allocate(std::size_t nLen) noexcept {
    Release();
    if (nLen == 0) {
      return true;
    }
    m_pbyData = new (std::nothrow) BYTE[nLen]();
    if (m_pbyData == nullptr) {
      return false;
    }
    m_nLen = nLen;
    return true;
  }

  void Release() noexcept {
    if (m_pbyData != nullptr) {
      OPENSSL_cleanse(m_pbyData, m_nLen);
      delete[] m_pbyData;
      m_pbyData = nullptr;
      m_nLen = 0;
    }
  }

  BYTE* data() noexcept { return m_pbyData; }
  const BYTE* data() const noexcept { return m_pbyData; }
  std::size_t size() const noexcept { return m_nLen; }
  bool empty() const noexcept { return m_nLen == 0; }
  std::span<BYTE> span() noexcept { return {m_pbyData, m_nLen}; }
  std::span<const BYTE> span() const noexcept { return {m_pbyData, m_nLen}; }

 private:
  BYTE* m_pbyData = nullptr;
  std::size_t m_nLen = 0;
};
