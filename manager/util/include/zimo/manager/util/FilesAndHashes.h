// The manager's utility routines that need the system: UTF-8/UTF-16
// conversions, CryptoAPI hashes of memory and of files, folder chains,
// environment expansion for the current user, and removal of folder trees.
// Windows only. Routines whose names end in A take and give UTF-8.
#pragma once

#include <zimo/manager/util/UtilCodes.h>

#include <windows.h>
#include <wincrypt.h>

namespace zimo::manager::util {

// Strict conversions (ill-formed input is refused) into new[] strings.
HRESULT StringUTF16ToUTF8(const wchar_t* pwszSource, char** ppszUtf8);
HRESULT StringUTF8ToUTF16(const char* pszSource, wchar_t** ppwszUtf16);
// Hexadecimal text in UTF-16 to bytes, as ConvertStringToBinaryData.
HRESULT ConvertStringToBinaryDataW(const wchar_t* pwszHexString, BYTE** ppbyBinaryData, int* pnBinaryDataSize,
                                   BYTE byReverse);

// The hash of a buffer (default provider of PROV_RSA_AES): new[] value.
HRESULT CalculateHashValue(const BYTE* pbSourceData, DWORD dwLength, ALG_ID algId, BYTE** ppbHashValue,
                           DWORD* pnHashSize);
// The hash of a file (PROV_RSA_FULL) as uppercase hexadecimal text.
HRESULT CalculateFileHashValue(const wchar_t* pwszPath, ALG_ID algId, wchar_t** ppwszHexHash);
HRESULT CalculateFileHashValueA(const char* pszPath, ALG_ID algId, char** ppszHexHash);

// Creates every folder of the path up to its last backslash.
HRESULT CreateDirectories(const wchar_t* pwszPath);
HRESULT CreateDirectoriesA(const char* pszPath);
// Expands environment references for the user of the current process.
HRESULT ExpandUserAppDataPath(const wchar_t* pwszPath, wchar_t** ppwszExpanded);

// A list of files to remove, newest first; it belongs to its caller.
struct FileRemovalNode {
  FileRemovalNode* pNext;
  wchar_t szPath[UTIL_MAX_PATH];
};
HRESULT AddFileToFileRemovalList(FileRemovalNode** ppList, const wchar_t* pwszPath);
HRESULT AddFileToFileRemovalListA(FileRemovalNode** ppList, const char* pszPath);
// Deletes each file; with bRemoveIfInUse 1 a file whose deletion is refused
// is moved into the temporary folder and deleted at the next restart.
void RemoveFilesInFileRemovalList(FileRemovalNode* pList, int bRemoveIfInUse);
void CleanupFileRemovalList(FileRemovalNode** ppList);

// Removes a folder tree; a folder that does not exist counts as removed.
// A junction or symbolic link met in the tree (or named as the folder) is
// removed itself; what it points at is never entered.
HRESULT RemovePath(const wchar_t* pwszFolder, int bRemoveIfInUse);
HRESULT RemovePathA(const char* pszFolder, int bRemoveIfInUse);

}  // namespace zimo::manager::util
