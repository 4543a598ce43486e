// Command class of the token's container commands.
#pragma once

#include <zimo/CAPDU.h>

class CAPDUContainer : public CAPDU {
 public:
  using CAPDU::CAPDU;
};
