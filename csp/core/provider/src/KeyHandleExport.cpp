// Key handles: the certificate of a token key (read, and written only for
// the key whose public key it carries) and the PUBLICKEYBLOB export.
#include <zimo/csp/KeyHandle.h>

#include <zimo/CSPDeviceHandle.h>
#include <zimo/CSPTrace.h>
#include <zimo/CSPUtil.h>
#include <zimo/DERTree.h>
#include <zimo/ZiDefs.h>
#include <zimo/csp/KeyContainer.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "KeyHandleInternal.h"
#include "ProviderInternal.h"

using zimo::Fail;
using zimo::Pass;
using zimo::csp::ReadContainerName;

namespace {

// DER identifier octets: 0x02 is INTEGER, and 0x30 is SEQUENCE (number 0x10) with the constructed
// bit 0x20 set.
constexpr BYTE kDerInteger = 0x02;
constexpr BYTE kDerSequence = 0x30;
// The value is copied out with memcpy, so on little-endian Windows it lands in the blob as the
// bytes 52 53 41 31.
constexpr DWORD kRsaMagic = 0x31415352;  // "RSA1"

// The token's public half of a container key as the device library gives
// it: the key's algorithm and its bytes.
struct STokenPublicKey {
  // WrapMSPubKeyData picks the blob layout by this value. VerifyPublicKey does not use it and asks
  // GetZimoAlgID instead.
  BYTE byDeviceAlg = 0;
  // Owns the array handed out by the device library and frees it with delete[]. SRecordNumber
  // values point into it, so it has to outlive them.
  std::unique_ptr<BYTE[]> bytes;
  DWORD dwLen = 0;
};

// Reads the public key of one key spec in the named container. SetCertificate uses it to have
// something to compare a certificate with, ExportPublicKey to build a blob.
HRESULT ExportTokenPublicKey(const wchar_t* pszFunction, CDeviceHandle* pDevice, LPCSTR pszContainer, DWORD dwKeySpec,
                             STokenPublicKey* pKey) {
  BYTE* pbyPubKey = nullptr;
  const HRESULT hResult = pDevice->ExportPublicKey(pszContainer, static_cast<BYTE>(dwKeySpec), &pKey->byDeviceAlg,
                                                   &pbyPubKey, &pKey->dwLen);
  // Ownership is taken before the result is looked at, so a buffer returned together with a
  // failure is freed as well.
  pKey->bytes.reset(pbyPubKey);
  if (FAILED(hResult)) return Fail(pszFunction, L"ExportPublicKey", hResult);
  return S_OK;
}

// One number of the device library's RSA record: its bytes (big-endian) and
// their count, checked against the field.
struct SRecordNumber {
  // Points into the record and is not a copy.
  const BYTE* pbData;
  DWORD dwLen;
};

// Each number sits in a fixed field of CSP_RSA_RECORD_FIELD bytes, filled from the field's start,
// with a DWORD byte count right behind the field. dwOffset is where the field begins.
bool ReadRecordNumber(const BYTE* pbRecord, DWORD dwRecordLen, DWORD dwOffset, SRecordNumber* pNumber) {
  // Requires the whole field and its count to lie inside the record. With the limit on dwLen
  // below, this keeps later reads through pbData within the record.
  if (dwRecordLen < dwOffset + CSP_RSA_RECORD_FIELD + sizeof(DWORD)) return false;
  DWORD dwLen = 0;
  // memcpy reads the count in host byte order without needing the record to be aligned.
  std::memcpy(&dwLen, pbRecord + dwOffset + CSP_RSA_RECORD_FIELD, sizeof(DWORD));
  // An empty number is refused, so callers never see a modulus or exponent of length 0.
  if (dwLen == 0 || dwLen > CSP_RSA_RECORD_FIELD) return false;
  *pNumber = {pbRecord + dwOffset, dwLen};
  return true;
}

// The public exponent as a 32-bit value: the record holds it big-endian,
// like the modulus; an exponent wider than 32 bits does not fit a blob.
bool ExponentValue(const SRecordNumber& exponent, DWORD* pdwValue) {
  // Shifts the bytes in from the most significant one: 01 00 01 gives 0x01, 0x0100, then 0x010001,
  // which is 65537.
  DWORD dwValue = 0;
  for (DWORD i = 0; i < exponent.dwLen; ++i) {
    // Tested before the shift, because a nonzero top byte would be pushed out and lost. Leading
    // zeros do no harm: 00 00 01 00 01 passes, while 01 00 00 00 01 fails at its fifth byte.
    if ((dwValue >> 24) != 0) return false;
    dwValue = (dwValue << 8) | exponent.pbData[i];
  }
  if (dwValue == 0) return false;
  *pdwValue = dwValue;
  return true;
}

// A new[] buffer with the caller's ownership.
struct SNewBuffer {
  std::unique_ptr<BYTE[]> data;
  DWORD dwLen = 0;
};

}  // namespace

// ---------------------------------------------------------------- certificates

HRESULT CKeyHandle::GetCertificate(BYTE* pbData, DWORD* pdwDataLen) {
  // Follows the CryptoAPI size convention: a null pbData asks only for the length, which is
  // returned in *pdwDataLen. The certificate is read from the token in both cases, since its
  // length is not known otherwise.
  static constexpr wchar_t kFn[] = L"CKeyHandle::GetCertificate";
  CSPTraceHelper scope(kFn);
  if (m_dwKeySpec != AT_KEYEXCHANGE && m_dwKeySpec != AT_SIGNATURE) {
    return Fail(kFn, L"Check Key spec", NTE_NOT_SUPPORTED);
  }
  CDeviceHandle* pDevice = GetDeviceHandle();
  if (pDevice == nullptr) return Fail(kFn, L"Check device handle", MissingTokenResult(m_pOwner));
  // A named object, so it lives until the function returns and spans the token calls below. Its
  // Check result has to be tested before the container is used.
  const CContainerOperation operation(m_pOwner, m_dwKeySpec, this);
  HRESULT hResult = operation.Check(kFn, NTE_BAD_KEYSET);
  if (FAILED(hResult)) return hResult;
  char szContainer[CSP_CONTAINER_NAME_CAPACITY];
  hResult = ReadContainerName(kFn, m_pOwner, szContainer);
  if (FAILED(hResult)) return hResult;
  BYTE* pbyCert = nullptr;
  DWORD dwCertLen = 0;
  hResult = pDevice->ExportCertificate(szContainer, static_cast<BYTE>(m_dwKeySpec), &pbyCert, &dwCertLen);
  // Wrapped before the result check so that every return path below frees the buffer.
  std::unique_ptr<BYTE[]> cert(pbyCert);
  if (FAILED(hResult)) return Fail(kFn, L"ExportCertificate", hResult);
  if (pbData != nullptr) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Certificate data:");
    TraceHexDump(cert.get(), dwCertLen);
    // The caller's buffer is left untouched when it is too small; ShortBuffer gets the needed
    // length and the caller's count to report.
    if (*pdwDataLen < dwCertLen) return zimo::csp::ShortBuffer(kFn, L"Check buffer size", dwCertLen, pdwDataLen);
    std::memcpy(pbData, cert.get(), dwCertLen);
  }
  *pdwDataLen = dwCertLen;
  return S_OK;
}

// Computes the full length of a certificate from its outer DER header. Only the form 30 82 hi lo
// is accepted, a SEQUENCE with a two-byte length. For 30 82 03 10 the result is 4 + 0x310 = 788.
// It reads four bytes without knowing the buffer's size, so the caller must guarantee them.
HRESULT CKeyHandle::GetCertificateSize(const BYTE* pbCert, DWORD* pdwSize) {
  static constexpr wchar_t kFn[] = L"CKeyHandle::GetCertificateSize";
  if (pbCert[0] != 0x30 || pbCert[1] != 0x82) return Fail(kFn, L"Check certificate data header", NTE_BAD_DATA);
  *pdwSize = 4 + ((static_cast<DWORD>(pbCert[2]) << 8) | pbCert[3]);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Certificate data size: %d", static_cast<int>(*pdwSize));
  return S_OK;
}

// Stores a certificate next to its key. The token's own public key is read first and compared with
// the one in the certificate, and ImportCertificate runs only after that comparison succeeds.
HRESULT CKeyHandle::SetCertificate(const BYTE* pbData, DWORD cbData) {
  static constexpr wchar_t kFn[] = L"CKeyHandle::SetCertificate";
  CSPTraceHelper scope(kFn);
  // The minimum of four bytes is what GetCertificateSize relies on when it reads the header.
  if (pbData == nullptr || cbData < 4) return Fail(kFn, L"Check certificate data header", NTE_BAD_DATA);
  if (m_dwKeySpec != AT_KEYEXCHANGE && m_dwKeySpec != AT_SIGNATURE) {
    return Fail(kFn, L"Check key spec", NTE_NOT_SUPPORTED);
  }
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Container object: %p", static_cast<void*>(m_pOwner));
  CDeviceHandle* pDevice = GetDeviceHandle();
  if (pDevice == nullptr) return Fail(kFn, L"Check device handle", MissingTokenResult(m_pOwner));
  const CContainerOperation operation(m_pOwner, m_dwKeySpec, this);
  HRESULT hResult = operation.Check(kFn, NTE_BAD_KEYSET);
  if (FAILED(hResult)) return hResult;
  char szContainer[CSP_CONTAINER_NAME_CAPACITY];
  hResult = ReadContainerName(kFn, m_pOwner, szContainer);
  if (FAILED(hResult)) return hResult;
  STokenPublicKey pubKey;
  // Uses the same container and key spec as the import below, so the key compared is the one the
  // certificate will be stored with.
  hResult = ExportTokenPublicKey(kFn, pDevice, szContainer, m_dwKeySpec, &pubKey);
  if (FAILED(hResult)) return hResult;
  DWORD dwCertLen = 0;
  // From here on the length in the header counts, not cbData: bytes after the certificate's end
  // are accepted but neither parsed nor written.
  hResult = GetCertificateSize(pbData, &dwCertLen);
  if (FAILED(hResult)) return Fail(kFn, L"GetCertificateSize", hResult);
  // The header's length is a claim: the dump, the parse and the token write
  // below read exactly dwCertLen bytes, never more than the caller has.
  if (dwCertLen > cbData) return Fail(kFn, L"Check certificate length", NTE_BAD_DATA);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Certificate data to import:");
  TraceHexDump(pbData, dwCertLen);
  hResult = VerifyPublicKey(pbData, dwCertLen, pubKey.bytes.get(), pubKey.dwLen);
  if (FAILED(hResult)) return Fail(kFn, L"VerifyPublicKey", hResult);
  Pass(kFn, L"VerifyPublicKey");
  hResult = pDevice->ImportCertificate(szContainer, static_cast<BYTE>(m_dwKeySpec), pbData, dwCertLen,
                                       m_pOwner->IsSilent());
  if (FAILED(hResult)) return Fail(kFn, L"ImportCertificate", hResult);
  return S_OK;
}

// Brings both keys to one form and compares the bytes. "Outer" is the key taken from the
// certificate; "inner" is the token's key, re-encoded by WrapX509PubKeyData the way a certificate
// carries it.
HRESULT CKeyHandle::VerifyPublicKey(const BYTE* pbCert, DWORD dwCertLen, const BYTE* pbPubKey, DWORD dwPubKeyLen) {
  static constexpr wchar_t kFn[] = L"CKeyHandle::VerifyPublicKey";
  CSPTraceHelper scope(kFn);
  // The algorithm comes from this handle and decides how the token's bytes are read; 0 means there
  // is none to use.
  const BYTE byDeviceAlg = GetZimoAlgID();
  if (byDeviceAlg == 0) return Fail(kFn, L"GetZimoAlgID", NTE_BAD_ALGID);
  BYTE* pbyOuter = nullptr;
  DWORD dwOuterLen = 0;
  HRESULT hResult = GetPubKeyFromCert(pbCert, dwCertLen, &pbyOuter, &dwOuterLen);
  std::unique_ptr<BYTE[]> outer(pbyOuter);
  if (FAILED(hResult)) return Fail(kFn, L"GetPubKeyFromCert", hResult);
  BYTE* pbyInner = nullptr;
  DWORD dwInnerLen = 0;
  hResult = WrapX509PubKeyData(byDeviceAlg, pbPubKey, dwPubKeyLen, &pbyInner, &dwInnerLen);
  std::unique_ptr<BYTE[]> inner(pbyInner);
  if (FAILED(hResult)) return Fail(kFn, L"WrapX509PubKeyData", hResult);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Outer key size: 0x%X. Inner key size: 0x%X",
                 static_cast<unsigned>(dwOuterLen), static_cast<unsigned>(dwInnerLen));
  // The lengths must be equal before memcmp, which reads dwInnerLen bytes from both buffers. An
  // empty key is refused too, as comparing zero bytes would report a match.
  if (dwOuterLen == 0 || dwOuterLen != dwInnerLen) return Fail(kFn, L"Check public key size", NTE_BAD_DATA);
  if (std::memcmp(outer.get(), inner.get(), dwInnerLen) != 0) {
    return Fail(kFn, L"Check public key data", NTE_BAD_DATA);
  }
  return S_OK;
}

// Lets CryptoAPI parse the certificate and returns a copy of its subject public key bits. On
// success the caller owns *ppbKey and must free it with delete[]; on failure the outputs give it
// nothing to free.
HRESULT CKeyHandle::GetPubKeyFromCert(const BYTE* pbCert, DWORD dwCertLen, BYTE** ppbKey, DWORD* pdwKeyLen) {
  static constexpr wchar_t kFn[] = L"CKeyHandle::GetPubKeyFromCert";
  CSPTraceHelper scope(kFn);
  if (pbCert == nullptr || dwCertLen == 0) return Fail(kFn, L"Check parameter", E_INVALIDARG);
  PCCERT_CONTEXT pContext =
      CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, pbCert, dwCertLen);
  if (pContext == nullptr) return Fail(kFn, L"CertCreateCertificateContext", CSPFoldLastError());
  // Refers to memory inside the context, so the bytes must be copied before
  // CertFreeCertificateContext.
  const CRYPT_BIT_BLOB& bits = pContext->pCertInfo->SubjectPublicKeyInfo.PublicKey;
  // At least one byte is allocated, so an empty key still yields a valid pointer with length 0,
  // which VerifyPublicKey then refuses.
  std::unique_ptr<BYTE[]> key(new (std::nothrow) BYTE[bits.cbData == 0 ? 1 : bits.cbData]);
  if (!key) {
    // The context is not held by a smart pointer, so each return after its creation has to free it
    // by hand.
    CertFreeCertificateContext(pContext);
    return Fail(kFn, L"Allocate buffer", E_OUTOFMEMORY);
  }
  if (bits.cbData != 0) std::memcpy(key.get(), bits.pbData, bits.cbData);
  *pdwKeyLen = bits.cbData;
  CertFreeCertificateContext(pContext);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Public key in certificate:");
  TraceHexDump(key.get(), *pdwKeyLen);
  *ppbKey = key.release();
  return S_OK;
}

HRESULT CKeyHandle::WrapX509PubKeyData(BYTE byDeviceAlg, const BYTE* pbPubKey, DWORD dwPubKeyLen, BYTE** ppbOut,
                                       DWORD* pdwOutLen) {
  // Builds the content of a certificate's public key BIT STRING: an uncompressed point for SM2,
  // otherwise a SEQUENCE of modulus and exponent. The caller owns *ppbOut, a new[] array.
  static constexpr wchar_t kFn[] = L"CKeyHandle::WrapX509PubKeyData";
  CSPTraceHelper scope(kFn);
  if (byDeviceAlg == ZI_ALG_SM2) {
    // Longer input is accepted, but only the first two coordinates, X then Y, are used.
    if (dwPubKeyLen < 2 * CSP_SM2_COORDINATE) return Fail(kFn, L"Check public key size", NTE_BAD_DATA);
    constexpr DWORD kPointLen = 1 + 2 * CSP_SM2_COORDINATE;
    std::unique_ptr<BYTE[]> point(new (std::nothrow) BYTE[kPointLen]);
    if (!point) return Fail(kFn, L"Allocate buffer", E_OUTOFMEMORY);
    // Marks an uncompressed point: 04, then X and Y in big-endian order, 65 bytes in all for
    // 32-byte coordinates.
    point[0] = 0x04;
    std::memcpy(point.get() + 1, pbPubKey, 2 * CSP_SM2_COORDINATE);
    *ppbOut = point.release();
    *pdwOutLen = kPointLen;
    return S_OK;
  }
  // Any algorithm other than SM2 is read as an RSA record.
  SRecordNumber modulus{};
  SRecordNumber exponent{};
  if (!ReadRecordNumber(pbPubKey, dwPubKeyLen, CSP_RSA_RECORD_MODULUS, &modulus) ||
      !ReadRecordNumber(pbPubKey, dwPubKeyLen, CSP_RSA_RECORD_EXPONENT, &exponent)) {
    return Fail(kFn, L"Check public key size", NTE_BAD_DATA);
  }
  DWORD dwN = 0;
  DWORD dwE = 0;
  // With a null output the encoder only reports the size. dwN and dwE are sizes of whole elements,
  // header included, and fix the layout of the buffer below.
  HRESULT hResult = EncodeDERElement(kDerInteger, modulus.pbData, modulus.dwLen, nullptr, 0, &dwN);
  if (SUCCEEDED(hResult)) hResult = EncodeDERElement(kDerInteger, exponent.pbData, exponent.dwLen, nullptr, 0, &dwE);
  if (FAILED(hResult)) return Fail(kFn, L"EncodeDERElement", hResult);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"N ASN.1 data size: %d", static_cast<int>(dwN));
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"E ASN.1 data size: %d", static_cast<int>(dwE));
  // The SEQUENCE is built in place: its contents first, behind room for
  // the longest header, then the header in front of them.
  constexpr DWORD kHeaderRoom = 4;
  // Four header bytes (30 82 hi lo) are enough for contents up to 65535 bytes.
  const DWORD dwCapacity = kHeaderRoom + dwN + dwE;
  std::unique_ptr<BYTE[]> out(new (std::nothrow) BYTE[dwCapacity]);
  if (!out) return Fail(kFn, L"Allocate buffer", E_OUTOFMEMORY);
  BYTE* pbContent = out.get() + kHeaderRoom;
  DWORD dwWritten = 0;
  // The modulus comes first and the exponent directly behind it at dwN, so the two form one
  // unbroken run as the SEQUENCE's content.
  hResult = EncodeDERElement(kDerInteger, modulus.pbData, modulus.dwLen, pbContent, dwN, &dwWritten);
  if (SUCCEEDED(hResult)) {
    hResult = EncodeDERElement(kDerInteger, exponent.pbData, exponent.dwLen, pbContent + dwN, dwE, &dwWritten);
  }
  DWORD dwSeq = 0;
  if (SUCCEEDED(hResult)) hResult = EncodeDERElement(kDerSequence, pbContent, dwN + dwE, nullptr, 0, &dwSeq);
  // The size test also protects the subtraction below: a header longer than kHeaderRoom would make
  // dwCapacity - dwSeq wrap around.
  if (FAILED(hResult) || dwSeq > dwCapacity) return Fail(kFn, L"EncodeDERElement", FAILED(hResult) ? hResult : NTE_BAD_DATA);
  // Aligns the SEQUENCE with the buffer's end, so its content falls exactly where it already lies.
  // With dwN 132 and dwE 5 the content is 137 bytes and the header 30 81 89, so dwSeq is 140,
  // dwCapacity 141, and pbSeq is out + 1.
  BYTE* pbSeq = out.get() + (dwCapacity - dwSeq);
  hResult = EncodeDERElement(kDerSequence, pbContent, dwN + dwE, pbSeq, dwSeq, &dwWritten);
  if (FAILED(hResult)) return Fail(kFn, L"EncodeDERElement", hResult);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Public key ASN.1 data size: %d", static_cast<int>(dwSeq));
  // The SEQUENCE may start behind the allocation's first byte, and a pointer into the middle could
  // not be given to delete[]. It is therefore copied to an array of its own.
  std::unique_ptr<BYTE[]> result(new (std::nothrow) BYTE[dwSeq]);
  if (!result) return Fail(kFn, L"Allocate buffer", E_OUTOFMEMORY);
  std::memcpy(result.get(), pbSeq, dwSeq);
  *ppbOut = result.release();
  *pdwOutLen = dwSeq;
  return S_OK;
}

// ---------------------------------------------------------------- export

HRESULT CKeyHandle::ExportKey(CKeyHandle* pPubKey, DWORD dwBlobType, DWORD, BYTE* pbData, DWORD* pdwDataLen) {
  static constexpr wchar_t kFn[] = L"CKeyHandle::ExportKey";
  CSPTraceHelper scope(kFn);
  // A token key pair's private half never leaves the token: the key is
  // not exportable, which CryptoAPI answers with NTE_BAD_KEY_STATE.
  if (dwBlobType == PRIVATEKEYBLOB && !IsSessionKey() && !IsHostPublicKey()) {
    return Fail(kFn, L"Check exportable", NTE_BAD_KEY_STATE);
  }
  // A PRIVATEKEYBLOB request for a session key or a host public key also ends here, with
  // NTE_NOT_SUPPORTED instead of NTE_BAD_KEY_STATE.
  if (dwBlobType != PUBLICKEYBLOB) return Fail(kFn, L"Not supported parameter", NTE_NOT_SUPPORTED);
  const HRESULT hResult = ExportPublicKey(pPubKey, pbData, pdwDataLen);
  if (FAILED(hResult)) return Fail(kFn, L"ExportPublicKey", hResult);
  Pass(kFn, L"ExportPublicKey");
  return S_OK;
}

// Serves two kinds of key: a host public key is answered from memory, a container key is read from
// the token and converted by WrapMSPubKeyData. In both cases a null pbData asks for the size
// alone.
HRESULT CKeyHandle::ExportPublicKey(CKeyHandle* pPubKey, BYTE* pbData, DWORD* pdwDataLen) {
  static constexpr wchar_t kFn[] = L"CKeyHandle::ExportPublicKey";
  CSPTraceHelper scope(kFn);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Key spec: 0x%08x", m_dwKeySpec);
  // Tested before the key spec and the device handle, so this branch works without a token.
  if (IsHostPublicKey()) {
    // Another party's key goes out as it came in, byte for byte.
    if (pPubKey != nullptr) return Fail(kFn, L"Check PubKey", NTE_NOT_SUPPORTED);
    const DWORD dwSize = static_cast<DWORD>(m_hostPublicKey.size());
    if (pbData != nullptr) {
      if (*pdwDataLen < dwSize) return zimo::csp::ShortBuffer(kFn, L"Check buffer size", dwSize, pdwDataLen);
      std::memcpy(pbData, m_hostPublicKey.data(), dwSize);
    }
    *pdwDataLen = dwSize;
    return S_OK;
  }
  if (m_dwKeySpec != AT_KEYEXCHANGE && m_dwKeySpec != AT_SIGNATURE) {
    return Fail(kFn, L"Check key spec", NTE_NOT_SUPPORTED);
  }
  // A PUBLICKEYBLOB is not encrypted, so an export key has no role here and is refused.
  if (pPubKey != nullptr) return Fail(kFn, L"Check PubKey", NTE_NOT_SUPPORTED);
  CDeviceHandle* pDevice = GetDeviceHandle();
  if (pDevice == nullptr) return Fail(kFn, L"Check device handle", MissingTokenResult(m_pOwner));
  const CContainerOperation operation(m_pOwner, m_dwKeySpec, this);
  HRESULT hResult = operation.Check(kFn, NTE_BAD_KEYSET);
  if (FAILED(hResult)) return hResult;
  char szContainer[CSP_CONTAINER_NAME_CAPACITY];
  hResult = ReadContainerName(kFn, m_pOwner, szContainer);
  if (FAILED(hResult)) return hResult;
  STokenPublicKey pubKey;
  hResult = ExportTokenPublicKey(kFn, pDevice, szContainer, m_dwKeySpec, &pubKey);
  if (FAILED(hResult)) return hResult;
  // Null and short buffers are handled inside the call, which is why pbData is passed on
  // unchecked.
  hResult = WrapMSPubKeyData(pubKey.byDeviceAlg, pubKey.bytes.get(), pubKey.dwLen, pbData, pdwDataLen);
  if (FAILED(hResult)) return Fail(kFn, L"WrapMSPubKeyData", hResult);
  return S_OK;
}

HRESULT CKeyHandle::WrapMSPubKeyData(BYTE byDeviceAlg, const BYTE* pbPubKey, DWORD dwPubKeyLen, BYTE* pbData,
                                     DWORD* pdwDataLen) {
  static constexpr wchar_t kFn[] = L"CKeyHandle::WrapMSPubKeyData";
  CSPTraceHelper scope(kFn);
  // Starts with the 8-byte BLOBHEADER: type, version, two reserved bytes, then the algorithm at
  // offset 4. The remaining bytes are filled in for RSA only.
  BYTE rgbHeader[CSP_RSA_PUBLICKEYBLOB_HEADER] = {PUBLICKEYBLOB, CUR_BLOB_VERSION, 0, 0};
  const DWORD dwAlgId = m_algId;
  std::memcpy(rgbHeader + 4, &dwAlgId, sizeof(DWORD));

  // The layout follows the algorithm the token reported along with the key.
  const bool bSm2 = byDeviceAlg == ZI_ALG_SM2;
  SRecordNumber modulus{};
  DWORD dwExponent = 0;
  DWORD dwSize = 0;
  if (bSm2) {
    if (dwPubKeyLen < 2 * CSP_SM2_COORDINATE) return Fail(kFn, L"Check public key size", NTE_BAD_DATA);
    dwSize = CSP_SM2_PUBLICKEYBLOB_SIZE;
  } else {
    SRecordNumber exponent{};
    if (!ReadRecordNumber(pbPubKey, dwPubKeyLen, CSP_RSA_RECORD_MODULUS, &modulus) ||
        !ReadRecordNumber(pbPubKey, dwPubKeyLen, CSP_RSA_RECORD_EXPONENT, &exponent) ||
        !ExponentValue(exponent, &dwExponent)) {
      return Fail(kFn, L"Check public key size", NTE_BAD_DATA);
    }
    // The blob grows with the modulus: a 256-byte modulus adds 256 bytes to the fixed header.
    dwSize = CSP_RSA_PUBLICKEYBLOB_HEADER + modulus.dwLen;
  }
  // Answered only after the key has been checked, so a malformed record fails the size query as
  // well as the export.
  if (pbData == nullptr) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Microsoft public key data size: %d", static_cast<int>(dwSize));
    *pdwDataLen = dwSize;
    return S_OK;
  }
  if (*pdwDataLen < dwSize) return zimo::csp::ShortBuffer(kFn, L"Check buffer size", dwSize, pdwDataLen);

  // Supplies the zero bytes behind X and Y in the SM2 layout, which are not written separately.
  std::memset(pbData, 0, dwSize);
  if (bSm2) {
    // SM2 shares only the BLOBHEADER with RSA. The bit length follows at offset 8, with no magic
    // value or exponent.
    std::memcpy(pbData, rgbHeader, 8);
    const DWORD dwBits = 256;
    std::memcpy(pbData + 8, &dwBits, sizeof(DWORD));
    // X and Y, each reversed and followed by 32 zero bytes.
    BYTE* pbX = pbData + 12;
    // Each coordinate has a slot of 64 bytes: X fills 12 to 43, zeros follow to 75, and Y begins
    // at 76.
    BYTE* pbY = pbX + 2 * CSP_SM2_COORDINATE;
    // The token gives the coordinates big-endian and the blob holds them little-endian, hence the
    // reversal of each one on its own.
    std::reverse_copy(pbPubKey, pbPubKey + CSP_SM2_COORDINATE, pbX);
    std::reverse_copy(pbPubKey + CSP_SM2_COORDINATE, pbPubKey + 2 * CSP_SM2_COORDINATE, pbY);
  } else {
    // Derived from the byte count in the record: 128 bytes give 1024 bits.
    const DWORD dwBits = modulus.dwLen * 8;
    // The RSAPUBKEY part: magic at 8, bit length at 12, exponent at 16, all in host byte order.
    std::memcpy(rgbHeader + 8, &kRsaMagic, sizeof(DWORD));
    std::memcpy(rgbHeader + 12, &dwBits, sizeof(DWORD));
    std::memcpy(rgbHeader + 16, &dwExponent, sizeof(DWORD));
    std::memcpy(pbData, rgbHeader, CSP_RSA_PUBLICKEYBLOB_HEADER);
    // The blob wants the modulus least significant byte first, the opposite of the record.
    std::reverse_copy(modulus.pbData, modulus.pbData + modulus.dwLen, pbData + CSP_RSA_PUBLICKEYBLOB_HEADER);
  }
  *pdwDataLen = dwSize;
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Microsoft public key data:");
  TraceHexDump(pbData, dwSize);
  return S_OK;
}
