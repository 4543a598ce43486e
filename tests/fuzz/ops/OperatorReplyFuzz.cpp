// Feeds arbitrary token replies to the device operators (plain and
// button-confirm model) through a transport that answers from the input:
// container records and the container list, public keys, the Z value,
// certificate pieces, label and serial number, chip serial number, the
// device-information block, application information, PIN status, files,
// flash, the token log and a callback-driven PIN verification.
//
// The operators are opened once against the simulated token (external
// authentication and session key as usual); from then on every command gets
// its reply from the input, enciphered under the session key the host set up
// when the command was a secure one, so the parsers behind the channel are
// reached too.
#include <zimo/CDeviceOperator.h>
#include <zimo/CTovuOperator.h>
#include <zimo/IZimoComm.h>
#include <zimo/SymKeyHandle.h>
#include <zimo/ZIMOUtil.h>
#include <zimo/ZiDeviceInfoBlock.h>
#include <zimo/sim/SimCard.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

// Answers from the card until armed, then from the script: each reply is
// flags (bit 0: send the data as it is even for a secure command), SW1, SW2,
// a length byte, then that many data bytes. An exhausted script answers
// 9000 with no data.
class CScriptTransport final : public IZimoComm {
 public:
  explicit CScriptTransport(zimo::sim::CSimCard& card) : m_card(card) {}

  void Arm(CDeviceInfo* pRecord, std::span<const std::uint8_t> script) {
    m_pRecord = pRecord;
    m_script = script;
  }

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
    const Bytes reply = m_pRecord == nullptr ? m_card.ProcessFrame({pbyCommand, nCommandLen})
                                             : Scripted(nCommandLen > 0 && pbyCommand[0] != APDU_CLA_PLAIN);
    if (reply.size() > *pnReplyLen) return ZI_ERR_BUFFER_TOO_SMALL;
    std::copy(reply.begin(), reply.end(), pbyReply);
    *pnReplyLen = static_cast<DWORD>(reply.size());
    return ZI_ERR_OK;
  }

 private:
  Bytes Scripted(bool bSecure) {
    if (m_script.size() < 4) {
      m_script = {};
      return {0x90, 0x00, 0x00, 0x00};
    }
    const BYTE byFlags = m_script[0];
    const BYTE bySw1 = m_script[1];
    const BYTE bySw2 = m_script[2];
    const std::size_t cb = std::min<std::size_t>(m_script[3], m_script.size() - 4);
    Bytes data(m_script.begin() + 4, m_script.begin() + 4 + static_cast<std::ptrdiff_t>(cb));
    m_script = m_script.subspan(4 + cb);
    if (bSecure && (byFlags & 1) == 0 && !data.empty()) {
      // Rolling value, two bytes, data: as a token answers a secure command.
      Bytes plain = {0x5A, 0xA5, 0x00, 0x00};
      plain.insert(plain.end(), data.begin(), data.end());
      Bytes cipher(plain.size() + 32);
      unsigned n = static_cast<unsigned>(cipher.size());
      if (CSymKeyHandle::Encrypt(m_pRecord->GetAlgFamily(), m_pRecord->GetTransKey(), plain.data(),
                                 static_cast<unsigned>(plain.size()), cipher.data(), &n) == ZI_ERR_OK) {
        cipher.resize(n);
        data = std::move(cipher);
      }
    }
    Bytes reply = {bySw1, bySw2, 0, 0};
    StoreBE16(reply.data() + 2, static_cast<WORD>(data.size()));
    reply.insert(reply.end(), data.begin(), data.end());
    return reply;
  }

  zimo::sim::CSimCard& m_card;
  CDeviceInfo* m_pRecord = nullptr;
  std::span<const std::uint8_t> m_script;
};

// One operator of either model on its own simulated token, opened once.
struct SBed {
  std::unique_ptr<zimo::sim::CSimCard> card;
  CScriptTransport* pTransport = nullptr;  // owned by the context's record
  CDeviceContext* pContext = nullptr;      // owned by the operator
  std::unique_ptr<CDeviceOperator> op;
  std::unique_ptr<CDevMutexLock> lock;
};

SBed* OpenBed(bool bTovu, BYTE byFamily, const char* pszName) {
  auto* pBed = new SBed();
  zimo::sim::SSimTokenIdentity identity;
  identity.wPid = bTovu ? 0xF414 : 0xF00B;
  identity.byAlgFamily = byFamily;
  identity.strSerial = "SN0FUZZ000000001";
  identity.strLabel = "Fuzz";
  pBed->card = std::make_unique<zimo::sim::CSimCard>(identity);
  if (bTovu) {
    auto* pTovu = new CTovuContext();
    pBed->pContext = pTovu;
    pBed->op.reset(new CTovuOperator(pTovu));
  } else {
    pBed->pContext = new CDeviceContext();
    pBed->op.reset(new CDeviceOperator(pBed->pContext));
  }
  pBed->pTransport = new CScriptTransport(*pBed->card);
  if (pBed->pContext->Initialize() != ZI_ERR_OK) std::abort();
  pBed->pContext->GetDeviceHandle()->SetHandle(pBed->pTransport);
  if (pBed->pContext->SetDeviceName(pszName, static_cast<DWORD>(std::strlen(pszName))) != ZI_ERR_OK ||
      pBed->pContext->CreateDevMutex() != ZI_ERR_OK || pBed->op->Initialize(0) != ZI_ERR_OK ||
      pBed->op->VerifyPIN(ZI_PIN_TYPE_USER, "804917", 6) != ZI_ERR_OK ||
      pBed->op->CreateContainer("fz") != ZI_ERR_OK) {
    std::abort();  // the bed itself is broken, not the product
  }
  pBed->lock = std::make_unique<CDevMutexLock>(pBed->pContext);
  return pBed;
}

HRESULT CancelCallback(DWORD, void*, void*) { return static_cast<HRESULT>(0x8000F322u); }

using Operation = std::function<void(CDeviceOperator&)>;

// Every buffer is exactly as large as the call says, so an overrun shows.
const Operation kOperations[] = {
    [](CDeviceOperator& o) {
      unsigned n = 0;
      o.EnumContainer(nullptr, &n);
      std::vector<char> names(std::min(n, 4096u) + 1);
      n = static_cast<unsigned>(names.size());
      o.EnumContainer(names.data(), &n);
    },
    [](CDeviceOperator& o) {
      ZI_CONTAINER record{};
      std::memcpy(record.Name, "fz", 2);
      o.ReadContainer(&record, FALSE);
    },
    [](CDeviceOperator& o) {
      ZI_CONTAINER record{};
      std::memcpy(record.Name, "other", 5);
      o.ReadContainer(&record, FALSE);
    },
    [](CDeviceOperator& o) {
      BYTE byAlg = 0;
      Bytes key(600);
      unsigned n = static_cast<unsigned>(key.size());
      o.ExportPublicKey("fz", 2, &byAlg, key.data(), &n);
    },
    [](CDeviceOperator& o) {
      BYTE byAlg = 0;
      Bytes key(64);
      unsigned n = static_cast<unsigned>(key.size());
      o.ExportPublicKey("fz", 1, &byAlg, key.data(), &n);
    },
    [](CDeviceOperator& o) {
      std::array<BYTE, 32> z{};
      o.GetZValue("fz", z.data());
    },
    [](CDeviceOperator& o) {
      Bytes cert(4096);
      unsigned n = static_cast<unsigned>(cert.size());
      o.ExportCert("fz", 2, cert.data(), &n);
    },
    [](CDeviceOperator& o) {
      Bytes cert(100);
      unsigned n = static_cast<unsigned>(cert.size());
      o.ExportCert("fz", 1, cert.data(), &n);
    },
    [](CDeviceOperator& o) {
      Bytes cert(3000);
      unsigned n = static_cast<unsigned>(cert.size());
      o.ReadCertFile(0x0011, cert.data(), &n);
    },
    [](CDeviceOperator& o) {
      char sz[33] = {};
      unsigned n = 32;
      o.GetTokenLabel(sz, &n);
    },
    [](CDeviceOperator& o) {
      char sz[33] = {};
      unsigned n = 32;
      o.GetTokenSN(sz, &n);
    },
    [](CDeviceOperator& o) {
      Bytes sn(16);
      unsigned n = static_cast<unsigned>(sn.size());
      o.GetChipSN(sn.data(), &n);
    },
    [](CDeviceOperator& o) {
      ZI_DEVICE_INFO_BLOCK block{};
      o.GetDeviceInfo(reinterpret_cast<BYTE*>(&block));
    },
    [](CDeviceOperator& o) {
      char szName[33] = {};
      std::array<BYTE, 72> info{};
      o.GetTokenAppInfo(szName, info.data());
    },
    [](CDeviceOperator& o) {
      BYTE byLeft = 0, bySec = 0, byDefault = 0, byExtra = 0;
      o.GetPINStatus(ZI_PIN_TYPE_USER, &byLeft, &bySec, &byDefault, &byExtra);
    },
    [](CDeviceOperator& o) {
      Bytes info(32);
      o.GetCosFileInfo(0x0010, 1, static_cast<unsigned>(info.size()), info.data());
    },
    [](CDeviceOperator& o) {
      Bytes file(300);
      unsigned n = static_cast<unsigned>(file.size());
      o.ReadCosFile(0, 0x0010, file.data(), &n);
    },
    [](CDeviceOperator& o) {
      Bytes flash(512);
      o.ReadFlash(0, flash.data(), static_cast<unsigned>(flash.size()));
    },
    [](CDeviceOperator& o) {
      Bytes log(16 * 64);
      unsigned n = static_cast<unsigned>(log.size());
      o.ExportZimoLog(log.data(), &n);
    },
    [](CDeviceOperator& o) { o.RecordZimoLog("fuzz"); },
    [](CDeviceOperator& o) {
      Bytes rnd(32);
      o.GenerateRandom(0, static_cast<BYTE>(rnd.size()), rnd.data());
    },
    [](CDeviceOperator& o) {
      BYTE byAlg = 0;
      WORD wKeyId = 0;
      o.GetContainerInfo("fz", 2, &byAlg, &wKeyId, nullptr, FALSE);
    },
    [](CDeviceOperator& o) {
      // The token's replies decide whether the callback is asked for the PIN
      // or told of a button wait; it cancels either.
      o.VerifyPIN(ZI_PIN_TYPE_USER, "804917", 6, CancelCallback, nullptr);
    },
    [](CDeviceOperator& o) { o.VerifyPIN(ZI_PIN_TYPE_USER, "804917", 6); },
    [](CDeviceOperator& o) {
      Bytes rgb(16);
      unsigned n = static_cast<unsigned>(rgb.size());
      o.UnlockPIN(1, rgb.data(), &n);
    },
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pbyData, size_t nSize) {
  // Byte 0: bit 0 the button-confirm model, bit 1 the RSA family. Byte 1:
  // the operation. The rest: the replies.
  if (nSize < 2) {
    return 0;
  }
  static SBed* s_beds[4] = {};
  const unsigned nBed = pbyData[0] & 3;
  if (s_beds[nBed] == nullptr) {
    static const char* const kNames[4] = {"fuzz-plain-sm", "fuzz-tovu-sm", "fuzz-plain-rsa", "fuzz-tovu-rsa"};
    s_beds[nBed] = OpenBed((nBed & 1) != 0, (nBed & 2) != 0 ? 3 : ZI_ALG_SM4, kNames[nBed]);
  }
  SBed& bed = *s_beds[nBed];
  bed.pTransport->Arm(bed.pContext->GetDeviceHandle(), {pbyData + 2, nSize - 2});
  kOperations[pbyData[1] % std::size(kOperations)](*bed.op);
  return 0;
}
