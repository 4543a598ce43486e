// The flat API's hashing, signing, symmetric key and token data entry points
// against simulated tokens: argument checks that never reach the token and
// leave its mutex free, the range limits, and every entry point's main path,
// with signatures checked by OpenSSL.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <zimo/CAsymKeyObject.h>
#include <zimo/CDeviceMutex.h>
#include <zimo/CDeviceOperator.h>
#include <zimo/SymKeyHandle.h>
#include <zimo/ZiDeviceInfoBlock.h>
#include <zimo/test/TraceCapture.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FlatApiBed.h"

namespace {

using zimo::test::CFlatApiTest;
using zimo::test::FlatIdentity;
using Bytes = std::vector<BYTE>;

// Drives the flat C-style calls through a fixture that opens a simulated token, and judges them by
// what comes back and by three side channels: the token's command sequence number, the state of
// its mutex, and the captured trace lines. NextSeq read before and after a call tells whether
// anything was sent, and MutexFree tells whether the lock was given back. Signatures and digests
// made through the calls are handed to independent OpenSSL helpers, while token ciphertext is
// compared with the host's own cipher. Most tests first open a token with AddAndOpen; those that
// sign also create a container and key through MakeKey, because the signing calls need that key
// object.
constexpr char kContainer[] = "flat-data";
// The two bytes differ (0x0E and 0x21), so a swapped byte order in the file information record
// would show up in the card file test.
constexpr WORD kFileId = 0x0E21;
// A status word without a name of its own comes back in the low 16 bits under 0x8000: 6A84 becomes
// 0x80006A84. The range test uses it to recognise that its injected answer, and not a flat
// argument check, ended the call.
constexpr HRESULT kSwFolded6A84 = static_cast<HRESULT>(0x80006A84u);

// Bytes step by 7 and wrap at 256, so Pattern(16, 1) starts 01, 08, 0F. Since 7 is odd, no value
// repeats within 256 consecutive bytes, which makes shifted, swapped or dropped data visible in a
// comparison. Different seeds keep key, IV and plaintext apart.
Bytes Pattern(size_t n, BYTE bySeed) {
  Bytes v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<BYTE>(bySeed + i * 7);
  return v;
}

// ---------------------------------------------------------------- OpenSSL checks

struct PkeyFree {
  // EVP_PKEY_free accepts NULL, and unique_ptr does not call the deleter for an empty pointer
  // anyway.
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Builds a public key from OpenSSL parameters. The result is empty on failure, so callers must
// test it before use; pParams stays with the caller and can be freed once this returns.
PkeyPtr PkeyFromParams(const char* pszType, OSSL_PARAM* pParams) {
  EVP_PKEY_CTX* pCtx = EVP_PKEY_CTX_new_from_name(nullptr, pszType, nullptr);
  EVP_PKEY* pKey = nullptr;
  // The conditions run in order and stop at the first failure, so the init step never sees a NULL
  // context and the import never runs on a context that was not prepared.
  if (pCtx == nullptr || EVP_PKEY_fromdata_init(pCtx) != 1 ||
      EVP_PKEY_fromdata(pCtx, &pKey, EVP_PKEY_PUBLIC_KEY, pParams) != 1) {
    pKey = nullptr;
  }
  // Reached on success and failure alike; the free function takes NULL, so a context that could
  // not be made needs no branch of its own.
  EVP_PKEY_CTX_free(pCtx);
  return PkeyPtr(pKey);
}

// r || s from the token, checked as an SM2 signature of the message with
// the default user id (SM3 over Z || message on OpenSSL's side).
bool Sm2Verifies(const ZI_SM2_PUBLIC_KEY& pub, const Bytes& message, const BYTE* pbySig, unsigned nSig) {
  // The raw form is exactly two 32-byte numbers. Another length is refused before the fixed
  // offsets 0 and 32 below are read.
  if (nSig != 64) return false;
  // Uncompressed point encoding: the marker 0x04, then X at offset 1 and Y at offset 33, which
  // gives 1 + 32 + 32 = 65 bytes.
  BYTE rgbPoint[65] = {0x04};
  std::memcpy(rgbPoint + 1, pub.X, 32);
  std::memcpy(rgbPoint + 33, pub.Y, 32);
  // A writable array, because the OSSL_PARAM constructor takes a non-const char pointer. The
  // length 0 passed with it makes OpenSSL measure the string itself.
  char szGroup[] = "SM2";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, szGroup, 0),
                         OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, rgbPoint, sizeof(rgbPoint)),
                         OSSL_PARAM_construct_end()};
  PkeyPtr pKey = PkeyFromParams("SM2", params);
  if (!pKey) return false;
  ECDSA_SIG* pSig = ECDSA_SIG_new();
  // set0 hands both numbers over to the signature object, so freeing pSig later frees them too and
  // they must not be freed separately.
  ECDSA_SIG_set0(pSig, BN_bin2bn(pbySig, 32, nullptr), BN_bin2bn(pbySig + 32, 32, nullptr));
  unsigned char* pDer = nullptr;
  // OpenSSL's verifier expects the DER sequence of r and s rather than the raw 64 bytes. With pDer
  // NULL on entry, the encoder allocates the buffer, which is why it is released with OPENSSL_free
  // at the end.
  const int nDer = i2d_ECDSA_SIG(pSig, &pDer);
  ECDSA_SIG_free(pSig);
  EVP_MD_CTX* pMd = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pPctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pKey.get(), nullptr);
  static const char kDefaultId[] = "1234567812345678";
  // The user id goes into the key context before the verification is initialised, since it is part
  // of Z, which is hashed ahead of the message. The length is sizeof - 1 = 16, leaving out the
  // terminator.
  bool bOk = nDer > 0 && pMd != nullptr && pPctx != nullptr &&
             EVP_PKEY_CTX_set1_id(pPctx, kDefaultId, sizeof(kDefaultId) - 1) == 1;
  if (bOk) {
    // The digest context only borrows pPctx after this call. It therefore has to be freed
    // separately, and after the digest context that refers to it.
    EVP_MD_CTX_set_pkey_ctx(pMd, pPctx);
    bOk = EVP_DigestVerifyInit(pMd, nullptr, EVP_sm3(), nullptr, pKey.get()) == 1 &&
          EVP_DigestVerify(pMd, pDer, static_cast<size_t>(nDer), message.data(), message.size()) == 1;
  }
  EVP_MD_CTX_free(pMd);
  EVP_PKEY_CTX_free(pPctx);
  OPENSSL_free(pDer);
  return bOk;
}

// A PKCS #1 v1.5 SHA-256 signature of the message.
bool RsaSha256Verifies(const ZI_RSA_PUBLIC_KEY& pub, const Bytes& message, const BYTE* pbySig, unsigned nSig) {
  // The lengths come from the exported key structure, so only the used part of each fixed-size
  // array is read, as a big-endian number.
  BIGNUM* pN = BN_bin2bn(pub.Modulus, static_cast<int>(pub.ModulusLen), nullptr);
  BIGNUM* pE = BN_bin2bn(pub.PublicExponent, static_cast<int>(pub.PublicExponentLen), nullptr);
  OSSL_PARAM_BLD* pBld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(pBld, OSSL_PKEY_PARAM_RSA_N, pN);
  OSSL_PARAM_BLD_push_BN(pBld, OSSL_PKEY_PARAM_RSA_E, pE);
  // The builder keeps references to pN and pE until this conversion, so both must stay alive up to
  // here; the frees follow only once the key has been imported.
  OSSL_PARAM* pParams = OSSL_PARAM_BLD_to_param(pBld);
  PkeyPtr pKey = PkeyFromParams("RSA", pParams);
  OSSL_PARAM_free(pParams);
  OSSL_PARAM_BLD_free(pBld);
  BN_free(pN);
  BN_free(pE);
  if (!pKey) return false;
  EVP_MD_CTX* pMd = EVP_MD_CTX_new();
  // No padding is set on the context, so OpenSSL's default for RSA applies, which is PKCS #1 v1.5.
  const bool bOk = EVP_DigestVerifyInit(pMd, nullptr, EVP_sha256(), nullptr, pKey.get()) == 1 &&
                   EVP_DigestVerify(pMd, pbySig, nSig, message.data(), message.size()) == 1;
  EVP_MD_CTX_free(pMd);
  return bOk;
}

// Starts with room for the largest digest OpenSSL knows and trims to the length it reports, for
// example 20 bytes for SHA-1 and 16 for MD5.
Bytes OpenSslDigest(const EVP_MD* pMd, const Bytes& data) {
  Bytes digest(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &n, pMd, nullptr);
  digest.resize(n);
  return digest;
}

// ---------------------------------------------------------------- fixture

struct KeyDeleter {
  void operator()(CAsymKeyObject* p) const { delete p; }
};
using KeyPtr = std::unique_ptr<CAsymKeyObject, KeyDeleter>;

// Adds key setup, public key export and a one-shot cipher run to the common fixture. The key
// helpers all work on the one container name, so a test that calls HashInit with kContainer gets
// the key that MakeKey generated.
class FlatData : public CFlatApiTest {
 protected:
  // A container with a signature key pair, made with the operator itself
  // (single-threaded: it needs no lock of its own here).
  KeyPtr MakeKey(BYTE byAlgID) {
    // EXPECT is used throughout because ASSERT cannot leave a function that returns a value. A
    // failed step therefore still runs on, and the tests check the returned pointer against null
    // before going further.
    CDeviceOperator* pOp = Op();
    EXPECT_EQ(pOp->VerifyPIN(ZI_PIN_TYPE_USER_FLAT, zimo::test::kFlatUserPin, 6), ZI_ERR_OK);
    EXPECT_EQ(pOp->CreateContainer(kContainer), ZI_ERR_OK);
    CAsymKeyObject* pKey = nullptr;
    EXPECT_EQ(pOp->GenerateKeyPair(kContainer, ZI_KEY_SIGNATURE, byAlgID, &pKey), ZI_ERR_OK);
    // The object from key generation is dropped on purpose: the tests are to sign with one
    // obtained through GetUserKey. The pointer is set to null afterwards, so a failed lookup
    // yields an empty KeyPtr and not a dangling one.
    delete pKey;
    // The key object a caller would get back for the container.
    pKey = nullptr;
    BYTE byAlg = 0;
    EXPECT_EQ(pOp->GetUserKey(kContainer, ZI_KEY_SIGNATURE, &byAlg, &pKey), ZI_ERR_OK);
    EXPECT_EQ(byAlg, byAlgID);
    return KeyPtr(pKey);
  }

  template <typename T>
  T PublicKey() {
    // T must be the structure that belongs to the container's algorithm, since the bytes are
    // written straight into it and byAlg is not compared here. Zero initialisation leaves defined
    // contents if the export fails.
    T key{};
    BYTE byAlg = 0;
    unsigned n = sizeof(key);
    EXPECT_EQ(Op()->ExportPublicKey(kContainer, ZI_KEY_SIGNATURE, &byAlg, reinterpret_cast<BYTE*>(&key), &n),
              ZI_ERR_OK);
    return key;
  }

  // Init, one update and the final step of a symmetric handle.
  HRESULT Cipher(BYTE byAlgID, BYTE byType, BYTE byMode, const BYTE* pbyKey, const BYTE* pbyIV, const Bytes& in,
                 Bytes* pOut) {
    CSymKeyHandle* pHandle = nullptr;
    HRESULT hr = SymKeyInit(m_pDev, byAlgID, byType, byMode, pbyKey, pbyIV, &pHandle);
    if (hr != ZI_ERR_OK) return hr;
    // 64 bytes beyond the input leave ample space for padding. For the 200-byte plaintext the
    // buffer holds 264 bytes.
    Bytes out(in.size() + 64);
    // In and out value: the room available on entry, the bytes produced on return. The final step
    // relies on it both for its write position and for the room that is left.
    unsigned nUpdate = static_cast<unsigned>(out.size());
    hr = SymKeyUpdate(pHandle, in.data(), static_cast<unsigned>(in.size()), out.data(), &nUpdate);
    if (hr != ZI_ERR_OK) {
      unsigned n = 0;
      // The final step is also what deletes the handle, so it has to be called even after a failed
      // update, or the handle would leak. Its own result is ignored in favour of the update's
      // error.
      SymKeyFinal(pHandle, nullptr, &n);
      return hr;
    }
    unsigned nFinal = static_cast<unsigned>(out.size()) - nUpdate;
    hr = SymKeyFinal(pHandle, out.data() + nUpdate, &nFinal);
    out.resize(nUpdate + nFinal);
    *pOut = out;
    return hr;
  }
};

// Looks for the piece anywhere in the first argument of each captured record, so callers can leave
// out the changing source position. Records without arguments are skipped, because Text(0) would
// have nothing to refer to.
bool HasLine(const zimo::test::CTraceCapture& capture, const std::wstring& piece) {
  for (const auto& r : capture.Records()) {
    if (!r.args.empty() && r.Text(0).find(piece) != std::wstring::npos) return true;
  }
  return false;
}

// ---------------------------------------------------------------- arguments

TEST_F(FlatData, MissingArgumentsNeverReachTheToken) {
  ASSERT_EQ(AddAndOpen(), ZI_ERR_OK);
  // A key object of this device: what a caller could pass as pDevCtx by
  // mistake. Making it sends nothing.
  CAsymKeyObject* pRawKey = nullptr;
  ASSERT_EQ(Op()->NewAsymKey(ZI_ALG_SM2, 0x0010, &pRawKey), ZI_ERR_OK);
  KeyPtr pKey(pRawKey);
  // The cast makes a valid pointer to an object of the wrong class. The entry points must notice
  // this and answer exactly as they do for NULL, including the same trace line.
  auto* pKeyAsDev = reinterpret_cast<IDeviceOperator*>(pKey.get());

  CHashObject* pHash = nullptr;
  ASSERT_EQ(HashInit(nullptr, 0, nullptr, ZI_ALG_SHA1, &pHash), ZI_ERR_OK);
  CSymKeyHandle* pSym = nullptr;
  const Bytes key = Pattern(16, 1);
  ASSERT_EQ(SymKeyInit(m_pDev, ZI_ALG_SM4, 1, 1, key.data(), nullptr, &pSym), ZI_ERR_OK);

  BYTE rgb[512] = {};
  char sz[64] = {};
  // Shared by the lambdas through reference capture, like the buffers above. It is large enough
  // that a length check cannot be the reason for a refusal.
  unsigned n = sizeof(rgb);
  CHashObject* pNoHash = nullptr;
  CHashObject* pNewHash = reinterpret_cast<CHashObject*>(0x1);  // must stay untouched
  CSymKeyHandle* pNewSym = nullptr;

  struct Case {
    const wchar_t* pszLine;  // the failure line without its source position
    std::function<HRESULT()> call;
  };
  // Each row spoils one argument and keeps the others usable, so the refusal can be tied to the
  // named check. The live hash and cipher handles made above are there for the rows that test the
  // remaining arguments.
  const Case cases[] = {
      {L"HashInit - CHECK ppHashHandle [Reason:!ppHashHandle]",
       [&] { return HashInit(m_pDev, 0, kContainer, ZI_ALG_SM3, nullptr); }},
      {L"HashInit - CHECK_DEV_PCTX [Reason:pDevCtx == NULL]",
       [&] { return HashInit(nullptr, 0, kContainer, ZI_ALG_SM3, &pNewHash); }},
      {L"HashInit - CHECK_DEV_PCTX [Reason:pDevCtx == NULL]",
       [&] { return HashInit(pKeyAsDev, 0, kContainer, ZI_ALG_SM3, &pNewHash); }},
      {L"HashSet - CHECK pHashHandle [Reason:!pHashHandle]", [&] { return HashSet(nullptr, rgb, 20); }},
      {L"HashSet - CHECK pbyDigestBuf [Reason:!pbyDigestBuf]", [&] { return HashSet(pHash, nullptr, 20); }},
      {L"HashUpdate - CHECK pHashHandle [Reason:!pHashHandle]", [&] { return HashUpdate(nullptr, rgb, 1); }},
      {L"HashUpdate - CHECK pbyDataBuf [Reason:!pbyDataBuf]", [&] { return HashUpdate(pHash, nullptr, 1); }},
      {L"HashFinal - CHECK pHashHandle [Reason:!pHashHandle]", [&] { return HashFinal(nullptr, rgb, &n); }},
      {L"HashFinal - CHECK pnDigestLen [Reason:!pnDigestLen]", [&] { return HashFinal(pHash, rgb, nullptr); }},
      {L"SignHash - CHECK pHashHandle [Reason:!pHashHandle]", [&] { return SignHash(pKey.get(), nullptr, rgb, &n); }},
      {L"SignHash - CHECK pbySignBuf [Reason:!pbySignBuf]", [&] { return SignHash(pKey.get(), pHash, nullptr, &n); }},
      {L"SignHash - CHECK pnSignLen [Reason:!pnSignLen]", [&] { return SignHash(pKey.get(), pHash, rgb, nullptr); }},
      {L"SignHash - CHECK_ASYMKEY_PCTX [Reason:pKeyCtx == NULL]", [&] { return SignHash(nullptr, pHash, rgb, &n); }},
      {L"ReleaseHash - CHECK ppHashHandle [Reason:!ppHashHandle]", [&] { return ReleaseHash(nullptr); }},
      {L"ReleaseHash - CHECK pHashHandle [Reason:!pHashHandle]", [&] { return ReleaseHash(&pNoHash); }},
      {L"SymKeyInit - CHECK pbyKey [Reason:!pbyKey]",
       [&] { return SymKeyInit(m_pDev, ZI_ALG_SM4, 1, 1, nullptr, nullptr, &pNewSym); }},
      {L"SymKeyInit - CHECK ppSymKeyHandle [Reason:!ppSymKeyHandle]",
       [&] { return SymKeyInit(m_pDev, ZI_ALG_SM4, 1, 1, key.data(), nullptr, nullptr); }},
      {L"SymKeyUpdate - CHECK pSymKeyHandle [Reason:pSymKeyHandle == NULL]",
       [&] { return SymKeyUpdate(nullptr, rgb, 16, rgb, &n); }},
      {L"SymKeyUpdate - CHECK pbyInBuf [Reason:!pbyInBuf]", [&] { return SymKeyUpdate(pSym, nullptr, 16, rgb, &n); }},
      {L"SymKeyUpdate - CHECK pbyOutBuf [Reason:!pbyOutBuf]", [&] { return SymKeyUpdate(pSym, rgb, 16, nullptr, &n); }},
      {L"SymKeyUpdate - CHECK pnOutLen [Reason:!pnOutLen]", [&] { return SymKeyUpdate(pSym, rgb, 16, rgb, nullptr); }},
      {L"SymKeyFinal - CHECK pSymKeyHandle [Reason:pSymKeyHandle == NULL]",
       [&] { return SymKeyFinal(nullptr, rgb, &n); }},
      {L"GetTokenAppInfo - CHECK pszAppName [Reason:!pszAppName]",
       [&] { return GetTokenAppInfo(m_pDev, nullptr, rgb); }},
      {L"GetTokenAppInfo - CHECK pAppInfo [Reason:!pAppInfo]", [&] { return GetTokenAppInfo(m_pDev, sz, nullptr); }},
      {L"GetTovuAppInfo - CHECK pszAppName [Reason:!pszAppName]", [&] { return GetTovuAppInfo(m_pDev, nullptr, rgb); }},
      {L"GetTovuAppInfo - CHECK pAppInfo [Reason:!pAppInfo]", [&] { return GetTovuAppInfo(m_pDev, sz, nullptr); }},
      {L"GetDeviceInfo - CHECK pDevInfo [Reason:!pDevInfo]", [&] { return GetDeviceInfo(m_pDev, nullptr); }},
      {L"SetTokenName - CHECK pszTokenName [Reason:!pszTokenName]", [&] { return SetTokenName(m_pDev, nullptr, 4); }},
      {L"GetTokenName - CHECK pnNameLen [Reason:!pnNameLen]", [&] { return GetTokenName(m_pDev, sz, nullptr); }},
      {L"SetTokenSN - CHECK pszTokenSN [Reason:!pszTokenSN]", [&] { return SetTokenSN(m_pDev, nullptr, 4); }},
      {L"GetTokenSN - CHECK pnSNLen [Reason:!pnSNLen]", [&] { return GetTokenSN(m_pDev, sz, nullptr); }},
      {L"WriteFlash - CHECK pbyInBuf [Reason:!pbyInBuf]", [&] { return WriteFlash(m_pDev, 0x100, nullptr, 16); }},
      {L"ReadFlash - CHECK pbyOutBuf [Reason:!pbyOutBuf]", [&] { return ReadFlash(m_pDev, 0x100, nullptr, 16); }},
      {L"WriteCosFile - CHECK pbyInBuf [Reason:!pbyInBuf]",
       [&] { return WriteCosFile(m_pDev, kFileId, 0, nullptr, 4); }},
      {L"ReadCosFile - CHECK pnOutLen [Reason:!pnOutLen]",
       [&] { return ReadCosFile(m_pDev, kFileId, 0, rgb, nullptr); }},
  };

  // Every entry point that works on an open token refuses a missing device
  // handle and one of the wrong kind alike.
  struct DevCase {
    const wchar_t* pszEntry;
    std::function<HRESULT(IDeviceOperator*)> call;
  };
  // The lambdas take the device as a parameter, so one row serves both bad handles: 20 rows give
  // 40 calls in the loop below.
  const DevCase devCases[] = {
      {L"SymKeyInit",
       [&](IDeviceOperator* p) { return SymKeyInit(p, ZI_ALG_SM4, 1, 1, key.data(), nullptr, &pNewSym); }},
      {L"EraseMF", [&](IDeviceOperator* p) { return EraseMF(p); }},
      {L"EraseCOS", [&](IDeviceOperator* p) { return EraseCOS(p); }},
      {L"InitTokenFile", [&](IDeviceOperator* p) { return InitTokenFile(p); }},
      {L"InitTokenConfig", [&](IDeviceOperator* p) { return InitTokenConfig(p); }},
      {L"GetTokenAppInfo", [&](IDeviceOperator* p) { return GetTokenAppInfo(p, sz, rgb); }},
      {L"GetDeviceInfo", [&](IDeviceOperator* p) { return GetDeviceInfo(p, rgb); }},
      {L"SetTokenName", [&](IDeviceOperator* p) { return SetTokenName(p, "x", 1); }},
      {L"GetTokenName", [&](IDeviceOperator* p) { return GetTokenName(p, sz, &n); }},
      {L"SetTokenSN", [&](IDeviceOperator* p) { return SetTokenSN(p, "x", 1); }},
      {L"GetTokenSN", [&](IDeviceOperator* p) { return GetTokenSN(p, sz, &n); }},
      {L"WriteFlash", [&](IDeviceOperator* p) { return WriteFlash(p, 0x100, rgb, 16); }},
      {L"ReadFlash", [&](IDeviceOperator* p) { return ReadFlash(p, 0x100, rgb, 16); }},
      {L"EraseFlash", [&](IDeviceOperator* p) { return EraseFlash(p); }},
      {L"GetCosFileInfo", [&](IDeviceOperator* p) { return GetCosFileInfo(p, kFileId, 1, sizeof(rgb), rgb); }},
      {L"CreateCosFile", [&](IDeviceOperator* p) { return CreateCosFile(p, kFileId, 32); }},
      {L"WriteCosFile", [&](IDeviceOperator* p) { return WriteCosFile(p, kFileId, 0, rgb, 4); }},
      {L"ReadCosFile", [&](IDeviceOperator* p) { return ReadCosFile(p, kFileId, 0, rgb, &n); }},
      {L"DeleteCosFile", [&](IDeviceOperator* p) { return DeleteCosFile(p, kFileId); }},
      {L"GetTovuAppInfo", [&](IDeviceOperator* p) { return GetTovuAppInfo(p, sz, rgb); }},
  };

  // Read only after the handles are set up and compared once after both loops. A command sent by
  // any of the calls in between would move the number.
  const std::uint32_t dwSeq = NextSeq();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::string(c.pszLine, c.pszLine + std::wcslen(c.pszLine)));
    // A fresh capture per case, so that a line left by an earlier case cannot satisfy the check.
    // Several rows expect identical text.
    zimo::test::CTraceCapture capture;
    EXPECT_EQ(c.call(), ZI_ERR_INVALID_PARAMETER);
    EXPECT_TRUE(HasLine(capture, c.pszLine));
    EXPECT_TRUE(MutexFree());
  }
  for (const DevCase& c : devCases) {
    // The explicit cast gives both list elements the same type; a bare nullptr beside a pointer
    // would not let the loop deduce one.
    for (IDeviceOperator* pBad : {static_cast<IDeviceOperator*>(nullptr), pKeyAsDev}) {
      SCOPED_TRACE(testing::Message() << std::string(c.pszEntry, c.pszEntry + std::wcslen(c.pszEntry))
                                      << (pBad == nullptr ? " NULL" : " key object"));
      zimo::test::CTraceCapture capture;
      EXPECT_EQ(c.call(pBad), ZI_ERR_INVALID_PARAMETER);
      EXPECT_TRUE(HasLine(capture, std::wstring(c.pszEntry) + L" - CHECK_DEV_PCTX [Reason:pDevCtx == NULL]"));
      EXPECT_TRUE(MutexFree());
    }
  }
  EXPECT_EQ(NextSeq(), dwSeq);
  EXPECT_EQ(pNewHash, reinterpret_cast<CHashObject*>(0x1));
  EXPECT_EQ(pNewSym, nullptr);

  // Both handles must still work after all the refused calls. The final step also frees the cipher
  // handle, and ReleaseHash resets the caller's pointer.
  EXPECT_EQ(SymKeyFinal(pSym, rgb, &n), ZI_ERR_OK);
  EXPECT_EQ(ReleaseHash(&pHash), ZI_ERR_OK);
  EXPECT_EQ(pHash, nullptr);
}

TEST_F(FlatData, RangeLimitsOnBothSides) {
  ASSERT_EQ(AddAndOpen(), ZI_ERR_OK);
  // One byte more than the limit of 0x200000, so even the calls that are expected to be refused
  // are backed by real memory for the length they state.
  Bytes big(0x200001, 0x5A);
  struct Case {
    const char* pszName;
    std::function<HRESULT()> call;
    HRESULT hExpected;  // ZI_ERR_OK: passes the flat checks and reaches the token
  };
  // A limit that holds lets the call reach the token, whose first command
  // is answered with a failure: it is then quick whatever the length.
  const Case cases[] = {
      {"WriteFlash offset 0x100", [&] { return WriteFlash(m_pDev, 0x100, big.data(), 16); }, ZI_ERR_OK},
      {"WriteFlash offset 0x180", [&] { return WriteFlash(m_pDev, 0x180, big.data(), 16); }, ZI_ERR_INVALID_PARAMETER},
      {"WriteFlash length 0x200000", [&] { return WriteFlash(m_pDev, 0, big.data(), 0x200000); }, ZI_ERR_OK},
      {"WriteFlash length 0x200001", [&] { return WriteFlash(m_pDev, 0, big.data(), 0x200001); },
       ZI_ERR_INVALID_LENGTH},
      {"ReadFlash offset 0x100", [&] { return ReadFlash(m_pDev, 0x100, big.data(), 16); }, ZI_ERR_OK},
      {"ReadFlash offset 0x180", [&] { return ReadFlash(m_pDev, 0x180, big.data(), 16); }, ZI_ERR_INVALID_PARAMETER},
      {"ReadFlash length 0x200000", [&] { return ReadFlash(m_pDev, 0, big.data(), 0x200000); }, ZI_ERR_OK},
      {"ReadFlash length 0x200001", [&] { return ReadFlash(m_pDev, 0, big.data(), 0x200001); }, ZI_ERR_INVALID_LENGTH},
      {"SetTokenSN 16 bytes", [&] { return SetTokenSN(m_pDev, "0123456789ABCDEF", 16); }, ZI_ERR_OK},
      {"SetTokenSN 17 bytes", [&] { return SetTokenSN(m_pDev, "0123456789ABCDEFG", 17); }, ZI_ERR_INVALID_LENGTH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    const std::uint32_t dwSeq = NextSeq();
    if (c.hExpected == ZI_ERR_OK) {
      // The fault answers whatever instruction comes first, so a call that passes its checks ends
      // at once and does not transfer 2 MB.
      ASSERT_TRUE(s_pServer->InjectStatus(m_token.dwIndex, zimo::sim::kSimAnyIns, 0x6A84));
      EXPECT_EQ(c.call(), kSwFolded6A84);
      // Exactly one command: the call reached the token and gave up at the first failure, with no
      // retry and no further chunk.
      EXPECT_EQ(NextSeq(), dwSeq + 1);
      // Removes the fault before the next row, which takes its own sequence number and injects its
      // own status.
      ASSERT_TRUE(s_pServer->ClearFaults(m_token.dwIndex));
    } else {
      EXPECT_EQ(c.call(), c.hExpected);
      EXPECT_EQ(NextSeq(), dwSeq);
    }
    EXPECT_TRUE(MutexFree());
  }
}

// ---------------------------------------------------------------- hashing

TEST_F(FlatData, SoftwareHashesNeedNoDevice) {
  const Bytes message = Pattern(1000, 3);
  const Bytes sha1 = OpenSslDigest(EVP_sha1(), message);

  // A container name is ignored for anything but SM3: no device needed.
  zimo::test::CTraceCapture capture;
  CHashObject* pHash = nullptr;
  ASSERT_EQ(HashInit(nullptr, 0, kContainer, ZI_ALG_SHA1, &pHash), ZI_ERR_OK);
  ASSERT_NE(pHash, nullptr);
  EXPECT_TRUE(HasLine(capture, L"HashInit - CHashHandle::Initialize"));
  EXPECT_FALSE(HasLine(capture, L"HashInit - WaitDevMutex"));
  // 400 + 600 bytes cover the whole 1000-byte message. The digest must equal OpenSSL's over the
  // undivided data, which shows that state carries over between updates.
  ASSERT_EQ(HashUpdate(pHash, message.data(), 400), ZI_ERR_OK);
  ASSERT_EQ(HashUpdate(pHash, message.data() + 400, 600), ZI_ERR_OK);

  // Length query first, then a short buffer, then the digest itself.
  unsigned n = 0;
  EXPECT_EQ(HashFinal(pHash, nullptr, &n), ZI_ERR_OK);
  EXPECT_EQ(n, 20u);
  // With no buffer the length pointer may be missing as well. It is required only when a buffer is
  // given, as the argument test shows.
  EXPECT_EQ(HashFinal(pHash, nullptr, nullptr), ZI_ERR_OK);
  BYTE rgbDigest[64] = {};
  // One byte short of SHA-1's 20. The call reports the size needed in n and leaves the buffer
  // alone, and the digest can still be fetched afterwards.
  n = 19;
  EXPECT_EQ(HashFinal(pHash, rgbDigest, &n), ZI_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 20u);
  EXPECT_EQ(rgbDigest[0], 0);
  n = sizeof(rgbDigest);
  ASSERT_EQ(HashFinal(pHash, rgbDigest, &n), ZI_ERR_OK);
  EXPECT_EQ(Bytes(rgbDigest, rgbDigest + n), sha1);

  // A ready digest replaces it, if it has the hash's length.
  const Bytes ready = Pattern(20, 9);
  EXPECT_EQ(HashSet(pHash, ready.data(), 19), ZI_ERR_INVALID_PARAMETER);
  ASSERT_EQ(HashSet(pHash, ready.data(), 20), ZI_ERR_OK);
  n = 20;
  ASSERT_EQ(HashFinal(pHash, rgbDigest, &n), ZI_ERR_OK);
  EXPECT_EQ(Bytes(rgbDigest, rgbDigest + n), ready);
  EXPECT_EQ(ReleaseHash(&pHash), ZI_ERR_OK);
  EXPECT_EQ(pHash, nullptr);

  // SHA-1 || MD5 is 36 bytes; an unknown id makes no object.
  ASSERT_EQ(HashInit(nullptr, 0, nullptr, ZI_ALG_SHA1_MD5, &pHash), ZI_ERR_OK);
  ASSERT_EQ(HashUpdate(pHash, message.data(), static_cast<unsigned>(message.size())), ZI_ERR_OK);
  n = sizeof(rgbDigest);
  ASSERT_EQ(HashFinal(pHash, rgbDigest, &n), ZI_ERR_OK);
  // The order matters: 20 bytes of SHA-1 first, then 16 bytes of MD5.
  Bytes both = sha1;
  const Bytes md5 = OpenSslDigest(EVP_md5(), message);
  both.insert(both.end(), md5.begin(), md5.end());
  EXPECT_EQ(Bytes(rgbDigest, rgbDigest + n), both);
  EXPECT_EQ(ReleaseHash(&pHash), ZI_ERR_OK);
  EXPECT_NE(HashInit(nullptr, 0, nullptr, 99, &pHash), ZI_ERR_OK);
  EXPECT_EQ(pHash, nullptr);

  // A hash computed by the token is not offered, however valid the rest.
  capture.Clear();
  EXPECT_EQ(HashInit(nullptr, 1, nullptr, ZI_ALG_SHA1, &pHash), ZI_ERR_NOT_SUPPORTED);
  EXPECT_TRUE(HasLine(capture, L"HashInit - Unsupported HashInit [Reason:TRUE]"));
  EXPECT_EQ(pHash, nullptr);
}

TEST_F(FlatData, Sm3WithContainerSignsAsSm2ExpectsAndVerifies) {
  ASSERT_EQ(AddAndOpen(), ZI_ERR_OK);
  KeyPtr pKey = MakeKey(ZI_ALG_SM2);
  ASSERT_NE(pKey, nullptr);
  // Exported before the sequence number is read, because the export talks to the token as well and
  // would blur the proof that HashInit did.
  const auto pub = PublicKey<ZI_SM2_PUBLIC_KEY>();
  const Bytes message = Pattern(333, 0x21);

  zimo::test::CTraceCapture capture;
  const std::uint32_t dwSeq = NextSeq();
  CHashObject* pHash = nullptr;
  ASSERT_EQ(HashInit(m_pDev, 0, kContainer, ZI_ALG_SM3, &pHash), ZI_ERR_OK);
  // The Z value came from the token, under its mutex.
  EXPECT_GT(NextSeq(), dwSeq);
  EXPECT_TRUE(HasLine(capture, L"HashInit - WaitDevMutex"));
  EXPECT_TRUE(MutexFree());
  ASSERT_EQ(HashUpdate(pHash, message.data(), static_cast<unsigned>(message.size())), ZI_ERR_OK);

  BYTE rgbSig[128] = {};
  unsigned nSig = sizeof(rgbSig);
  ASSERT_EQ(SignHash(pKey.get(), pHash, rgbSig, &nSig), ZI_ERR_OK);
  EXPECT_TRUE(MutexFree());
  EXPECT_TRUE(Sm2Verifies(pub, message, rgbSig, nSig));
  // The hash object keeps its digest: a second signature verifies too.
  nSig = sizeof(rgbSig);
  ASSERT_EQ(SignHash(pKey.get(), pHash, rgbSig, &nSig), ZI_ERR_OK);
  EXPECT_TRUE(Sm2Verifies(pub, message, rgbSig, nSig));

  // The token's refusal reaches the caller unchanged, the mutex given back.
  ASSERT_TRUE(s_pServer->InjectStatus(m_token.dwIndex, zimo::sim::kSimAnyIns, 0x6982));
  nSig = sizeof(rgbSig);
  EXPECT_EQ(SignHash(pKey.get(), pHash, rgbSig, &nSig), ZI_ERR_SECURITY_STATUS);
  EXPECT_TRUE(MutexFree());
  EXPECT_EQ(ReleaseHash(&pHash), ZI_ERR_OK);

  // Without the Z value (no container) the signature is over SM3(message)
  // alone, which an SM2 verifier does not accept.
  ASSERT_EQ(HashInit(m_pDev, 0, nullptr, ZI_ALG_SM3, &pHash), ZI_ERR_OK);
  ASSERT_EQ(HashUpdate(pHash, message.data(), static_cast<unsigned>(message.size())), ZI_ERR_OK);
  nSig = sizeof(rgbSig);
  ASSERT_EQ(SignHash(pKey.get(), pHash, rgbSig, &nSig), ZI_ERR_OK);
  // The token signs without complaint, so the wrong digest shows only in verification. Callers who
  // want a standard SM2 signature must pass the container name to HashInit.
  EXPECT_FALSE(Sm2Verifies(pub, message, rgbSig, nSig));
  EXPECT_EQ(ReleaseHash(&pHash), ZI_ERR_OK);

  // A container that does not exist: the failure is returned, no object made.
  CHashObject* pNone = reinterpret_cast<CHashObject*>(0x1);
  capture.Clear();
  EXPECT_NE(HashInit(m_pDev, 0, "no-such-container", ZI_ALG_SM3, &pNone), ZI_ERR_OK);
  EXPECT_TRUE(HasLine(capture, L"HashInit - HashUpdate [Reason:ZI_ERR_OK != hResult]"));
  EXPECT_EQ(pNone, reinterpret_cast<CHashObject*>(0x1));
  EXPECT_TRUE(MutexFree());
}

TEST_F(FlatData, RsaSha256SignatureVerifies) {
  ASSERT_EQ(AddAndOpen(FlatIdentity(ZI_ALG_3DES_2KEY)), ZI_ERR_OK);
  KeyPtr pKey = MakeKey(ZI_ALG_RSA2048);
  ASSERT_NE(pKey, nullptr);
  const auto pub = PublicKey<ZI_RSA_PUBLIC_KEY>();
  const Bytes message = Pattern(777, 0x42);

  CHashObject* pHash = nullptr;
  ASSERT_EQ(HashInit(m_pDev, 0, kContainer, ZI_ALG_SHA256, &pHash), ZI_ERR_OK);
  ASSERT_EQ(HashUpdate(pHash, message.data(), static_cast<unsigned>(message.size())), ZI_ERR_OK);
  BYTE rgbSig[256] = {};
  // An RSA-2048 signature takes 2048 / 8 = 256 bytes, so 255 is the largest size that must be
  // refused. The same hash object then signs normally once the room is right.
  unsigned nSig = 255;
  EXPECT_EQ(SignHash(pKey.get(), pHash, rgbSig, &nSig), ZI_ERR_BUFFER_TOO_SMALL);
  EXPECT_TRUE(MutexFree());
  nSig = sizeof(rgbSig);
  ASSERT_EQ(SignHash(pKey.get(), pHash, rgbSig, &nSig), ZI_ERR_OK);
  EXPECT_EQ(nSig, 256u);
  EXPECT_TRUE(RsaSha256Verifies(pub, message, rgbSig, nSig));
  EXPECT_TRUE(MutexFree());
  EXPECT_EQ(ReleaseHash(&pHash), ZI_ERR_OK);
}

// ---------------------------------------------------------------- symmetric keys

TEST_F(FlatData, TokenCipherMatchesTheHostsSm4) {
  ASSERT_EQ(AddAndOpen(), ZI_ERR_OK);
  ASSERT_EQ(Op()->VerifyPIN(ZI_PIN_TYPE_USER_FLAT, zimo::test::kFlatUserPin, 6), ZI_ERR_OK);
  const Bytes key = Pattern(16, 0x10);
  const Bytes iv = Pattern(16, 0x77);
  const Bytes plain = Pattern(200, 0x33);
  for (const BYTE byMode : {BYTE{1}, BYTE{2}}) {
    SCOPED_TRACE(byMode == 1 ? "ECB" : "CBC");
    Bytes host;
    // The host's own SM4 result serves as the reference. It is computed before the sequence number
    // is read, so the later increase belongs to the token run.
    ASSERT_EQ(Cipher(ZI_ALG_SM4, 1, byMode, key.data(), iv.data(), plain, &host), ZI_ERR_OK);
    const std::uint32_t dwSeq = NextSeq();
    Bytes token;
    zimo::test::CTraceCapture capture;
    ASSERT_EQ(Cipher(ZI_ALG_TOKEN_CIPHER, 1, byMode, key.data(), iv.data(), plain, &token), ZI_ERR_OK);
    EXPECT_GT(NextSeq(), dwSeq);  // it did run on the token
    // Only the start goes through the flat layer's lock; the handle locks
    // its own commands.
    EXPECT_TRUE(HasLine(capture, L"SymKeyInit - WaitDevMutex"));
    EXPECT_TRUE(HasLine(capture, L"SymKeyUpdate - Update"));
    EXPECT_TRUE(HasLine(capture, L"SymKeyFinal - Final"));
    EXPECT_FALSE(HasLine(capture, L"SymKeyUpdate - WaitDevMutex"));
    EXPECT_FALSE(HasLine(capture, L"SymKeyFinal - WaitDevMutex"));
    EXPECT_EQ(token, host);
    // The 200 bytes are padded to the next multiple of 16: 13 * 16 = 208, in both modes.
    EXPECT_EQ(token.size(), 208u);
    Bytes back;
    // Type 2 decrypts what type 1 encrypted. Equality with the 200-byte plaintext also shows that
    // the 8 padding bytes were taken off.
    ASSERT_EQ(Cipher(ZI_ALG_TOKEN_CIPHER, 2, byMode, key.data(), iv.data(), token, &back), ZI_ERR_OK);
    EXPECT_EQ(back, plain);
    EXPECT_TRUE(MutexFree());
  }
}

// Notes its own deletion; its final step fails like one short of room.
class CFailingFinal : public CSymKeyHandle {
 public:
  explicit CFailingFinal(int* pnDeleted) : m_pnDeleted(pnDeleted) {}
  // The count is kept outside the object, since it has to be read after the object is gone.
  ~CFailingFinal() override { ++*m_pnDeleted; }
  HRESULT Final(BYTE*, unsigned*) override { return ZI_ERR_BUFFER_TOO_SMALL; }

 private:
  int* m_pnDeleted;
};

TEST(FlatSymKeyFinal, HandleGoesWhateverTheFinalStepGave) {
  int nDeleted = 0;
  BYTE rgb[16] = {};
  unsigned n = 0;
  // SymKeyFinal takes over the handle, so the test must not delete it; a caller that gets the
  // short-buffer error here cannot try again with the same handle.
  EXPECT_EQ(SymKeyFinal(new CFailingFinal(&nDeleted), rgb, &n), ZI_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(nDeleted, 1);
}

// ---------------------------------------------------------------- token data

TEST_F(FlatData, UnsupportedControlsTakeTheMutexAndSendNothing) {
  ASSERT_EQ(AddAndOpen(), ZI_ERR_OK);
  struct Case {
    const wchar_t* pszEntry;
    // Kept apart from the entry name because the two can differ: InitTokenConfig reports its
    // failing step as InitTokenApp.
    const wchar_t* pszStep;
    HRESULT (*pfn)(IDeviceOperator*);
  };
  const Case cases[] = {{L"EraseMF", L"EraseMF", &EraseMF},
                        {L"EraseCOS", L"EraseCOS", &EraseCOS},
                        {L"InitTokenFile", L"InitTokenFile", &InitTokenFile},
                        {L"InitTokenConfig", L"InitTokenApp", &InitTokenConfig}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::string(c.pszEntry, c.pszEntry + std::wcslen(c.pszEntry)));
    zimo::test::CTraceCapture capture;
    const std::uint32_t dwSeq = NextSeq();
    EXPECT_EQ(c.pfn(m_pDev), ZI_ERR_NOT_SUPPORTED);
    EXPECT_EQ(NextSeq(), dwSeq);
    // The refusal comes from below the flat layer, after the lock was taken, so here the mutex
    // check proves a release and not merely that the lock was never touched.
    EXPECT_TRUE(HasLine(capture, std::wstring(c.pszEntry) + L" - WaitDevMutex"));
    EXPECT_TRUE(HasLine(capture, std::wstring(c.pszEntry) + L" - " + c.pszStep + L" [Reason:ZI_ERR_OK != hResult]"));
    EXPECT_TRUE(MutexFree());
  }
}

TEST_F(FlatData, DeviceInformationLabelAndSerial) {
  ASSERT_EQ(AddAndOpen(), ZI_ERR_OK);
  ZI_DEVICE_INFO_BLOCK info{};
  ASSERT_EQ(GetDeviceInfo(m_pDev, reinterpret_cast<BYTE*>(&info)), ZI_ERR_OK);
  // strnlen bounds the read to the field, which matters if a label fills it and leaves no
  // terminator.
  EXPECT_EQ(std::string(info.Label, strnlen(info.Label, sizeof(info.Label))), m_token.identity.strLabel);

  char szName[32] = {};
  BYTE rgbInfo[256] = {};
  ASSERT_EQ(GetTokenAppInfo(m_pDev, szName, rgbInfo), ZI_ERR_OK);
  char szTwin[32] = {};
  BYTE rgbTwin[256] = {};
  ASSERT_EQ(GetTovuAppInfo(m_pDev, szTwin, rgbTwin), ZI_ERR_OK);
  // Both buffers start zeroed and are compared in full, so a difference in the number of bytes
  // written would show up as well as one in content.
  EXPECT_EQ(std::memcmp(szName, szTwin, sizeof(szName)), 0);
  EXPECT_EQ(std::memcmp(rgbInfo, rgbTwin, sizeof(rgbInfo)), 0);

  // Label: set, length query, short buffer, read back.
  const std::string strLabel = "Flat label 42";
  ASSERT_EQ(SetTokenName(m_pDev, strLabel.c_str(), static_cast<unsigned>(strLabel.size())), ZI_ERR_OK);
  unsigned n = 0;
  ASSERT_EQ(GetTokenName(m_pDev, nullptr, &n), ZI_ERR_OK);
  // The reported length may exceed the 13 characters set, so only a lower bound is checked, and
  // the read-back below is cut at the first zero byte.
  ASSERT_GE(n, strLabel.size());
  char szLabel[64] = {};
  // 12 bytes for the 13-character label, one too few whatever extra length the token reports.
  unsigned nShort = static_cast<unsigned>(strLabel.size()) - 1;
  EXPECT_EQ(GetTokenName(m_pDev, szLabel, &nShort), ZI_ERR_BUFFER_TOO_SMALL);
  n = sizeof(szLabel);
  ASSERT_EQ(GetTokenName(m_pDev, szLabel, &n), ZI_ERR_OK);
  EXPECT_EQ(std::string(szLabel, strnlen(szLabel, n)), strLabel);

  // Serial number: the longest value there is.
  const std::string strSN = "SN-0123456789ABC";
  ASSERT_EQ(strSN.size(), 16u);
  ASSERT_EQ(SetTokenSN(m_pDev, strSN.c_str(), 16), ZI_ERR_OK);
  n = 0;
  ASSERT_EQ(GetTokenSN(m_pDev, nullptr, &n), ZI_ERR_OK);
  EXPECT_EQ(n, 16u);
  char szSN[32] = {};
  nShort = 15;
  EXPECT_EQ(GetTokenSN(m_pDev, szSN, &nShort), ZI_ERR_BUFFER_TOO_SMALL);
  n = sizeof(szSN);
  ASSERT_EQ(GetTokenSN(m_pDev, szSN, &n), ZI_ERR_OK);
  // Built from exactly n bytes, with no search for a terminator: the serial number's length is
  // reported precisely, unlike the label's.
  EXPECT_EQ(std::string(szSN, n), strSN);
  EXPECT_TRUE(MutexFree());
}

TEST_F(FlatData, FlashWriteReadErase) {
  ASSERT_EQ(AddAndOpen(), ZI_ERR_OK);
  const Bytes data = Pattern(700, 0x61);
  ASSERT_EQ(WriteFlash(m_pDev, 0x300, data.data(), static_cast<unsigned>(data.size())), ZI_ERR_OK);
  // The offset is a byte address: the page before is untouched.
  Bytes back(0x100 + data.size());
  ASSERT_EQ(ReadFlash(m_pDev, 0x200, back.data(), static_cast<unsigned>(back.size())), ZI_ERR_OK);
  EXPECT_EQ(Bytes(back.begin(), back.begin() + 0x100), Bytes(0x100, 0xFF));
  EXPECT_EQ(Bytes(back.begin() + 0x100, back.end()), data);
  ASSERT_EQ(EraseFlash(m_pDev), ZI_ERR_OK);
  // Starts as zeros, so the 0xFF bytes expected below can only have come from the read.
  Bytes erased(data.size());
  ASSERT_EQ(ReadFlash(m_pDev, 0x300, erased.data(), static_cast<unsigned>(erased.size())), ZI_ERR_OK);
  EXPECT_EQ(erased, Bytes(data.size(), 0xFF));
  EXPECT_TRUE(MutexFree());
}

TEST_F(FlatData, CardOsFilesTakeTheOffsetWhereItBelongs) {
  ASSERT_EQ(AddAndOpen(), ZI_ERR_OK);
  BYTE rgbInfo[32] = {};
  EXPECT_EQ(GetCosFileInfo(m_pDev, kFileId, ZI_FILE_INFO_LONG, sizeof(rgbInfo), rgbInfo), ZI_ERR_FILE_NO_EXISTS);
  ASSERT_EQ(CreateCosFile(m_pDev, kFileId, 48), ZI_ERR_OK);

  // Information: a NULL buffer runs the query and copies nothing; a short
  // size is refused; then the record.
  EXPECT_EQ(GetCosFileInfo(m_pDev, kFileId, ZI_FILE_INFO_LONG, 0, nullptr), ZI_ERR_OK);
  EXPECT_EQ(GetCosFileInfo(m_pDev, kFileId, ZI_FILE_INFO_LONG, ZI_FILE_INFO_LONG_LEN - 1, rgbInfo),
            ZI_ERR_BUFFER_TOO_SMALL);
  ASSERT_EQ(GetCosFileInfo(m_pDev, kFileId, ZI_FILE_INFO_LONG, sizeof(rgbInfo), rgbInfo), ZI_ERR_OK);
  // The record begins with the file id, high byte first: 0x0E, then 0x21.
  EXPECT_EQ(rgbInfo[0], kFileId >> 8);
  EXPECT_EQ(rgbInfo[1], kFileId & 0xFF);

  // Written at offset 5 of this file: were the two swapped, the write would
  // go to file 5.
  const Bytes data = Pattern(20, 0x90);
  ASSERT_EQ(WriteCosFile(m_pDev, kFileId, 5, data.data(), static_cast<unsigned>(data.size())), ZI_ERR_OK);
  // Reads past both ends of the written part: bytes 0 to 4 must still be 0xFF, 5 to 24 hold the 20
  // bytes of data, and 25 to 29 are read but not compared. All 30 lie inside the 48-byte file.
  Bytes whole(30);
  unsigned n = static_cast<unsigned>(whole.size());
  ASSERT_EQ(ReadCosFile(m_pDev, kFileId, 0, whole.data(), &n), ZI_ERR_OK);
  ASSERT_EQ(n, 30u);
  EXPECT_EQ(Bytes(whole.begin(), whole.begin() + 5), Bytes(5, 0xFF));
  EXPECT_EQ(Bytes(whole.begin() + 5, whole.begin() + 25), data);
  Bytes part(20);
  n = 20;
  // Reading from offset 5 must give the data with nothing in front, so the offset is honoured on
  // the reading side too.
  ASSERT_EQ(ReadCosFile(m_pDev, kFileId, 5, part.data(), &n), ZI_ERR_OK);
  EXPECT_EQ(part, data);

  ASSERT_EQ(DeleteCosFile(m_pDev, kFileId), ZI_ERR_OK);
  // A second deletion finds nothing, which proves that the first one really removed the file.
  EXPECT_EQ(DeleteCosFile(m_pDev, kFileId), ZI_ERR_FILE_NO_EXISTS);
  EXPECT_TRUE(MutexFree());
}

}  // namespace
