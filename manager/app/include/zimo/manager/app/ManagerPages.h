// The manager's pages: the main page with the list of tokens, the
// change-PIN and challenge pages, the administrator-PIN and rename pages,
// and the about, status and message pages. Every page names its token by
// serial number; what it shows of a token comes from a copy taken under the
// device lock. Windows only.
#pragma once

#include <zimo/manager/app/DeviceTaskProxy.h>
#include <zimo/manager/app/ManagerControls.h>
#include <zimo/manager/devices/ManagerDevices.h>
#include <zimo/ui/Layer.h>

#include <array>
#include <list>
#include <memory>
#include <string>

namespace zimo::manager {

// The message page's show parameter; the sender owns it for the call.
struct SMessageRecord {
  DWORD dwKind;  // MGR_MESSAGE_*
  DWORD dwReserved;
  const wchar_t* pszText;
};

// The challenge page's show parameter.
struct SChallengeShow {
  const SManagerDeviceRow* pRow;
  DWORD dwMode;  // 0 unlock, 1 reset
};

// A page of the manager's window: the toolkit's page messages routed the
// same way for every page. The busy flag is cleared on every show or hide,
// and a control's notification never arrives while it is set (the page's
// task runs).
class CManagerPage : public CPage {
 public:
  using CPage::CPage;
  LRESULT OnPageMessage(UINT nTarget, UINT nMsg, WPARAM wParam, LPARAM lParam) final;

 protected:
  virtual void OnCreate() {}
  virtual void OnShown(LPARAM /*lParam*/) {}
  virtual void OnHidden() {}
  // A device change; by default a removal goes to OnDeviceRemoved.
  virtual void OnDeviceChange(const DeviceChangeParam& change);
  virtual void OnDeviceRemoved(const std::string& /*strSerial*/) {}
  virtual void OnNotify(UINT /*nId*/, UINT /*nCode*/, LPARAM /*lParam*/) {}
  // Any other message: a task's completion, a reload.
  virtual void OnMessage(UINT /*nMsg*/, WPARAM /*wParam*/, LPARAM /*lParam*/) {}
};

// What a device page does when its token goes.
struct SRemovalRule {
  const wchar_t* pszFunction;
  const wchar_t* pszCloseTrace;  // traced when the page closes at once
  bool bMessage;                 // "Device removed" shown when it closes at once
  bool bEvenInTransaction;       // closes at once even while its task runs
};

// A page that works on one token through one device task at a time.
class CDeviceTaskPage : public CManagerPage {
 public:
  CDeviceTaskPage(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC,
                  const SRemovalRule& removal);

 protected:
  // Posts the task for this page's token, addressed to this page; sets the
  // in-transaction and busy flags while it runs. False when not posted.
  bool PostDeviceTask(UINT nTask, std::unique_ptr<DeviceTaskParam> pParam);
  // Close pending, the page hidden, and the message page with the text
  // (none when the text is empty).
  void Close(DWORD dwKind, const std::wstring& strText);
  void OnDeviceRemoved(const std::string& strSerial) override;

  std::string m_strSerial;
  BOOL m_bInTransaction = FALSE;
  BOOL m_bClosePending = FALSE;

 private:
  SRemovalRule m_removal;
};

class CMainPage : public CManagerPage {
 public:
  CMainPage(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC);
  ~CMainPage() override;

 private:
  void OnCreate() override;
  void OnDeviceChange(const DeviceChangeParam& change) override;
  void OnMessage(UINT nMsg, WPARAM wParam, LPARAM lParam) override;
  void OnNotify(UINT nId, UINT nCode, LPARAM lParam) override;
  void AddRow(const SManagerDeviceRow& row);
  SManagerDeviceRow* FindRow(const std::string& strSerial);
  void ViewCertificate(const SLinkTarget& target);

  MgrImage m_pHeaderImage;
  MgrImage m_pAboutImage;
  MgrImage m_pCloseImage;
  CDeviceDetailsList* m_pList = nullptr;
  // The rows the list shows, at stable addresses (a row's user data).
  std::list<SManagerDeviceRow> m_rows;
};

class CAboutPage : public CManagerPage {
 public:
  CAboutPage(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC);

 private:
  void OnCreate() override;
  void OnShown(LPARAM lParam) override;
  void OnHidden() override;
  void OnNotify(UINT nId, UINT nCode, LPARAM lParam) override;
};

class CStatusPage : public CManagerPage {
 public:
  CStatusPage(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC);

 private:
  void OnCreate() override;
  void OnShown(LPARAM lParam) override;

  CStaticCtrl* m_pText = nullptr;
};

class CMessagePage : public CManagerPage {
 public:
  CMessagePage(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC);

 private:
  void OnCreate() override;
  void OnShown(LPARAM lParam) override;

  // By kind: success, failure, warning, information.
  MgrImage m_pKindImages[4];
  CStaticCtrl* m_pIcon = nullptr;
  CStaticCtrl* m_pText = nullptr;
};

class CChangePINPage : public CDeviceTaskPage {
 public:
  CChangePINPage(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC);

 private:
  void OnCreate() override;
  void OnShown(LPARAM lParam) override;
  void OnHidden() override;
  void OnMessage(UINT nMsg, WPARAM wParam, LPARAM lParam) override;
  void OnNotify(UINT nId, UINT nCode, LPARAM lParam) override;
  void UpdateOkState();
  void OnOk();
  void RefuseWith(UINT nText);
  void OnResult(DeviceTaskParam* pParam);
  void SetMessage(const std::wstring& strText);

  CStaticCtrl* m_pMessage = nullptr;
  CEditCtrl* m_pCurrent = nullptr;
  CEditCtrl* m_pNew = nullptr;
  CEditCtrl* m_pConfirm = nullptr;
  CButtonCtrl* m_pOk = nullptr;
};

// Unlocking the user PIN (mode 0) or resetting the token (mode 1) with an
// administrator's answer: the token's challenge shown as a challenge code,
// the administrator's auth code checked and its payload given to the token.
class CChallengePage : public CDeviceTaskPage {
 public:
  CChallengePage(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC);

 private:
  void OnCreate() override;
  void OnShown(LPARAM lParam) override;
  void OnHidden() override;
  void OnMessage(UINT nMsg, WPARAM wParam, LPARAM lParam) override;
  void OnNotify(UINT nId, UINT nCode, LPARAM lParam) override;
  void AppendGetChallengeCodeTask();
  void OnEditChange_AuthCode();
  void OnButtonClicked_OK();
  void CopyDataToClip();
  void OnChallengeFinished(DeviceTaskParam* pParam);
  HRESULT UnpackEdit(std::array<BYTE, 88>* pRecord);

  DWORD m_dwMode = 0;
  CStaticCtrl* m_pTitle = nullptr;
  CStaticCtrl* m_pStatus = nullptr;
  CStaticCtrl* m_pNote = nullptr;
  CEditCtrl* m_pCode = nullptr;
  CEditCtrl* m_pAuth = nullptr;
  CButtonCtrl* m_pOk = nullptr;
};

// What tells the two administrator-PIN pages apart.
struct SAdminPinPageKind;

// Unlocking the user PIN or resetting the token with the administrator
// PIN, each one task; the page asks for the PIN (entry form) or, for a
// token whose administrator answers with a key, only for a confirmation.
class CAdminPINPage : public CDeviceTaskPage {
 public:
  CAdminPINPage(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC,
                const SAdminPinPageKind& kind);

 private:
  void OnCreate() override;
  void OnShown(LPARAM lParam) override;
  void OnHidden() override;
  void OnMessage(UINT nMsg, WPARAM wParam, LPARAM lParam) override;
  void OnNotify(UINT nId, UINT nCode, LPARAM lParam) override;
  void UpdateOkState();
  void Submit();
  void OnResult(DeviceTaskParam* pParam);
  void SetInfo(const std::wstring& strText);

  const SAdminPinPageKind& m_kind;
  CStaticCtrl* m_pInfo = nullptr;
  CStaticCtrl* m_pNote = nullptr;
  CEditCtrl* m_pPin = nullptr;
  CButtonCtrl* m_pOk = nullptr;
};

class CUnlockPINPage : public CAdminPINPage {
 public:
  CUnlockPINPage(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC);
};

class CResetDevicePage : public CAdminPINPage {
 public:
  CResetDevicePage(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC);
};

// Giving the token a new name.
class CChangeDevNamePage : public CDeviceTaskPage {
 public:
  CChangeDevNamePage(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC);

 private:
  void OnCreate() override;
  void OnShown(LPARAM lParam) override;
  void OnHidden() override;
  void OnMessage(UINT nMsg, WPARAM wParam, LPARAM lParam) override;
  void OnNotify(UINT nId, UINT nCode, LPARAM lParam) override;
  void UpdateOkState();
  void Submit();
  void OnResult(DeviceTaskParam* pParam);

  CEditCtrl* m_pName = nullptr;
  CButtonCtrl* m_pOk = nullptr;
};

}  // namespace zimo::manager
