// Key objects: one key pair of a token container. Private-key operations run
// on the token, public-key operations on the host after exporting the public
// key. The order of the virtual operations is part of the flat API's binary
// contract; append, never reorder.
//
// Callers hold the token's mutex around every operation.
#pragma once

#include <zimo/CDeviceContext.h>
#include <zimo/ZiDefs.h>

// Operation codes of GetResultLength.
constexpr BYTE ZI_KEYOP_ENCRYPT = 1;
constexpr BYTE ZI_KEYOP_DECRYPT = 2;
constexpr BYTE ZI_KEYOP_SIGN = 4;
constexpr BYTE ZI_KEYOP_VERIFY = 8;

// What GetResultLength and the key operations of the base class answer:
// not supported, before folding.
constexpr HRESULT ZI_ERR_NOT_SUPPORTED_RAW = 0x108;

class CAsymKeyObject : public CZiHandle {
 public:
  CAsymKeyObject() = default;
  ~CAsymKeyObject() override;                                                      // 0
  CAsymKeyObject(const CAsymKeyObject&) = delete;
  CAsymKeyObject& operator=(const CAsymKeyObject&) = delete;

  virtual void SetDeviceContext(CDeviceContext* pDevCtx);                         // 1
  virtual CDeviceContext* GetDeviceContext();                                     // 2
  virtual void SetKeyID(WORD wKeyID);                                             // 3
  virtual WORD GetKeyID();                                                        // 4
  virtual BYTE GetAlgID();                                                        // 5
  virtual void SetAlgID(BYTE byAlgID);                                            // 6
  virtual unsigned GetResultLength(BYTE byOperation, unsigned nInLen);           // 7
  virtual HRESULT Decrypt(const BYTE* pbyIn, unsigned nInLen, BYTE* pbyOut, unsigned* pnOutLen);  // 8
  virtual HRESULT SignDisp(BYTE byHashID, const BYTE* pbyData, unsigned nLen, BYTE* pbyOut,
                           unsigned* pnOutLen);                                   // 9
  virtual HRESULT SignDigest(const BYTE* pbyDigest, unsigned nLen, BYTE* pbyOut, unsigned* pnOutLen);  // 10
  virtual HRESULT Encrypt(const BYTE* pbyIn, unsigned nInLen, BYTE* pbyOut, unsigned* pnOutLen);  // 11
  virtual HRESULT Verify(BYTE byHashID, const BYTE* pbyDigest, unsigned nDigestLen, const BYTE* pbySign,
                         unsigned nSignLen);                                      // 12

  HRESULT PubkeyEnc(const BYTE* pbyIn, unsigned nInLen, BYTE* pbyOut, unsigned* pnOutLen);
  HRESULT PubkeyVerify(BYTE byHashID, const BYTE* pbyDigest, unsigned nDigestLen, const BYTE* pbySign,
                       unsigned nSignLen);
  HRESULT PrikeyDec(const BYTE* pbyIn, unsigned nInLen, BYTE* pbyOut, unsigned* pnOutLen);
  // byMode 1 signs the message on the token (SignDisp), any other value a
  // prepared digest (SignDigest).
  HRESULT PrikeySign(BYTE byMode, BYTE byHashID, const BYTE* pbyData, unsigned nLen, BYTE* pbyOut,
                     unsigned* pnOutLen);

 protected:
  CDeviceContext* m_pDevCtx = nullptr;
  WORD m_wKeyID = 0;
  BYTE m_byAlgID = 0;
};

class CSM2DevObj : public CAsymKeyObject {
 public:
  unsigned GetResultLength(BYTE byOperation, unsigned nInLen) override;
  HRESULT Decrypt(const BYTE* pbyIn, unsigned nInLen, BYTE* pbyOut, unsigned* pnOutLen) override;
  HRESULT SignDisp(BYTE byHashID, const BYTE* pbyData, unsigned nLen, BYTE* pbyOut, unsigned* pnOutLen) override;
  HRESULT SignDigest(const BYTE* pbyDigest, unsigned nLen, BYTE* pbyOut, unsigned* pnOutLen) override;
  HRESULT Encrypt(const BYTE* pbyIn, unsigned nInLen, BYTE* pbyOut, unsigned* pnOutLen) override;
  HRESULT Verify(BYTE byHashID, const BYTE* pbyDigest, unsigned nDigestLen, const BYTE* pbySign,
                 unsigned nSignLen) override;
};

class CRSADevObj : public CAsymKeyObject {
 public:
  void SetAlgID(BYTE byAlgID) override;
  unsigned GetResultLength(BYTE byOperation, unsigned nInLen) override;
  HRESULT Decrypt(const BYTE* pbyIn, unsigned nInLen, BYTE* pbyOut, unsigned* pnOutLen) override;
  HRESULT SignDisp(BYTE byHashID, const BYTE* pbyData, unsigned nLen, BYTE* pbyOut, unsigned* pnOutLen) override;
  HRESULT SignDigest(const BYTE* pbyDigest, unsigned nLen, BYTE* pbyOut, unsigned* pnOutLen) override;
  HRESULT Encrypt(const BYTE* pbyIn, unsigned nInLen, BYTE* pbyOut, unsigned* pnOutLen) override;
  HRESULT Verify(BYTE byHashID, const BYTE* pbyDigest, unsigned nDigestLen, const BYTE* pbySign,
                 unsigned nSignLen) override;

 protected:
  unsigned m_nSignlen = 128;  // modulus length in bytes
};

// Signing and decryption with the caller's callback (PIN retry, session
// renewal, button wait) for any key object.
class CAsymKeyObjectTovu : public CAsymKeyObject {
 public:
  CAsymKeyObjectTovu();
  ~CAsymKeyObjectTovu() override;

  static HRESULT PrikeySign(CAsymKeyObject* pKey, BYTE byHashID, const BYTE* pbyDigest, unsigned nDigestLen,
                            BYTE* pbyOut, unsigned* pnOutLen, CSP_OPERATION_CALLBACK CSPOperationCB,
                            void* pCSPContext);
  static HRESULT PrikeyDec(CAsymKeyObject* pKey, const BYTE* pbyIn, unsigned nInLen, BYTE* pbyOut,
                           unsigned* pnOutLen, CSP_OPERATION_CALLBACK CSPOperationCB, void* pCSPContext);
};
