// The port-class adapter services on a started card: adapter power with the
// card behind it, subdevice switching and the device interfaces with their
// endpoint values, which WDM devices are offered, node-change events, and a
// clean pool after the card and the driver are gone.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "card/card.h"
#include "card/card_regs.h"
#include "channel/stream.h"
#include "control/card_model.h"
#include "control/portcls.h"
#include "control/registry.h"
#include "machine_fixture.h"
#include "mixer/mixer.h"
#include "nt/wdm/adapter.h"
#include "nt/wdm/subdevice.h"
#include "nt/wdm/wdm_devices.h"
#include "settings/registry.h"

namespace {

using test::DriverMachine;

// This is the value of STATUS_UNSUCCESSFUL, which the tests expect from binding a null port and
// from enabling or disabling a subdevice that has no port yet.
constexpr NTSTATUS kUnsuccessful = NTSTATUS(0xC0000001);
// The kernel streaming categories for audio, render and capture. The interface test expects the
// audio one for every subdevice, and the other two only where HasRender or HasCapture answers
// true.
constexpr char kAudioCategory[] = "{6994AD04-93EF-11D0-A3CC-00A0C9223196}";
constexpr char kRenderCategory[] = "{65E8773E-8F56-11D0-A3B9-00A0C9223196}";
constexpr char kCaptureCategory[] = "{65E8773D-8F56-11D0-A3B9-00A0C9223196}";

// Cuts each UTF-16 unit down to one char, so the result is right only for ASCII text, which is
// what the names here are. The text must be non-null and end in a zero, since the loop has no
// other limit.
std::string Utf8(const char16_t* text) {
    std::string out;
    for (; *text; ++text) out += char(*text);
    return out;
}

// A subdevice as the wave filters make one: the miniport of its port (the
// port's Init reaches IMiniportWaveCyclic::Init, which marks it
// initialised), its names, Has flags and default format. Enables and
// disables are logged by reference string.
class TestSubdevice final : public CSubdevice, public IMiniportWaveCyclic {
public:
    // The friendly name is derived from the reference string, so "Both" becomes "Both Wave", and
    // the interface test compares against exactly that. The log is not owned, and a null pointer
    // turns logging off.
    TestSubdevice(CardAdapter* adapter, const std::u16string& reference, bool render, bool capture,
                  std::vector<std::string>* log)
        : CSubdevice(nullptr, adapter), m_HasRender(render), m_HasCapture(capture), m_Log(log) {
        Copy(m_ReferenceString, reference);
        Copy(m_FriendlyName, reference + u" Wave");
    }
    // Allocates from nonpaged pool, so a subdevice that is never freed shows up in the teardown
    // test's pool report. The caller gives up its hold with NonDelegatingRelease and never deletes
    // the object itself.
    static TestSubdevice* Create(CardAdapter* adapter, const std::u16string& reference, bool render = true,
                                 bool capture = true, std::vector<std::string>* log = nullptr) {
        return new (NonPagedPool) TestSubdevice(adapter, reference, render, capture, log);
    }

    PC_DELEGATING_UNKNOWN

    NTSTATUS STDMETHODCALLTYPE Init(PUNKNOWN, PRESOURCELIST, PPORTWAVECYCLIC) override {
        // Serves as evidence that registration ran the port's Init. The node event test later
        // clears the flag by hand to see events pass over a filter that is not initialised.
        Initialised = 1;
        return STATUS_SUCCESS;
    }
    // No filter is opened on these subdevices.
    NTSTATUS STDMETHODCALLTYPE GetDescription(PPCFILTER_DESCRIPTOR*) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS STDMETHODCALLTYPE DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS STDMETHODCALLTYPE NewStream(PMINIPORTWAVECYCLICSTREAM*, PUNKNOWN, POOL_TYPE, ULONG, BOOLEAN, PKSDATAFORMAT,
                                         PDMACHANNEL*, PSERVICEGROUP*) override {
        return STATUS_NOT_IMPLEMENTED;
    }

    // The two names must differ from each other and from the friendly name, so that the interface
    // test can tell which of the three was stored under a category.
    PCWSTR CaptureName() override { return u"Test Capture"; }
    PCWSTR RenderName() override { return u"Test Render"; }
    BOOLEAN HasCapture() override { return m_HasCapture; }
    BOOLEAN HasRender() override { return m_HasRender; }
    NTSTATUS EnableSubdevice() override {
        // The status is worked out before Logged runs, so the entry is written after the base's
        // work, and also when the call fails. With fail_enable set to a failure the base is not
        // called at all: the log gains "enable Pair05", yet nothing is registered.
        return Logged("enable ", NT_SUCCESS(fail_enable) ? CSubdevice::EnableSubdevice() : fail_enable);
    }
    // Disables have no failure switch: the base's own status is logged over and passed on.
    NTSTATUS DisableSubdevice() override { return Logged("disable ", CSubdevice::DisableSubdevice()); }
    NTSTATUS GetDefaultFormat(WAVEFORMATEXTENSIBLE* format) override {
        *format = DefaultFormat();
        return STATUS_SUCCESS;
    }

    // The one format that the subdevices report and that the interface test compares byte for byte
    // with the stored endpoint value. Value initialisation clears the fields not set below.
    static WAVEFORMATEXTENSIBLE DefaultFormat() {
        WAVEFORMATEXTENSIBLE format{};
        // Two channels of 32 bits make a frame of 2 * 4 = 8 bytes, hence 48000 * 8 = 384000 bytes
        // a second. 0xFFFE marks the extensible form, and 22 is the size of what follows the
        // 18-byte WAVEFORMATEX, 40 bytes in all.
        format.Format = {0xFFFE, 2, 48000, 48000 * 8, 8, 32, 22};
        // 24 valid bits in the 32-bit container; the mask 3 below is front left plus front right,
        // and the sub-format is PCM.
        format.Samples.wValidBitsPerSample = 24;
        format.dwChannelMask = 3;
        format.SubFormat = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
        return format;
    }

    NTSTATUS fail_enable = STATUS_SUCCESS;  // a failure answers EnableSubdevice instead of the base's work

protected:
    // The cast matters because the class has two bases: converting `this` straight to PVOID would
    // give the address of the whole object, not of its IMiniportWaveCyclic part, and the port
    // would call through the wrong table. IMiniport gets the same pointer, since
    // IMiniportWaveCyclic derives from it. Other ids get null.
    PVOID FindInterface(REFIID id) override {
        if (id == IID_IMiniport || id == IID_IMiniportWaveCyclic) return static_cast<IMiniportWaveCyclic*>(this);
        return nullptr;
    }

private:
    static void Copy(WCHAR* target, const std::u16string& text) {
        // Longer text is cut to SubdeviceNameChars - 1 units, which leaves room for the
        // terminating zero written below. The target must therefore have space for
        // SubdeviceNameChars units.
        const size_t chars = text.size() < SubdeviceNameChars - 1 ? text.size() : SubdeviceNameChars - 1;
        std::memcpy(target, text.data(), chars * sizeof(WCHAR));
        target[chars] = 0;
    }
    // Hands the status through unchanged, so an override can log and return in one expression.
    // Failed calls are logged like successful ones.
    NTSTATUS Logged(const char* verb, NTSTATUS status) {
        if (m_Log) m_Log->push_back(verb + Utf8(m_ReferenceString));
        return status;
    }

    // Fixed at creation, these decide which category interfaces the subdevice gets.
    BOOLEAN m_HasRender, m_HasCapture;
    std::vector<std::string>* m_Log;
};

// A WaveCyclic port of the stand-in with the caller's reference.
PPORT NewPort() {
    // Stays null if creation fails, as the EXPECT below records the failure without stopping the
    // test. The caller owns the returned reference and releases it once BindPort has taken its
    // own.
    PPORT port = nullptr;
    EXPECT_EQ(PcNewPort(&port, CLSID_PortWaveCyclic), STATUS_SUCCESS);
    return port;
}

// The subdevices registered with the framework, but for the card's own
// MIDI ports (every started card registers those).
std::vector<std::string> RegisteredNames(PDEVICE_OBJECT fdo) {
    // Keeps the framework's order, so the tests compare order as well as content. The rfind with
    // position 0 tests for a prefix: "nixorak4_midi_" is dropped only at the start of a name.
    std::vector<std::string> names;
    for (const std::u16string& name : sim::portcls::SubdeviceNames(fdo)) {
        std::string text = Utf8(name.c_str());
        if (text.rfind("nixorak4_midi_", 0) != 0) names.push_back(text);
    }
    return names;
}

// The card's own wave filters taken off the device, as card removal does, so
// that the test's subdevices take their places alone.
void DisableCardFilters(CardAdapter* adapter) {
    // Places without a filter answer null and are passed over. The statuses are ignored, as
    // disabling a filter that is not registered is no error once it has a port.
    for (ULONG pair = 0; pair < MaxPairsPerDirection; ++pair)
        if (CSubdevice* filter = adapter->StereoFilter(pair)) filter->DisableSubdevice();
    if (CSubdevice* filter = adapter->MultichannelFilter()) filter->DisableSubdevice();
}

// Pads to two digits: 5 gives "Pair05" and 16 gives "Pair16".
std::string PairName(ULONG pair) { return (pair < 10 ? "Pair0" : "Pair") + std::to_string(pair); }
// Widens char by char, so it too is for ASCII only.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// One started card of 32 stereo pairs per direction (128 DMA channels), at
// most 16 stereo WDM devices, and a multichannel group of pairs 8 to 15.
class AdapterServices : public ::testing::Test {
protected:
    void SetUp() override {
        // The settings must be in the registry before the card is plugged and started further
        // down; the asserts at the end of SetUp check that they took effect.
        const std::string key = std::string(sim::Machine::kParametersKey) + "\\card0";
        // 128 channels split over two directions and two channels a pair give the 32 pairs
        // asserted below. The card model is given the same count, so that neither side limits the
        // other.
        sim::RegSetDword(key, "DmaMaxChannels", 128);
        sim::RegSetDword(key, "MaxWdmDevs", 16);
        // First pair 8 and a count of 8 cover pairs 8 to 15, which is why the tests use pair 9 as
        // a member of the group and pair 2 as an outsider.
        sim::RegSetDword(key, "MultiChn0_First", 8);
        sim::RegSetDword(key, "MultiChn0_Count", 8);
        sim::hw::CardModelParameters parameters;
        parameters.dma_channel_count = 128;
        ASSERT_EQ(m.PlugAndStart(parameters), STATUS_SUCCESS);
        instance = DriverMachine::InstanceNumbered(0);
        ASSERT_TRUE(instance && instance->Card);
        card = instance->Card;
        adapter = CardAdapter::OfInstance(instance);
        ASSERT_TRUE(adapter);
        // Without this the card's own filters would appear in the registered names that the tests
        // compare.
        DisableCardFilters(adapter);
        ASSERT_EQ(card->StereoGroup->PairCount[DirectionOutput], 32u);
        ASSERT_EQ(card->WdmDeviceCount, 16u);
        ASSERT_TRUE(card->MultiGroup);
        ASSERT_EQ(card->MultiGroup->PairCount[DirectionOutput], 8u);
        ASSERT_EQ(card->MultiGroup->Pairs[DirectionOutput][0]->PairIndex, 8u);
    }

    // A subdevice of the card bound to a port of its own.
    TestSubdevice* Bound(const std::string& reference, std::vector<std::string>* log = nullptr) {
        // The result is bound but neither present nor registered, and the caller still owes it a
        // NonDelegatingRelease.
        TestSubdevice* subdevice = TestSubdevice::Create(adapter, Wide(reference), true, true, log);
        PPORT port = NewPort();
        EXPECT_EQ(subdevice->BindPort(port), STATUS_SUCCESS);
        port->Release();
        return subdevice;
    }

    // Registers are numbered in 32-bit words, so the byte offset is four times the number:
    // register 3 is read at offset 12. Widening before the multiplication keeps the product from
    // wrapping.
    uint32_t Register(ULONG reg) { return m.machine.Card(0).RegisterWindow().Read32(uint64_t(reg) * 4); }
    void WriteRegister(ULONG reg, uint32_t value) {
        m.machine.Card(0).RegisterWindow().Write32(uint64_t(reg) * 4, value);
    }

    DriverMachine m;
    CardInstance* instance = nullptr;
    CardObject* card = nullptr;
    CardAdapter* adapter = nullptr;
};

// The changes the framework passes on (its device power requests stop at the
// bus driver, which does not serve power requests yet). Power-up is seen by
// the block address coming back into a register wiped before the step,
// power-down by the playback enables being cleared.
TEST_F(AdapterServices, PowerChangesTakeAndResumeTheTimerHoldOnceAndPowerTheCard) {
    // Must not be zero, or a register restored by power-up could not be told from one that was
    // wiped.
    const uint32_t block_address = Register(DmaAddressReg);
    ASSERT_NE(block_address, 0u);
    const ULONG enables = card->FirstEnableReg[DirectionOutput];
    struct Row {
        DEVICE_POWER_STATE state;
        bool powers_up, powers_down;
        LONG holds, timer_cards;
    };
    // The rows form one sequence: each starts in the state the row before left, so they cannot be
    // reordered or dropped singly. A hold is taken on the first step into D2 or D3 and given back
    // on the return to D0; D1 touches neither the hold nor the card.
    const Row rows[] = {
        {PowerDeviceD3, false, true, 1, 0},   // D0 -> D3
        {PowerDeviceD0, true, false, 0, 1},   // D3 -> D0
        {PowerDeviceD2, false, true, 1, 0},   // D0 -> D2
        {PowerDeviceD3, false, false, 1, 0},  // D2 -> D3: no second hold
        {PowerDeviceD0, true, false, 0, 1},   // D3 -> D0
        {PowerDeviceD1, false, false, 0, 1},  // D0 -> D1: recorded only
        {PowerDeviceD0, false, false, 0, 1},  // D1 -> D0: recorded only
    };
    for (const Row& row : rows) {
        // PowerDeviceD0 has the value 1, so subtracting one gives the digit in the state's name.
        SCOPED_TRACE(testing::Message() << "from D" << adapter->PowerState() - 1 << " to D" << row.state - 1);
        // Both registers are set to values the expected change would overwrite: zero where
        // power-up writes the block address, all ones where power-down clears the enables. A step
        // that does nothing leaves both as they were set here.
        WriteRegister(DmaAddressReg, 0);
        WriteRegister(enables, 0xFFFFFFFF);
        POWER_STATE state;
        state.DeviceState = row.state;
        static_cast<IAdapterPowerManagement*>(adapter)->PowerChangeState(state);
        EXPECT_EQ(adapter->PowerState(), row.state);
        EXPECT_EQ(Register(DmaAddressReg), row.powers_up ? block_address : 0u);
        EXPECT_EQ(Register(enables), row.powers_down ? 0u : 0xFFFFFFFFu);
        EXPECT_EQ(card->Irq.TimerHolds, row.holds);
        // This is the machine's only card, so the driver-wide count goes to 0 while the card holds
        // its timer and back to 1 afterwards.
        EXPECT_EQ(g_DriverGlobals->TimerCards, row.timer_cards);
        EXPECT_EQ(card->Dma.ResumeHold | card->Dma.SuspendHold, 0u);
    }
    // The last row does not power down, so the enables still hold the test's all ones; they are
    // cleared before the card is torn down.
    WriteRegister(enables, 0);
}

// The framework sends a device power change down the card's stack, and
// the PCI bus below answers it: the adapter hears the change.
TEST_F(AdapterServices, ADevicePowerRequestReachesTheAdapterThroughTheBus) {
    ASSERT_EQ(sim::portcls::SetDevicePower(instance->Fdo, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(adapter->PowerState(), PowerDeviceD3);
    ASSERT_EQ(sim::portcls::SetDevicePower(instance->Fdo, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(adapter->PowerState(), PowerDeviceD0);
}

TEST_F(AdapterServices, SubdevicesRegisterOnlyWhenBoundAndPresentAndCanBeEnabledAgain) {
    TestSubdevice* subdevice = TestSubdevice::Create(adapter, u"TestWave");
    ASSERT_TRUE(subdevice);
    // A refused null port leaves the subdevice unbound, so the two calls after it fail as well,
    // and a real port can still be bound later.
    EXPECT_EQ(subdevice->BindPort(nullptr), kUnsuccessful);
    EXPECT_EQ(subdevice->EnableSubdevice(), kUnsuccessful);  // no port yet
    EXPECT_EQ(subdevice->DisableSubdevice(), kUnsuccessful);
    PPORT port = NewPort();
    ASSERT_EQ(subdevice->BindPort(port), STATUS_SUCCESS);
    EXPECT_TRUE(subdevice->PortEvents());
    port->Release();  // the subdevice keeps its own reference

    const std::vector<std::string> none, registered{"TestWave"};
    struct Step {
        const char* label;
        bool enable;
        ULONG present;
        ULONG registered;
        const std::vector<std::string>* names;
    };
    // Once a port is bound, each step succeeds, also when it has nothing to do: enabling while not
    // present registers nothing, and repeating an enable or a disable changes nothing. The order
    // counts, since each step builds on the registration left by the last.
    const Step steps[] = {
        {"enable, not present", true, 0, 0, &none},
        {"enable, present", true, 1, 1, &registered},
        {"enable, already registered", true, 1, 1, &registered},
        {"disable", false, 1, 0, &none},
        {"disable, not registered", false, 1, 0, &none},
        {"enable again", true, 1, 1, &registered},
        {"disable again", false, 1, 0, &none},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.label);
        // Set by hand here; in the device selection test CardSelectWdmDevices decides it.
        subdevice->Present = step.present;
        EXPECT_EQ(step.enable ? subdevice->EnableSubdevice() : subdevice->DisableSubdevice(), STATUS_SUCCESS);
        EXPECT_EQ(subdevice->Registered, step.registered);
        EXPECT_EQ(RegisteredNames(instance->Fdo), *step.names);
        // Checked only while registered, because it is registration that makes the port call Init.
        if (step.registered) {
            EXPECT_EQ(subdevice->Initialised, 1u);
        }
    }
    // This subdevice was never handed to the adapter, so the test drops the creator's hold itself.
    subdevice->NonDelegatingRelease();
}

TEST_F(AdapterServices, DeviceInterfacesCarryTheEndpointValuesOfTheirCategory) {
    const WAVEFORMATEXTENSIBLE format = TestSubdevice::DefaultFormat();
    struct Row {
        const char* reference;
        bool render, capture;
    };
    const Row rows[] = {
        {"Neither", false, false}, {"RenderOnly", true, false}, {"CaptureOnly", false, true}, {"Both", true, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reference);
        // No port is bound and Present is not set: the interfaces are registered directly, apart
        // from EnableSubdevice.
        TestSubdevice* subdevice = TestSubdevice::Create(adapter, Wide(row.reference), row.render, row.capture);
        ASSERT_EQ(RegisterSubdeviceInterfaces(adapter, subdevice), STATUS_SUCCESS);
        struct Category {
            const char* guid;
            bool expected;
            std::string name;
        };
        const Category categories[] = {{kAudioCategory, true, std::string(row.reference) + " Wave"},
                                       {kRenderCategory, row.render, "Test Render"},
                                       {kCaptureCategory, row.capture, "Test Capture"}};
        for (const Category& category : categories) {
            SCOPED_TRACE(category.guid);
            const std::string key = m.machine.InterfaceKey(0, category.guid, row.reference);
            // An unwanted category must have no key at all, so a capture-only subdevice fails the
            // test if a render key exists.
            ASSERT_EQ(sim::RegKeyExists(key), category.expected);
            if (!category.expected) continue;
            // The class id of the kernel streaming proxy filter, the same in every category.
            EXPECT_EQ(sim::RegGetString(key, "CLSID"), "{17CCA71B-ECD7-11D0-B908-00A0C9223196}");
            EXPECT_EQ(sim::RegGetString(key, "FriendlyName"), category.name);
            const std::string ep = key + "\\EP\\0";
            EXPECT_EQ(sim::RegGetString(ep, "{1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E},2"),
                      "{00000000-0000-0000-0000-000000000000}");
            const auto blob = sim::RegGet(ep, "{E4870E26-3CC5-4CD2-BA46-CA0A9A70ED04},3");
            ASSERT_TRUE(blob);
            EXPECT_EQ(blob->type, uint32_t(REG_BINARY));
            // The value is a serialised property: 8 bytes of header and the 40 bytes of the format
            // make 48.
            ASSERT_EQ(blob->data.size(), 48u);
            uint32_t header[2];
            std::memcpy(header, blob->data.data(), sizeof header);
            // 65 is VT_BLOB, and the second header word is the blob's length, the size of
            // WAVEFORMATEXTENSIBLE.
            EXPECT_EQ(header[0], 65u);
            EXPECT_EQ(header[1], 40u);
            EXPECT_EQ(std::memcmp(blob->data.data() + 8, &format, sizeof format), 0);
        }
        subdevice->NonDelegatingRelease();
    }
}

// With pairs 8 to 15 in the multichannel group and a limit of 16 devices,
// pairs 0-7 and 16-23 are offered.
TEST_F(AdapterServices, StereoDevicesAreTheFirstPairsOutsideTheMultichannelGroupUpToTheLimit) {
    std::vector<std::string> log;
    TestSubdevice* multichannel = Bound("Multi", &log);
    adapter->SetMultichannelFilter(multichannel);
    multichannel->NonDelegatingRelease();  // the adapter holds the filters from here on
    // These plain pointers stay usable after the release in the loop because the adapter holds
    // each filter.
    TestSubdevice* stereo[32];
    for (ULONG pair = 0; pair < 32; ++pair) {
        stereo[pair] = Bound(PairName(pair), &log);
        adapter->SetStereoFilter(pair, stereo[pair]);
        stereo[pair]->NonDelegatingRelease();
    }
    ASSERT_EQ(CardSelectWdmDevices(card), STATUS_SUCCESS);
    EXPECT_EQ(multichannel->Present, 1u);
    // Every filter is expected in `switched`, offered or not, since the card calls enable and
    // disable on all of them and leaves it to Present whether anything is registered.
    std::vector<std::string> offered, switched{"Multi"};
    for (ULONG pair = 0; pair < 32; ++pair) {
        if (stereo[pair]->Present) offered.push_back(PairName(pair));
        switched.push_back(PairName(pair));
    }
    std::vector<std::string> expected;
    // Pairs 0 to 7 give eight devices, 8 to 15 are skipped, and 16 to 23 fill the limit of 16.
    // Pairs 24 to 31 come too late, and the multichannel filter does not count towards the limit.
    for (ULONG pair : {0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23}) expected.push_back(PairName(pair));
    EXPECT_EQ(offered, expected);

    auto prefixed = [](const char* verb, std::vector<std::string> names) {
        for (std::string& name : names) name = verb + name;
        return names;
    };
    ASSERT_EQ(CardSetWdmInterfaces(card, 1), STATUS_SUCCESS);
    EXPECT_EQ(log, prefixed("enable ", switched));
    // The multichannel filter is switched before the stereo ones, so its name comes first.
    expected.insert(expected.begin(), "Multi");
    EXPECT_EQ(RegisteredNames(instance->Fdo), expected);

    log.clear();
    ASSERT_EQ(CardSetWdmInterfaces(card, 0), STATUS_SUCCESS);
    EXPECT_EQ(log, prefixed("disable ", switched));
    EXPECT_TRUE(RegisteredNames(instance->Fdo).empty());

    // The first failing enable ends the walk and is answered.
    log.clear();
    // Pair05 is asked and logged but not registered, and Pair06 onwards are not asked. What was
    // enabled before the failure stays registered, so the disable further down has to clear it.
    stereo[5]->fail_enable = STATUS_INSUFFICIENT_RESOURCES;
    EXPECT_EQ(CardSetWdmInterfaces(card, 1), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(log, prefixed("enable ", {"Multi", "Pair00", "Pair01", "Pair02", "Pair03", "Pair04", "Pair05"}));
    EXPECT_EQ(RegisteredNames(instance->Fdo),
              (std::vector<std::string>{"Multi", "Pair00", "Pair01", "Pair02", "Pair03", "Pair04"}));
    EXPECT_EQ(CardSetWdmInterfaces(card, 0), STATUS_SUCCESS);
    EXPECT_TRUE(RegisteredNames(instance->Fdo).empty());
}

TEST_F(AdapterServices, NodeEventsGoToTheMultichannelFilterWhenOfferedElseToTheStereoFilter) {
    TestSubdevice* multichannel = Bound("Multi");
    TestSubdevice* pair9 = Bound("Pair09");
    TestSubdevice* pair2 = Bound("Pair02");
    adapter->SetMultichannelFilter(multichannel);
    adapter->SetStereoFilter(9, pair9);
    adapter->SetStereoFilter(2, pair2);
    TestSubdevice* const filters[] = {multichannel, pair9, pair2};
    KSEVENT_ENTRY entries[3] = {};
    for (size_t i = 0; i < 3; ++i) {
        // Present has to be set before the enable, which would otherwise succeed without
        // registering and leave Initialised at 0.
        filters[i]->Present = 1;
        ASSERT_EQ(filters[i]->EnableSubdevice(), STATUS_SUCCESS);
        ASSERT_TRUE(filters[i]->Initialised && filters[i]->Registered);
        // A pin id of all ones ties the event to a node of the filter as a whole, not to one pin.
        // All three entries watch node 3, so only the choice of filter decides which one is
        // signalled.
        entries[i].PinId = ULONG(-1);
        entries[i].NodeId = 3;
        filters[i]->PortEvents()->AddEventToEventList(&entries[i]);
    }

    // The first three values are indexes into `filters` and `entries` and must keep their order.
    // kNowhere is 3, which matches no index, so no entry may be signalled.
    enum Target { kMulti, kPair9, kPair2, kNowhere };
    struct Row {
        const char* label;
        ULONG direction, pair;
        LONG node;
        ULONG multi_present, multi_initialised, pair9_present;
        Target target;
    };
    // For pair 9 the multichannel filter wins only when it is both present and initialised;
    // otherwise the pair's own filter is tried, and with that one absent too the event is dropped.
    // Pair 2 lies outside the group and goes to its own filter although the multichannel one is
    // offered.
    const Row rows[] = {
        {"output of a multichannel pair", DirectionOutput, 9, 3, 1, 1, 1, kMulti},
        {"input of a multichannel pair", DirectionInput, 9, 3, 1, 1, 1, kMulti},
        {"multichannel filter not present", DirectionOutput, 9, 3, 0, 1, 1, kPair9},
        {"multichannel filter not initialised", DirectionOutput, 9, 3, 1, 0, 1, kPair9},
        {"neither filter offered", DirectionOutput, 9, 3, 0, 1, 0, kNowhere},
        {"pair outside the multichannel group", DirectionOutput, 2, 3, 1, 1, 1, kPair2},
        {"negative node", DirectionOutput, 9, -1, 1, 1, 1, kNowhere},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        multichannel->Present = row.multi_present;
        multichannel->Initialised = row.multi_initialised;
        pair9->Present = row.pair9_present;
        // The counts keep growing from row to row, so each row compares the difference.
        LONG before[3];
        for (size_t i = 0; i < 3; ++i) before[i] = entries[i].SignalCount;
        Channel* channel = CardGetChannel(card, row.direction, row.pair);
        ASSERT_TRUE(channel);
        // The row's -1 arrives as 0xFFFFFFFF, which must still be treated as no node.
        ChannelRaiseNodeEvent(channel, ULONG(row.node));
        for (size_t i = 0; i < 3; ++i)
            EXPECT_EQ(entries[i].SignalCount - before[i], i == size_t(row.target) ? 1 : 0) << i;
    }
    // Puts back the flags the rows change, whichever row came last, before the filters are taken
    // off the device.
    multichannel->Present = multichannel->Initialised = pair9->Present = 1;
    ASSERT_EQ(CardSetWdmInterfaces(card, 0), STATUS_SUCCESS);
    for (TestSubdevice* filter : filters) filter->NonDelegatingRelease();
}

// The port-class stand-in's own blocks (ports, subdevice names) with the
// driver's: what is outstanding once card and driver are gone.
std::string PoolReportWithPorts() {
    // Adds one line for each outstanding block, so two blocks tagged PcSn give two lines, and an
    // empty report means that none of the listed tags is left.
    std::string report = test::DriverPoolReport();
    for (ULONG tag : {sim::Tag("PcPw"), sim::Tag("PcSn")})
        for (size_t blocks = sim::PoolOutstandingBlocks(tag); blocks > 0; --blocks)
            report += std::string(reinterpret_cast<const char*>(&tag), 4) + "\n";
    return report;
}

TEST(AdapterServicesTeardown, RemovalAndUnloadLeaveNoPoolWhetherSubdevicesWereRegisteredOrNot) {
    struct Row {
        const char* label;
        bool bind, enable;
    };
    // The rows go one step further each time; enabling without binding is left out because it
    // fails without a port.
    const Row rows[] = {{"linked only", false, false}, {"bound", true, false}, {"registered", true, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // A new machine for each row, so one row's blocks cannot show up in the next.
        DriverMachine m;
        ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
        CardAdapter* adapter = CardAdapter::OfInstance(DriverMachine::InstanceNumbered(0));
        ASSERT_TRUE(adapter);
        DisableCardFilters(adapter);
        for (ULONG pair = 0; pair < 2; ++pair) {
            TestSubdevice* filter = TestSubdevice::Create(adapter, Wide(PairName(pair)));
            if (row.bind) {
                PPORT port = NewPort();
                ASSERT_EQ(filter->BindPort(port), STATUS_SUCCESS);
                port->Release();
            }
            filter->Present = 1;
            if (row.enable) {
                ASSERT_EQ(filter->EnableSubdevice(), STATUS_SUCCESS);
            }
            // From here the adapter's hold keeps the filter alive, and the release below drops the
            // creator's. Removing the card then has to free the filter.
            adapter->SetStereoFilter(pair, filter);
            filter->NonDelegatingRelease();
        }
        // The card goes before the driver, and the report is read while the machine still exists,
        // so it shows what removal and unload leave without help from the machine's destructor.
        ASSERT_EQ(m.machine.RemoveCard(0), STATUS_SUCCESS);
        ASSERT_EQ(m.machine.UnloadDriver(), STATUS_SUCCESS);
        EXPECT_EQ(PoolReportWithPorts(), "");
    }
}

}  // namespace
