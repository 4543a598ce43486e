// bench_p11_find_objects [containers 1-5] [repetitions]: what one PKCS#11
// object search costs the token, through VemoPKCS11.dll as an application
// loads it, on a token whose containers (5 by default, the most the module
// lists) were made by another program: the token commands from
// C_FindObjectsInit to C_FindObjectsFinal, by instruction, from the
// simulated token's own log, and the time per search as the median of the
// repetitions (5 by default) with the fastest and slowest beside it. Run it
// under Wine from the build's bin folder.
#include <zimo/ZiMiddleware.h>
#include <zimo/pkcs11/P11Types.h>
#include <zimo/sim/SimTokenServer.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Builds the token's key pairs through the flat API, closes that handle, then loads the module and
// runs a fixed set of search templates in one logged-in session. Around each template's timed runs
// it reads the simulator's command log twice, so the commands are counted outside the timed part.
// The order matters: the pairs must be on the token before the searches, and each log start is
// taken just before its template's first run.
constexpr char kUserPin[] = "804917";
constexpr int kMaxContainers = 5;
// Searches in one timed sample, so each time is already a mean of 20.
constexpr int kRounds = 20;

// The attributes hold bare pointers to main's locals, so copying a template copies the pointers
// and not the values; those locals must outlive the searches.
struct SSearch {
  const char* pszName;
  std::vector<CK_ATTRIBUTE> tmpl;
};

}  // namespace

int main(int argc, char** argv) {
  const int nContainers = argc > 1 ? std::atoi(argv[1]) : kMaxContainers;
  const int nRepetitions = argc > 2 ? std::atoi(argv[2]) : 5;
  // atoi gives 0 for text that is no number, which the lower bounds refuse.
  if (nContainers < 1 || nContainers > kMaxContainers || nRepetitions < 1 || nRepetitions > 100) {
    std::printf("usage: bench_p11_find_objects [containers 1-%d] [repetitions 1-100]\n", kMaxContainers);
    return 2;
  }
  zimo::sim::CSimTokenServer server;
  if (!server.Start()) {
    std::printf("the simulated-token server did not start\n");
    return 1;
  }
  zimo::sim::SSimTokenIdentity identity;
  identity.byAlgFamily = ZI_ALG_SM4;
  identity.strSerial = "P11BENCH0001";
  const auto token = server.AddToken(identity);
  if (!token) return 1;
  IDeviceOperator* pDevice = nullptr;
  if (OpenDevice(2, token->strDevicePath.c_str(), 0, &pDevice) != S_OK ||
      VerifyPIN(pDevice, 1, kUserPin, sizeof(kUserPin) - 1) != S_OK) {
    std::printf("the token did not open\n");
    return 1;
  }
  for (int i = 0; i < nContainers; ++i) {
    const std::string strName = "C" + std::to_string(i);
    CreateContainer(pDevice, strName.c_str());
    CAsymKeyObject* pKey = nullptr;
    if (GenerateKeyPair(pDevice, strName.c_str(), ZI_KEY_SIGNATURE, ZI_ALG_SM2, &pKey) == S_OK) ReleaseKey(&pKey);
  }
  ResetSecurity(pDevice);
  CloseDevice(&pDevice);

  HMODULE hModule = LoadLibraryW(L"VemoPKCS11.dll");
  CK_FUNCTION_LIST* p = nullptr;
  const auto pfn = hModule == nullptr ? nullptr
                                      : reinterpret_cast<CK_C_GetFunctionList>(
                                            reinterpret_cast<void*>(GetProcAddress(hModule, "C_GetFunctionList")));
  if (pfn == nullptr || pfn(&p) != CKR_OK || p->C_Initialize(nullptr) != CKR_OK) {
    std::printf("VemoPKCS11.dll did not load\n");
    return 1;
  }
  CK_SLOT_ID slot = 0;
  // Room for one slot on the way in, the number of slots on the way out; the benchmark goes on
  // only with exactly one token.
  CK_ULONG ulSlots = 1;
  CK_SESSION_HANDLE h = 0;
  // The login comes before the searches because PKCS#11 shows private objects only to a logged-in
  // user.
  if (p->C_GetSlotList(CK_TRUE, &slot, &ulSlots) != CKR_OK || ulSlots != 1 ||
      p->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h) != CKR_OK ||
      p->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin)),
                 sizeof(kUserPin) - 1) != CKR_OK) {
    std::printf("no session\n");
    return 1;
  }

  CK_OBJECT_CLASS ulPublic = CKO_PUBLIC_KEY;
  CK_OBJECT_CLASS ulPrivate = CKO_PRIVATE_KEY;
  // The last container made, so every container count has them.
  std::string strId = "C" + std::to_string(nContainers - 1) + "#1";
  std::string strLabel = "C" + std::to_string(nContainers - 1);
  // Neither string may change from here on, or the templates would point at stale memory. With 5
  // containers they read "C4#1" and "C4".
  char* szId = strId.data();
  char* szLabel = strLabel.data();
  const SSearch kSearches[] = {
      {"every object (empty template)", {}},
      {"public keys (CKA_CLASS)", {{CKA_CLASS, &ulPublic, sizeof(ulPublic)}}},
      {"private key by CKA_CLASS and CKA_ID", {{CKA_CLASS, &ulPrivate, sizeof(ulPrivate)}, {CKA_ID, szId, static_cast<CK_ULONG>(strId.size())}}},
      {"CKA_ID alone", {{CKA_ID, szId, static_cast<CK_ULONG>(strId.size())}}},
      {"CKA_LABEL alone", {{CKA_LABEL, szLabel, static_cast<CK_ULONG>(strLabel.size())}}},
  };
  std::printf("C_FindObjects over a token with %d containers (SM2 signature pairs), %d repetitions of %d searches\n",
              nContainers, nRepetitions, kRounds);
  std::printf("%-40s %6s %10s %9s %17s  %s\n", "search", "found", "cmds/srch", "ms/srch", "(fastest-slowest)",
              "commands by INS per search");
  for (const SSearch& search : kSearches) {
    const auto before = server.GetCommandLog(token->dwIndex);
    // First sequence number after the existing records: a last record of 41 gives 42, which leaves
    // the set-up and the earlier templates out of the count.
    const std::uint32_t dwFirst = before && !before->empty() ? before->back().dwSeq + 1 : 0;
    CK_ULONG ulFound = 0;
    std::vector<double> ms;
    for (int nRep = 0; nRep < nRepetitions; ++nRep) {
      const auto t0 = std::chrono::steady_clock::now();
      for (int r = 0; r < kRounds; ++r) {
        // The module takes a non-const template, so each search gets its own copy.
        std::vector<CK_ATTRIBUTE> tmpl = search.tmpl;
        p->C_FindObjectsInit(h, tmpl.empty() ? nullptr : tmpl.data(), static_cast<CK_ULONG>(tmpl.size()));
        CK_OBJECT_HANDLE objects[64];
        CK_ULONG ulGot = 0;
        // Reset for each search, so the table shows what one search found and not the sum of the
        // rounds.
        ulFound = 0;
        while (p->C_FindObjects(h, objects, 64, &ulGot) == CKR_OK && ulGot != 0) ulFound += ulGot;
        // Ends the search; a session still in one would refuse the next C_FindObjectsInit.
        p->C_FindObjectsFinal(h);
      }
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() /
                   kRounds);
    }
    // Sorted for the median and both extremes; an even count takes the upper middle, index 2 of 4.
    std::sort(ms.begin(), ms.end());
    const int nSearches = kRounds * nRepetitions;
    const auto log = server.GetCommandLog(token->dwIndex, dwFirst);
    std::map<int, std::size_t> byIns;
    std::size_t nCommands = 0;
    if (log) {
      for (const auto& record : *log) {
        ++byIns[record.byIns];
        ++nCommands;
      }
    }
    std::string strIns;
    for (const auto& [nIns, n] : byIns) {
      char sz[32];
      // With 5 repetitions there are 100 searches, so 200 commands of INS A4 print as "A4:2.0".
      std::snprintf(sz, sizeof(sz), "%02X:%.1f ", nIns, static_cast<double>(n) / nSearches);
      strIns += sz;
    }
    std::printf("%-40s %6lu %10.1f %9.2f  (%6.2f-%6.2f)  %s\n", search.pszName, static_cast<unsigned long>(ulFound),
                static_cast<double>(nCommands) / nSearches, ms[ms.size() / 2], ms.front(), ms.back(),
                strIns.c_str());
  }
  // Must precede FreeLibrary, as p points into the module.
  p->C_Finalize(nullptr);
  FreeLibrary(hModule);
  return 0;
}
