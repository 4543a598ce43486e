// The host's string stack: taking arguments and leaving the one answer.
#include <zimo/installer/HostStack.h>

#include <cwchar>

namespace zimo::installer {

namespace {

HostStackNode* AllocateNode(int nStringSize) {
  const std::size_t cb = HostStackNodeBytes<std::uintptr_t>(nStringSize);
  if (cb == 0) return nullptr;
  return static_cast<HostStackNode*>(GlobalAlloc(GPTR, cb));
}

}  // namespace

CHostCall::CHostCall(int nStringSize, void* pvStackTop) {
  if (pvStackTop == nullptr || HostStackNodeBytes<std::uintptr_t>(nStringSize) == 0) return;
  m_ppTop = static_cast<HostStackNode**>(pvStackTop);
  m_nStringSize = nStringSize;
  m_pAnswer = AllocateNode(nStringSize);
  m_bNoFreshNode = m_pAnswer == nullptr;
}

CHostCall::~CHostCall() {
  if (!m_bAnswered) Answer(L"-2147467259");
  if (m_pAnswer != nullptr) GlobalFree(m_pAnswer);
}

HRESULT CHostCall::Pop(std::span<WCHAR> wszDest) {
  if (m_ppTop == nullptr || *m_ppTop == nullptr) return S_FALSE;
  HostStackNode* pNode = *m_ppTop;
  *m_ppTop = reinterpret_cast<HostStackNode*>(pNode->uNext);
  // The host terminates every string within its string size; a node that
  // does not is read no further than that.
  const std::size_t cch = wcsnlen(pNode->wszText, static_cast<std::size_t>(m_nStringSize - 1));
  HRESULT hResult = S_OK;
  if (wszDest.empty()) {
    hResult = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  } else if (cch >= wszDest.size()) {
    wszDest[0] = L'\0';
    hResult = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  } else {
    wmemcpy(wszDest.data(), pNode->wszText, cch);
    wszDest[cch] = L'\0';
  }
  if (m_pAnswer == nullptr) {
    // No memory for the answer at the start: this node, of the host's own
    // size, carries it.
    ZeroMemory(pNode, HostStackNodeBytes<std::uintptr_t>(m_nStringSize));
    m_pAnswer = pNode;
  } else {
    GlobalFree(pNode);
  }
  return hResult;
}

void CHostCall::Answer(const WCHAR* pwszText) {
  if (m_bAnswered) return;
  m_bAnswered = true;
  if (m_pAnswer == nullptr || m_ppTop == nullptr) return;
  HostStackNode* pNode = m_pAnswer;
  m_pAnswer = nullptr;
  const std::size_t cch = wcsnlen(pwszText, static_cast<std::size_t>(m_nStringSize - 1));
  wmemcpy(pNode->wszText, pwszText, cch);
  pNode->wszText[cch] = L'\0';
  pNode->uNext = reinterpret_cast<std::uintptr_t>(*m_ppTop);
  *m_ppTop = pNode;
}

void CHostCall::AnswerDecimal(HRESULT hResult) {
  WCHAR wsz[16] = {};
  swprintf(wsz, 16, L"%d", static_cast<int>(hResult));
  Answer(wsz);
}

void CHostCall::AnswerHex(DWORD dwCode) {
  WCHAR wsz[16] = {};
  swprintf(wsz, 16, L"%X", static_cast<unsigned>(dwCode));
  Answer(wsz);
}

}  // namespace zimo::installer
