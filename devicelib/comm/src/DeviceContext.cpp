/*
 * Manages one opened token: the transport, the command objects that work on it, the named mutex
 * that serialises access and the session key. Open creates the objects, cuts a short name out of
 * the device path, opens the transport and creates the mutex from that name; Close and the
 * destructor undo this. SetSessionKey needs an opened context and joins the chip and PIN commands
 * with software cryptography to agree on a fresh key. The command objects share one CDeviceInfo,
 * which therefore is made first and deleted last. CTovuContext changes only which chip and PIN
 * objects are created.
 */
#include <zimo/CDeviceContext.h>

#include <zimo/CDeviceMutex.h>

#include <zimo/SoftCrypto.h>
#include <zimo/SymKeyHandle.h>
#include <zimo/ZiRootKeys.h>
#include <zimo/ZiSecureBuffer.h>
#include <zimo/ZiTrace.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>
#include <vector>

ZI_TRACE_SOURCE("DeviceContext.cpp");

namespace {

// {3B7E5D2A-91C4-4F68-8E2D-6A1F0C93B457}
const GUID kMsgGuidDeviceContext = {0x3B7E5D2A, 0x91C4, 0x4F68, {0x8E, 0x2D, 0x6A, 0x1F, 0x0C, 0x93, 0xB4, 0x57}};

// Product marker hashed in front of a token's authentication key when the
// issuer signs it.
constexpr char kProductMarker[] = "ZIMO-Product";
// Counts the 12 characters (4 + 1 + 7) without the closing NUL, which must not get into the hash.
constexpr DWORD kProductMarkerLen = 12;

// The three searches are chained, each starting from where the one before it matched, so a '#' in
// front of the first marker is not taken for the start of the name.
struct NameMarkers {
  const char* pszFirst;   // searched from the start
  const char* pszBegin;   // the name starts after this, searched after the first
  const char* pszEnd;     // the name ends before this, searched after the begin
  const wchar_t* pszFirstStep;
  const wchar_t* pszBeginStep;
  const wchar_t* pszEndStep;
};

// Cuts the short device name out of a device path by its driver type.
HRESULT CutDeviceName(const char* pszPath, DWORD nDriverType, const char** ppszName, DWORD* pnLen) {
  // Open returns this function's errors without tracing them again, so they are traced here under
  // Open's name.
  static constexpr wchar_t kFunc[] = L"CDeviceContext::Open";
  // For this driver type the whole path serves as the name, with nothing to cut.
  if (nDriverType == ZI_DRV_CCID) {
    *ppszName = pszPath;
    *pnLen = static_cast<DWORD>(std::strlen(pszPath));
    return ZI_ERR_OK;
  }
  NameMarkers markers{};
  switch (nDriverType) {
    // From "vid_1111&pid_2222#7&1a2b&0&0000#x" this cuts "7&1a2b&0": the search for the end passes
    // over "&0&" and stops at "&0000".
    case ZI_DRV_HID:
      markers = {"pid_", "#", "&0000", L"Check pszDevName pid_", L"Check pszBegin # after pid_",
                 L"Check pszEnd &0000 after pszBegin"};
      break;
    // From "rev_1.00#ABC123&0#x" this cuts "ABC123&0", the text between the first two '#' after
    // the marker.
    case ZI_DRV_MASS_STORAGE:
      markers = {"rev_", "#", "#", L"Check pszDevName rev_", L"Check pszDevName # after rev_",
                 L"Check pszEnd # after pszBegin"};
      break;
    case ZI_DRV_WINUSB:
      markers = {"pid_", "#", "#", L"Check pszDevName pid_", L"Check pszDevName # after pid_",
                 L"Check pszEnd # after pszBegin"};
      break;
    default:
      ZI_FAIL(kFunc, L"CHECK enumDrvType", L"TRUE", ZI_ERR_INVALID_DEVICE);
  }
  // strstr is case-sensitive, so "pid_" and "rev_" must be in lower case in the path.
  const char* pszFirst = std::strstr(pszPath, markers.pszFirst);
  if (pszFirst == nullptr) {
    ZI_FAIL(kFunc, markers.pszFirstStep, L"NULL == pszBegin", ZI_ERR_INVALID_DEVICE_NAME);
  }
  const char* pszBegin = std::strstr(pszFirst, markers.pszBegin);
  if (pszBegin == nullptr) {
    ZI_FAIL(kFunc, markers.pszBeginStep, L"NULL == pszBegin", ZI_ERR_INVALID_DEVICE_NAME);
  }
  // Steps over the '#'. One character is enough because each pszBegin marker is one character
  // long, and without the step an end marker of "#" would match the same '#' and give an empty
  // name.
  ++pszBegin;
  const char* pszEnd = std::strstr(pszBegin, markers.pszEnd);
  if (pszEnd == nullptr) {
    ZI_FAIL(kFunc, markers.pszEndStep, L"NULL == pszEnd", ZI_ERR_INVALID_DEVICE_NAME);
  }
  *ppszName = pszBegin;
  *pnLen = static_cast<DWORD>(pszEnd - pszBegin);
  // The name is a slice of the caller's path, not a NUL-terminated copy, so it must be used with
  // its length and while the path exists. It can be empty, which SetDeviceName then refuses.
  return ZI_ERR_OK;
}

// Takes the pointer by reference to null it, so a second call deletes nothing.
template <typename T>
void DeleteAndClear(T*& p) {
  delete p;
  p = nullptr;
}

}  // namespace

CDeviceContext::CDeviceContext() { std::memset(m_szDeviceName, 0, sizeof(m_szDeviceName)); }

// The command objects go first, because they were built on the pointer to m_pDevieHandle. After a
// Close the transport is null and normally no holds remain, so those steps do nothing.
CDeviceContext::~CDeviceContext() {
  DeleteAndClear(m_pApduChip);
  DeleteAndClear(m_pApduContainer);
  DeleteAndClear(m_pApduCrypto);
  DeleteAndClear(m_pApduFile);
  DeleteAndClear(m_pApduKey);
  DeleteAndClear(m_pApduPin);
  if (m_pDevieHandle != nullptr && m_pDevieHandle->GetHandle() != nullptr) {
    ZImoCloseDevice(m_pDevieHandle->GetHandle());
    m_pDevieHandle->SetHandle(nullptr);
  }
  DeleteAndClear(m_pDevieHandle);
  // Closing a handle does not release a mutex its thread owns: another
  // process would wait for the token until this thread ends.
  while (m_nMutexHolds > 0 && ReleaseDevMutex() == ZI_ERR_OK) {
  }
  // Comes after the release loop, since ReleaseDevMutex fails without the mutex object.
  m_hMutexHandle.reset();
}

HRESULT CDeviceContext::Initialize() {
  static constexpr wchar_t kFunc[] = L"CDeviceContext::Initialize";
  if (m_pDevieHandle != nullptr) {
    return ZI_ERR_OK;  // a second open keeps the objects of the first
  }
  // The table is run from the top, and its order matters: the device info has to exist before the
  // command objects take its pointer. The nothrow form of new gives null instead of an exception,
  // which each entry turns into false.
  struct Step {
    const wchar_t* pszStep;
    const wchar_t* pszReason;
    bool (*pfnCreate)(CDeviceContext*);
  };
  // Each object is stored as soon as it exists; the destructor frees what a
  // failed initialisation made.
  static constexpr Step kSteps[] = {
      {L"new ZI_DEVICE_HANDLE", L"NULL == m_pDevieHandle",
       [](CDeviceContext* p) { return (p->m_pDevieHandle = new (std::nothrow) CDeviceInfo()) != nullptr; }},
      {L"new CAPDUChip", L"NULL == m_pApduChip",
       [](CDeviceContext* p) { return (p->m_pApduChip = new (std::nothrow) CAPDUChip(p->m_pDevieHandle)) != nullptr; }},
      {L"new CAPDUContainer", L"NULL == m_pApduContainer",
       [](CDeviceContext* p) {
         return (p->m_pApduContainer = new (std::nothrow) CAPDUContainer(p->m_pDevieHandle)) != nullptr;
       }},
      {L"new CAPDUCrypto", L"NULL == m_pApduCrypto",
       [](CDeviceContext* p) { return (p->m_pApduCrypto = new (std::nothrow) CAPDUCrypto(p->m_pDevieHandle)) != nullptr; }},
      {L"new CAPDUFile", L"NULL == m_pApduFile",
       [](CDeviceContext* p) { return (p->m_pApduFile = new (std::nothrow) CAPDUFile(p->m_pDevieHandle)) != nullptr; }},
      {L"new CAPDUKey", L"NULL == m_pApduKey",
       [](CDeviceContext* p) { return (p->m_pApduKey = new (std::nothrow) CAPDUKey(p->m_pDevieHandle)) != nullptr; }},
      {L"new CAPDUPin", L"NULL == m_pApduPin",
       [](CDeviceContext* p) { return (p->m_pApduPin = new (std::nothrow) CAPDUPin(p->m_pDevieHandle)) != nullptr; }},
  };
  for (const Step& step : kSteps) {
    if (!step.pfnCreate(this)) {
      ZI_FAIL(kFunc, step.pszStep, step.pszReason, ZI_ERR_NO_MEMORY);
    }
  }
  return ZI_ERR_OK;
}

HRESULT CDeviceContext::Enum(DWORD nDriverType, WORD wPID, char* pszNames, DWORD* pnSize) {
  static constexpr wchar_t kFunc[] = L"CDeviceContext::Enum";
  if (pnSize == nullptr) {
    ZI_FAIL(kFunc, L"CHECK pnSize", L"NULL == pnSize", ZI_ERR_INVALID_PARAMETER);
  }
  // The list is read into a local buffer first, so its size is known before anything is written to
  // the caller's memory.
  std::vector<char> names(ZI_ENUM_BUFFER_LEN, '\0');
  DWORD nSize = ZI_ENUM_BUFFER_LEN;
  const HRESULT hr = ZiFoldResult(ZImoEnumDevice(nDriverType, ZIMO_VID, wPID, names.data(), &nSize));
  if (hr != ZI_ERR_OK) {
    ZI_FAIL(kFunc, L"ZImoEnumDevice(ZIMO5n)", L"ZI_ERR_OK != hResult", hr);
  }
  // A null buffer asks for the size alone; the value that came in through pnSize is not looked at.
  if (pszNames == nullptr) {
    ZiTraceNote(kFunc, L"CHECK pszDevNames");
    *pnSize = nSize;
    return ZI_ERR_OK;
  }
  // Nothing is copied when the buffer is too small, but the needed size is reported. With room for
  // 10 and a list of 40 bytes the caller gets 40 back and can call again.
  if (*pnSize < nSize) {
    *pnSize = nSize;
    ZI_FAIL(kFunc, L"CHECK *pnSize SIZE", L"*pnSize < nSize", ZI_ERR_BUFFER_TOO_SMALL);
  }
  std::memcpy(pszNames, names.data(), nSize);
  *pnSize = nSize;
  return ZI_ERR_OK;
}

HRESULT CDeviceContext::Open(const char* pszDevicePath, DWORD nDriverType) {
  static constexpr wchar_t kFunc[] = L"CDeviceContext::Open";
  if (pszDevicePath == nullptr) {
    ZI_FAIL(kFunc, L"CHECK pszDevName", L"NULL == pszDevName", ZI_ERR_INVALID_DEVICE_NAME);
  }
  // The objects must exist before the transport is opened, because m_pDevieHandle is where it will
  // be kept.
  HRESULT hr = ZiFoldResult(Initialize());
  if (hr != ZI_ERR_OK) {
    ZI_FAIL(kFunc, L"Initialize", L"ZI_ERR_OK != hResult", hr);
  }
  const char* pszName = nullptr;
  DWORD nNameLen = 0;
  hr = CutDeviceName(pszDevicePath, nDriverType, &pszName, &nNameLen);
  if (hr != ZI_ERR_OK) {
    return hr;
  }
  // The short name serves the mutex; the device itself is opened by the full path below.
  hr = SetDeviceName(pszName, nNameLen);
  if (hr != ZI_ERR_OK) {
    ZI_FAIL(kFunc, L"SetDeviceName", L"ZI_ERR_OK != hResult", ZI_ERR_INVALID_DEVICE_NAME);
  }
  IZimoComm* pTransport = nullptr;
  hr = ZiFoldResult(ZImoOpenDevice(pszDevicePath, &pTransport, nDriverType));
  if (hr != ZI_ERR_OK) {
    ZI_FAIL(kFunc, L"ZImoOpenDevice", L"ZI_ERR_OK != hResult", hr);
  }
  // Until SetHandle has run nothing else knows of the transport, so this way out must close it
  // itself.
  if (m_pDevieHandle == nullptr) {
    ZImoCloseDevice(pTransport);
    ZI_FAIL(kFunc, L"CHECK m_pDevieHandle", L"NULL == m_pDevieHandle", ZI_ERR_INVALID_HANDLE);
  }
  m_pDevieHandle->SetHandle(pTransport);
  TraceInfo(L"SetHandle");
  // If this fails the transport stays in m_pDevieHandle, and Close or the destructor closes it.
  hr = ZiFoldResult(CreateDevMutex());
  if (hr != ZI_ERR_OK) {
    ZI_FAIL(kFunc, L"CreateDevMutex", L"ZI_ERR_OK != hResult", hr);
  }
  return ZI_ERR_OK;
}

HRESULT CDeviceContext::Close() {
  // Waits for the mutex first, so the transport is not closed under a command of another holder.
  // The result only decides whether this hold is given back: the transport is closed even if the
  // wait failed.
  const HRESULT hrWait = WaitDevMutex();
  TraceInfo(L"WaitDevMutex return %#x", static_cast<unsigned>(hrWait));
  if (m_pDevieHandle != nullptr && m_pDevieHandle->GetHandle() != nullptr) {
    const HRESULT hrClose = ZImoCloseDevice(m_pDevieHandle->GetHandle());
    TraceInfo(L"ZImoCloseDevice return %#x", static_cast<unsigned>(hrClose));
    // Keeps the destructor, or a second Close, from closing the same transport again.
    m_pDevieHandle->SetHandle(nullptr);
  }
  if (hrWait == ZI_ERR_OK) {
    const HRESULT hrRelease = ReleaseDevMutex();
    TraceInfo(L"ReleaseDevMutex return %#x", static_cast<unsigned>(hrRelease));
  }
  // Gives back holds that callers took and did not release. With one such hold the wait above made
  // the count 2, the release made it 1 and this loop brings it to 0; a failed release ends the
  // loop.
  while (m_nMutexHolds > 0 && ReleaseDevMutex() == ZI_ERR_OK) {
  }
  m_hMutexHandle.reset();
  TraceInfo(L"CloseDevMutex");
  return ZI_ERR_OK;
}

HRESULT CDeviceContext::SetDeviceName(const char* pszName, DWORD nLen) {
  if (pszName == nullptr) {
    ZI_FAIL(L"CDeviceContext::SetDeviceName", L"Check pszDevName", L"pszDeviceName == NULL",
                  ZI_ERR_INVALID_DEVICE_NAME);
  }
  // The name must leave room for its NUL in the field and, behind "Global\",
  // in the mutex name.
  if (nLen == 0 || nLen >= ZI_DEVICE_NAME_LEN || nLen + 7 >= ZI_MUTEX_NAME_LEN) {
    // With the 128 characters of the mutex name, 120 still pass that part of the check (7 + 120 +
    // NUL = 128) and 121 do not.
    ZI_FAIL(L"CDeviceContext::SetDeviceName", L"Check nLen", L"nLen >= MUTEX_NAME_LEN - 7",
                  ZI_ERR_INVALID_DEVICE_NAME);
  }
  // The copy below writes no NUL; the zeros set here end the name and remove what is left of a
  // longer earlier one.
  std::memset(m_szDeviceName, 0, sizeof(m_szDeviceName));
  std::memcpy(m_szDeviceName, pszName, nLen);
  return ZI_ERR_OK;
}

HRESULT CDeviceContext::CreateDevMutex() {
  // Lower case makes paths that differ only in case lead to the same mutex. The stored name itself
  // is changed. The cast is needed because tolower is undefined for negative char values other
  // than EOF.
  for (char* p = m_szDeviceName; *p != '\0'; ++p) {
    *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  }
  char szMutexName[ZI_MUTEX_NAME_LEN] = {};
  // The "Global\" prefix makes the mutex visible across Windows sessions; "SN01" becomes
  // "Global\sn01". snprintf returns the length the full text needs, so a result of the buffer size
  // or more means the name was cut, and a cut name could be the same for two tokens.
  const int nWritten = std::snprintf(szMutexName, sizeof(szMutexName), "Global\\%s", m_szDeviceName);
  if (nWritten < 0 || static_cast<DWORD>(nWritten) >= ZI_MUTEX_NAME_LEN) {
    ZI_FAIL(L"CDeviceContext::CreateDevMutex", L"Format mutex name", L"nLen >= 128", ZI_ERR_INVALID_DEVICE_NAME);
  }
  const HRESULT hr = CDeviceMutex::Create(szMutexName, &m_hMutexHandle);
  // The lock that serialises the token's commands serialises its session
  // too: the process's other handles on the token share theirs with this one.
  if (hr == ZI_ERR_OK && m_pDevieHandle != nullptr) {
    m_pDevieHandle->JoinTokenSession(szMutexName);
  }
  return hr;
}

// Each successful wait must be paired with one ReleaseDevMutex. The wait is limited to
// ZI_DEVICE_MUTEX_WAIT_MS, so callers have to handle a failure.
HRESULT CDeviceContext::WaitDevMutex() {
  if (!m_hMutexHandle) {
    ZI_FAIL(L"CDeviceContext::WaitDevMutex", L"CHECK m_hMutexHandle", L"NULL == m_hMutexHandle",
                  ZI_ERR_INVALID_HANDLE);
  }
  const HRESULT hr = m_hMutexHandle->Wait(ZI_DEVICE_MUTEX_WAIT_MS);
  if (hr != ZI_ERR_OK) {
    ZI_FAIL(L"CDeviceContext::WaitDevMutex", L"WaitForSingleObject", L"WAIT_OBJECT_0 != dwWaitResult", hr);
  }
  // Counted only after a successful wait, so Close and the destructor know how many releases are
  // due.
  ++m_nMutexHolds;
  return ZI_ERR_OK;
}

HRESULT CDeviceContext::ReleaseDevMutex() {
  if (!m_hMutexHandle) {
    return ZI_ERR_INVALID_HANDLE;
  }
  const HRESULT hr = m_hMutexHandle->Release();
  // A failed release leaves the count as it is; the loops in Close and the destructor therefore
  // also test the result, or they would not end.
  if (hr != ZI_ERR_OK) {
    ZI_FAIL(L"CDeviceContext::ReleaseDevMutex", L"ReleaseMutex", L"!hResult", hr);
  }
  if (m_nMutexHolds > 0) {
    --m_nMutexHolds;
  }
  return ZI_ERR_OK;
}

void CDeviceContext::TraceInfo(const wchar_t* pszFormat, ...) {
  CLastErrorKeeper keep;
  // Tested before the formatting, so a switched-off trace costs no text work.
  if (!ZiTraceEnabled(ZI_TRACE_FLAG_STEP)) {
    return;
  }
  wchar_t szText[ZI_TRACE_LINE_CHARS] = {};
  va_list args;
  va_start(args, pszFormat);
  // The size is given in wide characters, as vswprintf expects, not in bytes.
  std::vswprintf(szText, ZI_TRACE_LINE_CHARS, pszFormat, args);
  va_end(args);
  ZiTraceGuidStrings(ZI_TRACE_FLAG_STEP, ZI_TRACE_MSG_ENTRY, kMsgGuidDeviceContext, L"CDeviceContext::TraceInfo",
                     szText);
}

namespace {

// The compiled-in root did not vouch for the token's authentication key: a
// root the issuer installed as a machine setting may. The setting is read
// only here, so tokens under the compiled-in roots never wait for it; when
// no root of it vouches either, the compiled-in root's answer stands.
HRESULT VerifyByIssuerRoots(bool bSm2, const BYTE* pbyDigest, const BYTE* pbySignature, HRESULT hCompiledIn) {
  static constexpr wchar_t kFunc[] = L"CDeviceContext::SetSessionKey";
  const SZiIssuerRoots roots = ZiReadIssuerRoots();
  bool bVouched = false;
  if (bSm2) {
    // any_of stops at the first root that verifies. An empty list gives false, and the result of
    // the compiled-in root is returned.
    bVouched = std::any_of(roots.sm2.begin(), roots.sm2.end(), [&](const ZI_SM2_PUBLIC_KEY& root) {
      return SM2_Verify(root.X, pbyDigest, pbySignature, 64) == ZI_ERR_OK;
    });
  } else {
    bVouched = std::any_of(roots.rsa.begin(), roots.rsa.end(), [&](const ZI_RSA_PUBLIC_KEY& root) {
      return RSA_Verify(&root, ZI_ALG_SHA1, pbyDigest, pbySignature, 128) == ZI_ERR_OK;
    });
  }
  if (!bVouched) {
    return hCompiledIn;
  }
  ZiTraceNote(kFunc, L"authentication key signed by an issuer root of the machine setting");
  return ZI_ERR_OK;
}

}  // namespace

// Makes a random session key, encrypts it under the external-authentication key and then under the
// token's public key, and sends it to the token. Before the second encryption the token's public
// key must be vouched for by a root signature.
HRESULT CDeviceContext::SetSessionKey(BOOL bForce) {
  static constexpr wchar_t kFunc[] = L"CDeviceContext::SetSessionKey";
  if (m_pDevieHandle == nullptr || m_pApduPin == nullptr || m_pApduChip == nullptr) {
    ZI_FAIL(kFunc, L"CHECK m_pDevieHandle", L"NULL == m_pDevieHandle", ZI_ERR_INVALID_HANDLE);
  }
  // Without bForce a channel that still answers keeps its key; with bForce the probe is skipped
  // and a new key is always negotiated.
  if (!bForce && m_pApduPin->CheckSessionKey() == ZI_ERR_OK) {
    ZiTraceNote(kFunc, L"CheckSessionKey OK");
    return ZI_ERR_OK;
  }
  const BYTE byFamily = m_pDevieHandle->GetAlgFamily();
  // This one flag picks the whole set: SM3 and SM2 for the SM4 family, SHA-1 and RSA for the
  // others.
  const bool bSm2 = byFamily == ZI_ALG_SM4;
  // ZI_FAIL has to return from the lambda, which has no return of its own; callers then return its
  // value.
  const auto fail = [&](const wchar_t* pszStep, HRESULT hr) {
    hr = ZiFoldResult(hr);
    ZI_FAIL(kFunc, pszStep, L"ZI_ERR_OK != hResult", hr);
  };
  if (m_pDevieHandle->GetRootPublicKey() == nullptr) {
    return fail(L"CHECK RootPublicKey", ZI_ERR_INVALID_HANDLE);
  }

  CWipedArray<ZI_SESSION_KEY_LEN> sessionKey;
  HRESULT hr = GenRand(ZI_SESSION_KEY_LEN, sessionKey.data(), TRUE);
  if (hr != ZI_ERR_OK) return fail(L"GenRand", hr);

  // W: the session key under the external-authentication key.
  CWipedArray<64> wrappedOnce;
  // Goes in as the size of the buffer and comes back as the length of the encrypted key, which the
  // second encryption uses.
  unsigned nWrappedOnce = static_cast<unsigned>(wrappedOnce.size());
  // Turns away a family without a known key length, or with a key of more than 16 bytes, before
  // the authentication key is used with it.
  if (ZiSymKeyLength(byFamily) == 0 || ZiSymKeyLength(byFamily) > 16) {
    return fail(L"CSymKeyHandle::Encrypt", ZI_ERR_INVALID_ALGORITHM);
  }
  hr = CSymKeyHandle::Encrypt(byFamily, m_pDevieHandle->GetAuthKey(), sessionKey.data(), ZI_SESSION_KEY_LEN,
                              wrappedOnce.data(), &nWrappedOnce);
  if (hr != ZI_ERR_OK) return fail(L"CSymKeyHandle::Encrypt", hr);

  // The token's authentication key and the issuer's signature over it.
  BYTE publicKey[132] = {};
  BYTE signature[128] = {};
  hr = m_pApduChip->ExportAuthKey(bSm2 ? ZI_ALG_SM4 : 3, publicKey, signature);
  if (hr != ZI_ERR_OK) return fail(L"m_pApduChip->ExportAuthKey", hr);
  const DWORD nPublicLen = bSm2 ? 64 : 132;

  HASH_CTX* pHash = nullptr;
  hr = Hash_Init(&pHash, bSm2 ? ZI_ALG_SM3 : ZI_ALG_SHA1);
  if (hr != ZI_ERR_OK) return fail(L"Hash_Init", hr);
  // The marker must go in before the key, as the signature covers them in this order: 12 + 64 = 76
  // bytes for SM2, 12 + 132 = 144 for RSA.
  hr = Hash_Update(pHash, reinterpret_cast<const BYTE*>(kProductMarker), kProductMarkerLen);
  if (hr == ZI_ERR_OK) {
    hr = Hash_Update(pHash, publicKey, nPublicLen);
  }
  if (hr != ZI_ERR_OK) {
    // This path leaves before Hash_Final, so it has to free the context itself.
    SoftCrypto::Hash_Free(pHash);
    return fail(L"Hash_Update", hr);
  }
  BYTE digest[64] = {};
  unsigned nDigest = sizeof(digest);
  hr = Hash_Final(pHash, digest, &nDigest);
  if (hr != ZI_ERR_OK) return fail(L"Hash_Final", hr);

  // The SM2 result is 97 bytes longer than its input, so 16 bytes in need 113; the RSA result is
  // as long as the 128-byte modulus.
  std::vector<BYTE> wrapped(bSm2 ? nWrappedOnce + 97 : 128);
  unsigned nWrapped = static_cast<unsigned>(wrapped.size());
  if (bSm2) {
    const auto* pRoot = static_cast<const ZI_SM2_PUBLIC_KEY*>(m_pDevieHandle->GetRootPublicKey());
    // The signature must be checked before SM2_Encrypt: otherwise the session key would go out
    // under a public key that no root has signed.
    hr = SM2_Verify(pRoot->X, digest, signature, 64);
    if (hr != ZI_ERR_OK) hr = VerifyByIssuerRoots(true, digest, signature, hr);
    if (hr != ZI_ERR_OK) return fail(L"SM2_Verify", hr);
    hr = SM2_Encrypt(publicKey, wrappedOnce.data(), nWrappedOnce, wrapped.data(), &nWrapped);
    if (hr != ZI_ERR_OK) return fail(L"SM2_Encrypt", hr);
  } else {
    const auto* pRoot = static_cast<const ZI_RSA_PUBLIC_KEY*>(m_pDevieHandle->GetRootPublicKey());
    hr = RSA_Verify(pRoot, ZI_ALG_SHA1, digest, signature, 128);
    // The issuer roots are asked only after the compiled-in root has failed. Its error is passed
    // along, so that is what the caller sees if they do not verify either.
    if (hr != ZI_ERR_OK) hr = VerifyByIssuerRoots(false, digest, signature, hr);
    if (hr != ZI_ERR_OK) return fail(L"RSA_Verify", hr);
    ZI_RSA_PUBLIC_KEY tokenKey{};
    // Splits the exported key: bytes 0 to 127 are the modulus, 128 to 131 the exponent.
    std::memcpy(tokenKey.Modulus, publicKey, 128);
    tokenKey.ModulusLen = 128;
    std::memcpy(tokenKey.PublicExponent, publicKey + 128, 4);
    tokenKey.PublicExponentLen = 4;
    hr = RSA_Encrypt(&tokenKey, wrappedOnce.data(), nWrappedOnce, wrapped.data(), &nWrapped, 1);
    if (hr != ZI_ERR_OK) return fail(L"RSA_Encrypt", hr);
  }

  // The token gets the key before the host starts to use it, so if the token refuses it the host's
  // transport key is not replaced.
  hr = m_pApduPin->SetSessionKey(wrapped.data(), nWrapped);
  if (hr != ZI_ERR_OK) return fail(L"m_pApduPin->SetSessionKey", hr);
  hr = m_pDevieHandle->SetTransKey(sessionKey.data());
  if (hr != ZI_ERR_OK) return fail(L"m_pDevieHandle->SetTransKey", hr);
  return ZI_ERR_OK;
}

CTovuContext::CTovuContext() { TraceInfo(L"CTovuContext: Constructor"); }

// Frees nothing itself: the base destructor runs next and deletes the objects that Initialize
// handed over.
CTovuContext::~CTovuContext() { TraceInfo(L"CTovuContext: Destructor"); }

HRESULT CTovuContext::Initialize() {
  static constexpr wchar_t kFunc[] = L"CTovuContext::Initialize";
  if (m_pDevieHandle != nullptr) {
    return ZI_ERR_OK;  // a second open keeps the objects of the first
  }
  // All seven objects or none: the context never holds half a set.
  std::unique_ptr<CDeviceInfo> pDevieHandle(new (std::nothrow) CDeviceInfo());
  if (!pDevieHandle) {
    ZI_FAIL(kFunc, L"new ZI_DEVICE_HANDLE", L"NULL == pDevieHandle", ZI_ERR_NO_MEMORY);
  }
  // The plain pointer stays valid after release() below, since only the ownership moves and not
  // the object.
  CDeviceInfo* pInfo = pDevieHandle.get();
  std::unique_ptr<CAPDUChip> pApduChip(new (std::nothrow) CAPDUChipTovu(pInfo));
  std::unique_ptr<CAPDUContainer> pApduContainer(new (std::nothrow) CAPDUContainer(pInfo));
  std::unique_ptr<CAPDUCrypto> pApduCrypto(new (std::nothrow) CAPDUCrypto(pInfo));
  std::unique_ptr<CAPDUFile> pApduFile(new (std::nothrow) CAPDUFile(pInfo));
  std::unique_ptr<CAPDUKey> pApduKey(new (std::nothrow) CAPDUKey(pInfo));
  std::unique_ptr<CAPDUPin> pApduPin(new (std::nothrow) CAPDUPinTovu(pInfo));
  // Lists the six command objects with their trace texts, so one loop can report the first that is
  // missing. On that return the unique_ptrs are destroyed in reverse order, the device info last.
  const struct {
    bool bMade;
    const wchar_t* pszStep;
    const wchar_t* pszReason;
  } checks[] = {
      {pApduChip != nullptr, L"new CAPDUChipTovu", L"NULL == pApduChip"},
      {pApduContainer != nullptr, L"new CAPDUContainer", L"NULL == pApduContainer"},
      {pApduCrypto != nullptr, L"new CAPDUCrypto", L"NULL == pApduCrypto"},
      {pApduFile != nullptr, L"new CAPDUFile", L"NULL == pApduFile"},
      {pApduKey != nullptr, L"new CAPDUKey", L"NULL == pApduKey"},
      {pApduPin != nullptr, L"new CAPDUPinTovu", L"NULL == pApduPin"},
  };
  for (const auto& check : checks) {
    if (!check.bMade) {
      ZI_FAIL(kFunc, check.pszStep, check.pszReason, ZI_ERR_NO_MEMORY);
    }
  }
  // Reached only when every object exists. release() gives up ownership, so the local pointers no
  // longer delete what the context now holds, and a non-null m_pDevieHandle makes later calls
  // return early.
  SetDeviceHandle(pDevieHandle.release());
  SetAPDUChip(pApduChip.release());
  SetAPDUContainer(pApduContainer.release());
  SetAPDUCrypto(pApduCrypto.release());
  SetAPDUFile(pApduFile.release());
  SetAPDUKey(pApduKey.release());
  SetAPDUPin(pApduPin.release());
  return ZI_ERR_OK;
}
