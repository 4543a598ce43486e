// Command class of the token's crypto commands.
#pragma once

#include <zimo/CAPDU.h>

class CAPDUCrypto : public CAPDU {
 public:
  using CAPDU::CAPDU;
};
