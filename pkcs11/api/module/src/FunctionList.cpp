/*
 * Keeps one constant table of the module's entry points, version 2.20 first, and hands out a
 * pointer to its standard part. The table is filled by position, so the checks below it pin down
 * the layout that callers rely on when they reach a function by its offset.
 */
#include "FunctionList.h"

#include <cstddef>

namespace zimo::p11 {

namespace {

// Initialised in the standard's order, which is the record's.
const ModuleFunctionRecord s_functionList = {
    {
        {2, 20},
        C_Initialize,        C_Finalize,          C_GetInfo,           C_GetFunctionList,
        C_GetSlotList,       C_GetSlotInfo,       C_GetTokenInfo,      C_GetMechanismList,
        C_GetMechanismInfo,  C_InitToken,         C_InitPIN,           C_SetPIN,
        C_OpenSession,       C_CloseSession,      C_CloseAllSessions,  C_GetSessionInfo,
        C_GetOperationState, C_SetOperationState, C_Login,             C_Logout,
        C_CreateObject,      C_CopyObject,        C_DestroyObject,     C_GetObjectSize,
        C_GetAttributeValue, C_SetAttributeValue, C_FindObjectsInit,   C_FindObjects,
        C_FindObjectsFinal,  C_EncryptInit,       C_Encrypt,           C_EncryptUpdate,
        C_EncryptFinal,      C_DecryptInit,       C_Decrypt,           C_DecryptUpdate,
        C_DecryptFinal,      C_DigestInit,        C_Digest,            C_DigestUpdate,
        C_DigestKey,         C_DigestFinal,       C_SignInit,          C_Sign,
        C_SignUpdate,        C_SignFinal,         C_SignRecoverInit,   C_SignRecover,
        C_VerifyInit,        C_Verify,            C_VerifyUpdate,      C_VerifyFinal,
        C_VerifyRecoverInit, C_VerifyRecover,     C_DigestEncryptUpdate, C_DecryptDigestUpdate,
        C_SignEncryptUpdate, C_DecryptVerifyUpdate, C_GenerateKey,     C_GenerateKeyPair,
        C_WrapKey,           C_UnwrapKey,         C_DeriveKey,         C_SeedRandom,
        C_GenerateRandom,    C_GetFunctionStatus, C_CancelFunction,    C_WaitForSlotEvent,
    },
    C_GenerateAgreementPreMasterKey,
};

// Holds only with byte packing: with natural alignment, 8-byte pointers would start at offset 8.
static_assert(offsetof(CK_FUNCTION_LIST, C_Initialize) == 2, "the version is two bytes, then the pointers");
// With 8-byte pointers this is 2 + 68 * 8 = 546 bytes. It does not catch two swapped entries of
// the same signature, such as C_EncryptUpdate and C_DecryptUpdate.
static_assert(sizeof(CK_FUNCTION_LIST) == 2 + 68 * sizeof(void*), "68 standard functions");
// The vendor pointer follows the last standard one without padding.
static_assert(offsetof(ModuleFunctionRecord, C_GenerateAgreementPreMasterKey) == 2 + 68 * sizeof(void*));

}  // namespace

// Returns the same static storage on every call, so the caller frees nothing; writing through the
// pointer would be undefined, the record being const.
CK_FUNCTION_LIST* ModuleFunctionList() {
  // The standard's type has no const; applications only read it.
  return const_cast<CK_FUNCTION_LIST*>(&s_functionList.standard);
}

}  // namespace zimo::p11
