// Container commands and the container record: enumeration into buffers
// sized for whole records, names against the record's 40-byte field, and the
// key-id rule.
#include "test_apdu_commands_fixture.h"

#include <cstddef>
#include <cstring>

namespace zimo::test::apdu {
namespace {

// A record as the token sends it in an enumeration.
Bytes Record(BYTE byNo, const std::string& name) {
  // The first ten bytes follow the field order of ZI_CONTAINER_HEADER: type, key flags, container
  // number, key-id base, then algorithm and certificate flag for the exchange and the signature
  // key, a reserved zero and the name length. Both keys are SM2 here, and just the exchange key
  // has its certificate flag set.
  Bytes r = {ZI_CTNR_TYPE_SM2, 0x05, byNo, 0x10, ZI_ALG_SM2, 1, ZI_ALG_SM2, 0, 0, static_cast<BYTE>(name.size())};
  const Bytes n = Text(name);
  r.insert(r.end(), n.begin(), n.end());
  // Zero padding brings the record to its full 50 bytes, so records can be laid end to end. A name
  // over 40 bytes would be cut here while its length byte kept the larger number, so names must
  // fit the field.
  r.resize(ZI_CONTAINER_RECORD_LEN, 0);
  return r;
}

Bytes Records(int nCount) {
  Bytes all;
  for (int i = 0; i < nCount; ++i) {
    // Numbers start at 1 and names at c0, so no two records are alike and a lost or swapped one
    // shows up. Records(2) holds container 1 named "c0" and container 2 named "c1", 100 bytes in
    // all. The number is a single byte, which limits nCount to 255.
    const Bytes r = Record(static_cast<BYTE>(i + 1), "c" + std::to_string(i));
    all.insert(all.end(), r.begin(), r.end());
  }
  return all;
}

// nBuffer goes to CallOut twice, unlike in the crypto cases, because EnumContainer reads the
// caller's capacity from the length argument. That is why the refused cases expect the same number
// back, such as 250 or 300.
HRESULT Enum(CCommandBed& b, Outcome& o, DWORD nBuffer) {
  return CallOut(
      o, nBuffer, [&](BYTE* p, DWORD* n) { return b.m_container.EnumContainer(p, n); }, nBuffer);
}

// The default of 8 equals the reply length that OpenContainer announces to the token. Passing 4
// makes the caller's buffer the limit, and passing 16 leaves the announced 8 as the limit, so a
// 9-byte reply fails even though it would fit in the buffer.
HRESULT Open(CCommandBed& b, Outcome& o, const std::string& name, DWORD nBuffer = 8) {
  return CallOut(
      o, nBuffer, [&](BYTE* p, DWORD* n) { return b.m_container.OpenContainer(name.c_str(), p, n); }, nBuffer);
}

const std::string kName5 = "abcde";
// This name fills the record's field exactly and is the longest one accepted. The 41-byte name
// below is the shortest one refused.
const std::string kName40(40, 'n');
const std::string kName41(41, 'n');
// Longer than the 110 name bytes the create buffer could take at all.
const std::string kName200(200, 'x');
// These are the first 8 of the 10 header bytes: container 3 with key-id base 0x10. The reserved
// byte and the name length are not part of the reply.
const Bytes kHeader8 = {ZI_CTNR_TYPE_RSA, 0x01, 0x03, 0x10, ZI_ALG_RSA2048, 1, 0, 0};

// A row holds the description, the call, the scripted answers, the expected APDUs, the result, and
// the output bytes with their length. The last columns may be left out. EnumContainer announces
// 256 whatever the caller's buffer is. Five records plus 6 bytes make 256, which is within that
// but over a buffer of 250; 257 bytes fail even with room for 300. Deleting by name sends P2 1 and
// a 0xFF byte before the name; deleting by index sends P2 0 and the index byte instead. Status
// 0x6A82 comes back as 0x80006A82.
std::vector<CommandCase> ContainerCases() {
  return {
      {"EnumContainer without containers",
       [](CCommandBed& b, Outcome& o) { return Enum(b, o, 256); },
       {Ok()},
       {Plain(0x46, 0x01, 0x01, 256, {0x00, 0x00})},
       ZI_ERR_OK,
       {{}, 0}},
      {"EnumContainer two records",
       [](CCommandBed& b, Outcome& o) { return Enum(b, o, 256); },
       {Ok(Records(2))},
       {Plain(0x46, 0x01, 0x01, 256, {0x00, 0x00})},
       ZI_ERR_OK,
       {Records(2), 100}},
      {"EnumContainer five records fill a buffer of five",
       [](CCommandBed& b, Outcome& o) { return Enum(b, o, 250); },
       {Ok(Records(5))},
       {Plain(0x46, 0x01, 0x01, 256, {0x00, 0x00})},
       ZI_ERR_OK,
       {Records(5), 250}},
      {"EnumContainer reply longer than the caller's buffer",
       [](CCommandBed& b, Outcome& o) { return Enum(b, o, 250); },
       {Ok(Cat({Records(5), Fill(6, 0x77)}))},
       {Plain(0x46, 0x01, 0x01, 256, {0x00, 0x00})},
       ZI_ERR_BUFFER_TOO_SMALL,
       {{}, 250}},
      {"EnumContainer reply over the capacity",
       [](CCommandBed& b, Outcome& o) { return Enum(b, o, 300); },
       {Ok(Fill(257, 1))},
       {Plain(0x46, 0x01, 0x01, 256, {0x00, 0x00})},
       ZI_ERR_BUFFER_TOO_SMALL,
       {{}, 300}},
      {"EnumContainer refused by the token",
       [](CCommandBed& b, Outcome& o) { return Enum(b, o, 256); },
       {Status(0x6A82)},
       {Plain(0x46, 0x01, 0x01, 256, {0x00, 0x00})},
       static_cast<HRESULT>(0x80006A82u),
       {{}, 256}},
      {"CreateContainer with a 5-byte name",
       [](CCommandBed& b, Outcome&) { return b.m_container.CreateContainer(kAuthCode.data(), kName5.c_str()); },
       {},
       {Secure(0x40, 0x00, 0x00, 0, Cat({Auth(), BE16(0), Text(kName5)}))}},
      {"CreateContainer with a 40-byte name",
       [](CCommandBed& b, Outcome&) { return b.m_container.CreateContainer(kAuthCode.data(), kName40.c_str()); },
       {},
       {Secure(0x40, 0x00, 0x00, 0, Cat({Auth(), BE16(0), Text(kName40)}))}},
      {"CreateContainer with a 41-byte name sends nothing",
       [](CCommandBed& b, Outcome&) { return b.m_container.CreateContainer(kAuthCode.data(), kName41.c_str()); },
       {},
       {},
       ZI_ERR_INVALID_LENGTH},
      {"CreateContainer with a name over the data buffer",
       [](CCommandBed& b, Outcome&) { return b.m_container.CreateContainer(kAuthCode.data(), kName200.c_str()); },
       {},
       {},
       ZI_ERR_INVALID_LENGTH},
      {"CreateContainer without verified PIN",
       [](CCommandBed& b, Outcome&) { return b.m_container.CreateContainer(kAuthCode.data(), kName5.c_str()); },
       {Status(0x6982)},
       {Secure(0x40, 0x00, 0x00, 0, Cat({Auth(), BE16(0), Text(kName5)}))},
       ZI_ERR_SECURITY_STATUS},
      {"DeleteContainerByName",
       [](CCommandBed& b, Outcome&) { return b.m_container.DeleteContainerByName(kAuthCode.data(), kName5.c_str()); },
       {},
       {Secure(0x48, 0x00, 0x01, 0, Cat({Auth(), BE16(0), {0xFF}, Text(kName5)}))}},
      {"DeleteContainerByName with a 40-byte name",
       [](CCommandBed& b, Outcome&) { return b.m_container.DeleteContainerByName(kAuthCode.data(), kName40.c_str()); },
       {},
       {Secure(0x48, 0x00, 0x01, 0, Cat({Auth(), BE16(0), {0xFF}, Text(kName40)}))}},
      {"DeleteContainerByName with a 41-byte name sends nothing",
       [](CCommandBed& b, Outcome&) { return b.m_container.DeleteContainerByName(kAuthCode.data(), kName41.c_str()); },
       {},
       {},
       ZI_ERR_INVALID_LENGTH},
      {"DeleteContainerByName with a name over the data buffer",
       [](CCommandBed& b, Outcome&) { return b.m_container.DeleteContainerByName(kAuthCode.data(), kName200.c_str()); },
       {},
       {},
       ZI_ERR_INVALID_LENGTH},
      {"DeleteContainerByIndex",
       [](CCommandBed& b, Outcome&) { return b.m_container.DeleteContainerByIndex(kAuthCode.data(), 0x0102, 0x03); },
       {},
       {Secure(0x48, 0x00, 0x00, 0, Cat({Auth(), BE16(0x0102), {0x03}}))}},
      {"OpenContainer returns the first 8 bytes",
       [](CCommandBed& b, Outcome& o) { return Open(b, o, kName5); },
       {Ok(kHeader8)},
       {Plain(0x4A, 0x00, 0x00, 8, Text(kName5))},
       ZI_ERR_OK,
       {kHeader8, 8}},
      {"OpenContainer with a 41-byte name sends nothing",
       [](CCommandBed& b, Outcome& o) { return Open(b, o, kName41); },
       {},
       {},
       ZI_ERR_INVALID_LENGTH,
       {{}, 0}},
      {"OpenContainer reply over the capacity",
       [](CCommandBed& b, Outcome& o) { return Open(b, o, kName5, 16); },
       {Ok(Seq(9))},
       {Plain(0x4A, 0x00, 0x00, 8, Text(kName5))},
       ZI_ERR_BUFFER_TOO_SMALL,
       {{}, 16}},
      {"OpenContainer into a buffer shorter than the reply",
       [](CCommandBed& b, Outcome& o) { return Open(b, o, kName5, 4); },
       {Ok(kHeader8)},
       {Plain(0x4A, 0x00, 0x00, 8, Text(kName5))},
       ZI_ERR_BUFFER_TOO_SMALL,
       {{}, 4}},
      {"OpenContainer of a missing container",
       [](CCommandBed& b, Outcome& o) { return Open(b, o, kName5); },
       {Status(0x6A82)},
       {Plain(0x4A, 0x00, 0x00, 8, Text(kName5))},
       static_cast<HRESULT>(0x80006A82u),
       {{}, 8}},
  };
}

class ContainerCommands : public ::testing::TestWithParam<CommandCase> {};

TEST_P(ContainerCommands, Table) { RunCase(GetParam()); }

// googletest needs the names that CaseName yields to be unique within the suite, which matters
// when adding a row.
INSTANTIATE_TEST_SUITE_P(Apdu, ContainerCommands, ::testing::ValuesIn(ContainerCases()), CaseName());

TEST(ContainerRecord, LayoutIsFiftyBytesWithoutGaps) {
  // Ten header bytes and the 40-byte name make 50. Records are copied directly between the wire
  // and this struct, so a padding byte or a moved field would shift what follows it.
  EXPECT_EQ(sizeof(ZI_CONTAINER), 50u);
  EXPECT_EQ(offsetof(ZI_CONTAINER, ContainerHeader), 0u);
  EXPECT_EQ(offsetof(ZI_CONTAINER_HEADER, AlgType), 0u);
  EXPECT_EQ(offsetof(ZI_CONTAINER_HEADER, KeyFlags), 1u);
  EXPECT_EQ(offsetof(ZI_CONTAINER_HEADER, ContainerNo), 2u);
  EXPECT_EQ(offsetof(ZI_CONTAINER_HEADER, KeyIdBase), 3u);
  EXPECT_EQ(offsetof(ZI_CONTAINER_HEADER, ExchKeyAlg), 4u);
  EXPECT_EQ(offsetof(ZI_CONTAINER_HEADER, ExchCertFlag), 5u);
  EXPECT_EQ(offsetof(ZI_CONTAINER_HEADER, SignKeyAlg), 6u);
  EXPECT_EQ(offsetof(ZI_CONTAINER_HEADER, SignCertFlag), 7u);
  EXPECT_EQ(offsetof(ZI_CONTAINER_HEADER, ReservedByte), 8u);
  EXPECT_EQ(offsetof(ZI_CONTAINER_HEADER, NameLen), 9u);
  EXPECT_EQ(offsetof(ZI_CONTAINER, Name), 10u);
}

TEST(ContainerRecord, EnumeratedRecordsReadBackByteForByte) {
  const Bytes wire = Record(7, "my-container");
  ZI_CONTAINER record{};
  // The copy takes sizeof(record) bytes from the wire image, so that image must be at least as
  // long as the struct.
  std::memcpy(&record, wire.data(), sizeof(record));
  EXPECT_EQ(record.ContainerHeader.AlgType, ZI_CTNR_TYPE_SM2);
  // The flag byte 0x05 in the built record must equal the two key flags combined.
  EXPECT_EQ(record.ContainerHeader.KeyFlags, ZI_CTNR_FLAG_EXCHANGE_KEY | ZI_CTNR_FLAG_SIGNATURE_KEY);
  EXPECT_EQ(record.ContainerHeader.ContainerNo, 7);
  EXPECT_EQ(record.ContainerHeader.ExchCertFlag, 1);
  EXPECT_EQ(record.ContainerHeader.NameLen, 12);
  // The name is cut by NameLen instead of by a NUL, because a 40-byte name leaves no room for one.
  EXPECT_EQ(std::string(record.Name, record.ContainerHeader.NameLen), "my-container");
}

struct KeyIdCase {
  BYTE byContainerNo;
  BYTE byKeyIdBase;
  BYTE byKeySpec;
  // The container number forms the high byte; the base ORed with the key spec forms the low byte.
  WORD wExpected;
};

class ContainerKeyIds : public ::testing::TestWithParam<KeyIdCase> {};

TEST_P(ContainerKeyIds, ContainerNumberHighBaseOrSpecLow) {
  ZI_CONTAINER_HEADER header{};
  header.ContainerNo = GetParam().byContainerNo;
  header.KeyIdBase = GetParam().byKeyIdBase;
  // For container 3, base 0x10 and the signature key, 0x10 | 2 gives 0x12 and the id is 0x0312.
  // With base 0x03 and the exchange key, 0x03 | 1 stays 0x03, where an addition would give 0x04.
  EXPECT_EQ(ZiContainerKeyID(header, GetParam().byKeySpec), GetParam().wExpected);
}

INSTANTIATE_TEST_SUITE_P(Table, ContainerKeyIds,
                         ::testing::Values(KeyIdCase{3, 0x10, ZI_KEY_SIGNATURE, 0x0312},
                                           KeyIdCase{3, 0x10, ZI_KEY_EXCHANGE, 0x0311},
                                           KeyIdCase{0, 0x00, ZI_KEY_EXCHANGE, 0x0001},
                                           KeyIdCase{0xFF, 0xF0, ZI_KEY_SIGNATURE, 0xFFF2},
                                           // a base that already has that key-spec bit keeps it
                                           KeyIdCase{1, 0x03, ZI_KEY_EXCHANGE, 0x0103}));

TEST(ContainerRecord, RecordBuiltFromOpenContainer) {
  CCommandBed bed;
  bed.Script({Ok(kHeader8)});
  // Zeroing matters twice: it puts a NUL behind the five name bytes copied next, and it gives the
  // header bytes that the reply does not cover a known value.
  ZI_CONTAINER record{};
  std::memcpy(record.Name, kName5.data(), kName5.size());
  DWORD nLen = sizeof(ZI_CONTAINER_HEADER);
  // One record serves as both input and output. The reply lands in bytes 0 to 7 while the name
  // starts at byte 10, so the name survives the call. The length goes in as 10 and comes back as
  // 8.
  ASSERT_EQ(bed.m_container.OpenContainer(record.Name, reinterpret_cast<BYTE*>(&record), &nLen), ZI_ERR_OK);
  EXPECT_EQ(nLen, 8u);
  // The name length sits at offset 9, beyond the 8 bytes returned, so the caller has to fill it
  // in.
  record.ContainerHeader.NameLen = static_cast<BYTE>(kName5.size());
  EXPECT_EQ(record.ContainerHeader.ContainerNo, 3);
  EXPECT_EQ(record.ContainerHeader.ReservedByte, 0);
  EXPECT_EQ(ZiContainerKeyID(record.ContainerHeader, ZI_KEY_SIGNATURE), 0x0312);
  EXPECT_EQ(std::string(record.Name), kName5);
}

TEST(ContainerRecord, UnterminatedFortyByteNameIsReadNoFurther) {
  // A name that fills the record's field has no NUL of its own; the command
  // must take the 40 bytes and stop, whatever follows the field.
  struct {
    char name[ZI_CONTAINER_NAME_LEN];
    char after[8];
  } field;
  std::memset(field.name, 'q', sizeof(field.name));
  std::memcpy(field.after, "\0\0\0\0\0\0\0", 8);
  CCommandBed bed;
  ASSERT_EQ(bed.m_container.CreateContainer(kAuthCode.data(), field.name), ZI_ERR_OK);
  ASSERT_EQ(bed.Sent().size(), 1u);
  // The 18 bytes before the name are the 16 of the authentication code and the two-byte number.
  EXPECT_EQ(bed.Sent()[0].data.size(), 18u + 40u);
}

TEST(ContainerCommandChecks, MissingArgumentsAreRefusedBeforeSending) {
  CCommandBed bed;
  BYTE buf[256] = {};
  DWORD nLen = sizeof(buf);
  // One pointer is null in each call and the others are valid, so the error can be traced to that
  // argument.
  EXPECT_EQ(bed.m_container.EnumContainer(nullptr, &nLen), ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(bed.m_container.EnumContainer(buf, nullptr), ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(bed.m_container.CreateContainer(nullptr, "a"), ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(bed.m_container.CreateContainer(kAuthCode.data(), nullptr), ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(bed.m_container.DeleteContainerByName(kAuthCode.data(), nullptr), ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(bed.m_container.DeleteContainerByIndex(nullptr, 0, 0), ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(bed.m_container.OpenContainer(nullptr, buf, &nLen), ZI_ERR_INVALID_PARAMETER);
  // An empty list shows that the checks ran before anything reached the token, not that the token
  // refused the commands.
  EXPECT_TRUE(bed.Sent().empty());
}

}  // namespace
}  // namespace zimo::test::apdu
