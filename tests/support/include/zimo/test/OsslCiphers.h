// OpenSSL 3 as the oracle of the symmetric tests: a digest and a whole
// cipher operation by OpenSSL's algorithm names.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zimo::test {

inline std::vector<std::uint8_t> OsslDigest(const char* pszName, const std::vector<std::uint8_t>& in) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_MD* pMd = EVP_MD_fetch(nullptr, pszName, nullptr);
  EXPECT_NE(pMd, nullptr) << pszName;
  EVP_Digest(in.data(), in.size(), out, &n, pMd, nullptr);
  EVP_MD_free(pMd);
  return std::vector<std::uint8_t>(out, out + n);
}

// One whole encryption or decryption; an empty IV is all zeros (a new
// context's IV) for the modes that take one.
inline std::vector<std::uint8_t> OsslCipher(const char* pszName, bool bEncrypt, bool bPad,
                                            const std::vector<std::uint8_t>& key,
                                            const std::vector<std::uint8_t>& iv,
                                            const std::vector<std::uint8_t>& in) {
  EVP_CIPHER* pCipher = EVP_CIPHER_fetch(nullptr, pszName, nullptr);
  EXPECT_NE(pCipher, nullptr) << pszName;
  if (pCipher == nullptr) return {};
  const std::vector<std::uint8_t> zero(static_cast<std::size_t>(EVP_CIPHER_get_iv_length(pCipher)), 0);
  const std::uint8_t* pbyIv = !iv.empty() ? iv.data() : (zero.empty() ? nullptr : zero.data());
  EVP_CIPHER_CTX* pCtx = EVP_CIPHER_CTX_new();
  std::vector<std::uint8_t> out(in.size() + 16);
  int n1 = 0, n2 = 0;
  EVP_CipherInit_ex(pCtx, pCipher, nullptr, key.data(), pbyIv, bEncrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(pCtx, bPad ? 1 : 0);
  EVP_CipherUpdate(pCtx, out.data(), &n1, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(pCtx, out.data() + n1, &n2);
  out.resize(static_cast<std::size_t>(n1 + n2));
  EVP_CIPHER_CTX_free(pCtx);
  EVP_CIPHER_free(pCipher);
  return out;
}

}  // namespace zimo::test
