// The configuration manager of user mode: device interface lists and keys
// over the PnP side's interface table and registry, and notifications.
//
// Notifications: the PnP side queues interface and device-start events, the
// device-change worker custom reports of a device; one thread delivers them
// in order, each callback inside the process that registered it, as the
// system's notification thread does. A device-handle registration follows
// the device stack of the file its handle opened: a report of that stack's
// physical device object reaches it.
#include "config_manager.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "cfgmgr32.h"
#include "control/devicechange.h"
#include "control/process.h"
#include "device_file.h"
#include "nt/device_interface.h"
#include "nt/interface_key.h"
#include "nt/process_handles.h"
#include "nt/registry_names.h"
#include "user_mode.h"

namespace sim::win32 {
namespace {

// Answers queries for device interfaces and delivers device notifications to registered callbacks.
// A registration is stored under a number that doubles as its handle; events come from the two
// Report functions or from a device-change subscription, pass through one queue, and are matched
// with registrations on a single thread that calls back. One mutex guards the queue, the
// registrations and the delivery state, and it is released around each callback so that a callback
// may register or unregister. The process reference a registration holds is taken when it is made
// and dropped when it is removed.
struct Registration {
    PEPROCESS process = nullptr;  // referenced
    CM_NOTIFY_FILTER_TYPE type = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
    DWORD flags = 0;
    GUID class_guid{};
    std::u16string instance;
    PDEVICE_OBJECT target = nullptr;  // the device a handle registration's file opened
    PCM_NOTIFY_CALLBACK callback = nullptr;
    PVOID context = nullptr;
};

// Which fields count depends on the type: interface events match by `guid`, instance events by
// `text`, handle events by `ids`. The unused ones keep their defaults.
struct Event {
    Event(CM_NOTIFY_FILTER_TYPE filter_type, CM_NOTIFY_ACTION what) : type(filter_type), action(what) {}
    CM_NOTIFY_FILTER_TYPE type;
    CM_NOTIFY_ACTION action;
    GUID guid{};                // interface class, or the custom event's GUID
    std::u16string text;        // link or instance
    std::vector<ULONG> ids;     // handle events: the registrations it reaches
    std::vector<uint8_t> data;  // handle events: the report's custom data
    LONG name_offset = -1;
};

class Notifier {
public:
    // Events still queued are dropped, but one already being delivered goes on to its remaining
    // registrations before the join returns. The lock has to be free by then, since the thread
    // takes it again after each callback.
    ~Notifier() {
        {
            std::lock_guard guard(lock_);
            // Set under the lock so that the thread cannot miss it between testing its condition
            // and going to sleep.
            stopping_ = true;
            queue_.clear();
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    ULONG Register(Registration registration) {
        std::lock_guard guard(lock_);
        // Custom reports are subscribed to when the first device-handle registration arrives; zero
        // means that has not happened yet.
        if (registration.type == CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE && subscription_ == 0)
            subscription_ = SubscribeDeviceChange([this](const DeviceChangeReport& report) { OnReport(report); });
        // Numbers start at 1, which leaves 0 to mean "no callback running" in `running_` and an
        // invalid handle in CM_Unregister_Notification.
        const ULONG id = next_id_++;
        registrations_.emplace(id, std::move(registration));
        return id;
    }

    // Once this returns true, the callback is no longer running, unless the call came from the
    // notification thread itself. That thread must not wait: a callback that unregisters itself
    // would wait for its own end. An unknown or already removed number gives false.
    bool Unregister(ULONG id) {
        std::unique_lock guard(lock_);
        auto it = registrations_.find(id);
        if (it == registrations_.end()) return false;
        // Copied out first, because erasing the entry invalidates the iterator.
        PEPROCESS process = it->second.process;
        // Erased before the wait, so that the thread cannot start this callback again while the
        // lock is released in between.
        registrations_.erase(it);
        // A callback of this registration running elsewhere finishes first.
        if (std::this_thread::get_id() != thread_.get_id()) idle_.wait(guard, [&] { return running_ != id; });
        // The process reference is dropped outside the lock, so whatever the release sets off does
        // not run under it.
        guard.unlock();
        ObDereferenceObject(process);
        return true;
    }

    void Queue(Event event) {
        std::lock_guard guard(lock_);
        // With no registrations the event is discarded, so a later registration does not hear of
        // it.
        if (registrations_.empty() || stopping_) return;
        // The thread starts with the first event that is kept; doing so under the lock ensures
        // there is only one.
        if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
        queue_.push_back(std::move(event));
        wake_.notify_all();
    }

private:
    // On the device-change worker, while the report's device is alive.
    void OnReport(const DeviceChangeReport& report) {
        struct Header {
            USHORT Version, Size;
            GUID Event;
            ULONGLONG FileObject;
            LONG NameBufferOffset;
        };
        // The custom data starts right after the name offset. With ULONGLONG aligned to 8 that is
        // 24 + 8 + 4 = 36, without any tail padding of the struct.
        constexpr size_t kDataOffset = offsetof(Header, NameBufferOffset) + sizeof(LONG);
        if (report.bytes.size() < kDataOffset) return;
        Header header;
        std::memcpy(&header, report.bytes.data(), sizeof header);
        Event event(CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE, CM_NOTIFY_ACTION_DEVICECUSTOMEVENT);
        event.guid = header.Event;
        event.name_offset = header.NameBufferOffset;
        event.data.assign(report.bytes.begin() + kDataOffset, report.bytes.end());
        {
            std::lock_guard guard(lock_);
            // Receivers are settled here and stored by number, because the device stack may have
            // changed by the time the event is delivered.
            for (const auto& [id, registration] : registrations_) {
                if (registration.type != CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE) continue;
                // Climbs from the physical device through everything attached above it, so a
                // handle opened on any layer of the stack matches.
                for (PDEVICE_OBJECT device = report.pdo; device; device = device->AttachedDevice)
                    if (device == registration.target) {
                        event.ids.push_back(id);
                        break;
                    }
            }
        }
        // Queue takes the same non-recursive mutex, so the block above must have released it
        // first.
        if (!event.ids.empty()) Queue(std::move(event));
    }

    // The type is compared first, since each kind of event fills in different fields. A flag for
    // all classes or all instances makes the stored class or instance irrelevant.
    bool Reaches(ULONG id, const Registration& registration, const Event& event) const {
        if (registration.type != event.type) return false;
        switch (event.type) {
        case CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE:
            return (registration.flags & CM_NOTIFY_FILTER_FLAG_ALL_INTERFACE_CLASSES) ||
                   registration.class_guid == event.guid;
        case CM_NOTIFY_FILTER_TYPE_DEVICEINSTANCE:
            return (registration.flags & CM_NOTIFY_FILTER_FLAG_ALL_DEVICE_INSTANCES) ||
                   nt::registry::FoldName(registration.instance) == nt::registry::FoldName(event.text);
        case CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE:
            for (ULONG reached : event.ids)
                if (reached == id) return true;
            return false;
        default: return false;
        }
    }

    // Builds the variable-length record a callback receives: a fixed head, then the custom data or
    // a terminated string. The vector starts zeroed, so fields not set below read as 0.
    static std::vector<uint8_t> EventData(const Event& event) {
        const size_t head = offsetof(CM_NOTIFY_EVENT_DATA, u);
        std::vector<uint8_t> data;
        if (event.type == CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE) {
            data.resize(head + offsetof(decltype(CM_NOTIFY_EVENT_DATA::u.DeviceHandle), Data) + event.data.size());
            auto* record = reinterpret_cast<CM_NOTIFY_EVENT_DATA*>(data.data());
            record->u.DeviceHandle.EventGuid = event.guid;
            record->u.DeviceHandle.NameOffset = event.name_offset;
            record->u.DeviceHandle.DataSize = DWORD(event.data.size());
            if (!event.data.empty())
                std::memcpy(data.data() + head + offsetof(decltype(CM_NOTIFY_EVENT_DATA::u.DeviceHandle), Data),
                            event.data.data(), event.data.size());
        } else {
            // An interface record has its class GUID before the string, while an instance record
            // has the string at the very start of the union.
            const size_t text_at =
                event.type == CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE
                    ? head + offsetof(decltype(CM_NOTIFY_EVENT_DATA::u.DeviceInterface), SymbolicLink)
                    : head;
            // Room for the terminator is included: a link of 10 characters takes (10 + 1) * 2 = 22
            // bytes after the fixed part.
            data.resize(text_at + (event.text.size() + 1) * sizeof(WCHAR));
            auto* record = reinterpret_cast<CM_NOTIFY_EVENT_DATA*>(data.data());
            if (event.type == CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE) record->u.DeviceInterface.ClassGuid = event.guid;
            std::memcpy(data.data() + text_at, event.text.c_str(), (event.text.size() + 1) * sizeof(WCHAR));
        }
        reinterpret_cast<CM_NOTIFY_EVENT_DATA*>(data.data())->FilterType = event.type;
        return data;
    }

    void Run() {
        std::unique_lock guard(lock_);
        while (true) {
            // The stop flag wins over queued events: it is tested first after each wake.
            wake_.wait(guard, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            Event event = std::move(queue_.front());
            queue_.pop_front();
            // Numbers are collected before any callback, because the map may change while the lock
            // is released and iterating over it would break. Interface and instance events are
            // matched now, not when queued, so a registration made in between receives them too.
            std::vector<ULONG> ids;
            for (const auto& [id, registration] : registrations_)
                if (Reaches(id, registration, event)) ids.push_back(id);
            std::vector<uint8_t> data = EventData(event);
            for (ULONG id : ids) {
                auto it = registrations_.find(id);
                if (it == registrations_.end()) continue;  // unregistered meanwhile
                // Copied because the map entry may be erased once the lock is released.
                Registration registration = it->second;
                // Set before unlocking, so Unregister on another thread sees that this callback is
                // under way and waits for it.
                running_ = id;
                // A callback that unregisters itself drops the registration's own reference; this
                // second one keeps the process until the call is over.
                ObReferenceObject(registration.process);
                guard.unlock();
                // A registration outlives its process if nobody removed it; its callback is then
                // skipped.
                if (!ProcessHasEnded(registration.process)) {
                    ProcessScope scope(registration.process);
                    std::vector<uint8_t> copy = data;  // the callee may scribble on it
                    registration.callback(reinterpret_cast<HCMNOTIFICATION>(uintptr_t(id)), registration.context,
                                          event.action, reinterpret_cast<PCM_NOTIFY_EVENT_DATA>(copy.data()),
                                          DWORD(copy.size()));
                }
                ObDereferenceObject(registration.process);
                guard.lock();
                // Cleared under the lock and before the notify, since waiters in Unregister test
                // this value when they wake.
                running_ = 0;
                idle_.notify_all();
            }
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Event> queue_;
    std::map<ULONG, Registration> registrations_;
    ULONG next_id_ = 1;
    ULONG running_ = 0;
    int subscription_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

// Created on first use and destroyed at program exit, where the destructor joins the thread.
Notifier& TheNotifier() {
    static Notifier notifier;
    return notifier;
}

// Listing only present devices is the default and its flag is 0, so the test has to be for the
// all-devices bit, negated.
std::vector<std::u16string> LinksOf(const GUID& class_guid, ULONG flags) {
    return nt::DeviceInterfaceLinks(class_guid, !(flags & CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES));
}

}  // namespace

void ReportInterfaceChange(const GUID& class_guid, const std::u16string& link, bool arrival) {
    Event event(CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE,
                arrival ? CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL : CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL);
    event.guid = class_guid;
    event.text = link;
    TheNotifier().Queue(std::move(event));
}

// The event's GUID stays zero; instance registrations are matched by path alone.
void ReportDeviceStarted(const std::u16string& instance_path) {
    Event event(CM_NOTIFY_FILTER_TYPE_DEVICEINSTANCE, CM_NOTIFY_ACTION_DEVICEINSTANCESTARTED);
    event.text = instance_path;
    TheNotifier().Queue(std::move(event));
}

}  // namespace sim::win32

using namespace sim::win32;

extern "C" {

CONFIGRET WINAPI CM_Get_Device_Interface_List_SizeW(PULONG pulLen, LPGUID InterfaceClassGuid, LPCWSTR pDeviceID,
                                                    ULONG ulFlags) {
    if (!pulLen || !InterfaceClassGuid) return CR_INVALID_POINTER;
    // TODO: lists of one device instance are not offered.
    if (pDeviceID && *pDeviceID) return CR_FAILURE;
    // Starts at 1 for the terminator that closes the list. Links of 3 and 5 characters give 1 + 4
    // + 6 = 10 + 1 = 11 characters, and no links give 1.
    ULONG length = 1;
    for (const std::u16string& link : LinksOf(*InterfaceClassGuid, ulFlags)) length += ULONG(link.size() + 1);
    *pulLen = length;
    return CR_SUCCESS;
}

CONFIGRET WINAPI CM_Get_Device_Interface_ListW(LPGUID InterfaceClassGuid, LPCWSTR pDeviceID, LPWSTR Buffer,
                                               ULONG BufferLen, ULONG ulFlags) {
    if (!InterfaceClassGuid || !Buffer) return CR_INVALID_POINTER;
    if (pDeviceID && *pDeviceID) return CR_FAILURE;
    std::u16string list;
    for (const std::u16string& link : LinksOf(*InterfaceClassGuid, ulFlags)) {
        list += link;
        list += u'\0';
    }
    list += u'\0';
    // The list is built anew, so it may have grown since its size was asked for; the caller then
    // gets this result with nothing written and can ask again.
    if (list.size() > BufferLen) return CR_BUFFER_SMALL;
    std::memcpy(Buffer, list.data(), list.size() * sizeof(WCHAR));
    return CR_SUCCESS;
}

CONFIGRET WINAPI CM_Open_Device_Interface_KeyW(LPCWSTR pszDeviceInterface, REGSAM samDesired,
                                               REGDISPOSITION Disposition, PHKEY phkDeviceInterface, ULONG ulFlags) {
    if (!pszDeviceInterface || !phkDeviceInterface) return CR_INVALID_POINTER;
    if (ulFlags != 0) return CR_INVALID_FLAG;
    // TODO: creating the key (RegDisposition_OpenAlways) is not offered.
    if (Disposition != RegDisposition_OpenExisting) return CR_FAILURE;
    const auto paths = sim::nt::DeviceInterfaceKeys(pszDeviceInterface);
    if (!paths) return CR_NO_SUCH_DEVICE_INTERFACE;
    // The trailing backslash makes the prefix end at a key boundary, so a sibling whose name
    // merely begins the same way does not match.
    const std::u16string machine = sim::nt::registry::MachinePath() + u"\\";
    const std::u16string key = paths->reference_key + u"\\Device Parameters";
    if (sim::nt::registry::FoldName(key.substr(0, machine.size())) != sim::nt::registry::FoldName(machine))
        return CR_FAILURE;
    // RegOpenKeyExW takes a path below HKEY_LOCAL_MACHINE, so the machine prefix has to come off.
    const std::u16string relative = key.substr(machine.size());
    return RegOpenKeyExW(HKEY_LOCAL_MACHINE, relative.c_str(), 0, samDesired, phkDeviceInterface) == ERROR_SUCCESS
               ? CR_SUCCESS
               : CR_NO_SUCH_REGISTRY_KEY;
}

CONFIGRET WINAPI CM_Register_Notification(PCM_NOTIFY_FILTER pFilter, PVOID pContext, PCM_NOTIFY_CALLBACK pCallback,
                                          PHCMNOTIFICATION pNotifyContext) {
    if (!pFilter || !pCallback || !pNotifyContext) return CR_INVALID_POINTER;
    if (pFilter->cbSize != sizeof(CM_NOTIFY_FILTER)) return CR_INVALID_DATA;
    PEPROCESS process = CallingProcess("CM_Register_Notification");
    Registration registration;
    registration.type = pFilter->FilterType;
    registration.flags = pFilter->Flags;
    registration.callback = pCallback;
    registration.context = pContext;
    switch (pFilter->FilterType) {
    case CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE:
        // Any bit other than the one this filter type knows is refused; the instance case below
        // does the same with its own flag.
        if (pFilter->Flags & ~DWORD(CM_NOTIFY_FILTER_FLAG_ALL_INTERFACE_CLASSES)) return CR_INVALID_FLAG;
        registration.class_guid = pFilter->u.DeviceInterface.ClassGuid;
        break;
    case CM_NOTIFY_FILTER_TYPE_DEVICEINSTANCE:
        if (pFilter->Flags & ~DWORD(CM_NOTIFY_FILTER_FLAG_ALL_DEVICE_INSTANCES)) return CR_INVALID_FLAG;
        // Read up to the terminator, which the caller must supply.
        registration.instance = pFilter->u.DeviceInstance.InstanceId;
        break;
    case CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE: {
        if (pFilter->Flags) return CR_INVALID_FLAG;
        // The handle is looked up in the calling process, as the same value may mean something
        // else in another one.
        auto file = sim::nt::LookupProcessHandleAs<DeviceFile>(process, pFilter->u.DeviceHandle.hTarget);
        PFILE_OBJECT object = file ? file->ReferenceFileObject() : nullptr;
        if (!object) return CR_INVALID_DATA;
        registration.target = object->DeviceObject;
        // The file object is needed only to find its device; the registration keeps no reference
        // to it.
        ObDereferenceObject(object);
        break;
    }
    default: return CR_INVALID_DATA;
    }
    // Taken after the last check, so the error returns above have nothing to release. Unregister
    // drops it.
    ObReferenceObject(process);
    registration.process = process;
    *pNotifyContext = reinterpret_cast<HCMNOTIFICATION>(uintptr_t(TheNotifier().Register(std::move(registration))));
    return CR_SUCCESS;
}

CONFIGRET WINAPI CM_Unregister_Notification(HCMNOTIFICATION NotifyContext) {
    const uintptr_t id = reinterpret_cast<uintptr_t>(NotifyContext);
    // On 64-bit a handle can exceed the number's width; without the test 0x100000001 would be cut
    // to 1 and remove another registration.
    if (id == 0 || id > 0xFFFFFFFF) return CR_INVALID_DATA;
    return TheNotifier().Unregister(ULONG(id)) ? CR_SUCCESS : CR_INVALID_DATA;
}

}  // extern "C"
