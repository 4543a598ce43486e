// Readers of the templates that applications hand to C_CreateObject,
// C_FindObjectsInit, C_GenerateKeyPair and C_UnwrapKey, and the small lookups
// that turn container records and algorithm ids into the values the token
// layer needs.
//
// A key or certificate object is a view of a token container: its CKA_LABEL
// is the container name and its CKA_ID the name followed by "#1" (signature
// pair) or "#2" (exchange pair); the readers invert that naming.
//
// Common rules: entries are read first to last; a fixed-width value needs a
// non-null pointer and exactly its width (CK_ULONG values sizeof(CK_ULONG),
// CK_BBOOL one byte); the first entry that breaks a rule ends the reader with
// its code and no results are written. Codes are HRESULT-style, cryptoki
// codes as 0x80070000 | CKR value: 0x80070007 bad arguments (a null template
// with entries among them), 0x80070013 a refused value, 0x800700D0 something
// required missing, 0x80070012 an attribute a reader does not accept,
// 0x80070057 a bad argument of a lookup.
#pragma once

#include <zimo/CAPDUContainer.h>
#include <zimo/pkcs11/P11Types.h>

#include <optional>
#include <string>
#include <vector>

// ---------------------------------------------------------------- creation and search

// The value of the first CKA_CLASS entry.
HRESULT GetAttributeTypeFromAttributeList(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_ULONG* pulClassType);
// The first CKA_PRIVATE entry's value; false without one.
HRESULT GetIsPrivateFromAttributeList(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_BBOOL* pbPrivate);

// A data object's creation template.
struct P11DataObjectInfo {
  CK_ULONG ulClass = 0;
  std::vector<BYTE> application;  // at most MAX_APP_NAME_LENGTH bytes
  std::vector<BYTE> label;        // at most MAX_LABEL_LENGTH bytes
  std::vector<BYTE> value;        // at least one byte when present
  bool bHasApplication = false;
  bool bHasLabel = false;
  bool bHasValue = false;
  CK_BBOOL bToken = CK_FALSE;     // a template may only ask for a token object
  CK_BBOOL bPrivate = CK_FALSE;
};
HRESULT GetAttributeValueFromAttributeList(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, P11DataObjectInfo* pInfo);

// The container a key or certificate template designates.
struct P11ContainerInfo {
  CK_ULONG ulClass = 0;
  DWORD dwKeySpec = 0;               // named by the CKA_ID's suffix; 0 when not
  BYTE byToken = 255;                // 255: the template has no CKA_TOKEN
  std::optional<std::string> name;   // from CKA_ID, else CKA_LABEL
};
HRESULT GetContainerInfoFromAttributeList(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, P11ContainerInfo* pInfo);

// Key properties of a creation or search template.
struct P11KeyInfo {
  CK_ULONG ulClass = 0;
  DWORD dwKeySpec = P11_AT_KEYEXCHANGE;
  CK_ULONG ulKeyType = 0;
  CK_ULONG ulBits = 0;
  BYTE byToken = 0;
};
HRESULT GetKeyInfoFromAttributeList(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, P11KeyInfo* pInfo);

// The last CKA_VALUE with a value (a certificate's creation template).
HRESULT GetValueFromAttributeList(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, std::vector<BYTE>* pValue);

// Whether a search template names an attribute only the token holds, so
// public keys or certificates must be exported before matching.
HRESULT CheckNeedExportDataFromAttribute(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_ULONG ulClassType,
                                         bool* pbNeed);

// ---------------------------------------------------------------- lookups

// Device algorithm code of one key pair of a container (key spec 1 or 2).
HRESULT GetAlgType(const ZI_CONTAINER* pContainer, DWORD dwKeySpec, BYTE* pbyAlg);
// Device hash id of a hashing or signing ALG_ID.
HRESULT GetKeyHashType(DWORD dwAlgId, BYTE* pbyHash);
// Key size in bits of a device algorithm code (1, 7, 17).
HRESULT GetKeyBitsLengthFromKeyType(BYTE byAlg, DWORD* pdwBits);
constexpr DWORD CONTAINER_TYPE_SINGLE = 0;
constexpr DWORD CONTAINER_TYPE_DOUBLE = 1;
// Double when both key pairs are there, single with one, E_FAIL with none.
HRESULT GetContainerSingleOrDouble(const ZI_CONTAINER* pContainer, DWORD* pdwKind);

// ---------------------------------------------------------------- key pairs and unwrap

// The key-pair templates of C_GenerateKeyPair and C_UnwrapKey, as a
// standard application writes them: every entry is optional. A CKA_CLASS
// must be the template's own class (else 0x80070013) and CKA_PRIVATE its
// own value (false for the public key, true for the private one; the other
// value 0x800700D1, CKR_TEMPLATE_INCONSISTENT); the key
// type may be left to the mechanism; CKA_ID is any byte string the module
// can keep (ContainerIds.h), and it names the key spec only by a "#1"/"#2"
// suffix. An RSA modulus size other than 1024 or 2048 is
// CKR_KEY_SIZE_RANGE (0x80070162), an SM2 size other than 256 likewise.
// Consistency between the two templates and with the mechanism is the
// caller's to check.
constexpr BYTE P11_TOKEN_ABSENT = 255;  // byToken of a template without CKA_TOKEN

// The public-key template of C_GenerateKeyPair.
struct P11PubKeyTemplateInfo {
  DWORD dwKeySpec = 0;        // from the CKA_ID suffix; 0 when the id names none
  CK_ULONG ulKeyType = 0;     // valid when bHasKeyType
  bool bHasKeyType = false;
  CK_ULONG ulBits = 0;        // 0 when the template gives none
  DWORD dwExponent = 0;       // from a big-endian CKA_PUBLIC_EXPONENT; 0 when the template gives none
  BYTE byToken = P11_TOKEN_ABSENT;
  DWORD dwUsage = 0;          // P11_USAGE_* bits asked true
  DWORD dwUsageOff = 0;       // P11_USAGE_* bits asked false
  std::vector<BYTE> label;
  bool bHasLabel = false;
  std::vector<BYTE> id;       // the CKA_ID bytes
  bool bHasId = false;
  std::string container;      // the container the CKA_ID names
};
HRESULT GetPubKeyInfoFromAttributeList(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, P11PubKeyTemplateInfo* pInfo);

// The private-key template of C_GenerateKeyPair and C_UnwrapKey.
struct P11PriKeyTemplateInfo {
  DWORD dwKeySpec = 0;
  CK_ULONG ulKeyType = 0;
  bool bHasKeyType = false;
  BYTE byToken = P11_TOKEN_ABSENT;
  DWORD dwUsage = 0;
  DWORD dwUsageOff = 0;
  std::vector<BYTE> label;
  bool bHasLabel = false;
  std::vector<BYTE> id;
  bool bHasId = false;
  std::string container;
};
HRESULT GetPriKeyInfoFromAttributeList(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, P11PriKeyTemplateInfo* pInfo);

// The RSA wrapped key of C_UnwrapKey: one DER element whose root has five
// children; the fourth's content is the encrypted symmetric key, the fifth's
// the encrypted private key. E_INVALIDARG, the decoder's -1, E_FAIL for
// another child count, E_OUTOFMEMORY.
HRESULT GetRSAPriKeyInfoFormASN1(const BYTE* pbyWrapped, std::uint32_t nWrappedLen, std::vector<BYTE>* pSymKey,
                                 std::vector<BYTE>* pPriKey);
