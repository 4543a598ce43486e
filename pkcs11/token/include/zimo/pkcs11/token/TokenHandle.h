// The PKCS#11 module's object for one slot and the token in it: the open
// device, its information block, token flags and PIN tries for the slot and
// token queries, the token's containers as a list of entries, the session's
// secret keys, and the user PIN road (verified state, the protected PIN
// cache, the PIN dialog, the button-confirm dialog).
//
// Object handles are numbers, nothing is allocated per handle:
//   slot << 24 | class << 20 | key spec << 16 | object id.
// A handle names the object it was handed out for and nothing else, in
// this process for the module's life, on this token and on any token that
// comes into the slot later; whatever another process does to the token:
// - Before a call acts on a handle (CSetScope::Enter, NoticeOtherChanges)
//   the token object reads the token's change count that every process of
//   the user bumps when it changes the token (CTokenChanges); on a new
//   count it reads the containers and data records again.
// - A container's object id is an identity the token object gives the
//   container the first time it sees it: its name together with its stamp
//   (the change count at which a process last made a container of that
//   name) and its key pairs' stamps (the count at which a process last
//   made, generated or imported, the pair of each key spec in it), so a
//   container deleted and made again under its name, or a key pair made
//   again in place, here or by another process, is another object with
//   another identity, and a handle whose container or key pair is gone is
//   refused rather than landing on whatever now sits at its old position.
//   The identities go on from those the slot's earlier token objects gave
//   (SObjectNumbering): a token object lives for one arrival of a token,
//   so another token in the slot, or the same one put back, never answers
//   an earlier arrival's handles.
// - A key pair made again in place gets an object id of its own for its
//   objects' handles (ContainerEntry::rgwPairId), its container and the
//   other pair keeping theirs. A pair made where its container held none
//   of that spec is new beside the other and takes the container's id.
// - A certificate is an object of its own beside its pair: the count at
//   which a process last wrote it (its stamp) is part of its identity, and
//   one written again in place (a renewal, or a certificate of another
//   key) gets an object id of its own for its handles
//   (ContainerEntry::rgwCertId), its key pair keeping its handles.
// - The check is made again where a call acts on the token, so that a
//   change that lands after the call started is seen: a destroy and an
//   unwrap (which cannot be taken back) check in the same hold of the
//   token's mutex as their commands (CTokenActHold, the device library's
//   one hold and check for every door); a signature, a decryption
//   and the public key's read-out check before their command and again
//   after it, and hand out nothing when the pair changed meanwhile (the
//   stamps are written before a pair is made, so a change that landed
//   before the command shows after it), at no cost of a mutex hold. With
//   the count, the check reads the count (and, once it moved, the stamps):
//   no token command. Without a usable count (none, another owner's,
//   another layout) the check asks the token: the container list read
//   again and the key pair's public key exported and compared with the
//   one its identity was given with, and a certificate read and compared
//   with the one its identity was given with. Every call that reads or
//   changes a key or certificate through its handle checks where it acts
//   (CheckHandleAtAct): attribute reads and writes as the key functions
//   and destroys do. Without a count a read of the list (a search's, a
//   notice's) compares every pair's public key and every certificate with
//   what its identity was given with, so that a search never hands out a
//   handle the next call would refuse.
// - A data object's handle carries, in its key-spec and object-id fields,
//   a 20-bit identity given to the object the first time a handle is handed
//   out for it; the token object keeps which record holds that object. The
//   record's object is told by the mark its creator wrote into the record
//   (DataObjectRecord::dwMark), or, when either record read has no mark, by
//   its application and label: another object found in the record, made
//   here or by another program, gets a new identity, so a handle of the
//   object before is refused. A write of the records (an object made,
//   destroyed or its attributes written) reads them again in the hold of
//   its commands (ReadDataRecordsToAct): the record file it writes keeps
//   every other program's record, and the handle is checked against them.
// - Secret keys get object ids from the slot's numbering too, never the
//   id of a key of an earlier arrival.
#pragma once

#include <zimo/CAPDUContainer.h>
#include <zimo/CTokenActHold.h>
#include <zimo/CTokenChanges.h>
#include <zimo/ZiDefs.h>
#include <zimo/ZiSecureBuffer.h>
#include <zimo/pkcs11/AttributeReadout.h>
#include <zimo/pkcs11/P11Dialogs.h>
#include <zimo/pkcs11/P11Types.h>
#include <zimo/pkcs11/SoftKeys.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <span>
#include <memory>
#include <string>
#include <vector>

class IDeviceOperator;
class CAsymKeyObject;

namespace zimo::p11 {

constexpr DWORD MAX_DATA_RECORD_NUMBER = 4;

// Data objects in the token's files: one record file describing the four
// objects, and per record 32 content file ids from its first one. A value
// of at most MAX_FILE_CONTENT_LEN bytes is one file of its length; a longer
// one is "VORN" || u32 LE length || value, cut into pieces of
// MAX_FILE_CONTENT_LEN bytes, piece n in file first id + n.
constexpr WORD DATA_RECORD_FILE_ID = 0xD000;
constexpr WORD DATA_CONTENT_FILE_BASE = 0xD020;
constexpr DWORD DATA_FILES_PER_RECORD = 32;
constexpr DWORD DATA_RECORD_SIZE = 148;
constexpr DWORD DATA_RECORD_FILE_SIZE = MAX_DATA_RECORD_NUMBER * DATA_RECORD_SIZE;
constexpr DWORD MAX_FILE_CONTENT_LEN = 0x6000;
constexpr DWORD DATA_VALUE_HEADER_LEN = 8;
// The longest value a record's 32 files hold.
constexpr DWORD MAX_DATA_OBJECT_VALUE_LEN = DATA_FILES_PER_RECORD * MAX_FILE_CONTENT_LEN - DATA_VALUE_HEADER_LEN;

// C_DestroyObject of a key or certificate that the token cannot remove on
// its own: the token deletes only whole containers, so an object sharing
// its container with the other key pair, a public key (its private key
// would go too) and a certificate beside its key stay, and the call fails
// rather than hiding them for a while. The C_* layer answers
// CKR_FUNCTION_FAILED (v2.20 has no code that says more).
inline constexpr HRESULT TOKEN_E_ACTION_PROHIBITED = static_cast<HRESULT>(0x80040A01);

// What the calling session may do: private data objects are found, read
// and changed only for a logged-in user; token objects are changed or
// destroyed only in a read/write session.
struct P11SessionRights {
  bool bUserLoggedIn = false;
  bool bReadWrite = false;
};

// Results of the token layer beyond the device library's own.
constexpr HRESULT P11_E_OBJECT_HANDLE_INVALID = static_cast<HRESULT>(0x80070082u);
constexpr HRESULT P11_E_NO_DEVICE = static_cast<HRESULT>(0x80070030u);
constexpr HRESULT P11_E_NAME_TOO_LONG = static_cast<HRESULT>(0x80070021u);
constexpr HRESULT P11_E_PIN_DIALOG = static_cast<HRESULT>(0x80070001u);
// No PIN to verify with where no dialog may be shown (CKR_USER_NOT_LOGGED_IN).
constexpr HRESULT P11_E_NO_PIN_TO_VERIFY = static_cast<HRESULT>(0x80070490u);
constexpr HRESULT P11_E_PIN_LOCKED = static_cast<HRESULT>(0x8010006Cu);      // SCARD_W_CHV_BLOCKED
constexpr HRESULT P11_E_CONFIRM_CANCELLED = static_cast<HRESULT>(0x8010006Eu);
constexpr HRESULT P11_E_CONFIRM_TIMEOUT = static_cast<HRESULT>(0x8010000Au);

// PIN status as GetPINStatus reports it.
constexpr BYTE P11_PIN_STATE_VERIFIED = 0x20;

// True for the token's answer to a wrong PIN (status 63Cx).
constexpr bool IsWrongPinAnswer(HRESULT hr) {
  return (static_cast<std::uint32_t>(hr) & 0xFFFFFFF0u) == 0x800063C0u;
}

// What the token layer asks of the user. The module's own answers are its
// dialogs (DialogUserPrompt); a host that drives the token layer without a
// desktop hands in its own.
class IP11UserPrompt {
 public:
  virtual ~IP11UserPrompt() = default;
  // The user PIN typed by the user; P11_E_PIN_DIALOG when the dialog cannot
  // run or is cancelled.
  virtual HRESULT AskUserPin(int nTriesLeft, CSecureBuffer* pPin) = 0;
  // Tells the user that the PIN is locked.
  virtual void ShowPinLocked() = 0;
  // Asks for the token's button while pfnWait(pContext, pRecord) repeats the
  // operation; the operation's result, P11_E_CONFIRM_CANCELLED or
  // P11_E_CONFIRM_TIMEOUT. pState heads the callback context: it is what
  // WaitPressButton hands back to the callback, and the word it polls.
  virtual HRESULT ConfirmOnToken(DWORD dwOperationCode, P11WaitState* pState, ZI_CALLBACK_CONTEXT* pRecord) = 0;
};

// The module's dialogs (PIN entry, locked message, touch confirm).
IP11UserPrompt& DialogUserPrompt();

class TokenHandle;

// The context handed with P11OperationCallback to one device call: the wait
// word first (the confirm dialog and the device library's wait poll read
// it), then the device and the token object.
struct CallbackContext {
  P11WaitState state;
  IDeviceOperator* DeviceHandle = nullptr;
  TokenHandle* pToken = nullptr;
};

// One container as the slot lists it: a copy of its record, the six
// objects it shows, its identity and the object ids of its key pairs'
// handles.
struct ContainerEntry {
  ZI_CONTAINER stContainer{};
  BYTE bSignCertEnabled = 0;
  BYTE bExchCertEnabled = 0;
  BYTE bSignPubKeyEnabled = 0;
  BYTE bExchPubKeyEnabled = 0;
  BYTE bSignPriKeyEnabled = 0;
  BYTE bExchPriKeyEnabled = 0;
  // The container's identity: what the caches of its keys and
  // certificates are kept under.
  WORD wObjectId = 0;
  // The object id of the handles of each key pair's keys, by key spec - 1:
  // the container's identity, until the pair is made again in place and
  // gets one of its own; 0 while the pair is gone and not read again.
  std::array<WORD, 2> rgwPairId{};
  // The object id of each certificate's handles, by key spec - 1: its
  // pair's, until the certificate is written again in place (or the pair
  // made again) and gets one of its own; 0 while it is gone and not read
  // again.
  std::array<WORD, 2> rgwCertId{};

  std::string Name() const;
  // The enable byte of (class, spec); null for any other class.
  BYTE* Enabled(CK_OBJECT_CLASS ulClass, DWORD dwSpec);
  // The object id of the pair's key handles; 0 for another spec.
  WORD PairId(DWORD dwSpec) const;
  // The object id of the handles of (class, spec): the certificate's for
  // a certificate, the pair's for a key; 0 for another spec.
  WORD ObjectId(CK_OBJECT_CLASS ulClass, DWORD dwSpec) const;
};

// Owns a key object of the device library; released through it.
struct KeyObjectRelease {
  void operator()(CAsymKeyObject* pKey) const;
};
using KeyObjectPtr = std::unique_ptr<CAsymKeyObject, KeyObjectRelease>;

struct SymKeyEntry {
  std::unique_ptr<SymKeyHandle> pstSymKey;
  BYTE bValid = 0;
  WORD wObjectId = 0;  // the object id of its handles
};

// A data object's record as the slot keeps it (the record file's contents
// are the data-object layer's).
struct DataObjectRecord {
  BYTE bUsedFlag = 0;  // 0 and 0xFF: a free record
  BYTE bToken = 0;     // the CKA_TOKEN byte
  BYTE bPrivate = 0;   // the CKA_PRIVATE byte
  std::vector<BYTE> label;
  std::vector<BYTE> application;
  DWORD dwClass = CKO_DATA;  // the CKA_CLASS field
  // 24 random bits the module writes when it makes the object, so that
  // every program tells this object from one made later in the record.
  // 0: made, or the record file written since, by a program that writes
  // none.
  DWORD dwMark = 0;

  bool InUse() const { return bUsedFlag != 0 && bUsedFlag != 0xFF; }
  bool operator==(const DataObjectRecord&) const = default;
};

// True when both records hold one object: the same mark, and when either
// has none (another program made the object, or wrote the record file
// since and kept the bytes zero) the same application and label, the only
// other thing that tells two objects apart.
bool IsSameDataObject(const DataObjectRecord& a, const DataObjectRecord& b);

// The record file's bytes (little-endian fields, record 0 first):
//   0 used flag, 1 CKA_PRIVATE, 2 CKA_TOKEN, 3 mark bits 16-23, 4 first
//   content file id (u16), 6 mark bits 0-15 (u16), 8 CKA_CLASS (u32),
//   12 application length (u32), 16 application (64), 80 label length
//   (u32), 84 label (64). Programs that write no mark leave bytes 3, 6
//   and 7 zero.
void EncodeDataObjectRecords(std::span<const DataObjectRecord, MAX_DATA_RECORD_NUMBER> records,
                             std::span<BYTE, DATA_RECORD_FILE_SIZE> file);
// One record of the file. A record in use whose lengths overrun their
// fields or whose content file is not its own is refused (false) and read
// as free; a free record reads as free.
bool DecodeDataObjectRecord(std::span<const BYTE, DATA_RECORD_SIZE> bytes, DWORD dwIndex, DataObjectRecord* pRecord);

// Encryption and signature verification with a public key on the host:
// the token's keys after their export, and public keys an application
// handed in. Mechanism and digest rules as TokenHandle::PubKeyEncrypt and
// TokenHandle::PubKeyVerify.
HRESULT HostPubKeyEncrypt(const P11PublicKey& key, bool bSm2, CK_MECHANISM_TYPE ulMechanism,
                          std::span<const BYTE> plain, std::vector<BYTE>* pCipher);
HRESULT HostPubKeyVerify(const P11PublicKey& key, bool bSm2, DWORD dwAlgId, std::span<const BYTE> source,
                         std::span<const BYTE> signature);

// Data object identities: the 20 bits below a handle's class.
constexpr DWORD kDataIdentities = 0xFFFFF;

// How far one slot id's token objects have numbered their objects in this
// process. The session manager keeps one per slot id for as long as the
// module is initialised and hands it to every token object of the slot,
// one token arrival after another, so that no arrival hands out a number
// an earlier one handed out (until the numbers go round). A token object
// of a dropped set may still be working while the next one starts: hence
// atomic.
struct SObjectNumbering {
  std::atomic<std::uint32_t> dwNextContainerId{1};
  std::atomic<std::uint32_t> dwNextDataObject{1};
  std::atomic<std::uint32_t> dwNextSecretKey{1};
  std::atomic<std::uint32_t> dwNextSessionObject{1};

  // A container identity: 1 to 0xFFFF, then round again.
  WORD NextContainerId() { return static_cast<WORD>((dwNextContainerId.fetch_add(1) - 1) % 0xFFFF + 1); }
  // A data object's identity (the low 20 bits of its handles): 1 to
  // 0xFFFFF, then round again.
  DWORD NextDataObject() { return (dwNextDataObject.fetch_add(1) - 1) % kDataIdentities + 1; }
  // A secret key's object id: 1 to 0xFFFF, then round again.
  WORD NextSecretKey() { return static_cast<WORD>((dwNextSecretKey.fetch_add(1) - 1) % 0xFFFF + 1); }
  // A session object's number: 1 to 0x7FFFFF, then round again.
  std::uint32_t NextSessionObject() { return (dwNextSessionObject.fetch_add(1) - 1) % 0x7FFFFF + 1; }

  // The next number of one kind (pfnNext) that fnHeld does not find still
  // held: once the numbers went round, a held one is passed over. The
  // caller makes sure one is free.
  template <class TNumber, class FHeld>
  TNumber NextFree(TNumber (SObjectNumbering::*pfnNext)(), FHeld fnHeld) {
    TNumber number = (this->*pfnNext)();
    while (fnHeld(number)) number = (this->*pfnNext)();
    return number;
  }
};

class TokenHandle final : public IP11ObjectSource {
 public:
  // pNumbering: the slot's numbering (not owned; it outlives the object);
  // null: one of the object's own.
  TokenHandle(CK_SLOT_ID ulSlotID, const char* pszTokenName, IP11UserPrompt* pPrompt = nullptr,
              SObjectNumbering* pNumbering = nullptr);
  ~TokenHandle() override;
  TokenHandle(const TokenHandle&) = delete;
  TokenHandle& operator=(const TokenHandle&) = delete;

  static HRESULT CreateRegisteredTokenHandle(CK_SLOT_ID ulSlotID, const char* pszTokenName, BOOL bLoad,
                                             TokenHandle** ppToken, IP11UserPrompt* pPrompt = nullptr,
                                             SObjectNumbering* pNumbering = nullptr);
  HRESULT InitializeTokenHandle(BOOL bLoad);
  // Reads the containers and data records again when a process (this one
  // too) changed the token since they were read: one read of the shared
  // change count otherwise. Called before a call acts on any handle, while
  // no container entry is held. A read that fails leaves the count unseen,
  // so the next call tries again.
  void NoticeOtherChanges();
  // S_OK while the open device still reaches the token it was opened on:
  // the device library's failure once that token has left, also when it
  // (or one like it, same serial number and all) is back in its place,
  // since a new arrival knows nothing of this object's login. Asks the
  // token nothing.
  HRESULT CheckDevice() const;

  // The token's mutex held for this thread while an act lives is the
  // device library's CTokenActHold (<zimo/CTokenActHold.h>), made with
  // this object's device and count (ActHold): an object's check and the
  // token command that acts on it run in one hold. ActHoldResult answers
  // its failure as the token layer does (P11_E_NO_DEVICE with no device).
  HRESULT ActHoldResult(const CTokenActHold& hold) const;
  // S_OK while the named container's key pair of dwSpec (and, for
  // CKO_CERTIFICATE, the certificate beside it) is still the object this
  // object's handles of it name; otherwise its handles (all the
  // container's, when the container is another; the certificate's alone,
  // when only the certificate is another) are refused from now on
  // (P11_E_OBJECT_HANDLE_INVALID).
  HRESULT CheckObjectAtAct(const std::string& strName, DWORD dwSpec, CK_OBJECT_CLASS ulClass = CKO_PRIVATE_KEY);
  // CheckObjectAtAct for the object of a key or certificate handle, by the
  // handle; S_OK for any other valid handle. Called where a call reads or
  // changes an object through its handle.
  HRESULT CheckHandleAtAct(CK_OBJECT_HANDLE hObject);

  // ---- containers
  HRESULT LoadContainerInfo();
  // A key pair or object may go into the named container only where the
  // module will find it again: a container the token's enumeration lists,
  // or a new one while the enumeration has room. The token answers its
  // enumeration with at most five records, so a sixth container would hold
  // objects no search could list (CKR_DEVICE_MEMORY). Reloads the list.
  HRESULT CheckContainerListed(const char* pszContainerName);
  HRESULT ReadZimoContainer(const char* pszContainerName, ZI_CONTAINER* pContainer);
  HRESULT CreateZimoContainer(const char* pszContainerName, ZI_CONTAINER* pContainer);
  static HRESULT InitializeContainer(ZI_CONTAINER* pContainer, DWORD dwKeySpec, DWORD dwBits);
  // Appends a container made in this process; its identity is handed out.
  HRESULT AddContainerEntry(const ContainerEntry& entry, WORD* pwObjectId);
  const std::vector<ContainerEntry>& Containers() const { return m_vtrContainerSet; }
  // The entry of a container identity, or null.
  ContainerEntry* FindContainer(WORD wObjectId);
  // The entry whose object of (class, dwSpec) has handles of this object
  // id (ContainerEntry::ObjectId), or null.
  ContainerEntry* FindPair(CK_OBJECT_CLASS ulClass, WORD wObjectId, DWORD dwSpec);
  ContainerEntry* FindContainerByName(const char* pszName);

  // ---- PIN
  // The token keeps one verified state, for whichever program verified
  // last: another application's login, or its logout, takes this one's
  // away. So every command that needs the user's PIN goes through the
  // device library's form with P11OperationCallback: when the token
  // answers "security status not satisfied", the callback verifies this
  // application's own PIN again (the PIN cache's copy of the PIN it logged
  // in with, decrypted into a wiped buffer for that verification only and
  // never traced; the dialog when the cache has none) and the library
  // repeats the command once, all within the one hold of the device lock
  // its call took, so that no other program comes between. The PIN cache
  // has a lock of its own; the verified flags are this object's, guarded
  // by its session set's lock like the rest of it.
  static HRESULT P11OperationCallback(DWORD dwOperationCode, void* pCallbackContext, void* pRecord);
  HRESULT GetUserPIN(int nRetries, CSecureBuffer* pPin);
  // The user verified on the token now: its state, else this token's
  // cached PIN, else (bMayAsk) the PIN dialog. Inside a hold of the
  // token's mutex no dialog may be shown, as it would hold every other
  // program's token work while it is up: there bMayAsk is false, and a
  // missing or refused cached PIN answers P11_E_NO_PIN_TO_VERIFY, for the
  // caller to let the hold go and ask.
  HRESULT CheckUserPIN(bool bMayAsk = true);
  HRESULT ZimoVerifyPIN(BYTE byPINType, const BYTE* pbyPIN, DWORD dwPINSize);
  HRESULT GetPINInfo(BYTE byPINType, DWORD* pulLeftTimes, BYTE* pbChanged, BYTE* pbyStatus);
  HRESULT GenRandomData(BYTE* pbyBuffer, DWORD ulLength);
  // Changes the user PIN (USER_PIN_INDEX) or the administrator PIN
  // (ADMIN_PIN_INDEX) on the token (the rules are the caller's); tells the
  // providers and the manager (PIN changed, or locked by a last wrong try)
  // and keeps a cached PIN of the token current. The token's answer to a
  // wrong PIN passes as it is.
  HRESULT ChangePin(BYTE byPinType, std::span<const BYTE> oldPin, std::span<const BYTE> newPin);
  // The user was logged out by this module: the token no longer counts as
  // verified and the opened key objects go.
  void ForgetUserLogin();

  // ---- handles
  // The handle of a container's object or a secret key (a data object's is
  // DataObjectHandle's).
  HRESULT ConstructObjectHandleID(CK_OBJECT_CLASS ulObjectType, DWORD ulObjectSpec, DWORD ulObjectID,
                                  CK_OBJECT_HANDLE* pulObjectHandleID) const;
  // A handle's fields; for a data object the key spec is 0 and the object
  // id its record (1 to 4) while the identity names the object a record
  // held when the handle was handed out.
  HRESULT GetObjectInfoFromObjectHandleID(CK_OBJECT_HANDLE ulObjectHandleID, CK_SLOT_ID* pulSlotID,
                                          CK_OBJECT_CLASS* pulObjectType, DWORD* pulObjectSpec,
                                          DWORD* pulObjectID) const;
  // True while the handle names the object it was handed out for. A data
  // object's is checked against the records as last read: a caller that
  // must see another program's changes reads them first (ReloadDataRecords).
  // The key spec of a data object is 0.
  bool IsObjectHandleIDValid(CK_OBJECT_HANDLE ulObjectHandleID, CK_OBJECT_CLASS* pulObjectType,
                             DWORD* pulObjectSpec);
  // The handle of the object in a data record now: a new identity when the
  // record holds another object than the one its last handle was handed
  // out for.
  HRESULT DataObjectHandle(DWORD dwIndex, CK_OBJECT_HANDLE* phObject);
  // A token data object's handle by its layout (class field 0): whether a
  // call on it should read the records again first.
  static constexpr bool IsDataObjectHandle(CK_OBJECT_HANDLE hObject) {
    return (hObject & kDataIdentities) != 0 && ((hObject >> 20) & 0xF) == CKO_DATA;
  }
  HRESULT GetKeyObjectType(CK_OBJECT_HANDLE hObject, DWORD* pdwAlgorithm);
  // The container entry of a certificate or key handle.
  HRESULT GetContainerEntry(CK_OBJECT_HANDLE hObject, ContainerEntry** ppEntry, CK_OBJECT_CLASS* pulClass,
                            DWORD* pdwSpec);

  // ---- key operations (the private key on the token, the public key on
  // the host after an export)
  // dwAlgId: P11_CALG_RSA_SIGN (CKM_RSA_PKCS: any input of at most k-11
  // bytes, signed as it stands), P11_CALG_SM2_SIGN (a 32-byte SM3 digest)
  // or a hash ALG_ID.
  HRESULT PriKeySignHash(const char* pszContainerName, DWORD dwKeySpec, DWORD dwAlgId, std::span<const BYTE> digest,
                         std::vector<BYTE>* pSignature);
  HRESULT PriKeySignData(CK_OBJECT_HANDLE hKey, DWORD dwAlgId, std::span<const BYTE> data,
                         std::vector<BYTE>* pSignature);
  HRESULT PriKeyDecrypt(CK_OBJECT_HANDLE hKey, std::span<const BYTE> cipher, CSecureBuffer* pPlain);
  // ulMechanism: CKM_RSA_PKCS (at most k-11 bytes), CKM_RSA_X_509 (exactly
  // k bytes, raw) or CKM_SM2_CRYPT.
  HRESULT PubKeyEncrypt(CK_OBJECT_HANDLE hKey, CK_MECHANISM_TYPE ulMechanism, std::span<const BYTE> plain,
                        std::vector<BYTE>* pCipher);
  // S_OK for a valid signature.
  HRESULT PubKeyVerify(CK_OBJECT_HANDLE hKey, DWORD dwAlgId, std::span<const BYTE> source,
                       std::span<const BYTE> signature);
  HRESULT ImportRSAPrivateKey(const char* pszContainerName, DWORD ulObjectSpec, std::span<const BYTE> n,
                              std::span<const BYTE> e, std::span<const BYTE> d);
  HRESULT ImportCertificate(const char* pszContainerName, DWORD ulObjectSpec, std::span<const BYTE> cert);

  // ---- key pairs
  // C_GenerateKeyPair: the mechanism gives the key type, the templates the
  // size and, optionally, the CKA_ID (ContainerIds.h: the container and,
  // by a "#1"/"#2" suffix, the key spec). Without a suffix the usage decides
  // the key spec (signing alone: the signature pair); without an id the module
  // names the container. A container this call had to create is removed
  // again when the generation fails; one that existed is never touched.
  HRESULT GenerateKeyPairByAttributes(const CK_MECHANISM* pMechanism, const CK_ATTRIBUTE* pPublicKeyTemplate,
                                      CK_ULONG ulPublicKeyAttributeCount, const CK_ATTRIBUTE* pPrivateKeyTemplate,
                                      CK_ULONG ulPrivateKeyAttributeCount, CK_OBJECT_HANDLE* phPublicKey,
                                      CK_OBJECT_HANDLE* phPrivateKey);
  HRESULT GenKeyPair(const char* pszContainerName, DWORD ulObjectSpec, DWORD ulKeyLength);
  // A container name that is neither listed nor on the token.
  HRESULT ChooseContainerName(std::string* pstrName);
  // C_UnwrapKey: a new exchange key pair for an existing container,
  // delivered encrypted (RSA: the five-element envelope; SM2: one DER leaf).
  // The unwrapping key must be that container's exchange private key (the
  // one whose CKA_UNWRAP is true) and the mechanism its cipher's
  // (CKM_RSA_PKCS or CKM_SM2_CRYPT).
  HRESULT UnWrapKey(const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hUnwrappingKey, const BYTE* pWrappedKey,
                    CK_ULONG ulWrappedKeyLen, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulAttributeCount,
                    CK_OBJECT_HANDLE* phKey);
  HRESULT ImportEncryptedPrivateKey(const char* pszContainerName, DWORD ulObjectSpec, DWORD ulKeyLength,
                                    std::span<const BYTE> encryptedPriKey, std::span<const BYTE> encryptedSymKey);

  // SM2 key agreement with the exchange key pair. The checks run (an SM2
  // exchange key of this slot, both Z values computable); the agreement
  // itself needs the static private key on the token in a form it does not
  // offer, so the answer is CKR_FUNCTION_NOT_SUPPORTED and the caller's
  // buffer is left as it was, rather than a key of zeros.
  HRESULT SM2GenerateAgreementKey(CK_OBJECT_HANDLE hPriKey, const BYTE* pPubKeyData, const BYTE* pTmpPubKeyData,
                                  const BYTE* pTmpPriKeyData, const BYTE* pPeerPubKeyData,
                                  const BYTE* pPeerTmpPubKeyData, DWORD dwPassThrough, DWORD ulMasterKeyLength,
                                  BYTE* pbyMasterKey);

  // ---- C_CreateObject (keys and certificates of containers, secret keys)
  HRESULT CreateRSAPriKeyObjectByAttributes(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                            CK_OBJECT_HANDLE* pulObjectHandleID);
  // The template's modulus and exponent must be the token's key of that
  // container and spec: the object is a view of that key.
  HRESULT CreatePublicKeyObjectByAttributes(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                            CK_OBJECT_HANDLE* pulObjectHandleID);
  // Written to the container only when its whole public key is the
  // container's key of that spec.
  HRESULT CreateCertificateObjectByAttributes(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                              CK_OBJECT_HANDLE* pulObjectHandleID);
  HRESULT CreateSymKeyObjectByAttributes(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                         CK_OBJECT_HANDLE* pulObjectHandleID);
  // S_OK when the certificate's subject public key is the container's key.
  HRESULT CheckCertMatchedWithContainer(std::span<const BYTE> cert, const char* pszContainerName, DWORD dwKeySpec);

  // ---- C_FindObjects: one search per class. A template without CKA_CLASS
  // searches this class; one naming another class is refused (0x80070012).
  // At most ulMaxObjectCount handles per call; the resume point (position,
  // find spec) a call hands out is passed to the next one, 0/0 the first
  // time. Past the end a search keeps answering nothing.
  HRESULT FindPrivateKeyByAttributes(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_ULONG ulMaxObjectCount,
                                     DWORD ulPosition, DWORD ulFindObjectSpec, DWORD* pulNewPosition,
                                     DWORD* pulNewFindObjectSpec, CK_OBJECT_HANDLE* phObject,
                                     CK_ULONG* pulObjectCount);
  HRESULT FindPublicKeyByAttributes(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_ULONG ulMaxObjectCount,
                                    DWORD ulPosition, DWORD ulFindObjectSpec, DWORD* pulNewPosition,
                                    DWORD* pulNewFindObjectSpec, CK_OBJECT_HANDLE* phObject,
                                    CK_ULONG* pulObjectCount);
  HRESULT FindCertificateByAttributes(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_ULONG ulMaxObjectCount,
                                      DWORD ulPosition, DWORD ulFindObjectSpec, DWORD* pulNewPosition,
                                      DWORD* pulNewFindObjectSpec, CK_OBJECT_HANDLE* phObject,
                                      CK_ULONG* pulObjectCount);
  HRESULT FindSymKeyByAttributes(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_ULONG ulMaxObjectCount,
                                 DWORD ulPosition, DWORD* pulNewPosition, CK_OBJECT_HANDLE* phObject,
                                 CK_ULONG* pulObjectCount);
  // Private data objects are found only when bWithPrivate (the caller's
  // user is logged in).
  HRESULT FindDataObjectByAttributes(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_ULONG ulMaxObjectCount,
                                     DWORD ulPosition, DWORD* pulNewPosition, CK_OBJECT_HANDLE* phObject,
                                     CK_ULONG* pulObjectCount, bool bWithPrivate);

  // ---- C_DestroyObject and the objects' enable bytes. ulObjectID is the
  // handle's object id (a container's identity, a secret key's position).
  HRESULT SetObjectEnable(CK_OBJECT_CLASS ulObjectType, DWORD ulObjectSpec, DWORD ulObjectID, BYTE byEnable);
  // A private key goes with its whole container (its public key and
  // certificate too) when the container holds nothing of the other key
  // spec; a certificate only when it is all its container holds; a public
  // key never while its private key is there. Otherwise
  // TOKEN_E_ACTION_PROHIBITED and nothing changes. Every handle of a
  // deleted container is invalid.
  HRESULT DeleteKeyAndCertObject(CK_OBJECT_CLASS ulObjectType, DWORD ulObjectSpec, DWORD ulObjectID);
  HRESULT DestroyObject(CK_OBJECT_HANDLE hObject, const P11SessionRights& rights);

  // ---- data objects (C_CreateObject, C_GetAttributeValue,
  // C_SetAttributeValue of CKO_DATA)
  HRESULT CreateDataObjectByAttributes(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                       CK_OBJECT_HANDLE* pulObjectHandleID, const P11SessionRights& rights);
  // Every entry is answered by the standard's rules (as the key and
  // certificate read-outs do).
  HRESULT GetAttributeByHandle(CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                               const P11SessionRights& rights);
  // The whole template is checked before anything changes.
  HRESULT SetAttributeByHandle(CK_OBJECT_HANDLE hObject, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                               const P11SessionRights& rights);
  HRESULT LoadDataObjRecord();
  // The records read again from the token, as another program may have
  // changed them, and the values read before forgotten (another program
  // may have written an object's content files alone): a search then
  // compares what the token holds now. Unchanged records are kept as they
  // are; a record file that cannot be read leaves them as they were and
  // answers its failure (a value that cannot be read does not).
  HRESULT ReloadDataRecords();
  // The records as the token holds them, read in the hold of the write
  // that follows: the write keeps every record another program changed
  // since the call began, and a handle whose record now holds another
  // object is refused. A token that cannot be held or read refuses the
  // write rather than write from the old copy.
  HRESULT ReadDataRecordsToAct(const CTokenActHold& hold);
  HRESULT SaveDataObjRecord();
  // True when a record in use has exactly this application and label.
  bool IsDataObjectExists(std::span<const BYTE> application, std::span<const BYTE> label) const;
  // Replaces the record's value: all its content files go, then the new
  // ones are written.
  HRESULT WriteObject(DWORD dwIndex, std::span<const BYTE> value);
  HRESULT ClearDataObjectFiles(DWORD dwIndex);
  HRESULT GetObjectContentByIndex(DWORD dwIndex, std::vector<BYTE>* pValue);
  HRESULT DeleteDataObjectByIndex(DWORD dwIndex);
  DWORD DataObjectCount() const;

  // ---- secret keys
  HRESULT AddSymKey(std::unique_ptr<SymKeyHandle> pKey, CK_OBJECT_HANDLE* phObject);

  // ---- IP11ObjectSource
  HRESULT GetObjectInfo(CK_OBJECT_HANDLE hObject, DWORD* pdwKeySpec, ZI_CONTAINER* pContainer) override;
  HRESULT GetContainerType(CK_OBJECT_HANDLE hObject, DWORD* pdwKind) override;
  HRESULT ExportPubKey(CK_OBJECT_HANDLE hObject, P11PublicKey* pKey) override;
  HRESULT ExportCertificate(CK_OBJECT_HANDLE hObject, std::vector<BYTE>* pCert) override;
  HRESULT GetSymKeyHandle(CK_OBJECT_HANDLE hObject, SymKeyHandle** ppKey) override;

  // ---- state for the slot and token queries
  const BYTE* DeviceInfo() const { return m_deviceInfo.data(); }
  CK_FLAGS TokenFlags() const { return m_ulTokenFlags; }
  CK_SLOT_ID SlotID() const { return m_ulSlotID; }
  BYTE Retries() const { return m_byRetries; }
  // A wrong user PIN was given to this object's token since its last right
  // one (PKCS#11's CKF_USER_PIN_COUNT_LOW).
  bool UserPinFailed() const { return m_bUserPinFailed; }
  const std::string& Serial() const { return m_strSerial; }
  IDeviceOperator* Device() const { return m_pDevCtx; }
  IP11UserPrompt& Prompt() const { return *m_pPrompt; }
  DataObjectRecord* DataRecords() { return m_objRec.data(); }

 private:
  // The exported key of a public-key handle and whether it is SM2.
  HRESULT HostPublicKey(const wchar_t* pszFn, CK_OBJECT_HANDLE hKey, P11PublicKey* pKey, bool* pbSm2);
  // The key object of a private-key handle and its container entry.
  HRESULT ResolveKey(CK_OBJECT_HANDLE hKey, CK_OBJECT_CLASS ulClass, ContainerEntry** ppEntry, DWORD* pdwSpec);
  // A finished digest, or data hashed on the host after prefix (SM2's Z).
  HRESULT SignWithHash(const char* pszContainerName, DWORD dwKeySpec, BYTE byHashId, std::span<const BYTE> digest,
                       std::span<const BYTE> prefix, std::span<const BYTE> data, std::vector<BYTE>* pSignature);
  // The key object of a container's key: the one opened before while the
  // container is listed, else opened now (and kept when the container is
  // listed; handed out in *pTransient otherwise).
  HRESULT UserKey(const char* pszContainerName, DWORD dwKeySpec, KeyObjectPtr* pTransient, CAsymKeyObject** ppKey,
                  BYTE* pbyAlg);
  // The PIN road when the user is not verified yet, then UserKey.
  HRESULT VerifiedUserKey(const char* pszContainerName, DWORD dwKeySpec, KeyObjectPtr* pTransient,
                          CAsymKeyObject** ppKey, BYTE* pbyAlg);
  void DropUserKey(const char* pszContainerName, DWORD dwKeySpec);
  // The raw PKCS #1 v1.5 signature of input (at most k-11 bytes): the
  // type 1 block made here, the token's raw private-key operation on it.
  HRESULT SignRawPkcs1(const char* pszContainerName, DWORD dwKeySpec, std::span<const BYTE> input,
                       std::vector<BYTE>* pSignature);
  // Forgets what was opened or read of a container's keys (key objects,
  // public keys), or of every container's.
  void DropKeys(WORD wObjectId);
  void DropAllKeys();
  // Before a key operation: the PIN road runs first only when this object
  // does not believe the user verified; otherwise the operation goes to the
  // token at once and the token's "security status not satisfied" runs the
  // road from the callback (once, then the operation once more).
  HRESULT EnsureUserVerified();
  // Refreshes a container's record from the token after an import or a
  // generation, and its identity: a pair made again in place makes the
  // container another object (the entry pointers held before are gone).
  HRESULT RefreshContainer(const char* pszContainerName);
  // The public key of a container's pair as the token exports it, raw.
  HRESULT KeyPrint(const std::string& strName, DWORD dwSpec, std::vector<BYTE>* pPrint);
  // A container's certificate of dwSpec as the token holds it.
  HRESULT CertPrint(const std::string& strName, DWORD dwSpec, std::vector<BYTE>* pPrint);
  // The container a key or certificate template names, made on the token
  // when bCreate and missing.
  HRESULT ContainerForTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, bool bCreate, bool bTokenRequired,
                               ContainerEntry** ppEntry, DWORD* pdwSpec);
  HRESULT VerifyWithCallback(const BYTE* pbyPIN, DWORD dwPINSize, CallbackContext* pContext);
  void ClearCertificateCache();
  void ClearDataValueCache();
  // The records loaded from the token, once, before anything changes them.
  HRESULT EnsureDataRecords();
  HRESULT DataObjectIndex(CK_OBJECT_HANDLE hObject, const P11SessionRights& rights, DWORD* pdwIndex);
  HRESULT DeleteContainerOf(ContainerEntry* pEntry);
  HRESULT FindContainerObjects(CK_OBJECT_CLASS ulClass, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                               CK_ULONG ulMaxObjectCount, DWORD ulPosition, DWORD ulFindObjectSpec,
                               DWORD* pulNewPosition, DWORD* pulNewFindObjectSpec, CK_OBJECT_HANDLE* phObject,
                               CK_ULONG* pulObjectCount);

  std::array<BYTE, 288> m_deviceInfo{};
  std::string m_strTokenName;
  CK_FLAGS m_ulTokenFlags = 0;
  CK_SLOT_ID m_ulSlotID = 0;
  BYTE m_byRetries = 0;
  IDeviceOperator* m_pDevCtx = nullptr;
  std::string m_strSerial;
  IP11UserPrompt* m_pPrompt = nullptr;
  std::vector<ContainerEntry> m_vtrContainerSet;
  // Every name of the token's last enumeration, empty containers too.
  std::vector<std::string> m_vtrListedNames;
  std::vector<SymKeyEntry> m_vtrSymKeyHandleSet;
  std::array<DataObjectRecord, MAX_DATA_RECORD_NUMBER> m_objRec{};
  // The record file read (or found missing) since the device was opened:
  // a record file that could not be read is never overwritten.
  bool m_bDataRecordsLoaded = false;
  // Values already read, by record index; wiped when dropped.
  std::map<DWORD, std::vector<BYTE>> m_dataValueCache;
  // Container identities by name, with the stamps the name had when the
  // identity was given: kept while the token lists the name under that
  // container stamp, and its key pairs under their stamps. Indexes of the
  // per-spec arrays: key spec - 1.
  struct SContainerIdentity {
    WORD wObjectId = 0;
    // The pairs' and certificates' object ids (ContainerEntry::rgwPairId,
    // ContainerEntry::rgwCertId).
    std::array<WORD, 2> rgwPairId{};
    std::array<WORD, 2> rgwCertId{};
    std::uint64_t llStamp = 0;
    std::array<std::uint64_t, 2> rgllKeyStamp{};
    std::array<std::uint64_t, 2> rgllCertStamp{};
    // The container held a key pair, a certificate, of that key spec when
    // last listed.
    std::array<bool, 2> rgbHadKey{};
    std::array<bool, 2> rgbHadCert{};
    // Without a usable change count: each pair's public key as exported,
    // and each certificate as read, when the identity was given (empty:
    // none), what a read of the list and the check at the act compare.
    std::array<std::vector<BYTE>, 2> rgKeyPrint;
    std::array<std::vector<BYTE>, 2> rgCertPrint;
  };
  std::map<std::string, SContainerIdentity> m_containerIds;
  // The token's change count shared with the user's other processes (null
  // when it cannot be opened: changes of other processes are then seen at
  // searches and data-object calls only), and the count when the
  // containers and records were last read.
  std::unique_ptr<CTokenChanges> m_pChanges;
  std::uint64_t m_llSeenChanges = 0;
  SObjectNumbering m_ownNumbering;
  SObjectNumbering* m_pNumbering = &m_ownNumbering;
  // Per data record: the object its handles were last handed out for (as
  // the record read then) and its identity.
  struct SIssuedData {
    bool bIssued = false;
    DWORD dwIdentity = 0;
    DataObjectRecord record;
  };
  // The record index of a data object's identity; false for none.
  bool DataRecordOf(DWORD dwIdentity, DWORD* pdwIndex) const;
  // The secret key entry of an object id, or null.
  SymKeyEntry* FindSymKey(DWORD dwObjectId);
  std::array<SIssuedData, MAX_DATA_RECORD_NUMBER> m_issuedData{};
  // Certificate values already read, by container identity and key spec;
  // cleared whenever the list is reloaded.
  std::map<std::pair<WORD, DWORD>, std::vector<BYTE>> m_certCache;
  // Key objects opened on the token, by container identity and key spec;
  // dropped whenever the list is reloaded or changed, on logout, on a
  // failed operation and before the device closes.
  std::map<std::pair<WORD, DWORD>, std::pair<KeyObjectPtr, BYTE>> m_openKeys;
  // Public keys already exported, kept and dropped with the key objects.
  std::map<std::pair<WORD, DWORD>, P11PublicKey> m_pubKeys;
  // The user PIN was verified through this object, or the token said it
  // was verified (perhaps by another program), and not reset by this
  // object since. Only a belief: another program may verify or reset the
  // token behind it at any time, and the token's answer then runs the PIN
  // road from the callback.
  bool m_bUserVerified = false;
  bool m_bUserPinFailed = false;
};

}  // namespace zimo::p11
