// The device library's flat middleware API: every program that talks to
// tokens calls these functions by name. Handles are opaque pointers owned by
// the caller from the call that makes them to the call that releases them:
// a device handle (OpenDevice / CloseDevice), key objects (GenerateKeyPair,
// ImportKeyPair, GetUserKey and their Ex forms / ReleaseKey), hash objects
// (HashInit / ReleaseHash) and symmetric key handles (SymKeyInit /
// SymKeyFinal). Key objects and token-side symmetric handles work through
// the device that made them and are released before it is closed.
//
// Every function returns 0 or a failure code (ZiDefs.h); none throws.
#pragma once

#include <zimo/CAPDUContainer.h>
#include <zimo/ZiDefs.h>

class IDeviceOperator;
class CAsymKeyObject;
class CHashObject;
class CSymKeyHandle;

extern "C" {

// ---------------------------------------------------------------- devices, containers, PINs, keys
HRESULT GetDeviceID(int enumDrvType, const char* pszDevName, int* pnVID, int* pnPID);
HRESULT EnumDevice(int enumDrvType, WORD nPID, char* pszDevNames, unsigned* pnSize);
HRESULT OpenDevice(int enumDrvType, const char* pszDevName, DWORD dwFlags, IDeviceOperator** ppDevCtx);
HRESULT CloseDevice(IDeviceOperator** ppDevCtx);
// 0 while the device handle still reaches the token it was opened on; the
// transport's failure once that token has left, also when it (or another
// like it) is back in the same place: the caller's state of that token
// (its login, its sessions) is gone with it, and only a new OpenDevice
// reaches the new arrival. Sends the token nothing and does not wait for
// its mutex, so it is cheap enough for every call of a caller that keeps a
// device open. Linked in by callers of the library; not in the dispatch
// record, whose version 1.0 and 71 places callers of it index by.
HRESULT CheckDevice(IDeviceOperator* pDevCtx);
// Holds the token's mutex past the call, for the calling thread, until
// ReleaseDeviceHold: a caller checks what it knows of the token (the
// shared change count's stamps, a record read again) and sends the
// command that acts on it in one hold, with no other program's change
// between. The library's own calls in the hold take the mutex again, as
// its owner may. Linked in by callers of the library; not in the
// dispatch record.
HRESULT HoldDevice(IDeviceOperator* pDevCtx);
HRESULT ReleaseDeviceHold(IDeviceOperator* pDevCtx);
HRESULT EnumContainer(IDeviceOperator* pDevCtx, char* pszContainerNames, unsigned* pnSize);
HRESULT CreateContainer(IDeviceOperator* pDevCtx, const char* pszContainerName);
HRESULT DeleteContainer(IDeviceOperator* pDevCtx, const char* pszContainerName);
HRESULT ReadContainer(IDeviceOperator* pDevCtx, ZI_CONTAINER* pContainer);
HRESULT VerifyPIN(IDeviceOperator* pDevCtx, BYTE byPinType, const char* pszPin, BYTE nPinLen);
HRESULT ChangePIN(IDeviceOperator* pDevCtx, BYTE byPinType, const char* pszOldPin, BYTE nOldPinLen,
                  const char* pszNewPin, BYTE nNewPinLen);
HRESULT UnlockPIN(IDeviceOperator* pDevCtx, BYTE byUnlockFlag, BYTE* pbyUnlockBuf, unsigned* pnUnlockBufLen);
HRESULT GetPINStatus(IDeviceOperator* pDevCtx, BYTE byPinType, BYTE* pnLeftTimes, BYTE* pnSecStatus,
                     BYTE* pnDefault);
HRESULT ExternalAuth(IDeviceOperator* pDevCtx);
HRESULT SetSessionKey(IDeviceOperator* pDevCtx);
HRESULT ResetSecurity(IDeviceOperator* pDevCtx);
HRESULT InitTokenUser(IDeviceOperator* pDevCtx, BYTE byResetFlag, BYTE* pbyResetBuf, unsigned* pnResetBufLen);
HRESULT GenerateRandom(IDeviceOperator* pDevCtx, BYTE bySource, BYTE nRandLen, BYTE* pbyRandomData);
HRESULT GenerateKeyPair(IDeviceOperator* pDevCtx, const char* pszContainerName, BYTE byKeySpec, BYTE byAlgID,
                        CAsymKeyObject** ppKeyCtx);
HRESULT ImportKeyPair(IDeviceOperator* pDevCtx, const char* pszContainerName, BYTE byKeySpec, BYTE byAlgID,
                      const void* pKey, unsigned nKeyLen, const BYTE* pbyEncSymKey, unsigned nEncSymKeyLen,
                      CAsymKeyObject** ppKeyCtx);
HRESULT ExportPublicKey(IDeviceOperator* pDevCtx, const char* pszContainerName, BYTE byKeySpec, BYTE* pbyAlgID,
                        BYTE* pbyPubKey, unsigned* pnKeySize);
HRESULT ImportCert(IDeviceOperator* pDevCtx, const char* pszContainerName, BYTE byKeySpec, const BYTE* pbyCertBuf,
                   unsigned nCertLen);
HRESULT ExportCert(IDeviceOperator* pDevCtx, const char* pszContainerName, BYTE byKeySpec, BYTE* pbyCertBuf,
                   unsigned* pCertLen);
HRESULT GetUserKey(IDeviceOperator* pDevCtx, const char* pszContainerName, BYTE byKeySpec, BYTE* pbyAlgID,
                   CAsymKeyObject** ppKeyCtx);
HRESULT ReleaseKey(CAsymKeyObject** ppKeyCtx);
// Not supported: kept for its place in the dispatch record.
HRESULT SignRawMessage(void* pvArg1, void* pvArg2, void* pvArg3, void* pvArg4, BYTE* pbySignBuf,
                       unsigned* pnSignLen);
HRESULT PrikeyDec(CAsymKeyObject* pKeyCtx, const BYTE* pbyInBuf, unsigned nInLen, BYTE* pbyOutBuf,
                  unsigned* pnOutLen);
HRESULT VerifySignature(CAsymKeyObject* pKeyCtx, CHashObject* pHashHandle, const BYTE* pbySignBuf,
                        unsigned nSignLen);
HRESULT PubkeyEnc(CAsymKeyObject* pKeyCtx, const BYTE* pbyInBuf, unsigned nInLen, BYTE* pbyOutBuf,
                  unsigned* pnOutLen);
HRESULT SignWithAdminKey(IDeviceOperator* pDevCtx, const BYTE* pbyRawBuf, unsigned nRawLen, BYTE* pbySignBuf,
                         unsigned* pnSignLen);

// ---------------------------------------------------------------- hashing, symmetric keys, token data
HRESULT HashInit(IDeviceOperator* pDevCtx, BYTE byFlag, const char* pszContainerName, BYTE byHashAlgID,
                 CHashObject** ppHashHandle);
HRESULT HashSet(CHashObject* pHashHandle, const BYTE* pbyDigestBuf, unsigned nDigestLen);
HRESULT HashUpdate(CHashObject* pHashHandle, const BYTE* pbyDataBuf, unsigned nDataLen);
// With a digest buffer, *pnDigestLen is its size on entry.
HRESULT HashFinal(CHashObject* pHashHandle, BYTE* pbyDigest, unsigned* pnDigestLen);
HRESULT SignHash(CAsymKeyObject* pKeyCtx, CHashObject* pHashHandle, BYTE* pbySignBuf, unsigned* pnSignLen);
HRESULT ReleaseHash(CHashObject** ppHashHandle);
HRESULT SymKeyInit(IDeviceOperator* pDevCtx, BYTE byAlgID, BYTE byCryptType, BYTE byMode, const BYTE* pbyKey,
                   const BYTE* pbyIV, CSymKeyHandle** ppSymKeyHandle);
HRESULT SymKeyUpdate(CSymKeyHandle* pSymKeyHandle, const BYTE* pbyInBuf, unsigned nInLen, BYTE* pbyOutBuf,
                     unsigned* pnOutLen);
HRESULT SymKeyFinal(CSymKeyHandle* pSymKeyHandle, BYTE* pbyOutBuf, unsigned* pnOutLen);
HRESULT EraseMF(IDeviceOperator* pDevCtx);
HRESULT EraseCOS(IDeviceOperator* pDevCtx);
HRESULT InitTokenFile(IDeviceOperator* pDevCtx);
HRESULT InitTokenConfig(IDeviceOperator* pDevCtx);
HRESULT GetTokenAppInfo(IDeviceOperator* pDevCtx, char* pszAppName, BYTE* pAppInfo);
HRESULT GetDeviceInfo(IDeviceOperator* pDevCtx, BYTE* pDevInfo);
HRESULT SetTokenName(IDeviceOperator* pDevCtx, const char* pszTokenName, unsigned nNameLen);
HRESULT GetTokenName(IDeviceOperator* pDevCtx, char* pszTokenName, unsigned* pnNameLen);
HRESULT SetTokenSN(IDeviceOperator* pDevCtx, const char* pszTokenSN, unsigned nSNLen);
HRESULT GetTokenSN(IDeviceOperator* pDevCtx, char* pszTokenSN, unsigned* pnSNLen);
// Flash offsets are byte addresses, multiples of 256, in both directions.
HRESULT WriteFlash(IDeviceOperator* pDevCtx, WORD nOffset, const BYTE* pbyInBuf, unsigned nInLen);
HRESULT ReadFlash(IDeviceOperator* pDevCtx, WORD nOffset, BYTE* pbyOutBuf, unsigned nOutLen);
HRESULT EraseFlash(IDeviceOperator* pDevCtx);
HRESULT GetCosFileInfo(IDeviceOperator* pDevCtx, WORD wFileID, BYTE byInfoType, unsigned nInfoLen, BYTE* pbyInfo);
HRESULT CreateCosFile(IDeviceOperator* pDevCtx, WORD wFileID, WORD wFileSize);
HRESULT WriteCosFile(IDeviceOperator* pDevCtx, WORD wFileID, WORD wOffset, const BYTE* pbyInBuf, unsigned nInLen);
HRESULT ReadCosFile(IDeviceOperator* pDevCtx, WORD wFileID, WORD wOffset, BYTE* pbyOutBuf, unsigned* pnOutLen);
HRESULT DeleteCosFile(IDeviceOperator* pDevCtx, WORD wFileID);
HRESULT GetTovuAppInfo(IDeviceOperator* pDevCtx, char* pszAppName, BYTE* pAppInfo);

// ---------------------------------------------------------------- wireless, button wait, Ex forms
HRESULT WirelessAuth(IDeviceOperator* pDevCtx, BYTE byAlgID, const void* pstKey, BYTE* pbySignBuf,
                     unsigned* pnSignLen);
HRESULT WirelessIdentifyInit(IDeviceOperator* pDevCtx, BYTE byAlgID, const void* pstKey, const BYTE* pbySignBuf,
                             unsigned nSignLen, BYTE* pbyResponseRandom, unsigned* pnResponseLen);
HRESULT WirelessIdentify(IDeviceOperator* pDevCtx, BYTE byFlag, const BYTE* pbySponsorRandom, unsigned nSponsorLen,
                         const BYTE* pbyResponseRandom, unsigned nResponseLen, const BYTE* pbySignBuf,
                         unsigned nSignLen);
HRESULT WaitPressButton(void* pCSPContext, ZI_CALLBACK_CONTEXT* pMiddlewareConext);
HRESULT InitTokenUserEx(IDeviceOperator* pDevCtx, BYTE byResetFlag, BYTE* pbyResetBuf, unsigned* pnResetBufLen,
                        CSP_OPERATION_CALLBACK CSPOperationCB, void* pCSPContext);
HRESULT VerifyPinEx(IDeviceOperator* pDevCtx, BYTE byPinType, const char* pszPin, BYTE nPinLen,
                    CSP_OPERATION_CALLBACK CSPOperationCB, void* pCSPContext);
HRESULT ChangePinEx(IDeviceOperator* pDevCtx, BYTE byPinType, const char* pszOldPin, BYTE nOldPinLen,
                    const char* pszNewPin, BYTE nNewPinLen, CSP_OPERATION_CALLBACK CSPOperationCB,
                    void* pCSPContext);
HRESULT CreateContainerEx(IDeviceOperator* pDevCtx, const char* pszContainerName,
                          CSP_OPERATION_CALLBACK CSPOperationCB, void* pCSPContext);
HRESULT DeleteContainerEx(IDeviceOperator* pDevCtx, const char* pszContainerName,
                          CSP_OPERATION_CALLBACK CSPOperationCB, void* pCSPContext);
HRESULT GenerateKeyPairEx(IDeviceOperator* pDevCtx, const char* pszContainerName, BYTE byKeySpec, BYTE byAlgID,
                          CAsymKeyObject** ppKeyCtx, CSP_OPERATION_CALLBACK CSPOperationCB, void* pCSPContext);
HRESULT ImportKeyPairEx(IDeviceOperator* pDevCtx, const char* pszContainerName, BYTE byKeySpec, BYTE byAlgID,
                        const void* pKey, unsigned nKeyLen, const BYTE* pbyEncSymKey, unsigned nEncSymKeyLen,
                        CAsymKeyObject** ppKeyCtx, CSP_OPERATION_CALLBACK CSPOperationCB, void* pCSPContext);
HRESULT ImportCertEx(IDeviceOperator* pDevCtx, const char* pszContainerName, BYTE byKeySpec, const BYTE* pbyCertBuf,
                     unsigned nCertLen, CSP_OPERATION_CALLBACK CSPOperationCB, void* pCSPContext);
HRESULT SignHashEx(CAsymKeyObject* pKeyCtx, CHashObject* pHashHandle, BYTE* pbySignBuf, unsigned* pnSignLen,
                   CSP_OPERATION_CALLBACK CSPOperationCB, void* pCSPContext);
HRESULT PrikeyDecEx(CAsymKeyObject* pKeyCtx, const BYTE* pbyInBuf, unsigned nInLen, BYTE* pbyOutBuf,
                    unsigned* pnOutLen, CSP_OPERATION_CALLBACK CSPOperationCB, void* pCSPContext);

// ---------------------------------------------------------------- dispatch record
constexpr unsigned ZI_MIDDLEWARE_FUNCTION_COUNT = 71;
using ZI_MIDDLEWARE_FUNCTION = void (*)();

// Version 1.0, then the 71 entry points in their fixed order, aligned to
// the size of a pointer. Cast each entry back to its function's own type.
struct MiddlewareFunctionList {
  BYTE byMajorVersion;
  BYTE byMinorVersion;
  alignas(void*) ZI_MIDDLEWARE_FUNCTION pfn[ZI_MIDDLEWARE_FUNCTION_COUNT];
};

// Fills the one static record and hands out its address; same address every
// time.
HRESULT GetMiddlewareFunctionList(MiddlewareFunctionList** ppFunctionList);

}  // extern "C"
