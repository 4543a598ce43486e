// A device operator on a simulated token in process: the card model behind
// the transport interface, a device context of either model (plain or
// button-confirm) on it, and the operator that owns the context. The card's
// administrator PIN is kAdminPin, not its user PIN. Commands
// reach the card exactly as they would leave over a real transport, so the
// bed runs natively and under Wine alike.
#pragma once

#include <zimo/CDeviceOperator.h>
#include <zimo/CTovuOperator.h>
#include <zimo/sim/SimCard.h>
#include <zimo/test/SimCardTransport.h>
#include <zimo/test/TokenPins.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace zimo::test {

using Bytes = std::vector<BYTE>;

enum class EOperatorModel {
  Plain,  // CDeviceContext + CDeviceOperator, as for the administrator device
  Tovu,   // CTovuContext + CTovuOperator, as for every other product id
};

// The card identity of a bed: SM2 family unless told otherwise.
inline zimo::sim::SSimTokenIdentity BedIdentity(BYTE byFamily = ZI_ALG_SM4, WORD wPid = 0xF414) {
  zimo::sim::SSimTokenIdentity identity;
  identity.wPid = wPid;
  identity.byAlgFamily = byFamily;
  identity.strSerial = "SN0OPERATOR00001";
  identity.strLabel = "Operator bed";
  identity.rgbChipSn = {0x51, 0x62, 0x73, 0x84, 0x95, 0xA6, 0xB7, 0xC8,
                        0xD9, 0xEA, 0xFB, 0x0C, 0x1D, 0x2E, 0x3F, 0x40};
  return identity;
}

class COperatorBed {
 public:
  explicit COperatorBed(EOperatorModel eModel = EOperatorModel::Tovu,
                        const zimo::sim::SSimTokenIdentity& identity = BedIdentity())
      : m_eModel(eModel), m_card(identity) {
    EXPECT_TRUE(m_card.SetPin(AdminPinSetting()));
    Attach();
  }

  ~COperatorBed() {
    m_pLock.reset();  // before the context goes away with Finalize
    if (m_pOperator && m_pOperator->GetDeviceContext() != nullptr) {
      EXPECT_EQ(m_pOperator->Finalize(), ZI_ERR_OK);
    }
  }
  COperatorBed(const COperatorBed&) = delete;
  COperatorBed& operator=(const COperatorBed&) = delete;

  // Initialises the operator (external authentication included) and holds
  // the token's mutex from then on, as the flat API does around each call.
  HRESULT Open(DWORD dwFlags = 0) {
    const HRESULT hr = m_pOperator->Initialize(dwFlags);
    if (hr == ZI_ERR_OK && !m_pLock) m_pLock = std::make_unique<CDevMutexLock>(m_pContext);
    return hr;
  }

  // As the device manager closes: the caller's hold first, then the context.
  HRESULT Finalize() {
    m_pLock.reset();
    return m_pOperator->Finalize();
  }

  // Closes the operator and opens a new one on the same card, as a process
  // does after the token was pulled and put back: nothing but the card's own
  // state carries over.
  HRESULT Reopen(DWORD dwFlags = 0) {
    if (m_pOperator->GetDeviceContext() != nullptr) {
      const HRESULT hr = Finalize();
      if (hr != ZI_ERR_OK) return hr;
    }
    m_pOperator.reset();
    Attach();
    return Open(dwFlags);
  }

  CSimCardTransport& Transport() { return *m_pTransport; }

  HRESULT VerifyUserPin(const std::string& strPin = kUserPin) {
    return m_pOperator->VerifyPIN(ZI_PIN_TYPE_USER, strPin.c_str(), static_cast<BYTE>(strPin.size()));
  }

  CDeviceOperator* Op() const { return m_pOperator.get(); }
  CTovuOperator* Tovu() const { return dynamic_cast<CTovuOperator*>(m_pOperator.get()); }
  CDeviceContext* Context() const { return m_pContext; }
  CDeviceInfo* Record() const { return m_pContext->GetDeviceHandle(); }
  zimo::sim::CSimCard& Card() { return m_card; }
  unsigned Commands() const { return m_pTransport->Commands(); }

  // The commands the card saw since the last call (or since the start).
  std::vector<zimo::sim::SSimCommandRecord> TakeCommandLog() {
    auto log = m_card.GetCommandLog(m_nNextSeq, zimo::sim::kSimCommandLogCapacity, SIZE_MAX);
    if (!log.empty()) m_nNextSeq = log.back().dwSeq + 1;
    return log;
  }

 private:
  void Attach() {
    CDeviceContext* pContext = nullptr;
    if (m_eModel == EOperatorModel::Tovu) {
      auto* pTovu = new CTovuContext();
      pContext = pTovu;
      m_pOperator.reset(new CTovuOperator(pTovu));
    } else {
      pContext = new CDeviceContext();
      m_pOperator.reset(new CDeviceOperator(pContext));
    }
    m_pContext = pContext;
    EXPECT_EQ(pContext->Initialize(), ZI_ERR_OK);
    m_pTransport = new CSimCardTransport(m_card);
    pContext->GetDeviceHandle()->SetHandle(m_pTransport);  // Finalize deletes it
    // A name of its own per bed: beds in one process never share a mutex.
    static std::atomic<unsigned> s_nBeds{0};
    const std::string strName = "zimo-operator-bed-" + std::to_string(++s_nBeds);
    EXPECT_EQ(pContext->SetDeviceName(strName.c_str(), static_cast<DWORD>(strName.size())), ZI_ERR_OK);
    EXPECT_EQ(pContext->CreateDevMutex(), ZI_ERR_OK);
  }

  EOperatorModel m_eModel;
  zimo::sim::CSimCard m_card;
  CSimCardTransport* m_pTransport = nullptr;  // owned by the context's record until Finalize
  CDeviceContext* m_pContext = nullptr;       // owned by the operator
  std::unique_ptr<CDeviceOperator> m_pOperator;
  std::unique_ptr<CDevMutexLock> m_pLock;
  std::uint32_t m_nNextSeq = 0;
};

}  // namespace zimo::test
