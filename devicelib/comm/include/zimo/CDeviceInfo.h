// The device record of one open token: its transport, algorithm family,
// root key, authentication values and the state of the secure channel.
#pragma once

#include <zimo/IZimoComm.h>

#include <array>

// Security modes of the device record.
constexpr BYTE APDU_SEC_PLAIN = 0;
constexpr BYTE APDU_SEC_ENC = 2;

constexpr DWORD ZI_AUTH_CODE_LEN = 16;
constexpr DWORD ZI_SESSION_KEY_LEN = 16;
constexpr BYTE ZI_ALG_FAMILY_UNSET = 0xFF;

class CDeviceInfo {
 public:
  CDeviceInfo() = default;
  virtual ~CDeviceInfo();
  CDeviceInfo(const CDeviceInfo&) = delete;
  CDeviceInfo& operator=(const CDeviceInfo&) = delete;

  void SetHandle(IZimoComm* pTransport) { m_pTransport = pTransport; }
  IZimoComm* GetHandle() const { return m_pTransport; }

  // Copies at most 16 bytes; NULL clears the code.
  HRESULT SetAuthCode(const BYTE* pbyAuthCode, DWORD nLen);
  const BYTE* GetAuthCode() const { return m_authCode.data(); }
  DWORD GetAuthCodeLen() const { return m_nAuthCodeLen; }

  HRESULT SetAuthKey(const BYTE* pbyKey);
  const BYTE* GetAuthKey() const { return m_authKey.data(); }

  void SetAlgFamily(BYTE byFamily) { m_byAlgFamily = byFamily; }
  BYTE GetAlgFamily() const { return m_byAlgFamily; }
  void SetDeviceValue(WORD wValue) { m_wDeviceValue = wValue; }
  WORD GetDeviceValue() const { return m_wDeviceValue; }
  void SetRootPublicKey(const void* pvKey) { m_pvRootPublicKey = pvKey; }
  const void* GetRootPublicKey() const { return m_pvRootPublicKey; }

  BYTE SetSecurityMode(BOOL bEncrypted);
  BYTE GetSecurityMode() const { return m_bySecurityMode; }

  // A key: mode 2 with the rolling value restarted at the key's first two
  // bytes. NULL: back to plain mode with the key wiped.
  HRESULT SetTransKey(const BYTE* pbyKey);
  const BYTE* GetTransKey() const { return m_transKey.data(); }
  DWORD GetTransKeyLen() const { return m_nTransKeyLen; }

  HRESULT SetRollingValue(const BYTE* pbyValue);
  const BYTE* GetRollingValue() const { return m_rollingValue.data(); }

 private:
  IZimoComm* m_pTransport = nullptr;
  std::array<BYTE, ZI_AUTH_CODE_LEN> m_authCode{};
  DWORD m_nAuthCodeLen = 0;
  std::array<BYTE, 16> m_authKey{};
  BYTE m_byAlgFamily = ZI_ALG_FAMILY_UNSET;
  WORD m_wDeviceValue = 0;
  const void* m_pvRootPublicKey = nullptr;
  BYTE m_bySecurityMode = APDU_SEC_PLAIN;
  std::array<BYTE, ZI_SESSION_KEY_LEN> m_transKey{};
  DWORD m_nTransKeyLen = 0;
  std::array<BYTE, 2> m_rollingValue{};
};
