/*
 * Runs the token's cryptographic commands: operations with container keys and the admin key, SM2
 * with keys supplied by the caller, and symmetric and hash operations in steps. The usual path
 * checks the arguments, assembles the data in a wiped buffer, and goes through PrepareCommand and
 * SendForReply. Signatures over a whole message take SignDisp instead, which sends a chain of
 * commands. Commands that carry an auth code or a private key use the secure class byte, the
 * others the plain one. No cipher or hash state is kept here between calls, so callers must run
 * init, update and final in order.
 */
#include <zimo/CAPDUCrypto.h>

#include "APDUCommand.h"

#include <zimo/ZiDefs.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

ZI_TRACE_SOURCE("APDUCrypto.cpp");

namespace {

constexpr BYTE INS_RSA_RAW = 0x57;
constexpr BYTE INS_RSA_SIGN_DISP = 0x58;
constexpr BYTE INS_ADMIN_SIGN = 0x67;
constexpr BYTE INS_SM2_SIGN_DIGEST = 0x73;
constexpr BYTE INS_SM2_SIGN_DISP = 0x74;
constexpr BYTE INS_SM2_DECRYPT = 0x75;
constexpr BYTE INS_EXT_SM2_ENCRYPT = 0x7A;
constexpr BYTE INS_EXT_SM2_DECRYPT = 0x7C;
constexpr BYTE INS_EXT_SM2_SIGN = 0x7E;
constexpr BYTE INS_SYM_ENCRYPT_INIT = 0xA4;
constexpr BYTE INS_SYM_ENCRYPT_UPDATE = 0xA8;
constexpr BYTE INS_SYM_ENCRYPT_FINAL = 0xAA;
constexpr BYTE INS_SYM_DECRYPT_INIT = 0xAC;
constexpr BYTE INS_SYM_DECRYPT_UPDATE = 0xB0;
constexpr BYTE INS_SYM_DECRYPT_FINAL = 0xB2;
constexpr BYTE INS_HASH = 0xB6;

// Auth code (16) · 00 00 · key id (2) leads every container-key command.
constexpr DWORD KEY_PREFIX_LEN = 20;
constexpr DWORD SYM_IV_LEN = 16;
// Symmetric update and final data starts with this many zero bytes, ahead of the input.
constexpr DWORD SYM_ZERO_LEAD = 4;

// The default user id of the SM2 standard, which the token hashes into Z.
constexpr BYTE kSm2DefaultUserId[16] = {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};

// While the token waits for its button it answers the last phase of a
// chained signature with F321; it is asked again after this pause.
constexpr auto kButtonPollInterval = std::chrono::milliseconds(100);

// Returns the same object, so a caller can append its payload in one expression. Each buffer must
// reserve KEY_PREFIX_LEN bytes on top of the payload.
template <std::size_t N>
CApduData<N>& PutKeyPrefix(CApduData<N>& data, const BYTE* pbyAuthCode, WORD wKeyID) {
  return data.Put(pbyAuthCode, ZI_AUTH_CODE_LEN).PutBE16(0).PutBE16(wKeyID);
}

// An RSA result is as long as the modulus: 1024 / 8 = 128 and 2048 / 8 = 256 bytes. An empty value
// means an unsupported algorithm, and the caller has to refuse it.
std::optional<WORD> RsaResultLength(BYTE byAlgID) {
  if (byAlgID == ZI_ALG_RSA1024) return 128;
  if (byAlgID == ZI_ALG_RSA2048) return 256;
  return std::nullopt;
}

// The admin key has its own list: ZI_ALG_RSA2048 is missing here and therefore ends in
// ZI_ERR_INVALID_ALGORITHM.
std::optional<WORD> AdminSignatureLength(BYTE byKeyType) {
  if (byKeyType == ZI_ALG_RSA1024) return 128;
  if (byKeyType == ZI_ALG_SM2) return ZI_SM2_SIGNATURE_LEN;
  return std::nullopt;
}

// Header and data of one single-command operation, traced by their names.
template <std::size_t N>
HRESULT PrepareCommand(CAPDU& apdu, const wchar_t* pszFunction, BYTE byCLA, BYTE byINS, BYTE byP1, BYTE byP2,
                       const CApduData<N>* pData) {
  ZI_STEP(pszFunction, L"SetAPDUHeader", apdu.SetAPDUHeader(byCLA, byINS, byP1, byP2));
  // Hash init and final pass null and so get a frame with a header but no data step.
  if (pData == nullptr) {
    return ZI_ERR_OK;
  }
  ZI_STEP(pszFunction, L"SetAPDUData", ZiSetApduData(apdu, *pData));
  return ZI_ERR_OK;
}

// The reply-bearing send of an operation whose output length shows the
// capacity until a reply has arrived.
HRESULT SendForReply(CAPDU& apdu, const wchar_t* pszFunction, WORD wCapacity, BYTE* pbyOut, DWORD* pnOutLen) {
  // pbyOut must have room for wCapacity bytes. What the caller had in *pnOutLen is overwritten
  // unread, so a smaller buffer is not noticed.
  apdu.SetLe(wCapacity);
  *pnOutLen = wCapacity;
  ZI_STEP(pszFunction, L"SendAPDUCmd", apdu.SendAPDUCmd(pbyOut, pnOutLen));
  return ZI_ERR_OK;
}

// Trace names for one phase, so that a failed step shows at which P1 it happened.
struct SignDispPhaseNames {
  const wchar_t* pszHeader;
  const wchar_t* pszData;
  const wchar_t* pszSend;
};

// Indexed by the phase number, which is also sent as P1, so the rows must stay in this order.
constexpr SignDispPhaseNames kSignDispPhase[4] = {
    {L"SetAPDUHeader(P1=0x00)", L"SetAPDUData(P1=0x00)", L"SendAPDUCmd(P1=0x00)"},
    {L"SetAPDUHeader(P1=0x01)", L"SetAPDUData(P1=0x01)", L"SendAPDUCmd(P1=0x01)"},
    {L"SetAPDUHeader(P1=0x02)", L"SetAPDUData(P1=0x02)", L"SendAPDUCmd(P1=0x02)"},
    {L"SetAPDUHeader(P1=0x03)", L"SetAPDUData(P1=0x03)", L"SendAPDUCmd(P1=0x03)"},
};

// The four phases of a signature over a whole message: start (prefix and
// the phase-1 extra bytes), the message in pieces, the end of the message,
// and the result, asked for again while the token waits for its button.
// wLe empty: the key's algorithm is refused once the first three phases
// have been sent.
HRESULT SignDisp(CAPDU& apdu, const wchar_t* pszFunction, BYTE byINS, const BYTE* pbyAuthCode, WORD wKeyID,
                 std::span<const BYTE> start, const BYTE* pbyMessage, DWORD nMessageLen, std::optional<WORD> wLe,
                 BYTE* pbySignature, DWORD* pnSignatureLen) {
  HRESULT hr = ZI_ERR_OK;
  // Each command repeats the 20-byte prefix and differs in what follows: the start bytes in phase
  // 0, a message piece in phase 1, nothing in phases 2 and 3. Extra bytes beyond ZI_SIGN_PIECE_LEN
  // would not fit the buffer and would be refused.
  const auto prepare = [&](BYTE byPhase, std::span<const BYTE> extra, bool bHeader) -> HRESULT {
    const SignDispPhaseNames& names = kSignDispPhase[byPhase];
    if (bHeader) {
      ZI_STEP(pszFunction, names.pszHeader, apdu.SetAPDUHeader(APDU_CLA_SECURE, byINS, byPhase, 0x00));
    }
    CApduData<KEY_PREFIX_LEN + ZI_SIGN_PIECE_LEN> data;
    PutKeyPrefix(data, pbyAuthCode, wKeyID).Put(extra);
    ZI_STEP(pszFunction, names.pszData, ZiSetApduData(apdu, data));
    return ZI_ERR_OK;
  };
  const auto send = [&](BYTE byPhase) {
    ZI_STEP(pszFunction, kSignDispPhase[byPhase].pszSend, apdu.SendAPDUCmd(nullptr, nullptr));
    return ZI_ERR_OK;
  };

  if ((hr = prepare(0, start, true)) != ZI_ERR_OK || (hr = send(0)) != ZI_ERR_OK) {
    return hr;
  }
  // One header serves all pieces, which is why the loop calls prepare with false. For an empty
  // message the loop does not run, and phase 2 follows with a header of its own.
  ZI_STEP(pszFunction, kSignDispPhase[1].pszHeader, apdu.SetAPDUHeader(APDU_CLA_SECURE, byINS, 0x01, 0x00));
  for (DWORD nSent = 0; nSent < nMessageLen;) {
    // All pieces but the last are full: a message of 2 * ZI_SIGN_PIECE_LEN + 5 bytes goes out as
    // two full pieces and one of 5. The loop condition keeps the subtraction above zero.
    const DWORD nPiece = std::min(nMessageLen - nSent, ZI_SIGN_PIECE_LEN);
    if ((hr = prepare(1, {pbyMessage + nSent, nPiece}, false)) != ZI_ERR_OK || (hr = send(1)) != ZI_ERR_OK) {
      return hr;
    }
    nSent += nPiece;
  }
  if ((hr = prepare(2, {}, true)) != ZI_ERR_OK || (hr = send(2)) != ZI_ERR_OK) {
    return hr;
  }
  // The result request is prepared once; the loop below only sends it again.
  if ((hr = prepare(3, {}, true)) != ZI_ERR_OK) {
    return hr;
  }
  if (!wLe) {
    ZI_FAIL(pszFunction, L"CHECK byAlgID", L"TRUE", ZI_ERR_INVALID_ALGORITHM);
  }
  apdu.SetLe(*wLe);
  // The caller holds the device mutex for as long as the token waits: the
  // wait has no limit of its own, the token's owner ends it on the token.
  do {
    // The pause also comes before the first try, so a signature takes at least 100 ms. The
    // capacity is set anew for each try, because the previous send may have changed the length.
    std::this_thread::sleep_for(kButtonPollInterval);
    *pnSignatureLen = *wLe;
    // ZI_STEP would leave the function at the first wait answer, so the result is folded by hand
    // and compared in the loop condition.
    hr = ZiFoldResult(apdu.SendAPDUCmd(pbySignature, pnSignatureLen));
  } while (hr == ZI_ERR_WAIT_BUTTON);
  // The loop ends on success or on an error other than the wait answer, so this step is traced
  // once and not for each try.
  if (hr != ZI_ERR_OK) {
    ZI_FAIL(pszFunction, kSignDispPhase[3].pszSend, L"hResult != ZI_ERR_OK", hr);
  }
  ZiTraceStep(pszFunction, kSignDispPhase[3].pszSend);
  return ZI_ERR_OK;
}

}  // namespace

// Decrypts with a container key in one command. pbyPlain must hold nCipherLen minus
// ZI_SM2_CIPHER_OVERHEAD bytes. Unlike the methods below, this one leaves *pnPlainLen alone until
// the send has succeeded, so it is not zeroed on failure.
HRESULT CAPDUCrypto::SM2Decrypt(const BYTE* pbyAuthCode, WORD wKeyID, const BYTE* pbyCipher, DWORD nCipherLen,
                                BYTE* pbyPlain, DWORD* pnPlainLen) {
  static constexpr wchar_t kFunc[] = L"CAPDUCrypto::SM2Decrypt";
  if (pbyAuthCode == nullptr || pbyCipher == nullptr || pbyPlain == nullptr || pnPlainLen == nullptr) {
    ZI_FAIL(kFunc, L"CHECK pbyInBuf", L"NULL == pbyAuthCode || NULL == pbyInBuf || NULL == pbyOutBuf",
                        ZI_ERR_INVALID_PARAMETER);
  }
  // The lower bound protects the subtraction below: 97 gives a capacity of 0, whereas 96 would
  // wrap and become 65535 in the WORD.
  if (nCipherLen < ZI_SM2_CIPHER_OVERHEAD || nCipherLen > ZI_SM2_DECRYPT_MAX_CIPHER) {
    ZI_FAIL(kFunc, L"CHECK nInLen", L"nInLen < 97 || nInLen > 300", ZI_ERR_INVALID_LENGTH);
  }
  // At the upper limit the data is 20 + 300 = 320 bytes, which fills the buffer exactly.
  CApduData<KEY_PREFIX_LEN + ZI_SM2_DECRYPT_MAX_CIPHER> data;
  PutKeyPrefix(data, pbyAuthCode, wKeyID).Put(pbyCipher, nCipherLen);
  HRESULT hr = PrepareCommand(*this, kFunc, APDU_CLA_SECURE, INS_SM2_DECRYPT, 0x00, 0x00, &data);
  if (hr != ZI_ERR_OK) {
    return hr;
  }
  // The plaintext is shorter than the ciphertext by the fixed overhead, so 129 bytes in mean at
  // most 32 out.
  const auto wCapacity = static_cast<WORD>(nCipherLen - ZI_SM2_CIPHER_OVERHEAD);
  SetLe(wCapacity);
  DWORD nPlainLen = wCapacity;
  ZI_STEP(kFunc, L"SendAPDUCmd", SendAPDUCmd(pbyPlain, &nPlainLen));
  *pnPlainLen = nPlainLen;
  return ZI_ERR_OK;
}

// Takes the message itself, not a digest, and hands the user id over in phase 0. The message may
// be empty, even with a null pointer. The call blocks until the token stops answering with the
// wait code, and pbySignature must hold ZI_SM2_SIGNATURE_LEN bytes.
HRESULT CAPDUCrypto::SM2SignDisp(const BYTE* pbyAuthCode, WORD wKeyID, const BYTE* pbyMessage, DWORD nMessageLen,
                                 BYTE* pbySignature, DWORD* pnSignatureLen) {
  static constexpr wchar_t kFunc[] = L"CAPDUCrypto::SM2SignDisp";
  if (pbyAuthCode == nullptr || !ZiInputPresent(pbyMessage, nMessageLen) || pbySignature == nullptr ||
      pnSignatureLen == nullptr) {
    ZI_FAIL(kFunc, L"CHECK pbyInBuf", L"NULL == pbyAuthCode || NULL == pbyInBuf || NULL == pbyOutBuf",
                        ZI_ERR_INVALID_PARAMETER);
  }
  *pnSignatureLen = 0;
  return SignDisp(*this, kFunc, INS_SM2_SIGN_DISP, pbyAuthCode, wKeyID, kSm2DefaultUserId, pbyMessage, nMessageLen,
                  static_cast<WORD>(ZI_SM2_SIGNATURE_LEN), pbySignature, pnSignatureLen);
}

// Signs a ready-made digest of up to 44 bytes in one command. There is no button loop as in
// SM2SignDisp, so a wait answer would be returned as an error. A null digest is refused even with
// length 0.
HRESULT CAPDUCrypto::SM2SignDigest(const BYTE* pbyAuthCode, WORD wKeyID, const BYTE* pbyDigest, DWORD nDigestLen,
                                   BYTE* pbySignature, DWORD* pnSignatureLen) {
  static constexpr wchar_t kFunc[] = L"CAPDUCrypto::SM2SignDigest";
  if (pbyAuthCode == nullptr || pbyDigest == nullptr || pbySignature == nullptr || pnSignatureLen == nullptr) {
    ZI_FAIL(kFunc, L"CHECK pbyInBuf", L"NULL == pbyAuthCode || NULL == pbyInBuf || NULL == pbyOutBuf",
                        ZI_ERR_INVALID_PARAMETER);
  }
  *pnSignatureLen = 0;
  if (nDigestLen > ZI_SM2_SIGN_MAX_DIGEST) {
    ZI_FAIL(kFunc, L"CHECK nInLen", L"nInLen > 44", ZI_ERR_INVALID_LENGTH);
  }
  // Room for 20 + 44 = 64 bytes, so a digest that passed the check above fits.
  CApduData<KEY_PREFIX_LEN + ZI_SM2_SIGN_MAX_DIGEST> data;
  PutKeyPrefix(data, pbyAuthCode, wKeyID).Put(pbyDigest, nDigestLen);
  const HRESULT hr = PrepareCommand(*this, kFunc, APDU_CLA_SECURE, INS_SM2_SIGN_DIGEST, 0x00, 0x00, &data);
  if (hr != ZI_ERR_OK) {
    return hr;
  }
  return SendForReply(*this, kFunc, ZI_SM2_SIGNATURE_LEN, pbySignature, pnSignatureLen);
}

// Applies the private key to the input as given; no hashing or padding is added here. pbyOut must
// hold 128 or 256 bytes, depending on byAlgID.
HRESULT CAPDUCrypto::RSAPriKeyRaw(const BYTE* pbyAuthCode, WORD wKeyID, BYTE byAlgID, const BYTE* pbyIn, DWORD nInLen,
                                  BYTE* pbyOut, DWORD* pnOutLen) {
  static constexpr wchar_t kFunc[] = L"CAPDUCrypto::RSAPriKeyRaw";
  if (pbyAuthCode == nullptr || pbyIn == nullptr || pbyOut == nullptr || pnOutLen == nullptr) {
    ZI_FAIL(kFunc, L"CHECK pbyInBuf", L"NULL == pbyAuthCode || NULL == pbyInBuf || NULL == pbyOutBuf",
                        ZI_ERR_INVALID_PARAMETER);
  }
  *pnOutLen = 0;
  if (nInLen > ZI_RSA_RAW_MAX_INPUT) {
    ZI_FAIL(kFunc, L"CHECK nInLen", L"nInLen > 300", ZI_ERR_INVALID_LENGTH);
  }
  CApduData<KEY_PREFIX_LEN + ZI_RSA_RAW_MAX_INPUT> data;
  PutKeyPrefix(data, pbyAuthCode, wKeyID).Put(pbyIn, nInLen);
  const HRESULT hr = PrepareCommand(*this, kFunc, APDU_CLA_SECURE, INS_RSA_RAW, 0x00, 0x00, &data);
  if (hr != ZI_ERR_OK) {
    return hr;
  }
  // byAlgID is not part of the frame and only sizes the reply. An unsupported one is refused after
  // the frame has been prepared but before it is sent.
  const std::optional<WORD> wCapacity = RsaResultLength(byAlgID);
  if (!wCapacity) {
    ZI_FAIL(kFunc, L"CHECK byAlgID", L"TRUE", ZI_ERR_INVALID_ALGORITHM);
  }
  return SendForReply(*this, kFunc, *wCapacity, pbyOut, pnOutLen);
}

// Signs a whole message through the same four phases as SM2SignDisp, and may wait for the button
// in the same way. byHashID travels in phase 0, while byAlgID is never sent and must match the
// key, since it sets the expected signature length.
HRESULT CAPDUCrypto::RSASignDisp(const BYTE* pbyAuthCode, WORD wKeyID, BYTE byAlgID, BYTE byHashID,
                                 const BYTE* pbyMessage, DWORD nMessageLen, BYTE* pbySignature, DWORD* pnSignatureLen) {
  static constexpr wchar_t kFunc[] = L"CAPDUCrypto::RSASignDisp";
  if (pbyAuthCode == nullptr || !ZiInputPresent(pbyMessage, nMessageLen) || pbySignature == nullptr ||
      pnSignatureLen == nullptr) {
    ZI_FAIL(kFunc, L"CHECK pbyInBuf", L"NULL == pbyAuthCode || NULL == pbyInBuf || NULL == pbyOutBuf",
                        ZI_ERR_INVALID_PARAMETER);
  }
  *pnSignatureLen = 0;
  // The hash id is the only extra byte of phase 0, which makes 20 + 1 = 21 bytes of data.
  const BYTE start[1] = {byHashID};
  return SignDisp(*this, kFunc, INS_RSA_SIGN_DISP, pbyAuthCode, wKeyID, start, pbyMessage, nMessageLen,
                  RsaResultLength(byAlgID), pbySignature, pnSignatureLen);
}

// The key is chosen by its type in P2 and not by a key id, so only the 16-byte auth code stands
// before the input. pbySignature must hold the length that AdminSignatureLength gives.
HRESULT CAPDUCrypto::SignWithAdminKey(const BYTE* pbyAuthCode, BYTE byKeyType, const BYTE* pbyIn, DWORD nInLen,
                                      BYTE* pbySignature, DWORD* pnSignatureLen) {
  static constexpr wchar_t kFunc[] = L"CAPDUCrypto::SignWithAdminKey";
  if (pbyAuthCode == nullptr || pbyIn == nullptr || pbySignature == nullptr || pnSignatureLen == nullptr) {
    ZI_FAIL(kFunc, L"CHECK pbyInBuf", L"NULL == pbyAuthCode || NULL == pbyInBuf || NULL == pbyOutBuf",
                        ZI_ERR_INVALID_PARAMETER);
  }
  *pnSignatureLen = 0;
  if (nInLen > ZI_ADMIN_SIGN_MAX_INPUT) {
    ZI_FAIL(kFunc, L"CHECK nInLen", L"nInLen > 304", ZI_ERR_INVALID_LENGTH);
  }
  // At the input limit this is 16 + 304 = 320 bytes.
  CApduData<ZI_AUTH_CODE_LEN + ZI_ADMIN_SIGN_MAX_INPUT> data;
  data.Put(pbyAuthCode, ZI_AUTH_CODE_LEN).Put(pbyIn, nInLen);
  const HRESULT hr = PrepareCommand(*this, kFunc, APDU_CLA_SECURE, INS_ADMIN_SIGN, 0x00, byKeyType, &data);
  if (hr != ZI_ERR_OK) {
    return hr;
  }
  const std::optional<WORD> wCapacity = AdminSignatureLength(byKeyType);
  if (!wCapacity) {
    ZI_FAIL(kFunc, L"CHECK byAlgID", L"TRUE", ZI_ERR_INVALID_ALGORITHM);
  }
  return SendForReply(*this, kFunc, *wCapacity, pbySignature, pnSignatureLen);
}

// Encrypts with a public key that travels in the command, so neither auth code nor key id is
// needed. pbyCipher must hold ZI_EXT_SM2_ENCRYPT_CAPACITY bytes however short the plaintext is.
HRESULT CAPDUCrypto::ExtSM2Encrypt(const BYTE* pbyPublicKey, DWORD nPublicKeyLen, const BYTE* pbyPlain, DWORD nPlainLen,
                                   BYTE* pbyCipher, DWORD* pnCipherLen) {
  static constexpr wchar_t kFunc[] = L"CAPDUCrypto::ExtSM2Encrypt";
  if (pbyPublicKey == nullptr || !ZiInputPresent(pbyPlain, nPlainLen) || pbyCipher == nullptr ||
      pnCipherLen == nullptr) {
    ZI_FAIL(kFunc, L"CHECK pbyInBuf", L"NULL == pbyPubKey || NULL == pbyInBuf || NULL == pbyOutBuf",
                        ZI_ERR_INVALID_PARAMETER);
  }
  *pnCipherLen = 0;
  if (nPlainLen > ZI_EXT_SM2_MAX_PLAIN) {
    ZI_FAIL(kFunc, L"CHECK nPlainLen", L"nPlainLen > 128", ZI_ERR_INVALID_LENGTH);
  }
  // The 8 stands for the two 4-byte length fields: 8 + 64 + 128 = 200 passes. Its ull suffix makes
  // the sum 64 bits wide; in 32 bits a key length near the maximum would wrap round and slip
  // through.
  if (8ull + nPublicKeyLen + nPlainLen > ZI_EXT_SM2_CRYPT_MAX_DATA) {
    ZI_FAIL(kFunc, L"CHECK nPubKeyLen", L"8 + nPubKeyLen + nPlainLen > 256", ZI_ERR_INVALID_LENGTH);
  }
  CApduData<ZI_EXT_SM2_CRYPT_MAX_DATA> data;
  // The key length is sent as the bits of one coordinate: a 64-byte key of two halves gives 4 * 64
  // = 256. The check above keeps the product from overflowing.
  data.PutBE32(4 * nPublicKeyLen).Put(pbyPublicKey, nPublicKeyLen).PutBE32(nPlainLen).Put(pbyPlain, nPlainLen);
  const HRESULT hr = PrepareCommand(*this, kFunc, APDU_CLA_PLAIN, INS_EXT_SM2_ENCRYPT, 0x00, 0x00, &data);
  if (hr != ZI_ERR_OK) {
    return hr;
  }
  return SendForReply(*this, kFunc, ZI_EXT_SM2_ENCRYPT_CAPACITY, pbyCipher, pnCipherLen);
}

// Counterpart of ExtSM2Encrypt, with the private key in the command data and hence the secure
// class byte. pbyPlain must hold ZI_EXT_SM2_DECRYPT_CAPACITY bytes.
HRESULT CAPDUCrypto::ExtSM2Decrypt(const BYTE* pbyPrivateKey, DWORD nPrivateKeyLen, const BYTE* pbyCipher,
                                   DWORD nEncryptedLen, BYTE* pbyPlain, DWORD* pnPlainLen) {
  static constexpr wchar_t kFunc[] = L"CAPDUCrypto::ExtSM2Decrypt";
  if (pbyPrivateKey == nullptr || !ZiInputPresent(pbyCipher, nEncryptedLen) || pbyPlain == nullptr ||
      pnPlainLen == nullptr) {
    ZI_FAIL(kFunc, L"CHECK pbyInBuf", L"NULL == pbyPriKey || NULL == pbyInBuf || NULL == pbyOutBuf",
                        ZI_ERR_INVALID_PARAMETER);
  }
  *pnPlainLen = 0;
  if (nEncryptedLen > ZI_EXT_SM2_MAX_CIPHER) {
    ZI_FAIL(kFunc, L"CHECK nEncryptedLen", L"nEncryptedLen > 224", ZI_ERR_INVALID_LENGTH);
  }
  // Key and ciphertext share the frame with one 4-byte field. With a 32-byte key this bound is
  // tighter than the one above: 4 + 32 + 220 = 256 passes, 221 does not.
  if (4ull + nPrivateKeyLen + nEncryptedLen > ZI_EXT_SM2_CRYPT_MAX_DATA) {
    ZI_FAIL(kFunc, L"CHECK nPriKeyLen", L"4 + nPriKeyLen + nEncryptedLen > 256", ZI_ERR_INVALID_LENGTH);
  }
  CApduData<ZI_EXT_SM2_CRYPT_MAX_DATA> data;
  // A private key is a single number, so its bits are 8 * 32 = 256. The ciphertext has no length
  // field of its own; it is whatever follows the key.
  data.PutBE32(8 * nPrivateKeyLen).Put(pbyPrivateKey, nPrivateKeyLen).Put(pbyCipher, nEncryptedLen);
  const HRESULT hr = PrepareCommand(*this, kFunc, APDU_CLA_SECURE, INS_EXT_SM2_DECRYPT, 0x00, 0x00, &data);
  if (hr != ZI_ERR_OK) {
    return hr;
  }
  return SendForReply(*this, kFunc, ZI_EXT_SM2_DECRYPT_CAPACITY, pbyPlain, pnPlainLen);
}

// Signs a digest with a private key supplied by the caller, in one command and without a button
// loop. An empty digest passes the checks here.
HRESULT CAPDUCrypto::ExtSM2SignHash(const BYTE* pbyPrivateKey, DWORD nPrivateKeyLen, const BYTE* pbyDigest,
                                    DWORD nDigestLen, BYTE* pbySignature, DWORD* pnSignatureLen) {
  static constexpr wchar_t kFunc[] = L"CAPDUCrypto::ExtSM2SignHash";
  if (pbyPrivateKey == nullptr || !ZiInputPresent(pbyDigest, nDigestLen) || pbySignature == nullptr ||
      pnSignatureLen == nullptr) {
    ZI_FAIL(kFunc, L"CHECK pbyInBuf", L"NULL == pbyPriKey || NULL == pbyInBuf || NULL == pbyOutBuf",
                        ZI_ERR_INVALID_PARAMETER);
  }
  *pnSignatureLen = 0;
  // There is no separate digest limit; only the sum counts. A 32-byte key and digest make 8 + 32 +
  // 32 = 72, and a 32-byte key leaves room for 128 - 40 = 88 digest bytes.
  if (8ull + nPrivateKeyLen + nDigestLen > ZI_EXT_SM2_SIGN_MAX_DATA) {
    ZI_FAIL(kFunc, L"CHECK nPriKeyLen", L"8 + nPriKeyLen + nDigestLen > 128", ZI_ERR_INVALID_LENGTH);
  }
  CApduData<ZI_EXT_SM2_SIGN_MAX_DATA> data;
  // Both lengths precede their bytes, but in different units: the key length in bits, the digest
  // length in bytes.
  data.PutBE32(8 * nPrivateKeyLen).Put(pbyPrivateKey, nPrivateKeyLen).PutBE32(nDigestLen).Put(pbyDigest, nDigestLen);
  const HRESULT hr = PrepareCommand(*this, kFunc, APDU_CLA_SECURE, INS_EXT_SM2_SIGN, 0x00, 0x00, &data);
  if (hr != ZI_ERR_OK) {
    return hr;
  }
  return SendForReply(*this, kFunc, ZI_SM2_SIGNATURE_LEN, pbySignature, pnSignatureLen);
}

// Starts a symmetric operation with the key wKeyID. pbyIV must point to 16 bytes and cannot be
// null. Update and final take the direction again, and callers must pass the same one each time.
HRESULT CAPDUCrypto::SymEncryptInit(BYTE byDirection, WORD wKeyID, const BYTE* pbyIV) {
  static constexpr wchar_t kFunc[] = L"CAPDUCrypto::SymEncryptInit";
  if (pbyIV == nullptr) {
    ZI_FAIL(kFunc, L"CHECK pbyIV", L"NULL == pbyIV", ZI_ERR_INVALID_PARAMETER);
  }
  // Any value other than ZI_SYM_DIRECTION_ENCRYPT selects decryption; an unknown direction is not
  // reported.
  const BYTE byINS = byDirection == ZI_SYM_DIRECTION_ENCRYPT ? INS_SYM_ENCRYPT_INIT : INS_SYM_DECRYPT_INIT;
  // Four 16-bit fields, the IV and eight zeros: 8 + 16 + 8 = 32 bytes, exactly the buffer size. A
  // further field needs a larger buffer, or the data is refused.
  CApduData<32> data;
  data.PutBE16(0).PutBE16(0).PutBE16(wKeyID).PutBE16(SYM_IV_LEN).Put(pbyIV, SYM_IV_LEN).PutZeros(8);
  const HRESULT hr = PrepareCommand(*this, kFunc, APDU_CLA_PLAIN, byINS, 0x00, 0x00, &data);
  if (hr != ZI_ERR_OK) {
    return hr;
  }
  ZI_STEP(kFunc, L"SendAPDUCmd", SendAPDUCmd(nullptr, nullptr));
  return ZI_ERR_OK;
}

// Processes up to 316 bytes per call, so longer input is split by the caller. The output may
// differ in length from the input; *pnOutLen tells how much arrived.
HRESULT CAPDUCrypto::SymEncryptUpdate(BYTE byDirection, const BYTE* pbyIn, DWORD nInLen, BYTE* pbyOut,
                                      DWORD* pnOutLen) {
  static constexpr wchar_t kFunc[] = L"CAPDUCrypto::SymEncryptUpdate";
  if (!ZiInputPresent(pbyIn, nInLen) || pbyOut == nullptr || pnOutLen == nullptr) {
    ZI_FAIL(kFunc, L"CHECK pbyInBuf", L"NULL == pbyInBuf || NULL == pbyOutBuf", ZI_ERR_INVALID_PARAMETER);
  }
  *pnOutLen = 0;
  if (nInLen > ZI_SYM_MAX_INPUT) {
    ZI_FAIL(kFunc, L"CHECK nInLen", L"nInLen > 316", ZI_ERR_INVALID_LENGTH);
  }
  const BYTE byINS = byDirection == ZI_SYM_DIRECTION_ENCRYPT ? INS_SYM_ENCRYPT_UPDATE : INS_SYM_DECRYPT_UPDATE;
  // The zero lead and a full input make 4 + 316 = 320 bytes.
  CApduData<SYM_ZERO_LEAD + ZI_SYM_MAX_INPUT> data;
  data.PutZeros(SYM_ZERO_LEAD).Put(pbyIn, nInLen);
  const HRESULT hr = PrepareCommand(*this, kFunc, APDU_CLA_PLAIN, byINS, 0x00, 0x00, &data);
  if (hr != ZI_ERR_OK) {
    return hr;
  }
  // The reply capacity does not depend on nInLen, so pbyOut must hold ZI_SYM_REPLY_CAPACITY bytes
  // even for a short input.
  return SendForReply(*this, kFunc, ZI_SYM_REPLY_CAPACITY, pbyOut, pnOutLen);
}

// Ends the operation and may carry a last piece of input. pbyOut needs ZI_SYM_REPLY_CAPACITY
// bytes, as in the update.
HRESULT CAPDUCrypto::SymEncryptFinal(BYTE byDirection, const BYTE* pbyIn, DWORD nInLen, BYTE* pbyOut, DWORD* pnOutLen) {
  static constexpr wchar_t kFunc[] = L"CAPDUCrypto::SymEncryptFinal";
  if (pbyOut == nullptr || pnOutLen == nullptr) {
    ZI_FAIL(kFunc, L"CHECK pbyOutBuf", L"NULL == pbyOutBuf || NULL == pnOutLen", ZI_ERR_INVALID_PARAMETER);
  }
  *pnOutLen = 0;
  // A null pbyIn means no last piece, whatever nInLen says, so it is not refused here as it is in
  // the update. The data then consists of the four zero bytes alone.
  const DWORD nCarried = pbyIn != nullptr ? nInLen : 0;
  if (nCarried > ZI_SYM_MAX_INPUT) {
    ZI_FAIL(kFunc, L"CHECK nInLen", L"nInLen > 316", ZI_ERR_INVALID_LENGTH);
  }
  const BYTE byINS = byDirection == ZI_SYM_DIRECTION_ENCRYPT ? INS_SYM_ENCRYPT_FINAL : INS_SYM_DECRYPT_FINAL;
  CApduData<SYM_ZERO_LEAD + ZI_SYM_MAX_INPUT> data;
  data.PutZeros(SYM_ZERO_LEAD).Put(pbyIn, nCarried);
  const HRESULT hr = PrepareCommand(*this, kFunc, APDU_CLA_PLAIN, byINS, 0x00, 0x00, &data);
  if (hr != ZI_ERR_OK) {
    return hr;
  }
  return SendForReply(*this, kFunc, ZI_SYM_REPLY_CAPACITY, pbyOut, pnOutLen);
}

// The three hash steps share one INS with P1 0. Init is the step that puts the hash id in P2 and
// sends neither data nor Le.
HRESULT CAPDUCrypto::HashInit(BYTE byHashID) {
  static constexpr wchar_t kFunc[] = L"CAPDUCrypto::HashInit";
  // The template argument is spelled out because N cannot be deduced from a null pointer.
  const HRESULT hr = PrepareCommand<0>(*this, kFunc, APDU_CLA_PLAIN, INS_HASH, 0x00, byHashID, nullptr);
  if (hr != ZI_ERR_OK) {
    return hr;
  }
  ZI_STEP(kFunc, L"SendAPDUCmd", SendAPDUCmd(nullptr, nullptr));
  return ZI_ERR_OK;
}

// Sends one piece of the message with P2 0. An empty piece is valid and still goes out as a
// command.
HRESULT CAPDUCrypto::HashUpdate(const BYTE* pbyData, DWORD nDataLen) {
  static constexpr wchar_t kFunc[] = L"CAPDUCrypto::HashUpdate";
  if (!ZiInputPresent(pbyData, nDataLen)) {
    ZI_FAIL(kFunc, L"CHECK pbyInBuf", L"NULL == pbyInBuf", ZI_ERR_INVALID_PARAMETER);
  }
  HRESULT hr = SetAPDUHeader(APDU_CLA_PLAIN, INS_HASH, 0x00, 0x00);
  ZI_STEP(kFunc, L"SetAPDUHeader", hr);
  // The caller's bytes go to the frame directly, without an assembly buffer. No length limit is
  // checked at this point, so a refusal of long data has to come from SetAPDUData.
  ZI_STEP(kFunc, L"SetAPDUData", SetAPDUData(nDataLen, pbyData));
  ZI_STEP(kFunc, L"SendAPDUCmd", SendAPDUCmd(nullptr, nullptr));
  return ZI_ERR_OK;
}

// Asks for the digest. pbyDigest must hold ZI_HASH_REPLY_CAPACITY bytes whichever hash was
// started, and *pnDigestLen gives the actual length.
HRESULT CAPDUCrypto::HashFinal(BYTE* pbyDigest, DWORD* pnDigestLen) {
  static constexpr wchar_t kFunc[] = L"CAPDUCrypto::HashFinal";
  if (pbyDigest == nullptr || pnDigestLen == nullptr) {
    ZI_FAIL(kFunc, L"CHECK pbyOutBuf", L"NULL == pbyOutBuf || NULL == pnOutLen", ZI_ERR_INVALID_PARAMETER);
  }
  *pnDigestLen = 0;
  // The header equals that of HashUpdate; this frame differs in having no data step and in the Le
  // that SendForReply adds.
  const HRESULT hr = PrepareCommand<0>(*this, kFunc, APDU_CLA_PLAIN, INS_HASH, 0x00, 0x00, nullptr);
  if (hr != ZI_ERR_OK) {
    return hr;
  }
  return SendForReply(*this, kFunc, ZI_HASH_REPLY_CAPACITY, pbyDigest, pnDigestLen);
}
