// The process's event-log file and the buffer dump: diagnostics written next
// to the executable or a module.
#include <zimo/ZiTrace.h>

#include <zimo/ZiDefs.h>

#include <objbase.h>

#include <cstdio>
#include <cwchar>

namespace {

// The open log file and the event that guards its writers.
FILE* g_pLogFile = nullptr;
HANDLE g_hLogEvent = nullptr;

// Length of the directory part of a module path, including the separator.
size_t DirectoryLength(const wchar_t* pszPath) {
  const wchar_t* pszSlash = std::wcsrchr(pszPath, L'\\');
  // "C:\bin\app.exe" has its last backslash at index 6, so the result is 7; a bare "app.exe" gives
  // 0.
  return pszSlash == nullptr ? 0 : static_cast<size_t>(pszSlash - pszPath) + 1;
}

}  // namespace

HRESULT OpenLogEventFile() {
  CLastErrorKeeper keep;
  wchar_t szExe[MAX_PATH] = {};
  const DWORD nLen = GetModuleFileNameW(nullptr, szExe, MAX_PATH);
  // A return of MAX_PATH means the path was cut to fit, so it is refused just like a return of 0.
  if (nLen == 0 || nLen >= MAX_PATH) {
    return ZiFoldWin32(nLen == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER);
  }
  const size_t nDir = DirectoryLength(szExe);
  SYSTEMTIME now{};
  GetLocalTime(&now);
  wchar_t szPath[MAX_PATH] = {};
  // The precision nDir copies just the directory from szExe, and szExe + nDir supplies the file
  // name. The count stops one short of the array, so its last zero stays as terminator.
  const int nWritten = _snwprintf(szPath, MAX_PATH - 1, L"%.*lsLogEvent-%ls-%04d%02d%02d-%d.log", static_cast<int>(nDir),
                                  szExe, szExe + nDir, now.wYear, now.wMonth, now.wDay,
                                  static_cast<int>(GetCurrentProcessId()));
  if (nWritten < 0) {
    return ZiFoldWin32(ERROR_FILENAME_EXCED_RANGE);
  }
  // Closing a log left from an earlier call comes after the path is built, so a failure up to here
  // leaves that log open.
  CloseLogEventFile();
  // Auto-reset and initially signalled: the first waiter gets through at once, and the next one
  // waits until the event is set again.
  g_hLogEvent = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  if (g_hLogEvent == nullptr) {
    return ZiFoldWin32(GetLastError());
  }
  g_pLogFile = _wfopen(szPath, L"a+b");
  if (g_pLogFile == nullptr) {
    // Drops the event too, so a failed open leaves both globals null.
    CloseLogEventFile();
    return ZiFoldWin32(ERROR_OPEN_FAILED);
  }
  return ZI_ERR_OK;
}

void CloseLogEventFile() {
  CLastErrorKeeper keep;
  if (g_pLogFile != nullptr) {
    std::fclose(g_pLogFile);
    g_pLogFile = nullptr;
  }
  if (g_hLogEvent != nullptr) {
    CloseHandle(g_hLogEvent);
    g_hLogEvent = nullptr;
  }
}

HRESULT DumpBufferToFile(HMODULE hModule, const BYTE* pbyData, LPCWSTR pszName, DWORD nLength) {
  CLastErrorKeeper keep;
  GUID guid{};
  const HRESULT hrGuid = CoCreateGuid(&guid);
  if (FAILED(hrGuid)) {
    return hrGuid;
  }
  wchar_t szModule[MAX_PATH] = {};
  const DWORD nLen = GetModuleFileNameW(hModule, szModule, MAX_PATH);
  if (nLen == 0 || nLen >= MAX_PATH) {
    return static_cast<HRESULT>(reinterpret_cast<INT_PTR>(INVALID_HANDLE_VALUE));
  }
  // The braced GUID text takes 38 characters plus the NUL, 39 in all.
  wchar_t szGuid[40] = {};
  StringFromGUID2(guid, szGuid, 40);
  SYSTEMTIME now{};
  GetLocalTime(&now);
  wchar_t szPath[MAX_PATH] = {};
  const int nWritten =
      _snwprintf(szPath, MAX_PATH - 1, L"%.*ls%04d%02d%02d_%02d%02d%02d%03d_%ls_%ls",
                 static_cast<int>(DirectoryLength(szModule)), szModule, now.wYear, now.wMonth, now.wDay, now.wHour,
                 now.wMinute, now.wSecond, now.wMilliseconds, pszName != nullptr ? pszName : L"", szGuid);
  if (nWritten < 0) {
    return static_cast<HRESULT>(reinterpret_cast<INT_PTR>(INVALID_HANDLE_VALUE));
  }
  // CREATE_NEW fails rather than overwrite a file that already has this name.
  const HANDLE hFile = CreateFileW(szPath, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (hFile == INVALID_HANDLE_VALUE) {
    return static_cast<HRESULT>(reinterpret_cast<INT_PTR>(INVALID_HANDLE_VALUE));
  }
  DWORD nDone = 0;
  const BOOL bWritten = pbyData == nullptr || nLength == 0 || WriteFile(hFile, pbyData, nLength, &nDone, nullptr);
  // The error is read before CloseHandle, which may replace it.
  const DWORD dwError = bWritten ? 0 : GetLastError();
  CloseHandle(hFile);
  return bWritten && nDone == nLength ? S_OK : ZiFoldWin32(dwError);
}
