// The device record of one open token: its transport, algorithm family,
// root key, authentication values and the state of the secure channel.
#pragma once

#include <zimo/IZimoComm.h>

#include <array>
#include <memory>

// Security modes of the device record.
constexpr BYTE APDU_SEC_PLAIN = 0;
constexpr BYTE APDU_SEC_ENC = 2;

constexpr DWORD ZI_AUTH_CODE_LEN = 16;
constexpr DWORD ZI_SESSION_KEY_LEN = 16;
constexpr BYTE ZI_ALG_FAMILY_UNSET = 0xFF;

// What the token keeps one of, whichever handle set it: the secure channel
// (its key, the mode and the rolling value every secure command carries)
// and the auth code of its last PIN verification. Wiped when the last
// record that holds it goes.
struct SZiTokenSession {
  std::array<BYTE, ZI_AUTH_CODE_LEN> authCode{};
  DWORD nAuthCodeLen = 0;
  BYTE bySecurityMode = APDU_SEC_PLAIN;
  std::array<BYTE, ZI_SESSION_KEY_LEN> transKey{};
  DWORD nTransKeyLen = 0;
  std::array<BYTE, 2> rollingValue{};
  SZiTokenSession() = default;
  ~SZiTokenSession();
  SZiTokenSession(const SZiTokenSession&) = delete;
  SZiTokenSession& operator=(const SZiTokenSession&) = delete;
};

class CDeviceInfo {
 public:
  CDeviceInfo() = default;
  virtual ~CDeviceInfo();
  CDeviceInfo(const CDeviceInfo&) = delete;
  CDeviceInfo& operator=(const CDeviceInfo&) = delete;

  void SetHandle(IZimoComm* pTransport) { m_pTransport = pTransport; }
  IZimoComm* GetHandle() const { return m_pTransport; }

  // The token's session as this process knows it, shared by every record
  // of this process whose token has the device lock pszLockName: the token
  // keeps one channel and one verified state, so handles that took turns
  // with sessions of their own would each find the other's there and set
  // theirs up again at every turn (a new channel key and a PIN
  // verification a signature). The lock serialises every use of the
  // session, as it does the token's commands; other processes keep their
  // own. A record that joins drops the session it had.
  void JoinTokenSession(const char* pszLockName);

  // Copies at most 16 bytes; NULL clears the code.
  HRESULT SetAuthCode(const BYTE* pbyAuthCode, DWORD nLen);
  const BYTE* GetAuthCode() const { return m_pSession->authCode.data(); }
  DWORD GetAuthCodeLen() const { return m_pSession->nAuthCodeLen; }

  HRESULT SetAuthKey(const BYTE* pbyKey);
  const BYTE* GetAuthKey() const { return m_authKey.data(); }

  void SetAlgFamily(BYTE byFamily) { m_byAlgFamily = byFamily; }
  BYTE GetAlgFamily() const { return m_byAlgFamily; }
  void SetDeviceValue(WORD wValue) { m_wDeviceValue = wValue; }
  WORD GetDeviceValue() const { return m_wDeviceValue; }
  void SetRootPublicKey(const void* pvKey) { m_pvRootPublicKey = pvKey; }
  const void* GetRootPublicKey() const { return m_pvRootPublicKey; }

  BYTE SetSecurityMode(BOOL bEncrypted);
  BYTE GetSecurityMode() const { return m_pSession->bySecurityMode; }

  // A key: mode 2 with the rolling value restarted at the key's first two
  // bytes. NULL: back to plain mode with the key wiped.
  HRESULT SetTransKey(const BYTE* pbyKey);
  const BYTE* GetTransKey() const { return m_pSession->transKey.data(); }
  DWORD GetTransKeyLen() const { return m_pSession->nTransKeyLen; }

  HRESULT SetRollingValue(const BYTE* pbyValue);
  const BYTE* GetRollingValue() const { return m_pSession->rollingValue.data(); }

 private:
  IZimoComm* m_pTransport = nullptr;
  std::shared_ptr<SZiTokenSession> m_pSession = std::make_shared<SZiTokenSession>();
  std::array<BYTE, 16> m_authKey{};
  BYTE m_byAlgFamily = ZI_ALG_FAMILY_UNSET;
  WORD m_wDeviceValue = 0;
  const void* m_pvRootPublicKey = nullptr;
};
