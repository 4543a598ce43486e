// The module's own answers to the token layer's questions: its PIN-entry,
// locked-PIN and touch-confirm dialogs, from the module's resources.
#include <zimo/ZiMiddleware.h>
#include <zimo/pkcs11/P11Dialogs.h>
#include <zimo/pkcs11/P11Resources.h>
#include <zimo/pkcs11/token/TokenHandle.h>

#include <algorithm>
#include <cstring>

namespace zimo::p11 {

namespace {

constexpr int kMaxText = 260;

// The module whose resources hold the dialogs: the one this code is in.
HMODULE ResourceModule() {
  HMODULE hModule = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&ResourceModule), &hModule);
  return hModule;
}

class CDialogUserPrompt final : public IP11UserPrompt {
 public:
  HRESULT AskUserPin(int nTriesLeft, CSecureBuffer* pPin) override {
    CInputPINDlg dlg(ResourceModule());
    if (dlg.Initialize(nullptr, nTriesLeft) != 0) return P11_E_PIN_DIALOG;
    dlg.Show();
    CSecureBuffer typed;
    if (dlg.GetPIN(&typed) != S_OK) return P11_E_PIN_DIALOG;
    // The dialog hands the PIN as a C string: the token is given the
    // characters, not the terminator.
    const std::size_t nLen = strnlen(reinterpret_cast<const char*>(typed.data()), typed.size());
    if (nLen == 0 || !pPin->Allocate(nLen)) return P11_E_PIN_DIALOG;
    std::copy_n(typed.data(), nLen, pPin->data());
    return S_OK;
  }

  void ShowPinLocked() override {
    wchar_t szCaption[kMaxText] = {};
    wchar_t szText[kMaxText] = {};
    LoadStringW(ResourceModule(), IDS_P11_ERROR, szCaption, kMaxText);
    LoadStringW(ResourceModule(), IDS_P11_PIN_LOCKED, szText, kMaxText);
    MessageBoxW(nullptr, szText, szCaption, MB_ICONERROR);
  }

  HRESULT ConfirmOnToken(DWORD dwOperationCode, P11WaitState* pState, ZI_CALLBACK_CONTEXT* pRecord) override {
    const UINT uText = dwOperationCode == CB_VERIFY_PIN   ? IDS_P11_CONFIRM_VERIFY
                       : dwOperationCode == CB_CHANGE_PIN ? IDS_P11_CONFIRM_CHANGE
                                                          : IDS_P11_CONFIRM_SIGN;
    wchar_t szText[kMaxText] = {};
    LoadStringW(ResourceModule(), uText, szText, kMaxText);
    ConfirmContext context;
    context.pszMessage = szText;
    context.dwShape = 3;
    context.pfnWait = &WaitPressButton;
    context.pCallbackContext = pState;
    context.pRecord = pRecord;
    COperationConfirmDlg dlg(ResourceModule());
    dlg.Show(&context);
    return context.hResult;
  }
};

}  // namespace

IP11UserPrompt& DialogUserPrompt() {
  static CDialogUserPrompt s_prompt;
  return s_prompt;
}

}  // namespace zimo::p11
