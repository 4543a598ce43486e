// What the reliability tests share: the one setting that runs them long, the
// tokens they use, their suites (one simulated-token server each) and the
// answers a caller may meet when a token leaves the bus or a process dies.
//
//   ZIMO_RELIABILITY_SCALE=long   the full counts (minutes to hours)
//   ZIMO_RELIABILITY_SCALE=<n>    the default counts times n
//   unset                         the default counts, a few minutes of CI
#pragma once

#include <windows.h>

#include <gtest/gtest.h>
#include <zimo/sim/SimTokenServer.h>
#include <zimo/test/ProviderRegistration.h>
#include <zimo/test/ProviderSuite.h>
#include <zimo/test/TokenServerSuite.h>

#include "FlatDoor.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace zimo::test {

using Bytes = std::vector<BYTE>;

struct SScale {
  bool bLong = false;
  int nFactor = 1;
};

inline SScale ReliabilityScale() {
  SScale scale;
  const char* psz = std::getenv("ZIMO_RELIABILITY_SCALE");
  if (psz == nullptr || *psz == '\0') return scale;
  if (std::strcmp(psz, "long") == 0) {
    scale.bLong = true;
    return scale;
  }
  const int n = std::atoi(psz);
  if (n > 1) scale.nFactor = n;
  return scale;
}

// nDefault scaled by the setting, or nLong under "long".
inline int ScaledCount(int nDefault, int nLong) {
  const SScale scale = ReliabilityScale();
  if (scale.bLong) return nLong;
  return nDefault * scale.nFactor;
}

// A token of a family and transport with a serial of its own in this run.
inline zimo::sim::SSimTokenIdentity ReliabilityIdentity(BYTE byFamily, const char* pszPrefix,
                                                        zimo::sim::ESimTransport eTransport =
                                                            zimo::sim::ESimTransport::Hid) {
  static unsigned s_nTokens = 0;
  zimo::sim::SSimTokenIdentity identity;
  identity.byAlgFamily = byFamily;
  identity.eTransport = eTransport;
  identity.strSerial = std::string(pszPrefix) + std::to_string(GetCurrentProcessId() % 1000) + "-" +
                       std::to_string(++s_nTokens);
  identity.strLabel = "Reliability";
  return identity;
}

inline std::string Hex(unsigned long dw) {
  char sz[16];
  std::snprintf(sz, sizeof(sz), "0x%08lX", dw);
  return sz;
}

inline constexpr char kRelWorkerVariable[] = "ZIMO_REL_WORKER";

// What the reliability suites add to a suite base (TSuite, one
// simulated-token server for the suite): the commands a token was sent and
// a token with a key pair.
template <typename TSuite>
class CReliabilitySuite : public TSuite {
 protected:
  // The sequence number the token gives its next command: the difference
  // across an operation is the number of commands it sent.
  static std::uint32_t NextSeq(std::uint32_t dwIndex) {
    const auto status = TSuite::s_pServer->GetTokenStatus(dwIndex);
    return status ? status->dwNextSeq : 0;
  }

  // A new SM2 token over HID whose container holds a signature key pair
  // made through the flat API, its administrator PIN kAdminPin; empty (and
  // the test failed) when it could not be made.
  static zimo::sim::SSimTokenEntry AddSm2Token(const char* pszPrefix, const char* pszContainer) {
    const auto entry = TSuite::s_pServer->AddToken(ReliabilityIdentity(ZI_ALG_SM4, pszPrefix));
    EXPECT_TRUE(entry.has_value()) << "no token added";
    if (!entry) return {};
    EXPECT_TRUE(TSuite::s_pServer->SetPin(entry->dwIndex, AdminPinSetting()));
    IDeviceOperator* pDev = nullptr;
    HRESULT hr = FlatOpen(entry->strDevicePath, &pDev);
    if (hr == ZI_ERR_OK) hr = FlatVerify(pDev);
    if (hr == ZI_ERR_OK) hr = FlatMakeSm2Container(pDev, pszContainer);
    if (pDev != nullptr) CloseDevice(&pDev);
    EXPECT_EQ(hr, ZI_ERR_OK) << "the token's key pair was not made: " << Hex(static_cast<unsigned long>(hr));
    return hr == ZI_ERR_OK ? *entry : zimo::sim::SSimTokenEntry{};
  }
};

// A suite with one simulated-token server, started once for the suite.
class CTokenServerTest : public CReliabilitySuite<CTokenServerSuite<CTokenServerTest>> {};

// A suite of the test programs that start workers: the provider registered
// and one token server for the suite; the suite's tests skip in a worker.
class CReliabilityTest : public CReliabilitySuite<CProviderSuite<CReliabilityTest>> {
 protected:
  static void SetUpTestSuite() {
    KeepTokenShimsLoaded();
    CReliabilitySuite::SetUpTestSuite();
  }
  void SetUp() override {
    if (std::getenv(kRelWorkerVariable) != nullptr) GTEST_SKIP();
    ASSERT_NO_FATAL_FAILURE(CReliabilitySuite::SetUp());
  }
};

}  // namespace zimo::test
