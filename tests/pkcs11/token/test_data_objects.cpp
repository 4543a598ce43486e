// Data objects through the token object: the record file and content files
// on the simulated token (checked through a second device handle, as
// another program sees them), values read back by a new token object, the
// attribute read and write, the session's rights and damaged files.
#include "TokenBed.h"
#include "../attrs/P11Template.h"

#include <functional>
#include <thread>

using namespace zimo::p11;
using zimo::test::CP11Template;
using zimo::test::CTokenTest;
using Bytes = std::vector<BYTE>;

namespace {

constexpr HRESULT kRecordsFull = static_cast<HRESULT>(0x80070031u);  // CKR_DEVICE_MEMORY
constexpr HRESULT kExists = static_cast<HRESULT>(0x800700B7u);
constexpr HRESULT kValueInvalid = static_cast<HRESULT>(0x80070013u);
constexpr HRESULT kTypeInvalid = static_cast<HRESULT>(0x80070012u);
constexpr HRESULT kBufferTooSmall = static_cast<HRESULT>(0x80070150u);
constexpr HRESULT kReadOnlyAttr = static_cast<HRESULT>(0x80070010u);
constexpr HRESULT kNotLoggedIn = static_cast<HRESULT>(0x80070101u);
constexpr HRESULT kSessionReadOnly = static_cast<HRESULT>(0x800700B5u);
constexpr P11SessionRights kUserRW{true, true};

Bytes Pattern(std::size_t n, BYTE bySeed) {
  Bytes v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<BYTE>(bySeed + i * 7 + (i >> 8));
  return v;
}

CP11Template DataTemplate(const std::string& app, const std::string& label, const Bytes& value, bool bPrivate = false) {
  CP11Template t;
  t.Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, bPrivate);
  t.Text(CKA_APPLICATION, app).Text(CKA_LABEL, label).Bytes(CKA_VALUE, value);
  return t;
}

class DataObjects : public CTokenTest {
 protected:
  void SetUp() override {
    CTokenTest::SetUp();
    AddToken();
    ASSERT_EQ(OpenTokenHandle(1, TRUE, &m_numbering), S_OK);
    m_prompt.pins = {zimo::test::kTokenUserPin};
  }

  HRESULT Create(const std::string& app, const std::string& label, const Bytes& value, CK_OBJECT_HANDLE* ph,
                 bool bPrivate = false, P11SessionRights rights = kUserRW) {
    CP11Template t = DataTemplate(app, label, value, bPrivate);
    return m_pToken->CreateDataObjectByAttributes(t.data(), t.size(), ph, rights);
  }

  HRESULT Value(CK_OBJECT_HANDLE h, Bytes* pValue, P11SessionRights rights = kUserRW) {
    CP11Template t;
    t.Null(CKA_VALUE, 0);
    HRESULT hr = m_pToken->GetAttributeByHandle(h, t.data(), t.size(), rights);
    if (hr != S_OK) return hr;
    CP11Template out;
    out.Out(CKA_VALUE, t[0].ulValueLen);
    hr = m_pToken->GetAttributeByHandle(h, out.data(), out.size(), rights);
    *pValue = out.ValueOf(0);
    return hr;
  }

  // A file as another program reads it; empty when it does not exist.
  Bytes TokenFile(WORD wFile) {
    BYTE rgbSize[2] = {};
    if (GetCosFileInfo(Other(), wFile, 0, sizeof(rgbSize), rgbSize) != S_OK) return {};
    Bytes file(rgbSize[0] | (rgbSize[1] << 8));
    unsigned n = static_cast<unsigned>(file.size());
    EXPECT_EQ(ReadCosFile(Other(), wFile, 0, file.data(), &n), S_OK);
    file.resize(n);
    return file;
  }
  void WriteTokenFile(WORD wFile, const Bytes& content) {
    DeleteCosFile(Other(), wFile);
    ASSERT_EQ(CreateCosFile(Other(), wFile, static_cast<WORD>(content.size())), S_OK);
    ASSERT_EQ(WriteCosFile(Other(), wFile, 0, content.data(), static_cast<unsigned>(content.size())), S_OK);
  }

  // The token object made anew, as after the module is loaded again, and
  // its data objects handed out as a search after the load hands them out
  // (a new token object numbers its records' objects from the start, so
  // the handles the tests kept name them again).
  // The handle this token object hands out for the data object labelled
  // strLabel; 0 when no record holds one.
  CK_OBJECT_HANDLE HandleOf(const std::string& strLabel) {
    for (DWORD i = 0; i < MAX_DATA_RECORD_NUMBER; ++i) {
      const DataObjectRecord& record = m_pToken->DataRecords()[i];
      if (!record.InUse() || std::string(record.label.begin(), record.label.end()) != strLabel) continue;
      CK_OBJECT_HANDLE h = 0;
      return m_pToken->DataObjectHandle(i, &h) == S_OK ? h : 0;
    }
    return 0;
  }

  // The token read again by a new token object, as another arrival of it
  // is: the handles of the object before name nothing there, and its
  // objects are reached through handles of its own (HandleOf).
  void Reload() {
    m_pToken.reset();
    ASSERT_EQ(OpenTokenHandle(1, TRUE, &m_numbering), S_OK);
    for (DWORD i = 0; i < MAX_DATA_RECORD_NUMBER; ++i) {
      CK_OBJECT_HANDLE h = 0;
      if (m_pToken->DataRecords()[i].InUse()) {
        EXPECT_EQ(m_pToken->DataObjectHandle(i, &h), S_OK) << i;
      }
    }
  }
};

TEST(DataObjectRecordFile, RecordsHaveTheirFixedBytes) {
  std::array<DataObjectRecord, MAX_DATA_RECORD_NUMBER> records{};
  records[1] = {1, 1, 0, {'l', 'b'}, {'a', 'p', 'p'}};
  records[3] = {0xFF, 0, 0, {}, {}};
  std::array<BYTE, DATA_RECORD_FILE_SIZE> file{};
  EncodeDataObjectRecords(records, file);
  Bytes expected(DATA_RECORD_SIZE, 0);
  expected[0] = 1;                       // in use
  expected[1] = 0;                       // CKA_PRIVATE
  expected[2] = 1;                       // CKA_TOKEN
  expected[4] = 0x40;                    // first content file 0xD040, little-endian
  expected[5] = 0xD0;
  expected[12] = 3;                      // application length
  std::copy_n("app", 3, expected.begin() + 16);
  expected[80] = 2;                      // label length
  std::copy_n("lb", 2, expected.begin() + 84);
  EXPECT_EQ(Bytes(file.begin() + 148, file.begin() + 296), expected);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 148), Bytes(148, 0));
  EXPECT_EQ(file[3 * 148], 0xFF);
  DataObjectRecord back;
  ASSERT_TRUE(DecodeDataObjectRecord(std::span<const BYTE, DATA_RECORD_SIZE>(file.data() + 148, 148), 1, &back));
  EXPECT_EQ(back.label, records[1].label);
  EXPECT_EQ(back.application, records[1].application);
  EXPECT_EQ(back.bToken, 1);
  EXPECT_EQ(back.dwMark, 0u);

  // A creator's mark goes into the bytes other writers leave zero.
  records[1].dwMark = 0xA1B2C3;
  EncodeDataObjectRecords(records, file);
  expected[3] = 0xA1;
  expected[6] = 0xC3;
  expected[7] = 0xB2;
  EXPECT_EQ(Bytes(file.begin() + 148, file.begin() + 296), expected);
  ASSERT_TRUE(DecodeDataObjectRecord(std::span<const BYTE, DATA_RECORD_SIZE>(file.data() + 148, 148), 1, &back));
  EXPECT_EQ(back, records[1]);

  // Damaged records read as free.
  const struct {
    const char* pszWhat;
    std::size_t nOffset;
    BYTE byValue;
  } kDamage[] = {
      {"application longer than its field", 12, 65},
      {"label longer than its field", 80, 200},
      {"label length's high byte", 83, 1},
      {"another record's content file", 4, 0x20},
      {"flag neither used nor free", 0, 2},
  };
  for (const auto& d : kDamage) {
    std::array<BYTE, DATA_RECORD_SIZE> bytes{};
    std::copy_n(file.begin() + 148, 148, bytes.begin());
    bytes[d.nOffset] = d.byValue;
    DataObjectRecord rec;
    EXPECT_FALSE(DecodeDataObjectRecord(bytes, 1, &rec)) << d.pszWhat;
    EXPECT_FALSE(rec.InUse()) << d.pszWhat;
  }
}

TEST_F(DataObjects, ValuesTakeOneFileOrAHeaderAndPiecesAndReadBackAfterAReload) {
  const Bytes magicShort = {'V', 'O', 'R', 'N', 1, 2, 3, 4, 5, 6};
  const struct {
    const char* pszLabel;
    Bytes value;
    std::vector<std::size_t> files;  // sizes of the content files
    bool bHeader;
  } kCases[] = {
      {"five", Pattern(5, 1), {5}, false},
      {"one file", Pattern(0x6000, 2), {0x6000}, false},
      {"two files", Pattern(0x6001, 3), {0x6000, 9}, true},
      {"looks like a header", magicShort, {18}, true},
  };
  std::vector<CK_OBJECT_HANDLE> handles;
  for (const auto& c : kCases) {
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(Create("app", c.pszLabel, c.value, &h), S_OK) << c.pszLabel;
    handles.push_back(h);
  }
  const Bytes records = TokenFile(DATA_RECORD_FILE_ID);
  ASSERT_EQ(records.size(), DATA_RECORD_FILE_SIZE);
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const auto& c = kCases[i];
    const WORD wFirst = static_cast<WORD>(0xD020 + 32 * i);
    EXPECT_EQ(records[i * 148], 1) << c.pszLabel;
    EXPECT_EQ(records[i * 148 + 4] | (records[i * 148 + 5] << 8), wFirst) << c.pszLabel;
    Bytes joined;
    for (std::size_t n = 0; n < c.files.size(); ++n) {
      const Bytes file = TokenFile(static_cast<WORD>(wFirst + n));
      EXPECT_EQ(file.size(), c.files[n]) << c.pszLabel << " file " << n;
      joined.insert(joined.end(), file.begin(), file.end());
    }
    EXPECT_TRUE(TokenFile(static_cast<WORD>(wFirst + c.files.size())).empty()) << c.pszLabel;
    Bytes expected;
    if (c.bHeader) {
      const auto n = static_cast<std::uint32_t>(c.value.size());
      expected = {'V', 'O', 'R', 'N', static_cast<BYTE>(n), static_cast<BYTE>(n >> 8), static_cast<BYTE>(n >> 16), 0};
    }
    expected.insert(expected.end(), c.value.begin(), c.value.end());
    EXPECT_EQ(joined, expected) << c.pszLabel;
  }
  Reload();
  EXPECT_EQ(m_pToken->DataObjectCount(), 4u);
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    Bytes value;
    EXPECT_EQ(Value(HandleOf(kCases[i].pszLabel), &value), S_OK) << kCases[i].pszLabel;
    EXPECT_EQ(value, kCases[i].value) << kCases[i].pszLabel;
  }
}

TEST_F(DataObjects, CreationRefusesAFifthObjectDuplicatesAndOverlongValues) {
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(Create("app", "label", Pattern(5, 9), &h), S_OK);
  const auto filesBefore = Status().cFiles;
  const struct {
    const char* pszWhat;
    std::string app, label;
    std::size_t nValue;
    HRESULT hr;
  } kCases[] = {
      {"same application and label", "app", "label", 5, kExists},
      {"longer than 32 files hold", "big", "big", MAX_DATA_OBJECT_VALUE_LEN + 1, kValueInvalid},
      {"a label that is the stored one's prefix", "app", "lab", 5, S_OK},
      {"a longer label", "app", "label1", 5, S_OK},
      {"an application that is the stored one's prefix", "ap", "label", 5, S_OK},
      {"a fifth object", "five", "five", 5, kRecordsFull},
  };
  for (const auto& c : kCases) {
    const auto before = Status().cFiles;
    EXPECT_EQ(Create(c.app, c.label, Bytes(c.nValue, 0x5A), &h), c.hr) << c.pszWhat;
    if (c.hr != S_OK) {
      EXPECT_EQ(Status().cFiles, before) << c.pszWhat << ": files written";
    }
  }
  EXPECT_EQ(Status().cFiles, filesBefore + 3);
  EXPECT_EQ(m_pToken->DataObjectCount(), 4u);
}

TEST_F(DataObjects, AttributesAreReadByTheStandardsRules) {
  CK_OBJECT_HANDLE h0 = 0, h1 = 0;
  ASSERT_EQ(Create("app0", "first", Pattern(3, 1), &h0), S_OK);
  ASSERT_EQ(Create("application", "abcdef", Pattern(40, 2), &h1), S_OK);
  CP11Template t;
  t.Out(CKA_CLASS, sizeof(CK_ULONG)).Out(CKA_TOKEN, 1).Out(CKA_PRIVATE, 1).Out(CKA_LABEL, 6);
  t.Out(CKA_APPLICATION, 11).Out(CKA_VALUE, 40).Out(CKA_OBJECT_ID, sizeof(CK_ULONG)).Out(CKA_MODIFIABLE, 1);
  ASSERT_EQ(m_pToken->GetAttributeByHandle(h1, t.data(), t.size(), kUserRW), S_OK);
  EXPECT_EQ(t.UlongOf(0), CKO_DATA);
  EXPECT_EQ(t.ValueOf(1), Bytes{1});
  EXPECT_EQ(t.ValueOf(2), Bytes{0});
  EXPECT_EQ(t.ValueOf(3), Bytes({'a', 'b', 'c', 'd', 'e', 'f'}));
  EXPECT_EQ(t.ValueOf(4).size(), 11u);
  EXPECT_EQ(t.ValueOf(5), Pattern(40, 2));
  // CKA_OBJECT_ID is a DER object identifier the records do not keep: empty.
  EXPECT_EQ(t[6].ulValueLen, 0u);
  EXPECT_EQ(t.ValueOf(7), Bytes{1});

  // Too little room and unknown types: every entry answered, the first
  // refusal reported.
  CP11Template shortValue;
  shortValue.Out(CKA_VALUE, 39).Out(CKA_LABEL, 6);
  EXPECT_EQ(m_pToken->GetAttributeByHandle(h1, shortValue.data(), shortValue.size(), kUserRW), kBufferTooSmall);
  EXPECT_EQ(shortValue[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(shortValue.ValueOf(1), Bytes({'a', 'b', 'c', 'd', 'e', 'f'}));
  CP11Template unknown;
  unknown.Out(CKA_MODULUS, 8).Out(CKA_LABEL, 5);
  EXPECT_EQ(m_pToken->GetAttributeByHandle(h0, unknown.data(), unknown.size(), kUserRW), kTypeInvalid);
  EXPECT_EQ(unknown[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(unknown.ValueOf(1), Bytes({'f', 'i', 'r', 's', 't'}));

  // Names that fill their 64-byte fields are kept whole, also on the token.
  const std::string app64(64, 'A'), label64(64, 'L');
  CK_OBJECT_HANDLE h2 = 0;
  ASSERT_EQ(Create(app64, label64, Pattern(2, 3), &h2), S_OK);
  Reload();
  h2 = HandleOf(label64);
  CP11Template names;
  names.Out(CKA_APPLICATION, 64).Out(CKA_LABEL, 64);
  ASSERT_EQ(m_pToken->GetAttributeByHandle(h2, names.data(), names.size(), kUserRW), S_OK);
  EXPECT_EQ(names.ValueOf(0), Bytes(app64.begin(), app64.end()));
  EXPECT_EQ(names.ValueOf(1), Bytes(label64.begin(), label64.end()));
}

TEST_F(DataObjects, ChangesAreCheckedWholeAndKeptOnTheToken) {
  CK_OBJECT_HANDLE h = 0, hOther = 0;
  ASSERT_EQ(Create("app", "abcdef", Pattern(5, 1), &h), S_OK);
  ASSERT_EQ(Create("app", "other", Pattern(5, 2), &hOther), S_OK);
  const Bytes longValue = Pattern(0x6001, 7);
  const struct {
    const char* pszWhat;
    std::function<void(CP11Template&)> fill;
    HRESULT hr;
  } kCases[] = {
      {"label and a class of another kind", [](CP11Template& t) { t.Text(CKA_LABEL, "x").Ulong(CKA_CLASS, CKO_CERTIFICATE); }, kReadOnlyAttr},
      {"label and an unknown type", [](CP11Template& t) { t.Text(CKA_LABEL, "x").Bytes(CKA_MODULUS, {1}); }, kTypeInvalid},
      {"label of 65 bytes", [](CP11Template& t) { t.Bytes(CKA_LABEL, Bytes(65, 'L')); }, kValueInvalid},
      {"token false", [](CP11Template& t) { t.Bool(CKA_TOKEN, false); }, kReadOnlyAttr},
      {"private of two bytes", [](CP11Template& t) { t.Bytes(CKA_PRIVATE, {1, 0}); }, kValueInvalid},
      {"label and null value", [](CP11Template& t) { t.Text(CKA_LABEL, "x").Null(CKA_VALUE, 4); }, kValueInvalid},
      {"another object's name", [](CP11Template& t) { t.Text(CKA_LABEL, "other"); }, kExists},
      {"label ab", [](CP11Template& t) { t.Text(CKA_LABEL, "ab"); }, S_OK},
      {"class unchanged and a long value", [&](CP11Template& t) { t.Ulong(CKA_CLASS, CKO_DATA).Bytes(CKA_VALUE, longValue); }, S_OK},
  };
  for (const auto& c : kCases) {
    CP11Template t;
    c.fill(t);
    EXPECT_EQ(m_pToken->SetAttributeByHandle(h, t.data(), t.size(), kUserRW), c.hr) << c.pszWhat;
    CP11Template label;
    label.Out(CKA_LABEL, 64);
    ASSERT_EQ(m_pToken->GetAttributeByHandle(h, label.data(), label.size(), kUserRW), S_OK);
    EXPECT_NE(label.ValueOf(0), Bytes{'x'}) << c.pszWhat << ": a refused template changed the label";
  }
  Reload();
  h = HandleOf("ab");
  CP11Template t;
  t.Out(CKA_LABEL, 64);
  ASSERT_EQ(m_pToken->GetAttributeByHandle(h, t.data(), t.size(), kUserRW), S_OK);
  EXPECT_EQ(t.ValueOf(0), Bytes({'a', 'b'}));
  Bytes value;
  ASSERT_EQ(Value(h, &value), S_OK);
  EXPECT_EQ(value, longValue);
  // A shorter value replaces every file of the longer one.
  CP11Template shorter;
  shorter.Bytes(CKA_VALUE, Pattern(3, 4));
  ASSERT_EQ(m_pToken->SetAttributeByHandle(h, shorter.data(), shorter.size(), kUserRW), S_OK);
  EXPECT_EQ(TokenFile(0xD020).size(), 3u);
  EXPECT_TRUE(TokenFile(0xD021).empty());
}

TEST_F(DataObjects, PrivateObjectsNeedALoginAndChangesAReadWriteSession) {
  CK_OBJECT_HANDLE hPrivate = 0, hPublic = 0;
  const P11SessionRights kPublicRW{false, true};
  const P11SessionRights kUserRO{true, false};
  EXPECT_EQ(Create("app", "secret", Pattern(8, 1), &hPrivate, true, kPublicRW), kNotLoggedIn);
  EXPECT_EQ(Create("app", "secret", Pattern(8, 1), &hPrivate, true, kUserRO), kSessionReadOnly);
  ASSERT_EQ(Create("app", "secret", Pattern(8, 1), &hPrivate, true), S_OK);
  ASSERT_EQ(Create("app", "open", Pattern(8, 2), &hPublic, false), S_OK);
  CP11Template label;
  label.Text(CKA_LABEL, "new");
  const struct {
    const char* pszWhat;
    CK_OBJECT_HANDLE h;
    P11SessionRights rights;
    HRESULT hrRead, hrChange;
  } kCases[] = {
      {"private, not logged in", hPrivate, kPublicRW, kNotLoggedIn, kNotLoggedIn},
      {"private, read-only", hPrivate, kUserRO, S_OK, kSessionReadOnly},
      {"public, not logged in", hPublic, {false, false}, S_OK, kSessionReadOnly},
  };
  for (const auto& c : kCases) {
    Bytes value;
    EXPECT_EQ(Value(c.h, &value, c.rights), c.hrRead) << c.pszWhat;
    EXPECT_EQ(m_pToken->SetAttributeByHandle(c.h, label.data(), label.size(), c.rights), c.hrChange) << c.pszWhat;
    EXPECT_EQ(m_pToken->DestroyObject(c.h, c.rights), c.hrChange) << c.pszWhat;
  }
  EXPECT_EQ(m_pToken->DataObjectCount(), 2u);
  Bytes value;
  EXPECT_EQ(Value(hPrivate, &value), S_OK);
  EXPECT_EQ(value, Pattern(8, 1));
}

TEST_F(DataObjects, DestroyingRemovesTheRecordAndEveryContentFile) {
  CK_OBJECT_HANDLE hLong = 0, hShort = 0;
  ASSERT_EQ(Create("app", "long", Pattern(0x6001, 1), &hLong), S_OK);
  ASSERT_EQ(Create("app", "short", Pattern(5, 2), &hShort), S_OK);
  // A file another writer left beyond the value stays no longer either.
  WriteTokenFile(0xD020 + 7, Bytes(4, 0x77));
  ASSERT_EQ(m_pToken->DestroyObject(hLong, kUserRW), S_OK);
  for (WORD w : {0xD020, 0xD021, 0xD027}) EXPECT_TRUE(TokenFile(w).empty()) << std::hex << w;
  EXPECT_EQ(TokenFile(0xD040).size(), 5u);
  EXPECT_FALSE(m_pToken->IsObjectHandleIDValid(hLong, nullptr, nullptr));
  EXPECT_EQ(m_pToken->DestroyObject(hLong, kUserRW), P11_E_OBJECT_HANDLE_INVALID);
  EXPECT_TRUE(m_pToken->IsObjectHandleIDValid(hShort, nullptr, nullptr));
  Reload();
  EXPECT_EQ(m_pToken->DataObjectCount(), 1u);
  Bytes value;
  ASSERT_EQ(Value(HandleOf("short"), &value), S_OK);
  EXPECT_EQ(value, Pattern(5, 2));
}

TEST_F(DataObjects, DamagedFilesAreNotBelieved) {
  CK_OBJECT_HANDLE h = 0;
  for (const char* pszLabel : {"r0", "r1", "r2", "r3"}) ASSERT_EQ(Create("app", pszLabel, Pattern(0x6001, 3), &h), S_OK);
  Bytes records = TokenFile(DATA_RECORD_FILE_ID);
  ASSERT_EQ(records.size(), DATA_RECORD_FILE_SIZE);
  records[0 * 148 + 80] = 200;  // record 0: label overruns its field
  WriteTokenFile(DATA_RECORD_FILE_ID, records);
  // Record 1: the header promises more than its files hold.
  Bytes first = TokenFile(0xD040);
  first[5] = 0x70;
  WriteTokenFile(0xD040, first);
  // Record 2: its second piece is longer than the header says.
  WriteTokenFile(0xD061, Bytes(20, 1));
  // Record 3: its second file is gone.
  ASSERT_EQ(DeleteCosFile(Other(), 0xD081), S_OK);
  Reload();
  EXPECT_EQ(m_pToken->DataObjectCount(), 0u);
  for (DWORD i = 0; i < MAX_DATA_RECORD_NUMBER; ++i) {
    CK_OBJECT_HANDLE hObject = 0;
    EXPECT_EQ(m_pToken->DataObjectHandle(i, &hObject), P11_E_OBJECT_HANDLE_INVALID) << i;
  }
  // The slot keeps working: the damaged records are free again.
  ASSERT_EQ(Create("app", "fresh", Pattern(5, 4), &h), S_OK);
  Reload();
  Bytes value;
  ASSERT_EQ(Value(HandleOf("fresh"), &value), S_OK);
  EXPECT_EQ(value, Pattern(5, 4));
}

TEST_F(DataObjects, ARecordFileThatCouldNotBeReadIsNotWrittenOver) {
  CK_OBJECT_HANDLE hFirst = 0, hSecond = 0;
  ASSERT_EQ(Create("app", "first", Pattern(5, 1), &hFirst), S_OK);
  constexpr std::uint16_t kInsReadFile = 0x38;
  ASSERT_TRUE(s_pServer->InjectStatus(m_token.dwIndex, kInsReadFile, 0x6581, 1));  // a memory fault, once
  Reload();
  EXPECT_EQ(m_pToken->DataObjectCount(), 0u);
  // The records are read again before the new one is placed.
  m_prompt.pins = {zimo::test::kTokenUserPin};
  ASSERT_EQ(Create("app", "second", Pattern(6, 2), &hSecond), S_OK);
  EXPECT_NE(hSecond, hFirst);
  Reload();
  EXPECT_EQ(m_pToken->DataObjectCount(), 2u);
  Bytes value;
  ASSERT_EQ(Value(HandleOf("first"), &value), S_OK);
  EXPECT_EQ(value, Pattern(5, 1));
  ASSERT_EQ(Value(HandleOf("second"), &value), S_OK);
  EXPECT_EQ(value, Pattern(6, 2));
}

// Another program's change to the records that lands after this token
// object read them (as a call reads them when it starts) and before the
// call writes: the write keeps the other program's object, and acts on
// the handle's object only while its record still holds that object.
TEST_F(DataObjects, AChangeAfterTheRecordsWereReadIsSeenWhereTheCallWrites) {
  using Labels = std::vector<std::string>;
  struct SCase {
    const char* pszName;
    // The other program deletes "ours" and makes "theirs", which takes its
    // record; otherwise "theirs" goes into a record that was free.
    bool bReplaceOurs;
    std::function<HRESULT(TokenHandle&, CK_OBJECT_HANDLE hOurs)> act;
    HRESULT hrWant;
    Labels after;  // the token's objects afterwards, as a new reader finds them
  };
  const auto destroy = [](TokenHandle& token, CK_OBJECT_HANDLE h) { return token.DestroyObject(h, kUserRW); };
  const auto rename = [](TokenHandle& token, CK_OBJECT_HANDLE h) {
    CP11Template t;
    t.Text(CKA_LABEL, "renamed");
    return token.SetAttributeByHandle(h, t.data(), t.size(), kUserRW);
  };
  const auto create = [](TokenHandle& token, CK_OBJECT_HANDLE) {
    CP11Template t = DataTemplate("app", "new", Pattern(9, 5));
    CK_OBJECT_HANDLE h = 0;
    return token.CreateDataObjectByAttributes(t.data(), t.size(), &h, kUserRW);
  };
  const SCase kCases[] = {
      {"destroy, its record now another's", true, destroy, P11_E_OBJECT_HANDLE_INVALID, {"theirs"}},
      {"label written, its record now another's", true, rename, P11_E_OBJECT_HANDLE_INVALID, {"theirs"}},
      {"destroy, another object made beside", false, destroy, S_OK, {"theirs"}},
      {"label written, another object made beside", false, rename, S_OK, {"renamed", "theirs"}},
      {"made, another object made first", false, create, S_OK, {"new", "ours", "theirs"}},
      {"made, another object made in a record it freed", true, create, S_OK, {"new", "theirs"}},
  };
  // What a token object made anew finds: each object's label, and the
  // other program's value kept whole.
  const auto readBack = [&](Labels* pLabels, Bytes* pTheirs) {
    TokenHandle* pReader = nullptr;
    ASSERT_EQ(TokenHandle::CreateRegisteredTokenHandle(3, m_token.strDevicePath.c_str(), TRUE, &pReader, &m_prompt),
              S_OK);
    const std::unique_ptr<TokenHandle> reader(pReader);
    for (DWORD i = 0; i < MAX_DATA_RECORD_NUMBER; ++i) {
      const DataObjectRecord& record = reader->DataRecords()[i];
      if (!record.InUse()) continue;
      pLabels->emplace_back(record.label.begin(), record.label.end());
      CK_OBJECT_HANDLE h = 0;
      ASSERT_EQ(reader->DataObjectHandle(i, &h), S_OK);
      CP11Template t;
      t.Out(CKA_VALUE, 64);
      ASSERT_EQ(reader->GetAttributeByHandle(h, t.data(), t.size(), kUserRW), S_OK);
      if (pLabels->back() == "theirs") *pTheirs = t.ValueOf(0);
    }
    std::ranges::sort(*pLabels);
  };
  for (const SCase& c : kCases) {
    SCOPED_TRACE(c.pszName);
    m_pToken.reset();
    AddToken();
    ASSERT_EQ(OpenTokenHandle(1, TRUE, &m_numbering), S_OK);
    m_prompt.pins.assign(4, zimo::test::kTokenUserPin);
    CK_OBJECT_HANDLE hOurs = 0;
    ASSERT_EQ(Create("app", "ours", Pattern(7, 1), &hOurs), S_OK);
    // The call starts: the records as the token holds them.
    ASSERT_EQ(m_pToken->ReloadDataRecords(), S_OK);
    {
      TokenHandle* pOther = nullptr;
      ASSERT_EQ(TokenHandle::CreateRegisteredTokenHandle(2, m_token.strDevicePath.c_str(), TRUE, &pOther, &m_prompt),
                S_OK);
      const std::unique_ptr<TokenHandle> other(pOther);
      if (c.bReplaceOurs) {
        CK_OBJECT_HANDLE hTheirView = 0;
        ASSERT_EQ(other->DataObjectHandle(0, &hTheirView), S_OK);
        ASSERT_EQ(other->DestroyObject(hTheirView, kUserRW), S_OK);
      }
      CP11Template t = DataTemplate("app", "theirs", Pattern(11, 9));
      CK_OBJECT_HANDLE hTheirs = 0;
      ASSERT_EQ(other->CreateDataObjectByAttributes(t.data(), t.size(), &hTheirs, kUserRW), S_OK);
    }
    EXPECT_EQ(c.act(*m_pToken, hOurs), c.hrWant);
    Labels labels;
    Bytes theirs;
    readBack(&labels, &theirs);
    EXPECT_EQ(labels, c.after);
    EXPECT_EQ(theirs, Pattern(11, 9));
  }
}

// The PIN dialog is up only while the call holds nothing of the token: a
// program that takes the token's hold while the dialog is up gets it. The
// call checks the PIN again inside its hold, without a dialog; here it
// finds the cached PIN refused there (the token's PIN changed while the
// call waited inside its hold, on its first read of the record file, as
// another program would change it), lets the hold go and asks, and makes
// the object with the PIN the user gives.
TEST_F(DataObjects, NoPinDialogIsUpWhileTheCallHoldsTheToken) {
  constexpr char kNewPin[] = "271828";
  CK_OBJECT_HANDLE h = 0;
  // The user logged in once: the PIN is cached.
  ASSERT_EQ(Create("app", "first", Pattern(5, 1), &h), S_OK);
  IDeviceOperator* const pOther = Other();
  ASSERT_NE(pOther, nullptr);
  const auto nextSeq = [&] { return Status().dwNextSeq; };
  // Where such a call's hold begins: its first file command, the records
  // read again in the hold (nothing before the hold reads a file).
  const std::uint32_t dwDryRun = nextSeq();
  ASSERT_EQ(Create("app", "second", Pattern(5, 2), &h), S_OK);
  const auto log = s_pServer->GetCommandLog(m_token.dwIndex, dwDryRun);
  ASSERT_TRUE(log.has_value());
  std::uint32_t nInHold = 0;
  for (std::size_t i = 0; i < log->size() && nInHold == 0; ++i) {
    if ((*log)[i].byIns == 0x36 || (*log)[i].byIns == 0x38) nInHold = static_cast<std::uint32_t>(i + 1);
  }
  ASSERT_NE(nInHold, 0u);

  // While a dialog is up, another thread takes the token's hold, as
  // another program would; it waits at most 20 s for it.
  // (A taker still waiting goes on once the call lets go: joined after it.)
  std::vector<bool> holdFree;
  std::vector<std::thread> takers;
  std::vector<HANDLE> taken;
  m_prompt.pins = {kNewPin};
  m_prompt.onAsk = [&] {
    const HANDLE hTaken = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    taken.push_back(hTaken);
    takers.emplace_back([pOther, hTaken] {
      if (HoldDevice(pOther) == S_OK) ReleaseDevice(pOther);
      SetEvent(hTaken);
    });
    holdFree.push_back(WaitForSingleObject(hTaken, 20000) == WAIT_OBJECT_0);
  };
  const std::uint32_t dwStart = nextSeq();
  ASSERT_TRUE(s_pServer->SetBusyOnCommand(m_token.dwIndex, -1 /* for ever */, nInHold));
  HRESULT hrCreate = E_FAIL;
  std::thread call([&] { hrCreate = Create("app", "third", Pattern(5, 3), &h); });
  // The call waits inside its hold: the PIN changes on the token.
  bool bInHold = false;
  for (int i = 0; i < 6000 && !bInHold; ++i) {
    bInHold = nextSeq() >= dwStart + nInHold;
    if (!bInHold) Sleep(10);
  }
  EXPECT_TRUE(bInHold) << "the call never reached its hold";
  zimo::sim::SSimPinSetting pin;
  pin.byPinType = zimo::sim::kSimPinUser;
  pin.strPin = kNewPin;
  EXPECT_TRUE(s_pServer->SetPin(m_token.dwIndex, pin));
  EXPECT_TRUE(s_pServer->EndBusy(m_token.dwIndex));
  call.join();
  for (std::thread& taker : takers) taker.join();
  for (const HANDLE hTaken : taken) CloseHandle(hTaken);
  m_prompt.onAsk = nullptr;
  EXPECT_EQ(hrCreate, S_OK);
  EXPECT_EQ(holdFree, std::vector<bool>{true}) << "a dialog was up while the token was held";
}

}  // namespace
