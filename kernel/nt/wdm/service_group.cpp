#include "nt/wdm/service_group.h"

ServiceGroup* ServiceGroup::Create(PUNKNOWN outer_unknown) { return new (NonPagedPool) ServiceGroup(outer_unknown); }

ServiceGroup::~ServiceGroup() {
    if (!m_Members) return;
    // Members left when the group goes lose their items (and references).
    while (PVOID data = ListFirst(m_Members)) {
        ListRetireItem(m_Members, data, ReleaseMember);
        ListReleaseItem(m_Members, data);
    }
    ListDestroy(&m_Members);
}

PVOID ServiceGroup::FindInterface(REFIID interface_id) {
    if (interface_id == IID_IServiceGroup || interface_id == IID_IServiceSink) return static_cast<IServiceGroup*>(this);
    return nullptr;
}

void ServiceGroup::ReleaseMember(PVOID data) { static_cast<Member*>(data)->Sink->Release(); }

void ServiceGroup::RequestService() {
    if (InterlockedExchange(&m_Busy, 1) != 0) return;
    if (m_Members) {
        // Each member is referenced for its call, so a RemoveMember from the
        // sink itself does not free the item under the walk.
        for (PVOID data = ListFirstRef(m_Members); data;) {
            static_cast<Member*>(data)->Sink->RequestService();
            PVOID next = ListNextRef(m_Members, data);
            ListReleaseItem(m_Members, data);
            data = next;
        }
    }
    InterlockedExchange(&m_Busy, 0);
}

NTSTATUS ServiceGroup::AddMember(PSERVICESINK ServiceSink) {
    if (!ServiceSink) return STATUS_INVALID_PARAMETER;
    ServiceSink->AddRef();
    if (!m_Members) m_Members = ListCreate(sizeof(Member));
    auto* member = m_Members ? static_cast<Member*>(ListAllocItem(m_Members)) : nullptr;
    if (!member) {
        ServiceSink->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    member->Sink = ServiceSink;
    ListInsertTail(m_Members, member);
    return STATUS_SUCCESS;
}

void ServiceGroup::RemoveMember(PSERVICESINK ServiceSink) {
    if (!m_Members || !ServiceSink) return;
    const ULONG64 key = ULONG64(ULONG_PTR(ServiceSink));
    // Retiring sets the release that drops the sink's reference once the
    // item goes (after a walk that holds it).
    if (PVOID data = ListFindByKey(m_Members, 0, &key)) {
        ListRetireItem(m_Members, data, ReleaseMember);
        ListReleaseItem(m_Members, data);
    }
}
