/*
 * Turns exported key blobs into checked structures and RSA key material into the token's fixed
 * layouts, and strips the padding from decrypted RSA blocks. The parsers return null on success or
 * a text naming the failed check, and they fill the caller's structure only once the last check
 * has passed. Spans in their results are views on the input, so the input must outlive them. An
 * RSA private key goes through ParsePrivateKeyBlob first; its plain body then feeds a record
 * builder, while envelope bytes go to ParseRsaEnvelope.
 */
#include <zimo/csp/formats/KeyBlobFormats.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <zimo/DERTree.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace zimo::csp {

namespace {

// Does no bounds check: the caller must have shown that nOffset + 4 bytes exist. Each byte is
// widened to DWORD before its shift, so a top byte of 0x80 or more does not land in an int's sign
// bit.
DWORD ReadLe32(ConstByteSpan bytes, std::size_t nOffset) {
  return static_cast<DWORD>(bytes[nOffset]) | static_cast<DWORD>(bytes[nOffset + 1]) << 8 |
         static_cast<DWORD>(bytes[nOffset + 2]) << 16 | static_cast<DWORD>(bytes[nOffset + 3]) << 24;
}

std::uint64_t ReadLe64(ConstByteSpan bytes, std::size_t nOffset) {
  return static_cast<std::uint64_t>(ReadLe32(bytes, nOffset)) |
         static_cast<std::uint64_t>(ReadLe32(bytes, nOffset + 4)) << 32;
}

void WriteLe32(BYTE* pbyOut, DWORD dwValue) {
  for (int i = 0; i < 4; ++i) pbyOut[i] = static_cast<BYTE>(dwValue >> (8 * i));
}

// A little-endian number of the body into big-endian order.
void CopyReversed(ConstByteSpan from, BYTE* pbyTo) { std::reverse_copy(from.begin(), from.end(), pbyTo); }

// Constant-time helpers: all-ones or all-zeros masks.
DWORD MaskIsZero(DWORD dwValue) { return static_cast<DWORD>(0) - (((dwValue | (0u - dwValue)) >> 31) ^ 1u); }
// The XOR is zero only for equal values, and MaskIsZero turns that into all ones. For a nonzero v,
// v or its negation has bit 31 set, so the mask becomes 0 without a branch.
DWORD MaskEqual(DWORD a, DWORD b) { return MaskIsZero(a ^ b); }
// a >= b for values below 2^31.
DWORD MaskGreaterOrEqual(DWORD a, DWORD b) { return static_cast<DWORD>(0) - (((a - b) >> 31) ^ 1u); }

// Every number field is 256 bytes wide, enough for 2048 bits, and is followed by a 4-byte length:
// modulus 0..255 and its length at 256, public exponent at 260, private exponent at 520, the last
// length ending at byte 780.
constexpr DWORD kRecordNumberSize = 256;
constexpr DWORD kRecordModulusLenOffset = 256;
constexpr DWORD kRecordPublicOffset = 260;
constexpr DWORD kRecordPublicLenOffset = 516;
constexpr DWORD kRecordPrivateOffset = 520;
constexpr DWORD kRecordPrivateLenOffset = 776;

// Eight padding bytes at least between 00 02 and the separator.
constexpr DWORD kPkcs1MinPadding = 8;
// 3 + 8 = 11 bytes: 00, 02, eight padding bytes and the separator, which leaves room for an empty
// message only.
constexpr DWORD kPkcs1MinBlock = 3 + kPkcs1MinPadding;

// SHA-1 of the empty label.
constexpr std::array<BYTE, kOaepSha1HashLen> kSha1OfEmptyLabel = {0xDA, 0x39, 0xA3, 0xEE, 0x5E, 0x6B, 0x4B,
                                                                   0x0D, 0x32, 0x55, 0xBF, 0xEF, 0x95, 0x60,
                                                                   0x18, 0x90, 0xAF, 0xD8, 0x07, 0x09};

struct SMdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// XORs MGF1 with SHA-1 of the seed into out (seed and out must not
// overlap). The work depends on the lengths only.
bool XorMgf1Sha1(ConstByteSpan seed, std::span<BYTE> out) {
  std::unique_ptr<EVP_MD_CTX, SMdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  std::array<BYTE, kOaepSha1HashLen> digest{};
  bool bOk = true;
  std::size_t nDone = 0;
  for (DWORD dwCounter = 0; bOk && nDone < out.size(); ++dwCounter) {
    // MGF1 hashes the seed followed by a 32-bit big-endian counter, unlike the little-endian
    // numbers of the blobs.
    const BYTE rgbyCounter[4] = {static_cast<BYTE>(dwCounter >> 24), static_cast<BYTE>(dwCounter >> 16),
                                 static_cast<BYTE>(dwCounter >> 8), static_cast<BYTE>(dwCounter)};
    unsigned nLen = 0;
    // A failed call skips the rest of the chain and ends the loop, but digests of earlier rounds
    // are already XORed into out, so after false its content is unusable.
    bOk = EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) == 1 &&
          EVP_DigestUpdate(ctx.get(), seed.data(), seed.size()) == 1 &&
          EVP_DigestUpdate(ctx.get(), rgbyCounter, sizeof(rgbyCounter)) == 1 &&
          EVP_DigestFinal_ex(ctx.get(), digest.data(), &nLen) == 1 && nLen == digest.size();
    // The last digest is cut to what is left: 107 bytes take five whole digests of 20 and 7 bytes
    // of the sixth.
    const std::size_t nTake = std::min<std::size_t>(digest.size(), out.size() - nDone);
    for (std::size_t i = 0; bOk && i < nTake; ++i) out[nDone + i] ^= digest[i];
    nDone += nTake;
  }
  // The digest is part of the mask; together with the masked bytes it would give back the
  // plaintext, so it is wiped on failure as well.
  OPENSSL_cleanse(digest.data(), digest.size());
  return bOk;
}

}  // namespace

bool ReadBlobHeader(ConstByteSpan blob, SBlobHeader* pHeader) {
  if (blob.size() < kBlobHeaderSize || pHeader == nullptr) return false;
  pHeader->byType = blob[0];
  pHeader->byVersion = blob[1];
  pHeader->wReserved = static_cast<WORD>(blob[2] | blob[3] << 8);
  pHeader->aiKeyAlg = ReadLe32(blob, 4);
  return true;
}

// Returns 0 for an algorithm it does not know, which CheckSessionKeyLength takes as "no fixed
// size": any length but zero then passes.
DWORD SessionKeyBytes(DWORD aiAlg) {
  switch (aiAlg) {
    case kAlgDes:
      return 8;
    case kAlg3Des:
      return 24;
    case kAlg3Des112:
    case kAlgRc4:
      return 16;
    default:
      return 0;
  }
}

const wchar_t* CheckSessionKeyLength(DWORD aiKeyAlg, std::size_t nKeyLen) {
  const DWORD dwNeeded = SessionKeyBytes(aiKeyAlg);
  if (nKeyLen == 0 || (dwNeeded != 0 && nKeyLen != dwNeeded)) return L"Check session key size";
  return nullptr;
}

const wchar_t* ParseSimpleBlob(ConstByteSpan blob, SSimpleBlob* pBlob) {
  constexpr DWORD kWrappedOffset = 12;
  SBlobHeader header{};
  if (!ReadBlobHeader(blob, &header)) return L"Check key data size";
  if (header.byVersion != kBlobVersion) return L"Check key version";
  // The header check covers only the first fields; this one must come before the wrapping
  // algorithm is read from bytes 8..11.
  if (blob.size() < kWrappedOffset) return L"Check key data size";
  const DWORD aiWrapAlg = ReadLe32(blob, kBlobHeaderSize);
  if (aiWrapAlg != kAlgRsaKeyExchange && aiWrapAlg != kAlgSm2KeyExchange) return L"Check key algorithm";
  // A blob of exactly 12 bytes has a readable algorithm but no wrapped key, so it is refused here,
  // after the algorithm check.
  if (blob.size() <= kWrappedOffset) return L"Check key data size";
  pBlob->aiKeyAlg = header.aiKeyAlg;
  pBlob->aiWrapAlg = aiWrapAlg;
  pBlob->wrappedKey = blob.subspan(kWrappedOffset);
  return nullptr;
}

const wchar_t* ParsePrivateKeyBlobHeader(ConstByteSpan blob, SBlobHeader* pHeader) {
  if (!ReadBlobHeader(blob, pHeader)) return L"Check key data size";
  if (pHeader->byVersion != kBlobVersion) return L"Check key version";
  if (pHeader->aiKeyAlg != kAlgRsaKeyExchange && pHeader->aiKeyAlg != kAlgSm2KeyExchange) {
    return L"Check key algorithm";
  }
  return nullptr;
}

const wchar_t* ParsePrivateKeyBlob(ConstByteSpan blob, SPrivateKeyBlob* pBlob) {
  SBlobHeader header{};
  if (const wchar_t* pszStep = ParsePrivateKeyBlobHeader(blob, &header)) return pszStep;
  // For private keys the header's reserved word serves as a flag: any nonzero value means the key
  // comes in an envelope elsewhere in memory.
  const bool bEnveloped = header.wReserved != 0;

  SPrivateKeyBlob parsed{};
  parsed.aiKeyAlg = header.aiKeyAlg;
  DWORD dwAddressOffset = 0;
  DWORD dwEnvelopeMax = 0;
  if (header.aiKeyAlg == kAlgSm2KeyExchange) {
    if (!bEnveloped) return L"Check encrypt flag";
    if (blob.size() < kSm2EnvelopeAddressOffset + kEnvelopeAddressSize) return L"Check key data size";
    // For SM2, offset 12 holds the envelope's length in bits, not the key's, which is why the key
    // length is set to the constant 256.
    const DWORD dwEnvelopeBits = ReadLe32(blob, 12);
    parsed.eForm = EPrivateKeyForm::kSm2Envelope;
    parsed.dwBitLen = 256;
    parsed.dwEnvelopeLen = dwEnvelopeBits / 8;
    if (dwEnvelopeBits % 8 != 0) return L"Check envelope size";
    dwAddressOffset = kSm2EnvelopeAddressOffset;
    dwEnvelopeMax = kSm2EnvelopeMax;
  } else {
    if (blob.size() < 16) return L"Check key data size";
    const DWORD dwBitLen = ReadLe32(blob, 12);
    // 1024-bit keys never come enveloped; a 2048-bit key comes either way:
    // plain from a PFX import, enveloped from the vendor's own tools.
    if (bEnveloped && dwBitLen == kRsaPlainBits) return L"Check encrypt flag";
    // The token holds RSA keys of 1024 and 2048 bits only.
    if (dwBitLen != kRsaPlainBits && dwBitLen != kRsaEnvelopeBits) return L"Check key length";
    parsed.dwBitLen = dwBitLen;
    if (!bEnveloped) {
      // The body is cut to exactly the size the key length calls for; bytes after it are tolerated
      // and left out of the span.
      const DWORD dwBodySize = RsaPlainBodySize(dwBitLen);
      if (blob.size() < kRsaPlainBodyOffset + dwBodySize) return L"Check key data size";
      parsed.eForm = EPrivateKeyForm::kRsaPlain;
      parsed.dwPublicExponent = ReadLe32(blob, 16);
      parsed.body = blob.subspan(kRsaPlainBodyOffset, dwBodySize);
      *pBlob = parsed;
      return nullptr;
    }
    if (blob.size() < kRsaEnvelopeAddressOffset + kEnvelopeAddressSize) return L"Check key data size";
    // Offset 16 has two meanings: the public exponent in a plain RSA blob, the envelope's length
    // in bits in an enveloped one. 2048 bits there give 256 bytes.
    const DWORD dwEnvelopeBits = ReadLe32(blob, 16);
    parsed.eForm = EPrivateKeyForm::kRsaEnvelope;
    parsed.dwEnvelopeLen = dwEnvelopeBits / 8;
    if (dwEnvelopeBits % 8 != 0) return L"Check envelope size";
    dwAddressOffset = kRsaEnvelopeAddressOffset;
    dwEnvelopeMax = kRsaEnvelopeMax;
  }
  // An SM2 envelope holds C1 and C3 and at least one byte of C2.
  const DWORD dwEnvelopeMin = parsed.eForm == EPrivateKeyForm::kSm2Envelope ? kSm2CipherOverhead + 1 : 1;
  if (parsed.dwEnvelopeLen < dwEnvelopeMin || parsed.dwEnvelopeLen > dwEnvelopeMax) return L"Check envelope size";
  const std::uint64_t qwAddress = ReadLe64(blob, dwAddressOffset);
  // Refuses null, an address too wide for this process's pointers (possible in a 32-bit build) and
  // a range whose end would wrap around. These tests look at the number alone; nothing is read
  // through it here.
  if (qwAddress == 0 || qwAddress > UINTPTR_MAX || qwAddress > UINTPTR_MAX - parsed.dwEnvelopeLen) {
    return L"Check envelope address";
  }
  parsed.pbyEnvelope = reinterpret_cast<const BYTE*>(static_cast<std::uintptr_t>(qwAddress));
  *pBlob = parsed;
  return nullptr;
}

bool MakeRsaKeyRecord(ConstByteSpan body, DWORD dwBitLen, DWORD dwPublicExponent,
                      std::span<BYTE, kRsaKeyRecordSize> record) {
  // The length must be a multiple of 16 bits so that a prime takes whole bytes, and the modulus
  // must fit its 256-byte field. On false the record is untouched.
  if (dwBitLen == 0 || dwBitLen % 16 != 0 || dwBitLen / 8 > kRecordNumberSize) return false;
  const DWORD dwModulusLen = dwBitLen / 8;
  const DWORD dwHalfLen = dwBitLen / 16;
  // The body is nine halves long: two for the modulus, five for the primes, exponents and
  // coefficient, two for the private exponent. For 1024 bits that is 9 * 64 = 576 bytes.
  if (body.size() < 9 * static_cast<std::size_t>(dwHalfLen)) return false;
  std::fill(record.begin(), record.end(), BYTE{0});
  CopyReversed(body.first(dwModulusLen), record.data());
  WriteLe32(record.data() + kRecordModulusLenOffset, dwModulusLen);
  // The exponent in the record's byte order, as the token reads it.
  for (int i = 0; i < 4; ++i) record[kRecordPublicOffset + i] = static_cast<BYTE>(dwPublicExponent >> (24 - 8 * i));
  // The length is 4 whatever the exponent, leading zeros included: 65537 is stored as 00 01 00 01.
  WriteLe32(record.data() + kRecordPublicLenOffset, 4);
  // Modulus, five halves (primes, exponents, coefficient), private exponent.
  CopyReversed(body.subspan(dwModulusLen + 5 * dwHalfLen, dwModulusLen), record.data() + kRecordPrivateOffset);
  WriteLe32(record.data() + kRecordPrivateLenOffset, dwModulusLen);
  return true;
}

bool MakeRsa2048KeyPair(ConstByteSpan body, DWORD dwPublicExponent, std::span<BYTE, kRsa2048KeyPairSize> block) {
  constexpr DWORD kBits = 2048;
  constexpr DWORD kModulusLen = kBits / 8;
  constexpr DWORD kHalfLen = kBits / 16;
  if (body.size() < RsaPlainBodySize(kBits)) return false;
  std::fill(block.begin(), block.end(), BYTE{0});
  CopyReversed(body.first(kModulusLen), block.data());
  // The private exponent starts at 256 + 5 * 128 = 896 in the body and goes right behind the
  // modulus, at 256 in the block.
  CopyReversed(body.subspan(kModulusLen + 5 * kHalfLen, kModulusLen), block.data() + kModulusLen);
  // Four big-endian bytes from the field's start, as in the 1024 record.
  for (int i = 0; i < 4; ++i) block[2 * kModulusLen + i] = static_cast<BYTE>(dwPublicExponent >> (24 - 8 * i));
  return true;
}

const wchar_t* ParseRsaEnvelope(ConstByteSpan envelope, SRsaEnvelope* pEnvelope) {
  if (envelope.empty() || envelope.size() > kRsaEnvelopeMax) return L"ParseAsn1Data";
  DERTreePtr tree(ParseDERTree(envelope.data(), static_cast<DWORD>(envelope.size())));
  // Bit 0x20 of a DER tag marks a constructed value; a primitive one has no children to look up.
  if (!tree || (tree->dwTag & 0x20) == 0) return L"ParseAsn1Data";
  DWORD dwCount = 0;
  for (const DERNode* pNode = tree->pFirstChild; pNode != nullptr; pNode = pNode->pNextSibling) ++dwCount;
  if (dwCount != 5) return L"Check node count";
  const DERNode* pWrapped = FindDERNode(tree.get(), "3");
  if (pWrapped == nullptr || pWrapped->dwContentLen == 0) return L"Check SymKey node";
  const DERNode* pKey = FindDERNode(tree.get(), "4");
  if (pKey == nullptr || pKey->dwContentLen == 0) return L"Check private key node";
  // Turns a node's content pointer into an offset, so the results are spans of the caller's
  // envelope and stay valid after the tree is freed on return.
  const auto Offset = [&](const DERNode* pNode) { return static_cast<std::size_t>(pNode->pbyContent - envelope.data()); };
  pEnvelope->wrappedKey = envelope.subspan(Offset(pWrapped), pWrapped->dwContentLen);
  pEnvelope->encryptedKey = envelope.subspan(Offset(pKey), pKey->dwContentLen);
  return nullptr;
}

bool FindPkcs1Type2Message(ConstByteSpan block, DWORD* pdwMessageOffset) {
  // Only the length decides the path taken; it is no secret.
  if (block.size() < kPkcs1MinBlock || block.size() > 0x7FFFFFFF || pdwMessageOffset == nullptr) return false;
  const DWORD dwLen = static_cast<DWORD>(block.size());
  DWORD dwGood = MaskIsZero(block[0]) & MaskEqual(block[1], 2);
  DWORD dwFound = 0;
  DWORD dwSeparator = 0;
  // Runs to the end of the block even after the separator is found, so the time does not tell
  // where it was.
  for (DWORD i = 2; i < dwLen; ++i) {
    const DWORD dwIsZero = MaskIsZero(block[i]);
    // Only the first zero byte gets through, as dwFound is still 0 then. With 00 02, eight nonzero
    // bytes and 00, the separator is 10 and the message starts at 11.
    dwSeparator |= i & dwIsZero & ~dwFound;
    dwFound |= dwIsZero;
  }
  dwGood &= dwFound;
  dwGood &= MaskGreaterOrEqual(dwSeparator, 2 + kPkcs1MinPadding);
  *pdwMessageOffset = (dwSeparator + 1) & dwGood;
  return dwGood != 0;
}

bool DecodeOaepSha1Block(std::span<BYTE> block, DWORD* pdwMessageOffset) {
  // Only the length decides the path taken; it is no secret.
  if (pdwMessageOffset == nullptr) return false;
  *pdwMessageOffset = 0;
  if (block.size() < kOaepSha1Overhead || block.size() > 0x7FFFFFFF) return false;
  const DWORD dwLen = static_cast<DWORD>(block.size());
  // Y || maskedSeed || maskedDB; the seed's mask comes from the masked data
  // block, the data block's from the unmasked seed.
  const std::span<BYTE> seed = block.subspan(1, kOaepSha1HashLen);
  const std::span<BYTE> db = block.subspan(1 + kOaepSha1HashLen);
  // The order is fixed: the seed can be recovered only while the data block is still masked. Both
  // are unmasked in place, so the caller's block is changed even when the padding turns out wrong.
  if (!XorMgf1Sha1(db, seed)) return false;
  std::array<BYTE, kOaepSha1HashLen> seedCopy{};
  std::memcpy(seedCopy.data(), seed.data(), seedCopy.size());
  const bool bMasked = XorMgf1Sha1(seedCopy, db);
  OPENSSL_cleanse(seedCopy.data(), seedCopy.size());
  if (!bMasked) return false;

  // DB = lHash || zero or more 00 || 01 || message.
  DWORD dwGood = MaskIsZero(block[0]);
  DWORD dwHashDiff = 0;
  // Collects the differences of all 20 bytes instead of stopping at the first, as memcmp might.
  for (DWORD i = 0; i < kOaepSha1HashLen; ++i) dwHashDiff |= static_cast<DWORD>(db[i] ^ kSha1OfEmptyLabel[i]);
  dwGood &= MaskIsZero(dwHashDiff);
  const DWORD dwDbLen = dwLen - 1 - kOaepSha1HashLen;
  DWORD dwFound = 0;
  DWORD dwSeparator = 0;
  DWORD dwBadSeparator = 0;
  for (DWORD i = kOaepSha1HashLen; i < dwDbLen; ++i) {
    const DWORD dwIsZero = MaskIsZero(db[i]);
    // Set for the first nonzero byte after the hash only. That byte must be 01; any other value is
    // remembered in dwBadSeparator while the loop goes on. If db[20] and db[21] are 00 and db[22]
    // is 01, the message offset is 1 + 20 + 22 + 1 = 44.
    const DWORD dwIsFirst = ~dwFound & ~dwIsZero;
    dwSeparator |= i & dwIsFirst;
    dwBadSeparator |= dwIsFirst & ~MaskEqual(db[i], 1);
    dwFound |= ~dwIsZero;
  }
  dwGood &= dwFound & ~dwBadSeparator;
  *pdwMessageOffset = (1 + kOaepSha1HashLen + dwSeparator + 1) & dwGood;
  return dwGood != 0;
}

bool MoveSm2BytesAfterC1ToEnd(std::span<BYTE> cipher) {
  if (cipher.size() <= kSm2CipherOverhead) return false;
  // The hash is saved first because the move below overwrites its place. C1, C3, C2 becomes C1,
  // C2, C3; a second call does not in general restore the old order.
  std::array<BYTE, kSm2HashLen> hash{};
  std::memcpy(hash.data(), cipher.data() + kSm2PointLen, kSm2HashLen);
  const std::size_t nRest = cipher.size() - kSm2CipherOverhead;
  // Source and destination overlap once the rest is longer than the hash, hence memmove.
  std::memmove(cipher.data() + kSm2PointLen, cipher.data() + kSm2CipherOverhead, nRest);
  std::memcpy(cipher.data() + kSm2PointLen + nRest, hash.data(), kSm2HashLen);
  return true;
}

}  // namespace zimo::csp
