#pragma once
// Building access lists from entries named by trustee: an entry per
// trustee name ("CURRENT_USER" for the calling user, "SYSTEM",
// "Administrators", "Everyone", or an identifier's text "S-1-...").
#include "windows.h"  // with securitybaseapi.h

typedef enum _ACCESS_MODE {
    NOT_USED_ACCESS = 0,
    GRANT_ACCESS,   // an allowing entry added to what the trustee had
    SET_ACCESS,     // the trustee's entries replaced by an allowing one
    DENY_ACCESS,    // a denying entry, placed before the allowing ones
    REVOKE_ACCESS,  // the trustee's entries removed
} ACCESS_MODE;

#define NO_INHERITANCE 0x0
#define SUB_CONTAINERS_AND_OBJECTS_INHERIT 0x3

typedef enum _MULTIPLE_TRUSTEE_OPERATION { NO_MULTIPLE_TRUSTEE, TRUSTEE_IS_IMPERSONATE } MULTIPLE_TRUSTEE_OPERATION;
typedef enum _TRUSTEE_FORM { TRUSTEE_IS_SID, TRUSTEE_IS_NAME } TRUSTEE_FORM;
typedef enum _TRUSTEE_TYPE { TRUSTEE_IS_UNKNOWN, TRUSTEE_IS_USER, TRUSTEE_IS_GROUP } TRUSTEE_TYPE;

typedef struct _TRUSTEE_W {
    struct _TRUSTEE_W* pMultipleTrustee;
    MULTIPLE_TRUSTEE_OPERATION MultipleTrusteeOperation;
    TRUSTEE_FORM TrusteeForm;
    TRUSTEE_TYPE TrusteeType;
    LPWSTR ptstrName;  // TRUSTEE_IS_NAME: the name; TRUSTEE_IS_SID: a PSID
} TRUSTEE_W, *PTRUSTEE_W;
static_assert(sizeof(TRUSTEE_W) == 32);

typedef struct _EXPLICIT_ACCESS_W {
    DWORD grfAccessPermissions;
    ACCESS_MODE grfAccessMode;
    DWORD grfInheritance;  // entry flags: OBJECT_INHERIT_ACE, CONTAINER_INHERIT_ACE, ...
    TRUSTEE_W Trustee;
} EXPLICIT_ACCESS_W, *PEXPLICIT_ACCESS_W;
static_assert(sizeof(EXPLICIT_ACCESS_W) == 48);

extern "C" {
// Fills the record for a trustee named by text (TRUSTEE_IS_NAME).
void WINAPI BuildExplicitAccessWithNameW(PEXPLICIT_ACCESS_W pExplicitAccess, LPWSTR pTrusteeName,
                                         DWORD AccessPermissions, ACCESS_MODE AccessMode, DWORD Inheritance);
// A new list (freed with LocalFree): OldAcl (may be null) with the entries
// applied. ERROR_NONE_MAPPED for a trustee name that names nobody. Answers
// a Windows error code.
DWORD WINAPI SetEntriesInAclW(ULONG cCountOfExplicitEntries, PEXPLICIT_ACCESS_W pListOfExplicitEntries, PACL OldAcl,
                              PACL* NewAcl);
}
