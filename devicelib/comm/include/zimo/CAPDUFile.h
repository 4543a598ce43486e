// Command class of the token's file commands.
#pragma once

#include <zimo/CAPDU.h>

class CAPDUFile : public CAPDU {
 public:
  using CAPDU::CAPDU;
};
