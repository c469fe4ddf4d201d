// The port-class adapter services that need no card: the service group, the
// property handler's size rules, and the adapter's power-state table.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <vector>

#include "control/pool.h"
#include "ksmedia.h"
#include "nt/wdm/adapter.h"
#include "nt/wdm/component_property.h"
#include "nt/wdm/node_interface.h"
#include "nt/wdm/service_group.h"

namespace {

// A group member that lives on the test's stack. It counts references and service calls but never
// deletes itself, so the tests can read both counts after the group has let go of it.
class Sink : public IServiceSink {
public:
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID, PVOID* object) override {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    ULONG STDMETHODCALLTYPE Release() override { return --references; }
    void STDMETHODCALLTYPE RequestService() override {
        ++calls;
        // The call is counted before the group is entered again, so a group that started a second
        // walk would show more than one call, or recurse without end.
        if (reenter) reenter->RequestService();
    }
    // The one reference is the test's own; anything above it is held by the group.
    ULONG references = 1;
    int calls = 0;
    IServiceGroup* reenter = nullptr;
};

TEST(ServiceGroup, MembersAreReferencedWhileTheyBelongAndASecondRequestDuringAWalkReturns) {
    ServiceGroup* group = ServiceGroup::Create(nullptr);
    ASSERT_TRUE(group);
    Sink first, second;
    ASSERT_EQ(group->AddMember(&first), STATUS_SUCCESS);
    ASSERT_EQ(group->AddMember(&second), STATUS_SUCCESS);
    // One reference is the test's and one was taken by AddMember.
    EXPECT_EQ(first.references, 2u);
    first.reenter = group;  // requests service from inside its own service
    // The walk reaches the first sink, which asks the same group for service again. That inner
    // request returns without calling anyone, and the outer walk goes on to the second sink, so
    // both end with one call.
    group->RequestService();
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 1);

    group->RemoveMember(&first);
    EXPECT_EQ(first.references, 1u);
    // The removed sink stays at one call while the remaining member gets its second.
    group->RequestService();
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 2);
    group->NonDelegatingRelease();  // the group's last reference drops its members
    EXPECT_EQ(second.references, 1u);
}

TEST(ServiceGroup, AddMemberWithoutPoolDropsTheReferenceAgain) {
    ServiceGroup* group = ServiceGroup::Create(nullptr);
    ASSERT_TRUE(group);
    Sink sink;
    {
        // The group already exists, so the allocation inside AddMember is the one that fails. The
        // block ends the faults before the group is released.
        sim::PoolFaultScope faults;
        sim::PoolFailEvery(1);
        EXPECT_EQ(group->AddMember(&sink), STATUS_INSUFFICIENT_RESOURCES);
    }
    // A reference taken for a membership that never came about must be given back, or the count
    // would stay at 2.
    EXPECT_EQ(sink.references, 1u);
    group->NonDelegatingRelease();
}

TEST(CardAdapter, QueriesAcceptD0ToD3AndChangesWithoutCardOnlyRecord) {
    CardAdapter* adapter = CardAdapter::Create(nullptr, nullptr, nullptr);
    ASSERT_TRUE(adapter);
    struct Row {
        // A plain number, so a row can also hold the values on either side of D0 to D3.
        ULONG state;
        NTSTATUS query;
        DEVICE_POWER_STATE recorded;
    };
    // The order matters, as the adapter keeps its state from row to row. The unspecified state
    // leaves the initial D0 in place, and the maximum leaves the D3 of the row before it.
    const Row rows[] = {{PowerDeviceUnspecified, STATUS_NOT_IMPLEMENTED, PowerDeviceD0},
                        {PowerDeviceD1, STATUS_SUCCESS, PowerDeviceD1},
                        {PowerDeviceD3, STATUS_SUCCESS, PowerDeviceD3},
                        {PowerDeviceMaximum, STATUS_NOT_IMPLEMENTED, PowerDeviceD3},
                        {PowerDeviceD0, STATUS_SUCCESS, PowerDeviceD0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.state);
        POWER_STATE state;
        state.DeviceState = DEVICE_POWER_STATE(row.state);
        EXPECT_EQ(adapter->QueryPowerChangeState(state), row.query);
        // The change is made even when the query refused the state, to show that a state out of
        // range is not recorded.
        adapter->PowerChangeState(state);
        EXPECT_EQ(adapter->PowerState(), row.recorded);
    }
    PVOID power = nullptr;
    EXPECT_EQ(adapter->NonDelegatingQueryInterface(IID_IAdapterPowerManagement, &power), STATUS_SUCCESS);
    // The interface pointer can differ from the object's address when a class has several bases,
    // so the comparison casts the adapter to that interface.
    EXPECT_EQ(power, static_cast<IAdapterPowerManagement*>(adapter));
    static_cast<IUnknown*>(power)->Release();
    // Starts as something other than null, so the test sees that a refused query clears it.
    PVOID none = &power;
    EXPECT_EQ(adapter->NonDelegatingQueryInterface(IID_IServiceGroup, &none), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(adapter->NonDelegatingQueryInterface(IID_IUnknown, nullptr), STATUS_INVALID_PARAMETER);
    adapter->NonDelegatingRelease();
}

// A miniport with a node interface of two channels.
class FakeNodes : public IWaveNodeInterface {
public:
    // Only the node interface is granted; other ids, IUnknown among them, get null and a failure.
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID id, PVOID* object) override {
        *object = id == IID_IWaveNodeInterface ? static_cast<IWaveNodeInterface*>(this) : nullptr;
        return *object ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
    // The object lives on the stack, so references are not counted and the returned numbers are
    // fixed.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    // Volumes are in 1/65536 dB, so this is -6 dB; the range below runs from -96 dB to 0.
    NTSTATUS GetVolume(ULONG, LONG, LONG* value) override {
        *value = -6 << 16;
        return STATUS_SUCCESS;
    }
    NTSTATUS SetVolume(ULONG, LONG, LONG) override { return STATUS_SUCCESS; }
    NTSTATUS VolumeRange(ULONG, KSPROPERTY_STEPPING_LONG* range) override {
        *range = {1, 0, {-96 << 16, 0}};
        return STATUS_SUCCESS;
    }
    NTSTATUS GetMute(ULONG, LONG, ULONG* value) override {
        *value = 1;
        return STATUS_SUCCESS;
    }
    NTSTATUS SetMute(ULONG, LONG, ULONG) override { return STATUS_SUCCESS; }
    // These two rates come back in the data ranges that the constrained-ranges property builds,
    // where the size test looks for them.
    NTSTATUS GetPinRateRange(ULONG, ULONG* minimum, ULONG* maximum, Channel**) override {
        *minimum = 48000;
        *maximum = 96000;
        return STATUS_SUCCESS;
    }
    ULONG ChannelCount(ULONG) override { return channels; }
    ULONG NodeChannelCount(ULONG) override { return channels; }
    NTSTATUS GetChannelConfig(ULONG* config) override {
        *config = 3;
        return STATUS_SUCCESS;
    }
    NTSTATUS SetChannelConfig(ULONG) override { return STATUS_SUCCESS; }
    PPORTEVENTS GetPortEvents() override { return nullptr; }
    // Both channel counts answer with this field, so a test can set it to a count no node could
    // have.
    ULONG channels = 2;
};

TEST(ComponentIdProperty, ReplySizesFollowTheBufferSize) {
    FakeNodes nodes;
    const PCPROPERTY_ITEM component{&KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, 0, nullptr};
    const PCPROPERTY_ITEM ranges{&KSPROPSETID_Pin, KSPROPERTY_PIN_CONSTRAINEDDATARANGES, 0, nullptr};
    const PCPROPERTY_ITEM volume{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, 0, nullptr};
    const PCPROPERTY_ITEM cpu{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, 0, nullptr};
    const PCPROPERTY_ITEM config{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, 0, nullptr};
    constexpr ULONG kGet = KSPROPERTY_TYPE_GET, kSet = KSPROPERTY_TYPE_SET, kBasic = KSPROPERTY_TYPE_BASICSUPPORT;
    struct Row {
        const char* label;
        const PCPROPERTY_ITEM* item;
        ULONG verb;
        // The buffer size going in; the property handler replaces it in the request with the reply
        // size, which the last field holds.
        ULONG size;
        // Bytes of instance data, 4 for one pin or channel number and 0 for none.
        ULONG instance;
        NTSTATUS status;
        ULONG reply;
    };
    // The ranges reply of 184 bytes is an 8-byte list header and two audio ranges of 88. A 4-byte
    // buffer gets just the size and 100 bytes just the header. Full volume support is 56 bytes
    // plus 16 for each of the two channels, 88 in all; 40 bytes get only the leading description
    // and 4 only the access flags.
    const Row rows[] = {
        {"component id, 40 bytes", &component, kGet, 40, 0, STATUS_BUFFER_OVERFLOW, 72},
        {"component id, 72 bytes", &component, kGet, 72, 0, STATUS_SUCCESS, 72},
        {"component id, set", &component, kSet, 72, 0, STATUS_INVALID_DEVICE_REQUEST, 72},
        {"component id, basic", &component, kBasic, 40, 0, STATUS_SUCCESS, 4},
        {"ranges, 0 bytes", &ranges, kGet, 0, 4, STATUS_BUFFER_OVERFLOW, 184},
        {"ranges, 4 bytes", &ranges, kGet, 4, 4, STATUS_SUCCESS, 4},
        {"ranges, 100 bytes", &ranges, kGet, 100, 4, STATUS_SUCCESS, 8},
        {"ranges, 184 bytes", &ranges, kGet, 184, 4, STATUS_SUCCESS, 184},
        {"ranges, 184 bytes without pin", &ranges, kGet, 184, 0, STATUS_BUFFER_TOO_SMALL, 0},
        {"ranges, basic 0 bytes", &ranges, kBasic, 0, 0, STATUS_BUFFER_OVERFLOW, 40},
        {"ranges, basic 2 bytes", &ranges, kBasic, 2, 0, STATUS_BUFFER_TOO_SMALL, 0},
        {"ranges, basic 20 bytes", &ranges, kBasic, 20, 0, STATUS_SUCCESS, 4},
        {"volume, 0 bytes", &volume, kGet, 0, 4, STATUS_BUFFER_OVERFLOW, 4},
        {"volume, 2 bytes", &volume, kGet, 2, 4, STATUS_BUFFER_TOO_SMALL, 0},
        {"volume, no channel", &volume, kGet, 4, 0, STATUS_BUFFER_TOO_SMALL, 0},
        {"volume, get", &volume, kGet, 4, 4, STATUS_SUCCESS, 4},
        {"volume, basic 0 bytes", &volume, kBasic, 0, 4, STATUS_BUFFER_OVERFLOW, 56 + 32},
        {"volume, basic 4 bytes", &volume, kBasic, 4, 4, STATUS_SUCCESS, 4},
        {"volume, basic 8 bytes", &volume, kBasic, 8, 4, STATUS_BUFFER_TOO_SMALL, 0},
        {"volume, basic 40 bytes", &volume, kBasic, 40, 4, STATUS_SUCCESS, 40},
        {"volume, basic full", &volume, kBasic, 88, 4, STATUS_SUCCESS, 88},
        {"cpu, get", &cpu, kGet, 4, 0, STATUS_SUCCESS, 4},
        {"cpu, set", &cpu, kSet, 4, 0, STATUS_INVALID_DEVICE_REQUEST, 4},
        {"channel config, basic", &config, kBasic, 40, 0, STATUS_SUCCESS, 40},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // The eight spare bytes give the rows of size 0 a real buffer pointer, so the size alone
        // tells the handler that nothing fits.
        std::vector<UCHAR> value(row.size + 8, 0xEE);
        LONG channel = 0;
        PCPROPERTY_REQUEST request{
            &nodes,   nullptr,      0,      row.item, row.verb, row.instance, row.instance ? &channel : nullptr,
            row.size, value.data(), nullptr};
        EXPECT_EQ(ComponentIdProperty(&request), row.status);
        // A refused set leaves the size as the caller sent it, 72 or 4, while a buffer that is too
        // small brings it to 0.
        EXPECT_EQ(request.ValueSize, row.reply);
        if (row.item == &ranges && row.status == STATUS_SUCCESS && row.reply == 184) {
            KSDATARANGE_AUDIO second;
            // The second range starts behind the 8-byte header and the first 88-byte range. It
            // carries the miniport's rates and the DirectSound specifier.
            std::memcpy(&second, value.data() + 8 + 88, sizeof second);
            EXPECT_EQ(second.MinimumSampleFrequency, 48000u);
            EXPECT_EQ(second.MaximumSampleFrequency, 96000u);
            EXPECT_EQ(second.DataRange.Specifier, KSDATAFORMAT_SPECIFIER_DSOUND);
        }
    }
}

TEST(ComponentIdProperty, ANodeChannelCountBeyondAnyNodeIsNotTrustedForTheReplySize) {
    FakeNodes nodes;
    nodes.channels = 0x10000000;  // 56 + 16 x n would wrap to 56
    const PCPROPERTY_ITEM mute{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, 0, nullptr};
    // 64 bytes would hold the wrapped size of 56, so a handler that computed it in 32 bits would
    // find the buffer large enough and go on to write far more entries than fit.
    UCHAR value[64];
    PCPROPERTY_REQUEST request{&nodes,  nullptr,      1,     &mute,  KSPROPERTY_TYPE_BASICSUPPORT, 0,
                               nullptr, sizeof value, value, nullptr};
    EXPECT_EQ(ComponentIdProperty(&request), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(request.ValueSize, 0u);
}

TEST(PortEventHandler, VerbsAddRemoveSupportAndOthers) {
    FakeNodes nodes;  // its port has no events interface
    KSEVENT_ENTRY entry{};
    const ULONG verbs[] = {PCEVENT_VERB_ADD, PCEVENT_VERB_REMOVE, PCEVENT_VERB_SUPPORT, PCEVENT_VERB_NONE};
    // Without an events interface an event cannot be added, but removing one and asking for
    // support still succeed. A request without a verb is an invalid parameter.
    const NTSTATUS expected[] = {STATUS_UNSUCCESSFUL, STATUS_SUCCESS, STATUS_SUCCESS, STATUS_INVALID_PARAMETER};
    for (size_t i = 0; i < std::size(verbs); ++i) {
        PCEVENT_REQUEST request{&nodes, nullptr, 0, nullptr, &entry, verbs[i], nullptr};
        EXPECT_EQ(PortEventHandler(&request), expected[i]) << "verb " << verbs[i];
    }
}

}  // namespace
