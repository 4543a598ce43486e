// Drives the session operations with random call sequences against the fake
// token: two sessions, every key, every mechanism and a few foreign ones,
// inputs of random lengths, outputs null, short, exact or roomy. Each output
// buffer is exactly as large as the length the call is given, so a write
// past it is an ASan report. After every call: the states stay in range, a
// length answer or a refusal for a short buffer leaves the state as it was,
// a written length never exceeds the capacity, and every result is OK or
// one of the module's own cryptoki codes.
#include "FakeCryptoToken.h"

#include <zimo/pkcs11/ops/CryptoMechanisms.h>

#include <cstddef>
#include <cstdint>
#include <vector>

using namespace zimo::p11;
using namespace zimo::p11::ops;

namespace {

// Turns the fuzz input into a stream of choices. Reading past the end is allowed and yields 0, so
// callers need no length checks and a step cut short by the end of the input still gets a full set
// of values.
class CReader {
 public:
  CReader(const std::uint8_t* p, std::size_t n) : m_p(p), m_n(n) {}
  bool Empty() const { return m_n == 0; }
  std::uint8_t Byte() {
    if (m_n == 0) return 0;
    --m_n;
    return *m_p++;
  }
  std::uint32_t Word() { return static_cast<std::uint32_t>(Byte()) << 8 | Byte(); }

 private:
  const std::uint8_t* m_p;
  std::size_t m_n;
};

constexpr CK_OBJECT_HANDLE kKeys[] = {
    zimo::test::kRsaPub,  zimo::test::kRsaPri,  zimo::test::kRsa1024Pub, zimo::test::kRsa1024Pri, zimo::test::kSm2Pub,
    zimo::test::kSm2Pri,  zimo::test::kExchPri, zimo::test::kSinglePri,  zimo::test::kDesKey,     zimo::test::kDes3Key,
    zimo::test::kRc4Key,  zimo::test::kDes3TwoKey, zimo::test::kCert,    zimo::test::kMissing,
};

// One byte picks a row from the three tables laid end to end, plus two extra slots. With tables of
// 5, 4 and 3 rows the modulus is 14: byte 26 gives 12, which drops to 7 and then 3, the digest
// count, so MechanismNoRowTakes() is used; byte 27 ends at 4 and gives CKM_AES_CBC.
CK_MECHANISM_TYPE PickMechanism(std::uint8_t by) {
  const auto ciphers = CipherMechanisms();
  const auto signs = SignMechanisms();
  const auto digests = DigestMechanisms();
  std::size_t i = by % (ciphers.size() + signs.size() + digests.size() + 2);
  if (i < ciphers.size()) return ciphers[i].ulMechanism;
  i -= ciphers.size();
  if (i < signs.size()) return signs[i].ulMechanism;
  i -= signs.size();
  if (i < digests.size()) return digests[i].ulMechanism;
  return i == digests.size() ? zimo::test::MechanismNoRowTakes() : CKM_AES_CBC;
}

// Only the upper half is tested: 0x80070001 passes, while a success code other than S_OK, such as
// 1, traps.
void CheckResult(HRESULT hr) {
  if (hr != S_OK && (static_cast<std::uint32_t>(hr) & 0xFFFF0000u) != 0x80070000u) __builtin_trap();
}

void CheckStates(const P11SessionCrypto& c) {
  for (const P11OperationRecord* p :
       {&c.stEncryptOperation, &c.stDecryptOperation, &c.stSignOperation, &c.stVerifyOperation}) {
    if (p->ulOperationState > kOpFinal) __builtin_trap();
  }
  if (c.ulHashState > kOpFinal) __builtin_trap();
}

}  // namespace

// The token and both sessions are rebuilt for each input, so a crash replays from its input alone.
// The two sessions share one token.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
  CReader in(pData, nSize);
  zimo::test::CFakeCryptoToken token;
  token.plainLen = in.Byte();
  P11SessionCrypto sessions[2];
  // Emptiness is tested only here, so a step that starts on the last byte runs with zeros for
  // everything after it, which makes it an EncryptInit.
  for (int nStep = 0; nStep < 64 && !in.Empty(); ++nStep) {
    P11SessionCrypto& crypto = sessions[in.Byte() & 1];
    const P11SessionRef ref{S_OK, &crypto, &token};
    const std::uint8_t byOp = in.Byte() % 20;
    // Bits 0-1 choose the capacity, bit 2 forces a null output, and bits 6-7 both set give the
    // token a failure code. 0x07, for example, is a null pointer with a claimed length of 600.
    const std::uint8_t byOut = in.Byte();
    // Assigned on every step, because the token outlives the step and a failure would otherwise
    // carry over into later calls.
    token.hrFail = (byOut & 0xC0) == 0xC0 ? static_cast<HRESULT>(0x80070001u) : S_OK;
    std::vector<BYTE> input(in.Word() % 600);
    for (BYTE& b : input) b = in.Byte();
    // The parameter is 0 to 9 zero bytes; only its length comes from the input. It is freed when
    // the step ends, so an operation that kept the pointer for a later call would read freed
    // memory.
    std::vector<BYTE> param(in.Byte() % 10);
    CK_MECHANISM mech{PickMechanism(in.Byte()), param.empty() ? nullptr : param.data(),
                      static_cast<CK_ULONG>(param.size())};
    const CK_OBJECT_HANDLE hKey = kKeys[in.Byte() % std::size(kKeys)];
    // Output: null, or exactly as many bytes as the length says.
    const CK_ULONG ulCapacity = (byOut & 3) == 0 ? 0 : (byOut & 3) == 1 ? in.Byte() : (byOut & 3) == 2 ? 8 : 600;
    std::vector<BYTE> out(ulCapacity);
    BYTE* pOut = (byOut & 4) != 0 || ulCapacity == 0 ? nullptr : out.data();
    CK_ULONG ulLen = ulCapacity;
    // data() of an empty vector need not be null, so null is passed explicitly.
    const BYTE* pIn = input.empty() ? nullptr : input.data();
    const CK_ULONG ulIn = static_cast<CK_ULONG>(input.size());

    // Must be taken before the switch; it is the reference for the check on a too-small buffer.
    const CK_ULONG rgulBefore[5] = {crypto.stEncryptOperation.ulOperationState,
                                    crypto.stDecryptOperation.ulOperationState,
                                    crypto.stSignOperation.ulOperationState,
                                    crypto.stVerifyOperation.ulOperationState, crypto.ulHashState};
    HRESULT hr = S_OK;
    // Cleared by the calls that are not given &ulLen, since the length checks below would mean
    // nothing for them.
    bool bHasOutput = true;
    switch (byOp) {
      case 0: hr = CSessionCrypto::EncryptInit(ref, &mech, hKey); bHasOutput = false; break;
      case 1: hr = CSessionCrypto::Encrypt(ref, pIn, ulIn, pOut, &ulLen); break;
      case 2: hr = CSessionCrypto::EncryptUpdate(ref, pIn, ulIn, pOut, &ulLen); break;
      case 3: hr = CSessionCrypto::EncryptFinal(ref, pOut, &ulLen); break;
      case 4: hr = CSessionCrypto::DecryptInit(ref, &mech, hKey); bHasOutput = false; break;
      case 5: hr = CSessionCrypto::Decrypt(ref, pIn, ulIn, pOut, &ulLen); break;
      case 6: hr = CSessionCrypto::DecryptUpdate(ref, pIn, ulIn, pOut, &ulLen); break;
      case 7: hr = CSessionCrypto::DecryptFinal(ref, pOut, &ulLen); break;
      case 8: hr = CSessionCrypto::SignInit(ref, &mech, hKey); bHasOutput = false; break;
      case 9: hr = CSessionCrypto::Sign(ref, pIn, ulIn, pOut, &ulLen); break;
      case 10: hr = CSessionCrypto::SignUpdate(ref, pIn, ulIn); bHasOutput = false; break;
      case 11: hr = CSessionCrypto::SignFinal(ref, pOut, &ulLen); break;
      case 12: hr = CSessionCrypto::VerifyInit(ref, &mech, hKey); bHasOutput = false; break;
      // Here the buffer is the signature to check, an input of zero bytes, so a null choice falls
      // back to out.data() to keep pointer and length in agreement.
      case 13: hr = CSessionCrypto::Verify(ref, pIn, ulIn, pOut != nullptr ? pOut : out.data(), ulCapacity); bHasOutput = false; break;
      case 14: hr = CSessionCrypto::DigestInit(ref, &mech); bHasOutput = false; break;
      case 15: hr = CSessionCrypto::Digest(ref, pIn, ulIn, pOut, &ulLen); break;
      case 16: hr = CSessionCrypto::DigestUpdate(ref, pIn, ulIn); bHasOutput = false; break;
      case 17: hr = CSessionCrypto::DigestFinal(ref, pOut, &ulLen); break;
      case 18: hr = CSessionCrypto::ResetContextStatus(ref); bHasOutput = false; break;
      // Reached only by value 19. The reference carries a failure code beside a usable session and
      // token, and Encrypt must still refuse it.
      default: {
        const P11SessionRef closed{static_cast<HRESULT>(0x800700B0u), &crypto, &token};
        hr = CSessionCrypto::Encrypt(closed, pIn, ulIn, pOut, &ulLen);
        if (hr != P11Hr(CKR_SESSION_HANDLE_INVALID)) __builtin_trap();
        break;
      }
    }
    CheckResult(hr);
    CheckStates(crypto);
    if (bHasOutput) {
      // A null output is exempt, since a length query may rightly answer more than the capacity
      // passed in.
      if (hr == S_OK && pOut != nullptr && ulLen > ulCapacity) __builtin_trap();
      // A too-small buffer ends nothing.
      if (hr == P11Hr(CKR_BUFFER_TOO_SMALL)) {
        // The refusal must also report a larger length: with a capacity of 8, at least 9.
        if (ulLen <= ulCapacity) __builtin_trap();
        const CK_ULONG rgulAfter[5] = {crypto.stEncryptOperation.ulOperationState,
                                       crypto.stDecryptOperation.ulOperationState,
                                       crypto.stSignOperation.ulOperationState,
                                       crypto.stVerifyOperation.ulOperationState, crypto.ulHashState};
        // All five states are compared, so a refused call that disturbs another operation of the
        // same session is caught too.
        for (int i = 0; i < 5; ++i) {
          if (rgulAfter[i] != rgulBefore[i]) __builtin_trap();
        }
      }
    }
  }
  return 0;
}
