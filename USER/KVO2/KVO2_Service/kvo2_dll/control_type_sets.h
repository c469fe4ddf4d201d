#pragma once
// Which control types the pair links tie, and which of them move as a VCA
// group instead of sharing their value. The sets never change while the
// process lives, so they are constant tables: every model sees the same.
#include <algorithm>
#include <array>
#include <cstdint>

// Channel pairs: channel mute (9) and digital (41) buttons, the five filter
// controls (21-25), and the signal volume (12), active (13), solo (14), EQ
// enable (17), level pre-fader (26) and mute (33).
inline constexpr std::array<int32_t, 13> channel_link_types = {9, 12, 13, 14, 17, 21, 22, 23, 24, 25, 26, 33, 41};
// Routing pairs: route volume (6), mute (7), level pre-fader (28), EQ enable (29).
inline constexpr std::array<int32_t, 4> routing_link_types = {6, 7, 28, 29};
// Route, signal and sum volume.
inline constexpr std::array<int32_t, 3> vca_types = {6, 12, 19};

template <size_t N>
constexpr bool type_in(const std::array<int32_t, N>& set, int32_t type) {
    return std::find(set.begin(), set.end(), type) != set.end();
}
