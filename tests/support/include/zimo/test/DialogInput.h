// Acting as the user of a window with real input (SendInput): key presses,
// typed characters and clicks, as the picture tests and tools/sim-run.sh's
// PIN answerer do it. No test framework here: the rig's own programs use it.
#pragma once

#include <windows.h>

#include <functional>
#include <span>

namespace zimo::test {

// dwPeriodMs: how often the predicate is asked; a costly one (a read of
// the whole connection table, say) over a wait of seconds is asked less.
inline bool WaitFor(const std::function<bool()>& pred, DWORD dwMs = 20000, DWORD dwPeriodMs = 20) {
  const ULONGLONG ullEnd = GetTickCount64() + dwMs;
  while (!pred()) {
    if (GetTickCount64() > ullEnd) return false;
    Sleep(dwPeriodMs);
  }
  return true;
}

// Shown whole: a window that fades in takes keys and clicks only once it is
// opaque.
inline bool FadedIn(HWND hWnd) {
  BYTE byAlpha = 255;
  DWORD dwFlags = 0;
  if ((GetWindowLongW(hWnd, GWL_EXSTYLE) & WS_EX_LAYERED) != 0 &&
      GetLayeredWindowAttributes(hWnd, nullptr, &byAlpha, &dwFlags) && (dwFlags & LWA_ALPHA) != 0) {
    return byAlpha == 255;
  }
  return true;
}

// A key pressed and released, then a pause for the dialog to take it.
inline void PressKey(WORD wVk, DWORD dwPauseMs = 80) {
  INPUT in[2]{};
  in[0].type = in[1].type = INPUT_KEYBOARD;
  in[0].ki.wVk = in[1].ki.wVk = wVk;
  in[1].ki.dwFlags = KEYEVENTF_KEYUP;
  SendInput(2, in, sizeof(INPUT));
  Sleep(dwPauseMs);
}

// Digits and capitals, whose virtual keys are their characters.
inline void TypeText(const char* psz, DWORD dwPauseMs = 80) {
  for (; *psz; ++psz) PressKey(static_cast<WORD>(*psz), dwPauseMs);
}

// One key going down or up with its scan code, for dialogs that read the
// keyboard through a low-level hook.
inline void KeyWithScan(WORD wVk, bool bUp) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = wVk;
  in.ki.wScan = static_cast<WORD>(MapVirtualKeyW(wVk, MAPVK_VK_TO_VSC));
  in.ki.dwFlags = bUp ? KEYEVENTF_KEYUP : 0;
  SendInput(1, &in, sizeof(in));
  Sleep(30);
}

// A left click at a screen point: the pointer settles there first, and the
// window gets a pause to take the click.
inline void ClickAt(int x, int y, DWORD dwSettleMs = 100, DWORD dwPauseMs = 300) {
  SetCursorPos(x, y);
  Sleep(dwSettleMs);
  INPUT in[2]{};
  in[0].type = in[1].type = INPUT_MOUSE;
  in[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
  in[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
  SendInput(2, in, sizeof(INPUT));
  Sleep(dwPauseMs);
}

// A click in the middle of a control.
inline void ClickControl(HWND hControl) {
  RECT rc{};
  GetWindowRect(hControl, &rc);
  ClickAt((rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2, 50, 100);
}

// Cancel: the right half of the popup's bottom row.
inline void ClickCancel(HWND hWnd) {
  RECT rc{};
  GetWindowRect(hWnd, &rc);
  ClickAt(rc.right - 80, rc.bottom - 15);
}

// Characters as a keyboard types them: each one's key with its scan code
// (dialogs that read the keyboard through a low-level hook see what a real
// keyboard sends), Shift held where the layout needs it. fnStillThere, when
// given, is asked before each key: keys go to whatever window is in front,
// and a secret must not land in another one. False for a character the
// layout has no key for (nothing is typed then) or when fnStillThere said
// no (the rest is not typed).
inline bool TypeCharacters(std::span<const char> chars, const std::function<bool()>& fnStillThere = {}) {
  for (const char ch : chars) {
    if (VkKeyScanW(static_cast<wchar_t>(static_cast<unsigned char>(ch))) == -1) return false;
  }
  for (const char ch : chars) {
    if (fnStillThere && !fnStillThere()) return false;
    const SHORT sKey = VkKeyScanW(static_cast<wchar_t>(static_cast<unsigned char>(ch)));
    const WORD wVk = static_cast<WORD>(sKey & 0xFF);
    const bool bShift = (sKey & 0x100) != 0;
    if (bShift) KeyWithScan(VK_SHIFT, false);
    KeyWithScan(wVk, false);
    KeyWithScan(wVk, true);
    if (bShift) KeyWithScan(VK_SHIFT, true);
  }
  return true;
}

}  // namespace zimo::test
