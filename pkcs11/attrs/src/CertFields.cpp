/*
 * Pulls one field out of an encoded certificate: the whole encoding, the issuer or subject name as
 * encoded, or the serial number as a DER INTEGER. GetAttrFromCert parses the bytes into a Windows
 * certificate context on each call, and a smart pointer frees that context on every way out. Names
 * and serial are copied into the caller's vector because they point into the context.
 */
#include <zimo/CSPTrace.h>
#include <zimo/pkcs11/CertFields.h>

#include <wincrypt.h>

#include <algorithm>
#include <memory>
#include <new>

namespace {

struct CCertContextDeleter {
  void operator()(PCCERT_CONTEXT pCtx) const noexcept { CertFreeCertificateContext(pCtx); }
};
using CertContextPtr = std::unique_ptr<const CERT_CONTEXT, CCertContextDeleter>;

// DER INTEGER of a serial number that the certificate context keeps least
// significant byte first (its encoded content octets, reversed).
std::vector<BYTE> SerialInteger(const CRYPT_INTEGER_BLOB& serial) {
  // Bytes 34 12 in the context come out as 02 02 12 34.
  std::vector<BYTE> content(serial.pbData, serial.pbData + serial.cbData);
  std::reverse(content.begin(), content.end());
  // A DER INTEGER needs at least one content octet, so an empty serial becomes 02 01 00.
  if (content.empty()) content.assign(1, 0);
  std::vector<BYTE> out{0x02};
  const std::size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<BYTE>(n));
  } else {
    // Long form: the length's octets are collected lowest first and written highest first, so 300
    // gives 82 01 2C.
    BYTE rgbLen[sizeof(std::size_t)] = {};
    int nLenBytes = 0;
    for (std::size_t v = n; v != 0; v >>= 8) rgbLen[nLenBytes++] = static_cast<BYTE>(v);
    out.push_back(static_cast<BYTE>(0x80 | nLenBytes));
    while (nLenBytes > 0) out.push_back(rgbLen[--nLenBytes]);
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

}  // namespace

HRESULT GetAttrFromCert(CK_ATTRIBUTE_TYPE type, const BYTE* pbyCert, DWORD dwCertLen, std::vector<BYTE>* pValue) {
  static const wchar_t* const kFn = L"GetAttrFromCert";
  if (pbyCert == nullptr || dwCertLen == 0 || pValue == nullptr) {
    return zimo::Fail(kFn, L"Check arguments", P11Hr(CKR_ARGUMENTS_BAD));
  }
  const CertContextPtr pCtx(CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, pbyCert, dwCertLen));
  if (!pCtx) {
    // Must be read before another Windows call can replace it; a zero code must not be passed on
    // as success.
    const DWORD dwError = GetLastError();
    const HRESULT hr = dwError == 0 ? P11_E_FAIL : P11Fold(static_cast<HRESULT>(dwError));
    return zimo::Fail(kFn, L"NULL==pCtx", hr);
  }
  try {
    switch (type) {
      case CKA_VALUE:
        pValue->assign(pbyCert, pbyCert + dwCertLen);
        break;
      case CKA_ISSUER: {
        const CERT_NAME_BLOB& name = pCtx->pCertInfo->Issuer;
        pValue->assign(name.pbData, name.pbData + name.cbData);
        break;
      }
      case CKA_SUBJECT: {
        const CERT_NAME_BLOB& name = pCtx->pCertInfo->Subject;
        pValue->assign(name.pbData, name.pbData + name.cbData);
        break;
      }
      case CKA_SERIAL_NUMBER:
        *pValue = SerialInteger(pCtx->pCertInfo->SerialNumber);
        break;
      default:
        return zimo::Fail(kFn, L"Invalid type(only issuer, subject, serial number)", P11Hr(CKR_ATTRIBUTE_TYPE_INVALID));
    }
  } catch (const std::bad_alloc&) {
    return zimo::Fail(kFn, L"!pbTmp", E_OUTOFMEMORY);
  }
  zimo::Pass(kFn, L"Get attribute from certificate");
  return S_OK;
}
