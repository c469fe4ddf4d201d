#pragma once
// Which control types the pair links tie, and which of them move as a VCA
// group instead of sharing their value. The sets never change while the
// process lives, so they are constant tables: every model sees the same.
#include <algorithm>
#include <array>
#include <cstdint>

#include "control_types.h"

// Channel pairs: the channel's mute and digital buttons, the five filter
// controls, and the signal's volume, active, solo, EQ enable, level
// pre-fader and mute.
inline constexpr std::array<int32_t, 13> channel_link_types = {type_channelmutebutton,
                                                               type_signalvolume,
                                                               type_signalactivebutton,
                                                               type_signalsolobutton,
                                                               type_signaleqenablebutton,
                                                               type_filtertypechooser,
                                                               type_filtergain,
                                                               type_filterQ,
                                                               type_filterfreq,
                                                               type_filterenablebutton,
                                                               type_signallevelprefaderbutton,
                                                               type_signalmutebutton,
                                                               type_channeldigitalbutton};
// Routing pairs: the route's volume, mute, level pre-fader and EQ enable.
inline constexpr std::array<int32_t, 4> routing_link_types = {type_routevolume, type_routemutebutton,
                                                              type_routelevelprefaderbutton, type_routeenableeqbutton};
// Route, signal and sum volume.
inline constexpr std::array<int32_t, 3> vca_types = {type_routevolume, type_signalvolume, type_sumvolume};

template <size_t N>
constexpr bool type_in(const std::array<int32_t, N>& set, int32_t type) {
    return std::find(set.begin(), set.end(), type) != set.end();
}
