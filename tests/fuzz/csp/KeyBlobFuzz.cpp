// Every parser and unpadder of the key import and decryption on arbitrary
// bytes: none may read outside them, and what they hand back must lie
// inside them. The envelope addresses a PRIVATEKEYBLOB names are never
// followed here (nor by the parser).
#include <zimo/csp/formats/KeyBlobFormats.h>

#include <array>
#include <cstdlib>
#include <vector>

namespace {

using namespace zimo::csp;

void CheckInside(ConstByteSpan inner, const BYTE* pbyData, std::size_t nSize) {
  if (inner.empty()) return;
  if (inner.data() < pbyData || inner.data() + inner.size() > pbyData + nSize) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const BYTE* pbyData, std::size_t nSize) {
  const ConstByteSpan input(pbyData, nSize);

  SSimpleBlob simple{};
  if (ParseSimpleBlob(input, &simple) == nullptr) {
    if (simple.wrappedKey.empty()) std::abort();
    CheckInside(simple.wrappedKey, pbyData, nSize);
  }

  SPrivateKeyBlob priv{};
  if (ParsePrivateKeyBlob(input, &priv) == nullptr) {
    if (priv.eForm == EPrivateKeyForm::kRsaPlain) {
      CheckInside(priv.body, pbyData, nSize);
      if (priv.body.size() != RsaPlainBodySize(priv.dwBitLen)) std::abort();
      // What the import makes of a body the parser took must never fail.
      if (priv.dwBitLen == 2048) {
        std::array<BYTE, kRsa2048KeyPairSize> block{};
        if (!MakeRsa2048KeyPair(priv.body, priv.dwPublicExponent, block)) std::abort();
      } else {
        std::array<BYTE, kRsaKeyRecordSize> record{};
        if (!MakeRsaKeyRecord(priv.body, priv.dwBitLen, priv.dwPublicExponent, record)) std::abort();
      }
    } else if (priv.pbyEnvelope == nullptr || priv.dwEnvelopeLen == 0) {
      std::abort();
    }
  }

  SRsaEnvelope envelope{};
  if (ParseRsaEnvelope(input, &envelope) == nullptr) {
    CheckInside(envelope.wrappedKey, pbyData, nSize);
    CheckInside(envelope.encryptedKey, pbyData, nSize);
  }

  DWORD dwOffset = 0;
  if (FindPkcs1Type2Message(input, &dwOffset) && (dwOffset < 11 || dwOffset > nSize)) std::abort();

  std::vector<BYTE> copy(input.begin(), input.end());
  if (DecodeOaepSha1Block(copy, &dwOffset) && (dwOffset < kOaepSha1Overhead || dwOffset > nSize)) std::abort();

  copy.assign(input.begin(), input.end());
  MoveSm2BytesAfterC1ToEnd(copy);
  return 0;
}
