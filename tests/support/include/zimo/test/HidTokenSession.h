// A simulated token opened over the real HID path (shims, pipe, server) and
// brought to the state the device operator leaves it in: device record set
// up, host authenticated, channel keyed, PIN verified. Shared by the tests
// and the benchmarks that need such a token; free of any test framework so
// both can use it, which is why every step reports an HRESULT and what it
// saw instead of asserting.
#pragma once

#include <zimo/CDeviceContext.h>
#include <zimo/SoftCrypto.h>
#include <zimo/SymKeyHandle.h>
#include <zimo/ZiRootKeys.h>
#include <zimo/sim/SimTokenServer.h>
#include <zimo/test/SimCardTransport.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zimo::test {

// The plain form names the PIN in the response, the button-confirm form in
// the challenge.
enum class EPinForm { Plain, Tovu };

// What the set-up steps saw, for callers that check more than the result.
struct SOpenFacts {
  DWORD cbDeviceInfo = 0;
  BYTE byFamily = 0;
  DWORD cbChallenge = 0;
};

class CHidTokenSession {
 public:
  CHidTokenSession() = default;
  CHidTokenSession(const CHidTokenSession&) = delete;
  CHidTokenSession& operator=(const CHidTokenSession&) = delete;
  ~CHidTokenSession() { Close(); }

  // A token of its own on the server; nothing is sent to it yet.
  bool AddToken(zimo::sim::CSimTokenServer& server, const zimo::sim::SSimTokenIdentity& identity) {
    const auto entry = server.AddToken(identity);
    if (!entry.has_value()) return false;
    m_pServer = &server;
    m_token = *entry;
    return true;
  }

  // Opening sends no command; the device mutex is held from here to Close,
  // as the operator holds it across a whole operation.
  HRESULT Open() {
    m_fClosed = false;
    HRESULT hr = m_context.Open(m_token.strDevicePath.c_str(), ZI_DRV_HID);
    if (hr != ZI_ERR_OK) return hr;
    m_pRecord = m_context.GetDeviceHandle();
    hr = m_context.WaitDevMutex();
    if (hr != ZI_ERR_OK) return hr;
    m_fMutexHeld = true;
    return ZI_ERR_OK;
  }

  void Close() {
    if (m_fMutexHeld) m_context.ReleaseDevMutex();
    m_fMutexHeld = false;
    if (!m_fClosed) m_context.Close();
    m_fClosed = true;
  }

  // What the operator's initialisation records from the device information:
  // the family from bits 8 to 15 of the big-endian word at 212, the device
  // word at 228.
  HRESULT InitialiseRecord(SOpenFacts* pFacts = nullptr) {
    std::vector<BYTE> rgbInfo(ZI_DEVICE_INFO_MAX_LEN);
    DWORD cbInfo = 0;
    const HRESULT hr = m_context.GetAPDUChip()->GetDevInfo(rgbInfo.data(), &cbInfo);
    if (hr != ZI_ERR_OK) return hr;
    const BYTE byFamily = rgbInfo[214];
    if (pFacts != nullptr) {
      pFacts->cbDeviceInfo = cbInfo;
      pFacts->byFamily = byFamily;
    }
    m_pRecord->SetAlgFamily(byFamily);
    m_pRecord->SetRootPublicKey(&ZiRootKeySM2());
    m_pRecord->SetDeviceValue(static_cast<WORD>(rgbInfo[228] << 8 | rgbInfo[229]));
    return ZI_ERR_OK;
  }

  // The key comes from the serial the token reports, so a chip-serial reply
  // cut or shifted on the way would fail the authentication.
  HRESULT AuthenticateHost(SOpenFacts* pFacts = nullptr) {
    BYTE rgbChip[ZI_CHIP_SN_MAX_LEN] = {};
    DWORD cbChip = 0;
    HRESULT hr = m_context.GetAPDUChip()->GetChipSN(rgbChip, &cbChip);
    if (hr != ZI_ERR_OK) return hr;
    const auto key = ExtAuthKeyFor(m_pRecord->GetAlgFamily(), std::vector<BYTE>(rgbChip, rgbChip + cbChip));

    BYTE rgbChallenge[ZI_EXTERNAL_AUTH_CHALLENGE_LEN] = {};
    DWORD cbChallenge = 0;
    hr = m_context.GetAPDUPin()->ExternalAuth_Request(rgbChallenge, &cbChallenge);
    if (hr != ZI_ERR_OK) return hr;
    if (pFacts != nullptr) pFacts->cbChallenge = cbChallenge;
    if (cbChallenge != ZI_EXTERNAL_AUTH_CHALLENGE_LEN) return ZI_ERR_INVALID_LENGTH;
    BYTE rgbResponse[2 * ZI_EXTERNAL_AUTH_CHALLENGE_LEN] = {};
    unsigned cbResponse = 0;
    hr = CSymKeyHandle::Encrypt(m_pRecord->GetAlgFamily(), key.data(), rgbChallenge, cbChallenge, rgbResponse,
                                &cbResponse);
    if (hr != S_OK) return hr;
    hr = m_context.GetAPDUPin()->ExternalAuth_Response(rgbResponse, cbResponse);
    if (hr != ZI_ERR_OK) return hr;
    m_pRecord->SetAuthKey(key.data());
    return ZI_ERR_OK;
  }

  HRESULT SetSessionKey() { return m_context.SetSessionKey(TRUE); }

  // MD5(MD5(PIN) || challenge) under the challenge key. The record keeps the
  // auth code only while the last verification holds.
  HRESULT VerifyPin(EPinForm eForm, BYTE byPinType, std::string_view svPin) {
    CAPDUPin* pPin = m_context.GetAPDUPin();
    auto* pTovu = dynamic_cast<CAPDUPinTovu*>(pPin);
    if (eForm == EPinForm::Tovu && pTovu == nullptr) return E_NOINTERFACE;
    BYTE rgbChallenge[ZI_PIN_CHALLENGE_LEN] = {};
    BYTE rgbKey[ZI_PIN_CHALLENGE_KEY_LEN] = {};
    HRESULT hr = eForm == EPinForm::Tovu ? pTovu->VerifyPIN_Request(byPinType, rgbChallenge, rgbKey)
                                         : pPin->VerifyPIN_Request(rgbChallenge, rgbKey);
    if (hr != ZI_ERR_OK) return hr;

    BYTE rgbBlock[ZI_PIN_CHALLENGE_LEN + 16] = {};
    unsigned cbPinDigest = 16;
    hr = SoftCrypto::Hash_Digest(ZI_ALG_MD5, reinterpret_cast<const BYTE*>(svPin.data()),
                                 static_cast<unsigned>(svPin.size()), rgbBlock, &cbPinDigest);
    if (hr != S_OK) return hr;
    std::copy(rgbChallenge, rgbChallenge + ZI_PIN_CHALLENGE_LEN, rgbBlock + cbPinDigest);
    BYTE rgbBlockDigest[16] = {};
    unsigned cbBlockDigest = sizeof(rgbBlockDigest);
    hr = SoftCrypto::Hash_Digest(ZI_ALG_MD5, rgbBlock, cbPinDigest + ZI_PIN_CHALLENGE_LEN, rgbBlockDigest,
                                 &cbBlockDigest);
    if (hr != S_OK) return hr;

    ZI_RSA_PUBLIC_KEY key{};
    std::copy_n(rgbKey, 128, key.Modulus);
    key.ModulusLen = 128;
    std::copy_n(rgbKey + 128, 4, key.PublicExponent);
    key.PublicExponentLen = 4;
    BYTE rgbResponse[128] = {};
    unsigned cbResponse = 0;
    hr = SoftCrypto::RSA_Encrypt(&key, rgbBlockDigest, cbBlockDigest, rgbResponse, &cbResponse, 1);
    if (hr != S_OK) return hr;

    BYTE rgbAuthCode[ZI_AUTH_CODE_LEN] = {};
    DWORD cbAuthCode = 0;
    hr = eForm == EPinForm::Tovu
             ? pTovu->VerifyPIN_Response(rgbResponse, cbResponse, rgbAuthCode, &cbAuthCode)
             : pPin->VerifyPIN_Response(byPinType, rgbResponse, cbResponse, rgbAuthCode, &cbAuthCode);
    m_pRecord->SetAuthCode(hr == ZI_ERR_OK ? rgbAuthCode : nullptr, hr == ZI_ERR_OK ? cbAuthCode : 0);
    return hr;
  }

  // Every step of the operator's open, in its order, stopping at the first
  // that fails.
  HRESULT OpenAndVerify(zimo::sim::CSimTokenServer& server, const zimo::sim::SSimTokenIdentity& identity,
                        std::string_view svUserPin) {
    if (!AddToken(server, identity)) return E_FAIL;
    HRESULT hr = Open();
    if (hr == ZI_ERR_OK) hr = InitialiseRecord();
    if (hr == ZI_ERR_OK) hr = AuthenticateHost();
    if (hr == ZI_ERR_OK) hr = SetSessionKey();
    if (hr == ZI_ERR_OK) hr = VerifyPin(EPinForm::Plain, ZI_PIN_TYPE_USER, svUserPin);
    return hr;
  }

  std::optional<zimo::sim::SSimTokenStatus> TokenStatus() {
    if (m_pServer == nullptr) return std::nullopt;
    return m_pServer->GetTokenStatus(m_token.dwIndex);
  }

  std::optional<std::vector<zimo::sim::SSimCommandRecord>> CommandsSince(std::uint32_t dwFirstSeq) {
    if (m_pServer == nullptr) return std::nullopt;
    return m_pServer->GetCommandLog(m_token.dwIndex, dwFirstSeq);
  }

  CTovuContext& Context() { return m_context; }
  CDeviceInfo* Record() const { return m_pRecord; }
  const zimo::sim::SSimTokenEntry& Token() const { return m_token; }
  const BYTE* AuthCode() const { return m_pRecord->GetAuthCode(); }

 private:
  zimo::sim::CSimTokenServer* m_pServer = nullptr;
  zimo::sim::SSimTokenEntry m_token;
  CTovuContext m_context;
  CDeviceInfo* m_pRecord = nullptr;
  bool m_fMutexHeld = false;
  bool m_fClosed = false;
};

}  // namespace zimo::test
