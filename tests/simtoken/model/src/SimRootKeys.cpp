// Test fixture: the root private keys. Never part of the product.
#include <zimo/sim/SimRootKeys.h>

#include <cstdlib>

namespace zimo::sim {

namespace {

// SM2, recommended curve; public X 41ce0825..., Y c45ac473...
constexpr const char kSm2RootD[] = "a71c0c5f199d460320215353ce01256dfa4003980bb3ba2621c5e18e269f8ad7";

// RSA-1024, e = 65537.
constexpr const char kRsaRootN[] =
    "d850f89ace47bfa02cf3805e7cda27e18c259f1e1921063896f1e93384954ee1f29761cca185970cdfef74a3b986a9124c89656669c982"
    "5a3809f0654dd244dfc655702a8990751d50e6cb4919f1cbd686d24c749f262c013f2b205a1ba0b6ee3d8c02dfa77096c3455967994de8"
    "22991e16bd41cd69a50508870ef1682cc96b";
constexpr const char kRsaRootD[] =
    "5c41d475b9cab1f8af933ec98db8415019c4a5e361564b5ff148c56bfa7cef82c0433e2bd72bb1ab850a8c959377d23e02b48ab1ae268a"
    "58ce13b71a8da1434be06ea8d96358df23cb387132969bf40130d372f2863a1409fa2072bd0bf812e150f6462e2b151e3cdddc7d13909e"
    "0b80bdb0227277ce5b51e0fd560368951e11";
constexpr const char kRsaExponent[] = "010001";

// The issuer's administrator keys: what an administrator's token signs
// unlock and reset answers with, and what every token checks them against.
constexpr const char kSm2AdminD[] = "5d1c2ffdcf1c8960a8bd7b356598207f7060e7ac19b8677a4fa547de2f77b3a7";
constexpr const char kRsaAdminN[] =
    "adeb7ccf2d8ceb31ba5cca94ab15c61f5f3f916b65cfaa25a7c9f903d5171fa4fb48048b3e567f5b5225f8147b7423691c3815a71b43af"
    "8ff0b87b000c4ef156615da2b9d69b03005d00792b71e402297570e85dafbfb24e863232ba98b1ff6b637717912f08aee885ae6dc4a5d6"
    "04cc6a232afddb5ad3850a99115e2fdbbedf";
constexpr const char kRsaAdminD[] =
    "acf432f100d65389e74fa1b1c89565aa0b19772ebb579157d30d3a92821575c5a6920edabe0a5caa5efe1d3f99297c91699ba884becb47"
    "cab7d36d9635a747bd40240d42cbd4b129b58ec80fcc387b4b72b2df0d7c5705fd8d96f3b29020b7f8cab2a18ec489f93385319adc1044"
    "ed444d726e68eb94745c33cce951de570f89";

// A second issuer's roots, known to the product only through the machine
// setting a test writes.
constexpr const char kSm2IssuerD[] = "f4da399fc4060dc13888cdf5b14908df90c8a3cf79435716bda71ae83c02f58d";
constexpr const char kRsaIssuerN[] =
    "cd03c87926d4fea37ea44f6acd2be18423337810eb83e852cdd187d9812cef1209e49064a6739827a111b707037efaefe2bb40d0d552"
    "18b06879b295e163c522e69ffee56586dc4dc935ffbc919aea1ec94e27673f365f7c4343ae2e81c811f5edde5c27f34c2c7a9359c6fd"
    "d1fe3a744a3b9567a82beec7e543b737e6c378dd";
constexpr const char kRsaIssuerD[] =
    "1df651943332a9cc6733c84f8990c232b79a4c0fdcfbb83671d20f92a0285b003de5e39c721f2ebb8bf4b4d51793b544ddd41412f13a40"
    "5577cf61643a3e848ee43d8b195aeb068607e50d09dea6ab541ae6a8d8b56d985861ca8a139bf791e8aa54717bc96fd7de9b55889d4d03"
    "bf0aeb979aa2a11da0fb78a31c2538d68499";

// A fixture that does not load is a broken build, not a test outcome.
template <typename T>
const T& Required(const std::optional<T>& value) {
  if (!value) {
    std::abort();
  }
  return *value;
}

}  // namespace

const CSimSm2Key& SimRootKeySm2() {
  static const auto s_key = CSimSm2Key::FromHex(kSm2RootD);
  return Required(s_key);
}

const CSimRsaKey& SimRootKeyRsa() {
  static const auto s_key = CSimRsaKey::FromHex(kRsaRootN, kRsaExponent, kRsaRootD);
  return Required(s_key);
}

const CSimSm2Key& SimAdminKeySm2() {
  static const auto s_key = CSimSm2Key::FromHex(kSm2AdminD);
  return Required(s_key);
}

const CSimRsaKey& SimAdminKeyRsa() {
  static const auto s_key = CSimRsaKey::FromHex(kRsaAdminN, kRsaExponent, kRsaAdminD);
  return Required(s_key);
}

const CSimSm2Key& SimIssuerRootKeySm2() {
  static const auto s_key = CSimSm2Key::FromHex(kSm2IssuerD);
  return Required(s_key);
}

const CSimRsaKey& SimIssuerRootKeyRsa() {
  static const auto s_key = CSimRsaKey::FromHex(kRsaIssuerN, kRsaExponent, kRsaIssuerD);
  return Required(s_key);
}

const CSimSm2Key& SimStrangerKeySm2() {
  static const auto s_key = CSimSm2Key::Generate();
  return Required(s_key);
}

const CSimRsaKey& SimStrangerKeyRsa() {
  static const auto s_key = CSimRsaKey::Generate(1024);
  return Required(s_key);
}

}  // namespace zimo::sim
