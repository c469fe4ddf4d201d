#pragma once
// What every port-class object of the driver shares (the adapter, service
// groups, filters, MIDI ports, streams): a reference count changed with
// interlocked operations, an outer unknown that every interface forwards
// QueryInterface, AddRef and Release to (the object's own non-delegating
// unknown when it is not aggregated), and memory from non-paged pool with
// tag "PcCr", zero-filled, freed by the last Release through the virtual
// destructor.
#include "portcls.h"
#include "wdm.h"

constexpr ULONG TagPortClassObject = ULONG('P') | ULONG('c') << 8 | ULONG('C') << 16 | ULONG('r') << 24;

class PcObject {
public:
    explicit PcObject(PUNKNOWN outer_unknown)
        : m_OuterUnknown(outer_unknown ? outer_unknown : &m_NonDelegating), m_NonDelegating(this) {}
    virtual ~PcObject() = default;
    PcObject(const PcObject&) = delete;
    PcObject& operator=(const PcObject&) = delete;

    // Null Object: STATUS_INVALID_PARAMETER; an interface the object does
    // not have: *Object cleared and STATUS_INVALID_PARAMETER.
    NTSTATUS NonDelegatingQueryInterface(REFIID interface_id, PVOID* object) {
        if (!object) return STATUS_INVALID_PARAMETER;
        *object = nullptr;
        if (interface_id == IID_IUnknown) {
            *object = static_cast<IUnknown*>(&m_NonDelegating);
        } else if (PVOID found = FindInterface(interface_id)) {
            *object = found;
        } else {
            return STATUS_INVALID_PARAMETER;
        }
        NonDelegatingAddRef();
        return STATUS_SUCCESS;
    }
    ULONG NonDelegatingAddRef() { return ULONG(InterlockedIncrement(&m_References)); }
    ULONG NonDelegatingRelease() {
        const LONG references = InterlockedDecrement(&m_References);
        if (references == 0) delete this;
        return ULONG(references);
    }

    // The object's non-delegating unknown: what an owner keeps and releases.
    PUNKNOWN NonDelegatingUnknown() { return &m_NonDelegating; }
    PUNKNOWN OuterUnknown() const { return m_OuterUnknown; }

    static void* operator new(size_t bytes, POOL_TYPE pool_type) noexcept {
        void* memory = ExAllocatePoolWithTag(pool_type, bytes, TagPortClassObject);
        if (memory) RtlZeroMemory(memory, bytes);
        return memory;
    }
    static void operator delete(void* memory) { ExFreePoolWithTag(memory, TagPortClassObject); }
    // A constructor that throws never runs in this driver; the form exists
    // for the placement new above.
    static void operator delete(void* memory, POOL_TYPE) { ExFreePoolWithTag(memory, TagPortClassObject); }

protected:
    // The interface of the object named by the identifier (not IUnknown),
    // not referenced, or null.
    virtual PVOID FindInterface(REFIID interface_id) = 0;

private:
    class NonDelegating final : public IUnknown {
    public:
        explicit NonDelegating(PcObject* owner) : m_Owner(owner) {}
        NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID id, PVOID* object) override {
            return m_Owner->NonDelegatingQueryInterface(id, object);
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return m_Owner->NonDelegatingAddRef(); }
        ULONG STDMETHODCALLTYPE Release() override { return m_Owner->NonDelegatingRelease(); }

    private:
        PcObject* m_Owner;
    };

    volatile LONG m_References = 1;
    PUNKNOWN m_OuterUnknown;
    NonDelegating m_NonDelegating;
};

// The three IUnknown methods of an interface of a PcObject, forwarded to
// the outer unknown.
#define PC_DELEGATING_UNKNOWN                                                      \
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID id, PVOID* object) override { \
        return OuterUnknown()->QueryInterface(id, object);                         \
    }                                                                              \
    ULONG STDMETHODCALLTYPE AddRef() override { return OuterUnknown()->AddRef(); } \
    ULONG STDMETHODCALLTYPE Release() override { return OuterUnknown()->Release(); }
