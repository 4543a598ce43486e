// The token object's key operations: signatures and decryption by the
// token, encryption and verification on the host with the exported public
// key, imports of key pairs and certificates into a container.
#include <zimo/CSPTrace.h>
#include <zimo/SoftCrypto.h>
#include <zimo/ZiAlgorithms.h>
#include <zimo/ZiMiddleware.h>
#include <zimo/pkcs11/ContainerIds.h>
#include <zimo/pkcs11/ObjectAttributes.h>
#include <zimo/pkcs11/Sm2Cipher.h>
#include <zimo/pkcs11/TemplateReaders.h>
#include <zimo/pkcs11/token/TokenHandle.h>

#include <algorithm>
#include <cstring>

namespace zimo::p11 {

namespace {

constexpr HRESULT kInvalidArg = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT kKeyHandleInvalid = static_cast<HRESULT>(0x80070060u);
constexpr HRESULT kBadDigest = static_cast<HRESULT>(0x80070021u);
constexpr HRESULT kBadSignatureEncoding = static_cast<HRESULT>(0x80070020u);
constexpr HRESULT kBadPadding = static_cast<HRESULT>(0x80070006u);
constexpr HRESULT kDataLenRange = P11Hr(CKR_DATA_LEN_RANGE);
constexpr HRESULT kUnknownContainer = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT kValueInvalid = P11Hr(CKR_ATTRIBUTE_VALUE_INVALID);
constexpr HRESULT kTemplateInconsistent = P11Hr(CKR_TEMPLATE_INCONSISTENT);
constexpr HRESULT kTemplateIncomplete = P11Hr(CKR_TEMPLATE_INCOMPLETE);
constexpr unsigned kSignatureArea = 1024;
constexpr unsigned kDecryptArea = 1024;
constexpr std::size_t kRsaField = 256;
constexpr std::size_t kSm3Len = 32;
constexpr std::size_t kPkcs1Overhead = 11;
constexpr HRESULT kBadSignature = static_cast<HRESULT>(0x80090006u);

BYTE KeySpecByte(DWORD dwSpec) { return dwSpec == P11_AT_SIGNATURE ? ZI_KEY_SIGNATURE : ZI_KEY_EXCHANGE; }

// The usage attributes a key pair's key spec decides (ContainerKeyUsage):
// either pair signs and verifies, the exchange pair alone also enciphers,
// deciphers and unwraps.
constexpr DWORD kSpecUsagePublic = P11_USAGE_VERIFY | P11_USAGE_ENCRYPT;
constexpr DWORD kSpecUsagePrivate = P11_USAGE_SIGN | P11_USAGE_DECRYPT | P11_USAGE_UNWRAP;

// True when the pair of that spec reads every spec-decided usage attribute
// as the templates asked for it.
bool PairGivesUsage(DWORD dwSpec, const P11PubKeyTemplateInfo& pub, const P11PriKeyTemplateInfo& pri) {
  const auto gives = [dwSpec](CK_OBJECT_CLASS ulClass, DWORD dwDecided, DWORD dwOn, DWORD dwOff) {
    const DWORD dwHas = ContainerKeyUsage(ulClass, dwSpec) & dwDecided;
    return (dwOn & dwDecided & ~dwHas) == 0 && (dwOff & dwHas) == 0;
  };
  return gives(CKO_PUBLIC_KEY, kSpecUsagePublic, pub.dwUsage, pub.dwUsageOff) &&
         gives(CKO_PRIVATE_KEY, kSpecUsagePrivate, pri.dwUsage, pri.dwUsageOff);
}

// The attributes every key pair the token makes reads the same way,
// whatever its key spec. A template asking another value gets the row's
// answer: CKR_ATTRIBUTE_READ_ONLY for what only the token sets,
// CKR_TEMPLATE_INCONSISTENT for a usage or protection this token's pairs
// do not have. Asking the value the key has is accepted, so that clients
// stating the defaults keep working.
struct SFixedPairAttribute {
  CK_OBJECT_CLASS ulClass;
  DWORD dwBit;
  bool bHas;
  CK_RV rvOther;
};
constexpr SFixedPairAttribute kFixedPairAttributes[] = {
    {CKO_PUBLIC_KEY, P11_USAGE_LOCAL, true, CKR_ATTRIBUTE_READ_ONLY},
    {CKO_PRIVATE_KEY, P11_USAGE_LOCAL, true, CKR_ATTRIBUTE_READ_ONLY},
    {CKO_PRIVATE_KEY, P11_USAGE_NEVER_EXTRACTABLE, true, CKR_ATTRIBUTE_READ_ONLY},
    {CKO_PRIVATE_KEY, P11_USAGE_ALWAYS_SENSITIVE, true, CKR_ATTRIBUTE_READ_ONLY},
    {CKO_PUBLIC_KEY, P11_USAGE_WRAP, false, CKR_TEMPLATE_INCONSISTENT},
    {CKO_PUBLIC_KEY, P11_USAGE_VERIFY_RECOVER, false, CKR_TEMPLATE_INCONSISTENT},
    {CKO_PUBLIC_KEY, P11_USAGE_DERIVE, false, CKR_TEMPLATE_INCONSISTENT},
    {CKO_PRIVATE_KEY, P11_USAGE_SIGN_RECOVER, false, CKR_TEMPLATE_INCONSISTENT},
    {CKO_PRIVATE_KEY, P11_USAGE_DERIVE, false, CKR_TEMPLATE_INCONSISTENT},
    {CKO_PRIVATE_KEY, P11_USAGE_EXTRACTABLE, false, CKR_TEMPLATE_INCONSISTENT},
    {CKO_PRIVATE_KEY, P11_USAGE_SENSITIVE, true, CKR_TEMPLATE_INCONSISTENT},
};

HRESULT CheckFixedPairAttributes(const P11PubKeyTemplateInfo& pub, const P11PriKeyTemplateInfo& pri) {
  for (const SFixedPairAttribute& row : kFixedPairAttributes) {
    const bool bPublic = row.ulClass == CKO_PUBLIC_KEY;
    const DWORD dwOn = bPublic ? pub.dwUsage : pri.dwUsage;
    const DWORD dwOff = bPublic ? pub.dwUsageOff : pri.dwUsageOff;
    if (((row.bHas ? dwOff : dwOn) & row.dwBit) != 0) return P11Hr(row.rvOther);
  }
  return S_OK;
}

bool IsSm2Alg(BYTE byAlg) { return byAlg == ZI_ALG_SM2; }

// A container takes a new pair of a key spec when it holds none of that
// spec (the token would replace it, its certificate going with it:
// CKR_ATTRIBUTE_VALUE_INVALID) and its other pair, if any, is of the same
// algorithm (the record keeps one algorithm type for both:
// CKR_TEMPLATE_INCONSISTENT).
HRESULT CheckContainerTakesPair(const ZI_CONTAINER& container, DWORD dwKeySpec, DWORD dwBits) {
  BYTE byHeld = 0;
  if (GetAlgType(&container, dwKeySpec, &byHeld) == S_OK && byHeld != 0) return P11Hr(CKR_ATTRIBUTE_VALUE_INVALID);
  const DWORD dwOther = dwKeySpec == P11_AT_SIGNATURE ? P11_AT_KEYEXCHANGE : P11_AT_SIGNATURE;
  BYTE byOther = 0;
  if (GetAlgType(&container, dwOther, &byOther) == S_OK && byOther != 0 && IsSm2Alg(byOther) != (dwBits == 256)) {
    return P11Hr(CKR_TEMPLATE_INCONSISTENT);
  }
  return S_OK;
}

// Releases the device library's hash object on every path.
struct SHashObject {
  CHashObject* pHash = nullptr;
  ~SHashObject() {
    if (pHash != nullptr) ReleaseHash(&pHash);
  }
};

// Releases the device library's key and hash objects on every path.
struct SKeyObjects {
  CAsymKeyObject* pKey = nullptr;
  CHashObject* pHash = nullptr;
  ~SKeyObjects() {
    if (pHash != nullptr) ReleaseHash(&pHash);
    if (pKey != nullptr) ReleaseKey(&pKey);
  }
};

// The device hash id and bare digest of a DigestInfo of one of the token's
// hashes (its standard prefix, then a digest of the hash's length). The
// key's signature of that digest pads exactly this DigestInfo, so it gives
// the bytes of the raw PKCS #1 v1.5 signature of the input.
bool SplitDigestInfo(std::span<const BYTE> input, BYTE* pbyHashId, std::span<const BYTE>* pDigest) {
  static constexpr BYTE kHashes[] = {ZI_ALG_MD5, ZI_ALG_SHA1, ZI_ALG_SHA256, ZI_ALG_SHA512};
  for (const BYTE byHashId : kHashes) {
    const ZiDigestAlg* const pAlg = ZiFindDigestAlg(byHashId);
    if (pAlg == nullptr || pAlg->digestInfo.empty() || pAlg->digestInfo.size() + pAlg->nDigestLen != input.size() ||
        !std::equal(pAlg->digestInfo.begin(), pAlg->digestInfo.end(), input.begin())) {
      continue;
    }
    *pbyHashId = byHashId;
    *pDigest = input.subspan(pAlg->digestInfo.size());
    return true;
  }
  return false;
}

// The PKCS #1 v1.5 signature block (block type 1) of input for a modulus of
// k bytes: 00 01, at least 8 bytes FF, 00, the input. Empty when the input
// is longer than k - 11 bytes.
std::vector<BYTE> Pkcs1SignatureBlock(std::span<const BYTE> input, std::size_t k) {
  if (k < kPkcs1Overhead || input.size() > k - kPkcs1Overhead) return {};
  std::vector<BYTE> block(k, 0xFF);
  block[0] = 0x00;
  block[1] = 0x01;
  block[k - input.size() - 1] = 0x00;
  std::copy(input.begin(), input.end(), block.end() - static_cast<std::ptrdiff_t>(input.size()));
  return block;
}

// r | s of an SM2 signature: 64 bytes as they stand, or the DER SEQUENCE of
// two INTEGERs of at most 32 value octets (a leading zero octet allowed).
HRESULT Sm2SignatureRS(std::span<const BYTE> sig, BYTE (&rs)[64]) {
  static const wchar_t* const kFn = L"TokenHandle::Sm2SignatureRS";
  if (sig.size() == 64) {
    std::copy(sig.begin(), sig.end(), rs);
    return S_OK;
  }
  if (sig.size() < 8 || sig.size() > 72 || sig[0] != 0x30 || sig[1] != sig.size() - 2) {
    return zimo::Fail(kFn, L"ASN1Decode for signature r|s(SEQUENCE)", kBadSignatureEncoding);
  }
  std::fill(rs, rs + 64, 0);
  std::size_t nPos = 2;
  for (int i = 0; i < 2; ++i) {
    if (nPos + 2 > sig.size() || sig[nPos] != 0x02) {
      return zimo::Fail(kFn, L"ASN1Decode for signature r|s(INTEGER)", kBadSignatureEncoding);
    }
    std::size_t nLen = sig[nPos + 1];
    nPos += 2;
    if (nLen == 0 || nLen > 33 || nPos + nLen > sig.size()) {
      return zimo::Fail(kFn, L"ASN1Decode for signature r|s(INTEGER length)", kBadSignatureEncoding);
    }
    const BYTE* pValue = sig.data() + nPos;
    nPos += nLen;
    if (nLen == 33) {
      if (pValue[0] != 0) return zimo::Fail(kFn, L"Check INTEGER", kBadSignatureEncoding);
      ++pValue;
      --nLen;
    }
    std::copy(pValue, pValue + nLen, rs + 32 * i + (32 - nLen));
  }
  if (nPos != sig.size()) return zimo::Fail(kFn, L"Check SEQUENCE end", kBadSignatureEncoding);
  return S_OK;
}

// Removes PKCS#1 v1.5 encryption padding (block type 2) without branching
// on secret bytes: every bad block (wrong header, no end of the padding, a
// padding string shorter than 8 bytes) gives the same error after the same
// work.
HRESULT UnpadPkcs1Type2(std::span<const BYTE> block, CSecureBuffer* pPlain) {
  static const wchar_t* const kFn = L"TokenHandle::UnpadPkcs1Type2";
  const std::size_t n = block.size();
  if (n < 11) return zimo::Fail(kFn, L"Check data padding", kBadPadding);
  unsigned good = static_cast<unsigned>(block[0] == 0x00) & static_cast<unsigned>(block[1] == 0x02);
  std::size_t nZero = 0;      // position of the first zero from byte 2 on
  unsigned bFound = 0;
  for (std::size_t i = 2; i < n; ++i) {
    const unsigned bIsZero = static_cast<unsigned>(block[i] == 0);
    const unsigned bTake = bIsZero & (bFound ^ 1u);
    const std::size_t mask = static_cast<std::size_t>(0) - bTake;
    nZero = (nZero & ~mask) | (i & mask);
    bFound |= bIsZero;
  }
  good &= bFound;
  good &= static_cast<unsigned>(nZero >= 10);  // at least 8 bytes of padding string
  if (!good) return zimo::Fail(kFn, L"Check data padding", kBadPadding);
  const std::size_t nPlain = n - nZero - 1;
  CSecureBuffer plain;
  if (nPlain > 0 && !plain.Allocate(nPlain)) return zimo::Fail(kFn, L"!pbyPlainData", E_OUTOFMEMORY);
  if (nPlain > 0) std::memcpy(plain.data(), block.data() + nZero + 1, nPlain);
  *pPlain = std::move(plain);
  return S_OK;
}

// Results of the PIN road or of the confirm dialog rather than of the
// operation itself.
bool EndedOnPinRoad(HRESULT hr) {
  return hr == P11_E_PIN_DIALOG || hr == P11_E_PIN_LOCKED || hr == P11_E_CONFIRM_CANCELLED ||
         hr == P11_E_CONFIRM_TIMEOUT || IsWrongPinAnswer(hr) || hr == P11Fold(ZI_ERR_SECURITY_STATUS);
}

HRESULT ToRsaRecord(const P11PublicKey& key, ZI_RSA_PUBLIC_KEY* pRecord) {
  *pRecord = ZI_RSA_PUBLIC_KEY{};
  if (key.modulus.empty() || key.modulus.size() > kRsaField || key.exponent.empty() ||
      key.exponent.size() > kRsaField) {
    return P11_E_FAIL;
  }
  std::copy(key.modulus.begin(), key.modulus.end(), pRecord->Modulus);
  pRecord->ModulusLen = static_cast<DWORD>(key.modulus.size());
  std::copy(key.exponent.begin(), key.exponent.end(), pRecord->PublicExponent);
  pRecord->PublicExponentLen = static_cast<DWORD>(key.exponent.size());
  return S_OK;
}

}  // namespace

HRESULT TokenHandle::ResolveKey(CK_OBJECT_HANDLE hKey, CK_OBJECT_CLASS ulClass, ContainerEntry** ppEntry,
                                DWORD* pdwSpec) {
  static const wchar_t* const kFn = L"TokenHandle::ResolveKey";
  CK_SLOT_ID ulSlot = 0;
  CK_OBJECT_CLASS ulGotClass = 0;
  DWORD dwSpec = 0, dwId = 0;
  HRESULT hr = GetObjectInfoFromObjectHandleID(hKey, &ulSlot, &ulGotClass, &dwSpec, &dwId);
  if (hr != S_OK) return zimo::Fail(kFn, L"GetObjectInfoFromObjectHandleID", hr);
  if (ulGotClass != ulClass) return zimo::Fail(kFn, L"Check object class", kKeyHandleInvalid);
  ContainerEntry* pEntry = nullptr;
  hr = GetContainerEntry(hKey, &pEntry, nullptr, nullptr);
  if (hr != S_OK) return zimo::Fail(kFn, L"Check ulObjectID", hr);
  *ppEntry = pEntry;
  *pdwSpec = dwSpec;
  return S_OK;
}

HRESULT TokenHandle::EnsureUserVerified() {
  if (m_bUserVerified) return S_OK;
  return CheckUserPIN();
}

HRESULT TokenHandle::UserKey(const char* pszContainerName, DWORD dwKeySpec, KeyObjectPtr* pTransient,
                             CAsymKeyObject** ppKey, BYTE* pbyAlg) {
  static const wchar_t* const kFn = L"TokenHandle::UserKey";
  const ContainerEntry* const pEntry = FindContainerByName(pszContainerName);
  if (pEntry != nullptr) {
    const auto it = m_openKeys.find(std::make_pair(pEntry->wObjectId, dwKeySpec));
    if (it != m_openKeys.end()) {
      *ppKey = it->second.first.get();
      *pbyAlg = it->second.second;
      return S_OK;
    }
  }
  CAsymKeyObject* pRaw = nullptr;
  BYTE byAlg = 0;
  const HRESULT hr = P11Fold(GetUserKey(m_pDevCtx, pszContainerName, KeySpecByte(dwKeySpec), &byAlg, &pRaw));
  KeyObjectPtr pKey(pRaw);
  if (hr != S_OK) return zimo::Fail(kFn, L"GetUserKey", hr);
  if (!pKey) return zimo::Fail(kFn, L"GetUserKey (no key object)", P11_E_FAIL);
  *ppKey = pKey.get();
  *pbyAlg = byAlg;
  if (pEntry != nullptr) {
    m_openKeys[std::make_pair(pEntry->wObjectId, dwKeySpec)] = std::make_pair(std::move(pKey), byAlg);
  } else {
    *pTransient = std::move(pKey);
  }
  return S_OK;
}

HRESULT TokenHandle::VerifiedUserKey(const char* pszContainerName, DWORD dwKeySpec, KeyObjectPtr* pTransient,
                                     CAsymKeyObject** ppKey, BYTE* pbyAlg) {
  static const wchar_t* const kFn = L"TokenHandle::VerifiedUserKey";
  HRESULT hr = EnsureUserVerified();
  if (hr != S_OK) return zimo::Fail(kFn, L"CheckUserPIN", hr);
  hr = UserKey(pszContainerName, dwKeySpec, pTransient, ppKey, pbyAlg);
  if (hr != S_OK) return zimo::Fail(kFn, L"GetUserKey", hr);
  return S_OK;
}

void TokenHandle::DropUserKey(const char* pszContainerName, DWORD dwKeySpec) {
  if (const ContainerEntry* const pEntry = FindContainerByName(pszContainerName); pEntry != nullptr) {
    m_openKeys.erase(std::make_pair(pEntry->wObjectId, dwKeySpec));
  }
}

HRESULT TokenHandle::SignWithHash(const char* pszContainerName, DWORD dwKeySpec, BYTE byHashId,
                                  std::span<const BYTE> digest, std::span<const BYTE> prefix,
                                  std::span<const BYTE> data, std::vector<BYTE>* pSignature) {
  static const wchar_t* const kFn = L"TokenHandle::SignWithHash";
  KeyObjectPtr pTransient;
  CAsymKeyObject* pKey = nullptr;
  BYTE byAlg = 0;
  HRESULT hr = VerifiedUserKey(pszContainerName, dwKeySpec, &pTransient, &pKey, &byAlg);
  if (hr != S_OK) return zimo::Fail(kFn, L"VerifiedUserKey", hr);
  // The key pair is checked before the signature and again once it is
  // made: a change that landed before the token signed shows then, and the
  // signature, the other pair's, goes nowhere.
  hr = CheckObjectAtAct(pszContainerName, dwKeySpec);
  if (hr != S_OK) return zimo::Fail(kFn, L"CheckObjectAtAct", hr);
  // The hash runs on the host without a container: the Z value an SM3
  // hash object of a container reads from the token is the caller's prefix
  // here, made from the public key already known.
  SHashObject hash;
  hr = P11Fold(HashInit(m_pDevCtx, 2, nullptr, byHashId, &hash.pHash));
  if (hr != S_OK) return zimo::Fail(kFn, L"HashInit", hr);
  if (!digest.empty()) {
    hr = P11Fold(HashSet(hash.pHash, digest.data(), static_cast<unsigned>(digest.size())));
    if (hr != S_OK) return zimo::Fail(kFn, L"HashSet", hr);
  } else {
    if (!prefix.empty()) {
      hr = P11Fold(HashUpdate(hash.pHash, prefix.data(), static_cast<unsigned>(prefix.size())));
      if (hr != S_OK) return zimo::Fail(kFn, L"HashUpdate (Z)", hr);
    }
    hr = P11Fold(HashUpdate(hash.pHash, data.data(), static_cast<unsigned>(data.size())));
    if (hr != S_OK) return zimo::Fail(kFn, L"HashUpdate", hr);
  }
  // The callback form: a button-confirm token's wait answer is served by
  // the confirm dialog instead of reaching the caller, and a token whose
  // security state was reset behind this object (another program logged
  // it out) asks for the PIN road once before the signature is tried
  // again.
  std::vector<BYTE> signature(kSignatureArea);
  unsigned nSignature = kSignatureArea;
  CallbackContext context;
  context.DeviceHandle = m_pDevCtx;
  context.pToken = this;
  hr = P11Fold(SignHashEx(pKey, hash.pHash, signature.data(), &nSignature, &TokenHandle::P11OperationCallback,
                          &context));
  if (hr != S_OK) {
    // The key object may be stale (its container replaced by another
    // program): the next operation opens it again.
    DropUserKey(pszContainerName, dwKeySpec);
    return zimo::Fail(kFn, L"SignHash", hr);
  }
  hr = CheckObjectAtAct(pszContainerName, dwKeySpec);
  if (hr != S_OK) return zimo::Fail(kFn, L"CheckObjectAtAct (after)", hr);
  signature.resize(std::min<unsigned>(nSignature, kSignatureArea));
  *pSignature = std::move(signature);
  zimo::Pass(kFn, L"SignHash");
  return S_OK;
}

HRESULT TokenHandle::SignRawPkcs1(const char* pszContainerName, DWORD dwKeySpec, std::span<const BYTE> input,
                                  std::vector<BYTE>* pSignature) {
  static const wchar_t* const kFn = L"TokenHandle::SignRawPkcs1";
  // The block for the key's modulus; an input longer than k - 11 answers
  // as a digest of the wrong length does.
  std::vector<BYTE> block;
  auto makeBlock = [&](BYTE byAlg) -> HRESULT {
    DWORD dwBits = 0;
    if (byAlg == ZI_ALG_SM2 || GetKeyBitsLengthFromKeyType(byAlg, &dwBits) != S_OK) {
      return zimo::Fail(kFn, L"Check RSA key", P11_E_FAIL);
    }
    block = Pkcs1SignatureBlock(input, dwBits / 8);
    if (block.empty()) return zimo::Fail(kFn, L"Check PKCS#1 input length <= k - 11", kBadDigest);
    return S_OK;
  };
  // A listed container names its key's size: an input too long for it is
  // refused before any PIN or token command.
  BYTE byListedAlg = 0;
  const ContainerEntry* const pEntry = FindContainerByName(pszContainerName);
  HRESULT hr = S_OK;
  if (pEntry != nullptr && GetAlgType(&pEntry->stContainer, dwKeySpec, &byListedAlg) == S_OK) {
    hr = makeBlock(byListedAlg);
    if (hr != S_OK) return hr;
  }
  KeyObjectPtr pTransient;
  CAsymKeyObject* pKey = nullptr;
  BYTE byAlg = 0;
  hr = VerifiedUserKey(pszContainerName, dwKeySpec, &pTransient, &pKey, &byAlg);
  if (hr != S_OK) return zimo::Fail(kFn, L"VerifiedUserKey", hr);
  hr = CheckObjectAtAct(pszContainerName, dwKeySpec);
  if (hr != S_OK) return zimo::Fail(kFn, L"CheckObjectAtAct", hr);
  hr = makeBlock(byAlg);
  if (hr != S_OK) return hr;
  // The token's raw private-key operation: a block opening 00 01 is a
  // signature to it (its button, its PIN road) and comes back raised to
  // the private exponent, the signature itself.
  std::vector<BYTE> signature(block.size());
  unsigned nSignature = static_cast<unsigned>(signature.size());
  CallbackContext context;
  context.DeviceHandle = m_pDevCtx;
  context.pToken = this;
  hr = P11Fold(PrikeyDecEx(pKey, block.data(), static_cast<unsigned>(block.size()), signature.data(), &nSignature,
                           &TokenHandle::P11OperationCallback, &context));
  if (hr != S_OK) {
    // The key object may be stale (its container replaced by another
    // program): the next operation opens it again.
    DropUserKey(pszContainerName, dwKeySpec);
    return zimo::Fail(kFn, L"PrikeyDec (PKCS#1 block)", hr);
  }
  if (nSignature != signature.size()) return zimo::Fail(kFn, L"Check signature length", P11_E_FAIL);
  hr = CheckObjectAtAct(pszContainerName, dwKeySpec);
  if (hr != S_OK) return zimo::Fail(kFn, L"CheckObjectAtAct (after)", hr);
  *pSignature = std::move(signature);
  zimo::Pass(kFn, L"PrikeyDec (PKCS#1 block)");
  return S_OK;
}

HRESULT TokenHandle::PriKeySignHash(const char* pszContainerName, DWORD dwKeySpec, DWORD dwAlgId,
                                    std::span<const BYTE> digest, std::vector<BYTE>* pSignature) {
  static const wchar_t* const kFn = L"TokenHandle::PriKeySignHash";
  CSPTraceHelper trace(kFn);
  if (pszContainerName == nullptr) return zimo::Fail(kFn, L"pszContainerName == NULL", kInvalidArg);
  if (digest.empty()) return zimo::Fail(kFn, L"dwDigLen <= 0", kInvalidArg);
  if (pSignature == nullptr) return zimo::Fail(kFn, L"ppbySignature == NULL", kInvalidArg);
  BYTE byHashId = 0;
  std::span<const BYTE> bare = digest;
  HRESULT hr = S_OK;
  if (dwAlgId == P11_CALG_SM2_SIGN) {
    if (digest.size() != kSm3Len) return zimo::Fail(kFn, L"dwDigLen!=SM3_DIGEST_LENGTH", kBadDigest);
    byHashId = ZI_ALG_SM3;
  } else if (dwAlgId == P11_CALG_RSA_SIGN) {
    // A DigestInfo of the token's hashes goes to the key's signature, with
    // its session renewal and button wait; any other input is signed as it
    // stands.
    if (!SplitDigestInfo(digest, &byHashId, &bare)) {
      return SignRawPkcs1(pszContainerName, dwKeySpec, digest, pSignature);
    }
  } else {
    hr = GetKeyHashType(dwAlgId, &byHashId);
    if (hr != S_OK) return zimo::Fail(kFn, L"GetKeyHashType", hr);
    const ZiDigestAlg* const pAlg = ZiFindDigestAlg(byHashId);
    if (pAlg == nullptr || pAlg->nDigestLen != digest.size()) {
      return zimo::Fail(kFn, L"Check digest length", kBadDigest);
    }
  }
  return SignWithHash(pszContainerName, dwKeySpec, byHashId, bare, {}, {}, pSignature);
}

HRESULT TokenHandle::PriKeySignData(CK_OBJECT_HANDLE hKey, DWORD dwAlgId, std::span<const BYTE> data,
                                    std::vector<BYTE>* pSignature) {
  static const wchar_t* const kFn = L"TokenHandle::PriKeySignData";
  CSPTraceHelper trace(kFn);
  if (data.empty()) return zimo::Fail(kFn, L"dwDataSize <= 0", kInvalidArg);
  if (pSignature == nullptr) return zimo::Fail(kFn, L"ppbySignature == NULL", kInvalidArg);
  ContainerEntry* pEntry = nullptr;
  DWORD dwSpec = 0;
  HRESULT hr = ResolveKey(hKey, CKO_PRIVATE_KEY, &pEntry, &dwSpec);
  if (hr != S_OK) return zimo::Fail(kFn, L"Check is private key", hr);
  DWORD dwKind = 0;
  hr = GetContainerSingleOrDouble(&pEntry->stContainer, &dwKind);
  if (hr != S_OK) return zimo::Fail(kFn, L"GetContainerSingleOrDouble", hr);
  BYTE byHashId = 0;
  hr = GetKeyHashType(dwAlgId, &byHashId);
  if (hr != S_OK) return zimo::Fail(kFn, L"GetKeyHashType", hr);
  const std::string strName = pEntry->Name();
  // An SM2 signature with SM3 covers SM3(Z || data), Z made from the key's
  // public key.
  BYTE rgbZ[kSm3Len] = {};
  std::span<const BYTE> prefix;
  if (byHashId == ZI_ALG_SM3) {
    P11PublicKey pub;
    hr = ExportPubKey(hKey, &pub);
    if (hr != S_OK) return zimo::Fail(kFn, L"ExportPublicKey", hr);
    if (pub.x.size() != 32 || pub.y.size() != 32) return zimo::Fail(kFn, L"Check SM2 key", kKeyHandleInvalid);
    BYTE rgbXY[64];
    std::copy(pub.x.begin(), pub.x.end(), rgbXY);
    std::copy(pub.y.begin(), pub.y.end(), rgbXY + 32);
    hr = P11Fold(SM2_GetZVal(rgbXY, rgbZ));
    if (hr != S_OK) return zimo::Fail(kFn, L"SM2_GetZVal", hr);
    prefix = rgbZ;
  }
  return SignWithHash(strName.c_str(), dwSpec, byHashId, {}, prefix, data, pSignature);
}

HRESULT TokenHandle::PriKeyDecrypt(CK_OBJECT_HANDLE hKey, std::span<const BYTE> cipher, CSecureBuffer* pPlain) {
  static const wchar_t* const kFn = L"TokenHandle::PriKeyDecrypt";
  CSPTraceHelper trace(kFn);
  if (cipher.empty()) return zimo::Fail(kFn, L"dwEncryptedDataSize <= 0", kInvalidArg);
  if (pPlain == nullptr) return zimo::Fail(kFn, L"ppbyPlainData == NULL", kInvalidArg);
  ContainerEntry* pEntry = nullptr;
  DWORD dwSpec = 0;
  HRESULT hr = ResolveKey(hKey, CKO_PRIVATE_KEY, &pEntry, &dwSpec);
  if (hr != S_OK) return zimo::Fail(kFn, L"Check is private key", hr);
  const std::string strName = pEntry->Name();
  KeyObjectPtr pTransient;
  CAsymKeyObject* pKey = nullptr;
  BYTE byAlg = 0;
  hr = VerifiedUserKey(strName.c_str(), dwSpec, &pTransient, &pKey, &byAlg);
  if (hr != S_OK) return zimo::Fail(kFn, L"VerifiedUserKey", hr);
  hr = CheckObjectAtAct(strName, dwSpec);
  if (hr != S_OK) return zimo::Fail(kFn, L"CheckObjectAtAct", hr);
  CSecureBuffer out(kDecryptArea);
  if (out.empty()) return zimo::Fail(kFn, L"New buffer", E_OUTOFMEMORY);
  unsigned nOut = kDecryptArea;
  // The callback form: a token reset behind this object runs the PIN road
  // once and decrypts again.
  CallbackContext context;
  context.DeviceHandle = m_pDevCtx;
  context.pToken = this;
  auto decrypt = [&](std::span<const BYTE> input) {
    nOut = kDecryptArea;
    return P11Fold(PrikeyDecEx(pKey, input.data(), static_cast<unsigned>(input.size()), out.data(), &nOut,
                               &TokenHandle::P11OperationCallback, &context));
  };
  if (byAlg == ZI_ALG_SM2) {
    // The forms a caller may hand: raw 04 | C1 | C2 | C3 as the token takes
    // it, or the DER SM2Cipher, given to the token as C1 C2 C3 and then as
    // C1 C3 C2.
    hr = decrypt(cipher);
    // The PIN road's own end (cancelled, locked, wrong PIN, confirm refused)
    // is the answer; only the token's refusal of the form tries the others.
    if (hr != S_OK && EndedOnPinRoad(hr)) {
      DropUserKey(strName.c_str(), dwSpec);
      return zimo::Fail(kFn, L"ZimoPrivateKeyDecrypt(SM2)", hr);
    }
    if (hr != S_OK) {
      std::vector<BYTE> raw;
      const HRESULT hrDecode = Decode_SM2Cipher(cipher.data(), static_cast<std::uint32_t>(cipher.size()), &raw);
      if (hrDecode != S_OK) return zimo::Fail(kFn, L"Decode_SM2Cipher", hrDecode);
      if (raw.size() < 64 + kSm3Len) return zimo::Fail(kFn, L"Check SM2 cipher length", kInvalidArg);
      std::vector<BYTE> form(raw.size() + 1);
      form[0] = 0x04;
      std::copy(raw.begin(), raw.end(), form.begin() + 1);
      hr = decrypt(form);
      if (hr != S_OK) {
        // 04 | X | Y | C3 | C2
        const std::size_t nC2 = raw.size() - 64 - kSm3Len;
        std::copy(raw.end() - kSm3Len, raw.end(), form.begin() + 65);
        std::copy(raw.begin() + 64, raw.begin() + 64 + nC2, form.begin() + 65 + kSm3Len);
        hr = decrypt(form);
      }
      std::fill(raw.begin(), raw.end(), 0);
      if (hr != S_OK) {
        DropUserKey(strName.c_str(), dwSpec);
        return zimo::Fail(kFn, L"ZimoPrivateKeyDecrypt(SM2)", hr);
      }
    }
    // What another pair deciphered goes nowhere (the buffer is wiped).
    hr = CheckObjectAtAct(strName, dwSpec);
    if (hr != S_OK) return zimo::Fail(kFn, L"CheckObjectAtAct (after)", hr);
    CSecureBuffer plain;
    if (nOut > 0 && !plain.Allocate(nOut)) return zimo::Fail(kFn, L"!pbyPlainData", E_OUTOFMEMORY);
    if (nOut > 0) std::memcpy(plain.data(), out.data(), nOut);
    *pPlain = std::move(plain);
    return S_OK;
  }
  // RSA: the cipher text is exactly as long as the modulus.
  DWORD dwBits = 0;
  if (GetKeyBitsLengthFromKeyType(byAlg, &dwBits) != S_OK || cipher.size() != dwBits / 8) {
    return zimo::Fail(kFn, L"Check cipher text length", P11Hr(CKR_ENCRYPTED_DATA_LEN_RANGE));
  }
  hr = decrypt(cipher);
  if (hr != S_OK) {
    DropUserKey(strName.c_str(), dwSpec);
    return zimo::Fail(kFn, L"ZimoPrivateKeyDecrypt(RSA)", hr);
  }
  hr = CheckObjectAtAct(strName, dwSpec);
  if (hr != S_OK) return zimo::Fail(kFn, L"CheckObjectAtAct (after)", hr);
  if (nOut != cipher.size()) return zimo::Fail(kFn, L"Check data padding", kBadPadding);
  hr = UnpadPkcs1Type2(std::span<const BYTE>(out.data(), nOut), pPlain);
  if (hr != S_OK) return zimo::Fail(kFn, L"Check data padding", hr);
  return S_OK;
}

HRESULT HostPubKeyEncrypt(const P11PublicKey& key, bool bSm2, CK_MECHANISM_TYPE ulMechanism,
                          std::span<const BYTE> plain, std::vector<BYTE>* pCipher) {
  static const wchar_t* const kFn = L"HostPubKeyEncrypt";
  if (plain.empty()) return zimo::Fail(kFn, L"dwPlainDataSize <= 0", kInvalidArg);
  if (pCipher == nullptr) return zimo::Fail(kFn, L"ppbyEncryptedData == NULL", kInvalidArg);
  HRESULT hr = S_OK;
  if (bSm2) {
    if (ulMechanism != CKM_SM2_CRYPT) return zimo::Fail(kFn, L"Check mechanism", P11Hr(CKR_KEY_TYPE_INCONSISTENT));
    if (key.x.size() != 32 || key.y.size() != 32) return zimo::Fail(kFn, L"Check SM2 point", P11_E_FAIL);
    BYTE rgbXY[64] = {};
    std::copy(key.x.begin(), key.x.end(), rgbXY);
    std::copy(key.y.begin(), key.y.end(), rgbXY + 32);
    std::vector<BYTE> cipher(plain.size() + 97);
    unsigned nCipher = static_cast<unsigned>(cipher.size());
    hr = P11Fold(SM2_Encrypt(rgbXY, plain.data(), static_cast<unsigned>(plain.size()), cipher.data(), &nCipher));
    if (hr != S_OK) return zimo::Fail(kFn, L"SM2Encrypt", hr);
    cipher.resize(std::min<std::size_t>(nCipher, cipher.size()));
    *pCipher = std::move(cipher);
    return S_OK;
  }
  ZI_RSA_PUBLIC_KEY record{};
  hr = ToRsaRecord(key, &record);
  if (hr != S_OK) return zimo::Fail(kFn, L"ExportPubKey(RSA)", hr);
  const std::size_t k = record.ModulusLen;
  int nPadding = 1;
  if (ulMechanism == CKM_RSA_X_509) {
    if (plain.size() != k) return zimo::Fail(kFn, L"Check raw RSA input length", kDataLenRange);
    nPadding = 3;
  } else if (ulMechanism == CKM_RSA_PKCS) {
    if (plain.size() + 11 > k) return zimo::Fail(kFn, L"Check PKCS#1 input length", kDataLenRange);
  } else {
    return zimo::Fail(kFn, L"Check mechanism", P11Hr(CKR_KEY_TYPE_INCONSISTENT));
  }
  std::vector<BYTE> cipher(k);
  unsigned nCipher = static_cast<unsigned>(k);
  hr = P11Fold(RSA_Encrypt(&record, plain.data(), static_cast<unsigned>(plain.size()), cipher.data(), &nCipher,
                           nPadding));
  if (hr != S_OK) return zimo::Fail(kFn, L"RSAEncrypt", hr);
  cipher.resize(std::min<std::size_t>(nCipher, k));
  *pCipher = std::move(cipher);
  return S_OK;
}

namespace {

// The raw PKCS #1 v1.5 check: the signature raised to the public exponent
// must be the type 1 block of the input, byte for byte.
HRESULT VerifyRawPkcs1(const P11PublicKey& key, std::span<const BYTE> source, std::span<const BYTE> signature) {
  static const wchar_t* const kFn = L"HostPubKeyVerify";
  ZI_RSA_PUBLIC_KEY record{};
  HRESULT hr = ToRsaRecord(key, &record);
  if (hr != S_OK) return zimo::Fail(kFn, L"ExportPubKey(RSA)", hr);
  const std::size_t k = record.ModulusLen;
  const std::vector<BYTE> expected = Pkcs1SignatureBlock(source, k);
  if (expected.empty()) return zimo::Fail(kFn, L"Check PKCS#1 input length <= k - 11", kBadDigest);
  if (signature.size() != k) return zimo::Fail(kFn, L"Check signature length", kBadSignature);
  std::vector<BYTE> block(k);
  unsigned nBlock = static_cast<unsigned>(k);
  hr = P11Fold(RSA_Encrypt(&record, signature.data(), static_cast<unsigned>(k), block.data(), &nBlock, 0));
  if (hr != S_OK || nBlock != k || block != expected) {
    return zimo::Fail(kFn, L"Check PKCS#1 signature block", kBadSignature);
  }
  return S_OK;
}

}  // namespace

HRESULT HostPubKeyVerify(const P11PublicKey& key, bool bSm2, DWORD dwAlgId, std::span<const BYTE> source,
                         std::span<const BYTE> signature) {
  static const wchar_t* const kFn = L"HostPubKeyVerify";
  if (source.empty()) return zimo::Fail(kFn, L"dwSourceDataSize <= 0", kInvalidArg);
  if (signature.empty()) return zimo::Fail(kFn, L"dwSignatureSize <= 0", kInvalidArg);
  BYTE byHashId = 0;
  std::span<const BYTE> digest = source;
  HRESULT hr = S_OK;
  if (dwAlgId == P11_CALG_SM2_SIGN) {
    if (source.size() != kSm3Len) return zimo::Fail(kFn, L"dwSourceDataSize!=SM3_DIGEST_LENGTH", kBadDigest);
    byHashId = ZI_ALG_SM3;
  } else if (dwAlgId == P11_CALG_RSA_SIGN) {
    if (bSm2) return zimo::Fail(kFn, L"Check RSA key", P11_E_FAIL);
    return VerifyRawPkcs1(key, source, signature);
  } else {
    hr = GetKeyHashType(dwAlgId, &byHashId);
    if (hr != S_OK) return zimo::Fail(kFn, L"GetKeyHashType", hr);
  }
  if (bSm2) {
    if (key.x.size() != 32 || key.y.size() != 32) return zimo::Fail(kFn, L"Check SM2 point", P11_E_FAIL);
    BYTE rgbXY[64] = {};
    std::copy(key.x.begin(), key.x.end(), rgbXY);
    std::copy(key.y.begin(), key.y.end(), rgbXY + 32);
    BYTE rgbRS[64] = {};
    hr = Sm2SignatureRS(signature, rgbRS);
    if (hr != S_OK) return zimo::Fail(kFn, L"ASN1Decode for signature r|s(SEQUENCE)", hr);
    hr = dwAlgId == P11_CALG_SM2_SIGN
             ? P11Fold(SM2_Verify(rgbXY, digest.data(), rgbRS, 64))
             : P11Fold(SM2_Verify(rgbXY, source.data(), static_cast<unsigned>(source.size()), rgbRS, 64));
    if (hr != S_OK) return zimo::Fail(kFn, L"SM2VerifySignature", hr);
    return S_OK;
  }
  ZI_RSA_PUBLIC_KEY record{};
  hr = ToRsaRecord(key, &record);
  if (hr != S_OK) return zimo::Fail(kFn, L"ExportPubKey(RSA)", hr);
  hr = P11Fold(RSA_Verify(&record, byHashId, source.data(), static_cast<unsigned>(source.size()), signature.data(),
                          static_cast<unsigned>(signature.size())));
  if (hr != S_OK) return zimo::Fail(kFn, L"RSAVerifySignature", hr);
  return S_OK;
}

HRESULT TokenHandle::HostPublicKey(const wchar_t* pszFn, CK_OBJECT_HANDLE hKey, P11PublicKey* pKey, bool* pbSm2) {
  ContainerEntry* pEntry = nullptr;
  DWORD dwSpec = 0;
  HRESULT hr = ResolveKey(hKey, CKO_PUBLIC_KEY, &pEntry, &dwSpec);
  if (hr != S_OK) return zimo::Fail(pszFn, L"ulObjectType != CKO_PUBLIC_KEY", hr);
  BYTE byAlg = 0;
  hr = GetAlgType(&pEntry->stContainer, dwSpec, &byAlg);
  if (hr != S_OK) return zimo::Fail(pszFn, L"Get key type", hr);
  hr = ExportPubKey(hKey, pKey);
  if (hr != S_OK) return zimo::Fail(pszFn, L"ExportPubKey", hr);
  *pbSm2 = byAlg == ZI_ALG_SM2;
  return S_OK;
}

HRESULT TokenHandle::PubKeyEncrypt(CK_OBJECT_HANDLE hKey, CK_MECHANISM_TYPE ulMechanism, std::span<const BYTE> plain,
                                   std::vector<BYTE>* pCipher) {
  static const wchar_t* const kFn = L"TokenHandle::PubKeyEncrypt";
  CSPTraceHelper trace(kFn);
  if (plain.empty()) return zimo::Fail(kFn, L"dwPlainDataSize <= 0", kInvalidArg);
  if (pCipher == nullptr) return zimo::Fail(kFn, L"ppbyEncryptedData == NULL", kInvalidArg);
  P11PublicKey key;
  bool bSm2 = false;
  if (const HRESULT hr = HostPublicKey(kFn, hKey, &key, &bSm2); hr != S_OK) return hr;
  return HostPubKeyEncrypt(key, bSm2, ulMechanism, plain, pCipher);
}

HRESULT TokenHandle::PubKeyVerify(CK_OBJECT_HANDLE hKey, DWORD dwAlgId, std::span<const BYTE> source,
                                  std::span<const BYTE> signature) {
  static const wchar_t* const kFn = L"TokenHandle::PubKeyVerify";
  CSPTraceHelper trace(kFn);
  if (source.empty()) return zimo::Fail(kFn, L"dwSourceDataSize <= 0", kInvalidArg);
  if (signature.empty()) return zimo::Fail(kFn, L"dwSignatureSize <= 0", kInvalidArg);
  P11PublicKey key;
  bool bSm2 = false;
  if (const HRESULT hr = HostPublicKey(kFn, hKey, &key, &bSm2); hr != S_OK) return hr;
  return HostPubKeyVerify(key, bSm2, dwAlgId, source, signature);
}

HRESULT TokenHandle::RefreshContainer(const char* pszContainerName) {
  static const wchar_t* const kFn = L"TokenHandle::RefreshContainer";
  ContainerEntry* const pEntry = FindContainerByName(pszContainerName);
  ZI_CONTAINER record{};
  const HRESULT hr = ReadZimoContainer(pszContainerName, &record);
  if (hr != S_OK) return zimo::Fail(kFn, L"Read container for update flag", hr);
  if (pEntry != nullptr) {
    // What the token holds now is new: its certificate values are re-read,
    // its keys opened again, and a pair made over one the container held
    // makes it another object.
    m_certCache.erase(std::make_pair(pEntry->wObjectId, P11_AT_KEYEXCHANGE));
    m_certCache.erase(std::make_pair(pEntry->wObjectId, P11_AT_SIGNATURE));
    DropKeys(pEntry->wObjectId);
    ContainerEntry refreshed = *pEntry;
    refreshed.stContainer = record;
    const HRESULT hrAdd = AddContainerEntry(refreshed, nullptr);
    if (hrAdd != S_OK) return zimo::Fail(kFn, L"AddContainerEntry", hrAdd);
  }
  return S_OK;
}

HRESULT TokenHandle::ImportRSAPrivateKey(const char* pszContainerName, DWORD ulObjectSpec, std::span<const BYTE> n,
                                         std::span<const BYTE> e, std::span<const BYTE> d) {
  static const wchar_t* const kFn = L"TokenHandle::ImportRSAPrivateKey";
  CSPTraceHelper trace(kFn);
  if (pszContainerName == nullptr) return zimo::Fail(kFn, L"pszContainerName == NULL", kInvalidArg);
  if (ulObjectSpec != P11_AT_KEYEXCHANGE && ulObjectSpec != P11_AT_SIGNATURE) {
    return zimo::Fail(kFn, L"Check ulObjectSpec", kInvalidArg);
  }
  if (n.empty() || e.empty() || d.empty()) return zimo::Fail(kFn, L"Check key parts", kInvalidArg);
  // Each part has a 256-byte field in the key record.
  if (n.size() > kRsaField || e.size() > kRsaField || d.size() > kRsaField) {
    return zimo::Fail(kFn, L"Check key part lengths", kInvalidArg);
  }
  ContainerEntry* const pEntry = FindContainerByName(pszContainerName);
  if (pEntry == nullptr) return zimo::Fail(kFn, L"IsContainerExists", kUnknownContainer);
  const BYTE byAlg = d.size() == 256 ? ZI_ALG_RSA2048 : ZI_ALG_RSA1024;
  // The pair is marked in memory before the token is asked; a refused
  // import takes the mark back.
  const ZI_CONTAINER before = pEntry->stContainer;
  struct SRestore {
    ContainerEntry* pEntry;
    const ZI_CONTAINER& before;
    bool bKeep = false;
    ~SRestore() {
      if (!bKeep) pEntry->stContainer = before;
    }
  } restore{pEntry, before};
  HRESULT hr = InitializeContainer(&pEntry->stContainer, ulObjectSpec, static_cast<DWORD>(n.size() * 8));
  if (hr != S_OK) return zimo::Fail(kFn, L"InitializeContainer", hr);
  // RSA-1024 travels as the key record with its lengths; the device
  // library sends an RSA-2048 pair as the 768-byte block N | D | E of
  // 256-byte fields (N and D right-aligned, E from the field's start), so
  // the record's layout would reach the token as a corrupt key.
  struct SWipedRecord {
    ZI_RSA_PUBLIC_KEY rec{};
    ~SWipedRecord() { SecureZeroMemory(&rec, sizeof(rec)); }
  } key;
  const void* pKeyBlob = &key.rec;
  unsigned nKeyBlob = sizeof(key.rec);
  if (byAlg == ZI_ALG_RSA2048) {
    if (n.size() != kRsaField) return zimo::Fail(kFn, L"Check modulus length", kInvalidArg);
    BYTE* const pBlock = reinterpret_cast<BYTE*>(&key.rec);
    std::copy(n.begin(), n.end(), pBlock);
    std::copy(d.begin(), d.end(), pBlock + 2 * kRsaField - d.size());
    std::copy(e.begin(), e.end(), pBlock + 2 * kRsaField);
    nKeyBlob = 3 * kRsaField;
  } else {
    std::copy(n.begin(), n.end(), key.rec.Modulus);
    key.rec.ModulusLen = static_cast<DWORD>(n.size());
    std::copy(e.begin(), e.end(), key.rec.PublicExponent);
    key.rec.PublicExponentLen = static_cast<DWORD>(e.size());
    std::copy(d.begin(), d.end(), key.rec.PrivateExponent);
    key.rec.PrivateExponentLen = static_cast<DWORD>(d.size());
  }
  CallbackContext context;
  context.DeviceHandle = m_pDevCtx;
  context.pToken = this;
  SKeyObjects objects;
  DropKeys(pEntry->wObjectId);
  hr = P11Fold(ImportKeyPairEx(m_pDevCtx, pszContainerName, KeySpecByte(ulObjectSpec), byAlg, pKeyBlob, nKeyBlob,
                               nullptr, 0, &objects.pKey, &TokenHandle::P11OperationCallback, &context));
  if (hr != S_OK) return zimo::Fail(kFn, L"ImportRSAKeyPairEX", hr);
  restore.bKeep = true;
  return RefreshContainer(pszContainerName);
}

HRESULT TokenHandle::ImportCertificate(const char* pszContainerName, DWORD ulObjectSpec, std::span<const BYTE> cert) {
  static const wchar_t* const kFn = L"TokenHandle::ImportCertificate";
  CSPTraceHelper trace(kFn);
  if (pszContainerName == nullptr) return zimo::Fail(kFn, L"pszContainerName == NULL", kInvalidArg);
  if (ulObjectSpec != P11_AT_KEYEXCHANGE && ulObjectSpec != P11_AT_SIGNATURE) {
    return zimo::Fail(kFn, L"Check ulObjectSpec", kInvalidArg);
  }
  if (cert.empty()) return zimo::Fail(kFn, L"dwCertDataSize <= 0", kInvalidArg);
  if (FindContainerByName(pszContainerName) == nullptr) return zimo::Fail(kFn, L"IsContainerExists", kUnknownContainer);
  CallbackContext context;
  context.DeviceHandle = m_pDevCtx;
  context.pToken = this;
  HRESULT hr = P11Fold(ImportCertEx(m_pDevCtx, pszContainerName, KeySpecByte(ulObjectSpec), cert.data(),
                                    static_cast<unsigned>(cert.size()), &TokenHandle::P11OperationCallback, &context));
  if (hr != S_OK) return zimo::Fail(kFn, L"ImportCert", hr);
  return RefreshContainer(pszContainerName);
}

}  // namespace zimo::p11

namespace zimo::p11 {

HRESULT TokenHandle::SM2GenerateAgreementKey(CK_OBJECT_HANDLE hPriKey, const BYTE* pPubKeyData,
                                             const BYTE* /*pTmpPubKeyData*/, const BYTE* /*pTmpPriKeyData*/,
                                             const BYTE* pPeerPubKeyData, const BYTE* /*pPeerTmpPubKeyData*/,
                                             DWORD /*dwPassThrough*/, DWORD ulMasterKeyLength,
                                             BYTE* /*pbyMasterKey*/) {
  static const wchar_t* const kFn = L"TokenHandle::SM2GenerateAgreementKey";
  constexpr HRESULT kKeyTypeInconsistent = static_cast<HRESULT>(0x80070063u);
  DWORD dwSpec = 0;
  ZI_CONTAINER record{};
  HRESULT hr = GetObjectInfo(hPriKey, &dwSpec, &record);
  if (hr != S_OK) return zimo::Fail(kFn, L"GetObjectInfo", hr);
  if (dwSpec != P11_AT_KEYEXCHANGE) return zimo::Fail(kFn, L"Check is AT_KEYEXCHANGE", kKeyTypeInconsistent);
  if (record.ContainerHeader.AlgType != ZI_CTNR_TYPE_SM2) {
    return zimo::Fail(kFn, L"Check key type is sm2", kKeyTypeInconsistent);
  }
  if (pPubKeyData == nullptr || pPeerPubKeyData == nullptr || ulMasterKeyLength == 0 || ulMasterKeyLength > 256) {
    return zimo::Fail(kFn, L"Check arguments", static_cast<HRESULT>(0x80070057u));
  }
  BYTE rgbZ[32] = {};
  hr = P11Fold(SM2_GetZVal(pPubKeyData, rgbZ));
  if (hr != S_OK) return zimo::Fail(kFn, L"Calculate ZA", hr);
  hr = P11Fold(SM2_GetZVal(pPeerPubKeyData, rgbZ));
  if (hr != S_OK) return zimo::Fail(kFn, L"Calculate ZB", hr);
  return zimo::Fail(kFn, L"ExchangeKeySM2", P11Hr(CKR_FUNCTION_NOT_SUPPORTED));
}

}  // namespace zimo::p11

namespace zimo::p11 {

HRESULT TokenHandle::GenKeyPair(const char* pszContainerName, DWORD ulObjectSpec, DWORD ulKeyLength) {
  static const wchar_t* const kFn = L"TokenHandle::GenKeyPair";
  CSPTraceHelper trace(kFn);
  if (pszContainerName == nullptr) return zimo::Fail(kFn, L"pszContainerName == NULL", kInvalidArg);
  if (ulObjectSpec != P11_AT_KEYEXCHANGE && ulObjectSpec != P11_AT_SIGNATURE) {
    return zimo::Fail(kFn, L"Check ulObjectSpec", kInvalidArg);
  }
  if (ulKeyLength != 256 && ulKeyLength != 1024 && ulKeyLength != 2048) {
    return zimo::Fail(kFn, L"ulKeyLength != 256 && ulKeyLength != 1024 && ulKeyLength != 2048", kInvalidArg);
  }
  ContainerEntry* const pEntry = FindContainerByName(pszContainerName);
  if (pEntry == nullptr) return zimo::Fail(kFn, L"IsContainerExists", kUnknownContainer);
  ZI_CONTAINER marked = pEntry->stContainer;
  HRESULT hr = InitializeContainer(&marked, ulObjectSpec, ulKeyLength);
  if (hr != S_OK) return zimo::Fail(kFn, L"InitializeContainer", hr);
  BYTE byAlg = 0;
  hr = GetAlgType(&marked, ulObjectSpec, &byAlg);
  if (hr != S_OK) return zimo::Fail(kFn, L"Get key type", hr);
  hr = EnsureUserVerified();
  if (hr != S_OK) return zimo::Fail(kFn, L"CheckUserPIN", hr);
  // The token's verified state is whoever verified last, another
  // application's login too: the generation carries the callback, so that
  // the token's "security status not satisfied" verifies this
  // application's PIN again and repeats the generation within the same
  // hold of the device lock, where no other program comes between.
  CallbackContext context;
  context.DeviceHandle = m_pDevCtx;
  context.pToken = this;
  SKeyObjects objects;
  DropKeys(pEntry->wObjectId);
  hr = P11Fold(GenerateKeyPairEx(m_pDevCtx, pszContainerName, KeySpecByte(ulObjectSpec), byAlg, &objects.pKey,
                                 &TokenHandle::P11OperationCallback, &context));
  if (hr != S_OK) return zimo::Fail(kFn, L"GenerateKeyPair", hr);
  pEntry->stContainer = marked;
  return RefreshContainer(pszContainerName);
}

HRESULT TokenHandle::ChooseContainerName(std::string* pstrName) {
  static const wchar_t* const kFn = L"TokenHandle::ChooseContainerName";
  // Random, so that two programs naming containers at once do not meet; a
  // name already listed or on the token is passed over.
  for (int nTry = 0; nTry < 8; ++nTry) {
    BYTE rgbRandom[8] = {};
    HRESULT hr = GenRandomData(rgbRandom, sizeof(rgbRandom));
    if (hr != S_OK) return zimo::Fail(kFn, L"GenRandomData", hr);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string strName = "P11-";
    for (const BYTE by : rgbRandom) {
      strName.push_back(kHex[by >> 4]);
      strName.push_back(kHex[by & 0x0F]);
    }
    ZI_CONTAINER record{};
    if (FindContainerByName(strName.c_str()) == nullptr && ReadZimoContainer(strName.c_str(), &record) != S_OK) {
      *pstrName = std::move(strName);
      return S_OK;
    }
  }
  return zimo::Fail(kFn, L"Find a free name", P11_E_FAIL);
}

HRESULT TokenHandle::GenerateKeyPairByAttributes(const CK_MECHANISM* pMechanism, const CK_ATTRIBUTE* pPublicKeyTemplate,
                                                 CK_ULONG ulPublicKeyAttributeCount,
                                                 const CK_ATTRIBUTE* pPrivateKeyTemplate,
                                                 CK_ULONG ulPrivateKeyAttributeCount, CK_OBJECT_HANDLE* phPublicKey,
                                                 CK_OBJECT_HANDLE* phPrivateKey) {
  static const wchar_t* const kFn = L"TokenHandle::GenerateKeyPairByAttributes";
  CSPTraceHelper trace(kFn);
  if (pMechanism == nullptr || phPublicKey == nullptr || phPrivateKey == nullptr) {
    return zimo::Fail(kFn, L"Check arguments", kInvalidArg);
  }
  if (pMechanism->mechanism != CKM_RSA_PKCS_KEY_PAIR_GEN && pMechanism->mechanism != CKM_SM2_KEY_PAIR_GEN) {
    return zimo::Fail(kFn, L"Check pMechanism->mechanism", P11Hr(CKR_MECHANISM_INVALID));
  }
  const CK_KEY_TYPE ulKeyType = pMechanism->mechanism == CKM_SM2_KEY_PAIR_GEN ? CKK_SM2 : CKK_RSA;
  P11PubKeyTemplateInfo pub;
  HRESULT hr = GetPubKeyInfoFromAttributeList(pPublicKeyTemplate, ulPublicKeyAttributeCount, &pub);
  if (hr != S_OK) return zimo::Fail(kFn, L"GetKeyInfoFromAttributeList", hr);
  P11PriKeyTemplateInfo pri;
  hr = GetPriKeyInfoFromAttributeList(pPrivateKeyTemplate, ulPrivateKeyAttributeCount, &pri);
  if (hr != S_OK) return zimo::Fail(kFn, L"GetKeyInfoFromAttributeList", hr);
  // The mechanism implies the key type; the templates may repeat it.
  if ((pub.bHasKeyType && pub.ulKeyType != ulKeyType) || (pri.bHasKeyType && pri.ulKeyType != ulKeyType)) {
    return zimo::Fail(kFn, L"Check pubKey and PriKey KEY TYPE", kTemplateInconsistent);
  }
  // Both halves live where the token keeps its key pairs: on the token.
  if (pub.byToken != P11_TOKEN_ABSENT && pri.byToken != P11_TOKEN_ABSENT && pub.byToken != pri.byToken) {
    return zimo::Fail(kFn, L"Check pubKey and priKey Token equal", kTemplateInconsistent);
  }
  // A session pair is a valid request this token cannot meet.
  if (pub.byToken == 0 || pri.byToken == 0) {
    return zimo::Fail(kFn, L"Check pubKey and priKey Token(true)", kTemplateInconsistent);
  }
  if (pub.bHasId && pri.bHasId && pub.id != pri.id) {
    return zimo::Fail(kFn, L"Check PubKey and Prikey CKID", kTemplateInconsistent);
  }
  const bool bHasId = pub.bHasId || pri.bHasId;
  // A key's label is its container's name, the one place the token keeps
  // for it: a label names the container when no id does, and beside an id
  // it must be the name that id gives. Any other label could not be
  // answered back, so it is refused rather than replaced.
  if (pub.bHasLabel && pri.bHasLabel && pub.label != pri.label) {
    return zimo::Fail(kFn, L"Check pubKey and priKey CKA_LABEL equal", kTemplateInconsistent);
  }
  std::string strLabel;
  if (pub.bHasLabel || pri.bHasLabel) {
    const std::vector<BYTE>& label = pub.bHasLabel ? pub.label : pri.label;
    strLabel.assign(label.begin(), label.end());
    const std::string& strIdName = pub.bHasId ? pub.container : pri.container;
    // The label as a name must answer the id its container is known by
    // (ContainerIds.h), so that it names no container another id names.
    std::vector<BYTE> asId(label);
    asId.push_back('#');
    asId.push_back('1');
    const std::optional<P11IdTarget> target = ContainerOfId(asId);
    const bool bFits = bHasId ? strLabel == strIdName : target.has_value() && target->container == strLabel;
    if (!bFits) return zimo::Fail(kFn, L"Check CKA_LABEL can be the container's name", kValueInvalid);
  }
  const bool bNamed = bHasId || !strLabel.empty();
  const std::string& strIdContainer = pub.bHasId ? pub.container : pri.bHasId ? pri.container : strLabel;
  // What every pair reads whatever its key spec: asked otherwise, the
  // templates are refused rather than answered with a key that reads the
  // opposite.
  hr = CheckFixedPairAttributes(pub, pri);
  if (hr != S_OK) return zimo::Fail(kFn, L"Check attributes every pair has", hr);
  DWORD dwSpec = pub.bHasId ? pub.dwKeySpec : pri.dwKeySpec;
  if (dwSpec == 0) {
    // An id of the application's own (or none) names no key pair: the usage
    // asked for decides, a key that only signs being the signature pair.
    const bool bSign = (pub.dwUsage & P11_USAGE_VERIFY) != 0 || (pri.dwUsage & P11_USAGE_SIGN) != 0;
    const bool bDecrypt = (pub.dwUsage & (P11_USAGE_ENCRYPT | P11_USAGE_WRAP)) != 0 ||
                          (pri.dwUsage & (P11_USAGE_DECRYPT | P11_USAGE_UNWRAP)) != 0;
    dwSpec = bSign && !bDecrypt ? P11_AT_SIGNATURE : P11_AT_KEYEXCHANGE;
    const DWORD dwOther = dwSpec == P11_AT_SIGNATURE ? P11_AT_KEYEXCHANGE : P11_AT_SIGNATURE;
    if (!PairGivesUsage(dwSpec, pub, pri) && PairGivesUsage(dwOther, pub, pri)) dwSpec = dwOther;
  }
  // The pair made must read as the templates asked (an id's "#1" names the
  // signature pair, which neither enciphers nor deciphers): a usage the
  // pair cannot have is refused, never dropped.
  if (!PairGivesUsage(dwSpec, pub, pri)) return zimo::Fail(kFn, L"Check usage of the key spec", kTemplateInconsistent);
  CK_ULONG ulBits = pub.ulBits;
  if (ulKeyType == CKK_RSA) {
    if (ulBits == 0) return zimo::Fail(kFn, L"ulBitsLength == 0", kTemplateIncomplete);
    if (ulBits == 256) return zimo::Fail(kFn, L"Check bits of the key type", kTemplateInconsistent);
    // The token makes its RSA keys with the exponent 65537 only.
    if (pub.dwExponent != 0 && pub.dwExponent != 65537) {
      return zimo::Fail(kFn, L"Check CKA_PUBLIC_EXPONENT", kValueInvalid);
    }
  } else {
    if (ulBits != 0 && ulBits != 256) return zimo::Fail(kFn, L"Check bits of the key type", kTemplateInconsistent);
    ulBits = 256;
  }
  // Without an id or a label the module names the container; the key pair
  // reports the id that name gives (ContainerIds.h).
  std::string strChosen;
  if (!bNamed) {
    hr = ChooseContainerName(&strChosen);
    if (hr != S_OK) return zimo::Fail(kFn, L"Choose container name", hr);
  }
  const std::string& strName = strChosen.empty() ? strIdContainer : strChosen;
  const DWORD dwKeySpec = dwSpec;
  // Nothing on the token changes before the container is known to take
  // the pair: listed (or room for it), its pair of this spec free, its
  // other pair of the same algorithm.
  hr = CheckContainerListed(strName.c_str());
  if (hr != S_OK) return zimo::Fail(kFn, L"CheckContainerListed", hr);
  if (const ContainerEntry* const pHeld = FindContainerByName(strName.c_str()); pHeld != nullptr) {
    hr = CheckContainerTakesPair(pHeld->stContainer, dwKeySpec, static_cast<DWORD>(ulBits));
    if (hr != S_OK) return zimo::Fail(kFn, L"CheckContainerTakesPair", hr);
  }
  bool bCreated = false;
  if (FindContainerByName(strName.c_str()) == nullptr) {
    ContainerEntry entry;
    // A container may be on the token without showing (made, still empty,
    // by another program): it is used, not made again.
    if (ReadZimoContainer(strName.c_str(), &entry.stContainer) != S_OK) {
      hr = CreateZimoContainer(strName.c_str(), &entry.stContainer);
      if (hr != S_OK) return zimo::Fail(kFn, L"CreateContainer", hr);
      bCreated = true;
    }
    hr = AddContainerEntry(entry, nullptr);
    if (hr != S_OK) return zimo::Fail(kFn, L"Add container entry", hr);
  }
  hr = GenKeyPair(strName.c_str(), dwKeySpec, static_cast<DWORD>(ulBits));
  ContainerEntry* const pEntry = FindContainerByName(strName.c_str());
  if (hr != S_OK || pEntry == nullptr) {
    if (bCreated) {
      // Only what this call made is taken back.
      CallbackContext context;
      context.DeviceHandle = m_pDevCtx;
      context.pToken = this;
      DeleteContainerEx(m_pDevCtx, strName.c_str(), &TokenHandle::P11OperationCallback, &context);
      if (const ContainerEntry* const pMade = FindContainerByName(strName.c_str()); pMade != nullptr) {
        const WORD wObjectId = pMade->wObjectId;
        DropKeys(wObjectId);
      }
      std::erase_if(m_vtrContainerSet, [&](const ContainerEntry& e) { return e.Name() == strName; });
    }
    return zimo::Fail(kFn, L"GenKeyPair", hr != S_OK ? hr : P11_E_FAIL);
  }
  *pEntry->Enabled(CKO_PUBLIC_KEY, dwKeySpec) = 1;
  *pEntry->Enabled(CKO_PRIVATE_KEY, dwKeySpec) = 1;
  CK_OBJECT_HANDLE hPublic = 0, hPrivate = 0;
  hr = ConstructObjectHandleID(CKO_PUBLIC_KEY, dwKeySpec, pEntry->PairId(dwKeySpec), &hPublic);
  if (hr == S_OK) hr = ConstructObjectHandleID(CKO_PRIVATE_KEY, dwKeySpec, pEntry->PairId(dwKeySpec), &hPrivate);
  if (hr != S_OK) return zimo::Fail(kFn, L"ConstructObjectHandleID", static_cast<HRESULT>(0x80070006u));
  *phPublicKey = hPublic;
  *phPrivateKey = hPrivate;
  return S_OK;
}

}  // namespace zimo::p11

#include <zimo/pkcs11/AsnNode.h>

namespace zimo::p11 {

HRESULT TokenHandle::ImportEncryptedPrivateKey(const char* pszContainerName, DWORD ulObjectSpec, DWORD ulKeyLength,
                                               std::span<const BYTE> encryptedPriKey,
                                               std::span<const BYTE> encryptedSymKey) {
  static const wchar_t* const kFn = L"TokenHandle::ImportEncryptedPrivateKey";
  CSPTraceHelper trace(kFn);
  if (pszContainerName == nullptr) return zimo::Fail(kFn, L"pszContainerName == NULL", kInvalidArg);
  if (ulObjectSpec != P11_AT_KEYEXCHANGE) return zimo::Fail(kFn, L"ulObjectSpec != AT_KEYEXCHANGE", kInvalidArg);
  if (ulKeyLength != 256 && ulKeyLength != 1024 && ulKeyLength != 2048 && ulKeyLength != 4096) {
    return zimo::Fail(kFn, L"Check ulKeyLength", kInvalidArg);
  }
  if (encryptedPriKey.empty()) return zimo::Fail(kFn, L"dwEncryptedPriKeySize <= 0", kInvalidArg);
  ContainerEntry* const pEntry = FindContainerByName(pszContainerName);
  if (pEntry == nullptr) return zimo::Fail(kFn, L"IsContainerExists", kUnknownContainer);
  ZI_CONTAINER marked = pEntry->stContainer;
  HRESULT hr = InitializeContainer(&marked, P11_AT_KEYEXCHANGE, ulKeyLength);
  if (hr != S_OK) return zimo::Fail(kFn, L"InitializeContainer", hr);
  BYTE byAlg = 0;
  hr = GetAlgType(&marked, P11_AT_KEYEXCHANGE, &byAlg);
  if (hr != S_OK) return zimo::Fail(kFn, L"Get key type", hr);
  if (byAlg != ZI_ALG_SM2 && encryptedSymKey.empty()) {
    return zimo::Fail(kFn, L"byAlgType != ZI_ALG_SM2 && pbyEncryptedSymKey == NULL", kInvalidArg);
  }
  CallbackContext context;
  context.DeviceHandle = m_pDevCtx;
  context.pToken = this;
  SKeyObjects objects;
  DropKeys(pEntry->wObjectId);
  // The pair the unwrapping key belongs to is the one replaced: checked in
  // the hold it is replaced in.
  const CTokenActHold hold(m_pDevCtx, m_pChanges.get());
  if (ActHoldResult(hold) != S_OK) return zimo::Fail(kFn, L"HoldDevice", ActHoldResult(hold));
  hr = CheckObjectAtAct(pszContainerName, P11_AT_KEYEXCHANGE);
  if (hr != S_OK) return zimo::Fail(kFn, L"CheckObjectAtAct", hr);
  hr = P11Fold(ImportKeyPairEx(m_pDevCtx, pszContainerName, ZI_KEY_EXCHANGE, byAlg, encryptedPriKey.data(),
                               static_cast<unsigned>(encryptedPriKey.size()),
                               encryptedSymKey.empty() ? nullptr : encryptedSymKey.data(),
                               static_cast<unsigned>(encryptedSymKey.size()), &objects.pKey,
                               &TokenHandle::P11OperationCallback, &context));
  if (hr != S_OK) return zimo::Fail(kFn, L"ImportKeyPair(Encrypted private key)", hr);
  pEntry->stContainer = marked;
  return RefreshContainer(pszContainerName);
}

HRESULT TokenHandle::UnWrapKey(const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hUnwrappingKey, const BYTE* pWrappedKey,
                               CK_ULONG ulWrappedKeyLen, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulAttributeCount,
                               CK_OBJECT_HANDLE* phKey) {
  static const wchar_t* const kFn = L"TokenHandle::UnWrapKey";
  CSPTraceHelper trace(kFn);
  constexpr HRESULT kNoContainer = static_cast<HRESULT>(0x80070006u);
  if (pMechanism == nullptr || pWrappedKey == nullptr || ulWrappedKeyLen == 0 || phKey == nullptr) {
    return zimo::Fail(kFn, L"Check arguments", kInvalidArg);
  }
  P11PriKeyTemplateInfo pri;
  HRESULT hr = GetPriKeyInfoFromAttributeList(pTemplate, ulAttributeCount, &pri);
  if (hr != S_OK) return zimo::Fail(kFn, L"GetPriKeyInfoFromAttributeList", hr);
  if (!pri.bHasId) return zimo::Fail(kFn, L"Check ckID", kTemplateIncomplete);
  if (pri.byToken == 0) return zimo::Fail(kFn, L"Check bIsPriKeyToken", kValueInvalid);
  // The unwrapped pair is always the container's exchange pair.
  if (pri.dwKeySpec == 0) pri.dwKeySpec = P11_AT_KEYEXCHANGE;
  ContainerEntry* pEntry = FindContainerByName(pri.container.c_str());
  if (pEntry == nullptr) return zimo::Fail(kFn, L"Check pszContainerName not exist", kNoContainer);
  // The unwrapping key is the container's exchange private key: the token
  // decrypts the envelope with it, so no other key may be named.
  ContainerEntry* pKeyEntry = nullptr;
  CK_OBJECT_CLASS ulClass = 0;
  DWORD dwSpec = 0;
  if (GetContainerEntry(hUnwrappingKey, &pKeyEntry, &ulClass, &dwSpec) != S_OK || ulClass != CKO_PRIVATE_KEY ||
      dwSpec != P11_AT_KEYEXCHANGE || pKeyEntry != pEntry) {
    return zimo::Fail(kFn, L"Check hUnwrappingKey", P11Hr(CKR_UNWRAPPING_KEY_HANDLE_INVALID));
  }
  const ZI_CONTAINER_HEADER& header = pEntry->stContainer.ContainerHeader;
  // The size of the pair, as the container's keys have it.
  const BYTE byKeyAlg = header.SignKeyAlg != 0 ? header.SignKeyAlg : header.ExchKeyAlg;
  DWORD dwKeyLength = 0;
  switch (byKeyAlg) {
    case ZI_ALG_RSA1024: dwKeyLength = 1024; break;
    case ZI_ALG_RSA2048: dwKeyLength = 2048; break;
    case ZI_ALG_SM2: dwKeyLength = 256; break;
    default: return zimo::Fail(kFn, L"Check AlgType", kNoContainer);
  }
  const CK_MECHANISM_TYPE ulExpected = byKeyAlg == ZI_ALG_SM2 ? CKM_SM2_CRYPT : CKM_RSA_PKCS;
  // The mechanism is one the call takes (checked above): it does not fit
  // this key's type.
  if (pMechanism->mechanism != ulExpected) {
    return zimo::Fail(kFn, L"Check mechanism", P11Hr(CKR_KEY_TYPE_INCONSISTENT));
  }
  std::vector<BYTE> priKey;
  std::vector<BYTE> symKey;
  if (byKeyAlg == ZI_ALG_SM2) {
    AsnNode* pRoot = nullptr;
    const int nDecode = DecodeASN1MemoryEx(pWrappedKey, ulWrappedKeyLen, &pRoot);
    AsnTreePtr root(pRoot);
    if (nDecode != 0 || !root) {
      return zimo::Fail(kFn, L"DecodeASN1MemoryEx for SM2 private key", P11Hr(CKR_WRAPPED_KEY_INVALID));
    }
    if (!root->vetNodes.empty()) return zimo::Fail(kFn, L"Check SM2 PrivateKey data struct", P11_E_FAIL);
    priKey.reserve(root->nContentLength + 1);
    priKey.push_back(0x04);
    priKey.insert(priKey.end(), root->Content(), root->Content() + root->nContentLength);
  } else {
    hr = GetRSAPriKeyInfoFormASN1(pWrappedKey, ulWrappedKeyLen, &symKey, &priKey);
    if (hr != S_OK) return zimo::Fail(kFn, L"GetRSAPriKeyInfoFormASN1", hr);
  }
  hr = ImportEncryptedPrivateKey(pri.container.c_str(), pri.dwKeySpec, dwKeyLength, priKey, symKey);
  // The unwrapping key's pair found another where the import acts.
  if (hr == P11_E_OBJECT_HANDLE_INVALID) hr = P11Hr(CKR_UNWRAPPING_KEY_HANDLE_INVALID);
  if (hr != S_OK) return zimo::Fail(kFn, L"ImportEncryptedPrivateKey", hr);
  pEntry = FindContainerByName(pri.container.c_str());
  *pEntry->Enabled(CKO_PRIVATE_KEY, P11_AT_KEYEXCHANGE) = 1;
  *pEntry->Enabled(CKO_PUBLIC_KEY, P11_AT_KEYEXCHANGE) = 1;
  hr = ConstructObjectHandleID(CKO_PRIVATE_KEY, P11_AT_KEYEXCHANGE, pEntry->PairId(P11_AT_KEYEXCHANGE), phKey);
  if (hr != S_OK) return zimo::Fail(kFn, L"ConstructObjectHandleID", kNoContainer);
  return S_OK;
}

}  // namespace zimo::p11
