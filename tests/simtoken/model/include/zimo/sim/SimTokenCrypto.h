// The token's own cryptography, written straight on OpenSSL 3 (EVP for the
// ciphers and digests, the EC and BN interfaces for SM2 and raw RSA). It
// shares no code with the host's library on purpose: a fault there must show
// up as a disagreement with the token, not be repeated by it. Every private
// value lives in a buffer that wipes itself.
#pragma once

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zimo::sim {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// The command set's algorithm ids as the token knows them (one id space for
// key pairs, digests and ciphers).
inline constexpr std::uint8_t kSimAlgRsa1024 = 1;
inline constexpr std::uint8_t kSimAlgDes = 2;
inline constexpr std::uint8_t kSimAlg3Des2Key = 3;
inline constexpr std::uint8_t kSimAlg3Des3Key = 4;
inline constexpr std::uint8_t kSimAlgPoint65 = 6;
inline constexpr std::uint8_t kSimAlgRsa2048 = 7;
inline constexpr std::uint8_t kSimAlgRc4 = 8;
inline constexpr std::uint8_t kSimAlgMd5 = 10;
inline constexpr std::uint8_t kSimAlgSha1 = 11;
inline constexpr std::uint8_t kSimAlgSha256 = 12;
inline constexpr std::uint8_t kSimAlgSha512 = 13;
inline constexpr std::uint8_t kSimAlgSha1Md5 = 14;  // SHA-1 || MD5, 36 bytes
inline constexpr std::uint8_t kSimAlgTokenCipher = 16;
inline constexpr std::uint8_t kSimAlgSm2 = 17;
inline constexpr std::uint8_t kSimAlgSm3 = 18;
inline constexpr std::uint8_t kSimAlgSm4 = 19;
inline constexpr std::uint8_t kSimKeyExchange = 1;
inline constexpr std::uint8_t kSimKeySignature = 2;
inline constexpr std::uint8_t kSimModeEcb = 1;
// 04 || x1 || y1 in front of C2, SM3 C3 behind it.
inline constexpr std::size_t kSimSm2CipherOverhead = 97;

// Owns bytes and wipes them whenever it lets them go.
class CSimWipedBytes {
 public:
  CSimWipedBytes() = default;
  explicit CSimWipedBytes(std::size_t cb) : m_rgb(cb, 0) {}
  CSimWipedBytes(const CSimWipedBytes&) = delete;
  CSimWipedBytes& operator=(const CSimWipedBytes&) = delete;
  CSimWipedBytes(CSimWipedBytes&& other) noexcept : m_rgb(std::move(other.m_rgb)) { other.m_rgb.clear(); }
  CSimWipedBytes& operator=(CSimWipedBytes&& other) noexcept {
    if (this != &other) {
      Release();
      m_rgb = std::move(other.m_rgb);
      other.m_rgb.clear();
    }
    return *this;
  }
  ~CSimWipedBytes() { Release(); }
  void Allocate(std::size_t cb) {
    Release();
    m_rgb.assign(cb, 0);
  }
  void Release() noexcept {
    if (!m_rgb.empty()) {
      OPENSSL_cleanse(m_rgb.data(), m_rgb.size());
    }
    m_rgb.clear();
    m_rgb.shrink_to_fit();
  }
  std::uint8_t* data() noexcept { return m_rgb.data(); }
  const std::uint8_t* data() const noexcept { return m_rgb.data(); }
  std::size_t size() const noexcept { return m_rgb.size(); }
  bool empty() const noexcept { return m_rgb.empty(); }
  ByteSpan span() const noexcept { return ByteSpan(m_rgb); }
  void resize(std::size_t cb) {
    if (cb < m_rgb.size()) {
      OPENSSL_cleanse(m_rgb.data() + cb, m_rgb.size() - cb);
    }
    m_rgb.resize(cb, 0);
  }

 private:
  std::vector<std::uint8_t> m_rgb;
};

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
    // rgb may point into the buffer itself.
    CSimWipedBytes fresh(rgb.size());
    std::copy(rgb.begin(), rgb.end(), fresh.data());
    m_buffer = std::move(fresh);
  }
  void Clear() noexcept { m_buffer.Release(); }
  ByteSpan Span() const noexcept { return m_buffer.span(); }
  const std::uint8_t* data() const noexcept { return m_buffer.data(); }
  std::size_t size() const noexcept { return m_buffer.size(); }
  bool empty() const noexcept { return m_buffer.empty(); }

 private:
  CSimWipedBytes m_buffer;
};

bool SimEqualConstTime(ByteSpan a, ByteSpan b);

// Tells the test program's trace scan about a secret the token holds (keys
// the host also knows or chose), so no trace line may show it.
void SimNoteSecret(ByteSpan rgbSecret, const char* pszWhat);
// The same for data a command deciphered or enciphered: only data varied
// enough to be told apart from padding and filler is kept, so a block of
// padding bytes never stands for a secret.
void SimNotePlaintext(ByteSpan rgbPlain, const char* pszWhat);

// Random bytes from the crypto library's generator.
Bytes SimRandomBytes(std::size_t cb);

// Block and key length of a channel cipher id; 0 when the id has none.
unsigned SimCipherBlockLength(std::uint8_t byAlgId);
unsigned SimCipherKeyLength(std::uint8_t byAlgId);

// The channel cipher (SM4 or two-key triple DES): CBC, zero IV, PKCS #7
// padding.
std::optional<Bytes> SimChannelEncrypt(std::uint8_t byAlgId, ByteSpan rgbKey, ByteSpan rgbIn);
std::optional<CSimSecret> SimChannelDecrypt(std::uint8_t byAlgId, ByteSpan rgbKey, ByteSpan rgbIn);

// Whole blocks without padding; fEcb picks ECB, else CBC from rgbIv (zero
// when empty). Nothing when the input is not whole blocks.
std::optional<CSimSecret> SimBlockCipher(std::uint8_t byAlgId, bool fEncrypt, bool fEcb, ByteSpan rgbKey,
                                         ByteSpan rgbIv, ByteSpan rgbIn);

// One-shot digest by hash id (10 MD5 ... 14 SHA-1+MD5, 18 SM3).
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
  // The private scalar d (32 bytes).
  const CSimSecret& PrivateScalar() const noexcept { return m_d; }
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
bool SimSm2PointOnCurve(ByteSpan rgbPublic);
// r || s over e = SM3(Z || message), Z with the default user id.
bool SimSm2VerifyMessage(ByteSpan rgbPublic, ByteSpan rgbMessage, ByteSpan rgbSignature);
// r || s over the 32-byte value e itself.
bool SimSm2VerifyDigest(ByteSpan rgbPublic, ByteSpan rgbE, ByteSpan rgbSignature);
// The SM2 key derivation function (SM3, 32-bit counter from 1).
CSimSecret SimSm2Kdf(ByteSpan rgbZ, std::size_t cbOut);

// PKCS #1 v1.5 signature check with the DigestInfo of the hash id over the
// digest of the message; rgbPublic is modulus || exponent(4).
bool SimRsaVerifyMessage(ByteSpan rgbPublic, std::uint8_t byHashId, ByteSpan rgbMessage, ByteSpan rgbSignature);

// The default SM2 user id, "1234567812345678".
ByteSpan SimSm2DefaultUserId();

}  // namespace zimo::sim
