// The PKCS#11 module's two modal dialogs: the PIN entry (template 101), whose
// edit takes keystrokes through a low-level keyboard hook so that no window
// message carries them and keeps them masked, and the touch-to-confirm
// dialog (template 103), which counts down 30 seconds while a worker thread
// waits for a button-confirm token's button through the device library.
// Windows only.
#pragma once

#include <windows.h>
#include <zimo/ZiDefs.h>
#include <zimo/ZiSecureBuffer.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace Gdiplus {
class Image;
}

// The character a key gives on the US layout. c is the unshifted character
// of the key (MapVirtualKeyW with MAPVK_VK_TO_CHAR: letters upper case).
wchar_t CharFromKeyState(wchar_t c, bool bShift, bool bCapsLock);
// The same for a virtual-key code with the keyboard's current Shift and
// Caps Lock state.
wchar_t GetCharFromKey(UINT vk);

// The PIN edit (control 1001): at most 16 characters, each stored XOR a
// random mask byte; the edit shows one '*' per character.
class CPasswordEdit {
 public:
  static constexpr unsigned kMaxChars = 16;

  CPasswordEdit() = default;
  ~CPasswordEdit();
  CPasswordEdit(const CPasswordEdit&) = delete;
  CPasswordEdit& operator=(const CPasswordEdit&) = delete;

  // Takes over the edit window. False when the masks cannot be drawn.
  bool Attach(HWND hEdit);
  // The typed characters, unmasked.
  HRESULT GetDecryptPassword(CSecureBuffer* pPassword) const;
  unsigned Count() const { return m_nCount; }
  HWND Window() const { return m_hEdit; }

 private:
  static LRESULT CALLBACK SubclassProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
  static LRESULT CALLBACK LowLevelKeyboardProc(int nCode, WPARAM wParam, LPARAM lParam);
  LRESULT OnMessage(UINT uMsg, WPARAM wParam, LPARAM lParam);
  bool InstallHook();
  void RemoveHook();
  // Handles one key on the edit's behalf; true when the key is swallowed.
  bool OnKey(bool bDown, DWORD vk);
  void ShowMask();

  HWND m_hEdit = nullptr;
  WNDPROC m_pfnOldProc = nullptr;
  HHOOK m_hHook = nullptr;
  bool m_bFocused = false;
  unsigned m_nCount = 0;
  CWipedArray<kMaxChars + 1> m_masked;
  CWipedArray<kMaxChars + 1> m_mask;
};

// The PIN-entry dialog. Construct, Initialize, Show, GetPIN.
class CInputPINDlg {
 public:
  explicit CInputPINDlg(HMODULE hModule);
  ~CInputPINDlg();
  CInputPINDlg(const CInputPINDlg&) = delete;
  CInputPINDlg& operator=(const CInputPINDlg&) = delete;

  int Initialize(void* pIgnored, int nTriesLeft);
  // Runs the dialog modally, owned by the active window.
  INT_PTR Show();
  // The entered PIN: E_FAIL before Initialize or for an empty PIN,
  // SCARD_W_CANCELLED_BY_USER (0x8010006E) when not confirmed.
  HRESULT GetPIN(CSecureBuffer* pPin) const;
  HWND Window() const { return m_hWnd; }

 private:
  static INT_PTR CALLBACK DialogProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
  INT_PTR OnMessage(UINT uMsg, WPARAM wParam, LPARAM lParam);
  void OnInitDialog();
  void OnClickOK();
  void Clear();
  void CloseDialog();

  HMODULE m_hModule;
  HWND m_hWnd = nullptr;
  CPasswordEdit m_edit;
  HFONT m_hBoldFont = nullptr;
  HFONT m_hNormalFont = nullptr;
  Gdiplus::Image* m_pBanner = nullptr;
  ULONG_PTR m_ulGdiplusToken = 0;
  bool m_bClickOK = false;
  bool m_bInitialized = false;
  CSecureBuffer m_pin;
  int m_nTriesLeft = 0;
};

// The wait function the confirm dialog's worker runs: the flat API's
// WaitPressButton.
using P11WaitFunction = HRESULT (*)(void* pCallbackContext, ZI_CALLBACK_CONTEXT* pRecord);

// The head of the callback context the token layer hands the device
// library: the wait state its CB_WAIT_STATE answer reads (0 go on waiting,
// else the reason to stop).
struct P11WaitState {
  std::atomic<LONG> lState{0};
};

// What the caller of the confirm dialog owns and passes to it.
struct ConfirmContext {
  HWND hDlg = nullptr;                         // written by the dialog
  const wchar_t* pszMessage = nullptr;
  DWORD dwShape = 3;
  P11WaitFunction pfnWait = nullptr;
  P11WaitState* pCallbackContext = nullptr;    // begins the callback context
  ZI_CALLBACK_CONTEXT* pRecord = nullptr;
  HRESULT hResult = static_cast<HRESULT>(0x8010006Eu);
};

// The touch-to-confirm dialog. The result has one writer at a time: the
// first outcome of cancel link, countdown end and worker decides, except
// that a worker whose operation succeeded always wins (the token did the
// work). The dialog waits for its worker before Show returns.
class COperationConfirmDlg {
 public:
  static constexpr int kCountdownSeconds = 30;

  explicit COperationConfirmDlg(HMODULE hModule);
  ~COperationConfirmDlg();
  COperationConfirmDlg(const COperationConfirmDlg&) = delete;
  COperationConfirmDlg& operator=(const COperationConfirmDlg&) = delete;

  // Runs the dialog modally without owner; the result is in the context.
  INT_PTR Show(ConfirmContext* pContext);

 private:
  static INT_PTR CALLBACK DialogProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
  INT_PTR OnMessage(UINT uMsg, WPARAM wParam, LPARAM lParam);
  void OnInitDialog();
  void CountdownStep();
  // Records an outcome; false when another one decided already.
  bool Decide(HRESULT hResult, bool bFromWorker);
  void ConfirmWorkingThread();

  HMODULE m_hModule;
  HWND m_hWnd = nullptr;
  HFONT m_hMessageFont = nullptr;
  HFONT m_hCountdownFont = nullptr;
  HBRUSH m_hWhiteBrush = nullptr;
  Gdiplus::Image* m_pPicture = nullptr;
  ULONG_PTR m_ulGdiplusToken = 0;
  ConfirmContext* m_pContext = nullptr;
  int m_nSecondsLeft = kCountdownSeconds;
  std::mutex m_resultLock;
  bool m_bDecided = false;
  std::thread m_worker;
};
