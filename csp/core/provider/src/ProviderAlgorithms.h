// The rows PP_ENUMALGS and PP_ENUMALGS_EX answer: exactly the algorithms
// this provider can use. The session-key ciphers and the digests take their
// lengths from the host cryptography's algorithm rows (the digests are the
// configuration's hash table); the key pairs are the token's. PROV_ENUMALGS
// takes the first columns of each row.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <vector>

namespace zimo::csp {

struct SProviderAlgorithm {
  ALG_ID aiAlgid;
  DWORD dwDefaultLen;
  DWORD dwMinLen;
  DWORD dwMaxLen;
  DWORD dwProtocols;
  const char* pszName;      // at most 19 characters
  const char* pszLongName;  // at most 39 characters
};

// Built from the configuration record; call after InitializeConfiguration.
std::vector<SProviderAlgorithm> ProviderAlgorithms();

}  // namespace zimo::csp
