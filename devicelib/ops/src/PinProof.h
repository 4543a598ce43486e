// The PIN proof both operator models send: MD5(MD5(secret) || challenge),
// encrypted under the 1024-bit key the token issued with the challenge, so
// that neither a PIN nor a value replayable later ever leaves the host.
// Every intermediate value lives in wiped buffers.
#pragma once

#include <zimo/CAPDUPin.h>
#include <zimo/CDeviceInfo.h>
#include <zimo/ZiDefs.h>
#include <zimo/ZiSecureBuffer.h>

constexpr unsigned ZI_MD5_LEN = 16;
constexpr unsigned ZI_PIN_PROOF_CIPHER_LEN = 128;

using CPinDigest = CWipedArray<ZI_MD5_LEN>;
using CPinCipher = CWipedArray<ZI_PIN_PROOF_CIPHER_LEN>;

// MD5 of a secret (step "Hash_Digest").
HRESULT ZiPinDigest(const char* pszSource, const wchar_t* pszFunction, const BYTE* pbySecret, unsigned nSecretLen,
                    CPinDigest& digest);

// MD5(MD5(secret) || challenge) (steps "Hash_Digest", "Hash_Init",
// "Hash_Update", "Hash_Final").
HRESULT ZiPinProof(const char* pszSource, const wchar_t* pszFunction, const BYTE* pbySecret, unsigned nSecretLen,
                   const BYTE* pbyChallenge, CPinDigest& proof);

// Encrypts nBlockLen bytes under the token's challenge key (128-byte
// modulus, 4-byte exponent, big-endian) with PKCS #1 v1.5 type 2 padding
// (step "RSA_Encrypt"); *pnCipherLen receives 128.
HRESULT ZiEncryptForToken(const char* pszSource, const wchar_t* pszFunction, const BYTE* pbyChallengeKey,
                          const BYTE* pbyBlock, unsigned nBlockLen, CPinCipher& cipher, unsigned* pnCipherLen);

// The response that proves a secret to the token: ZiPinProof encrypted
// under the challenge key.
HRESULT ZiPinResponse(const char* pszSource, const wchar_t* pszFunction, const BYTE* pbySecret, unsigned nSecretLen,
                      const BYTE* pbyChallenge, const BYTE* pbyChallengeKey, CPinCipher& cipher,
                      unsigned* pnCipherLen);

// The response of a PIN change: the proof of the old PIN followed by the
// new PIN's digest, encrypted under the challenge key.
HRESULT ZiChangePinResponse(const char* pszSource, const wchar_t* pszFunction, const BYTE* pbyOldPin,
                            unsigned nOldPinLen, const BYTE* pbyNewPin, unsigned nNewPinLen,
                            const BYTE* pbyChallenge, const BYTE* pbyChallengeKey, CPinCipher& cipher,
                            unsigned* pnCipherLen);

// Clears the record's auth code when it goes out of scope, unless disarmed:
// whatever step of a verification fails, the host stops counting the token
// as verified, since a stale auth code would only earn refusals later.
class CAuthCodeDrop {
 public:
  explicit CAuthCodeDrop(CDeviceInfo* pRecord) : m_pRecord(pRecord) {}
  ~CAuthCodeDrop() {
    if (m_bArmed && m_pRecord != nullptr) {
      m_pRecord->SetAuthCode(nullptr, 0);
    }
  }
  CAuthCodeDrop(const CAuthCodeDrop&) = delete;
  CAuthCodeDrop& operator=(const CAuthCodeDrop&) = delete;
  void Disarm() { m_bArmed = false; }

 private:
  CDeviceInfo* m_pRecord;
  bool m_bArmed = true;
};
