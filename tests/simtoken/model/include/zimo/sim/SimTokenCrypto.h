// The token's own cryptography. It runs on the host's library wherever that
// library has the operation, so that token and host agree bit for bit, and on
// OpenSSL for what only a token does (RSA private keys, RSA key generation).
// Every private value lives in a buffer that wipes itself.
#pragma once

#include <zimo/SoftCrypto.h>
#include <zimo/ZiSecureBuffer.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zimo::sim {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// A secret byte string that can be copied (the token state is copied by
// tests) and always wipes what it drops.
class CSimSecret {
 public:
  CSimSecret() = default;
  explicit CSimSecret(ByteSpan rgb) { Assign(rgb); }
  CSimSecret(const CSimSecret& other) { Assign(other.Span()); }
  CSimSecret& operator=(const CSimSecret& other) {
    if (this != &other) {
      Assign(other.Span());
    }
    return *this;
  }
  CSimSecret(CSimSecret&&) noexcept = default;
  CSimSecret& operator=(CSimSecret&&) noexcept = default;

  void Assign(ByteSpan rgb) {
    m_buffer.Allocate(rgb.size());
    std::copy(rgb.begin(), rgb.end(), m_buffer.data());
  }
  void Clear() noexcept { m_buffer.Release(); }
  ByteSpan Span() const noexcept { return m_buffer.span(); }
  const std::uint8_t* data() const noexcept { return m_buffer.data(); }
  std::size_t size() const noexcept { return m_buffer.size(); }
  bool empty() const noexcept { return m_buffer.empty(); }

 private:
  CSecureBuffer m_buffer;
};

bool SimEqualConstTime(ByteSpan a, ByteSpan b);

// Random bytes from the crypto library's generator.
Bytes SimRandomBytes(std::size_t cb);

// Block and key length of a channel cipher id; 0 when the id has none.
unsigned SimCipherBlockLength(std::uint8_t byAlgId);
unsigned SimCipherKeyLength(std::uint8_t byAlgId);

// The product's channel cipher: CBC, zero IV, PKCS #7 padding.
std::optional<Bytes> SimChannelEncrypt(std::uint8_t byAlgId, ByteSpan rgbKey, ByteSpan rgbIn);
std::optional<CSimSecret> SimChannelDecrypt(std::uint8_t byAlgId, ByteSpan rgbKey, ByteSpan rgbIn);

// Whole blocks without padding; fEcb picks ECB, else CBC from rgbIv (zero
// when empty). Nothing when the input is not whole blocks.
std::optional<CSimSecret> SimBlockCipher(std::uint8_t byAlgId, bool fEncrypt, bool fEcb, ByteSpan rgbKey,
                                         ByteSpan rgbIv, ByteSpan rgbIn);

// One-shot digest by the product's hash id (10 MD5 ... 14 SHA-1+MD5, 18 SM3).
std::optional<Bytes> SimDigest(std::uint8_t byHashId, ByteSpan rgbIn);
Bytes SimMd5(ByteSpan rgbIn);
Bytes SimSm3(ByteSpan rgbIn);
// DER DigestInfo prefix of PKCS #1 for ids 10 to 13; empty for 14 and 18
// (signed bare); nothing for an unknown id.
std::optional<Bytes> SimDigestInfoPrefix(std::uint8_t byHashId);

// PKCS #1 v1.5 blocks of k bytes.
std::optional<Bytes> SimPkcs1SignBlock(ByteSpan rgbT, std::size_t k);
std::optional<CSimSecret> SimPkcs1UnwrapEncryptionBlock(ByteSpan rgbBlock);

// An RSA key pair held as (n, e, d); the private operation runs without CRT.
class CSimRsaKey {
 public:
  static std::optional<CSimRsaKey> Generate(unsigned nBits, std::uint32_t dwExponent = 65537);
  // Checks that the three numbers belong together before taking them.
  static std::optional<CSimRsaKey> FromComponents(ByteSpan rgbN, ByteSpan rgbE, ByteSpan rgbD);
  // n, e and d given in hexadecimal (test fixtures).
  static std::optional<CSimRsaKey> FromHex(const char* pszN, const char* pszE, const char* pszD);

  std::size_t ModulusLength() const noexcept { return m_rgbN.size(); }
  const Bytes& Modulus() const noexcept { return m_rgbN; }
  // The public exponent as 4 bytes big-endian.
  Bytes Exponent4() const;
  // modulus || exponent(4): what the token exports.
  Bytes PublicBlob() const;
  // The product's public-key record.
  ZI_RSA_PUBLIC_KEY PublicRecord() const;
  // d, modulus length, for tests that import a key they made.
  const CSimSecret& PrivateExponent() const noexcept { return m_d; }

  // x^d mod n for an input of the modulus length that is below n.
  std::optional<CSimSecret> PrivateRaw(ByteSpan rgbIn) const;
  std::optional<Bytes> PublicRaw(ByteSpan rgbIn) const;
  // PKCS #1 v1.5 signature over a digest with the DigestInfo of its hash id.
  std::optional<Bytes> SignDigest(std::uint8_t byHashId, ByteSpan rgbDigest) const;
  // PKCS #1 v1.5 encryption block (type 2) opened with the private key.
  std::optional<CSimSecret> Decrypt(ByteSpan rgbCipher) const;

 private:
  Bytes m_rgbN;
  Bytes m_rgbE;
  CSimSecret m_d;
};

// An SM2 key pair on the recommended curve.
class CSimSm2Key {
 public:
  static std::optional<CSimSm2Key> Generate();
  static std::optional<CSimSm2Key> FromPrivate(ByteSpan rgbD);
  static std::optional<CSimSm2Key> FromHex(const char* pszD);

  const std::array<std::uint8_t, 32>& X() const noexcept { return m_rgbX; }
  const std::array<std::uint8_t, 32>& Y() const noexcept { return m_rgbY; }
  Bytes PublicBlob() const;  // X || Y

  // Z = SM3(ENTL || id || a || b || Gx || Gy || X || Y).
  std::optional<Bytes> ZValue(ByteSpan rgbUserId) const;
  // r || s over the 32-byte value e.
  std::optional<Bytes> SignDigest(ByteSpan rgbE) const;
  // e = SM3(Z || message) with the given user id, then signed.
  std::optional<Bytes> SignMessage(ByteSpan rgbUserId, ByteSpan rgbMessage) const;
  // 04 || x1 || y1 || C2 || C3.
  std::optional<CSimSecret> Decrypt(ByteSpan rgbCipher) const;
  // A 16-byte key both ends of an agreement derive: the SM2 key derivation
  // over the coordinates of [d]P, P the peer's (temporary) public key.
  std::optional<CSimSecret> Agree(ByteSpan rgbPeerPublic) const;

 private:
  std::array<std::uint8_t, 32> m_rgbX{};
  std::array<std::uint8_t, 32> m_rgbY{};
  CSimSecret m_d;
};

// SM2 public-key helpers the token needs for keys it is only given.
std::optional<Bytes> SimSm2Encrypt(ByteSpan rgbPublic, ByteSpan rgbPlain);
bool SimSm2VerifyMessage(ByteSpan rgbPublic, ByteSpan rgbMessage, ByteSpan rgbSignature);

// The default SM2 user id, "1234567812345678".
ByteSpan SimSm2DefaultUserId();

}  // namespace zimo::sim
