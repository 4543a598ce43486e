/*
 * Carries commands to a token through the PC/SC smart card service, whose functions are looked up
 * in WinSCard.dll at run time. An open builds a record of context, card handle and protocol in
 * m_hDevHandle and keeps the reader's name in m_szDevName, from which a lost connection is opened
 * again. ZImoSendCommand hands the command to SendPieces, which cuts it into framed pieces, sends
 * each through ZimoTransmit and gathers the reply in m_recvBuffer. ZimoTransmit repairs a reset or
 * lost connection, and SendPieces decides whether the chain can go on or must start again.
 * Enumeration opens each matching reader for a moment to read its product id.
 */
#include <zimo/CZimoCCID.h>
#include <zimo/ZiTrace.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <new>

ZI_TRACE_SOURCE("ZIMOCCID.cpp");

namespace {

// {9A3D7B14-2C6E-4F08-B5D1-6E4A0C8F3B27}
const GUID kMsgGuidCcid = {0x9A3D7B14, 0x2C6E, 0x4F08, {0xB5, 0xD1, 0x6E, 0x4A, 0x0C, 0x8F, 0x3B, 0x27}};

// The class byte of the last or only piece, and of GET RESPONSE. kClaChained adds bit 0x10, which
// tells the card that more pieces of the same command follow.
constexpr BYTE kClaLast = 0x80;
constexpr BYTE kClaChained = 0x90;
constexpr BYTE kInsFrame = 0x10;
constexpr BYTE kInsGetResponse = 0xC0;
// First status byte of 61xx: the answer has more data waiting, and the second byte says how much,
// 0 standing for 256.
constexpr BYTE kSw1MoreData = 0x61;
constexpr DWORD kAtrBufferLen = 260;
// Readers examined per enumeration, and the ANSI room for one name.
constexpr DWORD kMaxReadersExamined = 10;
constexpr int kMaxAnsiReaderName = 128;

// Results after which the connection is worth reopening rather than giving up.
bool IsLostConnection(LONG nResult) {
  // The cast brings plain Win32 codes and negative service results into one unsigned switch.
  switch (static_cast<DWORD>(nResult)) {
    case ERROR_INVALID_HANDLE:
    case ERROR_GEN_FAILURE:
    case static_cast<DWORD>(SCARD_E_NO_SERVICE):
    case static_cast<DWORD>(SCARD_E_SERVICE_STOPPED):
    // A pulled reader: 433 and its result form, and the platform's
    // device-not-connected error with its result form.
    case 433u:
    // 0x1B1 is 433 and 0x48F is 1167, ERROR_DEVICE_NOT_CONNECTED: the same two errors, wrapped as
    // HRESULTs.
    case 0x800701B1u:
    case ERROR_DEVICE_NOT_CONNECTED:
    case 0x8007048Fu:
      return true;
    default:
      return false;
  }
}

// The transport's own numbered messages: 12 the lost connection is
// released, 13 and 14 the results of its disconnect and context release,
// 15 a send reopens a connection lost earlier, 16 the transmit result that
// made the transport reopen.
constexpr USHORT kMsgReopenRelease = 12;
constexpr USHORT kMsgReopenDisconnect = 13;
constexpr USHORT kMsgReopenReleaseContext = 14;
constexpr USHORT kMsgSendReopen = 15;
constexpr USHORT kMsgTransmitLost = 16;

void TraceCcidMessage(USHORT nMessage, const wchar_t* pszFunc) {
  ZiTraceGuidStrings(ZI_TRACE_FLAG_INFO, nMessage, kMsgGuidCcid, pszFunc, nullptr);
}

// The text is "0x" and eight digits, so with its NUL it takes 11 of the 16 characters; 433 shows
// as 0x000001B1.
void TraceCcidResult(USHORT nMessage, const wchar_t* pszFunc, LONG nResult) {
  wchar_t szResult[16];
  std::swprintf(szResult, sizeof(szResult) / sizeof(szResult[0]), L"0x%08lX", static_cast<unsigned long>(nResult));
  ZiTraceGuidStrings(ZI_TRACE_FLAG_INFO, nMessage, kMsgGuidCcid, pszFunc, szResult);
}

}  // namespace

CZimoCCID::CZimoCCID() : CZimoDriver(ZI_DRV_CCID, nullptr) {
  ZiTraceGuidStrings(ZI_TRACE_FLAG_STEP, ZI_TRACE_MSG_ENTRY, kMsgGuidCcid, L"CZimoCCID::CZimoCCID", L"Constructor");
  // The result shows again as E_HANDLE in every call that needs the library.
  Initialize();
}

CZimoCCID::~CZimoCCID() {
  ZiTraceGuidStrings(ZI_TRACE_FLAG_STEP, ZI_TRACE_MSG_EXIT, kMsgGuidCcid, L"CZimoCCID::~CZimoCCID", L"Destructor");
  // The close calls through pointers into the library, so it must come before FreeLibrary.
  if (m_hDevHandle != nullptr) {
    ZImoCloseDevice();
  }
  if (m_hDevHandle != nullptr) {
    // The service refused the disconnect: the record must not outlive us.
    delete Info();
    m_hDevHandle = nullptr;
  }
  if (m_hWinSCardDLL != nullptr) {
    FreeLibrary(m_hWinSCardDLL);
    m_hWinSCardDLL = nullptr;
  }
}

// Works on a local handle and stores m_hWinSCardDLL only when every entry point is found. A
// non-null member therefore means that all the function pointers can be called, which is what
// CheckLibrary relies on.
HRESULT CZimoCCID::Initialize() {
  static constexpr wchar_t kFunc[] = L"CZimoCCID::Initialize";
  // The system's own library only: a bare name would also find one planted
  // in the application's or the current folder.
  HMODULE hWinSCardDLL = LoadLibraryExW(L"WinSCard.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (hWinSCardDLL == nullptr) {
    ZI_FAIL(kFunc, L"LoadLibrary WinSCard.dll", L"NULL == hWinSCardDLL", E_HANDLE);
  }
  struct SEntry {
    const char* pszName;
    const wchar_t* pszStep;
    const wchar_t* pszReason;
    void** ppfn;
  };
  // Ties each export's name to the member that receives its address; a function added to the class
  // needs its row here.
  const SEntry entries[] = {
      {"SCardEstablishContext", L"SCardEstablishContext", L"NULL == SCardEstablishContext",
       reinterpret_cast<void**>(&m_pfnEstablishContext)},
      {"SCardReleaseContext", L"SCardReleaseContext", L"NULL == SCardReleaseContext",
       reinterpret_cast<void**>(&m_pfnReleaseContext)},
      {"SCardIsValidContext", L"SCardIsValidContext", L"NULL == SCardIsValidContext",
       reinterpret_cast<void**>(&m_pfnIsValidContext)},
      {"SCardListReadersW", L"SCardListReadersW", L"NULL == SCardListReadersW",
       reinterpret_cast<void**>(&m_pfnListReadersW)},
      {"SCardConnectA", L"SCardConnectA", L"NULL == SCardConnectA", reinterpret_cast<void**>(&m_pfnConnectA)},
      {"SCardFreeMemory", L"SCardFreeMemory", L"NULL == SCardFreeMemory", reinterpret_cast<void**>(&m_pfnFreeMemory)},
      {"SCardReconnect", L"SCardReconnect", L"NULL == SCardReconnect", reinterpret_cast<void**>(&m_pfnReconnect)},
      {"SCardDisconnect", L"SCardDisconnect", L"NULL == SCardDisconnect", reinterpret_cast<void**>(&m_pfnDisconnect)},
      {"SCardTransmit", L"SCardTransmit", L"NULL == SCardTransmit", reinterpret_cast<void**>(&m_pfnTransmit)},
      {"SCardGetAttrib", L"SCardGetAttrib", L"NULL == SCardGetAttrib", reinterpret_cast<void**>(&m_pfnGetAttrib)},
  };
  for (const SEntry& entry : entries) {
    FARPROC pfn = GetProcAddress(hWinSCardDLL, entry.pszName);
    if (pfn == nullptr) {
      ZI_TRACE_FAIL(kFunc, entry.pszStep, entry.pszReason, ZI_ERR_LIBRARY_ENTRY);
      // The whole table is cleared, rows not reached yet included, so that no member points into
      // the library about to be unloaded.
      for (const SEntry& other : entries) {
        *other.ppfn = nullptr;
      }
      FreeLibrary(hWinSCardDLL);
      return ZI_ERR_LIBRARY_ENTRY;
    }
    *entry.ppfn = reinterpret_cast<void*>(pfn);
  }
  m_hWinSCardDLL = hWinSCardDLL;
  ZiTraceStep(kFunc, L"LoadLibrary WinSCard.dll");
  return ZI_ERR_OK;
}

// The public calls run this before they use a function pointer. The helpers ReleaseInfo,
// SendPieces and ZimoTransmit do not check again and rely on their callers.
HRESULT CZimoCCID::CheckLibrary(const wchar_t* pszFunc) const {
  if (m_hWinSCardDLL == nullptr) {
    ZI_FAIL(pszFunc, L"LoadLibrary WinSCard.dll", L"NULL == m_hWinSCardDLL", E_HANDLE);
  }
  return ZI_ERR_OK;
}

// Ends the card connection first and then the context it was made in. SCARD_LEAVE_CARD does not
// reset the card, which other programs may be sharing. The record itself is not freed: the caller
// still owns it, on success and on failure.
HRESULT CZimoCCID::ReleaseInfo(SCardInfo* pInfo, const wchar_t* pszFunc) {
  LONG nResult = m_pfnDisconnect(pInfo->hCard, SCARD_LEAVE_CARD);
  if (nResult != SCARD_S_SUCCESS) {
    const HRESULT hr = ZiFoldResult(nResult);
    ZI_FAIL(pszFunc, L"Failed SCardDisconnect", L"SCARD_S_SUCCESS != hResult", hr);
  }
  pInfo->hCard = 0;
  nResult = m_pfnReleaseContext(pInfo->hContext);
  if (nResult != SCARD_S_SUCCESS) {
    const HRESULT hr = ZiFoldResult(nResult);
    ZI_FAIL(pszFunc, L"Failed SCardReleaseContext", L"SCARD_S_SUCCESS != hResult", hr);
  }
  pInfo->hContext = 0;
  return ZI_ERR_OK;
}

// Builds the new connection in a record of its own and puts it into m_hDevHandle only when
// everything has worked. A failed open thus leaves an earlier connection and its name as they
// were.
HRESULT CZimoCCID::ZImoOpenDevice(const char* pszDevicePath) {
  static constexpr wchar_t kFunc[] = L"CZimoCCID::ZImoOpenDevice";
  HRESULT hr = CheckLibrary(kFunc);
  if (hr != ZI_ERR_OK) {
    return hr;
  }
  if (pszDevicePath == nullptr) {
    ZI_FAIL(kFunc, L"CHECK pszDevName", L"NULL == pszDevName", ZI_ERR_INVALID_PARAMETER);
  }
  // The name is kept for reopening; one that does not fit is refused
  // rather than cut, since a cut name would reopen another reader.
  const size_t nNameLen = strnlen(pszDevicePath, kMaxReaderName);
  // strnlen stops at kMaxReaderName, so reaching that value means there is no room left for the
  // NUL.
  if (nNameLen >= kMaxReaderName) {
    ZI_FAIL(kFunc, L"CHECK pszDevName", L"strlen(pszDevName) >= 64", ZI_ERR_INVALID_DEVICE_NAME);
  }
  auto* pInfo = new (std::nothrow) SCardInfo();
  if (pInfo == nullptr) {
    ZI_FAIL(kFunc, L"New pointer", L"!pSCardInfo", E_OUTOFMEMORY);
  }
  LONG nResult = m_pfnEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &pInfo->hContext);
  if (nResult != SCARD_S_SUCCESS) {
    hr = ZiFoldResult(nResult);
    ZI_TRACE_FAIL(kFunc, L"Failed SCardEstablishContext", L"SCARD_S_SUCCESS != hResult", hr);
    delete pInfo;
    return hr;
  }
  nResult = m_pfnIsValidContext(pInfo->hContext);
  if (nResult == SCARD_S_SUCCESS) {
    // Shared mode lets other programs use the card too. Either protocol is accepted, and the one
    // agreed on lands in nProtocol, which each later transmit must name.
    nResult = m_pfnConnectA(pInfo->hContext, pszDevicePath, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                            &pInfo->hCard, &pInfo->nProtocol);
    if (nResult != SCARD_S_SUCCESS) {
      hr = ZiFoldResult(nResult);
      ZI_TRACE_FAIL(kFunc, L"Failed SCardConnect", L"SCARD_S_SUCCESS != hResult", hr);
    } else if (pInfo->hCard == 0) {
      hr = ZiFoldWin32(GetLastError());
      ZI_TRACE_FAIL(kFunc, L"Invalid Handle Value", L"0 == pSCardInfo->pCardHandle", hr);
    }
  } else {
    hr = ZiFoldResult(nResult);
    ZI_TRACE_FAIL(kFunc, L"Failed SCardIsValidContext", L"SCARD_S_SUCCESS != hResult", hr);
  }
  // The context exists on every path that gets here with an error, so it is released each time;
  // the card only if a handle was given.
  if (hr != ZI_ERR_OK) {
    if (pInfo->hCard != 0) {
      m_pfnDisconnect(pInfo->hCard, SCARD_LEAVE_CARD);
    }
    m_pfnReleaseContext(pInfo->hContext);
    delete pInfo;
    return hr;
  }
  // A record of an earlier open of this object must not leak.
  if (m_hDevHandle != nullptr) {
    // The result is not checked: the new connection already stands, and the old record goes even
    // if the service refuses.
    ReleaseInfo(Info(), kFunc);
    delete Info();
  }
  // memcpy brings no NUL along; the zeros written here end the name.
  std::memset(m_szDevName, 0, sizeof(m_szDevName));
  std::memcpy(m_szDevName, pszDevicePath, nNameLen);
  // From here on the object owns the record.
  m_hDevHandle = pInfo;
  ZiTraceStep(kFunc, L"SCardConnect");
  return ZI_ERR_OK;
}

// If the service refuses the release, the record and the name stay in place and m_hDevHandle
// remains non-null. The destructor and ZImoGetDeviceID test for that and delete the record
// themselves.
HRESULT CZimoCCID::ZImoCloseDevice() {
  static constexpr wchar_t kFunc[] = L"CZimoCCID::ZImoCloseDevice";
  if (m_hDevHandle == nullptr) {
    ZI_FAIL(kFunc, L"CHECK m_hDevHandle", L"NULL == m_hDevHandle", ZI_ERR_INVALID_HANDLE);
  }
  HRESULT hr = CheckLibrary(kFunc);
  if (hr != ZI_ERR_OK) {
    return hr;
  }
  hr = ReleaseInfo(Info(), kFunc);
  if (hr != ZI_ERR_OK) {
    return hr;
  }
  // An empty name marks a device closed on purpose; with a name left, the next ZImoSendCommand
  // would open it again.
  std::memset(m_szDevName, 0, sizeof(m_szDevName));
  delete Info();
  m_hDevHandle = nullptr;
  ZiTraceStep(kFunc, L"SCardReleaseContext");
  return ZI_ERR_OK;
}

// Drops the old connection and opens the same reader again by its kept name. If that open fails,
// m_hDevHandle is null but the name is still there, so the next ZImoSendCommand tries once more.
HRESULT CZimoCCID::ZImoReopenDevice() {
  static constexpr wchar_t kFunc[] = L"CZimoCCID::ZImoReopenDevice";
  // Empty when nothing was opened, or after ZImoCloseDevice.
  if (m_szDevName[0] == '\0') {
    ZI_FAIL(kFunc, L"CHECK m_szDevName", L"strlen(m_szDevName) == 0", static_cast<HRESULT>(0x80070015u));
  }
  HRESULT hr = CheckLibrary(kFunc);
  if (hr != ZI_ERR_OK) {
    return hr;
  }
  if (m_hDevHandle != nullptr) {
    TraceCcidMessage(kMsgReopenRelease, kFunc);
    SCardInfo* pInfo = Info();
    // Both results are only traced: on a lost connection these calls may well fail, and that must
    // not stop the reopening.
    TraceCcidResult(kMsgReopenDisconnect, kFunc, m_pfnDisconnect(pInfo->hCard, SCARD_LEAVE_CARD));
    TraceCcidResult(kMsgReopenReleaseContext, kFunc, m_pfnReleaseContext(pInfo->hContext));
    delete pInfo;
    m_hDevHandle = nullptr;
  }
  // The open copies the name again; it must not read the buffer it fills.
  char szName[kMaxReaderName] = {};
  // One byte less than the buffer, so the last byte stays 0 and the copy always ends.
  std::memcpy(szName, m_szDevName, sizeof(szName) - 1);
  hr = ZiFoldResult(ZImoOpenDevice(szName));
  if (hr != ZI_ERR_OK) {
    ZI_FAIL(kFunc, L"ZImoOpenDevice", L"ZI_ERR_OK != hResult", hr);
  }
  ZiTraceStep(kFunc, L"ZImoOpenDevice");
  return ZI_ERR_OK;
}

// Opens the named reader for a moment through the object's own open and close, then puts the
// object's earlier connection back. The two outputs are written only on success.
HRESULT CZimoCCID::ZImoGetDeviceID(const char* pszDevicePath, WORD* pwVID, WORD* pwPID) {
  static constexpr wchar_t kFunc[] = L"CZimoCCID::ZImoGetDeviceID";
  if (pwVID == nullptr || pwPID == nullptr) {
    ZI_FAIL(kFunc, L"CHECK pwVID and pwPID", L"NULL == pwVID || NULL == pwPID", ZI_ERR_INVALID_PARAMETER);
  }
  HRESULT hr = CheckLibrary(kFunc);
  if (hr != ZI_ERR_OK) {
    return hr;
  }
  // The temporary connection's close clears the name: keep both aside.
  void* const pKept = m_hDevHandle;
  char szKept[kMaxReaderName];
  std::memcpy(szKept, m_szDevName, sizeof(szKept));
  // With a null handle the open below finds no earlier record, and so does not release the one
  // kept aside.
  m_hDevHandle = nullptr;
  const auto restore = [&] {
    m_hDevHandle = pKept;
    std::memcpy(m_szDevName, szKept, sizeof(szKept));
  };

  hr = ZiFoldResult(ZImoOpenDevice(pszDevicePath));
  if (hr != ZI_ERR_OK) {
    ZI_TRACE_FAIL(kFunc, L"ZImoOpenDevice", L"ZI_ERR_OK != hResult", hr);
    restore();
    return hr;
  }
  if (m_hDevHandle == nullptr) {
    ZI_TRACE_FAIL(kFunc, L"CHECK m_hDevHandle", L"!m_hDevHandle", ZI_ERR_INVALID_DEVICE);
    restore();
    return ZI_ERR_INVALID_DEVICE;
  }
  BYTE rgbAtr[kAtrBufferLen] = {};
  DWORD nAtrLen = sizeof(rgbAtr);
  // The product id is read from bytes 6 and 7 of the ATR, high byte first: 0x12 and 0x34 give
  // 0x1234. Hence the minimum of 8 bytes. The vendor id is not read from the card but is the
  // constant ZIMO_VID.
  const LONG nResult = m_pfnGetAttrib(Info()->hCard, SCARD_ATTR_ATR_STRING, rgbAtr, &nAtrLen);
  if (nResult != SCARD_S_SUCCESS) {
    hr = ZiFoldResult(nResult);
    ZI_TRACE_FAIL(kFunc, L"SCardGetAttrib", L"SCARD_S_SUCCESS != hResult", hr);
  } else if (nAtrLen < 8 || nAtrLen > sizeof(rgbAtr)) {
    // Too short to hold a product id.
    hr = ZI_ERR_INVALID_DEVICE;
    ZI_TRACE_FAIL(kFunc, L"SCardGetAttrib", L"nAtrLen < 8", hr);
  } else {
    *pwVID = ZIMO_VID;
    *pwPID = static_cast<WORD>((rgbAtr[6] << 8) | rgbAtr[7]);
  }
  // The result is left aside; what counts is whether a record remains afterwards.
  ZImoCloseDevice();
  if (m_hDevHandle != nullptr) {
    // The service refused the close: the temporary record still goes.
    delete Info();
  }
  // Only after the close, which clears both the handle and the name, and after the leftover record
  // is deleted, since this overwrites the pointer to it.
  restore();
  if (hr == ZI_ERR_OK) {
    ZiTraceStep(kFunc, L"SCardGetAttrib");
  }
  return hr;
}

// Writes the names of matching readers one after another, each with its NUL, and a final NUL
// behind the last. *pnSize is the buffer's size in bytes on entry and the bytes used on return:
// names of 20 and 22 characters take 21 + 23 + 1 = 45. No match gives success with 0, and an error
// leaves *pnSize unchanged.
HRESULT CZimoCCID::ZImoEnumDevice(WORD, WORD wPID, char* pszNames, DWORD* pnSize) {
  static constexpr wchar_t kFunc[] = L"CZimoCCID::ZImoEnumDevice";
  HRESULT hr = CheckLibrary(kFunc);
  if (hr != ZI_ERR_OK) {
    return hr;
  }
  if (pnSize == nullptr || (pszNames == nullptr && *pnSize != 0)) {
    ZI_FAIL(kFunc, L"CHECK pszNames and pnSize", L"NULL == pnSize || NULL == pszNames", ZI_ERR_INVALID_PARAMETER);
  }
  SCARDCONTEXT hContext = 0;
  LONG nResult = m_pfnEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &hContext);
  if (nResult != SCARD_S_SUCCESS) {
    hr = ZiFoldResult(nResult);
    ZI_FAIL(kFunc, L"SCardEstablishContext", L"SCARD_S_SUCCESS != hResult", hr);
  }
  nResult = m_pfnIsValidContext(hContext);
  if (nResult != SCARD_S_SUCCESS) {
    hr = ZiFoldResult(nResult);
    ZI_TRACE_FAIL(kFunc, L"SCardIsValidContext", L"SCARD_S_SUCCESS != hResult", hr);
    m_pfnReleaseContext(hContext);
    return hr;
  }
  wchar_t* pszReaders = nullptr;
  DWORD nReadersLen = SCARD_AUTOALLOCATE;
  // With SCARD_AUTOALLOCATE the service allocates the list and expects the address of the pointer,
  // hence the cast. With no reader attached the call fails, so that case ends as an error rather
  // than an empty list.
  nResult = m_pfnListReadersW(hContext, nullptr, reinterpret_cast<wchar_t*>(&pszReaders), &nReadersLen);
  if (nResult != SCARD_S_SUCCESS) {
    hr = ZiFoldResult(nResult);
    ZI_TRACE_FAIL(kFunc, L"SCardListReaders", L"SCARD_S_SUCCESS != hResult", hr);
    m_pfnReleaseContext(hContext);
    return hr;
  }

  // Taken before the loop because *pnSize is also the output.
  const DWORD nCapacity = *pnSize;
  DWORD nWritten = 0;
  const wchar_t* pszReader = pszReaders;
  const wchar_t* const pszEnd = pszReaders + nReadersLen;
  // Skipped readers count towards the limit too. The end is tested before the character, so the
  // list is not read past its length.
  for (DWORD nExamined = 0; hr == ZI_ERR_OK && nExamined < kMaxReadersExamined && pszReader < pszEnd &&
                            *pszReader != L'\0';
       ++nExamined) {
    // Equals the remaining length when no NUL is found. The check below then leaves the loop
    // before wcsstr, which needs the NUL, can run on past the end.
    const size_t nReaderLen = wcsnlen(pszReader, static_cast<size_t>(pszEnd - pszReader));
    const wchar_t* const pszNext = pszReader + nReaderLen + 1;
    if (nReaderLen == static_cast<size_t>(pszEnd - pszReader)) {
      break;  // a list without its terminator ends here
    }
    // Readers whose name lacks either text are passed over without being connected to.
    if (std::wcsstr(pszReader, L"MIRDA ") == nullptr || std::wcsstr(pszReader, L"CCID") == nullptr) {
      pszReader = pszNext;
      continue;
    }
    char szAnsi[kMaxAnsiReaderName] = {};
    // The length -1 makes the conversion include the NUL, so a complete name must end in one
    // within nAnsi bytes.
    const int nAnsi = WideCharToMultiByte(CP_ACP, WC_COMPOSITECHECK, pszReader, -1, szAnsi, sizeof(szAnsi) - 1,
                                          nullptr, nullptr);
    if (nAnsi <= 0 || szAnsi[nAnsi - 1] != '\0') {
      // A name that does not fit could never be opened: skip it.
      pszReader = pszNext;
      continue;
    }
    WORD wFoundVID = 0;
    WORD wFoundPID = 0;
    // An error at one reader ends the enumeration and becomes its result, after the list and the
    // context are released below.
    hr = ZiFoldResult(ZImoGetDeviceID(szAnsi, &wFoundVID, &wFoundPID));
    if (hr != ZI_ERR_OK) {
      ZI_TRACE_FAIL(kFunc, L"ZImoGetDeviceID", L"ZI_ERR_OK != hResult", hr);
      break;
    }
    // ZIMO_PID_ANY_F from the caller accepts every product id.
    if (wFoundPID == wPID || wPID == ZIMO_PID_ANY_F) {
      const DWORD nNameBytes = static_cast<DWORD>(std::strlen(szAnsi)) + 1;
      // The name, its NUL and the list's final NUL must all fit.
      if (nWritten + nNameBytes + 1 > nCapacity) {
        ZiTraceNote(kFunc, L"the caller's buffer is full");
        break;
      }
      std::memcpy(pszNames + nWritten, szAnsi, nNameBytes);
      nWritten += nNameBytes;
    }
    pszReader = pszNext;
  }

  // The list belongs to the context and must be freed before it. A clean-up error becomes the
  // result only if nothing failed earlier.
  nResult = m_pfnFreeMemory(hContext, pszReaders);
  if (nResult != SCARD_S_SUCCESS && hr == ZI_ERR_OK) {
    hr = ZiFoldResult(nResult);
    ZI_TRACE_FAIL(kFunc, L"Failed SCardFreeMemory", L"SCARD_S_SUCCESS != hResult", hr);
  }
  nResult = m_pfnReleaseContext(hContext);
  if (nResult != SCARD_S_SUCCESS && hr == ZI_ERR_OK) {
    hr = ZiFoldResult(nResult);
    ZI_TRACE_FAIL(kFunc, L"Failed SCardReleaseContext", L"SCARD_S_SUCCESS != hResult", hr);
  }
  if (hr != ZI_ERR_OK) {
    return hr;
  }
  if (nWritten > 0) {
    // The extra byte kept free by the check in the loop is used here.
    pszNames[nWritten] = '\0';
    *pnSize = nWritten + 1;
  } else {
    *pnSize = 0;
  }
  ZiTraceStep(kFunc, L"SCardListReaders");
  return ZI_ERR_OK;
}

// Sends one APDU and repairs the connection at most once. After a repair it either sends the same
// bytes again or, with bResend false, returns success with length 0 and no answer. Callers must
// therefore look at *pbRecovered before reading the reply, and must set it to false beforehand, as
// it is only ever set to true here.
HRESULT CZimoCCID::ZimoTransmit(const BYTE* pbySend, DWORD nSendLen, BYTE* pbyRecv, DWORD* pnRecvLen,
                                bool* pbRecovered, bool bResend) {
  static constexpr wchar_t kFunc[] = L"CZimoCCID::ZimoTransmit";
  // The failed transmit may change *pnRecvLen, so the capacity is kept for the second one.
  const DWORD nRecvCapacity = *pnRecvLen;
  SCARD_IO_REQUEST sendPci{Info()->nProtocol, sizeof(SCARD_IO_REQUEST)};
  LONG nResult = m_pfnTransmit(Info()->hCard, &sendPci, pbySend, nSendLen, nullptr, pbyRecv, pnRecvLen);
  if (nResult == SCARD_S_SUCCESS) {
    return ZI_ERR_OK;
  }
  HRESULT hr = ZI_ERR_OK;
  // The card was reset, for instance by another program sharing it. The handle is still good, but
  // it needs a reconnect before the service accepts further transmits.
  if (nResult == SCARD_W_RESET_CARD) {
    DWORD nProtocol = 0;
    const LONG nReconnect = m_pfnReconnect(Info()->hCard, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                                           SCARD_LEAVE_CARD, &nProtocol);
    if (nReconnect != SCARD_S_SUCCESS) {
      hr = ZiFoldResult(nReconnect);
      ZI_FAIL(kFunc, L"SCardReconnect", L"SCARD_S_SUCCESS != hResult", hr);
    }
    // The reconnect may agree on another protocol; later sends take it from the record.
    Info()->nProtocol = nProtocol;
    ZiTraceStep(kFunc, L"SCardReconnect");
  } else if (IsLostConnection(nResult)) {
    TraceCcidResult(kMsgTransmitLost, kFunc, nResult);
    // This replaces the record, so Info() has to be asked again afterwards and no card handle may
    // be held across the call.
    hr = ZImoReopenDevice();
    if (hr != ZI_ERR_OK) {
      ZI_FAIL(kFunc, L"ZImoReopenDevice", L"ZI_ERR_OK != hResult", hr);
    }
  } else {
    hr = ZiFoldResult(nResult);
    ZI_FAIL(kFunc, L"Failed SCardTransmit(DATA)", L"SCARD_S_SUCCESS != hResult", hr);
  }
  *pbRecovered = true;
  if (!bResend) {
    *pnRecvLen = 0;
    return ZI_ERR_OK;
  }
  *pnRecvLen = nRecvCapacity;
  // The header still names the protocol from before the repair.
  sendPci.dwProtocol = Info()->nProtocol;
  nResult = m_pfnTransmit(Info()->hCard, &sendPci, pbySend, nSendLen, nullptr, pbyRecv, pnRecvLen);
  // No second repair: a failure here goes to the caller, which bounds the work for one APDU.
  if (nResult != SCARD_S_SUCCESS) {
    hr = ZiFoldResult(nResult);
    ZI_FAIL(kFunc, L"Failed SCardTransmit(DATA)", L"SCARD_S_SUCCESS != hResult", hr);
  }
  return ZI_ERR_OK;
}

// Sends the command in pieces and leaves the reply's data in m_recvBuffer, its length in
// *pnDataLen. Success with *pbRecoveredMidChain set means there is no reply and the whole command
// must be sent again. *pbStatusWord set beside an error means that the card answered, but with a
// status other than 0x9000. Each piece's answer overwrites the one before, so the last piece's
// data is what remains.
HRESULT CZimoCCID::SendPieces(const BYTE* pbyCommand, DWORD nCommandLen, DWORD* pnDataLen,
                              bool* pbRecoveredMidChain, bool* pbStatusWord, ULONGLONG nStart, ULONGLONG nTimeoutMs) {
  static constexpr wchar_t kFunc[] = L"CZimoCCID::ZImoSendCommand";
  // The caller holds the token's mutex for the whole exchange: a reader or
  // card that keeps answering must not keep it for longer than asked.
  const auto timedOut = [&] { return GetTickCount64() - nStart > nTimeoutMs; };
  DWORD nOffset = 0;
  do {
    // The first piece goes out unchecked, so even a time-out of 0 sends something.
    if (nOffset > 0 && timedOut()) {
      ZI_FAIL(kFunc, L"CHECK time-out", L"GetTickCount64() - nStart > nTimeoutMs", ZiFoldWin32(ERROR_TIMEOUT));
    }
    const DWORD nLeft = nCommandLen - nOffset;
    const DWORD nPiece = std::min(nLeft, kMaxPiece);
    // A command of kMaxPiece + 10 bytes goes as a piece of kMaxPiece with 0x90 and then one of 10
    // with 0x80; exactly kMaxPiece bytes go as a single 0x80 piece.
    m_sendBuffer[0] = nLeft > kMaxPiece ? kClaChained : kClaLast;
    m_sendBuffer[1] = kInsFrame;
    m_sendBuffer[2] = 0x00;
    m_sendBuffer[3] = 0x00;
    // The length that follows is one byte, so kMaxPiece must not exceed 255, and m_sendBuffer must
    // hold it plus the 5 header bytes.
    m_sendBuffer[4] = static_cast<BYTE>(nPiece);
    std::memcpy(m_sendBuffer.data() + 5, pbyCommand + nOffset, nPiece);

    DWORD nRecvLen = kRecvBufferLen;
    bool bRecovered = false;
    // A later piece is not sent again after a recovery: alone it would reach
    // the card as a frame of its own.
    HRESULT hr = ZimoTransmit(m_sendBuffer.data(), nPiece + 5, m_recvBuffer.data(), &nRecvLen, &bRecovered,
                              nOffset == 0);
    if (hr != ZI_ERR_OK) {
      ZI_FAIL(kFunc, L"Failed ZimoTransmit", L"ZI_ERR_OK != hResult", hr);
    }
    if (bRecovered && nOffset > 0) {
      // The card lost the pieces before this one: what it got now is the
      // tail of a frame. Only a new start can give a whole frame.
      *pbRecoveredMidChain = true;
      return ZI_ERR_OK;
    }
    if (nRecvLen < 2 || nRecvLen > kRecvBufferLen) {
      ZI_FAIL(kFunc, L"CHECK response length", L"nRecvLen < 2", ZI_ERR_INVALID_LENGTH);
    }
    // Leaves out the two status bytes, so nDataLen is also the index of SW1.
    DWORD nDataLen = nRecvLen - 2;
    // Fetches waiting data until the status is no longer 61xx. For 61 10 without data, nDataLen is
    // 0 and nExpected 18; an answer of 16 bytes and 90 00 makes nDataLen 16, and the status is
    // then read at 16 and 17.
    while (m_recvBuffer[nDataLen] == kSw1MoreData) {
      if (timedOut()) {
        ZI_FAIL(kFunc, L"CHECK time-out", L"GetTickCount64() - nStart > nTimeoutMs", ZiFoldWin32(ERROR_TIMEOUT));
      }
      const BYTE byLe = m_recvBuffer[nDataLen + 1];
      const DWORD nExpected = (byLe == 0 ? 256u : byLe) + 2;
      // What still fits behind the data gathered so far; more is refused
      // rather than written past the buffer.
      if (nExpected > kRecvBufferLen - nDataLen) {
        ZI_FAIL(kFunc, L"GET RESPONSE", L"nDataLen + Le + 2 > 2080", ZI_ERR_INVALID_LENGTH);
      }
      const BYTE rgbGetResponse[5] = {kClaLast, kInsGetResponse, 0x00, 0x00, byLe};
      // Passed as the capacity, so the answer cannot run past the space checked above.
      DWORD nAnswerLen = nExpected;
      bRecovered = false;
      // Written over the old status word, so the data joins up without a gap. It is not resent
      // after a repair, because the card no longer holds the answer it asks for.
      hr = ZimoTransmit(rgbGetResponse, sizeof(rgbGetResponse), m_recvBuffer.data() + nDataLen, &nAnswerLen,
                        &bRecovered, false);
      if (hr != ZI_ERR_OK) {
        ZI_FAIL(kFunc, L"Failed ZimoTransmit", L"ZI_ERR_OK != hResult", hr);
      }
      if (bRecovered) {
        // The pending answer went with the old connection.
        ZI_FAIL(kFunc, L"GET RESPONSE", L"connection recovered", ZI_ERR_INVALID_DEVICE);
      }
      if (nAnswerLen < 2 || nAnswerLen > nExpected) {
        ZI_FAIL(kFunc, L"CHECK response length", L"nRecvLen < 2", ZI_ERR_INVALID_LENGTH);
      }
      if (nAnswerLen == 2 && m_recvBuffer[nDataLen] == kSw1MoreData) {
        // More announced, nothing delivered: asking again could go on for
        // ever.
        ZI_FAIL(kFunc, L"GET RESPONSE", L"61xx without data", ZI_ERR_INVALID_LENGTH);
      }
      // Grows by at least one byte whenever 61xx comes again, so the buffer's size bounds the
      // loop.
      nDataLen += nAnswerLen - 2;
    }
    const WORD wSw = static_cast<WORD>((m_recvBuffer[nDataLen] << 8) | m_recvBuffer[nDataLen + 1]);
    // A bad status at any piece ends the chain; the remaining pieces are not sent.
    if (wSw != 0x9000) {
      *pnDataLen = nDataLen;
      *pbStatusWord = true;
      hr = ZiFoldResult(wSw);
      ZI_FAIL(kFunc, L"CHECK SW", L"0x9000 != SW", hr);
    }
    *pnDataLen = nDataLen;
    nOffset += nPiece;
  } while (nOffset < nCommandLen);
  return ZI_ERR_OK;
}

// Sends one whole command and copies the reply's data, without the status word, to the caller.
// *pnReplyLen is the capacity on entry and the length on return. One time-out covers everything, a
// second attempt included.
HRESULT CZimoCCID::ZImoSendCommand(const BYTE* pbyCommand, DWORD nCommandLen, BYTE* pbyReply, DWORD* pnReplyLen,
                                   DWORD nTimeoutSeconds) {
  static constexpr wchar_t kFunc[] = L"CZimoCCID::ZImoSendCommand";
  const ULONGLONG nStart = GetTickCount64();
  // Widened before multiplying: 5,000,000 seconds give 5,000,000,000 ms, more than 32 bits hold.
  const ULONGLONG nTimeoutMs = static_cast<ULONGLONG>(nTimeoutSeconds) * 1000;
  HRESULT hr = CheckLibrary(kFunc);
  if (hr != ZI_ERR_OK) {
    return hr;
  }
  if (pbyCommand == nullptr || nCommandLen == 0 || pbyReply == nullptr || pnReplyLen == nullptr) {
    ZI_FAIL(kFunc, L"CHECK pbyCmd, pbyRecv and pnRecvLen", L"NULL == pbyCmd || NULL == pbyRecv || NULL == pnRecvLen",
                  ZI_ERR_INVALID_PARAMETER);
  }
  // A null handle with a name left comes from a reopening that failed; the device is tried again
  // before the command is given up.
  if (m_hDevHandle == nullptr && m_szDevName[0] != '\0') {
    TraceCcidMessage(kMsgSendReopen, kFunc);
    hr = ZImoReopenDevice();
    if (hr != ZI_ERR_OK) {
      ZI_FAIL(kFunc, L"ZImoReopenDevice", L"ZI_ERR_OK != hResult", hr);
    }
  }
  if (m_hDevHandle == nullptr) {
    ZI_FAIL(kFunc, L"CHECK m_hDevHandle", L"!m_hDevHandle", ZI_ERR_INVALID_DEVICE);
  }
  DWORD nDataLen = 0;
  bool bRecoveredMidChain = false;
  bool bStatusWord = false;
  hr = SendPieces(pbyCommand, nCommandLen, &nDataLen, &bRecoveredMidChain, &bStatusWord, nStart, nTimeoutMs);
  if (hr == ZI_ERR_OK && bRecoveredMidChain) {
    // Once more from the first piece; a second loss in the same command is
    // a failure, never a frame put together from two attempts.
    ZiTraceNote(kFunc, L"chained command restarted after a reset");
    // SendPieces only ever sets the flag, so it must be cleared to tell a second loss from the
    // first.
    bRecoveredMidChain = false;
    hr = SendPieces(pbyCommand, nCommandLen, &nDataLen, &bRecoveredMidChain, &bStatusWord, nStart, nTimeoutMs);
    if (hr == ZI_ERR_OK && bRecoveredMidChain) {
      hr = ZI_ERR_INVALID_DEVICE;
      ZI_TRACE_FAIL(kFunc, L"Failed ZimoTransmit", L"chained command interrupted twice", hr);
    }
  }
  if (hr != ZI_ERR_OK) {
    // Here the length is reported although pbyReply has not been written.
    if (bStatusWord) {
      // The reader-level status is the result; its data is not handed on.
      *pnReplyLen = nDataLen;
    }
    return hr;
  }
  // By now the card has already answered the command, so calling again with a larger buffer
  // carries it out a second time.
  if (nDataLen > *pnReplyLen) {
    ZI_FAIL(kFunc, L"CHECK reply length", L"nDataLen > *pnRecvLen", ZI_ERR_BUFFER_TOO_SMALL);
  }
  std::memcpy(pbyReply, m_recvBuffer.data(), nDataLen);
  *pnReplyLen = nDataLen;
  return ZI_ERR_OK;
}
