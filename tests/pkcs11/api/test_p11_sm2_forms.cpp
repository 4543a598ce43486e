// The module's SM2 forms as an application receives them, written out for
// test_sm2_forms_openssl.sh, which runs the OpenSSL commands of docs/pkcs11-module.md on them:
// a key pair made through the module, its CKA_SM2_X and CKA_SM2_Y, and a
// CKM_SM2_SM3_SIGN signature of a document. Only when ZIMO_SM2_FORMS_OUT
// names a folder (the script's); skipped otherwise.
#include "ModuleBed.h"

#include "../attrs/P11Template.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace zimo::test {
namespace {

using Bytes = std::vector<BYTE>;

constexpr char kDocument[] = "The quarterly report, as the application signed it.\n";

// The file is opened in binary mode so that the newline in the document isn't turned into CR LF on
// Windows, which would change the bytes that were signed. fclose stands before bOk in the
// condition, so the file is closed after a short write too, and a failed flush at close counts as
// a failure.
bool WriteFile(const std::string& strPath, const void* pData, std::size_t cb) {
  FILE* pFile = std::fopen(strPath.c_str(), "wb");
  if (pFile == nullptr) return false;
  const bool bOk = std::fwrite(pData, 1, cb, pFile) == cb;
  return std::fclose(pFile) == 0 && bOk;
}

// Reads one attribute in a single call into 64 bytes, then cuts the result to the length the
// module wrote back. A failed call gives an empty vector, which the callers' size checks catch.
Bytes Attribute(CK_FUNCTION_LIST* pList, CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_TYPE type) {
  Bytes value(64);
  CK_ATTRIBUTE attr{type, value.data(), static_cast<CK_ULONG>(value.size())};
  if (pList->C_GetAttributeValue(h, hObject, &attr, 1) != CKR_OK) return {};
  value.resize(attr.ulValueLen);
  return value;
}

class Sm2FormsForOpenSsl : public CModuleTest {};

TEST_F(Sm2FormsForOpenSsl, WritesAKeyAndASignatureOfTheDocument) {
  const char* pszOut = std::getenv("ZIMO_SM2_FORMS_OUT");
  // Skips before a token is added; an empty variable counts as unset.
  if (pszOut == nullptr || *pszOut == '\0') GTEST_SKIP() << "ZIMO_SM2_FORMS_OUT names no folder";
  const std::string strOut = pszOut;

  AddToken(Identity(19));
  const std::vector<CK_SLOT_ID> slots = InitAndSlots();
  ASSERT_EQ(slots.size(), 1u);
  const CK_SESSION_HANDLE h = Open(slots[0]);
  ASSERT_EQ(Login(h), CKR_OK);

  CP11Template pub, pri;
  // Class and key type are left out here because the generation mechanism implies them. Both
  // halves carry the same CKA_ID.
  pub.Bool(CKA_TOKEN, true).Bool(CKA_VERIFY, true).Bytes(CKA_ID, {'f', 'o', 'r', 'm', 's'});
  pri.Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true).Bool(CKA_SIGN, true).Bytes(CKA_ID, {'f', 'o', 'r', 'm', 's'});
  CK_MECHANISM gen{CKM_SM2_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE hPub = 0, hPri = 0;
  ASSERT_EQ(P()->C_GenerateKeyPair(h, &gen, pub.data(), pub.size(), pri.data(), pri.size(), &hPub, &hPri), CKR_OK);

  const Bytes x = Attribute(P(), h, hPub, CKA_SM2_X);
  const Bytes y = Attribute(P(), h, hPub, CKA_SM2_Y);
  ASSERT_EQ(x.size(), 32u);
  ASSERT_EQ(y.size(), 32u);

  CK_MECHANISM sign{CKM_SM2_SM3_SIGN, nullptr, 0};
  ASSERT_EQ(P()->C_SignInit(h, &sign, hPri), CKR_OK);
  Bytes signature(64);
  CK_ULONG ulSignature = static_cast<CK_ULONG>(signature.size());
  // The count leaves out the terminating NUL (sizeof minus 1), and the doc file is written with
  // the same count, so signature and file cover the same bytes.
  ASSERT_EQ(P()->C_Sign(h, reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(kDocument)),
                        static_cast<CK_ULONG>(sizeof kDocument - 1), signature.data(), &ulSignature),
            CKR_OK);
  // The signature vector is written out at its full 64 bytes, so a shorter result must stop here.
  ASSERT_EQ(ulSignature, 64u);

  ASSERT_TRUE(WriteFile(strOut + "\\x.bin", x.data(), x.size()));
  ASSERT_TRUE(WriteFile(strOut + "\\y.bin", y.data(), y.size()));
  ASSERT_TRUE(WriteFile(strOut + "\\sig.bin", signature.data(), signature.size()));
  ASSERT_TRUE(WriteFile(strOut + "\\doc", kDocument, sizeof kDocument - 1));
  // Both keys are token objects, which outlive the session unless destroyed.
  P()->C_DestroyObject(h, hPri);
  P()->C_DestroyObject(h, hPub);
}

}  // namespace
}  // namespace zimo::test
