// One open token as the flat middleware API sees it: the device handle it
// hands out. The order of the virtual operations is part of the library's
// binary contract with its callers; append, never reorder.
//
// Callers hold the token's mutex around every operation: no operation takes
// it itself.
#pragma once

#include <zimo/CAPDUContainer.h>
#include <zimo/ZiDefs.h>

// Declares the abstract set of operations on one open token; each returns an HRESULT and passes
// its results out through pointers. Containers are addressed by name, COS files by a 16-bit id and
// flash by offset. Work with a key goes on through the objects handed out here: a CAsymKeyObject
// from GenerateKeyPair, ImportKeyPair, NewAsymKey or GetUserKey, a CSymKeyHandle from InitSymKey.
// A PIN verification has to come before private-key work, because the key objects send the auth
// code kept from the last one.
class CAsymKeyObject;
class CSymKeyHandle;

// Every operation is pure virtual, so a slot appended at the end must also be implemented by each
// concrete operator before that operator can be instantiated again.
class IDeviceOperator : public CZiHandle {
 public:
  // Overrides the virtual destructor of CZiHandle, so a delete through the base handle type runs
  // the implementation's destructor. It opens the numbering that the trailing comments carry on.
  ~IDeviceOperator() override = default;  // 0

  // Containers. EnumContainer with NULL names asks the size and refreshes
  // the container cache; with a buffer it writes the cached names.
  virtual HRESULT EnumContainer(char* pszContainerNames, unsigned* pnSize) = 0;            // 1
  virtual HRESULT CreateContainer(const char* pszContainerName) = 0;                       // 2
  virtual HRESULT DeleteContainer(const char* pszContainerName) = 0;                       // 3
  virtual HRESULT ReadContainer(ZI_CONTAINER* pContainer, BOOL bFromMemoryOnly) = 0;       // 4

  // PINs: byPinType 1 user, 0 administrator.
  virtual HRESULT VerifyPIN(BYTE byPinType, const char* pszPinBuf, BYTE nPinLen) = 0;      // 5
  // Both lengths are single bytes: a PIN length above 255 is cut on conversion, 256 arriving as 0,
  // so callers check the range before the call.
  virtual HRESULT ChangePIN(BYTE byPinType, const char* pszOldPin, BYTE nOldPinLen, const char* pszNewPin,
                            BYTE nNewPinLen) = 0;                                          // 6
  virtual HRESULT UnlockPIN(BYTE byUnlockFlag, BYTE* pbyUnlockBuf, unsigned* pnUnlockBufLen) = 0;  // 7
  virtual HRESULT GetPINStatus(BYTE byPinType, BYTE* pnLeftTimes, BYTE* pnSecStatus, BYTE* pnDefault,
                               BYTE* pbyExtraStatus) = 0;                                  // 8

  // External authentication and the secure channel.
  virtual HRESULT ComputeExternAuthKey(const BYTE* pbyChipSN, unsigned nSNLen, BYTE* pbyExternAuthKey) = 0;  // 9
  virtual HRESULT ExternalAuth(const BYTE* pbyAuthKey) = 0;                                // 10
  virtual HRESULT SetSessionKey(BOOL bForce) = 0;                                          // 11
  virtual HRESULT ClearAuthCode() = 0;                                                     // 12
  virtual HRESULT InitTokenUser(BYTE byResetFlag, BYTE* pbyResetBuf, unsigned* pnResetBufLen) = 0;  // 13

  // Keys, certificates, hashing and symmetric keys.
  virtual HRESULT GenerateRandom(BYTE bySource, BYTE nRandLen, BYTE* pbyRandomData) = 0;  // 14
  virtual HRESULT GenerateKeyPair(const char* pszContainerName, BYTE byKeySpec, BYTE byAlgID,
                                  CAsymKeyObject** ppKeyCtx) = 0;                          // 15
  virtual HRESULT ImportEncSessionKey(WORD wKeyID, const BYTE* pbyEncKey, unsigned nEncKeyLen) = 0;  // 16
  virtual HRESULT ImportKeyPair(const char* pszContainerName, BYTE byKeyType, BYTE byAlgID, const void* pKeyBuf,
                                unsigned nKeyLen, const BYTE* pbyEncSymKey, unsigned nEncSymKeyLen,
                                CAsymKeyObject** ppKeyCtx) = 0;                            // 17
  virtual HRESULT ExportPublicKey(const char* pszContainerName, BYTE byKeySpec, BYTE* pbyAlgID, BYTE* pbyKeyBuf,
                                  unsigned* pnKeySize) = 0;                                // 18
  virtual HRESULT ImportCert(const char* pszContainerName, BYTE byKeySpec, const BYTE* pbyCertBuf,
                             unsigned nCertLen) = 0;                                       // 19
  virtual HRESULT ExportCert(const char* pszContainerName, BYTE byKeySpec, BYTE* pbyCertBuf,
                             unsigned* pnCertLen) = 0;                                     // 20
  // Takes the algorithm and key id directly, the two values a key object puts into its token
  // commands. GetUserKey starts from a container name and key spec instead and reports the
  // algorithm back.
  virtual HRESULT NewAsymKey(BYTE byAlgID, WORD wKeyID, CAsymKeyObject** ppKeyCtx) = 0;   // 21
  virtual HRESULT GetUserKey(const char* pszContainerName, BYTE byKeySpec, BYTE* pbyAlgID,
                             CAsymKeyObject** ppKeyCtx) = 0;                               // 22
  virtual HRESULT GetZValue(const char* pszContainerName, BYTE* pbyZValue) = 0;           // 23
  virtual HRESULT HashInit(BYTE byHashAlgID, void** ppHashHandle) = 0;                     // 24
  // Neither this nor HashFinal takes the handle HashInit gave out, so the hash they continue is
  // state of the operator itself and the calls must follow HashInit in order.
  virtual HRESULT HashUpdate(const BYTE* pbyDataBuf, unsigned nDataLen) = 0;               // 25
  virtual HRESULT HashFinal(BYTE* pbyDigestBuf, unsigned* pnDigestLen) = 0;                // 26
  // Key and IV come without lengths. CGMSymKeyHandle, for one, reads 16 bytes of each and takes a
  // null IV as zeros.
  virtual HRESULT InitSymKey(BYTE byAlgID, BYTE byCryptType, BYTE byMode, const BYTE* pbyKey, const BYTE* pbyIV,
                             CSymKeyHandle** ppSymKeyHandle) = 0;                          // 27
  virtual HRESULT SignWithAdminKey(const BYTE* pbyRawBuf, unsigned nRawLen, BYTE* pbySignBuf,
                                   unsigned* pnSignLen) = 0;                               // 28

  // Token data.
  virtual HRESULT GetChipSN(BYTE* pbyChipSN, unsigned* pnSNLen) = 0;                       // 29
  virtual HRESULT EraseMF() = 0;                                                           // 30
  virtual HRESULT EraseCOS() = 0;                                                          // 31
  virtual HRESULT InitTokenFile() = 0;                                                     // 32
  virtual HRESULT InitTokenApp() = 0;                                                      // 33
  virtual HRESULT GetTokenAppInfo(char* pszAppName, BYTE* pAppInfo) = 0;                   // 34
  // No capacity is passed: the buffer must hold the whole 288-byte block laid out as
  // ZI_DEVICE_INFO_BLOCK.
  virtual HRESULT GetDeviceInfo(BYTE* pDevInfo) = 0;                                       // 35
  virtual HRESULT SetTokenLabel(const char* pszLabel, unsigned nLabelLen) = 0;             // 36
  virtual HRESULT GetTokenLabel(char* pszLabel, unsigned* pnLabelLen) = 0;                 // 37
  virtual HRESULT SetTokenSN(const char* pszSN, unsigned nSNLen) = 0;                      // 38
  virtual HRESULT GetTokenSN(char* pszSN, unsigned* pnSNLen) = 0;                          // 39
  virtual HRESULT WriteFlash(unsigned nOffset, const BYTE* pbyInBuf, unsigned nInLen) = 0; // 40
  // The length goes in by value, so a shorter count cannot be reported through it, unlike pnOutLen
  // of ReadCosFile.
  virtual HRESULT ReadFlash(unsigned nOffset, BYTE* pbyOutBuf, unsigned nOutLen) = 0;      // 41
  virtual HRESULT EraseFlash() = 0;                                                        // 42
  virtual HRESULT GetCosFileInfo(WORD wFileID, BYTE byInfoType, unsigned nBufSize, BYTE* pbyDataBuf) = 0;  // 43
  virtual HRESULT CreateCosFile(WORD wFileID, WORD wFileSize) = 0;                         // 44
  virtual HRESULT DeleteCosFile(WORD wFileID) = 0;                                         // 45
  // Offset first, file id second (the flat API takes them the other way round).
  virtual HRESULT WriteCosFile(WORD wOffset, WORD wFileID, const BYTE* pbyInbuf, unsigned nInLen) = 0;  // 46
  // Offset and file id are both WORD, so a call with the two swapped still compiles and addresses
  // another file.
  virtual HRESULT ReadCosFile(WORD wOffset, WORD wFileID, BYTE* pbyOutbuf, unsigned* pnOutLen) = 0;     // 47
};
