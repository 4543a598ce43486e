// The root layer that ties an element tree to one real top-level window: the
// window's off-screen surface, the refresh that runs the toolkit timers and
// repaints dirty elements, the layered window's fade, the routing of the
// window's input to the active layer, and the delivery of private messages
// to layers and pages.
//
// T is the class that owns the window. It provides
//   LRESULT OnPrivateMessage(UINT nMsg, WPARAM wParam, LPARAM lParam)
// for private messages addressed to id 0, and sends its window messages to
// the handlers below (WM_TIMER 100 to the pump and RefreshLayer, other timer
// ids to OnTimer). Queued private messages from other threads and the task
// worker come from CPrivMsg<T> and CAsyncTask<T> (PrivMsg.h).
#pragma once

#include <zimo/ui/ControlBase.h>
#include <zimo/ui/Layer.h>

#include <windowsx.h>

#include <algorithm>

// Window timers of the dialog layer.
constexpr UINT_PTR UI_TIMER_REFRESH = 100;
// These ids share one number space with the refresh timer on the same window, so they must stay
// different from 100.
constexpr UINT_PTR UI_TIMER_FADE_IN = 101;
constexpr UINT_PTR UI_TIMER_FADE_OUT = 102;
// Refresh period (timer mode 1) and fade step.
constexpr UINT UI_REFRESH_MS = 40;
constexpr UINT UI_FADE_MS = 20;
// Opacity change per tick. From 0 the fade-in runs 40, 80, 120, 160, 200, 240 and then stops at
// 255, which is seven ticks or about 140 ms at UI_FADE_MS.
constexpr int UI_FADE_STEP = 40;

// T must derive from CDialogLayer<T>, because the layer casts itself to T to reach the owner's
// handler without a virtual call. InitUIPaint has to run before painting or fading, and
// UninitUIPaint while the window still exists. In between, RefreshLayer does the drawing and the
// On...Msg handlers pass input to the active layer.
template <class T>
class CDialogLayer : public CLayer {
 public:
  // The root has no parent, id 0 and no size yet; InitUIPaint supplies the size and the device
  // context once a window exists.
  CDialogLayer() : CLayer(nullptr, 0, 0, 0, 0, 0, nullptr) {
    m_nKind = UI_KIND_LAYER;
    m_nBackMode = UI_BACK_TRANSPARENT;
    m_bVisible = 0;
    CContainer::SetBackColor(static_cast<COLORREF>(0xFFFFFF));
  }

  // The children are destroyed first, while the device contexts they were given as reference still
  // exist.
  ~CDialogLayer() override {
    DestroyChildren();
    ReleaseSurface();
  }

  BOOL IsCompositionEnabled() override { return FALSE; }

  LRESULT OnTimer(UINT nTimerId, ULONG_PTR) override {
    // A fade step after its fade ended (a tick already on its way) does
    // nothing: a fade-out closes exactly once.
    if ((nTimerId == UI_TIMER_FADE_IN || nTimerId == UI_TIMER_FADE_OUT) && !m_bFading) {
      StopTimer(static_cast<UINT>(nTimerId));
      return 0;
    }
    if (nTimerId == UI_TIMER_FADE_IN) {
      // The window is shown on the first tick if FadeIn did not show it, while its opacity is
      // still the one from before this step.
      if (m_hWnd != nullptr && !IsWindowVisible(m_hWnd)) {
        ShowWindow(m_hWnd, SW_SHOWDEFAULT);
        SetForegroundWindow(m_hWnd);
      }
      m_nAlpha += UI_FADE_STEP;
      if (m_nAlpha > 254) {
        m_nAlpha = 255;
        StopTimer(UI_TIMER_FADE_IN);
        m_bFading = 0;
      }
    } else if (nTimerId == UI_TIMER_FADE_OUT) {
      m_nAlpha -= UI_FADE_STEP;
      if (m_nAlpha <= 0) {
        StopTimer(UI_TIMER_FADE_OUT);
        if (m_hWnd != nullptr) {
          // Both branches hide the window; the first does so without moving, resizing or
          // activating it.
          if (m_bTimerMode) {
            SetWindowPos(m_hWnd, nullptr, 0, 0, 0, 0, SWP_HIDEWINDOW | SWP_NOMOVE | SWP_NOSIZE);
          } else {
            ShowWindow(m_hWnd, SW_HIDE);
          }
        }
        // The state is settled before the closing message goes out, so a handler that starts a new
        // fade-in from it begins at opacity 0 and is not overwritten afterwards.
        m_nAlpha = 0;
        m_bFading = 0;
        ApplyAlpha();
        SendPrivMsg(0, PRIVMSG_CLOSED, 0, m_nResult);
        return 0;
      }
    } else {
      return 0;
    }
    ApplyAlpha();
    return 0;
  }

  // Routes a private message by id: this layer's own id goes to T, and anything else goes to the
  // child layer that FindLayer picks. An unknown id answers 0, which a caller cannot tell from a
  // handler that answered 0.
  LRESULT DispatchPrivMsg(UINT nTarget, UINT nMsg, WPARAM wParam, LPARAM lParam) override {
    CControlBase* pLayer = FindLayer(nTarget);
    if (pLayer == nullptr) return 0;
    if (pLayer == this) return static_cast<T*>(this)->OnPrivateMessage(nMsg, wParam, lParam);
    // The cast is unchecked, so every direct child of the dialog layer has to be a CLayer.
    auto* pChild = static_cast<CLayer*>(pLayer);
    if (nMsg != PRIVMSG_SHOW) return pChild->OnPageMessage(nTarget, nMsg, wParam, lParam);
    // Focus is taken from the current layer before the page is shown, because GetActiveLayer may
    // name the new layer afterwards. A page that takes no input leaves the focus where it is.
    if (wParam == 1 && pChild->IsPageInteractive(nTarget)) {
      if (CControlBase* pActive = GetActiveLayer()) pActive->SetFocus(FALSE);
    }
    return pChild->ShowPage(nTarget, static_cast<BOOL>(wParam), lParam);
  }

  // Binds the layer to a created window of nWidth x nHeight.
  void InitUIPaint(HINSTANCE hModule, HWND hWnd, int nWidth, int nHeight, UINT bTimerMode, UINT bAppWindow) {
    UiSetModule(hModule);
    m_bTimerMode = bTimerMode;
    m_pOwnerT = static_cast<T*>(this);
    m_pOwner = m_pOwnerT;
    GetWindowRect(hWnd, &m_rcWindow);
    // The window keeps its upper left corner and only changes size; m_rcWindow is then brought in
    // line by hand.
    MoveWindow(hWnd, m_rcWindow.left, m_rcWindow.top, nWidth, nHeight, FALSE);
    m_rcWindow.right = m_rcWindow.left + nWidth;
    m_rcWindow.bottom = m_rcWindow.top + nHeight;
    m_hWindowDC = GetDC(hWnd);
    m_hRefDC = m_hWindowDC;
    m_hMemDC = CreateCompatibleDC(m_hWindowDC);
    m_hBitmap = CreateSurface(nWidth, nHeight);
    // A new memory DC holds only a 1x1 monochrome bitmap, so nothing can be drawn into it until
    // the surface is selected.
    if (m_hBitmap != nullptr) SelectObject(m_hMemDC, m_hBitmap);
    SetBkMode(m_hMemDC, TRANSPARENT);
    m_rc.right = m_rc.left + nWidth;
    m_rc.bottom = m_rc.top + nHeight;
    ReadToolkitOSVersion();
    AttachWindow(hWnd);
    InitSharedFont();
    // The class style belongs to the window class, so the drop shadow applies to all windows of
    // that class.
    SetClassLongW(hWnd, GCL_STYLE, GetClassLongW(hWnd, GCL_STYLE) | CS_DROPSHADOW);
    // The layered style must be in place before SetLayeredWindowAttributes below can succeed.
    LONG lEx = GetWindowLongW(hWnd, GWL_EXSTYLE) | WS_EX_LAYERED;
    lEx |= bAppWindow ? WS_EX_APPWINDOW : WS_EX_TOOLWINDOW;
    SetWindowLongW(hWnd, GWL_EXSTYLE, lEx);
    // A font chosen before this call is kept; the shared font only fills in when no face name was
    // set.
    if (m_lf.lfFaceName[0] == L'\0') m_lf = UiSharedFont();
    CreateFontW();
    // Both contexts get the same font, so text measured on the window DC matches text drawn into
    // the surface.
    SelectObject(m_hWindowDC, m_hFont);
    SelectObject(m_hMemDC, m_hFont);
    // The window starts fully transparent, matching m_nAlpha's initial 0, and stays unseen until a
    // fade-in raises it.
    SetLayeredWindowAttributes(hWnd, 0, 0, LWA_ALPHA);
    // In mode 0 no refresh timer is set, so the owner has to call RefreshLayer regularly itself;
    // toolkit timers, including the fades, advance only there.
    if (m_bTimerMode) ::SetTimer(hWnd, UI_TIMER_REFRESH, UI_REFRESH_MS, nullptr);
  }

  void UninitUIPaint() {
    if (m_bTimerMode && m_hWnd != nullptr) ::KillTimer(m_hWnd, UI_TIMER_REFRESH);
    // A fade tick that is still queued now finds no fade running and does nothing.
    m_bFading = 0;
    ReleaseSurface();
  }

  void Resize(HWND hWnd, int x, int y, int nWidth, int nHeight) {
    MoveWindow(hWnd, x, y, nWidth, nHeight, FALSE);
    m_rcWindow = RECT{x, y, x + nWidth, y + nHeight};
    // The size is held at 1 or more because a zero size would yield a 1x1 monochrome bitmap. If
    // creation fails, the old bitmap stays selected and drawing goes on in the old size.
    HBITMAP hNew = CreateCompatibleBitmap(m_hWindowDC, std::max(nWidth, 1), std::max(nHeight, 1));
    if (hNew != nullptr) {
      // The new bitmap is selected first, since a bitmap cannot be deleted while a device context
      // holds it.
      SelectObject(m_hMemDC, hNew);
      if (m_hBitmap != nullptr) DeleteObject(m_hBitmap);
      m_hBitmap = hNew;
    }
    m_rc.right = m_rc.left + nWidth;
    m_rc.bottom = m_rc.top + nHeight;
    MarkDirty();
  }

  void FadeIn(BOOL bShowNow) {
    if (bShowNow && m_hWnd != nullptr) {
      ShowWindow(m_hWnd, SW_SHOWDEFAULT);
      SetForegroundWindow(m_hWnd);
    }
    // Only the timer is stopped and the opacity is left alone, so a fade-in that interrupts a
    // fade-out at 135 goes on from there to 175.
    StopTimer(UI_TIMER_FADE_OUT);
    m_bFading = 1;
    ApplyAlpha();
    StartTimer(UI_TIMER_FADE_IN);
  }

  void FadeOut(LPARAM lResult) {
    if (m_bFading) {
      StopTimer(UI_TIMER_FADE_IN);
      m_bFading = 0;
    }
    m_bFading = 1;
    // Kept until the last tick, when OnTimer sends it as the lParam of PRIVMSG_CLOSED. A second
    // call during the fade replaces the result.
    m_nResult = lResult;
    StartTimer(UI_TIMER_FADE_OUT);
  }

  LRESULT OnShowDialog(WPARAM wParam, LPARAM lParam) {
    // Any value but 1 closes the dialog, with lParam as its result.
    if (wParam != 1) {
      FadeOut(lParam);
      return 0;
    }
    CControlBase* pActive = GetActiveLayer();
    if (pActive == nullptr) return 0;
    pActive->SetFocus(TRUE);
    POINT pt;
    // A mouse move is made up from the cursor's position, so an element already under the pointer
    // reacts without waiting for real movement. ScreenToClient converts pt in place as part of the
    // condition.
    if (m_hWnd != nullptr && GetCursorPos(&pt) && ScreenToClient(m_hWnd, &pt)) {
      pActive->OnMouseMove(0, MAKELPARAM(static_cast<WORD>(pt.x), static_cast<WORD>(pt.y)));
    }
    return 0;
  }

  // Runs the toolkit timers and, when anything is dirty, repaints the tree
  // into the surface and puts it on the window.
  void RefreshLayer() {
    // Timers run first because they may mark elements dirty, and such changes then appear in this
    // same refresh.
    RunTimers(GetTickCount());
    if (!m_bDirty) return;
    // Cleared before painting, so a mark set while the children paint is kept for the next
    // refresh.
    m_bDirty = 0;
    const POINT ptZero{0, 0};
    BOOL bOut = FALSE;
    for (CControlBase* p = m_pFirstChild; p != nullptr; p = p->m_pNext) {
      // Children paint in list order, so later layers cover earlier ones, in line with
      // GetActiveLayer preferring the last.
      if (p->IsVisible()) p->Paint(m_hMemDC, &ptZero, TRUE, &bOut);
    }
    if (m_hWnd == nullptr) return;
    // Before major version 6 the surface reaches the window through WM_PAINT and OnPaint; from 6
    // on it is copied directly.
    if (UiOSVersion().dwMajorVersion < 6) {
      InvalidateRect(m_hWnd, nullptr, FALSE);
    } else {
      BitBlt(m_hWindowDC, 0, 0, m_rcWindow.right - m_rcWindow.left, m_rcWindow.bottom - m_rcWindow.top, m_hMemDC, 0,
             0, SRCCOPY);
    }
  }

  // Moves the window next to the taskbar, 5 pixels from the work area's
  // corner on the taskbar's side, and repaints.
  void PlaceNearTray() {
    RECT rcWork{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &rcWork, 0);
    const POINT pt = TrayPosition(rcWork, m_rcWindow.right - m_rcWindow.left, m_rcWindow.bottom - m_rcWindow.top);
    const int nWidth = m_rcWindow.right - m_rcWindow.left;
    const int nHeight = m_rcWindow.bottom - m_rcWindow.top;
    if (m_hWnd != nullptr) MoveWindow(m_hWnd, pt.x, pt.y, nWidth, nHeight, TRUE);
    m_rcWindow = RECT{pt.x, pt.y, pt.x + nWidth, pt.y + nHeight};
    RefreshLayer();
  }

  // Where PlaceNearTray puts a window of nWidth x nHeight in that work area.
  static POINT TrayPosition(const RECT& rcWork, int nWidth, int nHeight) {
    // An origin of 0,0 means the taskbar is at the bottom or the right, and the lower right corner
    // suits both. A 300x200 window in a work area of 1920x1040 goes to 1615,835.
    if (rcWork.left == 0 && rcWork.top == 0) return POINT{rcWork.right - nWidth - 5, rcWork.bottom - nHeight - 5};
    // The taskbar is on the left: with a work area starting at x = 60 the window's left edge is at
    // 65. This test comes before the one for the top, so it wins when both edges are offset.
    if (rcWork.left > 0) return POINT{rcWork.left + 5, rcWork.bottom - nHeight - 5};
    if (rcWork.top > 0) return POINT{rcWork.right - nWidth - 5, rcWork.top + 5};
    return POINT{0, 0};
  }

  // The last visible child layer whose first page takes input and none of
  // whose pages is hiding.
  CControlBase* GetActiveLayer() {
    CControlBase* pActive = nullptr;
    for (CControlBase* p = m_pFirstChild; p != nullptr; p = p->m_pNext) {
      if (!p->IsVisible()) continue;
      CControlBase* pFirst = p->m_pFirstChild;
      // Only the first child decides whether the layer takes input. The kind is tested before the
      // cast to CPage, so a layer that starts with another element is skipped.
      if (pFirst == nullptr || pFirst->m_nKind != UI_KIND_PAGE || !static_cast<CPage*>(pFirst)->m_bInteractive) {
        continue;
      }
      // One hiding page anywhere in the layer is enough to rule it out, so input falls to a layer
      // below while the effect runs.
      bool bHiding = false;
      for (CControlBase* q = p->m_pFirstChild; q != nullptr; q = q->m_pNext) {
        if (q->m_nKind == UI_KIND_PAGE && static_cast<CPage*>(q)->m_nPhase == UI_PHASE_HIDING) bHiding = true;
      }
      if (!bHiding) pActive = p;
    }
    return pActive;
  }

  // ---- window-message handlers
  LRESULT OnPaint(WPARAM, LPARAM) {
    PAINTSTRUCT ps;
    HDC hDC = BeginPaint(m_hWnd, &ps);
    const RECT& r = ps.rcPaint;
    BitBlt(hDC, r.left, r.top, r.right - r.left, r.bottom - r.top, m_hMemDC, r.left, r.top, SRCCOPY);
    EndPaint(m_hWnd, &ps);
    return 0;
  }

  LRESULT OnMouseMoveMsg(WPARAM wParam, LPARAM lParam) {
    CControlBase* pActive = GetActiveLayer();
    if (pActive == nullptr) return 0;
    // Windows reports a mouse leave once per request, so tracking is requested again on the first
    // move after each leave. If the request fails, the flag stays 0 and the next move tries again.
    if (!m_bTracking) {
      TRACKMOUSEEVENT tme{sizeof(tme), TME_LEAVE, m_hWnd, 0};
      if (TrackMouseEvent(&tme)) m_bTracking = 1;
      SetCursorShape(IDC_ARROW);
    }
    return pActive->OnMouseMove(wParam, lParam);
  }

  LRESULT OnMouseLeaveMsg(WPARAM wParam, LPARAM lParam) {
    m_bTracking = 0;
    CControlBase* pActive = GetActiveLayer();
    return pActive != nullptr ? pActive->OnMouseLeave(wParam, lParam) : 0;
  }

  LRESULT OnLButtonDownMsg(WPARAM wParam, LPARAM lParam) {
    CControlBase* pActive = GetActiveLayer();
    if (pActive != nullptr) m_pLeftPress = pActive->OnLButtonDown(wParam, lParam);
    return 0;
  }

  LRESULT OnLButtonUpMsg(WPARAM wParam, LPARAM lParam) {
    CControlBase* pActive = GetActiveLayer();
    if (pActive == nullptr) return 0;
    CControlBase* pUp = pActive->OnLButtonUp(wParam, lParam);
    // A click needs press and release on the same element; pressing one button and releasing over
    // another does nothing. The stored pointer is only compared, never followed.
    if (pUp != nullptr && pUp == m_pLeftPress) pActive->OnClick(wParam, lParam);
    m_pLeftPress = nullptr;
    return 0;
  }

  LRESULT OnLButtonDblClkMsg(WPARAM wParam, LPARAM lParam) {
    CControlBase* pActive = GetActiveLayer();
    if (pActive != nullptr) pActive->OnLButtonDblClk(wParam, lParam);
    return 0;
  }

  LRESULT OnRButtonDownMsg(WPARAM wParam, LPARAM lParam) {
    CControlBase* pActive = GetActiveLayer();
    if (pActive != nullptr) m_pRightPress = pActive->OnRButtonDown(wParam, lParam);
    return 0;
  }

  LRESULT OnRButtonUpMsg(WPARAM wParam, LPARAM lParam) {
    CControlBase* pActive = GetActiveLayer();
    if (pActive == nullptr) return 0;
    CControlBase* pUp = pActive->OnRButtonUp(wParam, lParam);
    if (pUp != nullptr && pUp == m_pRightPress) pActive->OnRClick(wParam, lParam);
    m_pRightPress = nullptr;
    return 0;
  }

  LRESULT OnMouseWheelMsg(WPARAM wParam, LPARAM lParam) {
    CControlBase* pActive = GetActiveLayer();
    if (pActive == nullptr) return 0;
    // Wheel messages carry screen coordinates, unlike the other mouse messages, hence the
    // conversion. The GET_X and GET_Y macros keep the sign, which matters on a monitor left of or
    // above the primary one.
    POINT pt{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    if (m_hWnd != nullptr) ScreenToClient(m_hWnd, &pt);
    return pActive->OnMouseWheel(wParam, MAKELPARAM(static_cast<WORD>(pt.x), static_cast<WORD>(pt.y)));
  }

  LRESULT OnKillFocusMsg(WPARAM wParam, LPARAM lParam) {
    CControlBase* pActive = GetActiveLayer();
    return pActive != nullptr ? pActive->OnKillFocus(wParam, lParam) : 0;
  }

  LRESULT OnCharMsg(WPARAM wParam, LPARAM lParam) {
    CControlBase* pActive = GetActiveLayer();
    return pActive != nullptr ? pActive->OnChar(wParam, lParam) : 0;
  }

  HDC MemoryDC() const { return m_hMemDC; }
  int Alpha() const { return m_nAlpha; }

  T* m_pOwnerT = nullptr;
  HDC m_hWindowDC = nullptr;
  CControlBase* m_pLeftPress = nullptr;
  CControlBase* m_pRightPress = nullptr;
  HDC m_hMemDC = nullptr;
  HBITMAP m_hBitmap = nullptr;
  RECT m_rcWindow{};
  UINT m_bTimerMode = 0;
  UINT m_bTracking = 0;
  UINT m_bFading = 0;
  int m_nAlpha = 0;
  LPARAM m_nResult = 0;

 private:
  HBITMAP CreateSurface(int nWidth, int nHeight) {
    BITMAPINFO bmi{};
    bmi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bmi.bmiHeader.biWidth = std::max(nWidth, 1);
    // A negative height makes the bitmap top-down, with its first row at the top.
    bmi.bmiHeader.biHeight = -std::max(nHeight, 1);
    bmi.bmiHeader.biPlanes = 1;
    bmi.bmiHeader.biBitCount = 32;
    bmi.bmiHeader.biCompression = BI_RGB;
    void* pvBits = nullptr;
    return CreateDIBSection(m_hWindowDC, &bmi, DIB_RGB_COLORS, &pvBits, nullptr, 0);
  }

  // The memory DC goes first because it still holds the bitmap. Handles are set to null
  // afterwards, so the destructor can call this again after UninitUIPaint. The window DC can be
  // given back only while m_hWnd is set.
  void ReleaseSurface() {
    if (m_hMemDC != nullptr) DeleteDC(m_hMemDC);
    if (m_hBitmap != nullptr) DeleteObject(m_hBitmap);
    if (m_hWindowDC != nullptr && m_hWnd != nullptr) ReleaseDC(m_hWnd, m_hWindowDC);
    m_hMemDC = nullptr;
    m_hBitmap = nullptr;
    m_hWindowDC = nullptr;
  }

  // The cast to BYTE loses nothing, because OnTimer clamps the value to 0..255 before each call.
  void ApplyAlpha() {
    if (m_hWnd != nullptr) SetLayeredWindowAttributes(m_hWnd, 0, static_cast<BYTE>(m_nAlpha), LWA_ALPHA);
  }

  // Timer mode uses real window timers; otherwise the toolkit's own timers are used, which
  // RefreshLayer drives. StopTimer has to make the same choice, so m_bTimerMode must not change
  // during a fade.
  void StartTimer(UINT nId) {
    if (m_bTimerMode) {
      if (m_hWnd != nullptr) ::SetTimer(m_hWnd, nId, UI_FADE_MS, nullptr);
    } else {
      CControlBase::SetTimer(nId, UI_FADE_MS, TRUE, 0);
    }
  }

  void StopTimer(UINT nId) {
    if (m_bTimerMode) {
      if (m_hWnd != nullptr) ::KillTimer(m_hWnd, nId);
    } else {
      CControlBase::KillTimer(nId);
    }
  }
};
