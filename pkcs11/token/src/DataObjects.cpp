// Data objects (CKO_DATA) in the token's own files: the record file that
// describes the four objects, each object's value in content files of its
// record, the values already read, and the attribute read and write of a
// data object.
//
// The token is shared with other programs and other versions of this
// module, so the layout is kept byte for byte, and what is read from it is
// checked before it is believed: a record whose fields overrun is ignored,
// a value whose header disagrees with its files is refused, and a record
// file that could not be read is never written over.
#include <zimo/CSPTrace.h>
#include <zimo/ZiMiddleware.h>
#include <zimo/pkcs11/AttributeAnswer.h>
#include <zimo/pkcs11/ObjectAttributes.h>
#include <zimo/pkcs11/TemplateReaders.h>
#include <zimo/pkcs11/token/TokenHandle.h>

#include <bcrypt.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

namespace zimo::p11 {

namespace {

constexpr HRESULT kArgumentsBad = static_cast<HRESULT>(0x80070007u);
constexpr HRESULT kTypeInvalid = static_cast<HRESULT>(0x80070012u);
constexpr HRESULT kValueInvalid = static_cast<HRESULT>(0x80070013u);
constexpr HRESULT kIncomplete = static_cast<HRESULT>(0x800700D0u);
constexpr HRESULT kExists = static_cast<HRESULT>(0x800700B7u);
// The record file describes four objects: a fifth has no room on the
// token, which the standard calls CKR_DEVICE_MEMORY.
constexpr HRESULT kRecordsFull = P11Hr(CKR_DEVICE_MEMORY);
constexpr HRESULT kRecordNotUsable = static_cast<HRESULT>(0x80070005u);
constexpr HRESULT kLengthInvalid = static_cast<HRESULT>(0x80070021u);
constexpr HRESULT kOutOfMemory = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT kReadOnly = P11Hr(CKR_ATTRIBUTE_READ_ONLY);
constexpr HRESULT kNotLoggedIn = P11Hr(CKR_USER_NOT_LOGGED_IN);
constexpr HRESULT kSessionReadOnly = P11Hr(CKR_SESSION_READ_ONLY);

constexpr BYTE kMagic[4] = {'V', 'O', 'R', 'N'};
constexpr BYTE kFileInfoSize = 0;  // GetCosFileInfo: the file's size

// Field offsets of a record.
constexpr std::size_t kOffUsed = 0;
constexpr std::size_t kOffPrivate = 1;
constexpr std::size_t kOffToken = 2;
constexpr std::size_t kOffMarkHigh = 3;
constexpr std::size_t kOffFileId = 4;
constexpr std::size_t kOffMarkLow = 6;
constexpr std::size_t kOffClass = 8;
constexpr std::size_t kOffAppLen = 12;
constexpr std::size_t kOffApp = 16;
constexpr std::size_t kOffLabelLen = 80;
constexpr std::size_t kOffLabel = 84;
constexpr std::size_t kFieldLen = 64;
static_assert(kOffLabel + kFieldLen == DATA_RECORD_SIZE);
static_assert(MAX_LABEL_LENGTH == kFieldLen && MAX_APP_NAME_LENGTH == kFieldLen);

constexpr BYTE kUsed = 1;

void PutLe16(BYTE* p, WORD w) {
  p[0] = static_cast<BYTE>(w);
  p[1] = static_cast<BYTE>(w >> 8);
}
void PutLe32(BYTE* p, DWORD dw) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(dw >> (8 * i));
}
WORD GetLe16(const BYTE* p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }
DWORD GetLe32(const BYTE* p) {
  return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) | (static_cast<DWORD>(p[2]) << 16) |
         (static_cast<DWORD>(p[3]) << 24);
}

WORD FirstFileId(DWORD dwIndex) { return static_cast<WORD>(DATA_CONTENT_FILE_BASE + DATA_FILES_PER_RECORD * dwIndex); }

// The token's answer for a file that does not exist (it may carry further bits).
bool IsMissing(HRESULT hr) {
  const auto u = static_cast<std::uint32_t>(hr);
  const auto uMissing = static_cast<std::uint32_t>(ZI_ERR_FILE_NO_EXISTS);
  return (u & uMissing) == uMissing;
}

void Wipe(std::vector<BYTE>& v) {
  ZiSecureZero(v.data(), v.size());
  v.clear();
}

bool HasMagic(std::span<const BYTE> file) {
  return file.size() >= DATA_VALUE_HEADER_LEN && std::equal(std::begin(kMagic), std::end(kMagic), file.begin());
}

// How a value of n bytes is stored: with the header when it is longer than
// one file, and also when it would read as a header itself.
bool NeedsHeader(std::span<const BYTE> value) { return value.size() > MAX_FILE_CONTENT_LEN || HasMagic(value); }

constexpr DWORD kMarkMask = 0xFFFFFF;

// A new object's mark: random, so that no program making objects in the
// record (this module in another process too) repeats one a handle may
// still be held for; never 0, which marks another program's records.
HRESULT NewDataMark(DWORD* pdwMark) {
  DWORD dwMark = 0;
  while (dwMark == 0) {
    const NTSTATUS status = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&dwMark), sizeof(dwMark),
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status != 0) return P11_E_FAIL;
    dwMark &= kMarkMask;
  }
  *pdwMark = dwMark;
  return S_OK;
}

}  // namespace

bool IsSameDataObject(const DataObjectRecord& a, const DataObjectRecord& b) {
  if (!a.InUse() || !b.InUse()) return false;
  if (a.dwMark != 0 && b.dwMark != 0) return a.dwMark == b.dwMark;
  return a.application == b.application && a.label == b.label;
}

// ---------------------------------------------------------------- layout

void EncodeDataObjectRecords(std::span<const DataObjectRecord, MAX_DATA_RECORD_NUMBER> records,
                             std::span<BYTE, DATA_RECORD_FILE_SIZE> file) {
  std::fill(file.begin(), file.end(), BYTE{0});
  for (DWORD i = 0; i < MAX_DATA_RECORD_NUMBER; ++i) {
    const DataObjectRecord& rec = records[i];
    BYTE* const p = file.data() + i * DATA_RECORD_SIZE;
    if (rec.bUsedFlag == 0) continue;  // a free record is all zero
    p[kOffUsed] = rec.bUsedFlag;
    p[kOffPrivate] = rec.bPrivate;
    p[kOffToken] = rec.bToken;
    p[kOffMarkHigh] = static_cast<BYTE>(rec.dwMark >> 16);
    PutLe16(p + kOffFileId, FirstFileId(i));
    PutLe16(p + kOffMarkLow, static_cast<WORD>(rec.dwMark));
    PutLe32(p + kOffClass, rec.dwClass);
    const std::size_t nApp = std::min(rec.application.size(), kFieldLen);
    const std::size_t nLabel = std::min(rec.label.size(), kFieldLen);
    PutLe32(p + kOffAppLen, static_cast<DWORD>(nApp));
    std::copy_n(rec.application.begin(), nApp, p + kOffApp);
    PutLe32(p + kOffLabelLen, static_cast<DWORD>(nLabel));
    std::copy_n(rec.label.begin(), nLabel, p + kOffLabel);
  }
}

bool DecodeDataObjectRecord(std::span<const BYTE, DATA_RECORD_SIZE> bytes, DWORD dwIndex, DataObjectRecord* pRecord) {
  const BYTE* const p = bytes.data();
  *pRecord = DataObjectRecord{};
  const BYTE byUsed = p[kOffUsed];
  if (byUsed == 0 || byUsed == 0xFF) {
    pRecord->bUsedFlag = byUsed;
    return true;
  }
  const DWORD dwAppLen = GetLe32(p + kOffAppLen);
  const DWORD dwLabelLen = GetLe32(p + kOffLabelLen);
  if (byUsed != kUsed || dwIndex >= MAX_DATA_RECORD_NUMBER || dwAppLen > kFieldLen || dwLabelLen > kFieldLen ||
      GetLe16(p + kOffFileId) != FirstFileId(dwIndex)) {
    return false;
  }
  pRecord->bUsedFlag = kUsed;
  pRecord->bPrivate = p[kOffPrivate];
  pRecord->bToken = p[kOffToken];
  pRecord->dwMark = (static_cast<DWORD>(p[kOffMarkHigh]) << 16) | GetLe16(p + kOffMarkLow);
  pRecord->dwClass = GetLe32(p + kOffClass);
  pRecord->application.assign(p + kOffApp, p + kOffApp + dwAppLen);
  pRecord->label.assign(p + kOffLabel, p + kOffLabel + dwLabelLen);
  return true;
}

// ---------------------------------------------------------------- records

HRESULT TokenHandle::LoadDataObjRecord() {
  static const wchar_t* const kFn = L"TokenHandle::LoadDataObjRecord";
  CSPTraceHelper trace(kFn);
  if (m_pDevCtx == nullptr) return zimo::Fail(kFn, L"NULL == m_pDevCtx", P11_E_NO_DEVICE);
  m_objRec = {};
  ClearDataValueCache();
  m_bDataRecordsLoaded = false;
  std::array<BYTE, DATA_RECORD_FILE_SIZE> file{};
  unsigned nRead = static_cast<unsigned>(file.size());
  HRESULT hr = P11Fold(ReadCosFile(m_pDevCtx, DATA_RECORD_FILE_ID, 0, file.data(), &nRead));
  if (hr != S_OK) {
    if (IsMissing(hr)) {
      // No data object was ever made on this token.
      m_bDataRecordsLoaded = true;
      zimo::Pass(kFn, L"No object record file");
      return S_OK;
    }
    return zimo::Fail(kFn, L"Read Object record file", hr);
  }
  // A short file leaves the records it does not reach free (zero).
  HRESULT hrLast = S_OK;
  for (DWORD i = 0; i < MAX_DATA_RECORD_NUMBER; ++i) {
    const std::span<const BYTE, DATA_RECORD_SIZE> bytes(file.data() + i * DATA_RECORD_SIZE, DATA_RECORD_SIZE);
    if (!DecodeDataObjectRecord(bytes, i, &m_objRec[i])) {
      zimo::Fail(kFn, L"Check object record", kLengthInvalid);
      continue;
    }
    if (m_objRec[i].bUsedFlag != kUsed) continue;
    std::vector<BYTE> value;
    hr = GetObjectContentByIndex(i, &value);
    Wipe(value);
    if (hr == S_OK) continue;
    hrLast = hr;
    // A value that is missing or malformed can never be read: the record
    // is dropped (in memory). Any other failure may pass, so the record
    // stays and its value is asked for again when it is wanted.
    if (IsMissing(hr) || hr == kLengthInvalid) m_objRec[i] = DataObjectRecord{};
  }
  m_bDataRecordsLoaded = true;
  return hrLast;
}

HRESULT TokenHandle::ReloadDataRecords() {
  static const wchar_t* const kFn = L"TokenHandle::ReloadDataRecords";
  CSPTraceHelper trace(kFn);
  if (!m_bDataRecordsLoaded) return EnsureDataRecords();
  if (m_pDevCtx == nullptr) return zimo::Fail(kFn, L"NULL == m_pDevCtx", P11_E_NO_DEVICE);
  std::array<BYTE, DATA_RECORD_FILE_SIZE> file{};
  unsigned nRead = static_cast<unsigned>(file.size());
  const HRESULT hr = P11Fold(ReadCosFile(m_pDevCtx, DATA_RECORD_FILE_ID, 0, file.data(), &nRead));
  if (hr != S_OK && !IsMissing(hr)) return zimo::Fail(kFn, L"Read Object record file", hr);
  // Read as LoadDataObjRecord reads them: a missing or short file leaves
  // records free, a record that does not decode is free.
  std::array<DataObjectRecord, MAX_DATA_RECORD_NUMBER> records{};
  if (hr == S_OK) {
    for (DWORD i = 0; i < MAX_DATA_RECORD_NUMBER; ++i) {
      const std::span<const BYTE, DATA_RECORD_SIZE> bytes(file.data() + i * DATA_RECORD_SIZE, DATA_RECORD_SIZE);
      if (!DecodeDataObjectRecord(bytes, i, &records[i])) records[i] = DataObjectRecord{};
    }
  }
  if (records == m_objRec) {
    ClearDataValueCache();
    return S_OK;
  }
  // Objects came or went: loaded whole, each new value checked. A value
  // that cannot be read is its record's trouble, not the list's.
  LoadDataObjRecord();
  if (!m_bDataRecordsLoaded) return zimo::Fail(kFn, L"LoadDataObjRecord", P11_E_FAIL);
  return S_OK;
}

HRESULT TokenHandle::ReadDataRecordsToAct(const CTokenActHold& hold) {
  static const wchar_t* const kFn = L"TokenHandle::ReadDataRecordsToAct";
  if (ActHoldResult(hold) != S_OK) return zimo::Fail(kFn, L"HoldDevice", ActHoldResult(hold));
  const HRESULT hr = ReloadDataRecords();
  if (hr != S_OK) return zimo::Fail(kFn, L"ReloadDataRecords", hr);
  return S_OK;
}

HRESULT TokenHandle::EnsureDataRecords() {
  static const wchar_t* const kFn = L"TokenHandle::EnsureDataRecords";
  if (m_bDataRecordsLoaded) return S_OK;
  const HRESULT hr = LoadDataObjRecord();
  if (!m_bDataRecordsLoaded) return zimo::Fail(kFn, L"LoadDataObjRecord", hr != S_OK ? hr : P11_E_FAIL);
  return S_OK;
}

HRESULT TokenHandle::SaveDataObjRecord() {
  static const wchar_t* const kFn = L"TokenHandle::SaveDataObjRecord";
  if (m_pDevCtx == nullptr) return zimo::Fail(kFn, L"NULL == m_pDevCtx", P11_E_NO_DEVICE);
  if (!m_bDataRecordsLoaded) return zimo::Fail(kFn, L"Check records loaded", P11_E_FAIL);
  BYTE rgbSize[2] = {};
  HRESULT hr = P11Fold(GetCosFileInfo(m_pDevCtx, DATA_RECORD_FILE_ID, kFileInfoSize, sizeof(rgbSize), rgbSize));
  if (hr != S_OK) {
    if (!IsMissing(hr)) return zimo::Fail(kFn, L"GetCosFileInfo: Object record file", hr);
    hr = P11Fold(CreateCosFile(m_pDevCtx, DATA_RECORD_FILE_ID, static_cast<WORD>(DATA_RECORD_FILE_SIZE)));
    if (hr != S_OK) return zimo::Fail(kFn, L"CreateCosFile: Object record file", hr);
  } else if (GetLe16(rgbSize) < DATA_RECORD_FILE_SIZE) {
    hr = P11Fold(DeleteCosFile(m_pDevCtx, DATA_RECORD_FILE_ID));
    if (hr != S_OK) return zimo::Fail(kFn, L"DeleteCosFile: Object record file", hr);
    hr = P11Fold(CreateCosFile(m_pDevCtx, DATA_RECORD_FILE_ID, static_cast<WORD>(DATA_RECORD_FILE_SIZE)));
    if (hr != S_OK) return zimo::Fail(kFn, L"CreateCosFile: Object record file", hr);
  }
  std::array<BYTE, DATA_RECORD_FILE_SIZE> file{};
  EncodeDataObjectRecords(m_objRec, file);
  hr = P11Fold(WriteCosFile(m_pDevCtx, DATA_RECORD_FILE_ID, 0, file.data(), static_cast<unsigned>(file.size())));
  if (hr != S_OK) return zimo::Fail(kFn, L"Write Object record file", hr);
  return S_OK;
}

DWORD TokenHandle::DataObjectCount() const {
  return static_cast<DWORD>(
      std::count_if(m_objRec.begin(), m_objRec.end(), [](const DataObjectRecord& r) { return r.bUsedFlag == kUsed; }));
}

bool TokenHandle::IsDataObjectExists(std::span<const BYTE> application, std::span<const BYTE> label) const {
  return std::any_of(m_objRec.begin(), m_objRec.end(), [&](const DataObjectRecord& r) {
    return r.InUse() && std::ranges::equal(r.application, application) && std::ranges::equal(r.label, label);
  });
}

// ---------------------------------------------------------------- values

HRESULT TokenHandle::ClearDataObjectFiles(DWORD dwIndex) {
  static const wchar_t* const kFn = L"TokenHandle::ClearDataObjectFiles";
  if (dwIndex >= MAX_DATA_RECORD_NUMBER) return zimo::Fail(kFn, L"ulIndex >= MAX_DATA_RECORD_NUMBER", P11_E_OBJECT_HANDLE_INVALID);
  if (m_pDevCtx == nullptr) return zimo::Fail(kFn, L"NULL == m_pDevCtx", P11_E_NO_DEVICE);
  // Every file of the record: a long value, or one a writer left behind,
  // may use any of them.
  for (DWORD n = 0; n < DATA_FILES_PER_RECORD; ++n) {
    const HRESULT hr = P11Fold(DeleteCosFile(m_pDevCtx, static_cast<WORD>(FirstFileId(dwIndex) + n)));
    if (hr != S_OK && !IsMissing(hr)) return zimo::Fail(kFn, L"Delete data object file", hr);
  }
  m_dataValueCache.erase(dwIndex);
  return S_OK;
}

HRESULT TokenHandle::WriteObject(DWORD dwIndex, std::span<const BYTE> value) {
  static const wchar_t* const kFn = L"TokenHandle::WriteObject";
  if (dwIndex >= MAX_DATA_RECORD_NUMBER) return zimo::Fail(kFn, L"ulIndex >= MAX_DATA_RECORD_NUMBER", P11_E_OBJECT_HANDLE_INVALID);
  // Past the record's 32 files a value would run into the next record's.
  if (value.empty() || value.size() > MAX_DATA_OBJECT_VALUE_LEN) {
    return zimo::Fail(kFn, L"Check value length", kValueInvalid);
  }
  HRESULT hr = ClearDataObjectFiles(dwIndex);
  if (hr != S_OK) return zimo::Fail(kFn, L"ClearDataObjectFiles", hr);
  std::vector<BYTE> stored;
  try {
    if (NeedsHeader(value)) {
      stored.assign(std::begin(kMagic), std::end(kMagic));
      stored.resize(DATA_VALUE_HEADER_LEN);
      PutLe32(stored.data() + 4, static_cast<DWORD>(value.size()));
    }
    stored.insert(stored.end(), value.begin(), value.end());
  } catch (const std::bad_alloc&) {
    Wipe(stored);
    return zimo::Fail(kFn, L"New buffer", kOutOfMemory);
  }
  for (std::size_t nOffset = 0, n = 0; nOffset < stored.size(); nOffset += MAX_FILE_CONTENT_LEN, ++n) {
    const std::size_t nPiece = std::min<std::size_t>(MAX_FILE_CONTENT_LEN, stored.size() - nOffset);
    const WORD wFile = static_cast<WORD>(FirstFileId(dwIndex) + n);
    hr = P11Fold(CreateCosFile(m_pDevCtx, wFile, static_cast<WORD>(nPiece)));
    if (hr != S_OK) {
      Wipe(stored);
      return zimo::Fail(kFn, L"Create Data Object file", hr);
    }
    hr = P11Fold(WriteCosFile(m_pDevCtx, wFile, 0, stored.data() + nOffset, static_cast<unsigned>(nPiece)));
    if (hr != S_OK) {
      Wipe(stored);
      return zimo::Fail(kFn, L"Write Data Object file", hr);
    }
  }
  Wipe(stored);
  return S_OK;
}

HRESULT TokenHandle::GetObjectContentByIndex(DWORD dwIndex, std::vector<BYTE>* pValue) {
  static const wchar_t* const kFn = L"TokenHandle::GetObjectContentByIndex";
  if (pValue == nullptr) return zimo::Fail(kFn, L"Check pValue", kArgumentsBad);
  if (dwIndex >= MAX_DATA_RECORD_NUMBER) {
    return zimo::Fail(kFn, L"Check object handle while deleting", P11_E_OBJECT_HANDLE_INVALID);
  }
  if (m_objRec[dwIndex].bUsedFlag != kUsed) return zimo::Fail(kFn, L"Check object record is usable", kRecordNotUsable);
  if (m_pDevCtx == nullptr) return zimo::Fail(kFn, L"NULL == m_pDevCtx", P11_E_NO_DEVICE);
  try {
    if (const auto it = m_dataValueCache.find(dwIndex); it != m_dataValueCache.end()) {
      *pValue = it->second;
      return S_OK;
    }
    // The size of one content file, which must be that of its piece.
    auto fileSize = [&](WORD wFile, DWORD* pdwSize) {
      BYTE rgb[4] = {};
      const HRESULT hrInfo = P11Fold(GetCosFileInfo(m_pDevCtx, wFile, kFileInfoSize, sizeof(rgb), rgb));
      *pdwSize = GetLe32(rgb);
      return hrInfo;
    };
    auto readFile = [&](WORD wFile, DWORD dwSize, std::vector<BYTE>* pOut) {
      const std::size_t nAt = pOut->size();
      pOut->resize(nAt + dwSize);
      unsigned nRead = dwSize;
      const HRESULT hrRead = P11Fold(ReadCosFile(m_pDevCtx, wFile, 0, pOut->data() + nAt, &nRead));
      if (hrRead != S_OK) return hrRead;
      return nRead == dwSize ? S_OK : kLengthInvalid;
    };
    const WORD wFirst = FirstFileId(dwIndex);
    DWORD dwSize = 0;
    HRESULT hr = fileSize(wFirst, &dwSize);
    if (hr != S_OK) return zimo::Fail(kFn, L"GetCosFileInfo: Data Object file", hr);
    if (dwSize == 0 || dwSize > MAX_FILE_CONTENT_LEN) return zimo::Fail(kFn, L"Check file length is valid", kLengthInvalid);
    std::vector<BYTE> first;
    hr = readFile(wFirst, dwSize, &first);
    if (hr != S_OK) {
      Wipe(first);
      return zimo::Fail(kFn, L"ReadCOSFile: Data Object file", hr);
    }
    std::vector<BYTE> value;
    if (!HasMagic(first)) {
      value = std::move(first);
    } else {
      // The header's length decides how many files there are and how long
      // each is; files that disagree are refused before they are read.
      const DWORD dwLen = GetLe32(first.data() + 4);
      const std::size_t nTotal = std::size_t{dwLen} + DATA_VALUE_HEADER_LEN;
      if (dwLen == 0 || dwLen > MAX_DATA_OBJECT_VALUE_LEN ||
          first.size() != std::min<std::size_t>(nTotal, MAX_FILE_CONTENT_LEN)) {
        Wipe(first);
        return zimo::Fail(kFn, L"Check data length read from cos file", kLengthInvalid);
      }
      value.reserve(dwLen);
      value.assign(first.begin() + DATA_VALUE_HEADER_LEN, first.end());
      Wipe(first);
      for (std::size_t nOffset = MAX_FILE_CONTENT_LEN, n = 1; nOffset < nTotal; nOffset += MAX_FILE_CONTENT_LEN, ++n) {
        const std::size_t nPiece = std::min<std::size_t>(MAX_FILE_CONTENT_LEN, nTotal - nOffset);
        const WORD wFile = static_cast<WORD>(wFirst + n);
        hr = fileSize(wFile, &dwSize);
        if (hr == S_OK && dwSize != nPiece) hr = kLengthInvalid;
        if (hr == S_OK) hr = readFile(wFile, dwSize, &value);
        if (hr != S_OK) {
          Wipe(value);
          return zimo::Fail(kFn, L"Read Data Object piece", hr);
        }
      }
    }
    m_dataValueCache[dwIndex] = value;
    *pValue = std::move(value);
  } catch (const std::bad_alloc&) {
    return zimo::Fail(kFn, L"!pBuf", kOutOfMemory);
  }
  return S_OK;
}

HRESULT TokenHandle::DeleteDataObjectByIndex(DWORD dwIndex) {
  static const wchar_t* const kFn = L"TokenHandle::DeleteDataObjectByIndex";
  CSPTraceHelper trace(kFn);
  if (dwIndex >= MAX_DATA_RECORD_NUMBER) {
    return zimo::Fail(kFn, L"Check object handle while deleting", P11_E_OBJECT_HANDLE_INVALID);
  }
  if (m_objRec[dwIndex].bUsedFlag != kUsed) return zimo::Fail(kFn, L"Check object record is usable", kRecordNotUsable);
  HRESULT hr = CheckUserPIN();
  if (hr != S_OK) return zimo::Fail(kFn, L"CheckUserPIN", hr);
  // The record goes first: a value whose files outlive it is garbage, a
  // record without its value would be a broken object.
  const DataObjectRecord old = m_objRec[dwIndex];
  m_objRec[dwIndex] = DataObjectRecord{};
  hr = SaveDataObjRecord();
  if (hr != S_OK) {
    m_objRec[dwIndex] = old;
    return zimo::Fail(kFn, L"Save Data Object Record file", hr);
  }
  hr = ClearDataObjectFiles(dwIndex);
  if (hr != S_OK) return zimo::Fail(kFn, L"ClearDataObjectFiles", hr);
  return S_OK;
}

void TokenHandle::ClearDataValueCache() {
  for (auto& [dwIndex, value] : m_dataValueCache) Wipe(value);
  m_dataValueCache.clear();
}

// ---------------------------------------------------------------- objects

HRESULT TokenHandle::DataObjectIndex(CK_OBJECT_HANDLE hObject, const P11SessionRights& rights, DWORD* pdwIndex) {
  static const wchar_t* const kFn = L"TokenHandle::DataObjectIndex";
  CK_OBJECT_CLASS ulClass = 0;
  if (!IsObjectHandleIDValid(hObject, &ulClass, nullptr)) return zimo::Fail(kFn, L"bRet == false", P11_E_OBJECT_HANDLE_INVALID);
  if (ulClass != CKO_DATA) return zimo::Fail(kFn, L"ulObjectType != CKO_DATA", P11_E_OBJECT_HANDLE_INVALID);
  DWORD dwIndex = 0;
  if (!DataRecordOf(static_cast<DWORD>(hObject & kDataIdentities), &dwIndex)) {
    return zimo::Fail(kFn, L"DataRecordOf", P11_E_OBJECT_HANDLE_INVALID);
  }
  if (m_objRec[dwIndex].bPrivate != 0 && !rights.bUserLoggedIn) {
    return zimo::Fail(kFn, L"Check private object needs login", kNotLoggedIn);
  }
  *pdwIndex = dwIndex;
  return S_OK;
}

HRESULT TokenHandle::CreateDataObjectByAttributes(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                                  CK_OBJECT_HANDLE* pulObjectHandleID,
                                                  const P11SessionRights& rights) {
  static const wchar_t* const kFn = L"TokenHandle::CreateDataObjectByAttributes";
  CSPTraceHelper trace(kFn);
  if (pTemplate == nullptr || ulCount == 0 || pulObjectHandleID == nullptr) {
    return zimo::Fail(kFn, L"Check arguments", kArgumentsBad);
  }
  if (!rights.bReadWrite) return zimo::Fail(kFn, L"Check read/write session", kSessionReadOnly);
  HRESULT hr = EnsureDataRecords();
  if (hr != S_OK) return zimo::Fail(kFn, L"EnsureDataRecords", hr);
  if (DataObjectCount() >= MAX_DATA_RECORD_NUMBER) {
    return zimo::Fail(kFn, L"m_ulRecordNumber >= MAX_DATA_RECORD_NUMBER", kRecordsFull);
  }
  P11DataObjectInfo info;
  hr = GetAttributeValueFromAttributeList(pTemplate, ulCount, &info);
  if (hr != S_OK) return zimo::Fail(kFn, L"GetAttributeValueFromAttributeList", hr);
  if (info.ulClass != CKO_DATA) return zimo::Fail(kFn, L"ulObjectType != CKO_DATA", kTypeInvalid);
  // CKA_APPLICATION and CKA_LABEL are empty when the template leaves them
  // out, as the standard has it; the value is what the object holds.
  if (!info.bHasValue) return zimo::Fail(kFn, L"Check value", kIncomplete);
  if (info.bPrivate && !rights.bUserLoggedIn) return zimo::Fail(kFn, L"Check private object needs login", kNotLoggedIn);
  if (info.value.size() > MAX_DATA_OBJECT_VALUE_LEN) return zimo::Fail(kFn, L"Check value length", kValueInvalid);
  if (IsDataObjectExists(info.application, info.label)) return zimo::Fail(kFn, L"IsDataObjectExists", kExists);
  // The PIN is asked before the hold, so that no other program waits on
  // the user, and checked again inside it without a dialog: another
  // program may have taken the token's verified state meanwhile. When that
  // check has no PIN to verify with (the cached one refused: the PIN was
  // changed elsewhere), the hold goes and the user is asked once more.
  std::optional<CTokenActHold> hold;
  DWORD dwIndex = 0;
  for (int nAsk = 0;; ++nAsk) {
    hr = CheckUserPIN();
    if (hr != S_OK) {
      Wipe(info.value);
      return zimo::Fail(kFn, L"CheckUserPIN", hr);
    }
    // The free record is chosen from the records as they are now: another
    // program's object made since the call began is neither written over
    // nor dropped from the record file.
    hold.emplace(m_pDevCtx, m_pChanges.get());
    hr = ReadDataRecordsToAct(*hold);
    if (hr == S_OK && IsDataObjectExists(info.application, info.label)) hr = kExists;
    dwIndex = 0;
    while (dwIndex < MAX_DATA_RECORD_NUMBER && m_objRec[dwIndex].InUse()) ++dwIndex;
    if (hr == S_OK && dwIndex == MAX_DATA_RECORD_NUMBER) hr = kRecordsFull;
    if (hr == S_OK) hr = CheckUserPIN(false);
    if (hr == P11_E_NO_PIN_TO_VERIFY && nAsk == 0) {
      hold.reset();
      continue;
    }
    if (hr != S_OK) {
      Wipe(info.value);
      return zimo::Fail(kFn, L"Check the records and the PIN where the object is made", hr);
    }
    break;
  }
  DataObjectRecord rec;
  hr = NewDataMark(&rec.dwMark);
  if (hr != S_OK) {
    Wipe(info.value);
    return zimo::Fail(kFn, L"BCryptGenRandom", hr);
  }
  hr = WriteObject(dwIndex, info.value);
  if (hr != S_OK) {
    Wipe(info.value);
    ClearDataObjectFiles(dwIndex);
    return zimo::Fail(kFn, L"WriteObject", hr);
  }
  rec.bUsedFlag = kUsed;
  rec.bPrivate = info.bPrivate ? 1 : 0;
  rec.bToken = info.bToken ? 1 : 0;
  rec.dwClass = CKO_DATA;
  rec.application = info.application;
  rec.label = info.label;
  m_objRec[dwIndex] = rec;
  hr = SaveDataObjRecord();
  if (hr != S_OK) {
    // Not on the token: neither in memory, nor its files.
    m_objRec[dwIndex] = DataObjectRecord{};
    ClearDataObjectFiles(dwIndex);
    Wipe(info.value);
    return zimo::Fail(kFn, L"SaveDataObjRecord", hr);
  }
  hr = DataObjectHandle(dwIndex, pulObjectHandleID);
  if (hr != S_OK) {
    Wipe(info.value);
    return zimo::Fail(kFn, L"DataObjectHandle", hr);
  }
  m_dataValueCache[dwIndex] = std::move(info.value);
  return S_OK;
}

HRESULT TokenHandle::GetAttributeByHandle(CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                          const P11SessionRights& rights) {
  static const wchar_t* const kFn = L"TokenHandle::GetAttributeByHandle";
  if (pTemplate == nullptr || ulCount == 0) {
    return zimo::Fail(kFn, L"pTemplate == NULL || ulCount == 0", kArgumentsBad);
  }
  DWORD dwIndex = 0;
  HRESULT hr = DataObjectIndex(hObject, rights, &dwIndex);
  if (hr != S_OK) return zimo::Fail(kFn, L"DataObjectIndex", hr);
  const DataObjectRecord& rec = m_objRec[dwIndex];
  CP11AttributeAnswer answer;
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    CK_ATTRIBUTE& attr = pTemplate[i];
    switch (attr.type) {
      case CKA_CLASS: answer.Ulong(attr, rec.dwClass); break;
      case CKA_TOKEN: answer.Bool(attr, rec.bToken != 0); break;
      case CKA_PRIVATE: answer.Bool(attr, rec.bPrivate != 0); break;
      case CKA_MODIFIABLE: answer.Bool(attr, true); break;
      case CKA_LABEL: answer.Bytes(attr, rec.label.data(), rec.label.size()); break;
      case CKA_APPLICATION: answer.Bytes(attr, rec.application.data(), rec.application.size()); break;
      case CKA_VALUE: {
        std::vector<BYTE> value;
        hr = GetObjectContentByIndex(dwIndex, &value);
        if (hr != S_OK) return zimo::Fail(kFn, L"GetObjectContentByIndex", hr);
        answer.Bytes(attr, value.data(), value.size());
        Wipe(value);
        break;
      }
      // The token's records keep no object identifier: it reads as the
      // standard's default, like every other attribute of the class.
      default: AnswerByRule(answer, attr, CKO_DATA, kAnyKeyType); break;
    }
  }
  return answer.Result();
}

HRESULT TokenHandle::SetAttributeByHandle(CK_OBJECT_HANDLE hObject, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                          const P11SessionRights& rights) {
  static const wchar_t* const kFn = L"TokenHandle::SetAttributeByHandle";
  CSPTraceHelper trace(kFn);
  if (pTemplate == nullptr || ulCount == 0) {
    return zimo::Fail(kFn, L"pTemplate == NULL || ulCount == 0", kArgumentsBad);
  }
  DWORD dwIndex = 0;
  HRESULT hr = DataObjectIndex(hObject, rights, &dwIndex);
  if (hr != S_OK) return zimo::Fail(kFn, L"DataObjectIndex", hr);
  if (!rights.bReadWrite) return zimo::Fail(kFn, L"Check read/write session", kSessionReadOnly);
  // The handle is checked, and the record file written, against the
  // records as they are in this hold.
  const CTokenActHold hold(m_pDevCtx, m_pChanges.get());
  hr = ReadDataRecordsToAct(hold);
  if (hr != S_OK) return zimo::Fail(kFn, L"ReadDataRecordsToAct", hr);
  hr = DataObjectIndex(hObject, rights, &dwIndex);
  if (hr != S_OK) return zimo::Fail(kFn, L"DataObjectIndex where it acts", hr);
  // The new record is built aside and checked whole; nothing changes for
  // a template with one bad entry.
  DataObjectRecord rec = m_objRec[dwIndex];
  std::span<const BYTE> value;
  bool bValue = false;
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    const CK_ATTRIBUTE& attr = pTemplate[i];
    if (attr.pValue == nullptr) return zimo::Fail(kFn, L"check attribute value is not null", kValueInvalid);
    const auto* const pb = static_cast<const BYTE*>(attr.pValue);
    switch (attr.type) {
      case CKA_CLASS: {
        CK_ULONG ul = 0;
        if (attr.ulValueLen != sizeof(ul)) return zimo::Fail(kFn, L"check attribute value length", kValueInvalid);
        std::memcpy(&ul, pb, sizeof(ul));
        // An object's class and its place on the token are fixed once made.
        if (ul != rec.dwClass) return zimo::Fail(kFn, L"CKA_CLASS is read-only", kReadOnly);
        break;
      }
      case CKA_TOKEN:
        if (attr.ulValueLen != sizeof(CK_BBOOL)) return zimo::Fail(kFn, L"check attribute value length", kValueInvalid);
        if ((*pb != 0) != (rec.bToken != 0)) return zimo::Fail(kFn, L"CKA_TOKEN is read-only", kReadOnly);
        break;
      case CKA_PRIVATE:
        if (attr.ulValueLen != sizeof(CK_BBOOL)) return zimo::Fail(kFn, L"check attribute value length", kValueInvalid);
        rec.bPrivate = *pb != 0 ? 1 : 0;
        break;
      case CKA_LABEL:
      case CKA_APPLICATION:
        if (attr.ulValueLen > kFieldLen) return zimo::Fail(kFn, L"check attribute value length", kValueInvalid);
        (attr.type == CKA_LABEL ? rec.label : rec.application).assign(pb, pb + attr.ulValueLen);
        break;
      case CKA_VALUE:
        if (attr.ulValueLen == 0 || attr.ulValueLen > MAX_DATA_OBJECT_VALUE_LEN) {
          return zimo::Fail(kFn, L"check attribute value length", kValueInvalid);
        }
        value = std::span<const BYTE>(pb, attr.ulValueLen);
        bValue = true;
        break;
      default:
        // The class's other attributes are not kept by the token's records.
        if (FindAttributeRule(CKO_DATA, kAnyKeyType, attr.type) != nullptr) {
          return zimo::Fail(kFn, L"Attribute kept by no record", kReadOnly);
        }
        return zimo::Fail(kFn, L"Attribute type not support", kTypeInvalid);
    }
  }
  // Application and label keep naming one object.
  for (DWORD i = 0; i < MAX_DATA_RECORD_NUMBER; ++i) {
    if (i != dwIndex && m_objRec[i].InUse() && m_objRec[i].application == rec.application &&
        m_objRec[i].label == rec.label) {
      return zimo::Fail(kFn, L"IsDataObjectExists", kExists);
    }
  }
  if (bValue) {
    hr = WriteObject(dwIndex, value);
    if (hr != S_OK) return zimo::Fail(kFn, L"WriteObject", hr);
  }
  const DataObjectRecord old = m_objRec[dwIndex];
  m_objRec[dwIndex] = rec;
  hr = SaveDataObjRecord();
  if (hr != S_OK) {
    m_objRec[dwIndex] = old;
    return zimo::Fail(kFn, L"Update Data Object Record file", hr);
  }
  // Still the object the handle was handed out for, under its new label.
  m_issuedData[dwIndex].record = rec;
  return S_OK;
}

}  // namespace zimo::p11
