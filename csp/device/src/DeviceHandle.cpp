// The device object itself: construction and destruction, reading the
// token's identity and PIN state, and the cache of its key containers.
#include <zimo/CAPDUContainer.h>
#include <zimo/CSPUtil.h>
#include <zimo/CTokenActHold.h>
#include <zimo/CTokenChanges.h>
#include <zimo/ZiDeviceInfoBlock.h>
#include <zimo/ZiMiddleware.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>

#include "DeviceHandleInternal.h"

using zimo::cspdevice::ConfiguredPinCacheTime;
using zimo::cspdevice::EqualsNoCase;
using zimo::cspdevice::Fail;
using zimo::cspdevice::MidwareStep;
using zimo::cspdevice::Pass;

namespace {

// The token does not know the container command: an older token without
// containers, not a failure of the refresh.
constexpr HRESULT kContainerCommandUnknown = static_cast<HRESULT>(0x80006D00u);

// GetTovuAppInfo copies the name (32 bytes) and then whatever follows it in
// the token's reply, which may be longer than the record kept here: both
// buffers take the whole reply so that nothing is written past them.
constexpr DWORD kAppNameBuffer = 64;
constexpr DWORD kAppInfoBuffer = 128;

// Copies a name into a fixed record field, cut to its capacity and ended.
void CopyContainerName(char (&szName)[CSP_CONTAINER_NAME_CHARS], LPCSTR pszSource) {
  // The source must not be null, as it is read without a check. With a capacity of 64, for
  // example, a 70-character name keeps its first 63 and the last place takes the NUL.
  size_t cch = 0;
  while (cch < CSP_CONTAINER_NAME_CHARS - 1 && pszSource[cch] != '\0') ++cch;
  std::memcpy(szName, pszSource, cch);
  szName[cch] = '\0';
}

// Frees the certificate contexts and puts both entries back to their defaults, so a second call on
// the same record finds null pointers and frees nothing twice.
void ReleaseKeyEntries(DeviceContainerInfo* pInfo) {
  for (DeviceKeyEntry& entry : pInfo->keys) {
    if (entry.pCertContext != nullptr) CertFreeCertificateContext(entry.pCertContext);
    entry = DeviceKeyEntry{};
  }
}

// Does not look at pNext: a record that is in the list must be unlinked by the caller first, or
// the list keeps a pointer to freed memory.
void FreeContainerRecord(DeviceContainerInfo* pInfo) {
  if (pInfo == nullptr) return;
  ReleaseKeyEntries(pInfo);
  delete pInfo;
}

// The cached record takes the keys, certificates and stamp of the one just
// read (which goes): the list keeps its place and its pending key specs.
void AdoptContainerRecord(DeviceContainerInfo* pCached, DeviceContainerInfo* pNew) {
  // The cached record's own contexts have to go before the entries are overwritten, as the copies
  // below replace the last pointers to them.
  ReleaseKeyEntries(pCached);
  pCached->keys[0] = pNew->keys[0];
  pCached->keys[1] = pNew->keys[1];
  pCached->llStamp = pNew->llStamp;
  delete pNew;  // its certificate contexts now belong to the cached record
}

// Replaces *ppszStored by pszNew unless they are equal; takes ownership of
// pszNew either way.
void ReplaceWhenDifferent(LPSTR* ppszStored, LPSTR pszNew) {
  // The comparison is by exact case. When the texts are equal the stored pointer itself stays, so
  // its address changes only with the content. A null stored value, as before the first read, is
  // replaced at once.
  if (*ppszStored != nullptr && std::strcmp(*ppszStored, pszNew) == 0) {
    delete[] pszNew;
    return;
  }
  delete[] * ppszStored;
  *ppszStored = pszNew;
}

}  // namespace

// ---------------------------------------------------------------- object

namespace {
// Handles are made on any thread that loads a token; read without the
// device lock by the detector's window thread.
std::atomic<DWORD> g_dwLastInstance{0};
}  // namespace

// Answers 0 until the first handle has been made.
DWORD CDeviceHandle::LastInstanceId() { return g_dwLastInstance.load(); }

CDeviceHandle::CDeviceHandle(LPCSTR pszDeviceName) {
  static const wchar_t* const kFn = L"CDeviceHandle::CDeviceHandle";
  CSPTraceHelper scope(kFn);
  do {
    // An id of 0 is never given to a handle: when the counter wraps from 0xFFFFFFFF to 0 the loop
    // draws again and gets 1. The increment is atomic, so two threads making handles at once get
    // different ids.
    m_dwInstanceId = ++g_dwLastInstance;
  } while (m_dwInstanceId == 0);
  m_lPinCacheTime = ConfiguredPinCacheTime();
  if (pszDeviceName != nullptr) {
    // A name that is too long is cut so that the terminator still fits; UpdateDeviceInformation
    // later opens the device by the name as it is kept here.
    size_t cch = 0;
    while (cch < CSP_DEVICE_NAME_CHARS - 1 && pszDeviceName[cch] != '\0') ++cch;
    std::memcpy(m_szDeviceName, pszDeviceName, cch);
    m_szDeviceName[cch] = '\0';
  }
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Create device handle: %p", static_cast<void*>(this));
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Device name: %ws", CTraceUtf8(m_szDeviceName).c_str());
}

// Freeing the container records sends no command to the token, so the device can be closed before
// them. The strings and the PIN copy belong to this object and go with it.
CDeviceHandle::~CDeviceHandle() {
  static const wchar_t* const kFn = L"CDeviceHandle::~CDeviceHandle";
  CSPTraceHelper scope(kFn);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Release device handle: %p. SN: %ws", static_cast<void*>(this),
                 m_pszSerialNumber != nullptr ? CTraceUtf8(m_pszSerialNumber).c_str() : L"<None>");
  if (m_pDevCtx != nullptr) {
    ::CloseDevice(&m_pDevCtx);
    m_pDevCtx = nullptr;
  }
  CleanupDeviceContainers();
  if (m_pbyCachedPin != nullptr) {
    // Wiped before it is freed, because delete[] alone leaves the PIN's bytes in the heap. The
    // length must still be the real one here, so it is set to 0 only afterwards.
    ZiSecureZero(m_pbyCachedPin, m_dwCachedPinLen);
    delete[] m_pbyCachedPin;
    m_pbyCachedPin = nullptr;
  }
  m_dwCachedPinLen = 0;
  delete[] m_pszSerialNumber;
  m_pszSerialNumber = nullptr;
  delete[] m_pszTokenName;
  m_pszTokenName = nullptr;
}

// ---------------------------------------------------------------- identity

HRESULT CDeviceHandle::UpdateDeviceInformation() {
  // Opens the device if no context is held, then reads PIN state, serial number, token name and
  // containers in that order. The serial number must come before the containers: the change count
  // that SyncContainers goes by is opened under it. A failing step ends the call, and what earlier
  // steps stored stays.
  static const wchar_t* const kFn = L"CDeviceHandle::UpdateDeviceInformation";
  CSPTraceHelper scope(kFn);
  HRESULT hResult = S_OK;

  // Entered only while there is no context; a later call goes straight on to the parts that can
  // change on an open device.
  if (m_pDevCtx == nullptr) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"OpenDevice name: %ws", CTraceUtf8(m_szDeviceName).c_str());
    hResult = MidwareStep(kFn, L"Midware.OpenDevice",
                          ::OpenDevice(static_cast<int>(GlobalConfiguration.device.dwInterfaceKind), m_szDeviceName,
                                       GlobalConfiguration.features.dwDeviceOpenFlags, &m_pDevCtx));
    if (FAILED(hResult)) {
      // Keeps the null test above and the one in the destructor right: the next call tries to open
      // again, and nothing is closed that was not opened.
      m_pDevCtx = nullptr;
      return hResult;
    }

    ZI_DEVICE_INFO_BLOCK block{};
    const HRESULT hrInfo = ::GetDeviceInfo(m_pDevCtx, reinterpret_cast<BYTE*>(&block));
    // Both version bytes must equal the configured ones exactly; with 3 and 1 configured, a token
    // that reports 3 and 2 is refused just like one that reports 4 and 1.
    if (FAILED(hrInfo) || block.COSVersion[0] != GlobalConfiguration.device.dwCosVersionMajor ||
        block.COSVersion[1] != GlobalConfiguration.device.dwCosVersionMinor) {
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_ERROR, kFn, L"Midware.GetDeviceInfo return %#x, version: %d.%d",
                     static_cast<unsigned>(hrInfo), block.COSVersion[0], block.COSVersion[1]);
      return Fail(kFn, L"Unsupported COS version", CSP_E_UNSUPPORTED_COS);
    }
    Pass(kFn, L"Midware.GetDeviceInfo");

    char szAppName[kAppNameBuffer] = {};
    BYTE rgbyAppInfo[kAppInfoBuffer] = {};
    hResult = MidwareStep(kFn, L"Midware.GetTovuAppInfo", ::GetTovuAppInfo(m_pDevCtx, szAppName, rgbyAppInfo));
    if (FAILED(hResult)) return hResult;
    // Only the first CSP_APP_INFO_BYTES of the reply are kept; the larger local buffer is there
    // for the call alone.
    std::memcpy(m_rgbyAppInfo, rgbyAppInfo, CSP_APP_INFO_BYTES);
  }

  hResult = UpdatePINState();
  if (FAILED(hResult)) return Fail(kFn, L"UpdatePINState", hResult);

  LPSTR pszSerial = nullptr;
  hResult = ReadDeviceTokenSN(&pszSerial);
  if (FAILED(hResult)) return Fail(kFn, L"ReadDeviceTokenSN", hResult);
  if (m_pszSerialNumber == nullptr || std::strcmp(m_pszSerialNumber, pszSerial) != 0) {
    // The change count is the serial number's: another token's is opened
    // at the next look, and its list is read before it is trusted.
    m_pChanges.reset();
    m_bListedAtKnown = false;
  }
  // pszSerial must not be used after this: it is now either the stored string or already deleted.
  // The comparison above therefore has to come first, while both the old and the new number exist.
  ReplaceWhenDifferent(&m_pszSerialNumber, pszSerial);

  LPSTR pszName = nullptr;
  hResult = ReadDeviceTokenName(&pszName);
  if (FAILED(hResult)) return Fail(kFn, L"ReadDeviceTokenName", hResult);
  ReplaceWhenDifferent(&m_pszTokenName, pszName);

  hResult = ReadDeviceContainers();
  // The error comes from reading the name list, before SyncContainers touches any record, so the
  // cached list stays as it was and the token counts as refreshed.
  if (hResult == kContainerCommandUnknown) hResult = S_OK;
  if (FAILED(hResult)) return Fail(kFn, L"ReadDeviceContainers", hResult);
  Pass(kFn, L"ReadDeviceContainers");
  return S_OK;
}

// Compares the whole name without regard to case; a null name matches no device.
BOOL CDeviceHandle::IsDevice(LPCSTR pszDeviceName) const {
  static const wchar_t* const kFn = L"CDeviceHandle::IsDevice";
  CSPTraceHelper scope(kFn);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Current device: %ws. Target device: %ws",
                 CTraceUtf8(m_szDeviceName).c_str(),
                 pszDeviceName != nullptr ? CTraceUtf8(pszDeviceName).c_str() : L"<None>");
  if (pszDeviceName != nullptr && EqualsNoCase(pszDeviceName, m_szDeviceName)) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Device found");
    return TRUE;
  }
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Is not current device");
  return FALSE;
}

// Answers FALSE as long as no serial number has been read, so a handle can be found by it only
// after UpdateDeviceInformation got that far.
BOOL CDeviceHandle::IsSameDevice(LPCSTR pszSerialNumber) const {
  static const wchar_t* const kFn = L"CDeviceHandle::IsSameDevice";
  CSPTraceHelper scope(kFn);
  if (pszSerialNumber != nullptr && m_pszSerialNumber != nullptr && EqualsNoCase(pszSerialNumber, m_pszSerialNumber)) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Device found");
    return TRUE;
  }
  return FALSE;
}

// Asks for the length with a null buffer, then reads into one of that size. On success the caller
// owns the string and frees it with delete[]; on failure the output is null.
HRESULT CDeviceHandle::ReadDeviceTokenSN(LPSTR* ppszSerialNumber) {
  static const wchar_t* const kFn = L"CDeviceHandle::ReadDeviceTokenSN";
  CSPTraceHelper scope(kFn);
  if (ppszSerialNumber == nullptr) return Fail(kFn, L"Check parameter", E_INVALIDARG);
  *ppszSerialNumber = nullptr;

  unsigned nLength = 0;
  HRESULT hResult = MidwareStep(kFn, L"Midware.GetTokenSN (Query)", ::GetTokenSN(m_pDevCtx, nullptr, &nLength));
  if (FAILED(hResult)) return hResult;
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Device serial number length: %d", static_cast<int>(nLength));
  // Checked before the read: a length outside the range is refused anyway,
  // and this bounds the allocation.
  if (nLength - CSP_DEVICE_SN_MIN > CSP_DEVICE_SN_MAX - CSP_DEVICE_SN_MIN) {
    // One unsigned comparison covers both ends of the range. Were the limits 8 and 32, a length of
    // 5 would give 5 - 8 = 4294967293, which is above 24 and refused, as is 40 with 32.
    return Fail(kFn, L"Check device SN length", NTE_BAD_DATA);
  }

  // One byte more than the reported length, and zeroed, so a reply shorter than announced is still
  // a terminated string.
  LPSTR pszSerial = new (std::nothrow) char[nLength + 1]{};
  if (pszSerial == nullptr) return Fail(kFn, L"Allocate buffer", E_OUTOFMEMORY);
  unsigned nRead = nLength;
  hResult = MidwareStep(kFn, L"Midware.GetTokenSN", ::GetTokenSN(m_pDevCtx, pszSerial, &nRead));
  if (FAILED(hResult)) {
    delete[] pszSerial;
    return hResult;
  }
  pszSerial[nLength] = '\0';
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Device serial number: %ws", CTraceUtf8(pszSerial).c_str());
  // The second call may report another length than the first. The smaller one is checked: with 16
  // allocated, a report of 12 is checked as 12 and a report of 20 as 16, so the check stays within
  // the buffer.
  if (!zimo::cspdevice::IsTokenSerialLengthValid(pszSerial, nRead < nLength ? nRead : nLength)) {
    delete[] pszSerial;
    return Fail(kFn, L"Check device SN length", NTE_BAD_DATA);
  }
  *ppszSerialNumber = pszSerial;
  return S_OK;
}

// Works like ReadDeviceTokenSN, with the same ownership of the result, except that a token without
// the name file is not an error and gets a fixed name instead.
HRESULT CDeviceHandle::ReadDeviceTokenName(LPSTR* ppszTokenName) {
  static const wchar_t* const kFn = L"CDeviceHandle::ReadDeviceTokenName";
  CSPTraceHelper scope(kFn);
  if (ppszTokenName == nullptr) return Fail(kFn, L"Check parameter", E_INVALIDARG);
  *ppszTokenName = nullptr;

  unsigned nLength = 0;
  // Mapped here rather than handed to MidwareStep, so that the missing file can be told apart
  // before the result is treated as a failure.
  const HRESULT hrQuery = ::GetTokenName(m_pDevCtx, nullptr, &nLength);
  const HRESULT hrMapped = SUCCEEDED(hrQuery) ? S_OK : MapMidwareError(hrQuery, hrQuery);
  if (hrMapped == SCARD_E_FILE_NOT_FOUND) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn,
                   L"Operation on old version hardware. Token information file doesn't exist");
    *ppszTokenName = DuplicateString(CSP_OLD_TOKEN_NAME);
    // The copy ends up in m_pszTokenName, which is freed with delete[], so the fixed name cannot
    // be handed out as a plain constant.
    return *ppszTokenName != nullptr ? S_OK : Fail(kFn, L"Allocate buffer", E_OUTOFMEMORY);
  }
  if (FAILED(hrMapped)) return Fail(kFn, L"Midware.GetTokenName (Query)", hrMapped);
  Pass(kFn, L"Midware.GetTokenName (Query)");

  // A reported length of 0 still allocates one byte and gives an empty name, not a null pointer.
  LPSTR pszName = new (std::nothrow) char[nLength + 1]{};
  if (pszName == nullptr) return Fail(kFn, L"Allocate buffer", E_OUTOFMEMORY);
  unsigned nRead = nLength;
  const HRESULT hResult = MidwareStep(kFn, L"Midware.GetTokenName", ::GetTokenName(m_pDevCtx, pszName, &nRead));
  if (FAILED(hResult)) {
    delete[] pszName;
    return hResult;
  }
  pszName[nLength] = '\0';
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Device token name: %ws", CTraceUtf8(pszName).c_str());
  *ppszTokenName = pszName;
  return S_OK;
}

// ---------------------------------------------------------------- container cache

HRESULT CDeviceHandle::ReadContainerNames(const wchar_t* pszFunction, std::unique_ptr<char[]>* pNames,
                                          unsigned* pnSize) {
  // Delivers the names as one block, each ended by a NUL. The outputs are emptied first and filled
  // only at the end, so after a failure the caller sees no half-read list.
  const wchar_t* const kFn = pszFunction;
  pNames->reset();
  *pnSize = 0;
  unsigned nSize = CSP_ENUM_BUFFER;
  HRESULT hResult = MidwareStep(kFn, L"Midware.EnumContainer (Query)", ::EnumContainer(m_pDevCtx, nullptr, &nSize));
  if (FAILED(hResult)) return hResult;
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Container set size: %d", static_cast<int>(nSize));
  // An empty token is a success with a null block. The walk in SyncContainers then does not run at
  // all, and the cached records are left unseen for DropUnseenContainers.
  if (nSize == 0) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"No container in device");
    return S_OK;
  }
  // One spare NUL pair: a walk of the list always finds its end.
  std::unique_ptr<char[]> pszNames(new (std::nothrow) char[nSize + 2]{});
  if (!pszNames) return Fail(kFn, L"Allocate buffer", E_OUTOFMEMORY);
  // What comes back in nRead is not used: the block was zeroed, so if fewer bytes arrive than were
  // announced, the walk meets an empty name and stops there.
  unsigned nRead = nSize;
  hResult = MidwareStep(kFn, L"Midware.EnumContainer", ::EnumContainer(m_pDevCtx, pszNames.get(), &nRead));
  if (FAILED(hResult)) return hResult;
  *pNames = std::move(pszNames);
  *pnSize = nSize;
  return S_OK;
}

HRESULT CDeviceHandle::ReadDeviceContainers() {
  // Passes true, so each listed container is read again from the token, whatever its stamps say.
  static const wchar_t* const kFn = L"CDeviceHandle::ReadDeviceContainers";
  CSPTraceHelper scope(kFn);
  // Whatever was read of the keys before goes, also when the read fails.
  ForgetKeyPoints(nullptr);
  return SyncContainers(kFn, true);
}

HRESULT CDeviceHandle::RefreshContainerNames() {
  // Passes false, so nothing is read when the change count stands still, and otherwise only
  // containers that are new or whose stamps have moved.
  static const wchar_t* const kFn = L"CDeviceHandle::RefreshContainerNames";
  CSPTraceHelper scope(kFn);
  return SyncContainers(kFn, false);
}

// Brings the cached list in line with the token by marking: the marks are cleared, each listed
// name marks or creates its record, and what is left unmarked goes to DropUnseenContainers.
// Existing records are updated in place, so their addresses and order survive a refresh.
HRESULT CDeviceHandle::SyncContainers(const wchar_t* pszFunction, bool bWhole) {
  const wchar_t* const kFn = pszFunction;
  // Read before the list: a change made while it is read shows as a newer
  // count at the next refresh.
  std::uint64_t llCount = 0;
  const bool bCounted = ReadChangeCount(&llCount);
  // If the list was read at count 41 and the count is still 41, the cache stands and the token is
  // not asked. At 42, after a failed sync, or without a change count, the list is read.
  if (!bWhole && bCounted && m_bListedAtKnown && llCount == m_llListedAt) return S_OK;
  // Cleared before the first command and set again only at the end, so that a sync that fails
  // halfway cannot be taken for a finished one by the next refresh.
  m_bListedAtKnown = false;
  std::unique_ptr<char[]> pszNames;
  unsigned nSize = 0;
  HRESULT hResult = ReadContainerNames(kFn, &pszNames, &nSize);
  if (FAILED(hResult)) return hResult;
  for (DeviceContainerInfo* pInfo = m_pContainers; pInfo != nullptr; pInfo = pInfo->pNext) pInfo->dwSeen = 0;
  DWORD dwListed = 0;
  // For the block "K1", NUL, "Sign", NUL, NUL the pointer moves on by 3, then by 5, and stops at
  // the empty name. The null test covers a token without containers.
  for (const char* pszName = pszNames.get(); pszName != nullptr && pszName < pszNames.get() + nSize && *pszName != '\0';
       pszName += std::strlen(pszName) + 1) {
    ++dwListed;
    DeviceContainerInfo* pCached = GetDeviceContainer(pszName);
    // A record that is still current needs only its mark; this saves the key and certificate
    // commands for that container.
    if (pCached != nullptr && !bWhole && IsRecordCurrent(pCached)) {
      pCached->dwSeen = 1;
      continue;
    }
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Container read: %ws", CTraceUtf8(pszName).c_str());
    DeviceContainerInfo* pNew = nullptr;
    hResult = ReadNewContainer(kFn, pszName, &pNew);
    // Records already taken over keep their new content, and none is dropped, since the marks are
    // incomplete. The count stays unknown, so the next refresh reads the list again.
    if (FAILED(hResult)) return hResult;
    if (pCached == nullptr) {
      // Marked at once, or the sweep after the loop could remove it again. New records go to the
      // head, so list order is the reverse of the order in which they were added.
      pNew->dwSeen = 1;
      pNew->pNext = m_pContainers;
      m_pContainers = pNew;
      continue;
    }
    // Deleted and made again by another process since its record was read:
    // another container, and nothing of the old one's key specs waits for
    // a certificate.
    if (pNew->llStamp != pCached->llStamp) pCached->dwPendingKeySpecs = 0;
    AdoptContainerRecord(pCached, pNew);
    pCached->dwSeen = 1;
  }
  // Must wait until the whole list has been walked: before that, a missing mark only means that
  // the name has not come up yet.
  DropUnseenContainers(kFn, dwListed);
  // Stores the count taken before the enumeration, not a fresh one. If it was 41 then and another
  // process raised it to 42 during the walk, the next refresh finds 42 against 41 and reads again.
  m_llListedAt = llCount;
  m_bListedAtKnown = bCounted;
  return S_OK;
}

HRESULT CDeviceHandle::ReadContainerAgain(LPCSTR pszContainer) {
  // Reads one container even when its stamps say that the record is current. The pending key specs
  // stay as they are, since AdoptContainerRecord does not copy them.
  static const wchar_t* const kFn = L"CDeviceHandle::ReadContainerAgain";
  CSPTraceHelper scope(kFn);
  if (pszContainer == nullptr) return Fail(kFn, L"Check parameter", E_INVALIDARG);
  // The enumeration also renews the device library's copy of the
  // container's header, which the key commands below go by.
  HRESULT hResult = SyncContainers(kFn, false);
  if (FAILED(hResult)) return hResult;
  DeviceContainerInfo* pCached = GetDeviceContainer(pszContainer);
  if (pCached == nullptr) return Fail(kFn, L"Check the container is listed", NTE_BAD_KEYSET);
  DeviceContainerInfo* pNew = nullptr;
  // Uses the name as the token listed it, since the lookup ignores case and the caller's spelling
  // may differ.
  hResult = ReadNewContainer(kFn, pCached->szName, &pNew);
  if (FAILED(hResult)) return hResult;
  // Comes after the successful read: if that fails, both the cached record and what is known of
  // its keys stay as they were.
  ForgetKeyPoints(pCached->szName);
  AdoptContainerRecord(pCached, pNew);
  return S_OK;
}

// ReadChangeCount is called for its side effect of opening m_pChanges; the count itself is not
// needed. A result of 0 stands for having no stamp, also when the name is null or no change count
// can be opened.
std::uint64_t CDeviceHandle::ContainerStamp(LPCSTR pszContainer) {
  std::uint64_t llCount = 0;
  return pszContainer != nullptr && ReadChangeCount(&llCount) ? m_pChanges->ContainerStamp(pszContainer) : 0;
}

// The same for one key pair of the container, again with 0 when there is nothing to go by.
std::uint64_t CDeviceHandle::KeyPairStamp(LPCSTR pszContainer, BYTE byKeySpec) {
  std::uint64_t llCount = 0;
  return pszContainer != nullptr && ReadChangeCount(&llCount) ? m_pChanges->KeyPairStamp(pszContainer, byKeySpec)
                                                               : 0;
}

bool CDeviceHandle::CountsChanges() {
  std::uint64_t llCount = 0;
  return ReadChangeCount(&llCount);
}

// Without a change count the current stamps come back as 0. A record read under the same condition
// also holds 0, so it counts as current and RefreshContainerNames does not read it again;
// ReadDeviceContainers still does.
bool CDeviceHandle::IsRecordCurrent(const DeviceContainerInfo* pInfo) {
  // The container's stamp alone misses key pairs another process made in
  // it: in a container read while it had none, or again in place.
  if (pInfo->llStamp != ContainerStamp(pInfo->szName)) return false;
  // The key spec is one more than the index into keys: exchange is 1 and uses keys[0], signature
  // is 2 and uses keys[1].
  for (BYTE byKeySpec = CSP_KEYSPEC_EXCHANGE; byKeySpec <= CSP_KEYSPEC_SIGNATURE; ++byKeySpec) {
    if (pInfo->keys[byKeySpec - 1].llStamp != KeyPairStamp(pInfo->szName, byKeySpec)) return false;
  }
  return true;
}

// The handle keeps the object. The pointer must not be held across UpdateDeviceInformation, which
// drops the object when the serial number has changed.
const CTokenChanges* CDeviceHandle::UsableChanges() {
  std::uint64_t llCount = 0;
  return ReadChangeCount(&llCount) ? m_pChanges.get() : nullptr;
}

// The tag is an instance id, not a pointer: if its handle is no longer in the registry the search
// finds nothing and the answer is null, where a stored pointer would dangle.
IDeviceOperator* CDeviceHandle::ReachToken(std::uintptr_t uTag) {
  const CDeviceHandle* pDevice =
      g_DeviceRegistry.FindIf([uTag](const CDeviceHandle* p) { return p->GetInstanceId() == uTag; });
  return pDevice != nullptr ? pDevice->GetDeviceContext() : nullptr;
}

HRESULT CSPHoldResult(const wchar_t* pszFunction, const CTokenActHold& hold) {
  return MidwareStep(pszFunction, L"Midware.HoldDevice", hold.Result());
}

// Opens the change count on first use, which needs the serial number; before that has been read
// the answer is false. A failed opening is not remembered, so each later call tries again. On
// false the output is not written, which is why callers start it at 0.
bool CDeviceHandle::ReadChangeCount(std::uint64_t* pllCount) {
  if (!m_pChanges && m_pszSerialNumber != nullptr) {
    m_pChanges = CTokenChanges::Open(m_pszSerialNumber, static_cast<unsigned>(std::strlen(m_pszSerialNumber)));
  }
  if (!m_pChanges) return false;
  *pllCount = m_pChanges->Count();
  return true;
}

HRESULT CDeviceHandle::ReadNewContainer(const wchar_t* pszFunction, const char* pszName, DeviceContainerInfo** ppNew) {
  // The record stays outside the list; on success the caller must link it or hand it to
  // AdoptContainerRecord. On failure it is freed here and *ppNew is not written.
  DeviceContainerInfo* pNew = new (std::nothrow) DeviceContainerInfo{};
  if (pNew == nullptr) return Fail(pszFunction, L"Allocate container", E_OUTOFMEMORY);
  CopyContainerName(pNew->szName, pszName);
  // Before the record: a container made again while it is read shows as
  // another stamp at the next refresh.
  pNew->llStamp = ContainerStamp(pNew->szName);
  for (BYTE byKeySpec = CSP_KEYSPEC_EXCHANGE; byKeySpec <= CSP_KEYSPEC_SIGNATURE; ++byKeySpec) {
    pNew->keys[byKeySpec - 1].llStamp = KeyPairStamp(pNew->szName, byKeySpec);
  }
  // A container without keys or certificates is still a success here, so an empty container gets a
  // record too.
  const HRESULT hResult = ReadContainerInfo(pNew->szName, pNew);
  if (FAILED(hResult)) {
    FreeContainerRecord(pNew);
    return Fail(pszFunction, L"ReadContainerInfo", hResult);
  }
  *ppNew = pNew;
  return S_OK;
}

void CDeviceHandle::DropUnseenContainers(const wchar_t* pszFunction, DWORD dwListed) {
  // A list that shows fewer records than it can hold is the whole of the
  // token's: a record it lacks is gone, whoever deleted it, also one that
  // waits for the certificate of a key made here. Only a full list may
  // leave out a container that still exists, and a record waiting for its
  // certificate then stays, as long as its stamp says the container is
  // still the one made: a program that deleted it (or made another under
  // its name) since changed the stamp, whether or not a shorter list was
  // ever read in between. Without a count opened the token is asked
  // whether it still holds the pair that waits (one command a record);
  // with one, a record without a stamp (made by a program that keeps
  // none) stays.
  const bool bComplete = dwListed < ZI_CONTAINER_ENUM_RECORDS;
  std::uint64_t llCount = 0;
  const bool bCounted = ReadChangeCount(&llCount);
  const auto holdsWaitingPair = [&](const DeviceContainerInfo* pInfo) {
    for (BYTE byKeySpec = CSP_KEYSPEC_EXCHANGE; byKeySpec <= CSP_KEYSPEC_SIGNATURE; ++byKeySpec) {
      // The pending specs are bits: 1 for exchange, 2 for signature, 3 for both. Only the pairs
      // that wait are asked for.
      if ((pInfo->dwPendingKeySpecs & byKeySpec) == 0) continue;
      BYTE rgbyKey[CSP_PUBLIC_KEY_BUFFER];
      unsigned nLen = sizeof(rgbyKey);
      BYTE byAlg = 0;
      // One pair found is enough to keep the record. Any error, or an algorithm of 0, counts as
      // the pair not being there.
      if (::ExportPublicKey(m_pDevCtx, pInfo->szName, byKeySpec, &byAlg, rgbyKey, &nLen) == ZI_ERR_OK && byAlg != 0) {
        return true;
      }
    }
    return false;
  };
  // Walks by the address of the link rather than by the record, so removing the first record needs
  // no case of its own. After a removal ppLink stays put, as it already leads to the next record.
  for (DeviceContainerInfo** ppLink = &m_pContainers; *ppLink != nullptr;) {
    DeviceContainerInfo* pInfo = *ppLink;
    // With a full list, a record waiting with stamp 7 stays while the container's stamp is 7 and
    // goes once it is 9. m_pChanges may be used here because bCounted proves it open. The query to
    // the token stands last, behind the dwSeen test, so that it is sent only for unseen records
    // that nothing else decides.
    const bool bGone = bComplete || pInfo->dwPendingKeySpecs == 0 ||
                       (bCounted && pInfo->llStamp != 0 && m_pChanges->ContainerStamp(pInfo->szName) != pInfo->llStamp) ||
                       (!bCounted && pInfo->dwSeen == 0 && !holdsWaitingPair(pInfo));
    if (pInfo->dwSeen == 0 && bGone) {
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction, L"Remove unused container: %ws",
                     CTraceUtf8(pInfo->szName).c_str());
      *ppLink = pInfo->pNext;
      FreeContainerRecord(pInfo);
    } else {
      ppLink = &pInfo->pNext;
    }
  }
}

// Fills both key entries as far as the token answers. A missing key or certificate leaves its
// fields empty and the result S_OK; only a null parameter or a failed allocation is reported. The
// entries must come in without certificate contexts, because pCertContext is overwritten without
// being freed.
HRESULT CDeviceHandle::ReadContainerInfo(LPCSTR pszContainer, DeviceContainerInfo* pInfo) {
  static const wchar_t* const kFn = L"CDeviceHandle::ReadContainerInfo";
  CSPTraceHelper scope(kFn);
  if (pszContainer == nullptr || pInfo == nullptr) return Fail(kFn, L"Check parameter", E_INVALIDARG);
  std::unique_ptr<BYTE[]> pbyCert(new (std::nothrow) BYTE[CSP_CERTIFICATE_BUFFER]);
  if (!pbyCert) return Fail(kFn, L"Allocate buffer", E_OUTOFMEMORY);

  for (DWORD dwKeySpec = CSP_KEYSPEC_EXCHANGE; dwKeySpec <= CSP_KEYSPEC_SIGNATURE; ++dwKeySpec) {
    const wchar_t* const pszLabel = dwKeySpec == CSP_KEYSPEC_EXCHANGE ? L"AT_KEYEXCHANGE" : L"AT_SIGNATURE";
    DeviceKeyEntry& entry = pInfo->keys[dwKeySpec - 1];

    BYTE byAlgId = 0;
    CAsymKeyObject* pKey = nullptr;
    HRESULT hResult = ::GetUserKey(m_pDevCtx, pszContainer, static_cast<BYTE>(dwKeySpec), &byAlgId, &pKey);
    // Only the algorithm id is wanted. The key object is released before the result is looked at,
    // so one delivered along with an error does not leak either.
    if (pKey != nullptr) ::ReleaseKey(&pKey);
    if (FAILED(hResult)) {
      hResult = MapMidwareError(hResult, hResult);
      if (hResult == NTE_BAD_ALGID) {
        CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"No certificate exists in %ws container", pszLabel);
      } else {
        CSP_TRACE_LINE(CSP_TRACE_LEVEL_WARNING, kFn, L"Fail to read key information from %ws container (0x%08x)",
                       pszLabel, static_cast<unsigned>(hResult));
      }
      // The other key spec is still tried: a container may hold a signature pair and no exchange
      // pair.
      continue;
    }
    // Set before the certificate is read, so a key without one shows as an algorithm id with a
    // null pCertContext. GetDefaultContainerName passes over such an entry.
    entry.dwAlgId = byAlgId;
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Succeed to read key information from %ws container", pszLabel);

    // Both passes share the buffer; clearing it keeps the exchange certificate's bytes from
    // standing behind a shorter signature certificate.
    std::memset(pbyCert.get(), 0, CSP_CERTIFICATE_BUFFER);
    unsigned nCertLen = CSP_CERTIFICATE_BUFFER;
    hResult = ::ExportCert(m_pDevCtx, pszContainer, static_cast<BYTE>(dwKeySpec), pbyCert.get(), &nCertLen);
    if (FAILED(hResult)) {
      hResult = MapMidwareError(hResult, hResult);
      if (hResult == NTE_BAD_ALGID) {
        CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"No certificate exists in %ws container", pszLabel);
      } else {
        CSP_TRACE_LINE(CSP_TRACE_LEVEL_WARNING, kFn, L"Fail to read certificate from %ws container (0x%08x)", pszLabel,
                       static_cast<unsigned>(hResult));
      }
      continue;
    }
    // Keeps the length given to the decoder within the buffer, whatever the call reported.
    if (nCertLen > CSP_CERTIFICATE_BUFFER) nCertLen = CSP_CERTIFICATE_BUFFER;

    // The context holds its own copy of the encoded bytes, so the buffer can be used again for the
    // next pass and freed on return.
    entry.pCertContext = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, pbyCert.get(), nCertLen);
    if (entry.pCertContext == nullptr) {
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_WARNING, kFn, L"CertCreateCertificateContext (%ws) failed", pszLabel);
      // A certificate that cannot be decoded empties both entries, including an exchange key
      // already read in the first pass, and resets their pair stamps. The loop ends, and the
      // record is still delivered with S_OK.
      ReleaseKeyEntries(pInfo);
      break;
    }
  }
  return S_OK;
}

// Notes a container made through this handle whose keys still wait for their certificates, so that
// DropUnseenContainers does not take it away when a full list leaves it out. UpdateDeviceContainer
// takes the note back.
HRESULT CDeviceHandle::AddDeviceContainer(LPCSTR pszContainer, DWORD dwKeySpecBits) {
  static const wchar_t* const kFn = L"CDeviceHandle::AddDeviceContainer";
  CSPTraceHelper scope(kFn);
  if (pszContainer == nullptr) return Fail(kFn, L"Check parameter", E_INVALIDARG);
  DeviceContainerInfo* pCached = GetDeviceContainer(pszContainer);
  if (pCached != nullptr) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Container (%ws) has existed", CTraceUtf8(pszContainer).c_str());
    // Adds to what already waits: 1 pending and 2 given makes 3. Keys, certificates and stamp of
    // the record are not read anew here.
    pCached->dwPendingKeySpecs |= dwKeySpecBits;
    return S_OK;
  }
  DeviceContainerInfo* pNew = new (std::nothrow) DeviceContainerInfo{};
  if (pNew == nullptr) return Fail(kFn, L"Allocate container", E_OUTOFMEMORY);
  CopyContainerName(pNew->szName, pszContainer);
  // Made here: the stamp this process's making wrote.
  pNew->llStamp = ContainerStamp(pNew->szName);
  // The key entries stay empty, pair stamps included. If the token has a stamp for the new pair,
  // the next sync finds a difference and reads the record; the container's stamp being the same,
  // the pending bits survive that.
  pNew->dwPendingKeySpecs = dwKeySpecBits;
  pNew->pNext = m_pContainers;
  m_pContainers = pNew;
  return S_OK;
}

HRESULT CDeviceHandle::UpdateDeviceContainer(LPCSTR pszContainer, DWORD dwKeySpecBits) {
  static const wchar_t* const kFn = L"CDeviceHandle::UpdateDeviceContainer";
  CSPTraceHelper scope(kFn);
  DeviceContainerInfo* pCached = GetDeviceContainer(pszContainer);
  if (pCached == nullptr) return Fail(kFn, L"Check container", NTE_NOT_FOUND);
  // With 3 pending and 1 given, 2 remains; bits that were not set do no harm. At 0 the record
  // counts for HasReadyContainer and is no longer kept when a list lacks it.
  pCached->dwPendingKeySpecs &= ~dwKeySpecBits;
  return S_OK;
}

void CDeviceHandle::CleanupDeviceContainers() {
  CSPTraceHelper scope(L"CDeviceHandle::CleanupDeviceContainers");
  while (m_pContainers != nullptr) {
    DeviceContainerInfo* pInfo = m_pContainers;
    // The head moves on before the record is freed, since pNext cannot be read afterwards.
    m_pContainers = pInfo->pNext;
    FreeContainerRecord(pInfo);
  }
}

// Finds the record without regard to case. It still belongs to the list: the pointer holds through
// a re-read, which updates the record in place, but not once the record is dropped or the list
// cleaned up.
DeviceContainerInfo* CDeviceHandle::GetDeviceContainer(LPCSTR pszContainer) const {
  static const wchar_t* const kFn = L"CDeviceHandle::GetDeviceContainer";
  CSPTraceHelper scope(kFn);
  if (pszContainer == nullptr) return nullptr;
  DeviceContainerInfo* pFound = nullptr;
  for (DeviceContainerInfo* pInfo = m_pContainers; pInfo != nullptr; pInfo = pInfo->pNext) {
    if (EqualsNoCase(pInfo->szName, pszContainer)) {
      pFound = pInfo;
      break;
    }
  }
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Container (%ws) %ws", CTraceUtf8(pszContainer).c_str(),
                 pFound != nullptr ? L"exists" : L"doesn't exist");
  return pFound;
}

BOOL CDeviceHandle::HasReadyContainer() const {
  CSPTraceHelper scope(L"CDeviceHandle::HasReadyContainer");
  for (const DeviceContainerInfo* pInfo = m_pContainers; pInfo != nullptr; pInfo = pInfo->pNext) {
    // Ready means that no key spec is waiting. A container that has no certificate at all, and
    // none pending, counts as well.
    if (pInfo->dwPendingKeySpecs == 0) return TRUE;
  }
  return FALSE;
}

LPCSTR CDeviceHandle::GetDefaultContainerName() const {
  CSPTraceHelper scope(L"CDeviceHandle::GetDefaultContainerName");
  const bool bPreferSM2 = GlobalConfiguration.features.dwPreferSM2DefaultContainer != 0;
  for (const DeviceContainerInfo* pInfo = m_pContainers; pInfo != nullptr; pInfo = pInfo->pNext) {
    for (const DeviceKeyEntry& entry : pInfo->keys) {
      if (entry.pCertContext == nullptr) continue;
      // Compares two truth values: with the preference on, the first SM2 certificate wins, and
      // with it off, the first of another algorithm. There is no fallback, so a token holding only
      // the other kind gives null. The name returned lies inside the cached record and lives no
      // longer than it.
      if ((entry.dwAlgId == ZI_ALG_SM2) == bPreferSM2) return pInfo->szName;
    }
  }
  return nullptr;
}

BOOL CDeviceHandle::QueryContainer(LPCSTR pszContainer) const {
  CSPTraceHelper scope(L"CDeviceHandle::QueryContainer");
  if (pszContainer == nullptr) return FALSE;
  return GetDeviceContainer(pszContainer) != nullptr ? TRUE : FALSE;
}

// The index runs across tokens: a token that has fewer records than the
// index takes its count off and answers FALSE, and the caller hands what is
// left to the next token in list order.
BOOL CDeviceHandle::QueryContainerName(DWORD* pdwIndex, char (&szName)[CSP_CONTAINER_NAME_CHARS]) const {
  CSPTraceHelper scope(L"CDeviceHandle::QueryContainerName");
  if (pdwIndex == nullptr) return FALSE;
  for (const DeviceContainerInfo* pInfo = m_pContainers; pInfo != nullptr; pInfo = pInfo->pNext) {
    // With three records, index 2 passes two of them and copies the third's name. Index 5 runs off
    // the end with 2 left, which is the index to use on the next token.
    if (*pdwIndex == 0) {
      CopyContainerName(szName, pInfo->szName);
      return TRUE;
    }
    --*pdwIndex;
  }
  return FALSE;
}

// ---------------------------------------------------------------- PIN state

HRESULT CDeviceHandle::UpdatePINState() {
  // Asks for the user PIN as type 1 and the admin PIN as type 0. The state is put together only
  // after both answers are in, so a failure leaves m_dwPINState as it was.
  static const wchar_t* const kFn = L"CDeviceHandle::UpdatePINState";
  CSPTraceHelper scope(kFn);
  LONG lUserTries = 0;
  LONG lAdminTries = 0;
  BOOL bUserModified = FALSE;
  BOOL bAdminModified = FALSE;
  HRESULT hResult = GetDevicePINInfo(1, &lUserTries, nullptr, &bUserModified);
  if (FAILED(hResult)) return Fail(kFn, L"GetDevicePINInfo (User)", hResult);
  Pass(kFn, L"GetDevicePINInfo (User)");
  hResult = GetDevicePINInfo(0, &lAdminTries, nullptr, &bAdminModified);
  if (FAILED(hResult)) return Fail(kFn, L"GetDevicePINInfo (Admin)", hResult);
  Pass(kFn, L"GetDevicePINInfo (Admin)");

  const bool bUserLocked = lUserTries <= 0;
  const bool bAdminLocked = lAdminTries <= 0;
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"User PIN locked: %d. User default PIN: %d", bUserLocked ? 1 : 0,
                 bUserModified ? 0 : 1);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Admin PIN locked: %d. Admin default PIN: %d", bAdminLocked ? 1 : 0,
                 bAdminModified ? 0 : 1);
  // For example, a changed user PIN with 0 tries left and an unchanged admin PIN with 5 left give
  // DPS_USER_PIN_LOCKED and DPS_ADMIN_PIN_DEFAULT together.
  DWORD dwState = 0;
  if (bUserLocked) dwState |= DPS_USER_PIN_LOCKED;
  if (bAdminLocked) dwState |= DPS_ADMIN_PIN_LOCKED;
  if (!bUserModified) dwState |= DPS_USER_PIN_DEFAULT;
  if (!bAdminModified) dwState |= DPS_ADMIN_PIN_DEFAULT;
  m_dwPINState = dwState;
  return S_OK;
}

HRESULT CDeviceHandle::GetDevicePINInfo(DWORD dwPinType, LONG* plTriesLeft, DWORD* pdwStatus, BOOL* pbDefaultModified) {
  static const wchar_t* const kFn = L"CDeviceHandle::GetDevicePINInfo";
  CSPTraceHelper scope(kFn);
  BYTE byTries = 0;
  BYTE byStatus = 0;
  BYTE byDefault = 0;
  const HRESULT hResult =
      MidwareStep(kFn, L"Midware.GetPINStatus",
                  ::GetPINStatus(m_pDevCtx, static_cast<BYTE>(dwPinType), &byTries, &byStatus, &byDefault));
  if (FAILED(hResult)) return hResult;
  // The token reports whether the PIN is still the default, the caller is told whether it was
  // changed, so the sense turns round here: 0 becomes TRUE and any other value FALSE.
  const BOOL bModified = byDefault == 0 ? TRUE : FALSE;
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Left times: %d. PIN status: 0x%x. Default PIN modified: %d",
                 static_cast<int>(byTries), static_cast<unsigned>(byStatus), bModified);
  // Each output may be null when the caller does not want it. None is written if the command
  // failed.
  if (plTriesLeft != nullptr) *plTriesLeft = static_cast<LONG>(byTries);
  if (pdwStatus != nullptr) *pdwStatus = byStatus;
  if (pbDefaultModified != nullptr) *pbDefaultModified = bModified;
  return S_OK;
}
