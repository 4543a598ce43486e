// The CSP's popup dialog: a small modal window of its own that asks for a
// token's user PIN (page 5101) or lets the user choose among several
// inserted tokens (page 5103), drawn entirely by the toolkit. The CSP
// device object reaches it through the configuration's popup-dialog
// callback (CMainDlg::ShowPopupDialog), and a process that shows the CSP's
// dialogs for another (the manager) through the provider library's
// exported dialog entry (CSPDialogEntry, exported as "DialogImpl").
//
// The caller's PopupDialogContext receives the PIN or the chosen serial
// number; the result is 0 (confirmed), SCARD_W_CANCELLED_BY_USER (Cancel,
// or the dialog's time-out) or SCARD_W_REMOVED_CARD (the token was pulled).
// The pages' texts come from the string table of the module that links this
// library (<zimo/csp/dialogs/CSPDialogResources.h>, res/). Windows only.
#pragma once

#include <windows.h>
#include <dbt.h>
#include <zimo/csp/PopupDialogContext.h>
#include <zimo/ui/ComboBox.h>
#include <zimo/ui/Controls.h>
#include <zimo/ui/DialogLayer.h>
#include <zimo/ui/Layer.h>
#include <zimo/ui/PrivMsg.h>

// Element ids.
constexpr UINT CSP_DLG_LAYER_ID = 5001;
constexpr UINT CSP_PIN_PROMPT_ID = 5301;
constexpr UINT CSP_PIN_EDIT_ID = 5302;
constexpr UINT CSP_PIN_OK_ID = 5303;
constexpr UINT CSP_PIN_CANCEL_ID = 5304;
constexpr UINT CSP_PIN_CACHE_COMBO_ID = 5305;
constexpr UINT CSP_DEV_PROMPT_ID = 5401;
constexpr UINT CSP_DEV_COMBO_ID = 5402;
constexpr UINT CSP_DEV_OK_ID = 5403;
constexpr UINT CSP_DEV_CANCEL_ID = 5404;
// The dialog's time-out timer.
constexpr UINT_PTR CSP_DLG_TIMER_TIMEOUT = 103;
// The dialog's width.
constexpr int CSP_DLG_WIDTH = 350;

class CInputPINPage : public CPage {
 public:
  CInputPINPage(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC);
  ~CInputPINPage() override;
  LRESULT OnPageMessage(UINT nTarget, UINT nMsg, WPARAM wParam, LPARAM lParam) override;

  void OnCreate(PopupDialogContext* pContext);
  void OnButtonClicked_OK();
  void OnDeviceChange(WPARAM wParam, const DEV_BROADCAST_HDR* pRecord);
  void UpdateOkState();

  CStaticCtrl* m_pPrompt = nullptr;
  CEditCtrl* m_pEdit = nullptr;
  CComboCtrl* m_pCacheCombo = nullptr;
  CButtonCtrl* m_pOk = nullptr;
  CButtonCtrl* m_pCancel = nullptr;
  Gdiplus::Image* m_pBanner = nullptr;
  PopupDialogContext* m_pContext = nullptr;
};

class CSelectDevicePage : public CPage {
 public:
  CSelectDevicePage(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC);
  ~CSelectDevicePage() override;
  LRESULT OnPageMessage(UINT nTarget, UINT nMsg, WPARAM wParam, LPARAM lParam) override;

  void OnCreate(PopupDialogContext* pContext);
  void OnButtonClicked_OK();

  CStaticCtrl* m_pPrompt = nullptr;
  CComboCtrl* m_pCombo = nullptr;
  CButtonCtrl* m_pOk = nullptr;
  CButtonCtrl* m_pCancel = nullptr;
  Gdiplus::Image* m_pBanner = nullptr;
  PopupDialogContext* m_pContext = nullptr;
};

class CMainDlg : public CDialogLayer<CMainDlg>, public CPrivMsg<CMainDlg>, public CAsyncTask<CMainDlg> {
 public:
  CMainDlg();
  ~CMainDlg() override;

  // The popup-dialog callback: index 0 asks for a PIN, 1 for a device
  // choice. Modal on the calling thread. -1 when the window cannot be made.
  static DWORD ShowPopupDialog(DWORD dwDialogIndex, PopupDialogContext* pContext);
  // The dialog shown at the moment on this process (null when none): one
  // popup per process at a time.
  static CMainDlg* Current();

  LRESULT SendPrivMsg(UINT nTarget, UINT nMsg, WPARAM wParam, LPARAM lParam) override;
  LRESULT PostPrivMsg(UINT nTarget, UINT nMsg, WPARAM wParam, LPARAM lParam) override;
  LRESULT OnPrivateMessage(UINT nMsg, WPARAM wParam, LPARAM lParam);
  UINT ExecuteTask() { return 0; }
  // One pump tick: one queued private message, then the refresh.
  virtual void ProcessPendingMessages();

  HWND Window() const { return m_hDlg; }
  CPage* ShownPage() const { return m_pPage; }
  PopupDialogContext* Context() const { return m_pContext; }

 private:
  static INT_PTR CALLBACK DialogProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
  static LRESULT CALLBACK GetMessageHookProc(int nCode, WPARAM wParam, LPARAM lParam);
  INT_PTR ShowModal(HWND hOwner);
  BOOL ProcessWindowMessage(UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult);
  void OnInitDialog(HWND hWnd);
  void InitializeDialog();
  void RegisterControls();
  void UninitializeDialog();
  void OnDeviceChange(WPARAM wParam, LPARAM lParam);
  void OnClose(LPARAM lResult);
  void Center();

  UINT m_bModal = 1;
  PopupDialogContext* m_pContext = nullptr;
  HDEVNOTIFY m_hNotify = nullptr;
  HWND m_hDlg = nullptr;
  CLayer* m_pLayer = nullptr;
  CPage* m_pPage = nullptr;
  HHOOK m_hHook = nullptr;
};

// The body of the provider library's "DialogImpl" export: the same contract
// as the popup-dialog callback. A negative result is a failure.
extern "C" DWORD CSPDialogEntry(DWORD dwDialogIndex, PopupDialogContext* pContext);
