// The private halves of this project's test root keys. Only simulated tokens
// hold them: they sign each token's authentication key the way an issuer
// signs a real token's, so the product's check against its compiled-in
// public halves passes for simulated tokens and nothing else.
#pragma once

#include <zimo/sim/SimTokenCrypto.h>

namespace zimo::sim {

const CSimSm2Key& SimRootKeySm2();
const CSimRsaKey& SimRootKeyRsa();

// The issuer's administrator key pairs. Every simulated token holds them
// (its SignWithAdminKey signs with them) and checks an administrator's
// unlock or reset answer against their public halves.
const CSimSm2Key& SimAdminKeySm2();
const CSimRsaKey& SimAdminKeyRsa();

// A second issuer's root key pairs: the product does not compile them in, so
// a token signed by one is admitted only where the machine's issuer-roots
// setting lists its public half (SimIssuerRootPublic*).
const CSimSm2Key& SimIssuerRootKeySm2();
const CSimRsaKey& SimIssuerRootKeyRsa();

// A key pair of each kind that no root vouches for: what a forged token
// signs its authentication key with.
const CSimSm2Key& SimStrangerKeySm2();
const CSimRsaKey& SimStrangerKeyRsa();

}  // namespace zimo::sim
