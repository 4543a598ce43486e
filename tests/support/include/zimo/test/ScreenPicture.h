// Screen captures and PNG references for the picture tests: a rectangle of
// the screen (the X display the test runs on) read into ARGB pixels, saved
// and loaded as PNG through GDI+, and compared with a per-channel tolerance.
#pragma once

#include <windows.h>
#include <objidl.h>
#include <gdiplus.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace zimo::test {

struct SPixels {
  int w = 0;
  int h = 0;
  std::vector<DWORD> argb;
};

inline SPixels CaptureScreen(const RECT& rc) {
  SPixels p;
  p.w = rc.right - rc.left;
  p.h = rc.bottom - rc.top;
  p.argb.resize(static_cast<size_t>(p.w) * p.h);
  HDC hScreen = GetDC(nullptr);
  HDC hMem = CreateCompatibleDC(hScreen);
  BITMAPINFO bmi{};
  bmi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bmi.bmiHeader.biWidth = p.w;
  bmi.bmiHeader.biHeight = -p.h;
  bmi.bmiHeader.biPlanes = 1;
  bmi.bmiHeader.biBitCount = 32;
  void* pvBits = nullptr;
  HBITMAP hBitmap = CreateDIBSection(hScreen, &bmi, DIB_RGB_COLORS, &pvBits, nullptr, 0);
  HGDIOBJ hOld = SelectObject(hMem, hBitmap);
  BitBlt(hMem, 0, 0, p.w, p.h, hScreen, rc.left, rc.top, SRCCOPY);
  GdiFlush();
  const auto* pSrc = static_cast<const DWORD*>(pvBits);
  for (size_t i = 0; i < p.argb.size(); ++i) p.argb[i] = pSrc[i] | 0xFF000000u;
  SelectObject(hMem, hOld);
  DeleteObject(hBitmap);
  DeleteDC(hMem);
  ReleaseDC(nullptr, hScreen);
  return p;
}

// The rectangle once two captures dwStillMs apart are equal (null pixels
// when it never settles within the bound).
inline SPixels CaptureSettled(const RECT& rc, DWORD dwBoundMs = 15000, DWORD dwStillMs = 300) {
  SPixels last = CaptureScreen(rc);
  const ULONGLONG ullEnd = GetTickCount64() + dwBoundMs;
  while (GetTickCount64() < ullEnd) {
    Sleep(dwStillMs);
    SPixels now = CaptureScreen(rc);
    if (now.argb == last.argb) return now;
    last = std::move(now);
  }
  return {};
}

inline bool SavePng(const SPixels& p, const std::wstring& path) {
  Gdiplus::Bitmap bitmap(p.w, p.h, p.w * 4, PixelFormat32bppARGB,
                         reinterpret_cast<BYTE*>(const_cast<DWORD*>(p.argb.data())));
  // The PNG encoder's class id.
  const CLSID png{0x557CF406, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
  return bitmap.Save(path.c_str(), &png, nullptr) == Gdiplus::Ok;
}

inline bool LoadPng(const std::wstring& path, SPixels* pOut) {
  Gdiplus::Bitmap bitmap(path.c_str());
  if (bitmap.GetLastStatus() != Gdiplus::Ok) return false;
  pOut->w = static_cast<int>(bitmap.GetWidth());
  pOut->h = static_cast<int>(bitmap.GetHeight());
  pOut->argb.resize(static_cast<size_t>(pOut->w) * pOut->h);
  Gdiplus::Rect rc(0, 0, pOut->w, pOut->h);
  Gdiplus::BitmapData data{};
  if (bitmap.LockBits(&rc, Gdiplus::ImageLockModeRead, PixelFormat32bppARGB, &data) != Gdiplus::Ok) return false;
  for (int y = 0; y < pOut->h; ++y) {
    memcpy(&pOut->argb[static_cast<size_t>(y) * pOut->w], static_cast<BYTE*>(data.Scan0) + y * data.Stride,
           static_cast<size_t>(pOut->w) * 4);
  }
  bitmap.UnlockBits(&data);
  return true;
}

// Pixels whose colour differs by more than a small amount in any channel
// (font smoothing and gradients vary a little between X servers).
inline size_t CountDifferences(const SPixels& a, const SPixels& b) {
  size_t n = 0;
  for (size_t i = 0; i < a.argb.size(); ++i) {
    for (int shift : {0, 8, 16}) {
      const int ca = static_cast<int>((a.argb[i] >> shift) & 0xFF);
      const int cb = static_cast<int>((b.argb[i] >> shift) & 0xFF);
      if (std::abs(ca - cb) > 48) {
        ++n;
        break;
      }
    }
  }
  return n;
}

}  // namespace zimo::test
