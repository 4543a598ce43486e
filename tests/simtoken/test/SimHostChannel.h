// The host's half of the token protocol, for tests of the simulated token:
// frames laid out as the product lays them out and every cryptographic step
// done with the product's own host library (channel cipher, SM2, RSA, MD5),
// so a token that passes these tests agrees with the product bit for bit.
// Transport-neutral: a function takes a command frame and gives the reply.
#pragma once

#include <zimo/SoftCrypto.h>
#include <zimo/SymKeyHandle.h>
#include <zimo/ZiSm2.h>
#include <zimo/sim/SimCard.h>
#include <zimo/sim/SimTokenCrypto.h>

#include <functional>
#include <optional>
#include <string_view>

namespace zimo::sim::test {

using Bytes = std::vector<std::uint8_t>;

// Reads two digits at a time, so "41ce" gives the bytes 41 CE. An odd last digit is dropped by the
// loop condition, and a pair that starts with no hex digit makes std::stoi throw, which fails the
// test at the bad constant.
inline Bytes FromHex(std::string_view sv) {
  Bytes rgb;
  for (std::size_t i = 0; i + 1 < sv.size(); i += 2) {
    rgb.push_back(static_cast<std::uint8_t>(std::stoi(std::string(sv.substr(i, 2)), nullptr, 16)));
  }
  return rgb;
}

// The parts are views, so temporaries such as Be16(0) can be passed directly: they live until the
// end of the caller's full expression, and by then their bytes have been copied into the result.
inline Bytes Cat(std::initializer_list<ByteSpan> parts) {
  Bytes rgb;
  for (const ByteSpan part : parts) {
    rgb.insert(rgb.end(), part.begin(), part.end());
  }
  return rgb;
}

// High byte first, as the protocol's numbers are laid out: key id 0x0112 becomes 01 12.
inline Bytes Be16(std::uint16_t w) { return Bytes{static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w)}; }
// The same order for four bytes: the exponent 65537 becomes 00 01 00 01.
inline Bytes Be32(std::uint32_t dw) {
  return Bytes{static_cast<std::uint8_t>(dw >> 24), static_cast<std::uint8_t>(dw >> 16),
               static_cast<std::uint8_t>(dw >> 8), static_cast<std::uint8_t>(dw)};
}
// Copies the characters alone with no terminating zero, so neither a hashed PIN nor a container
// name carries an extra byte.
inline Bytes Text(std::string_view sv) { return Bytes(sv.begin(), sv.end()); }

// The public halves of the test roots, as the product compiles them in;
// written out again here so a fixture typo cannot agree with itself.
inline Bytes RootSm2Public() {
  return FromHex(
      "41ce082538e5640fa754d492c5a2b781cf302cfedd67296774c1e536a0ceed24"
      "c45ac4731b1a2e6bb2fd6912efd40f39c34fe432f41cd645e241ecbc08c11807");
}

// The record starts zeroed, so only two exponent bytes need setting: 00 01 00 01 is 65537. The
// modulus is copied to the start of its array and ModulusLen says how much of the array counts.
inline ZI_RSA_PUBLIC_KEY RootRsaPublic() {
  const Bytes rgbN = FromHex(
      "d850f89ace47bfa02cf3805e7cda27e18c259f1e1921063896f1e93384954ee1f29761cca185970cdfef74a3b986a9124c89656669c9825a"
      "3809f0654dd244dfc655702a8990751d50e6cb4919f1cbd686d24c749f262c013f2b205a1ba0b6ee3d8c02dfa77096c3455967994de82299"
      "1e16bd41cd69a50508870ef1682cc96b");
  ZI_RSA_PUBLIC_KEY key{};
  std::copy(rgbN.begin(), rgbN.end(), key.Modulus);
  key.ModulusLen = 128;
  key.PublicExponent[1] = 0x01;
  key.PublicExponent[3] = 0x01;
  key.PublicExponentLen = 4;
  return key;
}

// Splits modulus || four-byte exponent, taking the modulus length from the blob: 132 bytes give a
// 128-byte modulus. The blob must hold at least the four exponent bytes, because the subtraction
// is unsigned; both callers in this class pass 132 bytes.
inline ZI_RSA_PUBLIC_KEY RsaRecord(ByteSpan rgbBlob) {
  ZI_RSA_PUBLIC_KEY key{};
  const std::size_t cbModulus = rgbBlob.size() - 4;
  std::copy_n(rgbBlob.begin(), cbModulus, key.Modulus);
  key.ModulusLen = static_cast<DWORD>(cbModulus);
  std::copy_n(rgbBlob.end() - 4, 4, key.PublicExponent);
  key.PublicExponentLen = 4;
  return key;
}

struct SReply {
  // Stays 0 when the reply frame was too short to hold a status.
  std::uint16_t wSw = 0;
  Bytes rgbData;
  bool fSealed = false;  // a secure reply body that opened and was taken over
};

// Keeps the host's side of one conversation: the external-authentication key, the session key, the
// rolling value and the auth code of the last PIN verification. OpenSession must succeed before
// Secure can be used, and VerifyPin must succeed before KeyPrefix or CreateContainer sends a real
// auth code. A token that is reset needs the session set up again, since nothing here notices the
// reset.
class CHostChannel {
 public:
  using Transport = std::function<Bytes(const Bytes&)>;

  CHostChannel(Transport fnTransport, std::uint8_t byFamily) : m_fnTransport(std::move(fnTransport)), m_byFamily(byFamily) {}

  static Bytes Frame(std::uint8_t byCla, std::uint8_t byIns, std::uint8_t byP1, std::uint8_t byP2, std::uint16_t wLe,
                     ByteSpan rgbBody) {
    return SimBuildCommandFrame(byCla, byIns, byP1, byP2, wLe, rgbBody);
  }

  // The status is the first two bytes, high byte first, and the data starts at byte 4; the two
  // bytes between are skipped without a check. So 90 00 00 02 AA BB gives status 0x9000 and data
  // AA BB.
  static SReply ParsePlain(const Bytes& rgbFrame) {
    SReply reply;
    if (rgbFrame.size() >= 4) {
      reply.wSw = static_cast<std::uint16_t>(rgbFrame[0] << 8 | rgbFrame[1]);
      reply.rgbData.assign(rgbFrame.begin() + 4, rgbFrame.end());
    }
    return reply;
  }

  SReply Plain(std::uint8_t byIns, std::uint8_t byP1, std::uint8_t byP2, std::uint16_t wLe, ByteSpan rgbData = {}) {
    return Last(ParsePlain(m_fnTransport(Frame(kClaPlain, byIns, byP1, byP2, wLe, rgbData))));
  }

  // Body Enc_K(rolling || BE16(Lc) || data); a reply body is decrypted and
  // its rolling value taken over, as the product's frame does.
  Bytes SecureFrame(std::uint8_t byIns, std::uint8_t byP1, std::uint8_t byP2, std::uint16_t wLe, ByteSpan rgbData,
                    std::optional<std::uint16_t> wRolling = std::nullopt, std::optional<std::uint16_t> wLc = std::nullopt) {
    // The two optional arguments replace the current rolling value and the true length, so a test
    // can build a frame with a stale counter or a false length that is otherwise encrypted
    // correctly. Building a frame does not advance m_wRolling; only an opened reply does.
    const Bytes rgbPlain = Cat({Be16(wRolling.value_or(m_wRolling)), Be16(wLc.value_or(static_cast<std::uint16_t>(rgbData.size()))),
                                rgbData});
    // Leaves 16 bytes of room for what the cipher adds; cbBody then trims the body to the length
    // really written.
    Bytes rgbBody(rgbPlain.size() + 16);
    unsigned cbBody = 0;
    CSymKeyHandle::Encrypt(m_byFamily, m_rgbSessionKey.data(), rgbPlain.data(), static_cast<unsigned>(rgbPlain.size()),
                           rgbBody.data(), &cbBody);
    rgbBody.resize(cbBody);
    return Frame(kClaSecure, byIns, byP1, byP2, wLe, rgbBody);
  }

  SReply OpenSecureReply(const Bytes& rgbFrame) {
    SReply reply = ParsePlain(rgbFrame);
    // A reply with a status alone carries no rolling value, so m_wRolling stays as it was and the
    // next secure command sends the same one again.
    if (reply.rgbData.empty()) {
      return reply;
    }
    Bytes rgbPlain(reply.rgbData.size());
    unsigned cbPlain = 0;
    // A body that does not decrypt, or is too short for the two header fields, loses its data but
    // keeps its status. fSealed stays false and the rolling value is untouched, which lets a test
    // tell this case from a good reply.
    if (CSymKeyHandle::Decrypt(m_byFamily, m_rgbSessionKey.data(), reply.rgbData.data(),
                               static_cast<unsigned>(reply.rgbData.size()), rgbPlain.data(), &cbPlain) != S_OK ||
        cbPlain < 4) {
      reply.rgbData.clear();
      return reply;
    }
    m_wRolling = static_cast<std::uint16_t>(rgbPlain[0] << 8 | rgbPlain[1]);
    // Kept for tests to compare and not used to cut the data, whose length comes from the
    // decryption. Plain text 00 05 00 02 AA BB sets the rolling value to 5 and this field to 2,
    // and returns AA BB.
    m_wLastReplyLengthField = static_cast<std::uint16_t>(rgbPlain[2] << 8 | rgbPlain[3]);
    reply.rgbData.assign(rgbPlain.begin() + 4, rgbPlain.begin() + cbPlain);
    reply.fSealed = true;
    return reply;
  }

  SReply Secure(std::uint8_t byIns, std::uint8_t byP1, std::uint8_t byP2, std::uint16_t wLe, ByteSpan rgbData = {}) {
    return Last(OpenSecureReply(m_fnTransport(SecureFrame(byIns, byP1, byP2, wLe, rgbData))));
  }

  SReply Send(bool fSecure, std::uint8_t byIns, std::uint8_t byP1, std::uint8_t byP2, std::uint16_t wLe,
              ByteSpan rgbData = {}) {
    return fSecure ? Secure(byIns, byP1, byP2, wLe, rgbData) : Plain(byIns, byP1, byP2, wLe, rgbData);
  }

  // External-authentication key: first 16 bytes of the channel cipher of
  // MD5(chip serial) under the master key.
  Bytes ExtAuthKey(ByteSpan rgbMasterKey = kSimDefaultMasterKey) {
    // Goes through Plain, so deriving the key also overwrites LastSw.
    const SReply chip = Plain(0x04, 3, 0, 16);
    Bytes rgbDigest(16);
    unsigned cb = 0;
    SoftCrypto::Hash_Digest(ZI_ALG_MD5, chip.rgbData.data(), static_cast<unsigned>(chip.rgbData.size()),
                            rgbDigest.data(), &cb);
    Bytes rgbOut(32);
    CSymKeyHandle::Encrypt(m_byFamily, rgbMasterKey.data(), rgbDigest.data(), 16, rgbOut.data(), &cb);
    // The cipher may write more than the 16 bytes it was given, hence the larger buffer; only the
    // first 16 form the key.
    rgbOut.resize(16);
    return rgbOut;
  }

  std::uint16_t ExternalAuth(ByteSpan rgbMasterKey = kSimDefaultMasterKey) {
    // The key is stored before the token has answered, and OpenSession reuses a stored key. After
    // a call with another master key, the next OpenSession therefore wraps its session key under
    // that one too.
    m_rgbExtAuthKey = ExtAuthKey(rgbMasterKey);
    const SReply challenge = Plain(0x10, 0, 0, 16);
    if (challenge.wSw != kSwOk) {
      return challenge.wSw;
    }
    Bytes rgbResponse(32);
    unsigned cb = 0;
    CSymKeyHandle::Encrypt(m_byFamily, m_rgbExtAuthKey.data(), challenge.rgbData.data(),
                           static_cast<unsigned>(challenge.rgbData.size()), rgbResponse.data(), &cb);
    // Here the whole cipher output is sent, unlike the key derivation, which cuts it to 16 bytes.
    rgbResponse.resize(cb);
    return Plain(0x10, 1, 0, 0, rgbResponse).wSw;
  }

  // The session set-up: export the token's key, check the root's signature
  // over it, wrap W = Enc_extAuthKey(K) under it, send it, switch to K.
  // Nothing when the root check fails (the product would stay plain).
  std::optional<std::uint16_t> OpenSession() {
    if (m_rgbExtAuthKey.empty()) {
      m_rgbExtAuthKey = ExtAuthKey();
    }
    const bool fSm = m_byFamily == kSimFamilySm;
    // The export is public key || signature: 64 + 64 = 128 bytes for the SM family, and 132 + 128
    // = 260 for RSA, where the 132 are a 128-byte modulus and a four-byte exponent.
    const SReply exported = Plain(0x07, 0, 0, fSm ? 128 : 260);
    if (exported.wSw != kSwOk || exported.rgbData.size() != (fSm ? 128u : 260u)) {
      return exported.wSw;
    }
    const ByteSpan rgbPublic = ByteSpan(exported.rgbData).first(fSm ? 64 : 132);
    const ByteSpan rgbSignature = ByteSpan(exported.rgbData).subspan(fSm ? 64 : 132);
    // The root signs the tag and the key together, so the tag has to come first in the hashed
    // bytes; without it the digest would not match the signature.
    const Bytes rgbTagged = Cat({Text("ZIMO-Product"), rgbPublic});
    const Bytes rgbKey = SimRandomBytes(16);
    Bytes rgbW(32);
    unsigned cbW = 0;
    CSymKeyHandle::Encrypt(m_byFamily, m_rgbExtAuthKey.data(), rgbKey.data(), 16, rgbW.data(), &cbW);
    rgbW.resize(cbW);
    Bytes rgbWrapped(256);
    unsigned cbWrapped = 0;
    if (fSm) {
      Bytes rgbDigest(32);
      unsigned cb = 0;
      SoftCrypto::Hash_Digest(ZI_ALG_SM3, rgbTagged.data(), static_cast<unsigned>(rgbTagged.size()), rgbDigest.data(), &cb);
      if (SoftCrypto::SM2_Verify(RootSm2Public().data(), rgbDigest.data(), rgbSignature.data(), 64) != S_OK) {
        return std::nullopt;
      }
      SoftCrypto::SM2_Encrypt(rgbPublic.data(), rgbW.data(), cbW, rgbWrapped.data(), &cbWrapped);
    } else {
      Bytes rgbDigest(20);
      unsigned cb = 0;
      SoftCrypto::Hash_Digest(ZI_ALG_SHA1, rgbTagged.data(), static_cast<unsigned>(rgbTagged.size()), rgbDigest.data(), &cb);
      const ZI_RSA_PUBLIC_KEY root = RootRsaPublic();
      if (SoftCrypto::RSA_Verify(&root, ZI_ALG_SHA1, rgbDigest.data(), rgbSignature.data(), 128) != S_OK) {
        return std::nullopt;
      }
      const ZI_RSA_PUBLIC_KEY token = RsaRecord(rgbPublic);
      SoftCrypto::RSA_Encrypt(&token, rgbW.data(), cbW, rgbWrapped.data(), &cbWrapped, 1);
    }
    rgbWrapped.resize(cbWrapped);
    // Recorded before the token answers, so a test can read the wrapped length even after a
    // refusal.
    m_cbLastWrapped = cbWrapped;
    const SReply set = Plain(0x0A, 0, 0, 0, rgbWrapped);
    // The new key and rolling value are taken over together, and only once the token has accepted
    // them; a refusal leaves an earlier session's values in place. The counter starts from the key
    // itself: a key beginning 12 34 starts it at 0x1234.
    if (set.wSw == kSwOk) {
      m_rgbSessionKey = rgbKey;
      m_wRolling = static_cast<std::uint16_t>(rgbKey[0] << 8 | rgbKey[1]);
    }
    return set.wSw;
  }

  // The challenge key of the last challenge, as the host's record.
  struct SChallenge {
    std::uint16_t wSw = 0;
    Bytes rgbChallenge;
    ZI_RSA_PUBLIC_KEY key{};
  };
  SChallenge Challenge(std::uint8_t byIns, std::uint8_t byP2 = 0) {
    const SReply reply = Secure(byIns, 0, byP2, 148, Bytes{0, 0});
    SChallenge challenge;
    challenge.wSw = reply.wSw;
    // 148 is the 16-byte challenge plus the 132-byte public key that RsaRecord splits. With any
    // other length the challenge and key stay empty.
    if (reply.wSw == kSwOk && reply.rgbData.size() == 148) {
      challenge.rgbChallenge.assign(reply.rgbData.begin(), reply.rgbData.begin() + 16);
      challenge.key = RsaRecord(ByteSpan(reply.rgbData).subspan(16));
    }
    return challenge;
  }

  static Bytes Md5(ByteSpan rgb) {
    Bytes rgbOut(16);
    unsigned cb = 0;
    static const std::uint8_t s_byEmpty = 0;
    // An empty span may have a null data pointer, so a static byte stands in for it; the length
    // passed is still 0.
    SoftCrypto::Hash_Digest(ZI_ALG_MD5, rgb.empty() ? &s_byEmpty : rgb.data(), static_cast<unsigned>(rgb.size()),
                            rgbOut.data(), &cb);
    return rgbOut;
  }

  static Bytes RsaEncrypt(const ZI_RSA_PUBLIC_KEY& key, ByteSpan rgb) {
    Bytes rgbOut(256);
    unsigned cb = 0;
    SoftCrypto::RSA_Encrypt(&key, rgb.data(), static_cast<unsigned>(rgb.size()), rgbOut.data(), &cb, 1);
    rgbOut.resize(cb);
    return rgbOut;
  }

  // Plain classes: PIN type in the response; button-confirm classes: in
  // the request. The auth code is kept on success and dropped otherwise.
  std::uint16_t VerifyPin(std::uint8_t byPinType, std::string_view svPin, bool fTovu = false) {
    const SChallenge challenge = Challenge(0x18, fTovu ? byPinType : 0);
    // Returns before the auth code is touched, so a refused challenge leaves the code of an
    // earlier verification in use.
    if (challenge.wSw != kSwOk) {
      return challenge.wSw;
    }
    // The PIN is hashed, joined to the challenge and hashed again. The 16-byte result proves
    // knowledge of the PIN for this challenge only, so each attempt needs a fresh one.
    const Bytes rgbBlock = Md5(Cat({Md5(Text(svPin)), challenge.rgbChallenge}));
    const SReply reply =
        Secure(0x18, 1, fTovu ? 0 : byPinType, 16, Cat({Bytes{0, 0}, RsaEncrypt(challenge.key, rgbBlock)}));
    m_rgbAuthCode = reply.wSw == kSwOk ? reply.rgbData : Bytes{};
    return reply.wSw;
  }

  std::uint16_t ChangePin(std::uint8_t byPinType, std::string_view svOld, std::string_view svNew, bool fTovu = false) {
    const SChallenge challenge = Challenge(0x16, fTovu ? byPinType : 0);
    if (challenge.wSw != kSwOk) {
      return challenge.wSw;
    }
    // 32 bytes under one encryption: 16 that prove the old PIN against the challenge, then the MD5
    // of the new PIN, which is not mixed with the challenge.
    const Bytes rgbBlock = Cat({Md5(Cat({Md5(Text(svOld)), challenge.rgbChallenge})), Md5(Text(svNew))});
    // Dropped before the command is sent, whatever the token answers, so later key commands carry
    // zeros until VerifyPin succeeds again.
    m_rgbAuthCode.clear();
    return Secure(0x16, 1, fTovu ? 0 : byPinType, 0, Cat({Bytes{0, 0}, RsaEncrypt(challenge.key, rgbBlock)})).wSw;
  }

  // Unlock (1A) or reset (2B) with the administrator PIN (flag 1).
  std::uint16_t AdminByPin(std::uint8_t byIns, std::string_view svAdminPin) {
    const SChallenge challenge = Challenge(byIns);
    if (challenge.wSw != kSwOk) {
      return challenge.wSw;
    }
    // The same proof as in VerifyPin, made from the administrator PIN. The auth code held for the
    // user is neither sent nor changed.
    const Bytes rgbBlock = Md5(Cat({Md5(Text(svAdminPin)), challenge.rgbChallenge}));
    return Secure(byIns, 1, 0, 0, Cat({Bytes{0, 0}, RsaEncrypt(challenge.key, rgbBlock)})).wSw;
  }

  // Unlock or reset by the administrator's answer (flags 2 and 3): the
  // signer answers for the token serial number || the challenge, as an
  // administrator's token does with SignWithAdminKey.
  template <typename FnSigner>
  std::uint16_t AdminByAnswer(std::uint8_t byIns, FnSigner&& fnSign) {
    const SChallenge challenge = Challenge(byIns);
    if (challenge.wSw != kSwOk) {
      return challenge.wSw;
    }
    // This plain read falls between the challenge and the answer. It does not disturb the secure
    // exchange, because Plain leaves the rolling value alone.
    const Bytes rgbSerial = Plain(0x04, 2, 0, 16).rgbData;
    const Bytes rgbAnswer = fnSign(Cat({rgbSerial, challenge.rgbChallenge}));
    // The second parameter is 1 here and 0 in AdminByPin, which is how the two kinds of proof are
    // told apart. The answer goes out as the signer made it, without RsaEncrypt.
    return Secure(byIns, 1, 1, 0, Cat({Bytes{0, 0}, rgbAnswer})).wSw;
  }

  // auth code || 00 00 || key id.
  Bytes KeyPrefix(std::uint16_t wKeyId) const { return Cat({AuthCodeOrZeros(), Be16(0), Be16(wKeyId)}); }
  // Zeros of the same length keep the later fields at offset 16 when no PIN is verified, so the
  // token is tested on the missing code and not on a short body.
  Bytes AuthCodeOrZeros() const { return m_rgbAuthCode.empty() ? Bytes(16, 0) : m_rgbAuthCode; }

  std::uint16_t CreateContainer(std::string_view svName) {
    return Secure(0x40, 0, 0, 0, Cat({AuthCodeOrZeros(), Be16(0), Text(svName)})).wSw;
  }

  // Returned by reference so that a test can alter or clear the code that the next command sends.
  Bytes& AuthCode() { return m_rgbAuthCode; }
  const Bytes& SessionKey() const { return m_rgbSessionKey; }
  std::uint16_t Rolling() const { return m_wRolling; }
  void SetRolling(std::uint16_t w) { m_wRolling = w; }
  std::uint16_t LastSw() const { return m_wLastSw; }
  std::uint16_t LastReplyLengthField() const { return m_wLastReplyLengthField; }
  unsigned LastWrappedLength() const { return m_cbLastWrapped; }
  std::uint8_t Family() const { return m_byFamily; }
  // Bypasses parsing and bookkeeping: LastSw and the rolling value do not change, even if the
  // token accepts the frame.
  Bytes Raw(const Bytes& rgbFrame) { return m_fnTransport(rgbFrame); }

 private:
  // Plain and Secure both end here, so LastSw also reflects the commands that helpers such as
  // ExtAuthKey send on their own.
  SReply Last(SReply reply) {
    m_wLastSw = reply.wSw;
    return reply;
  }

  Transport m_fnTransport;
  std::uint8_t m_byFamily;
  // Empty means not derived yet; OpenSession fills it only in that case.
  Bytes m_rgbExtAuthKey;
  Bytes m_rgbSessionKey;
  std::uint16_t m_wRolling = 0;
  std::uint16_t m_wLastSw = 0;
  // Changes only when a secure reply opens, so after a reply without a body it still describes an
  // earlier one.
  std::uint16_t m_wLastReplyLengthField = 0;
  unsigned m_cbLastWrapped = 0;
  Bytes m_rgbAuthCode;
};

}  // namespace zimo::sim::test
