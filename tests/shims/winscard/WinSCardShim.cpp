// winscard.dll for tests: the simulated-token server's CCID tokens appear
// as readers (named as the server names them, after a decoy reader that is
// no token), a connection to one is a pipe to its token, and a transmit
// becomes a DevCcidTransmit request on that pipe. The shim owns every
// context and card handle it hands out; exports not named in
// winscard_own.txt go to Wine's builtin winscard.dll.
#include "ShimSupport.h"

#include <zimo/sim/SimProtocol.h>

#include <windows.h>
#include <winscard.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "winscard_passthrough.inc"

extern "C" void* zsimwinscard_pt_slots[];

namespace {

using namespace zimo::sim;

// A reader that is not a token: enumeration must pass it over.
constexpr wchar_t kDecoyReader[] = L"Generic Smart Card Reader 0";
constexpr LONG kDeviceNotConnected = static_cast<LONG>(0x800701B1u);  // what a pulled reader gives

struct SCard {
  std::mutex mutex;  // one exchange at a time per handle
  CSimHandle hPipe;
  CSimHandle hEvent;
  std::uint32_t dwIndex = 0;
  bool fReset = false;  // answer SCARD_W_RESET_CARD until reconnected
};

std::mutex g_mutex;
std::unordered_set<SCARDCONTEXT> g_contexts;
std::unordered_map<SCARDHANDLE, std::shared_ptr<SCard>> g_cards;
std::unordered_set<const void*> g_allocations;
ULONG_PTR g_nextHandle = 0x5C1D0000;

// Test controls.
struct SResetPlan {
  std::uint32_t cEvery = 0;      // chained pieces between resets
  std::uint32_t cCountdown = 0;  // pieces until the next one
  std::uint32_t cTimesLeft = 0;  // resets still to make
};
std::mutex g_mutexPlan;
SResetPlan g_resetPlan;
// While armed, the shim itself answers every GET RESPONSE with cbData zero
// bytes and 61 bySw2, after nDelayMs: a reader or card that keeps announcing
// more (with nothing, or a trickle, behind it).
struct SStallPlan {
  bool fOn = false;
  std::uint8_t bySw2 = 0;
  std::uint32_t cbData = 0;
  std::uint32_t nDelayMs = 0;
};
SStallPlan g_stallPlan;
// Forged results of the service, for the transport's bad-input tests: a
// reader list returned as it is (its count as given), and answers the
// shim hands out in place of the card's, one per transmit, each reporting
// its own length (which may overstate what was copied, as a faulty driver
// would).
struct SForgedAnswer {
  std::vector<std::uint8_t> rgbAnswer;
  DWORD nReported = 0;
};
bool g_fForgedList = false;
std::wstring g_wstrForgedList;
std::deque<SForgedAnswer> g_forgedAnswers;
std::mutex g_mutexLog;
std::vector<std::uint8_t> g_apduLog;  // 7 bytes an exchange: header (5, zero padded) and SW1 SW2

ULONG_PTR NewHandle() { return g_nextHandle += 4; }

bool IsOurContext(SCARDCONTEXT hContext) {
  std::lock_guard lock(g_mutex);
  return g_contexts.contains(hContext);
}

std::shared_ptr<SCard> CardOf(SCARDHANDLE hCard) {
  std::lock_guard lock(g_mutex);
  const auto it = g_cards.find(hCard);
  return it == g_cards.end() ? nullptr : it->second;
}

struct SReader {
  std::wstring wstrName;
  SSimTokenEntry entry;
};

// The server's present CCID tokens as readers.
std::vector<SReader> ListReaders() {
  std::vector<SReader> readers;
  const auto serverId = SimServerIdFromEnvironment();
  if (!serverId) {
    return readers;
  }
  auto channel = CSimControlChannel::Open(*serverId, 2000);
  if (!channel) {
    return readers;
  }
  const auto ping = channel->Call(ESimOp::CtlPing);
  const auto tokens = channel->List();
  if (!ping || !tokens) {
    return readers;
  }
  CSimReader reader(*ping);
  reader.Str();
  const std::uint32_t dwTag = reader.U32();
  if (!reader.Done()) {
    return readers;
  }
  for (const SSimTokenEntry& entry : *tokens) {
    if (entry.fPresent && entry.identity.eTransport == ESimTransport::Ccid) {
      readers.push_back({SimWiden(SimFormatReaderName(dwTag, entry.dwIndex)), entry});
    }
  }
  return readers;
}

void LogApdu(const BYTE* pbSend, DWORD cbSend, std::uint16_t wSw) {
  std::uint8_t rgb[7] = {};
  std::memcpy(rgb, pbSend, std::min<DWORD>(cbSend, 5));
  rgb[5] = static_cast<std::uint8_t>(wSw >> 8);
  rgb[6] = static_cast<std::uint8_t>(wSw);
  std::lock_guard lock(g_mutexLog);
  if (g_apduLog.size() < 7 * 4096) {
    g_apduLog.insert(g_apduLog.end(), rgb, rgb + 7);
  }
}

// Resets the card as another application would.
void ResetCardOnServer(std::uint32_t dwIndex) {
  const auto serverId = SimServerIdFromEnvironment();
  if (!serverId) {
    return;
  }
  if (auto channel = CSimControlChannel::Open(*serverId, 2000)) {
    CSimWriter writer;
    writer.U32(dwIndex);
    channel->Call(ESimOp::CtlResetCard, writer.Take());
  }
}

}  // namespace

extern "C" {

LONG WINAPI SCardEstablishContext(DWORD dwScope, LPCVOID, LPCVOID, LPSCARDCONTEXT phContext) {
  if (!phContext) {
    return SCARD_E_INVALID_PARAMETER;
  }
  if (dwScope != SCARD_SCOPE_USER && dwScope != SCARD_SCOPE_SYSTEM) {
    return SCARD_E_INVALID_VALUE;
  }
  std::lock_guard lock(g_mutex);
  const SCARDCONTEXT hContext = NewHandle();
  g_contexts.insert(hContext);
  *phContext = hContext;
  return SCARD_S_SUCCESS;
}

LONG WINAPI SCardReleaseContext(SCARDCONTEXT hContext) {
  std::lock_guard lock(g_mutex);
  return g_contexts.erase(hContext) != 0 ? SCARD_S_SUCCESS : static_cast<LONG>(ERROR_INVALID_HANDLE);
}

LONG WINAPI SCardIsValidContext(SCARDCONTEXT hContext) {
  return IsOurContext(hContext) ? SCARD_S_SUCCESS : static_cast<LONG>(ERROR_INVALID_HANDLE);
}

LONG WINAPI SCardListReadersW(SCARDCONTEXT hContext, LPCWSTR, LPWSTR mszReaders, LPDWORD pcchReaders) {
  if (!pcchReaders) {
    return SCARD_E_INVALID_PARAMETER;
  }
  if (hContext != 0 && !IsOurContext(hContext)) {
    return static_cast<LONG>(ERROR_INVALID_HANDLE);
  }
  std::wstring wstrList;
  {
    std::lock_guard lockPlan(g_mutexPlan);
    if (g_fForgedList) {
      wstrList = g_wstrForgedList;
    }
  }
  if (wstrList.empty()) {
    const auto readers = ListReaders();
    if (readers.empty()) {
      return SCARD_E_NO_READERS_AVAILABLE;
    }
    wstrList.assign(kDecoyReader, std::size(kDecoyReader));
    for (const SReader& reader : readers) {
      wstrList += reader.wstrName;
      wstrList.push_back(L'\0');
    }
    wstrList.push_back(L'\0');
  }
  const DWORD cch = static_cast<DWORD>(wstrList.size());
  if (!mszReaders) {
    *pcchReaders = cch;
    return SCARD_S_SUCCESS;
  }
  if (*pcchReaders == SCARD_AUTOALLOCATE) {
    auto* pwsz = static_cast<wchar_t*>(::HeapAlloc(::GetProcessHeap(), 0, cch * sizeof(wchar_t)));
    if (!pwsz) {
      return SCARD_E_NO_MEMORY;
    }
    std::memcpy(pwsz, wstrList.data(), cch * sizeof(wchar_t));
    {
      std::lock_guard lock(g_mutex);
      g_allocations.insert(pwsz);
    }
    *reinterpret_cast<LPWSTR*>(mszReaders) = pwsz;
    *pcchReaders = cch;
    return SCARD_S_SUCCESS;
  }
  if (*pcchReaders < cch) {
    *pcchReaders = cch;
    return SCARD_E_INSUFFICIENT_BUFFER;
  }
  std::memcpy(mszReaders, wstrList.data(), cch * sizeof(wchar_t));
  *pcchReaders = cch;
  return SCARD_S_SUCCESS;
}

LONG WINAPI SCardFreeMemory(SCARDCONTEXT hContext, LPCVOID pvMem) {
  if (!IsOurContext(hContext)) {
    return static_cast<LONG>(ERROR_INVALID_HANDLE);
  }
  {
    std::lock_guard lock(g_mutex);
    if (g_allocations.erase(pvMem) == 0) {
      return SCARD_E_INVALID_PARAMETER;
    }
  }
  ::HeapFree(::GetProcessHeap(), 0, const_cast<LPVOID>(pvMem));
  return SCARD_S_SUCCESS;
}

LONG WINAPI SCardConnectA(SCARDCONTEXT hContext, LPCSTR szReader, DWORD, DWORD dwPreferredProtocols,
                          LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol) {
  if (!szReader || !phCard || !pdwActiveProtocol) {
    return SCARD_E_INVALID_PARAMETER;
  }
  if (!IsOurContext(hContext)) {
    return static_cast<LONG>(ERROR_INVALID_HANDLE);
  }
  if ((dwPreferredProtocols & SCARD_PROTOCOL_T1) == 0) {
    return SCARD_E_PROTO_MISMATCH;
  }
  const std::wstring wstrReader = SimWiden(szReader);
  for (const SReader& reader : ListReaders()) {
    if (reader.wstrName != wstrReader) {
      continue;
    }
    auto pCard = std::make_shared<SCard>();
    pCard->hPipe = SimPipeConnect(SimWiden(reader.entry.strDevicePath), 2000);
    pCard->hEvent = CSimHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!pCard->hPipe || !pCard->hEvent) {
      return SCARD_E_UNKNOWN_READER;  // pulled since it was listed
    }
    pCard->dwIndex = reader.entry.dwIndex;
    std::lock_guard lock(g_mutex);
    const SCARDHANDLE hCard = NewHandle();
    g_cards.emplace(hCard, std::move(pCard));
    *phCard = hCard;
    *pdwActiveProtocol = SCARD_PROTOCOL_T1;
    return SCARD_S_SUCCESS;
  }
  return SCARD_E_UNKNOWN_READER;
}

LONG WINAPI SCardReconnect(SCARDHANDLE hCard, DWORD, DWORD dwPreferredProtocols, DWORD, LPDWORD pdwActiveProtocol) {
  const auto pCard = CardOf(hCard);
  if (!pCard) {
    return static_cast<LONG>(ERROR_INVALID_HANDLE);
  }
  if ((dwPreferredProtocols & SCARD_PROTOCOL_T1) == 0) {
    return SCARD_E_PROTO_MISMATCH;
  }
  std::lock_guard lock(pCard->mutex);
  pCard->fReset = false;
  if (pdwActiveProtocol) {
    *pdwActiveProtocol = SCARD_PROTOCOL_T1;
  }
  return SCARD_S_SUCCESS;
}

LONG WINAPI SCardDisconnect(SCARDHANDLE hCard, DWORD) {
  std::shared_ptr<SCard> pCard;
  {
    std::lock_guard lock(g_mutex);
    const auto it = g_cards.find(hCard);
    if (it == g_cards.end()) {
      return static_cast<LONG>(ERROR_INVALID_HANDLE);
    }
    pCard = std::move(it->second);
    g_cards.erase(it);
  }
  std::lock_guard lock(pCard->mutex);
  pCard->hPipe.Reset();
  return SCARD_S_SUCCESS;
}

LONG WINAPI SCardTransmit(SCARDHANDLE hCard, LPCSCARD_IO_REQUEST pioSendPci, LPCBYTE pbSendBuffer, DWORD cbSendLength,
                          LPSCARD_IO_REQUEST, LPBYTE pbRecvBuffer, LPDWORD pcbRecvLength) {
  const auto pCard = CardOf(hCard);
  if (!pCard) {
    return static_cast<LONG>(ERROR_INVALID_HANDLE);
  }
  if (!pioSendPci || !pbSendBuffer || cbSendLength < 4 || !pbRecvBuffer || !pcbRecvLength) {
    return SCARD_E_INVALID_PARAMETER;
  }
  if (pioSendPci->dwProtocol != SCARD_PROTOCOL_T1) {
    return SCARD_E_PROTO_MISMATCH;
  }
  std::lock_guard lock(pCard->mutex);
  if (pCard->fReset) {
    return SCARD_W_RESET_CARD;
  }
  SStallPlan stall;
  std::optional<SForgedAnswer> forged;
  {
    std::lock_guard lockPlan(g_mutexPlan);
    stall = g_stallPlan;
    if (!g_forgedAnswers.empty()) {
      forged = std::move(g_forgedAnswers.front());
      g_forgedAnswers.pop_front();
    }
  }
  if (forged) {
    const std::vector<std::uint8_t>& rgb = forged->rgbAnswer;
    std::memcpy(pbRecvBuffer, rgb.data(), std::min<std::size_t>(rgb.size(), *pcbRecvLength));
    *pcbRecvLength = forged->nReported;
    const std::uint16_t wSw =
        rgb.size() >= 2 ? static_cast<std::uint16_t>((rgb[rgb.size() - 2] << 8) | rgb.back()) : 0;
    LogApdu(pbSendBuffer, cbSendLength, wSw);
    return SCARD_S_SUCCESS;
  }
  if (stall.fOn && cbSendLength == 5 && pbSendBuffer[1] == 0xC0) {
    ::Sleep(stall.nDelayMs);
    if (stall.cbData + 2 > *pcbRecvLength) {
      *pcbRecvLength = stall.cbData + 2;
      return SCARD_E_INSUFFICIENT_BUFFER;
    }
    std::memset(pbRecvBuffer, 0, stall.cbData);
    pbRecvBuffer[stall.cbData] = 0x61;
    pbRecvBuffer[stall.cbData + 1] = stall.bySw2;
    *pcbRecvLength = stall.cbData + 2;
    LogApdu(pbSendBuffer, cbSendLength, static_cast<std::uint16_t>(0x6100 | stall.bySw2));
    return SCARD_S_SUCCESS;
  }
  SSimMessage reply;
  if (!SimPipeTransact(pCard->hPipe.Get(), pCard->hEvent.Get(),
                       SSimMessage{ESimOp::DevCcidTransmit, ESimStatus::Ok,
                                   std::vector<std::uint8_t>(pbSendBuffer, pbSendBuffer + cbSendLength)},
                       reply)) {
    return kDeviceNotConnected;
  }
  switch (reply.eStatus) {
    case ESimStatus::Ok:
      break;
    case ESimStatus::CardReset:
      pCard->fReset = true;
      return SCARD_W_RESET_CARD;
    case ESimStatus::NotConnected:
    case ESimStatus::NoSuchToken:
    case ESimStatus::Stopping:
      return kDeviceNotConnected;
    default:
      return SCARD_F_INTERNAL_ERROR;
  }
  if (reply.rgbBody.size() < 2) {
    return SCARD_F_INTERNAL_ERROR;
  }
  if (reply.rgbBody.size() > *pcbRecvLength) {
    *pcbRecvLength = static_cast<DWORD>(reply.rgbBody.size());
    return SCARD_E_INSUFFICIENT_BUFFER;
  }
  std::copy(reply.rgbBody.begin(), reply.rgbBody.end(), pbRecvBuffer);
  *pcbRecvLength = static_cast<DWORD>(reply.rgbBody.size());
  const std::uint16_t wSw = static_cast<std::uint16_t>((reply.rgbBody[reply.rgbBody.size() - 2] << 8) |
                                                       reply.rgbBody.back());
  LogApdu(pbSendBuffer, cbSendLength, wSw);
  if (pbSendBuffer[0] == 0x90 && wSw == 0x9000) {
    bool fReset = false;
    {
      std::lock_guard lockPlan(g_mutexPlan);
      if (g_resetPlan.cTimesLeft > 0 && --g_resetPlan.cCountdown == 0) {
        fReset = true;
        --g_resetPlan.cTimesLeft;
        g_resetPlan.cCountdown = g_resetPlan.cEvery;
      }
    }
    if (fReset) {
      ResetCardOnServer(pCard->dwIndex);
    }
  }
  return SCARD_S_SUCCESS;
}

LONG WINAPI SCardGetAttrib(SCARDHANDLE hCard, DWORD dwAttrId, LPBYTE pbAttr, LPDWORD pcbAttrLen) {
  const auto pCard = CardOf(hCard);
  if (!pCard) {
    return static_cast<LONG>(ERROR_INVALID_HANDLE);
  }
  if (!pcbAttrLen) {
    return SCARD_E_INVALID_PARAMETER;
  }
  if (dwAttrId != SCARD_ATTR_ATR_STRING) {
    return SCARD_E_UNSUPPORTED_FEATURE;
  }
  std::lock_guard lock(pCard->mutex);
  SSimMessage reply;
  if (!SimPipeTransact(pCard->hPipe.Get(), pCard->hEvent.Get(), SSimMessage{ESimOp::DevCcidGetAtr, ESimStatus::Ok, {}},
                       reply) ||
      reply.eStatus != ESimStatus::Ok) {
    return SCARD_E_NO_SMARTCARD;
  }
  const DWORD cbAtr = static_cast<DWORD>(reply.rgbBody.size());
  if (!pbAttr) {
    *pcbAttrLen = cbAtr;
    return SCARD_S_SUCCESS;
  }
  if (*pcbAttrLen < cbAtr) {
    *pcbAttrLen = cbAtr;
    return SCARD_E_INSUFFICIENT_BUFFER;
  }
  std::copy(reply.rgbBody.begin(), reply.rgbBody.end(), pbAttr);
  *pcbAttrLen = cbAtr;
  return SCARD_S_SUCCESS;
}

// Test control: after every nPieces chained pieces (CLA 90) that went
// through, the card of the last one is reset as by another application,
// nTimes times in all; 0 disarms.
void WINAPI ZimoSimCcidResetAfterChainedPieces(DWORD nPieces, DWORD nTimes) {
  std::lock_guard lock(g_mutexPlan);
  g_resetPlan = nPieces == 0 ? SResetPlan{} : SResetPlan{nPieces, nPieces, nTimes};
}

// Test control: while fOn, every GET RESPONSE is answered by the shim with
// cbData zero bytes and 61 bySw2, each after nDelayMs.
void WINAPI ZimoSimCcidStallGetResponse(BOOL fOn, BYTE bySw2, DWORD cbData, DWORD nDelayMs) {
  std::lock_guard lock(g_mutexPlan);
  g_stallPlan = fOn ? SStallPlan{true, bySw2, cbData, nDelayMs} : SStallPlan{};
}

// Test control: while pwchList is not null, SCardListReadersW returns these
// cchList characters as the reader list (cchList 0: the server's readers
// again, as does a null list).
void WINAPI ZimoSimCcidForgeReaderList(const wchar_t* pwchList, DWORD cchList) {
  std::lock_guard lock(g_mutexPlan);
  g_fForgedList = pwchList != nullptr && cchList > 0;
  g_wstrForgedList = g_fForgedList ? std::wstring(pwchList, cchList) : std::wstring();
}

// Test control: the next transmit not yet given an answer gets cbAnswer
// bytes (as many as fit) and nReported as its length, without reaching the
// card. cbAnswer MAXDWORD drops every queued one.
void WINAPI ZimoSimCcidQueueAnswer(const BYTE* pbAnswer, DWORD cbAnswer, DWORD nReported) {
  std::lock_guard lock(g_mutexPlan);
  if (cbAnswer == MAXDWORD || (pbAnswer == nullptr && cbAnswer != 0)) {
    g_forgedAnswers.clear();
    return;
  }
  g_forgedAnswers.push_back({std::vector<std::uint8_t>(pbAnswer, pbAnswer + cbAnswer), nReported});
}

// Test control: the exchanges since the last call, 7 bytes each (the
// command's first 5 bytes, SW1, SW2); returns the count copied and clears.
DWORD WINAPI ZimoSimCcidTakeApduLog(BYTE* pbOut, DWORD cbOut) {
  std::lock_guard lock(g_mutexLog);
  const DWORD cCopied = std::min<DWORD>(static_cast<DWORD>(g_apduLog.size() / 7), pbOut ? cbOut / 7 : 0);
  if (cCopied > 0) {
    std::memcpy(pbOut, g_apduLog.data(), cCopied * 7);
  }
  g_apduLog.clear();
  return cCopied;
}

BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID) {
  if (dwReason == DLL_PROCESS_ATTACH) {
    ::DisableThreadLibraryCalls(hInstance);
    zimo::shim::ShimPinSelf(hInstance);
    HMODULE hBuiltin = zimo::shim::ShimLoadBuiltin(L"winscard.dll", hInstance);
    zimo::shim::ShimBindSlots(hBuiltin, kzsimwinscardPassThroughNames, zsimwinscard_pt_slots);
  }
  return TRUE;
}

}  // extern "C"
