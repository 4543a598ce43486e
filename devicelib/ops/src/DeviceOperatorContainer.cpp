// Containers and the container cache. The cache answers the frequent
// questions of the key and certificate operations (algorithm and key id of a
// container's key pair) without a token command; it is rebuilt by each size
// query of the enumeration and grows by the containers read one by one.
#include <zimo/CDeviceOperator.h>

#include "OperatorTrace.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>

ZI_TRACE_SOURCE("DeviceOperator.cpp");

namespace {

// Bytes of a record's name in use. A record whose name fills the field
// carries no NUL; a NameLen beyond the field (a token's mistake) must never
// make the listing read past the record.
unsigned RecordNameLen(const ZI_CONTAINER& record) {
  return std::min<unsigned>(record.ContainerHeader.NameLen, ZI_CONTAINER_NAME_LEN);
}

// Bytes of a name as the lookup compares it: NUL-terminated, but never read
// beyond the field (plus one byte, so that a longer name shows as longer).
std::size_t LookupNameLen(const char* pszName) { return strnlen(pszName, ZI_CONTAINER_NAME_LEN + 1); }

bool NameMatches(const ZI_CONTAINER& record, const char* pszName, std::size_t nNameLen) {
  if (nNameLen > ZI_CONTAINER_NAME_LEN) {
    return false;  // no record can hold such a name
  }
  const std::size_t nRecordLen = strnlen(record.Name, ZI_CONTAINER_NAME_LEN);
  return nRecordLen == nNameLen && std::memcmp(record.Name, pszName, nNameLen) == 0;
}

std::vector<ZI_CONTAINER>::iterator FindCached(std::vector<ZI_CONTAINER>& cache, const char* pszName) {
  const std::size_t nNameLen = LookupNameLen(pszName);
  return std::find_if(cache.begin(), cache.end(),
                      [&](const ZI_CONTAINER& record) { return NameMatches(record, pszName, nNameLen); });
}

// The listing size: each name with its NUL, then one more NUL; 0 without
// names. The size query and the listing both count with this, so the
// listing never writes more than the query reported for the same cache.
unsigned ListingSize(std::span<const ZI_CONTAINER> cache) {
  unsigned nSize = 0;
  for (const ZI_CONTAINER& record : cache) {
    nSize += RecordNameLen(record) + 1;
  }
  return nSize > 0 ? nSize + 1 : 0;
}

// Names go into trace lines byte by byte; they are not secrets.
std::wstring TraceName(const char* pszName) {
  std::wstring strName;
  for (std::size_t i = 0; i < ZI_CONTAINER_NAME_LEN + 1 && pszName[i] != '\0'; ++i) {
    strName.push_back(static_cast<wchar_t>(static_cast<unsigned char>(pszName[i])));
  }
  return strName;
}

void TraceText(const wchar_t* pszFunction, const wchar_t* pszFormat, const wchar_t* pszFirst,
               const wchar_t* pszSecond) {
  wchar_t szLine[ZI_TRACE_LINE_CHARS];
  if (pszSecond != nullptr) {
    ZiFormatTraceLine(szLine, pszFormat, pszFirst, pszSecond);
  } else {
    ZiFormatTraceLine(szLine, pszFormat, pszFirst);
  }
  ZiTraceNote(pszFunction, szLine);
}

}  // namespace

HRESULT CDeviceOperator::EnumContainer(char* pszContainerNames, unsigned* pnSize) {
  static const wchar_t* const kFn = L"CDeviceOperator::EnumContainer";
  ZI_CHECK_PTR(kFn, pnSize);

  if (pszContainerNames == nullptr) {
    // A 256-byte reply buffer of which only whole records are used: five
    // records fit, the bytes of a partial sixth are ignored, and a longer
    // reply is refused by the command without being copied.
    BYTE rgbReply[ZI_CONTAINER_ENUM_CAPACITY] = {};
    DWORD nReply = sizeof(rgbReply);
    const HRESULT hResult = m_pDeviceContext->GetAPDUContainer()->EnumContainer(rgbReply, &nReply);
    if (hResult != ZI_ERR_OK) {
      *pnSize = 0;
      ZI_FAIL(kFn, L"m_pDeviceContext->GetAPDUContainer()->EnumContainer", ZI_REASON_STEP_FAILED, ZiFoldResult(hResult));
    }
    ZiTraceStep(kFn, L"m_pDeviceContext->GetAPDUContainer()->EnumContainer");
    m_vtrContainerCache.clear();
    const DWORD nRecords = std::min<DWORD>(nReply, sizeof(rgbReply)) / ZI_CONTAINER_RECORD_LEN;
    for (DWORD i = 0; i < nRecords; ++i) {
      ZI_CONTAINER record{};
      std::memcpy(&record, rgbReply + i * ZI_CONTAINER_RECORD_LEN, ZI_CONTAINER_RECORD_LEN);
      m_vtrContainerCache.push_back(record);
    }
    *pnSize = ListingSize(m_vtrContainerCache);
    return ZI_ERR_OK;
  }

  // *pnSize is the caller's buffer size. Callers pass what the size query
  // reported, but a plain read or a key operation may have cached another
  // container since: a listing that no longer fits is refused, with the size
  // it needs now, instead of running past the buffer.
  const unsigned nNeeded = ListingSize(m_vtrContainerCache);
  if (*pnSize < nNeeded) {
    *pnSize = nNeeded;
    ZI_FAIL(kFn, L"CHECK *pnSize SIZE", L"*pnSize < nNeeded", ZI_ERR_BUFFER_TOO_SMALL);
  }
  unsigned nOffset = 0;
  for (const ZI_CONTAINER& record : m_vtrContainerCache) {
    const unsigned nNameLen = RecordNameLen(record);
    std::memcpy(pszContainerNames + nOffset, record.Name, nNameLen);
    nOffset += nNameLen;
    pszContainerNames[nOffset++] = '\0';
  }
  if (nOffset > 0) {
    pszContainerNames[nOffset++] = '\0';
  }
  *pnSize = nOffset;
  ZiTraceStep(kFn, L"ListContainerNames");
  return ZI_ERR_OK;
}

HRESULT CDeviceOperator::CreateContainer(const char* pszContainerName) {
  static const wchar_t* const kFn = L"CDeviceOperator::CreateContainer";
  ZI_CHECK_PTR(kFn, pszContainerName);
  HRESULT hResult = SetSessionKey(FALSE);
  ZI_STEP(kFn, L"SetSessionKey", hResult);
  // The stamp goes under the name before the token makes the container: a
  // process that lists the new container reads its stamp with it. It stays
  // when the command fails: the token may have made the container and lost
  // the reply (CTokenChanges::StampContainer).
  const CChangeScope change(this);
  if (CTokenChanges* const pChanges = TokenChanges(); pChanges != nullptr) pChanges->StampContainer(pszContainerName);
  hResult = m_pDeviceContext->GetAPDUContainer()->CreateContainer(m_pDeviceContext->GetDeviceHandle()->GetAuthCode(),
                                                                   pszContainerName);
  ZI_STEP(kFn, L"m_pDeviceContext->GetAPDUContainer()->CreateContainer", hResult);
  // The new record enters the cache with the next size query or read.
  ZiTraceLogResult(kFn, RecordZimoLog("CreCtnr"));
  return ZI_ERR_OK;
}

HRESULT CDeviceOperator::DeleteContainer(const char* pszContainerName) {
  static const wchar_t* const kFn = L"CDeviceOperator::DeleteContainer";
  ZI_CHECK_PTR(kFn, pszContainerName);
  HRESULT hResult = SetSessionKey(FALSE);
  ZI_STEP(kFn, L"SetSessionKey", hResult);
  const CChangeScope change(this);
  hResult = m_pDeviceContext->GetAPDUContainer()->DeleteContainerByName(
      m_pDeviceContext->GetDeviceHandle()->GetAuthCode(), pszContainerName);
  ZI_STEP(kFn, L"m_pDeviceContext->GetAPDUContainer()->DeleteContainerByName", hResult);
  if (CTokenChanges* const pChanges = TokenChanges(); pChanges != nullptr) pChanges->ForgetContainer(pszContainerName);
  const auto it = FindCached(m_vtrContainerCache, pszContainerName);
  if (it != m_vtrContainerCache.end()) {
    m_vtrContainerCache.erase(it);
  }
  ZiTraceLogResult(kFn, RecordZimoLog("DelCtnr"));
  return ZI_ERR_OK;
}

HRESULT CDeviceOperator::ReadContainer(ZI_CONTAINER* pContainer, BOOL bFromMemoryOnly) {
  static const wchar_t* const kFn = L"CDeviceOperator::ReadContainer";
  ZI_CHECK_PTR(kFn, pContainer);

  // The caller's name may fill the field without a NUL.
  char szName[ZI_CONTAINER_NAME_LEN + 1] = {};
  const std::size_t nNameLen = strnlen(pContainer->Name, ZI_CONTAINER_NAME_LEN);
  std::memcpy(szName, pContainer->Name, nNameLen);

  const auto it = FindCached(m_vtrContainerCache, szName);
  if (it != m_vtrContainerCache.end()) {
    pContainer->ContainerHeader = it->ContainerHeader;
    ZiTraceStep(kFn, L"Found container in memory");
    return ZI_ERR_OK;
  }
  if (bFromMemoryOnly) {
    ZI_FAIL(kFn, L"Invalid container name", L"bFromMemoryOnly", ZI_ERR_INVALID_CONTAINER);
  }

  BYTE rgbHeader[ZI_CONTAINER_OPEN_REPLY_LEN] = {};
  DWORD nHeader = sizeof(rgbHeader);
  const HRESULT hResult = m_pDeviceContext->GetAPDUContainer()->OpenContainer(szName, rgbHeader, &nHeader);
  ZI_STEP(kFn, L"m_pDeviceContext->GetAPDUContainer()->OpenContainer", hResult);
  std::memcpy(pContainer, rgbHeader, std::min<DWORD>(nHeader, sizeof(rgbHeader)));
  pContainer->ContainerHeader.NameLen = static_cast<BYTE>(nNameLen);
  m_vtrContainerCache.push_back(*pContainer);
  return ZI_ERR_OK;
}

HRESULT CDeviceOperator::GetContainerInfo(const char* pszContainerName, BYTE byKeySpec, BYTE* pbyAlgID,
                                          WORD* pwKeyID, WORD* pwKeyID2, BOOL bFromMemoryOnly) {
  static const wchar_t* const kFn = L"CDeviceOperator::GetContainerInfo";
  ZI_CHECK_PTR(kFn, pszContainerName);
  // A longer name cannot be put in a record: cut short it would name
  // another container.
  const std::size_t nNameLen = LookupNameLen(pszContainerName);
  if (nNameLen > ZI_CONTAINER_NAME_LEN) {
    ZI_FAIL(kFn, L"CHECK pszContainerName", L"strlen(pszContainerName) > 40", ZI_ERR_INVALID_CONTAINER);
  }
  ZI_CONTAINER record{};
  std::memcpy(record.Name, pszContainerName, nNameLen);
  const HRESULT hResult = ReadContainer(&record, bFromMemoryOnly);
  ZI_STEP(kFn, L"ReadContainer", hResult);
  if (pbyAlgID != nullptr) {
    *pbyAlgID = byKeySpec == ZI_KEY_SIGNATURE ? record.ContainerHeader.SignKeyAlg : record.ContainerHeader.ExchKeyAlg;
  }
  const WORD wKeyID = ZiContainerKeyID(record.ContainerHeader, byKeySpec);
  if (pwKeyID != nullptr) {
    *pwKeyID = wKeyID;
  }
  if (pwKeyID2 != nullptr) {
    *pwKeyID2 = wKeyID;
  }
  return ZI_ERR_OK;
}

HRESULT CDeviceOperator::UpdateContainerKeyType(const char* pszContainerName, BYTE byKeySpec, BYTE byAlgID) {
  static const wchar_t* const kFn = L"CDeviceOperator::UpdateContainerKeyType";
  ZI_CHECK_PTR(kFn, pszContainerName);
  const std::wstring strName = TraceName(pszContainerName);
  const auto it = FindCached(m_vtrContainerCache, pszContainerName);
  if (it == m_vtrContainerCache.end()) {
    TraceText(kFn, L"No found container named %ls from memory.", strName.c_str(), nullptr);
    return ZI_ERR_OK;
  }
  ZI_CONTAINER_HEADER& header = it->ContainerHeader;
  header.AlgType = byAlgID == ZI_ALG_SM2 ? ZI_CTNR_TYPE_SM2 : ZI_CTNR_TYPE_RSA;
  if (byKeySpec == ZI_KEY_SIGNATURE) {
    header.SignKeyAlg = byAlgID;
  } else {
    header.ExchKeyAlg = byAlgID;
  }
  TraceText(kFn, L"Update %ls key of container named %ls success.",
            byKeySpec == ZI_KEY_SIGNATURE ? L"SIGNATURE" : L"EXCHANGE", strName.c_str());
  return ZI_ERR_OK;
}

HRESULT CDeviceOperator::UpdateContainerCertFlag(const char* pszContainerName, BYTE byKeySpec) {
  static const wchar_t* const kFn = L"CDeviceOperator::UpdateContainerCertFlag";
  ZI_CHECK_PTR(kFn, pszContainerName);
  const std::wstring strName = TraceName(pszContainerName);
  const auto it = FindCached(m_vtrContainerCache, pszContainerName);
  if (it == m_vtrContainerCache.end()) {
    TraceText(kFn, L"No found container named %ls from memory.", strName.c_str(), nullptr);
    return ZI_ERR_OK;
  }
  if (byKeySpec == ZI_KEY_SIGNATURE) {
    it->ContainerHeader.SignCertFlag = 1;
  } else {
    it->ContainerHeader.ExchCertFlag = 1;
  }
  TraceText(kFn, L"Update %ls cert of container named %ls success.",
            byKeySpec == ZI_KEY_SIGNATURE ? L"SIGNATURE" : L"EXCHANGE", strName.c_str());
  return ZI_ERR_OK;
}
