// A small installer host for the plug-in's tests: a string stack laid out as
// the host lays it out, the plug-in loaded by name and its exports called
// the way the host calls them, and the plug-in's own GlobalAlloc and
// GlobalFree replaced in its import table to count them and to make
// allocations fail.
#pragma once

#include <windows.h>
#include <zimo/installer/HostStack.h>

#include <cstring>
#include <string>
#include <vector>

namespace zimo::test {

using zimo::installer::HostStackNode;
using zimo::installer::SHostExecFlags;
using zimo::installer::SHostExtraParameters;
using PluginExport = void(__cdecl*)(HWND, int, LPWSTR, void*, const SHostExtraParameters*);

// The extra parameters of a host that runs silently or not.
struct SFakeExtra {
  explicit SFakeExtra(bool bSilent) {
    flags.nInterfaceVersion = 0x00010000;
    flags.nSilent = bSilent ? 1 : 0;
    extra.pExecFlags = &flags;
  }
  SHostExecFlags flags{};
  SHostExtraParameters extra{};
};

// The host's stack: every node GlobalAlloc'd at the host's size, first
// argument on top.
class CTestStack {
 public:
  explicit CTestStack(int nStringSize = 1024) : m_nStringSize(nStringSize) {}
  ~CTestStack() {
    while (m_pTop != nullptr) {
      HostStackNode* p = m_pTop;
      m_pTop = reinterpret_cast<HostStackNode*>(p->uNext);
      GlobalFree(p);
    }
  }
  CTestStack(const CTestStack&) = delete;
  CTestStack& operator=(const CTestStack&) = delete;

  // Pushes raw units as the node's text, cut to the string size.
  void Push(const std::wstring& s) {
    auto* p = static_cast<HostStackNode*>(
        GlobalAlloc(GPTR, zimo::installer::HostStackNodeBytes<std::uintptr_t>(m_nStringSize)));
    const size_t cch = s.size() < static_cast<size_t>(m_nStringSize) ? s.size() : m_nStringSize - 1;
    std::memcpy(p->wszText, s.data(), cch * sizeof(WCHAR));
    p->uNext = reinterpret_cast<std::uintptr_t>(m_pTop);
    m_pTop = p;
  }
  // The arguments in call order: the first ends on top.
  void PushArguments(const std::vector<std::wstring>& args) {
    for (auto it = args.rbegin(); it != args.rend(); ++it) Push(*it);
  }
  // Pushes a node whose every unit is text, with no terminator inside the
  // string size.
  void PushUnterminated(WCHAR wch) {
    auto* p = static_cast<HostStackNode*>(
        GlobalAlloc(GPTR, zimo::installer::HostStackNodeBytes<std::uintptr_t>(m_nStringSize)));
    for (int i = 0; i < m_nStringSize; ++i) p->wszText[i] = wch;
    p->uNext = reinterpret_cast<std::uintptr_t>(m_pTop);
    m_pTop = p;
  }
  std::vector<std::wstring> Strings() const {
    std::vector<std::wstring> v;
    for (auto* p = m_pTop; p != nullptr; p = reinterpret_cast<HostStackNode*>(p->uNext)) v.emplace_back(p->wszText);
    return v;
  }
  // A host without extra parameters passes null for them.
  void Call(PluginExport pfn, HWND hwnd = nullptr, const SHostExtraParameters* pExtra = nullptr) {
    pfn(hwnd, m_nStringSize, m_wszVariables, &m_pTop, pExtra);
  }
  void CallWithSize(PluginExport pfn, int nStringSize) {
    pfn(nullptr, nStringSize, m_wszVariables, &m_pTop, nullptr);
  }
  HostStackNode** TopVariable() { return &m_pTop; }

 private:
  int m_nStringSize;
  HostStackNode* m_pTop = nullptr;
  WCHAR m_wszVariables[25 * 1024] = {};
};

// The plug-in's GlobalAlloc and GlobalFree, counted and able to fail.
struct SAllocationSpy {
  static inline LONG s_nAllocs = 0;
  static inline LONG s_nFrees = 0;
  static inline bool s_bFail = false;
  static HGLOBAL WINAPI Alloc(UINT uFlags, SIZE_T cb) {
    if (s_bFail) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    ++s_nAllocs;
    return GlobalAlloc(uFlags, cb);
  }
  static HGLOBAL WINAPI Free(HGLOBAL h) {
    ++s_nFrees;
    return GlobalFree(h);
  }
  static void Reset() {
    s_nAllocs = 0;
    s_nFrees = 0;
    s_bFail = false;
  }
};

// Points the module's imports of pszName at pvNew; false when the module
// imports no such function.
inline bool PatchImport(HMODULE hModule, const char* pszName, void* pvNew) {
  auto* pBase = reinterpret_cast<BYTE*>(hModule);
  auto* pDos = reinterpret_cast<IMAGE_DOS_HEADER*>(pBase);
  auto* pNt = reinterpret_cast<IMAGE_NT_HEADERS*>(pBase + pDos->e_lfanew);
  const auto& dir = pNt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  bool bPatched = false;
  for (auto* pDesc = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(pBase + dir.VirtualAddress); pDesc->Name != 0;
       ++pDesc) {
    auto* pNames = reinterpret_cast<IMAGE_THUNK_DATA*>(pBase + pDesc->OriginalFirstThunk);
    auto* pSlots = reinterpret_cast<IMAGE_THUNK_DATA*>(pBase + pDesc->FirstThunk);
    for (; pNames->u1.AddressOfData != 0; ++pNames, ++pSlots) {
      if (IMAGE_SNAP_BY_ORDINAL(pNames->u1.Ordinal)) continue;
      auto* pByName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(pBase + pNames->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(pByName->Name), pszName) != 0) continue;
      DWORD dwOld = 0;
      VirtualProtect(&pSlots->u1.Function, sizeof(pSlots->u1.Function), PAGE_READWRITE, &dwOld);
      pSlots->u1.Function = reinterpret_cast<ULONG_PTR>(pvNew);
      VirtualProtect(&pSlots->u1.Function, sizeof(pSlots->u1.Function), dwOld, &dwOld);
      bPatched = true;
    }
  }
  return bPatched;
}

// The plug-in, loaded from beside this program.
class CPlugin {
 public:
  CPlugin() : m_hModule(LoadLibraryW(L"ZimoInstaller.dll")) {}
  ~CPlugin() {
    if (m_hModule != nullptr) FreeLibrary(m_hModule);
  }
  CPlugin(const CPlugin&) = delete;
  CPlugin& operator=(const CPlugin&) = delete;
  bool Loaded() const { return m_hModule != nullptr; }
  PluginExport Export(const char* pszName) const {
    return reinterpret_cast<PluginExport>(reinterpret_cast<void*>(GetProcAddress(m_hModule, pszName)));
  }
  HMODULE Module() const { return m_hModule; }

 private:
  HMODULE m_hModule;
};

}  // namespace zimo::test
