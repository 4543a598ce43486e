// The files an install or uninstall replaces: the manager's executable
// wherever the installer keeps it, and the CSP library and its shell in the
// system directory (both the 32-bit and the 64-bit one on 64-bit Windows,
// seen from the 32-bit plug-in through WOW64 redirection). Each live file is
// backed up as "<file>.backup" first; the installer stages the new versions
// beside the live ones as "<file>.ready" (the shell's is optional: without
// it the host places the shell after Install). A library that a running
// program has loaded cannot be deleted or overwritten: it is moved into the
// pending folder and deleted at the next restart.
//
// Every step returns an HRESULT: 0, or the failing call's error as
// 0x8007xxxx (E_FAIL when it left none).
#pragma once

#include <windows.h>

namespace zimo::installer {

// Capacity in UTF-16 units of every path the steps build.
constexpr size_t kInstallerPathChars = MAX_PATH;

// What a path that does not fit its buffer answers.
constexpr HRESULT kPathTooLong = HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);

// A CSP name is a bare file name stem: not empty, no folder separator, no
// drive, no "..", none of the characters a file name cannot hold.
bool IsValidCspName(const WCHAR* pwszCspName);

// A manager path is a full path (drive or UNC) to a file, without "." or
// ".." components, whose backup and staged names still fit a path buffer.
bool IsValidManagerPath(const WCHAR* pwszManagerPath);

// Whether this process runs under WOW64 (a 32-bit plug-in on 64-bit
// Windows), so that the system-directory steps make a second pass with
// redirection off.
HRESULT IsAmd64Platform(BOOL* pbIsAmd64);

// Backs up every live file (a file that does not exist is skipped). A
// backup left by an earlier call is replaced by a fresh copy of the live
// file; when the live file is missing, the old backup is the only copy of
// that version left and is kept.
HRESULT BackupFiles(const WCHAR* pwszCspName, const WCHAR* pwszManagerPath, BOOL bIsAmd64);

// The folder in the Windows directory that takes libraries still in use
// until the restart deletes them; only SYSTEM and the administrators may
// write to it (the installer gives it that DACL whenever it uses it).
constexpr wchar_t kPendingDeleteFolderName[] = L"ZimoPendingDelete";

// The pending folder's full path, in a buffer of kInstallerPathChars units.
HRESULT PendingDeleteFolder(WCHAR* pwszFolder);

// At uninstall the pending folder goes with the product: removed when it is
// empty, else marked for removal at the next restart, after the libraries
// in it that were marked before (the restart works through its list in
// order). A name there that is no folder of ours is left alone. Failures
// are only traced: the product is gone either way.
void RemovePendingDeleteFolder();

// Deletes path; when it is in use, moves it into the pending folder under a
// unique name and marks it there for deletion at the next restart.
HRESULT ForceDeleteFile(const WCHAR* pwszPath);

// Deletes the live manager (never moved away: while it runs, this fails
// with access denied), CSP and shell.
HRESULT DeleteOldFiles(const WCHAR* pwszCspName, const WCHAR* pwszManagerPath, BOOL bIsAmd64);

// Copies the staged manager, CSP and shell over the live names; a library
// still in the way is moved aside as ForceDeleteFile does and the copy made
// once more. A missing staged file fails with 0x80070002.
HRESULT ReplaceFiles(const WCHAR* pwszCspName, const WCHAR* pwszManagerPath, BOOL bIsAmd64);

// Whether a file can be made in the manager's folder and in each pass's
// system folder: false when one of them denies it (its rights, not a
// program holding a file, stand in the way).
bool TargetFoldersAcceptFiles(const WCHAR* pwszCspName, const WCHAR* pwszManagerPath, BOOL bIsAmd64);

// Deletes the backups and the staged files of the names that are valid;
// failures are only traced.
HRESULT CleanupFiles(const WCHAR* pwszCspName, const WCHAR* pwszManagerPath, BOOL bIsAmd64);

// Copies every backup back over its live file; tries them all and answers
// E_FAIL when any copy failed or the manager's or CSP's backup is missing.
// With bRemoveNew (an install's rollback) a live file without a backup is
// one the install put where there was none, and it is deleted instead (a
// loaded library as ForceDeleteFile does); E_FAIL then when one stays.
HRESULT RollbackFiles(const WCHAR* pwszCspName, const WCHAR* pwszManagerPath, BOOL bIsAmd64, bool bRemoveNew);

}  // namespace zimo::installer
