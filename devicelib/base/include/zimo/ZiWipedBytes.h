// Byte vectors that wipe what they held: message bytes that carry PINs, key
// envelopes or plaintext, whose buffers move and grow.
#pragma once
#include <zimo/ZiSecureBuffer.h>

#include <memory>
#include <vector>

// An allocator that zero-fills memory before giving it back: a vector of
// it leaves no copy behind when it grows, shrinks or goes (message bytes
// that carry PINs, key envelopes, plaintext).
template <typename T>
struct CWipingAllocator {
  using value_type = T;
  CWipingAllocator() noexcept = default;
  template <typename U>
  CWipingAllocator(const CWipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    ZiSecureZero(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <typename U>
  bool operator==(const CWipingAllocator<U>&) const noexcept {
    return true;
  }
};
using CWipedBytes = std::vector<BYTE, CWipingAllocator<BYTE>>;
