#include <zimo/CTokenChanges.h>

#include <zimo/CAPDUContainer.h>
#include <zimo/ZiTrace.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>

ZI_TRACE_SOURCE("TokenChanges.cpp");

namespace {

// Container names a section keeps stamps for. A token lists five
// containers; names of containers deleted by programs that clear no stamp
// linger, and the oldest stamp makes room.
constexpr unsigned kStampEntries = 32;

// The first word of a section of this layout ("ZTCHGv03" read as bytes).
constexpr std::uint64_t kLayoutMagic = 0x333076474843545AULL;

struct SStampEntry {
  std::atomic<std::uint64_t> llStamp;  // 0: a free entry, or one being written
  // The key pairs' stamps: [0] the exchange pair, [1] the signature pair.
  std::atomic<std::uint64_t> rgllKeyStamp[2];
  // The certificates' stamps, by key spec as the pairs'.
  std::atomic<std::uint64_t> rgllCertStamp[2];
  char szName[ZI_CONTAINER_NAME_LEN];
};

// The section's layout; all zero when new, the magic word written by the
// first process that opens it. Every process of the user maps it, 32-bit
// and 64-bit ones alike: the layout is the same for both.
struct SSharedChanges {
  std::atomic<std::uint64_t> llMagic;
  std::atomic<std::uint64_t> llCount;
  SStampEntry rgEntries[kStampEntries];
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the count is shared by processes");
static_assert(sizeof(std::atomic<std::uint64_t>) == 8 && alignof(std::atomic<std::uint64_t>) == 8,
              "a 32-bit process lays the words out as a 64-bit one does");
static_assert(ZI_CONTAINER_NAME_LEN == 40);
static_assert(offsetof(SStampEntry, llStamp) == 0 && offsetof(SStampEntry, rgllKeyStamp) == 8 &&
              offsetof(SStampEntry, rgllCertStamp) == 24 && offsetof(SStampEntry, szName) == 40 &&
              sizeof(SStampEntry) == 80);
static_assert(offsetof(SSharedChanges, llMagic) == 0 && offsetof(SSharedChanges, llCount) == 8 &&
              offsetof(SSharedChanges, rgEntries) == 16 && sizeof(SSharedChanges) == 16 + 80 * kStampEntries);

std::size_t NameLen(const char* pszName) { return strnlen(pszName, ZI_CONTAINER_NAME_LEN); }

// The index of a key spec's stamp; false for another spec.
bool KeyStampIndex(unsigned byKeySpec, std::size_t* pnIndex) {
  if (byKeySpec != 1 && byKeySpec != 2) return false;
  *pnIndex = byKeySpec - 1;
  return true;
}

// True when the entry holds this name (a name fills the field without NUL).
bool HoldsName(const SStampEntry& entry, const char* pszName, std::size_t nLen) {
  char szCopy[ZI_CONTAINER_NAME_LEN];
  std::memcpy(szCopy, entry.szName, sizeof(szCopy));
  return strnlen(szCopy, sizeof(szCopy)) == nLen && std::memcmp(szCopy, pszName, nLen) == 0;
}

// True when the mapped block is a section of this layout, claiming a new
// (all zero) one for it. Anything else under the name is another layout:
// its words mean other things, and are neither read nor written.
bool ClaimLayout(SSharedChanges* pShared) {
  if (pShared->llMagic.load(std::memory_order_acquire) == kLayoutMagic) return true;
  const auto* const pbyBytes = reinterpret_cast<const volatile unsigned char*>(pShared);
  for (std::size_t i = sizeof(pShared->llMagic); i < sizeof(SSharedChanges); ++i) {
    if (pbyBytes[i] != 0) return false;
  }
  std::uint64_t llFound = 0;
  return pShared->llMagic.compare_exchange_strong(llFound, kLayoutMagic) || llFound == kLayoutMagic;
}

// The table's rules over a block of shared memory, whoever maps it.
class CSharedTokenChanges : public CTokenChanges {
 public:
  explicit CSharedTokenChanges(SSharedChanges* pShared) : m_pShared(pShared) {}

  std::uint64_t Count() const override { return m_pShared->llCount.load(std::memory_order_acquire); }

  // 0 means "no stamp": a count that went round passes over it.
  std::uint64_t Bump() override {
    std::uint64_t llCount = 0;
    while (llCount == 0) llCount = m_pShared->llCount.fetch_add(1, std::memory_order_acq_rel) + 1;
    return llCount;
  }

  std::uint64_t StampContainer(const char* pszName) override {
    const std::size_t nLen = NameLen(pszName);
    SStampEntry* pEntry = Find(pszName, nLen);
    if (pEntry == nullptr) {
      // A free entry, else the oldest stamp.
      pEntry = &m_pShared->rgEntries[0];
      for (SStampEntry& entry : m_pShared->rgEntries) {
        if (entry.llStamp.load() < pEntry->llStamp.load()) pEntry = &entry;
      }
    }
    // Readers skip an entry whose stamp is 0 or changed while they read it.
    // A new container holds no key pair or certificate yet.
    pEntry->llStamp.store(0);
    for (std::atomic<std::uint64_t>& llKey : pEntry->rgllKeyStamp) llKey.store(0);
    for (std::atomic<std::uint64_t>& llCert : pEntry->rgllCertStamp) llCert.store(0);
    std::memset(pEntry->szName, 0, sizeof(pEntry->szName));
    std::memcpy(pEntry->szName, pszName, nLen);
    const std::uint64_t llStamp = Bump();
    pEntry->llStamp.store(llStamp);
    return llStamp;
  }

  // One pass over the table: every entry of the name is cleared.
  void ForgetContainer(const char* pszName) override {
    const std::size_t nLen = NameLen(pszName);
    for (SStampEntry& entry : m_pShared->rgEntries) {
      if (entry.llStamp.load() != 0 && HoldsName(entry, pszName, nLen)) entry.llStamp.store(0);
    }
  }

  std::uint64_t ContainerStamp(const char* pszName) const override {
    const SStampEntry* const pEntry = Find(pszName, NameLen(pszName));
    return pEntry != nullptr ? pEntry->llStamp.load() : 0;
  }

  std::uint64_t StampKeyPair(const char* pszName, unsigned byKeySpec) override {
    return StampBeside(pszName, byKeySpec, &SStampEntry::rgllKeyStamp);
  }

  std::uint64_t KeyPairStamp(const char* pszName, unsigned byKeySpec) const override {
    return StampOf(pszName, byKeySpec, &SStampEntry::rgllKeyStamp);
  }

  std::uint64_t StampCertificate(const char* pszName, unsigned byKeySpec) override {
    return StampBeside(pszName, byKeySpec, &SStampEntry::rgllCertStamp);
  }

  std::uint64_t CertificateStamp(const char* pszName, unsigned byKeySpec) const override {
    return StampOf(pszName, byKeySpec, &SStampEntry::rgllCertStamp);
  }

 private:
  using StampPair = std::atomic<std::uint64_t>[2];

  // A stamp of one key spec's field (a pair's or a certificate's) in the
  // container's entry, which a container no process stamped gets first.
  std::uint64_t StampBeside(const char* pszName, unsigned byKeySpec, StampPair SStampEntry::*pField) {
    std::size_t nIndex = 0;
    if (!KeyStampIndex(byKeySpec, &nIndex)) return 0;
    const std::size_t nLen = NameLen(pszName);
    SStampEntry* pEntry = Find(pszName, nLen);
    if (pEntry == nullptr) {
      StampContainer(pszName);
      pEntry = Find(pszName, nLen);
      if (pEntry == nullptr) return 0;
    }
    const std::uint64_t llStamp = Bump();
    (pEntry->*pField)[nIndex].store(llStamp);
    return llStamp;
  }

  std::uint64_t StampOf(const char* pszName, unsigned byKeySpec, StampPair SStampEntry::*pField) const {
    std::size_t nIndex = 0;
    if (!KeyStampIndex(byKeySpec, &nIndex)) return 0;
    const SStampEntry* const pEntry = Find(pszName, NameLen(pszName));
    if (pEntry == nullptr) return 0;
    const std::uint64_t llContainer = pEntry->llStamp.load();
    const std::uint64_t llStamp = (pEntry->*pField)[nIndex].load();
    // An entry written over for another name meanwhile stamps nothing here.
    return pEntry->llStamp.load() == llContainer && llContainer != 0 ? llStamp : 0;
  }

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
  // A section of another layout under the name: its words are not ours to
  // read as counts, nor to write.
  if (!ClaimLayout(static_cast<SSharedChanges*>(pView))) {
    ZiTraceFailure(kZiTraceSource, __LINE__, kFn, L"Check the section's layout", L"magic != layout",
                   ZiFoldWin32(ERROR_INVALID_DATA));
    UnmapViewOfFile(pView);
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
  if (!ClaimLayout(pShared.get())) return nullptr;
  return std::make_unique<CNativeTokenChanges>(std::move(pShared));
}

#endif
