// zimosimrun.exe: the Windows half of tools/sim-run.sh. Starts a simulated
// token server with the tokens asked for, registers the provider in this
// Wine prefix, optionally puts a key pair with an OpenSSL-made certificate
// into a named container of the first token, runs the given program (which
// inherits ZIMOSIM_ID, so the shim DLLs beside it reach these tokens and no
// others), prints the tokens' command logs when asked, and stops the server
// when the program ends, however it ends. With a PIN (--pin-file: a file
// the script made for this run alone, deleted here as it is read, before
// anything starts) a thread answers the product's PIN dialogs the program
// shows, and its device chooser with the first token or the --choose N-th;
// --screenshot saves the screen as each PIN dialog shows. --state DIR
// keeps the tokens from one run to the next: token n (counted from 0)
// starts from DIR\token-n.state when there is one and is saved there at
// the end. --stop-file names a file whose appearance interrupts the run:
// the program and what it started are ended, then the tokens saved, then
// the server stopped.
//
//   zimosimrun [--token FAMILY[:TRANSPORT[:COUNT]]]... [--key CONTAINER] [--log]
//              [--pin-file FILE] [--choose N] [--screenshot FILE] [--state DIR]
//              [--stop-file FILE] -- PROGRAM [ARGS...]
//
// FAMILY sm2 | rsa; TRANSPORT hid (default) | ccid | winusb | msc; COUNT 1
// to 16 (default 1). No --token: one SM2 token over HID.
// Exit status: the program's; 2 for a usage error or a program that does
// not exist; 1 when the tokens could not be set up or the run was
// interrupted.
#include <zimo/CZimoMassStorage.h>
#include <zimo/ZiMiddleware.h>
#include <zimo/sim/SimCard.h>
#include <zimo/sim/SimTokenServer.h>
#include <zimo/test/OsslOracle.h>
#include <zimo/test/ProviderRegistration.h>
#include <zimo/test/SimScsiPort.h>

#include "SimRunPin.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwctype>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using zimo::sim::ESimTransport;
using Bytes = std::vector<BYTE>;

constexpr char kUserPin[] = "804917";  // the simulated tokens' default

struct STokenSpec {
  BYTE byFamily = 19;
  ESimTransport eTransport = ESimTransport::Hid;
  unsigned nCount = 1;
};

std::wstring Lower(std::wstring s) {
  for (wchar_t& ch : s) ch = static_cast<wchar_t>(std::towlower(ch));
  return s;
}

// "sm2", "rsa:ccid", "sm2:hid:3".
std::optional<STokenSpec> ParseToken(const std::wstring& strSpec) {
  std::vector<std::wstring> parts(1);
  for (wchar_t ch : strSpec) {
    if (ch == L':') {
      parts.emplace_back();
    } else {
      parts.back() += ch;
    }
  }
  STokenSpec spec;
  const std::wstring family = Lower(parts[0]);
  if (family == L"sm2") {
    spec.byFamily = 19;
  } else if (family == L"rsa") {
    spec.byFamily = 3;
  } else {
    std::fwprintf(stderr, L"sim-run: unknown family \"%ls\" (sm2 or rsa)\n", parts[0].c_str());
    return std::nullopt;
  }
  if (parts.size() > 1) {
    const std::wstring transport = Lower(parts[1]);
    if (transport == L"hid") {
      spec.eTransport = ESimTransport::Hid;
    } else if (transport == L"ccid") {
      spec.eTransport = ESimTransport::Ccid;
    } else if (transport == L"winusb") {
      spec.eTransport = ESimTransport::WinUsb;
    } else if (transport == L"msc") {
      spec.eTransport = ESimTransport::MassStorage;
    } else {
      std::fwprintf(stderr, L"sim-run: unknown transport \"%ls\" (hid, ccid, winusb or msc)\n", parts[1].c_str());
      return std::nullopt;
    }
  }
  if (parts.size() > 2) {
    wchar_t* pEnd = nullptr;
    const unsigned long n = std::wcstoul(parts[2].c_str(), &pEnd, 10);
    if (parts[2].empty() || *pEnd != L'\0' || n < 1 || n > 16) {
      std::fwprintf(stderr, L"sim-run: token count \"%ls\" is not 1 to 16\n", parts[2].c_str());
      return std::nullopt;
    }
    spec.nCount = static_cast<unsigned>(n);
  }
  if (parts.size() > 3) {
    std::fwprintf(stderr, L"sim-run: \"%ls\" is not FAMILY[:TRANSPORT[:COUNT]]\n", strSpec.c_str());
    return std::nullopt;
  }
  return spec;
}

const char* TransportName(ESimTransport e) {
  switch (e) {
    case ESimTransport::Hid: return "hid";
    case ESimTransport::Ccid: return "ccid";
    case ESimTransport::WinUsb: return "winusb";
    case ESimTransport::MassStorage: return "msc";
  }
  return "?";
}

// A command-line argument quoted the way CommandLineToArgvW reads it back.
std::wstring Quote(const std::wstring& strArg) {
  if (!strArg.empty() && strArg.find_first_of(L" \t\"") == std::wstring::npos) return strArg;
  std::wstring out = L"\"";
  size_t cBackslashes = 0;
  for (wchar_t ch : strArg) {
    if (ch == L'\\') {
      ++cBackslashes;
      continue;
    }
    out.append(ch == L'"' ? cBackslashes * 2 + 1 : cBackslashes, L'\\');
    cBackslashes = 0;
    out += ch;
  }
  out.append(cBackslashes * 2, L'\\');
  return out + L"\"";
}

// A signature key pair in the container of the token, with a certificate
// for it that OpenSSL issued; the token's own PIN and flat API.
bool PutKeyAndCertificate(const zimo::sim::SSimTokenEntry& token, std::uint32_t dwServerTag, BYTE byFamily,
                          const std::string& strContainer) {
  const bool bSm2 = byFamily == 19;
  // A smart-card token is named by its reader, the others by their path.
  const std::string strName = token.identity.eTransport == ESimTransport::Ccid
                                  ? zimo::sim::SimFormatReaderName(dwServerTag, token.dwIndex)
                                  : token.strDevicePath;
  IDeviceOperator* pDev = nullptr;
  HRESULT hr = OpenDevice(static_cast<int>(token.identity.eTransport), strName.c_str(), 0, &pDev);
  if (hr == ZI_ERR_OK) hr = VerifyPIN(pDev, 1, kUserPin, static_cast<BYTE>(sizeof(kUserPin) - 1));
  if (hr == ZI_ERR_OK) hr = CreateContainer(pDev, strContainer.c_str());
  CAsymKeyObject* pKey = nullptr;
  const BYTE byAlg = bSm2 ? ZI_ALG_SM2 : ZI_ALG_RSA2048;
  if (hr == ZI_ERR_OK) hr = GenerateKeyPair(pDev, strContainer.c_str(), ZI_KEY_SIGNATURE, byAlg, &pKey);
  if (pKey != nullptr) ReleaseKey(&pKey);
  Bytes publicKey(sizeof(ZI_RSA_PUBLIC_KEY));
  unsigned nKey = static_cast<unsigned>(publicKey.size());
  BYTE byAlgID = 0;
  if (hr == ZI_ERR_OK) {
    hr = ExportPublicKey(pDev, strContainer.c_str(), ZI_KEY_SIGNATURE, &byAlgID, publicKey.data(), &nKey);
  }
  if (hr == ZI_ERR_OK) {
    EVP_PKEY* pSubject = nullptr;
    if (bSm2) {
      pSubject = zimo::test::OsslSm2Key(publicKey.data(), nullptr);
    } else {
      ZI_RSA_PUBLIC_KEY rsa{};
      std::memcpy(&rsa, publicKey.data(), sizeof(rsa));
      pSubject = zimo::test::OsslRsaKey(rsa);
    }
    const Bytes cert = zimo::test::OsslIssueCertificate(pSubject, 1, strContainer.c_str());
    EVP_PKEY_free(pSubject);
    hr = cert.empty() ? ZI_ERR_ALGORITHM_FAILED
                      : ImportCert(pDev, strContainer.c_str(), ZI_KEY_SIGNATURE, cert.data(),
                                   static_cast<unsigned>(cert.size()));
  }
  if (pDev != nullptr) CloseDevice(&pDev);
  if (hr != ZI_ERR_OK) {
    std::fprintf(stderr, "sim-run: cannot put a key pair into \"%s\": 0x%08lX\n", strContainer.c_str(),
                 static_cast<unsigned long>(hr));
    return false;
  }
  std::fprintf(stderr, "sim-run: container \"%s\": %s key pair and certificate\n", strContainer.c_str(),
               bSm2 ? "SM2" : "RSA-2048");
  return true;
}

// The PIN from the file the script made for this run, deleted at once
// whatever it held: it must not outlive the moment it is read. Empty when
// the file could not be read.
CSecureBuffer TakePinFile(const std::wstring& strPath) {
  CSecureBuffer pin;
  HANDLE hFile = CreateFileW(strPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  if (hFile != INVALID_HANDLE_VALUE) {
    CSecureBuffer text(64);
    DWORD cbRead = 0;
    if (ReadFile(hFile, text.data(), static_cast<DWORD>(text.size()), &cbRead, nullptr) && cbRead > 0 &&
        cbRead < text.size() && pin.Allocate(cbRead)) {
      std::memcpy(pin.data(), text.data(), cbRead);
    }
    CloseHandle(hFile);
  }
  DeleteFileW(strPath.c_str());
  return pin;
}

// A whole file, or nothing when there is none; nullopt when it cannot be
// read.
std::optional<Bytes> ReadStateFile(const std::wstring& strPath, bool* pbFound) {
  *pbFound = false;
  HANDLE hFile = CreateFileW(strPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (hFile == INVALID_HANDLE_VALUE) {
    const DWORD dwError = GetLastError();
    if (dwError == ERROR_FILE_NOT_FOUND) return Bytes{};
    return std::nullopt;
  }
  *pbFound = true;
  LARGE_INTEGER size{};
  Bytes rgb;
  bool bOk = GetFileSizeEx(hFile, &size) && size.QuadPart <= zimo::sim::kSimMaxBody;
  if (bOk) {
    rgb.resize(static_cast<size_t>(size.QuadPart));
    DWORD cbRead = 0;
    bOk = rgb.empty() || (ReadFile(hFile, rgb.data(), static_cast<DWORD>(rgb.size()), &cbRead, nullptr) &&
                          cbRead == rgb.size());
  }
  CloseHandle(hFile);
  if (!bOk) return std::nullopt;
  return rgb;
}

// Written beside and then moved over the old one: a run killed while it
// saves leaves the previous state, not half of the new one.
bool WriteStateFile(const std::wstring& strPath, const Bytes& rgb) {
  const std::wstring strTemp = strPath + L".new";
  HANDLE hFile = CreateFileW(strTemp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (hFile == INVALID_HANDLE_VALUE) return false;
  DWORD cbWritten = 0;
  const bool bWritten = WriteFile(hFile, rgb.data(), static_cast<DWORD>(rgb.size()), &cbWritten, nullptr) &&
                        cbWritten == rgb.size() && FlushFileBuffers(hFile);
  CloseHandle(hFile);
  if (!bWritten || !MoveFileExW(strTemp.c_str(), strPath.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    DeleteFileW(strTemp.c_str());
    return false;
  }
  return true;
}

// The state holds the token's keys and PINs.
void Wipe(Bytes& rgb) {
  ZiSecureZero(rgb.data(), rgb.size());
  rgb.clear();
}

int Usage() {
  std::fprintf(stderr,
               "usage: zimosimrun [--token FAMILY[:TRANSPORT[:COUNT]]]... [--key CONTAINER] [--log] "
               "[--pin-file FILE] [--choose N] [--screenshot FILE] [--state DIR] [--stop-file FILE] "
               "-- PROGRAM [ARGS...]\n");
  return 2;
}

// Ends dwRoot's process and every process descended from it, the
// descendants first (a process they would start meanwhile is found by the
// next look), and waits for the root to be gone.
void EndProcessTree(DWORD dwRoot, HANDLE hRoot) {
  for (int nRound = 0; nRound < 10; ++nRound) {
    const std::set<DWORD> tree = zimo::sim::ProcessTree(dwRoot);
    bool bOthers = false;
    for (const DWORD dwPid : tree) {
      if (dwPid == dwRoot) continue;
      HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, dwPid);
      if (h == nullptr) continue;
      bOthers = true;
      TerminateProcess(h, 1);
      WaitForSingleObject(h, 10000);
      CloseHandle(h);
    }
    if (!bOthers) break;
  }
  TerminateProcess(hRoot, 1);
  WaitForSingleObject(hRoot, 10000);
}

// A terminal's interrupt reaches the launcher too; the script's stop file
// drives the ending instead, so that the tokens are still saved.
BOOL WINAPI IgnoreInterrupt(DWORD) { return TRUE; }

// Waits for the program to end, or for the stop file to appear (then ends
// the program and its descendants): true when the run was interrupted.
bool WaitForProgram(DWORD dwPid, HANDLE hProcess, const std::wstring& strStopFile) {
  if (strStopFile.empty()) {
    WaitForSingleObject(hProcess, INFINITE);
    return false;
  }
  auto stopAsked = [&] { return GetFileAttributesW(strStopFile.c_str()) != INVALID_FILE_ATTRIBUTES; };
  const std::wstring strFolder = strStopFile.substr(0, strStopFile.find_last_of(L'\\'));
  HANDLE hChange = FindFirstChangeNotificationW(strFolder.c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME);
  bool bStop = false;
  for (;;) {
    if (stopAsked()) {
      bStop = true;
      break;
    }
    // The change notice wakes this at once; the bound only covers a
    // folder whose changes cannot be watched.
    DWORD dwWait = 0;
    if (hChange != INVALID_HANDLE_VALUE) {
      const HANDLE handles[] = {hProcess, hChange};
      dwWait = WaitForMultipleObjects(2, handles, FALSE, 1000);
      if (dwWait == WAIT_OBJECT_0 + 1) FindNextChangeNotification(hChange);
    } else {
      dwWait = WaitForSingleObject(hProcess, 200);
    }
    if (dwWait == WAIT_OBJECT_0) break;
  }
  if (hChange != INVALID_HANDLE_VALUE) FindCloseChangeNotification(hChange);
  if (bStop) EndProcessTree(dwPid, hProcess);
  return bStop;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  CSecureBuffer pin;
  std::optional<unsigned> choose;
  std::wstring strStopFile;
  std::wstring strScreenshot;
  std::wstring strStateDir;
  std::vector<STokenSpec> specs;
  std::optional<std::string> container;
  bool bLog = false;
  int iProgram = -1;
  for (int i = 1; i < argc; ++i) {
    const std::wstring arg = argv[i];
    if (arg == L"--") {
      iProgram = i + 1;
      break;
    }
    if (arg == L"--token" && i + 1 < argc) {
      const auto spec = ParseToken(argv[++i]);
      if (!spec) return 2;
      specs.push_back(*spec);
    } else if (arg == L"--key" && i + 1 < argc) {
      container = zimo::sim::SimNarrow(argv[++i]);
      if (container->empty() || container->size() > 40) {
        std::fprintf(stderr, "sim-run: a container name has 1 to 40 characters\n");
        return 2;
      }
    } else if (arg == L"--log") {
      bLog = true;
    } else if (arg == L"--pin-file" && i + 1 < argc) {
      pin = TakePinFile(argv[++i]);
      if (pin.empty()) {
        std::fprintf(stderr, "sim-run: the PIN did not reach the launcher\n");
        return 2;
      }
    } else if (arg == L"--choose" && i + 1 < argc) {
      wchar_t* pEnd = nullptr;
      const unsigned long n = std::wcstoul(argv[++i], &pEnd, 10);
      if (*argv[i] == L'\0' || *pEnd != L'\0' || n < 1 || n > 64) {
        std::fprintf(stderr, "sim-run: --choose takes a token's place in the device chooser, from 1\n");
        return 2;
      }
      choose = static_cast<unsigned>(n);
    } else if (arg == L"--stop-file" && i + 1 < argc) {
      strStopFile = argv[++i];
    } else if (arg == L"--screenshot" && i + 1 < argc) {
      strScreenshot = argv[++i];
    } else if (arg == L"--state" && i + 1 < argc) {
      strStateDir = argv[++i];
      const DWORD dwDir = GetFileAttributesW(strStateDir.c_str());
      if (dwDir == INVALID_FILE_ATTRIBUTES || (dwDir & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        std::fwprintf(stderr, L"sim-run: no state folder %ls\n", strStateDir.c_str());
        return 2;
      }
    } else {
      return Usage();
    }
  }
  if (iProgram < 0 || iProgram >= argc) return Usage();
  const std::wstring strProgram = argv[iProgram];
  const DWORD dwAttributes = GetFileAttributesW(strProgram.c_str());
  if (dwAttributes == INVALID_FILE_ATTRIBUTES || (dwAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    std::fwprintf(stderr, L"sim-run: no such program: %ls\n", strProgram.c_str());
    return 2;
  }
  if (specs.empty()) specs.push_back(STokenSpec{});

  std::string strError;
  if (!zimo::test::RegisterProvider(&strError)) {
    std::fprintf(stderr, "sim-run: cannot register the provider: %s\n", strError.c_str());
    return 1;
  }
  // --key and --state reach the tokens through the device library here, as
  // the product's own tests do: the smart-card and WinUSB transports load
  // their libraries from the system folder only, so the shims beside this
  // program are loaded first and found by name; mass storage goes through
  // the simulated SCSI pass-through.
  zimo::test::KeepTokenShimsLoaded();
  zimo::test::CSimScsiPassThrough scsiPort;
  CZimoMassStorage::SetScsiPort(&scsiPort);
  SetConsoleCtrlHandler(&IgnoreInterrupt, TRUE);
  // The server ends with this process too (it watches its parent), so a
  // launcher that is killed leaves no server behind.
  zimo::sim::CSimTokenServer server;
  if (!server.Start()) {
    std::fprintf(stderr, "sim-run: the simulated token server did not start\n");
    return 1;
  }
  std::fprintf(stderr, "sim-run: server %s\n", server.GetServerId().c_str());
  std::vector<std::pair<zimo::sim::SSimTokenEntry, BYTE>> tokens;
  for (const STokenSpec& spec : specs) {
    for (unsigned n = 0; n < spec.nCount; ++n) {
      zimo::sim::SSimTokenIdentity identity;
      identity.byAlgFamily = spec.byFamily;
      identity.eTransport = spec.eTransport;
      char szSerial[17];
      std::snprintf(szSerial, sizeof(szSerial), "SIMRUN%010u", static_cast<unsigned>(tokens.size() + 1));
      identity.strSerial = szSerial;
      identity.strLabel = "sim-run token " + std::to_string(tokens.size() + 1);
      const auto entry = server.AddToken(identity);
      if (!entry) {
        std::fprintf(stderr, "sim-run: cannot add a token\n");
        return 1;
      }
      std::fprintf(stderr, "sim-run: token %u: %s over %s, serial %s\n", entry->dwIndex,
                   spec.byFamily == 19 ? "SM2" : "RSA", TransportName(spec.eTransport), szSerial);
      if (spec.eTransport != ESimTransport::Hid) {
        // As shipped, both read the one transport their configuration names.
        std::fprintf(stderr,
                     "sim-run: token %u: the provider and the PKCS#11 module read HID tokens only; --key and "
                     "--state reach this one, the program does not\n",
                     entry->dwIndex);
      }
      tokens.emplace_back(*entry, spec.byFamily);
    }
  }
  auto statePath = [&](size_t nToken) { return strStateDir + L"\\token-" + std::to_wstring(nToken) + L".state"; };
  bool bFirstFromState = false;
  for (size_t n = 0; !strStateDir.empty() && n < tokens.size(); ++n) {
    bool bFound = false;
    auto state = ReadStateFile(statePath(n), &bFound);
    if (!state || (bFound && !server.LoadState(tokens[n].first.dwIndex, *state))) {
      // Never run on with a fresh token where the user expects the kept
      // one: saving it at the end would overwrite what was kept.
      std::fwprintf(stderr, L"sim-run: %ls is not the state of %ls token\n", statePath(n).c_str(),
                    tokens[n].second == 19 ? L"an SM2" : L"an RSA");
      if (state) Wipe(*state);
      return 1;
    }
    if (bFound) {
      std::fprintf(stderr, "sim-run: token %zu: as the state left it\n", n);
      if (n == 0) bFirstFromState = true;
    }
    Wipe(*state);
  }
  // A kept token already holds what --key would make.
  if (container && bFirstFromState) {
    std::fprintf(stderr, "sim-run: token 0 comes from the state; --key leaves it as it is\n");
  } else if (container &&
             !PutKeyAndCertificate(tokens.front().first, server.GetTag(), tokens.front().second, *container)) {
    return 1;
  }
  for (const auto& token : tokens) server.ClearCommandLog(token.first.dwIndex);

  std::wstring strCommand = Quote(strProgram);
  for (int i = iProgram + 1; i < argc; ++i) strCommand += L" " + Quote(argv[i]);
  // A crash of the program ends it quietly instead of waiting in a debugger
  // dialog; the mode is inherited.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(strProgram.c_str(), strCommand.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    std::fwprintf(stderr, L"sim-run: cannot start %ls (error %lu)\n", strProgram.c_str(), GetLastError());
    return 2;
  }
  CloseHandle(pi.hThread);
  std::optional<zimo::sim::CPinAnswerer> answerer;
  if (!pin.empty() || !strScreenshot.empty() || choose) {
    // The tries the tokens' user PINs have left in all: a drop after an
    // answer means the PIN given was wrong.
    auto triesLeft = [&server, &tokens]() -> std::optional<unsigned> {
      unsigned cTries = 0;
      for (const auto& token : tokens) {
        const auto status = server.GetTokenStatus(token.first.dwIndex);
        if (!status) return std::nullopt;
        cTries += status->pins[zimo::sim::kSimPinUser].byTriesLeft;
      }
      return cTries;
    };
    answerer.emplace(std::span(reinterpret_cast<const char*>(pin.data()), pin.size()), triesLeft, strScreenshot,
                     choose.value_or(1));
    answerer->Start(pi.dwProcessId);
  }
  const bool bInterrupted = WaitForProgram(pi.dwProcessId, pi.hProcess, strStopFile);
  if (answerer) answerer->Stop();
  DWORD dwExit = 1;
  GetExitCodeProcess(pi.hProcess, &dwExit);
  CloseHandle(pi.hProcess);
  std::fflush(stdout);
  if (bInterrupted) {
    std::fprintf(stderr, "sim-run: interrupted: the program and what it started were ended\n");
    dwExit = 1;
  } else {
    std::fprintf(stderr, "sim-run: the program ended with 0x%08lX\n", static_cast<unsigned long>(dwExit));
  }

  if (bLog) {
    for (const auto& token : tokens) {
      const auto log = server.GetCommandLog(token.first.dwIndex);
      if (!log) continue;
      std::printf("token %u: %zu commands\n", token.first.dwIndex, log->size());
      for (const auto& record : *log) {
        std::printf("  %-22s %s\n", zimo::sim::CSimCard::CommandName(record.byIns, record.byP1),
                    zimo::sim::SimDescribeCommand(record).c_str());
      }
    }
    std::fflush(stdout);
  }
  int nExit = static_cast<int>(dwExit);
  for (size_t n = 0; !strStateDir.empty() && n < tokens.size(); ++n) {
    auto state = server.SaveState(tokens[n].first.dwIndex);
    if (!state || !WriteStateFile(statePath(n), *state)) {
      std::fwprintf(stderr, L"sim-run: cannot save token %zu to %ls\n", n, statePath(n).c_str());
      if (nExit == 0) nExit = 1;
    }
    if (state) Wipe(*state);
  }
  server.Stop();
  return nExit;
}
