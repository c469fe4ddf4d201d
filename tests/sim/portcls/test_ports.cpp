// Ports: creation by class, reference counting, the interfaces each port
// answers, and the binding Init makes.
#include "portcls_fixture.h"

namespace pctest {
namespace {

// A class id that none of the rows below uses; PcNewPort is expected to answer it with
// STATUS_NOT_SUPPORTED.
constexpr GUID kOtherClass = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

// One row per port class, so that the tests run the same steps against both. The GUIDs are held by
// address and must outlive the row. other_port_interface is the own interface of the other row, a
// real port interface that this port must still refuse.
struct PortClass {
    const char* label;
    const GUID* class_id;
    const GUID* own_interface;
    const GUID* other_port_interface;
};
const PortClass kPortClasses[] = {
    {"WaveCyclic", &CLSID_PortWaveCyclic, &IID_IPortWaveCyclic, &IID_IPortMidi},
    {"MIDI", &CLSID_PortMidi, &IID_IPortMidi, &IID_IPortWaveCyclic},
};

using Ports = PortClassTest;

TEST_F(Ports, NewPortByClass) {
    for (const PortClass& port_class : kPortClasses) {
        SCOPED_TRACE(port_class.label);
        PPORT port = nullptr;
        ASSERT_EQ(PcNewPort(&port, *port_class.class_id), STATUS_SUCCESS);
        ASSERT_NE(port, nullptr);
        // A new port starts with one reference, so AddRef returns 2 and the two Releases return 1
        // and 0. The leak report is read on both sides of the last Release: it must list something
        // while the port exists and nothing afterwards.
        EXPECT_EQ(port->AddRef(), 2u);
        EXPECT_EQ(port->Release(), 1u);
        EXPECT_NE(sim::PoolLeakReport(), "");
        EXPECT_EQ(port->Release(), 0u);  // the last reference frees it
        EXPECT_EQ(sim::PoolLeakReport(), "");
    }
    struct Case {
        const char* label;
        const GUID* class_id;
        bool fail_pool;
        NTSTATUS status;
    } cases[] = {
        {"an interface is no class", &IID_IPortWaveCyclic, false, STATUS_NOT_SUPPORTED},
        {"an unknown class", &kOtherClass, false, STATUS_NOT_SUPPORTED},
        {"no pool", &CLSID_PortWaveCyclic, true, STATUS_INSUFFICIENT_RESOURCES},
        {"no pool", &CLSID_PortMidi, true, STATUS_INSUFFICIENT_RESOURCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Declared inside the loop, so that its destructor runs at the end of a row, before the
        // next row calls PcNewPort.
        sim::PoolFaultScope faults;
        if (c.fail_pool) sim::PoolFailNth(1);
        // A non-null value that is never dereferenced. Had the port started as null, the check
        // after the call could not tell whether PcNewPort cleared it on failure.
        PPORT port = reinterpret_cast<PPORT>(this);
        EXPECT_EQ(PcNewPort(&port, *c.class_id), c.status);
        EXPECT_EQ(port, nullptr);
    }
    EXPECT_EQ(PcNewPort(nullptr, CLSID_PortWaveCyclic), STATUS_INVALID_PARAMETER);
}

TEST_F(Ports, QueryInterfaceAnswersEachPortsOwnInterfaces) {
    for (const PortClass& port_class : kPortClasses) {
        SCOPED_TRACE(port_class.label);
        PPORT port = nullptr;
        ASSERT_EQ(PcNewPort(&port, *port_class.class_id), STATUS_SUCCESS);
        struct Case {
            const char* label;
            const GUID* id;
            bool answered;
        } cases[] = {
            {"IUnknown", &IID_IUnknown, true},
            {"IPort", &IID_IPort, true},
            {"its own port interface", port_class.own_interface, true},
            {"the other port's interface", port_class.other_port_interface, false},
            {"IResourceList", &IID_IResourceList, false},
            {"IAdapterPowerManagement", &IID_IAdapterPowerManagement, false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.label);
            // Starts as non-null for the same reason as in the test above: a refused query has to
            // write null itself.
            PVOID object = this;
            const NTSTATUS status = port->QueryInterface(*c.id, &object);
            if (!c.answered) {
                // A port reports an interface it lacks as STATUS_INVALID_PARAMETER, while
                // PcNewPort reports a class it lacks as STATUS_NOT_SUPPORTED.
                EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
                EXPECT_EQ(object, nullptr);
                continue;
            }
            ASSERT_EQ(status, STATUS_SUCCESS);
            // The same address is expected for IUnknown, IPort and the port's own interface, so
            // the answer can be released through PUNKNOWN whichever id was asked for.
            EXPECT_EQ(object, static_cast<PVOID>(port));
            // The answer holds a reference of its own.
            EXPECT_EQ(static_cast<PUNKNOWN>(object)->Release(), 1u);
        }
        EXPECT_EQ(port->QueryInterface(IID_IPort, nullptr), STATUS_INVALID_PARAMETER);
        // Zero shows that neither the refused queries nor the one without an out pointer left a
        // reference behind.
        EXPECT_EQ(port->Release(), 0u);
    }
}

TEST_F(Ports, InitKeepsItsReferencesUntilThePortGoes) {
    ASSERT_EQ(AddDevice(), STATUS_SUCCESS);
    for (const PortClass& port_class : kPortClasses) {
        SCOPED_TRACE(port_class.label);
        FakeUnknown miniport("miniport"), adapter("adapter");
        PRESOURCELIST resources = nullptr;
        ASSERT_EQ(PcNewResourceList(&resources, nullptr, NonPagedPool, translated_.List(), raw_.List()),
                  STATUS_SUCCESS);
        PPORT port = nullptr;
        ASSERT_EQ(PcNewPort(&port, *port_class.class_id), STATUS_SUCCESS);

        // A refused Init binds nothing and leaves the port free to bind.
        EXPECT_EQ(port->Init(pdo_, nullptr, &miniport, &adapter, resources), STATUS_INVALID_PARAMETER);
        // The call above passes pdo_ where the adapter device belongs, this one passes no
        // miniport. The counts of 1 that follow show that neither attempt kept a reference.
        EXPECT_EQ(port->Init(fdo_, nullptr, nullptr, &adapter, resources), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(miniport.references, 1u);
        EXPECT_EQ(adapter.references, 1u);

        EXPECT_EQ(port->Init(fdo_, nullptr, &miniport, &adapter, resources), STATUS_SUCCESS);
        EXPECT_EQ(miniport.references, 2u);
        EXPECT_EQ(adapter.references, 2u);
        // A second Init on a bound port is an error of state, not of arguments. The miniport stays
        // at 2 references; a binding taken twice would show as 3.
        EXPECT_EQ(port->Init(fdo_, nullptr, &miniport, &adapter, resources), STATUS_INVALID_DEVICE_STATE);
        EXPECT_EQ(miniport.references, 2u);

        resources->Release();  // the port's reference keeps the list
        // The report is searched for one tag instead of being compared with an empty string,
        // because the port itself is still allocated here.
        EXPECT_NE(sim::PoolLeakReport().find("PcRl"), std::string::npos);
        // The last Release drops what Init took: the miniport and the adapter go from 2 back to 1,
        // and the list leaves the pool.
        EXPECT_EQ(port->Release(), 0u);
        EXPECT_EQ(miniport.references, 1u);
        EXPECT_EQ(adapter.references, 1u);
        EXPECT_EQ(sim::PoolLeakReport().find("PcRl"), std::string::npos);
    }
}

// A port the adapter still holds after its device was removed refers to
// the device to the end.
TEST_F(Ports, PortOutlivingItsDeviceReleasesSafely) {
    AddAndStart();
    FakeUnknown miniport("miniport");
    PPORT port = nullptr;
    ASSERT_EQ(PcNewPort(&port, CLSID_PortMidi), STATUS_SUCCESS);
    // The adapter object and the resource list may be null, unlike the miniport, which the test
    // above shows to be required.
    ASSERT_EQ(port->Init(fdo_, nullptr, &miniport, nullptr, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(PcRegisterSubdevice(fdo_, u"MIDI", port), STATUS_SUCCESS);
    ASSERT_EQ(Remove(), STATUS_SUCCESS);
    EXPECT_EQ(miniport.references, 2u);
    // Registration added a reference to the port and Remove dropped it, so the test's own is the
    // last. The miniport was still at 2 after the removal because the port, not the device, holds
    // it.
    EXPECT_EQ(port->Release(), 0u);
    EXPECT_EQ(miniport.references, 1u);
}

}  // namespace
}  // namespace pctest
