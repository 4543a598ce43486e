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

const CSimSm2Key& SimStrangerKeySm2() {
  static const auto s_key = CSimSm2Key::Generate();
  return Required(s_key);
}

const CSimRsaKey& SimStrangerKeyRsa() {
  static const auto s_key = CSimRsaKey::Generate(1024);
  return Required(s_key);
}

}  // namespace zimo::sim
