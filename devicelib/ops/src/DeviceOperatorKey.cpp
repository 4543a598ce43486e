// Keys, certificates, token hashing and symmetric keys: the container key
// pairs are addressed by the key id the container cache gives, the commands
// carry the auth code of the last PIN verification, and the cache is kept in
// step with what the token now holds.
#include <zimo/CAPDUFile.h>
#include <zimo/CAsymKeyObject.h>
#include <zimo/CDeviceOperator.h>
#include <zimo/CGMSymKeyHandle.h>
#include <zimo/SoftCrypto.h>
#include <zimo/SymKeyHandle.h>
#include <zimo/ZiSecureBuffer.h>

#include "OperatorTrace.h"

#include <algorithm>
#include <cstring>
#include <new>

// Carries out the key, certificate, random, hash and symmetric-key operations of CDeviceOperator
// by sending commands through the device context's APDU objects. Operations on a container first
// turn its name into a key id; the ones that change the token's keys or certificate also set the
// session key before the command. Those changes run inside a CChangeScope and follow a fixed
// order: stamp the container, send the command, then update the cached container record once the
// command has succeeded. Replies whose size the token decides are mostly taken into local buffers
// and copied out after the caller's capacity has been checked.
ZI_TRACE_SOURCE("DeviceOperator.cpp");

namespace {

// Certificates travel in pieces of this size, each with the piece control
// byte of the file commands.
constexpr unsigned kCertPieceLen = 256;
// Tag, two length bytes' marker and the two length bytes of a certificate.
constexpr unsigned kCertHeaderLen = 4;
// Size of the first read in ReadCertFile. Only the first four bytes are used, to work out the
// total length; the certificate is then read again from offset 0.
constexpr DWORD kCertProbeLen = 16;
// DER tag of a SEQUENCE, the outermost element of an X.509 certificate.
constexpr BYTE kDerSequence = 0x30;

// Room for an exported public key. ExportPublicKey copies PublicKeyBlobLen bytes out of a block of
// this size, so it must stay at least as large as either key structure.
constexpr unsigned kPublicKeyExportLen = 1024;
// Z is an SM3 digest, hence 32 bytes.
constexpr unsigned kZValueLen = 32;
// The widest signature the administrator key gives (RSA-1024).
constexpr unsigned kAdminSignatureMax = 128;

// Field sizes of the RSA key record and the key-pair block of an RSA-1024
// import.
constexpr DWORD kRsaFieldLen = sizeof(ZI_RSA_PUBLIC_KEY::Modulus);

// Total certificate length from its header: content length + 4.
unsigned CertTotalLen(const BYTE* pbyHeader) {
  // The length is read big-endian from bytes 2 and 3, so the caller must have at least four bytes.
  // For a header 30 82 03 10 this gives 3 * 256 + 16 + 4 = 788.
  return static_cast<unsigned>(pbyHeader[2]) * 256u + pbyHeader[3] + kCertHeaderLen;
}

// The key id of a container's key pair, with the channel confirmed for the
// secure command that follows.
HRESULT PrepareKeyCommand(CDeviceOperator& op, const wchar_t* pszFunction, const char* pszContainerName,
                          BYTE byKeySpec, WORD* pwKeyID) {
  // The lookup comes first, so a container that cannot be found ends the call before the session
  // key is touched. Failures are traced under the calling method's name, passed in as pszFunction.
  HRESULT hResult = op.GetContainerInfo(pszContainerName, byKeySpec, nullptr, pwKeyID, nullptr, FALSE);
  ZI_STEP(pszFunction, L"GetContainerInfo", hResult);
  hResult = op.SetSessionKey(FALSE);
  ZI_STEP(pszFunction, L"SetSessionKey", hResult);
  return ZI_ERR_OK;
}

// Size of the key structure handed to callers for an algorithm. Both RSA sizes share one
// structure, so a 1024-bit key takes as many bytes as a 2048-bit one. Zero stands for an algorithm
// without a public key here, and the caller must refuse it.
unsigned PublicKeyBlobLen(BYTE byAlgID) {
  if (byAlgID == ZI_ALG_RSA1024 || byAlgID == ZI_ALG_RSA2048) {
    return sizeof(ZI_RSA_PUBLIC_KEY);
  }
  if (byAlgID == ZI_ALG_SM2) {
    return sizeof(ZI_SM2_PUBLIC_KEY);
  }
  return 0;
}

// Checks the certificate's own length against the stored maximum and the
// given length. Shared by the import, which refuses before any command, and
// the file write.
HRESULT CheckCertLayout(const wchar_t* pszFunction, const BYTE* pbyCertBuf, unsigned nCertLen) {
  // Must come before CertTotalLen, which reads the four header bytes.
  if (nCertLen < kCertHeaderLen) {
    ZI_FAIL(pszFunction, L"CHECK nCertLen", L"nCertLen < 4", ZI_ERR_CERT_LENGTH);
  }
  const unsigned nTotal = CertTotalLen(pbyCertBuf);
  if (nTotal > FILE_SIZE_CERT) {
    ZI_FAIL(pszFunction, L"CHECK Cert Length", L"unwrite > FILE_SIZE_CERT", ZI_ERR_CERT_LENGTH);
  }
  // The match has to be exact: a header that says 788 is refused with a buffer of 787 bytes, which
  // is cut short, and with one of 789, which has a byte too many. A later read relies on the
  // header alone to find the end of the certificate.
  if (nTotal != nCertLen) {
    ZI_FAIL(pszFunction, L"CHECK nCertLen", L"unwrite != nCertLen - 4", ZI_ERR_CERT_LENGTH);
  }
  return ZI_ERR_OK;
}

}  // namespace

// Fills the buffer from the token when bySource is ZI_RANDOM_TOKEN and from the software generator
// for every other value. The length is a BYTE, so one call gives at most 255 bytes, and the
// caller's buffer must hold nRandLen of them.
HRESULT CDeviceOperator::GenerateRandom(BYTE bySource, BYTE nRandLen, BYTE* pbyRandomData) {
  static const wchar_t* const kFn = L"CDeviceOperator::GenerateRandom";
  ZI_CHECK_PTR(kFn, pbyRandomData);
  if (bySource == ZI_RANDOM_TOKEN) {
    const HRESULT hResult = m_pDeviceContext->GetAPDUKey()->GenRandom(nRandLen, pbyRandomData);
    ZI_STEP(kFn, L"m_pDeviceContext->GetAPDUKey()->GenRandom", hResult);
    return ZI_ERR_OK;
  }
  const HRESULT hResult = GenRand(nRandLen, pbyRandomData, TRUE);
  ZI_STEP(kFn, L"GenRand", hResult);
  return ZI_ERR_OK;
}

// Makes a new key pair in the container's slot for byKeySpec. The algorithm is checked first, then
// PrepareKeyCommand finds the key id and sets the session key, and only then does the change
// begin. An error from the last step, building the key object, does not mean that the generation
// failed.
HRESULT CDeviceOperator::GenerateKeyPair(const char* pszContainerName, BYTE byKeySpec, BYTE byAlgID,
                                         CAsymKeyObject** ppKeyCtx) {
  static const wchar_t* const kFn = L"CDeviceOperator::GenerateKeyPair";
  ZI_CHECK_PTR(kFn, pszContainerName);
  // An algorithm the token cannot generate is refused before any command.
  if (byAlgID != ZI_ALG_RSA1024 && byAlgID != ZI_ALG_RSA2048 && byAlgID != ZI_ALG_SM2) {
    ZI_FAIL(kFn, L"CHECK byAlgID", L"TRUE", ZI_ERR_INVALID_ALGORITHM);
  }
  WORD wKeyID = 0;
  HRESULT hResult = PrepareKeyCommand(*this, kFn, pszContainerName, byKeySpec, &wKeyID);
  if (hResult != ZI_ERR_OK) {
    return hResult;
  }

  // Opened after the checks and the lookup, so a refused call never enters it. It lasts until the
  // method returns and so covers the command as well as the cache update.
  const CChangeScope change(this);
  // The key pair's stamp goes under the container's name before the token
  // makes it: a reader that holds the old pair tells the new one from it.
  StampKeyPair(pszContainerName, byKeySpec);
  const BYTE* pbyAuthCode = m_pDeviceContext->GetDeviceHandle()->GetAuthCode();
  // SM2 has a command of its own; the RSA command takes byAlgID to choose between the two key
  // sizes.
  if (byAlgID == ZI_ALG_SM2) {
    hResult = m_pDeviceContext->GetAPDUKey()->GenSm2KeyPair(pbyAuthCode, wKeyID);
    ZI_STEP(kFn, L"m_pDeviceContext->GetAPDUKey()->GenSm2KeyPair", hResult);
  } else {
    hResult = m_pDeviceContext->GetAPDUKey()->GenRsaKeyPair(byAlgID, pbyAuthCode, wKeyID);
    ZI_STEP(kFn, L"m_pDeviceContext->GetAPDUKey()->GenRsaKeyPair", hResult);
  }
  // Reached only when the token has made the pair, so the cached record keeps the old algorithm
  // after a failed command. The stamp above stays in either case.
  UpdateContainerKeyType(pszContainerName, byKeySpec, byAlgID);

  // A null ppKeyCtx is allowed and means that the caller wants no key object.
  if (ppKeyCtx != nullptr) {
    // The key pair stays on the token whatever happens here.
    hResult = NewAsymKey(byAlgID, wKeyID, ppKeyCtx);
    ZI_STEP(kFn, L"NewAsymKey", hResult);
  }
  return ZI_ERR_OK;
}

// Hands an encrypted symmetric key to the token under a key id the caller already knows. There is
// no container lookup here, so the session key is set directly instead of through
// PrepareKeyCommand. No stamp or cache update follows, since the container's key pair stays as it
// was.
HRESULT CDeviceOperator::ImportEncSessionKey(WORD wKeyID, const BYTE* pbyEncKey, unsigned nEncKeyLen) {
  static const wchar_t* const kFn = L"CDeviceOperator::ImportEncSessionKey";
  ZI_CHECK_PTR(kFn, pbyEncKey);
  HRESULT hResult = SetSessionKey(FALSE);
  ZI_STEP(kFn, L"SetSessionKey", hResult);
  hResult = m_pDeviceContext->GetAPDUKey()->ImportEncSymKey(m_pDeviceContext->GetDeviceHandle()->GetAuthCode(), wKeyID,
                                                            pbyEncKey, nEncKeyLen);
  ZI_STEP(kFn, L"m_pDeviceContext->GetAPDUKey()->ImportEncSymKey", hResult);
  return ZI_ERR_OK;
}

// Brings an outside key pair into the container's exchange slot. The layout of pKeyBuf depends on
// byAlgID: RSA-1024 expects a ZI_RSA_PUBLIC_KEY structure that is repacked here, while RSA-2048
// and SM2 blocks are passed on as given. The encrypted symmetric key is used for RSA-2048 alone.
// The sequence after the checks is the same as in GenerateKeyPair.
HRESULT CDeviceOperator::ImportKeyPair(const char* pszContainerName, BYTE byKeyType, BYTE byAlgID,
                                       const void* pKeyBuf, unsigned nKeyLen, const BYTE* pbyEncSymKey,
                                       unsigned nEncSymKeyLen, CAsymKeyObject** ppKeyCtx) {
  static const wchar_t* const kFn = L"CDeviceOperator::ImportKeyPair";
  ZI_CHECK_PTR(kFn, pszContainerName);
  ZI_CHECK_PTR(kFn, pKeyBuf);
  // Only the exchange pair can be imported; the later calls therefore name ZI_KEY_EXCHANGE
  // outright.
  if (byKeyType != ZI_KEY_EXCHANGE) {
    ZI_FAIL(kFn, L"CHECK byKeyType", L"ZI_KEY_EXCHANGE != byKeyType", ZI_ERR_INVALID_KEY_TYPE);
  }

  // The key material is checked and laid out before the token is asked
  // anything. The private key lives only in this wiped block.
  CWipedArray<ZI_RSA1024_KEY_PAIR_LEN> rsaBlock;
  if (byAlgID == ZI_ALG_RSA1024) {
    // The buffer must cover the whole structure before any of its length fields is read.
    if (nKeyLen < sizeof(ZI_RSA_PUBLIC_KEY)) {
      ZI_FAIL(kFn, L"CHECK nKeyLen", L"nKeyLen < sizeof(ZI_RSA_PUBLIC_KEY)", ZI_ERR_INVALID_LENGTH);
    }
    const auto* pKey = static_cast<const ZI_RSA_PUBLIC_KEY*>(pKeyBuf);
    const DWORD nModulusLen = pKey->ModulusLen;
    const DWORD nPrivateLen = pKey->PrivateExponentLen;
    const DWORD nPublicLen = pKey->PublicExponentLen;
    // Each length is held to the size of its own array, so the copies below cannot read past a
    // field. It also keeps the sum in the next check at 768 or less, far from overflowing a DWORD.
    if (nModulusLen > kRsaFieldLen || nPrivateLen > kRsaFieldLen || nPublicLen > kRsaFieldLen) {
      ZI_FAIL(kFn, L"CHECK ZI_RSA_PUBLIC_KEY", L"length field > 256", ZI_ERR_INVALID_LENGTH);
    }
    // Three lengths that are valid one by one can still be too much together: 256 + 256 + 3 = 515
    // does not fit a block of 512.
    if (nModulusLen + nPrivateLen + nPublicLen > rsaBlock.size()) {
      ZI_FAIL(kFn, L"CHECK ZI_RSA_PUBLIC_KEY", L"key pair > 512", ZI_ERR_INVALID_LENGTH);
    }
    // The parts are packed in the order modulus, private exponent, public exponent, with no gap
    // between them. With lengths 128, 128 and 3 they start at offsets 0, 128 and 256 and fill 259
    // bytes.
    BYTE* pbyOut = rsaBlock.data();
    pbyOut = std::copy_n(pKey->Modulus, nModulusLen, pbyOut);
    pbyOut = std::copy_n(pKey->PrivateExponent, nPrivateLen, pbyOut);
    std::copy_n(pKey->PublicExponent, nPublicLen, pbyOut);
  } else if (byAlgID == ZI_ALG_RSA2048) {
    // The command sends this many bytes of the caller's block.
    if (nKeyLen < ZI_RSA2048_KEY_PAIR_LEN) {
      ZI_FAIL(kFn, L"CHECK nKeyLen", L"nKeyLen < 768", ZI_ERR_INVALID_LENGTH);
    }
  } else if (byAlgID != ZI_ALG_SM2) {
    ZI_FAIL(kFn, L"CHECK byAlgID", L"TRUE", ZI_ERR_INVALID_ALGORITHM);
  }

  WORD wKeyID = 0;
  HRESULT hResult = PrepareKeyCommand(*this, kFn, pszContainerName, ZI_KEY_EXCHANGE, &wKeyID);
  if (hResult != ZI_ERR_OK) {
    return hResult;
  }

  // Counted once the import's commands go out, not for a refused argument.
  const CChangeScope change(this);
  StampKeyPair(pszContainerName, ZI_KEY_EXCHANGE);
  const BYTE* pbyAuthCode = m_pDeviceContext->GetDeviceHandle()->GetAuthCode();
  CAPDUKey* pKeyCmd = m_pDeviceContext->GetAPDUKey();
  if (byAlgID == ZI_ALG_RSA1024) {
    // The full block is passed whatever the three lengths add up to, so the command gets the same
    // size for every RSA-1024 pair.
    hResult = pKeyCmd->ImportRsaKeyPair(ZI_ALG_RSA1024, pbyAuthCode, wKeyID, rsaBlock.data(),
                                        static_cast<DWORD>(rsaBlock.size()), FALSE);
    ZI_STEP(kFn, L"m_pDeviceContext->GetAPDUKey()->ImportRsaKeyPair(1024)", hResult);
  } else if (byAlgID == ZI_ALG_RSA2048) {
    BOOL bWrapped = FALSE;
    // The symmetric key has to be on the token before the key pair that is wrapped with it, and
    // under the same key id. If this step fails, the pair is not sent. Without a symmetric key the
    // pair goes out with bWrapped FALSE.
    if (pbyEncSymKey != nullptr) {
      hResult = pKeyCmd->ImportEncSymKey(pbyAuthCode, wKeyID, pbyEncSymKey, nEncSymKeyLen);
      ZI_STEP(kFn, L"m_pDeviceContext->GetAPDUKey()->ImportEncSymKey", hResult);
      bWrapped = TRUE;
    }
    hResult = pKeyCmd->ImportRsaKeyPair(ZI_ALG_RSA2048, pbyAuthCode, wKeyID, static_cast<const BYTE*>(pKeyBuf),
                                        nKeyLen, bWrapped);
    ZI_STEP(kFn, L"m_pDeviceContext->GetAPDUKey()->ImportRsaKeyPair(2048)", hResult);
  } else {
    hResult = pKeyCmd->ImportSm2KeyPair(pbyAuthCode, wKeyID, static_cast<const BYTE*>(pKeyBuf), nKeyLen);
    ZI_STEP(kFn, L"m_pDeviceContext->GetAPDUKey()->ImportSm2KeyPair", hResult);
  }

  // The cache learns the new algorithm only after the token has accepted the pair.
  UpdateContainerKeyType(pszContainerName, ZI_KEY_EXCHANGE, byAlgID);
  if (ppKeyCtx != nullptr) {
    hResult = NewAsymKey(byAlgID, wKeyID, ppKeyCtx);
    ZI_STEP(kFn, L"NewAsymKey", hResult);
  }
  // The result of the log record is traced and nothing more: a failed record does not turn a
  // finished import into an error.
  ZiTraceLogResult(kFn, RecordZimoLog("ImpKeyP"));
  return ZI_ERR_OK;
}

// Gives the algorithm and the public key of a container's key pair. With a null pbyKeyBuf it
// answers only the algorithm and the size. Both outputs are zeroed first and filled as they become
// known, so a failure partway can leave the algorithm, or the algorithm and the size, already set.
HRESULT CDeviceOperator::ExportPublicKey(const char* pszContainerName, BYTE byKeySpec, BYTE* pbyAlgID,
                                         BYTE* pbyKeyBuf, unsigned* pnKeySize) {
  static const wchar_t* const kFn = L"CDeviceOperator::ExportPublicKey";
  ZI_CHECK_PTR(kFn, pszContainerName);
  ZI_CHECK_PTR(kFn, pbyAlgID);
  ZI_CHECK_PTR(kFn, pnKeySize);
  // The caller's capacity is saved here because *pnKeySize is cleared right after and later
  // carries the needed size.
  const unsigned nBufferSize = *pnKeySize;
  *pbyAlgID = 0;
  *pnKeySize = 0;

  BYTE byAlgID = 0;
  WORD wKeyID = 0;
  HRESULT hResult = GetContainerInfo(pszContainerName, byKeySpec, &byAlgID, &wKeyID, nullptr, FALSE);
  ZI_STEP(kFn, L"GetContainerInfo", hResult);
  *pbyAlgID = byAlgID;
  const unsigned nPubKeySize = PublicKeyBlobLen(byAlgID);
  if (nPubKeySize == 0) {
    ZI_FAIL(kFn, L"CHECK byAlgID", L"TRUE", ZI_ERR_INVALID_ALGORITHM);
  }
  *pnKeySize = nPubKeySize;

  // The key lands in a local block because the caller's capacity is compared only later; a buffer
  // that is too small is left untouched. The alignment lets the block be filled through DWORD
  // access.
  alignas(DWORD) BYTE rgbKey[kPublicKeyExportLen] = {};
  hResult = m_pDeviceContext->GetAPDUKey()->ExportPublicKey(wKeyID, byAlgID, rgbKey);
  ZI_STEP(kFn, L"m_pDeviceContext->GetAPDUKey()->ExportPublicKey", hResult);

  // A size query still runs the export command, so it succeeds only if the token could give the
  // key.
  if (pbyKeyBuf == nullptr) {
    ZiTraceNote(kFn, L"CHECK pbyKeyBuf");
    return ZI_ERR_OK;
  }
  // *pnKeySize already holds the needed size, so the caller can allocate that much and call again.
  if (nBufferSize < nPubKeySize) {
    ZI_FAIL(kFn, L"CHECK *pnKeySize SIZE", L"*pnKeySize < nPubKeySize", ZI_ERR_BUFFER_TOO_SMALL);
  }
  std::memcpy(pbyKeyBuf, rgbKey, nPubKeySize);
  return ZI_ERR_OK;
}

// Stores a certificate beside the container's key pair. The order is layout check, key id and
// session key, stamp, write, and last the cached certificate flag. A write that stops between two
// pieces leaves the flag as it was, while the stamp has already changed.
HRESULT CDeviceOperator::ImportCert(const char* pszContainerName, BYTE byKeySpec, const BYTE* pbyCertBuf,
                                    unsigned nCertLen) {
  static const wchar_t* const kFn = L"CDeviceOperator::ImportCert";
  ZI_CHECK_PTR(kFn, pszContainerName);
  ZI_CHECK_PTR(kFn, pbyCertBuf);
  // A certificate the file cannot take is refused before the token is asked.
  HRESULT hResult = CheckCertLayout(kFn, pbyCertBuf, nCertLen);
  if (hResult != ZI_ERR_OK) {
    return hResult;
  }
  WORD wKeyID = 0;
  hResult = PrepareKeyCommand(*this, kFn, pszContainerName, byKeySpec, &wKeyID);
  if (hResult != ZI_ERR_OK) {
    return hResult;
  }
  const CChangeScope change(this);
  // Every door's certificate write passes here: its stamp goes under the
  // container's name before the first piece is written, so a reader that
  // holds the certificate before tells the one written now from it, also
  // when the write fails halfway or its reply is lost.
  if (CTokenChanges* const pChanges = TokenChanges(); pChanges != nullptr) {
    pChanges->StampCertificate(pszContainerName, byKeySpec);
  }
  // WriteCertFile repeats the layout check, since it must also hold when it is called by itself.
  hResult = WriteCertFile(wKeyID, pbyCertBuf, nCertLen);
  ZI_STEP(kFn, L"WriteCertFile", hResult);
  // Only a whole certificate counts as stored.
  UpdateContainerCertFlag(pszContainerName, byKeySpec);
  ZiTraceLogResult(kFn, RecordZimoLog("WriCert"));
  return ZI_ERR_OK;
}

// Reads the certificate of a container's key pair. pbyCertBuf is not checked for null, because
// ReadCertFile takes a null buffer as a question about the size.
HRESULT CDeviceOperator::ExportCert(const char* pszContainerName, BYTE byKeySpec, BYTE* pbyCertBuf,
                                    unsigned* pnCertLen) {
  static const wchar_t* const kFn = L"CDeviceOperator::ExportCert";
  ZI_CHECK_PTR(kFn, pszContainerName);
  ZI_CHECK_PTR(kFn, pnCertLen);
  WORD wKeyID = 0;
  HRESULT hResult = GetContainerInfo(pszContainerName, byKeySpec, nullptr, &wKeyID, nullptr, TRUE);
  ZI_STEP(kFn, L"GetContainerInfo", hResult);
  hResult = ReadCertFile(wKeyID, pbyCertBuf, pnCertLen);
  ZI_STEP(kFn, L"ReadCertFile", hResult);
  return ZI_ERR_OK;
}

// Builds the object that stands for a key pair on the token, with the class chosen by algorithm.
// The caller receives the new object through *ppKeyCtx and nothing here keeps a pointer to it. On
// failure *ppKeyCtx is not written, so callers should set it to null beforehand if they test it.
HRESULT CDeviceOperator::NewAsymKey(BYTE byAlgID, WORD wKeyID, CAsymKeyObject** ppKeyCtx) {
  static const wchar_t* const kFn = L"CDeviceOperator::NewAsymKey";
  ZI_CHECK_PTR(kFn, ppKeyCtx);
  CAsymKeyObject* pAsymKey = nullptr;
  if (byAlgID == ZI_ALG_RSA1024 || byAlgID == ZI_ALG_RSA2048) {
    pAsymKey = new (std::nothrow) CRSADevObj;
  } else if (byAlgID == ZI_ALG_SM2) {
    pAsymKey = new (std::nothrow) CSM2DevObj;
  } else {
    ZI_FAIL(kFn, L"CHECK byAlgID", L"TRUE", ZI_ERR_INVALID_ALGORITHM);
  }
  // The nothrow form of new gives null instead of throwing, which is turned into an error code
  // here.
  if (pAsymKey == nullptr) {
    ZI_FAIL(kFn, L"new CAsymKeyObject", L"NULL == pAsymKey", ZI_ERR_NO_MEMORY);
  }
  // No key material is passed to the object: it gets the device context, the algorithm and the key
  // id, which together name the key on the token.
  pAsymKey->SetDeviceContext(m_pDeviceContext);
  pAsymKey->SetAlgID(byAlgID);
  pAsymKey->SetKeyID(wKeyID);
  *ppKeyCtx = pAsymKey;
  ZiTraceStep(kFn, L"new CAsymKeyObject");
  return ZI_ERR_OK;
}

// Opens an existing key pair as a key object, without making or changing anything on the token.
// *pbyAlgID is set before the object is built, so it tells the container's algorithm even when
// NewAsymKey refuses it.
HRESULT CDeviceOperator::GetUserKey(const char* pszContainerName, BYTE byKeySpec, BYTE* pbyAlgID,
                                    CAsymKeyObject** ppKeyCtx) {
  static const wchar_t* const kFn = L"CDeviceOperator::GetUserKey";
  ZI_CHECK_PTR(kFn, pszContainerName);
  ZI_CHECK_PTR(kFn, pbyAlgID);
  ZI_CHECK_PTR(kFn, ppKeyCtx);
  BYTE byAlgID = 0;
  WORD wKeyID = 0;
  HRESULT hResult = GetContainerInfo(pszContainerName, byKeySpec, &byAlgID, &wKeyID, nullptr, FALSE);
  ZI_STEP(kFn, L"GetContainerInfo", hResult);
  *pbyAlgID = byAlgID;
  hResult = NewAsymKey(byAlgID, wKeyID, ppKeyCtx);
  ZI_STEP(kFn, L"NewAsymKey", hResult);
  return ZI_ERR_OK;
}

// Computes the SM2 Z value for a container's public key. The key comes from the token and the
// digest is worked out in software by SM2_GetZVal. The container record is read directly instead
// of through GetContainerInfo, because the key spec is not given and has to be chosen from the
// record.
HRESULT CDeviceOperator::GetZValue(const char* pszContainerName, BYTE* pbyZValue) {
  static const wchar_t* const kFn = L"CDeviceOperator::GetZValue";
  ZI_CHECK_PTR(kFn, pszContainerName);
  ZI_CHECK_PTR(kFn, pbyZValue);
  // Looks at one byte more than the longest name and no further. With the limit of 40, a name of
  // 40 characters gives 40 and passes, and anything longer gives 41 and is refused.
  const std::size_t nNameLen = strnlen(pszContainerName, ZI_CONTAINER_NAME_LEN + 1);
  if (nNameLen > ZI_CONTAINER_NAME_LEN) {
    ZI_FAIL(kFn, L"CHECK pszContainerName", L"strlen(pszContainerName) > 40", ZI_ERR_INVALID_CONTAINER);
  }
  // The record starts zeroed, so a short name is followed by zero bytes in the Name field when
  // ReadContainer uses it.
  ZI_CONTAINER record{};
  std::memcpy(record.Name, pszContainerName, nNameLen);
  HRESULT hResult = ReadContainer(&record, FALSE);
  ZI_STEP(kFn, L"ReadContainer", hResult);

  // The signature pair wins whenever there is one; the exchange pair is used only if SignKeyAlg is
  // 0. A container with an RSA signature pair and an SM2 exchange pair is therefore refused by the
  // next check.
  const BYTE byKeySpec = record.ContainerHeader.SignKeyAlg != 0 ? ZI_KEY_SIGNATURE : ZI_KEY_EXCHANGE;
  const BYTE byAlgID =
      byKeySpec == ZI_KEY_SIGNATURE ? record.ContainerHeader.SignKeyAlg : record.ContainerHeader.ExchKeyAlg;
  if (byAlgID != ZI_ALG_SM2) {
    ZI_FAIL(kFn, L"CHECK byAlgID", L"ZI_ALG_SM2 != byAlgID", ZI_ERR_INVALID_ALGORITHM);
  }
  ZI_SM2_PUBLIC_KEY publicKey{};
  hResult = m_pDeviceContext->GetAPDUKey()->ExportPublicKey(ZiContainerKeyID(record.ContainerHeader, byKeySpec),
                                                            ZI_ALG_SM2, &publicKey);
  ZI_STEP(kFn, L"m_pDeviceContext->GetAPDUKey()->ExportPublicKey", hResult);
  // Z is built in a local array, so the caller's buffer changes only on success.
  BYTE rgbZ[kZValueLen] = {};
  hResult = SM2_GetZVal(publicKey.X, rgbZ);
  ZI_STEP(kFn, L"SM2_GetZVal", hResult);
  std::memcpy(pbyZValue, rgbZ, sizeof(rgbZ));
  return ZI_ERR_OK;
}

// Starts a hash on the token; HashUpdate then feeds it and HashFinal ends it. Those two take no
// handle, so the running hash is tied to the device context and these methods cannot tell two
// hashes apart.
HRESULT CDeviceOperator::HashInit(BYTE byHashAlgID, void** ppHashHandle) {
  static const wchar_t* const kFn = L"CDeviceOperator::HashInit";
  ZI_CHECK_PTR(kFn, ppHashHandle);
  const HRESULT hResult = m_pDeviceContext->GetAPDUCrypto()->HashInit(byHashAlgID);
  ZI_STEP(kFn, L"m_pDeviceContext->GetAPDUCrypto()->HashInit", hResult);
  return ZI_ERR_OK;
}

// Adds data to the hash HashInit started. A null buffer is refused even when nDataLen is 0.
HRESULT CDeviceOperator::HashUpdate(const BYTE* pbyDataBuf, unsigned nDataLen) {
  static const wchar_t* const kFn = L"CDeviceOperator::HashUpdate";
  ZI_CHECK_PTR(kFn, pbyDataBuf);
  const HRESULT hResult = m_pDeviceContext->GetAPDUCrypto()->HashUpdate(pbyDataBuf, nDataLen);
  ZI_STEP(kFn, L"m_pDeviceContext->GetAPDUCrypto()->HashUpdate", hResult);
  return ZI_ERR_OK;
}

// Ends the hash and returns the digest. Unlike the certificate and public key exports, it has no
// size query through a null buffer. *pnDigestLen is the capacity on entry and the digest length on
// return.
HRESULT CDeviceOperator::HashFinal(BYTE* pbyDigestBuf, unsigned* pnDigestLen) {
  static const wchar_t* const kFn = L"CDeviceOperator::HashFinal";
  ZI_CHECK_PTR(kFn, pbyDigestBuf);
  ZI_CHECK_PTR(kFn, pnDigestLen);
  // The command writes up to its reply capacity; the caller's buffer is
  // only as large as *pnDigestLen says.
  BYTE rgbDigest[ZI_HASH_REPLY_CAPACITY] = {};
  DWORD nDigest = sizeof(rgbDigest);
  const HRESULT hResult = m_pDeviceContext->GetAPDUCrypto()->HashFinal(rgbDigest, &nDigest);
  ZI_STEP(kFn, L"m_pDeviceContext->GetAPDUCrypto()->HashFinal", hResult);
  // Keeps the copy below inside rgbDigest, whatever length the command reports.
  nDigest = std::min<DWORD>(nDigest, sizeof(rgbDigest));
  // With a capacity of 20 and a digest of 32 bytes, *pnDigestLen becomes 32 and nothing is copied.
  // The final command has already run by then.
  if (*pnDigestLen < nDigest) {
    *pnDigestLen = nDigest;
    ZI_FAIL(kFn, L"CHECK *pnDigestLen SIZE", L"*pnDigestLen < nDigestLen", ZI_ERR_BUFFER_TOO_SMALL);
  }
  std::memcpy(pbyDigestBuf, rgbDigest, nDigest);
  *pnDigestLen = nDigest;
  return ZI_ERR_OK;
}

// Creates a symmetric key handle of one of two kinds. ZI_ALG_TOKEN_CIPHER gets a handle that is
// given the device context; every other algorithm gets one that is built without it. Key, IV, mode
// and direction are passed on unchecked, so judging them is left to the two Initialize functions.
HRESULT CDeviceOperator::InitSymKey(BYTE byAlgID, BYTE byCryptType, BYTE byMode, const BYTE* pbyKey,
                                    const BYTE* pbyIV, CSymKeyHandle** ppSymKeyHandle) {
  static const wchar_t* const kFn = L"CDeviceOperator::InitSymKey";
  ZI_CHECK_PTR(kFn, ppSymKeyHandle);
  if (byAlgID == ZI_ALG_TOKEN_CIPHER) {
    const HRESULT hResult =
        CGMSymKeyHandle::Initialize(m_pDeviceContext, byAlgID, byCryptType, byMode, pbyKey, pbyIV, ppSymKeyHandle);
    ZI_STEP(kFn, L"ZI_GMSYMKEY_HANDLE::Initialize", hResult);
    return ZI_ERR_OK;
  }
  const HRESULT hResult = CSymKeyHandle::Initialize(byAlgID, byCryptType, byMode, pbyKey, pbyIV, ppSymKeyHandle);
  ZI_STEP(kFn, L"ZI_SYMKEY_HANDLE::Initialize", hResult);
  return ZI_ERR_OK;
}

// Signs the caller's data with the token's administrator key, using the auth code held by the
// device handle. No container is involved, so only the session key is set beforehand. *pnSignLen
// is the capacity on entry and the signature length on return.
HRESULT CDeviceOperator::SignWithAdminKey(const BYTE* pbyRawBuf, unsigned nRawLen, BYTE* pbySignBuf,
                                          unsigned* pnSignLen) {
  static const wchar_t* const kFn = L"CDeviceOperator::SignWithAdminKey";
  ZI_CHECK_PTR(kFn, pbyRawBuf);
  ZI_CHECK_PTR(kFn, pbySignBuf);
  ZI_CHECK_PTR(kFn, pnSignLen);
  HRESULT hResult = SetSessionKey(FALSE);
  ZI_STEP(kFn, L"SetSessionKey", hResult);
  // The key type follows the device's algorithm family: SM4 goes with an SM2 key, any other family
  // with RSA-1024.
  const BYTE byKeyType =
      m_pDeviceContext->GetDeviceHandle()->GetAlgFamily() == ZI_ALG_SM4 ? ZI_ALG_SM2 : ZI_ALG_RSA1024;
  // The command writes up to the key's signature length; the caller's
  // buffer is only as large as *pnSignLen says.
  BYTE rgbSignature[kAdminSignatureMax] = {};
  DWORD nSignature = sizeof(rgbSignature);
  hResult = m_pDeviceContext->GetAPDUCrypto()->SignWithAdminKey(m_pDeviceContext->GetDeviceHandle()->GetAuthCode(),
                                                                byKeyType, pbyRawBuf, nRawLen, rgbSignature,
                                                                &nSignature);
  ZI_STEP(kFn, L"m_pDeviceContext->GetAPDUCrypto()->SignWithAdminKey", hResult);
  // Bounds the copy by the local array, as in HashFinal.
  nSignature = std::min<DWORD>(nSignature, sizeof(rgbSignature));
  // An RSA-1024 signature has 128 bytes, so a capacity of 64 fails here with *pnSignLen set to
  // 128, and the caller's buffer is not written.
  if (*pnSignLen < nSignature) {
    *pnSignLen = nSignature;
    ZI_FAIL(kFn, L"CHECK *pnSignLen SIZE", L"*pnSignLen < nSignLen", ZI_ERR_BUFFER_TOO_SMALL);
  }
  std::memcpy(pbySignBuf, rgbSignature, nSignature);
  *pnSignLen = nSignature;
  return ZI_ERR_OK;
}

// Writes a whole certificate to the file of a key id, piece by piece. It does not set the session
// key itself: ImportCert does that through PrepareKeyCommand before calling. An error in any piece
// ends the write, and the pieces already sent are not taken back.
HRESULT CDeviceOperator::WriteCertFile(WORD wKeyID, const BYTE* pbyCertBuf, unsigned nCertLen) {
  static const wchar_t* const kFn = L"CDeviceOperator::WriteCertFile";
  ZI_CHECK_PTR(kFn, pbyCertBuf);
  HRESULT hResult = CheckCertLayout(kFn, pbyCertBuf, nCertLen);
  if (hResult != ZI_ERR_OK) {
    return hResult;
  }
  const BYTE* pbyAuthCode = m_pDeviceContext->GetDeviceHandle()->GetAuthCode();
  for (unsigned nOffset = 0; nOffset < nCertLen;) {
    // A certificate of 788 bytes goes out as 256, 256, 256 and 20 bytes at offsets 0, 256, 512 and
    // 768.
    const unsigned nPiece = std::min(nCertLen - nOffset, kCertPieceLen);
    // The control byte depends on whether the piece is the first and whether it is the last. A
    // certificate of up to 256 bytes is a single piece that is both.
    const BYTE byP1 = ZiPieceControl(nOffset == 0, nOffset + nPiece == nCertLen);
    hResult = m_pDeviceContext->GetAPDUKey()->WriteCert(byP1, pbyAuthCode, wKeyID, static_cast<WORD>(nOffset),
                                                        pbyCertBuf + nOffset, nPiece);
    // Checked by hand instead of with ZI_STEP, so that success is traced once after the loop and
    // not for every piece.
    if (hResult != ZI_ERR_OK) {
      ZI_FAIL(kFn, L"m_pDeviceContext->GetAPDUKey()->WriteCert", ZI_REASON_STEP_FAILED, ZiFoldResult(hResult));
    }
    nOffset += nPiece;
  }
  ZiTraceStep(kFn, L"m_pDeviceContext->GetAPDUKey()->WriteCert");
  return ZI_ERR_OK;
}

// Reads a certificate in two rounds: a short probe whose header gives the total length, then the
// whole certificate in pieces. A null pbyCertBuf stops after the probe and returns the length. A
// failed probe or an unusable header sets *pnCertLen to 0, while a buffer that is too small gets
// the needed length.
HRESULT CDeviceOperator::ReadCertFile(WORD wKeyID, BYTE* pbyCertBuf, unsigned* pnCertLen) {
  static const wchar_t* const kFn = L"CDeviceOperator::ReadCertFile";
  ZI_CHECK_PTR(kFn, pnCertLen);
  BYTE rgbHeader[kCertProbeLen] = {};
  // Holds the capacity going in and the number of bytes received coming out, which the header
  // check then relies on.
  DWORD nHeader = sizeof(rgbHeader);
  HRESULT hResult = m_pDeviceContext->GetAPDUKey()->ReadCert(wKeyID, 0, rgbHeader, &nHeader);
  if (hResult != ZI_ERR_OK) {
    *pnCertLen = 0;
    ZI_FAIL(kFn, L"m_pDeviceContext->GetAPDUKey()->ReadCert(HEADER)", ZI_REASON_STEP_FAILED, ZiFoldResult(hResult));
  }
  ZiTraceStep(kFn, L"m_pDeviceContext->GetAPDUKey()->ReadCert(HEADER)");
  // A header without its length bytes cannot describe a certificate.
  if (nHeader < kCertHeaderLen || rgbHeader[0] != kDerSequence) {
    *pnCertLen = 0;
    ZI_FAIL(kFn, L"CHECK Cert Head", L"0x30 != databuf[0]", ZI_ERR_CERT_LENGTH);
  }
  const unsigned nTotal = CertTotalLen(rgbHeader);
  // The length comes from stored bytes, so it is held to the file size before it is reported to
  // the caller or used to steer the loop.
  if (nTotal > FILE_SIZE_CERT) {
    *pnCertLen = 0;
    ZI_FAIL(kFn, L"CHECK Cert Length", L"certlen > FILE_SIZE_CERT", ZI_ERR_CERT_LENGTH);
  }
  if (pbyCertBuf == nullptr) {
    *pnCertLen = nTotal;
    ZiTraceNote(kFn, L"CHECK pbyCertBuf");
    return ZI_ERR_OK;
  }
  // Past this check the caller's buffer holds at least nTotal bytes, which every write in the loop
  // depends on.
  if (*pnCertLen < nTotal) {
    *pnCertLen = nTotal;
    ZI_FAIL(kFn, L"CHECK *pnCertLen SIZE", L"*pnCertLen < certlen", ZI_ERR_BUFFER_TOO_SMALL);
  }

  for (unsigned nOffset = 0; nOffset < nTotal;) {
    const unsigned nWanted = std::min(nTotal - nOffset, kCertPieceLen);
    // Asking for no more than what is left keeps the last piece inside the buffer: for 788 bytes,
    // the read at offset 768 asks for 20.
    DWORD nRead = nWanted;
    hResult = m_pDeviceContext->GetAPDUKey()->ReadCert(wKeyID, static_cast<WORD>(nOffset), pbyCertBuf + nOffset,
                                                       &nRead);
    if (hResult != ZI_ERR_OK) {
      ZI_FAIL(kFn, L"m_pDeviceContext->GetAPDUKey()->ReadCert", ZI_REASON_STEP_FAILED, ZiFoldResult(hResult));
    }
    // A piece without data would never finish the read: it ends it.
    if (nRead == 0 || nRead > nWanted) {
      ZI_FAIL(kFn, L"m_pDeviceContext->GetAPDUKey()->ReadCert", L"0 == nRecvLen", ZI_ERR_INVALID_LENGTH);
    }
    // Moves on by what really arrived, so short replies are fine. If the first read brings 100
    // bytes, the next one starts at offset 100. Since nRead never exceeds nWanted here, the offset
    // ends exactly at nTotal.
    nOffset += nRead;
  }
  ZiTraceStep(kFn, L"m_pDeviceContext->GetAPDUKey()->ReadCert");
  *pnCertLen = nTotal;
  return ZI_ERR_OK;
}
