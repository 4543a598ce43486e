// Where a program acts on a key pair or certificate of a container that it
// named earlier: the token's mutex held (HoldDevice / ReleaseDevice) while
// the object lives, and the check that the object is still the one the
// caller named. Every program makes, deletes and writes containers, key
// pairs and certificates under that mutex and writes their stamps in the
// token's shared change count (CTokenChanges) before the token makes them,
// so what the check reads under the hold still holds when a command sent
// under the same hold reaches the token. A check made without the hold
// (EHold::None) and made again once the commands are answered sees any
// change a command met, for the same reason.
//
// The rule, the same for every door (the PKCS#11 module, the CryptoAPI
// provider):
// - With a usable count, an object is the one named while its container's
//   stamp, its key pair's stamp and (for a certificate) its certificate's
//   stamp are what the caller knew: memory reads, no token command, and
//   none at all while the count stands where the caller last saw it.
// - Without one (none opened, another owner's, another layout), the token
//   is asked: the key pair's public key is read and compared with the one
//   the caller knew (one command), and a certificate's bytes with the ones
//   it knew. A container is then told by the pairs the caller knows of it.
//
// What the caller knew, and what it answers for a refusal, stay the
// caller's. Made and ended on one thread; the caller keeps the device (and
// the count) open while the object lives, or names how to reach the device
// at the end (FReach) when it may be closed meanwhile: closing a device
// gives its holds back.
#pragma once

#include <zimo/CTokenChanges.h>
#include <zimo/ZiDefs.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

class IDeviceOperator;

// What a caller knew of a container and of one of its key pairs (and the
// certificate beside it) when it named them. Key spec 1: exchange, 2:
// signature; index key spec - 1.
struct SActKnown {
  // The change count when the caller last read the token; 0: none. While
  // the count stands, nothing changed and no stamp is read.
  std::uint64_t llSeenCount = 0;
  std::uint64_t llContainer = 0;
  std::uint64_t llPair = 0;
  std::uint64_t llCert = 0;
  // The container held a pair of that spec: a pair made beside a lone
  // certificate leaves the certificate what it was.
  bool bHadPair = true;
  // Without a count: the public keys (ReadKeyPrint) of the container's
  // pairs, and the pair's that the object belongs to, and the
  // certificate's bytes, as the caller knew them; empty: none known.
  std::array<std::span<const BYTE>, 2> rgContainerPrint{};
  std::span<const BYTE> pairPrint;
  std::span<const BYTE> certPrint;
  // Without a count: the token's container list is read first, so that a
  // container gone from the token is not looked up in the list read
  // before (a list that cannot be read fails the check).
  bool bReadListFirst = false;
};

// What the check is asked about.
enum class EActObject {
  Container,    // the container alone (and the pair's identity now, read)
  KeyPair,      // the key pair of the key type asked (exchange or signature)
  Certificate,  // the certificate beside that key pair, and the pair as above
};

// The answer of a check.
struct SActVerdict {
  // The container is the one named. Without a count: the pairs the caller
  // knows of it are still there (ContainerFromPrints).
  bool bContainerSame = true;
  bool bPairSame = true;
  bool bCertSame = true;
  // The pair's identity as read now: its stamp with a count, else its
  // public key (empty: none). Read only while the container is the same.
  std::uint64_t llPairNow = 0;
  std::vector<BYTE> pairNow;
  // Without a count, a certificate's bytes as read (its value).
  std::vector<BYTE> certNow;

  bool Same() const { return bContainerSame && bPairSame && bCertSame; }
};

class CTokenActHold {
 public:
  enum class EHold { ForCommands, None };
  // The device to give the hold back to at the end; null when it was
  // closed meanwhile.
  using FReach = IDeviceOperator* (*)(std::uintptr_t uTag);

  // pChanges: the token's shared count, null when none is usable. A null
  // device holds nothing and fails (ZI_ERR_INVALID_PARAMETER).
  CTokenActHold(IDeviceOperator* pDevice, const CTokenChanges* pChanges, EHold eHold = EHold::ForCommands,
                FReach pfnReach = nullptr, std::uintptr_t uReachTag = 0);
  ~CTokenActHold();
  CTokenActHold(const CTokenActHold&) = delete;
  CTokenActHold& operator=(const CTokenActHold&) = delete;

  // 0 while held (EHold::None: while there is a device); else why the
  // mutex was not had, and nothing is held.
  HRESULT Result() const { return m_hResult; }
  bool Counts() const { return m_pChanges != nullptr; }

  // The act check of dwKeySpec's object in the container (see the top).
  SActVerdict Check(const char* pszContainer, DWORD dwKeySpec, const SActKnown& known, EActObject eObject) const;

  // The pair's public key as the token hands it out: its algorithm byte,
  // then the key's bytes (one token command); empty when the token holds
  // no such pair.
  static HRESULT ReadKeyPrint(IDeviceOperator* pDevice, const char* pszContainer, DWORD dwKeySpec,
                              std::vector<BYTE>* pPrint);
  // The certificate's bytes as the token holds them.
  static HRESULT ReadCertPrint(IDeviceOperator* pDevice, const char* pszContainer, DWORD dwKeySpec,
                               std::vector<BYTE>* pCert);

 private:
  IDeviceOperator* m_pDevice;
  const CTokenChanges* m_pChanges;
  FReach m_pfnReach;
  std::uintptr_t m_uReachTag;
  bool m_bHeld = false;
  HRESULT m_hResult;
};
