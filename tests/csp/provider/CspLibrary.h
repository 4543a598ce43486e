// The CSP library loaded by a test as CryptoAPI would load it (through
// LoadLibrary, not linked), with its exports resolved by name.
#pragma once

#include <gtest/gtest.h>
#include <zimo/csp/ProviderTypes.h>

#include <string>

namespace zimo::test {

inline std::wstring TestBinFolder() {
  wchar_t sz[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, sz, MAX_PATH);
  std::wstring s(sz);
  return s.substr(0, s.find_last_of(L'\\'));
}

class CCspLibrary {
 public:
  explicit CCspLibrary(const std::wstring& strPath = TestBinFolder() + L"\\VemoCSP.TALMEK.dll") {
    m_hModule = LoadLibraryW(strPath.c_str());
    if (m_hModule == nullptr) return;
#define ZIMO_RESOLVE(name, params, args) name = reinterpret_cast<PFN_##name>(GetProcAddress(m_hModule, #name));
    ZIMO_CSP_ENTRY_POINTS(ZIMO_RESOLVE)
#undef ZIMO_RESOLVE
  }
  ~CCspLibrary() { Free(); }
  CCspLibrary(const CCspLibrary&) = delete;
  CCspLibrary& operator=(const CCspLibrary&) = delete;

  void Free() {
    if (m_hModule != nullptr) FreeLibrary(m_hModule);
    m_hModule = nullptr;
  }
  HMODULE Module() const { return m_hModule; }
  bool Loaded() const { return m_hModule != nullptr && CPAcquireContext != nullptr; }

  // A context without a container (CRYPT_VERIFYCONTEXT), or 0.
  HCRYPTPROV AcquireEphemeral(DWORD* pdwError = nullptr) {
    VTableProvStruc table{3, nullptr, nullptr, PROV_RSA_FULL, nullptr, 0, const_cast<char*>("Vemo CSP v6.0 (TALMEK)")};
    HCRYPTPROV hProv = 0;
    SetLastError(0);
    const BOOL b = CPAcquireContext(&hProv, nullptr, CRYPT_VERIFYCONTEXT, &table);
    if (pdwError != nullptr) *pdwError = GetLastError();
    return b ? hProv : 0;
  }

  // The serial numbers the library sees, as "SN1|SN2||" ("|" alone: none).
  std::string Serials(HCRYPTPROV hProv) {
    char sz[256] = {};
    DWORD cb = sizeof(sz);
    if (!CPGetProvParam(hProv, 80, reinterpret_cast<BYTE*>(sz), &cb, 0)) return "<error>";
    std::string s(sz, cb);
    for (char& ch : s)
      if (ch == '\0') ch = '|';
    return s;
  }

#define ZIMO_DECLARE_MEMBER(name, params, args) PFN_##name name = nullptr;
  ZIMO_CSP_ENTRY_POINTS(ZIMO_DECLARE_MEMBER)
#undef ZIMO_DECLARE_MEMBER

 private:
  HMODULE m_hModule = nullptr;
};

}  // namespace zimo::test
