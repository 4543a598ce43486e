// The dispatch record: every entry point in its fixed place.
#include <zimo/ZiMiddleware.h>
#include <zimo/ZiTrace.h>

#include <algorithm>
#include <iterator>

// Fills one shared record with a version number and a table of the library's flat API functions,
// then hands out its address, so that a caller needs to find only one exported symbol by name and
// reaches the rest through the table. The table is constant and is copied into the record on each
// successful call; a null argument is refused before the copy. All callers see the same record,
// and they tell the functions apart by slot number alone.
ZI_TRACE_SOURCE("MiddlewareFunctionList.cpp");

namespace {

// One object for the whole module, with static lifetime, so the pointer given out stays good after
// the call returns, for as long as the module is loaded. Callers must not free it. A slot that one
// caller overwrites is changed for all of them until the next successful call copies the table
// again.
MiddlewareFunctionList g_functionList;

}  // namespace

// Exported with C linkage so that the name can be looked up unmangled. On success the caller gets
// the address of g_functionList, not a copy, and repeated calls yield the same address.
extern "C" HRESULT GetMiddlewareFunctionList(MiddlewareFunctionList** ppFunctionList) {
  TraceHelper scope(L"GetMiddlewareFunctionList");
  // The position of an entry is its contract: GetDeviceID is slot 0, OpenDevice slot 2, VerifyPIN
  // slot 8. An entry inserted, removed or swapped here makes callers built against the old order
  // call a wrong function with wrong arguments. The casts erase each signature, so the compiler
  // cannot notice, and a caller must cast a slot back to the function's true type before calling
  // it. Too many entries for the count fail to compile, but too few leave null slots at the end.
  static const ZI_MIDDLEWARE_FUNCTION kEntries[ZI_MIDDLEWARE_FUNCTION_COUNT] = {
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&GetDeviceID),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&EnumDevice),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&OpenDevice),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&CloseDevice),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&EnumContainer),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&CreateContainer),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&DeleteContainer),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&ReadContainer),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&VerifyPIN),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&ChangePIN),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&UnlockPIN),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&GetPINStatus),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&ExternalAuth),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&SetSessionKey),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&ResetSecurity),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&InitTokenUser),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&GenerateRandom),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&GenerateKeyPair),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&ImportKeyPair),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&ExportPublicKey),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&ImportCert),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&ExportCert),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&GetUserKey),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&ReleaseKey),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&SignRawMessage),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&PrikeyDec),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&VerifySignature),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&PubkeyEnc),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&SignWithAdminKey),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&HashInit),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&HashSet),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&HashUpdate),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&HashFinal),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&SignHash),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&ReleaseHash),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&SymKeyInit),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&SymKeyUpdate),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&SymKeyFinal),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&EraseMF),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&EraseCOS),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&InitTokenFile),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&InitTokenConfig),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&GetTokenAppInfo),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&GetDeviceInfo),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&SetTokenName),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&GetTokenName),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&SetTokenSN),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&GetTokenSN),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&WriteFlash),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&ReadFlash),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&EraseFlash),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&GetCosFileInfo),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&CreateCosFile),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&WriteCosFile),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&ReadCosFile),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&DeleteCosFile),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&GetTovuAppInfo),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&WirelessAuth),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&WirelessIdentifyInit),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&WirelessIdentify),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&WaitPressButton),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&InitTokenUserEx),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&VerifyPinEx),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&ChangePinEx),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&CreateContainerEx),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&DeleteContainerEx),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&GenerateKeyPairEx),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&ImportKeyPairEx),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&ImportCertEx),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&SignHashEx),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&PrikeyDecEx),
  };
  if (ppFunctionList == nullptr) {
    ZI_FAIL(L"GetMiddlewareFunctionList", L"CHECK ppFunctionList", L"!ppFunctionList", ZI_ERR_INVALID_PARAMETER);
  }
  g_functionList.byMajorVersion = 1;
  g_functionList.byMinorVersion = 0;
  // The length comes from kEntries alone, so pfn must have room for at least
  // ZI_MIDDLEWARE_FUNCTION_COUNT pointers; std::copy does not check the destination.
  std::copy(std::begin(kEntries), std::end(kEntries), g_functionList.pfn);
  *ppFunctionList = &g_functionList;
  return ZI_ERR_OK;
}
