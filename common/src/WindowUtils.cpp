// Owner-window search, window liveness, parent process and message filter.
#include <zimo/WindowUtil.h>

#include <zimo/CSPUtil.h>

#include <cstdarg>
#include <new>
#include <vector>

// ---------------------------------------------------------------- tracing
//
// Every trace line of this file goes through the four names below, so the
// back end they reach is chosen in this one place.
#include <zimo/CSPTrace.h>

using CWinTraceScope = CSPTraceHelper;
// "[pid:tid:U] [function] text" at level 1; fmt is a wide string literal.
#define WIN_TRACE_LINE(function, fmt, ...) CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, function, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

// ---------------------------------------------------------------- helpers

HRESULT FoldResult(LONG lValue) { return CSPFoldStatus(lValue); }
HRESULT FoldLastError() { return CSPFoldLastError(); }

// Owns one reference to a loaded library and gives it back on destruction. Copying is disabled
// because two owners would free the same reference twice. Pointers from Find are to be used only
// while the object lives.
class CLibrary {
 public:
  // pszName nullptr: holds nothing.
  explicit CLibrary(LPCWSTR pszName) noexcept : m_hModule(pszName != nullptr ? LoadLibraryW(pszName) : nullptr) {}
  ~CLibrary() {
    if (m_hModule != nullptr) FreeLibrary(m_hModule);
  }
  CLibrary(const CLibrary&) = delete;
  CLibrary& operator=(const CLibrary&) = delete;
  HMODULE Get() const noexcept { return m_hModule; }
  // Call this only after Get() has returned a non-null module. A null result means that the name
  // is not exported, and the last error then tells why.
  template <typename TFunction>
  TFunction Find(LPCSTR pszName) const noexcept {
    return reinterpret_cast<TFunction>(reinterpret_cast<void*>(GetProcAddress(m_hModule, pszName)));
  }

 private:
  HMODULE m_hModule;
};

// Closes a kernel handle on scope exit. Null is the empty value, as OpenProcess returns it on
// failure; INVALID_HANDLE_VALUE is not treated as empty, so handles from functions that fail with
// it do not belong here.
class CKernelHandle {
 public:
  explicit CKernelHandle(HANDLE hHandle) noexcept : m_hHandle(hHandle) {}
  ~CKernelHandle() {
    if (m_hHandle != nullptr) CloseHandle(m_hHandle);
  }
  CKernelHandle(const CKernelHandle&) = delete;
  CKernelHandle& operator=(const CKernelHandle&) = delete;
  HANDLE Get() const noexcept { return m_hHandle; }

 private:
  HANDLE m_hHandle;
};

// The native layer's basic process record (48 bytes in 64-bit processes).
struct SProcessBasicInformation {
  // Field order and types must match the system's layout, because the query fills the record by
  // offset. In 64-bit processes each LONG is followed by four bytes of padding, which puts the
  // last field at offset 40.
  LONG lExitStatus;
  PVOID pvPebBaseAddress;
  ULONG_PTR uAffinityMask;
  LONG lBasePriority;
  ULONG_PTR uUniqueProcessId;
  ULONG_PTR uInheritedFromUniqueProcessId;
};
using PFN_QUERY_PROCESS = LONG(WINAPI*)(HANDLE, int, PVOID, ULONG, PULONG);
constexpr int kProcessBasicInformation = 0;
constexpr DWORD kProcessQueryInformation = 0x400;
// Adds a message to those that windows of lower integrity may send to this process.
constexpr DWORD kMessageFilterAdd = 1;
constexpr UINT kLivenessTimeoutMs = 2000;

}  // namespace

namespace zimo::window {
namespace {

// The pre-order walk of methods 1 and 2: each node before its children, its
// children before its next sibling. Recursion follows the nesting of
// windows only; siblings are a loop.
template <typename TMatch>
const SWindowNode* WalkFirst(const SWindowNode* pNode, const TMatch& match) noexcept {
  for (; pNode != nullptr; pNode = pNode->pNextSibling) {
    if (match(*pNode)) return pNode;
    // The whole subtree is searched before the next sibling. With top-level windows A and B, and
    // A1 below A, the order is A, A1, B.
    if (const SWindowNode* pFound = WalkFirst(pNode->pFirstChild, match)) return pFound;
  }
  return nullptr;
}

// The state AddDescendant needs, passed through the LPARAM. It can live on AddTopLevel's stack
// because EnumChildWindows returns only after its last callback.
struct SChildWalk {
  CWindowTree* pTree;
  SWindowNode* pTopNode;
  HWND hTop;
};

// EnumChildWindows reports descendants of every depth as one flat sequence, so the nesting is
// rebuilt here by looking up the node of each window's parent.
BOOL CALLBACK AddDescendant(HWND hWnd, LPARAM lParam) {
  auto* pWalk = reinterpret_cast<SChildWalk*>(lParam);
  const HWND hParent = GetParent(hWnd);
  SWindowNode* pParentNode =
      hParent == pWalk->hTop ? pWalk->pTopNode : CWindowTree::FindBelow(pWalk->pTopNode, hParent);
  // A window whose parent has no node is left out, for instance when the parent's allocation
  // failed. The enumeration still goes on with the other windows.
  if (pParentNode != nullptr) {
    DWORD dwProcessId = 0;
    const DWORD dwThreadId = GetWindowThreadProcessId(hWnd, &dwProcessId);
    pWalk->pTree->AddChild(pParentNode, hWnd, dwProcessId, dwThreadId);
  }
  return TRUE;
}

// Hangs each top-level window below the root, then collects its descendants before EnumWindows
// moves on to the next one.
BOOL CALLBACK AddTopLevel(HWND hWnd, LPARAM lParam) {
  auto* pTree = reinterpret_cast<CWindowTree*>(lParam);
  DWORD dwProcessId = 0;
  const DWORD dwThreadId = GetWindowThreadProcessId(hWnd, &dwProcessId);
  SWindowNode* pNode = pTree->AddChild(pTree->Root(), hWnd, dwProcessId, dwThreadId);
  // A window without a node cannot be found, and neither can its children.
  if (pNode != nullptr) {
    SChildWalk walk{pTree, pNode, hWnd};
    EnumChildWindows(hWnd, AddDescendant, reinterpret_cast<LPARAM>(&walk));
  }
  return TRUE;
}

}  // namespace

// If the root cannot be allocated the tree stays empty: BuildFromDesktop does nothing, and
// SearchOwnerWindow goes straight to the foreground window.
CWindowTree::CWindowTree() {
  try {
    m_pRoot = &m_nodes.emplace_back();
  } catch (const std::bad_alloc&) {
    m_pRoot = nullptr;
  }
}

// Returns null for a null parent or when memory runs out. Nodes refer to each other by address, so
// m_nodes must never move its elements as it grows.
SWindowNode* CWindowTree::AddChild(SWindowNode* pParent, HWND hWnd, DWORD dwProcessId, DWORD dwThreadId) noexcept {
  if (pParent == nullptr) return nullptr;
  SWindowNode* pNode = nullptr;
  try {
    pNode = &m_nodes.emplace_back();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  pNode->hWnd = hWnd;
  pNode->dwProcessId = dwProcessId;
  pNode->dwThreadId = dwThreadId;
  // Follows the links to the end of the sibling list, so that children keep the order in which
  // they were added. The first child lands in pFirstChild, the third in the second one's
  // pNextSibling. The order matters because the owner search looks at first children only.
  SWindowNode** ppLink = &pParent->pFirstChild;
  while (*ppLink != nullptr) ppLink = &(*ppLink)->pNextSibling;
  *ppLink = pNode;
  return pNode;
}

// Searches the descendants of pTop but not pTop itself, which is why AddDescendant compares with
// hTop first.
SWindowNode* CWindowTree::FindBelow(SWindowNode* pTop, HWND hWnd) noexcept {
  if (pTop == nullptr) return nullptr;
  const SWindowNode* pFound =
      WalkFirst(pTop->pFirstChild, [hWnd](const SWindowNode& node) { return node.hWnd == hWnd; });
  return const_cast<SWindowNode*>(pFound);
}

// The callbacks run inside this call, so the tree is complete on return. A second call would
// append every window again.
void CWindowTree::BuildFromDesktop() noexcept {
  if (m_pRoot == nullptr) return;
  EnumWindows(AddTopLevel, reinterpret_cast<LPARAM>(this));
}

// Tries the methods in order, and the first hit ends the search. The result is null when nothing
// matches and there is no foreground window; pMethod, if given, then receives None.
HWND SearchOwnerWindow(const CWindowTree& tree, const SOwnerQuery& query, EOwnerMethod* pMethod) {
  static constexpr wchar_t kFn[] = L"GetOwnerWindow";
  EOwnerMethod method = EOwnerMethod::None;
  HWND hOwner = nullptr;
  const SWindowNode* pRoot = tree.Root();

  if (pRoot != nullptr) {
    WIN_TRACE_LINE(kFn, L"Search owner window using method 1");
    // Looks for a window of the parent process whose first child belongs to this process, and
    // takes that child. With parent process 100 and this process 200, a window of 100 whose first
    // child is of 200 matches.
    const SWindowNode* pFound = WalkFirst(pRoot, [&query](const SWindowNode& node) {
      return node.dwProcessId == query.dwParentProcessId && node.pFirstChild != nullptr &&
             node.pFirstChild->dwProcessId == query.dwProcessId;
    });
    if (pFound != nullptr) {
      hOwner = pFound->pFirstChild->hWnd;
      method = EOwnerMethod::ParentProcess;
      WIN_TRACE_LINE(kFn, L"Owner window: %p", hOwner);
    }
  }
  if (pRoot != nullptr && method == EOwnerMethod::None) {
    WIN_TRACE_LINE(kFn, L"Search owner window using method 2");
    // The same pattern inside one process: a window of another thread whose first child belongs to
    // the querying thread. Again the child is the result, not the window that holds it.
    const SWindowNode* pFound = WalkFirst(pRoot, [&query](const SWindowNode& node) {
      return node.dwProcessId == query.dwProcessId && node.dwThreadId != query.dwThreadId &&
             node.pFirstChild != nullptr && node.pFirstChild->dwProcessId == query.dwProcessId &&
             node.pFirstChild->dwThreadId == query.dwThreadId;
    });
    if (pFound != nullptr) {
      hOwner = pFound->pFirstChild->hWnd;
      method = EOwnerMethod::OtherThread;
      WIN_TRACE_LINE(kFn, L"Owner window: %p", hOwner);
    }
  }
  if (pRoot != nullptr && method == EOwnerMethod::None) {
    WIN_TRACE_LINE(kFn, L"Search owner window from top level windows");
    BOOL(WINAPI * pfnIsVisible)(HWND) = query.pfnIsVisible != nullptr ? query.pfnIsVisible : IsWindowVisible;
    // Only the root's direct children are tested, in the order EnumWindows reported them, so the
    // first visible window of the querying thread wins.
    for (const SWindowNode* pNode = pRoot->pFirstChild; pNode != nullptr; pNode = pNode->pNextSibling) {
      if (pNode->dwProcessId == query.dwProcessId && pNode->dwThreadId == query.dwThreadId &&
          pfnIsVisible(pNode->hWnd) == 1) {
        hOwner = pNode->hWnd;
        method = EOwnerMethod::TopLevel;
        WIN_TRACE_LINE(kFn, L"Top-level owner window: %p", hOwner);
        break;
      }
    }
  }
  if (method == EOwnerMethod::None && query.hForeground != nullptr) {
    hOwner = query.hForeground;
    method = EOwnerMethod::Foreground;
    WIN_TRACE_LINE(kFn, L"Use Foreground window: %p", hOwner);
  }
  if (pMethod != nullptr) *pMethod = method;
  return hOwner;
}

// Versions below 6 have no message filter, so there is nothing to change. A caller that passes
// pfnChange supplies the function itself, and user32.dll is then not loaded here.
HRESULT ChangeUserMsgFilterFor(DWORD dwMajorVersion, std::span<const UINT> messages,
                               PFN_CHANGE_MESSAGE_FILTER pfnChange) {
  static constexpr wchar_t kFn[] = L"ChangeUserMsgFilter";
  if (dwMajorVersion < 6) {
    WIN_TRACE_LINE(kFn, L"Doesn't need change message filter");
    return S_OK;
  }
  // Held until every message is through, released on every path.
  CLibrary user32(pfnChange == nullptr ? L"user32.dll" : nullptr);
  if (pfnChange == nullptr) {
    if (user32.Get() == nullptr) {
      const HRESULT hr = FoldLastError();
      return zimo::Fail(kFn, L"LoadLibrary", hr);
    }
    zimo::Pass(kFn, L"LoadLibrary");
    pfnChange = user32.Find<PFN_CHANGE_MESSAGE_FILTER>("ChangeWindowMessageFilter");
    if (pfnChange == nullptr) {
      const HRESULT hr = FoldLastError();
      return zimo::Fail(kFn, L"GetProcAddress", hr);
    }
    zimo::Pass(kFn, L"GetProcAddress");
  }
  // The outcome for each message is only traced. S_OK therefore means that every message was
  // tried, not that every one was let through.
  for (const UINT uMessage : messages) {
    const BOOL bChanged = pfnChange(uMessage, kMessageFilterAdd);
    const DWORD dwError = GetLastError();
    WIN_TRACE_LINE(kFn, L"ChangeWindowMessageFilter: %d (%d)", bChanged, dwError);
  }
  return S_OK;
}

}  // namespace zimo::window

// ---------------------------------------------------------------- public API

DWORD GetParentProcessId(DWORD dwProcessId) {
  // Returns 0 on every failure, after reporting the step that failed. The system keeps the
  // parent's ID after that process has ended and may reuse it, so the ID need not name a running
  // process.
  static constexpr wchar_t kFn[] = L"GetParentProcessId";
  CWinTraceScope scope(kFn);
  WIN_TRACE_LINE(kFn, L"Open process: %d", dwProcessId);

  CLibrary ntdll(L"ntdll.dll");
  if (ntdll.Get() == nullptr) {
    zimo::Fail(kFn, L"LoadLibrary", FoldLastError());
    return 0;
  }
  zimo::Pass(kFn, L"LoadLibrary");
  const auto pfnQuery = ntdll.Find<PFN_QUERY_PROCESS>("NtQueryInformationProcess");
  if (pfnQuery == nullptr) {
    zimo::Fail(kFn, L"GetProcAddress", FoldLastError());
    return 0;
  }
  zimo::Pass(kFn, L"GetProcAddress");

  const CKernelHandle process(OpenProcess(kProcessQueryInformation, FALSE, dwProcessId));
  if (process.Get() == nullptr) {
    zimo::Fail(kFn, L"OpenProcess", FoldLastError());
    return 0;
  }
  zimo::Pass(kFn, L"OpenProcess");

  SProcessBasicInformation info{};
  ULONG cbReturned = 0;
  const LONG lStatus =
      pfnQuery(process.Get(), kProcessBasicInformation, &info, static_cast<ULONG>(sizeof(info)), &cbReturned);
  // The native call returns its status directly, with 0 for success, so the status is folded here
  // and not the last error.
  if (lStatus != 0) {
    zimo::Fail(kFn, L"NtQueryInformationProcess", FoldResult(lStatus));
    return 0;
  }
  zimo::Pass(kFn, L"NtQueryInformationProcess");
  return static_cast<DWORD>(info.uInheritedFromUniqueProcessId);
}

HWND GetOwnerWindow() {
  static constexpr wchar_t kFn[] = L"GetOwnerWindow";
  CWinTraceScope scope(kFn);
  // Noted before the tree is built: the fallback is the window that was in
  // front when the dialog was asked for.
  const HWND hForeground = GetForegroundWindow();

  zimo::window::SOwnerQuery query;
  query.hForeground = hForeground;
  HWND hOwner = nullptr;
  {
    // The tree is a snapshot: windows may appear or close while the search runs, and the block
    // frees the nodes before the function returns.
    zimo::window::CWindowTree tree;
    tree.BuildFromDesktop();
    query.dwProcessId = GetCurrentProcessId();
    query.dwThreadId = GetCurrentThreadId();
    query.dwParentProcessId = GetParentProcessId(query.dwProcessId);
    WIN_TRACE_LINE(kFn, L"Parent process ID: %d", query.dwParentProcessId);
    hOwner = zimo::window::SearchOwnerWindow(tree, query);
  }
  return hOwner;
}

// Tells whether the window's thread still answers messages. The call can block for up to
// kLivenessTimeoutMs, two seconds.
BOOL CheckIfSpecifiedWindowCanBeParentWindow(HWND hWnd) {
  static constexpr wchar_t kFn[] = L"CheckIfSpecifiedWindowCanBeParentWindow";
  CWinTraceScope scope(kFn);
  WIN_TRACE_LINE(kFn, L"hWnd: %p", hWnd);
  if (hWnd == nullptr) {
    WIN_TRACE_LINE(kFn, L"Because the window's message loop is not working properly, it cannot be the parent window");
    return FALSE;
  }
  DWORD_PTR dwpResult = 0;
  // WM_NULL has no effect on the window, so a reply shows only that its thread handles messages.
  // SMTO_ABORTIFHUNG ends the wait early when the system already regards that thread as hung.
  const LRESULT lrSent = SendMessageTimeoutW(hWnd, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, kLivenessTimeoutMs, &dwpResult);
  const DWORD dwError = GetLastError();
  WIN_TRACE_LINE(kFn, L"SendMessageTimeoutW return %d. dwRetCode: %#x. LastError: %#x", static_cast<int>(lrSent),
               static_cast<unsigned>(dwpResult), dwError);
  // Zero here means a failed or timed-out send. The window's own answer is in dwpResult, so an
  // answer of 0 to WM_NULL still counts as alive.
  if (lrSent == 0) {
    WIN_TRACE_LINE(kFn, L"Because the window's message loop is not working properly, it cannot be the parent window");
    return FALSE;
  }
  return TRUE;
}

// Takes a list of messages that must end with 0: WM_DROPFILES, WM_COPYDATA, 0 yields two entries.
// Without the 0 the loop would read past the arguments. A first argument of 0 gives an empty list.
HRESULT ChangeUserMsgFilter(UINT uMessage, ...) {
  static constexpr wchar_t kFn[] = L"ChangeUserMsgFilter";
  CWinTraceScope scope(kFn);

  OSVERSIONINFOEXW version{};
  version.dwOSVersionInfoSize = sizeof(version);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // Without a matching manifest newer systems report 6.2 here. That is enough, because the version
  // only decides whether the major number is below 6.
  const BOOL bVersion = GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&version));
#pragma GCC diagnostic pop
  if (!bVersion) {
    const HRESULT hr = FoldLastError();
    return zimo::Fail(kFn, L"GetVersionEx", hr);
  }
  zimo::Pass(kFn, L"GetVersionEx");
  WIN_TRACE_LINE(kFn, L"OS version: %d.%d.%d", version.dwMajorVersion, version.dwMinorVersion,
               version.dwBuildNumber);

  std::vector<UINT> messages;
  va_list args;
  va_start(args, uMessage);
  // push_back may throw, and va_end has to run on that path as well as on the normal one.
  try {
    for (UINT u = uMessage; u != 0; u = va_arg(args, UINT)) messages.push_back(u);
  } catch (const std::bad_alloc&) {
    va_end(args);
    return zimo::Fail(kFn, L"Allocate buffer", E_OUTOFMEMORY);
  }
  va_end(args);
  return zimo::window::ChangeUserMsgFilterFor(version.dwMajorVersion, messages);
}
