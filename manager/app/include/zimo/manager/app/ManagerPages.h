// The manager's pages: the main page with the list of tokens, the
// change-PIN and challenge pages, and the about, status and message pages. Every page
// names its token by serial number; what it shows of a token comes from a
// copy taken under the device lock. Windows only.
#pragma once

#include <zimo/manager/app/DeviceTaskProxy.h>
#include <zimo/manager/app/ManagerControls.h>
#include <zimo/manager/devices/ManagerDevices.h>
#include <zimo/ui/Layer.h>

#include <array>
#include <list>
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

class CMainPage : public CPage {
 public:
  CMainPage(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC);
  ~CMainPage() override;
  LRESULT OnPageMessage(UINT nTarget, UINT nMsg, WPARAM wParam, LPARAM lParam) override;

 private:
  void OnCreate();
  void AddRow(const SManagerDeviceRow& row);
  SManagerDeviceRow* FindRow(const std::string& strSerial);
  void OnCommand(UINT nId, UINT nCode, const SLinkTarget* pTarget);
  void ViewCertificate(const SLinkTarget& target);

  CDeviceDetailsList* m_pList = nullptr;
  // The rows the list shows, at stable addresses (a row's user data).
  std::list<SManagerDeviceRow> m_rows;
};

class CAboutPage : public CPage {
 public:
  CAboutPage(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC);
  LRESULT OnPageMessage(UINT nTarget, UINT nMsg, WPARAM wParam, LPARAM lParam) override;
};

class CStatusPage : public CPage {
 public:
  CStatusPage(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC);
  LRESULT OnPageMessage(UINT nTarget, UINT nMsg, WPARAM wParam, LPARAM lParam) override;

 private:
  CStaticCtrl* m_pText = nullptr;
};

class CMessagePage : public CPage {
 public:
  CMessagePage(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC);
  LRESULT OnPageMessage(UINT nTarget, UINT nMsg, WPARAM wParam, LPARAM lParam) override;

 private:
  CStaticCtrl* m_pIcon = nullptr;
  CStaticCtrl* m_pText = nullptr;
};

class CChangePINPage : public CPage {
 public:
  CChangePINPage(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC);
  LRESULT OnPageMessage(UINT nTarget, UINT nMsg, WPARAM wParam, LPARAM lParam) override;

 private:
  void OnCreate();
  void OnShown(const SManagerDeviceRow* pRow);
  void UpdateOkState();
  void OnOk();
  void RefuseWith(UINT nText);
  void OnResult(DeviceTaskParam* pParam);
  void OnDeviceRemoved(const std::string& strSerial);
  void SetMessage(const std::wstring& strText);
  void Close(DWORD dwKind, const std::wstring& strText);

  std::string m_strSerial;
  BOOL m_bInTransaction = FALSE;
  BOOL m_bClosePending = FALSE;
  CStaticCtrl* m_pMessage = nullptr;
  CEditCtrl* m_pCurrent = nullptr;
  CEditCtrl* m_pNew = nullptr;
  CEditCtrl* m_pConfirm = nullptr;
  CButtonCtrl* m_pOk = nullptr;
};

// Unlocking the user PIN (mode 0) or resetting the token (mode 1) with an
// administrator's answer: the token's challenge shown as a challenge code,
// the administrator's auth code checked and its payload given to the token.
class CChallengePage : public CPage {
 public:
  CChallengePage(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC);
  LRESULT OnPageMessage(UINT nTarget, UINT nMsg, WPARAM wParam, LPARAM lParam) override;

 private:
  void OnCreate();
  void OnShown(const SChallengeShow* pShow);
  void AppendGetChallengeCodeTask();
  void OnEditChange_AuthCode();
  void OnButtonClicked_OK();
  void CopyDataToClip();
  void OnChallengeFinished(DeviceTaskParam* pParam);
  void OnDeviceRemoved(const std::string& strSerial);
  void Close(BOOL bRemoved, DWORD dwKind, const std::wstring& strText);
  HRESULT UnpackEdit(std::array<BYTE, 88>* pRecord);

  std::string m_strSerial;
  DWORD m_dwMode = 0;
  BOOL m_bInTransaction = FALSE;
  BOOL m_bClosePending = FALSE;
  CStaticCtrl* m_pTitle = nullptr;
  CStaticCtrl* m_pStatus = nullptr;
  CStaticCtrl* m_pNote = nullptr;
  CEditCtrl* m_pCode = nullptr;
  CEditCtrl* m_pAuth = nullptr;
  CButtonCtrl* m_pOk = nullptr;
};

}  // namespace zimo::manager
