// DER forms of SM2 ciphertexts and signatures, and the generic public-key
// operations (sign, verify, encrypt, decrypt) over the system's key records.
#include "Sm2Internal.h"

#include <zimo/ZiSecureBuffer.h>
#include <zimo/ZiSm3.h>

#include <openssl/crypto.h>

#include <cstring>
#include <vector>

namespace {

// Converts SM2 ciphertexts and signatures between fixed-width raw bytes and DER, and builds sign,
// verify, encrypt and decrypt calls on top. CDerReader walks encoded input and refuses non-minimal
// forms; the writers compute all sizes first, check the room with CheckRoom and only then emit
// bytes front to back. The SM2_Ec functions load the numbers they need from a key record, call the
// arithmetic in Sm2.cpp and pass the result through these converters. In the writers and in
// SM2_EcSign, SM2_EcEncrypt and SM2_EcDecrypt, a null output pointer asks for the length.
constexpr BYTE kTagInteger = 0x02;
constexpr BYTE kTagOctetString = 0x04;
constexpr BYTE kTagSequence = 0x30;

// Strict DER reader over one buffer: definite, minimal lengths only.
class CDerReader {
 public:
  // Borrows the buffer, which must outlive the reader and the value pointers that Read hands out.
  CDerReader(const BYTE* pbyData, std::size_t nLen) : m_pbyData(pbyData), m_nLeft(nLen) {}

  // Takes the next element if it has the wanted tag and moves past it. On failure the position and
  // the outputs stay as they were.
  bool Read(BYTE byTag, const BYTE** ppbyValue, std::size_t* pnLen) {
    if (m_nLeft < 2 || m_pbyData[0] != byTag) {
      return false;
    }
    std::size_t nHeader = 2;
    std::size_t nLen = m_pbyData[1];
    if (nLen & 0x80) {
      const std::size_t nBytes = nLen & 0x7F;
      // Up to four length bytes; the first may not be zero and the short
      // form must be used below 128.
      if (nBytes == 0 || nBytes > 4 || m_nLeft < 2 + nBytes || m_pbyData[2] == 0) {
        return false;
      }
      nLen = 0;
      for (std::size_t i = 0; i < nBytes; ++i) {
        nLen = (nLen << 8) | m_pbyData[2 + i];
      }
      if (nLen < 0x80) {
        return false;
      }
      nHeader += nBytes;
    }
    // Written as a subtraction so that a huge nLen cannot overflow a sum. nHeader is at most
    // m_nLeft here, because the header bytes were checked above.
    if (nLen > m_nLeft - nHeader) {
      return false;
    }
    *ppbyValue = m_pbyData + nHeader;
    *pnLen = nLen;
    m_pbyData += nHeader + nLen;
    m_nLeft -= nHeader + nLen;
    return true;
  }

  // A non-negative, minimally encoded INTEGER of at most 32 significant
  // bytes, left-padded to 32.
  bool ReadUInt256(BYTE* pbyOut) {
    const BYTE* pbyValue = nullptr;
    std::size_t nLen = 0;
    if (!Read(kTagInteger, &pbyValue, &nLen) || nLen == 0 || (pbyValue[0] & 0x80) != 0) {
      return false;
    }
    // A leading zero is allowed only to keep the sign bit clear: 00 80 is 128, while 00 7F has to
    // be written as 7F. The single byte 00 is the number zero and passes.
    if (nLen > 1 && pbyValue[0] == 0x00) {
      if ((pbyValue[1] & 0x80) == 0) {
        return false;  // needless leading zero
      }
      ++pbyValue;
      --nLen;
    }
    // Tested after the sign byte is dropped, so a 33-byte content that starts with 00 still fits.
    if (nLen > SM2_COORD_LEN) {
      return false;
    }
    std::memset(pbyOut, 0, SM2_COORD_LEN - nLen);
    std::memcpy(pbyOut + SM2_COORD_LEN - nLen, pbyValue, nLen);
    return true;
  }

  bool AtEnd() const { return m_nLeft == 0; }

 private:
  const BYTE* m_pbyData;
  std::size_t m_nLeft;
};

// Counts the bytes of the length field including its first byte: 1 for 100, 2 for 200, 3 for 300.
std::size_t LengthOfLength(std::size_t nLen) {
  if (nLen < 0x80) {
    return 1;
  }
  std::size_t n = 1;
  for (std::size_t v = nLen; v != 0; v >>= 8) {
    ++n;
  }
  return n;
}

// Full size of an element from its content size, e.g. 1 + 2 + 200 = 203. It must agree with what
// WriteHeader emits, as buffers are checked against it before anything is written.
std::size_t TlvSize(std::size_t nLen) { return 1 + LengthOfLength(nLen) + nLen; }

BYTE* WriteHeader(BYTE* p, BYTE byTag, std::size_t nLen) {
  *p++ = byTag;
  if (nLen < 0x80) {
    *p++ = static_cast<BYTE>(nLen);
    return p;
  }
  // In the long form the first byte holds the count of length bytes and the length follows, high
  // byte first: 300 becomes 82 01 2C.
  const std::size_t nBytes = LengthOfLength(nLen) - 1;
  *p++ = static_cast<BYTE>(0x80 | nBytes);
  for (std::size_t i = nBytes; i > 0; --i) {
    *p++ = static_cast<BYTE>(nLen >> (8 * (i - 1)));
  }
  return p;
}

// Minimal INTEGER content of a 32-byte unsigned value: leading zeros
// stripped (one byte at least) and a zero put back in front of a high bit.
struct UIntContent {
  // Points into the caller's 32 bytes and does not own them, so that array must stay unchanged
  // until WriteUInt has run.
  const BYTE* pbyDigits;
  std::size_t nDigits;
  bool bPad;
  std::size_t Size() const { return nDigits + (bPad ? 1 : 0); }
};

UIntContent MakeUInt(const BYTE* pby32) {
  std::size_t nSkip = 0;
  // Stops at the last byte, so zero keeps one digit and is encoded as 02 01 00.
  while (nSkip < SM2_COORD_LEN - 1 && pby32[nSkip] == 0) {
    ++nSkip;
  }
  return {pby32 + nSkip, SM2_COORD_LEN - nSkip, (pby32[nSkip] & 0x80) != 0};
}

BYTE* WriteUInt(BYTE* p, const UIntContent& v) {
  p = WriteHeader(p, kTagInteger, v.Size());
  if (v.bPad) {
    *p++ = 0x00;
  }
  std::memcpy(p, v.pbyDigits, v.nDigits);
  return p + v.nDigits;
}

// Result of the length convention shared by the DER writers: null output
// asks for the size, otherwise the capacity must hold it.
bool CheckRoom(BYTE* pbyOut, unsigned* pnLen, std::size_t nNeeded, bool* pbQuery) {
  *pbQuery = pbyOut == nullptr;
  // Sizes are reported through an unsigned, so a total above 32 bits is refused before the cast.
  // When the room is too small, *pnLen keeps the caller's value and does not tell the size needed.
  if (nNeeded > 0xFFFFFFFFu) {
    return false;
  }
  if (*pbQuery) {
    *pnLen = static_cast<unsigned>(nNeeded);
    return true;
  }
  return *pnLen >= nNeeded;
}

}  // namespace

// The raw order is x1, y1, C2, C3, but the SEQUENCE holds x1, y1, C3, C2, so the last two change
// places. A successful write sets *pnDerLen to the exact length.
int SM2Cipher_FromRaw(const BYTE* pbyRaw, unsigned nRawLen, BYTE* pbyDer, unsigned* pnDerLen) {
  if (pbyRaw == nullptr || pnDerLen == nullptr || nRawLen <= SM2_CIPHER_OVERHEAD || pbyRaw[0] != 0x04) {
    return 0;
  }
  const std::size_t nC2 = nRawLen - SM2_CIPHER_OVERHEAD;
  const UIntContent x = MakeUInt(pbyRaw + 1);
  const UIntContent y = MakeUInt(pbyRaw + 1 + SM2_COORD_LEN);
  // For a 3-byte message and two coordinates with the high bit set: 35 + 35 + 34 + 5 = 109 bytes
  // of body and 111 in total.
  const std::size_t nBody = TlvSize(x.Size()) + TlvSize(y.Size()) + TlvSize(SM3_DIGEST_LEN) + TlvSize(nC2);
  const std::size_t nTotal = TlvSize(nBody);
  bool bQuery = false;
  if (!CheckRoom(pbyDer, pnDerLen, nTotal, &bQuery)) {
    return 0;
  }
  if (bQuery) {
    return 1;
  }
  const BYTE* pbyC2 = pbyRaw + SM2_CIPHER_OVERHEAD - SM3_DIGEST_LEN;
  const BYTE* pbyC3 = pbyC2 + nC2;
  BYTE* p = WriteHeader(pbyDer, kTagSequence, nBody);
  p = WriteUInt(p, x);
  p = WriteUInt(p, y);
  p = WriteHeader(p, kTagOctetString, SM3_DIGEST_LEN);
  std::memcpy(p, pbyC3, SM3_DIGEST_LEN);
  p += SM3_DIGEST_LEN;
  p = WriteHeader(p, kTagOctetString, nC2);
  std::memcpy(p, pbyC2, nC2);
  *pnDerLen = static_cast<unsigned>(nTotal);
  return 1;
}

int SM2Cipher_ToRaw(const BYTE* pbyDer, unsigned nDerLen, BYTE* pbyRaw, unsigned* pnRawLen) {
  if (pbyDer == nullptr || pnRawLen == nullptr) {
    return 0;
  }
  CDerReader outer(pbyDer, nDerLen);
  const BYTE* pbyBody = nullptr;
  std::size_t nBody = 0;
  // AtEnd on the outer reader refuses bytes that follow the SEQUENCE; the one on the inner reader
  // refuses extra elements within it.
  if (!outer.Read(kTagSequence, &pbyBody, &nBody) || !outer.AtEnd()) {
    return 0;
  }
  CDerReader body(pbyBody, nBody);
  BYTE abyX[SM2_COORD_LEN], abyY[SM2_COORD_LEN];
  const BYTE* pbyC3 = nullptr;
  const BYTE* pbyC2 = nullptr;
  std::size_t nC3 = 0, nC2 = 0;
  // The digest must have exactly its fixed length and C2 at least one byte, so the raw length is
  // always above SM2_CIPHER_OVERHEAD. A size query passes through the same checks, so it fails on
  // malformed input too.
  if (!body.ReadUInt256(abyX) || !body.ReadUInt256(abyY) || !body.Read(kTagOctetString, &pbyC3, &nC3) ||
      !body.Read(kTagOctetString, &pbyC2, &nC2) || !body.AtEnd() || nC3 != SM3_DIGEST_LEN || nC2 == 0) {
    return 0;
  }
  const std::size_t nTotal = SM2_CIPHER_OVERHEAD + nC2;
  bool bQuery = false;
  if (!CheckRoom(pbyRaw, pnRawLen, nTotal, &bQuery)) {
    return 0;
  }
  if (bQuery) {
    return 1;
  }
  pbyRaw[0] = 0x04;
  std::memcpy(pbyRaw + 1, abyX, SM2_COORD_LEN);
  std::memcpy(pbyRaw + 1 + SM2_COORD_LEN, abyY, SM2_COORD_LEN);
  std::memmove(pbyRaw + 1 + 2 * SM2_COORD_LEN, pbyC2, nC2);
  std::memmove(pbyRaw + 1 + 2 * SM2_COORD_LEN + nC2, pbyC3, nC3);
  *pnRawLen = static_cast<unsigned>(nTotal);
  return 1;
}

// Takes r and s as 64 bytes. The length varies with their values: each INTEGER takes 3 to 35
// bytes, so the whole lies between 8 and 72.
int SM2Signature_ToDer(const BYTE* pbyRS, BYTE* pbyDer, unsigned* pnDerLen) {
  if (pbyRS == nullptr || pnDerLen == nullptr) {
    return 0;
  }
  const UIntContent r = MakeUInt(pbyRS);
  const UIntContent s = MakeUInt(pbyRS + SM2_COORD_LEN);
  const std::size_t nBody = TlvSize(r.Size()) + TlvSize(s.Size());
  const std::size_t nTotal = TlvSize(nBody);
  bool bQuery = false;
  if (!CheckRoom(pbyDer, pnDerLen, nTotal, &bQuery)) {
    return 0;
  }
  if (bQuery) {
    return 1;
  }
  BYTE* p = WriteHeader(pbyDer, kTagSequence, nBody);
  p = WriteUInt(p, r);
  WriteUInt(p, s);
  *pnDerLen = static_cast<unsigned>(nTotal);
  return 1;
}

int SM2Signature_FromDer(const BYTE* pbyDer, unsigned nDerLen, BYTE* pbyRS) {
  if (pbyDer == nullptr || pbyRS == nullptr) {
    return 0;
  }
  CDerReader outer(pbyDer, nDerLen);
  const BYTE* pbyBody = nullptr;
  std::size_t nBody = 0;
  if (!outer.Read(kTagSequence, &pbyBody, &nBody) || !outer.AtEnd()) {
    return 0;
  }
  CDerReader body(pbyBody, nBody);
  // Parsed into a local array first, so pbyRS changes only if the whole encoding is valid. Whether
  // r and s are in range is left to _SM2_verify.
  BYTE abyRS[2 * SM2_COORD_LEN];
  if (!body.ReadUInt256(abyRS) || !body.ReadUInt256(abyRS + SM2_COORD_LEN) || !body.AtEnd()) {
    return 0;
  }
  std::memcpy(pbyRS, abyRS, sizeof(abyRS));
  return 1;
}

// ---------------------------------------------------------------- key-record operations

namespace {

// Holds just the numbers an operation has loaded: LoadPublic fills x and y, LoadPrivate fills d,
// and the others stay empty.
struct KeyPair {
  BnPtr d;
  BnPtr x;
  BnPtr y;
};

bool LoadPublic(const BYTE* pbyKey, KeyPair* pKey) {
  pKey->x.reset(BN_bin2bn(pbyKey, SM2_COORD_LEN, nullptr));
  pKey->y.reset(BN_bin2bn(pbyKey + SM2_COORD_LEN, SM2_COORD_LEN, nullptr));
  return pKey->x && pKey->y;
}

// The private number follows the 64 bytes of x and y in the record. It is allocated from OpenSSL's
// secure heap when one is set up, and flagged so that later arithmetic takes the constant-time
// paths.
bool LoadPrivate(const BYTE* pbyKey, KeyPair* pKey) {
  pKey->d.reset(BN_secure_new());
  if (!pKey->d || BN_bin2bn(pbyKey + 2 * SM2_COORD_LEN, SM2_COORD_LEN, pKey->d.get()) == nullptr) {
    return false;
  }
  BN_set_flags(pKey->d.get(), BN_FLG_CONSTTIME);
  return true;
}

}  // namespace

// Returns 1 on success, 0 only for a buffer below the maximum signature size, and -1 otherwise.
// pbyTbs is taken directly as the number e, so the caller must already have hashed Z and the
// message.
int SM2_EcSign(int nCurveId, const BYTE* pbyKeyPair, const BYTE* pbyTbs, unsigned nTbsLen, BYTE* pbySig,
               unsigned* pnSigLen) {
  if (CSm2Curve::Get(nCurveId) == nullptr || pnSigLen == nullptr) {
    return -1;
  }
  if (pbySig == nullptr) {
    *pnSigLen = SM2_MAX_DER_SIGNATURE_LEN;
    return 1;
  }
  // The final length is unknown until r and s exist, so room for the largest signature is required
  // up front, even if the result turns out shorter.
  if (*pnSigLen < SM2_MAX_DER_SIGNATURE_LEN) {
    return 0;
  }
  if (pbyKeyPair == nullptr || (pbyTbs == nullptr && nTbsLen != 0)) {
    return -1;
  }
  KeyPair key;
  BnPtr e(BN_bin2bn(pbyTbs, static_cast<int>(nTbsLen), nullptr));
  if (!e || !LoadPrivate(pbyKeyPair, &key)) {
    return -1;
  }
  EcdsaSigPtr sig(_SM2_sign(e.get(), key.d.get(), nCurveId));
  BYTE abyRS[2 * SM2_COORD_LEN];
  if (!sig || _SM2_BN2Bytes(ECDSA_SIG_get0_r(sig.get()), abyRS) != 1 ||
      _SM2_BN2Bytes(ECDSA_SIG_get0_s(sig.get()), abyRS + SM2_COORD_LEN) != 1 ||
      SM2Signature_ToDer(abyRS, pbySig, pnSigLen) != 1) {
    return -1;
  }
  return 1;
}

// Returns 1 for a valid signature and -1 for everything else, be it a bad argument, malformed DER
// or a mismatch. As -1 counts as true in C++, callers have to compare with 1.
int SM2_EcVerify(int nCurveId, const BYTE* pbyPublicKey, const BYTE* pbyTbs, unsigned nTbsLen, const BYTE* pbySig,
                 unsigned nSigLen) {
  if (CSm2Curve::Get(nCurveId) == nullptr || pbyPublicKey == nullptr || (pbyTbs == nullptr && nTbsLen != 0) ||
      pbySig == nullptr) {
    return -1;
  }
  BYTE abyRS[2 * SM2_COORD_LEN];
  if (SM2Signature_FromDer(pbySig, nSigLen, abyRS) != 1) {
    return -1;
  }
  KeyPair key;
  BnPtr r(BN_bin2bn(abyRS, SM2_COORD_LEN, nullptr)), s(BN_bin2bn(abyRS + SM2_COORD_LEN, SM2_COORD_LEN, nullptr));
  BnPtr e(BN_bin2bn(pbyTbs, static_cast<int>(nTbsLen), nullptr));
  EcdsaSigPtr sig(ECDSA_SIG_new());
  if (!r || !s || !e || !sig || !LoadPublic(pbyPublicKey, &key) || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) {
    return -1;
  }
  r.release();
  s.release();
  return _SM2_verify(sig.get(), key.x.get(), key.y.get(), e.get(), nCurveId) == 1 ? 1 : -1;
}

int SM2_EcEncrypt(int nCurveId, const BYTE* pbyPublicKey, const BYTE* pbyIn, unsigned nInLen, BYTE* pbyOut,
                  unsigned* pnOutLen) {
  if (CSm2Curve::Get(nCurveId) == nullptr || pbyPublicKey == nullptr || pbyIn == nullptr || nInLen == 0 ||
      pnOutLen == nullptr || nInLen > 0x7FFFFFFFu) {
    return -1;
  }
  // The DER size depends on the coordinates only through their leading
  // zeros; report the largest.
  const std::size_t nMax = TlvSize(2 * TlvSize(SM2_COORD_LEN + 1) + TlvSize(SM3_DIGEST_LEN) + TlvSize(nInLen));
  if (pbyOut == nullptr) {
    *pnOutLen = static_cast<unsigned>(nMax);
    return 1;
  }
  KeyPair key;
  std::vector<BYTE> raw(SM2_CIPHER_OVERHEAD + static_cast<std::size_t>(nInLen));
  if (!LoadPublic(pbyPublicKey, &key) ||
      _SM2_encrypt(nInLen, pbyIn, key.x.get(), key.y.get(), raw.data(), nCurveId) != 1) {
    return -1;
  }
  // The room is checked here against the actual size, after the encryption has been done, so a
  // buffer below the reported maximum can still be enough.
  return SM2Cipher_FromRaw(raw.data(), static_cast<unsigned>(raw.size()), pbyOut, pnOutLen) == 1 ? 1 : -1;
}

int SM2_EcDecrypt(int nCurveId, const BYTE* pbyKeyPair, const BYTE* pbyIn, unsigned nInLen, BYTE* pbyOut,
                  unsigned* pnOutLen) {
  if (CSm2Curve::Get(nCurveId) == nullptr || pbyKeyPair == nullptr || pbyIn == nullptr || pnOutLen == nullptr) {
    return -1;
  }
  unsigned nRawLen = 0;
  // Null output makes this a pure size query, which also validates the DER before the private key
  // is touched.
  if (SM2Cipher_ToRaw(pbyIn, nInLen, nullptr, &nRawLen) != 1) {
    return -1;
  }
  const unsigned nPlainLen = nRawLen - SM2_CIPHER_OVERHEAD;
  if (pbyOut == nullptr) {
    *pnOutLen = nPlainLen;
    return 1;
  }
  // A buffer that is too small gives -1 here, not the 0 that SM2_EcSign returns.
  if (*pnOutLen < nPlainLen) {
    return -1;
  }
  std::vector<BYTE> raw(nRawLen);
  KeyPair key;
  // nRawLen still holds the size from the query and now serves as the capacity of raw.
  // _SM2_decrypt writes to pbyOut only after its digest check, and *pnOutLen is set only once that
  // has succeeded.
  if (SM2Cipher_ToRaw(pbyIn, nInLen, raw.data(), &nRawLen) != 1 || !LoadPrivate(pbyKeyPair, &key) ||
      _SM2_decrypt(raw.data(), nRawLen, key.d.get(), pbyOut, nCurveId) != 1) {
    return -1;
  }
  *pnOutLen = nPlainLen;
  return 1;
}
