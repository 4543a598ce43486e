// The element and the container: tree links, coordinates, focus, Tab order,
// mouse routing, toolkit timers and painting of the tree.
#include <zimo/ui/ControlBase.h>
#include <zimo/ui/Controls.h>
#include <zimo/ui/Layer.h>
#include <zimo/ui/ScrollList.h>

#include <objidl.h>
#include <gdiplus.h>
#include <imm.h>

#include <cwchar>

namespace {

// Module-wide state shared by the toolkit's elements. It stays zeroed until UiSetModule,
// ReadToolkitOSVersion and InitSharedFont fill it.
HINSTANCE g_hToolkitModule = nullptr;
OSVERSIONINFOEXW g_osVersion{};
LOGFONTW g_sharedFont{};
// The element that currently receives captured mouse input, or null. The pointer does not own its
// element, so CControlBase's destructor and CContainer::ForgetElement clear it before it can
// dangle.
CControlBase* g_pCaptureElement = nullptr;

// The casts to short keep the sign: during a capture the mouse may be left of or above the window,
// and a low word of 0xFFFB must become -5, not 65531.
POINT UnpackPoint(LPARAM lParam) {
  return POINT{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
}

// Keeps the low 16 bits of each coordinate, which UnpackPoint sign-extends again, so values from
// -32768 to 32767 survive the round trip.
LPARAM PackPoint(const POINT& pt) { return MAKELPARAM(static_cast<WORD>(pt.x), static_cast<WORD>(pt.y)); }

}  // namespace

HINSTANCE UiGetModule() { return g_hToolkitModule; }
void UiSetModule(HINSTANCE hModule) { g_hToolkitModule = hModule; }
const OSVERSIONINFOEXW& UiOSVersion() { return g_osVersion; }
const LOGFONTW& UiSharedFont() { return g_sharedFont; }
CControlBase* UiGetCaptureElement() { return g_pCaptureElement; }
void UiSetCaptureElement(CControlBase* pElement) { g_pCaptureElement = pElement; }

// Asks RtlGetVersion at run time and returns TRUE only when it answers 0, its success status. On
// every failure path g_osVersion holds zeros apart from its size field, so version tests read
// major version 0.
BOOL ReadToolkitOSVersion() {
  ZeroMemory(&g_osVersion, sizeof(g_osVersion));
  // RtlGetVersion uses the size field to tell which structure it was given, so it must be set
  // before the call.
  g_osVersion.dwOSVersionInfoSize = sizeof(g_osVersion);
  HMODULE hNtDll = LoadLibraryW(L"NtDll.dll");
  if (hNtDll == nullptr) return FALSE;
  using PFN_RTL_GET_VERSION = LONG(WINAPI*)(OSVERSIONINFOEXW*);
  auto pfn = reinterpret_cast<PFN_RTL_GET_VERSION>(GetProcAddress(hNtDll, "RtlGetVersion"));
  BOOL bOk = FALSE;
  if (pfn != nullptr) {
    bOk = pfn(&g_osVersion) == 0;
    // A failed call may have left partial data, so the structure is put back to its empty form.
    if (!bOk) {
      ZeroMemory(&g_osVersion, sizeof(g_osVersion));
      g_osVersion.dwOSVersionInfoSize = sizeof(g_osVersion);
    }
  }
  FreeLibrary(hNtDll);
  return bOk;
}

// Fills the shared font once; a face name already present marks it as done. Call it after
// ReadToolkitOSVersion, because a major version still at 0 keeps the stock face, and before the
// first element is built, because each constructor copies the result.
void InitSharedFont() {
  if (g_sharedFont.lfFaceName[0] != L'\0') return;
  GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof(g_sharedFont), &g_sharedFont);
  // A negative height asks GDI for a character height of 13 units rather than a cell height.
  g_sharedFont.lfHeight = -13;
  if (g_osVersion.dwMajorVersion >= 6) {
    wcsncpy(g_sharedFont.lfFaceName, L"Microsoft YaHei", LF_FACESIZE - 1);
    g_sharedFont.lfFaceName[LF_FACESIZE - 1] = L'\0';
  }
  // If the stock font could not be read, the name is still empty. Setting one here also keeps the
  // test at the top of the function working on later calls.
  if (g_sharedFont.lfFaceName[0] == L'\0') {
    wcsncpy(g_sharedFont.lfFaceName, L"MS Shell Dlg", LF_FACESIZE - 1);
  }
}

void GdiTrackInit() {}
void GdiTrackTerm() {}
void GdiTrackAdd(HGDIOBJ, int, int, int, const char*) {}
void GdiTrackRemove(HGDIOBJ) {}

// ====================================================================== element

CControlBase::CControlBase(CControlBase* pParent, UINT nKind, UINT nId, int x, int y, int nWidth, int nHeight,
                           HDC hRefDC)
    : m_nKind(nKind), m_nId(nId), m_rc{x, y, x + nWidth, y + nHeight}, m_hRefDC(hRefDC), m_pParent(pParent) {
  // Window, input context, owner and root are copied from the parent once, at construction. The
  // constructor does not link the element into the parent's child list; InsertChild does that.
  if (pParent != nullptr) {
    m_pOwner = pParent->m_pOwner;
    m_hWnd = pParent->m_hWnd;
    m_hImc = pParent->m_hImc;
    m_pRoot = pParent->m_pRoot;
  } else {
    m_pRoot = this;
  }
  // Each element owns a private copy of the font description and its own font handle, so restyling
  // one element leaves the others alone.
  m_lf = g_sharedFont;
  m_hFont = CreateFontIndirectW(&m_lf);
  StateColors(m_crText, 0x000000, 0x000000, 0x000000, 0x838383);
  StateColors(m_crBack, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xC8C8C8);
}

// Children go first, while this element's own fields are still valid. For a CContainer the list is
// already empty here, because its destructor has run before this one.
CControlBase::~CControlBase() {
  DestroyChildren();
  PurgeTimers(FALSE);
  if (m_hFont != nullptr) DeleteObject(m_hFont);
  // A mouse capture must never outlive the element holding it.
  if (g_pCaptureElement == this) {
    g_pCaptureElement = nullptr;
    ReleaseCapture();
  }
}

// Both lookups climb the parent chain until an override answers; a chain without one ends in null
// at the top.
CControlBase* CControlBase::GetScrollHost() { return m_pParent != nullptr ? m_pParent->GetScrollHost() : nullptr; }
CControlBase* CControlBase::GetPage() { return m_pParent != nullptr ? m_pParent->GetPage() : nullptr; }
BOOL CControlBase::IsVisible() { return m_bVisible; }

// Looks for a dirty element anywhere in the visible subtree. A hidden element answers FALSE at
// once, so dirty flags below it do not count until it is shown.
BOOL CControlBase::NeedsRepaint() {
  if (!IsVisible()) return FALSE;
  if (m_bDirty) return TRUE;
  for (CControlBase* p = m_pFirstChild; p != nullptr; p = p->m_pNext) {
    if (p->NeedsRepaint()) return TRUE;
  }
  return FALSE;
}

// Adds up the left and top of this element and all its ancestors. Scroll offsets are not included:
// a child at (5,5) in a parent at (10,20) gives (15,25).
void CControlBase::GetOrigin(POINT* pPoint) {
  POINT pt{0, 0};
  if (m_pParent != nullptr) m_pParent->GetOrigin(&pt);
  pPoint->x = pt.x + m_rc.left;
  pPoint->y = pt.y + m_rc.top;
}

BOOL CControlBase::IsCompositionEnabled() {
  // Only the root can give a real answer. The test against this stops a root without an override
  // from calling itself forever.
  return m_pRoot != nullptr && m_pRoot != this ? m_pRoot->IsCompositionEnabled() : FALSE;
}

void CControlBase::SetBackMode(UINT nMode) {
  if (nMode != UI_BACK_TRANSPARENT && nMode != UI_BACK_OPAQUE) return;
  if (nMode != m_nBackMode) {
    m_nBackMode = nMode;
    MarkDirty();
  }
}

void CControlBase::ResetState() {}

// The caller must pass four colours, one per state; null leaves the current ones in place.
void CControlBase::SetTextColor(const COLORREF* pColors) {
  if (pColors == nullptr) return;
  for (int i = 0; i < 4; ++i) m_crText[i] = pColors[i];
  MarkDirty();
}

void CControlBase::SetBackColor(const COLORREF* pColors) {
  if (pColors == nullptr) return;
  for (int i = 0; i < 4; ++i) m_crBack[i] = pColors[i];
  MarkDirty();
}

// These three setters change only the font description. The visible font stays as it is until
// CreateFontW builds a new handle, which SetBold and EnlargeFont do for the caller.
void CControlBase::SetFontBold(BOOL bBold) { m_lf.lfWeight = bBold ? FW_BOLD : FW_NORMAL; }
void CControlBase::SetFontUnderline(BOOL bUnderline) { m_lf.lfUnderline = bUnderline != 0; }
// The height is negative, so subtracting a positive delta enlarges the font: -13 with a delta of 2
// becomes -15.
void CControlBase::AdjustFontHeight(int nDelta) { m_lf.lfHeight -= nDelta; }
CControlBase* CControlBase::FindById(UINT nId) { return m_nId == nId ? this : nullptr; }
CControlBase* CControlBase::OwnsControl(CControlBase* pElement) { return pElement == this ? this : nullptr; }

// The point is in the parent's coordinates, the same space as m_rc, and is left unchanged.
// PtInRect excludes the right and bottom edges, so touching neighbours never both match.
CControlBase* CControlBase::HitTest(POINT* pPoint) {
  if (pPoint == nullptr || !IsVisible()) return nullptr;
  return PtInRect(&m_rc, *pPoint) ? this : nullptr;
}

BOOL CControlBase::Contains(CControlBase* pElement, BOOL) { return pElement == this; }

// Gives the vertical offset to add when going from this element's space to that of its scrolled
// content. The page's and the list's own bars do not move with the content, so they get 0. The
// casts rely on m_nKind matching the real class.
int CControlBase::ChildScrollOffset(const CControlBase* pTarget) const {
  if (m_nKind == UI_KIND_PAGE) {
    auto* pPage = static_cast<const CPage*>(this);
    return pTarget == pPage->m_pPageBar ? 0 : pPage->m_nScrollOffset;
  }
  if (m_nKind == UI_KIND_SCROLLLIST) {
    auto* pList = static_cast<const CScrollList*>(this);
    return pTarget == pList->m_pScrollBar ? 0 : pList->m_nScrollOffset;
  }
  return 0;
}

// Turns a root-level point into the space that m_rc is measured in, which is the parent's and not
// the element's own. With a parent at (10,20) scrolled by 100 inside a root at (0,0), the point
// (15,50) becomes (5,130). HitTest leaves its point in the same kind of space, so handlers see one
// convention.
void CControlBase::RootToLocal(POINT* pPoint, CControlBase* pTarget) {
  if (pPoint == nullptr || m_pParent == nullptr) return;
  pPoint->x -= m_pParent->m_rc.left;
  pPoint->y -= m_pParent->m_rc.top;
  pPoint->y += m_pParent->ChildScrollOffset(pTarget);
  m_pParent->RootToLocal(pPoint, pTarget);
}

// Start on the element itself with pElement equal to this: that first call overwrites the
// rectangle with the element's box. Each ancestor then cuts it down to its own box, and an element
// clipped away completely ends with an empty rectangle.
void CControlBase::GetVisibleRect(CControlBase* pElement, RECT* pRect) {
  if (pRect == nullptr) return;
  POINT pt;
  GetOrigin(&pt);
  pt.y += ChildScrollOffset(nullptr);
  RECT box{pt.x, pt.y, pt.x + Width(), pt.y + Height()};
  if (pElement == this) {
    *pRect = box;
  } else {
    RECT rcOut;
    IntersectRect(&rcOut, pRect, &box);
    *pRect = rcOut;
  }
  if (m_pParent != nullptr) m_pParent->GetVisibleRect(pElement, pRect);
}

BOOL CControlBase::IsTabStop() { return FALSE; }
void CControlBase::OnAttach() {}

// Gaining focus works from the bottom up: each ancestor records the child on the path before its
// own OnSetFocus runs. A parent container forwards that call to its focused child, so an element's
// OnSetFocus can run through the parent and again from here. Losing focus only notifies this
// element; the parent's record stays.
void CControlBase::SetFocus(BOOL bGain) {
  if (bGain) {
    if (m_pParent != nullptr) {
      m_pParent->SetFocusChild(this);
      m_pParent->SetFocus(TRUE);
    }
    OnSetFocus(0, 0);
  } else {
    OnKillFocus(0, 0);
  }
}

CControlBase* CControlBase::SetFocusChild(CControlBase*) { return this; }
BOOL CControlBase::AddChild(CControlBase*) { return FALSE; }
BOOL CControlBase::InsertChild(CControlBase*, CControlBase*) { return FALSE; }
BOOL CControlBase::DeleteChild(CControlBase*) { return FALSE; }

void CControlBase::DestroyChildren() {
  CControlBase* p = m_pFirstChild;
  // The list head is cleared before the first delete, so a child destructor that walks its
  // parent's children finds none instead of freed nodes.
  m_pFirstChild = nullptr;
  while (p != nullptr) {
    CControlBase* pNext = p->m_pNext;
    delete p;
    p = pNext;
  }
}

// Fires each due timer at most once per pass and does not catch up: with interval 500, last tick
// 1000 and now 2700, there is one call, and the next is due at 3200.
void CControlBase::RunTimers(DWORD dwNow) {
  // Dead nodes are freed only here, before the walk. Callbacks may therefore kill timers during
  // the walk, since KillTimer just marks the node and the links stay intact.
  PurgeTimers(TRUE);
  for (SUiTimer* p = m_pTimers; p != nullptr; p = p->pNext) {
    if (p->bDead) continue;
    // A tick count that wrapped (now below last) makes the node due at once.
    if (dwNow - p->dwLast < p->nInterval && dwNow >= p->dwLast) continue;
    OnTimer(p->nId, p->nParam);
    if (p->bRepeat) {
      p->dwLast = dwNow;
    } else {
      p->bDead = 1;
    }
  }
}

LRESULT CControlBase::OnMouseEnter(WPARAM, LPARAM) {
  SetCursorShape(IDC_ARROW);
  return 0;
}
LRESULT CControlBase::OnMouseMove(WPARAM, LPARAM) { return 0; }
LRESULT CControlBase::OnMouseLeave(WPARAM, LPARAM) { return 0; }
LRESULT CControlBase::OnMouseWheel(WPARAM, LPARAM) { return 0; }
CControlBase* CControlBase::OnLButtonDown(WPARAM, LPARAM) { return this; }
CControlBase* CControlBase::OnLButtonUp(WPARAM, LPARAM) { return this; }
CControlBase* CControlBase::OnClick(WPARAM, LPARAM) { return this; }
CControlBase* CControlBase::OnLButtonDblClk(WPARAM, LPARAM) { return this; }
CControlBase* CControlBase::OnRButtonDown(WPARAM, LPARAM) { return this; }
CControlBase* CControlBase::OnRButtonUp(WPARAM, LPARAM) { return this; }
CControlBase* CControlBase::OnRClick(WPARAM, LPARAM) { return this; }
LRESULT CControlBase::OnKillFocus(WPARAM, LPARAM) { return 0; }
LRESULT CControlBase::OnSetFocus(WPARAM, LPARAM) { return 0; }
LRESULT CControlBase::OnChar(WPARAM, LPARAM) { return 0; }
LRESULT CControlBase::OnTimer(UINT, ULONG_PTR) { return 0; }

// The private-message slots ask the root; a root that does not implement
// them answers 0 instead of asking itself again.
LRESULT CControlBase::DispatchPrivMsg(UINT nTarget, UINT nMsg, WPARAM wParam, LPARAM lParam) {
  return m_pRoot != nullptr && m_pRoot != this ? m_pRoot->DispatchPrivMsg(nTarget, nMsg, wParam, lParam) : 0;
}
LRESULT CControlBase::OnPageMessage(UINT, UINT, WPARAM, LPARAM) { return 0; }
LRESULT CControlBase::SendPrivMsg(UINT nTarget, UINT nMsg, WPARAM wParam, LPARAM lParam) {
  return m_pRoot != nullptr && m_pRoot != this ? m_pRoot->SendPrivMsg(nTarget, nMsg, wParam, lParam) : 0;
}
LRESULT CControlBase::PostPrivMsg(UINT nTarget, UINT nMsg, WPARAM wParam, LPARAM lParam) {
  return m_pRoot != nullptr && m_pRoot != this ? m_pRoot->PostPrivMsg(nTarget, nMsg, wParam, lParam) : 0;
}
LRESULT CControlBase::PostTask(UINT nTarget, UINT nMsg, WPARAM wParam, LPARAM lParam) {
  return m_pRoot != nullptr && m_pRoot != this ? m_pRoot->PostTask(nTarget, nMsg, wParam, lParam) : 0;
}

// Unlike MarkDirty, this leaves the root alone unless bRoot is set, so a change made with FALSE is
// not announced at the top of the tree.
void CControlBase::Invalidate(BOOL bRoot) {
  m_bDirty = 1;
  if (bRoot && m_pRoot != nullptr) m_pRoot->m_bDirty = 1;
}

// Marks the root as well, because painting starts from there. The root is reached through
// Invalidate, and the test against this spares a second call when the element is the root.
void CControlBase::MarkDirty() {
  m_bDirty = 1;
  if (m_pRoot != nullptr && m_pRoot != this) m_pRoot->Invalidate(FALSE);
}

void CControlBase::MoveTo(int x, int y) {
  OffsetRect(&m_rc, x - m_rc.left, y - m_rc.top);
  MarkDirty();
}

void CControlBase::SetPosition(int x, int y, int nWidth, int nHeight) {
  m_rc = RECT{x, y, x + nWidth, y + nHeight};
  MarkDirty();
}

// Overwrites the whole visual state, so whatever state was shown before is lost when the element
// is enabled or disabled.
void CControlBase::Enable(BOOL bEnable) {
  m_bEnabled = bEnable ? 1 : 0;
  m_nState = bEnable ? UI_STATE_NORMAL : UI_STATE_DISABLED;
  MarkDirty();
}

void CControlBase::SetCursorShape(LPCWSTR pszCursorId) {
  HCURSOR hCursor = LoadCursorW(nullptr, pszCursorId);
  if (hCursor != GetCursor()) ::SetCursor(hCursor);
}

// There is one node per id. Setting an id again restarts its interval from now and revives a node
// that was killed but not yet purged. A new node goes to the head of the list, so a timer created
// inside OnTimer waits for the next pass. If memory runs out, no timer is set.
void CControlBase::SetTimer(UINT nId, UINT nInterval, BOOL bRepeat, ULONG_PTR nParam) {
  SUiTimer* pNode = nullptr;
  for (SUiTimer* p = m_pTimers; p != nullptr; p = p->pNext) {
    if (p->nId == nId) {
      pNode = p;
      break;
    }
  }
  if (pNode == nullptr) {
    pNode = new (std::nothrow) SUiTimer{};
    if (pNode == nullptr) return;
    pNode->nId = nId;
    pNode->pNext = m_pTimers;
    m_pTimers = pNode;
  }
  pNode->nInterval = nInterval;
  pNode->bRepeat = bRepeat ? 1 : 0;
  pNode->nParam = nParam;
  pNode->dwLast = GetTickCount();
  pNode->bDead = 0;
}

// Marks the timer and leaves it in the list. The returned node still belongs to the element and is
// freed by the next purge, so callers must neither keep nor delete it.
SUiTimer* CControlBase::KillTimer(UINT nId) {
  for (SUiTimer* p = m_pTimers; p != nullptr; p = p->pNext) {
    if (p->nId == nId && !p->bDead) {
      p->bDead = 1;
      return p;
    }
  }
  return nullptr;
}

void CControlBase::PurgeTimers(BOOL bDeadOnly) {
  // Holding the address of the link rather than of the node lets the head and inner nodes be
  // removed in the same way.
  SUiTimer** pp = &m_pTimers;
  while (*pp != nullptr) {
    SUiTimer* p = *pp;
    if (!bDeadOnly || p->bDead) {
      *pp = p->pNext;
      delete p;
    } else {
      pp = &p->pNext;
    }
  }
}

void CControlBase::CreateFontW() {
  if (m_hFont != nullptr) DeleteObject(m_hFont);
  m_hFont = CreateFontIndirectW(&m_lf);
}

void CControlBase::SetBold(BOOL bBold) {
  SetFontBold(bBold);
  CreateFontW();
  MarkDirty();
}

void CControlBase::EnlargeFont(int nDelta) {
  AdjustFontHeight(nDelta);
  CreateFontW();
  MarkDirty();
}

// Works only for static and edit elements, which keep their bits in different fields. It returns
// the combined bits after the change, or 0 for every other kind.
UINT CControlBase::AddStyle(UINT nBits) {
  if (m_nKind == UI_KIND_STATIC) {
    auto* p = static_cast<CStaticCtrl*>(this);
    p->m_nFormat |= nBits;
    MarkDirty();
    return p->m_nFormat;
  }
  if (m_nKind == UI_KIND_EDIT) {
    auto* p = static_cast<CEditCtrl*>(this);
    p->m_nStyle |= nBits;
    MarkDirty();
    return p->m_nStyle;
  }
  return 0;
}

// Stores the window and its input context on this element alone. Elements built later copy both
// from their parent in the constructor.
void CControlBase::AttachWindow(HWND hWnd) {
  m_hWnd = hWnd;
  m_hImc = ImmGetContext(hWnd);
  // The handle is kept after the release, which only ends this access to it. The next call then
  // detaches it from the window, so input method composition stays off until a context is
  // associated again.
  if (m_hImc != nullptr) ImmReleaseContext(hWnd, m_hImc);
  ImmAssociateContext(hWnd, nullptr);
  SetCursorShape(IDC_ARROW);
  CreateCaret(hWnd, nullptr, 0, UI_CARET_HEIGHT);
  HideCaret(hWnd);
}

// Packs the element id into the low word and the code into the high word: id 5 with code 2 gives
// 0x00020005. Both are cut to 16 bits. Without an enclosing page the notification is dropped.
void CControlBase::NotifyPage(UINT nCode, LPARAM lParam) {
  CControlBase* pPage = GetPage();
  if (pPage == nullptr) return;
  pPage->OnPageMessage(pPage->m_nId, PRIVMSG_NOTIFY, MAKELONG(m_nId, nCode), lParam);
}

// ====================================================================== container

CContainer::CContainer(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC)
    : CControlBase(pParent, UI_KIND_CONTAINER, nId, x, y, nWidth, nHeight, hRefDC) {
  COLORREF crBack[4];
  StateColors(crBack, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xC8C8C8);
  CContainer::SetBackColor(crBack);
  CContainer::SetBorderColor(0xB4B4B4);
  // A container that names itself as focused child means that no child has focus. The pointer is
  // therefore never null, and the code compares it with this instead.
  m_pFocusChild = this;
}

CContainer::~CContainer() {
  // Children first, while the container is still whole: their destructors
  // may still look at their parent.
  DestroyChildren();
  for (HBRUSH& h : m_ahStateBrush) {
    if (h != nullptr) DeleteObject(h);
    h = nullptr;
  }
  if (m_hBorderBrush != nullptr) DeleteObject(m_hBorderBrush);
}

BOOL CContainer::IsTabStop() { return TRUE; }

// Searches depth first, starting with the container itself, so when ids repeat the first match in
// list order wins.
CControlBase* CContainer::FindById(UINT nId) {
  if (m_nId == nId) return this;
  for (CControlBase* p = m_pFirstChild; p != nullptr; p = p->m_pNext) {
    if (CControlBase* pFound = p->FindById(nId)) return pFound;
  }
  return nullptr;
}

// Finds the deepest element under the point; among overlapping siblings the first in the list
// wins. On a child hit the point is rewritten into the space of that element's parent: with a
// container at (10,20), the point (20,30) comes back as (10,10) for a direct child. Otherwise it
// stays unchanged.
CControlBase* CContainer::HitTest(POINT* pPoint) {
  if (pPoint == nullptr || !IsVisible() || !PtInRect(&m_rc, *pPoint)) return nullptr;
  const POINT ptLocal{pPoint->x - m_rc.left, pPoint->y - m_rc.top};
  for (CControlBase* p = m_pFirstChild; p != nullptr; p = p->m_pNext) {
    POINT pt = ptLocal;
    if (CControlBase* pHit = p->HitTest(&pt)) {
      *pPoint = pt;
      return pHit;
    }
  }
  return this;
}

// With bDeep the whole subtree is searched, otherwise only the container and its direct children.
// Here pElement is only compared, not read, which lets the mouse handlers test a remembered hover
// pointer before using it.
BOOL CContainer::Contains(CControlBase* pElement, BOOL bDeep) {
  if (pElement == nullptr) return FALSE;
  if (pElement == this) return TRUE;
  for (CControlBase* p = m_pFirstChild; p != nullptr; p = p->m_pNext) {
    if (bDeep ? p->Contains(pElement, TRUE) : p == pElement) return TRUE;
  }
  return FALSE;
}

void CContainer::ResetState() {
  for (CControlBase* p = m_pFirstChild; p != nullptr; p = p->m_pNext) p->ResetState();
}

// Rebuilds the brushes from m_crBack, which the base call has just updated. With null colours the
// base changes nothing and the brushes are remade in their old colours.
void CContainer::SetBackColor(const COLORREF* pColors) {
  CControlBase::SetBackColor(pColors);
  for (int i = 0; i < 4; ++i) {
    if (m_ahStateBrush[i] != nullptr) DeleteObject(m_ahStateBrush[i]);
    m_ahStateBrush[i] = CreateSolidBrush(m_crBack[i]);
  }
}

BOOL CContainer::IsDirectChild(const CControlBase* pElement) const {
  for (CControlBase* p = m_pFirstChild; p != nullptr; p = p->m_pNext) {
    if (p == pElement) return TRUE;
  }
  return FALSE;
}

// Null stands for the container itself. The previous child is told that it lost focus only if it
// is still in the child list, so a pointer to a removed element is not followed.
CControlBase* CContainer::SetFocusChild(CControlBase* pElement) {
  if (pElement == nullptr) pElement = this;
  CControlBase* pOld = m_pFocusChild;
  if ((pOld == this || IsDirectChild(pOld)) && pOld != this && pOld != pElement) pOld->SetFocus(FALSE);
  m_pFocusChild = pElement;
  return pElement;
}

BOOL CContainer::AddChild(CControlBase* pElement) { return InsertChild(pElement, nullptr); }

// Inserts before pBefore, or at the end when it is null. Into an empty list the element goes in
// whatever pBefore is. On FALSE nothing was linked and the element still belongs to the caller;
// once linked, the container deletes it.
BOOL CContainer::InsertChild(CControlBase* pElement, CControlBase* pBefore) {
  if (pElement == nullptr) return FALSE;
  if (m_pFirstChild == nullptr || pBefore == m_pFirstChild) {
    pElement->m_pNext = m_pFirstChild;
    m_pFirstChild = pElement;
    MarkDirty();
    return TRUE;
  }
  CControlBase* pPrev = m_pFirstChild;
  while (pPrev->m_pNext != nullptr && pPrev->m_pNext != pBefore) pPrev = pPrev->m_pNext;
  if (pPrev->m_pNext != pBefore) return FALSE;  // pBefore is no child
  pElement->m_pNext = pBefore;
  pPrev->m_pNext = pElement;
  MarkDirty();
  return TRUE;
}

// Drops the focus, hover and capture pointers that lead into the subtree of pElement. It must run
// while that subtree is still whole, because Contains walks it. Ancestors may still hold a hover
// pointer into it, which their mouse handlers check with Contains first.
void CContainer::ForgetElement(CControlBase* pElement) {
  if (m_pFocusChild != this && pElement->Contains(m_pFocusChild, TRUE)) m_pFocusChild = this;
  if (m_pHoverChild != nullptr && pElement->Contains(m_pHoverChild, TRUE)) m_pHoverChild = nullptr;
  if (g_pCaptureElement != nullptr && pElement->Contains(g_pCaptureElement, TRUE)) {
    g_pCaptureElement = nullptr;
    ReleaseCapture();
  }
}

BOOL CContainer::DeleteChild(CControlBase* pElement) {
  if (pElement == nullptr || !IsDirectChild(pElement)) return FALSE;
  // This has to come before the unlinking and the delete, as it still asks the element about its
  // descendants.
  ForgetElement(pElement);
  if (m_pFirstChild == pElement) {
    m_pFirstChild = pElement->m_pNext;
  } else {
    CControlBase* pPrev = m_pFirstChild;
    while (pPrev->m_pNext != pElement) pPrev = pPrev->m_pNext;
    pPrev->m_pNext = pElement->m_pNext;
  }
  pElement->m_pNext = nullptr;
  delete pElement;
  MarkDirty();
  return TRUE;
}

void CContainer::RunTimers(DWORD dwNow) {
  CControlBase::RunTimers(dwNow);
  for (CControlBase* p = m_pFirstChild; p != nullptr; p = p->m_pNext) p->RunTimers(dwNow);
}

// pOrigin is the position of the parent's space on the device. With (100,50) and m_rc starting at
// (10,20), the children are painted relative to (110,70). pbOut is only ever set to TRUE, so the
// caller must initialise it.
void CContainer::Paint(HDC hDC, const POINT* pOrigin, BOOL bForce, BOOL* pbOut) {
  POINT ptOrigin = pOrigin != nullptr ? *pOrigin : POINT{0, 0};
  ptOrigin.x += m_rc.left;
  ptOrigin.y += m_rc.top;
  if (bForce || m_bDirty) {
    // The background gets the parent's origin rather than the shifted one, because it adds m_rc
    // itself.
    if (m_nBackMode == UI_BACK_OPAQUE) PaintBackground(hDC, pOrigin);
    if (pbOut != nullptr) *pbOut = TRUE;
  }
  // A repainted background covers the children, so they must all redraw as well. If the container
  // is clean, each child still gets the call and can decide by its own flag.
  const BOOL bChildForce = bForce ? TRUE : static_cast<BOOL>(m_bDirty);
  for (CControlBase* p = m_pFirstChild; p != nullptr; p = p->m_pNext) {
    if (p->IsVisible()) p->Paint(hDC, &ptOrigin, bChildForce, pbOut);
  }
  m_bDirty = 0;
}

// Picks the element for a mouse message and gives the point in the space that its handler expects.
// A capture counts only if its holder lies inside this container; otherwise the normal hit test
// decides. The result may be the container itself, which callers must treat separately to avoid
// calling themselves again, or null when the point is outside.
CControlBase* CContainer::RouteTarget(LPARAM lParam, BOOL bUseCapture, LPARAM* plLocal) {
  POINT pt = UnpackPoint(lParam);
  if (bUseCapture && g_pCaptureElement != nullptr && g_pCaptureElement != this &&
      Contains(g_pCaptureElement, TRUE)) {
    g_pCaptureElement->RootToLocal(&pt, g_pCaptureElement);
    *plLocal = PackPoint(pt);
    return g_pCaptureElement;
  }
  CControlBase* pHit = HitTest(&pt);
  *plLocal = PackPoint(pt);
  return pHit;
}

LRESULT CContainer::OnMouseMove(WPARAM wParam, LPARAM lParam) {
  // The remembered element may have been deleted deeper in the tree since the last move, so it is
  // dropped if it can no longer be found.
  if (m_pHoverChild != nullptr && !Contains(m_pHoverChild, TRUE)) m_pHoverChild = nullptr;
  LPARAM lLocal = lParam;
  CControlBase* pTarget = RouteTarget(lParam, TRUE, &lLocal);
  if (pTarget != m_pHoverChild) {
    // Moving from an element into one of its own descendants is not a leave, so the outer element
    // is told nothing. The coordinates passed are already those of the new target.
    if (m_pHoverChild != nullptr && !m_pHoverChild->Contains(pTarget, TRUE)) m_pHoverChild->OnMouseLeave(wParam, lLocal);
    if (pTarget != nullptr) pTarget->OnMouseEnter(wParam, lLocal);
    m_pHoverChild = pTarget;
  }
  if (pTarget == nullptr) {
    SetCursorShape(IDC_ARROW);
    return 0;
  }
  if (pTarget == this) return 0;
  return pTarget->OnMouseMove(wParam, lLocal);
}

LRESULT CContainer::OnMouseLeave(WPARAM wParam, LPARAM lParam) {
  if (m_pHoverChild != nullptr && m_pHoverChild != this && Contains(m_pHoverChild, TRUE)) {
    m_pHoverChild->OnMouseLeave(wParam, lParam);
  }
  m_pHoverChild = nullptr;
  return 0;
}

LRESULT CContainer::OnMouseWheel(WPARAM wParam, LPARAM lParam) {
  CControlBase* pHost = GetScrollHost();
  // Returns -1 when there is no scroll host or when the host is the page itself; only an inner
  // host is sent the wheel from here.
  if (GetPage() == pHost || pHost == nullptr) return -1;
  return pHost->OnMouseWheel(wParam, lParam);
}

// Moves focus before passing the press on, so the target's handler already runs as the focused
// element. The capture is ignored here: a press belongs to whatever lies under the pointer.
CControlBase* CContainer::OnLButtonDown(WPARAM wParam, LPARAM lParam) {
  LPARAM lLocal = lParam;
  CControlBase* pTarget = RouteTarget(lParam, FALSE, &lLocal);
  if (pTarget == nullptr) {
    // A press outside cancels like the button with id 2.
    CControlBase::SetFocus(FALSE);
    SendPrivMsg(m_nId, PRIVMSG_NOTIFY, 2, lParam);
    return nullptr;
  }
  ValidateFocusChild();
  // The old child is notified before the target gains focus. The target may lie several levels
  // down, and its SetFocus call then records the path in every container above it.
  if (pTarget != m_pFocusChild && m_pFocusChild != this) m_pFocusChild->SetFocus(FALSE);
  // A press on the container's own surface makes it its own focused child.
  if (pTarget == this) SetFocusChild(this);
  pTarget->SetFocus(TRUE);
  if (pTarget == this) {
    if (m_bDragMovesWindow && m_hWnd != nullptr) {
      // Windows moves the window itself when it sees a press on the caption. The capture must be
      // released first, or the system's move loop does not get the mouse.
      ReleaseCapture();
      SendMessageW(m_hWnd, WM_NCLBUTTONDOWN, HTCAPTION, lParam);
    }
    return this;
  }
  return pTarget->OnLButtonDown(wParam, lLocal);
}

CControlBase* CContainer::OnRButtonDown(WPARAM wParam, LPARAM lParam) {
  LPARAM lLocal = lParam;
  CControlBase* pTarget = RouteTarget(lParam, FALSE, &lLocal);
  if (pTarget == nullptr) {
    CControlBase::SetFocus(FALSE);
    SendPrivMsg(m_nId, PRIVMSG_NOTIFY, 2, lParam);
    return nullptr;
  }
  ValidateFocusChild();
  if (pTarget != m_pFocusChild && m_pFocusChild != this) m_pFocusChild->SetFocus(FALSE);
  if (pTarget == this) SetFocusChild(this);
  pTarget->SetFocus(TRUE);
  if (pTarget == this) return this;
  return pTarget->OnRButtonDown(wParam, lLocal);
}

// Follows the capture, unlike the press, so an element that captured the mouse gets the release
// even when the pointer has left it.
CControlBase* CContainer::OnLButtonUp(WPARAM wParam, LPARAM lParam) {
  LPARAM lLocal = lParam;
  CControlBase* pTarget = RouteTarget(lParam, TRUE, &lLocal);
  if (pTarget == nullptr || pTarget == this) return pTarget;
  return pTarget->OnLButtonUp(wParam, lLocal);
}

CControlBase* CContainer::OnRButtonUp(WPARAM wParam, LPARAM lParam) {
  LPARAM lLocal = lParam;
  CControlBase* pTarget = RouteTarget(lParam, TRUE, &lLocal);
  if (pTarget == nullptr || pTarget == this) return pTarget;
  return pTarget->OnRButtonUp(wParam, lLocal);
}

// Uses the plain hit test without the capture, so the click goes to the element under the pointer
// at that moment.
CControlBase* CContainer::OnClick(WPARAM wParam, LPARAM lParam) {
  LPARAM lLocal = lParam;
  CControlBase* pTarget = RouteTarget(lParam, FALSE, &lLocal);
  if (pTarget == nullptr || pTarget == this) return pTarget;
  return pTarget->OnClick(wParam, lLocal);
}

CControlBase* CContainer::OnRClick(WPARAM wParam, LPARAM lParam) {
  LPARAM lLocal = lParam;
  CControlBase* pTarget = RouteTarget(lParam, FALSE, &lLocal);
  if (pTarget == nullptr || pTarget == this) return pTarget;
  return pTarget->OnRClick(wParam, lLocal);
}

// Returns the container for every hit and ignores the child's answer, unlike the other button
// handlers, which pass on the target's result.
CControlBase* CContainer::OnLButtonDblClk(WPARAM wParam, LPARAM lParam) {
  LPARAM lLocal = lParam;
  CControlBase* pTarget = RouteTarget(lParam, FALSE, &lLocal);
  if (pTarget == nullptr) return nullptr;
  if (pTarget != this) pTarget->OnLButtonDblClk(wParam, lLocal);
  return this;
}

// Run before each use of m_pFocusChild. The list check comes first, so IsTabStop is not called on
// a child that is gone. A child that has stopped being a Tab stop loses focus to the container.
void CContainer::ValidateFocusChild() {
  if (m_pFocusChild != this && (!IsDirectChild(m_pFocusChild) || !m_pFocusChild->IsTabStop())) {
    SetFocusChild(this);
  }
}

LRESULT CContainer::OnSetFocus(WPARAM wParam, LPARAM lParam) {
  ValidateFocusChild();
  if (m_pFocusChild == this) return 0;
  return m_pFocusChild->OnSetFocus(wParam, lParam);
}

// m_pFocusChild is kept, so a later OnSetFocus gives focus back to the same child. The hovered
// element is sent a leave, so that it does not stay highlighted.
LRESULT CContainer::OnKillFocus(WPARAM wParam, LPARAM lParam) {
  ValidateFocusChild();
  if (m_pFocusChild == this) return 0;
  m_pFocusChild->OnKillFocus(wParam, lParam);
  if (m_pHoverChild != nullptr && Contains(m_pHoverChild, TRUE)) m_pHoverChild->OnMouseLeave(0, 0);
  m_pHoverChild = nullptr;
  return 0;
}

// Tab moves focus among the direct children and is not passed on, except to a focused page, which
// receives it like any other character. When no other Tab stop exists, focus stays where it is.
LRESULT CContainer::OnChar(WPARAM wChar, LPARAM lKeyFlags) {
  ValidateFocusChild();
  if (m_pFocusChild == this) return 0;
  if (LOWORD(wChar) != VK_TAB || m_pFocusChild->m_nKind == UI_KIND_PAGE) {
    return m_pFocusChild->OnChar(wChar, lKeyFlags);
  }
  const BOOL bShift = (GetKeyState(VK_SHIFT) & 0x80) || (GetKeyState(VK_LSHIFT) & 0x80) ||
                      (GetKeyState(VK_RSHIFT) & 0x80);
  CControlBase* pNext = FindTabStop(m_pFocusChild, !bShift);
  if (pNext != nullptr) {
    m_pFocusChild->SetFocus(FALSE);
    pNext->SetFocus(TRUE);
  }
  return 0;
}

// Treats the child list as a ring and returns null after a full round without a match. Links run
// forward only, so the backward search tests candidates by their successor. With stops A, C and D,
// going back from A rejects C, whose successor is D, and returns D, whose successor is A.
CControlBase* CContainer::FindTabStop(CControlBase* pFrom, BOOL bForward) {
  if (pFrom == nullptr || !IsDirectChild(pFrom)) return nullptr;
  if (bForward) {
    CControlBase* p = pFrom;
    for (;;) {
      p = p->m_pNext != nullptr ? p->m_pNext : m_pFirstChild;
      if (p == pFrom) return nullptr;
      if (p->IsTabStop()) return p;
    }
  }
  // Backward: the Tab stop whose forward successor is pFrom.
  CControlBase* p = pFrom;
  for (;;) {
    p = p->m_pNext != nullptr ? p->m_pNext : m_pFirstChild;
    if (p == pFrom) return nullptr;
    if (p->IsTabStop() && FindTabStop(p, TRUE) == pFrom) return p;
  }
}

void CContainer::AddControl(CControlBase* pElement, CControlBase* pBefore) {
  InsertChild(pElement, pBefore);
  if (pElement != nullptr) pElement->OnAttach();
}

void CContainer::PaintBackground(HDC hDC, const POINT* pOrigin) {
  RECT rc = m_rc;
  if (pOrigin != nullptr) OffsetRect(&rc, pOrigin->x, pOrigin->y);
  FillRect(hDC, &rc, m_ahStateBrush[0]);
  // FrameRect draws a frame one unit wide, so the width works as a switch: any value other than 1
  // draws no border. The image comes last and covers both fill and frame.
  if (m_nBorderWidth == 1) FrameRect(hDC, &rc, m_hBorderBrush);
  DrawBackImage(hDC, pOrigin);
}

// Does not mark the container dirty, so the change shows only with the next repaint.
void CContainer::SetBorderWidth(UINT nWidth) { m_nBorderWidth = nWidth; }

// Gives every direct child the full new size while keeping its left and top: a child at left 10 in
// a width of 300 ends at 310. The children's rectangles are set directly, so their own children
// are not resized.
void CContainer::Resize(int nWidth, int nHeight) {
  m_rc.right = m_rc.left + nWidth;
  m_rc.bottom = m_rc.top + nHeight;
  for (CControlBase* p = m_pFirstChild; p != nullptr; p = p->m_pNext) {
    p->m_rc.right = p->m_rc.left + nWidth;
    p->m_rc.bottom = p->m_rc.top + nHeight;
    p->MarkDirty();
  }
  MarkDirty();
}

void CContainer::SetBackColor(COLORREF crColor) {
  COLORREF cr[4];
  StateColors(cr, crColor, crColor, crColor, 0xC8C8C8);
  // The pointer overload does the work, including the brushes.
  SetBackColor(static_cast<const COLORREF*>(cr));
}

// Also switches the border on, so a caller that wants a colour but no border must call
// SetBorderWidth afterwards.
void CContainer::SetBorderColor(COLORREF crColor) {
  SetBorderWidth(1);
  m_crBorder = crColor;
  if (m_hBorderBrush != nullptr) DeleteObject(m_hBorderBrush);
  m_hBorderBrush = CreateSolidBrush(crColor);
  MarkDirty();
}

// Only the pointer is stored, and neither this setter nor the destructor deletes the image. It
// must stay valid as long as the container can paint; null removes it.
void CContainer::SetBackImage(Gdiplus::Image* pImage) {
  m_pBackImage = pImage;
  MarkDirty();
}

void CContainer::DrawBackImage(HDC hDC, const POINT* pOrigin) {
  if (m_pBackImage == nullptr) return;
  RECT rc = m_rc;
  if (pOrigin != nullptr) OffsetRect(&rc, pOrigin->x, pOrigin->y);
  Gdiplus::Graphics graphics(hDC);
  const int nW = static_cast<int>(m_pBackImage->GetWidth());
  const int nH = static_cast<int>(m_pBackImage->GetHeight());
  // The target rectangle uses the image's pixel size, which keeps GDI+ from scaling by the image's
  // resolution. The image is neither stretched nor clipped to the container here.
  graphics.DrawImage(m_pBackImage, Gdiplus::Rect(rc.left, rc.top, nW, nH), 0, 0, nW, nH, Gdiplus::UnitPixel);
}
