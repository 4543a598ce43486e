// The CSP's object for one attached token, and the process-wide list of
// them. Every process that works with tokens through the provider (the CSP
// itself, the manager, the PIN-change library) keeps one CDeviceHandle per
// inserted token in g_DeviceRegistry; the provider core, the dialogs and the
// device detector reach tokens only through this class.
//
// A handle owns the token's open device-library context, its identity
// (device path, serial number, label), its PIN state and the PIN cached in
// this process (protected with the platform's data protection), and a cache
// of its key containers with their certificates as crypt32 contexts.
//
// Locking: every reader and writer of the list and of the handles in it
// holds the machine-wide device lock (CGlobalMutexLock). The static list
// operations documented as "takes the lock" take it themselves (it is
// re-entrant for its owner); everything else expects the caller to hold it.
//
// Layout: objects of this class cross module boundaries (a delegated dialog
// in the provider library reads a handle that the manager made), so the
// data members are fixed here for every module and never depend on the
// build. Modules that need more operations (the manager) add member
// functions in sources of their own; they add no data members.
//
// Nothing here writes a PIN, key material, plaintext or random bytes to the
// trace. Windows only.
#pragma once

#include <wincrypt.h>
#include <windows.h>
#include <zimo/CSPRegistry.h>
#include <zimo/ZiSecureBuffer.h>
#include <zimo/csp/PopupDialogContext.h>

#include <cstdint>
#include <memory>

class IDeviceOperator;
class CTokenChanges;
class CTokenActHold;
class CAsymKeyObject;
class CHashObject;
class CSymKeyHandle;
class CDeviceHandle;

// ---------------------------------------------------------------- sizes and codes

constexpr DWORD CSP_DEVICE_NAME_CHARS = 256;     // device path with its NUL
constexpr DWORD CSP_CONTAINER_NAME_CHARS = 128;  // container name with its NUL
constexpr DWORD CSP_APP_INFO_BYTES = 40;         // application record after its name
constexpr DWORD CSP_DEVICE_SN_BUFFER = 32;       // LoadDeviceSN's buffer
constexpr DWORD CSP_DEVICE_SN_MIN = 4;
constexpr DWORD CSP_DEVICE_SN_MAX = 16;
constexpr DWORD CSP_PIN_BUFFER_BYTES = 128;  // what a PIN dialog may write
constexpr DWORD CSP_PUBLIC_KEY_BUFFER = 2048;
constexpr DWORD CSP_CERTIFICATE_BUFFER = 8192;
constexpr DWORD CSP_ENUM_BUFFER = 16640;  // size preset of the enumerations

// Label of a token that has no information file.
extern const char CSP_OLD_TOKEN_NAME[];  // "Zimo KEY"

// A token whose card OS version is not the configured one.
constexpr HRESULT CSP_E_UNSUPPORTED_COS = static_cast<HRESULT>(0x80070309u);

// Key specs and their index in DeviceContainerInfo::keys.
constexpr DWORD CSP_KEYSPEC_EXCHANGE = 1;   // AT_KEYEXCHANGE, keys[0]
constexpr DWORD CSP_KEYSPEC_SIGNATURE = 2;  // AT_SIGNATURE, keys[1]

// SM3's ALG_ID in the provider.
constexpr ALG_ID CSP_CALG_SM3 = 0x800F;


// ---------------------------------------------------------------- records

// DevicePINState bits, as of the last UpdatePINState.
enum DevicePINState : DWORD {
  DPS_USER_PIN_LOCKED = 0x01,
  DPS_ADMIN_PIN_LOCKED = 0x02,
  DPS_USER_PIN_DEFAULT = 0x10,
  DPS_ADMIN_PIN_DEFAULT = 0x20,
};

// One key of a cached container: the device-library algorithm id (1 RSA-1024,
// 7 RSA-2048, 17 SM2; 0 no key) and its certificate (null: none), owned by
// the record; for an SM2 key, its public point (X || Y) once read for a Z
// value, so that a signature sends the token one command. The point goes
// whenever the list is read again and when the container's keys change
// (generation, import, deletion), here or, by the key pair's stamp, in
// another process. Where no change count can be opened, no stamp tells
// that, and the point is read again for every Z value.
struct DeviceKeyEntry {
  DWORD dwAlgId;
  PCCERT_CONTEXT pCertContext;
  BOOL bSm2PointKept;
  BYTE rgbSm2Point[64];
  // The key pair's stamp (CTokenChanges::KeyPairStamp) read before the
  // entry was, and before the point was: a key pair made again in place by
  // another process has another, and the entry (or the point) is read
  // again. 0: none known.
  std::uint64_t llStamp;
  std::uint64_t llPointStamp;
};

// One cached key container of a token; records form a singly linked list,
// newest first.
struct DeviceContainerInfo {
  char szName[CSP_CONTAINER_NAME_CHARS];
  DeviceKeyEntry keys[2];   // [0] key spec 1, [1] key spec 2
  // Key specs generated here whose certificate is not imported yet: such a
  // record outlives a re-read of a full list (ZI_CONTAINER_ENUM_RECORDS
  // names), which may leave its container out, not one of a shorter list.
  DWORD dwPendingKeySpecs;
  DWORD dwSeen;             // 1: listed by the last enumeration of the token
  // The count at which the container was made (CTokenChanges), read before
  // the record was: a container another process deleted and made again
  // under the name has another, and its record is read again. 0: none
  // known (made by a program that does not count, or no count opened).
  std::uint64_t llStamp;
  DeviceContainerInfo* pNext;
};

// The context the handle gives the device library's operations with a
// callback; zero-filled, on the stack of the operation, valid for one call.
struct CSPCallbackContext {
  DWORD dwWaitState;  // the answer to CB_WAIT_STATE
  CDeviceHandle* pDevice;
  ULONG_PTR uReserved[2];
  DWORD dwDefaultPinPolicy;   // 1: a verification asked for applies the default-PIN policy
  DWORD dwCachedPinSelector;  // 0: a cached PIN may be used; else the configuration decides
  DWORD dwSilent;             // 1: no dialog may be shown
};

// What a handle keeps of one process's PIN and PIN dialogs: the cached PIN
// (protected, may be empty), how long it is kept and since when; when its
// last PIN dialog was cancelled (the hold-off before another is shown) and
// when its last PIN notice went out (0: never); whether the token refused
// the PIN its context handed in. A host that serves several processes with
// one handle (the delegation server) keeps one per process, so that each
// sees what it would see with a handle of its own.
struct CSPPinCacheState {
  CSecureBuffer blob;
  LONG lCacheTime = 0;
  DWORD dwTimeStamp = 0;
  DWORD dwLastCancel = 0;
  DWORD dwLastNotice = 0;
  bool bLentPinRefused = false;
};

// ---------------------------------------------------------------- the handle

class CDeviceHandle {
 public:
  explicit CDeviceHandle(LPCSTR pszDeviceName);
  virtual ~CDeviceHandle();
  CDeviceHandle(const CDeviceHandle&) = delete;
  CDeviceHandle& operator=(const CDeviceHandle&) = delete;

  // -------------------------------------------------------- identity, state, containers

  // Opens the device the first time (checking its COS version and reading
  // its application record), then re-reads PIN state, serial number, label
  // and containers every time.
  HRESULT UpdateDeviceInformation();

  BOOL IsDevice(LPCSTR pszDeviceName) const;
  BOOL IsSameDevice(LPCSTR pszSerialNumber) const;

  // new[] strings; the caller frees them.
  HRESULT ReadDeviceTokenSN(LPSTR* ppszSerialNumber);
  HRESULT ReadDeviceTokenName(LPSTR* ppszTokenName);

  // Reads the whole list again: every listed container's keys and
  // certificates.
  HRESULT ReadDeviceContainers();
  // Brings the list to the token's with one enumeration: a container another
  // process made joins it (its keys and certificates read), one the token no
  // longer lists leaves it; the records of the others are kept as they are.
  // Containers are named, not numbered, so what another process makes or
  // deletes is seen only here, at a re-read or at a notice: the provider
  // calls this before it answers for a name or starts a listing. The token
  // is asked only when the user's processes changed it since the list was
  // last read (CTokenChanges; always where that count cannot be opened).
  HRESULT RefreshContainerNames();
  // Where no change count is open, nothing tells a record read before (its
  // key pairs' algorithms, the Z value's key) from the container of now:
  // another process may have made it again since, or been between its
  // making and its key pairs when it was read. This lists the token and
  // reads the named container's record again (NTE_BAD_KEYSET: not listed).
  // Under a hold of the token, for the commands that follow to meet it.
  HRESULT ReadContainerAgain(LPCSTR pszContainer);
  HRESULT ReadContainerInfo(LPCSTR pszContainer, DeviceContainerInfo* pInfo);
  HRESULT AddDeviceContainer(LPCSTR pszContainer, DWORD dwKeySpecBits);
  HRESULT UpdateDeviceContainer(LPCSTR pszContainer, DWORD dwKeySpecBits);
  void CleanupDeviceContainers();
  DeviceContainerInfo* GetDeviceContainer(LPCSTR pszContainer) const;
  BOOL HasReadyContainer() const;
  LPCSTR GetDefaultContainerName() const;
  BOOL QueryContainer(LPCSTR pszContainer) const;
  // Enumerates containers across tokens with one running index: see the
  // source for how *pdwIndex moves.
  BOOL QueryContainerName(DWORD* pdwIndex, char (&szName)[CSP_CONTAINER_NAME_CHARS]) const;
  // The count at which the container of this name was made, as the token's
  // shared change count (CTokenChanges) says now, with no token command; 0
  // where none is known (made by a program that does not count, or no
  // count opened). Another container made under the name since has
  // another. Read under a CTokenActHold, it holds for the commands sent under
  // the same hold.
  std::uint64_t ContainerStamp(LPCSTR pszContainer);
  // The same for the container's key pair of a key spec (1 exchange, 2
  // signature): another pair made in its place since has another.
  std::uint64_t KeyPairStamp(LPCSTR pszContainer, BYTE byKeySpec);
  // Whether the token's shared change count is open here, so that the two
  // stamps above tell what other processes changed. Where it is not, every
  // stamp reads 0 and only the token itself (a key pair's public key) can.
  bool CountsChanges();
  // The count, opened at the first look, when it is usable here; else null.
  // What this token's CTokenActHold checks with.
  const CTokenChanges* UsableChanges();

  HRESULT UpdatePINState();
  DWORD GetPINState() const { return m_dwPINState; }
  // dwPinType 1 user, 0 administrator; each output may be null.
  HRESULT GetDevicePINInfo(DWORD dwPinType, LONG* plTriesLeft, DWORD* pdwStatus, BOOL* pbDefaultModified);

  // -------------------------------------------------------- PIN verification and cache

  HRESULT VerifyDeviceIdentity(DWORD dwPinIndex, BOOL bRetryAllowed, BOOL bUseCachedPIN, BOOL bCheckExpiry,
                               BOOL bApplyDefaultPinPolicy, BOOL bSilent);
  HRESULT VerifyUserPIN(DWORD dwPinType, const PINBuffer* pPIN, BOOL bSilent);
  HRESULT AcquireUserPIN(BOOL bRetry, LONG lTriesLeft, PINBuffer* pPIN, BOOL bSilent);
  // *pulFallback (may be null) gets the setting number of the process's
  // fallback PIN when that is what *pPIN holds, else 0.
  HRESULT AcquireCachedUserPIN(PINBuffer* pPIN, BOOL bCheckExpiry, ULONG* pulFallback = nullptr);
  HRESULT CacheUserPIN(const PINBuffer* pPIN);
  void ClearCachedPIN();
  // -1 forever, 0 do not remember, else milliseconds.
  void SetCachePINTime(LONG lMilliseconds);
  LONG GetCachePINTime() const { return m_lPinCacheTime; }
  bool HasCachedPIN() const { return m_dwCachedPinLen != 0 && m_pbyCachedPin != nullptr; }
  // A PIN an application handed to one context (PP_KEYEXCHANGE_PIN), lent
  // for one operation of that context: it answers the token's PIN request
  // before the cache and before any dialog, whatever the cache keeps. The
  // protected blob (CreateProtectData) stays the lender's; null ends the
  // loan. A PIN the token refuses ends the loan, and HandedInPINRefused
  // tells the lender so.
  void LendHandedInPIN(const BYTE* pbyProtected, DWORD dwLen);
  bool HandedInPINRefused() const { return m_bLentPinRefused; }
  // Moves the cached PIN with its time and stamp, and the dialog and notice
  // stamps, out into *pState, ends any loan of a handed-in PIN, and makes
  // the token forget its verification: the handle is left as a fresh one
  // (nothing cached, nothing remembered, the PIN asked for again).
  void TakePINState(CSPPinCacheState* pState);
  // Installs a state taken before in place of the handle's own (wiped); the
  // stamps stay, so a PIN kept for a while expires when it would have, and
  // a cancel moments ago still holds off that process's next dialog.
  void PutPINState(CSPPinCacheState&& state);

  // -------------------------------------------------------- containers, keys, cryptography

  HRESULT CreateContainer(LPCSTR pszContainer, BOOL bSilent);
  HRESULT DeleteContainer(LPCSTR pszContainer, BOOL bSilent);
  BOOL IsHashAlgMatchesContainer(LPCSTR pszContainer, ALG_ID algHash) const;
  HRESULT GenerateKeyPair(LPCSTR pszContainer, BYTE byKeySpec, BYTE byAlgId, CAsymKeyObject** ppKey, BOOL bSilent);
  HRESULT GetUserKey(LPCSTR pszContainer, BYTE byKeySpec, BYTE* pbyAlgId, CAsymKeyObject** ppKey);
  HRESULT ReleaseKey(CAsymKeyObject* pKey);
  // *ppbyData (may be null) receives a new[] buffer.
  HRESULT ExportPublicKey(LPCSTR pszContainer, BYTE byKeySpec, BYTE* pbyAlgId, BYTE** ppbyData, DWORD* pdwLen);
  HRESULT ImportKeyPair(LPCSTR pszContainer, BYTE byKeySpec, BYTE byAlgId, const BYTE* pbyKey, DWORD dwKeyLen,
                        const BYTE* pbyWrappedKey, DWORD dwWrappedLen, CAsymKeyObject** ppKey, BOOL bSilent);
  HRESULT ImportCertificate(LPCSTR pszContainer, BYTE byKeySpec, const BYTE* pbyCert, DWORD dwCertLen, BOOL bSilent);
  HRESULT ExportCertificate(LPCSTR pszContainer, BYTE byKeySpec, BYTE** ppbyData, DWORD* pdwLen);
  HRESULT GenerateRandom(BYTE* pbyBuffer, DWORD dwCount);
  HRESULT HashInit(LPCSTR pszContainer, BYTE byHashAlgId, CHashObject** ppHash);
  // The hashes are computed on the host: apart from an SM3 hash that starts
  // from a container's Z value, they need no token.
  static HRESULT HashInitOnHost(BYTE byHashAlgId, CHashObject** ppHash);
  static HRESULT HashUpdate(CHashObject* pHash, const BYTE* pbyData, DWORD dwLen);
  static HRESULT HashFinal(CHashObject* pHash, BYTE* pbyDigest, DWORD* pdwLen);
  static HRESULT ReleaseHash(CHashObject* pHash);
  static HRESULT SetHashValue(CHashObject* pHash, const BYTE* pbyDigest, DWORD dwLen);
  // byDirection 1 encrypt, 2 decrypt.
  HRESULT SymmetricKeyInit(BYTE byDirection, BYTE byAlgId, BYTE byMode, const BYTE* pbyKey, const BYTE* pbyIV,
                           CSymKeyHandle** ppSymKey);
  // The session-key ciphers run on the host: a context without a token
  // (CRYPT_VERIFYCONTEXT) starts its streams here. The token's own cipher
  // (ZI_ALG_TOKEN_CIPHER) is refused.
  static HRESULT SymmetricKeyInitOnHost(BYTE byDirection, BYTE byAlgId, BYTE byMode, const BYTE* pbyKey,
                                        const BYTE* pbyIV, CSymKeyHandle** ppSymKey);
  static HRESULT SymmetricKeyUpdate(CSymKeyHandle* pSymKey, const BYTE* pbyIn, DWORD dwInLen, BYTE* pbyOut,
                                    DWORD* pdwOutLen);
  // A decryption whose padding is wrong answers NTE_BAD_DATA.
  static HRESULT SymmetricKeyFinal(CSymKeyHandle* pSymKey, BYTE* pbyOut, DWORD* pdwOutLen);
  HRESULT AsymmetricKeyEncrypt(CAsymKeyObject* pKey, const BYTE* pbyIn, DWORD dwInLen, BYTE* pbyOut, DWORD* pdwOutLen);
  // An SM2 cipher text in C1||C3||C2 order may be rearranged in place.
  HRESULT AsymmetricKeyDecrypt(CAsymKeyObject* pKey, BYTE* pbyCipher, DWORD dwCipherLen, BYTE* pbyOut, DWORD* pdwOutLen,
                               BOOL bSilent);
  HRESULT SignHash(CAsymKeyObject* pKey, CHashObject* pHash, BYTE* pbySignature, DWORD* pdwLen, BOOL bSilent);
  // An RSA signature of a PKCS #1 v1.5 block (00 01 ...) of the key's
  // modulus length the caller encoded itself: the token's private-key
  // operation with the signature's PIN road and button wait.
  HRESULT SignBlock(CAsymKeyObject* pKey, const BYTE* pbyBlock, DWORD dwBlockLen, BYTE* pbySignature, DWORD* pdwLen,
                    BOOL bSilent);
  // An SM3 hash that starts from the Z value of the container's key of this
  // spec, so that it is what an SM2 signature by that very key covers;
  // NTE_BAD_KEY when the container lists no SM2 key of that spec.
  HRESULT HashInitForKey(LPCSTR pszContainer, BYTE byKeySpec, CHashObject** ppHash);
  HRESULT VerifySignature(CAsymKeyObject* pKey, CHashObject* pHash, const BYTE* pbySignature, DWORD dwLen);

  // -------------------------------------------------------- accessors

  IDeviceOperator* GetDeviceContext() const { return m_pDevCtx; }
  // The device context of the listed handle whose instance id is uTag;
  // null once it left the list (CTokenActHold::FReach).
  static IDeviceOperator* ReachToken(std::uintptr_t uTag);
  // A number no other handle of this process had: a token that left and
  // came back (at the same path, even at the same address) is another
  // handle. 0 never.
  DWORD GetInstanceId() const { return m_dwInstanceId; }
  // The instance id of the last handle made so far, and whether this handle
  // was made after such a reading (ids wrap; any two compared are made
  // within 2^31 handles of each other).
  static DWORD LastInstanceId();
  bool MadeAfter(DWORD dwLastInstance) const { return static_cast<LONG>(m_dwInstanceId - dwLastInstance) > 0; }
  LPCSTR GetDeviceName() const { return m_szDeviceName; }
  LPCSTR GetSerialNumber() const { return m_pszSerialNumber; }
  LPCSTR GetTokenName() const { return m_pszTokenName; }
  DeviceContainerInfo* GetContainerList() const { return m_pContainers; }
  const BYTE* GetAppInfo() const { return m_rgbyAppInfo; }
  DWORD GetLastNoticeTick() const { return m_dwLastNotice; }
  void SetLastNoticeTick(DWORD dwTick) { m_dwLastNotice = dwTick; }

  // -------------------------------------------------------- the device list

  static HRESULT LoadAllDevices();                                           // takes the lock
  static void UnloadAllDevices();                                            // takes the lock
  static HRESULT ReloadDevice(LPCSTR pszSerialNumber);                       // takes the lock
  static HRESULT AddDevice(LPCSTR pszDeviceName, CDeviceHandle** ppDevice);  // takes the lock
  static HRESULT RemoveDevice(LPCSTR pszDeviceName);                         // takes the lock
  // The listed token that is no longer present; *ppszDeviceName is new[].
  static HRESULT SearchDeviceToRemove(LPSTR* ppszDeviceName);  // takes the lock
  static BOOL IsSameDevice(CDeviceHandle* pDevice, LPCSTR pszDeviceName);
  static HRESULT LoadDeviceSN(LPCSTR pszDeviceName, LPSTR pszBuffer, DWORD cbBuffer);
  // A new[] array of the listed handles (the list keeps owning them).
  static DWORD GetAllDeviceHandles(CDeviceHandle*** pppDevices);  // takes the lock
  static HRESULT ClearDeviceCachedPIN(LPCSTR pszSerialNumber);    // takes the lock

  // -------------------------------------------------------- dialogs and the operation callback

  // The token a container opened without a device name uses; the caller
  // holds the lock.
  static HRESULT AcquireActiveDevice(CDeviceHandle** ppDevice, LPCSTR pszSerialNumber);
  static HRESULT PopupDelegatedDialog(DWORD dwDialogIndex, PopupDialogContext* pContext);
  // A CSP_OPERATION_CALLBACK; pCSPContext is a CSPCallbackContext*.
  static HRESULT CSPOperationCallback(DWORD dwOperationCode, void* pCSPContext, void* pMiddlewareContext);

 private:
  // The token's list of container names as a multi-string of *pnSize bytes
  // (null and 0 when it lists none), traced as the caller's steps; it also
  // becomes the device library's cached list.
  HRESULT ReadContainerNames(const wchar_t* pszFunction, std::unique_ptr<char[]>* pNames, unsigned* pnSize);
  // Brings the cached list to the token's with one enumeration, traced as
  // pszFunction's steps: a listed container is read (keys and
  // certificates) when bWhole, when it is new here, or when another process
  // made it again under its name since its record was read; a record the
  // token no longer lists goes (DropUnseenContainers). Without bWhole,
  // nothing is read while the token's change count stands.
  HRESULT SyncContainers(const wchar_t* pszFunction, bool bWhole);
  // A new record of container pszName with its keys and certificates read
  // from the token, traced as the caller's steps.
  HRESULT ReadNewContainer(const wchar_t* pszFunction, const char* pszName, DeviceContainerInfo** ppNew);
  // Drops the records the read just made did not see (dwSeen 0); dwListed
  // is how many names the token listed.
  void DropUnseenContainers(const wchar_t* pszFunction, DWORD dwListed);
  void RecordKeyAlgorithm(LPCSTR pszContainer, BYTE byKeySpec, BYTE byAlgId);
  // Forgets the public points kept for a container's keys (null: every
  // container's).
  void ForgetKeyPoints(LPCSTR pszContainer);
  // The Z value an SM3 hash bound to the container starts from, from the
  // point kept with the list (read from the token the first time); false
  // when the container is not listed or its key is no SM2 key.
  bool ContainerZValue(LPCSTR pszContainer, BYTE (&rgbZ)[32]);
  // The Z value of the container's key of this spec; false as above.
  bool KeyZValue(LPCSTR pszContainer, BYTE byKeySpec, BYTE (&rgbZ)[32]);
  // The end of every signature once the token has answered.
  HRESULT FinishSignature(const wchar_t* pszFunction, HRESULT hr, const BYTE* pbySignature, unsigned nLen);
  // The token's change count now (CTokenChanges), from the section of its
  // serial number, opened at the first look; false where it cannot be.
  bool ReadChangeCount(std::uint64_t* pllCount);
  // The record is what the token holds, by the container's and its key
  // pairs' stamps (a record with no stamps, where no count is kept, is
  // taken as current).
  bool IsRecordCurrent(const DeviceContainerInfo* pInfo);

  IDeviceOperator* m_pDevCtx = nullptr;
  char m_szDeviceName[CSP_DEVICE_NAME_CHARS] = {};
  LPSTR m_pszSerialNumber = nullptr;
  LPSTR m_pszTokenName = nullptr;
  DWORD m_dwPINState = 0;
  DWORD m_dwCachedPinLen = 0;
  BYTE* m_pbyCachedPin = nullptr;
  LONG m_lPinCacheTime = 0;
  DWORD m_dwCacheTimeStamp = 0;
  const BYTE* m_pbyLentPin = nullptr;  // not owned
  DWORD m_dwLentPinLen = 0;
  bool m_bLentPinRefused = false;
  DWORD m_dwLastCancel = 0;
  DWORD m_dwLastNotice = 0;
  DeviceContainerInfo* m_pContainers = nullptr;
  // The token's change count, and the count read before the container list
  // was last read whole (m_bListedAtKnown: such a read succeeded since the
  // count was opened).
  std::unique_ptr<CTokenChanges> m_pChanges;
  std::uint64_t m_llListedAt = 0;
  bool m_bListedAtKnown = false;
  BYTE m_rgbyAppInfo[CSP_APP_INFO_BYTES] = {};
  DWORD m_dwInstanceId = 0;
};

// The process's device list.
extern VectorData<CDeviceHandle*> g_DeviceRegistry;

// The token's mutex held for an act on one of its containers, and the act
// check, are the device library's (CTokenActHold, <zimo/CTokenActHold.h>):
// every program makes and deletes containers under it, so what the shared
// change count says of a container (ContainerStamp) while it is held still
// holds when a command sent under it reaches the token. A provider hold is
// made with the token's context, its usable count (UsableChanges) and
// CDeviceHandle::ReachToken, so that a token dropped from the list
// meanwhile (its device closed, which gave its holds back) is not given
// back to; made and ended on one thread, under the device lock.
// CSPHoldResult answers the hold's failure as the provider answers a
// device-library failure, traced as pszFunction's step.
HRESULT CSPHoldResult(const wchar_t* pszFunction, const CTokenActHold& hold);
