// C_GetAttributeValue's read-outs for private keys, public keys, certificates
// and secret keys. Key and certificate objects are views of a token
// container, so their values are derived from the container record, the
// object's key spec and the container's kind; public keys and certificates
// are exported when a value needs them; secret keys answer from their host
// key object. Nothing is kept between calls.
//
// Every entry of the template is answered, as PKCS#11 v2.20 asks:
//   - a value of n bytes: with a null pValue only ulValueLen = n; with room
//     for it the bytes and ulValueLen = n; with too little room ulValueLen =
//     CK_UNAVAILABLE_INFORMATION and CKR_BUFFER_TOO_SMALL;
//   - a type the object does not have: CK_UNAVAILABLE_INFORMATION and
//     CKR_ATTRIBUTE_TYPE_INVALID;
//   - a sensitive value: CK_UNAVAILABLE_INFORMATION and
//     CKR_ATTRIBUTE_SENSITIVE;
// and the read-out goes on with the next entry. The result is S_OK or the
// first of those codes (as 0x80070000 | CKR); a failure to reach the object
// or to export its material stops the read-out with that failure.
#pragma once

#include <zimo/CAPDUContainer.h>
#include <zimo/pkcs11/P11Types.h>

#include <vector>

class SymKeyHandle;

// A public key as the token exports it.
struct P11PublicKey {
  std::vector<BYTE> x;         // SM2: 32 bytes
  std::vector<BYTE> y;         // SM2: 32 bytes
  std::vector<BYTE> modulus;   // RSA: big-endian
  std::vector<BYTE> exponent;  // RSA: big-endian
};

// What the read-outs ask of the slot's token object (the token layer).
class IP11ObjectSource {
 public:
  virtual ~IP11ObjectSource() = default;
  // The key spec of a key or certificate object and a copy of its
  // container's record.
  virtual HRESULT GetObjectInfo(CK_OBJECT_HANDLE hObject, DWORD* pdwKeySpec, ZI_CONTAINER* pContainer) = 0;
  // CONTAINER_TYPE_DOUBLE or CONTAINER_TYPE_SINGLE (TemplateReaders.h).
  virtual HRESULT GetContainerType(CK_OBJECT_HANDLE hObject, DWORD* pdwKind) = 0;
  virtual HRESULT ExportPubKey(CK_OBJECT_HANDLE hObject, P11PublicKey* pKey) = 0;
  // The DER certificate of a certificate object.
  virtual HRESULT ExportCertificate(CK_OBJECT_HANDLE hObject, std::vector<BYTE>* pCert) = 0;
  // The host key object of a secret key; it stays the source's.
  virtual HRESULT GetSymKeyHandle(CK_OBJECT_HANDLE hObject, SymKeyHandle** ppKey) = 0;
};

HRESULT GetPrikeyAttribute(IP11ObjectSource* pToken, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE* pTemplate,
                           CK_ULONG ulCount);
HRESULT GetPubkeyAttribute(IP11ObjectSource* pToken, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE* pTemplate,
                           CK_ULONG ulCount);
HRESULT GetCertificateAttribute(IP11ObjectSource* pToken, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE* pTemplate,
                                CK_ULONG ulCount);
HRESULT GetSymKeyAttribute(IP11ObjectSource* pToken, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE* pTemplate,
                           CK_ULONG ulCount);
