// Connection owners and process identities.
#include <zimo/csp/ProcessIdentity.h>

#include <iphlpapi.h>

#include <algorithm>
#include <cwchar>
#include <memory>

namespace {

struct SHandleCloser {
  void operator()(HANDLE h) const {
    if (h != nullptr) CloseHandle(h);
  }
};
using CHandle = std::unique_ptr<void, SHandleCloser>;

bool TokenUserSid(HANDLE hProcess, std::vector<BYTE>* pSid) {
  HANDLE hRawToken = nullptr;
  if (!OpenProcessToken(hProcess, TOKEN_QUERY, &hRawToken)) return false;
  CHandle token(hRawToken);
  DWORD cb = 0;
  GetTokenInformation(hRawToken, TokenUser, nullptr, 0, &cb);
  if (cb == 0) return false;
  std::vector<BYTE> info(cb);
  if (!GetTokenInformation(hRawToken, TokenUser, info.data(), cb, &cb)) return false;
  PSID pSidValue = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
  if (!IsValidSid(pSidValue)) return false;
  const BYTE* pb = static_cast<const BYTE*>(pSidValue);
  pSid->assign(pb, pb + GetLengthSid(pSidValue));
  return true;
}

}  // namespace

bool QueryProcessIdentity(DWORD dwProcessId, SProcessIdentity* pIdentity) {
  if (dwProcessId == 0 || pIdentity == nullptr) return false;
  CHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, dwProcessId));
  if (!process) return false;
  SProcessIdentity identity;
  identity.dwProcessId = dwProcessId;
  if (!ProcessIdToSessionId(dwProcessId, &identity.dwSessionId)) return false;
  if (!TokenUserSid(process.get(), &identity.userSid)) return false;
  wchar_t szPath[MAX_PATH * 2] = {};
  DWORD cch = static_cast<DWORD>(std::size(szPath));
  if (!QueryFullProcessImageNameW(process.get(), 0, szPath, &cch)) return false;
  identity.strImagePath.assign(szPath, cch);
  *pIdentity = std::move(identity);
  return true;
}

bool CTcpOwnerTable::Read() {
  m_table.clear();
  DWORD cb = 0;
  if (GetExtendedTcpTable(nullptr, &cb, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0) != ERROR_INSUFFICIENT_BUFFER) {
    return false;
  }
  // The table may grow between the two calls.
  for (int nTry = 0; nTry < 3; ++nTry) {
    cb += 16 * sizeof(MIB_TCPROW_OWNER_PID);
    std::vector<BYTE> table(cb);
    const DWORD dwResult = GetExtendedTcpTable(table.data(), &cb, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
    if (dwResult == ERROR_INSUFFICIENT_BUFFER) continue;
    if (dwResult != NO_ERROR || cb < sizeof(DWORD)) return false;
    table.resize(cb);
    m_table = std::move(table);
    return true;
  }
  return false;
}

DWORD CTcpOwnerTable::OwnerOf(const sockaddr_in& local, const sockaddr_in& remote) const {
  if (m_table.size() < sizeof(DWORD)) return 0;
  const auto* pTable = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(m_table.data());
  const std::size_t nRows =
      std::min<std::size_t>(pTable->dwNumEntries, (m_table.size() - sizeof(DWORD)) / sizeof(MIB_TCPROW_OWNER_PID));
  for (std::size_t i = 0; i < nRows; ++i) {
    const MIB_TCPROW_OWNER_PID& row = pTable->table[i];
    if (row.dwLocalAddr == local.sin_addr.s_addr && static_cast<USHORT>(row.dwLocalPort) == local.sin_port &&
        row.dwRemoteAddr == remote.sin_addr.s_addr && static_cast<USHORT>(row.dwRemotePort) == remote.sin_port) {
      return row.dwOwningPid;
    }
  }
  return 0;
}

DWORD QueryTcpConnectionOwner(const sockaddr_in& local, const sockaddr_in& remote) {
  CTcpOwnerTable table;
  return table.Read() ? table.OwnerOf(local, remote) : 0;
}

bool IsSameUserAndSession(const SProcessIdentity& other) {
  SProcessIdentity self;
  if (!QueryProcessIdentity(GetCurrentProcessId(), &self)) return false;
  return !other.userSid.empty() && other.userSid == self.userSid && other.dwSessionId == self.dwSessionId;
}
