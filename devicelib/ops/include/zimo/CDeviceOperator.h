// The standard device operator: every token operation of the flat API, on
// one open device context that it owns once initialised.
#pragma once

#include <zimo/CDeviceContext.h>
#include <zimo/CTokenChanges.h>
#include <zimo/IDeviceOperator.h>

#include <memory>
#include <vector>

// Data file of the token log: 64 entries of 16 bytes.
constexpr WORD ZI_LOG_FILE_ID = 0xA000;
constexpr WORD ZI_LOG_FILE_SIZE = 1024;
constexpr unsigned ZI_LOG_ENTRY_LEN = 16;
constexpr unsigned ZI_LOG_ENTRY_COUNT = 64;

// Product id of the administrator device, the one model without a button.
constexpr WORD ZI_PID_ADMIN_DEVICE = 0xF00B;

class CDeviceOperator : public IDeviceOperator {
 public:
  explicit CDeviceOperator(CDeviceContext* pDeviceContext);
  ~CDeviceOperator() override;
  CDeviceOperator(const CDeviceOperator&) = delete;
  CDeviceOperator& operator=(const CDeviceOperator&) = delete;

  // Reads the device information and, unless bit 0 of dwFlags is set, runs
  // the external authentication; takes the token's mutex for the duration.
  HRESULT Initialize(DWORD dwFlags);
  // Closes and deletes the device context; a failing close keeps it.
  HRESULT Finalize();

  CDeviceContext* GetDeviceContext() const { return m_pDeviceContext; }

  // ---- IDeviceOperator
  HRESULT EnumContainer(char* pszContainerNames, unsigned* pnSize) override;
  HRESULT CreateContainer(const char* pszContainerName) override;
  HRESULT DeleteContainer(const char* pszContainerName) override;
  HRESULT ReadContainer(ZI_CONTAINER* pContainer, BOOL bFromMemoryOnly) override;
  HRESULT VerifyPIN(BYTE byPinType, const char* pszPinBuf, BYTE nPinLen) override;
  HRESULT ChangePIN(BYTE byPinType, const char* pszOldPin, BYTE nOldPinLen, const char* pszNewPin,
                    BYTE nNewPinLen) override;
  HRESULT UnlockPIN(BYTE byUnlockFlag, BYTE* pbyUnlockBuf, unsigned* pnUnlockBufLen) override;
  HRESULT GetPINStatus(BYTE byPinType, BYTE* pnLeftTimes, BYTE* pnSecStatus, BYTE* pnDefault,
                       BYTE* pbyExtraStatus) override;
  HRESULT ComputeExternAuthKey(const BYTE* pbyChipSN, unsigned nSNLen, BYTE* pbyExternAuthKey) override;
  HRESULT ExternalAuth(const BYTE* pbyAuthKey) override;
  HRESULT SetSessionKey(BOOL bForce) override;
  HRESULT ClearAuthCode() override;
  HRESULT InitTokenUser(BYTE byResetFlag, BYTE* pbyResetBuf, unsigned* pnResetBufLen) override;
  HRESULT GenerateRandom(BYTE bySource, BYTE nRandLen, BYTE* pbyRandomData) override;
  HRESULT GenerateKeyPair(const char* pszContainerName, BYTE byKeySpec, BYTE byAlgID,
                          CAsymKeyObject** ppKeyCtx) override;
  HRESULT ImportEncSessionKey(WORD wKeyID, const BYTE* pbyEncKey, unsigned nEncKeyLen) override;
  HRESULT ImportKeyPair(const char* pszContainerName, BYTE byKeyType, BYTE byAlgID, const void* pKeyBuf,
                        unsigned nKeyLen, const BYTE* pbyEncSymKey, unsigned nEncSymKeyLen,
                        CAsymKeyObject** ppKeyCtx) override;
  HRESULT ExportPublicKey(const char* pszContainerName, BYTE byKeySpec, BYTE* pbyAlgID, BYTE* pbyKeyBuf,
                          unsigned* pnKeySize) override;
  HRESULT ImportCert(const char* pszContainerName, BYTE byKeySpec, const BYTE* pbyCertBuf,
                     unsigned nCertLen) override;
  HRESULT ExportCert(const char* pszContainerName, BYTE byKeySpec, BYTE* pbyCertBuf, unsigned* pnCertLen) override;
  HRESULT NewAsymKey(BYTE byAlgID, WORD wKeyID, CAsymKeyObject** ppKeyCtx) override;
  HRESULT GetUserKey(const char* pszContainerName, BYTE byKeySpec, BYTE* pbyAlgID,
                     CAsymKeyObject** ppKeyCtx) override;
  HRESULT GetZValue(const char* pszContainerName, BYTE* pbyZValue) override;
  HRESULT HashInit(BYTE byHashAlgID, void** ppHashHandle) override;
  HRESULT HashUpdate(const BYTE* pbyDataBuf, unsigned nDataLen) override;
  HRESULT HashFinal(BYTE* pbyDigestBuf, unsigned* pnDigestLen) override;
  HRESULT InitSymKey(BYTE byAlgID, BYTE byCryptType, BYTE byMode, const BYTE* pbyKey, const BYTE* pbyIV,
                     CSymKeyHandle** ppSymKeyHandle) override;
  HRESULT SignWithAdminKey(const BYTE* pbyRawBuf, unsigned nRawLen, BYTE* pbySignBuf, unsigned* pnSignLen) override;
  HRESULT GetChipSN(BYTE* pbyChipSN, unsigned* pnSNLen) override;
  HRESULT EraseMF() override;
  HRESULT EraseCOS() override;
  HRESULT InitTokenFile() override;
  HRESULT InitTokenApp() override;
  HRESULT GetTokenAppInfo(char* pszAppName, BYTE* pAppInfo) override;
  HRESULT GetDeviceInfo(BYTE* pDevInfo) override;
  HRESULT SetTokenLabel(const char* pszLabel, unsigned nLabelLen) override;
  HRESULT GetTokenLabel(char* pszLabel, unsigned* pnLabelLen) override;
  HRESULT SetTokenSN(const char* pszSN, unsigned nSNLen) override;
  HRESULT GetTokenSN(char* pszSN, unsigned* pnSNLen) override;
  HRESULT WriteFlash(unsigned nOffset, const BYTE* pbyInBuf, unsigned nInLen) override;
  HRESULT ReadFlash(unsigned nOffset, BYTE* pbyOutBuf, unsigned nOutLen) override;
  HRESULT EraseFlash() override;
  HRESULT GetCosFileInfo(WORD wFileID, BYTE byInfoType, unsigned nBufSize, BYTE* pbyDataBuf) override;
  HRESULT CreateCosFile(WORD wFileID, WORD wFileSize) override;
  HRESULT DeleteCosFile(WORD wFileID) override;
  HRESULT WriteCosFile(WORD wOffset, WORD wFileID, const BYTE* pbyInbuf, unsigned nInLen) override;
  HRESULT ReadCosFile(WORD wOffset, WORD wFileID, BYTE* pbyOutbuf, unsigned* pnOutLen) override;

  // ---- Container cache, for the key and certificate operations.
  // Both key-id destinations that are given receive the same id.
  HRESULT GetContainerInfo(const char* pszContainerName, BYTE byKeySpec, BYTE* pbyAlgID, WORD* pwKeyID,
                           WORD* pwKeyID2, BOOL bFromMemoryOnly);
  HRESULT UpdateContainerKeyType(const char* pszContainerName, BYTE byKeySpec, BYTE byAlgID);
  HRESULT UpdateContainerCertFlag(const char* pszContainerName, BYTE byKeySpec);

  // ---- Certificate files of a key id: pieces of at most 256 bytes.
  HRESULT WriteCertFile(WORD wKeyID, const BYTE* pbyCertBuf, unsigned nCertLen);
  HRESULT ReadCertFile(WORD wKeyID, BYTE* pbyCertBuf, unsigned* pnCertLen);

  // ---- Token log: appends one entry; a failure is for the caller to trace,
  // never to pass on as its own result.
  HRESULT RecordZimoLog(const char* pszOpName);
  // Copies the log file and reports the number of 16-byte entries read.
  HRESULT ExportZimoLog(BYTE* pLogInfo, unsigned* pnLogSize);

  // ---- Operations with the caller's callback. They work on every operator:
  // the callback is asked for the PIN once when the token answers 6982, and
  // told when the token waits for its button (F321).
  HRESULT VerifyPIN(BYTE byPinType, const char* pszPin, BYTE nPinLen, CSP_OPERATION_CALLBACK CSPOperationCB,
                    void* pCSPContext);
  HRESULT ChangePIN(BYTE byPinType, const char* pszOldPin, BYTE nOldPinLen, const char* pszNewPin, BYTE nNewPinLen,
                    CSP_OPERATION_CALLBACK CSPOperationCB, void* pCSPContext);
  HRESULT InitTokenUser(BYTE byResetFlag, BYTE* pbyResetBuf, unsigned* pnResetBufLen,
                        CSP_OPERATION_CALLBACK CSPOperationCB, void* pCSPContext);
  HRESULT CreateContainer(const char* pszContainerName, CSP_OPERATION_CALLBACK CSPOperationCB, void* pCSPContext);
  HRESULT DeleteContainer(const char* pszContainerName, CSP_OPERATION_CALLBACK CSPOperationCB, void* pCSPContext);
  HRESULT GenerateKeyPair(const char* pszContainerName, BYTE byKeySpec, BYTE byAlgID, CAsymKeyObject** ppKey,
                          CSP_OPERATION_CALLBACK CSPOperationCB, void* pCSPContext);
  HRESULT ImportKeyPair(const char* pszContainerName, BYTE byKeySpec, BYTE byAlgID, const void* pKeyBuf,
                        unsigned nKeyLen, const BYTE* pbyEncSymKey, unsigned nEncSymKeyLen, CAsymKeyObject** ppKey,
                        CSP_OPERATION_CALLBACK CSPOperationCB, void* pCSPContext);
  HRESULT ImportCert(const char* pszContainerName, BYTE byKeySpec, const BYTE* pbyCertBuf, unsigned nCertLen,
                     CSP_OPERATION_CALLBACK CSPOperationCB, void* pCSPContext);
  HRESULT ImportEncSessionKey(WORD wKeyID, const BYTE* pbySymKeyBuf, unsigned nSymKeyLen,
                              CSP_OPERATION_CALLBACK CSPOperationCB, void* pCSPContext);

  // ---- Wireless authentication and identification (button-confirm model's
  // PIN commands; other tokens answer 0x80070101).
  HRESULT WirelessAuth(BYTE byAlgID, const void* pstKey, BYTE* pbySignBuf, unsigned* pnSignLen);
  HRESULT WirelessIdentifyInit(BYTE byAlgID, const void* pstKey, const BYTE* pbySignBuf, unsigned nSignLen,
                               BYTE* pbyResponseRandom, unsigned* pnResponseLen);
  HRESULT WirelessIdentify(BYTE byFlag, const BYTE* pbySponsorRandom, unsigned nSponsorLen,
                           const BYTE* pbyResponseRandom, unsigned nResponseLen, const BYTE* pbySignBuf,
                           unsigned nSignLen);

 protected:
  // The token's change count shared with the user's other processes
  // (CTokenChanges), opened by serial number at the first change this
  // operator makes; null when it cannot be opened.
  CTokenChanges* TokenChanges();
  // Counts one change of the token when it goes: an operation that sent a
  // changing command counts it whatever the token answered, so that other
  // processes read again rather than miss a half-done change.
  class CChangeScope {
   public:
    explicit CChangeScope(CDeviceOperator* pOperator) : m_pOperator(pOperator) {}
    ~CChangeScope() {
      if (CTokenChanges* const pChanges = m_pOperator->TokenChanges(); pChanges != nullptr) pChanges->Bump();
    }
    CChangeScope(const CChangeScope&) = delete;
    CChangeScope& operator=(const CChangeScope&) = delete;

   private:
    CDeviceOperator* m_pOperator;
  };

  // A key pair's stamp (CTokenChanges::StampKeyPair) written before the
  // token makes the pair in the container. A failed command keeps it: the
  // token may have made the pair and lost the reply, and a holder of the
  // old pair's stamp then must not act on the new one.
  void StampKeyPair(const char* pszContainerName, BYTE byKeySpec) {
    if (CTokenChanges* const pChanges = TokenChanges(); pChanges != nullptr) {
      pChanges->StampKeyPair(pszContainerName, byKeySpec);
    }
  }

  CDeviceContext* m_pDeviceContext;
  std::vector<ZI_CONTAINER> m_vtrContainerCache;
  // Used by the thread that holds the token's mutex, as the rest.
  std::unique_ptr<CTokenChanges> m_pTokenChanges;
  bool m_bTokenChangesTried = false;
  unsigned m_nWritePageSize = 256;
  unsigned m_nReadPageSize = 256;
};
