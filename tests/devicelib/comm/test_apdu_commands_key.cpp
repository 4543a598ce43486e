// Key commands: random numbers, key-pair generation and export, symmetric
// and key-pair import with its pieces, certificate pieces and the ECC
// commands.
#include "test_apdu_commands_fixture.h"

#include <zimo/ZiDefs.h>

namespace zimo::test::apdu {
namespace {

// Table-driven checks of what the key object behind CCommandBed puts on the wire and how it turns
// the token's replies into results. A row of KeyCases() pairs an operation with scripted replies,
// the exact APDUs expected, the HRESULT and the Outcome, and the parameterised test hands it to
// RunCase. The small factories below build operations or expected APDUs for rows that differ just
// in sizes or algorithm. A separate test covers null pointers, sharing one bed so that a single
// look at its sent list covers the whole group.
constexpr WORD kKeyID = 0x0112;

// Flattens the struct so one byte comparison covers contents and both length fields. The modulus
// is read from index 0 of its array, so a 128-byte modulus must sit at the front, not
// right-aligned. For nModulus 256 the record is 256 + 4 + 4 + 4 = 268 bytes. The exponent is taken
// as four bytes whatever PublicExponentLen says, so a wrong length shows up in the last field.
Bytes RsaRecord(const ZI_RSA_PUBLIC_KEY& key, DWORD nModulus) {
  return Cat({Bytes(key.Modulus, key.Modulus + nModulus), BE32(key.ModulusLen),
              Bytes(key.PublicExponent, key.PublicExponent + 4), BE32(key.PublicExponentLen)});
}

// Captures the count by value because the operation runs after this factory has returned.
CommandCase::Operation Random(BYTE byCount) {
  return [byCount](CCommandBed& b, Outcome& o) {
    // A count of 0 still gets a one-byte buffer: GenRandom refuses a null pointer, and data() of
    // an empty vector may be null. The 0xEE fill lets the short-reply row prove that nothing was
    // copied, since all 8 bytes must still read 0xEE afterwards.
    Bytes buf(byCount == 0 ? 1 : byCount, 0xEE);
    const HRESULT hr = b.m_key.GenRandom(byCount, buf.data());
    // Cuts the spare byte off again, so a count of 0 yields an empty result.
    o.out = Slice(buf, 0, byCount);
    return hr;
  };
}

// Runs an import whose buffer holds exactly nLen bytes. RSA-2048 needs at least 768 and RSA-1024
// at least 512; 767 and 511 are refused before sending. Longer input is accepted but the surplus
// is not sent: 780 bytes give 768 on the wire for RSA-2048 and 512 for RSA-1024.
CommandCase::Operation ImportRsa(BYTE byAlgID, DWORD nLen, BOOL bWrapped) {
  return [=](CCommandBed& b, Outcome&) {
    const Bytes pair = Seq(nLen);
    return b.m_key.ImportRsaKeyPair(byAlgID, kAuthCode.data(), kKeyID, pair.data(), nLen, bWrapped);
  };
}

// Builds the expected sequence: nPieces data commands with P1 0 and the piece index in P2, then a
// finish command with P1 1 that carries the algorithm ID. The finish P2 is 1 for a wrapped pair
// and 0 otherwise. Three pieces cover 768 bytes and two cover 512.
std::vector<Apdu> ImportRsaApdus(BYTE byAlgID, int nPieces, BYTE byFinishP2) {
  // One 768-byte pattern serves both key sizes because a shorter Seq is a prefix of a longer one.
  // It also caps nPieces at 3.
  const Bytes pair = Seq(768);
  std::vector<Apdu> apdus;
  for (int i = 0; i < nPieces; ++i) {
    // Piece i starts at 256 * i, so i = 2 covers bytes 512 to 767. The key prefix is repeated in
    // front of each piece.
    apdus.push_back(Secure(0x56, 0x00, static_cast<BYTE>(i), 0, Cat({KeyPrefix(kKeyID), Slice(pair, 256 * i, 256)})));
  }
  apdus.push_back(Secure(0x56, 0x01, byFinishP2, 0, Cat({KeyPrefix(kKeyID), {byAlgID}})));
  return apdus;
}

// Keeps the length asked for apart from the real buffer size. With 16 wanted and a 32-byte buffer,
// a 17-byte reply must fail with ZI_ERR_BUFFER_TOO_SMALL, which shows that the limit is the length
// passed in, not the memory behind it.
CommandCase::Operation ReadCert(WORD wOffset, DWORD nWanted, DWORD nBuffer) {
  return [=](CCommandBed& b, Outcome& o) {
    return CallOut(
        o, nBuffer, [&](BYTE* p, DWORD* n) { return b.m_key.ReadCert(kKeyID, wOffset, p, n); }, nWanted);
  };
}

// The three inputs start at 0xA0, 0xB0 and 0xC0, so swapped fields change the expected APDU. The
// fixed fields take 2 + 2 + 4 + 4 = 12 bytes; sizes 100, 100 and 45 add 245, making 257, one over
// the 256-byte limit.
CommandCase::Operation EccKey(DWORD nA, DWORD nB, DWORD nC) {
  return [=](CCommandBed& b, Outcome& o) {
    // Starts from a marker value so that a failed call can be seen to leave the result alone, as
    // the short-reply and oversize rows expect.
    DWORD dwResult = kUntouched;
    // The Seq temporaries live until the end of this full expression, so their data() pointers
    // stay valid during the call. Splitting it into separate pointer variables would leave them
    // dangling.
    const HRESULT hr = b.m_key.GenerateKeyWithECC(0x0001, 0x0002, 0x01020304, Seq(nA, 0xA0).data(), nA,
                                                  Seq(nB, 0xB0).data(), nB, Seq(nC, 0xC0).data(), nC, &dwResult);
    o.len = dwResult;
    return hr;
  };
}

// Takes the four input sizes and offers a 72-byte output, which is also the Le expected in the
// APDU. Fixed fields use 2 + 2 + 2 + 4 + 4 = 14 bytes, so 100 + 100 + 28 + 14 = 242 fills the
// 256-byte data field exactly and one more byte is refused.
CommandCase::Operation AgreementAndKey(DWORD nA, DWORD nB, DWORD nC, DWORD nD) {
  return [=](CCommandBed& b, Outcome& o) {
    return CallOut(o, 72, [&](BYTE* p, DWORD* n) {
      return b.m_key.GenerateAgreementDataAndKeyWithECC(1, 2, 3, Seq(nA, 0xA0).data(), nA, Seq(nB, 0xB0).data(), nB,
                                                        Seq(nC, 0xC0).data(), nC, Seq(nD, 0xD0).data(), nD, p, n);
    });
  };
}

// Rows read: name, operation, scripted replies, expected APDUs, expected result, expected bytes
// and length. An empty APDU list means the command must be refused before anything is sent. Limits
// are tested on both sides where possible: ImportSymKey adds 4 + 2 + 2 header bytes, so 504 key
// bytes make 512 and pass while 505 fail. Status words without a dedicated error come back as
// 0x80000000 plus the word, as 0x6A88 gives 0x80006A88, while 0x6982 becomes
// ZI_ERR_SECURITY_STATUS.
std::vector<CommandCase> KeyCases() {
  const Bytes prefix = KeyPrefix(kKeyID);
  return {
      // --- random numbers
      {"GenRandom of 8 bytes",
       Random(8),
       {Ok(Seq(8, 0x31))},
       {Plain(0x50, 0x00, 0x00, 8)},
       ZI_ERR_OK,
       {Seq(8, 0x31), std::nullopt}},
      {"GenRandom of 0 bytes announces Le 0",
       Random(0),
       {Ok()},
       {Plain(0x50, 0x00, 0x00, 0)},
       ZI_ERR_OK,
       {{}, std::nullopt}},
      {"GenRandom of 255 bytes",
       Random(255),
       {Ok(Seq(255))},
       {Plain(0x50, 0x00, 0x00, 255)},
       ZI_ERR_OK,
       {Seq(255), std::nullopt}},
      {"GenRandom short reply gives no bytes",
       Random(8),
       {Ok(Seq(7, 0x31))},
       {Plain(0x50, 0x00, 0x00, 8)},
       ZI_ERR_INVALID_LENGTH,
       {Fill(8, 0xEE), std::nullopt}},

      // --- key-pair generation
      {"GenRsaKeyPair RSA-2048",
       [](CCommandBed& b, Outcome&) { return b.m_key.GenRsaKeyPair(ZI_ALG_RSA2048, kAuthCode.data(), kKeyID); },
       {},
       {Secure(0x54, 0x07, 0x00, 0, Cat({Auth(), {0x00, 0x00, 0x01, 0x12, 0x00, 0x01, 0x00, 0x01}}))}},
      {"GenSm2KeyPair",
       [](CCommandBed& b, Outcome&) { return b.m_key.GenSm2KeyPair(kAuthCode.data(), kKeyID); },
       {},
       {Secure(0x70, 0x00, 0x00, 0, prefix)}},
      {"GenSm2KeyPair without verified PIN",
       [](CCommandBed& b, Outcome&) { return b.m_key.GenSm2KeyPair(kAuthCode.data(), kKeyID); },
       {Status(0x6982)},
       {Secure(0x70, 0x00, 0x00, 0, prefix)},
       ZI_ERR_SECURITY_STATUS},

      // --- public-key export
      {"ExportPublicKey RSA-2048",
       [](CCommandBed& b, Outcome& o) {
         ZI_RSA_PUBLIC_KEY key{};
         const HRESULT hr = b.m_key.ExportPublicKey(0x0101, ZI_ALG_RSA2048, &key);
         // The 260-byte reply is the 256-byte modulus followed directly by the 4-byte exponent;
         // the two lengths in the record come from the command, not from the token.
         o.out = RsaRecord(key, 256);
         return hr;
       },
       {Ok(Seq(260, 1))},
       {Plain(0x88, 0x00, 0x00, 260, Cat({BE16(0), BE16(0x0101)}))},
       ZI_ERR_OK,
       {Cat({Seq(256, 1), BE32(256), Slice(Seq(260, 1), 256, 4), BE32(4)}), std::nullopt}},
      {"ExportPublicKey RSA-1024",
       [](CCommandBed& b, Outcome& o) {
         ZI_RSA_PUBLIC_KEY key{};
         const HRESULT hr = b.m_key.ExportPublicKey(0x0101, ZI_ALG_RSA1024, &key);
         // Here the reply splits at 128, giving 128 + 4 = 132 bytes.
         o.out = RsaRecord(key, 128);
         return hr;
       },
       {Ok(Seq(132, 1))},
       {Plain(0x88, 0x00, 0x00, 132, Cat({BE16(0), BE16(0x0101)}))},
       ZI_ERR_OK,
       {Cat({Seq(128, 1), BE32(128), Slice(Seq(132, 1), 128, 4), BE32(4)}), std::nullopt}},
      {"ExportPublicKey length fields are set even when the token fails",
       [](CCommandBed& b, Outcome& o) {
         ZI_RSA_PUBLIC_KEY key{};
         const HRESULT hr = b.m_key.ExportPublicKey(0x0101, ZI_ALG_RSA2048, &key);
         // The struct starts zeroed, so a sum of 256 + 4 = 260 can come only from the command
         // having filled in both lengths despite the failure status.
         o.len = key.ModulusLen + key.PublicExponentLen;
         return hr;
       },
       {Status(0x6A88)},
       {Plain(0x88, 0x00, 0x00, 260, Cat({BE16(0), BE16(0x0101)}))},
       static_cast<HRESULT>(0x80006A88u),
       {{}, 260}},
      {"ExportPublicKey SM2",
       [](CCommandBed& b, Outcome& o) {
         ZI_SM2_PUBLIC_KEY key{};
         const HRESULT hr = b.m_key.ExportPublicKey(0x0102, ZI_ALG_SM2, &key);
         // The 64-byte reply splits into X and Y of 32 bytes each. Reserved is included to check
         // that it is still zero after the call.
         o.out = Cat({Bytes(key.X, key.X + 32), Bytes(key.Y, key.Y + 32), Bytes(key.Reserved, key.Reserved + 32)});
         return hr;
       },
       {Ok(Seq(64, 1))},
       {Plain(0x88, 0x00, 0x00, 64, Cat({BE16(0), BE16(0x0102)}))},
       ZI_ERR_OK,
       {Cat({Seq(64, 1), Fill(32, 0)}), std::nullopt}},
      {"ExportPublicKey with algorithm 3 sends nothing",
       [](CCommandBed& b, Outcome&) {
         ZI_RSA_PUBLIC_KEY key{};
         return b.m_key.ExportPublicKey(0x0101, 3, &key);
       },
       {},
       {},
       ZI_ERR_INVALID_ALGORITHM},

      // --- symmetric imports
      {"ImportSymKey of 16 bytes",
       [](CCommandBed& b, Outcome&) { return b.m_key.ImportSymKey(0x1002, Seq(16, 0x90).data(), 16); },
       {},
       {Secure(0xA2, 0x00, 0x00, 0, Cat({Fill(4, 0), BE16(0x1002), BE16(16), Seq(16, 0x90)}))}},
      {"ImportSymKey of 504 bytes",
       [](CCommandBed& b, Outcome&) { return b.m_key.ImportSymKey(0x1002, Seq(504).data(), 504); },
       {},
       {Secure(0xA2, 0x00, 0x00, 0, Cat({Fill(4, 0), BE16(0x1002), BE16(504), Seq(504)}))}},
      {"ImportSymKey of 505 bytes sends nothing",
       [](CCommandBed& b, Outcome&) { return b.m_key.ImportSymKey(0x1002, Seq(505).data(), 505); },
       {},
       {},
       ZI_ERR_INVALID_LENGTH},
      {"ImportEncSymKey",
       [](CCommandBed& b, Outcome&) { return b.m_key.ImportEncSymKey(kAuthCode.data(), kKeyID, Seq(113).data(), 113); },
       {},
       {Secure(0xA0, 0x00, 0x00, 0, Cat({prefix, Seq(113)}))}},
      {"ImportEncSymKey of 493 bytes sends nothing",
       [](CCommandBed& b, Outcome&) { return b.m_key.ImportEncSymKey(kAuthCode.data(), kKeyID, Seq(493).data(), 493); },
       {},
       {},
       ZI_ERR_INVALID_LENGTH},

      // --- key-pair imports
      {"ImportRsaKeyPair RSA-2048 in three pieces",
       ImportRsa(ZI_ALG_RSA2048, 768, FALSE),
       {},
       ImportRsaApdus(7, 3, 0x00)},
      {"ImportRsaKeyPair RSA-2048 wrapped", ImportRsa(ZI_ALG_RSA2048, 780, TRUE), {}, ImportRsaApdus(7, 3, 0x01)},
      {"ImportRsaKeyPair RSA-1024 in two pieces",
       ImportRsa(ZI_ALG_RSA1024, 512, FALSE),
       {},
       ImportRsaApdus(1, 2, 0x00)},
      {"ImportRsaKeyPair sends 512 bytes whatever the length says",
       ImportRsa(ZI_ALG_RSA1024, 780, FALSE),
       {},
       ImportRsaApdus(1, 2, 0x00)},
      {"ImportRsaKeyPair RSA-2048 from a short buffer sends nothing",
       ImportRsa(ZI_ALG_RSA2048, 767, FALSE),
       {},
       {},
       ZI_ERR_INVALID_LENGTH},
      {"ImportRsaKeyPair RSA-1024 from a short buffer sends nothing",
       ImportRsa(ZI_ALG_RSA1024, 511, FALSE),
       {},
       {},
       ZI_ERR_INVALID_LENGTH},
      {"ImportRsaKeyPair stops at a failing piece",
       ImportRsa(ZI_ALG_RSA2048, 768, FALSE),
       {Ok(), Status(0x6A80)},
       {ImportRsaApdus(7, 3, 0x00)[0], ImportRsaApdus(7, 3, 0x00)[1]},
       static_cast<HRESULT>(0x80006A80u)},
      {"ImportRsaKeyPair finish refused",
       ImportRsa(ZI_ALG_RSA1024, 512, FALSE),
       {Ok(), Ok(), Status(0x6982)},
       ImportRsaApdus(1, 2, 0x00),
       ZI_ERR_SECURITY_STATUS},
      {"ImportSm2KeyPair",
       [](CCommandBed& b, Outcome&) { return b.m_key.ImportSm2KeyPair(kAuthCode.data(), kKeyID, Seq(96).data(), 96); },
       {},
       {Secure(0x72, 0x00, 0x00, 0, Cat({prefix, Seq(96)}))}},
      {"ImportSm2KeyPair of 492 bytes",
       [](CCommandBed& b, Outcome&) {
         // The largest size accepted. WriteCert stops at 488 because its offset and length fields
         // take four more bytes after the same prefix.
         return b.m_key.ImportSm2KeyPair(kAuthCode.data(), kKeyID, Seq(492).data(), 492);
       },
       {},
       {Secure(0x72, 0x00, 0x00, 0, Cat({prefix, Seq(492)}))}},
      {"ImportSm2KeyPair of 493 bytes sends nothing",
       [](CCommandBed& b, Outcome&) {
         return b.m_key.ImportSm2KeyPair(kAuthCode.data(), kKeyID, Seq(493).data(), 493);
       },
       {},
       {},
       ZI_ERR_INVALID_LENGTH},

      // --- certificates
      {"WriteCert one piece",
       [](CCommandBed& b, Outcome&) {
         // First and last piece at once: the control byte becomes P1 0xB1, while a piece that is
         // neither gives 0xA0 in the next row.
         return b.m_key.WriteCert(ZiPieceControl(true, true), kAuthCode.data(), kKeyID, 0, Seq(100).data(), 100);
       },
       {},
       {Secure(0x4C, 0xB1, 0x00, 0, Cat({prefix, BE16(0), BE16(100), Seq(100)}))}},
      {"WriteCert middle piece",
       [](CCommandBed& b, Outcome&) {
         // Offset and length both go out as big-endian 16-bit fields ahead of the data.
         return b.m_key.WriteCert(ZiPieceControl(false, false), kAuthCode.data(), kKeyID, 256, Seq(256).data(), 256);
       },
       {},
       {Secure(0x4C, 0xA0, 0x00, 0, Cat({prefix, BE16(256), BE16(256), Seq(256)}))}},
      {"WriteCert of 488 bytes",
       [](CCommandBed& b, Outcome&) {
         return b.m_key.WriteCert(0xB1, kAuthCode.data(), kKeyID, 0, Seq(488).data(), 488);
       },
       {},
       {Secure(0x4C, 0xB1, 0x00, 0, Cat({prefix, BE16(0), BE16(488), Seq(488)}))}},
      {"WriteCert of 489 bytes sends nothing",
       [](CCommandBed& b, Outcome&) {
         return b.m_key.WriteCert(0xB1, kAuthCode.data(), kKeyID, 0, Seq(489).data(), 489);
       },
       {},
       {},
       ZI_ERR_INVALID_LENGTH},
      {"ReadCert header announces Le 16",
       ReadCert(0, 16, 16),
       {Ok(Seq(16, 0x30))},
       {Plain(0x4E, 0x00, 0x00, 16, Cat({BE16(0), BE16(kKeyID), BE16(0)}))},
       ZI_ERR_OK,
       {Seq(16, 0x30), 16}},
      {"ReadCert piece at an offset",
       ReadCert(256, 256, 256),
       {Ok(Seq(200))},
       {Plain(0x4E, 0x00, 0x00, 256, Cat({BE16(0), BE16(kKeyID), BE16(256)}))},
       ZI_ERR_OK,
       {Seq(200), 200}},
      {"ReadCert empty reply fails so piece loops end",
       ReadCert(0, 256, 256),
       {Ok()},
       {Plain(0x4E, 0x00, 0x00, 256, Cat({BE16(0), BE16(kKeyID), BE16(0)}))},
       ZI_ERR_INVALID_LENGTH,
       {{}, 256}},
      {"ReadCert reply over the length asked",
       ReadCert(0, 16, 32),
       {Ok(Seq(17))},
       {Plain(0x4E, 0x00, 0x00, 16, Cat({BE16(0), BE16(kKeyID), BE16(0)}))},
       ZI_ERR_BUFFER_TOO_SMALL,
       {{}, 16}},
      {"ReadCert of a missing certificate",
       ReadCert(0, 16, 16),
       {Status(0x6A82)},
       {Plain(0x4E, 0x00, 0x00, 16, Cat({BE16(0), BE16(kKeyID), BE16(0)}))},
       static_cast<HRESULT>(0x80006A82u),
       {{}, 16}},
      {"ReadCertSHA1",
       [](CCommandBed& b, Outcome& o) {
         // Four different bytes in the two IDs reveal a swap of either the arguments or their byte
         // order. P1 1 separates this command from ReadCert, which uses the same instruction with
         // P1 0.
         return CallOut(o, 20, [&](BYTE* p, DWORD* n) { return b.m_key.ReadCertSHA1(0x0102, 0x0304, p, n); });
       },
       {Ok(Seq(20, 0x55))},
       {Plain(0x4E, 0x01, 0x00, 20, {0x01, 0x02, 0x03, 0x04})},
       ZI_ERR_OK,
       {Seq(20, 0x55), 20}},

      // --- session-key export and ECC agreement
      {"ExportSessionKey",
       [](CCommandBed& b, Outcome& o) {
         // Wire order differs from argument order: the second ID goes last, after the key bytes.
         // The 32-bit field before the key is 64 for a 16-byte input, so it is not the byte count.
         return CallOut(o, 122, [&](BYTE* p, DWORD* n) {
           return b.m_key.ExportSessionKey(0x1111, 0x2222, Seq(16).data(), 16, p, n);
         });
       },
       {Ok(Seq(122))},
       {Plain(0x78, 0x00, 0x00, 122, Cat({BE16(0x1111), BE32(64), Seq(16), BE16(0x2222)}))},
       ZI_ERR_OK,
       {Seq(122), 122}},
      {"ExportSessionKey of 121 key bytes sends nothing",
       [](CCommandBed& b, Outcome& o) {
         // The fixed fields take 2 + 4 + 2 = 8 bytes, so 121 key bytes would make 129. A refusal
         // before sending leaves an outcome length of 0, unlike a refusal by the token in the next
         // row, which leaves 122.
         return CallOut(o, 122, [&](BYTE* p, DWORD* n) {
           return b.m_key.ExportSessionKey(0x1111, 0x2222, Seq(121).data(), 121, p, n);
         });
       },
       {},
       {},
       ZI_ERR_INVALID_LENGTH,
       {{}, 0}},
      {"ExportSessionKey refused keeps the capacity as length",
       [](CCommandBed& b, Outcome& o) {
         return CallOut(o, 122, [&](BYTE* p, DWORD* n) {
           return b.m_key.ExportSessionKey(0x1111, 0x2222, Seq(16).data(), 16, p, n);
         });
       },
       {Status(0x6D00)},
       {Plain(0x78, 0x00, 0x00, 122, Cat({BE16(0x1111), BE32(64), Seq(16), BE16(0x2222)}))},
       static_cast<HRESULT>(0x80006D00u),
       {{}, 122}},
      {"GenerateAgreementDataWithECC",
       [](CCommandBed& b, Outcome& o) {
         // Fixed fields of 2 + 2 + 2 + 4 = 10 bytes plus 54 make 64 bytes of data, the largest
         // accepted; the next row adds one byte and is refused.
         return CallOut(o, 72, [&](BYTE* p, DWORD* n) {
           return b.m_key.GenerateAgreementDataWithECC(1, 2, 3, Seq(54).data(), 54, p, n);
         });
       },
       {Ok(Seq(72))},
       {Plain(0x82, 0x00, 0x00, 72, Cat({BE16(1), BE16(2), BE16(3), BE32(54), Seq(54)}))},
       ZI_ERR_OK,
       {Seq(72), 72}},
      {"GenerateAgreementDataWithECC of 55 bytes sends nothing",
       [](CCommandBed& b, Outcome& o) {
         return CallOut(o, 72, [&](BYTE* p, DWORD* n) {
           return b.m_key.GenerateAgreementDataWithECC(1, 2, 3, Seq(55).data(), 55, p, n);
         });
       },
       {},
       {},
       ZI_ERR_INVALID_LENGTH,
       {{}, 0}},
      {"GenerateAgreementDataAndKeyWithECC",
       AgreementAndKey(64, 64, 16, 10),
       {Ok(Seq(72))},
       {Plain(0x84, 0x00, 0x00, 72,
              Cat({BE16(1), BE16(2), BE16(3), Seq(64, 0xA0), Seq(64, 0xB0), BE32(16), Seq(16, 0xC0), BE32(10),
                   Seq(10, 0xD0)}))},
       ZI_ERR_OK,
       {Seq(72), 72}},
      {"GenerateAgreementDataAndKeyWithECC of 256 data bytes",
       AgreementAndKey(100, 100, 28, 14),
       {Ok(Seq(72))},
       {Plain(0x84, 0x00, 0x00, 72,
              Cat({BE16(1), BE16(2), BE16(3), Seq(100, 0xA0), Seq(100, 0xB0), BE32(28), Seq(28, 0xC0), BE32(14),
                   Seq(14, 0xD0)}))},
       ZI_ERR_OK,
       {Seq(72), 72}},
      {"GenerateAgreementDataAndKeyWithECC over 256 data bytes",
       AgreementAndKey(100, 100, 28, 15),
       {},
       {},
       ZI_ERR_INVALID_LENGTH,
       {{}, 0}},
      {"GenerateKeyWithECC reads the reply big-endian",
       EccKey(64, 64, 16),
       {Ok({0x11, 0x22, 0x33, 0x44})},
       {Plain(0x86, 0x00, 0x00, 4,
              Cat({BE16(1), BE16(2), BE32(0x01020304), Seq(64, 0xA0), Seq(64, 0xB0), BE32(16), Seq(16, 0xC0)}))},
       ZI_ERR_OK,
       {{}, 0x11223344}},
      {"GenerateKeyWithECC short reply",
       EccKey(4, 4, 4),
       {Ok({0x11, 0x22, 0x33})},
       {Plain(0x86, 0x00, 0x00, 4,
              Cat({BE16(1), BE16(2), BE32(0x01020304), Seq(4, 0xA0), Seq(4, 0xB0), BE32(4), Seq(4, 0xC0)}))},
       ZI_ERR_INVALID_LENGTH,
       {{}, kUntouched}},
      {"GenerateKeyWithECC over 256 data bytes", EccKey(100, 100, 45), {}, {}, ZI_ERR_INVALID_LENGTH, {{}, kUntouched}},
  };
}

// Adds no state of its own; it exists to give the table a suite name and its parameter type.
class KeyCommands : public ::testing::TestWithParam<CommandCase> {};

TEST_P(KeyCommands, Table) { RunCase(GetParam()); }

// CaseName() supplies the test-name suffixes, which googletest requires to be unique within the
// instantiation, so a new row needs a name that stays distinct.
INSTANTIATE_TEST_SUITE_P(Apdu, KeyCommands, ::testing::ValuesIn(KeyCases()), CaseName());

// Each call leaves out one pointer and keeps the others valid, so the error can be traced to that
// argument.
TEST(KeyCommandChecks, MissingArgumentsAreRefusedBeforeSending) {
  CCommandBed bed;
  BYTE buf[16] = {};
  DWORD nLen = 16;
  EXPECT_EQ(bed.m_key.GenRandom(8, nullptr), ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(bed.m_key.GenRsaKeyPair(7, nullptr, kKeyID), ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(bed.m_key.ExportPublicKey(kKeyID, 7, nullptr), ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(bed.m_key.ImportRsaKeyPair(7, kAuthCode.data(), kKeyID, nullptr, 768, FALSE), ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(bed.m_key.ReadCert(kKeyID, 0, nullptr, &nLen), ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(bed.m_key.ReadCert(kKeyID, 0, buf, nullptr), ZI_ERR_INVALID_PARAMETER);
  // The earlier ReadCert call received &nLen together with a null buffer, so this shows that a
  // refused call does not alter the caller's length.
  EXPECT_EQ(nLen, 16u);
  // The same buffer serves as all three inputs, since just the result pointer is under test.
  EXPECT_EQ(bed.m_key.GenerateKeyWithECC(1, 2, 3, buf, 4, buf, 4, buf, 4, nullptr), ZI_ERR_INVALID_PARAMETER);
  // Must stay last: the bed is shared, so an APDU sent by any call above would show up here.
  EXPECT_TRUE(bed.Sent().empty());
}

}  // namespace
}  // namespace zimo::test::apdu
