// Key containers: the three ways a context is made, container deletion, the
// checked access to the container's token and the provider-table trace.
#include <zimo/csp/KeyContainer.h>

#include <zimo/csp/ProviderModule.h>

#include <zimo/CAPDUContainer.h>
#include <zimo/CSPConfiguration.h>
#include <zimo/CSPDeviceHandle.h>
#include <zimo/CSPTrace.h>
#include <zimo/CSPUtil.h>
#include <zimo/SoftCrypto.h>
#include <zimo/ZiMiddleware.h>
#include <zimo/csp/KeyHandle.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "ProviderInternal.h"

VectorData<CKeyContainer*> g_ContainerRegistry;

using zimo::Fail;
using zimo::Pass;
using zimo::csp::EqualsNoCaseA;

namespace {

constexpr char kDevicePrefix[] = "\\\\.\\";
constexpr size_t kDevicePrefixLen = sizeof(kDevicePrefix) - 1;

struct SFlags {
  BOOL bMachine;
  BOOL bSilent;
};

SFlags ReadFlags(const wchar_t* pszFunction, DWORD dwFlags, const wchar_t* pszMachineText) {
  SFlags flags{(dwFlags & CRYPT_MACHINE_KEYSET) != 0, (dwFlags & CRYPT_SILENT) != 0};
  if (flags.bMachine) CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction, L"%ws", pszMachineText);
  if (flags.bSilent) CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction, L"Silent flag is set.");
  return flags;
}

// "{GUID}.default" in the process's ANSI code page.
HRESULT GenerateContainerName(const wchar_t* pszFunction, char (&szName)[CSP_CONTAINER_NAME_CAPACITY]) {
  wchar_t wszGuid[CSP_GUID_STRING_CHARS] = {};
  const HRESULT hResult = CreateGUIDString(wszGuid);
  if (FAILED(hResult)) return Fail(pszFunction, L"CreateGUIDString", hResult);
  const int cch = WideCharToMultiByte(CP_ACP, 0, wszGuid, -1, szName, CSP_CONTAINER_NAME_CAPACITY - 16, nullptr, nullptr);
  if (cch <= 0) return Fail(pszFunction, L"CreateGUIDString", CSPFoldLastError());
  std::strcat(szName, ".default");
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction, L"Random container name: %ws", CTraceUtf8(szName).c_str());
  return S_OK;
}

// A name longer than a container record keeps is made as its last
// kLongNameTail bytes, '~' and the first kLongNameDigest bytes of the SHA-256
// of the whole name (ASCII letters lower-cased, as names compare) in
// hexadecimal: two long names that end alike make two containers, and a long
// name reaches no container but the one it made.
constexpr size_t kLongNameDigest = 8;
constexpr size_t kLongNameTail = ZI_CONTAINER_NAME_MAX - 1 - 2 * kLongNameDigest;
static_assert(kLongNameTail >= 16, "a long name's container keeps a readable part of it");

// SHA-256 of the name with its ASCII letters lower-cased, a piece at a time.
bool DigestLowered(const char* pchName, size_t nName, BYTE (&rgbDigest)[ZI_MAX_DIGEST_LEN]) {
  HASH_CTX* pHash = nullptr;
  if (FAILED(::Hash_Init(&pHash, ZI_ALG_SHA256))) return false;
  char rgchPiece[64];
  for (size_t nDone = 0; nDone < nName;) {
    const size_t nPiece = std::min(sizeof(rgchPiece), nName - nDone);
    for (size_t i = 0; i < nPiece; ++i) rgchPiece[i] = zimo::csp::LowerAscii(pchName[nDone + i]);
    if (FAILED(::Hash_Update(pHash, reinterpret_cast<const BYTE*>(rgchPiece), static_cast<unsigned>(nPiece)))) {
      ::Hash_Free(pHash);
      return false;
    }
    nDone += nPiece;
  }
  unsigned nDigest = ZI_MAX_DIGEST_LEN;
  return SUCCEEDED(::Hash_Final(pHash, rgbDigest, &nDigest)) && nDigest >= kLongNameDigest;
}

// The names under which a token may hold the container a name stands for:
// the name as given (also another program's name that fills the record's
// field, or one made earlier under the name as stored), and the name the
// provider makes the container under.
class CContainerNames {
 public:
  HRESULT Set(const wchar_t* pszFunction, const char* pszGiven) {
    m_pszGiven = pszGiven;
    const size_t nGiven = std::strlen(pszGiven);
    if (nGiven <= ZI_CONTAINER_NAME_MAX) {
      std::memcpy(m_szMade, pszGiven, nGiven + 1);
      return S_OK;
    }
    BYTE rgbDigest[ZI_MAX_DIGEST_LEN] = {};
    if (!DigestLowered(pszGiven, nGiven, rgbDigest)) return Fail(pszFunction, L"Digest of a long name", NTE_FAIL);
    std::memcpy(m_szMade, pszGiven + (nGiven - kLongNameTail), kLongNameTail);
    m_szMade[kLongNameTail] = '~';
    static constexpr char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < kLongNameDigest; ++i) {
      m_szMade[kLongNameTail + 1 + 2 * i] = kHex[rgbDigest[i] >> 4];
      m_szMade[kLongNameTail + 2 + 2 * i] = kHex[rgbDigest[i] & 0x0F];
    }
    m_szMade[ZI_CONTAINER_NAME_MAX] = '\0';
    return S_OK;
  }
  // The name CRYPT_NEWKEYSET makes the container under.
  const char* Made() const { return m_szMade; }
  // The first name that held(name) accepts, else null.
  template <typename Fn>
  const char* FirstHeld(Fn held) const {
    if (std::strlen(m_pszGiven) <= ZI_CONTAINER_NAME_LEN && held(m_pszGiven)) return m_pszGiven;
    if (std::strcmp(m_szMade, m_pszGiven) != 0 && held(static_cast<const char*>(m_szMade))) return m_szMade;
    return nullptr;
  }

 private:
  const char* m_pszGiven = "";
  char m_szMade[ZI_CONTAINER_NAME_LEN] = {};
};

// The first token holding the container a name stands for, and the name it
// holds it under, by the cached lists.
CDeviceHandle* FindCachedContainerToken(const CContainerNames& names, const char** ppszOnToken) {
  CDeviceHandle* pFound = nullptr;
  *ppszOnToken = names.FirstHeld([&](const char* pszTry) {
    pFound = zimo::csp::FindDeviceByContainer(pszTry);
    return pFound != nullptr;
  });
  return pFound;
}

// The same, as the tokens hold it now: another process may have made or
// deleted the container since this one last read a list. A token whose list
// names it is asked (one enumeration) whether it still holds it; a name no
// list knows has every token's list read again (inserted tokens too).
CDeviceHandle* FindContainerToken(const CContainerNames& names, const char** ppszOnToken) {
  if (CDeviceHandle* pCached = FindCachedContainerToken(names, ppszOnToken)) {
    pCached->RefreshContainerNames();
    if (CDeviceHandle* pFound = FindCachedContainerToken(names, ppszOnToken)) return pFound;
  }
  CSPRefreshDeviceList();
  zimo::csp::RefreshEveryContainerList();
  return FindCachedContainerToken(names, ppszOnToken);
}

// The name under which the named token holds the container, as its list
// reads now.
const char* HeldOnToken(CDeviceHandle* pDevice, const CContainerNames& names) {
  pDevice->RefreshContainerNames();
  return names.FirstHeld([&](const char* pszTry) { return pDevice->QueryContainer(pszTry) != FALSE; });
}

// The paths of the vendor's present token interfaces, as a multi-string.
std::unique_ptr<char[]> EnumeratePresentPaths(unsigned* pnSize) {
  const int nKind = static_cast<int>(GlobalConfiguration.device.dwInterfaceKind);
  const WORD wPid = static_cast<WORD>(GlobalConfiguration.device.dwUsbProductId);
  unsigned nSize = 0;
  *pnSize = 0;
  if (FAILED(::EnumDevice(nKind, wPid, nullptr, &nSize)) || nSize == 0) return nullptr;
  std::unique_ptr<char[]> names(new (std::nothrow) char[nSize + 2]{});
  if (!names) return nullptr;
  unsigned nRead = nSize;
  if (FAILED(::EnumDevice(nKind, wPid, names.get(), &nRead))) return nullptr;
  *pnSize = nSize;
  return names;
}

// Calls fn(path) for every path of a multi-string of nSize bytes until fn
// returns true.
template <typename Fn>
bool AnyPath(const char* pszNames, unsigned nSize, Fn fn) {
  if (pszNames == nullptr) return false;
  const char* const pszEnd = pszNames + nSize;
  for (const char* p = pszNames; p < pszEnd && *p != '\0'; p += std::strlen(p) + 1) {
    if (fn(p)) return true;
  }
  return false;
}

// The length of the device path that "\\.\<rest>" names, when <rest> begins
// with a known token's full path followed by a backslash or the end: token
// paths hold backslashes of their own, which the plain split at the first
// backslash after the prefix cannot tell from the container separator.
size_t MatchKnownDevicePath(const char* pszRest, const char* pszEnumerated, unsigned nEnumerated) {
  size_t nBest = 0;
  const auto consider = [&](const char* pszPath) {
    const size_t n = std::strlen(pszPath);
    if (n > nBest && _strnicmp(pszRest, pszPath, n) == 0 && (pszRest[n] == '\0' || pszRest[n] == '\\')) nBest = n;
    return false;
  };
  g_DeviceRegistry.ForEach([&](CDeviceHandle* pDevice) { consider(pDevice->GetDeviceName()); });
  AnyPath(pszEnumerated, nEnumerated, consider);
  return nBest;
}

bool IsDeviceForm(const char* pszName) { return std::strncmp(pszName, kDevicePrefix, kDevicePrefixLen) == 0; }

// A name split into the token path of the device forms "\\.\<path>\<name>"
// and "\\.\<path>" (null for a plain name) and the container's name (null
// when none is named), with the present token paths once they were read.
struct SNameParts {
  std::unique_ptr<char[]> device;
  std::unique_ptr<char[]> container;
  std::unique_ptr<char[]> enumerated;
  unsigned nEnumerated = 0;
  bool bEnumerated = false;
};

HRESULT SplitName(const wchar_t* pszFunction, LPCSTR pszName, SNameParts* pParts) {
  if (IsDeviceForm(pszName)) {
    const char* pszRest = pszName + kDevicePrefixLen;
    pParts->enumerated = EnumeratePresentPaths(&pParts->nEnumerated);
    pParts->bEnumerated = true;
    const size_t nPath = MatchKnownDevicePath(pszRest, pParts->enumerated.get(), pParts->nEnumerated);
    if (nPath != 0) {
      pParts->device.reset(new (std::nothrow) char[nPath + 1]{});
      if (!pParts->device) return Fail(pszFunction, L"Allocate buffer", NTE_NO_MEMORY);
      std::memcpy(pParts->device.get(), pszRest, nPath);
      if (pszRest[nPath] == '\\' && pszRest[nPath + 1] != '\0') {
        pParts->container.reset(DuplicateString(pszRest + nPath + 1));
        if (!pParts->container) return Fail(pszFunction, L"Allocate buffer", NTE_NO_MEMORY);
      }
      return S_OK;
    }
  }
  LPSTR pszContainerPart = nullptr;
  LPSTR pszDevicePart = nullptr;
  const HRESULT hParse = ParseContainerName(pszName, &pszContainerPart, &pszDevicePart);
  pParts->container.reset(pszContainerPart);
  pParts->device.reset(pszDevicePart);
  if (FAILED(hParse)) {
    return Fail(pszFunction, L"ParseContainerName", hParse == E_INVALIDARG ? SCARD_E_FILE_NOT_FOUND : hParse);
  }
  return S_OK;
}

// The token a device form names: one loaded under that path, else a present
// token of the vendor's that is loaded now.
HRESULT OpenNamedToken(const wchar_t* pszFunction, SNameParts* pParts, CDeviceHandle** ppDevice) {
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction, L"Search the specified device");
  CDeviceHandle* pDevice = zimo::csp::FindDeviceByName(pParts->device.get());
  if (pDevice == nullptr) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction,
                   L"Specified device was not in the device list. Try to find and add this device. Device name: %ws",
                   CTraceUtf8(pParts->device.get()).c_str());
    // Only a path that the enumeration of the vendor's token interfaces
    // returns is opened: an application must not make the provider open
    // an arbitrary file or device.
    if (!pParts->bEnumerated) {
      pParts->enumerated = EnumeratePresentPaths(&pParts->nEnumerated);
      pParts->bEnumerated = true;
    }
    const bool bListed = AnyPath(pParts->enumerated.get(), pParts->nEnumerated,
                                 [&](const char* p) { return EqualsNoCaseA(p, pParts->device.get()); });
    if (bListed) {
      const HRESULT hAdd = CDeviceHandle::AddDevice(pParts->device.get(), &pDevice);
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction, L"AddDevice return %#x", static_cast<unsigned>(hAdd));
      if (FAILED(hAdd)) pDevice = nullptr;
    } else {
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction, L"The device is not a present token");
    }
  }
  if (pDevice == nullptr) return Fail(pszFunction, L"Find device by device name", SCARD_E_FILE_NOT_FOUND);
  *ppDevice = pDevice;
  return S_OK;
}

}  // namespace

CKeyContainer::CKeyContainer(CDeviceHandle* pDevice, LPCSTR pszName, std::uint64_t llMadeAt, BOOL bMachineKeySet,
                             BOOL bSilent)
    : m_dwMachineKeySet(bMachineKeySet ? 1 : 0), m_dwSilent(bSilent ? 1 : 0), m_llMadeAt(llMadeAt), m_pDevice(pDevice) {
  static constexpr wchar_t kFn[] = L"CKeyContainer::CKeyContainer";
  if (pszName != nullptr) {
    std::strncpy(m_szName, pszName, CSP_CONTAINER_NAME_CAPACITY - 1);
  }
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Create key container: %p. Device object: %p", static_cast<void*>(this),
                 static_cast<void*>(pDevice));
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Container name: [%ws]", CTraceUtf8(m_szName).c_str());
}

CKeyContainer::~CKeyContainer() {
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, L"CKeyContainer::~CKeyContainer", L"Release key container: %p. Device object: %p",
                 static_cast<void*>(this), static_cast<void*>(m_pDevice));
}

BOOL CKeyContainer::IsEqual(LPCSTR pszName) const {
  return pszName != nullptr && EqualsNoCaseA(pszName, m_szName) ? TRUE : FALSE;
}

bool CKeyContainer::IsContainerGone(CDeviceHandle* pDevice) const {
  if (pDevice == nullptr || m_szName[0] == '\0' || pDevice->GetDeviceContext() == nullptr) return false;
  const CTokenChanges* const pChanges = pDevice->UsableChanges();
  // Without a count nothing tells it without asking the token: the hold
  // of the act asks.
  if (pChanges == nullptr) return false;
  const CTokenActHold look(pDevice->GetDeviceContext(), pChanges, CTokenActHold::EHold::None);
  SActKnown known;
  known.llContainer = m_llMadeAt;
  return !look.Check(m_szName, 0, known, EActObject::Container).bContainerSame;
}

SKeyPairIdentity ReadKeyPairIdentity(CDeviceHandle* pDevice, LPCSTR pszContainer, DWORD dwKeySpec, HRESULT* phRead) {
  SKeyPairIdentity pair;
  if (phRead != nullptr) *phRead = S_OK;
  if (pDevice == nullptr || pszContainer == nullptr || pszContainer[0] == '\0') return pair;
  if (dwKeySpec != AT_KEYEXCHANGE && dwKeySpec != AT_SIGNATURE) return pair;
  if (pDevice->CountsChanges()) {
    pair.llStamp = pDevice->KeyPairStamp(pszContainer, static_cast<BYTE>(dwKeySpec));
    return pair;
  }
  // No pair of that spec (or no container): no print.
  const HRESULT hRead = CTokenActHold::ReadKeyPrint(pDevice->GetDeviceContext(), pszContainer, dwKeySpec, &pair.print);
  if (phRead != nullptr && hRead != S_OK) *phRead = NTE_BAD_KEY;
  return pair;
}

HRESULT CKeyContainer::LearnKeyPrints(CDeviceHandle* pDevice) {
  static constexpr wchar_t kFn[] = L"CKeyContainer::LearnKeyPrints";
  if (pDevice == nullptr || m_szName[0] == '\0' || pDevice->CountsChanges()) return S_OK;
  // A context that knows no pair of its container takes whatever it later
  // finds under the name for its own: an empty print must mean that the
  // container holds no such pair, never that it could not be read. So the
  // record is read again under the same hold (the list may have been read
  // while another process was between making the container and its pairs),
  // and a pair it lists whose key cannot be read fails the acquisition.
  const CTokenActHold hold(pDevice->GetDeviceContext(), nullptr, CTokenActHold::EHold::ForCommands,
                           &CDeviceHandle::ReachToken, pDevice->GetInstanceId());
  if (FAILED(hold.Result())) return CSPHoldResult(kFn, hold);
  HRESULT hResult = pDevice->ReadContainerAgain(m_szName);
  if (FAILED(hResult)) return Fail(kFn, L"ReadContainerAgain", hResult);
  const DeviceContainerInfo* pRecord = pDevice->GetDeviceContainer(m_szName);
  if (pRecord == nullptr) return Fail(kFn, L"GetDeviceContainer", NTE_BAD_KEYSET);
  for (const DWORD dwKeySpec : {static_cast<DWORD>(AT_KEYEXCHANGE), static_cast<DWORD>(AT_SIGNATURE)}) {
    std::vector<BYTE> print = ReadKeyPairIdentity(pDevice, m_szName, dwKeySpec, &hResult).print;
    if (print.empty() && pRecord->keys[dwKeySpec - 1].dwAlgId != 0) {
      return Fail(kFn, L"Read the public key of a pair the container holds", FAILED(hResult) ? hResult : NTE_BAD_KEY);
    }
    SetKnownKeyPrint(dwKeySpec, print);
  }
  return S_OK;
}

void CKeyContainer::NoteKeyPairMade(DWORD dwKeySpec, const SKeyPairIdentity& pair) {
  // With a count the container's stamp, which a pair's making leaves as it
  // is, keeps telling the container.
  if (pair.print.empty()) return;
  const std::vector<BYTE> knownExchange = m_rgKeyPrint[0];
  const std::vector<BYTE> knownSignature = m_rgKeyPrint[1];
  g_ContainerRegistry.ForEach([&](CKeyContainer* pOther) {
    if (pOther->m_pDevice != m_pDevice || !EqualsNoCaseA(pOther->m_szName, m_szName)) return;
    // Only contexts that know the container as this one does: one that
    // knows another pair is on another container.
    if (pOther->m_rgKeyPrint[0] != knownExchange || pOther->m_rgKeyPrint[1] != knownSignature) return;
    pOther->SetKnownKeyPrint(dwKeySpec, pair.print);
  });
  SetKnownKeyPrint(dwKeySpec, pair.print);
}

CContainerOperation::CContainerOperation(CKeyContainer* pContainer, DWORD dwKeySpec, const CKeyHandle* pKey,
                                         EHold eHold) {
  if (pContainer == nullptr || pContainer->GetContainerName()[0] == '\0') return;
  CDeviceHandle* const pDevice = pContainer->GetDeviceHandle();
  if (pDevice == nullptr || pDevice->GetDeviceContext() == nullptr) return;
  const LPCSTR pszName = pContainer->GetContainerName();
  m_act.emplace(pDevice->GetDeviceContext(), pDevice->UsableChanges(),
                eHold == EHold::ForCommands ? CTokenActHold::EHold::ForCommands : CTokenActHold::EHold::None,
                &CDeviceHandle::ReachToken, pDevice->GetInstanceId());
  if (FAILED(m_act->Result())) {
    m_hHold = CSPHoldResult(L"CContainerOperation::CContainerOperation", *m_act);
    return;
  }
  // What the context knew: the container's stamp with a count; without
  // one, the public keys of its pairs, which tell its container. The
  // key handle's pair is the one it was got for.
  SActKnown known;
  known.llContainer = pContainer->MadeAt();
  for (const DWORD dwSpec : {static_cast<DWORD>(AT_KEYEXCHANGE), static_cast<DWORD>(AT_SIGNATURE)}) {
    known.rgContainerPrint[dwSpec - 1] = pContainer->KnownKeyPrint(dwSpec);
  }
  if (pKey != nullptr) {
    known.llPair = pKey->Pair().llStamp;
    known.pairPrint = pKey->Pair().print;
  }
  // A key of no key spec (a session key, a public key handed in) names no
  // pair of the container: only the container is checked for it.
  const bool bPair = pKey != nullptr && (dwKeySpec == AT_KEYEXCHANGE || dwKeySpec == AT_SIGNATURE);
  const SActVerdict verdict =
      m_act->Check(pszName, dwKeySpec, known, bPair ? EActObject::KeyPair : EActObject::Container);
  m_bGone = !verdict.bContainerSame;
  m_pairNow.llStamp = verdict.llPairNow;
  m_pairNow.print = verdict.pairNow;
  if (m_bGone) return;
  // A pair of that spec the context did not know (made since by a
  // process) is known from now on.
  if (dwKeySpec != 0 && pContainer->KnownKeyPrint(dwKeySpec).empty() && !m_pairNow.print.empty()) {
    pContainer->SetKnownKeyPrint(dwKeySpec, m_pairNow.print);
  }
  m_bPairAnother = !verdict.bPairSame;
}

HRESULT CContainerOperation::Check(const wchar_t* pszFunction, HRESULT hGone) const {
  if (FAILED(m_hHold)) return Fail(pszFunction, L"Hold the token", m_hHold);
  if (m_bGone) return Fail(pszFunction, L"Check the container is the one the context opened", hGone);
  if (m_bPairAnother) return Fail(pszFunction, L"Check the key pair is the one the handle was got for", NTE_BAD_KEY);
  return S_OK;
}

CDeviceHandle* CKeyContainer::GetDeviceHandle() const {
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, L"CKeyContainer::GetDeviceHandle", L"Device object: %p",
                 static_cast<void*>(m_pDevice));
  return m_pDevice != nullptr && g_DeviceRegistry.Contains(m_pDevice) ? m_pDevice : nullptr;
}

HRESULT CKeyContainer::CreateNewContainer(LPCSTR pszName, DWORD dwFlags, LPCSTR pszSerialOption,
                                          CKeyContainer** ppContainer) {
  static constexpr wchar_t kFn[] = L"CKeyContainer::CreateNewContainer";
  CSPTraceHelper scope(kFn);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Container name: [%ws]",
                 pszName != nullptr ? CTraceUtf8(pszName).c_str() : L"<NULL>");
  const SFlags flags = ReadFlags(kFn, dwFlags, L"It's machine keyset");

  // The device forms make the container on the token they name, under the
  // name after the path (a generated one when none follows it), as they
  // open and delete it there.
  SNameParts parts;
  CDeviceHandle* pDevice = nullptr;
  if (pszName != nullptr && IsDeviceForm(pszName)) {
    HRESULT hResult = SplitName(kFn, pszName, &parts);
    if (FAILED(hResult)) return hResult;
    hResult = OpenNamedToken(kFn, &parts, &pDevice);
    if (FAILED(hResult)) return hResult;
    pszName = parts.container.get();
  }

  // A generated name keeps its random tail within the record's field; a
  // name given keeps its tail and a digest of the whole when it is longer.
  char szGenerated[CSP_CONTAINER_NAME_CAPACITY] = {};
  if (pszName == nullptr) {
    const HRESULT hResult = GenerateContainerName(kFn, szGenerated);
    if (FAILED(hResult)) return hResult;
    const size_t nGenerated = std::strlen(szGenerated);
    if (nGenerated > ZI_CONTAINER_NAME_MAX) {
      std::memmove(szGenerated, szGenerated + (nGenerated - ZI_CONTAINER_NAME_MAX), ZI_CONTAINER_NAME_MAX + 1);
    }
    pszName = szGenerated;
  }
  CContainerNames names;
  HRESULT hResult = names.Set(kFn, pszName);
  if (FAILED(hResult)) return hResult;
  const char* const pszMade = names.Made();

  if (pDevice == nullptr) {
    // A silent context shows no dialog: where the token would have to be
    // chosen by the user, the acquisition fails instead.
    if (flags.bSilent && pszSerialOption == nullptr && g_DeviceRegistry.Count() > 1) {
      return Fail(kFn, L"AcquireActiveDevice", NTE_SILENT_CONTEXT);
    }
    // A token inserted since the list was read is looked for before the
    // choice is made.
    if (g_DeviceRegistry.Count() == 0 || pszSerialOption != nullptr) CSPRefreshDeviceList();
    hResult = CDeviceHandle::AcquireActiveDevice(&pDevice, pszSerialOption);
    if (FAILED(hResult)) return Fail(kFn, L"AcquireActiveDevice", hResult);
  }
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"The actual container name to create is: %ws", CTraceUtf8(pszMade).c_str());
  // The token's list decides, not this process's: another process may have
  // made the container, or deleted it, since. A container the name would
  // open is taken as well as the one it would make.
  if (HeldOnToken(pDevice, names) != nullptr) return Fail(kFn, L"Check if container has existed", NTE_EXISTS);

  // The count the making wrote under the name is read before any other
  // program can delete the container and make another under its name.
  std::uint64_t llMadeAt = 0;
  {
    const CTokenActHold hold(pDevice->GetDeviceContext(), nullptr, CTokenActHold::EHold::ForCommands,
                             &CDeviceHandle::ReachToken, pDevice->GetInstanceId());
    hResult = pDevice->CreateContainer(pszMade, flags.bSilent);
    if (FAILED(hResult)) return Fail(kFn, L"CreateContainer", hResult);
    llMadeAt = pDevice->ContainerStamp(pszMade);
  }
  // Listed at once, so that the new container can be opened by its name and
  // is enumerated before it holds a key.
  pDevice->AddDeviceContainer(pszMade, 0);

  CKeyContainer* pContainer =
      new (std::nothrow) CKeyContainer(pDevice, pszMade, llMadeAt, flags.bMachine, flags.bSilent);
  if (pContainer == nullptr) return Fail(kFn, L"Allocate container object", NTE_NO_MEMORY);
  *ppContainer = pContainer;
  return S_OK;
}

HRESULT CKeyContainer::CreateEphemeralContainer(DWORD dwFlags, CKeyContainer** ppContainer) {
  static constexpr wchar_t kFn[] = L"CKeyContainer::CreateEphemeralContainer";
  CSPTraceHelper scope(kFn);
  const SFlags flags = ReadFlags(kFn, dwFlags, L"It's machine keyset");
  char szName[CSP_CONTAINER_NAME_CAPACITY] = {};
  const HRESULT hResult = GenerateContainerName(kFn, szName);
  if (FAILED(hResult)) return hResult;
  CKeyContainer* pContainer = new (std::nothrow) CKeyContainer(nullptr, szName, 0, flags.bMachine, flags.bSilent);
  if (pContainer == nullptr) return Fail(kFn, L"Allocate container object", NTE_NO_MEMORY);
  *ppContainer = pContainer;
  return S_OK;
}

HRESULT CKeyContainer::CreateRegisteredContainer(LPCSTR pszName, DWORD dwFlags, CKeyContainer** ppContainer) {
  static constexpr wchar_t kFn[] = L"CKeyContainer::CreateRegisteredContainer";
  CSPTraceHelper scope(kFn);
  const SFlags flags = ReadFlags(kFn, dwFlags, L"It's machine key set");

  // A device path longer than a device object's field names no token. A
  // plain name of any length is looked up as it was made (CContainerNames).
  if (IsDeviceForm(pszName) &&
      std::strlen(pszName) >= CSP_CONTAINER_NAME_CAPACITY + kDevicePrefixLen + CSP_DEVICE_NAME_CHARS) {
    return Fail(kFn, L"Check container name length", NTE_BAD_KEYSET_PARAM);
  }

  SNameParts parts;
  HRESULT hResult = SplitName(kFn, pszName, &parts);
  if (FAILED(hResult)) return hResult;
  std::unique_ptr<char[]>& container = parts.container;
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"ActualContainerName: %ws, DeviceName: %ws",
                 container ? CTraceUtf8(container.get()).c_str() : L"[null]",
                 parts.device ? CTraceUtf8(parts.device.get()).c_str() : L"[null]");

  CDeviceHandle* pDevice = nullptr;
  const char* pszOnToken = nullptr;
  CContainerNames names;
  if (container) {
    hResult = names.Set(kFn, container.get());
    if (FAILED(hResult)) return hResult;
  }
  if (parts.device) {
    hResult = OpenNamedToken(kFn, &parts, &pDevice);
    if (FAILED(hResult)) return hResult;
    // A container that the named token does not hold is missing like any
    // other: applications answer NTE_BAD_KEYSET by creating it.
    if (container) {
      pszOnToken = HeldOnToken(pDevice, names);
      if (pszOnToken == nullptr) return Fail(kFn, L"QueryContainer", NTE_BAD_KEYSET);
    }
  } else {
    if (!container) return Fail(kFn, L"Check device handle", NTE_BAD_KEYSET);
    pDevice = FindContainerToken(names, &pszOnToken);
    if (pDevice == nullptr) return Fail(kFn, L"Check device handle", NTE_BAD_KEYSET);
  }

  if (pszOnToken == nullptr) {
    pszOnToken = pDevice->GetDefaultContainerName();
    if (pszOnToken == nullptr) {
      // The token itself is wanted, not a key of it: the context reaches
      // the token and holds no container.
      if ((dwFlags & CRYPT_DEFAULT_CONTAINER_OPTIONAL) == 0) {
        return Fail(kFn, L"GetDefaultContainerName", NTE_BAD_KEYSET);
      }
      pszOnToken = "";
    }
  }

  // The container whose record the list holds: the one whose keys the
  // context reaches.
  const DeviceContainerInfo* pRecord = pszOnToken[0] != '\0' ? pDevice->GetDeviceContainer(pszOnToken) : nullptr;
  CKeyContainer* pContainer = new (std::nothrow)
      CKeyContainer(pDevice, pszOnToken, pRecord != nullptr ? pRecord->llStamp : 0, flags.bMachine, flags.bSilent);
  if (pContainer == nullptr) return Fail(kFn, L"Create container object", NTE_NO_MEMORY);
  hResult = pContainer->LearnKeyPrints(pDevice);
  if (FAILED(hResult)) {
    delete pContainer;
    return Fail(kFn, L"LearnKeyPrints", hResult);
  }
  *ppContainer = pContainer;
  return S_OK;
}

HRESULT CKeyContainer::DeleteContainer(LPCSTR pszName, DWORD dwFlags) {
  static constexpr wchar_t kFn[] = L"CKeyContainer::DeleteContainer";
  CSPTraceHelper scope(kFn);
  if (pszName == nullptr) return Fail(kFn, L"Check deletion privilege", NTE_NOT_SUPPORTED);
  const BOOL bSilent = (dwFlags & CRYPT_SILENT) != 0;
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Delete container: %ws", CTraceUtf8(pszName).c_str());
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Silent flag: %d", bSilent);
  // The device forms delete on the token they name the container after the
  // path; a name without one names no container to delete.
  SNameParts parts;
  CDeviceHandle* pDevice = nullptr;
  if (IsDeviceForm(pszName)) {
    HRESULT hResult = SplitName(kFn, pszName, &parts);
    if (FAILED(hResult)) return hResult;
    hResult = OpenNamedToken(kFn, &parts, &pDevice);
    if (FAILED(hResult)) return hResult;
    if (!parts.container) return Fail(kFn, L"Check container name", NTE_BAD_KEYSET);
    pszName = parts.container.get();
  }
  CContainerNames names;
  HRESULT hResult = names.Set(kFn, pszName);
  if (FAILED(hResult)) return hResult;
  const char* pszOnToken = nullptr;
  if (pDevice != nullptr) {
    pszOnToken = HeldOnToken(pDevice, names);
  } else {
    pDevice = FindContainerToken(names, &pszOnToken);
  }
  if (pszOnToken == nullptr) return Fail(kFn, L"QueryContainer", NTE_BAD_KEYSET);
  hResult = pDevice->DeleteContainer(pszOnToken, bSilent);
  if (FAILED(hResult)) return Fail(kFn, L"DeleteContainer", hResult);
  // This process's own list is read again now: a deleted container must not
  // be opened or enumerated any more, whenever the reload notice is served.
  pDevice->ReadDeviceContainers();
  return S_OK;
}

void CKeyContainer::WalkVirtualTable(const VTableProvStruc* pVTable) {
  static constexpr wchar_t kFn[] = L"CKeyContainer::WalkVirtualTable";
  CSPTraceHelper scope(kFn);
  if (pVTable == nullptr) return;
  // The version says which fields the platform filled; no field beyond it
  // is read.
  const DWORD dwVersion = pVTable->Version;
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Virtual table version: 0x%08X", dwVersion);
  if (dwVersion >= CSP_VTABLE_VERSION_1) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Verify image function: %p",
                   reinterpret_cast<void*>(pVTable->FuncVerifyImage));
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Return window function: %p",
                   reinterpret_cast<void*>(pVTable->FuncReturnhWnd));
    if (pVTable->FuncReturnhWnd != nullptr) {
      HWND hWnd = nullptr;
      reinterpret_cast<PFN_CSP_RETURN_HWND>(pVTable->FuncReturnhWnd)(&hWnd);
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Window: %p", static_cast<void*>(hWnd));
    }
  }
  if (dwVersion >= CSP_VTABLE_VERSION_2) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Provider type: 0x%08X", pVTable->dwProvType);
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"ContextInfo: %p. Size: 0x%X", static_cast<void*>(pVTable->pbContextInfo),
                   pVTable->cbContextInfo);
  }
  if (dwVersion >= CSP_VTABLE_VERSION_3) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Provider name: %ws",
                   pVTable->pszProvName != nullptr ? CTraceUtf8(pVTable->pszProvName).c_str() : L"<NULL>");
  }
}
