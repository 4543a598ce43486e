// A token object for the session operations without a device: container
// keys of each kind, secret keys that are the real host key objects, and
// asymmetric operations that are deterministic stand-ins (a "signature" is
// derived from the digest the token would sign, so single-part and
// multi-part signatures can be compared byte for byte). It records the
// digests it was asked to sign and can be told to fail.
#pragma once

#include <zimo/SoftCrypto.h>
#include <zimo/ZiDefs.h>
#include <zimo/pkcs11/SoftKeys.h>
#include <zimo/pkcs11/TemplateReaders.h>
#include <zimo/pkcs11/ops/CryptoMechanisms.h>
#include <zimo/pkcs11/ops/SessionCrypto.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zimo::test {

using zimo::p11::ops::IP11CryptoToken;

struct SFakeObject {
  CK_OBJECT_CLASS ulClass;
  DWORD dwSpec;
  DWORD dwType;     // key type code, or a secret key's CryptoAPI algorithm
  bool bDouble;     // container holds both pairs
  const char* pszContainer;
};

// Handles of the fake's objects. The container keys are exchange pairs
// (every usage) unless named signature pairs.
enum : CK_OBJECT_HANDLE {
  kRsaPub = 0x11, kRsaPri = 0x12, kRsa1024Pub = 0x13, kRsa1024Pri = 0x14,
  kSm2Pub = 0x21, kSm2Pri = 0x22,
  kExchPri = 0x31, kExchPub = 0x32, kSinglePri = 0x33,
  // The signature pairs: they sign and verify, and neither encipher nor decipher.
  kSignPub = 0x34, kSignPri = 0x35, kSm2SignPub = 0x36, kSm2SignPri = 0x37,
  kDesKey = 0x41, kDes3Key = 0x42, kRc4Key = 0x43, kDes3TwoKey = 0x44,
  kCert = 0x51, kMissing = 0x99,
};

class CFakeCryptoToken final : public IP11CryptoToken {
 public:
  CFakeCryptoToken() {
    m_objects = {
        {kRsaPub, {CKO_PUBLIC_KEY, 1, 7, true, "rsa"}},        {kRsaPri, {CKO_PRIVATE_KEY, 1, 7, true, "rsa"}},
        {kRsa1024Pub, {CKO_PUBLIC_KEY, 1, 1, false, "r1"}},    {kRsa1024Pri, {CKO_PRIVATE_KEY, 1, 1, false, "r1"}},
        {kSm2Pub, {CKO_PUBLIC_KEY, 1, 17, true, "sm2"}},       {kSm2Pri, {CKO_PRIVATE_KEY, 1, 17, true, "sm2"}},
        {kSignPub, {CKO_PUBLIC_KEY, 2, 7, true, "rsa"}},       {kSignPri, {CKO_PRIVATE_KEY, 2, 7, true, "rsa"}},
        {kSm2SignPub, {CKO_PUBLIC_KEY, 2, 17, true, "sm2"}},   {kSm2SignPri, {CKO_PRIVATE_KEY, 2, 17, true, "sm2"}},
        {kExchPri, {CKO_PRIVATE_KEY, 1, 7, true, "rsa"}},      {kExchPub, {CKO_PUBLIC_KEY, 1, 7, true, "rsa"}},
        {kSinglePri, {CKO_PRIVATE_KEY, 1, 7, false, "one"}},   {kDesKey, {CKO_SECRET_KEY, 0, P11_CALG_DES, false, ""}},
        {kDes3Key, {CKO_SECRET_KEY, 0, P11_CALG_3DES, false, ""}}, {kRc4Key, {CKO_SECRET_KEY, 0, P11_CALG_RC4, false, ""}},
        {kDes3TwoKey, {CKO_SECRET_KEY, 0, P11_CALG_3DES_112, false, ""}},
        {kCert, {CKO_CERTIFICATE, 2, 7, true, "rsa"}},
    };
    AddSecret(kDesKey, P11_CALG_DES, 8);
    AddSecret(kDes3Key, P11_CALG_3DES, 24);
    AddSecret(kRc4Key, P11_CALG_RC4, 16);
    AddSecret(kDes3TwoKey, P11_CALG_3DES_112, 16);
    for (int i = 0; i < 32; ++i) {
      m_sm2X[i] = static_cast<BYTE>(0x32 + i);
      m_sm2Y[i] = static_cast<BYTE>(0xBC - i);
    }
  }

  // Key bytes of a secret key: 0x01, 0x02, ... (the tests' oracle uses them).
  static std::vector<BYTE> SecretBytes(std::size_t n) {
    std::vector<BYTE> key(n);
    for (std::size_t i = 0; i < n; ++i) key[i] = static_cast<BYTE>(0x11 * (i % 15 + 1) + i);
    return key;
  }

  bool IsObjectHandleIDValid(CK_OBJECT_HANDLE h, CK_OBJECT_CLASS* pulClass, DWORD* pdwSpec) override {
    const auto it = m_objects.find(h);
    if (it == m_objects.end()) return false;
    if (pulClass != nullptr) *pulClass = it->second.ulClass;
    if (pdwSpec != nullptr) *pdwSpec = it->second.dwSpec;
    return true;
  }
  HRESULT GetKeyObjectType(CK_OBJECT_HANDLE h, DWORD* pdwType) override {
    const SFakeObject* p = Find(h);
    if (p == nullptr) return static_cast<HRESULT>(0x80070082u);
    *pdwType = p->dwType;
    return S_OK;
  }
  HRESULT GetContainerType(CK_OBJECT_HANDLE h, DWORD* pdwKind) override {
    const SFakeObject* p = Find(h);
    if (p == nullptr) return static_cast<HRESULT>(0x80070082u);
    *pdwKind = p->bDouble ? CONTAINER_TYPE_DOUBLE : CONTAINER_TYPE_SINGLE;
    return S_OK;
  }
  HRESULT GetContainerName(CK_OBJECT_HANDLE h, std::string* pName, DWORD* pdwSpec) override {
    const SFakeObject* p = Find(h);
    if (p == nullptr || p->ulClass == CKO_SECRET_KEY) return static_cast<HRESULT>(0x80070082u);
    *pName = p->pszContainer;
    *pdwSpec = p->dwSpec;
    return S_OK;
  }
  HRESULT GetSymKeyHandle(CK_OBJECT_HANDLE h, SymKeyHandle** ppKey) override {
    const auto it = m_secrets.find(h);
    if (it == m_secrets.end()) return static_cast<HRESULT>(0x80070082u);
    *ppKey = it->second.get();
    return S_OK;
  }
  HRESULT GetKeyUsage(CK_OBJECT_HANDLE h, DWORD* pdwUsage) override {
    const SFakeObject* p = Find(h);
    if (p == nullptr) return static_cast<HRESULT>(0x80070082u);
    if (p->ulClass == CKO_SECRET_KEY) {
      *pdwUsage = m_secrets.at(h)->Usage();
    } else {
      *pdwUsage = ContainerKeyUsage(p->ulClass, p->dwSpec);
    }
    return S_OK;
  }
  HRESULT ExportPubKey(CK_OBJECT_HANDLE h, P11PublicKey* pKey) override {
    const SFakeObject* p = Find(h);
    if (p == nullptr) return static_cast<HRESULT>(0x80070082u);
    *pKey = P11PublicKey{};
    if (p->dwType == 17) {
      pKey->x.assign(m_sm2X.begin(), m_sm2X.end());
      pKey->y.assign(m_sm2Y.begin(), m_sm2Y.end());
    } else {
      pKey->modulus.assign(p->dwType == 7 ? 256 : 128, 0xC5);
      pKey->exponent = {1, 0, 1};
    }
    return S_OK;
  }
  HRESULT PubKeyEncrypt(CK_OBJECT_HANDLE h, CK_MECHANISM_TYPE ulMechanism, std::span<const BYTE> plain,
                        std::vector<BYTE>* pCipher) override {
    ++nCalls;
    if (hrFail != S_OK) return hrFail;
    const SFakeObject* p = Find(h);
    lastMechanism = ulMechanism;
    if (p->dwType == 17) {
      pCipher->assign(plain.size() + 97, 0x04);
    } else {
      pCipher->assign(p->dwType == 7 ? 256 : 128, 0x5A);
    }
    return S_OK;
  }
  HRESULT PriKeyDecrypt(CK_OBJECT_HANDLE, std::span<const BYTE> cipher, CSecureBuffer* pPlain) override {
    ++nCalls;
    if (hrFail != S_OK) return hrFail;
    // The "plain text" is the cipher text's first plainLen bytes.
    const std::size_t n = std::min(plainLen, cipher.size());
    pPlain->Allocate(n);
    std::copy_n(cipher.data(), n, pPlain->data());
    return S_OK;
  }
  HRESULT PriKeySignHash(const char* pszContainer, DWORD dwSpec, DWORD dwAlgId, std::span<const BYTE> digest,
                         std::vector<BYTE>* pSignature) override {
    ++nCalls;
    if (hrFail != S_OK) return hrFail;
    std::string strName = pszContainer;
    const DWORD dwType = strName == "sm2" ? 17 : strName == "r1" ? 1 : 7;
    signedDigests.emplace_back(digest.begin(), digest.end());
    signedAlgs.push_back(dwAlgId);
    (void)dwSpec;
    return MakeSignature(dwType, digest, pSignature);
  }
  HRESULT PriKeySignData(CK_OBJECT_HANDLE h, DWORD dwAlgId, std::span<const BYTE> data,
                         std::vector<BYTE>* pSignature) override {
    ++nCalls;
    if (hrFail != S_OK) return hrFail;
    const SFakeObject* p = Find(h);
    const std::vector<BYTE> digest = HashLikeTheToken(dwAlgId, data);
    signedDigests.push_back(digest);
    signedAlgs.push_back(dwAlgId == P11_CALG_SM3 ? P11_CALG_SM2_SIGN : dwAlgId);
    return MakeSignature(p->dwType, digest, pSignature);
  }
  HRESULT PubKeyVerify(CK_OBJECT_HANDLE h, DWORD dwAlgId, std::span<const BYTE> data,
                       std::span<const BYTE> signature) override {
    ++nCalls;
    if (hrFail != S_OK) return hrFail;
    const SFakeObject* p = Find(h);
    if (dwAlgId == P11_CALG_SM2_SIGN && data.size() != 32) return static_cast<HRESULT>(0x80070021u);
    const std::vector<BYTE> digest = IsDigest(dwAlgId) ? std::vector<BYTE>(data.begin(), data.end())
                                                       : HashLikeTheToken(dwAlgId, data);
    std::vector<BYTE> expected;
    MakeSignature(p->dwType, digest, &expected);
    return std::equal(expected.begin(), expected.end(), signature.begin(), signature.end())
               ? S_OK
               : static_cast<HRESULT>(0x80070212u);
  }

  // What the token signs for data under a hashing algorithm: the hash, and
  // for SM3 the hash of the key's Z value followed by the data.
  std::vector<BYTE> HashLikeTheToken(DWORD dwAlgId, std::span<const BYTE> data) {
    HashHandle hash;
    if (hash.Init(dwAlgId) != S_OK) return {};
    if (dwAlgId == P11_CALG_SM3) {
      BYTE xy[64];
      std::copy(m_sm2X.begin(), m_sm2X.end(), xy);
      std::copy(m_sm2Y.begin(), m_sm2Y.end(), xy + 32);
      BYTE z[32];
      SoftCrypto::SM2_GetZVal(xy, z);
      hash.Update(z, 32);
    }
    if (!data.empty()) hash.Update(data.data(), static_cast<DWORD>(data.size()));
    hash.Final();
    return std::vector<BYTE>(hash.Digest(), hash.Digest() + hash.DigestLength());
  }

  HRESULT hrFail = S_OK;
  std::size_t plainLen = 10;
  int nCalls = 0;
  CK_MECHANISM_TYPE lastMechanism = 0;
  std::vector<std::vector<BYTE>> signedDigests;
  std::vector<DWORD> signedAlgs;

 private:
  static bool IsDigest(DWORD dwAlgId) { return dwAlgId == P11_CALG_RSA_SIGN || dwAlgId == P11_CALG_SM2_SIGN; }
  const SFakeObject* Find(CK_OBJECT_HANDLE h) const {
    const auto it = m_objects.find(h);
    return it == m_objects.end() ? nullptr : &it->second;
  }
  void AddSecret(CK_OBJECT_HANDLE h, DWORD dwAlg, std::size_t nKey) {
    auto key = std::make_unique<SymKeyHandle>();
    key->InitKeyHandle(dwAlg, 0);
    const std::vector<BYTE> bytes = SecretBytes(nKey);
    key->SetData(bytes.data(), static_cast<DWORD>(bytes.size()));
    key->SetUsage(P11_USAGE_ENCRYPT | P11_USAGE_DECRYPT);
    m_secrets[h] = std::move(key);
  }
  static HRESULT MakeSignature(DWORD dwType, std::span<const BYTE> digest, std::vector<BYTE>* pSignature) {
    if (digest.empty()) return static_cast<HRESULT>(0x80070057u);
    const std::size_t n = dwType == 17 ? 64 : dwType == 7 ? 256 : 128;
    pSignature->assign(n, 0);
    for (std::size_t i = 0; i < n; ++i) (*pSignature)[i] = static_cast<BYTE>(digest[i % digest.size()] ^ i);
    return S_OK;
  }

  std::map<CK_OBJECT_HANDLE, SFakeObject> m_objects;
  std::map<CK_OBJECT_HANDLE, std::unique_ptr<SymKeyHandle>> m_secrets;
  std::array<BYTE, 32> m_sm2X{};
  std::array<BYTE, 32> m_sm2Y{};
};

// A mechanism no row of the session operations takes: one past the largest
// of the cipher, sign and digest rows, so a mechanism added later never
// stands in for "the one the module lacks".
inline CK_MECHANISM_TYPE MechanismNoRowTakes() {
  CK_MECHANISM_TYPE ulLargest = 0;
  for (const auto& row : zimo::p11::ops::CipherMechanisms()) ulLargest = std::max(ulLargest, row.ulMechanism);
  for (const auto& row : zimo::p11::ops::SignMechanisms()) ulLargest = std::max(ulLargest, row.ulMechanism);
  for (const auto& row : zimo::p11::ops::DigestMechanisms()) ulLargest = std::max(ulLargest, row.ulMechanism);
  return ulLargest + 1;
}

}  // namespace zimo::test
