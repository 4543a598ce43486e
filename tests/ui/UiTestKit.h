// A bed for toolkit tests: a root dialog layer without a window that
// delivers private messages at once and records those addressed to id 0, a
// page that records its page messages, and a memory DC to build on.
#pragma once

#include <zimo/ui/ControlBase.h>
#include <zimo/ui/Controls.h>
#include <zimo/ui/DialogLayer.h>
#include <zimo/ui/Layer.h>
#include <zimo/ui/ScrollList.h>

#include <objidl.h>
#include <gdiplus.h>

#include <vector>

namespace zimo::test {

struct SPageMessage {
  UINT nTarget;
  UINT nMsg;
  WPARAM wParam;
  LPARAM lParam;
  bool operator==(const SPageMessage&) const = default;
};

class CRecordingPage : public CPage {
 public:
  using CPage::CPage;
  LRESULT OnPageMessage(UINT nTarget, UINT nMsg, WPARAM wParam, LPARAM lParam) override {
    m_messages.push_back({nTarget, nMsg, wParam, lParam});
    return 0;
  }
  // The notifications (PRIVMSG_NOTIFY) only.
  std::vector<SPageMessage> Notifications() const {
    std::vector<SPageMessage> v;
    for (const auto& m : m_messages) {
      if (m.nMsg == PRIVMSG_NOTIFY) v.push_back(m);
    }
    return v;
  }
  // The page's own notifications: Enter (1), Escape and cancels (2).
  std::vector<SPageMessage> KeyNotifications() const {
    std::vector<SPageMessage> v;
    for (const auto& m : Notifications()) {
      if (m.wParam == 1 || m.wParam == 2) v.push_back(m);
    }
    return v;
  }
  std::vector<SPageMessage> m_messages;
};

class CTestRoot : public CDialogLayer<CTestRoot> {
 public:
  LRESULT SendPrivMsg(UINT nTarget, UINT nMsg, WPARAM wParam, LPARAM lParam) override {
    return DispatchPrivMsg(nTarget, nMsg, wParam, lParam);
  }
  LRESULT OnPrivateMessage(UINT nMsg, WPARAM wParam, LPARAM lParam) {
    m_rootMessages.push_back({0, nMsg, wParam, lParam});
    return 0;
  }
  std::vector<SPageMessage> m_rootMessages;
};

// GDI+ for the lifetime of a test program.
class CGdiplusSession {
 public:
  CGdiplusSession() {
    Gdiplus::GdiplusStartupInput input;
    Gdiplus::GdiplusStartup(&m_token, &input, nullptr);
  }
  ~CGdiplusSession() { Gdiplus::GdiplusShutdown(m_token); }

 private:
  ULONG_PTR m_token = 0;
};

// A root with one layer of w x h and one recording page of the same size.
struct STree {
  explicit STree(int w = 350, int h = 240, UINT nPageId = 10) {
    hScreen = GetDC(nullptr);
    root.m_hRefDC = hScreen;
    root.m_rc = RECT{0, 0, w, h};
    root.m_bVisible = 1;
    ReadToolkitOSVersion();
    InitSharedFont();
    layer = new CLayer(&root, 1, 0, 0, w, h, hScreen);
    root.AddChild(layer);
    page = new CRecordingPage(layer, nPageId, 0, 0, w, h, hScreen);
    layer->AddPage(page, 0);
  }
  ~STree() {
    root.DestroyChildren();
    ReleaseDC(nullptr, hScreen);
  }
  STree(const STree&) = delete;
  STree& operator=(const STree&) = delete;

  HDC hScreen = nullptr;
  CTestRoot root;
  CLayer* layer = nullptr;
  CRecordingPage* page = nullptr;
};

inline LPARAM Pt(int x, int y) { return MAKELPARAM(static_cast<WORD>(x), static_cast<WORD>(y)); }

// Sets or clears a key in this thread's keyboard state.
inline void SetKey(int nVk, bool bDown) {
  BYTE keys[256];
  GetKeyboardState(keys);
  keys[nVk] = bDown ? 0x80 : 0;
  SetKeyboardState(keys);
}

}  // namespace zimo::test
