#pragma once
// The driver's own service group: sinks that one RequestService walks. A
// request that arrives while a walk runs is dropped, not queued, so a sink
// that requests service from inside its own RequestService ends at once.
#include "nt/wdm/pc_object.h"
#include "os/list.h"

class ServiceGroup final : public IServiceGroup, public PcObject {
public:
    explicit ServiceGroup(PUNKNOWN outer_unknown) : PcObject(outer_unknown) {}
    ~ServiceGroup() override;

    // A new group (one reference held by the caller); null without pool.
    static ServiceGroup* Create(PUNKNOWN outer_unknown);

    PC_DELEGATING_UNKNOWN

    void STDMETHODCALLTYPE RequestService() override;
    // STATUS_INSUFFICIENT_RESOURCES when no item can be had.
    NTSTATUS STDMETHODCALLTYPE AddMember(PSERVICESINK ServiceSink) override;
    void STDMETHODCALLTYPE RemoveMember(PSERVICESINK ServiceSink) override;
    void STDMETHODCALLTYPE SupportDelayedService() override {}
    void STDMETHODCALLTYPE RequestDelayedService(ULONGLONG) override {}
    void STDMETHODCALLTYPE CancelDelayedService() override {}

protected:
    PVOID FindInterface(REFIID interface_id) override;

private:
    // One member: its sink, referenced while the item lives.
    struct Member {
        PSERVICESINK Sink;
    };
    static_assert(sizeof(Member) == 8, "service-group items hold the sink");
    static void ReleaseMember(PVOID data);

    ListHead* m_Members = nullptr;  // made with the first member
    volatile LONG m_Busy = 0;
};
