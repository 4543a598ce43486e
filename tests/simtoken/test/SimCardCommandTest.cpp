// One row per command: the frame the product sends (plain or sealed), the
// status word and reply length the token must answer, and what must have
// changed on the token. Every row starts from the ready token of
// SimCardTestSupport.h.
#include "SimCardTestSupport.h"

namespace zimo::sim::test {
namespace {

using PfnData = Bytes (*)(CHostChannel&);
using PfnCheck = void (*)(SSimBench&, const SReply&);

// One row of the table: what is sent, what must come back and what must hold afterwards. The rows
// are positional initialisers, so the order of the fields is part of each row; a field inserted in
// the middle shifts the values behind it.
struct SCommandCase {
  // Becomes the last part of the test's name, so it has to be unique in the table and made of
  // characters GoogleTest accepts there.
  const char* pszName;
  bool fSecure;
  std::uint8_t byIns;
  std::uint8_t byP1;
  std::uint8_t byP2;
  // The reply length asked for, which need not be the length returned. ReadFileLeBounds asks for
  // 256 and gets the 124 bytes that are left; RsaPrivateRawLeFor1024OnlyFits asks for 127 and is
  // told the needed 128 in the low byte of the status word.
  std::uint16_t wLe;
  // Builds the command data; null sends none. It gets the host channel because much of the data
  // depends on the live token, such as the auth code or a public key. Being a plain function
  // pointer, it takes only lambdas without captures.
  PfnData pfnData;
  std::uint16_t wSw;
  // Zero is a demand as well: the rows that expect a refusal use it to show that no data comes
  // with the error.
  int cbReply;  // -1: any
  // Null where status and length say enough. The bench is not const, so a check can send further
  // commands on the same channel to read the change back.
  PfnCheck pfnCheck;
};

class SimCardCommandTest : public testing::TestWithParam<SCommandCase> {};

// ReadyBench is called once per row, so a row may delete the container, erase the flash or drop
// the PIN without a later row noticing. The order is data, command, status, length, seal and last
// the row's own check.
TEST_P(SimCardCommandTest, AnswersAndChangesTheToken) {
  const SCommandCase& c = GetParam();
  auto bench = ReadyBench();
  // Built in a step of its own before Send, because building it may itself send commands on this
  // channel: the Sm2Decrypt rows export a public key first, and ReadCertSha1AnyFirstValue writes a
  // certificate.
  const Bytes rgbData = c.pfnData ? c.pfnData(bench->host) : Bytes{};
  const SReply reply = bench->host.Send(c.fSecure, c.byIns, c.byP1, c.byP2, c.wLe, rgbData);
  // An EXPECT, so that a wrong status still lets the length and the seal be reported. The hex
  // output shows 6982 where the plain comparison prints 27010.
  EXPECT_EQ(reply.wSw, c.wSw) << std::hex << reply.wSw;
  if (c.cbReply >= 0) {
    EXPECT_EQ(reply.rgbData.size(), static_cast<std::size_t>(c.cbReply));
  }
  // A secure reply carries a body exactly when it succeeds.
  if (c.fSecure) {
    // Checked in both directions, and without regard to the data length: CreateContainer expects 0
    // bytes but its success must still arrive sealed, while a refusal such as CreateContainerTwice
    // must not.
    EXPECT_EQ(reply.fSealed, reply.wSw == kSwOk);
  }
  // After a wrong status the check is skipped, as it would look for a change that the command did
  // not make and bury the first failure under others.
  if (c.pfnCheck && reply.wSw == c.wSw) {
    c.pfnCheck(*bench, reply);
  }
}

// The two zero bytes that rows such as EnumContainer, OpenApplication and ClearAuthCode send as
// their whole data. The parameter is unused and is there to match PfnData.
Bytes Zero2(CHostChannel&) { return Bytes{0, 0}; }
// The whole data of GenSm2KeyPairExchange. Rows that spell such a prefix out, like
// GenSm2KeyPairWithoutPin, write 16 bytes in the place of the auth code, a zero word and the key
// id, 20 bytes in all.
Bytes ExchPrefix(CHostChannel& h) { return h.KeyPrefix(kExchKey); }

// front() needs a container to exist, so this suits rows that keep the ready token's one, not
// those that delete it. It looks the container up at the time of the call, which in a check is
// after the command ran.
const SSimContainer& OnlyContainer(const SSimBench& bench) { return bench.card.GetState().containers.front(); }

// Grouped by area of the command set. Where a length has a limit, neighbouring rows stand on both
// sides of it: container names of 40 and 41 bytes, symmetric keys of 504 and 505, serial numbers
// of 16 and 17. WriteFlashPastTheEnd misses by one byte, since 256 bytes from kSimFlashSize - 255
// end at kSimFlashSize + 1. When a limit changes, both rows have to move.
const SCommandCase kCases[] = {
    // ---------------------------------------------------------------- chip
    {"SetTokenLabel", false, 0x02, 0, 0, 0, [](CHostChannel&) { return Cat({Text("New label"), Bytes(23, 0)}); },
     kSwOk, 0,
     [](SSimBench& b, const SReply&) {
       // Command 0x04 with P1 1 reads the label back. The 9 characters and 23 zeros make exactly
       // 32 bytes; the next row sends 5 and is refused, so here the host does the padding.
       EXPECT_EQ(b.host.Plain(0x04, 1, 0, 32).rgbData, Cat({Text("New label"), Bytes(23, 0)}));
     }},
    {"SetTokenLabelNot32", false, 0x02, 0, 0, 0, [](CHostChannel&) { return Text("short"); }, kSwWrongData, 0,
     nullptr},
    {"SetTokenSn16", false, 0x03, 0, 0, 0, [](CHostChannel&) { return Text("ABCDEFGHIJKLMNOP"); }, kSwOk, 0,
     [](SSimBench& b, const SReply&) { EXPECT_EQ(b.host.Plain(0x04, 2, 0, 16).rgbData, Text("ABCDEFGHIJKLMNOP")); }},
    {"SetTokenSnShortIsPadded", false, 0x03, 0, 0, 0, [](CHostChannel&) { return Text("SN7"); }, kSwOk, 0,
     [](SSimBench& b, const SReply&) {
       // Here the token pads, unlike with the label: 3 characters come back with 13 zeros behind
       // them. By the same rule the empty serial number of the next row reads as 16 zeros.
       EXPECT_EQ(b.host.Plain(0x04, 2, 0, 16).rgbData, Cat({Text("SN7"), Bytes(13, 0)}));
     }},
    {"SetTokenSnEmptyClearsIt", false, 0x03, 0, 0, 0, nullptr, kSwOk, 0,
     [](SSimBench& b, const SReply&) { EXPECT_EQ(b.host.Plain(0x04, 2, 0, 16).rgbData, Bytes(16, 0)); }},
    {"SetTokenSn17", false, 0x03, 0, 0, 0, [](CHostChannel&) { return Bytes(17, 'S'); }, kSwWrongData, 0, nullptr},
    {"ExportAuthKeySm", false, 0x07, 0, 0, 128, nullptr, kSwOk, 128, nullptr},
    {"ExportAuthKeyLeTooSmall", false, 0x07, 0, 0, 64, nullptr, kSwWrongLe | 128, 0, nullptr},
    {"InitAuthKeyNeedsAdmin", false, 0x05, 0, 0, 64, nullptr, kSwSecurityStatus, 0, nullptr},
    {"ImportAuthKeyNeedsAdmin", false, 0x06, 0, 0, 0, [](CHostChannel&) { return Bytes(32, 1); }, kSwSecurityStatus, 0,
     nullptr},
    {"EraseCosRequest", false, 0x08, 0, 0, 16, nullptr, kSwOk, 16, nullptr},
    {"EraseMfAnswerWithoutRequest", false, 0x09, 1, 0, 0, [](CHostChannel&) { return Bytes(16, 0); },
     kSwConditions, 0, nullptr},
    {"WriteFlash", false, 0xE2, 0, 0, 0, [](CHostChannel&) { return Cat({Be32(0x1200), Bytes(256, 0x5C)}); }, kSwOk,
     0,
     [](SSimBench& b, const SReply&) {
       // Reads from one byte before the page written at 0x1200, so that a single reply shows both
       // the untouched byte at 0x11FF and the first written one.
       const Bytes rgb = b.host.Plain(0xE3, 0, 0, 256, Be32(0x11FF)).rgbData;
       // Ends the check on a wrong length, because the next lines index into the reply.
       ASSERT_EQ(rgb.size(), 256u);
       EXPECT_EQ(rgb[0], 0xFF);  // erased flash reads as FF
       EXPECT_EQ(rgb[1], 0x5C);
     }},
    {"WriteFlashButtonModelIns", false, 0xE9, 0, 0, 0,
     [](CHostChannel&) { return Cat({Be32(0), Bytes(256, 0x11)}); }, kSwOk, 0,
     [](SSimBench& b, const SReply&) {
       // 0xE9 and 0xEA are a second pair of flash commands. The write still takes 256 bytes but
       // the read gives 2048, so the other 1792 come from flash that was not written and read as
       // FF.
       EXPECT_EQ(b.host.Plain(0xEA, 0, 0, 2048, Be32(0)).rgbData, Cat({Bytes(256, 0x11), Bytes(1792, 0xFF)}));
     }},
    {"WriteFlashShortPage", false, 0xE2, 0, 0, 0, [](CHostChannel&) { return Cat({Be32(0), Bytes(255, 1)}); },
     kSwWrongData, 0, nullptr},
    {"WriteFlashPastTheEnd", false, 0xE2, 0, 0, 0,
     [](CHostChannel&) { return Cat({Be32(kSimFlashSize - 255), Bytes(256, 1)}); }, kSwWrongOffset, 0, nullptr},
    {"ReadFlashPiece", false, 0xE3, 0, 0, 256, [](CHostChannel&) { return Be32(0); }, kSwOk, 256, nullptr},
    {"ReadFlashButtonModelPiece", false, 0xEA, 0, 0, 2048, [](CHostChannel&) { return Be32(0); }, kSwOk, 2048,
     nullptr},
    {"ReadFlashPastTheEnd", false, 0xE3, 0, 0, 256, [](CHostChannel&) { return Be32(kSimFlashSize); },
     kSwWrongOffset, 0, nullptr},
    {"EraseFlash", false, 0xE1, 0, 0, 0, nullptr, kSwOk, 0,
     [](SSimBench& b, const SReply&) { EXPECT_TRUE(b.card.GetState().rgbFlash.empty()); }},

    // ---------------------------------------------------------------- containers
    {"EnumContainer", false, 0x46, 1, 1, 256, Zero2, kSwOk, 50,
     [](SSimBench&, const SReply& r) {
       // RSA exchange pair and SM2 signature pair: flags 1|4; the RSA pair came last.
       EXPECT_EQ(Bytes(r.rgbData.begin(), r.rgbData.begin() + 13),
                 (Bytes{1, 0x05, 1, 0x10, ZI_ALG_RSA1024, 0, ZI_ALG_SM2, 0, 0, 3, 'c', 't', 'r'}));
       // The reply has a fixed size: 8 bytes of record, a two-byte name length and room for 40
       // bytes of name make 50, and 40 is the longest name CreateContainer takes. With the 3
       // letters of "ctr", 13 bytes are used and 37 stay zero.
       EXPECT_EQ(Bytes(r.rgbData.begin() + 13, r.rgbData.end()), Bytes(37, 0));
     }},
    {"EnumContainerWrongP2", false, 0x46, 1, 0, 256, Zero2, kSwWrongP1P2, 0, nullptr},
    {"CreateContainer", true, 0x40, 0, 0, 0, [](CHostChannel& h) { return Cat({h.AuthCode(), Be16(0), Text("two")}); },
     kSwOk, 0,
     [](SSimBench& b, const SReply&) {
       // A new container is appended, so back() is the one just made and the ready token's "ctr"
       // stays in front.
       const SSimContainer& added = b.card.GetState().containers.back();
       EXPECT_EQ(added.strName, "two");
       EXPECT_EQ(added.byNo, 2);
       // The base follows the number: container 2 has 0x20, as container 1 has 0x10 in the record
       // that OpenContainer returns.
       EXPECT_EQ(added.byKeyIdBase, 0x20);
       // The value that byte 0 of the record shows after an SM2 pair is made; a container without
       // keys already starts with it.
       EXPECT_EQ(added.byAlgType, 2);
     }},
    {"CreateContainerName40", true, 0x40, 0, 0, 0,
     [](CHostChannel& h) { return Cat({h.AuthCode(), Be16(0), Bytes(40, 'n')}); }, kSwOk, 0, nullptr},
    {"CreateContainerName41", true, 0x40, 0, 0, 0,
     [](CHostChannel& h) { return Cat({h.AuthCode(), Be16(0), Bytes(41, 'n')}); }, kSwWrongData, 0, nullptr},
    {"CreateContainerTwice", true, 0x40, 0, 0, 0, [](CHostChannel& h) { return Cat({h.AuthCode(), Be16(0), Text("ctr")}); },
     kSwExists, 0, nullptr},
    {"CreateContainerWrongAuthCode", true, 0x40, 0, 0, 0,
     [](CHostChannel&) { return Cat({Bytes(16, 0x33), Be16(0), Text("x")}); }, kSwSecurityStatus, 0, nullptr},
    {"CreateContainerPlain", false, 0x40, 0, 0, 0, [](CHostChannel& h) { return Cat({h.AuthCode(), Be16(0), Text("x")}); },
     kSwSecurityStatus, 0, nullptr},
    {"DeleteContainerByName", true, 0x48, 0, 1, 0,
     [](CHostChannel& h) { return Cat({h.AuthCode(), Be16(0), Bytes{0xFF}, Text("ctr")}); }, kSwOk, 0,
     [](SSimBench& b, const SReply&) {
       EXPECT_TRUE(b.card.GetState().containers.empty());
       // The ready token's two key pairs both belong to "ctr", so nothing may be left once it is
       // gone. A key that outlived its container would show up here.
       EXPECT_TRUE(b.card.GetState().keys.empty());
     }},
    {"DeleteContainerUnknownName", true, 0x48, 0, 1, 0,
     [](CHostChannel& h) { return Cat({h.AuthCode(), Be16(0), Bytes{0xFF}, Text("nope")}); }, kSwNotFound, 0,
     nullptr},
    {"DeleteContainerByNumber", true, 0x48, 0, 0, 0,
     [](CHostChannel& h) { return Cat({h.AuthCode(), Be16(1), Bytes{0}}); }, kSwOk, 0,
     [](SSimBench& b, const SReply&) { EXPECT_TRUE(b.card.GetState().containers.empty()); }},
    {"OpenContainer", false, 0x4A, 0, 0, 8, [](CHostChannel&) { return Text("ctr"); }, kSwOk, 8,
     [](SSimBench&, const SReply& r) {
       // The same 8 bytes that open the EnumContainer reply. Byte 4 is the algorithm of the
       // exchange pair and byte 6 that of the signature pair, as the rows that generate new pairs
       // show when they replace one of them.
       EXPECT_EQ(r.rgbData, (Bytes{1, 0x05, 1, 0x10, ZI_ALG_RSA1024, 0, ZI_ALG_SM2, 0}));
     }},
    {"OpenContainerUnknown", false, 0x4A, 0, 0, 8, [](CHostChannel&) { return Text("nope"); }, kSwNotFound, 0,
     nullptr},

    // ---------------------------------------------------------------- crypto
    {"Sm2SignDigest", true, 0x73, 0, 0, 64, [](CHostChannel& h) { return Cat({h.KeyPrefix(kSignKey), Bytes(32, 0x42)}); },
     kSwOk, 64,
     [](SSimBench& b, const SReply& r) {
       // An SM2 signature contains a random number and differs from run to run, so it is verified
       // with the key the token exports instead of being compared with fixed bytes.
       EXPECT_TRUE(Sm2DigestSignatureValid(PublicKeyOf(b.host, kSignKey), Bytes(32, 0x42), r.rgbData));
     }},
    // The command set takes values of 1 to 44 bytes: a short one is a small
    // number, a long one gives its leftmost 32 bytes.
    {"Sm2SignDigestOf20Bytes", true, 0x73, 0, 0, 64,
     [](CHostChannel& h) { return Cat({h.KeyPrefix(kSignKey), Bytes(20, 1)}); }, kSwOk, 64,
     [](SSimBench& b, const SReply& r) {
       // The 20 bytes are filled up on the left: 12 zeros and then the value make the 32 bytes
       // that were signed. Zeros on the right would be another number and the signature would not
       // verify.
       EXPECT_TRUE(Sm2DigestSignatureValid(PublicKeyOf(b.host, kSignKey), Cat({Bytes(12, 0), Bytes(20, 1)}), r.rgbData));
     }},
    {"Sm2SignDigestOf44Bytes", true, 0x73, 0, 0, 64,
     [](CHostChannel& h) { return Cat({h.KeyPrefix(kSignKey), Bytes(32, 7), Bytes(12, 9)}); }, kSwOk, 64,
     [](SSimBench& b, const SReply& r) {
       // The 7s and 9s tell the two ends apart. Of the 44 bytes the first 32 are signed and the
       // last 12 dropped; a token that took the rightmost 32 would fail here.
       EXPECT_TRUE(Sm2DigestSignatureValid(PublicKeyOf(b.host, kSignKey), Bytes(32, 7), r.rgbData));
     }},
    {"Sm2SignDigestOf45Bytes", true, 0x73, 0, 0, 64,
     [](CHostChannel& h) { return Cat({h.KeyPrefix(kSignKey), Bytes(45, 1)}); }, kSwWrongData, 0, nullptr},
    {"Sm2SignDigestEmpty", true, 0x73, 0, 0, 64, [](CHostChannel& h) { return h.KeyPrefix(kSignKey); }, kSwWrongData, 0,
     nullptr},
    {"Sm2SignDigestRsaKey", true, 0x73, 0, 0, 64, [](CHostChannel& h) { return Cat({h.KeyPrefix(kExchKey), Bytes(32, 1)}); },
     kSwNotFound, 0, nullptr},
    {"Sm2SignDigestKeyIdOfNoContainer", true, 0x73, 0, 0, 64,
     [](CHostChannel& h) { return Cat({h.KeyPrefix(0x0212), Bytes(32, 1)}); }, kSwNotFound, 0, nullptr},
    {"Sm2SignDigestBaseAndNumberSwapped", true, 0x73, 0, 0, 64,
     [](CHostChannel& h) { return Cat({h.KeyPrefix(0x1012), Bytes(32, 1)}); }, kSwNotFound, 0, nullptr},
    {"Sm2SignDigestWrongAuthCode", true, 0x73, 0, 0, 64,
     [](CHostChannel&) { return Cat({Bytes(16, 7), Be16(0), Be16(kSignKey), Bytes(32, 1)}); }, kSwSecurityStatus, 0,
     nullptr},
    {"Sm2SignDigestPlain", false, 0x73, 0, 0, 64, [](CHostChannel& h) { return Cat({h.KeyPrefix(kSignKey), Bytes(32, 1)}); },
     kSwSecurityStatus, 0, nullptr},
    {"Sm2Decrypt", true, 0x75, 0, 0, 16,
     [](CHostChannel& h) { return Cat({h.KeyPrefix(kSignKey), Sm2Encrypt(PublicKeyOf(h, kSignKey), Text("sixteen byte msg"))}); },
     kSwOk, 16, [](SSimBench&, const SReply& r) { EXPECT_EQ(r.rgbData, Text("sixteen byte msg")); }},
    {"Sm2DecryptTamperedC3", true, 0x75, 0, 0, 16,
     [](CHostChannel& h) {
       Bytes rgb = Sm2Encrypt(PublicKeyOf(h, kSignKey), Text("sixteen byte msg"));
       // C3, the 32-byte hash, ends the ciphertext, so this flips one bit of the hash and leaves
       // the point and the encrypted text intact. The token can still compute a plaintext but has
       // to refuse it, and with no reply data.
       rgb.back() ^= 1;
       return Cat({h.KeyPrefix(kSignKey), rgb});
     },
     kSwWrongData, 0, nullptr},
    {"Sm2DecryptOf97BytesNotAPoint", true, 0x75, 0, 0, 0,
     [](CHostChannel& h) { return Cat({h.KeyPrefix(kSignKey), Bytes(97, 4)}); }, kSwWrongData, 0, nullptr},
    // 97 bytes carry an empty message: with k = 1, C1 is the generator and
    // [k]P the key itself, so C3 = SM3(x || y of the key).
    {"Sm2DecryptOf97BytesEmptyMessage", true, 0x75, 0, 0, 0,
     [](CHostChannel& h) {
       const Bytes rgbKey = PublicKeyOf(h, kSignKey);
       // 1 byte of prefix, 64 of point and 32 of hash make 97, with no encrypted text between
       // point and hash. The row above sends 97 bytes too and fails, as they hold no valid point.
       // The same sum explains the limit below: 97 + 203 is 300 and accepted, 97 + 204 is 301 and
       // refused.
       return Cat({h.KeyPrefix(kSignKey), Bytes{0x04}, Sm2Generator(), HostDigest(ZI_ALG_SM3, rgbKey)});
     },
     kSwOk, 0, nullptr},
    {"Sm2DecryptOf301Bytes", true, 0x75, 0, 0, 204,
     [](CHostChannel& h) { return Cat({h.KeyPrefix(kSignKey), Sm2Encrypt(PublicKeyOf(h, kSignKey), Bytes(204, 3))}); },
     kSwWrongData, 0, nullptr},
    {"Sm2DecryptOf300Bytes", true, 0x75, 0, 0, 203,
     [](CHostChannel& h) { return Cat({h.KeyPrefix(kSignKey), Sm2Encrypt(PublicKeyOf(h, kSignKey), Bytes(203, 3))}); },
     kSwOk, 203, [](SSimBench&, const SReply& r) { EXPECT_EQ(r.rgbData, Bytes(203, 3)); }},
    {"RsaPrivateRaw", true, 0x57, 0, 0, 128,
     [](CHostChannel& h) { return Cat({h.KeyPrefix(kExchKey), Bytes{0x00, 0x02}, Bytes(126, 0x77)}); }, kSwOk, 128,
     [](SSimBench& b, const SReply& r) {
       // Undoes the private operation with the exported public key, which shows that the token
       // used the private half of exactly this pair.
       const ZI_RSA_PUBLIC_KEY key = RsaRecord(PublicKeyOf(b.host, kExchKey));
       // Larger than the 128 bytes expected, and cut to the length reported before the comparison,
       // so that a result of the wrong length is seen as a difference.
       Bytes rgbBack(256);
       unsigned cb = 0;
       ASSERT_EQ(SoftCrypto::RSA_Encrypt(&key, r.rgbData.data(), 128, rgbBack.data(), &cb, 3), S_OK);
       rgbBack.resize(cb);
       // The whole block comes back, 00 02 included, so the token neither adds nor strips padding.
       // The leading 00 also keeps the number below the modulus; 128 bytes of FF lie above it and
       // are refused two rows on.
       EXPECT_EQ(rgbBack, Cat({Bytes{0x00, 0x02}, Bytes(126, 0x77)}));
     }},
    {"RsaPrivateRawLeFor1024OnlyFits", true, 0x57, 0, 0, 127,
     [](CHostChannel& h) { return Cat({h.KeyPrefix(kExchKey), Bytes(128, 1)}); }, kSwWrongLe | 128, 0, nullptr},
    {"RsaPrivateRawShortInput", true, 0x57, 0, 0, 128,
     [](CHostChannel& h) { return Cat({h.KeyPrefix(kExchKey), Bytes(127, 1)}); }, kSwWrongData, 0, nullptr},
    {"RsaPrivateRawInputAboveModulus", true, 0x57, 0, 0, 128,
     [](CHostChannel& h) { return Cat({h.KeyPrefix(kExchKey), Bytes(128, 0xFF)}); }, kSwWrongData, 0, nullptr},
    {"SignWithAdminKeySm2", true, 0x67, 0, ZI_ALG_SM2, 64,
     [](CHostChannel& h) { return Cat({h.AuthCode(), Text("to be signed")}); }, kSwOk, 64,
     [](SSimBench& b, const SReply& r) {
       // The token receives the text itself and not a digest, so it has to do the hashing. The key
       // is the admin key, which belongs to no container, and is therefore taken from the card
       // object.
       EXPECT_TRUE(Sm2MessageSignatureValid(b.card.GetKeys().rgbAdminSm2Public, Text("to be signed"), r.rgbData));
     }},
    {"SignWithAdminKeyRsa", true, 0x67, 0, ZI_ALG_RSA1024, 128,
     [](CHostChannel& h) { return Cat({h.AuthCode(), Text("to be signed")}); }, kSwOk, 128,
     [](SSimBench& b, const SReply& r) {
       const ZI_RSA_PUBLIC_KEY key = RsaRecord(b.card.GetKeys().rgbAdminRsaPublic);
       // SHA-1 is computed here on the host, so the row also fixes which hash the token uses ahead
       // of the RSA signature.
       const Bytes rgbDigest = HostDigest(ZI_ALG_SHA1, Text("to be signed"));
       EXPECT_EQ(SoftCrypto::RSA_Verify(&key, ZI_ALG_SHA1, rgbDigest.data(), r.rgbData.data(), 128), S_OK);
     }},
    {"SignWithAdminKeyOtherType", true, 0x67, 0, 2, 64, [](CHostChannel& h) { return Cat({h.AuthCode(), Text("x")}); },
     kSwWrongP1P2, 0, nullptr},
    {"ExtSm2SignHash", true, 0x7E, 0, 0, 64,
     [](CHostChannel&) { return Cat({Be32(256), Bytes(31, 0), Bytes{0x07}, Be32(32), Bytes(32, 0x21)}); }, kSwOk, 64,
     [](SSimBench&, const SReply& r) {
       // The command brings its own private key, the number 7 in 32 bytes, and uses none from a
       // container. Building the key from the same number gives the public half that the signature
       // must fit.
       const auto key = CSimSm2Key::FromPrivate(Cat({Bytes(31, 0), Bytes{0x07}}));
       ASSERT_TRUE(key);
       EXPECT_TRUE(Sm2DigestSignatureValid(key->PublicBlob(), Bytes(32, 0x21), r.rgbData));
     }},
    {"ExtSm2EncryptPlain128", false, 0x7A, 0, 0, 224,
     [](CHostChannel& h) { return Cat({Be32(256), PublicKeyOf(h, kSignKey), Be32(128), Bytes(128, 1)}); },
     kSwWrongData, 0, nullptr},
    {"ExtSm2Encrypt", false, 0x7A, 0, 0, 224,
     [](CHostChannel& h) { return Cat({Be32(256), PublicKeyOf(h, kSignKey), Be32(5), Text("hello")}); }, kSwOk, 102,
     [](SSimBench& b, const SReply& r) {
       // The text was encrypted to the token's own signature key, so the token can decrypt it
       // again with the secure command 0x75. The 102 bytes are 97 of overhead and 5 of text. By
       // the same sum the Le of 224 has room for 127 bytes of text, and the row above is refused
       // with 128.
       const SReply plain = b.host.Secure(0x75, 0, 0, 5, Cat({b.host.KeyPrefix(kSignKey), r.rgbData}));
       EXPECT_EQ(plain.rgbData, Text("hello"));
     }},
    {"HashInitSm3", false, 0xB6, 0, ZI_ALG_SM3, 0, nullptr, kSwOk, 0,
     [](SSimBench& b, const SReply&) {
       // With P2 0 and data the command continues the hash begun by the row itself; without data
       // and with a length asked for, it ends it. Two pieces give the digest of "abcdef", so the
       // state lasts from one command to the next.
       EXPECT_EQ(b.host.Plain(0xB6, 0, 0, 0, Text("abc")).wSw, kSwOk);
       EXPECT_EQ(b.host.Plain(0xB6, 0, 0, 0, Text("def")).wSw, kSwOk);
       // 64 bytes are asked for but an SM3 digest has 32; the comparison also demands that the
       // token send no filler.
       EXPECT_EQ(b.host.Plain(0xB6, 0, 0, 64).rgbData, HostDigest(ZI_ALG_SM3, Text("abcdef")));
     }},
    {"HashInitUnknownId", false, 0xB6, 0, HashIdTheTokenLacks(), 0, nullptr, kSwWrongP1P2, 0, nullptr},
    {"HashUpdateWithoutInit", false, 0xB6, 0, 0, 0, [](CHostChannel&) { return Text("abc"); }, kSwConditions, 0,
     nullptr},
    {"SymInitUnknownKey", false, 0xA4, 0, 0, 0,
     [](CHostChannel&) { return Cat({Be32(0), Be16(0x1002), Be16(16), Bytes(16, 0), Bytes(8, 0)}); }, kSwNotFound, 0,
     nullptr},
    {"SymUpdateWithoutSession", false, 0xA8, 0, 0, 128, [](CHostChannel&) { return Cat({Be32(0), Bytes(16, 0)}); },
     kSwConditions, 0, nullptr},

    // ---------------------------------------------------------------- files and the application
    {"CreateDataFileExisting", false, 0x30, 0, 0, 0, [](CHostChannel&) { return Cat({Be16(0), Be16(0xA000), Be16(64)}); },
     kSwExists, 0, nullptr},
    {"CreateDataFileReadsAsFF", false, 0x30, 0, 0, 0, [](CHostChannel&) { return Cat({Be16(0), Be16(0x0101), Be16(300)}); },
     kSwOk, 0,
     [](SSimBench& b, const SReply&) {
       // A read is cut at the end of the file: from offset 100 of 300 bytes, 200 come back
       // although 256 were asked for. They are FF because nothing has been written yet.
       EXPECT_EQ(b.host.Plain(0x38, 0, 0, 256, Cat({Be16(0), Be16(0x0101), Be16(100)})).rgbData, Bytes(200, 0xFF));
     }},
    {"GetFileInfoSize", false, 0x36, 0, 0, 2, [](CHostChannel&) { return Cat({Be16(0), Be16(0xA000)}); }, kSwOk, 2,
     [](SSimBench&, const SReply& r) { EXPECT_EQ(r.rgbData, Be16(1024)); }},
    {"GetFileInfoRecord", false, 0x36, 1, 0, 20, [](CHostChannel&) { return Cat({Be16(0), Be16(0xA000)}); }, kSwOk, 20,
     [](SSimBench&, const SReply& r) { EXPECT_EQ(Bytes(r.rgbData.begin(), r.rgbData.begin() + 5), (Bytes{0xA0, 0, 4, 0, 1})); }},
    {"GetFileInfoMissing", false, 0x36, 0, 0, 2, [](CHostChannel&) { return Cat({Be16(0), Be16(0xA001)}); },
     kSwFileNotFound, 0, nullptr},
    {"GetFileInfoType2", false, 0x36, 2, 0, 2, [](CHostChannel&) { return Cat({Be16(0), Be16(0xA000)}); }, kSwWrongP1P2,
     0, nullptr},
    {"WriteFileOnePiece", false, 0x3A, 0xB1, 0, 0,
     [](CHostChannel&) { return Cat({Be16(0), Be16(0xA000), Be16(16), Be16(5), Text("\x05" "ChgP")}); }, kSwOk, 0,
     [](SSimBench& b, const SReply&) {
       // Reads from offset 15, one byte before the write at 16, so the leading FF shows that the
       // piece was not stored too early. The file has 1024 bytes, which gives the rows below their
       // numbers: 1020 + 5 is 1025 and refused, and a read from 900 yields 124.
       EXPECT_EQ(b.host.Plain(0x38, 0, 0, 6, Cat({Be16(0), Be16(0xA000), Be16(15)})).rgbData,
                 (Bytes{0xFF, 0x05, 'C', 'h', 'g', 'P'}));
     }},
    {"WriteFilePastTheEnd", false, 0x3A, 0xB1, 0, 0,
     [](CHostChannel&) { return Cat({Be16(0), Be16(0xA000), Be16(1020), Be16(5), Bytes(5, 1)}); }, kSwWrongOffset, 0,
     nullptr},
    {"WriteFileLengthDisagrees", false, 0x3A, 0xB1, 0, 0,
     [](CHostChannel&) { return Cat({Be16(0), Be16(0xA000), Be16(0), Be16(6), Bytes(5, 1)}); }, kSwWrongData, 0,
     nullptr},
    {"WriteFileBadPieceControl", false, 0x3A, 0xC1, 0, 0,
     [](CHostChannel&) { return Cat({Be16(0), Be16(0xA000), Be16(0), Be16(1), Bytes(1, 1)}); }, kSwWrongP1P2, 0,
     nullptr},
    {"ReadFileLeBounds", false, 0x38, 0, 0, 256, [](CHostChannel&) { return Cat({Be16(0), Be16(0xA000), Be16(900)}); },
     kSwOk, 124, nullptr},
    {"ReadFileAtTheEnd", false, 0x38, 0, 0, 256, [](CHostChannel&) { return Cat({Be16(0), Be16(0xA000), Be16(1024)}); },
     kSwWrongOffset, 0, nullptr},
    {"ReadFileMissing", false, 0x38, 0, 0, 256, [](CHostChannel&) { return Cat({Be16(0), Be16(0xA001), Be16(0)}); },
     kSwFileNotFound, 0, nullptr},
    {"DeleteDataFile", false, 0x32, 0, 0, 0, [](CHostChannel&) { return Cat({Be16(0), Be16(0xA000)}); }, kSwOk, 0,
     [](SSimBench& b, const SReply&) { EXPECT_TRUE(b.card.GetState().files.empty()); }},
    {"DeleteDataFileMissing", false, 0x32, 0, 0, 0, [](CHostChannel&) { return Cat({Be16(0), Be16(0xA001)}); },
     kSwFileNotFound, 0, nullptr},
    {"OpenApplication", false, 0x2A, 0, 0, 72, Zero2, kSwOk, 72,
     [](SSimBench&, const SReply& r) { EXPECT_EQ(std::string(r.rgbData.begin(), r.rgbData.begin() + 8), "ZIMO-APP"); }},
    {"CreateApplicationNeedsAdmin", true, 0x20, 0, 0, 0, [](CHostChannel&) { return Cat({Be16(2), Text("APP")}); },
     kSwSecurityStatus, 0, nullptr},
    {"CreateFileSystemNeedsAdmin", false, 0x3E, 0, 0, 0, nullptr, kSwSecurityStatus, 0, nullptr},

    // ---------------------------------------------------------------- keys and certificates
    {"GenRandom", false, 0x50, 0, 0, 32, nullptr, kSwOk, 32, nullptr},
    {"GenRandomNone", false, 0x50, 0, 0, 0, nullptr, kSwOk, 0, nullptr},
    {"GenSm2KeyPairExchange", true, 0x70, 0, 0, 0, ExchPrefix, kSwOk, 0,
     [](SSimBench& b, const SReply&) {
       const Bytes rgbRecord = b.card.BuildContainerRecord(OnlyContainer(b));
       EXPECT_EQ(rgbRecord[0], 2);  // the container follows its newest key
       // This byte was ZI_ALG_RSA1024 on the ready token, so the new pair has taken the place of
       // the old exchange pair. The exported key shrinks with it, from 132 bytes to 64.
       EXPECT_EQ(rgbRecord[4], ZI_ALG_SM2);
       EXPECT_EQ(PublicKeyOf(b.host, kExchKey).size(), 64u);
     }},
    {"GenSm2KeyPairWithoutPin", true, 0x70, 0, 0, 0,
     [](CHostChannel&) { return Cat({Bytes(16, 0), Be16(0), Be16(kSignKey)}); }, kSwSecurityStatus, 0, nullptr},
    {"GenRsaKeyPair2048", true, 0x54, ZI_ALG_RSA2048, 0, 0,
     [](CHostChannel& h) { return Cat({h.KeyPrefix(kSignKey), Be32(65537)}); }, kSwOk, 0,
     [](SSimBench& b, const SReply&) {
       const Bytes rgbRecord = b.card.BuildContainerRecord(OnlyContainer(b));
       EXPECT_EQ(rgbRecord[0], 1);
       // The signature pair was SM2 before, so a slot is not tied to one algorithm; the RSA pair
       // replaces it.
       EXPECT_EQ(rgbRecord[6], ZI_ALG_RSA2048);
       const Bytes rgbPublic = PublicKeyOf(b.host, kSignKey);
       // 256 bytes of modulus and 4 of exponent; for RSA 1024 the same layout gives 128 + 4, the
       // 132 of the export rows. The assertion stops the check before the line below steps back 4
       // bytes from the end.
       ASSERT_EQ(rgbPublic.size(), 260u);
       // 65537 is 0x00010001, stored with the high byte first. An RSA exponent has to be odd,
       // which is why the row with exponent 4 is refused.
       EXPECT_EQ(Bytes(rgbPublic.end() - 4, rgbPublic.end()), (Bytes{0, 1, 0, 1}));
     }},
    {"GenRsaKeyPairOtherAlgorithm", true, 0x54, 5, 0, 0,
     [](CHostChannel& h) { return Cat({h.KeyPrefix(kSignKey), Be32(65537)}); }, kSwWrongP1P2, 0, nullptr},
    {"GenRsaKeyPairEvenExponent", true, 0x54, 1, 0, 0, [](CHostChannel& h) { return Cat({h.KeyPrefix(kSignKey), Be32(4)}); },
     kSwWrongData, 0, nullptr},
    {"ExportPublicKeyRsa1024", false, 0x88, 0, 0, 132, [](CHostChannel&) { return Cat({Be16(0), Be16(kExchKey)}); },
     kSwOk, 132, nullptr},
    {"ExportPublicKeySm2", false, 0x88, 0, 0, 64, [](CHostChannel&) { return Cat({Be16(0), Be16(kSignKey)}); }, kSwOk,
     64, nullptr},
    {"ExportPublicKeyLeOfSm2ForRsa", false, 0x88, 0, 0, 64, [](CHostChannel&) { return Cat({Be16(0), Be16(kExchKey)}); },
     kSwWrongLe | 132, 0, nullptr},
    {"ExportPublicKeyNone", false, 0x88, 0, 0, 260, [](CHostChannel&) { return Cat({Be16(0), Be16(0x0111 + 0x100)}); },
     kSwNotFound, 0, nullptr},
    {"ImportSymKey", true, 0xA2, 0, 0, 0, [](CHostChannel&) { return Cat({Be32(0), Be16(0x1002), Be16(16), Bytes(16, 9)}); },
     kSwOk, 0, [](SSimBench& b, const SReply&) { EXPECT_TRUE(b.card.GetState().symKeys.contains(0x1002)); }},
    {"ImportSymKeyOf8Bytes", true, 0xA2, 0, 0, 0, [](CHostChannel&) { return Cat({Be32(0), Be16(0x1002), Be16(8), Bytes(8, 9)}); },
     kSwOk, 0, [](SSimBench& b, const SReply&) { EXPECT_EQ(b.card.GetState().symKeys.at(0x1002).size(), 8u); }},
    {"ImportSymKeyOf504Bytes", true, 0xA2, 0, 0, 0,
     [](CHostChannel&) { return Cat({Be32(0), Be16(0x1002), Be16(504), Bytes(504, 9)}); }, kSwOk, 0, nullptr},
    {"ImportSymKeyOf505Bytes", true, 0xA2, 0, 0, 0,
     [](CHostChannel&) { return Cat({Be32(0), Be16(0x1002), Be16(505), Bytes(505, 9)}); }, kSwWrongData, 0, nullptr},
    {"ImportSymKeyEmpty", true, 0xA2, 0, 0, 0, [](CHostChannel&) { return Cat({Be32(0), Be16(0x1002), Be16(0)}); },
     kSwWrongData, 0, nullptr},
    {"ImportEncSymKeyOf493Bytes", true, 0xA0, 0, 0, 0,
     [](CHostChannel& h) { return Cat({h.KeyPrefix(kSignKey), Bytes(493, 1)}); }, kSwWrongData, 0, nullptr},
    {"WriteCertOnePiece", true, 0x4C, 0xB1, 0, 0,
     [](CHostChannel& h) { return Cat({h.KeyPrefix(kSignKey), Be16(0), Be16(6), Bytes{0x30, 0x82, 0x00, 0x02, 5, 0}}); },
     kSwOk, 0,
     [](SSimBench& b, const SReply&) {
       // Byte 7 of the record tells that the signature key has a certificate; it is 0 on the ready
       // token, as the OpenContainer row shows.
       EXPECT_EQ(b.card.BuildContainerRecord(OnlyContainer(b))[7], 1);
       // Asks for 8 bytes where 6 were written. The two zeros behind them are the unwritten rest
       // of the certificate file, which also reads as zeros when there is no certificate at all.
       EXPECT_EQ(b.host.Plain(0x4E, 0, 0, 8, Cat({Be16(0), Be16(kSignKey), Be16(0)})).rgbData,
                 (Bytes{0x30, 0x82, 0x00, 0x02, 5, 0, 0, 0}));
     }},
    {"WriteCertMiddlePieceFirst", true, 0x4C, 0xA0, 0, 0,
     [](CHostChannel& h) { return Cat({h.KeyPrefix(kSignKey), Be16(0), Be16(2), Bytes{1, 2}}); }, kSwConditions, 0,
     nullptr},
    {"WriteCertOtherP1", true, 0x4C, 0x01, 0, 0,
     [](CHostChannel& h) { return Cat({h.KeyPrefix(kSignKey), Be16(0), Be16(2), Bytes{1, 2}}); }, kSwWrongP1P2, 0,
     nullptr},
    {"ReadCertWithoutCertificate", false, 0x4E, 0, 0, 16, [](CHostChannel&) { return Cat({Be16(0), Be16(kExchKey), Be16(0)}); },
     kSwOk, 16, [](SSimBench&, const SReply& r) { EXPECT_EQ(r.rgbData, Bytes(16, 0)); }},
    {"ReadCertNearTheEnd", false, 0x4E, 0, 0, 256,
     [](CHostChannel&) { return Cat({Be16(0), Be16(kExchKey), Be16(kSimCertFileSize - 10)}); }, kSwOk, 10, nullptr},
    {"ReadCertUnknownKeyId", false, 0x4E, 0, 0, 16, [](CHostChannel&) { return Cat({Be16(0), Be16(0x0511), Be16(0)}); },
     kSwNotFound, 0, nullptr},
    {"ReadCertSha1WithoutCertificate", false, 0x4E, 1, 0, 20, [](CHostChannel&) { return Cat({Be16(0), Be16(kExchKey)}); },
     kSwNotFound, 0, nullptr},
    // The command set leaves the first value open.
    {"ReadCertSha1AnyFirstValue", false, 0x4E, 1, 0, 20,
     [](CHostChannel& h) {
       // Setup for the row, done here because this function runs before the command under test. It
       // stores three bytes as the certificate of the signature key, and the EXPECT reports at
       // once if that step fails.
       EXPECT_EQ(h.Secure(0x4C, 0xB1, 0, 0, Cat({h.KeyPrefix(kSignKey), Be16(0), Be16(3), Bytes{1, 2, 3}})).wSw, kSwOk);
       // The first word is 0x0102 where the other rows send zero. The expected digest covers just
       // the three bytes written, not the zeros that follow them in the file.
       return Cat({Be16(0x0102), Be16(kSignKey)});
     },
     kSwOk, 20, [](SSimBench&, const SReply& r) { EXPECT_EQ(r.rgbData, HostDigest(ZI_ALG_SHA1, Bytes{1, 2, 3})); }},

    // ---------------------------------------------------------------- PINs
    {"GetPinStatusUser", true, 0x14, 0, kSimPinUser, 4, Zero2, kSwOk, 4,
     [](SSimBench&, const SReply& r) { EXPECT_EQ(r.rgbData, (Bytes{10, 10, 1, 1})); }},
    {"GetPinStatusAdmin", true, 0x14, 0, kSimPinAdmin, 4, Zero2, kSwOk, 4,
     [](SSimBench&, const SReply& r) { EXPECT_EQ(r.rgbData, (Bytes{10, 10, 1, 1})); }},
    {"GetPinStatusType2", true, 0x14, 0, 2, 4, Zero2, kSwWrongP1P2, 0, nullptr},
    {"GetPinStatusPlain", false, 0x14, 0, 1, 4, Zero2, kSwSecurityStatus, 0, nullptr},
    {"ClearAuthCode", false, 0x1C, 0, 0, 0, Zero2, kSwOk, 0,
     [](SSimBench& b, const SReply&) {
       // -1 means that no PIN is verified, which the ready token starts with the opposite of.
       EXPECT_EQ(b.card.GetStatus().nVerifiedPin, -1);
       // The same kind of command succeeds in the Sm2SignDigest row, so the refusal comes from the
       // cleared state. It also shows that clearing takes effect in the command that checks the
       // right, not just in the status value.
       EXPECT_EQ(b.host.Secure(0x73, 0, 0, 64, Cat({b.host.KeyPrefix(kSignKey), Bytes(32, 1)})).wSw, kSwSecurityStatus);
     }},
    {"ClearAuthCodeWithoutData", false, 0x1C, 0, 0, 0, nullptr, kSwWrongData, 0, nullptr},
    {"VerifyResponseWithoutChallenge", true, 0x18, 1, 1, 16, [](CHostChannel&) { return Cat({Be16(0), Bytes(128, 1)}); },
     kSwConditions, 0, nullptr},
    {"ChallengeForVerify", true, 0x18, 0, 0, 148, Zero2, kSwOk, 148,
     [](SSimBench& b, const SReply& r) {
       // The reply is 16 bytes of challenge followed by a public key of 132 bytes, the size of an
       // RSA 1024 key with its exponent. The first 16 bytes are left out of the comparison.
       EXPECT_EQ(Bytes(r.rgbData.begin() + 16, r.rgbData.end()), b.card.GetKeys().rgbChallengePublic);
     }},

    // ---------------------------------------------------------------- the frame
    {"UnknownIns", false, 0x99, 0, 0, 0, nullptr, kSwInsNotSupported, 0, nullptr},
    {"UnknownInsSecure", true, 0x99, 0, 0, 0, nullptr, kSwInsNotSupported, 0, nullptr},
    {"KnownInsUnknownP1", false, 0x46, 2, 1, 256, Zero2, kSwWrongP1P2, 0, nullptr},
    {"PlainCommandSealed", true, 0x04, 2, 0, 16, nullptr, kSwClaNotSupported, 0, nullptr},
};

// Names the tests after their rows instead of numbering them, so a single row can be picked by a
// filter ending in, say, /SetTokenLabel.
INSTANTIATE_TEST_SUITE_P(Commands, SimCardCommandTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.pszName); });


// Every command of the command set, with the one class it is defined for:
// sent in the other class, the token refuses it before looking at the data
// (6E00 for a plain command sealed, 6982 for a secure command in the
// clear), so a change of class on the host cannot pass unnoticed.
struct SClassCase {
  std::uint8_t byIns;
  // Part of the key because one instruction can cover several commands: 0x04 is listed with 0 to
  // 3, 0x58 with 0 and 3. It has to be a value the command knows, or a refusal could be about P1
  // and not about the class.
  std::uint8_t byP1;
  // The class the command is defined for; the test sends the other one.
  bool fSecure;
};

// Kept by hand: a command added to the token is covered by the class test only after it gets a row
// here, one for each P1 that selects a command of its own.
constexpr SClassCase kClassCases[] = {
    // chip
    {0x02, 0, false}, {0x03, 0, false}, {0x04, 0, false}, {0x04, 1, false}, {0x04, 2, false}, {0x04, 3, false},
    {0x05, 0, false}, {0x06, 0, false}, {0x06, 1, false}, {0x07, 0, false}, {0x08, 0, false}, {0x08, 1, false},
    {0x09, 0, false}, {0x09, 1, false}, {0xE1, 0, false}, {0xE2, 0, false}, {0xE3, 0, false}, {0xE9, 0, false},
    {0xEA, 0, false},
    // containers
    {0x46, 1, false}, {0x40, 0, true}, {0x48, 0, true}, {0x4A, 0, false},
    // crypto
    {0x75, 0, true}, {0x74, 0, true}, {0x74, 3, true}, {0x73, 0, true}, {0x57, 0, true}, {0x58, 0, true},
    {0x58, 3, true}, {0x67, 0, true}, {0x7A, 0, false}, {0x7C, 0, true}, {0x7E, 0, true}, {0xA4, 0, false},
    {0xAC, 0, false}, {0xA8, 0, false}, {0xB0, 0, false}, {0xAA, 0, false}, {0xB2, 0, false}, {0xB6, 0, false},
    // files
    {0x36, 0, false}, {0x36, 1, false}, {0x3A, 0xB1, false}, {0x38, 0, false}, {0x30, 0, false}, {0x32, 0, false},
    {0x3E, 0, false}, {0x20, 0, true}, {0x2A, 0, false},
    // keys
    {0x50, 0, false}, {0x54, 1, true}, {0x70, 0, true}, {0x88, 0, false}, {0xA2, 0, true}, {0xA0, 0, true},
    {0x56, 0, true}, {0x56, 1, true}, {0x72, 0, true}, {0x4C, 0xB1, true}, {0x4E, 0, false}, {0x4E, 1, false},
    {0x78, 0, false}, {0x82, 0, false}, {0x84, 0, false}, {0x86, 0, false},
    // PINs and the session
    {0x0A, 0, false}, {0x10, 0, false}, {0x10, 1, false}, {0x14, 0, true}, {0x18, 0, true}, {0x18, 1, true},
    {0x16, 0, true}, {0x16, 1, true}, {0x1A, 0, true}, {0x1A, 1, true}, {0x2B, 0, true}, {0x2B, 1, true},
    {0x1C, 0, false}, {0x1D, 17, true}, {0x1E, 0, true}, {0x1E, 1, true},
};

// One bench serves the whole list, so a refusal that changed the token or upset the channel would
// show in the rows after it as well. The sealed command at the end must still succeed.
TEST(SimCardCommandClass, EachCommandOnlyInItsOwnClass) {
  auto bench = ReadyBench();
  CHostChannel& host = bench->host;
  for (const SClassCase& c : kClassCases) {
    // All rows fail on the same source lines, so the trace names the command. The casts to int
    // matter: a std::uint8_t would be printed as a character.
    SCOPED_TRACE(testing::Message() << "INS " << std::hex << int{c.byIns} << " P1 " << int{c.byP1});
    // Taken anew for each row, so that a change is charged to the command that made it.
    const auto before = bench->card.GetStatus();
    if (c.fSecure) {
      // The same 24 zero bytes, P2 0 and Le 0 go with each row, whatever the command normally
      // takes, so the expected status depends on the class alone.
      EXPECT_EQ(host.Plain(c.byIns, c.byP1, 0, 0, Bytes(24, 0)).wSw, kSwSecurityStatus);
    } else {
      EXPECT_EQ(host.Secure(c.byIns, c.byP1, 0, 0, Bytes(24, 0)).wSw, kSwClaNotSupported);
    }
    const auto after = bench->card.GetStatus();
    // A command that was carried out in spite of its answer would be caught here: 0x1C drops the
    // verified PIN, and 0x48 would lower the number of containers.
    EXPECT_EQ(after.nVerifiedPin, before.nVerifiedPin);
    EXPECT_EQ(after.cContainers, before.cContainers);
  }
  // The channel survives every refusal.
  EXPECT_EQ(host.Secure(0x14, 0, kSimPinUser, 4, Zero2(host)).wSw, kSwOk);
}

}  // namespace
}  // namespace zimo::sim::test
