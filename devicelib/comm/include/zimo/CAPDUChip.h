// Command classes of the token's chip commands: device information, label
// and serial numbers, the device authentication key, erasing and the flash
// area. The button-confirm model moves flash with its own instructions and
// reads it in larger pieces.
#pragma once

#include <zimo/CAPDU.h>

// Fixed sizes of the chip commands' data and replies.
constexpr DWORD ZI_TOKEN_LABEL_LEN = 32;
constexpr DWORD ZI_TOKEN_SN_MAX_LEN = 16;
constexpr DWORD ZI_CHIP_SN_MAX_LEN = 16;
constexpr DWORD ZI_DEVICE_INFO_MAX_LEN = 288;
constexpr DWORD ZI_ERASE_CHALLENGE_LEN = 16;
// Every flash write carries exactly one piece of this many bytes.
constexpr DWORD ZI_FLASH_WRITE_PIECE = 256;
constexpr DWORD ZI_FLASH_READ_PIECE = 256;
constexpr DWORD ZI_FLASH_READ_PIECE_TOVU = 2048;

class CAPDUChip : public CAPDU {
 public:
  using CAPDU::CAPDU;

  // Writes the label: always ZI_TOKEN_LABEL_LEN bytes from pbyLabel.
  HRESULT SetTokenLabel(const BYTE* pbyLabel);
  // At most ZI_TOKEN_SN_MAX_LEN bytes.
  HRESULT SetTokenSN(const BYTE* pbyTokenSN, DWORD nTokenSNLen);

  // Each output buffer holds the command's capacity (ZI_DEVICE_INFO_MAX_LEN,
  // ZI_TOKEN_LABEL_LEN, ZI_TOKEN_SN_MAX_LEN, ZI_CHIP_SN_MAX_LEN); the length
  // receives the reply's length. On failure neither is touched.
  HRESULT GetDevInfo(BYTE* pbyDevInfo, DWORD* pnDevInfoLen);
  HRESULT GetTokenLabel(BYTE* pbyLabel, DWORD* pnLabelLen);
  HRESULT GetTokenSN(BYTE* pbyTokenSN, DWORD* pnTokenSNLen);
  HRESULT GetChipSN(BYTE* pbyChipSN, DWORD* pnChipSNLen);

  // Makes a new device authentication key from the input bytes and stores
  // its public half in pvPublicKey: a ZI_SM2_PUBLIC_KEY for byAlgID 19, a
  // ZI_RSA_PUBLIC_KEY for 3 or 4.
  HRESULT InitAuthKey(BYTE byAlgID, const BYTE* pbyInData, DWORD nInLen, void* pvPublicKey);
  // Two commands; the first stays in effect when the second fails.
  HRESULT ImportAuthKey(const BYTE* pbyFirstPart, DWORD nFirstLen, const BYTE* pbySecondPart, DWORD nSecondLen);
  // The token's authentication public key and the root key's signature
  // over it: SM2 (byAlgID 19) 64 + 64 bytes, RSA (3 or 4) 132 + 128 bytes.
  HRESULT ExportAuthKey(BYTE byAlgID, BYTE* pbyPublicKey, BYTE* pbySignature);

  // Challenge (ZI_ERASE_CHALLENGE_LEN bytes) and answer of the erase commands.
  HRESULT EraseCOS_Request(BYTE* pbyChallenge, DWORD* pnChallengeLen);
  HRESULT EraseCOS_Response(const BYTE* pbyResponse, DWORD nResponseLen);
  HRESULT EraseMF_Request(BYTE* pbyChallenge, DWORD* pnChallengeLen);
  HRESULT EraseMF_Response(const BYTE* pbyResponse, DWORD nResponseLen);

  HRESULT EraseFlash();
  // Writes ZI_FLASH_WRITE_PIECE bytes at a flash offset.
  virtual HRESULT WriteFlash(DWORD dwOffset, const BYTE* pbyData);
  // Reads one piece at a flash offset into a buffer of ZI_FLASH_READ_PIECE
  // bytes (ZI_FLASH_READ_PIECE_TOVU for the button-confirm model).
  virtual HRESULT ReadFlash(DWORD dwOffset, BYTE* pbyOutBuf);

 protected:
  // The flash commands of both models: one piece out with its offset, or
  // one piece of nPiece bytes read back. Failures are traced under the
  // caller's source file.
  HRESULT SendFlashWrite(const char* pszSource, const wchar_t* pszFunction, BYTE byIns, DWORD dwOffset,
                         const BYTE* pbyData);
  HRESULT SendFlashRead(const char* pszSource, const wchar_t* pszFunction, BYTE byIns, DWORD nPiece, DWORD dwOffset,
                        BYTE* pbyOutBuf);
};

class CAPDUChipTovu : public CAPDUChip {
 public:
  using CAPDUChip::CAPDUChip;

  HRESULT WriteFlash(DWORD dwOffset, const BYTE* pbyData) override;
  HRESULT ReadFlash(DWORD dwOffset, BYTE* pbyOutBuf) override;
};
