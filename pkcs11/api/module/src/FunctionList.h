// The module's function list: the 68 functions of PKCS#11 v2.20 in the
// standard's order, then the vendor function.
#pragma once

#include <zimo/pkcs11/P11Types.h>

extern "C" {
// The SM2 key agreement of the exchange key pair. ulPassThrough is not
// read.
CK_RV C_GenerateAgreementPreMasterKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hPriKey, CK_BYTE_PTR pPubKeyData,
                                      CK_BYTE_PTR pTmpPubKeyData, CK_BYTE_PTR pTmpPriKeData,
                                      CK_BYTE_PTR pPeerPubKeyData, CK_BYTE_PTR pPeerTmpPubKeyData,
                                      CK_ULONG ulPassThrough, CK_ULONG ulMasterKeyLength, CK_BYTE_PTR pMasterKey);
}

namespace zimo::p11 {

using CK_C_GenerateAgreementPreMasterKey = decltype(&C_GenerateAgreementPreMasterKey);

#pragma pack(push, 1)
struct ModuleFunctionRecord {
  CK_FUNCTION_LIST standard;
  CK_C_GenerateAgreementPreMasterKey C_GenerateAgreementPreMasterKey;
};
#pragma pack(pop)

CK_FUNCTION_LIST* ModuleFunctionList();

}  // namespace zimo::p11
