/*
 * Builds one token command, sends it through the transport and unpacks the answer. Set the header
 * first, since that empties the body, then fill the body, then send; the setters keep m_wLc equal
 * to the body length. For the secure class the body is led by a rolling value and its length, then
 * encrypted under the transport key held by the device info. A secure reply with data is decrypted
 * the same way, and its rolling value goes back into the device info for the next secure command.
 * The token's status word becomes the returned HRESULT.
 */
#include <zimo/CAPDU.h>

#include <zimo/SoftCrypto.h>
#include <zimo/SymKeyHandle.h>
#include <zimo/ZIMOUtil.h>
#include <zimo/ZiSecureBuffer.h>
#include <zimo/ZiTrace.h>

#include <algorithm>
#include <cstring>

ZI_TRACE_SOURCE("APDU.cpp");

namespace {

// Length of a plain body once the channel cipher has padded it.
DWORD PaddedLength(BYTE byAlgID, DWORD nLen) {
  // A block length of 0 or 1 means no padding, and the floor of 1 keeps the division valid.
  // Otherwise padding is added even to a full block: with 16-byte blocks, 14 bytes become 16 but
  // 16 become 32.
  const DWORD nBlock = std::max<DWORD>(ZiSymBlockLength(byAlgID), 1);
  return nBlock == 1 ? nLen : (nLen / nBlock + 1) * nBlock;
}

// The channel cipher reads as many key bytes as its algorithm takes; the
// transport key has 16, so an algorithm with a longer key cannot key it.
bool ChannelCipherUsable(BYTE byAlgID) {
  const unsigned nKeyLen = ZiSymKeyLength(byAlgID);
  return nKeyLen != 0 && nKeyLen <= ZI_SESSION_KEY_LEN;
}

}  // namespace

CAPDU::~CAPDU() { FreeData(); }

// Wipes before clearing, because clear() alone leaves the bytes in memory. m_wLc is not touched,
// so a caller that goes on using the object must set it again.
void CAPDU::FreeData() {
  ZiSecureZero(m_data.data(), m_data.size());
  m_data.clear();
  m_data.shrink_to_fit();
}

// Starts a new command: the old body, Lc and Le are dropped, so set those after this call. The
// timeout stays as it was.
HRESULT CAPDU::SetAPDUHeader(BYTE byCLA, BYTE byINS, BYTE byP1, BYTE byP2) {
  m_byCLA = byCLA;
  m_byINS = byINS;
  m_byP1 = byP1;
  m_byP2 = byP2;
  m_wLc = 0;
  m_wLe = 0;
  FreeData();
  return ZI_ERR_OK;
}

HRESULT CAPDU::SetAPDUData(DWORD nLen, const BYTE* pbyData) {
  static constexpr wchar_t kFunc[] = L"CAPDU::SetAPDUData";
  if (nLen > 0xFFFF || (pbyData == nullptr && nLen != 0)) {
    ZI_FAIL(kFunc, L"CHECK nLen", L"nLen > 0xFFFF || NULL == pbyData", ZI_ERR_INVALID_LENGTH);
  }
  // Copied before the old body is wiped, so pbyData may point into m_data itself.
  std::vector<BYTE> data(pbyData, pbyData + nLen);
  FreeData();
  m_data = std::move(data);
  m_wLc = static_cast<WORD>(nLen);
  return ZI_ERR_OK;
}

// Overwrites or extends the body in place. A write that ends inside the body leaves its length and
// Lc alone; one that ends beyond it grows both, with zeros in any gap. Writing 4 bytes at offset
// 10 of a 6-byte body gives 14 bytes, of which 6 to 9 are zero.
HRESULT CAPDU::SetAPDUData(DWORD nOffset, const BYTE* pbyData, DWORD nLen) {
  static constexpr wchar_t kFunc[] = L"CAPDU::SetAPDUData";
  // Added in 64 bits, since a 32-bit sum could wrap round and pass the limit.
  if (static_cast<unsigned long long>(nOffset) + nLen > 0xFFFF || (pbyData == nullptr && nLen != 0)) {
    ZI_FAIL(kFunc, L"CHECK nOffset + nLen", L"nOffset + nLen > 0xFFFF || NULL == pbyData", ZI_ERR_INVALID_LENGTH);
  }
  const DWORD nEnd = nOffset + nLen;
  if (nEnd > m_data.size()) {
    // Growing moves the old content; wipe the buffer it leaves behind.
    std::vector<BYTE> grown(nEnd, 0);
    std::copy(m_data.begin(), m_data.end(), grown.begin());
    FreeData();
    m_data = std::move(grown);
    m_wLc = static_cast<WORD>(nEnd);
  }
  if (nLen != 0) {
    std::memcpy(m_data.data() + nOffset, pbyData, nLen);
  }
  return ZI_ERR_OK;
}

// Replaces the body with nLen zero bytes, so Lc and the body still agree; earlier data is lost.
HRESULT CAPDU::SetLc(DWORD nLen) {
  if (nLen > 0xFFFF) {
    ZI_FAIL(L"CAPDU::SetLc", L"CHECK nLen", L"nLen > 0xFFFF", ZI_ERR_INVALID_LENGTH);
  }
  FreeData();
  m_data.assign(nLen, 0);
  m_wLc = static_cast<WORD>(nLen);
  return ZI_ERR_OK;
}

// *pnOutLen is the room in pbyOut on entry and the encrypted length on success. m_pDeviceInfo must
// be set, which SendAPDUCmd checks before it calls.
HRESULT CAPDU::GetCryptByte(const BYTE* pbyIn, DWORD nInLen, BYTE* pbyOut, DWORD* pnOutLen) {
  static constexpr wchar_t kFunc[] = L"CAPDU::GetCryptByte";
  const BYTE byAlgID = m_pDeviceInfo->GetAlgFamily();
  if (!ChannelCipherUsable(byAlgID) || PaddedLength(byAlgID, nInLen) > *pnOutLen) {
    ZI_FAIL(kFunc, L"CHECK channel cipher", L"nKeyLen > 16 || nPadded > *pnOutLen", ZI_ERR_INVALID_LENGTH);
  }
  // The cipher takes an unsigned, not a DWORD, by pointer; going through a local also leaves
  // *pnOutLen unchanged on failure.
  unsigned nOut = *pnOutLen;
  const HRESULT hr = ZiFoldResult(
      CSymKeyHandle::Encrypt(byAlgID, m_pDeviceInfo->GetTransKey(), pbyIn, nInLen, pbyOut, &nOut));
  if (hr != ZI_ERR_OK) {
    ZI_FAIL(kFunc, L"CSymKeyHandle::Encrypt", L"ZI_ERR_OK != hResult", hr);
  }
  *pnOutLen = nOut;
  return ZI_ERR_OK;
}

// The counterpart of GetCryptByte; pbyOut must have room for the whole encrypted input.
HRESULT CAPDU::GetPlainByte(const BYTE* pbyIn, DWORD nInLen, BYTE* pbyOut, DWORD* pnOutLen) {
  static constexpr wchar_t kFunc[] = L"CAPDU::GetPlainByte";
  const BYTE byAlgID = m_pDeviceInfo->GetAlgFamily();
  if (!ChannelCipherUsable(byAlgID) || nInLen > *pnOutLen) {
    ZI_FAIL(kFunc, L"CHECK channel cipher", L"nKeyLen > 16 || nInLen > *pnOutLen", ZI_ERR_INVALID_LENGTH);
  }
  unsigned nOut = *pnOutLen;
  const HRESULT hr = ZiFoldResult(
      CSymKeyHandle::Decrypt(byAlgID, m_pDeviceInfo->GetTransKey(), pbyIn, nInLen, pbyOut, &nOut));
  if (hr != ZI_ERR_OK) {
    ZI_FAIL(kFunc, L"CSymKeyHandle::Decrypt", L"ZI_ERR_OK != hResult", hr);
  }
  *pnOutLen = nOut;
  return ZI_ERR_OK;
}

// Any status but 0x9000 is a failure that keeps the status in its low 16 bits: 0x6A, 0x82 gives
// 0x80006A82.
HRESULT CAPDU::MapStatusWord(BYTE bySW1, BYTE bySW2) {
  const DWORD dwSW = (static_cast<DWORD>(bySW1) << 8) | bySW2;
  return dwSW == 0x9000 ? ZI_ERR_OK : static_cast<HRESULT>(0x80000000u | dwSW);
}

HRESULT CAPDU::SendAPDUCmd(BYTE* pbyReply, DWORD* pnReplyLen) {
  static constexpr wchar_t kFunc[] = L"CAPDU::SendAPDUCmd";
  if (m_pDeviceInfo == nullptr) {
    ZI_FAIL(kFunc, L"CHECK m_pDevieHandle", L"NULL == m_pDevieHandle", ZI_ERR_INVALID_HANDLE);
  }
  const bool bSecure = m_byCLA == APDU_CLA_SECURE;
  // Frame: header, then a body of at most one buffer. Bodies and decrypted
  // replies may hold PIN responses and keys: wipe them on every path.
  CSecureBuffer frame(APDU_CMD_HEADER_LEN + APDU_MAX_BUFFER);
  CSecureBuffer reply(APDU_MAX_BUFFER);
  CSecureBuffer plain(APDU_MAX_BUFFER);
  if (frame.empty() || reply.empty() || plain.empty()) {
    ZI_FAIL(kFunc, L"New buffer", L"!pbyBuf", E_OUTOFMEMORY);
  }
  BYTE* const pbyBody = frame.data() + APDU_CMD_HEADER_LEN;
  DWORD nBodyLen = 0;
  HRESULT hr = ZI_ERR_OK;

  if (bSecure) {
    if (m_pDeviceInfo->GetSecurityMode() != APDU_SEC_ENC) {
      ZI_FAIL(kFunc, L"CHECK SecurityMode", L"APDU_SEC_ENC != secmod", ZI_ERR_SECURITY_MODE);
    }
    // The 4 extra bytes are the rolling value and the true length. A 10-byte body makes 14 plain
    // bytes, which a 16-byte block cipher turns into 16.
    const DWORD nPlainLen = 4 + static_cast<DWORD>(m_data.size());
    if (PaddedLength(m_pDeviceInfo->GetAlgFamily(), nPlainLen) > APDU_MAX_BUFFER) {
      ZI_FAIL(kFunc, L"CHECK Lc", L"padded body > APDU_MAX_BUFFER", ZI_ERR_INVALID_LENGTH);
    }
    std::memcpy(plain.data(), m_pDeviceInfo->GetRollingValue(), 2);
    StoreBE16(plain.data() + 2, m_wLc);
    std::copy(m_data.begin(), m_data.end(), plain.data() + 4);
    nBodyLen = APDU_MAX_BUFFER;
    hr = ZiFoldResult(GetCryptByte(plain.data(), nPlainLen, pbyBody, &nBodyLen));
    if (hr != ZI_ERR_OK) {
      ZI_FAIL(kFunc, L"GetCryptByte", L"ZI_ERR_OK != hResult", hr);
    }
  } else {
    if (m_data.size() > APDU_MAX_BUFFER) {
      ZI_FAIL(kFunc, L"CHECK Lc", L"Lc > APDU_MAX_BUFFER", ZI_ERR_INVALID_LENGTH);
    }
    nBodyLen = static_cast<DWORD>(m_data.size());
    std::copy(m_data.begin(), m_data.end(), pbyBody);
  }

  BYTE* const pbyFrame = frame.data();
  // Any class other than the secure one goes out as APDU_CLA_PLAIN, whatever SetAPDUHeader was
  // given.
  pbyFrame[0] = bSecure ? APDU_CLA_SECURE : APDU_CLA_PLAIN;
  pbyFrame[1] = m_byINS;
  pbyFrame[2] = m_byP1;
  pbyFrame[3] = m_byP2;
  // For a secure command this is the encrypted length; the true Lc travels inside the encrypted
  // body.
  StoreBE16(pbyFrame + 4, static_cast<WORD>(nBodyLen));
  StoreBE16(pbyFrame + 6, m_wLe);

  DWORD nReplyLen = APDU_MAX_BUFFER;
  hr = ZiFoldResult(ZImoSendCommand(m_pDeviceInfo->GetHandle(), pbyFrame, APDU_CMD_HEADER_LEN + nBodyLen,
                                    reply.data(), &nReplyLen, m_nTimeout));
  if (hr != ZI_ERR_OK) {
    ZI_FAIL(kFunc, L"ZImoSendCommand", L"ZI_ERR_OK != hResult", hr);
  }
  // The stated data length must lie within what arrived; bytes after it are
  // not part of the reply.
  if (nReplyLen < APDU_RECV_HEADER_LEN || nReplyLen > APDU_MAX_BUFFER ||
      ReadBE16(reply.data() + 2) > nReplyLen - APDU_RECV_HEADER_LEN) {
    ZI_FAIL(kFunc, L"CHECK reply length", L"datalen > nRecvLen - APDU_RECV_HEADER_LEN", ZI_ERR_INVALID_LENGTH);
  }
  const DWORD nStated = ReadBE16(reply.data() + 2);
  const BYTE* pbyData = reply.data() + APDU_RECV_HEADER_LEN;
  DWORD nDataLen = nStated;

  // The status word and length are never encrypted. A secure reply without data skips decryption
  // and leaves the rolling value as it was.
  if (bSecure && nStated > 0) {
    DWORD nPlain = APDU_MAX_BUFFER;
    hr = ZiFoldResult(GetPlainByte(pbyData, nStated, plain.data(), &nPlain));
    if (hr != ZI_ERR_OK) {
      ZI_FAIL(kFunc, L"GetPlainByte", L"ZI_ERR_OK != hResult", hr);
    }
    // Rolling value and two further bytes lead every secure reply body.
    if (nPlain < 4) {
      ZI_FAIL(kFunc, L"CHECK plain reply", L"nPlainLen < 4", ZI_ERR_INVALID_LENGTH);
    }
    // Stored before the status word is checked, so a command the token refuses still updates the
    // value that the next secure command carries.
    m_pDeviceInfo->SetRollingValue(plain.data());
    pbyData = plain.data() + 4;
    nDataLen = nPlain - 4;
  }

  hr = MapStatusWord(reply.data()[0], reply.data()[1]);
  if (hr != ZI_ERR_OK) {
    ZI_FAIL(kFunc, L"CHECK SW1SW2", L"0x9000 != SW1SW2", hr);
  }
  // With either pointer null the reply data is dropped and the call still succeeds.
  if (pbyReply != nullptr && pnReplyLen != nullptr) {
    // The token has already carried out the command here, so calling again with a larger buffer
    // sends it a second time. *pnReplyLen is not set to the size needed.
    if (*pnReplyLen < nDataLen) {
      ZI_FAIL(kFunc, L"CHECK *pnRecvLen SIZE", L"*pnRecvLen < datalen - APDU_RECV_HEADER_LEN",
                    ZI_ERR_BUFFER_TOO_SMALL);
    }
    std::memcpy(pbyReply, pbyData, nDataLen);
    *pnReplyLen = nDataLen;
  }
  return ZI_ERR_OK;
}
