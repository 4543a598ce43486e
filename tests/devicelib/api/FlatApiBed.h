// Tests of the flat middleware API against simulated tokens over the real
// HID path (shim DLLs, pipe, token server): one server per test suite, a
// token of its own per test, opened with OpenDevice as every program does.
#pragma once

#include <gtest/gtest.h>
#include <zimo/CDeviceMutex.h>
#include <zimo/CDeviceOperator.h>
#include <zimo/ZiMiddleware.h>
#include <zimo/sim/SimTokenServer.h>
#include <zimo/test/TokenPins.h>
#include <zimo/test/TokenServerSuite.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zimo::test {

inline constexpr char kFlatUserPin[] = "804917";

// A token of the SM family (or another) with a serial of its own per test.
inline zimo::sim::SSimTokenIdentity FlatIdentity(BYTE byFamily = ZI_ALG_SM4, WORD wPid = 0xF414) {
  static unsigned s_nTokens = 0;
  zimo::sim::SSimTokenIdentity identity;
  identity.wPid = wPid;
  identity.byAlgFamily = byFamily;
  // A serial number of this process's own: the token's change record is a
  // machine-wide section per serial number (CTokenChanges), and the flat
  // API's programs run side by side.
  identity.strSerial = "FLAT" + std::to_string(GetCurrentProcessId() % 10000) + "X" + std::to_string(++s_nTokens);
  identity.strLabel = "Flat API";
  return identity;
}

class CFlatApiTest : public CTokenServerSuite<CFlatApiTest> {
 protected:
  void TearDown() override {
    if (m_pDev != nullptr) {
      EXPECT_EQ(CloseDevice(&m_pDev), ZI_ERR_OK);
    }
  }

  // A new token on the server, its administrator PIN kAdminPin; nothing is
  // sent to it.
  const zimo::sim::SSimTokenEntry& AddToken(const zimo::sim::SSimTokenIdentity& identity = FlatIdentity()) {
    const auto entry = s_pServer->AddToken(identity);
    EXPECT_TRUE(entry.has_value());
    if (entry.has_value()) {
      EXPECT_TRUE(s_pServer->SetPin(entry->dwIndex, AdminPinSetting()));
    }
    m_token = entry.value_or(zimo::sim::SSimTokenEntry{});
    return m_token;
  }

  // A new token opened through the flat API into m_pDev.
  HRESULT AddAndOpen(const zimo::sim::SSimTokenIdentity& identity = FlatIdentity(), DWORD dwFlags = 0) {
    AddToken(identity);
    return OpenDevice(ZI_DRV_HID, m_token.strDevicePath.c_str(), dwFlags, &m_pDev);
  }

  HRESULT VerifyUserPin() {
    return VerifyPIN(m_pDev, ZI_PIN_TYPE_USER_FLAT, kFlatUserPin, static_cast<BYTE>(sizeof(kFlatUserPin) - 1));
  }

  // The commands the token logged from the given sequence number on.
  std::vector<zimo::sim::SSimCommandRecord> CommandsSince(std::uint32_t dwFirstSeq) {
    return s_pServer->GetCommandLog(m_token.dwIndex, dwFirstSeq).value_or(std::vector<zimo::sim::SSimCommandRecord>{});
  }
  std::uint32_t NextSeq() {
    const auto status = s_pServer->GetTokenStatus(m_token.dwIndex);
    return status ? status->dwNextSeq : 0;
  }

  // The operator behind the device handle, for set-up the flat API does not
  // offer and for looking at its context.
  CDeviceOperator* Op() const { return dynamic_cast<CDeviceOperator*>(m_pDev); }

  // True when another thread can take the token's mutex at once: no entry
  // point left it held.
  bool MutexFree() const {
    CDeviceOperator* pOp = Op();
    if (pOp == nullptr || pOp->GetDeviceContext() == nullptr) return false;
    const std::string strName = std::string("Global\\") + pOp->GetDeviceContext()->GetDeviceName();
    bool bFree = false;
    std::thread other([&] {
      std::unique_ptr<CDeviceMutex> probe;
      if (CDeviceMutex::Create(strName.c_str(), &probe) == ZI_ERR_OK && probe->Wait(0) == ZI_ERR_OK) {
        bFree = true;
        probe->Release();
      }
    });
    other.join();
    return bFree;
  }

  static constexpr BYTE ZI_PIN_TYPE_USER_FLAT = 1;

  zimo::sim::SSimTokenEntry m_token;
  IDeviceOperator* m_pDev = nullptr;
};

}  // namespace zimo::test
