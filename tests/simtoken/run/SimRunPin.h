// tools/sim-run.sh's user at the keyboard: while the program runs, a thread
// of the launcher watches for the product's PIN dialogs shown by the
// program or a process it started, and answers each with the PIN it was
// given, typed as real key presses. The product has no hook for this: the
// answer takes the road a person's would.
#pragma once

#include <zimo/ZiSecureBuffer.h>

#include <windows.h>

#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>

namespace zimo::sim {

class CPinAnswerer {
 public:
  // fnTriesLeft: the user-PIN tries the tokens have left in all, read
  // between dialogs; a drop after an answer means the PIN was wrong, and
  // every further dialog is cancelled (answering would lock the tokens;
  // leaving it would keep the program waiting). strScreenshot:
  // when not empty, the screen is saved there as a PNG each time a PIN
  // dialog is shown, before it is answered. nChoose: the place (from 1) of
  // the token the provider's device chooser is answered with.
  CPinAnswerer(std::span<const char> pin, std::function<std::optional<unsigned>()> fnTriesLeft,
               std::wstring strScreenshot, unsigned nChoose = 1);
  ~CPinAnswerer();
  CPinAnswerer(const CPinAnswerer&) = delete;
  CPinAnswerer& operator=(const CPinAnswerer&) = delete;

  // Watches the windows of dwProcessId and its descendants until Stop.
  void Start(DWORD dwProcessId);
  void Stop();

 private:
  void Run(DWORD dwProcessId);
  bool Answer(HWND hDialog);
  bool Choose(HWND hDialog);
  void Cancel(HWND hDialog);

  CSecureBuffer m_pin;
  std::function<std::optional<unsigned>()> m_fnTriesLeft;
  std::wstring m_strScreenshot;
  unsigned m_nChoose;
  std::atomic<bool> m_bStop{false};
  std::thread m_thread;
};

// dwRoot and every process descended from it, as the system lists them now.
std::set<DWORD> ProcessTree(DWORD dwRoot);

// Saves the whole screen as a PNG; false when it could not.
bool SaveScreenshot(const std::wstring& strPath);

}  // namespace zimo::sim
