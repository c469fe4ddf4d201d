/*
 * Loads an engine DLL, reads the mixer elements of its instances and prints or changes them from a
 * command line or script. ClientMain opens a Client, whose callback queues events and keeps the
 * list of live instances under a lock. Enumerate copies one instance into a Mix, and FormatMix and
 * RunScript work on that copy, so its values stay as read until the next Enumerate. A nonzero
 * result from the engine counts as a failure and is turned into text, where an empty string means
 * success. Open has to succeed before the engine is called, and Close stops the callback before it
 * unloads the DLL.
 */
#include "mixer_client.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "control_types.h"

namespace mixerclient {
namespace {

// Given to kvo2_wrapper_init when the code list is empty, which is the case without --codes and
// for "--codes all".
constexpr uint32_t kAllCodes = 0;
constexpr auto kMeterPeriod = std::chrono::milliseconds(40);  // 25 Hz
constexpr uint32_t kEventWaitMs = 60000;                      // --follow: how long an awaited event may take

// Returns null for a type that the table does not hold, and callers have to allow for that:
// ShortName falls back to "type" and the number, FormatValue and ScriptValue to the integer kind.
const control_type_row* TypeRow(int32_t type) {
    for (const control_type_row& row : control_types)
        if (row.id == type) return &row;
    return nullptr;
}

// A type's name without its element prefix ("channelgain" -> "gain").
std::string ShortName(int32_t type) {
    const control_type_row* row = TypeRow(type);
    if (!row) return "type" + std::to_string(type);
    std::string name = row->name;
    // The first prefix that fits is cut off, and only if something is left after it, so a type
    // named just "sum" would keep its whole name.
    for (const char* prefix : {"channel", "filter", "signal", "sum", "route"})
        if (name.rfind(prefix, 0) == 0 && name.size() > std::strlen(prefix)) return name.substr(std::strlen(prefix));
    return name;
}

std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// Stops at the first zero byte or at the limit, so a name that fills its record field without a
// terminator is not read past the field.
std::string Text(const char* bytes, size_t limit) { return std::string(bytes, strnlen(bytes, limit)); }

// What a handle names in the mix: an input's name, a channel or a sum.
std::string HandleName(const Mix* mix, uint32_t handle) {
    if (mix) {
        for (const kvo2_input_record& input : mix->inputs)
            if (input.handle == handle) return Text(input.name, sizeof input.name);
        for (size_t c = 0; c < mix->channels.size(); ++c)
            if (mix->channels[c].handle == handle) return "channel " + std::to_string(c + 1);
        for (size_t s = 0; s < mix->sums.size(); ++s)
            if (mix->sums[s].handle == handle) return "sum " + std::to_string(s + 1);
    }
    // Reached without a mix, or for a handle the mix does not hold. The raw number is then shown,
    // and 0 reads as "none".
    return handle ? Hex(handle) : "none";
}

std::string FormatValue(int32_t type, const kvo2_value& value, const Mix* mix) {
    const control_type_row* row = TypeRow(type);
    // Enough for the largest float in "%.1f": sign, 39 digits, point, one decimal and the
    // terminator make 43 bytes.
    char text[48];
    switch (row ? row->kind : kvo_value_kind::integer) {
    case kvo_value_kind::real:
    case kvo_value_kind::meter: std::snprintf(text, sizeof text, "%.1f", kvo2_float_of(value)); return text;
    case kvo_value_kind::integer: return std::to_string(kvo2_int_of(value));
    case kvo_value_kind::button: return kvo2_bool_of(value) ? "on" : "off";
    case kvo_value_kind::handle: return HandleName(mix, kvo2_handle_in(value));
    case kvo_value_kind::text: return std::string(kvo2_text_of(value));
    }
    return "?";
}

// A column's heading: the type's short name, and its range where it has one.
std::string Heading(const Control& control, const Mix& mix) {
    const control_type_row* row = TypeRow(control.type);
    // A meter gets no range in its heading even if its row is marked as ranged. Another ranged
    // type with the limits -60 and 12 reads like "gain -60.0..12.0".
    if (!row || !row->ranged || row->kind == kvo_value_kind::meter) return ShortName(control.type);
    return ShortName(control.type) + " " + FormatValue(control.type, control.minimum, &mix) + ".." +
           FormatValue(control.type, control.maximum, &mix);
}

// A table: a header row and rows of cells, columns padded to their width.
std::string Table(const std::vector<std::vector<std::string>>& rows, size_t limit) {
    std::vector<size_t> widths;
    for (const auto& row : rows)
        for (size_t c = 0; c < row.size(); ++c) {
            // The widths grow to the longest row met so far, and new entries start at 0, so the
            // rows may differ in length.
            widths.resize(std::max(widths.size(), row.size()));
            widths[c] = std::max(widths[c], row[c].size());
        }
    std::string out;
    // The limit counts data rows and the header comes on top, hence the + 1. SIZE_MAX stands for
    // no limit and is kept out of the sum, which would wrap to 0 and show nothing. With 10 rows,
    // header included, and a limit of 3, 4 are shown and the last line reports 6 more.
    const size_t shown = std::min(rows.size(), limit == SIZE_MAX ? limit : limit + 1);
    for (size_t r = 0; r < shown; ++r) {
        std::string line = " ";
        for (size_t c = 0; c < rows[r].size(); ++c)
            line += " " + rows[r][c] + std::string(widths[c] - rows[r][c].size(), ' ');
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + "\n";
    }
    if (shown < rows.size()) out += "  ... " + std::to_string(rows.size() - shown) + " more\n";
    return out;
}

// Rows of elements that carry the same control types: one column per type.
std::vector<std::vector<std::string>> ElementRows(const std::string& label, const std::vector<const Element*>& elements,
                                                  const std::vector<std::string>& names, const Mix& mix) {
    // The header row begins with the label alone. Without elements it is all that comes back, so
    // an empty table still prints its heading.
    std::vector<std::vector<std::string>> rows{{label}};
    if (elements.empty()) return rows;
    // The first element alone sets the columns, their order and the ranges in the headings. The
    // others are looked up by type below, so their controls may come in another order, and a
    // missing one shows as "-".
    for (const Control& control : elements[0]->controls) rows[0].push_back(Heading(control, mix));
    // names runs parallel to elements and is read without a check, so it needs at least as many
    // entries.
    for (size_t e = 0; e < elements.size(); ++e) {
        std::vector<std::string> row{names[e]};
        for (const Control& column : elements[0]->controls) {
            const Control* control = elements[e]->Find(column.type);
            row.push_back(control ? FormatValue(control->type, control->value, &mix) : "-");
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

const char* SumKind(uint32_t kind) { return kind == 0 ? "main" : "send"; }
const char* SumSide(uint32_t side) { return side == 0 ? "left" : side == 1 ? "right" : "mono"; }

// Every control of an element: its handles, then type, range and value.
uint32_t ReadControls(const Engine& e, uint32_t instance, uint32_t element, Element& out,
                      decltype(&kvo2_get_numof_channel_controls) count_of,
                      decltype(&kvo2_get_channel_controls) list_of) {
    // The count and list functions are parameters because channels, filters, sums, signals and
    // routings each have their own pair with the same signature. The value calls below are common
    // to all of them.
    out.handle = element;
    uint32_t count = 0;
    if (uint32_t r = count_of(instance, element, &count)) return r;
    std::vector<kvo2_control_record> records(count);
    if (uint32_t r = list_of(instance, element, count, records.data())) return r;
    for (const kvo2_control_record& record : records) {
        Control control{record.handle, record.type_id, {}, {}, {}};
        // A control is added only after its minimum, maximum and value have all been read. On a
        // failure the element keeps the controls before it, and the caller gets the engine's
        // result.
        if (uint32_t r = e.kvo2_get_control_min_value(instance, record.handle, &control.minimum)) return r;
        if (uint32_t r = e.kvo2_get_control_max_value(instance, record.handle, &control.maximum)) return r;
        if (uint32_t r = e.kvo2_get_control_value(instance, record.handle, &control.value)) return r;
        out.controls.push_back(control);
    }
    return kvo2_ok;
}

// The two-step listing of the interface: the count, then that many records.
template <class Record, class CountOf, class ListOf, class... Args>
uint32_t List(std::vector<Record>& out, CountOf count_of, ListOf list_of, uint32_t instance, Args... args) {
    // args carries the parent's handle where a list belongs to one, as filters do to a channel;
    // for inputs, outputs and sums it is empty.
    uint32_t count = 0;
    if (uint32_t r = count_of(instance, args..., &count)) return r;
    // list_of gets room for exactly the announced number of records. If it fails, out keeps that
    // size with contents that mean nothing, so the caller has to go by the result.
    out.resize(count);
    return list_of(instance, args..., count, out.data());
}

// The clients of this process: a client's user value is its position + 1
// (the interface carries a 32-bit word, the client's address is wider).
std::mutex clients_lock;
std::vector<Client*> clients;

uint32_t AddClient(Client* client) {
    std::lock_guard guard(clients_lock);
    clients.push_back(client);
    // The size after the insertion is the position + 1, so the first client gets 1 and 0 is not
    // handed out; Callback relies on that.
    return uint32_t(clients.size());
}
void RemoveClient(Client* client) {
    std::lock_guard guard(clients_lock);
    // The slot is emptied rather than erased, because erasing would shift the clients behind it
    // and make their user values point at the wrong one. With three clients, closing the second
    // must leave the third at index 2. For a client that was not added nothing matches and nothing
    // changes.
    std::replace(clients.begin(), clients.end(), client, static_cast<Client*>(nullptr));
}

std::string Failed(const char* what, uint32_t result) {
    return std::string(what) + " answered " + std::to_string(result);
}

}  // namespace

// Gives the first control of the type, or null if the element has none. The pointer leads into
// controls and does not outlast a change of that vector.
const Control* Element::Find(int32_t type) const {
    for (const Control& control : controls)
        if (control.type == type) return &control;
    return nullptr;
}

std::string FormatEvent(const Event& event, const Mix* mix) {
    // The event number decides which member of info is read: added and available use info.added,
    // removed and unavailable use info.removed_instance, a control change uses info.changed.
    const kvo2_event_info& info = event.info;
    switch (event.event) {
    case kvo2_ev_added:
    case kvo2_ev_available:
        return "event " + std::to_string(event.event) + (event.event == kvo2_ev_added ? " added" : " available") +
               ": instance " + Hex(info.added.instance) + " \"" + Text(info.added.name, sizeof info.added.name) +
               "\" clock mode " + std::to_string(info.added.clock_mode);
    case kvo2_ev_removed:
    case kvo2_ev_unavailable:
        return "event " + std::to_string(event.event) + (event.event == kvo2_ev_removed ? " removed" : " unavailable") +
               ": instance " + Hex(info.removed_instance);
    case kvo2_ev_control_changed:
        return "event 3 control changed: control " + Hex(info.changed.control) + " " + ShortName(info.changed.type_id) +
               " = " + FormatValue(info.changed.type_id, info.changed.value, mix) + " (client reference " +
               std::to_string(info.changed.client_reference) + ")";
    }
    return "event " + std::to_string(event.event);
}

// Close may have run before. It resets its flags and module_, so a second run finds nothing left
// to undo.
Client::~Client() { Close(); }

std::string Client::Open(const std::string& module, const std::vector<uint32_t>& codes) {
    // Each completed step is recorded in module_, initialised_ or registered_. An early return
    // therefore needs no clean-up here, as Close undoes just the steps that took place.
    module_ = LoadLibraryA(module.c_str());
    if (!module_) return "the engine " + module + " does not load";
// The include below expands this macro for the functions it lists. The name serves as the member
// of engine_, whose type the pointer is cast to, and as the string to look up. The first export
// that is not found ends Open with its name in the message.
#define MIXERCLIENT_EXPORT(name)                                                             \
    engine_.name = reinterpret_cast<decltype(engine_.name)>(GetProcAddress(module_, #name)); \
    if (!engine_.name) return "the engine exports no " #name;
#include "engine_exports.inc"
#undef MIXERCLIENT_EXPORT
    const uint32_t result = codes.empty()
                                ? engine_.kvo2_wrapper_init(kAllCodes)
                                : engine_.kvo2_wrapper_init_multifiltered(codes.data(), int32_t(codes.size()));
    if (result) return Failed("kvo2_wrapper_init", result);
    initialised_ = true;
    // The client must be in the list before the callback is registered. Callback finds it through
    // user_ and drops events whose user value leads nowhere, so an event delivered during
    // registration would be lost otherwise.
    user_ = AddClient(this);
    if (uint32_t r = engine_.kvo2_RegisterCallback(&Callback, user_)) {
        return Failed("kvo2_RegisterCallback", r);
    }
    registered_ = true;
    return {};
}

void Client::Close() {
    // The order matters: the callback is taken back first, then the engine is shut down, and the
    // DLL is freed last because both calls run code inside it. Both are made without clients_lock
    // held, so a delivery in progress can still finish.
    if (registered_) engine_.kvo2_UnregisterCallback(&Callback, user_);
    if (initialised_) engine_.kvo2_wrapper_done();
    registered_ = initialised_ = false;
    RemoveClient(this);
    if (module_) FreeLibrary(module_);
    module_ = nullptr;
}

void WINAPI Client::Callback(uint32_t user, uint32_t device, uint32_t event, kvo2_event_info info) {
    std::lock_guard clients_guard(clients_lock);  // Close waits for a delivery in progress
    // 0, a number past the end of the list and an emptied slot all give null, and the event is
    // dropped.
    Client* client = user && user <= clients.size() ? clients[user - 1] : nullptr;
    if (!client) return;
    // The order of locks is clients_lock, then the client's lock_. Code that holds lock_ must not
    // go on to take clients_lock, or two threads could block each other.
    std::lock_guard guard(client->lock_);
    client->events_.push_back({device, event, info});
    // The list of live instances is built from events alone: added or available appends the
    // instance, removed or unavailable erases every entry equal to it.
    if (event == kvo2_ev_added || event == kvo2_ev_available) client->instances_.push_back(info.added.instance);
    if (event == kvo2_ev_removed || event == kvo2_ev_unavailable) std::erase(client->instances_, info.removed_instance);
    client->heard_.notify_all();
}

std::vector<uint32_t> Client::Instances() {
    // The caller gets a copy, so it can go through the list and call the engine while Callback
    // changes the original.
    std::lock_guard guard(lock_);
    return instances_;
}

std::vector<Event> Client::TakeEvents(size_t at_least, uint32_t timeout_ms) {
    std::unique_lock guard(lock_);
    // The condition is checked before any sleep, so an at_least of 0 returns at once with whatever
    // is queued. During the wait the lock is released, which lets Callback add events. After a
    // timeout the result may hold fewer events than asked for, or none.
    heard_.wait_for(guard, std::chrono::milliseconds(timeout_ms), [&] { return events_.size() >= at_least; });
    std::vector<Event> taken(events_.begin(), events_.end());
    events_.clear();
    return taken;
}

std::string Client::Enumerate(uint32_t instance, Mix* mix) {
    const Engine& e = engine_;
    *mix = Mix{};
    // The mix was reset just before, so nothing of an earlier read remains. After an error it
    // holds the part read so far, and only the returned text tells that it is incomplete.
    mix->instance = instance;
    if (uint32_t r = List(mix->inputs, e.kvo2_get_numof_inputs, e.kvo2_get_inputs, instance))
        return Failed("inputs", r);
    if (uint32_t r = List(mix->outputs, e.kvo2_get_numof_outputs, e.kvo2_get_outputs, instance))
        return Failed("outputs", r);
    std::vector<uint32_t> handles;
    if (uint32_t r = List(handles, e.kvo2_get_numof_channels, e.kvo2_get_channels, instance))
        return Failed("channels", r);
    for (uint32_t handle : handles) {
        // The reference leads into the vector and holds until the next channel is added, which
        // happens only after this pass has filled in its controls and filters.
        Channel& channel = mix->channels.emplace_back();
        if (uint32_t r = ReadControls(e, instance, handle, channel, e.kvo2_get_numof_channel_controls,
                                      e.kvo2_get_channel_controls))
            return Failed("channel controls", r);
        std::vector<uint32_t> filters;
        if (uint32_t r = List(filters, e.kvo2_get_numof_filters, e.kvo2_get_filters, instance, handle))
            return Failed("filters", r);
        for (uint32_t filter : filters)
            if (uint32_t r = ReadControls(e, instance, filter, channel.filters.emplace_back(),
                                          e.kvo2_get_numof_filter_controls, e.kvo2_get_filter_controls))
                return Failed("filter controls", r);
    }
    std::vector<kvo2_sum_record> sums;
    if (uint32_t r = List(sums, e.kvo2_get_numof_sums, e.kvo2_get_sums, instance)) return Failed("sums", r);
    for (const kvo2_sum_record& record : sums) {
        Sum& sum = mix->sums.emplace_back();
        // Kind and side come with the list record and not as controls, so ReadControls does not
        // fill them in.
        sum.kind = record.sum_kind, sum.side = record.sum_side;
        if (uint32_t r =
                ReadControls(e, instance, record.handle, sum, e.kvo2_get_numof_sum_controls, e.kvo2_get_sum_controls))
            return Failed("sum controls", r);
        std::vector<uint32_t> signals;
        if (uint32_t r = List(signals, e.kvo2_get_numof_signals, e.kvo2_get_signals, instance, record.handle))
            return Failed("signals", r);
        for (uint32_t signal : signals)
            if (uint32_t r = ReadControls(e, instance, signal, sum.signals.emplace_back(),
                                          e.kvo2_get_numof_signal_controls, e.kvo2_get_signal_controls))
                return Failed("signal controls", r);
    }
    std::vector<kvo2_routing_record> routings;
    if (uint32_t r = List(routings, e.kvo2_get_numof_routings, e.kvo2_get_routings, instance))
        return Failed("routings", r);
    for (const kvo2_routing_record& record : routings) {
        Routing& routing = mix->routings.emplace_back();
        routing.destination_type = record.destination_type;
        if (uint32_t r = ReadControls(e, instance, record.handle, routing, e.kvo2_get_numof_routing_controls,
                                      e.kvo2_get_routing_controls))
            return Failed("routing controls", r);
    }
    return {};
}

std::string FormatMix(const Mix& mix, size_t rows) {
    std::string out = "instance " + Hex(mix.instance) + ": " + std::to_string(mix.inputs.size()) + " inputs, " +
                      std::to_string(mix.outputs.size()) + " outputs, " + std::to_string(mix.channels.size()) +
                      " channels, " + std::to_string(mix.sums.size()) + " sums, " +
                      std::to_string(mix.routings.size()) + " routings\n";
    // A table of elements under its title, a row each: `fill` adds them.
    std::vector<const Element*> elements;
    std::vector<std::string> names;
    auto element_table = [&](const char* title, auto fill) {
        // Both lists are shared by the tables below and have to be emptied first. Each fill must
        // add to both in step, because ElementRows pairs them by index. The element pointers lead
        // into mix, which stays unchanged meanwhile.
        elements.clear(), names.clear();
        fill();
        out += title + Table(ElementRows("#", elements, names, mix), rows);
    };
    element_table("channels:\n", [&] {
        for (size_t c = 0; c < mix.channels.size(); ++c) {
            elements.push_back(&mix.channels[c]);
            names.push_back(std::to_string(c + 1));
        }
    });
    element_table("filters:\n", [&] {
        for (size_t c = 0; c < mix.channels.size(); ++c)
            for (size_t f = 0; f < mix.channels[c].filters.size(); ++f) {
                elements.push_back(&mix.channels[c].filters[f]);
                // The second filter of the third channel is named "3.2", the same form a script
                // uses to address it.
                names.push_back(std::to_string(c + 1) + "." + std::to_string(f + 1));
            }
    });
    element_table("sums:\n", [&] {
        for (size_t s = 0; s < mix.sums.size(); ++s) {
            elements.push_back(&mix.sums[s]);
            names.push_back(std::to_string(s + 1) + " " + SumKind(mix.sums[s].kind) + " " + SumSide(mix.sums[s].side));
        }
    });
    // Signals: a channel per row, a sum per column.
    std::vector<std::vector<std::string>> matrix{{"signals (dB, pan)"}};
    for (size_t s = 0; s < mix.sums.size(); ++s) {
        // A column is headed by the sum's name control, or by the sum's number if it has none.
        const Control* name = mix.sums[s].Find(type_sumname);
        matrix[0].push_back(name ? FormatValue(name->type, name->value, &mix) : std::to_string(s + 1));
    }
    for (size_t c = 0; c < mix.channels.size(); ++c) {
        const Control* name = mix.channels[c].Find(type_channelname);
        std::vector<std::string> row{std::to_string(c + 1) + " " +
                                     (name ? std::string(kvo2_text_of(name->value)) : "")};
        for (const Sum& sum : mix.sums) {
            std::string cell = "-";
            // The signal at position c of a sum is taken to be that of channel c. A sum with fewer
            // signals shows "-" for the remaining channels, and a signal without a volume control
            // shows "?".
            if (c < sum.signals.size()) {
                const Control* volume = sum.signals[c].Find(type_signalvolume);
                const Control* pan = sum.signals[c].Find(type_signalpanning);
                cell = volume ? FormatValue(volume->type, volume->value, &mix) : "?";
                if (pan) cell += " " + FormatValue(pan->type, pan->value, &mix);
            }
            row.push_back(cell);
        }
        matrix.push_back(std::move(row));
    }
    out += Table(matrix, rows);
    element_table("routings:\n", [&] {
        for (size_t r = 0; r < mix.routings.size(); ++r) {
            elements.push_back(&mix.routings[r]);
            names.push_back(std::to_string(r + 1));
        }
    });
    return out;
}

namespace {

const Element* ScriptElement(const Mix& mix, const std::string& kind, const std::string& index) {
    const size_t dot = index.find('.');
    // Scripts count from 1. For 0 or a missing number the subtraction wraps to the largest size_t,
    // which the bounds checks below turn away. "3.2" gives first = 2 and second = 1.
    const size_t first = size_t(std::atoi(index.c_str())) - 1;
    // Without a dot the second index is 0, so "filter 3" means the first filter of channel 3.
    const size_t second = dot == std::string::npos ? 0 : size_t(std::atoi(index.c_str() + dot + 1)) - 1;
    if (kind == "channel" && first < mix.channels.size()) return &mix.channels[first];
    if (kind == "filter" && first < mix.channels.size() && second < mix.channels[first].filters.size())
        return &mix.channels[first].filters[second];
    if (kind == "sum" && first < mix.sums.size()) return &mix.sums[first];
    // Here the first number is the sum and the second the signal: "2.5" is signal 5 of sum 2. In
    // the printed matrix that is row 5, column 2.
    if (kind == "signal" && first < mix.sums.size() && second < mix.sums[first].signals.size())
        return &mix.sums[first].signals[second];
    if (kind == "routing" && first < mix.routings.size()) return &mix.routings[first];
    return nullptr;
}

const Control* ScriptControl(const Element& element, const std::string& type) {
    for (const Control& control : element.controls) {
        const control_type_row* row = TypeRow(control.type);
        // Both the full and the short name are accepted. Short names can be shared between kinds
        // of element, but the search stays within one element. A control whose type is not in the
        // table cannot be addressed.
        if (row && (type == row->name || type == ShortName(control.type))) return &control;
    }
    return nullptr;
}

// The value block of a script's value for a control's type.
bool ScriptValue(const Mix& mix, const Control& control, const std::string& text, kvo2_value& value) {
    const control_type_row* row = TypeRow(control.type);
    std::istringstream words(text);
    std::string word, number;
    // A button needs the first word and a handle both, as in "input 3". The other kinds work on
    // the whole text, so a name may contain blanks.
    words >> word >> number;
    switch (row ? row->kind : kvo_value_kind::integer) {
    // strtof stops at the first character it cannot use, so "-6 dB" is read as -6.
    case kvo_value_kind::real: value = kvo2_float_value(std::strtof(text.c_str(), nullptr)); return !text.empty();
    case kvo_value_kind::integer: value = kvo2_int_value(std::atoi(text.c_str())); return !text.empty();
    case kvo_value_kind::button: value = kvo2_bool_value(word == "on" || word == "1"); return !word.empty();
    case kvo_value_kind::text: value = kvo2_text_value(text); return true;
    // A meter is refused, so "set" does not write to one.
    case kvo_value_kind::meter: return false;
    case kvo_value_kind::handle: {
        // Counted from 1 as in ScriptElement, with the same wrap for 0 or a missing number. The
        // handle then stays 0 and is refused at the end, which also means that a script cannot set
        // a handle to "none".
        const size_t n = size_t(std::atoi(number.c_str())) - 1;
        uint32_t handle = 0;
        if (word == "input" && n < mix.inputs.size()) handle = mix.inputs[n].handle;
        if (word == "channel" && n < mix.channels.size()) handle = mix.channels[n].handle;
        if (word == "sum" && n < mix.sums.size()) handle = mix.sums[n].handle;
        value = kvo2_value{};
        value.words[0] = handle;
        return handle != 0;
    }
    }
    return false;
}

// The last levels of the sums, after `polls` meter readings.
std::string PollMeters(const Engine& e, const Mix& mix, int polls) {
    for (int i = 0; i < polls; ++i) {
        // Each poll has the engine update its levels and then waits 40 ms, so 25 polls take about
        // a second. Only the levels after the last poll are read below.
        if (uint32_t r = e.kvo2_update_levels(mix.instance)) return Failed("kvo2_update_levels", r) + "\n";
        std::this_thread::sleep_for(kMeterPeriod);
    }
    std::string out = "  levels (dB):";
    auto level = [&](const Element& element, int32_t type, const std::string& label) {
        // The mix supplies just the meter's handle; the level itself is read from the engine,
        // since the value in the mix dates from the enumeration. A sum without a level control, or
        // one whose read fails, is left out of the line.
        const Control* meter = element.Find(type);
        kvo2_value value{};
        if (meter && e.kvo2_get_control_value(mix.instance, meter->handle, &value) == kvo2_ok)
            out += " " + label + " " + FormatValue(type, value, &mix);
    };
    for (size_t s = 0; s < mix.sums.size(); ++s) level(mix.sums[s], type_sumlevel, "sum " + std::to_string(s + 1));
    return out + "\n";
}

}  // namespace

bool RunScript(Client& client, uint32_t instance, const std::string& script, std::string& out, size_t rows) {
    const Engine& e = client.engine();
    Mix mix;
    if (std::string error = client.Enumerate(instance, &mix); !error.empty()) {
        out += "  enumeration failed: " + error + "\n";
        return false;
    }
    std::istringstream lines(script);
    for (std::string line; std::getline(lines, line);) {
        // Without a '#' find returns npos and substr keeps the whole line. Lines that are blank or
        // hold just a comment are skipped below without an echo.
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string command;
        if (!(words >> command)) continue;
        out += "> " + line + "\n";
        uint32_t result = kvo2_ok;
        if (command == "set") {
            std::string kind, index, type, value_text;
            // std::ws drops the blanks after the type, so the value begins with its first real
            // character and runs to the end of the line.
            words >> kind >> index >> type >> std::ws;
            std::getline(words, value_text);
            const Element* element = ScriptElement(mix, kind, index);
            const Control* control = element ? ScriptControl(*element, type) : nullptr;
            kvo2_value value{};
            if (!control || !ScriptValue(mix, *control, value_text, value)) {
                out += "  no such element, control or value\n";
                return false;
            }
            // This changes the engine and not the mix, which keeps the old value until a "print"
            // reads the instance again.
            result = e.kvo2_set_control_value(instance, control->handle, value);
        } else if (command == "link" || command == "unlink") {
            std::string what;
            size_t a = 0, b = 0;
            words >> what >> a >> b;
            const bool link = command == "link";
            // a and b count from 1. A missing number stays 0, and a - 1 then wraps to a huge value
            // that fails the check.
            if (what == "channels" && a - 1 < mix.channels.size() && b - 1 < mix.channels.size()) {
                const uint32_t x = mix.channels[a - 1].handle, y = mix.channels[b - 1].handle;
                result = link ? e.kvo2_link_channels(instance, x, y) : e.kvo2_unlink_channels(instance, x, y);
            } else if (what == "routings" && a - 1 < mix.routings.size() && b - 1 < mix.routings.size()) {
                const uint32_t x = mix.routings[a - 1].handle, y = mix.routings[b - 1].handle;
                result = link ? e.kvo2_link_routings(instance, x, y) : e.kvo2_unlink_routings(instance, x, y);
            } else {
                out += "  no such channels or routings\n";
                return false;
            }
        } else if (command == "meters") {
            // Stays 1 when no number follows the command.
            int polls = 1;
            words >> polls;
            out += PollMeters(e, mix, polls);
        } else if (command == "print") {
            // Reads the instance afresh so that the tables show the effect of earlier commands.
            // Later commands then use the handles found here.
            if (std::string error = client.Enumerate(instance, &mix); !error.empty()) {
                out += "  enumeration failed: " + error + "\n";
                return false;
            }
            out += FormatMix(mix, rows);
        } else if (command != "events") {
            out += "  unknown command\n";
            return false;
        }
        // Done after every accepted command, and all that "events" itself does. The events are
        // printed before the result is checked, so a command the engine refuses still shows what
        // was heard.
        for (const Event& event : client.TakeEvents()) out += "  " + FormatEvent(event, &mix) + "\n";
        if (result != kvo2_ok) {
            out += "  the engine answered " + std::to_string(result) + "\n";
            return false;
        }
    }
    return true;
}

int ClientMain(int argc, char** argv) {
    std::string engine = "kvo2v9.dll", script_path, out_path;
    std::vector<uint32_t> codes;
    bool print = false;
    size_t rows = SIZE_MAX;
    int follow = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that needs a value but comes last matches no branch below and ends in the
        // usage text.
        const bool has_value = i + 1 < argc;
        if (arg == "--engine" && has_value) {
            engine = argv[++i];
        } else if (arg == "--codes" && has_value) {
            std::istringstream list(argv[++i]);
            // Base 0 lets strtoul take "0x10" as hexadecimal and "16" as decimal, both giving 16.
            // "all" adds nothing, and a list left empty makes Open ask for all codes.
            for (std::string code; std::getline(list, code, ',');)
                if (code != "all") codes.push_back(uint32_t(std::strtoul(code.c_str(), nullptr, 0)));
        } else if (arg == "--print") {
            print = true;
        } else if (arg == "--rows" && has_value) {
            rows = size_t(std::atoi(argv[++i]));
        } else if (arg == "--script" && has_value) {
            script_path = argv[++i];
        } else if (arg == "--follow" && has_value) {
            follow = std::atoi(argv[++i]);
        } else if (arg == "--out" && has_value) {
            out_path = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: mixerclient.exe [--engine PATH] [--codes all|C,C..] [--print] [--rows N]"
                         " [--script FILE] [--follow N] [--out FILE]\n");
            return 2;
        }
    }
    std::string out;
    bool ok = true;
    Client client;
    if (std::string error = client.Open(engine, codes); !error.empty()) {
        out += error + "\n";
        ok = false;
    }
    // Starts and shows an instance the client has not seen yet.
    std::vector<uint32_t> seen;
    auto show = [&](uint32_t instance) {
        // show is run over the whole live list after each batch of events, so instances already
        // started and printed have to be skipped here.
        if (std::find(seen.begin(), seen.end(), instance) != seen.end()) return;
        seen.push_back(instance);
        // A failed start is noted in the output but does not change ok; the enumeration is tried
        // all the same.
        if (uint32_t r = client.engine().kvo2_instance_start(instance)) out += Failed("kvo2_instance_start", r) + "\n";
        Mix mix;
        const std::string error = client.Enumerate(instance, &mix);
        if (!error.empty()) {
            // An instance removed meanwhile (its event 2 is heard) is no failure.
            const std::vector<uint32_t> live = client.Instances();
            const bool gone = std::find(live.begin(), live.end(), instance) == live.end();
            out +=
                "enumeration of " + Hex(instance) + (gone ? " ended: the instance went\n" : " failed: " + error + "\n");
            ok = ok && gone;
        } else if (print) {
            out += FormatMix(mix, rows);
        }
    };
    if (ok) {
        for (const Event& event : client.TakeEvents()) out += FormatEvent(event) + "\n";
        for (uint32_t instance : client.Instances()) show(instance);
        if (!script_path.empty()) {
            std::ifstream file(script_path);
            std::stringstream script;
            script << file.rdbuf();
            // The list is asked for again because instances may have come or gone since the loop
            // above. The script runs on the first one only.
            const std::vector<uint32_t> instances = client.Instances();
            if (!file || instances.empty()) {
                out += "no script " + script_path + " or no instance to run it on\n";
                ok = false;
            } else {
                ok = RunScript(client, instances.front(), script.str(), out, rows);
            }
        }
        // follow counts events, not batches. A batch may take heard past it, and the whole batch
        // is still printed. An empty answer means that the wait timed out, and clearing ok then
        // ends the loop.
        for (int heard = 0; ok && heard < follow;) {
            const std::vector<Event> events = client.TakeEvents(1, kEventWaitMs);
            if (events.empty()) {
                out += "no further event\n";
                ok = false;
            }
            for (const Event& event : events) {
                out += FormatEvent(event) + "\n";
                ++heard;
                // A later instance may get the address of a removed one.
                if (event.event == kvo2_ev_removed || event.event == kvo2_ev_unavailable)
                    std::erase(seen, event.info.removed_instance);
            }
            for (uint32_t instance : client.Instances()) show(instance);
        }
    }
    // The engine is closed before the collected text is written, on the failure paths of Open as
    // well.
    client.Close();
    if (out_path.empty()) {
        std::fputs(out.c_str(), stdout);
    } else {
        std::ofstream(out_path) << out;
    }
    // 0 means that everything asked for went through and 1 that some step failed; 2 is kept for
    // wrong arguments.
    return ok ? 0 : 1;
}

}  // namespace mixerclient
