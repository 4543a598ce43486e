// The manager's texts in its three languages, read from VemoManager.exe the
// way the manager reads them: LoadStringW and LoadMenuW with the thread's
// user-interface language, so the platform's fallback picks the table.
// Every id of the English table must be in the Chinese ones, translated
// (the tip is a name and stays), with the serial number's "%ws" where the
// English text has it.
#include <windows.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../ManagerProcess.h"

namespace zimo::test {
namespace {

constexpr LANGID kEnglish = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
constexpr LANGID kSimplified = MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED);
constexpr LANGID kTraditional = MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_TRADITIONAL);
constexpr UINT kTrayMenu = 208;
constexpr UINT kTrayTip = 2000;

// The English texts the tray shows, as the product defines them.
struct SEnglishRow {
  UINT nId;
  const wchar_t* pszText;
};
constexpr SEnglishRow kEnglishRows[] = {
    {2000, L"VORN Vemo Service (TALMEK)"},
    {2701, L"New device"},
    {2702, L"Your Vemo device is ready"},
    {2703, L"Device removed"},
    {2704, L"Your Vemo device is removed from computer"},
    {2705, L"Vemo device locked"},
    {2706, L"Vemo device (%ws) is locked. Please contact administrator."},
    {2707, L"Device PIN need change"},
    {2708, L"PIN of Vemo device (%ws) has not been changed yet. Please change it immediately."},
    {2709, L"Vemo Service"},
    {2710, L"VORN Vemo service (TALMEK) is ready"},
    {2711, L"Certificate due to expire"},
    {2712,
     L"Your certificate is due to expire. Please contact administrator to renew your certificate as soon as possible."},
    {2713, L"Certificate expired"},
    {2714, L"Your certificate has expired. Please contact administrator to renew your certificate."},
};

// The manager's image as a resource file, freed with the object.
class CManagerImage {
 public:
  CManagerImage()
      : m_hModule(LoadLibraryExW(ManagerPath().c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {}
  ~CManagerImage() {
    if (m_hModule != nullptr) FreeLibrary(m_hModule);
  }
  HMODULE Get() const { return m_hModule; }

 private:
  HMODULE m_hModule;
};

// The ids of one language's string table, read from its blocks directly
// (no fallback): id and text of every non-empty string.
struct SStringEntry {
  UINT nId;
  std::wstring strText;
};
BOOL CALLBACK CollectBlock(HMODULE, LPCWSTR, LPWSTR pszName, LONG_PTR lParam) {
  if (IS_INTRESOURCE(pszName)) {
    reinterpret_cast<std::vector<UINT>*>(lParam)->push_back(static_cast<UINT>(reinterpret_cast<ULONG_PTR>(pszName)));
  }
  return TRUE;
}
std::vector<SStringEntry> StringTable(HMODULE hModule, LANGID wLang) {
  std::vector<UINT> blocks;
  EnumResourceNamesW(hModule, MAKEINTRESOURCEW(6) /* RT_STRING */, &CollectBlock, reinterpret_cast<LONG_PTR>(&blocks));
  std::vector<SStringEntry> entries;
  for (UINT nBlock : blocks) {
    HRSRC hInfo = FindResourceExW(hModule, MAKEINTRESOURCEW(6), MAKEINTRESOURCEW(nBlock), wLang);
    if (hInfo == nullptr) continue;
    const auto* p = static_cast<const WCHAR*>(LockResource(LoadResource(hModule, hInfo)));
    const WCHAR* pEnd = p + SizeofResource(hModule, hInfo) / sizeof(WCHAR);
    for (UINT i = 0; i < 16 && p < pEnd; ++i) {
      const UINT cch = *p++;
      if (cch != 0 && p + cch <= pEnd) entries.push_back({(nBlock - 1) * 16 + i, std::wstring(p, cch)});
      p += cch;
    }
  }
  return entries;
}

// The thread's user-interface language for the scope (and its locale,
// which Wine's resource lookup reads instead).
class CThreadLanguage {
 public:
  explicit CThreadLanguage(LANGID wLang) : m_wUi(GetThreadUILanguage()), m_lcid(GetThreadLocale()) {
    SetThreadUILanguage(wLang);
    SetThreadLocale(MAKELCID(wLang, SORT_DEFAULT));
  }
  ~CThreadLanguage() {
    SetThreadUILanguage(m_wUi);
    SetThreadLocale(m_lcid);
  }

 private:
  LANGID m_wUi;
  LCID m_lcid;
};

std::wstring LoadText(HMODULE hModule, UINT nId) {
  wchar_t sz[512] = {};
  LoadStringW(hModule, nId, sz, 512);
  return sz;
}

std::wstring MenuItemText(HMENU hMenu, UINT nCommand) {
  wchar_t sz[128] = {};
  GetMenuStringW(hMenu, nCommand, sz, 128, MF_BYCOMMAND);
  return sz;
}

TEST(ManagerStrings, EnglishTextsAreTheProducts) {
  CManagerImage image;
  ASSERT_NE(image.Get(), nullptr) << GetLastError();
  CThreadLanguage language(kEnglish);
  for (const SEnglishRow& row : kEnglishRows) {
    EXPECT_EQ(LoadText(image.Get(), row.nId), row.pszText) << row.nId;
  }
  HMENU hMenu = LoadMenuW(image.Get(), MAKEINTRESOURCEW(kTrayMenu));
  ASSERT_NE(hMenu, nullptr);
  EXPECT_EQ(MenuItemText(hMenu, 0x8007), L"Open Vemo Manager");
  EXPECT_EQ(MenuItemText(hMenu, 0x8008), L"Confirm Exit");
  DestroyMenu(hMenu);
  // Another English and a language the manager has no table for: English.
  for (LANGID wOther : {MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_UK), MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN)}) {
    CThreadLanguage other(wOther);
    EXPECT_EQ(LoadText(image.Get(), 2702), L"Your Vemo device is ready") << std::hex << wOther;
  }
}

// One row per Chinese table: what the platform loads for that language is
// that table's text, for every id the English table has.
struct SChineseCase {
  const char* pszName;
  LANGID wLang;
  const wchar_t* pszReady;        // string 2702
  const wchar_t* pszConfirmExit;  // menu command 0x8008
};

class ManagerChineseStrings : public ::testing::TestWithParam<SChineseCase> {};

TEST_P(ManagerChineseStrings, EveryTextIsTranslatedAndLoadedForItsLanguage) {
  const SChineseCase& c = GetParam();
  CManagerImage image;
  ASSERT_NE(image.Get(), nullptr) << GetLastError();
  const std::vector<SStringEntry> english = StringTable(image.Get(), kEnglish);
  const std::vector<SStringEntry> chinese = StringTable(image.Get(), c.wLang);
  ASSERT_FALSE(english.empty());
  CThreadLanguage language(c.wLang);
  for (const SStringEntry& en : english) {
    SCOPED_TRACE(testing::Message() << "string " << en.nId);
    const SStringEntry* pZh = nullptr;
    for (const SStringEntry& zh : chinese) {
      if (zh.nId == en.nId) pZh = &zh;
    }
    ASSERT_NE(pZh, nullptr) << "missing from the table";
    if (en.nId != kTrayTip) {
      EXPECT_NE(pZh->strText, en.strText) << "not translated";
    }
    EXPECT_EQ(pZh->strText.find(L"%ws") != std::wstring::npos, en.strText.find(L"%ws") != std::wstring::npos)
        << "the serial number's place differs";
    EXPECT_EQ(LoadText(image.Get(), en.nId), pZh->strText) << "the platform loaded another table";
  }
  EXPECT_EQ(chinese.size(), english.size()) << "a string the English table lacks";
  EXPECT_EQ(LoadText(image.Get(), 2702), c.pszReady);
  HMENU hMenu = LoadMenuW(image.Get(), MAKEINTRESOURCEW(kTrayMenu));
  ASSERT_NE(hMenu, nullptr);
  EXPECT_EQ(MenuItemText(hMenu, 0x8008), c.pszConfirmExit);
  DestroyMenu(hMenu);
}

INSTANTIATE_TEST_SUITE_P(
    Languages, ManagerChineseStrings,
    ::testing::Values(SChineseCase{"Simplified", kSimplified, L"\u60a8\u7684Vemo\u8bbe\u5907\u5df2\u5c31\u7eea",
                                   L"\u786e\u8ba4\u9000\u51fa"},
                      SChineseCase{"Traditional", kTraditional, L"\u60a8\u7684Vemo\u88dd\u7f6e\u5df2\u5c31\u7dd2",
                                   L"\u78ba\u8a8d\u7d50\u675f"}),
    [](const testing::TestParamInfo<SChineseCase>& info) { return std::string(info.param.pszName); });

}  // namespace
}  // namespace zimo::test
