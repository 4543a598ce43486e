// Static text, push buttons and the masked single-line edit.
#include <zimo/ui/Controls.h>

#include <zimo/CSPTrace.h>
#include <zimo/CSPUtil.h>

#include <objidl.h>
#include <gdiplus.h>
#include <imm.h>

#include <algorithm>
#include <cwchar>
#include <new>
#include <vector>

#include "EmbeddedImages.h"

namespace {

// The casts to short keep the sign of each half. With a second monitor on the left, a low word of
// 0xFFF6 has to become -10, not 65526.
POINT UnpackPoint(LPARAM lParam) {
  return POINT{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
}

// Controls paint either at their own position or shifted by pOrigin; a null pOrigin means no
// shift. A copy is moved, so the stored rectangle of the control stays as it is.
RECT Moved(const RECT& rc, const POINT* pOrigin) {
  RECT r = rc;
  if (pOrigin != nullptr) OffsetRect(&r, pOrigin->x, pOrigin->y);
  return r;
}

void WipeUnits(wchar_t* p, size_t n) {
  // SecureZeroMemory is used because a plain memset just before a free may be optimised away. The
  // count is in wide characters, so it is scaled to bytes here.
  if (p != nullptr && n != 0) SecureZeroMemory(p, n * sizeof(wchar_t));
}

// A plain wide buffer that is wiped before it is freed.
class CWipedText {
 public:
  // All units start at zero, so a caller that asks for one unit more than it fills gets the
  // terminator without writing it.
  explicit CWipedText(size_t nUnits) : m_v(nUnits, L'\0') {}
  ~CWipedText() { WipeUnits(m_v.data(), m_v.size()); }
  // Copying is ruled out so that the content lives in one buffer, which the destructor wipes.
  CWipedText(const CWipedText&) = delete;
  CWipedText& operator=(const CWipedText&) = delete;
  wchar_t* data() { return m_v.data(); }
  size_t size() const { return m_v.size(); }

 private:
  std::vector<wchar_t> m_v;
};

std::wstring LoadToolkitString(UINT nStringId, UINT cchBuffer) {
  // LoadStringW treats a buffer size of 0 as a request for a pointer to the resource itself, so
  // that size must not reach it.
  if (cchBuffer == 0) return {};
  std::vector<wchar_t> buf(cchBuffer, L'\0');
  const int n = LoadStringW(UiGetModule(), nStringId, buf.data(), static_cast<int>(cchBuffer));
  // A string that cannot be loaded gives n = 0 and so an empty result. A string longer than
  // cchBuffer - 1 characters arrives cut off.
  return std::wstring(buf.data(), n > 0 ? static_cast<size_t>(n) : 0);
}

void DrawImagePart(HDC hDC, Gdiplus::Image* pImage, int x, int y, int sx, int sy, int w, int h) {
  if (pImage == nullptr || w <= 0 || h <= 0) return;
  Gdiplus::Graphics g(hDC);
  // The source size equals the target size, so the picture part is copied without scaling; sx and
  // sy select the frame within a strip.
  g.DrawImage(pImage, Gdiplus::Rect(x, y, w, h), sx, sy, w, h, Gdiplus::UnitPixel);
}

}  // namespace

// ====================================================================== static

CStaticCtrl::CStaticCtrl(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC)
    : CControlBase(pParent, UI_KIND_STATIC, nId, x, y, nWidth, nHeight, hRefDC), m_nMaxWidth(nWidth) {
  // Assigned directly, without SetBackMode: a transparent static needs no brush, so there is
  // nothing to create or delete yet.
  m_nBackMode = UI_BACK_TRANSPARENT;
}

CStaticCtrl::~CStaticCtrl() {
  if (m_hOpaqueBrush != nullptr) DeleteObject(m_hOpaqueBrush);
}

void CStaticCtrl::SetBackMode(UINT nMode) {
  CControlBase::SetBackMode(nMode);
  // The brush exists only while the mode is opaque. Going transparent drops it together with its
  // colour, so a later switch to opaque starts from white unless SetBackColor is called again.
  if (nMode == UI_BACK_TRANSPARENT && m_hOpaqueBrush != nullptr) {
    DeleteObject(m_hOpaqueBrush);
    m_hOpaqueBrush = nullptr;
  } else if (nMode == UI_BACK_OPAQUE && m_hOpaqueBrush == nullptr) {
    m_hOpaqueBrush = CreateSolidBrush(0xFFFFFF);
  }
}

// Reporting no hit for every point keeps a static from becoming the target of mouse input;
// whatever lies beneath it can be found instead.
CControlBase* CStaticCtrl::HitTest(POINT*) { return nullptr; }

void CStaticCtrl::SetText(LPCWSTR pszText) {
  if (pszText == nullptr) return;
  m_strText = pszText;
  // Measuring comes before the repaint mark because it changes the right and bottom edges of the
  // control.
  if (m_bAutoSize) MeasureText();
  MarkDirty();
}

void CStaticCtrl::SetTextById(UINT nStringId) { SetText(LoadToolkitString(nStringId, 256).c_str()); }

UINT CStaticCtrl::GetText(LPWSTR pszBuffer, UINT cchBuffer) {
  const UINT n = static_cast<UINT>(m_strText.size());
  // The copy is all or nothing. A text of 5 characters needs a buffer of at least 6; with a
  // smaller one the buffer stays untouched and only the length 5 is returned, so callers can ask
  // for the size first.
  if (pszBuffer != nullptr && cchBuffer > n) wmemcpy(pszBuffer, m_strText.c_str(), n + 1);
  return n;
}

void CStaticCtrl::SetTextColor(COLORREF crColor) {
  COLORREF cr[4];
  StateColors(cr, crColor, crColor, crColor, 0x838383);
  CControlBase::SetTextColor(cr);
}

void CStaticCtrl::SetBackColor(COLORREF crColor) {
  COLORREF cr[4];
  StateColors(cr, crColor, crColor, crColor, 0xC8C8C8);
  CControlBase::SetBackColor(cr);
  // The old brush has to go before its handle is overwritten, or the GDI object would leak. The
  // mode is then set directly, since SetBackMode would find a brush present and change nothing
  // more.
  if (m_hOpaqueBrush != nullptr) DeleteObject(m_hOpaqueBrush);
  m_hOpaqueBrush = CreateSolidBrush(crColor);
  m_nBackMode = UI_BACK_OPAQUE;
  MarkDirty();
}

void CStaticCtrl::SetMultiLine() {
  // DT_VCENTER works only together with DT_SINGLELINE, so both are removed before word wrapping is
  // switched on.
  m_nFormat = (m_nFormat & ~static_cast<UINT>(DT_SINGLELINE | DT_VCENTER)) | DT_WORDBREAK;
  MarkDirty();
}
void CStaticCtrl::SetCenter() { AddStyle(DT_CENTER); }
void CStaticCtrl::SetRight() { AddStyle(DT_RIGHT); }
void CStaticCtrl::SetPathEllipsis() { AddStyle(DT_PATH_ELLIPSIS); }
void CStaticCtrl::SetWordEllipsis() { AddStyle(DT_WORD_ELLIPSIS); }
void CStaticCtrl::SetAutoSize(BOOL bAutoSize) { m_bAutoSize = bAutoSize ? 1 : 0; }

void CStaticCtrl::SetImage(Gdiplus::Image* pImage) {
  // Only the pointer is kept and the destructor does not delete it, so the caller must keep the
  // image alive for as long as the control may paint it.
  m_pImage = pImage;
  m_rcImage = pImage != nullptr ? RECT{0, 0, static_cast<LONG>(pImage->GetWidth()), static_cast<LONG>(pImage->GetHeight())}
                                : RECT{};
  MarkDirty();
}

void CStaticCtrl::PlayImage(UINT nInterval, BOOL bLoop, BOOL bRestart) {
  // Timer 1 drives the animation. It is stopped first so that an interval of 0 simply halts
  // playback at the current frame.
  KillTimer(1);
  m_bLoop = bLoop ? 1 : 0;
  if (bRestart) m_nFrame = 0;
  if (nInterval > 0) SetTimer(1, nInterval, TRUE, 0);
  MarkDirty();
}

LRESULT CStaticCtrl::OnTimer(UINT nTimerId, ULONG_PTR) {
  if (nTimerId != 1) return 0;
  // The image is read as a horizontal strip whose frames are as wide as the control: 400 pixels in
  // a control 100 wide make 4 frames. No image or no width gives 0 and stops the timer.
  const int nFrames = m_pImage != nullptr && Width() > 0 ? static_cast<int>(m_pImage->GetWidth()) / Width() : 0;
  if (nFrames <= 0) {
    KillTimer(1);
    return 0;
  }
  ++m_nFrame;
  // Without looping, playback rests on the last frame: with 4 frames it stops once the index
  // reaches 3. With looping the index goes 0, 1, 2, 3 and back to 0.
  if (!m_bLoop && m_nFrame >= nFrames - 1) {
    m_nFrame = nFrames - 1;
    KillTimer(1);
  } else {
    m_nFrame %= nFrames;
  }
  MarkDirty();
  return 0;
}

bool CStaticCtrl::UseWrapEmulation(UINT nFormat) {
  // Major version 6 is Windows Vista. On older systems wrapped text goes through WrapText, for
  // measuring and painting alike, so that both agree on the line breaks.
  return (nFormat & DT_WORDBREAK) != 0 && UiOSVersion().dwMajorVersion < 6;
}

RECT CStaticCtrl::WrapText(HDC hDC, LPCWSTR pszText, const RECT& rcBox, UINT nFormat, bool bCalc, double dLineGap) {
  const int nWidth = std::max(1L, rcBox.right - rcBox.left);
  const size_t nTotal = wcslen(pszText);
  size_t nPos = 0;
  int nTop = rcBox.top;
  int nWidest = 0;
  int nLastBottom = rcBox.top;
  auto isBreak = [](wchar_t c) { return c == L'\t' || c == L'\n' || c == L'\r'; };
  while (nPos < nTotal) {
    const int nRest = static_cast<int>(nTotal - nPos);
    int nFit = 0;
    SIZE size{};
    GetTextExtentExPointW(hDC, pszText + nPos, nRest, nWidth, &nFit, nullptr, &size);
    // At least one character is taken per line, even if the box is narrower than it. Without this
    // lower bound nPos would not advance and the loop would never end.
    nFit = std::clamp(nFit, 1, nRest);
    int nLine = nFit;
    // A tab, line feed or carriage return within the fitting part ends the line early; it is
    // counted in nLine so that it is consumed.
    for (int i = 0; i < nFit; ++i) {
      if (isBreak(pszText[nPos + i])) {
        nLine = i + 1;
        break;
      }
    }
    // Backing up is needed only when the cut would fall between two ASCII characters. If either
    // side is 128 or above, as in Chinese text, the line may end right there.
    if (nLine == nFit && nPos + nLine < nTotal && pszText[nPos + nLine - 1] < 128 && pszText[nPos + nLine] < 128) {
      // Looks back for the last space, break or non-ASCII character. For "hello world" with 8
      // characters fitting, it passes "w" and stops after the space, so the line becomes "hello "
      // with nLine = 6. If none is found, the word is cut where it stops fitting.
      for (int i = nLine - 1; i > 0; --i) {
        const wchar_t c = pszText[nPos + i - 1];
        if (c == L' ' || isBreak(c) || c >= 128) {
          nLine = i;
          break;
        }
      }
    }
    // Trailing break characters are consumed but not drawn. Spaces stay and count towards the
    // width.
    int nDrawn = nLine;
    while (nDrawn > 0 && isBreak(pszText[nPos + nDrawn - 1])) --nDrawn;
    SIZE lineSize{};
    GetTextExtentPoint32W(hDC, pszText + nPos, std::max(nDrawn, 0), &lineSize);
    const int nLineHeight = size.cy > 0 ? size.cy : lineSize.cy;
    nWidest = std::max(nWidest, static_cast<int>(lineSize.cx));
    if (!bCalc) {
      // The last line is clipped to the bottom of the box, and lines that start below it are
      // skipped while the layout still runs to the end.
      RECT rcLine{rcBox.left, nTop, rcBox.right, std::min(static_cast<LONG>(nTop + nLineHeight), rcBox.bottom)};
      if (rcLine.bottom > rcLine.top) ::DrawTextW(hDC, pszText + nPos, nDrawn, &rcLine, nFormat & ~static_cast<UINT>(DT_WORDBREAK));
    }
    // The bottom is taken before the line gap is added, so the returned height has no empty strip
    // under the last line.
    nLastBottom = nTop + nLineHeight;
    nPos += nLine;
    while (nPos < nTotal && isBreak(pszText[nPos])) ++nPos;
    nTop += static_cast<int>(nLineHeight * (1.0 + dLineGap));
  }
  return RECT{rcBox.left, rcBox.top, rcBox.left + nWidest, nLastBottom};
}

// Fits the control to its text using the reference DC; top and left stay fixed while right and
// bottom move. Without a reference DC the size is left alone.
void CStaticCtrl::MeasureText() {
  if (m_hRefDC == nullptr) return;
  HGDIOBJ hOld = SelectObject(m_hRefDC, m_hFont);
  if (UseWrapEmulation(m_nFormat)) {
    // The width limit is the one given at construction, not the current width. Otherwise a short
    // text would shrink the control and every later, longer text would wrap at that smaller width.
    const RECT rcBox{m_rc.left, m_rc.top, m_rc.left + m_nMaxWidth, m_rc.bottom};
    const RECT r = WrapText(m_hRefDC, m_strText.c_str(), rcBox, m_nFormat, true, 0.4);
    m_rc.right = r.right;
    m_rc.bottom = r.bottom;
  } else {
    RECT r{m_rc.left, m_rc.top, m_rc.left + m_nMaxWidth, m_rc.bottom};
    ::DrawTextW(m_hRefDC, m_strText.c_str(), -1, &r, m_nFormat | DT_CALCRECT);
    // DT_CALCRECT widens the rectangle when a single word or an unwrapped line is too long, so the
    // result is capped at the maximum width.
    m_rc.right = std::min(r.right, static_cast<LONG>(m_rc.left + m_nMaxWidth));
    m_rc.bottom = r.bottom;
  }
  SelectObject(m_hRefDC, hOld);
}

// Measures any text with the font of this control without changing the control. The current width
// is the wrapping limit, and the result starts at 0,0, so its right and bottom are the width and
// height.
void CStaticCtrl::CalcTextRect(LPCWSTR pszText, UINT nFormat, RECT* pRect) {
  if (pszText == nullptr || pRect == nullptr || m_hRefDC == nullptr) return;
  HGDIOBJ hOld = SelectObject(m_hRefDC, m_hFont);
  RECT r{0, 0, Width(), Height()};
  if ((nFormat & DT_SINGLELINE) == 0 && UseWrapEmulation(nFormat)) {
    r = WrapText(m_hRefDC, pszText, r, nFormat, true, 0.4);
  } else {
    ::DrawTextW(m_hRefDC, pszText, -1, &r, nFormat | DT_CALCRECT);
  }
  *pRect = r;
  SelectObject(m_hRefDC, hOld);
}

void CStaticCtrl::Paint(HDC hDC, const POINT* pOrigin, BOOL bForce, BOOL* pbOut) {
  // An unforced call paints only when something changed. A hidden control returns before the dirty
  // flag is cleared, so the pending repaint survives until it is shown.
  if (!(bForce || m_bDirty) || !IsVisible()) return;
  if (pbOut != nullptr) *pbOut = TRUE;
  const RECT r = Moved(m_rc, pOrigin);
  // Background, image and text are painted in this order, so the text ends up on top.
  if (m_nBackMode == UI_BACK_OPAQUE && m_hOpaqueBrush != nullptr) FillRect(hDC, &r, m_hOpaqueBrush);
  if (m_pImage != nullptr) {
    const int sw = m_rcImage.right - m_rcImage.left;
    const int sh = m_rcImage.bottom - m_rcImage.top;
    DrawImagePart(hDC, m_pImage, r.left + m_rcImage.left, r.top + m_rcImage.top,
                  m_nFrame * m_rcImage.right + m_rcImage.left, 0, sw, sh);
  }
  if (!m_strText.empty()) {
    HGDIOBJ hOld = SelectObject(hDC, m_hFont);
    ::SetTextColor(hDC, m_crText[0]);
    const int nOldMode = SetBkMode(hDC, TRANSPARENT);
    if (UseWrapEmulation(m_nFormat)) {
      WrapText(hDC, m_strText.c_str(), r, m_nFormat, false, 0.4);
    } else {
      RECT rText = r;
      ::DrawTextW(hDC, m_strText.c_str(), -1, &rText, m_nFormat);
    }
    // The DC belongs to the caller, so its background mode and font are put back; the font must
    // not stay selected in it.
    SetBkMode(hDC, nOldMode);
    SelectObject(hDC, hOld);
  }
  m_bDirty = 0;
}

// ====================================================================== button

CButtonCtrl::CButtonCtrl(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC)
    : CControlBase(pParent, UI_KIND_BUTTON, nId, x, y, nWidth, nHeight, hRefDC) {
  COLORREF cr[4];
  StateColors(cr, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF);
  CControlBase::SetTextColor(cr);
  // COLORREF holds blue in the high byte and red in the low one: 0xCE842B is red 0x2B, green 0x84,
  // blue 0xCE, a mid blue.
  StateColors(cr, 0xCE842B, 0xE1A24F, 0xB46E1E, 0xC8C8C8);
  CButtonCtrl::SetBackColor(cr);
  StateColors(cr, 0xFFFFFF, 0xF5F5F5, 0xE6E6E6, 0xFFFFFF);
  SetEmptyBrush(cr);
}

// Handles are set to null after deletion, so calling this again, from SetBackColor or the
// destructor, deletes nothing twice.
void CButtonCtrl::DeleteStateObjects() {
  for (int i = 0; i < 4; ++i) {
    if (m_ahFramePen[i] != nullptr) DeleteObject(m_ahFramePen[i]);
    if (m_ahStateBrush[i] != nullptr) DeleteObject(m_ahStateBrush[i]);
    m_ahFramePen[i] = nullptr;
    m_ahStateBrush[i] = nullptr;
  }
}

CButtonCtrl::~CButtonCtrl() {
  DeleteStateObjects();
  for (HBRUSH h : m_ahHollowBrush) {
    if (h != nullptr) DeleteObject(h);
  }
}

void CButtonCtrl::SetBackColor(const COLORREF* pColors) {
  CControlBase::SetBackColor(pColors);
  DeleteStateObjects();
  for (int i = 0; i < 4; ++i) {
    // Pens and brushes are built from the colours stored in the base class, not from pColors, so
    // they match what Paint reads from m_crBack for hollow captions.
    m_ahFramePen[i] = CreatePen(PS_SOLID, 1, m_crBack[i]);
    m_ahStateBrush[i] = CreateSolidBrush(m_crBack[i]);
  }
}

void CButtonCtrl::ResetState() {
  // A disabled button stays disabled; only hover and pressed fall back to normal.
  if (m_nState != UI_STATE_NORMAL && m_nState != UI_STATE_DISABLED) SetState(UI_STATE_NORMAL);
  MarkDirty();
}

BOOL CButtonCtrl::IsTabStop() { return IsVisible() && m_bEnabled; }

void CButtonCtrl::SetText(LPCWSTR pszText) {
  if (pszText == nullptr) return;
  m_strCaption = pszText;
  MarkDirty();
}

void CButtonCtrl::SetTextById(UINT nStringId, UINT cchBuffer) { SetText(LoadToolkitString(nStringId, cchBuffer).c_str()); }

void CButtonCtrl::SetEmptyBrush(const COLORREF* pColors) {
  if (pColors == nullptr) return;
  for (int i = 0; i < 4; ++i) {
    if (m_ahHollowBrush[i] != nullptr) DeleteObject(m_ahHollowBrush[i]);
    m_ahHollowBrush[i] = CreateSolidBrush(pColors[i]);
  }
  MarkDirty();
}

void CButtonCtrl::SetEmptyStyle(UINT nStyle) {
  if (nStyle == m_nHollowStyle) return;
  m_nHollowStyle = nStyle;
  MarkDirty();
}

// Selects the picture part for the first frame; the others follow to its right at the same width.
// The image is not owned, so it must outlive its use here.
void CButtonCtrl::SetImage(Gdiplus::Image* pImage, const RECT& rcSource, BOOL bBackground) {
  m_bAnimated = 0;
  m_pImage = pImage;
  m_rcImage = rcSource;
  m_bBackground = bBackground ? 1 : 0;
  const int nFrameWidth = rcSource.right - rcSource.left;
  // Up to four frames count as one picture per state, chosen by the state index. A strip wider
  // than four frames is an animation: with frames 20 wide, 80 pixels is static and 200 pixels is
  // animated.
  if (pImage != nullptr && nFrameWidth > 0 && 4 * nFrameWidth < static_cast<int>(pImage->GetWidth())) {
    m_bAnimated = 1;
    m_nFrame = 0;
  }
  MarkDirty();
}

// Gives the frame at which the animation for a state comes to rest. For a strip of 10 frames that
// is 4 for hover and 8 for pressed; every other state rests at 0.
int CButtonCtrl::TargetFrame(UINT nState) const {
  const int nFrameWidth = m_rcImage.right - m_rcImage.left;
  if (m_pImage == nullptr || nFrameWidth <= 0) return 0;
  const int n = static_cast<int>(m_pImage->GetWidth()) / nFrameWidth;
  if (nState == UI_STATE_HOVER) return (n - 2) / 2;
  if (nState == UI_STATE_PRESSED) return (n & ~1) - 2;
  return 0;
}

void CButtonCtrl::SetState(UINT nState) {
  // The timer must be set up while the new state is compared with the frame currently shown.
  // Frames ahead of it use the step-up interval, frames behind it the step-down interval.
  if (nState != m_nState && m_bAnimated) {
    KillTimer(1);
    SetTimer(1, m_nFrame < TargetFrame(nState) ? m_nStepUp : m_nStepDown, TRUE, 0);
  }
  m_nState = nState;
  MarkDirty();
}

LRESULT CButtonCtrl::OnTimer(UINT nTimerId, ULONG_PTR) {
  if (nTimerId != 1) return 0;
  const int nTarget = TargetFrame(m_nState);
  // One frame per tick towards the target, from wherever the animation stands. A state change
  // halfway, such as hover to normal at frame 3, therefore runs back 3, 2, 1, 0 without a jump.
  if (m_nFrame < nTarget) ++m_nFrame;
  else if (m_nFrame > nTarget) --m_nFrame;
  if (m_nFrame == nTarget) KillTimer(1);
  MarkDirty();
  return 0;
}

void CButtonCtrl::Paint(HDC hDC, const POINT* pOrigin, BOOL bForce, BOOL* pbOut) {
  if (!(bForce || m_bDirty) || !IsVisible()) return;
  if (pbOut != nullptr) *pbOut = TRUE;
  const RECT r = Moved(m_rc, pOrigin);
  // The state indexes arrays of four, so larger values are held at 3.
  const UINT s = std::min(m_nState, 3u);
  const bool bHollow = IsHollow();
  if (m_bBackground) {
    if (bHollow) {
      FillRect(hDC, &r, m_ahHollowBrush[0]);
      HGDIOBJ hOld = SelectObject(hDC, m_ahFramePen[s]);
      MoveToEx(hDC, r.left, r.top, nullptr);
      // LineTo leaves out its end pixel, and the rectangle excludes right and bottom, so the edges
      // run at right - 1 and bottom - 1. Closing the path at the start point leaves no corner
      // open.
      LineTo(hDC, r.right - 1, r.top);
      LineTo(hDC, r.right - 1, r.bottom - 1);
      LineTo(hDC, r.left, r.bottom - 1);
      LineTo(hDC, r.left, r.top);
      SelectObject(hDC, hOld);
    } else {
      FillRect(hDC, &r, m_ahStateBrush[s]);
    }
  }
  if (m_pImage != nullptr) {
    const int sw = m_rcImage.right - m_rcImage.left;
    const int sh = m_rcImage.bottom - m_rcImage.top;
    const int nFrame = m_bAnimated ? m_nFrame : static_cast<int>(s);
    DrawImagePart(hDC, m_pImage, r.left + m_rcImage.left, r.top + m_rcImage.top, nFrame * sw, 0, sw, sh);
  }
  if (!m_strCaption.empty()) {
    RECT rText = r;
    // An offset of -1 means none is set, and the caption then uses the full button area on that
    // axis.
    if (m_nCaptionX != -1) rText.left += m_nCaptionX;
    if (m_nCaptionY != -1) rText.top += m_nCaptionY;
    HGDIOBJ hOld = SelectObject(hDC, m_hFont);
    ::SetTextColor(hDC, bHollow ? m_crBack[s] : m_crText[s]);
    const int nOldMode = SetBkMode(hDC, TRANSPARENT);
    ::DrawTextW(hDC, m_strCaption.c_str(), -1, &rText, m_nFormat);
    SetBkMode(hDC, nOldMode);
    SelectObject(hDC, hOld);
  }
  m_bDirty = 0;
}

LRESULT CButtonCtrl::OnMouseEnter(WPARAM, LPARAM) {
  if (!m_bEnabled) return 0;
  SetState(UI_STATE_HOVER);
  SetCursorShape(m_bHandCursor ? IDC_HAND : IDC_ARROW);
  return 0;
}

LRESULT CButtonCtrl::OnMouseLeave(WPARAM, LPARAM) {
  if (!m_bEnabled) return 0;
  SetState(UI_STATE_NORMAL);
  SetCursorShape(IDC_ARROW);
  return 0;
}

LRESULT CButtonCtrl::OnMouseWheel(WPARAM wParam, LPARAM lParam) {
  CControlBase* pHost = GetScrollHost();
  // The wheel is passed on only to a scroll host that is not the page itself; otherwise -1 is
  // returned.
  if (pHost == nullptr || GetPage() == pHost) return -1;
  return pHost->OnMouseWheel(wParam, lParam);
}

CControlBase* CButtonCtrl::OnLButtonDown(WPARAM, LPARAM) {
  if (!m_bEnabled) return nullptr;
  SetState(UI_STATE_PRESSED);
  return this;
}

CControlBase* CButtonCtrl::OnLButtonUp(WPARAM, LPARAM) {
  if (!m_bEnabled) return nullptr;
  // Release leads to hover rather than normal, since the pointer has not left yet; OnMouseLeave
  // makes the step to normal.
  SetState(UI_STATE_HOVER);
  return this;
}

CControlBase* CButtonCtrl::OnRButtonDown(WPARAM, LPARAM) { return m_bEnabled ? this : nullptr; }
CControlBase* CButtonCtrl::OnRButtonUp(WPARAM, LPARAM) { return m_bEnabled ? this : nullptr; }
CControlBase* CButtonCtrl::OnLButtonDblClk(WPARAM, LPARAM) { return m_bEnabled ? this : nullptr; }
CControlBase* CButtonCtrl::OnRClick(WPARAM, LPARAM) { return m_bEnabled ? this : nullptr; }

CControlBase* CButtonCtrl::OnClick(WPARAM, LPARAM) {
  if (!m_bEnabled) return nullptr;
  // The page receives the user data pointer of the button as the message parameter, not the button
  // itself as the edit does.
  NotifyPage(UI_BN_CLICKED, reinterpret_cast<LPARAM>(m_pUserData));
  return this;
}

LRESULT CButtonCtrl::OnKillFocus(WPARAM, LPARAM) {
  // Losing focus also ends a hover or pressed look, while a disabled button keeps its state.
  if (m_nState != UI_STATE_DISABLED) SetState(UI_STATE_NORMAL);
  if (m_bHandCursor) SetCursorShape(IDC_ARROW);
  return 0;
}

// ====================================================================== edit

CEditPlainText::~CEditPlainText() {
  if (m_pszText != nullptr) {
    // The terminator is included in the wipe. The object owns the array, which must come from
    // new[], as it does in GetRawText.
    WipeUnits(m_pszText, m_nLength + 1);
    delete[] m_pszText;
  }
}

CEditCtrl::CEditCtrl(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC)
    : CControlBase(pParent, UI_KIND_EDIT, nId, x, y, nWidth, nHeight, hRefDC) {
  COLORREF cr[4];
  StateColors(cr, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xF4F4F4);
  CEditCtrl::SetBackColor(cr);
  StateColors(cr, 0xD7D7D7, 0xE2B176, 0xCE842B, 0xB5B2AD);
  SetFrameColor(cr);
  StateColors(cr, 0x000000, 0x000000, 0x000000, 0x838383);
  CEditCtrl::SetTextColor(cr);
  StateColors(cr, 0xB4B4B4, 0x241CED, 0x1A10C5, 0xC8C8C8);
  SetClearBtnColor(cr);
  // Even an empty edit gets buffers of one unit, so the text fields start in the same form that
  // AssignText leaves later.
  AssignText(L"");
  m_bReadOnly = 0;
}

CEditCtrl::~CEditCtrl() {
  FreeText();
  // Unlike the images of the static and the button, this one is loaded by the control and
  // therefore deleted here. That must happen before GDI+ is shut down.
  delete m_pCapsImage;
  for (int i = 0; i < 4; ++i) {
    for (HGDIOBJ h : {static_cast<HGDIOBJ>(m_ahStateBrush[i]), static_cast<HGDIOBJ>(m_ahFrameBrush[i]),
                      static_cast<HGDIOBJ>(m_ahClearPen[i]), static_cast<HGDIOBJ>(m_ahDotBrush[i]),
                      static_cast<HGDIOBJ>(m_ahDotPen[i])}) {
      if (h != nullptr) DeleteObject(h);
    }
  }
}

void CEditCtrl::FreeText() {
  // The wipe covers the allocated size, not the text length, because Backspace lowers m_nLength
  // while the buffers keep their size. It has to come before the delete and before m_nAllocated is
  // reset.
  WipeUnits(m_pMasked, m_nAllocated);
  WipeUnits(m_pMask, m_nAllocated);
  delete[] m_pMasked;
  delete[] m_pMask;
  m_pMasked = nullptr;
  m_pMask = nullptr;
  m_nAllocated = 0;
  m_nLength = 0;
}

void CEditCtrl::SetTextColor(const COLORREF* pColors) {
  CControlBase::SetTextColor(pColors);
  // Pens and brushes for the password dots follow the text colour, so they are rebuilt with it.
  for (int i = 0; i < 4; ++i) {
    if (m_ahDotPen[i] != nullptr) DeleteObject(m_ahDotPen[i]);
    if (m_ahDotBrush[i] != nullptr) DeleteObject(m_ahDotBrush[i]);
    m_ahDotPen[i] = CreatePen(PS_SOLID, 1, m_crText[i]);
    m_ahDotBrush[i] = CreateSolidBrush(m_crText[i]);
  }
}

void CEditCtrl::SetBackColor(const COLORREF* pColors) {
  CControlBase::SetBackColor(pColors);
  for (int i = 0; i < 4; ++i) {
    if (m_ahStateBrush[i] != nullptr) DeleteObject(m_ahStateBrush[i]);
    m_ahStateBrush[i] = CreateSolidBrush(m_crBack[i]);
  }
}

void CEditCtrl::SetFrameColor(const COLORREF* pColors) {
  if (pColors == nullptr) return;
  for (int i = 0; i < 4; ++i) {
    if (m_ahFrameBrush[i] != nullptr) DeleteObject(m_ahFrameBrush[i]);
    m_ahFrameBrush[i] = CreateSolidBrush(pColors[i]);
  }
}

void CEditCtrl::SetClearBtnColor(const COLORREF* pColors) {
  if (pColors == nullptr) return;
  for (int i = 0; i < 4; ++i) {
    if (m_ahClearPen[i] != nullptr) DeleteObject(m_ahClearPen[i]);
    m_ahClearPen[i] = CreatePen(PS_SOLID, 1, pColors[i]);
  }
  MarkDirty();
}

// Replaces the whole content without notifying the page or marking a repaint; callers do both. The
// text is stored as two arrays that give the character back when combined with XOR: 0x41 with mask
// 0x13 is kept as 0x52, and 0x52 with 0x13 is 0x41 again.
void CEditCtrl::AssignText(LPCWSTR pszText) {
  if (pszText == nullptr) pszText = L"";
  const size_t n = wcslen(pszText);
  // The old buffers are released first, so pszText must not point into them. If the allocation
  // below fails, the edit is left empty with length 0.
  FreeText();
  auto* pMasked = new (std::nothrow) wchar_t[n + 1]();
  auto* pMask = new (std::nothrow) wchar_t[n + 1]();
  if (pMasked == nullptr || pMask == nullptr) {
    delete[] pMasked;
    delete[] pMask;
    return;
  }
  // The mask comes from the system's cryptographic generator: a dump of the
  // process shows neither the text nor a mask that can be re-derived.
  std::vector<BYTE> random(n + 1, 0);
  if (n != 0 && FAILED(GenerateRandomNumber(random.data(), static_cast<DWORD>(n)))) {
    zimo::Fail(L"CEditCtrl::AssignText", L"GenerateRandomNumber", E_FAIL);
  }
  for (size_t i = 0; i < n; ++i) {
    pMask[i] = static_cast<wchar_t>(random[i] % 255);
    pMasked[i] = static_cast<wchar_t>(pMask[i] ^ pszText[i]);
  }
  // These bytes are the mask itself, so the temporary copy must not remain in freed memory.
  SecureZeroMemory(random.data(), random.size());
  m_pMasked = pMasked;
  m_pMask = pMask;
  m_nAllocated = static_cast<UINT>(n + 1);
  m_nLength = static_cast<UINT>(n);
}

CEditPlainText CEditCtrl::GetRawText() const {
  // The extra zeroed unit is the terminator. The result owns this array and wipes it on
  // destruction, so callers should keep it in as small a scope as they can.
  auto* p = new (std::nothrow) wchar_t[m_nLength + 1]();
  if (p == nullptr) return {};
  for (UINT i = 0; i < m_nLength; ++i) p[i] = static_cast<wchar_t>(m_pMasked[i] ^ m_pMask[i]);
  return CEditPlainText(p, m_nLength);
}

// The pattern has to cover the whole range, not just a part: [0-9]+ accepts "12" but not "12a". No
// pattern accepts everything, while an error raised during matching counts as no match.
bool CEditCtrl::MatchWhole(const std::wregex* pRegex, const wchar_t* pszBegin, size_t nLength) {
  if (pRegex == nullptr) return true;
  try {
    return std::regex_match(pszBegin, pszBegin + nLength, *pRegex);
  } catch (const std::exception&) {
    return false;
  }
}

void CEditCtrl::AppendText(LPCWSTR pszText) {
  const size_t n = pszText != nullptr ? wcslen(pszText) : 0;
  if (n == 0) {
    // Appending nothing still notifies the page. SetText depends on this to report that the edit
    // was emptied.
    NotifyPage(UI_EN_CHANGE, reinterpret_cast<LPARAM>(this));
    return;
  }
  // This check also keeps the subtraction below from wrapping around when the maximum was lowered
  // under the current length.
  if (m_nLength >= m_nMaxLength) return;
  // With a maximum of 6 and 4 characters present, appending "789" takes only "78".
  size_t nCount = std::min<size_t>(m_nMaxLength - m_nLength, n);
  // Shorten the appended part from its end until it matches the pattern.
  while (nCount > 0 && !m_strRestrict.empty() && !MatchWhole(m_pRestrict.get(), pszText, nCount)) --nCount;
  if (nCount == 0) return;
  CWipedText content(m_nLength + nCount + 1);
  {
    // The inner scope ends the life of the plain copy, and so wipes it, before the new content is
    // assigned.
    const CEditPlainText plain = GetRawText();
    wmemcpy(content.data(), plain.c_str(), m_nLength);
  }
  wmemcpy(content.data() + m_nLength, pszText, nCount);
  AssignText(content.data());
  MarkDirty();
  NotifyPage(UI_EN_CHANGE, reinterpret_cast<LPARAM>(this));
}

void CEditCtrl::Clear() {
  AssignText(L"");
  MarkDirty();
  NotifyPage(UI_EN_CHANGE, reinterpret_cast<LPARAM>(this));
}

void CEditCtrl::SetText(LPCWSTR pszText) {
  // AssignText is used instead of Clear because Clear would send a change notice of its own before
  // the one from AppendText.
  AssignText(L"");
  AppendText(pszText);
}

// A null buffer asks for the length, which does not count the terminator: 8 characters need a
// buffer of 9. A buffer that is too small is set to an empty string, the error is reported and 0
// is returned.
UINT CEditCtrl::GetText(LPWSTR pszBuffer, UINT cchBuffer) {
  if (pszBuffer == nullptr) return m_nLength;
  if (cchBuffer < m_nLength + 1) {
    if (cchBuffer > 0) pszBuffer[0] = L'\0';
    zimo::Fail(L"CEditCtrl::GetText", L"Check cchBuffer", HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
    return 0;
  }
  const CEditPlainText plain = GetRawText();
  wmemcpy(pszBuffer, plain.c_str(), m_nLength + 1);
  return m_nLength;
}

UINT CEditCtrl::GetTextByteLength() const {
  const CEditPlainText plain = GetRawText();
  UINT n = 0;
  // Characters from 0x100 up count as two and the rest as one, so "ab" followed by U+4E2D gives 4.
  for (UINT i = 0; i < plain.length(); ++i) n += plain.c_str()[i] >= 0x100 ? 2 : 1;
  return n;
}

BOOL CEditCtrl::IsTextValid() const {
  // Empty text is not valid even without a pattern; any other text is valid when no pattern is
  // set.
  if (m_nLength == 0) return FALSE;
  if (m_strValidity.empty()) return TRUE;
  const CEditPlainText plain = GetRawText();
  return MatchWhole(m_pValidity.get(), plain.c_str(), plain.length()) ? TRUE : FALSE;
}

// Only later input is limited; text already in the edit is not shortened.
void CEditCtrl::SetMaxLength(UINT nMaxLength) { m_nMaxLength = nMaxLength; }

namespace {
BOOL CompilePattern(LPCWSTR pszPattern, std::wstring* pText, std::unique_ptr<std::wregex>* pRegex, const wchar_t* pszFn) {
  if (pszPattern == nullptr || *pszPattern == L'\0') return FALSE;
  try {
    // The expression is compiled into a new object first. If the pattern is malformed the
    // exception leaves the previous text and expression in force, and the two are always replaced
    // as a pair.
    auto pNew = std::make_unique<std::wregex>(pszPattern, std::regex_constants::ECMAScript);
    *pText = pszPattern;
    *pRegex = std::move(pNew);
    return TRUE;
  } catch (const std::exception&) {
    zimo::Fail(pszFn, L"Compile pattern", E_INVALIDARG);
    return FALSE;
  }
}
}  // namespace

BOOL CEditCtrl::SetTextRestrict(LPCWSTR pszPattern) {
  return CompilePattern(pszPattern, &m_strRestrict, &m_pRestrict, L"CEditCtrl::SetTextRestrict");
}

BOOL CEditCtrl::SetTextValidity(LPCWSTR pszPattern) {
  return CompilePattern(pszPattern, &m_strValidity, &m_pValidity, L"CEditCtrl::SetTextValidity");
}

void CEditCtrl::SetPromptText(LPCWSTR pszText) {
  m_strPrompt = pszText != nullptr ? pszText : L"";
  MarkDirty();
}

void CEditCtrl::SetPromptTextById(UINT nStringId, UINT cchBuffer) {
  SetPromptText(LoadToolkitString(nStringId, cchBuffer).c_str());
}

void CEditCtrl::ShowClearButton(BOOL bShow) {
  m_bClearButton = bShow ? 1 : 0;
  MarkDirty();
  Invalidate(TRUE);
}
void CEditCtrl::EnablePaste(BOOL bEnable) { m_bPaste = bEnable ? 1 : 0; }
void CEditCtrl::SetClearBeforePaste(BOOL bClear) { m_bClearBeforePaste = bClear ? 1 : 0; }
// This switch works together with EnablePaste: OnRClick needs both, and refuses password edits
// regardless.
void CEditCtrl::SetRightClickPaste(BOOL bEnable) { m_bRightClickPaste = bEnable ? 1 : 0; }

void CEditCtrl::LoadCapsLockIcon() {
  // The image is loaded once. Until it has loaded, Paint shows no Caps Lock sign at all.
  if (m_pCapsImage != nullptr) return;
  Gdiplus::Image* pImage = nullptr;
  if (SUCCEEDED(LoadImageFromData(kCapsLockPng, sizeof(kCapsLockPng), &pImage))) m_pCapsImage = pImage;
}

void CEditCtrl::PasteFromClipboard() {
  // A secret is never pasted: the clipboard is readable by every program.
  if (IsPassword()) return;
  if (!IsClipboardFormatAvailable(CF_UNICODETEXT)) return;
  if (!OpenClipboard(nullptr)) return;
  // The handle remains the property of the clipboard, so it is unlocked but never freed, and it
  // must not be used after CloseClipboard.
  HANDLE hData = GetClipboardData(CF_UNICODETEXT);
  if (hData != nullptr) {
    const auto* p = static_cast<const wchar_t*>(GlobalLock(hData));
    if (p != nullptr) {
      // Never read past the clipboard block nor take more than the edit holds.
      const size_t nBlockUnits = GlobalSize(hData) / sizeof(wchar_t);
      const size_t nLimit = std::min<size_t>(nBlockUnits, m_nMaxLength);
      const size_t n = wcsnlen(p, nLimit);
      if (n > 0) {
        // The clipboard text may lack a terminator within the limit, while AppendText needs one;
        // the extra zeroed unit provides it.
        CWipedText text(n + 1);
        wmemcpy(text.data(), p, n);
        AppendText(text.data());
      }
      GlobalUnlock(hData);
    }
  }
  CloseClipboard();
}

void CEditCtrl::ResetState() {
  if (!m_bEnabled) return;
  // An edit that is already empty and normal is skipped, which spares the page a change notice
  // without a change.
  if (m_nState == UI_STATE_NORMAL && m_nLength == 0) return;
  Clear();
  m_nState = UI_STATE_NORMAL;
}

BOOL CEditCtrl::IsTabStop() { return IsVisible() && m_bEnabled; }

// The button can be used and is drawn only while there is text to remove. Painting and mouse
// handling share this test, so they cannot disagree.
bool CEditCtrl::ClearButtonActive() const { return m_bEnabled && m_bClearButton && m_nLength > 0; }

bool CEditCtrl::InClearZone(LPARAM lParam) const {
  const POINT pt = UnpackPoint(lParam);
  // The zone is a strip at the right edge over the full height. Left and top are included, right
  // and bottom are not, as usual for a RECT.
  return pt.x >= m_rc.right - UI_EDIT_CLEAR_ZONE && pt.x < m_rc.right && pt.y >= m_rc.top && pt.y < m_rc.bottom;
}

LRESULT CEditCtrl::OnMouseEnter(WPARAM, LPARAM) {
  if (!m_bEnabled) return 0;
  m_nState = UI_STATE_HOVER;
  SetCursorShape(IDC_IBEAM);
  MarkDirty();
  return 0;
}

LRESULT CEditCtrl::OnMouseMove(WPARAM, LPARAM lParam) {
  if (!ClearButtonActive()) return 0;
  if (InClearZone(lParam)) {
    // The clear state is 0 when idle, 1 under the pointer and 2 while pressed, and it picks the
    // pen in DrawFrame. A repaint is requested only when the state changes, not on every mouse
    // move.
    if (m_nClearState == 0) {
      m_nClearState = 1;
      MarkDirty();
    }
    SetCursorShape(IDC_ARROW);
  } else {
    if (m_nClearState != 0) {
      m_nClearState = 0;
      MarkDirty();
    }
    SetCursorShape(IDC_IBEAM);
  }
  return 0;
}

LRESULT CEditCtrl::OnMouseLeave(WPARAM, LPARAM) {
  SetCursorShape(IDC_ARROW);
  m_nClearState = 0;
  if (m_bEnabled) m_nState = UI_STATE_NORMAL;
  MarkDirty();
  return 0;
}

LRESULT CEditCtrl::OnMouseWheel(WPARAM wParam, LPARAM lParam) {
  CControlBase* pHost = GetScrollHost();
  if (pHost == nullptr || GetPage() == pHost) return -1;
  return pHost->OnMouseWheel(wParam, lParam);
}

CControlBase* CEditCtrl::OnLButtonDown(WPARAM, LPARAM lParam) {
  if (!m_bEnabled) return nullptr;
  if (ClearButtonActive() && InClearZone(lParam)) m_nClearState = 2;
  m_nState = UI_STATE_PRESSED;
  MarkDirty();
  return this;
}

CControlBase* CEditCtrl::OnRButtonDown(WPARAM wParam, LPARAM lParam) { return OnLButtonDown(wParam, lParam); }

CControlBase* CEditCtrl::OnLButtonUp(WPARAM, LPARAM lParam) {
  if (!m_bEnabled) return nullptr;
  if (ClearButtonActive() && InClearZone(lParam)) {
    m_nClearState = 1;
    MarkDirty();
  }
  return this;
}

CControlBase* CEditCtrl::OnRButtonUp(WPARAM wParam, LPARAM lParam) { return OnLButtonUp(wParam, lParam); }

CControlBase* CEditCtrl::OnClick(WPARAM, LPARAM lParam) {
  if (!m_bEnabled) return nullptr;
  if (ClearButtonActive() && InClearZone(lParam)) {
    Clear();
    // Clearing makes ClearButtonActive false, after which OnMouseMove returns at once. The state
    // and the cursor must therefore be reset here.
    m_nClearState = 0;
    SetCursorShape(IDC_IBEAM);
  }
  return this;
}

CControlBase* CEditCtrl::OnLButtonDblClk(WPARAM, LPARAM) { return m_bEnabled ? this : nullptr; }

CControlBase* CEditCtrl::OnRClick(WPARAM, LPARAM) {
  if (!m_bEnabled || !m_bPaste || !m_bRightClickPaste || IsPassword()) return nullptr;
  if (m_bClearBeforePaste) Clear();
  PasteFromClipboard();
  return this;
}

LRESULT CEditCtrl::OnSetFocus(WPARAM, LPARAM) {
  if (!m_bEnabled || !IsVisible()) return 0;
  m_bFocused = 1;
  m_bCaretShown = 1;
  MoveCaret(5, (Height() - UI_CARET_HEIGHT) / 2);
  // Timer 1 blinks the caret every 500 ms; timer 2 checks Caps Lock every 100 ms.
  SetTimer(1, 500, TRUE, 0);
  SetTimer(2, 100, TRUE, 0);
  MarkDirty();
  if (m_hWnd != nullptr) {
    // Associating a null context switches the input method editor off for the window. Password
    // edits and those with the no-IME style need that; others get the stored context back.
    ImmAssociateContext(m_hWnd, (m_nStyle & (UI_ES_PASSWORD | UI_ES_NO_IME)) != 0 ? nullptr : m_hImc);
  }
  NotifyPage(UI_EN_SETFOCUS, reinterpret_cast<LPARAM>(this));
  return 0;
}

LRESULT CEditCtrl::OnKillFocus(WPARAM, LPARAM) {
  // There is no test for enabled or visible here, so timers and caret are also cleaned up when the
  // edit was disabled or hidden while it had the focus.
  m_bFocused = 0;
  m_bCaretShown = 0;
  KillTimer(1);
  KillTimer(2);
  MarkDirty();
  if (m_hWnd != nullptr) ImmAssociateContext(m_hWnd, nullptr);
  NotifyPage(UI_EN_KILLFOCUS, reinterpret_cast<LPARAM>(this));
  return 0;
}

LRESULT CEditCtrl::OnTimer(UINT nTimerId, ULONG_PTR) {
  if (nTimerId == 1) {
    m_bCaretShown = !m_bCaretShown;
    MarkDirty();
  } else if (nTimerId == 2) {
    // The low bit of GetKeyState is the toggle state, so this tells whether Caps Lock is on, not
    // whether the key is held down.
    const UINT bCaps = GetKeyState(VK_CAPITAL) & 1;
    if (bCaps != m_bCapsLock) {
      m_bCapsLock = bCaps;
      MarkDirty();
    }
  }
  return 0;
}

LRESULT CEditCtrl::OnChar(WPARAM wChar, LPARAM lKeyFlags) {
  if (!m_bEnabled || !IsVisible() || m_bReadOnly) return 0;
  const auto nValue = static_cast<DWORD>(wChar);
  UINT nByteSize = 0;
  // Finds the highest byte that is not zero: 0x41 gives 1, 0x4E2D gives 2 and 0xDE00D83D gives 4.
  // Three or more bytes mean that two UTF-16 units arrived in one value.
  for (UINT i = 4; i > 0; --i) {
    if ((nValue >> ((i - 1) * 8)) & 0xFF) {
      nByteSize = i;
      break;
    }
  }
  const UINT nUnits = nByteSize >= 3 ? 2 : 1;
  // While Ctrl is held, the message may at most trigger a paste; no character is inserted and
  // Backspace does not delete.
  if (GetKeyState(VK_CONTROL) & 0x80) {
    if (!IsPassword() && m_bPaste && nByteSize == 1 && (lKeyFlags & 0x2F0000) == 0x2F0000) PasteFromClipboard();
  } else if (nValue == VK_BACK) {
    if (m_nLength > 0) {
      // The length goes down first, so it then indexes the removed character. The buffers are not
      // reallocated, and FreeText still knows their full size.
      --m_nLength;
      // Nothing of the removed character stays behind the length.
      m_pMasked[m_nLength] = 0;
      m_pMask[m_nLength] = 0;
      MarkDirty();
      NotifyPage(UI_EN_CHANGE, reinterpret_cast<LPARAM>(this));
    }
  } else if (nByteSize != 0 && (nByteSize > 1 || (nValue >= 0x20 && nValue <= 0x7E))) {
    if (m_nMaxLength >= GetTextByteLength() + nUnits) {
      CWipedText content(m_nLength + nUnits + 1);
      {
        const CEditPlainText plain = GetRawText();
        wmemcpy(content.data(), plain.c_str(), m_nLength);
      }
      // The low half is the first unit and the high half the second: 0xDE00D83D is stored as D83D,
      // DE00.
      content.data()[m_nLength] = static_cast<wchar_t>(nValue & 0xFFFF);
      if (nUnits == 2) content.data()[m_nLength + 1] = static_cast<wchar_t>(nValue >> 16);
      // The pattern is tested against the complete text as it would be after this key, before
      // anything is changed, so a refused character leaves the edit untouched and sends no notice.
      if (m_strRestrict.empty() || MatchWhole(m_pRestrict.get(), content.data(), m_nLength + nUnits)) {
        AssignText(content.data());
        MarkDirty();
        NotifyPage(UI_EN_CHANGE, reinterpret_cast<LPARAM>(this));
      }
    }
  }
  // The first typed character makes the clear button appear, perhaps under a pointer that is not
  // moving. No mouse move would then report it, so the position is checked here.
  if (m_bClearButton && m_nLength > 0 && m_hWnd != nullptr) {
    POINT pt;
    if (GetCursorPos(&pt) && ScreenToClient(m_hWnd, &pt)) {
      POINT ptOrigin;
      GetOrigin(&ptOrigin);
      const int x = pt.x - ptOrigin.x;
      const int y = pt.y - ptOrigin.y;
      if (x >= Width() - UI_EDIT_CLEAR_ZONE && x < Width() && y >= 0 && y < Height()) {
        m_nClearState = 1;
        SetCursorShape(IDC_ARROW);
      }
    }
  }
  return 0;
}

void CEditCtrl::MoveCaret(int x, int y) {
  // The position is kept relative to the control for DrawCaret, while the system caret needs it
  // with the origin of the control added.
  m_ptCaret = POINT{x, y};
  POINT ptOrigin;
  GetOrigin(&ptOrigin);
  PlaceCaret(ptOrigin.x + x, ptOrigin.y + y);
}

void CEditCtrl::PlaceCaret(int x, int y) {
  RECT rc{};
  GetVisibleRect(this, &rc);
  // The system caret is not moved while the edit is scrolled out of view or cut off vertically.
  if (IsRectEmpty(&rc) || rc.bottom - rc.top < Height()) return;
  SetCaretPos(x, y);
}

void CEditCtrl::DrawFrame(HDC hDC, const RECT& r, bool bCapsShown, int nCapsSize) {
  const UINT s = std::min(m_nState, 3u);
  FillRect(hDC, &r, m_ahStateBrush[s]);
  // A focused edit takes the frame colour at index 2 whatever its state, so the focus stays
  // visible when the pointer leaves.
  if (m_nFrameWidth == 1) FrameRect(hDC, &r, m_ahFrameBrush[m_bFocused ? 2 : s]);
  const bool bClear = ClearButtonActive();
  if (bCapsShown) {
    // Without the clear button the sign moves 16 pixels to the right. With a right edge of 200, a
    // frame of 1 and a size of 16 it starts at 166 beside the button and at 182 without it.
    const int nLeft = r.right - static_cast<int>(m_nFrameWidth) - nCapsSize - 17 + (bClear ? 0 : 16);
    const int nTop = r.top + ((r.bottom - r.top) - nCapsSize) / 2;
    Gdiplus::Graphics g(hDC);
    g.DrawImage(m_pCapsImage, Gdiplus::Rect(nLeft, nTop, nCapsSize, nCapsSize), 0, 0,
                static_cast<int>(m_pCapsImage->GetWidth()), static_cast<int>(m_pCapsImage->GetHeight()),
                Gdiplus::UnitPixel);
  }
  if (bClear) {
    const int t = r.top + ((r.bottom - r.top) - 6) / 2;
    HGDIOBJ hOld = SelectObject(hDC, m_ahClearPen[std::min(m_nClearState, 3u)]);
    // LineTo omits its end pixel, so both strokes cover 7 columns, from right - 13 to right - 7,
    // and the same 7 rows, t to t + 6. Together they form an even cross.
    MoveToEx(hDC, r.right - 13, t, nullptr);
    LineTo(hDC, r.right - 6, t + 7);
    MoveToEx(hDC, r.right - 13, t + 6, nullptr);
    LineTo(hDC, r.right - 6, t - 1);
    SelectObject(hDC, hOld);
  }
}

// Renders prompt, dots or text into a bitmap of its full width, then copies the part that fits.
// nReserved is the space kept free at the right for the button and the Caps Lock sign.
void CEditCtrl::DrawTextW(HDC hDC, const RECT& r, int nReserved) {
  const UINT s = std::min(m_nState, 3u);
  const RECT rcArea{r.left + 5, r.top + 1, r.right - 5, r.bottom - 1};
  const int nUsable = std::max(0, static_cast<int>(rcArea.right - rcArea.left) - nReserved);
  const int nAreaH = rcArea.bottom - rcArea.top;
  const bool bPrompt = m_nLength == 0;
  if (bPrompt && m_strPrompt.empty()) {
    if (m_bFocused) MoveCaret(5, (Height() - UI_CARET_HEIGHT) / 2);
    return;
  }
  HDC hTemp = CreateCompatibleDC(hDC);
  if (hTemp == nullptr) return;
  int nRenderW = 0;
  int nRenderH = 0;
  HBITMAP hBitmap = nullptr;
  HGDIOBJ hOldBitmap = nullptr;
  if (!bPrompt && IsPassword()) {
    // Each dot is 9 wide with a gap of 2, and the last has no gap: 3 dots start at 0, 11 and 22
    // and need 3 * 11 - 2 = 31. The characters are not unmasked for this, only counted.
    nRenderW = static_cast<int>(m_nLength) * 11 - 2;
    nRenderH = 9;
    hBitmap = CreateCompatibleBitmap(hDC, nRenderW, nRenderH);
    hOldBitmap = SelectObject(hTemp, hBitmap);
    RECT rcFill{0, 0, nRenderW, nRenderH};
    FillRect(hTemp, &rcFill, m_ahStateBrush[s]);
    HGDIOBJ hOldPen = SelectObject(hTemp, m_ahDotPen[s]);
    HGDIOBJ hOldBrush = SelectObject(hTemp, m_ahDotBrush[s]);
    for (UINT i = 0; i < m_nLength; ++i) Ellipse(hTemp, static_cast<int>(i) * 11, 0, static_cast<int>(i) * 11 + 9, 9);
    SelectObject(hTemp, hOldPen);
    SelectObject(hTemp, hOldBrush);
  } else {
    const CEditPlainText plain = bPrompt ? CEditPlainText() : GetRawText();
    const wchar_t* pszShow = bPrompt ? m_strPrompt.c_str() : plain.c_str();
    HGDIOBJ hOldFont = SelectObject(hTemp, m_hFont);
    RECT rcCalc{0, 0, 0, 0};
    ::DrawTextW(hTemp, pszShow, -1, &rcCalc, m_nFormat | DT_CALCRECT);
    nRenderW = rcCalc.right;
    nRenderH = rcCalc.bottom;
    if (nRenderW > 0 && nRenderH > 0) {
      // The bitmap is made from hDC, not hTemp: a new memory DC holds a monochrome bitmap, and one
      // compatible with it would lose the colours.
      hBitmap = CreateCompatibleBitmap(hDC, nRenderW, nRenderH);
      hOldBitmap = SelectObject(hTemp, hBitmap);
      RECT rcFill{0, 0, nRenderW, nRenderH};
      FillRect(hTemp, &rcFill, m_ahStateBrush[s]);
      ::SetTextColor(hTemp, bPrompt ? 0x838383 : m_crText[s]);
      SetBkMode(hTemp, TRANSPARENT);
      ::DrawTextW(hTemp, pszShow, -1, &rcFill, m_nFormat);
      // The rendering of the text is wiped too, not only the text.
    }
    SelectObject(hTemp, hOldFont);
  }
  int nShown = 0;
  if (hBitmap != nullptr && nRenderW > 0) {
    nShown = std::min(nRenderW, nUsable);
    // Text that is too wide shows its end, where typing takes place. With 300 rendered and 180
    // usable, copying starts at 120 and the first 120 pixels are hidden.
    const int nSrcX = nRenderW - nShown;
    const int nCopyH = std::min(nRenderH, nAreaH);
    const int nDstY = rcArea.top + (nAreaH - nCopyH) / 2;
    BitBlt(hDC, rcArea.left, nDstY, nShown, nCopyH, hTemp, nSrcX, (nRenderH - nCopyH) / 2, SRCCOPY);
    // A bitmap cannot be deleted while it is selected into a DC, so the old one goes back first.
    SelectObject(hTemp, hOldBitmap);
    DeleteObject(hBitmap);
  }
  DeleteDC(hTemp);
  // The caret follows the last visible pixel; the 5 is the left inset of the text area. With a
  // prompt it stands at the start, since there is no text yet.
  if (m_bFocused) MoveCaret(bPrompt ? 5 : nShown + 5, (Height() - UI_CARET_HEIGHT) / 2);
}

void CEditCtrl::DrawCaret(HDC hDC, const RECT& r) {
  // The visible caret is a line drawn with the pen currently selected in hDC, and the blink timer
  // toggles the flag tested here.
  if (!m_bCaretShown) return;
  MoveToEx(hDC, r.left + m_ptCaret.x, r.top + m_ptCaret.y, nullptr);
  LineTo(hDC, r.left + m_ptCaret.x, r.top + m_ptCaret.y + UI_CARET_HEIGHT);
}

void CEditCtrl::Paint(HDC hDC, const POINT* pOrigin, BOOL bForce, BOOL* pbOut) {
  if (!(bForce || m_bDirty) || !IsVisible()) return;
  if (pbOut != nullptr) *pbOut = TRUE;
  const RECT r = Moved(m_rc, pOrigin);
  const bool bCapsShown = m_bEnabled && m_bFocused && IsPassword() && m_pCapsImage != nullptr && m_bCapsLock;
  int nCapsSize = 0;
  if (bCapsShown) {
    // The sign shrinks to the inner height of the edit: an image 24 high in an edit of 20 with a
    // frame of 1 is drawn 18 high.
    nCapsSize = std::min(static_cast<int>(m_pCapsImage->GetHeight()), Height() - 2 * static_cast<int>(m_nFrameWidth));
  }
  DrawFrame(hDC, r, bCapsShown, nCapsSize);
  // The space is reserved whenever the clear button is switched on, even while the edit is empty,
  // so the usable width does not change when the button appears.
  int nReserved = m_bClearButton ? UI_EDIT_CLEAR_ZONE : 0;
  if (bCapsShown) nReserved += static_cast<int>(m_pCapsImage->GetWidth());
  // The order matters: DrawFrame fills the whole background, DrawTextW paints on it and updates
  // the caret position, and DrawCaret then uses that position.
  DrawTextW(hDC, r, nReserved);
  DrawCaret(hDC, r);
  m_bDirty = 0;
}
