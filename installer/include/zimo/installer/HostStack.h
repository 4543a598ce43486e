// The installer host's string stack, as its plug-in interface lays it out:
// each export receives the host window, the size in UTF-16 units of every
// stack string (terminator included), the host's variables and the address
// of the host's variable that points to the top node, and, from a host that
// has them, its extra parameters (null otherwise); it pops its arguments
// and pushes exactly one answer. Nodes are fixed, zeroed global memory; the
// side that takes a node off the stack frees it.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace zimo::installer {

// One node, for a host whose addresses are TAddress wide: the address of the
// node below (0 at the bottom), then the zero-terminated text. The host
// allocates sizeof(node) + string size UTF-16 units for every node, so the
// text field's own unit is slack. The 32-bit form (next at 0, text at 4, 8
// bytes before the text's units) is the one the shipped plug-in meets; the
// 64-bit form (text at 8, 16 bytes) is the one tests drive.
template <typename TAddress>
struct THostStackNode {
  TAddress uNext;
  WCHAR wszText[1];
};
static_assert(offsetof(THostStackNode<std::uint32_t>, wszText) == 4 && sizeof(THostStackNode<std::uint32_t>) == 8);
static_assert(offsetof(THostStackNode<std::uint64_t>, wszText) == 8 && sizeof(THostStackNode<std::uint64_t>) == 16);

// The form of this build.
using HostStackNode = THostStackNode<std::uintptr_t>;

// Bytes of one node for a host string size, or 0 when the size cannot be a
// node's (not positive, or the block would not be addressable).
template <typename TAddress>
constexpr std::size_t HostStackNodeBytes(int nStringSize) {
  if (nStringSize <= 0) return 0;
  const std::uint64_t cb = sizeof(THostStackNode<TAddress>) + 2ull * static_cast<std::uint64_t>(nStringSize);
  if (cb > static_cast<std::uint64_t>(SIZE_MAX) || cb > static_cast<std::uint64_t>(static_cast<TAddress>(-1))) return 0;
  return static_cast<std::size_t>(cb);
}

// The host's fifth argument, its extra parameters, as far as the plug-in
// reads them: the first field points to the host's execution flags, a row
// of 32-bit integers of which the ninth says whether the installer runs
// silently (the eighth carries the host's plug-in interface version). Both
// widths lay them out alike, apart from the pointer's own size.
struct SHostExecFlags {
  std::int32_t rgnBefore[7];
  std::int32_t nInterfaceVersion;
  std::int32_t nSilent;
};
static_assert(offsetof(SHostExecFlags, nSilent) == 32);
struct SHostExtraParameters {
  const SHostExecFlags* pExecFlags;
};

// Whether the host said that it runs silently. A host that passes no extra
// parameters (null), or none of its flags, is not known to be silent.
inline bool HostRunsSilently(const SHostExtraParameters* pExtra) {
  return pExtra != nullptr && pExtra->pExecFlags != nullptr && pExtra->pExecFlags->nSilent != 0;
}

// The host's parameters as one export received them, and the one answer it
// owes. Construction reserves the answer's node before any argument is
// taken, so that running out of memory never leaves the host without an
// answer: without a fresh node the first popped node is kept for the answer
// instead of being freed. Exactly one Answer per call; a call object that is
// destroyed without one answers E_FAIL.
class CHostCall {
 public:
  // pvStackTop is the host's stack-top variable (HostStackNode**); null, or
  // a non-positive string size, means that no stack is known.
  CHostCall(int nStringSize, void* pvStackTop);
  ~CHostCall();
  CHostCall(const CHostCall&) = delete;
  CHostCall& operator=(const CHostCall&) = delete;

  // Takes the top string into wszDest (zero-terminated). S_OK when taken;
  // S_FALSE when there was none (wszDest left as it was); when the string
  // does not fit wszDest (or the buffer is empty),
  // HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) and wszDest emptied. Every
  // taken node leaves the stack and is freed (or kept as the answer's node).
  HRESULT Pop(std::span<WCHAR> wszDest);

  // Whether no fresh node could be had for the answer (a popped one carries
  // it, or none does): memory ran out, and the export does no work.
  bool MemoryRanOut() const { return m_bNoFreshNode; }

  // Puts the answer on the stack (cut to the string size); only the first
  // call counts. Without a node for it nothing is pushed.
  void Answer(const WCHAR* pwszText);
  // The answer as "%d" (Install, Uninstall, the version checks).
  void AnswerDecimal(HRESULT hResult);
  // The answer as "%X" (the provider check).
  void AnswerHex(DWORD dwCode);

 private:
  HostStackNode** m_ppTop = nullptr;
  int m_nStringSize = 0;
  HostStackNode* m_pAnswer = nullptr;
  bool m_bAnswered = false;
  bool m_bNoFreshNode = false;
};

}  // namespace zimo::installer
