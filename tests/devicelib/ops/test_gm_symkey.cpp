// Token-side symmetric key handle against the simulated token in process:
// its SM4 results must equal the host's for every length and update split,
// padding is added and checked here, and every token command runs while the
// token's mutex is held.
#include <zimo/CDeviceMutex.h>
#include <zimo/CGMSymKeyHandle.h>
#include <zimo/ZiRootKeys.h>
#include <zimo/sim/SimCard.h>
#include <zimo/test/SimCardTransport.h>
#include <zimo/test/TraceSecrets.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;
using zimo::sim::CSimCard;
using zimo::sim::SSimFault;
using zimo::sim::SSimTokenIdentity;
using zimo::test::CSimCardTransport;

// Used twice, in the card's identity and in deriving the authentication key for the device record.
// Both must use the same bytes, or host and card would hold different keys.
const Bytes kChipSn = {0x31, 0x42, 0x53, 0x64, 0x75, 0x86, 0x97, 0xA8, 0xB9, 0xCA, 0xDB, 0xEC, 0xFD, 0x0E, 0x1F, 0x20};
const Bytes kKey = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
// No trace line of the program may show the key.
[[maybe_unused]] const bool kKeyRegistered = (zimo::test::RegisterTraceSecret(kKey, "SM4 key"), true);
// Nonzero, so that a lost IV changes the CBC result.
const Bytes kIv = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
// The probe mutex adds the Global prefix to this name and must end up with the mutex the context
// creates, or the guard check would watch an unrelated object.
constexpr char kDeviceName[] = "zimo-gmsym-test";

SSimTokenIdentity Identity() {
  SSimTokenIdentity identity;
  identity.byAlgFamily = ZI_ALG_SM4;
  identity.strSerial = "SN0GMSYM00000001";
  identity.strLabel = "Token cipher";
  identity.rgbChipSn = kChipSn;
  return identity;
}

// Forwards to the simulated token and notes every command sent while the
// token's mutex was free: another thread could take it at that moment.
class CGuardedTransport final : public IZimoComm {
 public:
  // Opens the token's mutex by name, apart from the context's own handle. The fixture builds this
  // object before the context creates its mutex; whichever comes second joins the same named
  // object.
  explicit CGuardedTransport(CSimCard& card) : m_inner(card) {
    CDeviceMutex::Create((std::string("Global\\") + kDeviceName).c_str(), &m_probe);
  }
  HRESULT ZImoEnumDevice(WORD w1, WORD w2, char* psz, DWORD* pn) override {
    return m_inner.ZImoEnumDevice(w1, w2, psz, pn);
  }
  HRESULT ZImoOpenDevice(const char* psz) override { return m_inner.ZImoOpenDevice(psz); }
  HRESULT ZImoCloseDevice() override { return m_inner.ZImoCloseDevice(); }
  HRESULT ZImoGetDeviceID(const char* psz, WORD* pwVID, WORD* pwPID) override {
    return m_inner.ZImoGetDeviceID(psz, pwVID, pwPID);
  }
  HRESULT ZImoSendCommand(const BYTE* pbyCommand, DWORD nCommandLen, BYTE* pbyReply, DWORD* pnReplyLen,
                          DWORD dwTimeout) override {
    if (m_bProbe) {
      // The probe needs a thread of its own, because a mutex can be taken again by the thread that
      // already owns it. Wait(0) returns at once, and a mutex taken this way is released straight
      // away.
      bool bFree = false;
      std::thread other([&] {
        if (m_probe->Wait(0) == ZI_ERR_OK) {
          bFree = true;
          m_probe->Release();
        }
      });
      // bFree may be read only after the join, which also makes sure the probe no longer holds the
      // mutex when the command goes out.
      other.join();
      if (bFree) ++m_nUnguarded;
    }
    // The command is forwarded even when unguarded; the count makes the test fail in TearDown.
    return m_inner.ZImoSendCommand(pbyCommand, nCommandLen, pbyReply, pnReplyLen, dwTimeout);
  }
  unsigned Commands() const { return m_inner.Commands(); }
  unsigned Unguarded() const { return m_nUnguarded; }
  bool m_bProbe = true;

 private:
  CSimCardTransport m_inner;
  std::unique_ptr<CDeviceMutex> m_probe;
  unsigned m_nUnguarded = 0;
};

struct HandleDeleter {
  void operator()(CSymKeyHandle* p) const { delete p; }
};
using HandlePtr = std::unique_ptr<CSymKeyHandle, HandleDeleter>;

Bytes Data(size_t n, BYTE bySeed = 1) {
  // 13 is odd, so the byte sequence repeats only after 256 bytes. Blocks swapped within that span
  // therefore change the result.
  Bytes d(n);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<BYTE>(i * 13 + bySeed);
  return d;
}

// The host's software SM4 with the same key, IV and mode, padded.
Bytes HostCipher(BYTE byCryptType, BYTE byMode, const Bytes& in) {
  CSymKeyHandle* p = nullptr;
  // The direction is fixed here, and the member Encrypt below then runs either way. When
  // decrypting, the padding is removed, so 48 bytes of ciphertext can come back as 38.
  EXPECT_EQ(CSymKeyHandle::Initialize(ZI_ALG_SM4, byCryptType, byMode, kKey.data(), kIv.data(), &p), ZI_ERR_OK);
  HandlePtr h(p);
  Bytes out(in.size() + 32);
  unsigned n = static_cast<unsigned>(out.size());
  EXPECT_EQ(h->Encrypt(in.data(), static_cast<unsigned>(in.size()), out.data(), &n), ZI_ERR_OK);
  out.resize(n);
  return out;
}

// Builds by hand the device record that a cipher handle needs: transport, algorithm family, root
// key and authentication key, then the device name and the mutex. The transport's count of
// unguarded commands is checked after each test.
class GMSymKey : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(m_context.Initialize(), ZI_ERR_OK);
    CDeviceInfo* pRecord = m_context.GetDeviceHandle();
    // The transport is a member of the fixture and not a heap object, so the record only borrows
    // it.
    pRecord->SetHandle(&m_transport);
    pRecord->SetAlgFamily(ZI_ALG_SM4);
    pRecord->SetRootPublicKey(&ZiRootKeySM2());
    const auto authKey = zimo::test::ExtAuthKeyFor(ZI_ALG_SM4, kChipSn);
    pRecord->SetAuthKey(authKey.data());
    ASSERT_EQ(m_context.SetDeviceName(kDeviceName, sizeof(kDeviceName) - 1), ZI_ERR_OK);
    // Comes after SetDeviceName, since the mutex takes its name from the device.
    ASSERT_EQ(m_context.CreateDevMutex(), ZI_ERR_OK);
  }
  void TearDown() override {
    // Takes the borrowed transport back before the context is destroyed, because a record that
    // still holds a transport deletes it when the context is finalised.
    m_context.GetDeviceHandle()->SetHandle(nullptr);
    EXPECT_EQ(m_transport.Unguarded(), 0u) << "token commands sent without the device mutex";
  }

  // Opens a token-side handle with the shared key. If that fails, the result is an empty pointer,
  // which callers that go on to use it should assert on.
  HandlePtr Open(BYTE byCryptType, BYTE byMode, const BYTE* pbyIV = kIv.data()) {
    CSymKeyHandle* p = nullptr;
    EXPECT_EQ(CGMSymKeyHandle::Initialize(&m_context, ZI_ALG_TOKEN_CIPHER, byCryptType, byMode, kKey.data(), pbyIV, &p),
              ZI_ERR_OK);
    return HandlePtr(p);
  }

  // Feeds the input in pieces of the given sizes (repeated), then Final.
  HRESULT Stream(CSymKeyHandle* h, const Bytes& in, const std::vector<size_t>& pieces, Bytes* pOut) {
    pOut->clear();
    size_t off = 0;
    // The piece sizes are used in turn and the last piece is cut to what is left: 31 bytes with
    // {5, 3} go in as 5, 3, 5, 3, 5, 3, 5, 2. The list must not be empty and needs a size above
    // zero, or the loop would divide by zero or never end. Empty input skips the loop, and Final
    // does all the work.
    for (size_t i = 0; off < in.size(); ++i) {
      const size_t n = std::min(pieces[i % pieces.size()], in.size() - off);
      // Room for the piece and one more block, since bytes held back earlier may come out together
      // with it.
      Bytes out(n + 16);
      unsigned nOut = static_cast<unsigned>(out.size());
      const HRESULT hr = h->Update(in.data() + off, static_cast<unsigned>(n), out.data(), &nOut);
      if (hr != ZI_ERR_OK) return hr;
      pOut->insert(pOut->end(), out.begin(), out.begin() + nOut);
      off += n;
    }
    Bytes last(16);
    // The length goes in as 0 and the call still has to succeed, so for this handle it is no
    // statement of capacity. The buffer itself must hold a whole block.
    unsigned nLast = 0;
    const HRESULT hr = h->Final(last.data(), &nLast);
    if (hr != ZI_ERR_OK) return hr;
    pOut->insert(pOut->end(), last.begin(), last.begin() + nLast);
    return ZI_ERR_OK;
  }

  // The order matters: the transport keeps a reference to the card, so the card is built first.
  // Destruction runs backwards, and the context goes before the transport it was given.
  CSimCard m_card{Identity()};
  CGuardedTransport m_transport{m_card};
  CDeviceContext m_context;
};

struct StreamCase {
  size_t nLen;
  std::vector<size_t> pieces;
};

// The lengths cluster around the 16-byte block and the 128-byte chunk of one command. The piece
// sizes make updates end inside a block, on its edge and one byte beyond.
const StreamCase kStreams[] = {
    {0, {1}},       {1, {1}},        {15, {15}},        {16, {16}},     {17, {17}},      {17, {1}},
    {31, {5, 3}},   {32, {32}},      {33, {16, 1}},     {127, {127}},   {128, {128}},    {129, {128, 1}},
    {200, {200}},   {200, {7}},      {200, {5, 3, 30}}, {256, {100}},   {300, {300}},    {300, {1, 150}},
    {1000, {1000}}, {1000, {17, 256}},
};

TEST_F(GMSymKey, TokenMatchesHostForEveryLengthSplitAndMode) {
  for (const BYTE byMode : {ZI_MODE_ECB, ZI_MODE_CBC}) {
    for (const StreamCase& c : kStreams) {
      SCOPED_TRACE("mode " + std::to_string(byMode) + " length " + std::to_string(c.nLen) + " first piece " +
                   std::to_string(c.pieces[0]));
      const Bytes plain = Data(c.nLen);
      const Bytes expected = HostCipher(ZI_CRYPT_ENCRYPT, byMode, plain);
      HandlePtr enc = Open(ZI_CRYPT_ENCRYPT, byMode);
      ASSERT_TRUE(enc);
      Bytes cipher;
      ASSERT_EQ(Stream(enc.get(), plain, c.pieces, &cipher), ZI_ERR_OK);
      EXPECT_EQ(cipher, expected);

      // enc still exists but has finished its stream. The token runs one session at a time, so the
      // two could not be interleaved.
      HandlePtr dec = Open(ZI_CRYPT_DECRYPT, byMode);
      ASSERT_TRUE(dec);
      Bytes back;
      // Decrypts the host's ciphertext, not the token's, so that matching mistakes in both token
      // directions cannot cancel out. The pieces now split the padded length: a 16-byte message
      // with {16} takes two updates.
      ASSERT_EQ(Stream(dec.get(), expected, c.pieces, &back), ZI_ERR_OK);
      EXPECT_EQ(back, plain);
    }
  }
}

TEST_F(GMSymKey, NullIvMeansZeros) {
  // The token runs one cipher session at a time: one handle after the other.
  const Bytes plain = Data(40);
  Bytes a, b;
  // The temporary vector dies at the end of this statement, before Stream runs, so the IV has to
  // be taken over within Open.
  HandlePtr withZeros = Open(ZI_CRYPT_ENCRYPT, ZI_MODE_CBC, Bytes(16, 0).data());
  ASSERT_EQ(Stream(withZeros.get(), plain, {40}, &a), ZI_ERR_OK);
  HandlePtr withNull = Open(ZI_CRYPT_ENCRYPT, ZI_MODE_CBC, nullptr);
  ASSERT_EQ(Stream(withNull.get(), plain, {40}, &b), ZI_ERR_OK);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, HostCipher(ZI_CRYPT_ENCRYPT, ZI_MODE_CBC, plain)) << "the IV must make a difference";
}

TEST_F(GMSymKey, EncryptionHoldsBackPartialBlocks) {
  const Bytes plain = Data(38);
  HandlePtr h = Open(ZI_CRYPT_ENCRYPT, ZI_MODE_CBC);
  auto* gm = static_cast<CGMSymKeyHandle*>(h.get());
  struct Step {
    unsigned nIn;
    unsigned nOut;
    unsigned nHeld;
  };
  // Traced: 5 bytes are held, 3 more make 8 held, and 30 more make 38, of which 32 go out and 6
  // stay.
  const Step steps[] = {{5, 0, 5}, {3, 0, 8}, {30, 32, 6}};
  Bytes cipher;
  unsigned off = 0;
  for (const Step& s : steps) {
    // The query passes the same piece as the real call after it, so it must neither take in the
    // bytes nor change what is held.
    unsigned nQuery = 0;
    ASSERT_EQ(h->Update(plain.data() + off, s.nIn, nullptr, &nQuery), ZI_ERR_OK);
    EXPECT_EQ(nQuery, s.nOut);
    Bytes out(64);
    unsigned nOut = 64;
    ASSERT_EQ(h->Update(plain.data() + off, s.nIn, out.data(), &nOut), ZI_ERR_OK);
    EXPECT_EQ(nOut, s.nOut);
    EXPECT_EQ(gm->HeldBackLength(), s.nHeld);
    cipher.insert(cipher.end(), out.begin(), out.begin() + nOut);
    off += s.nIn;
  }
  unsigned nQuery = 0;
  // Asking for the length must not end the session, because the real Final follows on the same
  // handle.
  ASSERT_EQ(h->Final(nullptr, &nQuery), ZI_ERR_OK);
  EXPECT_EQ(nQuery, 16u);
  Bytes last(16);
  unsigned nLast = 0;
  ASSERT_EQ(h->Final(last.data(), &nLast), ZI_ERR_OK);
  EXPECT_EQ(nLast, 16u);
  cipher.insert(cipher.end(), last.begin(), last.end());
  EXPECT_EQ(cipher, HostCipher(ZI_CRYPT_ENCRYPT, ZI_MODE_CBC, plain));
  // The last block carries ten padding bytes of value 10.
  const Bytes plainBack = HostCipher(ZI_CRYPT_DECRYPT, ZI_MODE_CBC, cipher);
  EXPECT_EQ(plainBack, plain);
}

TEST_F(GMSymKey, DecryptionKeepsTheLastBlockForFinal) {
  const Bytes plain = Data(20);
  const Bytes cipher = HostCipher(ZI_CRYPT_ENCRYPT, ZI_MODE_CBC, plain);
  ASSERT_EQ(cipher.size(), 32u);
  HandlePtr h = Open(ZI_CRYPT_DECRYPT, ZI_MODE_CBC);
  Bytes out(32);
  unsigned nOut = 32;
  // Both blocks are complete, yet only the first is released: until Final is called the handle
  // cannot know whether the second holds the padding. Final then strips 12 of its 16 bytes and
  // returns 4.
  ASSERT_EQ(h->Update(cipher.data(), 32, out.data(), &nOut), ZI_ERR_OK);
  EXPECT_EQ(nOut, 16u);
  EXPECT_EQ(static_cast<CGMSymKeyHandle*>(h.get())->HeldBackLength(), 16u);
  Bytes last(16);
  unsigned nLast = 0;
  ASSERT_EQ(h->Final(last.data(), &nLast), ZI_ERR_OK);
  EXPECT_EQ(nLast, 4u);
  out.resize(16);
  out.insert(out.end(), last.begin(), last.begin() + nLast);
  EXPECT_EQ(out, plain);
}

TEST_F(GMSymKey, LongUpdatesGoInChunksOf128) {
  struct Case {
    BYTE byType;
    unsigned nLen;
    unsigned nCommands;
  };
  // Only released blocks travel. Encrypting 257 bytes sends 256 in two commands and holds 1; 200
  // sends 192 as 128 + 64. Decryption also keeps the last block back, so 144 sends 128 in one
  // command, and 272 sends 256 in two.
  const Case cases[] = {{ZI_CRYPT_ENCRYPT, 128, 1}, {ZI_CRYPT_ENCRYPT, 200, 2}, {ZI_CRYPT_ENCRYPT, 256, 2},
                        {ZI_CRYPT_ENCRYPT, 257, 2}, {ZI_CRYPT_ENCRYPT, 384, 3}, {ZI_CRYPT_DECRYPT, 144, 1},
                        {ZI_CRYPT_DECRYPT, 256, 2}, {ZI_CRYPT_DECRYPT, 272, 2}};
  for (const Case& c : cases) {
    HandlePtr h = Open(c.byType, ZI_MODE_ECB);
    // For the decrypt rows this is not real ciphertext, which does no harm: Final is never called,
    // so no padding is checked.
    const Bytes in = Data(c.nLen);
    Bytes out(c.nLen);
    unsigned nOut = c.nLen;
    // Read after Open, so that commands sent while opening the handle do not count.
    const unsigned nBefore = m_transport.Commands();
    ASSERT_EQ(h->Update(in.data(), c.nLen, out.data(), &nOut), ZI_ERR_OK);
    EXPECT_EQ(m_transport.Commands() - nBefore, c.nCommands) << c.nLen;
  }
}

struct BadBlock {
  const char* name;
  Bytes plainBlock;  // decrypts to this, taken as the padded last block
  HRESULT hr;
};

TEST_F(GMSymKey, BadPaddingIsReportedAndNothingIsWritten) {
  // The last byte of a padded block gives the count, from 1 to 16. Here 0 and 0x11, which is 17,
  // fall outside that range, while the third block has a valid count of 3 whose bytes disagree.
  Bytes zeroLast(16, 0x41);
  zeroLast[15] = 0x00;
  Bytes tooBig(16, 0x11);
  Bytes mixed(16, 0x42);
  mixed[13] = 0x02;  // claims three bytes of 03, one of them is 02
  mixed[14] = 0x03;
  mixed[15] = 0x03;
  const BadBlock cases[] = {{"last byte 0", zeroLast, ZI_ERR_TOKEN_PADDING},
                            {"last byte 0x11", tooBig, ZI_ERR_TOKEN_PADDING},
                            {"uneven padding", mixed, ZI_ERR_TOKEN_PADDING}};
  for (const BadBlock& c : cases) {
    SCOPED_TRACE(c.name);
    // In ECB the first block of the host's padded output is this block alone.
    Bytes cipher = HostCipher(ZI_CRYPT_ENCRYPT, ZI_MODE_ECB, c.plainBlock);
    // Cuts off the valid padding block the host added, so that the bad block becomes the last one.
    cipher.resize(16);
    HandlePtr h = Open(ZI_CRYPT_DECRYPT, ZI_MODE_ECB);
    Bytes out(16, 0xEE);
    unsigned nOut = 16;
    ASSERT_EQ(h->Update(cipher.data(), 16, out.data(), &nOut), ZI_ERR_OK);
    EXPECT_EQ(nOut, 0u);
    // Starts at 99 so that the 0 below proves Final reset the length on failure.
    unsigned nLast = 99;
    EXPECT_EQ(h->Final(out.data(), &nLast), c.hr);
    EXPECT_EQ(nLast, 0u);
    EXPECT_EQ(out, Bytes(16, 0xEE)) << "plain text of a bad block must not reach the caller";
  }
}

TEST_F(GMSymKey, LengthRulesOfFinal) {
  // Decrypting with a partial block held back.
  HandlePtr dec = Open(ZI_CRYPT_DECRYPT, ZI_MODE_CBC);
  // Seven bytes are less than a block, so Update can only hold them, and Final has nothing it
  // could decrypt.
  const Bytes seven = Data(7);
  Bytes out(32);
  unsigned nOut = 32;
  ASSERT_EQ(dec->Update(seven.data(), 7, out.data(), &nOut), ZI_ERR_OK);
  EXPECT_EQ(nOut, 0u);
  EXPECT_EQ(dec->Final(out.data(), &nOut), ZI_ERR_INVALID_LENGTH);

  // Decrypting nothing: no padding block to check, and no wrap-around of
  // the output length of an empty update.
  HandlePtr empty = Open(ZI_CRYPT_DECRYPT, ZI_MODE_CBC);
  unsigned nQuery = 77;
  ASSERT_EQ(empty->Update(nullptr, 0, nullptr, &nQuery), ZI_ERR_OK);
  EXPECT_EQ(nQuery, 0u);
  nOut = 0;
  ASSERT_EQ(empty->Update(nullptr, 0, out.data(), &nOut), ZI_ERR_OK);
  EXPECT_EQ(nOut, 0u);
  // An empty stream is an error here because at least the padding block is missing. The static
  // Decrypt of the host class accepts empty ciphertext.
  EXPECT_EQ(empty->Final(out.data(), &nOut), ZI_ERR_INVALID_LENGTH);

  // Encrypting without padding: whole blocks only.
  HandlePtr raw = Open(ZI_CRYPT_ENCRYPT, ZI_MODE_ECB);
  // Initialize has no padding argument, so a second Init switches padding off and keeps the key.
  ASSERT_EQ(raw->Init(ZI_ALG_TOKEN_CIPHER, ZI_CRYPT_ENCRYPT, ZI_MODE_ECB, kIv.data(), ZI_PAD_NO0), ZI_ERR_OK);
  const Bytes block = Data(32);
  nOut = 32;
  ASSERT_EQ(raw->Update(block.data(), 32, out.data(), &nOut), ZI_ERR_OK);
  EXPECT_EQ(nOut, 32u);
  unsigned nLast = 5;
  // The pointer is one past the end of the 32-byte buffer, so this also relies on Final writing
  // nothing when no bytes are held.
  ASSERT_EQ(raw->Final(out.data() + 32, &nLast), ZI_ERR_OK);
  EXPECT_EQ(nLast, 0u);
  const Bytes host = HostCipher(ZI_CRYPT_ENCRYPT, ZI_MODE_ECB, block);
  // The host always pads and returns 48 bytes for these 32; in ECB the first two blocks do not
  // depend on the third.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 32), Bytes(host.begin(), host.begin() + 32));

  ASSERT_EQ(raw->Init(ZI_ALG_TOKEN_CIPHER, ZI_CRYPT_ENCRYPT, ZI_MODE_ECB, nullptr, ZI_PAD_NO0), ZI_ERR_OK);
  nOut = 32;
  ASSERT_EQ(raw->Update(block.data(), 3, out.data(), &nOut), ZI_ERR_OK);
  // With padding off, the 3 held bytes cannot be filled up to a block, so Final refuses them.
  EXPECT_EQ(raw->Final(out.data(), &nLast), ZI_ERR_INVALID_LENGTH);
}

TEST_F(GMSymKey, ShortOutputBufferIsRefused) {
  HandlePtr h = Open(ZI_CRYPT_ENCRYPT, ZI_MODE_CBC);
  const Bytes in = Data(40);
  Bytes out(64);
  // 40 bytes release two blocks, so 31 is one byte short of the 32 needed.
  unsigned nOut = 31;
  const unsigned nBefore = m_transport.Commands();
  EXPECT_EQ(h->Update(in.data(), 40, out.data(), &nOut), ZI_ERR_BUFFER_TOO_SMALL);
  // The size is checked before the first command, so the token's session has not moved on.
  EXPECT_EQ(m_transport.Commands(), nBefore);
  EXPECT_EQ(h->Update(in.data(), 40, out.data(), nullptr), ZI_ERR_INVALID_PARAMETER);
  // Null input is refused because the length is not zero; an empty update may pass null.
  EXPECT_EQ(h->Update(nullptr, 40, out.data(), &nOut), ZI_ERR_INVALID_PARAMETER);
}

TEST_F(GMSymKey, WholeBufferSlotMatchesHost) {
  for (unsigned nLen : {0u, 20u, 32u, 129u}) {
    const Bytes plain = Data(nLen);
    HandlePtr h = Open(ZI_CRYPT_ENCRYPT, ZI_MODE_CBC);
    unsigned nQuery = 0;
    ASSERT_EQ(h->Encrypt(plain.data(), nLen, nullptr, &nQuery), ZI_ERR_OK);
    // Examples: 0 gives 16, 20 gives 32, 32 gives 48 and 129 gives 144.
    EXPECT_EQ(nQuery, (nLen / 16 + 1) * 16);
    Bytes out(nQuery);
    unsigned nShort = nQuery - 1;
    EXPECT_EQ(h->Encrypt(plain.data(), nLen, out.data(), &nShort), ZI_ERR_BUFFER_TOO_SMALL);
    unsigned nOut = nQuery;
    // Runs on the same handle as the query and the refused call, and its match with the host shows
    // that neither left a trace in the chaining.
    ASSERT_EQ(h->Encrypt(plain.data(), nLen, out.data(), &nOut), ZI_ERR_OK);
    out.resize(nOut);
    EXPECT_EQ(out, HostCipher(ZI_CRYPT_ENCRYPT, ZI_MODE_CBC, plain)) << nLen;
  }
  HandlePtr dec = Open(ZI_CRYPT_DECRYPT, ZI_MODE_CBC);
  unsigned nQuery = 0;
  // A length that is no multiple of 16 is refused when decrypting, even if only the size is asked
  // for.
  EXPECT_EQ(dec->Encrypt(Data(20).data(), 20, nullptr, &nQuery), ZI_ERR_INVALID_LENGTH);
}

TEST_F(GMSymKey, CreationFailuresLeaveNoHandle) {
  struct Case {
    const char* name;
    CDeviceContext* pContext;
    BYTE byType;
    const BYTE* pbyKey;
    HRESULT hr;
  };
  const Case cases[] = {
      {"no context", nullptr, ZI_CRYPT_ENCRYPT, kKey.data(), ZI_ERR_INVALID_PARAMETER},
      {"no key", &m_context, ZI_CRYPT_ENCRYPT, nullptr, ZI_ERR_INVALID_PARAMETER},
      {"bad direction", &m_context, 3, kKey.data(), ZI_ERR_INVALID_KEY_TYPE},
      {"direction 0", &m_context, 0, kKey.data(), ZI_ERR_INVALID_KEY_TYPE},
  };
  for (const Case& c : cases) {
    // Starts null in each pass, so a handle left behind by a failed creation would show.
    CSymKeyHandle* p = nullptr;
    EXPECT_EQ(CGMSymKeyHandle::Initialize(c.pContext, ZI_ALG_TOKEN_CIPHER, c.byType, ZI_MODE_CBC, c.pbyKey, kIv.data(),
                                          &p),
              c.hr)
        << c.name;
    EXPECT_EQ(p, nullptr) << c.name;
  }
  EXPECT_EQ(CGMSymKeyHandle::Initialize(&m_context, 16, 1, 2, kKey.data(), nullptr, nullptr),
            ZI_ERR_INVALID_PARAMETER);
}

TEST_F(GMSymKey, InitChecksAlgorithmAndContext) {
  HandlePtr h = Open(ZI_CRYPT_ENCRYPT, ZI_MODE_CBC);
  // The loop variable is an int so that a failure prints the id as a number and not as a
  // character.
  for (int id : {0, 2, 15, 17, 18, 20, 255}) {
    EXPECT_EQ(h->Init(static_cast<BYTE>(id), ZI_CRYPT_ENCRYPT, ZI_MODE_CBC, nullptr, ZI_PAD_PKCS),
              ZI_ERR_INVALID_ALGORITHM)
        << id;
  }
  // A handle without a device context. SetKey and Init report the missing handle, while Update and
  // Final report a parameter error, and Update also sets the output length to 0.
  CGMSymKeyHandle orphan(nullptr);
  EXPECT_EQ(orphan.SetKey(0x1002, kKey.data(), 16), ZI_ERR_INVALID_HANDLE);
  EXPECT_EQ(orphan.Init(ZI_ALG_SM4, ZI_CRYPT_ENCRYPT, ZI_MODE_CBC, nullptr, ZI_PAD_PKCS), ZI_ERR_INVALID_HANDLE);
  Bytes out(16);
  unsigned nOut = 16;
  EXPECT_EQ(orphan.Update(kKey.data(), 16, out.data(), &nOut), ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(nOut, 0u);
  EXPECT_EQ(orphan.Final(out.data(), &nOut), ZI_ERR_INVALID_PARAMETER);
}

TEST_F(GMSymKey, TokenFailuresAreFoldedAndReported) {
  HandlePtr h = Open(ZI_CRYPT_ENCRYPT, ZI_MODE_CBC);
  SSimFault fault;
  fault.wIns = 0xA8;
  fault.wSw = 0x6F00;
  // Injected after Open, so that opening the handle succeeds and the failure falls into Update.
  m_card.InjectFault(fault);
  const Bytes in = Data(200);
  Bytes out(208);
  unsigned nOut = 208;
  // The card's status word 0x6F00 comes back in the low half of the result, with the top bit set
  // to mark a failure.
  EXPECT_EQ(h->Update(in.data(), 200, out.data(), &nOut), static_cast<HRESULT>(0x80006F00u));
  EXPECT_EQ(nOut, 0u);

  // A key reference the token never got: the session does not start.
  auto* gm = static_cast<CGMSymKeyHandle*>(h.get());
  // Failure codes are negative, so the test accepts any of them and does not fix which one.
  EXPECT_LT(gm->Init(ZI_ALG_SM4, ZI_CRYPT_ENCRYPT, 0x7E, nullptr, ZI_PAD_PKCS), 0);
}

TEST_F(GMSymKey, CommandsFailWithoutTheDeviceMutex) {
  // Set up like the fixture's context but without a device name or mutex, so the missing mutex is
  // what makes creation fail.
  CDeviceContext bare;
  ASSERT_EQ(bare.Initialize(), ZI_ERR_OK);
  CDeviceInfo* pRecord = bare.GetDeviceHandle();
  pRecord->SetHandle(&m_transport);
  pRecord->SetAlgFamily(ZI_ALG_SM4);
  pRecord->SetRootPublicKey(&ZiRootKeySM2());
  const auto authKey = zimo::test::ExtAuthKeyFor(ZI_ALG_SM4, kChipSn);
  pRecord->SetAuthKey(authKey.data());
  const unsigned nBefore = m_transport.Commands();
  CSymKeyHandle* p = nullptr;
  EXPECT_EQ(CGMSymKeyHandle::Initialize(&bare, ZI_ALG_TOKEN_CIPHER, ZI_CRYPT_ENCRYPT, ZI_MODE_CBC, kKey.data(),
                                        nullptr, &p),
            ZI_ERR_INVALID_HANDLE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(m_transport.Commands(), nBefore) << "a command went out without the mutex";
  // The transport belongs to the fixture, so it is taken back before this context goes out of
  // scope.
  pRecord->SetHandle(nullptr);
}

}  // namespace
