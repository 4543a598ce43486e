// The provider core's operations on keys, hashes and data: each checks its
// arguments and handles against the registries, then hands the work to one
// operation of a key container, key handle or hash handle.
#include <zimo/csp/ProviderCore.h>

#include <zimo/CSPTrace.h>
#include <zimo/csp/HashHandle.h>
#include <zimo/csp/KeyContainer.h>
#include <zimo/csp/KeyHandle.h>

#include "ProviderInternal.h"

using zimo::Fail;
using zimo::Pass;
using zimo::csp::FinishCoreCall;
using zimo::csp::ShortBuffer;

namespace {

// Step names handed to Refuse. A bad argument, an unknown container and a handle of another
// context all end with ERROR_INVALID_PARAMETER, so the step text is what tells these refusals
// apart.
constexpr wchar_t kCheckParameters[] = L"Check parameters";
constexpr wchar_t kCheckContainer[] = L"Check container value";
constexpr wchar_t kCheckKey[] = L"Check key value";
constexpr wchar_t kCheckHash[] = L"Check hash value";
constexpr wchar_t kCheckPubKey[] = L"Check public key value";

// Ends a call with a failure: Fail takes the function, step and code, and its result goes through
// FinishCoreCall to become the BOOL the entry point returns. Callers return this value directly,
// or return FALSE themselves when a helper has already refused. Refusing twice would finish the
// same call twice.
BOOL Refuse(const wchar_t* pszFunction, const wchar_t* pszStep, HRESULT hResult) {
  return FinishCoreCall(pszFunction, Fail(pszFunction, pszStep, hResult));
}

// The handle is looked up by value and not cast to a pointer, so a number the registry doesn't
// know yields nullptr instead of being dereferenced.
CKeyContainer* FindContainer(HCRYPTPROV hProv) { return g_ContainerRegistry.Find(hProv); }

// A key or hash handle of this context: registered and owned by it.
CKeyHandle* FindKey(HCRYPTKEY hKey, const CKeyContainer* pOwner) {
  // The registry lookup has to come before GetOwner: hKey is whatever number the caller passed,
  // and only a pointer the registry returned may be dereferenced.
  CKeyHandle* pKey = g_KeyRegistry.Find(hKey);
  // A registered key of another container gives nullptr just like an unknown one, so the caller
  // can't tell the two cases apart.
  return pKey != nullptr && pKey->GetOwner() == pOwner ? pKey : nullptr;
}
// Same two conditions as FindKey, against the hash registry. A key handle passed as a hash is
// looked up among hashes only.
CHashHandle* FindHash(HCRYPTHASH hHash, const CKeyContainer* pOwner) {
  CHashHandle* pHash = g_HashRegistry.Find(hHash);
  return pHash != nullptr && pHash->GetOwner() == pOwner ? pHash : nullptr;
}

// The key or hash handle of hProv's container a call works on. A missing
// container or a handle foreign to it finishes the call, refused with its own
// step, and yields nullptr; the container is handed out for further lookups.
template <typename T>
T* FindInContext(const wchar_t* pszFunction, HCRYPTPROV hProv, ULONG_PTR hHandle,
                 T* (*pfnFind)(ULONG_PTR, const CKeyContainer*), const wchar_t* pszStep,
                 CKeyContainer** ppContainer) {
  // The container comes first because ownership of the handle is judged against it. T is deduced
  // from pfnFind; HCRYPTKEY and HCRYPTHASH are both ULONG_PTR, which lets one signature serve both
  // lookups.
  CKeyContainer* pContainer = FindContainer(hProv);
  if (pContainer == nullptr) {
    Refuse(pszFunction, kCheckContainer, ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  T* pObject = pfnFind(hHandle, pContainer);
  if (pObject == nullptr) {
    Refuse(pszFunction, pszStep, ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Written only when both lookups succeed, so a caller may use its container variable once the
  // returned object is known to be non-null, and not before.
  if (ppContainer != nullptr) *ppContainer = pContainer;
  return pObject;
}
// Key form of FindInContext. On nullptr the call has already been finished, so the entry point
// just returns FALSE. Callers that need the container for a PIN loan or a second lookup pass
// ppContainer; the others leave it null.
CKeyHandle* KeyInContext(const wchar_t* pszFunction, HCRYPTPROV hProv, HCRYPTKEY hKey,
                         CKeyContainer** ppContainer = nullptr) {
  return FindInContext(pszFunction, hProv, hKey, FindKey, kCheckKey, ppContainer);
}
// Hash form of FindInContext, with the same contract as KeyInContext: nullptr means the refusal
// has been made and only FALSE is left to return.
CHashHandle* HashInContext(const wchar_t* pszFunction, HCRYPTPROV hProv, HCRYPTHASH hHash,
                           CKeyContainer** ppContainer = nullptr) {
  return FindInContext(pszFunction, hProv, hHash, FindHash, kCheckHash, ppContainer);
}

// Registers a new object and hands out its address; an object the registry
// cannot take is deleted and the out handle left alone.
template <typename T, typename H>
HRESULT RegisterNew(const wchar_t* pszFunction, VectorData<T*>& registry, T* pObject, H* phOut) {
  // Ownership passes to this function with the call: either the registry takes the object or it is
  // deleted here, so the caller must not touch pObject after a failure.
  if (!registry.Add(pObject)) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction, L"Delete pointer: %p", static_cast<void*>(pObject));
    delete pObject;
    return Fail(pszFunction, L"Register object", NTE_NO_MEMORY);
  }
  *phOut = reinterpret_cast<H>(pObject);
  // The handle given out is the object's address, and FindKey and FindHash later accept it because
  // the object was registered first. The HRESULT is returned unfinished; callers wrap it in
  // FinishCoreCall.
  return S_OK;
}

// The result of a creating object operation: on failure an object delivered
// nevertheless is deleted.
template <typename T, typename H>
BOOL FinishCreate(const wchar_t* pszFunction, const wchar_t* pszStep, HRESULT hResult, VectorData<T*>& registry,
                  T* pObject, H* phOut) {
  // Tests FAILED rather than comparing with S_OK, so a success code such as S_FALSE is accepted
  // when an object came with it. FinishStep is stricter.
  if (FAILED(hResult) || pObject == nullptr) {
    if (pObject != nullptr) {
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction, L"Delete pointer: %p", static_cast<void*>(pObject));
      delete pObject;
    }
    // A success without an object is no success.
    return Refuse(pszFunction, pszStep, FAILED(hResult) ? hResult : NTE_BAD_DATA);
  }
  // The creating step is reported as passed before registration, so a registry that can't take the
  // object shows up as a failure of its own step and not of the creation.
  Pass(pszFunction, pszStep);
  return FinishCoreCall(pszFunction, RegisterNew(pszFunction, registry, pObject, phOut));
}

// Ends a call that delivers no new object. Only S_OK counts as success: S_FALSE, which FAILED
// would let through, is refused here with that code.
BOOL FinishStep(const wchar_t* pszFunction, const wchar_t* pszStep, HRESULT hResult) {
  if (hResult != S_OK) return Refuse(pszFunction, pszStep, hResult);
  Pass(pszFunction, pszStep);
  return FinishCoreCall(pszFunction, S_OK);
}

}  // namespace

// Creates a key in the container and gives its handle to the caller. GenerateKey delivers an
// object through pKey, and FinishCreate then registers or discards it; *phKey is written only if
// the whole sequence succeeds.
BOOL CPCoreGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey) {
  static constexpr wchar_t kFn[] = L"CPCoreGenKey";
  CSPTraceHelper scope(kFn);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Provider: %p, Algorithm ID: 0x%08x, Flags: 0x%08x, Key(addr): %p",
                 reinterpret_cast<void*>(hProv), static_cast<unsigned>(Algid), dwFlags, static_cast<void*>(phKey));
  // A zero provider is refused as a bad parameter, while a non-zero one that isn't registered
  // fails the container check below. The error code is the same, the step differs.
  if (hProv == 0 || phKey == nullptr) return Refuse(kFn, kCheckParameters, ERROR_INVALID_PARAMETER);
  CKeyContainer* pContainer = FindContainer(hProv);
  if (pContainer == nullptr) return Refuse(kFn, kCheckContainer, ERROR_INVALID_PARAMETER);
  CKeyHandle* pKey = nullptr;
  // The loan is a scoped object tied to the container, so it has to be created after the container
  // is known to be non-null and before the container operation. It lasts until the function
  // returns, which covers both GenerateKey and the registration.
  const CHandedInPinLoan loan(pContainer);
  const HRESULT hResult = pContainer->GenerateKey(Algid, dwFlags, &pKey);
  return FinishCreate(kFn, L"GenerateKey", hResult, g_KeyRegistry, pKey, phKey);
}

// Refuses each call with NTE_NOT_SUPPORTED after tracing it. No argument is checked and *phKey is
// left as it was, so even a call with null arguments gets this code.
BOOL CPCoreDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags, HCRYPTKEY* phKey) {
  static constexpr wchar_t kFn[] = L"CPCoreDeriveKey";
  CSPTraceHelper scope(kFn);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Provider: %p. Algorithm ID: 0x%08x. Hash: %p. Flags: 0x%08x. Key(addr): %p",
                 reinterpret_cast<void*>(hProv), static_cast<unsigned>(Algid), reinterpret_cast<void*>(hBaseData),
                 dwFlags, static_cast<void*>(phKey));
  return Refuse(kFn, L"Interface is not supported", NTE_NOT_SUPPORTED);
}

// Hands out a handle to one of the container's own key pairs. What GetUserKey delivers is
// registered like a generated key, so the caller gets a handle that the other key calls can look
// up.
BOOL CPCoreGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
  static constexpr wchar_t kFn[] = L"CPCoreGetUserKey";
  CSPTraceHelper scope(kFn);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Provider: %p. KeySpec: 0x%08x. Key(addr): %p",
                 reinterpret_cast<void*>(hProv), dwKeySpec, static_cast<void*>(phUserKey));
  if (hProv == 0 || phUserKey == nullptr) return Refuse(kFn, kCheckParameters, ERROR_INVALID_PARAMETER);
  // A container holds an exchange and a signature key, no key of another spec.
  if (dwKeySpec != AT_KEYEXCHANGE && dwKeySpec != AT_SIGNATURE) return Refuse(kFn, L"Check key spec", NTE_BAD_KEY);
  // The key spec has been checked before this lookup, so an unsupported spec yields NTE_BAD_KEY
  // even when the provider handle is unknown as well.
  CKeyContainer* pContainer = FindContainer(hProv);
  if (pContainer == nullptr) return Refuse(kFn, kCheckContainer, ERROR_INVALID_PARAMETER);
  CKeyHandle* pKey = nullptr;
  const HRESULT hResult = pContainer->GetUserKey(dwKeySpec, &pKey);
  return FinishCreate(kFn, L"GetUserKey", hResult, g_KeyRegistry, pKey, phUserKey);
}

// Copies a key handle and registers the copy as an object of its own. The reserved pointer and the
// flags are traced but have no effect on the result.
BOOL CPCoreDuplicateKey(HCRYPTPROV hProv, HCRYPTKEY hKey, LPDWORD pdwReserved, DWORD dwFlags, HCRYPTKEY* phKey) {
  static constexpr wchar_t kFn[] = L"CPCoreDuplicateKey";
  CSPTraceHelper scope(kFn);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Provider: %p. Key: %p. Reserved: %p. Flags: 0x%08x. Key(addr): %p",
                 reinterpret_cast<void*>(hProv), reinterpret_cast<void*>(hKey), static_cast<void*>(pdwReserved),
                 dwFlags, static_cast<void*>(phKey));
  // The out pointer is checked too: a null one would otherwise be written.
  if (hProv == 0 || hKey == 0 || phKey == nullptr) return Refuse(kFn, kCheckParameters, ERROR_INVALID_PARAMETER);
  // The source key must belong to hProv's container; a key of another context is refused before
  // anything is copied.
  CKeyHandle* pKey = KeyInContext(kFn, hProv, hKey);
  if (pKey == nullptr) return FALSE;
  CKeyHandle* pCopy = nullptr;
  const HRESULT hResult = pKey->DuplicateHandle(&pCopy);
  // A success code without a copy becomes NTE_FAIL; a real failure keeps its own code. For
  // example, S_OK with a null pCopy ends as NTE_FAIL, not as a success that would register
  // nullptr.
  if (FAILED(hResult) || pCopy == nullptr) return Refuse(kFn, L"DuplicateHandle", FAILED(hResult) ? hResult : NTE_FAIL);
  Pass(kFn, L"DuplicateHandle");
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"The new duplicated key handle: %p", static_cast<void*>(pCopy));
  // The copy becomes a usable handle only here, since later calls find keys through the registry.
  // If registration fails, RegisterNew deletes the copy and *phKey stays unchanged.
  return FinishCoreCall(kFn, RegisterNew(kFn, g_KeyRegistry, pCopy, phKey));
}

// Takes a key out of the registry. The ownership test in KeyInContext keeps one context from
// removing a key that belongs to another.
BOOL CPCoreDestroyKey(HCRYPTPROV hProv, HCRYPTKEY hKey) {
  static constexpr wchar_t kFn[] = L"CPCoreDestroyKey";
  CSPTraceHelper scope(kFn);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Provider: %p. Key: %p", reinterpret_cast<void*>(hProv),
                 reinterpret_cast<void*>(hKey));
  if (hProv == 0 || hKey == 0) return Refuse(kFn, kCheckParameters, ERROR_INVALID_PARAMETER);
  CKeyHandle* pKey = KeyInContext(kFn, hProv, hKey);
  if (pKey == nullptr) return FALSE;
  // Remove gets the pointer the registry itself returned, and pKey isn't used again afterwards.
  // Keep it that way if steps are added here.
  g_KeyRegistry.Remove(pKey);
  return FinishCoreCall(kFn, S_OK);
}

// Works out a byte bound for the value and leaves all argument checks, tracing and work to
// CPCoreSetKeyParamBounded. MAXDWORD stands for a length the caller did not state.
BOOL CPCoreSetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, CONST BYTE* pbData, DWORD dwFlags) {
  // CryptoAPI hands no length: a certificate is as long as its DER header
  // says (the caller vouches for that many bytes), every other value as
  // long as the parameter is.
  DWORD cbData = MAXDWORD;
  // The null test protects the header read below. A null certificate pointer goes on with MAXDWORD
  // and is refused by the bounded call.
  if (dwParam == KP_CERTIFICATE && pbData != nullptr) {
    // 0x30 0x82 is a DER SEQUENCE whose length follows in two big-endian bytes, and the 4 adds the
    // header itself. A start of 30 82 03 05 gives 4 + 0x0305 = 777 bytes; the largest result is 4
    // + 65535 = 65539. Any other start counts as 4 bytes. Bytes 2 and 3 are read only when the
    // first two match.
    cbData = pbData[0] == 0x30 && pbData[1] == 0x82 ? 4 + ((static_cast<DWORD>(pbData[2]) << 8) | pbData[3]) : 4;
  }
  return CPCoreSetKeyParamBounded(hProv, hKey, dwParam, pbData, cbData, dwFlags);
}

// The form for callers that know how many bytes pbData holds. It reports under the name
// CPCoreSetKeyParam, so its trace lines look the same whether or not the call came through the
// unbounded form.
BOOL CPCoreSetKeyParamBounded(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, CONST BYTE* pbData, DWORD cbData,
                              DWORD dwFlags) {
  static constexpr wchar_t kFn[] = L"CPCoreSetKeyParam";
  CSPTraceHelper scope(kFn);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Provider: %p. Key: %p. dwParam: 0x%0x. Data: %p. Flags: 0x%0x",
                 reinterpret_cast<void*>(hProv), reinterpret_cast<void*>(hKey), dwParam,
                 static_cast<const void*>(pbData), dwFlags);
  if (hProv == 0 || hKey == 0 || pbData == nullptr) return Refuse(kFn, kCheckParameters, ERROR_INVALID_PARAMETER);
  CKeyContainer* pContainer = nullptr;
  // The container is fetched along with the key because the loan below needs it; it is valid as
  // soon as pKey is non-null.
  CKeyHandle* pKey = KeyInContext(kFn, hProv, hKey, &pContainer);
  if (pKey == nullptr) return FALSE;
  const CHandedInPinLoan loan(pContainer);
  // cbData isn't examined here. It goes to the key handle as the limit on what may be read from
  // pbData, and may be MAXDWORD when no length is known.
  return FinishStep(kFn, L"SetKeyParam", pKey->SetKeyParam(dwParam, pbData, cbData, dwFlags));
}

// Reads a key parameter into the caller's buffer. Only the length pointer must be non-null; a null
// pbData is passed through, and the key handle decides how to answer it.
BOOL CPCoreGetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, LPBYTE pbData, LPDWORD pcbDataLen,
                       DWORD dwFlags) {
  static constexpr wchar_t kFn[] = L"CPCoreGetKeyParam";
  CSPTraceHelper scope(kFn);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn,
                 L"Provider: %p. Key: %p. dwParam: 0x%08x. Data: %p. DataLen(addr): %p. Flags: 0x%08x",
                 reinterpret_cast<void*>(hProv), reinterpret_cast<void*>(hKey), dwParam, static_cast<void*>(pbData),
                 static_cast<void*>(pcbDataLen), dwFlags);
  if (hProv == 0 || hKey == 0 || pcbDataLen == nullptr) {
    return Refuse(kFn, kCheckParameters, ERROR_INVALID_PARAMETER);
  }
  CKeyHandle* pKey = KeyInContext(kFn, hProv, hKey);
  if (pKey == nullptr) return FALSE;
  return FinishStep(kFn, L"GetKeyParam", pKey->GetKeyParam(dwParam, pbData, pcbDataLen, dwFlags));
}

// Writes a key as a blob, optionally with a second key given by hPubKey. A null pbData is let
// through to the key handle, but pcbDataLen is required.
BOOL CPCoreExportKey(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType, DWORD dwFlags,
                     LPBYTE pbData, LPDWORD pcbDataLen) {
  static constexpr wchar_t kFn[] = L"CPCoreExportKey";
  CSPTraceHelper scope(kFn);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn,
                 L"Provider: %p. Key: %p. PubKey: %p. BlobType: 0x%08x. Flags: 0x%08x. Data: %p. DataLen: %p",
                 reinterpret_cast<void*>(hProv), reinterpret_cast<void*>(hKey), reinterpret_cast<void*>(hPubKey),
                 dwBlobType, dwFlags, static_cast<void*>(pbData), static_cast<void*>(pcbDataLen));
  if (hProv == 0 || hKey == 0 || pcbDataLen == nullptr) {
    return Refuse(kFn, kCheckParameters, ERROR_INVALID_PARAMETER);
  }
  CKeyContainer* pContainer = nullptr;
  CKeyHandle* pKey = KeyInContext(kFn, hProv, hKey, &pContainer);
  if (pKey == nullptr) return FALSE;
  CKeyHandle* pPubKey = nullptr;
  // Zero means that no second key is used, and ExportKey then gets nullptr. A non-zero handle must
  // belong to the same container as hKey, otherwise the call is refused under the public key step
  // instead of going on without it.
  if (hPubKey != 0) {
    pPubKey = FindKey(hPubKey, pContainer);
    if (pPubKey == nullptr) return Refuse(kFn, kCheckPubKey, ERROR_INVALID_PARAMETER);
  }
  return FinishStep(kFn, L"ExportKey", pKey->ExportKey(pPubKey, dwBlobType, dwFlags, pbData, pcbDataLen));
}

// Turns a blob into a new key object and registers it. The blob's first byte decides which of the
// container's two import operations runs, and both end in FinishCreate.
BOOL CPCoreImportKey(HCRYPTPROV hProv, CONST BYTE* pbData, DWORD cbDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                     HCRYPTKEY* phKey) {
  static constexpr wchar_t kFn[] = L"CPCoreImportKey";
  CSPTraceHelper scope(kFn);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Provider: %p. PubKey: %p. Flags: 0x%08x. Data: %p. DataLen: %d",
                 reinterpret_cast<void*>(hProv), reinterpret_cast<void*>(hPubKey), dwFlags,
                 static_cast<const void*>(pbData), static_cast<int>(cbDataLen));
  // The length test matters beyond politeness: the first byte of the blob is read below, so an
  // empty blob must not get that far.
  if (hProv == 0 || pbData == nullptr || cbDataLen == 0 || phKey == nullptr) {
    return Refuse(kFn, kCheckParameters, ERROR_INVALID_PARAMETER);
  }
  CKeyContainer* pContainer = FindContainer(hProv);
  if (pContainer == nullptr) return Refuse(kFn, kCheckContainer, ERROR_INVALID_PARAMETER);
  CKeyHandle* pPubKey = nullptr;
  // Checked for each blob type, so a foreign handle refuses even a public key blob, although that
  // import takes neither pPubKey nor dwFlags.
  if (hPubKey != 0) {
    pPubKey = FindKey(hPubKey, pContainer);
    if (pPubKey == nullptr) return Refuse(kFn, kCheckPubKey, ERROR_INVALID_PARAMETER);
  }
  CKeyHandle* pKey = nullptr;
  // Held across whichever import runs. The choice below reads the type byte that opens a CryptoAPI
  // blob header: PUBLICKEYBLOB (0x06) takes the public path, while SIMPLEBLOB (0x01) or
  // PRIVATEKEYBLOB (0x07), for example, goes to ImportKey with the flags and the optional second
  // key.
  const CHandedInPinLoan loan(pContainer);
  // Another party's public key is held on the host, for verifications;
  // every other blob goes to the container's import.
  const HRESULT hResult = pbData[0] == PUBLICKEYBLOB ? pContainer->ImportPublicKey(pbData, cbDataLen, &pKey)
                                                     : pContainer->ImportKey(pbData, cbDataLen, pPubKey, dwFlags, &pKey);
  return FinishCreate(kFn, L"ImportKey", hResult, g_KeyRegistry, pKey, phKey);
}

// Encrypts in place and, if a hash is named, feeds it the plaintext as well. With a hash and a
// buffer the key is called twice: first without data to learn the size and catch a refusal, then
// for the real work after hashing.
BOOL CPCoreEncrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags, LPBYTE pbData,
                   LPDWORD pcbDataLen, DWORD cbBufLen) {
  static constexpr wchar_t kFn[] = L"CPCoreEncrypt";
  CSPTraceHelper scope(kFn);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn,
                 L"Provider: %p. Key: %p. Hash: %p. Final: %d. Flags: 0x%08x. Data: %p. DataLen(addr): %p. "
                 L"DataLen: %d. BufferLen: %d",
                 reinterpret_cast<void*>(hProv), reinterpret_cast<void*>(hKey), reinterpret_cast<void*>(hHash),
                 fFinal, dwFlags, static_cast<void*>(pbData), static_cast<void*>(pcbDataLen),
                 pcbDataLen != nullptr ? static_cast<int>(*pcbDataLen) : 0, static_cast<int>(cbBufLen));
  // A null buffer asks for the length of the cipher text.
  if (hProv == 0 || hKey == 0 || pcbDataLen == nullptr) {
    return Refuse(kFn, kCheckParameters, ERROR_INVALID_PARAMETER);
  }
  CKeyContainer* pContainer = nullptr;
  CKeyHandle* pKey = KeyInContext(kFn, hProv, hKey, &pContainer);
  if (pKey == nullptr) return FALSE;
  CHashHandle* pHash = nullptr;
  // A non-zero hash handle is checked even when pbData is null and nothing will be hashed, so a
  // length query with a foreign hash fails like the real call would.
  if (hHash != 0) {
    pHash = FindHash(hHash, pContainer);
    if (pHash == nullptr) return Refuse(kFn, kCheckHash, ERROR_INVALID_PARAMETER);
  }
  // Without a hash, or for a pure length query, this block is skipped and the single Encrypt call
  // at the end does everything.
  if (pHash != nullptr && pbData != nullptr) {
    // The hash takes the plaintext before it is overwritten, and only when
    // the key will take it too: a refused or short call hashes nothing.
    DWORD cbNeeded = *pcbDataLen;
    // The trial run gets a null buffer and its own length variable. *pcbDataLen must keep the
    // plaintext length, because both HashData and the real Encrypt below still read it.
    HRESULT hResult = pKey->Encrypt(nullptr, &cbNeeded, cbBufLen, fFinal, dwFlags);
    // For example, 20 bytes of plaintext, a 100-byte buffer and a needed size of 128 stop here:
    // ShortBuffer gets the 128 and the caller's length pointer, and the hash stays untouched.
    if (hResult == S_OK && cbBufLen < cbNeeded) hResult = ShortBuffer(kFn, L"Check buffer size", cbNeeded, pcbDataLen);
    if (hResult != S_OK) return FinishStep(kFn, L"Encrypt", hResult);
    // Hashing has to come before the final Encrypt, since that call reuses pbData for the cipher
    // text. In the example above with a large enough buffer, exactly the 20 plaintext bytes are
    // hashed.
    hResult = pHash->HashData(pbData, *pcbDataLen);
    if (hResult != S_OK) return Refuse(kFn, L"HashData", hResult);
    Pass(kFn, L"HashData");
  }
  return FinishStep(kFn, L"Encrypt", pKey->Encrypt(pbData, pcbDataLen, cbBufLen, fFinal, dwFlags));
}

// Decrypts in place and then, if a hash is named, feeds it the plaintext. Unlike encryption there
// is no length query: pbData must be non-null.
BOOL CPCoreDecrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags, LPBYTE pbData,
                   LPDWORD pcbDataLen) {
  static constexpr wchar_t kFn[] = L"CPCoreDecrypt";
  CSPTraceHelper scope(kFn);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn,
                 L"Provider: %p. Key: %p. Hash: %p. Final: %d. Flags: 0x%08x. Data: %p. DataLen(addr): %p. DataLen: %d",
                 reinterpret_cast<void*>(hProv), reinterpret_cast<void*>(hKey), reinterpret_cast<void*>(hHash),
                 fFinal, dwFlags, static_cast<void*>(pbData), static_cast<void*>(pcbDataLen),
                 pcbDataLen != nullptr ? static_cast<int>(*pcbDataLen) : 0);
  if (hProv == 0 || hKey == 0 || pbData == nullptr || pcbDataLen == nullptr) {
    return Refuse(kFn, kCheckParameters, ERROR_INVALID_PARAMETER);
  }
  CKeyContainer* pContainer = nullptr;
  CKeyHandle* pKey = KeyInContext(kFn, hProv, hKey, &pContainer);
  if (pKey == nullptr) return FALSE;
  CHashHandle* pHash = nullptr;
  // Resolved before decrypting, so a bad hash handle is refused while the buffer still holds the
  // cipher text.
  if (hHash != 0) {
    pHash = FindHash(hHash, pContainer);
    if (pHash == nullptr) return Refuse(kFn, kCheckHash, ERROR_INVALID_PARAMETER);
  }
  const CHandedInPinLoan loan(pContainer);
  const HRESULT hResult = pKey->Decrypt(pbData, pcbDataLen, fFinal, dwFlags);
  // The hash is skipped when decryption fails, so it never takes in the contents of a buffer that
  // wasn't decrypted.
  if (hResult != S_OK) return Refuse(kFn, L"Decrypt", hResult);
  Pass(kFn, L"Decrypt");
  // The order is the reverse of CPCoreEncrypt, as the plaintext exists only after Decrypt.
  // *pcbDataLen is read again here because Decrypt receives the pointer and can set it to the
  // plaintext length: 128 bytes in and 20 out means 20 bytes hashed. If hashing fails, the call is
  // refused although the buffer has already been decrypted.
  if (pHash != nullptr) return FinishStep(kFn, L"HashData", pHash->HashData(pbData, *pcbDataLen));
  return FinishCoreCall(kFn, S_OK);
}

// Creates a hash object in the container and registers it among the hashes, so its handle works
// with the hash calls and not with the key calls.
BOOL CPCoreCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash) {
  static constexpr wchar_t kFn[] = L"CPCoreCreateHash";
  CSPTraceHelper scope(kFn);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Provider: %p. AlgID: 0x%08x. Key: %p. Flags: 0x%08x. Hash(addr): %p",
                 reinterpret_cast<void*>(hProv), static_cast<unsigned>(Algid), reinterpret_cast<void*>(hKey),
                 dwFlags, static_cast<void*>(phHash));
  if (hProv == 0 || phHash == nullptr) return Refuse(kFn, kCheckParameters, ERROR_INVALID_PARAMETER);
  CKeyContainer* pContainer = FindContainer(hProv);
  if (pContainer == nullptr) return Refuse(kFn, kCheckContainer, ERROR_INVALID_PARAMETER);
  // A key is optional, but a non-zero handle must be one of this container's keys. The key is only
  // checked: CreateHash receives the algorithm alone, and dwFlags is merely traced.
  if (hKey != 0 && FindKey(hKey, pContainer) == nullptr) return Refuse(kFn, kCheckKey, ERROR_INVALID_PARAMETER);
  CHashHandle* pHash = nullptr;
  const HRESULT hResult = pContainer->CreateHash(Algid, &pHash);
  return FinishCreate(kFn, L"CreateHash", hResult, g_HashRegistry, pHash, phHash);
}

// Copies a hash object and registers the copy under a handle of its own. The reserved pointer and
// the flags are traced only.
BOOL CPCoreDuplicateHash(HCRYPTPROV hProv, HCRYPTHASH hHash, LPDWORD pdwReserved, DWORD dwFlags, HCRYPTHASH* phHash) {
  static constexpr wchar_t kFn[] = L"CPCoreDuplicateHash";
  CSPTraceHelper scope(kFn);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Provider: %p. Hash: %p. Reserved: %p. Flags: 0x%08x. Hash(addr): %p",
                 reinterpret_cast<void*>(hProv), reinterpret_cast<void*>(hHash), static_cast<void*>(pdwReserved),
                 dwFlags, static_cast<void*>(phHash));
  // The handles are looked up before phHash is tested, so a call with both a foreign hash and a
  // null out pointer is refused under the container or hash step.
  CHashHandle* pHash = HashInContext(kFn, hProv, hHash);
  if (pHash == nullptr) return FALSE;
  // The out pointer is checked too: a null one would otherwise be written.
  if (phHash == nullptr) return Refuse(kFn, kCheckParameters, ERROR_INVALID_PARAMETER);
  CHashHandle* pCopy = pHash->DuplicateHandle();
  // DuplicateHandle on a hash returns the pointer itself and no HRESULT, so there is no code to
  // pass on and a null result is reported as NTE_BAD_DATA.
  if (pCopy == nullptr) return Refuse(kFn, L"DuplicateHandle", NTE_BAD_DATA);
  Pass(kFn, L"DuplicateHandle");
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"The new duplicated hash handle: %p", static_cast<void*>(pCopy));
  return FinishCoreCall(kFn, RegisterNew(kFn, g_HashRegistry, pCopy, phHash));
}

// Takes a hash out of its registry, with the same ownership rule as CPCoreDestroyKey: a context
// can remove only hashes it owns.
BOOL CPCoreDestroyHash(HCRYPTPROV hProv, HCRYPTHASH hHash) {
  static constexpr wchar_t kFn[] = L"CPCoreDestroyHash";
  CSPTraceHelper scope(kFn);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Provider: %p. Hash: %p", reinterpret_cast<void*>(hProv),
                 reinterpret_cast<void*>(hHash));
  if (hProv == 0 || hHash == 0) return Refuse(kFn, kCheckParameters, ERROR_INVALID_PARAMETER);
  CHashHandle* pHash = HashInContext(kFn, hProv, hHash);
  if (pHash == nullptr) return FALSE;
  g_HashRegistry.Remove(pHash);
  return FinishCoreCall(kFn, S_OK);
}

// Sets a hash parameter. No length comes with the value, so the caller must supply as many bytes
// as dwParam calls for; nothing here can check that.
BOOL CPCoreSetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, CONST BYTE* pbData, DWORD dwFlags) {
  static constexpr wchar_t kFn[] = L"CPCoreSetHashParam";
  CSPTraceHelper scope(kFn);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Provider: %p. Hash: %p. dwParam: %d, Data: %p. dwFlags %d",
                 reinterpret_cast<void*>(hProv), reinterpret_cast<void*>(hHash), static_cast<int>(dwParam),
                 static_cast<const void*>(pbData), static_cast<int>(dwFlags));
  if (hProv == 0 || hHash == 0 || pbData == nullptr) return Refuse(kFn, kCheckParameters, ERROR_INVALID_PARAMETER);
  CHashHandle* pHash = HashInContext(kFn, hProv, hHash);
  if (pHash == nullptr) return FALSE;
  return FinishStep(kFn, L"SetHashParam", pHash->SetHashParam(dwParam, pbData, dwFlags));
}

// Reads a hash parameter. As with CPCoreGetKeyParam, the length pointer is required, while a null
// pbData is left for the handle to answer.
BOOL CPCoreGetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, LPBYTE pbData, LPDWORD pcbDataLen,
                        DWORD dwFlags) {
  static constexpr wchar_t kFn[] = L"CPCoreGetHashParam";
  CSPTraceHelper scope(kFn);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Provider: %p. Hash: %p. dwParam: %d, Data: %p. DataLen: %p. dwFlags %d",
                 reinterpret_cast<void*>(hProv), reinterpret_cast<void*>(hHash), static_cast<int>(dwParam),
                 static_cast<void*>(pbData), static_cast<void*>(pcbDataLen), static_cast<int>(dwFlags));
  if (hProv == 0 || hHash == 0 || pcbDataLen == nullptr) {
    return Refuse(kFn, kCheckParameters, ERROR_INVALID_PARAMETER);
  }
  CHashHandle* pHash = HashInContext(kFn, hProv, hHash);
  if (pHash == nullptr) return FALSE;
  return FinishStep(kFn, L"GetHashParam", pHash->GetHashParam(dwParam, pbData, pcbDataLen, dwFlags));
}

// Adds data to a hash. The flags are tested here and not passed on, so HashData on the handle sees
// only the bytes and their count.
BOOL CPCoreHashData(HCRYPTPROV hProv, HCRYPTHASH hHash, CONST BYTE* pbData, DWORD cbDataLen, DWORD dwFlags) {
  static constexpr wchar_t kFn[] = L"CPCoreHashData";
  CSPTraceHelper scope(kFn);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Provider: %p. Hash: %p. Data: %p. DataLen: %d. Flags: 0x%08x",
                 reinterpret_cast<void*>(hProv), reinterpret_cast<void*>(hHash), static_cast<const void*>(pbData),
                 static_cast<int>(cbDataLen), dwFlags);
  // Empty input needs no buffer: CryptHashData(h, NULL, 0) is a valid call.
  if (hProv == 0 || hHash == 0 || (pbData == nullptr && cbDataLen != 0)) {
    return Refuse(kFn, kCheckParameters, ERROR_INVALID_PARAMETER);
  }
  // The handles are resolved before the flags are tested, so a call wrong in both respects reports
  // the handle. As for the mask below, CRYPT_USERDATA is 1: flags of 0 or 1 pass, while 2 or 3
  // leave a bit standing and give NTE_BAD_FLAGS.
  CHashHandle* pHash = HashInContext(kFn, hProv, hHash);
  if (pHash == nullptr) return FALSE;
  // CRYPT_USERDATA is the only flag of the call.
  if ((dwFlags & ~static_cast<DWORD>(CRYPT_USERDATA)) != 0) return Refuse(kFn, L"Check flags", NTE_BAD_FLAGS);
  return FinishStep(kFn, L"HashData", pHash->HashData(pbData, cbDataLen));
}

// Refuses each call with NTE_NOT_SUPPORTED after tracing it, as CPCoreDeriveKey does. The handles
// aren't looked up and the hash isn't changed.
BOOL CPCoreHashSessionKey(HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags) {
  static constexpr wchar_t kFn[] = L"CPCoreHashSessionKey";
  CSPTraceHelper scope(kFn);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Provider: %p. Hash: %p. Key: %p. Flags: 0x%08x",
                 reinterpret_cast<void*>(hProv), reinterpret_cast<void*>(hHash), reinterpret_cast<void*>(hKey),
                 dwFlags);
  return Refuse(kFn, L"Interface is not supported", NTE_NOT_SUPPORTED);
}

// Signs a hash with the key of its container that dwKeySpec names. The spec isn't checked here but
// goes to the hash handle, and a null pbSignature is let through as well.
BOOL CPCoreSignHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags,
                    LPBYTE pbSignature, LPDWORD pcbSigLen) {
  static constexpr wchar_t kFn[] = L"CPCoreSignHash";
  CSPTraceHelper scope(kFn);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn,
                 L"Provider: %p. Hash: %p. KeySpec: 0x%08x. Description: %p. Flags: 0x%08x. Signature: %p. "
                 L"SigLen(addr): %p",
                 reinterpret_cast<void*>(hProv), reinterpret_cast<void*>(hHash), dwKeySpec,
                 static_cast<const void*>(szDescription), dwFlags, static_cast<void*>(pbSignature),
                 static_cast<void*>(pcbSigLen));
  // A description has to be absent: any non-null szDescription, even an empty string, is refused
  // rather than ignored, so a caller can't believe it became part of the signature.
  if (hProv == 0 || hHash == 0 || pcbSigLen == nullptr || szDescription != nullptr) {
    return Refuse(kFn, kCheckParameters, ERROR_INVALID_PARAMETER);
  }
  CKeyContainer* pContainer = nullptr;
  // The container is taken out with the hash for the loan below, which must be in place before
  // SignHash runs and lasts until its result has been finished.
  CHashHandle* pHash = HashInContext(kFn, hProv, hHash, &pContainer);
  if (pHash == nullptr) return FALSE;
  // CRYPT_NOHASHOID is the one flag the provider honours; CRYPT_X931_FORMAT
  // asks for a block form it does not make.
  if ((dwFlags & ~static_cast<DWORD>(CRYPT_NOHASHOID)) != 0) return Refuse(kFn, L"Check flags", NTE_BAD_FLAGS);
  const CHandedInPinLoan loan(pContainer);
  return FinishStep(kFn, L"SignHash", pHash->SignHash(dwKeySpec, dwFlags, pbSignature, pcbSigLen));
}

// Checks a signature over a hash with the public key the caller names. Both handles must belong to
// hProv's container, so a signer's public key has to be imported into the same context as the hash
// before this call.
BOOL CPCoreVerifySignature(HCRYPTPROV hProv, HCRYPTHASH hHash, CONST BYTE* pbSignature, DWORD cbSigLen,
                           HCRYPTKEY hPubKey, LPCWSTR szDescription, DWORD dwFlags) {
  static constexpr wchar_t kFn[] = L"CPCoreVerifySignature";
  CSPTraceHelper scope(kFn);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn,
                 L"Provider: %p. Hash: %p. Signature: %p. SigLen: %d. PubKey: %p. Description: %p. Flags: 0x%08x",
                 reinterpret_cast<void*>(hProv), reinterpret_cast<void*>(hHash),
                 static_cast<const void*>(pbSignature), static_cast<int>(cbSigLen), reinterpret_cast<void*>(hPubKey),
                 static_cast<const void*>(szDescription), dwFlags);
  if (hProv == 0 || hHash == 0 || pbSignature == nullptr || hPubKey == 0 || szDescription != nullptr) {
    return Refuse(kFn, kCheckParameters, ERROR_INVALID_PARAMETER);
  }
  CKeyContainer* pContainer = nullptr;
  CHashHandle* pHash = HashInContext(kFn, hProv, hHash, &pContainer);
  if (pHash == nullptr) return FALSE;
  // FindKey is used directly, because the container is already resolved and its refusal is made on
  // the next line; KeyInContext would repeat the container lookup.
  CKeyHandle* pPubKey = FindKey(hPubKey, pContainer);
  if (pPubKey == nullptr) return Refuse(kFn, kCheckKey, ERROR_INVALID_PARAMETER);
  // The same mask as in CPCoreSignHash, so both sides accept the same flags. They are passed on,
  // since CRYPT_NOHASHOID has to match between signing and verifying.
  if ((dwFlags & ~static_cast<DWORD>(CRYPT_NOHASHOID)) != 0) return Refuse(kFn, L"Check flags", NTE_BAD_FLAGS);
  const DWORD dwKeySpec = pPubKey->GetKeySpec();
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"KeySpec: 0x%08x", dwKeySpec);
  // A key is acceptable in either of two ways: it has the exchange or signature spec, or it is a
  // host public key, whatever its spec says. A key that is neither ends with NTE_BAD_ALGID before
  // the signature is looked at.
  if (dwKeySpec != AT_KEYEXCHANGE && dwKeySpec != AT_SIGNATURE && !pPubKey->IsHostPublicKey()) {
    return Refuse(kFn, L"Check key spec", NTE_BAD_ALGID);
  }
  // The signature is checked against the key the caller named, not against
  // a key of the hash's container that merely has the same spec.
  return FinishStep(kFn, L"VerifySignature", pHash->VerifySignature(pPubKey, pbSignature, cbSigLen, dwFlags));
}
