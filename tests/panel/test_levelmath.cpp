// Level and dB arithmetic: the driver's level against dB, the volume taper
// both ways, and the floating-point helpers, each as a table of cases.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "levelmath.h"
#include "vcl/sysutils.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(LevelMath, LevelToDbTable) {
    struct Row {
        int32_t level;
        double db;
    } const rows[] = {{32768, 0}, {65536, 6},  {1, -90},
                      {2, -84},   {16384, -6}, {65535, 6 * std::log2(65535.0 / 65536) + 6}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.level);
        EXPECT_NEAR(LevelToDb(row.level), row.db, 1e-12);
    }
    for (int32_t level : {0, -1, INT32_MIN}) {
        SCOPED_TRACE(level);
        EXPECT_TRUE(IsInfinite(LevelToDb(level)));
        EXPECT_LT(LevelToDb(level), 0);
    }
}

TEST(LevelMath, DbToLevelTable) {
    struct Row {
        double db;
        int32_t level;
        // clang-format off
    } const rows[] = {
        {0, 32768},
        {6, 65535},    // 65536 does not fit the driver's word
        {-90, 1},
        {-96, 0},      // 2^-1 rounds to the even neighbour 0
        {-84, 2},
        {-6, 16384},
        {12, 131072},  // above unity only 65536 is changed
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(row.db);
        EXPECT_EQ(DbToLevel(row.db), row.level);
    }
}

TEST(LevelMath, LevelAndDbRoundTripOverTheDriversRange) {
    for (int32_t level = 1; level < 65536; level += 97) {
        SCOPED_TRACE(level);
        EXPECT_EQ(DbToLevel(LevelToDb(level)), level);
    }
}

TEST(LevelMath, TaperPositionToDb) {
    struct Row {
        int32_t value, divisor;
        double db;
        // clang-format off
    } const rows[] = {
        {0, 1, -96}, {1, 1, -70}, {132, 1, 0}, {19, 1, -50}, {11, 1, -60}, {200, 1, 0},  // beyond the last point
        {-1, 1, -122},                                                                 // the first segment extended
        {38, 2, -50}, {39, 2, -49.375},                                                // halves of a position
        {105, 1, -6}, {118, 1, -6 + 13 * 6.0 / 27},
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.value << "/" << row.divisor);
        EXPECT_NEAR(TaperPosToDb(VolumeTaper, kVolumeTaperCount, row.value, row.divisor), row.db, 1e-12);
    }
}

TEST(LevelMath, TaperDbToPosition) {
    struct Row {
        int32_t multiplier;
        double db;
        int32_t position;
        // clang-format off
    } const rows[] = {
        {1, -50, 19}, {1, -96, 0}, {1, -100, 0}, {1, 3, 132}, {1, 0, 132}, {1, kNaN, 0},
        {1, -std::numeric_limits<double>::infinity(), 0}, {1, std::numeric_limits<double>::infinity(), 132},
        {1, -69.5, 1},   // offset 0.5 rounds to the even 0
        {1, -68.5, 3},   // offset 1.5 rounds to 2
        {2, -89.5, 0},   // half a step of 13 dB: 0.5 rounds to 0
        {2, -76.5, 2},   // 1.5 rounds to 2
        {2, -50, 38},
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.db << " x" << row.multiplier);
        EXPECT_EQ(TaperDbToPos(VolumeTaper, kVolumeTaperCount, row.multiplier, row.db), row.position);
    }
}

TEST(LevelMath, TaperPositionsRoundTrip) {
    for (int32_t position = 0; position <= 132; ++position) {
        SCOPED_TRACE(position);
        EXPECT_EQ(
            TaperDbToPos(VolumeTaper, kVolumeTaperCount, 1, TaperPosToDb(VolumeTaper, kVolumeTaperCount, position, 1)),
            position);
    }
}

TEST(LevelMath, FloatingPointHelpers) {
    EXPECT_EQ(PowerOf(0, 0), 1);
    EXPECT_EQ(PowerOf(kNaN, 0), 1);
    EXPECT_EQ(PowerOf(2, 10), 1024);
    EXPECT_EQ(PowerOf(0, 2), 0);
    EXPECT_NEAR(double(ExpE(1)), std::exp(1.0), 1e-15);
    EXPECT_NEAR(double(ExpE(-20)), std::exp(-20.0), 1e-24);
    EXPECT_EQ(ExpE(-std::numeric_limits<double>::infinity()), 0);
    EXPECT_TRUE(std::isnan(ExpE(kNaN)));
    EXPECT_NEAR(double(LogOfBase(10, 1000)), 3, 1e-15);
    EXPECT_NEAR(double(LogOfBase(2, 0.25)), -2, 1e-15);

    EXPECT_TRUE(IsInfinite(Infinity()));
    EXPECT_TRUE(IsInfinite(-Infinity()));
    EXPECT_FALSE(IsInfinite(kNaN));
    EXPECT_FALSE(IsInfinite(-kNaN));
    EXPECT_FALSE(IsInfinite(std::numeric_limits<double>::max()));
    EXPECT_FALSE(IsInfinite(0));
}

TEST(LevelMath, ATaperPointIsTwelvePackedBytes) {
    EXPECT_EQ(sizeof VolumeTaper, 8 * 12u);
    // Packed members are read by value: a reference to one may be misaligned.
    const int32_t last_position = VolumeTaper[kVolumeTaperCount].Position;
    const double first_db = VolumeTaper[0].Db;
    EXPECT_EQ(last_position, 132);
    EXPECT_EQ(first_db, -96);
}

}  // namespace
