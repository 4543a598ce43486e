#pragma once

#include "ModuleFrame.h"

namespace zimo::p11 {

class TokenHandle;

enum class ESessionNeed { Any, ReadWrite };

// The session check of a session entry point: the handle names an open
// session (else CKR_SESSION_HANDLE_INVALID), a read/write one where need
// says so (else CKR_SESSION_READ_ONLY); with ppToken, the slot's token
// object.
CK_RV CheckSession(const CEntryFrame& frame, CK_SESSION_HANDLE hSession, ESessionNeed need, CK_FLAGS* pulFlags,
                   TokenHandle** ppToken);

}  // namespace zimo::p11
