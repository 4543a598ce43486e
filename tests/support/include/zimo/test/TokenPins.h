// The PINs the tests give simulated tokens, in one place for every bed.
//
// A token leaves the factory with one PIN for both roles, so a command that
// names the user PIN where the administrator's is meant would pass on a
// factory token. Beds that take an administrator road therefore first give
// their token an administrator PIN of its own (AdminPinSetting); a test that
// means the factory state says so with kFactoryPin.
#pragma once

#include <zimo/sim/SimProtocol.h>

namespace zimo::test {

// Both PINs of a token as it leaves the factory (and the user PIN of every
// bed's token).
inline constexpr char kFactoryPin[] = "804917";
inline constexpr char kUserPin[] = "804917";
// The administrator PIN beds give their tokens: not the user PIN, not the
// factory one.
inline constexpr char kAdminPin[] = "57022468";

// What a bed hands the simulated token (CSimCard::SetPin or
// CSimTokenServer::SetPin) to make kAdminPin its administrator PIN; tries and
// counters stay as they were.
inline zimo::sim::SSimPinSetting AdminPinSetting() {
  zimo::sim::SSimPinSetting setting;
  setting.byPinType = zimo::sim::kSimPinAdmin;
  setting.strPin = kAdminPin;
  return setting;
}

// And back to the factory's administrator PIN.
inline zimo::sim::SSimPinSetting FactoryAdminPinSetting() {
  zimo::sim::SSimPinSetting setting;
  setting.byPinType = zimo::sim::kSimPinAdmin;
  setting.strPin = kFactoryPin;
  return setting;
}

}  // namespace zimo::test
