// Crypto commands: container-key decryption and signatures, the chained
// signatures with their button wait, the administrator key, the Ext SM2
// commands and the token's cipher and hash sessions.
#include "test_apdu_commands_fixture.h"

namespace zimo::test::apdu {
namespace {

// By the container key-id rule this is container 3, base 0x10, signature key.
constexpr WORD kKeyID = 0x0312;
// The default SM2 user id. Callers of SM2SignDisp do not pass it; the command adds it to the start
// phase, where the expected APDUs look for it.
const Bytes kUserId = Text("1234567812345678");

template <class F>
CommandCase::Operation Out(DWORD nBuffer, F f) {
  // nBuffer and f are captured by value because the operation runs long after Out has returned.
  // The inner lambda can hold references, since it is used while b, o and f are still alive. No
  // starting length is passed to CallOut here, so a command that leaves the length alone shows up
  // as kUntouched.
  return [nBuffer, f](CCommandBed& b, Outcome& o) {
    return CallOut(o, nBuffer, [&](BYTE* p, DWORD* n) { return f(b, p, n); });
  };
}

CommandCase::Operation Sm2Decrypt(DWORD nCipherLen) {
  return Out(300, [nCipherLen](CCommandBed& b, BYTE* p, DWORD* n) {
    // The temporary from Seq lives until the end of the full expression, so its pointer stays
    // valid for the whole call. The helpers below rely on the same rule.
    return b.m_crypto.SM2Decrypt(kAuthCode.data(), kKeyID, Seq(nCipherLen).data(), nCipherLen, p, n);
  });
}

CommandCase::Operation Sm2SignDisp(DWORD nMessageLen) {
  return Out(64, [nMessageLen](CCommandBed& b, BYTE* p, DWORD* n) {
    const Bytes message = Seq(nMessageLen);
    return b.m_crypto.SM2SignDisp(kAuthCode.data(), kKeyID, message.data(), nMessageLen, p, n);
  });
}

CommandCase::Operation RsaSignDisp(BYTE byAlgID, DWORD nMessageLen) {
  return Out(256, [byAlgID, nMessageLen](CCommandBed& b, BYTE* p, DWORD* n) {
    const Bytes message = Seq(nMessageLen);
    // The two algorithm arguments act at different times. The hash id is the one byte that follows
    // the key prefix in the start phase, while byAlgID matters only for the result phase, where it
    // sets the announced length: 256 for RSA-2048 and 128 for RSA-1024.
    return b.m_crypto.RSASignDisp(kAuthCode.data(), kKeyID, byAlgID, ZI_ALG_SHA256, message.data(), nMessageLen, p, n);
  });
}

CommandCase::Operation SignDigest(DWORD nDigestLen) {
  return Out(64, [nDigestLen](CCommandBed& b, BYTE* p, DWORD* n) {
    // The digest may have up to 44 bytes; 45 is refused before sending.
    return b.m_crypto.SM2SignDigest(kAuthCode.data(), kKeyID, Seq(nDigestLen).data(), nDigestLen, p, n);
  });
}

CommandCase::Operation RsaRaw(BYTE byAlgID, DWORD nInLen) {
  return Out(256, [byAlgID, nInLen](CCommandBed& b, BYTE* p, DWORD* n) {
    // The reply length follows the algorithm and not the input: 300 bytes of input with RSA-2048
    // still announce 256.
    return b.m_crypto.RSAPriKeyRaw(kAuthCode.data(), kKeyID, byAlgID, Seq(nInLen).data(), nInLen, p, n);
  });
}

CommandCase::Operation AdminSign(BYTE byKeyType, DWORD nInLen) {
  return Out(128, [byKeyType, nInLen](CCommandBed& b, BYTE* p, DWORD* n) {
    // The key type selects both P2 and the announced length: SM2 gives 0x11 and 64, RSA-1024 gives
    // 0x01 and 128. RSA-2048 is not accepted. Up to 304 bytes of input may follow the 16 of the
    // authentication code, 320 in all.
    return b.m_crypto.SignWithAdminKey(kAuthCode.data(), byKeyType, Seq(nInLen).data(), nInLen, p, n);
  });
}

CommandCase::Operation ExtEncrypt(DWORD nKeyLen, DWORD nPlainLen) {
  return Out(224, [nKeyLen, nPlainLen](CCommandBed& b, BYTE* p, DWORD* n) {
    // Key and plain text are built with different Seq arguments, so swapping them would change the
    // payload. Two limits apply: at most 128 bytes of plain text, and at most 256 data bytes. A
    // 121-byte key with 128 bytes of text makes 4 + 121 + 4 + 128 = 257 and breaks only the
    // second.
    return b.m_crypto.ExtSM2Encrypt(Seq(nKeyLen, 0x40).data(), nKeyLen, Seq(nPlainLen).data(), nPlainLen, p, n);
  });
}

CommandCase::Operation ExtDecrypt(DWORD nKeyLen, DWORD nCipherLen) {
  return Out(132, [nKeyLen, nCipherLen](CCommandBed& b, BYTE* p, DWORD* n) {
    // Unlike the encrypt command, no length field stands before the cipher text. A 4-byte key with
    // 225 bytes makes only 233 data bytes, so that case tests the cipher-text limit alone. A
    // 32-byte key with 224 bytes makes 260 and tests the total of 256.
    return b.m_crypto.ExtSM2Decrypt(Seq(nKeyLen, 0x40).data(), nKeyLen, Seq(nCipherLen).data(), nCipherLen, p, n);
  });
}

CommandCase::Operation ExtSign(DWORD nKeyLen, DWORD nDigestLen) {
  return Out(64, [nKeyLen, nDigestLen](CCommandBed& b, BYTE* p, DWORD* n) {
    // The limit here is 128 data bytes. With a 32-byte key, 4 + 32 + 4 + 88 is exactly 128, so a
    // digest of 89 bytes is the first to be refused.
    return b.m_crypto.ExtSM2SignHash(Seq(nKeyLen, 0x40).data(), nKeyLen, Seq(nDigestLen).data(), nDigestLen, p, n);
  });
}

CommandCase::Operation SymUpdate(BYTE byDirection, DWORD nInLen) {
  return Out(128, [byDirection, nInLen](CCommandBed& b, BYTE* p, DWORD* n) {
    // Direction 1 encrypts with INS 0xA8; direction 2 decrypts with 0xB0, and the init and final
    // cases show 0 decrypting as well. Four zero bytes go before the input, so 316 bytes of input
    // fill a 320-byte payload and 317 are refused.
    return b.m_crypto.SymEncryptUpdate(byDirection, Seq(nInLen).data(), nInLen, p, n);
  });
}

CommandCase::Operation SymFinal(BYTE byDirection, bool bInput, DWORD nInLen) {
  return Out(128, [byDirection, bInput, nInLen](CCommandBed& b, BYTE* p, DWORD* n) {
    // The extra byte keeps data() from being null when nInLen is 0. Without it, the empty-input
    // case could turn into the case without input.
    const Bytes input = Seq(nInLen + 1);
    // A null input makes the command ignore nInLen: with a length of 16 it still sends just the
    // four zero bytes.
    return b.m_crypto.SymEncryptFinal(byDirection, bInput ? input.data() : nullptr, nInLen, p, n);
  });
}

// The four phases of a chained signature over nMessageLen bytes: start, the
// pieces, end of message, result.
std::vector<Apdu> SignDispApdus(BYTE byINS, const Bytes& start, DWORD nMessageLen, WORD wLe, int nResultTries) {
  // The key prefix is repeated in all four phases, not just in the first.
  const Bytes prefix = KeyPrefix(kKeyID);
  const Bytes message = Seq(nMessageLen);
  std::vector<Apdu> apdus = {Secure(byINS, 0x00, 0x00, 0, Cat({prefix, start}))};
  // 600 bytes give pieces of 256, 256 and 88. Exactly 256 bytes give one piece with no empty one
  // after it, and an empty message goes from start straight to end of message.
  for (DWORD nOffset = 0; nOffset < nMessageLen; nOffset += 256) {
    apdus.push_back(Secure(byINS, 0x01, 0x00, 0,
                           Cat({prefix, Slice(message, nOffset, std::min<DWORD>(256, nMessageLen - nOffset))})));
  }
  apdus.push_back(Secure(byINS, 0x02, 0x00, 0, prefix));
  // Waiting for the button repeats the same result APDU, and this phase is the only one that
  // announces a reply. Three tries for 600 bytes make 1 + 3 + 1 + 3 = 8 APDUs, matching the eight
  // scripted answers. Zero tries describe a call that stops before asking for the result.
  for (int i = 0; i < nResultTries; ++i) apdus.push_back(Secure(byINS, 0x03, 0x00, wLe, prefix));
  return apdus;
}

// The chained signatures handle this status themselves by asking again. SM2SignDigest returns it
// to its caller as ZI_ERR_WAIT_BUTTON after a single APDU.
const Answer kWaitButton = Status(0xF321);

// SM2Decrypt announces the cipher-text length less 97, so 113 gives 16 and 97 gives 0; lengths
// outside 97 to 300 are refused. It writes the caller's length only on success. The other commands
// with output set it to 0 first, then to the announced capacity before sending, then to the reply
// length. A length of 0 after an error therefore means that the command with the reply was not
// sent, and 64 after a refused signature means that it was.
std::vector<CommandCase> CryptoCases() {
  // The secure cases below start their data with this prefix when they use a container key. Rows
  // with an empty answer list can still expect APDUs, because the bed answers unscripted commands
  // with success. RSASignDisp with algorithm 17 relies on that: three phases pass before the
  // algorithm is rejected.
  const Bytes prefix = KeyPrefix(kKeyID);
  return {
      // --- SM2Decrypt: capacity from the cipher-text length
      {"SM2Decrypt of 113 bytes announces 16",
       Sm2Decrypt(113),
       {Ok(Seq(16, 0x60))},
       {Secure(0x75, 0x00, 0x00, 16, Cat({prefix, Seq(113)}))},
       ZI_ERR_OK,
       {Seq(16, 0x60), 16}},
      {"SM2Decrypt of 97 bytes announces 0",
       Sm2Decrypt(97),
       {Ok()},
       {Secure(0x75, 0x00, 0x00, 0, Cat({prefix, Seq(97)}))},
       ZI_ERR_OK,
       {{}, 0}},
      {"SM2Decrypt of 300 bytes announces 203",
       Sm2Decrypt(300),
       {Ok(Seq(203))},
       {Secure(0x75, 0x00, 0x00, 203, Cat({prefix, Seq(300)}))},
       ZI_ERR_OK,
       {Seq(203), 203}},
      {"SM2Decrypt of 96 bytes sends nothing", Sm2Decrypt(96), {}, {}, ZI_ERR_INVALID_LENGTH, {{}, kUntouched}},
      {"SM2Decrypt of 301 bytes sends nothing", Sm2Decrypt(301), {}, {}, ZI_ERR_INVALID_LENGTH, {{}, kUntouched}},
      {"SM2Decrypt failure leaves the length",
       Sm2Decrypt(113),
       {Status(0x6982)},
       {Secure(0x75, 0x00, 0x00, 16, Cat({prefix, Seq(113)}))},
       ZI_ERR_SECURITY_STATUS,
       {{}, kUntouched}},
      {"SM2Decrypt reply over the capacity",
       Sm2Decrypt(113),
       {Ok(Seq(17))},
       {Secure(0x75, 0x00, 0x00, 16, Cat({prefix, Seq(113)}))},
       ZI_ERR_BUFFER_TOO_SMALL,
       {{}, kUntouched}},

      // --- SM2SignDisp: four phases, the last one repeated while F321
      {"SM2SignDisp of 600 bytes waits for the button",
       Sm2SignDisp(600),
       {Ok(), Ok(), Ok(), Ok(), Ok(), kWaitButton, kWaitButton, Ok(Seq(64, 0x11))},
       SignDispApdus(0x74, kUserId, 600, 64, 3),
       ZI_ERR_OK,
       {Seq(64, 0x11), 64}},
      {"SM2SignDisp of an empty message",
       Sm2SignDisp(0),
       {Ok(), Ok(), Ok(Seq(64))},
       SignDispApdus(0x74, kUserId, 0, 64, 1),
       ZI_ERR_OK,
       {Seq(64), 64}},
      {"SM2SignDisp of exactly one piece",
       Sm2SignDisp(256),
       {Ok(), Ok(), Ok(), Ok(Seq(64))},
       SignDispApdus(0x74, kUserId, 256, 64, 1),
       ZI_ERR_OK,
       {Seq(64), 64}},
      {"SM2SignDisp start refused",
       Sm2SignDisp(10),
       {Status(0x6982)},
       {Secure(0x74, 0x00, 0x00, 0, Cat({prefix, kUserId}))},
       ZI_ERR_SECURITY_STATUS,
       {{}, 0}},
      {"SM2SignDisp second piece refused",
       Sm2SignDisp(300),
       {Ok(), Ok(), Status(0x6700)},
       {Secure(0x74, 0x00, 0x00, 0, Cat({prefix, kUserId})), Secure(0x74, 0x01, 0x00, 0, Cat({prefix, Seq(256)})),
        Secure(0x74, 0x01, 0x00, 0, Cat({prefix, Slice(Seq(300), 256, 44)}))},
       ZI_ERR_WRONG_LENGTH,
       {{}, 0}},
      {"SM2SignDisp result refused after a wait",
       Sm2SignDisp(10),
       {Ok(), Ok(), Ok(), kWaitButton, Status(0x6982)},
       SignDispApdus(0x74, kUserId, 10, 64, 2),
       ZI_ERR_SECURITY_STATUS,
       {{}, 64}},

      // --- SM2SignDigest: the button wait is the caller's
      {"SM2SignDigest of 32 bytes",
       SignDigest(32),
       {Ok(Seq(64, 9))},
       {Secure(0x73, 0x00, 0x00, 64, Cat({prefix, Seq(32)}))},
       ZI_ERR_OK,
       {Seq(64, 9), 64}},
      {"SM2SignDigest of 44 bytes",
       SignDigest(44),
       {Ok(Seq(64))},
       {Secure(0x73, 0x00, 0x00, 64, Cat({prefix, Seq(44)}))},
       ZI_ERR_OK,
       {Seq(64), 64}},
      {"SM2SignDigest of 45 bytes sends nothing", SignDigest(45), {}, {}, ZI_ERR_INVALID_LENGTH, {{}, 0}},
      {"SM2SignDigest hands the button wait back",
       SignDigest(32),
       {kWaitButton},
       {Secure(0x73, 0x00, 0x00, 64, Cat({prefix, Seq(32)}))},
       ZI_ERR_WAIT_BUTTON,
       {{}, 64}},

      // --- RSAPriKeyRaw
      {"RSAPriKeyRaw RSA-1024",
       RsaRaw(ZI_ALG_RSA1024, 128),
       {Ok(Seq(128, 5))},
       {Secure(0x57, 0x00, 0x00, 128, Cat({prefix, Seq(128)}))},
       ZI_ERR_OK,
       {Seq(128, 5), 128}},
      {"RSAPriKeyRaw RSA-2048",
       RsaRaw(ZI_ALG_RSA2048, 256),
       {Ok(Seq(256, 5))},
       {Secure(0x57, 0x00, 0x00, 256, Cat({prefix, Seq(256)}))},
       ZI_ERR_OK,
       {Seq(256, 5), 256}},
      {"RSAPriKeyRaw of 300 bytes",
       RsaRaw(ZI_ALG_RSA2048, 300),
       {Ok(Seq(256))},
       {Secure(0x57, 0x00, 0x00, 256, Cat({prefix, Seq(300)}))},
       ZI_ERR_OK,
       {Seq(256), 256}},
      {"RSAPriKeyRaw of 301 bytes sends nothing", RsaRaw(ZI_ALG_RSA2048, 301), {}, {}, ZI_ERR_INVALID_LENGTH, {{}, 0}},
      {"RSAPriKeyRaw with algorithm 17 sends nothing",
       RsaRaw(ZI_ALG_SM2, 32),
       {},
       {},
       ZI_ERR_INVALID_ALGORITHM,
       {{}, 0}},

      // --- RSASignDisp
      {"RSASignDisp RSA-2048 announces 256",
       RsaSignDisp(ZI_ALG_RSA2048, 300),
       {Ok(), Ok(), Ok(), Ok(), kWaitButton, Ok(Seq(256, 1))},
       SignDispApdus(0x58, {ZI_ALG_SHA256}, 300, 256, 2),
       ZI_ERR_OK,
       {Seq(256, 1), 256}},
      {"RSASignDisp RSA-1024 announces 128",
       RsaSignDisp(ZI_ALG_RSA1024, 20),
       {Ok(), Ok(), Ok(), Ok(Seq(128, 1))},
       SignDispApdus(0x58, {ZI_ALG_SHA256}, 20, 128, 1),
       ZI_ERR_OK,
       {Seq(128, 1), 128}},
      {"RSASignDisp with algorithm 17 fails after three phases",
       RsaSignDisp(ZI_ALG_SM2, 20),
       {},
       SignDispApdus(0x58, {ZI_ALG_SHA256}, 20, 0, 0),
       ZI_ERR_INVALID_ALGORITHM,
       {{}, 0}},

      // --- SignWithAdminKey
      {"SignWithAdminKey SM2",
       AdminSign(ZI_ALG_SM2, 32),
       {Ok(Seq(64, 2))},
       {Secure(0x67, 0x00, 0x11, 64, Cat({Auth(), Seq(32)}))},
       ZI_ERR_OK,
       {Seq(64, 2), 64}},
      {"SignWithAdminKey RSA",
       AdminSign(ZI_ALG_RSA1024, 304),
       {Ok(Seq(128, 2))},
       {Secure(0x67, 0x00, 0x01, 128, Cat({Auth(), Seq(304)}))},
       ZI_ERR_OK,
       {Seq(128, 2), 128}},
      {"SignWithAdminKey of 305 bytes sends nothing",
       AdminSign(ZI_ALG_SM2, 305),
       {},
       {},
       ZI_ERR_INVALID_LENGTH,
       {{}, 0}},
      {"SignWithAdminKey with key type 7 sends nothing",
       AdminSign(ZI_ALG_RSA2048, 32),
       {},
       {},
       ZI_ERR_INVALID_ALGORITHM,
       {{}, 0}},

      // --- Ext commands
      {"ExtSM2Encrypt",
       ExtEncrypt(64, 16),
       {Ok(Seq(113))},
       {Plain(0x7A, 0x00, 0x00, 224, Cat({BE32(256), Seq(64, 0x40), BE32(16), Seq(16)}))},
       ZI_ERR_OK,
       {Seq(113), 113}},
      {"ExtSM2Encrypt of 128 bytes",
       ExtEncrypt(64, 128),
       {Ok(Seq(224))},
       {Plain(0x7A, 0x00, 0x00, 224, Cat({BE32(256), Seq(64, 0x40), BE32(128), Seq(128)}))},
       ZI_ERR_OK,
       {Seq(224), 224}},
      {"ExtSM2Encrypt of 129 bytes sends nothing", ExtEncrypt(64, 129), {}, {}, ZI_ERR_INVALID_LENGTH, {{}, 0}},
      {"ExtSM2Encrypt with data over 256 bytes", ExtEncrypt(121, 128), {}, {}, ZI_ERR_INVALID_LENGTH, {{}, 0}},
      {"ExtSM2Decrypt",
       ExtDecrypt(32, 113),
       {Ok(Seq(16))},
       {Secure(0x7C, 0x00, 0x00, 132, Cat({BE32(256), Seq(32, 0x40), Seq(113)}))},
       ZI_ERR_OK,
       {Seq(16), 16}},
      {"ExtSM2Decrypt of 225 bytes sends nothing", ExtDecrypt(4, 225), {}, {}, ZI_ERR_INVALID_LENGTH, {{}, 0}},
      {"ExtSM2Decrypt with data over 256 bytes", ExtDecrypt(32, 224), {}, {}, ZI_ERR_INVALID_LENGTH, {{}, 0}},
      {"ExtSM2SignHash",
       ExtSign(32, 32),
       {Ok(Seq(64))},
       {Secure(0x7E, 0x00, 0x00, 64, Cat({BE32(256), Seq(32, 0x40), BE32(32), Seq(32)}))},
       ZI_ERR_OK,
       {Seq(64), 64}},
      {"ExtSM2SignHash of exactly 128 data bytes",
       ExtSign(32, 88),
       {Ok(Seq(64))},
       {Secure(0x7E, 0x00, 0x00, 64, Cat({BE32(256), Seq(32, 0x40), BE32(88), Seq(88)}))},
       ZI_ERR_OK,
       {Seq(64), 64}},
      {"ExtSM2SignHash with data over 128 bytes", ExtSign(32, 89), {}, {}, ZI_ERR_INVALID_LENGTH, {{}, 0}},

      // --- symmetric session
      {"SymEncryptInit to encrypt",
       [](CCommandBed& b, Outcome&) { return b.m_crypto.SymEncryptInit(1, 0x1002, Seq(16, 0xC0).data()); },
       {},
       {Plain(0xA4, 0x00, 0x00, 0, Cat({BE16(0), BE16(0), BE16(0x1002), BE16(16), Seq(16, 0xC0), Fill(8, 0)}))}},
      {"SymEncryptInit with direction 0 decrypts",
       [](CCommandBed& b, Outcome&) { return b.m_crypto.SymEncryptInit(0, 0x1002, Seq(16, 0xC0).data()); },
       {},
       {Plain(0xAC, 0x00, 0x00, 0, Cat({BE16(0), BE16(0), BE16(0x1002), BE16(16), Seq(16, 0xC0), Fill(8, 0)}))}},
      {"SymEncryptUpdate to encrypt",
       SymUpdate(1, 128),
       {Ok(Seq(128, 3))},
       {Plain(0xA8, 0x00, 0x00, 128, Cat({Fill(4, 0), Seq(128)}))},
       ZI_ERR_OK,
       {Seq(128, 3), 128}},
      {"SymEncryptUpdate to decrypt of 316 bytes",
       SymUpdate(2, 316),
       {Ok(Seq(16))},
       {Plain(0xB0, 0x00, 0x00, 128, Cat({Fill(4, 0), Seq(316)}))},
       ZI_ERR_OK,
       {Seq(16), 16}},
      {"SymEncryptUpdate of 317 bytes sends nothing", SymUpdate(1, 317), {}, {}, ZI_ERR_INVALID_LENGTH, {{}, 0}},
      {"SymEncryptUpdate refused",
       SymUpdate(1, 16),
       {Status(0x6A80)},
       {Plain(0xA8, 0x00, 0x00, 128, Cat({Fill(4, 0), Seq(16)}))},
       static_cast<HRESULT>(0x80006A80u),
       {{}, 128}},
      {"SymEncryptFinal without input",
       SymFinal(1, false, 16),
       {Ok()},
       {Plain(0xAA, 0x00, 0x00, 128, Fill(4, 0))},
       ZI_ERR_OK,
       {{}, 0}},
      {"SymEncryptFinal with an empty input",
       SymFinal(1, true, 0),
       {Ok()},
       {Plain(0xAA, 0x00, 0x00, 128, Fill(4, 0))},
       ZI_ERR_OK,
       {{}, 0}},
      {"SymEncryptFinal with input to decrypt",
       SymFinal(0, true, 16),
       {Ok(Seq(12))},
       {Plain(0xB2, 0x00, 0x00, 128, Cat({Fill(4, 0), Seq(16)}))},
       ZI_ERR_OK,
       {Seq(12), 12}},
      {"SymEncryptFinal of 317 bytes sends nothing", SymFinal(1, true, 317), {}, {}, ZI_ERR_INVALID_LENGTH, {{}, 0}},

      // --- hash session
      {"HashInit carries the hash id in P2",
       [](CCommandBed& b, Outcome&) { return b.m_crypto.HashInit(ZI_ALG_SM3); },
       {},
       {Plain(0xB6, 0x00, 0x12, 0)}},
      {"HashUpdate",
       [](CCommandBed& b, Outcome&) { return b.m_crypto.HashUpdate(Seq(100).data(), 100); },
       {},
       {Plain(0xB6, 0x00, 0x00, 0, Seq(100))}},
      {"HashFinal returns the digest and its length",
       Out(64, [](CCommandBed& b, BYTE* p, DWORD* n) { return b.m_crypto.HashFinal(p, n); }),
       {Ok(Seq(32, 0x77))},
       {Plain(0xB6, 0x00, 0x00, 64)},
       ZI_ERR_OK,
       {Seq(32, 0x77), 32}},
      {"HashFinal of a 64-byte digest",
       Out(64, [](CCommandBed& b, BYTE* p, DWORD* n) { return b.m_crypto.HashFinal(p, n); }),
       {Ok(Seq(64))},
       {Plain(0xB6, 0x00, 0x00, 64)},
       ZI_ERR_OK,
       {Seq(64), 64}},
      {"HashFinal reply over the capacity",
       Out(64, [](CCommandBed& b, BYTE* p, DWORD* n) { return b.m_crypto.HashFinal(p, n); }),
       {Ok(Seq(65))},
       {Plain(0xB6, 0x00, 0x00, 64)},
       ZI_ERR_BUFFER_TOO_SMALL,
       {{}, 64}},
  };
}

class CryptoCommands : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CryptoCommands, Table) { RunCase(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Apdu, CryptoCommands, ::testing::ValuesIn(CryptoCases()), CaseName());

TEST(CryptoSignDisp, EveryCallStartsAgainWithPhaseOne) {
  CCommandBed bed;
  // The first call uses three answers: start and piece accepted, end of message refused. The
  // remaining four belong to the second call.
  bed.Script({Ok(), Ok(), Status(0x6982), Ok(), Ok(), Ok(), Ok(Seq(64))});
  Bytes signature(64);
  DWORD nLen = 0;
  const Bytes message = Seq(10);
  EXPECT_EQ(bed.m_crypto.SM2SignDisp(kAuthCode.data(), kKeyID, message.data(), 10, signature.data(), &nLen),
            ZI_ERR_SECURITY_STATUS);
  EXPECT_EQ(bed.m_crypto.SM2SignDisp(kAuthCode.data(), kKeyID, message.data(), 10, signature.data(), &nLen), ZI_ERR_OK);
  std::vector<BYTE> phases;
  for (const Apdu& a : bed.Sent()) phases.push_back(a.p1);
  // P1 is the phase number. The first call ends at 2 without asking for a result, and the second
  // begins at 0 again instead of resuming at the refused phase.
  EXPECT_EQ(phases, (std::vector<BYTE>{0, 1, 2, 0, 1, 2, 3}));
}

TEST(CryptoSignDisp, CarriesTheRollingValueFromReplyToReply) {
  CCommandBed bed;
  // Each phase's reply hands over a new rolling value; the next phase must
  // carry it.
  bed.Script({{0x9000, {}, Bytes{0x01, 0x01}},
              {0x9000, {}, Bytes{0x02, 0x02}},
              {0x9000, {}, Bytes{0x03, 0x03}},
              {0x9000, Seq(64), Bytes{0x04, 0x04}}});
  Bytes signature(64);
  DWORD nLen = 0;
  // Ten bytes fit in one piece, so each of the four phases sends exactly one APDU and uses one
  // scripted reply.
  const Bytes message = Seq(10);
  ASSERT_EQ(bed.m_crypto.SM2SignDisp(kAuthCode.data(), kKeyID, message.data(), 10, signature.data(), &nLen), ZI_ERR_OK);
  // No reply has come in before the first APDU, so that one carries the first two bytes of the
  // session key. From then on an APDU carries the value of the reply before it. The last value,
  // {4, 4}, does not appear because nothing is sent after it.
  EXPECT_EQ(bed.Rollings(), (std::vector<Bytes>{{kSessionKey[0], kSessionKey[1]}, {1, 1}, {2, 2}, {3, 3}}));
  EXPECT_EQ(signature, Seq(64));
}

TEST(CryptoCommandChecks, MissingArgumentsAreRefusedBeforeSending) {
  CCommandBed bed;
  BYTE buf[256] = {};
  DWORD nLen = 0;
  // The length 113 lies within the accepted range, so the null authentication code is the only
  // thing wrong. The 32-byte digest below is chosen the same way.
  EXPECT_EQ(bed.m_crypto.SM2Decrypt(nullptr, kKeyID, buf, 113, buf, &nLen), ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(bed.m_crypto.SM2SignDisp(kAuthCode.data(), kKeyID, nullptr, 10, buf, &nLen), ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(bed.m_crypto.SM2SignDigest(kAuthCode.data(), kKeyID, buf, 32, buf, nullptr), ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(bed.m_crypto.RSASignDisp(kAuthCode.data(), kKeyID, 7, 12, buf, 10, nullptr, &nLen),
            ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(bed.m_crypto.SymEncryptInit(1, 0x1002, nullptr), ZI_ERR_INVALID_PARAMETER);
  // The length is not zero, so this is missing data and not an empty update.
  EXPECT_EQ(bed.m_crypto.HashUpdate(nullptr, 4), ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(bed.m_crypto.HashFinal(nullptr, &nLen), ZI_ERR_INVALID_PARAMETER);
  // None of the refused calls may have sent anything, not even the start phase of a chained
  // signature.
  EXPECT_TRUE(bed.Sent().empty());
}

}  // namespace
}  // namespace zimo::test::apdu
