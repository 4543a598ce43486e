// What the provider hands an application for a signature, written out for
// the OpenSSL commands of docs/provider.md to take as they stand: the PUBLICKEYBLOB
// CryptExportKey gives (pub.blob), CryptSignHash's signature (sig.bin) and
// the data hashed (doc). SM2 with SM3 in the folder named, RSA-2048 with
// SHA-256 in its subfolder rsa (made here). The key pairs are made on one
// simulated token through the provider registered by name, each in a
// container of its own; the fallback PIN answers the token's PIN requests.
//
//   sm2_forms_export.exe <folder>
#include <zimo/sim/SimTokenServer.h>
#include <zimo/test/ProviderRegistration.h>

#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

constexpr char kUserPin[] = "804917";  // the simulated token's, handed in as the fallback PIN
constexpr ALG_ID kCalgSm2Sign = 0x3E00;
constexpr ALG_ID kCalgSm3 = 0x800F;
constexpr char kDocument[] = "The quarterly report, as the application hashed it.\n";

// One key pair's forms: the container it is made in, the key and the hash.
struct SForms {
  const char* pszContainer;
  ALG_ID algKey;
  DWORD dwKeyFlags;
  ALG_ID algHash;
  const char* pszSubfolder;
};
constexpr SForms kForms[] = {
    {"sm2-forms", kCalgSm2Sign, 256u << 16, kCalgSm3, ""},
    {"rsa-forms", AT_SIGNATURE, 2048u << 16, CALG_SHA_256, "rsa\\"},
};

bool WriteWhole(const std::string& strPath, const BYTE* pb, DWORD cb) {
  HANDLE hFile = CreateFileA(strPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (hFile == INVALID_HANDLE_VALUE) return false;
  DWORD cbWritten = 0;
  const bool bOk = WriteFile(hFile, pb, cb, &cbWritten, nullptr) && cbWritten == cb;
  CloseHandle(hFile);
  return bOk;
}

int Failed(const char* pszStep) {
  std::fprintf(stderr, "sm2_forms_export: %s failed: 0x%08lX\n", pszStep, static_cast<unsigned long>(GetLastError()));
  return 1;
}

// Makes the pair in a new container, exports its public key, signs the
// document and writes the three files into the folder; the container is
// deleted again.
int ExportForms(const SForms& forms, const std::string& strFolder) {
  HCRYPTPROV hProv = 0;
  if (!CryptAcquireContextA(&hProv, forms.pszContainer, zimo::test::kProviderName, PROV_RSA_FULL, CRYPT_NEWKEYSET)) {
    return Failed("CryptAcquireContext (new container)");
  }
  HCRYPTKEY hKey = 0;
  if (!CryptGenKey(hProv, forms.algKey, forms.dwKeyFlags, &hKey)) return Failed("CryptGenKey");
  DWORD cb = 0;
  if (!CryptExportKey(hKey, 0, PUBLICKEYBLOB, 0, nullptr, &cb)) return Failed("CryptExportKey (length)");
  Bytes blob(cb);
  if (!CryptExportKey(hKey, 0, PUBLICKEYBLOB, 0, blob.data(), &cb)) return Failed("CryptExportKey");
  blob.resize(cb);

  HCRYPTHASH hHash = 0;
  if (!CryptCreateHash(hProv, forms.algHash, 0, 0, &hHash)) return Failed("CryptCreateHash");
  if (!CryptHashData(hHash, reinterpret_cast<const BYTE*>(kDocument), sizeof(kDocument) - 1, 0)) {
    return Failed("CryptHashData");
  }
  cb = 0;
  if (!CryptSignHashA(hHash, AT_SIGNATURE, nullptr, 0, nullptr, &cb)) return Failed("CryptSignHash (length)");
  Bytes signature(cb);
  if (!CryptSignHashA(hHash, AT_SIGNATURE, nullptr, 0, signature.data(), &cb)) return Failed("CryptSignHash");
  signature.resize(cb);

  const std::string strOut = strFolder + forms.pszSubfolder;
  const bool bWritten =
      (forms.pszSubfolder[0] == '\0' || CreateDirectoryA(strOut.c_str(), nullptr) ||
       GetLastError() == ERROR_ALREADY_EXISTS) &&
      WriteWhole(strOut + "pub.blob", blob.data(), static_cast<DWORD>(blob.size())) &&
      WriteWhole(strOut + "sig.bin", signature.data(), static_cast<DWORD>(signature.size())) &&
      WriteWhole(strOut + "doc", reinterpret_cast<const BYTE*>(kDocument), sizeof(kDocument) - 1);
  CryptDestroyHash(hHash);
  CryptDestroyKey(hKey);
  CryptReleaseContext(hProv, 0);
  HCRYPTPROV hGone = 0;
  CryptAcquireContextA(&hGone, forms.pszContainer, zimo::test::kProviderName, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
  if (!bWritten) return Failed("writing the files");
  std::printf("sm2_forms_export: %s: PUBLICKEYBLOB of %zu bytes, signature of %zu bytes\n", forms.pszContainer,
              blob.size(), signature.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sm2_forms_export <folder>\n");
    return 2;
  }
  const std::string strFolder = std::string(argv[1]) + "\\";
  std::string strError;
  zimo::test::KeepTokenShimsLoaded();
  if (!zimo::test::RegisterProvider(&strError)) {
    std::fprintf(stderr, "sm2_forms_export: the provider is not registered: %s\n", strError.c_str());
    return 1;
  }
  zimo::sim::CSimTokenServer server;
  if (!server.Start()) return Failed("starting the simulated token server");
  zimo::sim::SSimTokenIdentity identity;
  identity.strSerial = "SM2FORMS" + std::to_string(GetCurrentProcessId() % 100000);
  if (!server.AddToken(identity).has_value()) return Failed("adding the token");

  HCRYPTPROV hEphemeral = 0;
  if (!CryptAcquireContextA(&hEphemeral, nullptr, zimo::test::kProviderName, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT) ||
      !CryptSetProvParam(hEphemeral, 82, reinterpret_cast<const BYTE*>(kUserPin), 0)) {
    return Failed("handing in the fallback PIN");
  }
  int nResult = 0;
  for (const SForms& forms : kForms) {
    nResult = ExportForms(forms, strFolder);
    if (nResult != 0) break;
  }
  CryptReleaseContext(hEphemeral, 0);
  return nResult;
}
