// CPU time the host gives the processes of this program's Wine prefix:
// this process, Wine's server, the simulated token's server processes
// (zimosim.exe), the tray manager (VemoManager.exe, where a benchmark starts
// it, or the tests' host of its server, DelegationHost.exe) and the prefix's other processes (Wine's own services and whatever
// else runs in the prefix). Under Wine a token command costs the
// machine more than the calling process's CPU clock shows: the simulated
// token works in its own process and every pipe transfer and kernel-object
// wait is a request that Wine's single server thread handles. The host
// accounts for each of them in /proc/<pid>/stat (drive Z: is the host's
// root), in clock ticks of 10 ms: a block should use some hundreds of them.
//
// A process belongs to the prefix by the WINEPREFIX in its environment, so
// a prefix another program shares at the same time would be counted too
// (the benchmarks run in a prefix of their own). Every sample looks for
// processes again (Wine starts its services when they are first needed),
// and a difference of two samples is taken process by process: one that
// started in between counts from its start, one that ended in between
// counts nothing (its last time is not in the host's /proc any more).
#pragma once

#ifdef _WIN32

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace zimo::test {

// What the host accounts to each process of the prefix, by kind.
enum class EHostProcess { Self, Server, Simulator, Manager, Other };

// Milliseconds of CPU time (user and system): per process since it started
// in a sample, and per kind; a difference of two samples holds each kind's
// time between them.
struct SHostCpu {
  double dSelfMs = 0;
  double dServerMs = 0;
  double dSimulatorsMs = 0;
  double dManagerMs = 0;
  double dOthersMs = 0;
  struct SProcess {
    int nPid = 0;
    EHostProcess eKind = EHostProcess::Other;
    double dMs = 0;
  };
  std::vector<SProcess> processes;

  double TotalMs() const { return dSelfMs + dServerMs + dSimulatorsMs + dManagerMs + dOthersMs; }
  void Add(EHostProcess eKind, double dMs) {
    switch (eKind) {
      case EHostProcess::Self: dSelfMs += dMs; break;
      case EHostProcess::Server: dServerMs += dMs; break;
      case EHostProcess::Simulator: dSimulatorsMs += dMs; break;
      case EHostProcess::Manager: dManagerMs += dMs; break;
      case EHostProcess::Other: dOthersMs += dMs; break;
    }
  }
  // Process by process: those of this sample, less what the earlier one
  // held of each.
  SHostCpu operator-(const SHostCpu& earlier) const {
    SHostCpu diff;
    for (const SProcess& now : processes) {
      double dBefore = 0;
      for (const SProcess& then : earlier.processes) {
        if (then.nPid == now.nPid) dBefore = then.dMs;
      }
      diff.Add(now.eKind, now.dMs - dBefore);
    }
    return diff;
  }
};

// A host file read whole through Wine's drive Z: (procfs files report no
// size).
inline std::string ReadHostFile(const std::wstring& strPath) {
  HANDLE hFile = CreateFileW(strPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             0, nullptr);
  if (hFile == INVALID_HANDLE_VALUE) return {};
  std::string str;
  char rgb[4096];
  DWORD cb = 0;
  while (ReadFile(hFile, rgb, sizeof(rgb), &cb, nullptr) && cb > 0) str.append(rgb, cb);
  CloseHandle(hFile);
  return str;
}

// What the host counts of a kind's processes (the tray manager's, say):
// their read and write system calls, and the times their threads blocked
// (voluntary switches). Under Wine each request to Wine's server is one
// write and one read of the requesting thread, so the calls count those
// requests (and the process's own file and pipe reads and writes; its
// socket transfers are not among them); the blocked times count the
// waits that found nothing to take. A difference of two samples, process
// by process, as for the CPU times.
struct SHostCalls {
  std::uint64_t ullReads = 0;
  std::uint64_t ullWrites = 0;
  std::uint64_t ullBlocked = 0;
  // Of those, the reads and writes of the threads named to Calls (by the
  // name the host keeps for each: Wine passes a thread's description on).
  std::uint64_t ullNamedReads = 0;
  std::uint64_t ullNamedWrites = 0;
  struct SProcess {
    int nPid = 0;
    std::uint64_t ullReads = 0;
    std::uint64_t ullWrites = 0;
    std::uint64_t ullBlocked = 0;
    std::uint64_t ullNamedReads = 0;
    std::uint64_t ullNamedWrites = 0;
  };
  std::vector<SProcess> processes;

  SHostCalls operator-(const SHostCalls& earlier) const {
    SHostCalls diff;
    for (const SProcess& now : processes) {
      SProcess before{};
      for (const SProcess& then : earlier.processes) {
        if (then.nPid == now.nPid) before = then;
      }
      diff.ullReads += now.ullReads - before.ullReads;
      diff.ullWrites += now.ullWrites - before.ullWrites;
      diff.ullBlocked += now.ullBlocked - before.ullBlocked;
      diff.ullNamedReads += now.ullNamedReads - before.ullNamedReads;
      diff.ullNamedWrites += now.ullNamedWrites - before.ullNamedWrites;
    }
    return diff;
  }
};

class CHostCpu {
 public:
  CHostCpu() {
    char szPrefix[MAX_PATH * 2] = {};
    if (GetEnvironmentVariableA("WINEPREFIX", szPrefix, sizeof(szPrefix)) == 0) return;
    m_strEntry = std::string(1, '\0') + "WINEPREFIX=" + szPrefix + std::string(1, '\0');
    // Not /proc/self: Wine's server opens files for its clients, and the
    // host's /proc/self is then the server. This process is the one whose
    // command line starts with this program's image (by its file name).
    char szImage[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, szImage, sizeof(szImage));
    const char* pszBase = std::strrchr(szImage, '\\');
    m_strImage = pszBase != nullptr ? pszBase + 1 : szImage;
    Scan(true);
  }

  // This process and exactly one server of the prefix were found.
  bool Found() const { return m_nSelf > 0 && Count(EHostProcess::Server) == 1; }
  // What was found, for a message when not Found().
  int SelfPid() const { return m_nSelf; }
  size_t Servers() const { return Count(EHostProcess::Server); }

  // Looks for the prefix's processes again, then reads the calls of each
  // one of kind eKind (SHostCalls); those of its threads named in
  // threadNames are also counted apart.
  SHostCalls Calls(EHostProcess eKind, const std::vector<std::string>& threadNames = {}) const {
    SHostCalls calls;
    if (!Found()) return calls;
    Scan(false);
    for (const SHostCpu::SProcess& known : m_known) {
      if (known.eKind != eKind) continue;
      SHostCalls::SProcess process{known.nPid};
      const std::wstring strDir = L"Z:\\proc\\" + std::to_wstring(known.nPid);
      const std::string strIo = ReadHostFile(strDir + L"\\io");
      if (strIo.empty()) continue;  // ended
      process.ullReads = Field(strIo, "syscr:");
      process.ullWrites = Field(strIo, "syscw:");
      // Each thread's own count: the process's status holds its first
      // thread's alone.
      WIN32_FIND_DATAW found{};
      HANDLE hFind = FindFirstFileW((strDir + L"\\task\\*").c_str(), &found);
      if (hFind != INVALID_HANDLE_VALUE) {
        do {
          if (found.cFileName[0] < L'0' || found.cFileName[0] > L'9') continue;
          const std::wstring strTask = strDir + L"\\task\\" + found.cFileName;
          const std::string strStatus = ReadHostFile(strTask + L"\\status");
          process.ullBlocked += Field(strStatus, "voluntary_ctxt_switches:");
          if (threadNames.empty()) continue;
          std::string strName = ReadHostFile(strTask + L"\\comm");
          while (!strName.empty() && (strName.back() == '\n' || strName.back() == '\0')) strName.pop_back();
          if (std::find(threadNames.begin(), threadNames.end(), strName) == threadNames.end()) continue;
          const std::string strTaskIo = ReadHostFile(strTask + L"\\io");
          process.ullNamedReads += Field(strTaskIo, "syscr:");
          process.ullNamedWrites += Field(strTaskIo, "syscw:");
        } while (FindNextFileW(hFind, &found));
        FindClose(hFind);
      }
      calls.ullReads += process.ullReads;
      calls.ullWrites += process.ullWrites;
      calls.ullBlocked += process.ullBlocked;
      calls.ullNamedReads += process.ullNamedReads;
      calls.ullNamedWrites += process.ullNamedWrites;
      calls.processes.push_back(process);
    }
    return calls;
  }

  // Looks for the prefix's processes again, then reads each one's time.
  SHostCpu Sample() const {
    SHostCpu cpu;
    if (!Found()) return cpu;
    Scan(false);
    for (const SHostCpu::SProcess& known : m_known) {
      const double dMs = ProcessMs(known.nPid);
      if (dMs < 0) continue;  // ended
      cpu.processes.push_back({known.nPid, known.eKind, dMs});
      cpu.Add(known.eKind, dMs);
    }
    return cpu;
  }

 private:
  size_t Count(EHostProcess eKind) const {
    size_t n = 0;
    for (const SHostCpu::SProcess& known : m_known) n += known.eKind == eKind ? 1 : 0;
    return n;
  }

  // Classifies every process the host lists that was not seen before; the
  // environment is read once per process. This process is the one of the
  // first scan that runs this program's image; a copy of it that starts
  // later is one of the others.
  void Scan(bool bFirst) const {
    WIN32_FIND_DATAW found{};
    HANDLE hFind = FindFirstFileW(L"Z:\\proc\\*", &found);
    if (hFind == INVALID_HANDLE_VALUE) return;
    do {
      if (found.cFileName[0] < L'0' || found.cFileName[0] > L'9') continue;
      const int nPid = _wtoi(found.cFileName);
      if (m_seen.count(nPid) != 0) continue;
      m_seen.insert(nPid);
      const std::wstring strDir = std::wstring(L"Z:\\proc\\") + found.cFileName;
      if ((std::string(1, '\0') + ReadHostFile(strDir + L"\\environ")).find(m_strEntry) == std::string::npos) continue;
      // The command's name as the host keeps it: "(wineserver64)" for the
      // server.
      const std::string strStat = ReadHostFile(strDir + L"\\stat");
      const size_t nOpen = strStat.find('(');
      const std::string strName = nOpen == std::string::npos ? std::string() : strStat.substr(nOpen + 1);
      const std::string strCommand = ReadHostFile(strDir + L"\\cmdline");
      const std::string strArg0 = strCommand.substr(0, strCommand.find('\0'));
      // Wine's or the host's form of the path.
      const size_t nSlash = strArg0.find_last_of("/\\");
      const std::string strBase = nSlash == std::string::npos ? strArg0 : strArg0.substr(nSlash + 1);
      EHostProcess eKind = EHostProcess::Other;
      if (strName.rfind("wineserver", 0) == 0) {
        eKind = EHostProcess::Server;
      } else if (bFirst && _stricmp(strBase.c_str(), m_strImage.c_str()) == 0) {
        eKind = EHostProcess::Self;
        m_nSelf = m_nSelf < 0 ? nPid : 0;  // two of them: no figures
      } else if (_stricmp(strBase.c_str(), "zimosim.exe") == 0) {
        eKind = EHostProcess::Simulator;
      } else if (_stricmp(strBase.c_str(), "VemoManager.exe") == 0 ||
                 _stricmp(strBase.c_str(), "DelegationHost.exe") == 0) {
        eKind = EHostProcess::Manager;
      }
      m_known.push_back({nPid, eKind, 0});
    } while (FindNextFileW(hFind, &found));
    FindClose(hFind);
  }

  // The number after the first "name" that starts a line (0: none).
  static std::uint64_t Field(const std::string& str, const char* pszName) {
    const std::string strName = std::string("\n") + pszName;
    const size_t n = str.rfind(pszName, 0) == 0 ? 0 : str.find(strName);
    if (n == std::string::npos) return 0;
    const size_t nValue = (n == 0 ? 0 : n + 1) + std::strlen(pszName);
    return std::strtoull(str.c_str() + nValue, nullptr, 10);
  }

  // User and system time of a process (-1 once it is gone); the fields
  // after the command's closing parenthesis: utime is the 14th field of the
  // line, stime the 15th.
  static double ProcessMs(int nPid) {
    const std::string strStat = ReadHostFile(L"Z:\\proc\\" + std::to_wstring(nPid) + L"\\stat");
    const size_t nClose = strStat.rfind(')');
    if (nClose == std::string::npos) return -1;
    const char* psz = strStat.c_str() + nClose + 1;
    unsigned long long ullTicks = 0;
    for (int nField = 3; nField <= 15; ++nField) {
      char* pszEnd = nullptr;
      const unsigned long long ull = std::strtoull(psz, &pszEnd, 10);
      if (nField == 3) {
        while (*psz == ' ') ++psz;
        ++psz;  // the state letter
        continue;
      }
      if (pszEnd == psz) return -1;
      if (nField >= 14) ullTicks += ull;
      psz = pszEnd;
    }
    return 10.0 * static_cast<double>(ullTicks);
  }

  std::string m_strEntry;
  std::string m_strImage;
  // Found so far (the prefix's processes by kind) and every process id
  // looked at; a sample adds what it finds.
  mutable int m_nSelf = -1;
  mutable std::vector<SHostCpu::SProcess> m_known;
  mutable std::set<int> m_seen;
};

}  // namespace zimo::test

#endif  // _WIN32
