// Session-key set-up against the simulated token in process: the unforced
// probe, a forced set-up on both families, a forged token and a failure
// that must leave the previous channel as it was.
#include <zimo/CDeviceContext.h>
#include <zimo/ZiRootKeys.h>
#include <zimo/sim/SimCard.h>
#include <zimo/test/SimCardTransport.h>

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

namespace {

using zimo::sim::CSimCard;
using zimo::sim::SSimFault;
using zimo::sim::SSimTokenIdentity;
using zimo::test::CSimCardTransport;

const std::vector<BYTE> kChipSn = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                   0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};

SSimTokenIdentity Identity(BYTE byFamily) {
  SSimTokenIdentity identity;
  identity.byAlgFamily = byFamily;
  identity.strSerial = "SN0123456789ABCD";
  identity.strLabel = "Session tests";
  identity.rgbChipSn = kChipSn;
  return identity;
}

// A copy of the host's side of the channel. The defaulted comparison covers mode, key and rolling
// value together, so one EXPECT_EQ shows that none of them moved.
struct ChannelState {
  BYTE byMode;
  std::vector<BYTE> key;
  std::vector<BYTE> rolling;
  friend bool operator==(const ChannelState&, const ChannelState&) = default;
};

// A context whose record is set up the way the operator's initialisation
// leaves it: family, root key, external-authentication key.
class SessionKey : public ::testing::TestWithParam<BYTE> {
 protected:
  void SetUp() override {
    ASSERT_EQ(m_context.Initialize(), ZI_ERR_OK);
    zimo::test::PrepareSessionRecord(m_context.GetDeviceHandle(), &m_transport, Family(), kChipSn);
  }
  void TearDown() override { m_context.GetDeviceHandle()->SetHandle(nullptr); }

  BYTE Family() const { return GetParam(); }
  CDeviceInfo* Record() { return m_context.GetDeviceHandle(); }
  // Copies the bytes out, 16 of key and 2 of rolling value, so that a snapshot stays as it was
  // when a later set-up changes the record.
  ChannelState State() {
    return {Record()->GetSecurityMode(), {Record()->GetTransKey(), Record()->GetTransKey() + 16},
            {Record()->GetRollingValue(), Record()->GetRollingValue() + 2}};
  }
  // A secure command that any token with a session answers.
  HRESULT SecureProbe() { return m_context.GetAPDUPin()->CheckSessionKey(); }

  // The order matters: the transport refers to the card, and the context, declared last, is
  // destroyed first while both still exist.
  CSimCard m_card{Identity(GetParam())};
  CSimCardTransport m_transport{m_card};
  CDeviceContext m_context;
};

TEST_P(SessionKey, ForcedSetUpInstallsAFreshKey) {
  ASSERT_EQ(m_context.SetSessionKey(TRUE), ZI_ERR_OK);
  EXPECT_EQ(m_transport.Commands(), 2u);  // export the key, send the wrapped key
  const ChannelState first = State();
  EXPECT_EQ(first.byMode, APDU_SEC_ENC);
  // A new channel starts its rolling value at the first two bytes of the key.
  EXPECT_EQ(first.rolling, std::vector<BYTE>(first.key.begin(), first.key.begin() + 2));
  EXPECT_EQ(SecureProbe(), ZI_ERR_OK);

  ASSERT_EQ(m_context.SetSessionKey(TRUE), ZI_ERR_OK);
  EXPECT_NE(State().key, first.key);
  EXPECT_EQ(SecureProbe(), ZI_ERR_OK);
}

TEST_P(SessionKey, UnforcedSetUpKeepsAConfirmedKey) {
  ASSERT_EQ(m_context.SetSessionKey(TRUE), ZI_ERR_OK);
  const unsigned nBefore = m_transport.Commands();
  const std::vector<BYTE> key = State().key;
  ASSERT_EQ(m_context.SetSessionKey(FALSE), ZI_ERR_OK);
  // The one command is the probe. Three would mean that the key was exported and installed again
  // although the token still accepted it.
  EXPECT_EQ(m_transport.Commands() - nBefore, 1u);
  EXPECT_EQ(State().key, key);
}

TEST_P(SessionKey, UnforcedSetUpRenewsALostSession) {
  // No key yet: the probe is refused locally and costs nothing on the wire.
  ASSERT_EQ(m_context.SetSessionKey(FALSE), ZI_ERR_OK);
  EXPECT_EQ(m_transport.Commands(), 2u);
  // The token forgot the session (power cycle): probe, export, install.
  const std::vector<BYTE> key = State().key;
  // Only the token loses its session. The record keeps its key and mode, so this time the probe
  // does go out.
  m_card.InvalidateSession();
  const unsigned nBefore = m_transport.Commands();
  ASSERT_EQ(m_context.SetSessionKey(FALSE), ZI_ERR_OK);
  EXPECT_EQ(m_transport.Commands() - nBefore, 3u);
  EXPECT_NE(State().key, key);
  EXPECT_EQ(SecureProbe(), ZI_ERR_OK);
}

TEST_P(SessionKey, AForgedTokenNeverGetsAKey) {
  m_card.SetAuthKeyTrust(false);
  const HRESULT hr = m_context.SetSessionKey(TRUE);
  EXPECT_LT(hr, 0);
  // The one command is the export; the wrapped key would have been the second.
  EXPECT_EQ(m_transport.Commands(), 1u) << "sent a key to a token that failed the root check";
  EXPECT_EQ(Record()->GetSecurityMode(), APDU_SEC_PLAIN);
  const unsigned nBefore = m_transport.Commands();
  // With the mode still plain, the probe is refused on the host, so the command count below stays
  // put.
  EXPECT_EQ(SecureProbe(), ZI_ERR_SECURITY_MODE);
  EXPECT_EQ(m_transport.Commands(), nBefore);
}

TEST_P(SessionKey, AFailedSetUpLeavesThePreviousChannel) {
  ASSERT_EQ(m_context.SetSessionKey(TRUE), ZI_ERR_OK);
  // After this the rolling value is no longer the one a new key starts with, so a failed set-up
  // that reset it would show in the comparison.
  ASSERT_EQ(SecureProbe(), ZI_ERR_OK);  // moves the rolling value on
  const ChannelState before = State();
  struct Case {
    const char* pszName;
    SSimFault fault;
  };
  // INS 0x07 is the export and 0x0A the install. The first case fails before a new key is sent,
  // the second once it has been, so the record may take the new key only after the token has
  // accepted it.
  const Case cases[] = {
      {"export refused", {0x07, 1, zimo::sim::ESimFault::Status, 0x6A86, 0}},
      {"key refused", {0x0A, 1, zimo::sim::ESimFault::Status, 0x6A86, 0}},
  };
  for (const Case& c : cases) {
    m_card.InjectFault(c.fault);
    EXPECT_LT(m_context.SetSessionKey(TRUE), 0) << c.pszName;
    EXPECT_EQ(State(), before) << c.pszName;
  }
  m_card.ClearFaults();
  // Matching state on the host is not enough: the answer shows that the token kept the old key
  // too.
  EXPECT_EQ(SecureProbe(), ZI_ERR_OK) << "the old channel should still work";
}

// The name function gives "Rsa" to whatever is not ZI_ALG_SM4, so a third family needs a name of
// its own: gtest refuses duplicate names.
INSTANTIATE_TEST_SUITE_P(Families, SessionKey, ::testing::Values(BYTE{ZI_ALG_SM4}, BYTE{3}),
                         [](const auto& info) { return info.param == ZI_ALG_SM4 ? "Sm" : "Rsa"; });

TEST(SessionKeyWire, SmFamilyWrapsTheKeyIn129Bytes) {
  CSimCard card(Identity(ZI_ALG_SM4));
  CSimCardTransport transport(card);
  CDeviceContext context;
  ASSERT_EQ(context.Initialize(), ZI_ERR_OK);
  CDeviceInfo* pRecord = context.GetDeviceHandle();
  pRecord->SetHandle(&transport);
  pRecord->SetAlgFamily(ZI_ALG_SM4);
  pRecord->SetRootPublicKey(&ZiRootKeySM2());
  const auto authKey = zimo::test::ExtAuthKeyFor(ZI_ALG_SM4, kChipSn);
  pRecord->SetAuthKey(authKey.data());
  ASSERT_EQ(context.SetSessionKey(TRUE), ZI_ERR_OK);
  const auto log = card.GetCommandLog(0, 16, 1 << 16);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].byIns, 0x07);
  EXPECT_EQ(log[1].byIns, 0x0A);
  EXPECT_EQ(log[1].rgbData.size(), 129u);
  pRecord->SetHandle(nullptr);
}

}  // namespace
