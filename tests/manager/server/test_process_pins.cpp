// The PIN state the delegation server keeps per client process, on token
// handles that were never opened (nothing here talks to a token, so they
// carry no serial number): what a process cached for one token comes back
// to that token, and to no other, when the process is served again.
#include <gtest/gtest.h>
#include <zimo/CSPConfiguration.h>
#include <zimo/CSPDeviceHandle.h>
#include <zimo/CSPDeviceLock.h>
#include <zimo/ZiSecureBuffer.h>

#include <string>
#include <vector>

#include "ProcessPins.h"

namespace zimo::server {
namespace {

constexpr std::uint32_t kProcessA = 1000;
constexpr std::uint32_t kProcessB = 2000;

// The PIN the handle would use now ("" when it holds none).
std::string CachedPin(CDeviceHandle* pDevice) {
  if (!pDevice->HasCachedPIN()) return "";
  PINBuffer pin{};
  std::string strPin;
  if (pDevice->AcquireCachedUserPIN(&pin, TRUE) == S_OK && pin.pData != nullptr) {
    strPin.assign(pin.pData, pin.dwLength);
  }
  if (pin.pData != nullptr) {
    ZiSecureZero(pin.pData, CSP_PIN_BUFFER_BYTES);
    delete[] pin.pData;
  }
  return strPin;
}

// Caches the PIN until the process ends; nothing at all when it is empty
// (not even a cache time: the process keeps no state for that token).
void Cache(CDeviceHandle* pDevice, const std::string& strPin) {
  pDevice->SetCachePINTime(strPin.empty() ? 0 : -1);
  if (strPin.empty()) return;
  PINBuffer pin{static_cast<DWORD>(strPin.size()), const_cast<char*>(strPin.c_str())};
  ASSERT_EQ(pDevice->CacheUserPIN(&pin), S_OK);
}

class CProcessPinsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ResetConfiguration(), S_OK);
    InitializeConfiguration(nullptr);
  }
  void TearDown() override {
    CGlobalMutexLock lock;
    for (CDeviceHandle* p : m_handles) g_DeviceRegistry.Remove(p);  // deletes it
    m_handles.clear();
  }
  // A listed token that was never opened.
  CDeviceHandle* List(const char* pszPath) {
    auto* p = new CDeviceHandle(pszPath);
    g_DeviceRegistry.Add(p);
    m_handles.push_back(p);
    return p;
  }

  std::vector<CDeviceHandle*> m_handles;
};

TEST_F(CProcessPinsTest, EachTokenWithoutASerialNumberGetsBackItsOwnPin) {
  struct SCase {
    const char* pszFirst;  // what process A cached for each token
    const char* pszSecond;
  };
  const SCase cases[] = {
      {"", "222222"},  // A record for the second token alone is no record for the first
      {"111111", "222222"},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(std::string(c.pszFirst) + "/" + c.pszSecond);
    CGlobalMutexLock lock;
    CDeviceHandle* pFirst = List("\\\\?\\hid#vid_287f&pid_f414#1&aaa#{4d1e55b2-f16f-11cf-88cb-001111000030}");
    CDeviceHandle* pSecond = List("\\\\?\\hid#vid_287f&pid_f414#1&bbb#{4d1e55b2-f16f-11cf-88cb-001111000030}");
    ASSERT_EQ(pFirst->GetSerialNumber(), nullptr);
    ASSERT_EQ(pSecond->GetSerialNumber(), nullptr);
    {
      CProcessPins pins;
      pins.Install(kProcessA);
      Cache(pFirst, c.pszFirst);
      Cache(pSecond, c.pszSecond);
      pins.Install(kProcessB);
      EXPECT_EQ(CachedPin(pFirst), "");
      EXPECT_EQ(CachedPin(pSecond), "");
      pins.Install(kProcessA);
      EXPECT_EQ(CachedPin(pFirst), c.pszFirst);
      EXPECT_EQ(CachedPin(pSecond), c.pszSecond);
      pins.Forget(kProcessA);
      pins.Forget(kProcessB);
    }
    for (CDeviceHandle* p : m_handles) g_DeviceRegistry.Remove(p);  // deletes it
    m_handles.clear();
  }
}

// A process served right after another one, that never chose a cache time
// (the PIN dialog offers one choice, "until the process ends"): what it
// entered stays cached for it across other processes' requests, as in
// direct mode, and serves nobody else.
TEST_F(CProcessPinsTest, APinEnteredAfterAnotherProcessWasServedIsKeptForItsProcess) {
  CGlobalMutexLock lock;
  CDeviceHandle* pToken = List("\\\\?\\hid#vid_287f&pid_f414#1&ddd#{4d1e55b2-f16f-11cf-88cb-001111000030}");
  const LONG lConfigured = pToken->GetCachePINTime();
  ASSERT_EQ(lConfigured, -1);
  CProcessPins pins;
  pins.Install(kProcessA);
  pins.Install(kProcessB);
  EXPECT_EQ(pToken->GetCachePINTime(), lConfigured) << "a process's first state is not the configured one";
  PINBuffer pin{6, const_cast<char*>("333333")};
  ASSERT_EQ(pToken->CacheUserPIN(&pin), S_OK);
  for (int nRound = 0; nRound < 3; ++nRound) {
    SCOPED_TRACE(nRound);
    pins.Install(kProcessA);
    EXPECT_EQ(CachedPin(pToken), "");
    EXPECT_EQ(pToken->GetCachePINTime(), lConfigured);
    pins.Install(kProcessB);
    EXPECT_EQ(CachedPin(pToken), "333333");
  }
  pins.Forget(kProcessA);
  pins.Forget(kProcessB);
}

// Gone and back between two requests, at the same path (another token on
// the same port, say): what a process cached for the token before is not
// tried on this one, as with a handle of the process's own.
TEST_F(CProcessPinsTest, ATokenThatCameBackGetsNothingOfTheOneBefore) {
  constexpr char kPath[] = "\\\\?\\hid#vid_287f&pid_f414#1&ccc#{4d1e55b2-f16f-11cf-88cb-001111000030}";
  CGlobalMutexLock lock;
  CDeviceHandle* pBefore = List(kPath);
  CProcessPins pins;
  pins.Install(kProcessA);
  Cache(pBefore, "111111");
  pins.Install(kProcessB);
  g_DeviceRegistry.Remove(pBefore);  // deletes it
  m_handles.clear();
  CDeviceHandle* pAfter = List(kPath);
  pins.Install(kProcessA);
  EXPECT_EQ(CachedPin(pAfter), "");
  pins.Forget(kProcessA);
  pins.Forget(kProcessB);
}

}  // namespace
}  // namespace zimo::server
