/*
 * Converts an SM2 ciphertext from DER, with the nodes X, Y, hash and cipher text, to a flat string
 * in the order X, Y, cipher text, hash. The output vector is replaced only after the checks and
 * copies are done, so a failure leaves it unchanged.
 */
#include <zimo/CSPTrace.h>
#include <zimo/pkcs11/AsnNode.h>
#include <zimo/pkcs11/P11Types.h>
#include <zimo/pkcs11/Sm2Cipher.h>

#include <algorithm>
#include <new>

namespace {

constexpr std::size_t kCoordinate = 32;
// DER puts a zero octet before an INTEGER whose top bit is set, so a 32-byte coordinate may arrive
// as 33.
constexpr std::size_t kCoordinateMax = 33;

// Copies the last min(32, length) octets of a coordinate right-aligned.
void PutCoordinate(const AsnNode& node, BYTE* pbyOut) {
  // A 33-octet value loses its first octet; a 31-octet value starts at offset 1, and the byte
  // before it stays zero only because the caller zeroed the buffer.
  const std::size_t nLen = node.nContentLength;
  const std::size_t nTake = std::min(nLen, kCoordinate);
  std::copy_n(node.Content() + (nLen - nTake), nTake, pbyOut + (kCoordinate - nTake));
}

}  // namespace

HRESULT Decode_SM2Cipher(const BYTE* pbyDer, std::uint32_t nDerLen, std::vector<BYTE>* pRaw) {
  static const wchar_t* const kFn = L"Decode_SM2Cipher";
  CSPTraceHelper trace(kFn);
  if (pbyDer == nullptr || pRaw == nullptr) {
    return zimo::Fail(kFn, L"Check arguments", E_INVALIDARG);
  }
  AsnNode* pRootRaw = nullptr;
  const int nDecode = DecodeASN1MemoryEx(pbyDer, nDerLen, &pRootRaw);
  // Ownership is taken before the result is tested, so the early returns below release the tree
  // too.
  const AsnTreePtr pRoot(pRootRaw);
  if (nDecode != 0 || !pRoot) {
    return zimo::Fail(kFn, L"DecodeASN1MemoryEx", P11_E_FAIL);
  }
  if (pRoot->vetNodes.size() != 4) {
    return zimo::Fail(kFn, L"Invalid SM2Cipher nodes number.", P11_E_FAIL);
  }
  const AsnNode& x = *pRoot->vetNodes[0];
  const AsnNode& y = *pRoot->vetNodes[1];
  const AsnNode& hash = *pRoot->vetNodes[2];
  const AsnNode& cipher = *pRoot->vetNodes[3];
  if (x.nContentLength > kCoordinateMax) {
    return zimo::Fail(kFn, L"Check XCoordinate size", P11_E_FAIL);
  }
  if (y.nContentLength > kCoordinateMax) {
    return zimo::Fail(kFn, L"Check YCoordinate size", P11_E_FAIL);
  }
  if (hash.nContentLength != SM3_HASH_SIZE) {
    return zimo::Fail(kFn, L"Check HASH size", P11_E_FAIL);
  }
  // Every node's content lies inside the input: the decoder checks each
  // length against its parent and the buffer.
  const std::size_t nCipher = cipher.nContentLength;
  std::vector<BYTE> raw;
  try {
    // A 16-byte cipher text gives 64 + 16 + 32 = 112 bytes.
    raw.assign(2 * kCoordinate + nCipher + SM3_HASH_SIZE, 0);
  } catch (const std::bad_alloc&) {
    return zimo::Fail(kFn, L"Allocate SM2 cipher", E_OUTOFMEMORY);
  }
  PutCoordinate(x, raw.data());
  PutCoordinate(y, raw.data() + kCoordinate);
  std::copy_n(cipher.Content(), nCipher, raw.data() + 2 * kCoordinate);
  std::copy_n(hash.Content(), SM3_HASH_SIZE, raw.data() + 2 * kCoordinate + nCipher);
  *pRaw = std::move(raw);
  zimo::Pass(kFn, L"Decode SM2Cipher");
  return S_OK;
}
