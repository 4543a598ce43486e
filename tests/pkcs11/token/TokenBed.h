// The token layer against simulated tokens over the real HID path: one
// server per suite, a token of its own per test, a TokenHandle on it whose
// questions to the user are answered by a script (the dialogs themselves
// are tested with the attributes library).
#pragma once

#include <gtest/gtest.h>
#include <zimo/ZiMiddleware.h>
#include <zimo/pkcs11/AttributeReadout.h>
#include <zimo/pkcs11/PinCache.h>
#include <zimo/pkcs11/token/TokenHandle.h>
#include <zimo/sim/SimTokenServer.h>
#include <zimo/test/TokenServerSuite.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zimo::test {

inline constexpr char kTokenUserPin[] = "804917";

// The device library's record of an exported RSA public key.
inline ZI_RSA_PUBLIC_KEY RsaRecord(const P11PublicKey& key) {
  ZI_RSA_PUBLIC_KEY rec{};
  std::copy(key.modulus.begin(), key.modulus.end(), rec.Modulus);
  rec.ModulusLen = static_cast<DWORD>(key.modulus.size());
  std::copy(key.exponent.begin(), key.exponent.end(), rec.PublicExponent);
  rec.PublicExponentLen = static_cast<DWORD>(key.exponent.size());
  return rec;
}

// Answers the token layer's questions from a script and counts them.
class CScriptedPrompt final : public zimo::p11::IP11UserPrompt {
 public:
  HRESULT AskUserPin(int nTriesLeft, CSecureBuffer* pPin) override {
    triesShown.push_back(nTriesLeft);
    if (onAsk) onAsk();
    if (pins.empty()) return zimo::p11::P11_E_PIN_DIALOG;  // the user cancels
    const std::string strPin = pins.front();
    pins.pop_front();
    if (!pPin->Allocate(strPin.size())) return E_OUTOFMEMORY;
    std::copy(strPin.begin(), strPin.end(), pPin->data());
    return S_OK;
  }
  void ShowPinLocked() override { ++nLockedShown; }
  HRESULT ConfirmOnToken(DWORD dwOperationCode, P11WaitState* pState, ZI_CALLBACK_CONTEXT* pRecord) override {
    confirmCodes.push_back(dwOperationCode);
    if (pServer != nullptr && bPress) pServer->PressButton(dwToken);
    if (!bPress) pState->lState = static_cast<LONG>(zimo::p11::P11_E_CONFIRM_CANCELLED);
    return WaitPressButton(pState, pRecord);
  }

  std::deque<std::string> pins;
  // Run while the dialog is up, before it answers.
  std::function<void()> onAsk;
  std::vector<int> triesShown;
  int nLockedShown = 0;
  std::vector<DWORD> confirmCodes;
  zimo::sim::CSimTokenServer* pServer = nullptr;
  std::uint32_t dwToken = 0;
  bool bPress = true;
};

class CTokenTest : public CTokenServerSuite<CTokenTest> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CTokenServerSuite::SetUp());
    CPinCache::Process().ClearAll();
  }
  void TearDown() override {
    m_pToken.reset();
    if (m_pOther != nullptr) CloseDevice(&m_pOther);
    CPinCache::Process().ClearAll();
  }

  static zimo::sim::SSimTokenIdentity Identity(BYTE byFamily = 19, WORD wPid = 0xF414) {
    static unsigned s_nTokens = 0;
    zimo::sim::SSimTokenIdentity identity;
    identity.wPid = wPid;
    identity.byAlgFamily = byFamily;
    // A serial number of this process's own: the token's change record is
    // a machine-wide section per serial number (CTokenChanges), and the
    // token layer's programs run side by side.
    identity.strSerial = "P11T" + std::to_string(GetCurrentProcessId() % 10000) + "X" + std::to_string(++s_nTokens);
    identity.strLabel = "Token layer";
    return identity;
  }

  // A new token on the server (nothing sent to it).
  void AddToken(const zimo::sim::SSimTokenIdentity& identity = Identity()) {
    const auto entry = s_pServer->AddToken(identity);
    ASSERT_TRUE(entry.has_value());
    m_token = *entry;
    m_prompt.pServer = s_pServer.get();
    m_prompt.dwToken = m_token.dwIndex;
  }

  // The token object of slot ulSlot on the current token.
  // A token object of its own; with pNumbering, one of the arrivals in a
  // slot that numbers their objects together, as the session manager's.
  HRESULT OpenTokenHandle(CK_SLOT_ID ulSlot = 1, BOOL bLoad = TRUE, zimo::p11::SObjectNumbering* pNumbering = nullptr) {
    zimo::p11::TokenHandle* pToken = nullptr;
    const HRESULT hr = zimo::p11::TokenHandle::CreateRegisteredTokenHandle(ulSlot, m_token.strDevicePath.c_str(),
                                                                         bLoad, &pToken, &m_prompt, pNumbering);
    m_pToken.reset(pToken);
    return hr;
  }

  // A second device handle on the same token, as another process has it.
  IDeviceOperator* Other() {
    if (m_pOther == nullptr) {
      EXPECT_EQ(OpenDevice(2, m_token.strDevicePath.c_str(), 0, &m_pOther), S_OK);
    }
    return m_pOther;
  }
  HRESULT OtherVerify() { return VerifyPIN(Other(), 1, kTokenUserPin, sizeof(kTokenUserPin) - 1); }

  // A container with a generated key pair, made by another program.
  void MakeKeyContainer(const char* pszName, BYTE byKeySpec, BYTE byAlg) {
    ASSERT_EQ(OtherVerify(), S_OK);
    const HRESULT hCreate = CreateContainer(Other(), pszName);
    ASSERT_TRUE(hCreate == S_OK || hCreate == static_cast<HRESULT>(0x8000F2A1u)) << std::hex << hCreate;
    CAsymKeyObject* pKey = nullptr;
    ASSERT_EQ(GenerateKeyPair(Other(), pszName, byKeySpec, byAlg, &pKey), S_OK);
    ReleaseKey(&pKey);
  }

  zimo::sim::SSimTokenStatus Status() {
    return s_pServer->GetTokenStatus(m_token.dwIndex).value_or(zimo::sim::SSimTokenStatus{});
  }

  zimo::sim::SSimTokenEntry m_token;
  CScriptedPrompt m_prompt;
  // The slot's numbering for the beds whose token objects share one; it
  // outlives them.
  zimo::p11::SObjectNumbering m_numbering;
  std::unique_ptr<zimo::p11::TokenHandle> m_pToken;
  IDeviceOperator* m_pOther = nullptr;
};

}  // namespace zimo::test
