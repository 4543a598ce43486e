// C_Initialize, C_Finalize, C_GetInfo, C_GetFunctionList and the entry
// points the module answers without doing anything.
#include "FunctionList.h"
#include "ModuleFrame.h"

#include <zimo/pkcs11/PinCache.h>

#include <cstring>
#include <new>

namespace zimo::p11 {

namespace {

// No static object: the C runtime would destroy it at the process's exit.
ModuleState*& StateSlot() {
  // The initialiser runs once, on the first call, and C++ makes concurrent first calls wait for
  // it. It does not run again after DropModuleState has nulled the slot. Only the pointer is
  // static, and a pointer has no destructor to run at exit.
  static ModuleState* s_pState = new ModuleState;
  return s_pState;
}

}  // namespace

// The reference is good until DropModuleState deletes the object. After that the slot is null, so
// no call to this may follow.
ModuleState& Module() { return *StateSlot(); }

// Ends the state for good, where C_Finalize only empties it for another C_Initialize. It may run
// once at most: a second run would reach through the null pointer that the first one left.
void DropModuleState() {
  ModuleState*& pState = StateSlot();
  // The sets hold pointers to the table and to the numbering: they go
  // first, as in C_Finalize.
  pState->pSessionManager.reset();
  pState->pDeviceHandle.reset();
  delete pState;
  // pState is a reference to the static slot, so this nulls the slot itself, not a local copy.
  pState = nullptr;
}

namespace {

// Fills a fixed-width field the way PKCS#11 wants its text: padded with blanks and without a
// terminating zero. The blanks go in first and the text over them, cut at nField if longer. A
// 14-character text in a 32-byte field leaves 18 blanks.
void CopyPadded(CK_UTF8CHAR* pField, std::size_t nField, const char* pszText) {
  std::memset(pField, ' ', nField);
  std::memcpy(pField, pszText, strnlen(pszText, nField));
}

// What C_Initialize can honour: no arguments, or arguments without
// pReserved whose mutex callbacks are all given or all absent. The module
// locks with the platform's own primitives, so callbacks are acceptable only
// together with CKF_OS_LOCKING_OK.
CK_RV CheckInitArgs(const CK_C_INITIALIZE_ARGS* pArgs) {
  if (pArgs == nullptr) return CKR_OK;
  if (pArgs->pReserved != nullptr) return CKR_ARGUMENTS_BAD;
  // Each comparison adds 0 or 1, so the sum runs from 0 to 4. Create and Destroy without Lock and
  // Unlock give 2, a partial set, which is refused.
  const int nCallbacks = (pArgs->CreateMutex != nullptr) + (pArgs->DestroyMutex != nullptr) +
                         (pArgs->LockMutex != nullptr) + (pArgs->UnlockMutex != nullptr);
  if (nCallbacks != 0 && nCallbacks != 4) return CKR_ARGUMENTS_BAD;
  // Four callbacks without the flag ask the module to lock through them alone, which it cannot do.
  // The callbacks are only compared with null here, never kept.
  if (nCallbacks == 4 && (pArgs->flags & CKF_OS_LOCKING_OK) == 0) return CKR_CANT_LOCK;
  return CKR_OK;
}

}  // namespace

}  // namespace zimo::p11

using namespace zimo::p11;

extern "C" {

// Builds the device handle first and the session manager on top of it, and sets bInitialized last.
// A failure on the way leaves the flag false and both pointers empty, so the caller may simply try
// again.
CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
  CEntryFrame frame(L"C_Initialize");
  const CK_RV rvArgs = CheckInitArgs(static_cast<const CK_C_INITIALIZE_ARGS*>(pInitArgs));
  if (rvArgs != CKR_OK) return frame.Fail(L"Check pInitArgs", rvArgs);
  ModuleState& state = Module();
  // Comes after the argument check, so a repeated call with bad arguments answers for the
  // arguments, not CKR_CRYPTOKI_ALREADY_INITIALIZED.
  if (state.bInitialized) return frame.Fail(L"Check g_DdylibReferenceCount", CKR_CRYPTOKI_ALREADY_INITIALIZED);
  // A manager points into the device handle, so none may be left when the next line replaces that
  // handle.
  state.pSessionManager.reset();
  // With nothrow a failed allocation gives null, which becomes CKR_HOST_MEMORY instead of an
  // exception crossing the C interface.
  state.pDeviceHandle.reset(new (std::nothrow) DeviceHandle());
  if (!state.pDeviceHandle) return frame.Fail(L"new DeviceHandle", CKR_HOST_MEMORY);
  // Anything but S_OK counts as failure, other success codes such as S_FALSE included.
  if (state.pDeviceHandle->InitDevice() != S_OK) {
    state.pDeviceHandle.reset();
    return frame.Fail(L"g_pDeviceHandle->InitDevice()", CKR_DEVICE_ERROR);
  }
  // The manager gets plain pointers; the device handle stays owned by the state. The numbering is
  // part of the state too, and neither C_Initialize nor C_Finalize resets it, so it carries over
  // from one initialisation to the next.
  state.pSessionManager.reset(new (std::nothrow) SessionManager(state.pDeviceHandle.get(), nullptr, &state.numbering));
  if (!state.pSessionManager) {
    state.pDeviceHandle.reset();
    return frame.Fail(L"new SessionManager", CKR_HOST_MEMORY);
  }
  state.bInitialized = true;
  return CKR_OK;
}

// Undoes C_Initialize but keeps the ModuleState object, so the module can be initialised again.
// The state is checked before pReserved: an uninitialised module answers
// CKR_CRYPTOKI_NOT_INITIALIZED even when pReserved is not null.
CK_RV C_Finalize(CK_VOID_PTR pReserved) {
  CEntryFrame frame(L"C_Finalize");
  ModuleState& state = Module();
  if (!state.bInitialized) return frame.Fail(L"Check g_DdylibReferenceCount", CKR_CRYPTOKI_NOT_INITIALIZED);
  if (pReserved != nullptr) return frame.Fail(L"Check pReserved is NULL", CKR_ARGUMENTS_BAD);
  // The sets hold a pointer to the table: they go first.
  state.pSessionManager.reset();
  state.pDeviceHandle.reset();
  state.bInitialized = false;
  // The PIN cache is reached through Process(), not through the state, so it needs a call of its
  // own. The refusals above return before this and leave the cache as it was.
  CPinCache::Process().ClearAll();
  return CKR_OK;
}

CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
  CEntryFrame frame(L"C_GetInfo");
  if (const CK_RV rv = frame.CheckModule(); rv != CKR_OK) return rv;
  if (pInfo == nullptr) return frame.Fail(L"Check pInfo", CKR_ARGUMENTS_BAD);
  std::memset(pInfo, 0, sizeof(*pInfo));
  // Major and minor number: version 2.20 of the standard, with the minor part as plain 20.
  pInfo->cryptokiVersion = {2, 20};
  CopyPadded(pInfo->manufacturerID, sizeof(pInfo->manufacturerID), "VORN Co., Ltd.");
  pInfo->flags = 0;
  // This text is exactly 32 characters with its closing blank, the full width of the field, so no
  // padding shows. A longer one would be cut without notice.
  CopyPadded(pInfo->libraryDescription, sizeof(pInfo->libraryDescription), "VORN PKCS#11 CRYPTOKI MODULE V5 ");
  pInfo->libraryVersion = {7, 0};
  return CKR_OK;
}

// There is no CheckModule here, unlike in C_GetInfo: a client fetches this list to find
// C_Initialize itself, so it has to work before initialisation.
CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  CEntryFrame frame(L"C_GetFunctionList");
  if (ppFunctionList == nullptr) return frame.Fail(L"Check ppFunctionList", CKR_ARGUMENTS_BAD);
  *ppFunctionList = ModuleFunctionList();
  return CKR_OK;
}

}  // extern "C"

// ---------------------------------------------------------------- stubs
// What the module does not offer. Like every other function they answer
// CKR_CRYPTOKI_NOT_INITIALIZED before C_Initialize; their arguments are not
// looked at.
#define ZIMO_P11_STUB(name, rv, text, params)                               \
  extern "C" CK_RV name params {                                            \
    CEntryFrame frame(L## #name);                                           \
    if (const CK_RV rvModule = frame.CheckModule(); rvModule != CKR_OK) return rvModule; \
    return frame.Fail(text, rv);                                            \
  }

// The token comes initialised and its user PIN is set at manufacture; both
// functions are the security officer's and the module offers neither.
ZIMO_P11_STUB(C_InitToken, CKR_FUNCTION_NOT_SUPPORTED, L"Not support C_InitToken",
              (CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR))
ZIMO_P11_STUB(C_InitPIN, CKR_FUNCTION_NOT_SUPPORTED, L"Not support C_InitPIN",
              (CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG))
ZIMO_P11_STUB(C_GetOperationState, CKR_FUNCTION_NOT_SUPPORTED, L"Not support C_GetOperationState",
              (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR))
ZIMO_P11_STUB(C_SetOperationState, CKR_FUNCTION_NOT_SUPPORTED, L"Not support C_SetOperationState",
              (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE))
ZIMO_P11_STUB(C_CopyObject, CKR_FUNCTION_NOT_SUPPORTED, L"Not yet support C_CopyObject",
              (CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR))
ZIMO_P11_STUB(C_GetObjectSize, CKR_FUNCTION_NOT_SUPPORTED, L"Not yet support C_GetObjectSize",
              (CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ULONG_PTR))
ZIMO_P11_STUB(C_DigestKey, CKR_FUNCTION_NOT_SUPPORTED, L"Not support C_DigestKey", (CK_SESSION_HANDLE, CK_OBJECT_HANDLE))
ZIMO_P11_STUB(C_SignRecoverInit, CKR_FUNCTION_NOT_SUPPORTED, L"Not support C_SignRecoverInit",
              (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE))
ZIMO_P11_STUB(C_SignRecover, CKR_FUNCTION_NOT_SUPPORTED, L"Not support C_SignRecover",
              (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
ZIMO_P11_STUB(C_VerifyRecoverInit, CKR_FUNCTION_NOT_SUPPORTED, L"Not support C_VerifyRecoverInit",
              (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE))
ZIMO_P11_STUB(C_VerifyRecover, CKR_FUNCTION_NOT_SUPPORTED, L"Not support C_VerifyRecover",
              (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
ZIMO_P11_STUB(C_DigestEncryptUpdate, CKR_FUNCTION_NOT_SUPPORTED, L"Not support C_DigestEncryptUpdate",
              (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
ZIMO_P11_STUB(C_DecryptDigestUpdate, CKR_FUNCTION_NOT_SUPPORTED, L"Not support C_DecryptDigestUpdate",
              (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
ZIMO_P11_STUB(C_SignEncryptUpdate, CKR_FUNCTION_NOT_SUPPORTED, L"Not support C_SignEncryptUpdate",
              (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
ZIMO_P11_STUB(C_DecryptVerifyUpdate, CKR_FUNCTION_NOT_SUPPORTED, L"Not support C_DecryptVerifyUpdate",
              (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
ZIMO_P11_STUB(C_GenerateKey, CKR_FUNCTION_NOT_SUPPORTED, L"Not support C_GenerateKey",
              (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR))
ZIMO_P11_STUB(C_WrapKey, CKR_FUNCTION_NOT_SUPPORTED, L"Not support C_WrapKey",
              (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR))
ZIMO_P11_STUB(C_DeriveKey, CKR_FUNCTION_NOT_SUPPORTED, L"Not support C_DeriveKey",
              (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
               CK_OBJECT_HANDLE_PTR))

#undef ZIMO_P11_STUB
