// The rows PP_ENUMALGS and PP_ENUMALGS_EX answer: exactly the algorithms
// this provider can use (session keys it ciphers, hashes of the
// configuration's hash table, the token's key pairs). One table for both
// parameters; PROV_ENUMALGS takes the first columns of each row.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <span>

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

std::span<const SProviderAlgorithm> ProviderAlgorithms();

}  // namespace zimo::csp
