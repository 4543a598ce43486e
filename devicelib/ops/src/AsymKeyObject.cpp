// Key objects of the token's key pairs.
#include <zimo/CAsymKeyObject.h>

#include "OperatorTrace.h"

CAsymKeyObject::~CAsymKeyObject() = default;
void CAsymKeyObject::SetDeviceContext(CDeviceContext* pDevCtx) { m_pDevCtx = pDevCtx; }
CDeviceContext* CAsymKeyObject::GetDeviceContext() { return m_pDevCtx; }
void CAsymKeyObject::SetKeyID(WORD wKeyID) { m_wKeyID = wKeyID; }
WORD CAsymKeyObject::GetKeyID() { return m_wKeyID; }
BYTE CAsymKeyObject::GetAlgID() { return m_byAlgID; }
void CAsymKeyObject::SetAlgID(BYTE byAlgID) { m_byAlgID = byAlgID; }
unsigned CAsymKeyObject::GetResultLength(BYTE, unsigned) { return ZI_ERR_NOT_SUPPORTED_RAW; }
HRESULT CAsymKeyObject::Decrypt(const BYTE*, unsigned, BYTE*, unsigned*) { return ZI_ERR_NOT_SUPPORTED_RAW; }
HRESULT CAsymKeyObject::SignDisp(BYTE, const BYTE*, unsigned, BYTE*, unsigned*) { return ZI_ERR_NOT_SUPPORTED_RAW; }
HRESULT CAsymKeyObject::SignDigest(const BYTE*, unsigned, BYTE*, unsigned*) { return ZI_ERR_NOT_SUPPORTED_RAW; }
HRESULT CAsymKeyObject::Encrypt(const BYTE*, unsigned, BYTE*, unsigned*) { return ZI_ERR_NOT_SUPPORTED_RAW; }
HRESULT CAsymKeyObject::Verify(BYTE, const BYTE*, unsigned, const BYTE*, unsigned) { return ZI_ERR_NOT_SUPPORTED_RAW; }
HRESULT CAsymKeyObject::PubkeyEnc(const BYTE*, unsigned, BYTE*, unsigned*) { return ZI_ERR_NOT_SUPPORTED; }
HRESULT CAsymKeyObject::PubkeyVerify(BYTE, const BYTE*, unsigned, const BYTE*, unsigned) { return ZI_ERR_NOT_SUPPORTED; }
HRESULT CAsymKeyObject::PrikeyDec(const BYTE*, unsigned, BYTE*, unsigned*) { return ZI_ERR_NOT_SUPPORTED; }
HRESULT CAsymKeyObject::PrikeySign(BYTE, BYTE, const BYTE*, unsigned, BYTE*, unsigned*) { return ZI_ERR_NOT_SUPPORTED; }

unsigned CSM2DevObj::GetResultLength(BYTE, unsigned) { return 0; }
HRESULT CSM2DevObj::Decrypt(const BYTE*, unsigned, BYTE*, unsigned*) { return ZI_ERR_NOT_SUPPORTED; }
HRESULT CSM2DevObj::SignDisp(BYTE, const BYTE*, unsigned, BYTE*, unsigned*) { return ZI_ERR_NOT_SUPPORTED; }
HRESULT CSM2DevObj::SignDigest(const BYTE*, unsigned, BYTE*, unsigned*) { return ZI_ERR_NOT_SUPPORTED; }
HRESULT CSM2DevObj::Encrypt(const BYTE*, unsigned, BYTE*, unsigned*) { return ZI_ERR_NOT_SUPPORTED; }
HRESULT CSM2DevObj::Verify(BYTE, const BYTE*, unsigned, const BYTE*, unsigned) { return ZI_ERR_NOT_SUPPORTED; }

void CRSADevObj::SetAlgID(BYTE byAlgID) { m_byAlgID = byAlgID; }
unsigned CRSADevObj::GetResultLength(BYTE, unsigned) { return m_nSignlen; }
HRESULT CRSADevObj::Decrypt(const BYTE*, unsigned, BYTE*, unsigned*) { return ZI_ERR_NOT_SUPPORTED; }
HRESULT CRSADevObj::SignDisp(BYTE, const BYTE*, unsigned, BYTE*, unsigned*) { return ZI_ERR_NOT_SUPPORTED; }
HRESULT CRSADevObj::SignDigest(const BYTE*, unsigned, BYTE*, unsigned*) { return ZI_ERR_NOT_SUPPORTED; }
HRESULT CRSADevObj::Encrypt(const BYTE*, unsigned, BYTE*, unsigned*) { return ZI_ERR_NOT_SUPPORTED; }
HRESULT CRSADevObj::Verify(BYTE, const BYTE*, unsigned, const BYTE*, unsigned) { return ZI_ERR_NOT_SUPPORTED; }

CAsymKeyObjectTovu::CAsymKeyObjectTovu() = default;
CAsymKeyObjectTovu::~CAsymKeyObjectTovu() = default;
HRESULT CAsymKeyObjectTovu::PrikeySign(CAsymKeyObject*, BYTE, const BYTE*, unsigned, BYTE*, unsigned*,
                                       CSP_OPERATION_CALLBACK, void*) {
  return ZI_ERR_NOT_SUPPORTED;
}
HRESULT CAsymKeyObjectTovu::PrikeyDec(CAsymKeyObject*, const BYTE*, unsigned, BYTE*, unsigned*,
                                      CSP_OPERATION_CALLBACK, void*) {
  return ZI_ERR_NOT_SUPPORTED;
}
