#pragma once
// A card object built by hand for kernel unit tests, without hardware: six
// clock sources, a stereo stream group with N channel pairs per direction, a
// multichannel group that is not attached (set card.MultiGroup = &multi), a
// card instance whose key lies under the service's parameters key, and
// driver globals with an OS major version. While it lives, its globals are
// g_DriverGlobals. Nothing is allocated from pool, so pool checks of a test
// see only what the code under test allocated.
#include <iterator>
#include <string>
#include <vector>

#include "card/card.h"
#include "channel/stream.h"
#include "clock/clock.h"
#include "nt/driver/card_instance.h"
#include "nt/driver/driver_globals.h"
#include "shared/card_init_code.h"

namespace test {

inline constexpr char kParametersKey[] =
    "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\nixorak4\\parameters";

struct CardFixtureOptions {
    ULONG card_number = 0;
    ULONG pairs = 32;  // stereo pairs per direction, at most MaxPairsPerDirection
    ULONG os_major = 10;
};

class CardFixture {
public:
    explicit CardFixture(CardFixtureOptions options = {})
        : key_path_(std::string(kParametersKey) + "\\card" + std::to_string(options.card_number)),
          key_path_wide_(key_path_.begin(), key_path_.end()),  // the path is ASCII
          parameters_wide_(std::begin(kParametersKey), std::end(kParametersKey) - 1),
          saved_globals_(g_DriverGlobals) {
        const ULONG pairs = options.pairs < MaxPairsPerDirection ? options.pairs : MaxPairsPerDirection;

        card.Kind = KindCard;
        card.CardNumber = options.card_number;
        card.Self = &card;
        card.CardNumber2 = options.card_number;
        card.ProductInfo = &product;
        card.Instance = &instance;

        for (ULONG id = 0; id < ULONG(kClockSourceCount); ++id) {
            sources[id].Kind = KindClockSource;
            sources[id].Id = id;
            sources[id].Card = &card;
            card.ClockSources[id] = &sources[id];
        }
        card.ClockSourceCount = kClockSourceCount;

        stereo.Kind = KindStereoGroup;
        stereo.Card = &card;
        stereo.GroupNumber = 0;
        multi.Kind = KindMultichannelGroup;
        multi.Card = &card;
        multi.GroupNumber = 1;
        card.StereoGroup = &stereo;

        // Inputs first, then outputs; sized once so the pointers stay put.
        channels.resize(2 * pairs);
        for (ULONG direction : {DirectionInput, DirectionOutput}) {
            stereo.PairCount[direction] = pairs;
            for (ULONG k = 0; k < pairs; ++k) {
                Channel& channel = channels[direction * pairs + k];
                channel.Kind = KindChannel;
                channel.Card = &card;
                channel.Number = k;
                channel.Direction = direction;
                channel.PairIndex = k;
                channel.Group = &stereo;
                stereo.Pairs[direction][k] = &channel;
            }
        }

        instance.Number = options.card_number;
        instance.Card = &card;
        SetString(&instance.KeyPath, key_path_wide_);

        globals.OsMajor = options.os_major;
        SetString(&globals.ParametersPath, parameters_wide_);
        globals.CardInstances = &instance;
        g_DriverGlobals = &globals;
    }

    ~CardFixture() { g_DriverGlobals = saved_globals_; }
    CardFixture(const CardFixture&) = delete;
    CardFixture& operator=(const CardFixture&) = delete;

    // The card's registry key, as the registry control API takes it.
    const std::string& KeyPath() const { return key_path_; }

    // As the card stands after a start that ended with the given code.
    void MarkStarted(LONG init_code = ic_Ok) {
        card.Started = 1;
        card.InitCode = init_code;
    }

    CardObject card{};
    ClockSource sources[kClockSourceCount]{};
    StreamGroup stereo{};
    StreamGroup multi{};
    std::vector<Channel> channels;
    PRODUCT_INFO product{};
    CardInstance instance{};
    DriverGlobals globals{};

private:
    static void SetString(UNICODE_STRING* string, std::u16string& text) {
        string->Length = static_cast<USHORT>(text.size() * sizeof(char16_t));
        string->MaximumLength = static_cast<USHORT>(string->Length + sizeof(char16_t));
        string->Buffer = text.data();  // zero-terminated, as registry paths are passed on
    }

    std::string key_path_;
    std::u16string key_path_wide_;
    std::u16string parameters_wide_;
    DriverGlobals* saved_globals_;
};

}  // namespace test
