// One command APDU in the token's frame format: plain (class 0xB0) or secure
// (0xB4, its body enciphered under the session key), with the token's status
// word mapped to a result code.
#pragma once

#include <zimo/CDeviceInfo.h>

#include <vector>

constexpr BYTE APDU_CLA_PLAIN = 0xB0;
constexpr BYTE APDU_CLA_SECURE = 0xB4;
constexpr DWORD APDU_CMD_HEADER_LEN = 8;
constexpr DWORD APDU_RECV_HEADER_LEN = 4;
// Bodies, replies and decrypted replies are each handled in buffers this long.
constexpr DWORD APDU_MAX_BUFFER = 4096;
// Every command object waits this many seconds for a reply.
constexpr DWORD APDU_DEFAULT_TIMEOUT = 180;

class CAPDU {
 public:
  explicit CAPDU(CDeviceInfo* pDeviceInfo, DWORD nTimeoutSeconds = APDU_DEFAULT_TIMEOUT)
      : m_pDeviceInfo(pDeviceInfo), m_nTimeout(nTimeoutSeconds) {}
  virtual ~CAPDU();
  CAPDU(const CAPDU&) = delete;
  CAPDU& operator=(const CAPDU&) = delete;

  HRESULT SetAPDUHeader(BYTE byCLA, BYTE byINS, BYTE byP1, BYTE byP2);
  HRESULT SetAPDUData(DWORD nLen, const BYTE* pbyData);
  HRESULT SetAPDUData(DWORD nOffset, const BYTE* pbyData, DWORD nLen);
  HRESULT SetLc(DWORD nLen);
  void SetP1(BYTE byP1) { m_byP1 = byP1; }
  void SetP2(BYTE byP2) { m_byP2 = byP2; }
  void SetLe(WORD wLe) { m_wLe = wLe; }
  WORD GetLe() const { return m_wLe; }
  WORD GetLc() const { return m_wLc; }

  // The channel cipher under the device record's transport key.
  HRESULT GetCryptByte(const BYTE* pbyIn, DWORD nInLen, BYTE* pbyOut, DWORD* pnOutLen);
  HRESULT GetPlainByte(const BYTE* pbyIn, DWORD nInLen, BYTE* pbyOut, DWORD* pnOutLen);

  static HRESULT MapStatusWord(BYTE bySW1, BYTE bySW2);

  // Sends the pending command; a NULL reply buffer or length asks for no data.
  HRESULT SendAPDUCmd(BYTE* pbyReply, DWORD* pnReplyLen);

  CDeviceInfo* GetDeviceInfo() const { return m_pDeviceInfo; }

 protected:
  CDeviceInfo* m_pDeviceInfo;
  DWORD m_nTimeout;
  BYTE m_byCLA = 0;
  BYTE m_byINS = 0;
  BYTE m_byP1 = 0;
  BYTE m_byP2 = 0;
  WORD m_wLc = 0;
  WORD m_wLe = 0;
  // Command data; commands carry PIN responses and wrapped keys, so the
  // buffer is wiped whenever it is replaced or freed.
  std::vector<BYTE> m_data;

 private:
  void FreeData();
};
