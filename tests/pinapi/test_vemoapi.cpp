// VemoAPI.dll loaded as outside software loads it: the result table of
// ChangeUserPIN with the token's state after each case and the notices each
// case sends; bad input (missing PINs, PINs without a terminator, multi-byte
// characters, a token that leaves during the call); the export itself.
#include "VemoApiBed.h"

#include <zimo/sim/SimProtocol.h>

#include <functional>
#include <optional>

namespace {

using namespace zimo::test;
using zimo::sim::kSimKeep;
using zimo::sim::kSimPinUser;
using zimo::sim::SSimPinSetting;

constexpr HRESULT kE_INVALIDARG = static_cast<HRESULT>(0x80070057u);

// The library's export and nothing else, by name at ordinal 1.
TEST(VemoApiModule, ExportsChangeUserPinAtOrdinalOne) {
  HMODULE hModule = LoadLibraryW((ProgramFolder() + L"\\VemoAPI.dll").c_str());
  ASSERT_NE(hModule, nullptr);
  FARPROC pByName = GetProcAddress(hModule, "ChangeUserPIN");
  FARPROC pByOrdinal = GetProcAddress(hModule, MAKEINTRESOURCEA(1));
  EXPECT_NE(pByName, nullptr);
  EXPECT_EQ(pByName, pByOrdinal);
  EXPECT_EQ(GetProcAddress(hModule, MAKEINTRESOURCEA(2)), nullptr);

  // The export table holds exactly one name.
  const auto* pBase = reinterpret_cast<const BYTE*>(hModule);
  const auto* pDos = reinterpret_cast<const IMAGE_DOS_HEADER*>(pBase);
  const auto* pNt = reinterpret_cast<const IMAGE_NT_HEADERS*>(pBase + pDos->e_lfanew);
  const auto& dir = pNt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  ASSERT_NE(dir.VirtualAddress, 0u);
  const auto* pExports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(pBase + dir.VirtualAddress);
  EXPECT_EQ(pExports->NumberOfNames, 1u);
  EXPECT_EQ(pExports->NumberOfFunctions, 1u);
  EXPECT_EQ(pExports->Base, 1u);
  FreeLibrary(hModule);
}

// The version resource under language 2052, as the library's callers and
// installers read it.
TEST(VemoApiModule, VersionResource) {
  const std::wstring strPath = ProgramFolder() + L"\\VemoAPI.dll";
  DWORD dwHandle = 0;
  const DWORD cb = GetFileVersionInfoSizeW(strPath.c_str(), &dwHandle);
  ASSERT_GT(cb, 0u);
  std::vector<BYTE> block(cb);
  ASSERT_TRUE(GetFileVersionInfoW(strPath.c_str(), 0, cb, block.data()));
  struct SLang {
    WORD wLanguage;
    WORD wCodePage;
  }* pLang = nullptr;
  UINT cbLang = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&pLang), &cbLang));
  ASSERT_GE(cbLang, sizeof(SLang));
  EXPECT_EQ(pLang->wLanguage, 2052);
  EXPECT_EQ(pLang->wCodePage, 1200);
  const auto value = [&](const wchar_t* pszName) {
    wchar_t szQuery[128];
    std::swprintf(szQuery, 128, L"\\StringFileInfo\\%04x%04x\\%ls", pLang->wLanguage, pLang->wCodePage, pszName);
    wchar_t* psz = nullptr;
    UINT cch = 0;
    return VerQueryValueW(block.data(), szQuery, reinterpret_cast<void**>(&psz), &cch) && psz != nullptr
               ? std::wstring(psz)
               : std::wstring(L"<missing>");
  };
  EXPECT_EQ(value(L"FileVersion"), L"6.0.0.1");
  EXPECT_EQ(value(L"ProductVersion"), L"6.0.0.1");
  EXPECT_EQ(value(L"ProductName"), L"Vemo API (TALMEK)");
  EXPECT_EQ(value(L"CompanyName"), L"VORN");
  EXPECT_EQ(value(L"OriginalFilename"), L"VemoAPI.dll");
#ifdef _WIN64
  EXPECT_EQ(value(L"FileDescription"), L"Vemo API (amd64)");
#endif
}

// ---------------------------------------------------------------- the result table

struct SRow {
  const char* pszName;
  int nTokens;                             // tokens inserted
  std::optional<SSimPinSetting> setting;   // the first token's user PIN before the call
  std::optional<std::string> current;      // nullopt: a null pointer
  std::optional<std::string> next;
  HRESULT hExpected;
  const char* pszNotice;                   // "744", "742" or "" (none)
  // The first token afterwards: the PIN it takes ("" when it cannot be
  // checked: locked), tries left and the default flag.
  std::string strPinAfter;
  int nTriesAfter;
  bool bDefaultAfter;
};

SSimPinSetting Pin(const std::string& strPin, std::uint8_t byTriesLeft, std::uint8_t byDefault) {
  SSimPinSetting setting;
  setting.byPinType = kSimPinUser;
  setting.strPin = strPin;
  setting.byTriesLeft = byTriesLeft;
  setting.byDefault = byDefault;
  return setting;
}

const SRow kRows[] = {
    {"no token", 0, {}, kDefaultPin, "Abc123", VEMOAPI_E_NO_TOKEN, "", "", 0, false},
    {"two tokens", 2, {}, kDefaultPin, "Abc123", VEMOAPI_E_TOO_MANY_TOKENS, "", kDefaultPin, 10, true},
    {"current PIN of 5", 1, {}, "80491", "Abc123", kE_INVALIDARG, "", kDefaultPin, 10, true},
    {"current PIN of 17", 1, {}, "80491780491780491", "Abc123", kE_INVALIDARG, "", kDefaultPin, 10, true},
    {"current PIN null", 1, {}, std::nullopt, "Abc123", kE_INVALIDARG, "", kDefaultPin, 10, true},
    {"new PIN of 5", 1, {}, kDefaultPin, "Abc12", kE_INVALIDARG, "", kDefaultPin, 10, true},
    {"new PIN of 17", 1, {}, kDefaultPin, "Abc123Abc123Abc12", kE_INVALIDARG, "", kDefaultPin, 10, true},
    {"new PIN null", 1, {}, kDefaultPin, std::nullopt, kE_INVALIDARG, "", kDefaultPin, 10, true},
    {"new PIN of 6", 1, {}, kDefaultPin, "Abc123", S_OK, "744", "Abc123", 10, false},
    {"new PIN of 16", 1, {}, kDefaultPin, "Abc123Abc123Abc1", S_OK, "744", "Abc123Abc123Abc1", 10, false},
    {"current PIN of 6 and of 16", 1, Pin("A1b2C3d4E5f6G7h8", kSimKeep, 1), "A1b2C3d4E5f6G7h8", "Zz9876",
     S_OK, "744", "Zz9876", 10, false},
    {"new PIN is the default (and the current)", 1, {}, kDefaultPin, kDefaultPin, VEMOAPI_E_PIN_REFUSED, "",
     kDefaultPin, 10, true},
    {"new PIN is the current one", 1, Pin("Same123", kSimKeep, 1), "Same123", "Same123", VEMOAPI_E_PIN_REFUSED, "",
     "Same123", 10, true},
    {"new PIN with a hyphen", 1, {}, kDefaultPin, "abc-123", VEMOAPI_E_PIN_REFUSED, "", kDefaultPin, 10, true},
    {"new PIN with a non-ASCII letter", 1, {}, kDefaultPin, "abc\xC3\xA9" "12", VEMOAPI_E_PIN_REFUSED, "",
     kDefaultPin, 10, true},
    {"new PIN with a blank", 1, {}, kDefaultPin, "abc 123", VEMOAPI_E_PIN_REFUSED, "", kDefaultPin, 10, true},
    {"PIN changed before", 1, Pin("Mine2468", kSimKeep, 0), "Mine2468", "Abc123", VEMOAPI_E_NOT_DEFAULT, "",
     "Mine2468", 10, false},
    {"wrong current PIN, tries left", 1, {}, "111111", "Abc123", VEMOAPI_E_WRONG_PIN, "", kDefaultPin, 9, true},
    {"wrong current PIN, last try", 1, Pin("", 1, kSimKeep), "111111", "Abc123", VEMOAPI_E_PIN_LOCKED, "742", "", 0,
     true},
    {"token locked before", 1, Pin("", 0, kSimKeep), kDefaultPin, "Abc123", VEMOAPI_E_PIN_LOCKED, "742", "", 0,
     true},
};

class ChangeUserPinTable : public CVemoApiTest {};

TEST_F(ChangeUserPinTable, EachRow) {
  CNoticeWindows notices;
  ASSERT_TRUE(notices.Ready());
  for (const SRow& row : kRows) {
    SCOPED_TRACE(row.pszName);
    RemoveAllTokens();
    std::vector<std::string> serials;
    for (int i = 0; i < row.nTokens; ++i) serials.push_back(AddToken().identity.strSerial);
    if (row.setting) {
      ASSERT_TRUE(s_pServer->SetPin(m_tokens[0].dwIndex, *row.setting));
    }

    const HRESULT hr = CallChangeUserPIN(row.current ? row.current->c_str() : nullptr,
                                         row.next ? row.next->c_str() : nullptr);
    EXPECT_EQ(Hex(hr), Hex(row.hExpected));

    // The notice was sent before the call returned (synchronously, to a
    // window that pumps).
    const std::vector<std::string> expected =
        *row.pszNotice != '\0' ? std::vector<std::string>{row.pszNotice} : std::vector<std::string>{};
    for (const auto& serial : serials) {
      const bool bFirst = serial == serials.front();
      EXPECT_EQ(notices.Manager(serial), bFirst ? expected : std::vector<std::string>{}) << serial;
      EXPECT_EQ(notices.Csp(serial), bFirst ? expected : std::vector<std::string>{}) << serial;
    }
    for (size_t i = 0; i < m_tokens.size(); ++i) {
      const STokenPinState state = PinState(m_tokens[i]);
      EXPECT_EQ(state.nTriesLeft, row.nTriesAfter) << "token " << i;
      EXPECT_EQ(state.bDefault, row.bDefaultAfter) << "token " << i;
      if (!row.strPinAfter.empty()) {
        EXPECT_TRUE(TokenTakesPin(m_tokens[i], row.strPinAfter)) << "token " << i;
      }
    }
  }
}

// ---------------------------------------------------------------- bad input

// A PIN that ends exactly at the end of readable memory, without a
// terminator: the library reads no further than the longest PIN it could
// accept (the next page is inaccessible, so a longer read faults).
class CUnterminated {
 public:
  explicit CUnterminated(size_t cb) {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    const size_t cbPage = info.dwPageSize;
    const size_t cbData = (cb + cbPage - 1) / cbPage * cbPage;
    m_pBase = static_cast<BYTE*>(VirtualAlloc(nullptr, cbData + cbPage, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (m_pBase == nullptr) return;
    DWORD dwOld = 0;
    VirtualProtect(m_pBase + cbData, cbPage, PAGE_NOACCESS, &dwOld);
    m_psz = reinterpret_cast<char*>(m_pBase + cbData - cb);
    std::memset(m_psz, '7', cb);
  }
  ~CUnterminated() {
    if (m_pBase != nullptr) VirtualFree(m_pBase, 0, MEM_RELEASE);
  }
  CUnterminated(const CUnterminated&) = delete;
  CUnterminated& operator=(const CUnterminated&) = delete;
  const char* get() const { return m_psz; }

 private:
  BYTE* m_pBase = nullptr;
  char* m_psz = nullptr;
};

class ChangeUserPinBadInput : public CVemoApiTest {};

TEST_F(ChangeUserPinBadInput, PinsWithoutTerminator) {
  CUnterminated long4096(4096);
  CUnterminated just17(17);  // the longest PIN plus one byte: reading an 18th faults
  ASSERT_NE(long4096.get(), nullptr);
  ASSERT_NE(just17.get(), nullptr);
  const auto& token = AddToken();
  EXPECT_EQ(Hex(CallChangeUserPIN(long4096.get(), "Abc123")), Hex(kE_INVALIDARG));
  EXPECT_EQ(Hex(CallChangeUserPIN(kDefaultPin, long4096.get())), Hex(kE_INVALIDARG));
  EXPECT_EQ(Hex(CallChangeUserPIN(just17.get(), "Abc123")), Hex(kE_INVALIDARG));
  EXPECT_EQ(Hex(CallChangeUserPIN(kDefaultPin, just17.get())), Hex(kE_INVALIDARG));
  const STokenPinState state = PinState(token);
  EXPECT_EQ(state.nTriesLeft, 10);
  EXPECT_TRUE(state.bDefault);
}

TEST_F(ChangeUserPinBadInput, MultiByteCharacters) {
  AddToken();
  std::string str16Chars;
  for (int i = 0; i < 16; ++i) str16Chars += "\xE4\xB8\xAD";  // 16 characters, 48 bytes
  EXPECT_EQ(Hex(CallChangeUserPIN(kDefaultPin, str16Chars.c_str())), Hex(kE_INVALIDARG));
  const std::string str16Bytes = "\xE4\xB8\xAD\xE4\xB8\xAD" "abcd1234" "\xC3\xA9";  // 11 characters, 16 bytes
  EXPECT_EQ(Hex(CallChangeUserPIN(kDefaultPin, str16Bytes.c_str())), Hex(VEMOAPI_E_PIN_REFUSED));
  const char szBroken[] = "abc\xC3" "123";  // not UTF-8
  EXPECT_EQ(Hex(CallChangeUserPIN(kDefaultPin, szBroken)), Hex(VEMOAPI_E_PIN_REFUSED));
  EXPECT_TRUE(PinState(m_tokens[0]).bDefault);
}

// A token that leaves during the call: a failure, no notice, nothing kept;
// back in, the next call changes its PIN (the lock and the list were given
// back).
TEST_F(ChangeUserPinBadInput, TokenRemovedDuringTheCall) {
  CNoticeWindows notices;
  ASSERT_TRUE(notices.Ready());
  const auto& token = AddToken();
  ASSERT_TRUE(s_pServer->RemoveOnNextCommand(token.dwIndex));
  const HRESULT hr = CallChangeUserPIN(kDefaultPin, "Abc123");
  EXPECT_TRUE(FAILED(hr)) << Hex(hr);
  EXPECT_TRUE(notices.Manager(token.identity.strSerial).empty());
  ASSERT_TRUE(s_pServer->InsertToken(token.dwIndex));
  EXPECT_EQ(Hex(CallChangeUserPIN(kDefaultPin, "Abc123")), Hex(S_OK));
  EXPECT_TRUE(TokenTakesPin(token, "Abc123"));
}

// A token that waits for its button during the change: the library cannot
// wait, refuses, and sends nothing.
TEST_F(ChangeUserPinBadInput, ButtonConfirmToken) {
  CNoticeWindows notices;
  ASSERT_TRUE(notices.Ready());
  const auto& token = AddToken();
  zimo::sim::SSimButtonPolicy policy;
  policy.dwNeeds = zimo::sim::kSimButtonModel;
  ASSERT_TRUE(s_pServer->SetButtonPolicy(token.dwIndex, policy));
  EXPECT_EQ(Hex(CallChangeUserPIN(kDefaultPin, "Abc123")), Hex(VEMOAPI_E_BUTTON));
  EXPECT_TRUE(notices.Manager(token.identity.strSerial).empty());
  EXPECT_TRUE(notices.Csp(token.identity.strSerial).empty());
  EXPECT_TRUE(PinState(token).bDefault);
}

}  // namespace
