// Command class of the token's key commands.
#pragma once

#include <zimo/CAPDU.h>

class CAPDUKey : public CAPDU {
 public:
  using CAPDU::CAPDU;
};
