// The object behind one acquired CryptoAPI context: its address is the
// HCRYPTPROV. It names one key container on one token (or none, for an
// ephemeral context) and carries the flags the context was acquired with.
// The registry g_ContainerRegistry owns every live container.
//
// The context belongs to the container it was opened on: its name and the
// count at which it was made (CDeviceHandle::ContainerStamp). Once that
// container is deleted, by any process, the context, its keys and its
// hashes answer as for a deleted container, whatever was made under the
// name since (CContainerOperation, ProviderInternal.h); a new acquisition
// reaches the new one. Where the token's change count is not open, no
// count tells the container: the public keys of its key pairs do (read at
// the acquisition, and wherever this process makes a pair in it), so that
// a pair another process made in place of one of them there counts as the
// container made again.
//
// Every function runs under the device lock, which the provider's entry
// points hold for each whole call. Windows only.
#pragma once

#include <windows.h>
#include <wincrypt.h>
#include <zimo/CSPRegistry.h>
#include <zimo/ZiSecureBuffer.h>
#include <zimo/csp/KeyPairIdentity.h>
#include <zimo/csp/ProviderTypes.h>

#include <cstdint>
#include <string>
#include <vector>

class CDeviceHandle;
class CKeyHandle;
class CHashHandle;
class CAsymKeyObject;

// Capacity of a container name, with its NUL.
constexpr DWORD CSP_CONTAINER_NAME_CAPACITY = 128;
// The longest option list (container name, options, final empty string)
// that CPAcquireContext reads with flag CSP_ACQUIRE_OPTIONS.
constexpr DWORD CSP_ACQUIRE_OPTION_LIST_MAX = 1024;
// dwFlags bit: the container name is a multi-string followed by options.
constexpr DWORD CSP_ACQUIRE_OPTIONS = 0x10000;
// Vendor provider parameters.
constexpr DWORD CSP_PP_DEVICE_SN = 80;
constexpr DWORD CSP_PP_CLEAN_PIN = 81;
constexpr DWORD CSP_PP_DEFAULT_DEVICE_PIN = 82;
constexpr DWORD CSP_PP_USER_PIN_DEFAULT = 83;
constexpr DWORD CSP_PP_USER_PIN_LOCKED = 84;
// Maximum PIN handed in through PP_KEYEXCHANGE_PIN / PP_SIGNATURE_PIN, in
// bytes without the NUL.
constexpr DWORD CSP_HANDED_IN_PIN_MAX = 31;
// ERROR_INVALID_WINDOW_HANDLE and the PIN-length failure in HRESULT form.
constexpr HRESULT CSP_E_INVALID_WINDOW = static_cast<HRESULT>(0x80070578u);
constexpr HRESULT CSP_E_BAD_PIN_LENGTH = static_cast<HRESULT>(0x80070566u);
constexpr HRESULT CSP_E_MORE_DATA = static_cast<HRESULT>(0x800700EAu);
constexpr HRESULT CSP_E_NO_MORE_ITEMS = static_cast<HRESULT>(0x80070103u);
constexpr HRESULT CSP_E_SETPARAM_NOT_SUPPORTED = static_cast<HRESULT>(0x80070032u);

class CKeyContainer {
 public:
  // llMadeAt: the count at which the container of that name was made, as
  // the token's list read it (0: not known).
  CKeyContainer(CDeviceHandle* pDevice, LPCSTR pszName, std::uint64_t llMadeAt, BOOL bMachineKeySet, BOOL bSilent);
  virtual ~CKeyContainer();
  CKeyContainer(const CKeyContainer&) = delete;
  CKeyContainer& operator=(const CKeyContainer&) = delete;

  // ---- the ways a context comes to be (static; *ppContainer only on success)
  static HRESULT CreateNewContainer(LPCSTR pszName, DWORD dwFlags, LPCSTR pszSerialOption, CKeyContainer** ppContainer);
  static HRESULT CreateEphemeralContainer(DWORD dwFlags, CKeyContainer** ppContainer);
  static HRESULT CreateRegisteredContainer(LPCSTR pszName, DWORD dwFlags, CKeyContainer** ppContainer);
  static HRESULT DeleteContainer(LPCSTR pszName, DWORD dwFlags);
  // Traces the fields of the platform's table that its version guarantees.
  static void WalkVirtualTable(const VTableProvStruc* pVTable);

  // Equal to the container name, ASCII case ignored; a null name is equal
  // to nothing.
  BOOL IsEqual(LPCSTR pszName) const;
  // The container's token while it is still in the device list, else null.
  CDeviceHandle* GetDeviceHandle() const;

  // ---- provider parameters, random numbers
  HRESULT GetProvParam(DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags);
  HRESULT SetProvParam(DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
  HRESULT GenerateRandom(BYTE* pbBuffer, DWORD dwLen);
  HRESULT CreateHash(ALG_ID algId, CHashHandle** ppHash);

  // ---- key handles (*ppKey only on success)
  HRESULT GenerateKey(ALG_ID algId, DWORD dwFlags, CKeyHandle** ppKey);
  HRESULT GenerateKeyPair(ALG_ID algId, DWORD dwFlags, CKeyHandle** ppKey);
  // A session key of random bytes, held like an imported one.
  HRESULT GenerateSymmetricKey(ALG_ID algId, CKeyHandle** ppKey);
  HRESULT GetUserKey(DWORD dwKeySpec, CKeyHandle** ppKey);
  // pPubKey (may be null) unwraps a SIMPLEBLOB. Of dwFlags only CRYPT_OAEP
  // is read: a SIMPLEBLOB wrapped with RSA is then unpadded as OAEP, one
  // wrapped with SM2 is refused with NTE_BAD_FLAGS; other blobs ignore it.
  HRESULT ImportKey(const BYTE* pbData, DWORD dwDataLen, CKeyHandle* pPubKey, DWORD dwFlags, CKeyHandle** ppKey);
  // Another party's RSA public key from a PUBLICKEYBLOB, for verifications.
  HRESULT ImportPublicKey(const BYTE* pbData, DWORD dwDataLen, CKeyHandle** ppKey);
  HRESULT ImportPrivateKey(const BYTE* pbData, DWORD dwDataLen, ALG_ID* pAlgId, DWORD* pdwKeyBits,
                           CAsymKeyObject** ppKeyObject);
  HRESULT ImportSessionKey(const BYTE* pbData, DWORD dwDataLen, CKeyHandle* pPubKey, bool bOaep, ALG_ID* pAlgId,
                           CSecureBuffer* pKeyData);
  HRESULT MakeSM2PrivateKey(const BYTE* pbEnvelope, DWORD dwLen, CSecureBuffer* pOut);
  // The body from offset 20 of a plain blob and the key's own public
  // exponent (offset 16) into what the device library takes for that size:
  // the 780-byte key record for RSA-1024, the 768-byte key-pair block for
  // RSA-2048.
  HRESULT MakeRSAPrivateKey(const BYTE* pbBody, DWORD dwBodyLen, DWORD dwBitLen, DWORD dwPublicExponent,
                            CSecureBuffer* pKeyPair);
  HRESULT MakeRSAPrivateKeyEncrypted(const BYTE* pbEnvelope, DWORD dwLen, CSecureBuffer* pPrivateKey,
                                     CSecureBuffer* pWrappedKey);

  // Lends the PIN handed to this context to its token for one operation;
  // the token it was lent to, or null (no PIN handed in, no token).
  CDeviceHandle* LendHandedInPIN();
  // Ends the loan; a PIN the token refused is forgotten.
  void EndHandedInPINLoan(CDeviceHandle* pDevice);

  LPCSTR GetContainerName() const { return m_szName; }
  // Whether the container this context was opened on has been deleted
  // since (whatever was made under its name after), as the token's shared
  // change count says now; false for a context without a container.
  // A look without the token's hold: an act checks again under its own
  // (CContainerOperation). Where no count is usable, false.
  bool IsContainerGone(CDeviceHandle* pDevice) const;
  // The count at which the container was made when the context opened it
  // (0: none known).
  std::uint64_t MadeAt() const { return m_llMadeAt; }
  // Where no change count is open: the public key of the container's pair
  // of dwKeySpec as the context knows it (empty: none known), and the
  // context's learning of it. LearnKeyPrints reads both from the token
  // (under a hold of it), for a context just opened on its container, and
  // fails where it cannot tell them (a pair listed whose key cannot be
  // read, the token not held): the context is then not handed out.
  const std::vector<BYTE>& KnownKeyPrint(DWORD dwKeySpec) const { return m_rgKeyPrint[dwKeySpec == AT_SIGNATURE]; }
  void SetKnownKeyPrint(DWORD dwKeySpec, const std::vector<BYTE>& print) { m_rgKeyPrint[dwKeySpec == AT_SIGNATURE] = print; }
  HRESULT LearnKeyPrints(CDeviceHandle* pDevice);
  // A key pair this process made in the container (generated or imported
  // through this context): every context of this process on the same
  // container learns its public key, so that none takes the new pair for
  // another container's. Under the hold that made it.
  void NoteKeyPairMade(DWORD dwKeySpec, const SKeyPairIdentity& pair);
  BOOL IsSilent() const { return m_dwSilent != 0; }
  // Whether the context was opened on a token (which may be gone since).
  BOOL IsOnToken() const { return m_pDevice != nullptr; }
  BOOL IsMachineKeySet() const { return m_dwMachineKeySet != 0; }
  HWND GetClientWindow() const { return m_hClientWindow; }

 private:
  HRESULT EnumAlgorithm(BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags);
  HRESULT EnumAlgorithmEx(BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags);
  HRESULT EnumContainerName(BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags);
  HRESULT GetKeysetSecurityDescriptor(BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags);
  HRESULT UseHardwareRandom(BYTE* pbData, DWORD dwFlags);
  HRESULT GetSmartCardReader(BYTE* pbData, DWORD* pdwDataLen);
  HRESULT GetDeviceSN(BYTE* pbData, DWORD* pdwDataLen);
  HRESULT GetUserPINState(DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen);
  HRESULT SetClientWindow(const BYTE* pbData);
  HRESULT SetPIN(LPCSTR pszPIN, DWORD dwFlags);
  HRESULT CleanPIN(DWORD dwFlags);
  static HRESULT SetDefaultDevicePIN(LPCSTR pszPIN);

  DWORD m_dwMachineKeySet;
  DWORD m_dwSilent;
  HWND m_hClientWindow = nullptr;
  DWORD m_dwContainerIndex = 0;
  // PP_ENUMCONTAINERS walks the list as it stood at its CRYPT_FIRST (or
  // its first item): no later change of the tokens' lists, by this
  // process's other threads or by another process, moves its items.
  std::vector<std::string> m_enumeratedNames;
  bool m_bEnumerationRead = false;
  DWORD m_dwAlgIndex = 0;
  DWORD m_dwAlgExIndex = 0;
  char m_szName[CSP_CONTAINER_NAME_CAPACITY] = {};
  // The count at which the container of m_szName was made when the context
  // was opened on it (0: not known).
  std::uint64_t m_llMadeAt = 0;
  // Where no change count is open: the public keys of its exchange [0]
  // and signature [1] pairs, as this context last knew them (empty: none).
  std::vector<BYTE> m_rgKeyPrint[2];
  CDeviceHandle* m_pDevice;
  // The PIN handed in through PP_KEYEXCHANGE_PIN / PP_SIGNATURE_PIN,
  // protected (CreateProtectData); empty when none was.
  CSecureBuffer m_handedInPin;
};

// What a call answers that needs the token of the context pOwner and does
// not find it: a context on a token that has left answers
// SCARD_W_REMOVED_CARD, as a token operation the removal cut short does;
// anything else keeps NTE_BAD_DATA.
inline HRESULT MissingTokenResult(const CKeyContainer* pOwner) {
  return pOwner != nullptr && pOwner->IsOnToken() ? SCARD_W_REMOVED_CARD : NTE_BAD_DATA;
}

// A handed-in PIN lent to the context's token for the life of one
// operation (RAII).
class CHandedInPinLoan {
 public:
  explicit CHandedInPinLoan(CKeyContainer* pContainer)
      : m_pContainer(pContainer), m_pDevice(pContainer != nullptr ? pContainer->LendHandedInPIN() : nullptr) {}
  ~CHandedInPinLoan() {
    if (m_pDevice != nullptr) m_pContainer->EndHandedInPINLoan(m_pDevice);
  }
  CHandedInPinLoan(const CHandedInPinLoan&) = delete;
  CHandedInPinLoan& operator=(const CHandedInPinLoan&) = delete;

 private:
  CKeyContainer* m_pContainer;
  CDeviceHandle* m_pDevice;
};

// Every acquired context of the process.
extern VectorData<CKeyContainer*> g_ContainerRegistry;
