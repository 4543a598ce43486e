// The manager's utility routines for version resources, string tables,
// windows, processes, the registry, named events and sessions. Windows only.
// Every routine checks the lengths of the paths and buffers it is given
// itself: a path or text that does not fit its fixed buffer is refused.
#pragma once

#include <zimo/manager/util/UtilCodes.h>

#include <windows.h>

namespace zimo::manager::util {

enum FileInfoType : DWORD {
  FIT_COMMENTS = 0,
  FIT_COMPANY_NAME,
  FIT_FILE_DESCRIPTION,
  FIT_FILE_VERSION,
  FIT_INTERNAL_NAME,
  FIT_LEGAL_COPYRIGHT,
  FIT_LEGAL_TRADEMARKS,
  FIT_ORIGINAL_FILENAME,
  FIT_PRODUCT_NAME,
  FIT_PRODUCT_VERSION,
  FIT_PRIVATE_BUILD,
  FIT_SPECIAL_BUILD,
  FIT_COUNT
};

// A string of the file's version resource under its first language into
// pwszBuffer (cchBuffer characters with the NUL; null only checks it is
// there). 0x80070032 for an unknown type.
HRESULT ReadFileInfo(const wchar_t* pwszPath, FileInfoType eType, wchar_t* pwszBuffer, DWORD cchBuffer);
HRESULT ReadFileVersion(const wchar_t* pwszPath, wchar_t** ppwszVersion);
HRESULT ReadFileVersionA(const char* pszPath, char** ppszVersion);
// A string of the module's string table in the language; an empty string
// leaves the buffer unchanged; 0x8007007A when it does not fit.
HRESULT LoadStringFromResource(HMODULE hModule, UINT uId, WORD wLanguage, wchar_t* pwszBuffer, DWORD cchBuffer);

// The tree of all windows: the root holds none, its children are the
// top-level windows in enumeration order, descendants hang below their
// parents. FreeWindowTree frees a node, its following siblings and children.
struct WindowTreeNode {
  WindowTreeNode* pFirstChild;
  WindowTreeNode* pNextSibling;
  HWND hWnd;
  DWORD dwProcessId;
  DWORD dwThreadId;
};
WindowTreeNode* BuildWindowTree();
void FreeWindowTree(WindowTreeNode* pNode);
void PrintWindow(const WindowTreeNode* pNode, int nDepth);
// The visible Edge frame window hosted by the system's ApplicationFrameHost.
HWND SearchEdgeWindow(WindowTreeNode** ppTree);
// Opens an http or https address in Internet Explorer, as one quoted
// argument; any other address is refused with E_INVALIDARG.
HRESULT OpenURLUsingInternetExplorer(const wchar_t* pwszUrl);

HRESULT GetProcessExeName(DWORD dwProcessId, wchar_t* pwszBuffer, DWORD cchBuffer);
// Starts a program: pwszCommandLine is the program's path, optionally
// followed by arguments when the path is quoted. The path is passed as the
// application name, so a path with blanks never starts another program.
// bWait 1 waits until it ended.
HRESULT CreateProcessW(const wchar_t* pwszCommandLine, int bWait);
HRESULT CreateProcessA(const char* pszCommandLine, int bWait);
// Starts the program as the user of the active console session, with that
// user's own token (never the caller's); fails clearly where the system
// cannot give that token.
HRESULT CreateProcessAsCurrentUser(const wchar_t* pwszProgram, STARTUPINFOW* pStartupInfo,
                                   PROCESS_INFORMATION* pProcessInfo);
// Ends the process; refuses process 0 and the calling process.
HRESULT TerminateProcessById(DWORD dwProcessId);

// The provider's key under Defaults\Provider of the view given (the
// machine's by default; tests give a key of their own).
HRESULT RegisterCSP(const wchar_t* pwszProviderName, HMODULE hModule, HKEY hRoot = HKEY_LOCAL_MACHINE);
HRESULT UnregisterCSP(const wchar_t* pwszProviderName, HKEY hRoot = HKEY_LOCAL_MACHINE);
HRESULT CreateRegistryKeys(HKEY hRoot, const wchar_t* pwszPath, REGSAM samDesired, HKEY* phKey);
HRESULT CreateRegistryKeysA(HKEY hRoot, const char* pszPath, REGSAM samDesired, HKEY* phKey);

// "[Global\]EVENT-{GUID}", open to everyone, created or opened.
HRESULT ServiceCreateNamedEvent(BOOL bGlobal, const GUID& guid, BOOL bManualReset, BOOL bInitialState, HANDLE* phEvent);
// The first active terminal session; unchanged when none is active.
HRESULT GetActiveSessionID(DWORD* pdwSessionId);

}  // namespace zimo::manager::util
