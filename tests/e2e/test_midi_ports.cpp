// The card's MIDI ports on a started card: their names and device
// interfaces, the filter they describe, one stream per direction with the
// card's open-channel count, output into the model's FIFO ending complete or
// on a 4-byte boundary, input through the periodic timer's poll and the
// port's service path, and a clean pool after the card and driver are gone.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "card/card.h"
#include "control/card_model.h"
#include "control/pool.h"
#include "control/portcls.h"
#include "machine_fixture.h"
#include "midi/midi.h"
#include "nt/midi/midi_port.h"
#include "nt/wdm/adapter.h"
#include "portcls/midi_pins.h"

namespace {

using test::DriverMachine;
using Bytes = std::vector<uint8_t>;

// Tests here reach a card's MIDI ports from two ends: the framework's pins, as a client would use
// them, and the card model's FIFOs, where bytes leave or arrive. A port is found through its
// card's MIDI record, a pin is opened on that port, and the pin's state decides whether input is
// read. The MidiPorts fixture tracks the pins it opens and closes the rest in TearDown, while the
// machine still exists. Tests that need special card parameters per row, or that remove the card
// themselves, build their own machine and close their own pins. Since bytes move in real time, the
// reads poll up to a deadline and return what they have.
constexpr NTSTATUS kUnsuccessful = NTSTATUS(0xC0000001);
constexpr NTSTATUS kNotImplemented = NTSTATUS(0xC0000002);
constexpr char kAudioCategory[] = "{6994AD04-93EF-11D0-A3CC-00A0C9223196}";
constexpr char kRenderCategory[] = "{65E8773E-8F56-11D0-A3B9-00A0C9223196}";
constexpr char kCaptureCategory[] = "{65E8773D-8F56-11D0-A3B9-00A0C9223196}";
constexpr ULONG kRenderPin = 0, kCapturePin = 2;

// Each UTF-16 unit is cut down to one char, which is right for the ASCII names compared here; a
// character beyond ASCII would not become valid UTF-8. The text must end in a zero unit.
std::string Utf8(const char16_t* text) {
    std::string out;
    for (; *text; ++text) out += char(*text);
    return out;
}

// The card model's port number of record index p.
uint32_t HardwarePort(ULONG p) { return p < 2 ? p + 2 : p - 2; }

// A machine with started cards; MIDI pins opened through the framework's
// MIDI port as a client's open makes them.
class MidiPorts : public ::testing::Test {
protected:
    // Each call plugs in and starts one more card, so a second call gives card number 1. A failed
    // assertion leaves only this helper, not the calling test.
    void Start(sim::hw::CardModelParameters parameters = {}) { ASSERT_EQ(m.PlugAndStart(parameters), STATUS_SUCCESS); }
    // Gives null when no instance has that number, and also when the instance has no card at the
    // moment.
    CardObject* Card(ULONG number) {
        CardInstance* instance = DriverMachine::InstanceNumbered(number);
        return instance ? instance->Card : nullptr;
    }
    // Needs a started card, as the result of Card is used at once. The output record is enough to
    // find the port, because the input record of the same index leads to the same one.
    CMidiPort* Port(ULONG number, ULONG index) { return CMidiPort::OfRecord(Card(number)->MidiOut[index]); }

    // Opens on card 0 only. The pointer starts as null, so an open that is expected to fail
    // returns null and adds nothing to the list.
    sim::portcls::MidiPin* Open(ULONG index, ULONG pin, NTSTATUS expected = STATUS_SUCCESS) {
        sim::portcls::MidiPin* opened = nullptr;
        EXPECT_EQ(sim::portcls::MidiPinOpen(Port(0, index)->Port(), pin, &opened), expected);
        if (opened) pins.push_back(opened);
        return opened;
    }
    void Close(sim::portcls::MidiPin* pin) {
        // The pin leaves the list before it is closed, or TearDown would close it a second time.
        std::erase(pins, pin);
        sim::portcls::MidiPinClose(pin);
    }
    // Catches pins that a test left open, including after a failed assertion. It runs before the
    // fixture's members are destroyed, so the card is still there to close them on.
    void TearDown() override {
        for (sim::portcls::MidiPin* pin : pins) sim::portcls::MidiPinClose(pin);
    }

    // What reaches the model's MIDI output within the deadline, at least `count` bytes.
    Bytes Sent(ULONG index, size_t count) {
        Bytes sent;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        // Takes pile up until enough bytes have come. At the deadline the short result is
        // returned, so a lost byte fails the caller's comparison instead of hanging the test.
        while (sent.size() < count && std::chrono::steady_clock::now() < deadline) {
            const Bytes more = m.machine.Card(0).MidiOutputTake(HardwarePort(index));
            sent.insert(sent.end(), more.begin(), more.end());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return sent;
    }
    // What the port's service path read within the deadline, at least `count` bytes.
    static Bytes Captured(sim::portcls::MidiPin* pin, size_t count, std::chrono::milliseconds wait) {
        Bytes captured;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        // The pin is read at least once, even with a wait of zero. A caller that expects silence
        // asks for one byte and gets an empty result when the wait is over.
        do {
            const Bytes more = sim::portcls::MidiPinTake(pin);
            captured.insert(captured.end(), more.begin(), more.end());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } while (captured.size() < count && std::chrono::steady_clock::now() < deadline);
        return captured;
    }

    DriverMachine m;
    std::vector<sim::portcls::MidiPin*> pins;
};

TEST_F(MidiPorts, EachPortIsRegisteredWithItsNumberedNameAndItsThreeInterfaces) {
    Start();
    Start();
    struct Row {
        ULONG card, index;
        const char* reference;
        const char* friendly_name;
    };
    // The reference string holds the card and the index as two digits each, both from 0. The
    // friendly name counts from 1 across cards with four ports per card: card 1, index 2 gives 1 *
    // 4 + 2 + 1 = 7.
    const Row rows[] = {
        {0, 0, "nixorak4_midi_0000", "Nixora K4 Midi 1 (MADI)"},
        {0, 3, "nixorak4_midi_0003", "Nixora K4 Midi 4 (Sync Module)"},
        {1, 1, "nixorak4_midi_0101", "Nixora K4 Midi 6 (MADI)"},
        {1, 2, "nixorak4_midi_0102", "Nixora K4 Midi 7 (Sync Module)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reference);
        CMidiPort* port = Port(row.card, row.index);
        ASSERT_TRUE(port);
        EXPECT_EQ(Utf8(port->ReferenceString()), row.reference);
        EXPECT_EQ(Utf8(port->FriendlyName()), row.friendly_name);
        // The bitwise and is 1 only if the lowest bit is set in all three fields, so one line
        // covers all of them.
        EXPECT_EQ(port->Initialised & port->Registered & port->Present, 1u);
        EXPECT_EQ(CardAdapter::OfCard(Card(row.card))->MidiPort(row.index), static_cast<CSubdevice*>(port));
        EXPECT_EQ(CMidiPort::OfRecord(Card(row.card)->MidiIn[row.index]), port);
        for (const char* category : {kAudioCategory, kRenderCategory, kCaptureCategory}) {
            SCOPED_TRACE(category);
            const std::string key = m.machine.InterfaceKey(row.card, category, row.reference);
            // The comparison is between pointers, not text; it works because the loop's list holds
            // the addresses of these same arrays. Only the audio interface carries the friendly
            // name, the other two are expected to give an empty string.
            EXPECT_EQ(sim::RegGetString(key, "FriendlyName"), category == kAudioCategory ? row.friendly_name : "");
            EXPECT_TRUE(sim::RegKeyExists(key + "\\EP\\0"));
        }
    }
    std::vector<std::string> names;
    // Other subdevices of the card are filtered out by the prefix. The order of the remaining
    // names still counts, since the vectors are compared element by element.
    for (const std::u16string& name : sim::portcls::SubdeviceNames(DriverMachine::InstanceNumbered(1)->Fdo))
        if (Utf8(name.c_str()).starts_with("nixorak4_midi_")) names.push_back(Utf8(name.c_str()));
    EXPECT_EQ(names, (std::vector<std::string>{"nixorak4_midi_0100", "nixorak4_midi_0101", "nixorak4_midi_0102",
                                               "nixorak4_midi_0103"}));
}

TEST_F(MidiPorts, TheFilterHasARenderAndACapturePinEachBridgedToTheCard) {
    Start();
    CMidiPort* port = Port(0, 0);
    PPCFILTER_DESCRIPTOR filter = nullptr;
    ASSERT_EQ(port->GetDescription(&filter), STATUS_SUCCESS);
    ASSERT_EQ(filter->PinCount, 4u);
    EXPECT_EQ(filter->PinSize, sizeof(PCPIN_DESCRIPTOR));
    EXPECT_EQ(filter->NodeCount, 0u);
    EXPECT_EQ(filter->AutomationTable, nullptr);
    struct Pin {
        KSPIN_DATAFLOW flow;
        KSPIN_COMMUNICATION communication;
        ULONG instances;
        const GUID* subtype;
    };
    // Pins 0 and 1 form the output path and pins 2 and 3 the input path, each with a client pin
    // first and its bridge second. A bridge allows no instances, so it cannot be opened as a
    // stream.
    const Pin expected[] = {
        {KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, 1, &KSDATAFORMAT_SUBTYPE_MIDI},
        {KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_BRIDGE, 0, &KSDATAFORMAT_SUBTYPE_MIDI_BUS},
        {KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SOURCE, 1, &KSDATAFORMAT_SUBTYPE_MIDI},
        {KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_BRIDGE, 0, &KSDATAFORMAT_SUBTYPE_MIDI_BUS},
    };
    for (ULONG i = 0; i < 4; ++i) {
        SCOPED_TRACE(testing::Message() << "pin " << i);
        const PCPIN_DESCRIPTOR& pin = filter->Pins[i];
        EXPECT_EQ(pin.MaxFilterInstanceCount, expected[i].instances);
        EXPECT_EQ(pin.KsPinDescriptor.DataFlow, expected[i].flow);
        EXPECT_EQ(pin.KsPinDescriptor.Communication, expected[i].communication);
        ASSERT_EQ(pin.KsPinDescriptor.DataRangesCount, 1u);
        // The descriptor stores pointers to the general range type; a music range begins with that
        // header and adds its own fields. FormatSize, checked next, confirms that the larger
        // structure is really there.
        const auto* range = reinterpret_cast<const KSDATARANGE_MUSIC*>(pin.KsPinDescriptor.DataRanges[0]);
        EXPECT_EQ(range->DataRange.FormatSize, sizeof(KSDATARANGE_MUSIC));
        EXPECT_TRUE(range->DataRange.MajorFormat == KSDATAFORMAT_TYPE_MUSIC);
        EXPECT_TRUE(range->DataRange.SubFormat == *expected[i].subtype);
        EXPECT_TRUE(range->Technology == KSMUSIC_TECHNOLOGY_PORT);
        EXPECT_EQ(range->ChannelMask, 0xFFFFu);
        // Only the two client pins carry a name and a category; for a bridge both comparisons have
        // to come out false.
        const bool streaming = expected[i].communication != KSPIN_COMMUNICATION_BRIDGE;
        EXPECT_EQ(pin.KsPinDescriptor.Name == &KSAUDFNAME_MIDI, streaming);
        EXPECT_EQ(pin.KsPinDescriptor.Category == &KSCATEGORY_AUDIO, streaming);
    }
    ASSERT_EQ(filter->ConnectionCount, 2u);
    // The connections follow the data: from the client into pin 0 and out at bridge 1, then from
    // the card into bridge 3 and out at pin 2.
    EXPECT_EQ(filter->Connections[0].FromNodePin, 0u);
    EXPECT_EQ(filter->Connections[0].ToNodePin, 1u);
    EXPECT_EQ(filter->Connections[1].FromNodePin, 3u);
    EXPECT_EQ(filter->Connections[1].ToNodePin, 2u);
    // This status leaves the choice of a format to the port driver's own default handling.
    EXPECT_EQ(port->DataRangeIntersection(0, nullptr, nullptr, 0, nullptr, nullptr), kNotImplemented);

    struct Query {
        const char* label;
        const GUID* id;
        bool answered;
    };
    // The stream interface is refused because it belongs to the stream object that an open
    // creates, not to the port.
    const Query queries[] = {{"IUnknown", &IID_IUnknown, true},
                             {"IMiniport", &IID_IMiniport, true},
                             {"IMiniportMidi", &IID_IMiniportMidi, true},
                             {"IServiceSink", &IID_IServiceSink, true},
                             {"IMiniportMidiStream", &IID_IMiniportMidiStream, false}};
    for (const Query& query : queries) {
        SCOPED_TRACE(query.label);
        PVOID object = nullptr;
        EXPECT_EQ(port->NonDelegatingQueryInterface(*query.id, &object),
                  query.answered ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
        // A successful query hands out a reference, which must be given back or the port would
        // outlive its card. A refused query leaves the pointer null.
        if (object) static_cast<PUNKNOWN>(object)->Release();
    }
}

TEST_F(MidiPorts, OneStreamPerDirectionCountsAsAnOpenChannelUntilItCloses) {
    Start();
    CardObject* card = Card(0);
    // Counts are compared with this starting value, so the test does not depend on the card having
    // no other open streams.
    const ULONG base = card->OpenStreams;
    Open(0, 1, STATUS_INVALID_PARAMETER);  // a bridge pin has no stream
    sim::portcls::MidiPin* render = Open(0, kRenderPin);
    sim::portcls::MidiPin* capture = Open(0, kCapturePin);
    ASSERT_TRUE(render && capture);
    EXPECT_EQ(card->OpenStreams, base + 2);
    EXPECT_EQ(card->MidiOut[0]->State, MidiOpen);
    EXPECT_EQ(card->MidiIn[0]->State, MidiOpen);
    // A second open of a direction in use must fail without touching the count, which therefore
    // stays at base + 2 below.
    Open(0, kRenderPin, kUnsuccessful);
    Open(0, kCapturePin, kUnsuccessful);
    EXPECT_EQ(card->OpenStreams, base + 2);
    sim::portcls::MidiPin* other = Open(1, kRenderPin);  // another port is free
    EXPECT_EQ(card->OpenStreams, base + 3);

    struct Step {
        KSSTATE state;
        LONG record_state;
    };
    // Acquire leaves the record as open, and stop ends in a stopped state of its own: the record
    // becomes closed only when the pin is closed.
    for (const Step& step : {Step{KSSTATE_ACQUIRE, MidiOpen}, Step{KSSTATE_PAUSE, MidiPaused},
                             Step{KSSTATE_RUN, MidiRunning}, Step{KSSTATE_STOP, MidiStopped}}) {
        SCOPED_TRACE(step.state);
        EXPECT_EQ(sim::portcls::MidiPinSetState(render, step.state), STATUS_SUCCESS);
        EXPECT_EQ(card->MidiOut[0]->State, step.record_state);
    }
    Close(render);
    Close(other);
    EXPECT_EQ(card->MidiOut[0]->State, MidiClosed);
    // Three streams were open and two are closed, so only the capture stream is left in the count.
    EXPECT_EQ(card->OpenStreams, base + 1);
    render = Open(0, kRenderPin);  // closed, the direction can be opened again
    EXPECT_TRUE(render);
    Close(capture);
    Close(render);
    EXPECT_EQ(card->OpenStreams, base);
}

// A write ends complete or on a 4-byte boundary: a FIFO full inside a group
// is waited for (at MIDI speed) until the group is out.
TEST(MidiOutput, AWriteEndsCompleteOrOnAFourByteBoundary) {
    struct Row {
        const char* label;
        uint32_t fifo_bytes, bytes_per_second;
        ULONG written;
    };
    // The six-byte message makes groups of four and two. With room for 2, the write waits inside
    // the first group and ends at 4; with room for 5, it is caught inside the second group and
    // waits for the sixth byte. With room for exactly 4 it stops on the boundary without waiting.
    // A FIFO that holds 2 and never drains is given up at 2, off the boundary.
    const Row rows[] = {
        {"room for all", 64, 3125, 6},
        {"full after 2", 2, 3125, 4},
        {"full after exactly 4, never drains (a drain between the writes would let the next group in)", 4, 0, 4},
        {"full after 5", 5, 3125, 6},
        {"full after 2, never drains: the wait is bounded", 2, 0, 2},
    };
    const Bytes message = {0x90, 0x3C, 0x7F, 0x80, 0x3C, 0x00};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // The FIFO size and speed are given to the card as it is plugged in, so each row needs a
        // new machine.
        DriverMachine m;
        sim::hw::CardModelParameters parameters;
        parameters.midi_output_fifo_bytes = row.fifo_bytes;
        parameters.midi_output_bytes_per_second = row.bytes_per_second;
        ASSERT_EQ(m.PlugAndStart(parameters), STATUS_SUCCESS);
        CMidiPort* port = CMidiPort::OfRecord(DriverMachine::InstanceNumbered(0)->Card->MidiOut[1]);
        sim::portcls::MidiPin* pin = nullptr;
        ASSERT_EQ(sim::portcls::MidiPinOpen(port->Port(), kRenderPin, &pin), STATUS_SUCCESS);
        ASSERT_EQ(sim::portcls::MidiPinSetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
        ULONG written = 0;
        // A partial write still reports success; only the count tells the caller how much was
        // accepted.
        EXPECT_EQ(sim::portcls::MidiPinWrite(pin, message, &written), STATUS_SUCCESS);
        EXPECT_EQ(written, row.written);
        // Without a drain no byte would reach the output and the loop below would run out its two
        // seconds. The pin is closed here because this test has no fixture to do it.
        if (row.bytes_per_second == 0) {
            sim::portcls::MidiPinClose(pin);
            continue;
        }
        Bytes sent;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (sent.size() < written && std::chrono::steady_clock::now() < deadline) {
            const Bytes more = m.machine.Card(0).MidiOutputTake(HardwarePort(1));
            sent.insert(sent.end(), more.begin(), more.end());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Exactly the accepted bytes must come out: for the row with room for 2, the first four of
        // the message and nothing of the rest.
        EXPECT_EQ(sent, Bytes(message.begin(), message.begin() + written));
        sim::portcls::MidiPinClose(pin);
    }
}

TEST_F(MidiPorts, WrittenBytesLeaveTheCardsMidiOutput) {
    Start();
    sim::portcls::MidiPin* pin = Open(3, kRenderPin);
    ASSERT_TRUE(pin);
    // Eight bytes are two whole groups of four, so the expected count does not depend on how a
    // partial group is handled.
    const Bytes message = {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7, 0xB0, 0x07};
    ULONG written = 0;
    EXPECT_EQ(sim::portcls::MidiPinWrite(pin, message, &written), STATUS_SUCCESS);
    EXPECT_EQ(written, message.size());
    EXPECT_EQ(Sent(3, message.size()), message);
}

// Input reaches the capture pin only while its stream runs: the timer polls
// running ports, and a run of an internal (kind 4) port first discards what
// waited.
TEST_F(MidiPorts, InputComesBackThroughTheTimersPollWhileRunning) {
    Start();
    struct Row {
        const char* label;
        ULONG index;
        bool keeps_waiting_bytes;
    };
    const Row rows[] = {{"external port", 0, true}, {"internal port", 2, false}};
    // The two messages differ from the first byte on, so a waiting byte that was wrongly kept or
    // dropped shows up in the comparison.
    const Bytes early = {0x90, 0x40, 0x64}, late = {0x80, 0x40, 0x00, 0xFE};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Guards the table itself: the row's expectation only makes sense if the port at that
        // index has the kind the row assumes.
        ASSERT_EQ(Port(0, row.index)->InputRecord()->Kind, row.keeps_waiting_bytes ? 6u : 4u);
        sim::portcls::MidiPin* pin = Open(row.index, kCapturePin);
        ASSERT_TRUE(pin);
        // Sent before the stream has ever run, so these bytes wait in the card and show what the
        // first run does with them.
        m.machine.Card(0).MidiInputSend(HardwarePort(row.index), early);
        for (KSSTATE state : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_STOP})
            ASSERT_EQ(sim::portcls::MidiPinSetState(pin, state), STATUS_SUCCESS);
        // Stopped: many timer ticks (500 us each) pass without a read.
        EXPECT_EQ(Captured(pin, 1, std::chrono::milliseconds(50)), Bytes{});
        ASSERT_EQ(sim::portcls::MidiPinSetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
        // Sent after the run state is set, so the discard that belongs to an internal port's run
        // cannot take these bytes.
        m.machine.Card(0).MidiInputSend(HardwarePort(row.index), late);
        // The external port delivers 3 + 4 = 7 bytes with the early ones first; the internal port
        // delivers only the 4 late ones.
        Bytes expected = row.keeps_waiting_bytes ? early : Bytes{};
        expected.insert(expected.end(), late.begin(), late.end());
        EXPECT_EQ(Captured(pin, expected.size(), std::chrono::seconds(2)), expected);
        Close(pin);
    }
}

// A card gone from the bus reads all ones: every FIFO full, every input
// with a byte waiting. Writes end at once and a run of an internal input
// stops discarding after a bound.
TEST_F(MidiPorts, ACardThatReadsAllOnesCannotHoldTheCaller) {
    Start();
    sim::portcls::MidiPin* render = Open(2, kRenderPin);
    sim::portcls::MidiPin* capture = Open(2, kCapturePin);
    ASSERT_TRUE(render && capture);
    sim::hw::CardFaultScope faults(m.machine.Card(0));
    // The fault is set after both opens, so they meet a working card and only the write and the
    // state changes see all ones.
    m.machine.Card(0).SetFault(sim::hw::CardFault::kRemoved);
    // A value that no three-byte write can return, so the later 0 proves that the call stored its
    // count.
    ULONG written = 99;
    // The FIFO looks full before the first byte. Zero bytes is itself a 4-byte boundary, so there
    // is no started group to wait for.
    EXPECT_EQ(sim::portcls::MidiPinWrite(render, {1, 2, 3}, &written), STATUS_SUCCESS);
    EXPECT_EQ(written, 0u);
    // Index 2 is an internal port, so this run takes the discarding path, where an input that
    // never looks empty would otherwise keep it looping.
    EXPECT_EQ(sim::portcls::MidiPinSetState(capture, KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(Card(0)->MidiIn[2]->State, MidiRunning);
    EXPECT_EQ(sim::portcls::MidiPinSetState(capture, KSSTATE_STOP), STATUS_SUCCESS);
}

// The port-class stand-in's own blocks (ports, names, pins) with the
// driver's: what is outstanding once card and driver are gone.
std::string PoolReportWithPorts() {
    std::string report = test::DriverPoolReport();
    // Adds one line per outstanding block, so two lost blocks of a tag give two lines. The tag's
    // own four bytes serve as its text.
    for (ULONG tag : {sim::Tag("PcPm"), sim::Tag("PcSn"), sim::Tag("PcMp")})
        for (size_t blocks = sim::PoolOutstandingBlocks(tag); blocks > 0; --blocks)
            report += std::string(reinterpret_cast<const char*>(&tag), 4) + "\n";
    return report;
}

TEST(MidiPortsTeardown, RemovalAndUnloadLeaveNoPoolAfterStreamsWereUsed) {
    // The pass without streams is the baseline: if only the second one fails, the blocks were lost
    // by opening, running or closing a stream.
    for (bool used : {false, true}) {
        SCOPED_TRACE(used ? "streams opened and closed" : "no stream");
        {
            DriverMachine m;
            ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
            if (used) {
                CMidiPort* port = CMidiPort::OfRecord(DriverMachine::InstanceNumbered(0)->Card->MidiOut[2]);
                sim::portcls::MidiPin* render = nullptr;
                sim::portcls::MidiPin* capture = nullptr;
                ASSERT_EQ(sim::portcls::MidiPinOpen(port->Port(), kRenderPin, &render), STATUS_SUCCESS);
                ASSERT_EQ(sim::portcls::MidiPinOpen(port->Port(), kCapturePin, &capture), STATUS_SUCCESS);
                ASSERT_EQ(sim::portcls::MidiPinSetState(capture, KSSTATE_RUN), STATUS_SUCCESS);
                // The capture pin is closed while still running, with no stop before it, so the
                // close itself has to end the stream.
                sim::portcls::MidiPinClose(capture);
                sim::portcls::MidiPinClose(render);
            }
            ASSERT_EQ(m.machine.RemoveCard(0), STATUS_SUCCESS);
            ASSERT_EQ(m.machine.UnloadDriver(), STATUS_SUCCESS);
            // Read while the machine object still exists, so the empty report is owed to the
            // removal and the unload, not to the machine's destructor.
            EXPECT_EQ(PoolReportWithPorts(), "");
        }
    }
}

}  // namespace
