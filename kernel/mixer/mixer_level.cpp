// The WDM level converters (16.16 dB <-> linear gain) and the WDM volume
// nodes of the pairs. A raw level r of a LevelRange is the gain 2^(r/6), so
// raw 90 is 0x8000 (0 dB) on the stereo group's range.
#include <cmath>

#include "mixer/mixer.h"

namespace {

LONG ClampDb(LONG db, const LevelRange& range) {
    const LONGLONG low = LONGLONG(range.DbMin) * 65536, high = LONGLONG(range.DbMax) * 65536;
    if (db < low) return LONG(low);
    if (db > high) return LONG(high);
    return db;
}

// Gain of one side of a WDM node: minus infinity is silence.
ULONG NodeGain(const StreamGroup* group, ULONG direction, LONG db) {
    if (db == DbMinusInfinity || !group || !group->DbToGain) return 0;
    const LevelRange& range = group->Level[direction];
    return group->DbToGain(ClampDb(db, range), &range);
}

}  // namespace

ULONG DbToGain(LONG db_16_16, const LevelRange* range) {
    if (!range || range->Scale == 0.0) return 0;
    // An arithmetic split of 16.16 into integer and fraction is the division.
    const double db = double(db_16_16) / 65536.0;
    const double raw = (db - range->DbMin) / range->Scale + range->RawMin;
    const double gain = std::floor(std::exp2(raw / 6.0) + 0.5);
    if (!(gain >= 0.0)) return 0;
    return gain > 4294967295.0 ? 0xFFFFFFFF : ULONG(gain);
}

LONG GainToDb(ULONG gain, const LevelRange* range) {
    if (gain == 0) return DbMinusInfinity;
    if (LONG(gain) < 0 || !range) return 0;
    const double v = (6.0 * std::log2(double(gain)) - range->RawMin) * range->Scale + range->DbMin;
    const double whole = std::trunc(v);
    // Both parts truncate toward zero; for negative levels this lands one
    // unit above rounding to the nearest 1/65536 in most cases.
    const double fraction = std::trunc((v - whole) * 65536.0 + 0.5);
    return LONG(LONGLONG(whole) * 65536 + LONGLONG(fraction));
}

void OutNodeSetVolume(Channel* channel, LONG db_left, LONG db_right) {
    if (!channel) return;
    const ULONG gains[2] = {NodeGain(channel->Group, DirectionOutput, db_left),
                            NodeGain(channel->Group, DirectionOutput, db_right)};
    ChannelSetOutputVolume(channel, gains);
}

void InNodeSetVolume(Channel* channel, LONG db_left, LONG db_right) {
    if (!channel) return;
    const ULONG gains[2] = {NodeGain(channel->Group, DirectionInput, db_left),
                            NodeGain(channel->Group, DirectionInput, db_right)};
    ChannelSetInputVolume(channel, gains);
}

void InNodeSetVolumeSide(Channel* channel, ULONG side, LONG db) {
    if (!channel || side > 1) return;
    ULONG gain = NodeGain(channel->Group, DirectionInput, db);
    if (gain > MixerUnity) gain = MixerUnity;
    if (gain == channel->Volume[side]) return;
    ChannelWriteInputVolume(channel, side, gain);
    ChannelRaiseNodeEvent(channel, NodeInputVolume);
}
