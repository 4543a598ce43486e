#include <zimo/CTokenChanges.h>

#include <zimo/CAPDUContainer.h>
#include <zimo/ZiTrace.h>

#include <atomic>
#include <cstring>
#include <new>
#include <string>

ZI_TRACE_SOURCE("TokenChanges.cpp");

namespace {

// Container names a section keeps stamps for. A token lists five
// containers; names of containers deleted by programs that clear no stamp
// linger, and the oldest stamp makes room.
constexpr unsigned kStampEntries = 32;

struct SStampEntry {
  std::atomic<std::uint64_t> llStamp;  // 0: a free entry, or one being written
  char szName[ZI_CONTAINER_NAME_LEN];
};

// The section's layout; all zero when new.
struct SSharedChanges {
  std::atomic<std::uint64_t> llCount;
  SStampEntry rgEntries[kStampEntries];
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the count is shared by processes");

std::size_t NameLen(const char* pszName) { return strnlen(pszName, ZI_CONTAINER_NAME_LEN); }

// True when the entry holds this name (a name fills the field without NUL).
bool HoldsName(const SStampEntry& entry, const char* pszName, std::size_t nLen) {
  char szCopy[ZI_CONTAINER_NAME_LEN];
  std::memcpy(szCopy, entry.szName, sizeof(szCopy));
  return strnlen(szCopy, sizeof(szCopy)) == nLen && std::memcmp(szCopy, pszName, nLen) == 0;
}

// The table's rules over a block of shared memory, whoever maps it.
class CSharedTokenChanges : public CTokenChanges {
 public:
  explicit CSharedTokenChanges(SSharedChanges* pShared) : m_pShared(pShared) {}

  std::uint64_t Count() const override { return m_pShared->llCount.load(std::memory_order_acquire); }

  std::uint64_t Bump() override { return m_pShared->llCount.fetch_add(1, std::memory_order_acq_rel) + 1; }

  std::uint64_t StampContainer(const char* pszName, std::uint64_t* pllPrevious) override {
    const std::size_t nLen = NameLen(pszName);
    SStampEntry* pEntry = Find(pszName, nLen);
    *pllPrevious = pEntry != nullptr ? pEntry->llStamp.load() : 0;
    if (pEntry == nullptr) {
      // A free entry, else the oldest stamp.
      pEntry = &m_pShared->rgEntries[0];
      for (SStampEntry& entry : m_pShared->rgEntries) {
        if (entry.llStamp.load() < pEntry->llStamp.load()) pEntry = &entry;
      }
    }
    // Readers skip an entry whose stamp is 0 or changed while they read it.
    pEntry->llStamp.store(0);
    std::memset(pEntry->szName, 0, sizeof(pEntry->szName));
    std::memcpy(pEntry->szName, pszName, nLen);
    const std::uint64_t llStamp = Bump();
    pEntry->llStamp.store(llStamp);
    return llStamp;
  }

  void RestoreContainer(const char* pszName, std::uint64_t llPrevious) override {
    if (SStampEntry* pEntry = Find(pszName, NameLen(pszName)); pEntry != nullptr) pEntry->llStamp.store(llPrevious);
  }

  void ForgetContainer(const char* pszName) override {
    const std::size_t nLen = NameLen(pszName);
    for (SStampEntry* pEntry = Find(pszName, nLen); pEntry != nullptr; pEntry = Find(pszName, nLen)) {
      pEntry->llStamp.store(0);
    }
  }

  std::uint64_t ContainerStamp(const char* pszName) const override {
    const SStampEntry* const pEntry = Find(pszName, NameLen(pszName));
    return pEntry != nullptr ? pEntry->llStamp.load() : 0;
  }

 private:
  SStampEntry* Find(const char* pszName, std::size_t nLen) const {
    for (SStampEntry& entry : m_pShared->rgEntries) {
      const std::uint64_t llBefore = entry.llStamp.load();
      if (llBefore == 0 || !HoldsName(entry, pszName, nLen)) continue;
      if (entry.llStamp.load() == llBefore) return &entry;
    }
    return nullptr;
  }

  SSharedChanges* m_pShared;
};

// "ZimoTokenChanges." and the serial's bytes in hexadecimal: the token's
// bytes never steer the object's name beyond their own digits.
std::string SectionName(const char* pszSerial, unsigned nSerialLen) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string strName = "ZimoTokenChanges.";
  const std::size_t nLen = strnlen(pszSerial, nSerialLen);
  for (std::size_t i = 0; i < nLen; ++i) {
    const auto by = static_cast<unsigned char>(pszSerial[i]);
    strName += kHex[by >> 4];
    strName += kHex[by & 0xF];
  }
  return strName;
}

}  // namespace

#ifdef _WIN32

#include <aclapi.h>
#include <sddl.h>

namespace {

// Frees what LocalAlloc handed out.
struct SLocalFree {
  void operator()(void* p) const { LocalFree(p); }
};

class CWinTokenChanges final : public CSharedTokenChanges {
 public:
  CWinTokenChanges(HANDLE hSection, SSharedChanges* pView) : CSharedTokenChanges(pView), m_hSection(hSection), m_pView(pView) {}
  ~CWinTokenChanges() override {
    UnmapViewOfFile(m_pView);
    CloseHandle(m_hSection);
  }

 private:
  HANDLE m_hSection;
  SSharedChanges* m_pView;
};

// The calling user's SID, in a buffer of its own.
bool CurrentUserSid(std::unique_ptr<BYTE[]>* ppBuffer) {
  HANDLE hToken = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &hToken)) return false;
  DWORD dwSize = 0;
  GetTokenInformation(hToken, TokenUser, nullptr, 0, &dwSize);
  std::unique_ptr<BYTE[]> pBuffer(new (std::nothrow) BYTE[dwSize != 0 ? dwSize : 1]);
  const bool bOk = pBuffer && GetTokenInformation(hToken, TokenUser, pBuffer.get(), dwSize, &dwSize) != FALSE;
  CloseHandle(hToken);
  if (bOk) *ppBuffer = std::move(pBuffer);
  return bOk;
}

}  // namespace

std::unique_ptr<CTokenChanges> CTokenChanges::Open(const char* pszSerial, unsigned nSerialLen) {
  static const wchar_t* const kFn = L"CTokenChanges::Open";
  if (pszSerial == nullptr || nSerialLen == 0) return nullptr;
  std::unique_ptr<BYTE[]> pUser;
  if (!CurrentUserSid(&pUser)) {
    ZiTraceFailure(kZiTraceSource, __LINE__, kFn, L"CurrentUserSid", L"FALSE", ZiFoldWin32(GetLastError()));
    return nullptr;
  }
  const PSID pSid = reinterpret_cast<TOKEN_USER*>(pUser.get())->User.Sid;
  wchar_t* pszSid = nullptr;
  if (!ConvertSidToStringSidW(pSid, &pszSid)) return nullptr;
  const std::unique_ptr<wchar_t, SLocalFree> sid(pszSid);
  // Owner and only entry: the user. Another user's programs neither read
  // nor write the section.
  const std::wstring strSddl = std::wstring(L"O:") + pszSid + L"D:P(A;;GA;;;" + pszSid + L")";
  PSECURITY_DESCRIPTOR pDescriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(strSddl.c_str(), SDDL_REVISION_1, &pDescriptor, nullptr)) {
    ZiTraceFailure(kZiTraceSource, __LINE__, kFn, L"Build security descriptor", L"FALSE", ZiFoldWin32(GetLastError()));
    return nullptr;
  }
  const std::unique_ptr<void, SLocalFree> descriptor(pDescriptor);
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), pDescriptor, FALSE};
  const std::string strName = "Local\\" + SectionName(pszSerial, nSerialLen);
  const HANDLE hSection = CreateFileMappingA(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0,
                                             sizeof(SSharedChanges), strName.c_str());
  if (hSection == nullptr) {
    ZiTraceFailure(kZiTraceSource, __LINE__, kFn, L"CreateFileMapping", L"NULL", ZiFoldWin32(GetLastError()));
    return nullptr;
  }
  // A section someone else made first under the name (another account of
  // the session) is not this user's: its count could hide changes.
  PSID pOwner = nullptr;
  PSECURITY_DESCRIPTOR pFound = nullptr;
  const DWORD dwError =
      GetSecurityInfo(hSection, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &pOwner, nullptr, nullptr, nullptr, &pFound);
  const std::unique_ptr<void, SLocalFree> found(pFound);
  if (dwError != ERROR_SUCCESS || pOwner == nullptr || !EqualSid(pOwner, pSid)) {
    ZiTraceFailure(kZiTraceSource, __LINE__, kFn, L"Check the section's owner", L"owner != user",
                   ZiFoldWin32(dwError != ERROR_SUCCESS ? dwError : ERROR_ACCESS_DENIED));
    CloseHandle(hSection);
    return nullptr;
  }
  void* const pView = MapViewOfFile(hSection, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(SSharedChanges));
  if (pView == nullptr) {
    ZiTraceFailure(kZiTraceSource, __LINE__, kFn, L"MapViewOfFile", L"NULL", ZiFoldWin32(GetLastError()));
    CloseHandle(hSection);
    return nullptr;
  }
  std::unique_ptr<CTokenChanges> pChanges(new (std::nothrow)
                                              CWinTokenChanges(hSection, static_cast<SSharedChanges*>(pView)));
  if (!pChanges) {
    UnmapViewOfFile(pView);
    CloseHandle(hSection);
  }
  return pChanges;
}

#else

// Natively (the portable core's tests) the section is process-wide by name.
#include <map>
#include <mutex>

namespace {

class CNativeTokenChanges final : public CSharedTokenChanges {
 public:
  explicit CNativeTokenChanges(std::shared_ptr<SSharedChanges> pShared)
      : CSharedTokenChanges(pShared.get()), m_pShared(std::move(pShared)) {}

 private:
  std::shared_ptr<SSharedChanges> m_pShared;
};

}  // namespace

std::unique_ptr<CTokenChanges> CTokenChanges::Open(const char* pszSerial, unsigned nSerialLen) {
  if (pszSerial == nullptr || nSerialLen == 0) return nullptr;
  static std::mutex s_lock;
  static std::map<std::string, std::weak_ptr<SSharedChanges>> s_sections;
  const std::lock_guard lock(s_lock);
  std::weak_ptr<SSharedChanges>& weak = s_sections[SectionName(pszSerial, nSerialLen)];
  std::shared_ptr<SSharedChanges> pShared = weak.lock();
  if (!pShared) {
    pShared = std::make_shared<SSharedChanges>();
    weak = pShared;
  }
  return std::make_unique<CNativeTokenChanges>(std::move(pShared));
}

#endif
