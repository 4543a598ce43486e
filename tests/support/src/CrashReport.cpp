// A test program that crashes says where, on its standard error, before it
// ends with the exception's code as it did before: the exception, the
// faulting address as module+offset, and the frames below it. The test
// prefixes run no debugger (see tools/wine-prefix.sh), so without this a
// crash in a worker process under load left Wine's one line ("page fault
// ... at address ...") and nothing to find the caller by. The offsets map
// to source lines with addr2line on the same build's binaries.
#ifdef _WIN32
#include <windows.h>

#include <cstdio>

#include "CrashReport.h"

namespace {

void WriteLine(const char* psz, int cch) {
  if (cch <= 0) return;
  DWORD cbWritten = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), psz, static_cast<DWORD>(cch), &cbWritten, nullptr);
}

// The module holding the address and the offset into it; false for an
// address in no module (the heap, a stack, nothing).
bool ModuleOffset(ULONG_PTR uAddress, char* pszName, DWORD cchName, ULONG_PTR* puOffset) {
  HMODULE hModule = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCSTR>(uAddress), &hModule)) {
    return false;
  }
  char szPath[MAX_PATH] = {};
  const DWORD cch = GetModuleFileNameA(hModule, szPath, MAX_PATH);
  const char* pszBase = szPath;
  for (DWORD i = 0; i < cch; ++i) {
    if (szPath[i] == '\\' || szPath[i] == '/') pszBase = szPath + i + 1;
  }
  std::snprintf(pszName, cchName, "%s", pszBase);
  *puOffset = uAddress - reinterpret_cast<ULONG_PTR>(hModule);
  return true;
}

void WriteFrame(const char* pszMark, int nFrame, ULONG_PTR uAddress) {
  char szName[MAX_PATH] = {};
  ULONG_PTR uOffset = 0;
  char sz[400];
  const int cch = ModuleOffset(uAddress, szName, sizeof(szName), &uOffset)
                      ? std::snprintf(sz, sizeof(sz), "  %s%d %s+0x%llx\n", pszMark, nFrame, szName,
                                      static_cast<unsigned long long>(uOffset))
                      : std::snprintf(sz, sizeof(sz), "  %s%d 0x%llx\n", pszMark, nFrame,
                                      static_cast<unsigned long long>(uAddress));
  WriteLine(sz, cch);
}

// The thread's stack, within which every read below stays.
void StackBounds(ULONG_PTR* puLow, ULONG_PTR* puHigh) {
  const NT_TIB* pTib = reinterpret_cast<const NT_TIB*>(NtCurrentTeb());
  *puLow = reinterpret_cast<ULONG_PTR>(pTib->StackLimit);
  *puHigh = reinterpret_cast<ULONG_PTR>(pTib->StackBase);
}

// Words on the stack from uFrom that point into a module: the return
// addresses among them name the callers a frame without unwind data (a
// hand-written C library routine, 32-bit code) hides. Marked '?': some are
// stale values, not frames.
void WriteStackScan(ULONG_PTR uFrom, int nFirst) {
  ULONG_PTR uLow = 0, uHigh = 0;
  StackBounds(&uLow, &uHigh);
  if (uFrom < uLow || uFrom >= uHigh) return;
  int nFrame = nFirst;
  const ULONG_PTR uEnd = uFrom + 2048 < uHigh ? uFrom + 2048 : uHigh;
  for (ULONG_PTR u = uFrom; u + sizeof(ULONG_PTR) <= uEnd && nFrame < nFirst + 16; u += sizeof(ULONG_PTR)) {
    const ULONG_PTR uValue = *reinterpret_cast<const ULONG_PTR*>(u);
    char szName[MAX_PATH];
    ULONG_PTR uOffset = 0;
    if (uValue > 0x10000 && ModuleOffset(uValue, szName, sizeof(szName), &uOffset) && uOffset > 0x1000) {
      WriteFrame("?", nFrame++, uValue);
    }
  }
}

LONG WINAPI ReportCrash(EXCEPTION_POINTERS* pInfo) {
  const EXCEPTION_RECORD* pRecord = pInfo->ExceptionRecord;
  char sz[200];
  int cch = std::snprintf(sz, sizeof(sz), "[ crash ] thread %lu: exception %08lX",
                          static_cast<unsigned long>(GetCurrentThreadId()),
                          static_cast<unsigned long>(pRecord->ExceptionCode));
  if (pRecord->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && pRecord->NumberParameters >= 2) {
    cch += std::snprintf(sz + cch, sizeof(sz) - cch, " (%s 0x%llx)",
                         pRecord->ExceptionInformation[0] == 0   ? "read of"
                         : pRecord->ExceptionInformation[0] == 1 ? "write to"
                                                                 : "execution at",
                         static_cast<unsigned long long>(pRecord->ExceptionInformation[1]));
  }
  cch += std::snprintf(sz + cch, sizeof(sz) - cch, "; frames:\n");
  WriteLine(sz, cch);
#if defined(_M_X64) || defined(__x86_64__)
  // Unwound from the fault's own context while the frames have unwind data.
  CONTEXT context = *pInfo->ContextRecord;
  ULONG_PTR uLow = 0, uHigh = 0;
  StackBounds(&uLow, &uHigh);
  int nFrame = 0;
  if (context.Rip == 0) {
    // A call through a null pointer: the caller's return address is the
    // top of the stack.
    WriteFrame("#", nFrame++, 0);
    WriteStackScan(context.Rsp, nFrame);
  }
  for (; nFrame < 48 && context.Rip != 0; ++nFrame) {
    WriteFrame("#", nFrame, context.Rip);
    DWORD64 ullImageBase = 0;
    PRUNTIME_FUNCTION pFunction = RtlLookupFunctionEntry(context.Rip, &ullImageBase, nullptr);
    if (pFunction == nullptr) {
      // No unwind data: the rest comes from the stack's words.
      WriteStackScan(context.Rsp, nFrame + 1);
      break;
    }
    PVOID pvHandlerData = nullptr;
    DWORD64 ullEstablisher = 0;
    RtlVirtualUnwind(UNW_FLAG_NHANDLER, ullImageBase, context.Rip, pFunction, &context, &pvHandlerData,
                     &ullEstablisher, nullptr);
    if (context.Rsp < uLow || context.Rsp >= uHigh) break;
  }
#else
  WriteFrame("#", 0, pInfo->ContextRecord->Eip);
  WriteStackScan(pInfo->ContextRecord->Esp, 1);
#endif
  // The process ends as it would have without this report.
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

namespace zimo::test {

void InstallCrashReport() { SetUnhandledExceptionFilter(ReportCrash); }

}  // namespace zimo::test
#endif
