/*
 * Holds the security state of one device record: an auth key of its own, and a session (auth code,
 * transport key, rolling value, security mode) reached through m_pSession. JoinTokenSession lets
 * records with the same lock name share one session, so what any of them sets there counts for
 * all. Call it before the setters: a record that joins an existing session drops the one it had.
 */
#include <zimo/CDeviceInfo.h>

#include <zimo/ZiSecureBuffer.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

SZiTokenSession::~SZiTokenSession() {
  ZiSecureZero(authCode.data(), authCode.size());
  ZiSecureZero(transKey.data(), transKey.size());
}

CDeviceInfo::~CDeviceInfo() { ZiSecureZero(m_authKey.data(), m_authKey.size()); }

void CDeviceInfo::JoinTokenSession(const char* pszLockName) {
  if (pszLockName == nullptr) {
    return;
  }
  // The process's sessions by device lock, held by the records alone: a
  // token whose last record went starts afresh (a plain channel, nothing
  // verified), as a handle of its own always did.
  static std::mutex s_lock;
  static std::map<std::string, std::weak_ptr<SZiTokenSession>> s_sessions;
  std::lock_guard lock(s_lock);
  // Dropping dead entries on each join keeps the map from growing with every lock name ever used.
  std::erase_if(s_sessions, [](const auto& entry) { return entry.second.expired(); });
  std::weak_ptr<SZiTokenSession>& slot = s_sessions[pszLockName];
  if (auto pShared = slot.lock()) {
    m_pSession = std::move(pShared);
  } else {
    slot = m_pSession;
  }
}

HRESULT CDeviceInfo::SetAuthCode(const BYTE* pbyAuthCode, DWORD nLen) {
  SZiTokenSession& session = *m_pSession;
  ZiSecureZero(session.authCode.data(), session.authCode.size());
  session.nAuthCodeLen = 0;
  if (pbyAuthCode != nullptr) {
    // A longer code is cut to ZI_AUTH_CODE_LEN; a null pointer leaves the code wiped with length
    // 0.
    session.nAuthCodeLen = std::min<DWORD>(nLen, ZI_AUTH_CODE_LEN);
    std::memcpy(session.authCode.data(), pbyAuthCode, session.nAuthCodeLen);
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
  m_pSession->bySecurityMode = bEncrypted ? APDU_SEC_ENC : APDU_SEC_PLAIN;
  return m_pSession->bySecurityMode;
}

HRESULT CDeviceInfo::SetTransKey(const BYTE* pbyKey) {
  SZiTokenSession& session = *m_pSession;
  if (pbyKey == nullptr) {
    session.bySecurityMode = APDU_SEC_PLAIN;
    ZiSecureZero(session.transKey.data(), session.transKey.size());
    session.nTransKeyLen = 0;
  } else {
    std::memcpy(session.transKey.data(), pbyKey, session.transKey.size());
    session.nTransKeyLen = ZI_SESSION_KEY_LEN;
    session.bySecurityMode = APDU_SEC_ENC;
  }
  // A new key restarts the rolling value from its first two bytes, so SetRollingValue must come
  // after this call. After a null key both bytes are 0.
  session.rollingValue = {session.transKey[0], session.transKey[1]};
  return ZI_ERR_OK;
}

HRESULT CDeviceInfo::SetRollingValue(const BYTE* pbyValue) {
  if (pbyValue == nullptr) {
    return ZI_ERR_INVALID_PARAMETER;
  }
  m_pSession->rollingValue = {pbyValue[0], pbyValue[1]};
  return ZI_ERR_OK;
}
