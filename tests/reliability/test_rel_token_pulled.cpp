// A token pulled at every command of an operation: the simulated token
// answers k - 1 commands of it and leaves the bus on the k-th, for k = 1 to
// the number of commands the operation sends. Each time the caller gets a
// clean error (never success, never a crash), the handle it held answers
// errors instead of reaching another token, and once the token is back it
// opens, its data are whole (the old state or the new, nothing between) and
// the next operation succeeds. One row per operation and door.
#include <gtest/gtest.h>
#include <windows.h>
#include <dbt.h>
#include <zimo/pkcs11/P11Types.h>
#include <zimo/sim/SimTokenServer.h>
#include <zimo/test/OsslOracle.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "CspDoor.h"
#include "FlatDoor.h"
#include "P11Door.h"
#include "ReliabilityBed.h"

namespace zimo::test {
namespace {

using zimo::sim::CSimTokenServer;

constexpr char kKeep[] = "pulled-keep";
constexpr char kFresh[] = "pulled-new";

// ---------------------------------------------------------------- flat API

struct SFlatBed {
  CSimTokenServer* pServer = nullptr;
  std::uint32_t dwIndex = 0;
  std::string strPath;
};

// A command on the token's log file (the device library's record of a
// write): file commands name the file in their data's bytes 2 and 3.
bool IsLogRecordCommand(const zimo::sim::SSimCommandRecord& r) {
  constexpr BYTE kLogFileHigh = 0xA0;
  return (r.byIns == 0x34 || r.byIns == 0x36 || r.byIns == 0x38 || r.byIns == 0x3A) && r.rgbData.size() >= 4 &&
         r.rgbData[2] == kLogFileHigh && r.rgbData[3] == 0x00;
}

struct SFlatRow {
  const char* pszName;
  // Run once on the token's first opening, PIN verified.
  std::function<HRESULT(IDeviceOperator*)> fnPrepare;
  // The operation pulled at each of its commands, PIN verified.
  std::function<HRESULT(IDeviceOperator*)> fnOperation;
  // After the token is back (opened, PIN not verified): the data are whole,
  // the next operation succeeds, and the state before the operation is back.
  std::function<void(const SFlatBed&, IDeviceOperator*)> fnCheck;
};

HRESULT PrepareKeyPair(IDeviceOperator* pDev) { return FlatMakeSm2Container(pDev, kKeep); }

// The container with its key pair is listed and signs.
void ExpectKeepWhole(IDeviceOperator* pDev) {
  HRESULT hr = ZI_ERR_OK;
  const auto list = FlatContainers(pDev, &hr);
  ASSERT_EQ(hr, ZI_ERR_OK) << "the container list does not read";
  EXPECT_TRUE(Listed(list, kKeep));
  Bytes signature;
  ASSERT_EQ(FlatSignOnce(pDev, kKeep, &signature), ZI_ERR_OK);
  EXPECT_TRUE(FlatSignatureVerifies(FlatSm2Point(pDev, kKeep), signature));
}

const std::vector<SFlatRow>& FlatRows() {
  static const std::vector<SFlatRow> rows = {
      {"signature", PrepareKeyPair, [](IDeviceOperator* pDev) { return FlatSignOnce(pDev, kKeep, nullptr); },
       [](const SFlatBed&, IDeviceOperator* pDev) {
         ASSERT_EQ(FlatVerify(pDev), ZI_ERR_OK);
         ExpectKeepWhole(pDev);
       }},
      {"certificate write",
       [](IDeviceOperator* pDev) {
         HRESULT hr = PrepareKeyPair(pDev);
         const Bytes old = FlatCertBytes(1);
         if (hr == ZI_ERR_OK) hr = ImportCert(pDev, kKeep, ZI_KEY_SIGNATURE, old.data(), static_cast<unsigned>(old.size()));
         return hr;
       },
       [](IDeviceOperator* pDev) {
         const Bytes cert = FlatCertBytes(2);
         return ImportCert(pDev, kKeep, ZI_KEY_SIGNATURE, cert.data(), static_cast<unsigned>(cert.size()));
       },
       [](const SFlatBed&, IDeviceOperator* pDev) {
         ASSERT_EQ(FlatVerify(pDev), ZI_ERR_OK);
         ExpectKeepWhole(pDev);
         HRESULT hr = ZI_ERR_OK;
         const Bytes cert = FlatReadCert(pDev, kKeep, &hr);
         EXPECT_TRUE(cert == FlatCertBytes(1) || cert == FlatCertBytes(2))
             << "a certificate of " << cert.size() << " bytes, " << Hex(static_cast<unsigned long>(hr));
         const Bytes old = FlatCertBytes(1);
         EXPECT_EQ(ImportCert(pDev, kKeep, ZI_KEY_SIGNATURE, old.data(), static_cast<unsigned>(old.size())), ZI_ERR_OK);
       }},
      {"container creation", PrepareKeyPair, [](IDeviceOperator* pDev) { return CreateContainer(pDev, kFresh); },
       [](const SFlatBed&, IDeviceOperator* pDev) {
         ASSERT_EQ(FlatVerify(pDev), ZI_ERR_OK);
         HRESULT hr = ZI_ERR_OK;
         const auto list = FlatContainers(pDev, &hr);
         ASSERT_EQ(hr, ZI_ERR_OK) << "the container list does not read";
         // Listed, it is a whole container: a key pair goes into it.
         if (!Listed(list, kFresh)) {
           EXPECT_EQ(CreateContainer(pDev, kFresh), ZI_ERR_OK);
         }
         CAsymKeyObject* pKey = nullptr;
         EXPECT_EQ(GenerateKeyPair(pDev, kFresh, ZI_KEY_SIGNATURE, ZI_ALG_SM2, &pKey), ZI_ERR_OK);
         if (pKey != nullptr) ReleaseKey(&pKey);
         EXPECT_EQ(DeleteContainer(pDev, kFresh), ZI_ERR_OK);
         ExpectKeepWhole(pDev);
       }},
      {"PIN change", PrepareKeyPair,
       [](IDeviceOperator* pDev) {
         return ChangePIN(pDev, 1, kFlatPin, static_cast<BYTE>(std::strlen(kFlatPin)), kFlatNewPin,
                          static_cast<BYTE>(std::strlen(kFlatNewPin)));
       },
       [](const SFlatBed& bed, IDeviceOperator* pDev) {
         // The old PIN or the new one, whole: one of them opens the token.
         const HRESULT hrNew = FlatVerify(pDev, kFlatNewPin);
         if (hrNew != ZI_ERR_OK) {
           ASSERT_EQ(FlatVerify(pDev), ZI_ERR_OK) << "neither PIN opens the token";
         }
         ExpectKeepWhole(pDev);
         zimo::sim::SSimPinSetting pin;
         pin.strPin = kFlatPin;
         pin.byTriesLeft = 10;
         ASSERT_TRUE(bed.pServer->SetPin(bed.dwIndex, pin));
       }},
  };
  return rows;
}

class CTokenPulled : public CTokenServerTest {};

class CFlatPulled : public CTokenPulled, public ::testing::WithParamInterface<size_t> {};

TEST_P(CFlatPulled, AtEveryCommand) {
  {
    const SFlatRow& row = FlatRows()[GetParam()];
    SCOPED_TRACE(row.pszName);
    const auto entry = s_pServer->AddToken(ReliabilityIdentity(ZI_ALG_SM4, "PULL"));
    ASSERT_TRUE(entry.has_value());
    const SFlatBed bed{s_pServer.get(), entry->dwIndex, entry->strDevicePath};
    auto open = [&](IDeviceOperator** ppDev) { return FlatOpen(bed.strPath, ppDev); };

    IDeviceOperator* pDev = nullptr;
    ASSERT_EQ(open(&pDev), ZI_ERR_OK);
    ASSERT_EQ(FlatVerify(pDev), ZI_ERR_OK);
    ASSERT_EQ(row.fnPrepare(pDev), ZI_ERR_OK);
    // The dry run: how many commands the operation sends.
    const std::uint32_t dwFirst = NextSeq(bed.dwIndex);
    ASSERT_EQ(row.fnOperation(pDev), ZI_ERR_OK);
    const std::uint32_t nCommands = NextSeq(bed.dwIndex) - dwFirst;
    ASSERT_GT(nCommands, 0u);
    // The operation's own commands; the record the device library adds to
    // the token's log after a write is best effort, so the operation
    // succeeds when the token leaves during that record.
    const auto log = s_pServer->GetCommandLog(bed.dwIndex, dwFirst).value_or(std::vector<zimo::sim::SSimCommandRecord>{});
    std::uint32_t nOwn = nCommands;
    while (nOwn > 0 && nOwn <= log.size() && IsLogRecordCommand(log[nOwn - 1])) --nOwn;
    CloseDevice(&pDev);
    ASSERT_EQ(open(&pDev), ZI_ERR_OK);
    row.fnCheck(bed, pDev);
    CloseDevice(&pDev);
    std::printf("[ pulled ] flat API %s: %u commands (%u of them the log record)\n", row.pszName, nCommands,
                nCommands - nOwn);

    for (std::uint32_t k = 1; k <= nCommands && !HasFatalFailure(); ++k) {
      SCOPED_TRACE("pulled at command " + std::to_string(k) + " of " + std::to_string(nCommands));
      ASSERT_EQ(open(&pDev), ZI_ERR_OK);
      ASSERT_EQ(FlatVerify(pDev), ZI_ERR_OK);
      ASSERT_TRUE(s_pServer->RemoveOnCommand(bed.dwIndex, k));
      const HRESULT hr = row.fnOperation(pDev);
      if (k <= nOwn) {
        EXPECT_NE(hr, ZI_ERR_OK) << "the operation succeeded without its command " << k;
        EXPECT_TRUE(IsCleanFlatCode(hr)) << Hex(static_cast<unsigned long>(hr));
      } else {
        EXPECT_TRUE(hr == ZI_ERR_OK || IsCleanFlatCode(hr)) << Hex(static_cast<unsigned long>(hr));
      }
      // The handle answers errors now, whatever is plugged in later.
      char szSerial[64] = {};
      unsigned nSerial = sizeof(szSerial);
      EXPECT_NE(GetTokenSN(pDev, szSerial, &nSerial), ZI_ERR_OK);
      CloseDevice(&pDev);
      ASSERT_TRUE(s_pServer->InsertToken(bed.dwIndex));
      ASSERT_EQ(open(&pDev), ZI_ERR_OK) << "the token does not open again";
      row.fnCheck(bed, pDev);
      CloseDevice(&pDev);
    }
    s_pServer->RemoveToken(bed.dwIndex);
  }
}

std::string FlatRowName(const ::testing::TestParamInfo<size_t>& info) {
  static const char* const kNames[] = {"Signature", "CertificateWrite", "ContainerCreation", "PinChange"};
  return kNames[info.param];
}
INSTANTIATE_TEST_SUITE_P(Rows, CFlatPulled, ::testing::Range<size_t>(0, 4), FlatRowName);

// A signature whose first answer asks for a new channel key, as it does
// whenever another handle or process used the token since: the renewal is
// part of the signature, and a token pulled during it gives the same clean
// error as one pulled during the signature itself, never the token's
// request for a new key.
TEST_F(CTokenPulled, FlatSignatureThatRenewsTheSessionAtEveryCommand) {
  const auto entry = s_pServer->AddToken(ReliabilityIdentity(ZI_ALG_SM4, "RENEW"));
  ASSERT_TRUE(entry.has_value());
  const std::string strPath = entry->strDevicePath;
  IDeviceOperator* pDev = nullptr;
  ASSERT_EQ(FlatOpen(strPath, &pDev), ZI_ERR_OK);
  ASSERT_EQ(FlatVerify(pDev), ZI_ERR_OK);
  ASSERT_EQ(PrepareKeyPair(pDev), ZI_ERR_OK);
  CloseDevice(&pDev);
  // The token forgets its channel key after the hash is set up, so the
  // signature command is the first to meet it; nPullAt 0 pulls nothing.
  auto sign = [&](IDeviceOperator* pOpen, std::uint32_t nPullAt, std::uint32_t* pnCommands) {
    CAsymKeyObject* pKey = nullptr;
    CHashObject* pHash = nullptr;
    BYTE byAlg = 0;
    HRESULT hr = GetUserKey(pOpen, kKeep, ZI_KEY_SIGNATURE, &byAlg, &pKey);
    if (hr == ZI_ERR_OK) hr = HashInit(pOpen, 0, kKeep, ZI_ALG_SM3, &pHash);
    if (hr == ZI_ERR_OK) hr = HashUpdate(pHash, reinterpret_cast<const BYTE*>(kFlatMessage), sizeof(kFlatMessage) - 1);
    EXPECT_EQ(hr, ZI_ERR_OK) << "before the signature";
    EXPECT_TRUE(s_pServer->InvalidateSession(entry->dwIndex));
    if (nPullAt != 0) {
      EXPECT_TRUE(s_pServer->RemoveOnCommand(entry->dwIndex, nPullAt));
    }
    const std::uint32_t dwFirst = NextSeq(entry->dwIndex);
    BYTE rgb[64] = {};
    unsigned n = sizeof(rgb);
    if (hr == ZI_ERR_OK) hr = SignHashEx(pKey, pHash, rgb, &n, nullptr, nullptr);
    if (pnCommands != nullptr) *pnCommands = NextSeq(entry->dwIndex) - dwFirst;
    if (pHash != nullptr) ReleaseHash(&pHash);
    if (pKey != nullptr) ReleaseKey(&pKey);
    return hr;
  };
  ASSERT_EQ(FlatOpen(strPath, &pDev), ZI_ERR_OK);
  ASSERT_EQ(FlatVerify(pDev), ZI_ERR_OK);
  std::uint32_t nCommands = 0;
  ASSERT_EQ(sign(pDev, 0, &nCommands), ZI_ERR_OK);
  CloseDevice(&pDev);
  // The refused signature, the renewal, the signature again.
  ASSERT_GE(nCommands, 3u);
  std::printf("[ pulled ] flat API signature renewing the channel key: %u commands\n", nCommands);
  for (std::uint32_t k = 1; k <= nCommands && !HasFatalFailure(); ++k) {
    SCOPED_TRACE("pulled at command " + std::to_string(k) + " of " + std::to_string(nCommands));
    ASSERT_EQ(FlatOpen(strPath, &pDev), ZI_ERR_OK);
    ASSERT_EQ(FlatVerify(pDev), ZI_ERR_OK);
    const HRESULT hr = sign(pDev, k, nullptr);
    EXPECT_TRUE(IsCleanFlatCode(hr)) << Hex(static_cast<unsigned long>(hr));
    CloseDevice(&pDev);
    ASSERT_TRUE(s_pServer->InsertToken(entry->dwIndex));
    ASSERT_EQ(FlatOpen(strPath, &pDev), ZI_ERR_OK) << "the token does not open again";
    ASSERT_EQ(FlatVerify(pDev), ZI_ERR_OK);
    EXPECT_EQ(sign(pDev, 0, nullptr), ZI_ERR_OK) << "the next signature";
    CloseDevice(&pDev);
  }
  s_pServer->RemoveToken(entry->dwIndex);
}


// ---------------------------------------------------------------- PKCS#11

const Bytes kP11Message = {'p', 'u', 'l', 'l', 'e', 'd'};

using Handles = std::vector<CK_OBJECT_HANDLE>;

struct SP11Row {
  const char* pszName;
  CK_RV (*pfnOperation)(CK_FUNCTION_LIST* p, CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hPri, Handles* pFound);
  // A search answers from the object list the module read before when the
  // token cannot be read again (another program may be using it): that
  // list, whole, is a clean answer too.
  bool bMayAnswerFromWhatItKnows;
};

CK_RV P11SignRow(CK_FUNCTION_LIST* p, CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hPri, Handles*) {
  return P11Sign(p, h, hPri, kP11Message, nullptr);
}

// Every object of the token, as an application lists them.
CK_RV P11FindRow(CK_FUNCTION_LIST* p, CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, Handles* pFound) {
  pFound->clear();
  CK_RV rv = p->C_FindObjectsInit(h, nullptr, 0);
  CK_OBJECT_HANDLE rgh[4];
  CK_ULONG ulGot = 0;
  for (int i = 0; rv == CKR_OK && i < 64; ++i) {
    rv = p->C_FindObjects(h, rgh, 4, &ulGot);
    if (ulGot == 0) break;
    pFound->insert(pFound->end(), rgh, rgh + ulGot);
  }
  const CK_RV rvFinal = p->C_FindObjectsFinal(h);
  return rv != CKR_OK ? rv : rvFinal;
}

// A session on the token with the user logged in and its key found.
struct SP11Session {
  CK_SESSION_HANDLE h = 0;
  CK_OBJECT_HANDLE hPri = 0;
};

CK_RV OpenP11(CK_FUNCTION_LIST* p, const std::string& strSerial, SP11Session* pSession) {
  CK_RV rv = P11OpenUserSession(p, strSerial, CKF_SERIAL_SESSION | CKF_RW_SESSION, &pSession->h);
  if (rv == CKR_OK) pSession->hPri = P11FindKey(p, pSession->h, CKO_PRIVATE_KEY, &rv);
  return rv;
}

// A new token whose SM2 key pair the module made; the module is left
// initialised and the session that made the key open.
void NewP11Token(CSimTokenServer& server, CK_FUNCTION_LIST* p, const char* pszPrefix,
                 zimo::sim::SSimTokenEntry* pEntry, SP11Session* pSession) {
  ASSERT_NE(p, nullptr) << "VemoPKCS11.dll did not load";
  const auto entry = server.AddToken(ReliabilityIdentity(ZI_ALG_SM4, pszPrefix));
  ASSERT_TRUE(entry.has_value());
  *pEntry = *entry;
  ASSERT_EQ(p->C_Initialize(nullptr), CKR_OK);
  // A new token has no key yet: the search finds none.
  ASSERT_EQ(OpenP11(p, pEntry->identity.strSerial, pSession), CKR_OK);
  ASSERT_EQ(P11GenerateSm2(p, pSession->h, &pSession->hPri), CKR_OK);
}

// The key signs and OpenSSL takes the signature.
void ExpectP11Whole(CK_FUNCTION_LIST* p, const SP11Session& session) {
  ASSERT_NE(session.hPri, 0u) << "the key pair is gone";
  Bytes signature;
  ASSERT_EQ(P11Sign(p, session.h, session.hPri, kP11Message, &signature), CKR_OK);
  EXPECT_TRUE(OsslSm2VerifiesRaw(P11Sm2Point(p, session.h), kP11Message, signature));
}

const SP11Row kP11Rows[] = {{"C_Sign", P11SignRow, false}, {"C_FindObjects", P11FindRow, true}};

class CP11Pulled : public CTokenPulled, public ::testing::WithParamInterface<size_t> {};

TEST_P(CP11Pulled, AtEveryCommand) {
  CK_FUNCTION_LIST* p = LoadP11Module();
  const SP11Row& row = kP11Rows[GetParam()];
  SCOPED_TRACE(row.pszName);
  zimo::sim::SSimTokenEntry token;
  SP11Session session;
  ASSERT_NO_FATAL_FAILURE(NewP11Token(*s_pServer, p, "P11P", &token, &session));
  ASSERT_EQ(p->C_Finalize(nullptr), CKR_OK);
  // The dry run, in a module started afresh as every iteration is: what the
  // module knows of the token comes from the token.
  ASSERT_EQ(p->C_Initialize(nullptr), CKR_OK);
  ASSERT_EQ(OpenP11(p, token.identity.strSerial, &session), CKR_OK);
  Handles found;
  const std::uint32_t dwFirst = NextSeq(token.dwIndex);
  ASSERT_EQ(row.pfnOperation(p, session.h, session.hPri, &found), CKR_OK);
  const std::uint32_t nCommands = NextSeq(token.dwIndex) - dwFirst;
  ASSERT_EQ(p->C_Finalize(nullptr), CKR_OK);
  std::printf("[ pulled ] PKCS#11 %s: %u commands\n", row.pszName, nCommands);

  for (std::uint32_t k = 1; k <= nCommands && !HasFatalFailure(); ++k) {
    SCOPED_TRACE("pulled at command " + std::to_string(k) + " of " + std::to_string(nCommands));
    ASSERT_EQ(p->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(OpenP11(p, token.identity.strSerial, &session), CKR_OK);
    Handles before;
    if (row.bMayAnswerFromWhatItKnows) {
      ASSERT_EQ(row.pfnOperation(p, session.h, session.hPri, &before), CKR_OK);
    }
    ASSERT_TRUE(s_pServer->RemoveOnCommand(token.dwIndex, k));
    CK_RV rv = row.pfnOperation(p, session.h, session.hPri, &found);
    if (rv == CKR_OK && row.bMayAnswerFromWhatItKnows) {
      EXPECT_EQ(found, before) << "the answer without the token is not the list known before";
    } else {
      EXPECT_NE(rv, CKR_OK) << "the operation succeeded without its command " << k;
      EXPECT_TRUE(IsCleanP11RemovalCode(rv)) << Hex(rv);
    }
    // The application looks at its slots, as after any device error: the
    // session went with its token and answers no more.
    CK_ULONG ulSlots = 0;
    EXPECT_EQ(p->C_GetSlotList(CK_TRUE, nullptr, &ulSlots), CKR_OK);
    CK_SESSION_INFO info{};
    EXPECT_NE(p->C_GetSessionInfo(session.h, &info), CKR_OK) << "a session still points at the token";
    ASSERT_TRUE(s_pServer->InsertToken(token.dwIndex));
    SP11Session again;
    ASSERT_EQ(OpenP11(p, token.identity.strSerial, &again), CKR_OK) << "the token does not open again";
    ExpectP11Whole(p, again);
    EXPECT_EQ(row.pfnOperation(p, again.h, again.hPri, &found), CKR_OK);
    EXPECT_EQ(p->C_CloseSession(again.h), CKR_OK);
    EXPECT_EQ(p->C_Finalize(nullptr), CKR_OK);
  }
  s_pServer->RemoveToken(token.dwIndex);
}

INSTANTIATE_TEST_SUITE_P(Rows, CP11Pulled, ::testing::Range<size_t>(0, 2),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return std::string(info.param == 0 ? "Sign" : "FindObjects");
                         });

// The token pulled during a signature and plugged back before the
// application looks at its slots again: the session of the gone token must
// not reach the token that came back, and new sessions must work on it
// (the slot list still names the same token, so only the failed call tells
// the module that its device is gone).
TEST_F(CTokenPulled, Pkcs11TokenBackBeforeTheSlotListIsRead) {
  CK_FUNCTION_LIST* p = LoadP11Module();
  zimo::sim::SSimTokenEntry token;
  SP11Session session;
  ASSERT_NO_FATAL_FAILURE(NewP11Token(*s_pServer, p, "P11B", &token, &session));
  ASSERT_TRUE(s_pServer->RemoveOnNextCommand(token.dwIndex));
  EXPECT_TRUE(IsCleanP11RemovalCode(P11SignRow(p, session.h, session.hPri, nullptr)));
  ASSERT_TRUE(s_pServer->InsertToken(token.dwIndex));
  CK_SESSION_INFO info{};
  EXPECT_NE(p->C_GetSessionInfo(session.h, &info), CKR_OK) << "a session of the gone token still answers";
  SP11Session again;
  ASSERT_EQ(OpenP11(p, token.identity.strSerial, &again), CKR_OK);
  ExpectP11Whole(p, again);
  EXPECT_EQ(p->C_Finalize(nullptr), CKR_OK);
  s_pServer->RemoveToken(token.dwIndex);
}

// What the platform sends a process's windows when a token's HID interface
// comes or goes: the provider's device detection (a hidden window of this
// process) learns of tokens from nothing else.
struct SDeviceRecord {
  std::vector<BYTE> bytes;
};

SDeviceRecord InterfaceRecord(const std::string& strPath) {
  static constexpr GUID kHidClass = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
  const std::wstring path(strPath.begin(), strPath.end());
  SDeviceRecord r;
  const size_t cb = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (path.size() + 1) * sizeof(wchar_t);
  r.bytes.assign(cb, 0);
  auto* p = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(r.bytes.data());
  p->dbcc_size = static_cast<DWORD>(cb);
  p->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  p->dbcc_classguid = kHidClass;
  std::memcpy(p->dbcc_name, path.c_str(), (path.size() + 1) * sizeof(wchar_t));
  return r;
}

BOOL CALLBACK SendToOwnWindow(HWND hWnd, LPARAM lParam) {
  DWORD dwPid = 0;
  GetWindowThreadProcessId(hWnd, &dwPid);
  if (dwPid != GetCurrentProcessId()) return TRUE;
  const auto* pMessage = reinterpret_cast<const std::pair<WPARAM, LPARAM>*>(lParam);
  DWORD_PTR dwResult = 0;
  SendMessageTimeoutW(hWnd, WM_DEVICECHANGE, pMessage->first, pMessage->second, SMTO_BLOCK, 5000, &dwResult);
  return TRUE;
}

void BroadcastDeviceChange(WPARAM wEvent, const std::string& strPath) {
  SDeviceRecord record = InterfaceRecord(strPath);
  const std::pair<WPARAM, LPARAM> message{wEvent, reinterpret_cast<LPARAM>(record.bytes.data())};
  EnumWindows(SendToOwnWindow, reinterpret_cast<LPARAM>(&message));
}

// The CSP's signature, pulled at each of its commands: CryptSignHash fails
// with the codes of a card that left, the context stays safe to release, and
// once the token is back (the provider learns of it from its device notices)
// a new context signs with the same key, promptly. The first signature on a
// token plugged in again also has its PIN verified (the token forgot it), so
// that one is pulled at its PIN commands too.
struct SCspRow {
  const char* pszName;
  // Signatures made after the token came back before the one pulled.
  int nSignaturesBefore;
};

// Far above any token command on a loaded machine, well below the PIN
// dialog's time-out, which a call that waited on the gone token's dialog
// would take.
constexpr DWORD kGoneTokenCallBoundMs = 60000;  // half the dialog's two minutes

const SCspRow kCspRows[] = {{"first signature after the token came back", 0},
                            {"a later signature", 1}};

class CCspPulled : public CTokenPulled, public ::testing::WithParamInterface<size_t> {};

TEST_P(CCspPulled, AtEveryCommand) {
  const SCspRow& row = kCspRows[GetParam()];
  SCOPED_TRACE(row.pszName);
  KeepTokenShimsLoaded();
  std::string strError;
  ASSERT_TRUE(RegisterProvider(&strError)) << strError;
  const zimo::sim::SSimTokenEntry token = AddSm2Token(GetParam() == 0 ? "CSPF" : "CSPP", kKeep);
  ASSERT_FALSE(token.strDevicePath.empty());
  ASSERT_TRUE(CspSetFallbackPin(kFlatPin));
  const Bytes message = {'c', 's', 'p'};
  // What the last acquisition that failed answered, for the report.
  DWORD dwAcquireError = 0;
  auto acquire = [&](HCRYPTPROV* phProv) {
    // The provider sees a token plugged back in once its notice arrived.
    for (int i = 0; i < 600; ++i) {
      if (CryptAcquireContextA(phProv, kKeep, kProviderName, PROV_RSA_FULL, 0)) return true;
      dwAcquireError = GetLastError();
      Sleep(50);
    }
    return false;
  };
  // Unplugged and plugged in again, with the notices the platform sends;
  // it comes back once the provider let the gone one go (the notices are
  // handled on the detection's own thread), so that what follows runs on
  // the token that came back.
  auto cycle = [&] {
    EXPECT_TRUE(s_pServer->RemoveToken(token.dwIndex));
    BroadcastDeviceChange(DBT_DEVICEREMOVECOMPLETE, token.strDevicePath);
    HCRYPTPROV hGone = 0;
    for (int i = 0; i < 600 && CryptAcquireContextA(&hGone, kKeep, kProviderName, PROV_RSA_FULL, 0); ++i) {
      CryptReleaseContext(hGone, 0);
      Sleep(50);
    }
    EXPECT_TRUE(s_pServer->InsertToken(token.dwIndex));
    BroadcastDeviceChange(DBT_DEVICEARRIVAL, token.strDevicePath);
  };
  // A signature cut short answers the smart-card codes of a card that left.
  auto isRemoval = [](DWORD dw) {
    return dw == 0x80100069u || dw == 0x8010000Cu || dw == 0x80100017u || dw == 0x8010002Eu ||
           dw == static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED));
  };
  // A context on the token that came back, with the signatures of the row
  // made on it.
  auto backAndReady = [&](HCRYPTPROV* phProv) {
    if (!acquire(phProv)) {
      ADD_FAILURE() << "no context on the token that came back: " << Hex(dwAcquireError);
      return false;
    }
    for (int i = 0; i < row.nSignaturesBefore; ++i) {
      const DWORD dwError = CspSign(*phProv, message, nullptr);
      if (dwError != 0) {
        ADD_FAILURE() << "a signature on the token that came back: " << Hex(dwError);
        return false;
      }
    }
    return true;
  };
  HCRYPTPROV hProv = 0;
  cycle();
  ASSERT_TRUE(backAndReady(&hProv));
  const Bytes blob = CspPublicBlob(hProv);
  ASSERT_FALSE(blob.empty());
  ASSERT_TRUE(CryptReleaseContext(hProv, 0));
  // The dry run: how many commands the signature sends.
  cycle();
  ASSERT_TRUE(backAndReady(&hProv));
  Bytes signature;
  const std::uint32_t dwFirst = NextSeq(token.dwIndex);
  ASSERT_EQ(CspSign(hProv, message, &signature), 0u);
  const std::uint32_t nCommands = NextSeq(token.dwIndex) - dwFirst;
  EXPECT_TRUE(OsslSm2VerifiesMessage(blob, message, signature));
  ASSERT_TRUE(CryptReleaseContext(hProv, 0));
  std::printf("[ pulled ] CSP CryptSignHash, %s: %u commands\n", row.pszName, nCommands);

  DWORD dwLongestBack = 0;
  DWORD dwLongestCall = 0;
  for (std::uint32_t k = 1; k <= nCommands && !HasFatalFailure(); ++k) {
    SCOPED_TRACE("pulled at command " + std::to_string(k) + " of " + std::to_string(nCommands));
    cycle();
    ASSERT_TRUE(backAndReady(&hProv));
    ASSERT_TRUE(s_pServer->RemoveOnCommand(token.dwIndex, k));
    const DWORD dwCalled = GetTickCount();
    const DWORD dwError = CspSign(hProv, message, nullptr);
    const DWORD dwCall = GetTickCount() - dwCalled;
    dwLongestCall = std::max(dwLongestCall, dwCall);
    // Nothing may wait on a token that is gone (a PIN dialog for it would
    // hold the device lock until the dialog's time-out of minutes).
    EXPECT_LT(dwCall, kGoneTokenCallBoundMs) << "the signature waited for a token that had left";
    EXPECT_NE(dwError, 0u) << "the signature was made without its command " << k;
    EXPECT_TRUE(isRemoval(dwError)) << Hex(dwError);
    CryptReleaseContext(hProv, 0);
    BroadcastDeviceChange(DBT_DEVICEREMOVECOMPLETE, token.strDevicePath);
    const DWORD dwBack = GetTickCount();
    ASSERT_TRUE(s_pServer->InsertToken(token.dwIndex));
    const std::uint32_t dwBackSeq = NextSeq(token.dwIndex);
    BroadcastDeviceChange(DBT_DEVICEARRIVAL, token.strDevicePath);
    ASSERT_TRUE(acquire(&hProv)) << "the provider never saw the token again: " << Hex(dwAcquireError) << ", "
                                 << NextSeq(token.dwIndex) - dwBackSeq << " commands since it came back";
    signature.clear();
    // The notices are handled on the detection's own thread.
    DWORD dwAgain = CspSign(hProv, message, &signature);
    for (int i = 0; i < 100 && dwAgain != 0; ++i) {
      CryptReleaseContext(hProv, 0);
      Sleep(100);
      ASSERT_TRUE(acquire(&hProv));
      dwAgain = CspSign(hProv, message, &signature);
    }
    dwLongestBack = std::max<DWORD>(dwLongestBack, GetTickCount() - dwBack);
    EXPECT_EQ(dwAgain, 0u) << Hex(dwAgain);
    EXPECT_TRUE(OsslSm2VerifiesMessage(blob, message, signature));
    CryptReleaseContext(hProv, 0);
  }
  std::printf("[ pulled ] CSP CryptSignHash, %s: the call cut short answered in %lu ms, signing again %lu ms after "
              "the token came back, at the longest\n",
              row.pszName, static_cast<unsigned long>(dwLongestCall), static_cast<unsigned long>(dwLongestBack));
  s_pServer->RemoveToken(token.dwIndex);
}

INSTANTIATE_TEST_SUITE_P(Rows, CCspPulled, ::testing::Range<size_t>(0, 2),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return std::string(info.param == 0 ? "FirstSignatureAfterReinsert" : "LaterSignature");
                         });

}  // namespace
}  // namespace zimo::test
