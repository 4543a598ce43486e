#pragma once

#include "ModuleFrame.h"

namespace zimo::p11 {

enum class ESessionNeed { Any, ReadWrite };

// The session check of a session entry point: the handle names an open
// session (else CKR_SESSION_HANDLE_INVALID), a read/write one where need
// says so (else CKR_SESSION_READ_ONLY), of a set with its token object.
// On success the call has left the module lock and holds the session's set
// in *pScope for the rest of its work.
CK_RV CheckSession(const CEntryFrame& frame, CK_SESSION_HANDLE hSession, ESessionNeed need, CK_FLAGS* pulFlags,
                   CSetScope* pScope, EDeviceCheck eCheck = EDeviceCheck::OnEntry);

}  // namespace zimo::p11
