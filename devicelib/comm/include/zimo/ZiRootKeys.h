// The root public keys compiled into the device library: the SM2 family's
// and the RSA family's. A token's exported authentication key must carry a
// signature by the root of its family.
#pragma once

#include <zimo/ZiDefs.h>

const ZI_SM2_PUBLIC_KEY& ZiRootKeySM2();
const ZI_RSA_PUBLIC_KEY& ZiRootKeyRSA();
