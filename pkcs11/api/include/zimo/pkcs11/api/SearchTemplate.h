// The search template of C_FindObjectsInit as a session keeps it: a copy of
// the application's entries that carry a value, and the object classes the
// search walks.
#pragma once

#include <zimo/pkcs11/api/SessionHandle.h>

#include <span>

namespace zimo::p11 {

// The classes a search looks through, in this order, when its template
// names none: every class the session may see. Private and secret keys are
// private objects, seen only by a logged-in user.
std::span<const CK_OBJECT_CLASS> SearchableClasses(bool bUserLoggedIn);

// Fills a fresh search record from the application's template (ulCount 0:
// every object). An entry of length 0 stays (it matches an empty value
// only); one with a null pointer and a length is left out. A CKA_CLASS value must be one CK_OBJECT_CLASS wide and a
// CKA_PRIVATE value one CK_BBOOL (else CKR_ATTRIBUTE_VALUE_INVALID); a class
// the module keeps no objects of, or a private class without a login, makes
// a search that finds nothing. A null template with a count gives
// CKR_ARGUMENTS_BAD.
HRESULT ParseSearchTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, bool bUserLoggedIn,
                            _SessionSearchInfo* pSearch);

}  // namespace zimo::p11
