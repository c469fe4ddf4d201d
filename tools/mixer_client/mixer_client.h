#pragma once
// A small mixer client, as a mixer application uses the DSP mixer engine
// kvo2v9.dll: it loads the engine, initialises it (every device-type code,
// or a list), registers its callback, starts each instance it hears of,
// enumerates an instance's inputs, outputs, channels, filters, sums,
// signals and routings with every control's minimum, maximum and value,
// sets controls, links channels and routings, polls the meters and follows
// the engine's events (a clock-mode change gives a new instance, which it
// starts and enumerates again), then unregisters and ends the engine.
//
// Contract: every call runs on a thread of a user process of the machine.
// The callback only records the event; the client's own thread acts on it.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "kvo2_exports.h"
#include "windows.h"

namespace mixerclient {

struct Control {
    uint32_t handle;
    int32_t type;
    kvo2_value minimum, maximum, value;
};
struct Element {
    uint32_t handle;
    std::vector<Control> controls;
    const Control* Find(int32_t type) const;
};
struct Channel : Element {
    std::vector<Element> filters;
};
struct Sum : Element {
    uint32_t kind, side;
    std::vector<Element> signals;  // one per channel, in channel order
};
struct Routing : Element {
    uint32_t destination_type;
};
struct Mix {
    uint32_t instance = 0;
    std::vector<kvo2_input_record> inputs;
    std::vector<kvo2_output_record> outputs;
    std::vector<Channel> channels;
    std::vector<Sum> sums;
    std::vector<Routing> routings;
};

struct Event {
    uint32_t device, event;
    kvo2_event_info info;
};
// "event 1 added: instance 0x... "NAME" clock mode 3" and the like.
std::string FormatEvent(const Event& event, const Mix* mix = nullptr);

// The engine's exports, found by name in the loaded module.
struct Engine {
#define MIXERCLIENT_EXPORT(name) decltype(&::name) name = nullptr;
#include "engine_exports.inc"
#undef MIXERCLIENT_EXPORT
};

class Client {
public:
    Client() = default;
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Loads the engine, initialises it with `codes` (none: every built-in
    // code) and registers; the instances that exist are heard before it
    // returns. Empty on success, else what went wrong.
    std::string Open(const std::string& module, const std::vector<uint32_t>& codes);
    // Unregisters, ends the engine and unloads it.
    void Close();

    const Engine& engine() const { return engine_; }
    // The live instances, in the order they were heard of.
    std::vector<uint32_t> Instances();
    // Every control's range and value, element by element. Empty on success.
    std::string Enumerate(uint32_t instance, Mix* mix);
    // The events heard since the last call, oldest first; waits until at
    // least `at_least` are there or `timeout_ms` passed.
    std::vector<Event> TakeEvents(size_t at_least = 0, uint32_t timeout_ms = 0);

private:
    static void WINAPI Callback(uint32_t user, uint32_t device, uint32_t event, kvo2_event_info info);

    HMODULE module_ = nullptr;
    Engine engine_;
    bool initialised_ = false, registered_ = false;
    uint32_t user_ = 0;
    std::mutex lock_;
    std::condition_variable heard_;
    std::deque<Event> events_;
    std::vector<uint32_t> instances_;
};

// The mix as tables (a column per control type, headed by its name and
// range): the channels with their controls,
// the filters, the sums, the signals as a channel-by-sum matrix (volume dB,
// and pan on main sums), the routings. At most `rows` rows per table.
std::string FormatMix(const Mix& mix, size_t rows = SIZE_MAX);

// Runs a script of control changes on an instance, one command a line ('#'
// starts a comment):
//   set channel N TYPE VALUE | set filter N.F TYPE VALUE | set sum N TYPE VALUE
//   set signal S.C TYPE VALUE (sum S, channel C) | set routing N TYPE VALUE
//   link|unlink channels A B | link|unlink routings A B
//   meters N (N polls at 25 Hz; prints the sums' last levels) | events | print
// TYPE is a control type name with or without its element prefix (gain,
// channelgain); VALUE is a number, on/off, a text for names, or channel N,
// sum N, input N for selectors. Elements are numbered from 1. Appends what
// it did, the events heard after each command and the engine's results to
// `out` (tables of at most `rows` rows); false at the first command that failed.
bool RunScript(Client& client, uint32_t instance, const std::string& script, std::string& out, size_t rows = SIZE_MAX);

// The program: mixerclient.exe [--codes all|C,C..] [--print] [--rows N]
// [--script FILE] [--follow N] [--out FILE]: opens the engine, starts and
// prints each instance, runs the script on the first, waits for N further
// events (re-enumerating new instances), closes. 0 on success, 1 on
// failure, 2 on bad arguments.
int ClientMain(int argc, char** argv);

}  // namespace mixerclient
