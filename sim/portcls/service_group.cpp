// The framework's service group: sinks that one RequestService walks.
#include <vector>

#include "ks_object.h"

namespace sim::portcls {
namespace {

class ServiceGroup final : public IServiceGroup, public PoolObject<ServiceGroup> {
public:
    ~ServiceGroup() {
        for (PSERVICESINK sink : members_) sink->Release();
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
            for (PSERVICESINK sink : members_) {
                sink->AddRef();
                called[count++] = sink;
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
        if (members_.size() == kMaxMembers) return STATUS_INSUFFICIENT_RESOURCES;
        ServiceSink->AddRef();
        members_.push_back(ServiceSink);
        return STATUS_SUCCESS;
    }
    void STDMETHODCALLTYPE RemoveMember(PSERVICESINK ServiceSink) override {
        PSERVICESINK removed = nullptr;
        {
            std::lock_guard guard(lock_);
            for (auto it = members_.begin(); it != members_.end(); ++it) {
                if (*it != ServiceSink) continue;
                removed = *it;
                members_.erase(it);
                break;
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
    // than this would be a leak of sinks.
    static constexpr size_t kMaxMembers = 64;
    std::mutex lock_;
    std::vector<PSERVICESINK> members_;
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
