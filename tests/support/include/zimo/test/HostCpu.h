// CPU time the host gives the processes of this program's Wine prefix:
// this process, Wine's server and the others (the simulated token's server
// processes and Wine's own services). Under Wine a token command costs the
// machine more than the calling process's CPU clock shows: the simulated
// token works in its own process and every pipe transfer and kernel-object
// wait is a request that Wine's single server thread handles. The host
// accounts for each of them in /proc/<pid>/stat (drive Z: is the host's
// root), in clock ticks of 10 ms: a block should use some hundreds of them.
//
// The processes are found once, by the WINEPREFIX in their environment, so
// a prefix another program shares at the same time would be counted too (the
// benchmarks run in a prefix of their own).
#pragma once

#ifdef _WIN32

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace zimo::test {

// Milliseconds of CPU time (user and system) since each process started.
struct SHostCpu {
  double dSelfMs = 0;
  double dServerMs = 0;
  double dOthersMs = 0;
  double TotalMs() const { return dSelfMs + dServerMs + dOthersMs; }
  SHostCpu operator-(const SHostCpu& other) const {
    return {dSelfMs - other.dSelfMs, dServerMs - other.dServerMs, dOthersMs - other.dOthersMs};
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

class CHostCpu {
 public:
  CHostCpu() {
    char szPrefix[MAX_PATH * 2] = {};
    if (GetEnvironmentVariableA("WINEPREFIX", szPrefix, sizeof(szPrefix)) == 0) return;
    // Not /proc/self: Wine's server opens files for its clients, and the
    // host's /proc/self is then the server. This process is the one whose
    // command line starts with this program's image (by its file name).
    char szImage[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, szImage, sizeof(szImage));
    const char* pszBase = std::strrchr(szImage, '\\');
    const std::string strImage = pszBase != nullptr ? pszBase + 1 : szImage;
    const std::string strEntry = std::string(1, '\0') + "WINEPREFIX=" + szPrefix + std::string(1, '\0');
    WIN32_FIND_DATAW found{};
    HANDLE hFind = FindFirstFileW(L"Z:\\proc\\*", &found);
    if (hFind == INVALID_HANDLE_VALUE) return;
    do {
      if (found.cFileName[0] < L'0' || found.cFileName[0] > L'9') continue;
      const int nPid = _wtoi(found.cFileName);
      const std::wstring strDir = std::wstring(L"Z:\\proc\\") + found.cFileName;
      if ((std::string(1, '\0') + ReadHostFile(strDir + L"\\environ")).find(strEntry) == std::string::npos) continue;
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
      if (strName.rfind("wineserver", 0) == 0) {
        m_servers.push_back(nPid);
      } else if (_stricmp(strBase.c_str(), strImage.c_str()) == 0) {
        m_nSelf = m_nSelf < 0 ? nPid : 0;  // two of them: no figures
      } else {
        m_others.push_back(nPid);
      }
    } while (FindNextFileW(hFind, &found));
    FindClose(hFind);
  }

  // This process and exactly one server of the prefix were found.
  bool Found() const { return m_nSelf > 0 && m_servers.size() == 1; }
  // Processes besides this one and the server.
  size_t Others() const { return m_others.size(); }
  // What was found, for a message when not Found().
  int SelfPid() const { return m_nSelf; }
  size_t Servers() const { return m_servers.size(); }

  SHostCpu Sample() const {
    SHostCpu cpu;
    if (!Found()) return cpu;
    cpu.dSelfMs = ProcessMs(m_nSelf);
    cpu.dServerMs = ProcessMs(m_servers.front());
    for (int nPid : m_others) cpu.dOthersMs += ProcessMs(nPid);
    return cpu;
  }

 private:
  // User and system time of a process (0 once it is gone); the fields
  // after the command's closing parenthesis: utime is the 14th field of the
  // line, stime the 15th.
  static double ProcessMs(int nPid) {
    const std::string strStat = ReadHostFile(L"Z:\\proc\\" + std::to_wstring(nPid) + L"\\stat");
    const size_t nClose = strStat.rfind(')');
    if (nClose == std::string::npos) return 0;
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
      if (pszEnd == psz) return 0;
      if (nField >= 14) ullTicks += ull;
      psz = pszEnd;
    }
    return 10.0 * static_cast<double>(ullTicks);
  }

  int m_nSelf = -1;
  std::vector<int> m_servers;
  std::vector<int> m_others;
};

}  // namespace zimo::test

#endif  // _WIN32
