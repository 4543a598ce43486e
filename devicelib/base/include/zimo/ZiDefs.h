// Values and records shared by the device library, its callers and the CSP
// device object: result codes, algorithm ids, flat-API constants, public-key
// records and the operation-callback protocol.
#pragma once

#include <zimo/winport.h>

#include <cstdint>

// ---------------------------------------------------------------- result codes
#define ZI_ERR_OK                  (static_cast<HRESULT>(0))
#define ZI_ERR_INVALID_PARAMETER   (static_cast<HRESULT>(0x80070101u))
#define ZI_ERR_NO_MEMORY           (static_cast<HRESULT>(0x80070102u))
#define ZI_ERR_BUFFER_TOO_SMALL    (static_cast<HRESULT>(0x80070103u))
#define ZI_ERR_INVALID_LENGTH      (static_cast<HRESULT>(0x80070104u))
#define ZI_ERR_SECURITY_MODE       (static_cast<HRESULT>(0x80070107u))
#define ZI_ERR_NOT_SUPPORTED       (static_cast<HRESULT>(0x80070108u))
#define ZI_ERR_INVALID_DEVICE      (static_cast<HRESULT>(0x80070111u))
#define ZI_ERR_INVALID_DEVICE_NAME (static_cast<HRESULT>(0x80070112u))
#define ZI_ERR_INVALID_HANDLE      (static_cast<HRESULT>(0x80070113u))
#define ZI_ERR_INVALID_ALGORITHM   (static_cast<HRESULT>(0x80070114u))
#define ZI_ERR_INVALID_FLAG        (static_cast<HRESULT>(0x80070115u))
#define ZI_ERR_INVALID_KEY_TYPE    (static_cast<HRESULT>(0x80070116u))
#define ZI_ERR_TAG_MISMATCH        (static_cast<HRESULT>(0x80070117u))
#define ZI_ERR_LIBRARY_ENTRY       (static_cast<HRESULT>(0x800701E7u))
#define ZI_ERR_OPEN_DEVICE         (static_cast<HRESULT>(0x80070201u))
#define ZI_ERR_CERT_LENGTH         (static_cast<HRESULT>(0x8007020Bu))
#define ZI_ERR_INVALID_CONTAINER   (static_cast<HRESULT>(0x8007020Cu))
#define ZI_ERR_ALGORITHM_INIT      (static_cast<HRESULT>(0x80070210u))
#define ZI_ERR_ENCRYPT             (static_cast<HRESULT>(0x80070211u))
#define ZI_ERR_VERIFY              (static_cast<HRESULT>(0x80070212u))
#define ZI_ERR_ALGORITHM_FAILED    (static_cast<HRESULT>(0x80071770u))
#define ZI_ERR_RSA_PUBLIC          (static_cast<HRESULT>(0x80071771u))
#define ZI_ERR_FILE_NO_EXISTS      (static_cast<HRESULT>(0x8000F102u))

// Token status words travel as 0x8000 followed by SW1 SW2.
#define ZI_ERR_TOKEN_STATUS_BASE   (static_cast<HRESULT>(0x80000000u))
#define ZI_SW_TIMEOUT              0x05B4u  // synthesised by the HID transport
#define ZI_ERR_SECURITY_STATUS     (static_cast<HRESULT>(0x80006982u))
#define ZI_ERR_PIN_BLOCKED         (static_cast<HRESULT>(0x80006983u))
#define ZI_ERR_WRONG_LENGTH        (static_cast<HRESULT>(0x80006700u))
#define ZI_ERR_WAIT_BUTTON         (static_cast<HRESULT>(0x8000F321u))
#define ZI_ERR_SESSION_RENEW_1     (static_cast<HRESULT>(0x8000F525u))
#define ZI_ERR_SESSION_RENEW_2     (static_cast<HRESULT>(0x8000F526u))

// Folds a positive result of a callee into a failure code; zero and negative
// results pass unchanged. No positive value may ever reach a caller.
constexpr HRESULT ZiFoldResult(std::int64_t nResult) noexcept {
  if (nResult <= 0) {
    return static_cast<HRESULT>(static_cast<std::uint32_t>(nResult));
  }
  const auto u = static_cast<std::uint32_t>(nResult);
  return static_cast<HRESULT>(0x80070000u | (u & 0xFFFFu) | (u & 0x20000000u));
}

// Folds a Win32 error (GetLastError) into a result code. Error 0 still means
// a failure here, since the callers fold only after a failed call.
constexpr HRESULT ZiFoldWin32(DWORD dwError) noexcept {
  return dwError == 0 ? static_cast<HRESULT>(0x80004005u) : ZiFoldResult(static_cast<std::int64_t>(dwError));
}

constexpr bool ZiFailed(HRESULT hr) noexcept { return hr < 0; }

// Results with which a token (or the host's channel) says the channel key is
// gone or no longer matches: a new session key and one more try mend them.
constexpr bool ZiAsksForNewSession(HRESULT hr) noexcept {
  return (static_cast<std::uint32_t>(hr) & 0x2000FFFFu) == 0x107u || hr == ZI_ERR_WRONG_LENGTH ||
         hr == ZI_ERR_SESSION_RENEW_1 || hr == ZI_ERR_SESSION_RENEW_2;
}

// ---------------------------------------------------------------- algorithm ids
constexpr BYTE ZI_ALG_RSA1024 = 1;
constexpr BYTE ZI_ALG_DES = 2;
constexpr BYTE ZI_ALG_3DES_2KEY = 3;
constexpr BYTE ZI_ALG_3DES_3KEY = 4;
constexpr BYTE ZI_ALG_POINT65 = 6;  // a 65-byte point of which bytes 1..64 are used
constexpr BYTE ZI_ALG_RSA2048 = 7;
constexpr BYTE ZI_ALG_RC4 = 8;
constexpr BYTE ZI_ALG_MD5 = 10;
constexpr BYTE ZI_ALG_SHA1 = 11;
constexpr BYTE ZI_ALG_SHA256 = 12;
constexpr BYTE ZI_ALG_SHA512 = 13;
constexpr BYTE ZI_ALG_SHA1_MD5 = 14;
constexpr BYTE ZI_ALG_TOKEN_CIPHER = 16;
constexpr BYTE ZI_ALG_SM2 = 17;
constexpr BYTE ZI_ALG_SM3 = 18;
constexpr BYTE ZI_ALG_SM4 = 19;

// ---------------------------------------------------------------- flat-API constants
constexpr BYTE ZI_KEY_EXCHANGE = 1;
constexpr BYTE ZI_KEY_SIGNATURE = 2;

constexpr BYTE ZI_UNLOCK_PIN = 1;
constexpr BYTE ZI_RESET_PIN = 1;
constexpr BYTE ZI_UNLOCK_KEY_STEP1 = 2;
constexpr BYTE ZI_RESET_KEY_STEP1 = 2;
constexpr BYTE ZI_UNLOCK_KEY_STEP2 = 3;
constexpr BYTE ZI_RESET_KEY_STEP2 = 3;

constexpr unsigned PIN_MIN_LENGTH = 4;
constexpr unsigned PIN_MAX_LENGTH = 32;
constexpr unsigned RSA_MODULUS_1024LEN = 128;
constexpr unsigned MAX_FLASH_SIZE = 0x200000;
constexpr unsigned FILE_SIZE_CERT = 2560;

constexpr BYTE ZI_CRYPT_ENCRYPT = 1;
constexpr BYTE ZI_CRYPT_DECRYPT = 2;
constexpr BYTE ZI_MODE_ECB = 1;
constexpr BYTE ZI_MODE_CBC = 2;  // any value other than ECB selects CBC

constexpr BYTE ZI_RANDOM_TOKEN = 1;  // any other source value uses the host's generator

// USB vendor id of every token of the family.
constexpr WORD ZIMO_VID = 0x287F;
// Asked of an enumeration, this PID matches every PID whose top nibble is F.
constexpr WORD ZIMO_PID_ANY_F = 0xF000;

// ---------------------------------------------------------------- key records
#pragma pack(push, 1)
struct ZI_RSA_PUBLIC_KEY {
  BYTE Modulus[256];
  DWORD ModulusLen;
  BYTE PublicExponent[256];
  DWORD PublicExponentLen;
  BYTE PrivateExponent[256];
  DWORD PrivateExponentLen;
};

struct ZI_SM2_PUBLIC_KEY {
  BYTE X[32];
  BYTE Y[32];
  BYTE Reserved[32];
};
#pragma pack(pop)
static_assert(sizeof(ZI_RSA_PUBLIC_KEY) == 780);
static_assert(sizeof(ZI_SM2_PUBLIC_KEY) == 96);

// ---------------------------------------------------------------- operation callback
constexpr DWORD CB_INPUT_PIN = 1;
constexpr DWORD CB_VERIFY_PIN = 2;
constexpr DWORD CB_CHANGE_PIN = 3;
constexpr DWORD CB_SIGN_HASH = 4;
constexpr DWORD CB_INIT_TOKEN_USER = 5;
constexpr DWORD CB_WAIT_STATE = 11;

using CSP_OPERATION_CALLBACK = HRESULT (*)(DWORD dwOperationCode, void* pCSPContext, void* pMiddlewareConext);

constexpr unsigned ZI_CALLBACK_DATA_LEN = 263;

struct ZI_CALLBACK_CONTEXT {
  void* Handle;
  BYTE Code;
  BYTE Data[ZI_CALLBACK_DATA_LEN];
  CSP_OPERATION_CALLBACK Callback;
};

// ---------------------------------------------------------------- handle kinds
// The common root of the four handle kinds the flat API hands out (device
// operator, key object, hash object, symmetric key handle), each its class's
// only and first base. It adds only the virtual destructor, which every one
// of them has in the first slot anyway, so no vtable order changes; what it
// gives is a way to tell a handle of one kind from one of another before it
// is used: a caller who passes a key object where a hash belongs is refused,
// not followed.
class CZiHandle {
 public:
  virtual ~CZiHandle() = default;

 protected:
  CZiHandle() = default;
  CZiHandle(const CZiHandle&) = default;
  CZiHandle& operator=(const CZiHandle&) = default;
};

// pvHandle as a T when it is a handle of that kind (or a kind derived from
// it), else null. pvHandle must be null or a handle this library made.
template <class T>
T* ZiHandleAs(const void* pvHandle) noexcept {
  if (pvHandle == nullptr) {
    return nullptr;
  }
  // Through void*: the object is looked at as what it is, not as what the
  // caller's pointer type claims.
  auto* pBase = static_cast<CZiHandle*>(const_cast<void*>(pvHandle));
  return dynamic_cast<T*>(pBase);
}
