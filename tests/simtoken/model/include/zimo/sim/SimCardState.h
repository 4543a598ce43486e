// Everything a simulated token remembers, in one record. The persistent part
// survives a power cycle (removal and insertion); SSimVolatile does not.
#pragma once

#include <zimo/sim/SimProtocol.h>
#include <zimo/sim/SimTokenCrypto.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zimo::sim {

// Algorithm family bytes: 19 is the SM2/SM3/SM4 family; 3 the RSA family
// whose channel cipher is two-key triple DES. Any other byte is an RSA token
// without a secure channel.
inline constexpr std::uint8_t kSimFamilySm = 19;
inline constexpr std::uint8_t kSimFamilyRsa = 3;

inline constexpr char kSimDefaultUserPin[] = "804917";
inline constexpr char kSimDefaultAdminPin[] = "804917";
inline constexpr std::uint8_t kSimDefaultMaxTries = 10;

// What the product builds in: the issuer key every external-authentication
// key derives from, unless a token is given its own.
inline constexpr std::array<std::uint8_t, 16> kSimDefaultMasterKey = {
    0x3C, 0x5E, 0x81, 0xB0, 0x6F, 0xA2, 0x4D, 0x97, 0xE0, 0xB8, 0x5C, 0x13, 0xA6, 0xF2, 0xD4, 0xE8};

inline constexpr std::size_t kSimMaxContainers = 8;
inline constexpr std::size_t kSimContainerRecordSize = 50;
inline constexpr std::size_t kSimContainerNameMax = 40;
inline constexpr std::size_t kSimCertFileSize = 2560;
inline constexpr std::size_t kSimMaxFiles = 32;
inline constexpr std::size_t kSimMaxFileSize = 0x8000;
inline constexpr std::size_t kSimFlashSize = 0x200000;
inline constexpr std::uint16_t kSimLogFileId = 0xA000;
// The most message bytes one on-token hash or chained signature takes.
inline constexpr std::size_t kSimMaxHashedBytes = 1 << 20;

struct SSimPin {
  CSimSecret md5;  // MD5 of the PIN
  std::uint8_t byMaxTries = kSimDefaultMaxTries;
  std::uint8_t byTriesLeft = kSimDefaultMaxTries;
  bool fDefault = true;
};

struct SSimKeyPair {
  std::uint8_t byAlgId = 0;  // 1 RSA-1024, 7 RSA-2048, 17 SM2
  std::optional<CSimSm2Key> sm2;
  std::optional<CSimRsaKey> rsa;
  Bytes PublicBlob() const { return sm2 ? sm2->PublicBlob() : rsa ? rsa->PublicBlob() : Bytes{}; }
};

struct SSimContainer {
  std::uint8_t byNo = 0;
  std::uint8_t byKeyIdBase = 0;
  std::uint8_t byAlgType = 0;  // 1 RSA, 2 SM2: the kind of the key pair stored last
  std::uint8_t byReserved = 0;
  std::string strName;
};

struct SSimSession {
  bool fValid = false;
  CSimSecret key;
  std::uint16_t wRolling = 0;  // what the next secure command must carry
};

// A chained signature (INS 74 or 58) between its phases. The message is
// kept whole and hashed at phase 2.
struct SSimSignChain {
  std::uint8_t byIns = 0;
  std::uint16_t wKeyId = 0;
  int nPhase = 0;               // last phase completed
  std::uint8_t byHashId = 0;    // RSA: the hash of phase 0
  Bytes rgbUserId;              // SM2: the id of phase 0
  Bytes rgbMessage;
  Bytes rgbDigest;              // after phase 2
};

struct SSimSymSession {
  bool fEncrypt = true;
  bool fEcb = false;
  CSimSecret key;
  Bytes rgbChain;  // CBC chaining value
};

struct SSimHashSession {
  std::uint8_t byHashId = 0;
  Bytes rgbData;
};

struct SSimPendingChallenge {
  std::uint8_t byIns = 0;
  std::uint8_t byP2 = 0;
  Bytes rgbChallenge;
};

struct SSimRsaImport {
  std::uint16_t wKeyId = 0;
  std::uint8_t byNextPiece = 0;
  CSimSecret data;
};

struct SSimCertWrite {
  std::uint16_t wKeyId = 0;
  Bytes rgbData;
};

struct SSimUnwrapKey {
  std::uint16_t wKeyId = 0;
  CSimSecret key;
};

struct SSimWirelessPeer {
  std::uint8_t byAlgId = 0;
  Bytes rgbPublic;
};

// One side of an ECC key agreement between its two commands.
struct SSimAgreement {
  std::uint16_t wKeyId = 0;  // the container key it speaks for
  CSimSm2Key temporary;
};

struct SSimButtonState {
  bool fWaiting = false;
  bool fPressed = false;
  std::uint32_t cWaitAnswers = 0;  // F321 answers of the current wait
};

// Lost when the token loses power.
struct SSimVolatile {
  SSimSession session;
  std::optional<Bytes> extAuthChallenge;
  bool fExternalAuthDone = false;
  std::optional<SSimPendingChallenge> pinChallenge;
  std::optional<SSimPendingChallenge> eraseChallenge;
  int nVerifiedPin = -1;  // kSimPinUser, kSimPinAdmin or -1
  CSimSecret authCode;
  std::optional<SSimSignChain> signChain;
  std::optional<SSimSymSession> symSession;
  std::optional<SSimHashSession> hashSession;
  std::optional<SSimRsaImport> rsaImport;
  std::optional<SSimCertWrite> certWrite;
  std::optional<SSimUnwrapKey> unwrapKey;
  std::optional<CSimSecret> authKeyImport;  // first command of ImportAuthKey
  std::optional<SSimWirelessPeer> wirelessPeer;
  Bytes rgbWirelessRandom;
  std::map<std::uint32_t, SSimAgreement> agreements;
  std::uint32_t dwNextAgreement = 1;
  SSimButtonState button;
};

struct SSimCardState {
  SSimTokenIdentity identity;
  std::array<std::uint8_t, 32> rgbLabel{};
  std::array<std::uint8_t, 16> rgbTokenSn{};
  std::array<std::uint8_t, 16> rgbChipSn{};
  std::uint8_t byCosMajor = 1;
  std::uint8_t byCosMinor = 0;
  std::uint8_t byHardwareMajor = 1;
  std::uint8_t byHardwareMinor = 0;
  std::uint8_t byFirmwareMajor = 1;
  std::uint8_t byFirmwareMinor = 2;
  std::uint32_t dwTotalMemory = 0x00040000;
  std::uint16_t wDeviceWord = 0x0100;
  std::array<std::uint8_t, 32> rgbAppName{};
  std::uint16_t wAppId = 0x0001;

  // Secrets that make the token the issuer's.
  CSimSecret extAuthKey;
  std::optional<CSimSm2Key> authSm2;  // SM family
  std::optional<CSimRsaKey> authRsa;  // RSA family
  Bytes rgbAuthSignature;             // the root's signature over the public half
  std::optional<CSimRsaKey> challengeKey;

  SSimPin pins[2];  // [kSimPinAdmin], [kSimPinUser]

  std::vector<SSimContainer> containers;  // ordered by number
  std::map<std::uint16_t, SSimKeyPair> keys;
  std::map<std::uint16_t, Bytes> certs;
  std::map<std::uint16_t, Bytes> files;
  Bytes rgbFlash;  // empty: erased
  std::map<std::uint16_t, CSimSecret> symKeys;
  std::vector<SSimWirelessPeer> pairedPeers;

  SSimButtonPolicy buttonPolicy;
  SSimVolatile v;
};

}  // namespace zimo::sim
