#pragma once
// Inside the port-class stand-in: the framework's state of an adapter
// device, its pool tags, and the base of its kernel-COM objects.
#include <atomic>
#include <mutex>
#include <new>
#include <utility>

#include "control/pool.h"
#include "nt/bugcheck.h"
#include "portcls.h"

namespace sim::portcls {

// Each kind of framework object has its own tag, so a leak names its kind.
inline constexpr ULONG kAdapterDeviceTag = Tag("PcAd");
inline constexpr ULONG kSubdeviceNameTag = Tag("PcSn");
inline constexpr ULONG kResourceListTag = Tag("PcRl");
inline constexpr ULONG kResourceCopyTag = Tag("PcRc");
inline constexpr ULONG kPortWaveCyclicTag = Tag("PcPw");
inline constexpr ULONG kPortMidiTag = Tag("PcPm");
inline constexpr ULONG kMidiPinTag = Tag("PcMp");
inline constexpr ULONG kWaveFilterTag = Tag("PcFw");
inline constexpr ULONG kWavePinTag = Tag("PcPn");
inline constexpr ULONG kPinConnectTag = Tag("PcCn");
inline constexpr ULONG kEventEntryTag = Tag("PcEv");
inline constexpr ULONG kServiceGroupTag = Tag("PcSg");
inline constexpr ULONG kDmaChannelTag = Tag("PcDc");
inline constexpr ULONG kInterfaceLinksTag = Tag("PcIl");

struct Subdevice {
    PWSTR name;        // pool copy, terminated
    USHORT length;     // bytes, without the terminator
    PUNKNOWN unknown;  // referenced
    // The device interfaces registered for it, one per category of its
    // filter (pool block of links, each link the I/O manager's string).
    PUNICODE_STRING links;
    ULONG link_count;
};

// What the framework keeps for one adapter device: a pool block (with its
// subdevice slots right behind it) whose address is the first pointer of the
// device extension.
struct AdapterDevice {
    PDEVICE_OBJECT fdo = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT lower = nullptr;
    PCPFNSTARTDEVICE start_device = nullptr;
    ULONG max_objects = 0;

    // Guards everything below. Held while calling out of the framework only
    // for an AddRef that keeps a registered object alive past the lock.
    std::mutex lock;
    bool start_called = false;
    bool started = false;
    // Surprise-removed: open files are served until they close, nothing
    // new is opened, and the removal follows the last close.
    bool removed = false;

    // The kernel-streaming objects open on the device (filters and pins,
    // KsObject::adapter_link), under their own lock: a surprise removal
    // walks them while a close may take one off. Never taken with `lock`
    // held, nor under an adapter driver's lock.
    std::mutex objects_lock;
    LIST_ENTRY objects{&objects, &objects};
    DEVICE_POWER_STATE device_power = PowerDeviceD0;
    IAdapterPowerManagement* power = nullptr;  // referenced
    ULONG subdevice_count = 0;

    Subdevice* Subdevices() { return reinterpret_cast<Subdevice*>(this + 1); }
    static size_t BlockSize(ULONG max_objects) {
        return sizeof(AdapterDevice) + size_t(max_objects) * sizeof(Subdevice);
    }
};
static_assert(sizeof(AdapterDevice) % alignof(Subdevice) == 0);
static_assert(sizeof(void*) <= PORT_CLASS_DEVICE_EXTENSION_SIZE);

// The framework's state of `device`, or null when it is not a live adapter
// device made by PcAddAdapterDevice. Bug-checks when the adapter driver
// overwrote the framework's part of the extension.
AdapterDevice* FindAdapterDevice(PDEVICE_OBJECT device);
// Takes the adapter device out of the framework's table: later requests see
// a device that is not an adapter device. The caller frees it.
void ForgetAdapterDevice(AdapterDevice* adapter);
void FreeAdapterDevice(AdapterDevice* adapter);

// Releases the subdevices and the power interface (removal).
void ReleaseAdapterObjects(AdapterDevice& adapter);
// Takes the subdevice registered with `unknown` off the adapter device and
// drops the framework's reference; STATUS_NOT_FOUND when there is none.
NTSTATUS RemoveSubdevice(AdapterDevice& adapter, PUNKNOWN unknown);
// Whether a subdevice can be registered under the name: the device is not
// removed, the name is free (case-insensitive) and a slot is. Takes the
// adapter's lock unless told the caller holds it.
NTSTATUS CheckSlot(AdapterDevice& adapter, const UNICODE_STRING& name, bool lock = true);
// The referenced subdevice registered under the name (case-insensitive), or
// null; the caller releases it.
PUNKNOWN ReferenceSubdevice(AdapterDevice& adapter, PCUNICODE_STRING name);

// The device interfaces of a subdevice being registered under `name`:
// one per category of its miniport's filter descriptor (the descriptor's
// list, or by default the audio category and the render and capture
// categories its streaming pins' data flows imply), registered on the
// adapter's physical device object with the name as reference string and
// enabled. A port without a bound miniport, or a miniport without a
// descriptor, has none. On failure nothing is left registered.
NTSTATUS RegisterFilterInterfaces(AdapterDevice& adapter, PUNKNOWN port, PCUNICODE_STRING name, Subdevice* subdevice);
// Enables or disables every interface of the subdevice.
void SetFilterInterfaces(const Subdevice& subdevice, BOOLEAN enable);
// Disables the subdevice's interfaces and frees the links.
void FreeFilterInterfaces(Subdevice& subdevice);
// Every subdevice's interfaces (start, stop, surprise removal). The
// caller holds the adapter's lock.
void SetAdapterInterfacesLocked(AdapterDevice& adapter, BOOLEAN enable);

// Requests of IRP_MJ_POWER.
NTSTATUS DispatchPower(AdapterDevice& adapter, PIRP irp);
// Passes the request to the lower devices; their answer.
NTSTATUS PassDown(AdapterDevice& adapter, PIRP irp);
// A completion routine that signals the KEVENT of its context and takes
// the request back (STATUS_MORE_PROCESSING_REQUIRED).
NTSTATUS NTAPI SignalCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
// Sends the request down and waits until the lower devices completed it;
// the IRP is the caller's again, to be completed. Its final status.
NTSTATUS ForwardAndWait(AdapterDevice& adapter, PIRP irp);
// Completes the request with the status and answers it.
NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status);

// Reference counting of a kernel-COM object that lives in a pool block of
// its own tag; the last Release destroys it and frees the block.
template <typename Derived>
class PoolObject {
public:
    // A new object, one reference held by the caller; null without pool.
    template <typename... Args>
    static Derived* New(POOL_TYPE pool_type, ULONG tag, Args&&... args) {
        void* memory = ExAllocatePoolWithTag(pool_type, sizeof(Derived), tag);
        if (!memory) return nullptr;
        Derived* object = new (memory) Derived(std::forward<Args>(args)...);
        object->tag_ = tag;
        return object;
    }

protected:
    ULONG AddReference() {
        const LONG references = references_.fetch_add(1) + 1;
        if (references <= 1)
            nt::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "KCOM_ADDREF_OF_RELEASED_OBJECT",
                         "AddRef of a kernel-COM object already released", ULONG_PTR(this));
        return ULONG(references);
    }
    ULONG ReleaseReference() {
        const LONG references = references_.fetch_sub(1) - 1;
        if (references < 0)
            nt::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "KCOM_RELEASE_UNDERFLOW",
                         "Release of a kernel-COM object with no reference", ULONG_PTR(this));
        if (references == 0) {
            Derived* self = static_cast<Derived*>(this);
            const ULONG tag = tag_;
            self->~Derived();
            ExFreePoolWithTag(self, tag);
        }
        return ULONG(references);
    }

private:
    std::atomic<LONG> references_{1};
    ULONG tag_ = 0;
};

// A pin of a port as its stream's service group sees it: an IServiceSink
// whose unknown answers IUnknown and IServiceSink, in a pool block of its own.
template <typename Derived>
class PoolServiceSink : public IServiceSink, public PoolObject<Derived> {
public:
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID InterfaceId, PVOID* Object) override {
        if (!Object) return STATUS_INVALID_PARAMETER;
        if (InterfaceId == IID_IUnknown || InterfaceId == IID_IServiceSink) {
            AddRef();
            *Object = static_cast<IServiceSink*>(this);
            return STATUS_SUCCESS;
        }
        *Object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return this->AddReference(); }
    ULONG STDMETHODCALLTYPE Release() override { return this->ReleaseReference(); }
};

}  // namespace sim::portcls
