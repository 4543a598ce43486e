// SM2 cipher texts as applications hand them in (the DER SM2Cipher structure)
// turned into the raw form the token decrypts.
#pragma once

#include <zimo/winport.h>

#include <cstdint>
#include <vector>

// SEQUENCE { XCoordinate INTEGER, YCoordinate INTEGER, HASH OCTET STRING,
// CipherText OCTET STRING } to X (32) | Y (32) | C2 | hash (32): the point
// without its 0x04 prefix, each coordinate right-aligned in 32 bytes (a 33rd
// leading octet dropped, a shorter one padded with zeros).
// S_OK; E_FAIL (0x80004005) for input that does not decode, a root without
// exactly four children, a coordinate longer than 33 octets or a hash that
// is not 32 octets; E_INVALIDARG for null arguments; E_OUTOFMEMORY.
HRESULT Decode_SM2Cipher(const BYTE* pbyDer, std::uint32_t nDerLen, std::vector<BYTE>* pRaw);
