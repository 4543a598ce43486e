// The PKCS#11 module as the reliability tests drive it: VemoPKCS11.dll
// loaded as applications load it, an SM2 key pair of a CKA_ID of the test's,
// a signature checked by OpenSSL against the public point the module reads
// out.
#pragma once

#include <windows.h>
#include <zimo/pkcs11/P11Types.h>
#include <zimo/test/OsslOracle.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace zimo::test {

inline CK_FUNCTION_LIST* LoadP11Module() {
  static CK_FUNCTION_LIST* s_pList = [] {
    CK_FUNCTION_LIST* pList = nullptr;
    const HMODULE hModule = LoadLibraryW(L"VemoPKCS11.dll");
    if (hModule == nullptr) return pList;
    const auto pfn =
        reinterpret_cast<CK_C_GetFunctionList>(reinterpret_cast<void*>(GetProcAddress(hModule, "C_GetFunctionList")));
    if (pfn == nullptr || pfn(&pList) != CKR_OK) pList = nullptr;
    return pList;
  }();
  return s_pList;
}

// What a PKCS#11 caller may be told when its token leaves during a call.
inline bool IsCleanP11RemovalCode(CK_RV rv) {
  static const std::set<CK_RV> kCodes = {CKR_DEVICE_REMOVED, CKR_DEVICE_ERROR, CKR_TOKEN_NOT_PRESENT,
                                         CKR_SESSION_HANDLE_INVALID, CKR_SESSION_CLOSED, CKR_FUNCTION_FAILED};
  return kCodes.count(rv) != 0;
}

inline constexpr BYTE kP11KeyId[] = {'r', 'e', 'l', '-', 's', 'm', '2'};
inline constexpr char kP11UserPin[] = "804917";

inline CK_RV P11Login(CK_FUNCTION_LIST* p, CK_SESSION_HANDLE h) {
  return p->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kP11UserPin)),
                    static_cast<CK_ULONG>(std::strlen(kP11UserPin)));
}

// The slot whose token carries this serial number (CK_TOKEN_INFO's, blank
// padded), or (CK_SLOT_ID)-1.
inline CK_SLOT_ID P11SlotOf(CK_FUNCTION_LIST* p, const std::string& strSerial) {
  CK_ULONG ulCount = 0;
  if (p->C_GetSlotList(CK_TRUE, nullptr, &ulCount) != CKR_OK || ulCount == 0) return static_cast<CK_SLOT_ID>(-1);
  std::vector<CK_SLOT_ID> slots(ulCount);
  if (p->C_GetSlotList(CK_TRUE, slots.data(), &ulCount) != CKR_OK) return static_cast<CK_SLOT_ID>(-1);
  slots.resize(ulCount);
  for (const CK_SLOT_ID slot : slots) {
    CK_TOKEN_INFO info{};
    if (p->C_GetTokenInfo(slot, &info) != CKR_OK) continue;
    std::string s(reinterpret_cast<const char*>(info.serialNumber), sizeof(info.serialNumber));
    s.erase(s.find_last_not_of(' ') + 1);
    if (s == strSerial) return slot;
  }
  return static_cast<CK_SLOT_ID>(-1);
}

// A session on the token of this serial number with its user logged in (a
// login of another session of this process counts).
inline CK_RV P11OpenUserSession(CK_FUNCTION_LIST* p, const std::string& strSerial, CK_FLAGS flags,
                                CK_SESSION_HANDLE* phSession) {
  const CK_SLOT_ID slot = P11SlotOf(p, strSerial);
  if (slot == static_cast<CK_SLOT_ID>(-1)) return CKR_TOKEN_NOT_PRESENT;
  CK_RV rv = p->C_OpenSession(slot, flags, nullptr, nullptr, phSession);
  if (rv == CKR_OK) rv = P11Login(p, *phSession);
  return rv == CKR_USER_ALREADY_LOGGED_IN ? CKR_OK : rv;
}

inline CK_RV P11GenerateSm2(CK_FUNCTION_LIST* p, CK_SESSION_HANDLE h, CK_OBJECT_HANDLE* phPri) {
  CK_OBJECT_CLASS ulPub = CKO_PUBLIC_KEY, ulPri = CKO_PRIVATE_KEY;
  CK_KEY_TYPE ulType = CKK_SM2;
  CK_ULONG ulBits = 256;
  CK_BBOOL bTrue = CK_TRUE;
  CK_ATTRIBUTE pub[] = {{CKA_CLASS, &ulPub, sizeof(ulPub)},
                        {CKA_KEY_TYPE, &ulType, sizeof(ulType)},
                        {CKA_TOKEN, &bTrue, sizeof(bTrue)},
                        {CKA_SM2_BITS_LENGTH, &ulBits, sizeof(ulBits)},
                        {CKA_ID, const_cast<BYTE*>(kP11KeyId), sizeof(kP11KeyId)}};
  CK_ATTRIBUTE pri[] = {{CKA_CLASS, &ulPri, sizeof(ulPri)},
                        {CKA_KEY_TYPE, &ulType, sizeof(ulType)},
                        {CKA_TOKEN, &bTrue, sizeof(bTrue)},
                        {CKA_PRIVATE, &bTrue, sizeof(bTrue)},
                        {CKA_SIGN, &bTrue, sizeof(bTrue)},
                        {CKA_ID, const_cast<BYTE*>(kP11KeyId), sizeof(kP11KeyId)}};
  CK_MECHANISM mech{CKM_SM2_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE hPub = 0;
  return p->C_GenerateKeyPair(h, &mech, pub, 5, pri, 6, &hPub, phPri);
}

// The first object the template finds, or 0.
inline CK_OBJECT_HANDLE P11FindOne(CK_FUNCTION_LIST* p, CK_SESSION_HANDLE h, CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                   CK_RV* pRv) {
  CK_OBJECT_HANDLE hObject = 0;
  CK_ULONG ulGot = 0;
  CK_RV rv = p->C_FindObjectsInit(h, pTemplate, ulCount);
  if (rv == CKR_OK) rv = p->C_FindObjects(h, &hObject, 1, &ulGot);
  const CK_RV rvFinal = p->C_FindObjectsFinal(h);
  if (rv == CKR_OK) rv = rvFinal;
  if (pRv != nullptr) *pRv = rv;
  return rv == CKR_OK && ulGot == 1 ? hObject : 0;
}

// The key of kP11KeyId of this class, or 0.
inline CK_OBJECT_HANDLE P11FindKey(CK_FUNCTION_LIST* p, CK_SESSION_HANDLE h, CK_OBJECT_CLASS ulClass,
                                   CK_RV* pRv = nullptr) {
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &ulClass, sizeof(ulClass)},
                         {CKA_ID, const_cast<BYTE*>(kP11KeyId), sizeof(kP11KeyId)}};
  return P11FindOne(p, h, tmpl, 2, pRv);
}

// The first object of a class (on a token with one key pair: its key), or 0.
inline CK_OBJECT_HANDLE P11FirstOf(CK_FUNCTION_LIST* p, CK_SESSION_HANDLE h, CK_OBJECT_CLASS ulClass,
                                   CK_RV* pRv = nullptr) {
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &ulClass, sizeof(ulClass)}};
  return P11FindOne(p, h, tmpl, 1, pRv);
}

// X || Y of an SM2 public key, empty when it does not read.
inline std::vector<BYTE> P11Sm2PointOf(CK_FUNCTION_LIST* p, CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hPub) {
  if (hPub == 0) return {};
  std::vector<BYTE> xy(64);
  CK_ATTRIBUTE tmpl[] = {{CKA_SM2_X, xy.data(), 32}, {CKA_SM2_Y, xy.data() + 32, 32}};
  if (p->C_GetAttributeValue(h, hPub, tmpl, 2) != CKR_OK || tmpl[0].ulValueLen != 32 || tmpl[1].ulValueLen != 32) {
    return {};
  }
  return xy;
}

// X || Y of the public key of kP11KeyId, empty when it does not read.
inline std::vector<BYTE> P11Sm2Point(CK_FUNCTION_LIST* p, CK_SESSION_HANDLE h) {
  return P11Sm2PointOf(p, h, P11FindKey(p, h, CKO_PUBLIC_KEY));
}

inline CK_RV P11Sign(CK_FUNCTION_LIST* p, CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hPri, const std::vector<BYTE>& message,
                     std::vector<BYTE>* pSignature) {
  CK_MECHANISM mech{CKM_SM2_SM3_SIGN, nullptr, 0};
  BYTE rgb[128] = {};
  CK_ULONG ul = sizeof(rgb);
  CK_RV rv = p->C_SignInit(h, &mech, hPri);
  if (rv == CKR_OK) {
    rv = p->C_Sign(h, const_cast<BYTE*>(message.data()), static_cast<CK_ULONG>(message.size()), rgb, &ul);
  }
  if (rv == CKR_OK && pSignature != nullptr) pSignature->assign(rgb, rgb + ul);
  return rv;
}

}  // namespace zimo::test
