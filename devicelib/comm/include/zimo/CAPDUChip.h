// Command classes of the token's chip commands; the button-confirm model
// moves flash in larger pieces.
#pragma once

#include <zimo/CAPDU.h>

class CAPDUChip : public CAPDU {
 public:
  using CAPDU::CAPDU;

  // The token's authentication public key and the root key's signature
  // over it: SM2 (byAlgID 19) 64 + 64 bytes, RSA (3 or 4) 132 + 128 bytes.
  HRESULT ExportAuthKey(BYTE byAlgID, BYTE* pbyPublicKey, BYTE* pbySignature);
};

class CAPDUChipTovu : public CAPDUChip {
 public:
  using CAPDUChip::CAPDUChip;
};
