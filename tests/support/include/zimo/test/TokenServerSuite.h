// A test suite whose tokens come from one simulated-token server, started
// once for the suite and stopped after it.
#pragma once

#include <zimo/sim/SimTokenServer.h>

#include <gtest/gtest.h>

#include <memory>

namespace zimo::test {

// TFixture is the fixture deriving from this base: each fixture has a server
// of its own, while the suites deriving from one fixture share it. A fixture
// that does more in these functions calls the base's and adds its own.
template <typename TFixture>
class CTokenServerSuite : public ::testing::Test {
 protected:
  // The server stays null when it did not start; SetUp fails each test then.
  static void SetUpTestSuite() {
    s_pServer = std::make_unique<zimo::sim::CSimTokenServer>();
    if (!s_pServer->Start()) s_pServer.reset();
  }
  static void TearDownTestSuite() { s_pServer.reset(); }

  void SetUp() override { ASSERT_NE(s_pServer, nullptr) << "the simulated-token server did not start"; }

  static inline std::unique_ptr<zimo::sim::CSimTokenServer> s_pServer;
};

}  // namespace zimo::test
