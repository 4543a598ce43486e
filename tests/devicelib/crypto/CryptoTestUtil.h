// Helpers shared by the crypto tests: hex conversion and OpenSSL oracles.
#pragma once

#include <zimo/winport.h>

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

using Bytes = std::vector<BYTE>;

// Pairs hex digits of either case, high half first, so "4e" becomes the byte 0x4e. Only digits
// count towards pairing: in "0x41" the leading 0 pairs with the 4, the x is skipped, and the last
// 1 is left over.
inline Bytes FromHex(std::string_view hex) {
  Bytes out;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // The pending high digit, or -1 when the next digit starts a new byte.
  int hi = -1;
  for (char c : hex) {
    const int v = nibble(c);
    if (v < 0) continue;  // spaces and separators are allowed
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<BYTE>(hi << 4 | v));
      hi = -1;
    }
  }
  // A digit still waiting in hi is dropped without an error, so an odd digit count gives one digit
  // less.
  return out;
}

// Writes lower-case digits, two per byte. Tests that compare the result with a literal therefore
// need that literal in lower case without separators.
inline std::string ToHex(const BYTE* p, std::size_t n) {
  static const char* const kDigits = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s.push_back(kDigits[p[i] >> 4]);
    s.push_back(kDigits[p[i] & 15]);
  }
  return s;
}
inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }

inline Bytes FromString(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Deterministic filler for test inputs.
inline Bytes Pattern(std::size_t n, std::uint32_t seed = 1) {
  Bytes b(n);
  // Unsigned arithmetic wraps, so a given seed yields the same bytes on each run, and a shorter
  // pattern is the start of a longer one.
  std::uint32_t x = seed * 2654435761u + 12345u;
  for (auto& v : b) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 23, because the low bits of such a generator repeat after short periods.
    v = static_cast<BYTE>(x >> 16);
  }
  return b;
}

// One-shot digest through EVP by name ("SM3", "SHA256", ...).
inline Bytes EvpDigest(const char* name, const Bytes& data) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) throw std::runtime_error("digest unavailable");
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
  EVP_MD_free(md);
  out.resize(n);
  return out;
}

// One-shot cipher through EVP by name ("SM4-CBC", "DES-EDE3-CBC", ...).
inline Bytes EvpCipher(const char* name, bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& in,
                       bool pad = true) {
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (c == nullptr) throw std::runtime_error("cipher unavailable");
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, c, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
  // The 64 spare bytes leave room for the padding block.
  Bytes out(in.size() + 64);
  int n1 = 0, n2 = 0;
  EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size()));
  const int ok = EVP_CipherFinal_ex(ctx, out.data() + n1, &n2);
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(c);
  // Reached with bad padding on decryption, or with a partial block when padding is off. Both
  // OpenSSL objects are already freed here, so throwing leaks nothing.
  if (ok != 1) throw std::runtime_error("cipher final failed");
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}
