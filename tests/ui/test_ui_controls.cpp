// The edit (limits, patterns, masking, password dots, paste, clear button,
// Caps Lock icon), the button's strip animation and the static text under
// Wine without a display.
#include "UiTestKit.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <string>

namespace {

using zimo::test::CGdiplusSession;
using zimo::test::Pt;
using zimo::test::SetKey;
using zimo::test::STree;

// A static object, so GDI+ runs before the first test begins and until after the last one ends.
CGdiplusSession g_gdiplus;

// An edit of 200 x 26 at (10, 10) on a recording page, driven by direct calls instead of window
// messages. Points given to mouse handlers are in page coordinates, while the caret is relative to
// the edit.
struct SEditBed {
  SEditBed() {
    edit = new CEditCtrl(t.page, 21, 10, 10, 200, 26, t.hScreen);
    t.page->AddControl(edit, nullptr);
  }
  std::wstring Text() {
    // GetText refuses a buffer that is too short, so this one is well above the longest text used
    // here, 256 characters and the terminator.
    wchar_t buf[600] = {};
    edit->GetText(buf, 600);
    return buf;
  }
  int Changes() {
    int n = 0;
    // The notification code is in the high word of wParam; the comparison adds 1 for a change and
    // 0 for anything else.
    for (const auto& m : t.page->Notifications()) n += HIWORD(m.wParam) == UI_EN_CHANGE;
    return n;
  }
  void Type(const wchar_t* psz) {
    for (; *psz; ++psz) edit->OnChar(*psz, 0);
  }
  STree t;
  CEditCtrl* edit;
};

void PutClipboardText(const wchar_t* pszText) {
  // A failed ASSERT in a helper leaves only the helper; the calling test goes on.
  ASSERT_TRUE(OpenClipboard(nullptr));
  EmptyClipboard();
  // Counts the terminator, which CF_UNICODETEXT requires: "ab-cd" takes six units.
  const size_t cb = (wcslen(pszText) + 1) * sizeof(wchar_t);
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, cb);
  memcpy(GlobalLock(h), pszText, cb);
  GlobalUnlock(h);
  // The system owns the memory from here on, so it is not freed.
  SetClipboardData(CF_UNICODETEXT, h);
  CloseClipboard();
}

TEST(UiEdit, TypingHonoursLengthCharactersAndTheWholeStringInputPattern) {
  struct SCase {
    UINT nMax;
    const wchar_t* pszPattern;
    std::wstring strTyped;
    std::wstring strExpect;
  };
  // The pattern judges the text as it would be after each character. With at most four digits and
  // "12a345" typed, "12a" is refused, 3 and 4 are taken, and 5 would be a fifth digit, which
  // leaves "1234". With a maximum of 4, the third CJK character would bring the count to 6.
  const SCase cases[] = {
      {255, nullptr, L"ab\x00E9 c~\x7F", L"ab c~"},           // byte-size-1 above 0x7E is dropped
      {4, nullptr, L"\x4E2D\x6587\x5B57", L"\x4E2D\x6587"},   // CJK counts 2
      {3, nullptr, L"abcdef", L"abc"},
      {255, L"^[0-9]{0,4}$", L"12a345", L"1234"},
      {255, L"^$", L"abc", L""},                              // a pattern that rejects every character
  };
  for (const auto& c : cases) {
    SEditBed b;
    b.edit->SetMaxLength(c.nMax);
    if (c.pszPattern != nullptr) {
      EXPECT_TRUE(b.edit->SetTextRestrict(c.pszPattern));
    }
    b.Type(c.strTyped.c_str());
    EXPECT_EQ(b.Text(), c.strExpect);
  }
}

TEST(UiEdit, BackspaceWipesTheRemovedUnitAndDoesNothingWhenEmpty) {
  SEditBed b;
  b.Type(L"xyz");
  const int nBefore = b.Changes();
  b.edit->OnChar(VK_BACK, 0);
  EXPECT_EQ(b.Text(), L"xy");
  // The removed "z" must leave neither its masked unit nor its mask behind.
  EXPECT_EQ(b.edit->m_pMasked[2], 0);
  EXPECT_EQ(b.edit->m_pMask[2], 0);
  b.edit->OnChar(VK_BACK, 0);
  b.edit->OnChar(VK_BACK, 0);
  const int nAfterEmpty = b.Changes();
  b.edit->OnChar(VK_BACK, 0);
  EXPECT_EQ(b.Changes(), nAfterEmpty);
  // Three characters were removed, so three changes were reported; the fourth backspace found
  // nothing and added none.
  EXPECT_EQ(nAfterEmpty - nBefore, 3);
}

TEST(UiEdit, TextIsMaskedInMemoryWithAFreshMaskEachTime) {
  SEditBed b;
  const std::wstring secret(64, L'7');
  b.edit->SetText(secret.c_str());
  int nPlain = 0;
  for (UINT i = 0; i < b.edit->Length(); ++i) {
    nPlain += b.edit->m_pMasked[i] == L'7';
    EXPECT_LE(b.edit->m_pMask[i], 254);
  }
  // With 64 characters, about 64 / 255, or 0.25, are expected to match by chance, so a limit of 8
  // leaves ample room.
  EXPECT_LT(nPlain, 8);  // about 1 in 255 by chance
  // Copied, because the next SetText writes a new mask over this one.
  const std::wstring first(b.edit->m_pMask, 64);
  b.edit->SetText(secret.c_str());
  EXPECT_NE(std::wstring(b.edit->m_pMask, 64), first);
  EXPECT_EQ(b.Text(), secret);
}

TEST(UiEdit, GetTextRefusesAShortBufferAndTakes256Characters) {
  SEditBed b;
  b.edit->SetMaxLength(256);
  const std::wstring longText(256, L'q');
  b.edit->SetText(longText.c_str());
  EXPECT_EQ(b.edit->GetText(nullptr, 0), 256u);
  wchar_t small[256];
  wmemset(small, L'#', 256);
  // 256 characters need 257 units with the terminator. The refusal writes only an empty string,
  // and the "#" at index 1 shows that no part of the text was copied.
  EXPECT_EQ(b.edit->GetText(small, 256), 0u);
  EXPECT_EQ(small[0], L'\0');
  EXPECT_EQ(small[1], L'#');
  EXPECT_EQ(b.Text(), longText);
  b.edit->SetMaxLength(10);
  b.edit->SetText(longText.c_str());
  // SetText cuts a long text to the maximum instead of refusing it.
  EXPECT_EQ(b.edit->Length(), 10u);
}

TEST(UiEdit, ValidityIsAWholeMatchAndEmptyIsNeverValid) {
  SEditBed b;
  EXPECT_FALSE(b.edit->IsTextValid());
  // A malformed or null pattern is reported by the return value, not by an exception.
  EXPECT_FALSE(b.edit->SetTextValidity(L"[unclosed"));
  EXPECT_FALSE(b.edit->SetTextValidity(nullptr));
  EXPECT_TRUE(b.edit->SetTextValidity(L"[0-9]{6}"));
  b.edit->SetText(L"123456");
  EXPECT_TRUE(b.edit->IsTextValid());
  b.edit->SetText(L"1234567");
  EXPECT_FALSE(b.edit->IsTextValid());  // a search would have found six digits
  // Validity is only a verdict: the seven characters stay in the edit.
  EXPECT_EQ(b.edit->GetTextByteLength(), 7u);
}

TEST(UiEdit, PasteShortensThePastedPartUntilItMatchesAndNeverFillsAPasswordEdit) {
  SEditBed b;
  b.edit->EnablePaste(TRUE);
  b.edit->SetTextRestrict(L"^\\w+$");
  PutClipboardText(L"ab-cd");
  SetKey(VK_CONTROL, true);
  b.edit->OnChar(0x16, 0x2F0001);
  SetKey(VK_CONTROL, false);
  // "ab-cd", "ab-c" and "ab-" all contain or end in a character that \w rejects, so the paste
  // shrinks to "ab".
  EXPECT_EQ(b.Text(), L"ab");
  b.edit->SetRightClickPaste(TRUE);
  // Without this the paste would join the text already there and give "abxyz".
  b.edit->SetClearBeforePaste(TRUE);
  PutClipboardText(L"xyz");
  EXPECT_EQ(b.edit->OnRClick(0, Pt(20, 20)), b.edit);
  EXPECT_EQ(b.Text(), L"xyz");
  b.edit->AddStyle(UI_ES_PASSWORD);
  b.edit->Clear();
  // The clipboard still holds "xyz", which the pattern accepts, so only the password style can be
  // the reason for the refusal.
  EXPECT_EQ(b.edit->OnRClick(0, Pt(20, 20)), nullptr);
  SetKey(VK_CONTROL, true);
  b.edit->OnChar(0x16, 0x2F0001);
  SetKey(VK_CONTROL, false);
  EXPECT_EQ(b.Text(), L"");
}

TEST(UiEdit, ClipboardWithoutTextOrLongerThanTheMaximumIsBounded) {
  SEditBed b;
  b.edit->EnablePaste(TRUE);
  ASSERT_TRUE(OpenClipboard(nullptr));
  EmptyClipboard();
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 16);
  // Sixteen bytes in a private format, with no Unicode text beside them, so there is nothing to
  // paste.
  memset(GlobalLock(h), 0x41, 16);
  GlobalUnlock(h);
  SetClipboardData(RegisterClipboardFormatW(L"ZimoBinary"), h);
  CloseClipboard();
  b.edit->PasteFromClipboard();
  EXPECT_EQ(b.Text(), L"");
  b.edit->SetMaxLength(8);
  PutClipboardText(std::wstring(5000, L'z').c_str());
  b.edit->PasteFromClipboard();
  EXPECT_EQ(b.Text(), std::wstring(8, L'z'));
}

TEST(UiEdit, PasswordShowsDotsAndPutsTheCaretAfterTheLastOne) {
  SEditBed b;
  b.edit->AddStyle(UI_ES_PASSWORD);
  b.edit->SetText(L"abc");
  b.edit->SetFocus(TRUE);
  b.t.page->ResizeCanvas(b.t.hScreen, 350, 240);
  BOOL bOut = FALSE;
  b.t.page->Paint(b.t.layer->m_hLayerDC, nullptr, TRUE, &bOut);
  // The third dot has its centre at 5 + 4 + 22 = 31 and reaches 35, so the caret stands right
  // behind it at 36.
  EXPECT_EQ(b.edit->m_ptCaret.x, 36);
  EXPECT_EQ(b.edit->m_ptCaret.y, (26 - 18) / 2);
  HDC hCanvas = b.t.page->m_hCanvasDC;
  // The edit's middle row in page coordinates: its top at 10 plus half of its height of 26.
  const int cy = 10 + 13;
  // Dot centres at 10 + 5 + 4 + 11 k; the gaps between dots stay white.
  for (int k = 0; k < 3; ++k) EXPECT_EQ(GetPixel(hCanvas, 10 + 5 + 4 + 11 * k, cy), 0x000000u) << k;
  // The first dot covers 15 to 23 and the second starts at 26, so 25 lies in the gap.
  EXPECT_EQ(GetPixel(hCanvas, 10 + 5 + 9 + 1, cy), 0xFFFFFFu);
  // A fourth dot would have its centre here; white shows that only three were drawn.
  EXPECT_EQ(GetPixel(hCanvas, 10 + 5 + 4 + 33, cy), 0xFFFFFFu);
}

TEST(UiEdit, ClearButtonClearsAndCapsLockIconShowsOnAFocusedPassword) {
  SEditBed b;
  b.edit->ShowClearButton(TRUE);
  b.edit->SetText(L"hello");
  // The edit ends at x = 210, so 205 is close to its right end, where the clear button is.
  const LPARAM inZone = Pt(10 + 200 - 5, 20);
  b.edit->OnMouseMove(0, inZone);
  EXPECT_EQ(b.edit->m_nClearState, 1u);
  // The press goes through the layer, so its routing to the edit is tested too.
  b.t.layer->OnLButtonDown(0, inZone);
  EXPECT_EQ(b.edit->m_nClearState, 2u);
  b.t.layer->OnLButtonUp(0, inZone);
  b.t.layer->OnClick(0, inZone);
  EXPECT_EQ(b.Text(), L"");
  EXPECT_EQ(b.edit->m_nClearState, 0u);

  b.edit->ShowClearButton(FALSE);
  b.edit->AddStyle(UI_ES_PASSWORD);
  b.edit->LoadCapsLockIcon();
  ASSERT_NE(b.edit->m_pCapsImage, nullptr);
  b.edit->SetFocus(TRUE);
  // Set by hand, so the result does not depend on the real state of the key.
  b.edit->m_bCapsLock = 1;
  b.t.page->ResizeCanvas(b.t.hScreen, 350, 240);
  BOOL bOut = FALSE;
  b.t.page->Paint(b.t.layer->m_hLayerDC, nullptr, TRUE, &bOut);
  // The icon sits at right - frame - size - 17 + 16 (no clear button), 20 x 20 at most.
  const int nSize = 20;
  // The icon's corner is at (188, 13), from 10 + 200 - 1 - 20 - 1 and 10 + 3; the tested pixel
  // lies two further in on both axes.
  const int x = 10 + 200 - 1 - nSize - 1 + 2;
  const int y = 10 + (26 - nSize) / 2 + 2;
  EXPECT_EQ(GetPixel(b.t.page->m_hCanvasDC, x, y), RGB(250, 110, 0));
}

TEST(UiEdit, DisabledOrReadOnlyEditIgnoresTyping) {
  SEditBed b;
  b.edit->Enable(FALSE);
  b.Type(L"abc");
  EXPECT_EQ(b.Text(), L"");
  EXPECT_EQ(b.edit->OnLButtonDown(0, Pt(20, 20)), nullptr);
  // Enabled again, so that read-only alone must block the second typing.
  b.edit->Enable(TRUE);
  b.edit->m_bReadOnly = 1;
  b.Type(L"abc");
  EXPECT_EQ(b.Text(), L"");
}

TEST(UiButton, SixFrameStripStepsToItsTargets) {
  STree t;
  auto* pButton = new CButtonCtrl(t.page, 5, 10, 10, 20, 30, t.hScreen);
  t.page->AddControl(pButton, nullptr);
  Gdiplus::Bitmap strip(120, 30, PixelFormat32bppARGB);
  // The rectangle gives the size of one frame: 120 / 20 makes the six that turn the animation on.
  pButton->SetImage(&strip, RECT{0, 0, 20, 30}, TRUE);
  ASSERT_TRUE(pButton->m_bAnimated);
  EXPECT_EQ(pButton->TargetFrame(UI_STATE_HOVER), 2);
  EXPECT_EQ(pButton->TargetFrame(UI_STATE_PRESSED), 4);
  pButton->OnMouseEnter(0, 0);
  // Starting from the timer's own last tick makes each step below exactly one interval long.
  DWORD now = pButton->m_pTimers->dwLast;
  EXPECT_EQ(pButton->m_pTimers->nInterval, 50u);
  // Five ticks for a target two frames away: the frame must stop there and not run on.
  for (int i = 0; i < 5; ++i) pButton->RunTimers(now += 50);
  EXPECT_EQ(pButton->m_nFrame, 2);
  pButton->OnMouseLeave(0, 0);
  EXPECT_EQ(pButton->m_pTimers->nInterval, 30u);
  for (int i = 0; i < 5; ++i) pButton->RunTimers(now += 30);
  EXPECT_EQ(pButton->m_nFrame, 0);
  // The strip is declared after the tree and so is destroyed first; the button must not keep a
  // pointer to it.
  pButton->m_pImage = nullptr;
}

TEST(UiStatic, AutoSizeMeasuresAndMissingFontsOrNullTextAreHarmless) {
  STree t;
  auto* pLabel = new CStaticCtrl(t.page, 7, 10, 10, 300, 20, t.hScreen);
  t.page->AddControl(pLabel, nullptr);
  pLabel->SetText(L"Hello");
  const int nShort = pLabel->Width();
  EXPECT_GT(nShort, 0);
  EXPECT_LE(nShort, 300);
  pLabel->SetText(nullptr);
  wchar_t buf[16];
  // A null text is ignored, so the five characters of "Hello" are still there.
  EXPECT_EQ(pLabel->GetText(buf, 16), 5u);
  EXPECT_STREQ(buf, L"Hello");
  pLabel->SetText(std::wstring(256, L'W').c_str());
  EXPECT_EQ(pLabel->Width(), 300);  // limited to the maximum width
  wcscpy(pLabel->m_lf.lfFaceName, L"No Such Face Zimo");
  pLabel->CreateFontW();
  // GDI substitutes another font for an unknown face, so a handle is still expected.
  ASSERT_NE(pLabel->m_hFont, nullptr);
  pLabel->SetText(L"\x4E2D\x6587 text");
  BOOL bOut = FALSE;
  t.page->Paint(t.layer->m_hLayerDC, nullptr, TRUE, &bOut);
  EXPECT_TRUE(bOut);
}

}  // namespace
