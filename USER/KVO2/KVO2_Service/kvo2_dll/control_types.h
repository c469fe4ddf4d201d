/*
 * Fixed description of the control types, kept as a compile-time table that code reads and does
 * not change. An id passed to control_type_of leads to a row, which tells which element class
 * takes the type, how its value is stored and whether limits apply. The enumerators are the same
 * ids under names, so an enumerator and its row have to agree. No lock or set-up call is needed
 * before use, since the table is constant.
 */
#pragma once
// The 40 control types (ids 0..41; 5 and 8 are not used): the id clients
// see, the element class that takes the type, how its value reads and its
// range. One row per type; the classes of the families take their range and
// value kind from here.
#include <array>
#include <cstdint>
#include <optional>

#include "kvo_control.h"

// The plain enum converts to int32_t by itself, so an enumerator goes straight into
// control_type_of or create_control. An id is not a place in the table: type_routevolume is 6 but
// its row has index 5, and type_channeldigitalbutton is 41 at index 39. A new type needs an
// enumerator, a row and a larger array size.
enum control_type : int32_t {
    type_sumlevel = 0,
    type_routelevel = 1,
    type_signallevel = 2,
    type_sumkillsolobutton = 3,
    // The default mix stores a channel's handle here, not a layout input's, and makes no such
    // control when the model has no channels.
    type_routeinputselector = 4,
    type_routevolume = 6,
    type_routemutebutton = 7,
    type_channelmutebutton = 9,
    type_channelgain = 10,
    type_channelphasebutton = 11,
    type_signalvolume = 12,
    type_signalactivebutton = 13,
    type_signalsolobutton = 14,
    // The default mix makes no control of this type.
    type_signalpflbutton = 15,
    // In the default mix this belongs to signals of main sums; signals of send sums get
    // type_signalprefaderbutton in its place.
    type_signalpanning = 16,
    type_signaleqenablebutton = 17,
    type_signalprefaderbutton = 18,
    type_sumvolume = 19,
    // Holds the handle of a layout input, in contrast to type_routeinputselector.
    type_channelinput = 20,
    // An integer without limits in its row, so the table alone does not reject a value; the
    // default mix uses 0, 1 and 2.
    type_filtertypechooser = 21,
    type_filtergain = 22,
    type_filterQ = 23,
    // Whole numbers, unlike the gain and Q of the same filter, which are real.
    type_filterfreq = 24,
    type_filterenablebutton = 25,
    type_signallevelprefaderbutton = 26,
    // The one control of the sums themselves that the default mix links between left and right.
    type_sumlevelprefaderbutton = 27,
    type_routelevelprefaderbutton = 28,
    type_routeenableeqbutton = 29,
    type_channelinputdescription = 30,
    type_channelname = 31,
    type_sumdescription = 32,
    type_signalmutebutton = 33,
    type_sumkillmutebutton = 34,
    type_channelinputname = 35,
    type_routeinputname = 36,
    type_routeinputdescription = 37,
    type_routeoutputname = 38,
    type_routeoutputdescription = 39,
    type_sumname = 40,
    type_channeldigitalbutton = 41,
};

enum class element_class : uint8_t { channel, filter, signal, sum, routing };

// The rows are brace-initialised by position, so the order of these fields must match the order of
// the columns.
struct control_type_row {
    int32_t id;
    const char* name;
    element_class element;
    kvo_value_kind kind;
    // Test this before reading low and high: when it is false both hold no_range, which does not
    // mean a range from 0 to 0.
    bool ranged;
    // Whole-number limits such as 40 and 14000 are exact in a float; 0.2f is the nearest float to
    // 0.2.
    float low, high;  // the range, as a float or as whole numbers
};

// Zero is also a real limit, for example the upper end of type_sumvolume, so comparing a limit
// with no_range does not show whether a type has a range.
inline constexpr float no_range = 0;

// clang-format off
inline constexpr std::array<control_type_row, 40> control_types = {{
    {0,  "sumlevel",                  element_class::sum,     kvo_value_kind::meter,   true,  -144, 0},
    {1,  "routelevel",                element_class::routing, kvo_value_kind::meter,   true,  -144, 0},
    {2,  "signallevel",               element_class::signal,  kvo_value_kind::meter,   true,  -144, 6},
    {3,  "sumkillsolobutton",         element_class::sum,     kvo_value_kind::button,  false, no_range, no_range},
    {4,  "routeinputselector",        element_class::routing, kvo_value_kind::handle,  false, no_range, no_range},
    {6,  "routevolume",               element_class::routing, kvo_value_kind::real,    true,  -102, 0},
    {7,  "routemutebutton",           element_class::routing, kvo_value_kind::button,  false, no_range, no_range},
    {9,  "channelmutebutton",         element_class::channel, kvo_value_kind::button,  false, no_range, no_range},
    {10, "channelgain",               element_class::channel, kvo_value_kind::real,    true,  -36, 18},
    {11, "channelphasebutton",        element_class::channel, kvo_value_kind::button,  false, no_range, no_range},
    {12, "signalvolume",              element_class::signal,  kvo_value_kind::real,    true,  -102, 6},
    {13, "signalactivebutton",        element_class::signal,  kvo_value_kind::button,  false, no_range, no_range},
    {14, "signalsolobutton",          element_class::signal,  kvo_value_kind::button,  false, no_range, no_range},
    {15, "signalpflbutton",           element_class::signal,  kvo_value_kind::button,  false, no_range, no_range},
    {16, "signalpanning",             element_class::signal,  kvo_value_kind::integer, true,  -100, 100},
    {17, "signaleqenablebutton",      element_class::signal,  kvo_value_kind::button,  false, no_range, no_range},
    {18, "signalprefaderbutton",      element_class::signal,  kvo_value_kind::button,  false, no_range, no_range},
    {19, "sumvolume",                 element_class::sum,     kvo_value_kind::real,    true,  -102, 0},
    {20, "channelinput",              element_class::channel, kvo_value_kind::handle,  false, no_range, no_range},
    {21, "filtertypechooser",         element_class::filter,  kvo_value_kind::integer, false, no_range, no_range},
    {22, "filtergain",                element_class::filter,  kvo_value_kind::real,    true,  -18, 18},
    {23, "filterQ",                   element_class::filter,  kvo_value_kind::real,    true,  0.2f, 10},
    {24, "filterfreq",                element_class::filter,  kvo_value_kind::integer, true,  40, 14000},
    {25, "filterenablebutton",        element_class::filter,  kvo_value_kind::button,  false, no_range, no_range},
    {26, "signallevelprefaderbutton", element_class::signal,  kvo_value_kind::button,  false, no_range, no_range},
    {27, "sumlevelprefaderbutton",    element_class::sum,     kvo_value_kind::button,  false, no_range, no_range},
    {28, "routelevelprefaderbutton",  element_class::routing, kvo_value_kind::button,  false, no_range, no_range},
    {29, "routeenableeqbutton",       element_class::routing, kvo_value_kind::button,  false, no_range, no_range},
    {30, "channelinputdescription",   element_class::channel, kvo_value_kind::text,    false, no_range, no_range},
    {31, "channelname",               element_class::channel, kvo_value_kind::text,    false, no_range, no_range},
    {32, "sumdescription",            element_class::sum,     kvo_value_kind::text,    false, no_range, no_range},
    {33, "signalmutebutton",          element_class::signal,  kvo_value_kind::button,  false, no_range, no_range},
    {34, "sumkillmutebutton",         element_class::sum,     kvo_value_kind::button,  false, no_range, no_range},
    {35, "channelinputname",          element_class::channel, kvo_value_kind::text,    false, no_range, no_range},
    {36, "routeinputname",            element_class::routing, kvo_value_kind::text,    false, no_range, no_range},
    {37, "routeinputdescription",     element_class::routing, kvo_value_kind::text,    false, no_range, no_range},
    {38, "routeoutputname",           element_class::routing, kvo_value_kind::text,    false, no_range, no_range},
    {39, "routeoutputdescription",    element_class::routing, kvo_value_kind::text,    false, no_range, no_range},
    {40, "sumname",                   element_class::sum,     kvo_value_kind::text,    false, no_range, no_range},
    {41, "channeldigitalbutton",      element_class::channel, kvo_value_kind::button,  false, no_range, no_range},
}};
// clang-format on

// The row of a type id, or none for 5, 8 and ids outside 0..41.
const control_type_row* control_type_of(int32_t id);
