/*
 * Raises registry quotas that are below their minimum and leaves a marker subkey so that later
 * checks in the same boot still ask for a restart.
 */
#include "quotas.h"

#include "reg_key.h"

namespace coinst {

const std::array<TRegRes, 2> ResourceQuotas = {{
    {u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows", u"GDIProcessHandleQuota", 20000, u"GdiResPatched"},
    {u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows", u"UserProcessHandleQuota", 18000, u"HdlResPatched"},
}};

bool IsPatchSignaled(const TRegRes& record) {
    RegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, record.regPath, KEY_READ) != ERROR_SUCCESS) return false;
    return key.HasSubkey(record.regPatched);
}

void SignalPatched(const TRegRes& record) {
    RegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, record.regPath, KEY_ALL_ACCESS) != ERROR_SUCCESS) return;
    RegKey mark;
    mark.Create(key.Handle(), record.regPatched, KEY_ALL_ACCESS, true);  // not reported
}

bool PatchRegRes(const TRegRes& record, bool& restart_needed) {
    RegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, record.regPath, KEY_ALL_ACCESS) != ERROR_SUCCESS) return false;
    // The marker is checked before the value, because a raised value already passes the comparison
    // though it is not yet in effect. With 10000 stored and 20000 required, the first call writes
    // 20000 and returns false, and calls before the restart stop here.
    if (IsPatchSignaled(record)) {
        restart_needed = true;
        return false;
    }
    if (key.ReadInteger(record.regEntry).value_or(0) >= record.regValue) return true;
    key.WriteInteger(record.regEntry, record.regValue);  // a failure is not reported
    restart_needed = true;
    SignalPatched(record);
    return false;
}

}  // namespace coinst
