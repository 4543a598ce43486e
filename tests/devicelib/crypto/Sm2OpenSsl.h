// OpenSSL's own SM2 as the interoperability oracle.
#pragma once

#include <zimo/test/OsslOracle.h>

#include "CryptoTestUtil.h"

using zimo::test::OsslSm2Crypt;
using zimo::test::OsslSm2DigestSignOrVerify;
using zimo::test::OsslSm2Key;
