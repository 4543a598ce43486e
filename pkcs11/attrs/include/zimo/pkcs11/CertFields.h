// One field of an encoded X.509 certificate, through the platform's
// certificate functions, in the form PKCS#11 clients match certificates and
// keys by: CKA_VALUE the DER certificate, CKA_ISSUER and CKA_SUBJECT the DER
// Names, CKA_SERIAL_NUMBER the DER INTEGER.
#pragma once

#include <zimo/pkcs11/P11Types.h>

#include <vector>

// S_OK; 0x80070007 for null or empty input or a null result; 0x80070012 for
// any other type; the platform's error (folded) when the bytes are no
// certificate; E_OUTOFMEMORY.
HRESULT GetAttrFromCert(CK_ATTRIBUTE_TYPE type, const BYTE* pbyCert, DWORD dwCertLen, std::vector<BYTE>* pValue);
