/*
 * Keeps one PKCS#11 token open for a slot: the device context, the containers with their
 * certificates and key pairs, secret keys, PIN state and the object handles given out for them.
 * CreateRegisteredTokenHandle builds the object and InitializeTokenHandle opens the device; nearly
 * everything else needs that device. LoadContainerInfo lists the containers and AddContainerEntry
 * ties each to numbers remembered in m_containerIds, so an unchanged object keeps its handle
 * across re-reads. A handle is unpacked and validated, resolved to a list entry, and checked
 * against the token by CheckObjectAtAct around the act itself. PIN checks go through the
 * process-wide CPinCache first and the user prompt second, both in direct calls and in the
 * callback the device library makes. Entries, identities, key maps and the certificate cache are
 * linked by the container's number, so they have to be dropped together.
 */
#include <zimo/CSPNotice.h>
#include <zimo/CSPTrace.h>
#include <zimo/ZiMiddleware.h>
#include <zimo/pkcs11/PinCache.h>
#include <zimo/pkcs11/TemplateReaders.h>
#include <zimo/pkcs11/token/TokenHandle.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

namespace zimo::p11 {

namespace {

constexpr HRESULT kInvalidArg = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT kOutOfMemory = static_cast<HRESULT>(0x8007000Eu);
constexpr int kHidDriver = 2;
// GenRandomData passes the piece length as a BYTE, so this must stay at or below 255; 256 would be
// cast to 0 and no bytes would be asked for.
constexpr DWORD kRandomPiece = 128;

// With the state at offset 0, the address of a context is also the address of its state. Putting a
// field in front of it stops the build here instead of moving the word unnoticed.
static_assert(offsetof(CallbackContext, state) == 0, "the wait word heads the callback context");

// The device library's results are failures or 0; anything positive a step
// hands back is folded before it travels further.
HRESULT Fold(HRESULT hr) { return P11Fold(hr); }

}  // namespace

// The length byte comes from the token's record, so it is clipped to the name field, and the name
// also ends at the first NUL. A NameLen of 6 over the bytes "ab" and NUL gives "ab"; a NameLen of
// 0 gives an empty string. The result is the key used in m_containerIds.
std::string ContainerEntry::Name() const {
  const std::size_t nLen = std::min<std::size_t>(stContainer.ContainerHeader.NameLen, ZI_CONTAINER_NAME_LEN);
  const char* const pEnd = std::find(stContainer.Name, stContainer.Name + nLen, '\0');
  return std::string(stContainer.Name, pEnd);
}

// Returns a pointer into the entry, so callers can clear a flag as well as read it. Any key spec
// other than signature selects the exchange flags, so the spec has to be checked beforehand.
// Classes a container does not hold give nullptr, which IsObjectHandleIDValid takes as not valid.
BYTE* ContainerEntry::Enabled(CK_OBJECT_CLASS ulClass, DWORD dwSpec) {
  const bool bSign = dwSpec == P11_AT_SIGNATURE;
  switch (ulClass) {
    case CKO_CERTIFICATE:
      return bSign ? &bSignCertEnabled : &bExchCertEnabled;
    case CKO_PUBLIC_KEY:
      return bSign ? &bSignPubKeyEnabled : &bExchPubKeyEnabled;
    case CKO_PRIVATE_KEY:
      return bSign ? &bSignPriKeyEnabled : &bExchPriKeyEnabled;
    default:
      return nullptr;
  }
}

// The range test guards the index: specs 1 and 2 map to elements 0 and 1. Any other spec gives 0,
// the number that stands for no object.
WORD ContainerEntry::PairId(DWORD dwSpec) const {
  return dwSpec == P11_AT_KEYEXCHANGE || dwSpec == P11_AT_SIGNATURE ? rgwPairId[dwSpec - 1] : 0;
}

// The public and private key of a pair share one number and differ only by the class in the
// handle. The certificate has its own number, so that it can be replaced without ending the pair's
// handles.
WORD ContainerEntry::ObjectId(CK_OBJECT_CLASS ulClass, DWORD dwSpec) const {
  if (dwSpec != P11_AT_KEYEXCHANGE && dwSpec != P11_AT_SIGNATURE) return 0;
  return ulClass == CKO_CERTIFICATE ? rgwCertId[dwSpec - 1] : rgwPairId[dwSpec - 1];
}

// ---------------------------------------------------------------- life

TokenHandle::TokenHandle(CK_SLOT_ID ulSlotID, const char* pszTokenName, IP11UserPrompt* pPrompt,
                         SObjectNumbering* pNumbering)
    : m_ulTokenFlags(CKF_LOGIN_REQUIRED),
      m_ulSlotID(ulSlotID),
      m_pPrompt(pPrompt != nullptr ? pPrompt : &DialogUserPrompt()),
      m_pNumbering(pNumbering != nullptr ? pNumbering : &m_ownNumbering) {
  // At most 259 characters are taken, terminated or not. A null name leaves the string empty, and
  // InitializeTokenHandle refuses to open a token without a name.
  if (pszTokenName != nullptr) {
    m_strTokenName.assign(pszTokenName, strnlen(pszTokenName, 259));
  }
}

// ReleaseKey wants the address of the pointer; the one it gets is this parameter's, so whatever it
// writes there does not reach the owner of the key.
void KeyObjectRelease::operator()(CAsymKeyObject* pKey) const {
  if (pKey != nullptr) ReleaseKey(&pKey);
}

TokenHandle::~TokenHandle() {
  ClearDataValueCache();
  // Key objects belong to the device: released before it closes.
  DropAllKeys();
  // The result of CloseDevice is not looked at, since a destructor has no way to report it.
  if (m_pDevCtx != nullptr) {
    CloseDevice(&m_pDevCtx);
  }
}

// On S_OK the caller owns *ppToken and has to delete it; on failure *ppToken is left as it was.
// The prompt and the numbering are kept as plain pointers and must outlive the token. A null
// numbering means the token counts with its own, so numbers then start over with each new object.
HRESULT TokenHandle::CreateRegisteredTokenHandle(CK_SLOT_ID ulSlotID, const char* pszTokenName, BOOL bLoad,
                                                 TokenHandle** ppToken, IP11UserPrompt* pPrompt,
                                                 SObjectNumbering* pNumbering) {
  static const wchar_t* const kFn = L"TokenHandle::CreateRegisteredTokenHandle";
  if (pszTokenName == nullptr) return zimo::Fail(kFn, L"Check pszKeyName", kInvalidArg);
  if (ppToken == nullptr) return zimo::Fail(kFn, L"Check ppToken", kInvalidArg);
  std::unique_ptr<TokenHandle> pToken(new (std::nothrow) TokenHandle(ulSlotID, pszTokenName, pPrompt, pNumbering));
  if (!pToken) return zimo::Fail(kFn, L"new TokenHandle", kOutOfMemory);
  const HRESULT hr = pToken->InitializeTokenHandle(bLoad);
  // Leaving here destroys the half-built object, and its destructor closes a device that was
  // opened before a later step failed.
  if (hr != S_OK) return zimo::Fail(kFn, L"InitializeTokenHandle", hr);
  *ppToken = pToken.release();
  return S_OK;
}

HRESULT TokenHandle::CheckDevice() const {
  static const wchar_t* const kFn = L"TokenHandle::CheckDevice";
  if (m_pDevCtx == nullptr) return zimo::Fail(kFn, L"NULL == m_pDevCtx", P11_E_NO_DEVICE);
  // The leading :: is needed: inside this member the plain name would find the member itself, not
  // the device library's function.
  const HRESULT hr = Fold(::CheckDevice(m_pDevCtx));
  if (hr != S_OK) return zimo::Fail(kFn, L"CheckDevice", hr);
  return S_OK;
}

// May be called again on an object already in use: login state, keys and data records are dropped,
// the old device is closed, and only then is the new one opened. With bLoad zero neither the data
// records nor the container list is read here. A failure after OpenDevice leaves the device open;
// the next call or the destructor closes it.
HRESULT TokenHandle::InitializeTokenHandle(BOOL bLoad) {
  static const wchar_t* const kFn = L"TokenHandle::InitializeTokenHandle";
  CSPTraceHelper trace(kFn);
  if (m_strTokenName.empty()) return zimo::Fail(kFn, L"strlen(m_szDevicePath) == 0", P11_E_FAIL);
  // Secret keys never survive a re-initialisation; their handles die with
  // them, their object ids are not reused.
  m_vtrSymKeyHandleSet.clear();
  // Has to come before CloseDevice below, since the opened key objects hang on the context that
  // goes away there.
  DropAllKeys();
  m_bUserVerified = false;
  if (m_pDevCtx != nullptr) {
    const HRESULT hr = Fold(CloseDevice(&m_pDevCtx));
    if (hr != S_OK) return zimo::Fail(kFn, L"CloseDevice", hr);
    m_pDevCtx = nullptr;
  }
  // The data records are the opened token's: read anew before any change.
  m_bDataRecordsLoaded = false;
  m_objRec = {};
  ClearDataValueCache();
  HRESULT hr = Fold(OpenDevice(kHidDriver, m_strTokenName.c_str(), 0, &m_pDevCtx));
  if (hr != S_OK) {
    // Whatever OpenDevice wrote on failure is discarded, so the null tests in the other methods
    // report a missing device.
    m_pDevCtx = nullptr;
    return zimo::Fail(kFn, L"OpenDevice", hr);
  }
  zimo::Pass(kFn, L"OpenDevice");
  // The serial names the token's PIN cache entries.
  char szSerial[64] = {};
  // One byte less than the buffer is offered, so the zeroed last byte stays a terminator.
  unsigned nSerial = sizeof(szSerial) - 1;
  hr = Fold(GetTokenSN(m_pDevCtx, szSerial, &nSerial));
  if (hr != S_OK) return zimo::Fail(kFn, L"GetTokenSN", hr);
  // The reported length is not taken at its word: 100 is clipped to 63, and a length of 16 with a
  // NUL at position 12 gives 12 characters.
  m_strSerial.assign(szSerial, strnlen(szSerial, std::min<unsigned>(nSerial, sizeof(szSerial) - 1)));
  // The count is read before the token's lists: a change made while they
  // are read shows as a newer count at the next call.
  m_pChanges = CTokenChanges::Open(m_strSerial.data(), static_cast<unsigned>(m_strSerial.size()));
  // Open may give nothing. The code then runs without a count, NoticeOtherChanges does nothing,
  // and changed objects are told by comparing their public key or certificate bytes.
  m_llSeenChanges = m_pChanges ? m_pChanges->Count() : 0;
  if (bLoad) {
    // Both are best effort: a token without data objects or with an
    // unreadable record file still opens (and its record file is then not
    // written over).
    LoadDataObjRecord();
    // The list is best effort: an unreadable container is left out, and a
    // token without any still opens.
    LoadContainerInfo();
  }
  hr = Fold(GetDeviceInfo(m_pDevCtx, m_deviceInfo.data()));
  if (hr != S_OK) return zimo::Fail(kFn, L"GetDeviceInfo", hr);
  DWORD dwTries = 0;
  BYTE bChanged = 0;
  hr = GetPINInfo(static_cast<BYTE>(USER_PIN_INDEX), &dwTries, &bChanged, nullptr);
  if (hr != S_OK) return zimo::Fail(kFn, L"GetPINInfo", hr);
  m_byRetries = static_cast<BYTE>(dwTries);
  // As PKCS#11 defines the flags: the module writes this token, its user
  // PIN is set (a default PIN is one the user is to change), login is
  // needed, the token has a generator.
  CK_FLAGS ulFlags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
  // bChanged is 0 only while the token reports the default PIN. For example, a default PIN with
  // one try left adds both TO_BE_CHANGED and FINAL_TRY to the base flags; with no tries left
  // LOCKED is added and FINAL_TRY is not.
  if (!bChanged) ulFlags |= CKF_USER_PIN_TO_BE_CHANGED;
  if (dwTries == 0) ulFlags |= CKF_USER_PIN_LOCKED;
  if (dwTries == 1) ulFlags |= CKF_USER_PIN_FINAL_TRY;
  m_ulTokenFlags = ulFlags;
  return S_OK;
}

// Picks up changes other programs made, at the price of one count read when there are none. It may
// rebuild m_vtrContainerSet, so ContainerEntry pointers taken before the call must not be used
// after it.
void TokenHandle::NoticeOtherChanges() {
  if (!m_pChanges || m_pDevCtx == nullptr) return;
  // The count is read before the lists and that older value is the one kept. If 7 was seen, 9 is
  // read here and a change during the reload makes it 10, then 9 is stored and the next call
  // reloads again.
  const std::uint64_t llCount = m_pChanges->Count();
  if (llCount == m_llSeenChanges) return;
  const bool bListed = LoadContainerInfo() == S_OK;
  // The records are read again by every call on a data object and by
  // every search of them; here they are for the certificates' and keys'
  // calls too.
  if (m_bDataRecordsLoaded) ReloadDataRecords();
  // LoadContainerInfo clears this cache too, but not when it gives up before touching the list;
  // the certificates must go in that case as well, because the count did move.
  ClearCertificateCache();
  // After a failed listing the old count stays, so the next call tries the listing again.
  if (bListed) m_llSeenChanges = llCount;
}

// ---------------------------------------------------------------- containers

HRESULT TokenHandle::LoadContainerInfo() {
  static const wchar_t* const kFn = L"TokenHandle::LoadContainerInfo";
  if (m_pDevCtx == nullptr) return zimo::Fail(kFn, L"NULL == m_pDevCtx", P11_E_NO_DEVICE);
  // The names are read before anything known is dropped: a token that
  // cannot answer (gone, or busy with another program) leaves the list and
  // the key handles as they were.
  unsigned nSize = 0;
  HRESULT hr = Fold(EnumContainer(m_pDevCtx, nullptr, &nSize));
  if (hr != S_OK) return zimo::Fail(kFn, L"EnumContainer size", hr);
  // The two spare zero bytes keep data() usable when the size is 0, and keep p inside the buffer
  // when the last name has no NUL and p steps one past the listed bytes.
  std::vector<char> names(nSize + 2, '\0');
  if (nSize != 0) {
    hr = Fold(EnumContainer(m_pDevCtx, names.data(), &nSize));
    if (hr != S_OK) return zimo::Fail(kFn, L"EnumContainer", hr);
  }
  m_vtrContainerSet.clear();
  m_vtrListedNames.clear();
  ClearCertificateCache();
  DropAllKeys();
  const char* p = names.data();
  // The second EnumContainer call may have changed nSize, so the end is clipped to the size the
  // buffer was made for.
  const char* const pEnd = names.data() + std::min<std::size_t>(nSize, names.size() - 2);
  // The names stand one after another, each with a NUL, and an empty name ends the list. For "ab",
  // NUL, "cd", NUL, NUL the steps are p = 0, 3 and 6, and the NUL at 6 ends the loop with two
  // names.
  while (nSize != 0 && p < pEnd && *p != '\0') {
    const std::size_t nLen = strnlen(p, static_cast<std::size_t>(pEnd - p));
    m_vtrListedNames.emplace_back(p, nLen);
    p += nLen + 1;
  }
  // A name the token no longer lists has no container: one made under it
  // later, by any program, is another object.
  std::erase_if(m_containerIds, [&](const auto& item) {
    return std::ranges::find(m_vtrListedNames, item.first) == m_vtrListedNames.end();
  });
  for (const std::string& strName : m_vtrListedNames) {
    ZI_CONTAINER record{};
    // A container that cannot be read now keeps its name in m_vtrListedNames and its identity in
    // m_containerIds, so when it reads again its old numbers still apply unless it changed
    // meanwhile.
    if (ReadZimoContainer(strName.c_str(), &record) != S_OK) continue;
    const ZI_CONTAINER_HEADER& header = record.ContainerHeader;
    // The token marks certificates by their own flag bytes and key pairs by
    // their algorithm bytes; the flag byte's bits count too.
    // An imported pair may show only by its algorithm byte.
    const bool bExchKey = (header.KeyFlags & ZI_CTNR_FLAG_EXCHANGE_KEY) != 0 || header.ExchKeyAlg != 0;
    const bool bSignKey = (header.KeyFlags & ZI_CTNR_FLAG_SIGNATURE_KEY) != 0 || header.SignKeyAlg != 0;
    const bool bExchCert = (header.KeyFlags & 0x02) != 0 || header.ExchCertFlag != 0;
    const bool bSignCert = (header.KeyFlags & 0x08) != 0 || header.SignCertFlag != 0;
    // A container without keys or certificates is one being made (by the
    // provider before its key generation, or by another process): it is
    // not this slot's to remove, and it shows no objects yet.
    if (!bExchKey && !bSignKey && !bExchCert && !bSignCert) continue;
    ContainerEntry entry;
    entry.stContainer = record;
    // The record tells only of a pair, so both halves share one flag value here.
    entry.bExchPubKeyEnabled = entry.bExchPriKeyEnabled = bExchKey ? 1 : 0;
    entry.bExchCertEnabled = bExchCert ? 1 : 0;
    entry.bSignPubKeyEnabled = entry.bSignPriKeyEnabled = bSignKey ? 1 : 0;
    entry.bSignCertEnabled = bSignCert ? 1 : 0;
    if (AddContainerEntry(entry, nullptr) != S_OK) continue;
  }
  return S_OK;
}

// Answers whether a container of this name can be on the token's list: it is there already, or
// there is room for one more. S_OK therefore does not prove that the container exists. The list is
// rebuilt on the way, which ends every ContainerEntry pointer held by the caller.
HRESULT TokenHandle::CheckContainerListed(const char* pszContainerName) {
  static const wchar_t* const kFn = L"TokenHandle::CheckContainerListed";
  if (pszContainerName == nullptr) return zimo::Fail(kFn, L"pszContainerName == NULL", kInvalidArg);
  // Read afresh: another program may have made or removed containers.
  HRESULT hr = LoadContainerInfo();
  if (hr != S_OK) return zimo::Fail(kFn, L"LoadContainerInfo", hr);
  if (std::find(m_vtrListedNames.begin(), m_vtrListedNames.end(), pszContainerName) != m_vtrListedNames.end()) {
    return S_OK;
  }
  // The count is of listed names, not of entries, so containers still without keys and unreadable
  // ones take up room too. A name that is already listed passes above even when the list is full.
  if (m_vtrListedNames.size() >= ZI_CONTAINER_ENUM_RECORDS) {
    return zimo::Fail(kFn, L"Check the token's enumeration has room", P11Hr(CKR_DEVICE_MEMORY));
  }
  return S_OK;
}

namespace {

// Whether a container's record shows a key pair of that key spec (its flag bit
// or its algorithm byte, as the list reads it).
bool HoldsKeyPair(const ZI_CONTAINER& record, DWORD dwSpec) {
  const ZI_CONTAINER_HEADER& header = record.ContainerHeader;
  return dwSpec == P11_AT_SIGNATURE
             ? (header.KeyFlags & ZI_CTNR_FLAG_SIGNATURE_KEY) != 0 || header.SignKeyAlg != 0
             : (header.KeyFlags & ZI_CTNR_FLAG_EXCHANGE_KEY) != 0 || header.ExchKeyAlg != 0;
}

// Whether it shows a certificate of that key spec, as the list reads it.
bool HoldsCertificate(const ZI_CONTAINER& record, DWORD dwSpec) {
  const ZI_CONTAINER_HEADER& header = record.ContainerHeader;
  return dwSpec == P11_AT_SIGNATURE ? (header.KeyFlags & 0x08) != 0 || header.SignCertFlag != 0
                                    : (header.KeyFlags & 0x02) != 0 || header.ExchCertFlag != 0;
}

// A stamp that moved since an object's identity was given makes it another
// object, unless there was none of it then: an object made where the
// container held none of its kind is new beside the others.
bool MadeAgain(std::uint64_t llKnown, std::uint64_t llNow, bool bHad) {
  // With a known stamp of 5 and 8 now, the object was made again. With 0 known and 8 now, it was
  // made again only if there was one before; otherwise it is the first of its kind. Equal stamps
  // mean no change, whatever bHad says.
  return llNow != llKnown && (llKnown != 0 || bHad);
}

// These values minus one index the two-element arrays of an identity and of an entry, so only 1
// and 2 can stand in this list.
constexpr DWORD kKeySpecs[] = {P11_AT_KEYEXCHANGE, P11_AT_SIGNATURE};

}  // namespace

// Matches a container record with the identity remembered under its name. A new name gets one
// fresh number for everything; a known one gets new numbers only for the pairs or certificates
// that changed. The number in the given entry is ignored, and the one in use is returned through
// pwObjectId. The entry must not be a reference into m_vtrContainerSet, because that vector is
// erased from before the entry is copied.
HRESULT TokenHandle::AddContainerEntry(const ContainerEntry& entry, WORD* pwObjectId) {
  static const wchar_t* const kFn = L"TokenHandle::AddContainerEntry";
  const std::string strName = entry.Name();
  // The stamps tell a container another process deleted and made again
  // under the name, or a key pair made again in it, from what this object
  // knew.
  const std::uint64_t llStamp = m_pChanges ? m_pChanges->ContainerStamp(strName.c_str()) : 0;
  std::array<std::uint64_t, 2> rgllKeyStamp{};
  std::array<std::uint64_t, 2> rgllCertStamp{};
  std::array<bool, 2> rgbHasKey{};
  std::array<bool, 2> rgbHasCert{};
  for (const DWORD dwSpec : kKeySpecs) {
    if (m_pChanges) {
      rgllKeyStamp[dwSpec - 1] = m_pChanges->KeyPairStamp(strName.c_str(), dwSpec);
      rgllCertStamp[dwSpec - 1] = m_pChanges->CertificateStamp(strName.c_str(), dwSpec);
    }
    // Taken from the record itself and not from the Enabled flags, so it still tells what the
    // container held when the flags have been cleared.
    rgbHasKey[dwSpec - 1] = HoldsKeyPair(entry.stContainer, dwSpec);
    rgbHasCert[dwSpec - 1] = HoldsCertificate(entry.stContainer, dwSpec);
  }
  auto it = m_containerIds.find(strName);
  // A different container stamp, say 3 known and 9 now, means another container under the same
  // name. All that hangs on the old number is dropped, and the code goes on as if the name were
  // new, so none of the old handles can match.
  if (it != m_containerIds.end() && it->second.llStamp != llStamp) {
    // Copied first, because erasing the identity below ends the iterator it is read from.
    const WORD wGone = it->second.wObjectId;
    DropKeys(wGone);
    std::erase_if(m_vtrContainerSet, [&](const ContainerEntry& e) { return e.wObjectId == wGone; });
    std::erase_if(m_certCache, [&](const auto& item) { return item.first.first == wGone; });
    m_containerIds.erase(it);
    it = m_containerIds.end();
  }
  // An identity holds up to five different numbers: the container's, two for pairs and two for
  // certificates. 0xFFFF / 5 is 13107, so at most 13106 identities get past this line; they hold
  // at most 65530 of the 65535 nonzero 16-bit numbers, and five are left for this container.
  if (m_containerIds.size() >= 0xFFFF / 5) return zimo::Fail(kFn, L"Container identities used up", kOutOfMemory);
  // Container, pair and certificate numbers are drawn from one range, so a candidate counts as
  // taken if any identity holds it in any of the three roles.
  const auto nextId = [&] {
    return m_pNumbering->NextFree(&SObjectNumbering::NextContainerId, [&](WORD wHeld) {
      return std::ranges::any_of(m_containerIds, [&](const auto& item) {
        const SContainerIdentity& held = item.second;
        return held.wObjectId == wHeld || std::ranges::find(held.rgwPairId, wHeld) != held.rgwPairId.end() ||
               std::ranges::find(held.rgwCertId, wHeld) != held.rgwCertId.end();
      });
    });
  };
  if (it == m_containerIds.end()) {
    const WORD wId = nextId();
    SContainerIdentity identity;
    identity.wObjectId = wId;
    // Starting with one number for all is unambiguous, since class and key spec are separate parts
    // of the handle: number 7 as exchange certificate and 7 as signature private key are different
    // handles.
    identity.rgwPairId = {wId, wId};
    identity.rgwCertId = {wId, wId};
    identity.llStamp = llStamp;
    identity.rgllKeyStamp = rgllKeyStamp;
    identity.rgllCertStamp = rgllCertStamp;
    identity.rgbHadKey = rgbHasKey;
    identity.rgbHadCert = rgbHasCert;
    // Without a count the pair's public key and the certificate's bytes
    // are what tell them at the act.
    if (!m_pChanges) {
      for (const DWORD dwSpec : kKeySpecs) {
        if (rgbHasKey[dwSpec - 1]) KeyPrint(strName, dwSpec, &identity.rgKeyPrint[dwSpec - 1]);
        if (rgbHasCert[dwSpec - 1]) CertPrint(strName, dwSpec, &identity.rgCertPrint[dwSpec - 1]);
      }
    }
    it = m_containerIds.emplace(strName, std::move(identity)).first;
  } else {
    SContainerIdentity& known = it->second;
    for (const DWORD dwSpec : kKeySpecs) {
      const std::size_t i = dwSpec - 1;
      // Without a count, what the token exports now tells a pair made
      // again, so that a search never hands out a handle the next act
      // check refuses.
      std::vector<BYTE> keyPrint;
      // Read before the comparison below, which needs the print kept from the last listing as well
      // as this one.
      if (!m_pChanges && rgbHasKey[i]) KeyPrint(strName, dwSpec, &keyPrint);
      // A pair made where the container held none of that spec is new
      // beside the other; one made over a pair (or found gone at an act)
      // is another object, with handles of its own, its certificate too.
      const bool bMadeAgain = known.rgwPairId[i] == 0 ||
                              MadeAgain(known.rgllKeyStamp[i], rgllKeyStamp[i], known.rgbHadKey[i]) ||
                              (!m_pChanges && known.rgbHadKey[i] && rgbHasKey[i] && keyPrint != known.rgKeyPrint[i]);
      std::vector<BYTE> certPrint;
      if (!m_pChanges && rgbHasCert[i]) CertPrint(strName, dwSpec, &certPrint);
      // A pair made again takes its certificate along, even when the certificate's own stamp did
      // not move. The other three cases are a number cleared by CheckObjectAtAct, a moved stamp,
      // and different bytes when there is no count.
      const bool bCertAgain =
          bMadeAgain || known.rgwCertId[i] == 0 ||
          MadeAgain(known.rgllCertStamp[i], rgllCertStamp[i], known.rgbHadCert[i]) ||
          (!m_pChanges && known.rgbHadCert[i] && rgbHasCert[i] && certPrint != known.rgCertPrint[i]);
      // Only the pair's number changes. If container 7 has its signature pair made again, its pair
      // numbers go from {7, 7} to, say, {7, 12}: signature handles with 7 no longer resolve while
      // the exchange ones do. The key maps are keyed by the container's number, which stays 7, so
      // their stale items have to be erased by hand.
      if (bMadeAgain) {
        known.rgwPairId[i] = nextId();
        m_openKeys.erase(std::make_pair(known.wObjectId, dwSpec));
        m_pubKeys.erase(std::make_pair(known.wObjectId, dwSpec));
      }
      if (bCertAgain) {
        // With a new pair the certificate takes the same number, as for a new container. When only
        // the certificate was replaced it gets one of its own, for example pair 7 and certificate
        // 12.
        known.rgwCertId[i] = bMadeAgain ? known.rgwPairId[i] : nextId();
        m_certCache.erase(std::make_pair(known.wObjectId, dwSpec));
      }
      if (!m_pChanges) {
        known.rgKeyPrint[i] = std::move(keyPrint);
        known.rgCertPrint[i] = std::move(certPrint);
      }
      // Written after the comparisons, which need the old values. Leaving them out would make each
      // later listing see the same change again and end handles just given out.
      known.rgllKeyStamp[i] = rgllKeyStamp[i];
      known.rgllCertStamp[i] = rgllCertStamp[i];
      known.rgbHadKey[i] = rgbHasKey[i];
      known.rgbHadCert[i] = rgbHasCert[i];
    }
  }
  const WORD wObjectId = it->second.wObjectId;
  // One entry per container: a second add of the same name replaces it,
  // and what was opened of the old one goes with it.
  DropKeys(wObjectId);
  std::erase_if(m_vtrContainerSet, [&](const ContainerEntry& e) { return e.wObjectId == wObjectId; });
  // The numbers go into a copy, and the caller's entry stays as it was passed. From here on
  // handles are resolved by these copied numbers, so they have to equal those in the identity.
  ContainerEntry copy = entry;
  copy.wObjectId = wObjectId;
  copy.rgwPairId = it->second.rgwPairId;
  copy.rgwCertId = it->second.rgwCertId;
  m_vtrContainerSet.push_back(copy);
  if (pwObjectId != nullptr) *pwObjectId = wObjectId;
  return S_OK;
}

// Reads the bytes that identify a key pair when there is no change count. AddContainerEntry
// ignores the result, so a pair whose print cannot be read is still listed.
HRESULT TokenHandle::KeyPrint(const std::string& strName, DWORD dwSpec, std::vector<BYTE>* pPrint) {
  static const wchar_t* const kFn = L"TokenHandle::KeyPrint";
  const HRESULT hr = Fold(CTokenActHold::ReadKeyPrint(m_pDevCtx, strName.c_str(), dwSpec, pPrint));
  if (hr != S_OK) return zimo::Fail(kFn, L"CTokenActHold::ReadKeyPrint", hr);
  return S_OK;
}

// Gives the certificate's own bytes, which is why ExportCertificate uses it as its read and not
// only for comparison.
HRESULT TokenHandle::CertPrint(const std::string& strName, DWORD dwSpec, std::vector<BYTE>* pPrint) {
  static const wchar_t* const kFn = L"TokenHandle::CertPrint";
  const HRESULT hr = Fold(CTokenActHold::ReadCertPrint(m_pDevCtx, strName.c_str(), dwSpec, pPrint));
  if (hr != S_OK) return zimo::Fail(kFn, L"CTokenActHold::ReadCertPrint", hr);
  return S_OK;
}

// A missing device is reported as such, before the result of the hold is considered.
HRESULT TokenHandle::ActHoldResult(const CTokenActHold& hold) const {
  return m_pDevCtx == nullptr ? P11_E_NO_DEVICE : Fold(hold.Result());
}

// Asks whether the object a handle was given for is still the one on the token, just before or
// after it is used. On a difference it clears the numbers and flags of what is gone, so the
// handles stop resolving at once, and returns P11_E_OBJECT_HANDLE_INVALID. No new numbers are
// given here; that is left to the next AddContainerEntry for the name.
HRESULT TokenHandle::CheckObjectAtAct(const std::string& strName, DWORD dwSpec, CK_OBJECT_CLASS ulClass) {
  static const wchar_t* const kFn = L"TokenHandle::CheckObjectAtAct";
  if (dwSpec != P11_AT_KEYEXCHANGE && dwSpec != P11_AT_SIGNATURE) {
    return zimo::Fail(kFn, L"Check dwSpec", P11_E_OBJECT_HANDLE_INVALID);
  }
  const auto it = m_containerIds.find(strName);
  if (it == m_containerIds.end()) return zimo::Fail(kFn, L"Check container identity", P11_E_OBJECT_HANDLE_INVALID);
  SContainerIdentity& known = it->second;
  const std::size_t i = dwSpec - 1;
  const bool bCert = ulClass == CKO_CERTIFICATE;
  // The check is the device library's, made in whatever hold the caller
  // took (none for a signature, checked before and after its command).
  // Without a count the token's own list is read again first, so that a
  // container gone is not looked up in the list read before.
  const CTokenActHold act(m_pDevCtx, m_pChanges.get(), CTokenActHold::EHold::None);
  SActKnown what;
  // What was known when the numbers were given: the stamps for the case with a count, the prints
  // for the case without. An identity out of step with the list entry would make this check refuse
  // a good handle.
  what.llSeenCount = m_llSeenChanges;
  what.llContainer = known.llStamp;
  what.llPair = known.rgllKeyStamp[i];
  what.llCert = known.rgllCertStamp[i];
  what.bHadPair = known.rgbHadKey[i];
  what.pairPrint = known.rgKeyPrint[i];
  what.certPrint = known.rgCertPrint[i];
  what.bReadListFirst = true;
  SActVerdict verdict =
      act.Check(strName.c_str(), dwSpec, what, bCert ? EActObject::Certificate : EActObject::KeyPair);
  // The bytes just read are the certificate's value for the read-out.
  if (!m_pChanges && bCert && verdict.Same()) {
    // ExportCertificate looks into this cache first, so without a count the certificate is not
    // read a second time right after the check.
    m_certCache[std::make_pair(known.wObjectId, dwSpec)] = std::move(verdict.certNow);
  }
  const bool bPairSame = verdict.bContainerSame && verdict.bPairSame;
  if (bPairSame && verdict.bCertSame) return S_OK;
  const WORD wContainer = known.wObjectId;
  if (bPairSame) {
    // Only the certificate is another: its handles name nothing from now
    // on, the pair's keep theirs.
    for (ContainerEntry& entry : m_vtrContainerSet) {
      if (entry.wObjectId != wContainer) continue;
      *entry.Enabled(CKO_CERTIFICATE, dwSpec) = 0;
      // 0 is refused by FindPair, which ends the handle, and it also tells AddContainerEntry to
      // give a fresh number at the next listing.
      entry.rgwCertId[i] = 0;
    }
    known.rgwCertId[i] = 0;
    m_certCache.erase(std::make_pair(wContainer, dwSpec));
    return zimo::Fail(kFn, L"Check the certificate is still the one named", P11_E_OBJECT_HANDLE_INVALID);
  }
  // The pair's handles (all the container's, when the container is
  // another) name nothing from now on; the next read of the list gives
  // what is there an object id of its own.
  const bool bContainerGone = m_pChanges && !verdict.bContainerSame;
  for (ContainerEntry& entry : m_vtrContainerSet) {
    if (entry.wObjectId != wContainer) continue;
    for (const DWORD dwGone : kKeySpecs) {
      // When the container itself is another, the objects of both key specs are gone; otherwise
      // only those of the spec that was asked about. Without a count only that spec is cleared in
      // either case, and the identity is kept.
      if (!bContainerGone && dwGone != dwSpec) continue;
      for (const CK_OBJECT_CLASS ulGone : {CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
        *entry.Enabled(ulGone, dwGone) = 0;
      }
      entry.rgwPairId[dwGone - 1] = 0;
      entry.rgwCertId[dwGone - 1] = 0;
    }
  }
  // DropKeys goes by container number, so the other key spec's opened keys are dropped too, even
  // if that pair is unchanged.
  DropKeys(wContainer);
  if (bContainerGone) {
    std::erase_if(m_certCache, [&](const auto& item) { return item.first.first == wContainer; });
    // known refers into the element erased here and must not be used afterwards; that is why the
    // container's number was copied beforehand.
    m_containerIds.erase(it);
  } else {
    m_certCache.erase(std::make_pair(wContainer, dwSpec));
    known.rgwPairId[i] = 0;
    known.rgwCertId[i] = 0;
  }
  return zimo::Fail(kFn, L"Check the object is still the one named", P11_E_OBJECT_HANDLE_INVALID);
}

// The same check starting from a handle. Data objects and secret keys have no container, so for
// them a valid handle is enough and the token is not asked.
HRESULT TokenHandle::CheckHandleAtAct(CK_OBJECT_HANDLE hObject) {
  static const wchar_t* const kFn = L"TokenHandle::CheckHandleAtAct";
  CK_OBJECT_CLASS ulClass = 0;
  DWORD dwSpec = 0;
  if (!IsObjectHandleIDValid(hObject, &ulClass, &dwSpec)) {
    return zimo::Fail(kFn, L"IsObjectHandleIDValid", P11_E_OBJECT_HANDLE_INVALID);
  }
  if (ulClass != CKO_CERTIFICATE && ulClass != CKO_PUBLIC_KEY && ulClass != CKO_PRIVATE_KEY) return S_OK;
  // Not tested for null, because IsObjectHandleIDValid has just found an entry by this same
  // lookup.
  const ContainerEntry* const pEntry = FindPair(ulClass, static_cast<WORD>(hObject & 0xFFFF), dwSpec);
  const HRESULT hr = CheckObjectAtAct(pEntry->Name(), dwSpec, ulClass);
  if (hr != S_OK) return zimo::Fail(kFn, L"CheckObjectAtAct", hr);
  return S_OK;
}

// Looks by the container's own number, which can differ from the number in a handle; FindPair is
// the lookup for handles. The pointer is good only until m_vtrContainerSet next changes.
ContainerEntry* TokenHandle::FindContainer(WORD wObjectId) {
  for (ContainerEntry& entry : m_vtrContainerSet) {
    if (entry.wObjectId == wObjectId) return &entry;
  }
  return nullptr;
}

ContainerEntry* TokenHandle::FindPair(CK_OBJECT_CLASS ulClass, WORD wObjectId, DWORD dwSpec) {
  // Cleared numbers are 0, so without this test a handle number of 0 would match an entry whose
  // object is gone.
  if (wObjectId == 0) return nullptr;
  for (ContainerEntry& entry : m_vtrContainerSet) {
    if (entry.ObjectId(ulClass, dwSpec) == wObjectId) return &entry;
  }
  return nullptr;
}

// An exact comparison that minds case. Only listed entries are found, so a container without keys
// or certificates gives nullptr even though the token has it.
ContainerEntry* TokenHandle::FindContainerByName(const char* pszName) {
  if (pszName == nullptr) return nullptr;
  for (ContainerEntry& entry : m_vtrContainerSet) {
    if (entry.Name() == pszName) return &entry;
  }
  return nullptr;
}

// The record works both ways: name and length go in, and the device fills in the rest. The result
// is built locally, so *pContainer is unchanged on failure.
HRESULT TokenHandle::ReadZimoContainer(const char* pszContainerName, ZI_CONTAINER* pContainer) {
  static const wchar_t* const kFn = L"TokenHandle::ReadZimoContainer";
  if (pszContainerName == nullptr || pContainer == nullptr) return zimo::Fail(kFn, L"Check arguments", kInvalidArg);
  const std::size_t nLen = strnlen(pszContainerName, ZI_CONTAINER_NAME_LEN);
  // A name that fills the whole field would leave no NUL behind it.
  if (nLen >= ZI_CONTAINER_NAME_LEN) return zimo::Fail(kFn, L"Container name too long", P11_E_NAME_TOO_LONG);
  ZI_CONTAINER record{};
  std::memcpy(record.Name, pszContainerName, nLen);
  record.ContainerHeader.NameLen = static_cast<BYTE>(nLen);
  const HRESULT hr = Fold(ReadContainer(m_pDevCtx, &record));
  if (hr != S_OK) return zimo::Fail(kFn, L"ReadContainer", hr);
  *pContainer = record;
  return S_OK;
}

// Makes an empty container on the token. The record handed back carries only the name and its
// length, all else being zero, and no entry is added to the list; InitializeContainer and
// AddContainerEntry cover those steps.
HRESULT TokenHandle::CreateZimoContainer(const char* pszContainerName, ZI_CONTAINER* pContainer) {
  static const wchar_t* const kFn = L"TokenHandle::CreateZimoContainer";
  if (pszContainerName == nullptr) return zimo::Fail(kFn, L"pszContainerName == NULL", kInvalidArg);
  // The record's name field holds 39 characters and the NUL; a longer name
  // could not be described by the token's record.
  const std::size_t nLen = strnlen(pszContainerName, MAX_LABEL_LENGTH);
  if (nLen > ZI_CONTAINER_NAME_MAX) {
    return zimo::Fail(kFn, L"MAX_LABEL_LENGTH<strlen(pszContainerName)+1", P11_E_NAME_TOO_LONG);
  }
  if (pContainer == nullptr) return zimo::Fail(kFn, L"ppstContainer == NULL", kInvalidArg);
  if (m_pDevCtx == nullptr) return zimo::Fail(kFn, L"NULL == m_pDevCtx", P11_E_NO_DEVICE);
  ZI_CONTAINER record{};
  std::memcpy(record.Name, pszContainerName, nLen);
  record.ContainerHeader.NameLen = static_cast<BYTE>(nLen);
  // Both the device and the token must be set, or P11OperationCallback refuses every request
  // except the wait state. The context lives on this stack frame, so it is good only while
  // CreateContainerEx runs.
  CallbackContext context;
  context.DeviceHandle = m_pDevCtx;
  context.pToken = this;
  const HRESULT hr = Fold(CreateContainerEx(m_pDevCtx, pszContainerName, &TokenHandle::P11OperationCallback, &context));
  if (hr != S_OK) return zimo::Fail(kFn, L"CreateContainerEx", hr);
  *pContainer = record;
  return S_OK;
}

// Changes only the record in memory; nothing is sent to the token. Both checks come before the
// first write, so a refused call leaves the record as it was. For 2048 bits and a signature key it
// sets the RSA type, the signature flag bit and SignKeyAlg, and leaves ExchKeyAlg alone.
HRESULT TokenHandle::InitializeContainer(ZI_CONTAINER* pContainer, DWORD dwKeySpec, DWORD dwBits) {
  static const wchar_t* const kFn = L"TokenHandle::InitializeContainer";
  if (pContainer == nullptr) return zimo::Fail(kFn, L"pContainer == NULL", kInvalidArg);
  BYTE byType = 0;
  BYTE byCode = 0;
  switch (dwBits) {
    case 256: byType = ZI_CTNR_TYPE_SM2; byCode = ZI_ALG_SM2; break;
    case 1024: byType = ZI_CTNR_TYPE_RSA; byCode = ZI_ALG_RSA1024; break;
    case 2048: byType = ZI_CTNR_TYPE_RSA; byCode = ZI_ALG_RSA2048; break;
    default: return zimo::Fail(kFn, L"Unsupported sign key bits length", kInvalidArg);
  }
  if (dwKeySpec != P11_AT_KEYEXCHANGE && dwKeySpec != P11_AT_SIGNATURE) {
    return zimo::Fail(kFn, L"Unsupported dwKeySpec", kInvalidArg);
  }
  // The type is one field for the whole container, so after two calls with different kinds of key
  // it tells the later one. The per-spec algorithm bytes keep both apart.
  ZI_CONTAINER_HEADER& header = pContainer->ContainerHeader;
  header.AlgType = byType;
  if (dwKeySpec == P11_AT_KEYEXCHANGE) {
    // The bit is added and not assigned, so a signature key already noted in the record stays
    // noted.
    header.KeyFlags |= ZI_CTNR_FLAG_EXCHANGE_KEY;
    header.ExchKeyAlg = byCode;
  } else {
    header.KeyFlags |= ZI_CTNR_FLAG_SIGNATURE_KEY;
    header.SignKeyAlg = byCode;
  }
  return S_OK;
}

// ---------------------------------------------------------------- PIN

HRESULT TokenHandle::P11OperationCallback(DWORD dwOperationCode, void* pCallbackContext, void* pRecord) {
  // The one entry point the device library calls back on: it polls the wait state, asks for a PIN,
  // or has the user confirm an operation. It is static, so the token is reached only through the
  // context.
  static const wchar_t* const kFn = L"TokenHandle::P11OperationCallback";
  auto* const pContext = static_cast<CallbackContext*>(pCallbackContext);
  if (pContext == nullptr) return zimo::Fail(kFn, L"pstCallbackContext == NULL", kInvalidArg);
  // Answered ahead of the device and token checks, as it needs nothing but the state, and returned
  // without Fold because it is a state value and not a result.
  if (dwOperationCode == CB_WAIT_STATE) return pContext->state.lState.load();
  if (dwOperationCode != CB_INPUT_PIN && dwOperationCode != CB_VERIFY_PIN && dwOperationCode != CB_CHANGE_PIN &&
      dwOperationCode != CB_SIGN_HASH) {
    return zimo::Fail(kFn, L"Unsupported dwOperationCode", kInvalidArg);
  }
  if (pContext->DeviceHandle == nullptr || pContext->pToken == nullptr) {
    return zimo::Fail(kFn, L"pstCallbackContext->DeviceHandle == NULL", kInvalidArg);
  }
  TokenHandle& token = *pContext->pToken;
  if (dwOperationCode == CB_INPUT_PIN) {
    // The token refused for want of the user PIN: this token's cached PIN
    // first (dropped when the token refuses it), then the dialog once.
    token.m_bUserVerified = false;
    BYTE byTries = 0, byState = 0, byDefault = 0;
    HRESULT hr = Fold(GetPINStatus(pContext->DeviceHandle, 1, &byTries, &byState, &byDefault));
    if (hr != S_OK) return zimo::Fail(kFn, L"GetPINStatus", hr);
    CPinCache& cache = CPinCache::Process();
    CSecureBuffer pin;
    if (cache.Acquire(token.m_strSerial, USER_PIN_INDEX, &pin) == S_OK) {
      hr = token.VerifyWithCallback(pin.data(), static_cast<DWORD>(pin.size()), pContext);
      // Only a wrong PIN leads on to the dialog. Any other failure, such as a lost device, goes
      // back as it is and the cached PIN stays.
      if (hr == S_OK || !IsWrongPinAnswer(hr)) return hr;
      cache.Clear(token.m_strSerial);
      // The low four bits of a wrong-PIN answer are the tries left, so an answer ending in
      // hexadecimal 3 shows 3 in the dialog. The count read before the attempt is out of date by
      // then.
      byTries = static_cast<BYTE>(hr & 0x0F);
      token.m_byRetries = byTries;
    }
    hr = token.GetUserPIN(byTries, &pin);
    if (hr != S_OK) return zimo::Fail(kFn, L"GetUserPIN", hr);
    hr = token.VerifyWithCallback(pin.data(), static_cast<DWORD>(pin.size()), pContext);
    if (IsWrongPinAnswer(hr)) token.m_byRetries = static_cast<BYTE>(hr & 0x0F);
    // No loop: a second wrong entry goes back to the caller, so one request costs at most one try
    // for the cached PIN and one for the dialog.
    return hr;
  }
  auto* const pZiRecord = static_cast<ZI_CALLBACK_CONTEXT*>(pRecord);
  const HRESULT hr = Fold(token.Prompt().ConfirmOnToken(dwOperationCode, &pContext->state, pZiRecord));
  if (hr != S_OK) return zimo::Fail(kFn, L"Confirm (Dialog)", hr);
  zimo::Pass(kFn, L"Confirm (Dialog)");
  return S_OK;
}

HRESULT TokenHandle::VerifyWithCallback(const BYTE* pbyPIN, DWORD dwPINSize, CallbackContext* pContext) {
  static const wchar_t* const kFn = L"TokenHandle::VerifyWithCallback";
  // The length travels as a single byte, so a longer PIN would be cut to a different length
  // without notice.
  if (dwPINSize == 0 || dwPINSize > 0xFF) return zimo::Fail(kFn, L"Check PIN length", kInvalidArg);
  // The same callback and context are passed on, so the device library can poll the wait state or
  // ask for a confirmation while the PIN is being checked.
  const HRESULT hr = Fold(VerifyPinEx(pContext->DeviceHandle, 1, reinterpret_cast<const char*>(pbyPIN),
                                      static_cast<BYTE>(dwPINSize), &TokenHandle::P11OperationCallback, pContext));
  // The failure mark follows definite answers only, right or wrong; a device error says nothing
  // about the PIN and leaves it as it was.
  if (hr == S_OK || IsWrongPinAnswer(hr)) m_bUserPinFailed = hr != S_OK;
  if (hr != S_OK) return zimo::Fail(kFn, L"VerifyPinEx", hr);
  m_bUserVerified = true;
  // Cache failures only cost a later dialog.
  CPinCache::Process().Store(m_strSerial, USER_PIN_INDEX, std::span<const BYTE>(pbyPIN, dwPINSize));
  return S_OK;
}

// Gets a PIN from the user without checking it. With no tries left it shows the locked message and
// does not ask. Every prompt failure is reported as P11_E_PIN_DIALOG, whatever the prompt
// returned.
HRESULT TokenHandle::GetUserPIN(int nRetries, CSecureBuffer* pPin) {
  static const wchar_t* const kFn = L"TokenHandle::GetUserPIN";
  if (pPin == nullptr) return zimo::Fail(kFn, L"ppszPIN == NULL", kInvalidArg);
  if (nRetries <= 0) {
    m_pPrompt->ShowPinLocked();
    return zimo::Fail(kFn, L"PIN Locked", P11_E_PIN_LOCKED);
  }
  const HRESULT hr = m_pPrompt->AskUserPin(nRetries, pPin);
  // An empty entry counts as no answer, since the verify methods refuse a length of 0. The buffer
  // is released so that nothing of a failed entry stays with the caller.
  if (hr != S_OK || pPin->empty()) {
    pPin->Release();
    return zimo::Fail(kFn, L"GetPIN", P11_E_PIN_DIALOG);
  }
  return S_OK;
}

// Makes sure the user PIN is verified, by the cheapest way that works: the token's own state, then
// the cached PIN, then the dialog if bMayAsk allows it. The first two need no user.
HRESULT TokenHandle::CheckUserPIN(bool bMayAsk) {
  static const wchar_t* const kFn = L"TokenHandle::CheckUserPIN";
  CSPTraceHelper trace(kFn);
  DWORD dwTries = 0;
  BYTE bChanged = 0;
  BYTE byState = 0;
  HRESULT hr = GetPINInfo(static_cast<BYTE>(USER_PIN_INDEX), &dwTries, &bChanged, &byState);
  if (hr != S_OK) return zimo::Fail(kFn, L"GetPINInfo", hr);
  // The token's answer overrides m_bUserVerified, which may be out of date either way.
  if (byState == P11_PIN_STATE_VERIFIED) {
    m_bUserVerified = true;
    return S_OK;
  }
  m_bUserVerified = false;
  // This token's cached PIN: a wrong answer drops it (it is stale: the PIN
  // changed elsewhere) so that it costs one try once, not one per
  // operation, and the user is asked instead.
  CPinCache& cache = CPinCache::Process();
  CSecureBuffer pin;
  if (cache.Acquire(m_strSerial, USER_PIN_INDEX, &pin) == S_OK) {
    hr = ZimoVerifyPIN(static_cast<BYTE>(USER_PIN_INDEX), pin.data(), static_cast<DWORD>(pin.size()));
    if (hr == S_OK) return S_OK;
    if (!IsWrongPinAnswer(hr)) return zimo::Fail(kFn, L"ZimoVerifyPIN (cached)", hr);
    cache.Clear(m_strSerial);
    // The failed cached attempt has cost a try, so the dialog must show the new count. With 5
    // tries before and an answer ending in 4 it shows 4; with 1 before and 0 now, GetUserPIN
    // reports the PIN as locked.
    dwTries = static_cast<DWORD>(hr & 0x0F);
    m_byRetries = static_cast<BYTE>(dwTries);
  }
  if (!bMayAsk) return zimo::Fail(kFn, L"Check a PIN to verify with, no dialog here", P11_E_NO_PIN_TO_VERIFY);
  hr = GetUserPIN(static_cast<int>(dwTries), &pin);
  if (hr != S_OK) return zimo::Fail(kFn, L"GetUserPIN", hr);
  hr = ZimoVerifyPIN(static_cast<BYTE>(USER_PIN_INDEX), pin.data(), static_cast<DWORD>(pin.size()));
  if (hr != S_OK) {
    if (IsWrongPinAnswer(hr)) m_byRetries = static_cast<BYTE>(hr & 0x0F);
    return zimo::Fail(kFn, L"ZimoVerifyPIN", hr);
  }
  return S_OK;
}

// Verifies a user or administrator PIN and keeps it in the cache on success. Only the user PIN
// touches m_bUserVerified and m_bUserPinFailed.
HRESULT TokenHandle::ZimoVerifyPIN(BYTE byPINType, const BYTE* pbyPIN, DWORD dwPINSize) {
  static const wchar_t* const kFn = L"TokenHandle::ZimoVerifyPIN";
  if (byPINType != USER_PIN_INDEX && byPINType != ADMIN_PIN_INDEX) {
    return zimo::Fail(kFn, L"byPINType != USER_PIN_INDEX && byPINType != ADMIN_PIN_INDEX", kInvalidArg);
  }
  if (pbyPIN == nullptr) return zimo::Fail(kFn, L"pbyPIN == NULL", kInvalidArg);
  if (dwPINSize == 0 || dwPINSize > 0xFF) return zimo::Fail(kFn, L"dwPINSize <= 0", kInvalidArg);
  if (m_pDevCtx == nullptr) return zimo::Fail(kFn, L"NULL == m_pDevCtx", P11_E_NO_DEVICE);
  const HRESULT hr = Fold(VerifyPIN(m_pDevCtx, byPINType, reinterpret_cast<const char*>(pbyPIN),
                                    static_cast<BYTE>(dwPINSize)));
  if (byPINType == USER_PIN_INDEX && (hr == S_OK || IsWrongPinAnswer(hr))) m_bUserPinFailed = hr != S_OK;
  if (hr != S_OK) return zimo::Fail(kFn, L"VerifyPIN", hr);
  if (byPINType == USER_PIN_INDEX) m_bUserVerified = true;
  const HRESULT hrStore = CPinCache::Process().Store(m_strSerial, byPINType, std::span<const BYTE>(pbyPIN, dwPINSize));
  // Unlike in VerifyWithCallback, a cache failure is returned. The token has accepted the PIN by
  // then and a user PIN is already marked verified, so a failing result here is not proof of a
  // wrong PIN.
  if (hrStore != S_OK) return zimo::Fail(kFn, L"CreateProtectData for PIN", hrStore);
  return S_OK;
}

HRESULT TokenHandle::ChangePin(BYTE byPinType, std::span<const BYTE> oldPin, std::span<const BYTE> newPin) {
  static const wchar_t* const kFn = L"TokenHandle::ChangePin";
  CSPTraceHelper trace(kFn);
  // The notices each PIN's change and lock send.
  struct SPinNotices {
    BYTE byPinType;
    BroadcastMessageCode changed;
    BroadcastMessageCode locked;
  };
  static constexpr SPinNotices kNotices[] = {
      {static_cast<BYTE>(USER_PIN_INDEX), BMC_USER_PIN_CHANGED, BMC_USER_PIN_LOCKED},
      {static_cast<BYTE>(ADMIN_PIN_INDEX), BMC_ADMIN_PIN_CHANGED, BMC_ADMIN_PIN_LOCKED},
  };
  // The table serves as the type check too: a PIN type without a row is refused before the device
  // is touched.
  const auto* const pNotices = std::ranges::find(kNotices, byPinType, &SPinNotices::byPinType);
  if (pNotices == std::end(kNotices)) return zimo::Fail(kFn, L"Check byPinType", kInvalidArg);
  if (oldPin.empty() || oldPin.size() > 0xFF || newPin.empty() || newPin.size() > 0xFF) {
    return zimo::Fail(kFn, L"Check PIN lengths", kInvalidArg);
  }
  if (m_pDevCtx == nullptr) return zimo::Fail(kFn, L"NULL == m_pDevCtx", P11_E_NO_DEVICE);
  CallbackContext context;
  context.DeviceHandle = m_pDevCtx;
  context.pToken = this;
  const HRESULT hr = Fold(ChangePinEx(m_pDevCtx, byPinType, reinterpret_cast<const char*>(oldPin.data()),
                                      static_cast<BYTE>(oldPin.size()), reinterpret_cast<const char*>(newPin.data()),
                                      static_cast<BYTE>(newPin.size()), &TokenHandle::P11OperationCallback, &context));
  // A wrong current user PIN costs a try as a wrong login does.
  if (byPinType == USER_PIN_INDEX && (hr == S_OK || IsWrongPinAnswer(hr))) m_bUserPinFailed = hr != S_OK;
  // The same notices the PIN-change library sends: the providers and the
  // manager of this session follow the token's PIN state by them.
  if (hr == S_OK) {
    NotifyCSPAndMgrWindows(pNotices->changed, CSP_NOTICE_TO_ALL, m_strSerial.c_str());
    // A PIN this module holds for the token is the new one from now on.
    if (CPinCache::Process().Has(m_strSerial, byPinType)) {
      // Replaced only if a PIN was held, so a change does not by itself put one into the cache. If
      // storing fails the old PIN is cleared, since offering it later would cost the user a try.
      const HRESULT hrStore = CPinCache::Process().Store(m_strSerial, byPinType, newPin);
      if (hrStore != S_OK) CPinCache::Process().Clear(m_strSerial);
    }
    zimo::Pass(kFn, L"ChangePinEx");
    return S_OK;
  }
  DWORD dwTries = 1;
  BYTE bChanged = 0;
  // A wrong current PIN may have used up the last try, so the counter is read afresh. The locked
  // notice goes out when it is 0, and also when it cannot be read; other failures send none.
  if (IsWrongPinAnswer(hr) && (GetPINInfo(byPinType, &dwTries, &bChanged, nullptr) != S_OK || dwTries == 0)) {
    NotifyCSPAndMgrWindows(pNotices->locked, CSP_NOTICE_TO_ALL, m_strSerial.c_str());
  }
  return zimo::Fail(kFn, L"ChangePinEx", hr);
}

// Works on this object alone: nothing is sent to the token, and the PIN in CPinCache stays, so
// CheckUserPIN can still verify with it.
void TokenHandle::ForgetUserLogin() {
  m_bUserVerified = false;
  DropAllKeys();
}

// Both maps are keyed by container number and key spec; matching the first part takes the keys of
// both specs.
void TokenHandle::DropKeys(WORD wObjectId) {
  std::erase_if(m_openKeys, [&](const auto& item) { return item.first.first == wObjectId; });
  std::erase_if(m_pubKeys, [&](const auto& item) { return item.first.first == wObjectId; });
}

void TokenHandle::DropAllKeys() {
  m_openKeys.clear();
  m_pubKeys.clear();
}

// Reads tries left, default state and, if wanted, the verify state of one PIN. The outputs are
// written only on success, and pbyStatus may be null.
HRESULT TokenHandle::GetPINInfo(BYTE byPINType, DWORD* pulLeftTimes, BYTE* pbChanged, BYTE* pbyStatus) {
  static const wchar_t* const kFn = L"TokenHandle::GetPINInfo";
  if (byPINType != USER_PIN_INDEX && byPINType != ADMIN_PIN_INDEX) {
    return zimo::Fail(kFn, L"byPINType != USER_PIN_INDEX && byPINType != ADMIN_PIN_INDEX", kInvalidArg);
  }
  if (pulLeftTimes == nullptr) return zimo::Fail(kFn, L"pulLeftTimes == NULL", kInvalidArg);
  if (pbChanged == nullptr) return zimo::Fail(kFn, L"pbChanged == NULL", kInvalidArg);
  if (m_pDevCtx == nullptr) return zimo::Fail(kFn, L"NULL == m_pDevCtx", P11_E_NO_DEVICE);
  BYTE byTries = 0, byState = 0, byDefault = 0;
  HRESULT hr = Fold(GetPINStatus(m_pDevCtx, byPINType, &byTries, &byState, &byDefault));
  if (hr != S_OK) {
    // A failed first query may be down to the session with the token, so a session key is set up
    // and the query made once more. The second failure is final.
    hr = Fold(SetSessionKey(m_pDevCtx));
    if (hr != S_OK) return zimo::Fail(kFn, L"SetSessionKey", hr);
    hr = Fold(GetPINStatus(m_pDevCtx, byPINType, &byTries, &byState, &byDefault));
    if (hr != S_OK) return zimo::Fail(kFn, L"GetPINStatus", hr);
  }
  *pulLeftTimes = byTries;
  *pbChanged = byDefault != 1 ? 1 : 0;
  // This is the raw state byte, which CheckUserPIN compares with P11_PIN_STATE_VERIFIED.
  // *pbChanged above is the reverse of the token's default mark: 1 there gives 0 here, anything
  // else gives 1.
  if (pbyStatus != nullptr) *pbyStatus = byState;
  return S_OK;
}

HRESULT TokenHandle::GenRandomData(BYTE* pbyBuffer, DWORD ulLength) {
  static const wchar_t* const kFn = L"TokenHandle::GenRandomData";
  // Nothing asked for is a success even with a null buffer or without a device.
  if (ulLength == 0) return S_OK;
  if (pbyBuffer == nullptr) return zimo::Fail(kFn, L"pbyBuffer == NULL", kInvalidArg);
  if (m_pDevCtx == nullptr) return zimo::Fail(kFn, L"NULL == m_pDevCtx", P11_E_NO_DEVICE);
  for (DWORD dwDone = 0; dwDone < ulLength;) {
    // The last piece is whatever is left: 300 bytes are fetched as 128, 128 and 44. If a piece
    // fails, the earlier ones are already in the caller's buffer.
    const DWORD n = std::min(kRandomPiece, ulLength - dwDone);
    const HRESULT hr = Fold(GenerateRandom(m_pDevCtx, ZI_RANDOM_TOKEN, static_cast<BYTE>(n), pbyBuffer + dwDone));
    if (hr != S_OK) return zimo::Fail(kFn, L"GenerateRandom", hr);
    dwDone += n;
  }
  return S_OK;
}

// ---------------------------------------------------------------- handles

HRESULT TokenHandle::ConstructObjectHandleID(CK_OBJECT_CLASS ulObjectType, DWORD ulObjectSpec, DWORD ulObjectID,
                                             CK_OBJECT_HANDLE* pulObjectHandleID) const {
  // Packs slot, class, key spec and number into 32 bits as 8, 4, 4 and 16. Slot 1, private key
  // (class 3), signature (spec 2) and number 5 give 0x01320005. Only the low 8 bits of the slot go
  // in, so slots 1 and 257 would look alike.
  static const wchar_t* const kFn = L"TokenHandle::ConstructObjectHandleID";
  if (pulObjectHandleID == nullptr) return zimo::Fail(kFn, L"pulObjectHandleID == NULL", kInvalidArg);
  if (ulObjectType > CKO_SECRET_KEY) return zimo::Fail(kFn, L"ulObjectType > CKO_SECRET_KEY", P11_E_OBJECT_HANDLE_INVALID);
  const bool bContainerObject = ulObjectType != CKO_SECRET_KEY && ulObjectType != CKO_DATA;
  if (bContainerObject && ulObjectSpec != P11_AT_SIGNATURE && ulObjectSpec != P11_AT_KEYEXCHANGE) {
    return zimo::Fail(kFn, L"Check ulObjectSpec", P11_E_OBJECT_HANDLE_INVALID);
  }
  if (ulObjectID == 0 || ulObjectID > 0xFFFF) return zimo::Fail(kFn, L"Check ulObjectID", P11_E_OBJECT_HANDLE_INVALID);
  // Data objects get their handles from DataObjectHandle, which gives them an identity and not a
  // plain number.
  if (ulObjectType == CKO_DATA) return zimo::Fail(kFn, L"Check not a data object", P11_E_OBJECT_HANDLE_INVALID);
  *pulObjectHandleID = static_cast<CK_OBJECT_HANDLE>(((m_ulSlotID & 0xFF) << 24) | ((ulObjectType & 0xF) << 20) |
                                                     ((ulObjectSpec & 0xF) << 16) | (ulObjectID & 0xFFFF));
  return S_OK;
}

HRESULT TokenHandle::GetObjectInfoFromObjectHandleID(CK_OBJECT_HANDLE ulObjectHandleID, CK_SLOT_ID* pulSlotID,
                                                     CK_OBJECT_CLASS* pulObjectType, DWORD* pulObjectSpec,
                                                     DWORD* pulObjectID) const {
  // Takes a handle apart again and checks its form; whether the object still exists is left to
  // IsObjectHandleIDValid. For a data object the number returned is not the one in the handle but
  // its record index plus one.
  static const wchar_t* const kFn = L"TokenHandle::GetObjectInfoFromObjectHandleID";
  if (ulObjectHandleID == 0) return zimo::Fail(kFn, L"ulObjectHandleID <= 0x00", P11_E_OBJECT_HANDLE_INVALID);
  if (pulSlotID == nullptr || pulObjectType == nullptr || pulObjectSpec == nullptr || pulObjectID == nullptr) {
    return zimo::Fail(kFn, L"Check out pointers", kInvalidArg);
  }
  const std::uint32_t u = static_cast<std::uint32_t>(ulObjectHandleID);
  const CK_OBJECT_CLASS ulClass = (u >> 20) & 0xF;
  DWORD dwSpec = (u >> 16) & 0xF;
  DWORD dwId = u & 0xFFFF;
  if (ulClass > CKO_SECRET_KEY) return zimo::Fail(kFn, L"ulObjectType > CKO_SECRET_KEY", P11_E_OBJECT_HANDLE_INVALID);
  if (ulClass != CKO_SECRET_KEY && ulClass != CKO_DATA && dwSpec != P11_AT_SIGNATURE && dwSpec != P11_AT_KEYEXCHANGE) {
    return zimo::Fail(kFn, L"Check ulObjectSpec", P11_E_OBJECT_HANDLE_INVALID);
  }
  // A data handle has no key spec: the bits under the class hold one identity, which is looked up
  // to find the record. The plus one keeps 0 free to mean no object, so record 0 comes out as 1.
  if (ulClass == CKO_DATA) {
    DWORD dwIndex = 0;
    if (!DataRecordOf(u & kDataIdentities, &dwIndex)) {
      return zimo::Fail(kFn, L"Check data object identity", P11_E_OBJECT_HANDLE_INVALID);
    }
    dwSpec = 0;
    dwId = dwIndex + 1;
  }
  if (dwId == 0) return zimo::Fail(kFn, L"ulObjectID <= 0", P11_E_OBJECT_HANDLE_INVALID);
  *pulSlotID = (u >> 24) & 0xFF;
  *pulObjectType = ulClass;
  *pulObjectSpec = dwSpec;
  *pulObjectID = dwId;
  return S_OK;
}

bool TokenHandle::IsObjectHandleIDValid(CK_OBJECT_HANDLE ulObjectHandleID, CK_OBJECT_CLASS* pulObjectType,
                                        DWORD* pulObjectSpec) {
  // Tells whether a handle names an object that is there now, by what this token object knows and
  // without asking the device. The outputs may be null and are written only for a valid handle.
  // The getters below count on this and use their lookups without a null test.
  CK_SLOT_ID ulSlot = 0;
  CK_OBJECT_CLASS ulClass = 0;
  DWORD dwSpec = 0;
  DWORD dwId = 0;
  if (GetObjectInfoFromObjectHandleID(ulObjectHandleID, &ulSlot, &ulClass, &dwSpec, &dwId) != S_OK) return false;
  // A handle is this slot's only: another slot's numbers would land on
  // this slot's objects.
  if (ulSlot != (m_ulSlotID & 0xFF)) return false;
  bool bValid = false;
  switch (ulClass) {
    case CKO_DATA: {
      // The record still holds the object this identity was handed out for.
      const SIssuedData& issued = m_issuedData[dwId - 1];
      // All three are needed: a freed record, an identity never given out, or another object
      // written into the same record each end the handle.
      bValid = m_objRec[dwId - 1].InUse() && issued.bIssued && IsSameDataObject(issued.record, m_objRec[dwId - 1]);
      break;
    }
    case CKO_SECRET_KEY: {
      const SymKeyEntry* const pKey = FindSymKey(dwId);
      bValid = pKey != nullptr && pKey->pstSymKey != nullptr && pKey->bValid != 0;
      break;
    }
    default: {
      ContainerEntry* const pEntry = FindPair(ulClass, static_cast<WORD>(dwId), dwSpec);
      // An entry can still be found while its object is gone, for example after CheckObjectAtAct
      // has cleared the flag, so finding it is not enough.
      const BYTE* const pEnabled = pEntry != nullptr ? pEntry->Enabled(ulClass, dwSpec) : nullptr;
      bValid = pEnabled != nullptr && *pEnabled != 0;
      break;
    }
  }
  if (bValid) {
    if (pulObjectType != nullptr) *pulObjectType = ulClass;
    if (pulObjectSpec != nullptr) *pulObjectSpec = dwSpec;
  }
  return bValid;
}

HRESULT TokenHandle::DataObjectHandle(DWORD dwIndex, CK_OBJECT_HANDLE* phObject) {
  // Gives the handle of a data record, the same one on each call as long as the record holds the
  // same object. The index counts from 0, unlike the number GetObjectInfoFromObjectHandleID
  // returns.
  static const wchar_t* const kFn = L"TokenHandle::DataObjectHandle";
  if (phObject == nullptr) return zimo::Fail(kFn, L"Check phObject", kInvalidArg);
  if (dwIndex >= MAX_DATA_RECORD_NUMBER || !m_objRec[dwIndex].InUse()) {
    return zimo::Fail(kFn, L"Check record in use", P11_E_OBJECT_HANDLE_INVALID);
  }
  SIssuedData& issued = m_issuedData[dwIndex];
  // A new identity is drawn when the record was never handed out or holds another object now. The
  // old identity is overwritten, so handles carrying it are no longer found by DataRecordOf.
  if (!issued.bIssued || !IsSameDataObject(issued.record, m_objRec[dwIndex])) {
    issued.dwIdentity = m_pNumbering->NextFree(&SObjectNumbering::NextDataObject, [&](DWORD dwHeld) {
      return std::ranges::any_of(m_issuedData, [&](const SIssuedData& d) { return d.bIssued && d.dwIdentity == dwHeld; });
    });
    issued.bIssued = true;
  }
  // The record as it reads now: a label changed here still names the object.
  issued.record = m_objRec[dwIndex];
  *phObject = static_cast<CK_OBJECT_HANDLE>(((m_ulSlotID & 0xFF) << 24) | (CKO_DATA << 20) | issued.dwIdentity);
  return S_OK;
}

// Finds the record an identity was given out for. It does not look at whether the record still
// holds that object; IsObjectHandleIDValid does that.
bool TokenHandle::DataRecordOf(DWORD dwIdentity, DWORD* pdwIndex) const {
  if (dwIdentity == 0) return false;
  for (DWORD i = 0; i < MAX_DATA_RECORD_NUMBER; ++i) {
    if (m_issuedData[i].bIssued && m_issuedData[i].dwIdentity == dwIdentity) {
      *pdwIndex = i;
      return true;
    }
  }
  return false;
}

// The pointer is into the vector and is good only until a key is added or the set is cleared.
SymKeyEntry* TokenHandle::FindSymKey(DWORD dwObjectId) {
  for (SymKeyEntry& entry : m_vtrSymKeyHandleSet) {
    if (entry.wObjectId == dwObjectId) return &entry;
  }
  return nullptr;
}

HRESULT TokenHandle::GetContainerEntry(CK_OBJECT_HANDLE hObject, ContainerEntry** ppEntry, CK_OBJECT_CLASS* pulClass,
                                       DWORD* pdwSpec) {
  // Resolves a handle to its container entry, for certificates and keys only. On S_OK *ppEntry is
  // not null, as the validity check found it by the same lookup. It points into m_vtrContainerSet,
  // so it must be fetched again after a listing.
  static const wchar_t* const kFn = L"TokenHandle::GetContainerEntry";
  if (ppEntry == nullptr) return zimo::Fail(kFn, L"Check ppEntry", kInvalidArg);
  CK_OBJECT_CLASS ulClass = 0;
  DWORD dwSpec = 0;
  if (!IsObjectHandleIDValid(hObject, &ulClass, &dwSpec)) return zimo::Fail(kFn, L"bRet != true", P11_E_OBJECT_HANDLE_INVALID);
  if (ulClass != CKO_CERTIFICATE && ulClass != CKO_PUBLIC_KEY && ulClass != CKO_PRIVATE_KEY) {
    return zimo::Fail(kFn, L"Check object is of a container", P11_E_OBJECT_HANDLE_INVALID);
  }
  *ppEntry = FindPair(ulClass, static_cast<WORD>(hObject & 0xFFFF), dwSpec);
  if (pulClass != nullptr) *pulClass = ulClass;
  if (pdwSpec != nullptr) *pdwSpec = dwSpec;
  return S_OK;
}

// Both outputs are optional. The record is copied, so it stays usable after the list is rebuilt,
// but it shows the container as last listed.
HRESULT TokenHandle::GetObjectInfo(CK_OBJECT_HANDLE hObject, DWORD* pdwKeySpec, ZI_CONTAINER* pContainer) {
  static const wchar_t* const kFn = L"TokenHandle::GetObjectInfo";
  ContainerEntry* pEntry = nullptr;
  DWORD dwSpec = 0;
  const HRESULT hr = GetContainerEntry(hObject, &pEntry, nullptr, &dwSpec);
  if (hr != S_OK) return zimo::Fail(kFn, L"GetContainerEntry", hr);
  if (pdwKeySpec != nullptr) *pdwKeySpec = dwSpec;
  if (pContainer != nullptr) *pContainer = pEntry->stContainer;
  return S_OK;
}

HRESULT TokenHandle::GetContainerType(CK_OBJECT_HANDLE hObject, DWORD* pdwKind) {
  static const wchar_t* const kFn = L"TokenHandle::GetContainerType";
  ContainerEntry* pEntry = nullptr;
  HRESULT hr = GetContainerEntry(hObject, &pEntry, nullptr, nullptr);
  if (hr != S_OK) return zimo::Fail(kFn, L"GetContainerEntry", hr);
  hr = GetContainerSingleOrDouble(&pEntry->stContainer, pdwKind);
  if (hr != S_OK) return zimo::Fail(kFn, L"GetContainerSingleOrDouble", hr);
  return S_OK;
}

HRESULT TokenHandle::GetKeyObjectType(CK_OBJECT_HANDLE hObject, DWORD* pdwAlgorithm) {
  static const wchar_t* const kFn = L"TokenHandle::GetKeyObjectType";
  if (pdwAlgorithm == nullptr) return zimo::Fail(kFn, L"Check pdwAlgorithm", kInvalidArg);
  CK_OBJECT_CLASS ulClass = 0;
  DWORD dwSpec = 0;
  if (!IsObjectHandleIDValid(hObject, &ulClass, &dwSpec)) return zimo::Fail(kFn, L"bRet != true", P11_E_OBJECT_HANDLE_INVALID);
  // A secret key's algorithm comes from the key object; a pair's comes from the container record,
  // one byte for each key spec. Certificates are refused, so callers need a key handle.
  if (ulClass == CKO_SECRET_KEY) {
    *pdwAlgorithm = FindSymKey(hObject & 0xFFFF)->pstSymKey->Algorithm();
    return S_OK;
  }
  if (ulClass != CKO_PUBLIC_KEY && ulClass != CKO_PRIVATE_KEY) {
    return zimo::Fail(kFn, L"Check ulObjectType is not key", P11_E_OBJECT_HANDLE_INVALID);
  }
  const ContainerEntry* const pEntry = FindPair(ulClass, static_cast<WORD>(hObject & 0xFFFF), dwSpec);
  const ZI_CONTAINER_HEADER& header = pEntry->stContainer.ContainerHeader;
  *pdwAlgorithm = dwSpec == P11_AT_SIGNATURE ? header.SignKeyAlg : header.ExchKeyAlg;
  return S_OK;
}

// The key is lent: the entry in m_vtrSymKeyHandleSet still owns it, and the pointer ends when the
// token is initialised again or destroyed.
HRESULT TokenHandle::GetSymKeyHandle(CK_OBJECT_HANDLE hObject, SymKeyHandle** ppKey) {
  static const wchar_t* const kFn = L"TokenHandle::GetSymKeyHandle";
  if (ppKey == nullptr) return zimo::Fail(kFn, L"Check ppKey", kInvalidArg);
  CK_OBJECT_CLASS ulClass = 0;
  if (!IsObjectHandleIDValid(hObject, &ulClass, nullptr)) return zimo::Fail(kFn, L"bRet != true", P11_E_OBJECT_HANDLE_INVALID);
  if (ulClass != CKO_SECRET_KEY) return zimo::Fail(kFn, L"ulObjectType != CKO_SECRET_KEY", P11_E_OBJECT_HANDLE_INVALID);
  *ppKey = FindSymKey(hObject & 0xFFFF)->pstSymKey.get();
  return S_OK;
}

// Takes over the key and returns a handle for it. If a check fails the key is destroyed with the
// parameter, so the caller has nothing left to free.
HRESULT TokenHandle::AddSymKey(std::unique_ptr<SymKeyHandle> pKey, CK_OBJECT_HANDLE* phObject) {
  static const wchar_t* const kFn = L"TokenHandle::AddSymKey";
  if (!pKey || phObject == nullptr) return zimo::Fail(kFn, L"Check arguments", kInvalidArg);
  // With fewer than 65535 keys held, at least one nonzero 16-bit number is free, so the search
  // below can find one.
  if (m_vtrSymKeyHandleSet.size() >= 0xFFFF) return zimo::Fail(kFn, L"Secret key object ids used up", kOutOfMemory);
  // The slot's numbering, not a place in this object's list: a key of a
  // later arrival never gets a number an earlier one handed out.
  const WORD wId =
      m_pNumbering->NextFree(&SObjectNumbering::NextSecretKey, [&](WORD wHeld) { return FindSymKey(wHeld) != nullptr; });
  SymKeyEntry entry;
  entry.pstSymKey = std::move(pKey);
  entry.bValid = 1;
  entry.wObjectId = wId;
  m_vtrSymKeyHandleSet.push_back(std::move(entry));
  // The key spec is only a filler for the handle's bits; it is not checked for secret keys when
  // the handle is taken apart. Slot 1 and number 3 give 0x01420003.
  return ConstructObjectHandleID(CKO_SECRET_KEY, P11_AT_SIGNATURE, wId, phObject);
}

// ---------------------------------------------------------------- exports

HRESULT TokenHandle::ExportPubKey(CK_OBJECT_HANDLE hObject, P11PublicKey* pKey) {
  // Gives the public key for any handle of a container, read from the token once and then kept in
  // m_pubKeys. RSA fills modulus and exponent; SM2 fills x and y.
  static const wchar_t* const kFn = L"TokenHandle::ExportPubKey";
  if (pKey == nullptr) return zimo::Fail(kFn, L"Check pKey", kInvalidArg);
  ContainerEntry* pEntry = nullptr;
  DWORD dwSpec = 0;
  HRESULT hr = GetContainerEntry(hObject, &pEntry, nullptr, &dwSpec);
  if (hr != S_OK) return zimo::Fail(kFn, L"GetContainerEntry", hr);
  // Key and name are copied out of the entry, so the rest of the method does not depend on the
  // list staying put.
  const auto key = std::make_pair(pEntry->wObjectId, dwSpec);
  const std::string strName = pEntry->Name();
  // The key handed out is the pair's the handle names, kept or read now:
  // checked before, and again after a read from the token.
  hr = CheckObjectAtAct(strName, dwSpec);
  if (hr != S_OK) return zimo::Fail(kFn, L"CheckObjectAtAct", hr);
  // A kept key is used only after the check above, which drops it from the map when the pair is
  // found to be another.
  if (const auto it = m_pubKeys.find(key); it != m_pubKeys.end()) {
    *pKey = it->second;
    return S_OK;
  }
  ZI_RSA_PUBLIC_KEY raw{};
  BYTE byAlg = 0;
  unsigned nSize = sizeof(raw);
  hr = Fold(ExportPublicKey(m_pDevCtx, strName.c_str(), static_cast<BYTE>(dwSpec), &byAlg,
                            reinterpret_cast<BYTE*>(&raw), &nSize));
  if (hr != S_OK) return zimo::Fail(kFn, L"ExportPublicKey", hr);
  // Another program may have replaced the pair between the first check and the read. Without this
  // second check the new pair's key would go out, and be kept, under the old handle.
  hr = CheckObjectAtAct(strName, dwSpec);
  if (hr != S_OK) return zimo::Fail(kFn, L"CheckObjectAtAct (after)", hr);
  *pKey = P11PublicKey{};
  if (byAlg == ZI_ALG_SM2) {
    // For SM2 the same buffer holds two 32-byte coordinates one after the other, x in bytes 0 to
    // 31 and y in 32 to 63, so fewer than 64 bytes cannot be a key.
    if (nSize < 64) return zimo::Fail(kFn, L"Check SM2 key size", P11_E_FAIL);
    const BYTE* const p = reinterpret_cast<const BYTE*>(&raw);
    pKey->x.assign(p, p + 32);
    pKey->y.assign(p + 32, p + 64);
    m_pubKeys[key] = *pKey;
    return S_OK;
  }
  // The lengths come from the device and are used as offsets into fixed arrays just below, so they
  // are held to the array sizes first. A length of zero would give a key that cannot be used.
  if (raw.ModulusLen == 0 || raw.ModulusLen > sizeof(raw.Modulus) || raw.PublicExponentLen == 0 ||
      raw.PublicExponentLen > sizeof(raw.PublicExponent)) {
    return zimo::Fail(kFn, L"Check RSA key lengths", P11_E_FAIL);
  }
  pKey->modulus.assign(raw.Modulus, raw.Modulus + raw.ModulusLen);
  pKey->exponent.assign(raw.PublicExponent, raw.PublicExponent + raw.PublicExponentLen);
  m_pubKeys[key] = *pKey;
  return S_OK;
}

HRESULT TokenHandle::ExportCertificate(CK_OBJECT_HANDLE hObject, std::vector<BYTE>* pCert) {
  // Gives the certificate's bytes from the cache or from the token. The caller has to run
  // CheckHandleAtAct or CheckObjectAtAct first, because a cached certificate is returned below
  // without a check. The read goes into a local vector, so *pCert is unchanged on failure.
  static const wchar_t* const kFn = L"TokenHandle::ExportCertificate";
  if (pCert == nullptr) return zimo::Fail(kFn, L"Check pCert", kInvalidArg);
  ContainerEntry* pEntry = nullptr;
  CK_OBJECT_CLASS ulClass = 0;
  DWORD dwSpec = 0;
  HRESULT hr = GetContainerEntry(hObject, &pEntry, &ulClass, &dwSpec);
  if (hr != S_OK) return zimo::Fail(kFn, L"GetContainerEntry", hr);
  if (ulClass != CKO_CERTIFICATE) return zimo::Fail(kFn, L"Check object is a certificate", P11_E_OBJECT_HANDLE_INVALID);
  const auto key = std::make_pair(pEntry->wObjectId, dwSpec);
  if (const auto it = m_certCache.find(key); it != m_certCache.end()) {
    *pCert = it->second;
    return S_OK;
  }
  std::vector<BYTE> cert;
  const std::string strName = pEntry->Name();
  hr = CertPrint(strName, dwSpec, &cert);
  if (hr != S_OK) return zimo::Fail(kFn, L"CertPrint", hr);
  // Checked again after the read (the caller checked before it): the
  // certificate's stamp is written before any of it is, so a certificate
  // written meanwhile shows here, and nothing of it is handed out.
  if (m_pChanges) {
    hr = CheckObjectAtAct(strName, dwSpec, CKO_CERTIFICATE);
    if (hr != S_OK) return zimo::Fail(kFn, L"CheckObjectAtAct (after)", hr);
  } else if (const auto it = m_containerIds.find(strName);
             it == m_containerIds.end() || it->second.rgCertPrint[dwSpec - 1] != cert) {
    // Without a count the bytes just read are compared with the print kept when the container was
    // listed. A difference, or an identity that is gone, means the handle no longer names this
    // certificate.
    return zimo::Fail(kFn, L"Check the certificate read is the one named", P11_E_OBJECT_HANDLE_INVALID);
  }
  // Kept only after the check has passed, so the cache does not take in a certificate that was
  // replaced during the read.
  m_certCache[key] = cert;
  *pCert = std::move(cert);
  return S_OK;
}

// Only the cached values go; the prints in m_containerIds stay, so the next read is still compared
// with what the handle was given for.
void TokenHandle::ClearCertificateCache() { m_certCache.clear(); }

}  // namespace zimo::p11
