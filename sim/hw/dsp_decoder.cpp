// The decoder of control/dsp_mix.h: one pass over the slots, one over the
// first `capacity` mix commands, reading the words through dsp_words.h as
// the running model does.
#include <algorithm>
#include <cstdio>
#include <numbers>

#include "control/dsp_mix.h"
#include "dsp_words.h"

namespace sim::hw {
namespace {

using namespace dsp;

// Builds one line with printf rules. Text beyond 255 characters is cut off, and the values pass
// through C varargs, so a std::string must be given as c_str() and each type must match its
// conversion.
std::string Format(const char* format, auto... values) {
    char text[256];
    std::snprintf(text, sizeof text, format, values...);
    return text;
}

// Lists the slots in use in ascending slot order, which DecodeChains relies on when two slots feed
// the same chain output.
void DecodeFilters(const DspDevice& device, DecodedMix& mix) {
    auto word = [&](uint32_t address) { return device.Words(address, 1)[0]; };
    for (uint32_t s = 0; s < kDspSlotCount; ++s) {
        const Slot words = DecodeSlot(s, word);
        const SlotControl& slot = words.control;
        // The raw in-use bit is set, yet DecodeSlot rejects the slot because the number in its
        // control word is not its own. It is reported here and then skipped like an unused one.
        if ((words.control_word & kSlotInUse) && !slot.in_use)
            mix.problems.push_back(
                Format("slot %u: its control word names slot %u; the DSP does not run it", s, slot.own_number));
        if (!slot.in_use) continue;
        // The device holds the feedback coefficients negated, so they are negated back to suit the
        // denominator 1 + a1 z^-1 + a2 z^-2 in ResponseAt: a stored 1.8 becomes a1 = -1.8.
        mix.filters.push_back({s, !slot.disabled, slot.head, slot.feeds_mixer, slot.chain_output, slot.source, words.b0,
                               words.b1, words.b2, -words.minus_a1, -words.minus_a2});
        if (slot.head && slot.source >= kDspChannelCount)
            mix.problems.push_back(Format("slot %u: head of DSP input %u, which does not exist", s, slot.source));
    }
}

// Starts at each filter that feeds the mixer and walks back through the sources to a head, putting
// each filter found at the front, so a finished chain runs from input to output. A head's source
// is a DSP input; any other filter's source is a slot.
void DecodeChains(DecodedMix& mix) {
    for (const DecodedFilter& last : mix.filters) {
        if (!last.feeds_mixer) continue;
        if (last.chain_output >= kDspChannelCount) {
            mix.problems.push_back(
                Format("slot %u: feeds chain output %u, which does not exist", last.slot, last.chain_output));
            continue;
        }
        if (mix.Chain(last.chain_output))
            mix.problems.push_back(
                Format("slot %u: chain output %u is fed again; the higher slot wins", last.slot, last.chain_output));
        DecodedChain chain{last.chain_output, 0, {last}};
        // Each step goes to a lower slot, so the walk ends within the slots.
        bool broken = false;
        while (!chain.filters.front().head && !broken) {
            // This reference points into chain.filters and dies at the insert below, so it is
            // taken afresh on each pass. The source pointer refers to mix.filters, which does not
            // change here.
            const DecodedFilter& at = chain.filters.front();
            const DecodedFilter* source = mix.Filter(at.source);
            if (!source) {
                mix.problems.push_back(Format("slot %u: reads slot %u, which is not in use", at.slot, at.source));
                broken = true;
            } else if (source->slot >= at.slot) {
                // Equality counts too, so a slot reading itself is caught. Slot 7 reading slot 5
                // goes on; slot 5 reading slot 7 ends the walk, which would otherwise loop for
                // ever.
                mix.problems.push_back(
                    Format("slot %u: reads slot %u, which runs after it (the frame before)", at.slot, at.source));
                broken = true;
            } else {
                chain.filters.insert(chain.filters.begin(), *source);
            }
        }
        // A broken chain is not listed, so commands that read its output are reported as well,
        // unless another chain feeds it.
        if (broken) continue;
        chain.input = chain.filters.front().source;
        // Only a complete walk gets here. As the filters ascend by slot, the chain replaced is the
        // one that ends in the lower slot.
        std::erase_if(mix.chains, [&](const DecodedChain& c) { return c.output == chain.output; });
        mix.chains.push_back(std::move(chain));
    }
    std::sort(mix.chains.begin(), mix.chains.end(),
              [](const DecodedChain& a, const DecodedChain& b) { return a.output < b.output; });
}

// Replays the commands in order, since the bus carries its terms from one command to the next
// until a store. Needs the finished chains for its checks, and a capacity no larger than
// kDspMixCommandCount, as words is indexed unchecked.
void DecodeCommands(const DspDevice& device, DecodedMix& mix) {
    const std::vector<uint32_t> words = device.Words(kDspMixCommandBase, kDspMixCommandCount);
    std::vector<DecodedTerm> bus;
    auto check_chain = [&](uint32_t i, uint32_t chain) {
        if (!mix.Chain(chain))
            mix.problems.push_back(Format("command %u: reads chain output %u, which no chain feeds", i, chain));
    };
    for (uint32_t i = 0; i < mix.capacity; ++i) {
        if (words[i] == 0) continue;  // adds nothing (a cleared command)
        const MixCommand command = DecodeMixCommand(words[i]);
        switch (command.operation) {
        case kAccumulate:
        case kAccumulateAndStore:
            check_chain(i, command.source);
            bus.push_back({i, command.source, command.gain, command.volume, command.eq_bypass});
            // A storing command adds its own term first: accumulate chain 3, then
            // accumulate-and-store chain 4 into sum 0, gives sum 0 both terms.
            if (command.operation == kAccumulate) break;
            if (command.target >= kDspStoredSumCount) {
                mix.problems.push_back(
                    Format("command %u: stores stored sum %u, which does not exist", i, command.target));
            } else {
                if (mix.Sum(command.target))
                    mix.problems.push_back(Format("command %u: stores stored sum %u again", i, command.target));
                mix.sums.push_back({command.target, i, std::move(bus)});
            }
            // Also empties the bus after a bad target, so its terms do not leak into the next sum,
            // and gives the moved-from vector a known state.
            bus.clear();
            break;
        case kSendChain:
            check_chain(i, command.source);
            mix.sends.push_back(
                {i, command.target, false, command.source, command.gain, command.volume, command.eq_bypass});
            break;
        case kSendStoredSum:
            // Sums holds only what earlier commands stored, so this check depends on command
            // order. The send is listed either way.
            if (!mix.Sum(command.source))
                mix.problems.push_back(
                    Format("command %u: sends stored sum %u, which no earlier command stores", i, command.source));
            mix.sends.push_back({i, command.target, true, command.source, command.gain, command.volume, false});
            break;
        }
    }
    // Leftover terms reach no sum and so add nothing to ResponseFrom.
    if (!bus.empty())
        mix.problems.push_back(Format("commands %u..%u: accumulate into a bus that is never stored",
                                      bus.front().command, bus.back().command));
}

}  // namespace

// Evaluates the biquad at z1 = e^(-j 2 pi hz / sample_rate), one sample of delay. At 0 Hz z1 is 1
// and the result is (b0 + b1 + b2) / (1 + a1 + a2). A disabled filter passes the signal unchanged,
// and sample_rate must not be zero.
std::complex<double> DecodedFilter::ResponseAt(double hz, double sample_rate) const {
    if (!enabled) return 1.0;
    const std::complex<double> z1 = std::polar(1.0, -2 * std::numbers::pi * hz / sample_rate);
    return (b0 + b1 * z1 + b2 * z1 * z1) / (1.0 + a1 * z1 + a2 * z1 * z1);
}

std::complex<double> DecodedChain::ResponseAt(double hz, double sample_rate) const {
    std::complex<double> response = 1.0;
    for (const DecodedFilter& filter : filters) response *= filter.ResponseAt(hz, sample_rate);
    return response;
}

// The pointer leads into the vector, so it is valid only until filters changes; the same holds for
// Chain and Sum.
const DecodedFilter* DecodedMix::Filter(uint32_t slot) const {
    for (const DecodedFilter& filter : filters)
        if (filter.slot == slot) return &filter;
    return nullptr;
}
const DecodedChain* DecodedMix::Chain(uint32_t output) const {
    for (const DecodedChain& chain : chains)
        if (chain.output == output) return &chain;
    return nullptr;
}
const DecodedSum* DecodedMix::Sum(uint32_t number) const {
    for (const DecodedSum& sum : sums)
        if (sum.number == number) return &sum;
    return nullptr;
}
std::vector<DecodedSend> DecodedMix::SendsTo(uint32_t output) const {
    std::vector<DecodedSend> some;
    for (const DecodedSend& send : sends)
        if (send.output == output) some.push_back(send);
    return some;
}

std::complex<double> DecodedMix::ResponseFrom(uint32_t input, uint32_t output, double hz, double sample_rate) const {
    auto through = [&](uint32_t chain_output, bool eq_bypass) -> std::complex<double> {
        const DecodedChain* chain = Chain(chain_output);
        // A missing chain, or one fed by another input, contributes nothing.
        if (!chain || chain->input != input) return 0.0;
        return eq_bypass ? 1.0 : chain->ResponseAt(hz, sample_rate);
    };
    std::complex<double> response = 0.0;
    for (const DecodedSend& send : SendsTo(output)) {
        if (!send.from_sum) {
            response += send.gain * through(send.source, send.eq_bypass);
        } else if (const DecodedSum* sum = Sum(send.source)) {
            for (const DecodedTerm& term : sum->terms)
                response += send.gain * term.gain * through(term.chain_output, term.eq_bypass);
        }
    }
    return response;
}

std::string DecodedMix::Describe() const {
    std::string text = Format("%u commands run\n", capacity);
    // The inner Format's temporary string lives until the whole statement ends, so its c_str()
    // stays valid while the outer call reads it.
    for (const DecodedFilter& f : filters)
        text += Format("slot %u: %s %u%s%s, b0 %.9g b1 %.9g b2 %.9g a1 %.9g a2 %.9g\n", f.slot,
                       f.head ? "head of input" : "after slot", f.source, f.enabled ? "" : ", disabled",
                       f.feeds_mixer ? Format(", feeds chain output %u", f.chain_output).c_str() : "", f.b0, f.b1, f.b2,
                       f.a1, f.a2);
    for (const DecodedChain& chain : chains) {
        text += Format("chain output %u: input %u through slots", chain.output, chain.input);
        for (const DecodedFilter& f : chain.filters) text += Format(" %u", f.slot);
        text += "\n";
    }
    for (const DecodedSum& sum : sums) {
        text += Format("stored sum %u (command %u):", sum.number, sum.command);
        for (const DecodedTerm& t : sum.terms)
            text += Format(" chain %u x%.6g%s (command %u);", t.chain_output, t.gain, t.eq_bypass ? " bypass" : "",
                           t.command);
        text += "\n";
    }
    for (const DecodedSend& s : sends)
        text += Format("output %u <- %s %u x%.6g%s (command %u)\n", s.output, s.from_sum ? "stored sum" : "chain",
                       s.source, s.gain, s.eq_bypass ? " bypass" : "", s.command);
    for (const std::string& problem : problems) text += "problem: " + problem + "\n";
    return text;
}

// The order matters: chains are built from the filters, and commands are checked against the
// chains. Faulty settings do not stop the decoding; they are collected as text in problems.
DecodedMix DecodeDspMix(const DspDevice& device) {
    DecodedMix mix;
    mix.capacity = device.CommandCapacity();
    DecodeFilters(device, mix);
    DecodeChains(mix);
    DecodeCommands(device, mix);
    return mix;
}

}  // namespace sim::hw
