// The operator of the button-confirm token model: its PIN operations renew
// the session key only when the token asks for it, and a token that waits
// for its button is served through the caller's callback and WaitPressButton.
#pragma once

#include <zimo/CDeviceOperator.h>

class CTovuOperator : public CDeviceOperator {
 public:
  explicit CTovuOperator(CTovuContext* pDeviceContext);
  ~CTovuOperator() override;

  HRESULT VerifyPIN(BYTE byPinType, const char* pszPinBuf, BYTE nPinLen) override;
  HRESULT ChangePIN(BYTE byPinType, const char* pszOldPin, BYTE nOldPinLen, const char* pszNewPin,
                    BYTE nNewPinLen) override;
  HRESULT InitTokenUser(BYTE byResetFlag, BYTE* pbyResetBuf, unsigned* pnResetBufLen) override;
  // The callback forms of the base stay visible beside the overrides.
  using CDeviceOperator::ChangePIN;
  using CDeviceOperator::InitTokenUser;
  using CDeviceOperator::VerifyPIN;

  // Repeats the operation described by the callback record every 300 ms
  // while the token waits for its button, polling the caller with
  // CB_WAIT_STATE. Ends on the token's answer, on any non-zero answer of the
  // caller, or at the machine's button-wait limit; the last two cancel the
  // token's wait. Works for every operator and key object.
  static HRESULT WaitPressButton(void* pCSPContext, void* pCallbackContext);
  // Ends a button wait on the token.
  static HRESULT CancelPressButton(CDeviceContext* pDeviceContext);
};
