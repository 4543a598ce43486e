#include <zimo/CDeviceInfo.h>

#include <zimo/ZiSecureBuffer.h>

#include <algorithm>
#include <cstring>

CDeviceInfo::~CDeviceInfo() {
  ZiSecureZero(m_authCode.data(), m_authCode.size());
  ZiSecureZero(m_authKey.data(), m_authKey.size());
  ZiSecureZero(m_transKey.data(), m_transKey.size());
}

HRESULT CDeviceInfo::SetAuthCode(const BYTE* pbyAuthCode, DWORD nLen) {
  ZiSecureZero(m_authCode.data(), m_authCode.size());
  m_nAuthCodeLen = 0;
  if (pbyAuthCode != nullptr) {
    m_nAuthCodeLen = std::min<DWORD>(nLen, ZI_AUTH_CODE_LEN);
    std::memcpy(m_authCode.data(), pbyAuthCode, m_nAuthCodeLen);
  }
  return ZI_ERR_OK;
}

HRESULT CDeviceInfo::SetAuthKey(const BYTE* pbyKey) {
  if (pbyKey == nullptr) {
    return ZI_ERR_INVALID_PARAMETER;
  }
  std::memcpy(m_authKey.data(), pbyKey, m_authKey.size());
  return ZI_ERR_OK;
}

BYTE CDeviceInfo::SetSecurityMode(BOOL bEncrypted) {
  m_bySecurityMode = bEncrypted ? APDU_SEC_ENC : APDU_SEC_PLAIN;
  return m_bySecurityMode;
}

HRESULT CDeviceInfo::SetTransKey(const BYTE* pbyKey) {
  if (pbyKey == nullptr) {
    m_bySecurityMode = APDU_SEC_PLAIN;
    ZiSecureZero(m_transKey.data(), m_transKey.size());
    m_nTransKeyLen = 0;
  } else {
    std::memcpy(m_transKey.data(), pbyKey, m_transKey.size());
    m_nTransKeyLen = ZI_SESSION_KEY_LEN;
    m_bySecurityMode = APDU_SEC_ENC;
  }
  m_rollingValue = {m_transKey[0], m_transKey[1]};
  return ZI_ERR_OK;
}

HRESULT CDeviceInfo::SetRollingValue(const BYTE* pbyValue) {
  if (pbyValue == nullptr) {
    return ZI_ERR_INVALID_PARAMETER;
  }
  m_rollingValue = {pbyValue[0], pbyValue[1]};
  return ZI_ERR_OK;
}
