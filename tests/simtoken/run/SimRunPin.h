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
  // dialog is shown, before it is answered.
  CPinAnswerer(std::span<const char> pin, std::function<std::optional<unsigned>()> fnTriesLeft,
               std::wstring strScreenshot);
  ~CPinAnswerer();
  CPinAnswerer(const CPinAnswerer&) = delete;
  CPinAnswerer& operator=(const CPinAnswerer&) = delete;

  // Watches the windows of dwProcessId and its descendants until Stop.
  void Start(DWORD dwProcessId);
  void Stop();

 private:
  void Run(DWORD dwProcessId);
  bool Answer(HWND hDialog);
  void Cancel(HWND hDialog);

  CSecureBuffer m_pin;
  std::function<std::optional<unsigned>()> m_fnTriesLeft;
  std::wstring m_strScreenshot;
  std::atomic<bool> m_bStop{false};
  std::thread m_thread;
};

// Saves the whole screen as a PNG; false when it could not.
bool SaveScreenshot(const std::wstring& strPath);

}  // namespace zimo::sim
