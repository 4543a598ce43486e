// The demo page in a real window under Xvfb: labels in English and Chinese,
// buttons in every state, a password edit, a combo box opened by a real
// click (its drop-down is a top-most window of its own) and a list of 20
// rows scrolled half way. The screen is captured and compared with the
// reference pictures beside this file; a run writes its captures to the
// build folder, so a changed look can be inspected and, once checked by eye,
// copied over the reference.
#include "DemoHost.h"
#include <zimo/test/ScreenPicture.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#ifndef ZIMO_UI_PICTURE_REF_DIR
#error ZIMO_UI_PICTURE_REF_DIR must name the folder of the reference pictures
#endif
#ifndef ZIMO_UI_PICTURE_OUT_DIR
#error ZIMO_UI_PICTURE_OUT_DIR must name the folder for captured pictures
#endif

namespace {

using zimo::test::CDemoHost;
using zimo::test::CGdiplusSession;
using zimo::test::SDemoPage;

CGdiplusSession g_gdiplus;

constexpr int kHostX = 40;
constexpr int kHostY = 40;
// The capture: the window; the drop-down opens inside its area.
constexpr RECT kCapture{kHostX, kHostY, kHostX + zimo::test::kDemoWidth, kHostY + zimo::test::kDemoHeight};

using zimo::test::CaptureScreen;
using zimo::test::CountDifferences;
using zimo::test::LoadPng;
using zimo::test::SavePng;
using zimo::test::SPixels;

std::wstring Widen(const char* psz) {
  std::wstring s;
  for (; *psz; ++psz) s += static_cast<wchar_t>(static_cast<unsigned char>(*psz));
  return s;
}

// A host path as Wine sees it: the host's root is drive Z:.
std::wstring HostPath(const char* pszDir, const char* pszName) {
  return L"Z:" + Widen(pszDir) + (pszName != nullptr ? L"/" + Widen(pszName) : std::wstring());
}

void ExpectLooksLikeReference(const SPixels& captured, const char* pszName) {
  const std::wstring out = HostPath(ZIMO_UI_PICTURE_OUT_DIR, pszName);
  CreateDirectoryW(HostPath(ZIMO_UI_PICTURE_OUT_DIR, nullptr).c_str(), nullptr);
  ASSERT_TRUE(SavePng(captured, out));
  SPixels reference;
  ASSERT_TRUE(LoadPng(HostPath(ZIMO_UI_PICTURE_REF_DIR, pszName), &reference))
      << "no reference picture " << pszName << "; the capture is in " << ZIMO_UI_PICTURE_OUT_DIR;
  ASSERT_EQ(reference.w, captured.w);
  ASSERT_EQ(reference.h, captured.h);
  const size_t nDiff = CountDifferences(captured, reference);
  // Font smoothing may move a few edge pixels; a changed look moves many.
  EXPECT_LE(nDiff, captured.argb.size() / 200) << pszName << ": " << nDiff << " pixels differ; see "
                                               << ZIMO_UI_PICTURE_OUT_DIR;
}

void Pump(DWORD dwMs) { zimo::ui::PumpMessagesUntil([] { return false; }, dwMs); }

void ClickAt(int x, int y) {
  SetCursorPos(x, y);
  Pump(100);
  INPUT in[2]{};
  in[0].type = INPUT_MOUSE;
  in[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
  in[1].type = INPUT_MOUSE;
  in[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
  SendInput(2, in, sizeof(INPUT));
}

TEST(UiPictures, DemoPageAndItsOpenComboBox) {
  // Park the pointer where it hovers nothing.
  SetCursorPos(1000, 900);
  CDemoHost host;
  ASSERT_TRUE(host.Open(kHostX, kHostY, zimo::test::kDemoWidth, zimo::test::kDemoHeight));
  SDemoPage demo;
  zimo::test::BuildDemoPage(host.page, host.m_hRefDC, &demo);
  host.Show();
  SetForegroundWindow(host.Handle());
  Pump(800);
  ExpectLooksLikeReference(CaptureScreen(kCapture), "demo_page.png");

  // A real click on the combo box opens its drop-down.
  POINT ptCombo;
  demo.combo->GetOrigin(&ptCombo);
  ClickAt(kHostX + ptCombo.x + 100, kHostY + ptCombo.y + 13);
  ASSERT_TRUE(zimo::ui::PumpMessagesUntil([&] { return demo.combo->m_bOpen != 0; }, 5000));
  HWND hPopup = demo.combo->m_pPopup->Window();
  ASSERT_NE(hPopup, nullptr);
  ASSERT_TRUE(zimo::ui::PumpMessagesUntil([&] { return demo.combo->m_pPopup->Alpha() == 255; }, 5000));
  SetCursorPos(1000, 900);
  Pump(800);
  ExpectLooksLikeReference(CaptureScreen(kCapture), "demo_page_combo_open.png");

  // A real click on its last row chooses it and closes the drop-down.
  RECT rcPopup;
  GetWindowRect(hPopup, &rcPopup);
  ClickAt(rcPopup.left + 30, rcPopup.bottom - 12);
  ASSERT_TRUE(zimo::ui::PumpMessagesUntil([&] { return demo.combo->m_pPopup->Window() == nullptr; }, 5000));
  EXPECT_EQ(demo.combo->GetCurSel(), 2);
}

}  // namespace
