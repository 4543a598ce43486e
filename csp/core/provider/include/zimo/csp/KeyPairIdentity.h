// What names one key pair of a container for as long as it lives, so that a
// context or a key handle tells the pair it was opened on from one made in
// its place since (by any process).
//
// Where the token's shared change count is open, that is the pair's stamp
// (CDeviceHandle::KeyPairStamp), a memory read. Where it is not, it is the
// pair's public key as the token hands it out (its device-library algorithm
// byte, then the key's bytes): reading it is one token command. A pair made
// by a program that keeps no count and that happens to carry the same
// public key (the same key imported again) is told by neither.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

struct SKeyPairIdentity {
  std::uint64_t llStamp = 0;
  // Empty where a count is open, or where the token holds no such pair.
  std::vector<BYTE> print;

  bool operator==(const SKeyPairIdentity&) const = default;
};
