// The leaf controls: text labels, push buttons and the single-line edit used
// for PINs and codes.
#pragma once

#include <zimo/ui/ControlBase.h>

#include <memory>
#include <regex>
#include <string>

// Notification codes a control sends to its page (the platform's values).
constexpr UINT UI_BN_CLICKED = 0;
// The edit codes below lie well above the combo codes and UI_BN_CLICKED, so every value here is
// distinct and a page can tell the notifications apart by code alone.
constexpr UINT UI_CBN_SELCHANGE = 1;
constexpr UINT UI_CBN_SELENDOK = 9;
constexpr UINT UI_CBN_SELENDCANCEL = 10;
constexpr UINT UI_EN_SETFOCUS = 0x100;
constexpr UINT UI_EN_KILLFOCUS = 0x200;
constexpr UINT UI_EN_CHANGE = 0x300;

// Edit styles.
constexpr UINT UI_ES_PASSWORD = 0x20;
constexpr UINT UI_ES_NO_IME = 0x8000;

// Width of the edit's clear-button zone at its right edge.
constexpr int UI_EDIT_CLEAR_ZONE = 20;

// A label's look comes from the DT_ flags gathered in m_nFormat plus one text and one back colour.
// Its colour setters take a single COLORREF, while the inherited ones take a pointer to an array,
// and the using lines keep both forms callable.
class CStaticCtrl : public CControlBase {
 public:
  CStaticCtrl(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC);
  ~CStaticCtrl() override;

  using CControlBase::SetBackColor;
  using CControlBase::SetTextColor;

  void SetBackMode(UINT nMode) override;
  CControlBase* HitTest(POINT* pPoint) override;
  void Paint(HDC hDC, const POINT* pOrigin, BOOL bForce, BOOL* pbOut) override;
  LRESULT OnTimer(UINT nTimerId, ULONG_PTR nParam) override;

  void SetText(LPCWSTR pszText);
  void SetTextById(UINT nStringId);
  // Copies the text into a buffer of cchBuffer units when it fits (length
  // + 1); the text's length either way.
  UINT GetText(LPWSTR pszBuffer, UINT cchBuffer);
  // Without the using lines above, this overload would hide the base class's pointer form. A bare
  // 0 fits both overloads equally and does not compile, so black has to be passed as a typed
  // COLORREF such as RGB(0, 0, 0).
  void SetTextColor(COLORREF crColor);
  void SetBackColor(COLORREF crColor);
  void SetMultiLine();
  void SetCenter();
  void SetRight();
  void SetPathEllipsis();
  void SetWordEllipsis();
  void SetAutoSize(BOOL bAutoSize);
  void SetImage(Gdiplus::Image* pImage);
  void PlayImage(UINT nInterval, BOOL bLoop, BOOL bRestart);
  void MeasureText();
  void CalcTextRect(LPCWSTR pszText, UINT nFormat, RECT* pRect);

  std::wstring m_strText;
  // DT_VCENTER has an effect in DrawText only together with DT_SINGLELINE, so dropping the
  // single-line flag also drops the vertical centring. DT_NOPREFIX makes an ampersand print as
  // itself: "R&D" stays "R&D" instead of underlining the D.
  UINT m_nFormat = DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX;
  HBRUSH m_hOpaqueBrush = nullptr;
  Gdiplus::Image* m_pImage = nullptr;
  RECT m_rcImage{};
  int m_nMaxWidth = 0;
  UINT m_bAutoSize = 1;
  UINT m_bLoop = 0;
  int m_nFrame = 0;

 private:
  // The toolkit's own word wrap for systems before major version 6: draws
  // (or with bCalc only measures) and answers the measured rectangle.
  RECT WrapText(HDC hDC, LPCWSTR pszText, const RECT& rcBox, UINT nFormat, bool bCalc, double dLineGap);
  static bool UseWrapEmulation(UINT nFormat);
};

// A push button whose pens and brushes are kept in arrays of four slots. It reports mouse presses
// and releases by returning an element pointer instead of a flag, which lets a caller check that
// both landed on the same element.
class CButtonCtrl : public CControlBase {
 public:
  CButtonCtrl(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC);
  ~CButtonCtrl() override;

  void ResetState() override;
  // The pointer carries no element count, so the compiler cannot catch an array that is shorter
  // than the code behind this call reads.
  void SetBackColor(const COLORREF* pColors) override;
  BOOL IsTabStop() override;
  void Paint(HDC hDC, const POINT* pOrigin, BOOL bForce, BOOL* pbOut) override;
  LRESULT OnMouseEnter(WPARAM wParam, LPARAM lParam) override;
  LRESULT OnMouseLeave(WPARAM wParam, LPARAM lParam) override;
  LRESULT OnMouseWheel(WPARAM wParam, LPARAM lParam) override;
  CControlBase* OnLButtonDown(WPARAM wParam, LPARAM lParam) override;
  CControlBase* OnLButtonUp(WPARAM wParam, LPARAM lParam) override;
  CControlBase* OnRButtonDown(WPARAM wParam, LPARAM lParam) override;
  CControlBase* OnRButtonUp(WPARAM wParam, LPARAM lParam) override;
  CControlBase* OnClick(WPARAM wParam, LPARAM lParam) override;
  CControlBase* OnLButtonDblClk(WPARAM wParam, LPARAM lParam) override;
  CControlBase* OnRClick(WPARAM wParam, LPARAM lParam) override;
  LRESULT OnKillFocus(WPARAM wParam, LPARAM lParam) override;
  LRESULT OnTimer(UINT nTimerId, ULONG_PTR nParam) override;

  void SetText(LPCWSTR pszText);
  void SetTextById(UINT nStringId, UINT cchBuffer);
  void SetEmptyBrush(const COLORREF* pColors);
  void SetEmptyStyle(UINT nStyle);
  void SetImage(Gdiplus::Image* pImage, const RECT& rcSource, BOOL bBackground);
  void SetState(UINT nState);
  int TargetFrame(UINT nState) const;

  std::wstring m_strCaption;
  UINT m_nFormat = DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX;
  UINT m_bHandCursor = 0;
  // These arrays start as null handles. They hold GDI objects, which the process must delete
  // itself, and an object still selected into a device context must be deselected before it is
  // deleted.
  HPEN m_ahFramePen[4]{};
  HBRUSH m_ahStateBrush[4]{};
  HBRUSH m_ahHollowBrush[4]{};
  Gdiplus::Image* m_pImage = nullptr;
  RECT m_rcImage{};
  UINT m_bBackground = 1;
  int m_nCaptionX = -1;
  int m_nCaptionY = -1;
  UINT m_nHollowStyle = 0;
  UINT m_bAnimated = 0;
  int m_nFrame = 0;
  UINT m_nStepUp = 50;
  UINT m_nStepDown = 30;

 private:
  void DeleteStateObjects();
  // Style 1 is hollow in every state and style 2 only in state 0; other styles are never hollow.
  // With style 2, moving from state 0 to state 1 therefore turns the answer from true to false.
  bool IsHollow() const { return m_nHollowStyle == 1 || (m_nHollowStyle == 2 && m_nState == 0); }
};

// A plain copy of an edit's text; wiped when it goes.
class CEditPlainText {
 public:
  CEditPlainText() = default;
  CEditPlainText(wchar_t* pszText, UINT nLength) : m_pszText(pszText), m_nLength(nLength) {}
  ~CEditPlainText();
  // Moving takes the buffer over and empties the source, so only one object refers to the text
  // when the destructors run. The source then reads as L"" with length 0.
  CEditPlainText(CEditPlainText&& other) noexcept : m_pszText(other.m_pszText), m_nLength(other.m_nLength) {
    other.m_pszText = nullptr;
    other.m_nLength = 0;
  }
  // Copying is ruled out because two objects would otherwise refer to the same buffer. With move
  // assignment deleted too, an object that already holds text can never have its pointer
  // overwritten.
  CEditPlainText(const CEditPlainText&) = delete;
  CEditPlainText& operator=(const CEditPlainText&) = delete;
  CEditPlainText& operator=(CEditPlainText&&) = delete;
  // Never null, so the result can go straight to string functions. It is valid only as long as
  // this object: a pointer kept from GetRawText().c_str() dangles once the statement ends, so keep
  // the returned object in a local variable.
  const wchar_t* c_str() const { return m_pszText != nullptr ? m_pszText : L""; }
  UINT length() const { return m_nLength; }

 private:
  wchar_t* m_pszText = nullptr;
  UINT m_nLength = 0;
};

// The edit keeps its text as two parallel arrays, masked units and their mask, and not as a
// readable string. Plain text leaves through GetRawText, whose result wipes itself, or through
// GetText into a buffer that the caller has to clear. The input pattern and the validity pattern
// are separate, each with its source string and its compiled expression.
class CEditCtrl : public CControlBase {
 public:
  CEditCtrl(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC);
  ~CEditCtrl() override;

  void ResetState() override;
  void SetTextColor(const COLORREF* pColors) override;
  void SetBackColor(const COLORREF* pColors) override;
  BOOL IsTabStop() override;
  void Paint(HDC hDC, const POINT* pOrigin, BOOL bForce, BOOL* pbOut) override;
  LRESULT OnMouseEnter(WPARAM wParam, LPARAM lParam) override;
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
  LRESULT OnTimer(UINT nTimerId, ULONG_PTR nParam) override;

  void SetFrameColor(const COLORREF* pColors);
  void SetClearBtnColor(const COLORREF* pColors);
  // Replaces the text without the length limit or the input pattern.
  void AssignText(LPCWSTR pszText);
  // A plain copy of the text, wiped when the returned object goes.
  CEditPlainText GetRawText() const;
  void AppendText(LPCWSTR pszText);
  void Clear();
  void SetText(LPCWSTR pszText);
  // Copies the text into a buffer of cchBuffer units. Answers the text's
  // length; a buffer shorter than length + 1 units gets nothing (it is left
  // empty) and the answer is 0.
  UINT GetText(LPWSTR pszBuffer, UINT cchBuffer);
  UINT GetTextByteLength() const;
  BOOL IsTextValid() const;
  void SetMaxLength(UINT nMaxLength);
  // A null, empty or malformed pattern is ignored; FALSE then.
  BOOL SetTextRestrict(LPCWSTR pszPattern);
  BOOL SetTextValidity(LPCWSTR pszPattern);
  void SetPromptText(LPCWSTR pszText);
  void SetPromptTextById(UINT nStringId, UINT cchBuffer);
  void ShowClearButton(BOOL bShow);
  void EnablePaste(BOOL bEnable);
  void SetClearBeforePaste(BOOL bClear);
  void SetRightClickPaste(BOOL bEnable);
  void LoadCapsLockIcon();
  void PasteFromClipboard();
  void MoveCaret(int x, int y);
  void PlaceCaret(int x, int y);
  // Use this to tell an empty edit from a buffer that was too short, since GetText answers 0 for
  // both. A text of 6 units needs a buffer of at least 7.
  UINT Length() const { return m_nLength; }
  // The style is a set of bits, so other flags do not disturb the test: 0x8020 is still a password
  // edit.
  BOOL IsPassword() const { return (m_nStyle & UI_ES_PASSWORD) != 0; }

  Gdiplus::Image* m_pCapsImage = nullptr;
  UINT m_nStyle = 0;
  UINT m_bFocused = 0;
  UINT m_bCapsLock = 0;
  UINT m_nFrameWidth = 1;
  UINT m_nClearState = 0;
  UINT m_bClearButton = 0;
  UINT m_bPaste = 0;
  UINT m_bClearBeforePaste = 0;
  UINT m_bRightClickPaste = 0;
  HBRUSH m_ahStateBrush[4]{};
  HBRUSH m_ahFrameBrush[4]{};
  HPEN m_ahClearPen[4]{};
  HBRUSH m_ahDotBrush[4]{};
  HPEN m_ahDotPen[4]{};
  UINT m_bCaretShown = 0;
  POINT m_ptCaret{0, 0};
  UINT m_nFormat = DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX;
  // The count has to be stored because a masked array cannot be scanned for a terminator: a text
  // unit equal to its mask unit is stored as 0 in the middle of the text.
  UINT m_nLength = 0;
  // Text XOR mask, and the mask: one random unit (0..254) per text unit.
  wchar_t* m_pMasked = nullptr;
  // Text comes back by applying the XOR again: L'1' (0x31) with mask 0x5A is stored as 0x6B, and
  // 0x6B XOR 0x5A is 0x31. The two arrays are meaningful only together, so inserting, removing or
  // moving a unit in one needs the same change in the other.
  wchar_t* m_pMask = nullptr;
  UINT m_nAllocated = 0;
  std::wstring m_strPrompt;
  UINT m_nMaxLength = 255;
  std::wstring m_strRestrict;
  std::wstring m_strValidity;

 private:
  void FreeText();
  bool InClearZone(LPARAM lParam) const;
  bool ClearButtonActive() const;
  void DrawFrame(HDC hDC, const RECT& rc, bool bCapsShown, int nCapsSize);
  void DrawTextW(HDC hDC, const RECT& rc, int nReserved);
  void DrawCaret(HDC hDC, const RECT& rc);
  // Takes a start and a length, so the text to be tested needs neither a terminator nor a
  // std::wstring copy.
  static bool MatchWhole(const std::wregex* pRegex, const wchar_t* pszBegin, size_t nLength);

  // Both pointers are null until a pattern has been compiled. Keeping the compiled form saves
  // building the expression again for each test.
  std::unique_ptr<std::wregex> m_pRestrict;
  std::unique_ptr<std::wregex> m_pValidity;
};
