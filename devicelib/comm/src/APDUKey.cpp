/*
 * Builds and sends the device commands that generate, import and export keys, write and read
 * certificates, run the ECC agreement steps and fetch random bytes. Inputs are checked first,
 * because each body is a CApduData sized for the largest input allowed. Commands without a reply
 * use the secure class, mostly through SendSecure; those that bring data back use the plain class,
 * either through SendForReply or by setting Le and sending on their own. The order is header,
 * body, Le, send, all on the same CAPDU object.
 */
#include <zimo/CAPDUKey.h>

#include "APDUCommand.h"

#include <zimo/ZiDefs.h>

#include <algorithm>
#include <array>
#include <cstring>

ZI_TRACE_SOURCE("APDUKey.cpp");

namespace {

constexpr BYTE INS_GEN_RANDOM = 0x50;
constexpr BYTE INS_GEN_RSA = 0x54;
constexpr BYTE INS_IMPORT_RSA = 0x56;
constexpr BYTE INS_GEN_SM2 = 0x70;
constexpr BYTE INS_IMPORT_SM2 = 0x72;
constexpr BYTE INS_WRITE_CERT = 0x4C;
constexpr BYTE INS_READ_CERT = 0x4E;
constexpr BYTE INS_EXPORT_SESSION_KEY = 0x78;
constexpr BYTE INS_AGREEMENT_DATA = 0x82;
constexpr BYTE INS_AGREEMENT_DATA_AND_KEY = 0x84;
constexpr BYTE INS_KEY_WITH_ECC = 0x86;
constexpr BYTE INS_EXPORT_PUBLIC_KEY = 0x88;
constexpr BYTE INS_IMPORT_ENC_SYM_KEY = 0xA0;
constexpr BYTE INS_IMPORT_SYM_KEY = 0xA2;

// Auth code (16) · 00 00 · key id (2).
constexpr DWORD KEY_PREFIX_LEN = 20;
// Sent as four big-endian bytes, 00 01 00 01.
constexpr DWORD RSA_PUBLIC_EXPONENT = 65537;
constexpr DWORD RSA_EXPONENT_LEN = 4;
constexpr DWORD SM2_COORDINATE_LEN = 32;
// The largest reply is a 2048-bit modulus with its exponent, 256 + 4 = 260 bytes; an SM2 key needs
// only 64.
constexpr DWORD PUBLIC_KEY_REPLY_MAX = 256 + RSA_EXPONENT_LEN;
constexpr DWORD ECC_RESULT_LEN = 4;

constexpr BYTE CERT_READ = 0x00;
constexpr BYTE CERT_READ_SHA1 = 0x01;
constexpr BYTE KEY_PAIR_PIECE = 0x00;
constexpr BYTE KEY_PAIR_FINISH = 0x01;

// Writes 16 + 2 + 2 = 20 bytes, so N must be at least KEY_PREFIX_LEN, and the auth code must have
// been checked for null by the caller. Returning the same buffer lets callers chain the rest of
// the body behind the prefix.
template <std::size_t N>
CApduData<N>& PutKeyPrefix(CApduData<N>& data, const BYTE* pbyAuthCode, WORD wKeyID) {
  return data.Put(pbyAuthCode, ZI_AUTH_CODE_LEN).PutBE16(0).PutBE16(wKeyID);
}

// Header and data of one command, each step traced.
template <std::size_t N>
HRESULT PrepareCommand(CAPDU& apdu, const wchar_t* pszFunction, BYTE byCLA, BYTE byINS, BYTE byP1,
                       const CApduData<N>* pData) {
  // P2 starts as zero for each command; ImportRsaKeyPair, which needs another P2, sets its header
  // itself.
  ZI_STEP(pszFunction, L"SetAPDUHeader", apdu.SetAPDUHeader(byCLA, byINS, byP1, 0x00));
  if (pData == nullptr) {
    return ZI_ERR_OK;
  }
  ZI_STEP(pszFunction, L"SetAPDUData", ZiSetApduData(apdu, *pData));
  return ZI_ERR_OK;
}

// A secure command without reply.
template <std::size_t N>
HRESULT SendSecure(CAPDU& apdu, const wchar_t* pszFunction, BYTE byINS, BYTE byP1, const CApduData<N>& data) {
  const HRESULT hr = PrepareCommand(apdu, pszFunction, APDU_CLA_SECURE, byINS, byP1, &data);
  // The failing step was already traced inside PrepareCommand, so the code is passed up without a
  // second trace.
  if (hr != ZI_ERR_OK) {
    return hr;
  }
  ZI_STEP(pszFunction, L"SendAPDUCmd", apdu.SendAPDUCmd(nullptr, nullptr));
  return ZI_ERR_OK;
}

// A plain command whose output length shows 0 until it is sent, the
// capacity when the send fails and the reply's length on success.
template <std::size_t N>
HRESULT SendForReply(CAPDU& apdu, const wchar_t* pszFunction, BYTE byINS, const CApduData<N>& data, WORD wCapacity,
                     BYTE* pbyOutBuf, DWORD* pnOutLen) {
  const HRESULT hr = PrepareCommand(apdu, pszFunction, APDU_CLA_PLAIN, byINS, 0x00, &data);
  if (hr != ZI_ERR_OK) {
    return hr;
  }
  // The same capacity goes to the device as Le and to the send as the room in pbyOutBuf. The
  // caller's own length on entry plays no part, so the buffer must hold wCapacity bytes.
  apdu.SetLe(wCapacity);
  *pnOutLen = wCapacity;
  ZI_STEP(pszFunction, L"SendAPDUCmd", apdu.SendAPDUCmd(pbyOutBuf, pnOutLen));
  return ZI_ERR_OK;
}

}  // namespace

// The count is a BYTE, so the 255-byte local array holds the largest request. A count of zero is
// still sent, with Le set to 0.
HRESULT CAPDUKey::GenRandom(BYTE byCount, BYTE* pbyOutBuf) {
  static constexpr wchar_t kFunc[] = L"CAPDUKey::GenRandom";
  if (!ZiInputPresent(pbyOutBuf, byCount)) {
    ZI_FAIL(kFunc, L"CHECK pbyOutBuf", L"NULL == pbyOutBuf", ZI_ERR_INVALID_PARAMETER);
  }
  HRESULT hr = SetAPDUHeader(APDU_CLA_PLAIN, INS_GEN_RANDOM, 0x00, 0x00);
  ZI_STEP(kFunc, L"SetAPDUHeader", hr);
  SetLe(byCount);
  // Random bytes become keys: they reach the caller only when all arrived.
  CWipedArray<255> random;
  DWORD nLen = byCount;
  ZI_STEP(kFunc, L"SendAPDUCmd", SendAPDUCmd(random.data(), &nLen));
  // Only an exact count is accepted; after a short reply the caller's buffer is unchanged.
  if (nLen != byCount) {
    ZI_FAIL(kFunc, L"CHECK nRecvLen", L"nRecvLen != byRandomLen", ZI_ERR_INVALID_LENGTH);
  }
  // memcpy must not be given a null pointer even for zero bytes, so an empty request skips it.
  if (byCount != 0) {
    std::memcpy(pbyOutBuf, random.data(), byCount);
  }
  return ZI_ERR_OK;
}

// The algorithm id travels as P1 and is not checked here. The body is the 20-byte prefix and the
// exponent, 24 bytes in all.
HRESULT CAPDUKey::GenRsaKeyPair(BYTE byAlgID, const BYTE* pbyAuthCode, WORD wKeyID) {
  static constexpr wchar_t kFunc[] = L"CAPDUKey::GenRsaKeyPair";
  if (pbyAuthCode == nullptr) {
    ZI_FAIL(kFunc, L"CHECK pbyAuthCode", L"NULL == pbyAuthCode", ZI_ERR_INVALID_PARAMETER);
  }
  CApduData<KEY_PREFIX_LEN + 4> data;
  PutKeyPrefix(data, pbyAuthCode, wKeyID).PutBE32(RSA_PUBLIC_EXPONENT);
  return SendSecure(*this, kFunc, INS_GEN_RSA, byAlgID, data);
}

// No parameters follow the key prefix, and P1 stays zero, as there is no algorithm or key size to
// choose.
HRESULT CAPDUKey::GenSm2KeyPair(const BYTE* pbyAuthCode, WORD wKeyID) {
  static constexpr wchar_t kFunc[] = L"CAPDUKey::GenSm2KeyPair";
  if (pbyAuthCode == nullptr) {
    ZI_FAIL(kFunc, L"CHECK pbyAuthCode", L"NULL == pbyAuthCode", ZI_ERR_INVALID_PARAMETER);
  }
  CApduData<KEY_PREFIX_LEN> data;
  PutKeyPrefix(data, pbyAuthCode, wKeyID);
  return SendSecure(*this, kFunc, INS_GEN_SM2, 0x00, data);
}

// The type behind pvPublicKey depends on byAlgID: ZI_RSA_PUBLIC_KEY for the two RSA ids,
// ZI_SM2_PUBLIC_KEY for SM2. A mismatched pair would be filled in with the wrong layout. The
// algorithm id is not sent; it only decides how much to ask for and how to split the reply.
HRESULT CAPDUKey::ExportPublicKey(WORD wKeyID, BYTE byAlgID, void* pvPublicKey) {
  static constexpr wchar_t kFunc[] = L"CAPDUKey::ExportPublicKey";
  if (pvPublicKey == nullptr) {
    ZI_FAIL(kFunc, L"CHECK pPubKey", L"NULL == pPubKey", ZI_ERR_INVALID_PARAMETER);
  }
  CApduData<4> data;
  data.PutBE16(0).PutBE16(wKeyID);
  HRESULT hr = PrepareCommand(*this, kFunc, APDU_CLA_PLAIN, INS_EXPORT_PUBLIC_KEY, 0x00, &data);
  if (hr != ZI_ERR_OK) {
    return hr;
  }
  // Stays 0 for SM2 and so doubles as the mark that tells RSA from SM2 below. An unknown id fails
  // before anything is sent.
  DWORD nModulusLen = 0;
  if (byAlgID == ZI_ALG_RSA1024) {
    nModulusLen = 128;
  } else if (byAlgID == ZI_ALG_RSA2048) {
    nModulusLen = 256;
  } else if (byAlgID != ZI_ALG_SM2) {
    ZI_FAIL(kFunc, L"CHECK byAlgID", L"TRUE", ZI_ERR_INVALID_ALGORITHM);
  }
  const bool bRsa = nModulusLen != 0;
  // The two length fields are filled in before the send, so after a failed send they are already
  // set while the modulus and exponent are not.
  if (bRsa) {
    auto* pKey = static_cast<ZI_RSA_PUBLIC_KEY*>(pvPublicKey);
    pKey->ModulusLen = nModulusLen;
    pKey->PublicExponentLen = RSA_EXPONENT_LEN;
  }
  // Asks for 128 + 4 = 132 bytes for RSA-1024, 256 + 4 = 260 for RSA-2048 and 2 * 32 = 64 for SM2.
  const DWORD nCapacity = bRsa ? nModulusLen + RSA_EXPONENT_LEN : 2 * SM2_COORDINATE_LEN;
  SetLe(static_cast<WORD>(nCapacity));
  // The fixed-length copies read from here, so a short reply leaves zeros.
  std::array<BYTE, PUBLIC_KEY_REPLY_MAX> reply{};
  DWORD nReplyLen = nCapacity;
  ZI_STEP(kFunc, L"SendAPDUCmd", SendAPDUCmd(reply.data(), &nReplyLen));
  // The parts lie back to back in the reply: the RSA exponent starts right after the modulus, at
  // byte 128 or 256, and the SM2 Y coordinate starts at byte 32.
  if (bRsa) {
    auto* pKey = static_cast<ZI_RSA_PUBLIC_KEY*>(pvPublicKey);
    std::memcpy(pKey->Modulus, reply.data(), nModulusLen);
    std::memcpy(pKey->PublicExponent, reply.data() + nModulusLen, RSA_EXPONENT_LEN);
  } else {
    auto* pKey = static_cast<ZI_SM2_PUBLIC_KEY*>(pvPublicKey);
    std::memcpy(pKey->X, reply.data(), SM2_COORDINATE_LEN);
    std::memcpy(pKey->Y, reply.data() + SM2_COORDINATE_LEN, SM2_COORDINATE_LEN);
  }
  return ZI_ERR_OK;
}

// Takes no auth code: two zero words stand ahead of the key id, and a 16-bit length precedes the
// key. A 16-byte key for id 5 gives 00 00 00 00 00 05 00 10 and then the key, 24 bytes in all.
HRESULT CAPDUKey::ImportSymKey(WORD wKeyID, const BYTE* pbyKey, DWORD nKeyLen) {
  static constexpr wchar_t kFunc[] = L"CAPDUKey::ImportSymKey";
  if (!ZiInputPresent(pbyKey, nKeyLen)) {
    ZI_FAIL(kFunc, L"CHECK pbyKey", L"NULL == pbyKey", ZI_ERR_INVALID_PARAMETER);
  }
  // With the limit of 504 named in the trace text, the longest body is 8 + 504 = 512 bytes. The
  // limit also keeps the length within the 16-bit field.
  if (nKeyLen > ZI_SYM_KEY_MAX_LEN) {
    ZI_FAIL(kFunc, L"CHECK nKeyLen", L"nKeyLen > 504", ZI_ERR_INVALID_LENGTH);
  }
  CApduData<8 + ZI_SYM_KEY_MAX_LEN> data;
  data.PutBE16(0).PutBE16(0).PutBE16(wKeyID).PutBE16(static_cast<WORD>(nKeyLen)).Put(pbyKey, nKeyLen);
  return SendSecure(*this, kFunc, INS_IMPORT_SYM_KEY, 0x00, data);
}

// Unlike ImportSymKey this sends the auth code and no length field, so the key's length shows only
// in the length of the body.
HRESULT CAPDUKey::ImportEncSymKey(const BYTE* pbyAuthCode, WORD wKeyID, const BYTE* pbyEncKey, DWORD nEncKeyLen) {
  static constexpr wchar_t kFunc[] = L"CAPDUKey::ImportEncSymKey";
  if (pbyAuthCode == nullptr || !ZiInputPresent(pbyEncKey, nEncKeyLen)) {
    ZI_FAIL(kFunc, L"CHECK pbyEncKey", L"NULL == pbyAuthCode || NULL == pbyEncKey",
                        ZI_ERR_INVALID_PARAMETER);
  }
  // The prefix takes 20 bytes, so the limit is lower than for a plain key: 20 + 492 is again 512.
  if (nEncKeyLen > ZI_ENC_SYM_KEY_MAX_LEN) {
    ZI_FAIL(kFunc, L"CHECK nEncKeyLen", L"nEncKeyLen > 492", ZI_ERR_INVALID_LENGTH);
  }
  CApduData<KEY_PREFIX_LEN + ZI_ENC_SYM_KEY_MAX_LEN> data;
  PutKeyPrefix(data, pbyAuthCode, wKeyID).Put(pbyEncKey, nEncKeyLen);
  return SendSecure(*this, kFunc, INS_IMPORT_ENC_SYM_KEY, 0x00, data);
}

// Works in two phases: the key pair goes over in numbered pieces with P1 = KEY_PAIR_PIECE, then
// one closing command with P1 = KEY_PAIR_FINISH names the algorithm and says whether the pair is
// wrapped. If a piece fails, the closing command is not sent.
HRESULT CAPDUKey::ImportRsaKeyPair(BYTE byAlgID, const BYTE* pbyAuthCode, WORD wKeyID, const BYTE* pbyKeyPair,
                                   DWORD nKeyPairLen, BOOL bWrapped) {
  static constexpr wchar_t kFunc[] = L"CAPDUKey::ImportRsaKeyPair";
  if (pbyAuthCode == nullptr || pbyKeyPair == nullptr) {
    ZI_FAIL(kFunc, L"CHECK pbyKeyPair", L"NULL == pbyAuthCode || NULL == pbyKeyPair",
                        ZI_ERR_INVALID_PARAMETER);
  }
  // Any id other than ZI_ALG_RSA2048 is given the 1024-bit length. Bytes the caller supplies
  // beyond this total are not sent.
  const DWORD nTotal = byAlgID == ZI_ALG_RSA2048 ? ZI_RSA2048_KEY_PAIR_LEN : ZI_RSA1024_KEY_PAIR_LEN;
  // The count is fixed by the algorithm; a shorter buffer would be read past
  // its end.
  if (nKeyPairLen < nTotal) {
    ZI_FAIL(kFunc, L"CHECK nKeyPairLen", L"nKeyPairLen < nKeyPairSize", ZI_ERR_INVALID_LENGTH);
  }
  HRESULT hr = SetAPDUHeader(APDU_CLA_SECURE, INS_IMPORT_RSA, KEY_PAIR_PIECE, 0x00);
  ZI_STEP(kFunc, L"SetAPDUHeader", hr);
  BYTE byPiece = 0;
  // The loop header advances only the piece number; the offset grows at the end of the body, after
  // the send has succeeded. Two full pieces and a remainder go out with P2 = 0, 1 and 2.
  for (DWORD nOffset = 0; nOffset < nTotal; ++byPiece) {
    const DWORD nPiece = std::min(nTotal - nOffset, ZI_KEY_PAIR_PIECE_LEN);
    SetP2(byPiece);
    CApduData<KEY_PREFIX_LEN + ZI_KEY_PAIR_PIECE_LEN> data;
    // The auth code and key id are repeated in each piece, so the room for key data is what
    // remains after the prefix.
    PutKeyPrefix(data, pbyAuthCode, wKeyID).Put(pbyKeyPair + nOffset, nPiece);
    ZI_STEP(kFunc, L"SetAPDUData(P1=0x00)", ZiSetApduData(*this, data));
    ZI_STEP(kFunc, L"SendAPDUCmd(P1=0x00)", SendAPDUCmd(nullptr, nullptr));
    nOffset += nPiece;
  }
  // From here P2 no longer carries a piece number but the wrapped flag, so both parameters must be
  // set again before the closing send. Its body is the prefix and the algorithm id, 21 bytes.
  SetP1(KEY_PAIR_FINISH);
  SetP2(bWrapped ? 0x01 : 0x00);
  CApduData<KEY_PREFIX_LEN + 1> finish;
  PutKeyPrefix(finish, pbyAuthCode, wKeyID).PutByte(byAlgID);
  ZI_STEP(kFunc, L"SetAPDUData(P1=0x01)", ZiSetApduData(*this, finish));
  ZI_STEP(kFunc, L"SendAPDUCmd(P1=0x01)", SendAPDUCmd(nullptr, nullptr));
  return ZI_ERR_OK;
}

// Sends the whole pair in one command, without the pieces and closing step of the RSA import. As
// in ImportEncSymKey, no length field precedes the data.
HRESULT CAPDUKey::ImportSm2KeyPair(const BYTE* pbyAuthCode, WORD wKeyID, const BYTE* pbyKeyPair, DWORD nKeyPairLen) {
  static constexpr wchar_t kFunc[] = L"CAPDUKey::ImportSm2KeyPair";
  if (pbyAuthCode == nullptr || !ZiInputPresent(pbyKeyPair, nKeyPairLen)) {
    ZI_FAIL(kFunc, L"CHECK pbyKeyPair", L"NULL == pbyAuthCode || NULL == pbyKeyPair",
                        ZI_ERR_INVALID_PARAMETER);
  }
  if (nKeyPairLen > ZI_SM2_KEY_PAIR_MAX_LEN) {
    ZI_FAIL(kFunc, L"CHECK nKeyPairLen", L"nKeyPairLen > 492", ZI_ERR_INVALID_LENGTH);
  }
  CApduData<KEY_PREFIX_LEN + ZI_SM2_KEY_PAIR_MAX_LEN> data;
  PutKeyPrefix(data, pbyAuthCode, wKeyID).Put(pbyKeyPair, nKeyPairLen);
  return SendSecure(*this, kFunc, INS_IMPORT_SM2, 0x00, data);
}

// Sends a single piece; the caller splits the certificate, advances wOffset and chooses byP1,
// which goes into the header unchanged. A piece of 100 bytes at offset 488 puts 01 E8 00 64
// between the prefix and the data.
HRESULT CAPDUKey::WriteCert(BYTE byP1, const BYTE* pbyAuthCode, WORD wKeyID, WORD wOffset, const BYTE* pbyPiece,
                            DWORD nPieceLen) {
  static constexpr wchar_t kFunc[] = L"CAPDUKey::WriteCert";
  if (pbyAuthCode == nullptr || !ZiInputPresent(pbyPiece, nPieceLen)) {
    ZI_FAIL(kFunc, L"CHECK pbyCertBuf", L"NULL == pbyAuthCode || NULL == pbyCertBuf",
                        ZI_ERR_INVALID_PARAMETER);
  }
  // The offset and length fields take 4 bytes more than the prefix, so the limit falls to 488 and
  // the full body is 20 + 4 + 488 = 512 bytes.
  if (nPieceLen > ZI_CERT_PIECE_MAX_LEN) {
    ZI_FAIL(kFunc, L"CHECK nCertLen", L"nCertLen > 488", ZI_ERR_INVALID_LENGTH);
  }
  CApduData<KEY_PREFIX_LEN + 4 + ZI_CERT_PIECE_MAX_LEN> data;
  PutKeyPrefix(data, pbyAuthCode, wKeyID)
      .PutBE16(wOffset)
      .PutBE16(static_cast<WORD>(nPieceLen))
      .Put(pbyPiece, nPieceLen);
  return SendSecure(*this, kFunc, INS_WRITE_CERT, byP1, data);
}

// *pnOutLen is the wanted length on entry and the received length on success; when a step fails it
// keeps the wanted length.
HRESULT CAPDUKey::ReadCert(WORD wKeyID, WORD wOffset, BYTE* pbyOutBuf, DWORD* pnOutLen) {
  static constexpr wchar_t kFunc[] = L"CAPDUKey::ReadCert";
  // The order matters: the length pointer is tested for null before it is read to judge the
  // buffer.
  if (pnOutLen == nullptr || !ZiInputPresent(pbyOutBuf, *pnOutLen)) {
    ZI_FAIL(kFunc, L"CHECK pbyCertBuf", L"NULL == pbyCertBuf || NULL == pnCertLen",
                        ZI_ERR_INVALID_PARAMETER);
  }
  CApduData<6> data;
  data.PutBE16(0).PutBE16(wKeyID).PutBE16(wOffset);
  HRESULT hr = PrepareCommand(*this, kFunc, APDU_CLA_PLAIN, INS_READ_CERT, CERT_READ, &data);
  if (hr != ZI_ERR_OK) {
    return hr;
  }
  const DWORD nWanted = *pnOutLen;
  SetLe(static_cast<WORD>(nWanted));
  DWORD nLen = nWanted;
  ZI_STEP(kFunc, L"SendAPDUCmd", SendAPDUCmd(pbyOutBuf, &nLen));
  // Certificates are read piece by piece until the wanted length is in: a
  // piece without data would keep such a loop asking for ever.
  if (nWanted != 0 && nLen == 0) {
    // Only an empty reply to a non-empty request fails. A shorter piece is a success, and the
    // caller goes on from wOffset plus the length returned.
    ZI_FAIL(kFunc, L"CHECK nRecvLen", L"0 == nRecvLen", ZI_ERR_INVALID_LENGTH);
  }
  *pnOutLen = nLen;
  return ZI_ERR_OK;
}

// Shares its instruction with ReadCert; P1 = CERT_READ_SHA1 and the missing offset word set it
// apart. *pnDigestLen is not read, so the buffer must hold ZI_CERT_SHA1_LEN bytes.
HRESULT CAPDUKey::ReadCertSHA1(WORD wValue1, WORD wValue2, BYTE* pbyDigest, DWORD* pnDigestLen) {
  static constexpr wchar_t kFunc[] = L"CAPDUKey::ReadCertSHA1";
  if (pbyDigest == nullptr || pnDigestLen == nullptr) {
    ZI_FAIL(kFunc, L"CHECK pbySHA1", L"NULL == pbySHA1 || NULL == pnSHA1Len", ZI_ERR_INVALID_PARAMETER);
  }
  CApduData<4> data;
  data.PutBE16(wValue1).PutBE16(wValue2);
  HRESULT hr = PrepareCommand(*this, kFunc, APDU_CLA_PLAIN, INS_READ_CERT, CERT_READ_SHA1, &data);
  if (hr != ZI_ERR_OK) {
    return hr;
  }
  SetLe(ZI_CERT_SHA1_LEN);
  DWORD nLen = ZI_CERT_SHA1_LEN;
  ZI_STEP(kFunc, L"SendAPDUCmd", SendAPDUCmd(pbyDigest, &nLen));
  *pnDigestLen = nLen;
  return ZI_ERR_OK;
}

HRESULT CAPDUKey::ExportSessionKey(WORD wValue1, WORD wValue2, const BYTE* pbyKey, DWORD nKeyLen, BYTE* pbyOutBuf,
                                   DWORD* pnOutLen) {
  static constexpr wchar_t kFunc[] = L"CAPDUKey::ExportSessionKey";
  if (!ZiInputPresent(pbyKey, nKeyLen) || pbyOutBuf == nullptr || pnOutLen == nullptr) {
    ZI_FAIL(kFunc, L"CHECK pbyKey", L"NULL == pbyKey || NULL == pbyOutBuf || NULL == pnOutLen",
                        ZI_ERR_INVALID_PARAMETER);
  }
  *pnOutLen = 0;
  // The output length was cleared just before, so a key that is too long leaves 0 there, whereas a
  // bad pointer returns earlier and leaves it unchanged.
  if (nKeyLen > ZI_SESSION_EXPORT_MAX_KEY) {
    ZI_FAIL(kFunc, L"CHECK nKeyLen", L"nKeyLen > 120", ZI_ERR_INVALID_LENGTH);
  }
  CApduData<8 + ZI_SESSION_EXPORT_MAX_KEY> data;
  // The 32-bit field holds four times the key's byte count: 16 bytes give 00 00 00 40, and 120
  // give 480, or 00 00 01 E0. wValue2 comes after the key, so its position moves with the key's
  // length.
  data.PutBE16(wValue1).PutBE32(4 * nKeyLen).Put(pbyKey, nKeyLen).PutBE16(wValue2);
  return SendForReply(*this, kFunc, INS_EXPORT_SESSION_KEY, data, ZI_SESSION_EXPORT_CAPACITY, pbyOutBuf, pnOutLen);
}

HRESULT CAPDUKey::GenerateAgreementDataWithECC(WORD wValue1, WORD wValue2, WORD wValue3, const BYTE* pbyData,
                                               DWORD nDataLen, BYTE* pbyOutBuf, DWORD* pnOutLen) {
  static constexpr wchar_t kFunc[] = L"CAPDUKey::GenerateAgreementDataWithECC";
  if (!ZiInputPresent(pbyData, nDataLen) || pbyOutBuf == nullptr || pnOutLen == nullptr) {
    ZI_FAIL(kFunc, L"CHECK pbyInBuf", L"NULL == pbyInBuf || NULL == pbyOutBuf || NULL == pnOutLen",
                        ZI_ERR_INVALID_PARAMETER);
  }
  *pnOutLen = 0;
  if (nDataLen > ZI_AGREEMENT_MAX_DATA) {
    ZI_FAIL(kFunc, L"CHECK nInLen", L"nInLen > 54", ZI_ERR_INVALID_LENGTH);
  }
  CApduData<10 + ZI_AGREEMENT_MAX_DATA> data;
  // Here the 32-bit field is the plain byte count, not a multiple. The fixed part is 3 * 2 + 4 =
  // 10 bytes, so 32 bytes of data make a body of 42.
  data.PutBE16(wValue1).PutBE16(wValue2).PutBE16(wValue3).PutBE32(nDataLen).Put(pbyData, nDataLen);
  return SendForReply(*this, kFunc, INS_AGREEMENT_DATA, data, ZI_AGREEMENT_CAPACITY, pbyOutBuf, pnOutLen);
}

HRESULT CAPDUKey::GenerateAgreementDataAndKeyWithECC(WORD wValue1, WORD wValue2, WORD wValue3, const BYTE* pbyBlockA,
                                                     DWORD nBlockALen, const BYTE* pbyBlockB, DWORD nBlockBLen,
                                                     const BYTE* pbyBlockC, DWORD nBlockCLen, const BYTE* pbyBlockD,
                                                     DWORD nBlockDLen, BYTE* pbyOutBuf, DWORD* pnOutLen) {
  static constexpr wchar_t kFunc[] = L"CAPDUKey::GenerateAgreementDataAndKeyWithECC";
  if (!ZiInputPresent(pbyBlockA, nBlockALen) || !ZiInputPresent(pbyBlockB, nBlockBLen) ||
      !ZiInputPresent(pbyBlockC, nBlockCLen) || !ZiInputPresent(pbyBlockD, nBlockDLen) || pbyOutBuf == nullptr ||
      pnOutLen == nullptr) {
    ZI_FAIL(kFunc, L"CHECK pbyInBuf", L"NULL == pbyInBuf || NULL == pbyOutBuf || NULL == pnOutLen",
                        ZI_ERR_INVALID_PARAMETER);
  }
  *pnOutLen = 0;
  // The fixed part is three words and two 32-bit lengths, 6 + 8 = 14 bytes, which leaves 242 of
  // the 256 for the four blocks together. The ull makes the sum 64 bits wide: in 32 bits, block
  // lengths of 0xFFFFFFFF and 2 would add up to 1 and pass.
  if (14ull + nBlockALen + nBlockBLen + nBlockCLen + nBlockDLen > ZI_ECC_MAX_DATA) {
    ZI_FAIL(kFunc, L"CHECK nInLen", L"nLc > 256", ZI_ERR_INVALID_LENGTH);
  }
  CApduData<ZI_ECC_MAX_DATA> data;
  // Blocks A and B go in without a length, so the body does not show where one ends and the other
  // begins; C and D each follow their own 32-bit length. The order of the calls is the layout on
  // the wire.
  data.PutBE16(wValue1)
      .PutBE16(wValue2)
      .PutBE16(wValue3)
      .Put(pbyBlockA, nBlockALen)
      .Put(pbyBlockB, nBlockBLen)
      .PutBE32(nBlockCLen)
      .Put(pbyBlockC, nBlockCLen)
      .PutBE32(nBlockDLen)
      .Put(pbyBlockD, nBlockDLen);
  return SendForReply(*this, kFunc, INS_AGREEMENT_DATA_AND_KEY, data, ZI_AGREEMENT_CAPACITY, pbyOutBuf, pnOutLen);
}

HRESULT CAPDUKey::GenerateKeyWithECC(WORD wValue1, WORD wValue2, DWORD dwValue, const BYTE* pbyBlockA, DWORD nBlockALen,
                                     const BYTE* pbyBlockB, DWORD nBlockBLen, const BYTE* pbyBlockC, DWORD nBlockCLen,
                                     DWORD* pdwResult) {
  static constexpr wchar_t kFunc[] = L"CAPDUKey::GenerateKeyWithECC";
  if (!ZiInputPresent(pbyBlockA, nBlockALen) || !ZiInputPresent(pbyBlockB, nBlockBLen) ||
      !ZiInputPresent(pbyBlockC, nBlockCLen) || pdwResult == nullptr) {
    ZI_FAIL(kFunc, L"CHECK pbyInBuf", L"NULL == pbyInBuf || NULL == pdwResult", ZI_ERR_INVALID_PARAMETER);
  }
  // Two words, dwValue and one length make 2 * 2 + 4 + 4 = 12 fixed bytes, leaving 244 for the
  // blocks. The sum is again taken in 64 bits so that huge lengths cannot wrap below the limit.
  if (12ull + nBlockALen + nBlockBLen + nBlockCLen > ZI_ECC_MAX_DATA) {
    ZI_FAIL(kFunc, L"CHECK nInLen", L"nLc > 256", ZI_ERR_INVALID_LENGTH);
  }
  CApduData<ZI_ECC_MAX_DATA> data;
  // Only block C is preceded by its length; A and B are told apart by nothing in the body.
  data.PutBE16(wValue1)
      .PutBE16(wValue2)
      .PutBE32(dwValue)
      .Put(pbyBlockA, nBlockALen)
      .Put(pbyBlockB, nBlockBLen)
      .PutBE32(nBlockCLen)
      .Put(pbyBlockC, nBlockCLen);
  HRESULT hr = PrepareCommand(*this, kFunc, APDU_CLA_PLAIN, INS_KEY_WITH_ECC, 0x00, &data);
  if (hr != ZI_ERR_OK) {
    return hr;
  }
  SetLe(ECC_RESULT_LEN);
  // The reply is collected locally, so *pdwResult changes only once all four bytes are in. They
  // are read big-endian: 00 00 01 02 becomes 258.
  std::array<BYTE, ECC_RESULT_LEN> reply{};
  DWORD nLen = ECC_RESULT_LEN;
  ZI_STEP(kFunc, L"SendAPDUCmd", SendAPDUCmd(reply.data(), &nLen));
  // A shorter reply is no 32-bit number.
  if (nLen != ECC_RESULT_LEN) {
    ZI_FAIL(kFunc, L"CHECK nRecvLen", L"nRecvLen != 4", ZI_ERR_INVALID_LENGTH);
  }
  *pdwResult = ReadBE32(reply.data());
  return ZI_ERR_OK;
}
