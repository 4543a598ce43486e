// The dialogs' string table in the three interface languages.
#include <zimo/csp/dialogs/MainDlg.h>

namespace {

// Keeps a fixed table of dialog texts, one row per id with a column for each of three languages,
// and looks texts up in it. The lookup with an explicit language scans the rows, while the one
// without passes on a remembered language. That language is settled at the first such lookup
// unless SetCSPDialogLanguage has stored one before.
struct STextRow {
  UINT nId;
  LPCWSTR pszSimplified;   // 2052
  LPCWSTR pszTraditional;  // 1028
  LPCWSTR pszEnglish;      // 1033
};

// Rows are found by id, so their order is free, but an id must stay unique because the first match
// wins. Texts with %d are format strings, so each translation of a row needs the same placeholder.
constexpr STextRow kTexts[] = {
    {2001, L"\x786E\x5B9A", L"\x78BA\x5B9A", L"OK"},
    {2002, L"\x53D6\x6D88", L"\x53D6\x6D88", L"Cancel"},
    {2003, L"\x4E0D\x7F13\x5B58PIN\x7801", L"\x4E0D\x7DE9\x5B58PIN\x78BC", L"Do not remember"},
    {2004, L"\x4EE5\x540E\x4E0D\x518D\x8F93\x5165", L"\x4EE5\x5F8C\x4E0D\x518D\x8F38\x5165", L"Remember PIN forever"},
    {2005, L"%d\x5206\x949F\x5185\x4E0D\x518D\x8F93\x5165", L"%d\x5206\x9418\x5167\x4E0D\x518D\x8F38\x5165",
     L"Remember PIN in %d minutes"},
    {2006, L"%d\x79D2\x5185\x4E0D\x518D\x8F93\x5165", L"%d\x79D2\x5167\x4E0D\x518D\x8F38\x5165",
     L"Remember PIN in %d seconds"},
    {2007, L"\x53D6\x6D88(%d)", L"\x53D6\x6D88(%d)", L"Cancel(%d)"},
    {2101, L"\x8BF7\x8F93\x5165PIN\x7801", L"\x8ACB\x8F38\x5165PIN\x78BC", L"Please enter PIN"},
    {2102,
     L"PIN\x7801\x8F93\x5165\x9519\x8BEF\xFF0C\x8BF7\x91CD\x65B0\x8F93\x5165\xFF08\x8FD8\x6709 %d "
     L"\x6B21\x673A\x4F1A\xFF09",
     L"PIN\x78BC\x8F38\x5165\x932F\x8AA4\xFF0C\x8ACB\x91CD\x65B0\x8F38\x5165\xFF08\x9084\x6709 %d "
     L"\x6B21\x6A5F\x6703\xFF09",
     L"PIN is incorrect. Please try again (%d time(s) remain)"},
    {2201,
     L"\x68C0\x6D4B\x5230\x6709\x591A\x4E2AVemo\x8BBE\x5907\xFF0C\x8BF7\x9009\x62E9\x5176\x4E2D\x4E00\x4E2A\x8BBE"
     L"\x5907",
     L"\x6AA2\x6E2C\x5230\x6709\x591A\x500BTovu\x8A2D\x5099\xFF0C\x8ACB\x9078\x64C7\x5176\x4E2D\x4E00\x500B\x8A2D"
     L"\x5099",
     L"More Vemo device detected. Please choose one"},
    {2301,
     L"\x5373\x5C06\x6267\x884C\x62A5\x6587\x7B7E\x540D\xFF0C\x7EE7\x7EED\x4EA4\x6613\x8BF7\x8F7B\x89E6Vemo\x8BBE"
     L"\x5907\x6309\x952E\x3002",
     L"\x5373\x5C07\x57F7\x884C\x5831\x6587\x7C3D\x540D\xFF0C\x7E7C\x7E8C\x4EA4\x6613\x8ACB\x8F15\x89F8Tovu\x8A2D"
     L"\x5099\x6309\x9375\x3002",
     L"The Vemo device is going to sign a transaction. Please touch the button on Vemo device if you want to "
     L"continue."},
    {2302,
     L"PIN\x7801\x8F93\x5165\x9519\x8BEF\x6B21\x6570\x8FC7\x591A\xFF0C\x786E\x8BA4\x7EE7\x7EED\x5C1D\x8BD5\x8BF7"
     L"\x8F7B\x89E6Vemo\x8BBE\x5907\x6309\x952E\x3002",
     L"PIN\x78BC\x8F38\x5165\x932F\x8AA4\x6B21\x6578\x904E\x591A\xFF0C\x78BA\x8A8D\x7E7C\x7E8C\x5617\x8A66\x8ACB"
     L"\x8F15\x89F8Tovu\x8A2D\x5099\x6309\x9375\x3002",
     L"Too many times you had failed PIN verification. Please touch the button on Vemo device if you want to "
     L"continue."},
};

// Zero means not yet decided.
LANGID g_wLanguage = 0;

}  // namespace

// Storing 0 makes the next lookup ask Windows again.
void SetCSPDialogLanguage(LANGID wLanguage) { g_wLanguage = wLanguage; }

// Only the exact ids 2052 and 1028 select Chinese; 3076, for example, falls to English. The result
// points to a literal and must not be freed.
LPCWSTR CSPDialogText(UINT nId, LANGID wLanguage) {
  for (const STextRow& row : kTexts) {
    if (row.nId != nId) continue;
    switch (wLanguage) {
      case 2052:
        return row.pszSimplified;
      case 1028:
        return row.pszTraditional;
      default:
        return row.pszEnglish;
    }
  }
  // An unknown id gives an empty text, not null.
  return L"";
}

LPCWSTR CSPDialogText(UINT nId) {
  if (g_wLanguage == 0) g_wLanguage = GetUserDefaultUILanguage();
  return CSPDialogText(nId, g_wLanguage);
}
