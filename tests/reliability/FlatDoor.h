// The flat middleware API as the reliability tests drive it: a container
// with an SM2 signature key, one signature checked by OpenSSL against the
// key the token exports, the container list, a certificate.
#pragma once

#include <windows.h>
#include <zimo/ZiMiddleware.h>
#include <zimo/test/OsslOracle.h>
#include <zimo/test/TokenPins.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace zimo::test {

inline constexpr char kFlatPin[] = "804917";
inline constexpr char kFlatNewPin[] = "615243";  // what PIN changes change to
inline constexpr char kFlatMessage[] = "signed under faults and load";

// What a caller of the flat API may be told when its token leaves during a
// call: the codes a broken exchange becomes.
inline bool IsCleanFlatCode(HRESULT hr) {
  static const std::set<HRESULT> kCodes = {
      ZI_ERR_OPEN_DEVICE,
      ZI_ERR_INVALID_DEVICE,
      ZI_ERR_INVALID_HANDLE,
      HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED),
      HRESULT_FROM_WIN32(ERROR_GEN_FAILURE),
      HRESULT_FROM_WIN32(ERROR_BAD_COMMAND),
      HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE),
      HRESULT_FROM_WIN32(ERROR_DEV_NOT_EXIST),
      HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
      HRESULT_FROM_WIN32(ERROR_NOT_READY),
  };
  return kCodes.count(hr) != 0;
}

inline HRESULT FlatVerify(IDeviceOperator* pDev, const char* pszPin = kFlatPin) {
  return VerifyPIN(pDev, 1, pszPin, static_cast<BYTE>(std::strlen(pszPin)));
}

inline HRESULT FlatOpen(const std::string& strPath, IDeviceOperator** ppDev) {
  return OpenDevice(ZI_DRV_HID, strPath.c_str(), 0, ppDev);
}

inline HRESULT FlatMakeSm2Container(IDeviceOperator* pDev, const char* pszContainer) {
  HRESULT hr = CreateContainer(pDev, pszContainer);
  CAsymKeyObject* pKey = nullptr;
  if (hr == ZI_ERR_OK) hr = GenerateKeyPair(pDev, pszContainer, ZI_KEY_SIGNATURE, ZI_ALG_SM2, &pKey);
  if (pKey != nullptr) ReleaseKey(&pKey);
  return hr;
}

// One SM2 signature of kFlatMessage with the container's signature key.
inline HRESULT FlatSign(IDeviceOperator* pDev, CAsymKeyObject* pKey, const char* pszContainer,
                        std::vector<BYTE>* pSignature) {
  CHashObject* pHash = nullptr;
  HRESULT hr = HashInit(pDev, 0, pszContainer, ZI_ALG_SM3, &pHash);
  if (hr == ZI_ERR_OK) {
    hr = HashUpdate(pHash, reinterpret_cast<const BYTE*>(kFlatMessage), sizeof(kFlatMessage) - 1);
  }
  BYTE rgb[64] = {};
  unsigned n = sizeof(rgb);
  if (hr == ZI_ERR_OK) hr = SignHash(pKey, pHash, rgb, &n);
  if (pHash != nullptr) ReleaseHash(&pHash);
  if (hr == ZI_ERR_OK && pSignature != nullptr) pSignature->assign(rgb, rgb + n);
  return hr;
}

inline HRESULT FlatSignOnce(IDeviceOperator* pDev, const char* pszContainer, std::vector<BYTE>* pSignature) {
  CAsymKeyObject* pKey = nullptr;
  BYTE byAlg = 0;
  HRESULT hr = GetUserKey(pDev, pszContainer, ZI_KEY_SIGNATURE, &byAlg, &pKey);
  if (hr == ZI_ERR_OK) hr = FlatSign(pDev, pKey, pszContainer, pSignature);
  if (pKey != nullptr) ReleaseKey(&pKey);
  return hr;
}

// X || Y of the container's SM2 signature key, empty when it does not read.
inline std::vector<BYTE> FlatSm2Point(IDeviceOperator* pDev, const char* pszContainer) {
  BYTE byAlg = 0;
  ZI_SM2_PUBLIC_KEY key{};
  unsigned nKey = sizeof(key);
  if (ExportPublicKey(pDev, pszContainer, ZI_KEY_SIGNATURE, &byAlg, reinterpret_cast<BYTE*>(&key), &nKey) !=
      ZI_ERR_OK) {
    return {};
  }
  return std::vector<BYTE>(key.X, key.X + 64);
}

inline bool FlatSignatureVerifies(const std::vector<BYTE>& xy, const std::vector<BYTE>& signature) {
  return OsslSm2VerifiesRaw(xy, std::vector<BYTE>(kFlatMessage, kFlatMessage + sizeof(kFlatMessage) - 1), signature);
}

// A certificate-sized value the token keeps as bytes, long enough for
// several pieces.
inline std::vector<BYTE> FlatCertBytes(BYTE bySeed) {
  std::vector<BYTE> cert(1200);
  for (size_t i = 0; i < cert.size(); ++i) cert[i] = static_cast<BYTE>(bySeed + i * 7);
  // The outer DER header says the length, as the device library checks.
  cert[0] = 0x30;
  cert[1] = 0x82;
  cert[2] = static_cast<BYTE>((cert.size() - 4) >> 8);
  cert[3] = static_cast<BYTE>((cert.size() - 4) & 0xFF);
  return cert;
}

inline std::vector<BYTE> FlatReadCert(IDeviceOperator* pDev, const char* pszContainer, HRESULT* pHr = nullptr) {
  std::vector<BYTE> cert(2600);
  unsigned n = static_cast<unsigned>(cert.size());
  const HRESULT hr = ExportCert(pDev, pszContainer, ZI_KEY_SIGNATURE, cert.data(), &n);
  if (pHr != nullptr) *pHr = hr;
  if (hr != ZI_ERR_OK) return {};
  cert.resize(n);
  return cert;
}

inline std::vector<std::string> FlatContainers(IDeviceOperator* pDev, HRESULT* pHr) {
  // The size query reads the token; the listing comes from what it read.
  unsigned n = 0;
  std::vector<std::string> list;
  *pHr = EnumContainer(pDev, nullptr, &n);
  if (*pHr != ZI_ERR_OK || n == 0) return list;
  std::vector<char> names(n);
  *pHr = EnumContainer(pDev, names.data(), &n);
  if (*pHr != ZI_ERR_OK) return list;
  for (size_t i = 0; i < n && names[i] != '\0'; i += std::strlen(&names[i]) + 1) list.emplace_back(&names[i]);
  return list;
}

inline bool Listed(const std::vector<std::string>& list, const char* psz) {
  for (const auto& s : list) {
    if (s == psz) return true;
  }
  return false;
}

}  // namespace zimo::test
