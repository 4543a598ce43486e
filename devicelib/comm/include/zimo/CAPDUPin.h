// Command classes of the token's PIN and session commands.
#pragma once

#include <zimo/CAPDU.h>

class CAPDUPin : public CAPDU {
 public:
  using CAPDU::CAPDU;

  // Installs a wrapped channel key (B0 0A).
  HRESULT SetSessionKey(const BYTE* pbyData, DWORD nLen);
  // 0 when the token still answers over the current channel key.
  HRESULT CheckSessionKey();
};

class CAPDUPinTovu : public CAPDUPin {
 public:
  using CAPDUPin::CAPDUPin;
};
