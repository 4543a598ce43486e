// A stand-in CSP for the shell's tests: every provider entry point records
// its name and arguments, sets a last error of its own and returns a result
// of its own, so that a test sees exactly what the shell forwarded and what
// it handed back.
#include <windows.h>
#include <zimo/csp/ProviderTypes.h>

#include <cstring>

namespace {

struct SFakeCall {
  char szName[32];
  ULONG_PTR rgArgs[8];
  int nArgs;
  LONG nCalls;
};
SFakeCall g_last{};
LONG g_nCalls = 0;

template <typename... Args>
void Record(const char* pszName, Args... args) {
  std::memset(&g_last, 0, sizeof(g_last));
  std::strncpy(g_last.szName, pszName, sizeof(g_last.szName) - 1);
  ULONG_PTR rg[] = {(ULONG_PTR)(args)...};
  g_last.nArgs = static_cast<int>(sizeof...(args));
  std::memcpy(g_last.rgArgs, rg, sizeof(rg));
  g_last.nCalls = InterlockedIncrement(&g_nCalls);
}

// What each entry point answers: odd entry points succeed.
BOOL Answer(int nIndex) {
  SetLastError(0x0BAD0000u + static_cast<DWORD>(nIndex));
  return (nIndex % 2) != 0;
}

// CPAcquireContext's out handle is its first argument.
void HandOutContext() {
  auto* phProv = reinterpret_cast<HCRYPTPROV*>(g_last.rgArgs[0]);
  if (phProv != nullptr) *phProv = 0x5150;
}

enum EEntry {
#define ZIMO_FAKE_INDEX(name, params, args) k##name,
  ZIMO_CSP_ENTRY_POINTS(ZIMO_FAKE_INDEX)
#undef ZIMO_FAKE_INDEX
};

}  // namespace

#define ZIMO_FAKE_UNPAREN(...) __VA_ARGS__
#define ZIMO_FAKE_DEFINE(name, params, args)        \
  extern "C" BOOL WINAPI name params {              \
    Record(#name, ZIMO_FAKE_UNPAREN args);          \
    if (k##name == kCPAcquireContext) HandOutContext(); \
    return Answer(k##name);                         \
  }
ZIMO_CSP_ENTRY_POINTS(ZIMO_FAKE_DEFINE)

// The last call seen: its name, arguments and count.
extern "C" void WINAPI FakeLastCall(char* pszName, ULONG_PTR* pArgs, int* pnArgs, LONG* pnCalls) {
  std::memcpy(pszName, g_last.szName, sizeof(g_last.szName));
  std::memcpy(pArgs, g_last.rgArgs, sizeof(g_last.rgArgs));
  *pnArgs = g_last.nArgs;
  *pnCalls = g_nCalls;
}
