// The framework's service group: sinks that one RequestService walks.
#include <algorithm>
#include <mutex>

#include "ks_object.h"

namespace sim::portcls {
namespace {

class ServiceGroup final : public IServiceGroup, public PoolObject<ServiceGroup> {
public:
    ~ServiceGroup() {
        for (size_t i = 0; i < count_; ++i) members_[i]->Release();
    }

    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID InterfaceId, PVOID* Object) override {
        if (!Object) return STATUS_INVALID_PARAMETER;
        if (InterfaceId == IID_IUnknown || InterfaceId == IID_IServiceSink || InterfaceId == IID_IServiceGroup) {
            AddRef();
            *Object = static_cast<IServiceGroup*>(this);
            return STATUS_SUCCESS;
        }
        *Object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return AddReference(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseReference(); }

    // Each member is called with a reference of its own, outside the lock:
    // a member may leave the group (or the group may lose its last other
    // reference) while it runs.
    void STDMETHODCALLTYPE RequestService() override {
        sim::nt::RequireIrqlAtMost(DISPATCH_LEVEL, "IServiceGroup::RequestService");
        PSERVICESINK called[kMaxMembers];
        size_t count = 0;
        {
            std::lock_guard guard(lock_);
            for (; count < count_; ++count) {
                members_[count]->AddRef();
                called[count] = members_[count];
            }
        }
        for (size_t i = 0; i < count; ++i) {
            called[i]->RequestService();
            called[i]->Release();
        }
    }
    NTSTATUS STDMETHODCALLTYPE AddMember(PSERVICESINK ServiceSink) override {
        sim::nt::RequireNonNull(ServiceSink, "IServiceGroup::AddMember", "ServiceSink");
        std::lock_guard guard(lock_);
        if (count_ == kMaxMembers) return STATUS_INSUFFICIENT_RESOURCES;
        ServiceSink->AddRef();
        members_[count_++] = ServiceSink;
        return STATUS_SUCCESS;
    }
    void STDMETHODCALLTYPE RemoveMember(PSERVICESINK ServiceSink) override {
        PSERVICESINK removed = nullptr;
        {
            std::lock_guard guard(lock_);
            PSERVICESINK* const end = members_ + count_;
            if (PSERVICESINK* it = std::find(members_, end, ServiceSink); it != end) {
                removed = *it;
                std::copy(it + 1, end, it);
                --count_;
            }
        }
        if (removed) removed->Release();
    }
    // Delayed service is not modelled: a member is serviced when asked.
    void STDMETHODCALLTYPE SupportDelayedService() override {}
    void STDMETHODCALLTYPE RequestDelayedService(ULONGLONG) override {
        sim::nt::NotModelled("IServiceGroup::RequestDelayedService");
    }
    void STDMETHODCALLTYPE CancelDelayedService() override {}

private:
    // A group serves the pins of one stream or one device; more members
    // than this would be a leak of sinks. They lie in the group's own
    // block, next to its lock: a pass that serves many streams finds each
    // group in as few cache lines as it takes.
    static constexpr size_t kMaxMembers = 64;
    std::mutex lock_;
    size_t count_ = 0;
    PSERVICESINK members_[kMaxMembers];  // the first count_, referenced, in joining order
};

}  // namespace
}  // namespace sim::portcls

extern "C" NTSTATUS NTAPI PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup, PUNKNOWN OuterUnknown) {
    using namespace sim::portcls;
    if (!OutServiceGroup) return STATUS_INVALID_PARAMETER;
    *OutServiceGroup = nullptr;
    if (OuterUnknown) sim::nt::NotModelled("PcNewServiceGroup (aggregation)");
    ServiceGroup* group = ServiceGroup::New(NonPagedPool, kServiceGroupTag);
    if (!group) return STATUS_INSUFFICIENT_RESOURCES;
    *OutServiceGroup = group;
    return STATUS_SUCCESS;
}
