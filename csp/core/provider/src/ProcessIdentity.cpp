// Connection owners and process identities.
#include <zimo/csp/ProcessIdentity.h>

#include <iphlpapi.h>
#include <zimo/csp/wire/ConnectionOwner.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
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
  identity.ullStartTime = ProcessStartTime(process.get());
  *pIdentity = std::move(identity);
  return true;
}

ULONGLONG ProcessStartTime(HANDLE hProcess) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (hProcess == nullptr || !GetProcessTimes(hProcess, &created, &exited, &kernel, &user)) return 0;
  return static_cast<ULONGLONG>(created.dwHighDateTime) << 32 | created.dwLowDateTime;
}

namespace {

// One read of the table of class eClass into *pTable; the system's answer.
// A read walks every connection of the system and names each one's owner
// (under Wine, a walk of every process's handles): it starts with room for
// a few hundred rows rather than a size query, which is a whole walk of its
// own, and grows only for a table that did not fit.
DWORD ReadTable(TCP_TABLE_CLASS eClass, std::size_t cbRow, std::vector<BYTE>* pTable) {
  constexpr std::size_t kFirstRows = 256;
  DWORD cb = static_cast<DWORD>(sizeof(DWORD) + kFirstRows * cbRow);
  DWORD dwResult = ERROR_INSUFFICIENT_BUFFER;
  // The table may grow between two calls.
  for (int nTry = 0; nTry < 4 && dwResult == ERROR_INSUFFICIENT_BUFFER; ++nTry) {
    std::vector<BYTE> table(cb);
    dwResult = GetExtendedTcpTable(table.data(), &cb, FALSE, AF_INET, eClass, 0);
    if (dwResult == ERROR_INSUFFICIENT_BUFFER) {
      cb += static_cast<DWORD>(16 * cbRow);
      continue;
    }
    if (dwResult != NO_ERROR) return dwResult;
    if (cb < sizeof(DWORD)) return ERROR_INVALID_DATA;
    table.resize(std::min<std::size_t>(cb, table.size()));
    *pTable = std::move(table);
  }
  return dwResult;
}

ULONGLONG CreatedOf(const MIB_TCPROW_OWNER_PID&) { return 0; }
ULONGLONG CreatedOf(const MIB_TCPROW_OWNER_MODULE& row) {
  return row.liCreateTimestamp.QuadPart > 0 ? static_cast<ULONGLONG>(row.liCreateTimestamp.QuadPart) : 0;
}

}  // namespace

bool CTcpOwnerTable::Read() {
  m_table.clear();
  // The owner-module rows also say when each connection was made; a system
  // that does not keep them gives the owner-pid rows.
  m_bCreationTimes = ReadTable(TCP_TABLE_OWNER_MODULE_ALL, sizeof(MIB_TCPROW_OWNER_MODULE), &m_table) == NO_ERROR;
  return m_bCreationTimes || ReadTable(TCP_TABLE_OWNER_PID_ALL, sizeof(MIB_TCPROW_OWNER_PID), &m_table) == NO_ERROR;
}

template <typename Row>
DWORD CTcpOwnerTable::Find(std::size_t cbFirst, const sockaddr_in& local, const sockaddr_in& remote,
                           ULONGLONG* pullCreated) const {
  if (m_table.size() < cbFirst) return 0;
  DWORD nEntries = 0;
  std::memcpy(&nEntries, m_table.data(), sizeof(nEntries));
  const std::size_t nRows = std::min<std::size_t>(nEntries, (m_table.size() - cbFirst) / sizeof(Row));
  const auto* pRows = reinterpret_cast<const Row*>(m_table.data() + cbFirst);
  std::vector<zimo::csp::wire::SOwnerRow> matches;
  for (std::size_t i = 0; i < nRows; ++i) {
    const Row& row = pRows[i];
    if (row.dwLocalAddr == local.sin_addr.s_addr && static_cast<USHORT>(row.dwLocalPort) == local.sin_port &&
        row.dwRemoteAddr == remote.sin_addr.s_addr && static_cast<USHORT>(row.dwRemotePort) == remote.sin_port) {
      matches.push_back({row.dwState, row.dwOwningPid, CreatedOf(row)});
    }
  }
  const zimo::csp::wire::SRowOwner owner = zimo::csp::wire::OwnerOfRows(matches);
  if (pullCreated != nullptr) *pullCreated = owner.ullCreated;
  return owner.uPid;
}

DWORD CTcpOwnerTable::OwnerOf(const sockaddr_in& local, const sockaddr_in& remote, ULONGLONG* pullCreated) const {
  if (pullCreated != nullptr) *pullCreated = 0;
  // The rows follow the count, aligned as a row is.
  return m_bCreationTimes
             ? Find<MIB_TCPROW_OWNER_MODULE>(offsetof(MIB_TCPTABLE_OWNER_MODULE, table), local, remote, pullCreated)
             : Find<MIB_TCPROW_OWNER_PID>(offsetof(MIB_TCPTABLE_OWNER_PID, table), local, remote, pullCreated);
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
