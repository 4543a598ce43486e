// What every test suite that drives the registered provider starts with:
// the provider registered in the running system and a simulated-token
// server its tokens come from.
#pragma once

#include <zimo/sim/SimTokenServer.h>
#include <zimo/test/ProviderRegistration.h>

#include <memory>
#include <string>

namespace zimo::test {

// *pbRegistered tells whether the registration held (the reason in
// *pstrError when not); the server is null when it did not start.
inline std::unique_ptr<zimo::sim::CSimTokenServer> RegisterAndStartTokens(bool* pbRegistered, std::string* pstrError) {
  *pbRegistered = RegisterProvider(pstrError);
  auto pServer = std::make_unique<zimo::sim::CSimTokenServer>();
  if (!pServer->Start()) pServer.reset();
  return pServer;
}

}  // namespace zimo::test
