// The device object's tick source in tests: a clock the test turns. Linked
// ahead of the library, so the library's own source of the function is not
// pulled in.
#include <windows.h>

#include <atomic>

namespace zimo::test {
std::atomic<DWORD>& TestTick() {
  static std::atomic<DWORD> s_dwTick{1000000};
  return s_dwTick;
}
}  // namespace zimo::test

DWORD CSPDeviceTickCount() { return zimo::test::TestTick().load(); }
