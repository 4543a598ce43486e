// The one hold and act check of every door (CTokenActHold.h).
#include <zimo/CTokenActHold.h>
#include <zimo/ZiMiddleware.h>
#include <zimo/ZiTrace.h>

#include <algorithm>

// Holds a device while a caller acts on a container, key pair or certificate, and tells whether
// that object is still the one the caller knew. The constructor takes the hold if asked, Check
// compares, and the destructor gives the hold back, so the act belongs within the object's
// lifetime. Check compares change stamps when it has a change counter; without one it reads public
// keys and certificates from the token and compares their bytes. It only reports a verdict, and
// acting on it is left to the caller.
ZI_TRACE_SOURCE("TokenActHold.cpp");

namespace {

// A stamp that moved since the caller knew the object makes it another
// object, unless there was none of it then: a pair made where the
// container held none of its spec is new beside the others.
bool MadeAgain(std::uint64_t llKnown, std::uint64_t llNow, bool bHad) {
  // Known 3 and now 5 is another object. Known 0 and now 5 is another only if bHad is set;
  // otherwise it is a first pair.
  return llNow != llKnown && (llKnown != 0 || bHad);
}

bool IsKeySpec(DWORD dwKeySpec) { return dwKeySpec == 1 || dwKeySpec == 2; }

// A print read now that is the one known: a pair the token no longer holds
// (or cannot show) is never the one named.
bool SamePrint(std::span<const BYTE> now, std::span<const BYTE> known) {
  // Two empty ranges would compare equal, so the emptiness test is what keeps a failed read from
  // matching an unknown print.
  return !now.empty() && std::ranges::equal(now, known);
}

}  // namespace

// Failure is only recorded in m_hResult, which Check does not consult, so it has to be looked at
// before the act.
CTokenActHold::CTokenActHold(IDeviceOperator* pDevice, const CTokenChanges* pChanges, EHold eHold, FReach pfnReach,
                             std::uintptr_t uReachTag)
    : m_pDevice(pDevice), m_pChanges(pChanges), m_pfnReach(pfnReach), m_uReachTag(uReachTag), m_hResult(ZI_ERR_OK) {
  static const wchar_t* const kFn = L"CTokenActHold::CTokenActHold";
  if (pDevice == nullptr) {
    ZI_TRACE_FAIL(kFn, L"CHECK pDevice", L"NULL == pDevice", ZI_ERR_INVALID_PARAMETER);
    m_hResult = ZI_ERR_INVALID_PARAMETER;
    return;
  }
  if (eHold == EHold::None) return;
  m_hResult = ZiFoldResult(HoldDevice(pDevice));
  if (m_hResult != ZI_ERR_OK) {
    ZI_TRACE_FAIL(kFn, L"HoldDevice", ZI_REASON_STEP_FAILED, m_hResult);
    return;
  }
  // Set only after HoldDevice succeeded, so the destructor never releases a hold that this object
  // did not take.
  m_bHeld = true;
}

CTokenActHold::~CTokenActHold() {
  if (!m_bHeld) return;
  // When a reach function was given, its answer at this moment replaces the stored pointer, and
  // null means there is nothing to release.
  IDeviceOperator* const pDevice = m_pfnReach != nullptr ? m_pfnReach(m_uReachTag) : m_pDevice;
  if (pDevice != nullptr) ReleaseDevice(pDevice);
}

SActVerdict CTokenActHold::Check(const char* pszContainer, DWORD dwKeySpec, const SActKnown& known,
                                 EActObject eObject) const {
  static const wchar_t* const kFn = L"CTokenActHold::Check";
  SActVerdict verdict;
  if (m_pDevice == nullptr || pszContainer == nullptr || pszContainer[0] == '\0') return verdict;
  const bool bSpec = IsKeySpec(dwKeySpec);
  // A container can be named without a key spec, but a pair or certificate cannot. Past this point
  // bSpec also guards the use of dwKeySpec - 1 as an index.
  if (eObject != EActObject::Container && !bSpec) {
    ZI_TRACE_FAIL(kFn, L"CHECK dwKeySpec", L"not 1 or 2", ZI_ERR_INVALID_PARAMETER);
    verdict.bPairSame = false;
    return verdict;
  }
  const bool bCert = eObject == EActObject::Certificate;
  if (m_pChanges != nullptr) {
    // Nothing changed on the token since the caller read it: one memory
    // read.
    if (known.llSeenCount != 0 && m_pChanges->Count() == known.llSeenCount) {
      verdict.llPairNow = known.llPair;
      return verdict;
    }
    verdict.bContainerSame = m_pChanges->ContainerStamp(pszContainer) == known.llContainer;
    if (!verdict.bContainerSame) {
      ZiTraceNote(kFn, L"The container was made again since the caller named it");
      // For an act on the container itself the pair is not held against it; the container flag
      // alone carries the news.
      verdict.bPairSame = eObject == EActObject::Container;
      return verdict;
    }
    if (!bSpec) return verdict;
    verdict.llPairNow = m_pChanges->KeyPairStamp(pszContainer, dwKeySpec);
    // Stricter than the certificate case below: a pair stamp going from 0 to 5 fails here, while a
    // certificate act accepts it if the caller had no pair.
    if (eObject == EActObject::KeyPair) verdict.bPairSame = verdict.llPairNow == known.llPair;
    if (bCert) {
      verdict.bPairSame = !MadeAgain(known.llPair, verdict.llPairNow, known.bHadPair);
      verdict.bCertSame = m_pChanges->CertificateStamp(pszContainer, dwKeySpec) == known.llCert;
    }
    if (!verdict.Same()) ZiTraceNote(kFn, L"A stamp moved since the caller named the object");
    return verdict;
  }
  // No count to tell: the token is asked.
  bool bListed = true;
  if (known.bReadListFirst) {
    unsigned nSize = 0;
    bListed = ZiFoldResult(EnumContainer(m_pDevice, nullptr, &nSize)) == ZI_ERR_OK;
  }
  // The read's result is not looked at: a failure leaves pairNow empty, which SamePrint never
  // matches.
  if (bSpec && bListed && (eObject == EActObject::Container || eObject == EActObject::KeyPair || known.bHadPair)) {
    ReadKeyPrint(m_pDevice, pszContainer, dwKeySpec, &verdict.pairNow);
  }
  // The container is told by the first pair the caller knows of it: the
  // object's own, else the other.
  const DWORD dwOther = dwKeySpec == 2 ? 1 : 2;
  // With spec 2 the order is 2, then 1; without a valid spec it is 1, then 2. The first print the
  // caller knows decides alone, and if neither is known the container flag stays as it was.
  for (const DWORD dwTold : {bSpec ? dwKeySpec : DWORD{1}, bSpec ? dwOther : DWORD{2}}) {
    const std::span<const BYTE> told = known.rgContainerPrint[dwTold - 1];
    if (told.empty()) continue;
    std::vector<BYTE> other;
    // The object's own pair was read above, so only the other one costs another exchange with the
    // token.
    if (dwTold != dwKeySpec) ReadKeyPrint(m_pDevice, pszContainer, dwTold, &other);
    verdict.bContainerSame = bListed && SamePrint(dwTold == dwKeySpec ? verdict.pairNow : other, told);
    break;
  }
  if (!verdict.bContainerSame) {
    ZiTraceNote(kFn, L"A key pair the caller knew of the container is another or gone");
    verdict.bPairSame = eObject == EActObject::Container;
    return verdict;
  }
  if (eObject == EActObject::KeyPair || (bCert && known.bHadPair)) {
    verdict.bPairSame = bListed && SamePrint(verdict.pairNow, known.pairPrint);
  } else if (bCert) {
    // No earlier pair to compare with, so only a failed container listing counts against it.
    verdict.bPairSame = bListed;
  }
  if (bCert && verdict.bPairSame) {
    verdict.bCertSame = ReadCertPrint(m_pDevice, pszContainer, dwKeySpec, &verdict.certNow) == ZI_ERR_OK &&
                        SamePrint(verdict.certNow, known.certPrint);
  }
  if (!verdict.Same()) ZiTraceNote(kFn, L"The token holds another object than the caller named");
  return verdict;
}

HRESULT CTokenActHold::ReadKeyPrint(IDeviceOperator* pDevice, const char* pszContainer, DWORD dwKeySpec,
                                    std::vector<BYTE>* pPrint) {
  static const wchar_t* const kFn = L"CTokenActHold::ReadKeyPrint";
  ZI_CHECK_PTR(kFn, pPrint);
  // Cleared before the remaining checks, so every later failure leaves an empty print rather than
  // an old one.
  pPrint->clear();
  ZI_CHECK_PTR(kFn, pDevice);
  ZI_CHECK_PTR(kFn, pszContainer);
  BYTE rgbKey[1024] = {};
  BYTE byAlg = 0;
  unsigned nSize = sizeof(rgbKey);
  ZI_STEP(kFn, L"ExportPublicKey",
          ExportPublicKey(pDevice, pszContainer, static_cast<BYTE>(dwKeySpec), &byAlg, rgbKey, &nSize));
  // No pair of that spec: no print.
  if (byAlg == 0) return ZI_ERR_OK;
  // The algorithm byte leads the print, so equal key bytes under different algorithms do not
  // match.
  pPrint->push_back(byAlg);
  // nSize went in as the capacity and comes back as the callee's length; a reported 1100 is cut to
  // the 1024 bytes that exist.
  pPrint->insert(pPrint->end(), rgbKey, rgbKey + std::min<unsigned>(nSize, sizeof(rgbKey)));
  return ZI_ERR_OK;
}

HRESULT CTokenActHold::ReadCertPrint(IDeviceOperator* pDevice, const char* pszContainer, DWORD dwKeySpec,
                                     std::vector<BYTE>* pCert) {
  static const wchar_t* const kFn = L"CTokenActHold::ReadCertPrint";
  ZI_CHECK_PTR(kFn, pCert);
  pCert->clear();
  ZI_CHECK_PTR(kFn, pDevice);
  ZI_CHECK_PTR(kFn, pszContainer);
  pCert->assign(FILE_SIZE_CERT, 0);
  unsigned nLen = static_cast<unsigned>(pCert->size());
  const HRESULT hResult =
      ZiFoldResult(ExportCert(pDevice, pszContainer, static_cast<BYTE>(dwKeySpec), pCert->data(), &nLen));
  if (hResult != ZI_ERR_OK) {
    // Without this a failed export would leave 2560 filler bytes that look like a print.
    pCert->clear();
    ZI_FAIL(kFn, L"ExportCert", ZI_REASON_STEP_FAILED, hResult);
  }
  // Trims the buffer to the reported length: 900 leaves 900 bytes, while 3000 leaves the full
  // 2560.
  pCert->resize(std::min<std::size_t>(nLen, pCert->size()));
  return ZI_ERR_OK;
}
