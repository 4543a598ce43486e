// What every test suite that drives the registered provider starts with:
// the provider registered in the running system and a simulated-token
// server its tokens come from.
#pragma once

#include <zimo/test/ProviderRegistration.h>
#include <zimo/test/TokenServerSuite.h>

#include <gtest/gtest.h>

#include <string>

namespace zimo::test {

// The registration is made before the server starts; each test fails with
// the reason when it did not hold.
template <typename TFixture>
class CProviderSuite : public CTokenServerSuite<TFixture> {
  using CServerSuite = CTokenServerSuite<TFixture>;

 protected:
  static void SetUpTestSuite() {
    s_bRegistered = RegisterProvider(&s_strError);
    CServerSuite::SetUpTestSuite();
  }

  void SetUp() override {
    ASSERT_TRUE(s_bRegistered) << s_strError;
    ASSERT_NO_FATAL_FAILURE(CServerSuite::SetUp());
  }

  static inline bool s_bRegistered = false;
  static inline std::string s_strError;
};

}  // namespace zimo::test
