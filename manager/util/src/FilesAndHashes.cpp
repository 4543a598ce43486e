/*
 * Converts text between UTF-16 and UTF-8, hashes memory and files through CryptoAPI, creates
 * chains of folders and removes folder trees. The wide-character functions do the work; those
 * ending in A pass their UTF-8 path through WithUtf16Path to the wide one. Buffers allocated here
 * are held by a unique_ptr until the last step that can fail and then belong to the caller.
 * RemovePath ties the removal parts together: it gathers a folder's files in a removal list,
 * recurses into subfolders while it enumerates, deletes the listed files afterwards and removes
 * the emptied folder last.
 */
#include <zimo/manager/util/FilesAndHashes.h>

#include <zimo/CSPTrace.h>
#include <zimo/CSPUtil.h>
#include <zimo/manager/util/TextEncoding.h>

#include <userenv.h>

#include "UtilInternal.h"

#include <cstring>
#include <cwchar>
#include <memory>
#include <new>

namespace zimo::manager::util {

using detail::BoundedLength;
using detail::LastError;
using detail::NewZeroed;
using detail::PathFits;
using detail::SHandle;
using detail::WithUtf16Path;

namespace {

// Owns a provider handle and a hash handle, with 0 meaning not acquired, so an early return
// releases just what exists. The hash goes first because it lives inside the provider and must be
// destroyed before the provider is released.
struct SCryptContext {
  HCRYPTPROV hProv = 0;
  HCRYPTHASH hHash = 0;
  ~SCryptContext() {
    if (hHash != 0) CryptDestroyHash(hHash);
    if (hProv != 0) CryptReleaseContext(hProv, 0);
  }
};

// FindFirstFileW reports failure as INVALID_HANDLE_VALUE and not as null, so that value marks the
// empty state. RemovePath closes the handle early and puts this value back, which keeps the
// destructor from closing it twice.
struct SFindHandle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~SFindHandle() {
    if (h != INVALID_HANDLE_VALUE) FindClose(h);
  }
};

// A removal list owned by a scope.
struct SRemovalList {
  FileRemovalNode* pHead = nullptr;
  // Frees the nodes, not the files they name. This also covers a return from the middle of
  // RemovePath's enumeration.
  ~SRemovalList() { CleanupFileRemovalList(&pHead); }
};

// Hashes everything from a created context and writes the value.
HRESULT HashValue(const wchar_t* kFn, SCryptContext& context, std::unique_ptr<BYTE[]>* pValue, DWORD* pcbValue) {
  // The size is asked of the hash object, so no table of algorithms is needed: 20 bytes for SHA-1,
  // 32 for SHA-256. Call this only after all data was fed, because reading HP_HASHVAL finishes the
  // hash and CryptHashData fails on it from then on.
  DWORD cbValue = 0;
  DWORD cbSize = sizeof(cbValue);
  if (!CryptGetHashParam(context.hHash, HP_HASHSIZE, reinterpret_cast<BYTE*>(&cbValue), &cbSize, 0) || cbValue == 0) {
    return Fail(kFn, L"CryptGetHashParam", LastError());
  }
  pValue->reset(NewZeroed<BYTE>(cbValue));
  if (!*pValue) return Fail(kFn, L"Allocate buffer", UTIL_E_OUTOFMEMORY);
  if (!CryptGetHashParam(context.hHash, HP_HASHVAL, pValue->get(), &cbValue, 0)) {
    return Fail(kFn, L"CryptGetHashParam", LastError());
  }
  *pcbValue = cbValue;
  return 0;
}

// The file's attributes without following a link at its place.
bool IsReparsePoint(DWORD dwAttributes) { return (dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

// Removes a link (junction or symbolic link) itself: a link to a folder is
// a folder entry, a link to a file a file entry. What it points at stays.
HRESULT RemoveLink(const wchar_t* kFn, const wchar_t* pwszPath, DWORD dwAttributes) {
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Remove link itself: [%ws]", pwszPath);
  // The directory bit picks the call, since RemoveDirectoryW refuses a file link and DeleteFileW
  // refuses a folder link. Neither call follows the link.
  const BOOL bRemoved =
      (dwAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? RemoveDirectoryW(pwszPath) : DeleteFileW(pwszPath);
  if (!bRemoved) return Fail(kFn, L"Remove link", LastError());
  return 0;
}

}  // namespace

// ---------------------------------------------------------------- text

HRESULT StringUTF16ToUTF8(const wchar_t* pwszSource, char** ppszUtf8) {
  static constexpr wchar_t kFn[] = L"StringUTF16ToUTF8";
  if (pwszSource == nullptr || ppszUtf8 == nullptr) return Fail(kFn, L"Check parameters", UTIL_E_INVALIDARG);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Source string length: %d", static_cast<int>(std::wcslen(pwszSource) + 1));
  // The length -1 makes the count include the NUL, so cb is the exact buffer size: a single e with
  // an acute accent gives 3, two bytes and the NUL. WC_ERR_INVALID_CHARS makes a lone surrogate
  // fail the conversion instead of becoming a replacement character.
  const int cb = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, pwszSource, -1, nullptr, 0, nullptr, nullptr);
  if (cb <= 0) return Fail(kFn, L"WideCharToMultiByte(Query)", LastError());
  // Freed here if the second pass fails; after release() the caller frees it with delete[].
  // *ppszUtf8 is written on success only.
  std::unique_ptr<char[]> out(NewZeroed<char>(static_cast<std::size_t>(cb)));
  if (!out) return Fail(kFn, L"Allocate buffer", UTIL_E_OUTOFMEMORY);
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, pwszSource, -1, out.get(), cb, nullptr, nullptr) != cb) {
    return Fail(kFn, L"WideCharToMultiByte", LastError());
  }
  *ppszUtf8 = out.release();
  return 0;
}

// Mirror of StringUTF16ToUTF8: one call counts, one converts, and the caller frees the array with
// delete[]. The count is in UTF-16 units with the NUL, so a character outside the basic plane
// takes two: one emoji of 4 UTF-8 bytes gives cch = 3. Malformed UTF-8 is refused, and *ppwszUtf16
// then stays as it was.
HRESULT StringUTF8ToUTF16(const char* pszSource, wchar_t** ppwszUtf16) {
  static constexpr wchar_t kFn[] = L"StringUTF8ToUTF16";
  if (pszSource == nullptr || ppwszUtf16 == nullptr) return Fail(kFn, L"Check parameters", UTIL_E_INVALIDARG);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Source string Length: %d", static_cast<int>(std::strlen(pszSource) + 1));
  const int cch = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, pszSource, -1, nullptr, 0);
  if (cch <= 0) return Fail(kFn, L"MultiByteToWideChar(Query)", LastError());
  std::unique_ptr<wchar_t[]> out(NewZeroed<wchar_t>(static_cast<std::size_t>(cch)));
  if (!out) return Fail(kFn, L"Allocate buffer", UTIL_E_OUTOFMEMORY);
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, pszSource, -1, out.get(), cch) != cch) {
    return Fail(kFn, L"MultiByteToWideChar", LastError());
  }
  *ppwszUtf16 = out.release();
  return 0;
}

// Converts the text to UTF-8 and leaves the parsing to ConvertStringToBinaryData. A null or
// malformed string leaves pszUtf8 null and that null is handed on, so the result of that call
// decides in this case too.
HRESULT ConvertStringToBinaryDataW(const wchar_t* pwszHexString, BYTE** ppbyBinaryData, int* pnBinaryDataSize,
                                   BYTE byReverse) {
  CSPTraceHelper scope(L"ConvertStringToBinaryDataW");
  char* pszUtf8 = nullptr;
  if (pwszHexString != nullptr) StringUTF16ToUTF8(pwszHexString, &pszUtf8);
  const std::unique_ptr<char[]> owner(pszUtf8);
  return ConvertStringToBinaryData(pszUtf8, ppbyBinaryData, pnBinaryDataSize, byReverse);
}

// ---------------------------------------------------------------- hashes

HRESULT CalculateHashValue(const BYTE* pbSourceData, DWORD dwLength, ALG_ID algId, BYTE** ppbHashValue,
                           DWORD* pnHashSize) {
  static constexpr wchar_t kFn[] = L"CalculateHashValue";
  CSPTraceHelper scope(kFn);
  if (pbSourceData == nullptr) return Fail(kFn, L"Check pbSourceData", UTIL_E_INVALIDARG);
  if (ppbHashValue == nullptr) return Fail(kFn, L"Check ppbHashValue", UTIL_E_INVALIDARG);
  if (pnHashSize == nullptr) return Fail(kFn, L"Check pnHashSize", UTIL_E_INVALIDARG);
  SCryptContext context;
  // CRYPT_VERIFYCONTEXT gives a context without a stored key container; hashing needs no keys, so
  // none has to exist. PROV_RSA_AES offers the SHA-2 algorithms besides MD5 and SHA-1.
  if (!CryptAcquireContextW(&context.hProv, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) {
    return Fail(kFn, L"CryptAcquireContext", LastError());
  }
  if (!CryptCreateHash(context.hProv, algId, 0, 0, &context.hHash)) return Fail(kFn, L"CryptCreateHash", LastError());
  if (!CryptHashData(context.hHash, pbSourceData, dwLength, 0)) return Fail(kFn, L"CryptHashData", LastError());
  // Holds the hash until HashValue has succeeded, so both outputs are set together or not at all.
  // The caller frees the array with delete[].
  std::unique_ptr<BYTE[]> value;
  DWORD cbValue = 0;
  const HRESULT hResult = HashValue(kFn, context, &value, &cbValue);
  if (FAILED(hResult)) return hResult;
  *ppbHashValue = value.release();
  *pnHashSize = cbValue;
  return 0;
}

// Feeds the file to the hash piece by piece, so memory use does not grow with the file, and
// returns upper-case hex text to be freed with delete[]. An empty file is no error: the loop ends
// at once and the result is the hash of no data.
HRESULT CalculateFileHashValue(const wchar_t* pwszPath, ALG_ID algId, wchar_t** ppwszHexHash) {
  static constexpr wchar_t kFn[] = L"CalculateFileHashValue";
  CSPTraceHelper scope(kFn);
  if (pwszPath == nullptr || ppwszHexHash == nullptr) return Fail(kFn, L"Check parameters", UTIL_E_INVALIDARG);
  if (!PathFits(pwszPath)) return Fail(kFn, L"Check path length", UTIL_E_PATH_TOO_LONG);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"File: [%ws]. Hash address: %p", pwszPath,
                 static_cast<void*>(ppwszHexHash));
  SHandle file;
  // Sharing only for reading keeps others from opening the file for writing while it is hashed. A
  // file already open for writing fails here with a sharing violation.
  file.h = CreateFileW(pwszPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file.h == INVALID_HANDLE_VALUE) return Fail(kFn, L"CreateFile", LastError());
  SCryptContext context;
  // algId must be one that a PROV_RSA_FULL provider implements. CalculateHashValue asks for
  // PROV_RSA_AES, so the two functions need not accept the same set.
  if (!CryptAcquireContextW(&context.hProv, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
    return Fail(kFn, L"CryptAcquireContext", LastError());
  }
  if (!CryptCreateHash(context.hProv, algId, 0, 0, &context.hHash)) return Fail(kFn, L"CryptCreateHash", LastError());
  constexpr DWORD kChunk = 4096;
  std::unique_ptr<BYTE[]> chunk(NewZeroed<BYTE>(kChunk));
  if (!chunk) return Fail(kFn, L"Allocate buffer", UTIL_E_OUTOFMEMORY);
  for (;;) {
    DWORD cbRead = 0;
    if (!ReadFile(file.h, chunk.get(), kChunk, &cbRead, nullptr)) return Fail(kFn, L"ReadFile", LastError());
    // A successful read of 0 bytes is the end of the file. Short reads before it are fine because
    // cbRead, not kChunk, is hashed: 10000 bytes come as 4096, 4096 and 1808.
    if (cbRead == 0) break;
    if (!CryptHashData(context.hHash, chunk.get(), cbRead, 0)) return Fail(kFn, L"CryptHashData", LastError());
  }
  std::unique_ptr<BYTE[]> value;
  DWORD cbValue = 0;
  const HRESULT hResult = HashValue(kFn, context, &value, &cbValue);
  if (FAILED(hResult)) return hResult;
  // Two digits for each byte and a NUL: a 32-byte hash takes 65 characters.
  std::unique_ptr<wchar_t[]> text(NewZeroed<wchar_t>(2 * static_cast<std::size_t>(cbValue) + 1));
  if (!text) return Fail(kFn, L"Allocate buffer", UTIL_E_OUTOFMEMORY);
  static constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
  for (DWORD i = 0; i < cbValue; ++i) {
    // The high half comes first: 0x3F becomes '3' and then 'F'.
    text[2 * i] = kDigits[value[i] >> 4];
    text[2 * i + 1] = kDigits[value[i] & 0x0F];
  }
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Hash value: %ws", text.get());
  *ppwszHexHash = text.release();
  return 0;
}

// Hashes through the wide function and then converts the hex text to UTF-8. The inner call sets
// pwszHash only when it succeeds, so the owner is created after the FAILED test.
HRESULT CalculateFileHashValueA(const char* pszPath, ALG_ID algId, char** ppszHexHash) {
  static constexpr wchar_t kFn[] = L"CalculateFileHashValueA";
  if (ppszHexHash == nullptr) return Fail(kFn, L"Check parameters", UTIL_E_INVALIDARG);
  wchar_t* pwszHash = nullptr;
  HRESULT hResult = WithUtf16Path(kFn, pszPath, L"CalculateFileHashValue", [&](const wchar_t* pwszPath) {
    return CalculateFileHashValue(pwszPath, algId, &pwszHash);
  });
  if (FAILED(hResult)) return hResult;
  const std::unique_ptr<wchar_t[]> hashOwner(pwszHash);
  hResult = StringUTF16ToUTF8(pwszHash, ppszHexHash);
  if (FAILED(hResult)) return Fail(kFn, L"StringUTF16ToUTF8(Hash)", hResult);
  Pass(kFn, L"StringUTF16ToUTF8(Hash)");
  return 0;
}

// ---------------------------------------------------------------- folders

HRESULT CreateDirectories(const wchar_t* pwszPath) {
  static constexpr wchar_t kFn[] = L"CreateDirectories";
  CSPTraceHelper scope(kFn);
  if (pwszPath == nullptr) return Fail(kFn, L"Check parameter", UTIL_E_INVALIDARG);
  if (!PathFits(pwszPath)) return Fail(kFn, L"Check path length", UTIL_E_PATH_TOO_LONG);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Entire directory path: %ws", pwszPath);
  wchar_t szPart[UTIL_MAX_PATH] = {};
  // Handles each part that ends at a backslash; text after the last backslash counts as a file
  // name and gets no folder. For C:\a\b\f.txt the parts are C:, C:\a and C:\a\b. To have the last
  // folder created too, the path must end with a backslash.
  for (std::size_t i = 0; pwszPath[i] != L'\0'; ++i) {
    if (pwszPath[i] != L'\\' || i == 0) continue;
    std::wmemcpy(szPart, pwszPath, i);
    szPart[i] = L'\0';
    // Skipping what exists also gets the walk past a drive such as C:, which cannot be created.
    if (GetFileAttributesW(szPart) != INVALID_FILE_ATTRIBUTES) continue;
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Create directory: %ws", szPart);
    // ERROR_ALREADY_EXISTS is accepted because another process may create the folder between the
    // attribute test and this call.
    if (!CreateDirectoryW(szPart, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return Fail(kFn, L"CreateDirectory", LastError());
    }
    Pass(kFn, L"CreateDirectory");
  }
  return 0;
}

HRESULT CreateDirectoriesA(const char* pszPath) {
  return WithUtf16Path(L"CreateDirectoriesA", pszPath, L"CreateDirectories", CreateDirectories);
}

// Expands variables such as %APPDATA% for the user whose token this process runs under. The result
// is an array of UTIL_MAX_PATH characters, however short the text is, and is freed with delete[].
HRESULT ExpandUserAppDataPath(const wchar_t* pwszPath, wchar_t** ppwszExpanded) {
  static constexpr wchar_t kFn[] = L"ExpandUserAppDataPath";
  if (pwszPath == nullptr || ppwszExpanded == nullptr) return Fail(kFn, L"Check parameters", UTIL_E_INVALIDARG);
  SHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_IMPERSONATE | TOKEN_DUPLICATE, &token.h)) {
    return Fail(kFn, L"OpenProcessToken", LastError());
  }
  Pass(kFn, L"OpenProcessToken");
  std::unique_ptr<wchar_t[]> out(NewZeroed<wchar_t>(UTIL_MAX_PATH));
  if (!out) return Fail(kFn, L"Allocate buffer", UTIL_E_OUTOFMEMORY);
  // Refused when the expansion does not fit, never cut.
  if (!ExpandEnvironmentStringsForUserW(token.h, pwszPath, out.get(), UTIL_MAX_PATH)) {
    return Fail(kFn, L"ExpandEnvironmentStringsForUserW", LastError());
  }
  if (BoundedLength(out.get(), UTIL_MAX_PATH - 1) >= UTIL_MAX_PATH) {
    return Fail(kFn, L"ExpandEnvironmentStringsForUserW", UTIL_E_PATH_TOO_LONG);
  }
  Pass(kFn, L"ExpandEnvironmentStringsForUserW");
  *ppwszExpanded = out.release();
  return 0;
}

// ---------------------------------------------------------------- removal lists

HRESULT AddFileToFileRemovalList(FileRemovalNode** ppList, const wchar_t* pwszPath) {
  static constexpr wchar_t kFn[] = L"AddFileToFileRemovalList";
  if (ppList == nullptr || pwszPath == nullptr) return Fail(kFn, L"Check parameters", UTIL_E_INVALIDARG);
  // The limit is 259 so that the path and its NUL fit 260 characters; BoundedLength gives more
  // than its limit for a longer string.
  const std::size_t cch = BoundedLength(pwszPath, UTIL_MAX_PATH - 1);
  if (cch >= UTIL_MAX_PATH) return Fail(kFn, L"Check path length", UTIL_E_PATH_TOO_LONG);
  auto* pNode = new (std::nothrow) FileRemovalNode{};
  if (pNode == nullptr) return Fail(kFn, L"Allocate pointer", UTIL_E_OUTOFMEMORY);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Allocated pointer: %p (%d)", static_cast<void*>(pNode),
                 static_cast<int>(sizeof(FileRemovalNode)));
  // The node was value-initialised, so the copied characters are already followed by a NUL.
  std::wmemcpy(pNode->szPath, pwszPath, cch);
  // Inserting at the head needs no walk, and the files are later visited in the reverse order of
  // adding.
  pNode->pNext = *ppList;
  *ppList = pNode;
  return 0;
}

HRESULT AddFileToFileRemovalListA(FileRemovalNode** ppList, const char* pszPath) {
  return WithUtf16Path(L"AddFileToFileRemovalListA", pszPath, L"AddFileToFileRemovalList",
                       [&](const wchar_t* pwszPath) { return AddFileToFileRemovalList(ppList, pwszPath); });
}

// Works through the list without changing it and returns no result: a file that stays is reported
// in the trace and the next one is tried. The nodes remain the caller's to free. The move to the
// temp folder needs bRemoveIfInUse to be exactly 1.
void RemoveFilesInFileRemovalList(FileRemovalNode* pList, int bRemoveIfInUse) {
  static constexpr wchar_t kFn[] = L"RemoveFilesInFileRemovalList";
  for (FileRemovalNode* pNode = pList; pNode != nullptr; pNode = pNode->pNext) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"File (%ws) to be removed", pNode->szPath);
    // DeleteFileW refuses a read-only file, so the attributes are reset first.
    SetFileAttributesW(pNode->szPath, FILE_ATTRIBUTE_NORMAL);
    // A running program or loaded DLL cannot be deleted (ERROR_ACCESS_DENIED) but can be renamed,
    // which frees its path at once. Other errors, a sharing violation for instance, do not lead
    // here.
    if (!DeleteFileW(pNode->szPath) && GetLastError() == ERROR_ACCESS_DENIED && bRemoveIfInUse == 1) {
      wchar_t szTemp[UTIL_MAX_PATH] = {};
      const DWORD cchTemp = GetTempPathW(UTIL_MAX_PATH, szTemp);
      const wchar_t* pwszName = std::wcsrchr(pNode->szPath, L'\\');
      pwszName = pwszName != nullptr ? pwszName + 1 : pNode->szPath;
      SYSTEMTIME now{};
      GetLocalTime(&now);
      wchar_t szMoved[UTIL_MAX_PATH] = {};
      // The new name is the file name, a dot and 14 digits of local time, so files moved in
      // different seconds do not collide. GetTempPathW ends its path with a backslash, hence none
      // in the format. A temp path that failed or did not fit gives -1 and skips the move.
      const int n = cchTemp == 0 || cchTemp >= UTIL_MAX_PATH
                        ? -1
                        : std::swprintf(szMoved, UTIL_MAX_PATH, L"%ls%ls.%04d%02d%02d%02d%02d%02d", szTemp, pwszName,
                                        now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond);
      if (n > 0 && static_cast<std::size_t>(n) < UTIL_MAX_PATH) {
        const BOOL bMoved = MoveFileExW(pNode->szPath, szMoved, MOVEFILE_COPY_ALLOWED);
        CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Move file (%ws) to temp folder (%ws): %d (%d)", pNode->szPath,
                       szMoved, bMoved, static_cast<int>(GetLastError()));
        // With a null target MoveFileExW deletes the file at the next restart. The request is
        // stored machine-wide, so it needs administrator rights.
        const BOOL bScheduled = MoveFileExW(szMoved, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
        CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Set file deletion until reboot: %d (%d)", bScheduled,
                       static_cast<int>(GetLastError()));
      }
    }
    // Judged by the path alone: a file moved away counts as removed even while its moved copy
    // waits for the restart.
    const bool bLeft = GetFileAttributesW(pNode->szPath) != INVALID_FILE_ATTRIBUTES;
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"%ws to remove file", bLeft ? L"Fail" : L"Succeed");
  }
}

// Unhooks each node before deleting it, so *ppList points at a live node or null throughout. It
// ends as null, and a second call does nothing.
void CleanupFileRemovalList(FileRemovalNode** ppList) {
  if (ppList == nullptr) return;
  while (*ppList != nullptr) {
    FileRemovalNode* pNode = *ppList;
    *ppList = pNode->pNext;
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, L"CleanupFileRemovalList", L"Delete pointer: %p", static_cast<void*>(pNode));
    delete pNode;
  }
}

// ---------------------------------------------------------------- folder trees

HRESULT RemovePath(const wchar_t* pwszFolder, int bRemoveIfInUse) {
  static constexpr wchar_t kFn[] = L"RemovePath";
  CSPTraceHelper scope(kFn);
  if (pwszFolder == nullptr) return Fail(kFn, L"Check parameter", UTIL_E_INVALIDARG);
  const std::size_t cchFolder = BoundedLength(pwszFolder, UTIL_MAX_PATH - 1);
  // The folder, a backslash and "*" must fit the pattern's buffer.
  const bool bSeparator = cchFolder == 0 || pwszFolder[cchFolder - 1] != L'\\';
  // Without a final backslash 257 characters are the longest folder: 257, the backslash, the
  // asterisk and the NUL fill the 260.
  if (cchFolder >= UTIL_MAX_PATH || cchFolder + (bSeparator ? 1 : 0) + 1 >= UTIL_MAX_PATH) {
    return Fail(kFn, L"Check path length", UTIL_E_PATH_TOO_LONG);
  }
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Remove path: [%ws]. %ws", pwszFolder,
                 bRemoveIfInUse != 0 ? L"Remove if using." : L"");

  // A link named as the folder is removed itself, never walked.
  wchar_t szFolder[UTIL_MAX_PATH] = {};
  std::wmemcpy(szFolder, pwszFolder, cchFolder);
  // With a final backslash the path would lead through a link to the folder behind it, and the
  // attributes would be that folder's.
  if (!bSeparator && cchFolder > 1) szFolder[cchFolder - 1] = L'\0';  // without its final backslash
  const DWORD dwFolderAttributes = GetFileAttributesW(szFolder);
  if (dwFolderAttributes != INVALID_FILE_ATTRIBUTES && IsReparsePoint(dwFolderAttributes)) {
    return RemoveLink(kFn, szFolder, dwFolderAttributes);
  }

  wchar_t szPattern[UTIL_MAX_PATH] = {};
  std::wmemcpy(szPattern, pwszFolder, cchFolder);
  std::size_t cchBase = cchFolder;
  if (bSeparator) szPattern[cchBase++] = L'\\';
  szPattern[cchBase] = L'*';

  SRemovalList files;
  WIN32_FIND_DATAW data{};
  SFindHandle find;
  find.h = FindFirstFileW(szPattern, &data);
  if (find.h == INVALID_HANDLE_VALUE) {
    const DWORD dwError = GetLastError();
    // A folder that does not exist is already removed, so this counts as success.
    if (dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_PATH_NOT_FOUND) {
      Pass(kFn, L"FindFirstFile");
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"No file is found: 0x%08x.", static_cast<unsigned>(dwError));
      return 0;
    }
    return Fail(kFn, L"FindFirstFile", LastError());
  }
  do {
    // Following either would walk this folder again or climb to its parent. In a do loop continue
    // jumps to the FindNextFileW test, so the enumeration still moves on.
    if (std::wcscmp(data.cFileName, L".") == 0 || std::wcscmp(data.cFileName, L"..") == 0) continue;
    const std::size_t cchName = std::wcslen(data.cFileName);
    // Entry path, plus a final backslash for a folder: an entry that does
    // not fit is left in place (the folder removal then fails).
    if (cchBase + cchName + 1 >= UTIL_MAX_PATH) {
      // With cchBase at 250 the longest name is 8 characters: 258, a backslash and the NUL fill
      // the 260.
      Fail(kFn, L"Check entry path length", UTIL_E_PATH_TOO_LONG);
      continue;
    }
    wchar_t szEntry[UTIL_MAX_PATH] = {};
    std::wmemcpy(szEntry, szPattern, cchBase);
    std::wmemcpy(szEntry + cchBase, data.cFileName, cchName);
    // Tested before the directory bit because a junction carries both; walking it would delete
    // files outside this tree.
    if (IsReparsePoint(data.dwFileAttributes)) {
      RemoveLink(kFn, szEntry, data.dwFileAttributes);
    } else if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      szEntry[cchBase + cchName] = L'\\';
      // A failure in there does not end this loop. It shows later, when the subfolder is still
      // present and RemoveDirectoryW below fails.
      RemovePath(szEntry, bRemoveIfInUse);
    } else {
      const HRESULT hResult = AddFileToFileRemovalList(&files.pHead, szEntry);
      if (FAILED(hResult)) return Fail(kFn, L"AddFileToFileRemovalList", hResult);
      Pass(kFn, L"AddFileToFileRemovalList");
    }
  } while (FindNextFileW(find.h, &data));

  RemoveFilesInFileRemovalList(files.pHead, bRemoveIfInUse);
  // The search keeps a handle to this folder open, which would stand in the way of its removal, so
  // it is closed before RemoveDirectoryW.
  FindClose(find.h);
  find.h = INVALID_HANDLE_VALUE;
  // Cuts the asterisk off again and leaves the folder with its final backslash.
  szPattern[cchBase] = L'\0';
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Remove path [%ws]", szPattern);
  if (!RemoveDirectoryW(szPattern)) return Fail(kFn, L"RemoveDirectory", LastError());
  Pass(kFn, L"RemoveDirectory");
  return 0;
}

HRESULT RemovePathA(const char* pszFolder, int bRemoveIfInUse) {
  return WithUtf16Path(L"RemovePathA", pszFolder, L"RemovePath",
                       [&](const wchar_t* pwszFolder) { return RemovePath(pwszFolder, bRemoveIfInUse); });
}

}  // namespace zimo::manager::util
