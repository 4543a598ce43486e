// Window utilities for the dialogs and the device detection: the owner window
// a dialog should be shown under, a liveness check of that window's thread,
// the parent process of a process, and the message filter of user-interface
// privilege isolation. Windows only.
#pragma once

#include <windows.h>

#include <deque>
#include <span>

// The id of the process that created dwProcessId, or 0 when it cannot be
// read (no such process, no access).
DWORD GetParentProcessId(DWORD dwProcessId);

// A window to own a dialog shown by the calling thread, or nullptr when none
// fits (the dialog is then shown without an owner). Tried in this order:
//   1. a window of the caller's parent process whose first child window
//      belongs to this process: that child;
//   2. a window of this process on another thread whose first child window
//      belongs to this thread: that child;
//   3. the first visible top-level window of this thread;
//   4. the foreground window of the moment the search began.
HWND GetOwnerWindow();

// TRUE when the thread of hWnd answers a message within 2000 ms; FALSE for a
// hung, dead, destroyed or null window.
BOOL CheckIfSpecifiedWindowCanBeParentWindow(HWND hWnd);

// Lets each message through the message filter of user-interface privilege
// isolation. The list of message ids ends with 0. Returns 0, or the folded
// last error when the filter function cannot be found; a message the filter
// refuses is only traced. Systems before major version 6 need no filter.
HRESULT ChangeUserMsgFilter(UINT uMessage, ...);

namespace zimo::window {

// One node of the desktop's window tree. The root has no window, process id
// 0 and thread id 0.
struct SWindowNode {
  SWindowNode* pFirstChild = nullptr;
  SWindowNode* pNextSibling = nullptr;
  HWND hWnd = nullptr;
  DWORD dwProcessId = 0;
  DWORD dwThreadId = 0;
};

// The tree GetOwnerWindow searches. Nodes live as long as the tree; children
// keep the order in which they were added.
class CWindowTree {
 public:
  CWindowTree();
  CWindowTree(const CWindowTree&) = delete;
  CWindowTree& operator=(const CWindowTree&) = delete;

  // nullptr only when the root could not be allocated.
  SWindowNode* Root() noexcept { return m_pRoot; }
  const SWindowNode* Root() const noexcept { return m_pRoot; }

  // Appends a new child to pParent's list; nullptr when pParent is nullptr
  // or the node cannot be allocated.
  SWindowNode* AddChild(SWindowNode* pParent, HWND hWnd, DWORD dwProcessId, DWORD dwThreadId) noexcept;

  // Depth-first search for hWnd in the subtrees of pTop's children (pTop
  // itself is not compared); nullptr when not found.
  static SWindowNode* FindBelow(SWindowNode* pTop, HWND hWnd) noexcept;

  // Fills the tree with every window on the desktop: each top-level window
  // a child of the root, each descendant under its parent's node.
  void BuildFromDesktop() noexcept;

 private:
  std::deque<SWindowNode> m_nodes;
  SWindowNode* m_pRoot = nullptr;
};

// Which preference gave GetOwnerWindow's answer.
enum class EOwnerMethod { None, ParentProcess, OtherThread, TopLevel, Foreground };

// Who is asking, and what the desktop looked like when the search began.
struct SOwnerQuery {
  DWORD dwProcessId = 0;
  DWORD dwThreadId = 0;
  DWORD dwParentProcessId = 0;
  HWND hForeground = nullptr;
  // IsWindowVisible when nullptr.
  BOOL(WINAPI* pfnIsVisible)(HWND) = nullptr;
};

// The search of GetOwnerWindow over a built tree; pMethod (optional)
// receives the preference that answered.
HWND SearchOwnerWindow(const CWindowTree& tree, const SOwnerQuery& query, EOwnerMethod* pMethod = nullptr);

// ChangeWindowMessageFilter's shape.
using PFN_CHANGE_MESSAGE_FILTER = BOOL(WINAPI*)(UINT, DWORD);

// ChangeUserMsgFilter's work for a known major version of the system, over a
// list without the terminating 0. pfnChange nullptr: the filter function is
// looked up in user32.dll; otherwise pfnChange is called instead.
HRESULT ChangeUserMsgFilterFor(DWORD dwMajorVersion, std::span<const UINT> messages,
                               PFN_CHANGE_MESSAGE_FILTER pfnChange = nullptr);

}  // namespace zimo::window
