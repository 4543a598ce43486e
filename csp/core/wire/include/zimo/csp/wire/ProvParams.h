// The provider parameters (CryptGetProvParam) that need no token, in one
// table: which a context without a token behind it answers (the provider
// core refuses the rest on such a context), and which any context answers
// from the configuration and its own fields alone (the delegation server
// serves those without the device lock, also while another process holds
// it). Both the core and the server read them here, so that the server
// never runs without the lock a parameter the core answers from a token.
// Portable.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace zimo::csp::wire {

struct STokenlessProvParam {
  std::uint32_t uParam;
  // A context without a token answers it.
  bool bWithoutToken;
  // Every context answers it from the configuration and its own fields:
  // no token, no list of tokens.
  bool bFixed;
};

inline constexpr STokenlessProvParam kTokenlessProvParams[] = {
    {1, true, false},   // PP_ENUMALGS
    {2, true, false},   // PP_ENUMCONTAINERS
    {3, true, true},    // PP_IMPTYPE
    {4, true, true},    // PP_NAME
    {5, true, true},    // PP_VERSION
    {6, true, true},    // PP_CONTAINER
    {16, true, true},   // PP_PROVTYPE
    {17, false, true},  // PP_KEYSTORAGE
    {22, true, false},  // PP_ENUMALGS_EX
    {27, true, true},   // PP_KEYSET_TYPE
    {34, true, true},   // PP_SIG_KEYSIZE_INC
    {35, true, true},   // PP_KEYX_KEYSIZE_INC
    {36, true, true},   // PP_UNIQUE_CONTAINER
    {38, true, false},  // PP_USE_HARDWARE_RNG
    {39, true, true},   // PP_KEYSPEC
    {80, true, false},  // the token's serial number
};

constexpr bool AnsweredWithoutToken(std::uint32_t uParam) {
  return std::any_of(std::begin(kTokenlessProvParams), std::end(kTokenlessProvParams),
                     [&](const STokenlessProvParam& p) { return p.uParam == uParam && p.bWithoutToken; });
}

constexpr bool FixedProvParam(std::uint32_t uParam) {
  return std::any_of(std::begin(kTokenlessProvParams), std::end(kTokenlessProvParams),
                     [&](const STokenlessProvParam& p) { return p.uParam == uParam && p.bFixed; });
}

}  // namespace zimo::csp::wire
