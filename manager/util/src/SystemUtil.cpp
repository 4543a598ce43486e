/*
 * Wraps the manager's dealings with Windows itself: version and string resources, windows,
 * processes, registry keys, named events and sessions. The functions share no state; they rest on
 * the helpers in the unnamed namespaces, and small owners such as SKey and SHandle close handles
 * on early returns. Steps are traced through Fail and Pass, and the value of Fail is what the
 * caller gets. Functions ending in A take UTF-8 and forward to a wide counterpart. The window
 * functions belong together: BuildWindowTree makes the tree that SearchEdgeWindow and PrintWindow
 * read and FreeWindowTree deletes.
 */
#include <zimo/manager/util/SystemUtil.h>

#include <zimo/CSPTrace.h>
#include <zimo/CSPUtil.h>
#include <zimo/WindowUtil.h>
#include <zimo/manager/util/FilesAndHashes.h>

#include <sddl.h>
#include <shellapi.h>
#include <wtsapi32.h>

#include "UtilInternal.h"

#include <cstring>
#include <cwchar>
#include <memory>
#include <new>
#include <string>

namespace zimo::manager::util {

using detail::BoundedLength;
using detail::LastError;
using detail::PathFits;
using detail::SHandle;
using detail::WithUtf16Path;

namespace {

// Room for a provider's whole key path with its NUL. ProviderNameFits checks against it before
// RegisterCSP formats the path.
constexpr std::size_t kKeyPathChars = 256;
// The longest event name is 51 characters: 7 for the Global prefix, 6 for EVENT- and 38 for the
// GUID in braces.
constexpr std::size_t kEventNameChars = 64;
// Longest address handed to the browser.
constexpr std::size_t kMaxUrlChars = 2048;

// Registry functions return their status instead of setting the thread's last error, so
// LastError() would report something unrelated here.
HRESULT RegistryError(LSTATUS status) { return CSPFoldStatus(status); }

// Compares without regard to case and independently of the user's locale, which suits paths and
// class names. Both strings must end with a NUL.
bool EqualsNoCase(const wchar_t* a, const wchar_t* b) { return CompareStringOrdinal(a, -1, b, -1, TRUE) == CSTR_EQUAL; }

// Owns one registry key, null meaning none. CreateRegistryKeys sets h to null after handing the
// key to its caller, so that the destructor leaves it open. Predefined roots such as
// HKEY_LOCAL_MACHINE are passed around as plain HKEY and not put in here.
struct SKey {
  HKEY h = nullptr;
  ~SKey() {
    if (h != nullptr) RegCloseKey(h);
  }
};

// Indexed directly by FileInfoType, so the order must follow the enumeration. A new value needs
// its name at the same position; a slot without an initialiser would be a null name.
constexpr const wchar_t* kFileInfoNames[FIT_COUNT] = {
    L"Comments",        L"CompanyName",      L"FileDescription", L"FileVersion",    L"InternalName", L"LegalCopyright",
    L"LegalTrademarks", L"OriginalFilename", L"ProductName",     L"ProductVersion", L"PrivateBuild", L"SpecialBuild"};

// The version block of a file and the string of its first language; the
// string lies inside the block (a truncated resource gives no string).
HRESULT QueryVersionString(const wchar_t* kFn, const wchar_t* pwszPath, const wchar_t* pwszName,
                           std::unique_ptr<BYTE[]>* pBlock, const wchar_t** ppwszValue, UINT* pcchValue) {
  if (!PathFits(pwszPath)) return Fail(kFn, L"Check FileName", UTIL_E_PATH_TOO_LONG);
  DWORD dwHandle = 0;
  // The size also tells whether the file has a version resource at all: 0 means none or an
  // unreadable file.
  const DWORD cbBlock = GetFileVersionInfoSizeW(pwszPath, &dwHandle);
  if (cbBlock == 0) return Fail(kFn, L"GetFileVersionInfoSize", LastError());
  pBlock->reset(new (std::nothrow) BYTE[cbBlock]());
  if (!*pBlock) return Fail(kFn, L"Allocate buffer", UTIL_E_OUTOFMEMORY);
  if (!GetFileVersionInfoW(pwszPath, 0, cbBlock, pBlock->get())) return Fail(kFn, L"GetFileVersionInfo", LastError());
  // One entry of the translation table. The table may list several; the first entry alone is used.
  struct SLanguage {
    WORD wLanguage;
    WORD wCodePage;
  }* pLanguages = nullptr;
  // Counts bytes, 4 for each entry, and has to cover at least one whole entry before pLanguages is
  // read.
  UINT cbLanguages = 0;
  if (!VerQueryValueW(pBlock->get(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&pLanguages),
                      &cbLanguages) ||
      pLanguages == nullptr || cbLanguages < sizeof(SLanguage)) {
    return Fail(kFn, L"VerQueryValue", CSPFoldStatus(ERROR_RESOURCE_TYPE_NOT_FOUND));
  }
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Language count: %lu", static_cast<unsigned long>(cbLanguages));
  wchar_t szQuery[256];
  // Language 0x0409 with code page 0x04B0 and the name FileVersion gives
  // \StringFileInfo\040904b0\FileVersion. The four-digit padding matters, since the key in the
  // resource has exactly eight digits.
  std::swprintf(szQuery, 256, L"\\StringFileInfo\\%04x%04x\\%ls", pLanguages->wLanguage, pLanguages->wCodePage,
                pwszName);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Version query block: %ws", szQuery);
  wchar_t* pwszValue = nullptr;
  UINT cchValue = 0;
  if (!VerQueryValueW(pBlock->get(), szQuery, reinterpret_cast<void**>(&pwszValue), &cchValue) ||
      pwszValue == nullptr) {
    return Fail(kFn, L"VerQueryValue", CSPFoldStatus(ERROR_RESOURCE_NAME_NOT_FOUND));
  }
  // The value ends inside the block, whatever its length field says.
  const auto* pbyEnd = pBlock->get() + cbBlock;
  const auto* pbyValue = reinterpret_cast<const BYTE*>(pwszValue);
  if (pbyValue < pBlock->get() || pbyValue >= pbyEnd) return Fail(kFn, L"VerQueryValue", UTIL_E_FAIL);
  // Whole characters left between the value and the block's end: 21 bytes give room for 10. The
  // scan below stops there at the latest.
  const std::size_t cchRoom = static_cast<std::size_t>(pbyEnd - pbyValue) / sizeof(wchar_t);
  std::size_t cch = 0;
  while (cch < cchRoom && pwszValue[cch] != L'\0') ++cch;
  // No NUL was found before the end of the block, so the text cannot be handed out as a string. On
  // success the pointer is into *pBlock, and the caller must keep the block for as long as it
  // reads the value.
  if (cch == cchRoom) return Fail(kFn, L"VerQueryValue", UTIL_E_FAIL);
  *ppwszValue = pwszValue;
  *pcchValue = static_cast<UINT>(cch);
  return 0;
}

// Copies a node and its children (and its following siblings).
WindowTreeNode* CopyTree(const zimo::window::SWindowNode* pSource) {
  // Siblings are followed by the loop and children by recursion, so the stack depth grows with the
  // nesting of windows and not with their number.
  WindowTreeNode* pFirst = nullptr;
  // Points at the link to fill next: first pFirst, then the pNextSibling of the node added last.
  // This keeps the source order without a special case for the first node.
  WindowTreeNode** ppLink = &pFirst;
  for (; pSource != nullptr; pSource = pSource->pNextSibling) {
    auto* pNode =
        new (std::nothrow) WindowTreeNode{nullptr, nullptr, pSource->hWnd, pSource->dwProcessId, pSource->dwThreadId};
    // Out of memory ends this sibling chain early. The nodes linked so far are still returned, so
    // a copy can be shorter than its source and remains valid to walk and free.
    if (pNode == nullptr) break;
    pNode->pFirstChild = CopyTree(pSource->pFirstChild);
    *ppLink = pNode;
    ppLink = &pNode->pNextSibling;
  }
  return pFirst;
}

using PFN_QueryFullProcessImageNameW = BOOL(WINAPI*)(HANDLE, DWORD, LPWSTR, PDWORD);

// Looks the function up at run time, so this module has no import of it and still loads where it
// is absent; the result is then null, after a trace line. GetModuleHandleW adds no reference to
// the module, so there is nothing to free.
PFN_QueryFullProcessImageNameW ResolveImageName(const wchar_t* kFn) {
  HMODULE hKernel = GetModuleHandleW(L"Kernel32.dll");
  if (hKernel == nullptr) {
    Fail(kFn, L"LoadLibrary", LastError());
    return nullptr;
  }
  auto pfn = reinterpret_cast<PFN_QueryFullProcessImageNameW>(GetProcAddress(hKernel, "QueryFullProcessImageNameW"));
  if (pfn == nullptr) Fail(kFn, L"GetProcAddress", LastError());
  return pfn;
}

// "http://" or "https://" at the start, no character that could end the
// quoted argument or start another (quotes, blanks, controls).
bool IsWebAddress(const wchar_t* pwszUrl, std::size_t cch) {
  const auto startsWith = [&](const wchar_t* pwszPrefix) {
    const std::size_t n = std::wcslen(pwszPrefix);
    return cch > n &&
           CompareStringOrdinal(pwszUrl, static_cast<int>(n), pwszPrefix, static_cast<int>(n), TRUE) == CSTR_EQUAL;
  };
  if (!startsWith(L"http://") && !startsWith(L"https://")) return false;
  for (std::size_t i = 0; i < cch; ++i) {
    const wchar_t ch = pwszUrl[i];
    if (ch <= L' ' || ch == L'"' || ch == 0x7F) return false;
  }
  return true;
}

// The program of a command line: inside its leading quotes, or the whole
// line when it is not quoted (then it has no arguments). The program goes to
// CreateProcess as the application name and quoted at the head of the
// command line, so blanks in its path never select another program.
HRESULT SplitCommandLine(const wchar_t* pwszCommandLine, std::wstring* pProgram, std::wstring* pCommandLine) {
  // CreateProcess takes at most 32767 characters with the NUL, hence 32766 without it. An empty
  // line is refused as well.
  const std::size_t cch = BoundedLength(pwszCommandLine, 32766);
  if (cch == 0 || cch > 32766) return UTIL_E_INVALIDARG;
  std::wstring strArguments;
  if (pwszCommandLine[0] == L'"') {
    // The search starts after the opening quote. For "C:\a b\x.exe" /q, quotes included, the
    // program is C:\a b\x.exe and the arguments are the rest, with the blank before /q kept.
    const wchar_t* pwszEnd = std::wcschr(pwszCommandLine + 1, L'"');
    if (pwszEnd == nullptr) return UTIL_E_INVALIDARG;
    pProgram->assign(pwszCommandLine + 1, pwszEnd);
    strArguments = pwszEnd + 1;
  } else {
    // Without quotes nothing is split off: C:\x.exe /q is taken as the name of one program, blank
    // and all. A caller that passes arguments has to quote the program.
    pProgram->assign(pwszCommandLine, cch);
  }
  // Also the result for an empty pair of quotes. The limit applies to the program; the arguments
  // may be longer.
  if (pProgram->empty() || pProgram->size() >= UTIL_MAX_PATH) return UTIL_E_PATH_TOO_LONG;
  *pCommandLine = L"\"" + *pProgram + L"\"" + strArguments;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------- version resources

HRESULT ReadFileInfo(const wchar_t* pwszPath, FileInfoType eType, wchar_t* pwszBuffer, DWORD cchBuffer) {
  static constexpr wchar_t kFn[] = L"ReadFileInfo";
  CSPTraceHelper scope(kFn);
  if (pwszPath == nullptr) return Fail(kFn, L"Check FileName", UTIL_E_INVALIDARG);
  Pass(kFn, L"Check FileName");
  // The cast turns a negative value into a very large one, so a single comparison guards both ends
  // of the kFileInfoNames index.
  if (static_cast<DWORD>(eType) >= FIT_COUNT) return Fail(kFn, L"Check FileInfoType", UTIL_E_NOT_SUPPORTED);
  Pass(kFn, L"Check FileInfoType");
  // Must stay alive until the copy below is done, because pwszValue points into it.
  std::unique_ptr<BYTE[]> block;
  const wchar_t* pwszValue = nullptr;
  UINT cchValue = 0;
  const HRESULT hResult = QueryVersionString(kFn, pwszPath, kFileInfoNames[eType], &block, &pwszValue, &cchValue);
  if (FAILED(hResult)) return hResult;
  // With a null buffer the call only tells whether the file has this string. Otherwise the buffer
  // must hold the text and its NUL, so 10 characters need cchBuffer of at least 11; a smaller one
  // is left unchanged.
  if (pwszBuffer != nullptr) {
    if (cchValue + 1 > cchBuffer) return Fail(kFn, L"Check buffer size", UTIL_E_BUFFER_TOO_SMALL);
    std::wmemcpy(pwszBuffer, pwszValue, cchValue);
    pwszBuffer[cchValue] = L'\0';
  }
  return 0;
}

// Like ReadFileInfo for the FileVersion string, but the text comes back in an array of its own
// size that the caller frees with delete[]. *ppwszVersion is written on success only.
HRESULT ReadFileVersion(const wchar_t* pwszPath, wchar_t** ppwszVersion) {
  static constexpr wchar_t kFn[] = L"ReadFileVersion";
  CSPTraceHelper scope(kFn);
  if (pwszPath == nullptr || ppwszVersion == nullptr) return Fail(kFn, L"Check parameter", UTIL_E_INVALIDARG);
  std::unique_ptr<BYTE[]> block;
  const wchar_t* pwszValue = nullptr;
  UINT cchValue = 0;
  const HRESULT hResult = QueryVersionString(kFn, pwszPath, L"FileVersion", &block, &pwszValue, &cchValue);
  if (FAILED(hResult)) return hResult;
  // The trailing parentheses zero the array, so the copied characters are already followed by a
  // NUL.
  auto* pwszCopy = new (std::nothrow) wchar_t[cchValue + 1]();
  if (pwszCopy == nullptr) return Fail(kFn, L"Allocate buffer", UTIL_E_OUTOFMEMORY);
  std::wmemcpy(pwszCopy, pwszValue, cchValue);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"File version: %ws", pwszCopy);
  *ppwszVersion = pwszCopy;
  return 0;
}

// Goes through UTF-16 both ways, with an owner for each temporary. A null path is refused by
// StringUTF8ToUTF16 and a null output pointer just before the last conversion. The caller frees
// the result with delete[].
HRESULT ReadFileVersionA(const char* pszPath, char** ppszVersion) {
  static constexpr wchar_t kFn[] = L"ReadFileVersionA";
  wchar_t* pwszPath = nullptr;
  HRESULT hResult = StringUTF8ToUTF16(pszPath, &pwszPath);
  if (FAILED(hResult)) return Fail(kFn, L"StringUTF8ToUTF16(Path)", hResult);
  const std::unique_ptr<wchar_t[]> pathOwner(pwszPath);
  wchar_t* pwszVersion = nullptr;
  hResult = ReadFileVersion(pwszPath, &pwszVersion);
  if (FAILED(hResult)) return Fail(kFn, L"ReadFileVersion", hResult);
  const std::unique_ptr<wchar_t[]> versionOwner(pwszVersion);
  if (ppszVersion == nullptr) return Fail(kFn, L"StringUTF16ToUTF8(Version)", UTIL_E_INVALIDARG);
  hResult = StringUTF16ToUTF8(pwszVersion, ppszVersion);
  if (FAILED(hResult)) return Fail(kFn, L"StringUTF16ToUTF8(Version)", hResult);
  return 0;
}

// Reads one string for exactly the given language from the module's string table. FindResourceExW
// is used because LoadStringW has no language parameter.
HRESULT LoadStringFromResource(HMODULE hModule, UINT uId, WORD wLanguage, wchar_t* pwszBuffer, DWORD cchBuffer) {
  static constexpr wchar_t kFn[] = L"LoadStringFromResource";
  CSPTraceHelper scope(kFn);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Resource ID: %d", static_cast<int>(uId));
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Language: %d", static_cast<int>(wLanguage));
  // String resources (type 6, RT_STRING) are stored in blocks of 16, numbered from 1. Id 100 is in
  // block 100 / 16 + 1 = 7, with 100 % 16 = 4 strings before it.
  HRSRC hInfo = FindResourceExW(hModule, MAKEINTRESOURCEW(6), MAKEINTRESOURCEW(uId / 16 + 1), wLanguage);
  if (hInfo == nullptr) return Fail(kFn, L"FindResourceEx", LastError());
  Pass(kFn, L"FindResourceEx");
  HGLOBAL hData = LoadResource(hModule, hInfo);
  // The pointer leads into the loaded module, so nothing is freed, and it is valid only while the
  // module stays loaded.
  const auto* pwch = hData != nullptr ? static_cast<const WORD*>(LockResource(hData)) : nullptr;
  if (pwch == nullptr) return Fail(kFn, L"LoadResource", LastError());
  Pass(kFn, L"LoadResource");
  // Walk within the resource's size: a truncated block ends the walk.
  const std::size_t cwTotal = SizeofResource(hModule, hInfo) / sizeof(WORD);
  std::size_t nPos = 0;
  // Each string is a length word followed by that many characters without a NUL, and an unused id
  // is a lone 0. Lengths 3, 0, 5 move nPos to 4, 5 and 11.
  for (UINT i = 0; i < uId % 16; ++i) {
    if (nPos >= cwTotal) return Fail(kFn, L"Check string block", UTIL_E_FAIL);
    nPos += 1 + pwch[nPos];
  }
  if (nPos >= cwTotal) return Fail(kFn, L"Check string block", UTIL_E_FAIL);
  const std::size_t cch = pwch[nPos];
  // An id without text succeeds before the buffer is looked at, so the buffer keeps what it held.
  if (cch == 0) return 0;
  if (nPos + 1 + cch > cwTotal) return Fail(kFn, L"Check string block", UTIL_E_FAIL);
  if (pwszBuffer == nullptr || cchBuffer < cch + 1) return Fail(kFn, L"Check buffer size", UTIL_E_BUFFER_TOO_SMALL);
  Pass(kFn, L"Check buffer size");
  // Clears the whole buffer, so cchBuffer must be its true size in characters. This also supplies
  // the NUL that the resource does not store.
  std::wmemset(pwszBuffer, L'\0', cchBuffer);
  std::memcpy(pwszBuffer, pwch + nPos + 1, cch * sizeof(wchar_t));
  return 0;
}

// ---------------------------------------------------------------- windows

WindowTreeNode* BuildWindowTree() {
  // This tree is a local object, so its nodes are copied into WindowTreeNode objects that outlive
  // it. The result is a snapshot: windows may close or change while the caller holds it.
  zimo::window::CWindowTree tree;
  if (tree.Root() == nullptr) return nullptr;
  tree.BuildFromDesktop();
  // The root stands for no window: its handle and ids are zero, and the windows found hang below
  // it as children. The caller frees the tree with FreeWindowTree.
  auto* pRoot = new (std::nothrow) WindowTreeNode{};
  if (pRoot == nullptr) return nullptr;
  pRoot->pFirstChild = CopyTree(tree.Root()->pFirstChild);
  return pRoot;
}

// Deletes the node, all below it and its following siblings. Pass the root, since a node from the
// middle would leave its parent or previous sibling with a dangling link. Null is allowed.
void FreeWindowTree(WindowTreeNode* pNode) {
  while (pNode != nullptr) {
    // Read before the delete, because the node holds the only link to its next sibling.
    WindowTreeNode* pNext = pNode->pNextSibling;
    FreeWindowTree(pNode->pFirstChild);
    delete pNode;
    pNode = pNext;
  }
}

// Traces one line for each window, children right after their parent. The indent comes from
// printing an empty string with a width of twice the depth, so depth 3 gives 6 blanks. The handle
// is printed as its low 32 bits.
void PrintWindow(const WindowTreeNode* pNode, int nDepth) {
  for (; pNode != nullptr; pNode = pNode->pNextSibling) {
    TracePrintf(CSP_TRACE_LEVEL_INFO, L"[%d:%d:U] [%ws] %*ws%08X [%d]", CSPTraceProcessId(), CSPTraceThreadId(),
                L"PrintWindow", 2 * nDepth, L"", static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(pNode->hWnd)),
                static_cast<int>(pNode->dwProcessId));
    PrintWindow(pNode->pFirstChild, nDepth + 1);
  }
}

// Finds the first visible top-level window of the Edge version that runs inside
// ApplicationFrameHost.exe. The window belongs to that host process, so the program path checked
// is the host's and the caption has to identify Edge. The cheap tests come first, and a process is
// opened only after class and caption match. The tree is read, not changed, and null means nothing
// was found.
HWND SearchEdgeWindow(WindowTreeNode** ppTree) {
  static constexpr wchar_t kFn[] = L"SearchEdgeWindow";
  if (ppTree == nullptr || *ppTree == nullptr) return nullptr;
  const auto pfnImageName = ResolveImageName(kFn);
  if (pfnImageName == nullptr) return nullptr;
  wchar_t szSystem[UTIL_MAX_PATH] = {};
  const UINT cchSystem = GetSystemDirectoryW(szSystem, UTIL_MAX_PATH);
  // Keeps 32 characters free for the backslash, the 24 characters of the file name and the NUL, so
  // the path formatted below always fits.
  if (cchSystem == 0 || cchSystem >= UTIL_MAX_PATH - 32) return nullptr;
  wchar_t szExpected[UTIL_MAX_PATH] = {};
  std::swprintf(szExpected, UTIL_MAX_PATH, L"%ls\\ApplicationFrameHost.exe", szSystem);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"To find Edge file path is: %ws", szExpected);
  for (const WindowTreeNode* pNode = (*ppTree)->pFirstChild; pNode != nullptr; pNode = pNode->pNextSibling) {
    if (!IsWindowVisible(pNode->hWnd)) continue;
    wchar_t szClass[UTIL_MAX_PATH] = {};
    GetClassNameW(pNode->hWnd, szClass, UTIL_MAX_PATH);
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Toplevel and visible window: hWnd=%p, ClassName: %ws",
                   static_cast<void*>(pNode->hWnd), szClass);
    if (!EqualsNoCase(szClass, L"ApplicationFrameWindow")) continue;
    wchar_t szCaption[UTIL_MAX_PATH] = {};
    GetWindowTextW(pNode->hWnd, szCaption, UTIL_MAX_PATH);
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"ClassName match. Window caption: %ws", szCaption);
    // Compares from the last hyphen on, so a page title may hold hyphens of its own: "a-b -
    // Microsoft Edge" leaves "- Microsoft Edge".
    const wchar_t* pwszDash = std::wcsrchr(szCaption, L'-');
    if (pwszDash == nullptr || !EqualsNoCase(pwszDash, L"- Microsoft Edge")) continue;
    // Declared inside the loop so that the handle is closed on each pass, also when continue
    // leaves it early.
    SHandle process;
    process.h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pNode->dwProcessId);
    if (process.h == nullptr) continue;
    wchar_t szImage[UTIL_MAX_PATH] = {};
    // Goes in as the buffer size and comes back as the length, so it has to be set again for each
    // window.
    DWORD cchImage = UTIL_MAX_PATH;
    if (!pfnImageName(process.h, 0, szImage, &cchImage)) continue;
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Window caption match. FilePath: %ws", szImage);
    if (EqualsNoCase(szImage, szExpected)) {
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"FilePathName match. Found Edge window handle");
      return pNode->hWnd;
    }
  }
  return nullptr;
}

// Starts the program registered for IEXPLORE.EXE, maximised, with the address as its single
// argument. The address is checked before the registry is read, because it ends up inside a quoted
// command line.
HRESULT OpenURLUsingInternetExplorer(const wchar_t* pwszUrl) {
  static constexpr wchar_t kFn[] = L"OpenURLUsingInternetExplorer";
  CSPTraceHelper scope(kFn);
  if (pwszUrl == nullptr) return Fail(kFn, L"Check URL", UTIL_E_INVALIDARG);
  const std::size_t cchUrl = BoundedLength(pwszUrl, kMaxUrlChars);
  // 2048 characters are accepted and 2049 refused. IsWebAddress gets the measured length, so it
  // runs only on an address within the limit.
  if (cchUrl > kMaxUrlChars || !IsWebAddress(pwszUrl, cchUrl)) return Fail(kFn, L"Check URL", UTIL_E_INVALIDARG);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"URL: [%ws]", pwszUrl);
  Pass(kFn, L"Check URL");
  SKey key;
  LSTATUS status =
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\IEXPLORE.EXE", 0,
                    KEY_QUERY_VALUE, &key.h);
  if (status != ERROR_SUCCESS) return Fail(kFn, L"RegOpenKeyEx", RegistryError(status));
  Pass(kFn, L"RegOpenKeyEx");
  // One character more than cbProgram admits, and zeroed: a registry string may be stored without
  // its NUL, and this last character then ends it.
  wchar_t szProgram[UTIL_MAX_PATH + 1] = {};
  DWORD dwType = 0;
  DWORD cbProgram = UTIL_MAX_PATH * sizeof(wchar_t);
  // The null value name reads the key's default value, which under App Paths is the full path of
  // the program.
  status = RegQueryValueExW(key.h, nullptr, nullptr, &dwType, reinterpret_cast<BYTE*>(szProgram), &cbProgram);
  if (status != ERROR_SUCCESS) return Fail(kFn, L"RegQueryValueEx", RegistryError(status));
  if (dwType != REG_SZ && dwType != REG_EXPAND_SZ) return Fail(kFn, L"RegQueryValueEx", UTIL_E_FAIL);
  Pass(kFn, L"RegQueryValueEx");
  // The address is one argument, quoted; it holds no quote of its own.
  const std::wstring strParameters = L"\"" + std::wstring(pwszUrl, cchUrl) + L"\"";
  ShellExecuteW(nullptr, L"open", szProgram, strParameters.c_str(), nullptr, SW_SHOWMAXIMIZED);
  return 0;
}

// ---------------------------------------------------------------- processes

HRESULT GetProcessExeName(DWORD dwProcessId, wchar_t* pwszBuffer, DWORD cchBuffer) {
  static constexpr wchar_t kFn[] = L"GetProcessExeName";
  CSPTraceHelper scope(kFn);
  if (pwszBuffer == nullptr || cchBuffer == 0) return Fail(kFn, L"Check parameters", UTIL_E_INVALIDARG);
  const auto pfnImageName = ResolveImageName(kFn);
  if (pfnImageName == nullptr) return LastError();
  SHandle process;
  // The limited query right is enough for the image path and is granted for more processes than
  // the full query right.
  process.h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, dwProcessId);
  if (process.h == nullptr) return Fail(kFn, L"OpenProcess", LastError());
  // In: the buffer size in characters. Out: the length without the NUL. The text is the full path
  // of the program, not just its file name, and a buffer too small makes the call fail.
  DWORD cch = cchBuffer;
  if (!pfnImageName(process.h, 0, pwszBuffer, &cch)) return Fail(kFn, L"QueryFullProcessImageNameWEntry", LastError());
  return 0;
}

// Starts a program from a command line whose program part must be quoted if arguments follow. The
// caller gets neither a handle nor the exit code. Inside this namespace the name hides the Windows
// function, so the API is called with a leading ::.
HRESULT CreateProcessW(const wchar_t* pwszCommandLine, int bWait) {
  static constexpr wchar_t kFn[] = L"CreateProcessW";
  CSPTraceHelper scope(kFn);
  if (pwszCommandLine == nullptr) return Fail(kFn, L"Check parameter", UTIL_E_INVALIDARG);
  std::wstring strProgram;
  std::wstring strCommandLine;
  HRESULT hResult = SplitCommandLine(pwszCommandLine, &strProgram, &strCommandLine);
  if (FAILED(hResult)) return Fail(kFn, L"Check command line", hResult);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  // The API may write to the command line, so it gets the string's own buffer through data().
  // Naming the program separately stops Windows from guessing where its path ends.
  if (!::CreateProcessW(strProgram.c_str(), strCommandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info)) {
    return Fail(kFn, L"CreateProcess (API)", LastError());
  }
  // Waits only for exactly 1, and then without a time limit, so the calling thread is blocked for
  // as long as the program runs.
  if (bWait == 1) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Wait until process ends");
    WaitForSingleObject(info.hProcess, INFINITE);
  }
  // Closing the handles does not end the process; it lets the system drop its records once the
  // process is over.
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return 0;
}

HRESULT CreateProcessA(const char* pszCommandLine, int bWait) {
  return WithUtf16Path(L"CreateProcessA", pszCommandLine, L"CreateProcess",
                       [&](const wchar_t* pwszCommandLine) { return CreateProcessW(pwszCommandLine, bWait); });
}

// Starts a program without arguments on the desktop of the user signed in at the console, under
// that user's token. WTSQueryUserToken works only for a caller running as LocalSystem with the
// right to act as part of the operating system. On success the caller owns both handles in
// *pProcessInfo and must close them.
HRESULT CreateProcessAsCurrentUser(const wchar_t* pwszProgram, STARTUPINFOW* pStartupInfo,
                                   PROCESS_INFORMATION* pProcessInfo) {
  static constexpr wchar_t kFn[] = L"CreateProcessAsCurrentUser";
  CSPTraceHelper scope(kFn);
  if (pwszProgram == nullptr || pStartupInfo == nullptr || pProcessInfo == nullptr) {
    return Fail(kFn, L"Check parameters", UTIL_E_INVALIDARG);
  }
  // Leaves room for the two quotes added below: 257 characters pass, 258 are refused.
  if (!PathFits(pwszProgram) || BoundedLength(pwszProgram, UTIL_MAX_PATH) + 2 >= UTIL_MAX_PATH) {
    return Fail(kFn, L"Check path length", UTIL_E_PATH_TOO_LONG);
  }
  const DWORD dwSession = WTSGetActiveConsoleSessionId();
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Active session id: 0x%08x", static_cast<unsigned>(dwSession));
  // This value means that no session is attached to the console at the moment, for example while
  // one is being switched.
  if (dwSession == 0xFFFFFFFF) {
    return Fail(kFn, L"WTSGetActiveConsoleSessionId", CSPFoldStatus(ERROR_NO_SUCH_LOGON_SESSION));
  }
  // The token of the user signed in at the console: never this process's
  // own (a service's SYSTEM token moved into the user's session would give
  // the user a SYSTEM process).
  SHandle user;
  if (!WTSQueryUserToken(dwSession, &user.h) || user.h == nullptr) {
    // Taken before any other call can replace it.
    const DWORD dwError = GetLastError();
    // Systems without a session manager (Wine) do not provide the user's
    // token: that is said as such, not as a generic failure.
    return Fail(kFn, L"WTSQueryUserToken",
                dwError == ERROR_CALL_NOT_IMPLEMENTED || dwError == 0 ? UTIL_E_NOT_SUPPORTED : CSPFoldStatus(dwError));
  }
  Pass(kFn, L"WTSQueryUserToken");
  SHandle primary;
  // Makes a separate primary token, the kind CreateProcessAsUserW requires, with the rights the
  // user's token allows.
  if (!DuplicateTokenEx(user.h, MAXIMUM_ALLOWED, nullptr, SecurityIdentification, TokenPrimary, &primary.h)) {
    return Fail(kFn, L"DuplicateTokenEx", LastError());
  }
  Pass(kFn, L"DuplicateTokenEx");
  std::wstring strCommandLine = L"\"" + std::wstring(pwszProgram) + L"\"";
  // The interactive desktop, where the user sees the program's windows. It is an array because
  // lpDesktop takes a pointer to writable text.
  wchar_t szDesktop[] = L"winsta0\\default";
  LPWSTR pwszCallerDesktop = pStartupInfo->lpDesktop;
  pStartupInfo->lpDesktop = szDesktop;
  const BOOL bStarted = CreateProcessAsUserW(primary.h, pwszProgram, strCommandLine.data(), nullptr, nullptr, FALSE,
                                             CREATE_UNICODE_ENVIRONMENT | NORMAL_PRIORITY_CLASS | CREATE_NEW_CONSOLE,
                                             nullptr, nullptr, pStartupInfo, pProcessInfo);
  // Restored before the result is looked at, so the failure path gives the caller's pointer back
  // too.
  pStartupInfo->lpDesktop = pwszCallerDesktop;  // the caller's block points at nothing of ours
  if (!bStarted) return Fail(kFn, L"CreateProcessAsUser", LastError());
  Pass(kFn, L"CreateProcessAsUser");
  return 0;
}

// Ends another process at once with exit code 0; the process gets no chance to save or clean up.
// Process ids are reused after a process ends, so the id must belong to one known to be still
// running.
HRESULT TerminateProcessById(DWORD dwProcessId) {
  static constexpr wchar_t kFn[] = L"TerminateProcessById";
  if (dwProcessId == 0 || dwProcessId == GetCurrentProcessId()) {
    return Fail(kFn, L"Check process id", UTIL_E_ACCESS_DENIED);
  }
  SHandle process;
  process.h = OpenProcess(PROCESS_TERMINATE, FALSE, dwProcessId);
  if (process.h == nullptr) return Fail(kFn, L"OpenProcess", LastError());
  Pass(kFn, L"OpenProcess");
  const BOOL bEnded = TerminateProcess(process.h, 0);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"TerminateProcess return: %d (%d)", bEnded,
                 static_cast<int>(GetLastError()));
  return 0;
}

// ---------------------------------------------------------------- registry

namespace {

constexpr wchar_t kProviderKey[] = L"SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider";

// A provider name names one key below the providers' key: no separator, not
// empty, and the whole path fits its buffer.
bool ProviderNameFits(const wchar_t* pwszName) {
  // The providers' key has 49 characters, so with a backslash and the NUL a name of up to 205 fits
  // 256. A backslash in the name would address a key further down, so it is refused.
  const std::size_t cch = BoundedLength(pwszName, kKeyPathChars);
  return cch != 0 && std::wcslen(kProviderKey) + 1 + cch < kKeyPathChars && std::wcschr(pwszName, L'\\') == nullptr;
}

}  // namespace

// Enters the module as a cryptographic provider below hRoot by writing its path and type to a key
// named after the provider. An existing key is opened and its values are overwritten, so
// registering again updates the path.
HRESULT RegisterCSP(const wchar_t* pwszProviderName, HMODULE hModule, HKEY hRoot) {
  static constexpr wchar_t kFn[] = L"RegisterCSP";
  CSPTraceHelper scope(kFn);
  if (pwszProviderName == nullptr || !ProviderNameFits(pwszProviderName)) {
    return Fail(kFn, L"Check parameter", UTIL_E_INVALIDARG);
  }
  wchar_t szModule[UTIL_MAX_PATH] = {};
  const DWORD cchModule = GetModuleFileNameW(hModule, szModule, UTIL_MAX_PATH);
  if (cchModule == 0) return Fail(kFn, L"GetModuleFileName", LastError());
  // A path that does not fit is cut by GetModuleFileNameW, which then returns the buffer size;
  // storing the cut path would point at the wrong file.
  if (cchModule >= UTIL_MAX_PATH) return Fail(kFn, L"GetModuleFileName", UTIL_E_PATH_TOO_LONG);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Module path name: %ws; CSP name: %ws", szModule, pwszProviderName);
  wchar_t szKey[kKeyPathChars] = {};
  std::swprintf(szKey, kKeyPathChars, L"%ls\\%ls", kProviderKey, pwszProviderName);
  SKey key;
  LSTATUS status = RegCreateKeyExW(hRoot, szKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key.h, nullptr);
  if (status != ERROR_SUCCESS) return Fail(kFn, L"RegOpenKey", RegistryError(status));
  Pass(kFn, L"RegOpenKey");
  // The size is in bytes and includes the NUL, as REG_SZ requires: a path of 30 characters gives
  // 62.
  status = RegSetValueExW(key.h, L"Image Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(szModule),
                          (cchModule + 1) * sizeof(wchar_t));
  if (status != ERROR_SUCCESS) return Fail(kFn, L"RegSetKeyValue (Path)", RegistryError(status));
  Pass(kFn, L"RegSetKeyValue (Path)");
  const BYTE rgbySignature[136] = {};
  status = RegSetValueExW(key.h, L"Signature", 0, REG_BINARY, rgbySignature, sizeof(rgbySignature));
  if (status != ERROR_SUCCESS) return Fail(kFn, L"RegSetKeyValue (Signature)", RegistryError(status));
  Pass(kFn, L"RegSetKeyValue (Signature)");
  const DWORD dwType = 1;  // PROV_RSA_FULL
  // A REG_DWORD is exactly 4 bytes, taken here from the variable's own memory.
  status = RegSetValueExW(key.h, L"Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwType), sizeof(dwType));
  if (status != ERROR_SUCCESS) return Fail(kFn, L"RegSetKeyValue (Type)", RegistryError(status));
  Pass(kFn, L"RegSetKeyValue (Type)");
  return 0;
}

// Undoes RegisterCSP by deleting the provider's key with its values. The same name check applies,
// so just a key directly below the providers' key can be named. A provider that is not registered
// gives an error, not success.
HRESULT UnregisterCSP(const wchar_t* pwszProviderName, HKEY hRoot) {
  static constexpr wchar_t kFn[] = L"UnregisterCSP";
  CSPTraceHelper scope(kFn);
  if (pwszProviderName == nullptr || !ProviderNameFits(pwszProviderName)) {
    return Fail(kFn, L"Check parameter", UTIL_E_INVALIDARG);
  }
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"CSP name: %ws", pwszProviderName);
  SKey key;
  LSTATUS status = RegOpenKeyExW(hRoot, kProviderKey, 0, KEY_ENUMERATE_SUB_KEYS | DELETE, &key.h);
  if (status != ERROR_SUCCESS) return Fail(kFn, L"RegOpenKey", RegistryError(status));
  // Only the provider's own key, and only when nothing hangs below it.
  status = RegDeleteKeyW(key.h, pwszProviderName);
  if (status != ERROR_SUCCESS) return Fail(kFn, L"RegDeleteTree", RegistryError(status));
  Pass(kFn, L"RegDeleteTree");
  return 0;
}

// Opens or creates each key along the path and returns the last one, which the caller closes with
// RegCloseKey. *phKey is null on failure, and also for an empty path, which succeeds. With a null
// phKey the keys are created and none stays open.
HRESULT CreateRegistryKeys(HKEY hRoot, const wchar_t* pwszPath, REGSAM samDesired, HKEY* phKey) {
  static constexpr wchar_t kFn[] = L"CreateRegistryKeys";
  CSPTraceHelper scope(kFn);
  if (phKey != nullptr) *phKey = nullptr;
  if (pwszPath == nullptr) return Fail(kFn, L"Check parameter", UTIL_E_INVALIDARG);
  const std::size_t cchPath = BoundedLength(pwszPath, UTIL_MAX_PATH - 1);
  if (cchPath >= UTIL_MAX_PATH) return Fail(kFn, L"Check path length", UTIL_E_PATH_TOO_LONG);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Create registry key: %08X\\%ws",
                 static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(hRoot)), pwszPath);
  wchar_t szPart[UTIL_MAX_PATH] = {};
  SKey key;
  // Runs one step past the last character so that the end of the path closes the final part like a
  // backslash would. Software\A\B is handled at i = 8, 10 and 12.
  for (std::size_t i = 0; i <= cchPath; ++i) {
    const bool bEnd = i == cchPath;
    if (!bEnd && pwszPath[i] != L'\\') continue;
    // A leading backslash has no part before it, and after a trailing one the last part was
    // already handled.
    if (i == 0 || (bEnd && pwszPath[i - 1] == L'\\')) continue;
    std::wmemcpy(szPart, pwszPath, i);
    szPart[i] = L'\0';
    // Each step starts again from hRoot with a longer path, so the key before it is no longer
    // needed and at most one is open.
    if (key.h != nullptr) {
      RegCloseKey(key.h);
      key.h = nullptr;
    }
    // Each level is opened with samDesired, so the caller needs those rights on the upper keys as
    // well. Only a missing key leads to creation; a refused one ends the walk with its error.
    LSTATUS status = RegOpenKeyExW(hRoot, szPart, 0, samDesired, &key.h);
    if (status == ERROR_FILE_NOT_FOUND) {
      status =
          RegCreateKeyExW(hRoot, szPart, 0, nullptr, REG_OPTION_NON_VOLATILE, samDesired, nullptr, &key.h, nullptr);
      if (status != ERROR_SUCCESS) return Fail(kFn, L"RegCreateKeyEx", RegistryError(status));
    } else if (status != ERROR_SUCCESS) {
      return Fail(kFn, L"RegOpenKeyEx", RegistryError(status));
    }
  }
  if (phKey != nullptr) {
    *phKey = key.h;
    // Ownership has passed to the caller; without this the destructor would close the key just
    // returned.
    key.h = nullptr;
  }
  return 0;
}

// Clears *phKey itself, because the wide function is not reached when the path cannot be
// converted.
HRESULT CreateRegistryKeysA(HKEY hRoot, const char* pszPath, REGSAM samDesired, HKEY* phKey) {
  CSPTraceHelper scope(L"CreateRegistryKeysA");
  if (phKey != nullptr) *phKey = nullptr;
  return WithUtf16Path(L"CreateRegistryKeysA", pszPath, L"CreateRegistryKeys", [&](const wchar_t* pwszPath) {
    return CreateRegistryKeys(hRoot, pwszPath, samDesired, phKey);
  });
}

// ---------------------------------------------------------------- events and sessions

HRESULT ServiceCreateNamedEvent(BOOL bGlobal, const GUID& guid, BOOL bManualReset, BOOL bInitialState,
                                HANDLE* phEvent) {
  static constexpr wchar_t kFn[] = L"ServiceCreateNamedEvent";
  if (phEvent == nullptr) return Fail(kFn, L"Check parameter", UTIL_E_INVALIDARG);
  *phEvent = nullptr;
  // The name depends only on bGlobal and the GUID, so another process can form the same name and
  // open the event. The Global prefix makes it visible from all sessions; without it the name
  // belongs to the caller's session.
  wchar_t szName[kEventNameChars] = {};
  std::swprintf(szName, kEventNameChars, L"%lsEVENT-{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                bGlobal ? L"Global\\" : L"", static_cast<unsigned long>(guid.Data1), guid.Data2, guid.Data3,
                guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6],
                guid.Data4[7]);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Event name: %ws", szName);
  // Everyone may wait for the event and set it, nobody but its creator may
  // change its security: a DACL of exactly that, not an empty one.
  PSECURITY_DESCRIPTOR pDescriptor = nullptr;
  // In the mask 0x100000 is SYNCHRONIZE and 0x2 is EVENT_MODIFY_STATE, given to everyone (WD).
  // LocalSystem (SY) and the administrators (BA) get full access.
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;0x100002;;;WD)(A;;GA;;;SY)(A;;GA;;;BA)",
                                                            SDDL_REVISION_1, &pDescriptor, nullptr)) {
    return Fail(kFn, L"CreateEvent", LastError());
  }
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), pDescriptor, FALSE};
  // If an event of this name exists, CreateEventW opens it and succeeds; bManualReset,
  // bInitialState and the descriptor then have no effect. The handle is not inherited by child
  // processes, and the caller closes it.
  HANDLE hEvent = CreateEventW(&attributes, bManualReset, bInitialState, szName);
  // Read before LocalFree, which could replace the last error.
  const HRESULT hResult = hEvent == nullptr ? LastError() : 0;
  LocalFree(pDescriptor);
  if (hEvent == nullptr) return Fail(kFn, L"CreateEvent", hResult);
  Pass(kFn, L"CreateEvent");
  *phEvent = hEvent;
  return 0;
}

// Gives the id of the first session listed as active. This can be a remote session, unlike the
// console session that CreateProcessAsCurrentUser asks for. With no active session the call still
// returns 0 and leaves *pdwSessionId as the caller set it.
HRESULT GetActiveSessionID(DWORD* pdwSessionId) {
  static constexpr wchar_t kFn[] = L"GetActiveSessionID";
  CSPTraceHelper scope(kFn);
  if (pdwSessionId == nullptr) return Fail(kFn, L"Check parameter", UTIL_E_INVALIDARG);
  WTS_SESSION_INFOW* pSessions = nullptr;
  DWORD dwCount = 0;
  if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &pSessions, &dwCount)) {
    return Fail(kFn, L"WTSEnumerateListeners", LastError());
  }
  Pass(kFn, L"WTSEnumerateListeners");
  for (DWORD i = 0; i < dwCount; ++i) {
    if (pSessions[i].State == WTSActive) {
      *pdwSessionId = pSessions[i].SessionId;
      break;
    }
  }
  // The list was allocated by WTSEnumerateSessionsW. The loop leaves with break and not return, so
  // this line is reached in either case.
  WTSFreeMemory(pSessions);
  return 0;
}

}  // namespace zimo::manager::util
