// Subdevice registration on an adapter device: slots, names, and creates
// that open a subdevice by its name.
#include <memory>

#include "portcls_fixture.h"

namespace pctest {
namespace {

using Subdevices = PortClassTest;

TEST_F(Subdevices, RegistrationFillsTheSlotsWithUniqueNames) {
    // Limits the device to two slots and has to be set before AddDevice creates it.
    max_objects_ = 2;
    ASSERT_EQ(AddDevice(), STATUS_SUCCESS);
    // The rows share one device and depend on their order: Wave takes the first slot, the
    // colliding and malformed names take none, Topology takes the second, and MIDI finds none
    // left.
    struct Case {
        const char16_t* name;
        NTSTATUS status;
    } cases[] = {
        {u"Wave", STATUS_SUCCESS},       {u"WAVE", STATUS_OBJECT_NAME_COLLISION},   // names compare without case
        {u"", STATUS_INVALID_PARAMETER}, {u"Wave\\Pin", STATUS_INVALID_PARAMETER},  // a name is one path element
        {u"Topology", STATUS_SUCCESS},   {u"MIDI", STATUS_INSUFFICIENT_RESOURCES},  // both slots taken
    };
    // Keeps the objects alive until their counts are read after Remove. Holding them by unique_ptr
    // keeps their addresses fixed while the vector grows, which matters because the device refers
    // to the registered ones.
    std::vector<std::unique_ptr<FakeUnknown>> objects;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
        objects.push_back(std::make_unique<FakeUnknown>());
        EXPECT_EQ(PcRegisterSubdevice(fdo_, c.name, objects.back().get()), c.status);
        // Only a registered subdevice is referenced by the framework.
        EXPECT_EQ(objects.back()->references, NT_SUCCESS(c.status) ? 2u : 1u);
    }
    // The names come back in order of registration and in the spelling first given, Wave and not
    // WAVE.
    EXPECT_EQ(sim::portcls::SubdeviceNames(fdo_), (std::vector<std::u16string>{u"Wave", u"Topology"}));
    ASSERT_EQ(Remove(), STATUS_SUCCESS);
    for (const auto& object : objects) EXPECT_EQ(object->references, 1u);
}

TEST_F(Subdevices, RegistrationRefusesBadArguments) {
    // With no slots even a valid call fails, as the last row shows. The other rows still expect
    // STATUS_INVALID_PARAMETER, so the arguments must be checked before the slots.
    max_objects_ = 0;
    ASSERT_EQ(AddDevice(), STATUS_SUCCESS);
    FakeUnknown object;
    struct Case {
        const char* label;
        PDEVICE_OBJECT device;
        PCWSTR name;
        PUNKNOWN unknown;
        NTSTATUS status;
    } cases[] = {
        {"not an adapter device", pdo_, u"Wave", &object, STATUS_INVALID_PARAMETER},
        {"no device", nullptr, u"Wave", &object, STATUS_INVALID_PARAMETER},
        {"no name", fdo_, nullptr, &object, STATUS_INVALID_PARAMETER},
        {"no object", fdo_, u"Wave", nullptr, STATUS_INVALID_PARAMETER},
        {"no slots at all", fdo_, u"Wave", &object, STATUS_INSUFFICIENT_RESOURCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(PcRegisterSubdevice(c.device, c.name, c.unknown), c.status);
        EXPECT_EQ(object.references, 1u);
    }
    // A refused registration must not leave a PcSn allocation behind. The report is searched for
    // that tag alone, as the device still exists at this point.
    EXPECT_EQ(sim::PoolLeakReport().find("PcSn"), std::string::npos);
}

TEST_F(Subdevices, CreateOpensARegisteredSubdeviceByName) {
    FakeUnknown wave;
    ASSERT_EQ(AddDevice(), STATUS_SUCCESS);
    ASSERT_EQ(PcRegisterSubdevice(fdo_, u"Wave", &wave), STATUS_SUCCESS);
    // The status separates a hit from a miss. A hit needs a backslash followed by the whole
    // registered name in either case; a missing backslash, a mere prefix or a further path element
    // is a miss.
    struct Case {
        const char16_t* file_name;
        NTSTATUS status;
    } cases[] = {
        // A found subdevice that is no WaveCyclic port has no filter to
        // open (TODO seam of the MIDI port's filter).
        {u"\\Wave", STATUS_NOT_IMPLEMENTED},
        {u"\\wAVE", STATUS_NOT_IMPLEMENTED},
        {u"\\Topology", STATUS_OBJECT_NAME_NOT_FOUND},
        {u"Wave", STATUS_OBJECT_NAME_NOT_FOUND},
        {u"\\Wave\\Pin", STATUS_OBJECT_NAME_NOT_FOUND},
        {u"\\Wav", STATUS_OBJECT_NAME_NOT_FOUND},
        {u"\\", STATUS_OBJECT_NAME_NOT_FOUND},
        {u"", STATUS_OBJECT_NAME_NOT_FOUND},
    };
    for (const Case& c : cases) {
        const std::u16string name = c.file_name;
        SCOPED_TRACE(std::string(name.begin(), name.end()));
        PFILE_OBJECT file = sim::nt::CreateFileObject(fdo_, name);
        // The lambda puts the file object, which carries the name, into the stack location of the
        // create request.
        EXPECT_EQ(Send(fdo_, IRP_MJ_CREATE, 0, [file](PIO_STACK_LOCATION stack) { stack->FileObject = file; }),
                  c.status);
        ObDereferenceObject(file);
        // One reference is the test's and one the registration's; a create that fails must not
        // keep another, whether or not it found the name.
        EXPECT_EQ(wave.references, 2u);
    }
    EXPECT_EQ(Send(fdo_, IRP_MJ_CREATE, 0), STATUS_INVALID_PARAMETER);  // no file object
    ASSERT_EQ(Remove(), STATUS_SUCCESS);
    EXPECT_EQ(wave.references, 1u);
}

}  // namespace
}  // namespace pctest
