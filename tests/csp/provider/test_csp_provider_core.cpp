// The provider core called directly on simulated tokens: contexts and key
// containers, provider parameters, random numbers and bad input.
#include <zimo/CSPUtil.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include <zimo/csp/DelegationClient.h>
#include <zimo/csp/ProviderModule.h>

#include "ProviderCoreBed.h"

namespace zimo::test {
namespace {

// The platform macro is a signed long, so the typed copy lets it be compared with GetLastError()
// values unsigned to unsigned. It is the bare Win32 code 87 (0x57), not the HRESULT 0x80070057
// that E_INVALIDARG stands for; the tests below tell the two apart.
constexpr DWORD kInvalidParameter = ERROR_INVALID_PARAMETER;

// NTE_, SCARD_ and E_ codes are negative HRESULTs, while last errors are unsigned. The cast keeps
// the bits: E_INVALIDARG becomes 0x80070057.
DWORD Err(HRESULT hr) { return static_cast<DWORD>(hr); }

std::string DevicePrefixed(const std::string& strPath, const char* pszRest = nullptr) {
  std::string s = "\\\\.\\" + strPath;
  if (pszRest != nullptr) s += pszRest;
  return s;
}

// Adds two readers of a context's parameters to the shared test bed. Both answer "<error>" when
// the call fails, so a failed read shows up in the comparison and cannot pass for an empty name or
// an empty list.
class CProviderContexts : public CProviderCoreTest {
 protected:
  // The buffer is zeroed and read up to its first NUL, so a context that holds no container gives
  // "", which is a successful answer and differs from "<error>".
  std::string ContainerOf(HCRYPTPROV hProv) {
    char sz[256] = {};
    DWORD cb = sizeof(sz);
    if (!CPCoreGetProvParam(hProv, PP_CONTAINER, reinterpret_cast<BYTE*>(sz), &cb, 0)) return "<error>";
    return sz;
  }
  // The answer is a list of NUL-ended strings closed by one more NUL, so the string is built from
  // the returned length and not up to the first NUL. Each NUL is then shown as '|': serials S1 and
  // S2 read as "S1|S2||", and a list without serials as "|".
  std::string SerialsOf(HCRYPTPROV hProv) {
    char sz[256] = {};
    DWORD cb = sizeof(sz);
    if (!CPCoreGetProvParam(hProv, CSP_PP_DEVICE_SN, reinterpret_cast<BYTE*>(sz), &cb, 0)) return "<error>";
    std::string s(sz, cb);
    std::replace(s.begin(), s.end(), '\0', '|');
    return s;
  }
};

TEST_F(CProviderContexts, EphemeralContextNeedsNoTokenAndIsReleasedOnce) {
  // The counter is static and outlives a test, so it starts from zero here; otherwise acquisitions
  // made by earlier tests would be counted in the exact comparison with 1 below.
  SVTable::s_nWindowCalls = 0;
  DWORD dwError = 0;
  const HCRYPTPROV hProv = Acquire(nullptr, CRYPT_VERIFYCONTEXT, &dwError);
  ASSERT_NE(hProv, 0u);
  EXPECT_EQ(dwError, 0u);
  EXPECT_EQ(SVTable::s_nWindowCalls, 1);
  // A generated name: a braced GUID and ".default".
  const std::string strName = reinterpret_cast<CKeyContainer*>(hProv)->GetContainerName();
  // A GUID in braces takes 38 characters (32 digits, 4 hyphens, 2 braces) and ".default" takes 8,
  // which makes 46. The suffix therefore begins at index 38.
  EXPECT_EQ(strName.size(), 46u);
  EXPECT_EQ(strName.substr(38), ".default");

  BYTE rgb[64] = {};
  DWORD cb = sizeof(rgb);
  // It names no container, as the platform's providers answer.
  EXPECT_TRUE(CPCoreGetProvParam(hProv, PP_CONTAINER, rgb, &cb, 0));
  // The single byte is the NUL of an empty string: the call succeeds and does not report an error
  // for the absent container. It also leaves cb at 1, which is why cb is set again before the next
  // call.
  EXPECT_EQ(cb, 1u);
  EXPECT_EQ(rgb[0], 0);
  cb = sizeof(rgb);
  // For an unknown parameter an ephemeral context answers E_INVALIDARG. A context on a token
  // answers NTE_NOT_SUPPORTED to the same number, as ParametersWithoutUsefulAnswerAreRefused
  // checks.
  EXPECT_EQ(Call([&] { return CPCoreGetProvParam(hProv, 7, rgb, &cb, 0); }).dwError, Err(E_INVALIDARG));
  EXPECT_TRUE(CPCoreGenRandom(hProv, sizeof(rgb), rgb));
  // Single zero bytes are legitimate in random data, so the check rejects only a buffer whose 64
  // bytes are all still zero.
  EXPECT_NE(std::count(rgb, rgb + sizeof(rgb), 0), static_cast<long>(sizeof(rgb)));

  EXPECT_EQ(Call([&] { return CPCoreReleaseContext(hProv, 0); }).dwError, 0u);
  // The handle's value is the address of the context object, as the cast to CKeyContainer* above
  // shows. After the first release it is a stale address, and the second call must answer with an
  // error and not follow it.
  const SCall second = Call([&] { return CPCoreReleaseContext(hProv, 0); });
  EXPECT_FALSE(second.bOk);
  EXPECT_EQ(second.dwError, kInvalidParameter);
}

TEST_F(CProviderContexts, NewKeysetCreatesOnTheTokenAndDeleteKeysetRemovesIt) {
  const auto& token = AddToken();
  ASSERT_EQ(CDeviceHandle::LoadAllDevices(), S_OK);
  // Making a container needs the user PIN. The fallback PIN supplies it, so the acquisitions below
  // need no dialog answer.
  ASSERT_EQ(SetDefaultDevicePIN(kUserPin), S_OK);

  const HCRYPTPROV hNew = Acquire("ctr-a", CRYPT_NEWKEYSET);
  ASSERT_NE(hNew, 0u);
  EXPECT_EQ(ContainerOf(hNew), "ctr-a");
  EXPECT_EQ(s_pServer->GetTokenStatus(token.dwIndex)->cContainers, 1u);

  // On the token in another letter case: refused, and nothing is created.
  DWORD dwError = 0;
  EXPECT_EQ(Acquire("CTR-A", CRYPT_NEWKEYSET, &dwError), 0u);
  EXPECT_EQ(dwError, Err(NTE_EXISTS));
  EXPECT_EQ(s_pServer->GetTokenStatus(token.dwIndex)->cContainers, 1u);
  // CRYPT_NEWKEYSET together with CRYPT_DELETEKEYSET counts as the first.
  EXPECT_EQ(Acquire("ctr-a", CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET, &dwError), 0u);
  EXPECT_EQ(dwError, Err(NTE_EXISTS));

  // Opening adds a further context and does not replace the first one. By the time of the deletion
  // below, hNew, hPlain and hByPath are all open on the same container.
  const HCRYPTPROV hPlain = Acquire("ctr-a", 0);
  ASSERT_NE(hPlain, 0u);
  EXPECT_EQ(ContainerOf(hPlain), "ctr-a");
  const HCRYPTPROV hByPath = Acquire(DevicePrefixed(token.strDevicePath, "\\ctr-a").c_str(), 0);
  ASSERT_NE(hByPath, 0u);
  EXPECT_EQ(ContainerOf(hByPath), "ctr-a");

  // The switch is tried in the off state first, on a container that exists, so the refusal can
  // only come from the setting. It has to go back to 1 before the next deletion, which would
  // otherwise be refused as well.
  GlobalConfiguration.features.dwAllowDeleteKeySet = 0;
  // Deleting returns no context, so the out parameter must keep what the caller had there. The
  // marker 0x1234 is compared after both the refused and the successful deletion, and so covers
  // the two of them.
  HCRYPTPROV hUntouched = 0x1234;
  EXPECT_FALSE(CPCoreAcquireContext(&hUntouched, "ctr-a", CRYPT_DELETEKEYSET, m_vtable.get()));
  EXPECT_EQ(GetLastError(), Err(NTE_NOT_SUPPORTED));
  GlobalConfiguration.features.dwAllowDeleteKeySet = 1;

  m_pNotices->Clear();
  // The deletion succeeds while three contexts are still open on the container: an open handle
  // does not hold it on the token.
  EXPECT_TRUE(CPCoreAcquireContext(&hUntouched, "ctr-a", CRYPT_DELETEKEYSET, m_vtable.get()));
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_EQ(hUntouched, 0x1234u);
  EXPECT_EQ(s_pServer->GetTokenStatus(token.dwIndex)->cContainers, 0u);
  // A missing container is NTE_BAD_KEYSET, for opening and for deleting.
  EXPECT_EQ(Acquire("ctr-a", 0, &dwError), 0u);
  EXPECT_EQ(dwError, Err(NTE_BAD_KEYSET));
  EXPECT_FALSE(CPCoreAcquireContext(&hUntouched, "ctr-a", CRYPT_DELETEKEYSET, m_vtable.get()));
  EXPECT_EQ(GetLastError(), Err(NTE_BAD_KEYSET));
  // A deletion must say what it deletes. A null name is refused as unsupported and does not fall
  // back to a default container; the device form with nothing after the path gets NTE_BAD_KEYSET
  // instead, as a later test shows.
  EXPECT_FALSE(CPCoreAcquireContext(&hUntouched, nullptr, CRYPT_DELETEKEYSET, m_vtable.get()));
  EXPECT_EQ(GetLastError(), Err(NTE_NOT_SUPPORTED));
}

// The token's list shows five containers whatever it holds, and each read
// of it loses the ones past them: a sixth would be made, then could be
// neither opened nor deleted by its name. It is refused before anything is
// made; a deletion makes room again.
TEST_F(CProviderContexts, NewKeysetMakesNoContainerPastTheFiveTheTokenLists) {
  const auto& token = AddToken();
  ASSERT_EQ(CDeviceHandle::LoadAllDevices(), S_OK);
  ASSERT_EQ(SetDefaultDevicePIN(kUserPin), S_OK);
  // Fills the list to exactly five. A failure here has to stop the test, because the refusals and
  // counts that follow mean something only when the token is full.
  for (int i = 0; i < 5; ++i) {
    const std::string strName = "listed-" + std::to_string(i);
    ASSERT_NE(Acquire(strName.c_str(), CRYPT_NEWKEYSET), 0u) << strName;
  }
  // The plain name and the device form are both tried, since either one could otherwise lead past
  // the limit.
  for (const std::string& strName : {std::string("unlisted"), DevicePrefixed(token.strDevicePath, "\\unlisted")}) {
    DWORD dwError = 0;
    EXPECT_EQ(Acquire(strName.c_str(), CRYPT_NEWKEYSET, &dwError), 0u) << strName;
    EXPECT_EQ(dwError, Err(NTE_TOKEN_KEYSET_STORAGE_FULL)) << strName;
  }
  // The count is read from the simulator and not from the provider's own list, which shows five at
  // most and so could not reveal a sixth container.
  EXPECT_EQ(s_pServer->GetTokenStatus(token.dwIndex)->cContainers, 5u);

  HCRYPTPROV hUntouched = 0;
  // Removing one container brings the token down to four, so the next new name fits and the count
  // returns to five.
  ASSERT_TRUE(CPCoreAcquireContext(&hUntouched, "listed-0", CRYPT_DELETEKEYSET, m_vtable.get()));
  EXPECT_NE(Acquire("listed-5", CRYPT_NEWKEYSET), 0u);
  EXPECT_EQ(s_pServer->GetTokenStatus(token.dwIndex)->cContainers, 5u);
}

TEST_F(CProviderContexts, NewKeysetKeepsALongNamesTailAndADigestOfIt) {
  TokenWithFallbackPin();
  // What the token stores is pinned: containers made under it must stay
  // reachable by the same long name in later versions. The last 22 bytes,
  // '~', then the first 8 bytes of SHA-256 of the name in lower case.
  const std::string strLong = "0123456789" "abcdefghij" "ABCDEFGHIJ" "klmnopqrst" "uvwxyzUVWX";  // 50
  const HCRYPTPROV hProv = Acquire(strLong.c_str(), CRYPT_NEWKEYSET);
  ASSERT_NE(hProv, 0u);
  // The stored name is 22 + 1 + 16 = 39 bytes: the tail "IJklmnopqrstuvwxyzUVWX", '~', and 8
  // digest bytes as 16 hex digits. The tail keeps the caller's letter case, but the digest is
  // taken over the lower-case name, so the same name in another case gets the same digest.
  EXPECT_EQ(ContainerOf(hProv), "IJklmnopqrstuvwxyzUVWX~0856d16494f6b289");
  // Without a name the container gets a generated one, whose random tail
  // fits the record as it is.
  const HCRYPTPROV hGenerated = Acquire(nullptr, CRYPT_NEWKEYSET);
  ASSERT_NE(hGenerated, 0u);
  const std::string strGenerated = ContainerOf(hGenerated);
  // A generated name has 46 characters and the token keeps the last 39, so the first 7 are
  // dropped. The closing brace moves from index 37 to 30, and the nine characters from there on
  // are "}.default". No '~' and digest are put in, unlike for a long name given by the caller.
  EXPECT_EQ(strGenerated.size(), 39u);
  EXPECT_EQ(strGenerated.substr(30), "}.default");
}

// Which names reach a container, in order on one token: the device form
// "\\.\<path>\<name>" makes, opens and deletes the container <name> on that
// token; a name longer than the record keeps reaches only the container it
// made, never one another name made under the same last bytes.
TEST_F(CProviderContexts, EveryNameReachesTheContainerItMadeAndNoOther) {
  CDeviceHandle* pDevice = TokenWithFallbackPin();
  ASSERT_NE(pDevice, nullptr);
  const std::string strPath = pDevice->GetDeviceName();
  // Ends with a backslash, so strDev + name is the complete device form, and strDev alone is the
  // form that names a token but no container.
  const std::string strDev = DevicePrefixed(strPath, "\\");
  // One more character makes this the path of no present token, while it still begins with the
  // path of one that is present. A lookup that compared only the beginning would wrongly find the
  // token.
  const std::string strNoToken = DevicePrefixed(strPath + "0", "\\c");
  // Together with strTail the names are 5, 20, 38 and 39 bytes long. 39 is the most that the token
  // keeps as given, so each of the four must come back whole from PP_CONTAINER.
  const std::string str5 = "Rlszg";
  const std::string str20 = "enrol-twenty-chars-1";
  const std::string str38 = "enrolment-with-thirty-eight-characters";
  // Two 60-byte names sharing their last 39 bytes, and those 39 bytes: the
  // name the provider used to make a long name's container under.
  const std::string strTail = "-shared-tail-of-thirty-nine-bytes-00039";
  const std::string strA = std::string(21, 'A') + strTail;
  const std::string strB = std::string(21, 'B') + strTail;
  // The mask brings each char into 0 to 255 before std::tolower, whose behaviour is undefined for
  // negative values other than EOF. The upper-case copy below does the same.
  const auto Lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](char c) { return static_cast<char>(std::tolower(c & 0xFF)); });
    return s;
  };
  // The same 60-byte name as strA, in capitals. It must open the container that strA made, which
  // works only if the digest in the stored name ignores case.
  std::string strAUpper = strA;
  std::transform(strAUpper.begin(), strAUpper.end(), strAUpper.begin(),
                 [](char c) { return static_cast<char>(std::toupper(c & 0xFF)); });
  // The steps rely on these lengths: strTail must fit the record exactly, and strA (21 + 39 = 60)
  // must exceed it. An edit to the literals that broke this would leave the test passing or
  // failing for the wrong reason.
  ASSERT_EQ(strTail.size(), 39u);
  ASSERT_EQ(strA.size(), 60u);

  enum class EAct { New, Open, Delete };
  // One call in a sequence that runs on a single token, where each step finds what the earlier
  // ones left. dwExpected 0 means success. strContainer is compared only when a context comes
  // back, so it stays empty for deletions and for refusals.
  struct SStep {
    EAct act;
    std::string strName;
    DWORD dwExpected;
    std::string strContainer;  // PP_CONTAINER of the context made (kMadeByA, kMadeByB: see below)
  };
  // Placeholders for stored names that end in a digest. The digest is not spelled out here; the
  // loop checks the shape of the name and whether two steps reached the same container.
  const std::string kMadeByA = "<A's container>";
  const std::string kMadeByB = "<B's container>";
  const DWORD kBadKeyset = Err(NTE_BAD_KEYSET);
  std::vector<SStep> steps;
  // Eight steps for each length, mixing the two forms so that each must find what the other made:
  // create by device form, refuse the duplicate, open both ways, delete, then miss it both ways
  // and on a second deletion. Each round ends with its container gone, so five containers are
  // never reached.
  for (const std::string& strShort : {str5, str20, str38, strTail}) {
    steps.push_back({EAct::New, strDev + strShort, 0, strShort});
    steps.push_back({EAct::New, strShort, Err(NTE_EXISTS), ""});
    steps.push_back({EAct::Open, strDev + strShort, 0, strShort});
    steps.push_back({EAct::Open, strShort, 0, strShort});
    steps.push_back({EAct::Delete, strDev + strShort, 0, ""});
    steps.push_back({EAct::Open, strShort, kBadKeyset, ""});
    steps.push_back({EAct::Open, strDev + strShort, kBadKeyset, ""});
    steps.push_back({EAct::Delete, strDev + strShort, kBadKeyset, ""});
  }
  // Every group below removes what it made, so the next one begins on a token without containers.
  // Adding, dropping or moving a step changes what all later steps find.
  const std::vector<SStep> rest = {
      // made by the plain name, deleted in the device form
      {EAct::New, str20, 0, str20},
      {EAct::Delete, strDev + str20, 0, ""},
      {EAct::Open, str20, kBadKeyset, ""},
      // the device form naming no container, or no present token
      {EAct::Delete, strDev, kBadKeyset, ""},
      {EAct::Delete, strNoToken, Err(SCARD_E_FILE_NOT_FOUND), ""},
      {EAct::New, strNoToken, Err(SCARD_E_FILE_NOT_FOUND), ""},
      // a long name and another sharing its last 39 bytes
      {EAct::New, strA, 0, kMadeByA},
      {EAct::Open, strB, kBadKeyset, ""},
      {EAct::Delete, strB, kBadKeyset, ""},
      {EAct::New, strB, 0, kMadeByB},
      {EAct::Delete, strB, 0, ""},
      {EAct::Open, strB, kBadKeyset, ""},
      {EAct::Open, strAUpper, 0, kMadeByA},
      {EAct::Open, strDev + strA, 0, kMadeByA},
      {EAct::Delete, strA, 0, ""},
      {EAct::Open, strA, kBadKeyset, ""},
      // a container made earlier under the last 39 bytes of a long name:
      // reached by the name as stored, by no long name
      {EAct::New, strTail, 0, strTail},
      {EAct::Open, strA, kBadKeyset, ""},
      {EAct::Delete, strB, kBadKeyset, ""},
      {EAct::Open, strTail, 0, strTail},
      {EAct::Delete, strTail, 0, ""},
  };
  steps.insert(steps.end(), rest.begin(), rest.end());

  // Filled by the first step that expects A's container, which is the one creating it. That step
  // comes before any step for B, so the comparison that B's container is a different one never
  // runs against an empty string.
  std::string strMadeA;  // the name the token holds A's container under
  for (const SStep& step : steps) {
    const char* const pszAct = step.act == EAct::New ? "new " : step.act == EAct::Open ? "open " : "delete ";
    DWORD dwError = 0;
    HCRYPTPROV hProv = 0;
    if (step.act == EAct::Delete) {
      HCRYPTPROV hUntouched = 0;
      // A planted value: a deletion that is expected to give 0 passes only if the call itself sets
      // the last error on success too.
      SetLastError(0xDEADBEEF);
      CPCoreAcquireContext(&hUntouched, step.strName.c_str(), CRYPT_DELETEKEYSET, m_vtable.get());
      dwError = GetLastError();
    } else {
      hProv = Acquire(step.strName.c_str(), step.act == EAct::New ? CRYPT_NEWKEYSET : 0, &dwError);
    }
    EXPECT_EQ(dwError, step.dwExpected) << pszAct << step.strName;
    // Deletions and refused acquisitions have no context to look at; their error code has already
    // been compared above.
    if (hProv == 0) continue;
    // Names compare without regard to case, so the context may carry the
    // letters the caller gave.
    const std::string strContainer = Lower(ContainerOf(hProv));
    if (step.strContainer == kMadeByA || step.strContainer == kMadeByB) {
      // The name's last 22 bytes and '~' before the digest; one container
      // for A whatever its case, another for B.
      EXPECT_EQ(strContainer.size(), 39u) << pszAct << step.strName;
      // strTail.substr(17) is the last 22 of its 39 bytes, "hirty-nine-bytes-00039", and '~' makes
      // 23. A and B share this beginning, so only the digest after it can keep their containers
      // apart.
      EXPECT_EQ(strContainer.substr(0, 23), strTail.substr(17) + "~") << pszAct << step.strName;
      if (step.strContainer == kMadeByB) {
        EXPECT_NE(strContainer, strMadeA) << pszAct << step.strName;
      } else if (strMadeA.empty()) {
        strMadeA = strContainer;
      } else {
        // Reached by the upper-case name and by the device form of A. Equality with the name
        // recorded at creation shows that both lead to the one container and do not make or find
        // another.
        EXPECT_EQ(strContainer, strMadeA) << pszAct << step.strName;
      }
    } else {
      EXPECT_EQ(strContainer, Lower(step.strContainer)) << pszAct << step.strName;
    }
    // Each context is closed before the next step, so the deletions in this sequence run with no
    // context open.
    CPCoreReleaseContext(hProv, 0);
  }

  // The device form with nothing after the path makes a generated name there.
  const HCRYPTPROV hGenerated = Acquire(strDev.c_str(), CRYPT_NEWKEYSET);
  ASSERT_NE(hGenerated, 0u);
  const std::string strGenerated = ContainerOf(hGenerated);
  EXPECT_EQ(strGenerated.substr(30), "}.default");
  // The context reports the name as stored, and asking the device object for it confirms that the
  // container lies on the token named by the path.
  EXPECT_TRUE(pDevice->QueryContainer(strGenerated.c_str()));
}

TEST_F(CProviderContexts, DeviceFormOpensTheTokensDefaultContainer) {
  CDeviceHandle* pDevice = TokenWithFallbackPin();
  ASSERT_NE(pDevice, nullptr);
  DWORD dwError = 0;
  const std::string strDevice = DevicePrefixed(pDevice->GetDeviceName());
  // The token is new and holds no container, so there is no default one to open. Without
  // CRYPT_DEFAULT_CONTAINER_OPTIONAL that is the same error as a missing named container.
  EXPECT_EQ(Acquire(strDevice.c_str(), 0, &dwError), 0u);
  EXPECT_EQ(dwError, Err(NTE_BAD_KEYSET));
  // Unless the token itself is wanted: the context then holds no container.
  const HCRYPTPROV hNoContainer = Acquire(strDevice.c_str(), CRYPT_DEFAULT_CONTAINER_OPTIONAL);
  ASSERT_NE(hNoContainer, 0u);
  EXPECT_EQ(ContainerOf(hNoContainer), "");

  // The default container is the first with a certificate for an SM2 key
  // when the configuration prefers SM2.
  GlobalConfiguration.features.dwPreferSM2DefaultContainer = 1;
  MakeCertifiedContainer(pDevice, "with-cert");
  // A trailing backslash with nothing after it is an empty container name and means the same as
  // the bare path: open the default container. With CRYPT_NEWKEYSET the same form makes a
  // container with a generated name instead.
  for (const std::string& strName : {strDevice, strDevice + "\\"}) {
    const HCRYPTPROV hProv = Acquire(strName.c_str(), 0);
    ASSERT_NE(hProv, 0u) << strName;
    EXPECT_EQ(ContainerOf(hProv), "with-cert");
  }
}

TEST_F(CProviderContexts, SerialOptionPicksTheTokenAmongTwo) {
  CDeviceHandle* pFirst = TokenWithFallbackPin();
  CDeviceHandle* pSecond = AddLoadedToken();
  ASSERT_NE(pFirst, nullptr);
  ASSERT_NE(pSecond, nullptr);
  const std::string strSecond = pSecond->GetSerialNumber();

  // The last string that begins with the prefix (any case) wins.
  const std::string strList = std::string("ctr-sn") + '\0' + "sn:" + pFirst->GetSerialNumber() + '\0' + "SN:" +
                              strSecond + '\0' + '\0';
  // With CSP_ACQUIRE_OPTIONS the name argument is a list: the container name, then option strings,
  // then an empty string as the end. The list has to be joined piece by piece with '\0'
  // characters, because a single literal with embedded NULs would be cut at the first one on its
  // way into std::string.
  const HCRYPTPROV hProv = Acquire(strList.c_str(), CRYPT_NEWKEYSET | CSP_ACQUIRE_OPTIONS);
  ASSERT_NE(hProv, 0u);
  // One serial, its NUL and the NUL that ends the list. The first token's option stands earlier in
  // the list and in lower case, so this also shows that the later one replaced it.
  EXPECT_EQ(SerialsOf(hProv), strSecond + "||");
  // Both tokens are asked, because a container made on each of them would satisfy the first check
  // alone.
  EXPECT_TRUE(pSecond->QueryContainer("ctr-sn"));
  EXPECT_FALSE(pFirst->QueryContainer("ctr-sn"));

  DWORD dwError = 0;
  const std::string strUnknown = std::string("ctr-x") + '\0' + "SN:NOSUCHTOKEN" + '\0' + '\0';
  // A serial that no token carries ends the call. The provider neither falls back to one of the
  // two present tokens nor asks the user.
  EXPECT_EQ(Acquire(strUnknown.c_str(), CRYPT_NEWKEYSET | CSP_ACQUIRE_OPTIONS, &dwError), 0u);
  EXPECT_EQ(dwError, Err(SCARD_E_NO_SMARTCARD));

  // Two tokens and no option: the user chooses, unless the context is silent.
  EXPECT_EQ(Acquire("ctr-silent", CRYPT_NEWKEYSET | CRYPT_SILENT, &dwError), 0u);
  EXPECT_EQ(dwError, Err(NTE_SILENT_CONTEXT));
  // Checked before the next acquisition adds a dialog call of its own: the silent refusal must
  // have come without any window.
  EXPECT_TRUE(DialogCalls().empty());
  // The answer must be queued before the acquisition, which opens the dialog and takes its answer
  // within the call. It picks a token by serial number.
  DialogScript().answers.push_back(SDialogAnswer{0, {}, {}, pFirst->GetSerialNumber()});
  const HCRYPTPROV hChosen = Acquire("ctr-chosen", CRYPT_NEWKEYSET);
  ASSERT_NE(hChosen, 0u);
  // Exactly one dialog: the choice of a token, with no PIN question after it, since the fallback
  // PIN serves. The check has to stop the test on failure because the next line reads element 0.
  ASSERT_EQ(DialogCalls().size(), 1u);
  EXPECT_EQ(DialogCalls()[0].dwIndex, CSP_DIALOG_SELECT_DEVICE);
  EXPECT_TRUE(pFirst->QueryContainer("ctr-chosen"));
}

TEST_F(CProviderContexts, OnlyPresentTokenPathsAreOpened) {
  const auto& token = AddToken();  // present, not loaded
  // The token is loaded; the container it lacks is missing like any other.
  DWORD dwMissing = 0;
  EXPECT_EQ(Acquire(DevicePrefixed(token.strDevicePath, "\\any").c_str(), 0, &dwMissing), 0u);
  EXPECT_EQ(dwMissing, Err(NTE_BAD_KEYSET));
  // The test never loads devices itself, so the one registry entry was made by the acquisition
  // that named the path.
  EXPECT_EQ(g_DeviceRegistry.Count(), 1u);

  // Prefixed names that belong to no present token: an empty path, an arbitrary one, a second
  // prefix leading to a pipe, a device name that Windows itself defines, and the real token's path
  // with one more character.
  struct SCase {
    std::string strName;
  } cases[] = {{"\\\\.\\"}, {"\\\\.\\X\\"}, {"\\\\.\\\\\\.\\pipe\\hid#notatoken\\c"}, {"\\\\.\\nul\\c"},
               {DevicePrefixed(token.strDevicePath + "0", "\\c")}};
  for (const auto& c : cases) {
    DWORD dwError = 0;
    EXPECT_EQ(Acquire(c.strName.c_str(), 0, &dwError), 0u) << c.strName;
    EXPECT_EQ(dwError, Err(SCARD_E_FILE_NOT_FOUND)) << c.strName;
  }
  // Still only the real token: a refused path leaves no entry behind in the registry.
  EXPECT_EQ(g_DeviceRegistry.Count(), 1u);
}

// ---------------------------------------------------------------- parameters

class CProviderParams : public CProviderContexts {
 protected:
  // Gives a context on a new container "params" on a token that has the fallback PIN. The handle
  // is 0 if the container could not be made, so callers assert on it before they use it.
  HCRYPTPROV TokenContext(CDeviceHandle** ppDevice = nullptr) {
    CDeviceHandle* pDevice = TokenWithFallbackPin();
    if (ppDevice != nullptr) *ppDevice = pDevice;
    return Acquire("params", CRYPT_NEWKEYSET);
  }
};

TEST_F(CProviderParams, DwordAndStringAnswersFollowTheirRules) {
  const HCRYPTPROV hProv = TokenContext();
  ASSERT_NE(hProv, 0u);
  struct SCase {
    DWORD dwParam;
    Bytes expected;  // the whole answer
  };
  // Lays a DWORD out as its four bytes, lowest first, so that numbers and strings share one
  // byte-for-byte comparison: 3 becomes 03 00 00 00.
  const auto dword = [](DWORD v) { return Bytes{BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)}; };
  // The terminating NUL belongs to the answer, so "params" is expected as 7 bytes.
  const auto text = [](const char* psz) { return Bytes(psz, psz + std::strlen(psz) + 1); };
  const SCase cases[] = {
      {PP_IMPTYPE, dword(1)},
      {PP_VERSION, dword(GlobalConfiguration.identity.dwCSPVersion)},
      {PP_PROVTYPE, dword(1)},
      {PP_KEYSTORAGE, dword(1)},
      {PP_KEYSET_TYPE, dword(0)},
      {PP_KEYSPEC, dword(3)},
      {CSP_PP_USER_PIN_DEFAULT, dword(1)},
      {CSP_PP_USER_PIN_LOCKED, dword(0)},
      {PP_NAME, text("Vemo CSP v6.0 (TALMEK)")},
      {PP_CONTAINER, text("params")},
      {PP_UNIQUE_CONTAINER, text("params")},
  };
  // Each parameter is asked three times: with a null buffer for the size, with a buffer of exactly
  // that size, and with one a byte shorter. The last call must fail and still report the full
  // size, so that a caller can allocate and try again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dwParam);
    DWORD cb = 0;
    ASSERT_TRUE(CPCoreGetProvParam(hProv, c.dwParam, nullptr, &cb, 0));
    EXPECT_EQ(cb, c.expected.size());
    // The fill value makes untouched bytes visible. In the short buffer below every byte must
    // still be 0xCC, which shows that no partial answer was written: for "params", 6 bytes are
    // offered and none is used.
    Bytes exact(c.expected.size(), 0xCC);
    cb = static_cast<DWORD>(exact.size());
    ASSERT_TRUE(CPCoreGetProvParam(hProv, c.dwParam, exact.data(), &cb, 0));
    EXPECT_EQ(exact, c.expected);
    Bytes shorter(c.expected.size() - 1, 0xCC);
    cb = static_cast<DWORD>(shorter.size());
    const SCall call = Call([&] { return CPCoreGetProvParam(hProv, c.dwParam, shorter.data(), &cb, 0); });
    EXPECT_FALSE(call.bOk);
    EXPECT_EQ(call.dwError, static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(cb, c.expected.size());
    EXPECT_EQ(std::count(shorter.begin(), shorter.end(), 0xCC), static_cast<long>(shorter.size()));
  }
  // A context acquired for the machine key set says so.
  const HCRYPTPROV hMachine = Acquire(nullptr, CRYPT_VERIFYCONTEXT | CRYPT_MACHINE_KEYSET);
  DWORD dwType = 0;
  DWORD cb = sizeof(dwType);
  ASSERT_TRUE(CPCoreGetProvParam(hMachine, PP_KEYSET_TYPE, reinterpret_cast<BYTE*>(&dwType), &cb, 0));
  EXPECT_EQ(dwType, static_cast<DWORD>(CRYPT_MACHINE_KEYSET));
}

// Asks the size, then fetches, until the end: every row once.
template <typename Row>
std::vector<Row> Enumerate(HCRYPTPROV hProv, DWORD dwParam, DWORD* pdwEndError) {
  std::vector<Row> rows;
  // The size request and the fetch of a row use the same flag, CRYPT_FIRST for the first row and 0
  // afterwards. This gives every row only if a request with a null buffer does not advance; if it
  // did, rows would be skipped. The limit of 100 ends the loop should the enumeration never
  // finish.
  for (DWORD dwFlags = CRYPT_FIRST; rows.size() < 100; dwFlags = 0) {
    DWORD cb = 0;
    // The end of the list arrives as a failed call and not as an empty row. The loop is left at
    // once, so that the last error read after it is still the one this call set.
    if (!CPCoreGetProvParam(hProv, dwParam, nullptr, &cb, dwFlags)) break;
    EXPECT_EQ(cb, sizeof(Row));
    Row row{};
    cb = sizeof(row);
    if (!CPCoreGetProvParam(hProv, dwParam, reinterpret_cast<BYTE*>(&row), &cb, dwFlags)) break;
    rows.push_back(row);
  }
  *pdwEndError = GetLastError();
  return rows;
}

TEST_F(CProviderParams, AlgorithmEnumerationsGiveEveryRowOnce) {
  const HCRYPTPROV hProv = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
  // Session-key ciphers, the configuration's digests, the token's key pairs;
  // nothing the provider cannot do (no RC2, AES, SHA-384, MD2/MD4, MAC, HMAC
  // or SChannel rows).
  const std::vector<ALG_ID> expected = {0x6801, 0x6601, 0x6603, 0x6609, 0x8003, 0x8004, 0x800C, 0x800E,
                                        0x8008, 0x800F, 0x2400, 0xA400, 0x3E00, 0xBE00};
  // Runs parallel to the list of identifiers above: 0x6603 goes with 168 bits, 0x800E with 512.
  // Changing one list means changing the other at the same index.
  const std::vector<DWORD> expectedBits = {128, 56, 168, 112, 128, 160, 256, 512, 288, 256, 1024, 1024, 256, 256};
  DWORD dwEnd = 0;
  const auto rows = Enumerate<PROV_ENUMALGS>(hProv, PP_ENUMALGS, &dwEnd);
  EXPECT_EQ(dwEnd, static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  std::vector<ALG_ID> ids;
  for (const auto& r : rows) {
    ids.push_back(r.aiAlgid);
    EXPECT_EQ(r.dwNameLen, std::strlen(r.szName) + 1);
  }
  // Whole vectors are compared, so the order counts, and a missing, extra or repeated row fails
  // the test.
  EXPECT_EQ(ids, expected);
  std::vector<DWORD> bits;
  for (const auto& r : rows) bits.push_back(r.dwBitLen);
  EXPECT_EQ(bits, expectedBits);
  const auto rowsEx = Enumerate<PROV_ENUMALGS_EX>(hProv, PP_ENUMALGS_EX, &dwEnd);
  EXPECT_EQ(dwEnd, static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  ASSERT_EQ(rowsEx.size(), expected.size());
  // The extended records must describe the same algorithms in the same order. Their default length
  // equals the plain record's bit length and has to lie between their own minimum and maximum.
  for (size_t i = 0; i < rowsEx.size(); ++i) {
    EXPECT_EQ(rowsEx[i].aiAlgid, expected[i]);
    EXPECT_EQ(rowsEx[i].dwDefaultLen, rows[i].dwBitLen);
    EXPECT_EQ(rowsEx[i].dwLongNameLen, std::strlen(rowsEx[i].szLongName) + 1);
    EXPECT_LE(rowsEx[i].dwMinLen, rowsEx[i].dwDefaultLen);
    EXPECT_GE(rowsEx[i].dwMaxLen, rowsEx[i].dwDefaultLen);
  }
  // Every hash the configuration can compute is listed.
  for (DWORD i = 0; i < GlobalConfiguration.hashTable.dwCount; ++i) {
    EXPECT_NE(std::find(ids.begin(), ids.end(), GlobalConfiguration.hashTable.rows[i].dwAlgId), ids.end());
  }

  // A record buffer one byte short: "more data", nothing moves.
  BYTE rgb[88] = {};
  DWORD cb = 0;
  ASSERT_TRUE(CPCoreGetProvParam(hProv, PP_ENUMALGS, nullptr, &cb, CRYPT_FIRST));
  // A PROV_ENUMALGS record is 32 bytes (three DWORDs and a 20-byte name) and the extended record
  // is 88, so 31 and 87 are each one byte too few.
  cb = 31;
  SCall call = Call([&] { return CPCoreGetProvParam(hProv, PP_ENUMALGS, rgb, &cb, 0); });
  EXPECT_EQ(call.dwError, static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(cb, 32u) << "the size the record needs";
  cb = 87;
  call = Call([&] { return CPCoreGetProvParam(hProv, PP_ENUMALGS_EX, rgb, &cb, CRYPT_FIRST); });
  EXPECT_EQ(call.dwError, static_cast<DWORD>(ERROR_MORE_DATA));
  cb = 32;
  ASSERT_TRUE(CPCoreGetProvParam(hProv, PP_ENUMALGS, rgb, &cb, 0));
  // Fetched without CRYPT_FIRST, the row is still the first one: neither the size request nor the
  // refused fetches moved the position.
  EXPECT_EQ(reinterpret_cast<PROV_ENUMALGS*>(rgb)->aiAlgid, expected[0]);
}

TEST_F(CProviderParams, ContainerEnumerationWalksEveryToken) {
  CDeviceHandle* pFirst = TokenWithFallbackPin();
  CDeviceHandle* pSecond = AddLoadedToken();
  ASSERT_NE(pFirst, nullptr);
  ASSERT_NE(pSecond, nullptr);
  for (const char* psz : {"one-a", "one-b"}) ASSERT_EQ(pFirst->CreateContainer(psz, FALSE), S_OK);
  for (const char* psz : {"two-a", "two-b", "two-c"}) ASSERT_EQ(pSecond->CreateContainer(psz, FALSE), S_OK);
  // The containers were made on the device objects and not through a provider context, so both
  // lists are read again before the enumeration relies on them.
  ASSERT_EQ(pFirst->ReadDeviceContainers(), S_OK);
  ASSERT_EQ(pSecond->ReadDeviceContainers(), S_OK);

  const HCRYPTPROV hProv = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
  std::vector<std::string> names;
  DWORD dwFlags = CRYPT_FIRST;
  for (int i = 0; i < 10; ++i, dwFlags = 0) {
    DWORD cb = 0;
    if (!CPCoreGetProvParam(hProv, PP_ENUMCONTAINERS, nullptr, &cb, dwFlags)) break;
    // Every row reports the same fixed size of 128 bytes, whatever the length of its name. The
    // name ends at its NUL inside the buffer.
    EXPECT_EQ(cb, 128u);
    char sz[128] = {};
    cb = sizeof(sz);
    ASSERT_TRUE(CPCoreGetProvParam(hProv, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(sz), &cb, dwFlags));
    EXPECT_EQ(cb, 128u);
    names.push_back(sz);
  }
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  ASSERT_EQ(names.size(), 5u);
  // The first token's two names must come before the second token's three, but the order within a
  // token is left open, so each part is sorted before it is compared. The size check above keeps
  // begin() + 2 within the vector.
  std::vector<std::string> first(names.begin(), names.begin() + 2);
  std::vector<std::string> second(names.begin() + 2, names.end());
  std::sort(first.begin(), first.end());
  std::sort(second.begin(), second.end());
  EXPECT_EQ(first, (std::vector<std::string>{"one-a", "one-b"}));
  EXPECT_EQ(second, (std::vector<std::string>{"two-a", "two-b", "two-c"}));

  // A buffer that does not hold the name and its NUL.
  char sz[5] = {};
  // Five bytes hold "one-a" or "one-b" but not the NUL after it, so either name as the first row
  // must be refused.
  DWORD cb = sizeof(sz);
  const SCall call = Call([&] { return CPCoreGetProvParam(hProv, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(sz), &cb, CRYPT_FIRST); });
  EXPECT_EQ(call.dwError, static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_GT(cb, sizeof(sz));
}

TEST_F(CProviderParams, SerialNumberListFollowsTheListRule) {
  {
    // This has to run before the tokens are added. With none loaded the call succeeds, and its
    // list consists of the closing NUL alone.
    const HCRYPTPROV hNone = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
    EXPECT_EQ(SerialsOf(hNone), "|");
  }
  CDeviceHandle* pFirst = TokenWithFallbackPin();
  CDeviceHandle* pSecond = AddLoadedToken();
  const std::string strAll =
      std::string(pFirst->GetSerialNumber()) + '\0' + pSecond->GetSerialNumber() + '\0' + '\0';
  const HCRYPTPROV hProv = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
  DWORD cb = 0;
  ASSERT_TRUE(CPCoreGetProvParam(hProv, CSP_PP_DEVICE_SN, nullptr, &cb, 0));
  // Each serial has its own NUL and the list one more at the end, so serials of m and n characters
  // make m + n + 3 bytes.
  EXPECT_EQ(cb, strAll.size());
  std::string got(cb, 'x');
  ASSERT_TRUE(CPCoreGetProvParam(hProv, CSP_PP_DEVICE_SN, reinterpret_cast<BYTE*>(got.data()), &cb, 0));
  EXPECT_EQ(got, strAll);
  cb = static_cast<DWORD>(strAll.size() - 1);
  const SCall call =
      Call([&] { return CPCoreGetProvParam(hProv, CSP_PP_DEVICE_SN, reinterpret_cast<BYTE*>(got.data()), &cb, 0); });
  EXPECT_EQ(call.dwError, static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(cb, strAll.size());
  // A context on a token lists its own token only.
  const HCRYPTPROV hToken = Acquire(DevicePrefixed(pSecond->GetDeviceName()).c_str(), CRYPT_DEFAULT_CONTAINER_OPTIONAL);
  // The first token is loaded too and would be in the list of an ephemeral context; a context
  // bound to the second token must leave it out.
  EXPECT_EQ(SerialsOf(hToken), std::string(pSecond->GetSerialNumber()) + "||");
}

TEST_F(CProviderParams, ParametersWithoutUsefulAnswerAreRefused) {
  const HCRYPTPROV hProv = TokenContext();
  ASSERT_NE(hProv, 0u);
  BYTE rgb[64] = {};
  DWORD cb = sizeof(rgb);
  // With a null buffer the success of the call is itself the answer. There is no value to fetch,
  // so the same parameter asked with a buffer is refused below.
  EXPECT_TRUE(CPCoreGetProvParam(hProv, PP_USE_HARDWARE_RNG, nullptr, &cb, 0));
  EXPECT_EQ(Call([&] { return CPCoreGetProvParam(hProv, PP_USE_HARDWARE_RNG, rgb, &cb, 0); }).dwError,
            Err(E_INVALIDARG));
  EXPECT_EQ(Call([&] { return CPCoreGetProvParam(hProv, PP_SMARTCARD_READER, rgb, &cb, 0); }).dwError,
            Err(E_INVALIDARG));
  // No descriptor that grants everyone everything.
  EXPECT_EQ(Call([&] { return CPCoreGetProvParam(hProv, PP_KEYSET_SEC_DESCR, rgb, &cb, 0); }).dwError,
            Err(NTE_NOT_SUPPORTED));
  EXPECT_EQ(Call([&] { return CPCoreGetProvParam(hProv, 7, rgb, &cb, 0); }).dwError, Err(NTE_NOT_SUPPORTED));
  // 0x80070032 is the HRESULT form of the Win32 code ERROR_NOT_SUPPORTED (50). Setting an unknown
  // parameter therefore gives a different code from reading one, and the two must not be merged.
  EXPECT_EQ(Call([&] { return CPCoreSetProvParam(hProv, 7, rgb, 0); }).dwError, 0x80070032u);
}

TEST_F(CProviderParams, ClientWindowMustBeAWindow) {
  const HCRYPTPROV hProv = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
  // STATIC is a class that Windows registers itself, so the test gets a real window without
  // registering one.
  HWND hWnd = CreateWindowExW(0, L"STATIC", L"client", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(hWnd, nullptr);
  // The parameter's data is the address of a variable that holds the window handle, not the handle
  // itself.
  EXPECT_TRUE(CPCoreSetProvParam(hProv, PP_CLIENT_HWND, reinterpret_cast<const BYTE*>(&hWnd), 0));
  EXPECT_EQ(reinterpret_cast<CKeyContainer*>(hProv)->GetClientWindow(), hWnd);
  // The variable keeps its value when the window is gone, so the second call passes a handle that
  // was valid a moment ago. It must fail with 0x80070578, the HRESULT form of
  // ERROR_INVALID_WINDOW_HANDLE (1400).
  DestroyWindow(hWnd);
  EXPECT_EQ(Call([&] { return CPCoreSetProvParam(hProv, PP_CLIENT_HWND, reinterpret_cast<const BYTE*>(&hWnd), 0); })
                .dwError,
            0x80070578u);
}

TEST_F(CProviderParams, HandedInPinIsCachedOnlyWhenTheTokenAcceptsIt) {
  const auto& token = AddToken();
  const HCRYPTPROV hProv = Acquire(DevicePrefixed(token.strDevicePath).c_str(), CRYPT_DEFAULT_CONTAINER_OPTIONAL);
  ASSERT_NE(hProv, 0u);
  CDeviceHandle* pDevice = reinterpret_cast<CKeyContainer*>(hProv)->GetDeviceHandle();
  ASSERT_NE(pDevice, nullptr);
  const auto pin = [&](const char* psz, DWORD dwParam = PP_KEYEXCHANGE_PIN, DWORD dwFlags = 0) {
    return Call([&] { return CPCoreSetProvParam(hProv, dwParam, reinterpret_cast<const BYTE*>(psz), dwFlags); });
  };
  // Reads the counter from the simulated token and not from the provider, so it shows how many
  // tries the token really counted.
  const auto triesLeft = [&] { return s_pServer->GetTokenStatus(token.dwIndex)->pins[zimo::sim::kSimPinUser].byTriesLeft; };

  const BYTE byBefore = triesLeft();
  const SCall wrong = pin("000000");
  EXPECT_FALSE(wrong.bOk);
  // Exactly one try is spent: the PIN is presented to the token once, when it is handed in, and is
  // not kept after the refusal.
  EXPECT_EQ(triesLeft(), byBefore - 1);
  EXPECT_FALSE(pDevice->HasCachedPIN());
  // Nothing is replayed: an operation that needs the PIN asks for it (and,
  // silent, fails) without another try burnt.
  EXPECT_EQ(Acquire("needs-pin", CRYPT_NEWKEYSET | CRYPT_SILENT), 0u);
  EXPECT_EQ(triesLeft(), byBefore - 1);

  // The signature PIN and the key exchange PIN both lead to the token's one user PIN, and an
  // accepted PIN puts its counter back to the maximum.
  EXPECT_TRUE(pin(kUserPin, PP_SIGNATURE_PIN).bOk);
  EXPECT_TRUE(pDevice->HasCachedPIN());
  EXPECT_EQ(triesLeft(), s_pServer->GetTokenStatus(token.dwIndex)->pins[zimo::sim::kSimPinUser].byMaxTries);
  // The same silent request failed above. It succeeds now only because the accepted PIN is in the
  // cache.
  EXPECT_NE(Acquire("needs-pin", CRYPT_NEWKEYSET | CRYPT_SILENT), 0u);

  EXPECT_EQ(pin("01234567890123456789012345678901").dwError, 0x80070566u);  // 32 bytes
  // With the policy off, even the right PIN is refused, and no value of the flags gets round that.
  // The policy is global and is therefore switched back on below.
  GlobalConfiguration.pinPolicy.dwAllowHandedInPin = 0;
  EXPECT_EQ(pin(kUserPin).dwError, Err(NTE_NOT_SUPPORTED));
  EXPECT_EQ(pin(kUserPin, PP_KEYEXCHANGE_PIN, 0xFFFFFFFF).dwError, Err(NTE_NOT_SUPPORTED));
  GlobalConfiguration.pinPolicy.dwAllowHandedInPin = 1;

  // Forgetting the PIN: only here, or in every process's CSP windows too.
  m_pNotices->Clear();
  // This parameter carries no value, but its data pointer must not be null, so an empty string is
  // passed. Flag 0 drops the cached PIN quietly; flag 1 in the next call also sends the notice
  // with the token's serial number.
  EXPECT_TRUE(CPCoreSetProvParam(hProv, CSP_PP_CLEAN_PIN, reinterpret_cast<const BYTE*>(""), 0));
  EXPECT_FALSE(pDevice->HasCachedPIN());
  EXPECT_TRUE(m_pNotices->Csp().empty());
  EXPECT_TRUE(CPCoreSetProvParam(hProv, CSP_PP_CLEAN_PIN, reinterpret_cast<const BYTE*>(""), 1));
  EXPECT_EQ(m_pNotices->Csp(), (std::vector<std::string>{std::string("74A ") + pDevice->GetSerialNumber()}));
  EXPECT_TRUE(m_pNotices->Manager().empty());
  EXPECT_FALSE(TraceContains(kUserPin)) << "a PIN reached the trace";
}

// Parameter 82 takes the bytes up to the first NUL. Each row sets a value
// over a fallback PIN already set and reads what is kept after it: a value
// refused leaves the earlier PIN, one taken replaces it ("" clears it).
TEST_F(CProviderParams, FallbackPinTakesANulEndedByteTextOfAPinsLength) {
  const HCRYPTPROV hProv = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
  // Gives the raw bytes of a text with its terminator, for either character width. In UTF-16
  // "804917" begins 38 00, so reading up to the first NUL finds one byte, which is below the
  // shortest length of four, and the value is refused.
  const auto bytes = [](const auto& text) {
    const auto* pb = reinterpret_cast<const BYTE*>(text.c_str());
    return std::vector<BYTE>(pb, pb + (text.size() + 1) * sizeof(text[0]));
  };
  // Differs from every value in the table, so what is kept afterwards shows whether the earlier
  // PIN was left alone or replaced.
  constexpr char kEarlier[] = "135790";
  struct SRow {
    const char* pszWhat;
    std::vector<BYTE> value;
    DWORD dwError;  // 0: taken
    std::string strKept;
  };
  const std::vector<SRow> rows = {
      {"ANSI text", bytes(std::string("804917")), 0, "804917"},
      {"UTF-16 text", bytes(std::wstring(L"804917")), Err(E_INVALIDARG), kEarlier},
      {"UTF-16 text of one character", bytes(std::wstring(L"8")), Err(E_INVALIDARG), kEarlier},
      {"one byte", bytes(std::string("8")), Err(E_INVALIDARG), kEarlier},
      {"three bytes", bytes(std::string("804")), Err(E_INVALIDARG), kEarlier},
      {"four bytes, the shortest PIN", bytes(std::string("8049")), 0, "8049"},
      {"31 bytes", bytes(std::string(31, '7')), 0, std::string(31, '7')},
      {"32 bytes", bytes(std::string(32, '7')), Err(E_INVALIDARG), kEarlier},
      {"empty text: cleared", bytes(std::string()), 0, ""},
      {"empty UTF-16 text: cleared", bytes(std::wstring()), 0, ""},
  };
  for (const SRow& row : rows) {
    // Set again for every row, because a row that was taken or cleared has changed the PIN that
    // the next row would start from.
    ASSERT_TRUE(CPCoreSetProvParam(hProv, CSP_PP_DEFAULT_DEVICE_PIN, reinterpret_cast<const BYTE*>(kEarlier), 0));
    const DWORD dwError =
        Call([&] { return CPCoreSetProvParam(hProv, CSP_PP_DEFAULT_DEVICE_PIN, row.value.data(), 0); }).dwError;
    char szKept[CSP_DEFAULT_DEVICE_PIN_CHARS] = {};
    DWORD cchKept = 0;
    AcquireDefaultDevicePIN(szKept, sizeof(szKept), &cchKept);
    EXPECT_EQ(dwError, row.dwError) << row.pszWhat;
    EXPECT_EQ(std::string(szKept, cchKept), row.strKept) << row.pszWhat;
    EXPECT_EQ(HasDefaultDevicePIN(), !row.strKept.empty()) << row.pszWhat;
  }
  // The fallback PIN is not tied to a context, as these calls take no handle. Left in place, it
  // could serve tokens in later tests.
  ClearDefaultDevicePIN();
}

TEST_F(CProviderParams, PinStateFollowsTheTokenAndTheFallbackPinOnlyServesADefaultPin) {
  const auto& token = AddToken();
  const HCRYPTPROV hProv = Acquire(DevicePrefixed(token.strDevicePath).c_str(), CRYPT_DEFAULT_CONTAINER_OPTIONAL);
  ASSERT_NE(hProv, 0u);
  const auto state = [&](DWORD dwParam) {
    // Starts at a value that neither state can have, so a call that reports success without
    // writing is not read as 0 or 1.
    DWORD dwValue = 0xFF;
    DWORD cb = sizeof(dwValue);
    EXPECT_TRUE(CPCoreGetProvParam(hProv, dwParam, reinterpret_cast<BYTE*>(&dwValue), &cb, 0));
    return dwValue;
  };
  EXPECT_EQ(state(CSP_PP_USER_PIN_DEFAULT), 1u);
  EXPECT_EQ(state(CSP_PP_USER_PIN_LOCKED), 0u);

  zimo::sim::SSimPinSetting changed;
  changed.strPin = kChangedPin;
  changed.byDefault = 0;
  ASSERT_TRUE(s_pServer->SetPin(token.dwIndex, changed));
  // The same context answered 1 a moment ago. The state must come from the token at each request
  // and cannot be remembered from the acquisition.
  EXPECT_EQ(state(CSP_PP_USER_PIN_DEFAULT), 0u);
  // The fallback PIN (the factory PIN) is not offered to a token whose PIN
  // was changed: no try is spent on it.
  ASSERT_EQ(SetDefaultDevicePIN(kUserPin), S_OK);
  const BYTE byTries = s_pServer->GetTokenStatus(token.dwIndex)->pins[zimo::sim::kSimPinUser].byTriesLeft;
  // The container is not made, because the fallback PIN is withheld and a silent context may not
  // ask for another. The unchanged counter below shows that the token was never tried.
  EXPECT_EQ(Acquire("fallback", CRYPT_NEWKEYSET | CRYPT_SILENT), 0u);
  EXPECT_EQ(s_pServer->GetTokenStatus(token.dwIndex)->pins[zimo::sim::kSimPinUser].byTriesLeft, byTries);

  zimo::sim::SSimPinSetting blocked;
  blocked.byTriesLeft = 0;
  ASSERT_TRUE(s_pServer->SetPin(token.dwIndex, blocked));
  EXPECT_EQ(state(CSP_PP_USER_PIN_LOCKED), 1u);
}

TEST_F(CProviderParams, RandomComesFromTheTokenIn16ByteRequests) {
  const auto& token = AddToken();
  const HCRYPTPROV hProv = Acquire(DevicePrefixed(token.strDevicePath).c_str(), CRYPT_DEFAULT_CONTAINER_OPTIONAL);
  ASSERT_NE(hProv, 0u);
  // Marks the place in the token's command log before the call, so that the commands the
  // acquisition sent are not counted.
  const std::uint32_t dwSeq = NextSeq(token);
  BYTE rgb[40] = {};
  ASSERT_TRUE(CPCoreGenRandom(hProv, sizeof(rgb), rgb));
  const auto log = CommandsSince(token, dwSeq);
  const auto nRandom = std::count_if(log.begin(), log.end(), [](const auto& r) { return r.byIns == 0x50; });
  // 40 bytes at 16 per request take three requests: 16, 16, and a last one of which only 8 bytes
  // are needed.
  EXPECT_EQ(nRandom, 3);
  for (const auto& r : log) {
    if (r.byIns == 0x50) {
      // The last request also asks for the full 16 bytes and not for the remaining 8.
      EXPECT_EQ(r.wLe, 16u);
    }
  }
}

// ---------------------------------------------------------------- the export frame

TEST_F(CProviderParams, FrameTracesEntryAndExitAndKeepsTheCoresLastError) {
  const HCRYPTPROV hProv = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
  // Drops the lines that the acquisition traced, so the exact list at the end holds only the two
  // framed calls.
  m_trace.Clear();
  BYTE rgb[8] = {};
  // A leftover value that neither call should report. The codes read after each call must be the
  // core's own, and they must survive the exit lines that the frame traces after the core has
  // returned.
  SetLastError(0x55);
  EXPECT_FALSE(CSPExportFrame(L"CPGenRandom", false, CPCoreGenRandom, CPCoreGenRandomRequest, hProv, static_cast<DWORD>(0), rgb));
  EXPECT_EQ(GetLastError(), kInvalidParameter);
  DWORD cb = 31;
  EXPECT_FALSE(CSPExportFrame(L"CPGetProvParam", false, CPCoreGetProvParam, CPCoreGetProvParamRequest, hProv, static_cast<DWORD>(PP_ENUMALGS),
                              rgb, &cb, static_cast<DWORD>(CRYPT_FIRST)));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  std::vector<std::wstring> frameLines;
  for (const auto& record : m_trace.Records()) {
    // Records without arguments have no text to search.
    if (record.args.empty()) continue;
    const std::wstring text = record.Text(0);
    if (text.find(L">>> CP") != std::wstring::npos || text.find(L"<<< CP") != std::wstring::npos) {
      // Cuts off the beginning of the line up to and including "U] ", so that only the arrows and
      // the function name are compared.
      frameLines.push_back(text.substr(text.find(L"U] ") + 3));
    }
  }
  const std::vector<std::wstring> expected = {L">>> CPGenRandom",        L">>> CPCoreGenRandom",
                                              L"<<< CPCoreGenRandom",    L"<<< CPGenRandom",
                                              L">>> CPGetProvParam",     L">>> CPCoreGetProvParam",
                                              L"<<< CPCoreGetProvParam", L"<<< CPGetProvParam"};
  // The core's two lines lie inside the frame's two. Both calls fail, so this also shows that exit
  // lines are written on the failure path.
  EXPECT_EQ(frameLines, expected);
}

// ---------------------------------------------------------------- bad input

TEST_F(CProviderParams, BadInputIsRefusedWithItsCode) {
  const HCRYPTPROV hEphemeral = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
  HCRYPTPROV hReleased = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
  // The handle keeps its old value after the release, and the "released" rows below pass it to
  // each entry point in turn.
  ASSERT_TRUE(CPCoreReleaseContext(hReleased, 0));
  HCRYPTPROV hOut = 0;
  BYTE rgb[32] = {};
  DWORD cb = sizeof(rgb);
  // The lengths lie around the 39 bytes that the token keeps: 39 is looked up as given, while 40,
  // 41 and 260 are first shortened to tail and digest. No such container exists, so every length
  // ends in the same error, and none is refused merely for being long.
  const std::string str39(39, 'n'), str40(40, 'n'), str41(41, 'n'), str260(260, 'n');
  // An option list whose final empty string never comes within the bound.
  std::string strUnended = std::string("ctr") + '\0' + "SN:X" + '\0';
  // The closing empty string must be found within CSP_ACQUIRE_OPTION_LIST_MAX. This run of
  // characters is longer than that, so the search has to give up at the bound.
  strUnended += std::string(CSP_ACQUIRE_OPTION_LIST_MAX + 16, 'y');
  // The functions capture by reference and run only in the loop below, so they see hOut and cb as
  // reset for their own row.
  struct SCase {
    const char* pszWhat;
    std::function<BOOL()> fn;
    DWORD dwError;
  } cases[] = {
      {"null phProv", [&] { return CPCoreAcquireContext(nullptr, nullptr, CRYPT_VERIFYCONTEXT, m_vtable.get()); },
       kInvalidParameter},
      {"null vtable", [&] { return CPCoreAcquireContext(&hOut, nullptr, CRYPT_VERIFYCONTEXT, nullptr); },
       kInvalidParameter},
      {"options without final NUL",
       [&] { return CPCoreAcquireContext(&hOut, strUnended.c_str(), CRYPT_NEWKEYSET | CSP_ACQUIRE_OPTIONS, m_vtable.get()); },
       kInvalidParameter},
      {"39-byte name", [&] { return CPCoreAcquireContext(&hOut, str39.c_str(), 0, m_vtable.get()); },
       Err(NTE_BAD_KEYSET)},
      {"40-byte name", [&] { return CPCoreAcquireContext(&hOut, str40.c_str(), 0, m_vtable.get()); },
       Err(NTE_BAD_KEYSET)},
      {"41-byte name", [&] { return CPCoreAcquireContext(&hOut, str41.c_str(), 0, m_vtable.get()); },
       Err(NTE_BAD_KEYSET)},
      // Looked up by the bytes a new container would keep, like any name.
      {"260-byte name", [&] { return CPCoreAcquireContext(&hOut, str260.c_str(), 0, m_vtable.get()); },
       Err(NTE_BAD_KEYSET)},
      {"release null", [&] { return CPCoreReleaseContext(0, 0); }, kInvalidParameter},
      {"release released", [&] { return CPCoreReleaseContext(hReleased, 0); }, kInvalidParameter},
      {"release foreign", [&] { return CPCoreReleaseContext(reinterpret_cast<HCRYPTPROV>(rgb), 0); },
       kInvalidParameter},
      {"get null length", [&] { return CPCoreGetProvParam(hEphemeral, PP_NAME, rgb, nullptr, 0); }, kInvalidParameter},
      {"get released", [&] { return CPCoreGetProvParam(hReleased, PP_NAME, rgb, &cb, 0); }, kInvalidParameter},
      {"set null data", [&] { return CPCoreSetProvParam(hEphemeral, CSP_PP_CLEAN_PIN, nullptr, 0); },
       kInvalidParameter},
      {"set released", [&] { return CPCoreSetProvParam(hReleased, CSP_PP_CLEAN_PIN, rgb, 0); }, kInvalidParameter},
      {"random zero", [&] { return CPCoreGenRandom(hEphemeral, 0, rgb); }, kInvalidParameter},
      {"random null", [&] { return CPCoreGenRandom(hEphemeral, 16, nullptr); }, kInvalidParameter},
      {"random released", [&] { return CPCoreGenRandom(hReleased, 16, rgb); }, kInvalidParameter},
      {"key op released", [&] { return CPCoreGenKey(hReleased, CALG_RC4, 0, nullptr); }, kInvalidParameter},
      {"ephemeral unknown param", [&] { return CPCoreGetProvParam(hEphemeral, 12345, rgb, &cb, 0); },
       Err(E_INVALIDARG)},
      {"set PIN without token", [&] { return CPCoreSetProvParam(hEphemeral, PP_KEYEXCHANGE_PIN, rgb, 0); },
       Err(NTE_BAD_DATA)},
      {"clean PIN without token", [&] { return CPCoreSetProvParam(hEphemeral, CSP_PP_CLEAN_PIN, rgb, 0); },
       Err(NTE_BAD_DATA)},
  };
  for (const auto& c : cases) {
    hOut = 0;
    cb = sizeof(rgb);
    const SCall call = Call(c.fn);
    EXPECT_FALSE(call.bOk) << c.pszWhat;
    EXPECT_EQ(call.dwError, c.dwError) << c.pszWhat;
    // None of the refused calls may leave a handle behind; hOut was set to 0 just before the call
    // for this check.
    EXPECT_EQ(hOut, 0u) << c.pszWhat;
  }
  // An empty name asks for no container: an ephemeral context.
  EXPECT_NE(Acquire("", 0), 0u);
}

// A token's status word never reaches a CryptoAPI caller: each is answered
// with the provider code for its condition; other codes pass unchanged.
TEST(CProviderResults, TokenStatusWordsReachCallersAsProviderCodes) {
  // Status words arrive as 0x8000 in the upper half and the word in the lower: 0x63C3, a wrong PIN
  // with three tries left, is 0x800063C3. E_UNEXPECTED (0x8000FFFF) has the same upper half and
  // still passes unchanged. 0x800700EA and 0x80070103 come out as the bare Win32 codes 234 and
  // 259, which callers of enumerations and size requests compare with.
  const struct {
    DWORD dwResult;
    DWORD dwLastError;
  } rows[] = {
      {0x800063C3u, Err(SCARD_W_WRONG_CHV)},
      {0x80006700u, Err(NTE_BAD_LEN)},
      {0x80006982u, Err(SCARD_W_CARD_NOT_AUTHENTICATED)},
      {0x80006983u, Err(SCARD_W_CHV_BLOCKED)},
      {0x80006985u, Err(SCARD_W_SECURITY_VIOLATION)},
      {0x80006A80u, Err(NTE_BAD_DATA)},
      {0x80006A82u, Err(NTE_BAD_KEYSET)},
      {0x80006A84u, Err(NTE_TOKEN_KEYSET_STORAGE_FULL)},
      {0x80006A88u, Err(NTE_BAD_KEYSET)},
      {0x80006A89u, Err(NTE_EXISTS)},
      {0x80006D00u, Err(NTE_NOT_SUPPORTED)},
      {0x8000F001u, Err(NTE_BAD_DATA)},
      {0x8000F322u, Err(SCARD_W_CANCELLED_BY_USER)},
      {0x8000F526u, Err(SCARD_E_COMM_DATA_LOST)},
      {0x8000F527u, Err(SCARD_W_WRONG_CHV)},
      // Unlisted status words, in each of the token's ranges.
      {0x80006F00u, Err(NTE_FAIL)},
      {0x80009001u, Err(NTE_FAIL)},
      {0x8000F999u, Err(NTE_FAIL)},
      // Not status words: unchanged.
      {0x8000FFFFu, Err(E_UNEXPECTED)},
      {0x80004005u, Err(E_FAIL)},
      {0x80090016u, Err(NTE_BAD_KEYSET)},
      {0x8010000Cu, Err(SCARD_E_NO_SMARTCARD)},
      {0x800700EAu, ERROR_MORE_DATA},
      {0x80070103u, ERROR_NO_MORE_ITEMS},
      {0x57u, kInvalidParameter},
  };
  for (const auto& row : rows) {
    // The inputs are written as unsigned literals and cast here, since HRESULT is signed. A
    // failing row is printed in hex so that it can be found in the table.
    EXPECT_EQ(CSPCoreLastError(static_cast<HRESULT>(row.dwResult)), row.dwLastError)
        << std::hex << "0x" << row.dwResult;
  }
}

}  // namespace
}  // namespace zimo::test
