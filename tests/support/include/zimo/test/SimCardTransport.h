// Puts a simulated token directly behind the transport interface, in
// process: for tests of one layer of the device library, natively too.
#pragma once

#include <zimo/CDeviceInfo.h>
#include <zimo/IZimoComm.h>
#include <zimo/SoftCrypto.h>
#include <zimo/SymKeyHandle.h>
#include <zimo/ZiRootKeys.h>
#include <zimo/sim/SimCard.h>

#include <algorithm>
#include <array>
#include <vector>

namespace zimo::test {

class CSimCardTransport final : public IZimoComm {
 public:
  explicit CSimCardTransport(zimo::sim::CSimCard& card) : m_card(card) {}

  HRESULT ZImoEnumDevice(WORD, WORD, char*, DWORD* pnSize) override {
    if (pnSize != nullptr) *pnSize = 0;
    return ZI_ERR_OK;
  }
  HRESULT ZImoOpenDevice(const char*) override { return ZI_ERR_OK; }
  HRESULT ZImoCloseDevice() override { return ZI_ERR_OK; }
  HRESULT ZImoGetDeviceID(const char*, WORD* pwVID, WORD* pwPID) override {
    *pwVID = ZIMO_VID;
    *pwPID = 0xF414;
    return ZI_ERR_OK;
  }
  HRESULT ZImoSendCommand(const BYTE* pbyCommand, DWORD nCommandLen, BYTE* pbyReply, DWORD* pnReplyLen,
                          DWORD) override {
    ++m_nCommands;
    if (m_nFailAfter == 0) return m_hrFailure;  // the token is gone
    if (m_nFailAfter > 0) --m_nFailAfter;
    const std::vector<std::uint8_t> reply = m_card.ProcessFrame({pbyCommand, nCommandLen});
    if (reply.size() > *pnReplyLen) return ZI_ERR_BUFFER_TOO_SMALL;
    std::copy(reply.begin(), reply.end(), pbyReply);
    *pnReplyLen = static_cast<DWORD>(reply.size());
    return ZI_ERR_OK;
  }

  unsigned Commands() const { return m_nCommands; }
  // The token disappears after nCommands more commands: every later one
  // fails with hr, as a transport reports a device that was pulled.
  void FailAfter(int nCommands, HRESULT hr) {
    m_nFailAfter = nCommands;
    m_hrFailure = hr;
  }

 private:
  zimo::sim::CSimCard& m_card;
  unsigned m_nCommands = 0;
  int m_nFailAfter = -1;  // -1: never
  HRESULT m_hrFailure = ZI_ERR_OK;
};

// The external-authentication key a token of the family derives from its
// chip serial number under the default master key.
inline std::array<BYTE, 16> ExtAuthKeyFor(BYTE byFamily, const std::vector<BYTE>& chipSn) {
  static constexpr std::array<BYTE, 16> kMasterKey = {0x3c, 0x5e, 0x81, 0xb0, 0x6f, 0xa2, 0x4d, 0x97,
                                                      0xe0, 0xb8, 0x5c, 0x13, 0xa6, 0xf2, 0xd4, 0xe8};
  BYTE digest[16] = {};
  unsigned nDigest = sizeof(digest);
  SoftCrypto::Hash_Digest(ZI_ALG_MD5, chipSn.data(), static_cast<unsigned>(chipSn.size()), digest, &nDigest);
  BYTE cipher[48] = {};
  unsigned nCipher = sizeof(cipher);
  CSymKeyHandle::Encrypt(byFamily, kMasterKey.data(), digest, nDigest, cipher, &nCipher);
  std::array<BYTE, 16> key{};
  std::copy_n(cipher, 16, key.begin());
  return key;
}

// A device record set up the way the operator's initialisation leaves it
// for the session-key set-up: the transport, the family, the compiled-in
// root of that family, the external-authentication key.
inline void PrepareSessionRecord(CDeviceInfo* pRecord, IZimoComm* pTransport, BYTE byFamily,
                                 const std::vector<BYTE>& chipSn) {
  pRecord->SetHandle(pTransport);
  pRecord->SetAlgFamily(byFamily);
  pRecord->SetRootPublicKey(byFamily == ZI_ALG_SM4 ? static_cast<const void*>(&ZiRootKeySM2())
                                                   : static_cast<const void*>(&ZiRootKeyRSA()));
  const auto authKey = ExtAuthKeyFor(byFamily, chipSn);
  pRecord->SetAuthKey(authKey.data());
}

}  // namespace zimo::test
