// Session objects (CKA_TOKEN false) of one slot's session set: data
// objects, public keys and secret keys that live in the module's memory
// and never reach the token. Every session of the set sees them (a
// private one only while the user is logged in); each belongs to the
// session that made it and goes when that session closes, when all the
// slot's sessions close, when the token goes and at C_Finalize.
//
// Their attributes follow the rows of ObjectAttributes.h: a creation
// template names only attributes of its class (CKR_ATTRIBUTE_TYPE_INVALID
// otherwise), the rows' defaults fill in the rest, and C_GetAttributeValue
// and C_FindObjects read the same values. Key pairs are the token's: a
// private key cannot be a session object (the token makes and keeps every
// private key).
//
// Handles are slot << 24 | 0x00800000 | number: a token object's handle
// never has bit 23 set (its class field holds 0 to 4), so the two never
// meet. Numbers come from the slot id's numbering (SObjectNumbering), so
// neither this set nor one made after it for another token in the slot
// hands out a number again (until they go round past 0x7FFFFF).
#pragma once

#include <zimo/pkcs11/AttributeReadout.h>
#include <zimo/pkcs11/ObjectAttributes.h>
#include <zimo/pkcs11/P11Types.h>
#include <zimo/pkcs11/SoftKeys.h>
#include <zimo/pkcs11/ops/CryptoToken.h>

#include <map>
#include <memory>
#include <vector>

namespace zimo::p11 {

constexpr CK_OBJECT_HANDLE kSessionObjectBit = 0x00800000u;
constexpr bool IsSessionObjectHandle(CK_OBJECT_HANDLE hObject) { return (hObject & kSessionObjectBit) != 0; }
// The token's private and secret keys are private objects: while the user
// is not logged in (after C_Logout too) their handles name nothing, so that
// no call reaches the token's PIN road on an application's behalf.
constexpr bool IsPrivateTokenClass(CK_OBJECT_CLASS ulClass) {
  return ulClass == CKO_PRIVATE_KEY || ulClass == CKO_SECRET_KEY;
}

struct SSessionObject {
  CK_ULONG ulOwner = 0;  // the session ID that made it
  CK_OBJECT_CLASS ulClass = 0;
  CK_KEY_TYPE ulKeyType = kAnyKeyType;
  // Every attribute of the object's rows but its secret parts.
  std::map<CK_ATTRIBUTE_TYPE, std::vector<BYTE>> values;
  std::unique_ptr<SymKeyHandle> pSecret;  // a secret key's host key

  bool Flag(CK_ATTRIBUTE_TYPE type) const;
  // The P11_USAGE_* bits of a key's CKA_ENCRYPT, CKA_DECRYPT, CKA_SIGN,
  // CKA_VERIFY, CKA_WRAP and CKA_UNWRAP.
  DWORD Usage() const;
  // A public key's material.
  P11PublicKey PublicKey() const;
};

struct SObjectNumbering;

class CSessionObjectStore {
 public:
  // pNumbering: where the numbers come from (not owned).
  CSessionObjectStore(CK_SLOT_ID ulSlotID, SObjectNumbering* pNumbering)
      : m_ulSlotID(ulSlotID), m_pNumbering(pNumbering) {}

  // C_CreateObject of a session object by session ulOwner. A private
  // object needs the user logged in (CKR_USER_NOT_LOGGED_IN).
  HRESULT Create(CK_ULONG ulOwner, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, bool bUserLoggedIn,
                 CK_OBJECT_HANDLE* phObject);
  // The object of a handle the caller may see, or null.
  SSessionObject* Find(CK_OBJECT_HANDLE hObject, bool bUserLoggedIn);
  HRESULT Destroy(CK_OBJECT_HANDLE hObject, bool bUserLoggedIn);
  // Every entry answered by the standard's rules (AttributeAnswer.h).
  HRESULT GetAttributes(CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, bool bUserLoggedIn);
  // The whole template is checked before anything changes.
  HRESULT SetAttributes(CK_OBJECT_HANDLE hObject, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                        bool bUserLoggedIn);
  // The objects the caller may see whose attributes equal every entry.
  std::vector<CK_OBJECT_HANDLE> Match(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, bool bUserLoggedIn) const;
  // The objects of a session that closed.
  void DropSession(CK_ULONG ulOwner);
  void Clear() { m_objects.clear(); }
  std::size_t Count() const { return m_objects.size(); }

 private:
  CK_SLOT_ID m_ulSlotID;
  SObjectNumbering* m_pNumbering;
  std::map<CK_OBJECT_HANDLE, SSessionObject> m_objects;
};

// The key objects the session operations work on: the session's own keys
// (secret keys, and public keys that verify and encipher on the host),
// then the token's.
class CSessionKeySource final : public ops::IP11CryptoToken {
 public:
  CSessionKeySource(CSessionObjectStore* pStore, bool bUserLoggedIn, ops::IP11CryptoToken* pToken)
      : m_pStore(pStore), m_bUserLoggedIn(bUserLoggedIn), m_pToken(pToken) {}

  bool IsObjectHandleIDValid(CK_OBJECT_HANDLE hObject, CK_OBJECT_CLASS* pulClass, DWORD* pdwSpec) override;
  HRESULT GetKeyObjectType(CK_OBJECT_HANDLE hKey, DWORD* pdwType) override;
  HRESULT GetContainerType(CK_OBJECT_HANDLE hKey, DWORD* pdwKind) override;
  HRESULT GetContainerName(CK_OBJECT_HANDLE hKey, std::string* pName, DWORD* pdwSpec) override;
  HRESULT GetSymKeyHandle(CK_OBJECT_HANDLE hKey, SymKeyHandle** ppKey) override;
  HRESULT GetKeyUsage(CK_OBJECT_HANDLE hKey, DWORD* pdwUsage) override;
  HRESULT ExportPubKey(CK_OBJECT_HANDLE hKey, P11PublicKey* pKey) override;
  HRESULT PubKeyEncrypt(CK_OBJECT_HANDLE hKey, CK_MECHANISM_TYPE ulMechanism, std::span<const BYTE> plain,
                        std::vector<BYTE>* pCipher) override;
  HRESULT PriKeyDecrypt(CK_OBJECT_HANDLE hKey, std::span<const BYTE> cipher, CSecureBuffer* pPlain) override;
  HRESULT PriKeySignHash(const char* pszContainerName, DWORD dwKeySpec, DWORD dwAlgId, std::span<const BYTE> digest,
                         std::vector<BYTE>* pSignature) override;
  HRESULT PriKeySignData(CK_OBJECT_HANDLE hKey, DWORD dwAlgId, std::span<const BYTE> data,
                         std::vector<BYTE>* pSignature) override;
  HRESULT PubKeyVerify(CK_OBJECT_HANDLE hKey, DWORD dwAlgId, std::span<const BYTE> data,
                       std::span<const BYTE> signature) override;

 private:
  SSessionObject* Own(CK_OBJECT_HANDLE hKey) const;

  CSessionObjectStore* m_pStore;
  bool m_bUserLoggedIn;
  ops::IP11CryptoToken* m_pToken;
};

}  // namespace zimo::p11
