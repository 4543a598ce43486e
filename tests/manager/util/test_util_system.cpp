// The utility library's system routines under Wine: conversions, hashes
// against OpenSSL, version resources of the project's own libraries, folder
// chains and tree removal (links removed, never followed; path lengths at
// the buffer's edge), the provider registration in a registry view of the
// test's own, registry chains, named events, sessions, and the process
// routines' safe forms (quoted program paths, refused process ids and web
// addresses, no start with the caller's own token).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <windows.h>
#include <zimo/manager/util/FilesAndHashes.h>
#include <zimo/manager/util/SystemUtil.h>
#include <zimo/test/ProviderRegistration.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace zimo::manager::util;
using zimo::test::ProgramFolder;

// The tests copy and start this very program as their child. The buffer starts zeroed, so a failed
// query gives an empty path.
std::wstring ProgramPath() {
  wchar_t sz[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, sz, MAX_PATH);
  return sz;
}

// A folder of this test under the temporary folder, removed at the end.
class CScratch {
 public:
  // The process id keeps parallel runs apart and the counter keeps several folders of one run
  // apart.
  CScratch() {
    wchar_t szTemp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, szTemp);
    m_path = std::wstring(szTemp) + L"zimo-util-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
             std::to_wstring(++s_nCount);
    CreateDirectoryW(m_path.c_str(), nullptr);
  }
  // Removal uses the library's own RemovePath. Files still open in the folder can block it, so
  // streams into it must be declared after the CScratch object, to be closed before it is
  // destroyed, and child programs must have ended.
  ~CScratch() { RemovePath(m_path.c_str(), 0); }
  const std::wstring& Path() const { return m_path; }

 private:
  static inline int s_nCount = 0;
  std::wstring m_path;
};

// True for files, folders and links alike. Any failure to read the attributes counts as absent.
bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// This helper hides the Windows function of the same name inside the namespace, so the real one
// has to be called with a leading "::". An existing file is replaced.
void WriteFile(const std::wstring& path, const std::string& content) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  // A failed ASSERT leaves only this helper; the calling test runs on.
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD dw = 0;
  ::WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &dw, nullptr);
  // The file was opened without sharing, so nobody else could open it until this handle is closed.
  CloseHandle(h);
}

// The expected values come from a second implementation, not from stored digests. The case is a
// choice because the file hashes are returned as upper-case text, while the memory test formats
// its bytes in lower case.
std::string OpenSslDigest(const EVP_MD* pMd, const std::string& data, bool bUpperHex) {
  unsigned char rgb[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), rgb, &n, pMd, nullptr);
  std::string out;
  char sz[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(sz, sizeof(sz), bUpperHex ? "%02X" : "%02x", rgb[i]);
    out += sz;
  }
  return out;
}

// ---------------------------------------------------------------- conversions

TEST(UtilConversions, Utf8AndUtf16) {
  char* psz = nullptr;
  ASSERT_EQ(StringUTF16ToUTF8(L"h\u00E9llo \u4E2D", &psz), 0);
  // The conversions hand out arrays that the caller must release with delete[]; the owners do so
  // even when a later ASSERT leaves the test.
  const std::unique_ptr<char[]> owner(psz);
  EXPECT_STREQ(psz, "h\xC3\xA9llo \xE4\xB8\xAD");
  wchar_t* pwsz = nullptr;
  ASSERT_EQ(StringUTF8ToUTF16(psz, &pwsz), 0);
  const std::unique_ptr<wchar_t[]> owner2(pwsz);
  EXPECT_STREQ(pwsz, L"h\u00E9llo \u4E2D");

  wchar_t* pwszBad = nullptr;
  EXPECT_TRUE(FAILED(StringUTF8ToUTF16("abc\xC3", &pwszBad))) << "a cut sequence";
  EXPECT_TRUE(FAILED(StringUTF8ToUTF16("\xC0\xAF", &pwszBad))) << "an overlong form";
  // Both failed calls got the same pointer, so null here means that neither of them handed
  // anything out.
  EXPECT_EQ(pwszBad, nullptr);
  // 0xD800 opens a surrogate pair, but "b" does not complete it. The conversion must fail, not put
  // a replacement character in its place.
  const wchar_t wszLone[] = {L'a', static_cast<wchar_t>(0xD800), L'b', 0};
  char* pszBad = nullptr;
  EXPECT_TRUE(FAILED(StringUTF16ToUTF8(wszLone, &pszBad))) << "a lone surrogate";
  EXPECT_EQ(pszBad, nullptr);
  EXPECT_EQ(StringUTF16ToUTF8(nullptr, &pszBad), UTIL_E_INVALIDARG);

  BYTE* pby = nullptr;
  int n = 0;
  // The last argument 1 reverses the byte order: "0a1B" is read as 0A 1B and stored as 1B 0A.
  // Digits of both cases are taken.
  ASSERT_EQ(ConvertStringToBinaryDataW(L"0a1B", &pby, &n, 1), 0);
  const std::unique_ptr<BYTE[]> owner3(pby);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(pby[0], 0x1B);
  EXPECT_EQ(pby[1], 0x0A);
  EXPECT_EQ(ConvertStringToBinaryDataW(nullptr, &pby, &n, 0), UTIL_E_INVALIDARG);
}

// ---------------------------------------------------------------- hashes

TEST(UtilHashes, MemoryAgainstOpenSsl) {
  const std::string data(10000, 'q');
  struct SCase {
    ALG_ID alg;
    const EVP_MD* pMd;
  };
  for (const auto& c : {SCase{CALG_MD5, EVP_md5()}, SCase{CALG_SHA1, EVP_sha1()}, SCase{CALG_SHA_256, EVP_sha256()}}) {
    SCOPED_TRACE(c.alg);
    BYTE* pby = nullptr;
    DWORD cb = 0;
    ASSERT_EQ(CalculateHashValue(reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), c.alg,
                                 &pby, &cb),
              0);
    // Taken over in each round, so every digest is released before the next algorithm runs.
    const std::unique_ptr<BYTE[]> owner(pby);
    std::string hex;
    char sz[3];
    for (DWORD i = 0; i < cb; ++i) {
      std::snprintf(sz, sizeof(sz), "%02x", pby[i]);
      hex += sz;
    }
    EXPECT_EQ(hex, OpenSslDigest(c.pMd, data, false));
  }
  BYTE* pby = nullptr;
  DWORD cb = 0;
  // A null pointer is refused even with length 0; it is not treated as an empty message. An empty
  // file, in the next test, does have a digest.
  EXPECT_EQ(CalculateHashValue(nullptr, 0, CALG_SHA1, &pby, &cb), UTIL_E_INVALIDARG);
}

TEST(UtilHashes, FilesInUppercaseHex) {
  CScratch scratch;
  const std::wstring strEmpty = scratch.Path() + L"\\empty.bin";
  const std::wstring strLarge = scratch.Path() + L"\\large.bin";
  std::string large;
  // The bytes run through all 256 values, so a read that stopped at a NUL or translated line ends
  // would change the digest.
  for (int i = 0; i < 10000; ++i) large += static_cast<char>(i * 7);  // more than two chunks
  WriteFile(strEmpty, "");
  WriteFile(strLarge, large);
  for (const auto& [path, content] : {std::pair{strEmpty, std::string()}, std::pair{strLarge, large}}) {
    wchar_t* pwsz = nullptr;
    ASSERT_EQ(CalculateFileHashValue(path.c_str(), CALG_SHA1, &pwsz), 0);
    const std::unique_ptr<wchar_t[]> owner(pwsz);
    const std::string expected = OpenSslDigest(EVP_sha1(), content, true);
    // Widening character by character is enough here, as hex digits are plain ASCII.
    EXPECT_EQ(std::wstring(pwsz), std::wstring(expected.begin(), expected.end()));
  }
  char* psz = nullptr;
  // The path is narrowed character by character, which holds as long as the temporary folder's
  // path is ASCII.
  std::string strPathA(strLarge.begin(), strLarge.end());
  ASSERT_EQ(CalculateFileHashValueA(strPathA.c_str(), CALG_MD5, &psz), 0);
  const std::unique_ptr<char[]> owner(psz);
  EXPECT_EQ(std::string(psz), OpenSslDigest(EVP_md5(), large, true));
  wchar_t* pwsz = nullptr;
  EXPECT_TRUE(FAILED(CalculateFileHashValue((scratch.Path() + L"\\missing").c_str(), CALG_SHA1, &pwsz)));
}

// ---------------------------------------------------------------- lengths at the buffer's edge

TEST(UtilPaths, LengthsOf259And260) {
  // "C:\" followed by 'a's: 259 characters fit a 260-character buffer, 260 do not.
  const std::wstring str259 = L"C:\\" + std::wstring(256, L'a');
  // With the terminating NUL the shorter path needs exactly 260 characters and this one 261.
  const std::wstring str260 = str259 + L"a";
  ASSERT_EQ(str259.size(), 259u);
  wchar_t* pwsz = nullptr;
  EXPECT_NE(CalculateFileHashValue(str259.c_str(), CALG_SHA1, &pwsz), UTIL_E_PATH_TOO_LONG)
      << "259 characters are tried (and not found)";
  // The length has its own error code, so a path that is too long can be told from a file that is
  // missing.
  EXPECT_EQ(CalculateFileHashValue(str260.c_str(), CALG_SHA1, &pwsz), UTIL_E_PATH_TOO_LONG);
  EXPECT_EQ(CreateDirectories(str260.c_str()), UTIL_E_PATH_TOO_LONG);
  EXPECT_EQ(RemovePath(str260.c_str(), 0), UTIL_E_PATH_TOO_LONG);
  // The search pattern adds "\*": 257 characters are the most RemovePath takes.
  EXPECT_EQ(RemovePath(str259.c_str(), 0), UTIL_E_PATH_TOO_LONG);
  // 257 characters + 2 for the pattern + the NUL make exactly 260. A folder that does not exist
  // counts as success, so removal can be repeated.
  EXPECT_EQ(RemovePath(str259.substr(0, 257).c_str(), 0), 0) << "absent, so removed";
  FileRemovalNode* pList = nullptr;
  EXPECT_EQ(AddFileToFileRemovalList(&pList, str259.c_str()), 0);
  // The refused path must leave the list as it was: the head checked below still holds the
  // 259-character entry.
  EXPECT_EQ(AddFileToFileRemovalList(&pList, str260.c_str()), UTIL_E_PATH_TOO_LONG);
  ASSERT_NE(pList, nullptr);
  EXPECT_EQ(std::wstring(pList->szPath), str259);
  // Takes the address of the head so that it can set the caller's pointer to null, leaving nothing
  // that points at released nodes.
  CleanupFileRemovalList(&pList);
  EXPECT_EQ(pList, nullptr);
  HKEY hKey = nullptr;
  // Registry paths are held to the same limit as file paths.
  EXPECT_EQ(CreateRegistryKeys(HKEY_CURRENT_USER, str260.c_str(), KEY_READ, &hKey), UTIL_E_PATH_TOO_LONG);
}

// ---------------------------------------------------------------- folders

TEST(UtilFolders, CreateDirectoriesAndRemovalOrder) {
  CScratch scratch;
  const std::wstring base = scratch.Path();
  // What follows the last backslash is taken as a file name, so a caller can pass a file's full
  // path to get its folder made. A closing backslash, as in the next call, makes "c" a folder too.
  EXPECT_EQ(CreateDirectories((base + L"\\a\\b\\c").c_str()), 0);
  EXPECT_TRUE(Exists(base + L"\\a\\b"));
  EXPECT_FALSE(Exists(base + L"\\a\\b\\c")) << "the last part is never created";
  EXPECT_EQ(CreateDirectories((base + L"\\a\\b\\c\\").c_str()), 0);
  EXPECT_TRUE(Exists(base + L"\\a\\b\\c"));
  EXPECT_EQ(CreateDirectories((base + L"\\a\\b\\c\\").c_str()), 0) << "existing: nothing to do";

  FileRemovalNode* pList = nullptr;
  ASSERT_EQ(AddFileToFileRemovalList(&pList, L"A"), 0);
  // New entries go to the front: after "A" and then "B" the list reads B, A. The narrow form
  // stores wide text in the same list.
  ASSERT_EQ(AddFileToFileRemovalListA(&pList, "B"), 0);
  ASSERT_NE(pList, nullptr);
  EXPECT_STREQ(pList->szPath, L"B");
  ASSERT_NE(pList->pNext, nullptr);
  EXPECT_STREQ(pList->pNext->szPath, L"A");
  CleanupFileRemovalList(&pList);
}

TEST(UtilFolders, RemovePathRemovesTrees) {
  CScratch scratch;
  const std::wstring tree = scratch.Path() + L"\\tree";
  // Files lie on three levels because Windows removes only empty folders: each folder's content
  // has to go before the folder itself.
  ASSERT_EQ(CreateDirectories((tree + L"\\sub\\deeper\\").c_str()), 0);
  WriteFile(tree + L"\\one.txt", "1");
  WriteFile(tree + L"\\sub\\two.txt", "2");
  WriteFile(tree + L"\\sub\\deeper\\three.txt", "3");
  EXPECT_EQ(RemovePath(tree.c_str(), 0), 0);
  EXPECT_FALSE(Exists(tree));
  EXPECT_EQ(RemovePath((scratch.Path() + L"\\never-there").c_str(), 1), 0);
}

// Links made by the host (MakeLinks.cmake; Wine shows them as reparse
// points): a link inside the tree and a link named as the folder are never
// entered, so what they point at stays. (Wine cannot remove such a link
// either, so only what must stay and what must go around it is checked.)
TEST(UtilFolders, RemovePathNeverEntersALink) {
  const std::wstring base = L"C:\\zimo-util-links";
  // The file is looked up through the link, so this also shows that the link leads somewhere.
  // Without that, the checks below would prove nothing.
  if (!Exists(base + L"\\tree\\link\\keep.txt")) GTEST_SKIP() << "no host links in this prefix";
  // Makes sure that it really is a link: in an ordinary folder of that name, keep.txt would
  // rightly be removed.
  ASSERT_NE(GetFileAttributesW((base + L"\\tree\\link").c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  RemovePath((base + L"\\tree").c_str(), 0);
  EXPECT_TRUE(Exists(base + L"\\outside\\keep.txt")) << "what a link points at stays";
  EXPECT_FALSE(Exists(base + L"\\tree\\sub")) << "the rest of the tree goes";
  EXPECT_FALSE(Exists(base + L"\\tree\\one.txt"));
  // Here the link itself is the path to remove, written with a closing backslash. It must be
  // recognised as a link in that form too, or the removal would empty the folder behind it.
  RemovePath((base + L"\\alias\\").c_str(), 0);
  EXPECT_TRUE(Exists(base + L"\\outside\\keep.txt"));
}

// ---------------------------------------------------------------- version resources

TEST(UtilVersions, ProjectLibraries) {
  const std::wstring api = ProgramFolder() + L"\\VemoAPI.dll";
  wchar_t sz[64] = {};
  // The size is given in characters, not bytes.
  ASSERT_EQ(ReadFileInfo(api.c_str(), FIT_FILE_VERSION, sz, 64), 0);
  EXPECT_STREQ(sz, L"6.0.0.1");
  ASSERT_EQ(ReadFileInfo(api.c_str(), FIT_COMPANY_NAME, sz, 64), 0);
  EXPECT_STREQ(sz, L"VORN");
  EXPECT_EQ(ReadFileInfo(api.c_str(), FIT_FILE_VERSION, nullptr, 0), 0) << "a null buffer only checks";
  EXPECT_EQ(ReadFileInfo(api.c_str(), FIT_FILE_VERSION, sz, 7), UTIL_E_BUFFER_TOO_SMALL) << "7 characters do not fit";
  EXPECT_EQ(ReadFileInfo(api.c_str(), static_cast<FileInfoType>(12), sz, 64), UTIL_E_NOT_SUPPORTED);
  EXPECT_EQ(ReadFileInfo(nullptr, FIT_FILE_VERSION, sz, 64), UTIL_E_INVALIDARG);
  // A field that the resource lacks is a failure, not an empty text, so callers can tell the two
  // apart.
  EXPECT_TRUE(FAILED(ReadFileInfo(api.c_str(), FIT_PRIVATE_BUILD, sz, 64))) << "not in the resource";

  wchar_t* pwsz = nullptr;
  // Unlike ReadFileInfo, which fills the caller's buffer, this form allocates the text and the
  // caller releases it.
  ASSERT_EQ(ReadFileVersion((ProgramFolder() + L"\\VemoCSP.TALMEK.dll").c_str(), &pwsz), 0);
  const std::unique_ptr<wchar_t[]> owner(pwsz);
  EXPECT_STREQ(pwsz, L"6.0.1.2");
  char* psz = nullptr;
  const std::wstring strApi = api;
  ASSERT_EQ(ReadFileVersionA(std::string(strApi.begin(), strApi.end()).c_str(), &psz), 0);
  const std::unique_ptr<char[]> owner2(psz);
  EXPECT_STREQ(psz, "6.0.0.1");

  // No resource at all: the size query's failure.
  CScratch scratch;
  WriteFile(scratch.Path() + L"\\plain.dll", "not a module");
  wchar_t* pwszNone = nullptr;
  EXPECT_TRUE(FAILED(ReadFileVersion((scratch.Path() + L"\\plain.dll").c_str(), &pwszNone)));
  EXPECT_EQ(pwszNone, nullptr);
}

// ---------------------------------------------------------------- registry

class UtilRegistry : public ::testing::Test {
 protected:
  // The registration functions take the root key as an argument, so a key of this process under
  // the current user can stand in for the machine's registry: no administrator rights are needed
  // and the real provider list stays untouched.
  void SetUp() override {
    m_strRoot = L"Software\\ZimoUtilTest-" + std::to_wstring(GetCurrentProcessId());
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, m_strRoot.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &m_hRoot,
                              nullptr),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    // Closed first, because a deleted registry key is not really gone until its last handle is
    // closed.
    RegCloseKey(m_hRoot);
    RegDeleteTreeW(HKEY_CURRENT_USER, m_strRoot.c_str());
  }
  // Paths are relative to the test's own root. A key that cannot be opened for any reason counts
  // as absent.
  bool KeyExists(const std::wstring& path) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(m_hRoot, path.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
    RegCloseKey(h);
    return true;
  }
  std::wstring m_strRoot;
  HKEY m_hRoot = nullptr;
};

// Without a root or a leading backslash, so that it can be opened below the test's key.
constexpr wchar_t kProviders[] = L"SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider";

TEST_F(UtilRegistry, RegisterAndUnregisterCsp) {
  // The module handle is what RegisterCSP derives the "Image Path" value from; the test asks
  // Windows for the same path and compares the two.
  HMODULE hModule = LoadLibraryW((ProgramFolder() + L"\\VemoAPI.dll").c_str());
  ASSERT_NE(hModule, nullptr);
  ASSERT_EQ(RegisterCSP(L"Zimo Test CSP", hModule, m_hRoot), 0);
  // The second provider is there to show, further down, that unregistering the first one removes
  // neither the shared parent key nor its other children.
  ASSERT_EQ(RegisterCSP(L"Neighbour CSP", hModule, m_hRoot), 0);
  const std::wstring key = std::wstring(kProviders) + L"\\Zimo Test CSP";

  wchar_t szModule[MAX_PATH] = {};
  const DWORD cchModule = GetModuleFileNameW(hModule, szModule, MAX_PATH);
  wchar_t szPath[MAX_PATH] = {};
  // The size is in bytes and is overwritten with the size found, so it has to be set again before
  // each query.
  DWORD cb = sizeof(szPath);
  DWORD dwType = 0;
  // RRF_RT_ANY accepts every type, which leaves the check of the type to the test.
  ASSERT_EQ(RegGetValueW(m_hRoot, key.c_str(), L"Image Path", RRF_RT_ANY, &dwType, szPath, &cb), ERROR_SUCCESS);
  EXPECT_EQ(dwType, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(cb, (cchModule + 1) * sizeof(wchar_t)) << "with its terminating NUL";
  EXPECT_STREQ(szPath, szModule);
  // Larger than the expected 136 bytes, so that a somewhat longer value would show up as a wrong
  // size.
  BYTE rgb[200] = {};
  cb = sizeof(rgb);
  ASSERT_EQ(RegGetValueW(m_hRoot, key.c_str(), L"Signature", RRF_RT_ANY, &dwType, rgb, &cb), ERROR_SUCCESS);
  EXPECT_EQ(dwType, static_cast<DWORD>(REG_BINARY));
  EXPECT_EQ(cb, 136u);
  EXPECT_EQ(std::vector<BYTE>(rgb, rgb + 136), std::vector<BYTE>(136, 0));
  DWORD dwValue = 0;
  cb = sizeof(dwValue);
  ASSERT_EQ(RegGetValueW(m_hRoot, key.c_str(), L"Type", RRF_RT_ANY, &dwType, &dwValue, &cb), ERROR_SUCCESS);
  EXPECT_EQ(dwType, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(dwValue, 1u);
  // Exactly three values.
  HKEY hKey = nullptr;
  ASSERT_EQ(RegOpenKeyExW(m_hRoot, key.c_str(), 0, KEY_READ, &hKey), ERROR_SUCCESS);
  DWORD dwValues = 0;
  RegQueryInfoKeyW(hKey, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &dwValues, nullptr, nullptr, nullptr,
                   nullptr);
  // Closed before the provider is unregistered, as an open handle would keep the deleted key
  // alive.
  RegCloseKey(hKey);
  EXPECT_EQ(dwValues, 3u);

  ASSERT_EQ(UnregisterCSP(L"Zimo Test CSP", m_hRoot), 0);
  EXPECT_FALSE(KeyExists(key));
  EXPECT_TRUE(KeyExists(std::wstring(kProviders) + L"\\Neighbour CSP")) << "only its own key goes";
  // Unregistering twice is an error, unlike RemovePath, where absence counts as success.
  EXPECT_TRUE(FAILED(UnregisterCSP(L"Zimo Test CSP", m_hRoot)));

  // A key with a subkey stays; a name that is a path is refused.
  HKEY hSub = nullptr;
  ASSERT_EQ(RegCreateKeyExW(m_hRoot, (std::wstring(kProviders) + L"\\Neighbour CSP\\Sub").c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &hSub, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(hSub);
  // The subkey blocks the removal, so a key that holds more than the registration wrote is not
  // taken down as a whole.
  EXPECT_TRUE(FAILED(UnregisterCSP(L"Neighbour CSP", m_hRoot)));
  EXPECT_TRUE(KeyExists(std::wstring(kProviders) + L"\\Neighbour CSP\\Sub"));
  // The subkey exists, so only the check of the name stops this call from deleting below a
  // provider's key. Registering refuses a backslash in the name with the same error.
  EXPECT_EQ(UnregisterCSP(L"Neighbour CSP\\Sub", m_hRoot), UTIL_E_INVALIDARG);
  EXPECT_EQ(RegisterCSP(L"..\\Elsewhere", hModule, m_hRoot), UTIL_E_INVALIDARG);
  FreeLibrary(hModule);
}

TEST_F(UtilRegistry, CreateRegistryKeys) {
  HKEY hA = nullptr;
  // "A" is made beforehand, so the chain below has to open one existing key and create two new
  // ones.
  ASSERT_EQ(RegCreateKeyExW(m_hRoot, L"A", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hA, nullptr), ERROR_SUCCESS);
  RegCloseKey(hA);
  HKEY hKey = nullptr;
  ASSERT_EQ(CreateRegistryKeys(m_hRoot, L"A\\B\\C", KEY_ALL_ACCESS, &hKey), 0);
  ASSERT_NE(hKey, nullptr);
  // The data written does not matter (it is just four bytes at hand). Finding the value again
  // under the full path proves which key was handed out.
  EXPECT_EQ(RegSetValueExW(hKey, L"here", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&hA), 4), ERROR_SUCCESS);
  RegCloseKey(hKey);
  DWORD dw = 0;
  DWORD cb = sizeof(dw);
  EXPECT_EQ(RegGetValueW(m_hRoot, L"A\\B\\C", L"here", RRF_RT_REG_DWORD, nullptr, &dw, &cb), ERROR_SUCCESS)
      << "the handed-out key is A\\B\\C";
  // The result pointer may be null when only the keys are wanted, and a closing backslash adds no
  // empty key. Unlike CreateDirectories, the last part is created without one too, as "C" above
  // shows.
  ASSERT_EQ(CreateRegistryKeysA(m_hRoot, "X\\Y\\", KEY_ALL_ACCESS, nullptr), 0);
  EXPECT_TRUE(KeyExists(L"X\\Y"));
  // hKey still holds the handle closed above, so the null checked next shows that the call itself
  // resets it.
  ASSERT_EQ(CreateRegistryKeys(m_hRoot, L"", KEY_ALL_ACCESS, &hKey), 0);
  EXPECT_EQ(hKey, nullptr) << "an empty path opens nothing";
}

// ---------------------------------------------------------------- events and sessions

TEST(UtilEvents, NamedEventsAndSessions) {
  // The last eight bytes are split in the text form: 01 02 make the fourth group and 03 to 08 the
  // fifth, as in the event's name below.
  const GUID guid = {0x1234ABCD, 0x0102, 0xA0B0, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}};
  HANDLE hLocal = nullptr;
  ASSERT_EQ(ServiceCreateNamedEvent(FALSE, guid, TRUE, FALSE, &hLocal), 0);
  // Opened by its written-out name, the way another process would find it.
  HANDLE hOpened = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, L"EVENT-{1234ABCD-0102-A0B0-0102-030405060708}");
  EXPECT_NE(hOpened, nullptr);
  if (hOpened != nullptr) {
    EXPECT_TRUE(SetEvent(hOpened));
    // Setting the event through one handle and seeing it through the other proves that both refer
    // to the same object. The timeout of 0 only looks and never waits.
    EXPECT_EQ(WaitForSingleObject(hLocal, 0), WAIT_OBJECT_0);
    CloseHandle(hOpened);
  }
  HANDLE hAgain = nullptr;
  EXPECT_EQ(ServiceCreateNamedEvent(FALSE, guid, TRUE, FALSE, &hAgain), 0) << "an existing event is opened";
  CloseHandle(hAgain);
  CloseHandle(hLocal);
  HANDLE hGlobal = nullptr;
  // The first argument TRUE puts the name under "Global\", which makes it visible from other
  // sessions. It is a different object from the one above.
  ASSERT_EQ(ServiceCreateNamedEvent(TRUE, guid, FALSE, TRUE, &hGlobal), 0);
  hOpened = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\EVENT-{1234ABCD-0102-A0B0-0102-030405060708}");
  EXPECT_NE(hOpened, nullptr);
  if (hOpened != nullptr) CloseHandle(hOpened);
  CloseHandle(hGlobal);

  // The call may succeed without finding an active session and then leaves the variable alone, so
  // either this start value or the process's own session is accepted.
  DWORD dwSession = 0xDEADBEEF;
  EXPECT_EQ(GetActiveSessionID(&dwSession), 0);
  DWORD dwOwn = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &dwOwn);
  EXPECT_TRUE(dwSession == 0xDEADBEEF || dwSession == dwOwn) << dwSession;
}

// ---------------------------------------------------------------- processes

constexpr char kChildMarker[] = "ZIMO_UTIL_CHILD_MARKER";

// Run only as a started child: writes its own path into the marker file.
TEST(UtilChild, WriteMarker) {
  const char* pszMarker = std::getenv(kChildMarker);
  if (pszMarker == nullptr) GTEST_SKIP() << "started only by the process tests";
  const std::wstring self = ProgramPath();
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // child exits.
  std::ofstream(pszMarker) << std::string(self.begin(), self.end());
}

// Without quotes, Windows would cut "...\zimo run\child.exe" at the blank and try "...\zimo.exe"
// first. Both copies are this test program and either would write the marker, so the path inside
// the marker tells which of them ran.
TEST(UtilProcesses, ProgramPathWithBlanksStartsThatProgram) {
  CScratch scratch;
  const std::wstring folder = scratch.Path() + L"\\zimo run";
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  const std::wstring child = folder + L"\\child.exe";
  const std::wstring decoy = scratch.Path() + L"\\zimo.exe";  // what an unquoted line would start
  ASSERT_TRUE(CopyFileW(ProgramPath().c_str(), child.c_str(), FALSE));
  ASSERT_TRUE(CopyFileW(ProgramPath().c_str(), decoy.c_str(), FALSE));
  const std::string marker = std::string(scratch.Path().begin(), scratch.Path().end()) + "\\marker.txt";
  // The child inherits the environment: this variable tells it where to write, and GTEST_FILTER
  // limits it to the child tests, without which it would run this whole suite again.
  SetEnvironmentVariableA(kChildMarker, marker.c_str());
  SetEnvironmentVariableA("GTEST_FILTER", "UtilChild.*");
  // This is the library's two-argument function, not the Windows one. The 1 makes it wait for the
  // child to end, which the reading of the marker below relies on.
  const HRESULT hr = CreateProcessW(child.c_str(), 1);
  // Both variables are cleared before the ASSERT, which could leave the test and pass them on to
  // later children.
  SetEnvironmentVariableA("GTEST_FILTER", nullptr);
  SetEnvironmentVariableA(kChildMarker, nullptr);
  ASSERT_EQ(hr, 0);
  std::ifstream in(marker);
  std::string started;
  std::getline(in, started);
  EXPECT_EQ(started, std::string(child.begin(), child.end())) << "waited for, and the quoted program ran";
  EXPECT_TRUE(FAILED(CreateProcessW((scratch.Path() + L"\\missing.exe").c_str(), 0)));
  EXPECT_EQ(CreateProcessW(nullptr, 0), UTIL_E_INVALIDARG);
}

TEST(UtilProcesses, TerminateAndNames) {
  // Process id 0 and the caller's own id are refused, so a wrong id cannot end the calling
  // program.
  EXPECT_EQ(TerminateProcessById(0), UTIL_E_ACCESS_DENIED);
  EXPECT_EQ(TerminateProcessById(GetCurrentProcessId()), UTIL_E_ACCESS_DENIED);
  EXPECT_TRUE(FAILED(TerminateProcessById(0xFFFFFFF0)));

  // A child that waits for ever, ended by id.
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  // Kept in a string of its own because CreateProcessW may write into the command line, so a
  // literal must not be passed. The quotes keep blanks in the path from splitting it.
  std::wstring command = L"\"" + ProgramPath() + L"\" --gtest_filter=UtilChild.Sleep";
  // Without this variable the child would skip its test and end by itself, and the termination
  // would prove nothing.
  SetEnvironmentVariableA("ZIMO_UTIL_CHILD_SLEEP", "1");
  ASSERT_TRUE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  SetEnvironmentVariableA("ZIMO_UTIL_CHILD_SLEEP", nullptr);
  EXPECT_EQ(TerminateProcessById(pi.dwProcessId), 0);
  // The handle is signalled once the process has ended. Holding it also keeps the id from being
  // given to another process before TerminateProcessById uses it.
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 120000), WAIT_OBJECT_0);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);

  wchar_t sz[MAX_PATH] = {};
  ASSERT_EQ(GetProcessExeName(GetCurrentProcessId(), sz, MAX_PATH), 0);
  const std::wstring name = sz;
  // Works for a full path and for a bare name: where there is no backslash, find_last_of gives
  // npos, and npos + 1 is 0, so the whole text is kept.
  EXPECT_EQ(name.substr(name.find_last_of(L'\\') + 1), L"test_util_system.exe");
}

// Never returns once the variable is set; only being terminated ends it. The skip keeps an
// ordinary run of the suite from hanging here.
TEST(UtilChild, Sleep) {
  if (std::getenv("ZIMO_UTIL_CHILD_SLEEP") == nullptr) GTEST_SKIP() << "started only by the process tests";
  Sleep(INFINITE);
}

TEST(UtilProcesses, WebAddressesOnly) {
  const wchar_t* const refused[] = {
      L"file:///C:/windows/system32/calc.exe",
      L"javascript:alert(1)",
      L"ftp://example.com/",
      L"http://example.com/\" -nohome \"x",  // a quote would end the argument
      L"https://example.com/a b",            // a blank would start another one
      L"http://",
      L"C:\\windows\\notepad.exe",
      L"",
  };
  for (const wchar_t* pwsz : refused) EXPECT_EQ(OpenURLUsingInternetExplorer(pwsz), UTIL_E_INVALIDARG) << pwsz;
  // Kept out of the table because the loop prints each address, which needs a real string.
  EXPECT_EQ(OpenURLUsingInternetExplorer(nullptr), UTIL_E_INVALIDARG);
}

// Only the console user's own token starts the program: where the system
// cannot give it, the call fails and says so, and nothing is started with
// this process's token.
TEST(UtilProcesses, CurrentUserNeedsTheSessionUsersToken) {
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  // Zeroed so that a null process handle after the call shows that no process was handed back.
  PROCESS_INFORMATION pi{};
  // Should it start, the program (this one) runs none of its tests.
  SetEnvironmentVariableA("GTEST_FILTER", "UtilChild.None");
  const HRESULT hr = CreateProcessAsCurrentUser(ProgramPath().c_str(), &si, &pi);
  SetEnvironmentVariableA("GTEST_FILTER", nullptr);
  // Whether the token can be had depends on the system, so success is not a failure of the test:
  // the child is waited for, its handles are closed and the rest is skipped.
  if (SUCCEEDED(hr)) {
    // A system that gives the token started the program as that user.
    WaitForSingleObject(pi.hProcess, 120000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    GTEST_SKIP() << "this system provides the session user's token";
  }
  EXPECT_EQ(pi.hProcess, nullptr);
  // The caller's start-up structure must come back unchanged from a failed call, with no pointer
  // left in it to memory of the callee.
  EXPECT_EQ(si.lpDesktop, nullptr);
  EXPECT_EQ(CreateProcessAsCurrentUser(nullptr, &si, &pi), UTIL_E_INVALIDARG);
}

// ---------------------------------------------------------------- windows

TEST(UtilWindows, TreeHoldsOurWindow) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"ZimoUtilTreeTest";
  RegisterClassW(&wc);
  // Created without WS_VISIBLE, so nothing appears on the screen; the tree has to list hidden
  // windows as well.
  HWND hTop = CreateWindowExW(0, wc.lpszClassName, L"top", WS_OVERLAPPEDWINDOW, 0, 0, 50, 50, nullptr, nullptr,
                              wc.hInstance, nullptr);
  ASSERT_NE(hTop, nullptr);
  HWND hChild = CreateWindowExW(0, L"STATIC", L"child", WS_CHILD, 0, 0, 10, 10, hTop, nullptr, wc.hInstance, nullptr);
  ASSERT_NE(hChild, nullptr);
  WindowTreeNode* pRoot = BuildWindowTree();
  ASSERT_NE(pRoot, nullptr);
  // The root stands for no window of its own: the top-level windows are its children, chained
  // through pNextSibling.
  EXPECT_EQ(pRoot->hWnd, nullptr);
  const WindowTreeNode* pFound = nullptr;
  // Other programs' windows may be in the list as well, so ours is searched for and no position is
  // assumed.
  for (const WindowTreeNode* p = pRoot->pFirstChild; p != nullptr; p = p->pNextSibling) {
    if (p->hWnd == hTop) pFound = p;
  }
  ASSERT_NE(pFound, nullptr);
  EXPECT_EQ(pFound->dwProcessId, GetCurrentProcessId());
  ASSERT_NE(pFound->pFirstChild, nullptr);
  EXPECT_EQ(pFound->pFirstChild->hWnd, hChild);
  PrintWindow(pRoot, 0);
  EXPECT_EQ(SearchEdgeWindow(&pRoot), nullptr);
  // Frees the whole tree from the root. pFound points into it and must not be used after this.
  FreeWindowTree(pRoot);
  // Windows destroys the child window together with its parent.
  DestroyWindow(hTop);
}

}  // namespace
