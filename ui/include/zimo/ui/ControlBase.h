// The window-less element tree every dialog of the system is drawn with: the
// element (CControlBase) and the element with children (CContainer).
//
// No element owns a window or a system timer. A tree is drawn into one
// off-screen bitmap by its root, its timers are list nodes run on every
// refresh of the root, and its input arrives through the root from the one
// real window. Subclasses in other modules (hyperlinks, check boxes, lists of
// devices) derive from these classes, so the order of the virtual operations
// and their default behaviour are part of the interface: new operations go
// after the last one, never between.
//
// All of it runs on the thread that owns the window of the tree.
#pragma once

#include <windows.h>

namespace Gdiplus {
class Image;
}

// Element kinds.
constexpr UINT UI_KIND_CONTAINER = 1;
constexpr UINT UI_KIND_STATIC = 2;
constexpr UINT UI_KIND_BUTTON = 3;
constexpr UINT UI_KIND_COMBO = 4;
constexpr UINT UI_KIND_EDIT = 5;
constexpr UINT UI_KIND_SCROLLLIST = 6;
constexpr UINT UI_KIND_LAYER = 10;
constexpr UINT UI_KIND_PAGE = 11;

// Visual states; every colour set is four values in this order.
constexpr UINT UI_STATE_NORMAL = 0;
constexpr UINT UI_STATE_HOVER = 1;
constexpr UINT UI_STATE_PRESSED = 2;
constexpr UINT UI_STATE_DISABLED = 3;

// Back modes.
constexpr UINT UI_BACK_TRANSPARENT = 1;
constexpr UINT UI_BACK_OPAQUE = 2;

// Private message codes.
constexpr UINT PRIVMSG_NOTIFY = 0xC01;
constexpr UINT PRIVMSG_SHOW = 0xC02;
constexpr UINT PRIVMSG_CLOSED = 0xC03;

// Page messages.
constexpr UINT UI_PAGEMSG_CREATED = 1;
constexpr UINT UI_PAGEMSG_SHOWN = 0x18;
constexpr UINT UI_PAGEMSG_SHOW_DONE = 0x121;
constexpr UINT UI_PAGEMSG_DEVICE_REMOVED = 0x219;

// Height of the hidden system caret the edit moves along its text.
constexpr int UI_CARET_HEIGHT = 18;

// Fills a colour set from four values.
inline void StateColors(COLORREF* pColors, COLORREF crNormal, COLORREF crHover, COLORREF crPressed,
                        COLORREF crDisabled) {
  pColors[0] = crNormal;
  pColors[1] = crHover;
  pColors[2] = crPressed;
  pColors[3] = crDisabled;
}

inline RECT MakeRect(int x, int y, int nWidth, int nHeight) { return RECT{x, y, x + nWidth, y + nHeight}; }

// Process-wide toolkit values, written and read on window threads only.
HINSTANCE UiGetModule();
void UiSetModule(HINSTANCE hModule);
// The record ReadToolkitOSVersion fills (major version 0 until then).
const OSVERSIONINFOEXW& UiOSVersion();
// The font description every element copies at construction.
const LOGFONTW& UiSharedFont();
class CControlBase;
// The element that holds the mouse (a scroll bar while its thumb is dragged).
CControlBase* UiGetCaptureElement();
void UiSetCaptureElement(CControlBase* pElement);

// Reads the running system's version into the toolkit's record; FALSE when
// the call is not available (the major version then reads 0).
BOOL ReadToolkitOSVersion();
// Fills the shared font description once: the default GUI font, 13 pixels
// high, "Microsoft YaHei" from major version 6 on.
void InitSharedFont();

// GDI object tracking hooks (kinds: 0 DC, 1 bitmap, 7 image). They record
// nothing; they mark where objects are made and deleted.
void GdiTrackInit();
void GdiTrackTerm();
void GdiTrackAdd(HGDIOBJ hObject, int nKind, int nCount1, int nCount2, const char* pszFunction);
void GdiTrackRemove(HGDIOBJ hObject);

// One toolkit timer. The element owns its nodes.
struct SUiTimer {
  UINT nId;
  UINT nInterval;
  UINT bRepeat;
  DWORD dwLast;
  ULONG_PTR nParam;
  UINT bDead;
  SUiTimer* pNext;
};

class CControlBase {
 public:
  CControlBase(CControlBase* pParent, UINT nKind, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC);
  CControlBase(const CControlBase&) = delete;
  CControlBase& operator=(const CControlBase&) = delete;

  // ---- virtual operations, in slot order (0..49)
  virtual ~CControlBase();                                                        // 0
  virtual CControlBase* GetScrollHost();                                          // 1
  virtual CControlBase* GetPage();                                                // 2
  virtual BOOL IsVisible();                                                       // 3
  virtual BOOL NeedsRepaint();                                                    // 4
  virtual void GetOrigin(POINT* pPoint);                                          // 5
  virtual BOOL IsCompositionEnabled();                                            // 6
  virtual void SetBackMode(UINT nMode);                                           // 7
  virtual void ResetState();                                                      // 8
  virtual void SetTextColor(const COLORREF* pColors);                             // 9
  virtual void SetBackColor(const COLORREF* pColors);                             // 10
  virtual void SetFontBold(BOOL bBold);                                           // 11
  virtual void SetFontUnderline(BOOL bUnderline);                                 // 12
  virtual void AdjustFontHeight(int nDelta);                                      // 13
  virtual CControlBase* FindById(UINT nId);                                       // 14
  virtual CControlBase* OwnsControl(CControlBase* pElement);                      // 15
  virtual CControlBase* HitTest(POINT* pPoint);                                   // 16
  virtual BOOL Contains(CControlBase* pElement, BOOL bDeep);                      // 17
  virtual void RootToLocal(POINT* pPoint, CControlBase* pTarget);                 // 18
  virtual void GetVisibleRect(CControlBase* pElement, RECT* pRect);               // 19
  virtual BOOL IsTabStop();                                                       // 20
  virtual void OnAttach();                                                        // 21
  virtual void SetFocus(BOOL bGain);                                              // 22
  virtual CControlBase* SetFocusChild(CControlBase* pElement);                    // 23
  virtual BOOL AddChild(CControlBase* pElement);                                  // 24
  virtual BOOL InsertChild(CControlBase* pElement, CControlBase* pBefore);        // 25
  virtual BOOL DeleteChild(CControlBase* pElement);                               // 26
  virtual void DestroyChildren();                                                 // 27
  virtual void RunTimers(DWORD dwNow);                                            // 28
  virtual void Paint(HDC hDC, const POINT* pOrigin, BOOL bForce, BOOL* pbOut) = 0;  // 29
  virtual LRESULT OnMouseEnter(WPARAM wParam, LPARAM lParam);                     // 30
  virtual LRESULT OnMouseMove(WPARAM wParam, LPARAM lParam);                      // 31
  virtual LRESULT OnMouseLeave(WPARAM wParam, LPARAM lParam);                     // 32
  virtual LRESULT OnMouseWheel(WPARAM wParam, LPARAM lParam);                     // 33
  virtual CControlBase* OnLButtonDown(WPARAM wParam, LPARAM lParam);              // 34
  virtual CControlBase* OnLButtonUp(WPARAM wParam, LPARAM lParam);                // 35
  virtual CControlBase* OnClick(WPARAM wParam, LPARAM lParam);                    // 36
  virtual CControlBase* OnLButtonDblClk(WPARAM wParam, LPARAM lParam);            // 37
  virtual CControlBase* OnRButtonDown(WPARAM wParam, LPARAM lParam);              // 38
  virtual CControlBase* OnRButtonUp(WPARAM wParam, LPARAM lParam);                // 39
  virtual CControlBase* OnRClick(WPARAM wParam, LPARAM lParam);                   // 40
  virtual LRESULT OnKillFocus(WPARAM wParam, LPARAM lParam);                      // 41
  virtual LRESULT OnSetFocus(WPARAM wParam, LPARAM lParam);                       // 42
  virtual LRESULT OnChar(WPARAM wChar, LPARAM lKeyFlags);                         // 43
  virtual LRESULT OnTimer(UINT nTimerId, ULONG_PTR nParam);                       // 44
  virtual LRESULT DispatchPrivMsg(UINT nTarget, UINT nMsg, WPARAM wParam, LPARAM lParam);  // 45
  virtual LRESULT OnPageMessage(UINT nTarget, UINT nMsg, WPARAM wParam, LPARAM lParam);    // 46
  virtual LRESULT SendPrivMsg(UINT nTarget, UINT nMsg, WPARAM wParam, LPARAM lParam);      // 47
  virtual LRESULT PostPrivMsg(UINT nTarget, UINT nMsg, WPARAM wParam, LPARAM lParam);      // 48
  virtual LRESULT PostTask(UINT nTarget, UINT nMsg, WPARAM wParam, LPARAM lParam);         // 49

  // ---- non-virtual operations
  // Marks the element dirty; with bRoot also the root.
  void Invalidate(BOOL bRoot);
  // Marks dirty and, unless this is the root, makes the root dirty: what
  // every setter ends with.
  void MarkDirty();
  void MoveTo(int x, int y);
  void SetPosition(int x, int y, int nWidth, int nHeight);
  void Enable(BOOL bEnable);
  void SetCursorShape(LPCWSTR pszCursorId);
  void SetTimer(UINT nId, UINT nInterval, BOOL bRepeat, ULONG_PTR nParam);
  SUiTimer* KillTimer(UINT nId);
  void PurgeTimers(BOOL bDeadOnly);
  void CreateFontW();
  void SetBold(BOOL bBold);
  void EnlargeFont(int nDelta);
  // ORs bits into a static's format or an edit's style; the new value.
  UINT AddStyle(UINT nBits);
  void AttachWindow(HWND hWnd);
  // Notifies the page this element belongs to: PRIVMSG_NOTIFY with
  // MAKELONG(id, code) and lParam.
  void NotifyPage(UINT nCode, LPARAM lParam);

  int Width() const { return m_rc.right - m_rc.left; }
  int Height() const { return m_rc.bottom - m_rc.top; }
  // The scroll offset this element applies to its children (0 unless a page
  // or a list), and for the target's sake (a list's or page's own bar sits
  // outside the scrolled content).
  int ChildScrollOffset(const CControlBase* pTarget) const;

  // ---- members, in order
  void* m_pOwner = nullptr;
  HWND m_hWnd = nullptr;
  HIMC m_hImc = nullptr;
  UINT m_nKind = 0;
  UINT m_nId = 0;
  UINT m_nState = UI_STATE_NORMAL;
  RECT m_rc{};
  HDC m_hRefDC = nullptr;
  void* m_pUserData = nullptr;
  LOGFONTW m_lf{};
  HFONT m_hFont = nullptr;
  COLORREF m_crText[4]{};
  COLORREF m_crBack[4]{};
  UINT m_nBackMode = UI_BACK_OPAQUE;
  UINT m_bVisible = 1;
  UINT m_bEnabled = 1;
  UINT m_bReadOnly = 1;
  UINT m_bDirty = 1;
  UINT m_bBusy = 0;
  CControlBase* m_pNext = nullptr;
  CControlBase* m_pFirstChild = nullptr;
  CControlBase* m_pParent = nullptr;
  CControlBase* m_pRoot = nullptr;
  SUiTimer* m_pTimers = nullptr;
};

class CContainer : public CControlBase {
 public:
  CContainer(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC);
  ~CContainer() override;

  using CControlBase::SetBackColor;

  BOOL IsTabStop() override;
  CControlBase* FindById(UINT nId) override;
  CControlBase* HitTest(POINT* pPoint) override;
  BOOL Contains(CControlBase* pElement, BOOL bDeep) override;
  void ResetState() override;
  void SetBackColor(const COLORREF* pColors) override;
  CControlBase* SetFocusChild(CControlBase* pElement) override;
  BOOL AddChild(CControlBase* pElement) override;
  BOOL InsertChild(CControlBase* pElement, CControlBase* pBefore) override;
  BOOL DeleteChild(CControlBase* pElement) override;
  void RunTimers(DWORD dwNow) override;
  void Paint(HDC hDC, const POINT* pOrigin, BOOL bForce, BOOL* pbOut) override;
  LRESULT OnMouseMove(WPARAM wParam, LPARAM lParam) override;
  LRESULT OnMouseLeave(WPARAM wParam, LPARAM lParam) override;
  LRESULT OnMouseWheel(WPARAM wParam, LPARAM lParam) override;
  CControlBase* OnLButtonDown(WPARAM wParam, LPARAM lParam) override;
  CControlBase* OnLButtonUp(WPARAM wParam, LPARAM lParam) override;
  CControlBase* OnClick(WPARAM wParam, LPARAM lParam) override;
  CControlBase* OnLButtonDblClk(WPARAM wParam, LPARAM lParam) override;
  CControlBase* OnRButtonDown(WPARAM wParam, LPARAM lParam) override;
  CControlBase* OnRButtonUp(WPARAM wParam, LPARAM lParam) override;
  CControlBase* OnRClick(WPARAM wParam, LPARAM lParam) override;
  LRESULT OnKillFocus(WPARAM wParam, LPARAM lParam) override;
  LRESULT OnSetFocus(WPARAM wParam, LPARAM lParam) override;
  LRESULT OnChar(WPARAM wChar, LPARAM lKeyFlags) override;

  // ---- virtual operations added by the container (50..55)
  virtual void AddControl(CControlBase* pElement, CControlBase* pBefore);  // 50
  virtual void PaintBackground(HDC hDC, const POINT* pOrigin);             // 51
  virtual void SetBorderWidth(UINT nWidth);                                // 52
  virtual void Resize(int nWidth, int nHeight);                            // 53
  virtual void SetBackColor(COLORREF crColor);                             // 54
  virtual void SetBorderColor(COLORREF crColor);                           // 55

  void SetBackImage(Gdiplus::Image* pImage);
  void DrawBackImage(HDC hDC, const POINT* pOrigin);
  CControlBase* FindTabStop(CControlBase* pFrom, BOOL bForward);
  // Makes the container its own focused child when the focused child is no
  // longer a direct child that is a Tab stop.
  void ValidateFocusChild();
  BOOL IsDirectChild(const CControlBase* pElement) const;

  COLORREF m_crBorder = 0xB4B4B4;
  UINT m_nBorderWidth = 1;
  HBRUSH m_ahStateBrush[4]{};
  HBRUSH m_hBorderBrush = nullptr;
  Gdiplus::Image* m_pBackImage = nullptr;
  UINT m_bDragMovesWindow = 0;
  CControlBase* m_pFocusChild = nullptr;
  CControlBase* m_pHoverChild = nullptr;

 protected:
  // Finds the target of a routed mouse message: the capture element when it
  // lies below (bUseCapture), else the hit; the point is converted.
  CControlBase* RouteTarget(LPARAM lParam, BOOL bUseCapture, LPARAM* plLocal);
  // Forgets focus, hover and capture pointers that refer to pElement or
  // anything below it, before it is deleted.
  void ForgetElement(CControlBase* pElement);
};
